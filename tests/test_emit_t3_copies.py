"""T3 data movement: Concat copies replayed from the emitted register fields
on NC1HWC2 buffers of 16-byte atoms (surfaces aligned to 4 pixels) and
compared with NumPy; the support rules of Concat."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from copy_cases import HAS_EMIT, F16, I8, check_concat_replay, emitter, op_of

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
ATOM = 16
emit = emitter("CORVU T3")


@pytest.mark.parametrize("shapes, axis, kind", [
    ([[1, 16, 4, 4], [1, 8, 4, 4]], 1, I8),
    ([[1, 8, 3, 7], [1, 8, 5, 7]], 2, I8),
    ([[1, 8, 5, 3], [1, 8, 5, 6], [1, 8, 5, 1]], 3, F16),
    ([[1, 20, 4, 4], [2, 20, 4, 4]], 0, I8),
    ([[1, 16, 1, 1], [1, 3, 1, 1]], 1, I8),             # one-pixel surfaces keep stride 1
    ([[1, 4, 2, 8000], [1, 4, 2, 12000]], 3, F16),      # an output 20000 wide: row by row
])
def test_concat_replays_to_numpy(shapes, axis, kind):
    check_concat_replay(emit, shapes, axis, kind, ATOM, "t3")


@pytest.mark.parametrize("shapes, axis, supported", [
    ([[1, 32, 4, 4], [1, 16, 4, 4], [1, 3, 4, 4]], 1, True),   # only the last may be unaligned
    ([[1, 3, 4, 4], [1, 16, 4, 4]], 1, False),
    ([[1, 3, 4, 4], [1, 3, 2, 4]], 2, True),                   # no channel rule on axis 2
])
def test_concat_support(shapes, axis, supported):
    names = ["x%d" % i for i in range(len(shapes))]
    out = list(shapes[0])
    out[axis] = sum(s[axis] for s in shapes)
    r = emit([oh.make_node("Concat", names, ["y"], axis=axis)],
             [(n, I8, s) for n, s in zip(names, shapes)], [("y", I8, out)])
    assert op_of(r, "Concat")["supported"] is supported


def test_a_constant_concat_input_stays_on_the_cpu():
    c = numpy_helper.from_array(np.zeros((1, 16, 4, 4), np.float32), "c")
    r = emit([oh.make_node("Concat", ["x", "c"], ["y"], axis=1)], [("x", TensorProto.FLOAT, [1, 16, 4, 4])],
             [("y", TensorProto.FLOAT, [1, 32, 4, 4])], [c])
    assert op_of(r, "Concat")["supported"] is False
