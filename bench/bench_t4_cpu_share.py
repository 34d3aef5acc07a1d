"""The share of operators that an int8 build of each light model leaves to
the CPU on CORVU T4, beside CORVU T3.

Each light architecture model of the onnx package (its constant weights
folded, the others drawn at random) goes through the package's float road
for zq1530 once; the graph it leaves is compiled for both targets by
libqelvc.build, and the operator list of each compiled model (the NPU flag
of every operator) gives the share left to the CPU. A tree other than this
one (an older commit built in its own worktree) is measured with --tree,
so that the figures before and after a change come from one script:

    taskset -c 2-14 python bench/bench_t4_cpu_share.py [--tree DIR] [--models light_resnet50,...]

The builds compile only: no ONNX Runtime, OpenBLAS or OpenMP work is timed
here; the script prints its CPU affinity and those libraries' thread
variables all the same."""
import argparse
import glob
import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

from bench_support import LIGHT_DIR, light_model

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# T4 has no chip of its own in the package: its graph is zq1530's road,
# compiled for T4 (as the T4 model tests build it); T3 takes its chip's road.
TARGETS = (("CORVU T4", "zq1530"), ("CORVU T3", "zv0720"))


def load_tree(tree):
    """The qelv package and libqelvc built into ``tree``."""
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(tree, "qelv", "api", "lib", "*", tag, "libqelvc*.so"))
    if not found:
        raise SystemExit("libqelvc is not built in %s (run ./setup.sh there)" % tree)
    sys.path.insert(0, tree)
    sys.path.insert(0, os.path.dirname(found[0]))
    import libqelvc
    from qelv import QELV
    from qelv.api.qelv_base import _compiled_operators

    return libqelvc, QELV, _compiled_operators


def random_light_model(name, out_path):
    """The folded light model with random weights, saved to out_path; its
    input shape."""
    m = light_model(name)
    rng = np.random.default_rng(0)
    shapes = {n.input[1] for n in m.graph.node if n.op_type == "Reshape"}
    for t in m.graph.initializer:
        a = numpy_helper.to_array(t)
        if t.name in shapes:
            a = a.astype(np.int64)
        elif a.dtype == np.float32 and a.ndim == 4:
            a = (rng.standard_normal(a.shape) * np.sqrt(2.0 / np.prod(a.shape[1:]))).astype(np.float32)
        elif a.dtype == np.float32:
            a = rng.uniform(0.05, 0.5, a.shape).astype(np.float32)
        t.CopyFrom(numpy_helper.from_array(a, t.name))
    onnx.save(m, out_path)
    return [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]


def dataset(directory, shape, n=2):
    """A calibration list of n random images (channels last, pixel values)."""
    rng = np.random.default_rng(1)
    names = []
    for i in range(n):
        names.append("s%d.npy" % i)
        image = rng.uniform(0, 255, shape).astype(np.float32)
        np.save(os.path.join(directory, names[-1]), image.transpose(0, 2, 3, 1))
    path = os.path.join(directory, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(names) + "\n")
    return path


def road(lib, QELV, path, platform, calibration):
    """(compiler configuration, normalisation, model bytes) of the int8 road
    for the chip, or None when the road fails."""
    q = QELV(verbose=False)
    try:
        if q.config(target_platform=platform, mean_values=[[127.5] * 3], std_values=[[64.0] * 3]) != 0 or \
                q.load_onnx(path) != 0 or q.build(do_quantization=True, dataset=calibration) != 0:
            return None
        base = q.qelv_base
        with open(base.ir_model_path, "rb") as f:
            onnx_bytes = f.read()
        return base._compiler_config(lib, base.ir), base._compiler_normalize(lib, base.quantizer.quant_tab), \
            onnx_bytes
    finally:
        q.release()


def shares(lib, QELV, compiled_operators, path, calibration):
    """{target: (operators, left to the CPU, their kinds) or the failure}."""
    found = {}
    for target, platform in TARGETS:
        made = road(lib, QELV, path, platform, calibration)
        if made is None:
            found[target] = "the road failed"
            continue
        config, norm, onnx_bytes = made
        config.target = target
        config.dump_dir = ""
        config.verbose_level = 0
        out = lib.Model()
        out.onnx_model = onnx_bytes
        if lib.build(config, norm, out) != 0:
            found[target] = "build failed: " + "; ".join(list(lib.last_errors())[:1])
            continue
        ops = compiled_operators(bytes(out.qelv_model)) or []
        cpu = sorted({kind for kind, _, on_npu in ops if not on_npu})
        found[target] = (len(ops), sum(1 for _, _, on_npu in ops if not on_npu), cpu)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", default=HERE, help="the source tree whose build is measured")
    parser.add_argument("--models", default="", help="comma-separated light model names (default: all)")
    args = parser.parse_args()
    print("CPU affinity: %s; OMP_NUM_THREADS=%s OPENBLAS_NUM_THREADS=%s (compiles only, no inference)" % (
        sorted(os.sched_getaffinity(0)), os.environ.get("OMP_NUM_THREADS", "-"),
        os.environ.get("OPENBLAS_NUM_THREADS", "-")))
    tree = os.path.abspath(args.tree)
    lib, QELV, compiled_operators = load_tree(tree)
    names = [n for n in args.models.split(",") if n] or \
        sorted(os.path.basename(p)[:-5] for p in glob.glob(os.path.join(LIGHT_DIR, "light_*.onnx")))
    print("tree %s" % tree)
    print("%-22s %-26s %-26s  %s" % ("model", "T4 left to the CPU", "T3 left to the CPU", "T4 CPU kinds"))
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            path = os.path.join(work, name + ".onnx")
            shape = random_light_model(name + ".onnx", path)
            found = shares(lib, QELV, compiled_operators, path, dataset(work, shape))

            def cell(v):
                return v if isinstance(v, str) else "%d of %d (%.0f%%)" % (v[1], v[0], 100.0 * v[1] / max(1, v[0]))
            t4 = found["CORVU T4"]
            print("%-22s %-26s %-26s  %s" % (name, cell(t4), cell(found["CORVU T3"]),
                                             "" if isinstance(t4, str) else ", ".join(t4[2])), flush=True)


if __name__ == "__main__":
    main()
