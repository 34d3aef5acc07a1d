"""Paths that are no regular file at every door that reads a file, and
links and special files where a step writes. A reader is refused naming
what stands there (a FIFO, a device, a socket, a symbolic link loop, a
directory, nothing) before it opens it, so that a FIFO cannot block the
caller; a writer never writes through a symbolic link that already stands
in its output folder and never replaces a FIFO, device or directory."""

import contextlib
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h

from conftest import load_libqelvc
from doubles import qlog  # noqa: F401 - fixture
from qelv import QELV
from qelv.api import qelv_utils
from quant_support import write_dataset

LIB = load_libqelvc()
needs_build = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

# What stands at the path, and how the refusal names it (None: the door's
# own words for a missing file).
KINDS = {
    "fifo": "is a FIFO, not a regular file",
    "device": "is a character device, not a regular file",
    "socket": "is a socket, not a regular file",
    "loop": "is a symbolic link loop",
    "directory": "is a directory",
    "missing": None,
}


def special(d, kind, name):
    """A path ``d``/``kind``/``name`` at which stands ``kind``."""
    folder = d / kind
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/null")
    elif kind == "socket":
        cwd = os.getcwd()
        os.chdir(folder)  # a relative name keeps within the socket path limit
        try:
            s = socket.socket(socket.AF_UNIX)
            s.bind(name)
            s.close()
        finally:
            os.chdir(cwd)
    elif kind == "loop":
        path.symlink_to(folder / ("other" + path.suffix))
        (folder / ("other" + path.suffix)).symlink_to(path)
    elif kind == "directory":
        path.mkdir()
    return str(path)


# Run apart from the test's process: a reader blocked in its open may hold
# the interpreter's lock, so no thread of the test could free it.
_WATCH = """
import os, stat, sys, time
folder, seconds, mark = sys.argv[1], float(sys.argv[2]), sys.argv[3]
time.sleep(seconds)
while True:
    for root, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            try:
                if not stat.S_ISFIFO(os.lstat(p).st_mode):
                    continue
                fd = os.open(p, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                fd = None
            if fd is not None:  # a reader was blocked in its open
                with open(mark, "a") as m:
                    m.write(p + "\\n")
                os.close(fd)
            try:  # frees a writer blocked in its open, which then writes
                fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                continue
            time.sleep(0.1)
            try:
                written = os.read(fd, 1 << 16)
            except BlockingIOError:
                written = b""
            os.close(fd)
            if written:
                with open(mark, "a") as m:
                    m.write(p + "\\n")
    time.sleep(0.2)
"""


@contextlib.contextmanager
def no_blocking_open(folder, seconds=20):
    """Fails the block when it stays blocked opening a FIFO below ``folder``:
    after ``seconds`` every FIFO there is opened for writing, which frees a
    reader blocked in its open (the open fails when none is), and for
    reading, which frees a writer (whose bytes then arrive)."""
    mark = os.path.join(tempfile.mkdtemp(), "blocked")
    watcher = subprocess.Popen([sys.executable, "-c", _WATCH, str(folder), str(seconds), mark])
    try:
        yield
    finally:
        watcher.kill()
        watcher.wait()
    blocked = open(mark).read().split() if os.path.exists(mark) else []
    assert not blocked, "the door blocked opening the FIFO {}".format(blocked[0])


def outcome(call):
    try:
        return call()
    except ValueError as err:
        return err


def tiny_model(path):
    graph = h.make_graph([h.make_node("Relu", ["x"], ["y"], name="relu")], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def session(d):
    q = QELV()
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    return q


def loaded(d):
    q = session(d)
    assert q.load_onnx(tiny_model(str(d / "net.onnx"))) == 0
    return q


def sound(d, name, text=b"x"):
    p = d / name
    p.write_bytes(text)
    return str(p)


# (door, file name, the call on the special path p in folder d, the door's
# message for a missing file)
READ_DOORS = [
    ("load_onnx", "m.onnx", lambda d, p: session(d).load_onnx(p), "Model file {p} not exists!"),
    ("load_tflite", "m.tflite", lambda d, p: session(d).load_tflite(p), "Model file {p} not exists!"),
    ("load_pytorch", "m.pt", lambda d, p: session(d).load_pytorch(p, [[1, 3]]), "Model file {p} does not exists!"),
    ("load_tensorflow", "m.pb", lambda d, p: session(d).load_tensorflow(p, ["x"], ["y"], [[1, 3]]),
     "Model file {p} does not exist!"),
    ("load_darknet model", "m.cfg", lambda d, p: session(d).load_darknet(p, sound(d, "w.weights")),
     "Model file {p} not exists!"),
    ("load_darknet weights", "m.weights", lambda d, p: session(d).load_darknet(sound(d, "m.cfg"), p),
     "Weight file {p} not exists!"),
    ("load_mxnet symbol", "m.json", lambda d, p: session(d).load_mxnet(p, sound(d, "m.params"), [[1, 3]]),
     "Model file {p} not exists!"),
    ("load_mxnet params", "m.params", lambda d, p: session(d).load_mxnet(sound(d, "m.json"), p, [[1, 3]]),
     "Params file {p} not exists!"),
    ("load_caffe model", "m.prototxt", lambda d, p: session(d).load_caffe(p), "Model file {p} not exists!"),
    ("load_caffe blobs", "m.caffemodel", lambda d, p: session(d).load_caffe(sound(d, "m.prototxt"), p), None),
    ("load_qelv", "m.qelv", lambda d, p: session(d).load_qelv(p), "The QELV model file '{p}' does not exist!"),
    ("load_qelv package", "m.qelvir", lambda d, p: session(d).load_qelv(p),
     "The QELV model file '{p}' does not exist!"),
    ("dataset list", "list.txt", lambda d, p: loaded(d).build(do_quantization=True, dataset=p),
     "Dataset file {p} not found!"),
    ("hybrid dataset list", "list.txt", lambda d, p: loaded(d).hybrid_quantization_step1(p),
     "The dataset file {p} not found!"),
    ("dataset line", "s.npy", lambda d, p: loaded(d).build(do_quantization=True, dataset=sound(
        d, "list.txt", p.encode())), "which does not exist!"),
    ("hybrid model file", "m.model", lambda d, p: QELV().hybrid_quantization_step2(
        p, sound(d, "m.data"), sound(d, "m.cfg")), "The model_input file {p} not found!"),
    ("hybrid data file", "m.data", lambda d, p: QELV().hybrid_quantization_step2(
        sound(d, "m.model"), p, sound(d, "m.cfg")), "The data_input file {p} not found!"),
    ("hybrid configuration", "m.cfg", lambda d, p: QELV().hybrid_quantization_step2(
        sound(d, "m.model"), sound(d, "m.data"), p), "The model_quantization_cfg file {p} not found!"),
    ("modelseal input", "m.qelv", lambda d, p: QELV().get_encrypted_qelv_model(p, str(d / "sealed.qelv"), 1),
     None),
    ("input array", "s.npy", lambda d, p: qelv_utils.get_input_img(p, "nhwc", [1, 4, 4, 3], "nchw", False),
     "The input file '{p}' does not exist!"),
    ("input image", "s.png", lambda d, p: qelv_utils.get_input_img(p, "nhwc", [1, 4, 4, 3], "nchw", False),
     "The input file '{p}' does not exist!"),
]


@needs_build
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("door, name, call, missing", READ_DOORS, ids=[r[0] for r in READ_DOORS])
def test_a_reader_refuses_what_is_no_regular_file_by_name(tmp_path, monkeypatch, qlog, door, name, call, missing,
                                                          kind):
    monkeypatch.chdir(tmp_path)
    path = special(tmp_path, kind, name)
    expected = KINDS[kind]
    if expected is None:
        if missing is None:  # a missing blobs file is no error: random blobs are drawn
            pytest.skip("no refusal for a missing file here")
        expected = missing.format(p=path)
    with no_blocking_open(tmp_path):
        result = outcome(lambda: call(tmp_path, path))
    assert result != 0 and result is not None
    if door == "modelseal input":
        assert result == -6 and not os.path.lexists(tmp_path / "sealed.qelv")
    errors = "\n".join(qlog.lines("ERROR"))
    assert expected in errors and (kind == "missing" or path in errors), errors
    assert "Traceback" not in errors


# The doors that read through the descriptor they opened: what stands at the
# path when it is opened counts, not what a look-up before saw there.
SWAPPED_DOORS = ["load_onnx", "load_pytorch", "load_darknet model", "load_caffe model", "load_qelv", "dataset list",
                 "hybrid dataset list", "dataset line", "input array", "input image"]


def swapped_in(d, kind, name):
    """A path at which ``kind`` stands, made of our own nodes (a device of
    the null device's numbers, never the system's one)."""
    if kind != "device":
        return special(d, kind, name)
    folder = d / kind
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    return str(path)


@needs_build
@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
@pytest.mark.parametrize("door, name, call", [(r[0], r[1], r[2]) for r in READ_DOORS if r[0] in SWAPPED_DOORS],
                         ids=SWAPPED_DOORS)
def test_a_reader_refuses_what_took_a_regular_files_place_after_the_look_up(tmp_path, monkeypatch, qlog, door, name,
                                                                            call, kind):
    """The look-up is made to see a regular file, as it did before a FIFO or
    device was put in the file's place: the open itself neither blocks nor
    reads it."""
    from qelv.api import qelv_base

    def looked_up_before(path, folder=False):
        return None if os.path.lexists(path) else qelv_utils.PATH_MISSING

    for module in (qelv_utils, qelv_base):
        monkeypatch.setattr(module, "path_fault", looked_up_before)
    monkeypatch.chdir(tmp_path)
    path = swapped_in(tmp_path, kind, name)
    with no_blocking_open(tmp_path, seconds=10):
        result = outcome(lambda: call(tmp_path, path))
    assert result != 0 and result is not None
    errors = "\n".join(qlog.lines("ERROR"))
    assert path in errors and KINDS.get(kind, "is a character device") in errors, errors
    assert "Traceback" not in errors


def test_open_regular_reads_a_file_or_a_link_to_one(tmp_path):
    """Sound paths read as open() reads them: a link to a regular file, names
    with spaces and beyond ASCII."""
    data = bytes(range(256)) * 3
    target = tmp_path / "dir with space" / "modèle ü.bin"
    target.parent.mkdir()
    target.write_bytes(data)
    (tmp_path / "link.bin").symlink_to(target)
    for path in (str(target), str(tmp_path / "link.bin"), os.fsencode(target)):
        with qelv_utils.open_regular(path) as f:
            assert f.read() == data


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    d = tmp_path_factory.mktemp("built")
    cwd = os.getcwd()
    os.chdir(d)
    try:
        ds, _ = write_dataset(d, (1, 4, 4, 3), 2)
        q = loaded(d)
        assert q.build(do_quantization=True, dataset=ds) == 0
    finally:
        os.chdir(cwd)
    yield q, str(d / "s0.npy")
    q.release()


@needs_build
@pytest.mark.parametrize("kind", list(KINDS))
def test_the_accuracy_analysis_refuses_an_input_that_is_no_regular_file(built, tmp_path, monkeypatch, qlog, kind):
    q, _ = built
    monkeypatch.chdir(tmp_path)
    path = special(tmp_path, kind, "s.npy")
    with no_blocking_open(tmp_path):
        assert q.accuracy_analysis(inputs=[path], output_dir=str(tmp_path / "out"), target=None,
                                   device_id=None) == -1
    errors = "\n".join(qlog.lines("ERROR"))
    assert (KINDS[kind] or "does not exist") in errors and path in errors


def _tree(d):
    """Every entry below ``d`` with its kind and contents (files)."""
    out = {}
    for root, dirs, files in os.walk(d):
        for name in dirs + files:
            p = os.path.join(root, name)
            out[os.path.relpath(p, d)] = os.readlink(p) if os.path.islink(p) else (
                open(p, "rb").read() if os.path.isfile(p) else stat.S_IFMT(os.lstat(p).st_mode))
    return out


@pytest.fixture
def elsewhere(tmp_path):
    """A folder outside the output, holding files under the names the steps
    write, whose contents must stay as they are."""
    d = tmp_path / "elsewhere"
    d.mkdir()
    for name in ("relu.txt", "x.txt", "y.txt", "error_analysis.txt", "net.model", "net.data", "m.qelv"):
        (d / name).write_bytes(b"keep me")
    return d


@needs_build
@pytest.mark.parametrize("folder", ["golden", "simulator"])
@pytest.mark.parametrize("points_to", ["a folder", "nothing"])
def test_the_accuracy_analysis_never_writes_through_a_linked_subfolder(built, tmp_path, elsewhere, monkeypatch,
                                                                       qlog, folder, points_to):
    q, sample = built
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    (out / folder).symlink_to(elsewhere if points_to == "a folder" else elsewhere / "none", target_is_directory=True)
    before = _tree(elsewhere)
    assert q.accuracy_analysis(inputs=[sample], output_dir=str(out), target=None, device_id=None) == -1
    assert _tree(elsewhere) == before
    assert os.path.islink(out / folder)
    errors = "\n".join(qlog.lines("ERROR"))
    assert "The folder '{}' is a symbolic link".format(out / folder) in errors


@needs_build
def test_the_accuracy_analysis_into_a_link_to_nothing_is_refused_and_makes_nothing(built, tmp_path, elsewhere,
                                                                                   monkeypatch, qlog):
    """The output folder given as a symbolic link whose target does not
    exist: the call fails, the link stays as it is, and nothing is made
    where it points."""
    q, sample = built
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    out.symlink_to(elsewhere / "none", target_is_directory=True)
    before = _tree(elsewhere)
    assert q.accuracy_analysis(inputs=[sample], output_dir=str(out), target=None, device_id=None) == -1
    assert _tree(elsewhere) == before and os.readlink(out) == str(elsewhere / "none")
    assert qlog.lines("ERROR")


@needs_build
@pytest.mark.parametrize("name", ["error_analysis.txt", "map_name_to_file.txt"])
@pytest.mark.parametrize("kind", ["link", "fifo", "directory"])
def test_the_accuracy_analysis_reports_replace_only_links_and_files(built, tmp_path, elsewhere, monkeypatch, qlog,
                                                                    name, kind):
    q, sample = built
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    target = out / name
    if kind == "link":
        target.symlink_to(elsewhere / "error_analysis.txt")
    elif kind == "fifo":
        os.mkfifo(target)
    else:
        target.mkdir()
    before = _tree(elsewhere)
    with no_blocking_open(tmp_path):
        result = q.accuracy_analysis(inputs=[sample], output_dir=str(out), target=None, device_id=None)
    assert _tree(elsewhere) == before
    if kind == "link":
        # The link itself gives way to the report.
        assert result == 0 and os.path.isfile(target) and not os.path.islink(target)
    else:
        assert result == -1
        mode = os.lstat(target).st_mode
        assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISDIR(mode)
        errors = "\n".join(qlog.lines("ERROR"))
        assert "The output file '{}' is a {}".format(target, "FIFO" if kind == "fifo" else "directory") in errors


@needs_build
@pytest.mark.parametrize("kind", ["link", "directory link", "fifo", "device", "directory", "socket"])
def test_export_replaces_a_link_and_refuses_what_is_no_regular_file(built, tmp_path, elsewhere, monkeypatch, qlog,
                                                                    kind):
    q, _ = built
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "out" / "m.qelv"
    if kind in ("link", "directory link"):
        path.parent.mkdir()
        path.symlink_to(elsewhere / "m.qelv" if kind == "link" else elsewhere, target_is_directory=kind != "link")
    elif kind == "device":
        # A node of our own (the null device's numbers): a writer that
        # replaced it must not replace the system's /dev/null.
        path.parent.mkdir()
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs privileges")
    else:
        path = special(tmp_path, kind, "m.qelv")
    before = _tree(elsewhere)
    with no_blocking_open(tmp_path):
        result = outcome(lambda: q.export_qelv(str(path)))
    assert _tree(elsewhere) == before
    if kind in ("link", "directory link"):
        assert result == 0 and not os.path.islink(path)
        assert open(path, "rb").read() == q.qelv_base.qelv_model
        return
    assert result == -1
    assert os.path.exists(path) and not stat.S_ISREG(os.stat(path).st_mode)
    errors = "\n".join(qlog.lines("ERROR"))
    assert "The output file '{}' is ".format(path) in errors and "Traceback" not in errors
    # The refusal is said once, before anything is written, and the export's
    # failure adds no reason of its own.
    assert qlog.count("The output file", "ERROR") == 1
    assert not any("Export QELV model to" in line for line in qlog.lines("ERROR"))


@needs_build
def test_hybrid_step1_never_writes_through_links_in_its_output_folder(tmp_path, elsewhere, monkeypatch, qlog):
    monkeypatch.chdir(tmp_path)
    ds, _ = write_dataset(tmp_path, (1, 4, 4, 3), 2)
    out = tmp_path / "hybrid"
    out.mkdir()
    for suffix in (".model", ".data"):
        (out / ("net" + suffix)).symlink_to(elsewhere / ("net" + suffix))
    before = _tree(elsewhere)
    q = loaded(tmp_path)
    assert q.hybrid_quantization_step1(ds, output_path=str(out)) == 0
    assert _tree(elsewhere) == before
    for name in ("net.model", "net.data", "net.quantization.cfg"):
        assert os.path.isfile(out / name) and not os.path.islink(out / name)
    # A FIFO under a name the step writes stays, and the step is refused.
    q.release()
    os.unlink(out / "net.data")
    os.mkfifo(out / "net.data")
    q = loaded(tmp_path)
    with no_blocking_open(tmp_path):
        assert q.hybrid_quantization_step1(ds, output_path=str(out)) == -1
    assert stat.S_ISFIFO(os.lstat(out / "net.data").st_mode)
    assert "The output file '{}' is a FIFO".format(out / "net.data") in "\n".join(qlog.lines("ERROR"))
    q.release()


@needs_build
@pytest.mark.parametrize("suffix", [".model", ".data", ".quantization.cfg"])
def test_hybrid_step1_refuses_a_fifo_under_any_of_its_names_before_it_writes(tmp_path, monkeypatch, qlog, suffix):
    """The step is refused before it writes any of its three files: the two
    already there keep what they held."""
    monkeypatch.chdir(tmp_path)
    ds, _ = write_dataset(tmp_path, (1, 4, 4, 3), 2)
    out = tmp_path / "hybrid"
    out.mkdir()
    for name in (".model", ".data", ".quantization.cfg"):
        if name == suffix:
            os.mkfifo(out / ("net" + name))
        else:
            (out / ("net" + name)).write_bytes(b"keep me")
    before = _tree(out)
    q = loaded(tmp_path)
    with no_blocking_open(tmp_path):
        assert outcome(lambda: q.hybrid_quantization_step1(ds, output_path=str(out))) == -1
    q.release()
    assert _tree(out) == before
    assert "The output file '{}' is a FIFO".format(out / ("net" + suffix)) in "\n".join(qlog.lines("ERROR"))


@pytest.mark.parametrize("kind, expected", [
    ("fifo", "is a FIFO, which is never replaced"),
    ("directory", "Is a directory"),
    ("socket", "is a socket, which is never replaced"),
])
@pytest.mark.parametrize("when", ["before", "while written"])
def test_write_file_leaves_what_is_no_regular_file(tmp_path, kind, expected, when):
    """What stands at the path when the write starts, or comes there while
    the new file is filled, stays."""
    if when == "before":
        path = special(tmp_path, kind, "f.txt")
        write = lambda f: f.write(b"new")  # noqa: E731
    else:
        path = str(tmp_path / kind / "f.txt")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"old")

        def write(f):
            os.unlink(path)
            special(tmp_path, kind, "f.txt")
            f.write(b"new")
    with no_blocking_open(tmp_path), pytest.raises(OSError, match=expected):
        qelv_utils.write_file(path, write)
    assert not stat.S_ISREG(os.lstat(path).st_mode)
    assert os.listdir(os.path.dirname(path)) == ["f.txt"]  # no new file left beside it


@pytest.mark.parametrize("kind, expected", [
    ("fifo", "is a FIFO, which is never replaced"),
    ("directory", "Is a directory"),
    ("socket", "is a socket, which is never replaced"),
])
@pytest.mark.parametrize("before", ["nothing", "a file"])
def test_write_file_leaves_what_took_the_name_at_the_rename(tmp_path, monkeypatch, kind, expected, before):
    """What takes the name between the last look-up and the rename is never
    replaced nor removed. A rename that replaces nothing leaves it at the
    name. An exchange for a regular file brings it out, and it cannot be
    told from what another process renames over the temporary after the
    exchange, which must never reach the name: it is kept whole beside the
    new file, under the temporary's name, and a warning names it."""
    probe = os.open(tmp_path, os.O_RDONLY)
    try:
        (tmp_path / "a").touch()
        (tmp_path / "b").touch()
        if not qelv_utils._renameat2(probe, "a", "b", qelv_utils._RENAME_EXCHANGE):
            pytest.skip("no renameat2 exchange here")
    finally:
        os.close(probe)
    path = str(tmp_path / kind / "f.txt")
    os.makedirs(os.path.dirname(path))
    if before == "a file":
        with open(path, "wb") as f:
            f.write(b"old")
    rename = qelv_utils._renameat2
    came = []

    def rename_after_a_change(dfd, src, dst, flags):
        if not came:
            came.append(flags)
            if os.path.lexists(path):
                os.unlink(path)
            special(tmp_path, kind, "f.txt")
        return rename(dfd, src, dst, flags)

    monkeypatch.setattr(qelv_utils, "_renameat2", rename_after_a_change)
    if before == "nothing":
        with no_blocking_open(tmp_path), pytest.raises(OSError, match=expected):
            qelv_utils.write_file(path, lambda f: f.write(b"new"))
        assert came == [qelv_utils._RENAME_NOREPLACE]
        assert not stat.S_ISREG(os.lstat(path).st_mode)
        assert os.listdir(os.path.dirname(path)) == ["f.txt"]  # no new file left beside it
        return
    warned = []
    monkeypatch.setattr(qelv_utils.qelvLog, "w", lambda msg, *a, **k: warned.append(msg))
    with no_blocking_open(tmp_path):
        qelv_utils.write_file(path, lambda f: f.write(b"new"))
    assert came == [qelv_utils._RENAME_EXCHANGE]
    with open(path, "rb") as f:
        assert f.read() == b"new"
    aside = [n for n in os.listdir(os.path.dirname(path)) if n != "f.txt"]
    assert len(aside) == 1 and aside[0].startswith(".f.txt.")
    assert not stat.S_ISREG(os.lstat(os.path.join(os.path.dirname(path), aside[0])).st_mode)
    assert len(warned) == 1 and aside[0] in warned[0] and "another process" in warned[0]


@pytest.mark.parametrize("kind", ["missing", "file", "link", "directory link", "dangling link", "failed write"])
def test_write_file_puts_its_file_in_place_of_a_file_or_a_link(tmp_path, elsewhere, kind):
    """The new file takes the place of a regular file or of a symbolic link
    itself (to a file, to a directory, to nothing), never written through
    it; a write that fails leaves what stood there, and no new file beside
    it."""
    out = tmp_path / "out"
    out.mkdir()
    path = out / "f.txt"
    if kind in ("file", "failed write"):
        path.write_bytes(b"old")
    elif kind == "link":
        path.symlink_to(elsewhere / "x.txt")
    elif kind == "directory link":
        path.symlink_to(elsewhere, target_is_directory=True)
    elif kind == "dangling link":
        path.symlink_to(elsewhere / "none" / "f.txt")
    before = _tree(elsewhere)

    def write(f):
        f.write(b"new")
        if kind == "failed write":
            raise RuntimeError("the writer failed")

    with pytest.raises(RuntimeError) if kind == "failed write" else contextlib.nullcontext():
        qelv_utils.write_file(str(path), write)
    assert _tree(elsewhere) == before
    assert os.listdir(out) == ["f.txt"]
    assert not os.path.islink(path) and path.read_bytes() == (b"old" if kind == "failed write" else b"new")


@pytest.mark.parametrize("kind, expected", [
    ("link", "is a symbolic link: nothing is written through it"),
    ("dangling link", "is a symbolic link: nothing is written through it"),
    ("missing", None),
    ("directory", None),
    ("fifo", "is a FIFO, not a directory"),
    ("file", "is a regular file, not a directory"),
])
def test_own_folder_refuses_a_link_or_a_file(tmp_path, kind, expected):
    path = tmp_path / "golden"
    if kind == "link":
        path.symlink_to(tmp_path, target_is_directory=True)
    elif kind == "dangling link":
        path.symlink_to(tmp_path / "none" / "golden", target_is_directory=True)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "file":
        path.write_bytes(b"keep")
    if expected is None:
        # A real directory, or one made where nothing stands.
        assert qelv_utils.own_folder(str(path / "below" if kind == "missing" else path)) == str(
            path / "below" if kind == "missing" else path)
        assert os.path.isdir(path) and not os.path.islink(path)
        return
    with pytest.raises(ValueError, match=expected):
        qelv_utils.own_folder(str(path))
    assert os.path.lexists(path) and not os.path.isdir(path) or os.path.islink(path)
    assert not os.path.exists(tmp_path / "none")  # nothing made where a link points


def test_path_fault_only_looks_the_path_up(tmp_path):
    """A FIFO is named without being opened: nothing writes to it here, so an
    open would block."""
    path = special(tmp_path, "fifo", "f")
    with no_blocking_open(tmp_path, seconds=5):
        assert qelv_utils.path_fault(path) == "is a FIFO, not a regular file"
        assert qelv_utils.read_refusal(path, "model file") == "The model file '{}' is a FIFO, not a regular " \
                                                              "file!".format(path)
    assert qelv_utils.path_fault(str(tmp_path), folder=True) is None
    assert qelv_utils.path_fault(path, folder=True) == "is a FIFO, not a directory"
    np.save(tmp_path / "a.npy", np.zeros(2))
    assert qelv_utils.path_fault(str(tmp_path / "a.npy")) is None
    (tmp_path / "link.npy").symlink_to(tmp_path / "a.npy")
    assert qelv_utils.path_fault(str(tmp_path / "link.npy")) is None  # a link to a regular file is read
    assert qelv_utils.path_fault(str(tmp_path / "a.npy" / "x")) == qelv_utils.PATH_MISSING


@pytest.mark.parametrize("make, folder, fault", [
    (lambda d: str(d / "a\0b"), False, "holds a NUL character"),
    (lambda d: special(d, "loop", "f"), False, qelv_utils.PATH_LOOP),
    (lambda d: str(d / ("n" * 300)), False, "cannot be looked up (File name too long)"),
    (lambda d: str(d / "none"), False, qelv_utils.PATH_MISSING),
    (lambda d: special(d, "directory", "f"), False, "is a directory, not a regular file"),
    (lambda d: special(d, "directory", "f"), True, None),
    (lambda d: sound(d, "f"), True, "is a regular file, not a directory"),
    (lambda d: sound(d, "f"), False, None),
], ids=["nul", "loop", "too_long", "missing", "directory_as_file", "directory", "file_as_folder", "file"])
def test_path_fault_names_each_fault_alone(tmp_path, make, folder, fault):
    assert qelv_utils.path_fault(make(tmp_path), folder=folder) == fault


@pytest.mark.parametrize("make, opener", [
    ("missing", "open_regular"), ("below a file", "open_regular"), ("loop", "open_regular"),
    ("fifo", "open_regular"), ("directory", "open_regular"), ("directory", "open"), ("below a file", "open"),
    ("NUL", "open_regular"),
], ids=lambda v: v.replace(" ", "-"))
def test_read_fault_names_a_failed_open_as_path_fault_names_the_path(tmp_path, make, opener):
    """The phrase for what an open raised is the one that the look-up by
    name gives for the same path."""
    (tmp_path / "file").write_bytes(b"x")
    path = {"missing": tmp_path / "none", "below a file": tmp_path / "file" / "x",
            "NUL": "a\0b"}.get(make) or special(tmp_path, make, "m.bin")
    with pytest.raises((OSError, ValueError)) as err:
        with (qelv_utils.open_regular(path) if opener == "open_regular" else open(path, "rb")):
            pass
    assert qelv_utils.read_fault(err.value) == qelv_utils.path_fault(path)


def test_read_fault_words_a_value_error_that_is_no_nul_as_it_stands():
    # Only a path's NUL raises the ValueError that "holds a NUL character"
    # names; any other is said as the reader gave it.
    assert qelv_utils.read_fault(ValueError("embedded null byte")) == "holds a NUL character"
    assert qelv_utils.read_fault(ValueError("negative seek position -1")) == \
        "cannot be read (negative seek position -1)"


def test_pinned_name_opens_the_file_that_was_opened(tmp_path):
    """The pinned name reads the opened file's bytes after its path was
    given to another file."""
    path = tmp_path / "dump.txt"
    path.write_bytes(b"read")
    with qelv_utils.open_regular(path) as f:
        pinned = qelv_utils.pinned_name(f, str(path))
        os.unlink(path)
        path.write_bytes(b"other")
        with open(pinned, "rb") as again:
            assert again.read() == b"read"


@pytest.mark.parametrize("kind", ["link", "fifo"])
def test_the_model_cut_never_writes_through_a_link_or_over_a_fifo(tmp_path, elsewhere, kind):
    from qelv.base.convertor.onnx_surgery.onnx_surgery import onnx_surgery

    model = onnx.load(tiny_model(str(tmp_path / "net.onnx")))
    out = tmp_path / "cut.onnx"
    if kind == "link":
        out.symlink_to(elsewhere / "net.model")
    else:
        os.mkfifo(out)
    before = _tree(elsewhere)
    with no_blocking_open(tmp_path), (pytest.raises(FileExistsError, match="is a FIFO") if kind == "fifo"
                                      else contextlib.nullcontext()):
        onnx_surgery(model, str(out), ["x"], {"x": [1, 3, 4, 4]}, ["y"], {}, verify=False)
    assert _tree(elsewhere) == before
    if kind == "link":
        assert not os.path.islink(out) and onnx.load(str(out)).graph.output[0].name == "y"
    else:
        assert stat.S_ISFIFO(os.lstat(out).st_mode)


@needs_build
def test_sound_paths_through_links_and_odd_names_still_load_and_build(tmp_path, monkeypatch, qlog):
    """A link to a regular model file, a dataset list in a folder whose name
    holds a space and letters beyond ASCII, its relative lines, a .qelv
    written there and read back through a link: nothing is refused."""
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "données d'essai"
    folder.mkdir()
    model = tiny_model(str(folder / "réseau.onnx"))
    (tmp_path / "net.onnx").symlink_to(model)
    dataset, samples = write_dataset(folder, (1, 4, 4, 3), 2)
    q = session(tmp_path)
    assert q.load_onnx(str(tmp_path / "net.onnx")) == 0
    assert q.build(do_quantization=True, dataset=dataset) == 0
    out = str(folder / "modèle.qelv")
    assert q.export_qelv(out) == 0
    (tmp_path / "m.qelv").symlink_to(out)
    again = session(tmp_path)
    assert again.load_qelv(str(tmp_path / "m.qelv")) == 0
    (tmp_path / "s.npy").symlink_to(folder / "s0.npy")
    img = qelv_utils.get_input_img(str(tmp_path / "s.npy"), "nhwc", [1, 4, 4, 3], "nhwc", False)
    np.testing.assert_array_equal(np.asarray(img).reshape(-1), np.transpose(samples[0], (0, 2, 3, 1)).reshape(-1))
    assert not qlog.lines("ERROR")



def test_a_link_in_an_opened_output_folder_is_not_followed_by_its_reads(tmp_path):
    # Named by path, a link is followed (the caller's own name); read by
    # its name in an opened folder, a link that stands there is refused
    # (ELOOP, as O_NOFOLLOW gives), so a swapped-in link reads nothing.
    import errno

    from qelv.api.qelv_utils import OutputFolder, open_regular, read_fault

    (tmp_path / "elsewhere").write_bytes(b"not ours")
    out = tmp_path / "out"
    out.mkdir()
    (out / "own.txt").write_bytes(b"ours")
    os.symlink(tmp_path / "elsewhere", out / "link.txt")
    with open_regular(str(out / "link.txt")) as f:
        assert f.read() == b"not ours"
    folder = OutputFolder.given(str(out))
    with folder.open_regular("own.txt") as f:
        assert f.read() == b"ours"
    with pytest.raises(OSError) as err:
        folder.open_regular("link.txt")
    assert err.value.errno == errno.ELOOP and read_fault(err.value) == qelv_utils.PATH_LOOP


@pytest.mark.parametrize("own", [True, False])
def test_a_written_file_replaces_only_what_its_writer_takes_as_its_own(tmp_path, own):
    # The writer's look at what stands there (``takes``) decides: a file it
    # takes as its own is replaced, another is left as it stands, and the
    # write is refused naming it.
    from qelv.api.qelv_utils import OutputFolder

    (tmp_path / "m.bin").write_bytes(b"before")
    folder = OutputFolder.given(str(tmp_path))
    seen = []

    def takes(dfd, name):
        with open(os.open(name, os.O_RDONLY, dir_fd=dfd), "rb") as f:
            seen.append(f.read())
        return own

    if own:
        folder.write("m.bin", lambda f: f.write(b"after"), takes=takes)
    else:
        with pytest.raises(OSError, match="no file that this toolkit wrote"):
            folder.write("m.bin", lambda f: f.write(b"after"), takes=takes)
    assert seen == [b"before"]
    assert (tmp_path / "m.bin").read_bytes() == (b"after" if own else b"before")
    assert sorted(os.listdir(tmp_path)) == ["m.bin"]


@pytest.mark.parametrize("given", ["out", "out/a/b", "./out/a/b"])
def test_an_output_folder_is_made_with_its_missing_parents_relative_or_absolute(tmp_path, monkeypatch, given):
    # A new folder whose parents are missing too, given relative to the
    # working directory or absolute: all of them are made and the file
    # written lands in the last.
    from qelv.api.qelv_utils import OutputFolder

    monkeypatch.chdir(tmp_path)
    for path in (given, str(tmp_path / "abs" / given)):
        with OutputFolder(path) as folder:
            folder.write("f.bin", lambda f: f.write(b"x"))
        assert (tmp_path / path / "f.bin").read_bytes() == b"x"


def test_a_removed_sub_folder_asked_for_again_is_a_new_folder(tmp_path):
    # A sub-folder removed and asked for again is made again: what is
    # written there lands in the folder that stands at its name.
    from qelv.api.qelv_utils import OutputFolder

    with OutputFolder(str(tmp_path / "out")) as folder:
        folder.folder("sub").write("old.bin", lambda f: f.write(b"old"))
        folder.remove("sub")
        assert not (tmp_path / "out" / "sub").exists()
        folder.folder("sub").write("new.bin", lambda f: f.write(b"new"))
    assert os.listdir(tmp_path / "out" / "sub") == ["new.bin"]


@pytest.mark.parametrize("given", ["f.bin", "./f.bin", "d/f.bin", "{abs}/d/f.bin"])
def test_write_file_names_the_path_as_it_was_given(tmp_path, monkeypatch, given):
    # A directory at the name is refused naming the path as the caller
    # gave it, relative or absolute, and nothing else.
    monkeypatch.chdir(tmp_path)
    path = given.format(abs=tmp_path)
    os.makedirs(path)
    with pytest.raises(OSError) as err:
        qelv_utils.write_file(path, lambda f: f.write(b"new"))
    assert err.value.filename == path
    quoted = re.findall(r"'([^']*)'", str(err.value))
    assert quoted and set(quoted) == {path}, str(err.value)
    assert os.path.isdir(path)
