"""The set-up's and the scripts' own writes, through one door, with the
system's Python (it runs before any virtual environment exists, standard
library only). Usage:

  files.py lock FOLDER NAME WAY_OUT
      makes (or finds) the lock file NAME in the lock folder FOLDER, opens it
      (to be read: flock needs no more, so a lock file that another user made
      can be taken too; never waiting on a named pipe) and checks what it
      opened. It prints "PID FD DEVICE:INODE": the caller opens the file it
      holds through /proc/PID/fd/FD, that very file whatever stands at the
      name by then, and closes the standard input it gave this command when
      it has; this command holds the descriptor until then. A refusal prints
      "refused" (the reason on standard error) and likewise waits for the end
      of its standard input. FOLDER is the set-up's own: it is made if missing (every user may
      put locks there; none may remove another's) and is never followed as a
      link. The lock file is a regular file that every user may open, made
      beside and linked in place; a lock that is no regular file of its own
      (a link, a named pipe, a folder) is refused, as is a folder or a file
      that cannot be made, naming it and WAY_OUT.
  files.py read PATH
      prints the start of the file PATH in a folder of the set-up's own (at
      most its first line, and no more than 4 KiB): what the owner line of a
      lock says. Nothing is printed where no regular file stands (a link, a
      named pipe, nothing): such a line only says who waits, and it is never
      read through a link nor waited on as a pipe.
  files.py stamp PATH
      prints the first line of the file PATH (no more than 4 KiB), where a
      regular file stands there: a stamp the set-up wrote, compared with
      what it should be. The folder is the caller's (a link there is
      followed); the file is never read through a link nor waited on as a
      named pipe: nothing is printed for those, and the step runs again.
  files.py put PATH [--own-folder]
      standard input into PATH: written beside it and renamed in place, so a
      reader never sees it in part; what stands at PATH is replaced only when
      it is a regular file (never through a link, never onto a pipe or a
      device). With --own-folder the folder of PATH is the set-up's own and is
      not followed as a link.

  files.py shown TEXT
      prints TEXT as the toolkit's lines write a name (qelv/api/quoting.py,
      without its quotes): what would break the line, hide itself or change
      what it reads (a line break, an escape sequence) as its escape. The
      set-up's lines that show another process's command line or output
      file go through it.

A command whose output's reader has ended (a set-up that stopped while it
ran) ends with status 1 and says nothing. A refusal is one line on standard error, "[setup] error: ..." (or the prefix
of QELV_FILES_SAY), its names written as "shown" writes them, and status 1."""
import errno
import os
import stat
import sys

SAY = os.environ.get("QELV_FILES_SAY", "[setup]")


class Refused(Exception):
    pass


def shown(text):
    """``text`` by the toolkit's quoting rule (qelv/api/quoting.py, loaded by
    its path: the package itself needs an environment), without its
    quotes."""
    import importlib.util

    if not _QUOTING:
        spec = importlib.util.spec_from_file_location(
            "qelv_quoting", os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "qelv",
                                         "api", "quoting.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _QUOTING.append(module.quoted)
    return _QUOTING[0](text)[1:-1]


_QUOTING = []


def _kind(mode):
    for test, what in ((stat.S_ISREG, "a regular file"), (stat.S_ISLNK, "a symbolic link"), (stat.S_ISFIFO, "a named pipe"),
                       (stat.S_ISDIR, "a folder"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return what
    return "no regular file"


def _reason(err):
    return os.strerror(err.errno) if err.errno else str(err)


def open_folder(path, own):
    """A descriptor on the folder ``path``; ``own``: the set-up's own folder,
    made if missing (sticky, open to every user) and never a link."""
    flags = os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0)
    if own:
        flags |= os.O_NOFOLLOW
        try:
            os.mkdir(path, 0o777)
            made = True
        except FileExistsError:
            made = False
        except OSError as err:
            raise Refused("cannot make the folder {}: {}".format(path, _reason(err)))
    try:
        fd = os.open(path, flags)
    except OSError as err:
        if err.errno in (errno.ELOOP, errno.ENOTDIR):
            try:
                what = _kind(os.lstat(path).st_mode)
            except OSError:
                what = "no folder"
            raise Refused("{} is {}, not a folder of the set-up".format(path, what))
        raise Refused("cannot open the folder {}: {}".format(path, _reason(err)))
    if own and made:
        try:
            os.fchmod(fd, 0o1777)
        except OSError:
            pass
    if own:
        # A folder that others may write without the sticky bit lets them
        # swap a lock under its user: one of our own gets the bit, another's
        # that every user may write is refused.
        st = os.fstat(fd)
        if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
            try:
                if st.st_uid != os.geteuid():
                    raise PermissionError
                os.fchmod(fd, stat.S_IMODE(st.st_mode) | stat.S_ISVTX)
            except OSError:
                if st.st_mode & 0o002:
                    os.close(fd)
                    raise Refused("{} may be written by every user but lacks the sticky bit: any of them could "
                                  "swap its files".format(path))
    return fd


def _temporary(dfd, name):
    for n in range(100):
        tmp = ".{}.{}-{}.part".format(name, os.getpid(), n)
        try:
            return tmp, os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                0o644, dir_fd=dfd)
        except FileExistsError:
            continue
    raise Refused("cannot make a file beside {}".format(name))


def _standing(dfd, name):
    """The status of what stands at ``name`` (None: nothing)."""
    try:
        return os.stat(name, dir_fd=dfd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def put_in_place(dfd, name, data, path, mode=0o644):
    """``data`` as the file ``name`` of the folder ``dfd``, written beside and
    renamed in place; only a regular file is replaced."""
    st = _standing(dfd, name)
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise Refused("{} is {}: it is left as it is".format(path, _kind(st.st_mode)))
    try:
        tmp, fd = _temporary(dfd, name)
    except OSError as err:
        raise Refused("cannot write {}: {}".format(path, _reason(err)))
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fchmod(fd, mode)
        os.close(fd)
        fd = -1
        now = _standing(dfd, name)
        if now is not None and not stat.S_ISREG(now.st_mode):
            raise Refused("{} is {}: it is left as it is".format(path, _kind(now.st_mode)))
        os.rename(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd)
    except OSError as err:
        raise Refused("cannot write {}: {}".format(path, _reason(err)))
    finally:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp, dir_fd=dfd)
        except OSError:
            pass


def make_lock(dfd, name, path):
    """An empty lock file ``name``, open to every user, made beside and linked
    in place: one that another set-up made in between stands."""
    try:
        tmp, fd = _temporary(dfd, name)
    except OSError as err:
        raise Refused("cannot make the lock {}: {}".format(path, _reason(err)))
    try:
        os.fchmod(fd, 0o666)
        os.close(fd)
        fd = -1
        os.link(tmp, name, src_dir_fd=dfd, dst_dir_fd=dfd, follow_symlinks=False)
    except FileExistsError:
        pass
    except OSError as err:
        raise Refused("cannot make the lock {}: {}".format(path, _reason(err)))
    finally:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp, dir_fd=dfd)
        except OSError:
            pass


def lock(folder, name, way_out):
    path = os.path.join(folder, name)
    try:
        dfd = open_folder(folder, own=True)
        try:
            st = _standing(dfd, name)
            if st is None:
                make_lock(dfd, name, path)
                st = _standing(dfd, name)
            if st is None or not stat.S_ISREG(st.st_mode):
                raise Refused("the lock {} is {}".format(path, "gone" if st is None else _kind(st.st_mode)))
            # Open to be read: a lock file another user made can be taken too.
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
            except OSError as err:
                raise Refused("the lock {} cannot be opened: {}".format(path, _reason(err)))
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                os.close(fd)
                raise Refused("the lock {} is {}".format(path, _kind(st.st_mode)))
        finally:
            os.close(dfd)
    except Refused as err:
        _held_until_told("refused")
        raise Refused("{}; {}".format(err, way_out))
    try:
        _held_until_told("{} {} {}:{}".format(os.getpid(), fd, st.st_dev, st.st_ino))
    finally:
        os.close(fd)


def _held_until_told(line):
    """Prints ``line`` and waits for the end of standard input: the caller's
    word that it has opened what this process holds."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    while sys.stdin.buffer.read(4096):
        pass


def put(path, own_folder):
    folder, name = os.path.split(os.path.abspath(path))
    data = sys.stdin.buffer.read()
    dfd = open_folder(folder, own=own_folder)
    try:
        put_in_place(dfd, name, data, path)
    finally:
        os.close(dfd)


def read(path, follow_folder=False):
    folder, name = os.path.split(os.path.abspath(path))
    flags = os.O_RDONLY | os.O_DIRECTORY | getattr(os, "O_CLOEXEC", 0) | (0 if follow_folder else os.O_NOFOLLOW)
    try:
        dfd = os.open(folder, flags)
    except OSError:
        return
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=dfd)
    except OSError:
        return
    finally:
        os.close(dfd)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return
        data = os.read(fd, 4096)
    except OSError:
        return
    finally:
        os.close(fd)
    line = data.split(b"\n", 1)[0].decode("utf-8", "replace")
    sys.stdout.write("".join(c if c.isprintable() else "?" for c in line) + "\n")


def main(argv):
    try:
        if argv[:1] in (["-h"], ["--help"]):
            sys.stdout.write(__doc__)
        elif len(argv) == 4 and argv[0] == "lock":
            lock(*argv[1:])
        elif len(argv) == 2 and argv[0] in ("read", "stamp"):
            read(argv[1], follow_folder=argv[0] == "stamp")
        elif argv[:1] == ["put"] and len(argv) in (2, 3) and argv[2:] in ([], ["--own-folder"]):
            put(argv[1], own_folder=len(argv) == 3)
        elif len(argv) == 2 and argv[0] == "shown":
            sys.stdout.write(shown(argv[1]) + "\n")
        else:
            sys.stderr.write("{} error: files.py does not take the arguments {}\n\n".format(SAY, " ".join(argv)))
            sys.stderr.write(__doc__)
            return 2
        # The answer is handed on here, where a reader that has ended is
        # met, not in the flush at exit (standard output is buffered where
        # PYTHONUNBUFFERED is not set).
        sys.stdout.flush()
    except Refused as err:
        sys.stderr.write("{} error: {}\n".format(SAY, shown(str(err))))
        return 1
    except KeyboardInterrupt:
        # (the set-up that ran this says that it was interrupted)
        return 130
    except BrokenPipeError:
        # The reader of this command's output has ended (a background step
        # of a set-up that stopped): there is no one left to tell. What is
        # still buffered goes nowhere, so that the flush at exit fails not.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
