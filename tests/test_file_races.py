"""What a door checks of a file is what it uses: the name of a file swapped
right after a look-up or an open (a FIFO, a directory, a link loop, an
archive the guard refuses) neither reaches a reader unchecked nor blocks,
crashes or escapes the public call; a written file never replaces a
special file that took its name meanwhile, nor loses it. The swaps are placed by a hook
on the process's own look-ups and opens; the long run is
bench/race_doors.py."""

import builtins
import io
import json
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
import zipfile

import numpy as np
import pytest

from qelv.api import qelv_utils
from qelv.api.qelv_log import qelvLog

torch = pytest.importorskip("torch")

_DEEP = b"\ndef f(x):\n    return " + b"[" * 20000 + b"1" + b"]" * 20000 + b"\n"


class _Lines:
    def __init__(self):
        import logging

        class H(logging.Handler):
            def emit(h, record):
                self.lines.append((record.levelname, re.sub(r"\x1b\[[0-9;]*m", "", record.getMessage())))

        self.lines = []
        self.handler = H(logging.WARNING)

    def __enter__(self):
        qelvLog.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        qelvLog.logger.removeHandler(self.handler)

    def errors(self):
        return [m for level, m in self.lines if level == "ERROR"]


class Swap:
    """Calls ``action`` right after the ``at``-th look-up or open (0 first)
    of ``path`` (by its name, or its base name relative to an opened
    folder), once; counts them in ``seen``."""

    def __init__(self, monkeypatch, path, at, action, calls=("stat", "lstat", "open")):
        self.path, self.at, self.action, self.seen = os.path.abspath(path), at, action, 0
        for name in calls:
            for module in ((os, builtins, io) if name == "open" else (os,)):
                if hasattr(module, name):
                    monkeypatch.setattr(module, name, self._wrap(getattr(module, name)))

    def _wrap(self, fn):
        def hooked(p, *args, **kwargs):
            try:
                return fn(p, *args, **kwargs)
            finally:
                if not isinstance(p, int):
                    text = os.fsdecode(p)
                    mine = (os.path.basename(text) == os.path.basename(self.path)
                            if kwargs.get("dir_fd") is not None else os.path.abspath(text) == self.path)
                    if mine:
                        self.seen += 1
                        if self.seen - 1 == self.at:
                            self.action()
        return hooked


def _scripted(path):
    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)

        def forward(self, x):
            return torch.relu(self.conv(x))

    torch.manual_seed(0)
    torch.jit.script(Net().eval()).save(str(path))
    return path.read_bytes()


def _deep(data):
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            content = src.read(info)
            if "/code/" in "/" + info.filename and info.filename.endswith(".py"):
                content += _DEEP
            dst.writestr(info, content)
    return out.getvalue()


# Run in a child: a crash or a hang of the door must show as such, not end
# the test run. Prints one line per swap point: the point and the result.
_TORCH_CHILD = textwrap.dedent(r"""
    import json, os, shutil, sys
    sys.path.insert(0, sys.argv[1])
    from test_file_races import Swap, _Lines
    from qelv.api.frontend import QELV

    class Patch:
        def __init__(self):
            self.saved = []
        def setattr(self, module, name, value):
            self.saved.append((module, name, getattr(module, name)))
            setattr(module, name, value)
        def undo(self):
            for module, name, value in reversed(self.saved):
                setattr(module, name, value)

    folder, kind = sys.argv[2], sys.argv[3]
    path = os.path.join(folder, "m.pt")
    for at in range(8):
        if os.path.lexists(path):
            os.unlink(path)
        shutil.copyfile(os.path.join(folder, "sound.pt"), path)
        def swap():
            os.unlink(path)
            if kind == "fifo":
                os.mkfifo(path)
            else:
                shutil.copyfile(os.path.join(folder, "deep.pt"), path)
        patch = Patch()
        hook = Swap(patch, path, at, swap)
        q = QELV()
        q.config(target_platform="zq1530")
        with _Lines() as lines:
            try:
                ret = q.load_pytorch(path, [[1, 3, 8, 8]])
            finally:
                patch.undo()
        q.release()
        print(json.dumps([at, ret, hook.seen, lines.errors()]), flush=True)
        if hook.seen <= at:
            break
""")


@pytest.mark.parametrize("kind", ["deep", "fifo"])
def test_load_pytorch_loads_the_archive_it_checked(tmp_path, kind):
    """Swapped after each look-up and open of the archive for one whose code
    ends PyTorch's parser, or for a FIFO: the load takes the bytes the guard
    vouched for (or refuses in one line), never dies or blocks."""
    sound = _scripted(tmp_path / "sound.pt")
    (tmp_path / "deep.pt").write_bytes(_deep(sound))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", _TORCH_CHILD, os.path.dirname(__file__), str(tmp_path), kind],
                          capture_output=True, text=True, timeout=240, env=env, cwd=tmp_path)
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    rows = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
    assert rows and rows[-1][2] <= rows[-1][0], rows  # every swap point was reached
    for at, ret, _, errors in rows:
        # Before the read the swapped file is refused in one line; after it
        # the archive read is the sound one.
        assert ret in (0, -1), rows
        if ret == -1:
            assert len(errors) == 1 and "Traceback" not in errors[0], rows
    assert rows[-2][1] == 0, rows


@pytest.mark.parametrize("make", [os.mkdir, lambda p: os.symlink(p, p)], ids=["directory", "link loop"])
def test_a_name_that_stops_being_a_file_after_its_look_up_or_read(tmp_path, monkeypatch, make):
    """What the name became after the archive was read changes nothing of
    load_pytorch (no error escapes its guard); load_qelv refuses what it
    became after its look-ups in one error line, without a traceback."""
    from qelv.api.frontend import QELV

    pt = tmp_path / "m.pt"
    _scripted(pt)
    qelv = tmp_path / "m.qelv"
    qelv.write_bytes(b"QELV" + b"\0" * 60)

    def become(path):
        def swap():
            os.unlink(path)
            make(str(path))
        return swap

    with monkeypatch.context() as m:
        Swap(m, pt, 0, become(pt), calls=("open",))
        q = QELV()
        q.config(target_platform="zq1530")
        with _Lines() as lines:
            ret = q.load_pytorch(str(pt), [[1, 3, 8, 8]])
        q.release()
    assert ret == 0 and lines.errors() == [], lines.lines
    with monkeypatch.context() as m:
        Swap(m, qelv, 0, become(qelv), calls=("stat",))  # its one look-up
        q = QELV()
        with _Lines() as lines:
            assert q.load_qelv(str(qelv)) == -1
        q.release()
    errors = lines.errors()
    assert len(errors) == 1 and "Traceback" not in errors[0] and str(qelv) in errors[0], errors
    assert ("directory" if make is os.mkdir else "symbolic link loop") in errors[0]


def _unblock(path):
    """Opens the FIFO ``path`` for writing and closes it, so that a reader
    blocked on it returns."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
    except OSError:
        pass


def _in_thread(call, seconds=20):
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as err:  # reported below
            out["error"] = err

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    return t.is_alive(), out


def test_the_pickled_step_files_are_read_through_the_descriptor_looked_at(tmp_path, monkeypatch):
    """The hybrid data file and a .qelvir package: a FIFO put in place right
    after the look-up is refused as such, not opened by name (a reader
    that opens it again blocks)."""
    from qelv.api import qelv_base

    path = tmp_path / "seed.data"
    path.write_bytes(b"\x80\x04}\x94.")

    def swap():
        os.unlink(path)
        os.mkfifo(path)

    Swap(monkeypatch, path, 0, swap, calls=("stat",))
    assert qelv_utils.read_refusal(str(path), "data_input file") is None
    with _Lines() as lines:
        blocked, out = _in_thread(lambda: qelv_base._read_pickled_data(str(path), "hybrid-quantisation data file"))
    if blocked:
        _unblock(str(path))
    assert not blocked
    assert isinstance(out.get("error"), ValueError)
    assert lines.errors()[0] == "_read_pickled_data: The hybrid-quantisation data file '{}' is a FIFO, not a " \
                                "regular file!".format(path)


def test_the_analysis_reads_its_dump_through_one_descriptor(tmp_path, monkeypatch):
    """A board dump whose name becomes a FIFO right after its header was
    read gives the array of the file that was checked."""
    from qelv.api import accuracy_analysis

    path = tmp_path / "dump.npy"
    np.save(path, np.arange(6, dtype=np.float32))

    def swap():
        os.unlink(path)
        os.mkfifo(path)

    Swap(monkeypatch, path, 0, swap, calls=("open",))
    blocked, out = _in_thread(lambda: accuracy_analysis._read_dump(str(path), "board"))
    if blocked:
        _unblock(str(path))
    assert not blocked and "error" not in out, out
    np.testing.assert_array_equal(out["value"], np.arange(6, dtype=np.float32))


def test_a_fifo_that_takes_the_output_name_while_it_is_written_is_never_lost(tmp_path, monkeypatch):
    """The write puts its new file in place by an exchange with the file it
    looked at. A FIFO that takes the name before a later look is refused
    there: it stands, nothing is left beside it. One that takes the name
    after the last look comes out of the exchange, and that cannot be told
    from an object renamed over the temporary after the exchange, which
    must never reach the name: it is never put back, it stays whole beside
    the new file under the temporary's name, and a warning names it. In no
    case does the write say it is done while the FIFO holds the name, nor
    is the FIFO lost."""
    path = tmp_path / "m.qelv"
    path.write_bytes(b"old")
    events = []
    rename = qelv_utils._renameat2

    def noted(dfd, src, dst, flags):
        events.append("exchange" if flags == qelv_utils._RENAME_EXCHANGE else "rename")
        return rename(dfd, src, dst, flags)

    # The looks of the output name in one write, in order; those before the
    # exchange are the moments a FIFO can take the name.
    recorder = []

    with monkeypatch.context() as m:
        m.setattr(qelv_utils, "_renameat2", noted)
        open_ = os.open

        def watched(p, *args, **kwargs):
            fd = open_(p, *args, **kwargs)
            if not isinstance(p, int) and kwargs.get("dir_fd") is not None and os.fsdecode(p) == "m.qelv":
                recorder.append(len(events))
            return fd

        m.setattr(os, "open", watched)
        events.clear()
        qelv_utils.write_file(str(path), lambda f: f.write(b"new"))
    assert path.read_bytes() == b"new" and events and events[0] == "exchange"
    before = [at for at, done in enumerate(recorder) if done == 0]
    assert len(before) >= 2  # the look of the write's call and the held one right before the exchange

    def swap():
        os.unlink(path)
        os.mkfifo(path)

    for at in before:
        with monkeypatch.context() as m, _Lines() as lines:
            Swap(m, path, at, swap, calls=("open",))
            if at < before[-1]:
                with pytest.raises(FileExistsError):
                    qelv_utils.write_file(str(path), lambda f: f.write(b"newer"))
                assert stat.S_ISFIFO(os.lstat(path).st_mode), at
                assert sorted(os.listdir(tmp_path)) == ["m.qelv"], at
                assert lines.errors() == ["_raise_refusal: The output file '{}' is a FIFO, which is never replaced "
                                          "by a written file!".format(path)], at
            else:
                qelv_utils.write_file(str(path), lambda f: f.write(b"newer"))
                assert path.read_bytes() == b"newer"
                aside = [n for n in os.listdir(tmp_path) if n != "m.qelv"]
                assert len(aside) == 1 and aside[0].startswith(".m.qelv.") and stat.S_ISFIFO(
                    os.lstat(tmp_path / aside[0]).st_mode)
                warned = [msg for level, msg in lines.lines if level.startswith("WARN")]
                assert len(warned) == 1 and aside[0] in warned[0] and "a FIFO" in warned[0], warned
        for name in os.listdir(tmp_path):
            os.unlink(tmp_path / name)
        path.write_bytes(b"old")


def test_a_folder_swapped_for_a_link_after_it_was_opened_takes_nothing(tmp_path, monkeypatch):
    """The folder of a written file is opened once: swapped for a link to
    another folder right after that, the file lands in the folder that was
    opened, nothing in the other."""
    folder, other = tmp_path / "out", tmp_path / "other"
    folder.mkdir()
    other.mkdir()

    def swap():
        os.rename(folder, tmp_path / "away")
        os.symlink(other, folder)

    for by_path in (False, True):
        write = (lambda name: open(name, "wb").write(b"new")) if by_path else (lambda f: f.write(b"new"))
        with monkeypatch.context() as m:
            Swap(m, folder, 0, swap, calls=("open",))
            qelv_utils.write_file(str(folder / "m.qelv"), write, by_path=by_path)
        assert os.listdir(other) == [] and (tmp_path / "away" / "m.qelv").read_bytes() == b"new"
        os.unlink(folder)
        os.rename(tmp_path / "away", folder)
        os.unlink(folder / "m.qelv")


def test_caffe_weights_that_stop_being_a_file_are_refused_not_taken_for_missing(tmp_path):
    """A blobs file that is a FIFO once opened is refused by name; only a
    blobs file that is not there gives random weights."""
    from qelv.base.convertor.caffe.src.caffe_model_io import loadcaffemodel

    net = tmp_path / "net.prototxt"
    net.write_text('name: "n"\nlayer { name: "data" type: "Input" top: "data" '
                   'input_param { shape { dim: 1 dim: 3 dim: 4 dim: 4 } } }\n')
    blobs = tmp_path / "net.caffemodel"
    os.mkfifo(blobs)
    with pytest.raises(ValueError, match="The blobs file '{}' is a FIFO, not a regular file!".format(re.escape(
            str(blobs)))):
        loadcaffemodel(str(net), str(blobs), str(tmp_path))
    assert loadcaffemodel(str(net), str(tmp_path / "none.caffemodel"), str(tmp_path))[1] is None


_CUT_CHILD = textwrap.dedent(r"""
    import os, pickle, pickletools, sys
    import numpy as np
    from qelv.api import qelv_base

    path = sys.argv[1]
    with open(path, "wb") as f:
        pickle.dump({"weights": np.zeros(1 << 20, np.float32)}, f)
    genops = pickletools.genops

    def cut_while_read(source):
        for n, op in enumerate(genops(source)):
            if n == 1:
                os.truncate(path, 0)  # emptied in place, as a copy over it begins
            yield op

    pickletools.genops = cut_while_read
    try:
        qelv_base._read_pickled_data(path, "hybrid-quantisation data file")
        print("loaded")
    except ValueError as err:
        print("refused:", err)
""")


def test_a_pickled_file_cut_short_while_it_is_read_is_refused(tmp_path):
    """A hybrid data file truncated in place while it is being read is
    refused as unreadable; the process lives on."""
    done = subprocess.run([sys.executable, "-c", _CUT_CHILD, str(tmp_path / "step.data")], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.startswith("refused: The '{}' is not a readable hybrid-quantisation data file".format(
        tmp_path / "step.data")), done.stdout


def _file_window():
    """The window class that reads a package by offset, wherever the
    package keeps it."""
    import importlib
    import pkgutil

    import qelv.api
    from qelv.api import qelv_base

    if hasattr(qelv_base, "_FileWindow"):
        return qelv_base._FileWindow
    for info in pkgutil.iter_modules(qelv.api.__path__):
        try:
            module = importlib.import_module("qelv.api." + info.name)
        except Exception:
            continue
        if hasattr(module, "_FileWindow"):
            return module._FileWindow
    raise AssertionError("no _FileWindow in qelv.api")


def test_a_file_window_reads_no_byte_past_the_size_seen_at_the_open(tmp_path):
    # The file grew after the open (its size then 50): no read passes it,
    # whether it is served from the window or read past it.
    data = bytes(range(100))
    (tmp_path / "f").write_bytes(data)
    with open(tmp_path / "f", "rb") as f:
        window = _file_window()(f.fileno(), 50)
        assert window.read(10) == data[:10]
        assert window.read(60) == data[10:50]
        assert window.read(1) == b"" and window.tell() == 50
        window.seek(0)
        assert window.read() == data[:50]
        window.seek(45)
        assert window.read(1 << 17) == data[45:50]


def test_a_file_window_reads_line_after_line(tmp_path):
    (tmp_path / "f").write_bytes(b"ab\ncd\n\nef")
    with open(tmp_path / "f", "rb") as f:
        window = _file_window()(f.fileno(), 9)
        assert [window.readline() for _ in range(5)] == [b"ab\n", b"cd\n", b"\n", b"ef", b""]
        window.seek(0)
        assert window.readline(2) == b"ab" and window.readline() == b"\n" and window.tell() == 3


def test_a_file_window_reads_a_read_larger_than_the_window_at_once(tmp_path):
    data = bytes(range(256)) * 800
    (tmp_path / "f").write_bytes(data)
    with open(tmp_path / "f", "rb") as f:
        window = _file_window()(f.fileno(), 150000)
        assert window.read(3) == data[:3]
        assert window.read(149000) == data[3:149003]
        assert window.read(5000) == data[149003:150000] and window.read() == b""


@pytest.mark.parametrize("seed", range(6))
def test_a_file_window_reads_as_python_s_own_file_of_the_size_seen_at_the_open(tmp_path, seed):
    # The reference: io.BytesIO of the bytes the file held at the open,
    # asked the same reads, line reads, reads into buffers and seeks in
    # turn (the file grows after the open; the window's size is smaller
    # and larger than its look-ahead).
    import io
    import random

    rng = random.Random(seed)
    window_class = _file_window()
    size = rng.choice([0, 1, 7, 1000, window_class._WINDOW - 3, window_class._WINDOW + 5, 3 * window_class._WINDOW])
    data = bytes(rng.choice(b"ab\n") for _ in range(size + 500))
    (tmp_path / "f").write_bytes(data)
    reference = io.BytesIO(data[:size])
    with open(tmp_path / "f", "rb") as f:
        window = window_class(f.fileno(), size)
        assert len(window) == size
        for step in range(200):
            kind = rng.choice(["read", "read", "readline", "readinto", "seek", "all"])
            n = rng.choice([0, 1, 2, 5, 64, window_class._WINDOW, window_class._WINDOW + 1, 2 * size + 1])
            if kind == "read":
                assert window.read(n) == reference.read(n), (step, n)
            elif kind == "readline":
                limit = rng.choice([-1, n])
                assert window.readline(limit) == reference.readline(limit), (step, limit)
            elif kind == "readinto":
                mine, theirs = bytearray(b"\xff" * n), bytearray(b"\xff" * n)
                assert window.readinto(mine) == reference.readinto(theirs), (step, n)
                assert mine == theirs, step
            elif kind == "seek":
                pos, whence = rng.choice([(rng.randrange(size + 3), 0), (rng.randrange(-3, 4), 1), (-rng.randrange(
                    min(size, 5) + 1), 2)])
                if whence == 1 and reference.tell() + pos < 0:
                    pos = -reference.tell()
                assert window.seek(pos, whence) == reference.seek(pos, whence), (step, pos, whence)
            else:
                assert window.read() == reference.read(), step
            assert window.tell() == reference.tell(), (step, kind)


# What an exchange put at the output name and could not put back is moved
# aside to a name beside it, unless it is the object to keep there (what was
# looked at, or the new file): that one stays, as does an empty name.
@pytest.mark.parametrize("kept, moved", [("same", False), ("none", True), ("other", True), ("gone", False)])
def test_only_what_is_not_kept_is_moved_off_the_output_name(tmp_path, kept, moved):
    (tmp_path / "out").write_bytes(b"theirs")
    (tmp_path / "other").write_bytes(b"")
    if kept == "gone":
        (tmp_path / "out").unlink()
    dfd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        keep = {"same": lambda: qelv_utils._identity(dfd, "out")[:2], "none": lambda: None,
                "other": lambda: qelv_utils._identity(dfd, "other")[:2], "gone": lambda: None}[kept]()
        qelv_utils._move_aside(dfd, "out", keep)
    finally:
        os.close(dfd)
    aside = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".out."))
    assert (tmp_path / "out").exists() is (not moved and kept != "gone")
    assert len(aside) == (1 if moved else 0)
    if moved:
        assert (tmp_path / aside[0]).read_bytes() == b"theirs"
