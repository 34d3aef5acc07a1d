"""Time of inference on the host through the public session (init_runtime and
inference) beside ONNX Runtime running the float model whole, on the same
inputs: the two small networks of bench_interpreter.py and light architecture
models of onnx/backend/test/data/light/ with random weights (by default
SqueezeNet and ShuffleNet; name others on the command line).

For each model, a float build and an int8 build for zq1530 (calibrated on two
random samples; builds not timed), then:
- the quantisation simulator (init_runtime()): its first inference, which
  builds one session per layer with fake-quantised weights, and the best of
  --repeat later ones (the layer walk with fake-quantised activations);
- the compiler's simulation (init_runtime(target="compiler")): the best of
  --repeat inferences, each compiling the model and running it on the
  compiler's CPU interpreter;
- ONNX Runtime: the best of --repeat runs of one session over the float
  model (as many intra-op threads as the process may use CPUs), the peer.
The note gives the largest difference of the float build's simulator outputs
from ONNX Runtime's, relative to the largest reference value, and the int8
simulator's cosine against the float model.

    python bench/bench_host_inference.py [--repeat N] [model name ...]
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np
import onnx
import onnxruntime as ort

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_interpreter import feeds_of, models  # noqa: E402
from bench_support import load_libqelvc, ort_session  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best(fn, repeat):
    return min(timed(fn)[0] for _ in range(repeat))


def session(path, work, quantise, shape):
    from qelv import QELV

    q = QELV(verbose=False)
    dataset = None
    if quantise:
        rng = np.random.default_rng(1)
        lines = []
        for i in range(2):
            name = os.path.join(work, "cal{}.npy".format(i))
            np.save(name, rng.standard_normal([shape[0], shape[2], shape[3], shape[1]]).astype(np.float32))
            lines.append(name)
        dataset = os.path.join(work, "cal.txt")
        with open(dataset, "w") as f:
            f.write("\n".join(lines) + "\n")
    if q.config(target_platform="zq1530", mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]]) != 0 \
            or q.load_onnx(path) != 0 or q.build(do_quantization=quantise, dataset=dataset) != 0:
        q.release()
        return None
    return q


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    load_libqelvc()
    names = args.names or ["small_cnn", "pool_cnn", "squeezenet", "shufflenet"]
    rng = np.random.default_rng(0)
    rows = []
    for name, m in models(names, rng):
        if name not in names:
            continue
        feeds = feeds_of(m, rng)
        if len(feeds) != 1:
            continue
        (input_name, x), = feeds.items()
        for o in m.opset_import:
            if o.domain in ("", "ai.onnx") and o.version > 12:
                o.version = 12
        peer = ort_session(m.SerializeToString())
        ref = peer.run(None, feeds)[0]
        ort_best = best(lambda: peer.run(None, feeds), args.repeat)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "m.onnx")
            onnx.save(m, path)
            for kind, quantise in (("float", False), ("int8", True)):
                q = session(path, work, quantise, list(x.shape))
                if q is None:
                    rows.append((name, kind, None, None, None, ort_best, "the build failed"))
                    continue
                try:
                    q.init_runtime()
                    first, out = timed(lambda: q.inference([x], "nchw"))
                    later = best(lambda: q.inference([x], "nchw"), args.repeat)
                    if quantise:
                        note = "cosine to float {:.5f}".format(cosine(out[0], ref))
                    else:
                        note = "max relative difference {:.1e}".format(
                            float(np.max(np.abs(out[0].reshape(ref.shape) - ref)) / (np.max(np.abs(ref)) + 1e-12)))
                    q.init_runtime(target="compiler")
                    if q.inference([x], "nchw") is None:
                        compiled = None
                        note += "; the compiled model does not run on the host"
                    else:
                        compiled = best(lambda: q.inference([x], "nchw"), args.repeat)
                    rows.append((name, kind, first, later, compiled, ort_best, note))
                finally:
                    q.release()
    print(f"{'model':<12}{'build':>7}{'sim first ms':>14}{'sim ms':>10}{'compiler ms':>13}{'ORT ms':>9}"
          f"{'sim/ORT':>9}  note")

    def ms(v):
        return "-" if v is None else "{:.1f}".format(v * 1e3)

    for name, kind, first, later, compiled, theirs, note in rows:
        ratio = "-" if later is None else "{:.1f}".format(later / theirs)
        print(f"{name:<12}{kind:>7}{ms(first):>14}{ms(later):>10}{ms(compiled):>13}{theirs * 1e3:>9.2f}"
              f"{ratio:>9}  {note}")


if __name__ == "__main__":
    main()
