"""Every file the toolkit writes goes through the writers' door
(``qelv_utils.write_file`` / ``OutputFolder`` / ``write_dump`` in Python,
``onnc::files::OutputFolder`` in native code, ``scripts/files.py put`` in the
set-up and its scripts). This check reads the product's source: Python by
its syntax tree, native code and shell scripts by their calls, and fails on
any write by name outside the door that the table below does not name with
its reason. A row that no longer matches anything fails too."""

import ast
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (file, where, call) -> why it may write by name. ``where`` is the
# enclosing function's name in Python and native code, the redirection's
# target as written in shell.
ALLOWED = {
    ("qelv/api/qelv_utils.py", "__init__", "os.open"):
        "the door itself: the OutputFolder's folder, opened once (O_DIRECTORY|O_NOFOLLOW) to write below it",
    ("qelv/api/qelv_utils.py", "copy_dumps", "os.open"):
        "the toolkit's own dump folder opened once to be read (O_DIRECTORY|O_NOFOLLOW), copied out by descriptor",
    ("qelv/api/qelv_utils.py", "__init__", "os.makedirs"):
        "the door itself: the missing parents of an OutputFolder, above the folder that is then opened once",
    ("qelv/api/qelv_utils.py", "own_folder", "os.makedirs"):
        "a folder made where nothing stands and then refused unless it is a real directory (no file written)",
    ("qelv/api/accuracy_analysis.py", "_move_in", "shutil.rmtree"):
        "removes the session's own scratch folder once its files were copied into the opened output folder",
    ("qelv/api/qelv_base.py", "_build_in_child", "os.remove"):
        "the forked build child's files in the session's own folder (TEST_MODE=1), removed once read",
    ("qelv/api/qelv_base.py", "_build_in_child", "read back"):
        "the forked build child's messages and bytes in the session's own folder (TEST_MODE=1), read once",
    ("qelv/api/qelv_base.py", "_run_compiled_simulation", "shutil.rmtree"):
        "removes the run's own dump folder that it made with mkdtemp in the session's folder",
    ("qelv/api/error_tuner.py", "_run", "read back"):
        "the developer's debug cache (DEBUG_MMSE_SKIP), never on in a user's run",
    ("qelv/api/framework_loaders.py", "_checked_copy", "os.open"):
        "a new file made exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) in the session's scratch folder",
    ("qelv/api/net_graph.py", "__init__", "os.open"):
        "opens /dev/null, which stands in for a child's output",
    ("qelv/api/onnx_guard.py", "read_external_data", "os.open"):
        "the model's folder opened once to be read, its external data read below that descriptor",
    ("bench/host_agreement.py", "_scratch", "shutil.rmtree"):
        "removes the check's own working folder that it made with mkdtemp",
    ("bench/host_agreement.py", "compare_host_runs", "shutil.rmtree"):
        "removes the compiled run's own dump folder that it made with mkdtemp in the session's folder",
    ("scripts/files.py", "open_folder", "os.mkdir"):
        "the shell door itself: the set-up's own folder made, then opened once, never through a link",
    ("scripts/files.py", "open_folder", "os.open"):
        "the shell door itself: a folder opened once (O_DIRECTORY, O_NOFOLLOW for its own) to work below it",
    ("scripts/files.py", "main", "os.open"):
        "opens the null device to stand as standard output once its reader has ended (nothing is written)",
    ("scripts/files.py", "read", "os.open"):
        "the shell door itself: the owner line's folder opened once (O_NOFOLLOW) to read below it",
    ("scripts/gen_compiler_kinds.py", "main", "open(w)"):
        "the developer's generator of two files of the tree (run by hand, --check in the tests)",
    ("scripts/gen_compiler_kinds.py", "main", "read back"):
        "the developer's generator compares the tree's files it writes with what they would become",
    ("scripts/gen_quoted_ranges.py", "main", "open(w)"):
        "the developer's generator of the compiler's table of escapes (run by hand, --check in the tests)",
    ("scripts/gen_quoted_ranges.py", "main", "read back"):
        "the developer's generator compares the tree's table it writes with what it would become",
    ("qelv/api/qelv_base.py", "qelvc_build", "open(w)"):
        "the forked build child's messages to its parent, in the session's own folder, read back once",
    ("qelv/api/qelv_base.py", "qelvc_build", "open(wb)"):
        "the forked build child's compiled bytes to its parent, in the session's own folder",
    ("qelv/api/error_tuner.py", "*", "open(wb)"):
        "a debug cache (DEBUG_MMSE_SKIP) of the developer's, never on in a user's run",
    ("qelv/api/framework_loaders.py", "*", "np.savez"):
        "the inputs handed to the MXNet child, in the session's scratch folder made for that child",
    ("qelv/base/convertor/mxnet2onnx/__init__.py", "*", "np.save"):
        "the MXNet converter's scratch folder handed to its child",
    ("qelv/base/convertor/mxnet2onnx/_mxnet_child.py", "*", "np.save"):
        "runs in MXNet's own environment, which has no toolkit to import: writes into its scratch folder",
    ("qelv/base/convertor/mxnet2onnx/_mxnet_child.py", "*", "open(wb)"):
        "runs in MXNet's own environment, which has no toolkit to import: writes into its scratch folder",
    ("qelv/base/convertor/caffe/src/caffe_model_io.py", "*", "open(w)"):
        "the Caffe converter's prototxt in the session's temporary folder that the caller passes",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "mkdir"):
        "the file-system layer's makeDirectory / makeDirectories: each caller is checked here by name",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "remove"):
        "the file-system layer's removePath / removeAll: each caller is checked here by name",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "rename"):
        "the file-system layer's renamePath, which no product code calls",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "link"):
        "the file-system layer's makeSymlink, which no product code calls",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "makeDirectories"):
        "the file-system layer's makeDirectories making its parents (its own recursion)",
    ("compiler/framework/lib/JSON/Group.cpp", "*", "removeAll"):
        "a JSON object's removeAll (its members), no file-system call",
    ("compiler/interpreter/lib/InterpreterPass.cpp", "*", "makeDirectories"):
        "the interpreter's dump folder: the toolkit hands it a folder it made (mkdtemp) and copies out by descriptor",
    ("tools/devbridge/src/Transports.cpp", "*", "open(write)"):
        "the board's device node, opened to talk to the board: no file is written",
    ("setup.sh", '"$1"', "rm"):
        "remade: an environment of this user's own (its owner checked) removed to be made again",
    ("setup.sh", '"$QELV_VENV/.qelv-making"', "rm"):
        "the mark of an environment under making, in this user's own environment, under its lock",
    ("setup.sh", '"$QELV_VENV/.qelv-requirements"', "rm"):
        "a stamp of this user's own environment, removed before its step runs again so that a step that stops "
        "leaves none (the entry itself: a link there is not followed)",
    ("setup.sh", '"$QELV_VENV/.qelv-editable"', "rm"):
        "a stamp of this user's own environment, removed before its step runs again so that a step that stops "
        "leaves none (the entry itself: a link there is not followed)",
    ("setup.sh", '"$DEPS_OUT"', "rm"):
        "the dependency loop's output, a file of the set-up's own in the cache (named by its pid)",
    ("setup.sh", '"${DEPS_OUT:-}"', "rm"):
        "the dependency loop's output, a file of the set-up's own in the cache (named by its pid)",
    ("setup.sh", '"$DEPS_OUT"', "read back"):
        "the dependency loop's output, read once for its -D lines; written by files put",
    ("setup.sh", '"$DEPS_OUT.failed"', "read back"):
        "the name of a dependency step that failed, said in the error line; written by files put",
    ("setup.sh", '"$QELV_CACHE"', "mkdir"):
        "the cache folder the user names (or its default in the home folder)",
    ("setup.sh", '"$QELV_VENV"', "mkdir"):
        "this user's environment, made again under its lock",
    ("setup.sh", '"$QELV_BUILD_DIR"', "mkdir"):
        "the build folder the user names (or its default in the clone)",
    ("scripts/locks.sh", '"$file"', "rm"):
        "a stale lock taken over: removed only under the lock's .break lock, where this user may",
    ("scripts/demo", '"$work"', "mkdir"):
        "the demo's working folder, the one the user names or one it made with mktemp",
    ("scripts/demo", "*", "mktemp"):
        "the demo's own new folder (mktemp -d makes it whole, mode 0700)",
    ("scripts/test", "*", "mktemp"):
        "the test run's own new folder (mktemp -d makes it whole, mode 0700)",
    ("scripts/test", '"$empty"', "rm"):
        "the test run's own empty folder (mktemp -d) that pytest reads the options over, removed once they are read",
    ("scripts/deps/onnx.sh", "*", "mkdir"):
        "the dependency's folders in the cache, made under its lock",
    ("scripts/deps/onnx.sh", "*", "rm"):
        "the dependency's own download, sources and build in the cache, under its lock",
    ("scripts/deps/onnx.sh", "*", "rmdir"):
        "the dependency's own empty unpacking folder (mktemp -d), under its lock",
    ("scripts/deps/onnx.sh", "*", "mv"):
        "the checked download and the unpacked sources put in place in the cache, under its lock",
    ("scripts/deps/onnx.sh", "*", "mktemp"):
        "the dependency's own new unpacking folder (mktemp -d), under its lock",
    ("scripts/deps/onnx.sh", "*", "tar"):
        "unpacks the checksum-verified archive into the dependency's own new folder",
    ("scripts/deps/onnx.sh", "*", "patch"):
        "patches the sources just unpacked into the dependency's own new folder",
    ("scripts/deps/onnx.sh", "*", "curl"):
        "downloads the archive beside its name (.part), checked before it is put in place",
}

_PY_ROOTS = ("qelv", "scripts")
# The benchmarks that the tests run as the product's own checks. The other
# benchmarks write their scratch files in folders of their own, and the door
# benchmarks plant links, pipes and races by name to try the door.
_PY_FILES = ("bench/host_agreement.py",)
_SKIP = ("qelv/3rdparty",)
_NATIVE_ROOTS = ("compiler", "tools", "vecmath", "simd")
_SHELL = ("setup.sh", ".ci/run")


def _call_name(func):
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        base = _call_name(func.value)
        return (base + "." if base else "") + func.attr
    return ""


# The names a writer callback gives the file it is handed.
_HANDED = {"f", "fh", "out", "stream", "fileobj", "buf"}


def _params(node, lambda_=False):
    a = node.args
    names = {p.arg for p in a.posonlyargs + a.args + a.kwonlyargs}
    return names if lambda_ else names & _HANDED


def python_writes(rel, text):
    """(file, enclosing function, call) of every way the Python source
    ``text`` touches the file system by name: ``open`` in a writing mode,
    ``np.save`` / ``savetxt`` / ``savez`` / ``tofile`` of anything but a
    file handed to a writer callback (a parameter of the enclosing function
    or lambda), ``onnx.save`` / ``save_model`` of a path, ``shutil`` copies
    and moves, folder making (``os.makedirs`` / ``os.mkdir`` /
    ``Path.mkdir``), removal (``os.remove`` / ``unlink`` / ``rmdir`` /
    ``shutil.rmtree`` / ``Path.unlink``), renames and links (``os.rename``
    / ``replace`` / ``link`` / ``symlink``), ``os.open``, ``os.mkfifo``,
    memory maps that may write (``mmap.mmap``, ``np.memmap``), a log file
    opened by name (``logging.FileHandler``),
    ``Path.write_text`` / ``write_bytes`` / ``touch``; and reading back
    (``open`` to read, ``np.load``, ``onnx.load``) a name that the same
    module writes. A call relative to an opened folder (``dir_fd``) works by
    descriptor and is not one of them."""
    found = []
    written = set()
    reads = []

    def visit(node, where, params):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                visit(child, child.name, _params(child))
                continue
            if isinstance(child, ast.Lambda):
                visit(child, where, params | _params(child, True))
                continue
            if isinstance(child, ast.Call):
                hit = _python_hit(child, params)
                if hit:
                    found.append((rel, where, hit))
                    target = _written_name(child)
                    if target is not None:
                        written.add(target)
                read = _read_name(child)
                if read is not None:
                    reads.append((where, read))
            visit(child, where, params)

    visit(ast.parse(text), "<module>", set())
    found += [(rel, where, "read back") for where, name in reads if name in written]
    return found


def _first_argument(call):
    return call.args[0] if call.args else None


def _written_name(call):
    """The name (as written) of the file a write by name writes."""
    name = _call_name(call.func)
    if name in ("open", "io.open", "builtins.open") or name.split(".")[0] in ("np", "numpy"):
        target = _first_argument(call)
    elif name in ("onnx.save", "onnx.save_model"):
        target = call.args[1] if len(call.args) > 1 else None
    else:
        return None
    return ast.unparse(target) if target is not None and not isinstance(target, ast.Constant) else None


def _read_name(call):
    """The name (as written) of the file that ``call`` reads by name."""
    name = _call_name(call.func)
    if name in ("open", "io.open", "builtins.open"):
        mode = call.args[1] if len(call.args) > 1 else next((k.value for k in call.keywords if k.arg == "mode"),
                                                            None)
        if mode is not None and not (isinstance(mode, ast.Constant) and isinstance(mode.value, str)
                                     and not set(mode.value) & set("wax+")):
            return None
    elif name not in ("np.load", "numpy.load", "onnx.load", "onnx.load_model"):
        return None
    target = _first_argument(call)
    return ast.unparse(target) if target is not None and not isinstance(target, ast.Constant) else None


def _python_hit(call, params):
    name = _call_name(call.func)
    last = name.rsplit(".", 1)[-1]
    target = call.args[0] if call.args else None
    handed = isinstance(target, ast.Name) and target.id in params
    if name in ("open", "io.open", "builtins.open"):
        mode = call.args[1] if len(call.args) > 1 else next((k.value for k in call.keywords if k.arg == "mode"),
                                                            None)
        if isinstance(mode, ast.Constant) and isinstance(mode.value, str) and set(mode.value) & set("wax+"):
            return "open({})".format(mode.value)
        return None
    if name.split(".")[0] in ("np", "numpy") and last in ("save", "savetxt", "savez", "savez_compressed"):
        return None if handed else name
    if name in ("onnx.save", "onnx.save_model"):
        # The model first, then the file: a path, or a file handed to a writer.
        target = call.args[1] if len(call.args) > 1 else next((k.value for k in call.keywords if k.arg == "f"),
                                                              None)
        return None if isinstance(target, ast.Name) and target.id in params else name
    if last == "tofile":
        return None if handed else "tofile"
    if name.startswith("shutil.") and last in ("copy", "copy2", "copyfile", "copytree", "move"):
        return name
    if name in ("os.rename", "os.replace", "os.makedirs", "os.mkdir", "os.remove", "os.unlink", "os.rmdir",
                "os.removedirs", "os.link", "os.symlink", "os.open", "os.mkfifo", "shutil.rmtree"):
        by_descriptor = {k.arg for k in call.keywords} & {"dir_fd", "src_dir_fd", "dst_dir_fd"}
        return None if by_descriptor else name
    if name == "mmap.mmap":
        return name
    if last == "FileHandler":
        # A log file opened by its name (the log's door is write_file).
        return "logging.FileHandler"
    if last == "memmap":
        return "np.memmap"
    if last in ("write_text", "write_bytes", "touch", "mkdir", "unlink", "rmdir", "symlink_to", "hardlink_to") \
            and isinstance(call.func, ast.Attribute) and not name.startswith(("os.", "shutil.")):
        return "Path." + last
    return None


# The system's calls by name, as this code spells them (qualified: a member
# function of that name is no file-system call), and the path-based helpers
# of the framework's file-system layer (onnc/Support/FileSystem.h). A call
# relative to an opened folder (mkdirat, renameat, unlinkat, linkat) works
# by descriptor and is not one of them.
_POSIX = r"(?<![\w.>:])(?:::|std::|std::filesystem::|filesystem::|fs::)"
_NATIVE_CALLS = (
    # A mode that writes, or one the caller chooses (not a literal).
    ("fopen", re.compile(r"\bfopen\s*\(\s*[^,]+,\s*(\"[^\"]*[wa+][^\"]*\"|[A-Za-z_][\w:.]*\s*[?)])")),
    ("ofstream", re.compile(r"\bofstream\b")),
    ("open(O_CREAT)", re.compile(r"\bopen(at)?\s*\([^;]*O_CREAT")),
    ("open(write)", re.compile(r"\bopen(at)?\s*\((?![^;]*O_CREAT)[^;]*O_(WRONLY|RDWR|TRUNC|APPEND)")),
    ("mkdir", re.compile(_POSIX + r"mkdir\s*\(")),
    ("remove", re.compile(_POSIX + r"(remove|remove_all|unlink|rmdir)\s*\(\s*[^,()]*(\([^()]*\))?[^,()]*\)")),
    ("rename", re.compile(_POSIX + r"rename\s*\(")),
    ("link", re.compile(_POSIX + r"(sym)?link\s*\(")),
    ("mmap(write)", re.compile(r"\bmmap\s*\([^;]*PROT_WRITE[^;]*MAP_SHARED")),
    ("create_directories", re.compile(r"\bcreate_director(y|ies)\s*\(")),
)
# The layer's helpers, found where they are called (not where they are
# declared or defined).
_LAYER = re.compile(r"\b(makeDirectories|makeDirectory|removePath|removeAll|renamePath|makeSymlink|copyFile|"
                    r"copyPath)\s*\(")
_DECLARED = re.compile(r"^\s*(SystemError|bool|void|int)\s+(onnc::)?" + _LAYER.pattern)


def native_writes(rel, text):
    found = []
    for line in text.splitlines():
        code = line.split("//", 1)[0]
        for call, pattern in _NATIVE_CALLS:
            if pattern.search(code):
                found.append((rel, "*", call))
        if not _DECLARED.match(code):
            found += [(rel, "*", m.group(1)) for m in _LAYER.finditer(code)]
    return found


def _redirections(line):
    """(operator, target) of every output redirection of one shell line,
    read outside quotes; a comment ends the line."""
    out = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote == '"':
                i += 2
                continue
            if c == quote:
                quote = None
            i += 1
            continue
        if c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
            break
        elif c == ">" and (i == 0 or line[i - 1] not in "<-="):
            op = ">"
            j = i + 1
            if j < len(line) and line[j] in ">|":
                op += line[j] if line[j] == ">" else ""
                j += 1
            if j < len(line) and line[j] == "&":
                i = j + 1
                continue  # a descriptor duplication
            while j < len(line) and line[j] in " \t":
                j += 1
            k = j
            inner = None
            while k < len(line) and (inner or line[k] not in " \t;|&)"):
                if inner:
                    if line[k] == inner:
                        inner = None
                elif line[k] in "'\"":
                    inner = line[k]
                k += 1
            out.append((op, line[j:k]))
            i = k
            continue
        i += 1
    return out


# The commands that make, remove, rename, link or write files by name.
_SHELL_COMMANDS = ("mkdir", "rm", "rmdir", "mv", "ln", "cp", "touch", "tee", "install", "mkfifo", "truncate",
                   "mktemp", "tar", "curl", "patch")
_COMMAND = re.compile(r"(?:^|[;&|({]|\$\(|\bthen\b|\bdo\b|\belse\b|!)\s*(?:command\s+)?(" +
                      "|".join(_SHELL_COMMANDS) + r")\b(?![-=.\w])((?:\s+-[\w-]+)*)\s*([^\s;|&)]*)")
# Reads of a file by name: cat, or an input redirection.
_READ = re.compile(r"(?:\bcat\s+(?:-[\w-]+\s+)*|(?<![<\d])<\s*)(\"[^\"]+\"|[^\s;|&)<(]+)")


def _code_of(line):
    """The line up to its comment (a # that starts a word, outside quotes)."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
            return line[:i]
    return line


def shell_writes(rel, text):
    """Every output redirection to a file (not /dev/null, not a descriptor
    duplication) of the shell script ``text``, every command that makes,
    removes, renames, links or writes files by name (``mkdir``, ``rm``,
    ``mv``, ``ln``, ``cp``, ``tee``, ...: the file, the first word after its
    options, as written), and every read by name (``cat``, ``<``) of a file
    that the script writes (a redirection's target or ``files put``'s);
    comments and here-document bodies are skipped, a quoted string's text
    is not read as a redirection."""
    found = []
    written = set()
    reads = []
    heredoc = None
    for line in text.splitlines():
        if heredoc is not None:
            if line.strip() == heredoc:
                heredoc = None
            continue
        here = re.search(r"<<-?\s*['\"]?(\w+)", line)
        for op, target in _redirections(line):
            if target.strip("\"'") == "/dev/null" or not target:
                continue
            found.append((rel, target, op))
            written.add(target)
        code = _code_of(line)
        for m in _COMMAND.finditer(code):
            found.append((rel, m.group(3), m.group(1)))
        written.update(re.findall(r"\bfiles put\s+(\"[^\"]+\"|\S+)", code))
        reads += [m.group(1) for m in _READ.finditer(code)]
        if here:
            heredoc = here.group(1)
    found += [(rel, name, "read back") for name in reads if name in written]
    return found


def _shell_files(root=ROOT):
    out = [p for p in _SHELL if os.path.isfile(os.path.join(root, p))]
    for d in ("scripts", "scripts/deps"):
        for name in sorted(os.listdir(os.path.join(root, d))):
            path = os.path.join(d, name)
            full = os.path.join(root, path)
            if os.path.isfile(full):
                with open(full, "rb") as f:
                    head = f.readline()
                if name.endswith(".sh") or (head.startswith(b"#!") and (b"sh" in head.split(b"/")[-1])):
                    out.append(path)
    return out


def all_writes(root=ROOT):
    found = []
    for top in _PY_ROOTS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            rel_d = os.path.relpath(d, root)
            if rel_d.startswith(_SKIP):
                continue
            for name in sorted(files):
                if name.endswith(".py"):
                    rel = os.path.join(rel_d, name)
                    with open(os.path.join(root, rel), encoding="utf-8") as f:
                        found += python_writes(rel, f.read())
    for rel in _PY_FILES:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            found += python_writes(rel, f.read())
    for top in _NATIVE_ROOTS:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            rel_d = os.path.relpath(d, root)
            dirs[:] = [x for x in dirs if x not in ("tests", "testing", "third_party")]
            for name in sorted(files):
                if name.endswith((".cpp", ".cc", ".h", ".hpp")) and not name.endswith("Test.cpp"):
                    rel = os.path.join(rel_d, name)
                    if rel == "compiler/framework/lib/Support/OutputFolder.cpp":
                        continue  # the door itself
                    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                        found += native_writes(rel, f.read())
    for rel in _shell_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            found += shell_writes(rel, f.read())
    return found


def _allowed(hit):
    rel, where, call = hit
    return (rel, where, call) in ALLOWED or (rel, "*", call) in ALLOWED


def outside_the_door(root=ROOT):
    """(what touches the file system by name outside the door and the
    table, the rows of the table that match nothing) of the tree at root."""
    found = all_writes(root)
    outside = sorted({h for h in found if not _allowed(h)})
    used = {h for h in found} | {(r, "*", c) for r, _, c in found}
    return outside, sorted(k for k in ALLOWED if k not in used)


def test_every_writer_goes_through_the_door():
    outside, stale = outside_the_door()
    assert outside == [], "writes by name outside the door (convert them, or name them in ALLOWED with " \
                          "the reason): {}".format(outside)
    assert stale == [], "rows of ALLOWED that match no write any more: {}".format(stale)
    assert all(ALLOWED.values())


@pytest.fixture(scope="module")
def source_copy(tmp_path_factory):
    """A copy of the sources that the check reads, which it passes."""
    to = str(tmp_path_factory.mktemp("tree"))
    _source_copy(to)
    assert outside_the_door(to) == ([], [])
    return to


def _source_copy(to):
    """The sources that the check reads, copied to ``to``."""
    import shutil

    keep = (".py", ".cpp", ".cc", ".h", ".hpp", ".sh")
    for top in _PY_ROOTS + _NATIVE_ROOTS:
        shutil.copytree(os.path.join(ROOT, top), os.path.join(to, top), ignore=lambda d, names: [
            n for n in names if os.path.isfile(os.path.join(d, n)) and not n.endswith(keep)
            and not (d.endswith("scripts") or d.endswith("deps"))])
    for rel in _SHELL + _PY_FILES:
        if os.path.isfile(os.path.join(ROOT, rel)):
            os.makedirs(os.path.dirname(os.path.join(to, rel)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, rel), os.path.join(to, rel))


# (file, what is planted at its end, what the check finds). Each kind of
# touch the check sees, planted in a copy of the tree.
@pytest.mark.parametrize("rel, plant, hit", [
    ("compiler/model/lib/Serialize.cpp", "void planted() { onnc::makeDirectories(onnc::Path(\"d\")); }\n",
     "makeDirectories"),
    ("compiler/model/lib/Serialize.cpp", "void planted() { std::filesystem::create_directories(\"d\"); }\n",
     "create_directories"),
    ("compiler/model/lib/Serialize.cpp", "void planted() { ::unlink(\"d/x\"); }\n", "remove"),
    ("compiler/model/lib/Serialize.cpp", "void planted() { ::rename(\"a\", \"b\"); }\n", "rename"),
    ("compiler/model/lib/Serialize.cpp", "void planted() { ::symlink(\"a\", \"b\"); }\n", "link"),
    ("compiler/model/lib/Serialize.cpp",
     "void planted(int fd) { ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); }\n", "mmap(write)"),
    ("qelv/api/qelv_utils.py", "\ndef planted(d):\n    import shutil\n    shutil.rmtree(d)\n", "shutil.rmtree"),
    ("qelv/api/qelv_utils.py", "\ndef planted(p):\n    return os.open(p, os.O_RDONLY)\n", "os.open"),
    ("qelv/api/qelv_utils.py", "\ndef planted(p):\n    os.unlink(p)\n", "os.unlink"),
    ("qelv/api/qelv_utils.py", "\ndef planted(p):\n    os.symlink('x', p)\n", "os.symlink"),
    ("qelv/api/qelv_utils.py", "\ndef planted(p):\n    return np.memmap(p, mode='r+')\n", "np.memmap"),
    ("qelv/api/qelv_utils.py",
     "\ndef planted(p, a):\n    np.save(p + '.npy', a)\n    return np.load(p + '.npy')\n", "read back"),
    ("scripts/files.py", "\ndef planted(p):\n    os.remove(p)\n", "os.remove"),
    ("bench/host_agreement.py", "\ndef planted(p, lines):\n    with open(p, 'w') as f:\n        f.write(lines)\n",
     "open(w)"),
    ("scripts/test", 'echo "$status" > "$work/status"\n', ">"),
    ("scripts/locks.sh", 'rm -rf "$QELV_CACHE/locks"\n', "rm"),
    ("scripts/locks.sh", 'mkdir -p "$QELV_CACHE/elsewhere"\n', "mkdir"),
    ("scripts/locks.sh", 'ln -sf "$HOME" "$QELV_CACHE/home"\n', "ln"),
    ("setup.sh", 'echo x | files put "$QELV_CACHE/note"\nnote=$(cat "$QELV_CACHE/note")\n', "read back"),
])
def test_the_check_fails_on_each_kind_of_plant(source_copy, rel, plant, hit):
    path = os.path.join(source_copy, rel)
    with open(path) as f:
        sound = f.read()
    try:
        with open(path, "a") as f:
            f.write(plant)
        outside, stale = outside_the_door(source_copy)
    finally:
        with open(path, "w") as f:
            f.write(sound)
    assert {h[0] for h in outside} == {rel} and hit in [h[2] for h in outside], outside
    assert stale == []


@pytest.mark.parametrize("rel, text, hit", [
    ("qelv/api/planted.py", "import numpy as np\ndef dump(path, a):\n    np.save(path, a)\n",
     ("qelv/api/planted.py", "dump", "np.save")),
    ("qelv/api/planted.py", "def dump(a):\n    open('x.txt', 'w').write(a)\n", ("qelv/api/planted.py", "dump", "open(w)")),
    ("qelv/api/planted.py", "import shutil\ndef copy(a, b):\n    shutil.copytree(a, b)\n",
     ("qelv/api/planted.py", "copy", "shutil.copytree")),
    ("qelv/api/planted.py", "def put(p):\n    p.write_text('x')\n", ("qelv/api/planted.py", "put", "Path.write_text")),
    ("qelv/api/planted.py", "def keep(a):\n    a.tofile('a.bin')\n", ("qelv/api/planted.py", "keep", "tofile")),
    ("qelv/api/planted.py", "import onnx\ndef keep(m, path):\n    onnx.save(m, path)\n",
     ("qelv/api/planted.py", "keep", "onnx.save")),
    ("qelv/api/planted.py", "import onnx\ndef keep(m):\n    onnx.save_model(m, f='m.onnx')\n",
     ("qelv/api/planted.py", "keep", "onnx.save_model")),
    ("qelv/api/planted.py", "import os\ndef make():\n    os.makedirs('dump_q', exist_ok=True)\n",
     ("qelv/api/planted.py", "make", "os.makedirs")),
    ("qelv/api/planted.py", "import logging\ndef log(path):\n    return logging.FileHandler(path, mode='a')\n",
     ("qelv/api/planted.py", "log", "logging.FileHandler")),
    ("setup.sh", 'file="$HOME/x"\nprintf \'%s\\n\' "$line" > "$file"\n', ("setup.sh", '"$file"', ">")),
    ("setup.sh", 'echo done >> "$log"\n', ("setup.sh", '"$log"', ">>")),
    ("compiler/planted.cpp", 'FILE* f = std::fopen(path.c_str(), "wb");\n', ("compiler/planted.cpp", "*", "fopen")),
    ("compiler/planted.cpp", 'int fd = ::open(p, O_WRONLY | O_CREAT, 0644);\n',
     ("compiler/planted.cpp", "*", "open(O_CREAT)")),
])
def test_a_planted_writer_is_found(rel, text, hit):
    """A write by name planted in a module, the set-up or native code is
    found, and no row of the table lets it pass."""
    scan = python_writes if rel.endswith(".py") else shell_writes if rel.endswith(".sh") else native_writes
    assert hit in scan(rel, text) and not _allowed(hit)


@pytest.mark.parametrize("rel, text", [
    ("qelv/api/sound.py", "import numpy as np\ndef dump(a):\n    write_file('a.npy', lambda f: np.save(f, a))\n"),
    ("qelv/api/sound.py", "import onnx\ndef keep(m):\n    write_file('m.onnx', lambda f: onnx.save(m, f))\n"),
    ("qelv/api/sound.py", "def read(p):\n    with open(p, 'rb') as f:\n        return f.read()\n"),
    ("setup.sh", 'cmake --build "$dir" > /dev/null 2>&1\necho "a > b" >&2\nx=$(cat <<EOF\n> y\nEOF\n)\n'),
    ("compiler/sound.cpp", 'FILE* f = std::fopen(path.c_str(), "rb");\n'),
])
def test_the_sound_neighbours_pass(rel, text):
    scan = python_writes if rel.endswith(".py") else shell_writes if rel.endswith(".sh") else native_writes
    assert scan(rel, text) == []
