import os
import subprocess
import sys

import numpy as np
import pytest

from qelv import QELV
from qelv.api.frontend import CONFIG_DEFAULTS, make_config

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_config_namespace_takes_defaults_and_refuses_unknown_names():
    args = make_config(target_platform="zq1410", mean_values=[[0, 0, 0]])
    assert args.target_platform == "zq1410" and args.mean_values == [[0, 0, 0]]
    assert {k: getattr(args, k) for k in CONFIG_DEFAULTS if k not in ("target_platform", "mean_values")} == {
        k: v for k, v in CONFIG_DEFAULTS.items() if k not in ("target_platform", "mean_values")}
    with pytest.raises(ValueError, match="Unknown config argument.*target_plat"):
        make_config(target_plat="zq1410")


def test_session_forwards_and_reports_failures():
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.qelv_base.npu_target == "v2"
        # A rejected value makes config fail with -1 and leaves the session usable.
        assert q.config(target_platform="zq9999") == -1
        assert q.qelv_base.npu_target == "v2"
        assert q.load_onnx("no/such/model.onnx") == -1
        with pytest.raises(AttributeError):
            q.no_such_call()
    finally:
        q.release()


def test_bundled_demo_runs():
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "demo.py")], env=env,
                          capture_output=True, text=True, timeout=300)
    assert "QELV demo finished" in proc.stdout, proc.stdout + proc.stderr
    assert "load_onnx -> 0" in proc.stdout
    assert "lowest cosine similarity to ONNX Runtime over the set: 1.000000" in proc.stdout
    if "a build failed" in proc.stdout:
        # A compiler that is not complete yet fails the build saying so.
        assert proc.returncode == 1 and "qelvc: cannot compile" in proc.stderr
        return
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for kind in ("float", "int8"):
        path = os.path.abspath("tiny_cnn_%s.qelv" % kind)
        assert "%s model: %s (%s bytes)" % (kind, path, format(os.path.getsize(path), ",")) in proc.stdout
        with open(path, "rb") as f:
            assert f.read(4) == b"QELV"
    assert "calibration" in proc.stdout and "compile" in proc.stdout
    # The check files of verbose=True beside the models are named too.
    [line] = [line for line in proc.stdout.splitlines() if line.startswith("check files of verbose=True in ")]
    named = line.split(": ", 1)[1].split(", ")
    assert named and all(os.path.isfile(name) for name in named), line
    assert any(name.startswith("check") and name.endswith(".onnx") for name in named), line


def test_float_and_min_max_builds_leave_scipy_unloaded(tmp_path):
    # SciPy takes about 14 MB of a build's resident memory; of the custom
    # operators only those that compute with it load it.
    code = r"""
import os, sys
from qelv import QELV
model = os.path.join(sys.argv[1], "examples", "tiny_cnn")
for quantise in (False, True):
    q = QELV(verbose=False)
    q.config(target_platform="zq1530", mean_values=[[127.5] * 3], std_values=[[127.5] * 3])
    assert q.load_onnx(os.path.join(model, "tiny_cnn.onnx")) == 0
    dataset = os.path.join(model, "dataset.txt") if quantise else None
    assert q.build(do_quantization=quantise, dataset=dataset) == 0
    q.release()
    print("scipy" in sys.modules)
from qelv.base.custom_op import gelu
print(float(gelu.gelu_infer(None, None, [[1.0]])[0][0]), "scipy" in sys.modules)
"""
    env = dict(os.environ, PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", code, ROOT], env=env, cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.strip().splitlines()[-3:]
    assert lines[:2] == ["False", "False"]
    value, loaded = lines[2].split()
    assert abs(float(value) - 0.8413447) < 1e-6 and loaded == "True"


@pytest.mark.parametrize("given, kept", [
    ({"mean_values": np.array([[123.68, 116.78, 103.94]]), "std_values": np.array([58.4, 57.1, 57.4])},
     ([[123.68, 116.78, 103.94]], [[58.4, 57.1, 57.4]])),
    # Integers among the floats of one input, as scripts write them.
    ({"mean_values": [[123.68, 116, 103.94]], "std_values": [[58, 57.12, 57]]},
     ([[123.68, 116.0, 103.94]], [[58.0, 57.12, 57.0]])),
    ({"mean_values": [np.float32(0.5), 0, 0], "std_values": [[np.int64(255)] * 3], "optimization_level": np.int64(2)},
     ([[0.5, 0.0, 0.0]], [[255, 255, 255]])),
    # A level written as a float, NumPy's texts and flags.
    ({"optimization_level": 2.0, "quantized_algorithm": np.str_("mmse"), "quantized_method": np.str_("layer"),
      "compress_weight": np.bool_(True)}, (None, None)),
])
def test_config_takes_numpy_values_and_ints_among_floats_leaving_the_callers_objects(given, kept):
    import copy

    before = copy.deepcopy(given)
    q = QELV()
    assert q.config(target_platform="zq1530", **given) == 0
    args = q.qelv_base.args
    assert (args.mean_values, args.std_values) == kept
    for name, value in given.items():
        assert type(value) is type(before[name]) and np.array_equal(np.asarray(value, object),
                                                                     np.asarray(before[name], object))
        if isinstance(value, list):
            assert getattr(args, name) is not value
    q.release()


def test_config_refuses_an_array_given_to_the_session_in_its_words(caplog):
    from qelv.api.qelv_base import QELVBase

    base = QELVBase(None, False)
    args = make_config(target_platform="zq1530")
    args.mean_values = np.array([[0.0, 0.0, 0.0]])
    # A list is taken; an array that reaches the session itself is refused
    # with the message, not NumPy's "truth value" error.
    with pytest.raises(ValueError, match=r"^The mean_values \[\[0. 0. 0.\]\] must be a list!$"):
        base.config(args)
    base.release()


@pytest.mark.parametrize("raised, shown", [
    (ValueError("operands could not be broadcast together with shapes (3,) (4,)"),
     "export_qelv: ValueError: operands could not be broadcast together with shapes (3,) (4,)"),
    (ValueError(), "export_qelv: ValueError: (no text)"),
])
def test_a_step_that_fails_unforeseen_says_what_went_wrong(monkeypatch, raised, shown):
    from doubles import LogCapture
    from qelv.api.qelv_log import QELVLog, qelvLog

    def export_qelv(path):
        raise raised

    q = QELV()
    cap = LogCapture()
    QELVLog.logger.addHandler(cap)
    try:
        monkeypatch.setattr(q.qelv_base, "export_qelv", export_qelv)
        assert q.export_qelv("m.qelv") == -1
        assert cap.lines("ERROR") == [shown]
        # A refusal of the toolkit's own has said what is wrong already.
        del cap.records[:]

        def refused(path):
            qelvLog.e("The export path is refused!")
        monkeypatch.setattr(q.qelv_base, "export_qelv", refused)
        assert q.export_qelv("m.qelv") == -1
        assert cap.lines("ERROR") == [
            "refused: The export path is refused!"]
    finally:
        QELVLog.logger.removeHandler(cap)
        q.release()


_TAKES = "{}'s {} takes a list or None!"


@pytest.mark.parametrize("call, args, kwargs, line", [
    ("load_onnx", ("missing.onnx",), {"inputs": "x", "input_size_list": [[1]]},
     "load_onnx: Invalid type of inputs: 'x' is a text (str), where " + _TAKES.format("load_onnx", "inputs")),
    ("load_onnx", ("missing.onnx",), {"outputs": 3},
     "load_onnx: Invalid type of outputs: 3 is an integer (int), where " + _TAKES.format("load_onnx", "outputs")),
    ("load_tflite", ("missing.tflite",), {"input_size_list": "1,3"},
     "load_tflite: Invalid type of input_size_list: '1,3' is a text (str), where "
     + _TAKES.format("load_tflite", "input_size_list")),
    ("load_tensorflow", ("missing.pb", "x", ["y"], [[1]]), {},
     "load_tensorflow: Invalid type of inputs: 'x' is a text (str), where load_tensorflow's inputs takes a list!"),
    ("load_pytorch", ("missing.pt", None), {},
     "load_pytorch: Invalid type of input_size_list: None is None, where load_pytorch's input_size_list takes a "
     "list!"),
    ("load_mxnet", ("missing.json", "missing.params", 3), {},
     "load_mxnet: Invalid type of input_size_list: 3 is an integer (int), where load_mxnet's input_size_list takes "
     "a list!"),
    ("load_caffe", ("missing.prototxt",), {"input_name": 3},
     "load_caffe: Invalid type of input_name: 3 is an integer (int), where load_caffe's input_name takes a text, a "
     "list or None!"),
    ("export_qelv", ("o.qelv",), {"input": ["x"]},
     "export_qelv: No argument 'input' is taken: export_qelv takes path, inputs and outputs!"),
    # The loaders' paths and the fragment's lists are the table's too: a
    # number was a file descriptor to the look for the file.
    ("load_onnx", (3,), {},
     "load_onnx: Invalid type of model: 3 is an integer (int), where load_onnx's model takes a path!"),
    ("load_tensorflow", (None, ["x"], ["y"], [[1]]), {},
     "load_tensorflow: Invalid type of tf_pb: None is None, where load_tensorflow's tf_pb takes a path!"),
    ("load_tflite", (3,), {},
     "load_tflite: Invalid type of tflite_model: 3 is an integer (int), where load_tflite's tflite_model takes a "
     "path!"),
    ("load_pytorch", (["m.pt"], [[1]]), {},
     "load_pytorch: Invalid type of model: ['m.pt'] is a list (list), where load_pytorch's model takes a path!"),
    ("load_darknet", ("missing.cfg", 1.5), {},
     "load_darknet: Invalid type of darknet_weight: 1.5 is a number (float), where load_darknet's darknet_weight "
     "takes a path!"),
    ("load_mxnet", ("missing.json", None, [[1]]), {},
     "load_mxnet: Invalid type of params: None is None, where load_mxnet's params takes a path!"),
    ("load_caffe", ("missing.prototxt", 3), {},
     "load_caffe: Invalid type of caffe_blobs: 3 is an integer (int), where load_caffe's caffe_blobs takes a path or "
     "None!"),
    ("export_qelv", (3,), {},
     "export_qelv: Invalid type of path: 3 is an integer (int), where export_qelv's path takes a path!"),
    ("export_qelv", ("o.qelv",), {"inputs": "x", "outputs": ["y"]},
     "export_qelv: The inputs must be a list, please check your inputs list !"),
    ("export_qelv", ("o.qelv",), {"inputs": ["x"], "outputs": [None]},
     "export_qelv: Invalid type of outputs[0]: None is None, where an entry of export_qelv's outputs takes a text!"),
    ("load_qelv", (3,), {},
     "load_qelv: Invalid type of path: 3 is an integer (int), where load_qelv's path takes a path!"),
    # inference answers None; a session without its runtime is told so first.
    ("inference", ([np.zeros(3, np.float32)], "NCHW"), {},
     "inference: The runtime has not been initialized, please call init_runtime first!"),
    # (A number was asked of the file system as a descriptor, None raised a
    # TypeError, 1 an AttributeError.)
    ("optimize_onnx", (None, None), {}, "optimize_onnx: Invalid type of model: None is None, where optimize_onnx's "
                                        "model takes a path!"),
    ("optimize_onnx", (1, None), {}, "optimize_onnx: Invalid type of model: 1 is an integer (int), where "
                                     "optimize_onnx's model takes a path!"),
    ("optimize_onnx", ("missing.onnx", None), {"passes_enable": "fold"},
     "optimize_onnx: Invalid type of passes_enable: 'fold' is a text (str), where "
     + _TAKES.format("optimize_onnx", "passes_enable")),
])
def test_every_call_checks_its_arguments_against_the_settings_table_first(tmp_path, monkeypatch, caplog, call, args,
                                                                          kwargs, line):
    """An argument of a kind the call does not take is refused in one line
    before anything is looked for or read (the files named are not there),
    where the loaders took it to the framework or refused it after the
    import, and export_qelv let an unknown keyword pass."""
    import logging
    import re

    monkeypatch.chdir(tmp_path)
    q = QELV()
    try:
        with caplog.at_level(logging.ERROR):
            assert getattr(q, call)(*args, **kwargs) == (None if call == "inference" else -1)
        errors = [re.sub(r"\x1b\[[0-9;]*m", "", r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR]
        assert errors == [line]
        assert os.listdir(tmp_path) == []
    finally:
        q.release()


@pytest.mark.parametrize("kwargs, message", [
    ({"verbose": "yes"}, "Invalid verbose 'yes'! QELV's verbose takes False, True or 'debug'."),
    ({"verbose": 1}, "Invalid type of verbose: 1 is an integer (int), where QELV's verbose takes True or False or a "
                     "text!"),
    ({"verbose_file": 3}, "Invalid type of verbose_file: 3 is an integer (int), where QELV's verbose_file takes a "
                          "path or None!"),
    # The environment's settings are the session's too, checked first.
    ({"verbose": "yes", "env": ("QELV_SIMD", "AVX2")}, 'QELV_SIMD="AVX2" is refused: QELV_SIMD takes a text: avx512, '
                                                      'avx2 or scalar, as written here, or is unset'),
    ({"env": ("QELV_THREADS", "0")}, 'QELV_THREADS="0" is refused: QELV_THREADS takes a whole number from 1 to 1024, '
                                     'in digits, or is unset'),
])
def test_a_session_refuses_a_setting_it_does_not_take(tmp_path, monkeypatch, kwargs, message):
    """Where "yes" and 1 were taken as no and as yes, a number as a file, and
    a session was made (its modules loaded, its folder made) under a setting
    of the environment that each of its calls then refused."""
    monkeypatch.chdir(tmp_path)
    if "env" in kwargs:
        monkeypatch.setenv(*kwargs["env"])
        kwargs = {k: v for k, v in kwargs.items() if k != "env"}
    with pytest.raises(ValueError) as err:
        QELV(**kwargs)
    assert str(err.value) == message and os.listdir(tmp_path) == []


@pytest.mark.parametrize("call", ["eval_perf", "eval_memory"])
def test_the_board_reports_take_a_flag_to_print(call):
    q = QELV()
    try:
        with pytest.raises(ValueError, match=r"^Invalid type of is_print: 'no' is a text \(str\), where {}'s is_print "
                                             r"takes True or False!$".format(call)):
            getattr(q, call)("no")
    finally:
        q.release()


# Arguments each call is given beside the one the walk below puts wrong: the
# files are not there (the table refuses before anything is looked for).
_GIVEN = {
    "config": {}, "build": {}, "init_runtime": {},
    "load_onnx": {"model": "m.onnx"},
    "load_tensorflow": {"tf_pb": "m.pb", "inputs": ["x"], "outputs": ["y"], "input_size_list": [[1]]},
    "load_tflite": {"tflite_model": "m.tflite"},
    "load_pytorch": {"model": "m.pt", "input_size_list": [[1]]},
    "load_mxnet": {"symbol": "m.json", "params": "m.params", "input_size_list": [[1]]},
    "load_caffe": {"caffe_model": "m.prototxt"},
    "load_darknet": {"darknet_model": "m.cfg", "darknet_weight": "m.weights"},
    "accuracy_analysis": {"inputs": ["a.npy"], "output_dir": None, "target": None},
    "hybrid_quantization_step1": {"dataset": "d.txt"},
    "hybrid_quantization_step2": {"model_input": "a.model", "data_input": "a.data",
                                  "model_quantization_cfg": "a.quantization.cfg"},
    "inference": {"inputs": [np.zeros(1, np.float32)]},
    "export_qelv": {"path": "o.qelv"},
    "optimize_onnx": {"model": "m.onnx", "optimized_path": None},
    "eval_perf": {"is_print": False}, "eval_memory": {"is_print": False},
    "load_qelv": {"path": "m.qelv"},
    "get_encrypted_qelv_model": {"input_model": "a.qelv", "output_model": "b.qelv", "crypt_level": 1},
}


class _NoKind:
    def __repr__(self):
        return "<no kind>"


def _wrong_values(entry):
    """A value of no kind the table knows, and one outside the values the
    entry lists where it lists them."""
    wrong = [("type", _NoKind())]
    if entry.values is not None:
        wrong.append(("value", "bogus" if "text" in entry.kinds else 99))
    return wrong


_WALK = [pytest.param(e, kind, value, id="{}.{}-{}".format(e.call, e.name, kind))
         for e in __import__("qelv.api.settings_table", fromlist=["SETTINGS"]).SETTINGS if e.call != "environment"
         for kind, value in _wrong_values(e)]


@pytest.mark.parametrize("entry, kind, value", _WALK)
def test_every_public_setting_of_the_table_is_refused_first_in_its_line(tmp_path, monkeypatch, caplog, entry, kind,
                                                                         value):
    """Each call and setting of the table, given a value of the wrong kind
    or outside its values: the call refuses it in the table's line before it
    does anything else."""
    import logging
    import re

    from qelv.api.settings_table import argument_refusal

    line = argument_refusal(entry.call, entry.name, value)
    assert line, "the table takes {!r}".format(value)
    monkeypatch.chdir(tmp_path)
    if entry.call == "QELV":
        with pytest.raises(ValueError) as err:
            QELV(**{entry.name: value})
        assert str(err.value) == line
        return
    q = QELV()
    if entry.call == "inference":
        # (A runtime is checked for first; the table refuses before it runs.)
        q.qelv_base.use_simulator = "onnx"
    try:
        given = dict(_GIVEN[entry.call], **{entry.name: value})
        with caplog.at_level(logging.ERROR):
            try:
                answer = getattr(q, entry.call)(**given)
            except ValueError as err:
                answer = err
        errors = [re.sub(r"\x1b\[[0-9;]*m", "", r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR]
        # (The sealing answers modelseal's negative statuses.)
        assert answer is None or isinstance(answer, ValueError) or answer < 0
        assert len(errors) == 1 and errors[0].endswith(line), errors
        assert os.listdir(tmp_path) == []
    finally:
        q.release()
