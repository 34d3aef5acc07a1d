"""The share of operators that an int8 build of each light model leaves to
the CPU on CORVU T4, beside CORVU T3.

Each light architecture model of the onnx package (its constant weights
folded, the others drawn at random) goes through the package's float road
for zq1530 once; the graph it leaves is compiled for both targets by
libqelvc.build, and the operator list of each compiled model (the NPU flag
of every operator) gives the share left to the CPU. A tree other than this
one (an older commit built in its own worktree) is measured with --tree,
so that the figures before and after a change come from one script; with
--before DIR the same run measures that tree too (in a process of its own)
and prints both shares side by side:

    taskset -c 2-14 python bench/bench_t4_cpu_share.py [--tree DIR] [--before DIR] [--models light_resnet50,...]

Besides the light models, "nearest_resize" is a small model of its own (3 x 3
convolutions around a nearest Resize by sizes). Every operator a T4 visit
declines is named in the compiler's log with its reason ("T4 <kind> <output>
stays on the CPU: <reason>"): the script reads the T4 build's log and prints,
for each model, every reason met and how often, and the CPU operators of
kinds whose declines left no reason (kinds the T4 emitter has no visit for
are listed as such).

The builds compile only: no ONNX Runtime, OpenBLAS or OpenMP work is timed
here; the script prints its CPU affinity and those libraries' thread
variables all the same."""
import argparse
import collections
import glob
import json
import os
import re
import subprocess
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


def nearest_resize_model():
    """conv -> relu -> nearest Resize by sizes (8 x 8 to 24 x 16) -> conv."""
    from onnx import TensorProto, helper

    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array((rng.standard_normal((16, 3, 3, 3)) * 0.3).astype(np.float32), "w1"),
             numpy_helper.from_array((rng.standard_normal((8, 16, 3, 3)) * 0.3).astype(np.float32), "w2"),
             numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
             numpy_helper.from_array(np.zeros(0, np.float32), "sc"),
             numpy_helper.from_array(np.array([1, 16, 24, 16], np.int64), "sz")]
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("Resize", ["r", "roi", "sc", "sz"], ["u"], mode="nearest"),
             helper.make_node("Conv", ["u", "w2"], ["y"], pads=[1, 1, 1, 1])]
    g = helper.make_graph(nodes, "nearest_resize", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)],
                                                               ir_version=7))


# The models of the script's own, beside the light ones.
OWN_MODELS = {"nearest_resize": nearest_resize_model}


def random_light_model(name, out_path):
    """The folded light model with random weights (a model of the script's
    own as it is), saved to out_path; its input shape."""
    if name[:-5] in OWN_MODELS:
        m = OWN_MODELS[name[:-5]]()
        onnx.save(m, out_path)
        return [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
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


# The kinds whose T4 visit emits (or declines), and the first kinds of the
# fused operators (ConvRelu, AddRelu, ...).
T4_VISITS = frozenset((
    "Add", "Mul", "Sub", "Max", "AveragePool", "MaxPool", "GlobalAveragePool", "GlobalMaxPool",
    "BatchNormalization", "Concat", "Split", "Slice", "Pad", "Conv", "ConvTranspose", "Reshape", "Transpose",
    "Resize", "cxDataConvert", "Relu", "LeakyRelu", "PRelu", "ThresholdedRelu", "Clip", "Sigmoid", "Tanh",
    "Softplus", "HardSigmoid", "HardSwish", "cxHardSwish", "Elu", "cxGelu", "LpNormalization"))
FUSED_PREFIXES = ("Conv", "Add", "Sub", "Mul", "Max")
DECLINE = re.compile(r"T4 (\w+) (\S+) stays on the CPU: (.*)$")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def captured_build(lib, config, norm, out):
    """lib.build with everything the library writes to the process's stdout
    and stderr caught; (status, the lines written)."""
    sys.stdout.flush()
    sys.stderr.flush()
    with tempfile.TemporaryFile(mode="w+b") as log:
        saved = [os.dup(1), os.dup(2)]
        os.dup2(log.fileno(), 1)
        os.dup2(log.fileno(), 2)
        try:
            status = lib.build(config, norm, out)
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            for fd in saved:
                os.close(fd)
        log.seek(0)
        text = log.read().decode("utf-8", "replace")
    return status, [ANSI.sub("", line) for line in text.splitlines()]


def declines_of(lines):
    """(kind, reason) -> count of the T4 declines in a build's log."""
    found = collections.Counter()
    for line in lines:
        m = DECLINE.search(line)
        if m:
            found[(m.group(1), m.group(3).strip())] += 1
    return found


def shares(lib, QELV, compiled_operators, path, calibration):
    """{target: (operators, left to the CPU, their kinds, T4 declines) or the
    failure}."""
    found = {}
    for target, platform in TARGETS:
        made = road(lib, QELV, path, platform, calibration)
        if made is None:
            found[target] = "the road failed"
            continue
        config, norm, onnx_bytes = made
        config.target = target
        config.dump_dir = ""
        # The T4 visits' declines are warnings, which a build keeps for the
        # caller's log (last_warnings) rather than print.
        config.verbose_level = 1 if target == "CORVU T4" else 0
        out = lib.Model()
        out.onnx_model = onnx_bytes
        status, lines = captured_build(lib, config, norm, out)
        lines += list(getattr(lib, "last_warnings", lambda: [])())
        if status != 0:
            found[target] = "build failed: " + "; ".join(list(lib.last_errors())[:1])
            continue
        ops = compiled_operators(bytes(out.qelv_model)) or []
        cpu = collections.Counter(kind for kind, _, on_npu in ops if not on_npu)
        declines = declines_of(lines) if target == "CORVU T4" else collections.Counter()
        found[target] = (len(ops), sum(cpu.values()), dict(cpu),
                         [[k, r, n] for (k, r), n in sorted(declines.items())])
    return found


def measure(tree, names):
    """{model: {target: result}} of the tree's build."""
    lib, QELV, compiled_operators = load_tree(tree)
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for name in names:
            path = os.path.join(work, name + ".onnx")
            shape = random_light_model(name + ".onnx", path)
            results[name] = shares(lib, QELV, compiled_operators, path, dataset(work, shape))
    return results


def measure_elsewhere(tree, names):
    """measure() of another tree, started in a process of its own (one
    libqelvc a process); a function that waits for it and returns its
    results."""
    cmd = [sys.executable, os.path.abspath(__file__), "--tree", tree, "--json", "--models", ",".join(names)]
    child = subprocess.Popen(cmd, stdout=subprocess.PIPE)

    def results():
        out, _ = child.communicate()
        if child.returncode != 0:
            raise SystemExit("the measurement of %s failed (status %d)" % (tree, child.returncode))
        return json.loads(out.decode().splitlines()[-1])
    return results


def cell(v):
    return v if isinstance(v, str) else "%d of %d (%.0f%%)" % (v[1], v[0], 100.0 * v[1] / max(1, v[0]))


def print_declines(name, t4):
    """The reasons of the T4 declines met, and the CPU kinds left without one."""
    if isinstance(t4, str):
        return
    reasons = collections.Counter()
    for kind, reason, n in t4[3]:
        print("    %-22s %-18s %3d x %s" % (name, kind, n, reason))
        reasons[kind] += n
    for kind, n in sorted(t4[2].items()):
        if reasons.get(kind, 0) >= n:
            continue
        visited = kind in T4_VISITS or kind.startswith(FUSED_PREFIXES)
        why = "no reason logged" if visited else "a kind the T4 emitter has no visit for"
        print("    %-22s %-18s %3d x (%s)" % (name, kind, n - reasons.get(kind, 0), why))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tree", default=HERE, help="the source tree whose build is measured")
    parser.add_argument("--before", default="", help="a tree measured too, as the figures before a change")
    parser.add_argument("--models", default="", help="comma-separated model names (default: all)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    names = [n for n in args.models.split(",") if n] or \
        sorted(os.path.basename(p)[:-5] for p in glob.glob(os.path.join(LIGHT_DIR, "light_*.onnx"))) + \
        sorted(OWN_MODELS)
    tree = os.path.abspath(args.tree)
    if args.json:
        results = measure(tree, names)
        sys.stdout.flush()
        print(json.dumps(results))
        return
    print("CPU affinity: %s; OMP_NUM_THREADS=%s OPENBLAS_NUM_THREADS=%s (compiles only, no inference)" % (
        sorted(os.sched_getaffinity(0)), os.environ.get("OMP_NUM_THREADS", "-"),
        os.environ.get("OPENBLAS_NUM_THREADS", "-")))
    # The other tree is measured beside this one, in its own process.
    waiting = measure_elsewhere(os.path.abspath(args.before), names) if args.before else None
    after = measure(tree, names)
    before = waiting() if waiting else None
    print("tree %s%s" % (tree, "; before: %s" % os.path.abspath(args.before) if before else ""))
    if before:
        print("%-22s %-20s %-20s %-20s %-20s" % ("model", "T4 before", "T4 after", "T3 before", "T3 after"))
    else:
        print("%-22s %-20s %-20s" % ("model", "T4 left to the CPU", "T3 left to the CPU"))
    for name in names:
        t4, t3 = after[name]["CORVU T4"], after[name]["CORVU T3"]
        if before:
            print("%-22s %-20s %-20s %-20s %-20s" % (name, cell(before[name]["CORVU T4"]), cell(t4),
                                                     cell(before[name]["CORVU T3"]), cell(t3)))
        else:
            print("%-22s %-20s %-20s" % (name, cell(t4), cell(t3)))
    print("T4 declines met (model, kind, count x reason):")
    for name in names:
        print_declines(name, after[name]["CORVU T4"])


if __name__ == "__main__":
    main()
