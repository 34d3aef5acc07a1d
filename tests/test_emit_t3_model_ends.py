"""T3 model ends: data conversions, after-processing and graph outputs.

The unpack of a result from NC1HWC2 into HWC is replayed from its register
fields (4-byte words, 16-byte atoms) and compared with NumPy; the float32
conversion behind it is checked chunk by chunk; data conversions of two
element types and requantising copies of one (the copies replayed where the
quantisation is equal); the support rules of the after-processing node."""
import numpy as np
import onnx.helper as oh
import pytest

from copy_cases import HAS_EMIT, LIB, NP, F16, I8, data
from v2_replay import pack, read_atoms, replay, surface, unpack
from v2_tasks import address, field, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
F32 = 1
T3 = {"target": "CORVU T3"}


def f(task, name):
    return field(task, name, "t3")


def emit(nodes, inputs, outputs, tensors=None):
    r = LIB._emit.emit_model(model(nodes, inputs, outputs), options=T3, tensors=tensors or {})
    return r


def only(r, kind):
    ops = [o for o in r["operators"] if o["type"] == kind]
    assert len(ops) == 1, [o["type"] for o in r["operators"]]
    return ops[0]


def after_proc(shape, kind, scale=0.1):
    r = emit([oh.make_node("cxAfterProc", ["x"], ["y"])], [("x", kind, shape)], [("y", F32, shape)],
             {"x": {"scale": [scale], "zero_point": [0]}})
    assert r["status"] == 0, r["error"]
    return only(r, "cxAfterProc")


def hwc_bytes(x):
    """The HWC form the unpack writes: per batch entry, position after
    position, the channels padded to the atom; batch entries eqC x AS x 4
    bytes apart (the NC1HWC2 size of one entry)."""
    x = x.reshape(x.shape[0], x.shape[1], -1) if x.ndim >= 3 else x.reshape(x.shape[0], x.shape[1], 1)
    n, c, plane = x.shape
    c2 = 16 // x.itemsize
    ca = -(-c // c2) * c2
    entry = ca * surface(plane, 1) * x.itemsize
    out = bytearray(n * entry)
    for b in range(n):
        hwc = np.zeros((plane, ca), x.dtype)
        hwc[:, :c] = x[b].T
        out[b * entry:b * entry + hwc.nbytes] = hwc.tobytes()
    return out


@pytest.mark.parametrize("shape, kind, pieces", [
    ([2, 20, 5, 7], I8, [32, 3] * 2),          # two channel groups, 35 positions: 32 + 3
    ([1, 3, 90, 91], I8, [8184, 6]),           # the tile width 8188 rounded down to 8s
    ([1, 24, 3, 3], F16, [8, 1]),              # three groups of 8 half-precision channels
    ([3, 40], I8, [1, 1, 1]),                  # one position per batch entry
    ([1, 16, 1, 1], F16, [1]),
])
def test_unpack_replays_to_hwc(shape, kind, pieces):
    op = after_proc(shape, kind)
    assert op["supported"] and op["recorded"]
    unpack = [t for t in op["tasks"] if t["name"] == "_AfterProcUnpack"]
    assert op["tasks"][:len(unpack)] == unpack
    assert [(f(t, "Reg500CBits0_13") + 1) * (f(t, "Reg5014Bits0_13") + 1) // 4 for t in unpack] == pieces
    assert all(address(t, 0x5018)[0] == "x" and address(t, 0x4020)[0] == "y" for t in unpack)
    x = data(shape, kind)
    want = hwc_bytes(x)
    buffers = {"x": pack(x), "y": bytearray(len(want))}
    replay(unpack, buffers, NP[kind], 16, "t3")
    assert bytes(buffers["y"]) == bytes(want)


def test_unpack_piece_registers():
    """The worked values of one piece: 3 positions (m 3, one line) and 8."""
    op = after_proc([1, 3, 1, 11], I8)
    a, b = [t for t in op["tasks"] if t["name"] == "_AfterProcUnpack"]
    assert (f(a, "Reg500CBits0_13"), f(a, "Reg5014Bits0_13"), f(a, "Reg405CBits16_13")) == (7, 3, 0)
    assert (f(b, "Reg500CBits0_13"), f(b, "Reg5014Bits0_13"), f(b, "Reg405CBits16_13")) == (2, 3, 0)
    assert f(a, "Reg4050Bits2_3") == f(a, "Reg4050Bits5_3") == f(a, "Reg4050Bits8_3") == 7
    # Source surface 12 (11 aligned to 4): the line jump skips its rest.
    assert f(b, "Reg5048Bits19_13") == 12 - 3 and f(b, "Reg504CBits3_29") == 0
    assert address(b, 0x5018) == ("x", 8 * 16) and address(b, 0x4020) == ("y", 8 * 4 * 4)


@pytest.mark.parametrize("shape, kind, chunks", [
    ([2, 20, 5, 7], I8, [(140, 1)]),                 # 2 groups x 2 entries x 35 positions
    ([1, 3, 90, 91], I8, [(4096, 1), (4094, 1)]),    # 8190 positions: above the width limit
    ([1, 64, 20, 20], F16, [(3200, 1)]),
])
def test_after_processing_conversion_chunks(shape, kind, chunks):
    op = after_proc(shape, kind)
    casts = [t for t in op["tasks"] if t["name"] == "_AfterProcCast"]
    assert casts and op["tasks"][-len(casts):] == casts
    unit = 16 // np.dtype(NP[kind]).itemsize
    pre = [t for t in casts if address(t, 0x5018)[1] in {d * unit * np.dtype(NP[kind]).itemsize
                                                          for d in [0, 4096, 3200, 140]}]
    done = 0
    transforms = [t for t in casts if f(t, "Reg400CBits25_1") == 1]
    assert len(transforms) == len(casts)
    for width, rows in chunks:
        first = [t for t in pre if address(t, 0x5018) == ("y", done * unit * np.dtype(NP[kind]).itemsize)]
        assert first, done
        t = first[0]
        base = address(t, 0x4020)[1] - done * unit * 4
        assert base > 0 and all(address(c, 0x4020)[1] >= base for c in casts)
        assert (f(t, "Reg4030Bits0_13") + 1, f(t, "Reg4034Bits0_13") + 1) == (width, rows)
        assert f(t, "Reg400CBits9_16") == width * rows * unit * 32 // 128
        done += width * rows


@pytest.mark.parametrize("shape, kind, supported", [
    ([1, 3, 90, 91], I8, True),       # 8190 positions
    ([1, 3, 91, 91], F16, False),     # 8281 positions
    ([1, 8192, 1, 1], I8, True),      # channels at the channel limit
    ([1, 8193, 1, 1], I8, False),     # channels above the channel limit
    ([1, 16, 4, 4], F32, False),
    ([1, 100], I8, True),             # H = W = 1
    # 8195 positions pass a bound of 8192 + 8 but align to 8196, above the
    # unpack's notch limit: refused here rather than failing the build.
    ([1, 1, 8195, 1], I8, False),
    ([1, 2, 2, 2, 2], I8, False),     # five dimensions
])
def test_after_processing_support(shape, kind, supported):
    op = after_proc(shape, kind)
    assert op["supported"] is supported and op["recorded"] is supported


def convert(shape, kinds, tensors, out_shape=None):
    node = oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype="in", o_dtype="out")
    r = emit([node], [("x", kinds[0], shape)], [("y", kinds[1], out_shape or shape)], tensors)
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    assert op["supported"] and op["recorded"]
    return op["tasks"]


@pytest.mark.parametrize("kinds, names", [
    ((I8, F16), ["_prectrans", "_dequant"]),    # widened, then dequantised in place
    ((F16, I8), ["_dequant", "_prectrans"]),    # quantised in place, then narrowed
])
def test_conversion_of_two_element_types(kinds, names):
    q = {"scale": [0.1], "zero_point": [0]}
    tasks = convert([1, 40, 7, 7], kinds, {"x": q, "y": q})
    # One chunk of 40 channels (below 8192) for the one batch entry.
    assert [t["name"] for t in tasks] == names
    assert [f(t, "Reg403CBits16_13") for t in tasks if t["name"] == "_prectrans"] == [39]


def test_requantising_copy_tiles_the_channels_and_batches():
    tasks = convert([2, 20000, 1, 1], (I8, I8),
                    {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.2], "zero_point": [0]}})
    # Per batch entry three channel tiles (8192, 8192, 3616), each its own stage.
    assert [f(t, "Reg403CBits16_13") + 1 for t in tasks] == [8192, 8192, 3616] * 2
    assert [f(t, "Reg4058Bits16_11") for t in tasks] == [511, 511, 225] * 2
    offsets = [0, 8192, 16384]
    assert [address(t, 0x5018) for t in tasks] == [("x", o) for o in offsets + [20000 + o for o in offsets]]
    assert [address(t, 0x4020) for t in tasks] == [("y", o) for o in offsets + [20000 + o for o in offsets]]


@pytest.mark.parametrize("shape, kind", [
    ([1, 20, 3, 9000], I8),    # column tiles of 8188 and 812: every row skips the rest
    ([2, 24, 5, 5], F16),
    ([3, 20, 3, 3], I8),       # two channel groups an entry
    ([2, 8200, 1, 3], I8),     # two channel tiles an entry (the second 8192 planes in)
])
@pytest.mark.parametrize("model_input", [True, False])
def test_copy_of_one_quantisation_replays_to_numpy(shape, kind, model_input):
    """The copy replayed from its fields gives the source in the output's
    layout. A model input lies with unpadded planes (its channel groups and
    entries h x w positions a group apart), an inner tensor (a Relu's
    output) with planes aligned to 4 positions; before, a model input of
    [2, 24, 5, 5] was read at the aligned plane, beyond its end."""
    q = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]}}
    node = oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype="in", o_dtype="out")
    if model_input:
        r = emit([node], [("x", kind, shape)], [("y", kind, shape)], q)
    else:
        m = model([oh.make_node("Relu", ["x0"], ["x"]), node], [("x0", kind, shape)], [("y", kind, shape)],
                  values=[("x", kind, shape)])
        r = LIB._emit.emit_model(m, options=T3, tensors=q)
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    assert op["supported"] and op["recorded"]
    x = data(shape, kind)
    buffers = {"x": pack(x, padded=not model_input), "y": bytearray(len(pack(x)))}
    replay(op["tasks"], buffers, NP[kind], 16, "t3")
    assert bytes(buffers["y"]) == bytes(pack(x))


@pytest.mark.parametrize("shape, kind, on_npu", [
    ([1, 2, 3, 8188], I8, True),     # the columns of one task
    ([1, 2, 3, 8189], I8, False),
    ([1, 2, 3, 9000], I8, False),
    ([1, 8192, 1, 3], I8, True),     # the channels of one task
    ([1, 8200, 1, 3], I8, False),
    ([1, 8185, 1, 3], I8, True),     # aligned to 8192
    ([1, 8193, 1, 3], F16, False),   # aligned to 8200
    ([1, 2, 8192, 2], F16, True),    # the rows of one task
    ([1, 2, 8193, 2], F16, False),
])
@pytest.mark.parametrize("act", ["Relu", "LeakyRelu"])
def test_a_standalone_activation_larger_than_one_task_stays_on_the_cpu(shape, kind, on_npu, act):
    """A standalone activation is one task over the whole tensor: its cube
    holds the columns, rows and aligned channels in 13-bit fields, so a
    tensor beyond one task stays on the CPU; before, the task was sent
    with the fields cut (9000 columns as 808)."""
    q = {"x": {"scale": [0.1], "zero_point": [0]}, "y": {"scale": [0.1], "zero_point": [0]}}
    r = emit([oh.make_node(act, ["x"], ["y"])], [("x", kind, shape)], [("y", kind, shape)], q)
    assert r["status"] == 0, r["error"]
    op = only(r, act)
    assert op["supported"] == on_npu, (shape, kind)
    if on_npu:
        n, c, h, w = shape
        (t,) = op["tasks"]
        assert (f(t, "Reg4030Bits0_13") + 1, f(t, "Reg4034Bits0_13") + 1, f(t, "Reg403CBits16_13") + 1) == (w, h, c)


I16 = 5
# Precision codes of the T3 stage fields (0x5044 bits 15-17, 0x4010 bits 29-31).
CODES = {0: np.int8, 1: np.int16}


def widened(t, buffers):
    """A "_prectrans" task that widens: every atom the reader takes (group
    by group, row by row) becomes f + 1 atoms of the wider elements, the
    same values; group g's first at g x 0x40C0 atoms from the writer's
    start, each next one 0x4024 atoms on, positions one atom apart and the
    row gap 0x4038 between rows. An atom that holds none of the real
    channels (0x403C bits 16-28 + 1) is not written: a widened tensor
    holds its channels in its own atoms only (40 int16 channels in 5, where
    their int8 source takes 3 atoms of 16), and one entry of it is converted
    by one such task."""
    src_kind, dst_kind = CODES[f(t, "Reg5044Bits15_3")], CODES[f(t, "Reg4010Bits29_3")]
    ratio = np.dtype(dst_kind).itemsize // np.dtype(src_kind).itemsize
    assert f(t, "Reg4050Bits2_3") == ratio - 1 and f(t, "Reg40C0Bits3_29") == ratio * f(t, "Reg4024Bits3_29")
    (sname, soff), (dname, doff) = address(t, 0x5018), address(t, 0x4020)
    w, h = f(t, "Reg500CBits0_13") + 1, f(t, "Reg5010Bits0_13") + 1
    per_atom = 16 // np.dtype(src_kind).itemsize
    groups = -(-(f(t, "Reg5014Bits0_13") + 1) // per_atom)
    src, dst = buffers[sname], buffers[dname]
    atoms = read_atoms(t, src, soff, w, h, groups, 16, "t3")
    gap = f(t, "Reg4038Bits0_13")
    real = f(t, "Reg403CBits16_13") + 1
    for n, a in enumerate(atoms):
        g, r, c = n // (w * h), n // w % h, n % w
        wide = np.frombuffer(bytes(src[a:a + 16]), src_kind).astype(dst_kind).tobytes()
        for k in range(ratio):
            if g * per_atom + k * (per_atom // ratio) >= real:
                continue
            q = doff + 16 * (g * f(t, "Reg40C0Bits3_29") + k * f(t, "Reg4024Bits3_29") + r * (w + gap) + c)
            assert 0 <= q and q + 16 <= len(dst), q
            dst[q:q + 16] = wide[16 * k:16 * (k + 1)]


def requantised_in_place(t, buffers):
    """A "_dequant" task between two integer kinds, in place: block 1 adds
    its constant (0x4018) and multiplies by 0x4048 bits 16-31 at the shift
    0x4040 bits 9-14, block 2 adds its constant (0x4064); the output
    conversion (multiplier 0x4084, shift 0x4088, zero point 0x4080) rounds
    half to even and saturates."""
    kind = CODES[f(t, "Reg4010Bits29_3")]
    assert address(t, 0x5018) == address(t, 0x4020)
    name, off = address(t, 0x5018)
    assert f(t, "Reg4040Bits0_1") == 0 and f(t, "Reg4040Bits6_1") == 0 and f(t, "Reg4040Bits7_1") == 0
    assert f(t, "Reg4040Bits19_3") == 2 and f(t, "Reg4050Bits1_1_t3") == 0 and f(t, "Reg4050Bits0_1_t3") == 0
    assert f(t, "Reg4040Bits9_6") == f(t, "Reg4054Bits24_6")
    assert f(t, "Reg4060Bits0_1") == 0 and f(t, "Reg4060Bits1_1") == 0 and f(t, "Reg4060Bits2_2") == 2
    assert f(t, "Reg4070Bits0_1") == 1    # nothing streamed into the last stage

    def signed(name, bits=32):
        v = f(t, name) & ((1 << bits) - 1)
        return v - (1 << bits) if v >> (bits - 1) else v

    w, h = f(t, "Reg500CBits0_13") + 1, f(t, "Reg5010Bits0_13") + 1
    per_atom = 16 // np.dtype(kind).itemsize
    groups = -(-(f(t, "Reg5014Bits0_13") + 1) // per_atom)
    buf = buffers[name]
    info = np.iinfo(kind)
    for a in read_atoms(t, buf, off, w, h, groups, 16, "t3"):
        v = np.frombuffer(bytes(buf[a:a + 16]), kind).astype(np.float64)
        v = (v + signed("Reg4018Bits0_32")) * signed("Reg4048Bits16_16", 16) / 2.0 ** f(t, "Reg4040Bits9_6")
        v = v + signed("Reg4064Bits0_32")
        v = (signed("Reg4084Bits0_16", 16) * v + signed("Reg4080Bits0_32") * 2.0 ** f(t, "Reg4088Bits0_12")) \
            / 2.0 ** f(t, "Reg4088Bits0_12")
        buf[a:a + 16] = np.clip(np.rint(v), info.min, info.max).astype(kind).tobytes()


@pytest.mark.parametrize("shape, q, tasks", [
    # 1500 tokens of 384 channels (a speech encoder's layer-norm input): in
    # blocks of 21 tokens (8064 channels within the limit of 8192), the
    # last of 9; a pair of tasks per block where every token took a pair.
    ([1500, 384], ((0.1, 3), (0.013, -7)), 144),
    ([50, 64], ((0.05, -128), (0.0003, 11)), 2),            # every token in one block
    ([9, 8192], ((0.02, 0), (0.02, 0)), 18),                # a token fills the limit
    ([1000, 16], ((0.07, 5), (0.001, 0)), 4),               # 512 tokens a block, then 488
    # 40 or 24 channels fill no whole int8 atom: entry by entry, each
    # widened at the int16 entry's place (40 or 24 channels on), not at the
    # int8 entry's (48 or 32), which put the last past the tensor's end.
    ([3, 40], ((0.1, 3), (0.013, -7)), 6),
    ([5, 24, 2, 2], ((0.1, 3), (0.013, -7)), 10),           # planes of 4 positions
    # A model input's planes lie unpadded: its entries 24 x 25 (or 20 x 9
    # in two groups of 16) apart, where the aligned plane put them 28 (12)
    # positions a group apart.
    ([2, 24, 5, 5], ((0.1, 3), (0.013, -7)), 4),
    ([3, 20, 3, 3], ((0.05, -128), (0.0003, 11)), 6),
])
def test_widening_replays_to_the_interpreters_conversion(shape, q, tasks):
    """An int8 -> int16 conversion replayed from its tasks' fields (the
    widening copy, then the requantisation in place) equals the
    interpreter's conversion, element for element; batch entries of one
    position whose channels fill whole atoms are converted in blocks of
    whole entries."""
    import onnx
    import interpreter_support as isup

    (sx, zx), (sy, zy) = q
    quant = {"x": {"scale": [sx], "zero_point": [zx]}, "y": {"scale": [sy], "zero_point": [zy]}}
    node = oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype="int8", o_dtype="int16")
    m = model([node], [("x", I8, shape)], [("y", I16, shape)])
    r = LIB._emit.emit_model(m, options=T3, tensors=quant)
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    assert op["supported"] and op["recorded"]
    assert [t["name"] for t in op["tasks"]] == ["_prectrans", "_dequant"] * (tasks // 2)
    assert all(f(t, "Reg403CBits16_13") < 8192 for t in op["tasks"])
    n = int(np.prod(shape))
    x = np.resize(np.arange(-128, 128), n).astype(np.int8)
    x = np.random.default_rng(3).permutation(x).reshape(shape)
    buffers = {"x": pack(x, padded=False), "y": bytearray(len(pack(x.astype(np.int16))))}
    for t in op["tasks"]:
        if t["name"] == "_prectrans":
            widened(t, buffers)
        else:
            requantised_in_place(t, buffers)
    overrides = {k: dict(kind=kind, scale=v["scale"], zero_point=v["zero_point"])
                 for (k, v), kind in zip(quant.items(), (I8, I16))}
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=isup.T3)
    assert status == 0, error
    np.testing.assert_array_equal(unpack(buffers["y"], shape, np.int16), out["y"])


@pytest.mark.parametrize("shape, kinds, supported", [
    ([1, 3, 5, 5], (I8, I8), False),     # a copy: 16 channels of 25 pixels read from 75 bytes
    ([2, 3, 5, 5], (I8, I16), False),
    ([1, 1, 6, 6], (F16, F16), False),
    ([1, 4, 6, 6], (F16, I8), False),
    ([1, 8, 5, 5], (F16, F16), True),     # channel atoms: one of 8 float16 channels
    ([1, 16, 5, 5], (I8, I16), True),
])
def test_model_input_of_pixels_stays_on_the_cpu(shape, kinds, supported, emit_logs):
    """A model input of 1, 3 or 4 channels lies pixel by pixel, its channels
    side by side, which the conversion's channel atoms do not read: it stays
    on the CPU, the log naming the layer and the shape. Before, [1, 3, 5, 5]
    int8 was copied as 16 channels of 25 pixels, 400 bytes from its 75."""
    q = {"scale": [0.1], "zero_point": [0]}
    node = oh.make_node("cxDataConvert", ["x"], ["y"], name="from_input", i_dtype="in", o_dtype="out")
    r = emit([node], [("x", kinds[0], shape)], [("y", kinds[1], shape)], {"x": q, "y": q})
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    out = emit_logs()
    lines = [line for line in (out.out + out.err).splitlines() if "fallback to CPU" in line]
    assert op["supported"] is supported
    if supported:
        assert op["tasks"] and lines == []
    else:
        assert len(lines) == 1 and "from_input" in lines[0] and str(shape) in lines[0], lines
        assert not op["tasks"]


@pytest.mark.parametrize("shape, kinds, supported, inner", [
    ([3, 40], (F32, I8), False, False),         # 40 float channels a token, scaled in place as 48
    ([4, 20, 3, 3], (F16, I8), False, False),
    ([2, 16, 5, 5], (F16, I8), False, False),   # a model input: planes of 25 positions, read as 28
    ([3, 48], (F32, I8), True, False),          # whole atoms of both kinds
    ([2, 16, 2, 2], (F16, I8), True, False),    # planes of 4 positions
    # One entry (a Relu's output) of a plane of several positions, scaled
    # as 32 channels of 8 positions (512 bytes) into the 384 bytes of 24,
    # or 48 of 4 into 40 of 4 float32 ones.
    ([1, 20, 5], (F16, I8), False, True),
    ([1, 40, 3], (F32, I8), False, True),
    ([1, 48, 5], (F16, I8), True, True),
    ([1, 20], (F16, I8), True, True),           # one position: within the tensor's 64-byte place
])
def test_float_entries_are_converted_at_their_own_place(shape, kinds, supported, inner, emit_logs):
    """A float source converted to an integer kind without a buffer of its
    own (a second input) scales entry b in place, where the batch index
    places it. Either every entry is read and written at the source entry's
    own place and within it (one entry: within the tensor's place, its bytes
    rounded up to 64), or the conversion stays on the CPU and the log names
    the layer and the shape. Before, [3, 40] wrote entry 0 over entry 1's
    first 32 bytes and entry 2 up to byte 576 of a 480-byte source, and
    [1, 20, 5] 128 bytes past its end."""
    q = {"scale": [0.1], "zero_point": [0]}
    node = oh.make_node("cxDataConvert", ["x"], ["y"], name="to_int", i_dtype="in", o_dtype="out")
    if inner:
        m = model([oh.make_node("Relu", ["x0"], ["x"]), node], [("x0", kinds[0], shape)],
                  [("y", kinds[1], shape)], values=[("x", kinds[0], shape)])
        r = LIB._emit.emit_model(m, options=T3, tensors={"x": q, "y": q})
    else:
        r = emit([node], [("x", kinds[0], shape)], [("y", kinds[1], shape)], {"x": q, "y": q})
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    out = emit_logs()
    lines = [line for line in (out.out + out.err).splitlines() if "fallback to CPU" in line]
    if op["supported"]:
        n, c, h, w = (list(shape) + [1, 1])[:4]
        itemsize = {F32: 4, F16: 2}[kinds[0]]
        own = -(-c // (16 // itemsize)) * (16 // itemsize) * surface(h, w) * itemsize
        held = own if n > 1 else -(-own // 64) * 64
        first = [t for t in op["tasks"] if t["name"] == "_dequant"]
        assert len(first) == n
        for b, t in enumerate(first):
            assert address(t, 0x5018) == address(t, 0x4020) == ("x", b * own)
            written = (f(t, "Reg403CBits16_13") + 1) * itemsize * surface(h, w)
            assert written <= held, (b, written, held)
    assert op["supported"] is supported
    if supported:
        assert lines == []
    else:
        assert len(lines) == 1 and "to_int" in lines[0] and str(shape) in lines[0], lines
        assert not op["tasks"]


@pytest.mark.parametrize("shape, kinds, supported", [
    ([1, 2, 16, 3, 3], (F16, I16), False),      # planes of 9 positions, converted as 12
    ([1, 2, 16, 3, 3], (I16, F16), False),
    ([1, 1, 16, 5, 1], (F16, I16), False),      # one entry: 16 x 8 x 2 bytes into 16 x 5 x 2
    ([1, 2, 16, 2, 2], (F16, I16), True),       # aligned planes
    ([1, 3, 16, 1, 1], (I16, F16), True),       # one position an entry
])
def test_recurrent_layout_entries_are_converted_at_their_unpadded_planes(shape, kinds, supported, emit_logs):
    """A five-dimensional tensor that a conversion reads or writes lies in
    the recurrent layout ([N x T, C, H x W] entries, planes unpadded). Either
    each entry's tasks take it at its own unpadded place (entries C x H x W
    elements apart) or the conversion stays on the CPU, the log naming the
    layer and the shape. Before, [1, 2, 16, 3, 3] was converted at planes of
    12, its second entry at byte 384 of a 576-byte tensor written to 768."""
    node = oh.make_node("cxDataConvert", ["x"], ["y"], name="to_other", i_dtype="in", o_dtype="out")
    m = model([oh.make_node("Relu", ["x0"], ["x"]), node], [("x0", kinds[0], shape)], [("y", kinds[1], shape)],
              values=[("x", kinds[0], shape)])
    q = {"scale": [0.001], "zero_point": [0]}
    r = LIB._emit.emit_model(m, options=T3, tensors={n: dict(q) for n, k in zip("xy", kinds) if k == I16})
    assert r["status"] == 0, r["error"]
    op = only(r, "cxDataConvert")
    out = emit_logs()
    lines = [line for line in (out.out + out.err).splitlines() if "fallback to CPU" in line]
    assert op["supported"] is supported
    if not supported:
        assert len(lines) == 1 and "to_other" in lines[0] and str(shape) in lines[0], lines
        assert not op["tasks"]
        return
    assert lines == []
    entries, c, plane = shape[0] * shape[1], shape[2], shape[3] * shape[4]
    assert len(op["tasks"]) == 2 * entries
    for t in op["tasks"]:
        name, at = address(t, 0x4020)
        b = at // (c * plane * 2)
        assert at == b * c * plane * 2 and b < entries, (t["name"], name, at)

