"""T4 pooling: MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool
on the pooling block T4 shares with T3, emitted for the compiler's T4
target ("CORVU T4"). The tasks are read back through the T4 register table
(its kernel fields are 3 bits wide) and replayed window by window with ONNX
Runtime; the forms the block does not take stay on the CPU and the log says
why."""
import collections
import os

import numpy as np
import onnx.helper as oh
import pytest

from copy_cases import F16, HAS_EMIT, I8, LIB
from pool_replay import average_rescale, ort_pool, replay_by_tiles, stage_pool_width_limit
from v2_tasks import address, field, model, operator

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
T4 = "CORVU T4"


def t4(task, name):
    return field(task, name, "t4")


def emit(op_type, shape, out_shape, kind=F16, tensors=None, **attrs):
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node(op_type, ["x"], ["y"], **attrs)]
    r = LIB._emit.emit_model(model(nodes, [("x0", 1, shape)], [("y", 1, out_shape)], values=[("x", 1, shape)]),
                             tensors=tensors or {"x": {"kind": kind}, "y": {"kind": kind}},
                             options={"target": T4})
    assert r["status"] == 0, r["error"]
    return operator(r, op_type)


def t4_field_masks():
    """register -> the bits of its fields in the pinned T4 register map
    (tests/register_fields.txt), whole-register views left out."""
    masks = collections.defaultdict(int)
    with open(os.path.join(os.path.dirname(__file__), "register_fields.txt")) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 5 or parts[0] != "t4" or parts[3] == "-" or "Raw" in parts[1] or \
                    "Value" in parts[1]:
                continue
            reg, lsb, width = int(parts[2], 16), int(parts[3]), int(parts[4])
            masks[reg] |= ((1 << width) - 1) << lsb
    return masks


MASKS = t4_field_masks()


def out_dims(shape, kernel, strides, pads):
    N, C, H, W = shape
    return [N, C, (H + pads[0] + pads[2] - kernel[0]) // strides[0] + 1,
            (W + pads[1] + pads[3] - kernel[1]) // strides[1] + 1]


# kind, input shape, kernel, strides, pads[, element type: float16]
REPLAYED = [
    ("MaxPool", [1, 16, 112, 112], (3, 3), (2, 2), (1, 1, 1, 1)),   # a ResNet stem, column tiles
    ("MaxPool", [1, 8, 17, 23], (3, 2), (2, 1), (1, 0, 1, 1)),      # unequal kernel and strides
    ("AveragePool", [1, 8, 9, 20], (1, 3), (1, 2), (0, 1, 0, 1)),   # 1 x k
    ("AveragePool", [1, 16, 20, 9], (3, 1), (2, 1), (1, 0, 1, 0)),  # k x 1
    ("AveragePool", [1, 8, 12, 15], (2, 3), (1, 3), (0, 1, 1, 1)),  # unequal, padded
    ("AveragePool", [1, 8, 4, 200], (2, 3), (1, 1), (0, 1, 1, 1)),  # column tiles
    ("AveragePool", [2, 24, 8, 8], (8, 8), (1, 1), (0, 0, 0, 0)),   # the largest kernel, a batch of two
    ("MaxPool", [1, 8, 10, 20], (8, 3), (1, 2), (0, 1, 0, 1)),     # the largest kernel height, strides 1, 2
    ("AveragePool", [1, 8, 19, 12], (2, 8), (2, 1), (1, 0, 0, 0)),  # the largest kernel width, strides 2, 1
    ("MaxPool", [1, 8, 6, 40], (6, 2), (17, 2), (0, 0, 0, 0)),      # a stride above 16 over one output row
    ("MaxPool", [1, 8, 6, 200], (2, 3), (1, 2), (0, 1, 0, 1)),      # 100 columns: tiles of 64 at row stride 1
    ("GlobalAveragePool", [1, 32, 7, 7], None, None, None),
    ("GlobalMaxPool", [1, 16, 5, 6], None, None, None),
    ("MaxPool", [1, 32, 56, 56], (3, 3), (2, 2), (1, 1, 1, 1), I8),     # channel groups of 16
    ("GlobalMaxPool", [2, 20, 6, 5], None, None, None, I8),              # a part group, a batch
]


@pytest.mark.parametrize("kind, shape, kernel, strides, pads, elem", [c + (F16,) * (6 - len(c)) for c in REPLAYED])
def test_pool_tasks_replayed_by_tiles_equal_the_whole_pool(kind, shape, kernel, strides, pads, elem):
    """ONNX Runtime pools each task's window with the kernel, strides and
    pads the task holds, scaled by its divisors; the tiles give the whole
    pool, every output once."""
    glob = kind.startswith("Global")
    if glob:
        kernel, strides, pads = tuple(shape[2:]), (1, 1), (0, 0, 0, 0)
        attrs = {}
    else:
        attrs = dict(kernel_shape=list(kernel), strides=list(strides), pads=list(pads))
        if kind == "AveragePool":
            attrs["count_include_pad"] = 1
    tensors = None
    if elem == I8:
        q = {"kind": I8, "scale": [0.1], "zero_point": [0]}
        tensors = {"x": q, "y": dict(q)}
    op = emit(kind, shape, out_dims(shape, kernel, strides, pads), tensors=tensors, **attrs)
    assert op["recorded"] and op["tasks"]
    for t in op["tasks"]:
        assert t4(t, "Reg6034Bits0_4") + 1 <= 8 and t4(t, "Reg6034Bits8_4") + 1 <= 8
        # Every bit the task sets lies in a field of the T4 map.
        stray = {hex(r): hex(v & ~MASKS[r]) for r, v in t["registers"].items()
                 if r not in t["patches"] and v & ~MASKS[r]}
        assert not stray, stray
    rng = np.random.default_rng(3)
    if elem == I8:
        x = rng.integers(-128, 128, shape).astype(np.float32)
    else:
        x = rng.standard_normal(shape).astype(np.float16).astype(np.float32)
    local = "AveragePool" if kind.endswith("AveragePool") else "MaxPool"
    replay_attrs = {"count_include_pad": 1} if local == "AveragePool" else {}
    full = ort_pool(local, x, kernel, strides, pads, **replay_attrs)
    rescale = average_rescale(t4) if local == "AveragePool" else None
    c2 = 16 if elem == I8 else 8
    out, writes = replay_by_tiles(op["tasks"], x, full.shape, local, replay_attrs, t4, address, 16, c2, rescale,
                                  stage_pool_width_limit(kernel[0], strides[0]))
    assert writes.min() == 1 and writes.max() == 1
    np.testing.assert_allclose(out, full, rtol=2e-3, atol=2e-3)


def test_a_global_pool_over_more_than_the_kernel_limit_pools_tiles_then_their_results():
    op = emit("GlobalAveragePool", [1, 8, 20, 20], [1, 8, 1, 1])
    tasks = op["tasks"]
    assert len(tasks) == 3 * 3 + 1
    sizes = [(t4(t, "Reg6010Bits0_13") + 1, t4(t, "Reg600CBits0_13") + 1) for t in tasks[:-1]]
    assert sum(h for h, w in sizes[::3]) == 20 and sum(w for h, w in sizes[:3]) == 20
    assert [address(t, 0x6070)[0] for t in tasks] == ["x"] * 9 + ["y"]
    assert (t4(tasks[-1], "Reg6034Bits8_4"), t4(tasks[-1], "Reg6034Bits0_4")) == (2, 2)   # 3 x 3 partials
    # A kernel of the whole plane with a stride of it pools as the global does.
    whole = emit("MaxPool", [1, 8, 20, 20], [1, 8, 1, 1], kernel_shape=[20, 20], strides=[20, 20])
    assert whole["recorded"] and len(whole["tasks"]) == 10
    # So does one whose height and width differ, either of them beyond the limit.
    for shape in ([1, 16, 4, 10], [1, 16, 10, 4]):
        assert emit("MaxPool", shape, [1, 16, 1, 1], kernel_shape=shape[2:])["recorded"], shape
    last = emit("GlobalMaxPool", [1, 8, 64, 57], [1, 8, 1, 1])["tasks"][-1]     # the most the fields hold
    assert (t4(last, "Reg6034Bits8_4"), t4(last, "Reg6034Bits0_4")) == (7, 7)


def test_an_int8_average_pads_with_the_zero_point():
    q = {"kind": I8, "scale": [0.1], "zero_point": [5]}
    op = emit("AveragePool", [1, 16, 8, 8], [1, 16, 8, 8], tensors={"x": q, "y": dict(q)}, kernel_shape=[3, 3],
              pads=[1, 1, 1, 1], count_include_pad=1)
    (t,) = op["tasks"]
    assert [t4(t, n) for n in ("Reg6044Bits0_19", "Reg6048Bits0_19", "Reg604CBits0_19", "Reg6050Bits0_19")] == \
        [5, 10, 15, 20]
    assert t4(t, "Reg6024Bits0_2") == 0 and t4(t, "Reg603CBits0_17") == 65536 // 3


@pytest.mark.parametrize("op_type, shape, out_shape, attrs, reason", [
    ("MaxPool", [1, 8, 12, 12], [1, 8, 8, 8], dict(kernel_shape=[3, 3], dilations=[2, 2]),
     "a form the pooling block does not take"),
    ("AveragePool", [1, 8, 12, 12], [1, 8, 12, 12], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
     "a form the pooling block does not take"),
    ("MaxPool", [1, 8, 20, 20], [1, 8, 1, 1], dict(kernel_shape=[20, 10], strides=[1, 10]),
     "a form the pooling block does not take"),
    # The last task of a global pooling pools one partial result per tile of
    # 8 x 8 with a kernel of at most 8 x 8 (its fields are 3 bits): nine
    # rows or ten columns of tiles took a kernel of 1 or 2.
    ("GlobalAveragePool", [1, 8, 72, 9], [1, 8, 1, 1], {}, "a global pooling over more than 64 rows or columns"),
    ("GlobalMaxPool", [1, 8, 3, 80], [1, 8, 1, 1], {}, "a global pooling over more than 64 rows or columns"),
    ("MaxPool", [1, 8, 40, 40], [1, 8, 3, 3], dict(kernel_shape=[2, 2], strides=[17, 17]),
     "a pooling stride above 16"),
])
def test_forms_the_block_does_not_take_stay_on_the_cpu_and_say_why(emit_logs, op_type, shape, out_shape, attrs,
                                                                    reason):
    op = emit(op_type, shape, out_shape, **attrs)
    assert not op["recorded"]
    out = emit_logs()
    assert "stays on the CPU: " + reason in out.out + out.err


@pytest.mark.parametrize("target", ["CORVU T3", T4])
@pytest.mark.parametrize("indices, recorded", [("read by a node", False), ("a model output", False),
                                               ("unread", True)])
def test_a_max_pool_whose_indices_are_read_stays_on_the_cpu(target, indices, recorded):
    """The pooling block writes no indices: a MaxPool whose Indices output a
    node or the model reads stays on the CPU; one whose indices nobody reads
    pools on the NPU."""
    shape, out = [1, 16, 8, 8], [1, 16, 4, 4]
    nodes = [oh.make_node("Relu", ["x0"], ["x"]),
             oh.make_node("MaxPool", ["x"], ["y", "i"], kernel_shape=[2, 2], strides=[2, 2])]
    outputs, values = [("y", 1, out)], [("x", 1, shape)]
    if indices == "read by a node":
        nodes.append(oh.make_node("Cast", ["i"], ["z"], to=1))
        outputs.append(("z", 1, out))
    if indices == "a model output":
        outputs.append(("i", 7, out))
    else:
        values.append(("i", 7, out))
    r = LIB._emit.emit_model(model(nodes, [("x0", 1, shape)], outputs, values=values),
                             tensors={"x": {"kind": F16}, "y": {"kind": F16}}, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = operator(r, "MaxPool")
    assert op["recorded"] == recorded and bool(op["tasks"]) == recorded
