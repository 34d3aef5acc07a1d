"""Quantisation arithmetic on arrays: quantise, dequantise and fake quantise
against ONNX Runtime and PyTorch, ranges of constants and the shaping of
per-channel parameters, in-place weight quantisation and bias quantisation
checked through a QLinearConv run exactly (`exact_reference`)."""

import os
from types import SimpleNamespace

import ml_dtypes
import numpy as np
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

from doubles import install_module, qlog  # noqa: F401 - fixture
from exact_reference import exact_run
from qelv.api import qparam_tools as qt
from qelv.api.net_graph import IRGraph
from conftest import ort_session

ASYM, SYM = "asymmetric_quantized", "symmetric_quantized"
RNG = np.random.default_rng(11)


def run_model(nodes, inputs, outputs, feeds, inits=(), opset=21):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    return exact_run(model, feeds)


def ort_qdq(x, scale, zp, qtype, axis=None):
    """ONNX Runtime's QuantizeLinear and DequantizeLinear of x."""
    attrs = {} if axis is None else {"axis": axis}
    s = numpy_helper.from_array(np.asarray(scale, np.float32), "s")
    z = numpy_helper.from_array(np.asarray(zp, qtype), "z")
    code = helper.np_dtype_to_tensor_dtype(np.dtype(qtype))
    q, y = run_model(
        [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], **attrs),
         helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], **attrs)],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(x.shape))],
        [helper.make_tensor_value_info("q", code, None), helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        {"x": x}, [s, z])
    return q, y


def data(shape, spread=4.0):
    x = RNG.standard_normal(shape) * spread
    flat = x.reshape(-1)
    flat[:: 7] = np.round(flat[:: 7] * 4) / 4 + 0.125  # many ties after division by 0.25
    return x.astype(np.float32)


# --------------------------------------------------------------------------
# quant_tensor, dequant_tensor, fake_tensor against ONNX Runtime
# --------------------------------------------------------------------------

@pytest.mark.parametrize("dtype,dest,per_axis", [
    ("int8", "int8", False), ("int8", "int8", True), ("int8", "uint8", False), ("int8", "uint8", True),
    ("int16", "int16", False), ("int16", "int16", True), ("int16", "uint16", False)])
def test_quantise_and_dequantise_equal_onnx_runtime(dtype, dest, per_axis):
    x = data((2, 3, 5, 6), spread=60.0 if dtype == "int8" else 6000.0)
    if per_axis:
        scale = [0.25, 0.5, 0.125, 1.0, 0.3, 0.7]
        zp = [0, 3, -4, 10, -1, 2]
    else:
        scale, zp = [0.37], [7]
    par = {"dtype": dtype, "scale": scale, "zero_point": zp}
    shift = {"uint8": 128, "uint16": 32768}.get(dest, 0)
    q_ref, y_ref = ort_qdq(x, scale if per_axis else scale[0], np.array(zp) + shift if per_axis else zp[0] + shift,
                           np.dtype(dest).type, axis=3 if per_axis else None)
    q = qt.quant_tensor(x, par, dest, "nchw")
    assert q.dtype == np.dtype(dest) and np.array_equal(q, q_ref)
    if dest != "uint16":
        y = qt.dequant_tensor(q, par, "float32", dest)
        assert y.dtype == np.float32 and np.array_equal(y, y_ref)
    else:
        assert np.array_equal(qt.dequant_tensor(q, par, "float32", "uint16"), y_ref)
    if not per_axis:
        # The fake quantisation is the same round trip (native path).
        fake_par = dict(par, qmethod="layer", name="x")
        if dest in ("int8", "int16"):
            assert np.array_equal(qt.fake_tensor(x, fake_par), y_ref)


def test_quantise_edge_values(qlog):
    par = {"dtype": "int8", "scale": [0.5], "zero_point": [0]}
    x = np.array([1.25, 1.75, -1.25, -1.75, 100.0, -100.0, np.nan, np.inf, -np.inf], np.float32)
    before = x.copy()
    assert qt.quant_tensor(x, par, "int8").tolist() == [2, 4, -2, -4, 127, -128, 0, 127, -128]
    assert np.array_equal(x, before, equal_nan=True)
    assert qt.quant_tensor(np.array([0.0, 100.0, -100.0, np.nan], np.float32), par, "uint8").tolist() == [128, 255, 0, 128]
    assert qt.quant_tensor(np.zeros(1, np.float32), dict(par, zero_point=[-5]), "uint8").tolist() == [123]
    assert qt.quant_tensor(np.zeros(1, np.float32), {"dtype": "int16", "scale": 1.0, "zero_point": 0}, "uint16").tolist() == [32768]
    # A zero scale: 0/0 gives the zero point, other values saturate.
    zero = {"dtype": "int8", "scale": [0.0], "zero_point": [3]}
    assert qt.quant_tensor(np.array([0.0, 2.0, -2.0], np.float32), zero, "int8").tolist() == [3, 127, -128]
    with np.errstate(over="ignore"):
        h = qt.quant_tensor(np.array([70000.0, 0.1], np.float32), par, "float16")
    assert h.dtype == np.float16 and np.isinf(h[0]) and h[1] == np.float16(0.1)
    layouts = [qt.quant_tensor(x, par, "int8", lay) for lay in (None, "nchw", "nhwc")]
    assert all(np.array_equal(layouts[0], o) for o in layouts)
    # Per-channel lists pair with the last axis.
    col = qt.quant_tensor(np.ones((2, 3), np.float32), {"dtype": "int8", "scale": [1.0, 0.5, 0.25], "zero_point": 0}, "int8")
    assert col.tolist() == [[1, 2, 4], [1, 2, 4]]
    with pytest.raises(ValueError):
        qt.quant_tensor(np.ones((2, 3), np.float32), {"dtype": "int8", "scale": [1.0, 0.5], "zero_point": 0}, "int8")


@pytest.mark.parametrize("call,message", [
    (lambda: qt.quant_tensor(np.zeros(2), {"dtype": "uint8", "scale": [1], "zero_point": [0]}, "uint8"),
     "Convert uint8 to uint8 is not support!"),
    (lambda: qt.quant_tensor(np.zeros(2), {"dtype": "int8", "scale": [1], "zero_point": [0]}, "int16"),
     "Convert int8 to int16 is not support!"),
    (lambda: qt.quant_tensor(np.zeros(2), {"dtype": "int8", "scale": [1], "zero_point": [0]}, "int4"),
     "Not support d_dtype = int4!"),
    (lambda: qt.quant_tensor(np.zeros(2), {"dtype": "int8", "scale": [1], "zero_point": [0]}, "i8"),
     "Not support d_dtype = i8!"),
    (lambda: qt.dequant_tensor(np.zeros(2, np.int8), {"dtype": "int8", "scale": [1], "zero_point": [0]}, "int8", "int8"),
     "Not support d_dtype = int8!"),
    (lambda: qt.dequant_tensor(np.zeros(2, np.int8), {"dtype": "int4", "scale": [1], "zero_point": [0]}, "float32", None),
     r"Not support s_par\['dtype'\] = int4!"),
])
def test_quantise_refusals(call, message):
    with pytest.raises(ValueError, match=message):
        call()
    with pytest.raises(KeyError):
        qt.quant_tensor(np.zeros(2), {"scale": [1], "zero_point": [0]}, "float32")


def test_dequantise_values():
    par = {"dtype": "int8", "scale": [0.5], "zero_point": [-3]}
    assert qt.dequant_tensor(np.array([-128], np.int8), par, "float32", "int8").tolist() == [-62.5]
    one = {"dtype": "int8", "scale": [1.0], "zero_point": [0]}
    assert qt.dequant_tensor(np.array([0, 128, 255], np.uint8), one, "float32", "uint8").tolist() == [-128.0, 0.0, 127.0]
    assert qt.dequant_tensor(np.array([-128], np.int8), one, "float32", "int8").tolist() == [-128.0]
    h = qt.dequant_tensor(np.array([3], np.int8), {"dtype": "int8", "scale": [0.1], "zero_point": [0]}, "float16", None)
    assert h.dtype == np.float16 and h[0] == np.float16(np.float32(3) * np.float32(0.1))


# --------------------------------------------------------------------------
# fake_tensor
# --------------------------------------------------------------------------

def fpar(dtype="int8", scale=(1.0,), zp=(0,), **extra):
    par = {"name": "t", "dtype": dtype, "qmethod": "layer", "scale": list(scale), "zero_point": list(zp)}
    par.update(extra)
    return par


def test_fake_quantisation_values(qlog):
    x = np.array([0.5, 1.5, 2.5, -0.5, -2.5], np.float32)
    assert qt.fake_tensor(x, None) is x
    assert qt.fake_tensor(x, fpar()).tolist() == [0.0, 2.0, 2.0, 0.0, -2.0]
    assert qt.fake_tensor(np.array([-100.0, 100.0], np.float32), fpar(scale=[0.5], zp=[10])).tolist() == [-69.0, 58.5]
    assert qt.fake_tensor(np.array([9.7, -9.0], np.float32), fpar("int4")).tolist() == [7.0, -8.0]
    # a scales the step, not the zero point.
    assert qt.fake_tensor(np.array([1.4, 10.0], np.float32), fpar(scale=[0.5], zp=[2]), a=2.0).tolist() == [1.0, 10.0]
    assert qt.fake_tensor(x, fpar("uint8")) is None and qt.fake_tensor(x, fpar("int64")) is None
    ints = np.array([1, 2], np.int8)
    f32 = qt.fake_tensor(ints, fpar("float32"))
    assert f32.dtype == np.float32 and f32.tolist() == [1.0, 2.0]
    assert not qlog.lines()
    assert qt.fake_tensor(x, fpar(scale=[], name="conv1")) is x
    assert qlog.lines("WARNING") == ["fake_tensor: 'conv1' (dtype=int8) missing scale/zero_point in quant_tab!"]


@pytest.mark.parametrize("dtype,fmt", [("float16", np.float16), ("bfloat16", ml_dtypes.bfloat16)])
def test_fake_float_formats(dtype, fmt):
    x = (RNG.standard_normal((3, 50)) * 1e3).astype(np.float32)[:, ::2]
    got = qt.fake_tensor(x, fpar(dtype))
    assert got.dtype == np.float32 and np.array_equal(got, x.astype(fmt).astype(np.float32))
    t = qt.fake_tensor(x, fpar("tfloat32"))
    assert np.all(t.view(np.uint32) & 0x1FFF == 0) and np.allclose(t, x, rtol=2 ** -11)


def test_fake_requantisation_modes():
    raw = np.array([0, 128, 255], np.uint8)
    assert qt.fake_tensor(raw, {"qmode": "use_mean_std", "qmode_mean": [128], "qmode_std": [2]}).tolist() == [-64.0, 0.0, 63.5]
    # "first": integer quantisation with the int32 parameters, then float16.
    par = fpar("float16", qmode="first", qmode_dtype="int8", qmode_scale=[0.1], qmode_zero_point=[0])
    x = np.array([0.123, 5.0, 100.0], np.float32)
    want = ((np.clip(np.rint(x / np.float32(0.05)), -128, 127)) * np.float32(0.05)).astype(np.float16).astype(np.float32)
    assert np.array_equal(qt.fake_tensor(x, par, a=0.5), want)


def test_fake_fused_normalisation_follows_the_normalised_input():
    # The multipliers, shifts and offsets of an input reproduce the quantised
    # normalised input, channel by channel (axis 1, or axis 0 without batch).
    mean, std = [10.0, 128.0, 200.0], [2.0, 50.0, 8.0]
    raw = RNG.integers(0, 256, (2, 3, 4, 4)).astype(np.float32)
    norm = (raw - np.array(mean).reshape(1, 3, 1, 1)) / np.array(std).reshape(1, 3, 1, 1)
    par = {"name": "x", "dtype": "int8", "qtype": ASYM, "qmethod": "layer", "min": [float(norm.min())],
           "max": [float(norm.max())]}
    qt.cal_scale_zp(SimpleNamespace(npu_target="v2", qat=False), par)
    ir = SimpleNamespace(qat=False, opt_level=3, inputs=["x"], node=[], consts=[])
    qt._add_qmode(ir, {"x": par}, {"inputs_meta": {"attrs": {"x": {"shape": [2, 3, 4, 4], "mean": mean, "std": std}}}})
    got = qt.fake_tensor(raw, par)
    step = par["scale"][0]
    assert got.shape == raw.shape and np.all(np.abs(got - norm) <= 1.01 * step)
    assert np.allclose(qt.fake_tensor(raw[0], par), got[0])


@pytest.mark.parametrize("par", [
    None, fpar(), fpar(scale=[0.05], zp=[-3]), fpar("int4", scale=[0.3], zp=[1]), fpar("int16", scale=[1e-3]),
    fpar("int32", scale=[1e-6]), fpar("float16"), fpar("bfloat16"), fpar("tfloat32"), fpar("float32"),
    fpar("float16", qmode="first", qmode_dtype="int8", qmode_scale=[0.1], qmode_zero_point=[0]),
    fpar(scale=[0.5, 0.25], zp=[0, 1]), fpar(scale=[], name="conv1"), fpar("uint8"),
    {"qmode": "use_mean_std", "qmode_mean": [128], "qmode_std": [2]}])
def test_prepared_fake_quantisation_is_fake_tensor_to_the_bit(qlog, par):
    # The advisor's layer runs prepare an entry's parameters once; the values,
    # the warnings and the refusals are fake_tensor's, for every kind of
    # input, and the stacked samples of an element-by-element entry give the
    # samples' own values.
    fake = qt.fake_tensor_fn(par)
    x = (RNG.standard_normal((3, 1, 6, 50)) * 4).astype(np.float32)
    x[0, 0, 0, :6] = [np.nan, np.inf, -np.inf, 0.0, -0.0, 3e38]
    inputs = [x, x[:, :, :, ::3], x[0], np.float32(1.7), RNG.integers(0, 300, (1, 7)), np.array([0.5, 1.5, 2.5])]
    if par is not None and par.get("qmode") == "use_mean_std":
        inputs = [RNG.integers(0, 256, (2, 5)).astype(np.uint8)]
    elif par is not None and len(par.get("scale", ())) == 2:
        inputs = [x[..., :2], x[0, :, :, 4:6]]
    for t in inputs:
        want, got = qt.fake_tensor(t, par), fake(t)
        assert (want is None) == (got is None)
        if want is None:
            continue
        assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
        assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes()
    assert fake.elementwise == (par is None or (par.get("dtype") not in ("uint8",) and par.get("scale") != []
                                                and len(par.get("scale", [1])) == 1 and "qmode_mean" not in par))
    if fake.elementwise:
        assert fake(x).tobytes() == np.stack([fake(s) for s in x]).tobytes()
    assert qlog.lines("WARNING") == (["fake_tensor: 'conv1' (dtype=int8) missing scale/zero_point in quant_tab!"]
                                     * (2 * len(inputs)) if par is not None and par.get("scale") == [] else [])


def test_fake_dumps(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = data((2, 3))
    par = fpar(scale=[0.05], name="blk.0/conv:0")
    monkeypatch.setenv("DUMP_Q", "1")
    got = qt.fake_tensor(x, par, can_dump=True)
    q = np.load("dump_q/simulator/blk_0_conv_0.npy")
    assert q.dtype == np.int8 and np.array_equal(q, np.clip(np.rint(x / np.float32(0.05)), -128, 127))
    assert np.array_equal(got, qt.fake_tensor(x, par))  # the array path gives the native path's values
    qt.fake_tensor(x, fpar(scale=[0.05], name="a;b"), can_dump=True)
    assert os.path.isfile("dump_q/simulator/a_b.npy")
    os.unlink("dump_q/simulator/a_b.npy")
    qt.fake_tensor(x, fpar("float16", name="h"), can_dump=True)
    assert np.array_equal(np.load("dump_q/simulator/h.npy"), x.astype(np.float16).astype(np.float32))
    ints = np.array([3, 4], np.int32)
    qt.fake_tensor(ints, fpar("float32", name="f"), can_dump=True)
    assert np.load("dump_q/simulator/f.npy").dtype == np.int32
    for env, can, name in [("true", True, "n1"), ("1", False, "n2"), ("1", True, "")]:
        monkeypatch.setenv("DUMP_Q", env)
        qt.fake_tensor(x, fpar(name=name), can_dump=can)
    assert sorted(os.listdir("dump_q/simulator")) == ["blk_0_conv_0.npy", "f.npy", "h.npy"]
    # A tensor carried in int32 that reaches the type's bounds dumps them, not wrapped values.
    monkeypatch.setenv("DUMP_Q", "1")
    wide = fpar(name="i32", qmode="replace", qmode_dtype="int32", qmode_scale=[1e-7], qmode_zero_point=[0])
    qt.fake_tensor(np.array([-700.0, 0.0, 700.0], np.float32), wide, can_dump=True)
    assert np.load("dump_q/simulator/i32.npy").tolist() == [-2 ** 31, 0, 2 ** 31 - 1]


def test_fake_per_channel_equals_torch_and_the_array_path(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    w = (RNG.standard_normal((8, 4, 3, 3)) * np.geomspace(0.01, 10, 8).reshape(8, 1, 1, 1)).astype(np.float32)
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv")
    scale = 2.0 ** RNG.integers(-9, -2, 8)  # powers of two: x * (1 / s) is x / s
    zp = RNG.integers(-3, 4, 8)
    par = {"name": "w", "dtype": "int8", "qmethod": "channel", "scale": list(scale), "zero_point": list(zp)}
    got = qt.fake_tensor(w, par, node=node)
    ref = torch.fake_quantize_per_channel_affine(torch.from_numpy(w), torch.tensor(scale, dtype=torch.float32),
                                                 torch.tensor(zp, dtype=torch.int32), 0, -128, 127).numpy()
    assert np.array_equal(got, ref)
    # General scales: torch multiplies by 1/s; a value whose quotient lies at a
    # rounding boundary may land one step apart, nothing else differs.
    par["scale"] = list(RNG.uniform(0.001, 0.1, 8))
    got = qt.fake_tensor(w, par, node=node)
    ref = torch.fake_quantize_per_channel_affine(torch.from_numpy(w), torch.tensor(par["scale"], dtype=torch.float32),
                                                 torch.tensor(zp, dtype=torch.int32), 0, -128, 127).numpy()
    step = np.float32(par["scale"]).reshape(8, 1, 1, 1)
    diff = np.abs(got - ref)
    assert np.count_nonzero(diff) <= 2 and np.all(diff <= step * 1.0001)
    monkeypatch.setenv("DUMP_Q", "1")
    assert np.array_equal(qt.fake_tensor(w, par, node=node, can_dump=True), got)


# --------------------------------------------------------------------------
# Ranges from scales and zero points
# --------------------------------------------------------------------------

@pytest.mark.parametrize("scale,zp,dtype,qtype,want", [
    ([0.5], [0], "int8", None, ([-64.0], [63.5])),
    ([0.5], [0], "int8", SYM, ([-63.5], [63.5])),
    ([1.0], [10], "int8", ASYM, ([-138.0], [117.0])),
    ([0.5, 0.25], [0, 4], "int8", ASYM, ([-64.0, -33.0], [63.5, 30.75])),
    ([1.0], [0], "int4", SYM, ([-7.0], [7.0])),
    ([0.1], [0], "int8", ASYM, ([-12.8], [12.700000000000001])),
    # The difference is exact whatever the zero point's type, the product in double.
    ([np.float32(0.1)], [np.int8(-128)], "uint8", None, ([128 * float(np.float32(0.1))], [383 * float(np.float32(0.1))])),
    ([], [], "int8", None, ([], [])),
])
def test_range_from_scale_and_zero_point(scale, zp, dtype, qtype, want):
    assert qt.get_min_max_from_scale_zp(scale, zp, dtype, qtype) == want


def test_range_from_scale_and_zero_point_refusals():
    with pytest.raises(ValueError, match=r"Meet error, len\(scale\) 2 != len\(zp\) 1"):
        qt.get_min_max_from_scale_zp([0.5, 0.25], [0], "int8")
    with pytest.raises((TypeError, ValueError)):
        qt.get_min_max_from_scale_zp([0.5, 0.25], [0], "float16")


# --------------------------------------------------------------------------
# Constant ranges and per-channel shaping
# --------------------------------------------------------------------------

class ConstIR:
    """The graph queries that the constant ranges and the shaping use."""

    def __init__(self, consts, opset=15, **attrs):
        self.consts_map = {k: np.asarray(v) for k, v in consts.items()}
        self.consts = list(consts)
        self.attrs = attrs

    def get_const(self, name):
        return self.consts_map.get(name)

    get_const_view = get_const

    def get_shape(self, name):
        return list(self.consts_map[name].shape)

    def get_attr(self, node, name):
        return self.attrs.get(name, {"group": 1, "transA": 0, "transB": 0, "direction": "forward"}.get(name))


def ranges(values, axis):
    """Per-index ranges of axis ``axis`` over all other axes."""
    v = np.moveaxis(values, axis, 0).reshape(values.shape[axis], -1)
    return v.min(axis=1).tolist(), v.max(axis=1).tolist()


def ar(*shape):
    return np.arange(np.prod(shape), dtype=np.float32).reshape(shape) * np.float32(0.5) - 3


@pytest.mark.parametrize("op,inputs,consts,inp,attrs,want", [
    ("Conv", ["x", "w"], {"w": ar(4, 3, 3, 3)}, "w", {}, (ranges(ar(4, 3, 3, 3), 0), "channel")),
    ("Conv", ["x", "w", "b"], {"w": ar(4, 1), "b": ar(4)}, "b", {}, (ranges(ar(4), 0), "channel")),
    ("Conv", ["x", "w", "b"], {"b": ar(4)}, "b", {}, (([-3.0], [-1.5]), "layer")),
    ("Conv", ["c", "w"], {"c": ar(2, 2), "w": ar(2)}, "c", {}, (([-3.0], [-1.5]), "layer")),
    ("ConvTranspose", ["x", "w"], {"w": ar(8, 2, 3, 3)}, "w", {"group": 2},
     ((ranges(ar(8, 2, 3, 3)[:4], 1)[0] + ranges(ar(8, 2, 3, 3)[4:], 1)[0],
       ranges(ar(8, 2, 3, 3)[:4], 1)[1] + ranges(ar(8, 2, 3, 3)[4:], 1)[1]), "channel")),
    ("ConvTranspose", ["x", "w"], {"w": ar(8, 2, 3, 3)}, "w", {}, (ranges(ar(8, 2, 3, 3), 1), "channel")),
    ("Gemm", ["x", "b"], {"b": ar(5, 3)}, "b", {}, (ranges(ar(5, 3), 1), "channel")),
    ("Gemm", ["x", "b"], {"b": ar(3, 5)}, "b", {"transB": 1}, (ranges(ar(3, 5), 0), "channel")),
    ("Gemm", ["a", "x"], {"a": ar(4, 5)}, "a", {}, (ranges(ar(4, 5), 0), "channel")),
    ("Gemm", ["a", "x"], {"a": ar(5, 4)}, "a", {"transA": 1}, (ranges(ar(5, 4), 1), "channel")),
    ("Gemm", ["x", "b", "c"], {"b": ar(5, 3), "c": ar(3)}, "c", {}, (ranges(ar(3), 0), "channel")),
    ("Gemm", ["x", "b", "c"], {"b": ar(5, 3), "c": ar(1, 3)}, "c", {}, (ranges(ar(1, 3), 1), "channel")),
    ("Gemm", ["x", "b", "c"], {"b": ar(5, 3), "c": ar(4, 3)}, "c", {}, (ranges(ar(4, 3), 1), "channel")),
    ("Gemm", ["x", "b", "c"], {"b": ar(5, 1), "c": ar(4, 1)}, "c", {}, (ranges(ar(4, 1), 1), "channel")),
    ("MatMul", ["x", "b"], {"b": ar(5, 3)}, "b", {}, (ranges(ar(5, 3), 1), "channel")),
    ("MatMul", ["a", "x"], {"a": ar(4, 5)}, "a", {}, (ranges(ar(4, 5), 0), "channel")),
    ("MatMul", ["x", "b"], {"b": ar(2, 3, 4, 5)}, "b", {}, (ranges(ar(2, 3, 4, 5), 1), "channel")),
    ("MatMul", ["x", "b"], {"b": ar(5)}, "b", {}, (([-3.0], [-1.0]), "layer")),
    ("LSTM", ["x", "W", "R"], {"W": ar(2, 8, 3)}, "W", {},
     ((ranges(ar(2, 8, 3)[0], 0)[0] + ranges(ar(2, 8, 3)[1], 0)[0],
       ranges(ar(2, 8, 3)[0], 0)[1] + ranges(ar(2, 8, 3)[1], 0)[1]), "channel")),
    ("LSTM", ["x", "W", "R", "B"], {"B": ar(1, 16)}, "B", {}, (ranges(ar(1, 16), 1), "channel")),
    ("LSTM", ["x", "W", "R", "B", "", "h0"], {"h0": ar(1, 2, 3)}, "h0", {}, (([-3.0], [-0.5]), "layer")),
])
def test_constant_ranges_per_channel(op, inputs, consts, inp, attrs, want):
    node = helper.make_node(op, inputs, ["y"], name="n")
    lo, hi, method = qt.get_const_min_max(ConstIR(consts, **attrs), node, inp, "channel")
    assert ((lo, hi), method) == want
    assert all(type(v) is float for v in lo + hi)


def test_constant_ranges_per_layer_and_refusals():
    bias = np.concatenate([np.full((2, 4), 1.0), np.full((2, 4), 5.0)], axis=1).astype(np.float32)
    bias[1, 0] = -2.0
    ir = ConstIR({"B": bias, "W": ar(2, 8, 3), "w": ar(4, 3, 3, 3), "m": ar(2, 3, 4)})
    lstm = helper.make_node("GRU", ["x", "W", "R", "B"], ["y"], name="n")
    assert qt.get_const_min_max(ir, lstm, "B", "layer") == ([-2.0, 5.0], [1.0, 5.0], "layer")
    assert qt.get_const_min_max(ir, lstm, "B", "any") == ([-2.0, 5.0], [1.0, 5.0], "any")
    assert qt.get_const_min_max(ir, lstm, "W", "layer") == ([-3.0], [20.5], "layer")
    conv = helper.make_node("Conv", ["x", "w"], ["y"], name="n")
    for method in ("layer", None):
        assert qt.get_const_min_max(ir, conv, "w", method) == ([-3.0], [50.5], "layer")
    with pytest.raises(ValueError, match=r"Meet unsupport m dims = 3 for quantize MatMul\(mm\)!"):
        qt.get_const_min_max(ir, helper.make_node("MatMul", ["x", "m"], ["y"], name="mm"), "m", "channel")


def shaped(op, inputs, inp, tensor, attrs=None, qmethod="channel"):
    node = helper.make_node(op, inputs, ["y"], name="n")
    ir = ConstIR({inp: tensor}, **(attrs or {}))
    return ir, node


ALIGN_CASES = [
    ("Conv", ["x", "w"], (16, 8, 3, 3), {}),
    ("Conv", ["x", "w"], (6, 2, 5), {}),
    ("ConvTranspose", ["x", "w"], (16, 32, 4, 4), {}),
    ("ConvTranspose", ["x", "w"], (16, 1, 4, 4), {"group": 16}),
    ("ConvTranspose", ["x", "w"], (8, 3, 2, 2), {"group": 2}),
    ("ConvTranspose", ["x", "w"], (8, 3, 2), {"group": 4}),
    ("Gemm", ["x", "w"], (6, 5), {}),
    ("Gemm", ["x", "w"], (5, 6), {"transB": 1}),
    ("Gemm", ["w", "x"], (5, 6), {}),
    ("Gemm", ["w", "x"], (6, 5), {"transA": 1}),
    ("MatMul", ["x", "w"], (6, 5), {}),
    ("MatMul", ["w", "x"], (6, 5), {}),
    ("MatMul", ["x", "w"], (2, 5, 3, 3), {}),
    ("LSTM", ["x", "w", "R"], (2, 8, 3), {"direction": "bidirectional"}),
    ("LSTM", ["x", "W", "w"], (1, 8, 2), {}),
    ("GRU", ["x", "W", "R", "w"], (2, 12), {"direction": "bidirectional"}),
    ("cxLSTM", ["x", "W", "R", "B", "", "", "", "w"], (2, 6), {"direction": "bidirectional"}),
    ("cxLSTM", ["x", "W", "R", "B", "", "", "", "P", "w"], (2, 3, 4), {}),
]


@pytest.mark.parametrize("op,inputs,shape,attrs", ALIGN_CASES)
def test_per_channel_parameters_line_up_with_their_ranges(op, inputs, shape, attrs):
    # Channels of very different magnitudes: a parameter applied to the wrong
    # channel puts values far outside the int8 range.
    w = RNG.uniform(-1, 1, shape).astype(np.float32)
    ir, node = shaped(op, inputs, "w", w, attrs)
    lo, hi, method = qt.get_const_min_max(ir, node, "w", "channel")
    assert method == "channel" and len(lo) > 1
    gains = np.geomspace(1e-3, 1e3, len(lo))
    # Scale each channel by its gain: rebuild the tensor channel by channel
    # through the same shaping of the gains.
    g, _, _ = qt._adjust_scale_zp(gains.astype(np.float32), gains.astype(np.float32), {"qmethod": "channel"}, "w",
                                  w, node, ir)
    w = (w * g).astype(np.float32)
    ir, node = shaped(op, inputs, "w", w, attrs)
    lo, hi, _ = qt.get_const_min_max(ir, node, "w", "channel")
    scales = np.array([qt._cal_scale_zp_min_max(a, b, "int8", SYM)[0] for a, b in zip(lo, hi)], np.float32)
    s, z, _ = qt._adjust_scale_zp(scales, np.zeros_like(scales), {"qmethod": "channel"}, "w", w, node, ir)
    q = np.rint(w / s) + z
    assert q.shape == w.shape and np.abs(q).max() <= 127 and np.abs(q).max() >= 126
    assert np.all(np.abs(q * s - w) <= s / 2 * 1.0001)


def test_per_channel_shapes_and_refusals():
    s = np.arange(1, 17, dtype=np.float32)
    par = {"qmethod": "channel"}
    ir, conv = shaped("Conv", ["x", "w", "b"], "w", np.zeros((16, 8, 3, 3)))
    a, b, use = qt._adjust_scale_zp(s, s.copy(), par, "w", np.zeros((16, 8, 3, 3)), conv, ir)
    assert a.shape == b.shape == (16, 1, 1, 1) and use is True
    a, b, use = qt._adjust_scale_zp(s, s, par, "b", np.zeros(16), conv, ir)
    assert a is s and b is s and use is True
    with pytest.raises(ValueError, match=r"Not support dims = 5 in Conv\(n\)!"):
        qt._adjust_scale_zp(s, s, par, "w", np.zeros((16, 1, 1, 1, 1)), conv, ir)
    with pytest.raises(ValueError, match=r"Unsupport op_type Add for channel for 'n'"):
        qt._adjust_scale_zp(s, s, par, "x", np.zeros(16), helper.make_node("Add", ["x", "c"], ["y"], name="n"), ir)
    ir, lstm = shaped("LSTM", ["x", "W", "R", "B", "", "h0"], "W", np.zeros((2, 8, 3)), {"direction": "bidirectional"})
    assert qt._adjust_scale_zp(s, s, par, "W", np.zeros((2, 8, 3)), lstm, ir)[0].shape == (2, 8, 1)
    assert qt._adjust_scale_zp(s, s, par, "W", np.zeros((2, 8, 3)), lstm, ir)[2] is False
    assert qt._adjust_scale_zp(s, s, par, "B", np.zeros((2, 8)), lstm, ir)[0].shape == (2, 8)
    assert qt._adjust_scale_zp(s, s, par, "h0", np.zeros((2, 1, 3)), lstm, ir)[2] is True
    # Per layer: a recurrent bias gets its two values spread over the halves.
    gru = helper.make_node("GRU", ["x", "W", "R", "B"], ["y"])
    a, b, use = qt._adjust_scale_zp(np.array([0.5, 0.25], np.float32), np.zeros(2, np.float32), {"qmethod": "layer"},
                                    "B", np.zeros((1, 16), np.float32), gru, ir)
    assert a.tolist() == [[0.5] * 8 + [0.25] * 8] and b.tolist() == [[0.0] * 16] and use is True
    for node_, name in [(None, "B"), (conv, "w"), (helper.make_node("GRU", ["x", "W", "R"], ["y"]), "R"), (gru, "W")]:
        a, b, use = qt._adjust_scale_zp(s, s, {"qmethod": "layer"}, name, None, node_, ir)
        assert a is s and b is s and use is True


# --------------------------------------------------------------------------
# In-place weight quantisation
# --------------------------------------------------------------------------

@pytest.fixture
def asked(monkeypatch):
    """Records the unquantised-input queries; stands in for the quantiser's
    query while that module is not installed (float32 constants of known
    non-empty shape are quantised)."""
    calls = []
    try:
        from qelv.api.quantizer import skip_no_quant as real
        import qelv.api.quantizer as quantizer
    except ImportError:
        def real(ir, node, i):
            name = node.input[i]
            return ir.get_dtype(name) != np.float32 or ir.get_shape(name) in ([], [0])
        # The stand-in is what the package's lookup finds (the quantiser
        # module may exist without the function yet).
        quantizer = install_module(monkeypatch, "qelv.api.quantizer", skip_no_quant=real)

    def recorder(ir, node, i):
        calls.append((node.name, i))
        return real(ir, node, i)
    monkeypatch.setattr(quantizer, "skip_no_quant", recorder)
    # The parameter tools take the function from the module that defines
    # it, not through the quantiser.
    from qelv.api import qparam_tools

    if hasattr(qparam_tools, "skip_no_quant"):
        monkeypatch.setattr(qparam_tools, "skip_no_quant", recorder)
    return calls


def weight_ir(consts, nodes, inputs=("x",), shape=None):
    inits = [numpy_helper.from_array(np.asarray(v, np.float32), k) for k, v in consts.items()]
    outs = [o for n in nodes for o in n.output]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(i, TensorProto.FLOAT, shape) for i in inputs],
                              [helper.make_tensor_value_info(outs[-1], TensorProto.FLOAT, None)], inits)
    return IRGraph(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]))


def wpar(dtype, scale, zp, qmethod="layer", **extra):
    return dict({"dtype": dtype, "scale": scale, "zero_point": zp, "qmethod": qmethod}, **extra)


def test_weights_quantised_and_restored_in_place(asked):
    ir = weight_ir({"w": [0.25, 0.75, 1.25, -1.75, 100.0, -100.0]}, [helper.make_node("Mul", ["x", "w"], ["y"], name="m")])
    tab = {"w": wpar("int8", [0.5], [0])}
    qt.set_weight(ir, tab, ir.node[0], to_float=False)
    assert ir.get_const("w").dtype == np.float32 and ir.get_const("w").tolist() == [0, 2, 2, -4, 127, -128]
    assert tab["w"]["qcoeff"] == "1"
    ir = weight_ir({"w": [4.6, -20.0]}, [helper.make_node("Mul", ["x", "w"], ["y"], name="m")])
    qt.set_weight(ir, {"w": wpar("int4", [1.0], [3])}, ir.node[0], False)
    assert ir.get_const("w").tolist() == [7, -8]
    ir = weight_ir({"w": np.ones((2, 1, 1, 2))}, [helper.make_node("Conv", ["x", "w", ""], ["y"], name="c")])
    qt.set_weight(ir, {"w": wpar("int8", [0.5, 2.0], [0, 0], "channel")}, ir.node[0], False)
    assert ir.get_const("w").reshape(2, 2).tolist() == [[2, 2], [0, 0]]
    assert asked == [("m", 1), ("m", 1), ("c", 1)]
    # Restoring: only entries marked with the text "1".
    for mark, restored in [("1", True), (None, False), ("0", False), (1, False)]:
        ir = weight_ir({"w": [3, 5, -128]}, [helper.make_node("Mul", ["x", "w"], ["y"], name="m")])
        par = wpar("int8", [0.5], [3]) if mark is None else wpar("int8", [0.5], [3], qcoeff=mark)
        qt.set_weight(ir, {"w": par}, ir.node[0])
        assert ir.get_const("w").tolist() == ([0.0, 1.0, -65.5] if restored else [3, 5, -128])
        assert par.get("qcoeff") == mark


@pytest.mark.parametrize("par", [None, wpar("uint8", [1.0], [0]), wpar("float16", [1.0], [0])])
def test_weights_left_float(asked, par):
    ir = weight_ir({"w": [0.3]}, [helper.make_node("Mul", ["x", "w"], ["y"], name="m")])
    tab = {} if par is None else {"w": par}
    qt.set_weight(ir, tab, ir.node[0], to_float=False)
    assert ir.get_const("w").tolist() == [np.float32(0.3)] and "qcoeff" not in (par or {})


def test_a_shared_constant_is_quantised_once(asked):
    nodes = [helper.make_node("Mul", ["x", "w"], ["y"], name="m1"), helper.make_node("Mul", ["y", "w"], ["z"], name="m2"),
             helper.make_node("Mul", ["z", "v"], ["u"], name="m3"), helper.make_node("Add", ["u", "v"], ["o"], name="a")]
    ir = weight_ir({"w": [1.0, 2.0], "v": [3.0]}, nodes)
    tab = {"w": wpar("int8", [0.25], [0]), "v": wpar("int8", [0.5], [0])}
    assert qt.qcoeff_weight(ir, tab) is ir
    assert ir.get_const("w").tolist() == [4.0, 8.0] and ir.get_const("v").tolist() == [6.0]
    twice = weight_ir({"w": [1.0]}, [helper.make_node("Add", ["w", "w"], ["y"], name="a")], inputs=())
    qt.set_weight(twice, {"w": wpar("int8", [0.25], [0])}, twice.node[0], False)
    assert twice.get_const("w").tolist() == [4.0]
    # One pass of restores over the graph shares its set of converted names.
    done = set()
    for n in ir.node:
        qt.set_weight(ir, tab, n, done=done)
    assert ir.get_const("w").tolist() == [1.0, 2.0] and ir.get_const("v").tolist() == [3.0]


def test_parameter_listing(asked, capsys):
    nodes = [helper.make_node("Conv", ["in/x", "w"], ["c/y"], name="conv", kernel_shape=[1, 1]),
             helper.make_node("Softmax", ["c/y"], ["p"], name="sm", axis=1),
             helper.make_node("Relu", ["p"], ["r"], name="relu")]
    ir = weight_ir({"w": np.ones((2, 3, 1, 1))}, nodes, inputs=("in/x",), shape=[1, 3, 4, 4])
    tab = {"c/y": {"dtype": "int8", "qmethod": "layer", "min": [-1.0], "max": [2.5], "scale": np.array([0.5, 0.25]),
                   "zero_point": [0]}}
    qt.qcoeff_weight(ir, tab, is_print=True)
    assert capsys.readouterr().out.splitlines() == [
        "    'c_y': {", "        'dtype': 'int8',", "        'qmethod': 'layer',", "        'min': [-1.0],",
        "        'max': [2.5],", "        'scale': [0.5  0.25],", "        'zero_point': [0],", "    },",
        "    '0_Conv': {", "        'type': 'Conv',", "        'input': ['in_x', 'w'],", "        'output': ['c_y'],",
        "        'dilations': [1, 1],", "        'group': 1,", "        'kernel_shape': [1, 1],",
        "        'pads': [0, 0, 0, 0],", "        'strides': [1, 1],", "    },",
        "    '1_Softmax': {", "        'type': 'Softmax',", "        'input': ['c_y'],", "        'output': ['p'],",
        "        'axis': 1,", "    },",
        "    '2_Relu': {", "        'type': 'Relu',", "        'input': ['p'],", "        'output': ['r'],", "    },"]
    assert "c/y" in tab
    qt.qcoeff_weight(ir, tab)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------
# Bias quantisation through a QLinearConv run exactly
# --------------------------------------------------------------------------

def test_qlinearconv_from_the_computed_parameters_matches_the_float_conv(asked):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((1, 3, 10, 10)).astype(np.float32)
    w = (rng.standard_normal((6, 3, 3, 3)) * np.geomspace(0.05, 2, 6).reshape(6, 1, 1, 1)).astype(np.float32)
    b = (rng.standard_normal(6) * 2).astype(np.float32)
    conv = helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", pads=[1, 1, 1, 1])
    graph = helper.make_graph([conv], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 10, 10])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    y = ort_session(model.SerializeToString()).run(None, {"x": x})[0]

    ir = IRGraph(model, npu_target="v2")
    tab = {}
    for name, arr, qtype in [("x", x, ASYM), ("y", y, ASYM)]:
        tab[name] = {"name": name, "dtype": "int8", "qtype": qtype, "qmethod": "layer",
                     "min": [float(arr.min())], "max": [float(arr.max())]}
    for name in ("w", "b"):
        lo, hi, method = qt.get_const_min_max(ir, conv, name, "channel")
        tab[name] = {"name": name, "dtype": "int8", "qtype": SYM, "qmethod": method, "min": lo, "max": hi}
    meta = {"inputs_meta": {"attrs": {"x": {"shape": [1, 3, 10, 10], "mean": [0.0] * 3, "std": [1.0] * 3}}}}
    qt.compute_param(ir, tab, meta)
    assert tab["b"]["dtype"] == "int32"
    qt.qcoeff_weight(ir, tab)
    w_q = ir.get_const("w").astype(np.int8)
    b_q = ir.get_const("b").astype(np.int32)

    x_q = qt.quant_tensor(x, tab["x"], "int8")
    f32 = lambda v: np.asarray(v, np.float32)  # noqa: E731
    inits = [numpy_helper.from_array(a, n) for a, n in [
        (f32(tab["x"]["scale"][0]), "xs"), (np.int8(tab["x"]["zero_point"][0]), "xz"), (w_q, "wq"),
        (f32(tab["w"]["scale"]), "ws"), (np.zeros(6, np.int8), "wz"), (f32(tab["y"]["scale"][0]), "ys"),
        (np.int8(tab["y"]["zero_point"][0]), "yz"), (b_q, "bq")]]
    y_q = run_model([helper.make_node("QLinearConv", ["xq", "xs", "xz", "wq", "ws", "wz", "ys", "yz", "bq"], ["yq"],
                                      pads=[1, 1, 1, 1])],
                    [helper.make_tensor_value_info("xq", TensorProto.INT8, [1, 3, 10, 10])],
                    [helper.make_tensor_value_info("yq", TensorProto.INT8, None)], {"xq": x_q}, inits, opset=13)[0]
    y_deq = qt.dequant_tensor(y_q, tab["y"], "float32", "int8")
    lsb = tab["y"]["scale"][0]
    assert np.abs(y_deq - y).max() <= 4 * lsb
    # Against the float Conv of the quantised operands only the output rounding differs.
    x_f = qt.dequant_tensor(x_q, tab["x"], "float32", "int8")
    w_f = w_q.astype(np.float32) * f32(tab["w"]["scale"]).reshape(6, 1, 1, 1)
    b_f = b_q.astype(np.float32) * f32(tab["b"]["scale"])
    ref = torch.nn.functional.conv2d(torch.from_numpy(x_f), torch.from_numpy(w_f), torch.from_numpy(b_f), padding=1)
    ref_q = qt.fake_tensor(ref.numpy(), tab["y"])
    assert np.abs(y_deq - ref_q).max() <= lsb * 1.0001
