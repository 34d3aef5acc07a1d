"""A session holds one model, and a package keeps its build's settings: a load
replaces the build the session held and the configuration a loaded model
gave; a loaded built model is not built again; the findings of a build's
checks that the host runs watch come back with the package; a package
written before it kept the record loads with the settings it implies, and a
record that does not fit is refused naming what."""

import copy
import os
import pickle
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB  # noqa: E402
from test_int8_wiped_steps import _dataset, _residual_rms_norm, _sample, _warned  # noqa: E402
from test_qelv_base_import import save_conv_relu  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401 - fixture
from conftest import ort_session  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qelv_base import QELVBase  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
X = np.random.default_rng(5).random((1, 3, 8, 8), dtype=np.float32)


def _plus_one(path):
    """y = x + 1 on x [1, 3, 8, 8]: another model than the packages'."""
    one = onnx.numpy_helper.from_array(np.ones((1, 3, 1, 1), np.float32), "one")
    graph = helper.make_graph([helper.make_node("Add", ["x", "one"], ["y"])], "plus",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])], [one])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)


def _write_dataset(d, n=2):
    rng = np.random.default_rng(3)
    with open(os.path.join(d, "dataset.txt"), "w") as f:
        for k in range(n):
            np.save(os.path.join(d, "s{}.npy".format(k)), rng.random((1, 8, 8, 3), dtype=np.float32))
            f.write(os.path.join(d, "s{}.npy".format(k)) + "\n")
    return os.path.join(d, "dataset.txt")


def _built(platform, model, dataset=None, batch=-1):
    """A configured session that built ``model`` (int8 over ``dataset``, or
    float without one)."""
    q = QELV(verbose=False)
    assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(model) == 0
    assert q.build(do_quantization=dataset is not None, dataset=dataset, expand_batch_size=batch) == 0
    return q


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """net.onnx (Conv and Relu) built float for zq1530 (a.qelvir, a.qelv),
    int8 for zq1410 (b.qelvir, b.qelv) and int8 for zq1530 with a batch of
    4 (c.qelvir); plus.onnx, another model; each build's host runs on X."""
    d = str(tmp_path_factory.mktemp("packages"))
    save_conv_relu(os.path.join(d, "net.onnx"))
    _plus_one(os.path.join(d, "plus.onnx"))
    dataset = _write_dataset(d)
    runs = {}
    for stem, platform, data, batch in (("a", "zq1530", None, -1), ("b", "zq1410", dataset, -1),
                                        ("c", "zq1530", dataset, 4)):
        q = _built(platform, os.path.join(d, "net.onnx"), data, batch)
        try:
            runs[stem] = (_host_runs(q), q.qelv_base.settings.as_plain())
            assert q.export_qelv(os.path.join(d, stem + ".qelvir")) == 0
            assert q.export_qelv(os.path.join(d, stem + ".qelv")) == 0
        finally:
            q.release()
    return d, runs


def _host_runs(q, x=X):
    outputs = []
    for target in (None, "compiler"):
        assert q.init_runtime(target=target) == 0
        outputs.append(q.inference([x], "nchw")[0])
    return outputs


@pytest.mark.parametrize("held", ["build", "package", "compiled model"])
def test_a_load_replaces_the_build_the_session_held(packages, tmp_path, held, errors):
    """After a load of another model nothing of the build held before runs
    or is written: the host runs and the export ask for a build, and the
    build of the new model runs (no repeated build) and computes it."""
    d, _ = packages
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        if held == "build":
            assert q.load_onnx(os.path.join(d, "net.onnx")) == 0 and q.build(do_quantization=False) == 0
        else:
            assert q.load_qelv(os.path.join(d, "a.qelvir" if held == "package" else "a.qelv")) == 0
        assert q.load_onnx(os.path.join(d, "plus.onnx")) == 0
        errors.clear()
        assert [q.init_runtime(target=t) for t in (None, "compiler")] == [-1, -1]
        assert q.export_qelv(str(tmp_path / "x.qelv")) == -1 and not os.path.exists(tmp_path / "x.qelv")
        assert [m for lvl, m in errors if lvl == "e"] == ["QELV model is None, please load & build model first!"] * 3
        assert q.build(do_quantization=False) == 0
        want = ort_session(os.path.join(d, "plus.onnx")).run(None, {"x": X})[0]
        for got in _host_runs(q):
            np.testing.assert_allclose(got.reshape(want.shape), want, atol=2e-3)
    finally:
        q.release()


def test_a_loaded_models_configuration_is_no_config_call(packages, errors):
    """Packages and compiled models of other chips follow one another in a
    session that was not configured; the loader of a model then asks for
    the configuration, as in a fresh session."""
    d, _ = packages
    b = QELVBase(".", False)
    try:
        for name, platform in (("a.qelvir", "zq1530"), ("b.qelvir", "zq1410"), ("a.qelv", "zq1530"),
                               ("b.qelvir", "zq1410"), ("b.qelv", "zq1410"), ("a.qelvir", "zq1530")):
            assert b.load_qelv(os.path.join(d, name)) == 0, name
            assert b.args.target_platform == platform, name
        assert b.load_onnx(os.path.join(d, "plus.onnx"), None, None, None) == -1
        assert logged(errors, "Please call qelv.config first!")
        assert b.args is None and b.qelv_model is None
    finally:
        b.release()


def test_a_package_of_another_chip_is_refused_naming_both(packages):
    d, _ = packages
    b = QELVBase(".", False)
    try:
        b.config(_config_of("zq1410"))
        b.qelv_model = b"held"
        with pytest.raises(ValueError, match="the target_platform of '.*a.qelvir' is 'zq1530', your "
                                             "config.target_platform is 'zq1410'"):
            b.load_qelv(os.path.join(d, "a.qelvir"))
        assert b.qelv_model == b"held"
    finally:
        b.release()


def _config_of(platform):
    from doubles import make_args

    return make_args(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])


@pytest.mark.parametrize("name", ["a.qelvir", "a.qelv"])
def test_a_loaded_built_model_is_not_built_again(packages, name, errors):
    d, _ = packages
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        path = os.path.join(d, name)
        assert q.load_qelv(path) == 0
        assert q.build(do_quantization=False) == -1
        refused = [m for lvl, m in errors if lvl == "e"]
        assert refused and "loaded built from '{}'".format(path) in refused[-1], refused
        assert not any("Repeat call" in m for m in refused)
    finally:
        q.release()


def _step1(d, tmp_path, model="net", **config):
    """Hybrid step 1 of ``model``.onnx for zq1530 into ``tmp_path``
    (``config`` besides the packages' means and stds); the stem of its
    files."""
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]], **config) == 0
        assert q.load_onnx(os.path.join(d, model + ".onnx")) == 0
        assert q.hybrid_quantization_step1(os.path.join(d, "dataset.txt"), output_path=str(tmp_path)) == 0
    finally:
        q.release()
    return str(tmp_path / model)


@pytest.mark.parametrize("held", ["nothing", "package"])
def test_hybrid_step2_replaces_the_model_the_session_held(packages, tmp_path, held, errors):
    """Step 2 of step 1's files replaces the model the session held, as a
    load does: the build then held is step 2's (a build is refused as a
    repeated one, not as one of the package loaded before) and step 1's
    configuration, which the data file gave, is no config call (a package
    of another chip loads after it)."""
    d, _ = packages
    stem = _step1(d, tmp_path)
    q = QELV(verbose=False)
    try:
        if held == "package":
            assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        errors.clear()
        assert q.build(do_quantization=True, dataset=os.path.join(d, "dataset.txt")) == -1
        assert [m for lvl, m in errors if lvl == "e"] == [
            "Repeat call the 'qelv.build' or 'qelv.hybrid_quantization_step1' is not allow! Load the model again "
            "(load_onnx, ...) to build it anew, or build it in another session."]
        assert q.load_qelv(os.path.join(d, "b.qelvir")) == 0
        assert q.qelv_base.args.target_platform == "zq1410"
    finally:
        q.release()


def _rms_norm_case(tmp_path):
    """(model, dataset, input) of a layer norm x / sqrt(mean(x^2)) on values
    past 256, whose square overflows float16 and whose outputs are finite."""
    from test_float16_finite_overflow import _dataset as samples_dataset, _large, _rms_norm

    return (_rms_norm(str(tmp_path / "m.onnx")), samples_dataset(tmp_path, [_large(i) for i in range(4)]),
            _large(9))


def _residual_case(tmp_path):
    """(model, dataset, input) of a residual Add and an RMS norm read on an
    outlier of 20000."""
    return _residual_rms_norm(str(tmp_path / "m.onnx")), _dataset(tmp_path, 20000.0), _sample(9, 20000.0)


@pytest.mark.parametrize("platform, quantise, remedy, case", [
    ("zq1530", False, "see the README: float16 range", _residual_case),
    ("zq1530", False, "see the README: float16 range", _rms_norm_case),
    ("zq1530", True, "proposal=True", _residual_case),
    ("zv0710", True, "the advisor makes no proposal for this generation", _residual_case),
], ids=["float residual", "float norm", "int8", "int8 T3"])
def test_the_findings_the_host_runs_watch_come_back_with_the_package(platform, quantise, remedy, case, tmp_path,
                                                                     errors):
    """A build whose checks found a float16 overflow (float) or an int8 step
    that wipes an outlier's tensor (int8) watches every host call for the
    infinities they make, which a normalisation takes back to finite
    values: after the load too, with the remedy of the chip's generation
    (T3 keeps no layer in float16: int16, and no advisor)."""
    path, dataset, x = case(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset) == 0
        assert q.export_qelv(str(tmp_path / "m.qelvir")) == 0
    finally:
        q.release()
    errors.clear()
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "m.qelvir")) == 0
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            for _ in range(2):
                assert q.inference([x]) is not None
            warned = _warned(errors, "as infinity in this run")
            assert len(warned) == 2, (target, warned)
            assert remedy in warned[0], warned
            errors.clear()
    finally:
        q.release()


def _older(path, to):
    """The package at ``path`` as a version before the build record wrote it."""
    with open(path, "rb") as f:
        package = pickle.load(f)
    for name in ("settings", "compiler_input", "package_format", "toolkit_version", "digests"):
        package.pop(name, None)
    with open(to, "wb") as f:
        pickle.dump(package, f)


@pytest.mark.parametrize("stem", ["a", "b"])
def test_an_older_package_loads_with_the_settings_it_implies(packages, tmp_path, stem, errors):
    d, runs = packages
    _older(os.path.join(d, stem + ".qelvir"), str(tmp_path / "old.qelvir"))
    want, settings = runs[stem]
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "old.qelvir")) == 0
        # What the load cannot check of it, and which model each run uses,
        # in one line.
        lines = [m for lvl, m in errors if "older" in m]
        assert len(lines) == 1 and lines[0].startswith("The '{}' was written by an older toolkit ({}".format(
            tmp_path / "old.qelvir", q.qelv_base.toolkit_version)), lines
        assert "as its compiled model names it) than this one ({}): it is of an older format".format(
            q.qelv_base.toolkit_version) in lines[0], lines
        assert "records and settings cannot be checked to be its build's (its compiled model ('qelv_digest') is " \
            "checked); its compiled model is this toolkit's compile of its graph: the compiler's host run checks " \
            "what export_qelv writes and a board runs." in lines[0], lines
        # Such a package kept no findings of the build's checks.
        assert q.qelv_base.settings.as_plain() == dict(settings, float16_overflows=None, int8_wiped=None)
        for got, built in zip(_host_runs(q), want):
            np.testing.assert_array_equal(got, built)
    finally:
        q.release()


@pytest.mark.parametrize("batch, named", [
    (True, "its 'expand_batch_size' is of type bool where the build state holds an integer"),
    (129, "its 'expand_batch_size' 129 is no batch size a build takes"),
    (-2, "its 'expand_batch_size' -2 is no batch size a build takes"),
])
def test_an_older_package_of_no_batch_size_is_refused(packages, holding, tmp_path, errors, batch, named):
    """An older package (no build record to hold its batch against) whose
    batch is edited to one no build takes: True would read as a batch of 1."""
    d, _ = packages
    _older(os.path.join(d, "b.qelvir"), str(tmp_path / "old.qelvir"))
    with open(tmp_path / "old.qelvir", "rb") as f:
        package = pickle.load(f)
    package["expand_batch_size"] = batch
    with open(tmp_path / "old.qelvir", "wb") as f:
        pickle.dump(package, f)
    _refused(holding, str(tmp_path / "old.qelvir"), errors, "old.qelvir", named)


def _reloaded(q, path):
    """A new session that loaded the package that the session ``q`` exports
    to ``path`` (``q`` released)."""
    try:
        assert q.export_qelv(path) == 0
    finally:
        q.release()
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(path) == 0
    except BaseException:
        q.release()
        raise
    return q


@pytest.mark.parametrize("batch", [2, 3])
def test_a_batch_package_computes_its_build_on_both_host_runs(packages, tmp_path, batch):
    """A package of any batch past one (the fixture's is 4) gives the host
    runs of its build after its load, the compiler's included."""
    d, _ = packages
    x = np.concatenate([X] + [np.random.default_rng(k).random(X.shape, dtype=np.float32) for k in range(batch - 1)])
    q = _built("zq1530", os.path.join(d, "net.onnx"), os.path.join(d, "dataset.txt"), batch)
    try:
        want = _host_runs(q, x)
    except BaseException:
        q.release()
        raise
    q = _reloaded(q, str(tmp_path / "m.qelvir"))
    try:
        for got, built in zip(_host_runs(q, x), want):
            np.testing.assert_array_equal(got, built)
    finally:
        q.release()


def test_an_older_batch_package_runs_on_the_simulator_and_says_why_not_on_the_compiler(packages, tmp_path, errors):
    d, runs = packages
    _older(os.path.join(d, "c.qelvir"), str(tmp_path / "old.qelvir"))
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "old.qelvir")) == 0
        assert _warned(errors, "not the graph of one sample that its build compiled")
        x = np.concatenate([X] * 4)
        assert q.init_runtime() == 0
        got = q.inference([x], "nchw")[0]
        assert got.shape[0] == 4
        np.testing.assert_array_equal(got[:1], runs["c"][0][0][:1])
        assert q.init_runtime(target="compiler") == 0
        assert q.inference([x], "nchw") is None
    finally:
        q.release()


@pytest.mark.parametrize("change, message", [
    (lambda s: s.pop("qat"), "its 'settings' lacks ['qat']"),
    (lambda s: s.update(quantize_dtype="fp32"), "its 'settings' holds 'fp32' under 'quantize_dtype', not one of"),
    (lambda s: s.update(opt_level=True), "its 'settings' holds True under 'opt_level', not an integer"),
    (lambda s: s.update(npu_target="t3"), "its 'settings' names npu_target 't3' where its 'npu_target' is 'v2'"),
    (lambda s: s.update(expand_batch_size=4), "its 'settings' names expand_batch_size 4 where its "
                                              "'expand_batch_size' is -1"),
    (lambda s: s.update(float16_overflows="y"), "its 'settings' holds 'y' under 'float16_overflows', not a list of tensor names"),
])
def test_a_record_that_does_not_fit_is_refused_naming_it(packages, tmp_path, change, message):
    d, _ = packages
    with open(os.path.join(d, "a.qelvir"), "rb") as f:
        package = pickle.load(f)
    change(package["settings"])
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    b = QELVBase(".", False)
    try:
        b.qelv_model = b"held"
        with pytest.raises(ValueError, match="is not a usable .qelvir package: " + re_escape(message)):
            b.load_qelv(str(tmp_path / "m.qelvir"))
        assert b.qelv_model == b"held"
    finally:
        b.release()


def re_escape(text):
    import re

    return re.escape(text)


@pytest.mark.parametrize("compiled", ["another build's", None])
def test_a_package_whose_compiled_model_is_another_builds_is_refused(packages, tmp_path, compiled):
    """The compiled model of another build, or none where the package names
    its build's."""
    d, _ = packages
    with open(os.path.join(d, "a.qelvir"), "rb") as f:
        package = pickle.load(f)
    package["qelv"] = None
    if compiled is not None:
        with open(os.path.join(d, "b.qelv"), "rb") as f:
            package["qelv"] = f.read()
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    b = QELVBase(".", False)
    try:
        with pytest.raises(ValueError, match=r"is not one build's package: its compiled model \('qelv'\) is not the "
                                             r"one that its build wrote beside its graph and table"):
            b.load_qelv(str(tmp_path / "m.qelvir"))
        assert b.qelv_model is None and b.ir is None
    finally:
        b.release()


def test_a_qdq_package_refuses_the_simulators_analysis_as_its_build(tmp_path, errors):
    """A quantisation-aware model names the compiler or a board as the
    analysis target: after the load of its package as after its build."""
    from test_package_round_trip import build

    q, inputs = build("zq1530", "qdq", "tiny_cnn", str(tmp_path))
    sample = str(tmp_path / "sample.npy")
    np.save(sample, inputs[0])
    q = _reloaded(q, str(tmp_path / "m.qelvir"))
    try:
        errors.clear()
        assert q.accuracy_analysis(inputs=[sample], output_dir=str(tmp_path / "analysis"), target=None) == -1
        assert logged(errors, "The QAT model need set 'target'!")
    finally:
        q.release()


def _package(d, stem):
    with open(os.path.join(d, stem + ".qelvir"), "rb") as f:
        return pickle.load(f)


def _held_state(b):
    """What the session holds: every attribute (by identity) and the build
    state's contents (the saved model by its bytes)."""
    fd = b._ir_model_fd
    return ({name: id(value) for name, value in vars(b).items()},
            pickle.dumps([b.qelv_model, b.inputs_meta, b.quantizer.quant_tab, b.quantizer.param, b.ir.model, b.args,
                          b.npu_target, b.settings.as_plain(), b.ir_model_path, b.ori_model_path, b._loaded_built,
                          None if fd is None else os.pread(fd, os.fstat(fd).st_size, 0)]))


def _refused(b, path, errors, *named):
    """Loads ``path`` into ``b``, which holds a package: refused in one error
    line naming ``named``, the session as it was."""
    held = _held_state(b)
    errors.clear()
    with pytest.raises(ValueError):
        b.load_qelv(path)
    lines = [m for lvl, m in errors if lvl == "e"]
    assert len(lines) == 1 and all(text in lines[0] for text in named), lines
    assert _held_state(b) == held


@pytest.fixture
def holding(packages):
    """A session that holds the package b.qelvir (int8 for zq1410)."""
    d, _ = packages
    b = QELVBase(".", False)
    try:
        assert b.load_qelv(os.path.join(d, "b.qelvir")) == 0
        yield b
    finally:
        b.release()


# Every entry of b.qelvir, and where it is taken from another build: the
# first of these packages whose entry differs.
_ENTRIES = ["ir", "qelv", "quantizer.param", "inputs_meta", "expand_batch_size", "args", "quant_tab", "npu_target",
            "settings", "qelv_digest", "compiler_input", "digests"]


@pytest.mark.parametrize("entry", _ENTRIES)
def test_an_entry_of_another_build_is_refused_naming_it(packages, holding, tmp_path, errors, entry):
    from qelv.api.compiled_model import entry_digest

    d, _ = packages
    package = _package(d, "b")
    other = next(p for p in (_package(d, "c"), _package(d, "a"))
                 if entry in p and (entry not in package or entry_digest(p[entry]) != entry_digest(package[entry])))
    package[entry] = other[entry]
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    named = {"compiler_input": "holds 'compiler_input', which its build did not write",
             "qelv": "compiled model ('qelv')", "qelv_digest": "compiled model ('qelv')",
             "npu_target": "npu_target", "expand_batch_size": "expand_batch_size", "settings": "its 'settings'",
             "digests": "its 'digests'"}.get(entry, "its '{}' is not the one".format(entry))
    _refused(holding, str(tmp_path / "m.qelvir"), errors, "m.qelvir", named)


def _first_weight(model):
    w = next(t for t in model.graph.initializer if t.data_type == onnx.TensorProto.FLOAT and t.dims)
    values = onnx.numpy_helper.to_array(w).copy()
    values.flat[0] += 1.0
    w.CopyFrom(onnx.numpy_helper.from_array(values, w.name))


def _first_input(package):
    return next(a for a in package["inputs_meta"]["attrs"].values() if not a["is_output"])


def _first_entry(table):
    return next(e for e in table.values() if e["dtype"] == "int8")


# Every entry edited and each digest removed: (what, the edit, what the
# refusal names).
EDITS = [
    ("ir", lambda p: _first_weight(p["ir"]), "its 'ir' is not the one"),
    ("qelv", lambda p: p.update(qelv=p["qelv"][:-1] + bytes([p["qelv"][-1] ^ 1])), "compiled model ('qelv')"),
    ("quantizer.param", lambda p: p["quantizer.param"].update(qnbins=p["quantizer.param"]["qnbins"] + 1),
     "its 'quantizer.param'"),
    ("inputs_meta", lambda p: _first_input(p)["mean"].__setitem__(0, _first_input(p)["mean"][0] + 10),
     "'inputs_meta'"),
    ("expand_batch_size", lambda p: p.update(expand_batch_size=0), "where its 'expand_batch_size' is 0"),
    ("args", lambda p: setattr(p["args"], "custom_string", "x"), "its 'args' is not the one"),
    ("quant_tab", lambda p: _first_entry(p["quant_tab"]).update(max=[2 * v for v in
                                                                    _first_entry(p["quant_tab"])["max"]]),
     "its 'quant_tab' is not the one"),
    ("npu_target", lambda p: p.update(npu_target="t3" if p["npu_target"] == "v2" else "v2"),
     "where its 'npu_target' is '"),
    ("settings", lambda p: p["settings"].update(int8_wiped=["y"]), "its 'settings' is not the one"),
    ("qelv_digest", lambda p: p.update(qelv_digest="0" * 64), "compiled model ('qelv')"),
    ("package_format", lambda p: p.update(package_format=4), "its 'package_format' is 4"),
    ("toolkit_version", lambda p: p.update(toolkit_version="0.0.9"), "its 'toolkit_version' is not the one"),
    ("an entry's digest", lambda p: p["digests"]["entries"].update(ir="0" * 64), "its 'digests' are not one build's"),
    ("the package's digest", lambda p: p["digests"].update(package="0" * 64), "its 'digests' are not one build's"),
    # Each digest removed.
    ("no digests", lambda p: p.pop("digests"), "its 'digests' are missing"),
    ("no qelv_digest", lambda p: p.pop("qelv_digest"), "it lacks 'qelv_digest', which its build wrote"),
    ("no package_format", lambda p: p.pop("package_format"), "its 'digests' stand without its 'package_format'"),
    ("no digest of an entry", lambda p: p["digests"]["entries"].pop("quant_tab"), "its 'digests' are not one build's"),
    ("no package digest", lambda p: p["digests"].pop("package"), "its 'digests' hold ['entries']"),
    ("an entry removed", lambda p: p.pop("settings"), "it lacks 'settings', which its build wrote"),
]


@pytest.mark.parametrize("edit, named", [row[1:] for row in EDITS], ids=[row[0] for row in EDITS])
def test_an_edited_entry_or_a_removed_digest_is_refused_naming_it(packages, holding, tmp_path, errors, edit,
                                                                   named):
    d, _ = packages
    package = _package(d, "b")
    edit(package)
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    _refused(holding, str(tmp_path / "m.qelvir"), errors, "m.qelvir", named)


def _big_endian(value):
    """``value`` with every array and dtype in it in big-endian byte order,
    as a host of that order holds them."""
    if isinstance(value, np.ndarray):
        return value.astype(value.dtype.newbyteorder(">"))
    if isinstance(value, np.dtype):
        return value.newbyteorder(">")
    if isinstance(value, dict):
        return {k: _big_endian(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_big_endian(v) for v in value)
    return value


# Values in little-endian byte order and the digest that packages written on
# a little-endian host keep for them, then for the value in big-endian order
# where it differs: a dtype's byte order is part of it.
_ORDERED = [
    (np.array([[1.5, -2.25], [0.0, -3e-7]], "<f4"), "5f095f36d01c5f234fddda78a2cce89c108d32d53bec6466ba7f77ba390e296c",
     None),
    (np.array([-1e300, 2.5, -0.0], "<f8"), "637111aa6e044365aa661791e7f30a05a4fa0e3a21f119f0e26cae672d9ad1f7", None),
    (np.array([-32768, 7, 300], "<i2"), "502f5f6981eaa1eb8d1b6c7e7bd4bd31859dae1e73dcac5d5fbd2f91cee09a24", None),
    (np.array([[-(1 << 40)], [5]], "<i8"), "8454d6ca31397d65097fb643685cfac43c435e699fa63d256c1b5678fd2023bf", None),
    (np.array([1 - 2j, -0.5j], "<c8"), "3834246cb43dd015ee72d8ce56e15fae4c4de06fdf1e1a8b68e20beef0f27ffd", None),
    (np.array(["ab", "-x"], "<U2"), "4d3e446379833e622c68ff3003e206b11f442c575adf0dd092472e52a3d74664", None),
    (np.dtype("<i4"), "8dc5341cf4fa1c3c6f7529ee1a6593f55cb4a0783d0937bfb932c253a3283531",
     "4e8498b10b6f441d35be0887d2a24d245f0c7166a38f4fceb47bf899c665113f"),
    ({"min": [np.array([-1.0, 2.0], "<f4")], "scale": (np.array(0.125, "<f8"),)},
     "0f4fbba6b8997d76f80124cd476593a6b075e66a356fd528f1e80ad977ecbf6b", None),
]


@pytest.mark.parametrize("value, kept, kept_big", _ORDERED,
                         ids=["f4", "f8", "i2", "i8", "c8", "U2", "dtype", "nested"])
def test_an_entrys_digest_is_the_one_it_has_once_read_back(tmp_path, value, kept, kept_big):
    """A package restores arrays in the reading host's byte order and a dtype
    as it stands: an entry's digest is the same when it is written and once
    it is read back, in either byte order (big-endian as a host of that order
    holds it), and the one that the packages written so far keep."""
    from qelv.api.compiled_model import entry_digest, read_pickled_data

    for held, want in ((value, kept), (_big_endian(value), kept_big or kept)):
        path = tmp_path / "entry.pkl"
        path.write_bytes(pickle.dumps(held))
        assert entry_digest(held) == entry_digest(read_pickled_data(str(path), "package")) == want


@pytest.mark.parametrize("value", [
    np.array([1, "a"], dtype=object), [np.array([None])], np.zeros(2, [("a", ">i4"), ("b", "<f8")]),
    np.zeros(1, "M8[s]")[0], [np.timedelta64(3, "s")], np.dtype(object)],
    ids=["objects", "in a list", "fields", "date", "time deltas", "object dtype"])
def test_a_numpy_value_that_no_package_holds_has_no_digest(value):
    """What the package reader refuses has no digest (an object array's bytes
    are its pointers, which differ from one process to the next; fields
    would be taken in their own byte orders under a type that names none of
    them)."""
    from qelv.api.compiled_model import entry_digest

    with pytest.raises(pickle.PicklingError, match=", of no kind that a package holds"):
        entry_digest(value)


def test_a_build_state_that_no_package_holds_is_not_written(packages, tmp_path, errors):
    """A value that the load would refuse (an array of objects) is refused by
    the export in one line naming the entry, and no package is written."""
    d, _ = packages
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        q.qelv_base.quantizer.param["extra"] = np.array([1, "a"], dtype=object)
        errors.clear()
        assert q.export_qelv(str(tmp_path / "m.qelvir")) == -1 and not os.path.exists(tmp_path / "m.qelvir")
        lines = [m for lvl, m in errors if lvl == "e"]
        assert len(lines) == 1 and lines[0].startswith("The build state cannot be written as a .qelvir package [") \
            and "its 'quantizer.param' holds a NumPy value of type object, of no kind" in lines[0], lines
    finally:
        q.release()


# Records of the model's input of every wrong type: (the record, its value,
# what the refusal names).
RECORDS = [
    ("shape", [1, 3, float("nan"), 8], "under 'shape', not a list of integers"),
    ("shape", "1,3,8,8", "under 'shape', not a list of integers"),
    ("shape", None, "under 'shape', not a list of integers"),
    ("shape", 8, "under 'shape', not a list of integers"),
    ("shape", [[1, 3], [8, 8]], "under 'shape', not a list of integers"),
    ("shape", [1, 3, 0, 8], "under 'shape', not a list of positive integers"),
    ("shape", [1, 3, -8, 8], "under 'shape', not a list of positive integers"),
    ("shape", [1, 3, True, 8], "under 'shape', not a list of integers"),
    ("dtype", "float99", "under 'dtype', not the name of a tensor type"),
    ("dtype", 1, "under 'dtype', not the name of a tensor type"),
    ("layout", 4, "under 'layout', not a text"),
    ("mean", [float("nan"), 0, 0], "under 'mean', not a list of finite numbers"),
    ("std", "1", "under 'std', not a list of finite numbers"),
    ("idx", "0", "under 'idx', not a position"),
    ("name", 7, "names a record 7, not a text"),
    ("rgb2bgr", "no", "under 'rgb2bgr', not True or False"),
    ("check_range", [0, float("nan")], "under 'check_range', not a list of finite numbers"),
]


@pytest.mark.parametrize("record, value, named", RECORDS)
@pytest.mark.parametrize("where", ["inputs_meta", "quantizer.param"])
def test_a_record_of_a_wrong_type_is_refused_at_the_load(packages, holding, tmp_path, errors, record, value, named,
                                                         where):
    """A record of the model's input, in the package's records or in the
    quantiser parameters' copy of them, that a host run could not size."""
    d, _ = packages
    package = _package(d, "b")
    # The parameters hold the records themselves: a copy, edited alone.
    package["quantizer.param"]["inputs_meta"] = copy.deepcopy(package["inputs_meta"])
    attrs = (package["inputs_meta"] if where == "inputs_meta" else package["quantizer.param"]["inputs_meta"])["attrs"]
    name = next(n for n, a in attrs.items() if not a["is_output"])
    if record == "name":
        attrs[value] = attrs.pop(name)
    else:
        attrs[name][record] = value
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    _refused(holding, str(tmp_path / "m.qelvir"), errors, "m.qelvir", named,
             "its 'inputs_meta'" if where == "inputs_meta" else "its 'quantizer.param' 'inputs_meta'")


@pytest.mark.parametrize("tail, more", [(lambda d: b"\0", 1), (lambda d: _package_bytes(d, "c"), None)],
                         ids=["a byte", "another package"])
def test_a_package_followed_by_more_bytes_is_refused(packages, holding, tmp_path, errors, tail, more):
    """A package is one pickle: what follows it (another build's package
    joined to it, or the rest of a longer file written over) is refused as
    a compiled model file's extra bytes are, not passed over."""
    d, _ = packages
    extra = tail(d)
    (tmp_path / "m.qelvir").write_bytes(_package_bytes(d, "b") + extra)
    _refused(holding, str(tmp_path / "m.qelvir"), errors, "m.qelvir",
             "and {} more bytes follow it".format(more or len(extra)))


def _package_bytes(d, stem):
    with open(os.path.join(d, stem + ".qelvir"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("stem, older", [("b", False), ("c", True)], ids=["sealed", "older-batch"])
def test_a_refused_package_leaves_the_held_build_running(packages, holding, tmp_path, errors, stem, older):
    """The table of another build: the load stopped in the annotation of its
    graph with a bare KeyError, the session half replaced; so did an older
    batch package that keeps the graph its build compiled, whose graph is
    annotated for the line on its compiled model after the session took
    it."""
    d, runs = packages
    from qelv.api.compiled_model import package_digests

    package = _package(d, stem)
    package["quant_tab"] = _package(d, "a")["quant_tab"]
    package.pop("digests")
    if older:
        for name in ("package_format", "toolkit_version"):
            package.pop(name)
    else:
        # Sealed as one build's: only its graph and table refuse it.
        package["digests"] = package_digests(package)
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    _refused(holding, str(tmp_path / "m.qelvir"), errors, "m.qelvir", "'x_int8' is missing where its graph names it")
    for got, built in zip(_host_runs(holding), runs["b"][0]):
        np.testing.assert_array_equal(got, built)


def test_a_load_that_cannot_save_its_graph_leaves_the_session(packages, holding, errors):
    """Under a file-size limit the graph that the compiler's host run
    compiles cannot be written to the session's folder."""
    import resource

    d, _ = packages
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, limit[1]))
    try:
        _refused(holding, os.path.join(d, "a.qelvir"), errors, "a.qelvir",
                 "the graph that the compiler's host run compiles cannot be saved")
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert not [f for f in os.listdir(holding.temp_dir.name) if f.endswith(".tmp")]


@pytest.mark.parametrize("written, carried, said", [
    ("0.0.9", "b", "The '{path}' was written by the toolkit 0.0.9 and is loaded by {ours}: its compiled model is "
                   "this toolkit's compile of its graph: the compiler's host run checks what export_qelv writes and "
                   "a board runs."),
    # An older package whose compiled model this toolkit compiles otherwise
    # (here another build's).
    (None, "a", "(nothing of it is checked); its compiled model differs from this toolkit's compile of its graph ("),
])
def test_a_package_of_another_toolkit_says_which_model_each_run_uses(packages, tmp_path, errors, written, carried,
                                                                     said):
    from qelv.api.compiled_model import package_digests

    d, runs = packages
    package = _package(d, "b")
    package["qelv"] = _package(d, carried)["qelv"]
    package.pop("digests")
    if written is None:
        for name in ("package_format", "toolkit_version", "qelv_digest"):
            package.pop(name)
    else:
        package["toolkit_version"] = written
        package["digests"] = package_digests(package)
    with open(tmp_path / "m.qelvir", "wb") as f:
        pickle.dump(package, f)
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "m.qelvir")) == 0
        lines = [m for lvl, m in errors if "toolkit" in m]
        assert len(lines) == 1 and said.format(path=tmp_path / "m.qelvir", ours=q.qelv_base.toolkit_version) in \
            lines[0], lines
        if written is None:
            assert lines[0].endswith("apart): export_qelv and a board take the compiled model it carries, the "
                                     "compiler's host run this toolkit's compile of its graph and the quantisation "
                                     "simulator this toolkit's simulation of it."), lines
        # The host runs compute the package's graph and table.
        for got, built in zip(_host_runs(q), runs["b"][0]):
            np.testing.assert_array_equal(got, built)
    finally:
        q.release()


def test_a_package_exported_again_says_its_compiled_model_is_not_this_toolkits_compile(packages, tmp_path, errors):
    """A session that loaded an older package whose compiled model is not
    this toolkit's compile of its graph writes that model again: the
    package it exports names the toolkit of that model, so its load says
    what the first one said."""
    d, runs = packages
    package = _package(d, "b")
    package["qelv"] = _package(d, "a")["qelv"]
    for name in ("digests", "package_format", "toolkit_version", "qelv_digest"):
        package.pop(name)
    with open(tmp_path / "old.qelvir", "wb") as f:
        pickle.dump(package, f)
    differs = "its compiled model differs from this toolkit's compile of its graph ("
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "old.qelvir")) == 0
        assert len([m for lvl, m in errors if differs in m]) == 1
        assert q.export_qelv(str(tmp_path / "again.qelvir")) == 0
    finally:
        q.release()
    errors.clear()
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "again.qelvir")) == 0
        lines = [m for lvl, m in errors if "toolkit" in m]
        assert len(lines) == 1 and differs in lines[0], lines
        assert q.export_qelv(str(tmp_path / "m.qelv")) == 0
        assert (tmp_path / "m.qelv").read_bytes() == package["qelv"]
    finally:
        q.release()


@pytest.mark.parametrize("config, named", [
    ({"target_platform": "zq1410"}, "the target_platform of '{path}' is 'zq1530', your config.target_platform is "
                                    "'zq1410'"),
    ({"mean_values": [[1, 1, 1]], "std_values": [[2, 2, 2]]},
     "the mean_values of '{path}' is [[0, 0, 0]], your config.mean_values is [[1, 1, 1]]; the std_values of "
     "'{path}' is [[1, 1, 1]], your config.std_values is [[2, 2, 2]]"),
])
def test_a_package_of_another_configuration_is_refused_naming_the_fields(packages, errors, config, named):
    from doubles import make_args

    d, _ = packages
    path = os.path.join(d, "a.qelvir")
    b = QELVBase(".", False)
    try:
        b.config(make_args(**dict(dict(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]),
                                  **config)))
        with pytest.raises(ValueError, match="The config of export_qelvir is inconsistent with load_qelvir"):
            b.load_qelv(path)
        lines = [m for lvl, m in errors if lvl == "e"]
        assert len(lines) == 1 and "({})".format(named.format(path=path)) in lines[0], lines
    finally:
        b.release()


def test_hybrid_step2_refused_for_its_configuration_keeps_the_held_build(packages, tmp_path, errors):
    d, _ = packages
    stem = _step1(d, tmp_path, quantized_algorithm="kl_divergence")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        held = _held_state(q.qelv_base)
        errors.clear()
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == -1
        lines = [m for lvl, m in errors if lvl == "e"]
        assert len(lines) == 1 and "The config of 'step2' is inconsistent with 'step1' (the quantized_algorithm " \
            "of '{}.data' is 'kl_divergence', your config.quantized_algorithm is 'normal')".format(stem) in lines[0], \
            lines
        assert _held_state(q.qelv_base) == held
    finally:
        q.release()



@pytest.mark.parametrize("edited, named", [
    (lambda text: text + "\n  y_int8: [unclosed\n", "quantization.cfg"),
    (lambda text: text.replace("x_int8:", "no_such_tensor:", 1), "no_such_tensor"),
], ids=["yaml-syntax", "unknown-tensor"])
def test_hybrid_step2_refused_for_its_edited_file_keeps_the_held_build(packages, tmp_path, errors, edited, named):
    """A refused edit of step 1's configuration file is a refusal of step
    2's files as well: the build the session held stays, whole."""
    d, _ = packages
    stem = _step1(d, tmp_path)
    cfg = stem + ".quantization.cfg"
    with open(cfg) as f:
        text = f.read()
    with open(cfg, "w") as f:
        f.write(edited(text))
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        held = _held_state(q.qelv_base)
        errors.clear()
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", cfg) == -1
        assert any(named in m for lvl, m in errors if lvl == "e"), errors
        assert _held_state(q.qelv_base) == held
    finally:
        q.release()


@pytest.mark.parametrize("joined, named", [
    ("model", "The model_input file '{other}.model' is not the model that step 1 wrote beside '{stem}.data'"),
    ("quant_tab", "The '{stem}.data' is not one build's hybrid-quantisation data file: its 'quant_tab' is not"),
    ("args", "The '{stem}.data' is not one build's hybrid-quantisation data file: its 'args' is not"),
], ids=["model", "quant_tab", "args"])
def test_hybrid_step2_of_two_step1s_files_keeps_the_held_build(packages, tmp_path, errors, joined, named):
    """Step 1's files are one build's: another step 1's model file, or an
    entry of another step 1's data file in this one's, is refused in one
    line naming the file, and the build the session held stays, whole."""
    d, _ = packages
    stem = _step1(d, tmp_path)
    (tmp_path / "other").mkdir()
    other = _step1(d, tmp_path / "other", model="plus", quantized_algorithm="kl_divergence")
    model = other + ".model" if joined == "model" else stem + ".model"
    if joined != "model":
        with open(stem + ".data", "rb") as f:
            data = pickle.load(f)
        with open(other + ".data", "rb") as f:
            data[joined] = pickle.load(f)[joined]
        with open(stem + ".data", "wb") as f:
            pickle.dump(data, f)
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        held = _held_state(q.qelv_base)
        errors.clear()
        assert q.hybrid_quantization_step2(model, stem + ".data", stem + ".quantization.cfg") == -1
        lines = [m for lvl, m in errors if lvl == "e"]
        assert len(lines) == 1 and named.format(stem=stem, other=other) in lines[0], lines
        assert _held_state(q.qelv_base) == held
    finally:
        q.release()
