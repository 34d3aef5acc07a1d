"""The host simulation of float builds for zq1530 (libqelvc.simulator: the
compiler's pipeline, then its CPU interpreter over the compiled graph, the
activations in float16) beside ONNX Runtime (one thread) on the same float
models: the two small networks of bench_interpreter.py and the nine
architecture models of onnx/backend/test/data/light/ with random weights.

For each model: the package's build (load_onnx and build without
quantisation, not timed), then the simulator entry as the package calls it
(compilation and host run; best of --repeat) and the compiler's build alone
with the same configuration (best of --repeat); their difference is the
host run. ONNX Runtime: session run with intra- and inter-op threads 1
(best of --repeat). The note gives the largest difference of the dumped
outputs from ONNX Runtime's, relative to the largest reference value.

    python bench/bench_simulation.py [--repeat N] [model name ...]
"""

import argparse
import os
import re
import sys
import tempfile
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_interpreter import feeds_of, models  # noqa: E402
from bench_support import light_model_names, load_libqelvc, ort_one_thread  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402


def compiled(path, work, lib):
    """(config, normalisation, ONNX bytes) of the package's float build."""
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        if q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) != 0 \
                or q.load_onnx(path) != 0 or q.build(do_quantization=False) != 0:
            return None
        base = q.qelv_base
        config = base._compiler_config(lib, base.ir)
        norm = base._compiler_normalize(lib, {})
        config.dump_dir = os.path.join(work, "dumps") + "/"
        config.verbose_level = 4  # the outputs are dumped from this level on
        return config, norm, base.ir.model.SerializeToString()
    finally:
        q.release()


def dumped(directory, name):
    key = "OutputOperator_" + re.sub(r"[/.:]", "_", name)
    for f in os.listdir(directory):
        if re.match(r"^\d+_{}_shape".format(re.escape(key)), f) and f.endswith("_float.npy"):
            return np.load(os.path.join(directory, f))
    return None


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    unknown_words(parser, args.names, ["small_cnn", "pool_cnn"] + light_model_names())
    lib = load_libqelvc()
    rng = np.random.default_rng(0)
    rows = []
    for name, m in models(args.names, rng):
        if args.names and name not in args.names:
            continue
        feeds = feeds_of(m, rng)
        if len(feeds) != 1:
            rows.append((name, None, None, None, "not one image input"))
            continue
        (input_name, x), = feeds.items()
        for o in m.opset_import:
            # The package takes opset 12 at most; the operators of the two
            # small networks mean the same there (the soft-max runs over
            # [1, C, 1, 1]).
            if o.domain in ("", "ai.onnx") and o.version > 12:
                o.version = 12
        session = ort_one_thread(m.SerializeToString())
        reference = session.run(None, feeds)
        ort_best = best(lambda: session.run(None, feeds), args.repeat)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "m.onnx")
            onnx.save(m, path)
            built = compiled(path, work, lib)
            if built is None:
                rows.append((name, None, None, ort_best, "the package's build failed"))
                continue
            config, norm, data = built
            nhwc = [np.ascontiguousarray(x.transpose(0, 2, 3, 1))]
            status = lib.simulator(config, norm, data, nhwc)
            if status != 0:
                rows.append((name, None, None, ort_best, (lib.last_errors() or ["failed"])[0][:70]))
                continue
            worst = 0.0
            for o, r in zip(m.graph.output, reference):
                out = dumped(config.dump_dir, o.name)
                worst = max(worst, float(np.max(np.abs(out.reshape(r.shape) - r)) /
                                         (np.max(np.abs(r)) + 1e-12)))
            config.verbose_level = 0
            sim = best(lambda: lib.simulator(config, norm, data, nhwc), args.repeat)
            model = lib.Model()
            model.onnx_model = data
            build = best(lambda: lib.build(config, norm, model), args.repeat)
            rows.append((name, sim, sim - build, ort_best, f"max relative difference {worst:.1e}"))
    print(f"{'model':<16}{'simulator ms':>14}{'host run ms':>13}{'ORT 1 thread ms':>17}"
          f"{'ratio':>8}  note")
    for name, sim, run, theirs, note in rows:
        if sim is None:
            print(f"{name:<16}{'-':>14}{'-':>13}{(theirs or 0) * 1e3:>17.2f}{'-':>8}  {note}")
        else:
            print(f"{name:<16}{sim * 1e3:>14.1f}{run * 1e3:>13.1f}{theirs * 1e3:>17.2f}"
                  f"{run / theirs:>8.1f}  {note}")


if __name__ == "__main__":
    main()
