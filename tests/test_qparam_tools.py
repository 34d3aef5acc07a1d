"""Quantisation arithmetic: dtype tables, scale and zero-point formulas, the
per-entry computation with the scale floor, the NPU dtype adjustment, bias
scales, requantisation modes and the whole parameter computation."""

import math
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import qparam_tools as qt
from qelv.api.net_graph import IRGraph

ASYM, SYM, DYN = "asymmetric_quantized", "symmetric_quantized", "dynamic_fix_point_quantized"


# --------------------------------------------------------------------------
# Dtype names
# --------------------------------------------------------------------------

def test_dtype_names_ranges_and_widths(qlog):
    assert [qt.get_dtype(d) for d in ("8", "int8", "I8", "u16", "64")] == ["int8", "int8", "I8", "uint16", "int64"]
    assert qt.get_dtype(8) == 8 and qt.get_dtype(np.int8) is np.int8
    with pytest.raises(TypeError):
        qt.get_dtype(["int8"])
    for name, rng in [("int4", (-8, 7)), ("i4", (-8, 7)), ("4", (-8, 7)), ("u8", (0, 255)),
                      ("i16", (-32768, 32767)), ("16", (-32768, 32767)), ("int32", (-2 ** 31, 2 ** 31 - 1)),
                      ("uint64", (0, 2 ** 64 - 1))]:
        assert qt.get_dtype_min_max(name) == rng
    for bad in ("uint4", "u4", "float16", "fp16", "tfloat32"):
        with pytest.raises((TypeError, ValueError)):
            qt.get_dtype_min_max(bad)
    assert qt.get_dtype_bytes("float32") == 2 and qt.get_dtype_bytes("int8") == 1 and not qlog.lines("WARNING")
    assert qt.get_dtype_bytes("i8") == 2 and qt.get_dtype_bytes("float16") == 2
    assert qlog.lines("WARNING") == ["get_dtype_bytes: Get dtype bytes error for i8, use default 2",
                                     "get_dtype_bytes: Get dtype bytes error for float16, use default 2"]
    assert qt._get_bit_width("u4") == 4 and qt._get_bit_width("I8") == 8 and qt._get_bit_width("32") == 32
    for bad in ("int8", ""):
        with pytest.raises((ValueError, IndexError)):
            qt._get_bit_width(bad)


def test_fake_convert_lookup_and_the_pair_table():
    record = {"dtype": "int8", "scale": [0.5]}
    par = {"fake_convert": {"conv1": record}}
    assert qt._get_fake_cvt(par, "conv1") is record
    assert qt._get_fake_cvt(par, "conv2") is None
    assert qt._get_fake_cvt(None, "conv1") is None and qt._get_fake_cvt({}, "conv1") is None
    tab = qt.qmode_replace_tab
    assert list(tab) == ["conv_relu", "conv_clip", "conv_prelu", "conv_leakyrelu", "conv_add", "conv_elu",
                         "dwconv_relu", "dwconv_clip", "dwconv_prelu", "dwconv_leakyrelu", "dwconv_add",
                         "dwconv_elu",
                         "add_relu", "mul_relu"]
    # Which generations fuse each pair comes from the target description:
    # every pair on lite, v2 and t3, the depthwise Add on t3 alone, none on t4.
    for key, row in tab.items():
        fused = [g for g in ("lite", "v2", "t3", "t4") if qt.replace_pair_applies(g, row)]
        assert fused == (["t3"] if key == "dwconv_add" else ["lite", "v2", "t3"]), key


# --------------------------------------------------------------------------
# Scale and zero-point formulas
# --------------------------------------------------------------------------

@pytest.mark.parametrize("lo,hi,dtype,qtype,narrow,want", [
    (-1, 3, "int8", ASYM, False, (4 / 255, -64, -1.0, 3.0)),
    (-1, 1, "int8", ASYM, False, (2 / 255, 0, -1.0, 1.0)),          # -0.5 rounds to even
    (-1, 1, "int8", ASYM, True, (2 / 254, 0, -1.0, 1.0)),
    (2, 6, "int8", ASYM, False, (6 / 255, -128, 0.0, 6.0)),
    (-2, -1, "int8", ASYM, False, (2 / 255, 127, -2.0, 0.0)),
    (0, 0, "int8", ASYM, False, (2 / 255, 0, 0.0, 0.0)),
    (0, 1, "uint8", ASYM, False, (1 / 255, 0, 0.0, 1.0)),
    (-1, 0, "uint8", ASYM, False, (1 / 255, 255, -1.0, 0.0)),
    (-1, 3, "int4", ASYM, False, (4 / 15, -4, -1.0, 3.0)),
    (-1, 3, "int8", SYM, False, (0.023622047156095505, 0, -3.0, 3.0)),
    (-1, 3, "int8", SYM, True, (0.023622047156095505, 0, -3.0, 3.0)),
    (2, 6, "int8", SYM, False, (float(np.float32(6 / 127)), 0, -6.0, 6.0)),
    (0, 0, "int8", SYM, False, (0.007874015718698502, 0, 0.0, 0.0)),
    (-1, 3, "int4", SYM, False, (float(np.float32(3 / 7)), 0, -3.0, 3.0)),
    ([-1], [3], "i8", ASYM, False, (4 / 255, -64, -1.0, 3.0)),
    (np.array([-1.0]), np.float32(3), "8", ASYM, False, (4 / 255, -64, -1.0, 3.0)),
    # Dynamic fixed point: 1 / (2^(bits - 1 - shift) - 1), shift = trunc(log2(m) + 1).
    (-0.3, 0.2, "int16", DYN, False, (1 / 32767, 0, -0.3, 0.3)),
    (0, 0.25, "int16", DYN, False, (1 / 65535, 0, -0.25, 0.25)),
    (-5, 1, "int16", DYN, False, (1 / 4095, 0, -5.0, 5.0)),
    (0, 100, "int16", DYN, False, (1 / 255, 0, -100.0, 100.0)),
    (0, 16383, "int16", DYN, False, (1.0, 0, -16383.0, 16383.0)),
    (0, 1, "int16", DYN, False, (1 / 16383, 0, -1.0, 1.0)),
    (-0.3, 0.2, "int8", DYN, False, (1 / 127, 0, -0.3, 0.3)),
    (0, 63, "int8", DYN, False, (1.0, 0, -63.0, 63.0)),
    (0, 1, "int4", DYN, False, (1 / 3, 0, -1.0, 1.0)),
])
def test_scale_zero_point_formulas(lo, hi, dtype, qtype, narrow, want):
    got = qt._cal_scale_zp_min_max(lo, hi, dtype, qtype, narrow)
    assert got == want
    assert [type(v) for v in got] == [float, int, float, float]


def test_dynamic_fixed_point_codes_fit_their_dtype():
    # The scale puts the range's magnitude m within the dtype: m / scale <= qmax.
    for dtype in ("int4", "int8", "int16", "int32"):
        qmax = qt.get_dtype_min_max(dtype)[1]
        for m in np.geomspace(1e-6, 2.0 ** (qmax.bit_length() - 1) * 0.999, 200):
            scale = qt._cal_scale_zp_min_max(-m, m / 2, dtype, DYN)[0]
            assert m / scale <= qmax, (dtype, m)


@pytest.mark.parametrize("args,match", [
    ((-1, 1, "int8", "float_quantized"), "Unsupport qtype 'float_quantized'"),
    (([-1, 0], 1, "int8", ASYM), r"one number, got \[-1, 0\]"),
    ((0, 0, "int16", DYN), r"must not be \[0, 0\]"),
    ((0, 16384, "int16", DYN), "too wide for dynamic fixed point int16: its magnitude must stay below 16384.0"),
    ((0, 64, "int8", DYN), "must stay below 64.0"),
    ((float("nan"), 1, "int8", ASYM), "bounds must be finite"),
    ((-1, float("inf"), "int8", SYM), "bounds must be finite"),
])
def test_scale_zero_point_refusals(args, match):
    with pytest.raises(ValueError, match=match):
        qt._cal_scale_zp_min_max(*args)
    with pytest.raises((TypeError, ValueError)):
        qt._cal_scale_zp_min_max(-1, 1, "float16", ASYM)


@pytest.mark.parametrize("dtype,qmin,qmax", [(torch.qint8, -128, 127), (torch.quint8, 0, 255)])
def test_asymmetric_parameters_equal_torch_min_max_observer(dtype, qmin, qmax):
    rng = np.random.default_rng(3)
    for _ in range(200):
        lo, hi = np.sort(rng.standard_normal(2) * 10 ** rng.uniform(-3, 3)).astype(np.float32)
        obs = torch.ao.quantization.MinMaxObserver(dtype=dtype, qscheme=torch.per_tensor_affine)
        obs(torch.tensor([float(lo), float(hi)]))
        t_scale, t_zp = obs.calculate_qparams()
        scale, zp, _, _ = qt._cal_scale_zp_min_max(lo, hi, "int8" if qmin < 0 else "uint8", ASYM)
        assert scale == pytest.approx(float(t_scale), rel=1e-6)
        assert zp == int(t_zp)


# --------------------------------------------------------------------------
# Scale and zero point of one entry
# --------------------------------------------------------------------------

def ir_of(target="v2", qat=False, **fields):
    return SimpleNamespace(npu_target=target, qat=qat, **fields)


def entry(lo, hi, dtype="int8", qtype=ASYM, **extra):
    par = {"name": "t", "dtype": dtype, "qtype": qtype, "min": list(lo), "max": list(hi)}
    par.update(extra)
    return par


def test_per_layer_and_per_channel_entries(qlog):
    par = entry([-1.0], [3.0])
    qt.cal_scale_zp(ir_of("lite"), par)
    assert (par["scale"], par["zero_point"], par["min"], par["max"]) == ([4 / 255], [-64], [-1.0], [3.0])
    # Widened and made symmetric ranges are stored back.
    par = entry([2.0, -1.0], [6.0, 1.0], qtype=SYM)
    qt.cal_scale_zp(ir_of("t4"), par)
    assert par["min"] == [-6.0, -1.0] and par["max"] == [6.0, 1.0]
    # A per-layer zero range is never floored, on any target.
    par = entry([0.0], [0.0])
    qt.cal_scale_zp(ir_of("lite"), par)
    assert par["scale"] == [2 / 255]
    assert not qlog.lines()


def test_scale_floor_of_the_npu_generations(qlog):
    # Channel scales 1.0 and 1e-5 (symmetric int8 ranges 127 and 0.00127).
    def floored(target, qat=False, lo=(-127.0, -0.00127), hi=(127.0, 0.00127)):
        par = entry(lo, hi, qtype=SYM, name="conv1.weight")
        qt.cal_scale_zp(ir_of(target, qat), par)
        return par

    for target in ("lite", "v2", "t3"):
        par = floored(target)
        assert par["scale"] == [1.0, 1 / 16384]
        assert par["min"] == [-127.0, -0.00127] and par["zero_point"] == [0, 0]
    assert not qlog.lines()
    assert floored("t4")["scale"][1] == float(np.float32(0.00127 / 127))
    assert floored(None)["scale"][1] == float(np.float32(0.00127 / 127))
    floored("v2", qat=True)
    assert qlog.lines("WARNING") == [
        "cal_scale_zp: The 'scale' of 'conv1.weight' has been adjusted by hardware limit at zq1530 in QAT model, "
        "may case results to vary!"]
    qlog.records.clear()
    # A zero range among others takes the floor even when its own scale is larger.
    par = entry([-1.0, 0.0, -2.0], [1.0, 0.0, 2.0])
    qt.cal_scale_zp(ir_of("t3", qat=True), par)
    assert par["scale"] == [2 / 255, 4 / 255 / 16384, 4 / 255]
    assert len(qlog.lines("WARNING")) == 1 and "zv0710/zv0720" in qlog.lines("WARNING")[0]
    # Exactly at the floor: not raised, no warning.
    qlog.records.clear()
    par = entry([-127.0, -127.0 / 16384], [127.0, 127.0 / 16384], qtype=SYM)
    qt.cal_scale_zp(ir_of("v2", qat=True), par)
    assert par["scale"] == [1.0, float(np.float32(1 / 16384))] and not qlog.lines()
    # Every range zero: nothing is floored.
    par = entry([0.0, 0.0], [0.0, 0.0])
    qt.cal_scale_zp(ir_of("v2"), par)
    assert par["scale"] == [2 / 255, 2 / 255]


@pytest.mark.parametrize("dtype, qtype, narrow", [("int8", ASYM, False), ("int8", SYM, False), ("int16", ASYM, True),
                                                   ("int4", SYM, True), ("int8", ASYM, True)])
def test_channels_at_once_equal_the_channel_by_channel_road(monkeypatch, dtype, qtype, narrow):
    """Per-channel entries take their parameters in one vectorised step: the
    same numbers to the last bit as one channel at a time, for ranges on
    both sides of zero, one-sided, zero and whole-number bounds, and the
    same scale floor."""
    rng = np.random.default_rng(4)
    lo = [float(v) for v in -np.abs(rng.standard_normal(40)) * 10 ** rng.uniform(-6, 2, 40)]
    hi = [float(v) for v in np.abs(rng.standard_normal(40)) * 10 ** rng.uniform(-6, 2, 40)]
    lo[:6] = [0.0, 0.5, -3, 0.0, -1e-30, -2.5]
    hi[:6] = [0.0, 2.0, 3, 0.0, 1e-30, -0.5]
    results = []
    for fast in (True, False):
        if not fast:
            monkeypatch.setattr(qt, "_channel_ranges", lambda par, narrow_range: None)
        par = entry(lo, hi, dtype, qtype, narrow_range=narrow)
        qt.cal_scale_zp(ir_of("v2"), par)
        results.append({k: par[k] for k in ("scale", "zero_point", "min", "max")})
    assert results[0] == results[1]
    assert [type(v) for v in results[0]["scale"] + results[0]["min"]] == [float] * 80
    assert [type(v) for v in results[0]["zero_point"]] == [int] * 40


def _memo_entries():
    """Entries of every road of cal_scale_zp: one range and per-channel
    ranges (with a zero channel that takes the scale floor), symmetric and
    narrow, int ranges, a float16 entry whose old scale stays and whose
    integer conversion gets parameters, and one of NumPy numbers."""
    return [entry([-1.0], [3.0]), entry([-1.0, 0.0, -2.0], [1.0, 0.0, 2.0], "int16"),
            entry([2.0, -1.0], [6.0, 1.0], qtype=SYM, narrow_range=True), entry([-1], [3]),
            entry([-1.0], [3.0], "float16", scale=[7.0], zero_point=[1],
                  fake_convert={"relu1": {"dtype": "int16"}, "add1": {"dtype": "float16"}}),
            entry([-1.0, -0.5], [3.0, 0.5], fake_convert={"c2": {"dtype": "int8"}}),
            entry([-1.0], [3.0], "int16"), entry([-1.0], [3.0], narrow_range=True), entry([-1.0], [3.0], qtype=SYM),
            entry([np.float64(-1.0)], [np.float64(3.0)])]


@pytest.mark.parametrize("target", ["v2", "t4"])
def test_scales_kept_for_entries_of_the_same_ranges_equal_those_computed(target):
    """An entry of ranges, dtype and kind seen before takes the values
    computed then, the same to the last bit and in type, in lists of its
    own; a float16 entry keeps its own old scale; an entry of NumPy numbers
    is computed every time."""
    want = []
    for par in _memo_entries():
        qt.cal_scale_zp(ir_of(target), par)
        want.append(par)
    memo = {}
    for round_ in range(2):
        got = []
        for i, par in enumerate(_memo_entries()):
            if round_ and i == 4:
                par["scale"] = [9.0]  # not computed for float16: stays
            qt.cal_scale_zp(ir_of(target), par, memo)
            got.append(par)
        expected = [dict(p) for p in want]
        if round_:
            expected[4] = dict(expected[4], scale=[9.0])
        assert [repr(p) for p in got] == [repr(p) for p in expected]
        for par in got:
            for key in ("scale", "min"):
                if key in par:
                    par[key].append(99.0)  # changes no later result
    assert len(memo) == 9
    # A QAT graph's entries are never taken from the memo (their warning).
    par = entry([-127.0, 0.0], [127.0, 0.0], qtype=SYM)
    qt.cal_scale_zp(ir_of(target, qat=True), par, memo)
    assert len(memo) == 9


def test_entries_without_integer_dtype_and_their_fake_conversions():
    cvt = {"dtype": "int16"}
    par = entry([-1.0], [3.0], dtype="float16", fake_convert={"relu1": cvt, "add1": {"dtype": "float16"}})
    qt.cal_scale_zp(ir_of(), par)
    assert "scale" not in par and par["min"] == [-1.0]
    assert cvt == {"dtype": "int16", "scale": [4 / 65535], "zero_point": [-32768 + 16384]}
    # An entry of several ranges gives its records one range over all channels.
    cvt = {"dtype": "int8"}
    par = entry([-1.0, -3.0], [1.0, 2.0], fake_convert={"relu1": cvt})
    qt.cal_scale_zp(ir_of("t4"), par)
    assert cvt["scale"] == [5 / 255]
    # Pairing stops at the shorter list.
    par = entry([-1.0, -2.0, -3.0], [1.0, 2.0])
    qt.cal_scale_zp(ir_of("t4"), par)
    assert len(par["min"]) == len(par["scale"]) == 2
    par = entry([], [])
    qt.cal_scale_zp(ir_of(), par)
    assert "scale" not in par
    with pytest.raises(ValueError, match=r"The range \(-1.0, nan\) of 'act/1' is not finite"):
        qt.cal_scale_zp(ir_of(), entry([-1.0], [float("nan")], name="act/1"))


# --------------------------------------------------------------------------
# The whole parameter computation
# --------------------------------------------------------------------------

def conv_relu_model(c_in=3, c_out=4, group=1, consumers=("Relu",), seed=0):
    """x -> Conv(w, b) -> y -> Relu -> out (or the given consumers of y)."""
    rng = np.random.default_rng(seed)
    w = rng.standard_normal((c_out, c_in // group, 3, 3)).astype(np.float32)
    b = rng.standard_normal(c_out).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", pads=[1, 1, 1, 1], group=group)]
    outs = []
    for i, op in enumerate(consumers):
        nodes.append(helper.make_node(op, ["y"], ["o%d" % i], name="%s%d" % (op.lower(), i)))
        outs.append(helper.make_tensor_value_info("o%d" % i, TensorProto.FLOAT, None))
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, c_in, 6, 6])],
                              outs, [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def table_for(ir, qmethod="layer", dtype="int8", qtype=ASYM):
    """A calibrated-looking table: ranges of every tensor, the weight and bias
    per channel when asked."""
    tab = {}
    for name in ["x"] + [o for n in ir.node for o in n.output]:
        tab[name] = {"name": name, "dtype": dtype, "qtype": qtype, "qmethod": "layer",
                     "min": [-1.0], "max": [2.0], "scale": [], "zero_point": []}
    for name in ("w", "b"):
        lo, hi, method = qt.get_const_min_max(ir, ir.node[0], name, qmethod)
        tab[name] = {"name": name, "dtype": dtype, "qtype": qtype, "qmethod": method,
                     "min": lo, "max": hi, "scale": [], "zero_point": []}
    return tab


def meta_of(ir, mean=(0.0, 0.0, 0.0), std=(1.0, 1.0, 1.0)):
    return {"inputs_meta": {"attrs": {"x": {"shape": ir.get_shape("x"), "mean": list(mean), "std": list(std)}}}}


def test_compute_param_runs_its_stages_in_order(qlog):
    ir = IRGraph(conv_relu_model(), npu_target="lite")
    tab = table_for(ir, "channel")
    tab["unused"] = {"name": "unused", "dtype": "int8", "qtype": ASYM, "min": None, "max": [1.0]}
    got = qt.compute_param(ir, tab, meta_of(ir, mean=(0.5, 0.5, 0.5), std=(0.25, 0.25, 0.25)))
    assert got is tab
    assert "scale" not in tab["unused"]
    # Dtype adjustment first: the bias became int32 symmetric, then its scales
    # are input scale x weight scale.
    assert tab["b"]["dtype"] == "int32" and tab["b"]["qtype"] == SYM
    assert tab["b"]["scale"] == pytest.approx([tab["x"]["scale"][0] * s for s in tab["w"]["scale"]], rel=1e-15)
    assert tab["b"]["zero_point"] == [0, 0, 0, 0]
    # Requantisation modes: the model input and the Conv -> Relu tensor.
    assert tab["x"]["qmode"] == "fuse_mean_std" and len(tab["x"]["qmode_multipliers"]) == 3
    assert tab["y"]["qmode"] == "replace" and tab["y"]["qmode_dtype"] == "int32"
    assert tab["y"]["qmode_scale"] == [3 / (2 ** 32 - 1)]
    # A second run starts the modes from scratch and keeps the bias's first scale.
    ori = list(tab["b"]["ori_scale"])
    qt.compute_param(ir, tab, meta_of(ir))
    assert tab["b"]["ori_scale"] == ori and "qmode_mean" not in tab["x"]


def test_compute_param_without_nodes():
    ir = ir_of("v2", node=[], inputs=[], consts=[], opt_level=3)
    tab = {"t": entry([0.0], [0.0])}
    assert qt.compute_param(ir, tab, {"inputs_meta": {"attrs": {}}}) is tab
    assert tab["t"]["scale"] == [2 / 255]


# --------------------------------------------------------------------------
# NPU dtype adjustment
# --------------------------------------------------------------------------

def node(op, inputs, outputs, name=None, **attrs):
    return helper.make_node(op, inputs, outputs, name=name or outputs[0] + "_node", **attrs)


def adjusted(nodes, consts, dtypes, inputs=()):
    """Runs the adjustment over a stand-in graph; returns name -> (dtype, qtype)."""
    tab = {k: {"dtype": d, "qtype": ASYM} for k, d in dtypes.items()}
    ir = ir_of(node=nodes, consts=list(consts), inputs=list(inputs))
    assert qt.adjust_npu_dtype(ir, tab) == 0
    return {k: (v["dtype"], v["qtype"]) for k, v in tab.items()}


def test_npu_dtype_rules_for_constant_inputs():
    conv = node("Conv", ["x", "w", "b"], ["y"])
    assert adjusted([conv], ["w", "b"], {"y": "int16", "x": "int8", "w": "int8", "b": "int8"}) == {
        "y": ("int16", ASYM), "x": ("int8", ASYM), "w": ("int16", ASYM), "b": ("int32", SYM)}
    assert adjusted([conv], ["w", "b"], {"y": "float16", "w": "int8", "b": "int8"}) == {
        "y": ("float16", ASYM), "w": ("float16", ASYM), "b": ("float32", ASYM)}
    for out in ("uint8", "float32"):
        assert adjusted([conv], ["w", "b"], {"y": out, "w": "int8", "b": "int8"}) == {
            "y": (out, ASYM), "w": (out, ASYM), "b": (out, ASYM)}
    # A computed bias stays; a node whose output has no entry changes nothing.
    assert adjusted([conv], ["w"], {"y": "int8", "b": "int8"})["b"] == ("int8", ASYM)
    assert adjusted([conv], ["w", "b"], {"w": "int16", "b": "int16", "y2": "int8"}) == {
        "w": ("int16", ASYM), "b": ("int16", ASYM), "y2": ("int8", ASYM)}
    add = node("Add", ["x", "c"], ["y"])
    assert adjusted([add], ["c"], {"y": "int8", "x": "int8", "c": "int8"}) == {
        "y": ("int8", ASYM), "x": ("int8", ASYM), "c": ("int32", SYM)}
    mul, prelu = node("Mul", ["x", "c"], ["y"]), node("PRelu", ["x", "c"], ["y"])
    assert adjusted([mul], ["c"], {"y": "int8", "c": "int8"})["c"] == ("int16", ASYM)
    assert adjusted([prelu], ["c"], {"y": "int8", "c": "int8"})["c"] == ("int16", DYN)
    bn = node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])
    got = adjusted([bn], "sbmv", {"y": "int8", "s": "int8", "b": "int8", "m": "int8", "v": "int8"})
    assert got == {"y": ("int8", ASYM), "s": ("int16", SYM), "b": ("int32", SYM), "m": ("int8", ASYM),
                   "v": ("int8", ASYM)}


def test_npu_dtype_rules_for_recurrent_layers_and_inputs():
    # Inputs X W R B seq h0 c0; the omitted sequence length keeps its position.
    lstm = node("LSTM", ["x", "W", "R", "B", "", "h0", "c0"], ["Y", "Yh", "Yc"])
    tab = {k: "int8" for k in ("Y", "Yh", "Yc", "W", "R", "B", "h0", "c0")}
    got = adjusted([lstm], ["W", "R", "B", "h0", "c0"], tab)
    assert got["B"] == ("int32", SYM) and got["h0"] == ("int8", SYM)
    assert got["W"] == got["R"] == got["c0"] == ("int8", ASYM)
    assert got["Yh"] == ("int8", SYM) and got["Y"] == got["Yc"] == ("int8", ASYM)
    # A computed initial hidden state keeps its own dtype and becomes symmetric.
    got = adjusted([lstm], ["W", "R", "B"], dict(tab, Y="int16", h0="int8"))
    assert got["h0"] == ("int8", SYM) and got["W"] == ("int16", ASYM)
    # A constant read by two nodes ends with the last node's rule.
    n1, n2 = node("Conv", ["x", "w", "c"], ["y1"]), node("Mul", ["y1", "c"], ["y2"])
    got = adjusted([n1, n2], ["w", "c"], {"y1": "int8", "y2": "int8", "c": "int8"})
    assert got["c"] == ("int16", SYM)
    assert adjusted([], [], {"a": "float16", "b": "bfloat16"}, inputs=["a", "b"]) == {
        "a": ("float32", ASYM), "b": ("bfloat16", ASYM)}


# --------------------------------------------------------------------------
# Bias scales
# --------------------------------------------------------------------------

def q_entry(scale, lo=None, hi=None, dtype="int8", qmethod="layer", **extra):
    n = len(scale)
    par = {"name": extra.pop("name", "t"), "dtype": dtype, "qtype": ASYM, "qmethod": qmethod, "scale": list(scale),
           "min": list(lo if lo is not None else [-1.0] * n), "max": list(hi if hi is not None else [1.0] * n)}
    par.update(extra)
    return par


def bias_ir(consts, **attrs):
    return ir_of(consts=list(consts), get_attr=lambda n, a: {**{"direction": "forward"}, **attrs}.get(a))


def test_bias_scale_of_convolutions_and_gemm(qlog):
    conv = node("Conv", ["x", "w", "b"], ["y"])
    tab = {"x": q_entry([0.5]), "w": q_entry([0.1, 0.2], qmethod="channel"),
           "b": q_entry([0.01, 0.01], dtype="int32", qmethod="channel", name="b")}
    qt.cal_bias(bias_ir(["w", "b"]), conv, tab)
    assert tab["b"]["scale"] == [0.05, 0.1] and tab["b"]["zero_point"] == [0, 0]
    assert tab["b"]["ori_scale"] == [0.01, 0.01] and not qlog.lines()
    # Gemm with a constant A: B is the data input, A the weight.
    gemm = node("Gemm", ["a", "xb", "c"], ["y"])
    tab = {"a": q_entry([0.25]), "xb": q_entry([2.0]), "c": q_entry([0.1], dtype="int32")}
    qt.cal_bias(bias_ir(["a", "c"]), gemm, tab)
    assert tab["c"]["scale"] == [0.5]
    before = {"x": q_entry([1.0]), "xb": q_entry([1.0]), "c": q_entry([0.1], dtype="int32")}
    qt.cal_bias(bias_ir([]), node("Gemm", ["x", "xb", "c"], ["y"]), before)
    assert before["c"]["scale"] == [0.1]
    with pytest.raises(ValueError, match="The input A/B of 'Gemm' are both const!"):
        qt.cal_bias(bias_ir(["x", "xb"]), node("Gemm", ["x", "xb", "c"], ["y"]), before)
    with pytest.raises(ValueError, match=r"Invalid w_par\['dtype'\] = float16 for w!"):
        qt.cal_bias(bias_ir(["w"]), conv, {"x": q_entry([1.0]), "w": q_entry([1.0], dtype="float16"),
                                          "b": q_entry([1.0], dtype="int32")})


@pytest.mark.parametrize("case", ["other op", "no bias", "float16 bias", "float16 view of the input",
                                  "unquantised input", "unquantised weight"])
def test_bias_left_alone(case):
    # (An unquantised input or weight: a layer of a float16 model's own
    # float16 tensors, which calibration gives no entries.)
    tab = {"x": q_entry([0.5]), "w": q_entry([0.1]), "b": q_entry([0.3], dtype="int32")}
    conv = node("Conv", ["x", "w", "b"], ["y"], name="conv")
    if case == "other op":
        conv = node("MatMul", ["x", "w"], ["y"])
    elif case == "no bias":
        conv = node("Conv", ["x", "w"], ["y"])
    elif case == "float16 bias":
        tab["b"]["dtype"] = "float16"
    elif case.startswith("unquantised"):
        del tab["x" if case.endswith("input") else "w"]
    else:
        tab["x"]["fake_convert"] = {"conv": {"dtype": "float16", "scale": [1.0]}}
    qt.cal_bias(bias_ir(["w", "b"]), conv, tab)
    assert tab["b"]["scale"] == [0.3] and "ori_scale" not in tab["b"]


def test_bias_takes_the_input_scale_of_a_fake_conversion():
    tab = {"x": q_entry([0.5], fake_convert={"conv": {"dtype": "int8", "scale": [0.125]}}),
           "w": q_entry([2.0]), "b": q_entry([0.1], dtype="int32")}
    qt.cal_bias(bias_ir(["w", "b"]), node("Conv", ["x", "w", "b"], ["y"], name="conv"), tab)
    assert tab["b"]["scale"] == [0.25]


@pytest.mark.parametrize("op", ["LSTM", "cxGRU"])
def test_bias_of_a_bidirectional_recurrent_layer_per_channel(op):
    # 2 directions x 4 channels; bias 2 x (4 input-side + 4 recurrent-side).
    lstm = node(op, ["x", "W", "R", "B", "", "h0"], ["Y"], name="rnn")
    w = [0.1 * (i + 1) for i in range(8)]
    r = [0.01 * (i + 1) for i in range(8)]
    tab = {"x": q_entry([0.5]), "W": q_entry(w, qmethod="channel"), "R": q_entry(r, qmethod="channel"),
           "B": q_entry([1e-9] * 16, dtype="int32", qmethod="channel"),
           "h0": {"min": [-2.0], "max": [2.0], "dtype": "int8", "qtype": SYM}}
    qt.cal_bias(bias_ir(["W", "R", "B"], direction="bidirectional"), lstm, tab)
    h_scale = qt._cal_scale_zp_min_max(-2.0, 2.0, "int8", SYM)[0]
    want = [s * 0.5 for s in w[:4]] + [s * h_scale for s in r[:4]] + [s * 0.5 for s in w[4:]] + \
        [s * h_scale for s in r[4:]]
    assert tab["B"]["scale"] == pytest.approx(want, rel=1e-15)
    assert tab["B"]["zero_point"] == [0] * 16


def test_bias_of_recurrent_layers_per_layer_and_refusals():
    tab = {"x": q_entry([0.5], dtype="int16"), "W": q_entry([0.2]), "R": q_entry([0.4]),
           "B": q_entry([1e-9, 1e-9], dtype="int32")}
    qt.cal_bias(bias_ir(["W", "R", "B"]), node("LSTM", ["x", "W", "R", "B", ""], ["Y"]), tab)
    # No initial hidden state: zeros that the layer alone reads, on the
    # hidden grid 2^-15 of the input's dtype (the default range -1..1 gave
    # 1/32767, which the compiled model and the NPU read apart).
    assert tab["B"]["scale"] == [0.1, 0.4 * 2.0 ** -15] and tab["B"]["zero_point"] == [0, 0]
    tab["B"]["qmethod"] = "channel"
    with pytest.raises(ValueError, match="The 'qmethod' of W/R/B of 'lstm' is inconsistent!"):
        qt.cal_bias(bias_ir(["W", "R", "B"]), node("LSTM", ["x", "W", "R", "B"], ["Y"], name="lstm"), tab)


@pytest.mark.parametrize("dtype, h0_top, readers, want_h, want_h0", [
    # An initial hidden state of a smaller scale than the cell's hidden grid
    # 2^-(bits-1), read by the layer alone, is put on that grid: one
    # recurrent bias then serves every step. Read by another node too, it
    # keeps its scale and the bias takes the grid's (its shift stays >= 0).
    ("int8", 0.5, 1, 2.0 ** -7, 2.0 ** -7), ("int8", 0.5, 2, 2.0 ** -7, 0.5 / 127),
    ("int16", 0.25, 1, 2.0 ** -15, 2.0 ** -15),
    # A scale at or above the grid is left as it is.
    ("int8", 2.0, 1, 2.0 / 127, 2.0 / 127),
    # A state of zeros (of the default scale 1/127) lies on the grid: read by
    # the layer alone it takes the grid; read by another node too it keeps
    # its scale, which the bias takes.
    ("int8", 0.0, 1, 2.0 ** -7, 2.0 ** -7), ("int8", 0.0, 2, 1 / 127, 1 / 127),
])
def test_recurrent_bias_of_an_integer_lstm_follows_the_hidden_grid(dtype, h0_top, readers, want_h, want_h0):
    lstm = node("LSTM", ["x", "W", "R", "B", "", "h0"], ["Y"], name="lstm")
    others = [node("Relu", ["h0"], ["r"], name="relu")] * (readers - 1)
    ir = ir_of(consts=["W", "R", "B", "h0"], node=[lstm] + others, outputs=["Y"],
               get_attr=lambda n, a: {"direction": "forward"}.get(a))
    h0_scale = qt._cal_scale_zp_min_max(-h0_top, h0_top, dtype, SYM)[0]
    tab = {"x": q_entry([0.5], dtype=dtype), "W": q_entry([0.2]), "R": q_entry([0.4]),
           "B": q_entry([1e-9, 1e-9], dtype="int32"),
           "h0": {"min": [-h0_top], "max": [h0_top], "dtype": dtype, "qtype": SYM, "scale": [h0_scale],
                  "zero_point": [0]}}
    qt.cal_bias(ir, lstm, tab)
    assert tab["B"]["scale"] == pytest.approx([0.1, 0.4 * want_h], rel=1e-6)
    assert tab["h0"]["scale"] == pytest.approx([want_h0], rel=1e-6)
    # The grid's codes are the state's range: its scale is computed back.
    assert qt._cal_scale_zp_min_max(tab["h0"]["min"][0], tab["h0"]["max"][0], dtype, SYM)[0] == \
        pytest.approx(want_h0, rel=1e-6)


@pytest.mark.parametrize("ratio,shift", [(1 / (1 - 5e-8), 0), (1 / (1 - 2e-7), 1), (4.0, 2), (3.0, 2),
                                         (0.5, 0), (2.0 ** 29, 30), (2.0 ** 28, 28), (2.0 ** 5, 5)])
def test_bias_scale_raised_by_powers_of_two(qlog, ratio, shift):
    b_par = q_entry([1.0], dtype="int32", name="conv.bias")
    proposed = [1.0 / ratio]
    qt._set_b_scale(b_par, proposed)
    assert b_par["scale"] is proposed and b_par["scale"] == [2.0 ** shift / ratio]
    assert b_par["ori_scale"] == [1.0]
    warned = qlog.lines("WARNING")
    assert len(warned) == (1 if shift else 0), warned
    if shift:
        # What changed, by how much, and what to do (no output step known).
        assert warned[0].startswith("_set_b_scale: Adjust scale of bias 'conv.bias': its values (up to 1) do not "
                                    "fit 32 bits at input scale x weight scale ({:.3g} in channel 0), so the scales "
                                    "of all 1 channel(s) are raised by 2^{}: the bias and the layer's sums are held "
                                    "in steps of up to {:.3g}! ".format(1.0 / ratio, shift, 2.0 ** shift / ratio)), \
            warned
        assert "quantized_method='layer'" in warned[0], warned


@pytest.mark.parametrize("out_scale, level, quiet", [
    # The lift's largest step (0.25 x 4 = 1) beside the output's step: under
    # a 16th of it the output's rounding is the larger (debug); at or above,
    # a warning names the cost; no output step known, a warning. A search's
    # candidates (quiet) tell it at the debug level alone.
    (32.0, "DEBUG", False),
    (16.0 + 1e-6, "DEBUG", False),
    (16.0, "WARNING", False),
    (0.5, "WARNING", False),
    (0.5, "DEBUG", True),
    (None, "WARNING", False),
])
def test_a_bias_lift_tells_its_cost_beside_the_outputs_step(qlog, out_scale, level, quiet):
    conv = node("Conv", ["x", "w", "b"], ["y"], name="conv")
    tab = {"x": q_entry([0.5]), "w": q_entry([0.5, 0.125], qmethod="channel"),
           "b": q_entry([0.25, 0.25], lo=[-1.0, -300.0], hi=[1.0, 500.0], dtype="int32", qmethod="channel",
                        name="b")}
    if out_scale is not None:
        tab["y"] = q_entry([out_scale])
    qt.cal_bias(bias_ir(["w", "b"]), conv, tab, quiet=quiet)
    # Channel 1's product 0.0625 lies 2^2 below its bias's own scale.
    assert tab["b"]["scale"] == [1.0, 0.25]
    [told] = [m for lv, m in qlog.records if "Adjust scale of bias 'b'" in m]
    assert [lv for lv, m in qlog.records if m == told] == [level]
    assert "its values (up to 500) do not fit 32 bits at input scale x weight scale (0.0625 in channel 1), so the " \
        "scales of all 2 channel(s) are raised by 2^2: the bias and the layer's sums are held in steps of up to 1" \
        in told, told
    if out_scale is not None:
        assert ", {:.2g} of the output's step of {:.3g}".format(1.0 / out_scale, out_scale) in told, told
    assert ("quantized_method='layer'" in told) is (level == "WARNING" or quiet), told


@pytest.mark.parametrize("target, wider", [("lite", "float16"), ("v2", "float16"), ("t3", "int16")])
def test_a_bias_lifts_remedy_names_the_type_the_chip_keeps_a_layer_in(qlog, target, wider):
    """zv0710 and zv0720 keep no layer in float16: the remedy names int16
    there."""
    conv = node("Conv", ["x", "w", "b"], ["y"], name="conv")
    tab = {"x": q_entry([0.5]), "w": q_entry([0.5, 0.125], qmethod="channel"),
           "b": q_entry([0.25, 0.25], lo=[-1.0, -300.0], hi=[1.0, 500.0], dtype="int32", qmethod="channel",
                        name="b"), "y": q_entry([0.5])}
    ir = SimpleNamespace(npu_target=target, consts=["w", "b"],
                         get_attr=lambda n, a: {"direction": "forward"}.get(a))
    qt.cal_bias(ir, conv, tab)
    [told] = qlog.lines("WARNING")
    assert "keep the layer's output in {0} ('name: {0}' under custom_quantize_layers)".format(wider) in told, told


def test_bias_scale_adjustment_kinds(qlog):
    # Ordinary node: one power for all channels (the largest shift, 3).
    b_par = q_entry([8.0, 8.0, 8.0, 8.0], lo=[-1, -1, -1, 0], hi=[1, 1, 1, 0], dtype="int32", name="b")
    qt._set_b_scale(b_par, [8.0, 1.0, 4.0, 1e-6])
    assert b_par["scale"] == [64.0, 8.0, 32.0, 8e-6] and len(qlog.lines("WARNING")) == 1
    # An existing ori_scale is kept; an empty one stores the proposal as it is.
    qt._set_b_scale(b_par, [1.0, 1.0, 1.0, 1.0])
    assert b_par["ori_scale"] == [8.0, 8.0, 8.0, 8.0] and b_par["scale"] == [8.0] * 4
    b_par = q_entry([], dtype="int32", name="b")
    qt._set_b_scale(b_par, [1e-9])
    assert b_par["scale"] == [1e-9]
    # Recurrent per channel, 2 directions of 2 + 2: one power for the input
    # sides (the largest shift there, 1), one for the recurrent sides (3).
    qlog.records.clear()
    b_par = q_entry([16.0] * 8, dtype="int32", qmethod="channel", name="b")
    shifts = [1, 0, 0, 2, 0, 0, 3, 0]
    qt._set_b_scale(b_par, [16.0 / 2 ** k for k in shifts], True, 2)
    assert b_par["scale"] == [16.0, 32.0, 128.0, 32.0, 32.0, 32.0, 16.0, 128.0]
    assert len(qlog.lines("WARNING")) == 1
    # Recurrent per layer: each of the two values by its own shift, silently.
    qlog.records.clear()
    b_par = q_entry([1.0, 1.0], dtype="int32", name="b")
    qt._set_b_scale(b_par, [0.25, 0.5], True, 1)
    assert b_par["scale"] == [1.0, 1.0] and not qlog.lines()


def test_weight_scale_of_an_empty_channel():
    def run(w_lo, w_hi, b_lo, b_hi, b_scale, i_scale):
        w = q_entry([0.1], lo=[w_lo], hi=[w_hi])
        qt._adjust_w_scale(w, 0, q_entry([b_scale], lo=[b_lo], hi=[b_hi]), 0, [i_scale])
        return w["scale"][0]

    assert run(0, 0, -1, 1, 0.5, 0.25) == 2.0
    assert run(0, 0, -1, 1, 0.25, 0.25) == 0.1
    assert run(0, 0.1, -1, 1, 0.5, 0.25) == 0.1
    assert run(0, 0, 0, 0, 0.5, 0.25) == 0.1


# (case, weight scale, bias min, bias max, bias scale, weight scale after) of
# channel 1 of an int16 per-channel layer whose largest weight scale is 1,
# over an input of scale 0.01.
FAINT_CHANNELS = [
    ("all-zero weights, no bias", 0.0, 0.0, 0.0, 1e-3, 2.0 ** -7),
    ("below the multiplier's fraction, no bias", 1e-5, 0.0, 0.0, 1e-3, 2.0 ** -7),
    ("a bias that its product does not reach", 1e-4, -5.0, 5.0, 1e-3, 0.1),
    ("a bias of range [0, 5]", 1e-4, 0.0, 5.0, 1e-3, 0.1),
    ("a bias that its product reaches", 1e-4, -5.0, 5.0, 1e-9, 1e-4),
    ("not faint", 2e-3, -5.0, 5.0, 1.0, 2e-3),
    # The multiplier's fraction: 14 bits and its rounding bit, 2^-15.
    ("just above the multiplier's fraction", 1.5 * 2.0 ** -15, 0.0, 0.0, 1e-3, 1.5 * 2.0 ** -15),
    ("just below the multiplier's fraction", 0.75 * 2.0 ** -15, 0.0, 0.0, 1e-3, 2.0 ** -7),
    # A bias its product reaches does not lower the 2^-7 floor.
    ("a bias beside weights below the fraction", 1e-5, -5.0, 5.0, 1e-9, 2.0 ** -7),
    # The product with the input scale (0.01) is what must reach the bias's
    # scale: 5e-4 alone does, 5e-6 does not.
    ("a bias that its weight scale reaches but not its product", 5e-4, -5.0, 5.0, 1e-5, 2.0 ** -7),
]


@pytest.mark.parametrize("case,w_scale,b_lo,b_hi,b_scale,want", FAINT_CHANNELS, ids=[c[0] for c in FAINT_CHANNELS])
def test_faint_weight_channels_of_an_int16_layer_are_raised(case, w_scale, b_lo, b_hi, b_scale, want):
    w = {"scale": [1.0, w_scale], "dtype": "int16", "qmethod": "channel"}
    b = {"scale": [1e-9, b_scale], "ori_scale": [1e-9, b_scale], "min": [-1.0, b_lo], "max": [1.0, b_hi]}
    qt._raise_faint_w_scales(w, b, [0.01])
    assert w["scale"] == [1.0, pytest.approx(want, rel=1e-9)]
    # The int8 layers keep their scales.
    w8 = dict(w, scale=[1.0, w_scale], dtype="int8")
    qt._raise_faint_w_scales(w8, b, [0.01])
    assert w8["scale"] == [1.0, w_scale]


# --------------------------------------------------------------------------
# Requantisation modes
# --------------------------------------------------------------------------

def test_input_normalisation_fused_into_multipliers(qlog):
    ir = ir_of("v2", node=[], inputs=["x"], consts=[], opt_level=3)
    tab = {"x": {"dtype": "int8", "scale": [0.25], "zero_point": [5], "qmode_mean": [1], "qmode": "first"}}
    meta = {"inputs_meta": {"attrs": {"x": {"shape": [1, 2, 4, 4], "mean": [1.25, 16], "std": [2, 8]}}}}
    qt._add_qmode(ir, tab, meta)
    assert tab["x"]["qmode"] == "fuse_mean_std" and "qmode_mean" not in tab["x"]
    assert tab["x"]["qmode_multipliers"] == [16384.0, 16384.0]
    assert tab["x"]["qmode_shifts"] == [13, 15] and tab["x"]["qmode_offsets"] == [2.0, -3.0]
    # One std for three means: a multiplier for each channel.
    meta["inputs_meta"]["attrs"]["x"].update(shape=[8], mean=[0.0, 1.0, 2.0], std=[0.5])
    qt._add_qmode(ir, tab, meta)
    assert tab["x"]["qmode_offsets"] == [5.0, -3.0, -11.0] and len(tab["x"]["qmode_shifts"]) == 3
    # A tiny divisor (a factor of 2^15 or more) is not fused: the fixed-point
    # form does not hold it, and every run converts that input in single
    # precision.
    meta["inputs_meta"]["attrs"]["x"].update(shape=[1, 1, 2, 2], mean=[0.0], std=[1e-9])
    qt._add_qmode(ir, tab, meta)
    assert not any(key.startswith("qmode") for key in tab["x"]), tab["x"]
    meta["inputs_meta"]["attrs"]["x"].update(mean=[0.0], std=[0.0])
    with pytest.raises(ValueError, match="The std_values of input 'x' hold 0"):
        qt._add_qmode(ir, tab, meta)


@pytest.mark.parametrize("change,marked", [
    ({}, True), ({"shape": [1, 5, 4, 4]}, False), ({"dtype": "float16"}, False), ({"qat": True}, False),
    ({"qat": True, "opt_level": 2}, False), ({"dtype": "int32"}, True)])
def test_which_inputs_get_the_fused_normalisation(change, marked):
    ir = ir_of("v2", qat=change.get("qat", False), node=[], inputs=["x"], consts=[],
               opt_level=change.get("opt_level", 3))
    tab = {"x": {"dtype": change.get("dtype", "int8"), "scale": [0.5], "zero_point": [0]}}
    shape = change.get("shape", [1, 3, 4, 4])
    meta = {"inputs_meta": {"attrs": {"x": {"shape": shape, "mean": [0.0] * shape[1], "std": [1.0] * shape[1]}}}}
    qt._add_qmode(ir, tab, meta)
    assert ("qmode" in tab["x"]) == marked


def replace_marks(model, target, dtype="int8", table=None, **ir_fields):
    ir = IRGraph(model, npu_target=target)
    for k, v in ir_fields.items():
        setattr(ir, k, v)
    tab = table(ir) if table else table_for(ir, dtype=dtype)
    for par in tab.values():
        qt.cal_scale_zp(ir, par)
    qt._add_qmode(ir, tab, meta_of(ir))
    return {k: v.get("qmode") for k, v in tab.items() if k not in ("x", "w", "b")}, tab


def test_fused_pairs_are_carried_in_int32():
    marks, tab = replace_marks(conv_relu_model(), "lite")
    assert marks == {"y": "replace", "o0": None}
    assert tab["y"]["qmode_dtype"] == "int32"
    assert (tab["y"]["qmode_scale"], tab["y"]["qmode_zero_point"]) == ([3 / (2 ** 32 - 1)], [-715827883])
    assert replace_marks(conv_relu_model(consumers=("Relu", "Sigmoid")), "lite")[0]["y"] is None
    assert replace_marks(conv_relu_model(), "lite", dtype="int32")[0]["y"] is None
    assert replace_marks(conv_relu_model(), "lite", dtype="int4")[0]["y"] == "replace"
    assert replace_marks(conv_relu_model(), "t4")[0]["y"] is None
    assert replace_marks(conv_relu_model(), "lite", qat=True, opt_level=3)[0]["y"] == "replace"
    assert replace_marks(conv_relu_model(), "lite", qat=True, opt_level=2)[0]["y"] is None
    # Grouped convolutions are never marked; depthwise ones are.
    assert replace_marks(conv_relu_model(c_in=4, c_out=4, group=2), "v2")[0]["y"] is None
    assert replace_marks(conv_relu_model(c_in=4, c_out=4, group=4), "v2")[0]["y"] == "replace"

    def with_cvt(ir):
        tab = table_for(ir)
        tab["y"]["fake_convert"] = {"relu0": {"dtype": "int16", "scale": [1.0]}}
        return tab
    assert replace_marks(conv_relu_model(), "v2", table=with_cvt)[0]["y"] is None


def dw_add_model(const_operand):
    model = conv_relu_model(c_in=4, c_out=4, group=4, consumers=())
    g = model.graph
    other = "k"
    if const_operand:
        g.initializer.append(numpy_helper.from_array(np.ones((1, 4, 1, 1), np.float32), "k"))
    else:
        g.input.append(helper.make_tensor_value_info("k", TensorProto.FLOAT, [1, 4, 6, 6]))
    g.node.append(node("Add", ["y", other], ["o0"], name="add"))
    g.output.append(helper.make_tensor_value_info("o0", TensorProto.FLOAT, None))
    return model


def test_depthwise_add_pairs_only_on_t3_with_a_constant_operand():
    assert replace_marks(dw_add_model(True), "t3")[0]["y"] == "replace"
    assert replace_marks(dw_add_model(True), "v2")[0]["y"] is None
    assert replace_marks(dw_add_model(False), "t3")[0]["y"] is None


# --------------------------------------------------------------------------
# Report of user-edited ranges
# --------------------------------------------------------------------------

def edited(final_min, final_max, min_to=-2.0, max_to=1.0, ori=(-1.0, 1.0)):
    return {"min": list(final_min), "max": list(final_max), "ori_min": [ori[0]], "ori_max": [ori[1]],
            "custom": {"min_from": [-1.0], "max_from": [1.0], "min_to": [min_to], "max_to": [max_to]}}


@pytest.mark.parametrize("par,lines", [
    (edited([-2.0], [1.0]), ["        min = -2.0 < -1.0, may reduce the accuracy!"]),
    (edited([-2.0], [1.5]), ["        min = -2.0 < -1.0, may reduce the accuracy!", "    But final to (-2.0, 1.5)!"]),
    (edited([-1.0], [1.0]), ["        min = -2.0 < -1.0, may reduce the accuracy!", "    BUT IT IS INVALID!"]),
    (edited([-0.5], [0.5], min_to=-0.5, max_to=0.5), []),
    (edited([-1.0], [3.0], min_to=-1.0, max_to=3.0), ["        max = 3.0 > 1.0, may reduce the accuracy!"]),
])
def test_custom_tips(qlog, par, lines):
    qt._custom_tips({"a": {"min": [0.0]}, "t/1": par})
    head = ["The (min, max) of quantize_parameters['t/1'] were changed:",
            "    from: (-1.0, 1.0)",
            "    to  : ({}, {})".format(par["custom"]["min_to"][0], par["custom"]["max_to"][0])]
    assert [m.split(": ", 1)[1] for m in qlog.lines("WARNING")] == head + lines


def test_custom_tips_of_a_channel_entry_print_whole_lists(qlog):
    par = {"min": [-2.0, -1.0, -1.0], "max": [1.0, 1.0, 2.0], "ori_min": [-1.0], "ori_max": [1.0],
           "custom": {"min_from": [-1.0, -1.0, -1.0], "max_from": [1.0, 1.0, 2.0],
                      "min_to": [-2.0, -1.0, -1.0], "max_to": [1.0, 1.0, 2.0]}}
    qt._custom_tips({"w": par})
    assert [m.split(": ", 1)[1] for m in qlog.lines("WARNING")] == [
        "The (min, max) of quantize_parameters['w'] were changed:",
        "    from: ([-1.0, -1.0, -1.0], [1.0, 1.0, 2.0])",
        "    to  : ([-2.0, -1.0, -1.0], [1.0, 1.0, 2.0])",
        "        min = -2.0 < -1.0, may reduce the accuracy!"]


def _plain_bias_scales(w_par, b_par, i_scale):
    """Bias scales of a Conv channel by channel: a dead weight channel takes
    bias scale / input scale, then a proposal clearly below the bias's own
    scale lifts every channel by the largest power of two needed."""
    w_scale = list(w_par["scale"])
    for i in range(len(w_scale)):
        if w_par["min"][i] == 0 and w_par["max"][i] == 0 and not (b_par["min"][i] == 0 and b_par["max"][i] == 0) \
                and b_par["scale"][i] > i_scale:
            w_scale[i] = b_par["scale"][i] / i_scale
    new = [float(s) * i_scale for s in w_scale]
    shifts = [0]
    for i, s in enumerate(new):
        o = b_par["scale"][i]
        if not (b_par["min"][i] == 0 and b_par["max"][i] == 0) and s < o and not abs(s - o) <= 1e-10 + 1e-7 * abs(o):
            shifts.append(int(math.ceil(math.log(o / s) / math.log(2))))
    return w_scale, [math.ldexp(s, max(shifts)) for s in new]


@pytest.mark.parametrize("seed, dead, zero_bias, factor", [
    (0, 0, 0, 1.0),       # nothing to repair, no lift
    (1, 5, 0, 1.0),       # dead weight channels take the bias's scale
    (2, 5, 3, 1.0),       # ... unless the bias channel is [0, 0] too
    (3, 0, 0, 0.01),      # proposals far below: lifted by a power of two
    (4, 4, 4, 0.013),     # both, with [0, 0] bias channels left out of the lift
    (5, 0, 0, 1 - 5e-8),  # within the tolerance: no lift
])
def test_bias_scales_of_many_channels_equal_the_channel_by_channel_rule(qlog, seed, dead, zero_bias, factor):
    rng = np.random.default_rng(seed)
    n = 64
    w_scale = rng.uniform(1e-3, 1e-1, n)
    w_lo, w_hi = -w_scale * 128, w_scale * 127
    w_lo[:dead] = w_hi[:dead] = 0.0
    i_scale = 0.02
    b_scale = w_scale * i_scale * np.where(np.arange(n) % 3 == 0, 1.0, rng.uniform(0.5, 3.0, n))
    b_scale[:dead] = rng.uniform(1e-4, 1e-1, dead)
    b_lo, b_hi = -b_scale * 1000, b_scale * 1000
    b_lo[dead - zero_bias:dead] = b_hi[dead - zero_bias:dead] = 0.0
    tab = {"x": q_entry([i_scale]),
           "w": q_entry((w_scale * factor).tolist(), w_lo.tolist(), w_hi.tolist(), qmethod="channel"),
           "b": q_entry(b_scale.tolist(), b_lo.tolist(), b_hi.tolist(), dtype="int32", qmethod="channel", name="b")}
    want_w, want_b = _plain_bias_scales(tab["w"], tab["b"], i_scale)
    qt.cal_bias(bias_ir(["w", "b"]), node("Conv", ["x", "w", "b"], ["y"]), tab)
    assert tab["w"]["scale"] == want_w and tab["b"]["scale"] == want_b
    assert tab["b"]["zero_point"] == [0] * n
    assert any("Adjust scale of bias 'b'" in line for line in qlog.lines()) == (want_b != [s * i_scale for s in want_w])


@pytest.mark.parametrize("own, read, h0", [
    # The data input raised to float16 or int16 by a hybrid table, read by an
    # int8 layer through its conversion record; without and with an initial
    # hidden state that another layer computes in float16.
    ("float16", "int8", False), ("int16", "int8", False), ("float16", "int16", False), ("float16", "int8", True),
])
def test_recurrent_bias_of_a_layer_reading_through_conversion_records(own, read, h0):
    # The layer works in the dtype it reads: its bias is that of the same
    # layer whose inputs are held in that dtype.
    inputs = ["x", "W", "R", "B", "", "h0"] if h0 else ["x", "W", "R", "B"]
    lstm = node("LSTM", inputs, ["Y"], name="lstm")
    ir = ir_of(consts=["W", "R", "B"], node=[node("Tanh", ["z"], ["h0"]), lstm], outputs=["Y"],
               get_attr=lambda n, a: {"direction": "forward"}.get(a))

    def table(x_dtype, h_dtype, records):
        cvt = (lambda: {"lstm": {"dtype": read, "scale": [0.125], "zero_point": [0]}}) if records else dict
        tab = {"x": q_entry([0.125], dtype=x_dtype, fake_convert=cvt()), "W": q_entry([0.2], dtype=read),
               "R": q_entry([0.4], dtype=read), "B": q_entry([1e-9, 1e-9], dtype="int32")}
        if h0:
            tab["h0"] = {"min": [-0.5], "max": [0.5], "dtype": h_dtype, "qtype": SYM, "scale": [], "zero_point": [],
                         "fake_convert": cvt()}
        return tab

    got, want = table(own, "float16", True), table(read, read, False)
    qt.cal_bias(ir, lstm, got)
    qt.cal_bias(ir, lstm, want)
    assert got["B"]["scale"] == pytest.approx(want["B"]["scale"], rel=1e-12)
    assert got["B"]["zero_point"] == [0, 0]
    if h0:
        # The float16 state keeps its range; the layer reads it at its record's scale.
        assert got["h0"]["min"] == [-0.5] and got["h0"]["scale"] == []


@pytest.mark.parametrize("lo, hi, mask", [
    # -inf below finite values: an attention mask's.
    (-np.inf, 3.0, True),
    # +inf, or NaN: no mask's.
    (-1.0, np.inf, False),
    (np.nan, 3.0, False),
    (-np.inf, np.inf, False),
])
def test_a_range_that_is_not_finite_is_refused_naming_a_finite_mask_only_for_a_mask_s_minus_infinity(lo, hi, mask):
    with pytest.raises(ValueError, match=r"of 't' is not finite, it can not be quantized") as refused:
        qt.cal_scale_zp(ir_of("lite"), entry([lo], [hi]))
    assert ("export the model with a finite mask" in str(refused.value)) is mask, str(refused.value)
