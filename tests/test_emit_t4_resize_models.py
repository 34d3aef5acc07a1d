"""Whole models compiled for CORVU T4 (the graph of zq1530's road, handed to
libqelvc.build with the T4 target, as test_emit_t4_models builds them) whose
nearest Resize or cxDataConvert runs on the NPU: the compiled model's
operator list shows it with its tasks, float builds run on the host give
ONNX Runtime's outputs within float16 tolerance, int8 builds the QDQ model's
of the same quantisation table within 2 quantisation steps."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_emit_t4_models import float_check, int8_check  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
SHAPE = [1, 3, 8, 8]
# At optimisation level 3 the road turns a nearest doubling of both axes
# into a depthwise ConvTranspose: level 2 keeps the Resize.
KEEP_RESIZE = {"optimization_level": 2}


def save(nodes, inits, path):
    g = helper.make_graph(nodes, "m", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)],
                                                            ir_version=7))
    onnx.save(m, path)
    return path


def weight(rng, name, shape):
    return numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)


def resize_model(tmp_path, form):
    """conv -> relu -> nearest Resize (by sizes [24, 16] from 8 x 8, or by
    factor 2) -> conv."""
    rng = np.random.default_rng(7)
    inits = [weight(rng, "w1", (16, 3, 3, 3)), weight(rng, "w2", (8, 16, 3, 3)),
             numpy_helper.from_array(np.zeros(0, np.float32), "roi")]
    if form == "sizes":
        inits += [numpy_helper.from_array(np.zeros(0, np.float32), "sc"),
                  numpy_helper.from_array(np.array([1, 16, 24, 16], np.int64), "sz")]
        resize = helper.make_node("Resize", ["r", "roi", "sc", "sz"], ["u"], mode="nearest")
    else:
        inits.append(numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "sc"))
        resize = helper.make_node("Resize", ["r", "roi", "sc"], ["u"], mode="nearest",
                                  coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["a"], ["r"]),
             resize, helper.make_node("Conv", ["u", "w2"], ["y"], pads=[1, 1, 1, 1])]
    return save(nodes, inits, os.path.join(str(tmp_path), "resize_%s.onnx" % form))


def chain_model(tmp_path):
    """Three 3 x 3 convolutions with Relus between them (tensors r and s)."""
    rng = np.random.default_rng(8)
    inits = [weight(rng, "w1", (16, 3, 3, 3)), weight(rng, "w2", (16, 16, 3, 3)), weight(rng, "w3", (8, 16, 3, 3))]
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("Conv", ["r", "w2"], ["b"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["b"], ["s"]),
             helper.make_node("Conv", ["s", "w3"], ["y"], pads=[1, 1, 1, 1])]
    return save(nodes, inits, os.path.join(str(tmp_path), "chain.onnx"))


def samples(seed):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(SHAPE).astype(np.float32) for _ in range(3)]


@pytest.mark.parametrize("form", ["sizes", "factor"])
def test_nearest_resize_on_the_npu_float(tmp_path, form):
    ops = float_check(resize_model(tmp_path, form), [0.0] * 3, [1.0] * 3, samples(4)[:1], tmp_path,
                      options=KEEP_RESIZE)
    assert "Resize" in [o["Type"] for o in ops], [o["Type"] for o in ops]


@pytest.mark.parametrize("form", ["sizes", "factor"])
def test_nearest_resize_on_the_npu_int8(tmp_path, form):
    xs = samples(6)
    build = Int8Build(resize_model(tmp_path, form), write_dataset(tmp_path, xs), [[0.0] * 3], [[1.0] * 3],
                      options=KEEP_RESIZE)
    ops = int8_check(build, lambda x: {build.inputs[0]: x}, xs[:1], tmp_path)
    assert "Resize" in [o["Type"] for o in ops], [o["Type"] for o in ops]


# Layers made int16 or float16 by the hybrid table: the conversions of their
# int8 inputs widen on the NPU; those back to int8 narrow, which T4 leaves to
# the CPU.
@pytest.mark.parametrize("layers, widenings", [({"r": "int16"}, 1), ({"r": "int16", "s": "int16"}, 2),
                                               ({"r": "float16"}, 1), ({"r": "int16", "s": "float16"}, 2)])
def test_widening_conversions_on_the_npu_int8(tmp_path, layers, widenings):
    xs = samples(9)
    build = Int8Build(chain_model(tmp_path), write_dataset(tmp_path, xs), [[0.0] * 3], [[1.0] * 3], hybrid=layers)
    ops = int8_check(build, lambda x: {build.inputs[0]: x}, xs[:1], tmp_path)
    assert [o["Type"] for o in ops].count("cxDataConvert") == widenings, [o["Type"] for o in ops]
