"""The mixed-precision advisor: on a network with one outlier layer it
proposes that layer and no more, the proposal written by step 1 and applied
by step 2 gives outputs closer to the float model than the plain int8 build;
the fake conversions of a hybrid configuration, the candidate sets and the
refused cases."""

import contextlib
import copy
import itertools
import os
import re
import threading
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from conftest import load_libqelvc, ort_session
from doubles import qlog  # noqa: F401 - fixture
from qelv import QELV
from qelv.api import mixed_precision_advisor as mpa
from qelv.api.simulator import Simulator
from quant_support import graph_ir, inputs_meta, quant_param, small_cnn, write_dataset
from test_accuracy_analysis import build_outlier

LIB = load_libqelvc()


def _cos(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def _output_cosine(q, ds_dir, n=4):
    """Output cosine of the session's int8 model (the quantisation simulator)
    against the float model (ONNX Runtime) over the dataset's samples."""
    base = q.qelv_base
    ref = ort_session(str(ds_dir / "net.onnx"))
    sim, got, want = Simulator(base, log=False), [], []
    for i in range(n):
        x = np.transpose(np.load(ds_dir / "s{}.npy".format(i)), (0, 3, 1, 2)).astype(np.float32)
        got.append(sim.inference([x], ["nchw"], [0])[0])
        want.append(ref.run(None, {"x": x})[0])
    return _cos(np.concatenate(want), np.concatenate(got))


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
def test_the_proposal_keeps_the_outlier_layer_and_no_more(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    plain, ds, _ = build_outlier(tmp_path / "in")
    try:
        assert plain.build(dataset=ds) == 0
        plain_cos = _output_cosine(plain, tmp_path / "in")
    finally:
        plain.release()
    q, ds, _ = build_outlier(tmp_path / "in")
    (tmp_path / "files").mkdir()
    try:
        assert q.hybrid_quantization_step1(ds, output_path=str(tmp_path / "files"), proposal=True,
                                           proposal_dataset_size=4) == 0
    finally:
        q.release()
    cfg = (tmp_path / "files" / "net.quantization.cfg").read_text()
    head = cfg[:cfg.index("quantize_parameters:")].splitlines()
    # The similarity with nothing raised, then one line per raised layer with
    # the similarity reached once it is raised: the search stops at the first
    # above the goal.
    sims = [float(re.search(r"# (\S+)$", line).group(1)) for line in head]
    assert [line.split(":")[0].strip() for line in head[1:]] == ["c2"]
    assert all(line.index("#") == 100 for line in head)
    assert sims[-1] > mpa.SIMILARITY_GOAL >= max(sims[:-1])
    files = tmp_path / "files"
    q2 = QELV()
    try:
        assert q2.hybrid_quantization_step2(str(files / "net.model"), str(files / "net.data"),
                                            str(files / "net.quantization.cfg")) == 0
        hybrid_cos = _output_cosine(q2, tmp_path / "in")
    finally:
        q2.release()
    assert hybrid_cos >= plain_cos and hybrid_cos >= 0.999, (hybrid_cos, plain_cos)
    assert plain_cos < 0.999


def _proposal_of_lines(tmp_path, folder, order, n, run):
    """The configuration that step 1 of the outlier network writes with a
    proposal over ``n`` lines of a list of the samples ``order`` of
    ``folder``; ``run`` tells its files apart."""
    q, _, _ = build_outlier(tmp_path / "in")
    listed = folder / "order{}.txt".format(run)
    listed.write_text("".join("s{}.npy\n".format(i) for i in order))
    files = tmp_path / "files{}".format(run)
    files.mkdir()
    try:
        assert q.hybrid_quantization_step1(str(listed), output_path=str(files), proposal=True,
                                           proposal_dataset_size=n) == 0
    finally:
        q.release()
    return (files / "net.quantization.cfg").read_text()


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
@pytest.mark.parametrize("size", [1, 2])
def test_the_proposal_runs_on_the_first_lines_of_the_dataset(tmp_path, monkeypatch, size):
    # Two lists of the same four samples, their last two lines swapped: the
    # calibration sees the same samples, and a proposal over the first one or
    # two lines the same inputs, so it writes the same similarities; those of
    # all four lines differ.
    monkeypatch.chdir(tmp_path)
    heads = []
    for run, (order, n) in enumerate((([0, 1, 2, 3], size), ([0, 1, 3, 2], size), ([0, 1, 2, 3], 4))):
        cfg = _proposal_of_lines(tmp_path, tmp_path / "in", order, n, run)
        heads.append(cfg[:cfg.index("quantize_parameters:")])
        tables = cfg[cfg.index("quantize_parameters:"):]
        if run == 0:
            first_table = tables
        assert tables == first_table
    assert heads[0] == heads[1] and re.search(r"# \S+$", heads[0].splitlines()[0])
    assert heads[2].splitlines()[0] != heads[0].splitlines()[0]


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
def test_the_proposal_leaves_out_the_samples_that_the_build_checks_on(tmp_path, monkeypatch):
    # A list of 16 lines keeps its last 4 out of the calibration for the
    # build's check: a proposal asked for all 16 lines is the one over the
    # first 12, the same similarities and tables as from a list of those 12.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "samples").mkdir()
    write_dataset(tmp_path / "samples", (1, 8, 8, 3), 16, scale=3.0)
    cfgs = [_proposal_of_lines(tmp_path, tmp_path / "samples", range(lines), lines, lines) for lines in (16, 12)]
    assert re.search(r"# \S+$", cfgs[0].splitlines()[0]), cfgs[0]
    assert cfgs[0] == cfgs[1]


def _worked_example():
    """x read by conv1 (with w1, gives a) and conv2 (with w2, gives b); a read
    by relu (gives r); every entry int8 with a recorded range."""
    w = nh.from_array(np.ones((2, 2, 1, 1), np.float32), "w1")
    w2 = nh.from_array(np.ones((2, 2, 1, 1), np.float32), "w2")
    nodes = [h.make_node("Conv", ["x", "w1"], ["a"], name="conv1"), h.make_node("Conv", ["x", "w2"], ["b"],
                                                                                  name="conv2"),
             h.make_node("Relu", ["a"], ["r"], name="relu"), h.make_node("Add", ["r", "b"], ["y"], name="add")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 2, 2, 2])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 2, 2, 2])], [w, w2])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model = onnx.shape_inference.infer_shapes(model)
    tab = {n: {"name": n, "dtype": "int8", "min": [0.0], "max": [1.0], "ori_min": [-1.0], "ori_max": [2.0],
               "scale": [0.1], "zero_point": [0]} for n in ("x", "w1", "w2", "a", "b", "r", "y")}
    return graph_ir(model), tab


def test_fake_conversions_of_a_configuration():
    ir, tab = _worked_example()
    cfg = {"custom_quantize_layers": {"a": "int16"}}
    assert mpa._add_fake_convert(ir, tab, cfg) is tab
    assert tab["w1"]["dtype"] == tab["a"]["dtype"] == "int16" and tab["x"]["dtype"] == "int8"
    assert tab["x"]["fake_convert"] == {"conv1": {"dtype": "int16", "scale": [], "zero_point": []}}
    assert tab["a"]["fake_convert"] == {"relu": {"dtype": "int8", "scale": [], "zero_point": []}}
    assert all("dtype_new" not in e and e["min"] == [-1.0] and e["scale"] == [] for e in tab.values())
    # Both readers of x raised: x itself follows them, without records.
    ir, tab = _worked_example()
    mpa._add_fake_convert(ir, tab, {"custom_quantize_layers": {"a": "int16", "b": "int16"}})
    assert tab["x"]["dtype"] == "int16" and not tab["x"].get("fake_convert")
    # A conversion of a raised tensor back to the reader's dtype is dropped.
    mpa._add_fake_convert(ir, tab, {"custom_quantize_layers": {"r": "int16"}})
    assert tab["a"]["fake_convert"] == {}


@pytest.mark.parametrize("cfg, message", [
    ({"custom_quantize_layers": {"x": "int16"}}, "Invalid operands name 'x' in custom_quantize_layers!"),
    ({"custom_quantize_layers": {"a": "int16"}, "quantize_parameters": {}},
     "Invalid operands name 'a' in custom_quantize_layers!"),
    ({"custom_quantize_layers": {"a": "int32"}}, "'int32' not supported in custom_quantize_layers!"),
])
def test_refused_configurations(cfg, message):
    ir, tab = _worked_example()
    with pytest.raises(ValueError, match=re.escape(message)):
        mpa._add_fake_convert(ir, tab, cfg)


def test_candidates_and_fake_parameters():
    sol = mpa.HybridProposal._gen_solution(None, [2, 0, 1])
    assert [s["layer_ids"] for s in sol] == [[], [2], [2, 0], [2, 0, 1]]
    assert [s["lid_new_add"] for s in sol] == [None, 2, 0, 1]
    par = {"name": "t", "dtype": "int8", "scale": [0.5], "zero_point": [0],
           "fake_convert": {"conv2": {"dtype": "int16", "scale": [0.01], "zero_point": [0]}}}
    got = mpa._get_fake_par(par, "conv2")
    assert (got["name"], got["dtype"], got["scale"]) == ("t__int16", "int16", [0.01]) and par["name"] == "t"
    assert mpa._get_fake_par(par, "conv1") is None and mpa._get_fake_par({}, "conv2") is None


@pytest.mark.parametrize("layers, met_at, tried", [
    # Candidates (the empty set, then one more layer each: layers + 1) are
    # tried until one meets the goal, or until the one just tried lies past
    # both the 10th (from 0) and a third of the list.
    (5, None, 6), (10, None, 11), (11, None, 12), (15, None, 12), (28, None, 12),
    (32, None, 13), (35, None, 14), (44, None, 17),
    (15, 3, 4), (15, 11, 12), (44, 15, 16),
])
@pytest.mark.parametrize("at_once", [1, 3])
def test_the_search_stops_at_the_goal_or_past_a_third_of_the_candidates(monkeypatch, layers, met_at, tried, at_once):
    # Three at once, the candidates past the last one tried may run too, but
    # write no similarity.
    class Layer:
        class graph:
            initializer, node = (), ()

        def __init__(self, lid):
            self.lid = lid

    hp = object.__new__(mpa.HybridProposal)
    hp.one_by_one = False
    hp.ir, hp.param, hp.quant_tab, hp.hybrid_cfg = None, {}, {}, {}
    hp.ir_layers, hp.can_frees = [Layer(i) for i in range(layers)], [[] for _ in range(layers)]
    hp.scale_memo, hp.halt = {}, mpa.threading.Event()
    evaluated = []
    # Each candidate's table holds an entry per raised layer.
    monkeypatch.setattr(mpa, "_add_fake_convert", lambda ir, tab, cfg: tab.update(cfg["custom_quantize_layers"]))
    monkeypatch.setattr(mpa, "compute_param", lambda ir, tab, param, memo=None: None)
    monkeypatch.setattr(mpa, "QuantOptimizer", lambda ir: type("Q", (), {"run": lambda self, tab, enable_log: tab})())
    monkeypatch.setattr(mpa._DerivedTables, "derive", False)  # tables of no graph
    monkeypatch.setattr(hp, "_gen_sess", lambda m, tab: m)
    monkeypatch.setattr(hp, "_get_custom_layers", lambda m, dtype: {"t{}".format(m.lid): {"dtype": dtype}})

    def run_layers(sess, inputs_data, outputs_data, can_free, tab):
        # One model output a candidate (known by its table's raised layers),
        # against the float one [1, 0]: cosine 0.995 (short of the goal), or 1
        # for the candidate that meets it.
        if not outputs_data:
            n = len(tab)
            evaluated.append(n)
            outputs_data.append(np.array([1.0, 0.0 if n == met_at else 0.1]))

    monkeypatch.setattr(hp, "_infer_by_sess", run_layers)
    monkeypatch.setattr(hp, "_candidate_runner", lambda *most: mpa._Candidates(at_once))
    sensitivity = {lid: float(lid) for lid in range(layers)}
    solution = hp._calc_solution(sensitivity, "float16", np.array([1.0, 0.0]))
    assert len(solution) == layers + 1
    assert sorted(evaluated) == list(range(len(evaluated))) and tried <= len(evaluated) <= tried + at_once - 1
    assert [i for i, cand in enumerate(solution) if "similarity" in cand] == list(range(tried))
    assert [cand["similarity"] for cand in solution[:tried]] == pytest.approx(
        [1.0 if i == met_at else 1 / np.sqrt(1.01) for i in range(tried)])


@pytest.mark.parametrize("threads, one_by_one, available, largest, count", [
    ("3", True, 10 ** 12, 10 ** 6, 3), ("8", True, 10 ** 12, 10 ** 6, 3), ("1", True, 10 ** 12, 10 ** 6, 1),
    ("3", False, 10 ** 12, 10 ** 6, 1),
    # Beside the 17 stores of the largest size that one candidate at a time
    # keeps (every 16th layer and the last 16, for the 20 layers below), the
    # candidates after the first take at most half the memory left, each
    # counted at 3 such stores (one while it runs, one kept 16 layers on).
    ("3", True, 29 * 10 ** 9, 10 ** 9, 3), ("3", True, 28 * 10 ** 9, 10 ** 9, 2), ("3", True, 23 * 10 ** 9, 10 ** 9, 2),
    ("3", True, 22 * 10 ** 9, 10 ** 9, 1), ("3", True, 10 ** 9, 10 ** 9, 1),
])
def test_candidates_run_at_once_as_the_cpus_and_the_memory_allow(monkeypatch, threads, one_by_one, available,
                                                                 largest, count):
    import psutil

    monkeypatch.setenv("QELV_THREADS", threads)
    monkeypatch.setattr(psutil, "virtual_memory", lambda: type("M", (), {"available": available})())
    hp = object.__new__(mpa.HybridProposal)
    hp.one_by_one, hp.n_lines, hp.workers, hp.largest_store = one_by_one, 4, None, largest
    hp.ir_layers = [None] * 20
    runner = hp._candidate_runner()
    # The sensitivity step's, up to four at once.
    sensitivity = hp._candidate_runner(mpa.SENSITIVITY_AT_ONCE)
    try:
        assert runner.count == count and (runner.pool is None) == (count == 1)
        assert sensitivity.count == (4 if threads == "8" else count)
    finally:
        runner.close()
        sensitivity.close()
        if hp.workers:
            hp.workers.shutdown()


class _LayerSession:
    """A stand-in layer session: its input and output names, and ``run``
    mapping the fed arrays to the outputs."""

    class _Name:
        def __init__(self, name):
            self.name = name

    def __init__(self, inputs, outputs, run):
        self._inputs, self._outputs, self.run = inputs, outputs, run

    def get_node0_name(self):
        return "n0"

    def get_inputs(self):
        return [self._Name(n) for n in self._inputs]

    def get_outputs(self):
        return [self._Name(n) for n in self._outputs]


@pytest.mark.parametrize("shape, perm", [
    ([0, 5, -1], None), ([-1, 0], None), ([1, 0, 2, 0], None), ([0, 0, 0, 0], None), ([30], None),
    (None, None), (None, [0, 2, 1, 3]), (None, [3, 1, 0, 2])])
def test_moving_layers_move_stacked_samples_as_each_sample(shape, perm):
    # The samples of a tensor stacked along a new first axis come out of a
    # Reshape (a 0 keeps the sample's own dimension, -1 takes the rest) or a
    # Transpose (no perm: the sample's axes reversed) as each sample's output,
    # stacked.
    x = np.arange(3 * 2 * 5 * 1 * 3, dtype=np.float32).reshape(3, 2, 5, 1, 3)
    node = h.make_node("Reshape" if shape else "Transpose", ["d"] + (["s"] if shape else []), ["o"])
    layer = mpa._MovingLayer(None, node, shape=shape, perm=perm)
    want = np.stack([layer.run({"d": s})[0] for s in x])
    got = layer.run_stacked({"d": x})
    assert len(got) == 1 and got[0].shape == want.shape and got[0].tobytes() == want.tobytes()
    assert got[0].flags["C_CONTIGUOUS"]


def test_transposes_that_move_whole_matrices_give_numpys_elements(monkeypatch):
    # Every permutation of small shapes (axes of 1 among them) that moves
    # whole matrices goes through the native transpose and gives NumPy's
    # array; the others are NumPy's own. Then a BERT-base layer's stacked
    # activations, above the size from which the native one is taken.
    monkeypatch.setattr(mpa, "_NATIVE_MOVE_FROM", 0)
    rng = np.random.default_rng(3)
    native = 0
    for rank in (2, 3, 4):
        for perm in itertools.permutations(range(rank)):
            for shape in itertools.product((1, 2, 3), repeat=rank):
                x = rng.standard_normal(shape).astype(np.float32)
                layer = mpa._MovingLayer(None, h.make_node("Transpose", ["d"], ["o"]), perm=list(perm))
                got = layer.run({"d": x})[0]
                native += mpa._as_transposes(shape, list(perm)) is not None
                assert got.shape == np.transpose(x, perm).shape and got.tobytes() == np.transpose(x, perm).tobytes()
    assert native > 100
    monkeypatch.undo()
    for shape, perm in [((4, 1, 32, 1, 3072), [0, 3, 2, 1]), ((4, 1, 12, 32, 64), [1, 3, 0, 2]),
                        ((4, 32, 768, 1, 1), [2, 1, 3, 0])]:
        x = rng.standard_normal(shape).astype(np.float32)
        layer = mpa._MovingLayer(None, h.make_node("Transpose", ["d"], ["o"]), perm=perm)
        want = np.stack([np.transpose(s, perm) for s in x])
        got = layer.run_stacked({"d": x})[0]
        assert got.tobytes() == want.tobytes() and got.shape == want.shape and got.flags["C_CONTIGUOUS"]


def _layer(op, data, out, consts=(), attrs=None, act=None):
    """A layer model as the advisor cuts it: node ``op`` over the data inputs
    ``data`` (name -> shape) and the constants ``consts`` (name -> array),
    declared as inputs too, with a fused ``act`` (Relu, or Clip of constant
    bounds) behind it; its one output of shape ``out``."""
    rng = np.random.default_rng(1)
    consts = dict(consts)
    names = list(data) + [c for c in consts if not c.startswith("clip")]
    nodes = [h.make_node(op, names, ["o" if act is None else "t"], name="n0", **(attrs or {}))]
    if act == "Relu":
        nodes.append(h.make_node("Relu", ["t"], ["o"], name="n1"))
    elif act == "Clip":
        consts.update(clip_lo=np.array(-0.5, np.float32), clip_hi=np.array(0.75, np.float32))
        nodes.append(h.make_node("Clip", ["t", "clip_lo", "clip_hi"], ["o"], name="n1"))
    inputs = [h.make_tensor_value_info(n, T.FLOAT, d) for n, d in data.items()]
    inputs += [h.make_tensor_value_info(n, T.FLOAT, v.shape) for n, v in consts.items()]
    graph = h.make_graph(nodes, "layer", inputs, [h.make_tensor_value_info("o", T.FLOAT, out)],
                         [nh.from_array(v, n) for n, v in consts.items()])
    m = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return onnx.shape_inference.infer_shapes(m), {n: rng.standard_normal((3,) + tuple(d)).astype(np.float32)
                                                  for n, d in data.items()}


def _w(*shape):
    return np.random.default_rng(2).standard_normal(shape).astype(np.float32) * 0.3


_CONV = dict(kernel_shape=[1, 1], pads=[0, 0, 0, 0], strides=[1, 1], dilations=[1, 1])


@pytest.mark.parametrize("layer, takes", [
    # A linear layer as the optimiser leaves it: the tokens along the width.
    (lambda: _layer("Conv", {"x": [1, 48, 1, 10]}, [1, 40, 1, 10], {"w": _w(40, 48, 1, 1), "b": _w(40)}, _CONV), True),
    (lambda: _layer("Conv", {"x": [1, 48, 1, 10]}, [1, 40, 1, 10], {"w": _w(40, 48, 1, 1), "b": _w(40)}, _CONV,
                    "Relu"), True),
    (lambda: _layer("Conv", {"x": [1, 8, 7, 6]}, [1, 6, 7, 6], {"w": _w(6, 4, 3, 3)},
                    dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=2), "Clip"), True),
    (lambda: _layer("Conv", {"x": [1, 4, 9, 9]}, [1, 4, 4, 4], {"w": _w(4, 4, 3, 3)},
                    dict(kernel_shape=[3, 3], strides=[2, 2])), True),
    # The attention's products: two data operands, and one of a constant.
    (lambda: _layer("MatMul", {"q": [1, 2, 10, 8], "k": [1, 2, 8, 10]}, [1, 2, 10, 10]), True),
    (lambda: _layer("MatMul", {"x": [1, 2, 10, 12]}, [1, 2, 10, 5], {"w": _w(1, 2, 12, 5)}), True),
    (lambda: _layer("MatMul", {"q": [1, 2, 1, 8], "k": [1, 2, 8, 10]}, [1, 2, 1, 10]), True),
    (lambda: _layer("Conv", {"x": [1, 16, 12]}, [1, 8, 10], {"w": _w(8, 16, 3)}, dict(kernel_shape=[3])), True),
    # A constant weight whose leading axes are all 1: the runtime folds the
    # stacked samples' rows into one matrix, which another kernel may take
    # than a sample's (one row of a sample alone: the matrix-vector one).
    (lambda: _layer("MatMul", {"x": [1, 10, 12]}, [1, 10, 5], {"w": _w(12, 5)}), False),
    (lambda: _layer("MatMul", {"x": [1, 1, 64]}, [1, 1, 40], {"w": _w(64, 40)}), False),
    (lambda: _layer("MatMul", {"x": [1, 1, 64]}, [1, 1, 40], {"w": _w(1, 64, 40)}), False),
    (lambda: _layer("MatMul", {"x": [1, 2, 10, 12]}, [1, 2, 10, 5], {"w": _w(1, 1, 12, 5)}), False),
    # Products of one column (a convolution over one position): the sums of
    # a column depend on how the runtime shares the rows among threads.
    (lambda: _layer("Conv", {"x": [1, 48, 1, 1]}, [1, 40, 1, 1], {"w": _w(40, 48, 1, 1), "b": _w(40)}, _CONV),
     False),
    (lambda: _layer("MatMul", {"q": [1, 2, 10, 8], "k": [1, 2, 8, 1]}, [1, 2, 10, 1]), False),
    # A convolution's weight that is no constant would stack as more filters.
    (lambda: _layer("Conv", {"x": [1, 4, 5, 5], "w": [1, 4, 3, 3]}, [1, 1, 3, 3], attrs=dict(kernel_shape=[3, 3])),
     False),
    # Not over a leading axis of 1 that stacks the samples.
    (lambda: _layer("MatMul", {"x": [10, 12]}, [10, 5], {"w": _w(12, 5)}), False),
    (lambda: _layer("Conv", {"x": [2, 48, 1, 10]}, [2, 40, 1, 10], {"w": _w(40, 48, 1, 1)}, _CONV), False),
    (lambda: _layer("MatMul", {"x": [1, 10, 12]}, [2, 10, 5], {"w": _w(2, 12, 5)}), False),
    (lambda: _layer("MatMul", {"x": [1, 10, 8], "k": [1, 2, 8, 10]}, [1, 2, 10, 10]), False),
    (lambda: _layer("Softmax", {"x": [1, 2, 10, 10]}, [1, 2, 10, 10], attrs=dict(axis=-1)), False),
], ids=["linear", "linear-relu", "conv3x3-group-clip", "conv-stride", "attention", "const-lead-1", "attention-1-row",
        "conv1d", "const-2d", "const-2d-1-row", "const-3d-1-row", "const-lead-1-1", "conv-1-position",
        "attention-1-column", "conv-data-weight", "matrix", "batch-2", "const-batch-2", "ranks-differ", "softmax"])
def test_stacked_layers_give_each_sample_its_own_run(layer, takes):
    # A convolution or matrix product layer runs the samples stacked in one
    # runtime call: each sample's values are, bit for bit, those of the
    # layer's own session run on that sample alone (and ONNX Runtime's
    # reference values to float rounding), and its descriptors are the
    # layer's own.
    from onnx.reference import ReferenceEvaluator

    from qelv.api.session import Session

    m, samples = layer()
    assert mpa._StackedLayer.takes(m) == takes
    if not takes:
        return
    own = Session(copy.deepcopy(m), None)
    stacked = mpa._StackedLayer(copy.deepcopy(m), None)
    for got, want in ((stacked.get_inputs(), own.get_inputs()), (stacked.get_outputs(), own.get_outputs())):
        assert [(d.name, d.type, list(d.shape)) for d in got] == [(d.name, d.type, list(d.shape)) for d in want]
    assert stacked.get_node0_name() == "n0"
    feeds = [{n: x[si] for n, x in samples.items()} for si in range(3)]
    want = np.stack([own.run(f)[0] for f in feeds])
    got = stacked.run_stacked(samples)
    assert len(got) == 1 and got[0].shape == want.shape and got[0].tobytes() == want.tobytes()
    assert stacked.run(feeds[1])[0].tobytes() == want[1].tobytes()
    ref = ReferenceEvaluator(m)
    np.testing.assert_allclose(got[0], np.stack([ref.run(None, f)[0] for f in feeds]), rtol=1e-5, atol=1e-5)


def test_a_layer_run_hands_on_its_outputs_and_every_model_output():
    # A layer of three outputs, two of them model outputs: each goes to the
    # tensor store, the model outputs flattened to the output list in the
    # layer's order, and the tensors no later layer reads leave the store.
    def run(feed):
        assert list(feed) == ["t0"]
        x = feed["t0"]
        return [x * 2, x + 1, x - 3]

    class IR:
        inputs, outputs = [], ["y1", "y2"]

    hp = object.__new__(mpa.HybridProposal)
    hp.one_by_one = False
    hp.ir = IR()
    x = np.arange(6, dtype=np.float32).reshape(1, 2, 3)
    store, outs = {"t0": x}, []
    hp._infer_by_sess(_LayerSession(["t0"], ["y2", "t1", "y1"], run), store, outs, ["t0"])
    assert sorted(store) == ["t1", "y1", "y2"]
    np.testing.assert_array_equal(store["t1"], x + 1)
    assert len(outs) == 2
    np.testing.assert_array_equal(outs[0], np.ravel(x * 2))
    np.testing.assert_array_equal(outs[1], np.ravel(x - 3))


@pytest.mark.parametrize("dtype, scale, zero_point, lo, hi", [
    ("int8", 0.05, -9, -128, 127), ("int8", 0.02, 26, -128, 127), ("int16", 0.0002, 5000, -32768, 32767),
])
def test_a_layer_reads_through_its_recorded_conversion_at_the_conversions_parameters(dtype, scale, zero_point, lo,
                                                                                    hi):
    # The stored input is at the source's parameters (int16, zero point 0);
    # the layer reads it as quantised and dequantised by NumPy at the scale
    # and zero point recorded for its conversion.
    fed = {}

    def run(feed):
        fed.update(feed)
        return [feed["t0"]]

    class IR:
        inputs, outputs = [], []

    hp = object.__new__(mpa.HybridProposal)
    hp.one_by_one = False
    hp.ir = IR()
    x = np.random.default_rng(3).uniform(-6, 6, (2, 3, 4, 5)).astype(np.float32)
    tab = {"t0": {"name": "t0", "dtype": "int16", "qmethod": "tensor", "scale": [0.0005], "zero_point": [0],
                  "fake_convert": {"n0": {"dtype": dtype, "scale": [scale], "zero_point": [zero_point]}}}}
    hp._infer_by_sess(_LayerSession(["t0"], ["t1"], run), {"t0": x}, [], [], quant_tab=tab)
    s = np.float32(scale)
    want = (np.clip(np.rint(x / s) + zero_point, lo, hi) - zero_point) * s
    np.testing.assert_allclose(fed["t0"], want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("n_lines", [1, 2, 4])
def test_a_layer_run_takes_the_first_samples_of_the_dataset_in_order(tmp_path, n_lines):
    # Two model inputs, a dataset of four lines of two files each: the batch
    # of each input holds the first n_lines samples in their order, each
    # read from its own file of the line, as NumPy reads them.
    shapes = {"x": (1, 8, 6, 3), "z": (1, 3, 5, 2)}
    rng = np.random.default_rng(5)
    lines, want = [], {"x": [], "z": []}
    for i in range(4):
        files = []
        for name, shape in shapes.items():
            arr = rng.standard_normal(shape).astype(np.float32)
            np.save(tmp_path / "{}{}.npy".format(name, i), arr)
            files.append("{}{}.npy".format(name, i))
            want[name].append(np.transpose(arr, (0, 3, 1, 2)))
        lines.append(" ".join(files))
    (tmp_path / "ds.txt").write_text("\n".join(lines) + "\n")
    graph = h.make_graph([h.make_node("Identity", ["x"], ["y"]), h.make_node("Identity", ["z"], ["w"])], "g",
                         [h.make_tensor_value_info(n, T.FLOAT, [1, s[3], s[1], s[2]]) for n, s in shapes.items()],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 8, 6]),
                          h.make_tensor_value_info("w", T.FLOAT, [1, 2, 3, 5])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])

    class IR:
        inputs, outputs = ["x", "z"], ["y", "w"]

    hp = object.__new__(mpa.HybridProposal)
    hp.one_by_one = False
    hp.ir, hp.param = IR(), {"inputs_meta": inputs_meta(model, str(tmp_path / "ds.txt"))}
    hp.input_imgs, hp.input_pars, hp.samples_lock, hp.halt = {}, {}, mpa.threading.Lock(), mpa.threading.Event()
    hp.input_paths = mpa.get_input_paths(hp.param["inputs_meta"]["dataset"])
    hp.n_lines = n_lines
    store, outs = {}, []
    hp._infer_by_sess(_LayerSession(["z", "x"], ["w", "y"], lambda feed: [feed["z"], feed["x"]]), store, outs, [])
    for name in shapes:
        np.testing.assert_array_equal(store[name], np.concatenate(want[name][:n_lines]))
    np.testing.assert_array_equal(outs[0], np.ravel(np.concatenate(want["z"][:n_lines])))


@pytest.mark.parametrize("dtype, target, message", [
    ("int16", "v2", "Hybrid proposal not support dtype = int16!"),
    ("int8", "t3", "Hybrid proposal not support at zv0710/zv0720!"),
])
def test_refused_proposals(tmp_path, qlog, dtype, target, message):
    model = small_cnn()
    ds, _ = write_dataset(tmp_path, (1, 8, 8, 3), 2)
    param = quant_param(inputs_meta(model, ds), dtype=dtype)
    advisor = mpa.HybridProposal(graph_ir(model, target), param, {}, {"custom_quantize_layers": {},
                                                                      "quantize_parameters": {}})
    assert advisor.ir.npu_target == target
    with pytest.raises(ValueError, match=re.escape(message)):
        advisor.proposal(5)
    assert advisor.n_lines == 2
    # On T3 the refusal says what to do instead.
    assert qlog.has("name the tensors to keep in int16 under custom_quantize_layers", "WARNING") == (target == "t3")


def _encoder_model(path, tokens=10, d=16, heads=2):
    """One encoder block as PyTorch exports a language model's: linear
    projections over [1, tokens, d], heads split by Reshape and Transpose,
    soft-max attention, a residual and a layer normalisation."""
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(0)
            self.q, self.k, self.v, self.o = (nn.Linear(d, d) for _ in range(4))
            self.norm = nn.LayerNorm(d)

        def forward(self, x):
            def split(t):
                return t.reshape(1, tokens, heads, d // heads).transpose(1, 2)
            a = torch.softmax(split(self.q(x)) @ split(self.k(x)).transpose(-2, -1) / (d // heads) ** 0.5, -1)
            return self.norm(x + self.o((a @ split(self.v(x))).transpose(1, 2).reshape(1, tokens, d)))

    torch.onnx.export(Block().eval(), (torch.zeros(1, tokens, d),), str(path), opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
def test_the_proposal_runs_on_a_transformer_encoder(tmp_path, monkeypatch, qlog, capfd):
    """Its graph cannot be expanded to a batch of samples (the rewritten
    linear layers take the tokens for their batch): the proposal runs the
    layers on each of the samples asked for in turn, says so in its own
    words (the runtime's own error line of the failed batch run stays off
    standard error), its float reference is the float model's outputs over
    all of them, and step 2 builds the proposed table."""
    monkeypatch.chdir(tmp_path)
    # More CPUs than samples.
    monkeypatch.setenv("QELV_THREADS", "8")
    _encoder_model(tmp_path / "enc.onnx")
    ds, samples = write_dataset(tmp_path, (1, 10, 16), 3)
    seen = {}
    calc_sensitivity = mpa.HybridProposal._calc_sensitivity

    def spy(self, higher_bit, outputs_data_f):
        seen.update(n_lines=self.n_lines, reference=outputs_data_f)
        return calc_sensitivity(self, higher_bit, outputs_data_f)

    monkeypatch.setattr(mpa.HybridProposal, "_calc_sensitivity", spy)
    sessions = []

    def spy_session(*args, **kwargs):
        sessions.append(mpa.Session.__wrapped__(*args, **kwargs))
        return sessions[-1]

    spy_session.__wrapped__ = mpa.Session
    monkeypatch.setattr(mpa, "Session", spy_session)
    q = QELV()
    (tmp_path / "files").mkdir()
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 10], std_values=[[1] * 10]) == 0
        assert q.load_onnx(str(tmp_path / "enc.onnx")) == 0
        assert q.hybrid_quantization_step1(ds, output_path=str(tmp_path / "files"), proposal=True,
                                           proposal_dataset_size=3) == 0
    finally:
        q.release()
    assert not qlog.has("instead of 3", "WARNING")
    assert qlog.has("runs its 3 samples one at a time: the graph cannot be expanded to a batch of them (its Reshape '")
    assert qlog.has("does not take the shapes of a batch of 3)")
    err = capfd.readouterr().err
    assert "onnxruntime" not in err and "Non-zero status code" not in err, err[-2000:]
    # The layers run by turns: no runtime pool of the advisor's layer
    # sessions (steps 1 to 4) spins on once its run is done.
    runtime = [s.sess for s in sessions if s.sess is not None]
    assert len(runtime) > 20
    assert {o.get_session_options().get_session_config_entry("session.intra_op.allow_spinning")
            for o in runtime} == {"0"}
    # The sessions that take the samples stacked (an open first axis) take
    # a thread a sample, as the sample threads do, not a pool of every CPU;
    # in the sensitivity step, four candidates at once, a quarter of the 8.
    stacked = [o for o in runtime if o.get_inputs()[0].shape[0] == mpa._StackedLayer.AXIS]
    assert stacked and {o.get_session_options().intra_op_num_threads for o in stacked} == {2, 3}
    assert seen["n_lines"] == 3
    ref = ort_session(str(tmp_path / "enc.onnx"))
    want = np.concatenate([np.ravel(ref.run(None, {"x": x})[0]) for x in samples])
    np.testing.assert_allclose(seen["reference"], want, rtol=1e-4, atol=1e-4)
    files = tmp_path / "files"
    q2 = QELV()
    try:
        assert q2.hybrid_quantization_step2(str(files / "enc.model"), str(files / "enc.data"),
                                            str(files / "enc.quantization.cfg")) == 0
    finally:
        q2.release()


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
def test_runs_taken_up_part_way_give_what_runs_from_the_first_layer_give(tmp_path, monkeypatch):
    # A sensitivity candidate takes up the run with every tensor raised, a
    # search candidate the run of the one before it, before the first layer
    # that their tables change; run from the first layer instead, every
    # candidate gives the same distance and similarity.
    monkeypatch.chdir(tmp_path)
    _encoder_model(tmp_path / "enc.onnx")
    ds, _ = write_dataset(tmp_path, (1, 10, 16), 3)
    calc_sensitivity, calc_solution = mpa.HybridProposal._calc_sensitivity, mpa.HybridProposal._calc_solution
    results = []

    def spy_sensitivity(self, higher_bit, outputs_data_f):
        results.append(calc_sensitivity(self, higher_bit, outputs_data_f))
        return results[-1]

    def spy_solution(self, *args):
        solution = calc_solution(self, *args)
        results.append([c.get("similarity") for c in solution])
        return solution

    monkeypatch.setattr(mpa.HybridProposal, "_calc_sensitivity", spy_sensitivity)
    monkeypatch.setattr(mpa.HybridProposal, "_calc_solution", spy_solution)
    monkeypatch.setattr(mpa, "SIMILARITY_GOAL", 1.0)  # the search goes on past a third of the candidates
    monkeypatch.setattr(mpa._BaseRun, "EVERY", 2)  # runs kept every other layer of the small block
    for from_first in (False, True):
        if from_first:
            monkeypatch.setattr(mpa._BaseRun, "upto", lambda self, first, current: (0, {}, []))
            monkeypatch.setattr(mpa.HybridProposal, "_first_refs", lambda self: {})
        q = QELV()
        files = tmp_path / "files{}".format(int(from_first))
        files.mkdir()
        try:
            assert q.config(target_platform="zq1530", mean_values=[[0] * 10], std_values=[[1] * 10]) == 0
            assert q.load_onnx(str(tmp_path / "enc.onnx")) == 0
            assert q.hybrid_quantization_step1(ds, output_path=str(files), proposal=True,
                                               proposal_dataset_size=3) == 0
        finally:
            q.release()
    assert len(results) == 4 and len(results[0]) > 5 and sum(v is not None for v in results[1]) > 3
    assert results[0] == results[2] and results[1] == results[3]


def _table_of_every_kind():
    return {"a": {"name": "a", "dtype": "int8", "min": [-1.0, 0.5], "max": [1, 2.0], "scale": [], "shape": [1, 2],
                  "fake_convert": {"n1": {"dtype": "int16", "scale": [0.1], "zero_point": [0]}}},
            "b": {"name": "b", "dtype": "float16", "min": [np.float32(-1.0)], "max": [[1.0], [2.0]],
                  "qcoeff": np.arange(3.0), "narrow_range": True}}


def test_copies_of_a_base_table_are_deep_and_equal_it():
    base = _table_of_every_kind()
    copies = mpa._TableCopies(base)
    first, second = copies.copy(), copies.copy()
    assert repr(first) == repr(base) and repr(second) == repr(base)
    first["a"]["min"].append(3.0)
    first["a"]["fake_convert"]["n1"]["scale"][0] = 9.0
    first["b"]["max"][0][0] = 9.0
    first["b"]["qcoeff"][0] = 9.0
    assert repr(base) == repr(_table_of_every_kind()) == repr(second)
    # A candidate's table shares the recorded ranges and the lists that the
    # fake conversions replace: after them it is the deep copy's, and
    # changing it in place leaves the base as it was.
    ir, base = _worked_example()
    base["w1"]["custom"] = {"min_from": [0.0]}  # an edited range keeps its own min and max
    cfg = {"custom_quantize_layers": {"a": "int16"}}
    cand, want = mpa._TableCopies(base).for_candidate(), copy.deepcopy(base)
    mpa._add_fake_convert(ir, cand, cfg)
    mpa._add_fake_convert(ir, want, cfg)
    assert repr(cand) == repr(want)
    for entry in cand.values():
        for key in ("min", "max", "scale", "zero_point"):
            entry[key].append(5.0)
    _, pristine = _worked_example()
    pristine["w1"]["custom"] = {"min_from": [0.0]}
    assert repr(base) == repr(pristine)


@pytest.mark.parametrize("change, same", [
    (lambda e: None, True),
    (lambda e: e["min"].__setitem__(1, 0.25), False),
    (lambda e: e.__setitem__("min", [-1, 0.5]), True),  # a number compares by its value
    (lambda e: e.pop("scale"), False),
    (lambda e: e.__setitem__("extra", 1), False),
    (lambda e: e["fake_convert"]["n1"]["zero_point"].append(1), False),
    (lambda e: e.__setitem__("qcoeff", np.arange(3.0)), True),
    (lambda e: e.__setitem__("qcoeff", np.arange(1.0, 4.0)), False),
    (lambda e: e.__setitem__("qcoeff", np.array([0.0, 1.0, 2.0]) + [0, 0, 1e-12]), False),
])
def test_entries_compare_by_their_values(change, same):
    entry = dict(_table_of_every_kind()["a"], qcoeff=np.arange(3.0))
    other = mpa._copy_value(entry)
    change(other)
    assert mpa._same_entry(entry, other) is same and mpa._same_entry(other, entry) is same
    assert mpa._same_entry(None, None) and not mpa._same_entry(entry, None)


def _same_by_reference(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same_by_reference(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple, np.ndarray)) or isinstance(b, (list, tuple, np.ndarray)):
        return len(a) == len(b) and all(_same_by_reference(x, y) for x, y in zip(a, b))
    return bool(a == b)


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
@pytest.mark.parametrize("network", ["encoder", "outlier"])
def test_the_proposal_is_that_of_plain_copies_comparisons_and_parameters(tmp_path, monkeypatch, network):
    # The advisor's candidate tables come from copies made by a plan of the
    # base table (sharing what the fake conversions replace), are compared by Python's own comparison and take the
    # scales of entries seen before from its memo, and the samples of a
    # layer run at once on threads of their own, each sample through the
    # layers of a run on its thread (the layer normalisations too, PyTorch
    # on one thread), NumPy moves the data of the Reshape and Transpose
    # layers and the convolutions and matrix products run the samples
    # stacked in one runtime call, and the candidates run on threads of
    # their own (the sensitivity step's several at once, the search's next
    # table made while one runs): the proposal file and
    # every distance and similarity are those of deep copies, a comparison
    # value by value, every scale computed and the samples and candidates
    # run in turn, on a
    # transformer block (one sample at a time) and on a CNN (a batch,
    # per-channel weights).
    from concurrent.futures import ThreadPoolExecutor

    from qelv.api import qparam_tools

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_THREADS", "3")
    maps = []

    class Workers(ThreadPoolExecutor):
        def map(self, *args):
            maps.append(1)
            return super().map(*args)

    monkeypatch.setattr(mpa, "ThreadPoolExecutor", Workers)
    calc_sensitivity, calc_solution = mpa.HybridProposal._calc_sensitivity, mpa.HybridProposal._calc_solution
    results, norms_stacked = [], []
    run_stacked, moving_layer = mpa.HybridProposal._run_stacked, mpa._MovingLayer.of
    moved, stacked, threads = [], [], {}
    stacked_init = mpa._StackedLayer.__init__

    def spy_stacked_layer(self, m, ir, *args):
        stacked_init(self, m, ir, *args)
        # The threads of its session, by the steps done (0: in the
        # sensitivity step).
        threads.setdefault(len(results), set()).add(args[0] if args else None)
        if self.node.op_type not in stacked:
            stacked.append(self.node.op_type)
            stacked.sort()

    def spy_moving_layer(m, session):
        made = moving_layer(m, session)
        if made is not session and made.node.op_type not in moved:
            moved.append(made.node.op_type)
            moved.sort()
        return made

    def spy_run_stacked(self, plan, feed):
        if plan[0].node.op_type == "cxLayerNorm" and all(len(v) == self.n_lines for v in feed.values()):
            norms_stacked.append(1)
        return run_stacked(self, plan, feed)

    def spy_sensitivity(self, higher_bit, outputs_data_f):
        results.append(calc_sensitivity(self, higher_bit, outputs_data_f))
        return results[-1]

    def spy_solution(self, *args):
        solution = calc_solution(self, *args)
        results.append([c.get("similarity") for c in solution])
        return solution

    monkeypatch.setattr(mpa.HybridProposal, "_run_stacked", spy_run_stacked)
    monkeypatch.setattr(mpa._MovingLayer, "of", staticmethod(spy_moving_layer))
    monkeypatch.setattr(mpa._StackedLayer, "__init__", spy_stacked_layer)
    monkeypatch.setattr(mpa.HybridProposal, "_calc_sensitivity", spy_sensitivity)
    monkeypatch.setattr(mpa.HybridProposal, "_calc_solution", spy_solution)
    monkeypatch.setattr(mpa, "SIMILARITY_GOAL", 1.0)  # the search goes on past a third of the candidates
    # Every derived candidate table is checked against the one computed in
    # full, and the derivation was taken where the graph allows it.
    monkeypatch.setattr(mpa, "_CHECK_DERIVED", True)
    derived = []
    derived_init = mpa._DerivedTables.__init__

    def spy_derived(self, *args, **kwargs):
        derived_init(self, *args, **kwargs)
        derived.append(self.exact)

    monkeypatch.setattr(mpa._DerivedTables, "__init__", spy_derived)
    candidate_runner, ahead = mpa.HybridProposal._candidate_runner, []

    def spy_runner(self, *most):
        made = candidate_runner(self, *most)
        ahead.append(made.count)
        return made

    monkeypatch.setattr(mpa.HybridProposal, "_candidate_runner", spy_runner)
    files = []
    for plain in (False, True):
        if plain:
            assert derived == [True, True]
            monkeypatch.setattr(mpa._DerivedTables, "derive", False)
            monkeypatch.setattr(mpa._TableCopies, "copy", lambda self: copy.deepcopy(self.tab))
            monkeypatch.setattr(mpa._TableCopies, "for_candidate", lambda self: copy.deepcopy(self.tab))
            monkeypatch.setattr(mpa, "_same_entry", _same_by_reference)
            monkeypatch.setattr(mpa, "compute_param",
                                lambda ir, tab, param, memo=None: qparam_tools.compute_param(ir, tab, param))
            monkeypatch.setattr(mpa.HybridProposal, "_run_each", lambda self, sess, feeds: [sess.run(f) for f in feeds])
            monkeypatch.setattr(mpa.HybridProposal, "_sample_threads", lambda self: False)
            monkeypatch.setattr(mpa._MovingLayer, "of", staticmethod(lambda m, session: session))
            assert moved == (["Reshape", "Transpose"] if network == "encoder" else [])
            monkeypatch.setattr(mpa._StackedLayer, "takes", staticmethod(lambda m: False))
            assert stacked == (["Conv", "MatMul"] if network == "encoder" else [])
            monkeypatch.setattr(mpa.HybridProposal, "_torch_alone", lambda self: contextlib.nullcontext())
            assert bool(maps) == (network == "encoder")
            # The encoder's candidates ran on threads of their own, three of
            # the sensitivity step's at a time.
            assert ahead == ([3, 3] if network == "encoder" else [1, 1])
            ahead.clear()
            # Its stacked layers computed on one thread each while three
            # candidates of the sensitivity step ran at once, and on one a
            # sample (three) in the search.
            assert threads == ({0: {1}, 1: {3}} if network == "encoder" else {})
            # The encoder's layer normalisations ran on its samples stacked.
            assert bool(norms_stacked) == (network == "encoder")
        out = tmp_path / "files{}".format(int(plain))
        out.mkdir()
        if network == "encoder":
            _encoder_model(tmp_path / "enc.onnx")
            ds, _ = write_dataset(tmp_path, (1, 10, 16), 3)
            q = QELV()
            assert q.config(target_platform="zq1530", mean_values=[[0] * 10], std_values=[[1] * 10]) == 0
            assert q.load_onnx(str(tmp_path / "enc.onnx")) == 0
        else:
            q, ds, _ = build_outlier(tmp_path / "in")
        try:
            assert q.hybrid_quantization_step1(ds, output_path=str(out), proposal=True, proposal_dataset_size=3) == 0
        finally:
            q.release()
        files.append([p.read_bytes() for p in sorted(out.glob("*.quantization.cfg"))])
    assert len(results) == 4 and len(results[0]) > 5 and sum(v is not None for v in results[1]) > 3
    assert results[0] == results[2] and results[1] == results[3]
    assert files[0] == files[1] and len(files[0]) == 1


def _fused_pairs_cnn(path):
    """Two blocks conv -> relu -> max pool -> add(k), then conv -> relu:
    producer and consumer pairs that the generation carries in int32 (their
    requantisation modes, also at the edge of a candidate's entries), a
    constant added at two places (the load gives each place its own copy)
    and ranges that the balancing moves."""
    rng = np.random.default_rng(3)

    def w(*shape):
        return (rng.standard_normal(shape) * 0.4).astype(np.float32)

    consts = [nh.from_array(w(4, 3, 3, 3), "w1"), nh.from_array(w(4), "b1"), nh.from_array(w(4, 4, 3, 3), "w2"),
              nh.from_array(w(4), "b2"), nh.from_array(w(1, 4, 1, 1), "k"), nh.from_array(w(4, 4, 3, 3), "w3"),
              nh.from_array(w(4), "b3")]
    nodes = []
    x = "x"
    for i in (1, 2):
        nodes += [h.make_node("Conv", [x, "w%d" % i, "b%d" % i], ["c%d" % i], pads=[1, 1, 1, 1], name="conv%d" % i),
                  h.make_node("Relu", ["c%d" % i], ["r%d" % i], name="relu%d" % i),
                  h.make_node("MaxPool", ["r%d" % i], ["p%d" % i], kernel_shape=[2, 2], strides=[2, 2],
                              name="pool%d" % i),
                  h.make_node("Add", ["p%d" % i, "k"], ["a%d" % i], name="add%d" % i)]
        x = "a%d" % i
    nodes += [h.make_node("Conv", [x, "w3", "b3"], ["c3"], pads=[1, 1, 1, 1], name="conv3"),
              h.make_node("Relu", ["c3"], ["y"], name="relu3")]
    graph = h.make_graph(nodes, "chain", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 2, 2])], consts)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(path))


def _branches_cnn(path):
    """A model input read by a convolution and a pool, two convolutions of
    one weight and one constant added to a Split output and to a feature of
    a coarser scale (the load gives each reader a copy of its own), a conv
    -> relu pair, a conv output read by an Add and a Concat, a constant
    multiplier, a model output read on by a depthwise conv -> relu pair, and
    a Gemm to a second output."""
    rng = np.random.default_rng(5)

    def w(*shape):
        return (rng.standard_normal(shape) * 0.4).astype(np.float32)

    consts = [nh.from_array(w(4, 3, 3, 3), "w"), nh.from_array(w(4), "b1"), nh.from_array(w(4), "b2"),
              nh.from_array(w(1, 4, 1, 1), "k"), nh.from_array(w(4, 1, 3, 3) * 6, "wd"), nh.from_array(w(4), "bd"),
              nh.from_array(w(5, 4), "g"), nh.from_array(w(5), "gb"), nh.from_array(w(1, 4, 1, 1), "kc")]
    nodes = [h.make_node("Conv", ["x", "w", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
             h.make_node("MaxPool", ["x"], ["xp"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], name="pool"),
             h.make_node("Conv", ["xp", "w", "b2"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
             h.make_node("Add", ["r1", "c2"], ["a"], name="add"),
             h.make_node("Concat", ["a", "c2"], ["cat"], axis=1, name="cat"),
             h.make_node("Split", ["cat"], ["s1", "s2"], axis=1, name="split"),
             h.make_node("Mul", ["s1", "k"], ["m"], name="mul"),
             h.make_node("Add", ["s2", "kc"], ["s2c"], name="addc1"),
             h.make_node("Add", ["m", "s2c"], ["y"], name="add2"),
             h.make_node("Conv", ["y", "wd", "bd"], ["d"], pads=[1, 1, 1, 1], group=4, name="dw"),
             h.make_node("Relu", ["d"], ["dr"], name="relu2"),
             h.make_node("Add", ["dr", "kc"], ["dc"], name="addc2"),
             h.make_node("GlobalAveragePool", ["dc"], ["gp"], name="gap"),
             h.make_node("Flatten", ["gp"], ["f"], name="flat"),
             h.make_node("Gemm", ["f", "g", "gb"], ["z"], transB=1, name="fc")]
    graph = h.make_graph(nodes, "branches", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8]),
                          h.make_tensor_value_info("z", T.FLOAT, [1, 5])], consts)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(path))


def test_tables_computed_in_full_keep_the_scale_memo_bounded(monkeypatch):
    # Where every candidate table is computed in full (a recurrent layer, an
    # entry without a dtype), a memo past four keys an entry is emptied too.
    import types

    monkeypatch.setattr(mpa, "_add_fake_convert", lambda ir, tab, cfg: tab)
    monkeypatch.setattr(mpa, "compute_param", lambda ir, tab, param, memo=None: memo.setdefault(b"seen", 1))
    monkeypatch.setattr(mpa._DerivedTables, "derive", False)
    base = {"a": {"name": "a", "dtype": "int8", "min": [0.0], "max": [1.0]}}
    advisor = types.SimpleNamespace(ir=types.SimpleNamespace(node=[]), param={}, scale_memo=dict.fromkeys(range(1028)),
                                    hybrid_cfg={"custom_quantize_layers": {}})
    derived = mpa._DerivedTables(advisor, base)
    assert not derived.exact
    tab, moved = derived.table()
    assert tab == base and moved == [] and len(advisor.scale_memo) <= 4 + 1024


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
@pytest.mark.parametrize("network", ["chain", "encoder", "branches", "branches-layer"])
def test_derived_candidate_tables_are_the_tables_computed_in_full(tmp_path, monkeypatch, network):
    # Each candidate table of steps 2 and 4 is computed for the entries its
    # layers can change, the others taken from the table of no listed layer:
    # every one equals, value for value and type for type, the table that
    # the fake conversions, the range balancing (step 4) and the parameter
    # computation make of the whole base, for every layer lowered alone
    # (step 2) and every set of raised layers that the search could try
    # (step 4: each prefix of the sensitivity order, and of another order).
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(mpa, "_CHECK_DERIVED", True)
    monkeypatch.setattr(mpa, "SIMILARITY_GOAL", 1.0)
    checked, modes = [], []
    calc_solution = mpa.HybridProposal._calc_solution

    def spy_solution(self, sensitivity, higher_bit, outputs_data_f):
        solution = calc_solution(self, sensitivity, higher_bit, outputs_data_f)
        derived = mpa._DerivedTables(self, self.quant_tab, optimise=True)
        assert derived.exact
        modes.append(any("qmode" in e for e in derived.null.values()))
        # A scale memo past four keys an entry is emptied (a long search
        # keeps no key of every range it saw), the tables the same after.
        junk = [b"seen %d" % k for k in range(4 * len(self.quant_tab) + 1025)]
        self.scale_memo.update(dict.fromkeys(junk))
        lids = sorted(sensitivity, key=sensitivity.get, reverse=True)
        for order in (lids, lids[::-1]):
            prev = None
            for n in range(len(order) + 1):
                custom = {}
                for lid in order[:n]:
                    custom.update(self._get_custom_layers(self.ir_layers[lid], higher_bit))
                self.hybrid_cfg["custom_quantize_layers"] = custom
                tab, moved = derived.table(prev)
                assert junk[0] not in self.scale_memo and len(self.scale_memo) <= 4 * len(self.quant_tab) + 1024
                against = self.quant_tab if prev is None else prev
                assert sorted(moved) == sorted(k for k in tab if not mpa._same_entry(tab[k], against[k]))
                prev = tab
                checked.append(n)
        return solution

    monkeypatch.setattr(mpa.HybridProposal, "_calc_solution", spy_solution)
    method = {}
    if network == "chain":
        _fused_pairs_cnn(tmp_path / "net.onnx")
        ds, _ = write_dataset(tmp_path, (1, 8, 8, 3), 3)
        shape = [0, 0, 0], [1, 1, 1]
    elif network.startswith("branches"):
        _branches_cnn(tmp_path / "net.onnx")
        ds, _ = write_dataset(tmp_path, (1, 8, 8, 3), 3)
        shape = [0, 0, 0], [1, 1, 1]
        method = {"quantized_method": "layer"} if network.endswith("layer") else {}
    else:
        _encoder_model(tmp_path / "net.onnx")
        ds, _ = write_dataset(tmp_path, (1, 10, 16), 3)
        shape = [0] * 10, [1] * 10
    q = QELV()
    try:
        assert q.config(target_platform="zq1530", mean_values=[shape[0]], std_values=[shape[1]], **method) == 0
        assert q.load_onnx(str(tmp_path / "net.onnx")) == 0
        assert q.hybrid_quantization_step1(ds, output_path=str(tmp_path), proposal=True, proposal_dataset_size=3) == 0
    finally:
        q.release()
    assert len(checked) > 10 and modes == [network != "encoder"]


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
@pytest.mark.parametrize("fails", [False, True])
def test_the_proposal_gives_pytorch_its_threads_back_and_a_sample_threads_failure_to_the_caller(
        tmp_path, monkeypatch, qlog, fails):
    """While the samples of a transformer run on threads, PyTorch computes on
    one thread: afterwards it has the threads it had, also when a layer
    failed on a sample's thread, and that failure reaches step 1's caller
    with its message once no sample runs any more."""
    import torch

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_THREADS", "3")
    _encoder_model(tmp_path / "enc.onnx")
    ds, _ = write_dataset(tmp_path, (1, 10, 16), 3)
    infer_one, seen, running, failed = mpa.HybridProposal._infer_one, [], [], threading.Lock()

    def spy(self, plan, *args):
        if threading.current_thread() is not threading.main_thread():
            seen.append(torch.get_num_threads())
            if fails:
                # The first sample to get here fails at once, the others
                # finish their run of the layer a little later.
                if failed.acquire(blocking=False):
                    raise RuntimeError("the {} of sample 2 ran out of luck".format(plan[0].node.op_type))
                running.append(1)
                time.sleep(0.2)
                try:
                    return infer_one(self, plan, *args)
                finally:
                    running.pop()
        return infer_one(self, plan, *args)

    torch_alone, behind = mpa.HybridProposal._torch_alone, []

    @contextlib.contextmanager
    def spy_torch_alone(self):
        try:
            with torch_alone(self):
                yield
        finally:
            # What still computes on a sample's thread as PyTorch gets its
            # threads back.
            behind.append(len(running))

    monkeypatch.setattr(mpa.HybridProposal, "_infer_one", spy)
    monkeypatch.setattr(mpa.HybridProposal, "_torch_alone", spy_torch_alone)
    # The block's linear layers and products run on the sample threads, as
    # those of a layer that cannot take its samples stacked do.
    monkeypatch.setattr(mpa._StackedLayer, "takes", staticmethod(lambda m: False))
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    q = QELV()
    (tmp_path / "files").mkdir()
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 10], std_values=[[1] * 10]) == 0
        assert q.load_onnx(str(tmp_path / "enc.onnx")) == 0
        status = q.hybrid_quantization_step1(ds, output_path=str(tmp_path / "files"), proposal=True,
                                             proposal_dataset_size=3)
        after = torch.get_num_threads()
    finally:
        q.release()
        torch.set_num_threads(threads)
    assert seen and set(seen) == {1}
    assert after == 2
    if fails:
        assert status == -1 and qlog.has("of sample 2 ran out of luck") and behind == [0]
    else:
        assert status == 0


def _plain_lstm(path, state, hidden=8, features=4):
    """One ONNX LSTM over x [5, 1, features], without initial states, or
    (``state``) with an initial hidden state that a Tanh computes from a
    second model input."""
    rng = np.random.default_rng(0)
    inits = [nh.from_array((rng.standard_normal(s) * 0.4).astype(np.float32), n) for n, s in
             (("W", (1, 4 * hidden, features)), ("R", (1, 4 * hidden, hidden)), ("B", (1, 8 * hidden)))]
    inputs = [h.make_tensor_value_info("x", T.FLOAT, [5, 1, features])]
    nodes = [h.make_node("LSTM", ["x", "W", "R", "B"] + (["", "h0"] if state else []), ["y"], hidden_size=hidden,
                         name="lstm")]
    if state:
        inputs.append(h.make_tensor_value_info("hin", T.FLOAT, [1, 1, hidden]))
        nodes.insert(0, h.make_node("Tanh", ["hin"], ["h0"], name="tanh"))
    g = h.make_graph(nodes, "lstm", inputs, [h.make_tensor_value_info("y", T.FLOAT, [5, 1, 1, hidden])], inits)
    model = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(path))


@pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
@pytest.mark.parametrize("state", [False, True], ids=["no-state", "computed-state"])
def test_the_proposal_runs_on_an_lstm(tmp_path, monkeypatch, state):
    """Its candidates lower the LSTM to int8 while its inputs stay raised,
    read through conversion records: the layer's hidden state and bias
    follow the dtype it reads. Step 2 builds the proposal, and the host run
    of the hybrid model stays near the float model."""
    monkeypatch.chdir(tmp_path)
    _plain_lstm(tmp_path / "lstm.onnx", state)
    rng = np.random.default_rng(1)
    samples, lines = [], []
    for i in range(4):
        sample = [rng.standard_normal((5, 1, 4)).astype(np.float32)]
        if state:
            sample.append(rng.standard_normal((1, 1, 8)).astype(np.float32))
        for j, a in enumerate(sample):
            np.save(tmp_path / "s{}_{}.npy".format(i, j), a)
        lines.append(" ".join("s{}_{}.npy".format(i, j) for j in range(len(sample))))
        samples.append(sample)
    ds = tmp_path / "dataset.txt"
    ds.write_text("\n".join(lines) + "\n")
    files = tmp_path / "files"
    files.mkdir()
    q = QELV()
    try:
        norm = [[0]] * len(samples[0])
        assert q.config(target_platform="zq1530", mean_values=norm, std_values=[[1]] * len(norm)) == 0
        assert q.load_onnx(str(tmp_path / "lstm.onnx")) == 0
        assert q.hybrid_quantization_step1(str(ds), output_path=str(files), proposal=True,
                                           proposal_dataset_size=4) == 0
    finally:
        q.release()
    ref = ort_session(str(tmp_path / "lstm.onnx"))
    q2 = QELV()
    try:
        assert q2.hybrid_quantization_step2(str(files / "lstm.model"), str(files / "lstm.data"),
                                            str(files / "lstm.quantization.cfg")) == 0
        assert q2.init_runtime(target="compiler") == 0
        for sample in samples:
            want = ref.run(None, dict(zip(["x", "hin"], sample)))[0]
            got = np.asarray(q2.inference(sample, None)[0], np.float32).reshape(want.shape)
            assert _cos(got, want) > 0.999
            assert np.abs(got - want).max() < 0.05 * np.abs(want).max()
    finally:
        q2.release()


class _OneNodeLayer:
    """A layer of one node writing ``out``, as the proposal reads it."""

    def __init__(self, out):
        self.graph = type("G", (), {"node": [h.make_node("Relu", ["i"], [out])], "initializer": ()})()


def _proposer(ranges):
    """A proposal's state over layers writing t0, t1, ... of the calibrated
    ``ranges`` (one (min, max) a tensor)."""
    hp = object.__new__(mpa.HybridProposal)
    hp.quant_tab = {"t{}".format(i): {"min": [lo], "max": [hi], "ori_min": [lo], "ori_max": [hi]}
                    for i, (lo, hi) in enumerate(ranges)}
    hp.ir_layers = [_OneNodeLayer("t{}".format(i)) for i in range(len(ranges))]
    hp.hybrid_cfg = {"custom_quantize_layers": {}}
    return hp


def _searched(hp, similarities):
    """A solution of the search over the layers in order, each candidate
    tried with the similarity given (the first: the default build's)."""
    solution = hp._gen_solution(list(range(len(hp.ir_layers))))
    for cand, sim in zip(solution, similarities):
        cand["similarity"] = sim
        cand["custom"] = {}
        for lid in cand["layer_ids"]:
            cand["custom"].update(hp._get_custom_layers(hp.ir_layers[lid], "float16"))
    return solution


@pytest.mark.parametrize("similarities, kept, said", [
    # The goal met: that candidate.
    ([0.9, 0.95, 0.9999], ["t0", "t1"], None),
    # Short of the goal: the best tried, not the last.
    ([0.9, 0.95, 0.93], ["t0"], "short of its goal"),
    # Nothing better than the default build: no layers, and it says so.
    ([0.9, 0.5, 0.8], [], "found no layers to keep in float16 that bring the outputs closer"),
    # A candidate whose outputs are inf or NaN ranks below every other.
    ([0.9, -1.0, 0.95], ["t0", "t1"], "short of its goal"),
])
def test_the_proposal_keeps_the_best_candidate_and_never_one_worse_than_the_default(similarities, kept, said, qlog):
    hp = _proposer([(-1.0, 1.0)] * 3)
    got = hp._proposal_of(_searched(hp, similarities), "float16", "int8")
    assert list(got) == kept and all(v == "float16" for v in got.values())
    assert sorted(hp.hybrid_cfg["custom_quantize_layers"]) == kept
    if said is None:
        assert not qlog.has("mixed-precision proposal", "WARNING")
    else:
        assert qlog.has(said, "WARNING")


def test_the_proposal_never_keeps_a_tensor_beyond_float16_s_range_in_float16(qlog):
    # t1's calibrated values reach 480,000: float16 would hold them as inf.
    hp = _proposer([(-1.0, 1.0), (-3.0, 480000.0), (-2.0, 2.0)])
    got = hp._proposal_of(_searched(hp, [0.9, 0.95, 0.97, 0.9999]), "float16", "int8")
    assert list(got) == ["t0", "t2"]
    assert "t1" not in hp.hybrid_cfg["custom_quantize_layers"]
    assert qlog.has("leaves 1 tensor(s) at int8 whose calibrated range passes float16's largest value 65504",
                    "WARNING")
    assert qlog.has("(first 't1')", "WARNING")
    assert hp._get_custom_layers(hp.ir_layers[1], "float16") == {}
    assert hp._get_custom_layers(hp.ir_layers[1], "int16") == {"t1": "int16"}


@pytest.mark.parametrize("low, high, reader, beyond", [
    # An attention's scores plus a mask of float32's minimum: only the
    # soft-max takes them, as it takes float16's -inf.
    (-3.4e38, 10.0, "Softmax", False),
    (-1e9, 10.0, "Max", False),
    # The same minimum before a layer that takes no mask, a maximum beyond
    # float16's range, or the soft-max's other input: beyond it.
    (-3.4e38, 10.0, "Mul", True),
    (-3.4e38, 480000.0, "Softmax", True),
    (-1.0, 480000.0, "Softmax", True),
    (-1.0, 10.0, "Mul", False),
    # float16's first infinity on either side, beside the largest value
    # below it that float16 rounds to 65504; a NaN bound is no range held.
    (-1.0, 65519.0, "Mul", False),
    (-1.0, 65520.0, "Mul", True),
    (-65519.0, 10.0, "Mul", False),
    (-65520.0, 10.0, "Mul", True),
    (-1.0, float("nan"), "Softmax", True),
    (float("nan"), 10.0, "Mul", True),
])
def test_a_mask_s_minimum_that_only_a_soft_max_takes_is_no_range_beyond_float16(low, high, reader, beyond):
    from types import SimpleNamespace

    hp = _proposer([(low, high)])
    taker = h.make_node(reader, ["t0", "other"] if reader in ("Mul", "Max") else ["t0"], ["p"])
    hp.ir = SimpleNamespace(operands={"t0": SimpleNamespace(outputs=[taker]), "p": SimpleNamespace(outputs=[])},
                            outputs=["p"])
    assert hp.beyond_float16("t0") is beyond


@pytest.mark.parametrize("reference, outputs, want", [
    ([1.0, 2.0], [1.0, 2.0], 1.0),
    ([1.0, 2.0], [np.inf, 2.0], -1.0),
    ([1.0, 2.0], [np.nan, 2.0], -1.0),
    ([1.0, 2.0], [0.0, 0.0], -1.0),
])
def test_a_candidate_s_similarity_is_a_number_without_a_runtime_warning(reference, outputs, want):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert mpa._similarity(np.array(reference), np.array(outputs)) == pytest.approx(want)


def test_a_batch_the_expanded_graph_does_not_take_is_said_in_the_advisor_s_words():
    err = RuntimeError("[ONNXRuntimeError] : 2 : INVALID_ARGUMENT : Non-zero status code returned while running "
                       "Reshape node. Name:'/enc/Reshape_3' Status Message: Input shape:{4,8,64,4,64}, requested "
                       "shape:{4,512,1,64}")
    assert mpa._batch_refusal(err, 4) == "its Reshape '/enc/Reshape_3' does not take the shapes of a batch of 4"
    assert mpa._batch_refusal(ValueError("x"), 4) == "it does not run on a batch of 4 (ValueError)"


@pytest.mark.parametrize("npu_target, refused", [("lite", False), ("v2", False), ("t3", True), ("t4", False),
                                                 ("an unknown generation", False)])
def test_a_proposal_is_refused_only_where_the_matrix_layers_take_no_float16(npu_target, refused):
    # T3's matrix layers take int16, not float16; a generation that records
    # no such capability (T4, or none known) is not refused for it.
    from qelv.api.mixed_precision_advisor import float16_refusal

    why = float16_refusal(npu_target)
    assert (why is not None) == refused, why
    if refused:
        assert why == "Hybrid proposal not support at zv0710/zv0720!"


@pytest.mark.parametrize("beyond", [0, 1, 2])
def test_the_proposal_tells_of_a_tensor_beyond_float16_whichever_candidate_raises_it(beyond, qlog):
    # The candidate kept (the last, which meets the goal) raises t0, t1 and
    # t2 in turn; the one of them whose calibrated values reach 480,000 is
    # left at int8 and told of, the candidate that raised it first or not.
    ranges = [(-1.0, 1.0)] * 3
    ranges[beyond] = (-3.0, 480000.0)
    hp = _proposer(ranges)
    got = hp._proposal_of(_searched(hp, [0.9, 0.95, 0.97, 0.9999]), "float16", "int8")
    assert sorted(got) == sorted({"t0", "t1", "t2"} - {"t{}".format(beyond)})
    assert qlog.has("leaves 1 tensor(s) at int8 whose calibrated range passes float16's largest value 65504, "
                    "which float16 holds as infinity (first 't{}')".format(beyond), "WARNING")
