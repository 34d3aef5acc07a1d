"""Race round of the file doors: while a door runs, the name of a file it
reads or writes is swapped for something else, right after one look-up or
open (os.stat, os.lstat, os.access, os.open, open, os.replace) that the
door makes, of that file or of any other path it touches, so that every
moment between a check and a use is hit.

  torchscript  ``load_pytorch`` of a scripted conv net (its archive)
  tflite       ``load_tflite`` of a small Keras CNN
  load_qelv    ``load_qelv`` of a compiled model of zq1530
  qelvir       ``load_qelv`` of a ``.qelvir`` package of the same build
  hybrid       ``hybrid_quantization_step2`` of a new session on the first
               step's three files (the swapped one in turn)
  dataset      ``build(do_quantization=True)`` on a dataset list of two
               ``.npy`` samples (the list or a sample in turn)
  export       ``export_qelv`` of a loaded model into a folder of the case:
               the output name, and the folder right after it is opened
  torchscript_process
               ``load_pytorch`` while a separate process keeps renaming a
               FIFO, a directory, a link loop and the refused archive over
               the name and back (no hook in the door's process)
  dump_q_build an int8 build for zv0710 with DUMP_Q=1 while a separate
               process keeps putting a link to a folder outside, or a FIFO,
               at dump_q/compiler_simulator (the real folder moved aside)
               and back
  lock_exchange
               the set-up's lock taken (scripts/locks.sh's hold_lock) while
               a separate process keeps exchanging the lock file with a FIFO
               and with a link out (renameat2 RENAME_EXCHANGE)
  read_paths   a session that read read.txt (as a dataset list) exports over
               it (refused: the judge finds the user's bytes there) and to
               m.qelv
  log_file     QELV(verbose=True, verbose_file=run.log) and one line
  two_writers  two threads writing m.bin at once in the folder the call
               opened (they take turns on the name's lock)
  analysis_folder
               two accuracy analyses into one folder at once, the second in
               a forked process (one holds it, the other is refused)

What takes the name: a FIFO, a directory, a link to itself, two links in
a loop, a link out of the case's folder (to a sound copy, to the refused
file, to a FIFO), a link to nowhere, a null device node made in the case's
own folder, a socket, and a regular file that the door refuses (for
TorchScript an archive whose code nests brackets 20,000 deep, which ends
PyTorch's process if it reads it).

Each case runs in a child forked from a worker that has imported the
toolkit and run nothing of it. Outcomes: ``ok`` (0), ``refused`` (-1 with a
reason line at the default level), and the faults: ``crash`` (a signal),
``hang`` (past --timeout), ``escaped`` (an exception out of the public
call), ``traceback`` (a raw traceback at the default level, in the log or
on the process's output), ``outside`` (something below the case's outside
folder changed) and ``replaced`` (a special file that the swap put in
place was replaced or removed).

    taskset -c 2-14 python bench/race_doors.py [--doors torchscript,...] [--cases 300] [--jobs 8]
"""

import argparse
import builtins
import io
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOORS = ("torchscript", "tflite", "load_qelv", "qelvir", "hybrid", "dataset", "export", "torchscript_process",
         "write_file", "export_qelv", "accuracy_analysis", "hybrid_step1", "hybrid_step2", "native_model", "modelseal",
         "dump_q_build", "lock_exchange")
KINDS = ("fifo", "directory", "self_loop", "loop", "link_out", "link_out_refused", "link_out_fifo", "dangling",
         "node", "socket", "refused")
SPECIAL = {"fifo": stat.S_ISFIFO, "directory": stat.S_ISDIR, "node": stat.S_ISCHR, "socket": stat.S_ISSOCK}
FAULTS = ("crash", "hang", "escaped", "traceback", "outside", "replaced")
_DEEP_CODE = b"\ndef f(x):\n    return " + b"[" * 20000 + b"1" + b"]" * 20000 + b"\n"


# ---------------------------------------------------------------- seeds

def prepare(workdir):
    """Writes the sound and the refused file of every door into
    ``workdir``/seeds (run in a process of its own)."""
    sys.path.insert(0, HERE)
    import numpy as np

    import fuzz_doors

    seeds_dir = os.path.join(workdir, "seeds")
    os.makedirs(seeds_dir, exist_ok=True)
    seeds = fuzz_doors._Seeds(seeds_dir)

    def put(name, data):
        with open(os.path.join(seeds_dir, name), "wb") as f:
            f.write(data)

    pt = seeds.get("torchscript")
    put("m.pt", pt)
    put("m.pt.refused", _deep_archive(pt))
    put("m.tflite", seeds.get("tflite"))
    put("m.tflite.refused", seeds.get("tflite")[:len(seeds.get("tflite")) // 3])
    q, data = seeds.get("built")
    put("m.qelv", data)
    put("m.qelv.refused", data[:200])
    assert q.export_qelv(os.path.join(seeds_dir, "m.qelvir")) == 0
    put("m.qelvir.refused", b"\x80\x04N.")
    model, data_file, cfg = seeds.get("hybrid")
    for src, name in ((model, "seed.model"), (data_file, "seed.data")):
        shutil.copyfile(src, os.path.join(seeds_dir, name))
        put(name + ".refused", b"\x80\x04\x95garbage")
    put("seed.quantization.cfg", cfg.encode("utf8"))
    put("seed.quantization.cfg.refused", b"quantize_parameters: [: {\n")
    rng = np.random.default_rng(3)
    for k in range(2):
        buf = io.BytesIO()
        np.save(buf, rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
        put("s{}.npy".format(k), buf.getvalue())
    put("s0.npy.refused", b"\x93NUMPY\x01\x00{'descr': '<f4', 'shape': (100000000,)}\n")
    put("s1.npy.refused", b"\x93NUMPY\x01\x00{'descr': '<f4', 'shape': (100000000,)}\n")
    put("dataset.txt.refused", b"\xff\xfe not a list\n")
    with open(os.path.join(seeds_dir, "seed.onnx"), "rb") as f:
        put("net.onnx", f.read())
    q.release()


def _deep_archive(data):
    """The archive ``data`` with each code file nesting brackets 20,000
    deep (the guard refuses it; PyTorch's parser dies on it)."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as dst:
        for info in src.infolist():
            content = src.read(info)
            if "/code/" in "/" + info.filename and info.filename.endswith(".py"):
                content = content + _DEEP_CODE
            dst.writestr(info, content)
    return out.getvalue()


# ---------------------------------------------------------------- cases

class Case:
    """The folders of one case: ``inside`` holds the door's files,
    ``outside`` what links out of it point to."""

    def __init__(self, top, door):
        self.top = top
        self.inside = os.path.join(top, "in")
        self.outside = os.path.join(top, "out")
        os.makedirs(self.inside)
        os.makedirs(self.outside)
        self.seeds = os.path.join(os.path.dirname(os.path.dirname(top)), "seeds")
        self.door = door
        self.files = {}
        for name in _DOOR_FILES[door]:
            path = os.path.join(self.inside, name)
            shutil.copyfile(os.path.join(self.seeds, name), path)
            self.files[name] = path
        if door == "dataset":
            listing = os.path.join(self.inside, "dataset.txt")
            with open(listing, "w") as f:
                f.write("s0.npy\ns1.npy\n")
            self.files["dataset.txt"] = listing
        os.mkfifo(os.path.join(self.outside, "target_fifo"))
        # What the links out point to, made before the case looks at the
        # outside folder: a sound copy and a refused file of each target.
        for path in self.targets():
            name = os.path.basename(path)
            seed = os.path.join(self.seeds, name)
            if os.path.exists(seed):
                shutil.copyfile(seed, os.path.join(self.outside, "copy_" + name))
            else:
                open(os.path.join(self.outside, "copy_" + name), "wb").close()
            with open(os.path.join(self.outside, "refused_" + name), "wb") as f:
                f.write(self.refused_bytes(path))

    def targets(self):
        if self.door == "export":
            return [os.path.join(self.inside, "m.qelv"), self.inside]
        return [self.files[n] for n in _DOOR_TARGETS[self.door]]

    def refused_bytes(self, path):
        seed = os.path.join(self.seeds, os.path.basename(path) + ".refused")
        if os.path.exists(seed):
            with open(seed, "rb") as f:
                return f.read()
        return b"no file of this door\n"

    def place(self, path, kind):
        """Puts ``kind`` where ``path`` stands (whatever stands there goes)."""
        if path == self.inside:
            # The folder itself: moved aside, a link out in its place.
            os.rename(path, path + ".away")
            os.symlink(self.outside, path)
            return
        _remove(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "directory":
            os.mkdir(path)
        elif kind == "self_loop":
            os.symlink(path, path)
        elif kind == "loop":
            _remove(path + ".o")
            os.symlink(path + ".o", path)
            os.symlink(path, path + ".o")
        elif kind == "link_out":
            os.symlink(os.path.join(self.outside, "copy_" + os.path.basename(path)), path)
        elif kind == "link_out_refused":
            os.symlink(os.path.join(self.outside, "refused_" + os.path.basename(path)), path)
        elif kind == "link_out_fifo":
            os.symlink(os.path.join(self.outside, "target_fifo"), path)
        elif kind == "dangling":
            os.symlink(os.path.join(self.outside, "nowhere"), path)
        elif kind == "node":
            # The null device's numbers, made in the case's own folder.
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            s.close()
        elif kind == "refused":
            with open(path, "wb") as f:
                f.write(self.refused_bytes(path))


def _remove(path):
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return
    if stat.S_ISDIR(mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


_DOOR_FILES = {
    "torchscript": ("m.pt",), "torchscript_process": ("m.pt",), "tflite": ("m.tflite",),
    "load_qelv": ("m.qelv",), "qelvir": ("m.qelvir",),
    "hybrid": ("seed.model", "seed.data", "seed.quantization.cfg"),
    "dataset": ("net.onnx", "s0.npy", "s1.npy"), "export": (),
}
_DOOR_TARGETS = {
    "torchscript": ("m.pt",), "torchscript_process": ("m.pt",), "tflite": ("m.tflite",),
    "load_qelv": ("m.qelv",), "qelvir": ("m.qelvir",),
    "hybrid": ("seed.model", "seed.data", "seed.quantization.cfg"),
    "dataset": ("dataset.txt", "s0.npy", "s1.npy"),
}


def _call(door, case):
    """Runs the public call of ``door`` on the case's files: its result."""
    from qelv.api.frontend import QELV

    q = QELV(verbose=False)
    try:
        f = case.files
        if door in ("torchscript", "torchscript_process"):
            q.config(target_platform="zq1530")
            return q.load_pytorch(f["m.pt"], [[1, 3, 8, 8]])
        if door == "tflite":
            q.config(target_platform="zq1530")
            return q.load_tflite(f["m.tflite"])
        if door in ("load_qelv", "qelvir"):
            return q.load_qelv(f["m.qelv" if door == "load_qelv" else "m.qelvir"])
        if door == "hybrid":
            return q.hybrid_quantization_step2(f["seed.model"], f["seed.data"], f["seed.quantization.cfg"])
        if door == "dataset":
            q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
            if q.load_onnx(f["net.onnx"]) != 0:
                return "the model did not load"
            return q.build(do_quantization=True, dataset=f["dataset.txt"])
        if door == "export":
            if q.load_qelv(os.path.join(case.seeds, "m.qelv")) != 0:
                return "the model did not load"
            return q.export_qelv(os.path.join(case.inside, "m.qelv"))
        raise ValueError(door)
    finally:
        q.release()


# ---------------------------------------------------------------- the hook

_SKIP = ("/proc/", "/sys/", "/dev/")


class Swapper:
    """Counts the look-ups and opens of paths while the door runs; after
    event ``at`` it has ``action`` swap the name (once)."""

    def __init__(self, targets, at=-1, action=None):
        self.targets = {os.path.abspath(t) for t in targets}
        self.names = {os.path.basename(t) for t in targets}
        self.at, self.action = at, action
        self.events = []
        self.busy = False
        self.saved = []

    def _path(self, path):
        if isinstance(path, int):
            return None
        try:
            text = os.fsdecode(path)
        except TypeError:
            return None
        return None if text.startswith(_SKIP) else text

    def wrap(self, fn, name):
        def hooked(path, *args, **kwargs):
            text = None if self.busy else self._path(path)
            try:
                return fn(path, *args, **kwargs)
            finally:
                if text is not None:
                    relative = any(kwargs.get(k) is not None for k in ("dir_fd", "src_dir_fd", "dst_dir_fd"))
                    own = os.path.basename(text) in self.names if relative else os.path.abspath(text) in self.targets
                    self.events.append((name, text, own))
                    if len(self.events) - 1 == self.at and self.action is not None:
                        self.busy = True
                        try:
                            self.action()
                        except OSError:
                            # The racer could not put its object at the
                            # name (a folder renamed over the file that
                            # another writer has just put there): its own
                            # failure is not the door's, whose call goes on.
                            pass
                        finally:
                            self.busy = False
        return hooked

    def install(self):
        for module, name in ((os, "open"), (os, "stat"), (os, "lstat"), (os, "access"), (os, "replace"),
                             (builtins, "open"), (io, "open")):
            fn = getattr(module, name)
            self.saved.append((module, name, fn))
            setattr(module, name, self.wrap(fn, name))

    def remove(self):
        for module, name, fn in reversed(self.saved):
            setattr(module, name, fn)
        self.saved = []


def _snapshot(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    out[os.path.relpath(p, folder)] = ("file", f.read())
            elif stat.S_ISLNK(st.st_mode):
                out[os.path.relpath(p, folder)] = ("link", os.readlink(p))
            else:
                out[os.path.relpath(p, folder)] = (stat.S_IFMT(st.st_mode), st.st_ino)
    return out


def _judge(ret, lines, output):
    """(outcome, text) of a finished call."""
    raw = lines.raw_traceback()
    if raw:
        return "traceback", raw[0][:200]
    if "Traceback (most recent call last)" in output:
        return "traceback", output[output.index("Traceback"):][:200]
    if ret == 0:
        return "ok", ""
    reasons = lines.reasons()
    if ret == -1 and reasons:
        return "refused", reasons[0][:200]
    return "escaped", "no reason for {!r}".format(ret)


def _child(door, case, at, kind, report):
    """In the forked child: runs the door with the swap after event ``at``
    and writes the verdict to the descriptor ``report``."""
    sys.path.insert(0, HERE)
    import fuzz_doors
    from qelv.api.qelv_log import qelvLog

    log = os.path.join(case.top, "output.txt")
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.close(fd)
    os.chdir(case.top)
    lines = fuzz_doors._Lines()
    qelvLog.logger.addHandler(lines)
    targets = case.targets()
    placed = {}
    swapper = Swapper(targets)

    def action():
        # The file the event looked at, when it is one of the door's; else
        # the door's files in turn. The export's folder is swapped right
        # after it is opened.
        name, seen, own = swapper.events[-1]
        path = targets[at % len(targets)]
        if own:
            path = next((t for t in targets if t == os.path.abspath(seen) or os.path.basename(t) == seen), path)
        if door == "export":
            path = case.inside if (name == "open" and os.path.abspath(seen) == case.inside) else targets[0]
        case.place(path, kind)
        placed[path] = kind

    swapper.at, swapper.action = at, (action if kind else None)
    swapper.install()
    verdict = None
    try:
        ret = _call(door, case)
    except BaseException as err:  # what escapes the public call
        verdict = ("escaped", "{}: {}".format(type(err).__name__, str(err)[:200]))
    finally:
        swapper.remove()
    sys.stdout.flush()
    sys.stderr.flush()
    with open(log, "rb") as f:
        output = f.read().decode("utf-8", "replace")
    if verdict is None:
        verdict = _judge(ret, lines, output)
    events = [(n, p, own) for n, p, own in swapper.events]
    os.write(report, json.dumps({"verdict": verdict, "placed": placed,
                                 "events": events if at < 0 else len(events)}).encode())


def _forked(child, timeout, poll):
    """Runs ``child(write_fd)`` in a forked process, looking every ``poll``
    seconds: (the JSON reply it wrote, None), or (None, (outcome, text, None))
    where it ran past ``timeout`` seconds (killed), ended by a signal or
    exited without a verdict."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        code = 0
        try:
            child(write_fd)
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_fd)
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(poll)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_fd)
        return None, ("hang", "past {} s".format(timeout), None)
    with os.fdopen(read_fd, "rb") as f:
        raw = f.read()
    if os.WIFSIGNALED(status):
        return None, ("crash", "signal {}".format(os.WTERMSIG(status)), None)
    try:
        return json.loads(raw), None
    except ValueError:
        return None, ("crash", "exit status {} without a verdict".format(os.WEXITSTATUS(status)), None)


def run_case(door, workdir, index, at, kind, timeout):
    """One case in a forked child: (outcome, text, events)."""
    top = os.path.join(workdir, "cases", "{}-{}".format(door, index))
    _remove(top)
    case = Case(top, door)
    before = _snapshot(case.outside)
    reply, fault = _forked(lambda fd: _child(door, case, at, kind, fd), timeout, 0.02)
    if fault is not None:
        return fault
    outcome, text = reply["verdict"]
    if outcome in ("ok", "refused"):
        if _snapshot(case.outside) != before:
            outcome, text = "outside", "the outside folder changed"
        for path, placed in reply["placed"].items():
            test = SPECIAL.get(placed)
            if path == case.inside:
                test = stat.S_ISLNK
            try:
                mode = os.lstat(path).st_mode
            except OSError:
                mode = None
            if test is not None and (mode is None or not test(mode)):
                outcome, text = "replaced", "the {} at {} was replaced or removed".format(placed, path)
    shutil.rmtree(top, ignore_errors=True)
    return outcome, text, reply["events"]


def cases_of(events, count):
    """(event index, kind) of ``count`` cases or more: every event of the
    door's own files with every kind, the other events with the kinds in
    turn, in rounds until ``count``."""
    own = [k for k, (_, _, mine) in enumerate(events) if mine]
    other = [k for k, (_, _, mine) in enumerate(events) if not mine] or own
    out = [(k, kind) for k in own for kind in KINDS]
    more = max(0, count - len(out))
    # The other events evenly spaced over the run.
    for j in range(more):
        out.append((other[j * len(other) // more] if more <= len(other) else other[j % len(other)],
                    KINDS[j % len(KINDS)]))
    return out


def worker(door, workdir, plan, timeout):
    """Runs the cases ``plan`` (index, event, kind) of ``door``; one JSON
    line a case."""
    _imports(door)
    for index, at, kind in plan:
        outcome, text, _ = run_case(door, workdir, index, at, kind, timeout)
        print(json.dumps([index, at, kind, outcome, text]), flush=True)


def _imports(door):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import qelv.api.frontend  # noqa: F401
    import qelv.api.qelv_base  # noqa: F401

    if door.startswith("torchscript"):
        import torch

        torch.set_num_threads(1)
    if door == "tflite":
        import tensorflow  # noqa: F401


def events_of(door, workdir, timeout):
    """The events of one run of ``door`` without a swap."""
    _imports(door)
    outcome, text, events = run_case(door, workdir, "dry", -1, None, timeout)
    if outcome != "ok":
        raise SystemExit("the sound run of {} gave {}: {}".format(door, outcome, text))
    return events


# ------------------------------------------------- the separate process

_SWAPPER = r"""
import os, sys, time, shutil, stat
name, refused, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
folder = os.path.dirname(name)
sound = os.path.join(folder, "sound.pt")
end = time.monotonic() + seconds
k = 0
while time.monotonic() < end:
    kind = k % 5
    k += 1
    tmp = os.path.join(folder, "next")
    try:
        if kind == 0:
            os.mkfifo(tmp)
        elif kind == 1:
            os.mkdir(tmp)
        elif kind == 2:
            os.symlink(tmp, tmp)
        elif kind == 3:
            shutil.copyfile(refused, tmp)
        else:
            shutil.copyfile(sound, tmp)
        if kind == 1:
            try:
                os.rename(tmp, name)
            except OSError:
                os.unlink(name)
                os.rename(tmp, name)
        else:
            if os.path.isdir(name) and not os.path.islink(name):
                os.rmdir(name)
            os.rename(tmp, name)
    except OSError:
        for p in (tmp,):
            try:
                os.rmdir(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
            except OSError:
                pass
    time.sleep(0.0005 * (k % 7))
"""


def process_round(workdir, count, timeout, part=0):
    """``count`` loads of the TorchScript archive while a separate process
    keeps renaming other things over its name: the outcomes."""
    _imports("torchscript")
    top = os.path.join(workdir, "cases", "process-{}".format(part))
    _remove(top)
    case = Case(top, "torchscript_process")
    shutil.copyfile(case.files["m.pt"], os.path.join(case.inside, "sound.pt"))
    swap = subprocess.Popen([sys.executable, "-c", _SWAPPER, case.files["m.pt"],
                             os.path.join(case.seeds, "m.pt.refused"), str(count * timeout)])
    results = []
    try:
        for k in range(count):
            outcome, text = _process_case(case, timeout)
            results.append((k, -1, "process", outcome, text))
    finally:
        swap.kill()
        swap.wait()
    return results


def _process_case(case, timeout):
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        code = 0
        try:
            _child("torchscript_process", case, -1, None, write_fd)
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_fd)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.02)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read_fd)
        return "hang", "past {} s".format(timeout)
    with os.fdopen(read_fd, "rb") as f:
        raw = f.read()
    if os.WIFSIGNALED(status):
        return "crash", "signal {}".format(os.WTERMSIG(status))
    try:
        return tuple(json.loads(raw)["verdict"])
    except ValueError:
        return "crash", "no verdict"


# ------------------------------------------------------- the writing doors
#
# A writing door is raced as the reading doors are, with what a writer
# must hold to: right after each look-up, open, link, rename or folder it
# makes in the case's folder (the hook counts them), the name it touched (or
# the case's folder, a sub-folder, a temporary or an output name in turn) is
# swapped for a link out, a FIFO, another's file or a folder. The doors of
# native writers (the compiler's mini model and temp.json, modelseal, hybrid
# step 2's read of its temporary model) are raced by a separate process that
# keeps swapping the entries it sees in the folder, the folder itself too.
#
#   write_file         qelv_utils.write_file of 256 kB
#   export_qelv        export_qelv of the zq1530 model
#   accuracy_analysis  accuracy_analysis (the simulator's snapshots and reports)
#   hybrid_step1       hybrid_quantization_step1 into the case's folder
#   hybrid_step2       hybrid_quantization_step2 (its temporary model raced)
#   native_model       a T3 build that writes its mini model and temp.json
#   modelseal          modelseal sealing the zq1530 model into the folder
#
# Faults: ``outside`` (the outside folder changed), ``hang``, ``foreign``
# (what the racer put at a temporary's name, or anything but the door's own
# complete file, stands at an output name), ``traceback``, ``left`` (a
# temporary of the door's left behind), and ``crash`` / ``escaped`` /
# ``replaced`` (a FIFO, folder or link the racer put at an output name
# replaced or removed) as for the reading doors.

WRITE_DOORS = ("write_file", "export_qelv", "accuracy_analysis", "hybrid_step1", "hybrid_step2", "native_model",
               "modelseal", "dump_simulator", "dump_compiler", "read_paths", "log_file", "two_writers",
               "analysis_folder")
PROCESS_WRITE_DOORS = ("hybrid_step2", "native_model", "modelseal")
WRITE_KINDS = ("link_out", "fifo", "file", "folder")
WRITE_FAULTS = ("outside", "hang", "foreign", "traceback", "left", "crash", "escaped", "replaced")
FOREIGN = b"RACER-FOREIGN\n"
USERS = b"USER-ORIGINAL\n"
SEAL_KEY = "7f" * 32
_WRITE_BYTES = b"w" * (256 << 10)
_STATE = {}
_SWAPPER = []  # the case's swapper, which a second process of the call removes


def _write_outputs(door):
    """The output names of a door (relative to the case's folder) that are
    looked at after the call, and the one that holds the user's file
    before."""
    return {"write_file": (["m.bin"], "m.bin"), "export_qelv": (["m.qelv"], "m.qelv"),
            "read_paths": (["m.qelv", "read.txt"], "read.txt"), "log_file": (["run.log"], "run.log"),
            "two_writers": (["m.bin"], "m.bin"),
            "analysis_folder": (["error_analysis.txt", "map_name_to_file.txt"], "error_analysis.txt"),
            "accuracy_analysis": (["error_analysis.txt", "map_name_to_file.txt"], "error_analysis.txt"),
            "hybrid_step1": (["net.model", "net.data", "net.quantization.cfg"], "net.data"),
            "hybrid_step2": ([], None), "native_model": (["temp.json"], None),
            "modelseal": (["s.qelv"], "s.qelv"),
            "dump_simulator": (list(_STATE.get("dump_names", ())), None),
            "dump_compiler": (list(_STATE.get("dump_names", ())), None)}[door]


def _write_state(door, seeds):
    """What the door's cases fork from: a session made once in the worker."""
    if door in _STATE:
        return _STATE[door]
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import qelv.api.frontend  # noqa: F401
    from qelv.api.frontend import QELV

    state = None
    if door in ("export_qelv", "read_paths"):
        with open(os.path.join(seeds, "m.qelv"), "rb") as f:
            state = f.read()
    elif door in ("accuracy_analysis", "analysis_folder", "hybrid_step1", "dump_simulator", "dump_compiler"):
        work = tempfile.mkdtemp(prefix="race-state-")
        shutil.copyfile(os.path.join(seeds, "net.onnx"), os.path.join(work, "net.onnx"))
        for k in range(2):
            shutil.copyfile(os.path.join(seeds, "s{}.npy".format(k)), os.path.join(work, "s{}.npy".format(k)))
        with open(os.path.join(work, "dataset.txt"), "w") as f:
            f.write("{0}/s0.npy\n{0}/s1.npy\n".format(work))
        q = QELV(verbose=False)
        q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
        assert q.load_onnx(os.path.join(work, "net.onnx")) == 0
        if door in ("accuracy_analysis", "analysis_folder", "dump_simulator", "dump_compiler"):
            assert q.build(do_quantization=True, dataset=os.path.join(work, "dataset.txt")) == 0
        if door in ("dump_simulator", "dump_compiler"):
            # The names of the dumps of one inference, made in the state's
            # folder: the simulator's below dump_q/simulator, the compiler
            # host run's input and the copy of its own dumps.
            import numpy as np

            assert q.init_runtime(target=None if door == "dump_simulator" else "compiler") == 0
            x = np.load(os.path.join(work, "s0.npy"))
            cwd = os.getcwd()
            os.chdir(work)
            os.environ["DUMP_Q"] = "1"
            try:
                assert q.inference([x], "nhwc" if x.shape[-1] == 3 else "nchw") is not None
            finally:
                os.environ.pop("DUMP_Q", None)
                os.chdir(cwd)
            top = os.path.join(work, "dump_q")
            _STATE["dump_names"] = sorted(os.path.relpath(os.path.join(d, n), work) for d, _, files in os.walk(top)
                                          for n in files)[:40]
            state = (q, work, x)
        else:
            state = (q, work)
    _STATE[door] = state
    return state


def _write_call(door, case):
    """The door's public call on the case's folder: its result."""
    out = case.inside
    if door == "write_file":
        from qelv.api import qelv_utils

        try:
            qelv_utils.write_file(os.path.join(out, "m.bin"), lambda f: f.write(_WRITE_BYTES))
            return 0
        except OSError:
            return -1
    if door == "export_qelv":
        from qelv.api.frontend import QELV

        q = QELV(verbose=False)
        q.qelv_base.qelv_model = _STATE[door]
        return q.export_qelv(os.path.join(out, "m.qelv"))
    if door == "read_paths":
        # The session reads read.txt (as a dataset list is read), then
        # exports over it (refused: the judge finds the user's bytes
        # there) and to a name of its own.
        from qelv.api import qelv_utils
        from qelv.api.frontend import QELV
        from qelv.api.qelv_log import qelvLog

        q = QELV(verbose=False)
        q.qelv_base.qelv_model = _STATE[door]
        try:
            qelv_utils.read_regular(os.path.join(out, "read.txt"), read_as="dataset list")
        except OSError as err:
            qelvLog.e("The dataset list cannot be read: {}".format(err), False)
            return -1
        q.export_qelv(os.path.join(out, "read.txt"))
        return q.export_qelv(os.path.join(out, "m.qelv"))
    if door == "log_file":
        from qelv.api.frontend import QELV
        from qelv.api.qelv_log import QELVLog, qelvLog

        QELV(verbose=True, verbose_file=os.path.join(out, "run.log"))
        qelvLog.i("a line of the log")
        files = [h for h in QELVLog.logger.handlers if getattr(h, "baseFilename", "").endswith("run.log")]
        for h in files:
            QELVLog.logger.removeHandler(h)
            h.close()
        return 0 if files else -1
    if door == "two_writers":
        # A second writer of the name, in a thread, while this one writes.
        import threading

        from qelv.api import qelv_utils

        faults = []
        # Both write in the one folder the call opened (as write_file
        # does): what the racer puts at the folder's name later is not theirs.
        try:
            folder = qelv_utils.OutputFolder(out, make=False, follow=True)
        except OSError:
            return -1

        def write():
            try:
                folder.write("m.bin", lambda f: f.write(_WRITE_BYTES))
            except OSError as err:
                faults.append(err)

        with folder:
            other = threading.Thread(target=write)
            other.start()
            write()
            other.join()
        return -1 if faults else 0
    if door == "analysis_folder":
        # A second analysis into the folder, in a process of its own, while
        # this one runs: the folder is one analysis's at a time.
        from qelv.api import qelv_utils

        q, work = _STATE[door]
        try:
            folder = qelv_utils.OutputFolder(out, make=False, follow=True)
        except OSError:
            return -1
        # Both name the folder that this call opened, by its descriptor: the
        # racer's later swaps of the folder's name are not theirs to follow.
        given = "/proc/{}/fd/{}".format(os.getpid(), folder.fd)
        def second():
            pid = os.fork()
            if pid == 0:
                try:
                    _SWAPPER[0].remove()  # the racer is the parent's alone
                    q.accuracy_analysis([os.path.join(work, "s1.npy")], given, None)
                finally:
                    os._exit(0)
            return pid

        # The sound run takes the two in turn, so that its events are this
        # analysis's own whichever process the scheduler runs first; a
        # raced case runs them side by side.
        pid = None if case.sound else second()
        try:
            ret = q.accuracy_analysis([os.path.join(work, "s0.npy")], given, None)
        finally:
            os.waitpid(second() if pid is None else pid, 0)
            folder.close()
        return ret
    if door in ("dump_simulator", "dump_compiler"):
        # DUMP_Q=1 inference on the quantisation simulator or the
        # compiler's host run in the case's folder: its dumps below dump_q.
        q, work, x = _STATE[door]
        os.chdir(out)
        os.environ["DUMP_Q"] = "1"
        try:
            got = q.inference([x], "nhwc" if x.shape[-1] == 3 else "nchw")
        finally:
            os.environ.pop("DUMP_Q", None)
            os.chdir(case.top)
        return 0 if got is not None else -1
    q, work = _STATE[door]
    if door == "accuracy_analysis":
        return q.accuracy_analysis([os.path.join(work, "s0.npy")], out, None)
    if door == "hybrid_step1":
        return q.hybrid_quantization_step1(os.path.join(work, "dataset.txt"), output_path=out)
    raise ValueError(door)


def _expected(door, name):
    """The bytes the door writes at ``name``, where they are known."""
    if door == "write_file":
        return _WRITE_BYTES
    if door in ("export_qelv", "read_paths"):
        return USERS if name == "read.txt" else _STATE[door]
    if door == "two_writers":
        return _WRITE_BYTES
    return None


def _write_case(top, door, seeds):
    case = Case.__new__(Case)
    case.top, case.door, case.seeds, case.files = top, door, seeds, {}
    case.inside, case.outside = os.path.join(top, "in"), os.path.join(top, "out")
    os.makedirs(case.inside)
    os.makedirs(case.outside)
    with open(os.path.join(case.outside, "target"), "wb") as f:
        f.write(b"outside, kept\n")
    os.mkfifo(os.path.join(case.outside, "target_fifo"))
    users = _write_outputs(door)[1]
    if users:
        with open(os.path.join(case.inside, users), "wb") as f:
            f.write(USERS)
    return case


def _put(case, path, kind, placed):
    """Puts ``kind`` at ``path`` (what stands there moved aside, as a racer's
    rename does) and notes its identity."""
    if os.path.lexists(path):
        aside = path + ".racer-away"
        _remove(aside)
        try:
            os.rename(path, aside)
        except OSError:
            return
        if not os.path.isdir(aside) or os.path.islink(aside):
            _remove(aside)
    tmp = os.path.join(os.path.dirname(path), ".racer-new")
    _remove(tmp)
    if kind == "link_out":
        os.symlink(os.path.join(case.outside, "target_fifo" if path.endswith("fifo") else "target"), tmp)
        if os.path.basename(path) in ("in", "golden", "simulator", "runtime", "compiler") or path == case.inside:
            _remove(tmp)
            os.symlink(case.outside, tmp)
    elif kind == "fifo":
        os.mkfifo(tmp)
    elif kind == "file":
        with open(tmp, "wb") as f:
            f.write(FOREIGN)
    else:
        os.mkdir(tmp)
    st = os.lstat(tmp)
    os.rename(tmp, path)
    placed.append((path, kind, st.st_ino))


def _in_folder(case):
    """The folder the door's files went to: the case's, or where it was
    moved when the racer swapped it."""
    away = case.inside + ".racer-away"
    return away if os.path.isdir(away) and not os.path.islink(away) else case.inside


def _judge_writes(door, case, placed, verdict):
    """(outcome, text) of a finished write case, its verdict given."""
    outcome, text = verdict
    if outcome not in ("ok", "refused"):
        return outcome, text
    if _snapshot(case.outside) != case.before:
        return "outside", "the outside folder changed"
    own = {}
    for path, kind, ino in placed:
        own.setdefault(path, set()).add(ino)
    racer = {ino for _, _, ino in placed}
    for folder in {case.inside, _in_folder(case)}:
        if not os.path.isdir(folder):
            continue
        for name in _write_outputs(door)[0]:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            # What the racer put at that very name is its own (a live FIFO,
            # folder or link keeps its identity; a file is known by its
            # bytes, since a freed inode is given again).
            if not stat.S_ISREG(st.st_mode):
                if st.st_ino in own.get(path, ()):
                    continue
                return "foreign", "{} is {} the racer put at another name".format(
                    name, "a FIFO" if stat.S_ISFIFO(st.st_mode) else "a folder" if stat.S_ISDIR(st.st_mode)
                    else "a link")
            with open(path, "rb") as f:
                data = f.read()
            if data == FOREIGN:
                if any(p == path and k == "file" for p, k, _ in placed):
                    continue
                return "foreign", "{} holds the file the racer put at another name".format(name)
            want = _expected(door, name)
            if want is not None and data not in (want, USERS):
                return "foreign", "{} holds {} bytes, not the door's".format(name, len(data))
        for root, dirs, files in os.walk(folder):
            for entry in files + dirs:
                path = os.path.join(root, entry)
                if ".tmp" in entry and entry.startswith(".") and not entry.startswith(".racer"):
                    try:
                        st = os.lstat(path)
                    except OSError:
                        continue
                    if stat.S_ISREG(st.st_mode):
                        with open(path, "rb") as f:
                            if f.read(len(FOREIGN) + 1) == FOREIGN:
                                continue  # the racer's
                        return "left", "{} left behind".format(os.path.relpath(path, case.top))
    # What the racer put last at each name (a racer process swaps a name
    # again and again).
    last = {}
    for path, kind, ino in placed:
        last[path] = (path, kind, ino)
    for path, kind, ino in last.values():
        if kind in ("fifo", "folder") and path in [os.path.join(f, n) for f in (case.inside,)
                                                              for n in _write_outputs(door)[0]]:
            try:
                now = os.lstat(path).st_ino
            except OSError:
                now = None
            if now != ino and path != case.inside:
                aside = _found_aside(os.path.dirname(path), os.path.basename(path), ino)
                if aside is not None:
                    return "aside", "the {} at {} was moved aside to {}".format(kind, os.path.basename(path), aside)
                return "replaced", "the {} at {} was replaced or removed".format(kind, os.path.basename(path))
    return outcome, text


def _found_aside(folder, name, ino):
    """The name beside ``name`` (a temporary's name of the door) where the
    racer's object ``ino`` stands whole, or None. A swap between the
    writer's last look at the output name and its exchange takes the
    object out of the name with the exchange; the writer never puts back
    what it did not look at (it may be what another renamed over its
    temporary), so the object stays beside the new file, named in a
    warning."""
    try:
        entries = os.listdir(folder)
    except OSError:
        return None
    for entry in entries:
        if entry.startswith("." + name + ".") and ".tmp" in entry:
            try:
                if os.lstat(os.path.join(folder, entry)).st_ino == ino:
                    return entry
            except OSError:
                pass
    return None


def _write_child(door, case, at, kind, report):
    sys.path.insert(0, HERE)
    import fuzz_doors
    from qelv.api.qelv_log import qelvLog

    log = os.path.join(case.top, "output.txt")
    fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    os.close(fd)
    os.chdir(case.top)
    lines = fuzz_doors._Lines()
    qelvLog.logger.addHandler(lines)
    placed = []
    swapper = Swapper([case.inside])
    inside = case.inside + os.sep

    def mine(name, text):
        return os.path.abspath(text).startswith(inside) or os.path.abspath(text) == case.inside

    def action():
        name, seen, _ = swapper.events[-1]
        # What can be swapped now: the folder, its sub-folders, temporaries
        # and output names; the one the event touched first.
        folder = case.inside
        # The folder itself only once the door has opened it: before that a
        # link there is the caller's own choice of folder, which the door
        # follows at its one open.
        opened = any(os.fsdecode(p) == folder for _, p, _ in swapper.events)
        choices = [folder] if opened else []
        if os.path.isdir(folder) and not os.path.islink(folder):
            for entry in sorted(os.listdir(folder)):
                choices.append(os.path.join(folder, entry))
        for n in _write_outputs(door)[0]:
            if os.path.join(folder, n) not in choices:
                choices.append(os.path.join(folder, n))
        base = os.path.basename(os.fsdecode(seen))
        touched = [c for c in choices if os.path.basename(c) == base and c != folder]
        if not choices:
            return
        path = touched[0] if touched else choices[at % len(choices)]
        if path == folder:
            _put(case, folder, kind, placed)
        else:
            _put(case, path, kind, placed)

    swapper.at, swapper.action = at, (action if kind else None)
    swapper.targets = {case.inside}

    class Every:
        """Every name relative to an opened folder is the door's own here:
        the door opens no folder but the case's."""

        def __contains__(self, name):
            return True

    swapper.names = Every()
    own_events = []
    wrap = swapper.wrap

    def counted(fn, name):
        hooked = wrap(fn, name)

        def call(path, *args, **kwargs):
            return hooked(path, *args, **kwargs)
        return call

    swapper.wrap = counted
    for module, name in ((os, "mkdir"), (os, "link"), (os, "rename"), (os, "unlink")):
        fn = getattr(module, name)
        swapper.saved.append((module, name, fn))
        setattr(module, name, swapper.wrap(fn, name))
    swapper.install()
    _SWAPPER[:] = [swapper]
    verdict = None
    try:
        ret = _write_call(door, case)
    except BaseException as err:
        verdict = ("escaped", "{}: {}".format(type(err).__name__, str(err)[:200]))
    finally:
        swapper.remove()
    sys.stdout.flush()
    sys.stderr.flush()
    with open(log, "rb") as f:
        output = f.read().decode("utf-8", "replace")
    if verdict is None:
        verdict = _judge(ret, lines, output)
    events = [(n, p, own or mine(n, p)) for n, p, own in swapper.events]
    own_events[:] = events
    os.write(report, json.dumps({"verdict": verdict, "placed": placed,
                                 "events": events if at < 0 else len(events)}).encode())


def run_write_case(door, workdir, index, at, kind, timeout):
    top = os.path.join(workdir, "cases", "{}-{}".format(door, index))
    _remove(top)
    case = _write_case(top, door, os.path.join(workdir, "seeds"))
    case.before = _snapshot(case.outside)
    case.sound = kind is None
    reply, fault = _forked(lambda fd: _write_child(door, case, at, kind, fd), timeout, 0.01)
    if fault is not None:
        if fault[0] == "hang":
            shutil.rmtree(top, ignore_errors=True)
        return fault
    placed = [tuple(p) for p in reply["placed"]]
    outcome, text = _judge_writes(door, case, placed, tuple(reply["verdict"]))
    shutil.rmtree(top, ignore_errors=True)
    return outcome, text, reply["events"]


def write_cases_of(events, count):
    """(event index, kind) of ``count`` cases or more: every event in the
    case's folder with every kind, then the others in turn."""
    own = [k for k, (_, _, mine) in enumerate(events) if mine] or list(range(len(events)))
    out = [(k, kind) for k in own for kind in WRITE_KINDS]
    j = 0
    while len(out) < count:
        out.append((own[j % len(own)], WRITE_KINDS[(j // len(own)) % len(WRITE_KINDS)]))
        j += 1
    return out


def write_worker(door, workdir, plan, timeout):
    _write_state(door, os.path.join(workdir, "seeds"))
    for index, at, kind in plan:
        outcome, text, _ = run_write_case(door, workdir, index, at, kind, timeout)
        print(json.dumps([index, at, kind, outcome, text]), flush=True)


def write_events_of(door, workdir, timeout):
    _write_state(door, os.path.join(workdir, "seeds"))
    outcome, text, events = run_write_case(door, workdir, "dry", -1, None, timeout)
    if outcome != "ok":
        raise SystemExit("the sound run of {} gave {}: {}".format(door, outcome, text))
    return events


# A racer in a process of its own: it keeps swapping what it sees below the
# folder (its entries one level down, the folder itself now and then) for a
# link out, a FIFO, another's file or a folder, noting each identity it put.
_WRITE_RACER = r"""
import json, os, random, shutil, signal, stat, sys, time
folder, outside, log, seconds, seed = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
end = time.monotonic() + seconds
placed = []
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
k = seed
while time.monotonic() < end and not stop:
    k += 1
    kind = ("link_out", "fifo", "file", "folder")[k % 4]
    try:
        names = []
        for root, dirs, files in os.walk(folder):
            if root.count(os.sep) - folder.count(os.sep) > 1:
                continue
            for n in dirs + files:
                if not n.startswith(".racer"):
                    names.append(os.path.join(root, n))
        if not names or rng.random() < 0.03:
            time.sleep(0.0002)
            continue
        path = rng.choice(names)
        tmp = os.path.join(os.path.dirname(path), ".racer-%d" % k)
        if kind == "link_out":
            os.symlink(os.path.join(outside, "target"), tmp)
        elif kind == "fifo":
            os.mkfifo(tmp)
        elif kind == "file":
            with open(tmp, "wb") as f:
                f.write(b"RACER-FOREIGN\n")
        else:
            os.mkdir(tmp)
        ino = os.lstat(tmp).st_ino
        try:
            os.rename(tmp, path)
            placed.append([path, kind, ino])
        except OSError:
            try:
                os.rmdir(tmp) if kind == "folder" else os.unlink(tmp)
            except OSError:
                pass
    except OSError:
        pass
    time.sleep(rng.random() * 0.002)
with open(log, "w") as f:
    json.dump(placed, f)
"""


def _process_write_call(door, case, seeds):
    """The native door's run in the forked child (its result)."""
    if door == "modelseal":
        from qelv.api.qelv_platform import get_modelseal_path

        env = dict(os.environ, QELV_SEAL_KEY=SEAL_KEY)
        env.pop("QELV_SEAL_KEY_FILE", None)
        done = subprocess.run([get_modelseal_path(), os.path.join(seeds, "m.qelv"),
                               os.path.join(case.inside, "s.qelv"), "1"], env=env, capture_output=True,
                              timeout=60)
        return 0 if done.returncode == 0 else -1
    if door == "native_model":
        import onnx

        from qelv.api.qelv_base import _compiler_library

        lib = _compiler_library()
        config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
        config.target, config.request_type, config.dump_dir = "CORVU T3", "float16", case.inside
        norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
        out.onnx_model = onnx.shape_inference.infer_shapes(onnx.load(os.path.join(seeds, "net.onnx"))) \
            .SerializeToString()
        return 0 if lib.build(config, norm, out) == 0 else -1
    if door == "hybrid_step2":
        from qelv.api.frontend import QELV

        tempfile.tempdir = case.inside
        q = QELV(verbose=False)
        try:
            return q.hybrid_quantization_step2(os.path.join(seeds, "seed.model"), os.path.join(seeds, "seed.data"),
                                               os.path.join(seeds, "seed.quantization.cfg"))
        finally:
            q.release()
    raise ValueError(door)


def _output_to(top):
    """In a forked child: its output to ``top``/output.txt, and the handler
    that keeps the toolkit's log lines."""
    sys.path.insert(0, HERE)
    import fuzz_doors
    from qelv.api.qelv_log import qelvLog

    out = os.open(os.path.join(top, "output.txt"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.dup2(out, 1)
    os.dup2(out, 2)
    lines = fuzz_doors._Lines()
    qelvLog.logger.addHandler(lines)
    return lines


def _verdict_of(call, top, lines):
    """In a forked child: the verdict of ``call()`` (its status, what it
    logged and printed, an exception out of it)."""
    try:
        ret = call()
        verdict = None
    except BaseException as err:
        verdict = ("escaped", "{}: {}".format(type(err).__name__, str(err)[:200]))
    sys.stdout.flush()
    sys.stderr.flush()
    with open(os.path.join(top, "output.txt"), "rb") as f:
        output = f.read().decode("utf-8", "replace")
    if verdict is None:
        verdict = _judge(ret if ret in (0, -1) else -1, lines, output)
        if verdict[0] == "escaped" and ret == -1:
            verdict = ("refused", "status -1")
    return verdict


def run_process_write_case(door, workdir, index, timeout):
    top = os.path.join(workdir, "cases", "{}-{}".format(door, index))
    _remove(top)
    seeds = os.path.join(workdir, "seeds")
    case = _write_case(top, door, seeds)
    case.before = _snapshot(case.outside)
    log = os.path.join(top, "racer.json")
    racer = subprocess.Popen([sys.executable, "-c", _WRITE_RACER, case.inside, case.outside, log, str(timeout),
                              str(index)])
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_fd)
        code = 0
        try:
            lines = _output_to(top)
            verdict = _verdict_of(lambda: _process_write_call(door, case, seeds), top, lines)
            os.write(write_fd, json.dumps({"verdict": verdict}).encode())
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_fd)
    deadline = time.monotonic() + timeout
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    # The racer stops and says what it placed.
    _stopped(racer)
    placed = []
    if os.path.exists(log):
        with open(log) as f:
            placed = [tuple(p) for p in json.load(f)]
    if status is None:
        os.close(read_fd)
        shutil.rmtree(top, ignore_errors=True)
        return "hang", "past {} s".format(timeout)
    with os.fdopen(read_fd, "rb") as f:
        raw = f.read()
    if os.WIFSIGNALED(status):
        return "crash", "signal {}".format(os.WTERMSIG(status))
    try:
        verdict = tuple(json.loads(raw)["verdict"])
    except ValueError:
        return "crash", "no verdict"
    outcome, text = _judge_writes(door, case, placed, verdict)
    shutil.rmtree(top, ignore_errors=True)
    return outcome, text


def process_write_worker(door, workdir, plan, timeout):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import qelv.api.frontend  # noqa: F401
    import qelv.api.qelv_base  # noqa: F401

    for index in plan:
        outcome, text = run_process_write_case(door, workdir, index, timeout)
        print(json.dumps([index, -1, "process", outcome, text]), flush=True)


# ---------------------------------------------------------------- racing folders and locks

# Keeps putting what another user may put at the name argv[1] (a link to the
# folder argv[2], or a FIFO; with argv[4] == "exchange" the file at the name
# is exchanged with it in one step) and back, until SIGTERM; the count of
# swaps to argv[3].
_NAME_RACER = r"""
import ctypes, os, random, signal, sys, time
name, outside, log, mode = sys.argv[1:5]
rng = random.Random(int(sys.argv[5]))
libc = ctypes.CDLL(None, use_errno=True)
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
swaps = 0
folder = os.path.dirname(name)
while not stop:
    tmp = os.path.join(folder, ".racer-%d" % swaps)
    try:
        if rng.random() < 0.5:
            os.symlink(outside, tmp)
        else:
            os.mkfifo(tmp)
        if mode == "exchange":
            if libc.renameat2(-100, name.encode(), -100, tmp.encode(), 2) == 0:
                time.sleep(rng.random() * 0.003)
                libc.renameat2(-100, name.encode(), -100, tmp.encode(), 2)
                swaps += 1
        elif os.path.isdir(name) and not os.path.islink(name):
            os.rename(name, name + ".aside")
            os.rename(tmp, name)
            time.sleep(rng.random() * 0.003)
            os.unlink(name)
            os.rename(name + ".aside", name)
            swaps += 1
    except OSError:
        pass
    try:
        os.unlink(tmp)
    except OSError:
        pass
    time.sleep(rng.random() * 0.002)
with open(log, "w") as f:
    f.write(str(swaps))
"""


def _racing(name, outside, mode, index, top):
    log = os.path.join(top, "racer.txt")
    return subprocess.Popen([sys.executable, "-c", _NAME_RACER, name, outside, log, mode, str(index)]), log


def _stopped(racer):
    racer.terminate()
    try:
        racer.wait(10)
    except subprocess.TimeoutExpired:
        racer.kill()
        racer.wait()


def _case_folders(workdir, door, index):
    top = os.path.join(workdir, "cases", "{}-{}".format(door, index))
    _remove(top)
    inside, outside = os.path.join(top, "in"), os.path.join(top, "out")
    os.makedirs(inside)
    os.makedirs(os.path.join(outside, "theirs"))
    with open(os.path.join(outside, "target"), "wb") as f:
        f.write(b"outside, kept\n")
    return top, inside, outside


def _dump_q_build_case(workdir, index, timeout):
    """One int8 build with DUMP_Q=1 in a forked child while the racer swaps
    dump_q/compiler_simulator: (outcome, text)."""
    top, inside, outside = _case_folders(workdir, "dump_q_build", index)
    seeds = os.path.join(workdir, "seeds")
    for name in ("net.onnx", "s0.npy", "s1.npy"):
        shutil.copyfile(os.path.join(seeds, name), os.path.join(inside, name))
    with open(os.path.join(inside, "dataset.txt"), "w") as f:
        f.write("{0}/s0.npy\n{0}/s1.npy\n".format(inside))
    os.makedirs(os.path.join(inside, "dump_q", "compiler_simulator"))
    before = _snapshot(outside)
    racer, log = _racing(os.path.join(inside, "dump_q", "compiler_simulator"), os.path.join(outside, "theirs"),
                         "rename", index, top)

    def child(write_fd):
        from qelv.api.frontend import QELV

        lines = _output_to(top)
        os.chdir(inside)
        os.environ["DUMP_Q"] = "1"

        def build():
            q = QELV(verbose=False)
            q.config(target_platform="zv0710", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
            ret = q.load_onnx("net.onnx")
            if ret == 0:
                ret = q.build(do_quantization=True, dataset="dataset.txt")
            q.release()
            return ret

        os.write(write_fd, json.dumps({"verdict": _verdict_of(build, top, lines)}).encode())

    try:
        reply, fault = _forked(child, timeout, 0.01)
    finally:
        _stopped(racer)
    if fault is not None:
        return fault[0], fault[1]
    outcome, text = reply["verdict"]
    if outcome in ("ok", "refused") and _snapshot(outside) != before:
        return "outside", "the outside folder changed: {}".format(sorted(os.listdir(os.path.join(outside, "theirs"))))
    shutil.rmtree(top, ignore_errors=True)
    return outcome, text


_TAKE = r"""
say() { printf '[bench] %s
' "$*"; }
die() { printf '[bench] error: %s
' "$*" >&2; exit 1; }
ROOT=$1
LOCKS_SAY="[bench]"
source "$ROOT/scripts/locks.sh"
hold_lock "$2" race.lock "the bench's lock" "use a lock folder of your own"
echo "held: $(stat -L -c %F "/proc/self/fd/$LOCK_FD")"
"""


def _lock_exchange_case(workdir, index, timeout):
    """One take of the set-up's lock while the racer exchanges the lock file
    with a FIFO or a link out: (outcome, text)."""
    top, inside, outside = _case_folders(workdir, "lock_exchange", index)
    locks = os.path.join(inside, "locks")
    made = subprocess.run(["python3", os.path.join(ROOT, "scripts", "files.py"), "lock", locks, "race.lock", "-"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    if made.returncode:
        raise SystemExit("lock_exchange: " + made.stderr)
    before = _snapshot(outside)
    racer, log = _racing(os.path.join(locks, "race.lock"), os.path.join(outside, "target"), "exchange", index, top)
    try:
        time.sleep(0.01 * (index % 5))
        done = subprocess.run(["bash", "-c", _TAKE, "take", ROOT, locks], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        return "hang", "past {} s".format(timeout)
    finally:
        _stopped(racer)
    said = done.stdout + done.stderr
    if "Traceback" in said or ": line " in said:
        return "traceback", said[-300:]
    if _snapshot(outside) != before:
        return "outside", "the outside folder changed"
    shutil.rmtree(top, ignore_errors=True)
    if done.returncode == 0:
        kind = said.split("held: ", 1)[-1].strip()
        return ("ok", kind) if kind.startswith("regular") else ("foreign", "held " + kind)
    errors = [line for line in said.splitlines() if line.startswith("[bench] error:")]
    return ("refused", errors[0]) if len(errors) == 1 and done.returncode == 1 else ("escaped", said[-300:])


RACING_DOORS = {"dump_q_build": _dump_q_build_case, "lock_exchange": _lock_exchange_case}


def racing_worker(door, workdir, plan, timeout):
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import qelv.api.frontend  # noqa: F401

    for index in plan:
        outcome, text = RACING_DOORS[door](workdir, index, timeout)
        print(json.dumps([index, -1, "process", outcome, text]), flush=True)


# ---------------------------------------------------------------- main

def _table(results):
    rows = ["| door | cases | ok | refused | " + " | ".join(FAULTS) + " |",
            "|---|---|---|---|" + "---|" * len(FAULTS)]
    for door, outcomes in results.items():
        counts = {k: 0 for k in ("ok", "refused") + FAULTS}
        for outcome in outcomes:
            counts[outcome] = counts.get(outcome, 0) + 1
        rows.append("| {} | {} | {} | {} | {} |".format(door, len(outcomes), counts["ok"], counts["refused"],
                                                        " | ".join(str(counts[f]) for f in FAULTS)))
    return "\n".join(rows)


def _write_table(results):
    cols = ("outside", "hang", "foreign", "traceback", "left")
    rest = ("crash", "escaped", "replaced")
    rows = ["| writing door | cases | ok | refused | moved aside | outside writes | hangs | foreign file put in place | "
            "tracebacks | left behind | crash/escaped/replaced |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for door, outcomes in results.items():
        c = {k: outcomes.count(k) for k in ("ok", "refused", "aside") + cols + rest}
        rows.append("| {} | {} | {} | {} | {} | {} | {} |".format(door, len(outcomes), c["ok"], c["refused"],
                                                               c["aside"], " | ".join(str(c[k]) for k in cols),
                                                          "/".join(str(c[k]) for k in rest)))
    return "\n".join(rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--doors", default=",".join(DOORS))
    parser.add_argument("--cases", type=int, default=300, help="cases per door (at least)")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds one case may take")
    parser.add_argument("--workdir")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--events", help=argparse.SUPPRESS)
    parser.add_argument("--prepare", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--process", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--part", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--write-worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--write-events", help=argparse.SUPPRESS)
    parser.add_argument("--write-process", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--racing", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--sample", action="store_true",
                        help="--cases cases per writing door spread over its events (a quick round)")
    args = parser.parse_args(argv)
    if args.write_events:
        print(json.dumps(write_events_of(args.write_events, args.workdir, args.timeout)))
        return 0
    if args.write_worker:
        write_worker(args.write_worker[0], args.workdir, json.loads(args.write_worker[1]), args.timeout)
        return 0
    if args.write_process:
        process_write_worker(args.write_process[0], args.workdir, json.loads(args.write_process[1]), args.timeout)
        return 0
    if args.racing:
        racing_worker(args.racing[0], args.workdir, json.loads(args.racing[1]), args.timeout)
        return 0
    if args.prepare:
        prepare(args.workdir)
        return 0
    if args.events:
        print(json.dumps(events_of(args.events, args.workdir, args.timeout)))
        return 0
    if args.worker:
        door, plan = args.worker
        worker(door, args.workdir, json.loads(plan), args.timeout)
        return 0
    if args.process:
        for row in process_round(args.workdir, args.cases, args.timeout, args.part):
            print(json.dumps(row), flush=True)
        return 0
    print("CPU: {}; affinity {}; {} jobs".format(_cpu_name(), sorted(os.sched_getaffinity(0)), args.jobs))
    workdir = args.workdir or tempfile.mkdtemp(prefix="race-")
    me = [sys.executable, os.path.abspath(__file__), "--workdir", workdir, "--timeout", str(args.timeout)]
    t0 = time.perf_counter()
    subprocess.run(me + ["--prepare"], check=True, stdout=subprocess.DEVNULL)
    print("seeds in %.1f s" % (time.perf_counter() - t0), flush=True)
    results, faults = {}, []
    for door in [d for d in args.doors.split(",") if d]:
        t = time.perf_counter()
        if door in PROCESS_WRITE_DOORS or door in RACING_DOORS:
            plan = list(range(args.cases))
            chunks = [plan[j::args.jobs] for j in range(args.jobs)]
            how = "--racing" if door in RACING_DOORS else "--write-process"
            procs = [subprocess.Popen(me + [how, door, json.dumps(c)], stdout=subprocess.PIPE,
                                      text=True) for c in chunks if c]
            rows = []
            for p in procs:
                rows += [json.loads(line) for line in p.stdout if line.startswith("[")]
                p.wait()
        elif door in WRITE_DOORS:
            out = subprocess.run(me + ["--write-events", door], capture_output=True, text=True)
            if out.returncode:
                raise SystemExit("{}: {}".format(door, out.stderr[-2000:] or out.stdout[-2000:]))
            events = json.loads(out.stdout.splitlines()[-1])
            plan = [(k, at, kind) for k, (at, kind) in enumerate(write_cases_of(events, args.cases))]
            if args.sample:
                plan = plan[:: max(1, len(plan) // args.cases)][:args.cases]
            chunks = [plan[j::args.jobs] for j in range(args.jobs)]
            procs = [subprocess.Popen(me + ["--write-worker", door, json.dumps(c)], stdout=subprocess.PIPE,
                                      text=True) for c in chunks if c]
            rows = []
            for p in procs:
                rows += [json.loads(line) for line in p.stdout if line.startswith("[")]
                p.wait()
        elif door == "torchscript_process":
            # One swapping process and one loading worker for each part.
            share = -(-args.cases // args.jobs)
            procs = [subprocess.Popen(me + ["--process", "--cases", str(share), "--part", str(j)],
                                      stdout=subprocess.PIPE, text=True) for j in range(args.jobs)]
            rows = []
            for p in procs:
                rows += [json.loads(line) for line in p.stdout if line.startswith("[")]
                p.wait()
        else:
            out = subprocess.run(me + ["--events", door], capture_output=True, text=True)
            if out.returncode:
                raise SystemExit("{}: {}".format(door, out.stderr[-2000:]))
            events = json.loads(out.stdout.splitlines()[-1])
            plan = [(k, at, kind) for k, (at, kind) in enumerate(cases_of(events, args.cases))]
            chunks = [plan[j::args.jobs] for j in range(args.jobs)]
            procs = [subprocess.Popen(me + ["--worker", door, json.dumps(c)], stdout=subprocess.PIPE, text=True)
                     for c in chunks if c]
            rows = []
            for p in procs:
                rows += [json.loads(line) for line in p.stdout if line.startswith("[")]
                p.wait()
        results[door] = [r[3] for r in rows]
        faults += [(door, r) for r in rows if r[3] in FAULTS + WRITE_FAULTS]
        print("{}: {} cases in {:.1f} s".format(door, len(rows), time.perf_counter() - t), flush=True)
    reading = {d: r for d, r in results.items() if d not in WRITE_DOORS and d not in RACING_DOORS}
    writing = {d: r for d, r in results.items() if d in WRITE_DOORS or d in RACING_DOORS}
    if reading:
        print(_table(reading))
    if writing:
        print(_write_table(writing))
    for door, row in faults[:40]:
        print("FAULT {}: case {} (event {}, {}): {}: {}".format(door, *row))
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if faults else 0


def _cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    sys.exit(main())
