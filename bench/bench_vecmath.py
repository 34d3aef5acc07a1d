"""Speed of the native numeric helper libvecmath against the NumPy (and
SciPy, scikit-learn, ml_dtypes, PyTorch) computations it stands in for, on
large tensors. Each pair is checked to give the same values, then timed (best
of a few runs, one thread on both sides where the peer allows it).

    python bench/bench_vecmath.py [millions of elements, default 16]
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if __name__ == "__main__":
    # The command line first: --help answers before PyTorch and SciPy load.
    from bench_support import command_words

    WORDS = command_words(__doc__, words=1, word=float)

import ml_dtypes  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402
from scipy.spatial import distance  # noqa: E402
from sklearn.metrics import mean_squared_error  # noqa: E402

import qelv  # noqa: F401,E402 - puts the native module directory on the search path
import libvecmath as vm  # noqa: E402

from bench_support import simd_report  # noqa: E402


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_fake(x, s, z, lo, hi):
    q = np.clip(np.rint(x / s) + z, lo, hi).astype(np.float32)
    return (q - z) * s


def numpy_tf32(x):
    u = x.view(np.uint32)
    r = (u + np.uint32(0xFFF) + ((u >> np.uint32(13)) & np.uint32(1))) & np.uint32(0xFFFFE000)
    return np.where(np.isnan(x), x, r.view(np.float32))


def numpy_lrn(x, alpha, beta, bias, size):
    t = torch.from_numpy(x)
    pre = (size - 1) // 2
    sq = torch.nn.functional.pad(t * t, (pre, size - 1 - pre, pre, size - 1 - pre))
    return (t * (bias + alpha * torch.nn.functional.avg_pool2d(sq, size, stride=1)) ** -beta).numpy()


def main(millions):
    torch.set_num_threads(1)
    print("CPU affinity: {} ({} CPUs); PyTorch {} thread(s)".format(
        sorted(os.sched_getaffinity(0)), len(os.sched_getaffinity(0)), torch.get_num_threads()))
    for line in simd_report():
        print(line)
    n = int(millions * 1e6)
    rng = np.random.default_rng(0)
    x = (rng.standard_normal(n) * 30).astype(np.float32)
    y = (x + rng.standard_normal(n).astype(np.float32)).astype(np.float32)
    c = 256
    w = x[: (n // (c * 9)) * c * 9].reshape(c, -1, 3, 3)
    ws = (np.abs(rng.standard_normal((c, 1, 1, 1))) * 0.2 + 0.01).astype(np.float32)
    wz = np.zeros_like(ws)
    one, zero = np.array([0.25], np.float32), np.array([3.0], np.float32)
    act = x[: (n // (8 * 64 * 64)) * 8 * 64 * 64].reshape(-1, 8, 64, 64)
    act_y = y[: act.size].reshape(act.shape)
    lrn_in = act[: max(1, act.shape[0] // 4)]
    tmp = tempfile.mkdtemp()
    txt = os.path.join(tmp, "t.txt")
    txt_np = os.path.join(tmp, "np.txt")
    small = x[:1_000_000]

    cases = [
        ("fake, per tensor", x.size,
         lambda: numpy_fake(x, one, zero, -128, 127), lambda: vm.fake(x, one, zero, -128, 127)),
        ("fake, per channel (Conv weight)", w.size,
         lambda: numpy_fake(w, ws, wz, -128, 127), lambda: vm.fake(w, ws, wz, -128, 127)),
        ("fake_fp16", x.size, lambda: x.astype(np.float16).astype(np.float32), lambda: vm.fake_fp16(x)),
        ("fake_bf16", x.size, lambda: x.astype(ml_dtypes.bfloat16).astype(np.float32), lambda: vm.fake_bf16(x)),
        ("fake_tfp32", x.size, lambda: numpy_tf32(x), lambda: vm.fake_tfp32(x)),
        ("mean_squared_error", x.size, lambda: mean_squared_error(x, y), lambda: vm.mean_squared_error(x, y)),
        ("mean_squared_error_channel", act.size,
         lambda: ((act.astype(np.float64) - act_y) ** 2).mean(axis=(0, 2, 3)),
         lambda: vm.mean_squared_error_channel(act, act_y)),
        ("cosine", x.size, lambda: 1.0 - distance.cosine(x, y), lambda: vm.cosine(x, y)),
        ("cxLRN (size 5)", lrn_in.size, lambda: numpy_lrn(lrn_in, 1e-3, 0.75, 1.0, 5),
         lambda: vm.cxLRN(lrn_in, lrn_in.shape[3], lrn_in.shape[2], lrn_in.shape[1], lrn_in.shape[0], 1e-3, 0.75, 1.0, 5)),
        ("savetxt", small.size, lambda: np.savetxt(txt_np, small), lambda: vm.savetxt(txt, small)),
        ("loadtxt", small.size, lambda: np.loadtxt(txt), lambda: vm.loadtxt(txt)),
    ]
    print("%-34s %10s %12s %12s %8s  %s" % ("routine", "elements", "peer (ms)", "vecmath (ms)", "speedup", "same values"))
    for name, count, peer, native in cases:
        a, b = np.asarray(peer()), np.asarray(native())
        if name == "savetxt":
            a, b = np.loadtxt(txt_np).astype(np.float32), np.loadtxt(txt).astype(np.float32)
        if a.dtype.kind == "f" and a.size > 1 and name != "cxLRN (size 5)":
            ok = np.array_equal(a.astype(np.float32), b.astype(np.float32), equal_nan=True)
        else:
            ok = np.allclose(a, b, rtol=1e-5, atol=1e-7)
        t_peer, t_native = best(peer), best(native)
        print("%-34s %10d %12.1f %12.1f %8.1f  %s" % (name, count, t_peer * 1e3, t_native * 1e3, t_peer / t_native,
                                                     "yes" if ok else "NO"))


if __name__ == "__main__":
    main(float(WORDS[0]) if WORDS else 16.0)
