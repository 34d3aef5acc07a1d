"""The compiler library as the toolkit reaches it: the module's classes and
overloads, the C entry points' option grammar and normalisation texts, the
module's build and simulation, the interpreter's output files, and the
package's hand-off running against the real module. Until the later passes
of the pipeline are built, a build fails naming them, and never returns a
model it did not make."""

import ctypes
import os
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc
from doubles import make_args, qlog  # noqa: F401 - fixture

lib = load_libqelvc()
pytestmark = pytest.mark.skipif(lib is None, reason="libqelvc is not built")


def _model_bytes():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]).SerializeToString()


@pytest.fixture
def onnx_file(tmp_path):
    path = tmp_path / "model.onnx"
    path.write_bytes(_model_bytes())
    return str(path)


@pytest.fixture(autouse=True)
def _quiet_environment(monkeypatch):
    """No log level or model type from outside; the entries' process-wide
    log threshold is put back after each test."""
    monkeypatch.delenv("QELV_LOG_LEVEL", raising=False)
    monkeypatch.delenv("QELV_MODEL_TYPE", raising=False)
    level = lib._backend.set_log_level(0)
    yield
    lib._backend.set_log_level(level)


# --------------------------------------------------------------------------
# The module's surface
# --------------------------------------------------------------------------

def test_classes_functions_and_overload_order():
    assert lib.__doc__ == "QELV Compiler"
    config, norm, model = lib.Config(), lib.Normalize(), lib.Model()
    assert (config.target, config.request_type, config.dump_dir, config.optimize_options,
            config.verbose_level) == ("", "", "", "", 0)
    assert (norm.channel_means, norm.channel_stds, norm.channel_orders) == ([], [], [])
    assert (model.onnx_model, model.qelv_model) == (b"", b"")
    norm.channel_means = [[1.5, 2.0]]
    assert norm.channel_means == [[1.5, 2.0]]

    build_doc = lib.build.__doc__
    assert build_doc.index("arg9: typing.SupportsInt") < build_doc.index("libqelvc.Config")
    assert "Convert onnx model to qelv model" in build_doc
    sim_doc = lib.simulator.__doc__
    assert "Inference onnx model base on CORVU specification" in sim_doc
    assert sim_doc.index("arg9") < sim_doc.index("libqelvc.Normalize")


def test_the_c_entry_points_are_exported():
    c = ctypes.CDLL(lib.__file__)
    for name in ("QELVCompiler_build", "QELVCompiler_simulator"):
        fn = getattr(c, name)
        fn.restype = ctypes.c_int
        missing = [b"CORVU v2", b"int8", b"/no/such/model.onnx", b"", b"", b"", b"", b"", None]
        assert fn(*missing, ctypes.c_int(0)) == 1


# --------------------------------------------------------------------------
# Option grammar and normalisation texts of the C entry points
# --------------------------------------------------------------------------

OPTION_CASES = [
    # (entry, options, compress, onnx_opt, conv fuse, global fuse, core mode, use core mode)
    ("build", None, False, True, True, True, 7, True),
    ("simulator", None, False, True, True, True, 1, False),
    ("build", "compress=1, onnx_opt=0", True, False, True, True, 7, True),
    ("build", "onnx_opt=0, compress=1", True, False, True, True, 7, True),
    ("build", "compress=2", False, True, True, True, 7, True),
    ("build", "compress=-1, conv_arith_fuse=0, global_fuse=7", False, True, False, True, 7, True),
    ("build", "multi-core-model-mode=8", False, True, True, True, 1, True),
    ("build", "multi-core-model-mode=-1", False, True, True, True, 7, True),
    ("simulator", "compress=1", True, True, True, True, 1, False),
    ("simulator", "multi-core-model-mode=4", False, True, True, True, 5, True),
]


@pytest.mark.parametrize("entry, options, compress, onnx_opt, conv, glob, core, use_core", OPTION_CASES)
def test_option_grammar(capfd, onnx_file, entry, options, compress, onnx_opt, conv, glob, core, use_core):
    args = ["CORVU v2", "int8", onnx_file, "out.qelv", "dumps", "", "", "", options]
    status, record = lib._backend.set_up_entry(entry, args, 2)
    out = capfd.readouterr().out
    assert status == 0
    assert (record["compress"], record["onnx_opt"], record["conv_arith_fuse"], record["global_fuse"],
            record["model_core_mode"], record["use_core_mode"]) == (compress, onnx_opt, conv, glob, core,
                                                                    use_core)
    summary = "compress = %d, conv_arith_fuse = %d, global_fuse = %d, multi-core-model-mode = %d" % (
        compress, conv, glob, core)
    assert (summary in out) == (entry == "build")
    if options and "multi-core-model-mode=8" in options:
        assert "W QELV: Detect illegal Compiler ModelCoreMode 8, modify to 0\n" in out
        assert "Set Compiler ModelCoreMode from 0 to 1\n" in out


def test_normalisation_texts_and_entry_fields(onnx_file):
    args = ["CORVU v2", "float16", onnx_file, "in0.npy#in1.npy", "dumps",
            "0,0,0#1,2", "1,1,1#3", "#2,1,0", None]
    status, record = lib._backend.set_up_entry("simulator", args)
    assert status == 0
    assert record["normalizations"] == {
        "NOSET0": ([0, 0, 0, 0], [1, 1, 1, 1], [0, 1, 2, 3]),
        "NOSET1": ([1, 2, 1, 1], [3, 3, 3, 3], [2, 1, 0, 3]),
    }
    assert record["input_files"] == ["in0.npy", "in1.npy"]
    assert (record["target_name"], record["request_type"], record["output_path"]) == ("CORVU", 10, "")

    # Six equal channels reduce to four; no texts, no entries.
    status, record = lib._backend.set_up_entry(
        "build", ["CORVU T3", "int16", onnx_file, "o", "d", "5,5,5,5,5,5", "2,2,2,2,2,2", "", None])
    assert record["normalizations"]["NOSET0"][:2] == ([5] * 4, [2] * 4)
    assert record["model_type"] == "mini"
    status, record = lib._backend.set_up_entry("build", ["CORVU v2", "int8", onnx_file, "o", "d", "", "", "", None])
    assert record["normalizations"] == {}


@pytest.mark.parametrize("means, stds, orders, request_type, message", [
    ("1,2,3,4,5", "1,1,1,1,1", "", "int8", "Only support that each channel shares same mean value if channel > 4!"),
    ("0,abc", "1", "", "int8", "invalid mean 'abc' of input NOSET0"),
    ("0#1", "1", "", "int8", "input NOSET1 has means but no stds"),
    ("0", "1", "0,1e3", "int8", "invalid channel order '1e3' of input NOSET0"),
    ("0", "1", "", "uint8", "Can not support request type: uint8"),
])
def test_refused_texts_end_the_call_with_a_message(capfd, onnx_file, means, stds, orders, request_type, message):
    args = ["CORVU v2", request_type, onnx_file, "o", "d", means, stds, orders, None]
    assert lib._backend.set_up_entry("build", args) == (1, None)
    assert message in capfd.readouterr().err
    # The entry point itself returns 1 with the same message, nothing raised.
    assert lib.build(*args, 0) == 1
    assert message in capfd.readouterr().err


def test_a_missing_model_file_is_named(capfd, tmp_path):
    assert lib.build("CORVU v2", "int8", str(tmp_path / "none.onnx"), "", "", "", "", "", None, 0) == 1
    assert "none.onnx' does not exist" in capfd.readouterr().err
    assert lib.simulator("CORVU v2", "int8", str(tmp_path), "", "", "", "", "", None, 0) == 1
    assert "is not a regular file" in capfd.readouterr().err


def test_a_build_without_an_output_path_fails_saying_so(capfd, onnx_file, tmp_path, monkeypatch):
    """The C entry point cannot hand back a model kept in memory: a build
    with no output path is a failure, not a success that wrote nothing."""
    monkeypatch.chdir(tmp_path)
    c = ctypes.CDLL(lib.__file__)
    c.QELVCompiler_build.restype = ctypes.c_int
    for output in (b"", None):
        args = [b"CORVU v2", b"float16", onnx_file.encode(), output, b"dumps", b"", b"", b"", None]
        assert c.QELVCompiler_build(*args, ctypes.c_int(0)) == 1
        assert "no output path for the compiled model" in capfd.readouterr().err
    assert not [p for p in tmp_path.rglob("*.qelv")]
    # With a path the same build writes its model there.
    args[3] = str(tmp_path / "m.qelv").encode()
    assert c.QELVCompiler_build(*args, ctypes.c_int(0)) == 0 and (tmp_path / "m.qelv").stat().st_size > 0


@pytest.mark.parametrize("value, shown", [("INFO", True), ("2", True), ("ERROR", False), ("warn", False)])
def test_log_level_names_of_the_package(capfd, monkeypatch, onnx_file, value, shown):
    monkeypatch.setenv("QELV_LOG_LEVEL", value)
    args = ["CORVU v2", "int8", onnx_file, "o", "d", "", "", "", None]
    lib._backend.set_up_entry("build", args, 0)
    assert ("compress = 0, conv_arith_fuse = 1" in capfd.readouterr().out) == shown


# --------------------------------------------------------------------------
# The module's build and simulation
# --------------------------------------------------------------------------

def _records(target="CORVU v2"):
    config, norm, model = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type = target, "int8"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    model.onnx_model = _model_bytes()
    return config, norm, model


def test_a_failing_compilation_fails_saying_why(capfd):
    config, norm, model = _records()
    model.qelv_model = b"earlier"
    assert lib.build(config, norm, model) == 1
    out, err = capfd.readouterr()
    assert "qelv compiler build failed." in out
    assert "compress = 0, conv_arith_fuse = 1, global_fuse = 1, multi-core-model-mode = 7" not in out  # level 0
    # An int8 build of a model without quantisation information stops there.
    assert "Can not find quantize information!" in err
    assert model.qelv_model == b"earlier"

    model.onnx_model = b"\x08garbage"
    assert lib.build(config, norm, model) == 1
    assert "cannot be parsed" in capfd.readouterr().err
    model.onnx_model = "not bytes"
    with pytest.raises(RuntimeError, match="Unable to extract bytes contents!"):
        lib.build(config, norm, model)


def test_the_errors_of_the_last_call_are_kept(capfd):
    config, norm, model = _records()
    model.onnx_model = b"\x08garbage"
    assert lib.build(config, norm, model) == 1
    first = lib.last_errors()
    assert first and all(isinstance(x, str) and x for x in first)
    assert any("cannot be parsed" in x for x in first)
    # Each call starts afresh: the second failure's list is its own.
    config.target, model.onnx_model = "CORVU v9", _model_bytes()
    assert lib.build(config, norm, model) == 1
    second = lib.last_errors()
    assert any("CORVU v9" in x for x in second) and not any("cannot be parsed" in x for x in second)
    capfd.readouterr()


@pytest.mark.parametrize("arrays, message", [
    ([np.zeros((3, 4, 4), np.float64)], "Meet unsupported npy dtype: f, bytes: 8 (the simulator's input 0;"),
    ([np.zeros((3, 4, 4), np.float32), np.zeros(2, np.uint16)], "Meet unsupported npy dtype: u, bytes: 2 (the simulator's input 1;"),
    ([np.zeros(3, np.complex64)], "Meet unsupported npy dtype: c, bytes: 8"),
])
def test_simulation_inputs_refused_before_compiling(capfd, arrays, message):
    config, norm, _ = _records()
    assert lib.simulator(config, norm, _model_bytes(), arrays) == 1
    err = capfd.readouterr().err
    assert message in err
    assert "cannot compile" not in err


@pytest.mark.parametrize("array, dims, elem_type, layout", [
    (np.array(7, np.int64), [], 7, 0),
    (np.arange(5, dtype=np.int32), [5], 6, 0),
    (np.zeros((1, 2, 3, 4, 5), np.float32), [1, 2, 3, 4, 5], 1, 0),
    (np.zeros((2, 3), np.int8), [1, 2, 3, 1], 3, 1),
    (np.zeros((1, 2, 2, 2), np.bool_), [1, 2, 2, 2], 9, 1),
    (np.zeros((2, 2, 2), np.int16), [1, 2, 2, 2], 5, 1),
])
def test_simulation_inputs_of_every_rank_and_integer_type(array, dims, elem_type, layout):
    t = lib._backend.simulator_input(array)
    assert (t["dims"], t["elem_type"], t["layout"]) == (dims, elem_type, layout)
    assert t["data"] == array.tobytes()


def test_simulation_input_tensors():
    t = lib._backend.simulator_input(np.arange(3 * 224 * 224, dtype=np.float32).reshape(3, 224, 224))
    assert (t["dims"], t["pre_layout_dims"], t["elem_type"], t["layout"]) == ([1, 3, 224, 224],) * 2 + (1, 1)
    u = lib._backend.simulator_input(np.arange(50, dtype=np.uint8).reshape(5, 10))
    assert (u["dims"], u["elem_type"]) == ([1, 5, 10, 1], 2)
    assert u["data"] == bytes(range(50))
    h = lib._backend.simulator_input(np.ones((2, 2, 2, 2), np.float16)[:, :, :, ::-1])  # not contiguous
    assert (h["dims"], h["elem_type"], len(h["data"])) == ([2, 2, 2, 2], 10, 32)


# --------------------------------------------------------------------------
# The interpreter's outputs
# --------------------------------------------------------------------------

def test_output_tensors_read_back_as_tensor_protos(tmp_path):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.array([1.0, -0.0, 65504], np.float16)
    path = str(tmp_path / "output.tensor")
    assert lib._backend.write_tensors(path, True, [("y", [2, 3], 1, a.tobytes()),
                                                   ("z", [3], 10, b.tobytes()),
                                                   ("i", [2], 6, b"\0" * 8)]) == [True, True, True]
    first, second = TensorProto(), TensorProto()
    first.ParseFromString(open(path, "rb").read())
    second.ParseFromString(open(str(tmp_path / "output.1.tensor"), "rb").read())
    assert first.name == "y" and np.array_equal(numpy_helper.to_array(first), a)
    assert second.data_type == TensorProto.FLOAT16
    assert numpy_helper.to_array(second).tobytes() == b.tobytes()
    assert not os.path.exists(str(tmp_path / "output.2.tensor"))  # int32 is not written
    assert lib._backend.write_tensors(str(tmp_path / "no" / "output.tensor"), True,
                                      [("y", [1], 1, a.tobytes()[:4])]) == [False]


def test_output_tensors_printed(capfd):
    halves = np.array([0x3C00, 0x8000, 0x7C00], np.uint16).tobytes()
    lib._backend.write_tensors("", False, [("h", [3], 10, halves), ("s", [], 1, np.float32(2.5).tobytes())])
    assert capfd.readouterr().out == "[1.000000, -0.000000, inf, ]\n[2.500000, ]\n"


# --------------------------------------------------------------------------
# The package's hand-off to the real module
# --------------------------------------------------------------------------

def test_the_package_hand_off_runs_against_the_module(monkeypatch, qlog, capfd):
    from qelv.api.qelv_base import QELVBase

    monkeypatch.delenv("TEST_MODE", raising=False)
    base = QELVBase(".", False)
    try:
        base.args = make_args()
        base.npu_target = "v2"
        base.quantizer = SimpleNamespace(param={"dtype": "i8"}, quant_tab={})
        base.inputs_meta = {"attrs": {
            "x": {"is_output": False, "dtype": "float32", "mean": [0, 0, 0], "std": [1, 1, 1],
                  "rgb2bgr": False, "shape": [1, 3, 4, 4], "layout": "nchw", "idx": 0},
            "y": {"is_output": True, "dtype": "float32", "shape": [1, 3, 4, 4], "layout": "nchw", "idx": 0}}}
        ir = SimpleNamespace(model=onnx.load_from_string(_model_bytes()), qat=False, opt_level=3)
        assert base._build_qelv(ir, {}) is None
    finally:
        base.release()
    assert qlog.has("qelvc.build fail (1)!")
    # The compiler's reason is logged once, as the toolkit's error line, not
    # also printed by the library.
    assert "Can not find quantize information!" not in capfd.readouterr().err
    assert any("qelvc: " in x and "Can not find quantize information!" in x for x in qlog.lines("ERROR"))
