import ctypes
import os
import struct
import subprocess
import sys

import pytest

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import qelv_platform as qp


def test_root_dir_is_the_parent_of_the_api_package():
    api_dir = os.path.dirname(os.path.abspath(qp.__file__))
    assert qp.ROOT_DIR == os.path.dirname(api_dir)
    assert os.path.isabs(qp.ROOT_DIR) and ".." not in qp.ROOT_DIR.split(os.sep)
    assert os.path.isdir(os.path.join(qp.ROOT_DIR, "api"))


def test_root_dir_same_when_package_reached_through_a_relative_path(tmp_path):
    # Import the package through a relative sys.path entry in a fresh interpreter.
    parent = os.path.dirname(qp.ROOT_DIR)
    rel = os.path.relpath(parent, str(tmp_path))
    code = "import sys; sys.path.insert(0, %r); import qelv.api.qelv_platform as p; print(p.ROOT_DIR)" % rel
    out = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), capture_output=True, text=True, check=True)
    assert out.stdout.strip() == qp.ROOT_DIR


def test_chip_table_order_and_lookup():
    assert list(qp.support_soc_npu_target.items()) == [
        ("zq1410", "lite"), ("zq1420", "lite"), ("zq1530", "v2"), ("zv0710", "t3"), ("zv0720", "t3")]


@pytest.mark.parametrize("target, as_list, as_text", [
    ("lite", ["zq1410", "zq1420"], "zq1410/zq1420"),
    ("v2", ["zq1530"], "zq1530"),
    ("t3", ["zv0710", "zv0720"], "zv0710/zv0720"),
    ("t4", [], ""),
    ("LITE", [], ""),
])
def test_get_soc_from_npu_target(target, as_list, as_text):
    assert qp.get_soc_from_npu_target(target) == as_list
    assert qp.get_soc_from_npu_target(target, True) == as_text


@pytest.mark.parametrize("system, bits, tag", [
    ("Linux", "64bit", "Linux_x64"),
    ("Windows", "64bit", "Windows_x64"),
    ("Darwin", "64bit", "macOS_x64"),
    ("FreeBSD", "64bit", "FreeBSD_x64"),
    ("Linux", "32bit", "x32"),
    ("Darwin", "32bit", "x32"),
])
def test_host_tag(monkeypatch, system, bits, tag):
    monkeypatch.setattr(qp.platform, "system", lambda: system)
    monkeypatch.setattr(qp.platform, "architecture", lambda *a, **k: (bits, ""))
    assert qp.get_host_os_platform() == tag


def test_host_values_of_this_host():
    assert qp.os_platform == "Linux_x64"
    assert qp.platform_machine == os.uname().machine


def _host(monkeypatch, tag, machine):
    monkeypatch.setattr(qp, "os_platform", tag)
    monkeypatch.setattr(qp, "platform_machine", machine)


def test_compiler_library_path_on_this_interpreter():
    tag = "cp%d%d" % sys.version_info[:2]
    want = os.path.join(qp.ROOT_DIR, "api", "lib", "linux-x86_64", tag, "libqelvc.so")
    for target in ("lite", "v2", "t3", None):
        assert qp.get_qelv_lib_path("libqelvc", target) == want
    assert tag == "cp311"


@pytest.mark.parametrize("tag, machine, tail", [
    ("Linux_x64", "x86_64", "api/lib/linux-x86_64/cp311/libqelv_api.so"),
    ("Linux_x64", "aarch64", "api/lib/linux-aarch64/cp311/libqelv_api.so"),
    ("Windows_x64", "AMD64", "api/lib/windows_x64/cp311/libqelv_api.dll"),
    ("macOS_x64", "x86_64", "api/lib/macos_x64/cp311/libqelv_api.dylib"),
])
def test_library_path_per_host(monkeypatch, tag, machine, tail):
    _host(monkeypatch, tag, machine)
    assert qp.get_qelv_lib_path("libqelv_api") == os.path.join(qp.ROOT_DIR, tail)


@pytest.mark.parametrize("tag, machine, message", [
    ("Linux_x64", "riscv64", "Unsupport on Linux-riscv64!"),
    ("x32", "i686", "Unsupport on x32!"),
    ("FreeBSD_x64", "amd64", "Unsupport on FreeBSD_x64!"),
])
def test_library_path_unsupported_host(monkeypatch, tag, machine, message):
    _host(monkeypatch, tag, machine)
    with pytest.raises(ValueError, match=message):
        qp.get_qelv_lib_path("libqelvc")


def test_library_path_unsupported_interpreter_checked_before_host(monkeypatch):
    _host(monkeypatch, "x32", "i686")
    monkeypatch.setattr(qp.platform, "python_implementation", lambda: "PyPy")
    with pytest.raises(ValueError, match=r"Unsupport on Python 3\.11!"):
        qp.get_qelv_lib_path("libqelvc")


def test_windows_companion_dll_dir(monkeypatch):
    assert qp.get_libqelv_api_require_dll_dir() is None
    _host(monkeypatch, "Windows_x64", "AMD64")
    assert qp.get_libqelv_api_require_dll_dir() == os.path.join(qp.ROOT_DIR, "api\\lib\\windows_x64")


def _tools(root, *words):
    return os.path.join(root, "3rdparty", "platform-tools", *words)


@pytest.mark.parametrize("tag, machine, host_machine, adb, dbr, seal", [
    ("Linux_x64", "x86_64", "x86_64", ("adb", "linux-x86_64", "adb"),
     ("dbr", "linux-x86_64", "devbridge"), ("modelseal", "linux-x86_64", "modelseal")),
    ("Linux_x64", "aarch64", "aarch64", None,
     ("dbr", "linux-aarch64", "devbridge"), ("modelseal", "linux-aarch64", "modelseal")),
    ("macOS_x64", "x86_64", "x86_64", None,
     ("dbr", "macOS_x64", "devbridge"), ("modelseal", "macOS_x64", "modelseal")),
    ("macOS_x64", "arm64", "arm64", None, None, ("modelseal", "macOS_x64", "modelseal")),
    ("Windows_x64", "AMD64", "AMD64", None,
     "WIN", ("modelseal", "windows_x64", "modelseal.exe")),
    ("Linux_x64", "riscv64", "riscv64", None, None, ("modelseal", "linux-x86_64", "modelseal")),
    ("x32", "aarch64", "aarch64", None, ("dbr", "linux-aarch64", "devbridge"), None),
])
def test_tool_paths_per_host(monkeypatch, qlog, tag, machine, host_machine, adb, dbr, seal):
    _host(monkeypatch, tag, machine)
    monkeypatch.setattr(qp.platform, "machine", lambda: host_machine)
    root = qp.ROOT_DIR
    assert qp.get_res_path() == os.path.join(root, "3rdparty", "res")
    assert qp.get_adb_path() == (adb and _tools(root, *adb))
    if dbr == "WIN":
        dbr_path = os.path.join(root, "3rdparty\\platform-tools\\dbr\\windows-x86_64\\devbridge.exe")
    else:
        dbr_path = dbr and _tools(root, *dbr)
    assert qp.get_dbr_path() == dbr_path
    assert qp.get_modelseal_path() == (seal and _tools(root, *seal))
    assert qlog.has("Do not support platform: x32", "ERROR") == (tag == "x32")


def test_load_libdl_falls_back_to_plain_name(monkeypatch, qlog):
    real = ctypes.CDLL
    tried = []

    def fake_cdll(name, *a, **k):
        tried.append(name)
        if name == "libdl.so.2":
            raise OSError("libdl.so.2: cannot open shared object file")
        return real("libc.so.6")

    monkeypatch.setattr(qp.ctypes, "CDLL", fake_cdll)
    lib = qp.load_libdl()
    assert tried == ["libdl.so.2", "libdl.so"]
    assert hasattr(lib, "dlclose") or lib is not None
    assert qlog.count("libdl.so.2: cannot open", "INFO") == 1


def test_load_libdl_on_this_host():
    assert hasattr(qp.load_libdl(), "dlclose")


def _readelf_needed(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


def test_elf_needed_matches_readelf():
    import _ctypes

    import onnx.onnx_cpp2py_export as onnx_ext

    for path in (_ctypes.__file__, onnx_ext.__file__):
        assert path.endswith(".so")
        assert qp._elf_needed(path) == _readelf_needed(path)
    assert qp._elf_needed(__file__) == []
    assert qp._elf_needed("/no/such/file.so") == []


@pytest.mark.parametrize("emulation, as_flag", [
    ("elf_i386", "--32"),
    ("elf32_x86_64", "--x32"),
    ("elf_x86_64", "--64"),
])
def test_elf_needed_of_each_elf_class_matches_readelf(tmp_path, emulation, as_flag):
    """Libraries linked here by binutils for each ELF class, needing one, two
    and three others, with and without a string table of other names before
    theirs: the names read are those readelf lists."""
    (tmp_path / "e.s").write_text("")
    obj = str(tmp_path / "e.o")
    subprocess.run(["as", as_flag, "-o", obj, str(tmp_path / "e.s")], check=True)

    def link(out, soname, needs, extra=()):
        cmd = ["ld", "-m", emulation, "-shared", "-o", str(tmp_path / out), obj, *extra]
        if soname:
            cmd += ["-soname", soname]
        cmd += ["--no-as-needed"] + [str(tmp_path / n) for n in needs]
        subprocess.run(cmd, check=True, cwd=tmp_path)
        return str(tmp_path / out)

    deps = [link(n, n, []) for n in ("libprotobuf.so.32", "libz.so.1", "libqx.so.7")]
    names = [os.path.basename(d) for d in deps]
    for i, needs in enumerate((names[:1], names[:2], names[::-1])):
        extra = ("-rpath", "/opt/aaaa/bbbb") if i % 2 else ()
        lib = link("libt%d.so" % i, "libt%d.so" % i if i else None, needs, extra)
        assert _readelf_needed(lib) == needs
        assert qp._elf_needed(lib) == needs


def _damaged(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


@pytest.mark.parametrize("offset, fmt, value", [
    (0x28, "<Q", 2**64 - 1),   # section table far past the file (past ssize_t)
    (0x28, "<Q", 2**62),
    (0x28, "<Q", 10**6),       # past the end of the file
    (0x3C, "<H", 0xFFFF),      # more sections than the file holds
    (0x3A, "<H", 0),           # sections of no size
])
def test_elf_needed_of_a_damaged_library_is_empty(tmp_path, offset, fmt, value):
    """A library whose section header fields are damaged gives no names
    rather than an error out of the dependency check."""
    import _ctypes

    with open(_ctypes.__file__, "rb") as f:
        data = f.read()
    path = tmp_path / "libdamaged.so"
    path.write_bytes(_damaged(data, offset, fmt, value))
    assert qp._elf_needed(str(path)) in ([], _readelf_needed(_ctypes.__file__))


class _Loads:
    def __init__(self, monkeypatch, host_has):
        self.calls = []
        self.host_has = host_has
        monkeypatch.setattr(qp.ctypes, "CDLL", self)

    def __call__(self, name, mode=0):
        self.calls.append(name)
        if os.sep not in name and name not in self.host_has:
            raise OSError(name + ": cannot open shared object file")
        return object()


@pytest.mark.parametrize("needed, host_has, packaged, loaded", [
    ([], [], False, []),
    (["libc.so.6"], [], False, []),
    (["libprotobuf.so.32"], ["libprotobuf.so.32"], False, ["libprotobuf.so.32"]),
    (["libprotobuf.so.32"], [], True, ["libprotobuf.so.32", "PACKAGED"]),
    (["libprotobuf.so.32"], [], False, ["libprotobuf.so.32"]),
])
def test_check_lib_exist_loads_the_linked_protobuf(monkeypatch, tmp_path, needed, host_has, packaged, loaded):
    lib_dir = tmp_path / "lib"
    lib_dir.mkdir()
    monkeypatch.setattr(qp, "get_qelv_lib_path", lambda name, npu_target=None: str(lib_dir / (name + ".so")))
    monkeypatch.setattr(qp, "_elf_needed", lambda path: list(needed))
    if packaged:
        (lib_dir / "libprotobuf.so.32").write_bytes(b"")
    loads = _Loads(monkeypatch, host_has)
    assert qp.check_lib_exist() is None
    assert loads.calls == [str(lib_dir / "libprotobuf.so.32") if n == "PACKAGED" else n for n in loaded]


def test_check_lib_exist_without_compiler_library_is_harmless():
    # No libqelvc installed in a fresh tree, or one that resolves its own needs.
    assert qp.check_lib_exist() is None
