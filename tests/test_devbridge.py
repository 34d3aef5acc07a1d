"""The transfer proxy program devbridge, end to end: its device listing, its
idle start, and clients whose framed payloads travel through it to an
emulated device on the socket transport and come back unchanged. Each proxy
here serves a socket name of its own (TRANSFER_PROXY_SOCKET), so that it never
meets the host's proxy."""

import errno
import os
import signal
import socket
import struct
import subprocess
import time

import psutil
import pytest

from doubles import qlog  # noqa: F401 - fixture
from doubles.board import adb, own_processes  # noqa: F401 - fixtures
from doubles.transfer_device import (CLOSE, DATA, HEADER, MAX_PAYLOAD, OPEN, EmulatedTransport, fnv1a32, header,
                                     recv_exact)
from qelv.api import qelv_platform as qp

from build_parts import DEVBRIDGE

pytestmark = pytest.mark.skipif(not os.path.exists(DEVBRIDGE), reason="devbridge is not built")


@pytest.fixture
def names():
    tag = "{}_{}".format(os.getpid(), time.monotonic_ns())
    return "dbr_proxy_" + tag, "dbr_device_" + tag


def start_proxy(proxy_name, device_name=None, extra_env=None, devices=None):
    env = dict(os.environ, TRANSFER_PROXY_SOCKET=proxy_name, TRANSFER_LOG_LEVEL="3")
    env.pop("TRANSFER_SOCKET_DEVICES", None)
    if device_name:
        env["TRANSFER_SOCKET_DEVICES"] = "EMU0001=unix:@" + device_name
    if devices:
        env["TRANSFER_SOCKET_DEVICES"] = ",".join("{}=unix:@{}".format(s, n) for s, n in devices)
    env.update(extra_env or {})
    proc = subprocess.Popen([DEVBRIDGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return proc


@pytest.fixture
def proxies():
    started = []
    yield started
    for proc in started:
        try:
            # Per-device proxies outlive the main one: stop them by their ids.
            for child in psutil.Process(proc.pid).children(recursive=True):
                child.kill()
                child.wait(10)
        except psutil.Error:
            pass
        proc.kill()
        proc.communicate(timeout=10)


def raw_connect(proxy_name):
    """A socket connected to the proxy once it listens."""
    for _ in range(100):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect("\0" + proxy_name)
            s.settimeout(20)
            return s
        except OSError:
            s.close()
            time.sleep(0.05)
    raise AssertionError("the proxy does not listen on " + proxy_name)


def connect(proxy_name, serial=""):
    s = raw_connect(proxy_name)
    request = struct.pack("<IIII", 0x51524244, 1, 0, 0) + serial.encode().ljust(32, b"\0")
    assert len(request) == 48
    s.sendall(request)
    status, = struct.unpack("<i", recv_exact(s, 4))
    return s, status


def send_message(sock, payload):
    sock.sendall(struct.pack("<I", len(payload)) + payload)


def recv_message(sock):
    n, = struct.unpack("<I", recv_exact(sock, 4))
    return recv_exact(sock, n)


def open_relay(names, proxies):
    """An emulated device, a proxy serving it and a client opened on it."""
    proxy_name, device_name = names
    device = EmulatedTransport(device_name)
    proc = start_proxy(proxy_name, device_name)
    proxies.append(proc)
    client, status = connect(proxy_name)
    assert status == 0
    return device, proc, client


@pytest.mark.parametrize("args, status, stream", [
    (["--help"], 0, "stdout"), (["-h"], 0, "stdout"), (["bogus"], 2, "stderr"), (["-s"], 2, "stderr"),
])
def test_devbridge_answers_help_and_refuses_an_unknown_word(args, status, stream):
    out = subprocess.run([DEVBRIDGE, *args], capture_output=True, text=True, timeout=30)
    assert out.returncode == status
    assert getattr(out, stream) == "usage: devbridge [devices | -s SERIAL]\n"


def test_devices_prints_the_heading(monkeypatch):
    env = dict(os.environ)
    env.pop("TRANSFER_SOCKET_DEVICES", None)
    out = subprocess.run([DEVBRIDGE, "devices"], capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0
    assert out.stdout == "List of ntb devices attached\n"
    # A socket device is listed, but the package counts only USB and PCIe boards.
    env["TRANSFER_SOCKET_DEVICES"] = "EMU-WITH-A-LONG-SERIAL=unix:@x"
    out = subprocess.run([DEVBRIDGE, "devices"], capture_output=True, text=True, timeout=30, env=env)
    assert out.stdout.splitlines()[1].split()[::2] == ["EMU-WITH-A-LONG-SERIAL", "SOCKET"]
    monkeypatch.setenv("TRANSFER_SOCKET_DEVICES", "EMU=unix:@x")
    monkeypatch.setattr(qp, "get_dbr_path", lambda: DEVBRIDGE)
    assert qp.get_ntb_devices() == []


def test_idle_proxy_relays_payloads_unchanged(names, proxies):
    proxy_name, device_name = names
    device = EmulatedTransport(device_name)
    proc = start_proxy(proxy_name, device_name)
    proxies.append(proc)
    # Idle within about a second.
    status = None
    for _ in range(40):
        time.sleep(0.05)
        status = psutil.Process(proc.pid).status()
        if status == psutil.STATUS_SLEEPING:
            break
    assert status == psutil.STATUS_SLEEPING
    assert "devbridge" in psutil.Process(proc.pid).name()

    a, status_a = connect(proxy_name)
    b, status_b = connect(proxy_name, "EMU0001")
    assert status_a == 0 and status_b == 0
    payloads = [b"x", bytes(range(256)) * 400, os.urandom(MAX_PAYLOAD)]
    for p in payloads:
        send_message(a, p)
        send_message(b, p[::-1])
        assert recv_message(a) == p
        assert recv_message(b) == p[::-1]
    # The device saw an open frame per client, then data frames on two
    # channels, every one with a good checksum.
    kinds = [f[0] for f in device.frames]
    assert kinds.count(OPEN) == 2 and kinds.count(DATA) == 6
    assert len({f[1] for f in device.frames}) == 2
    assert all(f[3] for f in device.frames)
    # A message beyond one frame's payload ends that client only.
    with pytest.raises((ConnectionError, OSError)):
        send_message(a, bytes(MAX_PAYLOAD + 1))
        recv_message(a)
    send_message(b, b"still here")
    assert recv_message(b) == b"still here"
    b.close()
    for _ in range(50):
        if [f[0] for f in device.frames].count(CLOSE) == 2:
            break
        time.sleep(0.05)
    assert [f[0] for f in device.frames].count(CLOSE) == 2
    device.close()


def _ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("listen", ["abstract", "path", "link", "tcp", pytest.param("tcp6", marks=pytest.mark.skipif(
    not _ipv6_loopback(), reason="the host has no IPv6 loopback address"))])
def test_a_socket_device_is_reached_at_each_form_of_address(names, proxies, tmp_path, listen):
    """A TRANSFER_SOCKET_DEVICES item's device is reached at an abstract name,
    a socket file or a symbolic link to one, or a host and port; an IPv6 host
    holds colons of its own, the port follows the last one."""
    proxy_name, device_name = names
    on_path = listen in ("path", "link")
    device = EmulatedTransport(str(tmp_path / "dev") if on_path else device_name, "path" if on_path else listen)
    address = device.address
    if listen == "link":
        (tmp_path / "link").symlink_to("dev")
        address = "unix:{}".format(tmp_path / "link")
    proxies.append(start_proxy(proxy_name, extra_env={"TRANSFER_SOCKET_DEVICES": "EMU0001=" + address}))
    client, status = connect(proxy_name)
    assert status == 0
    send_message(client, b"over " + device.address.encode())
    assert recv_message(client) == b"over " + device.address.encode()
    client.close()
    device.close()


@pytest.mark.parametrize("address, reason", [
    ("tcp:localhost", "bad tcp address 'tcp:localhost' (tcp:host:port)"),
    ("unix:", "bad unix socket address 'unix:'"),
    # 108 bytes fill the socket address's path, leaving no room for its NUL.
    ("unix:/" + "d" * 107, "bad unix socket address 'unix:/" + "d" * 107 + "'"),
    ("ftp:x", "unknown socket address 'ftp:x' (unix:PATH, unix:@NAME or tcp:HOST:PORT)"),
])
def test_a_socket_device_address_that_cannot_be_taken_ends_the_proxy_naming_it(names, proxies, address, reason):
    proxy_name, _ = names
    proc = start_proxy(proxy_name, extra_env={"TRANSFER_SOCKET_DEVICES": "EMU0001=" + address})
    proxies.append(proc)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert "E DevBridge: cannot open device 'EMU0001' (SOCKET): {}\n".format(reason) in err.decode()


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "{path} is not a socket (it is a FIFO)"),
    ("file", "{path} is not a socket (it is a regular file)"),
    ("directory", "{path} is not a socket (it is a directory)"),
    ("null device", "{path} is not a socket (it is a character device)"),
    ("link to a fifo", "{path} is not a socket (it is a FIFO)"),
    ("link loop", "Too many levels of symbolic links"),
    ("missing", "No such file or directory"),
])
def test_a_socket_device_path_of_another_kind_of_file_is_refused_by_name(names, proxies, tmp_path, kind, reason):
    """Only a socket file is connected to: another kind of file at a
    ``unix:`` device path ends the proxy with that path's kind, not with the
    connect's "Connection refused"; a link loop or a missing path ends it
    with the reason."""
    import stat

    proxy_name, _ = names
    path = tmp_path / "device"
    if kind == "directory":
        path.mkdir()
    elif kind == "file":
        path.write_bytes(b"no socket")
    elif kind == "null device":
        if os.geteuid() != 0:
            pytest.skip("device nodes can be made by root only")
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    elif kind == "link loop":
        path.symlink_to("loop")
        (tmp_path / "loop").symlink_to("device")
    elif kind != "missing":
        os.mkfifo(tmp_path / "fifo")
        if kind == "fifo":
            path = tmp_path / "fifo"
        else:
            path.symlink_to(tmp_path / "fifo")
    proc = start_proxy(proxy_name, extra_env={"TRANSFER_SOCKET_DEVICES": "EMU0001=unix:{}".format(path)})
    proxies.append(proc)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert ("E DevBridge: cannot open device 'EMU0001' (SOCKET): cannot connect to unix:{}: {}\n".format(
        path, reason.format(path=path))) in err.decode()


@pytest.mark.parametrize("proxy_length, device_length, refusal", [
    # An abstract name takes the socket address's 108 path bytes after its
    # leading NUL: 107 characters at most, for the proxy's own name and for
    # a device's.
    (107, 106, None),
    (108, 106, "cannot listen on '{proxy}': File name too long"),
    (200, 106, "cannot listen on '{proxy}': File name too long"),
    (107, 107, "cannot open device 'EMU0001' (SOCKET): bad unix socket address '{address}'"),
])
def test_abstract_socket_names_at_their_length_bound(names, proxies, proxy_length, device_length, refusal):
    proxy_name = names[0][:proxy_length].ljust(proxy_length, "p")
    device_name = names[1][:device_length].ljust(device_length, "d")
    address = "unix:@" + device_name
    device = EmulatedTransport(device_name) if device_length < 107 else None
    proc = start_proxy(proxy_name, extra_env={"TRANSFER_SOCKET_DEVICES": "EMU0001=" + address})
    proxies.append(proc)
    if refusal is None:
        client, status = connect(proxy_name)
        assert status == 0
        send_message(client, b"named to the bound")
        assert recv_message(client) == b"named to the bound"
        client.close()
    else:
        _, err = proc.communicate(timeout=30)
        assert proc.returncode == 1
        assert "E DevBridge: " + refusal.format(proxy=proxy_name, address=address) + "\n" in err.decode()
    if device is not None:
        device.close()


def test_unknown_transfer_type_from_the_device_is_skipped(names, proxies):
    device, proc, client = open_relay(names, proxies)
    device.inject.append(header(12, 1, 0, b"zz") + b"zz")
    send_message(client, b"after")
    assert recv_message(client) == b"after"
    proc.kill()
    _, err = proc.communicate(timeout=10)
    assert b"E DevBridge: Transfer Type:12 is not supported!" in err
    device.close()


@pytest.mark.parametrize("kind", [3, 4, 5, 255], ids=["ack", "ping", "pong", "error"])
def test_frames_of_other_known_types_are_not_relayed_to_the_client(names, proxies, kind):
    # Only data frames carry a client's messages: a sound frame of another
    # type on its channel is taken from the stream and not passed on.
    device, proc, client = open_relay(names, proxies)
    send_message(client, b"warm")
    assert recv_message(client) == b"warm"
    channel = [f[1] for f in device.frames if f[0] == DATA][0]
    device.inject.append(header(kind, channel, 1, b"no data") + b"no data")
    send_message(client, b"after")
    assert recv_message(client) == b"after"
    proc.kill()
    proc.communicate(timeout=10)
    device.close()


def test_a_frame_failing_its_checksum_ends_its_channels_client_only(names, proxies):
    # The frame is lost: its client is told by the end of its connection
    # instead of waiting for it; the stream stays in step for the others.
    device, proc, a = open_relay(names, proxies)
    b, status = connect(names[0])
    assert status == 0
    send_message(a, b"a")
    assert recv_message(a) == b"a"
    channel_a = [f[1] for f in device.frames if f[0] == DATA][0]
    device.inject.append(header(DATA, channel_a, 1, b"bad", checksum=1) + b"bad")
    send_message(b, b"b")
    assert recv_message(b) == b"b"
    with pytest.raises(ConnectionError):
        recv_message(a)
    send_message(b, b"still served")
    assert recv_message(b) == b"still served"
    proc.kill()
    _, err = proc.communicate(timeout=10)
    assert b"fails its checksum" in err
    assert "closing the client of channel {} of device 'EMU0001'".format(channel_a).encode() in err
    device.close()


def test_listing_request_and_refused_opens(names, proxies):
    proxy_name, device_name = names
    proxies.append(start_proxy(proxy_name))  # no device at all: still waits for clients
    s = raw_connect(proxy_name)
    s.sendall(b"cmd:finddevs".ljust(48, b"\0"))
    assert recv_message(s) == b"List of ntb devices attached\n"
    client, status = connect(proxy_name)
    assert status == -19  # ENODEV: no device to open


def test_second_proxy_on_the_same_socket_exits(names, proxies):
    proxy_name, _ = names
    first = start_proxy(proxy_name)
    proxies.append(first)
    connect(proxy_name)[0].close()
    second = start_proxy(proxy_name)
    _, err = second.communicate(timeout=20)
    assert second.returncode == 1
    assert b"already served by another transfer proxy" in err
    assert first.poll() is None


def test_the_package_starts_the_real_proxy(names, adb, monkeypatch, qlog):
    # Started detached by the package, it is idle ("sleeping") after its start.
    monkeypatch.setenv("TRANSFER_PROXY_SOCKET", names[0])
    assert qp.start_dbr(DEVBRIDGE, adb.path) == 0
    assert not qlog.has("it may be in an incorrect status")
    (proxy,) = [p for p in psutil.process_iter() if "devbridge" in p.name()]
    assert proxy.status() == psutil.STATUS_SLEEPING
    connect(names[0])[0].close()
    assert qp.weather_dbr_running() is True


def test_every_other_device_gets_a_proxy_of_its_own(names, proxies):
    proxy_name, device_name = names
    # The hash of "EMU-0" has seven hexadecimal digits (0x364f3d3): its
    # proxy's name holds them without a leading zero.
    first, second, third = (EmulatedTransport(device_name + k) for k in "abc")
    proxies.append(start_proxy(proxy_name, devices=[("EMU-A", first.name), ("EMU-B", second.name),
                                                     ("EMU-0", third.name)]))
    main, status = connect(proxy_name)
    assert status == 0
    send_message(main, b"to a")
    assert recv_message(main) == b"to a"
    for serial, own_name in (("EMU-B", "{}_{:x}".format(proxy_name, fnv1a32(b"EMU-B"))),
                             ("EMU-0", proxy_name + "_364f3d3")):
        own, status = connect(own_name, serial)
        assert status == 0
        send_message(own, b"to " + serial.encode())
        assert recv_message(own) == b"to " + serial.encode()
    assert [[f[0] for f in d.frames].count(DATA) for d in (first, second, third)] == [1, 1, 1]
    # The main proxy serves its own device only.
    other, status = connect(proxy_name, "EMU-B")
    assert status == -19
    for d in (first, second, third):
        d.close()


def test_idle_proxy_takes_no_processor_time_and_ends_on_sigterm(names, proxies):
    # Its threads sleep while nothing moves (no polling loop), and a client
    # that never sent its open request does not keep it from ending.
    device, proc, client = open_relay(names, proxies)
    send_message(client, b"warm")
    assert recv_message(client) == b"warm"
    silent = raw_connect(names[0])
    time.sleep(0.5)
    watched = psutil.Process(proc.pid)
    before = sum(watched.cpu_times()[:2])
    time.sleep(3)
    assert sum(watched.cpu_times()[:2]) - before < 0.05
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=10)
    assert proc.returncode == 0
    silent.close()
    client.close()
    device.close()


def test_device_frame_of_another_header_version_ends_the_link(names, proxies):
    device, proc, client = open_relay(names, proxies)
    other = bytearray(header(DATA, 1, 0, b""))
    other[4:8] = struct.pack("<I", 2)
    # Its payload looks like a frame of its own; it must not be relayed.
    smuggled = header(DATA, 1, 0, b"smuggled") + b"smuggled"
    other[24:32] = struct.pack("<Q", len(smuggled))
    device.inject.append(bytes(other) + smuggled)
    send_message(client, b"x")
    with pytest.raises((ConnectionError, OSError)):
        recv_message(client)
    proc.kill()
    _, err = proc.communicate(timeout=10)
    assert b"unknown transfer header version 2" in err
    device.close()


def _served_again_after(names, proxies, stream):
    """The proxy's (standard output, standard error) after the device sends
    ``stream`` (a bad header first): the client that was open is ended, the
    proxy runs on and serves a new one."""
    device, proc, client = open_relay(names, proxies)
    device.inject.append(stream)
    send_message(client, b"lost")
    with pytest.raises((ConnectionError, OSError)):
        recv_message(client)
    assert proc.poll() is None
    fresh, status = connect(names[0])
    assert status == 0
    send_message(fresh, b"in step again")
    assert recv_message(fresh) == b"in step again"
    proc.kill()
    out, err = proc.communicate(timeout=10)
    device.close()
    return out, err


@pytest.mark.parametrize("junk", [0, 5, HEADER - 14, HEADER - 13, HEADER - 12, 2 * HEADER])
def test_the_search_for_the_next_header_looks_at_every_byte(names, proxies, junk):
    # After a bad header and ``junk`` bytes, two empty frames: wherever the
    # first one begins against the search's reads (a header's size each,
    # the last 7 bytes kept for a magic and version begun there), the
    # stream is in step again at it, a header's size and junk bytes after
    # the bad header.
    out, _ = _served_again_after(names, proxies, b"JUNK" + bytes(HEADER - 4) + b"\x07" * junk +
                                 header(DATA, 77, 0, b"") * 2)
    assert "in step again after {} bytes".format(HEADER + junk).encode() in out


@pytest.mark.parametrize("bad", [
    b"JUNK" + bytes(HEADER - 4),                                          # no magic
    header(DATA, 1, 0, b"")[:4] + struct.pack("<I", 7) + bytes(HEADER - 8),  # another version
    header(DATA, 1, 0, b"")[:24] + struct.pack("<Q", 1 << 40) + bytes(HEADER - 32),  # a length past any frame
], ids=["magic", "version", "length"])
def test_after_a_bad_frame_header_the_proxy_tells_its_clients_and_serves_new_ones(names, proxies, bad):
    # Junk after the bad header, with a magic cut short, before the stream
    # is in step again.
    _, err = _served_again_after(names, proxies, bad + b"\x07" * 333 + b"DBR")
    assert b"closing the 1 client(s) of device 'EMU0001': a bad frame header from the device" in err


def test_once_the_device_link_is_lost_opens_are_refused(names, proxies):
    device, proc, client = open_relay(names, proxies)
    device.inject.append(None)
    send_message(client, b"x")
    with pytest.raises((ConnectionError, OSError)):
        recv_message(client)
    for _ in range(100):
        late, status = connect(names[0])
        if status != 0:
            break
        late.close()
        time.sleep(0.05)
    assert status == -5  # EIO: no waiting for answers that cannot come
    assert proc.poll() is None
    device.close()


def test_proxy_out_of_descriptors_keeps_listening(names, proxies):
    # With its descriptors used up by clients the proxy cannot accept more;
    # once they have gone it serves new clients again.
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

    proxy_name, _ = names
    env = dict(os.environ, TRANSFER_PROXY_SOCKET=proxy_name, TRANSFER_LOG_LEVEL="1")
    env.pop("TRANSFER_SOCKET_DEVICES", None)
    proc = subprocess.Popen([DEVBRIDGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=few_descriptors)
    proxies.append(proc)
    raw_connect(proxy_name).close()
    crowd = []
    for _ in range(40):  # more than 24 descriptors hold: the rest wait in the backlog until it is full
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.settimeout(2)
        try:
            c.connect("\0" + proxy_name)
        except OSError:
            c.close()
            break
        crowd.append(c)
    time.sleep(0.5)
    for s in crowd:
        s.close()
    assert len(crowd) > 12
    s = raw_connect(proxy_name)
    s.sendall(b"cmd:finddevs".ljust(48, b"\0"))
    assert recv_message(s) == b"List of ntb devices attached\n"
    proc.kill()
    out, _ = proc.communicate(timeout=10)
    assert b"W DevBridge: cannot accept a client now: Too many open files" in out


def test_a_client_the_proxy_cannot_serve_is_refused_and_the_others_stay_served(names, proxies):
    """Under an address-space bound the proxy runs out of threads for its
    clients: the ones it cannot serve are refused (EAGAIN, or closed before
    they asked), the proxy stays up, the clients it serves keep their relay
    and, once some have gone, new clients are served again."""
    import resource

    proxy_name, device_name = names
    # The proxy's size when it serves a device and a client, with a device of
    # its own (an emulated device serves one link).
    probe_device = EmulatedTransport(device_name + "_probe")
    probe = start_proxy(proxy_name + "_probe", device_name + "_probe")
    proxies.append(probe)
    first, status = connect(proxy_name + "_probe")
    assert status == 0
    with open("/proc/{}/status".format(probe.pid)) as f:
        idle = int(next(line for line in f if line.startswith("VmSize")).split()[1]) * 1024
    first.close()
    probe.kill()
    probe.communicate(timeout=10)
    probe_device.close()
    device = EmulatedTransport(device_name)
    limit = idle + (300 << 20)  # a few clients' threads, far fewer than 40

    env = dict(os.environ, TRANSFER_PROXY_SOCKET=proxy_name, TRANSFER_LOG_LEVEL="0",
               TRANSFER_SOCKET_DEVICES="EMU0001=unix:@" + device_name)
    proc = subprocess.Popen([DEVBRIDGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    proxies.append(proc)
    served, refused = [], 0
    for _ in range(40):
        try:
            client, status = connect(proxy_name)
        except OSError:
            refused += 1  # closed before its open request was read
            continue
        if status == 0:
            served.append(client)
        else:
            assert status == -errno.EAGAIN
            refused += 1
            client.close()
    assert served and refused and proc.poll() is None
    for client in served:
        send_message(client, b"still relayed")
        assert recv_message(client) == b"still relayed"
    for client in served:
        client.close()
    time.sleep(1.0)
    fresh, status = connect(proxy_name)
    assert status == 0 and proc.poll() is None
    fresh.close()
    device.close()
    # Stopped in order, it does not wait for the clients it had no thread
    # for: they were never served, so they are not counted.
    proc.send_signal(signal.SIGTERM)
    try:
        _, err = proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate(timeout=10)
        raise AssertionError("the proxy still waits for client threads 20 s after SIGTERM")
    assert proc.returncode == 0
    assert b"E DevBridge: client refused: the proxy cannot serve one more client now" in err


@pytest.mark.parametrize("descriptors", [30, 31])
def test_a_client_at_the_descriptor_bound_is_served_at_once_or_refused(names, proxies, descriptors):
    """With one descriptor left the proxy accepts a client but cannot make
    its wake-up event: that client is refused (EAGAIN), where it was served
    its device's data only at each half-second poll timeout. Both parities
    of the bound are tried, so that one of them leaves a single descriptor."""
    import resource

    proxy_name, device_name = names
    device = EmulatedTransport(device_name)
    env = dict(os.environ, TRANSFER_PROXY_SOCKET=proxy_name, TRANSFER_LOG_LEVEL="0",
               TRANSFER_SOCKET_DEVICES="EMU0001=unix:@" + device_name)
    proc = subprocess.Popen([DEVBRIDGE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                  (descriptors, descriptors)))
    proxies.append(proc)
    served = []
    for _ in range(descriptors):
        try:
            client, status = connect(proxy_name)
        except OSError:
            break
        if status != 0:
            assert status == -errno.EAGAIN
            client.close()
            break
        served.append(client)
    assert served and proc.poll() is None
    for client in served:
        started = time.monotonic()
        for _ in range(4):
            send_message(client, b"prompt")
            assert recv_message(client) == b"prompt"
        assert time.monotonic() - started < 0.4
    for client in served:
        client.close()
    device.close()
    proc.kill()
    proc.communicate(timeout=10)
