"""T4 nearest Resize as window steps: the Resize emitted for the compiler's
target "CORVU T4", every bit its tasks set read through the pinned T4 register
map (tests/register_fields.txt), the tasks replayed from those fields over
NC1HWC2 buffers (an output that starts as noise) against onnx.reference, and
the forms the window cannot give left to the CPU with the reason in the log."""
import numpy as np
import onnx.helper as oh
import pytest

from copy_cases import HAS_EMIT, F16, I8, I16, LIB, NP, data, op_of
from test_emit_t3_resize import reference, resize_nodes, run
from test_emit_t4_elementwise import f, in_t4_fields
from v2_tasks import address, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
T4 = "CORVU T4"


def resize(shape, kind=I8, tensors=None, inner=True, **kw):
    """The Resize of x: with ``inner``, x is a Relu's output (an inner
    tensor, in channel atoms of aligned surfaces), else the model input."""
    nodes, inits, out = resize_nodes(shape, **kw)
    if inner:
        m = model([oh.make_node("Relu", ["x0"], ["x"])] + nodes, [("x0", kind, shape)], [("y", kind, out)], inits,
                  values=[("x", kind, shape)])
    else:
        m = model(nodes, [("x", kind, shape)], [("y", kind, out)], inits)
    r = LIB._emit.emit_model(m, tensors=tensors or {}, options={"target": T4})
    assert r["status"] == 0, r["error"]
    return op_of(r, "Resize"), nodes, inits, out


@pytest.mark.parametrize("shape, kind, form, tasks", [
    ([1, 16, 10, 10], I8, {"scales": [1, 1, 2, 2]}, 1),
    ([1, 40, 3, 3], I8, {"scales": [1, 1, 3, 3]}, 1),            # 81-pixel surfaces lie 84 apart
    ([1, 20, 5, 7], F16, {"scales": [1, 1, 2, 3]}, 1),           # unequal factors, float16
    ([1, 12, 4, 5], I16, {"scales": [1, 1, 2, 2]}, 1),
    ([2, 24, 3, 5], I8, {"scales": [1, 1, 4, 2]}, 2),            # one task a batch entry
    ([1, 16, 2, 4], I8, {"sizes": [1, 16, 6, 8]}, 1),            # sizes 2 -> 6: blocks of 3, not kernel 5
    ([1, 8, 4, 4], F16, {"sizes": [1, 8, 8, 8]}, 1),             # sizes 4 -> 8: blocks of 2
    ([1, 8, 1, 3], F16, {"sizes": [1, 8, 4, 6]}, 1),             # one row: the size step as it is
    ([1, 8, 2, 3], F16, {"scales": [1, 1, 8, 2]}, 1),            # the largest factor
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 2], "coordinate_transformation_mode": "asymmetric",
                         "nearest_mode": "floor"}, 1),            # PyTorch's export
])
def test_nearest_resize_replays_to_the_reference(shape, kind, form, tasks):
    op, nodes, inits, out = resize(shape, kind, **dict(form))
    assert op["recorded"], op
    assert len(op["tasks"]) == tasks
    for t in op["tasks"]:
        assert in_t4_fields(t)
    x = data(shape, kind)
    want = reference(nodes, inits, x, out).astype(NP[kind])
    np.testing.assert_array_equal(run(op, x, out, kind, "t4"), want)


def test_window_task_fields_of_a_doubling():
    """Scales (1, 1, 2, 2) on [2, 16, 10, 10], read at their T4 places:
    kernel and stride 2, output rows 20 wide, output groups a surface of 400
    apart, no source gap, the 32-bit words of 16 int8 channels; a second
    batch entry 100 atoms in and 400 out further."""
    op, *_ = resize([2, 16, 10, 10], scales=[1, 1, 2, 2])
    first, second = op["tasks"]
    rows = [("Reg5048Bits12_1", 1), ("Reg5048Bits0_3", 1), ("Reg5048Bits3_3", 1), ("Reg5048Bits6_3", 1),
            ("Reg5048Bits9_3", 1), ("Reg4030Bits0_13", 19), ("Reg4034Bits0_13", 9), ("Reg4024Bits3_29", 20),
            ("Reg40C0Bits3_29", 400), ("Reg504CBits3_29", 0), ("Reg4038Bits0_13", 20),
            ("Reg500CBits0_13", 9), ("Reg5010Bits0_13", 9), ("Reg5014Bits0_13", 3), ("Reg5044Bits15_3", 4)]
    assert [(n, f(first, n)) for n, _ in rows] == rows
    # The places themselves: the window at 0x5048, the row stride at 0x401C,
    # the group stride at 0x40B8, the destination patch at 0x4018.
    assert first["registers"][0x5048] & 0x1fff == 0x1249 and first["registers"][0x401C] == 20
    assert first["registers"][0x40B8] & 0xfffffff == 400
    assert address(first, 0x5018) == ("x", 0) and address(first, 0x4018) == ("y", 0)
    assert address(second, 0x5018) == ("x", 100 * 16) and address(second, 0x4018) == ("y", 400 * 16)


@pytest.mark.parametrize("shape, kind, form, tensors, reason", [
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 1.5, 1.5]}, None, "not a nearest resize by whole factors up to 8"),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 9, 9]}, None, "not a nearest resize by whole factors up to 8"),
    ([1, 16, 4, 4], I8, {"scales": [1, 2, 2, 2]}, None, "not a nearest resize by whole factors up to 8"),
    ([1, 16, 4, 4], I8, {"sizes": [1, 16, 6, 6]}, None, "not a nearest resize by whole factors up to 8"),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 2], "mode": "linear"}, None,
     "not a nearest resize by whole factors up to 8"),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 3], "coordinate_transformation_mode": "asymmetric"}, None,
     "the coordinate mode picks other pixels than the window's blocks"),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 3], "coordinate_transformation_mode": "align_corners"}, None,
     "the coordinate mode picks other pixels than the window's blocks"),
    ([1, 16, 2, 2000], I8, {"scales": [1, 1, 8, 1]}, None, "the resized rows are beyond the window stage's fields"),
    # A row gap of two 4096-pixel rows is the notch limit, 8192, one past
    # what the writer's 13-bit gap field holds.
    ([1, 8, 1, 2048], I8, {"scales": [1, 1, 3, 2]}, None, "the resized rows are beyond the window stage's fields"),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 2]},
     {"x": {"scale": [0.1], "zero_point": [3]}, "y": {"scale": [0.1], "zero_point": [0]}},
     "input and output differ in element type or quantisation"),
])
def test_resizes_the_window_cannot_give_stay_on_the_cpu_and_say_why(emit_logs, shape, kind, form, tensors, reason):
    op, *_ = resize(shape, kind, tensors, **dict(form))
    assert not op["recorded"] and not op["tasks"], op
    out = emit_logs()
    assert "T4 Resize 'y' stays on the CPU: " + reason in out.out + out.err


@pytest.mark.parametrize("shape, reason", [
    ([1, 3, 8, 8], "a model input of 3 channels, laid out pixel by pixel, not in channel atoms"),
    ([1, 40, 3, 3], "a model input whose planes of 9 positions lie unpadded"),
    ([2, 16, 3, 5], "a model input whose planes of 15 positions lie unpadded"),
])
def test_a_resize_of_a_model_input_laid_out_otherwise_stays_on_the_cpu_and_says_why(emit_logs, shape, reason):
    """A model input of 3 channels lies pixel by pixel, and its planes
    unpadded, where the window reads channel atoms of aligned surfaces."""
    op, *_ = resize(shape, I8, inner=False, scales=[1, 1, 2, 2])
    assert not op["recorded"] and not op["tasks"], op
    out = emit_logs()
    assert "T4 Resize 'y' stays on the CPU: " + reason in out.out + out.err
