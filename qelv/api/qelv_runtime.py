"""The device runtime binding: class ``QELVRuntime``.

A board is reached through the device runtime library ``libqelv_api``, one
build per host, found under the package's library directory. This module
declares its C interface (records, query codes, init flags, return codes,
data-type and layout codes, the 22 functions) and wraps it in
``QELVRuntime``: construction checks the chip, loads and binds the library
and makes the board reachable (transfer proxy or adb forward);
``build_graph`` hands the compiled model to the board; ``set_inputs``,
``run`` and ``get_outputs`` run it; the queries read counts, tensor
attributes, timing, memory, dump and version texts; ``release`` ends it.

A failed library call is reported by the name of its return code (the
decimal text looked up in ``qelv_runtime_api_ret_code``, else the number) in
a plain error; nothing is logged for it. After ``release`` every operation
that would reach the library raises a clear error instead, and the library
is unloaded only when nothing else holds it.
"""

import ctypes
import gc
import os
import platform
import sys
from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_float,
    c_int,
    c_int8,
    c_int32,
    c_int64,
    c_long,
    c_uint,
    c_uint8,
    c_uint32,
    c_uint64,
    c_ulonglong,
    c_void_p,
)

import numpy as np

from qelv.api.qelv_log import qelvLog, shown
from qelv.api.qelv_platform import (
    get_adb_path,
    get_dbr_path,
    get_qelv_lib_path,
    load_libdl,
    remove_adb_forward,
    start_dbr_or_adb,
    support_soc_npu_target,
)
from qelv.api.qelv_utils import version_compare

# Query codes of qelv_query.
QELV_QUERY_IN_OUT_NUM = 0
QELV_QUERY_INPUT_ATTR = 1
QELV_QUERY_OUTPUT_ATTR = 2
QELV_QUERY_PERF_DETAIL = 3
QELV_QUERY_PERF_RUN = 4
QELV_QUERY_SDK_VERSION = 5

# Init flags of qelv_init / qelv_init2 (an unsigned 32-bit word).
QELV_FLAG_PRIOR_HIGH = 0x0
QELV_FLAG_PRIOR_MEDIUM = 0x1
QELV_FLAG_PRIOR_LOW = 0x2
QELV_FLAG_ASYNC_MASK = 0x4
QELV_FLAG_COLLECT_PERF_MASK = 0x8
QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK = 0x80000000
QELV_FLAG_PRIV_QELV_PRECOMPILE_MASK = 0x40000000
QELV_FLAG_LOAD_MODEL_IN_NPU = 0x10
QELV_FLAG_PRIV_DUMP_FEATURE = 0x20000000
QELV_FLAG_PRIV_DUMP_NEED_QUANT = 0x10000000
QELV_FLAG_PRIV_DUMP_FEATURE_QUANT = QELV_FLAG_PRIV_DUMP_FEATURE + QELV_FLAG_PRIV_DUMP_NEED_QUANT

# The oldest driver that can evaluate memory, and fetch the precompiled model.
EVAL_MEMORY_MIN_DRV_VER = "0.9.4"
PRECOMPILE_MIN_DRV_VER = "0.9.7"
# The whole version text of driver release 0.91, which predates three-part
# version numbers; it counts as 0.9.1.
OLDEST_DRV_VERSION_TEXT = "0.91 (5c1e9a7 build: 2018-12-29 16:46:59)"

qelv_input_data_type = {
    "float32": 0,
    "float16": 1,
    "int8": 2,
    "uint8": 3,
    "int16": 4,
    "uint16": 5,
    "int32": 6,
    "uint32": 7,
    "int64": 8,
    "bool": 9,
}

qelv_input_data_format = {"nchw": 0, "nhwc": 1}


class QELVDevInitExtend(Structure):
    _fields_ = [("device_id", c_char_p)]


class QELVRtInitExtend(Structure):
    _fields_ = [("qelv_context", c_ulonglong), ("reserved", c_uint8 * 128)]


class QELVInput(Structure):
    _fields_ = [
        ("index", c_uint32),
        ("buf", c_void_p),
        ("size", c_uint32),
        ("pass_through", c_uint32),
        ("type", c_int32),
        ("fmt", c_int32),
    ]


class QELVRunExtend(Structure):
    _fields_ = [("frame_id", c_ulonglong), ("non_block", c_int32), ("timeout_ms", c_int32), ("fence_fd", c_int32)]


class QELVOutputExtend(Structure):
    _fields_ = [("frame_id", c_ulonglong)]


class QELVOutput(Structure):
    _fields_ = [
        ("want_float", c_uint8),
        ("is_prealloc", c_uint8),
        ("index", c_uint32),
        ("buf", c_void_p),
        ("size", c_uint32),
    ]


class QELVInputOutputNum(Structure):
    _fields_ = [("n_input", c_uint32), ("n_output", c_uint32)]


class QELVPerfDetail(Structure):
    _fields_ = [("perf_data", POINTER(c_char)), ("data_len", c_ulonglong)]


class QELVPerfRun(Structure):
    _fields_ = [("run_duration", c_int64)]


class QELVDumpDetail(Structure):
    _fields_ = [("dump_path", c_char_p), ("path_len", c_ulonglong)]


class QELVTensorAttr(Structure):
    _fields_ = [
        ("index", c_uint32),
        ("n_dims", c_uint32),
        ("dims", c_uint32 * 16),
        ("name", c_char * 256),
        ("n_elems", c_uint32),
        ("size", c_uint32),
        ("fmt", c_int32),
        ("type", c_int32),
        ("qnt_type", c_int32),
        ("fl", c_int8),
        ("zp", c_uint32),
        ("scale", c_float),
        ("w_stride", c_uint32),
        ("stride_with_stride", c_uint32),
        ("pass_through", c_uint8),
        ("h_stride", c_uint32),
    ]


qelv_runtime_api_ret_code = {
    "0": "QELV_SUCC",
    "-1": "QELV_ERR_FAIL",
    "-2": "QELV_ERR_TIMEOUT",
    "-3": "QELV_ERR_DEVICE_UNAVAILABLE",
    "-4": "QELV_ERR_MALLOC_FAIL",
    "-5": "QELV_ERR_PARAM_INVALID",
    "-6": "QELV_ERR_MODEL_INVALID",
    "-7": "QELV_ERR_CTX_INVALID",
    "-8": "QELV_ERR_INPUT_INVALID",
    "-9": "QELV_ERR_OUTPUT_INVALID",
    "-10": "QELV_ERR_DEVICE_UNMATCH",
    "-11": "QELV_ERR_INCOMPATILE_PRE_COMPILE_MODEL",
}

# Product codes of boards built on the zq0470 chip and their display names.
target_sub_class_code = {"ZQB": "ZQ0470 Board"}

# The transfer proxy program's name.
DEVBRIDGE = "devbridge"

# Where the board's runtime service is started from, named when the board
# does not answer.
_SERVER_GUIDE = "https://docs.corvu.example/qelv/board-setup#starting-qelv-server"

# The library's functions in binding order: (name, argument types, result
# type). "long" is the host C compiler's long.
_CTX = c_ulonglong
_FUNCTIONS = (
    ("qelv_init", [POINTER(c_ulonglong), c_void_p, c_uint, c_uint, POINTER(QELVRtInitExtend)], c_int),
    ("qelv_destroy", [_CTX], c_int),
    ("qelv_query", [_CTX, c_int, c_void_p, c_uint], c_int),
    ("qelv_inputs_set", [_CTX, c_uint, POINTER(QELVInput)], c_int),
    ("qelv_run", [_CTX, POINTER(QELVRunExtend)], c_int),
    ("qelv_outputs_get", [_CTX, c_uint, POINTER(QELVOutput), POINTER(QELVOutputExtend)], c_int),
    ("qelv_outputs_release", [_CTX, c_uint, POINTER(QELVOutput)], c_int),
    ("qelv_set_core_mask", [_CTX, c_uint], c_int),
    ("qelv_get_output_num", [_CTX], c_int),
    ("qelv_query_output_size", [_CTX, c_int], c_int),
    ("qelv_get_output", [_CTX, c_int, c_char_p, c_int], c_int),
    ("qelv_get_run_time", [_CTX], c_long),
    ("qelv_get_run_perf_detail_len", [_CTX], c_long),
    ("qelv_get_run_perf_detail", [_CTX, c_char_p, c_long], c_int),
    ("qelv_get_memory_detail_len", [_CTX], c_long),
    ("qelv_get_memory_detail", [_CTX, c_char_p, c_long], c_int),
    ("qelv_init2", [POINTER(c_ulonglong), c_void_p, c_uint, c_uint, POINTER(QELVRtInitExtend),
                    POINTER(QELVDevInitExtend)], c_int),
    ("qelv_get_qelv_precompile_len", [_CTX], c_long),
    ("qelv_get_qelv_precompile", [_CTX, c_char_p, c_long], c_int),
    ("qelv_get_dump_path_len", [_CTX], c_long),
    ("qelv_get_qelv_dump_path", [_CTX, c_char_p, c_long], c_int),
    ("qelv_get_sdk_version", [_CTX, c_char_p, POINTER(c_int), c_char_p, POINTER(c_int)], c_int),
)
# The first 14 are bound for every target, the others for the chips of the
# chip table.
_ALWAYS_BOUND = 14


def _ret_name(ret):
    """The name of a library return code, or the number when it has none."""
    return qelv_runtime_api_ret_code.get(str(ret), ret)


def _bytes_to_text(raw):
    """One character per byte, each byte decoded as UTF-8 on its own: NUL
    bytes stay, a byte above 0x7F is a decoding error."""
    raw = bytes(raw)
    if raw and max(raw) > 0x7F:
        for b in raw:
            bytes([b]).decode("utf-8")
    return raw.decode("ascii")


class _ReleasedLibrary:
    """Stands in for the library after ``release``: every function lookup is
    refused with a clear error, so nothing reaches an unloaded library."""

    def __getattr__(self, name):
        raise RuntimeError("The device runtime has been released: {} cannot be called any more, "
                           "call init_runtime to use the board again.".format(name))


class QELVRuntime:
    """The host side of one board: the bound device runtime library and the
    model context on the board."""

    def __init__(self, root_dir, target, target_sub_class, device_id, perf_debug=False, eval_memory=False,
                 async_mode=False, core_mask=0, dump=False, dump_type="int8"):
        self.root_dir = root_dir
        self.lib = None
        self.context = None
        self._dll = None
        self.device_id = device_id
        self.perf_debug = perf_debug
        self.eval_memory = eval_memory
        self.target_soc = QELVRuntime._get_hardware(target)
        self.target_sub_class = target_sub_class
        self.async_mode = async_mode
        self.core_mask = core_mask
        self._load_library()
        self.platform_machine = platform.machine()
        self.os_platform = QELVRuntime._get_host_os_platform()
        self.adb_path = get_adb_path()
        self.dbr_path = get_dbr_path()
        self.graph_is_built = False
        self.dump = dump
        self.dump_type = dump_type
        start_dbr_or_adb(self.target_soc, self.device_id)

    # ------------------------------------------------------------ host facts
    @staticmethod
    def _is_on_zq0470():
        named = False
        try:
            with open("/proc/device-tree/compatible") as f:
                named = "zq0470" in f.read()
        except (OSError, UnicodeDecodeError):
            named = False
        return bool(named or os.path.exists("/sys/bus/platform/devices/ffbc0000.npu"))

    @staticmethod
    def _get_host_os_platform():
        if platform.architecture()[0] == "64bit":
            return platform.system() + "_x64"
        return "x32"

    @staticmethod
    def _get_hardware(target):
        qelvLog.i("target set by user is: {}".format(target))
        if str(target).lower() in support_soc_npu_target:
            return target.upper()
        qelvLog.e("Unsupport target: {}".format(target))

    @staticmethod
    def _get_type_format(dtype):
        fmt = -1
        if dtype.name == "int":
            fmt = "i"
        elif dtype.name in ("float", "float32"):
            fmt = "f"
        elif dtype == "bool":
            fmt = "?"
        return fmt

    # ------------------------------------------------------------ library
    def _load_library(self):
        path = get_qelv_lib_path("libqelv_api")
        if not os.path.lexists(path):
            # The maker's device runtime library is not shipped with the
            # toolkit; without it no board is reached.
            qelvLog.e("The device runtime library is not here: '{}' does not exist. A board target needs the "
                      "maker's device runtime library (libqelv_api), which this installation does not ship; run "
                      "the model on the host with init_runtime() (the quantisation simulator) or "
                      "init_runtime(target='compiler')!".format(path))
        dll = ctypes.CDLL(path)
        self._dll = dll
        self.lib = dll
        count = len(_FUNCTIONS) if self.target_soc.lower() in support_soc_npu_target else _ALWAYS_BOUND
        for name, argtypes, restype in _FUNCTIONS[:count]:
            func = getattr(dll, name)
            func.argtypes = argtypes
            func.restype = restype

    def _release_context(self):
        if isinstance(self.lib, _ReleasedLibrary):
            return
        if self.context is not None:
            self.lib.qelv_destroy(self.context)
            self.context = None
        dll, self._dll = self._dll, None
        self.lib = _ReleasedLibrary()
        if dll is None:
            return
        # The bound functions refer back to the library; drop them, then
        # unload only when no one else holds the library or one of them.
        for name, _, _ in _FUNCTIONS:
            dll.__dict__.pop(name, None)
        gc.collect()  # the dropped functions and the library refer to each other
        if sys.getrefcount(dll) > 2:
            qelvLog.d("libqelv_api is still referenced; it stays loaded")
            return
        handle = dll._handle
        if self.os_platform == "Windows_x64":
            ctypes.windll.kernel32.FreeLibrary(ctypes.c_void_p(handle))
        else:
            libdl = load_libdl()
            libdl.dlclose.argtypes = [c_void_p]
            libdl.dlclose(handle)

    # ------------------------------------------------------------ model
    def build_graph(self, qelv_model, load_model_in_npu=False):
        """Initialises the compiled model (bytes) on the board; the status of
        the last library call."""
        if load_model_in_npu and self.target_soc.lower() not in support_soc_npu_target:
            qelvLog.e("If load_model_in_npu is set, must connect to device with npu.", _abort=False)
            raise Exception("QELV init failed. Wrong platform: simulator.")
        flags = QELV_FLAG_PRIOR_MEDIUM
        if self.perf_debug or self.eval_memory:
            flags |= QELV_FLAG_COLLECT_PERF_MASK
        if self.eval_memory:
            flags |= QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK
        if self.async_mode:
            flags |= QELV_FLAG_ASYNC_MASK
        if load_model_in_npu:
            flags |= QELV_FLAG_LOAD_MODEL_IN_NPU
        if self.dump:
            flags |= QELV_FLAG_PRIV_DUMP_FEATURE if self.dump_type == "float" else QELV_FLAG_PRIV_DUMP_FEATURE_QUANT
        init2 = self.lib.qelv_init2
        if self.context is not None:
            # A second model on the same runtime replaces the first one's context.
            self.lib.qelv_destroy(self.context)
            self.context = None
            self.graph_is_built = False
        cell = c_ulonglong(0)
        ext = None
        if self.device_id is not None:
            ext = QELVDevInitExtend(self.device_id.encode("utf-8"))
        ret = init2(ctypes.byref(cell), qelv_model, len(qelv_model), flags, None,
                    ctypes.byref(ext) if ext is not None else None)
        if ret < 0:
            name = _ret_name(ret)
            if name == "QELV_ERR_DEVICE_UNAVAILABLE":
                qelvLog.e("The qelv_server on the concected device is abnormal, please start the qelv_server on "
                          "the device according to:\n" + " " * 15 + _SERVER_GUIDE)
            raise Exception("QELV init failed. error code: {}".format(name))
        self.context = cell.value
        self.graph_is_built = True
        if self.core_mask != 0:
            ret = self.lib.qelv_set_core_mask(self.context, self.core_mask)
            if ret < 0:
                raise Exception("QELV set core mask failed. error code: {}".format(_ret_name(ret)))
        return ret

    def run(self, get_frame_id=False):
        ext = QELVRunExtend()
        ret = self.lib.qelv_run(self.context, ctypes.byref(ext))
        if get_frame_id:
            return ret, ext.frame_id
        return ret

    # ------------------------------------------------------------ inputs
    def get_tensor_attr(self, index, is_output=False):
        attr = QELVTensorAttr()
        attr.index = index
        code = QELV_QUERY_OUTPUT_ATTR if is_output else QELV_QUERY_INPUT_ATTR
        ret = self.lib.qelv_query(self.context, code, ctypes.byref(attr), ctypes.sizeof(attr))
        if ret < 0:
            raise Exception("Query {} attribute {} failed. Error code: {}".format(
                "output" if is_output else "input", index, _ret_name(ret)))
        return attr

    def set_inputs(self, inputs, data_format, inputs_pass_through=None, eval_perf=False):
        """Hands one set of inputs to the board; in evaluation mode every model
        input gets a buffer of its own size filled with bytes of value 1."""
        keep = []
        if eval_perf:
            count = self.get_in_out_num()[0]
            records = (QELVInput * count)() if count else None
            for i in range(count):
                attr = self.get_tensor_attr(i)
                buf = (c_uint8 * max(attr.size, 1))()
                ctypes.memset(buf, 1, attr.size)
                keep.append(buf)
                rec = records[i]
                rec.index = i
                rec.buf = ctypes.cast(buf, c_void_p)
                rec.size = attr.size
                rec.type = 3 if attr.type == 2 else attr.type
                rec.fmt = 1 if attr.fmt == 3 else attr.fmt
        else:
            count = len(inputs)
            types = [qelv_input_data_type[a.dtype.name] for a in inputs]
            for j in range(len(data_format)):
                data_format[j] = qelv_input_data_format[data_format[j]]
            records = (QELVInput * count)() if count else None
            for i, array in enumerate(inputs):
                if not isinstance(array, np.ndarray):
                    raise TypeError("Input {} is not an array".format(i))
                raw = np.ascontiguousarray(array).tobytes()
                buf = (c_uint8 * len(raw)).from_buffer_copy(raw) if raw else (c_uint8 * 1)()
                keep.append(buf)
                rec = records[i]
                rec.index = i
                rec.buf = ctypes.cast(buf, c_void_p)
                rec.size = len(raw)
                pass_through = inputs_pass_through[i]
                if not isinstance(pass_through, (bool, int, np.integer, np.bool_)):
                    raise TypeError("inputs_pass_through[{}] is neither an integer nor a truth value".format(i))
                rec.pass_through = int(pass_through)
                rec.type = types[i]
                rec.fmt = data_format[i]
        if not count:
            raise ValueError("Set inputs failed: there is no input to set")
        ret = self.lib.qelv_inputs_set(self.context, count, records)
        if ret < 0:
            raise Exception("Set inputs failed. error code: {}".format(_ret_name(ret)))
        return ret

    # ------------------------------------------------------------ outputs
    def get_outputs(self, get_frame_id=False):
        """Every output of the last run as a float32 array of the shape the
        library reports, then (when asked) the frame id."""
        n = self.get_output_num()
        shapes = [self.get_output_shape(i) for i in range(n)]
        records = (QELVOutput * n)() if n else None
        ext = QELVOutputExtend()
        scratch = []
        counts = []
        for i, shape in enumerate(shapes):
            elems = int(np.prod(shape, dtype=np.int64)) if shape else 1
            counts.append(elems)
            area = (c_uint8 * (4 * elems))()
            scratch.append(area)
            rec = records[i]
            rec.want_float = 1
            rec.is_prealloc = 0
            rec.index = i
            rec.buf = ctypes.cast(area, c_void_p)
            rec.size = elems
        if records is None:
            raise ValueError("E Get outputs failed: the model reports no output")
        ret = self.lib.qelv_outputs_get(self.context, n, records, ctypes.byref(ext))
        if ret < 0:
            raise Exception("E Get outputs failed, error code: {}".format(_ret_name(ret)))
        outputs = []
        for i in range(n):
            rec = records[i]
            if not rec.buf or rec.size < 4 * counts[i]:
                raise ValueError("Output {} holds {} bytes, {} expected".format(i, rec.size, 4 * counts[i]))
            view = np.ctypeslib.as_array(ctypes.cast(rec.buf, POINTER(c_float)), shape=(counts[i],))
            outputs.append(np.array(view.reshape(shapes[i]), dtype=np.float32, copy=True))
        ret = self.lib.qelv_outputs_release(self.context, n, records)
        if ret < 0:
            qelvLog.w("Release outputs failed, ret code: {}".format(_ret_name(ret)))
        if get_frame_id:
            outputs.append(ext.frame_id)
        return outputs

    def get_output_num(self):
        ret = self.lib.qelv_get_output_num(self.context)
        if ret < 0:
            raise Exception("Get output num failed! Error code: {}".format(_ret_name(ret)))
        return ret

    def get_in_out_num(self):
        rec = QELVInputOutputNum()
        ret = self.lib.qelv_query(self.context, QELV_QUERY_IN_OUT_NUM, ctypes.byref(rec), ctypes.sizeof(rec))
        if ret < 0:
            raise Exception("Get input output num failed! Error code: {}".format(_ret_name(ret)))
        return rec.n_input, rec.n_output

    def get_output_size(self, index):
        ret = self.lib.qelv_query_output_size(self.context, index)
        if ret < 0:
            raise Exception("QELV get output size failed, error code: {}".format(_ret_name(ret)))
        return ret

    def get_output_shape(self, index):
        attr = QELVTensorAttr()
        attr.index = index
        ret = self.lib.qelv_query(self.context, QELV_QUERY_OUTPUT_ATTR, ctypes.byref(attr), ctypes.sizeof(attr))
        if ret < 0:
            raise Exception("Query output attribute {} failed. Error code: {}".format(index, _ret_name(ret)))
        if attr.n_dims > 16:
            raise IndexError("Output {} reports {} dimensions, at most 16 are held".format(index, attr.n_dims))
        return [int(attr.dims[k]) for k in range(attr.n_dims)]

    def get_output(self, index, out):
        n = out.size
        buf = ctypes.create_string_buffer(4 * n)
        ret = self.lib.qelv_get_output(self.context, index, buf, 4 * n)
        if ret < 0:
            raise Exception("QELV get output failed. Error code: {}".format(_ret_name(ret)))
        values = np.frombuffer(buf.raw[:4 * n], dtype=np.float32).reshape(out.shape)
        return values.astype(out.dtype)

    # ------------------------------------------------------------ scalar queries
    def _scalar(self, func, message):
        ret = func(self.context)
        if ret < 0:
            raise Exception(message.format(_ret_name(ret)))
        return ret

    def get_run_time_on_hardware(self):
        return self._scalar(self.lib.qelv_get_run_time, "Get running time on hardware failed. Error code: {}")

    def get_run_perf_detail_len(self):
        return self._scalar(self.lib.qelv_get_run_perf_detail_len,
                            "Get performance detail length failed. Error code: {}")

    def get_dump_path_len(self):
        return self._scalar(self.lib.qelv_get_dump_path_len, "Get dump path length failed. Error code: {}")

    # ------------------------------------------------------------ text queries
    def _fill_text(self, func, length, message):
        if not isinstance(length, int) or isinstance(length, bool) or length < 0:
            raise ValueError("A text length must be a non-negative integer, not {}".format(shown(length)))
        buf = ctypes.create_string_buffer(length) if length else ctypes.create_string_buffer(1)
        ret = func(self.context, buf, length)
        if ret < 0:
            raise Exception(message.format(_ret_name(ret)))
        return _bytes_to_text(buf.raw[:length])

    def get_run_perf_detail(self, data_len):
        return self._fill_text(self.lib.qelv_get_run_perf_detail, data_len,
                               "Get performance detail Failed. Error code: {}")

    def get_memory_detail_len(self):
        self._check_driver_version(EVAL_MEMORY_MIN_DRV_VER, "eval_memory")
        ret = self.lib.qelv_get_memory_detail_len(self.context)
        if ret < 0:
            raise Exception("Get memory detail length failed. Error code: {}".format(_ret_name(ret)))
        return ret

    def get_memory_detail(self, data_len):
        return self._fill_text(self.lib.qelv_get_memory_detail, data_len, "Get memory detail failed. Error code: {}")

    def get_run_perf(self):
        if self.perf_debug:
            rec, code = QELVPerfDetail(), QELV_QUERY_PERF_DETAIL
        else:
            rec, code = QELVPerfRun(), QELV_QUERY_PERF_RUN
        ret = self.lib.qelv_query(self.context, code, ctypes.byref(rec), ctypes.sizeof(rec))
        if ret < 0:
            raise Exception("Query run perf failed, error code: {}".format(_ret_name(ret)))
        if self.perf_debug:
            if rec.data_len == 0:
                return ""
            if not rec.perf_data:
                raise ValueError("The performance detail has {} bytes but no data".format(rec.data_len))
            return _bytes_to_text(ctypes.string_at(rec.perf_data, rec.data_len))
        return str(rec.run_duration)

    def get_dump_path(self, path_len):
        return self._fill_text(self.lib.qelv_get_qelv_dump_path, path_len, "Get dump path failed. Error code: {}")

    def _check_driver_version(self, minimum, feature):
        """Refuses ``feature`` when the board's driver is older than ``minimum``."""
        report, _, drv_ver = self.get_sdk_version()
        if not report:
            raise Exception("Get SDK version failed.")
        version = QELVRuntime._driver_version_number(drv_ver)
        if version_compare(version, minimum) < 0:
            raise Exception("Driver version {} lower than {}, {} is not supported.".format(version, minimum, feature))

    @staticmethod
    def _driver_version_number(drv_ver):
        if drv_ver == OLDEST_DRV_VERSION_TEXT:
            return "0.9.1"
        words = drv_ver.split()
        if not words:
            raise ValueError("The driver reports no version")
        return words[0]

    def get_precompile_model(self):
        self._check_driver_version(PRECOMPILE_MIN_DRV_VER, "precompile_model")
        length = self.lib.qelv_get_qelv_precompile_len(self.context)
        if length < 0:
            raise Exception("Get precompile length failed. Error code: {}".format(_ret_name(length)))
        buf = ctypes.create_string_buffer(length) if length else ctypes.create_string_buffer(1)
        ret = self.lib.qelv_get_qelv_precompile(self.context, buf, length)
        if ret < 0:
            raise Exception("Get precompile model failed. Error code: {}".format(_ret_name(ret)))
        return buf.raw[:length]

    def get_sdk_version(self):
        """(report, API version, driver version); the driver version is two
        lines, the board server's and the board runtime's."""
        if self.target_soc is None:
            raise Exception("Target hardware platform need be pointed before get sdk version.")
        size = 256
        api_buf = ctypes.create_string_buffer(size)
        drv_buf = ctypes.create_string_buffer(size)
        api_len = c_int(0)
        drv_len = c_int(0)
        ret = self.lib.qelv_get_sdk_version(self.context, api_buf, ctypes.byref(api_len), drv_buf,
                                            ctypes.byref(drv_len))
        if ret < 0:
            raise Exception("Call qelv_get_sdk_version Failed. Error code: {}".format(_ret_name(ret)))
        for what, length in (("API", api_len.value), ("driver", drv_len.value)):
            if length > size:
                raise IndexError("The {} version length {} exceeds its {}-byte buffer".format(what, length, size))
        api_ver = _bytes_to_text(api_buf.raw[:max(api_len.value, 0)])
        drv_ver = _bytes_to_text(drv_buf.raw[:max(drv_len.value, 0)])
        rule = "=" * 46 + "\n"
        sdk_version = rule + "QELV VERSION:\n"
        sdk_version += "  API: {}\n".format(api_ver)
        drv_ser_ver, drv_rt_ver = drv_ver.split("\n")
        sdk_version += "  DRV: {}\n".format(drv_ser_ver)
        sdk_version += "       {}\n".format(drv_rt_ver)
        sdk_version += rule
        return sdk_version, api_ver, drv_ver

    # ------------------------------------------------------------ flags
    def get_graph_is_built(self):
        return self.graph_is_built

    def get_perf_debug(self):
        return self.perf_debug

    def get_eval_memory(self):
        return self.eval_memory

    def need_dump(self):
        return self.dump

    # ------------------------------------------------------------ release
    def release(self):
        """Removes the runtime's adb forward, destroys the context and unloads
        the library; a second call does nothing more."""
        if self.adb_path is not None and self.target_soc.lower() in support_soc_npu_target \
                and not isinstance(self.lib, _ReleasedLibrary):
            try:
                remove_adb_forward(self.adb_path, self.device_id)
            except (OSError, RuntimeError) as e:
                qelvLog.d("adb forward removal: {}".format(e))
        self._release_context()
        self.graph_is_built = False

