"""The session's outputs: the compiled model file, the intermediate package
(and its guarded reader), the compiled fragment, and the optimisation of an
annotated ONNX model (against ONNX Runtime), with a stand-in compiler."""

import argparse
import copy
import os
import stat
import pickle
import re
import struct
import sys

import numpy as np
import onnx
import pytest

from doubles import fake_libqelvc, install_module, make_args, qlog  # noqa: F401 - fixture
from qelv.api import qelv_platform as qp
from qelv.api.graph_edit_tools import add_quant_to_ir
from qelv.api.qelv_base import QELVBase
from qelv.api.quantizer import Quantizer
from quant_support import graph_ir, inputs_meta, quant_param, small_cnn, write_dataset  # noqa: F401
from conftest import ort_session

LIB_FILE = os.path.join(os.path.dirname(qp.get_qelv_lib_path("libqelvc")), "libqelvc.so")
COMPILED = b"QELV\x00\x00\x00\x00compiled"


@pytest.fixture
def compiler(monkeypatch):
    """A stand-in ``libqelvc`` that keeps every model handed to it."""
    monkeypatch.delenv("TEST_MODE", raising=False)
    models = []

    def build(config, norm, model):
        models.append(onnx.load_from_string(model.handed()))
        model.qelv_model = COMPILED + bytes([len(models)])
        return 0

    fake_libqelvc(monkeypatch, build, LIB_FILE)
    return models


def _run(model, x):
    return ort_session(model.SerializeToString()).run(None, {"x": x})


@pytest.fixture
def built(tmp_path):
    """A session holding a calibrated small CNN, as a build leaves it."""
    b = QELVBase(".", False)
    b.config(make_args(target_platform="zq1530"))
    model = small_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    b.inputs_meta = inputs_meta(model, dataset)
    b.ir = graph_ir(model)
    b.quantizer = Quantizer(b.ir, quant_param(b.inputs_meta))
    b.quantizer.run(b.inputs_meta)
    b.ori_model_path = str(tmp_path / "cnn.onnx")
    onnx.save(model, b.ori_model_path)
    # As the loader reads it.
    from qelv.api.qelv_base import _read_onnx

    _read_onnx(b.ori_model_path, "source model")
    yield b
    b.release()


# --------------------------------------------------------------------------
# Compiled model file and intermediate package
# --------------------------------------------------------------------------

def test_compiled_model_file(tmp_path, qlog):
    b = QELVBase(".", False)
    assert b.export_qelv(str(tmp_path / "a.qelv")) == -1
    assert qlog.has("QELV model is None, please load & build model first!", "ERROR")
    assert not (tmp_path / "a.qelv").exists()
    b.qelv_model = COMPILED
    assert b.export_qelv(str(tmp_path / "a.qelv"), inputs=["x"], outputs=[]) == 0
    assert (tmp_path / "a.qelv").read_bytes() == COMPILED
    assert b.export_qelv(str(tmp_path / "net.QELVIR")) == 0
    assert (tmp_path / "net.QELVIR").read_bytes() == COMPILED
    assert b.export_qelv(str(tmp_path / "no" / "a.qelv")) == -1
    assert qlog.has("Export QELV model to [{}] failed.".format(tmp_path / "no" / "a.qelv"), "ERROR")
    assert qlog.has("failed. No such file or directory!", "ERROR")
    b.release()


@pytest.mark.parametrize("name", ["net.qelvir", "netqelvir"])
def test_package_round_trip(tmp_path, built, name):
    built.qelv_model = COMPILED
    built.expand_batch_size = 4
    built.quantizer.quant_tab["c1"]["extra"] = [np.float32(0.5), np.arange(3, dtype=np.int16)]
    path = str(tmp_path / name)
    assert built.export_qelv(path) == 0
    package = QELVBase._read_qelvir(path)
    assert list(package) == ["ir", "qelv", "quantizer.param", "inputs_meta", "expand_batch_size", "args",
                             "quant_tab", "npu_target", "settings", "qelv_digest", "package_format", "toolkit_version",
                             "digests"]
    assert package["settings"] == built.settings.as_plain() and package["settings"]["expand_batch_size"] == 4
    assert package["ir"] == built.ir.model and package["qelv"] == COMPILED
    assert package["inputs_meta"] == built.inputs_meta and package["quantizer.param"]["inputs_meta"] is \
        package["inputs_meta"]
    assert package["args"] == built.args and package["npu_target"] == "v2" and package["expand_batch_size"] == 4
    tab = package["quant_tab"]
    assert list(tab) == list(built.quantizer.quant_tab)
    extra = tab["c1"].pop("extra")
    assert extra[0] == np.float32(0.5) and extra[1].dtype == np.int16 and extra[1].tolist() == [0, 1, 2]
    built.quantizer.quant_tab["c1"].pop("extra")
    assert tab == built.quantizer.quant_tab


def test_a_failed_export_keeps_the_earlier_file(tmp_path, built, qlog):
    built.qelv_model = COMPILED
    package, compiled = tmp_path / "net.qelvir", tmp_path / "net.qelv"
    assert built.export_qelv(str(package)) == 0 and built.export_qelv(str(compiled)) == 0
    earlier = package.read_bytes()
    built.args.unpicklable = lambda: None
    with pytest.raises(ValueError, match="its 'args' holds a value of type function, of no kind that a package"):
        built.export_qelv(str(package))
    assert package.read_bytes() == earlier
    # A compiled model into a directory in the place of the file.
    assert built.export_qelv(str(tmp_path)) == -1
    # One line says it: the writer's, naming the directory.
    assert qlog.count("The output file {!r} is a directory".format(str(tmp_path)), "ERROR") == 1
    assert not qlog.has("Export QELV model to [{}]".format(tmp_path), "ERROR")
    assert compiled.read_bytes() == COMPILED
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".tmp")]


@pytest.mark.parametrize("name, what, fragment", [
    ("cnn.onnx", "source model", False),
    ("dataset.txt", "dataset list", False),
    ("sub/../cnn.onnx", "source model", False),
    ("hard-link.qelv", "source model", False),
    ("sym-link.qelv", "dataset list", False),
    # A fragment's ONNX form is written beside it, as name + ".onnx".
    ("cnn", "source model", True),
])
def test_an_export_never_replaces_the_sessions_own_files(tmp_path, built, qlog, monkeypatch, name, what, fragment):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    os.link(built.ori_model_path, "hard-link.qelv")
    os.symlink(built.inputs_meta["dataset"], "sym-link.qelv")
    built.qelv_model = COMPILED
    files = {f: (tmp_path / f).read_bytes() for f in ("cnn.onnx", "dataset.txt")}
    kwargs = {"inputs": ["x"], "outputs": ["c1"]} if fragment else {}
    assert built.export_qelv(name, **kwargs) == -1
    written = name + ".onnx" if fragment else name
    assert qlog.has("The output file '{}' is the session's {} ".format(written, what), "ERROR")
    assert {f: (tmp_path / f).read_bytes() for f in files} == files
    assert os.path.islink("sym-link.qelv") and os.path.samefile("hard-link.qelv", "cnn.onnx")
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".tmp") or f.endswith(".qelv.onnx")]


def test_an_export_never_replaces_the_dataset_list_that_a_float_build_read(tmp_path, qlog, monkeypatch):
    """A float build reads its dataset list for its float16 range check: an
    export to that name is refused as to a quantising build's list."""
    from qelv.api.frontend import QELV

    monkeypatch.chdir(tmp_path)
    onnx.save(small_cnn(), "cnn.onnx")
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 2)
    kept = open(dataset, "rb").read()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx("cnn.onnx") == 0 and q.build(do_quantization=False, dataset=dataset) == 0
        assert q.export_qelv(dataset) == -1
    finally:
        q.release()
    assert qlog.has("The output file '{}' is the session's dataset list ".format(dataset), "ERROR")
    assert open(dataset, "rb").read() == kept


def test_an_export_never_replaces_a_file_that_the_session_read(tmp_path, qlog, monkeypatch):
    """What the session read is noted by the reader itself, not kept in a
    list of names: the model's external data, a calibration image of the
    list, the list by a relative name after a change of folder and by its
    absolute one. Each is refused in one line naming it and what the session
    read it as, and left as it stands; a new name is written."""
    import cv2
    from qelv.api.frontend import QELV

    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    onnx.save(small_cnn(), "cnn.onnx", save_as_external_data=True, location="cnn.bin", size_threshold=0)
    rng = np.random.default_rng(3)
    for i in range(2):
        cv2.imwrite("data/s{}.jpg".format(i), rng.integers(0, 255, (8, 8, 3), dtype=np.uint8))
    (tmp_path / "data" / "list.txt").write_text("s0.jpg\ns1.jpg\n")
    kept = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx("cnn.onnx") == 0 and q.build(do_quantization=True, dataset="data/list.txt") == 0
        os.chdir("data")
        for name, what in [("s1.jpg", "input file"), ("../cnn.bin", "external data"), ("list.txt", "dataset list"),
                           (str(tmp_path / "data" / "list.txt"), "dataset list"), ("../cnn.onnx", "source model")]:
            assert q.export_qelv(name) == -1, name
            assert qlog.has("The output file '{}' is the session's {} '".format(name, what), "ERROR"), name
        # A fragment's export is refused before its ONNX form is written beside the name.
        assert q.export_qelv("list.txt", inputs=["x"], outputs=["c1"]) == -1
        assert q.export_qelv("net.qelv") == 0
    finally:
        q.release()
    assert {p: p.read_bytes() for p in kept} == kept
    assert sorted(os.listdir(".")) == ["list.txt", "net.qelv", "s0.jpg", "s1.jpg"]


def test_what_one_session_read_binds_its_own_writers_not_another_sessions(tmp_path, qlog):
    """Two sessions in one process: the model that the first read is
    refused to the first's export, and the second, which never read it, may
    write that name."""
    from qelv.api.frontend import QELV

    onnx.save(small_cnn(), "a.onnx")
    onnx.save(small_cnn(), "b.onnx")
    np.save("s.npy", np.random.default_rng(5).standard_normal((1, 8, 8, 3)).astype(np.float32))
    with open("list.txt", "w") as f:
        f.write("s.npy\n")
    sessions = [QELV(verbose=False), QELV(verbose=False)]
    try:
        for q, model in zip(sessions, ["a.onnx", "b.onnx"]):
            assert q.config(target_platform="zq1530") == 0
            assert q.load_onnx(model) == 0 and q.build(do_quantization=True, dataset="list.txt") == 0
        first, second = sessions
        assert first.export_qelv("a.onnx") == -1
        assert qlog.has("The output file 'a.onnx' is the session's source model '", "ERROR")
        assert second.export_qelv("a.onnx") == 0 and second.export_qelv("b.onnx") == -1
    finally:
        for q in sessions:
            q.release()
    # The second session's model stands at the name, the two sources were alike.
    assert open("a.onnx", "rb").read() != open("b.onnx", "rb").read()


@pytest.mark.parametrize("held, target, message", [
    ("nothing", "a.qelvir", "The build state is missing, please load & build the model before exporting the .qelvir "
                            "package [{}]!"),
    ("ir", "a.qelvir", "The build state is missing"),
    ("build", "no/a.qelvir", "Export QELV model to [{}] failed: No such file or directory!"),
    ("build", "dir.qelvir", "Export QELV model to [{}] failed: Is a directory!"),
])
def test_a_package_that_cannot_be_written_is_refused_naming_why(tmp_path, built, held, target, message):
    b = built
    if held != "build":
        b = QELVBase(".", False)
        b.ir = graph_ir(small_cnn()) if held == "ir" else None
    (tmp_path / "dir.qelvir").mkdir()
    path = str(tmp_path / target)
    with pytest.raises(ValueError) as err:
        b.export_qelv(path)
    assert str(err.value).startswith(message.format(path))
    assert not os.path.isfile(path) and not [f for f in os.listdir(tmp_path) if f.endswith(".tmp")]


def test_a_path_given_as_bytes_names_the_file_its_text_names(tmp_path, built, qlog):
    """As the os module takes a path: the export, its load, the ONNX load and
    the framework loaders take bytes too."""
    from qelv.api.frontend import QELV

    built.qelv_model = COMPILED
    assert built.export_qelv(os.fsencode(tmp_path / "a.qelv")) == 0
    assert (tmp_path / "a.qelv").read_bytes() == COMPILED
    # (The stand-in compiled model is read, and found to hold no model.)
    b = QELVBase(".", False)
    assert b.load_qelv(os.fsencode(tmp_path / "a.qelv")) == -1
    assert qlog.has("The '{}' is invalid (truncated".format(tmp_path / "a.qelv"), "ERROR")
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(os.fsencode(built.ori_model_path)) == 0
        assert q.load_darknet(os.fsencode(tmp_path / "missing.cfg"), b"missing.weights") == -1
        assert qlog.has("Model file {} not exists!".format(tmp_path / "missing.cfg"), "ERROR")
    finally:
        q.release()
    b.release()


@pytest.mark.parametrize("path", [None, 5, 1.5, ["a.qelv"]])
def test_a_path_that_is_no_path_is_refused_by_export_and_import(tmp_path, path, qlog):
    from qelv.api.frontend import QELV
    from qelv.api.settings_table import argument_refusal

    b = QELVBase(".", False)
    b.qelv_model = COMPILED
    with pytest.raises(ValueError, match=r"^Invalid type of path: .* where export_qelv's path takes a path!$"):
        b.export_qelv(path)
    assert b.load_qelv(path) == -1
    assert qlog.has(argument_refusal("load_qelv", "path", path), "ERROR")
    # The front end answers -1 to each, as to any refused argument.
    q = QELV()
    assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == -1
    assert qlog.has(argument_refusal("load_onnx", "model", path), "ERROR")
    assert q.export_qelv(path) == -1 and q.load_qelv(path) == -1
    assert os.listdir(tmp_path) == []


class _Runs:
    def __reduce__(self):
        return (os.system, ("touch ran-it",))


class _Pickled:
    """Pickles as ``callable(*args)`` with the state ``state``."""

    def __init__(self, callable, args, state):
        self.reduced = (callable, args, state)

    def __reduce__(self):
        return self.reduced


def _dtype_claiming_objects(kind):
    """The dtype ``kind`` pickled with flags that say it holds Python objects."""
    reduced = np.dtype(kind).__reduce__()
    return _Pickled(reduced[0], reduced[1], reduced[2][:-1] + (63,))


def _dtype_of_size(kind, size):
    """The dtype ``kind`` pickled with the element size ``size``."""
    reduced = np.dtype(kind).__reduce__()
    return _Pickled(reduced[0], reduced[1], reduced[2][:5] + (size,) + reduced[2][6:])


def _array_pickle(dtype, length, data):
    """An array of ``length`` elements of ``dtype`` pickled with ``data``."""
    return _Pickled(np.ndarray.__reduce__(np.zeros(0))[0], (np.ndarray, (0,), b"b"),
                    (1, (length,), dtype, False, data))


@pytest.mark.parametrize("content, message", [
    ({"ir": _Runs()}, "holds an object of type 'posix.system', which no .qelvir package holds: the file is refused"),
    ({"ir": argparse.ArgumentParser}, "holds an object of type 'argparse.ArgumentParser'"),
    ([1, 2], r"is not a .qelvir package, it lacks \['ir'"),
    # Damaged files (bytes as they stand): cut short, a frame longer than any
    # file, a model that does not parse, a model without its bytes.
    (b"\x80\x04\x95", "is not a readable .qelvir package"),
    (b"\x80\x04\x95" + b"\xff" * 8 + b".", "is not a readable .qelvir package: the frame at byte 2 declares "
                                          "18446744073709551615 bytes, but 1 remain"),
    # A frame shorter than the file, longer than what follows it.
    (b"\x80\x04\x95" + struct.pack("<Q", 10) + b"].", "is not a readable .qelvir package: the frame at byte 2 "
                                                     "declares 10 bytes, but 2 remain"),
    # 14 bytes whose bytes8 length would make the unpickler allocate 4 EiB:
    # refused before anything is allocated.
    (b"\x80\x04\x8e" + struct.pack("<Q", 1 << 62) + b"xx.",
     "is not a readable .qelvir package: expected 4611686018427387904 bytes in a bytes8, but only 3 remain"),
    # A memo index past the objects stored so far: the unpickler would grow
    # its memo to it (a damaged 4-byte index asks for tens of gigabytes).
    (b"\x80\x04]q\xc8.", "is not a readable .qelvir package: the BINPUT at byte 3 stores at memo index 200, but only "
                         "0 objects were stored before it"),
    (b"\x80\x04]\x94]r" + struct.pack("<I", 1 << 20) + b"e.",
     "the LONG_BINPUT at byte 5 stores at memo index 1048576, but only 1 objects were stored before it"),
    # One past the next index is as far past.
    (b"\x80\x04]\x94]q\x02e.", "the BINPUT at byte 5 stores at memo index 2, but only 1 objects were stored before it"),
    (pickle.dumps({"ir": small_cnn()}).replace(small_cnn().SerializeToString()[:16], b"\xff" * 16),
     "is not a readable .qelvir package: Error parsing message"),
    (pickle.dumps({"ir": small_cnn()}).replace(b"serialized", b"Serialized"),
     "is not a readable .qelvir package: 'serialized'"),
    # NumPy takes a pickled array of Python objects to list as many as its
    # shape holds and reads past the list otherwise: 1,000 elements listing
    # two ended the process. Dtype states that claim objects are refused
    # before NumPy applies them.
    ({"quant_tab": {"c1": {"min": _array_pickle(np.dtype(object), 1000, [1, 2])}}},
     r"holds a NumPy array type object, which no .qelvir package holds \(arrays of numbers and texts\)"),
    ({"quant_tab": _array_pickle(_dtype_claiming_objects("V8"), 1000, [1, 2])}, "holds a NumPy array type [|]V8,"),
    ({"quant_tab": _array_pickle(_dtype_claiming_objects("f8"), 2, bytes(16))},
     r"holds a NumPy array type float64 with the state \(3, '<', None, None, None, -1, -1, 63\), which no"),
    ({"quant_tab": np.zeros(2, [("a", "f8")])}, "holds a NumPy array type [|]V8,"),
    # A state of another element size than its dtype's.
    ({"quant_tab": _array_pickle(_dtype_of_size("f8", 16), 2, bytes(16))},
     r"holds a NumPy array type float64 with the state \(3, '<', None, None, None, 16, -1, 0\), which no"),
    # A dtype alone, named by the module "numpy" and nothing below it.
    ({"quant_tab": {"t": _dtype_claiming_objects("f8")}},
     r"holds a NumPy array type float64 with the state \(3, '<', None, None, None, -1, -1, 63\), which no"),
])
def test_a_package_with_anything_else_is_refused_unrun(tmp_path, content, message):
    path = tmp_path / "bad.qelvir"
    path.write_bytes(content if isinstance(content, bytes) else pickle.dumps(content))
    with pytest.raises(ValueError, match=message):
        QELVBase._read_qelvir(str(path))
    assert not (tmp_path / "ran-it").exists()


def _package(**changes):
    """A package of the kinds a build writes, with ``changes`` (None drops a key)."""
    entry = {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0], "max": [1.0]}
    package = {"ir": small_cnn(), "qelv": b"QELV", "quantizer.param": {"qtype": "asymmetric_quantized"},
               "inputs_meta": {"attrs": {"x": {"idx": 0, "shape": [1, 3, 8, 8], "is_output": False}}},
               "expand_batch_size": -1, "args": make_args(),
               "quant_tab": {"x": entry}, "npu_target": "v2"}
    for key, value in changes.items():
        package[key.replace("_param", ".param")] = value
    return package


@pytest.mark.parametrize("changes, message", [
    ({}, None),
    ({"qelv": None}, None),
    ({"ir": b"model"}, "its 'ir' is of type bytes where the build state holds an ONNX model!"),
    ({"expand_batch_size": 2.0}, "its 'expand_batch_size' is of type float where the build state holds an integer!"),
    ({"expand_batch_size": 128}, None),
    ({"expand_batch_size": 0}, None),
    ({"expand_batch_size": -2}, "its 'expand_batch_size' -2 is no batch size a build takes "
     "([1 ~ 128], or -1 or 0 (the model's own batch))!"),
    ({"expand_batch_size": 129}, "its 'expand_batch_size' 129 is no batch size a build takes "
     "([1 ~ 128], or -1 or 0 (the model's own batch))!"),
    ({"expand_batch_size": 1 << 40}, "its 'expand_batch_size' 1099511627776 is no batch size a build takes "
                                     "([1 ~ 128], or -1 or 0 (the model's own batch))!"),
    ({"args": {"target_platform": "zq1530"}}, "its 'args' is of type dict where the build state holds a "
                                              "configuration namespace!"),
    ({"quantizer_param": None}, "its 'quantizer.param' is of type NoneType where the build state holds a "
                                "dictionary!"),
    ({"inputs_meta": {"dataset": "d.txt"}}, "its 'inputs_meta' lacks the records of the model's inputs and outputs "
                                            "('attrs')!"),
    ({"inputs_meta": {"attrs": {"x": {"idx": 0}}}}, "its 'inputs_meta' record of 'x' lacks ['shape', 'is_output']!"),
    ({"quant_tab": {"x": [0.5]}}, "its 'quant_tab' entry 'x' is of type list, not a dictionary!"),
    # A float of the table damaged in the file: a NaN scale.
    ({"quant_tab": {"x": {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0],
                          "max": [1.0], "scale": [float("nan")], "zero_point": [0]}}},
     "its 'quant_tab' entry 'x' gives the scale nan, which is no positive finite number!"),
    ({"quant_tab": {"x": {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0],
                          "max": [1.0], "scale": [[0.5], [0.5, 0.5]], "zero_point": [0]}}},
     "its 'quant_tab' entry 'x' gives scales or zero points that are no lists of numbers!"),
    # A per-channel minimum damaged into a NaN, a maximum of no numbers.
    ({"quant_tab": {"x": {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "channel",
                          "min": [-0.3, float("nan")], "max": [1.0, 1.0], "scale": [0.5, 0.5], "zero_point": [0, 0]}}},
     "its 'quant_tab' entry 'x' gives the minimum nan, which is no finite number!"),
    ({"quant_tab": {"x": {"dtype": "float16", "qtype": "", "qmethod": "layer", "min": [], "max": ["1"],
                          "scale": [], "zero_point": []}}},
     "its 'quant_tab' entry 'x' gives a maximum of ['1'], which holds other than numbers!"),
    ({"quant_tab": {"x": {"a": 1}}}, "its 'quant_tab' entry 'x' lacks ['dtype', 'qtype', 'qmethod', 'min', 'max']!"),
    ({"quantizer_param": {"dtype": 0}}, "its 'quantizer.param' holds 0 under 'dtype', not a text!"),
    ({"quantizer_param": {"qalgorithm": 1}}, "its 'quantizer.param' holds 1 under 'qalgorithm', not a text!"),
    ({"quantizer_param": {"inputs_meta": {"attrs": {}}}}, None),
    ({"quantizer_param": {"inputs_meta": {"dataset": "d.txt"}}}, "its 'quantizer.param' holds {'dataset': 'd.txt'} "
                                                                 "under 'inputs_meta', not the records of the model's "
                                                                 "inputs and outputs!"),
    ({"args": make_args(target_platform=None)}, "its 'args' names no target_platform!"),
    # A field name or key damaged: AttributeError and KeyError in the
    # annotation made again from the package.
    ({"args": argparse.Namespace(**{k: v for k, v in vars(make_args()).items() if k != "remove_weight"})},
     "its 'args' lacks the configuration fields ['remove_weight']!"),
    ({"quant_tab": {"x": {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0],
                          "max": [1.0], "scale": [0.5], "zero_poinu": [0]}}},
     "its 'quant_tab' entry 'x' holds a 'scale' without a 'zero_point'!"),
    ({"quant_tab": {"x": {"dtype": b"int8", "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0],
                          "max": [1.0]}}}, "its 'quant_tab' entry 'x' holds b'int8' under 'dtype', not a text!"),
    ({"quant_tab": {"x": {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": 1, "min": [-1.0],
                          "max": [1.0]}}}, "its 'quant_tab' entry 'x' holds 1 under 'qmethod', not a text!"),
])
def test_a_package_of_other_kinds_is_refused_naming_the_entry(tmp_path, changes, message):
    """Entries of other kinds than a build writes failed as whatever step
    first used them (an AttributeError in the ONNX checks, a TypeError in
    the annotation)."""
    path = tmp_path / "net.qelvir"
    path.write_bytes(pickle.dumps(_package(**changes)))
    if message is None:
        assert QELVBase._read_qelvir(str(path))["npu_target"] == "v2"
        return
    with pytest.raises(ValueError) as err:
        QELVBase._read_qelvir(str(path))
    assert str(err.value) == "The '{}' is not a usable .qelvir package: {}".format(path, message)


# --------------------------------------------------------------------------
# Fragment
# --------------------------------------------------------------------------

def test_fragment_export(tmp_path, built, compiler, qlog):
    before = built.ir.model.SerializeToString()
    tab = copy.deepcopy(built.quantizer.quant_tab)
    built.qelv_model = COMPILED
    path = str(tmp_path / "frag.qelvir")
    assert built.export_qelv(path, inputs=["r1"], outputs=["c2"]) == 0
    assert qlog.has("onnx ir {} fragment generated success!".format(path + ".onnx"), "INFO")
    frag = onnx.load(path + ".onnx")
    assert [n.op_type for n in frag.graph.node] == ["MaxPool", "Conv"]
    assert {a.tensor_name for a in compiler[0].graph.quantization_annotation} >= {"p1", "c2", "w2"}
    assert open(path, "rb").read() == COMPILED + b"\x01"
    assert built.ir.model.SerializeToString() == before and built.quantizer.quant_tab == tab
    # The session keeps the whole model: a later export writes it, not the fragment.
    assert built.qelv_model == COMPILED
    assert built.export_qelv(str(tmp_path / "whole.qelv")) == 0
    assert (tmp_path / "whole.qelv").read_bytes() == COMPILED


@pytest.mark.parametrize("kwargs, message", [
    (dict(inputs=("r1",), outputs=["c2"]), "The inputs must be a list, please check your inputs list !"),
    (dict(inputs=["r1"], outputs="c2"), "The outputs must be a list, please check your outputs list !"),
    (dict(inputs=["r1"], outputs=[3]), "Invalid type of outputs[0]: 3 is an integer (int), where an entry of "
                                       "export_qelv's outputs takes a text!"),
    (dict(inputs=["nothing"], outputs=["c2"]), "The input name nothing can not be found in ir model, please check "
                                               "your input name !"),
    # y = c2 + p1: p1 comes of the model input x, which the cut at c2 leaves out.
    (dict(inputs=["c2"], outputs=["y"]), "The fragment's outputs ['y'] read the model input(s) ['x'], which its "
                                         "inputs ['c2'] leave out: name them in inputs!"),
])
def test_fragment_refusals(tmp_path, built, compiler, qlog, kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        built.export_qelv(str(tmp_path / "f.qelv"), **kwargs)
    # What is no list of names is refused before the fragment is begun.
    assert bool(qlog.has("onnx ir fragment export...", "INFO")) is not message.startswith(
        ("The inputs must", "The outputs must", "Invalid type"))
    assert not (tmp_path / "f.qelv").exists()


def test_a_failed_fragment_compile_keeps_the_compiled_model(tmp_path, built, monkeypatch, qlog):
    fake_libqelvc(monkeypatch, lambda config, norm, model: 1, LIB_FILE)
    built.qelv_model = COMPILED
    assert built.export_qelv(str(tmp_path / "f.qelv"), inputs=["r1"], outputs=["c2"]) == -1
    assert built.qelv_model == COMPILED and not (tmp_path / "f.qelv").exists()
    assert qlog.has("qelvc.build fail (1)!", "WARNING")


def test_a_failed_cut_is_reported(tmp_path, built, compiler, qlog, monkeypatch):
    import qelv.base.convertor.onnx_surgery.onnx_surgery as surgery

    def broken(*args, **kwargs):
        raise RuntimeError("no cut here")
    monkeypatch.setattr(surgery, "onnx_surgery", broken)
    assert built.export_qelv(str(tmp_path / "f.qelv"), inputs=["r1"], outputs=["c2"]) == -1
    assert qlog.has("RuntimeError: no cut here", "ERROR")
    assert qlog.has("Intercepted fragment failed!", "ERROR") and not (tmp_path / "f.qelv").exists()
    assert compiler == []


# --------------------------------------------------------------------------
# optimize_onnx
# --------------------------------------------------------------------------

def _annotated(built, tmp_path, is_qcoeff=False, name="annotated.onnx"):
    ir = built.ir.deepcopy()
    add_quant_to_ir(ir, copy.deepcopy(built.quantizer.quant_tab), is_qcoeff=is_qcoeff)
    path = str(tmp_path / name)
    onnx.save(ir.model, path)
    return path


def _session():
    b = QELVBase(".", False)
    b.config(make_args(target_platform="zq1530"))
    return b


@pytest.mark.parametrize("qcoeff", [False, True])
def test_an_annotated_model_is_optimised_and_compiled(tmp_path, built, compiler, qlog, qcoeff):
    path = _annotated(built, tmp_path, qcoeff)
    x = np.random.default_rng(3).standard_normal((1, 3, 8, 8)).astype(np.float32)
    want = _run(onnx.load(path), x)
    b = _session()
    assert b.optimize_onnx(path, None) == 0
    out = tmp_path / "annotated_optimized.onnx"
    assert qlog.has("Default optimized_path is '{}'".format(out), "INFO") and not qlog.has("Default", "WARNING")
    assert (tmp_path / "annotated_optimized.qelv").read_bytes() == b.qelv_model == COMPILED + b"\x01"
    optimised = onnx.load(str(out))
    onnx.checker.check_model(optimised)
    np.testing.assert_array_equal(_run(optimised, x)[0], want[0])
    tab = b.quantizer.quant_tab
    original = built.quantizer.quant_tab
    assert tab["c1"]["scale"] == pytest.approx(original["c1"]["scale"], rel=1e-6)
    assert tab["c1"]["zero_point"] == original["c1"]["zero_point"]
    names = {a.tensor_name for a in optimised.graph.quantization_annotation}
    assert {"c1", "r1", "p1", "c2", "w1", "b1", "w2"} <= names
    assert b.ir.qat is True and b.ori_model_path == path
    # The result can be optimised again.
    again = _session()
    assert again.optimize_onnx(str(out), str(tmp_path / "again.onnx")) == 0
    onnx.checker.check_model(onnx.load(str(tmp_path / "again.onnx")))
    for b_ in (b, again):
        b_.release()


@pytest.mark.parametrize("data", ["in_the_folder", "a_link_out_of_the_folder"])
def test_an_annotated_model_reads_its_external_data_from_its_own_folder(tmp_path, built, compiler, qlog, data):
    model = onnx.load(_annotated(built, tmp_path))
    x = np.random.default_rng(3).standard_normal((1, 3, 8, 8)).astype(np.float32)
    want = _run(model, x)
    folder = tmp_path / "model"
    folder.mkdir()
    path = str(folder / "annotated.onnx")
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="w.bin",
                    size_threshold=0)
    if data == "a_link_out_of_the_folder":
        os.replace(folder / "w.bin", tmp_path / "w.bin")
        os.symlink(os.path.join("..", "w.bin"), folder / "w.bin")
    b = _session()
    try:
        if data == "in_the_folder":
            assert b.optimize_onnx(path, str(tmp_path / "o.onnx")) == 0
            np.testing.assert_array_equal(_run(onnx.load(str(tmp_path / "o.onnx")), x)[0], want[0])
        else:
            with pytest.raises(Exception, match="of tensor '.*' leads out of the model's folder"):
                b.optimize_onnx(path, str(tmp_path / "o.onnx"))
            assert compiler == []
    finally:
        b.release()


def test_a_model_without_annotations_fails(tmp_path, compiler, qlog):
    path = str(tmp_path / "plain.onnx")
    onnx.save(small_cnn(), path)
    b = _session()
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx")) == -1
    assert qlog.has("Only support onnx model that with 'quantization_annotation' information!", "ERROR")
    assert compiler == [] and not any("Traceback" in line for line in qlog.lines("ERROR"))
    b.release()


@pytest.mark.parametrize("param, index, value, message", [
    ("c1_quant_scale", 0, 0.0, "The quantization annotation of 'c1' gives the scale 0.0, which is no positive finite "
                               "number!"),
    ("c2_quant_scale", 0, -1.0, "gives the scale -1.0, which is no positive finite number!"),
    ("c2_quant_scale", 0, float("nan"), "gives the scale nan, which is no positive finite number!"),
    ("w2_quant_scale", 2, float("inf"), "The quantization annotation of 'w2' gives the scale inf, which is no "
                                        "positive finite number!"),
    # The range is derived from the zero point: 2^31 - 1 gave c2 an int8
    # range of millions.
    ("c2_quant_zero_point", 0, 2 ** 31 - 1, "The quantization annotation of 'c2' gives the zero point 2147483647, "
                                            "outside the int8 range [-128, 127]!"),
    ("x_quant_zero_point", 0, -300, "gives the zero point -300, outside the int8 range [-128, 127]!"),
    ("w2_quant_zero_point", 1, 200, "The quantization annotation of 'w2' gives the zero point 200, outside the "
                                    "int8 range [-128, 127]!"),
])
def test_an_annotation_with_unusable_parameters_is_refused(tmp_path, built, compiler, qlog, param, index, value,
                                                            message):
    model = onnx.load(_annotated(built, tmp_path))
    init = next(i for i in model.graph.initializer if i.name == param)
    values = onnx.numpy_helper.to_array(init).copy()
    values.flat[index] = value
    init.CopyFrom(onnx.numpy_helper.from_array(values, param))
    path = str(tmp_path / "damaged.onnx")
    onnx.save(model, path)
    b = _session()
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx")) == -1
    b.release()
    assert qlog.has(message, "ERROR") and compiler == []


@pytest.mark.parametrize("tensor, dtype", [("c1", ""), ("w2", "nothing"), ("x", "float64")])
def test_an_annotation_of_an_empty_or_unknown_dtype_is_refused_naming_its_tensor(tmp_path, built, compiler, qlog,
                                                                                  tensor, dtype):
    # An empty dtype was taken as float16 and its int8 parameters programmed
    # as a float16 tensor's (0x80000001 in a 6-bit shift field on zq1530).
    model = onnx.load(_annotated(built, tmp_path))
    ann = next(a for a in model.graph.quantization_annotation if a.tensor_name == tensor)
    next(kv for kv in ann.quant_parameter_tensor_names if kv.key == "dtype").value = dtype
    path = str(tmp_path / "damaged.onnx")
    onnx.save(model, path)
    b = _session()
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx")) == -1
    b.release()
    assert qlog.has("The quantization annotation of '{}' gives the dtype {!r}, which is none of int4, int8, "
                    "uint8,".format(tensor, dtype), "ERROR") and compiler == []


@pytest.mark.parametrize("setup, message", [
    ("missing", "Model file {model} not found!"),
    ("upper", "The extension of [a.ONNX] is not '.onnx', please check if the model is correct!"),
    ("tuple", "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"),
    ("empty", "The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!"),
])
def test_optimize_argument_checks_raise(tmp_path, setup, message):
    model = str(tmp_path / ("a.ONNX" if setup == "upper" else "a.onnx"))
    if setup != "missing":
        onnx.save(small_cnn(), model)
    dump = {"tuple": ("a.npy",), "empty": []}.get(setup)
    b = _session()
    with pytest.raises(ValueError) as err:
        b.optimize_onnx(model, None, None, dump)
    assert str(err.value) == message.format(model=model)
    b.release()


def test_the_compiled_file_goes_where_the_name_says(tmp_path, built, compiler, qlog):
    path = _annotated(built, tmp_path)
    b = _session()
    # Directories named after "onnx" keep their names: only the file is renamed.
    os.makedirs(tmp_path / "onnx_out")
    assert b.optimize_onnx(path, str(tmp_path / "onnx_out" / "m.onnx")) == 0
    assert (tmp_path / "onnx_out" / "m.qelv").read_bytes() == b.qelv_model
    assert (tmp_path / "onnx_out" / "m.onnx").exists()
    assert b.optimize_onnx(path, str(tmp_path / "m.bin")) == 0
    assert (tmp_path / "m.bin.qelv").read_bytes() == b.qelv_model and (tmp_path / "m.bin").exists()
    os.makedirs(tmp_path / "x.onnx.d")
    in_dir = str(tmp_path / "x.onnx.d" / "net.onnx")
    os.replace(path, in_dir)
    assert b.optimize_onnx(in_dir, None) == 0
    assert qlog.has("Default optimized_path is '{}'".format(tmp_path / "x.onnx.d" / "net_optimized.onnx"), "INFO")
    assert (tmp_path / "x.onnx.d" / "net_optimized.qelv").read_bytes() == b.qelv_model
    assert not qlog.lines("ERROR")
    b.release()


@pytest.fixture
def simulator(monkeypatch):
    """A stand-in quantisation simulator recording what it is given."""
    calls = []

    class Simulator:
        def __init__(self, qelv_base, init_ori_sess=False, out_dir=None, log=True, infer_once=False):
            assert log is False and infer_once is True

        def inference(self, inputs, data_format, inputs_pass_through):
            calls.append((dict(inputs), data_format, inputs_pass_through, os.environ.get("DUMP_Q")))
            return [np.zeros(3)]

    install_module(monkeypatch, "qelv.api.simulator", Simulator=Simulator)
    monkeypatch.delenv("DUMP_Q", raising=False)
    return calls


@pytest.mark.parametrize("users", [None, "1", "0"])
def test_inputs_for_dump_run_the_simulator_twice(tmp_path, built, compiler, simulator, qlog, monkeypatch, users):
    """The check's dumping run sets DUMP_Q=1 for itself alone: the user's
    own setting (unset, on, off) is what it was afterwards."""
    if users is not None:
        monkeypatch.setenv("DUMP_Q", users)
    path = _annotated(built, tmp_path)
    # The boundary conversion went: the optimised model takes int8 data.
    x = np.ones((1, 3, 8, 8), np.int8)
    np.save(tmp_path / "in0.npy", x)
    b = _session()
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx"), [], [" {} ".format(tmp_path / "in0.npy"),
                                                                 "unused.txt"]) == 0
    assert [c[1:] for c in simulator] == [(["nchw"], [0], users), (["nchw"], [0], "1")]
    assert simulator[0][0]["x"] is b.ori_inputs["x"] and os.environ.get("DUMP_Q") == users
    assert qlog.has("Tensors already dumped into the './dump_q/simulator' directory!", "INFO")
    assert not qlog.has("Tensors already dumped", "WARNING")
    b.release()


@pytest.mark.parametrize("dump, message", [
    ([], "Missing input 1 'x' in 'inputs_for_dump'"),
    (["in0.txt"], "The input 0 in 'inputs_for_dump' is not a npy file"),
    (["missing.NPY"], "The 'missing.NPY' not found!"),
    (["int.npy"], "The dtype of 'int.npy' is int32, expect int8!"),
    (["small.npy"], "The shape of 'small.npy' is [1, 3, 4, 4], expect [1, 3, 8, 8]!"),
])
def test_inputs_for_dump_are_checked(tmp_path, built, compiler, simulator, qlog, dump, message):
    path = _annotated(built, tmp_path)
    np.save("int.npy", np.ones((1, 3, 8, 8), np.int32))
    np.save("small.npy", np.ones((1, 3, 4, 4), np.int8))
    b = _session()
    if not dump:
        dump = ["placeholder.npy"]
        # The input's index lies beyond the list.
        orig = b._create_ir_and_inputs_meta

        def shifted(model):
            orig(model)
            b.inputs_meta["attrs"]["x"]["idx"] = 1
        b._create_ir_and_inputs_meta = shifted
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx"), None, dump) == -1
    assert qlog.has(message, "ERROR") and compiler == []
    # The refusal is the one error line: no traceback at the default level.
    assert len(qlog.lines("ERROR")) == 1, qlog.lines("ERROR")
    b.release()


def test_check_mode_without_a_simulator_skips_the_check_runs(tmp_path, built, compiler, monkeypatch, qlog):
    monkeypatch.setitem(sys.modules, "qelv.api.simulator", None)
    path = _annotated(built, tmp_path)
    b = _session()
    b.check = True
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx")) == 0
    assert qlog.has("The optimize_onnx check runs are skipped", "WARNING") and not qlog.lines("ERROR")
    assert b.optimize_onnx(path, str(tmp_path / "o.onnx"), None, ["x.npy"]) == -1
    assert qlog.has("The pipeline stage 'simulator.Simulator' is not available in this installation!", "ERROR")
    b.release()


def test_a_quantised_build_hands_the_compiler_an_annotated_model(tmp_path, compiler):
    model_path = str(tmp_path / "cnn.onnx")
    onnx.save(small_cnn(), model_path)
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 3)
    b = _session()
    assert b.load_onnx(model_path, None, None, None) == 0
    assert b.build(True, dataset) == 0
    handed = compiler[0]
    props = {p.key: p.value for p in handed.metadata_props}
    assert props["framework_name"] == "ONNX" and props["target_platform"] == "zq1530"
    annotated = {a.tensor_name for a in handed.graph.quantization_annotation}
    assert {"x", "y", "w1", "b1"} <= annotated
    assert "cxDataConvert" not in [n.op_type for n in handed.graph.node]
    assert b.export_qelv(str(tmp_path / "cnn.qelv")) == 0
    assert (tmp_path / "cnn.qelv").read_bytes() == COMPILED + b"\x01"
    b.release()


# --------------------------------------------------------------------------
# GEN_MODEL=1: the compiler switched off
# --------------------------------------------------------------------------

def _gen_model_writes(b, tmp_path, name):
    """One writer of a compiled model of a session whose compiler is off:
    (the call, the file it would write)."""
    if name == "model file":
        b.qelv_model = b"None"
        return lambda: b.export_qelv(str(tmp_path / "model.qelv")), tmp_path / "model.qelv"
    if name == "package":
        b.qelv_model = b"None"
        return lambda: b.export_qelv(str(tmp_path / "model.qelvir")), tmp_path / "model.qelvir"
    if name == "fragment":
        b.qelv_model = COMPILED
        return (lambda: b.export_qelv(str(tmp_path / "frag.qelv"), inputs=["r1"], outputs=["c2"]),
                tmp_path / "frag.qelv")
    path = _annotated(b, tmp_path)
    other = _session()
    return lambda: other.optimize_onnx(path, str(tmp_path / "opt.onnx")), tmp_path / "opt.qelv"


@pytest.mark.parametrize("writer", ["model file", "package", "fragment", "optimize_onnx"])
def test_gen_model_writes_no_model_and_keeps_the_earlier_file(tmp_path, built, compiler, monkeypatch, qlog,
                                                              writer):
    import qelv.api.qelv_base as qb

    monkeypatch.setattr(qb, "DEBUG_DISABLE_QELVC", True)
    call, target = _gen_model_writes(built, tmp_path, writer)
    target.write_bytes(b"the user's earlier model")
    assert call() == -1
    assert target.read_bytes() == b"the user's earlier model"
    assert qlog.has("Export QELV model to [{}] refused: the compiler is switched off (GEN_MODEL=1 when qelv was "
                    "imported), so the build made no compiled model; what stands at that name is left as it "
                    "is!".format(target), "ERROR")
    assert compiler == []


def test_bytes_that_are_no_model_are_not_written(tmp_path, qlog):
    b = QELVBase(".", False)
    b.qelv_model = b"None"
    assert b.export_qelv(str(tmp_path / "a.qelv")) == -1 and not (tmp_path / "a.qelv").exists()
    assert qlog.has("refused: the session holds no compiled model", "ERROR")
    b.release()


def test_gen_model_says_once_per_session_what_it_switches(tmp_path):
    import subprocess

    code = ("from qelv.api.qelv_base import QELVBase\n"
            "a = QELVBase('.', False)\n"
            "a.export_qelv('x.qelv')\n"
            "b = QELVBase('.', False)\n")
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path),
                         env=dict(os.environ, GEN_MODEL="1", QELV_LOG_LEVEL="WARN"), timeout=300)
    said = [line for line in res.stderr.splitlines() if "GEN_MODEL=1: the compiler is switched off" in line]
    assert len(said) == 2, res.stderr
    assert "the loaders take the model of the check files in '{}'".format(tmp_path) in said[0]
    assert said[0].lstrip("\x1b[1;33m").startswith("W")


@pytest.mark.parametrize("planted", ["link out", "FIFO"])
def test_the_optimised_model_is_written_by_the_writers_rule(tmp_path, built, compiler, qlog, planted):
    """The annotated result of optimize_onnx never writes through a link
    planted at its name (the file outside stays), nor blocks on a FIFO
    there (refused naming it), as its compiled file beside it."""
    path = _annotated(built, tmp_path)
    out = tmp_path / "o.onnx"
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"keep")
    if planted == "link out":
        os.symlink(outside, out)
    else:
        os.mkfifo(out)
    b = _session()
    try:
        if planted == "link out":
            assert b.optimize_onnx(path, str(out)) == 0
            assert not os.path.islink(out)
            onnx.checker.check_model(onnx.load(str(out)))
        else:
            assert b.optimize_onnx(path, str(out)) == -1
            assert not any("Traceback" in line or "Catch exception" in line for line in qlog.lines("ERROR"))
            assert qlog.has("The output file '{}' is a FIFO, which is never replaced by a written file!".format(out),
                            "ERROR")
            assert stat.S_ISFIFO(os.lstat(out).st_mode)
        assert outside.read_bytes() == b"keep"
    finally:
        b.release()
