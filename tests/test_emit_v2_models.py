"""Whole models of the element-wise operators, Clip, Transpose, Reshape,
MatMul and layer normalisation compiled for zq1530: float models through libqelvc.build, int8 models as
users build them (load, calibrate, build, export). The compiled operator of
each runs on the NPU with its tasks."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc
from doubles import make_args
from quant_support import write_dataset
from test_model_file import flatc_json, split_container

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
SHAPE = [1, 3, 8, 8]
NPU = 2


def model(nodes, inits=(), shape=SHAPE, out=None):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, out or shape)],
                          list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    return onnx.shape_inference.infer_shapes(m)


def per_channel():
    return numpy_helper.from_array(np.linspace(-1, 1, 3).astype(np.float32).reshape(1, 3, 1, 1), "c")


def weights(shape):
    return numpy_helper.from_array(
        np.random.default_rng(0).standard_normal(shape).astype(np.float32) * 0.1, "w")


def scalar(name, value):
    return numpy_helper.from_array(np.float32(value), name)


MODELS = {
    "Add": lambda: model([helper.make_node("Add", ["x", "c"], ["y"])], [per_channel()]),
    "Sub": lambda: model([helper.make_node("Sub", ["c", "x"], ["y"])], [scalar("c", 0.5)]),
    "Mul": lambda: model([helper.make_node("Mul", ["x", "c"], ["y"])], [per_channel()]),
    "Max": lambda: model([helper.make_node("Max", ["x", "c"], ["y"])], [scalar("c", -0.25)]),
    "Min": lambda: model([helper.make_node("Min", ["c", "x"], ["y"])], [per_channel()]),
    "Clip": lambda: model([helper.make_node("Clip", ["x", "lo", "hi"], ["y"])],
                          [scalar("lo", -1.0), scalar("hi", 1.0)]),
    "AddRelu": lambda: model([helper.make_node("Add", ["x", "c"], ["t"]),
                              helper.make_node("Relu", ["t"], ["y"])], [per_channel()]),
    "Transpose": lambda: model([helper.make_node("Transpose", ["x"], ["y"], perm=[0, 2, 3, 1])],
                               out=[1, 8, 8, 3]),
    # One matrix product per channel.
    "MatMul": lambda: model([helper.make_node("MatMul", ["x", "w"], ["y"])],
                            [weights([1, 16, 64, 48])], shape=[1, 16, 32, 64], out=[1, 16, 32, 48]),
    "Reshape": lambda: model([helper.make_node("Reshape", ["x", "s"], ["y"])],
                             [numpy_helper.from_array(np.array([1, 3, 4, 16], np.int64), "s")],
                             out=[1, 3, 4, 16]),
}


def operators(data, tmp_path):
    assert _LIB._model.load(data, check_platform=False)["ok"]
    doc = flatc_json(split_container(data)[1], tmp_path)
    return {o["Type"]: o for o in doc["Subgraphs"][0]["Operators"]}


def float_build(m):
    config, norm, out = _LIB.Config(), _LIB.Normalize(), _LIB.Model()
    config.target, config.request_type = "CORVU v2", "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    out.onnx_model = m.SerializeToString()
    assert _LIB.build(config, norm, out) == 0, _LIB.last_errors()
    return out.qelv_model


def build_file(path, tmp_path, quantise, dataset=None, **config):
    """A model file built as users build it (configure, load, build, export):
    the .qelv bytes."""
    from qelv.api.qelv_base import QELVBase

    b = QELVBase(".", False)
    try:
        assert b.config(make_args(target_platform="zq1530", **config)) == 0
        assert b.load_onnx(path, None, None, None) == 0
        assert b.build(quantise, dataset) == 0
        assert b.export_qelv(str(tmp_path / "m.qelv")) == 0
    finally:
        b.release()
    return (tmp_path / "m.qelv").read_bytes()


def int8_build(m, tmp_path):
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    n, c, h, w = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    dataset, _ = write_dataset(tmp_path, (n, h, w, c), 4)
    return build_file(path, tmp_path, True, dataset)


@pytest.mark.parametrize("precision", ["float16", "int8"])
@pytest.mark.parametrize("name", sorted(MODELS))
def test_compiled_for_the_npu(tmp_path, monkeypatch, name, precision):
    monkeypatch.chdir(tmp_path)
    m = MODELS[name]()
    data = float_build(m) if precision == "float16" else int8_build(m, tmp_path)
    op = operators(data, tmp_path)[name]
    assert op.get("ExecTarget") == NPU and op.get("Tasks"), name


@pytest.mark.parametrize("affine", [False, True])
def test_layer_norm_compiled_for_the_npu(tmp_path, affine):
    inits = []
    if affine:
        inits = [numpy_helper.from_array(np.linspace(0.5, 2, 3 * 64).astype(np.float32).reshape(3, 8, 8), "g"),
                 numpy_helper.from_array(np.zeros((3, 8, 8), np.float32), "b")]
    node = helper.make_node("cxLayerNorm", ["x"] + (["g", "b"] if affine else []), ["y"],
                            elementwise_affine=int(affine), eps=1e-5, normalized_shape=[3, 8, 8])
    op = operators(float_build(model([node], inits)), tmp_path)["cxLayerNorm"]
    assert op.get("ExecTarget") == NPU and len(op["Tasks"]) > 20


def _layer_norm_case(shape, axes):
    """A layer norm's ONNX pattern over axes (the build fuses it into one
    cxLayerNorm) and its ONNX Runtime result, as the graph road takes a case."""
    import types

    import attribute_sweep as sweep

    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=axes), helper.make_node("Sub", ["x", "m"], ["d"]),
             helper.make_node("Pow", ["d", "two"], ["p"]), helper.make_node("ReduceMean", ["p"], ["v"], axes=axes),
             helper.make_node("Add", ["v", "eps"], ["ve"]), helper.make_node("Sqrt", ["ve"], ["s"]),
             helper.make_node("Div", ["d", "s"], ["y"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [scalar("two", 2.0), scalar("eps", 1e-5)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    x = (np.random.default_rng(2).standard_normal(shape) * 2 - 0.5).astype(np.float32)
    return types.SimpleNamespace(name=str(shape), model=m, data_sets=[([x], sweep._reference(m, [x]))])


@pytest.mark.parametrize("shape, axes", [([1, 32, 40, 16], [1, 2, 3]), ([1, 640, 32], [1, 2]),
                                         ([1, 16, 24, 24], [1, 2, 3])])
def test_a_layer_norm_over_more_than_8192_values_builds_and_computes_its_model(shape, axes, tmp_path, monkeypatch):
    """Its broadcasts write 8192 channels a task, each task's own count in
    0x403C bits 16-28, where the field took the whole (9216, 20480) and the
    build refused the model; both host runs compute what ONNX Runtime does."""
    import node_cases_road as road

    monkeypatch.chdir(tmp_path)
    row = road.run_case(_layer_norm_case(shape, axes), str(tmp_path), "zq1530")
    assert (row["result"], row["simulator"]) == ("match", "match"), row


# ---------------------------------------------------------------- recurrent layers


def user_build(path, tmp_path, quantise):
    """A sequence model file built as users build it, calibrated (when
    quantised) on two random sequences."""
    m = onnx.load(path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    dataset = None
    if quantise:
        rng = np.random.default_rng(0)
        lines = []
        for i in range(2):
            np.save(tmp_path / ("s%d.npy" % i), rng.standard_normal(shape).astype(np.float32))
            lines.append("s%d.npy" % i)
        (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
        dataset = str(tmp_path / "dataset.txt")
    return build_file(path, tmp_path, quantise, dataset, mean_values=[[0]], std_values=[[1]])


def pytorch_export(kind, hidden, path, steps=5):
    import torch

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.rnn = getattr(torch.nn, kind)(8, hidden)

        def forward(self, x):
            return self.rnn(x)[0]

    torch.manual_seed(0)
    torch.onnx.export(Net().eval(), (torch.randn(steps, 1, 8),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


def layer_and_inputs(data, tmp_path, kind):
    assert _LIB._model.load(data, check_platform=False)["ok"]
    graph = flatc_json(split_container(data)[1], tmp_path)["Subgraphs"][0]
    op = next(o for o in graph["Operators"] if o["Type"] == kind)
    return op, [graph["Tensors"][i] for i in op["Inputs"]]


@pytest.mark.filterwarnings("ignore")  # the exporter's tracing notes
@pytest.mark.parametrize("hidden", [16, 20])
def test_pytorch_lstm_runs_on_the_npu(tmp_path, monkeypatch, hidden):
    """A float LSTM export (batch 1, 5 steps) compiles with its layer on the
    NPU as the cxLSTM the rules make of it: the weights packed by gate, the
    compute zone its twelfth input."""
    monkeypatch.chdir(tmp_path)
    pytorch_export("LSTM", hidden, str(tmp_path / "m.onnx"))
    op, inputs = layer_and_inputs(user_build(str(tmp_path / "m.onnx"), tmp_path, False), tmp_path, "cxLSTM")
    assert op.get("ExecTarget") == NPU and len(op["Tasks"]) > 100
    zone = inputs[11]
    # 24 zones and 2 per gate and time step (5 rounded up to 8) of 64 bytes.
    assert zone["Name"].endswith("_compute_zone") and zone["Dims"] == [1, 1, 24 + 2 * 4 * 8, hidden]
    assert zone["Size"] == 2 * (24 + 2 * 4 * 8) * 64
    for w in inputs[1:3]:  # four gate blocks of one block record
        assert len(w["Dims"]) == 6 and w["Dims"][0] * 2 == w["Size"]


@pytest.mark.filterwarnings("ignore")  # the exporter's tracing notes
def test_an_int8_lstm_export_still_builds(tmp_path, monkeypatch):
    # The quantised chain is not emitted: the layer runs on the CPU.
    monkeypatch.chdir(tmp_path)
    pytorch_export("LSTM", 16, str(tmp_path / "m.onnx"))
    op, _ = layer_and_inputs(user_build(str(tmp_path / "m.onnx"), tmp_path, True), tmp_path, "cxLSTM")
    assert op.get("ExecTarget") != NPU


def test_onnx_gru_runs_on_the_npu(tmp_path):
    """An ONNX GRU (float, batch 1, initial state, gates as ONNX orders
    them) compiles with its layer on the NPU."""
    rng = np.random.default_rng(0)
    h, k, t = 16, 8, 3
    inits = [numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n)
             for n, s in (("W", (1, 3 * h, k)), ("R", (1, 3 * h, h)), ("B", (1, 6 * h)), ("h0", (1, 1, h)))]
    node = helper.make_node("GRU", ["x", "W", "R", "B", "", "h0"], ["y", "y_h"], hidden_size=h)
    m = model([node], inits, shape=[t, 1, k], out=[t, 1, 1, h])
    op, inputs = layer_and_inputs(float_build(m), tmp_path, "GRU")
    assert op.get("ExecTarget") == NPU and op.get("Tasks")
    assert inputs[6]["Name"] == "y_compute_zone"


@pytest.mark.filterwarnings("ignore")  # the exporter's tracing notes
@pytest.mark.parametrize("hidden, npu", [(32, True), (16, False)])
def test_pytorch_gru_runs_on_the_npu_when_its_gates_fill_their_zones(tmp_path, monkeypatch, hidden, npu):
    """PyTorch exports GRUs with linear_before_reset: the one recurrent
    product of the three gates lands in their zones when a gate's float32
    vector fills two zones (hidden size a multiple of 32); other sizes run
    on the CPU and the build goes on."""
    monkeypatch.chdir(tmp_path)
    pytorch_export("GRU", hidden, str(tmp_path / "m.onnx"))
    (gru,) = [n for n in onnx.load(str(tmp_path / "m.onnx")).graph.node if n.op_type == "GRU"]
    assert helper.get_node_attr_value(gru, "linear_before_reset") == 1
    op, inputs = layer_and_inputs(user_build(str(tmp_path / "m.onnx"), tmp_path, False), tmp_path, "GRU")
    assert (op.get("ExecTarget") == NPU and len(op["Tasks"]) > 50) == npu
    assert inputs[6]["Name"].endswith("_compute_zone")


@pytest.mark.parametrize("mode", [None, "DCR", "CRD"])
def test_space_to_depth_is_left_to_the_cpu(tmp_path, mode):
    """The NPU has no SpaceToDepth: in either channel order the operator is
    compiled for the CPU, whose computation reads the order."""
    attrs = {} if mode is None else {"mode": mode}
    m = model([helper.make_node("SpaceToDepth", ["x"], ["y"], blocksize=2, **attrs)],
              out=[1, 12, 4, 4])
    op = operators(float_build(m), tmp_path)["SpaceToDepth"]
    assert op.get("ExecTarget") != NPU and not op.get("Tasks")
