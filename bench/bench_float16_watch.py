"""What the float16 overflow watch of a host run costs a steady call.

A host run of a float16 build (init_runtime(target="compiler") and the
quantisation simulator, init_runtime()) looks for the first tensor that
float16 made infinite where the inputs are finite. A steady call only
looks at its inputs and outputs; a call whose outputs hold inf or NaN runs
once more, watched (the compiler's interpreter counts the infinities of
every operator's float16 output, the simulator runs layer by layer and
counts those of every layer's), unless a watched run of the same model
found no overflow behind non-finite values in the same places; a build
whose float16 range check found an overflow has every call watched (the
models here have none). This times the steady calls of a
float build of each model with the watch and without it (the session's
_watches_float16 answering False, so neither the interpreter nor the
simulator counts) and ONNX Runtime on one thread running the float model
whole (the peer), by turns: watched, unwatched and unwatched again (their
order changing from turn to turn), then the peer, --repeat times. It
prints the best and the median of each, the watch's cost (the watched
call's best and median over the unwatched one's), the noise (the same of
the second unwatched call over the first) and the watched call's best over
the peer's.

Models: the light architecture models of onnx/backend/test/data/light/
(random weights) named on the command line (default: squeezenet,
shufflenet, resnet50) and "attention" (a 4-head self-attention block of
128 tokens and 256 channels, every tensor between its operators float16).

The run prints the CPU, its SIMD forms, the CPU affinity and the thread
counts first. Pin it to one core for the one-thread comparison:

    taskset -c 5 python bench/bench_float16_watch.py [--repeat N] [--targets compiler,simulator] [--int8] [model ...]

With --int8 the builds are quantised (calibrated on the check input and three
drawn ones): a steady call of such a build whose table keeps layers in
float16 looks at its inputs and outputs as a float16 build's does.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_interpreter import feeds_of, models  # noqa: E402
from bench_support import light_model_names, ort_one_thread, thread_report  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402

DEFAULT_MODELS = ("squeezenet", "shufflenet", "resnet50", "attention")
# The calls of a turn: the watched one, the unwatched one, and the unwatched
# one again (how far two alike calls part on this machine: the noise).
ORDERS = (("watched", "unwatched", "again"), ("unwatched", "again", "watched"), ("again", "watched", "unwatched"))


def attention(rng, tokens=128, width=256, heads=4):
    """softmax(q k^T / sqrt(d)) v of x [1, tokens, width] with its
    projections, four heads."""
    d = width // heads

    def weight(name):
        return numpy_helper.from_array((rng.standard_normal((width, width)) / np.sqrt(width)).astype(np.float32), name)

    def shape(name, values):
        return numpy_helper.from_array(np.array(values, np.int64), name)

    nodes = [helper.make_node("MatMul", ["x", "wq"], ["q"]), helper.make_node("MatMul", ["x", "wk"], ["k"]),
             helper.make_node("MatMul", ["x", "wv"], ["v"])]
    for t in ("q", "k", "v"):
        nodes += [helper.make_node("Reshape", [t, "heads"], [t + "4"]),
                  helper.make_node("Transpose", [t + "4"], [t + "h"],
                                   perm=[0, 2, 3, 1] if t == "k" else [0, 2, 1, 3])]
    nodes += [helper.make_node("MatMul", ["qh", "kh"], ["scores"]),
              helper.make_node("Mul", ["scores", "scale"], ["scaled"]),
              helper.make_node("Softmax", ["scaled"], ["p"], axis=-1),
              helper.make_node("MatMul", ["p", "vh"], ["o"]),
              helper.make_node("Transpose", ["o"], ["ot"], perm=[0, 2, 1, 3]),
              helper.make_node("Reshape", ["ot", "flat"], ["joined"]),
              helper.make_node("MatMul", ["joined", "wo"], ["y"])]
    graph = helper.make_graph(
        nodes, "attention", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, tokens, width])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, tokens, width])],
        initializer=[weight(n) for n in ("wq", "wk", "wv", "wo")] + [
            shape("heads", [1, tokens, heads, d]), shape("flat", [1, tokens, width]),
            numpy_helper.from_array(np.array(1 / np.sqrt(d), np.float32), "scale")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def float_session(path, x, int8=False):
    """A float build of ``path`` for zq1530, or with ``int8`` a quantised one
    calibrated on ``x`` and three drawn inputs like it (the layers that the
    default int8 build keeps in float16 are watched too)."""
    from qelv import QELV

    q = QELV(verbose=False)
    norm = {"mean_values": [[0] * x.shape[1]], "std_values": [[1] * x.shape[1]]} if x.ndim == 4 else {}
    dataset = None
    if int8:
        rng = np.random.default_rng(1)
        dataset = os.path.join(os.path.dirname(path), "dataset.txt")
        with open(dataset, "w") as f:
            for i in range(4):
                sample = x if i == 0 else rng.standard_normal(x.shape).astype(x.dtype)
                name = os.path.join(os.path.dirname(path), "s{}.npy".format(i))
                np.save(name, sample.transpose(0, 2, 3, 1) if sample.ndim == 4 else sample)
                f.write(name + "\n")
    if q.config(target_platform="zq1530", **norm) != 0 or q.load_onnx(path) != 0 or \
            q.build(do_quantization=int8, dataset=dataset) != 0:
        q.release()
        return None
    return q


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*", default=list(DEFAULT_MODELS))
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--targets", default="compiler,simulator")
    parser.add_argument("--int8", action="store_true", help="int8 builds (their float16 layers watched)")
    args = parser.parse_args()
    unknown_words(parser, args.models, ["small_cnn", "pool_cnn", "attention"] + light_model_names())

    from qelv.api.qelv_base import QELVBase

    for line in thread_report():
        print(line)
    print("steady calls of {} build (zq1530), {} turns of watched / unwatched / ONNX Runtime one thread;"
          " best and median in ms".format("an int8" if args.int8 else "a float16", args.repeat))
    print("{:<12} {:<9} {:>15} {:>15} {:>15} {:>15} {:>15} {:>9}".format(
        "model", "target", "watched", "unwatched", "ORT", "watch cost", "noise", "x ORT"))
    rng = np.random.default_rng(0)
    light = [n for n in args.models if n != "attention"]
    chosen = list(models(light, rng)) if light else []
    chosen = [(n, m) for n, m in chosen if n in light]
    if "attention" in args.models:
        chosen.append(("attention", attention(rng)))
    real = QELVBase._watches_float16
    for name, model in chosen:
        x = next(iter(feeds_of(model, rng).values()))
        peer = ort_one_thread(model.SerializeToString())
        feed = {peer.get_inputs()[0].name: x}
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "m.onnx")
            onnx.save(model, path)
            q = float_session(path, x, args.int8)
            if q is None:
                print("{:<12} the {} build failed".format(name, "int8" if args.int8 else "float"))
                continue
            try:
                for target in args.targets.split(","):
                    if q.init_runtime(target=None if target == "simulator" else target) != 0:
                        print("{:<12} {:<9} init_runtime failed".format(name, target))
                        continue
                    layout = "nchw" if x.ndim == 4 else None
                    watched, unwatched, again, theirs = [], [], [], []
                    def ours(watch):
                        QELVBase._watches_float16 = real if watch else (lambda self, inputs: False)
                        try:
                            return timed(lambda: q.inference([x], layout))
                        finally:
                            QELVBase._watches_float16 = real

                    for turn in range(args.repeat + 1):
                        # Which comes first (right after the peer's run)
                        # changes from turn to turn.
                        times = {}
                        for kind in ORDERS[turn % len(ORDERS)]:
                            times[kind] = ours(kind == "watched")
                        c = timed(lambda: peer.run(None, feed))
                        if turn:  # the first call compiles or makes the sessions
                            watched.append(times["watched"])
                            unwatched.append(times["unwatched"])
                            again.append(times["again"])
                            theirs.append(c)
                    med = statistics.median
                    print("{:<12} {:<9} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f} {:>7.2f} {:>+7.1%} {:>+7.1%} "
                          "{:>+7.1%} {:>+7.1%} {:>8.2f}x".format(
                              name, target, min(watched) * 1e3, med(watched) * 1e3, min(unwatched) * 1e3,
                              med(unwatched) * 1e3, min(theirs) * 1e3, med(theirs) * 1e3,
                              min(watched) / min(unwatched) - 1, med(watched) / med(unwatched) - 1,
                              min(again) / min(unwatched) - 1, med(again) / med(unwatched) - 1,
                              min(watched) / min(theirs)), flush=True)
            finally:
                QELVBase._watches_float16 = real
                q.release()


if __name__ == "__main__":
    main()
