"""The hand-off to the compiler library: records filled for libqelvc, the
in-process and child-process compiles and how their outcomes are judged. The
compiler is a stand-in module; the ONNX model is a real one."""

import os
import signal
import sys
import time
from types import SimpleNamespace

import onnx
import pytest
from onnx import TensorProto, helper

from doubles import fake_libqelvc, install_module, make_args, qlog  # noqa: F401 - fixture
from qelv.api import qelv_base as qb
from qelv.api import qelv_platform as qp
from qelv.api.qelv_base import QELVBase

LIB_FILE = os.path.join(os.path.dirname(qp.get_qelv_lib_path("libqelvc")), "libqelvc.cpython-311-x86_64-linux-gnu.so")
COMPILED = b"QELV\x00\x01compiled-bytes"


def _model():
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])
    graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


def _in(dtype, mean=(0, 0, 0), std=(1, 1, 1), rgb2bgr=False):
    return {"is_output": False, "dtype": dtype, "mean": list(mean), "std": list(std), "rgb2bgr": rgb2bgr,
            "shape": [1, 3, 4, 4], "layout": "nchw", "idx": 0}


def _out():
    return {"is_output": True, "dtype": "float32", "shape": [1, 3, 4, 4], "layout": "nchw", "idx": 0}


@pytest.fixture
def session(monkeypatch):
    monkeypatch.delenv("TEST_MODE", raising=False)
    monkeypatch.delenv("DUMP_Q", raising=False)
    monkeypatch.delenv("QELV_MODEL_TYPE", raising=False)
    aliases = {"8": "int8", "i8": "int8", "16": "int16"}
    install_module(monkeypatch, "qelv.api.qparam_tools", get_dtype=lambda d: aliases.get(d, d))
    b = QELVBase(".", False)
    b.args = make_args()
    b.npu_target = "v2"
    b.quantizer = SimpleNamespace(param={"dtype": "8"}, quant_tab={})
    b.inputs_meta = {"attrs": {"x": _in("float32", (123.5, 116.5, 103.5), (58.5, 57.0, 57.5)), "y": _out()}}
    yield b
    b.release()


def _ir(qat=False, opt_level=3):
    return SimpleNamespace(model=_model(), qat=qat, opt_level=opt_level)


def _compiler(monkeypatch, result=0, qelv_model=COMPILED):
    def build(config, norm, model):
        model.qelv_model = qelv_model
        return result

    return fake_libqelvc(monkeypatch, build, LIB_FILE)


# --------------------------------------------------------------------------
# Records handed to the compiler
# --------------------------------------------------------------------------

def test_records_of_a_float32_input_model(monkeypatch, qlog, session):
    lib = _compiler(monkeypatch)
    ir = _ir()
    assert session._build_qelv(ir, {}) == COMPILED
    (config, norm, model), = lib.calls
    assert config.target == "CORVU v2"
    assert config.request_type == "int8"
    assert config.dump_dir == session.temp_dir.name + "/dumps"
    assert config.optimize_options == "compress=0, conv_arith_fuse=1, global_fuse=1"
    assert config.verbose_level == 0
    assert norm.channel_means == [[123.5, 116.5, 103.5]]
    assert norm.channel_stds == [[58.5, 57.0, 57.5]]
    assert norm.channel_orders == [[0, 1, 2]]
    assert model.onnx_model == ir.model.SerializeToString()
    assert qlog.has("qelv building ...", "INFO") and qlog.has("qelv buiding done", "INFO")


@pytest.mark.parametrize("attr, entry, means, stds", [
    (_in("uint8"), {"scale": [0.5], "zero_point": [-128]}, [0, 0, 0], [2, 2, 2]),
    (_in("uint16"), {"scale": [0.5], "zero_point": [0]}, [32768] * 3, [2, 2, 2]),
    (_in("int8"), {"scale": [0.25], "zero_point": [-3]}, [-3, -3, -3], [4, 4, 4]),
    (_in("int8", (0.0,), (1.0,)), {"scale": [0.4], "zero_point": [0]}, [0], [2]),
    (_in("int16", (0,), (1,)), {"scale": [1 / 3.5], "zero_point": [7]}, [7], [4]),
    (_in("uint8", (0, 0, 1)), {"scale": [0.5], "zero_point": [-128]}, [0, 0, 1], [1, 1, 1]),
    (_in("uint8", std=(1, 1, 2)), {"scale": [0.5], "zero_point": [-128]}, [0, 0, 0], [1, 1, 2]),
    (_in("float32"), {"scale": [0.5], "zero_point": [-128]}, [0, 0, 0], [1, 1, 1]),
    (_in("uint8"), None, [0, 0, 0], [1, 1, 1]),
])
def test_normalisation_of_quantised_inputs(monkeypatch, session, attr, entry, means, stds):
    lib = _compiler(monkeypatch)
    other = _in("float32", (1, 2, 3), (4, 5, 6), rgb2bgr=True)
    session.inputs_meta = {"attrs": {"a": attr, "out": _out(), "b": other}}
    quant_tab = {"a": entry} if entry else {}
    session._build_qelv(_ir(), quant_tab)
    (_, norm, _), = lib.calls
    n = len(attr["mean"])
    assert norm.channel_means == [means, [1, 2, 3]]
    assert norm.channel_stds == [stds, [4, 5, 6]]
    assert norm.channel_orders == [list(range(n)), [0, 1, 2]]


def test_zero_scale_fails_with_float_division(monkeypatch, session):
    _compiler(monkeypatch)
    session.inputs_meta = {"attrs": {"a": _in("uint8")}}
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        session._build_qelv(_ir(), {"a": {"scale": [0], "zero_point": [0]}})


@pytest.mark.parametrize("target, compress, single_core, qat, level, options", [
    ("v2", False, False, False, 0, "compress=0, conv_arith_fuse=1, global_fuse=1"),
    ("v2", True, True, False, 3, "compress=1, conv_arith_fuse=1, global_fuse=1, multi-core-model-mode=1"),
    ("lite", False, True, False, 3, "compress=0, conv_arith_fuse=1, global_fuse=1"),
    ("t3", False, True, True, 2, "compress=0, conv_arith_fuse=1, global_fuse=0"),
    ("lite", True, False, True, 3, "compress=1, conv_arith_fuse=1, global_fuse=1"),
])
def test_option_string(monkeypatch, session, target, compress, single_core, qat, level, options):
    lib = _compiler(monkeypatch)
    session.npu_target = target
    session.args = make_args(compress_weight=compress, single_core_mode=single_core)
    session._build_qelv(_ir(qat=qat, opt_level=level), {})
    (config, _, _), = lib.calls
    assert config.optimize_options == options
    assert config.target == "CORVU " + target


@pytest.mark.parametrize("dump_q, release, verbose, debug_verbose, dump_dir, level", [
    ("1", False, False, False, "dump_q/compiler_simulator", 5),
    (None, True, True, False, "TEMP/dumps", 3),
    (None, True, False, False, "TEMP/dumps", 0),
    (None, False, True, False, "TEMP/dumps", 0),
    (None, False, False, True, "TEMP/dumps", 5),
])
def test_dump_dir_and_verbosity(monkeypatch, session, tmp_path, dump_q, release, verbose, debug_verbose,
                                dump_dir, level):
    lib = _compiler(monkeypatch)
    if dump_q:
        monkeypatch.setenv("DUMP_Q", dump_q)
    monkeypatch.setattr(qb, "is_release", release)
    monkeypatch.setattr(qb, "DEBUG_QELVC_VERBOSE", debug_verbose)
    session.verbose = verbose
    session._build_qelv(_ir(), {})
    (config, _, _), = lib.calls
    assert config.dump_dir == dump_dir.replace("TEMP", session.temp_dir.name)
    assert config.verbose_level == level
    assert (tmp_path / "dump_q").is_dir() == bool(dump_q)
    assert not (tmp_path / "dump_q" / "compiler_simulator").exists()


@pytest.mark.parametrize("before", [None, "full"])
def test_the_model_type_is_the_compilers_or_the_users(monkeypatch, session, before):
    # The compiler derives the mini model of T3 itself; the package leaves
    # QELV_MODEL_TYPE as the user set it (or unset) for every generation.
    seen = []

    def build(config, norm, model):
        seen.append((config.target, os.environ.get("QELV_MODEL_TYPE")))
        model.qelv_model = COMPILED
        return 0

    fake_libqelvc(monkeypatch, build, LIB_FILE)
    if before:
        monkeypatch.setenv("QELV_MODEL_TYPE", before)
    session.npu_target = "t3"
    session._build_qelv(_ir(), {})
    session.npu_target = "v2"
    session._build_qelv(_ir(), {})
    assert seen == [("CORVU t3", before), ("CORVU v2", before)]
    assert os.environ.get("QELV_MODEL_TYPE") == before


def test_switched_off_compiler_is_never_loaded(monkeypatch, session):
    monkeypatch.setattr(qb, "DEBUG_DISABLE_QELVC", True)
    monkeypatch.setitem(sys.modules, "libqelvc", None)  # importing it would fail
    assert session._build_qelv(_ir(), {}) == b"None"


def test_compiler_from_another_directory_is_refused(monkeypatch, qlog, session, tmp_path):
    stray = str(tmp_path / "libqelvc.so")
    fake_libqelvc(monkeypatch, lambda c, n, m: 0, stray)
    with pytest.raises(ValueError, match="There is a duplicate '{}', please delete or move it!".format(stray)):
        session._build_qelv(_ir(), {})


def test_missing_compiler_gives_a_clear_error(monkeypatch, session):
    monkeypatch.setitem(sys.modules, "libqelvc", None)
    with pytest.raises(ValueError, match="The compiler library 'libqelvc' cannot be loaded"):
        session._build_qelv(_ir(), {})


# --------------------------------------------------------------------------
# Outcome, in the calling process
# --------------------------------------------------------------------------

@pytest.mark.parametrize("result, qelv_model, warning", [
    (1, b"", "qelvc.build fail (1)!"),
    (-3, b"", "qelvc.build fail (-3)!"),
    (0, b"", "qelvc.build fail (the compiler returned an empty model)!"),
])
def test_failed_compile_in_process(monkeypatch, qlog, session, result, qelv_model, warning):
    _compiler(monkeypatch, result, qelv_model)
    assert session._build_qelv(_ir(), {}) is None
    assert qlog.has(warning, "WARNING")
    assert not qlog.has("qelv buiding done")


@pytest.mark.parametrize("test_mode", ["0", "1"])
def test_the_compilers_messages_reach_the_log(monkeypatch, qlog, session, test_mode):
    compiler = _compiler(monkeypatch, 1, b"")
    compiler.last_errors = lambda: ["Meet unsupported operator: Erf(name=\"e\").", "second"]
    monkeypatch.setenv("TEST_MODE", test_mode)
    assert session._build_qelv(_ir(), {}) is None
    assert qlog.has("qelvc.build fail (1)!", "WARNING")
    assert [x for x in qlog.lines("ERROR") if "qelvc: " in x] == [
        "_build_qelv: qelvc: Meet unsupported operator: Erf(name=\"e\").", "_build_qelv: qelvc: second"]
    assert "__tmp__.qelv.errors" not in os.listdir(session.temp_dir.name)


def test_in_process_compile_runs_in_the_calling_process(monkeypatch, session):
    pids = []

    def build(config, norm, model):
        pids.append(os.getpid())
        model.qelv_model = COMPILED
        return 0

    fake_libqelvc(monkeypatch, build, LIB_FILE)
    monkeypatch.setenv("TEST_MODE", "0")
    assert session._build_qelv(_ir(), {}) == COMPILED
    assert pids == [os.getpid()]


def test_compiler_error_in_process_propagates(monkeypatch, session):
    def build(config, norm, model):
        raise RuntimeError("compiler broke")

    fake_libqelvc(monkeypatch, build, LIB_FILE)
    with pytest.raises(RuntimeError, match="compiler broke"):
        session._build_qelv(_ir(), {})


# --------------------------------------------------------------------------
# Outcome, in a child process (TEST_MODE=1)
# --------------------------------------------------------------------------

def _ok(config, norm, model):
    model.qelv_model = COMPILED + os.environ.get("QELV_MODEL_TYPE", "-").encode() + str(os.getpid()).encode()
    return 0


def _status1(config, norm, model):
    return 1


def _raise(config, norm, model):
    raise RuntimeError("compiler broke")


def _signal(sig):
    def body(config, norm, model):
        import faulthandler

        faulthandler.disable()  # let the signal end the child quietly
        model.qelv_model = COMPILED
        os.kill(os.getpid(), sig)
        time.sleep(10)
    return body


def _exit(code):
    def body(config, norm, model):
        os._exit(code)
    return body


def _wrote_then(sig):
    # The compiled file lands in the temporary directory, then the child dies
    # before it could report a status.
    def body(config, norm, model):
        import faulthandler

        faulthandler.disable()
        tmp_dir = os.environ["QELV_TEST_TMP_DIR"]
        with open(os.path.join(tmp_dir, "__tmp__.qelv"), "wb") as f:
            f.write(COMPILED)
        os.kill(os.getpid(), sig)
        time.sleep(10)
    return body


def _sleep(config, norm, model):
    time.sleep(30)
    return 0


@pytest.mark.parametrize("body, status", [
    (_status1, 1),
    (_raise, "Crash"),
    (_exit(2), "Unkonw2"),
    (_exit(0), -1),
    (_signal(signal.SIGSEGV), "Hang"),
    (_signal(signal.SIGABRT), "Hang"),
    (_signal(signal.SIGKILL), "Hang"),
    (_signal(signal.SIGFPE), "Crash"),
    (_signal(signal.SIGTERM), "Unkonw-15"),
    (_wrote_then(signal.SIGSEGV), "Hang"),
    (_wrote_then(signal.SIGKILL), "Hang"),
    (_sleep, "Timeout"),
])
def test_child_exit_kinds(monkeypatch, qlog, session, body, status):
    fake_libqelvc(monkeypatch, body, LIB_FILE)
    monkeypatch.setenv("TEST_MODE", "1")
    monkeypatch.setenv("QELV_TEST_TMP_DIR", session.temp_dir.name)
    monkeypatch.setattr(qb, "QELVC_BUILD_TIMEOUT", 1.0)
    session.inputs_meta = {"attrs": {}}
    start = time.monotonic()
    assert session._build_qelv(_ir(), {}) is None
    assert time.monotonic() - start < 10
    assert qlog.has("qelvc.build fail ({})!".format(status), "WARNING")
    assert os.listdir(session.temp_dir.name) == []
    assert multiprocessing_children() == []


@pytest.mark.parametrize("sig, status", [(signal.SIGSEGV, "Hang"), (signal.SIGKILL, "Hang"), (None, 0)])
def test_a_child_build_that_crashes_keeps_its_warnings(monkeypatch, qlog, session, sig, status):
    """The library writes each warning line that it keeps to the descriptor
    that ``mirror_warnings`` names, as it keeps it; the child dies before it
    hands the kept lines over."""
    mirrored = {}

    def body(config, norm, model):
        import faulthandler

        faulthandler.disable()
        for line in ("Deconv: Invalid stride of 3. Must be 2, 4 or 8, fallback to CPU.", "second line"):
            if "fd" in mirrored:
                os.write(mirrored["fd"], (line + "\n").encode())
        if sig is not None:
            os.kill(os.getpid(), sig)
            time.sleep(10)
        model.qelv_model = COMPILED
        return 0

    compiler = fake_libqelvc(monkeypatch, body, LIB_FILE)
    compiler.mirror_warnings = lambda fd: mirrored.__setitem__("fd", fd)
    compiler.last_warnings = lambda: ["Deconv: Invalid stride of 3. Must be 2, 4 or 8, fallback to CPU.",
                                      "second line"]
    monkeypatch.setenv("TEST_MODE", "1")
    session.inputs_meta = {"attrs": {}}
    assert (session._build_qelv(_ir(), {}) is None) == (sig is not None)
    # Once each, also where the child hands them over itself.
    assert [x for x in qlog.lines("WARNING") if "qelvc: " in x] == [
        "qelvc: Deconv: Invalid stride of 3. Must be 2, 4 or 8, fallback to CPU.", "qelvc: second line"]
    if sig is not None:
        assert qlog.has("qelvc.build fail ({})!".format(status), "WARNING")
    assert os.listdir(session.temp_dir.name) == []


def multiprocessing_children():
    import multiprocessing

    return [p for p in multiprocessing.active_children()]


def test_child_compile_returns_the_bytes_the_child_wrote(monkeypatch, session):
    fake_libqelvc(monkeypatch, _ok, LIB_FILE)
    monkeypatch.setenv("TEST_MODE", "1")
    session.npu_target = "t3"
    out = session._build_qelv(_ir(), {})
    assert out.startswith(COMPILED + b"-")
    assert out[len(COMPILED) + 1:] != str(os.getpid()).encode()
    assert not os.path.exists(os.path.join(session.temp_dir.name, "__tmp__.qelv"))
    assert "QELV_MODEL_TYPE" not in os.environ


@pytest.mark.parametrize("loaded_from, taken", [("link", True), ("real", True), ("other", False)])
def test_the_packaged_compiler_is_the_one_of_its_folder_by_any_path_to_it(tmp_path, monkeypatch, loaded_from,
                                                                          taken):
    # The library's folder reached through a link is the folder expected;
    # a library of another folder is a duplicate and refused naming it.
    import importlib
    import types

    from qelv.api import qelv_platform
    from qelv.api.qelv_log import QELVError

    (tmp_path / "real").mkdir()
    (tmp_path / "other").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "link")
    module = types.ModuleType("libqelvc")
    module.__file__ = str(tmp_path / loaded_from / "libqelvc.so")
    monkeypatch.setattr(importlib, "import_module", lambda name: module)
    if taken:
        assert qelv_platform.import_packaged_compiler([str(tmp_path / "real")]) is module
    else:
        with pytest.raises(QELVError, match="There is a duplicate '{}'".format(module.__file__)):
            qelv_platform.import_packaged_compiler([str(tmp_path / "real")])
