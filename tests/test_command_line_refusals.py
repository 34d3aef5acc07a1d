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


def _scripts():
    """The scripts a user runs: those of examples/, bench/ and scripts/ that
    run as a program."""
    import glob

    found = []
    for pattern in ("examples/*.py", "bench/*.py", "scripts/*.py"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path) as f:
                if 'if __name__ == "__main__":' in f.read():
                    found.append(os.path.relpath(path, ROOT))
    return found


def test_every_script_answers_help_and_refuses_what_it_does_not_take(tmp_path):
    """--help prints the usage and exits 0, an unknown option or word exits 2;
    either way nothing runs (the folder stays empty: the demo's --help ran the
    demo, make_example.py's rewrote the example)."""
    from concurrent.futures import ThreadPoolExecutor

    scripts = _scripts()
    assert {"examples/demo.py", "examples/make_example.py", "bench/bench_mmse_memory.py",
            "bench/readme_fresh_clone.py", "bench/register_readback.py", "scripts/gen_compiler_kinds.py"} <= set(scripts)
    runs = [(s, a) for s in scripts for a in ("--help", "--no-such-option", "nosuchword")]

    def run(case):
        script, arg = case
        work = tmp_path / "{}{}".format(script.replace("/", "_"), arg)
        work.mkdir()
        proc = subprocess.run([sys.executable, "-X", "importtime", os.path.join(ROOT, script), arg], cwd=work,
                              capture_output=True, text=True, timeout=240)
        return case, proc, sorted(os.listdir(work))

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, runs))
    for (script, arg), proc, left in results:
        want = 0 if arg == "--help" else 2
        assert (proc.returncode, left) == (want, []), (script, arg, proc.stdout[-500:], proc.stderr[-500:])
        if arg == "--help":
            assert "usage" in proc.stdout.lower(), (script, proc.stdout[:300])
            # It answers at once: no machine-learning stack is loaded for it.
            heavy = set(re.findall(r"\|\s*(torch|tensorflow|transformers|onnxruntime)$", proc.stderr, re.M))
            assert heavy == set(), (script, heavy)
        else:
            said = "\n".join(line for line in proc.stderr.splitlines() if not line.startswith("import time:"))
            assert "Traceback" not in said, (script, arg, said[-500:])
            assert "error" in said, (script, arg, said[-500:])


@pytest.mark.parametrize("args, named", [
    (["light-small_cnn", "nosuchnet"], "unknown network 'nosuchnet': it takes distilbert-sst2, "),
    (["light-small_cnn", "--platform", "zq1530,zq9999"], "unknown platform 'zq9999': it takes zq1410, "),
])
def test_the_host_agreement_check_refuses_a_network_or_chip_it_does_not_know(tmp_path, args, named):
    """Before anything is built, where an unknown one was reported as not
    checked after the others had been built, with status 0."""
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "host_agreement.py")] + args, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout, os.listdir(tmp_path)) == (2, "", [])
    assert proc.stderr.splitlines()[-1].startswith("host_agreement.py: error: " + named), proc.stderr


@pytest.mark.parametrize("argv, rule, taken", [
    (["4"], dict(words=1, word=float), True),
    (["4", "5"], dict(words=1, word=float), False),
    (["2", "3"], dict(words=2), True),
    (["16", "0"], dict(words=None, word="whole"), False),
    (["16", "1"], dict(words=None, word="whole"), True),
])
def test_a_script_takes_as_many_words_as_it_says_each_of_its_kind(argv, rule, taken, capsys):
    """A script of one word takes one (bench_vecmath's millions), of two
    two; a whole number is above 0. What it does not take ends it with
    status 2 in one line."""
    from qelv.api.script_args import script_arguments, whole

    rule = dict(rule, word=whole) if rule.get("word") == "whole" else rule
    if taken:
        assert script_arguments("", argv, script="s.py", **rule) == argv
        return
    with pytest.raises(SystemExit) as ended:
        script_arguments("", argv, script="s.py", **rule)
    assert ended.value.code == 2 and capsys.readouterr().err.startswith("s.py error: unknown argument " + argv[-1])
