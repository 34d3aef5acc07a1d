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
    ("qelv/api/qelv_utils.py", "init_dump_file", "open(w+)"):
        "the log file that set_log_level_and_file_path names: the user's own file, opened for the log handler",
    ("qelv/api/qelv_utils.py", "dump_stdout_str", "open(a+)"):
        "appends to the user's own log file (the logger's text), which is never replaced",
    ("qelv/api/qelv_utils.py", "_put_in_place", "os.replace"):
        "the door itself: a rename relative to the opened folder where the platform has no renameat2",
    ("qelv/api/qelv_utils.py", "_open_folder", "os.mkdir"):
        "the door itself: a folder made relative to the opened folder, then opened once, never through a link",
    ("qelv/api/qelv_utils.py", "__init__", "os.makedirs"):
        "the door itself: the missing parents of an OutputFolder, above the folder that is then opened once",
    ("qelv/api/qelv_utils.py", "own_folder", "os.makedirs"):
        "a folder made where nothing stands and then refused unless it is a real directory (no file written)",
    ("qelv/api/accuracy_analysis.py", "*", "os.rename"):
        "renames relative to an opened OutputFolder (dir_fd), inside the door's folder",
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
    ("compiler/framework/lib/Support/IOStream.cpp", "*", "fopen"):
        "the stream layer's open of a named file for the compiler's own text output (log and listings)",
    ("compiler/framework/lib/Support/FileSystem.cpp", "*", "open(O_CREAT)"):
        "the file-system layer's copyFile, which no product code calls (its own tests only)",
    ("compiler/framework/lib/JSON/Storage.cpp", "*", "ofstream"):
        "the JSON store's own file, written by the development tools, not by the toolkit's runs",
    ("compiler/simruntime/lib/Npy.cpp", "*", "fopen"):
        "the simulation runtime's .npy writer of the dump folder the caller opened for it",
    ("compiler/simruntime/lib/TensorDump.cpp", "*", "fopen"):
        "the tensor dump's text files in the run's own dump folder",
    ("compiler/simruntime/lib/TensorDump.cpp", "*", "ofstream"):
        "the tensor dump's probe and text files in the run's own dump folder",
    ("vecmath/src/TextIO.cpp", "*", "fopen"):
        "the vector library's text writer used by its benchmarks and tests only",
}

_PY_ROOTS = ("qelv",)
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
    """(file, enclosing function, call) of every write by name in the
    Python source ``text``: ``open`` in a writing mode, ``np.save`` /
    ``savetxt`` / ``savez`` / ``tofile`` of anything but a file handed to
    a writer callback (a parameter of the enclosing function or lambda),
    ``onnx.save`` / ``save_model`` of a path, ``shutil`` copies and moves,
    ``os.rename`` / ``os.replace``, ``os.makedirs`` / ``os.mkdir``,
    ``Path.write_text`` / ``write_bytes``."""
    found = []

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
            visit(child, where, params)

    visit(ast.parse(text), "<module>", set())
    return found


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
    if name in ("os.rename", "os.replace", "os.makedirs", "os.mkdir"):
        return name
    if last in ("write_text", "write_bytes"):
        return "Path." + last
    return None


_NATIVE_CALLS = (
    # A mode that writes, or one the caller chooses (not a literal).
    ("fopen", re.compile(r"\bfopen\s*\(\s*[^,]+,\s*(\"[^\"]*[wa+][^\"]*\"|[A-Za-z_][\w:.]*\s*[?)])")),
    ("ofstream", re.compile(r"\bofstream\b")),
    ("open(O_CREAT)", re.compile(r"\bopen(at)?\s*\([^;]*O_CREAT")),
)


def native_writes(rel, text):
    found = []
    for line in text.splitlines():
        code = line.split("//", 1)[0]
        for call, pattern in _NATIVE_CALLS:
            if pattern.search(code):
                found.append((rel, "*", call))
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


def shell_writes(rel, text):
    """Every output redirection to a file (not /dev/null, not a descriptor
    duplication) of the shell script ``text``; comments and here-document
    bodies are skipped, a quoted string's text is not read as a redirection."""
    found = []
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
        if here:
            heredoc = here.group(1)
    return found


def _shell_files():
    out = [p for p in _SHELL if os.path.isfile(os.path.join(ROOT, p))]
    for d in ("scripts", "scripts/deps"):
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            path = os.path.join(d, name)
            full = os.path.join(ROOT, path)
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
    for rel in _shell_files():
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            found += shell_writes(rel, f.read())
    return found


def _allowed(hit):
    rel, where, call = hit
    return (rel, where, call) in ALLOWED or (rel, "*", call) in ALLOWED


def test_every_writer_goes_through_the_door():
    found = all_writes()
    outside = sorted({h for h in found if not _allowed(h)})
    assert outside == [], "writes by name outside the door (convert them, or name them in ALLOWED with " \
                          "the reason): {}".format(outside)
    used = {h for h in found} | {(r, "*", c) for r, _, c in found}
    stale = sorted(k for k in ALLOWED if k not in used)
    assert stale == [], "rows of ALLOWED that match no write any more: {}".format(stale)
    assert all(ALLOWED.values())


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
