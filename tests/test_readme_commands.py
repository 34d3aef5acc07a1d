"""The README's commands that run the project's Python run as typed, in a
shell where nothing but the set-up's defaults is set (no QELV_VENV): each
from a scratch folder that holds the clone's scripts and benchmarks, as the
clone's root does."""
import os
import re
import subprocess
import sys

import onnx
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The ways a README command can begin with the project's Python.
_PYTHON = r"(?:\./scripts/python|\$QELV_VENV/bin/python|~/\.cache/qelv/venv/bin/python)\b"


def readme_commands():
    """The README's commands (in code spans, and lines of code blocks) that
    begin with the project's Python."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    spans = re.findall(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S))
    lines = [line.strip() for block in re.findall(r"```(?:sh|bash)\n(.*?)```", text, flags=re.S)
             for line in block.splitlines()]
    return [c for c in spans + lines if re.match(_PYTHON, c)]


COMMANDS = readme_commands()


def test_the_readme_names_the_project_s_python_where_a_command_needs_it():
    assert any("hub_mobile.export" in c for c in COMMANDS), COMMANDS


DEFAULT_VENV = os.path.join(os.path.expanduser("~"), ".cache", "qelv", "venv")


def _as_user(tmp_path):
    """The environment of a user who took the set-up's defaults, in the
    scratch folder (where this session's environment is elsewhere, it is
    named as the set-up was told)."""
    for name in ("scripts", "bench"):
        os.symlink(os.path.join(ROOT, name), str(tmp_path / name))
    (tmp_path / "my_script.py").write_text("import qelv\nprint('my script ran')\n")
    env = dict(os.environ)
    if os.path.exists(os.path.join(DEFAULT_VENV, "bin", "python")):
        env.pop("QELV_VENV", None)
        env.pop("QELV_CACHE", None)
    return env


@pytest.mark.parametrize("command", COMMANDS)
def test_a_readme_command_of_the_project_s_python_runs_as_typed(tmp_path, command):
    if command.startswith("~") and not os.path.exists(os.path.join(DEFAULT_VENV, "bin", "python")):
        pytest.skip("the set-up's default environment is not there")
    env = _as_user(tmp_path)
    done = subprocess.run(["bash", "-c", command], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, (command, done.stdout[-2000:], done.stderr[-4000:])
    if "hub_mobile.export" in command:
        model = onnx.load(str(tmp_path / "mobilenetv2.onnx"))
        assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [12]
        dims = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
        assert (model.graph.input[0].name, dims) == ("x", [1, 3, 224, 224])
    if "my_script.py" in command:
        assert "my script ran" in done.stdout


# The benchmarks that the README names.
BENCHMARKS = sorted(set(re.findall(r"\bbench/([a-z_0-9]+\.py)\b", open(os.path.join(ROOT, "README.md"),
                                                                      encoding="utf-8").read())) - {"hub_mobile.py"})


@pytest.mark.parametrize("script", BENCHMARKS)
@pytest.mark.parametrize("argument, status", [("--help", 0), ("--bogus", 2)])
def test_a_benchmark_the_readme_names_answers_help_and_refuses_an_option_it_does_not_take(tmp_path, script, argument,
                                                                                         status):
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", script), argument], cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == status, (done.stdout[-2000:], done.stderr[-2000:])
    if status == 0:
        assert done.stdout.startswith("usage: "), done.stdout[:2000]
    else:
        # Nothing ran: no line of a benchmark, only the refusal naming the word.
        assert done.stdout == "" and argument in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert os.listdir(str(tmp_path)) == []


# The package's command lines that the README names ("python -m qelv...").
MODULES = sorted(set(re.findall(r"python -m\s+(qelv(?:\.[a-z_0-9]+)+)", open(os.path.join(ROOT, "README.md"),
                                                                           encoding="utf-8").read())))


def test_the_readme_names_the_package_s_command_lines():
    assert len(MODULES) >= 2, MODULES


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("argument, status", [("--help", 0), ("--bogus", 2)])
def test_a_command_line_of_the_package_answers_help_and_refuses_an_option_it_does_not_take(tmp_path, module, argument,
                                                                                          status):
    done = subprocess.run([sys.executable, "-m", module, argument], cwd=str(tmp_path), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == status, (done.stdout[-2000:], done.stderr[-2000:])
    assert ("usage: " in done.stdout) if status == 0 else ("usage: " in done.stderr), done.stdout + done.stderr
    assert "Traceback" not in done.stderr and os.listdir(str(tmp_path)) == []
