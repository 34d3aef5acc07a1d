"""Ctrl-C in the middle of a build's search ends the build as an interrupt:
the search's threads stop, the process ends by SIGINT (Python's
KeyboardInterrupt), never by an abort of the native runtime, and nothing
half-written is left in the working folder."""

import os
import signal
import subprocess
import sys
import time

import onnx
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A chain of convolutions large enough that each search runs for seconds.
SCRIPT = r'''
import sys
import numpy as np
import onnx
from onnx import helper as h, numpy_helper as nh, TensorProto as T
from qelv import QELV

rng = np.random.default_rng(0)
nodes, inits, prev, c = [], [], "x", 3
for i in range(12):
    inits.append(nh.from_array((rng.standard_normal((16, c, 3, 3)) * 0.2).astype(np.float32), "w%d" % i))
    nodes.append(h.make_node("Conv", [prev, "w%d" % i], ["c%d" % i], pads=[1, 1, 1, 1], name="conv%d" % i))
    nodes.append(h.make_node("Relu", ["c%d" % i], ["r%d" % i], name="relu%d" % i))
    prev, c = "r%d" % i, 16
g = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 64, 64])],
                 [h.make_tensor_value_info(prev, T.FLOAT, [1, 16, 64, 64])], inits)
onnx.save(h.make_model(g, opset_imports=[h.make_opsetid("", 12)]), "m.onnx")
with open("dataset.txt", "w") as f:
    for i in range(16):
        np.save("s%d.npy" % i, rng.standard_normal((1, 64, 64, 3)).astype(np.float32))
        f.write("s%d.npy\n" % i)
q = QELV()
assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                quantized_algorithm=sys.argv[1]) == 0
assert q.load_onnx("m.onnx") == 0
if sys.argv[2] == "build":
    q.build(do_quantization=True, dataset="dataset.txt")
else:
    q.hybrid_quantization_step1(dataset="dataset.txt", proposal=True)
print("the build ended", flush=True)
'''

INPUTS = {"m.onnx", "dataset.txt", "run.py", "log.txt"} | {"s%d.npy" % i for i in range(16)}


@pytest.mark.parametrize("algorithm, step, marker, written", [
    ("mmse", "build", "MmseQuant Step 1/6", set()),
    # A default build, once its graph is taken to the chip's input type.
    ("normal", "build", "The default input dtype of 'x' is changed", set()),
    # Step 1 writes its model and data files whole before the advisor runs.
    ("normal", "proposal", "HybridProposal Step 1/4", {"m.model", "m.data"}),
], ids=["mmse-search", "default", "advisor"])
def test_ctrl_c_in_a_search_ends_the_build_as_an_interrupt(tmp_path, algorithm, step, marker, written):
    (tmp_path / "run.py").write_text(SCRIPT)
    env = dict(os.environ, PYTHONPATH=ROOT)
    with open(tmp_path / "log.txt", "wb") as log:
        proc = subprocess.Popen([sys.executable, "run.py", algorithm, step], cwd=tmp_path, env=env, stdout=log,
                                stderr=subprocess.STDOUT,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            deadline = time.monotonic() + 240
            while marker.encode() not in (tmp_path / "log.txt").read_bytes():
                assert proc.poll() is None and time.monotonic() < deadline, (tmp_path / "log.txt").read_text()
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            status = proc.wait(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    text = (tmp_path / "log.txt").read_text(errors="replace")
    assert status == -signal.SIGINT, text[-3000:]
    assert "KeyboardInterrupt" in text and "terminate called" not in text and "the build ended" not in text
    assert set(os.listdir(tmp_path)) == INPUTS | written
    if written:
        onnx.load(str(tmp_path / "m.model"))
