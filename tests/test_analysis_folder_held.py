"""Two accuracy analyses into one output folder at once, by two processes:
the folder is held by the first, and the second is refused naming it, so
that the folder holds the reports and dumps of one model alone."""

import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Builds a chain of ``layers`` convolutions whose tensors carry ``tag`` and
# analyses it into "an"; with "wait" the analysis, once it holds the
# folder, says so in "<tag>.held" and waits for "go" to go on.
SCRIPT = r'''
import os, sys, time
import numpy as np
import onnx
from onnx import helper as h, numpy_helper as nh, TensorProto as T
from qelv import QELV
from qelv.api import simulator

tag, layers, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "wait"
rng = np.random.default_rng(layers)
nodes, inits, prev, c = [], [], "x", 3
for i in range(layers):
    inits.append(nh.from_array((rng.standard_normal((8, c, 3, 3)) * 0.2).astype(np.float32), "w%d" % i))
    nodes.append(h.make_node("Conv", [prev, "w%d" % i], ["%s_c%d" % (tag, i)], pads=[1, 1, 1, 1]))
    nodes.append(h.make_node("Relu", ["%s_c%d" % (tag, i)], ["%s_r%d" % (tag, i)]))
    prev, c = "%s_r%d" % (tag, i), 8
g = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 16, 16])],
                 [h.make_tensor_value_info(prev, T.FLOAT, [1, 8, 16, 16])], inits)
onnx.save(h.make_model(g, opset_imports=[h.make_opsetid("", 12)]), tag + ".onnx")
with open(tag + ".txt", "w") as f:
    for i in range(2):
        np.save("%s%d.npy" % (tag, i), rng.standard_normal((1, 16, 16, 3)).astype(np.float32))
        f.write("%s%d.npy\n" % (tag, i))
q = QELV()
assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
assert q.load_onnx(tag + ".onnx") == 0
assert q.build(do_quantization=True, dataset=tag + ".txt") == 0
if wait:
    analyse = simulator.Simulator.accuracy_analysis

    def held(self, inputs):
        open(tag + ".held", "w").close()
        while not os.path.exists("go"):
            time.sleep(0.05)
        return analyse(self, inputs)

    simulator.Simulator.accuracy_analysis = held
print("analysis", q.accuracy_analysis(inputs=[tag + "0.npy"], output_dir="an", target="compiler"), flush=True)
'''


def _start(folder, tag, layers, wait):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.Popen([sys.executable, "run.py", tag, str(layers), wait], cwd=folder, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_an_output_dir_that_another_analysis_writes_is_refused(tmp_path):
    (tmp_path / "run.py").write_text(SCRIPT)
    first, second = _start(tmp_path, "a", 3, "wait"), None
    try:
        deadline = time.monotonic() + 240
        while not (tmp_path / "a.held").exists():
            assert first.poll() is None and time.monotonic() < deadline, first.stdout.read()
            time.sleep(0.05)
        second = _start(tmp_path, "b", 2, "")
        out, _ = second.communicate(timeout=240)
        (tmp_path / "go").touch()
        first_out, _ = first.communicate(timeout=240)
    finally:
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
    assert "analysis 0" in first_out, first_out
    assert "analysis -1" in out and "The output_dir 'an' is being written by another accuracy analysis" in out, out
    dumped = [name for _, _, files in os.walk(tmp_path / "an") for name in files]
    assert dumped and not [name for name in dumped if "b_" in name]
    assert "a_r2" in (tmp_path / "an" / "error_analysis.txt").read_text()
