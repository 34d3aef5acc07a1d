"""What the toolkit writes, it writes in the folder it checked, through the
descriptor of the file it made: a folder swapped for a link after it was
opened takes nothing; a file, FIFO or link renamed over a temporary is
never put in place; what stood at the output name is untouched or replaced
only by the complete new file; the text writer is handed a descriptor, so
a FIFO never blocks it. And a TorchScript sparse tensor whose indices leave
its size is refused before PyTorch reads it. The long race run is
bench/race_doors.py (its writing doors); a sample of it runs here."""

import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib

import numpy as np
import pytest

from qelv.api import qelv_utils
OutputFolder = getattr(qelv_utils, "OutputFolder", None)  # the writers' opened folder

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _names(folder):
    return sorted(os.listdir(folder))


def _racing_temporary(monkeypatch, action):
    """Has ``action(folder_fd, temporary_name)`` run right after the writer
    gives its new file a name (the moment a racer can rename something over
    it)."""
    named = qelv_utils._named_temporary

    def hooked(dfd, name, fd):
        out = named(dfd, name, fd)
        action(dfd, out[1])
        return out

    monkeypatch.setattr(qelv_utils, "_named_temporary", hooked)


def _exchange_works(folder):
    probe = os.open(folder, os.O_RDONLY)
    try:
        open(os.path.join(folder, ".a"), "w").close()
        open(os.path.join(folder, ".b"), "w").close()
        return qelv_utils._renameat2(probe, ".a", ".b", qelv_utils._RENAME_EXCHANGE) is True
    finally:
        os.unlink(os.path.join(folder, ".a"))
        os.unlink(os.path.join(folder, ".b"))
        os.close(probe)


@pytest.mark.parametrize("stands", ["nothing", "the user's file"])
@pytest.mark.parametrize("foreign", ["file", "fifo", "link out"])
def test_what_is_renamed_over_the_temporary_is_never_put_in_place(tmp_path, monkeypatch, stands, foreign):
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (elsewhere / "x").write_bytes(b"outside")
    path = out / "m.qelv"
    if stands != "nothing":
        path.write_bytes(b"the user's model")

    def swap(dfd, tmp):
        os.unlink(tmp, dir_fd=dfd)
        if foreign == "file":
            with open(os.open(tmp, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=dfd), "wb") as f:
                f.write(b"16 foreign bytes")
        elif foreign == "fifo":
            os.mkfifo(tmp, dir_fd=dfd)
        else:
            os.symlink(str(elsewhere / "x"), tmp, dir_fd=dfd)

    _racing_temporary(monkeypatch, swap)
    with pytest.raises(FileExistsError, match="its temporary file was replaced by"):
        qelv_utils.write_file(str(path), lambda f: f.write(b"the new model, whole"))
    if stands == "nothing":
        assert not os.path.lexists(path)
    else:
        assert not path.is_symlink() and path.read_bytes() == b"the user's model"
    assert (elsewhere / "x").read_bytes() == b"outside" and _names(elsewhere) == ["x"]
    # Only the racer's own thing stays, under the name it took.
    left = [n for n in _names(out) if n != "m.qelv"]
    assert len(left) == 1 and left[0].startswith(".m.qelv.")


@pytest.mark.parametrize("lock", ["kept", "moved off, a file put there", "moved off"])
@pytest.mark.parametrize("stands", ["nothing", "an earlier file"])
def test_two_writers_of_one_name_take_turns(tmp_path, monkeypatch, stands, lock):
    """A second writer of the name comes while the first puts its file in
    place: it waits for the first, and then puts its own in place; neither
    is refused, and no temporary is left. (A second writer that came
    within the window undid the first's exchange: one file ended under a
    temporary's name, the older file back at the name.) So also where
    another process moves the lock file off its name while the first holds
    it (a second writer then went in at once, the first's file put in place
    over the second's)."""
    import threading

    path = tmp_path / "m.qelv"
    if stands != "nothing":
        path.write_bytes(b"earlier")
    faults, second = [], []

    def write(data):
        try:
            qelv_utils.write_file(str(path), lambda f: f.write(data))
        except OSError as err:
            faults.append(err)

    for step in ("_exchange_in", "_renameat2"):
        real = getattr(qelv_utils, step)

        def hooked(*args, _real=real, **kwargs):
            if not second:
                if lock != "kept":
                    (held,) = [n for n in os.listdir(tmp_path) if n.endswith(".lock")]
                    os.rename(tmp_path / held, tmp_path / "away")
                    os.unlink(tmp_path / "away")
                    if lock.endswith("put there"):
                        (tmp_path / held).write_bytes(b"")
                second.append(threading.Thread(target=write, args=(b"second",)))
                second[0].start()
                # The second runs as far as it can within the first's window.
                second[0].join(0.5)
            return _real(*args, **kwargs)

        monkeypatch.setattr(qelv_utils, step, hooked)
    write(b"first")
    second[0].join(10)
    assert faults == [] and path.read_bytes() == b"second"
    assert _names(tmp_path) == ["m.qelv"]


@pytest.mark.parametrize("folder", [".", "other"], ids=["its own name", "the name in another folder"])
def test_a_writer_of_its_own_name_inside_its_turn_is_refused_not_left_waiting(tmp_path, monkeypatch, folder):
    """A thread that writes the name again while it puts its file in place
    is refused (it waited for itself for ever); the first write ends. The
    same name in another folder is another file: it is written."""
    import threading

    path = tmp_path / "m.qelv"
    (tmp_path / "other").mkdir()
    again_path = tmp_path / folder / "m.qelv"
    inner, started = [], []
    real = qelv_utils._put_in_place

    def again(*args, **kwargs):
        if not started:
            started.append(True)
            try:
                qelv_utils.write_file(str(again_path), lambda f: f.write(b"inner"))
                inner.append(None)
            except OSError as err:
                inner.append(err)
        return real(*args, **kwargs)

    monkeypatch.setattr(qelv_utils, "_put_in_place", again)
    outer = threading.Thread(target=qelv_utils.write_file, args=(str(path), lambda f: f.write(b"outer")),
                             daemon=True)
    outer.start()
    outer.join(10)
    assert not outer.is_alive(), "the writer waits for itself"
    assert path.read_bytes() == b"outer" and _names(tmp_path) == ["m.qelv", "other"]
    if folder == ".":
        assert len(inner) == 1 and "being written by this thread already" in str(inner[0])
    else:
        assert inner == [None] and again_path.read_bytes() == b"inner", inner


def test_a_third_writer_of_a_name_waits_for_the_second_after_the_first_leaves(tmp_path, monkeypatch):
    """Three writers of one name: the second waits for the first; the third
    comes while the second puts its file in place (another process having
    moved the lock file off its name) and waits for it too: one writer at a
    time puts its file in place, the last one's stays."""
    import threading

    path = tmp_path / "m.qelv"
    writers, inside, most, faults = [], [0], [0], []

    def write(data):
        try:
            qelv_utils.write_file(str(path), lambda f: f.write(data))
        except OSError as err:
            faults.append(err)

    real = qelv_utils._put_in_place

    def hooked(*args, **kwargs):
        inside[0] += 1
        most[0] = max(most[0], inside[0])
        try:
            if len(writers) < 2:
                if writers:
                    (held,) = [n for n in os.listdir(tmp_path) if n.endswith(".lock")]
                    os.unlink(tmp_path / held)
                writers.append(threading.Thread(target=write, args=(b"writer %d" % (len(writers) + 2),)))
                writers[-1].start()
                # The next runs as far as it can within this one's window.
                writers[-1].join(0.5)
            return real(*args, **kwargs)
        finally:
            inside[0] -= 1

    monkeypatch.setattr(qelv_utils, "_put_in_place", hooked)
    write(b"writer 1")
    for writer in writers:
        writer.join(10)
    assert faults == [] and len(writers) == 2 and most[0] == 1, (faults, most)
    assert path.read_bytes() == b"writer 3" and _names(tmp_path) == ["m.qelv"]


def test_a_child_forked_inside_a_turn_leaves_it_to_its_holder(tmp_path):
    """A child forked while a writer holds the name's turn leaves the turn
    with its parent's block without a fault, and without removing the lock
    file its parent still holds."""
    path = str(tmp_path / "m.qelv")
    folder = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    pid = None
    try:
        try:
            with qelv_utils._name_held(folder, "m.qelv", path):
                held = [n for n in os.listdir(tmp_path) if n.endswith(".lock")]
                pid = os.fork()
                if pid:
                    _, status = os.waitpid(pid, 0)
                    after = [n for n in os.listdir(tmp_path) if n.endswith(".lock")]
        except BaseException:
            if pid == 0:
                os._exit(2)
            raise
        if pid == 0:
            os._exit(0 if not qelv_utils._NAME_TURNS else 3)
    finally:
        os.close(folder)
    assert len(held) == 1 and os.waitstatus_to_exitcode(status) == 0 and after == held
    assert _names(tmp_path) == [] and not qelv_utils._NAME_TURNS


@pytest.mark.parametrize("name", ["a" + "\u00e9" * 40, "ab" + "\u4e2d" * 30, "\U0001f600" * 10 + "x" * 215,
                                  "m" * 255], ids=["2-byte characters", "3-byte", "4-byte near the limit",
                                                   "at the limit"])
def test_a_long_name_is_written_and_its_lock_is_a_name_of_whole_characters(tmp_path, monkeypatch, name):
    """A name up to the file systems' 255 bytes is written (its temporary's
    name was the name and 18 bytes more); the lock beside it is cut at a
    character's start (never half of a UTF-8 character), within a name's
    limit, and goes with the write."""
    seen = []
    real = qelv_utils._put_in_place

    def looking(*args, **kwargs):
        seen.extend(n for n in os.listdir(tmp_path) if n.endswith(".lock"))
        return real(*args, **kwargs)

    monkeypatch.setattr(qelv_utils, "_put_in_place", looking)
    qelv_utils.write_file(str(tmp_path / name), lambda f: f.write(b"x"))
    (lock,) = seen
    assert len(os.fsencode(lock)) <= 255 and os.fsencode(lock).decode("utf-8") == lock
    assert lock.startswith("." + name[:8])
    assert _names(tmp_path) == [name]


def test_what_another_puts_at_the_name_while_the_rule_looks_stays(tmp_path):
    """The writer's rule looks at what came out of the exchange (a user's file
    it does not take); meanwhile another process renames a FIFO over the
    output name. The put-back must not move that FIFO off the name."""
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    (tmp_path / "m").write_bytes(b"the user's")
    looks = []

    def takes(dfd, name):
        looks.append(name)
        os.mkfifo(tmp_path / ".racer")
        os.rename(tmp_path / ".racer", tmp_path / "m")
        return False

    folder = qelv_utils.OutputFolder(str(tmp_path), make=False)
    try:
        with pytest.raises(OSError):
            folder.write("m", lambda f: f.write(b"mine"), takes=takes)
    finally:
        folder.close()
    assert len(looks) == 1
    assert stat.S_ISFIFO(os.lstat(tmp_path / "m").st_mode)
    # The user's file is kept beside it; nothing of ours is left.
    left = sorted(p.name for p in tmp_path.iterdir() if p.name != "m")
    assert len(left) == 1 and (tmp_path / left[0]).read_bytes() == b"the user's"


def _plant(dfd, name, foreign, elsewhere):
    """Renames ``foreign`` (a FIFO, a link out, a link loop, a socket or a
    regular file not ours) over ``name`` in the folder opened as ``dfd``,
    as a racer of another process does."""
    scratch = ".racer"
    if foreign == "fifo":
        os.mkfifo(scratch, dir_fd=dfd)
    elif foreign == "link out":
        os.symlink(str(elsewhere / "x"), scratch, dir_fd=dfd)
    elif foreign == "link loop":
        os.symlink(scratch, scratch, dir_fd=dfd)
    elif foreign == "socket":
        import socket

        s = socket.socket(socket.AF_UNIX)
        try:
            s.bind("/proc/self/fd/{}/{}".format(dfd, scratch))
        finally:
            s.close()
    else:
        with open(os.open(scratch, os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=dfd), "wb") as f:
            f.write(b"another's file")
    os.rename(scratch, name, src_dir_fd=dfd, dst_dir_fd=dfd)


@pytest.mark.parametrize("moment", ["after the exchange", "while the rule looks"])
@pytest.mark.parametrize("foreign", ["fifo", "link out", "link loop", "socket", "another's file"])
def test_what_is_renamed_over_the_temporary_after_the_exchange_is_never_put_back(tmp_path, monkeypatch, moment,
                                                                                 foreign):
    """The user's file at the output name is exchanged out to the
    temporary's name; a racer renames its own object over that name before
    the writer looks at what came out (or while its rule looks). The
    put-back moves only what was looked at: the racer's object never
    reaches the output name, the new file keeps it."""
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    (elsewhere / "x").write_bytes(b"outside")
    path = out / "m.qelv"
    path.write_bytes(b"the user's model")
    exchange = qelv_utils._renameat2
    raced = []

    def race(dfd, name):
        if not raced:
            raced.append(name)
            _plant(dfd, name, foreign, elsewhere)

    def hooked(dfd, src, dst, flags):
        done = exchange(dfd, src, dst, flags)
        if done and flags == qelv_utils._RENAME_EXCHANGE and moment == "after the exchange":
            race(dfd, src)
        return done

    def takes(dfd, name):
        if moment == "while the rule looks":
            race(dfd, name)
        return False  # the user's file is no file of ours: it would go back

    monkeypatch.setattr(qelv_utils, "_renameat2", hooked)
    with qelv_utils.OutputFolder(str(out), make=False) as folder:
        folder.write("m.qelv", lambda f: f.write(b"the new model, whole"), takes=takes)
    assert raced
    assert not path.is_symlink() and stat.S_ISREG(os.lstat(path).st_mode)
    assert path.read_bytes() == b"the new model, whole"
    assert (elsewhere / "x").read_bytes() == b"outside" and _names(elsewhere) == ["x"]
    # The racer's object stays where it put it.
    assert _names(out) == sorted(["m.qelv", raced[0]])


_RACER = textwrap.dedent(r"""
    import os, sys, time
    folder, stop, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    n = 0
    while not os.path.exists(stop):
        for name in os.listdir(dfd):
            if name.startswith(".m.qelv.") and ".racer" not in name:
                n += 1
                scratch = ".racer{}".format(n)
                try:
                    if kind == "fifo":
                        os.mkfifo(scratch, dir_fd=dfd)
                    else:
                        os.symlink("/proc/self/cwd", scratch, dir_fd=dfd)
                    os.rename(scratch, name, src_dir_fd=dfd, dst_dir_fd=dfd)
                except OSError:
                    pass
""")


@pytest.mark.parametrize("kind", ["fifo", "link"])
def test_a_racer_process_never_gets_its_object_put_at_the_output_name(tmp_path, kind):
    """A separate process renames a FIFO (a link out) over every temporary
    it sees beside the output name while the writer writes again and
    again, its rule declining what stands there every second time: whatever
    the moment, only a complete new file or the user's own file ever stands
    at the name (the racer's objects are made and freed so fast that a
    freed inode number is soon given again: what is compared is held open)."""
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    out = tmp_path / "out"
    out.mkdir()
    stop = tmp_path / "stop"
    racer = subprocess.Popen([sys.executable, "-c", _RACER, str(out), str(stop), kind])
    seen = {}
    try:
        with qelv_utils.OutputFolder(str(out), make=False) as folder:
            for k in range(600):
                path = out / "m.qelv"
                st = os.lstat(path) if os.path.lexists(path) else None
                if st is None or not stat.S_ISREG(st.st_mode):
                    if st is not None:
                        seen[_kind_name(st.st_mode)] = seen.get(_kind_name(st.st_mode), 0) + 1
                        os.unlink(path)
                    path.write_bytes(b"the user's model")
                try:
                    folder.write("m.qelv", lambda f: f.write(b"the new model, whole"),
                                 takes=lambda dfd, name: k % 2 == 0)
                except OSError:
                    pass
    finally:
        stop.write_bytes(b"")
        racer.wait(timeout=60)
    last = os.lstat(out / "m.qelv") if os.path.lexists(out / "m.qelv") else None
    if last is not None and not stat.S_ISREG(last.st_mode):
        seen[_kind_name(last.st_mode)] = seen.get(_kind_name(last.st_mode), 0) + 1
    assert seen == {}


def _kind_name(mode):
    return "fifo" if stat.S_ISFIFO(mode) else "link" if stat.S_ISLNK(mode) else "other"


@pytest.mark.parametrize("kind, phrase", [("fifo", "a FIFO"), ("directory", "Is a directory"),
                                          ("socket", "a socket")])
def test_what_comes_out_of_an_exchange_and_is_no_file_goes_back(tmp_path, kind, phrase):
    """The exchange is the last step: what it brought out is looked at, and
    what a written file never replaces goes back to the output name."""
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    dfd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        (tmp_path / ".new").write_bytes(b"mine")
        st = os.stat(tmp_path / ".new")
        if kind == "fifo":
            os.mkfifo(tmp_path / "m")
        elif kind == "directory":
            os.mkdir(tmp_path / "m")
        else:
            import socket

            s = socket.socket(socket.AF_UNIX)
            cwd = os.getcwd()
            os.chdir(tmp_path)
            try:
                s.bind("m")
            finally:
                os.chdir(cwd)
                s.close()
        with pytest.raises(OSError, match=phrase):
            qelv_utils._exchange_in(dfd, ".new", "m", str(tmp_path / "m"), (st.st_dev, st.st_ino))
        mode = os.lstat(tmp_path / "m").st_mode
        assert {"fifo": stat.S_ISFIFO, "directory": stat.S_ISDIR, "socket": stat.S_ISSOCK}[kind](mode)
        assert (tmp_path / ".new").read_bytes() == b"mine"
    finally:
        os.close(dfd)


def test_an_exchange_whose_target_is_gone_looks_again(tmp_path):
    """renameat2's exchange with nothing at the target is no failure to
    raise: the writer looks at the name again, and puts its file there."""
    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    dfd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        (tmp_path / "a").write_bytes(b"a")
        assert qelv_utils._renameat2(dfd, "a", "gone", qelv_utils._RENAME_EXCHANGE) is None
        assert qelv_utils._renameat2(dfd, "a", "b", qelv_utils._RENAME_NOREPLACE) is True
        (tmp_path / "a").write_bytes(b"a")
        assert qelv_utils._renameat2(dfd, "a", "b", qelv_utils._RENAME_NOREPLACE) is None
        os.unlink(tmp_path / "a")
        os.unlink(tmp_path / "b")
    finally:
        os.close(dfd)
    # The user's file goes between the look and the exchange: the new file
    # takes the free name.
    path = tmp_path / "m.qelv"
    path.write_bytes(b"old")
    exchange = qelv_utils._renameat2

    def vanish_first(dfd, src, dst, flags):
        if flags == qelv_utils._RENAME_EXCHANGE and os.path.exists(path):
            os.unlink(path)
        return exchange(dfd, src, dst, flags)

    qelv_utils._renameat2 = vanish_first
    try:
        qelv_utils.write_file(str(path), lambda f: f.write(b"new"))
    finally:
        qelv_utils._renameat2 = exchange
    assert path.read_bytes() == b"new" and _names(tmp_path) == ["m.qelv"]


_WATCH = textwrap.dedent(r"""
    import os, sys, time
    folder, seconds, mark = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    time.sleep(seconds)
    for root, dirs, files in os.walk(folder):
        for name in files:
            p = os.path.join(root, name)
            try:
                import stat
                if stat.S_ISFIFO(os.lstat(p).st_mode):
                    fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)
                    open(mark, "a").write(p + "\n")
                    time.sleep(1)
                    os.close(fd)
            except OSError:
                pass
""")


def test_the_text_writer_writes_through_the_new_files_descriptor(tmp_path, monkeypatch):
    """A FIFO renamed over the snapshot's temporary neither blocks the text
    writer (it writes through the descriptor it is handed) nor is put in
    place of the snapshot."""
    import libvecmath

    from qelv.api import simulator

    if not _exchange_works(str(tmp_path)):
        pytest.skip("no renameat2 exchange here")
    arr = np.arange(6, dtype=np.float32)
    fd = os.open(tmp_path / "t.txt", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        os.write(fd, b"9\n")
        libvecmath.savetxt(fd, arr)
        os.write(fd, b"8\n")  # the descriptor stays open, at the text's end
    finally:
        os.close(fd)
    assert (tmp_path / "t.txt").read_text().split() == ["9", "0", "1", "2", "3", "4", "5", "8"]

    out = tmp_path / "out"
    # Made with a name, so that a racer has one to rename over.
    monkeypatch.setattr(qelv_utils, "_temporary", lambda dfd, name: qelv_utils._named_temporary(dfd, name, None))
    real = libvecmath.savetxt

    def racer_first(target, array):
        for entry in os.listdir(out / "golden"):
            if entry.startswith(".relu"):
                os.unlink(out / "golden" / entry)
                os.mkfifo(out / "golden" / entry)
        return real(target, array)

    monkeypatch.setattr(libvecmath, "savetxt", racer_first)
    mark = str(tmp_path / "blocked")
    watcher = subprocess.Popen([sys.executable, "-c", _WATCH, str(out), "8", mark])
    try:
        with pytest.raises(FileExistsError, match="its temporary file was replaced by a FIFO"):
            simulator._snapshot_tensor(OutputFolder(str(out)), "relu", {"relu": arr.reshape(1, 6)}, {})
    finally:
        watcher.kill()
        watcher.wait()
    assert not os.path.exists(mark), "the writer blocked on the FIFO"
    assert not os.path.lexists(out / "golden" / "relu.txt")


def test_folders_swapped_after_they_were_opened_take_nothing(tmp_path):
    """The analysis's folders are opened once: swapped for links out
    afterwards, the snapshots and reports land in the folders that were
    opened, nothing outside."""
    from qelv.api import accuracy_analysis, simulator

    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    elsewhere.mkdir()
    folder = OutputFolder(str(out))
    t = np.ones((1, 4), np.float32)
    simulator._snapshot_tensor(folder, "conv1", {"conv1": t}, {"conv1": t})
    os.rename(out, tmp_path / "away")
    os.symlink(elsewhere, out)
    os.rename(tmp_path / "away" / "golden", tmp_path / "away" / "golden.old")
    os.symlink(elsewhere, tmp_path / "away" / "golden")
    simulator._snapshot_tensor(folder, "conv2", {"conv2": t}, {"conv2": t})
    err = {"conv1": {"entire_error": {"cosine": 1.0}, "per_layer_error": {"cosine": 1.0}}}
    accuracy_analysis.save_analysis_results(err, folder)
    folder.close()
    assert _names(elsewhere) == []
    assert _names(tmp_path / "away" / "golden.old") == ["conv1.txt", "conv2.txt"]
    assert {"error_analysis.txt", "map_name_to_file.txt", "simulator"} <= set(_names(tmp_path / "away"))
    # A link found at a sub-folder when it is first opened is refused, not
    # followed.
    fresh = OutputFolder(str(tmp_path / "away"))
    with pytest.raises(ValueError, match="is a symbolic link: nothing is written through it"):
        fresh.folder("golden")
    fresh.close()


def _immutable(path, on):
    done = subprocess.run(["chattr", "+i" if on else "-i", str(path)], capture_output=True)
    if on and done.returncode != 0:
        pytest.skip("no immutable files here: " + done.stderr.decode(errors="replace").strip())


# (what stops the write, the writer's call in the working folder, the path
# the fault must name). Where the write cannot complete, the fault names the
# file or folder as the caller gave it, never the opened folder as '.', the
# new file's descriptor, or a name without its folder.
@pytest.mark.parametrize("stop, call, named", [
    ("size limit", lambda: qelv_utils.write_file("out/m.bin", lambda f: f.write(b"x" * 5000)), "out/m.bin"),
    ("size limit", lambda: qelv_utils.write_file("out/m.bin", lambda f: np.save(f, np.zeros(5000))), "out/m.bin"),
    ("size limit", lambda: qelv_utils.write_file("out/m.bin", lambda n: np.zeros(5000).tofile(n), by_path=True),
     "out/m.bin"),
    ("immutable folder", lambda: qelv_utils.write_file("out/m.bin", lambda f: f.write(b"x")), "out/m.bin"),
    ("immutable folder", lambda: OutputFolder("out").folder("sub"), "out/sub"),
    ("immutable folder", lambda: OutputFolder("out/sub"), "out/sub"),
    ("immutable file", lambda: qelv_utils.write_file("out/m.bin", lambda f: f.write(b"x")), "out/m.bin"),
], ids=["bytes", "np.save", "by descriptor name", "file", "sub-folder", "folder below", "over a file"])
def test_a_write_that_cannot_complete_names_the_path(tmp_path, monkeypatch, stop, call, named):
    import resource
    import signal

    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "m.bin").write_bytes(b"the user's")
    held = tmp_path / "out" if stop == "immutable folder" else tmp_path / "out" / "m.bin"
    if stop != "size limit":
        _immutable(held, True)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        if stop == "size limit":
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, limits[1]))
        with pytest.raises(OSError) as err:
            call()
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
        if stop != "size limit":
            _immutable(held, False)
    assert err.value.filename == named, repr(err.value)
    assert qelv_utils.shown_error(err.value).endswith(": '{}'".format(named))
    assert _names(tmp_path / "out") == ["m.bin"] and (tmp_path / "out" / "m.bin").read_bytes() == b"the user's"


def test_a_fault_of_what_the_writer_reads_names_that_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()

    def copy(f):
        with open("missing.bin", "rb") as src:
            f.write(src.read())

    with pytest.raises(FileNotFoundError) as err:
        qelv_utils.write_file("out/m.bin", copy)
    assert err.value.filename == "missing.bin"
    assert _names(tmp_path / "out") == []


def test_a_dump_that_cannot_be_written_names_its_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dump_q").mkdir()
    _immutable(tmp_path / "dump_q", True)
    try:
        with pytest.raises(OSError) as err:
            qelv_utils.write_dump(["simulator"], "conv.npy", lambda f: np.save(f, np.zeros(4)))
    finally:
        _immutable(tmp_path / "dump_q", False)
    assert err.value.filename == os.path.join("dump_q", "simulator"), repr(err.value)


def test_a_snapshot_parse_error_names_the_snapshot(tmp_path):
    from qelv.api import accuracy_analysis

    path = tmp_path / "simulator" / "conv.txt"
    path.parent.mkdir()
    path.write_text("1\n2\nnot-a-number\n")
    for folder in (None, OutputFolder(str(tmp_path / "simulator"))):
        with pytest.raises(ValueError) as caught:
            accuracy_analysis._load_text(str(path), folder)
        assert str(path) in str(caught.value) and "/proc/" not in str(caught.value)


def test_the_dataset_decoder_looks_at_the_opened_file(tmp_path, monkeypatch):
    """An image swapped for a text after the check opened it is judged by
    what was opened."""
    cv2 = pytest.importorskip("cv2")
    image = tmp_path / "x.png"
    cv2.imwrite(str(image), np.zeros((4, 4, 3), np.uint8))
    (tmp_path / "text").write_text("no image at all\n")
    listing = tmp_path / "ds.txt"
    listing.write_text(str(image) + "\n")
    opened = qelv_utils.open_regular

    def swap_after_open(path, *args, **kwargs):
        f = opened(path, *args, **kwargs)
        if os.fsdecode(path) == str(image):
            os.rename(image, tmp_path / "x.kept.png")
            os.rename(tmp_path / "text", image)
        return f

    monkeypatch.setattr(qelv_utils, "open_regular", swap_after_open)
    attrs = {"x": {"idx": 0, "is_output": False, "shape": [1, 3, 4, 4], "layout": "nchw"}}
    assert qelv_utils.check_dataset(str(listing), attrs) == [[str(image)]]


# ---------------------------------------------------------------- writers


def test_hybrid_step1_writes_into_the_folder_it_checked(tmp_path, monkeypatch):
    """The output folder of step 1 swapped for a link out after its check:
    the three files land in the folder that was checked."""
    import onnx
    from onnx import TensorProto, helper

    from qelv import QELV
    from qelv.api.qelv_base import QELVBase

    monkeypatch.chdir(tmp_path)
    w = helper.make_tensor("w", TensorProto.FLOAT, [4, 3, 1, 1], np.linspace(-1, 1, 12).tolist())
    g = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"])], "net",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 4])], [w])
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, "net.onnx")
    np.save("s.npy", np.random.default_rng(0).uniform(0, 1, (1, 4, 4, 3)).astype(np.float32))
    (tmp_path / "ds.txt").write_text("s.npy\n")
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    step1 = QELVBase._hybrid_step1

    def swapped(self, *args):
        os.rename(out, tmp_path / "away")
        os.symlink(elsewhere, out)
        return step1(self, *args)

    monkeypatch.setattr(QELVBase, "_hybrid_step1", swapped)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx("net.onnx") == 0
        assert q.hybrid_quantization_step1("ds.txt", output_path=str(out)) == 0
    finally:
        q.release()
    assert _names(elsewhere) == []
    assert _names(tmp_path / "away") == ["net.data", "net.model", "net.quantization.cfg"]


# ---------------------------------------------------------------- sparse


def _sparse_archive(path, read=True):
    torch = pytest.importorskip("torch")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            i = torch.tensor([[0, 1, 2], [2, 0, 1]])
            self.register_buffer("sp", torch.sparse_coo_tensor(i, torch.tensor([3.0, 4.0, 5.0]), (3, 3)))
            self.conv = torch.nn.Conv2d(3, 4, 3)

        def forward(self, x):
            return self.conv(x) + torch.sparse.mm(self.sp, torch.ones(3, 3)).sum()

    class Unread(Net):
        def forward(self, x):
            return self.conv(x)

    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.script((Net if read else Unread)().eval()).save(str(path))
    return path


def _patched(path, record_end, change, out):
    """A copy of the archive ``path`` whose record ending in ``record_end``
    is changed by ``change(bytes) -> bytes`` (same length), its CRC kept
    sound, written to ``out``."""
    raw = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = next(i for i in z.infolist() if i.filename.endswith(record_end))
    n, m = struct.unpack_from("<HH", raw, info.header_offset + 26)
    start = info.header_offset + 30 + n + m
    new = change(bytes(raw[start:start + info.file_size]))
    assert len(new) == info.file_size
    raw[start:start + info.file_size] = new
    crc = zlib.crc32(new)
    struct.pack_into("<I", raw, info.header_offset + 14, crc)
    at = 0
    while True:
        at = raw.find(b"PK\x01\x02", at)
        if at < 0:
            break
        length = struct.unpack_from("<H", raw, at + 28)[0]
        if bytes(raw[at + 46:at + 46 + length]).decode() == info.filename:
            struct.pack_into("<I", raw, at + 16, crc)
        at += 4
    out.write_bytes(bytes(raw))
    return out


@pytest.mark.parametrize("damage, refusal", [
    (None, None),
    ("index 2^40", "builds a sparse tensor of size 3 x 3 with the index 1099511627776 in dimension 0"),
    ("index -1", "builds a sparse tensor of size 3 x 3 with the index -1 in dimension 0"),
    ("column 3", "builds a sparse tensor of size 3 x 3 with the index 3 in dimension 1"),
    ("values 2 of 3", "from indices of shape 2 x 3 and values of shape 2, which do not fit it"),
    ("size -1", "builds a sparse tensor of layout 1 whose dimension 0 (of 1) has the extent -1, below 0"),
    ("size True", "builds a sparse tensor of layout 1 whose dimension 1 (of 3) has the extent True, no whole number"),
])
def test_the_torchscript_guard_measures_sparse_indices(tmp_path, damage, refusal):
    from qelv.api import framework_loaders

    sound = _sparse_archive(tmp_path / "sound.pt")
    if damage is None:
        path = sound
    elif damage.startswith("index"):
        value = 1 << 40 if "2^40" in damage else -1
        path = _patched(sound, "/data/0", lambda b: b[:8] + struct.pack("<q", value) + b[16:], tmp_path / "bad.pt")
    elif damage.startswith("size"):
        # The size (3, 3) made (-1,) or (3, True, True), the pickle as long.
        size = b"I-1\n" if damage == "size -1" else b"K\x03\x88\x88"
        path = _patched(sound, "/data.pkl", lambda b: b.replace(b"K\x01(K\x03K\x03t", b"K\x01(" + size + b"t", 1),
                        tmp_path / "bad.pt")
    elif damage.startswith("column"):
        path = _patched(sound, "/data/0", lambda b: b[:24] + struct.pack("<q", 3) + b[32:], tmp_path / "bad.pt")
    else:
        # The values' shape (3,) made (2,): their storage still holds them.
        path = _patched(sound, "/data.pkl", lambda b: b.replace(b"(K\x03t(K\x01t", b"(K\x02t(K\x01t", 1),
                        tmp_path / "bad.pt")
    reason = framework_loaders.torchscript_refusal(str(path))
    if refusal is None:
        assert reason is None
    else:
        assert reason is not None and refusal in reason


def _csr_archive(path):
    """A TorchScript archive of a CSR buffer of size (3, 3): row offsets
    [0, 1, 2, 3] (record data/0), columns [2, 0, 1] (data/1)."""
    torch = pytest.importorskip("torch")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.register_buffer("sp", torch.sparse_csr_tensor(torch.tensor([0, 1, 2, 3]), torch.tensor([2, 0, 1]),
                                                               torch.tensor([3.0, 4.0, 5.0]), (3, 3)))
            self.conv = torch.nn.Conv2d(3, 4, 3)

        def forward(self, x):
            return self.conv(x) + torch.mm(self.sp, torch.ones(3, 3)).sum()

    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.jit.script(Net().eval()).save(str(path))
    return path


@pytest.mark.parametrize("record, values, refused", [
    ("/data/0", [0, 1, 2, 3], False),
    # Rising to the count, but from 1; to one short of the count; falling.
    ("/data/0", [1, 1, 2, 3], True),
    ("/data/0", [0, 1, 2, 2], True),
    ("/data/0", [0, 2, 1, 3], True),
    # A column of the size itself, and one below 0.
    ("/data/1", [2, 0, 3], True),
    ("/data/1", [2, -1, 1], True),
    ("/data/1", [2, 0, 2], False),
])
def test_the_torchscript_guard_measures_the_offsets_and_columns_of_a_csr_tensor(tmp_path, record, values, refused):
    from qelv.api import framework_loaders

    sound = _csr_archive(tmp_path / "sound.pt")
    path = _patched(sound, record, lambda b: struct.pack("<{}q".format(len(values)), *values), tmp_path / "bad.pt")
    reason = framework_loaders.torchscript_refusal(str(path))
    if refused:
        assert reason is not None and "builds a sparse CSR tensor of size 3 x 3 whose row offsets or column " \
            "indices reach outside it" in reason, reason
    else:
        assert reason is None


@pytest.mark.parametrize("value", [1 << 40, -1])
def test_a_damaged_sparse_buffer_the_module_never_reads_is_refused(tmp_path, value):
    from qelv.api import framework_loaders

    sound = _sparse_archive(tmp_path / "sound.pt", read=False)
    assert framework_loaders.torchscript_refusal(str(sound)) is None
    bad = _patched(sound, "/data/0", lambda b: b[:8] + struct.pack("<q", value) + b[16:], tmp_path / "bad.pt")
    reason = framework_loaders.torchscript_refusal(str(bad))
    assert reason is not None and "with the index {} in dimension 0".format(value) in reason


def test_load_pytorch_refuses_a_sparse_index_out_of_its_size(tmp_path):
    """The archive that ended the caller's process (an index of 2^40) is
    refused in the toolkit's words; the process lives on. Run in a child,
    so that a crash shows as one."""
    sound = _sparse_archive(tmp_path / "sound.pt")
    bad = _patched(sound, "/data/0", lambda b: b[:8] + struct.pack("<q", 1 << 40) + b[16:], tmp_path / "bad.pt")
    code = textwrap.dedent("""
        import sys
        from qelv.api.frontend import QELV
        q = QELV(verbose=False)
        q.config(target_platform="zq1530")
        print("STATUS", q.load_pytorch(sys.argv[1], [[1, 3, 8, 8]]))
    """)
    done = subprocess.run([sys.executable, "-c", code, str(bad)], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=ROOT))
    assert done.returncode == 0, done.stderr[-2000:]
    assert "STATUS -1" in done.stdout
    assert "with the index 1099511627776 in dimension 0" in done.stdout + done.stderr


# ---------------------------------------------------------------- the race run


def test_a_sample_of_the_writing_doors_race_run(tmp_path):
    """A few cases of each writing door of bench/race_doors.py: no outside
    write, hang, foreign file put in place, traceback or file left behind."""
    doors = ("write_file,accuracy_analysis,export_qelv,modelseal,dump_simulator,read_paths,log_file,two_writers,"
             "analysis_folder")
    done = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "race_doors.py"), "--doors", doors,
                           "--cases", "12", "--jobs", "2", "--timeout", "60", "--sample"],
                          capture_output=True, text=True, timeout=880, cwd=str(tmp_path),
                          env=dict(os.environ, PYTHONPATH=ROOT))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-2000:]


# ------------------------------------------------ the compiler target's read

_SAVED_MODEL_CASE = textwrap.dedent(r"""
    import json, os, sys
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    import onnxruntime as ort
    from qelv import QELV

    work, case = sys.argv[1], sys.argv[2]
    os.chdir(work)

    def model(path, seed):
        rng = np.random.default_rng(seed)
        w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
        b = numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "b")
        nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
                 helper.make_node("Relu", ["c"], ["y"])]
        g = helper.make_graph(nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w, b])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
        m.ir_version = 8
        onnx.save(m, path)

    def session(path):
        q = QELV(verbose=False)
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        return q

    model("net.onnx", 1)
    os.mkdir("other")
    model("other/net.onnx", 2)
    x = np.random.default_rng(5).uniform(-1, 1, (1, 3, 8, 8)).astype(np.float32)
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    ref = ort.InferenceSession("net.onnx", opts).run(None, {"x": x})[0]
    other_ref = ort.InferenceSession("other/net.onnx", opts).run(None, {"x": x})[0]
    other = session("other/net.onnx")
    q = session("net.onnx")
    first = q.inference([x], "nchw")[0]
    saved = q.qelv_base.ir_model_path
    # A new compile of the session after what stands at the saved model's
    # name changed: the cache is dropped as a rebuild drops it.
    q.qelv_base._simulation = None
    if case == "fifo":
        os.unlink(saved)
        os.mkfifo(saved)
    elif case == "another build's model":
        os.unlink(saved)
        with open(other.qelv_base.ir_model_path, "rb") as f, open(saved, "wb") as g:
            g.write(f.read())
    elif case == "removed":
        os.unlink(saved)
    elif case == "link to another build's model":
        os.unlink(saved)
        os.symlink(other.qelv_base.ir_model_path, saved)
    out = q.inference([x], "nchw")
    got = None if out is None else out[0]
    print(json.dumps({
        "same": bool(got is not None and np.array_equal(got, first)),
        "ort": bool(got is not None and np.allclose(got, ref, rtol=2e-2, atol=2e-2)),
        "other": bool(got is not None and np.allclose(got, other_ref, rtol=2e-2, atol=2e-2)),
        "first_ort": bool(np.allclose(first, ref, rtol=2e-2, atol=2e-2)),
    }))
    q.release()
    other.release()
""")


@pytest.mark.parametrize("case", ["fifo", "another build's model", "removed", "link to another build's model"])
def test_the_compiler_target_reads_the_saved_model_it_wrote(tmp_path, case):
    """The compiler's host run compiles the session's saved model through
    the descriptor it was written by: what stands at its name afterwards (a
    FIFO, another build's model, nothing, a link) neither blocks the run nor
    changes its outputs, which stay the model's own, as ONNX Runtime gives
    them."""
    done = subprocess.run([sys.executable, "-c", _SAVED_MODEL_CASE, str(tmp_path), case], capture_output=True,
                          text=True, timeout=150, env=dict(os.environ, PYTHONPATH=ROOT))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result == {"same": True, "ort": True, "other": False, "first_ort": True}


# ------------------------------------------------------------ DUMP_Q dumps

_DUMP_CASE = textwrap.dedent(r"""
    import json, os, stat, sys
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    from qelv import QELV

    work, case, target = sys.argv[1], sys.argv[2], sys.argv[3]
    os.chdir(work)
    rng = np.random.default_rng(1)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.standard_normal(4).astype(np.float32), "b")
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"])]
    g = helper.make_graph(nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w, b])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 8
    onnx.save(m, "net.onnx")
    for k in range(2):
        np.save("s{}.npy".format(k), rng.uniform(-1, 1, (1, 8, 8, 3)).astype(np.float32))
    with open("dataset.txt", "w") as f:
        f.write("s0.npy\ns1.npy\n")
    os.mkdir("outside")
    with open("outside/x", "wb") as f:
        f.write(b"outside")
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx("net.onnx") == 0
    assert q.build(do_quantization=True, dataset="dataset.txt") == 0
    assert q.init_runtime(target=None if target == "simulator" else "compiler") == 0
    x = rng.uniform(-1, 1, (1, 3, 8, 8)).astype(np.float32)
    os.environ["DUMP_Q"] = "1"
    first = q.inference([x], "nchw")
    assert first is not None
    folder = "dump_q/simulator" if target == "simulator" else "dump_q"
    names = sorted(n for n in os.listdir(folder) if n.endswith(".npy"))
    assert names, os.listdir("dump_q")
    if case == "link at every dump name":
        for n in names:
            os.unlink(os.path.join(folder, n))
            os.symlink(os.path.abspath("outside/x"), os.path.join(folder, n))
    elif case == "fifo at every dump name":
        for n in names:
            os.unlink(os.path.join(folder, n))
            os.mkfifo(os.path.join(folder, n))
    elif case == "dump_q a link":
        os.rename("dump_q", "outside/dump_q")
        os.symlink(os.path.abspath("outside/dump_q"), "dump_q")
    elif case == "dump folder a link":
        sub = "simulator" if target == "simulator" else "compiler_simulator"
        os.rename("dump_q/" + sub, "outside/" + sub)
        os.symlink(os.path.abspath("outside/" + sub), "dump_q/" + sub)
    before = {}
    for root, dirs, files in os.walk("outside"):
        for n in files:
            p = os.path.join(root, n)
            st = os.stat(p)
            before[p] = (st.st_ino, st.st_mtime_ns, st.st_size)
    again = q.inference([x], "nchw")
    after = {}
    for root, dirs, files in os.walk("outside"):
        for n in files:
            p = os.path.join(root, n)
            st = os.stat(p)
            after[p] = (st.st_ino, st.st_mtime_ns, st.st_size)
    kinds = {}
    for root, dirs, files in os.walk("dump_q"):
        for n in files:
            mode = os.lstat(os.path.join(root, n)).st_mode
            kinds[stat.S_IFMT(mode)] = kinds.get(stat.S_IFMT(mode), 0) + 1
    print(json.dumps({"outside unchanged": before == after, "ran": again is not None,
                      "fifos": kinds.get(stat.S_IFIFO, 0), "links": kinds.get(stat.S_IFLNK, 0)}))
    q.release()
""")


@pytest.mark.parametrize("target", ["simulator", "compiler"])
@pytest.mark.parametrize("case, ran", [("link at every dump name", True), ("fifo at every dump name", False),
                                       ("dump_q a link", False), ("dump folder a link", False)])
def test_dumps_are_written_by_the_writers_rule(tmp_path, target, case, ran):
    """DUMP_Q=1 dumps of the quantisation simulator (dump_q/simulator) and
    of the compiler's host run (dump_q/input.npy, dump_q/compiler_simulator)
    are written below the dump folder opened once, never through a link: a
    link at a dump name is replaced by the dump, a FIFO there is refused
    (not waited on), the dump folder as a link to another folder is
    refused; nothing outside changes."""
    done = subprocess.run([sys.executable, "-c", _DUMP_CASE, str(tmp_path), case, target], capture_output=True,
                          text=True, timeout=150, env=dict(os.environ, PYTHONPATH=ROOT))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outside unchanged"] and result["ran"] == ran and result["links"] == 0
    if not ran:
        lines = re.sub(r"\x1b\[[0-9;]*m", "", done.stdout + done.stderr)
        said = [line for line in lines.splitlines() if line.startswith("E ") and "dump_q" in line]
        assert len(said) == 1 and ("is a FIFO" in said[0] or "is a symbolic link" in said[0]), said


_SESSION_FOLDER_CASE = textwrap.dedent(r"""
    import json, os, sys
    import numpy as np
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    from qelv import QELV

    work = sys.argv[1]
    os.chdir(work)
    rng = np.random.default_rng(1)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])]
    g = helper.make_graph(nodes, "net", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 8
    onnx.save(m, "net.onnx")
    os.mkdir("elsewhere")
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx("net.onnx") == 0
    session = q.qelv_base.temp_dir.name
    moved = os.path.abspath("moved_session")
    os.rename(session, moved)
    os.symlink(os.path.abspath("elsewhere"), session)
    status = q.build(do_quantization=False)
    print(json.dumps({"status": status, "elsewhere": sorted(os.listdir("elsewhere")),
                      "saved in the session's own folder": os.path.basename(q.qelv_base.ir_model_path)
                      in os.listdir(moved)}))
    os.unlink(session)
    os.rename(moved, session)
    q.release()
""")


def test_the_session_writes_into_the_folder_it_made(tmp_path):
    """The session's temporary folder is opened once when it is made: a
    build after its name became a link to another folder writes nothing
    there; the saved model goes into the session's own folder."""
    done = subprocess.run([sys.executable, "-c", _SESSION_FOLDER_CASE, str(tmp_path)], capture_output=True,
                          text=True, timeout=150, env=dict(os.environ, PYTHONPATH=ROOT))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result == {"status": 0, "elsewhere": [], "saved in the session's own folder": True}


@pytest.mark.parametrize("name, shown", [
    ("sample_0.png", "'sample_0.png'"),
    ("sample_0.png\x0c", "'sample_0.png\\x0c'"),
    ("sample\u2028_0.png", "'sample\\u2028_0.png'"),
    ("\ufeffsample_0.png", "'\\ufeffsample_0.png'"),
    ("model.onnx\u200b", "'model.onnx\\u200b'"),
    # Beside an escape a backslash is doubled, so that the escape reads as
    # one; a name without one keeps its backslash as it is.
    ("back\\slash\x0c.png", "'back\\\\slash\\x0c.png'"),
    ("back\\u200b.png", "'back\\u200b.png'"),
    ("back\\u200b\u200b.png", "'back\\\\u200b\\u200b.png'"),
    ("line\nbreak.png", "'line\\nbreak.png'"),
    (os.fsdecode(b"bad\xff.png"), "'bad\\xff.png'"),
    (os.fsdecode(b"bad\x80.png"), "'bad\\x80.png'"),
    ("caf\u00e9 \u6a21\u578b.png", "'caf\u00e9 \u6a21\u578b.png'"),
])
def test_file_names_in_refusals_show_what_hides_itself(tmp_path, name, shown):
    """A file name in a refusal shows a character that would break the line
    or hide itself (a form feed, a line separator, a byte-order mark, a byte
    that is no UTF-8) as its escape; a plain or accented name stands as it
    is, and the line is one line."""
    path = os.path.join(str(tmp_path), name)
    said = qelv_utils.read_refusal(path, "input file")
    assert said == "The input file {} does not exist!".format(shown.replace("'", "'" + str(tmp_path) + "/", 1))
    assert len(said.splitlines()) == 1


def _small_int8_session(folder):
    """A session of a one-convolution model for zv0710, ready for an int8
    build with its two-sample calibration list."""
    import onnx
    from onnx import helper, numpy_helper, TensorProto
    from qelv import QELV

    rng = np.random.default_rng(7)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    g = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "net",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 8
    onnx.save(m, str(folder / "net.onnx"))
    for k in range(2):
        np.save(str(folder / "s{}.npy".format(k)), rng.uniform(-1, 1, (1, 8, 8, 3)).astype(np.float32))
    (folder / "dataset.txt").write_text("{0}/s0.npy\n{0}/s1.npy\n".format(folder))
    q = QELV(verbose=False)
    assert q.config(target_platform="zv0710", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(str(folder / "net.onnx")) == 0
    return q


def _files_below(folder):
    out = {}
    for d, _, names in os.walk(str(folder)):
        for n in names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            out[os.path.relpath(p, str(folder))] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


@pytest.mark.parametrize("outside", ["empty", "files of the dump's names"])
def test_the_compilers_dump_folder_of_a_build_is_never_followed_as_a_link(tmp_path, monkeypatch, capfd, log,
                                                                       outside):
    """An int8 build with DUMP_Q=1 writes the compiler's working file and
    mini model into dump_q/compiler_simulator; another who put a link there
    to a folder of theirs gets nothing written there: the build refuses,
    naming the folder."""
    monkeypatch.setenv("DUMP_Q", "1")
    q = _small_int8_session(tmp_path)
    try:
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
    finally:
        q.release()
    dumps = tmp_path / "dump_q" / "compiler_simulator"
    made = sorted(os.listdir(str(dumps)))
    assert "temp.json" in made and any(n.endswith(".mini.qelv") for n in made), made
    q = _small_int8_session(tmp_path)
    try:
        theirs = tmp_path / "theirs"
        theirs.mkdir()
        if outside != "empty":
            for n in made:
                (theirs / n).write_bytes(b"another user's file\n")
        shutil.rmtree(str(dumps))
        os.symlink(str(theirs), str(dumps))
        before = _files_below(theirs)
        capfd.readouterr()
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) != 0
        said = capfd.readouterr()
        # The compiler's refusal, logged once by the build.
        assert "'dump_q/compiler_simulator' is a symbolic link: nothing is written through it" in \
            log.text(), (log.text(), said)
        assert _files_below(theirs) == before
        assert all((theirs / n).read_bytes() == b"another user's file\n" for n in before)
        assert os.path.islink(str(dumps))
    finally:
        q.release()


@pytest.mark.parametrize("make, kind", [
    (lambda p: os.symlink("elsewhere", p), "is a symbolic link"),
    (os.mkfifo, "is a FIFO"),
    (os.mkdir, "is a directory"),
], ids=["link", "FIFO", "directory"])
def test_a_lock_name_that_is_no_regular_file_is_refused_naming_the_output(tmp_path, make, kind):
    """What stands at the writers' lock name and is no regular file is
    refused in the writer's line, which names the output and the lock;
    nothing is written and what stood there stays."""
    lock = tmp_path / qelv_utils._lock_name("m.qelv")
    make(str(lock))
    with pytest.raises(OSError) as raised:
        qelv_utils.write_file(str(tmp_path / "m.qelv"), lambda f: f.write(b"x"))
    assert getattr(raised.value, "refusal", None) == "The output file '{}' is not written: its writers' lock '{}' " \
        "beside it {}!".format(tmp_path / "m.qelv", lock.name, kind)
    assert _names(tmp_path) == [lock.name] and not lock.is_file()
