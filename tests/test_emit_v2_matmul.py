"""V2 MatMul chains: the stages in order for each batch item, the plain and
converting variants, the batch item's addresses, and the refusals."""
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from v2_tasks import address, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
I8, F16 = 3, 10


def matmul(a, b, y, kind=F16, tensors=None):
    node = oh.make_node("MatMul", ["a", "b"], ["y"])
    r = E.emit_model(model([node], [("a", kind, a), ("b", kind, b)], [("y", kind, y)]),
                     tensors=tensors or {})
    assert r["status"] == 0, r["error"]
    return operator(r, "MatMul")


def stages(op):
    """The stage names in order, repeats folded."""
    out = []
    for t in op["tasks"]:
        if not out or out[-1] != t["name"]:
            out.append(t["name"])
    return out


def test_vector_chain_runs_once_per_batch_item():
    op = matmul([2, 64, 32], [2, 32, 48], [2, 64, 48])
    assert op["recorded"]
    assert stages(op) == ["_unpack", "_transpose", "_transpose_1", "_conv"] * 2
    unpacks = [t for t in op["tasks"] if t["name"] == "_unpack"]
    assert len(unpacks) == 2
    # The second item reads A one batch item (64 x 32 float16 values) further.
    assert [address(t, 0x5018) for t in unpacks] == [("a", 0), ("a", 64 * 32 * 2)]
    # Both write the same stage zone behind Y; each item's result goes to
    # its own batch item of Y, reading its own item of B.
    assert address(unpacks[0], 0x4020) == address(unpacks[1], 0x4020)
    convs = [t for t in op["tasks"] if t["name"] == "_conv"]
    assert [address(t, 0x4020) for t in convs] == [("y", 0), ("y", 64 * 48 * 2)]
    assert [address(t, 0x1070) for t in convs] == [("b", 0), ("b", 32 * 48 * 2)]


def test_matrix_chain_stages():
    op = matmul([1, 16, 32, 32], [1, 16, 32, 16], [1, 16, 32, 16])
    assert op["recorded"]
    names = stages(op)
    assert names[:2] == ["_unpack_A", "_unpack_B"] and names[-1] == "_pack_out"
    # One pass of the chain for each of the 16 matrices.
    assert names[2:-1] == ["_pack_B", "_transpose", "_transpose_1", "_conv", "_unpack_out"] * 16


@pytest.mark.parametrize("zero_point, bracketed", [(0, False), (3, True)])
def test_int8_zero_points_choose_the_converting_chain(zero_point, bracketed):
    q = {"scale": [0.1], "zero_point": [0]}
    op = matmul([1, 64, 32], [1, 32, 48], [1, 64, 48], I8,
                tensors={"a": q, "b": {"scale": [0.1], "zero_point": [zero_point]}, "y": q})
    assert op["recorded"]
    names = stages(op)
    if bracketed:
        assert names[:2] == ["_int8_to_fp16_B", "_int8_to_fp16_A"]
        assert names[-1] == "_fp16_to_int8"
        assert names.count("_int8_to_fp16_A") == 1  # not again inside the chain
    else:
        assert names == ["_unpack", "_transpose", "_transpose_1", "_conv"]


def test_shapes_off_the_atoms_stay_on_the_cpu():
    op = matmul([1, 60, 32], [1, 32, 48], [1, 60, 48])
    assert not op["recorded"]
