"""Reaching a board from the host: adb commands and the runtime's forward,
the boards adb and the transfer proxy list, starting the proxy and finding it,
and the choice of route. adb and the proxy are stand-in programs; the process
table is this test's children only."""

import os
import subprocess
import sys
import time
import types

import psutil
import pytest

from doubles import qlog  # noqa: F401 - fixture
from doubles.board import adb, dbr, own_processes  # noqa: F401 - fixtures
from qelv.api import qelv_platform as qp

FWD = ["forward", "localabstract:transfer_proxy", "local:transfer_proxy"]
REMOVE = ["forward", "--remove", "localabstract:transfer_proxy"]


def test_adb_command_lines_and_forward_check(adb):
    adb.set(devices=["SER 1", "B2"], forwards=[["B2", "tcp:5555", "tcp:5555"]])
    assert qp.exec_adb_command(adb.path, None, ["forward", "--list"])[0] == 0
    qp.exec_adb_command(adb.path, "SER 1", ["forward", "--list"])
    assert adb.calls == [["forward", "--list"], ["-s", "SER 1", "forward", "--list"]]
    assert qp.whether_device_using_adb_forward(adb.path) is False
    adb.set(forwards=[["B2", "localabstract:other", "local:x"]])
    assert qp.whether_device_using_adb_forward(adb.path) is True
    adb.set(fail={"forward --list": [1, "localabstract"]})
    assert qp.whether_device_using_adb_forward(adb.path) is False


def test_adb_forward_start_replaces_and_reports(adb, capfd):
    adb.set(devices=["B1"])
    # No earlier forward: adb's "not found" counts as removed, nothing on stderr.
    assert qp.start_adb_forward(adb.path, "B1") == 0
    assert adb.calls == [["-s", "B1"] + REMOVE, ["-s", "B1"] + FWD]
    assert adb.state()["forwards"] == [["B1", "localabstract:transfer_proxy", "local:transfer_proxy"]]
    assert capfd.readouterr().err == ""
    assert qp.start_adb_forward(adb.path, "B1") == 0  # an existing forward is replaced
    assert len(adb.state()["forwards"]) == 1
    adb.set(fail={" ".join(REMOVE): [1, "error: closed"]}, calls=[])
    assert qp.start_adb_forward(adb.path, "B1") == -1
    assert capfd.readouterr().err == "error: closed"
    assert adb.calls == [["-s", "B1"] + REMOVE]  # no attempt to add
    adb.set(fail={" ".join(FWD): [1, "error: cannot bind"]})
    assert qp.start_adb_forward(adb.path, "B1") == -2
    assert capfd.readouterr().err == "error: cannot bind"


def test_adb_forward_refused_while_a_proxy_runs(adb, dbr, qlog):
    proxy = subprocess.Popen([dbr.path])
    try:
        assert qp.start_adb_forward(adb.path, None) == -1
        assert adb.calls == []
        assert qlog.has("but devbridge is running", "ERROR")
    finally:
        proxy.kill()
        proxy.wait()


@pytest.mark.parametrize("text, serials", [
    ("List of devices attached\nA1\tdevice\nB2\tunauthorized\n\n", ["A1", "B2"]),
    ("List of devices attached\n", []),
    ("List of devices attached\nA1\tdevice\textra\nno-tab-here\nB2\toffline\r\n", ["B2"]),
    # One board, with or without the closing blank line.
    ("List of devices attached\nA1\tdevice\n", ["A1"]),
    ("List of devices attached\nA1\tdevice", ["A1"]),
    # A state of several words (a board whose USB access the host refuses).
    ("List of devices attached\nA1\tno permissions (user in plugdev group; are your udev rules wrong?); see "
     "[http://developer.android.com/tools/device.html]\nB2\tdevice\n\n", ["A1", "B2"]),
])
def test_adb_device_listing(monkeypatch, text, serials):
    monkeypatch.setattr(qp, "exec_command", lambda argv, timeout=None: (0, text))
    assert qp.get_adb_devices() == serials


def test_adb_device_listing_failure_and_other_hosts(adb, monkeypatch, qlog):
    adb.set(fail={"devices": [7, "daemon not running"]})
    with pytest.raises(RuntimeError):
        qp.get_adb_devices()
    assert qlog.has("Execute adb devices failed, ret code: 7. daemon not running", "ERROR")
    adb.set(calls=[])
    monkeypatch.setattr(qp, "os_platform", "macOS_x64")
    assert qp.get_adb_devices() == []
    monkeypatch.setattr(qp, "os_platform", "Linux_x64")
    monkeypatch.setattr(qp, "platform_machine", "aarch64")
    assert qp.get_adb_devices() == []
    assert adb.calls == []


def test_a_hung_tool_is_an_error_naming_it(adb, dbr, monkeypatch):
    monkeypatch.setattr(qp, "ADB_COMMAND_TIMEOUT", 1)
    adb.set(hang=True)
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="adb did not answer within 1 s and was stopped: .*adb devices"):
        qp.get_adb_devices()
    assert time.monotonic() - start < 10
    # The proxy's listing likewise.
    monkeypatch.setattr(qp, "DBR_LIST_TIMEOUT", 1)
    hung = os.path.join(dbr.dir, "devbridge-hung")
    with open(hung, "w") as f:
        f.write("#!{}\nimport time\ntime.sleep(3600)\n".format(sys.executable))
    os.chmod(hung, 0o755)
    with pytest.raises(RuntimeError, match="devbridge did not answer within 1 s"):
        qp.weather_device_use_ntb(hung, None)


def test_no_adb_on_this_host_is_a_clear_error():
    with pytest.raises(RuntimeError, match="adb is not packaged for this host"):
        qp.remove_adb_forward(None, "B1")


@pytest.mark.parametrize("listing, serials", [
    ("List of ntb devices attached\n", []),
    ("List of ntb devices attached\nA1                  1f2e3d4c    USB_DEVICE\n"
     "B2                  0a0b0c0d    PCIE\r\n", ["A1", "B2"]),
    # Whitespace of any width and kind separates the fields.
    ("List of ntb devices attached\nA1\t1f\tUSB_DEVICE\n  C3   9    PCIE  \n", ["A1", "C3"]),
    # Other transports, lower case, four fields and fields that ran together.
    ("List of ntb devices attached\nA1 1f USB_HOST\nA2 1f usb_device\nA 3 1f PCIE\nA41fUSB_DEVICE\n"
     "SOCK 2a SOCKET\n", []),
    ("List of ntb devices attached\nA1 1 PCIE\nA1 1 PCIE\n", ["A1", "A1"]),
    # A fourth field after a transport: not a board line either.
    ("List of ntb devices attached\nA1 1f USB_DEVICE 2\nB2 2e PCIE\n", ["B2"]),
])
def test_proxy_listing(dbr, listing, serials):
    dbr.list(text=listing)
    assert qp.get_ntb_devices() == serials


@pytest.mark.parametrize("serials, device_id, result, line", [
    ([], None, False, None),
    (["A1"], None, True, None),
    (["A1", "B2", "C3"], "B2", True, "Device [B2] use ntb."),
    (["ABC"], "abc", False, "Device [abc] not found in ntb device list."),
])
def test_proxy_route_choice(dbr, qlog, serials, device_id, result, line):
    dbr.list(*[(s, "1f", "USB_DEVICE") for s in serials])
    assert qp.weather_device_use_ntb(dbr.path, device_id) is result
    if line:
        assert qlog.has(line, "INFO")


def test_proxy_listing_failures(dbr, monkeypatch, qlog):
    dbr.list(("A1", "1f", "USB_DEVICE"), ("B2", "2f", "PCIE"))
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.weather_device_use_ntb(dbr.path, None)
    assert qlog.has("More than 1 device detected to use ntb", "ERROR")
    dbr.list(text="busy")
    monkeypatch.setenv("QELV_TEST_DBR_STATUS", "3")
    with pytest.raises(RuntimeError):
        qp.get_ntb_devices()
    assert qlog.has("Execute dbr_transfer_proxy devices failed, ret code: 3. ", "ERROR")
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.weather_device_use_ntb(dbr.path, "A1")
    with pytest.raises(RuntimeError, match="devbridge is not packaged"):
        qp.weather_device_use_ntb(None, None)


def test_proxy_detection(dbr, qlog):
    assert qp.weather_dbr_running() is False
    assert not qlog.lines()
    proxy = subprocess.Popen([dbr.path])
    try:
        for _ in range(50):
            if qp.weather_dbr_running():
                break
            time.sleep(0.05)
        assert qlog.has("devbridge pid: {}, status: ".format(proxy.pid), "INFO")
        proxy.kill()
        # Ended but not reaped: a zombie does not count as a running proxy.
        import psutil

        for _ in range(200):
            if psutil.Process(proxy.pid).status() == psutil.STATUS_ZOMBIE:
                break
            time.sleep(0.05)
        assert psutil.Process(proxy.pid).status() == psutil.STATUS_ZOMBIE
        assert qp.weather_dbr_running() is False
    finally:
        proxy.kill()
        proxy.wait()


def test_proxy_start_detached_and_found_later(adb, dbr, qlog):
    assert qp.start_dbr(dbr.path, adb.path) == 0
    assert adb.calls == [["forward", "--list"]]
    import psutil

    started = [p for p in psutil.process_iter() if "devbridge" in p.name()]
    assert len(started) == 1
    proxy = started[0]
    assert os.getsid(proxy.pid) == proxy.pid  # a session of its own
    # Its output goes nowhere the user sees: no pipe to this process.
    for fd in (1, 2):
        assert os.readlink("/proc/{}/fd/{}".format(proxy.pid, fd)) == os.devnull
    # A second start finds it and starts no other.
    assert qp.start_dbr(dbr.path, adb.path) == 0
    assert len([p for p in psutil.process_iter() if "devbridge" in p.name()]) == 1


def test_proxy_start_failures(adb, dbr, monkeypatch, qlog):
    adb.set(forwards=[["B1", "localabstract:transfer_proxy", "local:transfer_proxy"]])
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr(dbr.path, adb.path)
    assert qlog.has("Some device(s) are using adb forward, start DBR will fail.", "ERROR")
    adb.set(forwards=[])
    with pytest.raises(FileNotFoundError):
        qp.start_dbr(os.path.join(dbr.dir, "missing"), adb.path)
    assert qlog.has("Start devbridge failed.", "ERROR")
    # A proxy that ends at once is a failed start, also when it is seen
    # ending only after the wait.
    monkeypatch.setenv("QELV_TEST_DBR_EXIT_AT_ONCE", "1")
    assert qp.start_dbr(dbr.path, adb.path) == -1


@pytest.mark.parametrize("first, later, result, message", [
    ("zombie", None, -1, "Start devbridge failed."),
    ("dead", None, -1, "Start devbridge failed."),
    ("sleeping", None, 0, None),
    ("running", "sleeping", 0, "devbridge is starting..."),
    ("running", "zombie", -1, "Start devbridge failed."),
    ("running", "dead", -1, "Start devbridge failed."),
    ("running", "disk-sleep", 0, "devbridge status: disk-sleep, it may be in an incorrect status."),
    ("running", "running", 0, "devbridge status: running, it may be in an incorrect status."),
])
def test_proxy_start_by_the_status_at_each_look(monkeypatch, qlog, first, later, result, message):
    # The started proxy's status when it is first looked at and after the
    # wait: ended at either look is a failed start.
    looks = {"slept": False}

    class Started:
        pid = 4242

        def __init__(self, argv, **kwargs):
            pass

        def status(self):
            assert later is not None or not looks["slept"]
            return later if looks["slept"] else first

    monkeypatch.setattr(psutil, "Popen", Started)
    monkeypatch.setattr(qp, "weather_dbr_running", lambda: False)
    monkeypatch.setattr(qp, "whether_device_using_adb_forward", lambda path: False)
    monkeypatch.setattr(qp, "time", types.SimpleNamespace(sleep=lambda seconds: looks.update(slept=True)))
    assert qp.start_dbr("/opt/devbridge", "/opt/adb") == result
    assert looks["slept"] == (later is not None)
    if message is not None:
        assert qlog.has(message), qlog.lines()
    # Waiting for work (sleeping) is the status of a proxy that has started.
    assert qlog.has("it may be in an incorrect status") == (later not in (None, "sleeping", "zombie", "dead"))
    if result == 0:
        assert not qlog.lines("ERROR")


@pytest.mark.parametrize("table, running", [
    ([("devbridge", "sleeping")], True),
    ([("bash", "running"), ("devbridge", "running")], True),
    ([("devbridge", "zombie")], False),
    ([("devbridge", "dead")], False),
    ([("devbridge", "dead"), ("devbridge", "disk-sleep")], True),
    ([("devbridge", psutil.NoSuchProcess), ("bash", "sleeping")], False),
    ([("devbridge", psutil.AccessDenied)], False),
    ([("python", "running")], False),
])
def test_a_running_proxy_is_one_that_has_not_ended(monkeypatch, table, running):
    class Listed:
        def __init__(self, pid, name, status):
            self.pid, self._name, self._status = pid, name, status

        def name(self):
            return self._name

        def status(self):
            if isinstance(self._status, type):
                raise self._status(self.pid)
            return self._status

    procs = [Listed(100 + i, name, status) for i, (name, status) in enumerate(table)]
    monkeypatch.setattr(psutil, "process_iter", lambda: iter(procs))
    assert qp.weather_dbr_running() is running


def test_proxy_start_never_asks_adb_where_it_is_not_packaged(dbr, monkeypatch):
    monkeypatch.setattr(qp, "platform_machine", "aarch64")
    assert qp.start_dbr(dbr.path, "/nonexistent/adb") == 0


def test_route_choice(adb, dbr, monkeypatch, qlog):
    # A chip outside the table sets nothing up.
    assert qp.start_dbr_or_adb("ZQ0470", None) == 0
    assert adb.calls == [] and qlog.has("Starting dbr or adb, target is ZQ0470")
    # No board for the proxy: the adb route, and no board there either.
    adb.set(devices=[])
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr_or_adb("ZQ1530", None)
    assert qlog.has("Connect to Device Failure (-1), Please make sure the USB connection is normal!", "ERROR")
    adb.set(devices=["B1"], calls=[])
    assert qp.start_dbr_or_adb("ZQ1530", "B1") == 0
    assert qlog.has("Connect to Device success!")
    assert adb.calls[-1] == ["-s", "B1"] + FWD
    # The proxy lists the board: the proxy route, no adb forward.
    adb.set(forwards=[], calls=[])
    dbr.list(("P1", "1f", "USB_DEVICE"))
    assert qp.start_dbr_or_adb("ZQ1530", None) == 0
    assert qlog.has("Start dbr...") and adb.calls == [["forward", "--list"]]
    # The adb route with a proxy running is refused.
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr_or_adb("ZQ1530", "B1")
    assert qlog.has("but devbridge is running, it may cause conflict", "ERROR")
    # The proxy lists the board but does not start.
    monkeypatch.setattr(qp, "start_dbr", lambda dbr_path, adb_path: -1)
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr_or_adb("ZQ1530", None)
    assert qlog.has("Start DBR failed.", "ERROR")


def test_route_choice_on_hosts_without_adb(dbr, monkeypatch, qlog):
    monkeypatch.setattr(qp, "os_platform", "Windows_x64")
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr_or_adb("ZQ1530", None)
    assert qlog.has("Only support ntb mode on Windows_x64. But can not find device with ntb mode.", "ERROR")
    monkeypatch.setattr(qp, "os_platform", "Linux_x64")
    monkeypatch.setattr(qp, "platform_machine", "aarch64")
    with pytest.raises(Exception, match="Init runtime environment failed!"):
        qp.start_dbr_or_adb("zq1530", None)
    assert qlog.has("Only support ntb mode on ARM64 platform.", "ERROR")
    # ZQ0990X never asks the proxy.
    dbr.list(("P1", "1f", "USB_DEVICE"))
    monkeypatch.setattr(qp, "platform_machine", "riscv64")
    monkeypatch.setattr(qp, "get_adb_path", lambda: None)
    with pytest.raises(RuntimeError, match="adb is not packaged"):
        qp.start_dbr_or_adb("ZQ0990X", None)


def test_no_adb_means_no_forward_in_the_way_of_the_proxy(dbr, tmp_path):
    assert qp.whether_device_using_adb_forward(None) is False
    assert qp.whether_device_using_adb_forward(str(tmp_path / "no-adb")) is False
    assert qp.start_dbr(dbr.path, str(tmp_path / "no-adb")) == 0
