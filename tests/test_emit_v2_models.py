"""Whole models of the element-wise operators, Clip, Transpose, Reshape,
MatMul and layer normalisation compiled for zq1530: float models through libqelvc.build, int8 models as
users build them (load, calibrate, build, export). The compiled operator of
each runs on the NPU with its tasks."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc
from doubles import make_args
from quant_support import write_dataset
from test_model_file import flatc_json, split_container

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


def int8_build(m, tmp_path):
    from qelv.api.qelv_base import QELVBase

    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    n, c, h, w = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    dataset, _ = write_dataset(tmp_path, (n, h, w, c), 4)
    b = QELVBase(".", False)
    try:
        assert b.config(make_args(target_platform="zq1530")) == 0
        assert b.load_onnx(path, None, None, None) == 0
        assert b.build(True, dataset) == 0
        assert b.export_qelv(str(tmp_path / "m.qelv")) == 0
    finally:
        b.release()
    return (tmp_path / "m.qelv").read_bytes()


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
