"""A session holds one model, and a package keeps its build's settings: a load
replaces the build the session held and the configuration a loaded model
gave; a loaded built model is not built again; the findings of a build's
checks that the host runs watch come back with the package; a package
written before it kept the record loads with the settings it implies, and a
record that does not fit is refused naming what."""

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


@pytest.mark.parametrize("held", ["nothing", "package"])
def test_hybrid_step2_replaces_the_model_the_session_held(packages, tmp_path, held, errors):
    """Step 2 of step 1's files replaces the model the session held, as a
    load does: the build then held is step 2's (a build is refused as a
    repeated one, not as one of the package loaded before) and step 1's
    configuration, which the data file gave, is no config call (a package
    of another chip loads after it)."""
    d, _ = packages
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(os.path.join(d, "net.onnx")) == 0
        assert q.hybrid_quantization_step1(os.path.join(d, "dataset.txt"), output_path=str(tmp_path)) == 0
    finally:
        q.release()
    stem = str(tmp_path / "net")
    q = QELV(verbose=False)
    try:
        if held == "package":
            assert q.load_qelv(os.path.join(d, "a.qelvir")) == 0
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        errors.clear()
        assert q.build(do_quantization=True, dataset=os.path.join(d, "dataset.txt")) == -1
        assert [m for lvl, m in errors if lvl == "e"] == [
            "Repeat call the 'qelv.build' or 'qelv.hybrid_quantization_step1' is not allow!"]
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
    package.pop("settings")
    package.pop("compiler_input", None)
    with open(to, "wb") as f:
        pickle.dump(package, f)


@pytest.mark.parametrize("stem", ["a", "b"])
def test_an_older_package_loads_with_the_settings_it_implies(packages, tmp_path, stem):
    d, runs = packages
    _older(os.path.join(d, stem + ".qelvir"), str(tmp_path / "old.qelvir"))
    want, settings = runs[stem]
    q = QELV(verbose=False)
    try:
        assert q.load_qelv(str(tmp_path / "old.qelvir")) == 0
        # Such a package kept no findings of the build's checks.
        assert q.qelv_base.settings.as_plain() == dict(settings, float16_overflows=None, int8_wiped=None)
        for got, built in zip(_host_runs(q), want):
            np.testing.assert_array_equal(got, built)
    finally:
        q.release()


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
