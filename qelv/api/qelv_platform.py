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

The board side: adb commands and the runtime's adb port forward, the boards
that adb and the transfer proxy ``devbridge`` list, starting the proxy and
finding it among the host's processes, and the choice between the two routes
(``start_dbr_or_adb``). adb and ``devbridge`` run as child programs from
argument vectors, never through a shell, and every call has a time limit: a
hung tool is an error that names it.
"""

import contextlib
import ctypes
import os
import platform
import shutil
import struct
import subprocess
import sys
import time

from qelv import api as _api_package
from qelv.base.from_compiler.TargetDescription import CHIPS
from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import exec_command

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
    "native_import_flags",
    "get_res_path",
    "get_adb_path",
    "get_dbr_path",
    "get_modelseal_path",
    "exec_adb_command",
    "whether_device_using_adb_forward",
    "remove_adb_forward",
    "add_adb_forward",
    "start_adb_forward",
    "get_adb_devices",
    "get_ntb_devices",
    "weather_device_use_ntb",
    "start_dbr",
    "weather_dbr_running",
    "start_dbr_or_adb",
]

initpy_file_path = _api_package.__file__
ROOT_DIR = os.path.normpath(os.path.abspath(os.path.join(os.path.dirname(initpy_file_path), "..")))

# Chip name -> NPU generation, from the compiler's target description. The
# order is the order in which chips are reported for a generation.
support_soc_npu_target = dict(CHIPS)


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
    except (struct.error, IndexError, ValueError, OverflowError):
        # OverflowError: an offset past what an index can hold
        return []


def check_lib_exist():
    """Makes the protobuf runtime that the compiler library is linked with
    loadable: the copy the host's library search finds, else the packaged copy
    beside the compiler library. Nothing is loaded when the compiler library
    links no shared protobuf runtime, is not installed, or resolves its
    protobuf through its own run path."""
    lib_path = get_qelv_lib_path("libqelvc")
    needed = [n for n in _elf_needed(lib_path) if n.startswith("libprotobuf")]
    # Opened locally: the compiler library finds it by its name all the same,
    # and a TensorFlow imported later does not bind to it (that crashed
    # TensorFlow's import).
    mode = ctypes.RTLD_LOCAL | _deep_bind()
    for name in needed:
        try:
            ctypes.CDLL(name, mode=mode)
            continue
        except OSError:
            pass
        packaged = os.path.join(os.path.dirname(lib_path), name)
        if os.path.exists(packaged):
            ctypes.CDLL(packaged, mode=mode)
    return None


def _deep_bind():
    """``RTLD_DEEPBIND`` while TensorFlow is in the process, else 0 (see
    ``native_import_flags``)."""
    return getattr(os, "RTLD_DEEPBIND", 0) if "tensorflow" in sys.modules else 0


@contextlib.contextmanager
def native_import_flags():
    """The loader flags under which the compiler library is imported. With
    TensorFlow in the process (it makes its own copies of protobuf and other
    libraries global), the compiler library binds its symbols to its own
    dependencies first (``RTLD_DEEPBIND``); otherwise it would run on
    TensorFlow's copies and crash. Without TensorFlow nothing changes."""
    deep = _deep_bind()
    if not deep:
        yield
        return
    flags = sys.getdlopenflags()
    sys.setdlopenflags(flags | deep)
    try:
        yield
    finally:
        sys.setdlopenflags(flags)


# --------------------------------------------------------------------------
# Packaged resources and tools
# --------------------------------------------------------------------------


def get_res_path():
    return os.path.join(ROOT_DIR, "3rdparty", "res")


def get_adb_path():
    """The packaged adb; packaged for Linux x86-64 only, None elsewhere. A
    checkout without the packaged copy uses the ``adb`` found on the search
    path, if any (the packaged path is still given when there is none, so that
    the missing tool shows when it is used)."""
    if platform_machine == "x86_64" and os_platform == "Linux_x64":
        packaged = os.path.join(ROOT_DIR, "3rdparty", "platform-tools", "adb", "linux-x86_64", "adb")
        if not os.path.exists(packaged):
            return shutil.which("adb") or packaged
        return packaged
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


# --------------------------------------------------------------------------
# adb: commands, the runtime's port forward, device listing
# --------------------------------------------------------------------------

# The host end and the board end of the runtime's adb forward.
ADB_FORWARD_LOCAL = "localabstract:transfer_proxy"
ADB_FORWARD_REMOTE = "local:transfer_proxy"
_ADB_NO_LISTENER = "error: listener 'localabstract:transfer_proxy' not found"

# Seconds an adb command, and the transfer proxy's device listing, may take
# before the tool counts as hung. adb starts its server on the first command,
# which takes a few seconds; the proxy's listing probes USB and PCIe.
ADB_COMMAND_TIMEOUT = 60
DBR_LIST_TIMEOUT = 30
# A file transfer (a board's feature dumps) may move hundreds of megabytes.
ADB_TRANSFER_TIMEOUT = 1800

# The transfer proxy is recognised by this text in its process name.
DEVBRIDGE = "devbridge"


def _run_tool(name, argv, timeout):
    """``exec_command(argv)`` with a time limit; a tool that does not end in
    time is killed and reported as an error naming it and its command."""
    try:
        return exec_command(argv, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise RuntimeError("{} did not answer within {} s and was stopped: {}".format(
            name, timeout, " ".join(str(a) for a in argv))) from None
    except FileNotFoundError:
        raise RuntimeError("{} not found: '{}' does not exist; install it or put it on the search path".format(
            name, argv[0])) from None
    except OSError as err:
        raise RuntimeError("{} cannot be run from '{}': {}".format(name, argv[0], err.strerror or err)) from None


def _adb_argv(adb_path, device_id, cmd):
    if adb_path is None:
        raise RuntimeError("adb is not packaged for this host ({}, {}): boards can only be reached "
                           "through the transfer proxy here".format(os_platform, platform_machine))
    argv = [adb_path]
    if device_id is not None:
        argv += ["-s", device_id]
    return argv + list(cmd)


def exec_adb_command(adb_path, device_id, cmd, timeout=ADB_COMMAND_TIMEOUT):
    """Runs adb with ``-s device_id`` (when given) and the words of ``cmd``;
    returns ``(status, text)`` as ``exec_command`` does. An adb that has not
    ended within ``timeout`` seconds is stopped and reported as an error."""
    return _run_tool("adb", _adb_argv(adb_path, device_id, cmd), timeout)


def whether_device_using_adb_forward(adb_path):
    """True when adb lists a forward of an abstract socket, for any board. A
    host where adb is missing has no adb forward."""
    if adb_path is None or not os.path.exists(adb_path):
        return False
    ret, text = _run_tool("adb", _adb_argv(adb_path, None, ["forward", "--list"]), ADB_COMMAND_TIMEOUT)
    return ret == 0 and "localabstract" in text


def remove_adb_forward(adb_path, device_id):
    return exec_adb_command(adb_path, device_id, ["forward", "--remove", ADB_FORWARD_LOCAL])


def add_adb_forward(adb_path, device_id):
    return exec_adb_command(adb_path, device_id, ["forward", ADB_FORWARD_LOCAL, ADB_FORWARD_REMOTE])


def start_adb_forward(adb_path, device_id):
    """Replaces the board's forward of the runtime socket: 0 when it is in
    place, -1 when the transfer proxy runs or the old forward could not be
    removed, -2 when the new one could not be added (adb's text goes to
    standard error)."""
    if weather_dbr_running():
        qelvLog.e("Device will use adb forward to communicate, but devbridge is running. "
                  "Please kill it manually, or it will lead to conflict.", _abort=False)
        return -1
    ret, text = remove_adb_forward(adb_path, device_id)
    if ret != 0 and _ADB_NO_LISTENER not in text:
        sys.stderr.write(text)
        return -1
    ret, text = add_adb_forward(adb_path, device_id)
    if ret != 0:
        sys.stderr.write(text)
        return -2
    return 0


def get_adb_devices():
    """Serials of the boards adb lists, in its order (any state)."""
    adb_path = get_adb_path()
    if os_platform in ("Windows_x64", "macOS_x64") or platform_machine == "aarch64":
        return []
    ret, text = _run_tool("adb", _adb_argv(adb_path, None, ["devices"]), ADB_COMMAND_TIMEOUT)
    if ret != 0:
        qelvLog.e("Execute adb devices failed, ret code: {}. {}".format(ret, text), _abort=False)
        raise RuntimeError()
    lines = text.splitlines()
    if len(lines) < 2:
        return []
    devices = []
    for line in lines[1:]:
        fields = line.split("\t")
        if len(fields) == 2:
            devices.append(fields[0])
    return devices


# --------------------------------------------------------------------------
# The transfer proxy: device listing, start-up, process detection
# --------------------------------------------------------------------------

_NTB_TRANSPORTS = ("USB_DEVICE", "PCIE")


def _list_ntb_devices(dbr_path):
    """``(status, text, serials)`` of ``devbridge devices``. A board line has
    exactly three whitespace-separated fields: serial, device hash, transport;
    only the transports "USB_DEVICE" and "PCIE" count."""
    if dbr_path is None:
        raise RuntimeError("devbridge is not packaged for this host ({}, {})".format(os_platform, platform_machine))
    ret, text = _run_tool("devbridge", [dbr_path, "devices"], DBR_LIST_TIMEOUT)
    if ret != 0:
        qelvLog.e("Execute dbr_transfer_proxy devices failed, ret code: {}. {}".format(ret, text), _abort=False)
        return ret, text, None
    serials = []
    for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        fields = line.split()
        if len(fields) == 3 and fields[2] in _NTB_TRANSPORTS:
            serials.append(fields[0])
    return ret, text, serials


def get_ntb_devices():
    """Serials of the boards the transfer proxy can serve, in its order."""
    _, _, serials = _list_ntb_devices(get_dbr_path())
    if serials is None:
        raise RuntimeError()
    return serials


def weather_device_use_ntb(dbr_path, device_id):
    """Whether the runtime's board goes through the transfer proxy: the named
    board is in the proxy's listing, or, with no name, the proxy lists exactly
    one board (several are an error)."""
    _, _, serials = _list_ntb_devices(dbr_path)
    if serials is None:
        raise Exception("Init runtime environment failed!")
    if device_id is None:
        if len(serials) > 1:
            qelvLog.e("More than 1 device detected to use ntb. Please specify the device to use with "
                      "device_id parameter.", _abort=False)
            raise Exception("Init runtime environment failed!")
        return len(serials) == 1
    if device_id in serials:
        qelvLog.i("Device [{}] use ntb.".format(device_id))
        return True
    qelvLog.i("Device [{}] not found in ntb device list.".format(device_id))
    return False


def weather_dbr_running():
    """True when a process whose name contains "devbridge" runs on the host;
    the first one found is logged. A proxy that has ended but is still listed
    (a zombie) does not count, and a process that ends while the table is
    read is passed over."""
    import psutil

    for proc in psutil.process_iter():
        try:
            name = proc.name()
            if DEVBRIDGE not in name:
                continue
            status = proc.status()
        except (psutil.NoSuchProcess, psutil.ZombieProcess):
            continue
        except psutil.AccessDenied:
            continue
        if status in (psutil.STATUS_ZOMBIE, psutil.STATUS_DEAD):
            continue
        qelvLog.i("devbridge pid: {}, status: {}".format(proc.pid, status))
        return True
    return False


def _dbr_start_options():
    if platform.system() == "Windows":
        return {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP | 8}
    return {"start_new_session": True}


def start_dbr(dbr_path, adb_path):
    """Makes sure the transfer proxy runs: refused (an error) while an adb
    forward is in use; 0 when one was running or has been started, -1 when
    the started proxy had ended at the first look. The proxy is started
    detached, with its output discarded, and is never stopped here."""
    if not (os_platform in ("Windows_x64", "macOS_x64") or platform_machine == "aarch64"):
        if whether_device_using_adb_forward(adb_path):
            qelvLog.e("Some device(s) are using adb forward, start DBR will fail. "
                      "Please remove devices which are using adb.", _abort=False)
            raise Exception("Init runtime environment failed!")
    try:
        if weather_dbr_running():
            return 0
        options = _dbr_start_options()
        import psutil

        proc = psutil.Popen([dbr_path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **options)
        if proc.status() == psutil.STATUS_ZOMBIE or proc.status() == psutil.STATUS_DEAD:
            qelvLog.e("Start devbridge failed.", _abort=False)
            return -1
        if proc.status() != psutil.STATUS_RUNNING:
            return 0
        qelvLog.i("devbridge is starting...")
        time.sleep(1)
        status = proc.status()
        if status == psutil.STATUS_SLEEPING:
            return 0
        if status in (psutil.STATUS_ZOMBIE, psutil.STATUS_DEAD):
            # It ended during its start: no proxy serves the board.
            qelvLog.e("Start devbridge failed.", _abort=False)
            return -1
        qelvLog.i("devbridge status: {}, it may be in an incorrect status.".format(status))
        return 0
    except Exception:
        qelvLog.e("Start devbridge failed.", _abort=False)
        raise


def start_dbr_or_adb(target_soc, device_id):
    """Makes the board of ``target_soc`` reachable for the device runtime: the
    transfer proxy when it lists the board, else an adb forward. 0, or an
    error carrying "Init runtime environment failed!" after one ERROR line
    naming the cause."""
    dbr_path = get_dbr_path()
    adb_path = get_adb_path()
    qelvLog.i("Starting dbr or adb, target is {}".format(target_soc))
    if platform_machine == "x86_64" and target_soc.lower() not in support_soc_npu_target:
        return 0
    if target_soc != "ZQ0990X" and weather_device_use_ntb(dbr_path, device_id):
        qelvLog.i("Start dbr...")
        ret = start_dbr(dbr_path, adb_path)
        if ret != 0:
            qelvLog.e("Start DBR failed.", _abort=False)
            raise Exception("Init runtime environment failed!")
        return 0
    if os_platform in ("Windows_x64", "macOS_x64"):
        qelvLog.e("Only support ntb mode on {}. But can not find device with ntb mode.".format(os_platform),
                  _abort=False)
        raise Exception("Init runtime environment failed!")
    if platform_machine == "aarch64":
        # No adb is packaged for such a host: the proxy is the only route.
        qelvLog.e("Only support ntb mode on ARM64 platform. But can not find device with ntb mode.", _abort=False)
        raise Exception("Init runtime environment failed!")
    if weather_dbr_running():
        qelvLog.e("Using device with adb mode to init runtime, but devbridge is running, it may cause conflict. "
                  "Please terminate devbridge first.", _abort=False)
        raise Exception("Init runtime environment failed!")
    qelvLog.i("Start adb...")
    ret = start_adb_forward(adb_path, device_id)
    if ret == 0:
        qelvLog.i("Connect to Device success!")
        return 0
    qelvLog.e("Connect to Device Failure (%s), Please make sure the USB connection is normal!" % ret, _abort=False)
    raise Exception("Init runtime environment failed!")


def _import_compiler(expected=None):
    """Imports ``libqelvc`` by name and makes sure it is the packaged one: the
    one of the folders ``expected`` (by default the package's library folder
    for this host)."""
    import importlib

    if expected is None:
        expected = [os.path.dirname(get_qelv_lib_path("libqelvc", None))]
    try:
        with native_import_flags():
            qelvc = importlib.import_module("libqelvc")
    except ImportError as e:
        qelvLog.e("The compiler library 'libqelvc' cannot be loaded (expected in {}): {}".format(expected[0], e))
    module_file = getattr(qelvc, "__file__", None)
    loaded_dir = os.path.realpath(os.path.dirname(module_file)) if module_file else None
    if loaded_dir not in [os.path.realpath(d) for d in expected]:
        qelvLog.e("There is a duplicate '{}', please delete or move it!".format(module_file))
    return qelvc


# The import by its public name; the function keeps the name the log has
# always given its messages.
import_packaged_compiler = _import_compiler
