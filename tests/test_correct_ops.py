"""The operator normal form of the graph optimiser (``GraphRefiner.correct_ops``)."""

import copy

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper

from doubles import qlog  # noqa: F401 - fixture
from refiner_models import (INT64_MAX, INT64_MIN, model_of, node_named, ort_run, random_feeds, refiner_of,
                            signed_variants)

rng = np.random.default_rng(7)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def attr(node, name):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return None


def const(ir, node, k):
    return ir.get_const(node.input[k])


def conv_transpose(auto_pad, out, with_pad=False):
    attrs = dict(strides=[2, 2], output_shape=[out, out], auto_pad=auto_pad)
    if with_pad:
        attrs["pads"] = [3, 3, 3, 3]
    return model_of([helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="n", **attrs)],
                    {"x": [1, 2, 4, 4]}, ["y"], {"w": f32(2, 3, 3, 3)})


def one(op, inputs, consts=None, opset=12, n_out=1, **attrs):
    names = list(inputs) + list(consts or {})
    if "order" in attrs:
        names = attrs.pop("order")
    outs = ["y"] if n_out == 1 else ["y%d" % k for k in range(n_out)]
    return model_of([helper.make_node(op, names, outs, name="n", **attrs)], inputs, outs, consts, opset)


def result_lines(qlog):
    """The change lines that ``correct_ops(..., result_print=True)`` logged."""
    lines = qlog.lines("INFO")
    if "correct_ops results:" not in lines:
        return []
    body = lines[lines.index("correct_ops results:") + 1:lines.index("correct_ops done.")]
    return [line[4:] for line in body]


def ends_with(ir, node, k, values, dtype=np.int64):
    got = const(ir, node, k)
    return got.dtype == dtype and got.reshape(-1).tolist() == values


# name -> (model, check of the corrected node "n", lines of the results[,
# the expected outputs for given feeds, where ONNX Runtime is no reference])
CASES = {
    "concat negative axis": (
        one("Concat", {"x": [1, 2, 3, 4]}, {"c": f32(1, 2, 3, 2)}, axis=-1),
        lambda ir, n: attr(n, "axis") == 3, ["correct neg axis param"]),
    "softmax negative axis": (
        one("Softmax", {"x": [2, 5]}, axis=-1), lambda ir, n: attr(n, "axis") == 1, ["correct neg axis param"]),
    "softmax default axis at opset 13": (
        one("Softmax", {"x": [2, 3, 5]}, opset=13), lambda ir, n: attr(n, "axis") == 2, ["correct neg axis param"]),
    "reduce negative axes": (
        one("ReduceMean", {"x": [1, 2, 3, 4]}, axes=[-1, 0], keepdims=0),
        lambda ir, n: attr(n, "axes") == [3, 0], ["correct neg axes param"]),
    "transpose without perm": (
        one("Transpose", {"x": [1, 2, 3, 4]}), lambda ir, n: attr(n, "perm") == [3, 2, 1, 0], ["correct perm param"]),
    "slice to INT64 max": (
        one("Slice", {"x": [4, 10]}, {"s": np.array([1]), "e": np.array([INT64_MAX]), "a": np.array([1])}),
        lambda ir, n: ends_with(ir, n, 2, [10]) and ends_with(ir, n, 1, [1]), ["correct starts/ends/axes param"]),
    "slice backwards to INT64 min on a negative axis": (
        one("Slice", {"x": [4, 10]}, {"s": np.array([-1]), "e": np.array([INT64_MIN]), "a": np.array([-1]),
                                      "st": np.array([-1])}),
        lambda ir, n: (ends_with(ir, n, 3, [1]) and ends_with(ir, n, 2, [-11]) and ends_with(ir, n, 1, [-1])),
        ["correct starts/ends/axes param"]),
    "slice from a negative start without axes and steps": (
        one("Slice", {"x": [4, 10]}, {"s": np.array([-3, -2]), "e": np.array([-1, 99])}),
        lambda ir, n: ends_with(ir, n, 1, [1, 8]) and ends_with(ir, n, 2, [3, 10]) and len(n.input) == 3,
        ["correct starts/ends/axes param"]),
    "slice of int32 parameters": (
        one("Slice", {"x": [4, 10]}, {"s": np.array([0], np.int32), "e": np.array([2147483647], np.int32),
                                      "a": np.array([0], np.int32), "st": np.array([2], np.int32)}),
        lambda ir, n: ends_with(ir, n, 2, [4]) and ends_with(ir, n, 4, [2]) and ends_with(ir, n, 3, [0]),
        ["correct int32 const param to int64", "correct starts/ends/axes param"]),
    "split at opset 12": (
        one("Split", {"x": [1, 3, 4, 6]}, n_out=2, axis=-1),
        lambda ir, n: attr(n, "axis") == 3 and attr(n, "split") == [3, 3],
        ["correct neg axis param", "correct split param"]),
    "split at opset 13": (
        one("Split", {"x": [1, 3, 4, 6]}, opset=13, n_out=2, axis=-1),
        lambda ir, n: attr(n, "axis") == 3 and list(n.input) == ["x"], ["correct neg axis param"]),
    "split at opset 15": (
        one("Split", {"x": [1, 12, 2]}, opset=15, n_out=3, axis=1),
        lambda ir, n: list(n.input) == ["x", "n_split"] and ends_with(ir, n, 1, [4, 4, 4]),
        ["correct split param"]),
    "split at opset 15 with omitted sizes": (
        one("Split", {"x": [1, 12, 2]}, opset=15, n_out=2, axis=-2, order=["x", ""]),
        lambda ir, n: list(n.input) == ["x", "n_split"] and ends_with(ir, n, 1, [6, 6]) and attr(n, "axis") == 1,
        ["correct neg axis param", "correct split param"]),
    "split with sizes at opset 12": (
        one("Split", {"x": [1, 6, 4]}, n_out=2, axis=1, split=[2, 4]),
        lambda ir, n: attr(n, "split") == [2, 4], []),
    "batch norm with epsilon 0.1": (
        one("BatchNormalization", {"x": [2, 3, 4, 4]},
            {"sc": f32(3), "b": f32(3), "m": f32(3), "v": np.abs(f32(3)) + 0.5}, epsilon=0.1),
        lambda ir, n: (const(ir, n, 3).tolist() == [0, 0, 0] and const(ir, n, 4).tolist() == [1, 1, 1]
                       and abs(attr(n, "epsilon") - 0.1) < 1e-7),
        ["fuse mean/var to scale/B"]),
    "gemm with a one-dimensional bias": (
        one("Gemm", {"x": [3, 4]}, {"w": f32(4, 5), "b": f32(5)}),
        lambda ir, n: list(ir.get_const(n.input[2], False).dims) == [1, 5], []),
    "gemm with a scalar bias": (
        one("Gemm", {"x": [3, 4]}, {"w": f32(5, 4), "b": np.array(0.5, np.float32)}, transB=1),
        lambda ir, n: const(ir, n, 2).tolist() == [[0.5] * 5], ["correct bias shape"]),
    "gemm with a column bias": (
        one("Gemm", {"x": [3, 4]}, {"w": f32(4, 5), "b": f32(3, 1)}),
        lambda ir, n: const(ir, n, 2).shape == (3, 5), ["correct bias shape"]),
    "prelu with a four-dimensional slope": (
        one("PRelu", {"x": [1, 3, 4, 4]}, {"p": f32(1, 3, 1, 1)}),
        lambda ir, n: const(ir, n, 1).shape == (3, 1, 1), ["correct slope param"]),
    "reshape with wildcards": (
        one("Reshape", {"x": [2, 3, 4]}, {"s": np.array([0, -1])}),
        lambda ir, n: const(ir, n, 1).tolist() == [2, 12], ["correct shape param"]),
    "gather of int32 indices": (
        one("Gather", {"x": [5, 3]}, {"i": np.array([0, 4], np.int32)}),
        lambda ir, n: const(ir, n, 1).dtype == np.int64, ["correct int32 const param to int64"]),
    "same conv with a stride above the kernel": (
        one("Conv", {"x": [1, 2, 8, 8]}, {"w": f32(3, 2, 1, 1)}, strides=[2, 2], auto_pad="SAME_UPPER"),
        lambda ir, n: attr(n, "pads") == [0, 0, 0, 0] and attr(n, "auto_pad") == b"NOTSET",
        ["correct auto_pad attributes"]),
    "same lower conv with odd totals": (
        one("Conv", {"x": [1, 2, 9, 8]}, {"w": f32(3, 2, 3, 3)}, strides=[2, 2], auto_pad="SAME_LOWER"),
        lambda ir, n: attr(n, "pads") == [1, 1, 1, 0], ["correct auto_pad attributes"]),
    "same dilated conv": (
        one("Conv", {"x": [1, 2, 9, 9]}, {"w": f32(3, 2, 3, 3)}, dilations=[2, 2], auto_pad="SAME_UPPER"),
        lambda ir, n: attr(n, "pads") == [2, 2, 2, 2], ["correct auto_pad attributes"]),
    # Pools come with their SAME padding made explicit by the graph IR
    # (tests/test_pool_neighbours.py): nothing is left to correct.
    "same max pool with a stride above the kernel": (
        one("MaxPool", {"x": [1, 2, 10, 10]}, kernel_shape=[2, 2], strides=[3, 3], auto_pad="SAME_UPPER"),
        lambda ir, n: attr(n, "pads") == [0, 0, 1, 1] and attr(n, "auto_pad") == b"NOTSET", []),
    "same lower average pool": (
        one("AveragePool", {"x": [1, 2, 7, 8]}, kernel_shape=[3, 2], strides=[2, 2], auto_pad="SAME_LOWER"),
        lambda ir, n: attr(n, "pads") == [1, 0, 1, 0], []),
}
for _pad in ("NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"):
    for _out in (6, 7, 8, 10):
        CASES["conv transpose to {} under {}".format(_out, _pad)] = (
            conv_transpose(_pad, _out, with_pad=_pad == "NOTSET"),
            lambda ir, n: (attr(n, "output_shape") is None and attr(n, "auto_pad") == b"NOTSET"
                           and attr(n, "kernel_shape") == [3, 3] and len(attr(n, "pads")) == 4
                           and min(attr(n, "pads")) >= 0),
            ["use pad/output_pad to replace output_shape"])


@pytest.mark.parametrize("name", list(CASES))
def test_one_operator_forms_keep_their_outputs(name, qlog):
    model, check, lines = CASES[name][:3]
    refiner = refiner_of(copy.deepcopy(model))
    changed = refiner.correct_ops({}, result_print=True)
    ir = refiner.ir
    out = ir.model
    onnx.checker.check_model(out)
    onnx.shape_inference.infer_shapes(out, check_type=True, strict_mode=True)
    for feeds in signed_variants(random_feeds(model)):
        if len(CASES[name]) > 3:
            expected = CASES[name][3](feeds)
        else:
            try:
                expected = ort_run(model, feeds)
            except Exception:
                # ONNX Runtime has no SAME padding with dilations: the ONNX
                # reference evaluator computes it.
                from onnx.reference import ReferenceEvaluator

                expected = ReferenceEvaluator(model).run(None, feeds)
        for e, g in zip(expected, ort_run(out, feeds)):
            np.testing.assert_allclose(g, e, rtol=1e-5, atol=1e-5)
    n = node_named(ir, "n")
    assert check(ir, n), helper.printable_node(n)
    assert result_lines(qlog) == ["{} (n): {}".format(n.op_type, line) for line in lines]
    assert changed == bool(lines)
    # The normal form is a fixed point.
    assert refiner.correct_ops({}) is False


def lstm_model(used):
    """An LSTM whose outputs Y, Y_h, Y_c are read by a Relu each where
    ``used`` names them; Y_c is also a graph output when ``used`` holds
    "out:Y_c"."""
    nodes = [helper.make_node("LSTM", ["x", "w", "r"], ["Y", "Y_h", "Y_c"], name="lstm", hidden_size=2)]
    outputs = []
    for name in ("Y", "Y_h", "Y_c"):
        if name in used:
            nodes.append(helper.make_node("Relu", [name], ["r_" + name], name="relu_" + name))
            outputs.append("r_" + name)
        if "out:" + name in used:
            outputs.append(name)
    if not outputs:
        nodes.append(helper.make_node("Relu", ["x"], ["z"], name="other"))
        outputs.append("z")
    return model_of(nodes, {"x": [2, 1, 3]}, outputs, {"w": f32(1, 8, 3), "r": f32(1, 8, 2)})


@pytest.mark.parametrize("used, outputs, changed", [
    (["Y", "Y_h"], ["Y", "Y_h"], False),
    (["Y", "Y_c"], ["Y", "", "Y_c"], False),
    (["Y"], ["Y"], False),
    (["Y_h"], ["Y", "Y_h"], False),
    (["out:Y_c"], ["Y", "", "Y_c"], False),
    ([], None, True),
])
def test_unused_optional_outputs_and_dead_nodes(used, outputs, changed, qlog):
    refiner = refiner_of(lstm_model(used))
    ir = refiner.ir
    feeds = random_feeds(ir.model)
    expected = ort_run(ir.model, feeds)
    assert refiner.correct_ops({}, result_print=True) is changed
    if outputs is None:
        assert [n.name for n in ir.node] == ["other"]
        assert result_lines(qlog) == ["Node (lstm): remove the invalid node"]
        assert "lstm" not in [n.name for n in ir.model.graph.node]
    else:
        assert list(node_named(ir, "lstm").output) == outputs
        assert result_lines(qlog) == []
    for e, g in zip(expected, ort_run(ir.model, feeds)):
        np.testing.assert_allclose(g, e, rtol=1e-6)


def test_pass_log_and_nodes_without_names(qlog):
    nodes = [helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Transpose", ["y"], ["t"], name="t")]
    refiner = refiner_of(model_of(nodes, {"x": [2, 3]}, ["t"]))
    assert refiner.correct_ops({}) is True
    assert [n.name for n in refiner.ir.node] == ["Relu_y", "t"]
    info = qlog.lines("INFO")
    assert info[0] == "correct_ops ..." and info[-2:] == ["correct_ops done.", ""]
    assert "correct_ops results:" not in info
    empty = refiner_of(model_of([], {"x": [2]}, [vi_out("x")]))
    assert empty.correct_ops({}) is False


def vi_out(name):
    return helper.make_tensor_value_info(name, T.FLOAT, [2])


def test_refusals_stop_the_pass():
    einsum = model_of([helper.make_node("Relu", ["x"], ["r"], name="first"),
                       helper.make_node("Einsum", ["r", "r"], ["y"], name="e", equation="ij,ij->ij")],
                      {"x": [2, 2]}, ["y"])
    with pytest.raises(ValueError, match=r"The OP of 'Einsum' is not supported!"):
        refiner_of(einsum).correct_ops({})
    dynamic = model_of([helper.make_node("Shape", ["x"], ["s"], name="shape"),
                        helper.make_node("Reshape", ["x", "s"], ["y"], name="rs")], {"x": [2, 2]}, ["y"])
    with pytest.raises(ValueError, match=r"need to be constant! It will cause the graph to be a dynamic graph!"):
        refiner_of(dynamic).correct_ops({})


def test_shared_constants_get_a_copy_per_later_reader(qlog):
    w, b, w_1 = f32(2, 2, 1, 1), f32(2), f32(1)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["y%d" % k], name="c%d" % k) for k in range(3)]
    nodes.append(helper.make_node("Mul", ["w_1", "w_1"], ["m"], name="mul"))
    model = model_of(nodes, {"x": [1, 2, 3, 3]}, ["y0", "y1", "y2", "m"], {"w": w, "b": b, "w_1": w_1})
    qat_inf = {"w": {"scale": [0.5]}, "b": {"scale": [0.25]}}
    refiner = refiner_of(model)
    ir = refiner.ir
    feed_sets = signed_variants(random_feeds(model))
    expected = [ort_run(model, feeds) for feeds in feed_sets]
    refiner.correct_ops(qat_inf, result_print=True)
    # A copy never takes the name of a tensor the model has (w_1 here).
    assert [list(n.input) for n in ir.node] == [
        ["x", "w", "b"], ["x", "w_1_1", "b_1"], ["x", "w_2", "b_2"], ["w_1", "w_1_1_1"]]
    for name in ("w_1_1", "w_2"):
        np.testing.assert_array_equal(ir.get_const(name), w)
    np.testing.assert_array_equal(ir.get_const("w_1"), w_1)
    np.testing.assert_array_equal(ir.get_const("w_1_1_1"), w_1)
    assert qat_inf["w_2"] == qat_inf["w"] and qat_inf["b_2"] == qat_inf["b"]
    qat_inf["b_1"]["scale"].append(1)
    assert qat_inf["b"] == {"scale": [0.25]}
    assert "w_1_1_1" not in qat_inf
    assert qlog.count("The bias of Conv(c1) is an share const in QAT model, this may cause the wrong output!") == 1
    assert qlog.count("is an share const") == 2
    assert result_lines(qlog) == ["Conv (c1): duplicate share const", "Conv (c2): duplicate share const",
                                  "Mul (mul): duplicate share const"]
    for feeds, want in zip(feed_sets, expected):
        for e, g in zip(want, ort_run(ir.model, feeds)):
            np.testing.assert_allclose(g, e, rtol=1e-6)


def test_constants_changed_in_place_keep_their_values_for_later_readers():
    # Indices widened for a Gather, a shape written out for a Reshape, a
    # bias reshaped for a Gemm: the Add, Concat and Mul that read the same
    # constants later keep reading the original values and types.
    nodes = [
        helper.make_node("Gather", ["x", "i"], ["g"], name="gather"),
        helper.make_node("Add", ["i", "j"], ["a"], name="add"),
        helper.make_node("Reshape", ["x", "s"], ["r"], name="reshape"),
        helper.make_node("Concat", ["s", "s"], ["c"], name="concat", axis=0),
        helper.make_node("Gemm", ["x", "w", "b"], ["m"], name="gemm"),
        helper.make_node("Mul", ["b", "b"], ["bb"], name="mul"),
    ]
    model = model_of(nodes, {"x": [4, 4], "j": ([2], T.INT32)}, ["g", "a", "r", "c", "m", "bb"],
                     {"i": np.array([0, 3], np.int32), "s": np.array([-1, 8]), "w": f32(4, 3), "b": f32(3)})
    refiner = refiner_of(model)
    feeds = random_feeds(model)
    expected = ort_run(model, feeds)
    assert refiner.correct_ops({}) is True
    out = refiner.ir.model
    onnx.checker.check_model(out)
    got = ort_run(out, feeds)
    for e, g in zip(expected, got):
        assert e.dtype == g.dtype and e.shape == g.shape
        np.testing.assert_allclose(g, e, rtol=1e-6)
    ir = refiner.ir
    assert ir.get_const(node_named(ir, "gather").input[1]).dtype == np.int64
    assert ir.get_const(node_named(ir, "reshape").input[1]).tolist() == [2, 8]


@pytest.mark.parametrize("cond", [True, False])
def test_what_control_flow_bodies_read_stays(cond):
    # The branches of the If read the Relu's output and the shape constant
    # that the Reshape outside writes out: the Relu is no dead node, and the
    # constant keeps its name and values for the branch.
    then_g = helper.make_graph([helper.make_node("Reshape", ["r", "s"], ["o1"])], "then", [],
                               [helper.make_tensor_value_info("o1", T.FLOAT, None)])
    else_g = helper.make_graph([helper.make_node("Abs", ["r"], ["o2"])], "else", [],
                               [helper.make_tensor_value_info("o2", T.FLOAT, None)])
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Reshape", ["x", "s"], ["z"], name="reshape"),
             helper.make_node("If", ["c"], ["y"], name="if", then_branch=then_g, else_branch=else_g)]
    model = model_of(nodes, {"x": [2, 3], "c": ([1], T.BOOL)}, ["y", "z"], {"s": np.array([3, -1])})
    feeds = random_feeds(model)
    feeds["c"] = np.array([cond])
    expected = ort_run(model, feeds)
    refiner = refiner_of(model)
    assert refiner.correct_ops({}) is True
    ir = refiner.ir
    assert [n.name for n in ir.node] == ["relu", "reshape", "if"]
    assert ir.get_const("s").tolist() == [3, -1]
    assert ir.get_const(node_named(ir, "reshape").input[1]).tolist() == [3, 2]
    for e, g in zip(expected, ort_run(ir.model, feeds)):
        np.testing.assert_array_equal(g, e)


def test_constant_outputs_are_removed_with_their_references(qlog):
    nodes = [helper.make_node("Relu", ["x"], ["b"], name="relu")]
    outputs = [helper.make_tensor_value_info(n, T.FLOAT, [2]) for n in ("c0", "b", "c2")]
    model = model_of(nodes, {"x": [2]}, outputs, {"c0": f32(2), "c2": f32(2)})
    truth = [np.zeros(2), np.ones(2), np.full(2, 2.0)]
    refiner = refiner_of(model, outputs_truth=list(truth))
    assert refiner.correct_ops({}, result_print=True) is True
    ir = refiner.ir
    assert ir.outputs == ["b"] and [o.name for o in ir.model.graph.output] == ["b"]
    assert len(refiner.outputs_truth) == 1 and refiner.outputs_truth[0] is truth[1]
    attrs = refiner.inputs_meta["attrs"]
    assert "c0" not in attrs and "c2" not in attrs and "b" in attrs
    warnings = [m for m in qlog.lines("WARNING") if "is an constant, current not supported" in m]
    assert len(warnings) == 2 and "'c0'" in warnings[0] and "'c2'" in warnings[1]
    assert ("\n                Therefore, in the post-processing, the constant can not be obtained from the output "
            "of inference,\n                and the user needs to obtain it by himself!") in warnings[0]
    assert result_lines(qlog) == ["Output (c0): remove the const output", "Output (c2): remove the const output"]
    # Without reference outputs the outputs go all the same; a model whose
    # outputs are all constants is left with none.
    only = refiner_of(model_of([], {"x": [2]}, [helper.make_tensor_value_info("c", T.FLOAT, [2])], {"c": f32(2)}))
    assert only.correct_ops({}) is True and only.ir.outputs == []


def test_check_mode_writes_the_changed_model(tmp_path, qlog):
    model = one("Transpose", {"x": [2, 3]})
    feeds = {"x": f32(2, 3)}
    refiner = refiner_of(model, check=True, inputs_feed=feeds, outputs_truth=ort_run(model, feeds))
    assert refiner.correct_ops({}) is True
    assert (tmp_path / "check2_correct_ops.onnx").exists()
    assert qlog.has("correct_ops check ...") and qlog.has("correct_ops check results:")
    (tmp_path / "check2_correct_ops.onnx").unlink()
    refiner = refiner_of(model, check=True, inputs_feed=feeds, outputs_truth=ort_run(model, feeds))
    assert refiner.correct_ops({}, check_disable=True) is True
    assert not (tmp_path / "check2_correct_ops.onnx").exists()


def bn_model(var, raw=True, opset=12, **attrs):
    consts = {"sc": np.ones(4, np.float32), "b": np.zeros(4, np.float32), "m": np.full(4, 0.5, np.float32)}
    model = one("BatchNormalization", {"x": [1, 4, 2, 2]}, dict(consts, v=np.asarray(var, np.float32)),
                opset=opset, **attrs)
    if not raw:
        v = model.graph.initializer[3]
        v.float_data[:] = list(var)
        v.ClearField("raw_data")
    return model


def test_batch_norm_statistics(qlog):
    # Negative variances held as float values are cleared before the fold.
    refiner = refiner_of(bn_model([1.0, -0.5, 0.0, -2.0], raw=False, epsilon=0.1))
    ir = refiner.ir
    refiner.correct_ops({}, result_print=True)
    assert ir.get_const("v").tolist() == [1.0, 0.0, 0.0, 0.0]
    assert result_lines(qlog) == ["BatchNormalization (n): correct neg var param",
                                  "BatchNormalization (n): fuse mean/var to scale/B"]
    assert list(node_named(ir, "n").input) == ["x", "sc_0", "b_0", "m_0", "v_0"]
    # Raw variances are left as they are, and the output stays the original's.
    model = bn_model([2.0, 0.5, 1.0, 3.0], opset=14)
    feed_sets = signed_variants(random_feeds(model))
    expected = [ort_run(model, feeds) for feeds in feed_sets]
    refiner = refiner_of(model)
    assert refiner.correct_ops({}) is True
    for feeds, want in zip(feed_sets, expected):
        np.testing.assert_allclose(ort_run(refiner.ir.model, feeds)[0], want[0], rtol=1e-6)
    # A quantisation-aware model keeps its statistics below level 3.
    refiner = refiner_of(bn_model([2.0, 0.5, 1.0, 3.0]), qat=True, opt_level=2)
    assert refiner.correct_ops({}) is False


def test_prelu_slope_copies_its_qat_record():
    model = one("PRelu", {"x": [1, 3, 2, 2]}, {"p": np.full((1, 3, 1, 1), 0.25, np.float16).astype(np.float32)})
    qat_inf = {"p": {"scale": [0.1]}}
    refiner = refiner_of(model)
    refiner.correct_ops(qat_inf)
    n = node_named(refiner.ir, "n")
    assert n.input[1] == "p_0" and refiner.ir.get_const("p").shape == (1, 3, 1, 1)
    assert qat_inf["p_0"] == {"scale": [0.1]} and qat_inf["p_0"] is not qat_inf["p"]
