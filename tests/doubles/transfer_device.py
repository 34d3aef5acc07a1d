"""The device end of devbridge's socket transport, for the proxy's tests and
the devbridge door of bench/fuzz_doors.py: the 1024-byte transfer header, its
FNV-1a payload checksum, and an emulated device that echoes every data frame
back on its channel."""

import socket
import struct
import threading

HEADER = 1024
MAGIC = 0x54524244
DATA, OPEN, CLOSE = 2, 0, 1
MAX_PAYLOAD = (1 << 20) - HEADER
# The header's fields in their order ("<IIIIIIQI"), the rest zero.
FIELDS = ("magic", "version", "type", "flags", "channel", "sequence", "length", "checksum")


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def header(kind, channel, seq, payload, checksum=None, **override):
    """The transfer header of a frame of ``payload``; ``checksum`` and
    ``override`` (any other field by name) replace what it would hold, each
    taken at its field's width."""
    fields = dict(magic=MAGIC, version=1, type=kind, flags=0, channel=channel, sequence=seq, length=len(payload),
                  checksum=fnv1a32(payload) if checksum is None else checksum)
    fields.update(override)
    head = struct.pack("<IIIIIIQI", *[fields[f] & (0xFFFFFFFFFFFFFFFF if f == "length" else 0xFFFFFFFF)
                                      for f in FIELDS])
    return head + bytes(HEADER - len(head))


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed after {} of {} bytes".format(len(out), n))
        out += chunk
    return out


class EmulatedTransport:
    """The device end of the socket transport: echoes every data frame back on
    its channel and records the frames it saw as (type, channel, payload
    length, checksum sound). It listens on the abstract socket ``name``, or,
    with ``listen`` "tcp" or "tcp6", on a free port of the IPv4 or IPv6
    loopback address, or with "path" on the socket file ``name``; ``address``
    is where devbridge finds it (an item's ADDRESS in
    TRANSFER_SOCKET_DEVICES)."""

    def __init__(self, name, listen="abstract"):
        self.name = name
        self.frames = []
        self.inject = []  # raw bytes to send before the next echo (None: end the link)
        if listen in ("tcp", "tcp6"):
            family, host = (socket.AF_INET, "127.0.0.1") if listen == "tcp" else (socket.AF_INET6, "::1")
            self.server = socket.socket(family, socket.SOCK_STREAM)
            self.server.bind((host, 0))
            self.address = "tcp:{}:{}".format(host, self.server.getsockname()[1])
        else:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(name if listen == "path" else "\0" + name)
            self.address = "unix:" + (name if listen == "path" else "@" + name)
        self.server.listen(1)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            while True:
                try:
                    head = recv_exact(conn, HEADER)
                    magic, version, kind, flags, channel, seq, length, checksum = struct.unpack_from(
                        "<IIIIIIQI", head)
                    payload = recv_exact(conn, length)
                    self.frames.append((kind, channel, len(payload), checksum == fnv1a32(payload)))
                    if kind == DATA:
                        while self.inject:
                            raw = self.inject.pop(0)
                            if raw is None:  # the link ends here
                                return
                            conn.sendall(raw)
                        conn.sendall(header(DATA, channel, seq, payload) + payload)
                except (ConnectionError, OSError, struct.error):
                    return

    def close(self):
        self.server.close()
