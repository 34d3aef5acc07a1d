"""Tests of the package logger. The level is read from QELV_LOG_LEVEL at import
and the logger is process-wide, so each case runs in a fresh interpreter,
whose standard error is a terminal unless a case says otherwise."""

import json
import os
import pty
import re
import stat
import subprocess
import sys
import textwrap

import pytest

R = "\x1b[1;31m"
Y = "\x1b[1;33m"
END = "\x1b[0m"
E_ = R + "E" + END + " "
W_ = Y + "W" + END + " "

def _child(code, level=None, cwd=None, terminal=True):
    """Runs ``code`` in a new interpreter whose standard error is a terminal
    (else a pipe); returns (stdout, stderr) as text."""
    env = dict(os.environ)
    for var in ("QELV_LOG_LEVEL", "TRANSFER_LOG_LEVEL", "TF_CPP_MIN_LOG_LEVEL"):
        env.pop(var, None)
    if level is not None:
        env["QELV_LOG_LEVEL"] = level
    argv = [sys.executable, "-c", textwrap.dedent(code)]
    if not terminal:
        proc = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, timeout=120)
        assert proc.returncode == 0, proc.stderr.decode()
        return proc.stdout.decode(), proc.stderr.decode()
    main, side = pty.openpty()
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=side)
    finally:
        os.close(side)
    said = b""
    try:
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            said += chunk
    finally:
        os.close(main)
    out = proc.stdout.read()
    proc.stdout.close()
    assert proc.wait(timeout=120) == 0, said.decode()
    # A terminal ends its lines in CR LF.
    return out.decode(), said.decode().replace("\r\n", "\n")


LEVELS_SCRIPT = """
    from qelv.api.qelv_log import qelvLog

    def load():
        qelvLog.d("dmsg")
        qelvLog.i("imsg")
        qelvLog.w("wmsg")
        qelvLog.w("hmsg", highlight=True)
        qelvLog.w(msg="nmsg", show_func=False)
        qelvLog.n("note")

    def check():
        try:
            qelvLog.e("emsg")
        except ValueError as ex:
            qelvLog.p("raised %r n_warn=%d" % (ex.args, qelvLog.n_warn))

    load()
    qelvLog.p("n_warn=%d" % qelvLog.n_warn)
    check()
"""


@pytest.mark.parametrize("env_value,level", [
    (None, 40), ("ERROR", 40), ("WARN", 30), ("INFO", 20), ("DEBUG", 10),
    ("debug", 10), ("Info", 20), ("warn", 30), ("error", 40), ("", 40),
    ("WARNING", None), ("bogus", None),
])
def test_line_formats_per_level(env_value, level):
    """A level is named in any letter case; another value is refused in a
    line that names the levels, and is read as unset: errors only are shown
    (a session's verbose then chooses, as it does when the setting is unset)."""
    out, err = _child(LEVELS_SCRIPT, env_value)
    expected = ""
    if level is None:
        expected += (W_ + Y + "QELV_LOG_LEVEL '{}' is not a level: it takes ERROR, WARN, INFO or DEBUG, and is read "
                     "as unset (errors only, warnings too once a session starts)".format(env_value) + END + "\n")
        level = 40
    if level <= 10:
        expected += "D dmsg\n"
    if level <= 20:
        expected += "I imsg\n"
    if level <= 30:
        expected += (W_ + Y + "load: wmsg" + END + "\n"
                     + W_ + R + "load: hmsg" + END + "\n"
                     + W_ + Y + "nmsg" + END + "\n"
                     # A step's own result: shown beside the warnings, not counted.
                     + "I note\n")
    # A report is its one line.
    expected += E_ + R + "check: emsg" + END + "\n"
    assert err == expected
    # Warnings are counted whether shown or not; the report resets the count.
    assert out == "n_warn=3\nraised ('emsg',) n_warn=0\n"


@pytest.mark.parametrize("env_value", ["DEBUG", "bogus"])
def test_a_pipe_gets_the_lines_without_colour_codes(env_value):
    _, on_terminal = _child(LEVELS_SCRIPT, env_value)
    out, err = _child(LEVELS_SCRIPT, env_value, terminal=False)
    assert "\x1b" in on_terminal and "\x1b" not in err
    assert err == _plain(on_terminal) and out == "n_warn=3\nraised ('emsg',) n_warn=0\n"


def test_an_error_report_is_one_line_with_or_without_abort():
    out, err = _child("""
        from qelv.api.qelv_log import qelvLog
        def step():
            assert qelvLog.e("soft", _abort=False) is None
            qelvLog.p("after soft n_warn=%d" % qelvLog.n_warn)
            for msg in ("first", "second"):
                try:
                    qelvLog.e(msg)
                except ValueError:
                    pass
                qelvLog.w("x", show_func=False)
        qelvLog.w("before", show_func=False)
        step()
        qelvLog.p("end n_warn=%d" % qelvLog.n_warn)
    """, "INFO")
    assert err == (
        W_ + Y + "before" + END + "\n"
        + E_ + R + "step: soft" + END + "\n"
        + E_ + R + "step: first" + END + "\n"
        + W_ + Y + "x" + END + "\n"
        + E_ + R + "step: second" + END + "\n"
        + W_ + Y + "x" + END + "\n")
    assert out == "after soft n_warn=1\nend n_warn=1\n"
    # No warnings counted: no count is said.
    _, err = _child("""
        from qelv.api.qelv_log import qelvLog
        try:
            qelvLog.e("boom")
        except ValueError:
            pass
    """, "INFO")
    assert err == E_ + R + "<module>: boom" + END + "\n"


def test_error_without_suite_metadata_still_raises():
    out, err = _child("""
        import importlib.metadata as md
        def missing(name):
            raise md.PackageNotFoundError(name)
        md.version = missing
        from qelv.api.qelv_log import qelvLog
        def f():
            qelvLog.e("no version")
        try:
            f()
        except ValueError as ex:
            print(ex.args)
    """)
    assert err == E_ + R + "f: no version" + END + "\n"
    assert out == "('no version',)\n"


def test_print_and_warning_argument_errors(tmp_path):
    log = tmp_path / "log.txt"
    out, err = _child("""
        import io, sys
        from qelv.api import qelv_log
        from qelv.api.qelv_log import qelvLog, QELVLog
        qelvLog.reset_log_level_and_file_path(10, {log!r})
        qelvLog.p("plain")
        qelvLog.p(12)
        qelvLog.i(3.5)
        try:
            qelvLog.w(5)
        except TypeError:
            qelvLog.p("type error n_warn=%d" % qelvLog.n_warn)
        # A stream put in place after the import is not followed.
        sys.stderr = io.StringIO()
        qelvLog.d("still on the real stderr")
        captured = sys.stderr.getvalue()
        sys.stderr = sys.__stderr__
        qelvLog.p("captured=%r release=%r suffix=%r" % (captured, qelv_log.release, qelv_log.file_suffix))
        qelvLog.p("order=%r" % [n for n in vars(QELVLog) if not n.startswith("__")])
    """.format(log=str(log)))
    assert out == ("plain\n12\ntype error n_warn=0\n"
                   "captured='' release=False suffix='.py'\n"
                   "order=['inited', 'n_warn', 'logger', 'h_stdout', "
                   "'reset_log_level_and_file_path', 'p', 'i', 'n', 'd', 'w', 'e']\n")
    assert err == "I 3.5\nD still on the real stderr\n"
    assert log.read_text() == "I 3.5\nD still on the real stderr\n"


def test_other_libraries_keep_level_names():
    out, err = _child("""
        import logging, sys
        import qelv.api.qelv_log
        from qelv.api.qelv_log import qelvLog
        lg = logging.getLogger("x")
        lg.setLevel("INFO")
        lg.propagate = False
        h = logging.StreamHandler(sys.stdout)
        h.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        lg.addHandler(h)
        lg.debug("hidden")
        lg.info("hello")
        lg.warning("careful")
        lg.error("bad")
        lg.critical("worse")
        print(lg.level, logging.getLevelName(20), logging.getLevelName("WARNING"),
              logging.getLevelName(50))
        logging.getLogger("y").setLevel("DEBUG")
        qelvLog.w("ours", show_func=False)
        qelvLog.e("ours too", _abort=False)
    """, "WARN")
    assert out == "INFO hello\nWARNING careful\nERROR bad\nCRITICAL worse\n20 INFO 30 CRITICAL\n"
    assert err == W_ + Y + "ours" + END + "\n" + E_ + R + "<module>: ours too" + END + "\n"


CONFIG_SCRIPT = """
    import json, logging, os
    from qelv.api.qelv_log import QELVLog, qelvLog, set_log_level_and_file_path

    def state():
        return {{
            "stream": QELVLog.h_stdout.level,
            "files": [(os.path.basename(h.baseFilename), h.level) for h in QELVLog.logger.handlers
                      if isinstance(h, logging.FileHandler)],
            "handlers": len(QELVLog.logger.handlers),
            "transfer": os.environ.get("TRANSFER_LOG_LEVEL"),
            "tf": os.environ.get("TF_CPP_MIN_LOG_LEVEL"),
        }}

    def all_levels(tag):
        qelvLog.d(tag + "d")
        qelvLog.i(tag + "i")
        qelvLog.w(tag + "w", show_func=False)
        qelvLog.n(tag + "n")
        qelvLog.e(tag + "e", _abort=False)

    results = []
    for verbose, log_file in {calls}:
        ret = set_log_level_and_file_path(verbose, log_file)
        assert ret is QELVLog
        all_levels(str(verbose))
        results.append(state())
    print(json.dumps(results))
"""


def _plain(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


def _lines(tag, level):
    lines = []
    if level <= 10:
        lines.append("D {}d\n".format(tag))
    if level <= 20:
        lines.append("I {}i\n".format(tag))
    if level <= 30:
        lines.append(W_ + Y + tag + "w" + END + "\n")
        lines.append("I {}n\n".format(tag))
    lines.append(E_ + R + "all_levels: " + tag + "e" + END + "\n")
    return "".join(lines)


@pytest.mark.parametrize("verbose,level,env", [
    ("debug", 10, ("5", "0")),
    (True, 20, ("5", "0")),
    (1, 20, ("5", "0")),
])
def test_set_log_level_with_log_file(tmp_path, verbose, level, env):
    log = tmp_path / "run.log"
    log.write_text("stale content\n")
    out, err = _child(CONFIG_SCRIPT.format(calls=[(verbose, "run.log")]), cwd=tmp_path)
    (state,) = json.loads(out)
    assert state == {"stream": level, "files": [["run.log", level]], "handlers": 2,
                     "transfer": env[0], "tf": env[1]}
    assert err == _lines(str(verbose), level)
    # The file was emptied first and gets the same lines, as plain text.
    assert log.read_text() == _plain(err)
    assert re.search(r"^E all_levels: {}e$".format(verbose), log.read_text(), re.M)


@pytest.mark.parametrize("verbose,log_file,expected", [
    (True, None, {"stream": 20, "transfer": "5", "tf": "0"}),
    (False, "run.log", {"stream": 30, "transfer": "2", "tf": "1"}),
    (None, "run.log", {"stream": 30, "transfer": "2", "tf": "1"}),
    (0, None, {"stream": 30, "transfer": "2", "tf": "1"}),
    ("info", "run.log", {"stream": 40, "transfer": None, "tf": None}),
    ("", "run.log", {"stream": 40, "transfer": None, "tf": None}),
    ("DEBUG", "run.log", {"stream": 40, "transfer": None, "tf": None}),
])
def test_set_log_level_without_log_file(tmp_path, verbose, log_file, expected):
    out, err = _child(CONFIG_SCRIPT.format(calls=[(verbose, log_file)]), cwd=tmp_path)
    (state,) = json.loads(out)
    assert state == dict(expected, files=[], handlers=1)
    assert err == _lines(str(verbose), expected["stream"])
    assert not (tmp_path / "run.log").exists()


@pytest.mark.parametrize("env, verbose, stream", [
    ("ERROR", False, 40),
    (None, False, 30),
    ("WARN", False, 30),
    ("INFO", False, 30),
    ("ERROR", True, 20),
])
def test_a_quiet_session_keeps_an_errors_only_setting(tmp_path, env, verbose, stream):
    """verbose=False shows warnings, unless QELV_LOG_LEVEL=ERROR asks for errors only."""
    out, err = _child(CONFIG_SCRIPT.format(calls=[(verbose, None)]), level=env, cwd=tmp_path)
    (state,) = json.loads(out)
    assert state["stream"] == stream
    assert err == _lines(str(verbose), stream)


def test_same_log_file_twice_gets_each_line_once(tmp_path):
    out, err = _child(CONFIG_SCRIPT.format(
        calls=[("debug", "run.log"), (True, "run.log"), ("debug", "other.log")]), cwd=tmp_path)
    states = json.loads(out)
    assert [s["files"] for s in states] == [
        [["run.log", 10]], [["run.log", 20]], [["run.log", 20], ["other.log", 10]]]
    # Emptied again by the second call; every later line written once, each
    # file filtered by its own level.
    assert (tmp_path / "run.log").read_text() == _plain(_lines("True", 20) + _lines("debug", 20))
    assert (tmp_path / "other.log").read_text() == _plain(_lines("debug", 10))


def test_reconfigured_log_file_follows_a_replaced_file(tmp_path):
    _child("""
        import os
        from qelv.api.qelv_log import qelvLog, set_log_level_and_file_path
        set_log_level_and_file_path("debug", "run.log")
        qelvLog.i("one")
        os.remove("run.log")
        set_log_level_and_file_path("debug", "run.log")
        qelvLog.i("two")
    """, cwd=tmp_path)
    assert (tmp_path / "run.log").read_text() == "I two\n"


def test_level_50_handlers_removed_and_bad_log_path(tmp_path):
    out, _ = _child("""
        import os
        from qelv.api.qelv_log import QELVLog, set_log_level_and_file_path
        QELVLog.reset_log_level_and_file_path(50, "run.log")
        (fh,) = QELVLog.logger.handlers[1:]
        set_log_level_and_file_path("info", None)
        # The removed file handler has let go of its file.
        print(len(QELVLog.logger.handlers), fh.stream is None)
        # A logger whose only handler is at 50 keeps it.
        QELVLog.logger.addHandler(QELVLog.h_stdout)
        set_log_level_and_file_path("info", None)
        print(len(QELVLog.logger.handlers))
        # A log file that cannot be made is said, and the session goes on.
        set_log_level_and_file_path("debug", "no/such/dir/run.log")
        print(QELVLog.h_stdout.level, os.environ.get("TRANSFER_LOG_LEVEL"))
        try:
            QELVLog.reset_log_level_and_file_path(20, "no/such/dir/run.log")
        except FileNotFoundError:
            print(QELVLog.h_stdout.level, len(QELVLog.logger.handlers))
    """, cwd=tmp_path)
    assert out == "0 True\n1\n10 5\n20 1\n"


@pytest.mark.parametrize("value, plain, size", [
    ("x" * 298, False, None), ("x" * 299, False, "a text of 299 characters"),
    (b"y" * 297, False, None), (b"y" * 298, False, "a bytes of 298 bytes"),
    (list(range(100, 160)), False, None), (list(range(100, 161)), False, "a list of 61 items"),
    # A name shown as itself, unquoted.
    ("n" * 300, True, None), ("n" * 301, True, "a text of 301 characters"),
], ids=["text at the limit", "text beyond", "bytes at the limit", "bytes beyond", "list at the limit",
        "list beyond", "plain text at the limit", "plain text beyond"])
def test_a_value_is_shown_whole_up_to_the_limit_and_cut_beyond_it(value, plain, size):
    from qelv.api.qelv_log import SHOWN_CHARS, shown

    text = shown(value, plain=plain)
    form = value if plain else repr(value)
    if size is None:
        assert len(form) == SHOWN_CHARS and text == form
    else:
        assert text == form[:SHOWN_CHARS] + "... ({})".format(size)


@pytest.mark.parametrize("value", [
    (1,), (), ((2,),), [(1,), {"a": (2.5,)}], {"k": ("v",)}, {3}, set(), b"\x00'", 2 ** 64 - 1,
], ids=["one-tuple", "empty tuple", "nested one-tuple", "list of them", "dict of one", "set", "empty set", "bytes",
        "largest 64-bit integer"])
def test_a_short_value_is_shown_as_python_writes_it(value):
    from qelv.api.qelv_log import shown

    assert shown(value) == repr(value)


@pytest.mark.parametrize("stands", ["link to a file outside", "link to nowhere", "fifo", "folder"])
def test_the_log_file_goes_through_the_writers_door(tmp_path, stands):
    """A link at the log file's name is replaced by a new file of the log,
    never written through (the file it leads to keeps its bytes, a link to
    nowhere makes nothing outside); a FIFO or a folder there is refused in
    an error line, QELV() goes on with standard error alone and leaves it
    as it stands."""
    work, outside = tmp_path / "work", tmp_path / "outside"
    work.mkdir()
    outside.mkdir()
    (outside / "kept.txt").write_text("the user's text\n")
    log = work / "run.log"
    if stands == "link to a file outside":
        log.symlink_to(outside / "kept.txt")
    elif stands == "link to nowhere":
        log.symlink_to(outside / "made.txt")
    elif stands == "fifo":
        os.mkfifo(log)
    else:
        log.mkdir()
    out, err = _child("""
        from qelv import QELV
        from qelv.api.qelv_log import qelvLog
        q = QELV(verbose=True, verbose_file="run.log")
        qelvLog.i("a line")
        print("made")
    """, cwd=work, terminal=False)
    assert out == "made\n"
    assert sorted(os.listdir(outside)) == ["kept.txt"] and (outside / "kept.txt").read_text() == "the user's text\n"
    if stands.startswith("link"):
        assert not log.is_symlink() and "I a line\n" in log.read_text()
    else:
        assert (stat.S_ISFIFO if stands == "fifo" else stat.S_ISDIR)(os.lstat(log).st_mode)
        assert "The log file 'run.log' is not used" in err and "Traceback" not in err, err
        assert "I a line" in err
    assert sorted(os.listdir(work)) == ["run.log"]


@pytest.mark.parametrize("call", ["w", "i", "n", "d"])
def test_a_name_in_a_warning_or_info_line_is_escaped_as_in_an_error_line(tmp_path, call):
    """A line break or an escape sequence in a name (a path, a tensor's
    name) cannot forge a line nor reach the terminal: every line is written
    by the error line's rule; the toolkit's own lines of one message are
    given as a tuple."""
    out, err = _child("""
        from qelv.api.qelv_log import qelvLog
        qelvLog.{0}("The file 'a\\\\nE forged: \\\\x1b[2J\\\\u2028b' is read")
        qelvLog.{0}(("The first line of 'x\\\\ny'", "    its second"))
    """.format(call), level="DEBUG", cwd=tmp_path, terminal=False)
    lines = [line for line in err.splitlines() if line]
    assert len(lines) == 3, err
    assert lines[0].endswith("The file 'a\\nE forged: \\x1b[2J\\u2028b' is read")
    assert lines[1].endswith("The first line of 'x\\ny'") and lines[2] == "    its second"


def test_a_quoted_name_is_not_escaped_twice_in_its_line():
    """A name quoted in a line reads as quoted wrote it, also where another
    part of the line (a raw tab, an escape sequence) is escaped: its
    backslashes are not doubled again."""
    from qelv.api.qelv_log import _lines
    from qelv.api.quoting import quoted

    name = quoted("a\\b\n")
    assert name == "'a\\\\b\\n'"
    assert _lines("The tensor {} of raw\tname\x1b".format(name)) == "The tensor 'a\\\\b\\n' of raw\\tname\\x1b"
    assert _lines("only {}".format(name)) == "only " + name


def test_the_levels_it_reads_are_the_settings_table_s():
    from qelv.api import qelv_log
    from qelv.api.settings_table import setting

    entry = setting("environment", "QELV_LOG_LEVEL")
    assert tuple(qelv_log._LOG_LEVEL) == entry.values and entry.case


def test_a_log_file_name_that_no_file_can_have_leaves_qelv_running(tmp_path):
    """A log file name holding a NUL is said in an error line; QELV() goes
    on with standard error alone and makes nothing."""
    out, err = _child("""
        from qelv import QELV
        from qelv.api.qelv_log import qelvLog
        q = QELV(verbose=True, verbose_file="run\\x00.log")
        qelvLog.i("a line")
        print("made")
    """, cwd=tmp_path, terminal=False)
    assert out == "made\n", err
    assert "The log file 'run\\x00.log' is not used" in err and "Traceback" not in err, err
    assert "I a line" in err and os.listdir(tmp_path) == []


def test_a_line_after_the_log_file_is_closed_is_dropped_without_a_logging_error(tmp_path):
    """A line that reaches the log file's handler after its close (as at
    the interpreter's exit) neither reopens the file by its name nor prints
    a logging error."""
    out, err = _child("""
        import logging, os
        from qelv.api.qelv_log import QELVLog
        QELVLog.reset_log_level_and_file_path(20, "run.log")
        (fh,) = QELVLog.logger.handlers[1:]
        fh.close()
        os.rename("run.log", "moved.log")
        fh.emit(logging.makeLogRecord({"msg": "late", "levelno": 20}))
        print(sorted(os.listdir(".")))
    """, cwd=tmp_path, terminal=False)
    assert out == "['moved.log']\n" and "Logging error" not in err and "Traceback" not in err, err


def _names_of_a_model():
    """The node names of a model built with the onnx package, as its bytes
    hold them: a line break, an escape sequence, a carriage return, line and
    format separators, a backslash, CJK and an emoji, and bytes that are no
    UTF-8 (put into the serialised model in place of a name of the same
    length, as a damaged or foreign model holds them)."""
    import onnx
    from onnx import TensorProto, helper

    names = ["a\nE QELV: forged", "red\x1b[31mtext\x1b[0m", "back\rover", "sep\u2028\ufeff\u200b", "a\\b\n",
             "a\\b", "\u540d \U0001f600", "tab\there\x7f\x9f", "@@@@@@@@"]
    nodes = [helper.make_node("Relu", ["x" if i == 0 else "t{}".format(i - 1)],
                              ["t{}".format(i) if i < len(names) - 1 else "y"], name=n)
             for i, n in enumerate(names)]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    data = helper.make_model(graph).SerializeToString().replace(b"@" * 8, b"n\xff\xfe\xc3(a\xed\xa0")
    model = onnx.ModelProto()
    model.ParseFromString(data)
    got = [n.name if isinstance(n.name, bytes) else n.name.encode("utf-8") for n in model.graph.node]
    assert got[-1] == b"n\xff\xfe\xc3(a\xed\xa0"
    return got


def test_the_compiler_writes_a_name_as_the_package_does():
    """The compiler's quoting of a name (its log lines') writes the same text
    as the package's for the names of a model, and for every code point
    alone (the table of what is escaped is Python's own)."""
    sys.path.insert(0, os.path.dirname(__file__))
    from conftest import load_libqelvc
    from qelv.api.quoting import quoted

    lib = load_libqelvc()
    if lib is None:
        pytest.skip("libqelvc is not built")
    for name in _names_of_a_model():
        shown = quoted(os.fsdecode(name))
        assert lib.quoted(name).decode("utf-8") == shown, name
        assert shown.isprintable() and "\n" not in shown and "\x1b" not in shown
    assert lib.quoted(b"n\xff\xfe\xc3(a\xed\xa0") == b"'n\\xff\\xfe\\xc3(a\\xed\\xa0'"
    every = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    native = [lib.quoted(("x\\" + ch).encode("utf-8")).decode("utf-8") for ch in every]
    differ = [(hex(ord(ch)), n) for ch, n in zip(every, native) if n != quoted("x\\" + ch)]
    assert not differ, differ[:10]


def test_the_compiler_s_table_of_escapes_is_its_generator_s():
    """QuotedRanges.inc is what scripts/gen_quoted_ranges.py makes of this
    Python's unicodedata (the project's Python 3.11, Unicode 14.0.0)."""
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts",
                          "gen_quoted_ranges.py")
    done = subprocess.run([sys.executable, script, "--check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


# ------------------------------------------------ native lines quote names

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_NATIVE_ROOTS = ("compiler", "tools", "simd", "vecmath")
# The native log calls of the compiler, its IR layer and devbridge.
_LOG_CALL = re.compile(r"\b(QELV_LOG_(?:[EWIDT]|W_SHOWN)|QELV_IR_LOG_[EWID]|DBR_LOG_[EWID])\s*\(")
_CONVERSION = re.compile(r"%[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|z|j|t|L)?([a-zA-Z%])")
# The last word of an argument that names a name or a path: name, m_Name,
# modelPath, serial, dumpDir, getName() ...
_A_NAME = re.compile(r"(?:^|_)(?:name|path|file|dir|folder|serial|key)$|[a-z](?:Name|Path|File|Dir|Folder|Serial|Key)$",
                     re.IGNORECASE)
# Words whose values are the toolkit's own: a pass's or an operator kind's
# name, a constant.
_OWN_WORDS = {"getPassName", "getTypeName"}

# (file, argument) -> why the line prints it as it stands: no outside name.
NATIVE_UNQUOTED = {
    ("compiler/npuprep/PreparationPasses.cpp", "m_Name.c_str()"):
        "the name of one of the compiler's own preparation passes",
    ("compiler/emit/t4/LayoutEmitters.cpp", "pLimitName"):
        "the name of one of the emitter's own limits, a literal of its callers",
}


def _call_arguments(text, at):
    """The arguments of the call whose '(' ends just before ``at``, as written."""
    depth, i, part, out = 0, at, [], []
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            part.append(text[i:j + 1])
            i = j + 1
            continue
        if c in ")]}" and depth == 0:
            out.append("".join(part).strip())
            return out
        depth += (c in "([{") - (c in ")]}")
        if c == "," and depth == 0:
            out.append("".join(part).strip())
            part = []
        else:
            part.append(c)
        i += 1
    return out


def _names_a_name(argument):
    """Whether the argument of a %s is a name or a path not written by the
    quoting rule."""
    if re.match(r"(?:qelv::)?quoted\(", argument):
        return False
    if "getName()" in argument:
        return True
    # A command line's word, a path's text (onnc::Path::native).
    if re.search(r"\bargv\s*\[|\.native\(\)", argument):
        return True
    # Every word of the argument outside its literals that is read as a
    # value (a variable, a field, an accessor of no argument), not one that
    # makes a text of its arguments (layoutName(kind), a cast): a name in a
    # sum or a choice (dir + "/" + name, n ? name : "") is found too.
    code = re.sub(r'"(?:\\.|[^"\\])*"', '""', argument)
    for word in re.finditer(r"\b([A-Za-z_]\w*)\b(\s*\((\s*\))?)?", code):
        last, call, empty = word.group(1), word.group(2), word.group(3)
        if call and not empty:
            continue
        if _A_NAME.search(last) and not re.match(r"k[A-Z]", last) and last not in _OWN_WORDS:
            return True
    return False


def native_unquoted(rel, text):
    """(file, argument) of every %s of a native log call in ``text`` whose
    argument is a name or a path that the line prints raw."""
    found = []
    for call in _LOG_CALL.finditer(text):
        if re.search(r"#\s*define\s*$", text[max(0, call.start() - 40):call.start()]):
            continue
        arguments = _call_arguments(text, call.end())
        literal = re.fullmatch(r'(?:\s*"((?:\\.|[^"\\])*)"\s*)+', arguments[0]) if arguments else None
        if literal is None:
            continue
        form = "".join(re.findall(r'"((?:\\.|[^"\\])*)"', arguments[0]))
        kinds = [k for k in _CONVERSION.findall(form) if k != "%"]
        found += [(rel, a) for k, a in zip(kinds, arguments[1:]) if k == "s" and _names_a_name(a)]
    return found


def _native_sources(root):
    for top in _NATIVE_ROOTS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d != "tests"]
            for name in sorted(files):
                if name.endswith((".cpp", ".cc", ".h", ".hpp")):
                    path = os.path.join(folder, name)
                    yield os.path.relpath(path, root), path


def unquoted_in(root):
    """The native log arguments that print a name raw, and the rows of
    NATIVE_UNQUOTED that match none."""
    found = []
    for rel, path in _native_sources(root):
        with open(path, errors="replace") as f:
            found += native_unquoted(rel, f.read())
    return [h for h in found if h not in NATIVE_UNQUOTED], sorted(set(NATIVE_UNQUOTED) - set(found))


def test_native_log_lines_quote_the_names_and_paths_they_print():
    """Every name or path that a native log line prints goes through the
    quoting rule (qelv::quoted), as the package's lines do; the loggers'
    escape of the whole line is only the second guard."""
    raw, stale = unquoted_in(_ROOT)
    assert raw == [], "native log lines that print a name raw: {}".format(raw)
    assert stale == [], "rows of NATIVE_UNQUOTED that match no line any more: {}".format(stale)


@pytest.mark.parametrize("line, raw", [
    ('QELV_LOG_W("cannot read %s", path.c_str());', ["path.c_str()"]),
    ('QELV_LOG_E("the tensor %s of %d", pTensor->getName().c_str(), n);', ["pTensor->getName().c_str()"]),
    ('QELV_IR_LOG_E("a value named %s", name.c_str());', ["name.c_str()"]),
    ('DBR_LOG_I("serving device %s", mDevice->serial.c_str());', ["mDevice->serial.c_str()"]),
    ('QELV_LOG_D("%d: %-8s %s", n, m_DumpDir.c_str(), "x");', ["m_DumpDir.c_str()"]),
    ('QELV_LOG_W("cannot read %s", qelv::quoted(path).c_str());', []),
    ('QELV_LOG_E("%s: %s", pass.getPassName().data(), std::strerror(errno));', []),
    ('QELV_LOG_I("opened %d, %s", fd, kWorkingFileName);', []),
    ('QELV_LOG_W("cannot map %s", modelPath.c_str());', ["modelPath.c_str()"]),
    ('QELV_LOG_W("layer %s stays on the CPU", layer->name().c_str());', ["layer->name().c_str()"]),
    ('QELV_LOG_W_SHOWN("layer %s stays on the CPU", layer->name());', ["layer->name()"]),
    ('QELV_LOG_E("cannot write %s", (dir + "/" + name).c_str());', ['(dir + "/" + name).c_str()']),
    ('QELV_LOG_E("cannot write %s", out.native().c_str());', ["out.native().c_str()"]),
    ('DBR_LOG_E("device %s is not attached", argv[2]);', ["argv[2]"]),
    ('QELV_LOG_E("attribute %s", key);', ["key"]),
    ('QELV_LOG_W("the %s layout of %s", layoutName(kind), qelv::quoted(name).c_str());', []),
])
def test_the_native_check_finds_a_planted_raw_name(tmp_path, line, raw):
    """A log call planted in a copy of a native source is found where it
    prints a name raw, and passes where the name is quoted or is no name."""
    rel = "compiler/model/lib/ModelReader.cpp"
    with open(os.path.join(_ROOT, rel)) as f:
        text = f.read()
    assert native_unquoted(rel, text) == []
    planted = text + "\nvoid planted() {\n  " + line + "\n}\n"
    assert native_unquoted(rel, planted) == [(rel, a) for a in raw]
