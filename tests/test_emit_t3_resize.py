"""T3 nearest Resize as window steps: the Resize emitted through the emission
entry, its tasks replayed from their register fields over NC1HWC2 buffers
(an output that starts as noise) against onnx.reference, and the forms the
window cannot give left to the CPU."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import numpy_helper
from onnx.reference import ReferenceEvaluator

from copy_cases import HAS_EMIT, F16, I8, NP, data, emitter, model, op_of
from v2_replay import nbytes, pack, replay, unpack
from v2_tasks import address, field

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
emit = emitter("CORVU T3")


def resize_nodes(shape, scales=None, sizes=None, **attrs):
    """A nearest Resize of x by constant scales or sizes; its output shape."""
    inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi")]
    if scales is not None:
        inits.append(numpy_helper.from_array(np.array(scales, np.float32), "scales"))
        out = [int(d * s) for d, s in zip(shape, scales)]
        names = ["x", "roi", "scales"]
    else:
        inits.append(numpy_helper.from_array(np.zeros(0, np.float32), "scales"))
        inits.append(numpy_helper.from_array(np.array(sizes, np.int64), "sizes"))
        out = list(sizes)
        names = ["x", "roi", "scales", "sizes"]
    attrs.setdefault("mode", "nearest")
    return [oh.make_node("Resize", names, ["y"], **attrs)], inits, out


def resize(shape, kind=I8, **kw):
    nodes, inits, out = resize_nodes(shape, **kw)
    r = emit(nodes, [("x", kind, shape)], [("y", kind, out)], inits)
    return op_of(r, "Resize"), nodes, inits, out


def reference(nodes, inits, x, out):
    import onnx
    m = onnx.load_from_string(model(nodes, [("x", 1, list(x.shape))], [("y", 1, out)], inits))
    return ReferenceEvaluator(m).run(None, {"x": x.astype(np.float32)})[0]


def run(op, x, out_shape, kind, generation="t3"):
    """The Resize's tasks replayed over x into an output that starts as noise."""
    itemsize = np.dtype(NP[kind]).itemsize
    rng = np.random.default_rng(3)
    size = nbytes(out_shape, itemsize) + 4096
    noise = (rng.integers(0, 255, size, dtype=np.uint8) if kind == I8
             else np.full(size // 2, 7.0, np.float16))
    buffers = {"x": pack(x), "y": bytearray(noise.tobytes())}
    replay(op["tasks"], buffers, NP[kind], 16, generation)
    return unpack(buffers["y"], out_shape, NP[kind])


@pytest.mark.parametrize("shape, kind, form, tasks", [
    ([1, 16, 10, 10], I8, {"scales": [1, 1, 2, 2]}, 1),
    ([1, 40, 3, 3], I8, {"scales": [1, 1, 3, 3]}, 1),            # 81-pixel surfaces lie 84 apart
    ([1, 20, 5, 7], F16, {"scales": [1, 1, 2, 3]}, 1),           # unequal factors, float16
    ([2, 24, 3, 5], I8, {"scales": [1, 1, 4, 2]}, 2),            # one task a batch entry
    ([1, 16, 2, 4], I8, {"sizes": [1, 16, 6, 8]}, 1),            # sizes 2 -> 6: blocks of 3, not kernel 5
    ([1, 8, 4, 4], F16, {"sizes": [1, 8, 8, 32]}, 1),
    ([1, 8, 2, 3], F16, {"scales": [1, 1, 8, 2]}, 1),            # the largest factor, along either axis
    ([1, 16, 3, 2], I8, {"scales": [1, 1, 2, 8]}, 1),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 2], "coordinate_transformation_mode": "asymmetric",
                         "nearest_mode": "floor"}, 1),            # PyTorch's export
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 3], "coordinate_transformation_mode": "asymmetric",
                         "nearest_mode": "floor"}, 1),
])
def test_nearest_resize_replays_to_the_reference(shape, kind, form, tasks):
    form = dict(form)
    op, nodes, inits, out = resize(shape, kind, **form)
    assert op["supported"] and op["recorded"], op
    assert len(op["tasks"]) == tasks
    x = data(shape, kind)
    want = reference(nodes, inits, x, out).astype(NP[kind])
    np.testing.assert_array_equal(run(op, x, out, kind), want)


def test_window_task_fields_of_a_doubling():
    """Scales (1, 1, 2, 2) on [1, 16, 10, 10]: kernel and stride 2, output rows
    20 wide, surface 400, no source gap; a second batch entry 16 atoms x 100
    in and 400 out further."""
    op, *_ = resize([2, 16, 10, 10], scales=[1, 1, 2, 2])
    first, second = op["tasks"]
    rows = [("Reg5048Bits0_3", 1), ("Reg5048Bits3_3", 1), ("Reg5048Bits6_3", 1), ("Reg5048Bits9_3", 1),
            ("Reg4030Bits0_13", 19), ("Reg4034Bits0_13", 9), ("Reg4024Bits3_29", 20),
            ("Reg40C0Bits3_29", 400), ("Reg504CBits3_29", 0), ("Reg4038Bits0_13", 20),
            ("Reg500CBits0_13", 9), ("Reg5010Bits0_13", 9)]
    assert [(n, field(first, n, "t3")) for n, _ in rows] == rows
    assert address(first, 0x5018) == ("x", 0) and address(first, 0x4020) == ("y", 0)
    assert address(second, 0x5018) == ("x", 100 * 16) and address(second, 0x4020) == ("y", 400 * 16)


@pytest.mark.parametrize("shape, kind, form", [
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 1.5, 1.5]}),           # not whole
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 9, 9]}),               # above the window limit
    ([1, 16, 4, 4], I8, {"scales": [1, 2, 2, 2]}),               # channels
    ([1, 16, 4, 4], I8, {"sizes": [1, 16, 6, 6]}),               # not whole multiples
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 2], "mode": "linear"}),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 3], "coordinate_transformation_mode": "asymmetric"}),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 3], "coordinate_transformation_mode": "align_corners"}),
    ([1, 16, 2, 2000], I8, {"scales": [1, 1, 8, 1]}),            # row gaps beyond 13 bits
    # Asymmetric nearest picks blocks along a factor-2 side but not a factor-3 one,
    # whichever of rows and columns that is.
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 2, 3], "coordinate_transformation_mode": "asymmetric"}),
    ([1, 16, 4, 4], I8, {"scales": [1, 1, 3, 2], "coordinate_transformation_mode": "asymmetric"}),
])
def test_resizes_the_window_cannot_give_stay_on_the_cpu(shape, kind, form):
    op, *_ = resize(shape, kind, **dict(form))
    assert not op["recorded"] and not op["tasks"], op
