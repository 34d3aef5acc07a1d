"""Quantisation arithmetic: dtype tables, scale and zero-point formulas, the
per-entry computation with the scale floor, the NPU dtype adjustment, bias
scales, requantisation modes and the whole parameter computation."""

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
                         "dwconv_relu", "dwconv_clip", "dwconv_prelu", "dwconv_add", "dwconv_elu",
                         "add_relu", "mul_relu"]
    assert all(list(row) == ["ops", "target"] for row in tab.values())
    assert tab["dwconv_add"]["target"] == ["t3"]
    assert all(row["target"] == ["lite", "v2", "t3"] for k, row in tab.items() if k != "dwconv_add")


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


@pytest.mark.parametrize("value,bits,want", [
    (0.0, 16, (0, 0)), (-0.0, 8, (0, 0)),
    (1.0, 16, (16384, 14)), (0.5, 16, (16384, 15)), (0.75, 16, (24576, 15)), (0.1, 16, (26214, 18)),
    (1 / 3, 16, (21845, 16)), (-1 / 3, 16, (-21845, 16)), (-1.0, 16, (-16384, 14)), (3.0, 8, (96, 5)),
    (0.9999542236328125, 16, (32766, 15)),        # 32766.5 rounds to even
    (0.9999847412109375, 16, (16384, 14)),        # 32767.5 rounds to 2^15: corrected
    (1.99999, 16, (16384, 13)),
    (-0.9999847412109375, 16, (-32768, 15)),      # the negative bound stays
    (-1.99999, 16, (-32768, 14)),
    (127.9, 8, (64, -1)),
    # A factor of 2^(bits-1) or more gets a negative shift (a left shift).
    (128.0, 8, (64, -1)), (200.0, 8, (100, -1)), (40000.0, 16, (20000, -1)),
])
def test_multiplier_quantisation(value, bits, want):
    m, shift = qt._quant_multiplier(value, bits)
    assert (m, shift) == want
    assert isinstance(shift, int) and float(m).is_integer()


def test_multiplier_of_tiny_and_huge_factors_reconstructs_them():
    for value in (1e-300, 3.7e-12, 1.0, 2.5e5, 1e300):
        m, shift = qt._quant_multiplier(value, 16)
        assert 16384 <= m <= 32767
        assert m * 2.0 ** -shift == pytest.approx(value, rel=2 ** -14)
    with pytest.raises(ValueError, match="Can not quantize the multiplier nan"):
        qt._quant_multiplier(float("nan"), 16)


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
