"""The native numeric helper libvecmath against NumPy, ml_dtypes, SciPy,
scikit-learn and PyTorch."""

import ml_dtypes
import numpy as np
import pytest
import torch
from scipy.spatial import distance
from sklearn.metrics import mean_squared_error

import os
import subprocess
import sys

import qelv  # noqa: F401 - puts the native module directory on the search path
import libvecmath as vm

sys.path.insert(0, os.path.dirname(__file__))
from simd_forms import VECTOR_FORMS, form_and_scalar, processor_forms  # noqa: E402


def numpy_fake(x, s, z, lo, hi):
    """The array computation that libvecmath.fake stands in for."""
    q = np.clip(np.rint(x / s) + z, lo, hi).astype(np.float32)
    return ((q - z) * s).astype(np.float32)


def same(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)


RNG = np.random.default_rng(7)


def tensor_with_edges(shape, dtype=np.float32, spread=40.0):
    """Random values with halves (ties of the rounding), out-of-range values,
    zeros of both signs and non-finite values mixed in."""
    x = RNG.standard_normal(shape) * spread
    flat = x.reshape(-1)
    k = flat.size
    if k >= 3:
        flat[RNG.integers(0, k, k // 8)] = RNG.integers(-300, 300, k // 8) + 0.5
        flat[RNG.integers(0, k, k // 16)] = 0.0
        flat[RNG.integers(0, k, k // 16)] = -0.0
        if np.dtype(dtype).kind == "f":
            flat[RNG.integers(0, k, 3)] = [np.nan, np.inf, -np.inf]
    with np.errstate(invalid="ignore"):
        return x.astype(dtype)


# shape of the tensor, shape of scale and zero point
FAKE_LAYOUTS = [
    ((2, 3, 5, 7), (1,)),                 # per tensor
    ((16, 8, 3, 3), (16, 1, 1, 1)),       # Conv weight per output channel
    ((8, 16, 3, 3), (1, 16, 1, 1)),       # ConvTranspose weight, group 1
    ((12, 5, 3), (12, 1, 1)),             # Conv1d weight
    ((6, 10), (6, 1)),                    # Gemm B transposed / MatMul A
    ((6, 10), (1, 10)),                   # Gemm B / MatMul B
    ((2, 16, 4), (2, 16, 1)),             # bidirectional LSTM W
    ((1, 16), (1, 16)),                   # recurrent bias spread per half
    ((4, 6, 2, 3), (4, 6, 1, 1)),         # depthwise ConvTranspose [group, C/group, 1, 1]
    ((3, 4, 5), (4, 1)),                  # fewer axes than the tensor
    ((2, 3), (1, 1, 3)),                  # leading axes of 1
    ((5,), ()),                           # zero-dimensional parameters
    ((0, 4), (1,)),                       # empty tensor
    ((3, 200, 700), (1,)),                # large: one row shared out over the cores
    ((4, 64, 40, 40), (1, 64, 1, 1)),     # large: rows shared out, per channel
]


@pytest.mark.parametrize("t_shape,s_shape", FAKE_LAYOUTS)
@pytest.mark.parametrize("lo,hi", [(-128, 127), (-8, 7), (-32768, 32767), (-2147483648, 2147483647)])
def test_fake_equals_the_numpy_computation(t_shape, s_shape, lo, hi):
    x = tensor_with_edges(t_shape)
    s = (np.abs(RNG.standard_normal(s_shape)) * 0.7 + 0.05).astype(np.float32)
    z = RNG.integers(-6, 7, s_shape).astype(np.float32)
    got = vm.fake(x, s, z, lo, hi)
    # The result keeps the tensor's shape (leading axes of 1 of the
    # parameters do not widen it), and every bit: the signs of zeros (-0.3
    # rounds to -0) and the NaNs as NumPy gives them.
    want = numpy_fake(x, s, z, lo, hi).reshape(t_shape)
    assert same(got, want) and got.tobytes() == want.tobytes()


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.int8, np.uint8, np.int16, np.int32, np.int64])
def test_fake_computes_in_the_precision_numpy_picks(dtype):
    # float64 and the 32/64-bit integers divide in double precision, float16
    # and the small integers in single precision, as NumPy promotes them.
    x = tensor_with_edges((4, 6, 9), dtype=dtype, spread=30.0)
    if np.dtype(dtype).kind == "f":
        x = x * dtype(1.0000001)
    s = np.array([0.3, 0.7, 1.1, 2.9], np.float32).reshape(4, 1, 1)
    z = np.array([0, 3, -2, 5], np.float32).reshape(4, 1, 1)
    assert same(vm.fake(x, s, z, -128, 127), numpy_fake(x, s, z, -128, 127))


def test_fake_edge_values_and_strided_input():
    x = np.array([0.5, 1.5, 2.5, -0.5, -2.5, -0.3, 1e30, -1e30, np.nan], np.float32)
    got = vm.fake(x, np.ones(1, np.float32), np.zeros(1, np.float32), -128, 127)
    assert np.array_equal(got, [0, 2, 2, -0.0, -2, -0.0, 127, -128, np.nan], equal_nan=True)
    # A zero scale divides to infinities (saturated) and 0/0 to NaN, as NumPy does.
    with np.errstate(divide="ignore", invalid="ignore"):
        zero = numpy_fake(x, np.float32(0), np.float32(0), -128, 127)
    assert same(vm.fake(x, np.zeros(1, np.float32), np.zeros(1, np.float32), -128, 127), zero)
    # Non-contiguous inputs are read in row-major order.
    big = tensor_with_edges((6, 8))
    s = np.full((1, 4), 0.25, np.float32)
    z = np.zeros((1, 4), np.float32)
    assert same(vm.fake(big[::2, 1::2], s, z, -8, 7), numpy_fake(big[::2, 1::2], s, z, -8, 7))


def test_fake_refuses_parameters_that_do_not_broadcast_to_the_tensor():
    x = np.zeros((4, 3), np.float32)
    for shape in [(3, 1), (2,), (2, 4, 3)]:
        with pytest.raises(ValueError, match="does not broadcast"):
            vm.fake(x, np.ones(shape, np.float32), np.zeros(shape, np.float32), -128, 127)
    with pytest.raises(TypeError, match="unsupported element type"):
        vm.fake(np.zeros(3, np.complex64), np.ones(1, np.float32), np.zeros(1, np.float32), -128, 127)


# --------------------------------------------------------------------------
# Reduced float formats
# --------------------------------------------------------------------------

def around_every_value(fmt_dtype):
    """float32 inputs around every finite value of a 16-bit float format: the
    value, the midpoints to its neighbours and one float32 step beside each."""
    bits = np.arange(0, 1 << 16, dtype=np.uint32).astype(np.uint16)
    vals = bits.view(fmt_dtype).astype(np.float64)
    vals = np.unique(vals[np.isfinite(vals)])
    mids = (vals[1:] + vals[:-1]) / 2
    pts = np.concatenate([vals, mids]).astype(np.float32)
    return np.concatenate([pts, np.nextafter(pts, np.float32(np.inf)), np.nextafter(pts, np.float32(-np.inf))])


def random_bit_patterns(n):
    return RNG.integers(0, 1 << 32, n, dtype=np.uint64).astype(np.uint32).view(np.float32)


@pytest.mark.parametrize("routine,fmt", [("fake_fp16", np.float16), ("fake_bf16", ml_dtypes.bfloat16)])
def test_fp16_and_bf16_equal_numpy_and_ml_dtypes(routine, fmt):
    fn = getattr(vm, routine)
    with np.errstate(over="ignore", invalid="ignore"):
        for x in (around_every_value(fmt), random_bit_patterns(500_000)):
            assert same(fn(x), x.astype(fmt).astype(np.float32))
        # From double precision the value is rounded once, directly.
        d = around_every_value(fmt).astype(np.float64)
        d = np.concatenate([d, d * (1 + 2.0 ** -40), d * (1 - 2.0 ** -40)])
        assert same(fn(d), d.astype(fmt).astype(np.float32))
    x = RNG.standard_normal((3, 4, 5)).astype(np.float32)
    assert fn(x[:, ::2]).shape == (3, 2, 5)


def tf32_reference(x):
    """Rounding to 11 significant bits with float32's exponent range, in
    double precision: frexp, rint, ldexp."""
    with np.errstate(invalid="ignore"):
        d = np.asarray(x, np.float64)
    out = d.copy()
    fin = np.isfinite(d) & (d != 0)
    m, e = np.frexp(np.abs(d[fin]))
    q = np.maximum(e - 11, -126 - 10)
    r = np.ldexp(np.rint(np.ldexp(np.abs(d[fin]), -q)), q)
    r[r >= 2.0 ** 128] = np.inf
    out[fin] = np.copysign(r, d[fin])
    with np.errstate(over="ignore"):
        return out.astype(np.float32)


def test_tfp32_keeps_ten_fraction_bits_and_the_float32_range():
    x = np.concatenate([
        random_bit_patterns(500_000),
        np.array([1 + 2.0 ** -11, 1 + 3 * 2.0 ** -11, 1 + 2.0 ** -11 + 2.0 ** -23, -(1 + 2.0 ** -11),
                  3.4028235e38, 2.0 ** -140, 2.0 ** -137 * 3, 0.0, -0.0, np.inf], np.float32)])
    got = vm.fake_tfp32(x)
    assert same(got, tf32_reference(x))
    assert got[-10:-5].tolist() == [1.0, 1 + 2 * 2.0 ** -10, 1 + 2.0 ** -10, -1.0, np.inf]
    nan = vm.fake_tfp32(np.array([np.nan], np.float32))
    assert np.isnan(nan[0]) and (nan.view(np.uint32)[0] & 0x1FFF) == 0
    d = x[np.isfinite(x)].astype(np.float64) * (1 + 2.0 ** -35)
    assert same(vm.fake_tfp32(d), tf32_reference(d))


# --------------------------------------------------------------------------
# Error and similarity measures
# --------------------------------------------------------------------------

@pytest.mark.parametrize("du,dv", [(np.float32, np.float32), (np.float64, np.float32), (np.int8, np.float64)])
def test_mse_and_cosine_equal_sklearn_and_scipy(du, dv):
    u = (RNG.standard_normal((3, 8, 5, 5)) * 20).astype(du)
    v = (u + RNG.standard_normal(u.shape) * 2).astype(dv)
    ref = mean_squared_error(u.astype(np.float64).ravel(), v.astype(np.float64).ravel())
    assert vm.mean_squared_error(u, v) == pytest.approx(ref, rel=1e-12)
    assert vm.mean_squared_error(u, u) == 0.0
    big = (RNG.standard_normal(3_000_017) * 3).astype(np.float32)  # blocks summed on several cores
    ref = mean_squared_error(big.astype(np.float64), np.zeros(big.size))
    assert vm.mean_squared_error(big, np.zeros(big.size, np.float32)) == pytest.approx(ref, rel=1e-12)
    for n in (1, 7, 9, 1001):  # lengths around the eight running sums
        a, b = u.ravel()[:n], v.ravel()[:n]
        assert vm.mean_squared_error(a, b) == pytest.approx(
            mean_squared_error(a.astype(np.float64), b.astype(np.float64)), rel=1e-12)
    assert vm.cosine(u, v) == pytest.approx(1.0 - distance.cosine(u.ravel().astype(np.float64),
                                                                  v.ravel().astype(np.float64)), rel=1e-12)
    assert vm.cosine(np.array([1.0, 0.0]), np.array([2.0, 0.0])) == 1.0
    assert vm.cosine(np.array([1.0, 0.0]), np.array([0.0, 1.0])) == 0.0
    assert vm.cosine(np.array([1.0, 2.0]), np.array([-2.0, -4.0])) == -1.0
    assert np.isnan(vm.cosine(np.zeros(3), np.ones(3)))


@pytest.mark.parametrize("shape", [(4, 6, 5, 5), (6, 3, 2), (2, 3, 4, 3, 2), (3, 96, 61, 59)])
def test_mse_per_channel_takes_the_third_axis_from_the_end(shape):
    u = RNG.standard_normal(shape).astype(np.float32)
    v = u + (RNG.standard_normal(shape) * np.arange(1, shape[-3] + 1).reshape(-1, 1, 1)).astype(np.float32)
    got = vm.mean_squared_error_channel(u, v)
    ref = [mean_squared_error(u[..., c, :, :].ravel().astype(np.float64), v[..., c, :, :].ravel().astype(np.float64))
           for c in range(shape[-3])]
    np.testing.assert_allclose(got, ref, rtol=1e-12)


def test_measures_refuse_arrays_that_do_not_pair():
    with pytest.raises(ValueError, match="3 and 4 elements"):
        vm.mean_squared_error(np.zeros(3), np.zeros(4))
    with pytest.raises(ValueError, match="3 and 4 elements"):
        vm.cosine(np.zeros(3), np.zeros((2, 2)))
    with pytest.raises(ValueError, match="empty"):
        vm.mean_squared_error(np.zeros(0), np.zeros(0))
    with pytest.raises(ValueError, match="at least 3 axes"):
        vm.mean_squared_error_channel(np.zeros((2, 3)), np.zeros((2, 3)))
    with pytest.raises(ValueError, match="differ in shape"):
        vm.mean_squared_error_channel(np.zeros((2, 3, 4)), np.zeros((2, 4, 3)))


# --------------------------------------------------------------------------
# Tensor text files
# --------------------------------------------------------------------------

@pytest.mark.parametrize("array", [
    np.array([[1.5, -0.0, 3.4028235e38], [1e-45, np.inf, -np.inf]], np.float32),
    (RNG.standard_normal((3, 4, 5)) * 1e3).astype(np.float32),
    RNG.standard_normal(50) * 1e-300,
    np.array([1.0, 65504.0, 6e-8, -2.5], np.float16),
    np.array([-128, 0, 127], np.int8),
    np.array([0, 2 ** 53 + 1], np.int64),
    np.array([True, False]),
])
def test_savetxt_writes_numbers_that_read_back_unchanged(tmp_path, array):
    path = str(tmp_path / "t.txt")
    vm.savetxt(path, array)
    flat = array.ravel()
    loaded = vm.loadtxt(path)
    assert loaded.ndim == 1 and loaded.size == flat.size
    ref = np.genfromtxt(path, dtype=np.float64).reshape(-1)
    assert np.array_equal(loaded, ref, equal_nan=True)
    if flat.dtype.kind == "i" and flat.dtype.itemsize == 8:
        # Integers are written exactly (2**53 + 1 is no double).
        assert open(path).read().split() == [str(int(v)) for v in flat]
    else:
        assert same(loaded.astype(flat.dtype), flat)


def test_savetxt_layout_and_failures(tmp_path):
    path = str(tmp_path / "t.txt")
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    vm.savetxt(path, a.T)  # written in the row-major order of the transposed view
    assert open(path).read() == "0\n3\n1\n4\n2\n5\n"
    vm.savetxt(path, np.zeros(0, np.float32))
    assert open(path).read() == "" and vm.loadtxt(path).size == 0
    (tmp_path / "u.txt").write_text("1 +2.5\n-inf\tnan\n\n1e-500 1e500\n")
    got = vm.loadtxt(str(tmp_path / "u.txt"))
    assert np.array_equal(got, [1.0, 2.5, -np.inf, np.nan, 0.0, np.inf], equal_nan=True)
    (tmp_path / "bad.txt").write_text("1.0\n2.0x\n")
    with pytest.raises(ValueError, match="'2.0x' in .* is not a number"):
        vm.loadtxt(str(tmp_path / "bad.txt"))
    with pytest.raises(FileNotFoundError):
        vm.loadtxt(str(tmp_path / "missing.txt"))
    with pytest.raises(FileNotFoundError):
        vm.savetxt(str(tmp_path / "no" / "dir.txt"), a)
    with pytest.raises(TypeError, match="unsupported element type"):
        vm.savetxt(path, np.array(["a"]))


# savetxt by path puts a new file
# at the name through the writers' door: a link there is replaced, never
# written through, and a FIFO or folder is refused in one line naming the
# file. loadtxt reads a regular file once and refuses a FIFO without waiting.
@pytest.mark.parametrize("kind", ["link", "dangling link", "fifo", "folder"])
def test_savetxt_and_loadtxt_by_path_keep_to_the_door(tmp_path, kind):
    other = tmp_path / "other.txt"
    other.write_text("theirs\n")
    path = tmp_path / "t.txt"
    if kind == "link":
        path.symlink_to(other)
    elif kind == "dangling link":
        path.symlink_to(tmp_path / "outside.txt")
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        path.mkdir()
    a = np.array([1.5, -2.0], np.float32)
    if kind in ("link", "dangling link"):
        vm.savetxt(str(path), a)
        assert not path.is_symlink() and path.read_text() == "1.5\n-2\n"
        assert np.array_equal(vm.loadtxt(str(path)), a)
    else:
        with pytest.raises(OSError, match="t.txt"):
            vm.savetxt(str(path), a)
        with pytest.raises(OSError):
            vm.loadtxt(str(path))
    assert other.read_text() == "theirs\n" and not (tmp_path / "outside.txt").exists()
    assert sorted(os.listdir(tmp_path)) == ["other.txt", "t.txt"]


# --------------------------------------------------------------------------
# Within-channel LRN
# --------------------------------------------------------------------------

def torch_lrn_within_channel(x, alpha, beta, bias, size):
    t = torch.from_numpy(x.astype(np.float64))
    pre = (size - 1) // 2
    sq = torch.nn.functional.pad(t * t, (pre, size - 1 - pre, pre, size - 1 - pre))
    window = torch.nn.functional.avg_pool2d(sq, size, stride=1)  # mean over size x size
    return (t * (bias + alpha * window) ** -beta).numpy().astype(np.float32)


@pytest.mark.parametrize("size,alpha,beta,bias", [(1, 1e-4, 0.75, 1.0), (3, 0.5, 0.75, 1.0),
                                                  (5, 2.0, 0.5, 2.0), (4, 1.0, 1.0, 0.5), (9, 1.0, 0.75, 1.0)])
def test_cxlrn_equals_a_torch_window_mean(size, alpha, beta, bias):
    x = (RNG.standard_normal((2, 3, 7, 6)) * 3).astype(np.float32)
    got = vm.cxLRN(x, 6, 7, 3, 2, alpha, beta, bias, size)
    assert got.dtype == np.float32 and got.shape == x.shape
    np.testing.assert_allclose(got, torch_lrn_within_channel(x, alpha, beta, bias, size), rtol=2e-6, atol=1e-7)


def test_cxlrn_refusals():
    x = np.zeros((1, 2, 3, 4), np.float32)
    with pytest.raises(ValueError, match="not N\\*C\\*H\\*W"):
        vm.cxLRN(x, 4, 3, 3, 1, 1.0, 0.75, 1.0, 3)
    with pytest.raises(ValueError, match="at least 1"):
        vm.cxLRN(x, 4, 3, 2, 1, 1.0, 0.75, 1.0, 0)


def _with(values, size=5000, at=(17, 4321), below=False):
    """Random float32 values (negative ones with ``below``) with ``values``
    placed at the positions ``at`` (inside the vector loop and in its
    tail)."""
    x = RNG.standard_normal(size).astype(np.float32)
    if below:
        x = -np.abs(x) - np.float32(1)
    for position, value in zip(at, values):
        x[position] = value
    return x


EXTREME_CASES = [
    # (name, array, NumPy's values given)
    ("random", RNG.standard_normal(3_000_001).astype(np.float32), True),
    ("extremes in the tail", _with([-9.0, 9.0], at=(4999, 4998)), True),
    ("shorter than a vector", np.array([3.0, -1.0, 2.0], np.float32), True),
    ("infinities", _with([-np.inf, np.inf]), True),
    ("denormals", np.array([1e-45, -1e-45] * 20, np.float32), True),
    ("a ReLU's zeros", np.maximum(RNG.standard_normal(4099).astype(np.float32), 0), True),
    ("only negative zeros", np.full(100, -0.0, np.float32), True),
    ("both zeros, a zero maximum", np.concatenate([-np.abs(_with([])), [0.0, -0.0]]).astype(np.float32), False),
    ("both zeros, extremes elsewhere", _with([0.0, -0.0]), True),
    # The zeros in the vector loop, each at a lane of the loop's first and
    # of its second vector.
    ("both zeros in the loop, a zero maximum", _with([-0.0, 0.0], at=(9, 2000), below=True), False),
    ("both zeros in the loop, the other way", _with([-0.0, 0.0], at=(2, 4105), below=True), False),
    ("a NaN in the loop", _with([np.nan]), False),
    ("a NaN in the tail", _with([np.nan], at=(4999,)), False),
    ("empty", np.zeros(0, np.float32), False),
    ("float64", RNG.standard_normal(100), False),
    ("a strided view", RNG.standard_normal((64, 64)).astype(np.float32)[:, ::2], False),
]


@pytest.mark.parametrize("name, array, given", EXTREME_CASES, ids=[c[0] for c in EXTREME_CASES])
def test_extremes_are_numpys_min_and_max_or_none(name, array, given):
    """One pass gives NumPy's min and max to the bit (the sign of a zero
    included), across the vector loop, its tail and its parts on several
    threads; it gives None (NumPy decides) for NaN, for a zero extreme
    among zeros of both signs and for arrays it does not read."""
    found = vm.extremes(array)
    if not given:
        assert found is None
        return
    want = (float(array.min()), float(array.max()))
    assert found is not None and np.array(found).tobytes() == np.array(want).tobytes(), name


_SHORT_OF_THREADS = """
import resource, sys
import numpy as np
import qelv
import libvecmath as vm

x = np.arange(8 << 20, dtype=np.float32) - 5.0
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[1]), resource.RLIM_INFINITY))
print(vm.extremes(x))
"""


@pytest.mark.parametrize("spare_mb", [0, 4, 12, 24, 40])
def test_parts_run_on_the_calling_thread_when_no_thread_can_be_started(spare_mb):
    """Where the address space leaves room for no thread stack, or for some
    of them, the parts that get no thread of their own run on the calling
    thread: the result is the same, no error is raised, and the process is
    not ended by a thread left unjoined."""
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", _SHORT_OF_THREADS, str(spare_mb << 20)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-500:]
    assert run.stdout.split("\n")[0] == "(-5.0, {})".format(float((8 << 20) - 6))


def numpy_requantise(x, step, factor, fixed, zy, lo, hi, scale):
    """The steps of the integer convolution's requantisation that
    libvecmath.requantise stands in for, in their first form: the
    fixed-point product (h g + z 2^s) / 2^s with its magnitude rounded."""
    shape = [1] * x.ndim
    shape[1] = -1
    h = np.asarray(x, np.float64) if step is None else np.rint(x.astype(np.float64) / step.reshape(shape))
    if factor is not None:
        h = np.rint(h * factor.reshape(shape))
    if fixed is None:
        v = np.full(x.shape, float(zy))
    else:
        g, s = fixed
        t = h * g + zy * 2.0 ** s
        v = np.sign(t) * np.rint(np.abs(t) / 2.0 ** s)
    v = np.clip(v, lo, hi).astype(np.float32)
    return ((v - np.float32(zy)) * np.float32(scale)).astype(np.float32)


@pytest.mark.parametrize("shape,sums,per_channel,fixed,zy,lo,hi,relu", [
    ((2, 6, 5, 7), False, False, (21583, 28), 3, -128, 127, False),
    ((1, 16, 9, 9), False, True, (18688, 26), 0, -128, 127, False),
    ((3, 10), False, True, (25537, 21), -7, -32768, 32767, False),      # a Gemm's (N, C)
    ((1, 8, 33), True, True, (19640, 12), 11, -128, 127, False),          # sums of the codes
    ((2, 4, 3, 3), True, False, (30001, -2), 0, -128, 127, False),        # a factor above 2^15
    ((1, 5, 4, 4), False, False, None, 9, -128, 127, False),              # factor 0: the zero point
    ((1, 64, 40, 40), False, True, (16500, 30), -128, -128, 127, False),
    # A Relu's input: negative results as +0 first (-0 as it stands).
    ((2, 6, 5, 7), False, False, (21583, 28), -128, -128, 127, True),
    ((1, 16, 9, 9), False, True, (18688, 26), 0, -128, 127, True),
    ((1, 5, 4, 4), False, False, None, 9, -128, 127, True),
])
def test_requantise_equals_the_numpy_steps(shape, sums, per_channel, fixed, zy, lo, hi, relu):
    channels = shape[1]
    step = 10.0 ** RNG.uniform(-6, -2, channels)
    factor = np.rint(RNG.uniform(1, 16384, channels)) * 2.0 ** -12 if per_channel else None
    if sums:
        x = np.rint(RNG.standard_normal(shape) * 10.0 ** RNG.uniform(1, 7))
    else:
        # Halves of the step (ties) among the values, out-of-range and infinite ones.
        x = (np.rint(RNG.standard_normal(shape) * 400) / 2 * step.reshape([1, -1] + [1] * (len(shape) - 2)))
        x = x.astype(np.float32)
        x.reshape(-1)[:4] = [np.inf, -np.inf, 3e38, -0.0]
    k = None if fixed is None else fixed[0] / 2.0 ** fixed[1]
    got = vm.requantise(x, None if sums else step, factor, k, zy, lo, hi, np.float32(0.037), relu)
    if relu:
        x = np.where(x < 0, np.float32(0), x)
    want = numpy_requantise(x, None if sums else step, factor, fixed, zy, lo, hi, 0.037)
    assert got.dtype == np.float32 and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("fixed,zy,lo,hi,relu", [
    ((0, 0), 5, -128, 127, False),     # an infinity times a k of 0: NaN, not a bound
    ((3, 3), 0, 0, 255, False),        # -3/8 rounded is -0, which a bound of 0 keeps
    ((0, 0), 5, -128, 127, True),      # the Relu's +0 for -inf: no NaN there
    ((3, 3), 0, -128, 127, True),      # and for -3e-3, where -0 stays
])
def test_requantise_keeps_nans_and_signed_zeros_at_the_bounds_on_every_path(fixed, zy, lo, hi, relu):
    # 15 elements a channel: eight at once (AVX-512), four (AVX2), three one
    # by one; each part holds an infinity of either sign, a -0 or -3e-3.
    x = np.array([np.inf, -np.inf, -1e-3, 1e-3, -2e-3, 4e-3, -0.0, -3e-3, np.inf, -1e-3, -np.inf, -0.0,
                  -np.inf, -0.0, -3e-3] * 3, np.float32).reshape(1, 3, 15)
    step = np.full(3, 1e-3)
    got = vm.requantise(x, step, None, fixed[0] / 2.0 ** fixed[1], zy, lo, hi, np.float32(0.5), relu)
    if relu:
        x = np.where(x < 0, np.float32(0), x)
    with np.errstate(invalid="ignore"):
        want = numpy_requantise(x, step, None, fixed, zy, lo, hi, 0.5)
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert got[~nan].tobytes() == want[~nan].tobytes()


def test_requantise_leaves_a_nan_to_numpy_and_refuses_what_does_not_pair():
    x = np.ones((1, 3, 4), np.float32)
    x[0, 1, 2] = np.nan
    step = np.full(3, 1e-3)
    assert vm.requantise(x, step, None, 0.5, 0, -128, 127, np.float32(1)) is None
    # A Relu keeps a NaN (on the vector path and after it).
    assert vm.requantise(x, step, None, 0.5, 0, -128, 127, np.float32(1), True) is None
    assert vm.requantise(np.repeat(x, 3, axis=2), step, None, 0.5, 0, -128, 127, np.float32(1), True) is None
    # (eight a channel: the NaN in the eight taken at once, none after them)
    assert vm.requantise(np.repeat(x, 2, axis=2), step, None, 0.5, 0, -128, 127, np.float32(1), True) is None
    # Without a fixed-point step the NaN never counts: every code is the zero point.
    out = vm.requantise(x, step, None, None, 4, -128, 127, np.float32(0.5))
    assert np.array_equal(out, np.zeros((1, 3, 4), np.float32))
    with pytest.raises(ValueError, match="3 channels"):
        vm.requantise(x, np.ones(2), None, 0.5, 0, -128, 127, np.float32(1))
    with pytest.raises(TypeError):
        vm.requantise(x.astype(np.float64), step, None, 0.5, 0, -128, 127, np.float32(1))
    with pytest.raises(ValueError, match="not to sums"):
        vm.requantise(x.astype(np.float64), None, None, 0.5, 0, -128, 127, np.float32(1), True)


# --------------------------------------------------------------------------
# The vector forms
# --------------------------------------------------------------------------

def _form_in_child(env):
    """(exit status, libvecmath.simd_form() or the error's last line) in a
    child process with ``env`` (None: the variable unset) over the test's
    environment."""
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for key in ("QELV_SIMD", "QELV_VECMATH_NO_AVX512"):
        full.pop(key, None)
    full.update({k: v for k, v in env.items() if v is not None})
    done = subprocess.run([sys.executable, "-c", "import qelv, libvecmath; print(libvecmath.simd_form())"],
                          env=full, capture_output=True, text=True, timeout=120)
    lines = (done.stdout if done.returncode == 0 else done.stderr).strip().splitlines()
    return done.returncode, lines[-1] if lines else ""


@pytest.mark.parametrize("env, asked", [
    ({}, "avx512"),
    ({"QELV_SIMD": "avx512"}, "avx512"),
    ({"QELV_SIMD": "avx2"}, "avx2"),
    ({"QELV_SIMD": "scalar"}, "scalar"),
    ({"QELV_VECMATH_NO_AVX512": "1"}, "avx2"),
    ({"QELV_VECMATH_NO_AVX512": "1", "QELV_SIMD": "avx512"}, "avx2"),
    ({"QELV_VECMATH_NO_AVX512": "1", "QELV_SIMD": "scalar"}, "scalar"),
])
def test_the_simd_switch_takes_the_highest_form_allowed_that_the_processor_has(env, asked):
    order = ["scalar", "avx2", "avx512"]
    want = order[min(order.index(asked), order.index(processor_forms()[0]))]
    assert _form_in_child(env) == (0, want)


@pytest.mark.parametrize("value", ["avx", "sse4", "avx512f", "1", "", "AVX2", " avx2 "])
def test_an_unknown_simd_form_fails_the_import_naming_it_and_the_choices(value):
    status, last = _form_in_child({"QELV_SIMD": value})
    assert status == 1  # an exception, no signal
    assert last.startswith("ImportError") and 'QELV_SIMD="{}" is refused'.format(value) in last
    assert "takes a text: avx512, avx2 or scalar, as written here" in last


def _bit_patterns():
    """float32 values of every sign, exponent and top fraction bits, each
    with low fraction bits about float16's rounding points (below, at and
    past the ties, odd and even), the NaNs and infinities among them."""
    high = np.arange(1 << 16, dtype=np.uint32) << 16
    low = np.array([0, 0x0fff, 0x1000, 0x1001, 0x1fff, 0x2000, 0x3000, 0x5a5a, 0xffff], np.uint32)
    return (high[:, None] | low[None, :]).reshape(-1).view(np.float32)


@pytest.mark.parametrize("form", VECTOR_FORMS)
def test_element_wise_kernels_of_each_form_give_the_bits_of_the_scalar_loops(tmp_path, form):
    """fake (one scale: the vector rows), fake_fp16, requantise, int8_codes,
    int8_pointwise_requantise, input_conversion and extremes on each vector
    form (QELV_SIMD, in a child process) give the scalar loops' bits: every
    float16 rounding case, ties, -0, NaNs and infinities, lengths past the
    whole vectors. (The AVX2 float16 rounding is F16C's conversion there and
    back, which quiets a NaN and cuts its payload: that form takes the NaNs
    as they are, as the other forms leave them, checked here on signalling
    NaNs and payloads below float16's.)"""
    rng = np.random.default_rng(82)
    bits = _bit_patterns()
    odd = tensor_with_edges((2, 5, 37))
    with np.errstate(invalid="ignore", over="ignore"):
        finite = odd.copy()
        finite[~np.isfinite(finite)] = 3.5
    cases = {"bits": bits, "odd": odd, "finite": finite,
             "q": rng.integers(-4000, 4000, (2, 1, 37)).astype(np.float64),
             "zw": rng.integers(-5, 5, 5).astype(np.float64), "const": rng.normal(0, 50, 5),
             "factor": rng.uniform(0.001, 0.01, 5), "step": rng.uniform(0.01, 0.2, 5),
             "img": (rng.standard_normal((2, 3, 5, 7)) * 2).astype(np.float32)}
    loop = (
        "out['fake'] = libvecmath.fake(d['odd'], np.float32(0.37), np.float32(3), -128, 127)\n"
        "out['fake_bits'] = libvecmath.fake(d['bits'][::97], np.float32(1e-30), np.float32(0), -128, 127)\n"
        "out['fp16'] = libvecmath.fake_fp16(d['bits'])\n"
        "out['fp16_odd'] = libvecmath.fake_fp16(d['odd'])\n"
        "for relu in (False, True):\n"
        "    for f in (None, d['factor']):\n"
        "        y = libvecmath.requantise(d['finite'], d['step'], f, 0.75, 3, -128, 127, np.float32(0.05), relu)\n"
        "        out[f'req{relu}{f is None}'] = y\n"
        "    out[f'reqnan{relu}'] = np.array(libvecmath.requantise(d['odd'], d['step'], None, 0.75, 3, -128, 127,"
        " np.float32(0.05), relu) is None)\n"
        "out['codes'], out['sums'] = libvecmath.int8_codes(d['finite'], np.float32(0.05), -3)\n"
        "for shift in (1.0, 0.25):\n"
        "    for za in (None, np.float32([1, -2, 0, 3, 1])):\n"
        "        out[f'pw{shift}{za is None}'] = libvecmath.int8_pointwise_requantise(d['finite'] * 40, d['q'],"
        " d['zw'], d['const'], np.float32(shift), d['factor'], 0.5, -2, -128, 127, np.float32(0.1), za)\n"
        "ones = np.ones(3)\n"
        "out['conv'] = libvecmath.input_conversion(d['img'], ones * 0.5, ones * 0.1, None, np.float32([0.1] * 3),"
        " np.float32([0.02] * 3), 4, -128, 127, np.float32(0.02))\n"
        "out['convfix'] = libvecmath.input_conversion(d['img'], ones * 0.5, ones * 0.1, ones * 64.0,"
        " np.float32([40.0] * 3), np.float32([3.0] * 3), 4, -128, 127, np.float32(0.02))\n"
        "out['ext'] = np.array(libvecmath.extremes(d['finite']))\n"
        "out['extnan'] = np.array(libvecmath.extremes(d['odd']) is None)\n")
    got = form_and_scalar(tmp_path, form, cases, loop)
    assert bool(got["reqnanFalse"]) and bool(got["extnan"])
    keep = ~np.isnan(bits)
    with np.errstate(over="ignore"):
        want = bits.astype(np.float16).astype(np.float32)
    assert got["fp16"][keep].tobytes() == want[keep].tobytes()
    assert got["fp16"][~keep].tobytes() == bits[~keep].tobytes()  # NaNs as they are


@pytest.mark.parametrize("n, r, c", [(1, 1, 1), (4, 32, 3072), (48, 33, 65), (3, 0, 5), (2, 7, 1)])
def test_batched_transpose_equals_numpys(n, r, c):
    x = RNG.standard_normal((n, r, c)).astype(np.float32)
    got = vm.transpose_batched(x, n, r, c)
    assert same(got, np.ascontiguousarray(x.transpose(0, 2, 1)))
    # Any float32 array of that many values, read in row-major order.
    assert same(vm.transpose_batched(x.reshape(-1), n, r, c), got)


def test_batched_transpose_refusals():
    x = np.zeros((2, 3, 4), np.float32)
    for n, r, c in [(2, 3, 5), (-2, -3, 4), (1, 1, 1)]:
        with pytest.raises(ValueError, match="n x r x c"):
            vm.transpose_batched(x, n, r, c)
    with pytest.raises(TypeError, match="float32"):
        vm.transpose_batched(x.astype(np.float64), 2, 3, 4)


def test_short_lookup_takes_values_of_ten_fraction_bits_only():
    table = RNG.standard_normal(1 << 19).astype(np.float32)
    x = tensor_with_edges((5, 300)).astype(np.float16).astype(np.float32)
    x[0, :3] = [np.inf, -np.inf, np.nan]
    bits = x.view(np.uint32)
    assert same(vm.short_lookup(x, table), table[bits >> 13])
    # bfloat16 values have fewer fraction bits still.
    b = x.astype(ml_dtypes.bfloat16).astype(np.float32)
    assert same(vm.short_lookup(b, table), table[b.view(np.uint32) >> 13])
    x[4, 299] = np.nextafter(x[4, 299], np.float32(np.inf))
    assert vm.short_lookup(x, table) is None
    # Eleven fraction bits: the highest bit the table's index leaves out.
    for eleven in (np.float32(1 + 2.0 ** -11), np.float32(-3 - 2.0 ** -10)):
        assert vm.short_lookup(np.full(16, eleven, np.float32), table) is None, eleven
    with pytest.raises(ValueError, match="2\\^19"):
        vm.short_lookup(b, table[:-1])


def test_distinct_codes_index_the_values_in_order_of_first_occurrence():
    x = np.array([[2.0, -0.0, 2.0], [0.0, np.nan, -0.0]], dtype=np.float32)
    values, codes = vm.distinct_codes(x, 4)
    # By their bits: -0 and +0 apart, a NaN kept with its payload.
    assert values.view(np.uint32).tolist() == np.array([2.0, -0.0, 0.0, np.nan], np.float32).view(np.uint32).tolist()
    assert codes.dtype == np.uint16 and codes.tolist() == [[0, 1, 0], [2, 3, 1]]
    assert vm.distinct_codes(x, 3) is None
    # (+ 0 makes the rounded -0s zeros: 256 values by their bits.)
    grid = ((np.clip(np.rint(RNG.standard_normal((64, 999)) * 40), -128, 127) + 0.0) * np.float32(0.0473)).astype(
        np.float32)
    values, codes = vm.distinct_codes(grid, 256)
    assert same(values[codes], grid) and len(values) == len(np.unique(grid))
    assert vm.distinct_codes(RNG.standard_normal(70000).astype(np.float32), 65536) is None
    with pytest.raises(ValueError, match="limit"):
        vm.distinct_codes(x, 0)
    # The codes are 16-bit: 65,536 values at most, the last code 65,535.
    every = np.arange(65536, dtype=np.float32)
    values, codes = vm.distinct_codes(every, 65536)
    assert int(codes.max()) == 65535 and same(values[codes], every)
    with pytest.raises(ValueError, match="limit"):
        vm.distinct_codes(np.append(every, np.float32(-1)), 65537)
