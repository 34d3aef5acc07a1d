"""An int8 step that an outlier widens so far that most of a tensor's
values become 0: one token of a residual stream 20,000 times the others, as
a language model's residual after its middle layers holds one. The RMS
norm after it then divides by a variance of 0, its float16 1 / sqrt(...)
is +inf, and the outputs are zeros. The build that calibrated on such
values names the tensor and the remedy; every host call of the build names
the float16 layer that made the infinity, and its outputs are the same as
an unwatched call's."""
import os
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_float16_range import LIB  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401

from qelv import QELV  # noqa: E402
from qelv.api.qelv_base import QELVBase  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 16, 64]


def _residual_rms_norm(path):
    nodes = [helper.make_node("MatMul", ["x", "w"], ["h"], name="proj"),
             helper.make_node("Add", ["h", "x"], ["res"], name="residual"),
             helper.make_node("Pow", ["res", "two"], ["sq"], name="square"),
             helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1], keepdims=1, name="mean"),
             helper.make_node("Add", ["var", "eps"], ["vare"], name="plus_eps"),
             helper.make_node("Sqrt", ["vare"], ["root"], name="root"),
             helper.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
             helper.make_node("Mul", ["res", "inv"], ["n"], name="scaled"),
             helper.make_node("MatMul", ["n", "w2"], ["y"], name="head")]
    rng = np.random.default_rng(0)
    graph = helper.make_graph(
        nodes, "residual_rms_norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 32])],
        initializer=[numpy_helper.from_array(np.eye(64, dtype=np.float32) * 0.5, "w"),
                     numpy_helper.from_array(rng.normal(0, 0.1, (64, 32)).astype(np.float32), "w2"),
                     numpy_helper.from_array(np.array(2.0, np.float32), "two"),
                     numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
                     numpy_helper.from_array(np.array(1.0, np.float32), "one")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _sample(seed, outlier):
    x = np.random.default_rng(seed).normal(0, 1, SHAPE).astype(np.float32)
    x[0, 0] *= outlier
    return x


def _dataset(tmp_path, outlier):
    with open(tmp_path / "dataset.txt", "w") as f:
        for i in range(4):
            np.save(tmp_path / "s{}.npy".format(i), _sample(i, outlier))
            f.write(str(tmp_path / "s{}.npy".format(i)) + "\n")
    return str(tmp_path / "dataset.txt")


def _warned(errors, text):
    return [m for lvl, m in errors if lvl == "w" and text in m]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("outlier, wiped", [(20000.0, True), (1.0, False)])
def test_an_int8_step_that_wipes_most_values_is_told_at_the_build_and_each_call(platform, outlier, wiped, tmp_path,
                                                                                 errors, monkeypatch):
    path = _residual_rms_norm(str(tmp_path / "m.onnx"))
    x = _sample(9, outlier)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_dataset(tmp_path, outlier)) == 0
        built = _warned(errors, "calibration values (those looked at) to 0")
        if not wiped:
            assert built == []
        else:
            [built] = built
            assert "(Reshape 'proj" in built or "'res' (Add 'residual')" in built, built
            assert "is set by a few outlying values" in built, built
            assert ": int16' under custom_quantize_layers" in built, built
            # zv0710 keeps no layer in float16: its advisor makes no proposal.
            assert ("proposal=True" in built) is (platform == "zq1530"), built
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
            with monkeypatch.context() as m:
                m.setattr(QELVBase, "_watches_float16", lambda self, inputs: False)
                unwatched = np.asarray(q.inference([x])[0], np.float32)
            for g in got:  # the watch changes no output
                np.testing.assert_array_equal(g, unwatched)
            warned = _warned(errors, "as infinity in this run")
            if not wiped:
                assert warned == [] and np.count_nonzero(got[0]) > got[0].size // 2
                continue
            assert not got[0].any()  # all zeros, finite
            assert len(warned) == 2, (target, warned)
            assert "computes 'inv' (Div 'reciprocal') as infinity in this run" in warned[0], warned
            assert "are computed from infinities" in warned[0], warned
            assert ("proposal=True" in warned[0]) is (platform == "zq1530"), warned
            assert "'name: int16' under custom_quantize_layers" in warned[0], warned
            errors.clear()
    finally:
        q.release()


F32_MIN = float(np.finfo(np.float32).min)
TOKENS, WIDTH = 8, 16


def _attention(path, mask_value, reader="Softmax", form="add", mask=None):
    """One attention head over [1, 8, 16]: the scores plus a constant causal
    mask of ``mask_value``, then ``reader`` (a soft-max, or a Mul by 0.5
    that takes no mask), times the values. ``form``: "add" (scores + mask),
    "first" (mask + scores) or "sub" (scores - the mask's negation);
    ``mask``: the constant itself in place of the causal one."""
    rng = np.random.default_rng(0)
    weights = [rng.standard_normal((WIDTH, WIDTH)).astype(np.float32) / 4 for _ in range(3)]
    if mask is None:
        mask = np.triu(np.full((TOKENS, TOKENS), mask_value, np.float32), 1)[None]
    extra = {"axis": -1} if reader == "Softmax" else {}
    second = ["half"] if reader == "Mul" else []
    masking = {"add": helper.make_node("Add", ["s", "mask"], ["sm"], name="masked"),
               "first": helper.make_node("Add", ["mask", "s"], ["sm"], name="masked"),
               "sub": helper.make_node("Sub", ["s", "mask"], ["sm"], name="masked")}[form]
    if form == "sub":
        mask = -mask
    nodes = [helper.make_node("MatMul", ["x", "wq"], ["q"]), helper.make_node("MatMul", ["x", "wk"], ["k"]),
             helper.make_node("MatMul", ["x", "wv"], ["v"]),
             helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]),
             helper.make_node("MatMul", ["q", "kt"], ["s"]), masking,
             helper.make_node(reader, ["sm"] + second, ["p"], **extra), helper.make_node("MatMul", ["p", "v"], ["y"])]
    graph = helper.make_graph(
        nodes, "attention", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, TOKENS, WIDTH])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, TOKENS, WIDTH])],
        [numpy_helper.from_array(a, n) for a, n in zip(weights + [mask, np.array(0.5, np.float32)],
                                                       ("wq", "wk", "wv", "mask", "half"))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _attention_dataset(tmp_path):
    rng = np.random.default_rng(1)
    with open(tmp_path / "dataset.txt", "w") as f:
        for i in range(6):
            np.save(tmp_path / "a{}.npy".format(i), rng.standard_normal((1, TOKENS, WIDTH)).astype(np.float32))
            f.write(str(tmp_path / "a{}.npy".format(i)) + "\n")
    return str(tmp_path / "dataset.txt")


def _cosines(q, path, inputs):
    from conftest import ort_session

    ref = ort_session(path)
    got = []
    for target in (None, "compiler"):
        assert q.init_runtime(target=target) == 0
        for x in inputs:
            a = np.asarray(q.inference([x])[0], np.float64).ravel()
            b = ref.run(None, {"x": x})[0].astype(np.float64).ravel()
            got.append(float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b))))
    return got


def _soft_max_scores(ir):
    """The int8 tensor that the soft-max of ``ir`` takes, before the type
    conversion to it."""
    [name] = [n.input[0] for n in ir.node if n.op_type == "Softmax"]
    producers = {out: n for n in ir.node for out in n.output}
    while name in producers and producers[name].op_type == "cxDataConvert":
        name = producers[name].input[0]
    return name


@pytest.mark.parametrize("platform", ["zq1530", "zv0710", "zq1410"])
@pytest.mark.parametrize("mask_value, form", [
    (F32_MIN, "add"), (-1e9, "add"), (-1e4, "add"),
    # The mask first, and subtracted as a large positive value.
    (F32_MIN, "first"), (-1e9, "sub"),
    # A mask near the scores is no mask's: the range holds it as it is.
    (-30.0, "add"),
])
def test_the_scores_beside_an_attention_mask_keep_their_int8_steps(platform, mask_value, form, tmp_path, errors):
    # The int8 range of the scores beside a mask starts a soft-max's margin
    # below the lowest score, not at the mask's value (which made the step
    # as large as the mask and every score one code, so that the soft-max
    # weighed the unmasked places alike: a cosine of 0.60 to 0.67), and the
    # mask's constant takes steps that hold it at the output's reach.
    path = _attention(str(tmp_path / "att.onnx"), mask_value, form=form)
    inputs = [np.random.default_rng(7 + i).standard_normal((1, TOKENS, WIDTH)).astype(np.float32) for i in range(2)]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_attention_dataset(tmp_path)) == 0
        entry = q.qelv_base.quantizer.quant_tab[_soft_max_scores(q.qelv_base.ir)]
        cosines = _cosines(q, path, inputs)
        watched = list(q.qelv_base._int8_wiped or [])
    finally:
        q.release()
    # Both host runs beside ONNX Runtime's float model.
    assert min(cosines) > 0.999, cosines
    assert -60.0 < entry["min"][0] < -20.0 and entry["scale"][0] < 0.3, entry
    assert watched == [] and _warned(errors, "The int8 step of") == []


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("algorithm", ["kl_divergence", "mmse"])
@pytest.mark.parametrize("mask_value", [F32_MIN, -1e9])
def test_the_scores_beside_a_mask_keep_their_steps_on_every_calibration_road(platform, algorithm, mask_value,
                                                                              tmp_path, errors):
    # The MMSE search weighed the mask's values as the scores' and gave the
    # range back its mask's start (a cosine of 0.60).
    path = _attention(str(tmp_path / "att.onnx"), mask_value)
    inputs = [np.random.default_rng(7 + i).standard_normal((1, TOKENS, WIDTH)).astype(np.float32) for i in range(2)]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, quantized_algorithm=algorithm) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_attention_dataset(tmp_path)) == 0
        tab, ir = q.qelv_base.quantizer.quant_tab, q.qelv_base.ir
        entry = tab[_soft_max_scores(ir)]
        # The soft-max's own copy of the scores (int16 on zv0710: its MMSE
        # search gave it the mask's range, a step of 2.6e33) too.
        [read] = [tab[n.input[0]] for n in ir.node if n.op_type == "Softmax"]
        cosines = _cosines(q, path, inputs)
    finally:
        q.release()
    assert -60.0 < entry["min"][0] < -20.0 and entry["scale"][0] < 0.3, entry
    if read["dtype"] in ("int8", "int16"):
        assert -60.0 < read["min"][0] < -20.0 and read["scale"][0] < 0.3, read
    if platform == "zv0710" and algorithm == "mmse":
        # The search gives another tensor of this head a range that loses
        # (the build tells it: a larger error than min/max).
        pytest.xfail("zv0710's MMSE table loses beside the min/max one")
    assert min(cosines) > 0.999, cosines


def _far_row(offsets):
    bias = np.zeros((1, TOKENS, TOKENS), np.float32)
    bias[0, -1] = offsets
    return bias


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("bias, floor", [
    # A row of far log-probabilities of both signs' gaps: its own soft-max
    # picks its largest; no value of it is a mask's.
    (_far_row(np.linspace(-2e4, -1.2e4, TOKENS)), None),
    (_far_row(np.linspace(-1.2e4, -2e4, TOKENS)), None),
    # The neighbour: every row keeps scores beside its far values, as a
    # mask leaves them, and the range starts below the scores.
    (_far_row(np.r_[np.zeros(TOKENS // 2), np.full(TOKENS // 2, -2e4)]), -60.0),
])
def test_a_soft_max_row_of_only_far_values_is_data_and_keeps_its_range(platform, bias, floor, tmp_path, errors):
    path = _attention(str(tmp_path / "att.onnx"), None, mask=bias)
    inputs = [np.random.default_rng(7 + i).standard_normal((1, TOKENS, WIDTH)).astype(np.float32) for i in range(2)]
    from conftest import ort_session

    ref = ort_session(path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_attention_dataset(tmp_path)) == 0
        entry = q.qelv_base.quantizer.quant_tab[_soft_max_scores(q.qelv_base.ir)]
        rows = []
        for target in (None, "compiler"):
            assert q.init_runtime(target=target) == 0
            for x in inputs:
                a = np.asarray(q.inference([x])[0], np.float64)[0, -1]
                b = ref.run(None, {"x": x})[0].astype(np.float64)[0, -1]
                rows.append(float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b))))
    finally:
        q.release()
    # The last row's attention beside ONNX Runtime's on both host runs.
    assert min(rows) > 0.99, rows
    if floor is None:
        assert entry["min"][0] <= -1.2e4, entry
    else:
        assert floor < entry["min"][0] < -20.0, entry


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_a_mask_read_by_no_soft_max_is_an_outlier_that_is_told(platform, tmp_path, errors):
    # The same range read by a layer that takes no mask keeps it, and is
    # told as an outlier's.
    path = _attention(str(tmp_path / "att.onnx"), -1e9, "Mul")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_attention_dataset(tmp_path)) == 0
        assert q.qelv_base.quantizer.quant_tab["sm"]["min"][0] <= -1e9
        watched = list(q.qelv_base._int8_wiped or [])
    finally:
        q.release()
    assert watched[:1] == ["sm"]
    [built] = _warned(errors, "The int8 step of")
    assert "'sm' (Add 'masked')" in built, built
    assert "is set by a few outlying values" in built and "'sm: int16'" in built, built


@pytest.mark.parametrize("mask_value", [F32_MIN, -1e9])
def test_the_float16_remedy_of_the_scores_beside_a_mask_keeps_them(mask_value, tmp_path, errors):
    # The hybrid build with the masked scores in float16 gives the float
    # model's attention on both host targets, as the int8 one does.
    path = _attention(str(tmp_path / "att.onnx"), mask_value)
    ds = _attention_dataset(tmp_path)
    inputs = [np.random.default_rng(7 + i).standard_normal((1, TOKENS, WIDTH)).astype(np.float32) for i in range(2)]
    files = tmp_path / "files"
    files.mkdir()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.hybrid_quantization_step1(ds, output_path=str(files)) == 0
    finally:
        q.release()
    cfg = files / "att.quantization.cfg"
    text = cfg.read_text()
    assert "custom_quantize_layers: {}" in text
    cfg.write_text(text.replace("custom_quantize_layers: {}", "custom_quantize_layers:\n  sm: float16"))
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(str(files / "att.model"), str(files / "att.data"), str(cfg)) == 0
        assert min(_cosines(q, path, inputs)) > 0.99
    finally:
        q.release()
    assert _warned(errors, "as infinity in this run") == []


def test_beside_a_mask_the_scores_keep_their_steps_and_an_outlier_after_them_is_told(tmp_path, errors):
    # A language model's layer: the scores beside a causal mask, then a
    # residual stream whose one token is 20,000 times the others before an
    # RMS norm. The scores keep their steps, the outlier is warned of.
    path = _attention(str(tmp_path / "att.onnx"), F32_MIN)
    model = onnx.load(path)
    graph = model.graph
    graph.input.append(helper.make_tensor_value_info("r", TensorProto.FLOAT, [1, TOKENS, WIDTH]))
    graph.output.pop()
    graph.output.append(helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, TOKENS, WIDTH]))
    graph.node.extend([helper.make_node("Add", ["y", "r"], ["res"], name="residual"),
                       helper.make_node("Pow", ["res", "two"], ["sq"], name="square"),
                       helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1], keepdims=1, name="mean"),
                       helper.make_node("Add", ["var", "eps"], ["vare"], name="plus_eps"),
                       helper.make_node("Sqrt", ["vare"], ["root"], name="root"),
                       helper.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
                       helper.make_node("Mul", ["res", "inv"], ["z"], name="scaled")])
    graph.initializer.extend([numpy_helper.from_array(np.array(v, np.float32), n)
                              for v, n in ((2.0, "two"), (1e-6, "eps"), (1.0, "one"))])
    onnx.save(model, path)
    rng = np.random.default_rng(1)
    lines = []
    for i in range(4):
        r = rng.standard_normal((1, TOKENS, WIDTH)).astype(np.float32)
        r[0, 0] *= 20000.0
        np.save(tmp_path / "x{}.npy".format(i), rng.standard_normal((1, TOKENS, WIDTH)).astype(np.float32))
        np.save(tmp_path / "r{}.npy".format(i), r)
        lines.append("{} {}".format(tmp_path / "x{}.npy".format(i), tmp_path / "r{}.npy".format(i)))
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
        watched = list(q.qelv_base._int8_wiped or [])
    finally:
        q.release()
    # The scores beside the mask keep their steps; the outlier is told.
    [built] = _warned(errors, "The int8 step of")
    assert "is set by a few outlying values" in built and "'sm'" not in built, built
    assert watched and "sm" not in watched


def test_an_int8_build_of_a_mask_of_minus_infinity_is_refused_with_a_finite_mask_as_the_remedy(tmp_path, errors):
    # float32's minimum in its place builds (and is told above).
    path = _attention(str(tmp_path / "att.onnx"), -np.inf)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=_attention_dataset(tmp_path)) != 0
    finally:
        q.release()
    [refused] = [m for lvl, m in errors if lvl == "e" and "is not finite, it can not be quantized" in m]
    assert "of 'sm' is not finite" in refused, refused
    assert "export the model with a finite mask (float32's minimum" in refused, refused


def _se_gate(path, fc1_bias, reader):
    """A squeeze-and-excitation gate of 8 nodes: a stem Conv, the average
    pool, the reducing Conv 'fc1' (weights of about 1e-9: its values are its
    bias ``fc1_bias``, per channel) read by ``reader`` (a Relu, a Clip from
    0 to 6, or one from -1 to 6), the expanding Conv, the Sigmoid gate, the
    multiply and a head Conv."""
    rng = np.random.default_rng(0)
    c, r = 16, 4
    inits = [numpy_helper.from_array(np.asarray(a, np.float32), n) for a, n in [
        (rng.normal(0, 0.3, (c, 3, 3, 3)), "w0"), (np.zeros(c), "b0"),
        (rng.normal(0, 1e-9, (r, c, 1, 1)), "w1"), (fc1_bias, "b1"),
        (rng.normal(0, 0.5, (c, r, 1, 1)), "w2"), (rng.normal(0, 0.5, c), "b2"),
        (rng.normal(0, 0.3, (8, c, 1, 1)), "w3"), (np.zeros(8), "b3"),
        (-1.0 if reader == "Clip from -1" else 0.0, "lo"), (6.0, "hi")]]
    act = helper.make_node("Relu", ["fc1"], ["fc1r"], name="act") if reader == "Relu" else \
        helper.make_node("Clip", ["fc1", "lo", "hi"], ["fc1r"], name="act")
    nodes = [helper.make_node("Conv", ["x", "w0", "b0"], ["stem"], pads=[1, 1, 1, 1], name="stem"),
             helper.make_node("GlobalAveragePool", ["stem"], ["pooled"], name="squeeze"),
             helper.make_node("Conv", ["pooled", "w1", "b1"], ["fc1"], name="fc1"), act,
             helper.make_node("Conv", ["fc1r", "w2", "b2"], ["fc2"], name="fc2"),
             helper.make_node("Sigmoid", ["fc2"], ["gate"], name="gate"),
             helper.make_node("Mul", ["stem", "gate"], ["scaled"], name="excite"),
             helper.make_node("Conv", ["scaled", "w3", "b3"], ["y"], name="head")]
    graph = helper.make_graph(nodes, "se_gate", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("fc1_bias, reader, wiped", [
    # Tiny negatives only: the Relu (or Clip) after them gives 0 in float32
    # too, whatever the int8 step holds.
    ([-1e-7] * 4, "Relu", False),
    ([-1e-7] * 4, "Clip", False),
    # Tiny positives beside one outlying channel: the float32 model keeps
    # them, the int8 step does not.
    ([1000.0, 1e-4, 1e-4, 1e-4], "Relu", True),
    ([1000.0, 1e-4, 1e-4, 1e-4], "Clip", True),
    # Small negatives beside an outlying channel: lost to the Relu in float32
    # too, but kept by a Clip from -1, whose step takes them to 0.
    ([1000.0, -1e-4, -1e-4, -1e-4], "Relu", False),
    ([1000.0, -1e-4, -1e-4, -1e-4], "Clip from -1", True),
])
def test_a_step_that_wipes_only_what_the_relu_after_it_drops_is_no_loss(fc1_bias, reader, wiped, tmp_path, errors):
    path = _se_gate(str(tmp_path / "se.onnx"), fc1_bias, reader)
    rng = np.random.default_rng(3)
    with open(tmp_path / "ds.txt", "w") as f:
        for i in range(4):
            np.save(tmp_path / "s{}.npy".format(i), rng.normal(0, 1, (1, 8, 8, 3)).astype(np.float32))
            f.write("s{}.npy\n".format(i))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "ds.txt")) == 0
    finally:
        q.release()
    built = _warned(errors, "calibration values (those looked at) to 0")
    if not wiped:
        assert built == []
        return
    [built] = built
    assert "The int8 step of 'fc1' (Conv 'fc1') takes 12 of 16 of its non-zero" in built, built


POSITIONS, CHANNELS = 256, 256


def _channel_mlp(path):
    """8 nodes of a feed-forward block on an input of 256 positions x 256
    channels, which the first MatMul reads."""
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.normal(0, 0.05, shape).astype(np.float32), name) for name, shape in [
        ("w1", (CHANNELS, 64)), ("b1", (64,)), ("w2", (64, 64)), ("b2", (64,)), ("w3", (64, 16)), ("b3", (16,))]]
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h1"], name="fc1"),
             helper.make_node("Add", ["h1", "b1"], ["h2"], name="bias1"),
             helper.make_node("Relu", ["h2"], ["h3"], name="act1"),
             helper.make_node("MatMul", ["h3", "w2"], ["h4"], name="fc2"),
             helper.make_node("Add", ["h4", "b2"], ["h5"], name="bias2"),
             helper.make_node("Relu", ["h5"], ["h6"], name="act2"),
             helper.make_node("MatMul", ["h6", "w3"], ["h7"], name="fc3"),
             helper.make_node("Add", ["h7", "b3"], ["y"], name="bias3")]
    graph = helper.make_graph(
        nodes, "channel_mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, POSITIONS, CHANNELS])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, POSITIONS, 16])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("small_channels", [0, 1, 200])
def test_the_wiped_count_reads_every_channel_of_a_tensor(small_channels, tmp_path, errors):
    """Channels whose values lie far under the others' step (1e-3 beside
    values of about 1): only where most of the tensor's values are such
    does the build warn, and its count is the share over all the values,
    not over channel 0's."""
    path = _channel_mlp(str(tmp_path / "mlp.onnx"))
    rng = np.random.default_rng(5)
    samples = []
    with open(tmp_path / "ds.txt", "w") as f:
        for i in range(4):
            x = rng.normal(0, 1, (1, POSITIONS, CHANNELS)).astype(np.float32)
            x[..., :small_channels] *= 1e-3
            samples.append(x)
            np.save(tmp_path / "s{}.npy".format(i), x)
            f.write("s{}.npy\n".format(i))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "ds.txt")) == 0
        # The int8 step of the input's range, which the tensors that lay it
        # out for the MatMul keep.
        entry = q.qelv_base.quantizer.quant_tab["x"]
        step = (entry["max"][0] - entry["min"][0]) / 255
    finally:
        q.release()
    values = np.concatenate([s.ravel() for s in samples])
    values = values[values != 0]
    share = np.count_nonzero(np.abs(values) < step / 2) / values.size
    built = _warned(errors, "calibration values (those looked at) to 0")
    if share <= 0.5:
        assert built == [], (share, built)
        return
    [built] = built
    count, size = map(int, re.search(r"takes (\d+) of (\d+) of its non-zero", built).groups())
    assert abs(count / size - share) < 0.02, (count, size, share)
