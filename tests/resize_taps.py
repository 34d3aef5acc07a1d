"""NumPy's float64 Resize of ONNX's linear and nearest modes, the exact
interpolation that the int8 Resize tests hold the kernels' codes to."""

import numpy as np


def exact_taps(n, m, coordinates, mode="linear", nearest="round_prefer_floor"):
    """NumPy's m x n matrix (float64) of the taps that resize one axis of
    n values to m in ONNX's ``coordinates`` and ``mode``: the source
    coordinate clamped to the axis, its two neighbours weighted by the
    distance (linear), or the index ``nearest`` picks, clamped."""
    taps = np.zeros((m, n))
    for o in range(m):
        if coordinates == "align_corners":
            x = o * (n - 1) / (m - 1) if m > 1 else 0.0
        elif coordinates == "asymmetric":
            x = o * n / m
        elif coordinates == "pytorch_half_pixel" and m == 1:
            x = 0.0
        else:
            x = (o + 0.5) * n / m - 0.5
        if mode == "nearest":
            f = np.floor(x)
            pick = {"floor": f, "ceil": np.ceil(x), "round_prefer_floor": f if x - f <= 0.5 else f + 1,
                    "round_prefer_ceil": f if x - f < 0.5 else f + 1}[nearest]
            taps[o, int(min(max(pick, 0), n - 1))] = 1.0
            continue
        x = min(max(x, 0.0), n - 1.0)
        low = int(np.floor(x))
        taps[o, low] += 1 - (x - low)
        taps[o, min(low + 1, n - 1)] += x - low
    return taps


def exact_resize(x, hw, coordinates, mode="linear", nearest="round_prefer_floor"):
    """NumPy's float64 Resize of the NCHW ``x`` to the plane ``hw``."""
    rows = exact_taps(x.shape[2], hw[0], coordinates, mode, nearest)
    cols = exact_taps(x.shape[3], hw[1], coordinates, mode, nearest)
    return np.einsum("oh,nchw,pw->ncop", rows, np.asarray(x, np.float64), cols)
