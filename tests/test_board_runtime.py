"""The device runtime binding QELVRuntime: its C records and codes, the
construction (target check, library loading and binding, connection), the
model initialisation's flag word and failures, inputs, outputs, the text and
version queries and the release. A recording stand-in library checks what
reaches the C interface; the emulated device (a library with that interface,
reading the compiled model with the compiler's own reader) runs it for real."""

import ctypes
import os
import re
import shutil
import subprocess
import types

import numpy as np
import pytest

from doubles import qlog  # noqa: F401 - fixture
from doubles.board import EMULATED_DEVICE, adb, dbr, emulated_device, own_processes  # noqa: F401 - fixtures
from qelv.api import qelv_platform as qp
from qelv.api import qelv_runtime as R


# --------------------------------------------------------------------------
# Records and codes
# --------------------------------------------------------------------------

@pytest.mark.parametrize("record, size", [
    (R.QELVDevInitExtend, 8), (R.QELVRtInitExtend, 136), (R.QELVInput, 32), (R.QELVRunExtend, 24),
    (R.QELVOutputExtend, 8), (R.QELVOutput, 24), (R.QELVInputOutputNum, 8), (R.QELVPerfDetail, 16),
    (R.QELVPerfRun, 8), (R.QELVDumpDetail, 16), (R.QELVTensorAttr, 376),
])
def test_record_sizes(record, size):
    assert ctypes.sizeof(record) == size


def test_codes_and_tables():
    assert len(R.qelv_runtime_api_ret_code) == 12
    assert R.qelv_runtime_api_ret_code["-7"] == "QELV_ERR_CTX_INVALID" and -7 not in R.qelv_runtime_api_ret_code
    assert R._ret_name(-12) == -12 and R._ret_name(-3) == "QELV_ERR_DEVICE_UNAVAILABLE"
    assert R.QELV_FLAG_PRIV_DUMP_FEATURE_QUANT == 0x30000000
    assert R.qelv_input_data_type["bool"] == 9 and "float64" not in R.qelv_input_data_type
    assert list(R.qelv_input_data_format) == ["nchw", "nhwc"]
    assert R.QELVTensorAttr.pass_through.size == 1 and R.QELVInput.pass_through.size == 4
    assert len(R._FUNCTIONS) == 22


# --------------------------------------------------------------------------
# A recording stand-in for the library
# --------------------------------------------------------------------------

class FakeLib:
    """Answers the C calls from Python and records them."""

    def __init__(self, **returns):
        self.calls = []
        self.returns = returns

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args):
            self.calls.append((name,) + args)
            ret = self.returns.get(name, 0)
            ret = ret(*args) if callable(ret) else ret
            if name in ("qelv_init2", "qelv_init") and ret >= 0:
                args[0]._obj.value = 0xC0FFEE
            return ret

        return call

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


def runtime(lib, **fields):
    rt = object.__new__(R.QELVRuntime)
    values = dict(lib=lib, _dll=None, context=None, device_id=None, perf_debug=False, eval_memory=False,
                  async_mode=False, core_mask=0, dump=False, dump_type="int8", target_soc="ZQ1530",
                  graph_is_built=False, os_platform="Linux_x64", adb_path=None)
    values.update(fields)
    rt.__dict__.update(values)
    return rt


@pytest.mark.parametrize("fields, npu, word", [
    ({}, False, 0x1),
    ({"perf_debug": True}, False, 0x1 | 0x8),
    ({"eval_memory": True}, False, 0x1 | 0x8 | 0x80000000),
    ({"async_mode": True}, True, 0x1 | 0x4 | 0x10),
    ({"dump": True, "dump_type": "float"}, False, 0x1 | 0x20000000),
    ({"dump": True, "dump_type": "Float"}, False, 0x1 | 0x30000000),
    ({"dump": False, "dump_type": "float"}, False, 0x1),
])
def test_init_flag_word(fields, npu, word):
    lib = FakeLib()
    rt = runtime(lib, **fields)
    assert rt.build_graph(b"model", load_model_in_npu=npu) == 0
    (name, cell, model, size, flags, rt_ext, dev_ext), = lib.calls
    assert name == "qelv_init2" and model == b"model" and size == 5 and flags == word
    assert rt_ext is None and dev_ext is None  # no device id: no extension
    assert rt.context == 0xC0FFEE and rt.graph_is_built
    assert not lib.named("qelv_set_core_mask")


@pytest.mark.parametrize("device_id", ["EMU1", "", "séri"])
def test_device_id_goes_in_the_extension(device_id):
    seen = []
    lib = FakeLib(qelv_init2=lambda *a: seen.append(a[5]._obj.device_id) or 0)
    runtime(lib, device_id=device_id).build_graph(b"m")
    assert seen == [device_id.encode("utf-8")]


def test_init_failures_and_core_mask(qlog):
    rt = runtime(FakeLib(qelv_init2=-3))
    with pytest.raises(ValueError, match="The qelv_server on the concected device is abnormal"):
        rt.build_graph(b"m")
    assert not rt.graph_is_built and rt.context is None
    for code, shown in ((-6, "QELV_ERR_MODEL_INVALID"), (-12, "-12")):
        with pytest.raises(Exception, match="QELV init failed. error code: {}$".format(shown)):
            runtime(FakeLib(qelv_init2=code)).build_graph(b"m")
    lib = FakeLib(qelv_set_core_mask=3)
    assert runtime(lib, core_mask=3).build_graph(b"m") == 3
    assert lib.named("qelv_set_core_mask") == [("qelv_set_core_mask", 0xC0FFEE, 3)]
    rt = runtime(FakeLib(qelv_set_core_mask=-5), core_mask=3)
    with pytest.raises(Exception, match="QELV set core mask failed. error code: QELV_ERR_PARAM_INVALID"):
        rt.build_graph(b"m")
    assert rt.graph_is_built and rt.context == 0xC0FFEE
    with pytest.raises(Exception, match="Wrong platform: simulator"):
        runtime(FakeLib(), target_soc="ZQ0470").build_graph(b"m", load_model_in_npu=True)


def test_a_second_model_replaces_the_first_context():
    lib = FakeLib()
    rt = runtime(lib)
    rt.build_graph(b"a")
    rt.build_graph(b"b")
    assert lib.named("qelv_destroy") == [("qelv_destroy", 0xC0FFEE)]


@pytest.mark.parametrize("call, func, message", [
    (lambda rt: rt.get_output_num(), "qelv_get_output_num", "Get output num failed! Error code: {}"),
    (lambda rt: rt.get_run_time_on_hardware(), "qelv_get_run_time", "Get running time on hardware failed. Error code: {}"),
    (lambda rt: rt.get_run_perf_detail_len(), "qelv_get_run_perf_detail_len",
     "Get performance detail length failed. Error code: {}"),
    (lambda rt: rt.get_dump_path_len(), "qelv_get_dump_path_len", "Get dump path length failed. Error code: {}"),
    (lambda rt: rt.get_output_size(0), "qelv_query_output_size", "QELV get output size failed, error code: {}"),
    (lambda rt: rt.get_in_out_num(), "qelv_query", "Get input output num failed! Error code: {}"),
    (lambda rt: rt.get_run_perf_detail(4), "qelv_get_run_perf_detail", "Get performance detail Failed. Error code: {}"),
    (lambda rt: rt.get_dump_path(4), "qelv_get_qelv_dump_path", "Get dump path failed. Error code: {}"),
    (lambda rt: rt.get_run_perf(), "qelv_query", "Query run perf failed, error code: {}"),
    (lambda rt: rt.get_sdk_version(), "qelv_get_sdk_version", "Call qelv_get_sdk_version Failed. Error code: {}"),
    (lambda rt: rt.get_output(0, np.zeros(2)), "qelv_get_output", "QELV get output failed. Error code: {}"),
    (lambda rt: rt.get_output_shape(3), "qelv_query", "Query output attribute 3 failed. Error code: {}"),
    (lambda rt: rt.get_memory_detail(4), "qelv_get_memory_detail", "Get memory detail failed. Error code: {}"),
    # Past the driver check of a new enough driver.
    (lambda rt: rt.get_memory_detail_len(), "qelv_get_memory_detail_len",
     "Get memory detail length failed. Error code: {}"),
    (lambda rt: rt.get_precompile_model(), "qelv_get_qelv_precompile_len",
     "Get precompile length failed. Error code: {}"),
    (lambda rt: rt.get_precompile_model(), "qelv_get_qelv_precompile", "Get precompile model failed. Error code: {}"),
])
@pytest.mark.parametrize("code, shown", [(-1, "QELV_ERR_FAIL"), (-11, "QELV_ERR_INCOMPATILE_PRE_COMPILE_MODEL"),
                                         (-12, "-12")])
def test_a_device_error_code_is_named(call, func, message, code, shown):
    rt = runtime(FakeLib(**{"qelv_get_sdk_version": _sdk_version(b"1", b"1.0.0 s\nr"), func: code}), context=7)
    with pytest.raises(Exception) as err:
        call(rt)
    assert str(err.value) == message.format(shown)


def test_no_context_is_refused_before_the_library():
    lib = ctypes.CDLL(None)  # any library: the argument conversion fails first
    fn = lib.getpid
    fn.argtypes = [ctypes.c_ulonglong]
    rt = runtime(types.SimpleNamespace(qelv_get_output_num=fn))
    with pytest.raises(ctypes.ArgumentError):
        rt.get_output_num()


def test_sdk_version_report_and_driver_checks():
    def version(api, drv):
        def fill(ctx, api_buf, api_len, drv_buf, drv_len):
            ctypes.memmove(api_buf, api, len(api))
            ctypes.memmove(drv_buf, drv, len(drv))
            api_len._obj.value, drv_len._obj.value = len(api), len(drv)
            return 0
        return fill

    rt = runtime(FakeLib(qelv_get_sdk_version=version(b"1.2.3", b"0.9.8 srv\n0.9.8 rt")), context=1)
    report, api, drv = rt.get_sdk_version()
    rule = "=" * 46 + "\n"
    assert report == rule + "QELV VERSION:\n  API: 1.2.3\n  DRV: 0.9.8 srv\n       0.9.8 rt\n" + rule
    assert (api, drv) == ("1.2.3", "0.9.8 srv\n0.9.8 rt")
    with pytest.raises(ValueError):
        runtime(FakeLib(qelv_get_sdk_version=version(b"1", b"one line")), context=1).get_sdk_version()
    for drv, ok in ((b"0.9.3 a\nb", False), (b"0.9.4\nb", True), (b"1.0.0 x\ny", True)):
        lib = FakeLib(qelv_get_sdk_version=version(b"1", drv), qelv_get_memory_detail_len=9)
        rt = runtime(lib, context=1)
        if ok:
            assert rt.get_memory_detail_len() == 9
        else:
            with pytest.raises(Exception, match="Driver version 0.9.3 lower than 0.9.4, eval_memory is not supported."):
                rt.get_memory_detail_len()
            assert not lib.named("qelv_get_memory_detail_len")
    assert R.QELVRuntime._driver_version_number(R.OLDEST_DRV_VERSION_TEXT) == "0.9.1"
    lib = FakeLib(qelv_get_sdk_version=version(b"1", b"0.9.6 x\ny"))
    with pytest.raises(Exception, match="Driver version 0.9.6 lower than 0.9.7, precompile_model is not supported."):
        runtime(lib, context=1).get_precompile_model()


def _sdk_version(api, drv, api_len=None, drv_len=None):
    """A qelv_get_sdk_version that fills both buffers and reports the lengths
    given (by default the texts')."""
    def fill(ctx, api_buf, api_n, drv_buf, drv_n):
        ctypes.memmove(api_buf, api, len(api))
        ctypes.memmove(drv_buf, drv, len(drv))
        api_n._obj.value = len(api) if api_len is None else api_len
        drv_n._obj.value = len(drv) if drv_len is None else drv_len
        return 0
    return fill


@pytest.mark.parametrize("api, drv, api_len, drv_len, result", [
    # Lengths up to the 256-byte buffers are taken, one more is not.
    (b"1" * 256, b"0.9.8 s\nr", None, None, ("1" * 256, "0.9.8 s\nr")),
    (b"1" * 256, b"0.9.8 s\nr", 257, None, "The API version length 257 exceeds its 256-byte buffer"),
    (b"1.2.3", b"0.9.8 s\nr".ljust(256, b"x"), None, 257,
     "The driver version length 257 exceeds its 256-byte buffer"),
    # A negative length is an empty text.
    (b"1.2.3", b"0.9.8 s\nr", -4, None, ("", "0.9.8 s\nr")),
])
def test_sdk_version_lengths_at_their_buffers(api, drv, api_len, drv_len, result):
    rt = runtime(FakeLib(qelv_get_sdk_version=_sdk_version(api, drv, api_len, drv_len)), context=1)
    if isinstance(result, str):
        with pytest.raises(IndexError) as err:
            rt.get_sdk_version()
        assert str(err.value) == result
    else:
        assert rt.get_sdk_version()[1:] == result


@pytest.mark.parametrize("drv, feature, allowed", [
    (b"0.9.4 s\nr", "memory", True), (b"0.9.3 s\nr", "memory", False), (b"0.10.0 s\nr", "memory", True),
    (b"0.9.7 s\nr", "precompile", True), (b"0.9.6 s\nr", "precompile", False), (b"1.0.0\nr", "precompile", True),
])
def test_driver_checks_take_the_minimum_itself(drv, feature, allowed):
    lib = FakeLib(qelv_get_sdk_version=_sdk_version(b"1", drv), qelv_get_memory_detail_len=9,
                  qelv_get_qelv_precompile_len=3)
    rt = runtime(lib, context=1)
    call = rt.get_memory_detail_len if feature == "memory" else rt.get_precompile_model
    if allowed:
        assert call() == (9 if feature == "memory" else b"\0" * 3)
    else:
        with pytest.raises(Exception, match="lower than"):
            call()


@pytest.mark.parametrize("length", [-1, True, 2.0, None])
def test_a_text_length_that_is_no_count_is_refused(length):
    lib = FakeLib()
    with pytest.raises(ValueError) as err:
        runtime(lib, context=1).get_dump_path(length)
    assert str(err.value) == "A text length must be a non-negative integer, not {!r}".format(length)
    assert not lib.calls


def test_text_queries_keep_every_byte():
    def fill(text):
        def call(ctx, buf, size):
            ctypes.memmove(buf, text, min(len(text), size))
            return 0
        return call

    rt = runtime(FakeLib(qelv_get_run_perf_detail=fill(b"ab\0")), context=1)
    assert rt.get_run_perf_detail(5) == "ab\0\0\0"
    assert rt.get_run_perf_detail(0) == ""
    with pytest.raises(UnicodeDecodeError):
        runtime(FakeLib(qelv_get_run_perf_detail=fill(b"\xc3\xa9")), context=1).get_run_perf_detail(2)
    with pytest.raises(ValueError):
        rt.get_run_perf_detail(-1)


# --------------------------------------------------------------------------
# Construction and release against real libraries
# --------------------------------------------------------------------------

def test_unsupported_target_loads_nothing(monkeypatch, qlog):
    monkeypatch.setattr(R, "get_qelv_lib_path", lambda *a: pytest.fail("the library must not be loaded"))
    with pytest.raises(ValueError, match="Unsupport target: zq0470"):
        R.QELVRuntime(None, "zq0470", None, None)
    assert qlog.has("target set by user is: zq0470")
    with pytest.raises(ValueError, match="Unsupport target: zq1530s"):
        R.QELVRuntime(None, "zq1530s", None, None)


def test_a_library_that_does_not_load(monkeypatch, tmp_path):
    bad = tmp_path / "libqelv_api.so"
    bad.write_bytes(b"not a library")
    monkeypatch.setattr(R, "get_qelv_lib_path", lambda *a: str(bad))
    with pytest.raises(OSError, match="libqelv_api.so"):
        R.QELVRuntime(None, "zq1530", None, None)


def test_a_missing_device_runtime_library_is_named_as_that(monkeypatch, tmp_path, qlog):
    from qelv.api.qelv_base import QELVBase

    missing = tmp_path / "libqelv_api.so"
    monkeypatch.setattr(R, "get_qelv_lib_path", lambda *a: str(missing))
    said = ("The device runtime library is not here: '{}' does not exist. A board target needs the maker's device "
            "runtime library (libqelv_api), which this installation does not ship".format(missing))
    with pytest.raises(ValueError, match=r"^" + re.escape(said)):
        R.QELVRuntime(None, "zq1530", None, None)
    # Through the session: -1, the same line, no OSError.
    b = QELVBase(".", False)
    b.qelv_model = b"QELV\x00\x00\x00\x00"
    assert b.init_runtime(target="zq1530") == -1
    assert qlog.has(said, "ERROR") and not qlog.has("OSError", "ERROR")
    b.release()


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_a_missing_symbol(monkeypatch, tmp_path):
    # Every function but the last one of the table.
    src = tmp_path / "partial.c"
    src.write_text("".join("int {}(void) {{ return 0; }}\n".format(name) for name, _, _ in R._FUNCTIONS[:-1]))
    lib = tmp_path / "libqelv_api.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    monkeypatch.setattr(R, "get_qelv_lib_path", lambda *a: str(lib))
    with pytest.raises(AttributeError, match="qelv_get_sdk_version"):
        R.QELVRuntime(None, "zq1530", None, None)


def _mapped(path):
    with open("/proc/self/maps") as f:
        return any(line.rstrip().endswith(path) for line in f)


def test_construction_connects_and_release_unloads(emulated_device, adb, dbr, qlog):
    adb.set(devices=["B1"])
    loaded_before = _mapped(EMULATED_DEVICE)
    rt = R.QELVRuntime("/root", "zq1530", None, "B1")
    assert rt.target_soc == "ZQ1530" and not rt.get_graph_is_built()
    assert (rt.perf_debug, rt.eval_memory, rt.async_mode, rt.core_mask, rt.dump, rt.dump_type) == \
        (False, False, False, 0, False, "int8")
    assert adb.calls[-1] == ["-s", "B1", "forward", "localabstract:transfer_proxy", "local:transfer_proxy"]
    assert _mapped(EMULATED_DEVICE)
    rt.release()
    assert adb.state()["forwards"] == []
    assert not rt.get_graph_is_built() and rt.context is None
    assert _mapped(EMULATED_DEVICE) == loaded_before
    # After release every call is refused clearly, and a second release does
    # nothing more.
    with pytest.raises(RuntimeError, match="The device runtime has been released: qelv_get_output_num"):
        rt.get_output_num()
    calls = len(adb.calls)
    rt.release()
    assert len(adb.calls) == calls


def test_a_held_library_function_keeps_the_library_loaded(emulated_device, adb, dbr):
    adb.set(devices=["B1"])
    rt = R.QELVRuntime(None, "zq1530", None, None)
    other = R.QELVRuntime(None, "zq1530", None, None)
    held = rt.lib.qelv_get_output_num
    rt.release()
    assert _mapped(EMULATED_DEVICE)
    assert held(12345) == -7  # still callable: the library was not unloaded under it
    other.release()
    assert _mapped(EMULATED_DEVICE)  # the held function still refers to it
    del held


def test_inputs_normal_mode():
    seen = []

    def inputs_set(ctx, count, records):
        seen.extend((r.index, r.size, r.pass_through, r.type, r.fmt,
                     ctypes.string_at(r.buf, r.size)) for r in (records[i] for i in range(count)))
        return 0

    rt = runtime(FakeLib(qelv_inputs_set=inputs_set), context=1)
    a = np.arange(12, dtype=np.float32).reshape(1, 3, 2, 2)
    view = np.arange(6, dtype=np.int8).reshape(2, 3).T  # not contiguous
    formats = ["nchw", "nhwc"]
    assert rt.set_inputs([a, view], formats, inputs_pass_through=[True, False]) == 0
    assert formats == [0, 1]
    assert seen == [(0, 48, 1, 0, 0, a.tobytes()), (1, 6, 0, 2, 1, bytes([0, 3, 1, 4, 2, 5]))]
    with pytest.raises(KeyError):
        rt.set_inputs([a.astype(np.float64)], ["nchw"], [0])
    with pytest.raises(KeyError):
        rt.set_inputs([a], [0], [0])  # the converted list cannot be passed again
    with pytest.raises(ValueError, match="there is no input"):
        rt.set_inputs([], [], [])
    with pytest.raises(Exception, match="Set inputs failed. error code: QELV_ERR_INPUT_INVALID"):
        runtime(FakeLib(qelv_inputs_set=-8), context=1).set_inputs([a], ["nchw"], [0])


def test_inputs_evaluation_mode():
    def query(ctx, code, record, size):
        if code == R.QELV_QUERY_IN_OUT_NUM:
            ctypes.cast(record, ctypes.POINTER(R.QELVInputOutputNum))[0].n_input = 2
            return 0
        attr = ctypes.cast(record, ctypes.POINTER(R.QELVTensorAttr))[0]
        attr.size, attr.type, attr.fmt = (12, 2, 3) if attr.index == 0 else (8, 0, 0)
        return 0

    seen = []
    lib = FakeLib(qelv_query=query, qelv_inputs_set=lambda ctx, n, recs: seen.extend(
        (r.index, r.size, r.type, r.fmt, r.pass_through, ctypes.string_at(r.buf, r.size))
        for r in (recs[i] for i in range(n))) or 0)
    assert runtime(lib, context=1).set_inputs(None, None, eval_perf=True) == 0
    assert seen == [(0, 12, 3, 1, 0, b"\x01" * 12), (1, 8, 0, 0, 0, b"\x01" * 8)]


def test_outputs_are_copies_in_the_reported_shapes(qlog):
    shapes = {0: [1, 3], 1: []}
    store = {}

    def query(ctx, code, record, size):
        attr = ctypes.cast(record, ctypes.POINTER(R.QELVTensorAttr))[0]
        dims = shapes[attr.index]
        attr.n_dims = len(dims)
        for k, d in enumerate(dims):
            attr.dims[k] = d
        return 0

    def outputs_get(ctx, n, recs, ext):
        for i in range(n):
            values = np.arange(recs[i].size, dtype=np.float32) + 10 * i
            buf = ctypes.create_string_buffer(values.tobytes() + b"\0" * 12)
            store[i] = buf
            recs[i].buf = ctypes.cast(buf, ctypes.c_void_p)
            recs[i].size = len(buf.raw)
        ext._obj.frame_id = 5
        return 0

    lib = FakeLib(qelv_get_output_num=2, qelv_query=query, qelv_outputs_get=outputs_get, qelv_outputs_release=-9)
    out = runtime(lib, context=1).get_outputs(get_frame_id=True)
    assert out[0].shape == (1, 3) and out[0].tolist() == [[0, 1, 2]]
    assert out[1].shape == () and out[1] == 10
    assert out[2] == 5
    assert qlog.has("Release outputs failed, ret code: QELV_ERR_OUTPUT_INVALID", "WARNING")
    ctypes.memset(store[0], 0xFF, 12)
    assert out[0].tolist() == [[0, 1, 2]]  # the arrays own their values
    with pytest.raises(Exception, match="E Get outputs failed, error code: QELV_ERR_FAIL"):
        runtime(FakeLib(qelv_get_output_num=2, qelv_query=query, qelv_outputs_get=-1), context=1).get_outputs()
    with pytest.raises(ValueError):
        runtime(FakeLib(qelv_get_output_num=0), context=1).get_outputs()


@pytest.mark.parametrize("n_dims, shape", [(0, []), (16, [1] * 15 + [3]), (17, None), (0xFFFFFFFF, None)])
def test_an_output_shape_holds_at_most_sixteen_dimensions(n_dims, shape):
    def query(ctx, code, record, size):
        attr = ctypes.cast(record, ctypes.POINTER(R.QELVTensorAttr))[0]
        attr.n_dims = n_dims
        for k in range(16):
            attr.dims[k] = 3 if k == 15 else 1
        return 0

    rt = runtime(FakeLib(qelv_query=query), context=1)
    if shape is not None:
        assert rt.get_output_shape(0) == shape
        return
    with pytest.raises(IndexError, match="^Output 0 reports {} dimensions, at most 16 are held$".format(n_dims)):
        rt.get_output_shape(0)


@pytest.mark.parametrize("text, data_len, result", [
    (b"", 0, ""), (b"x", 1, "x"), (b"Conv 12 us\nRelu 3 us", 20, "Conv 12 us\nRelu 3 us"),
    (b"Conv", 2, "Co"), (None, 5, ValueError),
])
def test_the_performance_detail_of_a_debug_run_keeps_every_byte(text, data_len, result):
    keep = []

    def query(ctx, code, record, size):
        assert code == R.QELV_QUERY_PERF_DETAIL
        rec = ctypes.cast(record, ctypes.POINTER(R.QELVPerfDetail))[0]
        if text is not None:
            keep.append(ctypes.create_string_buffer(text))
            rec.perf_data = ctypes.cast(keep[-1], type(rec.perf_data))
        rec.data_len = data_len
        return 0

    rt = runtime(FakeLib(qelv_query=query), context=1, perf_debug=True)
    if result is ValueError:
        with pytest.raises(ValueError, match="^The performance detail has 5 bytes but no data$"):
            rt.get_run_perf()
    else:
        assert rt.get_run_perf() == result


def test_an_output_of_one_byte_per_value_is_refused():
    """Outputs come back as float32: a record of one byte per value is short."""
    keep = []

    def query(ctx, code, record, size):
        attr = ctypes.cast(record, ctypes.POINTER(R.QELVTensorAttr))[0]
        attr.n_dims, attr.dims[0], attr.dims[1] = 2, 1, 3
        return 0

    def outputs_get(ctx, n, recs, ext):
        buf = ctypes.create_string_buffer(np.arange(3, dtype=np.float32).tobytes())
        keep.append(buf)
        recs[0].buf = ctypes.cast(buf, ctypes.c_void_p)
        recs[0].size = 3
        return 0

    lib = FakeLib(qelv_get_output_num=1, qelv_query=query, qelv_outputs_get=outputs_get)
    with pytest.raises(ValueError, match="^Output 0 holds 3 bytes, 12 expected$"):
        runtime(lib, context=1).get_outputs()


@pytest.mark.parametrize("dtype, fmt", [("float32", "f"), ("bool", "?"), ("float16", -1), ("float64", -1),
                                        ("int8", -1), ("uint8", -1), ("int32", -1), ("int64", -1)])
def test_type_format(dtype, fmt):
    assert R.QELVRuntime._get_type_format(np.dtype(dtype)) == fmt


@pytest.mark.parametrize("compatible, npu_node, result", [
    (None, False, False), ("corvu,board\0corvu,zq0470\0", False, True), (None, True, True),
    ("corvu,zq1530\0", False, False),
])
def test_on_a_zq0470_board(monkeypatch, tmp_path, compatible, npu_node, result):
    import builtins

    real_open, real_exists = builtins.open, os.path.exists
    node = tmp_path / "compatible"
    if compatible is not None:
        node.write_text(compatible)

    def fake_open(path, *args, **kwargs):
        if path == "/proc/device-tree/compatible":
            return real_open(str(node), *args, **kwargs)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", fake_open)
    monkeypatch.setattr(R.os.path, "exists",
                        lambda p: npu_node if p == "/sys/bus/platform/devices/ffbc0000.npu" else real_exists(p))
    assert R.QELVRuntime._is_on_zq0470() is result
