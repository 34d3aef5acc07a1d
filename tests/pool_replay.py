"""Pooling tasks replayed by tiles (V2 and Lite tests): ONNX Runtime pools
each task's window (input address, width and height, pads) with the kernel
and strides the task holds (0x6034); the tile lands where the task's output
address points. Returns the stitched output and how often each element was
written."""
import numpy as np
import onnx.helper as oh
import onnxruntime as ort
from conftest import ort_session


def lite_pool_width_limit(kh, sh):
    """The most output columns one Lite (or V2) pooling task writes: 16 x
    (8, 4, 2, 2) for a kernel height of 1 to 4 at row stride 1 (16 beyond),
    the same by half the kernel height at stride 2, 64 (32 from a kernel
    height of 7) at stride 3, 64 at any other stride."""
    table = {1: 128, 2: 64, 3: 32, 4: 32}
    if sh == 1:
        return table.get(kh, 16)
    if sh == 2:
        return table.get(-(-kh // 2), 16)
    return (64 if kh < 7 else 32) if sh == 3 else 64


def stage_pool_width_limit(kh, sh):
    """The most output columns one T3 or T4 pooling task writes: by the
    key kh at row stride 1, ceil(kh / 2) at stride 2, 3 (kh up to 5) or 2
    at stride 3, 2 at any other: 128 for key 1, 64 for key 2, 16 for the
    others."""
    key = {1: kh, 2: -(-kh // 2), 3: 3 if kh <= 5 else 2}.get(sh, 2)
    return {1: 128, 2: 64}.get(key, 16)


def ort_pool(kind, x, kernel, strides, pads, **attrs):
    node = oh.make_node(kind, ["x"], ["y"], kernel_shape=list(kernel), strides=list(strides),
                        pads=list(pads), **attrs)
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", 1, x.shape)],
                      [oh.make_tensor_value_info("y", 1, None)])
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    options = ort.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    s = ort_session(m.SerializeToString(), options)
    return s.run(None, {"x": x})[0]


def surface(n):
    return n if n < 2 else -(-n // 4) * 4


def replay_by_tiles(tasks, x, out_shape, kind, attrs, read, address, atom, c2, rescale=None, most_columns=None):
    """read(task, field name) and address(task, register) read the tasks;
    atom: bytes of one channel-group pixel, c2: channels of a group;
    rescale(task, tile, kh, kw): the tile as the unit scales it;
    most_columns: the most output columns one task may write (the unit's
    limit for the pool's kernel height and row stride)."""
    N, C, H, W = x.shape
    _, _, oH, oW = out_shape
    out = np.zeros(out_shape, np.float32)
    writes = np.zeros(out_shape, np.int32)
    c1 = -(-C // c2)
    in_item, out_item = c1 * surface(H * W), c1 * surface(oH * oW)
    for t in tasks:
        kw, kh = read(t, "Reg6034Bits0_4") + 1, read(t, "Reg6034Bits8_4") + 1
        sw, sh = read(t, "Reg6034Bits16_4") + 1, read(t, "Reg6034Bits20_4") + 1
        left, top = read(t, "Reg6040Bits0_3"), read(t, "Reg6040Bits4_3")
        right, bottom = read(t, "Reg6040Bits8_3"), read(t, "Reg6040Bits12_3")
        h, w = read(t, "Reg6010Bits0_13") + 1, read(t, "Reg600CBits0_13") + 1
        oh_, ow_ = read(t, "Reg601CBits0_13") + 1, read(t, "Reg6018Bits0_13") + 1
        assert most_columns is None or ow_ <= most_columns, (ow_, most_columns)
        name, off = address(t, 0x701C)
        assert name == "x" and off % atom == 0
        n, a = divmod(off // atom, in_item)
        r0, c0 = divmod(a, W)
        tile = ort_pool(kind, np.ascontiguousarray(x[n:n + 1, :, r0:r0 + h, c0:c0 + w]), (kh, kw),
                        (sh, sw), (top, left, bottom, right), **attrs)
        if rescale is not None:
            tile = rescale(t, tile, kh, kw)
        assert tile.shape[2:] == (oh_, ow_)
        name, off = address(t, 0x6070)
        assert name == "y" and off % atom == 0
        n2, a = divmod(off // atom, out_item)
        R0, C0 = divmod(a, oW)
        assert n2 == n
        out[n, :, R0:R0 + oh_, C0:C0 + ow_] = tile[0]
        writes[n, :, R0:R0 + oh_, C0:C0 + ow_] += 1
    return out, writes


def half_divisor(code):
    """The float16 divisor code of an average (0x4000 above the half's bits)."""
    return float(np.uint16(code - 0x4000).view(np.float16))


def average_rescale(read, decode=half_divisor, apply=True):
    """The rescale of an average pool's tile by the divisors its task holds:
    the rows' (0x603C) must be 1/kh and the columns' (0x6038) 1/kw, each on
    its own, so a kernel whose height and width differ shows a swap. With
    apply false the tile stays ONNX Runtime's mean (the divisors are only
    checked)."""
    def rescale(t, tile, kh, kw):
        rows, cols = decode(read(t, "Reg603CBits0_17")), decode(read(t, "Reg6038Bits0_17"))
        assert abs(rows * kh - 1) < 2e-3 and abs(cols * kw - 1) < 2e-3, (kh, kw, rows, cols)
        return tile * (kh * kw) * np.float32(rows) * np.float32(cols) if apply else tile
    return rescale
