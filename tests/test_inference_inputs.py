"""What ``inference`` takes as a model's inputs, on the quantisation
simulator and on the compiler's host run: inputs of no axes, the element
types each back-end runs, and the inputs of a cut model in the order that
the user named them."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _save(tmp_path, nodes, inputs, outputs, name="m.onnx", initializers=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / name)
    onnx.save(model, path)
    return path


def _ort(path, feed):
    return ort_session(path).run(None, feed)


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("target", [None, "compiler"], ids=["simulator", "compiler"])
def test_an_input_of_no_axes_runs_and_gives_an_output_of_no_axes(quantise, target, tmp_path):
    path = _save(tmp_path, [helper.make_node("Mul", ["x", "x"], ["y"]), helper.make_node("Sigmoid", ["y"], ["z"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [])],
                 [helper.make_tensor_value_info("z", TensorProto.FLOAT, [])])
    dataset = None
    if quantise:
        for k, v in enumerate((0.7, -1.3, 1.6)):
            np.save(str(tmp_path / "x{}.npy".format(k)), np.array(v, np.float32))
        dataset = str(tmp_path / "ds.txt")
        with open(dataset, "w") as f:
            f.write("x0.npy\nx1.npy\nx2.npy\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset) == 0
        assert q.init_runtime(target=target) == 0
        x = np.array(1.1, np.float32)
        got = q.inference([x])
    finally:
        q.release()
    assert got is not None and len(got) == 1
    assert isinstance(got[0], np.ndarray) and got[0].shape == ()
    np.testing.assert_allclose(got[0], _ort(path, {"x": x})[0], atol=2e-2 if quantise else 2e-3)


@pytest.mark.parametrize("target", [None, "compiler"], ids=["simulator", "compiler"])
@pytest.mark.parametrize("given", [(3,), (1,), (1, 1)], ids=["three", "one", "one by one"])
def test_an_input_of_no_axes_refuses_an_array_of_axes_in_the_check(target, given, tmp_path, errors):
    path = _save(tmp_path, [helper.make_node("Sigmoid", ["x"], ["z"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [])],
                 [helper.make_tensor_value_info("z", TensorProto.FLOAT, [])])
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target=target) == 0
        assert q.inference([np.full(given, 0.5, np.float32)]) is None
    finally:
        q.release()
    refusal = "The shape of inputs[0] is {}, but the model input 'x' takes []!".format(list(given))
    assert [m for lvl, m in errors if lvl == "e"] == [refusal]


def _two_input_model(tmp_path):
    """y = relu(a) - b: cut at t = relu(a), the model input b stays and
    comes first in the cut file, before the new input t."""
    return _save(tmp_path, [helper.make_node("Relu", ["a"], ["t"]), helper.make_node("Sub", ["t", "b"], ["y"])],
                 [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4]) for n in ("a", "b")],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])


@pytest.mark.parametrize("target", [None, "compiler"], ids=["simulator", "compiler"])
@pytest.mark.parametrize("inputs, unlisted", [(["t", "b"], False), (["t"], True)], ids=["named", "unlisted"])
def test_a_cut_model_takes_its_inputs_in_the_order_of_inputs(target, inputs, unlisted, tmp_path, errors):
    path = _two_input_model(tmp_path)
    t = np.arange(4, dtype=np.float32).reshape(1, 4)
    b = np.full((1, 4), 10.0, np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path, inputs=inputs, input_size_list=[[1, 4]] * len(inputs), outputs=["y"]) == 0
        assert [i.name for i in q.qelv_base.ir.model.graph.input][:2] == ["t", "b"]
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target=target) == 0
        got = q.inference([t, b])
    finally:
        q.release()
    np.testing.assert_allclose(got[0], t - b)
    assert logged(errors, "The cut model keeps the model input(s) 'b', which inputs=['t'] does not name",
                  "w") == unlisted


def test_the_dataset_lines_of_a_cut_model_follow_the_order_of_inputs(tmp_path):
    path = _two_input_model(tmp_path)
    rng = np.random.default_rng(0)
    lines = []
    for k in range(3):
        np.save(str(tmp_path / "t{}.npy".format(k)), rng.uniform(0, 3, (1, 4)).astype(np.float32))
        np.save(str(tmp_path / "b{}.npy".format(k)), rng.uniform(100, 200, (1, 4)).astype(np.float32))
        lines.append("t{0}.npy b{0}.npy".format(k))
    (tmp_path / "ds.txt").write_text("\n".join(lines) + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path, inputs=["t", "b"], input_size_list=[[1, 4], [1, 4]], outputs=["y"]) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "ds.txt")) == 0
        tab = q.qelv_base.quantizer.quant_tab
        # The calibration read the first file of each line as t.
        assert 0 <= tab["t"]["min"][0] and tab["t"]["max"][0] <= 3
        assert 100 <= tab["b"]["min"][0] and tab["b"]["max"][0] <= 200
    finally:
        q.release()


def _typed_input_model(tmp_path, elem_type):
    """relu(float(x)) of a 4-D input x of the given element type."""
    nodes = [helper.make_node("Relu", ["x"], ["y"])] if elem_type == TensorProto.FLOAT else [
        helper.make_node("Cast", ["x"], ["c"], to=TensorProto.FLOAT), helper.make_node("Relu", ["c"], ["y"])]
    return _save(tmp_path, nodes, [helper.make_tensor_value_info("x", elem_type, [1, 3, 4, 4])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])])


@pytest.mark.parametrize("elem_type, dtype, takes", [
    (TensorProto.FLOAT, "float32", None),
    (TensorProto.FLOAT, "float16", None),
    (TensorProto.FLOAT, "uint8", None),
    (TensorProto.FLOAT, "int8", "float32 or float16 or uint8"),
    (TensorProto.FLOAT, "int64", "float32 or float16 or uint8"),
    (TensorProto.FLOAT, "bool", "float32 or float16 or uint8"),
    # A type the host run takes for no input is refused with the list of this input, the one the check applies.
    (TensorProto.FLOAT, "uint16", "float32 or float16 or uint8"),
    (TensorProto.INT64, "uint32", "int64"),
    (TensorProto.INT64, "int64", None),
    (TensorProto.INT64, "float32", "int64"),
    (TensorProto.INT64, "int32", "int64"),
])
def test_the_compiler_target_runs_or_refuses_an_input_type_by_name(elem_type, dtype, takes, tmp_path, errors):
    """An array the host run takes runs as the model computes it (ONNX
    Runtime given the array in the model input's type); any other is refused
    before the run, naming the input and the types it takes."""
    path = _typed_input_model(tmp_path, elem_type)
    x = (np.arange(48).reshape(1, 3, 4, 4) % 7 - 2).astype(dtype)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], "nchw")
    finally:
        q.release()
    model_dtype = helper.tensor_dtype_to_np_dtype(elem_type)
    if takes is None:
        np.testing.assert_allclose(got[0], _ort(path, {"x": x.astype(model_dtype)})[0], atol=1e-2)
    else:
        assert got is None
        assert logged(errors, "The model input 'x' (inputs[0], {} in the model) takes {} arrays on the compiler's "
                      "host run, but inputs[0] holds {} values!".format(np.dtype(model_dtype).name, takes, dtype))
        assert not logged(errors, "qelvc.simulator fail!")


@pytest.mark.parametrize("dtype, takes", [("float32", True), ("uint8", True), ("float16", True),
                                          ("int8", False)])
def test_the_compiler_target_feeds_a_float16_model_input_float_and_image_arrays(dtype, takes, tmp_path, errors):
    """A model input recorded as float16 (as the import of a quantisation-
    aware-trained float16 model records its inputs) is a float input: the
    host run takes float32, float16 and uint8 arrays for it and gives ONNX
    Runtime's result; an int8 array is refused before the run."""
    path = _typed_input_model(tmp_path, TensorProto.FLOAT)
    x = (np.arange(48).reshape(1, 3, 4, 4) % 7).astype(dtype)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        q.qelv_base.inputs_meta["attrs"]["x"]["dtype"] = "float16"
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], "nchw")
    finally:
        q.release()
    if takes:
        assert got is not None, errors
        np.testing.assert_allclose(got[0], _ort(path, {"x": x.astype(np.float32)})[0], atol=1e-2)
    else:
        assert got is None
        assert logged(errors, "The model input 'x' (inputs[0], float16 in the model) takes float32 or float16 or "
                      "uint8 arrays on the compiler's host run, but inputs[0] holds int8 values!")
