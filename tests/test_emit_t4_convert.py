"""T4 cxDataConvert: copies of one element type (requantising an integer
between two scales or zero points), the integer widening (a widening copy,
then the requantisation in place), each task read through the pinned T4
register map and replayed from its fields over NC1HWC2 buffers, against the
interpreter's conversion of the same tensors; the forms T4's fields do not
give stay on the CPU and the log says why."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

import interpreter_support as isup
from copy_cases import HAS_EMIT, F16, I8, I16, LIB, NP
from test_emit_t4_copies import stage_codes
from test_emit_t4_elementwise import SOURCE, f, in_t4_fields
from v2_replay import pack, read_atoms, replay, surface, unpack
from v2_tasks import address, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
ATOM = 16
KINDS = {I8: 3, I16: 5, F16: 10}   # element codes of the interpreter's overrides
# T4 precision codes of the stage fields (0x5044 bits 15-17, 0x4010 bits 29-31).
CODES = {0: np.int8, 1: np.int16, 2: np.float16}


def convert_model(shape, kinds, inner=True):
    """A conversion of x: with ``inner``, x is a Relu's output (an inner
    tensor, in channel atoms), else the model input."""
    names = {I8: "int8", I16: "int16", F16: "float16", onnx.TensorProto.FLOAT: "float32"}
    nodes = [oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype=names[kinds[0]], o_dtype=names[kinds[1]])]
    if not inner:
        return model(nodes, [("x", kinds[0], shape)], [("y", kinds[1], shape)])
    return model([oh.make_node("Relu", ["x0"], ["x"])] + nodes, [("x0", kinds[0], shape)], [("y", kinds[1], shape)],
                 values=[("x", kinds[0], shape)])


def emit(shape, kinds, qx, qy):
    tensors = {"x": {"kind": kinds[0], "scale": [qx[0]], "zero_point": [qx[1]]},
               "y": {"kind": kinds[1], "scale": [qy[0]], "zero_point": [qy[1]]}}
    r = LIB._emit.emit_model(convert_model(shape, kinds), tensors=tensors, options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "cxDataConvert")
    return dict(op, reserved=r["values"]["y"]["size"], planned=r["values"]["y"]["npu_size"])


def widened(t, buffers):
    """A "_prectrans" task of T4: every atom the reader takes (group by group,
    row by row) becomes f = 0x4050 bits 2-4 + 1 atoms of the wider elements,
    the same values; read-atom group g's k-th at g x 0x40B8 + k x 0x401C atoms
    from the writer's start, positions one atom apart, the row gap 0x4028
    between rows."""
    src_kind, dst_kind = CODES[f(t, "Reg5044Bits15_3")], CODES[f(t, "Reg4010Bits29_3")]
    ratio = np.dtype(dst_kind).itemsize // np.dtype(src_kind).itemsize
    # The writer repeats each atom read ratio times in each of its three
    # repeat fields (the other generations' writers set the three together).
    assert ratio >= 1 and f(t, "Reg4050Bits2_3") == f(t, "Reg4050Bits5_3") == f(t, "Reg4050Bits8_3") == ratio - 1
    assert f(t, "Reg40C0Bits3_29") == ratio * f(t, "Reg4024Bits3_29")
    (sname, soff), (dname, doff) = address(t, 0x5018), address(t, 0x4018)
    w, h = f(t, "Reg500CBits0_13") + 1, f(t, "Reg5010Bits0_13") + 1
    assert (f(t, "Reg4030Bits0_13") + 1, f(t, "Reg4034Bits0_13") + 1) == (w, h)
    per_atom = 16 // np.dtype(src_kind).itemsize
    groups = -(-(f(t, "Reg5014Bits0_13") + 1) // per_atom)
    src, dst = buffers[sname], buffers[dname]
    gap = f(t, "Reg4038Bits0_13")
    for n, a in enumerate(read_atoms(t, src, soff, w, h, groups, ATOM, "t4")):
        g, r, c = n // (w * h), n // w % h, n % w
        wide = np.frombuffer(bytes(src[a:a + 16]), src_kind).astype(dst_kind).tobytes()
        for k in range(ratio):
            q = doff + 16 * (g * f(t, "Reg40C0Bits3_29") + k * f(t, "Reg4024Bits3_29") + r * (w + gap) + c)
            assert 0 <= q and q + 16 <= len(dst), q
            dst[q:q + 16] = wide[16 * k:16 * (k + 1)]


def requantised(t, buffers, kind):
    """A copy whose stage requantises (in place, for a widening's second
    task): its stage applied to the codes of its source as its fields
    program it (saturated to the codes' range), then the copy replayed from
    those codes."""
    name, _ = address(t, SOURCE)
    if f(t, "Reg4040Bits0_1") == 1:
        replay([t], buffers, kind, ATOM, "t4")
        return
    staged = stage_codes16(t, unpack(buffers[name], SHAPES[name], kind, ATOM), kind)
    patches = dict(t["patches"])
    patches[SOURCE] = ("staged",) + tuple(patches[SOURCE][1:])
    buffers["staged"] = pack(staged, ATOM)
    replay([dict(t, patches=patches)], buffers, kind, ATOM, "t4")


def dequantised(t, buffers):
    """A "_dequant" task into float16, in place: block 1's ALU adds its float
    constant (0x4040, the bits of a float32) and its multiplier takes the
    float16 at 0x4044 bits 16-31, computed in float32 and written as float16;
    then the copy replayed."""
    assert f(t, "Reg4040Bits0_1") == 0 and f(t, "Reg4040Bits7_1") == 0 and f(t, "Reg4040Bits19_3") == 2
    assert f(t, "Reg4050Bits1_1_t3") == 0 and f(t, "Reg4060Bits0_1") == 1 and f(t, "Reg4070Bits0_1") == 1
    name, _ = address(t, SOURCE)
    add = np.array([f(t, "Reg4018Bits0_32")], np.uint32).view(np.float32)[0]
    mul = np.array([f(t, "Reg4048Bits16_16")], np.uint16).view(np.float16)[0].astype(np.float32)
    v = unpack(buffers[name], SHAPES[name], np.float16, ATOM).astype(np.float32)
    patches = dict(t["patches"])
    patches[SOURCE] = ("staged",) + tuple(patches[SOURCE][1:])
    with np.errstate(over="ignore"):  # a product past float16's range is an infinity, as the host run's
        buffers["staged"] = pack(((v + add) * mul).astype(np.float16), ATOM)
    replay([dict(t, patches=patches)], buffers, np.float16, ATOM, "t4")


def stage_codes16(t, x, kind):
    """stage_codes of test_emit_t4_copies, saturated to kind's range."""
    if kind == np.int8:
        return stage_codes(t, x)
    from test_emit_t4_elementwise import signed
    v = x.astype(np.int64)
    assert f(t, "Reg4060Bits0_1") == 1 and f(t, "Reg4070Bits0_1") == 1
    assert f(t, "Reg4040Bits19_3") == 2 and f(t, "Reg4050Bits1_1_t3") == 1
    v = v + signed(f(t, "Reg4018Bits0_32"), 32)
    v = np.round(v * signed(f(t, "Reg4084Bits0_16"), 16) * 2.0 ** -f(t, "Reg4088Bits0_12"))
    info = np.iinfo(kind)
    return np.clip(v + signed(f(t, "Reg4080Bits0_32"), 32), info.min, info.max).astype(kind)


SHAPES = {}


def per_atom(kind):
    return ATOM // np.dtype(kind).itemsize


def host(shape, kinds, qx, qy, x):
    """The interpreter's T4 run of the conversion of x (the model input)."""
    overrides = {"x": {"kind": KINDS[kinds[0]], "scale": [qx[0]], "zero_point": [qx[1]]},
                 "y": {"kind": KINDS[kinds[1]], "scale": [qy[0]], "zero_point": [qy[1]]}}
    status, error, out = isup.run(onnx.load_from_string(convert_model(shape, kinds, inner=False)), {"x": x},
                                  overrides, target=isup.T4)
    assert status == 0, error
    return out["y"]


@pytest.mark.parametrize("shape, kinds, qx, qy, names", [
    ([1, 32, 5, 7], (I8, I8), (0.1, 3), (0.1, 3), [""]),                     # one quantisation: a copy
    ([1, 32, 5, 7], (I8, I8), (0.05, 3), (0.11, -7), [""]),                  # requantised by the copies' stage
    ([2, 16, 3, 3], (I8, I8), (0.1, 0), (0.1, -9), ["", ""]),                # zero points only; a task an image
    ([1, 16, 4, 6], (I16, I16), (0.001, 0), (0.003, 5), [""]),
    ([1, 16, 6, 5], (I8, I16), (0.1, 3), (0.1, 3), ["_prectrans"]),          # widened, the codes kept
    ([1, 32, 6, 5], (I8, I16), (0.1, 3), (0.013, -7), ["_prectrans", "_dequant"] * 1),
    ([2, 48, 3, 3], (I8, I16), (0.05, -128), (0.0003, 11), ["_prectrans"] * 2 + ["_dequant"] * 2),
    # Into float16: the codes widened (int8) or turned (int16, one width) into
    # float16 values, then (v - z) x s in place.
    ([1, 32, 5, 6], (I8, F16), (0.1, 3), (1.0, 0), ["_prectrans", "_dequant"]),
    ([2, 16, 3, 3], (I8, F16), (0.0039, -128), (1.0, 0), ["_prectrans"] * 2 + ["_dequant"] * 2),
    ([1, 24, 4, 5], (I16, F16), (0.0007, 5), (1.0, 0), ["_prectrans", "_dequant"]),
    # The bounds the dequantisation holds: int16 zero points of +-1024 (the
    # codes float16 rounds lie over 2048, more than twice their distance
    # from the zero point) and a scale of float16's smallest normal value.
    ([1, 16, 4, 5], (I16, F16), (0.0007, 1024), (1.0, 0), ["_prectrans", "_dequant"]),
    ([1, 16, 4, 5], (I16, F16), (0.0007, -1024), (1.0, 0), ["_prectrans", "_dequant"]),
    ([1, 16, 4, 5], (I8, F16), (2.0 ** -14, 3), (1.0, 0), ["_prectrans", "_dequant"]),
    ([1, 16, 4, 5], (I16, F16), (2.0 ** -14, -7), (1.0, 0), ["_prectrans", "_dequant"]),
    # and its largest value (codes two or more steps from the zero point give
    # infinities, as the host run's conversion does).
    ([1, 16, 4, 5], (I8, F16), (65504.0, 0), (1.0, 0), ["_prectrans", "_dequant"]),
    # Channels that fill their last int8 atom in part: its widened atoms are
    # written whole, the one past the output's groups into the next image's
    # first group (written after it) or behind the last image.
    ([1, 24, 4, 5], (I8, F16), (0.1, 3), (1.0, 0), ["_prectrans", "_dequant"]),
    ([2, 1000, 1, 1], (I8, F16), (0.05, -10), (1.0, 0), ["_prectrans"] * 2 + ["_dequant"] * 2),
    ([3, 40, 3, 3], (I8, I16), (0.1, 3), (0.013, -7), ["_prectrans"] * 3 + ["_dequant"] * 3),
    # Channels that fill the output's last atom in part too: 20 int8
    # channels widen to 4 float16 groups, where the output has 3.
    ([2, 20, 3, 3], (I8, F16), (0.1, 3), (1.0, 0), ["_prectrans"] * 2 + ["_dequant"] * 2),
    # More channels than one task takes (8192): the second channel tile's
    # groups land the widening factor on in the output, as the first's do.
    ([1, 8224, 1, 2], (I8, I16), (0.1, 3), (0.1, 3), ["_prectrans"] * 2),
    ([1, 8224, 1, 2], (I8, I16), (0.1, 3), (0.013, -7), ["_prectrans"] * 2 + ["_dequant"] * 2),
    ([2, 8200, 1, 1], (I8, F16), (0.05, -10), (1.0, 0), ["_prectrans"] * 4 + ["_dequant"] * 4),
    # More rows than one task takes (8192): the last row tile holds the
    # rows that are left.
    ([1, 16, 8195, 1], (I8, I16), (0.1, 3), (0.1, 3), ["_prectrans"] * 2),
    # Rows as wide as a task takes (8188 pixels).
    ([1, 16, 1, 8188], (I8, I16), (0.1, 3), (0.1, 3), ["_prectrans"]),
])
def test_conversions_replay_to_the_interpreters_conversion(shape, kinds, qx, qy, names):
    """Every task's bits lie in T4 fields; the tasks replayed in order (the
    stage's requantisation applied as its fields program it) give the
    interpreter's conversion of the same codes (NumPy's requantisation for
    int8 to int8) within one step (the stage multiplies by a 16-bit
    fixed-point factor), the very codes where no requantisation is needed."""
    op = emit(shape, kinds, qx, qy)
    assert op["recorded"], op
    assert [t["name"] for t in op["tasks"]] == names
    for t in op["tasks"]:
        assert in_t4_fields(t)
    src, dst = NP[kinds[0]], NP[kinds[1]]
    info = np.iinfo(src)
    x = np.random.default_rng(4).integers(info.min, info.max + 1, shape).astype(src)
    SHAPES.update({"x": shape, "y": shape})
    # The output's memory as reserved: a widening whose last atom the
    # channels fill in part writes one group more, behind the last image.
    y = pack(np.full(shape, 99, dst), ATOM)
    spill = -(-shape[1] // per_atom(src)) * (np.dtype(dst).itemsize // np.dtype(src).itemsize) - \
        -(-shape[1] // per_atom(dst))
    if spill > 0:
        assert op["reserved"] == len(y) + spill * surface(shape[2], shape[3]) * ATOM
        # The memory plan places the output by its NPU size (its own layout
        # when none is set): that size holds the spill too, else it lands on
        # the tensor placed after the output.
        assert op["planned"] >= op["reserved"], op["planned"]
    buffers = {"x": pack(x, ATOM), "y": y + bytearray(b"\x63" * max(0, op["reserved"] - len(y)))}
    for t in op["tasks"]:
        if t["name"] == "_prectrans":
            widened(t, buffers)
        elif dst == np.float16:
            dequantised(t, buffers)
        else:
            name = address(t, SOURCE)[0]
            requantised(t, buffers, src if name == "x" else dst)
    got = unpack(buffers["y"], shape, dst, ATOM)
    if dst == np.float16:
        # The scale is taken as float16: within a unit in the last place of
        # the interpreter's float32 product rounded to float16.
        want = host(shape, kinds, qx, qy, x).astype(np.float32)
        np.testing.assert_allclose(got.astype(np.float32), want, rtol=2 ** -10, atol=1e-6)
        return
    got = got.astype(np.int64)
    if kinds == (I8, I8):
        # (The interpreter has no int8 requantisation: no hybrid table makes one.)
        real = qx[0] * (x.astype(np.float64) - qx[1])
        want = np.clip(np.round(real / qy[0]) + qy[1], -128, 127).astype(np.int64)
    else:
        want = host(shape, kinds, qx, qy, x).astype(np.int64)
    if qx == qy:
        np.testing.assert_array_equal(got, x.astype(np.int64))
    assert np.abs(got - want).max() <= 1


@pytest.mark.parametrize("shape, kinds, reason", [
    ([1, 16, 4, 4], (I16, I8), "a narrowing conversion (int16 to int8) needs the stage's narrowing line, "
                               "which T4 does not have"),
    ([1, 16, 4, 4], (F16, I8), "a narrowing conversion (float16 to int8)"),
    ([1, 16, 4, 4], (F16, I16), "a conversion from float16 (float16 to int16): the T4 conversions read integers"),
    ([1, 16, 4, 4], (I8, onnx.TensorProto.FLOAT), "a conversion into float (int8 to float): the T4 conversions "
                                                  "write integers and float16"),
    ([1, 16, 1, 8189], (I8, I16), "rows of 8189 pixels, wider than a widening task takes"),
])
def test_conversions_t4_cannot_give_stay_on_the_cpu_and_say_why(emit_logs, shape, kinds, reason):
    op = emit(shape, kinds, (0.1, 0), (0.05, 1))
    assert not op["recorded"] and not op["tasks"]
    logged = emit_logs()
    assert "T4 cxDataConvert 'y' stays on the CPU: " + reason in logged.out + logged.err


@pytest.mark.parametrize("shape, kinds, reason", [
    ([1, 3, 4, 4], (I8, I16), "a model input of 3 channels, laid out pixel by pixel, not in channel atoms"),
    ([1, 3, 4, 4], (I8, I8), "a model input of 3 channels, laid out pixel by pixel, not in channel atoms"),
    ([2, 16, 5, 5], (I8, F16), "a model input whose planes of 25 positions lie unpadded"),
    ([1, 32, 5, 5], (I8, I8), "a model input whose planes of 25 positions lie unpadded"),
    # One group of one image, whole or in part: emitted.
    ([1, 16, 5, 5], (I8, I16), None),
    ([1, 8, 5, 5], (I16, F16), None),
    ([1, 12, 5, 5], (I8, F16), None),
])
def test_a_conversion_of_a_model_input_laid_out_otherwise_stays_on_the_cpu_and_says_why(emit_logs, shape, kinds,
                                                                                         reason):
    """An image input of 3 channels lies pixel by pixel, and a model input's
    planes unpadded, where the copies read channel atoms of aligned surfaces
    (one group of one image reads the same either way, and is emitted)."""
    tensors = {"x": {"kind": kinds[0], "scale": [0.1], "zero_point": [3]},
               "y": {"kind": kinds[1], "scale": [0.05], "zero_point": [1]}}
    r = LIB._emit.emit_model(convert_model(shape, kinds, inner=False), tensors=tensors,
                             options={"target": "CORVU T4"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "cxDataConvert")
    if reason is None:
        assert op["recorded"] and op["tasks"][0]["name"] == "_prectrans", op
        return
    assert not op["recorded"] and not op["tasks"]
    logged = emit_logs()
    assert "T4 cxDataConvert 'y' stays on the CPU: " + reason in logged.out + logged.err


@pytest.mark.parametrize("kinds, qx, reason", [
    # The int16 codes turned into float16 keep 11 bits (20001 is 20000)
    # before the zero point is taken off: near it the values would be whole
    # steps off (2049 is 2048 beside a zero point of 2048).
    ((I16, F16), (0.0007, 20000), "an int16 zero point of 20000"),
    ((I16, F16), (0.0007, -2048), "an int16 zero point of -2048"),
    # One past the zero points it holds, on either side.
    ((I16, F16), (0.0007, 1025), "an int16 zero point of 1025 (int16 to float16)"),
    ((I16, F16), (0.0007, -1025), "an int16 zero point of -1025 (int16 to float16)"),
    # The dequantisation multiplies by the scale as a float16: below 2^-14
    # it keeps fewer bits (1e-6 is 17 x 2^-24, 1.3% off).
    ((I8, F16), (1e-6, 3), "a scale of 1e-06"),
    ((I16, F16), (1e-6, 0), "a scale of 1e-06"),
    # The float32 just below 2^-14, and a scale beyond float16's largest
    # value (65504).
    ((I8, F16), (float(np.nextafter(np.float32(2.0 ** -14), np.float32(0))), 3),
     "a scale of 6.10352e-05 (int8 to float16)"),
    ((I16, F16), (70000.0, 0), "a scale of 70000 (int16 to float16), outside float16's normal range"),
])
def test_dequantisations_float16_does_not_hold_stay_on_the_cpu_and_say_why(emit_logs, kinds, qx, reason):
    op = emit([1, 16, 4, 5], kinds, qx, (1.0, 0))
    assert not op["recorded"] and not op["tasks"]
    logged = emit_logs()
    assert "T4 cxDataConvert 'y' stays on the CPU: " + reason in logged.out + logged.err
