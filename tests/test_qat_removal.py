"""Removal of the quantise/dequantise nodes of quantisation-aware-trained
models: QDQ models made by ONNX Runtime's ``quantize_static`` load as QAT
models, their parameters land in ``qat_inf``, and the float graph requantised
with ``qat_inf`` gives the QDQ model's outputs under ONNX Runtime; the
parameter entries, the constant dequantisation, the data converts at the
model boundary and the debug model on small graphs."""

import os

import numpy as np
import onnx
import pytest
import torch
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
from torch import nn

from conftest import ort_tools_in_mask
from doubles import make_args
from exact_reference import exact_run
from qelv.api import graph_edit_tools as get
from qelv.api.net_graph import IRGraph
from qelv.api.qelv_base import QELVBase


def _model(nodes, inputs, outputs, inits=(), opset=13):
    model = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits)),
                         opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 7
    return model


def _vi(name, shape, elem=T.FLOAT):
    return h.make_tensor_value_info(name, elem, shape)


def _run(model, feed):
    # Quantise and dequantise as float operators, not integer kernels.
    return exact_run(model, feed)


# --------------------------------------------------------------------------
# QDQ models of ONNX Runtime's static quantisation


class _Pooled(nn.Module):
    def __init__(self, fc):
        super().__init__()
        self.f = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                               nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1))
        self.fc = nn.Linear(8, 4) if fc else nn.Conv2d(8, 4, 1)
        self.flat = fc

    def forward(self, x):
        x = self.f(x)
        return self.fc(torch.flatten(x, 1)) if self.flat else self.fc(x)


class _Reader(CalibrationDataReader):
    def __init__(self, data):
        self.it = iter(data)

    def get_next(self):
        d = next(self.it, None)
        return None if d is None else {"x": d}


def _qdq_model(per_channel, activation_type):
    torch.manual_seed(0)
    net = _Pooled(fc=not per_channel).eval()
    torch.onnx.export(net, (torch.randn(1, 3, 16, 16),), "f.onnx", opset_version=13, dynamo=False,
                      input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(0)
    data = [rng.standard_normal((1, 3, 16, 16)).astype(np.float32) for _ in range(8)]
    with ort_tools_in_mask():
        quantize_static("f.onnx", "q.onnx", _Reader(data), quant_format=QuantFormat.QDQ, per_channel=per_channel,
                        activation_type=activation_type, weight_type=QuantType.QInt8)
    return onnx.load("q.onnx")


def _params(model):
    """Tensor name -> (scale list, zero-point array) of every quantise and
    dequantise node, keyed by its quantised tensor."""
    inits = {i.name: nh.to_array(i) for i in model.graph.initializer}
    out = {}
    for n in model.graph.node:
        if n.op_type in ("QuantizeLinear", "DequantizeLinear"):
            key = n.output[0] if n.op_type == "QuantizeLinear" else n.input[0]
            out[key] = (inits[n.input[1]].reshape(-1).tolist(), inits[n.input[2]].reshape(-1))
    return out


def _requantised(model, qat_inf):
    """The float graph with a quantise/dequantise pair of its ``qat_inf``
    parameters behind every activation, data converts as identities."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    consts = {i.name for i in model.graph.initializer}
    nodes = []
    for n in model.graph.node:
        if n.op_type == "cxDataConvert":
            n.op_type = "Identity"
            del n.attribute[:]
        nodes.append(n)
        for o in n.output:
            par = qat_inf.get(o)
            if o in consts or par is None or par["dtype"] != "int8" or len(par.get("scale", [])) != 1:
                continue
            s = nh.from_array(np.array(par["scale"][0], np.float32), o + "_rq_s")
            z = nh.from_array(np.array(par["zero_point"][0], np.int8), o + "_rq_z")
            model.graph.initializer.extend([s, z])
            nodes.append(h.make_node("QuantizeLinear", [o + "_rq", s.name, z.name], [o + "_rq_q"]))
            nodes.append(h.make_node("DequantizeLinear", [o + "_rq_q", s.name, z.name], [o + "_rq_d"]))
            n.output[list(n.output).index(o)] = o + "_rq"
            nodes[-1].output[0] = o
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    return model


@pytest.mark.parametrize("per_channel, activation_type", [(False, QuantType.QInt8), (True, QuantType.QUInt8)],
                         ids=["per-tensor-int8", "per-channel-uint8"])
def test_onnxruntime_qdq_models_load_as_qat(per_channel, activation_type):
    qdq = _qdq_model(per_channel, activation_type)
    b = QELVBase(None, False)
    assert b.config(make_args(mean_values=[[0] * 3], std_values=[[1] * 3])) == 0
    assert b.load_onnx("q.onnx", None, None, None) == 0
    assert b.ir.qat is True
    params = _params(qdq)
    # The loaded weights and biases carry their initializers' parameters.
    for name, entry in b.qat_inf.items():
        producer = [n for n in qdq.graph.node if name in n.output][0]
        scale, zp = params[producer.input[0]]
        assert entry["scale"] == pytest.approx(scale) and entry["zero_point"] == zp.tolist()
    get.elimate_quant_node(b.ir, b.qat_inf)
    assert not [n for n in b.ir.node if n.op_type in ("QuantizeLinear", "DequantizeLinear")]
    assert [n.op_type for n in b.ir.node].count("cxDataConvert") == 2
    # Every activation that survives has its quantise node's parameters (uint8
    # zero points moved into the int8 range).
    activations = [o for n in b.ir.node for o in n.output]
    for name in activations:
        if name in params:
            scale, zp = params[name]
            shift = 128 if zp.dtype == np.uint8 else 0
            assert b.qat_inf[name]["dtype"] == "int8"
            assert b.qat_inf[name]["scale"] == pytest.approx(scale)
            assert b.qat_inf[name]["zero_point"] == (zp.astype(np.int32) - shift).tolist()
    rng = np.random.default_rng(1)
    out_scale = params[[n for n in qdq.graph.node if n.op_type == "DequantizeLinear"
                        and n.output[0] == "y"][0].input[0]][0][0]
    requantised = _requantised(b.ir.model, b.qat_inf)
    for _ in range(3):
        x = rng.standard_normal((1, 3, 16, 16)).astype(np.float32)
        want = _run(qdq, {"x": x})[0]
        got = _run(requantised, {"x": x})[0]
        assert np.abs(got - want).max() <= out_scale * 1.001


def test_a_qdq_model_builds(monkeypatch):
    """The QAT road of a build over the removal reaches the compiler (a
    stand-in here) with an int8 table from the model's parameters."""
    _qdq_model(False, QuantType.QInt8)
    b = QELVBase(None, False)
    assert b.config(make_args(mean_values=[[0] * 3], std_values=[[1] * 3])) == 0
    assert b.load_onnx("q.onnx", None, None, None) == 0
    monkeypatch.setattr(b, "_generate_qelv", lambda expand: b"model")
    assert b.build(False, None, 0) == 0
    tab = b.quantizer.quant_tab
    convs = [n for n in b.ir.node if n.op_type == "Conv"]
    assert convs and all(tab[n.input[0]]["dtype"] == "int8" and tab[n.input[0]]["scale"] for n in convs)


# --------------------------------------------------------------------------
# Parameter entries and their merging


def _dq_graph(zp, scale=0.5):
    nodes = [h.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], name="dq")]
    inits = [nh.from_array(np.array(scale, np.float32), "s"), nh.from_array(zp, "z")]
    return IRGraph(_model(nodes, [_vi("q", [2], T.UINT8 if zp.dtype == np.uint8 else T.INT8)],
                          [_vi("y", [2])], inits))


@pytest.mark.parametrize("zp, scale, want", [
    (np.array(128, np.uint8), 0.5, {"scale": [0.5], "zero_point": [0], "min": [-64.0], "max": [63.5]}),
    (np.array(0, np.uint8), 1.0, {"scale": [1.0], "zero_point": [-128], "min": [0.0], "max": [255.0]}),
    (np.array([0, 1], np.int8), np.array([0.1, 0.2], np.float32),
     {"zero_point": [0, 1], "min": [-12.8, -25.8], "max": [12.7, 25.2]}),
])
def test_parameter_entry_of_a_node(zp, scale, want):
    from qelv.api.qparam_tools import get_min_max_from_scale_zp

    ir = _dq_graph(zp, scale)
    params = get._QatParams(ir, get_min_max_from_scale_zp)
    tab = {}
    params.create_q_par(ir.node[0], tab)
    par = tab["q"]
    assert par["name"] == "q" and par["dtype"] == "int8"
    for key, value in want.items():
        assert par[key] == pytest.approx(value, rel=1e-6)
    # An existing entry (a placeholder too) is kept.
    tab = {"q": {"dtype": "float16"}}
    params.create_q_par(ir.node[0], tab)
    assert tab == {"q": {"dtype": "float16"}}


@pytest.mark.parametrize("par, new, want", [
    ({"name": "a", "dtype": "float16"}, {"dtype": "int8", "scale": [0.1], "zero_point": [0], "min": [-1.0],
                                         "max": [1.0]},
     {"name": "a", "dtype": "int8", "scale": [0.1], "zero_point": [0], "min": [-1.0], "max": [1.0]}),
    ({"dtype": "int8", "min": [-1.0], "max": [1.0], "scale": [0.1], "zero_point": [0]},
     {"dtype": "int8", "min": [-2.0], "max": [0.5], "scale": [0.3], "zero_point": [1]},
     {"dtype": "int8", "min": [-2.0], "max": [1.0], "scale": [], "zero_point": []}),
    ({"dtype": "uint8", "min": [-1.0], "max": [1.0], "scale": [0.1], "zero_point": [0]},
     {"dtype": "int8", "min": [-0.5], "max": [0.5], "scale": [0.3], "zero_point": [1]},
     {"dtype": "int8", "min": [-1.0], "max": [1.0], "scale": [0.1], "zero_point": [0]}),
    ({"dtype": "int8", "min": [-1.0, -5.0], "max": [1.0, 1.0], "scale": [0.1, 0.1], "zero_point": [0, 0]},
     {"dtype": "int8", "min": [-2.0, 0.0], "max": [1.0, 1.0], "scale": [1, 1], "zero_point": [0, 0]},
     {"dtype": "int8", "min": [-2.0, 0.0], "max": [1.0, 1.0], "scale": [], "zero_point": []}),
])
def test_merging_entries(par, new, want):
    get._QatParams.update_par(par, new)
    assert par == want


def test_a_node_without_constant_parameters_is_refused():
    nodes = [h.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], name="dq")]
    ir = IRGraph(_model(nodes, [_vi("q", [2], T.INT8), _vi("s", []), _vi("z", [], T.INT8)], [_vi("y", [2])]))
    with pytest.raises(ValueError, match="has no constant scale"):
        get._QatParams(ir, None).get_q_par(ir.node[0], "q")


# --------------------------------------------------------------------------
# Whole removal on small graphs


def _relu_qdq(q_on_input=False, uint8_io=False):
    """x -> Conv(w) -> Relu -> Q -> DQ -> Conv(w) -> y, or with the quantise
    node on the graph input."""
    s = nh.from_array(np.array(0.05, np.float32), "s")
    z = nh.from_array(np.array(-128, np.int8), "z")
    w = nh.from_array(np.full((2, 2, 1, 1), 0.25, np.float32), "w")
    nodes = []
    if q_on_input:
        nodes += [h.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"], name="q1"),
                  h.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"], name="dq1"),
                  h.make_node("Conv", ["xd", "w"], ["c"], name="conv"),
                  h.make_node("QuantizeLinear", ["c", "s", "z"], ["cq"], name="q2"),
                  h.make_node("DequantizeLinear", ["cq", "s", "z"], ["y"], name="dq2")]
    else:
        nodes += [h.make_node("Conv", ["x", "w"], ["c"], name="conv0"),
                  h.make_node("Relu", ["c"], ["r"], name="relu"),
                  h.make_node("QuantizeLinear", ["r", "s", "z"], ["rq"], name="q1"),
                  h.make_node("DequantizeLinear", ["rq", "s", "z"], ["rd"], name="dq1"),
                  h.make_node("Conv", ["rd", "w"], ["y"], name="conv")]
    inputs = [_vi("x", [1, 2, 2, 2])]
    outputs = [_vi("y", [1, 2, 2, 2])]
    if uint8_io:
        inputs = [_vi("x", [1, 2, 2, 2], T.UINT8)]
        nodes = [h.make_node("DequantizeLinear", ["x", "s8", "z8"], ["xf"], name="dq0")] + nodes
        nodes[1].input[0] = "xf"
        return IRGraph(_model(nodes, inputs, outputs, [s, z, w, nh.from_array(np.array(0.1, np.float32), "s8"),
                                                       nh.from_array(np.array(128, np.uint8), "z8")]))
    return IRGraph(_model(nodes, inputs, outputs, [s, z, w]))


def test_a_pair_inside_the_graph_goes_away():
    ir = _relu_qdq()
    qat_inf = {}
    assert get.elimate_quant_node(ir, qat_inf) == 0
    assert not [n for n in ir.node if n.op_type in ("QuantizeLinear", "DequantizeLinear")]
    relu = [n for n in ir.node if n.op_type == "Relu"][0]
    assert list(relu.output) == ["rq"] and "r" not in [o for n in ir.node for o in n.output]
    # The first layer reads a float graph input through a float16 weight: it
    # stays float16, behind a data convert to the Relu's int8.
    assert [n.op_type for n in ir.pre_nodes(relu)] == ["cxDataConvert"]
    assert qat_inf["rq"]["scale"] == [pytest.approx(0.05)] and qat_inf["rq"]["zero_point"] == [-128]
    assert "r" not in qat_inf and "rd" not in qat_inf
    # The Relu's input took over the parameters across the pass-through walk.
    assert qat_inf["c"]["min"] == [pytest.approx(0.0)] and qat_inf["c"]["scale"] == [pytest.approx(0.05)]
    # The weight and the graph input stay float16: their layers are kept in float16.
    assert "x" not in qat_inf or qat_inf["x"]["dtype"] == "float16"
    assert all("node" not in v for v in qat_inf.values())
    assert not os.path.exists("check2.5_elimate_quant.onnx")


def test_a_quantise_node_whose_walk_reaches_a_graph_input_stays():
    ir = _relu_qdq()
    ir.node.remove(ir.node[0])
    ir.node[0].input[0] = "x"
    ir.rebuild()
    get.elimate_quant_node(ir, {})
    assert [n.op_type for n in ir.node][:2] == ["Relu", "cxDataConvert"]


def test_nodes_at_the_model_boundary_become_data_converts(monkeypatch):
    ir = _relu_qdq(q_on_input=True)
    qat_inf = {}
    # The converts as made, before the hybrid configuration re-types the
    # float16 layers (here the convolution, whose weight has no parameters).
    monkeypatch.setattr(get, "_qat_hybrid_cfg", lambda ir, qat_inf: None)
    get.elimate_quant_node(ir, qat_inf)
    by_name = {n.name: n for n in ir.node}
    q1, dq2 = by_name["q1"], by_name["dq2"]
    assert (q1.op_type, list(q1.input), list(q1.output)) == ("cxDataConvert", ["x"], ["xq"])
    assert (dq2.op_type, list(dq2.output)) == ("cxDataConvert", ["y"])
    attrs = {a.name: h.get_attribute_value(a) for a in q1.attribute}
    assert attrs == {"i_dtype": b"float16", "o_dtype": b"int8"}
    attrs = {a.name: h.get_attribute_value(a) for a in dq2.attribute}
    assert attrs == {"i_dtype": b"int8", "o_dtype": b"float16"}
    assert qat_inf["xq"]["dtype"] == "int8" and qat_inf["xq"]["scale"] == [pytest.approx(0.05)]
    assert ir.index(q1) == 0


def test_integer_graph_inputs_become_float_and_the_debug_model_is_written():
    ir = _relu_qdq(uint8_io=True)
    ir.check = True
    qat_inf = {}
    get.elimate_quant_node(ir, qat_inf)
    assert ir.graph.input[0].type.tensor_type.elem_type == T.FLOAT
    assert qat_inf["x"]["dtype"] == "int8" and qat_inf["x"]["zero_point"] == [0]
    saved = onnx.load("check2.5_elimate_quant.onnx")
    assert [n.op_type for n in saved.graph.node] == [n.op_type for n in ir.node]


def test_integer_constants_with_parameters_are_dequantised():
    w = nh.from_array(np.array([[130, 128], [128, 140]], np.uint8), "w")
    v = nh.from_array(np.array([[1, 2], [3, 4], [5, 6]], np.int8), "v")
    nodes = [h.make_node("MatMul", ["x", "w"], ["a"], name="mm"), h.make_node("MatMul", ["v", "a"], ["y"])]
    ir = IRGraph(_model(nodes, [_vi("x", [2, 2])], [_vi("y", [3, 2])], [w, v]))
    qat_inf = {"w": {"dtype": "uint8", "scale": [0.5], "zero_point": [128]},
               "v": {"dtype": "int8", "scale": [0.1, 0.2], "zero_point": [0, 0]}}
    get._dequantize_qat_consts(ir, qat_inf)
    get._normalize_qat_entries(qat_inf, __import__("qelv.api.qparam_tools").api.qparam_tools.get_min_max_from_scale_zp)
    np.testing.assert_array_equal(ir.get_const("w"), [[1.0, 0.0], [0.0, 6.0]])
    np.testing.assert_allclose(ir.get_const("v"), [[0.1, 0.4], [0.3, 0.8], [0.5, 1.2]], rtol=1e-6)
    assert qat_inf["w"] == {"dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-64.0], "max": [63.5]}


def _hard_swish_before_conv_qdq(rng):
    """ONNX Runtime's QDQ model of Conv, the exported hard swish
    (a x Clip(a + 3, 0, 6) / 6) and a Conv reading the quotient, calibrated
    on eight inputs of ``rng``; those inputs."""
    c = 4
    nodes = [h.make_node("Conv", ["x", "w"], ["a"]), h.make_node("Add", ["a", "three"], ["a3"]),
             h.make_node("Clip", ["a3", "zero", "six"], ["cl"]), h.make_node("Mul", ["a", "cl"], ["m"]),
             h.make_node("Div", ["m", "six"], ["q"]), h.make_node("Conv", ["q", "w2"], ["y"])]
    inits = [nh.from_array((rng.standard_normal((c, 3, 1, 1)) * 2).astype(np.float32), "w"),
             nh.from_array((rng.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w2")] + \
        [nh.from_array(np.array(v, np.float32), n) for n, v in (("three", 3), ("zero", 0), ("six", 6))]
    onnx.save(_model(nodes, [_vi("x", [1, 3, 6, 6])], [_vi("y", None)], inits), "f.onnx")
    data = [rng.standard_normal((1, 3, 6, 6)).astype(np.float32) for _ in range(8)]
    with ort_tools_in_mask():
        quantize_static("f.onnx", "q.onnx", _Reader(data), quant_format=QuantFormat.QDQ,
                        activation_type=QuantType.QInt8, weight_type=QuantType.QInt8)
    return onnx.load("q.onnx"), data


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_a_qdq_hard_swish_before_a_conv_keeps_the_models_own_grid_of_the_quotient(platform, tmp_path, monkeypatch):
    """The Div by 6 was folded into the Conv's weights, which dropped the
    QDQ model's own quantisation of the quotient: the outputs were a code
    off ONNX Runtime's run of the QDQ model. Both host runs now give its
    codes."""
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    qdq, data = _hard_swish_before_conv_qdq(np.random.default_rng(6))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx("q.onnx") == 0
        assert q.build(do_quantization=False) == 0
        runs = {}
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            runs[target] = [np.asarray(q.inference([x], ["nchw"])[0], np.float64) for x in data[:3]]
    finally:
        q.release()
    for target, outs in runs.items():
        for x, got in zip(data, outs):
            want = _run(qdq, {"x": x})[0]
            np.testing.assert_array_equal(got.reshape(want.shape), want, err_msg=str(target))
