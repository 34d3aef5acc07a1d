"""The package-wide logger.

Every module that logs imports ``QELVLog`` as ``qelvLog`` and uses its static
methods: ``d``, ``i`` and ``w`` log a debug, info or warning line, ``n`` an info line
that the warnings level (a session's default) shows too, ``p`` prints a
plain line on standard output and ``e`` reports a failed check (one error
line) and raises ``QELVError`` (a ``ValueError``).

Lines look like ``"<level> <message>"`` where the level is a bold red ``E``, a
bold yellow ``W``, ``I`` or ``D``; the colours are written only where standard
error is a terminal. The starting level of standard error comes from
``QELV_LOG_LEVEL`` ("ERROR", "WARN", "INFO" or "DEBUG" in any letter case, read
once at import; another value is refused in a warning line, which names these,
and is read as unset).

The level letters are produced by this logger's own formatter: the logging
module's process-wide level-name tables are left alone, so other libraries of
the process keep their level names and ``setLevel("INFO")`` keeps working.
"""

import contextlib
import logging
import os
import re
import sys
import threading

__all__ = ["QELVError", "QELVLog", "qelvLog", "report_caught", "set_log_level_and_file_path", "shown",
           "warnings_once"]

_ESC = "\x1b"
_RED = _ESC + "[1;31m"
_YELLOW = _ESC + "[1;33m"
_END = _ESC + "[0m"

# A release build is the compiled extension; from source the caller's frame
# lies one level further out.
file_suffix = os.path.splitext(os.path.basename(__file__))[1]
release = file_suffix == ".so"

_ERROR = 40
# A line that the warnings level (a session's default) shows beside them, not counted as
# a warning (``n``): what a step says of its own result.
_NOTE = 31
_WARN = 30
_INFO = 20
_DEBUG = 10

# Printed level names of this logger, by level number.
_LEVEL_NAMES = {
    _ERROR: _RED + "E" + _END,
    _WARN: _YELLOW + "W" + _END,
    _NOTE: "I",
    _INFO: "I",
    _DEBUG: "D",
}
# Letter to level number.
_LEVEL_LETTERS = {"E": _ERROR, "W": _WARN, "I": _INFO, "D": _DEBUG}

_LOG_LEVEL = {"ERROR": "E", "WARN": "W", "INFO": "I", "DEBUG": "D"}

_CURRENT_LOG_LEVEL = _ERROR
_log_level = os.environ.get("QELV_LOG_LEVEL")
if _log_level is not None:
    # The compiler library reads the names of this variable in any letter
    # case too.
    _log_level = _log_level.upper() if _log_level.upper() in _LOG_LEVEL else _log_level
if _log_level in _LOG_LEVEL:
    _CURRENT_LOG_LEVEL = _LEVEL_LETTERS[_LOG_LEVEL[_log_level]]

_FORMAT = "%(levelname)s %(message)s"

# Per thread: the warnings already logged inside a ``warnings_once`` block.
_seen = threading.local()


class _QELVFormatter(logging.Formatter):
    """``"%(levelname)s %(message)s"`` with this package's level names."""

    def __init__(self):
        super().__init__(_FORMAT)

    def format(self, record):
        saved = record.levelname
        record.levelname = _LEVEL_NAMES.get(record.levelno, saved)
        try:
            return super().format(record)
        finally:
            record.levelname = saved


class _PlainFormatter(_QELVFormatter):
    """The same lines as plain text (a log file): no terminal colour codes."""

    def format(self, record):
        return _COLOURS.sub("", super().format(record))


_COLOURS = re.compile(r"\x1b\[[0-9;]*m")


class _TerminalHandler(logging.StreamHandler):
    """Standard error: the lines with their colours on a terminal, as plain
    text into a file or a pipe."""

    def format(self, record):
        text = super().format(record)
        isatty = getattr(self.stream, "isatty", None)
        try:
            if isatty is not None and isatty():
                return text
        except ValueError:
            pass
        return _COLOURS.sub("", text)


class _LogFile(logging.FileHandler):
    """The log file, put in place by the writers' door (``write_file``): a
    new regular file of the toolkit's own at the name, never written
    through a link there, never onto a FIFO, device or folder, nor over a
    file that the session read; its lines go through the descriptor that
    made it, opened once. A line that reaches it after ``close`` (at the
    interpreter's exit, say) is dropped: the file is let go, never opened
    again by its name."""

    def __init__(self, path):
        super().__init__(path, mode="a", encoding="utf-8", delay=True)
        self._fd = _utils.write_file(path, lambda f: None, keep=True)
        self.stream = self._open()

    def _open(self):
        return os.fdopen(os.dup(self._fd), "a", encoding="utf-8")

    def emit(self, record):
        if self.stream is None and getattr(self, "_fd", None) is None:
            return
        super().emit(record)

    def close(self):
        super().close()
        fd, self._fd = getattr(self, "_fd", None), None
        if fd is not None:
            os.close(fd)


def _lines(msg):
    """The text of a message as the log writes it, by the rule of the error
    line: what would break a line, hide itself or change what it reads (a
    line break, an escape sequence, from a model's tensor name or a path)
    is written as its escape (``quoting.shown_line``: a name quoted in it
    reads as ``quoted`` wrote it). A message of several
    lines is a tuple or list of them: each is escaped so, and they are
    joined by line breaks (the later ones indented by their own spaces)."""
    if isinstance(msg, (tuple, list)):
        return "\n".join(_lines(part) for part in msg)
    text = msg if isinstance(msg, str) else str(msg)
    return text if text.isprintable() else _shown_line(text)


def _caller_name():
    """Name of the function that called ``w`` or ``e`` (the method calling this
    helper). From source that frame lies two levels out (helper, method,
    caller). The release build keeps no frames of its own functions, so there
    the innermost frame on the stack is already the interpreted caller."""
    try:
        return sys._getframe(0 if release else 2).f_code.co_name
    except ValueError:
        return ""


class QELVError(ValueError):
    """A failed check of the toolkit: its message has been logged and says
    what is wrong. An error of another kind that reaches a public method is
    one that no check of the toolkit foresaw."""


class QELVLog:
    inited = False
    n_warn = 0
    logger = None
    h_stdout = None

    if not inited:
        logger = logging.getLogger("qelvLogger")
        logger.setLevel(_DEBUG)
        logger.propagate = False
        h_stdout = _TerminalHandler(sys.stderr)
        h_stdout.setLevel(_CURRENT_LOG_LEVEL)
        h_stdout.setFormatter(_QELVFormatter())
        logger.addHandler(h_stdout)
        if _log_level not in _LOG_LEVEL and _log_level:
            # Shown whatever the level: the setting meant to choose it is the
            # one refused.
            h_stdout.handle(logger.makeRecord(
                logger.name, _WARN, __file__, 0, _YELLOW + "QELV_LOG_LEVEL {} is not a level: it takes ERROR, WARN, "
                "INFO or DEBUG, and is read as unset (errors only, warnings too once a session starts)".format(repr(_log_level[:40]))
                + _END, None, None))
        inited = True

    @staticmethod
    def reset_log_level_and_file_path(level, file_path):
        """Sets the level of standard error and, given a path, appends the same
        lines to that log file at the same level. A file keeps one handler of
        this logger: configuring the same file again replaces its handler by a
        new one at the new level, reopened on the file as it now is (so that a
        log file emptied, removed or replaced in between gets the lines)."""
        QELVLog.h_stdout.setLevel(level)
        if file_path is None:
            return
        target = os.path.abspath(file_path)
        handler = _LogFile(file_path)
        for h in list(QELVLog.logger.handlers):
            if isinstance(h, logging.FileHandler) and h.baseFilename == target:
                QELVLog.logger.removeHandler(h)
                h.close()
        handler.setLevel(level)
        handler.setFormatter(_PlainFormatter())
        QELVLog.logger.addHandler(handler)

    @staticmethod
    def p(msg):
        sys.stdout.write("%s\n" % (msg,))
        sys.stdout.flush()

    @staticmethod
    def i(msg):
        if QELVLog.logger.isEnabledFor(_INFO):
            QELVLog.logger.log(_INFO, _lines(msg))

    @staticmethod
    def n(msg):
        """An informational line that the default level shows too."""
        if QELVLog.logger.isEnabledFor(_NOTE):
            QELVLog.logger.log(_NOTE, _lines(msg))

    @staticmethod
    def d(msg):
        if QELVLog.logger.isEnabledFor(_DEBUG):
            QELVLog.logger.log(_DEBUG, _lines(msg))

    @staticmethod
    def w(msg, show_func=True, highlight=False):
        seen = getattr(_seen, "messages", None)
        if seen is not None:
            if msg in seen:
                return
            seen.add(msg)
        color_start = _RED if highlight else _YELLOW
        func_name = ""
        if show_func:
            func_name = _caller_name() + ": "
        if not isinstance(msg, (str, tuple, list)):
            raise TypeError("a warning is a text, not {}".format(type(msg).__name__))
        QELVLog.logger.log(_WARN, color_start + func_name + _lines(msg) + _END)
        QELVLog.n_warn += 1

    @staticmethod
    def e(msg, _abort=True, show_func=True):
        """Logs ``msg`` as an error line with the caller's name in front (none
        when ``show_func`` is false) and, unless ``_abort`` is false, raises
        ``QELVError(msg)`` (a ``ValueError``): a refusal is that one line.
        What would break or change that line (a name from a model or a
        file that holds a line break or an escape sequence, a compiler
        error that quotes one) is shown as its escape. The count of
        warnings starts again at each raised report."""
        prefix = _caller_name() + ": " if show_func else ""
        QELVLog.logger.log(_ERROR, _RED + prefix + _lines(msg) + _END)
        if not _abort:
            return None
        QELVLog.n_warn = 0
        raise QELVError(msg)


qelvLog = QELVLog


def report_caught(msg):
    """Reports, in the handler of a failed step, that the step failed: an
    error line with the caller's name in front, unless the failure being
    handled is a refusal of the toolkit's own (a ``QELVError``), whose line
    has said what is wrong; then the debug log alone gets it."""
    if isinstance(sys.exc_info()[1], QELVError):
        QELVLog.logger.log(_DEBUG, _caller_name() + ": " + _lines(msg))
    else:
        QELVLog.logger.log(_ERROR, _RED + _caller_name() + ": " + _lines(msg) + _END)


@contextlib.contextmanager
def warnings_once():
    """Inside the block a warning of the same text as one logged before in
    it (on this thread) is not logged again, for loops that try many
    candidates of one thing. Blocks nest; each has its own record."""
    outer = getattr(_seen, "messages", None)
    _seen.messages = set()
    try:
        yield
    finally:
        _seen.messages = outer


def set_log_level_and_file_path(verbose, log_file):
    """Entry point for the front module and user scripts.

    ``"debug"``: level DEBUG, and ``log_file`` (emptied first) gets every line
    (as plain text: no colour codes); another text: nothing changes; a true
    non-text value: level INFO with the log file; a false one: level WARN
    (ERROR where QELV_LOG_LEVEL says so) and no log file. Also sets
    ``TRANSFER_LOG_LEVEL`` and ``TF_CPP_MIN_LOG_LEVEL`` for the transfer proxy
    and TensorFlow. Returns ``QELVLog``.
    """
    def _verbose_to(level):
        try:
            # The log file is made empty (a new file in place) and opened
            # once, by the writers' door.
            QELVLog.reset_log_level_and_file_path(level, log_file)
        except (OSError, ValueError) as err:
            # The session goes on, its lines on standard error alone (a
            # name that no file can have, such as one holding a NUL, too).
            if not getattr(err, "refusal", None):
                QELVLog.e("The log file {} cannot be written: {}!".format(
                    _utils.quoted(log_file), getattr(err, "strerror", None) or err), False)
            QELVLog.e("The log file {} is not used: the lines go to standard error alone.".format(
                _utils.quoted(log_file)), False)
        os.environ["TRANSFER_LOG_LEVEL"] = "5"
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "0"

    if isinstance(verbose, str):
        if verbose == "debug":
            _verbose_to(_DEBUG)
    elif verbose:
        _verbose_to(_INFO)
    else:
        # Warnings, unless QELV_LOG_LEVEL asks for errors only.
        QELVLog.reset_log_level_and_file_path(max(_WARN, _CURRENT_LOG_LEVEL if _log_level in _LOG_LEVEL else _WARN),
                                              None)
        os.environ["TRANSFER_LOG_LEVEL"] = "2"
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "1"

    if len(QELVLog.logger.handlers) > 1:
        for h in list(QELVLog.logger.handlers):
            if h.level == 50:
                QELVLog.logger.removeHandler(h)
                if isinstance(h, logging.FileHandler):
                    h.close()
    return QELVLog


# The most characters of a user's value that a message shows.
SHOWN_CHARS = 300


class _Full(Exception):
    pass


def shown_error(err, limit=SHOWN_CHARS):
    """An exception for a message: an ``OSError`` by its reason and the
    path(s) it names (its ``repr`` names neither), anything else as
    ``shown``."""
    if isinstance(err, OSError) and err.filename is not None:
        text = "{}: {}".format(err.strerror or type(err).__name__, shown(os.fsdecode(err.filename), limit))
        if err.filename2 is not None:
            text += " -> {}".format(shown(os.fsdecode(err.filename2), limit))
        return text
    return shown(err, limit)


def shown(value, limit=SHOWN_CHARS, plain=False):
    """The ``repr`` form of ``value`` (a value read from a user's file or
    given as an argument) for a message, cut after about ``limit``
    characters; with ``plain`` a text stands as itself, unquoted (a name
    that a message quotes), a character that would break or change the line
    escaped as ``qelv_utils.quoted`` writes it. Containers are walked only as far as the text
    reaches, never whole: a YAML document of a few KB whose aliases share
    its lists holds 10^9 leaves. A cut text ends in "..." and names the size
    of the value."""
    if plain and isinstance(value, str) and len(value) <= limit:
        from qelv.api.qelv_utils import quoted

        return quoted(value)[1:-1]
    parts = []
    left = [limit]

    def put(text):
        if left[0] <= 0:
            raise _Full
        parts.append(text)
        left[0] -= len(text)

    def items(opening, closing, seq, pair=False):
        put(opening)
        for i, item in enumerate(seq):
            if i:
                put(", ")
            if pair:
                walk(item[0])
                put(": ")
                walk(item[1])
            else:
                walk(item)
        if closing == ")" and len(seq) == 1:
            put(",")
        put(closing)

    def walk(v):
        if isinstance(v, dict):
            items("{", "}", v.items(), pair=True)
        elif isinstance(v, (list, tuple)):
            items("[", "]", v) if isinstance(v, list) else items("(", ")", v)
        elif isinstance(v, (set, frozenset)):
            items("{", "}", v) if v else put("set()")
        elif plain and v is value and isinstance(v, str):
            put(v[:left[0]])
            raise _Full
        elif isinstance(v, (str, bytes, bytearray)):
            if len(v) <= left[0]:
                put(repr(v))
            else:
                put(repr(v[:max(left[0], 0)])[:left[0]])
                raise _Full
        elif isinstance(v, int) and v.bit_length() > 64:
            put("<an integer of {} bits>".format(v.bit_length()))
        else:
            put(repr(v))

    try:
        walk(value)
        text = "".join(parts)
        if len(text) <= limit:
            return text
    except _Full:
        text = "".join(parts)
    except RecursionError:
        text = "".join(parts[:limit])
    # The kind of a subclass (a YAML reader's mapping or list) is its base's.
    kind = next((k for k in (str, bytes, bytearray, dict, list, tuple, set, frozenset) if isinstance(value, k)),
                None)
    size = ""
    if kind is not None:
        unit = "character" if kind is str else "byte" if kind in (bytes, bytearray) else "item"
        size = " ({} of {} {}{})".format("a text" if kind is str else "a " + kind.__name__, len(value), unit,
                                        "" if len(value) == 1 else "s")
    return text[:limit] + "..." + size


# The utilities report through this logger, and the error line writes a
# user's text as their quoted does: the module is bound here once, so that a
# report reads it whatever stands under its name later (a test's stand-in).
from qelv.api import qelv_utils as _utils  # noqa: E402
from qelv.api.quoting import shown_line as _shown_line  # noqa: E402
