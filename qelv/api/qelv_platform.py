"""What the package knows about its host and its own installation.

Module values, fixed once at import:

- ``ROOT_DIR``: the package root (the parent of ``qelv/api``), which holds
  ``api/lib/`` with the native libraries and ``3rdparty/`` with the tools;
- ``os_platform``: the host tag ("Linux_x64", "Windows_x64", "macOS_x64",
  "<system>_x64" or "x32");
- ``platform_machine``: the machine name as the host reports it;
- ``support_soc_npu_target``: the chip table, chip name to NPU generation.

Paths are only computed here; whether the file is there shows when a caller
uses it.
"""

import ctypes
import os
import platform
import struct
import sys

from qelv import api as _api_package
from qelv.api.qelv_log import qelvLog

__all__ = [
    "ROOT_DIR",
    "os_platform",
    "platform_machine",
    "support_soc_npu_target",
    "get_host_os_platform",
    "get_soc_from_npu_target",
    "get_interpreter_tag",
    "get_qelv_lib_path",
    "get_libqelv_api_require_dll_dir",
    "load_libdl",
    "check_lib_exist",
    "get_res_path",
    "get_adb_path",
    "get_dbr_path",
    "get_modelseal_path",
]

initpy_file_path = _api_package.__file__
ROOT_DIR = os.path.normpath(os.path.abspath(os.path.join(os.path.dirname(initpy_file_path), "..")))

# Chip name -> NPU generation. The order is the order in which chips are
# reported for a generation.
support_soc_npu_target = {
    "zq1410": "lite",
    "zq1420": "lite",
    "zq1530": "v2",
    "zv0710": "t3",
    "zv0720": "t3",
}


def get_host_os_platform():
    """The host tag: "<system>_x64" for a 64-bit process ("macOS" for Darwin),
    "x32" for any other process. Asks the host afresh on every call."""
    system = platform.system()
    if system == "Darwin":
        system = "macOS"
    if platform.architecture()[0] == "64bit":
        return system + "_x64"
    return "x32"


def get_soc_from_npu_target(npu_target, ret_str=False):
    """The chips of an NPU generation in table order: a list, or with ``ret_str``
    one text joined by "/" (empty when there is none)."""
    socs = [soc for soc, target in support_soc_npu_target.items() if target == npu_target]
    if ret_str:
        return "/".join(socs)
    return socs


os_platform = get_host_os_platform()
platform_machine = platform.machine()


# --------------------------------------------------------------------------
# Native libraries
# --------------------------------------------------------------------------

_LIB_TEMPLATES = {
    ("Linux_x64", "x86_64"): "linux-x86_64/{}/{}.so",
    ("Linux_x64", "aarch64"): "linux-aarch64/{}/{}.so",
}


def get_interpreter_tag():
    """The tag of the running interpreter's native-extension directory, "cp311"
    on CPython 3.11. Other interpreters cannot load the packaged libraries."""
    version = "{}.{}".format(sys.version_info.major, sys.version_info.minor)
    if platform.python_implementation() != "CPython":
        qelvLog.e("Unsupport on Python {}!".format(version))
    return "cp{}{}".format(sys.version_info.major, sys.version_info.minor)


def get_qelv_lib_path(lib_name, npu_target=None):
    """Path of the packaged native library ``lib_name`` (no extension) for the
    running host and interpreter, e.g.
    ``ROOT_DIR/api/lib/linux-x86_64/cp311/libqelvc.so``. ``npu_target`` is
    accepted and ignored: every NPU generation uses the same file. The file need
    not exist."""
    path = os.path.join(ROOT_DIR, "api/lib/")
    tag = get_interpreter_tag()
    if os_platform == "Linux_x64":
        template = _LIB_TEMPLATES.get((os_platform, platform_machine))
        if template is None:
            qelvLog.e("Unsupport on Linux-{}!".format(platform_machine))
        path += template.format(tag, lib_name)
    elif os_platform == "Windows_x64":
        path += "windows_x64/{}/{}.dll".format(tag, lib_name)
    elif os_platform == "macOS_x64":
        path += "macos_x64/{}/{}.dylib".format(tag, lib_name)
    else:
        qelvLog.e("Unsupport on {}!".format(os_platform))
    return path


def get_libqelv_api_require_dll_dir():
    """On Windows the directory of the device runtime library's companion DLLs;
    None elsewhere. Neither created nor checked."""
    if os_platform == "Windows_x64":
        return os.path.join(ROOT_DIR, "api\\lib\\windows_x64")
    return None


def load_libdl():
    """Opens the host's dynamic-loader library (for its ``dlclose``)."""
    if os_platform == "macOS_x64":
        return ctypes.CDLL("libdl.dylib")
    try:
        return ctypes.CDLL("libdl.so.2")
    except Exception as e:  # noqa: BLE001 - any failure falls back to the plain name
        qelvLog.i(str(e))
    return ctypes.CDLL("libdl.so")


def _elf_needed(path):
    """The DT_NEEDED names of a 64- or 32-bit ELF shared library; an empty list
    when the file is missing or not ELF."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return []
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return []
    is64 = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    try:
        if is64:
            e_shoff, = struct.unpack_from(end + "Q", data, 0x28)
            e_shentsize, e_shnum = struct.unpack_from(end + "HH", data, 0x3A)
            sh_fmt, dyn_fmt = end + "IIQQQQIIQQ", end + "qQ"
        else:
            e_shoff, = struct.unpack_from(end + "I", data, 0x20)
            e_shentsize, e_shnum = struct.unpack_from(end + "HH", data, 0x2E)
            sh_fmt, dyn_fmt = end + "IIIIIIIIII", end + "iI"
        sections = [struct.unpack_from(sh_fmt, data, e_shoff + i * e_shentsize) for i in range(e_shnum)]
        names = []
        for sec in sections:
            sh_type, sh_offset, sh_size, sh_link = sec[1], sec[4], sec[5], sec[6]
            if sh_type != 6:  # SHT_DYNAMIC
                continue
            strtab = sections[sh_link]
            str_off = strtab[4]
            step = struct.calcsize(dyn_fmt)
            for off in range(sh_offset, sh_offset + sh_size, step):
                d_tag, d_val = struct.unpack_from(dyn_fmt, data, off)
                if d_tag == 0:  # DT_NULL
                    break
                if d_tag == 1:  # DT_NEEDED
                    start = str_off + d_val
                    names.append(data[start:data.index(b"\0", start)].decode("utf-8", "replace"))
        return names
    except (struct.error, IndexError, ValueError):
        return []


def check_lib_exist():
    """Makes the protobuf runtime that the compiler library is linked with
    loadable: the copy the host's library search finds, else the packaged copy
    beside the compiler library. Nothing is loaded when the compiler library
    links no shared protobuf runtime, is not installed, or resolves its
    protobuf through its own run path."""
    lib_path = get_qelv_lib_path("libqelvc")
    needed = [n for n in _elf_needed(lib_path) if n.startswith("libprotobuf")]
    for name in needed:
        try:
            ctypes.CDLL(name, mode=ctypes.RTLD_GLOBAL)
            continue
        except OSError:
            pass
        packaged = os.path.join(os.path.dirname(lib_path), name)
        if os.path.exists(packaged):
            ctypes.CDLL(packaged, mode=ctypes.RTLD_GLOBAL)
    return None


# --------------------------------------------------------------------------
# Packaged resources and tools
# --------------------------------------------------------------------------


def get_res_path():
    return os.path.join(ROOT_DIR, "3rdparty", "res")


def get_adb_path():
    """The packaged adb; packaged for Linux x86-64 only, None elsewhere."""
    if platform_machine == "x86_64" and os_platform == "Linux_x64":
        return os.path.join(ROOT_DIR, "3rdparty", "platform-tools", "adb", "linux-x86_64", "adb")
    return None


def get_dbr_path():
    """The packaged transfer proxy ``devbridge`` for the host, or None."""
    if platform_machine == "aarch64":
        return os.path.join(ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-aarch64", "devbridge")
    if platform_machine == "x86_64" and os_platform == "Linux_x64":
        return os.path.join(ROOT_DIR, "3rdparty", "platform-tools", "dbr", "linux-x86_64", "devbridge")
    if platform_machine == "x86_64" and os_platform == "macOS_x64":
        return os.path.join(ROOT_DIR, "3rdparty", "platform-tools", "dbr", "macOS_x64", "devbridge")
    if platform.machine().lower() == "amd64":
        return os.path.join(ROOT_DIR, "3rdparty\\platform-tools\\dbr\\windows-x86_64\\devbridge.exe")
    return None


def get_modelseal_path():
    """The packaged model encryption tool for the host, or None (logged)."""
    base = (ROOT_DIR, "3rdparty", "platform-tools", "modelseal")
    if os_platform == "Linux_x64" and platform_machine == "aarch64":
        return os.path.join(*base, "linux-aarch64", "modelseal")
    if os_platform == "Linux_x64":
        return os.path.join(*base, "linux-x86_64", "modelseal")
    if os_platform == "macOS_x64":
        return os.path.join(*base, "macOS_x64", "modelseal")
    if os_platform == "Windows_x64":
        return os.path.join(*base, "windows_x64", "modelseal.exe")
    qelvLog.e("Do not support platform: {}".format(os_platform), _abort=False)
    return None
