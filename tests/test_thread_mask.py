"""Under a two-core mask (taskset), the ONNX Runtime sessions of the tests
(``ort_session``), of the toolkit (``runtime_session``) and of onnxruntime's
calibrators (``ort_tools_in_mask``, and the graph differential's own
reference of them) start no thread that may run on a core
outside it: ONNX Runtime's default options pin one thread to every core of
the machine."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from conftest import ort_session, ort_tools_in_mask, threads_outside_mask
from qelv.api.session import runtime_session

rng = np.random.default_rng(0)
w = numpy_helper.from_array(rng.standard_normal((256, 256)).astype(np.float32), "w")
graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [256, 256])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [256, 256])], [w])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
x = rng.standard_normal((256, 256)).astype(np.float32)
kept, seen = [], {}
ours = ort_session(model.SerializeToString())
kept.append(ours)
want = ours.run(None, {"x": x})[0]
seen["tests"] = threads_outside_mask()
toolkit = runtime_session(model)
kept.append(toolkit)
np.testing.assert_allclose(toolkit.run(None, {"x": x})[0], want, rtol=1e-5)
seen["toolkit"] = threads_outside_mask()
import onnxruntime
with ort_tools_in_mask():
    kept.append(onnxruntime.InferenceSession(model.SerializeToString(), onnxruntime.SessionOptions(),
                                             providers=["CPUExecutionProvider"]))
seen["tools"] = threads_outside_mask()
sys.path.insert(0, os.path.join(sys.argv[1], os.pardir, "bench"))
import graph_differential
made, at_made = onnxruntime.InferenceSession, []


class Watched(made):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        at_made.append(threads_outside_mask())


onnxruntime.InferenceSession = Watched
ref = graph_differential.ort_qdq_outputs(model, [x], [[x]])
onnxruntime.InferenceSession = made
seen["bench"] = ref if isinstance(ref, str) else [o for o in at_made if o]
seen["threads"] = ours.get_session_options().intra_op_num_threads
print(json.dumps(seen))
"""


def two_cores():
    """Two cores of this process's mask, leaving cores 0 and 1 (kept for
    timing runs) where the mask has others."""
    usable = sorted(os.sched_getaffinity(0))
    rest = [c for c in usable if c > 1]
    return (rest if len(rest) >= 2 else usable)[:2]


def test_sessions_under_a_two_core_mask_keep_their_threads_in_it():
    cores = two_cores()
    if len(cores) < 2:
        pytest.skip("the process may use one core only")
    env = dict(os.environ)
    env.pop("QELV_THREADS", None)
    out = subprocess.run([sys.executable, "-c", CHILD, HERE], env=env, capture_output=True, text=True, timeout=300,
                         preexec_fn=lambda: os.sched_setaffinity(0, cores))
    assert out.returncode == 0, out.stderr[-3000:]
    seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen == {"tests": {}, "toolkit": {}, "tools": {}, "bench": [], "threads": 2}
