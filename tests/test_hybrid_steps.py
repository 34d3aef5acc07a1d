"""Hybrid quantisation in two steps: step 1 writes the refined model, the
data file and the configuration; the user edits the configuration (comments
included); step 2, on a fresh session, applies it and compiles. Misspelt
names and dtypes are refused with the line that holds them."""

import hashlib
import os
import pickle

import numpy as np
import onnx
from onnx import numpy_helper
import pytest

from conftest import load_libqelvc
from doubles import qlog  # noqa: F401 - fixture
from qelv import QELV
from qelv.api.compiled_model import package_digests
from test_accuracy_analysis import build_outlier

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

EDIT = "custom_quantize_layers:\n    # the outlier layer stays in float16\n    c2: float16   # edited by hand\n"


@pytest.fixture(scope="module")
def step1(tmp_path_factory):
    """Step 1 of the outlier network into a folder of its own: (folder, dataset)."""
    d = tmp_path_factory.mktemp("hybrid")
    cwd = os.getcwd()
    os.chdir(d)
    try:
        q, ds, _ = build_outlier(d / "in")
        (d / "files").mkdir()
        assert q.hybrid_quantization_step1(ds, output_path=str(d / "files")) == 0
        assert q.qelv_base.qelv_model is None
        assert q.hybrid_quantization_step1(ds, 129) == -1
        q.release()
    finally:
        os.chdir(cwd)
    return d / "files", ds


def _edited(step1, tmp_path, text):
    files, _ = step1
    cfg = (files / "net.quantization.cfg").read_text()
    assert cfg.startswith("custom_quantize_layers: {}\n")
    path = tmp_path / "net.quantization.cfg"
    path.write_text(text + cfg[len("custom_quantize_layers: {}\n"):])
    return str(path)


def test_the_three_files(step1):
    files, ds = step1
    assert sorted(os.listdir(files)) == ["net.data", "net.model", "net.quantization.cfg"]
    with open(files / "net.data", "rb") as f:
        data = pickle.load(f)
    assert list(data) == ["ori_model_path", "ir_model_path", "quantizer.param", "inputs_meta", "expand_batch_size",
                          "args", "quant_tab", "npu_target", "model_digest", "package_format", "toolkit_version",
                          "digests"]
    assert data["model_digest"] == hashlib.sha256((files / "net.model").read_bytes()).hexdigest()
    assert data["inputs_meta"]["dataset"] == ds and data["expand_batch_size"] == -1
    assert data["quantizer.param"]["inputs_meta"] is data["inputs_meta"]


def test_step2_applies_the_edited_file_on_a_fresh_session(step1, tmp_path, monkeypatch, qlog):
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    cfg = _edited(step1, tmp_path, EDIT)
    before = open(cfg, "rb").read()
    q = QELV()
    try:
        assert q.hybrid_quantization_step2(str(files / "net.model"), str(files / "net.data"), cfg) == 0
        base = q.qelv_base
        assert base.hybrid_model_flag and base.qelv_model
        assert base.quantizer.quant_tab["c2"]["dtype"] == "float16"
        assert base.quantizer.quant_tab["w2"]["dtype"] == "float16"
        assert q.export_qelv(str(tmp_path / "net.qelv")) == 0
        # The step's files are what the session read: none is written over.
        kept = {f: open(f, "rb").read() for f in (str(files / "net.model"), str(files / "net.data"))}
        for path in list(kept) + [cfg]:
            assert q.export_qelv(path) == -1
            assert qlog.has("The output file '{}' is the session's ".format(path), "ERROR")
        assert {f: open(f, "rb").read() for f in kept} == kept
    finally:
        q.release()
    # The edited file, comments included, is read as it stands and left so.
    assert open(cfg, "rb").read() == before
    assert sorted(os.listdir(tmp_path)) == ["net.qelv", "net.quantization.cfg"]


@pytest.mark.parametrize("text, message", [
    ("custom_quantize_layers:\n    c22: float16\n", "Invalid operands name 'c22' in custom_quantize_layers, did you "
                                                     "mean 'c2'? (line 2 of"),
    ("custom_quantize_layers:\n    # a comment\n    c2: fp16\n", "'fp16' not supported in custom_quantize_layers "
                                                                 "(supported: int8, int16, float16, bfloat16, "
                                                                 "tfloat32), did you mean 'float16'? (line 3 of"),
])
def test_a_misspelt_name_or_dtype_names_its_line(step1, tmp_path, monkeypatch, qlog, text, message):
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    cfg = _edited(step1, tmp_path, text)
    q = QELV()
    try:
        assert q.hybrid_quantization_step2(str(files / "net.model"), str(files / "net.data"), cfg) == -1
        assert q.qelv_base.qelv_model is None
    finally:
        q.release()
    assert qlog.has(message, "ERROR") and qlog.has("Catch exception when build QELV model!", "DEBUG")


def test_a_misspelt_range_name_names_its_line(step1, tmp_path, monkeypatch, qlog):
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    cfg = _edited(step1, tmp_path, "custom_quantize_layers: {}\n")
    text = open(cfg).read().replace("\n    p1:\n", "\n    pl:\n")
    open(cfg, "w").write(text)
    line = text.splitlines().index("    pl:") + 1
    q = QELV()
    try:
        assert q.hybrid_quantization_step2(str(files / "net.model"), str(files / "net.data"), cfg) == -1
    finally:
        q.release()
    assert qlog.has("The quantize_parameters['pl'] is invalid! It is no quantised tensor of this model, did you mean 'p1'? "
                    "(line {} of".format(line), "ERROR")


def test_step_refusals(step1, tmp_path, monkeypatch, qlog):
    files, ds = step1
    monkeypatch.chdir(tmp_path)
    q = QELV()
    try:
        assert q.hybrid_quantization_step1(ds) == -1
        assert qlog.has("The model has not been loaded, please load it first!", "ERROR")
        # Each of the three files named when it is missing.
        model, data, cfg = str(files / "net.model"), str(files / "net.data"), str(files / "net.quantization.cfg")
        for what, args in (("model_input", (str(files / "x.model"), data, cfg)),
                           ("data_input", (model, str(files / "x.data"), cfg)),
                           ("model_quantization_cfg", (model, data, str(files / "x.cfg")))):
            missing = next(a for a in args if "x." in os.path.basename(a))
            assert q.hybrid_quantization_step2(*args) == -1
            assert qlog.has("The {} file {} not found!".format(what, missing), "ERROR")
            assert q.qelv_base.qelv_model is None
        assert q.config(target_platform="zq1530", quantized_algorithm="kl_divergence") == 0
        assert q.hybrid_quantization_step2(str(files / "net.model"), str(files / "net.data"),
                                           str(files / "net.quantization.cfg")) == -1
        assert qlog.has("The config of 'step2' is inconsistent with 'step1'", "ERROR")
    finally:
        q.release()
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("slot, what", [(0, "model_input"), (1, "data_input"), (2, "model_quantization_cfg")])
def test_step2_takes_no_descriptor_number_for_a_file(step1, tmp_path, monkeypatch, qlog, slot, what):
    """A number passed the existence check as a file descriptor (0, 1, 2:
    the standard streams) and was read, and closed, as the file."""
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    read, write = os.pipe()
    os.close(write)
    args = [str(files / "net.model"), str(files / "net.data"), str(files / "net.quantization.cfg")]
    args[slot] = read
    q = QELV()
    try:
        assert q.hybrid_quantization_step2(*args) == -1
        os.fstat(read)  # still open: never read as the file
        assert qlog.lines("ERROR") == ["hybrid_quantization_step2: Invalid type of {0}: {1} is an integer (int), "
                                       "where hybrid_quantization_step2's {0} takes a path!".format(what, read)]
    finally:
        q.release()
        os.close(read)


@pytest.mark.parametrize("args, qat, message", [
    ((129,), False, "The expand_batch_size 129 must be an integer in [1 ~ 128], or -1 or 0 (the model's own batch)!"),
    ((-2,), False, "The expand_batch_size -2 must be an integer in [1 ~ 128], or -1 or 0 (the model's own batch)!"),
    # the bounds themselves are taken (no message)
    ((128,), False, None),
    ((1,), False, None),
    ((-1,), False, None),
    ((-1, "nowhere"), False, "The output_path 'nowhere' not found!"),
    ((-1, None, True, 0), False, "The proposal_dataset_size must >= 1!"),
    ((-1,), True, "Not support QAT model!"),
])
def test_step1_refusals_change_nothing(tmp_path, monkeypatch, qlog, args, qat, message):
    monkeypatch.chdir(tmp_path)
    q, ds, _ = build_outlier(tmp_path / "in")
    try:
        if qat:
            # as a quantisation-aware-trained model is marked on load
            q.qelv_base.ir.qat = True
        nodes = len(q.qelv_base.ir.node)
        if message is None:
            assert q.hybrid_quantization_step1(ds, *args) == 0
            assert not qlog.has("The expand_batch_size", "ERROR")
            with open(tmp_path / "net.data", "rb") as f:
                assert pickle.load(f)["expand_batch_size"] == args[0]
            return
        assert q.hybrid_quantization_step1(ds, *args) == -1
        assert qlog.has(message, "ERROR") and len(q.qelv_base.ir.node) == nodes
    finally:
        q.release()
    assert sorted(os.listdir(tmp_path)) == ["in"]


@pytest.mark.parametrize("kwargs, message", [
    ({"dataset": 3}, "Invalid type of dataset: 3 is an integer (int), where hybrid_quantization_step1's dataset "
                     "takes a path!"),
    ({"output_path": 5}, "Invalid type of output_path: 5 is an integer (int), where hybrid_quantization_step1's "
                         "output_path takes a path or None!"),
    ({"expand_batch_size": "8"}, "Invalid type of expand_batch_size: '8' is a text (str), where "
                                 "hybrid_quantization_step1's expand_batch_size takes an integer!"),
    ({"expand_batch_size": 2.5}, "Invalid type of expand_batch_size: 2.5 is a number (float), where "
                                 "hybrid_quantization_step1's expand_batch_size takes an integer!"),
    ({"expand_batch_size": True}, "Invalid type of expand_batch_size: True is True or False (bool), where "
                                  "hybrid_quantization_step1's expand_batch_size takes an integer!"),
    ({"proposal": True, "proposal_dataset_size": "2"}, "Invalid type of proposal_dataset_size: '2' is a text (str), "
                                                       "where hybrid_quantization_step1's proposal_dataset_size "
                                                       "takes an integer!"),
    ({"proposal": "yes"}, "Invalid type of proposal: 'yes' is a text (str), where hybrid_quantization_step1's "
                          "proposal takes True or False!"),
])
def test_step1_refuses_an_argument_of_another_kind_in_one_line(tmp_path, monkeypatch, qlog, kwargs, message):
    """Such an argument went past the checks: the pipeline failed on it
    ("failed unexpectedly: TypeError ...", then the handler's line), or the
    comparison of a check raised."""
    monkeypatch.chdir(tmp_path)
    q, ds, _ = build_outlier(tmp_path / "in")
    try:
        nodes = len(q.qelv_base.ir.node)
        assert q.hybrid_quantization_step1(**dict({"dataset": ds}, **kwargs)) == -1
        assert qlog.lines("ERROR") == ["hybrid_quantization_step1: " + message] and len(q.qelv_base.ir.node) == nodes
    finally:
        q.release()
    assert sorted(os.listdir(tmp_path)) == ["in"]


@pytest.mark.parametrize("platform, message", [
    # The advisor raises int8 layers to float16, which T3's matrix layers do
    # not take: refused after the whole calibration, its .data and .model
    # left behind.
    ("zv0710", "Hybrid proposal not support at zv0710/zv0720!"),
    ("zv0720", "Hybrid proposal not support at zv0710/zv0720!"),
])
def test_a_proposal_the_advisor_cannot_make_is_refused_before_calibration(tmp_path, monkeypatch, qlog, platform,
                                                                         message):
    monkeypatch.chdir(tmp_path)
    _, ds, _ = build_outlier(tmp_path / "in")
    q = QELV()
    try:
        assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(str(tmp_path / "in" / "net.onnx")) == 0
        nodes = len(q.qelv_base.ir.node)
        assert q.hybrid_quantization_step1(ds, output_path=str(tmp_path), proposal=True) == -1
        assert qlog.lines("ERROR") == ["hybrid_quantization_step1: " + message]
        assert len(q.qelv_base.ir.node) == nodes and q.qelv_base.quantizer is None
    finally:
        q.release()
    assert sorted(os.listdir(tmp_path)) == ["in"]


def test_step1_into_a_folder_that_another_step1_holds_is_refused(tmp_path, monkeypatch, qlog):
    """Two first steps into one folder would leave a mix of their files
    (which step 2 then blames on an edit): the folder is held by one, and
    another is refused before it writes."""
    from qelv.api.qelv_utils import OutputFolder

    monkeypatch.chdir(tmp_path)
    q, ds, _ = build_outlier(tmp_path / "in")
    (tmp_path / "files").mkdir()
    try:
        with OutputFolder("files") as other:
            assert other.hold()
            assert q.hybrid_quantization_step1(ds, output_path="files") == -1
            assert qlog.has("The output_path 'files' is being written by another hybrid_quantization_step1",
                            "ERROR")
            assert os.listdir("files") == []
        assert q.hybrid_quantization_step1(ds, output_path="files") == 0
    finally:
        q.release()
    assert sorted(os.listdir("files")) == ["net.data", "net.model", "net.quantization.cfg"]


def test_mmse_in_the_working_directory(tmp_path, monkeypatch, qlog):
    """Without output_path the files land in the working directory under bare
    names; "mmse" calibrates by min/max in step 1 and searches in step 2."""
    monkeypatch.chdir(tmp_path)
    q = QELV()
    try:
        _, ds, _ = build_outlier(tmp_path / "in")
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]],
                        quantized_algorithm="mmse") == 0
        assert q.load_onnx(str(tmp_path / "in" / "net.onnx")) == 0
        assert q.hybrid_quantization_step1(ds, 32, proposal_dataset_size=0) == 0
        assert qlog.has("Too large expand_batch_size", "WARNING")
        assert q.qelv_base.quantizer.param["qalgorithm"] == "mmse"
    finally:
        q.release()
    assert sorted(os.listdir(tmp_path)) == ["in", "net.data", "net.model", "net.quantization.cfg"]
    with open(tmp_path / "net.data", "rb") as f:
        data = pickle.load(f)
    assert data["quantizer.param"]["qalgorithm"] == "mmse" and data["expand_batch_size"] == 32
    q2 = QELV()
    try:
        assert q2.hybrid_quantization_step2("net.model", "net.data", "net.quantization.cfg", dataset=ds) == 0
        assert qlog.has("The dataset is not required in hybrid_quantization_step2!", "WARNING")
        assert q2.qelv_base.expand_batch_size == 32 and q2.qelv_base.qelv_model
    finally:
        q2.release()


def _drop(key):
    return lambda data: data.pop(key)


def _put(key, value):
    return lambda data: data.__setitem__(key, value)


def _step2_of_damaged_data(step1, tmp_path, monkeypatch, damage):
    """Step 2 on a fresh session, in ``tmp_path``, of step 1's files with the
    data file changed by ``damage``: (its status, the changed file's path)."""
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    with open(files / "net.data", "rb") as f:
        data = pickle.load(f)
    damage(data)
    path = tmp_path / "net.data"
    path.write_bytes(pickle.dumps(data))
    q = QELV()
    try:
        return q.hybrid_quantization_step2(str(files / "net.model"), str(path),
                                           str(files / "net.quantization.cfg")), path
    finally:
        q.release()


@pytest.mark.parametrize("damage, message", [
    (_drop("args"), "it lacks ['args']!"),
    (_drop("inputs_meta"), "it lacks ['inputs_meta']!"),
    (_put("expand_batch_size", "8"), "is not a usable hybrid-quantisation data file: its 'expand_batch_size' is of "
                                     "type str where the build state holds an integer!"),
    (_put("expand_batch_size", True), "its 'expand_batch_size' is of type bool where the build state holds an "
                                      "integer!"),
    (_put("args", {"target_platform": "zq1530"}), "its 'args' is of type dict where the build state holds a "
                                                  "configuration namespace!"),
    (_put("quant_tab", [1, 2]), "its 'quant_tab' is of type list where the build state holds a dictionary!"),
    (_put("npu_target", None), "its 'npu_target' is of type NoneType where the build state holds a text!"),
    (_put("ori_model_path", None), "its 'ori_model_path' is of type NoneType where the build state holds a path!"),
    (lambda data: data["quant_tab"]["c2"].pop("qtype"), "its 'quant_tab' entry 'c2' lacks ['qtype']!"),
    (lambda data: data["quantizer.param"].pop("qalgorithm"), "its 'quantizer.param' lacks 'qalgorithm'!"),
    (lambda data: data["inputs_meta"].pop("attrs"), "its 'inputs_meta' lacks the records of the model's inputs and "
                                                    "outputs ('attrs')!"),
    (lambda data: data["quant_tab"].__setitem__("c2", 7), "its 'quant_tab' entry 'c2' is of type int, not a "
                                                          "dictionary!"),
    (lambda data: setattr(data["args"], "target_platform", 1530), "its 'args' names no target_platform!"),
    (lambda data: delattr(data["args"], "custom_string"), "its 'args' lacks the configuration fields "
                                                         "['custom_string']!"),
    (lambda data: data["quant_tab"]["c2"].pop("scale"), "its 'quant_tab' entry 'c2' holds a 'zero_point' without a "
                                                        "'scale'!"),
    (lambda data: data["quantizer.param"].__setitem__("inputs_meta", -2), "its 'quantizer.param' holds -2 under "
                                                                           "'inputs_meta', not the records of the "
                                                                           "model's inputs and outputs!"),
])
def test_a_damaged_data_file_is_refused_naming_it(step1, tmp_path, monkeypatch, qlog, damage, message):
    """Entries missing or of another kind: refused as the data file, not as
    a failure of whatever step first used them."""
    status, path = _step2_of_damaged_data(step1, tmp_path, monkeypatch, damage)
    assert status == -1
    errors = qlog.lines("ERROR")
    assert any("The '{}' is not a ".format(path) in line and line.endswith(message) for line in errors), errors
    assert not any("unexpectedly" in line for line in errors), errors



def _projection(d):
    """y = relu(x W) of a [1, 16] input, and a dataset of four samples: the
    compiled matrix product leaves reshapes around it to the CPU."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(3)
    g = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["p"], name="proj"),
                           helper.make_node("Relu", ["p"], ["y"], name="act")], "proj",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8])],
                          [numpy_helper.from_array(rng.standard_normal((16, 8)).astype(np.float32), "w")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, str(d / "proj.onnx"))
    for i in range(4):
        np.save(str(d / "s{}.npy".format(i)), rng.standard_normal((1, 16)).astype(np.float32))
    (d / "ds.txt").write_text("".join("s{}.npy\n".format(i) for i in range(4)))
    return str(d / "proj.onnx"), str(d / "ds.txt")


def test_step2_reports_the_layers_left_to_the_cpu_as_a_build_does(tmp_path, monkeypatch):
    """Step 2 compiles, so it reports what a build reports: the layers that the
    compiled model leaves to the CPU and the time of each of its stages. Left
    as calibrated, the model is the one that a quantising build of the same
    network compiles, with the same layers left to the CPU."""
    monkeypatch.chdir(tmp_path)
    model, ds = _projection(tmp_path)
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(model) == 0
        assert q.build(dataset=ds) == 0
        built = q.qelv_base.cpu_operators
    finally:
        q.release()
    assert built, "the build leaves no layer to the CPU: the case shows nothing"
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(model) == 0
        assert q.hybrid_quantization_step1(ds) == 0
    finally:
        q.release()
    q = QELV()
    try:
        assert q.hybrid_quantization_step2("proj.model", "proj.data", "proj.quantization.cfg") == 0
        base = q.qelv_base
        assert base.cpu_operators == built
        assert [stage for stage, _ in base.build_stages] == ["hybrid configuration", "compile", "self-check"]
    finally:
        q.release()
    # Step 2 in the session of a build reports its own stages only.
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(model) == 0
        assert q.build(dataset=ds) == 0
        assert q.hybrid_quantization_step2("proj.model", "proj.data", "proj.quantization.cfg") == 0
        assert q.qelv_base.cpu_operators == built
        assert [stage for stage, _ in q.qelv_base.build_stages] == ["hybrid configuration", "compile", "self-check"]
    finally:
        q.release()


def _pop(*keys):
    return lambda data: [data.pop(key, None) for key in keys]


def _first_range(data):
    return next(entry for entry in data["quant_tab"].values() if entry["max"])


# Every entry of the data file edited and each digest removed: (what, the
# change, what the one error line names; None where the file loads with its
# warning).
DATA_EDITS = [
    ("ori_model_path", _put("ori_model_path", "/elsewhere/net.onnx"), "its 'ori_model_path' is not the one"),
    ("ir_model_path", _put("ir_model_path", "/elsewhere/net.onnx"), "its 'ir_model_path' is not the one"),
    ("quantizer.param", lambda data: data["quantizer.param"].update(qnbins=data["quantizer.param"]["qnbins"] + 1),
     "its 'quantizer.param' is not the one"),
    ("inputs_meta", lambda data: data["inputs_meta"].update(dataset="/elsewhere/dataset.txt"),
     "its 'quantizer.param' and 'inputs_meta' are not the ones its build wrote"),
    ("expand_batch_size", _put("expand_batch_size", 0), "its 'expand_batch_size' is not the one"),
    ("args", lambda data: setattr(data["args"], "custom_string", "x"), "its 'args' is not the one its build wrote"),
    ("quant_tab", lambda data: _first_range(data).update(max=[2 * v for v in _first_range(data)["max"]]),
     "its 'quant_tab' is not the one its build wrote"),
    ("npu_target", lambda data: data.update(npu_target="t3" if data["npu_target"] == "v2" else "v2"),
     "its 'npu_target' is not the one"),
    ("model_digest", _put("model_digest", "0" * 64), "its 'model_digest' is not the one its build wrote"),
    ("package_format", _put("package_format", 4), "its 'package_format' is 4"),
    ("toolkit_version", _put("toolkit_version", "0.0.9"), "its 'toolkit_version' is not the one"),
    ("an entry's digest", lambda data: data["digests"]["entries"].update(quant_tab="0" * 64),
     "its 'digests' are not one build's"),
    ("the file's digest", lambda data: data["digests"].update(package="0" * 64), "its 'digests' are not one build's"),
    # Each digest removed.
    ("no digests", _pop("digests"), "its 'digests' are missing"),
    ("no model_digest", _pop("model_digest"), "it lacks 'model_digest', which its build wrote"),
    # A void digest of the model, the file's digests made again over it:
    # the model beside it would be read unchecked.
    ("void model_digest", lambda data: (data.update(model_digest=""), data.update(digests=package_digests(data))),
     "it lacks its 'model_digest', which its format keeps of step 1's model file"),
    ("no package_format", _pop("package_format"), "its 'digests' stand without its 'package_format'"),
    ("no digest of an entry", lambda data: data["digests"]["entries"].pop("args"), "its 'digests' are not one build's"),
    ("older", _pop("model_digest", "package_format", "toolkit_version", "digests"), None),
]


@pytest.mark.parametrize("damage, message", [row[1:] for row in DATA_EDITS], ids=[row[0] for row in DATA_EDITS])
def test_a_data_file_not_as_step1_wrote_it_is_refused_naming_it(step1, tmp_path, monkeypatch, qlog, damage,
                                                                message):
    """The data file keeps the digest of each entry and of step 1's model:
    one entry edited or a digest removed is refused in one line naming the
    file and the entry; a data file of the older format, without digests,
    is read with one warning of what cannot be checked."""
    status, path = _step2_of_damaged_data(step1, tmp_path, monkeypatch, damage)
    errors = qlog.lines("ERROR")
    if message is None:
        assert status == 0 and errors == [], errors
        assert qlog.count("The '{}' was written by an older toolkit than this one (".format(path), "WARNING") == 1
        assert qlog.count(str(path), "WARNING") == 1
        return
    assert status == -1 and len(errors) == 1, errors
    assert "The '{}' is not one build's hybrid-quantisation data file: ".format(path) in errors[0], errors
    assert message in errors[0], errors


def _weight_plus_one(model):
    weight = model.graph.initializer[0]
    values = numpy_helper.to_array(weight) + np.float32(1.0)
    weight.CopyFrom(numpy_helper.from_array(values.astype(numpy_helper.to_array(weight).dtype),
                                                 weight.name))


def _node_renamed(model):
    model.graph.node[0].name += "_edited"


@pytest.mark.parametrize("edit", [_weight_plus_one, _node_renamed], ids=["weight", "node-name"])
def test_a_model_file_not_step1s_is_refused_naming_both_files(step1, tmp_path, monkeypatch, qlog, edit):
    """The model file is the one whose digest the data file keeps: an edited
    one is refused in one line naming it and the data file."""
    files, _ = step1
    monkeypatch.chdir(tmp_path)
    model = onnx.load(str(files / "net.model"))
    edit(model)
    path = tmp_path / "net.model"
    onnx.save(model, str(path))
    q = QELV()
    try:
        assert q.hybrid_quantization_step2(str(path), str(files / "net.data"),
                                           str(files / "net.quantization.cfg")) == -1
    finally:
        q.release()
    errors = qlog.lines("ERROR")
    assert len(errors) == 1 and "The model_input file '{}' is not the model that step 1 wrote beside '{}' (edited, " \
        "or of another build: its SHA-256 digest is ".format(path, files / "net.data") in errors[0], errors
