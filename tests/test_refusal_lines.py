"""What a user sees on standard error when a step refuses what it was given:
one error line that says what is wrong and what the step takes, as plain
text into a pipe, and no other line. Each case runs in a fresh interpreter
whose standard error is a pipe, as a user's script piped into a file is."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import load_libqelvc

pytestmark = pytest.mark.skipif(load_libqelvc() is None, reason="libqelvc is not built")

SCRIPT = """
    import os, sys
    import numpy as np, onnx
    from onnx import TensorProto as T, helper as h, numpy_helper as nh
    from qelv import QELV

    def model(path, opset=12, dims=(1, 3, 8, 8)):
        graph = h.make_graph([h.make_node("Conv", ["x", "w"], ["y"], name="c")], "g",
                             [h.make_tensor_value_info("x", T.FLOAT, list(dims))],
                             [h.make_tensor_value_info("y", T.FLOAT, None)],
                             [nh.from_array(np.ones((2, 3, 1, 1), np.float32), "w")])
        m = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
        m.ir_version = 7
        onnx.save(m, path)
        return path

    def session():
        q = QELV()
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        return q

    def built():
        q = session()
        assert q.load_onnx(model("m.onnx")) == 0 and q.build(do_quantization=False) == 0
        return q

    case = sys.argv[1]
    if case == "dataset":
        q = session()
        assert q.load_onnx(model("m.onnx")) == 0
    else:
        q = built() if case in ("image", "compilr", "simulator", "Compiler", "zv0710") else None
    # What a step said before the refused call is not looked at.
    print("--", file=sys.stderr, flush=True)
    if case == "target_platform":
        rc = QELV().config(target_platform="zq153")
    elif case == "opset":
        rc = session().load_onnx(model("m18.onnx", 18))
    elif case == "dynamic":
        rc = session().load_onnx(model("md.onnx", 12, (None, 3, 8, 8)))
    elif case == "relative":
        model("r.onnx")
        os.mkdir("sub")
        os.chdir("sub")
        rc = session().load_onnx("r.onnx")
    elif case in ("m.qelv", "m.qelvir"):
        os.mkdir("sub")
        os.chdir("sub")
        rc = QELV().load_qelv(case)
    elif case == "dataset":
        os.mkdir("sub")
        os.chdir("sub")
        rc = q.build(do_quantization=True, dataset="list.txt")
    elif case == "image":
        rc = q.accuracy_analysis(inputs=["missing.jpg"], output_dir="out", target=None)
    else:
        # The host run the user asked for: what it says is no warning.
        assert q.init_runtime() == 0
        rc = q.init_runtime(target=case)
    print("rc", rc)
"""

@pytest.mark.parametrize("case, words", [
    ("target_platform", ["Invalid target_platform 'zq153'!", "zq1410, zq1420, zq1530, zv0710 or zv0720"]),
    ("opset", ["opset 18", "opset 12", "opset_version=12"]),
    ("dynamic", ["[None, 3, 8, 8]", "fixed input dimensions", "input_size_list"]),
    ("relative", ["r.onnx not exists!", "looked for in the folder '{cwd}/sub'"]),
    ("dataset", ["Dataset file list.txt not found!", "looked for in the folder '{cwd}/sub'"]),
    ("m.qelv", ["The QELV model file 'm.qelv' does not exist!", "looked for in the folder '{cwd}/sub'"]),
    ("m.qelvir", ["The QELV model file 'm.qelvir' does not exist!", "looked for in the folder '{cwd}/sub'"]),
    ("image", ["'missing.jpg' does not exist!"]),
    ("compilr", ["'compilr'", "None (the quantisation simulator", "'compiler'", "'zq1530'"]),
    ("simulator", ["'simulator'", "None (the quantisation simulator", "'compiler'"]),
    ("Compiler", ["'Compiler'", "'compiler'"]),
    ("zv0710", ["The 'target' is zv0710, but your config.target_platform is 'zq1530'!"]),
])
def test_a_refusal_is_one_plain_line_naming_what_is_taken(tmp_path, case, words):
    env = dict(os.environ)
    for var in ("QELV_LOG_LEVEL", "DEBUG_COVER_TARGET", "DEBUG_COVER_CONFIG_TARGET"):
        env.pop(var, None)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), case], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.stdout.splitlines()[-1:] == ["rc -1"], proc.stdout + proc.stderr
    assert "\x1b" not in proc.stderr
    said = re.sub(r"\w+ing\s*:\s+\d+%\|[^|\n]*\|[^\]\n]*\]", "", proc.stderr).splitlines()  # progress bars aside
    lines = [line for line in said[said.index("--") + 1:] if line.strip()]
    assert len(lines) == 1 and lines[0].startswith("E "), proc.stderr
    for word in words:
        assert word.format(cwd=os.path.realpath(tmp_path)) in lines[0]
