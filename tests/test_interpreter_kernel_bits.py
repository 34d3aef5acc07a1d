"""The float kernels of the interpreter's hot operators (convolution,
depthwise convolution, Gemm, pooling) give the very bits they gave before
they were made faster: each case's output digest below is that of NumPy
summing the same terms in the documented order, which gave the digests of
the kernels as they stood then, on inputs that a formula gives (no random
stream, so the inputs are the same on every NumPy). The convolution,
depthwise and pool kernels are also held to NumPy taking the same terms in
the same order, on infinities, NaNs and signed zeros, and the broadcasting
Mul and Add to NumPy's own."""

import hashlib
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import interpreter_support as S
from conftest import ort_session

pytestmark = pytest.mark.skipif(S.INTERP is None, reason="libqelvc is not built")


def values(shape, salt, scale):
    """Multiples of 1/scale in [-2048/scale, 2048/scale), spread by a hash of
    the index: the top 12 bits of its 32-bit multiplicative hash, which
    repeat only every 2^32 indices (the low 12 bits repeated every 4096, so
    the rows of a weight of 2048 or 1024 inputs came back every 2 or 4
    rows, and a fault that read another block's row could not show)."""
    n = int(np.prod(shape))
    i = np.arange(n, dtype=np.int64)
    h = (((i + salt) * 2654435761) % (1 << 32)) >> 20
    return ((h - 2048) / scale).astype(np.float32).reshape(shape)


def conv(cin, cout, hw, k, stride=1, group=1, pads=None, bias=True, dilation=1):
    pads = [k // 2] * 4 if pads is None else pads
    inits = [numpy_helper.from_array(values((cout, cin // group, k, k), 1, 65536.0), "w")]
    inputs = ["x", "w"]
    if bias:
        inits.append(numpy_helper.from_array(values((cout,), 2, 1024.0), "b"))
        inputs.append("b")
    node = helper.make_node("Conv", inputs, ["y"], kernel_shape=[k, k], strides=[stride, stride], pads=pads,
                            group=group, dilations=[dilation, dilation])
    return node, {"x": values((1, cin, hw, hw), 3, 1024.0)}, inits


def gemm(m, k, n, trans_b=1, alpha=1.0, beta=1.0, bias=True):
    b_shape = (n, k) if trans_b else (k, n)
    inits = [numpy_helper.from_array(values(b_shape, 4, 65536.0), "w")]
    inputs = ["x", "w"]
    if bias:
        inits.append(numpy_helper.from_array(values((n,), 5, 1024.0), "c"))
        inputs.append("c")
    node = helper.make_node("Gemm", inputs, ["y"], transB=trans_b, alpha=alpha, beta=beta)
    return node, {"x": values((m, k), 6, 1024.0)}, inits


def pool(op, c, hw, k, stride, pads, **attrs):
    node = helper.make_node(op, ["x"], ["y"], kernel_shape=[k, k], strides=[stride, stride], pads=pads, **attrs)
    return node, {"x": values((1, c, hw, hw), 7, 1024.0)}, []


CASES = {
    "conv3x3": lambda: conv(64, 64, 20, 3),
    "conv3x3_wide": lambda: conv(256, 96, 14, 3),
    "conv1x1": lambda: conv(512, 72, 14, 1, pads=[0] * 4),
    "conv1x1_no_bias": lambda: conv(40, 36, 29, 1, pads=[0] * 4, bias=False),
    "conv7x7_stride2": lambda: conv(3, 64, 61, 7, 2),
    "conv5x5_uneven_pads": lambda: conv(16, 19, 23, 5, pads=[1, 2, 0, 3]),
    "conv3x3_dilated": lambda: conv(8, 12, 25, 3, dilation=2, pads=[2] * 4),
    "conv3x3_grouped": lambda: conv(32, 48, 17, 3, group=4),
    "depthwise3x3": lambda: conv(96, 96, 28, 3, group=96),
    "depthwise3x3_stride2": lambda: conv(40, 40, 33, 3, 2, group=40),
    "depthwise5x5": lambda: conv(24, 24, 19, 5, group=24),
    "depthwise3x3_multiplier2": lambda: conv(16, 32, 15, 3, group=16),
    "gemm_row": lambda: gemm(1, 2048, 1000),
    "gemm_rows": lambda: gemm(7, 300, 129),
    "gemm_b_untransposed": lambda: gemm(3, 257, 70, trans_b=0),
    "gemm_alpha_beta": lambda: gemm(2, 64, 33, alpha=0.5, beta=2.0),
    "gemm_no_bias": lambda: gemm(1, 1024, 511, bias=False),
    "maxpool3x3_stride2": lambda: pool("MaxPool", 64, 56, 3, 2, [1] * 4),
    "maxpool2x2": lambda: pool("MaxPool", 32, 28, 2, 2, [0] * 4),
    "avgpool3x3": lambda: pool("AveragePool", 48, 28, 3, 1, [1] * 4),
    "avgpool3x3_pads_counted": lambda: pool("AveragePool", 16, 17, 3, 2, [1] * 4, count_include_pad=1),
    "avgpool7x7": lambda: pool("AveragePool", 256, 7, 7, 1, [0] * 4),
}

# sha256 of the output bytes, of reference_of (the NumPy sums in the
# documented order, which gave the digests of the kernels as they stood
# before they were reworked when the formula's values repeated every 4096).
DIGESTS = {
    "avgpool3x3": "c26f8ce53228bffd6d63caa1ebe75f620d208e42d8a8d9f4893c3c99406cbb02",
    "avgpool3x3_pads_counted": "1856fc2bf36205547f12426e10bf2240358fd3952da3f00ad2dc21dc7af33ce3",
    "avgpool7x7": "f3e9df342d9a866c1715647d1856366700106e47f0e375ffbfb45e384e731470",
    "conv1x1": "a29c809e81bb6e936d456e152fd78b61068d42ea16d98898c1c658bee3afb5c9",
    "conv1x1_no_bias": "9cefed2745e3641a50305ebeeb47f20ae5441145ac946b171b068af1947ac883",
    "conv3x3": "30479b089b56b03463dc10c206a0d1f636c868a41521d17b188fa0ff0a71cd81",
    "conv3x3_dilated": "132f7cba3d993dc3825c1bfeabf6cfb1ef3a7fa0b33039a44d3634c7682d8d9d",
    "conv3x3_grouped": "ab6de6b86f78d620a707c749536896847a277e492f2c46b73320f9f91b90589a",
    "conv3x3_wide": "6213cf48081148bc65cb83e686e868883d87f018e21f6490fa8e80e9397614d3",
    "conv5x5_uneven_pads": "092eb1cd8ddd8c38da4c3c8d10bdb124ef2bf27d98f903d18258eee4e89230d9",
    "conv7x7_stride2": "a438a98e509500955a30669d307b421dab1f3e417f9e5b7669240f40d2c21e28",
    "depthwise3x3": "daf868fe909d6b15a454b9276500f28203aedf095906686da1985b294ae633fa",
    "depthwise3x3_multiplier2": "a2cba886fa13fc4f1cb7a46a48063c52e5477472bdc60b732b2f79c0528cdeb0",
    "depthwise3x3_stride2": "784da37cc65f8268a1a227cb0794e6a09902754d3cfa082d73dec0514bfc7fc1",
    "depthwise5x5": "017241991e42fc778bd5eaf58cef605fe7f1f993a4ecadfde2092ac4f3f9be91",
    "gemm_alpha_beta": "6cdc4af123f114bef76d281d226741280fa8e7962add5727e99a3987b9006019",
    "gemm_b_untransposed": "39c8581e0b588ef579645a47d149d8c6c42b5b3516c3711f6c208cc624b03413",
    "gemm_no_bias": "bebbf509fc365ae986004cf0f06a5015eb41b73a449d05e641c232a6b1cee567",
    "gemm_row": "ac43adf8ee3097dfcc2bfb17c5237784034d977cca7d987541491b427d90ade3",
    "gemm_rows": "528c3028b62b6c05e817286c05b007748230277a3dbd4c6bd6a5857cb105a168",
    "maxpool2x2": "5a26a98f782c0c8c50e87dab0f985fbd2522a47c361083b12ecb50f83e233e86",
    "maxpool3x3_stride2": "3843663772144f03c4ce908c3be2a4bfa05124f8292111dde01790ac669e96c9",
}


def run_node(node, x, inits=()):
    """The interpreter's output "y" of the one-node model reading "x"."""
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(inits))
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    status, error, out = S.run(m, {"x": x}, log_level=0)
    assert status == 0, error
    return np.ascontiguousarray(out["y"])


def assert_same_bits(got, want, nans):
    """The same bits where ``want`` is no NaN, NaN where it is (and NaNs
    there at all when ``nans``)."""
    got = got.reshape(want.shape)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(want).any() == nans
    same = ~np.isnan(want)
    assert np.array_equal(got[same].view(np.uint32), want[same].view(np.uint32))


def output_of(name):
    node, feeds, inits = CASES[name]()
    return run_node(node, feeds["x"], inits)


def sequential_gemm(x, w, c, trans_b, alpha, beta):
    """The Gemm summed as the interpreter documents it: per output, +0 then
    the products in input order in single precision, then a bias of one
    value a column added, or (alpha or beta not 1) the sum times alpha plus
    beta times C."""
    wt = w.T if trans_b else w
    acc = np.zeros((x.shape[0], wt.shape[1]), np.float32)
    for k in range(x.shape[1]):
        acc = acc + x[:, k, None] * wt[None, k, :]
    if alpha == 1.0 and (c is None or beta == 1.0):
        return acc + c[None, :] if c is not None else acc
    acc = acc * np.float32(alpha)
    return acc + np.float32(beta) * c[None, :] if c is not None else acc


def reference_of(name):
    """Case ``name`` computed by the NumPy references below in the
    documented order (on the formula's first inputs they gave the digests of
    the kernels before the rework, every one)."""
    node, feeds, inits = CASES[name]()
    x, a = feeds["x"], {at.name: helper.get_attribute_value(at) for at in node.attribute}
    arrays = {i.name: numpy_helper.to_array(i) for i in inits}
    if node.op_type == "Gemm":
        return sequential_gemm(x, arrays["w"], arrays.get("c"), a.get("transB", 0), a.get("alpha", 1.0),
                               a.get("beta", 1.0))
    if node.op_type == "Conv":
        w, b = arrays["w"], arrays.get("b")
        if a["group"] > 1 and w.shape[1] == 1:
            return sequential_depthwise(x, w, b, a["strides"][0], a["pads"], a["dilations"][0])
        return sequential_conv(x, w, b, a["strides"], a["pads"], a["dilations"][0], a["group"])
    return sequential_pool(x, node.op_type, a["kernel_shape"], a["strides"], a["pads"],
                           a.get("count_include_pad", 0))


def test_the_digests_are_those_of_the_sums_in_the_documented_order():
    """The digests below come from the NumPy references, not from the
    kernels, and no weight row of a case repeats another."""
    for name in sorted(CASES):
        node, feeds, inits = CASES[name]()
        for a in [feeds["x"]] + [numpy_helper.to_array(i) for i in inits]:
            rows = a.reshape(a.shape[0], -1)
            assert len(np.unique(rows, axis=0)) == rows.shape[0], name
        assert hashlib.sha256(np.ascontiguousarray(reference_of(name)).tobytes()).hexdigest() == DIGESTS[name], name


@pytest.mark.parametrize("name", sorted(CASES))
def test_kernels_give_the_bits_they_gave(name):
    y = output_of(name)
    assert np.isfinite(y).all() and np.abs(y).max() > 0
    assert hashlib.sha256(y.tobytes()).hexdigest() == DIGESTS[name]


def sequential_depthwise(x, w, b, stride, pads, dilation):
    """The depthwise convolution summed as the interpreter documents it: per
    output element, +0 then the products tap by tap (kernel row, kernel
    column) in single precision, the bias last; padding reads 0. ``stride``
    is one for both axes or (rows, columns)."""
    n, c, h, wd = x.shape
    cout, _, kh, kw = w.shape
    sh, sw = (stride, stride) if np.isscalar(stride) else stride
    xp = np.zeros((n, c, h + pads[0] + pads[2], wd + pads[1] + pads[3]), np.float32)
    xp[:, :, pads[0]:pads[0] + h, pads[1]:pads[1] + wd] = x
    oh = (xp.shape[2] - dilation * (kh - 1) - 1) // sh + 1
    ow = (xp.shape[3] - dilation * (kw - 1) - 1) // sw + 1
    src = xp[:, np.arange(cout) // (cout // c)]
    acc = np.zeros((n, cout, oh, ow), np.float32)
    for ky in range(kh):
        for kx in range(kw):
            r, s = ky * dilation, kx * dilation
            window = src[:, :, r:r + sh * (oh - 1) + 1:sh, s:s + sw * (ow - 1) + 1:sw]
            acc = acc + window * w[None, :, 0, ky, kx, None, None]
    return acc + b[None, :, None, None] if b is not None else acc


@pytest.mark.parametrize("c, multiplier, k, stride, pads, dilation, bias, special", [
    (12, 1, 3, 1, [1, 1, 1, 1], 1, True, False),
    (8, 3, 3, 2, [0, 2, 1, 0], 1, False, False),
    (6, 1, 3, 1, [2, 2, 2, 2], 2, True, False),
    (5, 2, 5, 3, [2, 1, 2, 1], 1, True, False),
    (6, 2, 5, 1, [2, 0, 1, 3], 1, True, False),
    (3, 1, 3, 1, [0, 0, 0, 0], 3, False, False),
    # Infinite and NaN weights make NaN where they read padding (0 times
    # infinity); negative zeros in the input.
    (4, 1, 3, 1, [1, 1, 1, 1], 1, True, True),
    (4, 2, 3, 2, [1, 0, 1, 2], 1, False, True),
    (4, 2, 3, 1, [2, 1, 0, 1], 1, True, True),
])
def test_depthwise_sums_in_the_documented_order(c, multiplier, k, stride, pads, dilation, bias, special):
    x = values((1, c, 13, 11), 8, 1024.0)
    w = values((c * multiplier, 1, k, k), 9, 65536.0)
    b = values((c * multiplier,), 10, 1024.0) if bias else None
    if special:
        x[0, :, ::3, ::2] = -0.0
        w[0, 0, 0, 0], w[1, 0, 2, 1], w[-1, 0, 1, 2] = np.inf, -np.inf, np.nan
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if bias else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=[k, k],
                            strides=[stride, stride], pads=pads, group=c, dilations=[dilation, dilation])
    assert_same_bits(run_node(node, x, inits), sequential_depthwise(x, w, b, stride, pads, dilation), special)


def random_depthwise_case(seed):
    """A depthwise convolution drawn from ``seed``: 1-2 images, 1-3 outputs a
    channel, kernels of 1-5 rows and columns, strides 1-3, dilations 1-2,
    pads 0-2 a side, planes of 1-40 columns (sums of any length past a
    vector's), with -0, subnormal inputs and products, and large values."""
    rng = np.random.default_rng(seed)
    n, c, m = int(rng.integers(1, 3)), int(rng.integers(1, 7)), int(rng.integers(1, 4))
    kh, kw = (int(v) for v in rng.integers(1, 6, 2))
    stride, dilation = int(rng.integers(1, 4)), int(rng.integers(1, 3))
    pads = [int(v) for v in rng.integers(0, 3, 4)]
    h = int(rng.integers(dilation * (kh - 1) + 1, 30))
    wd = int(rng.integers(max(1, dilation * (kw - 1) + 1 - pads[1] - pads[3]), 41))
    x = rng.standard_normal((n, c, h, wd)).astype(np.float32) * np.float32(rng.choice([1, 1e3]))
    x[rng.random(x.shape) < 0.1] = -0.0
    x[rng.random(x.shape) < 0.05] = np.float32(3e-39)
    w = rng.standard_normal((c * m, 1, kh, kw)).astype(np.float32)
    w[rng.random(w.shape) < 0.2] = np.float32(1e-30)
    b = rng.standard_normal(c * m).astype(np.float32) if rng.random() < 0.7 else None
    return x, w, b, stride, pads, dilation


DEPTHWISE_SEEDS = list(range(40))


@pytest.mark.parametrize("seed", DEPTHWISE_SEEDS)
def test_depthwise_of_random_shapes_sums_in_the_documented_order(seed):
    x, w, b, stride, pads, dilation = random_depthwise_case(seed)
    kh, kw = w.shape[2:]
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if b is not None else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if b is not None else []), ["y"],
                            kernel_shape=[kh, kw], strides=[stride, stride], pads=pads, group=x.shape[1],
                            dilations=[dilation, dilation])
    assert_same_bits(run_node(node, x, inits), sequential_depthwise(x, w, b, stride, pads, dilation), False)


# Strides of their own a side (a column stride of 2 under other row strides
# and the reverse, 4), pads past the kernel, dilation with stride, planes of
# one pixel and of one row, widths that fill no vector of 16 (phase rows of
# 1 to 70 values), several images: (shape, outputs a channel, kernel,
# strides, pads, dilation, bias).
STRIDED_DEPTHWISE_CASES = [
    ((2, 3, 11, 37), 1, (3, 3), (2, 3), [1, 1, 1, 1], 1, True),
    ((1, 2, 13, 33), 2, (3, 2), (3, 2), [0, 2, 1, 0], 1, False),
    ((2, 2, 9, 141), 1, (3, 3), (1, 2), [1, 1, 1, 1], 2, True),
    ((1, 3, 15, 31), 1, (5, 3), (2, 1), [2, 1, 2, 1], 1, True),
    ((1, 2, 17, 35), 1, (3, 3), (4, 2), [1, 0, 1, 1], 2, True),
    ((1, 2, 10, 34), 1, (2, 3), (2, 4), [1, 1, 0, 2], 1, False),
    ((2, 2, 1, 1), 3, (2, 2), (2, 2), [3, 3, 3, 3], 1, True),
    ((1, 4, 1, 33), 1, (1, 3), (2, 2), [0, 4, 0, 5], 1, True),
    ((1, 2, 7, 3), 1, (3, 3), (2, 2), [2, 2, 2, 2], 2, False),
]


@pytest.mark.parametrize("shape, multiplier, kernel, strides, pads, dilation, bias", STRIDED_DEPTHWISE_CASES)
def test_depthwise_of_strides_of_their_own_a_side_sums_in_the_documented_order(shape, multiplier, kernel,
                                                                               strides, pads, dilation, bias):
    rng = np.random.default_rng(sum(shape) + strides[0] * 10 + strides[1])
    x = rng.standard_normal(shape).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = -0.0
    w = rng.standard_normal((shape[1] * multiplier, 1) + kernel).astype(np.float32)
    b = rng.standard_normal(shape[1] * multiplier).astype(np.float32) if bias else None
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if bias else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=list(kernel),
                            strides=list(strides), pads=pads, group=shape[1], dilations=[dilation, dilation])
    assert_same_bits(run_node(node, x, inits), sequential_depthwise(x, w, b, strides, pads, dilation), False)


def sequential_pool(x, op, k, stride, pads, count_include_pad):
    """MaxPool / AveragePool one window at a time as the interpreter documents
    it: the values inside X row by row; a maximum keeps the first of equal
    values and a NaN only when it comes first, a sum starts at +0."""
    _, c, h, w = x.shape
    oh = (h + pads[0] + pads[2] - k[0]) // stride[0] + 1
    ow = (w + pads[1] + pads[3] - k[1]) // stride[1] + 1
    y = np.zeros((1, c, oh, ow), np.float32)
    for ch in range(c):
        for i in range(oh):
            for j in range(ow):
                r0, s0 = i * stride[0] - pads[0], j * stride[1] - pads[1]
                window = [x[0, ch, r, s] for r in range(max(r0, 0), min(r0 + k[0], h))
                          for s in range(max(s0, 0), min(s0 + k[1], w))]
                if op == "MaxPool":
                    best = window[0]
                    for v in window:
                        best = v if v > best else best
                    y[0, ch, i, j] = best
                else:
                    total = np.float32(0)
                    for v in window:
                        total = np.float32(total + v)
                    y[0, ch, i, j] = (total * np.float32(1 / (k[0] * k[1])) if count_include_pad
                                      else total / np.float32(len(window)))
    return y


POOL_ORDER_CASES = [
    ("MaxPool", [3, 3], [2, 2], [1, 1, 1, 1], 0, 17),
    ("MaxPool", [2, 3], [1, 3], [0, 2, 1, 0], 0, 17),
    ("AveragePool", [3, 3], [1, 1], [1, 1, 1, 1], 0, 17),
    ("AveragePool", [3, 2], [2, 1], [2, 0, 0, 1], 1, 17),
    ("AveragePool", [5, 5], [3, 3], [0, 0, 0, 0], 0, 17),
    # Stride 1 sums whole planes on a zero-padded copy: uneven pads, the
    # padding counted.
    ("AveragePool", [2, 4], [1, 1], [0, 3, 1, 0], 1, 17),
    # A column stride of 2 reads each row split into even and odd columns:
    # an even and an odd kernel width.
    ("AveragePool", [3, 3], [2, 2], [1, 1, 1, 1], 0, 17),
    ("MaxPool", [3, 4], [1, 2], [1, 1, 0, 2], 0, 17),
    # Rows of more than 64 windows at a column stride of 2 (AVX-512 takes 64
    # at a time), Inception's MaxPool pads and ShuffleNet's AveragePool.
    ("MaxPool", [3, 3], [2, 2], [0, 0, 1, 1], 0, 157),
    ("AveragePool", [3, 3], [2, 2], [1, 1, 1, 1], 0, 150),
    ("AveragePool", [2, 2], [2, 2], [0, 0, 0, 0], 1, 131),
    # A MaxPool at stride 1 runs over a copy padded with -inf, each maximum
    # started at its window's first value inside X: Inception's 3x3 with
    # pads 1, uneven pads, a wide kernel.
    ("MaxPool", [3, 3], [1, 1], [1, 1, 1, 1], 0, 17),
    ("MaxPool", [3, 3], [1, 1], [2, 0, 0, 1], 0, 17),
    ("MaxPool", [2, 4], [1, 1], [1, 3, 0, 2], 0, 17),
]


@pytest.mark.parametrize("op, k, stride, pads, count_include_pad, width", POOL_ORDER_CASES)
def test_pools_take_their_windows_in_the_documented_order(op, k, stride, pads, count_include_pad, width):
    x = values((1, 3, 13, width), 11, 1024.0)
    # Ties of +0 and -0 (channel 0 has no positive value, so that they are
    # the maxima), NaNs first in a window and inside one, infinities.
    x[0, 0] = -np.abs(x[0, 0])
    x[0, 0, ::2, ::3] = -0.0
    x[0, 0, 1::2, ::3] = 0.0
    x[0, 1, 0, 0], x[0, 1, 5, 6], x[0, 2, 4, 4], x[0, 2, 8, 9] = np.nan, np.nan, np.inf, -np.inf
    attrs = {"count_include_pad": count_include_pad} if op == "AveragePool" else {}
    node = helper.make_node(op, ["x"], ["y"], kernel_shape=k, strides=stride, pads=pads, **attrs)
    assert_same_bits(run_node(node, x), sequential_pool(x, op, k, stride, pads, count_include_pad), True)


@pytest.mark.parametrize("op", ["GlobalAveragePool", "GlobalMaxPool", "AveragePool", "MaxPool"])
def test_pools_of_the_whole_plane_take_its_values_in_order(op):
    """A window of the whole plane (global pools, a kernel as large as the
    plane) is summed eight planes side by side: 19 planes (two groups of
    eight and three left), each in the documented order, with the ties,
    NaNs and infinities of the order cases."""
    x = values((1, 19, 7, 5), 12, 1024.0)
    x[0, :3] = -np.abs(x[0, :3])
    x[0, :3, ::2, ::3] = -0.0
    x[0, :3, 1::2, ::3] = 0.0
    x[0, :3, -1, -1] = 0.0  # the last of the tied maxima is +0, the first -0
    x[0, 4, 0, 0], x[0, 9, 3, 2], x[0, 17, 6, 4], x[0, 18, 1, 1] = np.nan, np.nan, np.inf, -np.inf
    attrs = {} if op.startswith("Global") else {"kernel_shape": [7, 5]}
    node = helper.make_node(op, ["x"], ["y"], **attrs)
    plain = op.replace("Global", "")
    assert_same_bits(run_node(node, x), sequential_pool(x, plain, [7, 5], [1, 1], [0] * 4, 0), True)


def sequential_conv(x, w, b, stride, pads, dilation, group):
    """The convolution summed as the interpreter documents it: per output
    element, +0 then the products in the order kernel row, kernel column,
    input channel in single precision (a padding tap adds 0 times its
    weight), the bias last."""
    n, c, h, wd = x.shape
    cout, cin_g, kh, kw = w.shape
    xp = np.zeros((n, c, h + pads[0] + pads[2], wd + pads[1] + pads[3]), np.float32)
    xp[:, :, pads[0]:pads[0] + h, pads[1]:pads[1] + wd] = x
    oh = (xp.shape[2] - dilation * (kh - 1) - 1) // stride[0] + 1
    ow = (xp.shape[3] - dilation * (kw - 1) - 1) // stride[1] + 1
    cout_g = cout // group
    acc = np.zeros((n, cout, oh, ow), np.float32)
    for ky in range(kh):
        for kx in range(kw):
            r, s = ky * dilation, kx * dilation
            window = xp[:, :, r:r + stride[0] * (oh - 1) + 1:stride[0], s:s + stride[1] * (ow - 1) + 1:stride[1]]
            for i in range(cin_g):
                src = window[:, np.arange(cout) // cout_g * cin_g + i]
                with np.errstate(invalid="ignore"):  # 0 times an infinite weight
                    acc = acc + src * w[None, :, i, ky, kx, None, None]
    return acc + b[None, :, None, None] if b is not None else acc


CONV_ORDER_CASES = [
    # Columns in several passes with a short last one, a plane of several
    # tiles cut inside a row, channels that fill no block of four or eight.
    (300, 13, (23, 23), 1, [1, 1], [0, 0, 0, 0], 1, 1, True, False),
    (40, 9, (17, 21), 3, [1, 1], [1, 1, 1, 1], 1, 1, False, False),
    (7, 6, (30, 19), 5, [2, 1], [2, 0, 1, 3], 1, 1, True, False),
    (12, 20, (16, 16), 3, [1, 2], [2, 2, 2, 2], 2, 2, True, False),
    (64, 17, (9, 9), 3, [1, 1], [1, 1, 1, 1], 1, 1, True, False),
    (3, 8, (20, 70), 3, [2, 2], [1, 1, 1, 1], 1, 1, True, False),
    # Rows that follow each other in the input (no padding) are copied as
    # one run, at stride 1 and at a column stride of 2; 24 channels take
    # two blocks of eight and one of four over strips of 16 and 32 positions.
    (33, 24, (5, 7), 1, [1, 1], [0, 0, 0, 0], 1, 1, False, False),
    (20, 12, (9, 18), 1, [1, 2], [0, 0, 0, 0], 1, 1, True, False),
    # An infinite weight reading padding makes NaN (0 times infinity); signed
    # zeros in the input.
    (5, 10, (11, 12), 3, [1, 1], [1, 1, 1, 1], 1, 1, True, True),
    # One output position (the lanes over output channels): with padding
    # read by infinite and NaN weights, 18 channels in a block of 16 and one
    # of 2; and in two groups.
    (7, 18, (4, 4), 5, [1, 1], [1, 0, 0, 1], 1, 1, True, True),
    (8, 6, (3, 3), 3, [1, 1], [0, 0, 0, 0], 1, 2, False, False),
]


@pytest.mark.parametrize("cin, cout, hw, k, stride, pads, dilation, group, bias, special", CONV_ORDER_CASES)
def test_convolution_sums_in_the_documented_order(cin, cout, hw, k, stride, pads, dilation, group, bias,
                                                  special):
    x = values((1, cin) + hw, 12, 1024.0)
    w = values((cout, cin // group, k, k), 13, 65536.0)
    b = values((cout,), 14, 1024.0) if bias else None
    if special:
        x[0, :, ::3, ::2] = -0.0
        w[0, 0, 0, 0], w[4, 1, 2, 1], w[-1, 2, 1, 2] = np.inf, -np.inf, np.nan
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if bias else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=[k, k],
                            strides=stride, pads=pads, group=group, dilations=[dilation, dilation])
    assert_same_bits(run_node(node, x, inits), sequential_conv(x, w, b, stride, pads, dilation, group),
                     special)


# The blocks of processors with AVX-512 (blocks of 16 channels, the last
# strip of a tile taken with a lane per channel when it holds fewer positions
# than the block has channels, the input read through its stride phases):
# (n, cin, cout, (h, w), k, stride, pads, dilation, group, bias, special).
BLOCK_CASES = [
    # 49 positions: a last strip of one position, by channel lanes, in a block
    # of 16 and one of 4, and again in the second pass over K = 360.
    (1, 40, 20, (7, 7), 3, [1, 1], [1, 1, 1, 1], 1, 1, True, False),
    # Two images at stride 2 with uneven pads (four phases), blocks of 16,
    # 16 and 12 channels, 20 positions (a last strip of 4).
    (2, 24, 44, (6, 11), 3, [2, 2], [1, 0, 2, 1], 1, 1, True, False),
    # 1x1 at stride 2 (one phase of four read) into 8 channels.
    (1, 30, 8, (20, 20), 1, [2, 2], [0, 0, 0, 0], 1, 1, False, False),
    # Dilation 2 at strides 3 and 2; padding at stride 1 and dilation 2.
    (1, 12, 10, (17, 17), 3, [3, 2], [1, 1, 1, 1], 2, 1, True, False),
    (1, 9, 24, (13, 15), 3, [1, 1], [2, 2, 2, 2], 2, 1, True, False),
    # Unpadded at stride 1: the strips read the input where it stands.
    (2, 64, 16, (12, 12), 1, [1, 1], [0, 0, 0, 0], 1, 1, True, False),
    # Stride 1 with an end pad alone (bottom, then right): the planes are
    # copied with the pad written out, not read where they stand.
    (2, 5, 20, (7, 9), 3, [1, 1], [0, 0, 1, 0], 1, 1, True, False),
    (1, 5, 18, (8, 6), 3, [1, 1], [0, 0, 0, 2], 1, 1, False, False),
    # Three groups of 6 channels; K = 600 in three passes.
    (1, 12, 18, (10, 10), 3, [1, 1], [1, 1, 1, 1], 1, 3, True, False),
    (1, 600, 5, (4, 5), 1, [1, 1], [0, 0, 0, 0], 1, 1, True, False),
    # Infinite and NaN weights that read padding, signed zeros, in both
    # kinds of block.
    (1, 5, 20, (7, 9), 3, [1, 1], [1, 1, 1, 1], 1, 1, True, True),
]


@pytest.mark.parametrize("n, cin, cout, hw, k, stride, pads, dilation, group, bias, special", BLOCK_CASES)
def test_convolution_blocks_sum_in_the_documented_order(n, cin, cout, hw, k, stride, pads, dilation, group,
                                                        bias, special):
    x = values((n, cin) + hw, 15, 1024.0)
    w = values((cout, cin // group, k, k), 16, 65536.0)
    b = values((cout,), 17, 1024.0) if bias else None
    if special:
        x[:, :, ::3, ::2] = -0.0
        w[0, 0, 0, 0], w[17, 1, 2, 1], w[-1, 2, 1, 2] = np.inf, -np.inf, np.nan
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if bias else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=[k, k],
                            strides=stride, pads=pads, group=group, dilations=[dilation, dilation])
    got = run_node(node, x, inits)
    assert_same_bits(got, sequential_conv(x, w, b, stride, pads, dilation, group), special)
    if not special:

        graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
        want = ort_session(model.SerializeToString(),
                           providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]
        np.testing.assert_allclose(got.reshape(want.shape), want, rtol=1e-5, atol=1e-5)


# Dense convolutions whose weight is zero outside each output channel's
# group of inputs, as the compiler makes a grouped one for the NPU: (n, cin,
# cout, (h, w), k, pads, groups the weight is cut into, special). The sums
# leave out the columns that a block of channels reads with zero weights
# only when the input is finite; an infinite or NaN input value (in a group
# that another block reads with zeros) takes them all, as 0 times it is NaN.
ZERO_BLOCK_CASES = [
    # 1x1 in 4 groups of 34 (ShuffleNet's), blocks that straddle two groups.
    (1, 136, 136, (9, 11), 1, [0, 0, 0, 0], 4, False),
    # 3x3 with padding in 3 groups, two images; one group's weights all -0.
    (2, 24, 30, (7, 8), 3, [1, 1, 1, 1], 3, False),
    # K = 544 in three passes, blocks whose range ends inside a pass.
    (1, 544, 40, (5, 6), 1, [0, 0, 0, 0], 4, False),
    # Infinities and NaNs in the input, in every group: the dense sums' NaNs.
    (1, 68, 36, (6, 7), 1, [0, 0, 0, 0], 2, True),
    (1, 24, 30, (7, 8), 3, [1, 1, 1, 1], 3, True),
]


def block_diagonal(cout, cin, k, groups, salt):
    w = values((cout, cin, k, k), salt, 65536.0)
    for o in range(cout):
        g = o * groups // cout
        w[o, :g * cin // groups] = 0.0
        w[o, (g + 1) * cin // groups:] = -0.0 if o % 2 else 0.0
    return w


@pytest.mark.parametrize("n, cin, cout, hw, k, pads, groups, special", ZERO_BLOCK_CASES)
def test_convolution_weights_zero_outside_their_group_keep_the_dense_sums(n, cin, cout, hw, k, pads, groups,
                                                                           special):
    x = values((n, cin) + hw, 18, 1024.0)
    w = block_diagonal(cout, cin, k, groups, 19)
    if k == 3 and not special:
        w[cout // 3:2 * cout // 3] = -0.0
    b = values((cout,), 20, 1024.0)
    if special:
        x[0, -1, 1, 2], x[-1, 0, 3, 0], x[0, cin // 2, 0, 1] = np.inf, np.nan, -np.inf
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[k, k], pads=pads)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    want = sequential_conv(x, w, b, [1, 1], pads, 1, 1)
    # The first run packs its blocks; the third reads the kept ones.
    for runs in (1, 3):
        status, error, out = S.run(m, {"x": x}, log_level=0, runs=runs)
        assert status == 0, error
        assert_same_bits(np.ascontiguousarray(out["y"]), want, special)


# Random weights that are zero (+0 or -0) outside a range of input channels
# of its own for each output channel and tap, as blocks of 4 or 16 channels
# read them: (n, cin, cout, (h, w), k, stride, pads, dilation, element type,
# where an infinity goes: None, (image, channel, row, column)). Runs of 16
# channels have no weight but zeros (a block that sums nothing), the bias
# holds -0, the input -0 and subnormal values, and the weights subnormal
# ones. An infinity read by some blocks with zero weights alone makes their
# sums NaN as the dense sums are; one that no output reads (past the last
# window at stride 2) changes nothing.
RANDOM_ZERO_CASES = [
    (2, 40, 48, (9, 10), 3, [1, 1], [1, 1, 1, 1], 1, np.float32, None),
    (1, 30, 36, (11, 9), 3, [2, 2], [1, 0, 0, 1], 1, np.float32, None),
    (1, 20, 34, (12, 12), 3, [1, 1], [2, 2, 2, 2], 2, np.float32, None),
    (2, 300, 40, (5, 6), 1, [1, 1], [0, 0, 0, 0], 1, np.float32, None),
    (3, 24, 33, (8, 7), 3, [1, 1], [1, 1, 1, 1], 1, np.float32, (2, 17, 4, 3)),
    (1, 24, 20, (10, 10), 3, [2, 2], [0, 0, 0, 0], 1, np.float32, (0, 5, 9, 9)),
    (2, 40, 48, (9, 10), 3, [1, 1], [1, 1, 1, 1], 1, np.float16, None),
    (2, 24, 33, (8, 7), 1, [1, 1], [0, 0, 0, 0], 1, np.float16, (1, 3, 7, 6)),
]


def random_zero_ranges(cout, cin, k, rng):
    w = (rng.integers(-2048, 2048, (cout, cin, k, k)) / 65536.0).astype(np.float32)
    w[w == 0] = 1 / 65536.0
    for o in range(cout):
        for t in range(k * k):
            lo, hi = sorted(rng.integers(0, cin + 1, 2))
            tap = w[o, :, t // k, t % k]
            tap[:lo], tap[hi:] = 0.0, 0.0
            tap[rng.random(cin) < 0.3] = 0.0
            tap[rng.random(cin) < 0.5] *= -1.0  # -0 where it is zero
    w[16:32] = np.where(rng.random(w[16:32].shape) < 0.5, 0.0, -0.0).astype(np.float32)
    w.reshape(-1)[rng.integers(0, w.size, 8)] = np.float32(3e-39)
    return w


@pytest.mark.parametrize("n, cin, cout, hw, k, stride, pads, dilation, dtype, inf", RANDOM_ZERO_CASES)
def test_convolution_weights_zero_outside_random_ranges_keep_the_dense_sums(n, cin, cout, hw, k, stride, pads,
                                                                             dilation, dtype, inf):
    rng = np.random.default_rng(cin * 1000 + cout)
    x = (rng.integers(-2048, 2048, (n, cin) + hw) / 1024.0).astype(np.float32)
    x[rng.random(x.shape) < 0.1] = -0.0
    x.reshape(-1)[rng.integers(0, x.size, 16)] = np.float32(-2e-39)
    w = random_zero_ranges(cout, cin, k, rng)
    b = (rng.integers(-2048, 2048, cout) / 1024.0).astype(np.float32)
    b[::3] = -0.0
    if inf is not None:
        x[inf] = np.inf
    if dtype == np.float16:
        x, w, b = (np.where(np.abs(a) < 1e-30, np.copysign(0, a), a).astype(np.float16) for a in (x, w, b))
    kind = TensorProto.FLOAT16 if dtype == np.float16 else TensorProto.FLOAT
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    node = helper.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[k, k], strides=stride, pads=pads,
                            dilations=[dilation, dilation])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", kind, x.shape)],
                              [helper.make_tensor_value_info("y", kind, None)], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    f32 = [a.astype(np.float32) for a in (x, w, b)]
    want = sequential_conv(*f32, stride, pads, dilation, 1).astype(dtype)
    nans = bool(np.isnan(want).any())
    assert nans == (inf is not None and inf[2:] != (9, 9))
    # The first run packs its blocks; the third reads the kept ones.
    for runs in (1, 3):
        status, error, out = S.run(m, {"x": x}, log_level=0, runs=runs)
        assert status == 0, error
        got = np.ascontiguousarray(out["y"]).reshape(want.shape)
        assert np.array_equal(np.isnan(got), np.isnan(want))
        same = ~np.isnan(want)
        assert np.array_equal(got[same].view(np.uint16 if dtype == np.float16 else np.uint32),
                              want[same].view(np.uint16 if dtype == np.float16 else np.uint32))


# Float16 convolutions, tiled and depthwise, whose values go straight
# between halves and the sums: (n, cin, cout, (h, w), (kh, kw), strides,
# pads, dilation, group, bias, where an infinity and a NaN go: None or two
# (image, channel, row, column), either None). Unpadded 1x1 at stride 1
# (the input read where it stands), with a weight zero outside four groups
# (blocks that read a range of channels, some ending a pass or more before
# the others over 300 inputs or 3x3 taps of 40; an infinity and no NaN);
# unpadded 3x3 and dilated 3x2 at stride 1, also read where they stand;
# padded 3x3 and 5x3 at strides 1 and (2, 1), the first over a plane of
# two tiles whose last block of sixteen is short and holds NaNs; 1x1 at
# stride 2; planes of fewer positions than a block has channels; three and
# two groups; depthwise at strides 1, 2 and (1, 2), with two outputs a
# channel, dilation and two images. Inputs and weights hold -0 and
# subnormal halves, a weight channel is scaled into the subnormals
# (outputs there too), the bias -0.
FLOAT16_CONV_CASES = [
    (1, 40, 36, (13, 11), (1, 1), [1, 1], [0, 0, 0, 0], 1, 1, True, None),
    (2, 48, 40, (7, 9), (1, 1), [1, 1], [0, 0, 0, 0], 1, "zero blocks", True, ((1, 5, 2, 3), (0, 30, 6, 8))),
    (1, 300, 64, (5, 7), (1, 1), [1, 1], [0, 0, 0, 0], 1, "zero blocks", True, None),
    (1, 40, 64, (6, 7), (3, 3), [1, 1], [1, 1, 1, 1], 1, "zero blocks", False, None),
    (1, 40, 32, (6, 5), (1, 1), [1, 1], [0, 0, 0, 0], 1, "zero blocks", True, ((0, 3, 2, 2), None)),
    (2, 12, 10, (19, 21), (3, 3), [1, 1], [0, 0, 0, 0], 1, 1, True, ((1, 4, 18, 20), None)),
    (1, 9, 14, (13, 20), (3, 2), [1, 1], [0, 0, 0, 0], 2, 1, False, (None, (0, 1, 12, 19))),
    (1, 8, 20, (17, 19), (3, 3), [1, 1], [1, 1, 1, 1], 1, 1, True, ((0, 2, 3, 3), (0, 5, 16, 18))),
    (1, 12, 20, (9, 14), (3, 3), [1, 1], [1, 1, 1, 1], 1, 1, False, None),
    (2, 10, 18, (12, 17), (5, 3), [2, 1], [2, 0, 1, 1], 1, 1, True, ((0, 3, 0, 0), (1, 9, 11, 16))),
    (1, 24, 17, (15, 10), (1, 1), [2, 2], [0, 0, 0, 0], 1, 1, True, None),
    (1, 20, 24, (2, 3), (3, 3), [1, 1], [1, 1, 1, 1], 1, 1, True, None),
    (1, 12, 18, (10, 10), (3, 3), [1, 1], [1, 1, 1, 1], 1, 3, True, ((0, 11, 9, 9), (0, 4, 0, 5))),
    (2, 12, 8, (5, 6), (1, 1), [1, 1], [0, 0, 0, 0], 1, 2, True, None),
    (2, 24, 24, (14, 9), (3, 3), [1, 1], [1, 1, 1, 1], 1, 24, True, ((1, 7, 13, 8), (0, 2, 5, 5))),
    (1, 17, 17, (15, 28), (3, 3), [2, 2], [1, 1, 1, 1], 1, 17, True, None),
    (2, 6, 12, (9, 10), (3, 3), [2, 2], [1, 1, 1, 1], 1, 6, True, (None, (1, 2, 4, 4))),
    (1, 6, 12, (11, 37), (3, 3), [1, 2], [0, 1, 2, 1], 1, 6, False, ((0, 4, 10, 36), (0, 1, 0, 0))),
    (1, 5, 5, (19, 13), (5, 5), [1, 1], [4, 4, 4, 4], 2, 5, True, None),
]


@pytest.mark.parametrize("n, cin, cout, hw, kernel, strides, pads, dilation, group, bias, special",
                         FLOAT16_CONV_CASES)
def test_float16_convolutions_give_the_float_sums_narrowed(n, cin, cout, hw, kernel, strides, pads, dilation,
                                                           group, bias, special):
    """A float16 convolution gives the float convolution's sums (the
    documented order) of the widened halves, narrowed back, every bit (a
    NaN narrowed to 0x7E00 with its sign)."""
    rng = np.random.default_rng(cin * 100 + cout + strides[0])
    dense = group == "zero blocks"
    groups = 1 if dense else group
    x = rng.standard_normal((n, cin) + hw).astype(np.float16)
    x[rng.random(x.shape) < 0.1] = -0.0
    x[rng.random(x.shape) < 0.05] = np.float16(-2.0 ** -20)
    x[rng.random(x.shape) < 0.05] = np.float16(2.0 ** -23)
    w = block_diagonal(cout, cin, kernel[0], 4, 21) if dense else \
        rng.standard_normal((cout, cin // groups) + kernel) * 0.05
    w = w.astype(np.float16)
    w[1] = (w[1].astype(np.float32) * 2.0 ** -12).astype(np.float16)
    w[rng.random(w.shape) < 0.05] = -0.0
    w[rng.random(w.shape) < 0.02] = np.float16(2.0 ** -18)
    b = (rng.standard_normal(cout) * 0.5).astype(np.float16)
    b[::3] = -0.0
    b[1] = -0.0
    if special and special[0]:
        x[special[0]] = np.inf
    if special and special[1]:  # a NaN with a payload, which narrows to 0x7E00
        x[special[1]] = np.uint16(0x7E21).view(np.float16)
    inits = [numpy_helper.from_array(w, "w")] + ([numpy_helper.from_array(b, "b")] if bias else [])
    node = helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], kernel_shape=list(kernel),
                            strides=strides, pads=pads, group=groups, dilations=[dilation, dilation])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT16, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, None)], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    xf, wf = x.astype(np.float32), w.astype(np.float32)
    bf = b.astype(np.float32) if bias else None
    with np.errstate(invalid="ignore"):
        if cin == groups:
            sums = sequential_depthwise(xf, wf, bf, strides, pads, dilation)
        else:
            sums = sequential_conv(xf, wf, bf, strides, pads, dilation, groups)
    want = narrowed(one_nan(sums))
    assert (~np.isfinite(sums)).any() == (special is not None)
    assert ((want & 0x7C00) == 0).any() and ((want & 0x7FFF) != 0).any()  # subnormal outputs
    # The first run packs the weights; the third reads the kept blocks.
    for runs in (1, 3):
        status, error, out = S.run(m, {"x": x}, log_level=0, runs=runs)
        assert status == 0, error
        got = np.ascontiguousarray(out["y"]).view(np.uint16).reshape(want.shape)
        assert np.array_equal(got, want)


def float16_conv_sums_narrowed(x, w, k, pads):
    """Checks that a float16 k x k convolution of x by w (stride 1) gives
    the float convolution's sums in the documented order narrowed back,
    every bit, in one run and from the kept blocks; returns the sums."""
    node = helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[k, k], pads=pads)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT16, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, None)],
                              [numpy_helper.from_array(w, "w")])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    with np.errstate(invalid="ignore", over="ignore"):
        sums = sequential_conv(x.astype(np.float32), w.astype(np.float32), None, [1, 1], pads, 1, 1)
    want = narrowed(one_nan(sums))
    for runs in (1, 3):
        status, error, out = S.run(m, {"x": x}, log_level=0, runs=runs)
        assert status == 0, error
        assert np.array_equal(np.ascontiguousarray(out["y"]).view(np.uint16).reshape(want.shape), want)
    return sums


# Float16 convolutions of the halves at the ends of the range: products of
# 65504 by 65504 (near 2^32) and of 2^-24 by 2^-24 (2^-48), sums of up to
# 2700 of them in 11 passes over the columns, -0 and +0: (n, cin, cout,
# (h, w), k, pads, where an infinity goes: None or (image, channel, row,
# column)).
EXTREME_FLOAT16_CONV_CASES = [
    (1, 300, 20, (7, 9), 3, [1, 1, 1, 1], None),
    (2, 16, 33, (12, 13), 3, [0, 1, 2, 1], None),
    (1, 24, 16, (5, 40), 1, [0, 0, 0, 0], None),
    (1, 16, 18, (9, 9), 3, [1, 1, 1, 1], (0, 3, 4, 4)),  # not all finite: no single rounding
]


@pytest.mark.parametrize("n, cin, cout, hw, k, pads, infinity", EXTREME_FLOAT16_CONV_CASES)
def test_float16_convolutions_of_extreme_halves_give_the_float_sums_narrowed(n, cin, cout, hw, k, pads, infinity):
    """A float16 convolution of halves drawn from the largest, the
    smallest subnormal, the smallest normal, 1 + 2^-10, signed zeros and
    their negatives (with weights of the same kinds, odd output channels
    the negatives of even ones) gives the float convolution's sums
    in the documented order, each product rounded and then added, narrowed
    back: every bit, in one run and from the kept blocks."""
    rng = np.random.default_rng(cin + cout + hw[1])
    kinds = np.array([65504.0, 2.0 ** -24, 2.0 ** -14, 1.0 + 2.0 ** -10, 0.0, 3.0, 0.5], np.float16)
    signs = np.where(rng.random(7 * 7) < 0.5, -1, 1).astype(np.float16)
    x = (rng.choice(kinds, (n, cin) + hw) * rng.choice(signs, (n, cin) + hw)).astype(np.float16)
    w = (rng.choice(kinds, (cout, cin, k, k)) * rng.choice(signs, (cout, cin, k, k))).astype(np.float16)
    w[1::2] = -w[0::2][:len(w[1::2])]  # odd channels the negatives of even ones
    x[:, 1::2] = (x[:, 0::2] * np.float16(2.0 ** -10))[:, :len(x[0, 1::2])]  # products near 2^-48 beside others
    if infinity:
        x[infinity] = np.inf
    sums = float16_conv_sums_narrowed(x, w, k, pads)
    assert (np.abs(sums) > 2.0 ** 32).any()


# Float16 convolutions whose inputs or weights hold infinities and NaNs of
# both signs, sparse enough that some windows meet none of them, others one
# and others two of opposite signs (which of them a sum would keep depends
# on its operand order): (where they lie, n, cin, cout, (h, w), k, pads).
NONFINITE_FLOAT16_CONV_CASES = [
    ("input", 1, 16, 32, (12, 12), 3, [1, 1, 1, 1]),
    ("input", 2, 40, 20, (9, 11), 3, [0, 1, 1, 0]),
    ("weights", 1, 16, 32, (12, 12), 3, [1, 1, 1, 1]),
    ("weights", 1, 24, 36, (8, 40), 1, [0, 0, 0, 0]),
    ("last kernel", 1, 16, 32, (12, 12), 3, [1, 1, 1, 1]),  # the last weights alone
]


@pytest.mark.parametrize("where, n, cin, cout, hw, k, pads", NONFINITE_FLOAT16_CONV_CASES)
def test_float16_convolutions_of_nonfinite_halves_give_the_one_nan(where, n, cin, cout, hw, k, pads):
    """A float16 convolution whose input (or weights) holds +-infinity and
    NaNs of either sign among finite halves and zeros gives the float
    convolution's sums in the documented order narrowed back, every bit,
    and the one NaN 0x7E00 wherever a sum is a NaN (of a NaN read, or of 0
    times infinity, of either sign), in one run and from the kept blocks."""
    rng = np.random.default_rng(cin * cout + len(where))
    x = rng.uniform(-2, 2, (n, cin) + hw).astype(np.float16)
    w = rng.uniform(-1, 1, (cout, cin, k, k)).astype(np.float16)
    x[rng.random(x.shape) < 0.2] = 0
    w[rng.random(w.shape) < 0.3] = 0
    target = {"input": x, "weights": w, "last kernel": w[-1:]}[where]
    pick = rng.random(target.shape)
    # About 0.3 of them a window, or 0.04 of the last kernel's weights.
    p = 0.01 if where == "last kernel" else 0.3 / target[0].size * (cin if where == "input" else 1)
    bits = target.view(np.uint16)
    bits[pick < p] = 0x7C00
    bits[(pick >= p) & (pick < 2 * p)] = 0xFC00
    nan = (pick >= 2 * p) & (pick < 4 * p)
    bits[nan] = (0x7E00 | rng.integers(0, 0x200, nan.sum()) | (rng.integers(0, 2, nan.sum()) << 15)).astype(np.uint16)
    sums = float16_conv_sums_narrowed(x, w, k, pads)
    nans = np.isnan(sums)
    assert 0 < nans.sum() < nans.size and np.signbit(sums[nans]).any() and (~np.signbit(sums[nans])).any()


# The interpreter's SIMD forms, highest first; those this processor has; and
# the form this process runs (QELV_SIMD, or the older switch, may lower it).
SIMD_FORMS = ("avx512", "avx2", "scalar")
CPU_FORMS = SIMD_FORMS[SIMD_FORMS.index(S._LIB.cpu_simd_form()):] if S.INTERP is not None else ()


def own_form():
    """This process's form (None where QELV_SIMD names no form)."""
    try:
        return S._LIB.simd_form()
    except ValueError:
        return None


OWN_FORM = own_form() if S.INTERP is not None else None
# The forms below this process's: each is run in a child process and must
# give this process's bits.
LOWER_FORMS = CPU_FORMS[CPU_FORMS.index(OWN_FORM) + 1:] if OWN_FORM in CPU_FORMS else ()


def form_env(form, **extra):
    """The environment of a child process on SIMD form ``form``."""
    env = dict(os.environ, QELV_SIMD=form, **extra)
    env.pop("QELV_INTERPRETER_NO_AVX512", None)
    return env


@pytest.mark.parametrize("form", ["avx2", "scalar", "without_avx512"])
def test_the_blocks_of_every_simd_form_give_the_same_bits(form):
    """An AVX-512 processor sums convolutions, pools at a column stride of 2
    and the element-wise steps written with a convolution or in one pass in
    loops that others do not run, and AVX2 in loops of its own; QELV_SIMD
    (read once per process) keeps a fresh process on the form named, which
    must give the documented bits there too. The older
    QELV_INTERPRETER_NO_AVX512 is the avx2 form."""
    want_form = "avx2" if form == "without_avx512" else form
    if want_form not in CPU_FORMS:
        pytest.skip("this processor has no {} form (it has {})".format(want_form, ", ".join(CPU_FORMS)))
    names = sorted(n for n in CASES if n.startswith("conv"))
    child = (
        "import hashlib, sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import test_interpreter_kernel_bits as T\n"
        f"assert T.OWN_FORM == {want_form!r}, T.OWN_FORM\n"
        f"for name in {names!r}:\n"
        "    got = hashlib.sha256(T.output_of(name).tobytes()).hexdigest()\n"
        "    assert got == T.DIGESTS[name], name\n"
        "for case in T.CONV_ORDER_CASES:\n"
        "    T.test_convolution_sums_in_the_documented_order(*case)\n"
        "for case in T.BLOCK_CASES:\n"
        "    T.test_convolution_blocks_sum_in_the_documented_order(*case)\n"
        "for case in T.ZERO_BLOCK_CASES:\n"
        "    T.test_convolution_weights_zero_outside_their_group_keep_the_dense_sums(*case)\n"
        "for case in T.RANDOM_ZERO_CASES:\n"
        "    T.test_convolution_weights_zero_outside_random_ranges_keep_the_dense_sums(*case)\n"
        "for case in T.FLOAT16_CONV_CASES:\n"
        "    T.test_float16_convolutions_give_the_float_sums_narrowed(*case)\n"
        "for case in T.EXTREME_FLOAT16_CONV_CASES:\n"
        "    T.test_float16_convolutions_of_extreme_halves_give_the_float_sums_narrowed(*case)\n"
        "for case in T.NONFINITE_FLOAT16_CONV_CASES:\n"
        "    T.test_float16_convolutions_of_nonfinite_halves_give_the_one_nan(*case)\n"
        "for seed in T.DEPTHWISE_SEEDS:\n"
        "    T.test_depthwise_of_random_shapes_sums_in_the_documented_order(seed)\n"
        "for case in T.STRIDED_DEPTHWISE_CASES:\n"
        "    T.test_depthwise_of_strides_of_their_own_a_side_sums_in_the_documented_order(*case)\n"
        "for case in T.POOL_ORDER_CASES:\n"
        "    T.test_pools_take_their_windows_in_the_documented_order(*case)\n"
        "for name in T.CHAIN_CASES:\n"
        "    got, want, special = T.chain_output(name)\n"
        "    T.assert_same_bits(got, want, special and 'clip' not in name)\n"
        "print('same bits')\n")
    env = dict(os.environ, QELV_INTERPRETER_NO_AVX512="1") if form == "without_avx512" else form_env(form)
    if form == "without_avx512":
        env.pop("QELV_SIMD", None)
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and done.stdout.splitlines()[-1] == "same bits", done.stderr[-3000:]


def test_an_unknown_simd_form_is_refused_with_the_forms_named():
    """QELV_SIMD naming no form: libqelvc.simd_form() raises ValueError and a
    run fails with the message, naming the accepted values; a form above the
    processor's runs the processor's highest."""
    child = (
        "import sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import test_interpreter_kernel_bits as T\n"
        "import interpreter_support as S\n"
        "try:\n"
        "    S._LIB.simd_form()\n"
        "except ValueError as e:\n"
        "    print('refused:', e)\n"
        "node, feeds, inits = T.CASES['conv1x1']()\n"
        "graph = T.helper.make_graph([node], 'g', [T.helper.make_tensor_value_info('x', 1, feeds['x'].shape)],\n"
        "    [T.helper.make_tensor_value_info('y', 1, None)], list(inits))\n"
        "status, error, out = S.run(T.helper.make_model(graph, opset_imports=[T.helper.make_opsetid('', 12)]), feeds,\n"
        "                           log_level=0)\n"
        "print('run:', status, error)\n")
    done = subprocess.run([sys.executable, "-c", child], env=form_env("avx3"), capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    refused, run = done.stdout.splitlines()[-2:]
    message = 'QELV_SIMD="avx3" is refused: QELV_SIMD takes a text: avx512, avx2 or scalar'
    assert refused.startswith("refused: " + message)
    assert run.startswith("run: ") and not run.startswith("run: 0") and message in run
    top = subprocess.run([sys.executable, "-c", "import sys\n"
                          f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
                          "import interpreter_support as S\nprint(S._LIB.simd_form())\n"],
                         env=form_env("avx512"), capture_output=True, text=True, timeout=600)
    assert top.returncode == 0 and top.stdout.split()[-1] == CPU_FORMS[0], top.stderr[-3000:]


@pytest.mark.parametrize("op", ["Mul", "Add"])
@pytest.mark.parametrize("a_shape, b_shape", [
    ((1, 24, 7, 9), (24, 1, 1)),      # a per-channel factor, as an unfolded batch norm has
    ((24, 1, 1), (1, 24, 7, 9)),      # the same with the operands swapped
    ((2, 5, 6, 4), (2, 5, 6, 4)),     # element by element
    ((3, 1, 6, 1), (1, 4, 1, 5)),     # both repeated, on alternate dims
    ((1, 5, 6, 4), ()),               # a scalar
    ((2, 1, 6, 4), (5, 1, 1)),        # repeats that cannot be merged into one row
])
def test_broadcasting_products_and_sums_match_numpy(op, a_shape, b_shape):
    a = values(a_shape, 15, 1024.0)
    b = values(b_shape, 16, 1024.0) if b_shape else np.float32(0.75)
    a[..., ::3] = -0.0
    node = helper.make_node(op, ["x", "b"], ["y"])
    got = run_node(node, a, [numpy_helper.from_array(np.asarray(b, np.float32), "b")])
    want = a * b if op == "Mul" else a + b
    assert_same_bits(got, want.astype(np.float32), False)


def unsqueezed(name, values_):
    """A per-channel constant as an unfolded batch norm's scale has it: a
    vector brought to (C, 1, 1) by an Unsqueeze node."""
    return ([helper.make_node("Unsqueeze", [name + "_v"], [name], axes=[1, 2])],
            [numpy_helper.from_array(values_, name + "_v")])


def chain_model(cin, cout, hw, k, steps, group=1, stride=1, special=False, source="conv", batch=1):
    """A convolution ("c") whose value goes through ``steps`` in order, each
    (op, operand order) on the previous value ("v"); the model, its feeds and
    the same computed with NumPy one operator at a time. Steps: "bn", "relu",
    "clip", ("mul" | "add", "first" | "second") by a per-channel constant,
    ("sum" | "addx", "first" | "second") with the input x (a residual).
    source "input": no convolution, the steps read x itself (cout = cin), as
    DenseNet's batch norms read the concatenated features."""
    x = values((batch, cin, hw, hw), 21, 1024.0)
    w = values((cout, cin // group, k, k), 22, 65536.0)
    b = values((cout,), 23, 1024.0)
    if special:
        x[:, :, ::3, ::2] = -0.0
        w[0, 0, 0, 0], w[1, 0, 1, 1], w[-1, 0, 0, 1] = np.inf, -np.inf, np.nan
        if source == "input":
            x[:, 0, 0, :3] = np.inf, -np.inf, np.nan
    pads = [k // 2] * 4
    if source == "input":
        nodes, inits, want, value = [], [], x, "x"
    else:
        nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[k, k], pads=pads, group=group,
                                  strides=[stride, stride])]
        inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
        want = sequential_conv(x, w, b, [stride, stride], pads, 1, group)
        value = "c"
    for n, step in enumerate(steps):
        out = "y" if n == len(steps) - 1 else f"s{n}"
        op, order = step if isinstance(step, tuple) else (step, "first")
        if op == "bn":
            scale = values((cout,), 30 + n, 512.0) + np.float32(1)
            bias, mean = values((cout,), 40 + n, 256.0), values((cout,), 50 + n, 128.0)
            var = np.abs(values((cout,), 60 + n, 2048.0)) + np.float32(0.25)
            names = [f"{out}_{p}" for p in ("scale", "bias", "mean", "var")]
            inits += [numpy_helper.from_array(a, nm) for a, nm in zip((scale, bias, mean, var), names)]
            nodes.append(helper.make_node("BatchNormalization", [value] + names, [out], epsilon=1e-3))
            f = scale / np.sqrt(np.float32(np.float64(var) + 1e-3).astype(np.float32))
            want = want * f[None, :, None, None] + (bias - mean * f)[None, :, None, None]
        elif op == "relu":
            nodes.append(helper.make_node("Relu", [value], [out]))
            want = np.where(np.float32(0) > want, np.float32(0), want)
        elif op == "clip":
            inits += [numpy_helper.from_array(np.float32(-0.5), f"{out}_lo"),
                      numpy_helper.from_array(np.float32(0.75), f"{out}_hi")]
            nodes.append(helper.make_node("Clip", [value, f"{out}_lo", f"{out}_hi"], [out]))
            lo, hi = np.float32(-0.5), np.float32(0.75)
            want = np.where(want > lo, want, lo)
            want = np.where(want < hi, want, hi)
        elif op in ("mul", "add"):
            const = values((cout,), 70 + n, 1024.0)
            made, more = unsqueezed(f"{out}_k", const)
            nodes += made
            inits += more
            pair = [value, f"{out}_k"] if order == "first" else [f"{out}_k", value]
            nodes.append(helper.make_node(op.capitalize(), pair, [out]))
            kc = const[None, :, None, None]
            want = (want * kc if order == "first" else kc * want) if op == "mul" else \
                   (want + kc if order == "first" else kc + want)
        else:
            pair = [value, "x"] if order == "first" else ["x", value]
            nodes.append(helper.make_node("Sum" if op == "sum" else "Add", pair, [out]))
            want = want + x if order == "first" else x + want
        value = out
    graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    return model, {"x": x}, want.astype(np.float32)


CHAIN_CASES = {
    # The residual block's tail (tiled convolution, 1x1 and 3x3), Inception's
    # batch norm with its unfolded scale and shift, the operand orders.
    "bn_relu": (dict(cin=24, cout=20, hw=17, k=3, steps=["bn", "relu"]), False),
    "bn_sum_relu": (dict(cin=16, cout=16, hw=15, k=1, steps=["bn", ("sum", "second"), "relu"]), False),
    "bn_add_first": (dict(cin=8, cout=8, hw=19, k=3, steps=["bn", ("addx", "first")]), False),
    "bn_mul_add_relu": (dict(cin=12, cout=28, hw=14, k=3, steps=["bn", "mul", "add", "relu"]), False),
    "constants_second": (dict(cin=12, cout=9, hw=13, k=3, steps=[("mul", "second"), ("add", "second")]), False),
    "clip": (dict(cin=5, cout=10, hw=12, k=3, steps=["clip"]), True),
    "bn_relu_special": (dict(cin=5, cout=10, hw=12, k=3, steps=["bn", "relu"]), True),
    # The paths that do not tile: depthwise, one output position.
    "depthwise_bn_clip": (dict(cin=16, cout=16, hw=21, k=3, group=16, steps=["bn", "clip"]), False),
    "single_position_relu": (dict(cin=6, cout=18, hw=3, k=3, stride=3, steps=["relu", ("add", "second")]), False),
    # No convolution before them: one pass from the first operator's input.
    # DenseNet's pre-activation (two images, planes of more than one block),
    # the residual read beside the source, constants first, Clip's NaN.
    "alone_bn_mul_add_relu": (dict(cin=6, cout=6, hw=37, k=3, source="input", batch=2,
                                   steps=["bn", "mul", "add", "relu"]), True),
    "alone_relu_sum_first": (dict(cin=7, cout=7, hw=9, k=3, source="input",
                                  steps=["relu", ("sum", "second"), ("addx", "first")]), False),
    "alone_constants_second_clip": (dict(cin=5, cout=5, hw=11, k=3, source="input",
                                         steps=[("mul", "second"), ("add", "second"), "clip"]), True),
}


def chain_output(name):
    kwargs, special = CHAIN_CASES[name]
    model, feeds, want = chain_model(special=special, **kwargs)
    status, error, out = S.run(model, feeds, log_level=3)
    assert status == 0, error
    return np.ascontiguousarray(out["y"]).reshape(want.shape), want, special


@pytest.mark.parametrize("name", sorted(CHAIN_CASES))
def test_operators_written_with_the_convolution_give_their_own_bits(name, capfd):
    got, want, special = chain_output(name)
    log = capfd.readouterr().out
    if name.startswith("alone"):
        assert "1 chains of element-wise operators are run in one pass each" in log
    else:
        assert "1 convolutions are run with the element-wise operators" in log
    # A Clip takes NaN to its lower bound.
    assert_same_bits(got, want, special and "clip" not in name)


def test_chains_give_the_bits_of_the_operators_run_one_by_one():
    """QELV_INTERPRETER_NO_FUSION (read once per process) runs every operator
    by itself: a fresh process with it gives every chain's bits."""
    names = sorted(CHAIN_CASES)
    child = (
        "import hashlib, sys\n"
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
        "import test_interpreter_kernel_bits as T\n"
        f"for name in {names!r}:\n"
        "    print('digest', name, hashlib.sha256(T.chain_output(name)[0].tobytes()).hexdigest())\n")
    env = dict(os.environ, QELV_INTERPRETER_NO_FUSION="1")
    done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "convolutions are run with" not in done.stdout and "run in one pass" not in done.stdout
    alone = dict(line.split()[1:] for line in done.stdout.splitlines() if line.startswith("digest "))
    assert alone == {n: hashlib.sha256(chain_output(n)[0].tobytes()).hexdigest() for n in names}


@pytest.mark.parametrize("name", sorted(n for n in CASES if n.startswith("conv")))
def test_later_runs_of_a_module_read_the_weights_packed_before(name):
    """From its second run of a module on, the interpreter keeps a
    convolution's packed weights for the next runs: three runs (the third
    reads what the second packed) give the first one's bits."""
    node, feeds, inits = CASES[name]()
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, feeds["x"].shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(inits))
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    details = {}
    status, error, out = S.run(m, feeds, runs=3, details=details)
    assert status == 0, error
    assert len(details["each_run_seconds"]) == 3
    assert hashlib.sha256(np.ascontiguousarray(out["y"]).tobytes()).hexdigest() == DIGESTS[name]


def test_packed_weights_belong_to_their_own_weight_and_model():
    """Convolutions of one shape with their own weights, one weight read by
    two convolutions of different groupings, and a second model of the same
    shapes with other values: each run of each module sums its own weights."""
    def model(salt):
        w1, w2 = values((16, 16, 3, 3), salt, 65536.0), values((16, 16, 3, 3), salt + 1, 65536.0)
        w3 = values((16, 4, 3, 3), salt + 2, 65536.0)
        nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], kernel_shape=[3, 3], pads=[1] * 4),
                 helper.make_node("Conv", ["a", "w2"], ["b"], kernel_shape=[3, 3], pads=[1] * 4),
                 helper.make_node("Conv", ["b", "w1"], ["c"], kernel_shape=[3, 3], pads=[1] * 4),
                 helper.make_node("Conv", ["c", "w3"], ["y"], kernel_shape=[3, 3], pads=[1] * 4, group=4)]
        x = values((1, 16, 12, 12), salt + 3, 1024.0)
        inits = [numpy_helper.from_array(w, n) for w, n in ((w1, "w1"), (w2, "w2"), (w3, "w3"))]
        graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
        m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
        want = x
        for w, group in ((w1, 1), (w2, 1), (w1, 1), (w3, 4)):
            want = sequential_conv(want, w, None, [1, 1], [1] * 4, 1, group)
        return m, x, want

    for salt in (31, 47):
        m, x, want = model(salt)
        status, error, out = S.run(m, {"x": x}, runs=3)
        assert status == 0, error
        assert_same_bits(out["y"], want, False)


@pytest.mark.parametrize("fused", [True, False], ids=["with its Relu", "alone"])
def test_kept_blocks_stand_in_for_a_weight_only_its_convolution_reads(fused):
    """From the second run on, the kept blocks of a weight that only its
    convolution reads take the place of the weight's own buffer: the later
    runs (a Relu written by the convolution, or not) give the first run's
    bits, and a weight another operator reads too keeps its values."""
    w1, w2 = values((8, 8, 3, 3), 5, 65536.0), values((8, 8, 3, 3), 6, 65536.0)
    x = values((1, 8, 10, 10), 7, 1024.0)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], kernel_shape=[3, 3], pads=[1] * 4),
             helper.make_node("Conv", ["r" if fused else "a", "w2"], ["y"], kernel_shape=[3, 3], pads=[1] * 4),
             helper.make_node("Mul", ["w2", "two"], ["z"])]
    if fused:
        nodes.insert(1, helper.make_node("Relu", ["a"], ["r"]))
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2"),
             numpy_helper.from_array(np.float32(2), "two")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in ("y", "z")], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    a = sequential_conv(x, w1, None, [1, 1], [1] * 4, 1, 1)
    want = sequential_conv(np.maximum(a, 0) if fused else a, w2, None, [1, 1], [1] * 4, 1, 1)
    for runs in (1, 2, 4):
        status, error, out = S.run(m, {"x": x}, runs=runs)
        assert status == 0, error
        assert_same_bits(out["y"], want, False)
        np.testing.assert_array_equal(out["z"], w2 * 2)


@pytest.mark.parametrize("shape, perm", [
    ((1, 4, 6, 5, 7), (0, 2, 1, 3, 4)),   # ShuffleNet's channel shuffle: runs of whole planes
    ((2, 3, 4, 5), (0, 2, 3, 1)),         # NCHW to NHWC: the last axis moves
    ((3, 1, 4, 1, 5), (4, 1, 0, 3, 2)),   # axes of extent 1, the rest reversed
    ((1, 6, 1, 4), (2, 0, 1, 3)),         # only axes of extent 1 move: the elements in order
    ((2, 3, 4, 5, 6), (1, 2, 0, 4, 3)),   # two runs merged, one swapped pair
    ((5, 7), (1, 0)),
])
def test_transposes_move_every_element_as_numpy_does(shape, perm):
    """Transpose, with axes of extent 1 dropped and axes that stay together
    merged (whole runs copied at once): NumPy's transpose, bit for bit
    (random bit patterns, NaN payloads among them)."""
    bits = np.random.default_rng(7).integers(0, 2**32, size=shape, dtype=np.uint64).astype(np.uint32)
    x = bits.view(np.float32)
    got = run_node(helper.make_node("Transpose", ["x"], ["y"], perm=list(perm)), x)
    assert got.shape == tuple(shape[p] for p in perm)
    assert np.array_equal(got.view(np.uint32), bits.transpose(perm))


@pytest.mark.parametrize("closing_reshape", [True, False])
def test_a_channel_shuffle_is_moved_in_one_pass(closing_reshape, capfd):
    """ShuffleNet's Reshape, Transpose and Reshape run as one move from the
    first input to the last output: the values NumPy's reshape and
    transpose give, with and without the closing Reshape."""
    x = values((1, 12, 5, 7), 80, 1024.0)
    x[0, 3, ::2] = -0.0
    x[0, 5, 1, 1] = np.nan
    shape1 = numpy_helper.from_array(np.array([1, 3, 4, 5, 7], np.int64), "s1")
    shape2 = numpy_helper.from_array(np.array([1, 12, 5, 7], np.int64), "s2")
    nodes = [helper.make_node("Relu", ["x"], ["r"]),  # not a graph input: the pool holds it
             helper.make_node("Reshape", ["r", "s1"], ["a"]),
             helper.make_node("Transpose", ["a"], ["t" if closing_reshape else "y"], perm=[0, 2, 1, 3, 4])]
    if closing_reshape:
        nodes.append(helper.make_node("Reshape", ["t", "s2"], ["y"]))
    # r is read again afterwards, so that the output cannot take its place
    # (a move in place is left to the operators).
    nodes.append(helper.make_node("Relu", ["r"], ["z"]))
    graph = helper.make_graph(nodes, "shuffle", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("z", TensorProto.FLOAT, None)], [shape1, shape2])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    status, error, out = S.run(m, {"x": x}, log_level=3)
    assert status == 0, error
    assert "1 reshaped transposes are moved in one pass" in capfd.readouterr().out
    r = np.where(np.float32(0) > x, np.float32(0), x)
    want = r.reshape(1, 3, 4, 5, 7).transpose(0, 2, 1, 3, 4)
    want = want.reshape(1, 12, 5, 7) if closing_reshape else want
    assert_same_bits(out["y"], want, True)


def test_a_shuffle_of_codes_rewritten_by_its_reshapes_runs_them():
    """int8 Reshapes whose input and output carry different parameters
    rewrite the codes (the Transpose moves them as they are): such a shuffle
    gives the codes of its operators run one by one, which the same graph
    gives when the first Reshape's output is also read (no move then)."""
    x = (np.arange(2 * 8 * 5 * 5) % 251 - 125).astype(np.int8).reshape(2, 8, 5, 5)
    shapes = [numpy_helper.from_array(np.array([2, 2, 4, 5, 5], np.int64), "s1"),
              numpy_helper.from_array(np.array([2, 8, 5, 5], np.int64), "s2")]

    def run(also_read, scales):
        nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "s1"], ["a"]),
                 helper.make_node("Transpose", ["a"], ["t"], perm=[0, 2, 1, 3, 4]),
                 helper.make_node("Reshape", ["t", "s2"], ["y"]), helper.make_node("Relu", ["r"], ["z"])]
        outs = ["y", "z"] + (["a"] if also_read else [])
        graph = helper.make_graph(nodes, "shuffle", [helper.make_tensor_value_info("x", TensorProto.INT8, x.shape)],
                                  [helper.make_tensor_value_info(n, TensorProto.INT8, None) for n in outs], shapes)
        m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
        overrides = {n: {"scale": [s], "zero_point": [0]} for n, s in zip("xrzaty", scales)}
        status, error, out = S.run(m, {"x": x}, overrides=overrides)
        assert status == 0, error
        return out["y"]

    moved = np.maximum(x, 0).reshape(2, 2, 4, 5, 5).transpose(0, 2, 1, 3, 4).reshape(2, 8, 5, 5)
    # Parameters kept: the codes move as they are, fused or not.
    assert np.array_equal(run(False, [0.1] * 6), moved)
    rewritten = run(True, [0.1, 0.1, 0.1, 0.2, 0.2, 0.1])
    assert not np.array_equal(rewritten, moved)  # the odd codes lose their last bit
    assert np.array_equal(run(False, [0.1, 0.1, 0.1, 0.2, 0.2, 0.1]), rewritten)


@pytest.mark.parametrize("case", ["vector_on_width", "intermediate_read", "sum_of_three", "residual_in_place"])
def test_values_a_convolution_cannot_write_early_keep_their_operators(case):
    """What must stay out of a convolution's own pass, each against NumPy
    one operator at a time: a vector that ONNX broadcasts over the width (not
    the channels), a value between that is also a graph output, a Sum of
    three, and a residual whose place the result takes."""
    c = 8
    x = values((1, c, 9, c), 91, 1024.0)
    w, b = values((c, c, 3, 3), 92, 65536.0), values((c,), 93, 1024.0)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    source = "r" if case == "residual_in_place" else "x"
    nodes = [helper.make_node("Relu", ["x"], ["r"])] if case == "residual_in_place" else []
    nodes.append(helper.make_node("Conv", [source, "w", "b"], ["v"], kernel_shape=[3, 3], pads=[1] * 4))
    r = np.where(np.float32(0) > x, np.float32(0), x)
    conv_ = sequential_conv(r if source == "r" else x, w, b, [1, 1], [1] * 4, 1, 1)
    outs, want = ["y"], {}
    if case == "vector_on_width":
        k = values((c,), 94, 64.0)
        inits.append(numpy_helper.from_array(k, "k"))
        nodes.append(helper.make_node("Mul", ["v", "k"], ["y"]))
        want["y"] = conv_ * k
    elif case == "intermediate_read":
        scale, bias = values((c,), 95, 512.0) + np.float32(1), values((c,), 96, 256.0)
        mean, var = values((c,), 97, 128.0), np.abs(values((c,), 98, 2048.0)) + np.float32(0.25)
        inits += [numpy_helper.from_array(a, n) for a, n in zip((scale, bias, mean, var), ("ns", "nb", "nm", "nv"))]
        nodes += [helper.make_node("BatchNormalization", ["v", "ns", "nb", "nm", "nv"], ["n"], epsilon=1e-5),
                  helper.make_node("Relu", ["n"], ["y"])]
        f = scale / np.sqrt(np.float32(np.float64(var) + 1e-5).astype(np.float32))
        want["n"] = conv_ * f[None, :, None, None] + (bias - mean * f)[None, :, None, None]
        want["y"] = np.where(np.float32(0) > want["n"], np.float32(0), want["n"])
        outs.append("n")
    elif case == "sum_of_three":
        nodes.append(helper.make_node("Sum", ["x", "v", "x"], ["y"]))
        want["y"] = (x + conv_) + x
    else:
        nodes.append(helper.make_node("Add", ["v", "r"], ["y"]))
        want["y"] = conv_ + r
    graph = helper.make_graph(nodes, case, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT, None) for n in outs], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    status, error, out = S.run(m, {"x": x})
    assert status == 0, error
    for name, expected in want.items():
        assert_same_bits(out[name], expected.astype(np.float32), False)


@pytest.mark.parametrize("case, chained", [
    ("intermediate_read", False), ("two_readers", False), ("vector_on_width", False), ("last_read_twice", True),
    ("residual_in_place", True)])
def test_chains_without_a_convolution_stop_where_a_value_is_read_again(case, chained, capfd):
    """Element-wise operators with no convolution before them run as one pass
    only while each value between has one reader and is no graph output; a
    vector that ONNX broadcasts over the width is no per-channel constant.
    The chain's last value may have any readers. Each against NumPy one
    operator at a time."""
    c = 6
    x = values((1, c, 5, c), 101, 1024.0)
    scale, bias = values((c,), 102, 512.0) + np.float32(1), values((c,), 103, 256.0)
    mean, var = values((c,), 104, 128.0), np.abs(values((c,), 105, 2048.0)) + np.float32(0.25)
    k = values((c,), 106, 64.0)
    inits = [numpy_helper.from_array(a, n) for a, n in zip((scale, bias, mean, var, k), ("s", "b", "m", "v", "k"))]
    f = scale / np.sqrt(np.float32(np.float64(var) + 1e-5).astype(np.float32))
    n = x * f[None, :, None, None] + (bias - mean * f)[None, :, None, None]
    relu = lambda a: np.where(np.float32(0) > a, np.float32(0), a)  # noqa: E731
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["n"], epsilon=1e-5)]
    made, more = unsqueezed("k3", k)
    want = {}
    if case == "intermediate_read":
        nodes.append(helper.make_node("Relu", ["n"], ["y"]))
        want = {"n": n, "y": relu(n)}
    elif case == "two_readers":
        nodes += made + [helper.make_node("Mul", ["n", "k3"], ["y"]), helper.make_node("Relu", ["n"], ["z"])]
        inits += more
        want = {"y": n * k[None, :, None, None], "z": relu(n)}
    elif case == "vector_on_width":
        nodes.append(helper.make_node("Mul", ["n", "k"], ["y"]))
        want = {"y": n * k}
    elif case == "last_read_twice":
        nodes += [helper.make_node("Relu", ["n"], ["r"])] + made + [
            helper.make_node("Mul", ["r", "k3"], ["y"]), helper.make_node("Relu", ["r"], ["z"])]
        inits += more
        want = {"y": relu(n) * k[None, :, None, None], "z": relu(relu(n))}
    else:
        # p is read by the chain and as its residual; it dies there, and the
        # chain's last value (read twice by the next operator) could take its
        # place.
        nodes = [helper.make_node("Relu", ["x"], ["p"]), helper.make_node("Relu", ["x"], ["q"]),
                 helper.make_node("BatchNormalization", ["p", "s", "b", "m", "v"], ["n"], epsilon=1e-5),
                 helper.make_node("Add", ["n", "p"], ["a"]), helper.make_node("Relu", ["a"], ["r"]),
                 helper.make_node("Add", ["r", "r"], ["t"]), helper.make_node("Add", ["t", "q"], ["y"])]
        p = relu(x)
        r = relu(p * f[None, :, None, None] + (bias - mean * f)[None, :, None, None] + p)
        want = {"y": (r + r) + p}
    graph = helper.make_graph(nodes, case, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in want], inits)
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    status, error, out = S.run(m, {"x": x}, log_level=3)
    assert status == 0, error
    assert ("1 chains of element-wise operators are run in one pass each" in capfd.readouterr().out) == chained
    for name, expected in want.items():
        assert_same_bits(out[name], expected.astype(np.float32), False)


def every_half(shape=(1, 1, 256, 256)):
    """Each of the 65,536 float16 bit patterns once, in order."""
    return np.arange(1 << 16, dtype=np.uint16).view(np.float16).reshape(shape)


def float16_node_output(node, x):
    """The interpreter's float16 output "y" of the one-node model reading
    the float16 input "x"."""
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT16, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, None)])
    m = onnx.shape_inference.infer_shapes(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]))
    status, error, out = S.run(m, {"x": x}, log_level=0)
    assert status == 0, error
    assert out["y"].dtype == np.float16
    return np.ascontiguousarray(out["y"]).view(np.uint16)


def one_nan(values):
    """Float values with every NaN the one NaN of the kernels that combine
    many values (convolutions, matrix products, average pools, batch
    normalisations): 0x7FC00000, quiet, no payload, sign clear."""
    return np.where(np.isnan(values), np.uint32(0x7FC00000).view(np.float32), values).astype(np.float32)


def narrowed(values):
    """Float values narrowed to float16 bits as the interpreter narrows
    them: NumPy's rounding, and every NaN 0x7E00 with its sign."""
    bits = values.astype(np.float16).view(np.uint16)
    sign = (values.view(np.uint32) >> 16).astype(np.uint16) & 0x8000
    return np.where(np.isnan(values), 0x7E00 | sign, bits).astype(np.uint16)


def test_float16_relu_of_every_half_gives_the_float_kernels_bits():
    """Every float16 pattern (signed zeros, subnormals, infinities, NaNs of
    each payload and sign) through Relu gives the bits of the float kernel
    (0 > x ? 0 : x) on the widened value, narrowed back."""
    x = every_half()
    xf = x.astype(np.float32)
    want = narrowed(np.where(np.float32(0) > xf, np.float32(0), xf))
    got = float16_node_output(helper.make_node("Relu", ["x"], ["y"]), x)
    assert np.array_equal(got.reshape(want.shape), want)


@pytest.mark.parametrize("op", ["Sum", "Max", "Min"])
@pytest.mark.parametrize("count", [2, 3])
def test_float16_folds_of_every_half_give_the_float_kernels_bits(op, count):
    """Sum, Max and Min of float16 inputs of one shape: each of the 65,536
    patterns against others (each input the one before rolled by 251, so
    every value meets values of all kinds) give the float kernel's
    operations on the widened values in input order, narrowed back; a NaN
    result is the canonical NaN of its sign."""
    fold = {"Sum": lambda m, v: m + v, "Max": lambda m, v: np.where(m > v, m, v),
            "Min": lambda m, v: np.where(m < v, m, v)}[op]
    xs = [np.roll(every_half((1 << 16,)), 251 * k).reshape(1, 4, 128, 128) for k in range(count)]
    names = ["x{}".format(k) for k in range(count)]
    graph = helper.make_graph([helper.make_node(op, names, ["y"])], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT16, x.shape)
                               for n, x in zip(names, xs)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, xs[0].shape)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    status, error, out = S.run(m, dict(zip(names, xs)), log_level=0)
    assert status == 0, error
    got = np.ascontiguousarray(out["y"]).view(np.uint16).ravel()
    want = xs[0].astype(np.float32).ravel()
    with np.errstate(invalid="ignore", over="ignore"):
        for x in xs[1:]:
            want = fold(want, x.astype(np.float32).ravel())
    nan = np.isnan(want)
    assert np.array_equal(got[~nan], narrowed(want[~nan]))
    assert np.array_equal(got[nan] & 0x7FFF, np.full(nan.sum(), 0x7E00, np.uint16))


@pytest.mark.parametrize("op", ["Sum", "Max", "Min"])
@pytest.mark.parametrize("shapes", [
    [(2, 4, 9, 33), (4, 1, 33)],                   # the second broadcast along rows
    [(1, 4, 1, 33), (2, 4, 9, 33)],                # the first one smaller than the output
    [(2, 4, 9, 33), (2, 4, 9, 33), (1, 4, 9, 1)],  # two of one shape, the third broadcast
    [(2, 4, 9, 33), (2, 4, 9, 33), (2, 4, 9, 33)],
])
def test_float16_folds_of_broadcast_inputs_give_numpys_float_fold(op, shapes):
    """Sum, Max and Min of float16 inputs that broadcast to the output (and
    of three of one shape beside them): each output element folds the
    widened values its inputs broadcast to it, in input order, narrowed
    back, as NumPy's float32 operations do."""
    fold = {"Sum": np.add, "Max": np.maximum, "Min": np.minimum}[op]
    rng = np.random.default_rng(len(shapes) * 7 + len(shapes[0]))
    xs = [rng.uniform(-4, 4, s).astype(np.float16) for s in shapes]
    out_shape = np.broadcast_shapes(*shapes)
    names = ["x{}".format(k) for k in range(len(xs))]
    graph = helper.make_graph([helper.make_node(op, names, ["y"])], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT16, x.shape)
                               for n, x in zip(names, xs)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, out_shape)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    status, error, out = S.run(m, dict(zip(names, xs)), log_level=0)
    assert status == 0, error
    want = np.broadcast_to(xs[0].astype(np.float32), out_shape)
    for x in xs[1:]:
        want = fold(want, x.astype(np.float32))
    got = np.ascontiguousarray(out["y"]).reshape(out_shape)
    assert np.array_equal(got.view(np.uint16), want.astype(np.float16).view(np.uint16))


@pytest.mark.parametrize("values", ["finite", "signed zeros", "nan"])
@pytest.mark.parametrize("kernel, strides, pads", [
    ([3, 3], [2, 2], [1, 1, 1, 1]),   # ShuffleNet's
    ([2, 3], [1, 3], [0, 2, 1, 0]),
])
def test_float16_maxpool_gives_the_float_kernels_bits(values, kernel, strides, pads):
    """A float16 MaxPool keeps the first of equal values and a NaN only where
    it comes first in its window (the float kernel's v > best on the widened
    values, narrowed back): halves of every finite pattern with many ties,
    then with -0 beside +0 in windows whose largest is zero, then with NaNs
    of both signs."""
    rng = np.random.default_rng(len(values) + 3 * strides[1])
    every = every_half((1 << 16,)).view(np.uint16)
    finite = every[((every & 0x7FFF) <= 0x7C00) & (every != 0x8000)]
    x = rng.choice(finite, (1, 4, 48, 61))
    x[:, :, ::5] = x[:, :, 1::5]          # rows of ties
    if values == "signed zeros":
        nonpositive = rng.choice(np.array([0x8000, 0x0000, 0x8001, 0xBC00, 0xFC00], np.uint16), x.shape)
        x = np.where(rng.random(x.shape) < 0.6, nonpositive, x)
    if values == "nan":
        x = np.where(rng.random(x.shape) < 0.05, rng.choice(np.array([0x7E00, 0xFC01, 0x7C01], np.uint16),
                                                            x.shape), x)
    x = x.astype(np.uint16).view(np.float16)
    node = helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=kernel, strides=strides, pads=pads)
    got = float16_node_output(node, x)
    with np.errstate(invalid="ignore"):
        want = narrowed(sequential_pool(x.astype(np.float32), "MaxPool", kernel, strides, pads, 0))
    assert np.array_equal(got.reshape(want.shape), want)


def in_lower_forms(call):
    """{form: the bytes of the array that ``call`` (an expression over this
    module, named T) gives in a child process on that SIMD form} for every
    form this processor has below this process's (down to scalar, the loops
    every processor runs)."""
    found = {}
    for form in LOWER_FORMS:
        child = (
            "import sys\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "import test_interpreter_kernel_bits as T\n"
            f"assert T.OWN_FORM == {form!r}, T.OWN_FORM\n"
            f"sys.stdout.buffer.write(({call}).tobytes())\n")
        done = subprocess.run([sys.executable, "-c", child], env=form_env(form), capture_output=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        found[form] = done.stdout
    return found


def float16_batchnorm(shape, kind, relu):
    """A float16 BatchNormalization (then a Relu with ``relu``) of an input
    of ``shape``, with float16 parameters of ``kind``: "spread" (channel
    factors from 2^-20 to 2^12 and both signs, offsets of both signs and
    0, so that results overflow, underflow to subnormals and to -0 and
    +0), or "nan" (a NaN scale, mean or offset on some channels, an
    infinite variance on another). The input holds every float16 pattern
    in turn (signed zeros, subnormals, infinities, NaNs). Returns the
    model, its input and the NumPy values: widened, x * f + a in float32
    with f = scale / sqrt(var + eps) and a = B - mean * f, narrowed, and
    the float16 Relu's steps on the narrowed halves."""
    c = shape[1]
    k = np.arange(c)
    scale = np.where(k % 4 == 1, -1.0, 1.0) * np.exp2(np.linspace(-20, 12, c))
    bias = np.where(k % 3 == 0, 0.0, (k - c / 2) * 0.37)
    mean = (k % 5) * 0.25 - 0.5
    bias[7 % c] = -0.0  # where -0 lies (mean 0 there): a zero gives -0
    var = 0.5 + (k % 4) * 1.5
    if kind == "nan":
        scale[1::4], mean[2::4], bias[3::4], var[0] = np.nan, np.nan, np.nan, np.inf
    params = [a.astype(np.float16) for a in (scale, bias, mean, var)]
    names = ["s", "b", "m", "v"]
    eps = 1e-5
    nodes = [helper.make_node("BatchNormalization", ["x"] + names, ["n" if relu else "y"], epsilon=eps)]
    outputs = ["y"]
    if relu:
        nodes.append(helper.make_node("Relu", ["n"], ["y"]))
    if relu == "read":
        outputs.append("n")
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT16, shape)],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT16, shape) for o in outputs],
                              [numpy_helper.from_array(p, n) for p, n in zip(params, names)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    n = int(np.prod(shape))
    x = np.resize(every_half((1 << 16,)).view(np.uint16), n).reshape(shape).view(np.float16)
    s, b, mu, v = (p.astype(np.float32)[None, :, None, None] for p in params)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        f = s / np.sqrt((v.astype(np.float64) + eps).astype(np.float32))
        a = b - mu * f
        y = x.astype(np.float32) * f + a
        # The one NaN only in the channels whose factor or offset is a NaN;
        # elsewhere each NaN keeps its sign.
        want = normalised = narrowed(np.where(np.isnan(f) | np.isnan(a), one_nan(y), y))
        if relu:
            w = want.view(np.float16).astype(np.float32)
            want = np.where(np.isnan(w), want, narrowed(np.where(np.float32(0) > w, np.float32(0), w)))
    if relu == "read":
        want = np.stack([want, normalised])
    return m, x, want


FLOAT16_BATCHNORM_CASES = [
    ((2, 8, 64, 65), "spread", False),   # every pattern, planes of 4160 (a tail of 0 and 16)
    ((2, 8, 64, 65), "spread", True),
    ((3, 5, 7, 5), "spread", True),      # planes of 35: two vectors and a tail of 3
    ((2, 6, 1, 1), "spread", False),     # one value a plane
    ((1, 12, 9, 13), "nan", False),
    ((1, 12, 9, 13), "nan", True),
    ((2, 8, 17, 19), "spread", "read"),  # the normalised values are read twice: run one by one
]

# Whether the float16 BatchNormalization narrows in registers here and runs
# with the Relu after it.
HALVES_IN_REGISTERS = OWN_FORM in ("avx512", "avx2")


def float16_batchnorm_output(shape, kind, relu, log_level=0):
    m, x, want = float16_batchnorm(shape, kind, relu)
    status, error, out = S.run(m, {"x": x}, log_level=log_level)
    assert status == 0, error
    got = np.stack([out["y"], out["n"]]) if relu == "read" else out["y"]
    return np.ascontiguousarray(got).view(np.uint16).reshape(want.shape), want


@pytest.mark.parametrize("shape, kind, relu", FLOAT16_BATCHNORM_CASES)
def test_float16_batchnorm_gives_the_float_kernels_bits(shape, kind, relu, capfd):
    """A float16 BatchNormalization (and the Relu after it, run with it in
    one pass) gives the bits of the float kernel's operations on the
    widened halves, narrowed back (a NaN of X, or of 0 times infinity,
    0x7E00 with its sign; the one NaN 0x7E00 throughout the channels whose
    factor or offset is a NaN), and the float16 Relu's on those, on every
    float16 input
    pattern, at plane sizes that leave vector tails; and in a second
    process that keeps an AVX-512 processor on the float copies and runs
    the two one by one, the very same bits (the sign of each NaN too)."""
    got, want = float16_batchnorm_output(shape, kind, relu, log_level=3)
    fused = "1 float16 BatchNormalizations are run with the Relu after them" in capfd.readouterr().out
    assert fused == (relu is True and HALVES_IN_REGISTERS)
    assert np.array_equal(got, want)
    for form, plain in in_lower_forms(f"T.float16_batchnorm_output({shape!r}, {kind!r}, {relu!r})[0]").items():
        assert np.array_equal(np.frombuffer(plain, np.uint16).reshape(got.shape), got), form


@pytest.mark.parametrize("nan_parameter", [None, "scale", "bias"])
def test_float_batchnorm_keeps_the_nans_of_x(nan_parameter):
    """A float BatchNormalization with finite parameters gives x * f + a of
    NumPy, every bit: a NaN of X keeps its sign and payload (quietened),
    infinity times a zero factor the processor's NaN; a channel whose scale
    or bias is a NaN gives the one NaN 0x7FC00000 throughout."""
    c = 6
    rng = np.random.default_rng(5)
    scale = np.array([1.5, -0.25, 0.0, 2.0, -3.0, 1.0], np.float32)
    bias = np.array([0.5, -1.0, 0.25, 0.0, 2.0, -0.5], np.float32)
    mean = np.array([0.0, 0.5, -0.5, 1.0, 0.0, 0.25], np.float32)
    var = np.array([1.0, 0.5, 2.0, 1.5, 0.25, 4.0], np.float32)
    if nan_parameter == "scale":
        scale[3] = np.nan
    elif nan_parameter == "bias":
        bias[4] = np.nan
    x = rng.uniform(-4, 4, (2, c, 5, 7)).astype(np.float32)
    bits = x.view(np.uint32)
    pick = rng.integers(0, 5, bits.shape)
    payloads = rng.integers(1, 1 << 22, bits.shape).astype(np.uint32)
    signs = rng.integers(0, 2, bits.shape).astype(np.uint32) << 31
    bits[pick == 0] = (0x7F800000 | payloads | signs)[pick == 0]  # NaNs, signalling and quiet
    bits[pick == 1] = (0x7F800000 | signs)[pick == 1]  # infinities (times 0 in channel 2)
    names = ["s", "b", "m", "v"]
    eps = 1e-5
    graph = helper.make_graph([helper.make_node("BatchNormalization", ["x"] + names, ["y"], epsilon=eps)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, x.shape)],
                              [numpy_helper.from_array(a, n) for a, n in zip((scale, bias, mean, var), names)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    status, error, out = S.run(m, {"x": x}, log_level=0)
    assert status == 0, error
    with np.errstate(invalid="ignore", over="ignore"):
        f = scale / np.sqrt((var.astype(np.float64) + eps).astype(np.float32))
        a = bias - mean * f
        y = x * f[None, :, None, None] + a[None, :, None, None]
    nan_channel = (np.isnan(f) | np.isnan(a))[None, :, None, None]
    want = np.where(nan_channel, np.uint32(0x7FC00000), y.view(np.uint32))
    assert (np.signbit(y[np.isnan(y) & ~nan_channel])).any()  # negative NaNs kept
    assert np.array_equal(np.ascontiguousarray(out["y"]).view(np.uint32), want)


def float16_sum_output(op, count, shape):
    """The interpreter's float16 output of ``op`` (Add, or Sum of ``count``
    inputs) of inputs of ``shape`` holding every float16 pattern in turn,
    each input the one before rolled by 251; with NumPy's float32 fold of
    the widened values in input order."""
    xs = [np.resize(np.roll(every_half((1 << 16,)), 251 * k), int(np.prod(shape))).reshape(shape)
          for k in range(count)]
    names = ["x{}".format(k) for k in range(count)]
    graph = helper.make_graph([helper.make_node(op, names, ["y"])], "g",
                              [helper.make_tensor_value_info(n, TensorProto.FLOAT16, shape) for n in names],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT16, shape)])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    status, error, out = S.run(m, dict(zip(names, xs)), log_level=0)
    assert status == 0, error
    want = xs[0].astype(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        for x in xs[1:]:
            want = want + x.astype(np.float32)
    return np.ascontiguousarray(out["y"]).view(np.uint16).reshape(shape), want


@pytest.mark.parametrize("op, count, shape", [
    ("Add", 2, (1, 4, 128, 128)),   # every pattern against others, whole vectors
    ("Add", 2, (2, 3, 5, 7)),       # 210 values: a tail of 2
    ("Sum", 2, (3, 1, 1, 37)),
    ("Sum", 3, (1, 2, 181, 181)),   # every pattern, a tail of 2
])
def test_float16_sums_of_one_shape_give_the_float_kernels_bits(op, count, shape):
    """A float16 Add, or Sum, of inputs of the output's shape gives the float
    kernel's sums of the widened halves in input order, narrowed back (a NaN
    the canonical NaN of either sign); and a child process that keeps an
    AVX-512 processor on the float copies gives the very same bits, the
    sign of every NaN too."""
    got, want = float16_sum_output(op, count, shape)
    assert np.array_equal(got, narrowed(want))
    for form, plain in in_lower_forms(f"T.float16_sum_output({op!r}, {count!r}, {shape!r})[0]").items():
        assert np.array_equal(np.frombuffer(plain, np.uint16).reshape(got.shape), got), form
