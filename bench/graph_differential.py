"""Small random graphs of the operators users' models hold, built for every
chip, float and int8, and run on both host runs beside ONNX Runtime.

A case is a graph of two to six nodes (a bidirectional recurrent layer's
Transpose and Reshape beyond them) made from its seed and index alone
(``graph_case``): convolutions (grouped, strided, padded, transposed),
pools (max, average, global; pads, ceil_mode, count_include_pad), Pad
(constant, edge, reflect), Resize (nearest and linear, up and down),
Gemm and MatMul, activations (Relu, LeakyRelu, Sigmoid, Tanh, Clip, Elu,
HardSigmoid), Add, Sub and Mul of a constant or of another tensor of the
graph, Concat, DepthToSpace, ReduceMean, Softmax, Transpose, Flatten, and
the recurrent layers (LSTM, GRU) on a sequence input. A node reads the
last tensor or an earlier one, so branches and joins (a residual Add of a
pool and its input) are among the cases; a tensor no node reads is an
output. Shapes come from ONNX shape inference at opset 12; the input's
values have both signs (a standard normal, shifted and scaled by the
case).

Each chip and road runs its cases in child processes (``--jobs`` at a
time, ``--timeout`` seconds a case). A row is:

- match: a float build's both host runs (the compiled model's and the
  quantisation simulator's) within 1e-2 of ONNX Runtime (the bound of
  float16, as the node-cases road counts it), or of ONNX Runtime's run of
  the graph for float16 inputs or in float16 (a sum of 1200 products to 17
  is 0.011 off in ONNX Runtime's own float16 graph), or an int8 build's
  compiled run and simulator the same codes at every output, both
  within two steps a node of the build's table run as a QDQ model (a step:
  the largest of the graph's integer tensors; that model with an integer
  mean's exact half codes, or an input's value within a hair of one, taken
  to either code: ``node_cases_road.ties_either_way``), and
  the compiled run near
  ONNX Runtime's own quantisation of the float graph (``quantize_static``,
  QDQ, MinMax, run with its optimisations off: within ``NEAR_ORT_QDQ`` of
  the float output's range);
- refused, naming the layer / not naming it: load or build failed, its
  first message naming a node, a tensor or a value of the model, or not;
- build 0, then the host run fails;
- differs: either host run (or the pair, int8) beyond those bounds;
- reference fails: ONNX Runtime refuses the float graph or gives values
  that are not finite, or a QDQ reference does not run;
- crash: the case ended its child process; hang: it outlasted the time
  limit and was ended.

    python bench/graph_differential.py [--ranks | --families] [--seed 1] [--cases 200] [--start 0] [--jobs 4] [--timeout 120]
        [--platforms zq1410,...] [--roads float,int8,int16,hybrid] [--rows FILE] [--show] [--trace] [--table ROWS]
        [--rerun ROWS [--rows NEW]]

--show prints case ``--start`` (its nodes, shapes and attributes) and
stops; any case of a row is made again by its name ("seed:index").
--ranks takes the cases of ``rank_case`` ("r<seed>:<index>") instead:
tensors of rank 1 to 5 made inside the graph from a 4-D input of a batch
of 1 to 4 (a mean without keepdims, a Reshape, a Gather, a Flatten), read
across ranks (a broadcast against the input or a constant of any
broadcastable shape, a PRelu of such a slope, Tile, Expand, MatMul,
Softmax) and by a second layer in half of them, and LSTMs and GRUs over a
batch of 1 to 4 whose Y_h a classifier head reads.
--families takes the cases of ``family_case`` ("f<seed>:<index>"):
InstanceNormalization, GroupNorm's opset-12 export, the MatMuls the CPU
keeps, and the exporters' activation forms as ONNX Runtime's QDQ models
(``run_qdq``); ``--roads int16,hybrid`` runs the hybrid steps' roads
(``run_int16``).
--trace prints, for each of ``--platforms``, where the int8 build of case
``--start`` leaves its table run as a QDQ model, tensor by tensor
(``trace``), and stops.
"""

import argparse
import collections
import json
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, ROOT)

import attribute_sweep as sweep  # noqa: E402

PLATFORMS = sweep.PLATFORMS
INT8_ONLY = sweep.INT8_ONLY
OPSET = 12
# How far an int8 build's host runs may be from ONNX Runtime's own
# quantisation of the float graph, as a share of the float output's range:
# the two calibrate apart (other ranges, other steps), so only a result
# that is plainly another function is counted.
NEAR_ORT_QDQ = 0.25
# How far apart the two host runs may be, in steps: none, the same codes at
# every output. Where they are not, the row names the first tensor whose
# codes differ, as ``bench/host_agreement.py`` does ("parting").
HOST_RUNS_APART = 0.0
COLUMNS = ("cases", "match", "refused, naming the layer", "refused, not naming it",
           "build 0, then the host run fails", "differs", "reference fails", "crash", "hang")


# ------------------------------------------------------------ the generator

class _Graph:
    """A graph being made: nodes, initializers and the shapes of its tensors
    (by ONNX shape inference after each node)."""

    def __init__(self, rng, x):
        from onnx import helper

        self.rng = rng
        self.x = x
        self.nodes, self.inits, self.shapes = [], [], {"x": tuple(x.shape)}
        self.order = ["x"]
        self.input = helper.make_tensor_value_info("x", 1, x.shape)

    def const(self, array, stem="c"):
        from onnx import numpy_helper

        name = "{}{}".format(stem, len(self.inits))
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def weights(self, *shape, scale=None):
        fan = int(np.prod(shape[1:])) or 1
        return (self.rng.standard_normal(shape) * (scale or 1.0 / np.sqrt(fan))).astype(np.float32)

    def model(self, outputs=None):
        from onnx import helper

        read = {t for n in self.nodes for t in n.input}
        outs = outputs or [t for t in self.order[1:] if t not in read]
        graph = helper.make_graph(self.nodes, "g", [self.input],
                                  [helper.make_tensor_value_info(o, 1, None) for o in outs], self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        m.ir_version = 7
        return m

    def add(self, op, inputs, attrs=None, outputs=1):
        """Adds the node; its outputs' shapes by inference, or False (the
        node taken back) where inference refuses it or a shape is empty or
        large."""
        import onnx
        from onnx import helper

        k = len(self.nodes)
        outs = ["t{}".format(k)] if outputs == 1 else ["t{}_{}".format(k, j) for j in range(outputs)]
        node = helper.make_node(op, inputs, outs, name="{}_{}".format(op.lower(), k), **(attrs or {}))
        self.nodes.append(node)
        try:
            inferred = onnx.shape_inference.infer_shapes(self.model(outs), strict_mode=True)
            shapes = {}
            for v in inferred.graph.output:
                dims = v.type.tensor_type.shape.dim
                shape = tuple(d.dim_value if d.HasField("dim_value") else -1 for d in dims)
                if not dims or any(d <= 0 for d in shape) or int(np.prod(shape)) > 20000:
                    raise ValueError(shape)
                shapes[v.name] = shape
        except Exception:
            self.nodes.pop()
            return False
        self.shapes.update(shapes)
        self.order.extend(outs)
        return outs[0]


def _pick(rng, values):
    return values[int(rng.integers(len(values)))]


def _conv(g, t, rng):
    n, c, h, w = g.shapes[t]
    k = _pick(rng, [(1, 1), (3, 3), (3, 3), (1, 3), (2, 2), (5, 5)])
    group = _pick(rng, [1, 1, 1, c] + ([2] if c % 2 == 0 else []))
    cout = c if group == c else _pick(rng, [2, 4, 8])
    if group != 1 and cout % group:
        cout = group
    attrs = {"kernel_shape": list(k)}
    if group != 1:
        attrs["group"] = group
    if rng.random() < 0.4:
        attrs["strides"] = [int(v) for v in rng.integers(1, 3, 2)]
    if rng.random() < 0.5:
        attrs["pads"] = [int(v) for v in rng.integers(0, 2, 4)]
    elif rng.random() < 0.3:
        attrs["auto_pad"] = _pick(rng, ["SAME_UPPER", "SAME_LOWER", "VALID"])
    if rng.random() < 0.15:
        attrs["dilations"] = [int(v) for v in rng.integers(1, 3, 2)]
    ins = [t, g.const(g.weights(cout, c // group, *k), "w")]
    if rng.random() < 0.7:
        ins.append(g.const(g.weights(cout, scale=0.3), "b"))
    return g.add("Conv", ins, attrs)


def _conv_transpose(g, t, rng):
    n, c, h, w = g.shapes[t]
    k = _pick(rng, [(2, 2), (3, 3), (4, 4)])
    s = _pick(rng, [[2, 2], [1, 1], [2, 1]])
    cout = _pick(rng, [2, 4])
    attrs = {"kernel_shape": list(k), "strides": s}
    if rng.random() < 0.3:
        attrs["pads"] = [int(v) for v in rng.integers(0, 2, 4)]
    return g.add("ConvTranspose", [t, g.const(g.weights(c, cout, *k), "w"),
                                   g.const(g.weights(cout, scale=0.3), "b")], attrs)


def _pool(g, t, rng):
    op = _pick(rng, ["MaxPool", "AveragePool", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool"])
    if op.startswith("Global"):
        return g.add(op, [t])
    k = _pick(rng, [[2, 2], [3, 3], [2, 2], [1, 3], [3, 1], [1, 4], [5, 5]])
    attrs = {"kernel_shape": k, "strides": _pick(rng, [[2, 2], [1, 1], [2, 2], [2, 1], [1, 3]])}
    r = rng.random()
    if r < 0.35:
        attrs["pads"] = [int(min(v, kk - 1)) for v, kk in zip(rng.integers(0, 2, 4), k + k)]
    elif r < 0.5:
        attrs["auto_pad"] = _pick(rng, ["SAME_UPPER", "SAME_LOWER", "VALID"])
    if rng.random() < 0.3:
        attrs["ceil_mode"] = 1
    if op == "AveragePool" and rng.random() < 0.4:
        attrs["count_include_pad"] = 1
    return g.add(op, [t], attrs)


def _pad(g, t, rng):
    mode = _pick(rng, ["constant", "constant", "edge", "reflect"])
    pads = [0, 0] + [int(v) for v in rng.integers(0, 3, 2)] + [0, 0] + [int(v) for v in rng.integers(0, 3, 2)]
    ins = [t, g.const(np.array(pads, np.int64), "pads")]
    if mode == "constant" and rng.random() < 0.3:
        ins.append(g.const(np.array(_pick(rng, [0.5, -1.0]), np.float32), "v"))
    return g.add("Pad", ins, {"mode": mode})


def _resize(g, t, rng):
    mode = _pick(rng, ["nearest", "linear"])
    scale = _pick(rng, [[2, 2], [2, 2], [0.5, 0.5], [2, 1], [3, 3], [1, 2]])
    attrs = {"mode": mode, "coordinate_transformation_mode": _pick(
        rng, ["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel"])}
    if mode == "nearest":
        attrs["nearest_mode"] = _pick(rng, ["round_prefer_floor", "floor", "round_prefer_ceil", "ceil"])
    return g.add("Resize", [t, g.const(np.zeros(0, np.float32), "roi"),
                            g.const(np.array([1, 1] + scale, np.float32), "scales")], attrs)


def _activation(g, t, rng):
    op = _pick(rng, ["Relu", "Relu", "LeakyRelu", "Sigmoid", "Tanh", "Clip", "Elu", "HardSigmoid", "PRelu"])
    if op == "LeakyRelu":
        return g.add(op, [t], {"alpha": _pick(rng, [0.01, 0.1, 0.2])})
    if op == "Elu":
        return g.add(op, [t], {"alpha": _pick(rng, [1.0, 0.5])})
    if op == "Clip":
        lo, hi = _pick(rng, [(0.0, 6.0), (-1.0, 1.0), (0.0, 1.0), (-0.5, 2.0)])
        return g.add(op, [t, g.const(np.array(lo, np.float32), "lo"), g.const(np.array(hi, np.float32), "hi")])
    if op == "PRelu":
        shape = g.shapes[t]
        slope = (rng.random((shape[1],) + (1,) * (len(shape) - 2)) * 0.5).astype(np.float32) \
            if len(shape) >= 2 else np.array([0.25], np.float32)
        return g.add(op, [t, g.const(slope, "slope")])
    return g.add(op, [t])


def _binary(g, t, rng):
    op = _pick(rng, ["Add", "Add", "Mul", "Sub"])
    shape = g.shapes[t]
    same = [u for u in g.order if u != t and g.shapes[u] == shape]
    if same and rng.random() < 0.6:
        other = _pick(rng, same)
    else:
        form = _pick(rng, ["channel", "full", "scalar"])
        if form == "channel" and len(shape) == 4:
            c = g.weights(1, shape[1], 1, 1, scale=1.0)
        elif form == "full":
            c = g.weights(*shape, scale=1.0)
        else:
            c = np.array(_pick(rng, [-3.0, 0.5, 2.0]), np.float32)
        other = g.const(c, "k")
    pair = [t, other] if rng.random() < 0.7 else [other, t]
    return g.add(op, pair)


def _concat(g, t, rng):
    shape = g.shapes[t]
    axis = 1 if len(shape) == 4 else len(shape) - 1
    alike = [u for u in g.order if u != t and len(g.shapes[u]) == len(shape) and
             all(a == b for i, (a, b) in enumerate(zip(g.shapes[u], shape)) if i != axis)]
    if alike and rng.random() < 0.7:
        other = _pick(rng, alike)
    else:
        s = list(shape)
        s[axis] = _pick(rng, [1, 2, 4])
        other = g.const(g.weights(*s, scale=1.0), "k")
    return g.add("Concat", [t, other] if rng.random() < 0.6 else [other, t], {"axis": axis})


def _depth_to_space(g, t, rng):
    if g.shapes[t][1] % 4:
        return False
    return g.add("DepthToSpace", [t], {"blocksize": 2, "mode": _pick(rng, ["DCR", "CRD"])})


def _reduce_mean(g, t, rng):
    rank = len(g.shapes[t])
    axes = _pick(rng, [[-1], [2, 3], [1], [-2]] if rank == 4 else [[-1], [1]])
    return g.add("ReduceMean", [t], {"axes": axes, "keepdims": _pick(rng, [1, 1, 0])})


def _softmax(g, t, rng):
    rank = len(g.shapes[t])
    return g.add("Softmax", [t], {"axis": _pick(rng, [1, -1, rank - 1])})


def _transpose(g, t, rng):
    rank = len(g.shapes[t])
    perm = _pick(rng, [[0, 1, 3, 2], [0, 2, 3, 1], [0, 3, 1, 2]]) if rank == 4 else [1, 0] if rank == 2 else \
        _pick(rng, [[0, 2, 1], [1, 0, 2]])
    return g.add("Transpose", [t], {"perm": perm})


def _gemm(g, t, rng):
    shape = g.shapes[t]
    if len(shape) != 2:
        t = g.add("Flatten", [t], {"axis": 1})
        if not t:
            return False
        shape = g.shapes[t]
    k, n = shape[1], _pick(rng, [4, 8, 10])
    if rng.random() < 0.5:
        trans = int(rng.integers(2))
        w = g.weights(n, k) if trans else g.weights(k, n)
        attrs = {"transB": trans}
        if rng.random() < 0.3:
            attrs["alpha"] = 0.5
        return g.add("Gemm", [t, g.const(w, "w"), g.const(g.weights(n, scale=0.3), "b")], attrs)
    return g.add("MatMul", [t, g.const(g.weights(k, n), "w")])


def _matmul_last(g, t, rng):
    """MatMul of the last axis of a 3- or 4-D tensor by a constant."""
    k = g.shapes[t][-1]
    return g.add("MatMul", [t, g.const(g.weights(k, _pick(rng, [3, 4, 8])), "w")])


def _recurrent(g, t, rng):
    """LSTM or GRU of a [T, B, C] tensor; its Y squeezed to [T, B, H]
    (forward or reverse) or kept [T, 2, B, H] and transposed and reshaped
    (bidirectional is read through Y_h here)."""
    steps, batch, width = g.shapes[t]
    op = _pick(rng, ["LSTM", "GRU"])
    gates = 4 if op == "LSTM" else 3
    hidden = _pick(rng, [3, 4, 6])
    direction = _pick(rng, ["forward", "forward", "reverse", "bidirectional"])
    n = 2 if direction == "bidirectional" else 1
    ins = [t, g.const(g.weights(n, gates * hidden, width, scale=0.5), "w"),
           g.const(g.weights(n, gates * hidden, hidden, scale=0.5), "r")]
    if rng.random() < 0.5:
        ins.append(g.const(g.weights(n, 2 * gates * hidden, scale=0.3), "b"))
    y = g.add(op, ins, {"hidden_size": hidden, "direction": direction}, outputs=1)
    if not y:
        return False
    if n == 1:
        return g.add("Squeeze", [y], {"axes": [1]})
    y = g.add("Transpose", [y], {"perm": [0, 2, 1, 3]})
    return y and g.add("Reshape", [y, g.const(np.array([steps, batch, 2 * hidden], np.int64), "shape")])


IMAGE_OPS = ((_conv, 5), (_conv_transpose, 1), (_pool, 4), (_pad, 2), (_resize, 2), (_activation, 4),
             (_binary, 3), (_concat, 2), (_depth_to_space, 1), (_reduce_mean, 1), (_softmax, 1),
             (_transpose, 1), (_gemm, 1))
FLAT_OPS = ((_gemm, 4), (_activation, 3), (_binary, 2), (_softmax, 1), (_concat, 1))
SEQUENCE_OPS = ((_recurrent, 3), (_matmul_last, 2), (_activation, 2), (_binary, 2), (_softmax, 1),
                (_reduce_mean, 1), (_concat, 1))


def _grown(rng, kind):
    """A graph of two to six nodes (the Flatten a Gemm needs counted) on an
    input of ``kind`` ("image" or "sequence")."""
    if kind == "image":
        x = rng.standard_normal((1, _pick(rng, [2, 3, 4, 8]), int(rng.integers(4, 13)), int(rng.integers(4, 13))))
    else:
        x = rng.standard_normal((int(rng.integers(3, 7)), 1, _pick(rng, [3, 4, 6])))
    x = (x * _pick(rng, [1.0, 1.0, 0.1, 3.0]) + _pick(rng, [0.0, 0.0, -1.0, 1.0])).astype(np.float32)
    g = _Graph(rng, x)
    target = int(rng.integers(2, 7))
    tries = 0
    while len(g.nodes) < target and tries < 40:
        tries += 1
        # Most nodes read the last tensor; some an earlier one (a branch).
        t = g.order[-1] if rng.random() < 0.75 else _pick(rng, g.order)
        rank = len(g.shapes[t])
        table = IMAGE_OPS if rank == 4 else SEQUENCE_OPS if rank == 3 else FLAT_OPS
        ops, weights = zip(*table)
        make = ops[int(rng.choice(len(ops), p=np.array(weights) / sum(weights)))]
        if len(g.nodes) + (2 if make is _gemm and rank != 2 else 1) > 6:
            continue
        make(g, t, rng)
    return g


# The sample CI runs (tests/test_graph_differential.py): cases 0-39 of seed
# 1, and cases 0-11 of rank seed 1,
SAMPLE = tuple("1:{}".format(k) for k in range(40))
RANK_SAMPLE = tuple("r1:{}".format(k) for k in range(12))
# and one case of each family of family_case (f1:0 to f1:8), on every chip
# and road.
FAMILY_SAMPLE = tuple("f1:{}".format(k) for k in range(9))


def graph_case(seed, index):
    """(name, model, inputs) of case ``index`` of ``seed``: made from these
    two numbers alone."""
    rng = np.random.default_rng([seed, index])
    kind = "sequence" if rng.random() < 0.12 else "image"
    for _ in range(20):
        g = _grown(rng, kind)
        if len(g.nodes) >= 2:
            break
    return "{}:{}".format(seed, index), g.model(), [g.x]


# ------------------------------------------------------------ ranks and batches

def _broadcastable(rng, shape):
    """A shape that broadcasts onto ``shape`` (unidirectionally): each axis
    its own extent or 1, some leading axes dropped."""
    kept = int(rng.integers(0, len(shape) + 1))
    return tuple(d if rng.random() < 0.5 else 1 for d in shape[len(shape) - kept:]) or (1,)


def _made_inside(g, rng):
    """A tensor of rank 1 to 5 made of the 4-D input inside the graph: a
    mean without keepdims, a Reshape, a Gather of one index, a Flatten."""
    b, c, h, w = g.shapes["x"]
    form = _pick(rng, ["mean", "mean", "reshape", "gather", "flatten"])
    if form == "mean":
        axes = sorted(int(a) for a in rng.choice(4, size=int(rng.integers(1, 3)), replace=False))
        return g.add("ReduceMean", ["x"], {"axes": axes, "keepdims": 0})
    if form == "reshape":
        shape = _pick(rng, [[-1], [b * c, h, w], [b, c, h * w], [b, c, h, w, 1], [b, c, 1, h, w]])
        return g.add("Reshape", ["x", g.const(np.array(shape, np.int64), "shape")])
    if form == "gather":
        axis = int(rng.integers(0, 4))
        index = int(rng.integers(0, g.shapes["x"][axis]))
        return g.add("Gather", ["x", g.const(np.array(index, np.int64), "index")], {"axis": axis})
    return g.add("Flatten", ["x"], {"axis": int(rng.integers(1, 4))})


def _reader_of_rank(g, t, rng):
    """A node reading ``t`` across ranks: a broadcast against the 4-D input
    or a constant of a broadcastable shape, a PRelu of such a slope, a Tile,
    an Expand, a MatMul, a Softmax."""
    shape = g.shapes[t]
    op = _pick(rng, ["Add", "Sub", "Mul", "PRelu", "Tile", "Expand", "MatMul", "Softmax"])
    if op in ("Add", "Sub", "Mul"):
        x = g.shapes["x"]
        fits = len(shape) <= 4 and all(a in (1, e) or e == 1 for a, e in zip(shape[::-1], x[::-1]))
        if fits and rng.random() < 0.5:
            pair = ["x", t]
        else:
            pair = [t, g.const(g.weights(*_broadcastable(rng, shape), scale=1.0), "k")]
        return g.add(op, pair if rng.random() < 0.6 else pair[::-1])
    if op == "PRelu":
        slope = (rng.random(_broadcastable(rng, shape)) * 0.8 + 0.05).astype(np.float32)
        return g.add(op, [t, g.const(slope, "slope")])
    if op == "Tile":
        repeats = [int(_pick(rng, [1, 1, 2])) for _ in shape]
        return g.add(op, [t, g.const(np.array(repeats, np.int64), "repeats")])
    if op == "Expand":
        return g.add(op, [t, g.const(np.array((2,) + (1,) * len(shape), np.int64), "shape")])
    if op == "MatMul":
        return g.add(op, [t, g.const(g.weights(shape[-1], _pick(rng, [3, 4])), "w")])
    return g.add(op, [t], {"axis": -1})


def _recurrent_head(rng):
    """An LSTM or GRU over a batch of 1 to 4 whose Y_h a classifier head
    reads: Transpose [1, 0, 2], Reshape [B, D x H], Gemm."""
    steps, batch, width = int(rng.integers(3, 7)), int(rng.integers(1, 5)), _pick(rng, [3, 4, 6])
    x = rng.standard_normal((steps, batch, width)).astype(np.float32)
    g = _Graph(rng, x)
    op, hidden = _pick(rng, ["LSTM", "GRU"]), _pick(rng, [3, 4, 6])
    direction = _pick(rng, ["forward", "reverse", "bidirectional"])
    n, gates = (2 if direction == "bidirectional" else 1), (4 if op == "LSTM" else 3)
    ins = ["x", g.const(g.weights(n, gates * hidden, width, scale=0.5), "w"),
           g.const(g.weights(n, gates * hidden, hidden, scale=0.5), "r")]
    y = g.add(op, ins, {"hidden_size": hidden, "direction": direction}, outputs=2)
    y_h = y and g.order[-1]
    t = y_h and g.add("Transpose", [y_h], {"perm": [1, 0, 2]})
    t = t and g.add("Reshape", [t, g.const(np.array([batch, n * hidden], np.int64), "shape")])
    t = t and g.add("Gemm", [t, g.const(g.weights(n * hidden, _pick(rng, [2, 5])), "w"),
                             g.const(g.weights(1, scale=0.3), "b")])
    return g, t and [t]


def rank_case(seed, index):
    """(name, model, inputs) of case "r<seed>:<index>": tensors of rank 1
    to 5 made inside the graph from a 4-D input of a batch of 1 to 4 and
    read across ranks (broadcasts of every broadcastable shape, slopes,
    Tile, Expand, MatMul), a second layer reading the tensor too in half
    of them; or a recurrent layer over a batch of 1 to 4 and its classifier
    head. Made from the two numbers alone."""
    rng = np.random.default_rng([seed, index, 5])
    for _ in range(20):
        if rng.random() < 0.3:
            g, outputs = _recurrent_head(rng)
        else:
            shape = (int(rng.integers(1, 5)), _pick(rng, [2, 3, 4]), int(rng.integers(2, 6)), int(rng.integers(2, 6)))
            g = _Graph(rng, (rng.standard_normal(shape) * _pick(rng, [1.0, 2.0]) - 0.3).astype(np.float32))
            t = _made_inside(g, rng)
            y = t and _reader_of_rank(g, t, rng)
            outputs = y and [y]
            if y and rng.random() < 0.5:
                second = g.add("Relu", [t])
                outputs = second and [y, second]
        if outputs:
            return "r{}:{}".format(seed, index), g.model(outputs), [g.x]
    raise ValueError("case r{}:{} makes no graph".format(seed, index))


# ------------------------------------------------------------ families of users' exports

FAMILIES = ("instance_norm", "group_norm", "matmul_constant_first", "matmul_constant_batch", "matmul_w_5x6",
            "qdq_hard_swish", "qdq_hard_sigmoid", "qdq_gelu", "qdq_silu")
# The families whose case is ONNX Runtime's QDQ model of the float graph
# (quantize_static): the int8 road builds that model as it stands and holds
# both host runs to ONNX Runtime's run of it.
QDQ_FAMILIES = ("qdq_hard_swish", "qdq_hard_sigmoid", "qdq_gelu", "qdq_silu")


def _image_input(rng, batch=None):
    shape = (batch or int(rng.integers(1, 5)), _pick(rng, [2, 4, 6]), int(rng.integers(3, 9)),
             int(rng.integers(3, 9)))
    return (rng.standard_normal(shape) * _pick(rng, [1.0, 2.0, 0.5]) + _pick(rng, [0.0, -0.3, 0.5])
            ).astype(np.float32)


def _instance_norm(g, rng):
    """InstanceNormalization of the input (scale and bias of both signs),
    a Relu after it in half of them."""
    c = g.shapes["x"][1]
    t = g.add("InstanceNormalization", ["x", g.const(g.weights(c, scale=1.0), "g"),
                                         g.const(g.weights(c, scale=0.5), "b")], {"epsilon": 1e-5})
    return g.add("Relu", [t]) if t and rng.random() < 0.5 else t


def _group_norm(g, rng):
    """GroupNorm as exporters write it at opset 12: Reshape [B, G, -1],
    InstanceNormalization of ones and zeros, Reshape back, Mul by gamma,
    Add beta (both [C, 1, 1], both signs)."""
    b, c, h, w = g.shapes["x"]
    groups = _pick(rng, [k for k in (1, 2, c) if c % k == 0])
    t = g.add("Reshape", ["x", g.const(np.array([b, groups, -1], np.int64), "shape")])
    t = t and g.add("InstanceNormalization", [t, g.const(np.ones(groups, np.float32), "g"),
                                               g.const(np.zeros(groups, np.float32), "b")], {"epsilon": 1e-5})
    t = t and g.add("Reshape", [t, g.const(np.array([b, c, h, w], np.int64), "shape")])
    t = t and g.add("Mul", [t, g.const(g.weights(c, 1, 1, scale=1.0), "gamma")])
    return t and g.add("Add", [t, g.const(g.weights(c, 1, 1, scale=0.5), "beta")])


def _exported_activation(g, t, kind):
    """The exporters' forms: HardSwish x * Clip(x + 3, 0, 6) / 6, HardSigmoid,
    GELU x * 0.5 * (1 + Erf(x / sqrt 2)), SiLU x * Sigmoid(x)."""
    if kind == "qdq_hard_swish":
        a = g.add("Add", [t, g.const(np.array(3.0, np.float32), "three")])
        a = a and g.add("Clip", [a, g.const(np.array(0.0, np.float32), "zero"),
                                 g.const(np.array(6.0, np.float32), "six")])
        a = a and g.add("Mul", [t, a])
        return a and g.add("Div", [a, g.const(np.array(6.0, np.float32), "six")])
    if kind == "qdq_hard_sigmoid":
        return g.add("HardSigmoid", [t], {"alpha": 1.0 / 6, "beta": 0.5})
    if kind == "qdq_gelu":
        a = g.add("Div", [t, g.const(np.array(np.sqrt(2.0), np.float32), "root2")])
        a = a and g.add("Erf", [a])
        a = a and g.add("Add", [a, g.const(np.array(1.0, np.float32), "one")])
        a = a and g.add("Mul", [t, a])
        return a and g.add("Mul", [a, g.const(np.array(0.5, np.float32), "half")])
    s = g.add("Sigmoid", [t])
    return s and g.add("Mul", [t, s])


def family_case(seed, index):
    """(name, model, inputs) of case "f<seed>:<index>", made from the two
    numbers alone: one of FAMILIES (InstanceNormalization, GroupNorm's
    opset-12 export, the MatMuls the CPU keeps: a constant first operand, a
    constant of a batch axis, a constant W [5, 6] by a batched [2, 6, 7];
    and the exporters' activation forms between convolutions, whose int8
    case is ONNX Runtime's QDQ model of the graph: ``qdq_model_of``)."""
    rng = np.random.default_rng([seed, index, 7])
    kind = FAMILIES[index % len(FAMILIES)]
    if kind in ("instance_norm", "group_norm"):
        g = _Graph(rng, _image_input(rng))
        t = (_instance_norm if kind == "instance_norm" else _group_norm)(g, rng)
    elif kind == "matmul_constant_first":
        g = _Graph(rng, _image_input(rng))
        h = g.shapes["x"][2]
        t = g.add("MatMul", [g.const(g.weights(_pick(rng, [2, 3, 5]), h, scale=0.7), "w"), "x"])
    elif kind == "matmul_constant_batch":
        batch, m, k = int(rng.integers(1, 5)), int(rng.integers(2, 7)), _pick(rng, [3, 4, 6])
        g = _Graph(rng, (rng.standard_normal((batch, m, k)) * _pick(rng, [1.0, 2.0])).astype(np.float32))
        if rng.random() < 0.5:
            t = g.add("MatMul", ["x", g.const(g.weights(batch, k, _pick(rng, [2, 4, 5]), scale=0.6), "w")])
        else:
            t = g.add("MatMul", [g.const(g.weights(batch, _pick(rng, [2, 3]), m, scale=0.6), "w"), "x"])
    elif kind == "matmul_w_5x6":
        g = _Graph(rng, (rng.standard_normal((2, 6, 7)) * _pick(rng, [1.0, 0.5]) + 0.2).astype(np.float32))
        t = g.add("MatMul", [g.const(g.weights(5, 6, scale=0.7), "w"), "x"])
    else:
        g = _Graph(rng, _image_input(rng, batch=1))
        c = g.shapes["x"][1]
        t = g.add("Conv", ["x", g.const(g.weights(c, c, 1, 1, scale=1.5), "w"),
                           g.const(g.weights(c, scale=0.5), "b")])
        t = t and _exported_activation(g, t, kind)
        t = t and g.add("Conv", [t, g.const(g.weights(c, c, 1, 1, scale=0.7), "w")])
    if not t:
        raise ValueError("case f{}:{} makes no graph".format(seed, index))
    return "f{}:{}".format(seed, index), g.model([t]), [g.x]


def qdq_model_of(model, inputs):
    """ONNX Runtime's QDQ model of ``model`` (quantize_static, QDQ, MinMax,
    int8 activations and weights, calibrated on the case's input and the
    int8 road's perturbed copies of it)."""
    import onnx
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    from bench_support import ort_peer_threads

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{"x": a[0]} for a in _perturbed(inputs)])

        def get_next(self):
            return next(self.it, None)

    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "f.onnx"), os.path.join(d, "q.onnx")
        onnx.save(model, src)
        with ort_peer_threads(1):
            quantize_static(src, dst, Reader(), quant_format=QuantFormat.QDQ, activation_type=QuantType.QInt8,
                            weight_type=QuantType.QInt8)
        return onnx.load(dst)


def _host_runs_of(q, inputs, captured):
    """The built session ``q``'s two host runs on ``inputs`` ({"compiler",
    "simulator": arrays, or why the run failed}) and where they part (None
    where their outputs are the same values)."""
    import node_cases_road as road

    runs = {k: v if isinstance(v, str) else [np.asarray(a) for a in v]
            for k, v in road._host_runs(q, inputs, captured).items()}
    return runs, road._parting(q, inputs, runs)


def _run_failed(row, runs, where):
    """Whether a host run failed (``row`` then says so); ``row`` takes the
    parting ``where`` where given."""
    failed = [k for k, v in runs.items() if isinstance(v, str)]
    if failed:
        row.update(result="run-fails", why="{}: {}".format(failed[0], runs[failed[0]]))
        return True
    if where:
        row["parting"] = where
    return False


def run_qdq(name, platform, work):
    """The int8 row of a QDQ family's case: ONNX Runtime's QDQ model built
    as it stands (its own grids) for ``platform``; match where both host
    runs give the same values at every output and each is within a step of
    the output of ONNX Runtime's run of that QDQ model (optimisations off;
    a half code may take either code)."""
    import onnx

    import node_cases_road as road
    from bench_support import exact_session
    from qelv import QELV

    _, model, inputs = case_of(name)
    row = {"case": name, "op": "graph", "platform": platform, "road": "int8",
           "ops": "-".join(n.op_type for n in model.graph.node)}
    try:
        qdq = qdq_model_of(model, inputs)
        want = exact_session(qdq).run(None, {"x": inputs[0]})
    except Exception as e:  # noqa: BLE001 - the row says why
        row.update(result="reference-fails", why="{}: {}".format(type(e).__name__, str(e)[:200]))
        return row
    path = os.path.join(work, "qdq.onnx")
    onnx.save(qdq, path)
    steps = []
    for o in qdq.graph.output:
        dq = next((n for n in qdq.graph.node if o.name in n.output and n.op_type == "DequantizeLinear"), None)
        scale = next((i for i in qdq.graph.initializer if dq is not None and i.name == dq.input[1]), None)
        steps.append(float(onnx.numpy_helper.to_array(scale).ravel()[0]) if scale is not None else None)
    c = inputs[0].shape[1]
    with road._Captured() as captured:
        q = QELV(verbose=False)
        try:
            try:
                if q.config(target_platform=platform, mean_values=[[0] * c], std_values=[[1] * c]) != 0 or \
                        q.load_onnx(path) != 0 or q.build(do_quantization=False) != 0:
                    raise RuntimeError("build")
            except Exception as e:  # noqa: BLE001 - a refusal is a row
                why = captured.why_of("build", e)
                row.update(result="refused", why=why, named=road._names_something(why, road._names_of(qdq)))
                return row
            runs, where = _host_runs_of(q, inputs, captured)
        finally:
            q.release()
    if _run_failed(row, runs, where):
        return row
    compiled, simulated = runs["compiler"], runs["simulator"]
    for i, (a, b) in enumerate(zip(compiled, simulated)):
        if not np.array_equal(np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()):
            row.update(result="compiled-vs-simulated", why="output {}: the two host runs differ; {}".format(
                i, where or ""))
            return row
    for i, (a, r, step) in enumerate(zip(compiled, want, steps)):
        off = np.abs(np.asarray(a, np.float64).ravel() - np.asarray(r, np.float64).ravel())
        bound = 1.0001 * step if step else 1e-2
        if off.size != np.asarray(r).size or float(off.max()) > bound:
            row.update(result="far-from-qdq", why="output {}: {:.4g} from ONNX Runtime's QDQ run ({} of {} "
                       "values a code or more off)".format(i, float(off.max()), int((off > 0.5 * (step or 0)).sum()),
                                                           off.size))
            return row
    row.update(result="match", steps=steps,
               codes_off=[int((np.abs(np.asarray(a, np.float64).ravel() - np.asarray(r, np.float64).ravel())
                               > 0.5 * (s or 0)).sum()) for a, r, s in zip(compiled, want, steps)])
    return row


def run_int16(name, platform, road_name, work):
    """The row of case ``name`` on the int16 road (every layer that the
    hybrid steps' first step lists named int16) or its hybrid road (every
    other of them): step 1, the configuration edited, step 2; match where
    both host runs give the same values at every output and the compiled
    run is within ``NEAR_ORT_QDQ`` of the float output's range (plus 1e-2)
    of ONNX Runtime's float graph."""
    import onnx

    import node_cases_road as road
    from qelv import QELV
    from qelv.api.qelv_utils import write_file

    _, model, inputs = case_of(name)
    row = {"case": name, "op": "graph", "platform": platform, "road": road_name,
           "ops": "-".join(n.op_type for n in model.graph.node)}
    outputs = sweep.reference_or_why(model, inputs)
    if isinstance(outputs, str):
        row.update(result="reference-fails", why=outputs)
        return row
    # The first step names its files after the model's.
    path = os.path.join(work, "model.onnx")
    onnx.save(model, path)
    dataset = road._calibration(inputs, work)
    x = inputs[0]
    norm = {"mean_values": [[0] * x.shape[1]], "std_values": [[1] * x.shape[1]]} if x.ndim == 4 else {}
    folder = os.path.join(work, "hybrid")
    os.makedirs(folder, exist_ok=True)
    stem = os.path.join(folder, "model")
    with road._Captured() as captured:
        stage = "hybrid_quantization_step1"
        q = QELV(verbose=False)
        try:
            try:
                if q.config(target_platform=platform, **norm) != 0 or q.load_onnx(path) != 0 or \
                        q.hybrid_quantization_step1(dataset, output_path=folder) != 0:
                    raise RuntimeError(stage)
            finally:
                q.release()
            with open(stem + ".quantization.cfg") as f:
                cfg = f.read()
            empty = "custom_quantize_layers: {}\n"
            import yaml

            # The tensors the first step gives int8, in the rewritten
            # graph's names.
            params = (yaml.safe_load(cfg) or {}).get("quantize_parameters") or {}
            layers = [t for t, e in params.items() if isinstance(e, dict) and e.get("dtype") == "int8"
                      and t not in {i.name for i in model.graph.input}]
            if road_name == "hybrid":
                layers = layers[::2]
            edited = ("custom_quantize_layers:\n" + "".join("    {}: int16\n".format(n) for n in layers) +
                      (cfg[len(empty):] if cfg.startswith(empty) else cfg.split("\n", 1)[1]))
            write_file(stem + ".edited.cfg", lambda f: f.write(edited.encode()))
            stage = "hybrid_quantization_step2"
            q = QELV(verbose=False)
            try:
                if q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".edited.cfg") != 0:
                    raise RuntimeError(stage)
            except Exception:
                q.release()
                raise
        except Exception as e:  # noqa: BLE001 - a refusal is a row
            why = captured.why_of(stage, e)
            row.update(result="refused", stage=stage, why=why, named=road._names_something(why, road._names_of(model)))
            return row
        try:
            runs, where = _host_runs_of(q, inputs, captured)
        finally:
            q.release()
    if _run_failed(row, runs, where):
        return row
    for i, (a, b, f) in enumerate(zip(runs["compiler"], runs["simulator"], outputs)):
        a, b, f = (np.asarray(v, np.float64).ravel() for v in (a, b, f))
        if not np.array_equal(a, b):
            row.update(result="compiled-vs-simulated", why="output {}: the two host runs differ by up to {:.4g}; "
                       "{}".format(i, float(np.abs(a - b).max()) if a.size == b.size else np.inf, where or ""))
            return row
        spread = max(float(f.max() - f.min()), float(np.abs(f).max())) if f.size else 0.0
        worst = float(np.abs(a - f).max()) if a.size == f.size and a.size else np.inf
        if worst > NEAR_ORT_QDQ * spread + 1e-2:
            row.update(result="differ", why="output {}: {:.4g} from the float graph (range {:.3g})".format(
                i, worst, spread))
            return row
    row["result"] = "match"
    return row


def case_of(name):
    """(name, model, inputs) of a row's case: "seed:index" of ``graph_case``
    or "r<seed>:<index>" of ``rank_case``."""
    seed, index = name.split(":")
    if seed.startswith("f"):
        return family_case(int(seed[1:]), int(index))
    if seed.startswith("r"):
        return rank_case(int(seed[1:]), int(index))
    return graph_case(int(seed), int(index))


def describe(model):
    """One line a node: op, inputs, outputs and attributes."""
    import onnx.helper

    lines = []
    for n in model.graph.node:
        attrs = " ".join("{}={}".format(a.name, sweep._shown(onnx.helper.get_attribute_value(a)))
                         for a in n.attribute)
        lines.append("{} {} -> {} {}".format(n.op_type, list(n.input), list(n.output), attrs).rstrip())
    return lines


# ------------------------------------------------------------ references

def ort_qdq_outputs(model, inputs, dataset_arrays):
    """ONNX Runtime's own int8 quantisation of ``model`` (quantize_static,
    QDQ, MinMax, activations and weights int8 symmetric per tensor),
    calibrated on ``dataset_arrays`` (a list of input lists), run with its
    graph optimisations off on ``inputs``; or why it could not be made."""
    import onnx
    import onnxruntime as ort
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{"x": a[0]} for a in dataset_arrays])

        def get_next(self):
            return next(self.it, None)

    from bench_support import ort_peer_threads

    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "f.onnx"), os.path.join(d, "q.onnx")
        onnx.save(model, src)
        try:
            # The calibrator's session takes no options of ours: left to its
            # defaults, ONNX Runtime pins a thread to every core of the
            # machine, whatever the process's mask.
            with ort_peer_threads(1):
                quantize_static(src, dst, Reader(), quant_format=QuantFormat.QDQ, activation_type=QuantType.QInt8,
                                weight_type=QuantType.QInt8, extra_options={"ActivationSymmetric": False})
            so = ort.SessionOptions()
            so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
            so.intra_op_num_threads = 1
            so.log_severity_level = 3
            s = ort.InferenceSession(dst, so, providers=["CPUExecutionProvider"])
            return s.run(None, {"x": inputs[0]})
        except Exception as e:  # noqa: BLE001 - the row says why
            return "quantize_static: {}: {}".format(type(e).__name__, " ".join(str(e).split())[:200])


def int8_faults(model, inputs, platform, work, bound=3.0):
    """What is wrong with an int8 build of ``model`` for ``platform``, its
    both host runs on ``inputs`` beside ONNX Runtime (an empty list where
    nothing is): the road's row not a match (the compiled run and the
    simulator a step apart, both within two of the build's table as QDQ),
    or the compiled run more than ``bound`` output steps from ONNX
    Runtime's float outputs or from its own quantisation of the graph."""
    import types

    import node_cases_road as road

    outputs = sweep.reference_or_why(model, inputs)
    if isinstance(outputs, str):
        return [outputs]
    case = types.SimpleNamespace(name="int8", model=model, data_sets=[(inputs, outputs)])
    row = road.run_case_int8(case, work, platform, float_first=False)
    got = row.pop("got", None)
    if row["result"] != "match":
        return ["{}: {}".format(row["result"], row.get("why", ""))]
    qdq = ort_qdq_outputs(model, inputs, _perturbed(inputs))
    if isinstance(qdq, str):
        return [qdq]
    faults = []
    for i, (g, want, ort_qdq, step) in enumerate(zip(got, outputs, qdq, row["steps"])):
        for what, ref in (("ONNX Runtime", want), ("quantize_static", ort_qdq)):
            worst = float(np.abs(np.asarray(g, np.float64) - ref).max())
            if step and worst > bound * step:
                faults.append("output {}: {:.4g} from {} ({:.3g} steps)".format(i, worst, what, worst / step))
    return faults


def _perturbed(inputs, seed=0):
    """The case's inputs and the copies node_cases_road calibrates on (the
    same noise, the same seed)."""
    import node_cases_road as road

    rng = np.random.default_rng(seed)
    sets = []
    for k in range(road.COPIES + 1):
        one = []
        for a in inputs:
            if k and a.dtype.kind == "f" and a.size:
                spread = float(np.std(a)) or float(np.abs(a).max()) or 1.0
                a = (a + rng.standard_normal(a.shape) * 0.05 * spread).astype(a.dtype)
            one.append(a)
        sets.append(one)
    return sets


def run(name, platform, road_name, work):
    """The row of case ``name`` ("seed:index", "r<seed>:<index>") on one
    chip and road."""
    if road_name in ("int16", "hybrid"):
        return run_int16(name, platform, road_name, work)
    if road_name == "int8" and name.startswith("f") and \
            FAMILIES[int(name.split(":")[1]) % len(FAMILIES)] in QDQ_FAMILIES:
        return run_qdq(name, platform, work)
    _, model, inputs = case_of(name)
    outputs = sweep.reference_or_why(model, inputs)
    int8 = road_name == "int8"
    if int8 and not isinstance(outputs, str):
        import types

        import node_cases_road as road

        c = types.SimpleNamespace(name="case_" + name.replace(":", "_"), model=model, data_sets=[(inputs, outputs)])
        nodes = len(model.graph.node)
        try:
            # Each run near the build's table run as a QDQ model by a bound
            # a node of the graph (each node rounds; an int8 LSTM's runs may
            # be held to the QDQ model whose LSTM keeps its hidden state on
            # the compiled LSTM's grid instead), the two the same codes.
            row = road.run_case_int8(c, work, platform, float_first=False, between=HOST_RUNS_APART,
                                     near_qdq=road.NEAR_QDQ * nodes, coarsest=True, parting=True)
        except Exception as e:  # a failure of the differential's own, counted apart
            row = {"result": "sweep-error", "why": repr(e)}
        row.update(case=name, op="graph", platform=platform, road=road_name)
    else:
        row = sweep.run((name, "graph", "", "", model, inputs, outputs), platform, int8, work, float16_graph=True)
    row["ops"] = "-".join(n.op_type for n in model.graph.node)
    got = row.pop("got", None)
    if row["result"] == "ort-fails":
        row["result"] = "reference-fails"
    if int8 and row["result"] == "match" and got is not None:
        ref = ort_qdq_outputs(model, inputs, _perturbed(inputs))
        if isinstance(ref, str):
            row.update(result="reference-fails", why=ref)
        else:
            steps = row.get("steps") or [None] * len(outputs)
            for i, (a, r, f) in enumerate(zip(got, ref, outputs)):
                a, r, f = (np.asarray(v, np.float64).ravel() for v in (a, r, f))
                spread = max(float(f.max() - f.min()), float(np.abs(f).max())) if f.size else 0.0
                # A step of the output's own, or a float output's bound.
                bound = NEAR_ORT_QDQ * spread + (2 * steps[i] if steps[i] else 1e-2 * max(1.0, spread))
                worst = float(np.max(np.abs(a - r))) if a.size == r.size and a.size else np.inf
                # quantize_static's reference is a second opinion: a run as
                # near the float graph is not wrong where it is not (an
                # output that calibrates to one value, all 0 after a Relu,
                # gives it a range of nothing).
                from_float = float(np.max(np.abs(a - f))) if a.size == f.size and a.size else np.inf
                if not (worst <= bound or from_float <= bound):
                    row.update(result="far-from-ort-qdq", why="output {}: {:.4g} from quantize_static's and {:.4g} "
                               "from the float graph's, bound {:.3g} (float range {:.3g})".format(
                                   i, worst, from_float, bound, spread))
                    break
    return row


def trace(name, platform, work):
    """Where the int8 build of case ``name`` for ``platform`` leaves its
    table run as a QDQ model, tensor by tensor in the order the compiled run
    computes them: a dict a tensor compared ("op", "tensor", "values",
    "reads_apart": whether it reads a tensor already apart), and

    - an integer tensor of the table: "apart" (how many of its codes the
      compiled run holds apart from the QDQ model's), "most" (the greatest,
      in steps), "ties" (how many of those lie at an exact tie of the QDQ
      model's value before its QuantizeLinear: half a step, which either
      rounding meets) and "off_tie" (the farthest of them from a tie, in
      steps);
    - a float tensor: "difference" (the greatest) and "alone" (how far the
      compiled output lies from ONNX Runtime's run of the layer alone on the
      compiled run's own inputs; None where that cannot be made);

    then {"simulator": the greatest difference of the simulator's outputs
    from the compiled run's}. A build or run that fails gives [{"fails":
    why}]."""
    import types

    import onnx
    import node_cases_road as road
    from bench_support import exact_session
    from qelv import QELV
    from qelv.api.qdq_model import qdq_of_table

    _, model, inputs = case_of(name)
    outputs = sweep.reference_or_why(model, inputs)
    if isinstance(outputs, str):
        return [{"fails": "reference fails: " + outputs}]
    prepared = road._prepared(types.SimpleNamespace(name="case", model=model, data_sets=[(inputs, outputs)]), work)
    if isinstance(prepared, dict):
        return [{"fails": "{}: {}".format(prepared["result"], prepared["why"])}]
    model, inputs, outputs, path = prepared
    dataset = road._calibration(inputs, work)
    four = ["nchw"] * len(inputs) if any(a.ndim == 4 for a in inputs) else None
    with road._Captured() as captured:
        q = QELV(verbose=False)
        try:
            if q.config(target_platform=platform) != 0 or q.load_onnx(path) != 0 or \
                    q.build(do_quantization=True, dataset=dataset) != 0:
                return [{"fails": "refused: " + captured.why_of("build", None)}]
            base = q.qelv_base
            tab, ir = base.quantizer.quant_tab, base.ir.model
            qdq = qdq_of_table(ir, tab)
            shown = {o.name for o in qdq.graph.output}
            qdq.graph.output.extend(onnx.ValueInfoProto(name=t) for n in qdq.graph.node for t in n.output
                                    if t not in shown)
            session = exact_session(qdq)
            given = dict(zip([i.name for i in ir.graph.input], inputs))
            feeds = {i.name: given.get(i.name, a) for i, a in zip(session.get_inputs(), inputs)}
            ref = dict(zip([o.name for o in session.get_outputs()], session.run(None, feeds)))
            dumps = tempfile.mkdtemp(dir=work)
            base._compiler_dump_to = dumps
            try:
                compiled = q.inference(list(inputs), four) if q.init_runtime(target="compiler") == 0 else None
            finally:
                base._compiler_dump_to = None
            if compiled is None:
                return [{"fails": "the compiled run fails: " + captured.why_of("inference", None)}]
            simulated = q.inference(list(inputs), four) if q.init_runtime(target=None) == 0 else None
        finally:
            q.release()
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(dumps) for f in fs if f.endswith("float.npy"))
    rows = _traced(ir, tab, ref, given, files)
    if simulated is not None:
        rows.append({"simulator": max([float(np.abs(np.asarray(a, np.float64) - np.asarray(b, np.float64)).max())
                                       for a, b in zip(simulated, compiled)] or [0.0])})
    return rows


def _dump_of(files, name):
    """The compiled run's dump of tensor ``name`` among ``files``, or None."""
    from qelv.api.accuracy_analysis import compiler_match
    from qelv.api.qelv_utils import safe_dump_name

    return next((f for f in files if compiler_match(safe_dump_name(name), os.path.basename(f))), None)


def _traced(ir, tab, ref, given, files):
    """trace's rows of the tensors of ``ir`` whose compiled dumps (``files``)
    and QDQ values (``ref``: every tensor of the QDQ model; ``given``: the
    graph inputs) are both there."""
    graph_inputs = {i.name for i in ir.graph.input}
    apart_tensors, rows = set(), []
    for node in ir.graph.node:
        for t in node.output:
            # The input's conversion is dumped under the input's name, and
            # the QDQ model holds its pair there.
            stem = node.input[0] if node.op_type == "cxDataConvert" and node.input[0] in graph_inputs else t
            dump = _dump_of(files, stem)
            want = next((ref[k] for k in (t + "_dq", t + "_out", stem + "_dq", t) if k in ref), None)
            read_apart = any(i in apart_tensors for i in node.input)
            got = None if dump is None or want is None else np.load(dump).astype(np.float64).ravel()
            want = None if got is None else np.asarray(want, np.float64).ravel()
            if got is None or got.size != want.size:
                # Not compared (a conversion the QDQ model leaves out):
                # apart where what it reads is.
                if read_apart:
                    apart_tensors.add(t)
                continue
            entry = tab.get(t) or tab.get(stem) or {}
            step = float(entry["scale"][0]) if entry.get("dtype") in ("int8", "int16") and entry.get("scale") \
                else None
            row = {"op": node.op_type, "tensor": t, "values": int(got.size), "reads_apart": read_apart}
            if step:
                apart = np.rint(np.abs(got - want) / step)
                # The QDQ model's value before its QuantizeLinear (a graph
                # input's: the value given), in steps; a tie is one within
                # the float rounding of ONNX Runtime's own arithmetic.
                exact = ref.get(t, ref.get(stem, given.get(stem)))
                exact = np.asarray(want if exact is None else exact, np.float64).ravel() / step
                off_tie = np.abs(exact - np.floor(exact) - 0.5)[apart > 0]
                row.update(apart=int(off_tie.size), most=float(apart.max()), ties=int((off_tie < 2e-5).sum()),
                           off_tie=float(off_tie.max()) if off_tie.size else 0.0)
                worst = row["most"]
            else:
                worst = float(np.abs(got - want).max())
                row.update(difference=worst, alone=_of_its_own_inputs(node, ir, files, got))
            if worst:
                apart_tensors.add(t)
            rows.append(row)
    return rows


def trace_line(row):
    """One row of ``trace`` as text."""
    if "fails" in row:
        return row["fails"]
    if "simulator" in row:
        return "simulator beside the compiled run: greatest difference {:.4g}".format(row["simulator"])
    text = "{} {} ({} values): ".format(row["op"], row["tensor"], row["values"])
    if "difference" in row:
        text += "greatest difference {:.4g}".format(row["difference"])
        if row["alone"] is not None:
            text += " (ONNX Runtime's {} of the compiled run's own inputs: {:.2g} from it)".format(
                row["op"], row["alone"])
    elif not row["apart"]:
        text += "the same codes"
    else:
        text += "{} codes apart (at most {:.0f}), {} at an exact tie of the QDQ model's value, the farthest " \
                "{:.2g} of a step from one".format(row["apart"], row["most"], row["ties"], row["off_tie"])
    return text + ("; it reads a tensor already apart" if row["reads_apart"] else "")


def _of_its_own_inputs(node, ir, files, got):
    """How far a float layer's compiled output ``got`` lies from ONNX
    Runtime's run of the layer alone on the compiled run's own inputs (the
    dumps in ``files``), or None where that cannot be made."""
    import onnx
    from onnx import helper

    from bench_support import exact_session

    if node.domain not in ("", "ai.onnx") or len(node.output) != 1:
        return None
    arrays = []
    for name in node.input:
        dump = _dump_of(files, name)
        if dump is None:
            return None
        arrays.append(np.load(dump).astype(np.float32))
    one = helper.make_graph(
        [onnx.NodeProto.FromString(node.SerializeToString())], "layer",
        [helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, a.shape) for n, a in zip(node.input, arrays)],
        [onnx.ValueInfoProto(name=node.output[0])])
    try:
        model = helper.make_model(one, opset_imports=[o for o in ir.opset_import if o.domain in ("", "ai.onnx")])
        model.ir_version = min(model.ir_version, 8)
        alone = np.asarray(exact_session(model).run(None, dict(zip(node.input, arrays)))[0], np.float64).ravel()
    except Exception:  # noqa: BLE001 - the row goes without it
        return None
    return float(np.abs(alone - got).max()) if alone.size == got.size else None


def kind_of(row):
    """The table's column of a row."""
    res = row["result"]
    if res == "match":
        return "match"
    if res == "refused":
        return "refused, naming the layer" if row.get("named") else "refused, not naming it"
    if res in ("run-fails", "sweep-error"):
        return "build 0, then the host run fails"
    if res in ("differ", "compiled-vs-simulated", "far-from-qdq", "far-from-ort-qdq"):
        return "differs"
    if res == "reference-fails":
        return "reference fails"
    if res in ("crash", "hang"):
        return res
    if res == "beyond float16":
        return "match"
    return res


def table(rows, markdown=False):
    counts = collections.OrderedDict()
    for r in sorted(rows, key=lambda r: (r["platform"], r["road"])):
        c = counts.setdefault((r["platform"], r["road"]), collections.Counter())
        c["cases"] += 1
        c[kind_of(r)] += 1
    if markdown:
        lines = ["| chip | road | " + " | ".join(COLUMNS) + " |", "|---|---|" + "---|" * len(COLUMNS)]
    else:
        lines = ["{:8} {:6} ".format("chip", "road") + " ".join("{:>10}".format(k.split(",")[0][:10])
                                                              for k in COLUMNS)]
    for (platform, road_name), c in counts.items():
        other = sorted(k for k in c if k not in COLUMNS)
        cells = [str(c[k]) for k in COLUMNS]
        if markdown:
            lines.append("| {} | {} | ".format(platform, road_name) + " | ".join(cells) + " |" +
                         (" other: {}".format(other) if other else ""))
        else:
            lines.append("{:8} {:6} ".format(platform, road_name) + " ".join("{:>10}".format(v) for v in cells) +
                         ("  other: {}".format(other) if other else ""))
    return "\n".join(lines)


# ------------------------------------------------------------ children

def child(out, platform, road_name, names):
    """Runs cases ``names`` on one chip and road, a JSON line each into
    ``out`` (a "started" line before each)."""
    with tempfile.TemporaryDirectory() as work, open(out, "a") as f:
        os.chdir(work)
        for name in names:
            f.write(json.dumps({"case": name, "result": "started"}) + "\n")
            f.flush()
            case_dir = tempfile.mkdtemp(dir=work)
            row = run(name, platform, road_name, case_dir)
            f.write(json.dumps(row, default=str) + "\n")
            f.flush()
            import shutil

            shutil.rmtree(case_dir, ignore_errors=True)


def differential(names, platforms, roads=("float", "int8"), jobs=4, timeout=120.0, work=None, chunk=25):
    """Rows of cases ``names`` on every chip and road, in child processes
    ``jobs`` at a time (the attribute sweep's runner)."""
    return sweep.list_sweep(names, platforms, jobs, timeout, work, chunk, script=os.path.abspath(__file__),
                            roads=roads)


def rerun(rows, jobs=4, timeout=120.0, rows_out=None):
    """``rows`` with those that are not a match, a refusal naming the layer
    or a failing reference run again (each on its chip and road); the new
    rows are appended to the file ``rows_out`` where given."""
    again = collections.defaultdict(list)
    for r in rows:
        if kind_of(r) not in ("match", "refused, naming the layer", "reference fails"):
            again[(r["platform"], r["road"])].append(r["case"])
    new = {}
    for (platform, road_name), names in sorted(again.items()):
        for r in differential(names, [platform], (road_name,), jobs, timeout, chunk=max(1, len(names) // jobs + 1)):
            new[(r["platform"], r["road"], r["case"])] = r
    if rows_out:
        with open(rows_out, "a") as out:
            for r in new.values():
                out.write(json.dumps(r, default=str) + "\n")
    return [new.get((r["platform"], r["road"], r["case"]), r) for r in rows]


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        with open(sys.argv[5]) as f:
            child(sys.argv[2], sys.argv[3], sys.argv[4], json.load(f))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--ranks", action="store_true",
                        help="the cases of rank_case (\"r<seed>:<index>\"): tensors of rank 1 to 5 made inside "
                             "the graph, broadcasts across ranks, recurrent layers of a batch of 1 to 4 and their "
                             "heads")
    parser.add_argument("--families", action="store_true",
                        help="the cases of family_case (\"f<seed>:<index>\"): InstanceNormalization, GroupNorm's "
                             "export, the MatMuls the CPU keeps, QDQ models of the exporters' activation forms")
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--cases", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--chunk", type=int, default=25)
    parser.add_argument("--platforms", default=",".join(PLATFORMS))
    parser.add_argument("--roads", default="float,int8")
    parser.add_argument("--rows", default=None, help="a file to write every row into (JSON lines)")
    parser.add_argument("--show", action="store_true", help="print case --start and stop")
    parser.add_argument("--trace", action="store_true",
                        help="print, tensor by tensor, where case --start's int8 build for each of --platforms "
                             "leaves its table run as a QDQ model, and stop")
    parser.add_argument("--table", default=None, help="print the table of a rows file (of --rows) and stop")
    parser.add_argument("--rerun", default=None,
                        help="a rows file: run again its rows that are not a match, a refusal naming the layer or "
                             "a failing reference, and print its table with them replaced")
    args = parser.parse_args()
    if args.table or args.rerun:
        with open(args.table or args.rerun) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        if args.rerun:
            rows = rerun(rows, args.jobs, args.timeout, args.rows)
        report(rows)
        return
    stem = "f{}" if args.families else "r{}" if args.ranks else "{}"
    if args.trace:
        name = (stem + ":{}").format(args.seed, args.start)
        for platform in args.platforms.split(","):
            with tempfile.TemporaryDirectory() as work:
                print("{} {} int8".format(name, platform))
                print("\n".join("  " + trace_line(row) for row in trace(name, platform, work)))
        return
    if args.show:
        name, model, inputs = case_of((stem + ":{}").format(args.seed, args.start))
        print(name, "x", list(inputs[0].shape))
        print("\n".join(describe(model)))
        return
    from bench_support import cpu_model, simd_forms

    names = [(stem + ":{}").format(args.seed, k) for k in range(args.start, args.start + args.cases)]
    started = time.monotonic()
    rows = differential(names, args.platforms.split(","), tuple(args.roads.split(",")), args.jobs, args.timeout,
                        chunk=args.chunk)
    seconds = time.monotonic() - started
    if args.rows:
        with open(args.rows, "a") as out:
            for r in rows:
                out.write(json.dumps(r, default=str) + "\n")
    cpu, flags = cpu_model()
    print("CPU: {} ({}); affinity {}; {} children; SIMD forms {}".format(
        cpu, ", ".join(flags) or "no SIMD flags", sorted(os.sched_getaffinity(0)), args.jobs,
        ", ".join("{} {}".format(k, v) for k, v in sorted(simd_forms().items()))))
    print("{} rows in {:.0f} s ({:.2f} rows a second)".format(len(rows), seconds, len(rows) / max(seconds, 1e-9)))
    report(rows)


def report(rows):
    """The table of ``rows`` (text and Markdown), then each row that is
    neither a match nor a refusal naming the layer."""
    print(table(rows))
    print()
    print(table(rows, markdown=True))
    for r in sorted(rows, key=lambda r: (r["platform"], r["road"], r["case"])):
        if kind_of(r) not in ("match", "refused, naming the layer"):
            print("{} {} {} [{}]: {} {}".format(r["platform"], r["road"], r["case"], r.get("ops", ""), r["result"],
                                                str(r.get("why", ""))[:200]))


if __name__ == "__main__":
    main()
