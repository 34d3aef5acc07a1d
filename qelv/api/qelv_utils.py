"""Shared utilities of the package.

- Dataset lists and inputs: ``get_input_paths`` reads a dataset list,
  ``get_input_img`` turns an image, a ``.npy`` file or an array into a model
  input of the wanted shape, layout and colour order, ``preprocess_input``
  normalises it by mean and std.
- Checks: ``print_check_results`` logs how close produced outputs are to
  reference outputs (cosine similarity and Euclidean distance).
- Host helpers: ``exec_command`` runs a program and returns its status and
  text, ``version_compare`` orders major.minor.revision versions,
  ``init_dump_file`` / ``dump_stdout_str`` create and append to text files.
- Models: ``_parse_onnx_quant_tab`` reads the quantisation parameters stored in
  an ONNX model, ``pt_version_check`` compares a PyTorch archive's format
  version with the installed PyTorch.
- Package modules: the neighbours of a module are imported where they are
  needed; ``absent_module`` tells an installation that lacks a module (or the
  name asked of it) apart from a module that fails to load, and
  ``required_module`` reports the former in the package's own words.

Apart from the errors these functions report themselves (through
``qelvLog.e``), errors of files, processes and arrays reach the caller
unchanged. OpenCV, SciPy and PyTorch are imported only by the functions that
use them.
"""

import codecs
import contextlib
import contextvars
import copy
import enum
import errno
import os
import re
import secrets
import stat
import threading

import numpy as np

from qelv.api.qelv_log import QELVError, qelvLog, shown, shown_error
from qelv.api.quoting import quoted

__all__ = [
    "QELVFileType",
    "init_dump_file",
    "dump_stdout_str",
    "version_compare",
    "pt_version_check",
    "fetch_qelv_file_extension",
    "list_flatten",
    "exec_command",
    "can_broadcast_to",
    "get_input_img",
    "preprocess_input",
    "get_input_paths",
    "check_dataset",
    "path_fault",
    "note_read",
    "forget_reads",
    "ReadRecord",
    "session_reads",
    "session_read_refusal",
    "read_refusal",
    "NotRegularFile",
    "open_regular",
    "read_regular",
    "read_fault",
    "pinned_name",
    "write_file",
    "OutputFolder",
    "write_refusal",
    "run_command",
    "own_folder",
    "quoted",
    "write_dump",
    "copy_dumps",
    "print_check_results",
    "absent_module",
    "required_module",
]


class QELVFileType(enum.Enum):
    """Kinds of files written beside a model (hybrid quantisation)."""

    model = 1
    data = 2
    quantize = 3
    quantize_cfg = 4


def _shown_fields(paths, most=8):
    """The fields of a dataset line for a message: the first ``most`` of
    them, each quoted and cut to a readable length."""
    text = ", ".join(shown(p) for p in paths[:most])
    return text + (", ... ({} fields)".format(len(paths)) if len(paths) > most else "")

def init_dump_file(filepath):
    """Puts a new empty file at ``filepath`` by the writers' rule
    (``write_file``)."""
    write_file(filepath, lambda f: None)


def dump_stdout_str(text, file_path):
    """Appends ``text`` unchanged (in the host's default text encoding) to
    ``file_path`` by the writers' rule (``write_file``): what a regular file
    at the name holds, read once through one descriptor (never through a
    link, a FIFO never waited on), and then the text go into a new file that
    takes the name and replaces only the file read; where nothing stands
    there the file is new. A link, FIFO, device or folder at the name is
    refused (``OSError`` naming the file) and left as it stands."""
    if not isinstance(text, str):
        raise TypeError("write() argument must be str, not {}".format(type(text).__name__))
    import locale
    import shutil

    data = text.encode(locale.getpreferredencoding(False))
    path = os.fsdecode(file_path)
    try:
        folder = OutputFolder(os.path.dirname(path) or ".", make=False, follow=True)
    except OSError as err:
        raise _naming(err, path) from None
    with folder:
        name = os.path.basename(path)
        try:
            stored = folder.open_regular(name)
        except FileNotFoundError:
            stored = None
        except OSError as err:
            why = ("is a symbolic link, not a regular file" if err.errno == errno.ELOOP
                   else err.strerror if isinstance(err, NotRegularFile) else read_fault(err))
            raise type(err)(err.errno, "cannot be appended to: {}".format(why), path) from None
        with stored if stored is not None else contextlib.nullcontext():
            read = os.fstat(stored.fileno()) if stored is not None else None

            def fill(f):
                if stored is not None:
                    shutil.copyfileobj(stored, f)
                f.write(data)

            def only_the_file_read(dfd, at):
                now = _identity(dfd, at)
                return read is not None and now is not None and now[:2] == (read.st_dev, read.st_ino)

            folder.write(name, fill, takes=only_the_file_read, shown=path)


# ------------------------------------------------------------ file doors
#
# A reader opens only a regular file (or a directory where one is meant):
# the path is looked up, never opened, before that, so that a FIFO cannot
# block the caller and a device is never read. A writer puts a new regular
# file of its own in place and never writes through a symbolic link that
# already stands in the folder, nor replaces what is no regular file.

PATH_MISSING = "does not exist"
PATH_LOOP = "is a symbolic link loop"

_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"), (stat.S_ISREG, "a regular file"))


def _kind(mode):
    return next((name for test, name in _KINDS if test(mode)), "a file of unknown kind")


def path_fault(path, folder=False):
    """Why ``path`` is not what a reader takes: a regular file (with
    ``folder``: a directory), symbolic links followed. The path is only
    looked up, never opened. None when it is; else the phrase that ends the
    refusal: ``PATH_MISSING``, ``PATH_LOOP``, "is a FIFO, not a regular
    file" (a directory, a character or block device, a socket likewise), or
    "cannot be looked up (...)"."""
    try:
        mode = os.stat(path).st_mode
    except ValueError:
        return "holds a NUL character"
    except OSError as err:
        if err.errno == errno.ELOOP:
            return PATH_LOOP
        if err.errno in (errno.ENOENT, errno.ENOTDIR):
            return PATH_MISSING
        return "cannot be looked up ({})".format(err.strerror or err)
    if (stat.S_ISDIR(mode) if folder else stat.S_ISREG(mode)):
        return None
    return "is {}, not {}".format(_kind(mode), "a directory" if folder else "a regular file")


def read_refusal(path, what, missing=None, folder=False):
    """The message that refuses to read ``path`` (the ``what``, e.g. "model
    file") before anything opens it, or None when it is a regular file (a
    directory with ``folder``). A missing path gets ``missing`` (its path
    filled in with ``format``) when given, so that a door keeps its own
    words for it; a relative one is said where it was looked for."""
    fault = path_fault(path, folder)
    if fault is None:
        return None
    if fault == PATH_MISSING:
        return missing_refusal(path, "The {} {} {}!".format(what, quoted(path), fault) if missing is None
                               else missing.format(quoted(path)[1:-1]))
    return "The {} {} {}!".format(what, quoted(path), fault)


def missing_refusal(path, message):
    """``message``, which refuses the missing ``path``, and for a relative
    path the folder where it was looked for."""
    if os.path.isabs(path):
        return message
    return message + " It was looked for in the folder {}.".format(quoted(os.getcwd()))


class NotRegularFile(OSError):
    """What was looked up as a regular file is none once opened (a FIFO or
    device put in its place meanwhile): ``strerror`` is the phrase that ends
    the refusal, as ``path_fault`` gives it."""


def open_regular(path, dir_fd=None, follow=None, read_as=None):
    """Opens the regular file ``path`` (links followed; with ``dir_fd`` the
    name in the folder opened as ``dir_fd``, a link there not followed
    unless ``follow``) to read it in binary.
    The open does not wait for a writer, and the opened descriptor is looked
    at before a byte is read, so that a FIFO or device that took the path's
    place after a look-up neither blocks the caller nor is read:
    ``NotRegularFile`` is raised for it. Other faults of the open raise their
    ``OSError``. With ``read_as`` (what the file is to the session, e.g.
    "dataset list") the opened file is noted as read (``note_read``): no
    writer puts a file in its place."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    if not (dir_fd is None if follow is None else follow):
        flags |= getattr(os, "O_NOFOLLOW", 0)
    fd = os.open(path, flags, dir_fd=dir_fd)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(errno.EINVAL, "is {}, not a regular file".format(_kind(mode)), os.fsdecode(path))
        os.set_blocking(fd, True)
        if read_as is not None:
            note_read(fd, path, read_as, dir_fd)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_regular(path, read_as=None):
    """The bytes of the regular file ``path``, read whole through the one
    descriptor that ``open_regular`` gives: what is checked of them and what
    is used of them is the same read, whatever the name stands for
    afterwards (``read_as`` as there). Raises as ``open_regular`` does."""
    with open_regular(path, read_as=read_as) as f:
        return f.read()


def pinned_name(f, path):
    """A name of the file opened as ``f`` that a reader taking only names
    (a native parser, a decoder) opens as that same file, whatever ``path``
    stands for meanwhile: its descriptor's entry under /proc/self/fd; ``path``
    itself where the platform has none."""
    name = "/proc/self/fd/{}".format(f.fileno())
    return name if os.path.exists(name) else path


def read_fault(err):
    """The phrase that ends the refusal of a file whose open or read raised
    ``err``: ``NotRegularFile``'s own phrase, ``PATH_MISSING``, ``PATH_LOOP``,
    "is a directory, not a regular file", "holds a NUL character" (the
    ``ValueError`` of a path with a NUL), or "cannot be read (...)"."""
    if isinstance(err, NotRegularFile):
        return err.strerror
    if isinstance(err, ValueError) and "null" in str(err):
        return "holds a NUL character"
    code = getattr(err, "errno", None)
    if code == errno.ELOOP:
        return PATH_LOOP
    if code in (errno.ENOENT, errno.ENOTDIR):
        return PATH_MISSING
    if code == errno.EISDIR:
        return "is a directory, not a regular file"
    return "cannot be read ({})".format(getattr(err, "strerror", None) or err)


# ------------------------------------------------------------ what the session read
#
# Every file that the session reads as an input of its own (a model and its
# external data, a framework's files, a dataset list and its samples, a
# hybrid step's files, a package, a configuration file) is noted here by its
# identity (device, inode) and by its entry (the identity of its folder and
# its name there): no writer puts a file in place over either, whatever name
# the writer is given for it (relative after a change of folder, through a
# link, a hard link).

class ReadRecord:
    """The files that one session read: by identity (device, inode) and by
    entry (its folder's identity and its name there), each to (what, name)."""

    __slots__ = ("files", "entries")

    def __init__(self):
        self.files = {}
        self.entries = {}


# The record of the session whose step runs (``session_reads``); what is
# read outside any session's step (a worker thread, the utilities called
# on their own) goes to the process's record, which every writer consults
# too.
_PROCESS_READS = ReadRecord()
_SESSION_READS = contextvars.ContextVar("qelv_session_reads", default=None)


def _records():
    own = _SESSION_READS.get()
    return (_PROCESS_READS,) if own is None else (own, _PROCESS_READS)


@contextlib.contextmanager
def session_reads(record):
    """Runs the block as a step of the session whose ``ReadRecord`` is
    ``record``: the files it reads are noted there, its writers refuse
    those and the process's. Another session's reads do not bind it, and
    a session's record goes with the session."""
    token = _SESSION_READS.set(record)
    try:
        yield
    finally:
        _SESSION_READS.reset(token)


def note_read(f, path, what, dir_fd=None):
    """Notes the file opened as ``f`` (a file object or a descriptor; None:
    the file that ``path`` names now) as read by the session as its ``what``
    (e.g. "dataset list"), by the name ``path`` (in the folder opened as
    ``dir_fd`` where given). The first note of a file names it."""
    path = os.fsdecode(path)
    try:
        if f is None:
            st = os.stat(path, dir_fd=dir_fd)
        else:
            st = os.fstat(f if isinstance(f, int) else f.fileno())
        folder = os.stat(os.path.dirname(path) or ".", dir_fd=dir_fd)
    except (OSError, ValueError):
        return
    entry = (what, path if dir_fd is not None or os.path.isabs(path) else os.path.abspath(path))
    record = _records()[0]
    record.files.setdefault((st.st_dev, st.st_ino), entry)
    record.entries.setdefault((folder.st_dev, folder.st_ino, os.path.basename(path)), entry)


def forget_reads():
    """Forgets every file noted as read by the process and by the session
    whose step runs (a new session)."""
    for record in _records():
        record.files.clear()
        record.entries.clear()


def _read_as(dfd, name, seen):
    """(what, name) of the session's read file that stands at ``name`` in
    the folder opened as ``dfd`` (``seen``: its identity as ``_identity``
    gives it, or None), or that the session read by that name; None when
    the session read neither."""
    records = [r for r in _records() if r.files or r.entries]
    if not records:
        return None
    for record in records:
        if seen is not None and seen[:2] in record.files:
            return record.files[seen[:2]]
    if seen is not None and stat.S_ISLNK(seen[2]):
        # A link to a file that the session read: the user's name for it.
        try:
            st = os.stat(name, dir_fd=dfd)
            for record in records:
                if (st.st_dev, st.st_ino) in record.files:
                    return record.files[(st.st_dev, st.st_ino)]
        except (OSError, ValueError):
            pass
    try:
        folder = os.fstat(dfd) if dfd is not None else os.stat(".")
    except OSError:
        return None
    for record in records:
        read = record.entries.get((folder.st_dev, folder.st_ino, name))
        if read is not None:
            return read
    return None


def _read_refusal_text(path, read):
    return ("The output file {} is the session's {} {}, which no written file replaces: please give another "
            "name!".format(quoted(path), read[0], quoted(read[1])))


def session_read_refusal(path):
    """The refusal to write the file ``path`` where it names a file that the
    session read (its identity or its entry, see ``note_read``), or None. A
    writer asks it before it starts, the write door again where it puts the
    file in place."""
    path = os.fsdecode(path)
    if not any(r.files or r.entries for r in _records()):
        return None
    try:
        folder = OutputFolder(os.path.dirname(path) or ".", make=False, follow=True)
    except (OSError, ValueError):
        return None
    with folder:
        name = os.path.basename(path)
        try:
            read = _read_as(folder.fd, name, _identity(folder.fd, name)) if name else None
        except (OSError, ValueError):
            read = None
    return None if read is None else _read_refusal_text(path, read)


def _refuse_read(dfd, name, path, seen):
    """Refuses (logged, then raised as ``FileExistsError``) to put a file at
    ``name`` where the session read one (see ``_read_as``)."""
    read = _read_as(dfd, name, seen)
    if read is not None:
        refusal = _read_refusal_text(path, read)
        qelvLog.e(refusal, False)
        err = FileExistsError(errno.EEXIST, "is the session's {}".format(read[0]), path)
        err.refusal = refusal
        raise err


def _replace_refusal(path, mode):
    """The refusal to replace what of ``mode`` stands at ``path``, or None
    for a regular file or a symbolic link (which a written file replaces)."""
    if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
        return None
    return "The output file {} is {}, which is never replaced by a written file!".format(quoted(path),
                                                                                          _kind(mode))


# The same refusal, for the writers of other modules (hybrid step 1's files).
replace_refusal = _replace_refusal


def write_refusal(path):
    """The message that refuses to put a written file at ``path``, or None:
    something stands there that is neither a regular file nor a symbolic
    link (a directory, FIFO, device or socket). A symbolic link is no fault:
    the new file replaces the link itself. A missing folder is left to the
    open to report."""
    try:
        mode = os.lstat(path).st_mode
    except (OSError, ValueError):
        return None
    return _replace_refusal(path, mode)


def _raise_refusal(path, refusal, mode):
    """Logs ``refusal`` and raises it as the ``OSError`` that the writers'
    callers report (``IsADirectoryError`` for a directory)."""
    qelvLog.e(refusal, False)
    if stat.S_ISDIR(mode):
        err = IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    else:
        err = FileExistsError(errno.EEXIST, refusal[refusal.index("' is ") + 2:].rstrip("!"), path)
    # The refusal is said (logged) already: a caller adds no reason of its own.
    err.refusal = refusal
    raise err


def _refuse_replacing(path):
    """Logs ``write_refusal`` and raises it as the ``OSError`` that the
    writers' callers report (``IsADirectoryError`` for a directory)."""
    try:
        mode = os.lstat(path).st_mode
    except (OSError, ValueError):
        return
    refusal = _replace_refusal(path, mode)
    if refusal is not None:
        _raise_refusal(path, refusal, mode)


_RENAME_NOREPLACE, _RENAME_EXCHANGE = 1, 2
_LIBC = []
_O_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_O_PATH = getattr(os, "O_PATH", 0)
_O_TMPFILE = getattr(os, "O_TMPFILE", 0)


def _renameat2(dfd, src, dst, flags):
    """renameat2(2) of ``src`` to ``dst``, both in the directory opened as
    ``dfd``: True when done, False where the platform or file system has no
    such call (the caller renames as before), None when ``dst`` exists
    (``RENAME_NOREPLACE``) or is gone (``RENAME_EXCHANGE``): the caller looks
    again. Other failures raise their ``OSError``."""
    if not _LIBC:
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            call = libc.renameat2
            call.argtypes = (ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint)
            call.restype = ctypes.c_int
            _LIBC.append((call, ctypes.get_errno))
        except (OSError, AttributeError):
            _LIBC.append(None)
    if _LIBC[0] is None:
        return False
    call, get_errno = _LIBC[0]
    if call(dfd, os.fsencode(src), dfd, os.fsencode(dst), flags) == 0:
        return True
    code = get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, getattr(errno, "ENOTSUP", errno.EINVAL)):
        return False
    if code in (errno.EEXIST, errno.ENOENT):
        return None
    raise OSError(code, os.strerror(code), os.fsdecode(dst))


def _identity(dfd, name):
    """(device, inode, mode) of what stands at ``name`` in the folder opened
    as ``dfd``, the entry itself (a link is not followed, nothing is opened
    for reading: a FIFO does not block), or None when nothing stands."""
    try:
        fd = os.open(name, _O_PATH | _O_NOFOLLOW | _O_CLOEXEC, dir_fd=dfd) if _O_PATH else None
    except FileNotFoundError:
        return None
    if fd is None:
        try:
            st = os.lstat(name, dir_fd=dfd)
        except FileNotFoundError:
            return None
        return st.st_dev, st.st_ino, st.st_mode
    try:
        st = os.fstat(fd)
        return st.st_dev, st.st_ino, st.st_mode
    finally:
        os.close(fd)


def _swapped_refusal(path, seen):
    """The refusal of a written file whose temporary was taken by another
    (``seen``: what stood at the temporary's name, as ``_identity`` gives it)."""
    what = "nothing" if seen is None else _kind(seen[2])
    return "The output file '{}' is not written: its temporary file was replaced by {} while it was written!".format(
        os.fsdecode(path), what)


def _raise_swapped(path, seen):
    refusal = _swapped_refusal(path, seen)
    qelvLog.e(refusal, False)
    raise FileExistsError(errno.EEXIST, refusal[refusal.index(": ") + 2:].rstrip("!"), path)


def _temporary(dfd, name):
    """A new file to fill, made in the folder opened as ``dfd``: (descriptor,
    None) for a file of no name (``O_TMPFILE``) where the file system makes
    one, else (descriptor, its name beside ``name``)."""
    if _O_TMPFILE:
        try:
            return os.open(".", _O_TMPFILE | os.O_RDWR | _O_CLOEXEC, 0o666, dir_fd=dfd), None
        except OSError as err:
            if err.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
                raise
    return _named_temporary(dfd, name, None)


def _cut_name(name, most):
    """``name`` cut to at most ``most`` bytes at a character's start (never
    half of a UTF-8 character), whole where it fits."""
    raw = os.fsencode(name)
    end = min(len(raw), most)
    while 0 < end < len(raw) and raw[end] & 0xC0 == 0x80:
        end -= 1
    return os.fsdecode(raw[:end])


def _temporary_name(name):
    """A new hidden name beside ``name`` for a temporary of it: ".NAME.<12
    hex digits>.tmp", the name cut (``_cut_name``) so that the whole stays
    within a name's 255 bytes, so that an output name near that limit is
    written too."""
    return ".{}.{}.tmp".format(_cut_name(name, _TEMPORARY_ROOM), secrets.token_hex(6))


# What of a name its temporaries keep: 255 bytes less ".", "." and "<12 hex>.tmp".
_TEMPORARY_ROOM = 255 - 2 - 16


def _named_temporary(dfd, name, fd):
    """A new name beside ``name``: the file opened as ``fd`` linked there
    (by its descriptor, never by another name), or with ``fd`` None a new
    empty file made there. (descriptor, name)."""
    while True:
        tmp = _temporary_name(name)
        try:
            if fd is None:
                return os.open(tmp, os.O_RDWR | os.O_CREAT | os.O_EXCL | _O_NOFOLLOW | _O_CLOEXEC, 0o666,
                               dir_fd=dfd), tmp
            os.link("/proc/self/fd/{}".format(fd), tmp, dst_dir_fd=dfd, follow_symlinks=True)
            return fd, tmp
        except FileExistsError:
            continue


def _ours(seen, mine):
    return seen is not None and seen[:2] == mine


def _exchange_in(dfd, tmp, name, path, mine, takes=None, there=None):
    """Exchanges the new file at ``tmp`` (identity ``mine``: device, inode)
    with what stands at ``name`` in the folder opened as ``dfd`` (``path``
    as messages name it; ``there``: the identity looked at there before)
    and looks at both once exchanged: the new file must now stand at
    ``name`` (else the temporary's name was taken meanwhile), and what came
    out must be what was looked at and what a written file replaces (a
    regular file or link; ``takes(dfd, name)`` decides where given). What
    was looked at and is not replaced goes back where it stood, and the
    refusal is raised; what came out and is not what was looked at (another
    process renamed it over the temporary, or put it at the name after the
    look) is never put back at the name: it stays at the temporary's name,
    the new file in place. True when done, None when ``name`` was gone (to
    look again), False where there is no exchange."""
    done = _renameat2(dfd, tmp, name, _RENAME_EXCHANGE)
    if not done:
        return done
    now = _identity(dfd, name)
    if not _ours(now, mine):
        # What was exchanged in is another's: both go back.
        if now is not None and _put_back(dfd, tmp, name, now[:2], there) is None:
            # Undone: what the exchange brought in is not what was looked at.
            _move_aside(dfd, name, there)
        elif now is None:
            _renameat2(dfd, tmp, name, _RENAME_NOREPLACE)
        _raise_swapped(path, now)
    out = _identity(dfd, tmp)
    if out is None:
        return True
    if there is not None and out[:2] != there:
        _left_at_temporary(path, tmp, out)
        return True
    refusal = _replace_refusal(path, out[2])
    if refusal is None and takes is not None and not takes(dfd, tmp):
        refusal = "The output file '{}' is no file that this toolkit wrote, so it is left as it stands!".format(
            os.fsdecode(path))
    if refusal is None:
        # What came out goes, when it is still what was looked at (else it
        # is another's, renamed there meanwhile, and stays).
        if _identity(dfd, tmp) == out:
            try:
                os.unlink(tmp, dir_fd=dfd)
            except OSError:
                pass
        return True
    # Not ours to replace: it goes back where it stood, the new file back to
    # its own name (removed by the caller).
    back = _put_back(dfd, tmp, name, mine, out[:2])
    if back is None:
        # What was looked at is gone from the temporary's name meanwhile:
        # the new file keeps the output name, when it still stands there.
        if _ours(_identity(dfd, name), mine):
            _left_at_temporary(path, tmp, _identity(dfd, tmp))
            return True
        _move_aside(dfd, name, mine)
        _raise_swapped(path, _identity(dfd, tmp))
    if not back:
        refusal = ("The output file '{}' is not written: another process put a file there while it was written; "
                   "what stood there before is kept as '{}'!".format(os.fsdecode(path), os.fsdecode(tmp)))
    _raise_refusal(path, refusal, out[2])


def _left_at_temporary(path, tmp, seen):
    """Says that what another process put at the temporary's name ``tmp``
    (``seen``: its identity) stays there, the new file at ``path``."""
    if seen is not None:
        qelvLog.w("The output file '{}' is written; {} that another process put beside it while it was written is "
                  "left as '{}'.".format(os.fsdecode(path), _kind(seen[2]), os.fsdecode(tmp)))


def _move_aside(dfd, name, keep):
    """Moves what stands at ``name`` and is not ``keep`` (device, inode, or
    None) off the output name to a new name beside it: another's object
    that an exchange put there and that could not go back. Nothing is ever
    moved back from that name (another process may have renamed its own
    object over it meanwhile)."""
    seen = _identity(dfd, name)
    if seen is None or (keep is not None and _ours(seen, keep)):
        return
    _renameat2(dfd, name, _temporary_name(name), _RENAME_NOREPLACE)


def _put_back(dfd, tmp, name, there, back=None):
    """Exchanges ``tmp`` and ``name`` back after an exchange, where ``name``
    holds ``there`` (device, inode) and ``tmp`` holds ``back`` (what goes
    back to ``name``, as looked at; None: whatever stands there). What
    another process put at ``name`` since is never moved off it: nothing
    moves unless ``name`` holds ``there`` right before. What it renamed
    over ``tmp`` is never put at ``name``: the exchange is undone when
    ``name`` does not then hold ``back``. True when put back, False where
    nothing moved as ``name`` held another's, None where it was undone as
    ``back`` was gone from ``tmp``."""
    try:
        if not _ours(_identity(dfd, name), there):
            return False
        done = _renameat2(dfd, tmp, name, _RENAME_EXCHANGE)
        if done is None:
            # The name is gone meanwhile: what came out takes it again.
            return bool(_renameat2(dfd, tmp, name, _RENAME_NOREPLACE))
        if not done:
            return False
        if back is None or _ours(_identity(dfd, name), back):
            return True
        _renameat2(dfd, tmp, name, _RENAME_EXCHANGE)
        return None
    except OSError:
        pass
    return False


def _replaceable_mode(dfd, name, path):
    """The identity (device, inode, mode) of what stands at ``name`` in the folder opened as ``dfd``
    (not followed; None where nothing does); what a written file never
    replaces is refused (``path`` as messages name it)."""
    seen = _identity(dfd, name)
    _refuse_read(dfd, name, path, seen)
    if seen is None:
        return None
    refusal = _replace_refusal(path, seen[2])
    if refusal is not None:
        _raise_refusal(path, refusal, seen[2])
    return seen


def _held_look(dfd, name, path):
    """(descriptor, identity) of what stands at ``name`` (not followed),
    the descriptor an ``O_PATH`` one that the caller closes (None where the
    platform has none, or nothing stands); what a written file never
    replaces is refused as ``_replaceable_mode`` does."""
    if not _O_PATH:
        return None, _replaceable_mode(dfd, name, path)
    try:
        fd = os.open(name, _O_PATH | _O_NOFOLLOW | _O_CLOEXEC, dir_fd=dfd)
    except FileNotFoundError:
        return None, None
    try:
        st = os.fstat(fd)
        _refuse_read(dfd, name, path, (st.st_dev, st.st_ino, st.st_mode))
        refusal = _replace_refusal(path, st.st_mode)
        if refusal is not None:
            _raise_refusal(path, refusal, st.st_mode)
    except BaseException:
        os.close(fd)
        raise
    return fd, (st.st_dev, st.st_ino, st.st_mode)


def _put_in_place(dfd, fd, made, name, path, takes=None, mine=None):
    """Puts the new file opened as ``fd`` (``tmp``: its name in the folder
    opened as ``dfd``, None for a file of no name) at ``name`` (``path`` as
    messages name it). Where nothing stands the rename replaces nothing that
    came meanwhile (``RENAME_NOREPLACE``); a regular file or link is
    exchanged for the new file (``_exchange_in``). Whatever the rename moved
    is compared with the descriptor the new file was written through, so
    that a file another renamed over the temporary is never put in place.
    Without renameat2 it is a plain rename after that comparison. ``made``
    is a list of the temporary's name, empty for a file of no name: a name
    given to it here is added, for the caller to remove when it still names
    the new file."""
    tmp = made[0] if made else None
    if mine is None:
        st = os.fstat(fd)
        mine = (st.st_dev, st.st_ino)
    for _ in range(100):
        there = _replaceable_mode(dfd, name, path)
        if tmp is None:
            fd, tmp = _named_temporary(dfd, name, fd)
            made.append(tmp)
        seen = _identity(dfd, tmp)
        if not _ours(seen, mine):
            _raise_swapped(path, seen)
        held = None
        if there is not None:
            # Looked at again right before the exchange: what comes out of
            # it is compared with this look, whose descriptor is held
            # meanwhile so that its inode is not given to another file.
            held, there = _held_look(dfd, name, path)
        if there is None:
            done = _renameat2(dfd, tmp, name, _RENAME_NOREPLACE)
            if done is None:
                continue  # something came meanwhile: looked at again
            if done:
                now = _identity(dfd, name)
                if not _ours(now, mine):
                    # The temporary's name was taken before the rename: what
                    # moved goes back to it, when it is still what was looked
                    # at (else it is what another put at the name since, and
                    # stays).
                    if now is not None and _renameat2(dfd, name, tmp, _RENAME_NOREPLACE) \
                            and not _ours(_identity(dfd, tmp), now[:2]):
                        _renameat2(dfd, tmp, name, _RENAME_NOREPLACE)
                    _raise_swapped(path, now)
                return
        else:
            try:
                done = _exchange_in(dfd, tmp, name, path, mine, takes, there[:2])
            finally:
                if held is not None:
                    os.close(held)
            if done is None:
                continue  # gone meanwhile
            if done:
                return
        # No renameat2: the temporary is compared right before the rename.
        seen = _identity(dfd, tmp)
        if not _ours(seen, mine):
            _raise_swapped(path, seen)
        os.replace(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
        return
    raise FileExistsError(errno.EEXIST, "changes while it is written", path)


def _write_in(dfd, name, path, write, takes=None, by_path=False, keep=False):
    """Writes the file ``name`` whole in the folder opened as ``dfd``
    (``path`` as messages name it): ``write(f)`` fills a new binary file
    there (with ``by_path``, ``write(name)`` gets the name of the new file's
    own descriptor under /proc/self/fd, which opens that file and no other),
    which then takes the name (``_put_in_place``). A failed write removes
    the new file and leaves what stood at the name unchanged. With ``keep``
    a descriptor of the file put in place (open to read and write) is
    returned, for the caller to read it by and close."""
    try:
        fd, tmp = _temporary(dfd, name)
    except OSError as err:
        raise _naming(err, path) from None
    made = [] if tmp is None else [tmp]
    st = os.fstat(fd)
    mine = (st.st_dev, st.st_ino)
    try:
        if by_path:
            write("/proc/self/fd/{}".format(fd))
        else:
            with os.fdopen(fd, "wb", closefd=False) as f:
                write(f)
        # Writers of one name take turns to put their files in place, so
        # that each exchange meets what the one before left at the name.
        with _name_held(dfd, name, path):
            _put_in_place(dfd, fd, made, name, path, takes, mine)
            if made and _ours(_identity(dfd, made[0]), mine):
                try:
                    os.unlink(made[0], dir_fd=dfd)
                except OSError:
                    pass
        if keep:
            return os.dup(fd)
    except OSError as err:
        # A fault of the new file; one that names another file (what the
        # writer reads) stays as it is.
        raise _naming(err, path, lambda n: n in (".", name, "<descriptor {}>".format(fd)) or n.startswith(
            ("/proc/self/fd/{}".format(fd), ".{}.".format(_cut_name(name, _TEMPORARY_ROOM))))) from None
    finally:
        os.close(fd)
        if made and _ours(_identity(dfd, made[0]), mine):
            os.unlink(made[0], dir_fd=dfd)


def _lock_name(name):
    """The lock beside the file ``name`` that its writers take in turn:
    hidden, of the name (cut to 64 bytes) and a digest of it, so that it
    stays within a name's limit for every name."""
    import hashlib

    # Cut at a character's start: no half of a UTF-8 character ends the
    # lock's name (a name no longer of UTF-8, which some file systems
    # refuse).
    return ".{}.{}.lock".format(_cut_name(name, 64), hashlib.sha256(os.fsencode(name)).hexdigest()[:16])


# The writers of this process that hold or wait for a name: (device and
# inode of the folder, name) -> [lock, count of its holders and waiters,
# the thread that holds it].
_NAME_TURNS = {}
_NAME_TURNS_LOCK = threading.Lock()


def _forget_name_turns():
    # A forked child has only the forking thread: the turns of the others
    # are none of its own, and one that the forking thread held is left
    # alone when the child leaves it (the table is its own from here).
    global _NAME_TURNS_LOCK
    _NAME_TURNS.clear()
    _NAME_TURNS_LOCK = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_name_turns)


@contextlib.contextmanager
def _name_turn(dfd, name, path):
    """The turn of this thread among the writers of this process of ``name``
    in the folder opened as ``dfd``: held by one at a time, whatever another
    process does to the lock file beside the name (moves it off its name,
    puts its own there), so that two threads never put their files in place
    at once. A thread that writes the name inside its own turn is refused
    (``path`` as messages name it), where it would wait for itself."""
    st = os.fstat(dfd)
    key = (st.st_dev, st.st_ino, os.fsencode(name))
    me = threading.get_ident()
    with _NAME_TURNS_LOCK:
        entry = _NAME_TURNS.setdefault(key, [threading.Lock(), 0, None])
        if entry[2] == me:
            raise OSError(errno.EDEADLK, "it is being written by this thread already", path)
        entry[1] += 1
    try:
        with entry[0]:
            entry[2] = me
            try:
                yield
            finally:
                entry[2] = None
    finally:
        with _NAME_TURNS_LOCK:
            entry[1] -= 1
            if not entry[1] and _NAME_TURNS.get(key) is entry:
                del _NAME_TURNS[key]


@contextlib.contextmanager
def _name_held(dfd, name, path):
    """Holds the lock of ``name`` in the folder opened as ``dfd`` while the
    block runs: the turn of the writers of this process (``_name_turn``),
    then the lock file beside the name (``_lock_name``), an exclusive
    ``flock`` on a file made there, which other processes wait for. The
    holder removes it at the end; a waiter that then holds a lock file no
    longer at the name opens the name again. A lock name that stands as no
    regular file (a link, a FIFO) is refused naming the output."""
    with _name_turn(dfd, name, path):
        with _name_file_held(dfd, name, path):
            yield


@contextlib.contextmanager
def _name_file_held(dfd, name, path):
    """The lock file of ``name`` held while the block runs (see ``_name_held``)."""
    import fcntl

    lock = _lock_name(name)

    def refuse(reason):
        refusal = "The output file {} is not written: its writers' lock {} beside it {}!".format(
            quoted(path), quoted(lock), reason)
        qelvLog.e(refusal, False)
        err = FileExistsError(errno.EEXIST, "its writers' lock cannot be taken", path)
        err.refusal = refusal
        raise err

    for _ in range(1000):
        try:
            fd = os.open(lock, os.O_RDWR | os.O_CREAT | os.O_NONBLOCK | _O_NOFOLLOW | _O_CLOEXEC, 0o600,
                         dir_fd=dfd)
        except OSError as err:
            if err.errno in (errno.ELOOP, errno.ENXIO, errno.EISDIR):
                refuse("is a symbolic link" if err.errno == errno.ELOOP else "is {}".format(
                    "a directory" if err.errno == errno.EISDIR else "a FIFO or device"))
            raise
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                refuse("is {}".format(_kind(st.st_mode)))
            fcntl.flock(fd, fcntl.LOCK_EX)
            if _ours(_identity(dfd, lock), (st.st_dev, st.st_ino)):
                break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    else:
        raise FileExistsError(errno.EEXIST, "its writers' lock changes while it is taken", path)
    pid = os.getpid()
    try:
        yield
    finally:
        try:
            # A child forked meanwhile leaves the lock file to its holder.
            if pid == os.getpid() and _ours(_identity(dfd, lock), (st.st_dev, st.st_ino)):
                os.unlink(lock, dir_fd=dfd)
        except OSError:
            pass  # another's object took the lock's name meanwhile: it stays
        finally:
            os.close(fd)


def _naming(err, path, ours=None):
    """The ``OSError`` ``err`` of a write named by ``path``, the file or
    folder as the caller named it, where ``err`` names none or another
    name of it (the opened folder as '.', the new file's descriptor under
    /proc/self/fd, a name without its folder; ``ours(name)`` tells those
    where given): its reason kept. A refusal that was said already stays as
    it is."""
    if getattr(err, "refusal", None) or err.filename == path:
        return err
    if ours is not None and err.filename is not None and not ours(os.fsdecode(err.filename)):
        return err
    reason = err.strerror or (err.args[0] if len(err.args) == 1 else None) or type(err).__name__
    try:
        return type(err)(err.errno, reason, path)
    except TypeError:
        return OSError(err.errno, reason, path)


def _folder_refusal(path, mode):
    if stat.S_ISLNK(mode):
        return ("The folder '{}' is a symbolic link: nothing is written through it, please remove it or give "
                "another output folder!".format(os.fsdecode(path)))
    return "The folder {} is {}, not a directory!".format(quoted(path), _kind(mode))


def _open_folder(dfd, name, path, make):
    """The folder ``name`` (in the folder opened as ``dfd``, or the working
    directory for None) opened once, never through a link: made where
    nothing stands (with ``make``). What stands there and is no directory is
    refused naming it (``qelvLog.e``); a fault of the open or the making is
    raised naming ``path``."""
    try:
        return _open_folder_in(dfd, name, path, make)
    except OSError as err:
        raise _naming(err, path) from None


def _open_folder_in(dfd, name, path, make):
    flags = os.O_RDONLY | _O_DIRECTORY | _O_NOFOLLOW | _O_CLOEXEC
    for _ in range(100):
        try:
            return os.open(name, flags, dir_fd=dfd)
        except FileNotFoundError:
            if not make:
                raise
            try:
                os.mkdir(name, 0o777, dir_fd=dfd)
            except FileExistsError:
                pass
        except (NotADirectoryError, OSError) as err:
            if err.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
            try:
                mode = os.lstat(name, dir_fd=dfd).st_mode
            except FileNotFoundError:
                continue
            if stat.S_ISDIR(mode):
                continue
            qelvLog.e(_folder_refusal(path, mode))
    raise FileExistsError(errno.EEXIST, "changes while it is opened", path)


class OutputFolder:
    """A folder that the toolkit writes in, opened once where it is checked:
    every file and sub-folder below it is made, written, renamed and
    removed relative to that descriptor, so that the folder (or one below)
    swapped for a link or another folder meanwhile takes nothing. A
    sub-folder is opened once too and kept (``folder``). A path of the
    ``OutputFolder`` is used only in messages."""

    def __init__(self, path, make=True, follow=False):
        """Opens ``path``, made where nothing stands (its missing parents
        too) with ``make``. With ``follow`` a link at ``path`` is followed
        (a folder the caller names, not one the toolkit checks); otherwise
        a link or anything else that is no directory is refused naming it
        (``qelvLog.e``)."""
        self.path = os.fsdecode(path)
        self._folders = {}
        if follow:
            self.fd = os.open(self.path, os.O_RDONLY | _O_DIRECTORY | _O_CLOEXEC)
            return
        parent, name = os.path.split(self.path.rstrip("/") or "/")
        if not name:
            self.fd = os.open(self.path, os.O_RDONLY | _O_DIRECTORY | _O_CLOEXEC)
            return
        if make and parent:
            os.makedirs(parent, exist_ok=True)
        try:
            pfd = os.open(parent or ".", os.O_RDONLY | _O_DIRECTORY | _O_CLOEXEC)
        except OSError as err:
            # The working folder is named by the folder below it.
            raise (err if parent else _naming(err, self.path)) from None
        try:
            self.fd = _open_folder(pfd, name, self.path, make)
        finally:
            os.close(pfd)

    @classmethod
    def given(cls, path):
        """The folder that a caller names, opened once: a link there is
        followed at this one open (the caller's own choice of folder); made
        where nothing stands. ``path`` itself when it is an
        ``OutputFolder``."""
        if isinstance(path, OutputFolder):
            return path
        try:
            return cls(path, make=False, follow=True)
        except FileNotFoundError:
            return cls(path)

    def _child(self, name, fd):
        out = OutputFolder.__new__(OutputFolder)
        out.path = os.path.join(self.path, name)
        out._folders = {}
        out.fd = fd
        return out

    def folder(self, name, make=True):
        """The sub-folder ``name``, opened once (and made with ``make``) and
        kept: a later call gives the same opened folder."""
        if name not in self._folders:
            self._folders[name] = self._child(name, _open_folder(self.fd, name, os.path.join(self.path, name),
                                                                 make))
        return self._folders[name]

    def write(self, name, write, takes=None, by_path=False, keep=False, shown=None):
        """Writes the file ``name`` whole: ``write(f)`` fills a new binary
        file, which takes the name once complete (see ``write_file``;
        ``shown``: the path as messages name it)."""
        path = shown if shown is not None else os.path.join(self.path, name)
        _replaceable_mode(self.fd, name, path)
        return _write_in(self.fd, name, path, write, takes, by_path=by_path, keep=keep)

    def hold(self):
        """Takes the folder for this writer alone until it is closed (an
        exclusive lock on the opened folder itself: nothing is written in
        it): False, with nothing taken, where another writer holds it."""
        import fcntl

        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True

    def lstat(self, name):
        return os.lstat(name, dir_fd=self.fd)

    def open_regular(self, name):
        """The regular file ``name`` of this folder opened to read (see
        ``open_regular``; a link is not followed)."""
        return open_regular(name, dir_fd=self.fd)

    def listdir(self):
        return os.listdir(self.fd)

    def remove(self, name):
        """Removes what stands at ``name``: a folder with all below it
        (never followed through a link), anything else itself."""
        try:
            mode = os.lstat(name, dir_fd=self.fd).st_mode
        except FileNotFoundError:
            return
        self._folders.pop(name, None)
        if stat.S_ISDIR(mode):
            import shutil

            shutil.rmtree(name, dir_fd=self.fd)
        else:
            os.unlink(name, dir_fd=self.fd)

    def close(self):
        for sub in self._folders.values():
            sub.close()
        self._folders = {}
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def write_file(path, write, by_path=False, keep=False, takes=None):
    """Writes the file ``path`` whole: ``write(f)`` fills a new binary file
    (with ``by_path``, ``write(name)`` gets a name of its descriptor, see
    ``_write_in``) in the same folder, written only through the descriptor that made it
    (a file of no name where the file system makes one), which then takes
    the name of ``path``, so a reader sees the old file or the new one. A
    symbolic link at ``path`` is replaced by the new file, never followed; a
    directory, FIFO, device or socket there is refused (logged, then raised
    as ``OSError``) and left as it is, also when it takes the name while the
    file is written and before the last look; one that takes it after that
    look comes out of the exchange and is kept whole beside the new file
    (named in a warning), never put back, as what takes the temporary's
    name is never put in place.
    The folder is opened once and the new file made, named and renamed in
    that opened folder, so that a folder swapped for a link meanwhile takes
    nothing. A failed write removes the new file and leaves the earlier one
    unchanged. A writer that takes only a descriptor gets ``f.fileno()``.
    With ``keep`` the call returns a descriptor of the file it put in place
    (see ``_write_in``), so that a reader of it never opens the name
    again. ``takes(dfd, name)``, where given, decides whether a file that
    stands at the name may be replaced (see ``_exchange_in``)."""
    path = os.fsdecode(path)
    directory = os.path.dirname(path) or "."
    # The folder is opened first: what stands at the name is looked at in
    # that opened folder.
    try:
        folder = OutputFolder(directory, make=False, follow=True)
    except OSError as err:
        # Named by the file that cannot be written, not by its folder alone.
        raise _naming(err, path) from None
    with folder:
        return folder.write(os.path.basename(path), write, takes=takes, by_path=by_path, keep=keep, shown=path)


def save_onnx(model, path, takes=None):
    """Writes the ONNX model ``model`` whole as the file ``path`` by the
    writers' rule (``write_file``; ``takes`` as there)."""
    data = model.SerializeToString()
    write_file(path, lambda f: f.write(data), takes=takes)


def run_command(prog, main, argv=None):
    """The exit code of a command line's ``main(argv)``: what it returns, or
    1 for a refusal (a model, argument or file that the toolkit refuses, a
    file that cannot be read or written), said in one line on standard
    error that names the file or argument, never as a traceback. A refusal
    that the toolkit has logged already is not said again."""
    import sys

    try:
        return main(argv)
    except QELVError:
        return 1
    except OSError as err:
        if not getattr(err, "refusal", None):
            sys.stderr.write("{}: error: {}\n".format(prog, shown_error(err)))
        return 1
    except Exception as err:
        from onnx.checker import ValidationError

        if not isinstance(err, (ValueError, ValidationError)):
            raise
        sys.stderr.write("{}: error: {}\n".format(prog, " ".join(str(err).split()) or type(err).__name__))
        return 1


DUMP_FOLDER = "dump_q"


def write_dump(parts, name, write):
    """Writes the dump file ``name`` below the dump folder of the working
    directory (``dump_q``, then the folders ``parts`` below it): each folder
    made where nothing stands and opened once, never through a link; the
    file by the writers' rule (``write(f)`` fills it; never written through
    a link, never onto a FIFO or device). What stands in the way is refused
    naming it."""
    with OutputFolder(DUMP_FOLDER) as top:
        folder = top
        for part in parts:
            folder = folder.folder(part)
        folder.write(name, write)


def copy_dumps(src, dest):
    """Copies the dump files of the toolkit's own folder ``src`` (read
    through one opened descriptor of it, nothing followed) into the
    ``OutputFolder`` ``dest``, sub-folders likewise, each file read through
    one descriptor and written by the writers' rule. What stands in ``src``
    and is no regular file or folder is refused naming it."""
    sfd = os.open(src, os.O_RDONLY | _O_DIRECTORY | _O_NOFOLLOW | _O_CLOEXEC)
    try:
        _copy_dumps_in(sfd, os.fsdecode(src), dest)
    finally:
        os.close(sfd)


def _copy_dumps_in(sfd, src, dest):
    import shutil

    for name in sorted(os.listdir(sfd)):
        shown = os.path.join(src, name)
        try:
            mode = os.lstat(name, dir_fd=sfd).st_mode
        except FileNotFoundError:
            continue
        if stat.S_ISDIR(mode):
            cfd = os.open(name, os.O_RDONLY | _O_DIRECTORY | _O_NOFOLLOW | _O_CLOEXEC, dir_fd=sfd)
            try:
                _copy_dumps_in(cfd, shown, dest.folder(name))
            finally:
                os.close(cfd)
            continue
        try:
            f = open_regular(name, dir_fd=sfd)
        except OSError as err:
            qelvLog.e("The dump file {} {}, so it is not copied to '{}'!".format(quoted(shown), read_fault(err),
                                                                                  dest.path))
        with f:
            dest.write(name, lambda out: shutil.copyfileobj(f, out))


def own_folder(path):
    """Makes sure that ``path`` is a real directory to write in, creating it
    (and missing parents) when nothing stands there. A symbolic link there is
    refused, not followed: what is written below the folder must not land
    elsewhere, and the link, which is the user's, is not removed. Anything
    else that is no directory is refused too (``qelvLog.e``). Returns
    ``path``. A writer that writes below the folder opens it once as an
    ``OutputFolder`` instead."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        os.makedirs(path, exist_ok=True)
        mode = os.lstat(path).st_mode
    if not stat.S_ISDIR(mode):
        qelvLog.e(_folder_refusal(path, mode))
    return path


def _version_fields(ver):
    fields = ver.split(".")
    if len(fields) != 3:
        raise ValueError(
            "Invalid version '{}': expect major.minor.revision".format(ver))
    return fields


def version_compare(ver1, ver2):
    """Orders two "major.minor.revision" versions: 1 when ``ver1`` is newer,
    -1 when it is older, 0 when both are the same. The fields are compared as
    integers, major first (1.2.10 is newer than 1.2.3, 0.10.0 newer than
    0.9.100). A version without exactly three integer fields raises
    ValueError."""
    f1 = _version_fields(ver1)
    f2 = _version_fields(ver2)
    v1 = tuple(int(f) for f in f1)
    v2 = tuple(int(f) for f in f2)
    if v1 > v2:
        return 1
    if v1 < v2:
        return -1
    return 0


def _match_with_torch(method, ver):
    """Compares the installed PyTorch release with the dotted release ``ver``.

    Only as many components as both releases have take part, so "1.6" stands
    for every 1.6.x release. Within them the releases are ordered component by
    component, the first differing component deciding: "greater" is true when
    the installed release is later, "minor" when it is earlier, "equal" when
    it is the same. Any other method gives None. A compared component that is
    not a decimal integer raises ValueError; components after the deciding one
    are not looked at (so a local build suffix such as "0+cpu" rarely
    matters).
    """
    import torch

    installed = str(torch.__version__).split(".")
    wanted = ver.split(".")
    n = min(len(installed), len(wanted))

    def judge_function(a, b):
        if method == "greater":
            return a > b
        if method == "minor":
            return a < b
        if method == "equal":
            return a == b
        return None

    if method not in ("greater", "minor", "equal"):
        return None
    for i in range(n):
        a = int(installed[i])
        b = int(wanted[i])
        if a != b:
            return judge_function(a, b)
    return judge_function(0, 0)


def pt_version_check(model):
    """Warns when the PyTorch release that wrote the archive ``model`` is not
    the installed one. The format version is read from the archive's last
    member when its name ends in "/version"; otherwise, or when the format
    version is not known, a warning says that the check could not be made.
    Returns True; a file that cannot be read as a zip archive raises."""
    import zipfile

    version_map = {
        "1": "1.3",
        "2": "1.5",
        "3": "1.6",
        "4": "1.6",
        "5": "1.7",
        "6": "1.9",
    }
    with open(model, "rb") as f:
        with zipfile.ZipFile(f, "r") as archive:
            last = archive.infolist()[-1]
            if last.filename.endswith("/version"):
                format_version = archive.read(last).decode("utf-8").split("\n")[0]
                release = version_map.get(format_version)
                if release is None:
                    qelvLog.w(
                        "Unknown pt model format version {}, check pt model "
                        "version skipped.".format(shown(format_version)))
                elif not _match_with_torch("equal", release):
                    import torch

                    qelvLog.w(
                        "Pt model version is {}(same as you can check through "
                        "<netron>), but the installed pytorch is {}. This could "
                        "be some of the reason if loading pytorch model failed."
                        .format(release, torch.__version__))
            else:
                qelvLog.w("Check pt model version failed")
    return True


_FILE_EXTENSIONS = (
    (QELVFileType.model, ".json"),
    (QELVFileType.data, ".data"),
    (QELVFileType.quantize, ".quantize"),
    (QELVFileType.quantize_cfg, ".quantization.cfg"),
)


def fetch_qelv_file_extension(file_type):
    """Extension of a ``QELVFileType`` kind; None for any other value."""
    for kind, ext in _FILE_EXTENSIONS:
        if file_type == kind:
            return ext
    return None


# Values that copy.deepcopy gives back as the very object.
_ATOMS = frozenset((type(None), int, float, bool, complex, str, bytes))


def table_copy(value, memo=None):
    """``copy.deepcopy(value)`` for the dictionaries and lists of plain
    numbers and strings that quantisation tables are made of, without
    deepcopy's dispatch per element: a list of plain values is copied whole.
    An object met twice is copied once, as deepcopy does; any other kind of
    value (arrays, tuples, NumPy scalars ...) goes to deepcopy with the same
    memo."""
    if memo is None:
        memo = {}
    kind = type(value)
    if kind in _ATOMS:
        return value
    key = id(value)
    if key in memo:
        return memo[key]
    if kind is list:
        if all(type(v) in _ATOMS for v in value):
            out = value[:]
            memo[key] = out
            return out
        out = []
        memo[key] = out
        out.extend([table_copy(v, memo) for v in value])
        return out
    if kind is dict:
        out = {}
        memo[key] = out
        for k, v in value.items():
            out[table_copy(k, memo)] = table_copy(v, memo)
        return out
    return copy.deepcopy(value, memo)


def list_flatten(lst):
    """Flattens nested lists and tuples into one new list. Anything else is a
    leaf, kept as the very object (strings, arrays, dictionaries, None); a
    value that is no list or tuple gives a one-element list."""
    if not isinstance(lst, (list, tuple)):
        return [lst]
    out = []
    # Iterative, so that deep nesting is no matter of the recursion limit.
    stack = [iter(lst)]
    active = [id(lst)]
    while stack:
        for item in stack[-1]:
            if isinstance(item, (list, tuple)):
                if id(item) in active:
                    raise ValueError("list_flatten: the list contains itself")
                stack.append(iter(item))
                active.append(id(item))
                break
            out.append(item)
        else:
            stack.pop()
            active.pop()
    return out


def _decode_output(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        pass
    try:
        return data.decode("gbk")
    except UnicodeDecodeError:
        pass
    raise Exception("Execute command decode returncode error")


def exec_command(cmd, use_shell=False, timeout=None):
    """Runs a program to its end and returns ``(status, text)``: status 0 with
    the program's standard output, or the non-zero exit status (the negated
    signal number when a signal ended it) with its standard error. Text is
    decoded as UTF-8, else GBK.

    With ``timeout`` (seconds) a program that has not ended by then is killed
    and ``subprocess.TimeoutExpired`` is raised; without it the call waits as
    long as the program runs.

    ``cmd`` is an argument vector or a command line, which is split at single
    spaces (no quoting: an argument with a space needs the list form). The
    program is always started directly and never through a shell, whatever
    ``use_shell`` says, so no part of ``cmd`` is interpreted by a shell.
    A program that cannot be started raises the process facility's error; an
    empty command raises ValueError.
    """
    import subprocess
    import tempfile

    if isinstance(cmd, str):
        argv = [piece for piece in cmd.split(" ") if piece]
    else:
        argv = list(cmd)
    if not argv:
        raise ValueError("Execute command failed: the command is empty")
    with tempfile.TemporaryFile() as err:
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                              shell=False, timeout=timeout)
        if proc.returncode == 0:
            return 0, _decode_output(proc.stdout)
        err.seek(0)
        return proc.returncode, _decode_output(err.read())


def can_broadcast_to(from_shape, to_shape):
    """Whether an array of shape ``from_shape`` broadcasts to ``to_shape``
    without changing ``to_shape`` (one-directional: a 1 in ``to_shape`` only
    accepts a 1)."""
    if len(from_shape) > len(to_shape):
        return False
    for k in range(1, len(from_shape) + 1):
        dim = from_shape[-k]
        if dim == 1:
            continue
        if dim != to_shape[-k]:
            return False
    return True


_IMAGE_EXTS = (".jpg", ".jpeg", ".bmp", ".png")
_GREY_HINT = " " * 17 + "!!! If it is not an RGB image, please convert it manually! !!!"


def _plain_shape(shape):
    """The shape as a list of plain integers (NumPy integers would print as
    np.int64(...) in messages); other dimensions stay as given."""
    return [int(d) if isinstance(d, np.integer) else d for d in shape]


def _rgb_to_grey(img):
    """RGB (H, W, 3) to grey (H, W) in the array's own dtype."""
    import cv2

    if img.dtype in (np.uint8, np.uint16, np.float32):
        return cv2.cvtColor(img, cv2.COLOR_RGB2GRAY)
    # OpenCV takes only the three dtypes above; the same weights otherwise.
    grey = img[..., 0] * 0.299 + img[..., 1] * 0.587 + img[..., 2] * 0.114
    if np.issubdtype(img.dtype, np.integer):
        grey = np.rint(grey)
    return grey.astype(img.dtype)


def _open_input(path):
    """The input file ``path`` opened to read (``open_regular``); one that
    is no regular file once opened is refused naming it."""
    try:
        return open_regular(path, read_as="input file")
    except NotRegularFile as err:
        qelvLog.e("The input file {} {}!".format(quoted(path), err.strerror))


def _read_input(path):
    """The bytes of the input file ``path`` (see ``_open_input``); one that
    cannot be read gives none, which no decoder takes."""
    try:
        with _open_input(path) as f:
            return f.read()
    except OSError:
        return b""


def get_input_img(path_array, s_layout, r_shape, r_layout, r_rgb2bgr, r_expand_batch=1):
    """Turns one input of one sample into an array of shape ``r_shape``.

    ``path_array`` is the path of an image (".jpg", ".jpeg", ".bmp", ".png":
    decoded, turned to RGB, resized to ``r_shape``'s height and width, to BGR
    when ``r_rgb2bgr`` is true, to grey for one channel) or of a ``.npy`` file
    (read without unpickling), both taken as NHWC data; or an array in the
    layout ``s_layout`` ("nhwc" or "nchw"). Missing leading axes are added, a
    batch of 1 is repeated ``r_expand_batch`` times, and for a 4-dimensional
    ``r_shape`` the sample is checked against it and transposed into
    ``r_layout``. Wrong inputs are reported through ``qelvLog.e``
    (ValueError). The element type is kept.
    """
    r_shape = _plain_shape(r_shape)
    ndim = len(r_shape)
    if ndim == 4 and r_layout == "nhwc":
        batch, channel, height_width = r_shape[0], r_shape[3], r_shape[1:3]
    elif ndim >= 3:
        batch, channel, height_width = r_shape[0], r_shape[1], r_shape[2:]
    else:
        batch, channel, height_width = (r_shape[0] if ndim else None), None, []

    from_pic = False
    if isinstance(path_array, str):
        path = path_array.strip()
        file_ext = os.path.splitext(os.path.basename(path))[1].lower()
        if file_ext in _IMAGE_EXTS or file_ext == ".npy":
            refusal = read_refusal(path, "input file")
            if refusal:
                qelvLog.e(refusal)
        if file_ext in _IMAGE_EXTS:
            import cv2

            data = _read_input(path)
            img = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR) if data else None
            if img is None:
                qelvLog.e("The image of {} is invalid!".format(path))
            img = cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
            if len(height_width) != 2:
                qelvLog.e("The height_width of r_shape {} is invalid!".format(height_width))
            img = cv2.resize(img, (int(height_width[1]), int(height_width[0])))
            if r_rgb2bgr:
                img = cv2.cvtColor(img, cv2.COLOR_RGB2BGR)
            if channel == 1:
                code = cv2.COLOR_BGR2GRAY if r_rgb2bgr else cv2.COLOR_RGB2GRAY
                img = np.expand_dims(cv2.cvtColor(img, code), -1)
            elif channel != 3:
                qelvLog.e("The channel of r_shape must be 3!")
            from_pic = True
        elif file_ext == ".npy":
            import tokenize

            # Dimensions that the file cannot hold are refused before NumPy
            # allocates for them; every other fault is NumPy's to find. The
            # header checked is that of the file read: one descriptor.
            try:
                f = open_regular(path, read_as="input file")
            except (OSError, ValueError) as err:
                qelvLog.e("The input file '{}' {}!".format(path, read_fault(err)))
            with f:
                fault = npy_file_fault(f)[0]
                if fault is not None and fault.startswith("its .npy header declares"):
                    qelvLog.e("The input file '{}' cannot be read: {}!".format(path, fault))
                try:
                    f.seek(0)
                    img = np.load(f, allow_pickle=False)
                except (ValueError, OSError, EOFError, UnicodeError, SyntaxError, tokenize.TokenError) as err:
                    qelvLog.e("The input file '{}' cannot be read: {}!".format(path,
                                                                           " ".join(str(err).split())[:200]))
            if type(img) is not np.ndarray:
                close = getattr(img, "close", None)
                if close is not None:
                    close()
                qelvLog.e("The ndarray of {} is invalid!".format(path))
        else:
            qelvLog.e("Not support file_ext = {} in file '{}'".format(file_ext, path))
        s_layout = "nhwc"
    elif isinstance(path_array, np.ndarray):
        img = path_array
    else:
        qelvLog.e("Not support path_array")

    n_expand = ndim - img.ndim
    if n_expand < 0:
        qelvLog.e("The input shape {} is wrong, expect {}!".format(img.shape, r_shape))
    if n_expand > 0:
        old_shape = img.shape
        for _ in range(n_expand):
            img = np.expand_dims(img, 0)
        if not from_pic:
            qelvLog.w(
                "The dims of input(ndarray) shape {} is wrong, expect dims is {}! "
                "Try expand dims to {}!".format(old_shape, ndim, img.shape))

    if r_expand_batch > 1 and img.ndim > 0 and img.shape[0] == 1:
        qelvLog.w("An input holds 1 sample, but the model runs batches of {0}: the sample is repeated {0} times, "
                  "and each of the {0} rows of the outputs is its result!".format(r_expand_batch))
        img = np.concatenate([img] * r_expand_batch, axis=0)

    if ndim == 4:
        if s_layout == "nhwc":
            need_shape = tuple([batch] + height_width + [channel])
            if img.shape != need_shape:
                if (img.shape[-1] == 3 and channel == 1 and img.shape[0] == 1
                        and batch == 1 and len(height_width) == 2
                        and list(img.shape[1:3]) == height_width):
                    qelvLog.w("The input(ndarray) shape {} is wrong, expect 'nhwc' like {}!"
                              .format(img.shape, need_shape))
                    qelvLog.w(("But the input(ndarray) {} may be an RGB image, auto convert "
                               "to GRAY {}!".format(img.shape, need_shape), _GREY_HINT))
                    img = _rgb_to_grey(img[0])[np.newaxis, :, :, np.newaxis]
                else:
                    qelvLog.e("The input(ndarray) shape {} is wrong, expect 'nhwc' like {}!"
                              .format(img.shape, need_shape))
            if r_layout == "nchw":
                if img.ndim != 4:
                    qelvLog.e("Meet unsupport img.shape {}".format(img.shape))
                img = np.array(img.transpose(0, 3, 1, 2), order="C", copy=True)
        elif s_layout == "nchw":
            need_shape = tuple([batch, channel] + height_width)
            if img.shape != need_shape:
                qelvLog.e("The input(ndarray) shape {} is wrong, expect 'nchw' like {}!"
                          .format(img.shape, need_shape))
            if r_layout == "nhwc":
                if img.ndim != 4:
                    qelvLog.e("Meet unsupport img.shape {}".format(img.shape))
                img = np.array(img.transpose(0, 2, 3, 1), order="C", copy=True)

    if list(img.shape) != r_shape:
        qelvLog.e("The input shape {} is wrong, expect {}!".format(img.shape, r_shape))
    return img


def _channel_values(values, what):
    """Per-channel mean or std as a flat float64 array. A missing value (None,
    or None among the numbers) would otherwise become NaN and normalise the
    whole input to NaN without a word, so it is refused."""
    arr = np.asarray(values)
    if arr.dtype.kind not in "biuf":
        raise TypeError("The {} of the input must be a list of numbers, got {}"
                        .format(what, shown(values)))
    return arr.astype(np.float64).reshape(-1)


def preprocess_input(s_input, s_layout, mean, std, dtype, par=None):
    """Normalises a 4-dimensional input per channel, ``(x - mean) / std`` in
    double precision, and returns a new array of element type ``dtype``.
    Inputs of another rank are only converted. When the input's quantisation
    entry ``par`` carries the normalisation (``qmode`` "fuse_mean_std" or
    "use_mean_std") ``s_input`` itself is returned. ``s_input`` is never
    modified."""
    if par and "qmode" in par and par["qmode"] in ("fuse_mean_std", "use_mean_std"):
        return s_input
    shape = s_input.shape
    data = s_input
    if len(shape) == 4:
        if s_layout == "nhwc":
            mean_arr = _channel_values(mean, "mean")
            if shape[-1] != mean_arr.size:
                qelvLog.e("Input tensor channel number must be equal to mean value, "
                          "but {} vs {}.".format(shape[-1], mean_arr.size))
            data = np.subtract(s_input, mean_arr, dtype=np.float64)
            np.divide(data, _channel_values(std, "std"), out=data)
        elif s_layout == "nchw":
            mean_arr = _channel_values(mean, "mean")
            if shape[1] != mean_arr.size:
                qelvLog.e("The s_Input tensor channel number must be equal to mean "
                          "value, but {} vs {}.".format(shape[1], mean_arr.size))
            c = mean_arr.size
            std_arr = _channel_values(std, "std")
            # The same double-precision steps as (x - mean) / std, the
            # quotient written over the difference.
            data = np.subtract(s_input, mean_arr.reshape([c, 1, 1]), dtype=np.float64)
            np.divide(data, std_arr.reshape([c, 1, 1]), out=data)
        else:
            qelvLog.e("Unsupport layout of %s" % (s_layout,))
    return np.asarray(data).astype(dtype)


def get_input_paths(dataset):
    """Reads a dataset list: one sample per non-blank line, its input files
    separated by single blanks. Returns one list of absolute, normalised paths
    per sample; relative paths are taken relative to the directory of the list
    file (with symbolic links of that directory resolved). The files
    themselves are not looked at (``check_dataset`` does). The working
    directory is not changed. A list that is not UTF-8 text is refused naming
    its first undecodable line."""
    return [paths for _, paths in _dataset_lines(dataset)]


# The samples of the build's check of its int8 model: the last ones of a
# dataset of four times as many or more, which the table is not calibrated
# on; else the first calibration samples, whose float32 outputs the
# quantiser keeps.
MEASURED_SAMPLES = 4
# A longer list holds a fifth of its lines out, up to this many: the
# figure of more samples is a closer one.
MOST_HELD_OUT = 16
# The calibration samples below which a table is set by too few inputs (the
# README's advice: at least 8 distinct real inputs of the task).
ADVISED_SAMPLES = 8


def held_out_count(n_samples):
    """How many of a dataset's ``n_samples`` the calibration leaves out, at
    the end of the list, for the build's check: ``MEASURED_SAMPLES`` where
    they are a quarter of the list or less (the rest holds more than
    ``ADVISED_SAMPLES``), a fifth of a list of more than 20 lines (up to
    ``MOST_HELD_OUT``), else none."""
    if n_samples < 4 * MEASURED_SAMPLES:
        return 0
    return min(MOST_HELD_OUT, max(MEASURED_SAMPLES, n_samples // 5))


def calibration_samples(input_paths):
    """The samples of a dataset list (``input_paths``, as the dataset
    reader gives them) that calibrate the table: all but those held out
    for the build's check (``held_out_count``)."""
    return input_paths[:len(input_paths) - held_out_count(len(input_paths))]


def _dataset_lines(dataset):
    """(line number, paths) of every sample line of the dataset list."""
    if not isinstance(dataset, (str, bytes, os.PathLike)):
        # open() would take an integer for a file descriptor of the process.
        raise TypeError("The dataset must be the path of a dataset list file, got {}".format(shown(dataset)))
    if os.path.isdir(dataset):
        qelvLog.e("The dataset '{}' is a directory, not a dataset list file!".format(os.fsdecode(dataset)))
    fault = path_fault(dataset)
    if fault not in (None, PATH_MISSING):
        qelvLog.e("The dataset list '{}' {}!".format(os.fsdecode(dataset), fault))
    try:
        with open_regular(dataset, read_as="dataset list") as f:
            raw = f.read()
    except NotRegularFile as err:
        qelvLog.e("The dataset list '{}' {}!".format(os.fsdecode(dataset), err.strerror))
    except OSError as err:
        qelvLog.e("The dataset list '{}' cannot be read: {}!".format(os.fsdecode(dataset), err.strerror or err))
    base = os.path.realpath(os.path.dirname(os.path.abspath(dataset)))
    result = []
    # A list saved as "UTF-8 with BOM" (as Notepad does) begins with the
    # byte-order mark, which is no part of the first file name.
    if raw.startswith(codecs.BOM_UTF8):
        raw = raw[len(codecs.BOM_UTF8):]
    elif raw.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        # Notepad's "Unicode" (UTF-32's marks begin as UTF-16's do).
        qelvLog.e("The dataset list '{}' is UTF-{} text (it begins with UTF-{}'s byte-order mark): save it as "
                  "UTF-8!".format(os.fsdecode(dataset), *(("32",) * 2 if raw.startswith(
                      (codecs.BOM_UTF32_LE, codecs.BOM_UTF32_BE)) else ("16",) * 2)))
    # Lines end as in a text file read with universal newlines.
    for number, line in enumerate(re.split(rb"\r\n|\r|\n", raw), 1):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as err:
            qelvLog.e("The line {} of the dataset '{}' is not UTF-8 text: {!r} at byte {}!".format(
                number, os.fsdecode(dataset), line[max(0, err.start - 8):err.end + 8], err.start + 1))
        if "\0" in text:
            qelvLog.e("The line {} of the dataset '{}' holds a NUL character!".format(number, os.fsdecode(dataset)))
        text = text.strip()
        if not text:
            continue
        sample = [os.path.normpath(os.path.join(base, field.strip())) for field in text.split(" ") if field.strip()]
        result.append((number, sample))
    return result


def npy_file_fault(path):
    """(why the ``.npy`` file at ``path`` holds no array of real numbers that
    fits in the file, or None; its dimensions; its element type). Only the
    header is read: its dimensions are checked against the file's size
    before any array is made of them. ``path`` may be a binary file already
    opened (``open_regular``), which is then read from its start and left
    open."""
    opened = contextlib.nullcontext(path) if hasattr(path, "read") else None
    try:
        if opened is not None:
            path.seek(0)
        with opened or open_regular(path) as f:
            version = np.lib.format.read_magic(f)
            if version == (1, 0):
                dims, fortran, dtype = np.lib.format.read_array_header_1_0(f)
            elif version in ((2, 0), (3, 0)):
                dims, fortran, dtype = np.lib.format.read_array_header_2_0(f)
            else:
                return "its .npy format version {} is unknown".format(version), None, None
            offset = f.tell()
            size = os.fstat(f.fileno()).st_size
    except NotRegularFile as err:
        return "it {}".format(err.strerror), None, None
    except Exception as err:  # whatever NumPy's header parser raises on damaged text
        return "its .npy header is damaged ({})".format(" ".join(str(err).split())[:200] or type(err).__name__), \
            None, None
    if dtype.hasobject or dtype.kind not in "biuf":
        return "its array holds elements of type {}, not real numbers (integers, floats or booleans)".format(
            dtype), None, None
    dims = tuple(int(d) for d in dims)
    if any(d < 0 for d in dims):
        return "its .npy header declares the negative dimensions {}".format(list(dims)), None, None
    elements = 1
    for d in dims:
        elements *= d
    if elements * dtype.itemsize > size - offset:
        return "its .npy header declares {} elements of {} bytes, but the file holds {} bytes of data".format(
            elements, dtype.itemsize, size - offset), None, None
    return None, dims, dtype


def _npy_fault(path, shape, layout):
    """Why the ``.npy`` file at ``path`` cannot be the input of model shape
    ``shape`` (model layout ``layout``), or None (see ``npy_file_fault``)."""
    fault, dims, dtype = npy_file_fault(path)
    if fault is not None:
        return fault
    want = [int(d) if isinstance(d, (int, np.integer)) else d for d in shape]
    if len(want) == 4 and layout == "nchw":
        want = [want[0], want[2], want[3], want[1]]
    if len(dims) > len(want):
        return "its array of shape {} has more dimensions than the input's {}".format(list(dims), want)
    got = [1] * (len(want) - len(dims)) + list(dims)
    grey = len(want) == 4 and want[-1] == 1 and got[:-1] == want[:-1] and got[-1] == 3
    if got != want and not grey and all(isinstance(d, int) and d > 0 for d in want):
        return "its array of shape {} does not fit the input's {}shape {}".format(
            list(dims), "nhwc " if len(want) == 4 else "", want)
    return None


def check_dataset(dataset, attrs):
    """Checks every line of the dataset list ``dataset`` against the model
    inputs described by ``attrs`` (the input records of the load: "idx",
    "shape", "layout"): the list is UTF-8 text and lists at least one sample,
    each line names a file for every model input, every file exists and is of
    a kind the toolkit reads (an image its decoder knows, or a ``.npy`` array
    of numbers whose header is sound and fits the input). The first fault is
    reported through ``qelvLog.e`` naming the line and the file. Returns the
    paths of the samples, as ``get_input_paths`` does."""
    name = os.fsdecode(dataset)
    if path_fault(dataset) == PATH_MISSING:
        qelvLog.e(missing_refusal(dataset, "Dataset file {} not found!".format(name)))
    lines = _dataset_lines(dataset)
    if not lines:
        qelvLog.e("The dataset '{}' lists no samples, please give at least one line of input files!".format(name))
    inputs = sorted((rec["idx"], key, rec) for key, rec in attrs.items() if not rec.get("is_output"))
    for number, paths in lines:
        where = "The line {} of the dataset '{}'".format(number, name)
        # A list has no comments: a line of words after a number sign names
        # files that are not there.
        if os.path.basename(paths[0]).startswith("#") and path_fault(paths[0]) == PATH_MISSING:
            qelvLog.e("{} begins with '#', but a dataset list has no comment lines: every line names the files of one "
                      "sample (remove the line)!".format(where))
        # The files of a line are separated by spaces: a name that holds one
        # is split there, into more fields than the model has inputs.
        if inputs and len(paths) > inputs[-1][0] + 1:
            qelvLog.e("{} holds {} fields for the model's {} input(s): {} (the files of a line are separated by "
                      "spaces, so a file name that holds a space is split there: rename such a file)!".format(
                          where, len(paths), inputs[-1][0] + 1, _shown_fields(paths)))
        if inputs and len(paths) <= inputs[-1][0]:
            qelvLog.e("{} names {} file(s), but the model input '{}' needs the file at position {}!".format(
                where, len(paths), inputs[-1][1], inputs[-1][0] + 1))
        for idx, key, rec in inputs:
            path = paths[idx]
            fault = path_fault(path)
            if fault is not None:
                qelvLog.e("{} names the file {} for input '{}', which {}!".format(where, shown(path), key, fault))
            if not os.access(path, os.R_OK):
                qelvLog.e("{} names the file {} for input '{}', which cannot be read!".format(where, shown(path), key))
            ext = os.path.splitext(path)[1].lower()
            if ext == ".npy":
                fault = _npy_fault(path, rec.get("shape") or [], rec.get("layout"))
            elif ext in _IMAGE_EXTS:
                import cv2

                # The decoder looks at the file opened here, not at the name.
                try:
                    with open_regular(path) as f:
                        known = cv2.haveImageReader(pinned_name(f, path))
                    fault = None if known else "it is no image that the decoder can read"
                except (OSError, ValueError) as err:
                    fault = "it {}".format(read_fault(err))
            else:
                fault = "its kind '{}' is none the toolkit reads (an image: {}, or a .npy array)".format(
                    ext or "(no extension)", ", ".join(_IMAGE_EXTS))
            if fault:
                qelvLog.e("{} names the file {} for input '{}', but {}!".format(where, shown(path), key, fault))
    return [paths for _, paths in lines]


_QUANT_SKIP_INPUTS = {"Reshape": (1,), "Clip": (1, 2), "Pad": (1,)}
_QUANT_CONSTS = (
    ("min", "_quant_min"),
    ("max", "_quant_max"),
    ("scale", "_quant_scale"),
    ("zero_point", "_quant_zero_point"),
)


def _parse_onnx_quant_tab(base):
    """Reads the quantisation parameters stored in the ONNX model of
    ``base.ir`` into a table: per tensor (node inputs except the shape, bound
    and pads inputs of Reshape, Clip and Pad, and the graph outputs) an entry
    with "name", "dtype", "qmethod" (annotations), "qtype" (from
    ``base.args.quantized_dtype``) and "min", "max", "scale", "zero_point"
    (the tensor's "_quant_*" initializers as lists). Raises ValueError for a
    ``quantized_dtype`` that is not "<type>-<bits>" and AttributeError when a
    tensor lacks one of its four constants."""
    quant_tab = {}
    pieces = base.args.quantized_dtype.split("-")
    if len(pieces) != 2:
        raise ValueError("Invalid quantized_dtype '{}': expect '<type>-<bits>'"
                         .format(base.args.quantized_dtype))
    qtype = pieces[0]

    def make_entry(name):
        ir = base.ir
        entry = {
            "name": name,
            "dtype": ir.get_quant_ann(name, "dtype"),
            "qmethod": ir.get_quant_ann(name, "qmethod"),
            "qtype": qtype,
        }
        for key, suffix in _QUANT_CONSTS:
            const = ir.get_const(name + suffix)
            if const is None:
                raise AttributeError("Quantization constant '{}' of tensor '{}' is missing"
                                     .format(name + suffix, name))
            entry[key] = const.tolist()
        return entry

    for node in base.ir.model.graph.node:
        skip = _QUANT_SKIP_INPUTS.get(node.op_type, ())
        for i, name in enumerate(node.input):
            if i in skip:
                continue
            quant_tab[name] = make_entry(name)
    for output in base.ir.model.graph.output:
        quant_tab[output.name] = make_entry(output.name)
    return quant_tab


def _special_values(vec):
    marks = []
    if np.isposinf(vec).any():
        marks.append("inf")
    if np.isneginf(vec).any():
        marks.append("-inf")
    if np.isnan(vec).any():
        marks.append("nan")
    return marks


def print_check_results(prefix, names, outs_truth, outs, torch_outputs=None,
                        cos_threshold=0.9999):
    """Logs, per output, the cosine similarity and the Euclidean distance of
    the produced output and its reference: an info line when the cosine
    reaches ``cos_threshold``, a warning when it does not, when a side holds
    inf or NaN values or when both look all zero. With quantised PyTorch
    reference tensors (``torch_outputs``, for uint8 references) the raw codes
    and the dequantised values are compared side by side. Returns False when
    an output holds NaN values that its reference does not (the check stops
    there), else True."""
    qelvLog.i("{} check results:".format(prefix))
    from scipy.spatial.distance import cosine, euclidean

    for i, truth in enumerate(outs_truth):
        name = names[i]
        out = outs[i]
        if truth is None or out is None:
            continue
        if np.size(truth) == 0 or np.size(out) == 0:
            qelvLog.w('    "{}": array size = 0, maybe it is a dynamic graph!'.format(name),
                      show_func=False)
            continue
        if np.isnan(out).any() and not np.isnan(truth).any():
            qelvLog.w("NAN should not be in {}th output, check will be ignored, which may "
                      "result in a loss in accuracy!".format(i))
            return False
        v_truth = np.asarray(truth).astype(np.float32).reshape(-1)
        v_out = np.asarray(out).astype(np.float32).reshape(-1)
        quantised = torch_outputs is not None and truth.dtype == np.uint8
        if quantised:
            o_truth_u8 = truth.reshape(-1).astype(np.float32)
            o_u8 = out.reshape(-1).astype(np.float32)
            import torch

            t = torch_outputs[i]
            v_truth = torch.dequantize(t).detach().numpy().reshape(-1)
            v_out = (o_u8.astype(np.float32) - t.q_zero_point()) * t.q_scale()

        specials = {"truth": _special_values(v_truth), "out": _special_values(v_out)}
        note = ""
        for key in ("truth", "out"):
            if specials[key]:
                note += ", " if note else "  ("
                note += "{}: {}".format(key, "/".join(specials[key]))
        if note:
            note += ")"

        with np.errstate(invalid="ignore", divide="ignore"):
            cos = 1 - cosine(v_out, v_truth)
            euc = "nan" if note else euclidean(v_out, v_truth)
            if quantised:
                raw_cos = 1 - cosine(o_u8, o_truth_u8)
                raw_euc = euclidean(o_u8, o_truth_u8)

        if quantised:
            line = '    "{}": cosine = {},  euclidean = {}, cosine_f = {},  euclidean_f = {}'.format(
                name, raw_cos, raw_euc, cos, euc)
            if cos < cos_threshold or note:
                qelvLog.w(line + note, show_func=False)
            else:
                qelvLog.i(line)
            continue

        line = '    "{}": cosine = {},  euclidean = {}'.format(name, cos, euc)
        if (cos > 1.0 or np.isnan(cos)) and not isinstance(euc, str) and euc == 0.0:
            if not note:
                note = "  (array maybe all zeros)"
            qelvLog.w(line + note, show_func=False)
        elif cos < cos_threshold or note:
            qelvLog.w(line + note, show_func=False)
        else:
            qelvLog.i(line)
    return True


def safe_dump_name(name):
    """A tensor name as the package's own dump files spell it: every "/", ".",
    ":" and ";" made "_", so that a dump never leaves its directory."""
    for ch in ("/", ".", ":", ";"):
        name = name.replace(ch, "_")
    return name


def snapshot_name(name, suffix):
    """The file name of tensor ``name``'s snapshot (``suffix``: ".txt",
    ".jpg"): ``safe_dump_name``'s spelling, and where that changed the name
    or it passes the file systems' 255 bytes, the spelling (cut at a
    character's start) and 12 hex digits of the name's SHA-256, so that
    every tensor name has a file of its own ("a.1" and "a_1" do not share
    one)."""
    import hashlib

    stem = safe_dump_name(name)
    if stem == name and len(os.fsencode(stem + suffix)) <= 255:
        return stem + suffix
    digest = "-" + hashlib.sha256(os.fsencode(name)).hexdigest()[:12]
    while len(os.fsencode(stem + digest + suffix)) > 255:
        stem = stem[:-1]
    return stem + digest + suffix


def absent_module(error, module):
    """True when the ``ImportError`` ``error`` of an import from the package
    module ``qelv.api.<module>`` says that this installation does not have the
    module or the name asked of it. An import error inside an existing module
    (one of its own imports failing) gives False: its cause must show."""
    return error.name in ("qelv.api." + module, "qelv.api")


@contextlib.contextmanager
def environment_set(name, value):
    """Sets the environment variable ``name`` to ``value`` for the ``with``
    block, then puts back what was found (unset stays unset)."""
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = saved


@contextlib.contextmanager
def required_module(module, message):
    """Runs the imports of the ``with`` block from ``qelv.api.<module>``; when
    this installation lacks the module or a name, ``message`` is reported
    through ``qelvLog.e`` (which raises ``ValueError``). Other import errors
    pass on unchanged."""
    try:
        yield
    except ImportError as e:
        if not absent_module(e, module):
            raise
        qelvLog.e(message)
