"""The command line of the scripts a user runs (examples/, bench/, the
tools' scripts): the rule that scripts/args.sh holds for the shell scripts.

``script_arguments(doc, ...)`` is called by a script before it does anything
else. -h or --help prints its usage (the lines of ``doc`` that run it, or
``usage``) and then ``doc``, and ends the process with status 0; an option
it does not take, a word it does not take, a name=value of a name it does
not take or a value of another kind ends it with status 2, the argument
named in one line. Either way nothing else has run. The module imports
nothing heavy, so that --help answers at once.
"""

import os
import sys

__all__ = ["script_arguments", "refuse_argument", "unknown_words", "whole"]


def whole(word):
    """a whole number above 0"""
    return word.isdigit() and int(word) > 0


def _usage(doc, usage, script):
    if usage:
        return [usage] if isinstance(usage, str) else list(usage)
    lines = [line.strip() for line in (doc or "").splitlines() if script in line and ".py" in line]
    return lines or [script]


def refuse_argument(script, usage, arg, takes):
    """Ends the process with status 2, the argument ``arg`` refused in one
    line: what the script ``takes`` and where to read more."""
    sys.stderr.write("{} error: unknown argument {}: it takes {} (usage: {}; {} --help says more)\n".format(
        script, arg, takes, usage, script))
    raise SystemExit(2)


def unknown_words(parser, given, known, what="model"):
    """For a script that parses its command line with argparse: ends the
    process through ``parser.error`` (status 2) at the first of the words
    ``given`` that is not among ``known``, naming the words taken."""
    for word in given:
        if word not in known:
            parser.error("unknown {} {!r}: it takes {}".format(what, word, ", ".join(known)))


def _fits(kind, text):
    """Whether the word ``text`` is of ``kind``: a type (``int``, ``float``,
    ``str``) that reads it, a collection of the words taken, or a test."""
    if isinstance(kind, (list, tuple, set, frozenset)):
        return text in kind
    if kind in (int, float, str):
        try:
            kind(text)
        except ValueError:
            return False
        return True
    return bool(kind(text))


def _kind_words(kind):
    if isinstance(kind, (list, tuple, set, frozenset)):
        return "one of " + ", ".join(sorted(kind))
    return {int: "a whole number", float: "a number", str: "a text"}.get(kind, getattr(kind, "__doc__", None) or
                                                                         "a word")


def script_arguments(doc, argv=None, *, usage=None, words=0, word=str, positions=(), keys=None, options=(),
                     script=None):
    """The arguments of a script's command line (``sys.argv[1:]``, or
    ``argv``), unchanged once checked. ``words``: how many plain words it
    takes (``None``: any number); ``positions``: the kind of each of the
    first plain words, ``word`` the kind of the others (a kind: ``int``,
    ``float``, ``str``, a collection of the words taken or a test of one);
    ``keys``: the names of the name=value words it takes, each with its
    value's kind; ``options``: the options (words beginning with "-") it
    takes besides -h and --help."""
    args = sys.argv[1:] if argv is None else list(argv)
    script = script or os.path.basename(sys.argv[0] or "script")
    lines = _usage(doc, usage, script)
    if any(a in ("-h", "--help") for a in args):
        sys.stdout.write("usage: " + "\n       ".join(lines) + "\n\n" + (doc or "").strip() + "\n")
        raise SystemExit(0)
    keys = dict(keys or {})
    taken = []
    if options:
        taken.append("the options " + ", ".join(options))
    if words is None or words:
        kinds = [_kind_words(k) for k in positions] + ([] if words is not None and words <= len(positions)
                                                       else [_kind_words(word) + " ..."])
        taken.append(("at most {} words: ".format(words) if words is not None else "words: ") + "; ".join(kinds))
    if keys:
        taken.append("name=value words of " + ", ".join(keys))
    takes = ", ".join(taken) or "no arguments"
    plain = 0
    for a in args:
        if a in ("-", "--") or (a.startswith("-") and not _fits(float, a)):
            if a not in options:
                refuse_argument(script, lines[0], a, takes)
            continue
        if "=" in a and keys:
            name, value = a.split("=", 1)
            if name not in keys or not _fits(keys[name], value):
                refuse_argument(script, lines[0], a, takes)
            continue
        kind = positions[plain] if plain < len(positions) else word
        plain += 1
        if (words is not None and plain > words) or not _fits(kind, a):
            refuse_argument(script, lines[0], a, takes)
    return args
