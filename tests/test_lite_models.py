"""Whole models of the element-wise operators, Clip, the table activations
and the recurrent layers built for zq1410 (the Lite NPU) as users build
them: the float build run by the compiler's host simulation gives ONNX
Runtime's outputs, the int8 build gives its QDQ model's outputs within 2
quantisation steps, and every operator the build puts on the NPU carries the
tasks that compute it. The PyTorch LSTM and GRU road models build for
zq1410."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from test_emit_v2_models import pytorch_export  # noqa: E402
from test_model_file import flatc_json, split_container  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
PLATFORM = "zq1410"
NPU = 2
SHAPE = [1, 3, 8, 8]


def model(nodes, inits=(), shape=SHAPE, out=None, opset=12):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, out or shape)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    return onnx.shape_inference.infer_shapes(m)


def per_channel(name="c"):
    return numpy_helper.from_array(np.linspace(-1, 1, 3).astype(np.float32).reshape(1, 3, 1, 1), name)


def scalar(name, value):
    return numpy_helper.from_array(np.float32(value), name)


def unary(kind, **attrs):
    return lambda: model([helper.make_node(kind, ["x"], ["y"], **attrs)])


def recurrent(kind):
    rng = np.random.default_rng(0)
    h, k, t, gates = 16, 8, 5, 3 if kind == "GRU" else 4
    inits = [numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n)
             for n, s in (("W", (1, gates * h, k)), ("R", (1, gates * h, h)), ("B", (1, 2 * gates * h)))]
    node = helper.make_node(kind, ["x", "W", "R", "B"], ["y"], hidden_size=h)
    return model([node], inits, shape=[t, 1, k], out=[t, 1, 1, h])


def weight(name, shape, seed=0):
    rng = np.random.default_rng(seed)
    return numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)


def after_conv(last, inits=(), out=None):
    """A convolution of x to 8 channels (f), then the operator under test."""
    conv = helper.make_node("Conv", ["x", "cw", "cb"], ["f"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    return model([conv, last], [weight("cw", [8, 3, 3, 3]), weight("cb", [8], 1)] + list(inits), out=out)


def upsampling(last):
    """A convolution to 8 channels, then the upsampling under test."""
    return after_conv(last, [weight("tw", [8, 8, 4, 4], 2), weight("tb", [8], 3),
                             numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "s"),
                             numpy_helper.from_array(np.zeros([0], np.float32), "roi")], out=[1, 8, 16, 16])


def layer_norm(axes=(1, 2, 3)):
    """A layer normalisation of a 4-D feature over the axes as PyTorch
    writes it out (mean, difference, square, mean, epsilon, root, division),
    scaled and shifted; the package makes it one cxLayerNorm."""
    axes = list(axes)
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=axes), helper.make_node("Sub", ["x", "m"], ["d"]),
             helper.make_node("Pow", ["d", "two"], ["q"]), helper.make_node("ReduceMean", ["q"], ["v"], axes=axes),
             helper.make_node("Add", ["v", "eps"], ["ve"]), helper.make_node("Sqrt", ["ve"], ["s"]),
             helper.make_node("Div", ["d", "s"], ["n"]), helper.make_node("Mul", ["n", "g"], ["gn"]),
             helper.make_node("Add", ["gn", "b"], ["y"])]
    params = [SHAPE[a] for a in axes]
    return model(nodes, [scalar("two", 2.0), scalar("eps", 1e-5), weight("g", params, 4), weight("b", params, 5)])


def pixel_plane(kind):
    return model([helper.make_node("Conv", ["x", "pw"], ["p"], kernel_shape=[1, 1]),
                  helper.make_node(kind, ["x", "p"], ["y"])], [weight("pw", [1, 3, 1, 1], 5)])


MODELS = {
    # a constant of 6 channels behind the 8 computed ones (the last group half filled)
    "ConcatConstant": lambda: after_conv(helper.make_node("Concat", ["f", "k"], ["y"], axis=1),
                                         [weight("k", [1, 6, 8, 8], 4)], out=[1, 14, 8, 8]),
    "LayerNorm": layer_norm,
    # over every axis: its gamma and beta have X's rank
    "LayerNormAllAxes": lambda: layer_norm((0, 1, 2, 3)),
    # the Elu's table in the convolution's tasks (float16: a table pass behind them)
    "ConvElu": lambda: after_conv(helper.make_node("Elu", ["f"], ["y"], alpha=0.7), out=[1, 8, 8, 8]),
    "ConvTranspose": lambda: upsampling(helper.make_node("ConvTranspose", ["f", "tw", "tb"], ["y"], kernel_shape=[4, 4],
                                                         strides=[2, 2], pads=[1, 1, 1, 1])),
    "Resize": lambda: upsampling(helper.make_node("Resize", ["f", "roi", "s"], ["y"], mode="nearest")),
    "Add": lambda: model([helper.make_node("Add", ["x", "c"], ["y"])], [per_channel()]),
    "Sub": lambda: model([helper.make_node("Sub", ["c", "x"], ["y"])], [scalar("c", 0.5)]),
    "SubConstant": lambda: model([helper.make_node("Sub", ["c", "x"], ["y"])], [per_channel()]),
    "SubFeatures": lambda: model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Sub", ["x", "r"], ["y"])]),
    # x minus (times) a plane of its own pixels (a 1x1 convolution to one channel), every channel
    "SubPixel": lambda: pixel_plane("Sub"),
    "MulPixel": lambda: pixel_plane("Mul"),
    "Div": lambda: model([helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Div", ["x", "s"], ["y"])]),
    "Mul": lambda: model([helper.make_node("Mul", ["x", "c"], ["y"])], [per_channel()]),
    "BatchNormalization": lambda: model(
        [helper.make_node("BatchNormalization", ["x", "g", "b", "m", "v"], ["y"], epsilon=1e-3)],
        [numpy_helper.from_array(np.array(v, np.float32), n) for n, v in
         (("g", [0.5, 1.0, 2.0]), ("b", [0.1, -0.2, 0.3]), ("m", [0.2, 0.0, -0.4]), ("v", [1.0, 0.5, 2.0]))]),
    "Max": lambda: model([helper.make_node("Max", ["x", "c"], ["y"])], [scalar("c", -0.25)]),
    "Min": lambda: model([helper.make_node("Min", ["c", "x"], ["y"])], [per_channel()]),
    "Clip": lambda: model([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])],
                          [scalar("lo", -1.0), scalar("hi", 1.0)]),
    "Relu": unary("Relu"),
    "LeakyRelu": unary("LeakyRelu", alpha=0.1),
    "Sigmoid": unary("Sigmoid"),
    # float16 tables: the 8 x 8 planes above take the pool form, 7 x 7 planes
    # (surfaces of 52) the cast form, vectors the pool form item by item
    "SigmoidOddPlane": lambda: model([helper.make_node("Sigmoid", ["x"], ["y"])], shape=[1, 3, 7, 7]),
    "TanhVector": lambda: model([helper.make_node("Tanh", ["x"], ["y"])], shape=[2, 20]),
    "Tanh": unary("Tanh"),
    "Softplus": unary("Softplus"),
    "HardSigmoid": unary("HardSigmoid", alpha=0.25, beta=0.5),
    "Elu": unary("Elu", alpha=0.5),
    "GRU": lambda: recurrent("GRU"),
    "LSTM": lambda: recurrent("LSTM"),
}
# Builds that do not reach their reference yet, and why (the operator runs
# on the CPU of the Lite build).
KNOWN = {
}


def cases(precision):
    return [pytest.param(n, marks=pytest.mark.xfail(reason=KNOWN[precision, n])) if (precision, n) in KNOWN else n
            for n in sorted(MODELS)]


# Kinds the Lite emitter itself programs: on the NPU in both builds, by
# model name and operator type.
ON_NPU = {"ConcatConstant", "ConvElu", "ConvTranspose", "Resize", "Add", "Mul", "Max", "Min", "Sub", "SubConstant",
          "SubFeatures", "BatchNormalization", "Clip", "Relu", "LeakyRelu", "Sigmoid", "Tanh", "Softplus", "HardSigmoid",
          "Elu", "GRU", "LayerNorm", "SigmoidOddPlane", "TanhVector"}


# Kinds on the NPU in the float build only: the Div of a float16 dividend,
# the channel-by-pixel Sub and Mul of a float16 feature.
FLOAT_ON_NPU = {"Div", "SubPixel", "MulPixel"}


# Models whose int8 build runs the operator as separate NPU operators (an
# integer Elu is not fused into its convolution).
INT8_SEPARATE = {"ConvElu": ("Conv", "Elu")}


# The recurrent layers' NPU operator and its table tasks: 5 steps of 3 (GRU)
# or 5 (LSTM) tables.
ZONE_TABLES = {"GRU": ("GRU", 5 * 3), "LSTM": ("cxLSTM", 5 * 5)}


# Kinds the Lite build leaves to the CPU, by model name and operator type.
ON_CPU = {"LayerNormAllAxes": "cxLayerNorm"}


# Kinds the float build computes in float32 on the CPU (the float16 table
# goes on from its ends with a fixed slope: 0.018 below -4, 19.69 at 20),
# where the int8 build runs them on the NPU.
FLOAT_ON_CPU = {"Softplus": "Softplus"}


def kind_of(name):
    # The optimiser turns a nearest Resize into a transposed convolution.
    return {"Resize": "ConvTranspose", "LayerNorm": "cxLayerNorm", "ConcatConstant": "Concat",
            "SigmoidOddPlane": "Sigmoid", "TanhVector": "Tanh"}.get(
        name, "Sub" if name.startswith("Sub") else "Mul" if name.startswith("Mul") else name)


def samples(shape, n=2, seed=1):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(shape).astype(np.float32) * 2 for _ in range(n)]


def rank_values(shape):
    # One mean a channel (dim 1) of a batch of vectors, a sequence or an image.
    return [[0.0] * shape[1]] if len(shape) in (2, 3, 4) else [[0.0]]


def npu_operators(data, tmp_path):
    """The built model's operators (type -> operator record); every NPU
    operator has tasks."""
    assert LIB._model.load(data, check_platform=False)["ok"]
    doc = flatc_json(split_container(data)[1], tmp_path)
    ops = doc["Subgraphs"][0]["Operators"]
    for op in ops:
        if op.get("ExecTarget") == NPU:
            assert op.get("Tasks"), op["Type"]
    return {o["Type"]: o for o in ops}


def float_host_run(path, shape, xs, platform=PLATFORM):
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=rank_values(shape),
                        std_values=[[1.0] * len(rank_values(shape)[0])]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        data = bytes(q.qelv_base.qelv_model)
        assert q.init_runtime(target="compiler") == 0
        layout = "nchw" if len(shape) == 4 else None
        outs = [q.inference([x], layout) if layout else q.inference([x]) for x in xs]
    finally:
        q.release()
    return data, outs


@pytest.mark.parametrize("name", cases("float"))
def test_float_build_gives_onnx_runtime_outputs(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    m = MODELS[name]()
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    xs = samples(shape)
    data, outs = float_host_run(path, shape, xs)
    ops = npu_operators(data, tmp_path)
    if name in (ON_NPU | FLOAT_ON_NPU) - set(FLOAT_ON_CPU):
        assert ops[kind_of(name)].get("ExecTarget") == NPU, name
    for cpu in (ON_CPU, FLOAT_ON_CPU):
        if name in cpu:
            assert ops[cpu[name]].get("ExecTarget") != NPU, name
    if name in ZONE_TABLES:
        # The float16 gate tables take the pool form: each step's tables
        # read their sums in the layer's compute zone (its last input) and
        # their pooling blocks write the gates there.
        kind, count = ZONE_TABLES[name]
        zone = ops[kind]["Inputs"][-1]
        tables = [{p["Register"]: p["TensorIndex"] for p in t["Patches"]} for t in ops[kind]["Tasks"]
                  if any(p["Register"] == 0x6070 for p in t["Patches"])]
        assert len(tables) == count and all(t[0x6070] == t[0x5018] == zone for t in tables), tables
    session = ort_session(path)
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        ref = session.run(None, {"x": x})[0]
        np.testing.assert_allclose(out[0].reshape(ref.shape), ref, rtol=2e-2, atol=2e-2 * max(1.0, np.abs(ref).max()))


@pytest.mark.parametrize("name", cases("int8"))
def test_int8_build_gives_its_qdq_models_outputs_within_two_steps(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    m = MODELS[name]()
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    dataset = write_dataset(tmp_path, samples(shape, 4, seed=2))
    means = rank_values(shape)
    build = Int8Build(path, dataset, means, [[1.0] * len(means[0])], platform=PLATFORM)
    ops = npu_operators(build.qelv, tmp_path)
    if name in ON_NPU and kind_of(name) in ops:
        assert ops[kind_of(name)].get("ExecTarget") == NPU, name
    for kind in INT8_SEPARATE.get(name, ()):
        assert ops[kind].get("ExecTarget") == NPU, (name, kind)
    if name in ON_CPU:
        assert ops[ON_CPU[name]].get("ExecTarget") != NPU, name
    for x in samples(shape, 2, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = build.step(out) or float(np.abs(want[out]).max()) / 127
            diff = np.abs(got[out].reshape(want[out].shape) - want[out])
            assert diff.max() <= 2 * step + 1e-6, (name, out, diff.max() / step)


def cx_gru_model(direction, lbr, hidden):
    """The cxGRU of recurrent_model's GRU (same operands), Y in the layout
    [steps, batch, directions x hidden]."""
    gru = recurrent_model("GRU", direction, True, lbr, hidden)
    node = gru.graph.node[0]
    steps, dirs = 5, 2 if direction == "bidirectional" else 1
    cx = helper.make_node("cxGRU", list(node.input), ["y", "yh"], name="cxgru", hidden_size=hidden,
                          direction=direction, linear_before_reset=lbr, input_layout="snc", output_layout="snc",
                          batch_size=1, sequence_size=steps, has_dropout=0)
    g = helper.make_graph([cx], "g", list(gru.graph.input),
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [steps, 1, dirs * hidden]),
                           helper.make_tensor_value_info("yh", TensorProto.FLOAT, [dirs, 1, hidden])],
                          list(gru.graph.initializer))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]), gru


@pytest.mark.parametrize("direction, lbr, hidden", [("forward", 0, 16), ("bidirectional", 0, 16),
                                                    ("forward", 1, 32)])
def test_cx_gru_runs_on_the_npu_and_gives_the_onnx_gru_outputs(tmp_path, monkeypatch, direction, lbr, hidden):
    """Float build: ONNX Runtime's GRU outputs; int8 build: the same within
    2 of Y's int8 steps."""
    monkeypatch.chdir(tmp_path)
    cx, gru = cx_gru_model(direction, lbr, hidden)
    path = str(tmp_path / "cx.onnx")
    onnx.save(cx, path)
    xs = samples([5, 1, 8])
    data, outs = float_host_run(path, [5, 1, 8], xs)
    layer = npu_operators(data, tmp_path)["cxGRU"]
    assert layer.get("ExecTarget") == NPU and layer.get("Tasks")
    session = ort_session(gru.SerializeToString())
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        y, yh = session.run(None, {"x": x})
        # ONNX's Y [steps, directions, batch, hidden] holds the cxGRU's
        # [steps, batch, directions x hidden] in one order for a batch of one.
        np.testing.assert_allclose(out[0].reshape(y.shape), y, rtol=2e-2, atol=2e-2)
        np.testing.assert_allclose(out[1].reshape(yh.shape), yh, rtol=2e-2, atol=2e-2)
    # The int8 build computes the layer on the NPU in float16 between its
    # conversions; ONNX Runtime has no cxGRU, so its float GRU is the
    # reference, within 2 steps of Y's int8 range.
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=PLATFORM, mean_values=[[0]], std_values=[[1]]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=write_dataset(tmp_path, samples([5, 1, 8], 4, seed=2))) == 0
        assert q.export_qelv(str(tmp_path / "m.qelv")) == 0
        assert npu_operators((tmp_path / "m.qelv").read_bytes(), tmp_path)["cxGRU"].get("ExecTarget") == NPU
        assert q.init_runtime(target="compiler") == 0
        for x in samples([5, 1, 8], 2, seed=3):
            out = q.inference([x])
            assert out is not None, LIB.last_errors()
            for got, want in zip(out, session.run(None, {"x": x})):
                step = float(np.abs(want).max()) / 127
                assert np.abs(got.reshape(want.shape) - want).max() <= 2 * step
    finally:
        q.release()


@pytest.mark.filterwarnings("ignore")  # the exporter's tracing notes
@pytest.mark.parametrize("kind, quantise", [("LSTM", False), ("GRU", False), ("LSTM", True), ("GRU", True)],
                         ids=["float-LSTM", "float-GRU", "int8-LSTM", "int8-GRU"])
def test_pytorch_recurrent_road_models_build_for_zq1410(tmp_path, monkeypatch, kind, quantise):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "m.onnx")
    pytorch_export(kind, 16, path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=PLATFORM, mean_values=[[0]], std_values=[[1]]) == 0
        assert q.load_onnx(path) == 0
        dataset = write_dataset(tmp_path, samples([5, 1, 8], 2)) if quantise else None
        assert q.build(do_quantization=quantise, dataset=dataset) == 0
        assert q.export_qelv(str(tmp_path / "m.qelv")) == 0
    finally:
        q.release()
    npu_operators((tmp_path / "m.qelv").read_bytes(), tmp_path)


def recurrent_model(kind, direction, bias, lbr, hidden, steps=5, inputs=8, batch=1, read_y=True):
    """A GRU or LSTM with Y (unless read_y is false) and Y_h as outputs,
    initial states given, bias as asked."""
    rng = np.random.default_rng(4)
    dirs, gates = (2 if direction == "bidirectional" else 1), (3 if kind == "GRU" else 4)
    states = ["h0"] + (["c0"] if kind == "LSTM" else [])
    shapes = [("W", (dirs, gates * hidden, inputs)), ("R", (dirs, gates * hidden, hidden))]
    shapes += [(n, (dirs, batch, hidden)) for n in states]
    if bias:
        shapes.append(("B", (dirs, 2 * gates * hidden)))
    inits = [numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n) for n, s in shapes]
    attrs = {"linear_before_reset": lbr} if kind == "GRU" else {}
    node = helper.make_node(kind, ["x", "W", "R", "B" if bias else "", ""] + states, ["y" if read_y else "", "yh"],
                            hidden_size=hidden, direction=direction, **attrs)
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [steps, dirs, batch, hidden])] if read_y else []
    outputs.append(helper.make_tensor_value_info("yh", TensorProto.FLOAT, [dirs, batch, hidden]))
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [steps, batch, inputs])],
                          outputs, inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]))


# kind, direction, bias, linear_before_reset, hidden size
# (linear_before_reset needs a multiple of 32). The int8 LSTM computes in
# int8 on the CPU (the Lite chains are float16 ones); its initial hidden
# state, of a smaller range than the hidden state's, once stopped the host
# run ("clip_truncate must >=0").
RECURRENT_FORMS = [("GRU", "forward", True, 0, 16), ("GRU", "reverse", True, 0, 16),
                   ("GRU", "bidirectional", True, 0, 16), ("GRU", "forward", False, 0, 20),
                   ("GRU", "bidirectional", False, 0, 16), ("GRU", "forward", True, 1, 32),
                   ("GRU", "bidirectional", True, 1, 32), ("LSTM", "forward", True, 0, 16),
                   ("LSTM", "reverse", False, 0, 20), ("LSTM", "bidirectional", True, 0, 16)]



@pytest.mark.parametrize("kind, direction, bias, lbr, hidden", RECURRENT_FORMS)
def test_recurrent_forms_run_on_the_npu_and_follow_onnx_runtime_and_their_qdq_model(
        tmp_path, monkeypatch, kind, direction, bias, lbr, hidden):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "rnn.onnx")
    onnx.save(recurrent_model(kind, direction, bias, lbr, hidden), path)
    shape = [5, 1, 8]
    xs = samples(shape)
    data, outs = float_host_run(path, shape, xs)
    ops = npu_operators(data, tmp_path)
    # The package turns a forward or bidirectional LSTM into its cxLSTM. A
    # reverse one stays an LSTM, whose four-dimensional Y of one item the
    # output reads in the rows the chain writes.
    layer = ops.get(kind) or ops.get("cx" + kind)
    assert layer.get("ExecTarget") == NPU and layer.get("Tasks")
    session = ort_session(path)
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        for got, ref in zip(out, session.run(None, {"x": x})):
            np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), [[0.0]], [[1.0]], platform=PLATFORM)
    if kind == "GRU":
        assert npu_operators(build.qelv, tmp_path)["GRU"].get("ExecTarget") == NPU
    for x in samples(shape, 2, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = build.step(out) or float(np.abs(want[out]).max()) / 127
            diff = np.abs(got[out].reshape(want[out].shape) - want[out]).max()
            assert diff <= 2 * step + 1e-6, (out, diff / step)


def lstm_with_final_states(direction, hidden=16, steps=5, inputs=8, batch=1):
    """recurrent_model's LSTM with Y, Y_h and Y_c as outputs."""
    m = recurrent_model("LSTM", direction, True, 0, hidden, steps, inputs, batch)
    dirs = 2 if direction == "bidirectional" else 1
    node = m.graph.node[0]
    node.output.append("yc")
    m.graph.output.append(helper.make_tensor_value_info("yc", TensorProto.FLOAT, [dirs, batch, hidden]))
    return onnx.shape_inference.infer_shapes(m)


def integer_lstm_build(tmp_path, m, name, hybrid=None, on_npu=True):
    path = str(tmp_path / (name + ".onnx"))
    onnx.save(m, path)
    build = Int8Build(path, write_dataset(tmp_path, samples([5, 1, 8], 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", hybrid=hybrid, platform=PLATFORM)
    ops = npu_operators(build.qelv, tmp_path)
    layer = ops.get("LSTM") or ops.get("cxLSTM")
    assert (layer.get("ExecTarget") == NPU) == on_npu, name
    assert any(kind in ("LSTM", "cxLSTM") for kind, _ in build.cpu_operators) != on_npu, build.cpu_operators
    return build, len(layer.get("Tasks") or [])


def expect_qdq_outputs(build, tmp_path, shape=(5, 1, 8)):
    for x in samples(list(shape), 2, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = build.step(out) or float(np.abs(want[out]).max()) / 127
            diff = np.abs(got[out].reshape(want[out].shape) - want[out])
            # The worst of every time step (of Y) in the message names where.
            worst = diff.reshape(diff.shape[0], -1).max(axis=1)
            assert diff.max() <= 2 * step + 1e-6, (out, np.round(worst / step, 1))


@pytest.mark.parametrize("direction, bias", [("forward", False), ("reverse", True)])
def test_int8_lstm_without_initial_states_runs_on_the_npu(tmp_path, monkeypatch, direction, bias):
    """An int8 LSTM without initial states (and without B) gets zeroed
    integer ones and follows its QDQ model within 2 steps on the NPU (the
    reverse one stays an LSTM, whose Y the output reads in the chain's
    rows)."""
    monkeypatch.chdir(tmp_path)
    m = recurrent_model("LSTM", direction, bias, 0, 16)
    del m.graph.node[0].input[4:]
    kept = [i for i in m.graph.initializer if i.name not in ("h0", "c0")]
    del m.graph.initializer[:]
    m.graph.initializer.extend(kept)
    build, _ = integer_lstm_build(tmp_path, m, "stateless")
    expect_qdq_outputs(build, tmp_path)


def test_int8_lstm_runs_on_the_npu_and_follows_its_qdq_model(tmp_path, monkeypatch):
    """int8 LSTMs with per-layer weights and initial states, built for
    zq1410, stay on the NPU with the tasks of every step of every
    direction; the host run of the forward one (Y, Y_h) stays within 2
    quantisation steps of its QDQ model."""
    monkeypatch.chdir(tmp_path)
    build, forward = integer_lstm_build(tmp_path, recurrent_model("LSTM", "forward", True, 0, 16), "forward")
    expect_qdq_outputs(build, tmp_path)
    # The backward pass repeats the forward one's tasks; Y_c adds the
    # requantisation of the last cell state.
    build, both = integer_lstm_build(tmp_path, recurrent_model("LSTM", "bidirectional", True, 0, 16), "both")
    assert both == 2 * forward
    expect_qdq_outputs(build, tmp_path)
    _, with_cell = integer_lstm_build(tmp_path, lstm_with_final_states("forward"), "cell")
    assert with_cell > forward


def test_int16_lstm_of_a_hybrid_table_runs_on_the_npu(tmp_path, monkeypatch):
    """The LSTM given int16 by a hybrid table stays on the NPU as an int16
    chain (no requantisation of h: fewer tasks than the int8 one) and its
    host run stays within 2 int8 steps of Y's and Y_h's ranges of the QDQ
    model (the int16 cell keeps h at 2^-15, the QDQ model in float)."""
    monkeypatch.chdir(tmp_path)
    m = recurrent_model("LSTM", "forward", True, 0, 16)
    _, int8 = integer_lstm_build(tmp_path, m, "int8")
    build, int16 = integer_lstm_build(tmp_path, m, "int16", hybrid={"LSTM_y_cxout": "int16"})
    assert build.table["h0"]["dtype"] == "int16"
    assert int16 < int8
    for x in samples([5, 1, 8], 2, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = float(np.abs(want[out]).max()) / 127
            assert np.abs(got[out].reshape(want[out].shape) - want[out]).max() <= 2 * step, out
