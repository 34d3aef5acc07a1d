"""Peak memory of the MMSE search against the depth of the model.

A layer's bound session keeps the runtime's scratch in an arena over the
candidates of the layer and gives it back on the layer's last run of a pass;
the sessions stay for the next pass. Were the arenas kept, the search's peak
would grow by one arena a layer. Two chains of the same convolution layer
(by default 64 channels over 48 x 48, 3 x 3 kernels, 8 calibration samples),
of two depths, are built int8 for zq1530 with quantized_algorithm="mmse",
each in a child process of its own; the bound: the deeper chain's peak RSS
(VmHWM, from the start of the build) exceeds the shallower one's by at most
BOUND_MB (one layer's im2col scratch is about 5 MB an image by default).
Exits 1 where the bound is not met.

    taskset -c 5 python bench/bench_mmse_memory.py [shallow=2] [deep=8] [channels=64] [side=48]
        [samples=8] [kernel=3] [bound=48]

It prints the CPU, its SIMD forms, the affinity mask and the threads first.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_support import thread_report  # noqa: E402

CHANNELS, SIDE, SAMPLES, KERNEL = 64, 48, 8, 3
BOUND_MB = 48

CHILD = r"""
import json, os, sys
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
sys.path.insert(0, sys.argv[3])
from bench_support import peak_rss_mb, reset_peak_rss
from qelv import QELV

depth, work = int(sys.argv[1]), sys.argv[2]
c, side, n, ks = {channels}, {side}, {samples}, {kernel}
rng = np.random.default_rng(0)
nodes, inits, x = [], [], "x"
for k in range(depth):
    inits.append(numpy_helper.from_array((rng.standard_normal((c, c, ks, ks)) * 0.02).astype(np.float32), "w%d" % k))
    nodes.append(helper.make_node("Conv", [x, "w%d" % k], ["c%d" % k], pads=[ks // 2] * 4))
    nodes.append(helper.make_node("Relu", ["c%d" % k], ["r%d" % k]))
    x = "r%d" % k
graph = helper.make_graph(nodes, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, c, side, side])],
                          [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, c, side, side])], inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
model.ir_version = 7
path = os.path.join(work, "chain.onnx")
onnx.save(model, path)
lines = []
for i in range(n):
    f = os.path.join(work, "s%d.npy" % i)
    np.save(f, rng.uniform(-1, 1, (1, side, side, c)).astype(np.float32))
    lines.append(f)
with open(os.path.join(work, "dataset.txt"), "w") as d:
    d.write("\n".join(lines) + "\n")
q = QELV(verbose=False)
q.config(target_platform="zq1530", quantized_algorithm="mmse", quantized_method="channel",
         mean_values=[[0] * c], std_values=[[1] * c])
assert q.load_onnx(path) == 0
reset_peak_rss()
start = peak_rss_mb()
assert q.build(do_quantization=True, dataset=os.path.join(work, "dataset.txt")) == 0
print(json.dumps({{"start": start, "peak": peak_rss_mb(), "stages": dict(q.qelv_base.build_stages)}}))
q.release()
"""


def measure(depth):
    child = CHILD.format(channels=CHANNELS, side=SIDE, samples=SAMPLES, kernel=KERNEL)
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run([sys.executable, "-c", child, str(depth), work, os.path.dirname(os.path.abspath(__file__))],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit("the build of {} layers failed:\n{}".format(depth, done.stderr[-2000:]))
        return json.loads(done.stdout.strip().splitlines()[-1])


def main(shallow, deep):
    for line in thread_report():
        print(line)
    print("load average: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
    print("chains of Conv {0} x {1} x {1} of {2} x {2} kernels + Relu, {3} samples; peak RSS (VmHWM) from the "
          "build's start".format(CHANNELS, SIDE, KERNEL, SAMPLES))
    peaks = {}
    for depth in (shallow, deep):
        got = measure(depth)
        peaks[depth] = got["peak"] - got["start"]
        print("{:3} layers: peak {:8.1f} MB above the start ({:.1f} MB at the start); calibration {:.1f} s".format(
            depth, peaks[depth], got["start"], got["stages"].get("calibration", float("nan"))))
        sys.stdout.flush()
    grown = peaks[deep] - peaks[shallow]
    print("the peak grew by {:.1f} MB from {} to {} layers; bound {} MB: {}".format(
        grown, shallow, deep, BOUND_MB, "met" if grown <= BOUND_MB else "NOT met"))
    return 0 if grown <= BOUND_MB else 1


if __name__ == "__main__":
    from qelv.api.script_args import script_arguments

    args = dict(a.split("=", 1) for a in script_arguments(__doc__, keys={k: int for k in (
        "shallow", "deep", "channels", "side", "samples", "kernel")} | {"bound": float}))
    CHANNELS, SIDE, SAMPLES, KERNEL = (int(args.get(k, v)) for k, v in (
        ("channels", CHANNELS), ("side", SIDE), ("samples", SAMPLES), ("kernel", KERNEL)))
    BOUND_MB = float(args.get("bound", BOUND_MB))
    sys.exit(main(int(args.get("shallow", 2)), int(args.get("deep", 8))))
