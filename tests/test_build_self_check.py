"""A quantising build and hybrid step 2 say how close their model comes to
the float model on the build's own calibration samples, in one line that the
default level shows; below the bound they warn with the remedy that the chip
takes. The figure is the one that both host runs give beside ONNX Runtime's
float model on those samples. A float build given a dataset reads it as a
quantising build does, and refuses what it cannot read."""
import os
import shutil
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import ort_session  # noqa: E402
from test_float16_range import LIB  # noqa: E402
from test_int8_wiped_steps import _dataset, _residual_rms_norm, _sample  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401

from qelv import QELV  # noqa: E402
from qelv.api.build_measure import FIDELITY_BOUND, output_cosine  # noqa: E402
from qelv.api.qelv_log import _NOTE  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

@pytest.fixture(autouse=True)
def _every_sample(monkeypatch):
    """The check runs all its samples, however long the build took (its
    share of the build's time is a machine's pace; one test takes it
    away)."""
    from qelv.api import build_measure

    monkeypatch.setattr(build_measure, "CHECK_SHARE", 1e9)


TINY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")
NORM = {"mean_values": [[127.5] * 3], "std_values": [[127.5] * 3]}


def _tiny_dataset(tmp_path):
    for name in os.listdir(TINY):
        shutil.copy(os.path.join(TINY, name), tmp_path / name)
    return str(tmp_path / "dataset.txt")


def _said(log):
    return [m for lv, m in log.records if lv == _NOTE and "model comes to cosine" in m]


def _warned(errors):
    return [m for lv, m in errors if lv == "w" and "model comes only to cosine" in m]


def _host_cosines(q, model_path, arrays, layout):
    """Per host run (the simulator, the compiled model), the mean cosine of
    its outputs to ONNX Runtime's float ones over ``arrays``."""
    ref = ort_session(model_path)
    name = ref.get_inputs()[0].name
    found = []
    for target in (None, "compiler"):
        assert q.init_runtime(target=target) == 0
        cos = []
        for x, fed in arrays:
            got = q.inference([x], data_format=layout)[0]
            cos.append(output_cosine(got, ref.run(None, {name: fed})[0]))
        found.append(float(np.mean(cos)))
    return found


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_an_int8_build_says_how_close_it_comes_on_its_calibration_samples(platform, tmp_path, log, errors):
    import cv2

    ds = _tiny_dataset(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=True, dataset=ds) == 0
        [said] = _said(log)
        assert "on 4 of its calibration sample(s)" in said and "top-1 agreement 4 of 4" in said, said
        assert _warned(errors) == []
        cosine, agreed, count = q.qelv_base.build_fidelity
        assert (agreed, count) == (4, 4) and cosine >= FIDELITY_BOUND
        assert "cosine {:.4f}".format(cosine) in said
        assert any(stage == "self-check" for stage, _ in q.qelv_base.build_stages)
        # The first four lines of the dataset, as ONNX Runtime takes them.
        arrays = []
        for line in open(ds).read().split()[:4]:
            rgb = cv2.cvtColor(cv2.imread(str(tmp_path / line)), cv2.COLOR_BGR2RGB)
            x = rgb[None].astype(np.float32)
            arrays.append((x, ((x - 127.5) / 127.5).transpose(0, 3, 1, 2).astype(np.float32)))
        for host in _host_cosines(q, str(tmp_path / "tiny_cnn.onnx"), arrays, "nhwc"):
            assert abs(host - cosine) < 2e-3, (host, cosine)
    finally:
        q.release()


@pytest.mark.parametrize("platform, remedy", [("zq1530", "proposal=True"), ("zv0710", "'name: int16'")])
@pytest.mark.parametrize("outlier, strays", [(20000.0, True), (1.0, False)])
def test_an_int8_build_that_strays_warns_with_the_figure_and_the_chips_remedy(platform, remedy, outlier, strays,
                                                                           tmp_path, log, errors):
    path = _residual_rms_norm(str(tmp_path / "m.onnx"))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_dataset(tmp_path, outlier)) == 0
        cosine = q.qelv_base.build_fidelity[0]
        # Both host runs come where the build says, beside ONNX Runtime.
        arrays = [(_sample(i, outlier), _sample(i, outlier)) for i in range(4)]
        for host in _host_cosines(q, path, arrays, "nchw"):
            assert abs(host - cosine) < 2e-3, (host, cosine)
    finally:
        q.release()
    warned, said = _warned(errors), _said(log)
    if not strays:
        assert warned == [] and len(said) == 1 and cosine >= FIDELITY_BOUND, (warned, said)
        return
    [warned] = warned
    assert said == [] and cosine < FIDELITY_BOUND
    assert "cosine {:.4f} to the float model on 4 of its calibration sample(s)".format(cosine) in warned, warned
    assert "below {}".format(FIDELITY_BOUND) in warned and remedy in warned, warned
    # zv0710 keeps no layer in float16: its advisor makes no proposal.
    assert ("proposal=True" in warned) is (platform == "zq1530"), warned


@pytest.mark.parametrize("float16", [False, True])
def test_hybrid_step_2_says_how_close_it_comes(float16, tmp_path, log, errors):
    import cv2

    ds = _tiny_dataset(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        assert q.hybrid_quantization_step1(ds, output_path=str(tmp_path)) == 0
        convs = [n.output[0] for n in q.qelv_base.ir.model.graph.node if n.op_type == "Conv"]
    finally:
        q.release()
    assert _said(log) == []
    stem = str(tmp_path / "tiny_cnn")
    if float16:
        # A layer kept in float16: the table converts between types. Step 2
        # runs its check on the simulator (one sample), as the model runs.
        with open(stem + ".quantization.cfg") as f:
            cfg = f.read()
        assert cfg.startswith("custom_quantize_layers: {}\n")
        with open(stem + ".quantization.cfg", "w") as f:
            f.write("custom_quantize_layers:\n    {}: float16\n".format(convs[1]) + cfg.split("\n", 1)[1])
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        [said] = _said(log)
        assert "The hybrid model comes to cosine" in said and "(hybrid step 2," in said, said
        count = 1
        assert "top-1 agreement 1 of 1" in said, said
        cosine = q.qelv_base.build_fidelity[0]
        arrays = []
        for line in open(ds).read().split()[:count]:
            x = cv2.cvtColor(cv2.imread(str(tmp_path / line)), cv2.COLOR_BGR2RGB)[None].astype(np.float32)
            arrays.append((x, ((x - 127.5) / 127.5).transpose(0, 3, 1, 2).astype(np.float32)))
        for host in _host_cosines(q, str(tmp_path / "tiny_cnn.onnx"), arrays, "nhwc"):
            assert abs(host - cosine) < 2e-3, (host, cosine)
    finally:
        q.release()


@pytest.mark.parametrize("case, refused", [
    ("sound", None),
    ("missing list", "Dataset file {list} not found!"),
    ("missing sample", "The line 2 of the dataset '{list}' names the file '{gone}'"),
    ("not an image", "The line 1 of the dataset '{list}' names the file '{bad}'"),
    ("not a path", "The dataset 3 must be the path of a dataset list file!"),
])
def test_a_float_build_reads_its_dataset_or_refuses_it_naming_the_file_and_line(case, refused, tmp_path, errors):
    ds = _tiny_dataset(tmp_path)
    listed = str(tmp_path / "list.txt")
    gone, bad = str(tmp_path / "gone.png"), str(tmp_path / "bad.png")
    with open(bad, "w") as f:
        f.write("no image\n")
    lines = {"sound": ["sample_0.png", "sample_1.png"], "missing sample": ["sample_0.png", gone],
             "not an image": [bad, "sample_1.png"]}
    if case in lines:
        with open(listed, "w") as f:
            f.write("\n".join(lines[case]) + "\n")
    dataset = {"missing list": str(tmp_path / "nonexistent.txt"), "not a path": 3}.get(case, listed)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=False, dataset=dataset) == (0 if refused is None else -1)
    finally:
        q.release()
    said = [m for lv, m in errors if lv == "e"]
    if refused is None:
        assert said == [] and os.path.exists(ds)
        return
    want = refused.format(list=dataset, gone=gone, bad=bad)
    assert any(want in m for m in said), said


def _grouped_conv(path, channels, groups):
    from onnx import TensorProto, helper, numpy_helper
    import onnx

    w = np.random.default_rng(0).normal(0, 0.1, (channels, channels // groups, 3, 3)).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["y"], group=groups, pads=[1, 1, 1, 1], name="grouped")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 16, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, channels, 16, 16])],
        [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("groups, told", [
    (1, False),
    (4, False),     # dense, 4x its own weights: not more than 4x
    (8, True),
    (16, True),
    (128, False),   # depthwise: stored as it is
])
def test_a_build_says_where_it_stores_a_grouped_convolution_dense(groups, told, tmp_path, log):
    path = _grouped_conv(str(tmp_path / "g.onnx"), 128, groups)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        size = len(q.qelv_base.qelv_model)
    finally:
        q.release()
    said = [m for lv, m in log.records if "stored dense" in m]
    if not told:
        assert said == []
        return
    own = 128 * 128 // groups * 9
    assert said == ["1 grouped convolution(s) are stored dense in the compiled model (as one of one group, zeros "
                    "outside the groups): {:,} weights for their own {:,} ({:.1f}x): 'grouped' ({} groups).".format(
                        own * groups, own, float(groups), groups)], said
    # What the line says is what the model holds: float16 weights of the
    # dense layer.
    assert size > own * groups * 2


def test_the_check_keeps_within_its_share_of_the_builds_time(tmp_path, log, monkeypatch):
    """With no time to spare the check runs its first sample alone."""
    from qelv.api import build_measure

    monkeypatch.setattr(build_measure, "CHECK_SHARE", 0.0)
    ds = _tiny_dataset(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=True, dataset=ds) == 0
        assert q.qelv_base.build_fidelity[1:] == (1, 1)
    finally:
        q.release()
    [said] = _said(log)
    assert "on 1 of its calibration sample(s)" in said and "top-1 agreement 1 of 1" in said, said


@pytest.mark.parametrize("ops, target, hybrid, remedy, section", [
    (["Conv", "Relu"], "v2", False, "proposal=True", "Quantising a mobile network"),
    (["MatMul", "cxSoftmax13", "MatMul"], "v2", False, "proposal=True", "Quantising a transformer"),
    (["MatMul", "cxLayerNorm"], "v2", False, "proposal=True", "Quantising a transformer"),
    (["MatMul", "Softmax"], "v2", False, "proposal=True", "Quantising a transformer"),
    (["MatMul", "Softmax"], "t3", False, "'name: int16'", None),
    (["MatMul", "Softmax"], "v2", True, "'name: float16'", None),
])
def test_the_remedy_names_the_readme_section_of_the_models_kind(ops, target, hybrid, remedy, section):
    from types import SimpleNamespace

    from onnx import helper

    from qelv.api.build_measure import BuildMeasure

    nodes = [helper.make_node(op, ["t%d" % k], ["t%d" % (k + 1)]) for k, op in enumerate(ops)]
    host = SimpleNamespace(ir=SimpleNamespace(npu_target=target, model=SimpleNamespace(
        graph=SimpleNamespace(node=nodes))), hybrid_model_flag=hybrid)
    text = BuildMeasure._fidelity_remedy(host)
    assert remedy in text, text
    if section is not None:
        assert "see the README: {})".format(section) in text, text
