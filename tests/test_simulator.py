"""The quantisation simulator: the float graph run layer by layer with
fake-quantised constants, inputs and activations.

Its outputs equal ONNX Runtime's on the float model under a float table, and
ONNX Runtime's on a QDQ model made from the same int8 table within one
quantisation step; the accuracy analysis gives per-tensor cosines and cover
ratios, text dumps that read back as the float and simulated tensors, and
PNG pictures of the value distributions; the check runs of a build and of
optimize_onnx run on it."""
import copy
import os
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session, ort_tools_in_mask  # noqa: E402
from exact_reference import exact_run  # noqa: E402
from test_runtime_inference import built, errors, logged, x_nchw  # noqa: E402,F401
from qelv.api import simulator as sm  # noqa: E402
from qelv.api.qelv_log import qelvLog  # noqa: E402,F401
from qelv.api.simulator import Simulator  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _run(model, feed):
    return ort_session(model.SerializeToString()).run(None, feed)


def _preprocessed(base, x):
    attr = base.inputs_meta["attrs"]["x"]
    mean = np.array(attr["mean"], np.float64).reshape(1, -1, 1, 1)
    std = np.array(attr["std"], np.float64).reshape(1, -1, 1, 1)
    return ((x - mean) / std).astype(np.float32)


# Where the channel axis of a per-channel constant lies, by consumer.
def _channel_axis(node, name, ndim):
    if node.op_type == "Gemm":
        trans_b = any(a.name == "transB" and a.i for a in node.attribute)
        return 0 if (name == node.input[1]) == bool(trans_b) else 1
    if node.op_type == "MatMul" and ndim == 2:
        return 1 if name == node.input[1] else 0
    return 0 if node.op_type in ("Conv",) or ndim != 4 else 1


def _output_step(base, name):
    """One quantisation step of a model output: the scale of the nearest
    integer tensor behind it (a boundary data conversion and a Reshape keep
    the values)."""
    tab = base.quantizer.quant_tab
    while not tab[name].get("scale"):
        name = [n for n in base.ir.node if name in n.output][0].input[0]
    return float(tab[name]["scale"][0])


def qdq_model(model, quant_tab):
    """``model`` with a QuantizeLinear/DequantizeLinear pair of its table entry
    behind every integer tensor: the model inputs, every node output and
    every constant (per channel where the entry has one scale per channel).
    32-bit entries (biases, tensors carried in int32) get a DequantizeLinear
    of their rounded codes. ONNX Runtime then computes the rounding."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    g = model.graph
    consts = {i.name: i for i in g.initializer}
    producers = {o for n in g.node for o in n.output} | {i.name for i in g.input}
    nodes, renamed = [], {}

    def pair(name, par, node=None):
        scale = np.array(par["scale"], np.float32)
        zp = np.array(par["zero_point"])
        dtype = np.int8 if par["dtype"] == "int8" else np.int16
        attrs = {}
        if scale.size > 1:
            attrs["axis"] = _channel_axis(node, name, len(consts[name].dims)) if name in consts else 1
        else:
            scale, zp = scale.reshape(()), zp.reshape(())
        s = numpy_helper.from_array(scale, name + "_qs")
        z = numpy_helper.from_array(zp.astype(dtype), name + "_qz")
        g.initializer.extend([s, z])
        return [helper.make_node("QuantizeLinear", [name, s.name, z.name], [name + "_q"], **attrs),
                helper.make_node("DequantizeLinear", [name + "_q", s.name, z.name], [name + "_dq"], **attrs)]

    def wrap(name, node=None):
        par = quant_tab.get(name)
        if par is None or name in renamed or not par.get("scale"):
            return
        dtype = par.get("qmode_dtype", par["dtype"])
        if name in consts and dtype == "int32":
            w = numpy_helper.to_array(consts[name])
            scale = np.array(par["scale"], np.float32)
            codes = np.rint(w / scale).astype(np.int32)
            c = numpy_helper.from_array(codes, name + "_codes")
            s = numpy_helper.from_array(scale.reshape(()) if scale.size == 1 else scale, name + "_qs")
            g.initializer.extend([c, s])
            nodes.append(helper.make_node("DequantizeLinear", [c.name, s.name], [name + "_dq"],
                                          **({"axis": 0} if scale.size > 1 else {})))
            renamed[name] = name + "_dq"
        elif dtype in ("int8", "int16"):
            nodes.extend(pair(name, par, node))
            renamed[name] = name + "_dq"

    for inp in g.input:
        if inp.name not in consts:
            wrap(inp.name)
    for node in list(g.node):
        for name in node.input:
            if name in consts:
                wrap(name, node)
        if node.op_type == "cxDataConvert":
            # The boundary conversion: its output's pair quantises.
            new = helper.make_node("Identity", [renamed.get(node.input[0], node.input[0])], list(node.output))
        else:
            new = helper.make_node(node.op_type, [renamed.get(n, n) for n in node.input], list(node.output),
                                   name=node.name)
            new.attribute.extend(node.attribute)
        nodes.append(new)
        for o in node.output:
            if o in producers:
                wrap(o)
    outputs = [o.name for o in g.output]
    for o in outputs:
        if o in renamed:
            nodes.append(helper.make_node("Identity", [renamed[o]], [o + "_final"]))
    del g.node[:]
    g.node.extend(nodes)
    for vi in g.output:
        if vi.name in renamed:
            vi.name = vi.name + "_final"
    del g.value_info[:]
    model.opset_import[0].version = 13
    return model


# --------------------------------------------------------------------------
# Outputs beside ONNX Runtime
# --------------------------------------------------------------------------

def test_float32_table_equals_onnx_runtime(tmp_path):
    q = built(tmp_path)
    try:
        base = q.qelv_base
        for entry in base.quantizer.quant_tab.values():
            entry["dtype"] = "float32"
        sim = Simulator(base, log=False)
        x = x_nchw()
        out = sim.inference([x], ["nchw"], [0])
        ref = _run(base.ir.model, {"x": _preprocessed(base, x)})[0]
        np.testing.assert_allclose(out[0], ref, rtol=1e-5, atol=1e-5)
    finally:
        q.release()


def test_float_build_table_equals_onnx_runtime_within_float16(tmp_path):
    q = built(tmp_path, mean=(127.5,) * 3, std=(64.0,) * 3)
    try:
        base = q.qelv_base
        assert base.quantizer.quant_tab["c"]["dtype"] == "float16"
        assert q.init_runtime() == 0
        x = x_nchw()
        out = q.inference([x], "nchw")
        ref = ort_session(str(tmp_path / "m.onnx")).run(None, {"x": _preprocessed(base, x)})[0]
        np.testing.assert_allclose(out[0], ref, rtol=4e-3, atol=4e-3 * np.abs(ref).max())
    finally:
        q.release()


@pytest.mark.parametrize("mean, std", [((0, 0, 0), (1, 1, 1)), ((127.5,) * 3, (58.0, 57.0, 59.0))])
def test_int8_table_equals_qdq_model_within_one_step(tmp_path, mean, std):
    q = built(tmp_path, quantise=True, mean=mean, std=std)
    try:
        base = q.qelv_base
        tab = base.quantizer.quant_tab
        assert tab["c"]["dtype"] == "int8" and tab["w"]["qmethod"] == "channel"
        qdq = qdq_model(base.ir.model, tab)
        assert q.init_runtime() == 0
        step = _output_step(base, "y")
        for seed in range(3):
            x = x_nchw(seed)
            out = q.inference([x], "nchw")[0]
            want = exact_run(qdq, {"x": _preprocessed(base, x)})[0]
            assert out.dtype == np.float32
            assert np.abs(out - want).max() <= step * 1.001
    finally:
        q.release()


# --------------------------------------------------------------------------
# Accuracy analysis
# --------------------------------------------------------------------------

def _cos(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def test_accuracy_analysis_of_an_int8_build(tmp_path, monkeypatch):
    q = built(tmp_path, quantise=True)
    try:
        base = q.qelv_base
        monkeypatch.setattr(sm, "DEBUG_SAVE_DISTRIBUTE", [])
        monkeypatch.setenv("DEBUG_SAVE_DISTRIBUTE", "1")
        out_dir = str(tmp_path / "analysis")
        x = x_nchw()
        nhwc = np.ascontiguousarray(x.transpose(0, 2, 3, 1))
        errs = Simulator(base, True, out_dir, log=False).accuracy_analysis([nhwc])
        assert sm.DEBUG_SAVE_DISTRIBUTE is True
        # Names in the order the simulated run first meets them.
        assert list(errs)[:2] == ["x", base.ir.node[0].output[0]] and "y" in errs
        for entry in errs.values():
            assert set(entry) == {"entire_error", "per_layer_error", "cover_ratio"}
            assert 0.9 < entry["entire_error"]["cosine"] <= 1.0 + 1e-6
            assert 0 < entry["cover_ratio"] <= 1
        # The dumps read back as the float model's and the simulator's values.
        golden = np.genfromtxt(os.path.join(out_dir, "golden", "y.txt"))
        simulated = np.genfromtxt(os.path.join(out_dir, "simulator", "y.txt"))
        np.testing.assert_allclose(golden, ort_session(str(tmp_path / "m.onnx")).run(
   None, {"x": _preprocessed(base, x)})[0].ravel(), rtol=1e-4, atol=1e-4)
        np.testing.assert_allclose(simulated, Simulator(base, log=False).inference([x], ["nchw"], [0])[0].ravel(),
                                   atol=_output_step(base, "y") * 1e-3)
        assert errs["y"]["entire_error"]["cosine"] == pytest.approx(_cos(golden, simulated), abs=1e-5)
        # The Relu shares the convolution's range: it runs inside that layer,
        # whose output reports the pair's figures.
        tab = base.quantizer.quant_tab
        assert tab["c"]["min"] == tab["r"]["min"] and tab["c"]["max"] == tab["r"]["max"]
        assert errs["c"] == errs["r"]
        for folder in ("golden_weight_distribute", "simulator_weight_distribute", "golden_feature_distribute",
                       "simulator_feature_distribute"):
            files = os.listdir(os.path.join(out_dir, folder))
            assert files and all(f.endswith(".jpg") for f in files)
            with open(os.path.join(out_dir, folder, files[0]), "rb") as f:
                assert f.read(3) == b"\xff\xd8\xff"  # a JPEG's start of image
        assert "w.jpg" in os.listdir(os.path.join(out_dir, "golden_weight_distribute"))
    finally:
        q.release()


def test_analysis_needs_the_float_layers(tmp_path):
    q = built(tmp_path)
    try:
        with pytest.raises(ValueError, match="init_ori_sess=True"):
            Simulator(q.qelv_base, log=False).accuracy_analysis([np.zeros((1, 8, 8, 3), np.float32)])
    finally:
        q.release()


@pytest.mark.parametrize("fake, cosine", [(lambda a: a * 2.0, 1.0), (lambda a: -a, -1.0),
                                          (lambda a: a[::-1] * np.array([1, -1]), 0.0)])
def test_calc_err(fake, cosine):
    f = {"t": np.array([3, 4], np.int32)}
    err = {"t": {"old": 1}}
    sm._calc_err("t", f, {"t": fake(f["t"])}, {"t": f["t"]}, err)
    assert err == {"t": {"entire_error": {"cosine": pytest.approx(cosine, abs=1e-7)},
                         "per_layer_error": {"cosine": pytest.approx(1.0)}}}


@pytest.mark.parametrize("nhwc, order", [("1", [1, 3, 2, 4]), ("true", [1, 2, 3, 4]), (None, [1, 2, 3, 4])])
def test_snapshot_tensor(tmp_path, monkeypatch, nhwc, order):
    if nhwc is None:
        monkeypatch.delenv("SNAP_NHWC", raising=False)
    else:
        monkeypatch.setenv("SNAP_NHWC", nhwc)
    t = np.arange(1, 5, dtype=np.float32).reshape(1, 2, 1, 2)
    name = "conv1/Conv.0:out;a"
    sm._snapshot_tensor(str(tmp_path), name, {name: t}, {})
    # The name as the dumps spell it, and (since that spelling changed it)
    # 12 hex digits that keep it apart from a tensor named so.
    (written,) = os.listdir(tmp_path / "golden")
    assert re.fullmatch(r"conv1_Conv_0_out_a-[0-9a-f]{12}\.txt", written) and not (tmp_path / "simulator").exists()
    assert np.genfromtxt(tmp_path / "golden" / written).tolist() == order


@pytest.mark.parametrize("q_range, values, ratio", [
    ((-1.0, 1.0), (-2.0, 1.0), 2 / 3), ((-1.0, 1.0), (-0.5, 0.5), 1.0), ((2.0, 2.0), (2.0, 2.0), 1)])
def test_cover_ratio(q_range, values, ratio):
    sim = Simulator.__new__(Simulator)
    sim.quant_tab = {"t": {"min": [q_range[0]], "max": [q_range[1]]}, "u": {"min": [], "max": []}}
    f = {"t": np.array(values), "u": np.array(values)}
    assert sim._cover_ratio("t", f) == pytest.approx(ratio)
    assert sim._cover_ratio("u", f) == 1 and sim._cover_ratio("v", f) == 1


@pytest.mark.parametrize("act_name, drawn", [(["a"], ["a.jpg"]), (True, ["a.jpg", "b_c.jpg"]),
                                             ([], ["a.jpg", "b_c.jpg"]), (None, ["a.jpg", "b_c.jpg"])])
def test_distribution_pictures(tmp_path, act_name, drawn):
    data = {"a": np.arange(50.0), "b/c": np.full(7, 3.0)}
    sm._save_data_distribution(str(tmp_path), data, act_name=act_name)
    assert sorted(os.listdir(tmp_path)) == drawn
    (tmp_path / "w").mkdir()
    sm._save_data_distribution(str(tmp_path / "w"), np.arange(4.0).reshape(2, 2), weight_name="conv/w.0:1",
                               act_name=["x"])
    # Spelled as the tensor's text snapshots are.
    assert os.listdir(tmp_path / "w") == [sm.safe_dump_name("conv/w.0:1") + ".jpg"] == ["conv_w_0_1.jpg"]


def bar_heights(picture, bars=50):
    """The heights in pixels, at their centres, of the bars of a histogram
    picture: the pixels of the bars' colour standing on their common
    baseline (the legend's patch stands on nothing)."""
    from PIL import Image

    with Image.open(picture) as im:
        assert im.format == "JPEG"
        rgb = np.asarray(im.convert("RGB")).astype(np.int32)
    blue = np.abs(rgb - np.array([31, 119, 180])).sum(axis=2) < 90  # the first colour of the cycle
    rows, cols = np.nonzero(blue)
    base = rows.max()
    heights = np.zeros(blue.shape[1], np.int32)
    for c in range(blue.shape[1]):
        r = base
        while r >= 0 and blue[r, c]:
            r -= 1
        heights[c] = base - r
    standing = np.nonzero(heights)[0]
    first, last = standing.min(), standing.max()
    # Bar i spans [i * step, i * step + width] of (bars - 1) * step + width,
    # with step = range / (bars - 1) and width = range / bars.
    step, width = 1.0 / (bars - 1), 1.0 / bars
    scale = (last - first) / ((bars - 1) * step + width)
    centres = [int(round(first + (i * step + width / 2) * scale)) for i in range(bars)]
    return heights[centres]


def test_a_distribution_picture_shows_the_tensor_counts(tmp_path):
    """The saved JPEG's bars stand as high as the counts of the values, bin
    by bin: value i of 0-49 falls into bin i, counted counts[i] times."""
    counts = np.array([3 + (7 * i) % 11 for i in range(50)])
    values = np.repeat(np.arange(50.0), counts)
    np.random.default_rng(0).shuffle(values)
    sm._save_data_distribution(str(tmp_path), values.reshape(-1, 2) if len(values) % 2 == 0 else values,
                               weight_name="layer/w")
    heights = bar_heights(str(tmp_path / "layer_w.jpg"))
    np.testing.assert_allclose(heights / heights.max(), counts / counts.max(), atol=0.02)


# --------------------------------------------------------------------------
# The simulator object
# --------------------------------------------------------------------------

def test_sessions_built_once_and_spent_under_infer_once(tmp_path):
    q = built(tmp_path)
    try:
        base = q.qelv_base
        sim = Simulator(base, log=False)
        x = x_nchw()
        first = sim.inference([x], ["nchw"], [0])
        sessions = list(sim.sess_list)
        assert len(sessions) == len(base.ir.node)
        # The runs cover every layer once, in order.
        units = list(sim.units)
        assert [u[0] for u in units] == [0] + [u[1] for u in units[:-1]] and units[-1][1] == len(base.ir.node)
        second = sim.inference({"x": x}, ["nchw"], [0])
        assert all(a is b for a, b in zip(sessions, sim.sess_list))
        np.testing.assert_array_equal(first[0], second[0])
        once = Simulator(base, log=False, infer_once=True)
        np.testing.assert_array_equal(once.inference([x], ["nchw"], [0])[0], first[0])
        assert len(once.sess_list) == len(base.ir.node) and set(once.sess_list) == {None}
        with pytest.raises(ValueError, match="make a new one"):
            once.inference([x], ["nchw"], [0])
        with pytest.raises(ValueError, match="Not support inputs type!"):
            sim.inference((x,), ["nchw"], [0])
    finally:
        q.release()


def test_weights_fake_quantised_in_the_layer_copies_only(tmp_path, errors):
    q = built(tmp_path, quantise=True)
    try:
        base = q.qelv_base
        w = base.ir.get_const("w").copy()
        sim = Simulator(base, log=False)
        sim.inference([x_nchw()], ["nchw"], [0])
        np.testing.assert_array_equal(base.ir.get_const("w"), w)
        at = [i for i, n in enumerate(base.ir.node) if "w" in n.input][0]
        layer = copy.deepcopy(base.ir.create_ir_layers(log=False)[0][at])
        sim._fake_weight_bias(layer, base.quantizer.quant_tab)
        faked = numpy_helper.to_array([i for i in layer.graph.initializer if i.name == "w"][0])
        par = base.quantizer.quant_tab["w"]
        scale = np.array(par["scale"], np.float32).reshape(-1, 1, 1, 1)
        assert not np.array_equal(faked, w)
        assert np.abs(faked - w).max() <= scale.max() / 2 * 1.001
        # A constant of no elements keeps its value, with a warning.
        empty = helper.make_model(helper.make_graph(
            [helper.make_node("Reshape", ["a", "s"], ["b"], name="rs")], "g",
            [helper.make_tensor_value_info("a", TensorProto.FLOAT, [1])],
            [helper.make_tensor_value_info("b", TensorProto.FLOAT, [1])],
            [numpy_helper.from_array(np.zeros(0, np.float32), "s")]))
        sim._fake_weight_bias(empty, {"s": par})
        assert logged(errors, "The size of constant 's' of the 'rs'(Reshape) node is zero!", "w")
    finally:
        q.release()


# --------------------------------------------------------------------------
# The check runs that use the simulator
# --------------------------------------------------------------------------

def _qdq_source(tmp_path):
    """A QAT model: ONNX Runtime's static quantisation of a small CNN."""
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    src = str(tmp_path / "f.onnx")
    import test_runtime_inference as tri

    tri.cnn_model(src)
    rng = np.random.default_rng(0)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(4)])

        def get_next(self):
            d = next(self.it, None)
            return None if d is None else {"x": d}

    path = str(tmp_path / "q.onnx")
    with ort_tools_in_mask():
        quantize_static(src, path, Reader(), quant_format=QuantFormat.QDQ, activation_type=QuantType.QInt8,
                        weight_type=QuantType.QInt8)
    return path


def test_check_runs_of_a_qat_build(tmp_path, monkeypatch):
    from qelv import QELV

    lines = []
    monkeypatch.setattr(qelvLog, "i", lambda msg, *a, **k: lines.append(str(msg)))
    monkeypatch.setattr(qelvLog, "w", lambda msg, *a, **k: lines.append(str(msg)))
    q = QELV(verbose=True)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx(_qdq_source(tmp_path)) == 0
        assert q.build(do_quantization=False) == 0
        for prefix in ("qat_inf_loader", "fuse_ops"):
            assert "{} check results:".format(prefix) in lines
        cosines = [float(line.split("cosine = ")[1].split(",")[0]) for line in lines if "cosine = " in line]
        assert len(cosines) >= 2 and min(cosines) > 0.99
    finally:
        q.release()


def test_check_runs_of_optimize_onnx(tmp_path, monkeypatch):
    """An annotated int8 model (the one a build compiles) optimised again with
    inputs to dump: the simulator runs before and after the optimisation, the
    second run dumping its fake-quantised tensors. The optimised model takes
    the int8 data of its boundary conversion."""
    from qelv import QELV

    lines = []
    monkeypatch.setattr(qelvLog, "i", lambda msg, *a, **k: lines.append(str(msg)))
    q = built(tmp_path, quantise=True)
    annotated = str(tmp_path / "annotated.onnx")
    with open(q.qelv_base.ir_model_path, "rb") as src, open(annotated, "wb") as dst:
        dst.write(src.read())
    q.release()
    assert onnx.load(annotated).graph.quantization_annotation
    np.save(tmp_path / "in0.npy", np.random.default_rng(0).integers(-128, 127, (1, 3, 8, 8)).astype(np.int8))
    o = QELV(verbose=False)
    try:
        assert o.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert o.optimize_onnx(annotated, str(tmp_path / "opt.onnx"), inputs_for_dump=[str(tmp_path / "in0.npy")]) == 0
        assert "optimize_onnx check results:" in lines
        cosine = [float(line.split("cosine = ")[1].split(",")[0]) for line in lines if "cosine = " in line]
        assert cosine and min(cosine) > 0.99
        assert os.listdir("dump_q/simulator") and (tmp_path / "opt.qelv").exists()
    finally:
        o.release()


def test_accuracy_analysis_of_a_qat_build(tmp_path):
    """A quantisation-aware-trained model: no float layers, an empty entry per
    tensor, snapshots of the simulated values only."""
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx(_qdq_source(tmp_path)) == 0
        assert q.build(do_quantization=False) == 0
        base = q.qelv_base
        assert base.ir.qat
        out_dir = str(tmp_path / "qat")
        errs = Simulator(base, True, out_dir, log=False).accuracy_analysis([np.zeros((1, 8, 8, 3), np.float32)])
        assert errs and all(entry == {} for entry in errs.values())
        assert os.listdir(os.path.join(out_dir, "simulator")) and not os.path.exists(os.path.join(out_dir, "golden"))
    finally:
        q.release()


# Ties of the 16-bit fixed-point form: factor m x 2^e whose mantissa at 15
# significant bits ends in a half, and its worked form (g, s) = g / 2^s, the
# half rounded to even (a mantissa that reaches 2^15 halved, the shift one
# lower); the last one a value just past a tie.
FIXED16_TIES = [(16384.5, -15, (16384, 15)), (16385.5, -15, (16386, 15)), (-16384.5, -15, (-16384, 15)),
                (-16385.5, -15, (-16386, 15)), (32767.5, -15, (16384, 14)), (-32767.5, -15, (-32768, 15)),
                (16384.5, -25, (16384, 25)), (24576.5, 3, (24576, -3)), (16384.50390625, -15, (16385, 15))]


@pytest.mark.parametrize("mantissa, exponent, want", FIXED16_TIES)
def test_the_fixed_point_form_rounds_its_ties_to_even_as_the_compiler_does(mantissa, exponent, want):
    factor = float(np.ldexp(mantissa, exponent))
    assert float(np.float32(factor)) == factor
    assert sm._fixed16(factor) == want
    # The compiled model's requantisation takes the compiler's form of it.
    assert LIB._emit.float_to_fixed16(factor) == want
