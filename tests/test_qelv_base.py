"""Session state, module switches, failure reports, configuration and
release of QELVBase."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from doubles import make_args, qlog  # noqa: F401 - fixture
from qelv.api.config_defaults import QUANTIZED_ALGORITHMS
from qelv.api import qelv_base as qb
from qelv.api import qelv_platform as qp
from qelv.api.qelv_base import QELVBase


@pytest.fixture
def base():
    b = QELVBase("ignored", False)
    yield b
    b.release()


# --------------------------------------------------------------------------
# Module values
# --------------------------------------------------------------------------

def test_module_values_from_source():
    assert qb.is_release is False and qb.file_suffix == ".py"
    assert qb.IR_OPSET == 12
    assert qb.DEBUG_BASE_COMPILER is False and qb.DEBUG_QELVC_VERBOSE is False
    assert qb.current_file_path == qp.initpy_file_path


def test_gen_model_switches_read_once_at_import():
    code = r"""
import importlib, json, os
os.environ.pop("GEN_MODEL", None)
import qelv.api.qelv_base as qb
out = {}
for value in [None, "1", "true", "01", " 1", "0"]:
    if value is None:
        os.environ.pop("GEN_MODEL", None)
    else:
        os.environ["GEN_MODEL"] = value
    importlib.reload(qb)
    s = qb.QELVBase(".", False)
    out[str(value)] = [qb.DEBUG_DISABLE_QELVC, qb.DEBUG_CONVERT_SKIP, qb.DEBUG_BASE_COMPILER,
                       qb.DEBUG_QELVC_VERBOSE, s.debug_convert_skip]
    s.release()
os.environ["GEN_MODEL"] = "0"
out["after"] = [qb.DEBUG_DISABLE_QELVC, qb.DEBUG_CONVERT_SKIP]
print(json.dumps(out))
"""
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    out = json.loads(res.stdout.strip().splitlines()[-1])
    off = [False] * 5
    assert out == {
        "None": off, "1": [True, True, False, False, True], "true": off, "01": off, " 1": off, "0": off,
        "after": [False, False],
    }


# --------------------------------------------------------------------------
# Session
# --------------------------------------------------------------------------

def test_new_session_fields(tmp_path):
    b = QELVBase("/somewhere/else", True)
    try:
        assert os.path.isdir(b.temp_dir.name)
        assert b.root_dir == os.path.dirname(qp.ROOT_DIR)
        assert b.curr_dir == str(tmp_path)
        assert b.toolkit_version.endswith("-source_code")
        assert b.inputs_meta == {} and b.qat_inf == {} and b.quant_tab == {}
        for name in ("args", "ori_model_path", "ir_model_path", "ir", "qelv_model", "quantizer", "npu_target",
                     "qelv_runtime", "use_simulator", "simulator", "input_feed", "ori_inputs", "ori_outputs"):
            assert getattr(b, name) is None, name
        assert b.load_model_in_npu is False and b.hybrid_model_flag is False
        assert b.expand_batch_size == -1 and b.verbose is True
        assert b.debug_convert_skip is False
    finally:
        b.release()


def test_sessions_have_their_own_temp_dirs():
    a, b = QELVBase(".", False), QELVBase(".", False)
    assert a.temp_dir.name != b.temp_dir.name
    a.release()
    b.release()


@pytest.mark.parametrize("verbose, source, release", [
    (True, True, False),
    ("debug", True, True),
    ("Debug", True, False),
    ("debug ", True, False),
    (1, True, False),
    (False, False, False),
    (None, False, False),
    (0, False, False),
    ("", False, False),
])
def test_check_flag(monkeypatch, verbose, source, release):
    b = QELVBase(".", verbose)
    assert b.check is source
    b.release()
    monkeypatch.setattr(qb, "is_release", True)
    b = QELVBase(".", verbose)
    assert b.check is release
    b.release()


def test_release_mode_version_is_the_installed_distribution(monkeypatch):
    from importlib import metadata

    monkeypatch.setattr(qb, "is_release", True)
    b = QELVBase(".", False)
    assert b.toolkit_version == metadata.version("qelv-suite")
    b.release()


def _fake_tree(tmp_path, version_text):
    api = tmp_path / "tree" / "qelv" / "api"
    api.mkdir(parents=True)
    (api / "__init__.py").write_text("")
    if version_text is not None:
        (tmp_path / "tree" / "qelv" / "VERSION").write_text(version_text)
    return str(api / "__init__.py")


def test_source_version_is_first_line_of_version_file(monkeypatch, tmp_path):
    monkeypatch.setattr(qb, "current_file_path", _fake_tree(tmp_path, "  2.0.0 \n3.0.0\n"))
    b = QELVBase(".", False)
    assert b.toolkit_version == "2.0.0-source_code"
    assert b.root_dir == str(tmp_path / "tree")
    b.release()


def test_missing_version_file_fails_construction(monkeypatch, tmp_path):
    monkeypatch.setattr(qb, "current_file_path", _fake_tree(tmp_path, None))
    with pytest.raises(FileNotFoundError):
        QELVBase(".", False)


# --------------------------------------------------------------------------
# Failure reports
# --------------------------------------------------------------------------

@pytest.mark.parametrize("text, lines", [
    ("", []),
    ("first\n\nsecond\n", ["first", "second"]),
    # A carriage return, which would take a terminal back over the line, is
    # shown as its escape.
    ("  \n    code line\r\nlast", ["  ", "    code line\\r", "last"]),
])
def test_print_traceback(qlog, text, lines):
    QELVBase._print_traceback(text)
    assert [m.split(": ", 1)[1] for m in qlog.lines("ERROR")] == lines


# --------------------------------------------------------------------------
# Release
# --------------------------------------------------------------------------

class _Runtime:
    def __init__(self, fail=False):
        self.fail = fail
        self.released = 0

    def release(self):
        self.released += 1
        if self.fail:
            raise RuntimeError("device gone")


def _load_state(b):
    b.qelv_model, b.ir, b.quantizer = b"QELV", object(), object()
    b.input_feed, b.ori_inputs, b.ori_outputs = {}, [], []


def test_release_drops_state_and_is_repeatable(monkeypatch, base):
    monkeypatch.setenv("QELV_LOG_LEVEL", "INFO")
    rt = _Runtime()
    base.qelv_runtime = rt
    _load_state(base)
    path = base.temp_dir.name
    assert base.release() == 0
    assert not os.path.exists(path) and "QELV_LOG_LEVEL" not in os.environ
    assert rt.released == 1 and base.qelv_runtime is None
    for name in ("qelv_model", "ir", "qat_inf", "quant_tab", "quantizer", "input_feed", "ori_inputs", "ori_outputs"):
        assert getattr(base, name) is None, name
    assert base.release() == 0


def test_release_keeps_log_level_on_amd64(monkeypatch, base):
    monkeypatch.setenv("QELV_LOG_LEVEL", "INFO")
    monkeypatch.setattr(qb.platform, "machine", lambda: "AmD64")
    base.release()
    assert os.environ["QELV_LOG_LEVEL"] == "INFO"


def test_release_reports_a_failing_runtime_and_returns_0(monkeypatch, qlog, base):
    monkeypatch.setenv("QELV_LOG_LEVEL", "INFO")
    base.qelv_runtime = _Runtime(fail=True)
    _load_state(base)
    assert base.release() == 0
    assert qlog.has("Catch exception when release context!", "ERROR")
    assert qlog.has("RuntimeError: device gone", "ERROR")
    assert base.qelv_model is None and "QELV_LOG_LEVEL" not in os.environ
    assert os.path.isdir(base.temp_dir.name) and base.ir is not None and base.ori_outputs == []


# --------------------------------------------------------------------------
# Configuration
# --------------------------------------------------------------------------

@pytest.mark.parametrize("given, platform_name, target", [
    (None, "zq1410", "lite"),
    ("zq1410", "zq1410", "lite"),
    ("zq1420", "zq1420", "lite"),
    ("ZQ1530S", "zq1530", "v2"),
    ("zq1530", "zq1530", "v2"),
    ("zv0710", "zv0710", "t3"),
    ("Zv0720", "zv0720", "t3"),
])
def test_config_maps_platform_to_npu_target(qlog, base, given, platform_name, target):
    args = make_args(target_platform=given)
    assert base.config(args) == 0
    assert base.args is args and args.target_platform == platform_name and base.npu_target == target
    assert qlog.has("'target_platform' is None, use zq1410 as default", "WARNING") == (given is None)


@pytest.mark.parametrize("cover, cover_config, want", [
    ("zv0710", None, "zv0710"),
    ("zv0710", "zq1420", "zq1420"),
    (None, "zv0710", "zv0710"),
    ("", "", "zq1530"),
])
def test_config_target_overrides(monkeypatch, base, cover, cover_config, want):
    for var, value in (("DEBUG_COVER_TARGET", cover), ("DEBUG_COVER_CONFIG_TARGET", cover_config)):
        if value is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, value)
    args = make_args(target_platform="zq1530")
    base.config(args)
    assert args.target_platform == want


def test_config_adds_the_library_directory_once(base):
    lib_dir = os.path.dirname(qp.get_qelv_lib_path("libqelvc"))
    for platform_name in ("zq1410", "zq1530", "zv0720", "zq1530"):
        base.config(make_args(target_platform=platform_name))
    other = QELVBase(".", False)
    other.config(make_args())
    other.release()
    assert sys.path.count(lib_dir) == 1


def test_failed_config_leaves_the_session_as_it_was(base):
    good = make_args(target_platform="zq1530")
    base.config(good)
    for bad in (make_args(target_platform="ZQ9999"), make_args(target_platform="zv0720", float_dtype="tfloat32")):
        with pytest.raises(ValueError):
            base.config(bad)
        assert base.args is good and base.npu_target == "v2"
    with pytest.raises(ValueError, match="Invalid target_platform 'zq9999'!"):
        base.config(make_args(target_platform="ZQ9999"))


@pytest.mark.parametrize("field, value, message", [
    # A value of another kind is refused as such, a value outside the list
    # with the values taken.
    ("target_platform", 1530, "Invalid type of target_platform: 1530 is an integer (int), where config's "
                              "target_platform takes a text or None!"),
    ("compress_weight", "False", "Invalid type of compress_weight: 'False' is a text (str), where config's "
                                 "compress_weight takes True or False!"),
    ("quant_img_RGB2BGR", "yes", "Invalid type of quant_img_RGB2BGR: 'yes' is a text (str), where config's "
                                 "quant_img_RGB2BGR takes True or False, an integer, a list, a NumPy array or "
                                 "None!"),
    ("mean_values", 128, "Invalid type of mean_values: 128 is an integer (int), where config's mean_values takes "
                         "a list, a NumPy array or None!"),
    ("mean_values", [[0, 0, 127.5]], "The mean_values [[0, 0, 127.5]] is invalid format!"),
    ("mean_values", [[0, 0, 0], 128], "The mean_values [[0, 0, 0], 128] is invalid format!"),
    ("mean_values", [[True, False, True]], "The mean_values [[True, False, True]] is invalid format!"),
    ("mean_values", ["a", "b"], "The mean_values ['a', 'b'] is invalid format!"),
    ("std_values", (1, 1, 1), "The std_values (1, 1, 1) must be a list!"),
    ("std_values", [None, 1], "The std_values [[], 1] is invalid format!"),
    # A NaN or an infinity leaves no normalised input value a finite number.
    ("mean_values", [[0.0, float("nan"), 0.0]], "The mean_values [0.0, nan, 0.0] of input 0 holds nan, which is no "
                                               "finite number!"),
    ("std_values", [[1.0, 1.0, 1.0], [float("inf")]], "The std_values [inf] of input 1 holds inf, which is no finite "
                                                      "number!"),
    ("optimization_level", "3", "Invalid type of optimization_level: '3' is a text (str), where config's "
                                "optimization_level takes a number!"),
    ("optimization_level", True, "Invalid type of optimization_level: True is True or False (bool), where config's "
                                 "optimization_level takes a number!"),
    ("quantized_algorithm", "minmax", "Invalid quantized_algorithm 'minmax'! config's quantized_algorithm takes "
                                      "'normal', 'kl_divergence' or 'mmse'."),
    ("quantized_dtype", "asymmetric_quantized-4", "Invalid quantized_dtype 'asymmetric_quantized-4'! config's "
                                                  "quantized_dtype takes 'asymmetric_quantized-8'."),
    ("quantized_dtype", "int8", "Invalid quantized_dtype 'int8'! config's quantized_dtype takes "
                                "'asymmetric_quantized-8'."),
    ("quantized_method", "chanel", "Invalid quantized_method 'chanel'! config's quantized_method takes 'layer' or "
                                   "'channel'."),
    # A value of the list is taken in its own letter case.
    ("quantized_algorithm", "MMSE", "Invalid quantized_algorithm 'MMSE'! config's quantized_algorithm takes "
                                    "'normal', 'kl_divergence' or 'mmse'."),
    ("float_dtype", "tfloat32", "Invalid float_dtype 'tfloat32'! config's float_dtype takes 'float16'."),
    ("custom_string", 5, "Invalid type of custom_string: 5 is an integer (int), where config's custom_string takes "
                         "a text or None!"),
    ("custom_string", "x" * 1024, "The length of custom_string must be less than 1024!"),
    ("inputs_yuv_fmt", "nv12", "Invalid type of inputs_yuv_fmt: 'nv12' is a text (str), where config's "
                               "inputs_yuv_fmt takes a list or None!"),
    ("inputs_yuv_fmt", [], "The inputs_yuv_fmt is empty!"),
    ("inputs_yuv_fmt", ["NV12"], "The 'NV12' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"),
    ("inputs_yuv_fmt", ["nv12", "rgb"], "The 'rgb' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21', None, False]!"),
    # A large value is shown cut, with its size.
    ("target_platform", "z" * 10 ** 6, "Invalid target_platform '" + "z" * 300 + "... (a text of 1000000 characters)'! "
     "It is one of zq1410, zq1420, zq1530, zv0710 or zv0720."),
    ("mean_values", [["a"]] * 10 ** 6, "The mean_values [" + "['a'], " * 42 + "['a']... (a list of 1000000 items) is "
                                       "invalid format!"),
    ("std_values", [[1.0] * 10 ** 6, [0.0]], "The std_values [0.0] of input 1 holds 0, which cannot divide the input!"),
    ("std_values", [[0.0] * 10 ** 6], "The std_values [" + "0.0, " * 59 + "0.0,... (a list of 1000000 items) of input 0 "
                                      "holds 0, which cannot divide the input!"),
    ("quantized_dtype", ["x"] * 10 ** 6, "Invalid type of quantized_dtype: [" + "'x', " * 59 + "'x',... (a list of "
                                         "1000000 items) is a list (list), where config's quantized_dtype takes a "
                                         "text!"),
    ("inputs_yuv_fmt", ["n" * 10 ** 5], "The '" + "n" * 300 + "... (a text of 100000 characters)' in inputs_yuv_fmt "
                                        "is invalid! expect in ['nv12', 'nv21', None, False]!"),
])
def test_config_rejections(qlog, base, field, value, message):
    args = make_args(**{field: value})
    with pytest.raises(ValueError) as err:
        base.config(args)
    assert str(err.value) == message
    assert qlog.has(message, "ERROR")
    assert base.args is None and base.npu_target is None


@pytest.mark.parametrize("field, value", [
    ("custom_string", "x" * 1023),
    ("custom_string", ""),
    ("inputs_yuv_fmt", ["nv12", None, False]),
    ("inputs_yuv_fmt", ["nv21", 0]),
    ("quantized_algorithm", "kl_divergence"),
    ("quantized_algorithm", "mmse"),
    ("quantized_method", "layer"),
])
def test_config_accepts(base, field, value):
    assert base.config(make_args(**{field: value})) == 0


@pytest.mark.parametrize("algorithm", QUANTIZED_ALGORITHMS)
def test_config_accepts_each_quantized_algorithm_of_the_one_list(base, algorithm):
    assert base.config(make_args(quantized_algorithm=algorithm)) == 0


def test_config_takes_a_numpy_optimization_level(base):
    args = make_args(optimization_level=np.int64(2))
    assert base.config(args) == 0
    assert args.optimization_level == 2 and type(args.optimization_level) is int


@pytest.mark.parametrize("mean, std, mean_after, std_after", [
    ([0, 0, 0], None, [[0, 0, 0]], None),
    ([[0, 0, 0], None], [[1, 1, 1], [1.5, 2.5]], [[0, 0, 0], []], "error"),
    ([[0, 0, 0], [127.5, 127.5, 127.5]], [[1, 1, 1], [2.0, 2.0, 2.0]],
     [[0, 0, 0], [127.5, 127.5, 127.5]], [[1, 1, 1], [2.0, 2.0, 2.0]]),
    ([[0, 0, 0], []], [[1, 1, 1], []], [[0, 0, 0], []], [[1, 1, 1], []]),
    # NumPy scalars are taken where Python numbers are, as those numbers.
    ([[np.float32(0.5), np.float64(1.5), np.float32(2.0)]], [np.int64(2), np.int32(3), np.uint8(4)],
     [[0.5, 1.5, 2.0]], [[2, 3, 4]]),
])
def test_config_mean_std_forms(base, mean, std, mean_after, std_after):
    args = make_args(mean_values=mean, std_values=std)
    given = args.mean_values
    if std_after == "error":
        with pytest.raises(ValueError, match="The shape of std_values is different from mean_values!"):
            base.config(args)
    else:
        base.config(args)
        assert args.std_values == std_after
    assert args.mean_values == mean_after
    if isinstance(mean[0], list):
        assert args.mean_values is given


@pytest.mark.parametrize("mean, std", [
    ([[0, 0, 0]], [[1]]),
    ([[0, 0, 0]], [[1, 1, 1], [1, 1, 1]]),
    ([[0, 0, 0], [0]], [[1, 1, 1], [1, 1]]),
])
def test_config_mean_std_shape_mismatch(base, mean, std):
    with pytest.raises(ValueError, match="^The shape of std_values is different from mean_values!$"):
        base.config(make_args(mean_values=mean, std_values=std))


def test_config_ragged_lists_of_equal_shape_pass(base):
    args = make_args(mean_values=[[0, 0, 0], [0]], std_values=[[1, 1, 1], [1]])
    assert base.config(args) == 0


@pytest.mark.parametrize("mean, std, warned", [
    ([[0.5, 0.5, 0.5]], [[0.2, 0.2, 0.2]], True),
    ([[0, 0, 0]], [[1.0, 1.0, 0.5]], True),
    ([[0.5, 0.5, 0.5]], None, False),
    ([[0, 1, 0]], [[1.0, -0.5, 255.0]], False),
])
def test_config_range_hint(qlog, base, mean, std, warned):
    base.config(make_args(mean_values=mean, std_values=std))
    assert qlog.count("the range of mean_values/std_values should be in [0, 255]", "WARNING") == int(warned)


RANGE_HINT = (
    "Generally, when the model input is an image, the range of mean_values/std_values should be in [0, 255], but the "
    "value you filled is less than 1,\n          please check carefully! (If it is a Pytorch / Caffe model, you can "
    "try multiplying this value by 255)")
RGB2BGR_HINT = (
    "The quant_img_RGB2BGR of input 1 is set to True, which means that the RGB2BGR conversion will be done first\n"
    "          when the quantized image is loaded (only valid for jpg/jpeg/png/bmp, npy will ignore this flag).\n"
    "          Special note here, if quant_img_RGB2BGR is True and the quantized image is jpg/jpeg/png/bmp,\n"
    "          the mean_values / std_values in the config corresponds the order of BGR.")


def test_config_hints_are_exact_and_only_the_range_hint_is_emphasised(qlog, base):
    from qelv.api.qelv_log import _RED, _YELLOW

    base.config(make_args(mean_values=[[0.5, 0.0, 0.0], [0, 0, 0]], std_values=[[1, 1, 1], [1, 1, 1]],
                          quant_img_RGB2BGR=[False, True]))
    range_line, = [m for m in qlog.raw if "mean_values/std_values should be" in m]
    rgb_line, = [m for m in qlog.raw if "The quant_img_RGB2BGR of input" in m]
    assert range_line.startswith(_RED) and range_line.endswith(": " + RANGE_HINT + "\x1b[0m")
    assert rgb_line.startswith(_YELLOW) and rgb_line.endswith(": " + RGB2BGR_HINT + "\x1b[0m")


def test_config_failing_to_locate_the_compiler_changes_no_session_field(monkeypatch, base):
    base.config(make_args(target_platform="zq1530"))
    good = base.args

    def unsupported(lib_name, npu_target=None):
        from qelv.api.qelv_log import qelvLog

        qelvLog.e("Unsupport on Linux-riscv64!")

    monkeypatch.setattr(qb, "get_qelv_lib_path", unsupported)
    with pytest.raises(ValueError, match="Unsupport on Linux-riscv64!"):
        base.config(make_args(target_platform="zv0710"))
    assert base.args is good and base.npu_target == "v2"


@pytest.mark.parametrize("flags, mean, after, warned_input", [
    (True, [[0, 0, 0]], [True], 0),
    ([False, True, True], [[0], [0], [0]], [False, True, True], 1),
    ([False], [[0, 0, 0]], [False], None),
    (1, None, [1], 0),
])
def test_config_rgb2bgr(qlog, base, flags, mean, after, warned_input):
    args = make_args(quant_img_RGB2BGR=flags, mean_values=mean)
    base.config(args)
    assert args.quant_img_RGB2BGR == after
    warnings = [m for m in qlog.lines("WARNING") if "The quant_img_RGB2BGR of input" in m]
    if warned_input is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and "of input {} is set to True".format(warned_input) in warnings[0]


def test_config_rgb2bgr_length_mismatch(base):
    with pytest.raises(ValueError, match="The length of quant_img_RGB2BGR is different from mean_values!"):
        base.config(make_args(quant_img_RGB2BGR=True, mean_values=[[0, 0, 0], [0, 0, 0]]))


@pytest.mark.parametrize("level, after, warning", [
    (-1, 0, "Invalid optimization_level '-1', Set it to '0'!"),
    (5, 3, "Invalid optimization_level '5', Set it to '3'!"),
    (3, 3, None),
    (0, 0, None),
])
def test_config_optimization_level(qlog, base, level, after, warning):
    args = make_args(optimization_level=level)
    base.config(args)
    assert args.optimization_level == after
    assert qlog.count("Invalid optimization_level", "WARNING") == (warning is not None)
    if warning:
        assert qlog.has(warning, "WARNING")


def test_build_tree_compiler_switch_leaves_the_packaged_library(monkeypatch, tmp_path, base):
    monkeypatch.setattr(sys, "path", list(sys.path))
    packaged = tmp_path / "lib" / "libqelvc.so"
    packaged.parent.mkdir()
    packaged.write_bytes(b"\x7fELF")
    monkeypatch.setattr(qb, "get_qelv_lib_path", lambda name, npu_target=None: str(packaged))
    monkeypatch.setattr(qb, "DEBUG_BASE_COMPILER", True)
    assert base._load_compiler_library() == 0
    assert base._load_compiler_library() == 0
    build_dir = os.path.dirname(QELVBase._build_tree_qelvc_path())
    assert build_dir == os.path.join(qp.ROOT_DIR, "base", "qelv_compiler", "build", "tools", "qelv_compiler")
    assert sys.path[0] == build_dir and sys.path.count(build_dir) == 1
    assert sys.path.count(str(packaged.parent)) == 1
    assert packaged.exists()


_THREADS = "is refused: QELV_THREADS takes a whole number from 1 to 1024, in digits, or is unset"
_SIMD = "is refused: QELV_SIMD takes a text: avx512, avx2 or scalar, as written here, or is unset"


@pytest.mark.parametrize("name, value, message", [
    ("QELV_THREADS", "3", None),
    ("QELV_THREADS", "1024", None),
    ("QELV_SIMD", "avx2", None),
    ("QELV_SIMD", "scalar", None),
] + [(name, value, '{}="{}" {}'.format(name, value, tail))
     for name, tail, values in (("QELV_THREADS", _THREADS, ["1025", " 2 ", "9" * 40]),
                                ("QELV_SIMD", _SIMD, ["avx3", "AVX2", "avx512 "]))
     for value in ["", "0", "-1", "abc", "2.5"] + values] + [
    # Forty characters are shown whole; from 41 on the rest is counted, and
    # a control character is shown as '?'.
    ("QELV_THREADS", "9" * 100, 'QELV_THREADS="' + "9" * 40 + '"... (100 characters) ' + _THREADS),
    ("QELV_THREADS", "9" * 5000, 'QELV_THREADS="' + "9" * 40 + '"... (5000 characters) ' + _THREADS),
    ("QELV_SIMD", "x" * 41, 'QELV_SIMD="' + "x" * 40 + '"... (41 characters) ' + _SIMD),
    ("QELV_SIMD", " avx2\t", 'QELV_SIMD=" avx2?" ' + _SIMD),
    # The bytes as given, each outside printable ASCII as '?' (so the line
    # is the native libraries' own).
    ("QELV_THREADS", "\u0663", 'QELV_THREADS="??" ' + _THREADS),
    ("QELV_SIMD", "\u00e9", 'QELV_SIMD="??" ' + _SIMD),
    ("QELV_SIMD", "\udcff", 'QELV_SIMD="?" ' + _SIMD),
    ("QELV_SIMD", "x" + "\u00e9" * 40, 'QELV_SIMD="x' + "?" * 39 + '"... (81 characters) ' + _SIMD),
])
def test_every_call_checks_the_environment_s_settings_first(qlog, base, monkeypatch, name, value, message):
    """QELV_THREADS and QELV_SIMD are checked against the settings table by
    config and by every other call before any work, each refused in one line
    naming the setting, its value and what it takes."""
    monkeypatch.setenv(name, value)
    if message is None:
        assert base.config(make_args()) == 0
        return
    with pytest.raises(ValueError) as err:
        base.config(make_args())
    assert str(err.value) == message
    assert base.args is None
    base.qelv_model = b"compiled"
    assert base.init_runtime(target=None) == -1
    assert qlog.lines("ERROR")[-1] == "init_runtime: " + message


@pytest.mark.parametrize("mask, shown", [("1", "'1' is a text (str)"), (True, "True is True or False (bool)")])
def test_init_runtime_returns_minus_one_for_an_argument_it_does_not_take(qlog, base, mask, shown):
    base.qelv_model = b"compiled"
    assert base.init_runtime(target=None, core_mask=mask) == -1
    assert qlog.lines("ERROR") == ["init_runtime: Invalid type of core_mask: {}, where init_runtime's core_mask "
                                   "takes an integer!".format(shown)]


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_loaded_compiled_model_s_host_run_refusal_is_one_plain_line(qlog, base, target):
    base.qelv_model = b"compiled"
    assert base.init_runtime(target=target) == -1
    (line,) = qlog.lines("ERROR")
    assert "\\n" not in line and "\n" not in line
    assert line.endswith("not support inference on the {0}, please set 'target' first! If you really want to "
                         "inference on the {0}, use 'load_xxx' & 'build' instead of 'load_qelv'!".format(
                             "simulator" if target is None else "compiler"))
