"""What the writers' rule costs: the export of the demo model (the int8
build of examples/tiny_cnn for zq1530) and the accuracy analysis of that
model (the quantisation simulator's snapshots, reports and pictures), each
timed over repeated runs into a fresh folder; beside them the same bytes
written by name (open and np.save of the path, the way before the writers'
rule), and the DUMP_Q=1 dumps of one simulator run written by the rule
(write_dump) and by name, and the simulator's inference with and without
DUMP_Q=1, and the exports again with the writers' lock of the name taken
out (what the lock costs). Prints CPU, affinity,
threads and the SIMD form of the native numeric module, then the median
and the spread of each.

    taskset -c 2-14 python bench/bench_writers.py [--exports 200] [--analyses 8]
"""

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEMO = os.path.join(ROOT, "examples", "tiny_cnn")


def _cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def _simd_form():
    try:
        import libvecmath

        return getattr(libvecmath, "simd_form", lambda: "unknown")()
    except Exception as err:  # a module without the query
        return "unknown ({})".format(type(err).__name__)


def _spread(times):
    times = sorted(times)
    return "median {:.3f} ms, min {:.3f}, max {:.3f} (n={})".format(1e3 * statistics.median(times), 1e3 * times[0],
                                                                     1e3 * times[-1], len(times))


def _exports(q, work, count):
    """The times of ``count`` exports of the built model into two names in turn."""
    times = []
    for k in range(count):
        path = os.path.join(work, "m{}.qelv".format(k % 2))
        t = time.perf_counter()
        assert q.export_qelv(path) == 0
        times.append(time.perf_counter() - t)
    return times


def _dumps(q, work, count):
    """The DUMP_Q=1 dumps of one simulator inference: the inference with
    and without them, then the arrays it dumped written again by the rule
    and by name."""
    import numpy as np

    from qelv.api.qelv_utils import write_dump

    assert q.init_runtime(target=None) == 0
    x = np.random.default_rng(0).uniform(-1, 1, (1, 3, 32, 32)).astype(np.float32)
    for flag in ("0", "1"):
        os.environ["DUMP_Q"] = flag
        times = []
        for _ in range(count):
            t = time.perf_counter()
            assert q.inference([x], "nchw") is not None
            times.append(time.perf_counter() - t)
        print("simulator inference, DUMP_Q={}: {}".format(flag, _spread(times)))
    os.environ.pop("DUMP_Q", None)
    folder = os.path.join("dump_q", "simulator")
    arrays = {n: np.load(os.path.join(folder, n)) for n in sorted(os.listdir(folder)) if n.endswith(".npy")}
    total = sum(a.nbytes for a in arrays.values())
    ways = {"write_dump (the writers' rule)": lambda n, a: write_dump(("simulator",), n, lambda f: np.save(f, a)),
            "np.save(path) (by name)": lambda n, a: np.save(os.path.join(folder, n), a)}
    for way, write in ways.items():
        times = []
        for _ in range(count):
            t = time.perf_counter()
            for n, a in arrays.items():
                write(n, a)
            times.append(time.perf_counter() - t)
        print("the {} dumps of one run ({} bytes), {}: {}".format(len(arrays), total, way, _spread(times)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--exports", type=int, default=200)
    parser.add_argument("--analyses", type=int, default=8)
    parser.add_argument("--dumps", type=int, default=30)
    args = parser.parse_args(argv)
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    from qelv import QELV

    print("CPU: {}; affinity {}; OMP_NUM_THREADS={}; vecmath form {}".format(
        _cpu_name(), sorted(os.sched_getaffinity(0)), os.environ.get("OMP_NUM_THREADS"), _simd_form()))
    work = tempfile.mkdtemp(prefix="bench-writers-")
    cwd = os.getcwd()
    os.chdir(work)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[127.5] * 3], std_values=[[127.5] * 3]) == 0
        assert q.load_onnx(os.path.join(DEMO, "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=True, dataset=os.path.join(DEMO, "dataset.txt")) == 0
        size = len(q.qelv_base.qelv_model)
        print("export_qelv of the demo model ({} bytes): {}".format(size, _spread(_exports(q, work, args.exports))))
        # The same exports with the writers' lock of the name taken out (the
        # turn of this process's writers and the lock file beside the name):
        # what the lock costs one writer alone.
        from qelv.api import qelv_utils

        held = qelv_utils._name_held
        qelv_utils._name_held = lambda dfd, name, path: contextlib.nullcontext()
        try:
            times = _exports(q, work, args.exports)
        finally:
            qelv_utils._name_held = held
        print("export_qelv without the name's lock: {}".format(_spread(times)))
        compiled = q.qelv_base.qelv_model
        times = []
        for k in range(args.exports):
            path = os.path.join(work, "n{}.qelv".format(k % 2))
            t = time.perf_counter()
            with open(path, "wb") as f:
                f.write(compiled)
            times.append(time.perf_counter() - t)
        print("the same bytes by name (open(path, 'wb')): {}".format(_spread(times)))
        _dumps(q, work, args.dumps)
        sample = os.path.join(DEMO, "sample_0.png")
        times = []
        for k in range(args.analyses):
            out = os.path.join(work, "analysis")
            shutil.rmtree(out, ignore_errors=True)
            t = time.perf_counter()
            assert q.accuracy_analysis([sample], out, None) == 0
            times.append(time.perf_counter() - t)
        files = sum(len(f) for _, _, f in os.walk(os.path.join(work, "analysis")))
        print("accuracy_analysis of the demo model ({} files): {}".format(files, _spread(times)))
    finally:
        q.release()
        os.chdir(cwd)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
