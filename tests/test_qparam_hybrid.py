"""The hybrid-quantisation configuration: range edits of quantize_parameters,
the per-layer dtypes of custom_quantize_layers and the cxDataConvert nodes
that they need."""

import math

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import qparam_tools as qt
from qelv.api.net_graph import IRGraph


def file_entry(**kw):
    par = {"qtype": "asymmetric_quantized", "qmethod": "layer", "dtype": "int8", "min": [-1.0], "max": [1.0],
           "scale": [2 / 255], "zero_point": [0], "ori_min": [-1.0], "ori_max": [1.0]}
    par.update(kw)
    return par


def test_range_edits_of_quantize_parameters():
    tab = {"a": file_entry(name="a"), "b": file_entry(name="b", min=[-1.0, -2.0], max=[1.0, 2.0])}
    cfg = {"quantize_parameters": {"a": file_entry(min=[0]), "b": file_entry(min=[-1.0, -3.0], max=[1.0, 2.0])},
           "custom_quantize_layers": {}}
    assert qt.apply_hybrid_cfg(None, tab, cfg, True) is tab
    assert tab["a"]["min"] == [0.0] and type(tab["a"]["min"][0]) is float
    assert tab["a"]["custom"] == {"min_from": [-1.0], "max_from": [1.0], "min_to": [0.0], "max_to": [1.0]}
    # A change beyond element 0 counts, but only element 0 is applied.
    assert tab["b"]["min"] == [-1.0, -2.0] and tab["b"]["custom"]["min_to"] == tab["b"]["custom"]["min_from"]
    assert cfg["quantize_parameters"]["a"]["min"] == [0]
    # Applying it again finds nothing changed and keeps the records.
    record = tab["a"]["custom"]
    qt.apply_hybrid_cfg(None, tab, {"quantize_parameters": {"a": file_entry(min=[0.0])},
                                    "custom_quantize_layers": None}, True, "mmse")
    assert tab["a"]["custom"] is record
    # Without update_range the section is not even read.
    qt.apply_hybrid_cfg(None, tab, {"custom_quantize_layers": {}})
    assert qt.apply_hybrid_cfg(None, tab, {"quantize_parameters": {}, "custom_quantize_layers": {}}, True) is tab


@pytest.mark.parametrize("params,alg,message", [
    ({"zz": {"max": [1.0]}}, "normal", r"The quantize_parameters\['zz'\] is invalid!"),
    ({"a": {"max": [1.0]}}, "normal", r"The quantize_parameters\['a'\]\['min'\] is missing!"),
    ({"a": {"min": [1.0]}}, "normal", r"The quantize_parameters\['a'\]\['max'\] is missing!"),
    ({"a": file_entry(dtype="int16")}, "normal", r"The quantize_parameters\['a'\]\['dtype'\] is not allowed to be modified!"),
    ({"a": file_entry(scale=[0.1])}, "normal", r"The quantize_parameters\['a'\]\['scale'\] is not allowed to be modified!"),
    ({"a": dict(file_entry(), extra=1)}, "normal", r"The quantize_parameters\['a'\]\['extra'\] is invalid!"),
    ({"a": file_entry(min=[-2.0])}, "kl_divergence",
     "Not support modify quantize_parameters when config.quantized_algorithm = kl_divergence"),
])
def test_range_edit_refusals(params, alg, message):
    tab = {"first": file_entry(), "a": file_entry()}
    first = file_entry(min=[-3.0]) if alg == "normal" else file_entry()
    cfg = {"quantize_parameters": dict({"first": first}, **params), "custom_quantize_layers": {}}
    with pytest.raises(ValueError, match=message):
        qt.apply_hybrid_cfg(None, tab, cfg, True, alg)
    # Entries before the failing one keep their edits; the failing one is untouched.
    assert tab["first"]["min"] == first["min"]
    assert tab["a"]["min"] == [-1.0] and "custom" not in tab["a"]


@pytest.mark.parametrize("written, own, taken", [
    (3.615950481616891e-05, 3.615950481616892e-05, True),  # a YAML tool's last digit cut off
    (-4.5772583945336e-08, -4.577258394533601e-08, True),
    (1.0490011845831e-05, 1.049001184583176e-05, False),  # an edit, however small
    (3.615950481616893e-05, 3.615950481616892e-05, False),  # the last digit edited up
    (3.61595048161689e-05, 3.615950481616892e-05, False),  # or down where no round trip writes it
    (float("nan"), float("nan"), True),
    (float("inf"), float("inf"), True),
    (float("inf"), 1e308, False),
    (0.0, 1e-300, False),
    (1, 1.0, True),
])
def test_a_checked_value_as_a_yaml_tool_writes_it_again(written, own, taken):
    tab = {"a": file_entry(ori_min=[own])}
    cfg = {"quantize_parameters": {"a": file_entry(ori_min=[written])}, "custom_quantize_layers": {}}
    if taken:
        qt.apply_hybrid_cfg(None, tab, cfg, True, "kl_divergence")
        assert "custom" not in tab["a"]
    else:
        with pytest.raises(ValueError, match=r"The quantize_parameters\['a'\]\['ori_min'\] is not allowed"):
            qt.apply_hybrid_cfg(None, tab, cfg, True)


def _yaml_round_trip(values, times):
    """``values`` as ruamel.yaml (its defaults) writes them again after
    ``times`` loads and dumps of the text that the writer gives them."""
    import io

    from ruamel.yaml import YAML

    yaml = YAML()
    text = "".join("-   {!r}\n".format(v) for v in values)
    for _ in range(times):
        out = io.StringIO()
        yaml.dump(yaml.load(text), out)
        text = out.getvalue()
    return [float(v) for v in yaml.load(text)]


@pytest.mark.parametrize("times", [1, 2, 3])
def test_checked_values_after_a_yaml_tools_round_trips(times):
    """Values of exponent form, as a calibration gives them: what ruamel.yaml
    writes for them after one round trip or a few stands for the table's own;
    one unit more in the last digit is an edit."""
    rng = np.random.default_rng(times)
    own = [float(v) for v in rng.uniform(1, 10, 200) * 10.0 ** rng.integers(-12, -4, 200) * rng.choice([-1, 1], 200)]
    written = _yaml_round_trip(own, times)
    assert sum(w != o for w, o in zip(written, own)) > 20
    tab = {"a": file_entry(ori_min=list(own))}
    cfg = {"quantize_parameters": {"a": file_entry(ori_min=written)}, "custom_quantize_layers": {}}
    qt.apply_hybrid_cfg(None, tab, cfg, True, "kl_divergence")
    assert tab["a"]["ori_min"] == own and "custom" not in tab["a"]
    for at in range(0, 200, 40):
        # The writer's text with its last digit raised (by as many units as
        # it takes to give another double where it has 17 digits).
        mantissa, exponent = repr(own[at]).split("e")
        places = len(mantissa.split(".")[1])
        edited, step = list(written), 1
        edited[at] = own[at]
        while edited[at] == own[at]:
            text = "{:.{}f}e{}".format(abs(float(mantissa)) + step * 10.0 ** -places, places, exponent)
            edited[at] = math.copysign(float(text), own[at])
            step += 1
        cfg = {"quantize_parameters": {"a": file_entry(ori_min=edited)}, "custom_quantize_layers": {}}
        with pytest.raises(ValueError, match=r"The quantize_parameters\['a'\]\['ori_min'\] is not allowed"):
            qt.apply_hybrid_cfg(None, tab, cfg, True)


def test_range_edit_with_only_min_and_max_given():
    tab = {"a": file_entry()}
    qt.apply_hybrid_cfg(None, tab, {"quantize_parameters": {"a": {"min": [-1.0], "max": [4]}},
                                    "custom_quantize_layers": {}}, True)
    assert tab["a"]["max"] == [4.0] and tab["a"]["custom"]["max_from"] == [1.0]


# --------------------------------------------------------------------------
# Per-layer dtypes
# --------------------------------------------------------------------------

def graph(extra_nodes=(), outputs=("b_out", "c_out")):
    """x -> Conv(w) -> y -> Relu A -> t -> Sigmoid B -> b_out
                                        t -> Tanh C -> c_out"""
    nodes = [helper.make_node("Conv", ["x", "w"], ["y"], name="conv"),
             helper.make_node("Relu", ["y"], ["t"], name="A"),
             helper.make_node("Sigmoid", ["t"], ["b_out"], name="B"),
             helper.make_node("Tanh", ["t"], ["c_out"], name="C")] + list(extra_nodes)
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])],
                          [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs],
                          [numpy_helper.from_array(np.ones((2, 2, 1, 1), np.float32), "w")])
    return IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), npu_target="v2")


def table(ir, dtype="int8"):
    names = ["x", "w"] + [o for n in ir.node for o in n.output]
    return {k: {"name": k, "dtype": dtype, "qtype": "asymmetric_quantized", "qmethod": "layer",
                "min": [-1.0], "max": [1.0], "scale": [2 / 255], "zero_point": [0]} for k in names}


def layers(ir, tab, **req):
    return qt.apply_hybrid_cfg(ir, tab, {"custom_quantize_layers": req})


def summary(ir):
    return [(n.op_type, list(n.input), list(n.output)) for n in ir.node]


def test_retyped_producer_gets_one_conversion_for_its_consumers():
    ir = graph()
    tab = table(ir)
    layers(ir, tab, t="float16")
    # Both consumers want int8: one conversion, in front of the first of them;
    # the producer's int8 input gets its own conversion to float16.
    assert summary(ir) == [("Conv", ["x", "w"], ["y"]), ("cxDataConvert", ["y"], ["y__float16"]),
                           ("Relu", ["y__float16"], ["t"]), ("cxDataConvert", ["t"], ["t__int8"]),
                           ("Sigmoid", ["t__int8"], ["b_out"]), ("Tanh", ["t__int8"], ["c_out"])]
    cvt = ir.node[3]
    assert cvt.name == "t__cvt_float16_int8" and ir.node[1].name == "y__cvt_int8_float16"
    assert (ir.get_attr(cvt, "i_dtype"), ir.get_attr(cvt, "o_dtype")) == ("float16", "int8")
    assert tab["t"]["dtype"] == "float16" and tab["t__int8"]["dtype"] == "int8"
    assert tab["t__int8"]["name"] == "t__int8" and tab["t__int8"]["scale"] is tab["t"]["scale"]
    assert tab["y"]["dtype"] == "int8" and tab["y__float16"]["dtype"] == "float16"


def test_adjacent_retyped_nodes_need_no_conversion_between_them():
    for order in (("t", "b_out"), ("b_out", "t")):
        ir = graph()
        tab = table(ir)
        layers(ir, tab, **{k: "float16" for k in order})
        reads = {n.name: list(n.input) for n in ir.node}
        assert reads["B"] == ["t"] and reads["C"] == ["t__int8"] and reads["A"] == ["y__float16"]
        assert reads["t__cvt_float16_int8"] == ["t"] and "t__cvt_float16_float16" not in reads


def test_retyped_consumers_wanting_two_types():
    ir = graph()
    tab = table(ir)
    layers(ir, tab, b_out="float16", c_out="bfloat16")
    assert summary(ir) == [("Conv", ["x", "w"], ["y"]), ("Relu", ["y"], ["t"]),
                           ("cxDataConvert", ["t"], ["t__float16"]), ("Sigmoid", ["t__float16"], ["b_out__float16"]),
                           ("cxDataConvert", ["b_out__float16"], ["b_out"]),
                           ("cxDataConvert", ["t"], ["t__bfloat16"]), ("Tanh", ["t__bfloat16"], ["c_out__bfloat16"]),
                           ("cxDataConvert", ["c_out__bfloat16"], ["c_out"])]
    # Model outputs keep their dtype; the producers write the new one under
    # the output's name with the new dtype appended.
    assert tab["b_out"]["dtype"] == "int8" and tab["b_out__float16"]["dtype"] == "float16"
    assert tab["t"]["dtype"] == "int8" and ir.outputs == ["b_out", "c_out"]


def test_model_output_of_a_retyped_producer_and_constant_inputs():
    relu2 = helper.make_node("Relu", ["y"], ["r"], name="R")
    ir = graph([relu2], outputs=("b_out", "c_out", "y", "r"))
    tab = table(ir)
    layers(ir, tab, y="float16")
    assert summary(ir)[:4] == [("cxDataConvert", ["x"], ["x__float16"]), ("Conv", ["x__float16", "w"], ["y__float16"]),
                               ("cxDataConvert", ["y__float16"], ["y"]), ("Relu", ["y"], ["t"])]
    assert ir.node[2].name == "y__cvt_float16_int8"
    assert tab["y__float16"]["dtype"] == "float16" and tab["y"]["dtype"] == "int8"
    # The weight takes the new dtype itself.
    assert tab["w"]["dtype"] == "float16" and "w__float16" not in tab
    assert [n.input[0] for n in ir.node if n.name == "R"] == ["y"]


@pytest.fixture
def engine_services(monkeypatch):
    """The rule engine keeps the table in step through the quantiser's and
    the balancer's tables; empty stand-ins while those modules are missing."""
    from doubles import install_module

    for module, attrs in [("qelv.api.qparam_balancer", {"no_change_node": []}),
                          ("qelv.api.quantizer", {"tab_input_no_quant": {}, "skip_no_quant": lambda ir, n, i: False})]:
        try:
            mod = __import__(module, fromlist=["x"])
            if all(hasattr(mod, k) for k in attrs):
                continue
        except ImportError:
            pass
        install_module(monkeypatch, module, **attrs)


def test_back_to_back_and_identity_conversions_are_cleaned_up(engine_services):
    # t -> cxDataConvert(int8 -> float16) -> u: a float16 producer of t makes
    # the pair float16 -> int8 -> float16, which the clean-up removes.
    cvt = helper.make_node("cxDataConvert", ["t"], ["u"], name="old", i_dtype="int8", o_dtype="float16")
    d = helper.make_node("Neg", ["u"], ["d_out"], name="D")
    nodes = [helper.make_node("Relu", ["x"], ["t"], name="A"), cvt, d]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                          [helper.make_tensor_value_info("d_out", TensorProto.FLOAT, None)])
    ir = IRGraph(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), npu_target="v2")
    tab = table(ir)
    tab["u"]["dtype"] = tab["x"]["dtype"] = "float16"
    layers(ir, tab, t="float16")
    assert [n.op_type for n in ir.node] == ["Relu", "Neg"]
    assert ir.node[1].input[0] == ir.node[0].output[0]


def test_consumer_reading_the_tensor_twice():
    add = helper.make_node("Add", ["t", "t"], ["s"], name="S")
    ir = graph([add], outputs=("b_out", "c_out", "s"))
    tab = table(ir)
    layers(ir, tab, s="int16")
    assert [list(n.input) for n in ir.node if n.name == "S"] == [["t__int16", "t__int16"]]


@pytest.mark.parametrize("req,target,cfg,message", [
    ({"x": "float16"}, "v2", {}, "Invalid operands name 'x' in custom_quantize_layers!"),
    ({"w": "float16"}, "v2", {}, "Invalid operands name 'w' in custom_quantize_layers!"),
    ({"t": "float16"}, "v2", {"quantize_parameters": {"y": {}}}, "Invalid operands name 't' in custom_quantize_layers!"),
    ({"t": "int4"}, "v2", {}, "'int4' not supported in custom_quantize_layers!"),
    ({"t": "float32"}, "v2", {}, "'float32' not supported in custom_quantize_layers!"),
    ({"t": "Int8"}, "v2", {}, "'Int8' not supported in custom_quantize_layers!"),
    ({"t": "tfloat32"}, "lite", {}, "'tfloat32' not supported in custom_quantize_layers!"),
    *[({out: "float16"}, "t3", {}, "'{}: float16' not supported in custom_quantize_layers at zv0710/zv0720, only "
                                    "support int8/int16!".format(out)) for out in ("y", "mm", "gm", "ct")],
])
def test_dtype_request_refusals(req, target, cfg, message):
    # Each weighted layer that t3 runs only in int8/int16 reads the weight w.
    weighted = [helper.make_node(op, ["t", "w"], [out], name=out)
                for op, out in (("MatMul", "mm"), ("Gemm", "gm"), ("ConvTranspose", "ct"))]
    ir = graph(weighted, outputs=("b_out", "c_out", "mm", "gm", "ct"))
    ir.npu_target = target
    with pytest.raises(ValueError, match=message):
        qt.apply_hybrid_cfg(ir, table(ir), dict(cfg, custom_quantize_layers=req))


def test_dtype_requests_that_change_nothing_or_warn(qlog):
    ir = graph()
    tab = table(ir)
    ir.npu_target = "t3"
    before = summary(ir)
    # A tensor that is no graph tensor, a constant without producer: skipped.
    layers(ir, tab, nothing="float16")
    ir.npu_target = "v2"
    layers(ir, tab, y="int8")
    assert summary(ir) == before and not qlog.lines()
    split = helper.make_node("Split", ["t"], ["s1", "s2"], name="split", axis=1)
    ir = graph([split], outputs=("b_out", "c_out", "s1", "s2"))
    tab = table(ir)
    layers(ir, tab, s1="int16", s2="float16")
    assert qlog.lines("WARNING") == ["_plan_conversions: The node that pointed by 's2' is specaifed repeatedly!"]
    assert tab["s2__int16"]["dtype"] == "int16"
    ir = graph()
    ir.npu_target = "t3"
    layers(ir, table(ir), t="float16")  # a Relu may run in float16 on t3


def test_tfloat32_outside_lite():
    ir = graph()
    tab = table(ir)
    layers(ir, tab, y="tfloat32")
    assert tab["w"]["dtype"] == "tfloat32" and tab["y"]["dtype"] == "tfloat32"
    assert tab["y__int8"]["dtype"] == "int8"
