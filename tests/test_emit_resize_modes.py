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


def _nodes(factors, coordinate, rounding, form="scales"):
    """The Resize by (rows, columns) ``factors``, given by scales or by the
    sizes they make."""
    fh, fw = factors
    inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi")]
    if form == "scales":
        inits.append(numpy_helper.from_array(np.array([1, 1, fh, fw], np.float32), "scales"))
        inputs = ["x", "roi", "scales"]
    else:
        inits += [numpy_helper.from_array(np.zeros(0, np.float32), "scales"),
                  numpy_helper.from_array(np.array(SHAPE[:2] + [SHAPE[2] * fh, SHAPE[3] * fw], np.int64), "sizes")]
        inputs = ["x", "roi", "scales", "sizes"]
    node = oh.make_node("Resize", inputs, ["y"], mode="nearest",
                        coordinate_transformation_mode=coordinate, nearest_mode=rounding)
    return [node], inits


def _out(factors):
    return SHAPE[:2] + [SHAPE[2] * factors[0], SHAPE[3] * factors[1]]


def _picks_blocks(factors, coordinate, rounding):
    """Whether ONNX Runtime's Resize reads input (o // fh, p // fw) for
    output (o, p)."""
    import onnx
    import onnxruntime as ort

    from conftest import ort_session

    nodes, inits = _nodes(factors, coordinate, rounding)
    m = onnx.load_from_string(model(nodes, [("x", TensorProto.FLOAT, SHAPE)], [("y", TensorProto.FLOAT, _out(factors))],
                                    inits, opset=12))
    x = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    y = ort_session(m.SerializeToString(), so).run(None, {"x": x})[0]
    return np.array_equal(y, np.repeat(np.repeat(x, factors[0], 2), factors[1], 3))


# One factor on both axes, and factors that differ per axis (a mode may pick
# blocks of 2 and not of 3); the Resize given by scales and by sizes.
CASES = list(itertools.product(((2, 2), (3, 3), (2, 3), (3, 2)), COORDINATES, ROUNDINGS, ("scales", "sizes")))


@pytest.mark.parametrize("target, kind", [("CORVU Lite", F16), ("CORVU v2", F16), ("CORVU v2", I8),
                                          ("CORVU T3", I8)])
def test_a_nearest_resize_goes_to_the_npu_where_its_modes_pick_blocks(target, kind):
    emit = emitter(target)
    wrong = []
    picks = {}
    for factors, coordinate, rounding, form in CASES:
        nodes, inits = _nodes(factors, coordinate, rounding, form)
        recorded = op_of(emit(nodes, [("x", kind, SHAPE)], [("y", kind, _out(factors))], inits), "Resize")["recorded"]
        key = (factors, coordinate, rounding)
        if key not in picks:
            picks[key] = _picks_blocks(factors, coordinate, rounding)
        if recorded != picks[key]:
            wrong.append((factors, coordinate, rounding, form, "on the NPU" if recorded else "left to the CPU"))
    assert not wrong, wrong
