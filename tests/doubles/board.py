"""Stand-ins for the board side: an adb program and a transfer proxy program
put first on PATH (or named as the proxy's path), a view of the process table
that holds only this test process's children, and the emulated device
library (tests/doubles/device/libqelv_api.so, built with the project).

The adb stand-in keeps its state in a JSON file (boards, forwards, failures,
a hang, the host directory that a "pull" fetches as the board directory) and
records every command line it was given."""

import json
import os
import signal
import stat
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATED_DEVICE = os.path.join(HERE, "device", "libqelv_api.so")

_ADB = r'''
import json, os, sys, time
path = os.environ["QELV_TEST_ADB_STATE"]
with open(path) as f:
    state = json.load(f)
args = sys.argv[1:]
state["calls"].append(args)
with open(path, "w") as f:
    json.dump(state, f)
hang = state.get("hang")
if hang is True or (isinstance(hang, str) and hang in args):
    time.sleep(3600)
serial = None
if args[:1] == ["-s"]:
    serial, args = args[1], args[2:]
word = " ".join(args)
if word in state.get("fail", {}):
    code, text = state["fail"][word]
    sys.stderr.write(text)
    sys.exit(code)
devices = state["devices"]

def save():
    with open(path, "w") as f:
        json.dump(state, f)

def board():
    if serial is not None:
        if serial not in devices:
            sys.stderr.write("error: device '%s' not found\n" % serial)
            sys.exit(1)
        return serial
    if not devices:
        sys.stderr.write("error: no devices/emulators found\n")
        sys.exit(1)
    if len(devices) > 1:
        sys.stderr.write("error: more than one device/emulator\n")
        sys.exit(1)
    return devices[0]

if args == ["devices"]:
    print("List of devices attached")
    for d in devices:
        print(d + "\tdevice")
    print()
elif args == ["forward", "--list"]:
    for ser, local, remote in state["forwards"]:
        print(ser, local, remote)
elif args[:2] == ["forward", "--remove"] and len(args) == 3:
    b = board()
    kept = [f for f in state["forwards"] if not (f[0] == b and f[1] == args[2])]
    if len(kept) == len(state["forwards"]):
        sys.stderr.write("error: listener '%s' not found\n" % args[2])
        sys.exit(1)
    state["forwards"] = kept
    save()
elif args[:1] == ["forward"] and len(args) == 3:
    b = board()
    state["forwards"] = [f for f in state["forwards"] if not (f[0] == b and f[1] == args[1])]
    state["forwards"].append([b, args[1], args[2]])
    save()
elif args == ["root"]:
    board()
    print("restarting adbd as root")
elif args[:1] == ["pull"] and len(args) == 3:
    # The board's files: the directory that the state names stands for the
    # pulled board directory.
    import shutil
    board()
    src = state.get("pull_from")
    if not src or not os.path.isdir(src):
        sys.stderr.write("adb: error: remote object '%s' does not exist\n" % args[1])
        sys.exit(1)
    shutil.copytree(src, os.path.join(args[2], os.path.basename(args[1].rstrip("/"))))
    print("%s: 1 file pulled" % args[1])
else:
    sys.stderr.write("adb: unknown command %s\n" % word)
    sys.exit(1)
'''

_DEVBRIDGE = r'''
import os, sys, time
if sys.argv[1:] == ["devices"]:
    with open(os.environ["QELV_TEST_DBR_LISTING"]) as f:
        sys.stdout.write(f.read())
    code = os.environ.get("QELV_TEST_DBR_STATUS", "0")
    sys.exit(int(code))
if len(sys.argv) == 1:
    if os.environ.get("QELV_TEST_DBR_EXIT_AT_ONCE"):
        sys.exit(1)
    while True:
        time.sleep(60)
sys.exit(2)
'''


def _script(path, body):
    with open(path, "w") as f:
        f.write("#!" + sys.executable + "\n" + textwrap.dedent(body))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


class AdbStandIn:
    def __init__(self, directory):
        self.dir = directory
        self.path = _script(os.path.join(directory, "adb"), _ADB)
        self.state_path = os.path.join(directory, "adb-state.json")
        self.set(devices=[], forwards=[], fail={}, hang=False, calls=[])

    def set(self, **values):
        state = self.state() if os.path.exists(self.state_path) else {}
        state.update(values)
        with open(self.state_path, "w") as f:
            json.dump(state, f)

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    @property
    def calls(self):
        return self.state()["calls"]


class DevbridgeStandIn:
    def __init__(self, directory):
        self.dir = directory
        self.path = _script(os.path.join(directory, "devbridge"), _DEVBRIDGE)
        self.listing_path = os.path.join(directory, "dbr-listing.txt")
        self.list()

    def list(self, *lines, text=None):
        """The listing: the heading and one line per (serial, hash, transport)."""
        if text is None:
            text = "List of ntb devices attached\n" + "".join(
                "{:<20}{:<12}{}\n".format(*line) for line in lines)
        with open(self.listing_path, "w") as f:
            f.write(text)


@pytest.fixture
def own_processes(monkeypatch):
    """The process table as the children that this test process starts
    during the test, so that proxies of other test runs on the host, and
    children of earlier tests, do not count; they are stopped at its end."""
    import psutil

    real_iter = psutil.process_iter
    me = os.getpid()
    before = {p.pid for p in psutil.Process(me).children()}

    def children(*args, **kwargs):
        for proc in real_iter(*args, **kwargs):
            try:
                if proc.ppid() == me and proc.pid not in before:
                    yield proc
            except psutil.Error:
                continue

    monkeypatch.setattr(psutil, "process_iter", children)
    yield
    for proc in psutil.Process(me).children():
        if proc.pid in before:
            continue
        try:
            proc.send_signal(signal.SIGKILL)
            proc.wait(5)
        except psutil.Error:
            pass


@pytest.fixture
def adb(tmp_path, monkeypatch, own_processes):
    """The adb stand-in, first on PATH (the package finds it there when no
    adb is packaged)."""
    d = tmp_path / "adb-bin"
    d.mkdir()
    stand_in = AdbStandIn(str(d))
    monkeypatch.setenv("QELV_TEST_ADB_STATE", stand_in.state_path)
    monkeypatch.setenv("PATH", str(d) + os.pathsep + os.environ.get("PATH", ""))
    from qelv.api import qelv_platform as qp

    assert qp.get_adb_path() == stand_in.path
    return stand_in


@pytest.fixture
def dbr(tmp_path, monkeypatch, own_processes):
    """A transfer proxy stand-in whose listing the test writes; it is the
    proxy program that the package finds."""
    d = tmp_path / "dbr-bin"
    d.mkdir()
    stand_in = DevbridgeStandIn(str(d))
    monkeypatch.setenv("QELV_TEST_DBR_LISTING", stand_in.listing_path)
    from qelv.api import qelv_platform as qp

    monkeypatch.setattr(qp, "get_dbr_path", lambda: stand_in.path)
    return stand_in


@pytest.fixture
def emulated_device(monkeypatch):
    """The device runtime library is the emulated device."""
    if not os.path.exists(EMULATED_DEVICE):
        pytest.skip("the emulated device is not built")
    from qelv.api import qelv_runtime

    real = qelv_runtime.get_qelv_lib_path
    monkeypatch.setattr(qelv_runtime, "get_qelv_lib_path",
                        lambda name, npu_target=None: EMULATED_DEVICE if name == "libqelv_api" else real(name))
    return EMULATED_DEVICE
