"""qdq_of_table writes standard ONNX: a model whose optimised form holds
operators of our own (hard swish, swish, mish, gelu, layer normalisation,
LSTM) is written back with the standard operators that each stands for,
the table's QuantizeLinear/DequantizeLinear pairs around them, and ONNX
Runtime loads it with its default graph optimisations. Its outputs, run
exactly (`exact_reference`), follow the quantisation simulator's run of the same table (the two quantise
the same tensors with the same steps; a cosine of 0.999 leaves room for a
step at a rounding tie) and stay near the float model."""
import os
import sys

import numpy as np
import onnx
import pytest
import torch
from torch import nn

sys.path.insert(0, os.path.dirname(__file__))
from exact_reference import exact_session  # noqa: E402
from int8_support import cosine  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402
from conftest import ort_session


class Activations(nn.Module):
    def __init__(self):
        super().__init__()
        self.c = nn.ModuleList(nn.Conv2d(8 if i else 3, 8, 3, padding=1) for i in range(4))
        # Hard swish as x relu6(x + 3) / 6 (PyTorch's own exports as
        # HardSigmoid and Mul, which stay standard).
        self.acts = [lambda x: x * torch.clamp(x + 3, 0, 6) / 6, nn.SiLU(), nn.Mish(), nn.GELU()]

    def forward(self, x):
        for conv, act in zip(self.c, self.acts):
            x = act(conv(x))
        return x


class Encoder(nn.Module):
    def __init__(self, d=16):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(d, 2 * d), nn.Linear(2 * d, d)
        self.norm = nn.LayerNorm(d)

    def forward(self, x):
        return self.norm(x + self.fc2(nn.functional.gelu(self.fc1(x))))


class Recurrent(nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.rnn = getattr(nn, kind)(8, 16, batch_first=True, bidirectional=kind == "LSTM")
        self.fc = nn.Linear(32 if kind == "LSTM" else 16, 4)

    def forward(self, x):
        return self.fc(self.rnn(x)[0])


class Upsampling(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 4, 3, padding=1)

    def forward(self, x):
        return self.b(nn.functional.interpolate(torch.relu(self.a(x)), scale_factor=3, mode="nearest"))


# The network, its input shape and the operators of our own in its optimised
# form. The upsampling's Resize reads an empty roi, a constant that the graph
# IR also lists among the graph inputs: left there, ONNX Runtime takes it for
# a fed value, and its layout optimiser, moving the quantised convolutions to
# channels last, permutes that empty roi with a Gather that fails.
CASES = {"upsampling": (Upsampling, (1, 3, 6, 6), set()),
         "activations": (Activations, (1, 3, 8, 8), {"cxHardSwish", "cxSwish", "cxMish", "cxGelu"}),
         "encoder": (Encoder, (1, 10, 16), {"cxLayerNorm", "cxGelu"}),
         "lstm": (lambda: Recurrent("LSTM"), (1, 6, 8), {"cxLSTM"})}


@pytest.mark.parametrize("name", sorted(CASES))
def test_table_as_standard_qdq_runs_in_onnx_runtime(name, tmp_path):
    make, shape, own_ops = CASES[name]
    torch.manual_seed(0)
    net = make().eval()
    path = str(tmp_path / "net.onnx")
    torch.onnx.export(net, (torch.zeros(shape),), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y"])
    rng = np.random.default_rng(1)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(5)]
    lines = []
    for i, s in enumerate(samples[:4]):
        lines.append(str(tmp_path / "s{}.npy".format(i)))
        np.save(lines[-1], s.transpose(0, 2, 3, 1) if s.ndim == 4 else s)
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    q = QELV(verbose=False)
    channels = shape[1]
    q.config(target_platform="zq1530", mean_values=[[0] * channels], std_values=[[1] * channels])
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
    base = q.qelv_base
    own = {n.op_type for n in base.ir.model.graph.node if n.op_type.startswith("cx")} - {"cxDataConvert"}
    assert own == own_ops
    held = [(t.name, t.raw_data) for t in base.ir.model.graph.initializer]
    model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
    # The graph IR's model stays as it was; the QDQ model holds the
    # constants its nodes read, not the float weights that pairs replaced.
    assert [(t.name, t.raw_data) for t in base.ir.model.graph.initializer] == held
    read = {i for n in model.graph.node for i in n.input}
    assert [t.name for t in model.graph.initializer if t.name not in read] == []
    assert not [n.op_type for n in model.graph.node if n.op_type.startswith("cx")]
    onnx.checker.check_model(model, full_check=True)
    # Constants are constants, not inputs a caller could feed.
    assert [i.name for i in model.graph.input] == ["x"]
    # ONNX Runtime loads it as users run it, with its default optimisations;
    # the values compared are those of its exact run.
    ort_session(model.SerializeToString())
    sess = exact_session(model)
    x = samples[4]
    got = sess.run(None, {sess.get_inputs()[0].name: x})[0]
    assert q.init_runtime() == 0
    simulated = np.asarray(q.inference([x], ["nchw"])[0], np.float32)
    q.release()
    reference = ort_session(path).run(None, {"x": x})[0]
    assert cosine(got, simulated) >= 0.999, own
    assert cosine(got, reference) >= 0.99, own


def _shared_float16_layer(path):
    """A Conv 'a' whose output both a Conv 'f' and a Conv 'i' read, each
    handed out through a Tanh ('yf', 'yi')."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.normal(0, 0.5, shape).astype(np.float32), name)
             for name, shape in [("wa", (4, 4, 1, 1)), ("wf", (4, 4, 1, 1)), ("wi", (4, 4, 1, 1))]]
    nodes = [helper.make_node("Conv", ["x", "wa"], ["a"], name="a"),
             helper.make_node("Conv", ["a", "wf"], ["f"], name="f"),
             helper.make_node("Conv", ["a", "wi"], ["i"], name="i"),
             helper.make_node("Tanh", ["f"], ["yf"], name="tf"),
             helper.make_node("Tanh", ["i"], ["yi"], name="ti")]
    info = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 8, 8]) for n in ("x", "yf", "yi")]
    model = helper.make_model(helper.make_graph(nodes, "shared", info[:1], info[1:], inits),
                              opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("kept", [
    ["a", "f"],   # 'a' converted to int8 for 'i' alone: 'f' reads its float16 values
    ["f"],        # 'a' int8, read by both
])
def test_a_hybrid_tables_float_layer_reads_the_float_values_that_a_conversion_also_reads(kept, tmp_path):
    """The QDQ model of a hybrid table computes what both host runs compute:
    a float16 layer reads the float values of a tensor that a conversion
    also hands to an int8 layer (a step set by one outlying value: 'f' on
    the int8 values would read mostly zeros)."""
    path = _shared_float16_layer(str(tmp_path / "m.onnx"))
    rng = np.random.default_rng(1)
    samples = []
    with open(tmp_path / "ds.txt", "w") as f:
        for k in range(4):
            x = rng.normal(0, 1, (1, 4, 8, 8)).astype(np.float32)
            x[0, :, 0, 0] = 400.0 * (-1) ** k
            samples.append(x)
            np.save(tmp_path / "s{}.npy".format(k), x.transpose(0, 2, 3, 1))
            f.write("s{}.npy\n".format(k))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.hybrid_quantization_step1(str(tmp_path / "ds.txt"), output_path=str(tmp_path)) == 0
    finally:
        q.release()
    stem = str(tmp_path / "m")
    with open(stem + ".quantization.cfg") as f:
        rest = f.read().split("\n", 1)[1]
    with open(stem + ".quantization.cfg", "w") as f:
        f.write("custom_quantize_layers:\n" + "".join("    {}: float16\n".format(n) for n in kept) + rest)
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        base = q.qelv_base
        qdq = exact_session(qdq_of_table(base.ir.model, base.quantizer.quant_tab))
        ref = ort_session(path)
        hosts = []
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            hosts.append([q.inference([x], data_format="nchw") for x in samples])
    finally:
        q.release()
    names = [o.name for o in qdq.get_outputs()]
    for k, x in enumerate(samples):
        want = dict(zip(["f", "i"], ref.run(None, {"x": x})))
        got = dict(zip(["f", "i"], qdq.run(None, {qdq.get_inputs()[0].name: x})))
        assert len(names) == 2
        for j, out in enumerate(["f", "i"]):
            for host in hosts:
                assert abs(cosine(got[out], want[out]) - cosine(np.asarray(host[k][j]), want[out])) < 2e-3, (
                    out, kept, cosine(got[out], want[out]), cosine(np.asarray(host[k][j]), want[out]))
        if "a" in kept:
            # 'f' of float16 values throughout.
            assert cosine(got["f"], want["f"]) > 0.999


@pytest.mark.parametrize("dtype, scales, extreme", [
    ("int32", [1e-5], np.iinfo(np.int32).min),
    ("int8", [1e-5, 0.01, 0.01, 0.02], np.iinfo(np.int8).min),
    ("int16", [1e-4], np.iinfo(np.int16).min),
])
def test_a_constant_past_every_step_saturates_without_a_warning(dtype, scales, extreme):
    """A causal mask's float32 extreme, a constant of an Add (as a language
    model's attention holds it), takes its type's lowest code; it was a
    NumPy overflow warning printed in the middle of a build."""
    import warnings

    from onnx import TensorProto, helper, numpy_helper

    c = np.array([[np.finfo(np.float32).min, 0.0, 1.0, 2.0]], np.float32)
    graph = helper.make_graph([helper.make_node("Add", ["x", "c"], ["y"])], "mask",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              [numpy_helper.from_array(c, "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = qdq_of_table(model, {"c": {"dtype": dtype, "scale": scales, "zero_point": [0] * len(scales)}})
    x = np.zeros((1, 4), np.float32)
    [y] = exact_session(out.SerializeToString()).run(None, {"x": x})
    step = np.float32(scales[0])
    assert y[0, 0] == np.float32(extreme) * step, y
    np.testing.assert_allclose(y[0, 1:], c[0, 1:], atol=max(scales) / 2)


@pytest.mark.parametrize("gather_axis, scales, moved", [
    (0, 1, True),       # one scale
    (0, 6, True),       # a scale a column, the rows gathered (an embedding's table)
    (1, 50, True),      # a scale a row, the columns gathered
    (0, 50, False),     # a scale a row, the rows gathered: the scales would be gathered too
])
def test_a_gather_of_a_quantised_table_dequantises_only_its_rows(gather_axis, scales, moved):
    """A Gather of a quantised constant takes its rows of the codes, and only
    they are dequantised (each run dequantised the whole table, a
    vocabulary's embedding of 85 MiB on DistilBERT); its values are those of
    the table dequantised whole, then gathered, as ONNX Runtime runs them."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(2)
    w = rng.normal(0, 1, (50, 6)).astype(np.float32)
    graph = helper.make_graph([helper.make_node("Gather", ["w", "ids"], ["y"], axis=gather_axis)], "embedding",
                              [helper.make_tensor_value_info("ids", TensorProto.INT64, [2, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    steps = list(rng.uniform(0.005, 0.02, scales))
    out = qdq_of_table(model, {"w": {"dtype": "int8", "scale": steps,
                                     "zero_point": [int(z) for z in rng.integers(-4, 5, scales)]}})
    whole = [n for n in out.graph.node if n.op_type == "DequantizeLinear" and n.input[0] == "w_q"]
    assert (whole == []) == moved, [n.op_type for n in out.graph.node]
    ids = rng.integers(0, 6, (2, 3)).astype(np.int64)
    [got] = exact_session(out.SerializeToString()).run(None, {"ids": ids})
    # The table dequantised whole, then gathered.
    init = {t.name: t for t in out.graph.initializer}
    axis = 1 if scales == 6 else 0
    ref = helper.make_graph([helper.make_node("DequantizeLinear", ["w_q", "w_s", "w_z"], ["w_dq"], axis=axis),
                             helper.make_node("Gather", ["w_dq", "ids"], ["y"], axis=gather_axis)], "whole",
                            [helper.make_tensor_value_info("ids", TensorProto.INT64, [2, 3])],
                            [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                            [init["w_q"], init["w_s"], init["w_z"]])
    [want] = exact_session(helper.make_model(ref, opset_imports=[helper.make_opsetid("", 13)]).SerializeToString()
                           ).run(None, {"ids": ids})
    assert got.shape == want.shape and np.array_equal(got, want)
    assert np.abs(got).max() > 0 and (got < 0).any()


def test_a_weights_dequantisation_runs_beside_its_reader_not_before_the_layers_before_it(tmp_path):
    """ONNX Runtime runs each weight's DequantizeLinear after the layers
    that make its reader's activation, where it ran the last layers' first
    of all and held every layer's float weights through the run (wav2vec2's
    encoder, 288 MiB)."""
    import json

    import onnxruntime as ort
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(3)
    nodes, inits, tab, x = [], [], {}, "x"
    for k in range(4):
        w = "w%d" % k
        inits.append(numpy_helper.from_array(rng.normal(0, 1, (8, 8)).astype(np.float32), w))
        nodes.append(helper.make_node("MatMul", [x, w], ["m%d" % k], name="m%d" % k))
        tab[w] = {"dtype": "int8", "scale": [0.02], "zero_point": [0]}
        tab[x] = {"dtype": "int8", "scale": [0.1], "zero_point": [-3]}
        x = "m%d" % k
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 8])], inits)
    out = qdq_of_table(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), tab)
    for node in out.graph.node:
        node.name = node.output[0]
    from conftest import ort_options

    so = ort_options()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    so.enable_profiling = True
    so.profile_file_prefix = str(tmp_path / "run")
    session = ort.InferenceSession(out.SerializeToString(), so)
    session.run(None, {"x": rng.normal(0, 1, (1, 8)).astype(np.float32)})
    with open(session.end_profiling()) as f:
        ran = [e["name"][:-len("_kernel_time")] for e in json.load(f)
               if e.get("cat") == "Node" and e["name"].endswith("_kernel_time")]
    for k in range(1, 4):
        assert ran.index("w%d_dq" % k) > ran.index("m%d" % (k - 1)), ran


def test_the_order_of_the_dequantisations_changes_no_value_and_keeps_the_model_valid():
    """A weight read by two MatMuls, a bias added twice, a table both
    gathered and multiplied (tied embeddings) beside one only gathered: the
    QDQ model passes the checker in the order written and gives, run
    exactly, the same bits as with every constant's DequantizeLinear first
    of all."""
    from onnx import TensorProto, checker, helper, numpy_helper

    rng = np.random.default_rng(4)
    consts = {"w": rng.normal(0, 1, (8, 8)), "b": rng.normal(0, 1, (8,)), "tied": rng.normal(0, 1, (10, 8)),
              "table": rng.normal(0, 1, (10, 8))}
    nodes = [helper.make_node("Gather", ["tied", "ids"], ["e"]), helper.make_node("Gather", ["table", "ids"], ["t"]),
             helper.make_node("Add", ["e", "t"], ["x"]),
             helper.make_node("MatMul", ["x", "w"], ["m1"]), helper.make_node("Add", ["m1", "b"], ["a1"]),
             helper.make_node("MatMul", ["a1", "w"], ["m2"]), helper.make_node("Add", ["b", "m2"], ["a2"]),
             helper.make_node("Transpose", ["tied"], ["tied_t"], perm=[1, 0]),
             helper.make_node("MatMul", ["a2", "tied_t"], ["y"])]
    graph = helper.make_graph(nodes, "shared", [helper.make_tensor_value_info("ids", TensorProto.INT64, [1, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 5, 10]),
                               helper.make_tensor_value_info("a1", TensorProto.FLOAT, [1, 5, 8])],
                              [numpy_helper.from_array(v.astype(np.float32), k) for k, v in consts.items()])
    tab = {name: {"dtype": "int8", "scale": [float(rng.uniform(0.01, 0.05))], "zero_point": [int(rng.integers(-5, 5))]}
           for name in list(consts) + [n.output[0] for n in nodes]}
    tab["w"] = {"dtype": "int8", "scale": list(rng.uniform(0.01, 0.03, 8)), "zero_point": [0] * 8}
    out = qdq_of_table(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), tab)
    checker.check_model(out, full_check=True)
    inits = {t.name for t in out.graph.initializer}
    first = [n for n in out.graph.node if n.op_type == "DequantizeLinear" and n.input[0] in inits]
    # The table gathered alone is gathered from its codes.
    assert sorted(n.input[0] for n in first) == ["b_q", "tied_q", "w_q"], [(n.op_type, list(n.input))
                                                                          for n in out.graph.node]
    before = onnx.ModelProto()
    before.CopyFrom(out)
    del before.graph.node[:]
    before.graph.node.extend(first + [n for n in out.graph.node if n not in first])
    checker.check_model(before, full_check=True)
    ids = np.array([[9, 0, -1, 3, 3]], np.int64)
    got = exact_session(out.SerializeToString()).run(None, {"ids": ids})
    want = exact_session(before.SerializeToString()).run(None, {"ids": ids})
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and np.array_equal(g, w)
    assert all(np.abs(g).max() > 0 and (g < 0).any() for g in got)


@pytest.mark.parametrize("shape, gather_axis, scale_axis, ids", [
    ((50, 6), 0, 1, [[-1, 3, -50], [0, 49, 2]]),   # rows counted from the end
    ((4, 50, 6), 1, 2, [[-1, 3], [0, 7]]),          # scales after the axis gathered
    ((4, 50, 6), -2, 0, 3),                          # before it, one index
    ((4, 50, 6), 2, None, [-1, 5]),                  # one scale
    ((50, 6), 0, 1, [[5, 50, 1]]),                   # past the end
    ((4, 50, 6), 1, 2, [[-51]]),                     # before the start
])
@pytest.mark.parametrize("index_type", [np.int64, np.int32])
def test_a_gather_of_the_codes_takes_the_indices_as_the_gather_of_the_table_does(shape, gather_axis, scale_axis, ids,
                                                                                index_type):
    """Negative indices, int32 ones, tables of three axes: the rows
    gathered from the codes are those of the table dequantised whole, and an
    index out of the table is the same error of ONNX Runtime's."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(5)
    count = shape[scale_axis] if scale_axis is not None else 1
    kind = helper.np_dtype_to_tensor_dtype(np.dtype(index_type))
    ids = np.array(ids, index_type)
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Gather", ["w", "ids"], ["y"], axis=gather_axis)], "embedding",
        [helper.make_tensor_value_info("ids", kind, list(ids.shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(rng.normal(0, 1, shape).astype(np.float32), "w")]),
        opset_imports=[helper.make_opsetid("", 12)])
    out = qdq_of_table(model, {"w": {"dtype": "int8", "scale": list(rng.uniform(0.005, 0.02, count)),
                                     "zero_point": [int(z) for z in rng.integers(-4, 5, count)]}})
    assert [n.op_type for n in out.graph.node] == ["Gather", "DequantizeLinear"]
    init = {t.name: t for t in out.graph.initializer}
    axis = {} if scale_axis is None else {"axis": scale_axis}
    whole = helper.make_model(helper.make_graph(
        [helper.make_node("DequantizeLinear", ["w_q", "w_s", "w_z"], ["w_dq"], **axis),
         helper.make_node("Gather", ["w_dq", "ids"], ["y"], axis=gather_axis)], "whole",
        [helper.make_tensor_value_info("ids", kind, list(ids.shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [init["w_q"], init["w_s"], init["w_z"]]),
        opset_imports=[helper.make_opsetid("", 13)])
    found = []
    for m in (out, whole):
        try:
            found.append(exact_session(m.SerializeToString()).run(None, {"ids": ids})[0])
        except Exception as e:  # the runtime's own error, of a kind of its own
            found.append((type(e), str(e).split("Status Message: ")[-1]))
    got, want = found
    if isinstance(want, tuple):
        assert got == want and "out of data bounds" in want[1], found
    else:
        assert got.shape == want.shape and np.array_equal(got, want)
        assert (got < 0).any() and (got > 0).any()
