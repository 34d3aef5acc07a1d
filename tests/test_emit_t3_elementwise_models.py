"""Whole models of the element-wise operators, the piecewise-linear and the
look-up-table activations, Softmax and LSTM compiled for zv0710 (the T3
generation): float models through libqelvc.build and its host simulation
(mini and full model files), int8 models as users build them. The float
simulation equals ONNX Runtime within float16 tolerance, the int8 one the
QDQ model within 2 quantisation steps; the operators the T3 NPU runs are
compiled for it with their tasks."""
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc, ort_session
from int8_support import Int8Build, dumped_output, write_dataset
from test_model_file import flatc_json, split_container

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
NPU = 2
SHAPE = [1, 3, 8, 8]


def model(nodes, inits=(), shape=SHAPE, opset=12):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    return onnx.shape_inference.infer_shapes(m)


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, np.float32), name)


def per_channel(name="c", lo=0.5, hi=1.5, c=3):
    return const(name, np.linspace(lo, hi, c).reshape(1, c, 1, 1))


def one(op, *inputs, inits=(), **attrs):
    return model([helper.make_node(op, ["x", *inputs], ["y"], **attrs)], inits)


# name -> (model, operator type compiled for the NPU or None when it stays on the CPU)
MODELS = {
    "Add": (lambda: one("Add", "c", inits=[per_channel()]), "Add"),
    "AddFeatures": (lambda: model([helper.make_node("Relu", ["x"], ["r"]),
                                   helper.make_node("Add", ["x", "r"], ["y"])]), "Add"),
    "Sub": (lambda: one("Sub", "c", inits=[per_channel()]), "Sub"),
    "SubReversed": (lambda: model([helper.make_node("Sub", ["c", "x"], ["y"])], [const("c", 0.5)]), "Sub"),
    "Mul": (lambda: one("Mul", "c", inits=[per_channel()]), "Mul"),
    "MulScalar": (lambda: one("Mul", "c", inits=[const("c", 0.75)]), "Mul"),
    "Div": (lambda: one("Div", "c", inits=[per_channel()]), "Div"),
    "Max": (lambda: one("Max", "c", inits=[const("c", -0.25)]), "Max"),
    "Min": (lambda: one("Min", "c", inits=[per_channel("c", -1.0, 1.0)]), "Min"),
    "AddRelu": (lambda: model([helper.make_node("Add", ["x", "c"], ["t"]), helper.make_node("Relu", ["t"], ["y"])],
                              [per_channel()]), None),
    "Relu": (lambda: model([helper.make_node("Add", ["x", "c"], ["t"]), helper.make_node("Relu", ["t"], ["y"])],
                           [const("c", 0.0)]), None),
    "LeakyRelu": (lambda: one("LeakyRelu", alpha=0.125), "LeakyRelu"),
    "Clip": (lambda: one("Clip", "lo", "hi", inits=[const("lo", -1.0), const("hi", 1.0)]), "Clip"),
    "PRelu": (lambda: one("PRelu", "s", inits=[const("s", np.linspace(0.1, 0.3, 3).reshape(3, 1, 1))]), "PRelu"),
    "Sigmoid": (lambda: one("Sigmoid"), "Sigmoid"),
    "Tanh": (lambda: one("Tanh"), "Tanh"),
    "HardSigmoid": (lambda: one("HardSigmoid", alpha=0.2, beta=0.5), "HardSigmoid"),
    "Elu": (lambda: one("Elu", alpha=1.0), "Elu"),
    "TwoHardSigmoids": (lambda: model([helper.make_node("HardSigmoid", ["x"], ["a"], alpha=0.25, beta=0.5),
                                       helper.make_node("HardSigmoid", ["a"], ["y"], alpha=0.1, beta=0.4)]),
                        "HardSigmoid"),
    "Softplus": (lambda: one("Softplus"), "Softplus"),
    # The T3 softmax takes one pixel an item: 8 x 8 pixels stay on the CPU.
    "Softmax": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)]), None),
    "SoftmaxChannels": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[1, 10]), "Softmax"),
    # Every item of a batch, and a last axis that is the channel axis.
    "SoftmaxBatch": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[3, 20, 1, 1]),
                     "Softmax"),
    "SoftmaxLastAxis": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=-1)], shape=[1, 1000],
                                      opset=13), "Softmax"),
    # One reduce-max task covers one channel tile of 8192 channels: a wider
    # softmax stays on the CPU.
    "SoftmaxTileChannels": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[1, 8192]),
                            "Softmax"),
    "SoftmaxBeyondTile": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[1, 8193]), None),
    # A row or a column of 8 pixels is no one-pixel item either.
    "SoftmaxOneRow": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[1, 16, 1, 8]), None),
    "SoftmaxOneColumn": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=1)], shape=[1, 16, 8, 1]),
                         None),
    # Rows of one value (the last axis of one-pixel items) are not the channel
    # softmax the NPU runs: the build leaves it to the CPU.
    "SoftmaxPixelRows": (lambda: model([helper.make_node("Softmax", ["x"], ["y"], axis=-1)], shape=[1, 8, 1, 1]),
                         None),
    # A float16 LSTM stays on the CPU of a T3 build (the T3 convolution of its
    # projections takes int8 and int16 features only); an int8 build keeps
    # the layer in float16 on the CPU too.
    "LSTM": (lambda: lstm_model(), None),
    "LSTMNoBias": (lambda: lstm_model(bias=False), None),
    "LSTMSequence": (lambda: lstm_model(outputs=("y", "")), None),
    "LSTMBidirectional": (lambda: lstm_model(outputs=("y", ""), direction="bidirectional"), None),
    "LSTMStates": (lambda: lstm_model(T=5, H=16, outputs=("seq", "y", "c"), states=True), None),
    "LSTMInitialStates": (lambda: lstm_model(H=16, states=True), None),
    "LSTMWithoutStates": (lambda: lstm_model(H=16, outputs=("seq", "y", "c")), None),
    "LSTMWithoutBiasOrStates": (lambda: lstm_model(H=16, bias=False), None),
    "LSTMBidirectionalStates": (lambda: lstm_model(H=16, outputs=("y", ""), direction="bidirectional",
                                                   states=True, symmetric=True, gain=1.5), None),
}


# The rows whose operator the NPU refuses: it stays on the CPU, without tasks.
ON_THE_CPU = {"Softmax": "Softmax", "SoftmaxBeyondTile": "Softmax", "SoftmaxPixelRows": "Softmax",
              "SoftmaxOneRow": "Softmax", "SoftmaxOneColumn": "Softmax"}


def lstm_model(T=4, B=1, I=8, H=8, bias=True, outputs=("seq", "y"), direction="forward", states=False,
               symmetric=False, gain=0.5):
    """An ONNX LSTM; y is its output named in outputs (Y, Y_h, Y_c); an
    output named c is a second graph output; states: constant initial h
    and c."""
    rng = np.random.default_rng(3)
    D = 2 if direction == "bidirectional" else 1
    w = const("w", rng.uniform(-gain, gain, (D, 4 * H, I)))
    r = const("r", rng.uniform(-gain, gain, (D, 4 * H, H)))
    b = const("b", rng.uniform(-0.1, 0.1, (D, 8 * H)))
    if symmetric:
        # Ranges of equal ends: per-layer weights and states quantised with
        # zero point 0.
        for t in (w, r):
            a = numpy_helper.to_array(t).copy()
            a.flat[0], a.flat[1] = gain, -gain
            t.CopyFrom(numpy_helper.from_array(a, t.name))
    inits = [w, r, b] if bias else [w, r]
    inputs = ["x", "w", "r", "b" if bias else ""]
    if states:
        h0, c0 = rng.uniform(-0.5, 0.5, (2, D, B, H))
        if symmetric:
            h0.flat[0], h0.flat[1], c0.flat[0], c0.flat[1] = 0.5, -0.5, 0.5, -0.5
        inits += [const("h0", h0), const("c0", c0)]
        inputs += ["", "h0", "c0"]
    node = helper.make_node("LSTM", inputs, list(outputs), hidden_size=H, direction=direction)
    m = model([node], inits, shape=[T, B, I])
    if "c" in outputs:
        m.graph.output.append(helper.make_tensor_value_info("c", TensorProto.FLOAT, None))
    return m


def names():
    return sorted(MODELS)


def means_of(m):
    """Means and stds of the input: one a channel (of an image or a vector), one value of a sequence."""
    dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    channels = dims[1] if len(dims) in (2, 4) else 1
    return [[0] * channels], [[1] * channels]


# The float models with a T3 form of float16 data (Sigmoid and Tanh tables, ...).
FLOAT_TOLERANCE = 0.02


def config_for(mean=(0, 0, 0)):
    config, norm = _LIB.Config(), _LIB.Normalize()
    config.target, config.request_type = "CORVU T3", "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [list(mean)], [[1, 1, 1]], [[0, 1, 2]]
    return config, norm


def float_build(m):
    config, norm = config_for()
    out = _LIB.Model()
    out.onnx_model = m.SerializeToString()
    assert _LIB.build(config, norm, out) == 0, _LIB.last_errors()
    return out.qelv_model


def float_simulate(m, x, tmp_path):
    config, norm = config_for()
    dumps = str(tmp_path / "dumps") + "/"
    os.makedirs(dumps, exist_ok=True)
    config.dump_dir = dumps
    config.verbose_level = 4  # the level from which the outputs are dumped
    status = _LIB.simulator(config, norm, m.SerializeToString(), [np.ascontiguousarray(x.transpose(0, 2, 3, 1) if x.ndim == 4 else x)])
    assert status == 0, _LIB.last_errors()
    return dumped_output(dumps, "y")


def operators(data, tmp_path):
    assert _LIB._model.load(data, check_platform=False)["ok"]
    doc = flatc_json(split_container(data)[1], tmp_path)
    return {o["Type"]: o for o in doc["Subgraphs"][0]["Operators"]}


def sample(seed=0, m=None):
    shape = SHAPE if m is None else [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    return np.random.default_rng(seed).uniform(-2, 2, shape).astype(np.float32)


@pytest.mark.parametrize("name", names())
def test_float_model_on_the_host_equals_onnx_runtime(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = MODELS[name][0]()
    x = sample(0, m)
    want = ort_session(m.SerializeToString()).run(None, {"x": x})[0]
    got = float_simulate(m, x, tmp_path).reshape(want.shape)
    assert np.abs(got - want).max() <= FLOAT_TOLERANCE * max(1.0, np.abs(want).max()), name


# A float Clip whose lower bound is not 0: the sub-stages' adders would move
# the values by whole numbers and the upper bound would stand max above the
# moved floor (Clip(-1, 0) for Clip(-1, 1)); its int8 form runs on the NPU.
FLOAT_ON_THE_CPU = {"Clip"}


@pytest.mark.parametrize("model_type", ["mini", "full"])
@pytest.mark.parametrize("name", names())
def test_float_model_compiles_for_zv0710(name, model_type, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    m, npu_type = MODELS[name][0](), MODELS[name][1]
    data = float_build(m)
    assert len(data) > 0
    if model_type == "full" and (npu_type or name in ON_THE_CPU):
        op = operators(data, tmp_path)[npu_type or ON_THE_CPU[name]]
        on_the_npu = op.get("ExecTarget") == NPU and bool(op.get("Tasks"))
        assert on_the_npu == (bool(npu_type) and name not in FLOAT_ON_THE_CPU), name


# The int8 models: the host run of the compiled model beside the QDQ model of
# its quantisation table.
INT8 = ["AddFeatures", "Mul", "Min", "Relu", "LeakyRelu", "Clip", "PRelu", "Sigmoid", "Tanh", "HardSigmoid",
        "Softmax", "SoftmaxChannels", "SoftmaxBatch", "SoftmaxPixelRows", "LSTM", "LSTMNoBias", "LSTMSequence", "LSTMBidirectional", "Add", "Sub",
        "AddRelu", "Max", "TwoHardSigmoids"]


def int8_build(name, tmp_path, count, method="channel"):
    """The model quantised on count samples (weights per channel or per
    layer) and compiled for zv0710; the samples."""
    m = MODELS[name][0]()
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    samples = [sample(seed, m) for seed in range(count)]
    means, stds = means_of(m)
    return Int8Build(path, write_dataset(tmp_path, samples), means, stds, method=method, platform="zv0710"), samples


@pytest.mark.parametrize("name", INT8)
def test_int8_model_on_the_host_is_within_two_steps_of_its_qdq_model(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    build, samples = int8_build(name, tmp_path, 4)
    step = build.step("y")
    for x in samples[:2]:
        got = build.simulate([x], tmp_path)["y"]
        want = build.reference({"x": x})["y"]
        bound = 2.00001 * step if step else FLOAT_TOLERANCE * max(1.0, np.abs(want).max())
        assert np.abs(got.reshape(want.shape) - want).max() <= bound, name


@pytest.mark.parametrize("name", ["SoftmaxChannels", "SoftmaxBatch"])
def test_int8_softmax_is_compiled_for_the_npu_in_a_full_model(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    build, _ = int8_build(name, tmp_path, 2)
    op = operators(build.qelv, tmp_path)["Softmax"]
    assert op.get("ExecTarget") == NPU and op.get("Tasks"), name


def test_every_table_activation_is_linked_to_its_own_table_in_a_full_model(tmp_path, monkeypatch):
    """Two HardSigmoids of other slopes: each operator's first task names the
    look-up table the model build links it to, and the two tables differ."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    build, _ = int8_build("TwoHardSigmoids", tmp_path, 2)
    assert _LIB._model.load(build.qelv, check_platform=False)["ok"]
    graph = flatc_json(split_container(build.qelv)[1], tmp_path)["Subgraphs"][0]
    linked = [graph["Tensors"][o["Tasks"][0].get("LutTensor", 0)]["Name"]
              for o in graph["Operators"] if o["Type"] == "HardSigmoid"]
    assert len(linked) == 2 and len(set(linked)) == 2 and all(n.startswith("HardSigmoid[") for n in linked)


# The int8 LSTMs the T3 NPU runs: the integer chain of the layer (int8
# projections into int32, int16 gates and cell, the hidden state narrowed to
# int8 every step), for weights quantised per layer, with initial states and
# bias or without them (the compiler gives the layer zeroed ones).
LSTM_ON_THE_NPU = ["LSTMInitialStates", "LSTMStates", "LSTMWithoutStates", "LSTMWithoutBiasOrStates",
                   "LSTMBidirectionalStates"]


@pytest.mark.parametrize("model_type", ["mini", "full"])
@pytest.mark.parametrize("name", LSTM_ON_THE_NPU)
def test_int8_lstm_is_compiled_for_the_npu_with_its_tasks(name, model_type, tmp_path, monkeypatch):
    from test_emit_t3_models import mini_operators

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    build, _ = int8_build(name, tmp_path, 2, method="layer")
    if model_type == "mini":
        lstm = [o for o in mini_operators(build.qelv) if o["type"] in ("LSTM", "cxLSTM")]
        assert lstm and all(o["target"] != "CPU" and o["taskinfo"]["task_number"] > 0 for o in lstm), lstm
    else:
        ops = operators(build.qelv, tmp_path)
        op = ops.get("LSTM", ops.get("cxLSTM"))
        assert op and op.get("ExecTarget") == NPU and op.get("Tasks"), (name, sorted(ops))


@pytest.mark.parametrize("model_type", ["mini", "full"])
@pytest.mark.parametrize("name", [
    "LSTMInitialStates",
    "LSTMStates",
    "LSTMWithoutStates",
    "LSTMWithoutBiasOrStates",
    "LSTMBidirectionalStates",
])
def test_int8_lstm_on_the_npu_stays_within_two_steps_of_its_qdq_model(name, model_type, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    build, samples = int8_build(name, tmp_path, 4, method="layer")
    for x in samples[:2]:
        got = build.simulate([x], tmp_path)
        want = build.reference({"x": x})
        for out in build.outputs:
            bound = 2.00001 * build.step(out)
            assert np.abs(got[out].reshape(want[out].shape) - want[out]).max() <= bound, (name, out)
