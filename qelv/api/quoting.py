"""The one quoting rule of the toolkit's lines: a name (a path, a tensor's
name, any text of a user's) in a message line, written so that it can
neither break the line, nor hide itself, nor change what the line reads.
Standard library only: the set-up's scripts load this file by its path
before any environment of the toolkit exists."""

import os

__all__ = ["quoted", "shown_line"]


def quoted(name):
    """``name`` (a path or any text of a user's) between single quotes as a
    message line shows it: a character that would break the line, hide
    itself or change what the line reads (control characters, line and
    paragraph separators, format characters such as a byte-order mark or a
    zero-width space, a byte that is no UTF-8) is written as its escape
    (\\n, \\x0c, \\u2028, \\ufeff ...), a backslash doubled where one
    is written."""
    return "'" + _escaped(name, True) + "'"


def shown_line(text):
    """``text`` (a whole line) as a message line shows it: what ``quoted``
    escapes written as its escape, without quotes and with every backslash
    as it stands, so that a name quoted in it reads as ``quoted`` wrote it."""
    return _escaped(text, False)


def _escaped(name, double):
    import unicodedata

    text = os.fsdecode(name) if isinstance(name, (bytes, os.PathLike)) else str(name)
    out = []
    escaped = False
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            # A byte that is no UTF-8, as os.fsdecode keeps it.
            out.append("\\x{:02x}".format(code - 0xDC00))
            escaped = True
        elif unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn"):
            out.append(ch.encode("unicode_escape").decode("ascii") if code < 0x100 else
                       "\\u{:04x}".format(code) if code < 0x10000 else "\\U{:08x}".format(code))
            escaped = True
        else:
            out.append(ch)
    if escaped and double:
        out = [c if c != "\\" else "\\\\" for c in out]
    return "".join(out)
