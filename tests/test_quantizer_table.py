"""The quantisation table outside calibration: unquantised inputs and the
float16 operator sets, constant ranges, the table from QAT information and
its import, the balancing step's checks and the float16 hybrid layers."""

import copy
import sys
from types import SimpleNamespace

import numpy as np
import pytest
from onnx import helper as h

from doubles import install_module, qlog  # noqa: F401 - fixture
from qelv.api import quantizer as qz
from qelv.api.quantizer import Quantizer, get_want_need_fp16, skip_no_quant
from quant_support import graph_ir, inputs_meta, small_cnn  # noqa: F401 - fixture


# --------------------------------------------------------------------------
# Unquantised inputs, float16 operator sets
# --------------------------------------------------------------------------

class TensorFacts:
    """What ``skip_no_quant`` asks of the graph IR: element types and shapes."""

    def __init__(self, facts):
        self.facts = facts

    def get_dtype(self, name):
        return np.dtype(self.facts[name][0]) if name in self.facts else None

    def get_shape(self, name):
        return list(self.facts[name][1]) if name in self.facts else None


FACTS = TensorFacts({"x": ("float32", [1, 3, 4, 4]), "w": ("float32", [2, 3, 1, 1]), "s": ("float32", []),
                     "e": ("float32", [0]), "i": ("int64", [4]), "v": ("float32", [4]), "f": ("float16", [4])})


@pytest.mark.parametrize("op, inputs, skipped", [
    ("Conv", ["x", "w", "v"], [False, False, False]),
    ("Add", ["x", ""], [False, True]),
    ("Mul", ["x", "s"], [False, True]),
    ("Mul", ["e", "i"], [True, True]),
    ("Relu", ["f"], [True]),
    ("Resize", ["x", "v", "v", "v"], [False, True, True, True]),
    ("Where", ["v", "x", "x"], [True, False, False]),
    ("LSTM", ["x"] + ["v"] * 7, [False, False, False, False, True, False, False, True]),
    ("cxLSTM", ["x"] + ["v"] * 7, [False, False, False, False, True, False, False, True]),
    ("GRU", ["x"] + ["v"] * 5, [False, False, False, False, True, False]),
    ("RNN", ["x"] + ["v"] * 5, [False, True, True, True, True, True]),
    ("If", ["v", "x"], [True, True]),
    ("Reshape", ["x", "v"], [False, True]),
])
def test_unquantised_inputs(op, inputs, skipped):
    node = h.make_node(op, inputs, ["out"])
    assert [skip_no_quant(FACTS, node, i) for i in range(len(inputs))] == skipped


@pytest.mark.parametrize("qat, target, want, need", [
    (False, "v2", ["Softmax", "cxSoftmax13", "cxProposal"], ["GRU", "cxGRU", "cxLayerNorm"]),
    (False, "t3", ["Softmax", "cxSoftmax13", "cxProposal"], ["cxLayerNorm"]),
    (True, "lite", [], ["GRU", "cxGRU", "cxLayerNorm"]),
    (True, "t3", [], ["cxLayerNorm"]),
])
def test_float16_operator_sets(qat, target, want, need):
    ir = SimpleNamespace(qat=qat, npu_target=target)
    first = get_want_need_fp16(ir)
    assert first == (want, need)
    first[0].append("Relu")
    assert get_want_need_fp16(ir) == (want, need)


# --------------------------------------------------------------------------
# Constant ranges and the float table
# --------------------------------------------------------------------------

def _param(**kw):
    p = {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "channel", "qalgorithm": "normal",
         "qnbins": 1024, "inputs_meta": {"attrs": {}}}
    p.update(kw)
    return p


def test_constant_ranges_per_channel_and_per_layer():
    ir = graph_ir(small_cnn())
    w1 = ir.get_const("w1")
    q = Quantizer(ir, _param())
    q.quant_tab["w2"] = {"name": "w2", "min": [], "max": []}
    assert q._get_const_range() == 0
    assert list(q.quant_tab) == ["w2", "w1", "b1"]
    e = q.quant_tab["w1"]
    assert list(e) == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point", "shape", "ori_min",
                       "ori_max"]
    assert e["qmethod"] == "channel" and e["shape"] == [4, 3, 3, 3]
    np.testing.assert_allclose(e["min"], w1.reshape(4, -1).min(axis=1))
    assert e["ori_max"] == e["max"] and e["ori_max"] is not e["max"]
    assert q.quant_tab["w2"] == {"name": "w2", "min": [], "max": []}
    layer = Quantizer(graph_ir(small_cnn()), _param(qmethod="layer"))
    layer._get_const_range()
    assert layer.quant_tab["w1"]["min"] == [float(w1.min())] and layer.quant_tab["w1"]["qmethod"] == "layer"
    bare = Quantizer(graph_ir(small_cnn()), _param())
    bare._get_const_range(calc_range=False)
    assert bare.quant_tab["w1"]["min"] == [] and "ori_min" not in bare.quant_tab["w1"]


def test_float_table_entries():
    ir = graph_ir(small_cnn())
    q = Quantizer(ir, {"dtype": "bfloat16", "qtype": "", "qmethod": "", "inputs_meta": inputs_meta(small_cnn())})
    q.quant_tab["c2"] = {"name": "c2", "dtype": "int8", "min": [], "max": [], "scale": [], "zero_point": []}
    q._gen_float_tab()
    tab = q.quant_tab
    assert tab["c2"]["dtype"] == "int8"
    assert list(tab["c1"])[:9] == ["name", "dtype", "qmethod", "qtype", "min", "max", "scale", "zero_point", "shape"]
    assert (tab["c1"]["qmethod"], tab["c1"]["qtype"]) == ("", "")
    tab["c1"]["shape"].append(99)
    assert ir.get_shape("c1") == [1, 4, 8, 8]


# --------------------------------------------------------------------------
# The table from QAT information
# --------------------------------------------------------------------------

@pytest.mark.parametrize("record, want", [
    ({"dtype": "uint8", "scale": [0.5], "zero_point": [128]},
     {"dtype": "int8", "min": [-64.0], "max": [63.5], "ori_min": [-64.0], "ori_max": [63.5], "ori_scale": [0.5],
      "scale": [], "zero_point": [], "narrow_range": False, "qmethod": "layer"}),
    ({"dtype": "int8", "scale": [0.5, 0.25, 1.0], "zero_point": [0, 1, -1]},
     {"qmethod": "channel", "min": [-64.0, -32.25, -127.0], "max": [63.5, 31.5, 128.0]}),
    ({"dtype": "int8", "min": [-1.0], "max": [1.0], "scale": [0.0078], "zero_point": [0]},
     {"min": [-1.0], "max": [1.0], "scale": [0.0078], "zero_point": [0], "ori_scale": None}),
    ({"dtype": "int8", "min": [-5.0], "scale": [0.5], "zero_point": [0]}, {"min": [-64.0], "max": [63.5]}),
    ({"dtype": "int8", "scale": [0.5]}, {"scale": [0.5], "min": [], "ori_scale": None}),
    ({"dtype": "float16", "scale": [0.5], "zero_point": [1]}, {"dtype": "float16", "min": [], "scale": [0.5]}),
    ({"dtype": "uint8", "min": [0.0], "max": [2.0], "qcoeff": "1", "qmethod": "layer"},
     {"dtype": "int8", "min": [0.0], "max": [2.0], "qcoeff": "1"}),
])
def test_qat_records_become_entries(record, want):
    ir = graph_ir(small_cnn(), qat=True)
    q = Quantizer(ir, _param(qtype="symmetric_quantized", inputs_meta=inputs_meta(small_cnn())))
    qat_inf = {"c1": copy.deepcopy(record), "nowhere": {"dtype": "int8"}}
    q._gen_quant_tab(qat_inf)
    entry = q.quant_tab["c1"]
    assert entry["qtype"] == "symmetric_quantized" and entry["name"] == "c1"
    for key, value in want.items():
        if value is None:
            assert key not in entry
        else:
            assert entry[key] == pytest.approx(value) if isinstance(value, list) else entry[key] == value
    assert list(qat_inf) == ["nowhere"]


def test_table_from_empty_qat_information(qlog):
    ir = graph_ir(small_cnn(), qat=True)
    meta = inputs_meta(small_cnn())
    meta["attrs"]["x"].update(scale=[0.5], zero_point=[128])
    q = Quantizer(ir, _param(inputs_meta=meta))
    q._gen_quant_tab({})
    assert list(q.quant_tab) == list(ir.operands) + ["w1", "b1", "w2"]
    assert {e["dtype"] for k, e in q.quant_tab.items()} == {""}
    assert q.quant_tab["x"]["min"] == [-64.0] and q.quant_tab["x"]["zero_point"] == [128]
    assert not qlog.lines("WARNING")
    q._gen_quant_tab({"lost": {"dtype": "int8"}})
    assert qlog.has("The qat_inf is not Empty!", "WARNING") and qlog.has("qat_inf = {'lost'", "WARNING")


def test_batch_normalisation_parameters_take_their_records():
    from onnx import TensorProto as T
    from onnx import numpy_helper as nh

    from qelv.api.net_graph import IRGraph

    consts = [nh.from_array(np.ones(2, np.float32) * k, n) for k, n in enumerate(["s", "b", "m", "v"], 1)]
    graph = h.make_graph([h.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])], "bn",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 2, 3, 3])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 2, 3, 3])], consts)
    ir = IRGraph(h.make_model(graph, opset_imports=[h.make_opsetid("", 12)]), qat=True)
    q = Quantizer(ir, _param(inputs_meta={"attrs": {"x": {}}}))
    qat_inf = {"s": {"dtype": "int8", "scale": [0.1], "zero_point": [0]}, "v": {"dtype": "int16", "min": [0.0],
                                                                                "max": [3.0]}}
    q._gen_quant_tab(qat_inf)
    assert list(q.quant_tab) == ["x", "y", "s", "v"] and qat_inf == {}
    assert q.quant_tab["v"]["dtype"] == "int16" and q.quant_tab["s"]["ori_scale"] == [0.1]


def test_qat_import_finishes_the_table():
    ir = graph_ir(small_cnn(), qat=True)
    q = Quantizer(ir, _param(inputs_meta=inputs_meta(small_cnn())))
    assert q.load_qat_inf({}, q.param["inputs_meta"]) == 0
    assert {e["dtype"] for k, e in q.quant_tab.items() if k not in ("x", "b1")} == {"float16"}
    assert all(e["scale"] == [] for e in q.quant_tab.values())
    first = q.quant_tab
    qat_inf = {"c1": {"dtype": "int8", "scale": [0.25], "zero_point": [3]}}
    q.load_qat_inf(qat_inf, q.param["inputs_meta"])
    assert q.quant_tab is not first and q.quant_tab["c1"]["dtype"] == "int8"
    assert q.quant_tab["c1"]["scale"] == [pytest.approx(0.25)] and q.quant_tab["c1"]["zero_point"] == [3]


# --------------------------------------------------------------------------
# Balancing step: empty dtypes, missing types, checks of the value forms
# --------------------------------------------------------------------------

@pytest.mark.parametrize("values, message", [
    ({"min": [0]}, "t: min_type != float"),
    ({"min": [1.0, 2]}, None),
    ({"zero_point": [0.0]}, "t: zp_type != int"),
    ({"scale": (0.5,)}, "t: scale != list"),
    ({"min": None, "max": [], "scale": 0.0}, None),
    ({"min": 1.5}, "t: min != list"),
    ({"max": [np.float32(1.0)]}, "t: max_type != float"),
    ({"min": [0], "max": 3.0}, "t: min_type != float"),
])
def test_checks_of_the_value_forms(qlog, values, message):
    ir = SimpleNamespace(check=True, node=[])
    q = Quantizer(ir, {})
    q.quant_tab = {"t": dict({"qtype": None, "dtype": ""}, **values), "u": {"qtype": "s", "dtype": "int8",
                                                                           "min": 1.0}}
    if message is None:
        q.quant_tab.pop("u")
        assert q._optimize_param() == 0
    else:
        with pytest.raises(ValueError, match="^" + message + "$"):
            q._optimize_param()
    assert q.quant_tab["t"]["dtype"] == "float16" and qlog.has("t has not quantize param!", "WARNING")
    ir.check = False
    q.quant_tab["u"] = {"qtype": "s", "dtype": "int8", "min": (0,)}
    assert q._optimize_param() == 0


# --------------------------------------------------------------------------
# Float16 hybrid layers
# --------------------------------------------------------------------------

def _entry(name, dtype="int8"):
    return {"name": name, "dtype": dtype, "qtype": "asymmetric_quantized", "qmethod": "layer", "min": [-1.0],
            "max": [1.0], "scale": [], "zero_point": []}


def _tab(ir, dtype="int8"):
    return {name: _entry(name, dtype) for name in ir.operands}


def test_float_boundaries_get_conversions():
    from onnx import TensorProto as T

    from qelv.api.net_graph import IRGraph

    # x is read twice by one node and once by another; y is an output that a
    # later node reads too.
    nodes = [h.make_node("Add", ["x", "x"], ["a"], name="A"), h.make_node("Relu", ["a"], ["y"], name="R"),
             h.make_node("Mul", ["y", "x"], ["z"], name="M")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 2])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 2]), h.make_tensor_value_info("z", T.FLOAT,
                                                                                                 [1, 2])])
    ir = IRGraph(h.make_model(graph, opset_imports=[h.make_opsetid("", 12)]), npu_target="v2")
    q = Quantizer(ir, _param())
    q.quant_tab = _tab(ir)
    meta = {"attrs": {"x": {"is_output": False, "dtype": "float32"}, "y": {"is_output": True, "dtype": "float32"},
                      "z": {"is_output": True, "dtype": "int8"}}}
    assert q._set_fp16_hybrid(meta) == 0
    assert [(n.name, list(n.input), list(n.output)) for n in ir.node] == [
        ("x__cvt_float32_to_int8", ["x"], ["x_int8"]), ("A", ["x_int8", "x_int8"], ["a"]),
        ("R", ["a"], ["y_int8"]), ("y__cvt_int8_to_float16", ["y_int8"], ["y"]), ("M", ["y_int8", "x_int8"], ["z"])]
    attrs = {n.name: (ir.get_attr(n, "i_dtype"), ir.get_attr(n, "o_dtype")) for n in ir.node
             if n.op_type == "cxDataConvert"}
    assert attrs == {"x__cvt_float32_to_int8": ("float32", "int8"), "y__cvt_int8_to_float16": ("int8", "float32")}
    tab = q.quant_tab
    assert tab["x"]["dtype"] == "float32" and tab["y"]["dtype"] == "float32" and tab["z"]["dtype"] == "int8"
    assert tab["x_int8"] == dict(_entry("x"), name="x_int8") and tab["x_int8"]["min"] is not tab["x"]["min"]
    qat = graph_ir(small_cnn(), qat=True)
    q = Quantizer(qat, _param())
    q.quant_tab = _tab(qat)
    q._set_fp16_hybrid({})
    assert [n.op_type for n in qat.node] == ["Conv", "Relu", "MaxPool", "Conv", "Add"]


def _softmax_ir(target="v2"):
    from onnx import TensorProto as T

    from qelv.api.net_graph import IRGraph

    nodes = [h.make_node("Softmax", ["x"], ["s"], name="S1"), h.make_node("Relu", ["s"], ["y"], name="R"),
             h.make_node("Softmax", ["y"], ["s2"], name="S2"), h.make_node("Neg", ["s2"], ["z"], name="N")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("z", T.FLOAT, [1, 4]), h.make_tensor_value_info("y", T.FLOAT,
                                                                                                 [1, 4])])
    return IRGraph(h.make_model(graph, opset_imports=[h.make_opsetid("", 12)]), npu_target=target)


@pytest.fixture
def hybrid_map(monkeypatch):
    """The hybrid map that the step hands on, with a stand-in for the
    balancer's connected-tensor walk (one map per node name)."""
    seen = {}
    connected = {}

    def get_connected_operands(ir, node, tab, op_type, dir=None):
        assert op_type == ["cxDataConvert"] and dir == "down"
        return dict(connected.get(node.name, {}))

    install_module(monkeypatch, "qelv.api.qparam_balancer", get_connected_operands=get_connected_operands)
    monkeypatch.setattr(qz, "apply_hybrid_cfg", lambda ir, tab, cfg: seen.update(copy.deepcopy(cfg)))
    return connected, seen


@pytest.mark.parametrize("target, inner", [("v2", "float16"), ("t3", "int16")])
def test_float16_hybrid_map(hybrid_map, target, inner):
    connected, seen = hybrid_map
    ir = _softmax_ir(target)
    # S1 reaches the model output y through R: all its tensors in float16;
    # S2 does not reach one: its own output only (int8, the compiled model
    # would truncate its probabilities; the conversion for its readers
    # rounds them), in int16 where the target has no float16 layers.
    connected.update(S1={"s": "top", "t": "middle", "y": "bottom"}, S2={"s2": "top", "z2": "bottom"})
    q = Quantizer(ir, _param())
    q.quant_tab = _tab(ir)
    q._set_fp16_hybrid({"attrs": {}})
    # S1, a soft-max that reaches the output, is no type that needs float16:
    # float16 on either target.
    assert seen == {"custom_quantize_layers": {"s": "float16", "t": "float16", "y": "float16", "s2": inner}}
    q.quant_tab["x"]["dtype"] = "int16"
    q._set_fp16_hybrid({"attrs": {}})
    assert seen["custom_quantize_layers"] == {"s2": inner}


@pytest.mark.parametrize("target, want", [("v2", "float16"), ("t3", "int16")])
def test_needing_operators_keep_only_their_first_output(hybrid_map, target, want):
    from onnx import TensorProto as T

    from qelv.api.net_graph import IRGraph

    connected, seen = hybrid_map
    nodes = [h.make_node("Relu", ["x"], ["a"], name="R"), h.make_node("Neg", ["a"], ["b"], name="N")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("b", T.FLOAT, [1, 4])])
    ir = IRGraph(h.make_model(graph, opset_imports=[h.make_opsetid("", 12)]), npu_target=target)
    ir.node[0].op_type = "cxLayerNorm"
    connected.update(R={"q": "top", "a": "middle", "b2": "bottom"})
    q = Quantizer(ir, _param())
    q.quant_tab = _tab(ir)
    q._set_fp16_hybrid({"attrs": {}})
    assert seen == {"custom_quantize_layers": {"a": want}}


def test_without_the_balancer_the_hybrid_layers_are_named_and_skipped(monkeypatch, qlog):
    monkeypatch.setitem(sys.modules, "qelv.api.qparam_balancer", None)
    seen = {}
    monkeypatch.setattr(qz, "apply_hybrid_cfg", lambda ir, tab, cfg: seen.update(cfg))
    ir = _softmax_ir()
    q = Quantizer(ir, _param())
    q.quant_tab = _tab(ir)
    q._set_fp16_hybrid({"attrs": {}})
    assert seen == {"custom_quantize_layers": {}}
    assert qlog.count("stays int8: the float16 hybrid layers need 'qparam_balancer.get_connected_operands'",
                      "WARNING") == 2
    assert qlog.has("The Softmax 'S1' stays int8", "WARNING")


# --------------------------------------------------------------------------
# The float16 input of a Softmax in an int8 build
# --------------------------------------------------------------------------

def _softmax_through_float16():
    """x -> Relu -> r (integer codes) -> conversion into float16 -> t -> Softmax."""
    nodes = [h.make_node("Relu", ["x"], ["r"], name="relu"),
             h.make_node("cxDataConvert", ["r"], ["t"], name="cvt", i_dtype="int16", o_dtype="float16"),
             h.make_node("Softmax", ["t"], ["y"], name="soft", axis=1)]
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info("x", 1, [1, 10])],
                                      [h.make_tensor_value_info("y", 1, [1, 10])]),
                         opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return model


# (element type of the converted codes, scale, zero point): the highest
# code's value (np.iinfo's largest code less the zero point, times the scale)
# just above float16's largest value 65504, just below it, and at it (65504
# itself is finite in float16).
@pytest.mark.parametrize("dtype, scale, zero_point", [
    ("int16", 2.0, 0), ("int16", 2.0, 20), ("int16", 1.999, 0), ("int16", 4.0, 16400), ("int16", 4.0, 16390),
    ("int16", 2.0, 15),
    ("int8", 516.0, 0), ("int8", 515.7, 0), ("uint8", 257.0, 0), ("uint8", 256.8, 0)])
def test_a_softmax_reading_codes_beyond_float16_through_their_conversion_is_refused(dtype, scale, zero_point):
    """The calibrated range of the float16 tensor stays small (10): only the
    code range of the tensor that its conversion reads reaches beyond
    float16, where the highest code would become infinity."""
    q = Quantizer(graph_ir(_softmax_through_float16()), {"qtype": "asymmetric_quantized", "dtype": "int8",
                                                         "inputs_meta": inputs_meta(_softmax_through_float16())})
    q.quant_tab = {"r": {"name": "r", "dtype": dtype, "scale": [scale], "zero_point": [zero_point],
                         "min": [0.0], "max": [10.0]},
                   "t": {"name": "t", "dtype": "float16", "min": [0.0], "max": [10.0]}}
    top = (int(np.iinfo(dtype).max) - zero_point) * scale
    if top <= 65504:
        q._check_float16_softmax_inputs()
        return
    with pytest.raises(ValueError, match=r"The Softmax 'soft' reads 'r' in float16, but its range reaches {:g}, "
                       r"above float16's largest value 65504".format(top)):
        q._check_float16_softmax_inputs()


@pytest.mark.parametrize("readers, found", [(["Clip"], False), (["Clip", "Mul"], True), (["Mul"], True)])
def test_a_float16_constant_beyond_its_range_read_as_a_clip_bound_and_more(readers, found):
    # A Clip's bound of inf clips as the float32 bound beyond float16's
    # range does: read by Clips alone it is left as it is; another reader
    # of float16 output takes the infinity.
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    from qelv.api.net_graph import IRGraph
    from qelv.api.quantizer import float16_constants

    nodes, outs = [], []
    for k, kind in enumerate(readers):
        inputs = ["x", "lo", "big"] if kind == "Clip" else ["x", "big"]
        nodes.append(helper.make_node(kind, inputs, ["y%d" % k], name="n%d" % k))
        outs.append("y%d" % k)
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info(o, TensorProto.FLOAT, [1, 4]) for o in outs],
                              initializer=[numpy_helper.from_array(np.array(-1.0, np.float32), "lo"),
                                           numpy_helper.from_array(np.array(1e6, np.float32), "big")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    ir = IRGraph(model)
    tab = {name: {"dtype": "float16"} for name in ["x"] + outs}
    got = [(name, lo, hi) for name, lo, hi, _ in float16_constants(ir, tab)]
    assert got == ([("big", 1e6, 1e6)] if found else []), got


def test_a_float_dividend_s_quotient_keeps_a_type_chosen_before(hybrid_map):
    # On T3 a layer norm that reaches the output takes its connected tensors
    # in int16, the quotient of 1 / root among them: the rule that sends a
    # float constant's quotient to float16 leaves that choice standing.
    from onnx import TensorProto as T, numpy_helper

    from qelv.api.net_graph import IRGraph

    connected, seen = hybrid_map
    nodes = [h.make_node("Sqrt", ["x"], ["root"], name="root"),
             h.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
             h.make_node("Relu", ["inv"], ["a"], name="R")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("a", T.FLOAT, [1, 4])],
                         initializer=[numpy_helper.from_array(np.array(1.0, np.float32), "one")])
    ir = IRGraph(h.make_model(graph, opset_imports=[h.make_opsetid("", 12)]), npu_target="t3")
    ir.node[2].op_type = "cxLayerNorm"
    connected.update(R={"inv": "top", "a": "bottom"})
    q = Quantizer(ir, _param())
    q.quant_tab = {k: v for k, v in _tab(ir).items() if k != "one"}
    q._set_fp16_hybrid({"attrs": {}})
    assert seen == {"custom_quantize_layers": {"inv": "int16", "a": "int16"}}
    # Where nothing chose it before, the quotient goes to float16.
    connected.update(R={"a": "bottom"})
    q._set_fp16_hybrid({"attrs": {}})
    assert seen["custom_quantize_layers"] == {"a": "int16", "inv": "float16"}


def _float16_graph(nodes, outputs, consts):
    from onnx import TensorProto, numpy_helper

    from qelv.api.net_graph import IRGraph

    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                         [h.make_tensor_value_info(o, TensorProto.FLOAT, [1, 4]) for o in outputs],
                         initializer=[numpy_helper.from_array(np.asarray(v, np.float32), k) for k, v in consts.items()])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return IRGraph(model)


@pytest.mark.parametrize("beyond", ["scale", "bias"])
def test_a_layer_norm_s_scale_and_bias_beyond_float16_are_no_float16_constants(beyond):
    # The compiled model reads a layer normalisation's scale and bias in
    # single precision: 1e6 there is held; the same value read by a Mul
    # of float16 output is held by float16 as infinity.
    from qelv.api.quantizer import float16_constants

    consts = {"scale": np.ones(4), "bias": np.zeros(4), "k": 1e6}
    consts[beyond] = np.full(4, 1e6)
    ir = _float16_graph([h.make_node("Sum", ["x", "scale", "bias"], ["y"], name="norm"),
                         h.make_node("Mul", ["y", "k"], ["z"], name="scaled")], ["z"], consts)
    ir.node[0].op_type = "cxLayerNorm"
    tab = {name: {"dtype": "float16"} for name in ("x", "y", "z")}
    assert [found[0] for found in float16_constants(ir, tab)] == ["k"]


@pytest.mark.parametrize("output", [True, False])
def test_a_mask_s_minimum_that_is_an_output_too_is_a_float16_overflow(output):
    # m = x * -1e4 (x in [100, 200]) reaches only a Softmax, which takes float16's
    # -inf as the float32 minimum; where m is a model output too, its -inf
    # is seen there, so it is an overflow.
    from qelv.api.quantizer import float16_overflows

    outputs = ["s", "m"] if output else ["s"]
    ir = _float16_graph([h.make_node("Mul", ["x", "c"], ["m"], name="mask"),
                         h.make_node("Softmax", ["m"], ["s"], name="soft", axis=-1)], outputs, {"c": -1e4})
    tab = {name: {"dtype": "float16"} for name in ("x", "m", "s")}
    x = np.array([[100.0, 200.0, 150.0, 125.0]], np.float32)
    found = [(name, lo, hi) for name, lo, hi in float16_overflows(ir, tab, {"x": x})]
    assert found == ([("m", -2e6, -1e6)] if output else []), found


def test_a_mask_carried_on_to_a_layer_that_does_not_take_it_as_minus_infinity_is_a_float16_overflow():
    # m = x * -1e4 (x in [100, 200]) goes through an Add that carries it on
    # to a Mul by -1: float16's -inf there gives +inf where float32 gives
    # 2e6 (NumPy's float16 says so), so m, the sum and the product are all
    # overflows; read by a Softmax alone instead, the sum is a mask.
    from qelv.api.quantizer import float16_overflows

    x = np.array([[100.0, 200.0, 150.0, 125.0]], np.float32)
    with np.errstate(over="ignore"):
        assert np.isposinf(((x * np.float16(-1e4)).astype(np.float16) + np.float16(1)) * np.float16(-1)).all()
    for last, found in [("Mul", ["m", "a", "p"]), ("Softmax", [])]:
        ir = _float16_graph([h.make_node("Mul", ["x", "c"], ["m"], name="mask"),
                             h.make_node("Add", ["m", "one"], ["a"], name="carried"),
                             h.make_node(last, ["a", "minus"] if last == "Mul" else ["a"], ["p"], name="last")],
                            ["p"], {"c": -1e4, "one": 1.0, "minus": -1.0})
        tab = {name: {"dtype": "float16"} for name in ("x", "m", "a", "p")}
        assert [name for name, _, _ in float16_overflows(ir, tab, {"x": x})] == found, last


@pytest.mark.parametrize("value, sign, found", [
    # m = x * sign reaches float16's first infinity from 65520 on, below 0
    # as above it; x itself is no float16 tensor.
    (65519.0, -1.0, False),
    (65520.0, -1.0, True),
    (1e6, -1.0, True),
    (65519.0, 1.0, False),
    (65520.0, 1.0, True),
])
def test_a_finite_range_beyond_float16_on_either_side_is_a_float16_overflow(value, sign, found):
    from qelv.api.quantizer import float16_overflows

    ir = _float16_graph([h.make_node("Mul", ["x", "c"], ["m"], name="scaled"),
                         h.make_node("Relu", ["m"], ["y"], name="relu")], ["y"], {"c": sign})
    tab = {name: {"dtype": "float16"} for name in ("m", "y")}
    x = np.array([[value, 1.0, 2.0, 3.0]], np.float32)
    got = [(name, lo) for name, lo, _ in float16_overflows(ir, tab, {"x": x})]
    want = [("m", min(sign * value, 0.0 if sign < 0 else 1.0))] if found else []
    assert got[:1] == want, got


@pytest.mark.parametrize("kept", [0.5, 0.75])
def test_a_mask_whose_values_end_at_a_layer_that_selects_other_values_is_a_mask(kept):
    # m = x * -1e4 goes to a Softmax and to a Slice: the slice keeps the
    # last two places, which are within float16's range (x of 0.5 and
    # 0.25: -5000 and -2500) or beyond it too (x of 7.5: -75000), and goes
    # on to a Relu of a model output. The mask's values end at the slice
    # only in the first case.
    from onnx import TensorProto, numpy_helper

    from qelv.api.net_graph import IRGraph
    from qelv.api.quantizer import float16_overflows

    ends = kept == 0.5
    nodes = [h.make_node("Mul", ["x", "c"], ["m"], name="mask"),
             h.make_node("Softmax", ["m"], ["s"], name="soft", axis=-1),
             h.make_node("Slice", ["m", "starts", "ends", "axes"], ["t"], name="tail"),
             h.make_node("Relu", ["t"], ["r"], name="relu")]
    graph = h.make_graph(
        nodes, "g", [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [h.make_tensor_value_info("s", TensorProto.FLOAT, [1, 4]),
         h.make_tensor_value_info("r", TensorProto.FLOAT, [1, 2])],
        initializer=[numpy_helper.from_array(np.array(-1e4, np.float32), "c"),
                     numpy_helper.from_array(np.array([2], np.int64), "starts"),
                     numpy_helper.from_array(np.array([4], np.int64), "ends"),
                     numpy_helper.from_array(np.array([1], np.int64), "axes")])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    ir = IRGraph(model)
    tab = {name: {"dtype": "float16"} for name in ("m", "s", "t", "r")}
    x = np.array([[100.0, 200.0, kept if ends else 7.5, 0.25]], np.float32)
    found = [name for name, _, _ in float16_overflows(ir, tab, {"x": x})]
    assert found == ([] if ends else ["m", "t"]), found


def _wipe_look(calibration, lo, hi, step, masked=False):
    """A quantiser holding only what ``wiped_tensors`` reads: the int8
    tensor m of the given range and step, its noted calibration values, and
    (with ``masked``) a graph where only a Softmax reads m."""
    q = Quantizer.__new__(Quantizer)
    q.quant_tab = {"m": {"dtype": "int8", "qmethod": "layer", "scale": [step], "min": [lo], "max": [hi]}}
    q.calibration_values = {"m": [np.asarray(calibration, np.float32)]}
    q.ir = None
    if masked:
        q.ir = _float16_graph([h.make_node("Mul", ["x", "c"], ["m"], name="mask"),
                               h.make_node("Softmax", ["m"], ["s"], name="soft", axis=-1)], ["s"], {"c": -1.0})
    return q


@pytest.mark.parametrize("value, wiped", [(0.49, True), (0.5, False), (0.75, False), (-0.5, False),
                                          (-0.49, True)])
def test_a_value_is_wiped_by_an_int8_step_below_half_a_step_only(value, wiped):
    # A step of 1: int8 rounds 0.49 to 0 and 0.5 away from it.
    q = _wipe_look([value] * 8, -1.0, 1.0, 1.0)
    assert bool(q.wiped_tensors()) is wiped


@pytest.mark.parametrize("lo, mask", [(-1e4, True), (-1e9, True), (-9990.0, False)])
def test_a_minimum_at_the_mask_level_is_a_mask_s(lo, mask):
    # Eight values of 1 that a step of lo / -127 takes to 0, beside two
    # places of the minimum: those are a mask's, not counted, from
    # MASK_LEVEL (-1e4) down.
    values = [1.0] * 8 + [lo] * 2
    q = _wipe_look(values, lo, 10.0, -lo / 127, masked=True)
    assert q.wiped_tensors() == [("m", 8, 8 if mask else 10, lo, 10.0, mask)]


def test_the_noted_values_of_a_run_are_spread_over_it():
    # A run of 4,096 values whose first 256 a step of 1 takes to 0 and the
    # others not: the values noted of it are a sample of the whole run.
    q = _wipe_look([], -20.0, 20.0, 1.0)
    q.calibration_values = {}
    run = np.full(4096, 10.0, np.float32)
    run[:256] = 0.1
    q._note_values("m", run)
    noted = np.concatenate(q.calibration_values["m"])
    assert noted.size == qz._NOTED_PER_RUN
    assert np.count_nonzero(noted == 0.1) <= noted.size // 8
    assert q.wiped_tensors() == []


def _read_by(readers, outputs=("y",)):
    """x -> Mul -> m, then m read by each of ``readers`` (op, extra inputs,
    attributes); ``outputs`` names the model's outputs."""
    nodes = [h.make_node("Mul", ["x", "c"], ["m"], name="scale")]
    for i, (op, extra, attrs) in enumerate(readers):
        nodes.append(h.make_node(op, ["m"] + list(extra), ["r{}".format(i)], name="r{}".format(i), **attrs))
    nodes.append(h.make_node("Identity", ["r0" if readers else "m"], ["y"], name="out"))
    return _float16_graph(nodes, list(outputs), {"c": 2.0, "lo0": 0.0, "lo1": -1.0, "hi": 6.0})


# The negative values of a tensor are dropped by the float32 model itself
# where every reader takes them to 0 (a Relu, a Clip from 0 up); a Clip
# from below 0, another reader (beside them or alone), or the tensor itself
# a model output keeps them.
@pytest.mark.parametrize("readers, outputs, dropped", [
    ([("Relu", (), {})], ("y",), True),
    ([("Clip", ("lo0", "hi"), {})], ("y",), True),
    ([("Relu", (), {}), ("Clip", ("lo0",), {})], ("y",), True),
    ([("Clip", ("lo1", "hi"), {})], ("y",), False),
    ([("Relu", (), {}), ("Neg", (), {})], ("y",), False),
    ([("Relu", (), {})], ("y", "m"), False),
    ([], ("y",), False),
])
def test_the_negatives_of_a_tensor_are_dropped_only_where_every_reader_drops_them(readers, outputs, dropped):
    ir = _read_by(readers, outputs)
    assert qz._negatives_dropped(ir, "m") is dropped
