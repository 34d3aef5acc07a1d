"""A nearest Resize by a whole factor goes to the NPU of every generation
only where its coordinate and rounding modes pick what the NPU's tasks
copy: every input element repeated factor times along each axis. The pick
of each mode is ONNX Runtime's, on an input of distinct values; the others
stay on the CPU, whose kernel computes the modes as ONNX writes them."""
import itertools

import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from copy_cases import HAS_EMIT, F16, I8, emitter, model, op_of

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")

COORDINATES = ("half_pixel", "pytorch_half_pixel", "asymmetric", "align_corners", "tf_half_pixel_for_nn")
ROUNDINGS = ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil")
SHAPE = [1, 16, 4, 4]


def _nodes(factor, coordinate, rounding):
    inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
             numpy_helper.from_array(np.array([1, 1, factor, factor], np.float32), "scales")]
    node = oh.make_node("Resize", ["x", "roi", "scales"], ["y"], mode="nearest",
                        coordinate_transformation_mode=coordinate, nearest_mode=rounding)
    return [node], inits


def _picks_blocks(factor, coordinate, rounding):
    """Whether ONNX Runtime's Resize reads input o // factor for output o."""
    import onnx
    import onnxruntime as ort

    from conftest import ort_session

    nodes, inits = _nodes(factor, coordinate, rounding)
    out = SHAPE[:2] + [d * factor for d in SHAPE[2:]]
    m = onnx.load_from_string(model(nodes, [("x", TensorProto.FLOAT, SHAPE)], [("y", TensorProto.FLOAT, out)],
                                    inits, opset=12))
    x = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    y = ort_session(m.SerializeToString(), so).run(None, {"x": x})[0]
    return np.array_equal(y, np.repeat(np.repeat(x, factor, 2), factor, 3))


CASES = list(itertools.product((2, 3), COORDINATES, ROUNDINGS))


@pytest.mark.parametrize("target, kind", [("CORVU Lite", F16), ("CORVU v2", F16), ("CORVU v2", I8),
                                          ("CORVU T3", I8)])
def test_a_nearest_resize_goes_to_the_npu_where_its_modes_pick_blocks(target, kind):
    emit = emitter(target)
    wrong = []
    for factor, coordinate, rounding in CASES:
        nodes, inits = _nodes(factor, coordinate, rounding)
        out = SHAPE[:2] + [d * factor for d in SHAPE[2:]]
        recorded = op_of(emit(nodes, [("x", kind, SHAPE)], [("y", kind, out)], inits), "Resize")["recorded"]
        if recorded != _picks_blocks(factor, coordinate, rounding):
            wrong.append((factor, coordinate, rounding, "on the NPU" if recorded else "left to the CPU"))
    assert not wrong, wrong
