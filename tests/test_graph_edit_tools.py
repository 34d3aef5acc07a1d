"""Graph editing for the compiler hand-off: quantisation annotations and their
text form, the removal of boundary data conversions, framework metadata,
dequantise folding of QAT models (against ONNX Runtime) and the convolution
kind."""

import ast
import json
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from doubles import qlog  # noqa: F401 - fixture
from exact_reference import exact_run
from qelv.api import graph_edit_tools as get
from qelv.api.net_graph import IRGraph
from quant_support import graph_ir, small_cnn  # noqa: F401 - fixture
from conftest import ort_session


def _model(nodes, inputs, outputs, inits=(), opset=12):
    graph = h.make_graph(nodes, "g", inputs, outputs, list(inits))
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 7
    return model


def _vi(name, shape, elem=T.FLOAT):
    return h.make_tensor_value_info(name, elem, shape)


# --------------------------------------------------------------------------
# Annotations
# --------------------------------------------------------------------------

def _entry(dtype="int8", scale=(0.5,), zp=(0,), **kw):
    e = {"name": "t", "dtype": dtype, "qmethod": "layer", "min": [-1.0], "max": [1.0], "scale": list(scale),
         "zero_point": list(zp), "ori_min": [-1.0], "ori_max": [1.0]}
    e.update(kw)
    return e


def _annotations(ir):
    return {a.tensor_name: [(e.key, e.value) for e in a.quant_parameter_tensor_names]
            for a in ir.graph.quantization_annotation}


def _inits(ir):
    return {t.name: nh.to_array(t) for t in ir.graph.initializer}


def test_annotations_carry_the_table():
    ir = graph_ir(small_cnn())
    n_inputs = len(ir.graph.input)
    tab = {
        "c1": _entry(scale=[0.5, 0.25, 0.125], zp=[0, 0, 3], qcoeff="1"),
        "w1": _entry(ori_max=[]),
        "r1": {"dtype": "int16", "scale": [0.1], "zero_point": [2], "min": [0.0], "max": [1.0]},
        "p1": {"dtype": "float16"},
        "ghost": _entry(),
    }
    get.add_quant_to_ir(ir, tab)
    ann = _annotations(ir)
    assert list(ann) == ["c1", "w1", "r1", "ghost"]
    assert ann["c1"] == [("dtype", "int8"), ("qmethod", "layer"), ("qcoeff", "1"), ("min", "c1_quant_min"),
                         ("max", "c1_quant_max"), ("scale", "c1_quant_scale"), ("zero_point", "c1_quant_zero_point"),
                         ("ori_min", "c1_quant_ori_min"), ("ori_max", "c1_quant_ori_max")]
    assert [k for k, _ in ann["w1"]] == ["dtype", "qmethod", "min", "max", "scale", "zero_point"]
    assert tab["r1"]["qmethod"] == "layer" and ann["r1"][1] == ("qmethod", "layer")
    inits = _inits(ir)
    assert inits["c1_quant_scale"].dtype == np.float32 and inits["c1_quant_scale"].shape == (3,)
    assert inits["c1_quant_zero_point"].dtype == np.int32 and inits["c1_quant_zero_point"].tolist() == [0, 0, 3]
    new_inputs = [vi.name for vi in ir.graph.input][n_inputs:]
    assert new_inputs[:6] == ["c1_quant_scale", "c1_quant_zero_point", "c1_quant_min", "c1_quant_max",
                              "c1_quant_ori_min", "c1_quant_ori_max"]
    onnx.checker.check_model(ir.model)
    conv1 = ir.node[0]
    assert conv1.doc_string.startswith("W: w1 {\n--> dtype: int8\n")
    assert "Y: c1 {\n--> dtype: int8\n--> qmethod: layer\n--> qcoeff: 1\n" in conv1.doc_string
    assert "--> scale: [0.5000000, ..., 0.1250000]\n--> zero_point: [0, ..., 3]\n" in conv1.doc_string
    assert ir.node[1].doc_string.startswith("X: c1 {")


def test_float_entries_are_adjusted_for_the_compiler():
    tab = {"x": _entry("float32"), "w1": _entry("float16", qmethod="channel", min=[1.0, -2.0, 3.0],
                                                max=[4.0, 5.0, 6.0], ori_min=[]),
           "w2": _entry("int8", qmethod="channel", min=[1.0, -2.0], max=[4.0, 5.0])}
    get.add_quant_to_ir(graph_ir(small_cnn()), tab)
    assert tab["x"]["dtype"] == "float16"
    assert (tab["w1"]["qmethod"], tab["w1"]["min"], tab["w1"]["max"], tab["w1"]["ori_min"]) == ("layer", [-2.0],
                                                                                               [6.0], [])
    assert tab["w2"]["min"] == [1.0, -2.0] and tab["w2"]["qmethod"] == "channel"
    kept = {"x": _entry("float32")}
    get.add_quant_to_ir(graph_ir(small_cnn()), kept, True, False)
    assert kept["x"]["dtype"] == "float32"


def test_an_empty_table_adds_nothing_and_a_second_call_appends():
    ir = graph_ir(small_cnn())
    before = ir.model.SerializeToString()
    get.add_quant_to_ir(ir, {})
    assert ir.model.SerializeToString() == before
    get.add_quant_to_ir(ir, {"c1": _entry()})
    get.add_quant_to_ir(ir, {"c1": _entry()})
    assert len(ir.graph.quantization_annotation) == 2 and ir.node[1].doc_string.count("X: c1 {") == 2


def test_gemm_labels_its_inputs():
    w = nh.from_array(np.ones((2, 3), np.float32), "w")
    b = nh.from_array(np.ones(2, np.float32), "b")
    ir = IRGraph(_model([h.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1)], [_vi("x", [1, 3])],
                        [_vi("y", [1, 2])], [w, b]))
    get.add_quant_to_ir(ir, {k: _entry() for k in ("x", "w", "b", "y")})
    labels = [line[:3] for line in ir.node[0].doc_string.split("\n") if line[1:3] == ": "]
    assert labels == ["X: ", "W: ", "B: ", "Y: "]


@pytest.mark.parametrize("values, text", [
    (np.array([0.5], np.float32), "0.5000000"),
    (np.array([-1], np.float32), "-1.0000000"),
    (np.array([0.5, 0.25], np.float32), "[0.5000000, 0.2500000]"),
    (np.arange(64, dtype=np.float32), "[0.0000000, ..., 63.0000000]"),
    (np.array([0], np.int32), "0"),
    (np.array([], np.float32), ""),
    (np.array([0.5, 0.25, 2], np.float16), "[0.5, ..., 2.0]"),
])
def test_text_form_of_parameter_tensors(values, text):
    iinfos, ivalues, tmap = [], [], {}
    ann = onnx.TensorAnnotation(tensor_name="conv1")
    ann.quant_parameter_tensor_names.extend([get._make_ssentry("dtype", "int8"),
                                             get._make_quant_ssentry("conv1", "scale", values, iinfos, ivalues,
                                                                     tmap)])
    assert get._annotation_to_string(ann, tmap, {}) == "conv1 {\n--> dtype: int8\n--> scale: " + text + "\n}\n"
    assert list(ivalues[0].dims) == list(values.shape) and iinfos[0].name == "conv1_quant_scale"


def test_parameter_tensors_of_plain_numbers():
    iinfos, ivalues, tmap = [], [], {}
    get._make_quant_ssentry("t", "scale", [0.5, 0.25], iinfos, ivalues, tmap)
    get._make_quant_ssentry("t", "zero_point", [1, 2], iinfos, ivalues, tmap)
    assert [v.data_type for v in ivalues] == [T.FLOAT, T.INT32]
    with pytest.raises(ValueError, match="The quantisation parameter 'min' of 't' is not numeric"):
        get._make_quant_ssentry("t", "min", ["text"], iinfos, ivalues, tmap)
    assert len(iinfos) == len(ivalues) == len(tmap) == 2


@pytest.mark.parametrize("values", [
    [0.1, -2.5e-45, 1e-40, -0.0, float("inf"), float("-inf"), float("nan")],
    np.random.default_rng(0).standard_normal(300).tolist(),
    [[1.0, 2.0], [3.0, 4.5]],
    [3, -128, 2 ** 31 + 5],
    np.array([0.5, 0.25], np.float32),
    np.array([7, -7], np.int32),
    np.array([0.5, 2], np.float16),
    [],
], ids=["special floats", "many", "2-D", "ints", "float32", "int32", "float16", "empty"])
def test_parameter_tensors_are_those_of_make_tensor(values):
    iinfos, ivalues, tmap = [], [], {}
    get._make_quant_ssentry("t", "scale", values, iinfos, ivalues, tmap)
    arr = tmap["t_quant_scale"]
    want = onnx.helper.make_tensor("t_quant_scale", onnx.helper.np_dtype_to_tensor_dtype(arr.dtype), arr.shape,
                                   arr.flatten())
    assert ivalues[0].SerializeToString() == want.SerializeToString()


# --------------------------------------------------------------------------
# Boundary conversions
# --------------------------------------------------------------------------

def _cvt(i, o, i_dtype, o_dtype, name):
    return h.make_node("cxDataConvert", [i], [o], name=name, i_dtype=i_dtype, o_dtype=o_dtype)


def _cvt_ir(nodes, outputs=("y",)):
    return IRGraph(_model(nodes, [_vi("x", [1, 4])], [_vi(o, [1, 4]) for o in outputs]), npu_target="v2")


def _layout(ir):
    return [(n.name, list(n.input), list(n.output)) for n in ir.node]


def test_conversions_on_the_boundary_go(qlog):
    ir = _cvt_ir([_cvt("x", "xq", "float32", "int8", "in"), h.make_node("Relu", ["xq"], ["a"], name="R"),
                  h.make_node("Add", ["a", "xq"], ["yq"], name="A"), _cvt("yq", "y", "int8", "float32", "out")])
    tab = {k: {"name": k, "dtype": "int8"} for k in ("x", "xq", "a", "yq", "y")}
    get._remove_dataconvert(ir, tab)
    assert _layout(ir) == [("R", ["x"], ["a"]), ("A", ["a", "x"], ["y"])]
    assert list(tab) == ["x", "a", "y"] and tab["x"]["name"] == "x" and tab["y"]["name"] == "y"
    assert list(ir.operands["x"].outputs) == [ir.node[0], ir.node[1]]
    assert qlog.has("The default input dtype of 'x' is changed from 'float32' to 'int8' in qelv model for "
                    "performance!\n" + " " * 22 + "Please take care", "WARNING")
    assert qlog.has("The default output dtype of 'y' is changed from 'float32' to 'int8'", "WARNING")


@pytest.mark.parametrize("nodes, outputs", [
    # Integer conversions at either end stay.
    ([_cvt("x", "xq", "int8", "float16", "in"), _cvt("xq", "y", "float16", "int16", "out")], ("y",)),
    # An input read by two nodes, and a converted output read inside the graph.
    ([_cvt("x", "xq", "float32", "int8", "in"), h.make_node("Relu", ["x"], ["b"], name="R"),
      h.make_node("Add", ["xq", "b"], ["yq"], name="A"), _cvt("yq", "y", "int8", "float32", "out"),
      h.make_node("Neg", ["y"], ["z"], name="N")], ("y", "z")),
])
def test_conversions_that_stay(qlog, nodes, outputs):
    ir = _cvt_ir(nodes, outputs)
    before = _layout(ir)
    get._remove_dataconvert(ir)
    assert _layout(ir) == before and not qlog.lines("WARNING")
    assert get._remove_dataconvert.__defaults__[0] == {}


def test_a_chain_of_two_conversions_loses_only_the_first():
    ir = _cvt_ir([_cvt("x", "m", "float32", "float16", "c1"), _cvt("m", "y", "float16", "float32", "c2")])
    get._remove_dataconvert(ir, {})
    assert _layout(ir) == [("c2", ["x"], ["y"])]


# --------------------------------------------------------------------------
# Framework metadata
# --------------------------------------------------------------------------

def _base(path, ir, remove_weight=False, custom_string=None, batch=-1, tab=None):
    args = SimpleNamespace(target_platform="zq1530", remove_weight=remove_weight, custom_string=custom_string)
    attrs = {"y": {"idx": 0, "shape": [1, 4, 4, 4], "is_output": True, "dtype": np.dtype("float32").name}}
    return SimpleNamespace(ori_model_path=path, toolkit_version="2.0.1", args=args, ir=ir, expand_batch_size=batch,
                           quantizer=SimpleNamespace(quant_tab=tab or {}), inputs_meta={"attrs": attrs})


def _props(ir):
    return [(p.key, p.value) for p in ir.model.metadata_props]


@pytest.mark.parametrize("path, name, layout", [
    ("m/a.onnx", "ONNX", "NCHW"), ("b.tflite", "TFLite", "NHWC"), ("yolo.cfg", "DarkNet", "NCHW"),
    ("n.torchscript", "PyTorch", "NCHW"), ("/x.y/G.PB", "TensorFlow", "NHWC"), ("M.ONNX", "ONNX", "NCHW"),
])
def test_framework_from_the_model_file(path, name, layout):
    ir = graph_ir(small_cnn())
    get.add_fw_inf_to_ir(_base(path, ir), ir, {})
    props = dict(_props(ir))
    assert (props["framework_name"], props["framework_layout"]) == (name, layout)
    assert json.loads(props["output_info"]) == {"y": {"dtype": "float32", "layout": layout}}


def test_metadata_properties(qlog):
    ir = graph_ir(small_cnn())
    tab = {"x": {"dtype": "int8", "scale": [np.float32(0.5)]}, "y": {"dtype": "float32", "min": [np.float64(1.5)]}}
    get.add_fw_inf_to_ir(_base("m.onnx", ir, tab=tab), ir, tab)
    props = _props(ir)
    assert [k for k, _ in props] == ["framework_name", "framework_layout", "toolkit_version", "target_platform",
                                     "input_info", "output_info", "batch_size"]
    assert dict(props)["input_info"] == '{"x": {"dtype": "int8", "layout": "NHWC"}}'
    assert dict(props)["batch_size"] == "0"
    doc = ast.literal_eval(ir.model.graph.doc_string)
    assert doc == {"attrs": {"y": {"idx": 0, "shape": [1, 4, 4, 4], "is_output": True, "dtype": "float32"}},
                   "quant_tab": {"y": {"dtype": "float32", "min": [1.5]}}}
    get.add_fw_inf_to_ir(_base("m.onnx", ir, True, "hello", 4), ir, {})
    props = _props(ir)
    assert len(props) == 9 and props[4] == ("remove_weight", "true") and props[-1] == ("custom_string", "hello")
    assert dict(props)["batch_size"] == "4" and dict(props)["input_info"] == '{"x": {"dtype": "float32", ' \
                                                                            '"layout": "NHWC"}}'
    with pytest.raises(ValueError, match=r"the extension '\.h5' is none of"):
        get.add_fw_inf_to_ir(_base("m.h5", ir), ir, {})
    assert _props(ir) == []


@pytest.mark.parametrize("shape, layout", [([1, 100], "UNDEFINED"), ([1, 10, 32], "UNDEFINED"), ([7], "NHWC"),
                                           ([1, 2, 3, 4, 5], "NHWC")])
def test_input_layouts(shape, layout):
    ir = IRGraph(_model([h.make_node("Relu", ["x"], ["y"])], [_vi("x", shape)], [_vi("y", shape)]))
    get.add_fw_inf_to_ir(_base("m.pb", ir), ir, {})
    assert json.loads(dict(_props(ir))["input_info"])["x"]["layout"] == layout


# --------------------------------------------------------------------------
# Dequantise folding
# --------------------------------------------------------------------------

def _qat_model():
    rng = np.random.default_rng(0)
    wq = nh.from_array(rng.integers(-128, 128, (8, 3, 3, 3)).astype(np.int8), "wq")
    ws = nh.from_array((rng.random(8) * 0.01 + 0.001).astype(np.float32), "ws")
    wz = nh.from_array(rng.integers(-3, 4, 8).astype(np.int8), "wz")
    bq = nh.from_array(rng.integers(-500, 500, 8).astype(np.int32), "bq")
    bz = nh.from_array(np.zeros(8, np.int32), "bz")
    kq = nh.from_array(np.array([3, 5, 7], np.uint8).reshape(1, 3, 1, 1), "kq")
    ks = nh.from_array(np.array(0.5, np.float32), "ks")
    kz = nh.from_array(np.array(3, np.uint8), "kz")
    xs = nh.from_array(np.array(0.02, np.float32), "xs")
    xz = nh.from_array(np.array(0, np.int8), "xz")
    nodes = [
        h.make_node("DequantizeLinear", ["kq", "ks", "kz"], ["k"], name="dq_k"),
        h.make_node("Add", ["x", "k"], ["xa"], name="add"),
        h.make_node("QuantizeLinear", ["xa", "xs", "xz"], ["xq"], name="q_x"),
        h.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"], name="dq_x"),
        h.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["w"], name="dq_w", axis=0),
        h.make_node("DequantizeLinear", ["bq", "ws", "bz"], ["b"], name="dq_b", axis=0),
        h.make_node("Conv", ["xd", "w", "b"], ["y"], name="conv", pads=[1, 1, 1, 1]),
    ]
    return _model(nodes, [_vi("x", [1, 3, 6, 6])], [_vi("y", [1, 8, 6, 6])],
                  [wq, ws, wz, bq, bz, kq, ks, kz, xs, xz], opset=13)


def test_folded_constants_give_onnxruntimes_outputs():
    model = _qat_model()
    x = np.random.default_rng(1).standard_normal((1, 3, 6, 6)).astype(np.float32)
    want = exact_run(model, {"x": x})
    ir = IRGraph(onnx.load_from_string(model.SerializeToString()))
    qat_inf = {"k": {"old": 1}}
    get.fold_dequant(ir, qat_inf)
    assert ir.qat is True
    assert [n.name for n in ir.node] == ["add", "q_x", "dq_x", "conv"]
    got = exact_run(ir.model, {"x": x})
    np.testing.assert_allclose(got[0], want[0], rtol=1e-5, atol=1e-6)
    assert qat_inf["k"] == {"dtype": "uint8", "scale": [0.5], "zero_point": [3]}
    assert ir.get_const("k").tolist() == [[[[0.0]], [[1.0]], [[2.0]]]]
    assert qat_inf["w"]["dtype"] == "int8" and len(qat_inf["w"]["scale"]) == 8 and len(qat_inf["w"]["zero_point"]) == 8
    assert list(qat_inf) == ["k", "w", "b"] and "kq" in ir.consts


def _dq_model(zp, scale, reader="Conv", two_readers=False):
    wq = nh.from_array(np.ones((8, 3, 1, 1), zp.dtype), "wq")
    nodes = [h.make_node("DequantizeLinear", ["wq", "s", "z"], ["w"], name="dq")]
    if reader == "Conv":
        nodes.append(h.make_node("Conv", ["x", "w"], ["y"], name="c"))
    else:
        nodes.append(h.make_node("Gemm", ["x", "w"], ["y"], name="fc1"))
    if two_readers:
        nodes.append(h.make_node("Conv", ["x", "w"], ["y2"], name="c2"))
    return IRGraph(_model(nodes, [_vi("x", [1, 3, 4, 4])], [_vi("y", None)],
                          [wq, nh.from_array(scale, "s"), nh.from_array(zp, "z")], opset=13))


@pytest.mark.parametrize("ir_args, message", [
    ((np.zeros(8, np.int8), np.ones(8, np.float32), "Gemm"), "Current not support per-channel scale/zp in "
                                                               "Gemm('fc1')!"),
    ((np.zeros(8, np.int8), np.ones(8, np.float32), "Conv", True), "Current not support DeQuantize dq!"),
    ((np.zeros(1, np.int16), np.ones(1, np.float32)), "Current not support DeQuantize dtype int16!"),
    ((np.zeros(8, np.int8), np.ones((1, 8), np.float32)), "Current not support DeQuantize scale shape [1, 8] or zp "
                                                          "shape [8]!"),
    # Parameters of lengths that do not fit the weight (NumPy would
    # broadcast them into a constant of another shape, or fail unnamed).
    ((np.zeros(0, np.int8), np.ones(8, np.float32)), "The DequantizeLinear 'dq' of the constant 'wq' has 8 scales "
                                                     "but 0 zero points!"),
    ((np.zeros(8, np.int8), np.ones(1, np.float32)), "The DequantizeLinear 'dq' of the constant 'wq' has 1 scales "
                                                     "but 8 zero points!"),
    ((np.zeros(0, np.int8), np.ones(0, np.float32)), "The DequantizeLinear 'dq' of the constant 'wq' has 0 scales "
                                                     "but 0 zero points!"),
    ((np.zeros(5, np.int8), np.ones(5, np.float32)), "The DequantizeLinear 'dq' of the constant 'wq' has 5 scales "
                                                     "and zero points, but its reader Conv('c') takes 8 channels "
                                                     "along axis 0!"),
])
def test_forms_that_do_not_fold(ir_args, message):
    ir = _dq_model(*ir_args)
    with pytest.raises(ValueError) as err:
        get.fold_dequant(ir, {})
    assert str(err.value) == message and ir.qat is True and len(ir.node) >= 2


def test_a_shared_per_tensor_dequantise_folds_and_plain_models_stay():
    ir = _dq_model(np.zeros(1, np.int8), np.ones(1, np.float32), two_readers=True)
    get.fold_dequant(ir, {})
    assert [n.name for n in ir.node] == ["c", "c2"]
    plain = graph_ir(small_cnn())
    qat_inf = {}
    get.fold_dequant(plain, qat_inf)
    assert plain.qat is False and qat_inf == {} and len(plain.node) == 5


# --------------------------------------------------------------------------
# Convolution kind
# --------------------------------------------------------------------------

@pytest.mark.parametrize("x, w, y, group, kind", [
    ([1, 32, 8, 8], [32, 1, 3, 3], [1, 32, 8, 8], 32, "DwConv"),
    ([1, 32, 8, 8], [64, 1, 3, 3], [1, 64, 8, 8], 32, "GroupConv"),
    ([1, 32, 8, 8], [32, 16, 3, 3], [1, 32, 8, 8], 2, "GroupConv"),
    ([1, 1, 8, 8], [1, 1, 3, 3], [1, 1, 8, 8], None, "Conv"),
])
def test_convolution_kind(x, w, y, group, kind):
    attrs = {"pads": [1, 1, 1, 1]}
    if group:
        attrs["group"] = group
    weight = nh.from_array(np.ones(w, np.float32), "w")
    ir = IRGraph(_model([h.make_node("Conv", ["x", "w"], ["y"], **attrs), h.make_node("Relu", ["y"], ["z"])],
                        [_vi("x", x)], [_vi("z", y)], [weight]))
    assert get.conv_op_type(ir, ir.node[0]) == kind and get.conv_op_type(ir, ir.node[1]) == "Relu"


def test_loading_the_module_loads_no_quantiser_module():
    import subprocess
    import sys

    code = ("import sys\nimport qelv.api.graph_edit_tools\n"
            "print([m for m in ('qelv.api.qparam_tools', 'qelv.api.qparam_balancer', 'qelv.api.quantizer') "
            "if m in sys.modules])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# --------------------------------------------------------------------------
# Reshape removal at the model boundary
# --------------------------------------------------------------------------

def _reshape_ends(extra_reader=False):
    """x [1,12] -> Reshape [1,3,2,2] -> Conv -> c [1,2,2,2] -> Reshape [1,8] -> y."""
    nodes = [h.make_node("Reshape", ["x", "s4"], ["x4"], name="r_in"),
             h.make_node("Conv", ["x4", "w"], ["c"], name="conv"),
             h.make_node("Reshape", ["c", "s2"], ["y"], name="r_out")]
    if extra_reader:
        nodes.append(h.make_node("Relu", ["x"], ["z"], name="relu"))
    inits = [nh.from_array(np.array([1, 3, 2, 2], np.int64), "s4"), nh.from_array(np.array([1, 8], np.int64), "s2"),
             nh.from_array(np.random.default_rng(0).standard_normal((2, 3, 1, 1)).astype(np.float32), "w")]
    outputs = [_vi("y", [1, 8])] + ([_vi("z", [1, 12])] if extra_reader else [])
    return onnx.shape_inference.infer_shapes(_model(nodes, [_vi("x", [1, 12])], outputs, inits, opset=13))


def test_boundary_reshapes_go_and_the_interfaces_take_their_shapes(qlog):
    model = _reshape_ends()
    ir = IRGraph(onnx.load_from_string(model.SerializeToString()))
    tab = {"x": {"name": "x", "v": 1}, "x4": {"name": "x4", "v": 2}, "c": {"name": "c", "v": 3},
           "y": {"name": "y", "v": 4}}
    get._remove_reshape(ir, tab)
    assert [n.op_type for n in ir.node] == ["Conv"]
    assert ir.get_shape("x") == [1, 3, 2, 2] and ir.get_shape("y") == [1, 2, 2, 2]
    assert tab == {"x": {"name": "x", "v": 2}, "y": {"name": "y", "v": 3}}
    assert qlog.has("The input shape of 'x' is changed from [1, 12] to [1, 3, 2, 2] in qelv model for performance!\n"
                    "                  Please take care of this change when deploy qelv model with Runtime API!",
                    "WARNING")
    assert qlog.has("The output shape of 'y' is changed from [1, 8] to [1, 2, 2, 2]", "WARNING")
    x = np.random.default_rng(1).standard_normal((1, 12)).astype(np.float32)
    want = ort_session(model.SerializeToString()).run(None, {"x": x})
    got = ort_session(ir.model.SerializeToString()).run(
        None, {"x": x.reshape(1, 3, 2, 2)})
    np.testing.assert_allclose(got[0].reshape(1, 8), want[0], rtol=1e-6)


def test_reshapes_that_stay(qlog):
    ir = IRGraph(onnx.load_from_string(_reshape_ends(extra_reader=True).SerializeToString()))
    get._remove_reshape(ir)
    # The input has a second reader: its Reshape stays; the output one goes.
    assert [n.op_type for n in ir.node] == ["Reshape", "Conv", "Relu"]
    through = _model([h.make_node("Reshape", ["x", "s"], ["y"])], [_vi("x", [1, 4])], [_vi("y", [2, 2])],
                     [nh.from_array(np.array([2, 2], np.int64), "s")], opset=13)
    ir = IRGraph(through)
    qlog.records.clear()
    get._remove_reshape(ir)
    assert [n.op_type for n in ir.node] == ["Reshape"] and not qlog.lines("WARNING")
