"""setup.sh run twice at once, interrupted, and started by sh, on a small
stand-in of the tree: the real script over a tree whose native build and
package installs are stand-ins that take a second or two. The stand-in
cmake, interpreter and pip write what they did into a log, and record an
overlap when a second one starts in a build directory or an environment
while another is at work there."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL_PYTHON = os.path.join(sys.base_prefix, "bin", "python3.11")

pytestmark = pytest.mark.skipif(shutil.which("flock") is None or not os.path.exists(REAL_PYTHON),
                                reason="needs flock and the base interpreter")

# The build: a build directory that holds .building is being built.
CMAKE = r"""#!/bin/bash
if [ "$1" = --build ]; then
  dir=$2
  echo "build-start $dir" >>"$STANDIN_LOG"
  mkdir "$dir/.building" 2>/dev/null || echo "OVERLAP build $dir" >>"$STANDIN_LOG"
  trap 'rmdir "$dir/.building"; exit 143' TERM INT
  # A daemon that the build starts (a compiler cache's server): it leaves
  # the session and keeps the descriptors it was given.
  [ -z "${STANDIN_DAEMON:-}" ] || setsid -f sh -c 'echo $$ >>"$STANDIN_DAEMON"; exec sleep 300' </dev/null >/dev/null 2>&1
  sleep "${STANDIN_BUILD_SECONDS:-2}" & wait $!
  rmdir "$dir/.building"
  echo "build-end $dir" >>"$STANDIN_LOG"
  exit 0
fi
while [ $# -gt 0 ]; do [ "$1" = -B ] && dir=$2; shift; done
mkdir -p "$dir" && : >"$dir/build.ninja"
echo "configure $dir" >>"$STANDIN_LOG"
"""

# The interpreter that makes environments (QELV_PYTHON); anything else runs
# the real one.
PYTHON = r"""#!/bin/bash
if [ "$1" = -m ] && [ "$2" = venv ]; then
  dir=$3
  echo "venv-start $dir" >>"$STANDIN_LOG"
  mkdir "$dir.making" 2>/dev/null || echo "OVERLAP venv $dir" >>"$STANDIN_LOG"
  trap 'rmdir "$dir.making"; exit 143' TERM INT
  mkdir -p "$dir/bin" "$dir/site"
  sleep 1 & wait $!
  cp "$STANDIN_BIN/venv-python" "$dir/bin/python"
  mkdir -p "$dir/site/pip" && : >"$dir/site/pip/__init__.py"
  rmdir "$dir.making"
  echo "venv-end $dir" >>"$STANDIN_LOG"
  exit 0
fi
exec "$REAL_PYTHON" "$@"
"""

# An environment's interpreter: pip installs stand-ins of what it is asked
# for (pybind11 of the pinned version, the editable tree).
VENV_PYTHON = r"""#!/bin/bash
dir=$(cd "$(dirname "$0")/.." && pwd)
if [ "$1" = -m ] && [ "$2" = pip ]; then
  echo "pip-start $dir" >>"$STANDIN_LOG"
  mkdir "$dir/.pip-running" 2>/dev/null || echo "OVERLAP pip $dir" >>"$STANDIN_LOG"
  trap 'rmdir "$dir/.pip-running"; exit 143' TERM INT
  sleep 1 & wait $!
  previous=
  for a in "$@"; do
    case "$a" in
      pybind11==*)
        mkdir -p "$dir/site/pybind11"
        echo "__version__ = '${a#pybind11==}'" >"$dir/site/pybind11/__init__.py"
        echo "print('/nowhere')" >"$dir/site/pybind11/__main__.py" ;;
    esac
    [ "$previous" = -e ] && echo "$a" >"$dir/site/editable"
    previous=$a
  done
  rmdir "$dir/.pip-running"
  exit 0
fi
PYTHONPATH="$dir/site:$(cat "$dir/site/editable" 2>/dev/null)" exec "$REAL_PYTHON" "$@"
"""


def _tree(base, name):
    """A stand-in clone ``base/name`` with the real setup.sh."""
    root = base / name
    proto = root / "qelv" / "base" / "convertor" / "caffe" / "proto"
    proto.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "setup.sh"), str(root / "setup.sh"))
    (root / "CMakeLists.txt").write_text("")
    (root / "pyproject.toml").write_text("")
    (root / "requirements.txt").write_text("pybind11==3.1.0\n")
    (root / "qelv" / "__init__.py").write_text("")
    (proto / "caffe.proto").write_text("")
    (proto / "caffe_pb2.py").write_text("")
    os.utime(str(proto / "caffe.proto"), (1, 1))
    return root


@pytest.fixture
def standin(tmp_path):
    """(make a clone, its environment, the log of what the stand-ins did)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in [("cmake", CMAKE), ("python", PYTHON), ("venv-python", VENV_PYTHON), ("ccache", "#!/bin/sh\n")]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "standin.log"
    log.write_text("")
    env = dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"]), QELV_PYTHON=str(bin_dir / "python"),
               QELV_CACHE=str(tmp_path / "cache"), QELV_SKIP_APT="1", QELV_JOBS="2", STANDIN_LOG=str(log),
               STANDIN_BIN=str(bin_dir), REAL_PYTHON=REAL_PYTHON, HOME=str(tmp_path))
    for name in ("QELV_VENV", "QELV_BUILD_DIR", "QELV_MXNET_VENV", "QELV_BUILD_TYPE"):
        env.pop(name, None)

    def clone(name, venv):
        root = _tree(tmp_path, name)
        return root, dict(env, QELV_VENV=str(tmp_path / venv))

    return clone, log


def _start(root, env, *command, ci=False):
    """The set-up as a terminal starts it: a process group of its own, Ctrl-C
    not ignored (whatever the test runner's is); or, ``ci``, as a CI job
    runs it: no standard input, Ctrl-C ignored, CI=true."""
    if ci:
        return subprocess.Popen(list(command or ["./setup.sh"]), cwd=str(root), env=dict(env, CI="true"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    return subprocess.Popen(list(command or ["./setup.sh"]), cwd=str(root), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def _until(log, text, timeout=60):
    end = time.time() + timeout
    while text not in log.read_text():
        assert time.time() < end, "the stand-in never did {!r}: {}".format(text, log.read_text())
        time.sleep(0.05)


def _ended(p, timeout=120):
    """The status and the output (its colours taken out) of the set-up ``p``."""
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    return p.returncode, re.sub(r"\x1b\[[0-9;]*m", "", out)


@pytest.mark.parametrize("second_at", ["venv-start", "build-start"])
@pytest.mark.parametrize("ci", [False, True], ids=["terminal", "CI"])
def test_a_second_setup_in_the_clone_waits_for_the_first(standin, second_at, ci):
    clone, log = standin
    root, env = clone("clone", "venv")
    first = _start(root, env, ci=ci)
    _until(log, second_at)
    second = _start(root, env, ci=ci)
    (status1, out1), (status2, out2) = _ended(first), _ended(second)
    assert (status1, status2) == (0, 0), out1 + out2
    assert "waiting: another set-up is working on this clone ({}): pid {}, ./setup.sh of {}".format(
        root, first.pid, root) in out2
    assert "ready" in out2 and "waiting: another" not in out1
    done = log.read_text()
    assert "OVERLAP" not in done
    assert done.count("venv-start {}".format(env["QELV_VENV"])) == 1
    # The second build starts after the first ended.
    builds = [line for line in done.splitlines() if line.startswith("build-")]
    assert [b.split()[0] for b in builds] == ["build-start", "build-end"] * 2


def test_setups_of_two_clones_share_the_mxnet_environment(standin):
    clone, log = standin
    (root_a, env_a), (root_b, env_b) = clone("a", "venv-a"), clone("b", "venv-b")
    first = _start(root_a, env_a)
    _until(log, "venv-start")
    second = _start(root_b, env_b)
    (status1, out1), (status2, out2) = _ended(first), _ended(second)
    assert (status1, status2) == (0, 0), out1 + out2
    done = log.read_text()
    assert "OVERLAP" not in done
    mxnet = os.path.join(env_a["QELV_CACHE"], "venv-mxnet")
    assert done.count("venv-start {}\n".format(mxnet)) == 1
    # Their clones, builds and own environments are apart: neither waits for those.
    for out in (out1, out2):
        assert "working on this clone" not in out and "working on the virtual environment" not in out
    assert done.count("build-end") == 2


@pytest.mark.parametrize("sig, status, said, at", [(signal.SIGINT, 130, "Ctrl-C", "build-start"),
                                                   (signal.SIGTERM, 143, "SIGTERM", "build-start"),
                                                   (signal.SIGINT, 130, "Ctrl-C", "venv-start")])
def test_an_interrupted_setup_says_so_and_resumes(standin, sig, status, said, at):
    clone, log = standin
    root, env = clone("clone", "venv")
    env["STANDIN_BUILD_SECONDS"] = "30"
    p = _start(root, env)
    _until(log, at)
    # Ctrl-C reaches the whole foreground group; SIGTERM the set-up alone.
    if sig == signal.SIGINT:
        os.killpg(p.pid, sig)
    else:
        p.send_signal(sig)
    got, out = _ended(p, timeout=20)
    assert got == status, out
    assert "interrupted ({}): the set-up stopped; run ./setup.sh again and it goes on where it stopped".format(
        said) in out
    assert "native build failed" not in out and "error" not in out
    # What it started is stopped with it: the build goes no further.
    time.sleep(1)
    assert "build-end" not in log.read_text()
    env["STANDIN_BUILD_SECONDS"] = "1"
    again, out = _ended(_start(root, env))
    assert again == 0, out
    done = log.read_text()
    assert "OVERLAP" not in done and done.count("build-end") == 1
    # An environment whose making was cut short is made again; a whole one stays.
    assert done.count("venv-start {}\n".format(env["QELV_VENV"])) == (2 if at == "venv-start" else 1)


def test_sh_runs_it_under_bash(standin):
    clone, log = standin
    root, env = clone("clone", "venv")
    status, out = _ended(_start(root, env, "sh", "setup.sh"))
    assert status == 0, out
    assert "ready: venv {}".format(env["QELV_VENV"]) in out


@pytest.fixture
def daemons(tmp_path):
    """A file the stand-in build's daemons write their pids into; they are
    ended after the test."""
    path = tmp_path / "daemons"
    yield path
    for pid in (path.read_text().split() if path.exists() else []):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_a_lock_that_only_a_daemon_of_an_ended_setup_holds_is_taken_over(standin, daemons):
    clone, log = standin
    root, env = clone("clone", "venv")
    env["STANDIN_DAEMON"] = str(daemons)
    status, out = _ended(_start(root, env))
    assert status == 0, out
    assert daemons.read_text().split(), "the stand-in build started no daemon"
    # The daemon still holds the descriptors of the clone's and the build's locks.
    env.pop("STANDIN_DAEMON")
    status, out = _ended(_start(root, env), timeout=60)
    assert status == 0, out
    assert "only processes that left it (daemons) still hold its lock: it is taken over" in out
    assert log.read_text().count("build-end") == 2


def test_the_build_of_a_killed_setup_is_waited_for(standin):
    """A set-up killed alone (SIGKILL, no trap runs): its build goes on, and a
    second set-up waits for it rather than build in the same directory."""
    clone, log = standin
    root, env = clone("clone", "venv")
    env["STANDIN_BUILD_SECONDS"] = "4"
    first = _start(root, env)
    _until(log, "build-start")
    first.kill()
    first.wait()
    env["STANDIN_BUILD_SECONDS"] = "1"
    status, out = _ended(_start(root, env))
    assert status == 0, out
    assert "(it has ended; a process it started still runs)" in out, out
    done = log.read_text()
    assert "OVERLAP" not in done
    builds = [line.split()[0] for line in done.splitlines() if line.startswith("build-")]
    assert builds == ["build-start", "build-end"] * 2


def test_a_ci_setup_stopped_by_sigterm_says_so(standin):
    clone, log = standin
    root, env = clone("clone", "venv")
    env["STANDIN_BUILD_SECONDS"] = "30"
    p = _start(root, env, ci=True)
    _until(log, "build-start")
    p.send_signal(signal.SIGTERM)
    got, out = _ended(p, timeout=20)
    assert got == 143, out
    assert "interrupted (SIGTERM): the set-up stopped" in out
    time.sleep(1)
    assert "build-end" not in log.read_text()


@pytest.mark.parametrize("command", [["bash", "{root}/setup.sh"], ["sh", "{root}/setup.sh"]])
def test_a_setup_in_a_folder_with_a_space_from_another_folder(standin, tmp_path, command):
    clone, log = standin
    root, env = clone("my clone", "my venv")
    status, out = _ended(_start(tmp_path, env, *[c.format(root=root) for c in command]))
    assert status == 0, out
    assert "ready: venv {}, build {}".format(env["QELV_VENV"], root / "build") in out


def test_a_dependency_build_that_waits_for_another_says_so(tmp_path):
    """Two set-ups sharing a cache build its onnxoptimizer one at a time: the
    second says what it waits for. (No protoc on the PATH ends it once it has
    the lock.)"""
    import fcntl

    script = os.path.join(ROOT, "scripts", "deps", "onnx.sh")
    text = open(script).read()
    tag = "{}-{}".format(re.search(r"^VERSION=(\S+)", text, re.M).group(1),
                         re.search(r"^PATCH_LEVEL=(\S+)", text, re.M).group(1))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "cat", "sha256sum", "cut", "mkdir", "flock", "dirname", "printf"):
        if shutil.which(tool):
            os.symlink(shutil.which(tool), str(bin_dir / tool))
    cache = tmp_path / "cache"
    cache.mkdir()
    with open(str(cache / "onnxopt-{}.lock".format(tag)), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        p = subprocess.Popen(["bash", script], env=dict(PATH=str(bin_dir), QELV_CACHE=str(cache), HOME=str(tmp_path)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        assert p.poll() is None
    out, err = p.communicate(timeout=30)
    assert "waiting: another set-up is building onnxoptimizer {} in {}".format(tag, cache) in err, err
    assert "protoc not found" in err, err
