"""The whole board road through the public session: list the boards, reach
one over adb or over the transfer proxy, run inference with NCHW and NHWC
inputs of each type, measure time and memory with their reports, read the
versions, release; and each failure on the way. The board is the emulated
device (the device runtime's C interface over the compiled model, read with
the compiler's own container reader), adb and the proxy are stand-ins."""

import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from doubles import qlog  # noqa: F401 - fixture
from doubles.board import EMULATED_DEVICE, adb, dbr, emulated_device, own_processes  # noqa: F401 - fixtures
from qelv.api import qelv_platform as qp


def _compiler_ready():
    try:
        from conftest import load_libqelvc

        return load_libqelvc() is not None
    except Exception:
        return False


pytestmark = [
    pytest.mark.skipif(not os.path.exists(EMULATED_DEVICE), reason="the emulated device is not built"),
    pytest.mark.skipif(not _compiler_ready(), reason="libqelvc is not built"),
]


def _model(path):
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])
    w = helper.make_tensor("w", TensorProto.FLOAT, [4, 3, 3, 3],
                           np.random.RandomState(0).randn(4, 3, 3, 3).astype(np.float32).ravel())
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("Relu", ["c"], ["y"], name="relu")]
    model = helper.make_model(helper.make_graph(nodes, "g", [x], [y], [w]),
                              opset_imports=[helper.make_opsetid("", 12)])
    onnx.save(model, path)
    return path


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """A session with the small network compiled for zq1530."""
    from qelv import QELV

    d = tmp_path_factory.mktemp("board-road")
    cwd = os.getcwd()
    os.chdir(d)
    try:
        q = QELV()
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(_model(str(d / "net.onnx"))) == 0
        assert q.build(do_quantization=False) == 0
    finally:
        os.chdir(cwd)
    yield q
    q.release()


@pytest.fixture
def board(session, emulated_device, adb, dbr, monkeypatch):
    """One board, "B1", reachable over adb; the session's runtime is released
    at the end."""
    monkeypatch.delenv("QELV_EMULATED_FAIL", raising=False)
    adb.set(devices=["B1"])
    yield session
    session.qelv_base._release_qelv_runtime()


X = np.random.RandomState(1).randint(0, 100, size=(1, 3, 8, 8)).astype(np.float32)


def test_list_devices(session, adb, dbr):
    adb.set(devices=["B1", "P1", "P1", "B2"])
    dbr.list(("P1", "1f", "USB_DEVICE"), ("P9", "2f", "PCIE"))
    assert session.list_devices() == (["B1", "B2"], ["P1", "P9"])
    adb.set(devices=[])
    dbr.list()
    assert session.list_devices() == ([], [])


def test_adb_route_inference_and_release(board, adb, qlog):
    assert board.init_runtime(target="zq1530", device_id="B1") == 0
    assert qlog.has("Connect to Device success!")
    assert adb.state()["forwards"] == [["B1", "localabstract:transfer_proxy", "local:transfer_proxy"]]
    out = board.inference(inputs=[X], data_format="nchw")
    assert len(out) == 1 and out[0].shape == (1, 4, 8, 8) and out[0].dtype == np.float32
    assert np.all(np.abs(out[0]) <= 1)
    again = board.inference(inputs=[X], data_format="nchw")
    np.testing.assert_array_equal(out[0], again[0])
    other = board.inference(inputs=[X + 1], data_format="nchw")
    assert not np.array_equal(out[0], other[0])
    board.qelv_base._release_qelv_runtime()
    assert adb.state()["forwards"] == []
    assert board.qelv_base.qelv_runtime is None


def test_proxy_route(board, adb, dbr, qlog):
    import psutil

    dbr.list(("P1", "1f", "USB_DEVICE"))
    assert board.init_runtime(target="zq1530") == 0
    assert qlog.has("Start dbr...")
    # One proxy and no adb; the package's own helpers (its shape-inference
    # worker, say) may stand beside it.
    names = [p.name() for p in psutil.process_iter()]
    assert names.count("devbridge") == 1 and "adb" not in names, names
    assert adb.state()["forwards"] == []
    assert board.inference(inputs=[X], data_format="nchw")[0].shape == (1, 4, 8, 8)


@pytest.mark.parametrize("dtype", ["float32", "float16", "uint8", "int8", "int16", "uint16", "int32", "uint32",
                                   "int64", "bool"])
def test_inference_nchw_and_nhwc_of_each_type(board, dtype):
    assert board.init_runtime(target="zq1530") == 0
    x = X if dtype != "bool" else (X > 50)
    x = x.astype(dtype)
    nchw = board.inference(inputs=[x], data_format="nchw")
    formats = ["nhwc"]
    nhwc = board.inference(inputs=[np.ascontiguousarray(x.transpose(0, 2, 3, 1))], data_format=formats)
    assert formats == [1]  # the caller's list now holds the layout code
    np.testing.assert_array_equal(nchw[0], nhwc[0])
    # The board works on the values: the same values in float32 give the same outputs.
    as_float = board.inference(inputs=[x.astype(np.float32)], data_format="nchw")
    np.testing.assert_array_equal(nchw[0], as_float[0])


def test_a_sequence_input_of_three_axes_is_taken_as_given(session, emulated_device, adb, tmp_path, monkeypatch):
    # Only an image (4 axes) given "nchw" is turned NHWC for the board; a
    # [1, 6, 8] sequence reaches it as it is, and gives the output of its
    # shape. (The emulated device does not compute the model.)
    from qelv import QELV

    monkeypatch.delenv("QELV_EMULATED_FAIL", raising=False)
    adb.set(devices=["B1"])
    w = np.random.RandomState(2).randn(8, 4).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["m"], name="mm"), helper.make_node("Relu", ["m"], ["y"], name="relu")],
        "seq", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 6, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 4])], [onnx.numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    onnx.save(model, str(tmp_path / "seq.onnx"))
    monkeypatch.chdir(tmp_path)
    x = np.random.RandomState(3).uniform(-1, 1, (1, 6, 8)).astype(np.float32)
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(str(tmp_path / "seq.onnx")) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="zq1530", device_id="B1") == 0
        out = q.inference(inputs=[x], data_format="nchw")
        assert out is not None and out[0].shape == (1, 6, 4)
        np.testing.assert_array_equal(q.inference(inputs=[x], data_format="nhwc")[0], out[0])
    finally:
        q.release()


def test_inference_refusals(board, qlog):
    assert board.init_runtime(target="zq1530") == 0
    assert board.inference(inputs=[X.astype(np.float64)], data_format="nchw") is None
    assert qlog.has("Unsupport inputs[0].dtype: float64", "ERROR")
    assert board.inference(inputs=[X[:, :2]], data_format="nchw") is None
    # A wrong element count that reaches the board is refused there.
    with pytest.raises(Exception, match="Set inputs failed. error code: QELV_ERR_INPUT_INVALID"):
        board.qelv_base.qelv_runtime.set_inputs([X[:, :2]], ["nchw"], [0])


def test_eval_perf_reports(board, capsys, qlog):
    assert board.init_runtime(target="zq1530") == 0
    report = board.eval_perf(is_print=True)
    assert capsys.readouterr().out == report + "\n"
    lines = report.splitlines()
    assert lines[0] == lines[2] == lines[-1] == "=" * 115
    assert lines[1] == " " * 31 + "Performance" + " " * 30
    total = int(re.match(r"Total Time\(us\): (\d+)$", lines[3]).group(1))
    assert total > 0 and lines[4] == "FPS: %.2f" % (1e6 / total)
    assert qlog.has("You can set perf_debug to True")
    # Per-layer collection: the board's per-layer text, no totals.
    assert board.init_runtime(target="zq1530", perf_debug=True) == 0
    assert qlog.has("Flag perf_debug has been set", "WARNING")
    report = board.eval_perf(is_print=False)
    assert capsys.readouterr().out == ""
    assert "#### The performance result is just for debugging, ####" in report
    assert "Total Time(us)" not in report and "Time(us)  Name" in report
    assert re.search(r"\bNPU\b|\bCPU\b", report)


def test_eval_memory_record_and_report(board, capsys, qlog):
    assert board.init_runtime(target="zq1530") == 0
    assert board.eval_memory(is_print=True) is None
    assert qlog.has("parameter <eval_mem> should be set to True", "ERROR")
    assert board.init_runtime(target="zq1530", eval_mem=True) == 0
    detail = board.eval_memory(is_print=True)
    assert list(detail) == ["total_weight_allocation", "total_internal_allocation", "total_model_allocation"]
    assert detail["total_weight_allocation"] > 0 and detail["total_internal_allocation"] > 0
    assert detail["total_model_allocation"] >= detail["total_weight_allocation"] + detail["total_internal_allocation"]
    out = capsys.readouterr().out
    assert "            Memory Profile Info Dump                  \n" in out
    assert "current model size is: " in out


def test_sdk_version_and_release(board):
    assert board.init_runtime(target="zq1530") == 0
    report = board.get_sdk_version()
    assert report.splitlines() == ["=" * 46, "QELV VERSION:", "  API: 1.4.0 (emulated device)",
                                   "  DRV: 0.9.8 (emulated qelv_server)", "       0.9.8 (emulated libqelvrt)", "=" * 46]
    rt = board.qelv_base.qelv_runtime
    board.qelv_base._release_qelv_runtime()
    with pytest.raises(RuntimeError, match="has been released"):
        rt.get_sdk_version()
    with pytest.raises(ValueError, match="The runtime has not been initialized"):
        board.get_sdk_version()


def test_no_board(board, adb, qlog):
    adb.set(devices=[])
    assert board.init_runtime(target="zq1530") == -1
    assert qlog.has("Connect to Device Failure (-1)", "ERROR")
    assert qlog.has("Catch exception when init runtime!", "ERROR")


def test_two_routes_at_once(board, adb, dbr, qlog):
    # The proxy serves the board while another is reached over adb.
    dbr.list(("P1", "1f", "USB_DEVICE"))
    assert board.init_runtime(target="zq1530") == 0
    assert board.init_runtime(target="zq1530", device_id="B1") == -1
    assert qlog.has("Using device with adb mode to init runtime, but devbridge is running", "ERROR")
    # And the other way round: an adb forward in place refuses to start the proxy.
    import psutil

    for p in psutil.process_iter():
        if p.name() == "devbridge":
            p.kill()
            p.wait(5)
    adb.set(forwards=[["B2", "localabstract:transfer_proxy", "local:transfer_proxy"]])
    assert board.init_runtime(target="zq1530", device_id="P1") == -1
    assert qlog.has("Some device(s) are using adb forward, start DBR will fail.", "ERROR")


def test_a_proxy_already_running_is_used_not_doubled(board, dbr):
    import psutil

    dbr.list(("P1", "1f", "USB_DEVICE"))
    assert board.init_runtime(target="zq1530") == 0
    assert board.init_runtime(target="zq1530") == 0
    assert [p.name() for p in psutil.process_iter()].count("devbridge") == 1


def test_a_library_that_does_not_load(board, monkeypatch, tmp_path, qlog):
    from qelv.api import qelv_runtime

    monkeypatch.setattr(qelv_runtime, "get_qelv_lib_path", lambda *a: str(tmp_path / "missing.so"))
    assert board.init_runtime(target="zq1530") == -1
    assert qlog.has("missing.so", "ERROR") and qlog.has("Catch exception when init runtime!", "DEBUG")
    assert board.qelv_base.qelv_runtime is None


@pytest.mark.parametrize("fail, message", [
    ("qelv_init2=-3", "The qelv_server on the concected device is abnormal"),
    ("qelv_init2=-10", "QELV init failed. error code: QELV_ERR_DEVICE_UNMATCH"),
])
def test_device_error_codes_at_init(board, monkeypatch, qlog, fail, message):
    monkeypatch.setenv("QELV_EMULATED_FAIL", fail)
    assert board.init_runtime(target="zq1530") == -1
    assert qlog.has(message, "ERROR")


def test_device_error_codes_while_running(board, monkeypatch, qlog):
    assert board.init_runtime(target="zq1530") == 0
    assert board.inference(inputs=[X], data_format="nchw") is not None
    # A failed run is a failure, not the outputs of the run before it.
    monkeypatch.setenv("QELV_EMULATED_FAIL", "qelv_run=-2")
    assert board.inference(inputs=[X + 1], data_format="nchw") is None
    assert qlog.has("QELV run failed. error code: QELV_ERR_TIMEOUT", "ERROR")
    with pytest.raises(ValueError, match="Performance information is empty"):
        board.eval_perf(is_print=False)
    monkeypatch.setenv("QELV_EMULATED_FAIL", "qelv_outputs_get=-9")
    assert board.inference(inputs=[X], data_format="nchw") is None
    assert qlog.has("E Get outputs failed, error code: QELV_ERR_OUTPUT_INVALID", "ERROR")
    monkeypatch.setenv("QELV_EMULATED_FAIL", "qelv_get_run_time=-7")
    with pytest.raises(ValueError, match="Performance information is empty"):
        board.eval_perf(is_print=False)
    assert qlog.has("Catch exception when getting run time.", "ERROR")
    monkeypatch.setenv("QELV_EMULATED_FAIL", "qelv_get_sdk_version=-1")
    with pytest.raises(Exception, match="Call qelv_get_sdk_version Failed. Error code: QELV_ERR_FAIL"):
        board.get_sdk_version()


def test_a_truncated_model_is_refused_by_the_board(board, qlog):
    base = board.qelv_base
    whole = base.qelv_model
    try:
        base.qelv_model = whole[:len(whole) // 2]
        assert board.init_runtime(target="zq1530") == -1
        assert qlog.has("QELV init failed. error code: QELV_ERR_MODEL_INVALID", "ERROR")
    finally:
        base.qelv_model = whole


def test_single_outputs_dumps_and_the_precompiled_model(board):
    assert board.init_runtime(target="zq1530", perf_debug=True, dump=True, dump_type="float") == 0
    rt = board.qelv_base.qelv_runtime
    outs = board.inference(inputs=[X], data_format="nchw")
    assert rt.get_in_out_num() == (1, 1)
    attr = rt.get_tensor_attr(0)
    assert (list(attr.dims[:attr.n_dims]), attr.fmt, attr.type, attr.size) == ([1, 8, 8, 3], 1, 1, 192 * 2)  # the float build holds float16
    assert attr.name == b"x"
    assert rt.get_output_shape(0) == [1, 4, 8, 8]
    assert rt.get_output_size(0) == 256 * 2
    np.testing.assert_array_equal(rt.get_output(0, np.zeros((1, 4, 8, 8), np.float32)), outs[0])
    as_int8 = rt.get_output(0, np.zeros((1, 4, 8, 8), np.int8))
    assert as_int8.dtype == np.int8 and as_int8.shape == (1, 4, 8, 8)
    text = rt.get_run_perf()
    assert len(text) == rt.get_run_perf_detail_len() and "Time(us)" in text
    path = rt.get_dump_path(rt.get_dump_path_len())
    assert path.startswith("/userdata/qelv_dump/")
    assert rt.get_precompile_model() == board.qelv_base.qelv_model
    rt.perf_debug = False
    assert int(rt.get_run_perf()) == rt.get_run_time_on_hardware() > 0
