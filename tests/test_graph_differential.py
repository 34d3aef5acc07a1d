"""The graph differential (bench/graph_differential.py): small random graphs
of the operators users' models hold, each made from its seed and index
alone, on every chip, float and int8, both host runs beside ONNX Runtime.
Its sample: no case builds and then fails or differs; the full run is the
bench script."""

import collections
import itertools
import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402
import graph_differential as differential  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resize_taps import exact_taps  # noqa: E402

SAMPLE = list(differential.SAMPLE)


def test_a_case_is_made_from_its_seed_and_index_alone():
    """The same seed and index give the same model and input, whatever was
    made before; others give others. Every case has two to six nodes (and
    up to two more: a bidirectional recurrent layer's Transpose and
    Reshape), shapes ONNX shape inference gives, and
    together the cases hold every family of operators."""
    import onnx

    first = differential.graph_case(3, 17)
    for k in range(5):
        differential.graph_case(3, k)
    again = differential.graph_case(3, 17)
    assert first[1].SerializeToString() == again[1].SerializeToString()
    assert (first[2][0] == again[2][0]).all()
    assert differential.graph_case(4, 17)[1].SerializeToString() != first[1].SerializeToString()
    ops, signs = collections.Counter(), set()
    for k in range(300):
        _, model, inputs = differential.graph_case(5, k)
        assert 2 <= len(model.graph.node) <= 8, k
        inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
        assert len(inferred.graph.value_info) + len(model.graph.output) >= len(model.graph.node) - 1
        ops.update(n.op_type for n in model.graph.node)
        signs.add((bool((inputs[0] < 0).any()), bool((inputs[0] > 0).any())))
    wanted = {"Conv", "ConvTranspose", "MaxPool", "AveragePool", "GlobalAveragePool", "Pad", "Resize", "Gemm",
              "MatMul", "Relu", "LeakyRelu", "Sigmoid", "Tanh", "Clip", "Elu", "Add", "Mul", "Sub", "Concat",
              "DepthToSpace", "ReduceMean", "Softmax", "LSTM", "GRU", "Transpose", "Flatten"}
    assert wanted <= set(ops), wanted - set(ops)
    assert (True, True) in signs


def _sample_rows(names, tmp_path, monkeypatch):
    """The rows of cases ``names`` on every chip, float and int8, in child
    processes; none builds and then fails, differs, crashes or hangs."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_THREADS", "1")
    rows = differential.differential(names, list(differential.PLATFORMS), jobs=3, timeout=240.0,
                                     work=str(tmp_path), chunk=len(names))
    assert len(rows) == len(names) * 8, differential.table(rows)
    bad = ["{} {} {} [{}]: {} {}".format(r["platform"], r["road"], r["case"], r.get("ops"), r["result"],
                                         str(r.get("why", ""))[:160])
           for r in rows if differential.kind_of(r) in
           ("build 0, then the host run fails", "differs", "crash", "hang")]
    assert not bad, "\n".join(bad)
    return rows


def test_the_sample_neither_fails_nor_differs_after_it_builds(tmp_path, monkeypatch):
    """40 cases on every chip, float and int8, in child processes. Found by
    the differential: an int8 Mul of a constant scalar written first built
    and its compiled run stopped; an int8 constant Pad whose input another
    node reads cut its pad value to the input's range."""
    rows = _sample_rows(SAMPLE, tmp_path, monkeypatch)
    assert sum(r["result"] == "match" for r in rows) > 0.85 * len(rows), differential.table(rows)


RANK_SAMPLE = list(differential.RANK_SAMPLE)


def test_a_rank_case_is_made_from_its_seed_and_index_alone_and_spans_ranks_and_batches():
    """rank_case: the same name gives the same model and input; the cases
    hold tensors of ranks 1 to 5 made inside the graph, batches of 1 to 4,
    the readers across ranks and the recurrent heads."""
    import onnx

    first = differential.case_of("r2:7")
    assert first[1].SerializeToString() == differential.case_of("r2:7")[1].SerializeToString()
    assert (first[2][0] == differential.case_of("r2:7")[2][0]).all()
    ops, ranks, batches = collections.Counter(), set(), set()
    for k in range(300):
        name, model, inputs = differential.case_of("r3:{}".format(k))
        assert name == "r3:{}".format(k)
        inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
        ranks.update(len(v.type.tensor_type.shape.dim) for v in inferred.graph.value_info)
        ops.update(n.op_type for n in model.graph.node)
        x = inputs[0]
        batches.add(x.shape[0] if x.ndim == 4 else x.shape[1])
    assert {1, 2, 3, 4, 5} <= ranks and batches == {1, 2, 3, 4}, (ranks, batches)
    assert {"ReduceMean", "Reshape", "Gather", "Flatten", "Add", "Sub", "Mul", "PRelu", "Tile", "Expand", "MatMul",
            "Softmax", "LSTM", "GRU", "Gemm"} <= set(ops), ops


def test_the_rank_sample_neither_fails_nor_differs_after_it_builds(tmp_path, monkeypatch):
    """12 cases of rank_case on every chip, float and int8. Found by them:
    a 3-D tensor made of a 4-D one held as [d0, d1, d2, 1] by a Tile or a
    broadcast against a 4-D tensor (builds 0, then the run stopped or a Sub
    was 3.4 off), a PRelu slope [C, 1] met along the last axis, an int8
    recurrent layer of a batch of 2 or 3 whose head's Transpose and Reshape
    moved codes between grids unchanged (13-45% of the output off)."""
    _sample_rows(RANK_SAMPLE, tmp_path, monkeypatch)


FAMILY_SAMPLE = list(differential.FAMILY_SAMPLE)


def test_a_family_case_is_made_from_its_seed_and_index_alone_and_holds_every_family():
    """family_case: the same name gives the same model and input; the
    cases hold InstanceNormalization, GroupNorm's export, the MatMuls the
    CPU keeps and the exporters' activation forms, inputs of both signs."""
    first = differential.case_of("f2:5")
    assert first[1].SerializeToString() == differential.case_of("f2:5")[1].SerializeToString()
    assert (first[2][0] == differential.case_of("f2:5")[2][0]).all()
    forms = set()
    for k in range(len(differential.FAMILIES)):
        _, model, inputs = differential.case_of("f3:{}".format(k))
        forms.add("-".join(n.op_type for n in model.graph.node))
        assert (inputs[0] < 0).any() and (inputs[0] > 0).any(), k
    wanted = ["Reshape-InstanceNormalization-Reshape-Mul-Add", "MatMul", "Conv-Add-Clip-Mul-Div-Conv",
              "Conv-HardSigmoid-Conv", "Conv-Div-Erf-Add-Mul-Mul-Conv", "Conv-Sigmoid-Mul-Conv"]
    assert all(w in forms for w in wanted) and any(f.startswith("InstanceNormalization") for f in forms), forms


def test_the_family_sample_neither_fails_nor_differs_after_it_builds(tmp_path, monkeypatch):
    """One case of each family on every chip, float and int8 (the QDQ
    activations held to ONNX Runtime's run of their QDQ model). Found by
    them: an int8 BatchNormalization (GroupNorm's Mul and Add after its
    InstanceNormalization) whose codes the compiled kernel takes through
    its int16 scale and int32 bias, the simulator through the float
    normalisation (1 of 576 codes apart)."""
    _sample_rows(FAMILY_SAMPLE, tmp_path, monkeypatch)


def test_the_family_sample_on_the_int16_and_hybrid_roads_neither_fails_nor_differs(tmp_path, monkeypatch):
    """The same cases on every chip, every int8 tensor of the hybrid steps'
    first step named int16 (a layer that has no int16 kernel refused,
    naming it) or every other of them."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_THREADS", "1")
    rows = differential.differential(FAMILY_SAMPLE, list(differential.PLATFORMS), roads=("int16", "hybrid"),
                                     jobs=3, timeout=240.0, work=str(tmp_path), chunk=len(FAMILY_SAMPLE))
    assert len(rows) == len(FAMILY_SAMPLE) * 2 * len(differential.PLATFORMS), differential.table(rows)
    kinds = collections.Counter(differential.kind_of(r) for r in rows)
    assert set(kinds) <= {"match", "refused, naming the layer"}, differential.table(rows)
    assert kinds["match"] >= len(rows) // 2, differential.table(rows)


CHILD = """
import json, os, sys, time
out, names = sys.argv[2], json.load(open(sys.argv[5]))
with open(out, "a") as f:
    for name in names:
        f.write(json.dumps({"case": name, "result": "started"}) + "\\n"); f.flush()
        if name == "hangs":
            time.sleep(60)
        if name == "crashes":
            os._exit(3)
        f.write(json.dumps({"case": name, "result": "match", "platform": sys.argv[3], "road": sys.argv[4]}) + "\\n")
        f.flush()
"""


def test_a_case_that_ends_its_child_or_outlasts_its_time_is_a_row_and_the_run_goes_on(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    rows = []
    sweep._runner(["a", "crashes", "b", "hangs", "c"], "zq1530", "int8", rows, threading.Lock(), 3.0,
                  str(tmp_path), str(script))
    assert {r["case"]: r["result"] for r in rows} == \
        {"a": "match", "crashes": "crash", "b": "match", "hangs": "hang", "c": "match"}, rows
    assert [differential.kind_of(r) for r in rows if r["case"] in ("crashes", "hangs")] == ["crash", "hang"]


@pytest.mark.parametrize("shift,result", [(0.0, "match"), (0.05, "differ")])
def test_a_float_sum_as_far_as_onnx_runtimes_own_float16_graph_is_float16s(shift, result, tmp_path, monkeypatch):
    """Case 7:1379 (Conv, Pad, Flatten, MatMul of 1200 products to 17): both
    host runs of a float build 0.0113 from ONNX Runtime's float32 outputs,
    beyond the bound of 1e-2; ONNX Runtime's own float16 graph is 0.0114 from
    them, the host runs 0.004 from it: float16's sum, not the build's. Host
    runs 0.05 off it still differ."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    runs = road._host_runs

    def shifted(q, inputs, captured):
        return {k: v if isinstance(v, str) else [a + shift for a in v] for k, v in runs(q, inputs, captured).items()}

    monkeypatch.setattr(road, "_host_runs", shifted)
    row = differential.run("7:1379", "zq1530", "float", str(tmp_path))
    assert row["result"] == result, row


def _shift_the_compiled_run(monkeypatch, road, shift, runs_shifted=("compiler",)):
    """The int8 road's host runs with ``shift`` added to the outputs of the
    compiled run (and of the simulator where ``runs_shifted`` names it; the
    others as they are)."""
    runs = road._host_runs

    def shifted(q, inputs, captured):
        got = runs(q, inputs, captured)
        return {k: [a + shift for a in v] if k in runs_shifted and not isinstance(v, str) else v
                for k, v in got.items()}

    monkeypatch.setattr(road, "_host_runs", shifted)


def _int8_fed_lstm(direction, bias, states, batch=2, steps=4, width=3, hidden=5, seed=0):
    """An LSTM reading int8 codes (x quantised and dequantised at 1/64) and
    the values it is fed, both signs."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    n = 2 if direction == "bidirectional" else 1
    inits = [numpy_helper.from_array(np.array(1 / 64, np.float32), "s"),
             numpy_helper.from_array(np.array(0, np.int8), "z"),
             numpy_helper.from_array((rng.standard_normal((n, 4 * hidden, width)) * 0.6).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal((n, 4 * hidden, hidden)) * 0.6).astype(np.float32), "r")]
    ins = ["xd", "w", "r", "b" if bias else "", ""]
    if bias:
        inits.append(numpy_helper.from_array((rng.standard_normal((n, 8 * hidden)) * 0.4).astype(np.float32), "b"))
    if states:
        for name in ("h0", "c0"):
            inits.append(numpy_helper.from_array(rng.uniform(-0.9, 0.9, (n, batch, hidden)).astype(np.float32), name))
        ins += ["h0", "c0"]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"]),
             helper.make_node("LSTM", ins, ["y", "yh", "yc"], hidden_size=hidden, direction=direction)]
    graph = helper.make_graph(nodes, "lstm", [helper.make_tensor_value_info("x", TensorProto.FLOAT,
                                                                            [steps, batch, width])],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in ("y", "yh", "yc")],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model, rng.uniform(-1.5, 1.5, (steps, batch, width)).astype(np.float32)


LSTMS = [("forward", True, False), ("reverse", False, True), ("bidirectional", True, True),
         ("bidirectional", False, False)]


@pytest.mark.parametrize("direction, bias, states", LSTMS)
def test_the_lstm_stepped_for_its_hidden_grid_is_onnx_runtimes_lstm_where_nothing_is_rounded(direction, bias,
                                                                                             states):
    """The reference of an int8 LSTM's hidden grid runs ONNX Runtime's LSTM
    one step at a time: unrounded it gives ONNX Runtime's Y, Y_h and Y_c of
    the whole sequence (each direction, its states, batch 2); rounded, every
    state is a point of the grid of 2^-7 within half a point of an exact
    step from the state before."""
    import node_cases_road as road
    from conftest import ort_session

    model, x = _int8_fed_lstm(direction, bias, states)

    def run(m):
        return ort_session(m.SerializeToString()).run(None, {"x": x})

    want = run(model)
    stepped = run(road.lstm_hidden_on_grid(model, step=None))
    for name, a, b in zip(("Y", "Y_h", "Y_c"), stepped, want):
        assert a.shape == b.shape and np.abs(a - b).max() < 1e-5, name
    y = run(road.lstm_hidden_on_grid(model))[0]
    codes = y / road.LSTM_HIDDEN_STEP
    assert np.array_equal(codes, np.rint(codes)) and codes.min() >= -128 and codes.max() <= 127
    assert 0 < np.abs(y - want[0]).max() < 0.1


@pytest.mark.parametrize("shift", [2.0 ** -7, 3 * 2.0 ** -7])
def test_an_int8_lstm_whose_compiled_run_leaves_the_simulator_differs(shift, tmp_path, monkeypatch):
    """Case 7:49 on zq1530 with the compiled run moved by one or three points
    of the LSTM's hidden grid: the two runs no longer give the same codes,
    and no verdict of the recurrent grid covers it."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _shift_the_compiled_run(monkeypatch, road, shift)
    row = differential.run("7:49", "zq1530", "int8", str(tmp_path))
    assert row["result"] == "compiled-vs-simulated", (row["result"], row.get("why"))
    assert differential.kind_of(row) == "differs"


def _lstm_then(tail, steps=4, batch=2, width=3, hidden=5, seed=3):
    """x [T, B, C] (both signs) -> LSTM -> Squeeze of Y to [T, B, H], then
    ``tail``: None, or a Mul by that constant."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    inits = [numpy_helper.from_array((rng.standard_normal((1, 4 * hidden, width)) * 0.6).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal((1, 4 * hidden, hidden)) * 0.6).astype(np.float32), "r"),
             numpy_helper.from_array(np.array(1 if tail is None else tail, np.float32), "k")]
    nodes = [helper.make_node("LSTM", ["x", "w", "r"], ["y"], hidden_size=hidden),
             helper.make_node("Squeeze", ["y"], ["ys" if tail is not None else "out"], axes=[1])]
    if tail is not None:
        nodes.append(helper.make_node("Mul", ["ys", "k"], ["out"]))
    else:
        inits.pop()
    graph = helper.make_graph(nodes, "lstm_then", [helper.make_tensor_value_info("x", TensorProto.FLOAT,
                                                                                 [steps, batch, width])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model, rng.uniform(-1.5, 1.5, (steps, batch, width)).astype(np.float32)


@pytest.mark.parametrize("tail, shift, result", [
    (None, 0.0, "match"),
    (0.05, 0.0, "match"),
    # Half a point of the grid is 0.0039: at the output of a Mul by 0.05,
    # twenty times what a point of the LSTM's grid moves there.
    (0.05, 2.0 ** -8, "far-from-qdq"),
    (0.05, 0.05 * 2.0 ** -7, "match"),
    (None, 1.5 * 2.0 ** -7, "far-from-qdq"),
    (None, 2.0 ** -7, "match"),
    (None, 3 * 2.0 ** -7, "far-from-qdq"),
])
def test_a_point_of_the_recurrent_grid_is_allowed_only_where_an_output_holds_the_lstms_states(
        tail, shift, result, tmp_path, monkeypatch):
    """An LSTM's Y, and the same Y scaled by 0.05, on zq1530 int8 (both
    host runs as built, then both moved alike): held to the table's QDQ
    model whose LSTM keeps its hidden state on the grid of 2^-7, a state
    that took the neighbouring point of the grid is one point away, so Y
    moved by one point is near it; moved by one and a half or by three it
    is not. Scaled by 0.05 a point of the grid is 0.0004: moved by that it
    is near, moved by half a point of Y's grid (0.0039) it is far beyond."""
    import types

    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _shift_the_compiled_run(monkeypatch, road, shift, runs_shifted=("compiler", "simulator"))
    model, x = _lstm_then(tail)
    case = types.SimpleNamespace(name="lstm_then", model=model, data_sets=[([x], sweep._reference(model, [x]))])
    row = road.run_case_int8(case, str(tmp_path), "zq1530", float_first=False)
    assert row["result"] == result, (row["result"], row.get("why"))


@pytest.mark.parametrize("platform", list(differential.PLATFORMS))
def test_an_int8_lstm_of_its_default_gate_functions_named_gives_the_same_codes_on_both_host_runs(
        platform, tmp_path, monkeypatch):
    """An int8 LSTM whose activations attribute names its default gate
    functions (Sigmoid, Tanh, Tanh) is the LSTM without it: the simulator
    computes it through the compiled model's integer cell too, and the two
    host runs give the same codes."""
    import types

    from onnx import helper

    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    model, x = _lstm_then(None)
    model.graph.node[0].attribute.append(helper.make_attribute("activations", ["Sigmoid", "Tanh", "Tanh"]))
    case = types.SimpleNamespace(name="lstm_named", model=model, data_sets=[([x], sweep._reference(model, [x]))])
    row = road.run_case_int8(case, str(tmp_path), platform, float_first=False, between=0, parting=True)
    assert row["result"] == "match", (row["result"], row.get("why"))


def test_an_integer_average_before_a_product_is_the_same_on_both_host_runs(tmp_path, monkeypatch):
    """Cases 7:715 (AveragePool, Flatten, MatMul) and 7:6178 (ReduceMean
    over the height, LeakyRelu, Mul of it by the input, Elu) on every chip,
    int8, in child processes: the NPU's average rounds a tie otherwise than
    the exact mean, and the simulator, which rounded the exact mean, was a
    step off the compiled run there; the product after it made that 3.1 and
    4.9 output steps."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_THREADS", "1")
    rows = differential.differential(["7:715", "7:6178"], list(differential.PLATFORMS), roads=("int8",), jobs=3,
                                     timeout=240.0, work=str(tmp_path), chunk=1)
    assert len(rows) == 2 * len(differential.PLATFORMS), differential.table(rows)
    assert all(r["result"] == "match" for r in rows), [(r["platform"], r["case"], r["result"], r.get("why"))
                                                        for r in rows]


def _mean_of_codes(op, residues, attrs, shape=(1, 2, 4, 3), scale=0.1, zero=7, codes_first=True, seed=5):
    """A QDQ model x -> QuantizeLinear -> DequantizeLinear -> ``op`` ->
    QuantizeLinear -> DequantizeLinear (int8, ``scale``, an odd zero point)
    and its input: codes of both signs whose windows' sums (op's windows,
    one a row of ``residues``) leave those residues modulo the window's
    count; with ``codes_first`` false the mean reads x itself."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    codes = rng.integers(-60, 60, shape)
    n = shape[2] if op != "GlobalAveragePool" else shape[2] * shape[3]
    windows = [(c, slice(None), w) for c in range(shape[1]) for w in range(shape[3])] if n == shape[2] else \
        [(c, slice(None), slice(None)) for c in range(shape[1])]
    for (c, h, w), r in zip(windows, residues):
        total = int((codes[0, c, h, w] - zero).sum())
        codes[0, c, 0, w if isinstance(w, int) else 0] += (r - total) % n
    x = ((codes - zero) * scale).astype(np.float32)
    q = [numpy_helper.from_array(np.array(scale, np.float32), "s"), numpy_helper.from_array(np.array(zero, np.int8), "z")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"]),
             helper.make_node(op, ["xd" if codes_first else "x"], ["m"], **attrs),
             helper.make_node("QuantizeLinear", ["m", "s", "z"], ["mq"]),
             helper.make_node("DequantizeLinear", ["mq", "s", "z"], ["out"])]
    graph = helper.make_graph(nodes, "mean", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], q)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    exact = ((codes - zero) * 1.0).mean(axis=(2, 3) if op == "GlobalAveragePool" else 2)
    return model, x, exact


# (op, its attributes, the sums' residues a window, ties tried or None)
MEANS = [
    ("AveragePool", {"kernel_shape": [4, 1]}, [2, 1, 2, 3, 0, 2], 3),
    ("ReduceMean", {"axes": [2], "keepdims": 1}, [2, 2, 1, 0, 3, 2], 3),
    ("GlobalAveragePool", {}, [6, 5], 1),
    ("AveragePool", {"kernel_shape": [4, 1]}, [1, 3, 0, 1, 3, 0], None),  # no tie
]


@pytest.mark.parametrize("op, attrs, residues, ties", MEANS)
def test_a_mean_of_codes_has_its_exact_ties_taken_to_either_code(op, attrs, residues, ties):
    """An int8 mean's exact value is a multiple of 1/n of a code; on a half
    code both neighbours are nearest (ONNX Runtime's float mean picks one
    by its sum's last bit, an NPU by its reciprocal). ties_either_way gives the
    QDQ model's outputs with every combination of sides at those ties and
    NumPy's exact mean rounded everywhere else; no tie, no references."""
    import node_cases_road as road

    model, x, exact = _mean_of_codes(op, residues, attrs)
    refs = road.ties_either_way(model, {"x": x})
    if ties is None:
        assert refs is None
        return
    assert len(refs) == 2 ** ties
    exact = exact.reshape(-1)
    tie = np.isclose(exact - np.floor(exact), 0.5)
    assert int(tie.sum()) == ties
    sides = set()
    for k, (out,) in enumerate(refs):
        got = np.rint(out.reshape(-1) / 0.1)
        assert (got[~tie] == np.rint(exact[~tie])).all()
        assert np.isin(got[tie] - np.floor(exact[tie]), (0, 1)).all()
        sides.add(tuple(got[tie] - np.floor(exact[tie])))
        if k == 0:
            assert (got[tie] == np.floor(exact[tie])).all()
    assert len(sides) == 2 ** ties


@pytest.mark.parametrize("why, change", [
    ("a mean of float values", dict(codes_first=False)),
    ("more ties than are tried", dict(shape=(1, 4, 4, 3), residues=[2] * 12)),
])
def test_a_mean_has_no_tie_references_where_none_are_tried(why, change):
    """The neighbours: a mean of a float input (no codes, no exact ties)
    and a mean of more ties than TIES_TRIED give none."""
    import node_cases_road as road

    args = dict(op="AveragePool", residues=[2, 1, 2, 3, 0, 2], attrs={"kernel_shape": [4, 1]})
    args.update(change)
    model, x, _ = _mean_of_codes(**args)
    assert road.ties_either_way(model, {"x": x}) is None, why


def test_more_ties_than_are_tried_find_the_sides_a_run_took():
    """Twelve ties (more than TIES_TRIED): given how far a run is from a
    reference, ties_either_way flips one tie at a time and finds the sides of a
    run that took each tie to the even code, zero point included (NumPy's
    exact mean so rounded)."""
    import node_cases_road as road

    model, x, exact = _mean_of_codes("AveragePool", [2] * 12, {"kernel_shape": [4, 1]}, shape=(1, 4, 4, 3))
    even = ((np.rint(exact + 7) - 7) * 0.1).reshape(1, 4, 1, 3)
    assert np.isclose(exact - np.floor(exact), 0.5).sum() == 12

    def distance(ref):
        return float(np.abs(ref[0] - even).max())

    (found,) = road.ties_either_way(model, {"x": x}, distance=distance)
    assert distance(found) < 1e-6
    assert road.ties_either_way(model, {"x": x}) is None
    # A run a code off where the mean is no tie is a code off every
    # reference.
    off = even.copy()
    off.flat[0] += 0.1
    (found,) = road.ties_either_way(model, {"x": x}, distance=lambda ref: float(np.abs(ref[0] - off).max()))
    assert float(np.abs(found[0] - off).max()) > 0.099


def _wide_mean(op, h, w, centre, extra, scale=0.1, zero=7, seed=1, out_scale=None):
    """A QDQ model x -> QuantizeLinear -> DequantizeLinear -> ``op`` over an
    h x w plane -> QuantizeLinear -> DequantizeLinear (int8, an odd zero
    point) and its input: codes less the zero point spread about
    ``centre`` whose sum is centre h w + ``extra``, so that the exact mean
    is centre + extra / (h w); with ``out_scale`` the mean is quantised to
    that step."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    n = h * w
    codes = np.full(n, centre)
    codes[rng.permutation(n)[:extra]] += 1
    spread = rng.integers(-20, 21, n // 2)
    codes[:n // 2] += spread
    codes[n // 2:2 * (n // 2)] -= spread
    x = (codes.reshape(1, 1, h, w) * scale).astype(np.float32)
    attrs = {"GlobalAveragePool": {}, "ReduceMean": {"axes": [2, 3]}, "AveragePool": {"kernel_shape": [h, w]}}[op]
    inits = [numpy_helper.from_array(np.array(scale, np.float32), "s"),
             numpy_helper.from_array(np.array(zero, np.int8), "z"),
             numpy_helper.from_array(np.array(out_scale or scale, np.float32), "so")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"]),
             helper.make_node(op, ["xd"], ["m"], **attrs),
             helper.make_node("QuantizeLinear", ["m", "so", "z"], ["mq"]),
             helper.make_node("DequantizeLinear", ["mq", "so", "z"], ["out"])]
    graph = helper.make_graph(nodes, "wide", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, h, w])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model, x, codes.sum() / n


@pytest.mark.parametrize("op", ["GlobalAveragePool", "ReduceMean", "AveragePool"])
@pytest.mark.parametrize("h, w, centre, extra, codes", [
    (27, 37, 3, 500, None),     # 3.5005: 1/(2n) above a half (n = 999, odd), no tie
    (27, 37, 3, 499, None),     # 3.4995: 1/(2n) below
    (27, 37, -4, 500, None),    # -3.4995
    (30, 40, 3, 601, None),     # 3.50083: 1/n above (n = 1200)
    (30, 40, -4, 599, None),    # -3.50083
    (30, 40, 3, 600, {3, 4}),   # 3.5: a tie
    (30, 40, -4, 600, {-4, -3}),
])
def test_a_wide_mean_a_hair_from_a_half_code_is_no_tie(op, h, w, centre, extra, codes):
    """A mean of n codes that is no tie lies 1/(2n) or more from a half
    code: for the planes of a thousand values the differential's graphs
    reach (a GlobalAveragePool or ReduceMean after a Resize) that is below
    1e-3 of a code, and every reference of ties_either_way rounds it to its
    nearest code, NumPy's; an exact tie of such a mean still takes either
    code."""
    import node_cases_road as road

    model, x, exact = _wide_mean(op, h, w, centre, extra)
    refs = road.ties_either_way(model, {"x": x})
    if codes is None:
        assert refs is None, sorted({float(np.rint(r[0].ravel()[0] / 0.1)) for r in refs})
        return
    assert exact - np.floor(exact) == 0.5
    assert {int(np.rint(r[0].ravel()[0] / 0.1)) for r in refs} == codes


def test_a_mean_requantised_to_another_step_has_no_exact_ties():
    """Beside it: a mean quantised to another step than its codes' is no
    multiple of 1/n of its output's codes; one 1e-4 of a code below a half
    of them is no tie."""
    import node_cases_road as road

    model, x, exact = _wide_mean("GlobalAveragePool", 4, 4, 3, 8, out_scale=0.1 * 3.5 / (3.5 - 1e-4))
    assert abs(exact * 0.1 / (0.1 * 3.5 / (3.5 - 1e-4)) - (3.5 - 1e-4)) < 1e-9
    assert road.ties_either_way(model, {"x": x}) is None


# (the input's shape, its values in codes, which of them are ties): a
# four-dimensional input of at most four channels converts through a 16-bit
# fixed-point factor (a hair of 2^-15 of its codes), any other in single
# precision.
INPUT_TIES = [
    ((1, 4, 1, 1), [20.5 - 1e-4, -20.5 + 1e-4, 20.49, 7.0], [0, 1]),
    ((1, 4, 1, 1), [1.5 - 2.5e-4, -1.5 + 2.5e-4, 2.5, 7.0], [2]),   # 2.5e-4 is beyond 1.5 x 2^-15
    ((1, 8, 1, 1), [20.5 - 1e-4, -20.5 + 1e-4, 20.5, 7.0, 3.5, 1.0, 2.0, -4.25], [2, 4]),
    ((1, 4), [20.5 - 1e-4, -20.5 + 1e-4, -20.5, 7.0], [2]),
    ((2, 1, 2), [20.5 - 1e-4, 1.5 - 2.5e-4, -0.5, 7.0], [2]),
]


@pytest.mark.parametrize("shape, codes, ties", INPUT_TIES)
def test_a_model_input_within_a_hair_of_a_half_code_is_a_tie(shape, codes, ties):
    """A model input's value within its conversion's hair of a half code
    may take either code: 1e-4 of a code at code 20 where the conversion is
    fixed point; no value off the half where it is in single precision;
    exact halves everywhere. 0.01 of a code from a half is none."""
    from onnx import TensorProto, helper, numpy_helper

    import node_cases_road as road

    scale = 0.125
    x = (np.array(codes) * scale).astype(np.float32).reshape(shape)
    inits = [numpy_helper.from_array(np.array(scale, np.float32), "s"), numpy_helper.from_array(np.array(3, np.int8), "z")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["out"])]
    graph = helper.make_graph(nodes, "conversion", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    refs = road.ties_either_way(model, {"x": x})
    assert refs is not None and len(refs) == 2 ** len(ties)
    got = np.array([np.rint(r[0].ravel() / scale) for r in refs])
    exact = np.array(codes)
    others = [i for i in range(len(codes)) if i not in ties]
    assert (got[:, others] == np.rint(exact[others])).all()
    assert {tuple(row) for row in got[:, ties] - np.floor(exact[ties])} == \
        {tuple(s) for s in itertools.product((0, 1), repeat=len(ties))}


def _resize_of_codes(codes, attrs, factor=2, out_scale=None, scale=0.1, zero=7):
    """A QDQ model x -> QuantizeLinear -> DequantizeLinear -> Resize (by
    ``factor`` over the plane) -> QuantizeLinear (its input's step, or
    ``out_scale``) -> DequantizeLinear (int8, an odd zero point), and its
    input of ``codes`` (less the zero point)."""
    from onnx import TensorProto, helper, numpy_helper

    codes = np.asarray(codes, np.float64)
    x = (codes * scale).astype(np.float32)
    inits = [numpy_helper.from_array(np.array(scale, np.float32), "s"),
             numpy_helper.from_array(np.array(zero, np.int8), "z"),
             numpy_helper.from_array(np.array(out_scale or scale, np.float32), "so"),
             numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
             numpy_helper.from_array(np.array([1, 1, factor, factor], np.float32), "scales")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"]),
             helper.make_node("Resize", ["xd", "roi", "scales"], ["r"], **attrs),
             helper.make_node("QuantizeLinear", ["r", "so", "z"], ["rq"]),
             helper.make_node("DequantizeLinear", ["rq", "so", "z"], ["out"])]
    graph = helper.make_graph(nodes, "resize", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model, x


HALF_PIXEL = {"mode": "linear", "coordinate_transformation_mode": "half_pixel"}
# (why, the codes less their zero point, Resize attributes, its factor, the
# output's step or None for its input's, whether ties are taken either way)
RESIZE_TIES = [
    ("taps 1/4, 3/4: the x2 half-pixel ties, both signs", [[[[2, 0], [0, 0]], [[-2, 0], [0, 0]]]],
     HALF_PIXEL, 2, None, True),
    ("one 1/16 of a code from every half", [[[[1, 0], [0, 0]]]], HALF_PIXEL, 2, None, False),
    ("align_corners x2 of two (thirds): no half code", [[[[1, -1], [4, -3]]]],
     {"mode": "linear", "coordinate_transformation_mode": "align_corners"}, 2, None, False),
    ("align_corners x3 (fifths, quarters)", [[[[1, -1, 4], [-3, 2, 5]]]],
     {"mode": "linear", "coordinate_transformation_mode": "align_corners"}, 3, None, True),
    ("quantised to another step: 1e-5 of a code from a half", [[[[2, 0], [0, 0]]]],
     HALF_PIXEL, 2, 0.1 * 0.5 / (0.5 - 1e-5), False),
    ("a nearest Resize", [[[[2, 0], [0, 0]]]], {"mode": "nearest"}, 2, None, False),
]


@pytest.mark.parametrize("why, codes, attrs, factor, out_scale, tied", RESIZE_TIES, ids=[r[0] for r in RESIZE_TIES])
def test_a_linear_resize_of_codes_takes_its_exact_half_codes_either_way(why, codes, attrs, factor, out_scale, tied):
    """A linear Resize of int8 codes kept at their step: its exact value
    (NumPy's taps on the codes less the zero point) on a half code is a
    tie, either code in the references, every other value its nearest
    code; no half code, no references; a Resize requantised to another
    step or a nearest one is no tie source."""
    import node_cases_road as road

    model, x = _resize_of_codes(codes, attrs, factor, out_scale)
    refs = road.ties_either_way(model, {"x": x})
    if not tied:
        assert refs is None, why
        return
    n, m = x.shape[2], x.shape[2] * factor
    rows = exact_taps(n, m, attrs["coordinate_transformation_mode"])
    cols = exact_taps(x.shape[3], x.shape[3] * factor, attrs["coordinate_transformation_mode"])
    exact = (rows @ np.asarray(codes, np.float64) @ cols.T).reshape(-1)
    tie = np.abs(exact - np.floor(exact) - 0.5) < 1e-9
    assert refs is not None and len(refs) == 2 ** int(tie.sum()), why
    got = np.array([np.rint(r[0].reshape(-1) / 0.1) for r in refs])
    assert (got[:, ~tie] == np.rint(exact[~tie])).all()
    assert {tuple(row) for row in got[:, tie] - np.floor(exact[tie])} == \
        {tuple(s) for s in itertools.product((0, 1), repeat=int(tie.sum()))}


def _requantised_sum(op, sign, off):
    """A QDQ model of ``op`` (Conv, ConvTranspose, Gemm with a bias, MatMul)
    of int8 codes whose integer sum is 7 ``sign`` (Gemm: 9 with its bias)
    and whose output step puts its exact value ``off`` of a code past a
    half (3.5 + off, negated with ``sign``), its input and that exact value
    in codes (float64 from the float32 steps)."""
    from onnx import TensorProto, helper, numpy_helper

    sx, sw, zero = np.float32(0.1), np.float32(0.05), 1
    xc, wc = np.array([2.0, 1.0]), np.array([2.0, 3.0]) * sign
    total = 7.0 * sign + (2.0 * sign if op == "Gemm" else 0.0)
    sy = np.float32(float(sx) * float(sw) * abs(total) / (3.5 + off))
    shape_x, shape_w = {"Conv": ([1, 2, 1, 1], [1, 2, 1, 1]), "ConvTranspose": ([1, 2, 1, 1], [2, 1, 1, 1]),
                        "Gemm": ([1, 2], [1, 2]), "MatMul": ([1, 2], [2, 1])}[op]
    x = ((xc.reshape(shape_x)) * sx).astype(np.float32)
    inits = [numpy_helper.from_array(np.array(sx, np.float32), "sx"),
             numpy_helper.from_array(np.array(zero, np.int8), "zx"),
             numpy_helper.from_array(wc.reshape(shape_w).astype(np.int8), "wq"),
             numpy_helper.from_array(np.array(sw, np.float32), "sw"),
             numpy_helper.from_array(np.array(0, np.int8), "zw"),
             numpy_helper.from_array(np.array(sy, np.float32), "sy"),
             numpy_helper.from_array(np.array(0, np.int8), "zy")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"]),
             helper.make_node("DequantizeLinear", ["wq", "sw", "zw"], ["wd"])]
    inputs = ["xd", "wd"]
    attrs = {}
    if op == "Gemm":
        inits += [numpy_helper.from_array(np.array([2 * sign], np.int32), "bq"),
                  numpy_helper.from_array(np.array(sx * sw, np.float32), "sb")]
        nodes.append(helper.make_node("DequantizeLinear", ["bq", "sb"], ["bd"]))
        inputs.append("bd")
        attrs = {"transB": 1}
    nodes += [helper.make_node(op, inputs, ["y"], **attrs),
              helper.make_node("QuantizeLinear", ["y", "sy", "zy"], ["yq"]),
              helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["out"])]
    graph = helper.make_graph(nodes, "sum", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape_x)],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    return model, x, total * float(sx) * float(sw) / float(sy)


# The factor form's band at 3.5 codes: 3.5 x 2^-15 + 2^-17.
SUM_BAND = 3.5 * 2.0 ** -15 + 2.0 ** -17


@pytest.mark.parametrize("op", ["Conv", "ConvTranspose", "Gemm", "MatMul"])
@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("off, tied", [
    (0.0, True),                  # an exact half code
    (0.8 * SUM_BAND, True),       # within the 16-bit factor's precision of it
    (-0.8 * SUM_BAND, True),
    (1.25 * SUM_BAND, False),     # a notch outside
    (-1.25 * SUM_BAND, False),
    (0.01, False),
])
def test_a_requantised_sum_within_its_factors_precision_of_a_half_code_is_a_tie(op, sign, off, tied):
    """A requantised integer sum's exact value (the integer sum of codes by
    the steps, in double precision) within |value| 2^-15 + 2^-17 of a half
    code may take either code (the 16-bit factor's mantissa 2^14..2^15-1);
    a notch beyond that band is no tie: its one reference is the nearest
    code."""
    import node_cases_road as road

    model, x, exact = _requantised_sum(op, sign, off)
    away = abs(abs(exact) - 3.5)
    assert (away < abs(exact) * 2.0 ** -15 + 2.0 ** -17) == tied
    refs = road.ties_either_way(model, {"x": x})
    if not tied:
        assert refs is None
        return
    from onnx import numpy_helper

    step = float(numpy_helper.to_array(model.graph.initializer[5]))
    assert refs is not None and len(refs) == 2
    assert sorted(float(np.rint(r[0].ravel()[0] / step)) for r in refs) == sorted([3.0 * sign, 4.0 * sign])


def _requantised_elementwise(op, first, coded, sign, off):
    """A QDQ model of ``op`` (Add or Sub) of x's int8 codes and a constant
    (``first``: the constant its first operand; ``coded``: the constant as
    int32 codes through a DequantizeLinear, as the table holds a vector,
    else the float value, as it leaves a scalar) whose exact value lies
    ``off`` of a code past a half (3.5 + off, negated with ``sign``); its
    input, that exact value in codes and its band, in float64 from the
    float32 values."""
    from onnx import TensorProto, helper, numpy_helper

    sx, sy, sk, zero = np.float32(0.1), np.float32(0.1), np.float32(2.0 ** -20), 1
    va = 2.0 * float(sx)
    target = sign * (3.5 + off) * float(sy)
    k = {"Add": target - va, "Sub": va - target}[op] if not first else {"Add": target - va, "Sub": target + va}[op]
    k = float(np.float32(np.rint(k / float(sk)) * sk)) if coded else float(np.float32(k))
    x = np.array([[2.0 * float(sx)]], np.float32)
    inits = [numpy_helper.from_array(np.array(sx, np.float32), "sx"),
             numpy_helper.from_array(np.array(zero, np.int8), "zx"),
             numpy_helper.from_array(np.array(sy, np.float32), "sy"),
             numpy_helper.from_array(np.array(0, np.int8), "zy")]
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"])]
    if coded:
        inits += [numpy_helper.from_array(np.array([np.rint(k / float(sk))], np.int32), "kq"),
                  numpy_helper.from_array(np.array(sk, np.float32), "sk")]
        nodes.append(helper.make_node("DequantizeLinear", ["kq", "sk"], ["k"]))
    else:
        inits.append(numpy_helper.from_array(np.array(k, np.float32), "k"))
    nodes += [helper.make_node(op, ["k", "xd"] if first else ["xd", "k"], ["y"]),
              helper.make_node("QuantizeLinear", ["y", "sy", "zy"], ["yq"]),
              helper.make_node("DequantizeLinear", ["yq", "sy", "zy"], ["out"])]
    graph = helper.make_graph(nodes, "sum", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1])],
                              [helper.make_tensor_value_info("out", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    exact = ((k + va) if op == "Add" else (k - va) if first else (va - k)) / float(sy)
    # One operand times a factor of a mantissa of at least 2^14 (2^-15 of
    # the larger operand), the sum times another (2^-15 of the sum), and the
    # rounding to the common grid: of the int32 codes' step 2^-20, half; of a
    # scalar held on the feature's step / 32767, its code and the aligned
    # feature each half of it.
    grid = 0.5 * float(sk) if coded else 2.0 * float(sx) / 32767.0 * (1 + 2.0 ** -20)
    grid = max(grid, 2.0 ** -15 * float(sx)) if coded else grid
    band = (max(abs(va), abs(k)) + abs(exact) * float(sy)) / float(sy) * 2.0 ** -15 + grid / float(sy) + 2.0 ** -17
    return model, x, exact, band


@pytest.mark.parametrize("op, first, coded", [("Add", False, False), ("Add", True, False), ("Sub", False, False),
                                              ("Sub", True, False), ("Add", False, True), ("Sub", True, True)])
@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("part, tied", [
    (0.0, True),         # an exact half code
    (0.5, True),         # within the 16-bit factors' precision of it
    (-0.5, True),
    (0.9, True),         # beyond the operands' size by 2^-15, within the sum's and the larger operand's
    (-0.9, True),
    (1.5, False),        # beyond it
    (-1.5, False),
    (None, False),       # 0.01 of a code
])
def test_an_elementwise_sum_within_its_factors_precision_of_a_half_code_is_a_tie(op, first, coded, sign, part, tied):
    """An int8 feature plus or minus a constant (a float scalar, or int32
    codes) whose exact value lies within its operands' size by 2^-15 (and
    2^-17) of a half code may take either code: the stage brings both to one
    grid and the sum to the output's through 16-bit factors (x - 2.975125
    on a step of 0.05 is 59.5025 steps below x; the NPU gives the code
    above). Beyond that band it is no tie: its one reference is the nearest
    code."""
    import node_cases_road as road

    off = 0.01 if part is None else part * _requantised_elementwise(op, first, coded, sign, 0.0)[3]
    model, x, exact, band = _requantised_elementwise(op, first, coded, sign, off)
    assert (abs(abs(exact) - 3.5) < band) == tied
    refs = road.ties_either_way(model, {"x": x})
    if not tied:
        assert refs is None
        return
    assert refs is not None and len(refs) == 2
    assert sorted(float(np.rint(r[0].ravel()[0] / 0.1)) for r in refs) == sorted([3.0 * sign, 4.0 * sign])


@pytest.mark.parametrize("name, platform, shift, result", [
    ("7:2272", "zq1410", 0.0, "match"),
    ("7:2272", "zq1420", 0.0, "match"),
    ("7:2272", "zq1530", 0.0, "match"),
    ("7:7141", "zq1410", 0.0, "match"),
    ("7:7141", "zq1420", 0.0, "match"),
    ("7:7067", "zq1410", 0.0, "match"),
    ("7:7067", "zq1530", 0.0, "match"),
    ("7:910", "zq1420", 0.0, "match"),
    ("7:910", "zq1530", 0.0, "match"),
    ("7:7161", "zq1410", 0.0, "match"),
    ("7:7161", "zq1530", 0.0, "match"),
    ("7:2272", "zq1410", 0.03, "far-from-qdq"),
    ("7:7067", "zq1530", 0.03, "far-from-qdq"),
    ("7:7141", "zq1420", 0.03, "far-from-qdq"),
])
def test_a_float16_gru_after_a_mean_that_took_a_tie_the_other_way_is_a_match(name, platform, shift, result,
                                                                            tmp_path, monkeypatch):
    """Cases 7:2272 (ReduceMean over the height, GRU, Squeeze), 7:7141
    (ReduceMean, Clip, GRU, Squeeze), 7:7067 (AveragePool, Mul, ReduceMean
    of two rows: 38 ties, GRU), 7:910 (ReduceMean, Concat, GRU: 14 ties)
    and 7:7161 (ReduceMean, GRU beside an AveragePool; an input value
    8.6e-4 of a code below a half takes the other code in the fixed-point
    conversion, which makes its row's mean a tie) on the chips that keep
    the GRU in float16: the mean's output takes ties to the other code
    than the table's QDQ model (an odd zero point), and the GRU's float
    output carries that 0.013-0.026 past the float bound of 1e-2; the
    GRU itself is within 3e-4 of ONNX Runtime's on its own input. Both
    runs near the QDQ model with those ties taken their way, the same codes
    at every output (the GRU on the CPU computed in single precision from
    its float weights on both), are a match; both moved 0.03 further are
    still far from it."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _shift_the_compiled_run(monkeypatch, road, shift, runs_shifted=("compiler", "simulator"))
    row = differential.run(name, platform, "int8", str(tmp_path))
    assert row["result"] == result, (row["result"], row.get("why"))



@pytest.mark.parametrize("platform, shift, result", [(p, 0.0, "match") for p in differential.PLATFORMS] + [
    ("zq1410", 0.03, "far-from-qdq"),
    ("zq1530", 0.03, "far-from-qdq"),
])
def test_a_softmax_after_a_mean_of_many_ties_taken_the_other_way_is_a_match(platform, shift, result, tmp_path,
                                                                            monkeypatch):
    """Case 7:1183 (Pad, AveragePool of 1 x 4 windows, Softmax over rows of
    two): 25 to 30 exact ties of the mean (more than TIES_TRIED), each
    behind its own row of the Softmax, the runs 0.0204 from the QDQ model
    in several rows at once. Each tie taken the runs' way must count in
    the search of their sides: against the greatest difference alone no
    single flip moved it, and the row stayed far from the QDQ model.
    Both runs moved 0.03 further are still far from it."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _shift_the_compiled_run(monkeypatch, road, shift, runs_shifted=("compiler", "simulator"))
    row = differential.run("7:1183", platform, "int8", str(tmp_path))
    assert row["result"] == result, (row["result"], row.get("why"))

def _runs_of_the_qdq_model_with_its_means(monkeypatch, road, change, kinds=("mean",)):
    """The int8 road's host runs replaced by the build's table run as a QDQ
    model (ONNX Runtime, its optimisations off) whose means of codes
    (``road._tie_sources``) are changed before they are quantised:
    ``change(name, value in codes)`` gives the value in codes a mean
    rounds, or a pair of them (the compiled run's, the simulator's)."""
    import copy

    import onnx
    from onnx import numpy_helper

    from bench_support import exact_session
    from qelv.api.qdq_model import qdq_of_table

    def runs(q, inputs, captured):
        base = q.qelv_base
        model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
        by_name = dict(zip([i.name for i in base.ir.model.graph.input], inputs))
        feeds = {i.name: by_name.get(i.name, a) for i, a in zip(model.graph.input, inputs)}
        means = {k: v for k, v in road._tie_sources(model).items() if v[2] and v[2][0] in kinds}
        assert means, "the case holds no such quantisation"
        probe = copy.deepcopy(model)
        probe.graph.output.extend(onnx.ValueInfoProto(name=k) for k in means)
        values = exact_session(probe).run(None, feeds)[len(model.graph.output):]
        got = {}
        for which in (0, 1):
            changed = copy.deepcopy(model)
            for k, (name, (node, scale, _)) in enumerate(means.items()):
                new = change(name, np.asarray(values[k], np.float64) / scale)
                new = new[which] if isinstance(new, tuple) else new
                at = next(m for m in changed.graph.node if m.output[0] == node.output[0])
                changed.graph.initializer.append(
                    numpy_helper.from_array((new * scale).astype(np.float32), "changed{}".format(k)))
                at.input[0] = "changed{}".format(k)
            got["compiler" if which == 0 else "simulator"] = exact_session(changed).run(None, feeds)
        return got

    monkeypatch.setattr(road, "_host_runs", runs)


def _ties_of(u):
    """Where the values ``u`` (in codes; the QDQ model's float means of n = 4
    codes) lie at a half code."""
    return np.abs(u - np.floor(u) - 0.5) < 1e-4


def _one_code_off_where_no_tie(name, u):
    """``u`` rounded, the value farthest from a half a code up."""
    far = np.argmax(np.abs(u - np.floor(u) - 0.5).ravel())
    u = np.rint(u)
    u.flat[far] += 1
    return u


# (the mean's rounding of the runs, the differential's result)
ROUNDINGS = [
    ("every tie up", lambda name, u: np.where(_ties_of(u), np.floor(u) + 1, np.rint(u)), "match"),
    ("every tie down", lambda name, u: np.where(_ties_of(u), np.floor(u), np.rint(u)), "match"),
    ("every tie towards zero", lambda name, u: np.where(_ties_of(u), np.trunc(np.rint(2 * u) / 2), np.rint(u)), "match"),
    ("a code off where no tie is", _one_code_off_where_no_tie, "far-from-qdq"),
    ("every mean rounded up", lambda name, u: np.ceil(u - 1e-4), "far-from-qdq"),
    ("a coefficient 1/32 low", lambda name, u: np.rint(u * (1 - 1 / 32)), "far-from-qdq"),
    ("the two runs' ties to other sides",
     lambda name, u: (np.where(_ties_of(u), np.floor(u) + 1, np.rint(u)),
                      np.where(_ties_of(u), np.floor(u), np.rint(u))), ("compiled-vs-simulated", "far-from-qdq")),
]


def _within_the_factors_band(u):
    """Where the values ``u`` (in codes) lie within |u| 2^-15 + 2^-17 of a
    half code (a requantisation's 16-bit factor may take either code)."""
    return np.abs(u - np.floor(u) - 0.5) < np.abs(u) * 2.0 ** -15 + 2.0 ** -17


def _band_up(name, u):
    return np.where(_within_the_factors_band(u), np.floor(u) + 1, np.rint(u))


def _band_down(name, u):
    return np.where(_within_the_factors_band(u), np.floor(u), np.rint(u))


def _near_a_half(u, within):
    """Where the values ``u`` (in codes) lie within ``within`` of a half code."""
    return np.abs(u - np.floor(u) - 0.5) < within


def _near_halves_the_other_way(name, u):
    """``u`` rounded, but every value within 0.006 of a half code (no tie:
    beyond ONNX Runtime's float noise, 1e-4) to the farther code."""
    near = _near_a_half(u, 0.006) & ~_near_a_half(u, 1e-4)
    return np.where(near, np.where(u - np.floor(u) < 0.5, np.floor(u) + 1, np.floor(u)), np.rint(u))


# (case, chip, the rounding of the runs' Resize and requantised sums, the
# tie sources it rounds so, the result). 7:7705's Resize feeds a Softmax
# over its rows (a shift of every value shows nothing); 7:2107's Conv
# feeds a Pad and a Softmax; 7:7132's two-pass Resize (taps of sixteenths
# and thirteenths) feeds a Softmax, one of its values 0.0048 of a step from
# a half code.
SUM_AND_RESIZE_ROUNDINGS = [
    ("7:7132", "zq1530", "every exact half code up",
     lambda name, u: np.where(_near_a_half(u, 1e-4), np.floor(u) + 1, np.rint(u)), ("resize",), "match"),
    ("7:7132", "zq1530", "every exact half code down",
     lambda name, u: np.where(_near_a_half(u, 1e-4), np.floor(u), np.rint(u)), ("resize",), "match"),
    ("7:7132", "zq1530", "the values near a half code the other way", _near_halves_the_other_way, ("resize",),
     "far-from-qdq"),
    ("7:7705", "zq1530", "every half code up", _band_up, ("resize", "sum"), "match"),
    ("7:7705", "zq1530", "every half code down", _band_down, ("resize", "sum"), "match"),
    ("7:2107", "zq1410", "every half code up", _band_up, ("sum",), "match"),
    ("7:2107", "zq1410", "every half code down", _band_down, ("sum",), "match"),
    ("7:2107", "zq1410", "a code off where no tie is", _one_code_off_where_no_tie, ("sum",), "far-from-qdq"),
    ("7:2107", "zq1410", "every value rounded up", lambda name, u: np.ceil(u - 1e-4), ("sum",), "far-from-qdq"),
]


@pytest.mark.parametrize("name, platform, why, rounding, kinds, result", SUM_AND_RESIZE_ROUNDINGS,
                         ids=["{} {}".format(r[0], r[2]) for r in SUM_AND_RESIZE_ROUNDINGS])
def test_only_a_half_code_of_a_resize_or_a_requantised_sum_may_take_either_code(name, platform, why, rounding, kinds,
                                                                                result, tmp_path, monkeypatch):
    """Cases whose linear Resize of codes or requantised Conv reaches a
    half code: host runs that are the table's QDQ model with those values
    rounded otherwise. Half codes to either side stay a match; one code off
    where no tie is, or every value rounded up, stays far from it."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _runs_of_the_qdq_model_with_its_means(monkeypatch, road, rounding, kinds=kinds)
    row = differential.run(name, platform, "int8", str(tmp_path))
    assert row["result"] == result, (row["result"], row.get("why"))


@pytest.mark.parametrize("name, platform", [("7:2272", "zq1410"), ("7:2272", "zq1530"), ("7:7141", "zq1420")])
@pytest.mark.parametrize("why, rounding, result", ROUNDINGS, ids=[r[0] for r in ROUNDINGS])
def test_only_a_tie_of_a_mean_before_a_float16_gru_may_take_either_code(why, rounding, result, name, platform,
                                                                        tmp_path, monkeypatch):
    """Cases whose mean of codes (ReduceMean over four rows) feeds a float16
    GRU, whose float output shows a code of the mean: host runs that are
    the table's QDQ model with its means rounded otherwise. Each tie to
    either code, the same for both runs, is a match; a code off where the
    mean is no tie, a mean rounded up everywhere, a coefficient that is off,
    and the two runs taking a tie to other codes are not."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _runs_of_the_qdq_model_with_its_means(monkeypatch, road, rounding)
    row = differential.run(name, platform, "int8", str(tmp_path))
    assert row["result"] in ((result,) if isinstance(result, str) else result), (why, row["result"], row.get("why"))


def _first_apart(rows):
    """The first compared tensor of a trace whose compiled values leave the
    QDQ model's, and those before it."""
    compared = [r for r in rows if "op" in r]
    for k, r in enumerate(compared):
        if r.get("apart") or r.get("difference"):
            return r, compared[:k]
    return None, compared


@pytest.mark.parametrize("platform", differential.PLATFORMS)
@pytest.mark.parametrize("case, layer", [
    ("7:234", "AveragePool"),   # border windows of 6 (count_include_pad 0), zero point -8
    ("7:1183", "AveragePool"),  # windows of 1 x 4 after a reflect Pad, zero point 6
])
def test_a_trace_finds_an_integer_average_a_code_off_only_at_exact_ties_before_a_softmax_of_the_same_codes(
        case, layer, platform, tmp_path, monkeypatch):
    """In both cases the Softmax's output lies beyond 1e-2 of the table's
    QDQ model on every chip. The trace shows where: every tensor before
    the average holds the QDQ model's codes; the average is a code off only
    where the exact mean is a tie (which ONNX Runtime's float average settles
    by its own rounding error, the NPU by its fixed-point coefficient); the
    Softmax computes what ONNX Runtime's Softmax computes of the codes it
    reads; and both host runs give the same outputs."""
    monkeypatch.chdir(tmp_path)
    rows = differential.trace(case, platform, str(tmp_path))
    assert not any("fails" in r for r in rows), rows
    first, before = _first_apart(rows)
    assert first is not None and first["op"] == layer, [differential.trace_line(r) for r in rows]
    assert all(not r.get("apart") and not r.get("difference") for r in before)
    assert first["most"] == 1 and first["ties"] == first["apart"] > 0, differential.trace_line(first)
    softmax = [r for r in rows if r.get("op") == "Softmax"]
    assert softmax and all(r["alone"] is not None and r["alone"] <= 1e-3 for r in softmax), softmax
    assert rows[-1] == {"simulator": 0.0}, rows[-1]


def _instance_norm_case():
    """x [1, 4, 12, 12] -> InstanceNormalization (scale and bias of both
    signs) -> Relu -> y, as the int8 road takes a case."""
    import types

    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(31)
    inits = [numpy_helper.from_array(np.array([0.7, -1.3, 1.0, 0.2], np.float32), "g"),
             numpy_helper.from_array(np.array([0.25, -0.4, 0.0, 1.1], np.float32), "b")]
    nodes = [helper.make_node("InstanceNormalization", ["x", "g", "b"], ["n"], epsilon=1e-5),
             helper.make_node("Relu", ["n"], ["y"])]
    graph = helper.make_graph(nodes, "norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 12, 12])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    x = (rng.standard_normal((1, 4, 12, 12)) * 2).astype(np.float32)
    return types.SimpleNamespace(name="norm", model=model, data_sets=[([x], sweep._reference(model, [x]))])


@pytest.mark.parametrize("rounded, result", [(False, "match"), (True, "compiled-vs-simulated")])
def test_the_int8_road_held_code_for_code_names_where_the_host_runs_part(rounded, result, tmp_path, monkeypatch):
    """The int8 road holding the two host runs code for code (between 0)
    on zq1530: an InstanceNormalization whose codes the two runs share is a
    match; with the simulator rounding the normalisation that the compiled
    run truncates (a step apart at most, which a step a node allows) the
    row is compiled-vs-simulated and names the normalisation's output as
    the first tensor whose codes differ, as bench/host_agreement.py does."""
    import node_cases_road as road
    from qelv.api import simulator

    monkeypatch.chdir(tmp_path)
    if rounded:
        monkeypatch.setattr(simulator, "fake_int8_instance_norm", lambda *a: None)
        monkeypatch.setattr(simulator, "_truncating_ops", lambda: {})
    case = _instance_norm_case()
    row = road.run_case_int8(case, str(tmp_path), "zq1530", float_first=False, between=0,
                             near_qdq=road.NEAR_QDQ * 2, coarsest=True,
                             parting=True)
    assert row["result"] == result, (row["result"], row.get("why"))
    if rounded:
        assert "first parting at 'n' (InstanceNormalization" in row["why"], row["why"]
        assert "up to 1 step(s)" in row["why"], row["why"]


# Cases of the differential whose two int8 host runs parted by a code, each
# held code for code on every chip: (case, what parted them).
CODE_FOR_CODE = [
    ("1:14", "an AveragePool, Resize and Pad of one grid concatenated after a constant onto another: the compiled "
             "Concat rewrites the tensor's codes through the fixed-point form of the ratio of the scales, the "
             "simulator, which took the constant from the layer's inputs alone, rounded the float Concat (6 of "
             "1568 codes a step apart)"),
    ("139:38", "an int8 PRelu of a slope a channel that the NPU runs: the compiled run takes the slope on its int16 "
               "grid, the simulator rounded ONNX Runtime's float product (2 of 120 codes a step apart)"),
    ("r12:32", "an int8 Relu of a mean (ReduceMean without keepdims) that a Tile reads too, on a grid of its own: "
               "the NPU's activation stage brings the codes to it through the 16-bit form of the ratio of the "
               "scales, the simulator rounded the float Relu (1 of 32 codes a step apart)"),
    ("r12:255", "the same of a Reshape that an Expand reads too (2 of 180 codes a step apart)"),
    ("f1:1", "GroupNorm's export, whose Mul and Add after the InstanceNormalization the rewrites make an int8 "
             "BatchNormalization: the compiled kernel multiplies the codes by the folded scale's int16 code and "
             "adds its int32 bias, the simulator rounded the float normalisation (1 of 576 codes a step apart)"),
    ("7:49", "an int8 LSTM (MatMul, LSTM, Squeeze): the compiled cell holds its hidden state on the int8 grid of "
             "2^-7 between steps, the simulator ran the float LSTM and rounded its outputs (4 output steps apart)"),
    ("r12:12", "the same of a bidirectional LSTM over a batch of 2 whose Y_h a classifier head reads (Transpose, "
               "Reshape, Gemm)"),
    ("r12:3", "the same of a reverse LSTM over a batch of 2 and its head"),
    ("r12:162", "the same of a forward LSTM over a batch of 4 and its head"),
    ("r12:337", "a float16 GRU over a batch of 4 without a bias, which the compiled model runs on the CPU, and its "
                "head: the CPU's GRU reads its float weights in single precision, the simulator rounded them to "
                "float16 (13 of 24 values of Y_h apart, up to 212 float16 steps of a value near 0)"),
    ("r12:398", "the same over a batch of 3 (5 of 18 values apart, up to 4 float16 steps)"),
    ("139:20", "a bidirectional float16 GRU of one batch entry that the NPU runs (on zq1410 and zq1420), its Y "
               "transposed and reshaped: the compiled run emulates the NPU's cell (float16 1 x 1 products, "
               "element-wise steps, the tables' sigmoid and tanh), the simulator ran ONNX Runtime's float GRU "
               "(9 of 18 values apart, up to 11 float16 steps)"),
    ("139:21", "the same of another GRU (10 of 16 values apart, up to 54 float16 steps)"),
    ("r12:57", "the same of a bidirectional GRU without a bias over the model's float input, which the compiled "
               "model hands the NPU in float16, and its head (8 of 12 values of Y_h apart, up to 18 float16 "
               "steps)"),
]


@pytest.mark.parametrize("platform", list(differential.PLATFORMS))
@pytest.mark.parametrize("name, why", CODE_FOR_CODE, ids=[c[0] for c in CODE_FOR_CODE])
def test_a_case_that_parted_the_host_runs_holds_the_same_codes(name, why, platform, tmp_path, monkeypatch):
    """The int8 road holding the two host runs code for code (the
    differential's verdict)."""
    import types

    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    _, model, inputs = differential.case_of(name)
    case = types.SimpleNamespace(name="case_" + name.replace(":", "_"), model=model,
                                 data_sets=[(inputs, sweep._reference(model, inputs))])
    nodes = len(model.graph.node)
    row = road.run_case_int8(case, str(tmp_path), platform, float_first=False, between=differential.HOST_RUNS_APART,
                             coarsest=True, near_qdq=road.NEAR_QDQ * nodes, parting=True)
    assert row["result"] == "match", (row["result"], row.get("why"))
