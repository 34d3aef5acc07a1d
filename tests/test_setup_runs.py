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
import stat
import subprocess
import sys
import tempfile
import threading
import time
import fcntl

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL_PYTHON = os.path.join(sys.base_prefix, "bin", "python3.11")

# The least CMake that the tree builds with.
with open(os.path.join(ROOT, "CMakeLists.txt")) as _f:
    LEAST_CMAKE = re.search(r"^cmake_minimum_required\(VERSION ([0-9.]+)", _f.read(), re.M).group(1)

pytestmark = pytest.mark.skipif(shutil.which("flock") is None or not os.path.exists(REAL_PYTHON),
                                reason="needs flock and the base interpreter")

# The build: a build directory that holds .building is being built. Its
# version is the tree's least (STANDIN_CMAKE_VERSION, the whole first line of
# cmake --version, for another).
CMAKE = r"""#!/bin/bash
if [ "$1" = --version ]; then
  echo "${STANDIN_CMAKE_VERSION-cmake version $LEAST_CMAKE}"
  exit 0
fi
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
# The test run (scripts/test) in this environment: its build check finds
# everything, and pytest says what it was given.
if [ "$1" = tests/build_parts.py ]; then exit 0; fi
if [ "$1" = -m ] && [ "$2" = pytest ]; then
  echo "pytest-start $*" >>"$STANDIN_LOG"
  sleep "${STANDIN_TEST_SECONDS:-0}" & wait $!
  echo "pytest-end" >>"$STANDIN_LOG"
  exit 0
fi
PYTHONPATH="$dir/site:$(cat "$dir/site/editable" 2>/dev/null)" exec "$REAL_PYTHON" "$@"
"""

# The native tests of scripts/test.
CTEST = r"""#!/bin/bash
echo "ctest-start" >>"$STANDIN_LOG"
sleep "${STANDIN_TEST_SECONDS:-0}" & wait $!
echo "ctest-end" >>"$STANDIN_LOG"
"""


def _tree(base, name):
    """A stand-in clone ``base/name`` with the real setup.sh."""
    root = base / name
    proto = root / "qelv" / "base" / "convertor" / "caffe" / "proto"
    proto.mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "setup.sh"), str(root / "setup.sh"))
    (root / "scripts").mkdir()
    for name in ("locks.sh", "files.py", "test", "env.sh", "args.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), str(root / "scripts" / name))
    shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), str(root / "CMakeLists.txt"))
    (root / "pyproject.toml").write_text("")
    (root / "requirements.txt").write_text("pybind11==3.1.0\n")
    (root / "qelv" / "__init__.py").write_text("")
    # The quoting rule that files.py loads by its path.
    (root / "qelv" / "api").mkdir()
    shutil.copy(os.path.join(ROOT, "qelv", "api", "quoting.py"), str(root / "qelv" / "api" / "quoting.py"))
    (proto / "caffe.proto").write_text("")
    (proto / "caffe_pb2.py").write_text("")
    os.utime(str(proto / "caffe.proto"), (1, 1))
    return root


@pytest.fixture
def standin(tmp_path):
    """(make a clone, its environment, the log of what the stand-ins did)."""
    return _standin(tmp_path)


def _standin(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in [("cmake", CMAKE), ("python", PYTHON), ("venv-python", VENV_PYTHON), ("ccache", "#!/bin/sh\n"),
                       ("ctest", CTEST)]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    log = tmp_path / "standin.log"
    log.write_text("")
    env = dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"]), QELV_PYTHON=str(bin_dir / "python"),
               QELV_CACHE=str(tmp_path / "cache"), QELV_SKIP_APT="1", QELV_JOBS="2", STANDIN_LOG=str(log),
               STANDIN_BIN=str(bin_dir), REAL_PYTHON=REAL_PYTHON, HOME=str(tmp_path), LEAST_CMAKE=LEAST_CMAKE)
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


def _said(p, text, timeout=60):
    """The output (its colours taken out) of the set-up ``p`` up to the line
    that says ``text``; a set-up that never says it is ended after
    ``timeout`` seconds."""
    stuck = threading.Timer(timeout, os.killpg, [p.pid, signal.SIGKILL])
    stuck.start()
    try:
        out = ""
        while text not in out:
            line = p.stdout.readline()
            assert line, "the set-up never said {!r}: {}".format(text, out)
            out += re.sub(r"\x1b\[[0-9;]*m", "", line)
        return out
    finally:
        stuck.cancel()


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


def _below(version):
    """A version just below ``version`` (3.20 -> 3.19.99)."""
    major, minor = (int(v) for v in version.split(".")[:2])
    return "{}.{}.99".format(major, minor - 1) if minor else "{}.99.99".format(major - 1)


# A CMake older than the tree's least, or one that does not say its version,
# is refused in one line naming what the build needs, before anything is
# configured or built; the least itself builds, and the configuration names it.
# Versions compare by their numbers: 3.9.6 is older than 3.20, though its
# text sorts after it.
@pytest.mark.parametrize("says, refused", [
    ("cmake version " + _below(LEAST_CMAKE), "; {cmake} is " + _below(LEAST_CMAKE)),
    ("cmake version 3.9.6", "; {cmake} is 3.9.6"),
    ("", "; {cmake} is of a version it does not say"),
    ("cmake version " + LEAST_CMAKE, None),
], ids=["older", "older of a one-digit minor", "unsaid", "the least"])
def test_a_cmake_older_than_the_tree_s_least_is_refused(standin, says, refused):
    clone, log = standin
    root, env = clone("clone", "venv")
    env["STANDIN_CMAKE_VERSION"] = says
    done = subprocess.run(["./setup.sh"], cwd=str(root), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=120)
    cmake = shutil.which("cmake", path=env["PATH"])
    if refused is None:
        assert done.returncode == 0, done.stdout + done.stderr
        assert "(Release, CMake {}, {})\n".format(LEAST_CMAKE, cmake) in done.stdout, done.stdout
        assert "configure " in log.read_text()
        return
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == "[setup] error: the native build needs CMake {} or newer{}\n".format(
        LEAST_CMAKE, refused.format(cmake=cmake)), done.stderr
    assert log.read_text() == "", log.read_text()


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


@pytest.mark.parametrize("spelled", ["{tmp}/sub/../venv", "{tmp}/link", "{tmp}//venv/"])
def test_setups_that_name_one_environment_two_ways_take_turns(standin, tmp_path, spelled):
    # Two clones whose QELV_VENV names one folder: as it stands, and through
    # a folder and its parent, a link or doubled and trailing slashes. The
    # environment is made once, by one set-up at a time.
    clone, log = standin
    (tmp_path / "sub").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "venv")
    (root_a, env_a), (root_b, env_b) = clone("a", "venv"), clone("b", "venv")
    env_b["QELV_VENV"] = spelled.format(tmp=tmp_path)
    first = _start(root_a, env_a)
    _until(log, "venv-start")
    second = _start(root_b, env_b)
    (status1, out1), (status2, out2) = _ended(first), _ended(second)
    assert (status1, status2) == (0, 0), out1 + out2
    done = log.read_text()
    assert "OVERLAP" not in done, done
    assert len([line for line in done.splitlines() if line.startswith("venv-start") and "mxnet" not in line]) == 1
    assert "waiting: another set-up is working on the virtual environment" in out2, out2


def test_the_build_of_a_killed_setup_is_waited_for(standin):
    """A set-up killed alone (SIGKILL, no trap runs): its build goes on, and a
    second set-up waits for it rather than build in the same directory."""
    clone, log = standin
    root, env = clone("clone", "venv")
    # Long enough for the second to look at the lock again and again: the
    # build is of the killed set-up's own session, never a daemon's.
    env["STANDIN_BUILD_SECONDS"] = "12"
    first = _start(root, env)
    _until(log, "build-start")
    first.kill()
    first.wait()
    env["STANDIN_BUILD_SECONDS"] = "1"
    status, out = _ended(_start(root, env))
    assert status == 0, out
    # It says what it waits on (the build the killed one started) and where
    # that build's output goes.
    said = re.search(r"\(it has ended; a process it started still runs: (.*)\)\n", out)
    assert said, out
    assert re.search(r"pid \d+, [^;]*cmake --build \S*build -j 2, whose output goes to a pipe", said.group(1)), out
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
    for tool in ("bash", "cat", "sha256sum", "cut", "mkdir", "flock", "dirname", "printf", "stat"):
        if shutil.which(tool):
            os.symlink(shutil.which(tool), str(bin_dir / tool))
    os.symlink(REAL_PYTHON, str(bin_dir / "python3"))
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "locks").mkdir()
    with open(str(cache / "locks" / "onnxopt-{}.lock".format(tag)), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        p = subprocess.Popen(["bash", script], env=dict(PATH=str(bin_dir), QELV_CACHE=str(cache), HOME=str(tmp_path)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(2)
        assert p.poll() is None
    out, err = p.communicate(timeout=30)
    assert "waiting: another set-up is building onnxoptimizer {} in {}".format(tag, cache) in err, err
    assert "protoc not found" in err, err


def _steps(log, *kinds):
    """The lines of the stand-in log that begin with one of ``kinds``, by their first word."""
    return [line.split()[0] for line in log.read_text().splitlines() if line.startswith(kinds)]


def test_setups_of_one_clone_with_two_caches_take_turns(standin, tmp_path):
    clone, log = standin
    root, env = clone("clone", "venv")
    other = dict(env, QELV_CACHE=str(tmp_path / "cache-2"), QELV_VENV=str(tmp_path / "venv-2"))
    first = _start(root, env)
    _until(log, "build-start")
    second = _start(root, other)
    (status1, out1), (status2, out2) = _ended(first), _ended(second)
    assert (status1, status2) == (0, 0), out1 + out2
    assert "waiting: another set-up is working on this clone ({}): pid {}, ./setup.sh of {}".format(
        root, first.pid, root) in out2
    assert "its output goes to a pipe" in out2
    assert "OVERLAP" not in log.read_text()
    assert _steps(log, "build-") == ["build-start", "build-end"] * 2


def _test_run(root, env, *args):
    return subprocess.Popen(["./scripts/test"] + list(args), cwd=str(root), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)


@pytest.mark.parametrize("first_is", ["test run", "set-up"])
def test_a_setup_and_a_test_run_of_one_clone_take_turns(standin, first_is):
    clone, log = standin
    root, env = clone("clone", "venv")
    status, out = _ended(_start(root, env))
    assert status == 0, out
    (root / "build" / "CTestTestfile.cmake").write_text("")
    env = dict(env, STANDIN_TEST_SECONDS="3", STANDIN_BUILD_SECONDS="3")
    if first_is == "test run":
        first = _test_run(root, env)
        _until(log, "ctest-start")
        second = _start(root, env)
    else:
        first = _start(root, env)
        end = time.time() + 60
        while _steps(log, "build-start").count("build-start") < 2:
            assert time.time() < end, log.read_text()
            time.sleep(0.05)
        second = _test_run(root, env)
    (status1, out1), (status2, out2) = _ended(first), _ended(second)
    assert (status1, status2) == (0, 0), out1 + out2
    steps = _steps(log, "build-", "ctest-", "pytest-")
    if first_is == "test run":
        assert re.search(r"waiting: a test run is using this clone \({}\): pid {}, \S*bash \./scripts/test; its output "
                         r"goes to a pipe".format(re.escape(str(root)), first.pid), out2), out2
        assert steps[2:] == ["ctest-start", "ctest-end", "pytest-start", "pytest-end", "build-start", "build-end"]
    else:
        assert "[test] waiting: another set-up is working on this clone ({}): pid {}, ./setup.sh of {}".format(
            root, first.pid, root) in out2, out2
        assert steps[2:] == ["build-start", "build-end", "ctest-start", "ctest-end", "pytest-start", "pytest-end"]


@pytest.mark.parametrize("where", ["clone", "elsewhere"])
@pytest.mark.parametrize("given, runs", [
    ([], ["{root}/tests"]),
    (["tests/test_a.py"], ["{root}/tests/test_a.py"]),
    (["tests/test_a.py::test_one", "-k", "tests/x", "tests/b"], ["{root}/tests/test_a.py::test_one", "-k", "tests/x",
                                                                 "{root}/tests/b"]),
    (["{root}/tests/test_a.py"], ["{root}/tests/test_a.py"]),
    (["-k", "one"], ["{root}/tests", "-k", "one"]),
    (["--tb", "short", "-x"], ["{root}/tests", "--tb", "short", "-x"]),
    (["tests", "--tb", "line"], ["{root}/tests", "--tb", "line"]),
    (["-k", "one", "--ignore", "tests/b", "--ignore=tests/c"], ["{root}/tests", "-k", "one", "--ignore",
                                                                "{root}/tests/b", "--ignore={root}/tests/c"]),
    # A test file named by its name alone, standing here or not, is a path.
    (["test_a.py", "--tb", "line"], ["{here}/test_a.py", "--tb", "line"]),
    (["test_a.py::test_one"], ["{here}/test_a.py::test_one"]),
])
def test_the_test_command_runs_the_tests_it_is_given(standin, tmp_path, where, given, runs):
    clone, log = standin
    root, env = clone("clone", "venv")
    status, out = _ended(_start(root, env))
    assert status == 0, out
    (root / "build" / "CTestTestfile.cmake").write_text("")
    (root / "tests").mkdir()
    here = root if where == "clone" else tmp_path
    args = [a.format(root=root) for a in given]
    if where == "elsewhere":
        args = [os.path.join(str(root), a) if (a == "tests" or a.startswith("tests/")) and previous != "-k" else
                a.replace("=tests/", "={}/tests/".format(root)) for previous, a in zip([None] + args, args)]
    p = subprocess.Popen([str(root / "scripts" / "test")] + args, cwd=str(here), env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    status, out = _ended(p)
    assert status == 0, out
    ran = [line for line in log.read_text().splitlines() if line.startswith(("pytest-start", "ctest-start"))]
    pytest_args = ran[-1].split()
    assert pytest_args[pytest_args.index(str(root)) + 1:][-len(runs):] == [r.format(root=root, here=here)
                                                                          for r in runs], ran
    # The native tests run when no path is given.
    given_paths = [a for previous, a in zip([None] + args, args) if previous not in ("-k", "--ignore")
                   and (a == "tests" or a.startswith(("tests/", "/")) or a.split("::")[0].endswith(".py"))]
    assert ("ctest-start" in ran) == (not given_paths), ran


def _venv_lock(env):
    import hashlib
    digest = hashlib.sha256((os.path.realpath(env["QELV_VENV"]) + "\n").encode()).hexdigest()[:16]
    return "venv-{}.lock".format(digest)


AS_ROOT = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                             reason="gives a folder to another user (needs root)")


# (what is planted, where, status, what the set-up says). The lock folders are
# the set-up's own: a link or a pipe planted in them is refused, naming it,
# or (the owner line, which only says who waits) left alone; nothing is
# written outside and nothing blocks.
@pytest.mark.parametrize("plant, status, said", [
    ("sound", 0, "ready"),
    ("owner-link", 0, "ready"),
    ("lock-link", 1, "[setup] error: the lock {cache}/locks/{lock} is a symbolic link; use a cache of your own: "
                     "QELV_CACHE="),
    ("lock-fifo", 1, "[setup] error: the lock {cache}/locks/{lock} is a named pipe; use a cache of your own: "
                     "QELV_CACHE="),
    ("locks-link", 1, "[setup] error: {cache}/locks is a symbolic link, not a folder of the set-up; use a cache of "
                      "your own: QELV_CACHE="),
    ("clone-fifo", 1, "[setup] error: the lock {root}/.qelv-locks/clone.lock is a named pipe; remove what stands at "
                      "{root}/.qelv-locks"),
    ("build-locks-file", 1, "[setup] error: {root}/build/.qelv-locks is a regular file, not a folder"),
    # A lock folder that others may write: ours gets the sticky bit; another
    # user's without it is refused (its locks could be swapped), with it taken.
    ("locks-open", 0, "ready"),
    pytest.param("locks-open-another", 1, "[setup] error: {cache}/locks may be written by every user but lacks the "
                 "sticky bit: any of them could swap its files; use a cache of your own: QELV_CACHE=",
                 marks=AS_ROOT),
    pytest.param("locks-sticky-another", 0, "ready", marks=AS_ROOT),
])
def test_what_stands_in_the_lock_folders_is_never_followed(standin, tmp_path, plant, status, said):
    clone, log = standin
    root, env = clone("clone", "venv")
    cache, lock = env["QELV_CACHE"], _venv_lock(env)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "file").write_text("kept\n")
    os.makedirs(os.path.join(cache, "locks"))
    at = os.path.join(cache, "locks", lock)
    if plant == "sound":
        open(at, "w").close()
        open(at + ".owner", "w").close()
    elif plant == "owner-link":
        os.symlink(str(outside / "file"), at + ".owner")
    elif plant == "lock-link":
        os.symlink(str(outside / "file"), at)
    elif plant == "lock-fifo":
        os.mkfifo(at)
    elif plant == "locks-link":
        os.rmdir(os.path.join(cache, "locks"))
        os.symlink(str(outside), os.path.join(cache, "locks"))
    elif plant == "clone-fifo":
        (root / ".qelv-locks").mkdir()
        os.mkfifo(str(root / ".qelv-locks" / "clone.lock"))
    elif plant == "build-locks-file":
        (root / "build").mkdir()
        (root / "build" / ".qelv-locks").write_text("")
    elif plant.startswith("locks-"):
        os.chmod(os.path.join(cache, "locks"), 0o1777 if "sticky" in plant else 0o777)
        if plant.endswith("another"):
            os.chown(os.path.join(cache, "locks"), 65534, 65534)
    got, out = _ended(_start(root, env), timeout=60)
    assert got == status, out
    assert said.format(cache=cache, lock=lock, root=root) in out, out
    assert "Permission denied" not in out and "line " not in out
    assert os.listdir(str(outside)) == ["file"] and (outside / "file").read_text() == "kept\n"
    if plant == "locks-open":
        assert os.stat(os.path.join(cache, "locks")).st_mode & 0o7777 == 0o1777


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("setpriv") is None
                    or not os.path.exists("/usr/bin/python3.11"),
                    reason="runs a set-up as another user (needs root and setpriv)")
@pytest.mark.parametrize("locks_made_by", ["the set-up", "an older set-up (umask 022)"])
def test_a_cache_shared_by_two_users(locks_made_by):
    """A set-up of one user, then one of another user with the same cache
    (a folder both may write): the second takes the locks the first made;
    where the lock folder is one that only its maker may write, the second
    ends naming it and the way out. (In a folder that both users may pass.)"""
    base = tempfile.mkdtemp(prefix="qelv-two-users.", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        import pathlib
        clone, log = _standin(pathlib.Path(base))
        _two_users(clone, log, pathlib.Path(base), locks_made_by)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def _shared_standin(base):
    """The stand-in tools of ``_standin`` in ``base``, which it and the log
    open to every user, as a folder that two users share is."""
    os.chmod(str(base), 0o777)
    clone, log = _standin(base)
    os.chmod(str(log), 0o666)
    return clone, log


def _other_users_clone(clone, base, venv="venv-b"):
    """A clone ``clone-b`` of the other user (uid 65534), its home in
    ``base``, with the environment for its set-up (the system's
    interpreter: the test runner's may be its user's alone)."""
    root_b, env_b = clone("clone-b", venv)
    home_b = base / "home-b"
    home_b.mkdir()
    for d, _, names in os.walk(str(root_b)):
        os.chown(d, 65534, 65534)
        for n in names:
            os.chown(os.path.join(d, n), 65534, 65534)
    os.chown(str(home_b), 65534, 65534)
    env_b = dict(env_b, HOME=str(home_b), REAL_PYTHON="/usr/bin/python3.11",
                 PATH="{}:/usr/local/bin:/usr/bin:/bin".format(env_b["STANDIN_BIN"]))
    return root_b, env_b


def _as_other_user(root_b, env_b):
    return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "./setup.sh"],
                            cwd=str(root_b), env=env_b, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)


def _two_users(clone, log, tmp_path, locks_made_by):
    root, env = clone("clone", "venv")
    os.makedirs(env["QELV_CACHE"])
    os.chmod(env["QELV_CACHE"], 0o777)
    os.chmod(str(log), 0o666)
    if locks_made_by == "the set-up":
        status, out = _ended(_start(root, env))
        assert status == 0, out
    else:
        os.makedirs(os.path.join(env["QELV_CACHE"], "locks"), 0o755)
    # The other user: a clone and an environment of its own.
    root_b, env_b = _other_users_clone(clone, tmp_path)
    os.chown(str(tmp_path), 0, 0)
    os.chmod(str(tmp_path), 0o777)
    status, out = _ended(_as_other_user(root_b, env_b))
    if locks_made_by == "the set-up":
        assert status == 0, out
        assert "ready" in out
    else:
        assert status == 1, out
        assert "[setup] error: cannot make the lock {}/locks/{}: Permission denied; use a cache of your own: " \
               "QELV_CACHE=".format(env["QELV_CACHE"], _venv_lock(env_b)) in out, out


@pytest.mark.parametrize("script, args, said", [("test", ["tests/test_a.py"], "== Python tests (the paths given)"),
                                                ("demo", [], "[demo] working directory")])
def test_sh_runs_the_scripts_under_bash(standin, tmp_path, script, args, said):
    clone, log = standin
    root, env = clone("clone", "venv")
    status, out = _ended(_start(root, env))
    assert status == 0, out
    (root / "build" / "CTestTestfile.cmake").write_text("")
    shutil.copy(os.path.join(ROOT, "scripts", "demo"), str(root / "scripts" / "demo"))
    done = subprocess.run(["sh", "scripts/" + script] + args, cwd=str(root), env=dict(env, QELV_DEMO_DIR=str(
        tmp_path / "demo")), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert said in done.stdout, done.stdout
    assert "pipefail" not in done.stdout and "Bad substitution" not in done.stdout


# A machine without python3 (a fresh Debian): the set-up has apt-get install
# it before anything else; where it may not use apt-get, it says what to do.
APT_GET = r"""#!/bin/bash
echo "apt-get $*" >>"$STANDIN_LOG"
case " $* " in *" install "*" python3 "*) ln -sf "$REAL_PYTHON" "$STANDIN_LATER/python3" ;; esac
"""


@pytest.mark.parametrize("python3, skip_apt, status, said, installs", [
    ("there", "0", 0, "ready", []),
    ("missing", "0", 0, "installing python3 first", ["python3"]),
    ("missing", "1", 1, "[setup] error: the set-up needs python3 to start: install it first", []),
])
def test_a_machine_without_python3(standin, tmp_path, python3, skip_apt, status, said, installs):
    clone, log = standin
    root, env = clone("clone", "venv")
    # The system's commands but python's; python3 where apt-get puts it.
    system, later = tmp_path / "system", tmp_path / "later"
    system.mkdir()
    later.mkdir()
    for folder in ("/usr/local/bin", "/usr/bin", "/bin"):
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.startswith("python") and not (system / name).exists():
                os.symlink(os.path.join(folder, name), str(system / name))
    for name, text in [("apt-get", APT_GET), ("sudo", '#!/bin/sh\nexec "$@"\n'),
                       ("dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n")]:
        (system / name).unlink() if (system / name).exists() else None
        (system / name).write_text(text)
        (system / name).chmod(0o755)
    if python3 == "there":
        os.symlink(REAL_PYTHON, str(later / "python3"))
    env = dict(env, PATH="{}:{}:{}".format(env["STANDIN_BIN"], system, later), QELV_SKIP_APT=skip_apt,
               STANDIN_LATER=str(later))
    got, out = _ended(_start(root, env))
    assert got == status, out
    assert said in out, out
    asked = [line.split(" install ", 1)[1].split()[-1] for line in log.read_text().splitlines()
             if line.startswith("apt-get") and " install " in line]
    assert asked == installs, log.read_text()


# (what stands at the owner line of a lock that is held, what the wait says).
# The line is read only as a regular file of the lock folder: a pipe there
# never blocks the wait, a link is never read through.
@pytest.mark.parametrize("owner, said", [
    ("sound", "waiting: another set-up is working on the virtual environment {venv}: pid {pid}, ./setup.sh of "
              "elsewhere"),
    ("fifo", "waiting: another set-up is working on the virtual environment {venv}: a set-up that has not said "
             "which it is"),
    ("link", "waiting: another set-up is working on the virtual environment {venv}: a set-up that has not said "
             "which it is"),
])
def test_the_owner_line_of_a_held_lock_is_read_as_a_file_of_its_own(standin, tmp_path, owner, said):
    clone, log = standin
    root, env = clone("clone", "venv")
    locks = os.path.join(env["QELV_CACHE"], "locks")
    os.makedirs(locks)
    at = os.path.join(locks, _venv_lock(env))
    line = "pid {}, ./setup.sh of elsewhere, since now, session {}\n".format(os.getpid(), os.getsid(0))
    outside = tmp_path / "outside"
    outside.write_text("an outside file's own words\n" * 1000)
    if owner == "sound":
        (tmp_path / "owner").write_text(line)
        os.rename(str(tmp_path / "owner"), at + ".owner")
    elif owner == "fifo":
        os.mkfifo(at + ".owner")
    else:
        os.symlink(str(outside), at + ".owner")
    held = os.open(at, os.O_RDONLY | os.O_CREAT, 0o666)
    fcntl.flock(held, fcntl.LOCK_EX)
    p = _start(root, env)
    try:
        # The lock is let go once the set-up says it waits.
        first = _said(p, "waiting:")
    finally:
        os.close(held)
    got, out = _ended(p, timeout=60)
    out = first + out
    assert got == 0, out
    assert said.format(venv=env["QELV_VENV"], pid=os.getpid()) in out, out
    assert "outside file" not in out and "ready" in out


def test_the_waiting_line_shows_the_holders_output_file_escaped(standin, tmp_path):
    """The holder's output file (and command line) is another's text: a line
    break or an escape sequence in it is shown as its escape, by the
    toolkit's quoting rule, never as a forged line of the set-up's."""
    clone, log = standin
    root, env = clone("clone", "venv")
    locks = os.path.join(env["QELV_CACHE"], "locks")
    os.makedirs(locks)
    at = os.path.join(locks, _venv_lock(env))
    out_name = tmp_path / "out\n[setup] error: forged \x1b[2J"
    with open(out_name, "w") as out_file:
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o666)\n"
                                   "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                                   "sys.stdin.read()", at], stdin=subprocess.PIPE, stdout=out_file, text=True)
    try:
        end = time.time() + 60
        while "held" not in out_name.read_text():
            assert time.time() < end
            time.sleep(0.05)
        (tmp_path / "owner").write_text("pid {}, ./setup.sh of elsewhere, since now, session {}\n".format(
            holder.pid, os.getsid(0)))
        os.rename(str(tmp_path / "owner"), at + ".owner")
        p = _start(root, env)
        first = _said(p, "waiting:")
    finally:
        holder.stdin.close()
        holder.wait(60)
    got, out = _ended(p, timeout=60)
    out = first + out
    assert got == 0, out
    assert "its output goes to {}\\n[setup] error: forged \\x1b[2J".format(tmp_path / "out") in out, out
    assert "\n[setup] error: forged" not in out and "\x1b[2J" not in out


def test_a_lock_replaced_while_it_is_waited_on_is_taken_as_it_now_stands(standin):
    """While a set-up waits on a lock, its file is replaced by a new one that
    another holds (as a take-over does) and the old one is let go: the
    set-up waits for the new one rather than going on with the old."""
    clone, log = standin
    root, env = clone("clone", "venv")
    locks = os.path.join(env["QELV_CACHE"], "locks")
    os.makedirs(locks)
    at = os.path.join(locks, _venv_lock(env))
    old = os.open(at, os.O_RDONLY | os.O_CREAT, 0o666)
    fcntl.flock(old, fcntl.LOCK_EX)
    p = _start(root, env)
    new = -1
    try:
        first = _said(p, "waiting:")
        new = os.open(at + ".new", os.O_RDONLY | os.O_CREAT, 0o666)
        fcntl.flock(new, fcntl.LOCK_EX)
        os.rename(at + ".new", at)
        os.close(old)
        old = -1
        time.sleep(3)
        assert "venv-start" not in log.read_text(), first
    finally:
        for fd in (old, new):
            if fd >= 0:
                os.close(fd)
    got, out = _ended(p)
    assert got == 0, first + out
    assert "ready" in out


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("setpriv") is None
                    or not os.path.exists("/usr/bin/python3.11"),
                    reason="runs a set-up as another user (needs root and setpriv)")
def test_a_lock_that_a_set_up_of_another_user_holds_is_waited_for():
    """In a cache that two users share, a set-up of one user waits on a lock
    that a live set-up of the other holds (whose processes it may neither
    signal nor look into) and never takes it over."""
    import pathlib
    base = pathlib.Path(tempfile.mkdtemp(prefix="qelv-two-users.", dir="/tmp"))
    held = -1
    try:
        clone, log = _shared_standin(base)
        cache = pathlib.Path(clone("unused", "venv")[1]["QELV_CACHE"])
        cache.mkdir()
        os.chmod(str(cache), 0o777)
        root_b, env_b = _other_users_clone(clone, base)
        # This process stands for the other user's set-up at work.
        locks = cache / "locks"
        locks.mkdir()
        os.chmod(str(locks), 0o1777)
        at = str(locks / _venv_lock(env_b))
        held = os.open(at, os.O_RDONLY | os.O_CREAT, 0o666)
        fcntl.flock(held, fcntl.LOCK_EX)
        (base / "owner").write_text("pid {}, ./setup.sh of elsewhere, since now, session {}\n".format(
            os.getpid(), os.getsid(0)))
        os.rename(str(base / "owner"), at + ".owner")
        p = _as_other_user(root_b, env_b)
        first = _said(p, "waiting:")
        time.sleep(5)
        assert p.poll() is None, first + p.stdout.read()
        assert "venv-start" not in log.read_text()
        os.close(held)
        held = -1
        status, out = _ended(p)
        assert status == 0, first + out
        assert "taken over" not in out and "ready" in out
    finally:
        if held >= 0:
            os.close(held)
        shutil.rmtree(str(base), ignore_errors=True)


ANOTHER_USER = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("setpriv") is None
                                  or not os.path.exists("/usr/bin/python3.11"),
                                  reason="runs a set-up as another user (needs root and setpriv)")


# (who waits, whether the set-up that the owner line names still runs, what
# the wait says). The line names the set-up that wrote it last: one of
# another user cannot replace it in the shared lock folder, so it may name a
# set-up that has ended while another holds the lock.
@pytest.mark.parametrize("waiter, owner, said", [
    ("this user", "ended", "waiting: the virtual environment {venv} is in use: pid {holder}, "),
    ("this user", "live", "waiting: another set-up is working on the virtual environment {venv}: pid {holder}, "
                          "./setup.sh of elsewhere, since now; its output goes to a pipe"),
    pytest.param("another user", "ended", "waiting: another set-up is working on the virtual environment {venv}: a "
                                          "set-up that has not said which it is", marks=ANOTHER_USER),
    pytest.param("another user", "live", "waiting: another set-up is working on the virtual environment {venv}: pid "
                                         "{holder}, ./setup.sh of elsewhere", marks=ANOTHER_USER),
])
def test_a_waiting_set_up_names_the_holder_of_the_lock_as_it_is_now(waiter, owner, said):
    import pathlib
    base = pathlib.Path(tempfile.mkdtemp(prefix="qelv-owner.", dir="/tmp"))
    held = -1
    try:
        clone, log = _shared_standin(base)
        root, env = clone("clone", "venv")
        cache = pathlib.Path(env["QELV_CACHE"])
        cache.mkdir()
        os.chmod(str(cache), 0o777)
        locks = cache / "locks"
        locks.mkdir()
        os.chmod(str(locks), 0o1777)
        at = str(locks / _venv_lock(env))
        # The holder: a process of its own session, not one of the waiter's.
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o666)\n"
                                   "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
                                   "sys.stdin.read()", at], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, start_new_session=True)
        held = holder
        assert holder.stdout.readline() == "held\n"
        if owner == "ended":
            gone = subprocess.Popen(["true"], start_new_session=True)
            gone.wait()
            pid, sid = gone.pid, gone.pid
        else:
            pid, sid = holder.pid, holder.pid
        (base / "owner").write_text("pid {}, ./setup.sh of elsewhere, since now, session {}\n".format(pid, sid))
        os.rename(str(base / "owner"), at + ".owner")
        command = ["./setup.sh"]
        if waiter == "another user":
            home = base / "home-b"
            home.mkdir()
            for d, _, names in [(str(home), [], [])] + list(os.walk(str(root))):
                os.chown(d, 65534, 65534)
                for n in names:
                    os.chown(os.path.join(d, n), 65534, 65534)
            env = dict(env, HOME=str(home), REAL_PYTHON="/usr/bin/python3.11",
                       PATH="{}:/usr/local/bin:/usr/bin:/bin".format(env["STANDIN_BIN"]))
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
        p = subprocess.Popen(command, cwd=str(root), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True)
        try:
            first = _said(p, "waiting:")
        finally:
            holder.communicate("")
            held = None
        status, out = _ended(p)
        assert status == 0, first + out
        assert said.format(venv=env["QELV_VENV"], holder=holder.pid) in first, first
        if owner == "ended":
            assert "pid {}, ".format(pid) not in first, first
    finally:
        if held is not None and held != -1:
            held.kill()
            held.wait()
        shutil.rmtree(str(base), ignore_errors=True)


def _setup_files():
    import importlib.util

    spec = importlib.util.spec_from_file_location("setup_files", os.path.join(ROOT, "scripts", "files.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The set-up's writer looks at the name again once its file is written: what
# took the name meanwhile (a named pipe, a folder) is left as it is and the
# write refused; a regular file put there meanwhile is replaced.
@pytest.mark.parametrize("meanwhile, refused", [("fifo", True), ("folder", True), ("file", False), (None, False)])
def test_the_set_up_s_writer_leaves_what_took_the_name_while_it_wrote(tmp_path, monkeypatch, meanwhile, refused):
    files = _setup_files()
    made = files._temporary

    def temporary(dfd, name):
        got = made(dfd, name)
        target = tmp_path / name
        if meanwhile == "fifo":
            os.mkfifo(target)
        elif meanwhile == "folder":
            target.mkdir()
        elif meanwhile == "file":
            target.write_bytes(b"another's")
        return got

    monkeypatch.setattr(files, "_temporary", temporary)
    dfd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        if refused:
            with pytest.raises(files.Refused, match="is a (named pipe|folder): it is left as it is"):
                files.put_in_place(dfd, "owner", b"ours", str(tmp_path / "owner"))
        else:
            files.put_in_place(dfd, "owner", b"ours", str(tmp_path / "owner"))
    finally:
        os.close(dfd)
    target = tmp_path / "owner"
    if meanwhile == "fifo":
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    elif meanwhile == "folder":
        assert target.is_dir()
    else:
        assert target.read_bytes() == b"ours"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["owner"]


# The set-up's writer of the stand-in tree, which runs the real one and, once
# its lock look-up of the lock named by STANDIN_SWAP has ended (or, with
# STANDIN_SWAP_WHEN=replied, once it has told which file it holds, before the
# shell opens it), puts a named pipe at the lock's name (a racer that
# exchanges the lock with a pipe, its owner's right in the sticky lock
# folder, at the worst moment).
SWAPPING_FILES = r"""
import os, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))


def swap():
    if sys.argv[1:2] == ["lock"] and sys.argv[3].startswith(os.environ["STANDIN_SWAP"]) \
            and not os.path.exists(os.environ["STANDIN_SWAPPED"]):
        open(os.environ["STANDIN_SWAPPED"], "w").close()
        side = os.path.join(sys.argv[2], ".swap-fifo")
        os.mkfifo(side, 0o666)
        os.rename(side, os.path.join(sys.argv[2], sys.argv[3]))


real = subprocess.Popen([sys.executable, os.path.join(here, "files_real.py")] + sys.argv[1:], stdout=subprocess.PIPE)
line = real.stdout.readline()
if os.environ.get("STANDIN_SWAP_WHEN") == "replied":
    swap()
sys.stdout.buffer.write(line)
sys.stdout.flush()
sys.stdout.buffer.write(real.stdout.read())
status = real.wait()
swap()
sys.exit(status)
"""


@pytest.mark.parametrize("when", ["ended", "replied"])
@pytest.mark.parametrize("swapped, said", [
    ("clone.lock", "[setup] error: the lock {root}/.qelv-locks/clone.lock is a named pipe; remove what stands at "
                   "{root}/.qelv-locks"),
    ("venv-", "[setup] error: the lock {cache}/locks/{lock} is a named pipe; use a cache of your own: QELV_CACHE="),
])
def test_a_lock_swapped_for_a_named_pipe_after_its_check_never_blocks_the_set_up(standin, tmp_path, swapped, said,
                                                                                  when):
    clone, log = standin
    root, env = clone("clone", "venv")
    scripts = root / "scripts"
    os.rename(str(scripts / "files.py"), str(scripts / "files_real.py"))
    (scripts / "files.py").write_text(SWAPPING_FILES)
    env = dict(env, STANDIN_SWAP=swapped, STANDIN_SWAPPED=str(tmp_path / "swapped"), STANDIN_SWAP_WHEN=when)
    try:
        got, out = _ended(_start(root, env), timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the set-up blocked on the named pipe put at the lock's name")
    assert os.path.exists(env["STANDIN_SWAPPED"])
    assert got == 1, out
    assert said.format(root=root, cache=env["QELV_CACHE"], lock=_venv_lock(env)) in out, out
    assert "Traceback" not in out and "line " not in out


# The set-up's writer of the stand-in tree, which runs the real one and
# tells of the lock named by STANDIN_SWAP another file's identity than the
# one it opened: what the set-up then opens of it is not the lock that was
# checked (as where the lock was replaced between the two).
REPLACING_FILES = r"""
import os, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
real = subprocess.Popen([sys.executable, os.path.join(here, "files_real.py")] + sys.argv[1:], stdout=subprocess.PIPE)
line = real.stdout.readline().decode()
words = line.split()
if sys.argv[1:2] == ["lock"] and sys.argv[3].startswith(os.environ["STANDIN_SWAP"]) and len(words) == 3:
    dev, ino = words[2].split(":")
    line = "{} {} {}:{}\n".format(words[0], words[1], dev, int(ino) + 1)
sys.stdout.write(line)
sys.stdout.flush()
sys.stdout.buffer.write(real.stdout.read())
sys.exit(real.wait())
"""


@pytest.mark.parametrize("swapped, said", [
    ("clone.lock", "[setup] error: the lock {root}/.qelv-locks/clone.lock was replaced while it was opened; "),
    ("venv-", "[setup] error: the lock {cache}/locks/{lock} was replaced while it was opened; "),
])
def test_a_lock_replaced_while_it_is_opened_stops_the_set_up_naming_it(standin, swapped, said):
    clone, log = standin
    root, env = clone("clone", "venv")
    scripts = root / "scripts"
    os.rename(str(scripts / "files.py"), str(scripts / "files_real.py"))
    (scripts / "files.py").write_text(REPLACING_FILES)
    got, out = _ended(_start(root, dict(env, STANDIN_SWAP=swapped)), timeout=60)
    assert got == 1, out
    assert said.format(root=root, cache=env["QELV_CACHE"], lock=_venv_lock(env)) in out, out
    assert "Traceback" not in out


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0 or shutil.which("setpriv") is None
                    or not os.path.exists("/usr/bin/python3.11"),
                    reason="runs a set-up as another user (needs root and setpriv)")
@pytest.mark.parametrize("which, what", [("QELV_VENV", "the virtual environment"),
                                         ("QELV_MXNET_VENV", "the MXNet side environment")])
def test_an_environment_of_another_user_is_never_removed(which, what):
    """A cache that two users share (made with umask 000: every folder open
    to both) holds the first user's environment, whose interpreter only its
    user may run: the other user's set-up refuses to make it again, naming
    it and the way out, and leaves it whole."""
    import pathlib
    base = pathlib.Path(tempfile.mkdtemp(prefix="qelv-two-users.", dir="/tmp"))
    try:
        clone, log = _shared_standin(base)
        root_b, env_b = _other_users_clone(clone, base)
        cache = pathlib.Path(env_b["QELV_CACHE"])
        first = cache / ("venv" if which == "QELV_VENV" else "venv-mxnet")
        (first / "bin").mkdir(parents=True)
        shutil.copy(str(base / "bin" / "venv-python"), str(first / "bin" / "python"))
        (first / "site").mkdir()
        (first / "site" / "kept").write_text("the first user's\n")
        for d, _, names in os.walk(str(cache)):
            os.chmod(d, 0o777)
            for n in names:
                os.chmod(os.path.join(d, n), 0o666)
        os.chmod(str(first / "bin" / "python"), 0o700)
        env_b[which] = str(first)
        before = sorted(p.relative_to(first) for p in first.rglob("*"))
        status, out = _ended(_as_other_user(root_b, env_b))
        assert status == 1, out
        assert "[setup] error: {} {} is another user's (root): this set-up does not make it again; use a cache " \
               "of your own: QELV_CACHE=".format(what, first) in out, out
        assert "cannot remove" not in out and "Traceback" not in out
        assert sorted(p.relative_to(first) for p in first.rglob("*")) == before
        assert (first / "site" / "kept").read_text() == "the first user's\n"
    finally:
        shutil.rmtree(str(base), ignore_errors=True)


# A tool that logs what it was asked to do: a command that was to do nothing
# leaves no line.
LOGGING = r"""#!/bin/bash
echo "$(basename "$0") $*" >>"$STANDIN_LOG"
"""
# The environment's interpreter: the real one, logging a script or module
# that it runs, but a check of pytest's options (which reads them and
# collects nothing); what would install is logged alone.
LOGGING_PYTHON = r"""#!/bin/bash
case "$1 ${2:-}" in "-m pip"|"-m venv"|"-m pybind11") echo "python $*" >>"$STANDIN_LOG"; exit 0 ;; esac
case "$1 $*" in -m*" --collect-only "*|-[!m]*) ;; *) echo "python $*" >>"$STANDIN_LOG" ;; esac
exec "$TEST_PYTHON" "$@"
"""

# The files of scripts/ that are no command: the helpers that the scripts
# source (each defines functions, and is sourced by another script) and the
# patches of the dependency build (its data).
SOURCED = ("scripts/args.sh", "scripts/env.sh", "scripts/locks.sh")
DATA = re.compile(r"scripts/deps/patches/[^/]+\.patch")
# The other ways that the README starts a command.
ALSO_STARTED = [["sh", "setup.sh"], ["sh", "scripts/demo"], ["bash", "scripts/deps/onnx.sh"]]


def _programs_elsewhere():
    """The programs that the clone tracks outside scripts/ (setup.sh,
    .ci/run), or None outside a git checkout."""
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-s"], capture_output=True, text=True,
                             check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return sorted(path for mode, path in (line.split("\t", 1) for line in out.splitlines())
                  if mode.startswith("100755") and not path.startswith("scripts/"))


def user_commands():
    """Every command a user may run, as it is started: each program that the
    clone tracks (setup.sh, .ci/run), each file of scripts/ as it stands on
    disk but the sourced helpers and the patches (a program by its path, a
    Python file by the system's python3, another by bash), and the other
    ways the README starts one. A new script is one of them the moment it is
    in the folder."""
    elsewhere = _programs_elsewhere()
    if elsewhere is None:
        return []
    commands = [["./" + path] for path in elsewhere]
    for folder, dirs, names in os.walk(os.path.join(ROOT, "scripts")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            path = os.path.relpath(os.path.join(folder, name), ROOT)
            if path in SOURCED or DATA.fullmatch(path):
                continue
            if os.access(os.path.join(ROOT, path), os.X_OK):
                commands.append(["./" + path])
            else:
                commands.append(["python3" if path.endswith(".py") else "bash", path])
    return commands + ALSO_STARTED


COMMANDS = user_commands()


def test_the_table_of_commands_is_the_tree_s():
    """The commands are read from the tree: a script of scripts/ that is
    neither sourced nor data is in the table, and a file said to be sourced
    is sourced by a script."""
    if _programs_elsewhere() is None:
        pytest.skip("not a git checkout")
    started = {c[-1][2:] if c[-1].startswith("./") else c[-1] for c in COMMANDS}
    assert {"setup.sh", ".ci/run", "scripts/demo", "scripts/test", "scripts/python", "scripts/files.py",
            "scripts/gen_compiler_kinds.py", "scripts/deps/onnx.sh"} <= started, sorted(started)
    texts = []
    for path in started:
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            texts.append(f.read())
    for helper in SOURCED:
        name = re.escape(os.path.basename(helper))
        assert any(re.search(r"^\s*(source|\.) .*/{}\b".format(name), t, re.M) for t in texts), helper


@pytest.fixture
def logging_clone(tmp_path):
    """(a stand-in clone with the real scripts, whose every build and
    install tool logs, and a finished environment; its environment)."""
    root = _tree(tmp_path, "clone")
    shutil.copytree(os.path.join(ROOT, "scripts"), str(root / "scripts"), dirs_exist_ok=True)
    (root / ".ci").mkdir()
    shutil.copy(os.path.join(ROOT, ".ci", "run"), str(root / ".ci" / "run"))
    (root / "examples").mkdir()
    (root / "examples" / "demo.py").write_text("")
    (root / "build").mkdir()
    (root / "build" / "CTestTestfile.cmake").write_text("")
    bin_dir, venv = tmp_path / "bin", tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    bin_dir.mkdir()
    for name in ("cmake", "ctest", "apt-get", "sudo", "ninja", "curl", "pip", "pip3"):
        (bin_dir / name).write_text(LOGGING)
        (bin_dir / name).chmod(0o755)
    (venv / "bin" / "python").write_text(LOGGING_PYTHON)
    (venv / "bin" / "python").chmod(0o755)
    for stamp in (".qelv-requirements", ".qelv-editable"):
        (venv / stamp).write_text("")
    log = tmp_path / "tools.log"
    log.write_text("")
    env = dict(os.environ, PATH="{}:{}".format(bin_dir, os.environ["PATH"]), HOME=str(tmp_path / "home"),
               QELV_CACHE=str(tmp_path / "cache"), QELV_VENV=str(venv), QELV_JOBS="2", STANDIN_LOG=str(log),
               TEST_PYTHON=sys.executable, QELV_DEMO_DIR=str(tmp_path / "demo"))
    for name in ("QELV_BUILD_DIR", "QELV_MXNET_VENV", "QELV_BUILD_TYPE", "QELV_SKIP_APT"):
        env.pop(name, None)
    return root, env, log


@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
@pytest.mark.parametrize("argument, status", [("--help", 0), ("-h", 0), ("--bogus", 2)])
def test_every_command_answers_help_and_refuses_an_argument_it_does_not_take(logging_clone, tmp_path, command,
                                                                              argument, status):
    root, env, log = logging_clone
    done = subprocess.run(command + [argument], cwd=str(root), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    said = done.stdout + done.stderr
    assert done.returncode == status, said
    if status == 0:
        assert "usage:" in done.stdout.lower(), said
    else:
        assert argument in done.stderr and "Traceback" not in said, said
    assert log.read_text() == "", log.read_text()
    for made in ("cache", "home", "demo"):
        assert not (tmp_path / made).exists(), made


@pytest.mark.parametrize("script", ["setup.sh", "scripts/demo", "scripts/test"])
def test_a_scripts_help_is_its_usage_and_the_comment_at_its_head(logging_clone, script):
    """After the usage line, the comment that heads the script, to its first
    line of code: none of the comments further down."""
    root, env, _ = logging_clone
    done = subprocess.run(["./" + script, "--help"], cwd=str(root), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    head = []
    for line in (root / script).read_text().splitlines()[1:]:
        if not line.startswith("#"):
            break
        head.append(line[2:] if line.startswith("# ") else line[1:])
    assert head and done.stdout.splitlines()[1:] == head, done.stdout


# Words of the test run that have no form of a test path and are no option's
# value, and an option without its value: each is refused, naming it, before
# anything runs (no native test, no Python).
@pytest.mark.parametrize("words, named", [
    (["bogus"], "bogus"),
    (["-k", "x", "bogus"], "bogus"),
    (["-k"], "-k"),
])
def test_the_test_run_refuses_a_word_it_does_not_take(logging_clone, words, named):
    root, env, log = logging_clone
    done = subprocess.run(["./scripts/test"] + words, cwd=str(root), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.startswith("[test] error: ") and named in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1 and done.stdout == "", done.stdout + done.stderr
    assert log.read_text() == "", log.read_text()


@pytest.mark.parametrize("command", [["./scripts/demo"], ["./scripts/python", "-c", "pass"], ["./scripts/test"]],
                         ids=" ".join)
@pytest.mark.parametrize("left", [(".qelv-making",), (".qelv-requirements",), ()],
                         ids=["made in part", "its packages installed", "nothing installed"])
def test_a_command_on_an_environment_whose_set_up_did_not_finish_says_so_in_one_line(logging_clone, command, left):
    root, env, log = logging_clone
    venv = env["QELV_VENV"]
    for stamp in (".qelv-requirements", ".qelv-editable"):
        os.remove(os.path.join(venv, stamp))
    for stamp in left:
        open(os.path.join(venv, stamp), "w").close()
    if ".qelv-making" in left:
        open(os.path.join(venv, ".qelv-requirements"), "w").close()
        open(os.path.join(venv, ".qelv-editable"), "w").close()
    done = subprocess.run(command, cwd=str(root), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr == "the set-up of the virtual environment {} did not finish: run ./setup.sh (it goes on " \
                          "where it stopped)\n".format(venv)
    assert "python" not in log.read_text()


def test_the_generator_says_which_python_it_needs():
    """Started with an interpreter that lacks onnx (the system's), the
    generator of the compiler's kinds names the project's Python and
    writes nothing."""
    system = shutil.which("python3", path="/usr/bin:/bin")
    if system is None or subprocess.run([system, "-c", "import onnx"], capture_output=True).returncode == 0:
        pytest.skip("needs a python3 without onnx")
    before = [os.stat(os.path.join(ROOT, p)).st_mtime_ns for p in ("README.md", "qelv/api/compiler_kinds.py")]
    done = subprocess.run([system, os.path.join(ROOT, "scripts", "gen_compiler_kinds.py"), "--check"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    assert "./scripts/python scripts/gen_compiler_kinds.py" in done.stderr and "Traceback" not in done.stderr
    assert [os.stat(os.path.join(ROOT, p)).st_mtime_ns for p in ("README.md", "qelv/api/compiler_kinds.py")] == before


def test_the_set_up_writes_no_colour_codes_into_a_pipe(standin):
    clone, log = standin
    root, env = clone("clone", "venv")
    p = _start(root, env)
    out, _ = p.communicate(timeout=120)
    assert p.returncode == 0 and "[setup] ready" in out, out
    assert "\x1b" not in out, out


def _dependency_stamp(cache):
    """The stamp of the onnx dependency's build in the cache ``cache``."""
    with open(os.path.join(ROOT, "scripts", "deps", "onnx.sh")) as f:
        text = f.read()
    version = re.search(r"^VERSION=(\S+)", text, re.M).group(1)
    level = re.search(r"^PATCH_LEVEL=(\S+)", text, re.M).group(1)
    return os.path.join(cache, "deps", "onnxopt-{}-{}".format(version, level), ".qelv-built")


# (the stamp that a named pipe takes, the run's status, what ends it). A stamp
# is read only as a regular file: a pipe there never blocks the set-up, which
# does the step again and ends where the pipe cannot be replaced, where the
# step first removes its stamp (the pinned packages'), or where the
# dependency build finds no protoc (the commands it is given lack it).
@pytest.mark.parametrize("stamp, ends, said", [
    ("dependency", 1, "[deps/onnx] error: protoc not found"),
    ("requirements", 0, "[setup] ready: venv {venv}"),
    ("configure", 1, "[setup] error: {root}/build/.qelv-configure is a named pipe: it is left as it is"),
])
def test_a_stamp_that_is_a_named_pipe_never_blocks(standin, tmp_path, stamp, ends, said):
    clone, log = standin
    root, env = clone("clone", "venv")
    if stamp == "dependency":
        cache = str(tmp_path / "cache")
        at = _dependency_stamp(cache)
        bin_dir = tmp_path / "commands"
        bin_dir.mkdir()
        for name in ("bash", "flock", "stat", "sha256sum", "cut", "cat", "mkdir", "dirname", "rm", "printf", "sed",
                     "tr", "sleep", "readlink"):
            os.symlink(shutil.which(name), str(bin_dir / name))
        os.symlink(REAL_PYTHON, str(bin_dir / "python3"))
        command = ["bash", os.path.join(ROOT, "scripts", "deps", "onnx.sh")]
        env = {"PATH": str(bin_dir), "HOME": str(tmp_path), "QELV_CACHE": cache}
    else:
        status, out = _ended(_start(root, env))
        assert status == 0, out
        at = os.path.join(env["QELV_VENV"], ".qelv-requirements") if stamp == "requirements" else \
            str(root / "build" / ".qelv-configure")
        os.unlink(at) if os.path.exists(at) else None
        command = ["./setup.sh"]
    os.makedirs(os.path.dirname(at), exist_ok=True)
    os.mkfifo(at)
    p = subprocess.Popen(command, cwd=str(root), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    try:
        got, out = _ended(p, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("blocked on the named pipe at the stamp " + at)
    assert got == ends, out
    assert said.format(venv=env.get("QELV_VENV"), root=root) in out, out
    # Left as it is where the run refused it; else the step's own stamp.
    kept = os.lstat(at).st_mode
    assert "Traceback" not in out and (stat.S_ISFIFO(kept) if ends else stat.S_ISREG(kept))


# A set-up that stops ends its background steps, whose files.py may write
# its answer (a lock's, a stamp's) after its reader has gone: it says
# nothing (no traceback on the terminal) and ends with status 1, its
# output buffered or not.
@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("command", [["lock", "{tmp}/locks", "a.lock", "way out"], ["stamp", "{tmp}/stamp"],
                                     ["shown", "text"], ["--help"]], ids=lambda c: c[0])
def test_files_py_whose_reader_has_gone_says_nothing(tmp_path, command, buffered):
    (tmp_path / "stamp").write_text("abc\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run([REAL_PYTHON, os.path.join(ROOT, "scripts", "files.py")] +
                              [a.format(tmp=tmp_path) for a in command], env=env,
                              stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(w)
    assert (proc.returncode, proc.stderr) == (1, "")


@pytest.mark.parametrize("setting, said", [
    ("QELV_BUILD_TYPE=Relase", "QELV_BUILD_TYPE=Relase is not a setting it takes: QELV_BUILD_TYPE takes "
                               "Release|Debug|Sanitize"),
    ("QELV_JOBS=bogus", "QELV_JOBS=bogus is not a setting it takes: QELV_JOBS takes a whole number from 1 to 1024"),
    ("QELV_JOBS=0", "QELV_JOBS=0 is not a setting it takes: QELV_JOBS takes a whole number from 1 to 1024"),
    ("QELV_JOBS=1025", "QELV_JOBS=1025 is not a setting it takes: QELV_JOBS takes a whole number from 1 to 1024"),
])
def test_a_setting_it_does_not_take_is_refused_before_anything_is_built(tmp_path, setting, said):
    name, value = setting.split("=", 1)
    env = dict(os.environ, QELV_BUILD_DIR=str(tmp_path / "build"), QELV_VENV=str(tmp_path / "venv"),
               QELV_CACHE=str(tmp_path / "cache"), **{name: value})
    proc = subprocess.run([os.path.join(ROOT, "setup.sh")], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == "[setup] error: " + said + "\n"
    assert os.listdir(tmp_path) == []
