"""A quantising build and hybrid step 2 say how close their model comes to
the float model on the samples that a long enough dataset list keeps out of
the calibration (else on its first calibration samples), in one line that
the default level shows; below the bound they warn with the remedy that the
chip takes. The figure is the one that both host runs give beside ONNX
Runtime's float model on those samples. A float build given a dataset reads it as a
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
from qelv.api.build_measure import FIDELITY_BOUND, output_cosine, spread_floor, student_t_95  # noqa: E402
from qelv.api.qelv_log import _NOTE  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


TINY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")
NORM = {"mean_values": [[127.5] * 3], "std_values": [[127.5] * 3]}


def _tiny_dataset(tmp_path):
    for name in os.listdir(TINY):
        shutil.copy(os.path.join(TINY, name), tmp_path / name)
    return str(tmp_path / "dataset.txt")


def _tiny_inputs(folder, count):
    """The first ``count`` lines of tiny_cnn's dataset in ``folder``: (the
    RGB pixels that the session takes, in NHWC; the normalised NCHW array
    that ONNX Runtime takes)."""
    import cv2

    arrays = []
    for line in open(os.path.join(folder, "dataset.txt")).read().split()[:count]:
        x = cv2.cvtColor(cv2.imread(os.path.join(folder, line)), cv2.COLOR_BGR2RGB)[None].astype(np.float32)
        arrays.append((x, ((x - 127.5) / 127.5).transpose(0, 3, 1, 2).astype(np.float32)))
    return arrays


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
    # zv0710 keeps no layer in float16: its advisor makes no proposal, and
    # int16 for the tensors that stray is not known to help there.
    assert ("proposal=True" in warned) is (platform == "zq1530"), warned
    assert ("on this generation that may not help" in warned) is (platform == "zv0710"), warned


def _two_outputs(path):
    """The residual RMS norm of ``_residual_rms_norm`` (output 'y', which an
    outlying token wipes) that gives its projection 'h' out too (whose
    cosine the outlier carries)."""
    import onnx
    from onnx import TensorProto, helper

    model = onnx.load(_residual_rms_norm(path))
    model.graph.output.append(helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, 16, 64]))
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_a_model_of_several_outputs_is_told_by_the_output_that_strays_most(platform, tmp_path, log, errors):
    """Of 'y' (wiped by the outlier: both host runs come to a cosine far
    below the bound beside ONNX Runtime) and 'h' (near 1), the line names
    'y' with its figure and warns."""
    path = _two_outputs(str(tmp_path / "m.onnx"))
    arrays = [_sample(i, 20000.0) for i in range(4)]
    ref = ort_session(path)
    want = [dict(zip(("y", "h"), ref.run(["y", "h"], {"x": x}))) for x in arrays]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_dataset(tmp_path, 20000.0)) == 0
        cosine = q.qelv_base.build_fidelity[0]
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got = [dict(zip(q.qelv_base.ir.outputs, q.inference([x], data_format="nchw"))) for x in arrays]
            host = {o: float(np.mean([output_cosine(g[o], w[o]) for g, w in zip(got, want)])) for o in ("y", "h")}
            assert host["h"] >= FIDELITY_BOUND > host["y"] and abs(host["y"] - cosine) < 2e-3, (target, host, cosine)
    finally:
        q.release()
    [warned] = _warned(errors)
    assert _said(log) == [] and "cosine {:.4f} of output 'y' to the float model".format(cosine) in warned, warned


@pytest.mark.parametrize("float16", [False, True])
def test_hybrid_step_2_says_how_close_it_comes(float16, tmp_path, log, errors):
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
        # runs its check on the simulator, as the model runs, on as many
        # samples as a build checks.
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
        count = 4
        assert "on 4 of its calibration sample(s)" in said and "top-1 agreement 4 of 4" in said, said
        cosine = q.qelv_base.build_fidelity[0]
        arrays = _tiny_inputs(tmp_path, count)
        for host in _host_cosines(q, str(tmp_path / "tiny_cnn.onnx"), arrays, "nhwc"):
            assert abs(host - cosine) < 2e-3, (host, cosine)
    finally:
        q.release()


@pytest.mark.parametrize("case, refused", [
    ("sound", None),
    ("missing list", "Dataset file {list} not found!"),
    ("missing sample", "The line 2 of the dataset '{list}' names the file '{gone}'"),
    ("not an image", "The line 1 of the dataset '{list}' names the file '{bad}'"),
    ("not a path", "Invalid type of dataset: 3 is an integer (int), where build's dataset takes a path or None!"),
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


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_the_check_runs_as_many_samples_however_slow_the_machine(platform, tmp_path, log, monkeypatch):
    """A clock that moves a minute at every look (a slow or loaded machine):
    the check still runs its 4 samples, as it does on a fast one."""
    from types import SimpleNamespace

    from qelv.api import build_measure

    ds = _tiny_dataset(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        clock = iter(range(0, 10 ** 9, 60))
        monkeypatch.setattr(build_measure, "time", SimpleNamespace(perf_counter=lambda: float(next(clock))))
        assert q.build(do_quantization=True, dataset=ds) == 0
        assert q.qelv_base.build_fidelity[1:] == (4, 4)
    finally:
        q.release()
    [said] = _said(log)
    assert "on 4 of its calibration sample(s)" in said and "top-1 agreement 4 of 4" in said, said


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


def _listed(tmp_path, arrays, name="ds.txt"):
    """A dataset list of one .npy a line, named relative to the list."""
    with open(tmp_path / name, "w") as f:
        for i, x in enumerate(arrays):
            np.save(tmp_path / "{}_{}.npy".format(name, i), x)
            f.write("{}_{}.npy\n".format(name, i))
    return str(tmp_path / name)


def _table_ranges(q):
    return {k: (list(v.get("min") or []), list(v.get("max") or [])) for k, v in
            q.qelv_base.quantizer.quant_tab.items()}


def _attention_gelu(path):
    """One attention head (``_attention``, a mask of -30) whose output 'y'
    goes through the exact GELU, x * (1 + erf(x / sqrt(2))) / 2."""
    from onnx import helper, numpy_helper
    import onnx

    from test_int8_wiped_steps import _attention

    model = onnx.load(_attention(path, -30.0))
    graph = model.graph
    for node in graph.node:
        node.output[:] = ["y0" if o == "y" else o for o in node.output]
    graph.node.extend([helper.make_node("Div", ["y0", "root2"], ["d"]), helper.make_node("Erf", ["d"], ["e"]),
                       helper.make_node("Add", ["e", "one"], ["e1"]), helper.make_node("Mul", ["y0", "e1"], ["m"]),
                       helper.make_node("Mul", ["m", "half_"], ["y"])])
    graph.initializer.extend([numpy_helper.from_array(np.array(v, np.float32), n) for v, n in
                              [(np.sqrt(2.0), "root2"), (1.0, "one"), (0.5, "half_")]])
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zq1410"])
@pytest.mark.parametrize("lines, held", [(16, True), (12, False)])
def test_the_check_runs_on_samples_kept_out_of_calibration_and_as_many_on_every_chip(platform, lines, held,
                                                                                    tmp_path, log, errors):
    """An attention head and a GELU (an operator of our own on every chip
    once fused): a dataset of 16 lines calibrates on its first 12 and is
    checked on its last 4; one of 12 calibrates on all and is checked on
    its first 4, and says so. The last line lies 8 times past the others,
    so that the figure of the last four is no other four's."""
    from test_int8_wiped_steps import TOKENS, WIDTH

    path = _attention_gelu(str(tmp_path / "att.onnx"))
    rng = np.random.default_rng(1)
    arrays = [rng.standard_normal((1, TOKENS, WIDTH)).astype(np.float32) for _ in range(lines)]
    if held:
        arrays[-1] = arrays[-1] * np.float32(8.0)
    ranges = []
    for dataset in (_listed(tmp_path, arrays), _listed(tmp_path, arrays[:12], "first.txt")):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
            assert q.build(do_quantization=True, dataset=dataset) == 0
            ranges.append(_table_ranges(q))
            if len(ranges) > 1:
                break
            [said] = _said(log) + _warned(errors)
            cosine, _, count = q.qelv_base.build_fidelity
            checked = arrays[-4:] if held else arrays[:4]
            for host in _host_cosines(q, path, [(x, x) for x in checked], "nchw"):
                assert abs(host - cosine) < 2e-3, (host, cosine)
        finally:
            q.release()
    assert count == 4, said
    if held:
        assert "on 4 sample(s) that the table was not calibrated on (the dataset's last)" in said, said
    else:
        assert "on 4 of its calibration sample(s) (the table was set on them" in said, said
    # The table of 16 lines is the one of their first 12.
    assert ranges[0] == ranges[1]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("model", ["attention and GELU", "linear scores"])
def test_the_check_takes_the_float_outputs_of_its_held_out_samples_from_the_calibration(platform, model, tmp_path,
                                                                                       log, errors, monkeypatch):
    """The calibration's own layers run the held-out samples once the
    table is set: the check makes no float model of its own (neither an ONNX
    Runtime session nor a simulator of an empty table) and its figures are
    those of a float run of the whole graph on the same samples. (The GELU
    is an operator of our own: its model runs on the simulator.)"""
    from test_int8_wiped_steps import TOKENS, WIDTH

    from qelv.api.build_measure import BuildMeasure

    if model == "linear scores":
        path, shape = _embedding_model(str(tmp_path / "head.onnx"), "scores"), (1, 8)
    else:
        path, shape = _attention_gelu(str(tmp_path / "att.onnx")), (1, TOKENS, WIDTH)
    rng = np.random.default_rng(4)
    arrays = [rng.standard_normal(shape).astype(np.float32) * np.float32(k % 3 - 1.5) for k in range(25)]
    floats = []
    qdq, simulated = BuildMeasure._qdq_outputs, BuildMeasure._simulated_outputs

    def qdq_outputs(self, samples, table):
        floats.append(not table)
        return qdq(self, samples, table)

    def simulated_outputs(self, samples, table, as_compiled):
        floats.append(not table)
        return simulated(self, samples, table, as_compiled)

    monkeypatch.setattr(BuildMeasure, "_qdq_outputs", qdq_outputs)
    monkeypatch.setattr(BuildMeasure, "_simulated_outputs", simulated_outputs)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_listed(tmp_path, arrays)) == 0
        assert floats == [False]
        taken = q.qelv_base.build_figures
        assert q.qelv_base.build_fidelity[2] == 5
        # The same check with a float run of the graph for its reference.
        q.qelv_base.quantizer.held_out_outputs = None
        q.qelv_base._measure_build()
        assert floats == [False, False, True]
        run = q.qelv_base.build_figures
    finally:
        q.release()
    assert sorted(taken) == sorted(run)
    for key, value in run.items():
        assert taken[key] == pytest.approx(value, rel=1e-6, abs=1e-6), key
    assert len(_said(log) + _warned(errors)) == 2


@pytest.mark.parametrize("case", ["a build", "an expanded batch", "inputs converted from YUV", "hybrid step 1"])
def test_the_held_out_samples_run_through_the_calibration_only_where_the_check_runs(case, tmp_path, log, errors,
                                                                                   monkeypatch):
    """The calibration's layers run its held-out samples for the check
    alone: not in a build whose check does not run (a batch expanded past
    the samples', inputs converted from YUV) nor in hybrid step 1, which
    has no check (step 2 makes its own quantiser)."""
    import cv2

    from qelv.api.quantizer import Quantizer

    rng = np.random.default_rng(6)
    for k in range(20):
        cv2.imwrite(str(tmp_path / "p{}.png".format(k)), rng.integers(0, 256, (32, 32, 3), dtype=np.uint8))
    with open(tmp_path / "dataset.txt", "w") as f:
        f.write("".join("p{}.png\n".format(k) for k in range(20)))
    shutil.copy(os.path.join(TINY, "tiny_cnn.onnx"), tmp_path / "tiny_cnn.onnx")
    passes = []
    walk = Quantizer._calibration_pass

    def calibration_pass(self, ir_layers, sessions, input_paths, *args, **kwargs):
        passes.append((args[3], len(input_paths)))
        return walk(self, ir_layers, sessions, input_paths, *args, **kwargs)

    monkeypatch.setattr(Quantizer, "_calibration_pass", calibration_pass)
    monkeypatch.chdir(tmp_path)
    q = QELV(verbose=False)
    try:
        yuv = {"inputs_yuv_fmt": ["nv12"]} if case.endswith("YUV") else {}
        assert q.config(target_platform="zq1530", **NORM, **yuv) == 0
        assert q.load_onnx("tiny_cnn.onnx") == 0
        if case == "hybrid step 1":
            os.makedirs("hybrid")
            assert q.hybrid_quantization_step1("dataset.txt", output_path="hybrid") == 0
        else:
            assert q.build(do_quantization=True, dataset="dataset.txt",
                           expand_batch_size=2 if case == "an expanded batch" else -1) == 0
        held = q.qelv_base.quantizer.held_out_outputs
        checked = getattr(q.qelv_base, "build_fidelity", None)
    finally:
        q.release()
    assert [m for lv, m in errors if lv == "e"] == []
    ran = [count for desc, count in passes if desc == "Held out"]
    if case == "a build":
        assert ran == [4] and checked[2] == 4 and len(held[1]) == 4
    else:
        assert ran == [] and held is None and checked is None, (ran, held, checked)


def _score_model(path, first):
    """A score of one value: the dot product of 8 inputs, the first of about
    ``first`` (weighed 5 / ``first``) beside seven small ones (weighed 1)."""
    from onnx import TensorProto, helper, numpy_helper
    import onnx

    w = np.array([[5.0 / first]] + [[1.0]] * 7, np.float32)
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["score"], name="score")], "score",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("score", TensorProto.FLOAT, [1, 1])],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("first, strays", [(1000.0, True), (10.0, False)])
def test_a_score_of_one_value_is_measured_across_the_samples(platform, first, strays, tmp_path, log, errors):
    """The small inputs sum to -3..3 and the scores to 2..8: beside a first
    input of 1000 the int8 steps take the small ones to 0 and every score
    comes out about 5, of the float model's sign (the cosine of each
    sample's one value is 1)."""
    path = _score_model(str(tmp_path / "score.onnx"), first)
    arrays = []
    for total in (3.0, -3.0, 2.4, -2.1):
        x = np.full((1, 8), total / 7, np.float32)
        x[0, 0] = first
        arrays.append(x)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_listed(tmp_path, arrays)) == 0
        # What both host runs lose beside ONNX Runtime, across the samples.
        ref = ort_session(path)
        want = np.concatenate([ref.run(None, {"x": x})[0].ravel() for x in arrays]).astype(np.float64)
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got = np.concatenate([np.ravel(q.inference([x], data_format="nchw")[0]) for x in arrays])
            relative = float(np.linalg.norm(got - want) / np.linalg.norm(want))
            assert abs(relative - q.qelv_base.build_figures["relative"]) < 0.01, (target, got, want)
        relative = q.qelv_base.build_figures["relative"]
    finally:
        q.release()
    warned, said = _warned(errors), _said(log)
    if strays:
        [warned] = warned
        assert said == [] and "relative error {:.4f}".format(relative) in warned, warned
        assert "across the values of 4 of its calibration sample(s)" in warned, warned
    else:
        assert warned == [] and len(said) == 1, (warned, said)


def _figure_case(case):
    """(quantised, float) outputs of 4 samples of a case of
    ``test_the_figure_sees_what_each_kind_of_output_loses``."""
    rng = np.random.default_rng(7)
    if case.startswith("token logits"):
        # A language model's head: 10,000 logits a position about a common
        # offset of -50.
        want = [-50 + rng.normal(0, 1, (1, 2, 10000)) for _ in range(4)]
        if case.endswith("lost"):
            return [-50 + rng.normal(0, 1, w.shape) for w in want], want
        return [w + rng.normal(0, 0.01, w.shape) for w in want], want
    if case.startswith("two logits"):
        want = [np.array([[2.0, -2.0]]), np.array([[-1.5, 1.5]]), np.array([[1.0, -1.2]]), np.array([[-2.0, 2.2]])]
        got = [w.copy() for w in want]
        if case.endswith("flipped"):
            got[0] = got[0][:, ::-1].copy()
        return got, want
    if case.startswith("box"):
        want = [np.array([[10.0, 20.0, 30.0, 40.0]]) + k for k in range(4)]
        if case.endswith("offset"):
            return [w + 0.1 for w in want], want
        # "box scaled" by 1.5, "box x1.19" by 1.19 (a relative error of 0.19)
        factor = 1.5 if case.endswith("scaled") else float(case.split(" x")[1])
        return [w * factor for w in want], want
    want = [rng.normal(0, 3, (1, 1000)) for _ in range(4)]
    return [w + rng.normal(0, 0.05, w.shape) for w in want], want


@pytest.mark.parametrize("case, held, raw_held", [
    ("token logits lost", False, True),     # the raw cosine is the common offset's
    ("token logits kept", True, True),
    ("two logits flipped", False, False),
    ("two logits kept", True, True),
    ("box scaled", False, True),            # its cosine is 1 across the samples
    ("box x1.19", True, True),              # a relative error on either side of the bound's 0.2
    ("box x1.21", False, True),
    ("box offset", True, True),
    ("class scores", True, True),
])
def test_the_figure_sees_what_each_kind_of_output_loses(case, held, raw_held):
    from qelv.api.build_measure import output_figures

    got, want = _figure_case(case)
    figures = output_figures(got, want)
    assert (figures["held"] >= FIDELITY_BOUND) is held, figures
    assert (figures["cosine"] >= FIDELITY_BOUND) is raw_held, figures
    if case.startswith("token"):
        rows = np.concatenate([w.reshape(-1, 10000) for w in want]).argmax(axis=1)
        ranked = np.argsort(-np.concatenate([g.reshape(-1, 10000) for g in got]), axis=1)
        assert figures["rows"] == 8 and figures["top1"] == int(np.sum(ranked[:, 0] == rows))
        assert figures["top5"] == int(np.sum((ranked[:, :5] == rows[:, None]).any(axis=1)))


@pytest.mark.parametrize("figure, warns", [(0.9801, False), (0.98, False), (0.9799, True), (0.95, True)])
def test_the_bound_of_the_check_holds_on_both_sides(figure, warns, log, errors, monkeypatch):
    """The line at the bound of 0.98 itself and above it is a note, below it
    a warning: one built model, its figure set on either side."""
    from types import SimpleNamespace

    from qelv.api.build_measure import BuildMeasure

    host = SimpleNamespace(build_stages=[], args=SimpleNamespace(quantized_dtype="asymmetric_quantized-8"),
                           ir=SimpleNamespace(npu_target="v2", model=SimpleNamespace(graph=SimpleNamespace(node=[]))))
    host._quantised_kind = lambda: "int8"
    host._fidelity_remedy = lambda: BuildMeasure._fidelity_remedy(host)
    host._measured_fidelity = lambda samples, reference: (
        {"cosine": figure, "lowest": figure, "held": figure}, None, 4, True)
    BuildMeasure._measure_build(host)
    assert len(_warned(errors)) == int(warns) and len(_said(log)) == int(not warns)
    assert host.build_fidelity == (figure, None, 4)


@pytest.mark.parametrize("figures, short", [
    ({"cosine": 0.9992, "lowest": 0.9988, "centred": 0.5093, "top1": 0, "rows": 4},
     "centred cosine 0.5093; top-1 agreement 0 of 4) (build), its centred cosine below 0.98 "),
    ({"cosine": 0.9950, "lowest": 0.9950, "relative": 0.25},
     "relative error 0.2500 (build), its relative error above 0.20 "),
    ({"cosine": 0.9000, "lowest": 0.8000}, "(lowest 0.8000) (build), below 0.98! "),
])
def test_a_warning_names_the_figure_that_fell_short(figures, short, errors):
    """The raw cosine of logits or of a few scores can stand above the bound
    while what the user meets does not: the warning says which figure is
    below it."""
    from types import SimpleNamespace

    from qelv.api.build_measure import BuildMeasure

    held = min([figures["cosine"], figures.get("centred", 1.0), 1.0 - figures.get("relative", 0.0) ** 2 / 2])
    host = SimpleNamespace(build_stages=[], args=SimpleNamespace(quantized_dtype="asymmetric_quantized-8"),
                           ir=SimpleNamespace(npu_target="v2", model=SimpleNamespace(graph=SimpleNamespace(node=[]))))
    host._quantised_kind = lambda: "int8"
    host._fidelity_remedy = lambda: BuildMeasure._fidelity_remedy(host)
    host._measured_fidelity = lambda samples, reference: (dict(figures, held=held), None, 4, True)
    BuildMeasure._measure_build(host)
    [warned] = _warned(errors)
    assert short in warned, warned


def _offset_scores(work):
    """``self_check_held_out.make``'s form of a classifier whose 1,000
    scores lie within 0.1 of -50: a linear head of 16 features (its bias
    -50) on the int8 grid of [-50.3, 0] (0.2 a step), which keeps their
    common offset, which their raw cosine stands on, and little of what
    tells the classes apart. The model, its list's 20 samples and 8
    further ones, no image channels."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    path = os.path.join(work, "scores.onnx")
    rng = np.random.default_rng(3)
    head = (rng.standard_normal((16, 1000)) * 0.025).astype(np.float32)
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "head"], ["h"]),
                               helper.make_node("Add", ["h", "offset"], ["scores"])], "scores",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                              [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 1000])],
                              [numpy_helper.from_array(head, "head"),
                               numpy_helper.from_array(np.array([-50.0], np.float32), "offset")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    samples = [[np.clip(rng.standard_normal((1, 16)), -3.0, 3.0).astype(np.float32)] for _ in range(28)]
    return path, samples[:20], samples[20:], None


def test_the_held_out_bench_reads_the_centred_cosine_of_class_scores(monkeypatch, capsys):
    """bench/self_check_held_out.py, whose rows the bench README gives, on
    a small classifier: its further inputs' least figure is their centred
    cosine, below the bound where the raw cosine is near 1, and the build
    warned of it too ("agrees")."""
    import re

    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
    import self_check_held_out as bench

    monkeypatch.setattr(bench, "make", lambda name, work: _offset_scores(work))
    bench.measure("scores", ["zq1530"])
    [line] = [n for n in capsys.readouterr().out.splitlines() if "further 8 inputs" in n]
    raw = float(re.search(r"mean ([0-9.]+)", line).group(1))
    centred = float(re.search(r"centred ([0-9.]+)", line).group(1))
    least = float(re.search(r"least ([0-9.]+)", line).group(1))
    assert raw >= FIDELITY_BOUND > centred and least == centred, line
    assert "below; the build warned (agrees)" in line, line


def test_the_held_out_bench_holds_out_every_line_once_over_its_rotations(monkeypatch):
    """bench/self_check_held_out.py's rotations of a list of 20 lines and 8
    further ones: 7 ways, each holding out 4 lines that neither its
    calibration nor its further inputs hold, every line held out once, the
    list 20 lines and the further inputs 8 each time; an 8th refused, and its
    command line takes rotations=7 and peer."""
    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
    import self_check_held_out as bench

    lines = list(range(1, 29))
    held = []
    for k in range(7):
        listed, further, first, last = bench.rotation(lines[:20], lines[20:], k)
        assert listed[16:] == list(range(first, last + 1)) and len(listed) == 20 and len(further) == 8, k
        assert sorted(listed + further) == lines, k
        held += listed[16:]
    assert sorted(held) == lines
    with pytest.raises(ValueError, match="at most 7"):
        bench.rotation(lines[:20], lines[20:], 7)
    words = ["cross-encoder", "platforms=zq1530", "rotations=7", "peer"]
    assert bench.arguments(words) == words


def _hybrid_files(tmp_path, platform, int16=False, model=None):
    """Step 1 of tiny_cnn (or of ``model``, a network in ``tmp_path`` beside
    its 'dataset.txt' of arrays) on ``platform`` from the dataset's own
    folder (the list named relatively, as a user types it), its files in
    ``hybrid``; with ``int16`` every int8 layer output of the configuration
    is given int16.
    The stem of the files."""
    if model is None:
        _tiny_dataset(tmp_path)
    os.makedirs(tmp_path / "hybrid")
    here = os.getcwd()
    os.chdir(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, **({} if model else NORM)) == 0
        assert q.load_onnx(model or "tiny_cnn.onnx") == 0
        assert q.hybrid_quantization_step1("dataset.txt", output_path="hybrid") == 0
        table = q.qelv_base.quantizer.quant_tab
        names = [o for n in q.qelv_base.ir.model.graph.node for o in n.output
                 if table.get(o, {}).get("dtype") == "int8"]
    finally:
        q.release()
        os.chdir(here)
    stem = str(tmp_path / "hybrid" / os.path.splitext(model or "tiny_cnn.onnx")[0])
    if int16:
        with open(stem + ".quantization.cfg") as f:
            cfg = f.read()
        with open(stem + ".quantization.cfg", "w") as f:
            f.write("custom_quantize_layers:\n" + "".join("    {}: int16\n".format(n) for n in names)
                    + cfg.split("\n", 1)[1])
    return stem


@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("int16", [False, True])
def test_hybrid_step_2_measures_on_its_chip_from_any_working_folder(platform, int16, tmp_path, log, errors,
                                                                    monkeypatch):
    """The table of step 1 (or every tensor in int16); step 2 runs in
    another folder than step 1 did. Its figure is the one that both host
    runs of its model give."""
    from qelv.api import simulator
    from qelv.base.from_compiler.TargetDescription import GENERATIONS

    stem = _hybrid_files(tmp_path, platform, int16=int16)
    os.makedirs(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path / "elsewhere")
    # The generation that each simulator of the check runs.
    ran, made = [], simulator.Simulator.__init__

    def recorded(self, *args, **kwargs):
        made(self, *args, **kwargs)
        ran.append(self.generation)
    monkeypatch.setattr(simulator.Simulator, "__init__", recorded)
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        chip = GENERATIONS[q.qelv_base.npu_target]["code"]
        assert ran and set(ran) == {chip}, (ran, chip)
        assert [m for lv, m in errors if lv == "e"] == []
        [said] = _said(log)
        assert "on 4 of its calibration sample(s)" in said, said
        cosine = q.qelv_base.build_fidelity[0]
        arrays = _tiny_inputs(tmp_path, 4)
        for host in _host_cosines(q, str(tmp_path / "tiny_cnn.onnx"), arrays, "nhwc"):
            assert abs(host - cosine) < 2e-4, (host, cosine)
    finally:
        q.release()


def _small_channel_conv(folder):
    """A Relu and a 1 x 1 convolution of 16 channels, one of whose weights
    and bias are 10^4 times smaller than the others' (a channel that a
    network's folded batch norm all but shuts), in ``folder`` beside a
    'dataset.txt' of 8 inputs. The model's name; its inputs (NCHW)."""
    from onnx import TensorProto, helper, numpy_helper
    import onnx

    rng = np.random.default_rng(0)
    w = rng.normal(0, 10, (16, 16, 1, 1)).astype(np.float32)
    b = rng.normal(0, 5, 16).astype(np.float32)
    w[4] *= 1e-4
    b[4] *= 1e-4
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Conv", ["r", "w", "b"], ["y"])], "shut",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, 16, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 16, 16])],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(folder / "shut.onnx"))
    arrays = [rng.standard_normal((1, 16, 16, 16)).astype(np.float32) for _ in range(8)]
    _listed(folder, [x.transpose(0, 2, 3, 1) for x in arrays], "dataset.txt")
    return "shut.onnx", arrays


@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zv0720"])
def test_hybrid_step_2_in_int16_measures_the_sums_that_its_chip_keeps(platform, tmp_path, log, errors,
                                                                      monkeypatch):
    """Every tensor in int16: the channel of small weights widens what the
    accumulator of zv0710 and zv0720 truncates, and the other channels'
    sums lose the bits (the model's cosine about 0.9992 there, 1.0000 on
    zq1530). Step 2's figure, run in another folder than step 1, is the
    one that both host runs give."""
    model, arrays = _small_channel_conv(tmp_path)
    stem = _hybrid_files(tmp_path, platform, int16=True, model=model)
    os.makedirs(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path / "elsewhere")
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        [said] = _said(log)
        assert "on 4 of its calibration sample(s)" in said, said
        cosine = q.qelv_base.build_fidelity[0]
        for host in _host_cosines(q, str(tmp_path / model), [(x, x) for x in arrays[:4]], "nchw"):
            assert abs(host - cosine) < 1e-4, (host, cosine)
    finally:
        q.release()


@pytest.mark.parametrize("lines, calibrated", [(1, 1), (7, 7), (8, 8), (16, 12), (40, 32), (200, 184)])
def test_a_calibration_set_of_fewer_samples_than_advised_is_told(lines, calibrated, tmp_path, log, errors):
    _tiny_dataset(tmp_path)
    listed = tmp_path / "few.txt"
    listed.write_text("".join("sample_{}.png\n".format(i % 8) for i in range(lines)))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zv0710", **NORM) == 0
        assert q.load_onnx(str(tmp_path / "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=True, dataset=str(listed)) == 0
    finally:
        q.release()
    told = [m for lv, m in errors if lv == "w" and "The calibration set holds" in m]
    [said] = _said(log)
    if calibrated >= 8:
        assert told == [], told
        if calibrated < lines:
            # A longer list holds a fifth of its lines out, up to 16.
            assert "on {} sample(s) that the table was not calibrated on".format(lines - calibrated) in said, said
            assert q.qelv_base.build_fidelity[2] == lines - calibrated
        else:
            assert "the list's 8 line(s) are too few to hold any out: a list of 16 lines or more holds its last 4 " \
                   "out of the calibration for the check" in said, said
        return
    assert told == ["The calibration set holds {} sample(s), fewer than the 8 that the README advises: a table set "
                    "by so few inputs may not hold new ones (give the dataset list at least 8 distinct real inputs "
                    "of the task).".format(calibrated)], told
    assert "on {} of its calibration sample(s) (the table was set on them".format(min(lines, 4)) in said, said
    assert "the list's {} line(s) are too few to hold any out".format(lines) in said, said


@pytest.mark.parametrize("case, told, level", [
    ("a list named from step 1's folder", "its dataset list 'dataset.txt' is not found from the working folder", "w"),
    ("a list removed since step 1", "dataset.txt' does not exist (moved or removed since the calibration)", "w"),
    ("an expanded batch", "The hybrid step 2's check against the float model does not run: its inputs are of an "
     "expanded batch", _NOTE),
])
def test_a_check_that_does_not_run_says_why_at_the_default_level(case, told, level, tmp_path, log, errors,
                                                                  monkeypatch):
    """Step 2 of files that name the list relative to step 1's working
    folder (as files written before step 1 recorded its absolute path do),
    run from another; of a list removed since; or of a build of an expanded
    batch."""
    import pickle

    from qelv.api.compiled_model import package_digests

    stem = _hybrid_files(tmp_path, "zq1530")
    with open(stem + ".data", "rb") as f:
        data = pickle.load(f)
    if case == "a list removed since step 1":
        os.remove(data["inputs_meta"]["dataset"])
    elif case.startswith("a list"):
        data["inputs_meta"]["dataset"] = "dataset.txt"
    else:
        data["expand_batch_size"] = 2
    # Sealed again, as step 1 would have written the file.
    data["digests"] = package_digests(data)
    with open(stem + ".data", "wb") as f:
        pickle.dump(data, f)
    os.makedirs(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path / "elsewhere")
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
        assert q.qelv_base.build_fidelity is None
    finally:
        q.release()
    assert [m for lv, m in errors if lv == "e"] == []
    said = [m for lv, m in (errors if level == "w" else log.records) if lv == level and "check against the float "
            "model does not run" in m]
    assert len(said) == 1 and told in said[0], said


def _spread_case(case):
    """(quantised, float) outputs of 4 samples of a case of
    ``test_a_figure_whose_spread_reaches_the_bound_warns``."""
    rng = np.random.default_rng(3)
    if case.startswith("scores"):
        # One score a sample of either sign, as a cross-encoder's; the
        # errors of each sample over the scores' size.
        want = [np.array([[v]]) for v in (6.0, -4.0, 5.0, -7.0)]
        errors = (0.02, 0.05, 0.1, 0.3) if case.endswith("one strays") else (0.02, -0.03, 0.02, -0.04)
        return [w + e * 6.0 for w, e in zip(want, errors)], want
    want = [rng.normal(0, 1, (1, 64, 32)) for _ in range(4)]
    noise = (0.05, 0.05, 0.05, 0.25) if case.endswith("one strays") else (0.05, 0.06, 0.05, 0.06)
    return [w + rng.normal(0, n, w.shape) for w, n in zip(want, noise)], want


@pytest.mark.parametrize("case, near", [
    ("scores, one strays", True),         # its figure above the bound, a sample below it
    ("scores, steady", False),
    ("hidden state, one strays", True),
    ("hidden state, steady", False),
])
@pytest.mark.parametrize("lines, more", [
    (20, "the list's 20 lines hold 4 out, a fifth of a longer one up to 16 (80 lines hold 16)"),
    (80, "the figure stands on the most that a list holds out (16)"),
    (None, "more held-out lines would tighten the figure"),
])
def test_a_figure_whose_spread_reaches_the_bound_warns(case, near, lines, more, log, errors):
    """4 held-out samples cannot tell 0.97 from 0.99: where a sample alone
    or the lower confidence bound of their mean lies below the bound while
    the figure holds it, the build warns, naming how many samples the figure
    stands on and what tightens it."""
    from types import SimpleNamespace

    from qelv.api.build_measure import BuildMeasure, output_figures
    from qelv.api.qelv_utils import held_out_count

    got, want = _spread_case(case)
    figures = output_figures(got, want)
    assert figures["held"] >= FIDELITY_BOUND, figures
    host = SimpleNamespace(build_stages=[], args=SimpleNamespace(quantized_dtype="asymmetric_quantized-8"),
                           ir=SimpleNamespace(npu_target="v2", model=SimpleNamespace(graph=SimpleNamespace(node=[]))))
    host._quantised_kind = lambda: "int8"
    host._fidelity_remedy = lambda: BuildMeasure._fidelity_remedy(host)

    def measured(samples, reference):
        host._check_lines = lines
        return figures, None, count, True

    count = held_out_count(lines) if lines else 4

    host._measured_fidelity = measured
    BuildMeasure._measure_build(host)
    warned = [m for lv, m in errors if lv == "w" and "model comes to cosine" in m]
    if not near:
        assert warned == [] and len(_said(log)) == 1, (warned, figures)
        return
    [warned] = warned
    assert _said(log) == [] and "lies within the figure's spread" in warned, warned
    assert "its lowest sample {:.4f}".format(min(figures["each"])) in warned, warned
    assert "below it, and {} sample(s) are too few to tell".format(count) in warned, warned
    assert more[0].upper() + more[1:] in warned or more in warned, warned


def _hidden_states(noises, seed=7):
    """(quantised, float) hidden states of one sample a noise level each:
    a level n gives a cosine near 1 - n^2 / 2."""
    rng = np.random.default_rng(seed)
    want = [rng.normal(0, 1, (1, 64, 32)) for _ in noises]
    return [w + rng.normal(0, n, w.shape) for w, n in zip(want, noises)], want


@pytest.mark.parametrize("noises, near", [
    ([0.1] * 15 + [0.24], False),   # 16 samples of mean 0.994, one of 0.97: the mean is sure
    ([0.12, 0.25] * 8, True),       # 16 samples of mean 0.98: its confidence bound lies below
    ([0.1] * 3 + [0.24], True),     # 4 samples, one of 0.97: too few to tell
])
def test_of_many_samples_a_low_one_alone_does_not_warn(noises, near):
    """The lowest of 16 held-out samples lies lower than the lowest of 4 for
    the same model: of more than 4 the mean's confidence bound alone
    decides."""
    from qelv.api.build_measure import near_bound, output_figures

    figures = output_figures(*_hidden_states(noises))
    assert figures["held"] >= FIDELITY_BOUND > min(figures["each"]), figures
    assert near_bound(figures) is near, figures


def test_an_output_whose_spread_reaches_the_bound_is_told_beside_a_closer_one():
    """Of two outputs, the one of the lower figure holds the bound with a
    tight spread, the other, higher, has a sample below it: the line reads
    the second."""
    from qelv.api.build_measure import output_figures, strayed_most

    figures = {"tight": output_figures(*_hidden_states([0.17] * 4)),
               "spread": output_figures(*_hidden_states([0.05, 0.05, 0.05, 0.23], seed=8))}
    assert FIDELITY_BOUND <= figures["tight"]["held"] < figures["spread"]["held"], figures
    assert strayed_most(figures) == "spread"
    figures["tight"] = output_figures(*_hidden_states([0.25] * 4))
    assert strayed_most(figures) == "tight"


def test_of_two_outputs_whose_spreads_reach_the_bound_the_line_reads_the_lower_bound():
    """Both outputs hold the bound and their confidence bounds lie below it:
    the line reads the one whose bound lies lower, here the one of the
    higher mean (a few samples far off)."""
    from qelv.api.build_measure import near_bound, output_figures, strayed_most

    figures = {"even": output_figures(*_hidden_states([0.11, 0.24] * 8)),
               "spread": output_figures(*_hidden_states([0.02] * 13 + [0.4] * 3))}
    assert all(near_bound(f) for f in figures.values()), figures
    assert figures["spread"]["floor"] < figures["even"]["floor"] < FIDELITY_BOUND, figures
    assert figures["spread"]["held"] > figures["even"]["held"] >= FIDELITY_BOUND, figures
    assert strayed_most(figures) == "spread"


@pytest.mark.parametrize("lines, held", [(12, 0), (15, 0), (16, 4), (24, 4), (25, 5), (80, 16), (1000, 16)])
def test_a_longer_list_holds_more_lines_out(lines, held):
    from qelv.api.qelv_utils import calibration_samples, held_out_count

    assert held_out_count(lines) == held
    assert len(calibration_samples([[str(k)] for k in range(lines)])) == lines - held


def _embedding_model(path, head):
    """x [1, 8] through a linear layer to 32 values, then a layer norm (an
    embedding), the mean of its 2 rows of 16 (a pooled hidden state), its
    last row (scores of 16 classes) or a soft-max (scores of 32)."""
    from onnx import TensorProto, helper, numpy_helper
    import onnx

    rng = np.random.default_rng(5)
    init = [numpy_helper.from_array(rng.normal(0, 1, (8, 32)).astype(np.float32), "w"),
            numpy_helper.from_array(rng.normal(0, 1, (32,)).astype(np.float32), "b")]
    nodes = [helper.make_node("MatMul", ["x", "w"], ["mm"]), helper.make_node("Add", ["mm", "b"], ["lin"])]
    if head == "embedding":
        # A layer norm as opset 12 writes it.
        init.append(numpy_helper.from_array(np.array(1e-5, np.float32), "eps"))
        nodes += [helper.make_node("ReduceMean", ["lin"], ["mean"], axes=[-1]),
                  helper.make_node("Sub", ["lin", "mean"], ["centred"]),
                  helper.make_node("Mul", ["centred", "centred"], ["square"]),
                  helper.make_node("ReduceMean", ["square"], ["var"], axes=[-1]),
                  helper.make_node("Add", ["var", "eps"], ["var_eps"]),
                  helper.make_node("Sqrt", ["var_eps"], ["std"]),
                  helper.make_node("Div", ["centred", "std"], ["y"])]
    elif head == "mean of rows":
        init.append(numpy_helper.from_array(np.array([2, 16], np.int64), "two"))
        nodes += [helper.make_node("Reshape", ["lin", "two"], ["rows"]),
                  helper.make_node("ReduceMean", ["rows"], ["y"], axes=[0], keepdims=1)]
    elif head == "last row":
        # A language model's last position, taken from its linear head.
        init += [numpy_helper.from_array(np.array([2, 16], np.int64), "two"),
                 numpy_helper.from_array(np.array([1], np.int64), "one"),
                 numpy_helper.from_array(np.array([2], np.int64), "end"),
                 numpy_helper.from_array(np.array([0], np.int64), "axis")]
        nodes += [helper.make_node("Reshape", ["lin", "two"], ["rows"]),
                  helper.make_node("Slice", ["rows", "one", "end", "axis"], ["y"])]
    elif head == "pooler":
        nodes.append(helper.make_node("Tanh", ["lin"], ["y"]))
    elif head == "offset of the input":
        # Scores that the graph does not say how they are made: read by
        # their shape.
        nodes = [helper.make_node("Add", ["x", "b"], ["y"])]
        init = [numpy_helper.from_array(rng.normal(0, 1, (8,)).astype(np.float32), "b")]
    else:
        nodes.append(helper.make_node("Softmax", ["lin"], ["y"], axis=-1))
    graph = helper.make_graph(nodes, "head", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("head, scores", [("embedding", False), ("mean of rows", False), ("last row", True),
                                          ("scores", True), ("pooler", False), ("offset of the input", True)])
def test_an_output_that_is_not_class_scores_gets_no_top_1_figure(head, scores, tmp_path, log, errors):
    """An embedding or a hidden state of one row is read by the layer that
    makes it: a linear layer's (with its bias and a soft-max) are class
    scores, given a centred cosine and a top-1 agreement, a normalisation's,
    a pooling's or a pooler's are not; an output of another maker is read by
    its shape."""
    path = _embedding_model(str(tmp_path / "head.onnx"), head)
    rng = np.random.default_rng(2)
    arrays = [rng.normal(0, 1, (1, 8)).astype(np.float32) for _ in range(8)]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_listed(tmp_path, arrays)) == 0
        figures = q.qelv_base.build_figures
    finally:
        q.release()
    [line] = _said(log) + [m for lv, m in errors if lv == "w" and "model comes" in m]
    assert ("top1" in figures) is scores and ("top-1 agreement" in line) is scores, line
    assert ("centred" in figures) is scores, figures


@pytest.mark.parametrize("scores", [None, False, True])
def test_token_logits_are_read_as_scores_whatever_layer_makes_them(scores):
    """No embedding is a vocabulary wide: a language model's logits keep
    their centred cosine and top-1 agreement however the graph makes them."""
    from qelv.api.build_measure import output_figures

    got, want = _figure_case("token logits lost")
    figures = output_figures(got, want, scores)
    assert figures["rows"] == 8 and figures["held"] < FIDELITY_BOUND <= figures["cosine"], figures


@pytest.mark.parametrize("df", [1, 2, 3, 4, 7, 15, 16, 30, 99, 400])
def test_the_spread_bound_takes_students_t_as_scipy_gives_it(df):
    """The check's confidence bound takes the one-sided 95% quantile of
    Student's t from its own closed form (a float or min/max build loads no
    SciPy), equal to SciPy's to within a few float steps."""
    from scipy.stats import t

    assert student_t_95(df) == pytest.approx(float(t.ppf(0.95, df)), rel=1e-11)


@pytest.mark.parametrize("each", [[0.99, 0.97], [0.999, 0.981, 0.995, 0.97], [0.5, -0.25, 0.75, 0.9, 0.1],
                                  list(np.linspace(0.96, 0.999, 16))], ids=["2", "4", "both signs", "16"])
def test_the_spread_floor_is_scipys_lower_95_bound_of_the_mean(each):
    """The figure's floor is the one-sided 95% lower confidence bound of its
    samples' mean: SciPy's t interval of 90% on n - 1 degrees of freedom
    about the mean, scaled by the standard error of n - 1."""
    from scipy import stats

    want = stats.t.interval(0.90, len(each) - 1, loc=np.mean(each), scale=stats.sem(each))[0]
    assert spread_floor(each) == pytest.approx(want, rel=1e-9, abs=1e-12)
