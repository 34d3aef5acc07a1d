"""The Lite register emitter (zq1410, zq1420): its frame in a whole build,
the support-query pass, the kinds it never emits and the checks that stop
the compilation."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from conftest import load_libqelvc
from test_model_file import flatc_json, split_container
from v2_tasks import model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
LITE = "CORVU Lite"
F32, F16, I8 = 1, 10, 3


def emit(nodes, inputs, outputs, tensors=None, initializers=(), opset=13, **options):
    options.setdefault("target", LITE)
    return _LIB._emit.emit_model(model(nodes, inputs, outputs, initializers, opset), tensors=tensors or {},
                                 options=options)


def conv_relu():
    w = numpy_helper.from_array(np.random.default_rng(0).random((8, 3, 3, 3)).astype(np.float32), "w")
    g = oh.make_graph([oh.make_node("Conv", ["x", "w"], ["t"], pads=[1, 1, 1, 1]),
                       oh.make_node("Relu", ["t"], ["y"])], "g",
                      [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], [w])
    return onnx.shape_inference.infer_shapes(oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)]))


def float_build(m, target=LITE):
    config, norm, out = _LIB.Config(), _LIB.Normalize(), _LIB.Model()
    config.target, config.request_type = target, "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    out.onnx_model = m.SerializeToString()
    assert _LIB.build(config, norm, out) == 0, _LIB.last_errors()
    return out.qelv_model


def test_a_lite_build_reads_back_and_every_npu_operator_has_tasks(tmp_path):
    data = float_build(conv_relu())
    assert _LIB._model.load(data, check_platform=False)["ok"]
    doc = flatc_json(split_container(data)[1], tmp_path)
    for op in doc["Subgraphs"][0]["Operators"]:
        if op.get("ExecTarget") == 2:
            assert op.get("Tasks"), op["Type"]


def test_the_query_pass_records_nothing():
    r = emit([oh.make_node("Relu", ["x"], ["y"])], [("x", F16, [1, 4, 4, 4])],
             [("y", F16, [1, 4, 4, 4])], query=True)
    assert r["status"] == 0 and not any(o["recorded"] for o in r["operators"])


@pytest.mark.parametrize("kind, attrs", [("Exp", {}), ("Sqrt", {}), ("Flatten", {}), ("Softmax", {}),
                                         ("Cast", {"to": F16})])
def test_kinds_the_lite_npu_never_runs(kind, attrs):
    r = emit([oh.make_node(kind, ["x"], ["y"], **attrs)], [("x", F16, [1, 4, 4, 4])],
             [("y", F16, [1, 4, 4, 4] if kind != "Flatten" else [1, 64])])
    assert r["status"] == 0, r["error"]
    assert not [o for o in r["operators"] if o["type"] == kind and o["recorded"]]


def test_softmax_only_reserves_its_output():
    r = emit([oh.make_node("Softmax", ["x"], ["y"], axis=1)], [("x", F16, [1, 4, 4, 4])],
             [("y", F16, [1, 4, 4, 4])], opset=11)
    assert [o["type"] for o in r["operators"]][1] == "Softmax"
    assert r["values"]["y"]["size"] >= 64 * 2 and not r["operators"][1]["recorded"]


@pytest.mark.parametrize("shape, channels, kind, align", [
    ([1, 3, 8, 8], 3, I8, 8),      # 64 / 8
    ([1, 4, 8, 8], 4, F16, 1),     # 4 x 16 = 64 bits: no change
    ([1, 3, 8, 8], 3, F16, 4),
    ([1, 3, 8], 3, I8, 1),         # not 4-D
])
def test_input_channel_alignment(shape, channels, kind, align):
    r = emit([oh.make_node("Relu", ["x"], ["y"])], [("x", kind, shape)], [("y", kind, shape)])
    assert r["status"] == 0, r["error"]
    q = emit([oh.make_node("Relu", ["x"], ["y"])], [("x", kind, shape)], [("y", kind, shape)], query=True)
    # The emission pass aligns the model input; the query pass leaves it.
    assert r["values"]["x"]["width_align"] == align and q["values"]["x"]["width_align"] == 1


@pytest.mark.parametrize("node, inputs, message", [
    (oh.make_node("ReduceMean", ["x"], ["y"], axes=[1]), [("x", F16, [1, 2, 3, 4, 5])],
     "Meet unsupported dims in reducemean, dims: 5"),
    (oh.make_node("Greater", ["x", "z"], ["y"]), [("x", F16, [1, 3, 4, 4]), ("z", F16, [3, 1, 1])],
     "Greater: unsupport input elems: 48 vs 3"),
])
def test_validating_visits_stop_the_compilation(node, inputs, message):
    r = emit([node], inputs, [("y", F16, None)])
    assert r["status"] != 0 and message in str(r["error"])


@pytest.mark.parametrize("other", [[4], [1, 3, 4, 4], [1]])
def test_comparisons_the_cpu_takes(other):
    r = emit([oh.make_node("Less", ["x", "z"], ["y"])], [("x", F16, [1, 3, 4, 4]), ("z", F16, other)],
             [("y", TensorProto.BOOL, [1, 3, 4, 4])])
    assert r["status"] == 0, r["error"]
