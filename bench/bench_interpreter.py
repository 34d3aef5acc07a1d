"""Time of the compiler's host interpreter beside ONNX Runtime (one thread) on
the same float models: two small convolutional networks built here (one of
convolutions, one of normalisation, pooling and soft-max) and the nine
architecture models that the onnx package ships as files
(onnx/backend/test/data/light/, whose weights are made by ConstantOfShape
nodes; the benchmark gives them random initializers of those shapes).

For each model: the interpreter's run (the interpreter pass: inputs placed,
every operator executed, outputs reported; the best of --repeat runs of one
compiled module, as a session runs it: the first run is given apart (from
the second on, the convolution weights are packed once and kept, and so is
the memory pool's mapping, zeroed for each run); the last run's outputs
are checked against ONNX Runtime's) and ONNX Runtime's session run with
intra- and inter-op threads 1 (best of --repeat, after one run).
The two sides take turns, --rounds times per model (ONNX Runtime's runs,
then a module of ours), so that a slow spell of a shared machine falls on
both: each side's figure is its best over the rounds, and the note gives
the range of the rounds' own ratios.
A model whose operators the interpreter cannot run yet is listed with the
reason. A model that the interpreter refuses as given because a layer
exceeds the NPU's limits (the fully connected layers of AlexNet, VGG-19 and
ZFNet-512 take 9,216 or 25,088 input channels: "Conv: Invalid input channel
of 9216") is run as the compiler runs it instead, after the optimiser's
tiling: a float build of the session, timed by its steady inference() on the
compiler target (the compiled model run again, as above; its figure includes
the session's input conversion), and noted so.

    python bench/bench_interpreter.py [--repeat N] [--rounds R] [model name ...]
"""

import argparse
import glob
import os
import sys
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# This tree's qelv (the tests' library loader asks it where the library is),
# not whichever one the environment may name first.
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import light_model_names, ort_one_thread, thread_report  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402


def load_interpreter():
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(ROOT, "qelv", "api", "lib", "*", tag, "libqelvc*.so"))
    if not found:
        sys.exit("libqelvc is not built (run ./setup.sh)")
    import interpreter_support

    return interpreter_support


def small_cnn(rng):
    """Five convolutions (one of them depthwise) with Relu, a residual Add
    and a final convolution over the whole map, on a 3 x 112 x 112 image."""
    def w(name, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.1).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("Conv", ["r2", "w3"], ["c3"], group=32, pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c3"], ["r3"]),
        helper.make_node("Conv", ["r3", "w4", "b4"], ["c4"]),
        helper.make_node("Add", ["c4", "r2"], ["a4"]),
        helper.make_node("Relu", ["a4"], ["r4"]),
        helper.make_node("Conv", ["r4", "w5", "b5"], ["c5"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c5"], ["r5"]),
        helper.make_node("Conv", ["r5", "w6"], ["y"]),
    ]
    inits = [w("w1", (16, 3, 3, 3)), w("b1", (16,)), w("w2", (32, 16, 3, 3)), w("b2", (32,)),
             w("w3", (32, 1, 3, 3)), w("w4", (32, 32, 1, 1)), w("b4", (32,)),
             w("w5", (64, 32, 3, 3)), w("b5", (64,)), w("w6", (10, 64, 14, 14))]
    g = helper.make_graph(nodes, "small_cnn",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 112, 112])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10, 1, 1])],
                          inits)
    return onnx.shape_inference.infer_shapes(
        helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))


def pool_cnn(rng):
    """The normalisation, pooling and soft-max kernels on a 3 x 112 x 112
    image: a convolution, BatchNormalization, MaxPool, LRN, AveragePool,
    GlobalAveragePool and Softmax."""
    def w(name, shape, scale=0.1, offset=0.0):
        return numpy_helper.from_array(
            (rng.standard_normal(shape) * scale + offset).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1"], ["c1"], strides=[2, 2], pads=[1, 1, 1, 1]),
        helper.make_node("BatchNormalization", ["c1", "s", "b", "m", "v"], ["n1"]),
        helper.make_node("Relu", ["n1"], ["r1"]),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[3, 3], strides=[2, 2],
                         pads=[1, 1, 1, 1]),
        helper.make_node("LRN", ["p1"], ["l1"], size=5),
        helper.make_node("AveragePool", ["l1"], ["a1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("GlobalAveragePool", ["a1"], ["g"]),
        helper.make_node("Softmax", ["g"], ["y"], axis=1),
    ]
    inits = [w("w1", (32, 3, 3, 3)), w("s", (32,), 0.1, 1.0), w("b", (32,)), w("m", (32,)),
             numpy_helper.from_array(rng.uniform(0.5, 2.0, 32).astype(np.float32), "v")]
    g = helper.make_graph(nodes, "pool_cnn",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 112, 112])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 32, 1, 1])],
                          inits)
    return onnx.shape_inference.infer_shapes(
        helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]))


def with_random_weights(m, rng):
    """ConstantOfShape nodes over constant shapes become random initializers."""
    consts = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    for n in m.graph.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    keep = []
    for n in m.graph.node:
        if n.op_type == "ConstantOfShape" and n.input[0] in consts:
            shape = [int(v) for v in consts[n.input[0]]]
            values = (rng.standard_normal(shape) * 0.05).astype(np.float32)
            m.graph.initializer.append(numpy_helper.from_array(values, n.output[0]))
        else:
            keep.append(n)
    del m.graph.node[:]
    m.graph.node.extend(keep)
    # Variances must be positive, or both runs give NaN.
    variances = {n.input[4] for n in m.graph.node
                 if n.op_type == "BatchNormalization" and len(n.input) > 4}
    for t in m.graph.initializer:
        if t.name in variances:
            shape = list(numpy_helper.to_array(t).shape)
            t.CopyFrom(numpy_helper.from_array(
                rng.uniform(0.5, 1.5, shape).astype(np.float32), t.name))
    # These files are of IR version 3, where every initializer must also be
    # a graph input; from version 4 on it need not.
    m.ir_version = max(m.ir_version, 4)
    return onnx.shape_inference.infer_shapes(m)


def models(names, rng):
    yield "small_cnn", small_cnn(rng)
    yield "pool_cnn", pool_cnn(rng)
    d = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
    for path in sorted(glob.glob(os.path.join(d, "light_*.onnx"))):
        name = os.path.basename(path)[len("light_"):-len(".onnx")]
        if names and name not in names:
            continue  # not loaded: the weights of the largest take gigabytes
        yield name, with_random_weights(onnx.load(path), rng)


def feeds_of(m, rng):
    inits = {t.name for t in m.graph.initializer}
    feeds = {}
    for i in m.graph.input:
        if i.name in inits:
            continue
        shape = [d.dim_value or 1 for d in i.type.tensor_type.shape.dim]
        feeds[i.name] = rng.standard_normal(shape).astype(np.float32)
    return feeds


def compare(names=(), repeat=5, rounds=3):
    """Rows (model, interpreter seconds or None, ONNX Runtime seconds, note)
    for the models named (all when none are)."""
    S = load_interpreter()
    rng = np.random.default_rng(0)
    rows = []
    for name, m in models(names, rng):
        if names and name not in names:
            continue
        feeds = feeds_of(m, rng)
        data = m.SerializeToString()
        session = ort_one_thread(data)
        reference = session.run(None, feeds)
        ours, theirs, firsts, failed, tiled = [], [], [], None, False
        for _ in range(max(1, rounds)):
            theirs.append(min(timed(lambda: session.run(None, feeds)) for _ in range(repeat)))
            details = {}
            status, error, out = S.run(m, feeds, log_level=0, details=details, runs=1 + repeat)
            if status != 0 and "Invalid input channel" in (error or ""):
                status, out, each = compiled_runs(m, feeds, 1 + repeat)
                details = {"each_run_seconds": each}
                tiled = True
            if status != 0:
                failed = (error or "failed").splitlines()[0][:70]
                break
            first, *later = details["each_run_seconds"]
            firsts.append(first)
            ours.append(min(later))
        if failed is not None:
            rows.append((name, None, min(theirs), failed))
            continue
        worst = max(float(np.max(np.abs(out[o.name].reshape(r.shape) - r)) / (np.max(np.abs(r)) + 1e-12))
                    for o, r in zip(m.graph.output, reference))
        ratios = [a / b for a, b in zip(ours, theirs)]
        rows.append((name, min(ours), min(theirs),
                     f"rounds {min(ratios):.1f}-{max(ratios):.1f}x; first run {min(firsts) * 1e3:.1f} ms; "
                     f"max relative difference {worst:.1e}" + ("; tiled by the compiler (session's inference)"
                                                              if tiled else "")))
    return rows


def compiled_runs(m, feeds, runs):
    """(status, outputs by name, seconds of each run) of the float model run
    as the session's compiler target runs it: compiled once (with the
    optimiser's tiling), then run ``runs`` times."""
    import tempfile

    from bench_host_inference import session

    (x,) = feeds.values()
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "m.onnx")
        onnx.save(m, path)
        q = session(path, work, False, list(x.shape))
        if q is None:
            return 1, None, []
        try:
            q.init_runtime(target="compiler")
            each, out = [], None
            for _ in range(runs):
                start = time.perf_counter()
                out = q.inference([x], "nchw")
                each.append(time.perf_counter() - start)
            if out is None:
                return 1, None, []
            return 0, {o.name: a for o, a in zip(m.graph.output, out)}, each
        finally:
            q.release()


def report(rows):
    print(f"{'model':<16}{'interpreter ms':>16}{'ORT 1 thread ms':>17}{'ratio':>8}  note")
    for name, ours, theirs, note in rows:
        if ours is None:
            print(f"{name:<16}{'-':>16}{theirs * 1e3:>17.2f}{'-':>8}  {note}")
        else:
            print(f"{name:<16}{ours * 1e3:>16.2f}{theirs * 1e3:>17.2f}{ours / theirs:>8.1f}  {note}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3,
                        help="turns of the two sides per model (default 3)")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    unknown_words(parser, args.names, ["small_cnn", "pool_cnn"] + light_model_names())
    for line in thread_report():
        print(line)
    report(compare(args.names, args.repeat, args.rounds))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
