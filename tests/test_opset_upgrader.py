"""The opset upgrader (opset_convert and its converters) and the legacy
whole-model upgrader (Opset_Convertor): the forms they produce, the refusals,
and models of older operator sets that give the outputs of the original under
ONNX Runtime and agree with onnx.version_converter where it converts them."""

import copy
import glob
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper, version_converter

from qelv.api.net_graph import IRGraph
from qelv.base.convertor.opset_convertor import opset_upgrader as up
from qelv.base.convertor.opset_convertor.opset_upgrader import model_opset, opset_convert
from qelv.base.convertor.opset_convertor.opset_upgrader_legacy import Opset_Convertor

from conftest import onnx_test_cases
from optimiser_support import assert_same_outputs, const, model, qlog, random_feeds, run, vi  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def single(op, inputs, attrs, opset, in_shape=(1, 2, 4, 6), out_shape=None, inits=(), outputs=("y",), name="n",
           extra_inputs=()):
    node = helper.make_node(op, inputs, list(outputs), name=name, **attrs)
    ins = [vi("x", list(in_shape))] + list(extra_inputs)
    outs = [vi(o, out_shape) for o in outputs]
    return model([node], ins, outs, inits, opset=opset)


def inits_of(ir):
    return {t.name: numpy_helper.to_array(t) for t in ir.model.graph.initializer}


def upgrade(m, opset=12):
    ir = IRGraph(copy.deepcopy(m))
    converted = opset_convert(ir, opset)
    return ir, converted


# ------------------------------------------------------------ the driver


def test_driver_sets_the_version_keeps_other_domains_and_reports_changes():
    m = single("Relu", ["x"], {}, 9)
    m.opset_import.insert(0, helper.make_opsetid("com.example", 3))
    ir, converted = upgrade(m)
    assert converted is False
    assert [(e.domain, e.version) for e in ir.model.opset_import] == [("", 12), ("com.example", 3)]
    assert ir.model.producer_name == "zq"
    # A nameless node is known by its type and first output.
    m = single("Clip", ["x"], {"min": 0.0}, 9, name="")
    ir, converted = upgrade(m)
    assert converted is True and "Clip_y_min" in ir.consts
    assert "Clip_y_min" in ir.inputs_with_const and ir.operands["y"].input is ir.node[0]


def test_model_opset_reads_the_default_domain():
    m = single("Relu", ["x"], {}, 10)
    m.opset_import.insert(0, helper.make_opsetid("com.example", 1))
    assert model_opset(m) == 10
    m.opset_import[1].domain = "ai.onnx"
    assert model_opset(m) == 10
    del m.opset_import[1]
    assert model_opset(m) == 1 and up.standard_opset(m) is None
    del m.opset_import[:]
    with pytest.raises(ValueError, match="imports no operator set"):
        model_opset(m)


def test_new_constants_never_overwrite_existing_tensors():
    # A tensor of the graph already has the name the converter would give.
    m = model([helper.make_node("Add", ["x", "n_min"], ["a"], name="add"),
               helper.make_node("Clip", ["a"], ["y"], name="n", min=0.0, max=1.0)],
              [vi("x", [2])], [vi("y", [2])], [const("n_min", np.full(2, 7.0, np.float32))], opset=9)
    feeds = random_feeds(m)
    want = run(m, feeds)
    ir, _ = upgrade(m)
    assert inits_of(ir)["n_min"].tolist() == [7.0, 7.0]
    clip = ir.node[1]
    assert list(clip.input) == ["a", "n_min_1", "n_max"]
    assert_same_outputs(run(ir.model, feeds), want)


# ------------------------------------------------------------ converter forms


@pytest.mark.parametrize("attrs, inputs", [
    ({"min": 0.0, "max": 6.0}, ["x", "n_min", "n_max"]),
    ({"max": 6.0, "min": 0.0}, ["x", "n_min", "n_max"]),
    ({"max": 6.0}, ["x", "", "n_max"]),
    ({}, ["x", "", ""]),
])
def test_clip_limits_become_inputs(attrs, inputs):
    ir, converted = upgrade(single("Clip", ["x"], attrs, 10))
    node = ir.node[0]
    assert converted and list(node.input) == inputs and not node.attribute
    consts = inits_of(ir)
    if "min" in attrs:
        assert consts["n_min"].shape == () and consts["n_min"].dtype == np.float32


def test_converters_leave_newer_models_and_lower_targets_alone():
    cases = [("Clip", {"min": 0.0}, 11, 12), ("Clip", {"min": 0.0}, 9, 10),
             ("Pad", {"pads": [0, 0, 0, 0, 0, 0, 1, 1]}, 11, 12),
             ("Slice", {"starts": [0], "ends": [1]}, 10, 12), ("Slice", {"starts": [0], "ends": [1]}, 9, 9),
             ("TopK", {"k": 1}, 10, 12), ("Dropout", {"ratio": 0.5}, 12, 13), ("Dropout", {"ratio": 0.5}, 9, 11),
             ("Split", {"axis": 1, "split": [1, 1]}, 11, 12), ("Squeeze", {"axes": [0]}, 12, 12),
             ("ReduceSum", {"axes": [1]}, 12, 12), ("Softmax", {"axis": 1}, 11, 12),
             ("Upsample", {"mode": "nearest"}, 11, 12), ("Upsample", {"mode": "nearest"}, 9, 10)]
    for op, attrs, version, target in cases:
        node = helper.make_node(op, ["x"], ["y"], name="n", **attrs)
        m = model([node], [vi("x", [1, 2, 4, 6])], [vi("y", None)], opset=version)
        ir = IRGraph.__new__(IRGraph)
        ir.model = m
        before = copy.deepcopy(node)
        convert = up._DISPATCH[op]
        result = convert(ir, node, "n", target)
        if isinstance(result, tuple):
            assert result == (False, [])
        else:
            assert result is False, (op, version, target)
        assert node == before, op


def test_pad_slice_topk_dropout_forms():
    ir, _ = upgrade(single("Pad", ["x"], {"value": 0.5, "pads": [0, 0, 1, 1, 0, 0, 1, 1], "mode": "constant"}, 9,
                           out_shape=[1, 2, 6, 8]))
    node = ir.node[0]
    assert list(node.input) == ["x", "n_pads", "n_value"] and [a.name for a in node.attribute] == ["mode"]
    assert inits_of(ir)["n_pads"].tolist() == [0, 0, 1, 1, 0, 0, 1, 1] and inits_of(ir)["n_value"].shape == ()
    ir, _ = upgrade(single("Pad", ["x"], {"pads": [0, 0, 1, 1, 0, 0, 1, 1]}, 9))
    assert list(ir.node[0].input) == ["x", "n_pads"]

    ir, _ = upgrade(single("Slice", ["x"], {"axes": [2, 3], "ends": [2, 2147483647], "starts": [0, -3]}, 9))
    node = ir.node[0]
    assert list(node.input) == ["x", "n_starts", "n_ends", "n_axes"] and not node.attribute
    assert inits_of(ir)["n_ends"].tolist() == [2, 2147483647] and inits_of(ir)["n_starts"].dtype == np.int64
    ir, _ = upgrade(single("Slice", ["x"], {"starts": [0], "ends": [1]}, 9))
    assert list(ir.node[0].input) == ["x", "n_starts", "n_ends"]

    ir, _ = upgrade(single("TopK", ["x"], {"k": 2, "axis": -1}, 9, outputs=("y", "i")))
    node = ir.node[0]
    assert list(node.input) == ["x", "n_k"] and [a.name for a in node.attribute] == ["axis"]
    assert inits_of(ir)["n_k"].tolist() == [2]

    ir, _ = upgrade(single("Dropout", ["x"], {"ratio": 0.3}, 11))
    assert list(ir.node[0].input) == ["x", "n_ratio"] and not ir.node[0].attribute
    assert inits_of(ir)["n_ratio"].shape == () and abs(float(inits_of(ir)["n_ratio"]) - 0.3) < 1e-7
    ir, converted = upgrade(single("Dropout", ["x"], {}, 10))
    assert converted and list(ir.node[0].input) == ["x"]


@pytest.mark.parametrize("version, mask_read, refused", [(9, True, True), (9, False, False), (10, True, False),
                                                         (7, True, False)])
def test_dropout_mask_of_opset_9_is_refused_when_read(version, mask_read, refused):
    nodes = [helper.make_node("Dropout", ["x"], ["y", "mask"], name="n", ratio=0.5)]
    outputs = [vi("y", None)]
    if mask_read:
        nodes.append(helper.make_node("Not" if version >= 10 else "Neg", ["mask"], ["z"], name="reader"))
        outputs.append(vi("z", None, TensorProto.BOOL if version >= 10 else TensorProto.FLOAT))
    m = model(nodes, [vi("x", [1, 2])], outputs, opset=version)
    ir = IRGraph(copy.deepcopy(m))
    if refused:
        with pytest.raises(ValueError, match=r"Not support 'Dropout' of opset-9!"):
            up._convert_dropout(ir, ir.node[0], "n", 12)
        assert len(ir.node[0].attribute) == 1 and list(ir.node[0].input) == ["x"]
        return
    assert up._convert_dropout(ir, ir.node[0], "n", 12) is True
    assert list(ir.node[0].output) == (["y"] if version == 9 else ["y", "mask"])


def test_batch_normalization_with_training_outputs_is_refused_from_opset_14():
    outs = ("y", "mean", "var", "smean", "svar")
    node = helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], list(outs), name="bn")
    for version, target, refused in ((12, 14, True), (9, 12, False), (14, 15, False), (12, 13, False)):
        m = model([copy.deepcopy(node)], [vi("x", [1, 2])], [vi(o, None) for o in outs], opset=version)
        ir = IRGraph.__new__(IRGraph)
        ir.model = m
        if refused:
            with pytest.raises(ValueError, match=r"Not support output mean/var/saved_mean/saved_var"):
                up._convert_bn(ir, m.graph.node[0], "bn", target)
        else:
            assert up._convert_bn(ir, m.graph.node[0], "bn", target) is False
    single_out = helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], name="bn")
    m = model([single_out], [vi("x", [1, 2])], [vi("y", None)], opset=9)
    ir.model = m
    assert up._convert_bn(ir, single_out, "bn", 14) is False


def test_custom_types_become_the_standard_ones_at_their_operator_set():
    for op, target, result in (("cxSoftmax13", 12, "cxSoftmax13"), ("cxSoftmax13", 13, "Softmax"),
                               ("cxLogSoftmax13", 13, "LogSoftmax"), ("cxHardSwish", 13, "cxHardSwish"),
                               ("cxHardSwish", 14, "HardSwish")):
        node = helper.make_node(op, ["x"], ["y"], name="n", axis=-1)
        assert up._convert_remove_ex(None, node, "n", target) is (result != op)
        assert node.op_type == result and [a.name for a in node.attribute] == ["axis"]


def test_split_squeeze_and_reducesum_attributes_become_inputs_at_opset_13():
    ir, _ = upgrade(single("Split", ["x"], {"axis": 3, "split": [2, 4]}, 11, outputs=("a", "b")), 13)
    node = ir.node[0]
    assert list(node.input) == ["x", "n_split"] and [a.name for a in node.attribute] == ["axis"]
    assert inits_of(ir)["n_split"].tolist() == [2, 4]
    ir, _ = upgrade(single("Unsqueeze", ["x"], {"axes": [0]}, 11), 13)
    assert list(ir.node[0].input) == ["x", "n_axes"]
    ir, _ = upgrade(single("ReduceSum", ["x"], {"axes": [-1], "keepdims": 0}, 11), 13)
    assert inits_of(ir)["n_axes"].tolist() == [-1] and [a.name for a in ir.node[0].attribute] == ["keepdims"]
    ir, converted = upgrade(single("Squeeze", ["x"], {}, 11, in_shape=(1, 2)), 13)
    assert converted and list(ir.node[0].input) == ["x"]


def test_softmax_family_keeps_its_two_dimensional_meaning():
    # [N, C] with the default axis: nothing to wrap.
    ir, converted = upgrade(single("Softmax", ["x"], {}, 11, in_shape=(2, 3)), 13)
    assert converted and [n.op_type for n in ir.node] == ["Softmax"]
    # Axis 1 on [2, 3, 4]: folded to [2, 12] and back.
    ir, _ = upgrade(single("LogSoftmax", ["x"], {"axis": 1}, 11, in_shape=(2, 3, 4)), 13)
    assert [(n.op_type, list(n.input), list(n.output)) for n in ir.node] == [
        ("Reshape", ["x", "x_rsI_shape"], ["x_rsI"]), ("LogSoftmax", ["x_rsI"], ["y_rsO"]),
        ("Reshape", ["y_rsO", "y_rsO_shape"], ["y"])]
    assert inits_of(ir)["x_rsI_shape"].tolist() == [2, 12] and inits_of(ir)["y_rsO_shape"].tolist() == [2, 3, 4]
    # The last axis: the shape already fits.
    ir, _ = upgrade(single("Hardmax", ["x"], {"axis": 2}, 11, in_shape=(2, 3, 4)), 13)
    assert [n.op_type for n in ir.node] == ["Hardmax"]
    # No shape known: the old shape is taken at run time.
    m = single("Softmax", ["x"], {"axis": 2}, 11, in_shape=("a", "b", "c", "d"))
    ir, _ = upgrade(m, 13)
    assert [n.op_type for n in ir.node] == ["Reshape", "Softmax", "Shape", "Reshape"]
    assert inits_of(ir)["x_rsI_shape"].tolist() == [0, 0, -1]


def test_resize_check_of_opset_13():
    m = single("Resize", ["x", "roi", "sc"], {"coordinate_transformation_mode": "tf_half_pixel_for_nn"}, 11,
               inits=[const("roi", np.zeros(0, np.float32)), const("sc", np.array([1, 1, 2, 2], np.float32))])
    with pytest.raises(ValueError, match=r"Not support 'tf_half_pixel_for_nn' in 'Resize'\(opset-11\)!"):
        upgrade(m, 13)
    m.graph.node[0].attribute[0].s = b"asymmetric"
    ir, converted = upgrade(m, 13)
    assert converted is False


def test_upsample_becomes_resize_at_its_place():
    m = model([helper.make_node("Relu", ["x"], ["r"], name="a"),
               helper.make_node("Upsample", ["r", "sc"], ["u"], name="up1", mode="nearest"),
               helper.make_node("Neg", ["u"], ["y"], name="b")],
              [vi("x", [1, 2, 2, 3])], [vi("y", [1, 2, 4, 6])], [const("sc", np.array([1, 1, 2, 2], np.float32))],
              opset=9)
    ir, converted = upgrade(m)
    assert converted and [n.name for n in ir.node] == ["a", "up1", "b"]
    new = ir.node[1]
    assert new.op_type == "Resize" and list(new.input) == ["r", "up1_roi", "sc"]
    assert {a.name: a.s.decode() for a in new.attribute} == {
        "mode": "nearest", "coordinate_transformation_mode": "asymmetric", "nearest_mode": "floor"}
    assert inits_of(ir)["up1_roi"].shape == (0,) and "up1_roi" in ir.inputs_with_const


# ------------------------------------------------------------ old models run the same


def _old_models():
    """Models of older operator sets in the forms the upgrader rewrites."""
    sc = const("sc", np.array([1, 1, 2, 3], np.float32))
    sc_lin = const("sc", np.array([1, 1, 2, 2], np.float32))
    yield "clip-9", single("Clip", ["x"], {"min": -0.3, "max": 0.4}, 9)
    yield "clip-10-max", single("Clip", ["x"], {"max": 0.1}, 10)
    yield "pad-9-constant", single("Pad", ["x"], {"pads": [0, 0, 1, 2, 0, 0, 3, 1], "value": 0.5}, 9)
    yield "pad-9-reflect", single("Pad", ["x"], {"pads": [0, 0, 1, 2, 0, 0, 1, 1], "mode": "reflect"}, 9)
    yield "pad-10-edge", single("Pad", ["x"], {"pads": [0, 0, 1, 0, 0, 0, 2, 1], "mode": "edge"}, 10)
    yield "slice-9", single("Slice", ["x"], {"starts": [1, -4], "ends": [3, 2147483647], "axes": [2, 3]}, 9)
    yield "slice-9-no-axes", single("Slice", ["x"], {"starts": [0, 1], "ends": [1, 2]}, 9)
    yield "topk-9", model([helper.make_node("TopK", ["x"], ["y", "i"], name="n", k=3)], [vi("x", [1, 2, 4, 6])],
                          [vi("y", None), vi("i", None, TensorProto.INT64)], opset=9)
    yield "dropout-10", single("Dropout", ["x"], {"ratio": 0.25}, 10)
    # The mask of an inference run is not compared: runtimes fill it in
    # differently for the older operator sets.
    yield "dropout-11-mask", model([helper.make_node("Dropout", ["x"], ["y", "m"], name="n", ratio=0.25)],
                                   [vi("x", [1, 2, 4, 6])], [vi("y", None)], opset=11)
    yield "upsample-9-nearest", single("Upsample", ["x", "sc"], {"mode": "nearest"}, 9, inits=[sc])
    yield "upsample-9-nearest-1.7", single("Upsample", ["x", "sc"], {"mode": "nearest"}, 9,
                                           inits=[const("sc", np.array([1, 1, 1.7, 1.7], np.float32))])
    yield "upsample-9-linear", single("Upsample", ["x", "sc"], {"mode": "linear"}, 9, inits=[sc_lin])
    yield "upsample-7", single("Upsample", ["x"], {"mode": "nearest", "scales": [1.0, 1.0, 3.0, 2.0]}, 7)
    yield "resize-10-nearest", single("Resize", ["x", "sc"], {"mode": "nearest"}, 10, inits=[sc])
    yield "resize-10-linear", single("Resize", ["x", "sc"], {"mode": "linear"}, 10, inits=[sc_lin])
    bn = [const(n, np.abs(np.random.default_rng(i).standard_normal(2)).astype(np.float32) + 0.5)
          for i, n in enumerate(("s", "b", "m", "v"))]
    yield "batchnorm-9", single("BatchNormalization", ["x", "s", "b", "m", "v"], {}, 9, inits=bn)


def _version_converter(m, target):
    try:
        out = version_converter.convert_version(m, target)
        onnx.checker.check_model(out)
        return out
    except Exception:
        return None


def _same(a, b):
    try:
        assert_same_outputs(a, b)
        return True
    except AssertionError:
        return False


# Old models that onnx.version_converter converts to a different computation:
# it gives the Resize that replaces Upsample (and the Resize of operator set
# 10) the default "half_pixel" coordinates, while both older forms divide by
# the scale ("asymmetric") and pick the nearest input with floor.
# (For integer scales the two nearest-neighbour mappings coincide.)
VERSION_CONVERTER_DIFFERS = {"upsample-9-nearest-1.7", "upsample-9-linear", "resize-10-linear"}


@pytest.mark.parametrize("name, m", list(_old_models()), ids=[n for n, _ in _old_models()])
def test_upgraded_old_models_give_the_same_outputs(name, m):
    feeds = random_feeds(m)
    want = run(m, feeds)
    start = m
    if model_opset(m) < 9:  # as the base stage does
        start = version_converter.convert_version(m, 9)
    ir, _ = upgrade(start)
    assert model_opset(ir.model) == 12
    onnx.checker.check_model(ir.model)
    assert_same_outputs(run(ir.model, feeds), want)
    # onnx.version_converter, where it converts the model.
    theirs = _version_converter(start, 12)
    if theirs is not None:
        assert _same(run(theirs, feeds), want) is (name not in VERSION_CONVERTER_DIFFERS)


@pytest.mark.parametrize("op, attrs, shape", [
    ("Softmax", {"axis": 1}, (2, 3, 4)),
    ("LogSoftmax", {}, (2, 3, 4)),
    ("Hardmax", {"axis": 0}, (2, 3, 4)),
    ("Softmax", {"axis": -2}, (2, 3, 4)),
    ("Softmax", {"axis": 2}, ("a", "b", "c", "d")),
])
def test_softmax_upgrades_to_13_run_the_same(op, attrs, shape):
    m = single(op, ["x"], attrs, 11, in_shape=shape)
    feeds = random_feeds(model([], [vi("x", [2, 3, 4, 5] if len(shape) == 4 else list(shape))], []))
    want = run(m, feeds)
    ir, _ = upgrade(m, 13)
    onnx.checker.check_model(ir.model)
    assert_same_outputs(run(ir.model, feeds), want)


def test_upgrades_to_13_of_split_squeeze_and_reducesum_run_the_same():
    nodes = [helper.make_node("Split", ["x"], ["a", "b"], name="s", axis=3, split=[2, 4]),
             helper.make_node("ReduceSum", ["a"], ["r"], name="rs", axes=[1], keepdims=0),
             helper.make_node("Unsqueeze", ["r"], ["u"], name="us", axes=[1]),
             helper.make_node("Squeeze", ["u"], ["y"], name="sq", axes=[1])]
    m = model(nodes, [vi("x", [1, 2, 4, 6])], [vi("y", None), vi("b", None)], opset=11)
    feeds = random_feeds(m)
    want = run(m, feeds)
    ir, converted = upgrade(m, 13)
    assert converted and model_opset(ir.model) == 13
    assert_same_outputs(run(ir.model, feeds), want)


def _node_models_of_older_sets():
    """The onnx package's operator test models of the types the upgrader
    touches, at their own operator set when it is below 12, and lowered to
    older ones with onnx.version_converter where it can."""
    # The operator sets each type can be lowered to.
    targets = {"Dropout": (7, 10), "Softmax": (7, 10), "LogSoftmax": (7, 10), "Upsample": (9, 10),
               "Clip": (11,), "TopK": (11,), "Split": (11,)}
    found = []
    per_type = {}
    for case in onnx_test_cases("node"):
        types = {n.op_type for n in case.model.graph.node} & set(targets)
        if not case.data_sets or len(types) != 1:
            continue
        op_type = types.pop()
        for target in targets[op_type]:
            if model_opset(case.model) < target or per_type.get((op_type, target), 0) >= 6:
                continue
            lowered = case.model if model_opset(case.model) == target else _version_converter(case.model, target)
            if lowered is not None:
                found.append((case, lowered))
                per_type[op_type, target] = per_type.get((op_type, target), 0) + 1
    return found


def _feeds_and_outputs(case, m):
    inits = {t.name for t in m.graph.initializer}
    names = [i.name for i in m.graph.input if i.name not in inits]
    ins, outs = case.data_sets[0]
    conv = (lambda v: numpy_helper.to_array(v) if isinstance(v, onnx.TensorProto) else np.asarray(v))
    return {n: conv(v) for n, v in zip(names, ins)}, [conv(v) for v in outs]


def test_operator_test_models_of_older_sets_upgrade_to_their_outputs():
    cases = _node_models_of_older_sets()
    assert len(cases) > 25
    checked = 0
    for case, m in cases:
        feeds, outs = _feeds_and_outputs(case, m)
        try:
            want = run(m, feeds)
        except Exception:
            continue  # a lowered form ONNX Runtime does not run
        if not all(np.allclose(w, o, rtol=1e-3, atol=1e-5) for w, o in zip(want, outs)):
            continue
        ir = IRGraph(copy.deepcopy(m))
        if model_opset(m) < 9:
            ir.model = version_converter.convert_version(ir.model, 9)
            ir.rebuild()
        opset_convert(ir, 12)
        onnx.checker.check_model(ir.model)
        for got, w in zip(run(ir.model, feeds), outs):
            np.testing.assert_allclose(got, w, rtol=case.rtol, atol=case.atol, err_msg=case.name)
        theirs = _version_converter(m, 12)
        if theirs is not None and not any(n.op_type == "Upsample" for n in m.graph.node):
            assert_same_outputs(run(theirs, feeds), run(ir.model, feeds))
        checked += 1
    assert checked > 20


def _light_models():
    import onnx.backend.test

    base = os.path.join(os.path.dirname(onnx.backend.test.__file__), "data", "light")
    return sorted(glob.glob(os.path.join(base, "light_*.onnx")))


@pytest.mark.parametrize("path", _light_models()[:3], ids=os.path.basename)
def test_light_models_of_opset_9_upgrade_to_their_outputs(path):
    m = onnx.load(path)
    out = onnx.load_tensor(path.replace(".onnx", "_output_0.pb"))
    want = numpy_helper.to_array(out)
    feeds = random_feeds(m)
    ir, converted = upgrade(m)
    assert model_opset(ir.model) == 12
    assert_same_outputs(run(ir.model, feeds), run(m, feeds), rtol=1e-4, atol=1e-5)
    assert want.shape == tuple(run(ir.model, feeds)[0].shape)


# ------------------------------------------------------------ the legacy upgrader


def _legacy(m, **kw):
    kw.setdefault("check", False)
    return Opset_Convertor(copy.deepcopy(m), **kw)


def test_legacy_upgrader_rewrites_and_copies(qlog):
    sc = const("sc", np.array([1, 1, 2, 2], np.float32))
    nodes = [helper.make_node("Clip", ["x"], ["c"], name="clip", min=-0.5, max=0.5),
             helper.make_node("Pad", ["c"], ["p"], name="", pads=[0, 0, 1, 1, 0, 0, 1, 1], value=0.5),
             helper.make_node("Slice", ["p"], ["s"], name="sl", starts=[1], ends=[5], axes=[2]),
             helper.make_node("Upsample", ["s", "sc"], ["u"], name="up", mode="linear"),
             helper.make_node("Relu", ["u"], ["y"], name="relu")]
    m = model(nodes, [vi("x", [1, 2, 4, 6]), vi("sc", [4])], [vi("y", [1, 2, 8, 16])], [sc], opset=9)
    feeds = random_feeds(m)
    want = run(m, feeds)
    conv = _legacy(m, check=True)
    new = conv.convert()
    assert model_opset(new) == 12 and new.producer_name == "ZQ" and new.graph.name == "g"
    assert [(n.op_type, list(n.input)) for n in new.graph.node] == [
        ("Clip", ["x", "clip_min", "clip_max"]), ("Pad", ["c", "1_pads", "1_value"]),
        ("Slice", ["p", "sl_starts", "sl_ends", "sl_axes"]), ("Resize", ["s", "up_resize_roi", "sc"]),
        ("Relu", ["u"])]
    assert [a.name for a in new.graph.node[1].attribute] == []
    assert_same_outputs(run(new, feeds), want)
    lines = qlog.lines("INFO")
    assert lines[0] == "_opset_convert check results:" and lines[1].startswith('    "y": cosine = ')
    assert lines[-1] == ""
    # The caller's model is left as it was.
    assert list(m.graph.node[3].input) == ["s", "sc"]


def test_legacy_upgrader_leaves_other_versions_and_names_the_graph():
    conv = _legacy(single("Relu", ["x"], {}, 11, out_shape=[1, 2, 4, 6]), onnx_name="tmp")
    new = conv.convert()
    assert new.graph.name == "tmp" and [n.op_type for n in new.graph.node] == ["Relu"]
    for op, attrs in (("Clip", {"min": 0.0}), ("Pad", {"pads": [0] * 8}), ("Slice", {"starts": [0], "ends": [1]})):
        conv = _legacy(single(op, ["x"], attrs, 10))
        node = conv.ori_NodeList[0]
        assert getattr(conv, op.lower() + "_proc")(node, 0) is False and conv.NodeList == []


def test_legacy_program_mode(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "m.onnx"
    onnx.save(single("Clip", ["x"], {"min": 0.0, "max": 1.0}, 9, out_shape=[1, 2, 4, 6]), str(path))
    env = dict(os.environ, PYTHONPATH=ROOT)
    cmd = [sys.executable, "-m", "qelv.base.convertor.opset_convertor.opset_upgrader_legacy", str(path)]
    proc = subprocess.run(cmd, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert model_opset(onnx.load(str(tmp_path / "tmp.onnx"))) == 12
    onnx.save(single("Relu", ["x"], {}, 12), str(path))
    os.remove(tmp_path / "tmp.onnx")
    from qelv.base.convertor.opset_convertor.opset_upgrader_legacy import _main

    assert _main([str(path)]) == 0
    assert "Onnx model is Already Version 12! " in capsys.readouterr().out and not (tmp_path / "tmp.onnx").exists()


@pytest.mark.parametrize("quantised", [True, False], ids=["qdq", "float"])
def test_legacy_check_runs_a_quantised_model_unoptimised(qlog, monkeypatch, quantised):
    # Optimised, ONNX Runtime fuses the pairs into its int8 kernels, which
    # saturate on a CPU without VNNI: the logged cosine would be the CPU's.
    import onnxruntime as ort

    levels = []
    real = ort.InferenceSession

    def recording(model, sess_options=None, *args, **kwargs):
        levels.append(sess_options.graph_optimization_level if sess_options is not None else None)
        return real(model, sess_options, *args, **kwargs)

    monkeypatch.setattr(ort, "InferenceSession", recording)
    rng = np.random.default_rng(0)
    inits = [const("w", rng.standard_normal((4, 2, 3, 3)).astype(np.float32))]
    nodes = [helper.make_node("Conv", ["xd", "w"], ["y"], name="conv", pads=[1, 1, 1, 1])]
    if quantised:
        inits += [const("s", np.float32(2.0)), const("z", np.uint8(128))]
        nodes[:0] = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"], name="q"),
                     helper.make_node("DequantizeLinear", ["xq", "s", "z"], ["xd"], name="dq")]
    else:
        nodes[0].input[0] = "x"
    m = model(nodes, [vi("x", [1, 2, 4, 4])], [vi("y", [1, 4, 4, 4])], inits, opset=10)
    new = _legacy(m, check=True).convert()
    assert model_opset(new) == 12 and len(levels) == 2
    unoptimised = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    assert all(lv == unoptimised for lv in levels) if quantised else unoptimised not in levels
    assert qlog.lines("INFO")[1].startswith('    "y": cosine = ')
