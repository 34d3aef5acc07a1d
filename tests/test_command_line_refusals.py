"""The command lines that the README names refuse bad input as a command
line does: one line on standard error that names the file or the argument,
exit status 1, no traceback, and nothing of the user's replaced."""

import os
import re
import subprocess
import sys

import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ANSI = re.compile(r"\x1b\[[0-9;]*m")

SURGERY = "qelv.base.convertor.onnx_surgery.onnx_surgery"
UPGRADER = "qelv.base.convertor.opset_convertor.opset_upgrader_legacy"


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A working folder with an opset-9 model of input 'input' [1,2,3], a
    FIFO, a folder and a file of the upgrader's default output name."""
    monkeypatch.chdir(tmp_path)
    nodes = [h.make_node("Relu", ["input"], ["r"]), h.make_node("Neg", ["r"], ["y"])]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("input", T.FLOAT, [1, 2, 3])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 2, 3])])
    onnx.save(h.make_model(graph, opset_imports=[h.make_opsetid("", 9)]), "m.onnx")
    os.mkfifo("fifo.onnx")
    os.mkdir("dir.onnx")
    return tmp_path


CASES = [
    (SURGERY, ["--input", "missing.onnx", "--output", "o.onnx"], "'missing.onnx'"),
    (SURGERY, ["--input", "fifo.onnx", "--output", "o.onnx"], "'fifo.onnx' is a FIFO"),
    (SURGERY, ["--input", "dir.onnx", "--output", "o.onnx"], "'dir.onnx' is a directory"),
    (SURGERY, ["--input", "m.onnx", "--output", "o.onnx", "--inputs", "nothing"], "'nothing' is no tensor"),
    (SURGERY, ["--input", "m.onnx", "--output", "o.onnx", "--inputs", "input[1,a,3]"],
     "--inputs 'input[1,a,3]': invalid dimension 'a'"),
    (SURGERY, ["--input", "m.onnx", "--output", "no/o.onnx"], "'no/o.onnx'"),
    (SURGERY, ["--input", "m.onnx", "--output", "fifo.onnx"], "'fifo.onnx' is a FIFO"),
    (SURGERY, ["--input", "m.onnx", "--output", "dir.onnx"], "'dir.onnx' is a directory"),
    (UPGRADER, ["missing.onnx", "--output", "o.onnx"], "'missing.onnx'"),
    (UPGRADER, ["fifo.onnx", "--output", "o.onnx"], "'fifo.onnx' is a FIFO"),
    (UPGRADER, ["dir.onnx", "--output", "o.onnx"], "'dir.onnx' is a directory"),
    (UPGRADER, ["m.onnx", "--output", "no/o.onnx"], "'no/o.onnx'"),
    (UPGRADER, ["m.onnx", "--output", "fifo.onnx"], "'fifo.onnx' is a FIFO"),
    (UPGRADER, ["m.onnx", "--output", "dir.onnx"], "'dir.onnx' is a directory"),
    # The default output name of the working folder: a file of the user's
    # that stands there is never replaced.
    (UPGRADER, ["m.onnx"], "'./tmp.onnx' exists already"),
]


@pytest.mark.parametrize("module, args, named", CASES,
                         ids=["{}-{}".format(c[0].rsplit(".", 1)[1], "-".join(c[1])) for c in CASES])
def test_a_refusal_is_one_line_naming_the_file_or_argument(folder, module, args, named):
    (folder / "tmp.onnx").write_bytes(b"the user's own file")
    before = sorted(os.listdir(folder))
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-m", module] + args, cwd=folder, env=env, capture_output=True,
                          text=True, timeout=300)
    err = _ANSI.sub("", proc.stderr).splitlines()
    assert proc.returncode == 1 and "Traceback" not in proc.stderr, proc.stderr
    assert len(err) == 1 and named in err[0], proc.stderr
    assert sorted(os.listdir(folder)) == before
    assert (folder / "tmp.onnx").read_bytes() == b"the user's own file"
    assert os.listdir(folder / "dir.onnx") == [] and not os.path.exists(folder / "o.onnx")
