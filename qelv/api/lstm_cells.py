"""The cell state of an ONNX LSTM at every time step, computed with NumPy.

Calibration sees an LSTM's Y_c only after the last step, yet the integer
cell holds c at a scale taken from Y_c's range at every step; the cells
between steps may reach well beyond the last one. ``lstm_cell_steps`` gives
those cells so that Y_c's range can cover all of them, and
``cell_range_values`` the values Y_c's range is calibrated on.

A cell beyond that range is clipped, and unlike a clipped activation the
clipped cell is carried into every later step: an input outside the
calibration set whose cell peaks between steps drifts from the float layer
for the rest of its sequence (5 of Y_c's steps on a 5-step layer whose cell
went 14% past the calibrated peak). The cells of a sequence are therefore
ranged with headroom (``CELL_HEADROOM``); only the cell of a one-step
sequence, which is Y_c and carried nowhere, is ranged at its own value, as
any output is."""

import numpy as np
from onnx import helper

from .qelv_log import qelvLog

# The factor the calibrated range of the cells is widened by: cells up to
# half again the calibrated peak are held unclipped, for less than one bit of
# Y_c's own resolution.
CELL_HEADROOM = 1.5

# Activations of the recurrent operators: name -> (function of (x, alpha,
# beta), default alpha, default beta); None where the function takes none.
_ACTIVATIONS = {
    "sigmoid": (lambda x, a, b: 1.0 / (1.0 + np.exp(-x)), None, None),
    "tanh": (lambda x, a, b: np.tanh(x), None, None),
    "relu": (lambda x, a, b: np.maximum(x, 0.0), None, None),
    "affine": (lambda x, a, b: a * x + b, 1.0, 0.0),
    "leakyrelu": (lambda x, a, b: np.where(x >= 0, x, a * x), 0.01, None),
    "thresholdedrelu": (lambda x, a, b: np.where(x > a, x, 0.0), 1.0, None),
    "scaledtanh": (lambda x, a, b: a * np.tanh(b * x), 1.0, 1.0),
    "hardsigmoid": (lambda x, a, b: np.clip(a * x + b, 0.0, 1.0), 0.2, 0.5),
    "elu": (lambda x, a, b: np.where(x >= 0, x, a * (np.exp(x) - 1.0)), 1.0, None),
    "softsign": (lambda x, a, b: x / (1.0 + np.abs(x)), None, None),
    "softplus": (lambda x, a, b: np.log1p(np.exp(x)), None, None),
}


def _activations(names, alphas, betas, n_directions, node_name):
    """Per direction, the (f, g, h) functions of ``names`` (the defaults
    Sigmoid, Tanh, Tanh when empty). ``alphas`` and ``betas`` are consumed in
    order by the functions that take them."""
    names = list(names) or ["Sigmoid", "Tanh", "Tanh"] * n_directions
    if len(names) != 3 * n_directions:
        qelvLog.e("The LSTM '{}' names {} activations, {} directions need {}!".format(
            node_name, len(names), n_directions, 3 * n_directions))
    alphas, betas = list(alphas), list(betas)
    funcs = []
    for name in names:
        key = name.decode() if isinstance(name, bytes) else name
        if key.lower() not in _ACTIVATIONS:
            qelvLog.e("The activation '{}' of the LSTM '{}' is not known!".format(key, node_name))
        fn, alpha, beta = _ACTIVATIONS[key.lower()]
        if alpha is not None and alphas:
            alpha = alphas.pop(0)
        if beta is not None and betas:
            beta = betas.pop(0)
        funcs.append(lambda x, fn=fn, a=alpha, b=beta: fn(x, a, b))
    return [funcs[3 * d:3 * d + 3] for d in range(n_directions)]


def has_cell_steps(node):
    """Whether ``node`` computes the cell of an ONNX LSTM with Y_c: an LSTM,
    or a cxLSTM made of one (sequence first, no dropout, no projection)."""
    if len(node.output) < 3 or not node.output[2]:
        return False
    if node.op_type == "LSTM":
        return node.domain in ("", "ai.onnx")
    if node.op_type != "cxLSTM":
        return False
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    layout = attrs.get("input_layout", b"snc")
    return (layout.decode() if isinstance(layout, bytes) else layout) == "snc" \
        and not attrs.get("has_dropout", 0) and not attrs.get("proj_size", 0)


def cell_outputs(nodes):
    """The names of the Y_c outputs of the nodes of ``nodes`` that compute
    the cell of an LSTM (``has_cell_steps``), in node order. Their ranges
    set the scale each integer cell is held at over every step, and are
    calibrated over the cells of all steps: nothing that sees only the last
    cell narrows them."""
    return [n.output[2] for n in nodes if has_cell_steps(n)]


def lstm_cell_steps(node, inputs):
    """The cell state after every time step of the ONNX LSTM ``node`` (a
    NodeProto) on ``inputs`` (its input arrays in input order, None for an
    absent one), as float32 [steps, directions, batch, hidden], in time
    order for every direction. A batch entry whose sequence is shorter
    keeps its cell over the steps it does not run (its initial cell before a
    reverse direction's first step)."""
    return _cell_run(node, inputs)[0]


def cell_range_values(node, inputs, headroom=CELL_HEADROOM):
    """The values Y_c's range is calibrated on for one run of ``node`` on
    ``inputs`` (as ``lstm_cell_steps`` takes them), float32, one dimension:
    the last cell of every direction and batch entry (Y_c) as it is, and
    times ``headroom`` the initial cell and every cell of a sequence of two
    or more steps."""
    _, held, final = _cell_run(node, inputs)
    return np.concatenate([final.ravel()] + [np.concatenate(held) * headroom] * bool(held)).astype(np.float32)


def _cell_run(node, inputs):
    """``lstm_cell_steps``'s cells (float32), with the cells that count with
    headroom (``cell_range_values``; a list of float64 [hidden] arrays) and
    the last cell of every direction and batch entry (float64
    [directions, batch, hidden])."""
    attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    inputs = list(inputs) + [None] * (8 - len(inputs))
    X, W, R, B, lens, h0, c0, P = [None if a is None else np.asarray(a, np.float64) for a in inputs[:8]]
    direction = attrs.get("direction", b"forward")
    direction = direction.decode() if isinstance(direction, bytes) else direction
    if direction not in ("forward", "reverse", "bidirectional"):
        qelvLog.e("The LSTM '{}' has the direction '{}'!".format(node.name, direction))
    n_dirs = 2 if direction == "bidirectional" else 1
    layout = int(attrs.get("layout", 0))
    if layout == 1:
        X = X.transpose(1, 0, 2)
        h0 = None if h0 is None else h0.transpose(1, 0, 2)
        c0 = None if c0 is None else c0.transpose(1, 0, 2)
    steps, batch = X.shape[0], X.shape[1]
    hidden = W.shape[1] // 4
    clip = attrs.get("clip")

    def cut(pre):
        # The clip bounds every gate's input (peephole term included).
        return pre if clip is None else np.clip(pre, -clip, clip)

    input_forget = int(attrs.get("input_forget", 0))
    funcs = _activations(attrs.get("activations", []), attrs.get("activation_alpha", []),
                         attrs.get("activation_beta", []), n_dirs, node.name)
    lens = np.full(batch, steps, np.int64) if lens is None else lens.astype(np.int64).reshape(batch)
    cells = np.zeros((steps, n_dirs, batch, hidden), np.float64)
    final = np.zeros((n_dirs, batch, hidden), np.float64)
    held = []
    for d in range(n_dirs):
        f, g, h = funcs[d]
        bias = np.zeros(4 * hidden) if B is None else B[d, :4 * hidden] + B[d, 4 * hidden:]
        p_i, p_o, p_f = (np.zeros(hidden),) * 3 if P is None else np.split(P[d], 3)
        reverse = direction == "reverse" or d == 1
        for n in range(batch):
            h_t = np.zeros(R.shape[2]) if h0 is None else h0[d, n]
            c_t = np.zeros(hidden) if c0 is None else c0[d, n]
            cells[:, d, n] = c_t
            order = range(lens[n] - 1, -1, -1) if reverse else range(lens[n])
            for t in order:
                # The cell this step takes in.
                held.append(c_t)
                gi, go, gf, gc = np.split(X[t, n] @ W[d].T + h_t @ R[d].T + bias, 4)
                i = f(cut(gi + p_i * c_t))
                forget = 1.0 - i if input_forget else f(cut(gf + p_f * c_t))
                c_t = forget * c_t + i * g(cut(gc))
                o = f(cut(go + p_o * c_t))
                h_t = o * h(c_t)
                cells[t, d, n] = c_t
            if not reverse:
                cells[lens[n]:, d, n] = c_t
            final[d, n] = c_t
            if lens[n] > 1:
                held.append(c_t)
    return cells.astype(np.float32), held, final
