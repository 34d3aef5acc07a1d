"""The simulation runtime's element-type conversions and layouts: the NC1HWC2
pack and unpack kernels, the NCHW/NHWC re-layouts and the whole-tensor
conversions, against NumPy (float32/float16 casts, rint with ties to even,
explicit NC1HWC2 images)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simruntime_support import CODES, R, pack_reference, tensor, values  # noqa: E402

pytestmark = pytest.mark.skipif(R is None, reason="libqelvc is not built")

RNG = np.random.default_rng(11)


def convert(name, src, dst=None, flag=False):
    status, out, errors = R.convert(name, src, dst, flag)
    assert status == 0, errors
    return out


def f32(x):
    return np.float32(x)


# ------------------------------------------------------------ element types

def test_quantise_rounds_half_to_even_and_saturates():
    x = np.float32([2.5, 3.5, -2.5, 127.6, -200.0, np.nan, 1.25, 0.74])
    dst = tensor(dims=[8], code=3, scales=[1.0], zero_points=[0])
    out = values(convert("convertFloatToInt8", tensor(x), dst, True), shape=[8])
    ref = np.clip(np.rint(x * f32(1.0)), -128, 127)
    ref[5] = 127
    assert out.tolist() == ref.astype(np.int8).tolist()
    # Scale 0.5, zero point 10: 1.25 -> 12.5 -> 12.
    dst = tensor(dims=[8], code=3, scales=[0.5], zero_points=[10])
    out = values(convert("convertFloatToInt8", tensor(x), dst, True), shape=[8])
    ref = np.clip(np.rint(x * (f32(1) / f32(0.5)) + f32(10)), -128, 127)
    ref[5] = 127
    assert out.tolist() == ref.astype(np.int8).tolist() and out[6] == 12


def test_truncating_conversions_keep_the_low_bits():
    x = np.float32([127.9, 128.0, -1.9, 200.7, 3e9, np.nan])
    out = values(convert("convertFloatToInt8", tensor(x)), shape=[6])
    assert out.tolist() == [127, -128, -1, -56, 0, 0]
    y = np.float32([2.9, -2.9, 40000, 1.25, 1.75, 20000, -20000, np.nan])
    plain = values(convert("convertTensorDtype<float,int16>", tensor(y), tensor(dims=[8], code=5, size=16)),
                   np.int16, [8])
    assert plain[:3].tolist() == [2, -2, -25536]
    quant = values(convert("convertTensorDtype<float,int16>", tensor(y),
                           tensor(dims=[8], code=5, size=16, scales=[0.5]), True), np.int16, [8])
    assert quant[3:].tolist() == [2, 4, 32767, -32768, 32767]


@pytest.mark.parametrize("name, dtype, flag", [
    ("convertInt8ToFloat", np.int8, True), ("convertInt8ToFloat", np.int8, False),
    ("convertInt16ToFloat", np.int16, True), ("convertInt8ToFp16", np.int8, True),
    ("convertInt16ToFp16", np.int16, False), ("convertUint8ToFloat", np.uint8, False),
    ("convertInt32ToFloat", np.int32, False), ("convertInt64ToFloat", np.int64, False),
])
def test_to_float_equals_numpy(name, dtype, flag):
    info = np.iinfo(dtype)
    q = RNG.integers(info.min, info.max, (2, 3, 4), endpoint=True).astype(dtype)
    if dtype in (np.int32, np.int64):
        q[0, 0, 0] = 2 ** 24 + 1
    s, z = f32(0.1), -128 if dtype == np.int8 else 7
    out = convert(name, tensor(q, layout=2, scales=[s], zero_points=[z]), None, flag)
    assert out["dims"] == [2, 3, 4] and out["origin"] == [2, 3, 4] and out["layout"] == 2
    ref = ((q.astype(np.int64) - z).astype(np.float32) * s) if flag else q.astype(np.float32)
    target = np.float16 if "Fp16" in name else np.float32
    assert out["type"] == CODES[np.dtype(target)]
    assert np.array_equal(values(out), ref.astype(target))


def test_float16_conversions_match_numpy():
    bits = np.arange(0, 1 << 16, dtype=np.uint32).astype(np.uint16)
    halves = bits.view(np.float16)
    widened = values(convert("convertTensorDtype<float16,float>", tensor(halves, code=10)))
    finite = ~np.isnan(halves)
    assert np.array_equal(widened[finite], halves[finite].astype(np.float32))
    assert np.isnan(widened[~finite]).all()
    x = np.concatenate([RNG.standard_normal(5000).astype(np.float32) * 10.0 ** RNG.integers(-9, 6, 5000),
                        np.float32([65504, 65519, 65520, 1e6, -0.0, 2 ** -24, 2 ** -25, 3 * 2 ** -25, 2049,
                                    np.inf, -np.inf])]).astype(np.float32)
    narrowed = values(convert("convertTensorDtype<float,float16>", tensor(x)))
    with np.errstate(over="ignore"):  # magnitudes above 65504 become infinity, as intended
        reference = x.astype(np.float16)
    assert np.array_equal(narrowed.view(np.uint16), reference.view(np.uint16))
    nan = values(convert("convertTensorDtype<float,float16>", tensor(np.float32([np.nan, -np.nan]))))
    assert nan.view(np.uint16).tolist() == [0x7E00, 0xFE00]
    # A destination with a buffer keeps its description.
    kept = convert("convertTensorDtype<float,float16>", tensor(np.float32([1, 2])),
                   tensor(dims=[7], code=3, layout=5, size=4))
    assert kept["type"] == 3 and kept["layout"] == 5 and kept["dims"] == [7]
    assert values(kept, np.uint16, [2]).tolist() == [0x3C00, 0x4000]


def test_int8_to_uint8_and_empty_source():
    q = np.int8([-128, -1, 0, 127])
    assert values(convert("convertTensorDtype<int8,uint8>", tensor(q), tensor(dims=[4], code=2, size=4)),
                  np.uint8, [4]).tolist() == [0, 127, 128, 255]
    out = convert("convertTensorDtype<int8,uint8>", tensor(q), tensor(dims=[4], code=2, size=4), True)
    assert values(out, np.uint8, [4]).tolist() == [128, 255, 0, 127]
    empty = convert("convertInt8ToFloat", tensor(np.int8([]), dims=[]), None, True)
    assert empty["type"] == 1 and empty["dims"] == [] and empty["data"] == b""


# ------------------------------------------------------------ NC1HWC2

PACKS = [  # pack kernel, unpack to NCHW of the same type, element type, C2
    ("packFloatToNc1hwc2", "unpackNc1hwc2FloatToNchwFloat", np.float32, 4),
    ("pack16BitToNc1hwc2", "unpackNc1hwc2Fp16ToNchwFp16", np.float16, 8),
    ("pack8BitToNc1hwc2", "unpackNc1hwc2Int8ToNchwInt8", np.int8, 16),
    ("packInt16ToNc1hwc2", "unpackNc1hwc2Int16ToNchwInt16", np.int16, 8),
    ("packUint32ToNc1hwc2Int32", "unpackNc1hwc2Int32ToNchwInt32", np.int32, 4),
    ("packUint8ToNc1hwc2Int8", "unpackNc1hwc2Uint8ToNchwUint8", np.uint8, 16),
]


def random_of(dtype, shape):
    if np.dtype(dtype).kind == "f":
        return RNG.standard_normal(shape).astype(dtype)
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, shape, endpoint=True).astype(dtype)


def packed(x, c2, wa=1, pa=1, code=None, **extra):
    image, dims = pack_reference(x, c2, wa, pa)
    return tensor(image, layout=64, dims=dims, origin=list(x.shape), code=code, width_align=wa,
                  plane_align=pa, **extra), image


@pytest.mark.parametrize("pack, unpack, dtype, c2", PACKS, ids=[p[0] for p in PACKS])
@pytest.mark.parametrize("shape, wa, pa", [((2, 3, 2, 2), 1, 1), ((1, 20, 3, 5), 4, 16), ((1, 16, 1, 1), 1, 1)])
def test_pack_and_unpack_round_trip(pack, unpack, dtype, c2, shape, wa, pa):
    x = random_of(dtype, shape)
    image, dims = pack_reference(x, c2, wa, pa)
    dst = tensor(layout=64, dims=dims, origin=list(shape), size=image.nbytes, width_align=wa, plane_align=pa,
                 code=CODES[np.dtype(dtype)])
    status, out, errors = R.pack(pack, tensor(x), dst)
    assert status == 0, errors
    assert out["data"] == image.tobytes()  # padding zero, channels in blocks
    src, _ = packed(x, c2, wa, pa)
    nchw = convert(unpack, src)
    assert nchw["layout"] == 2 and nchw["dims"] == list(shape) and np.array_equal(values(nchw), x)


@pytest.mark.parametrize("unpack, dtype, target", [
    ("unpackNc1hwc2FloatToNhwcFloat", np.float32, np.float32),
    ("unpackNc1hwc2Fp16ToNhwcFloat", np.float16, np.float32),
    ("unpackNc1hwc2Fp16ToNhwcFp16", np.float16, np.float16),
    ("unpackNc1hwc2Int8ToNhwcInt8", np.int8, np.int8),
    ("unpackNc1hwc2Int8ToNhwcFloat", np.int8, np.float32),
])
def test_unpack_to_nhwc(unpack, dtype, target):
    x = random_of(dtype, (2, 3, 3, 5))
    src, _ = packed(x, 16, 4, 16)
    out = convert(unpack, src)
    assert out["dims"] == [2, 3, 3, 5] and out["layout"] == 2
    assert np.array_equal(values(out, shape=[2, 3, 5, 3]), x.transpose(0, 2, 3, 1).astype(target))


@pytest.mark.parametrize("unpack, dtype, target", [
    ("unpackNc1hwc2Int8ToNchwFloat", np.int8, np.float32), ("unpackNc1hwc2Int16ToNchwFloat", np.int16, np.float32),
    ("unpackNc1hwc2Int32ToNchwFloat", np.int32, np.float32), ("unpackNc1hwc2Uint8ToNchwFloat", np.uint8, np.float32),
    ("unpackNc1hwc2Int8ToNchwFp16", np.int8, np.float16), ("unpackNc1hwc2Int16ToNchwFp16", np.int16, np.float16),
])
def test_unpack_dequantises(unpack, dtype, target):
    x = random_of(dtype, (1, 5, 2, 3))
    src, _ = packed(x, 8, scales=[0.25], zero_points=[3])
    ref = ((x.astype(np.int64) - 3).astype(np.float32) * f32(0.25)).astype(target)
    assert np.array_equal(values(convert(unpack, src, None, True)), ref)
    assert np.array_equal(values(convert(unpack, src, None, False)), x.astype(np.float32).astype(target))


def test_unpack_conversions_of_the_worked_values():
    q = np.int8([[[[5]], [[7]], [[-5]], [[100]], [[-100]], [[-128]], [[127]], [[0]]]])  # C = 8
    src, _ = packed(q, 8, scales=[0.5], zero_points=[0])
    requant = convert("unpackNc1hwc2Int8ToNchwInt8", src, tensor(dims=[1, 8, 1, 1], code=3, size=8, scales=[1.0]),
                      True)
    assert values(requant, np.int8, [8]).tolist() == [2, 4, -2, 50, -50, -64, 64, 0]
    src4, _ = packed(q, 8, scales=[4.0])
    sat = convert("unpackNc1hwc2Int8ToNchwInt8", src4, tensor(dims=[1, 8, 1, 1], code=3, size=8, scales=[1.0]),
                  True)
    assert values(sat, np.int8, [8])[3:5].tolist() == [127, -128]
    flipped = convert("unpackNc1hwc2Int8ToNchwUint8", src)
    assert values(flipped, np.uint8, [8]).tolist() == [133, 135, 123, 228, 28, 0, 255, 128]
    h = np.float16([[[[300.0]], [[-2.75]]]])
    src16, _ = packed(h, 8)
    assert values(convert("unpackNc1hwc2Fp16ToNchwInt8", src16), np.int8, [2]).tolist() == [44, -2]


def test_unpack_shapes_and_refusals():
    # Five origin dims (., ., C, H, W) give an NCHW destination of [N, C, H, W].
    x = np.arange(6 * 4 * 5 * 6, dtype=np.float32).reshape(6, 4, 5, 6)
    image, dims = pack_reference(x, 4)
    src = tensor(image, layout=64, dims=dims, origin=[2, 3, 4, 5, 6])
    out = convert("unpackNc1hwc2FloatToNchwFloat", src)
    assert out["dims"] == [6, 4, 5, 6] and len(out["data"]) == 720 * 4
    assert np.array_equal(values(out), x)
    for bad, message in [
        (tensor(np.float32([1, 2]), layout=2, dims=[1, 2, 1, 1]),
         "Meet invalid src tensor layout for unpack: src tensor layout = 2, dimension size = 4!"),
        (tensor(np.float32([1, 2]), layout=64, dims=[1, 1, 1, 1, 2], origin=[2]),
         "Meet invalid src tensor shape for unpack: orign dimension size = 1!"),
    ]:
        status, dst, errors = R.convert("unpackNc1hwc2FloatToNchwFloat", bad, None, False)
        assert status == -1 and dst is None and message in errors[0]
    status, dst, errors = R.convert("unpackNc1hwc2Int8ToNhwcInt8", packed(np.int8([[[[1]]]]), 16)[0], None, True)
    assert status == -1 and "Unsupported unpack nhwc quant!" in errors[0] and dst["type"] == 3
    status, dst, errors = R.convert("unpackNc1hwc2Bf16ToNchwBf16", packed(np.int16([[[[1]]]]), 8)[0], None, False)
    assert status == -1 and "Meet unsupported unpack dst dtype!" in errors[0]


def test_pack_quantising_kernels():
    x = np.float32([[[[1.9]], [[-1.9]], [[100.0]], [[-100.0]]]])
    image, dims = pack_reference(x, 16)
    dst = tensor(layout=64, dims=dims, origin=[1, 4, 1, 1], size=16, code=3, scales=[0.5], zero_points=[5])
    status, out, _ = R.pack("packFloatToNc1hwc2Int8", tensor(x), dst, True)
    assert status == 0 and values(out, np.int8, [16]).tolist() == [8, 1, 127, -128] + [0] * 12
    h = x.astype(np.float16)
    status, out, _ = R.pack("packFp16ToNc1hwc2Int16", tensor(h), dict(dst, size=32, type=5, scales=[0.5]), True)
    assert values(out, np.int16, [4]).tolist() == [8, 1, 205, -195]
    status, out, errors = R.pack("packFloatToNc1hwc2Int8", tensor(x), dict(dst, layout=2), False)
    assert status == -1 and "Meet invalid dst tensor layout for pack!" in errors[0]


# ------------------------------------------------------------ layouts

def test_nhwc_and_nchw_relayouts():
    x = np.arange(6, dtype=np.float32).reshape(1, 2, 1, 3)
    out = convert("convertNchwToNhwc<float,float>", tensor(x), tensor(dims=[1, 1, 3, 2], code=1, size=24))
    assert values(out, np.float32, [6]).tolist() == [0, 3, 1, 4, 2, 5]
    status, _, errors = R.convert("convertNchwToNhwc<float,float>", tensor(x, dims=[2, 1, 3]), None, False)
    assert status == -1 and "src shape size = 3" in errors[0]
    nhwc = RNG.standard_normal((1, 2, 2, 4)).astype(np.float32)
    out = convert("convertNhwcToNchw<float>", tensor(nhwc, origin=[1, 3, 2, 2]))
    assert out["type"] == 1 and out["layout"] == 2 and out["dims"] == [1, 3, 2, 2] and len(out["data"]) == 48
    assert np.array_equal(values(out), nhwc.transpose(0, 3, 1, 2)[:, :3])
    q = np.int8([20]).reshape(1, 1, 1, 1)
    assert values(convert("convertNhwcToNchw<int8>", tensor(q, scales=[0.5], zero_points=[10]), None, True)) == 5.0
    assert values(convert("convertNhwcToNchw<int8>", tensor(q), None, True)) == 20.0
    x4 = RNG.integers(-128, 127, (2, 3, 4, 5)).astype(np.int8)
    out = convert("transposeNchwToNhwcInt8", tensor(x4), tensor(dims=[2, 4, 5, 3], code=3, size=x4.size))
    assert np.array_equal(values(out), x4.transpose(0, 2, 3, 1))


def test_nc1hwc2_block_width_conversion():
    x = RNG.integers(-128, 127, (1, 32, 2, 3)).astype(np.int8)
    src, _ = packed(x, 16, scales=[0.5], zero_points=[1])
    dst = tensor(layout=64, dims=[1, 4, 2, 3, 8], size=4 * 6 * 8 * 4, code=1)
    out = convert("ConvertNC1HWC2<int8,float>", src, dst, True)
    ref, _ = pack_reference((x.astype(np.float32) - 1) * f32(0.5), 8)
    assert np.array_equal(values(out, np.float32, ref.shape), ref)
    status, _, errors = R.convert("ConvertNC1HWC2<int8,float>", src, dst, False)
    assert status == -1 and "type is unsuport!" in errors[0]
    status, _, errors = R.convert("ConvertNC1HWC2<int8,float>", src, dict(dst, layout=1), True)
    assert status == -1 and "Meet invalid dst tensor layout for ConvertNC1HWC2!" in errors[0]
