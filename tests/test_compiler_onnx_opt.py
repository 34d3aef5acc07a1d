"""The ONNX optimisation pass of the compiler (libqelvc._passes.optimize):
the optimizer pass-name table, the onnx optimizer's passes of the backend's
list and the system's own optimizer passes.

Every rewrite is checked against ONNX Runtime: the optimised model gives the
original model's outputs on the same random inputs.
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_lowering import _LIB  # noqa: E402  (one copy of the library per process)
from conftest import ort_session

pytestmark = pytest.mark.skipif(_LIB is None, reason="libqelvc is not built")

from qelv.base.from_compiler.OptimizerPasses import COMPILER_PASSES, OPTIMIZER_PASSES  # noqa: E402

P = _LIB._passes if _LIB is not None else None

# The backend's list: positions in the pass-name table, in run order.
BACKEND_INDEXES = [OPTIMIZER_PASSES.index(name) for name in COMPILER_PASSES]


def node(op, inputs, outputs, **attrs):
    return helper.make_node(op, inputs, outputs, name=outputs[0] + "_node", **attrs)


def graph_model(nodes, inputs, outputs, inits=None, opset=11, value_info=None):
    """inputs and outputs: name -> shape (float); inits: name -> array. The
    model is shape-inferred, as the package hands it to the compiler."""
    inits = inits or {}
    g = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(k, TensorProto.FLOAT, v) for k, v in inputs.items()],
        [helper.make_tensor_value_info(k, TensorProto.FLOAT, v) for k, v in outputs.items()],
        [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()],
        value_info=value_info or [])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    return onnx.shape_inference.infer_shapes(m)


def optimize(m, names):
    r = P.optimize(m.SerializeToString(), names)
    out = onnx.load_from_string(r["model"]) if r.get("model") else None
    return r, out


def ops(m):
    return [n.op_type for n in m.graph.node]


def feeds_of(m, seed=0):
    rng = np.random.default_rng(seed)
    inits = {t.name for t in m.graph.initializer}
    return {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
            for i in m.graph.input if i.name not in inits}


def run(m, feeds):
    s = ort_session(m.SerializeToString())
    names = [o.name for o in s.get_outputs()]
    return dict(zip(names, s.run(None, feeds)))


def assert_same_outputs(before, after, squeeze_trailing=False):
    """Same outputs, found by name. With squeeze_trailing the optimised
    model may carry a trailing dimension 1 (the 4-D form of 3-D tensors)."""
    feeds = feeds_of(before)
    a, b = run(before, feeds), run(after, feeds)
    assert sorted(a) == sorted(b)
    for name in a:
        x, y = a[name], b[name]
        if squeeze_trailing and y.ndim == x.ndim + 1 and y.shape[-1] == 1:
            y = y[..., 0]
        assert x.shape == y.shape, name
        np.testing.assert_allclose(x, y, rtol=1e-5, atol=1e-5, err_msg=name)


def initializer(m, name):
    return numpy_helper.to_array(next(t for t in m.graph.initializer if t.name == name))


def attr(m, op_type, name):
    n = next(n for n in m.graph.node if n.op_type == op_type)
    return helper.get_attribute_value(next(a for a in n.attribute if a.name == name))


def recorded_shape(m, name):
    for v in list(m.graph.value_info) + list(m.graph.output) + list(m.graph.input):
        if v.name == name:
            return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in v.type.tensor_type.shape.dim]
    return None


R = np.random.default_rng(1)


def f32(*shape):
    return R.standard_normal(shape).astype(np.float32)


def i64(*values):
    return np.array(values, np.int64)


# ---------------------------------------------------------------- the table
def test_the_pass_name_table_and_the_registry_hold_the_same_36_names():
    table = P.optimizer_pass_names()
    assert len(table) == 36 and len(set(table)) == 36
    assert table == list(OPTIMIZER_PASSES)
    assert BACKEND_INDEXES == [0, 1, 2, 3, 4, 5, 7, 25, 8, 35, 20, 21, 22, 23, 26, 27, 32, 33]
    assert sorted(P.optimizer_passes()) == sorted(table)
    backend = [table[i] for i in BACKEND_INDEXES]
    assert backend[9] == "minus_redundant_pads"
    assert backend[8] == "fuse_add_bias_into_conv" and backend[10] == "fuse_consecutive_concats"
    assert backend[-2:] == ["replace_matmul_by_mul", "turn_3d_to_4d"]


def test_this_layers_pipeline_steps_are_registered():
    steps = set(P.pipeline_steps())
    assert {"ONNXOptPass", "addTensorSelPasses", "addLiveIntervalsPasses", "addMemAllocPasses",
            "addMemOperandPasses", "DivideGlobalAPIntoAPs", "EliminateIdentity", "PropagateConstWithDiffShape",
            "ExpandBatchNormalization", "ReplaceGemmByConv"} <= steps


# ---------------------------------------------------------------- one fixture where a pass applies, one where it must not
def _conv(x, w, y, **kw):
    return node("Conv", [x, w] if isinstance(w, str) else [x] + list(w), [y], **kw)


def _cases():
    """pass name -> {case: (model, expected op types afterwards or None for
    'unchanged', extra check or None)}"""
    c = {}
    relu = node("Relu", ["x"], ["a"])
    c["eliminate_deadend"] = {
        "applies": (graph_model([relu, node("Sigmoid", ["x"], ["dead"]), node("Tanh", ["a"], ["y"])],
                                {"x": [1, 4]}, {"y": [1, 4]}), ["Relu", "Tanh"], None),
        "keeps": (graph_model([relu, node("Tanh", ["a"], ["y"])], {"x": [1, 4]}, {"y": [1, 4]}), None, None),
    }
    c["eliminate_identity"] = {
        "applies": (graph_model([relu, node("Identity", ["a"], ["b"]), node("Tanh", ["b"], ["y"])],
                                {"x": [1, 4]}, {"y": [1, 4]}), ["Relu", "Tanh"], None),
        # A graph input straight to a graph output keeps both names.
        "keeps": (graph_model([node("Identity", ["x"], ["y"])], {"x": [1, 4]}, {"y": [1, 4]}), None, None),
    }
    c["eliminate_nop_dropout"] = {
        "applies": (graph_model([relu, node("Dropout", ["a"], ["b"], ratio=0.0), node("Tanh", ["b"], ["y"])],
                                {"x": [1, 4]}, {"y": [1, 4]}), ["Relu", "Tanh"], None),
        "keeps": (graph_model([relu, node("Dropout", ["a"], ["b"], ratio=0.5), node("Tanh", ["b"], ["y"])],
                              {"x": [1, 4]}, {"y": [1, 4]}), None, None),
    }
    argmax = node("ArgMax", ["e"], ["y"], axis=1)
    c["eliminate_nop_monotone_argmax"] = {
        "applies": (_int_output(graph_model([node("Exp", ["x"], ["e"]), argmax], {"x": [2, 5]}, {})),
                    ["ArgMax"], None),
        "keeps": (_int_output(graph_model([node("Neg", ["x"], ["e"]), argmax], {"x": [2, 5]}, {})), None, None),
    }
    pad = lambda pads: graph_model(  # noqa: E731
        [relu, node("Pad", ["a", "p"], ["b"]), node("Tanh", ["b"], ["y"])],
        {"x": [1, 2, 3, 3]}, {"y": None}, {"p": i64(*pads)})
    c["eliminate_nop_pad"] = {
        "applies": (pad([0] * 8), ["Relu", "Tanh"], None),
        "keeps": (pad([0, 0, 1, 1, 0, 0, 1, 1]), None, None),
    }
    tr = lambda perm: graph_model(  # noqa: E731
        [relu, node("Transpose", ["a"], ["b"], perm=perm), node("Tanh", ["b"], ["y"])],
        {"x": [1, 2, 3, 4]}, {"y": None})
    c["eliminate_nop_transpose"] = {"applies": (tr([0, 1, 2, 3]), ["Relu", "Tanh"], None),
                                    "keeps": (tr([0, 2, 3, 1]), None, None)}
    const = helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(f32(1, 4), "k"))
    c["extract_constant_to_initializer"] = {
        "applies": (graph_model([const, node("Add", ["x", "k"], ["y"])], {"x": [1, 4]}, {"y": [1, 4]}),
                    ["Add"], lambda out: initializer(out, "k").shape == (1, 4)),
        "keeps": (graph_model([node("Add", ["x", "k"], ["y"])], {"x": [1, 4]}, {"y": [1, 4]}, {"k": f32(1, 4)}),
                  None, None),
    }
    mm = lambda shape: graph_model(  # noqa: E731
        [node("MatMul", ["x", "w"], ["m"]), node("Add", ["m", "b"], ["y"])],
        {"x": shape}, {"y": None}, {"w": f32(4, 3), "b": f32(3)})
    c["fuse_matmul_add_bias_into_gemm"] = {"applies": (mm([2, 4]), ["MatMul", "Gemm"], None),  # MatMul left dead
                                           "keeps": (mm([2, 2, 4]), None, None)}
    c["fuse_add_bias_into_conv"] = {
        "applies": (graph_model([_conv("x", "w", "c"), node("Add", ["c", "b"], ["y"])], {"x": [1, 2, 5, 5]},
                                {"y": None}, {"w": f32(3, 2, 3, 3), "b": f32(1, 3, 1, 1)}), ["Squeeze", "Conv"], None),
        "keeps": (graph_model([_conv("x", "w", "c"), node("Add", ["c", "z"], ["y"])],
                              {"x": [1, 2, 5, 5], "z": [1, 3, 3, 3]}, {"y": None}, {"w": f32(3, 2, 3, 3)}),
                  None, None),
    }
    strided = lambda pads: graph_model(  # noqa: E731
        [_conv("x", "w", "y", kernel_shape=[3, 3], strides=[2, 2], pads=pads)],
        {"x": [1, 2, 8, 8]}, {"y": None}, {"w": f32(3, 2, 3, 3)})
    c["minus_redundant_pads"] = {
        # (4 - 1) * 2 + 3 = 9 rows are read: with one row on top no end row is needed.
        "applies": (strided([1, 1, 1, 1]), ["Conv"], lambda out: attr(out, "Conv", "pads") == [1, 1, 0, 0]),
        "keeps": (strided([0, 0, 1, 1]), None, lambda out: attr(out, "Conv", "pads") == [0, 0, 1, 1]),
    }
    cat = lambda axis, z: graph_model(  # noqa: E731
        [node("Concat", ["x", "x"], ["a"], axis=1), node("Concat", ["a", "z"], ["y"], axis=axis)],
        {"x": [1, 2, 2], "z": z}, {"y": None})
    c["fuse_consecutive_concats"] = {"applies": (cat(1, [1, 3, 2]), ["Concat"], None),
                                     "keeps": (cat(2, [1, 4, 3]), None, None)}
    sm = node("Softmax", ["x"], ["s"], axis=1)
    c["fuse_consecutive_log_softmax"] = {
        "applies": (graph_model([sm, node("Log", ["s"], ["y"])], {"x": [2, 5]}, {"y": [2, 5]}),
                    ["LogSoftmax", "Softmax"], None),  # the Softmax is left dead
        "keeps": (graph_model([sm, node("Log", ["s"], ["y"])], {"x": [2, 5]}, {"y": [2, 5], "s": [2, 5]}),
                  None, None),
    }
    red = lambda axes: graph_model(  # noqa: E731
        [node("ReduceSum", ["x"], ["r"], axes=[1], keepdims=0), node("Unsqueeze", ["r"], ["y"], axes=axes)],
        {"x": [2, 3, 4]}, {"y": None})
    c["fuse_consecutive_reduce_unsqueeze"] = {"applies": (red([1]), ["ReduceSum"], None),
                                              "keeps": (red([2]), None, None)}
    sq = node("Squeeze", ["x"], ["s"], axes=[0])
    c["fuse_consecutive_squeezes"] = {
        "applies": (graph_model([sq, node("Squeeze", ["s"], ["y"], axes=[0])], {"x": [1, 1, 4]}, {"y": None}),
                    ["Squeeze"], None),
        "keeps": (graph_model([sq, node("Relu", ["s"], ["y"])], {"x": [1, 1, 4]}, {"y": None}), None, None),
    }
    pc = lambda mode: graph_model(  # noqa: E731
        [node("Pad", ["x", "p"], ["q"], mode=mode), _conv("q", "w", "y")],
        {"x": [1, 2, 4, 4]}, {"y": None}, {"p": i64(0, 0, 1, 1, 0, 0, 1, 1), "w": f32(3, 2, 3, 3)})
    c["fuse_pad_into_conv"] = {"applies": (pc("constant"), ["Conv"], None), "keeps": (pc("reflect"), None, None)}
    c["fuse_transpose_into_gemm"] = {
        "applies": (graph_model([node("Transpose", ["b"], ["t"], perm=[1, 0]), node("Gemm", ["a", "t"], ["y"])],
                                {"a": [2, 3], "b": [4, 3]}, {"y": None}), ["Gemm"], None),
        "keeps": (graph_model([node("Relu", ["b"], ["t"]), node("Gemm", ["a", "t"], ["y"])],
                              {"a": [2, 3], "b": [3, 4]}, {"y": None}), None, None),
    }
    c["replace_matmul_by_mul"] = {
        "applies": (graph_model([node("MatMul", ["x", "w"], ["y"])], {"x": [1, 64, 1]}, {"y": None},
                                {"w": f32(1, 1, 1)}), ["Mul"],
                    lambda out: out.graph.node[0].name == "y_node_replaced" and out.graph.output[0].name == "y"),
        "keeps": (graph_model([node("MatMul", ["x", "w"], ["y"])], {"x": [1, 64, 1]}, {"y": None},
                              {"w": f32(1, 4)}), None, None),
    }
    c["turn_3d_to_4d"] = {
        "applies": (graph_model([node("ReduceMean", ["x"], ["r"], axes=[3], keepdims=0),
                                 node("Reshape", ["r", "s"], ["y"])],
                                {"x": [1, 3, 4, 5]}, {"y": None}, {"s": i64(1, 12, 1)}),
                    ["ReduceMean", "Reshape"], _turned_3d_to_4d),
        "keeps": (_int_output(graph_model([node("ArgMax", ["x"], ["y"], axis=3, keepdims=0)],
                                          {"x": [1, 3, 4, 5]}, {})), None, None),
    }

    # The system's own passes that the backend does not ask for.
    rr = lambda shape: graph_model(  # noqa: E731
        [node("Reshape", ["x", "s1"], ["a"]), node("Reshape", ["a", "s2"], ["y"])],
        {"x": [2, 12]}, {"y": None}, {"s1": i64(6, 4), "s2": i64(*shape)})
    c["fuse_two_reshape"] = {
        "applies": (rr([3, 8]), ["Reshape"], lambda out: "s1" not in [t.name for t in out.graph.initializer]),
        # A 0 copies a dimension that the first Reshape decides.
        "keeps": (rr([0, -1]), None, None),
    }
    rs = [node("Reshape", ["x", "s"], ["r"]), node("Relu", ["r"], ["y"])]
    c["swap_relu_reshape"] = {
        "applies": (graph_model(rs, {"x": [1, 2, 3, 4]}, {"y": None}, {"s": i64(1, 24)}), ["Relu", "Reshape"],
                    lambda out: recorded_shape(out, "y") == [1, 24]),
        "keeps": (graph_model(rs + [node("Sigmoid", ["r"], ["z"])], {"x": [1, 2, 3, 4]}, {"y": None, "z": None},
                              {"s": i64(1, 24)}), None, None),
    }
    tm = [node("Transpose", ["x"], ["t"], perm=[0, 2, 3, 1]), node("Reshape", ["t", "s"], ["r"]),
          node("MatMul", ["r", "w"], ["y"])]
    c["fuse_transpose_into_matmul"] = {
        "applies": (graph_model(tm, {"x": [1, 2, 3, 4]}, {"y": None}, {"s": i64(1, 24), "w": f32(24, 5)}),
                    ["Reshape", "MatMul"], None),
        "keeps": (graph_model(tm, {"x": [1, 2, 3, 4]}, {"y": None, "t": None},
                              {"s": i64(1, 24), "w": f32(24, 5)}), None, None),
    }
    mg = lambda c_: graph_model(  # noqa: E731
        [node("Mul", ["c", "x"], ["m"]), node("Gemm", ["m", "b", "bias"], ["y"])],
        {"x": [2, 4]}, {"y": None}, {"c": c_, "b": f32(4, 3), "bias": f32(3)})
    c["fuse_mul_into_gemm"] = {
        "applies": (mg(np.array([0.5], np.float32)), ["Gemm"],
                    lambda out: "c" not in [t.name for t in out.graph.initializer]),
        # A per-column factor would be lost: only a single factor moves onto B.
        "keeps": (mg(f32(4)), None, None),
    }
    cf = lambda op, axes, bias, extra=(): graph_model(  # noqa: E731
        [_conv("x", ["w", "b"] if bias else ["w"], "c"), node("Unsqueeze", ["k"], ["u"], axes=axes),
         node(op, ["c", "u"], ["y"])] + list(extra),
        {"x": [1, 2, 6, 6]}, {"y": None, **({"z": None} if extra else {})},
        {"w": f32(4, 2, 3, 3), "k": f32(4), **({"b": f32(4)} if bias else {})})
    c["fuse_mul_into_conv"] = {
        "applies": (cf("Mul", [1, 2], False), ["Conv"],
                    lambda out: [i for i in out.graph.node[0].input][2:] and "k" not in
                    [t.name for t in out.graph.initializer]),
        "keeps": (cf("Mul", [1, 2], False, [node("Relu", ["c"], ["z"])]), None, None),
    }
    c["fuse_add_into_conv"] = {
        "applies": (cf("Add", [1, 2], True), ["Conv"], None),
        # [1, 1, 4] broadcasts along the width, not per channel.
        "keeps": (cf("Add", [0, 1], True), None, None),
    }
    gc = lambda transB: graph_model(  # noqa: E731
        [node("Reshape", ["x", "s"], ["r"]), node("Gemm", ["r", "b", "bias"], ["y"], transB=transB),
         node("Softmax", ["y"], ["z"], axis=-1)],
        {"x": [1, 4, 3, 3]}, {"z": None},
        {"s": i64(1, 36), "b": f32(5, 36) if transB else f32(36, 5), "bias": f32(5)})
    c["replace_gemm_by_conv"] = {
        "applies": (gc(0), ["Conv", "Reshape", "Softmax"],
                    lambda out: out.graph.node[0].name == "replaceGemmByConv"
                    and attr(out, "Conv", "kernel_shape") == [3, 3]),
        "keeps": (gc(1), None, None),
    }
    grp = lambda group, w: graph_model(  # noqa: E731
        [_conv("x", "w", "y", group=group)], {"x": [1, 6, 5, 5]}, {"y": None}, {"w": w})
    c["replace_group_by_conv"] = {
        "applies": (grp(2, f32(4, 3, 3, 3)), ["Conv"],
                    lambda out: attr(out, "Conv", "group") == 1 and initializer(out, "w").shape == (4, 6, 3, 3)
                    and "deleted" not in [t.name for t in out.graph.initializer]),
        "keeps": (grp(6, f32(6, 1, 3, 3)), None, None),
    }
    pd = lambda mode: graph_model(  # noqa: E731
        [node("Pad", ["x", "p"], ["y"], mode=mode)], {"x": [1, 8, 10, 10]}, {"y": None},
        {"p": i64(0, 0, 1, 2, 0, 0, 3, 4)})
    c["replace_pad_by_conv"] = {
        "applies": (pd("constant"), ["Conv"],
                    lambda out: out.graph.node[0].name == "replace_y_node_By_Conv"
                    and attr(out, "Conv", "pads") == [1, 2, 3, 4]),
        "keeps": (pd("reflect"), None, None),
    }
    mc = lambda shape: graph_model(  # noqa: E731
        [node("Reshape", ["x", "s1"], ["r"]), node("MatMul", ["r", "b"], ["m"]),
         node("Reshape", ["m", "s2"], ["y"])],
        {"x": [1, 4, 3, 3]}, {"y": None}, {"s1": i64(1, 36), "b": f32(36, 5), "s2": i64(*shape)})
    c["replace_matmul_by_conv"] = {
        "applies": (mc([1, 5, 1, 1]), ["Conv"], lambda out: out.graph.node[0].name == "replaceMatmulByConv"),
        "keeps": (mc([1, 1, 5, 1]), None, None),
    }
    ts = lambda shape, perm: graph_model(  # noqa: E731
        [node("Transpose", ["x"], ["t"], perm=perm), node("Squeeze", ["t"], ["y"])], {"x": shape}, {"y": None})
    c["delete_transpose_squeeze"] = {
        "applies": (ts([1, 3, 1, 4], [0, 2, 1, 3]), ["Squeeze"], None),
        "keeps": (ts([1, 2, 3, 4], [0, 2, 3, 1]), None, None),
    }
    return c


def _int_output(m):
    """The model with its one output declared int64 (an ArgMax)."""
    y = [n for n in m.graph.node][-1].output[0]
    del m.graph.output[:]
    m.graph.output.append(helper.make_tensor_value_info(y, TensorProto.INT64, None))
    return onnx.shape_inference.infer_shapes(m)


def _turned_3d_to_4d(out):
    shape_input = next(n for n in out.graph.node if n.op_type == "Reshape").input[1]
    return (recorded_shape(out, "r") == [1, 3, 4, 1] and recorded_shape(out, "y") == [1, 12, 1, 1]
            and shape_input.startswith("szq_new_shape_") and list(initializer(out, shape_input)) == [1, 12, 1, 1]
            and "s" not in [t.name for t in out.graph.initializer])


CASES = _cases()


@pytest.mark.parametrize("name,case", [(n, k) for n in sorted(CASES) for k in ("applies", "keeps")])
def test_optimizer_pass_rewrites_only_where_the_result_stays(name, case):
    m, expected, check = CASES[name][case]
    r, out = optimize(m, [name])
    assert r["status"] == 0 and r["result"] == 1, r["error"]
    assert ops(out) == (expected or ops(m))
    if check:
        assert check(out)
    assert [o.name for o in out.graph.output] == [o.name for o in m.graph.output]
    assert_same_outputs(m, out, squeeze_trailing=(name == "turn_3d_to_4d"))


def test_every_backend_pass_and_every_own_pass_has_its_fixtures():
    table = P.optimizer_pass_names()
    own = {"fuse_two_reshape", "swap_relu_reshape", "fuse_transpose_into_matmul", "fuse_mul_into_gemm",
           "replace_pad_by_conv", "replace_gemm_by_conv", "replace_group_by_conv", "replace_matmul_by_conv",
           "fuse_mul_into_conv", "fuse_add_into_conv", "replace_matmul_by_mul", "turn_3d_to_4d",
           "delete_transpose_squeeze", "minus_redundant_pads"}
    assert own | {table[i] for i in BACKEND_INDEXES} == set(CASES)


def test_turn_3d_to_4d_counts_negative_axes_on_the_right_form():
    # A Gather with a scalar index takes the 4-D data to 3-D: axis -1 is the
    # data's last axis, 3. A Softmax behind a Reshape to 3-D keeps its axis
    # on the 3-D form, which the trailing 1 leaves in place: 2.
    m = graph_model([node("Gather", ["x", "i"], ["g"], axis=-1), node("Relu", ["g"], ["y"]),
                     node("Reshape", ["x", "s"], ["r"]), node("Softmax", ["r"], ["z"], axis=-1)],
                    {"x": [1, 2, 3, 4]}, {"y": None, "z": None}, {"i": np.array(2, np.int64), "s": i64(1, 6, 4)})
    r, out = optimize(m, ["turn_3d_to_4d"])
    assert r["status"] == 0
    assert attr(out, "Gather", "axis") == 3 and attr(out, "Softmax", "axis") == 2
    assert recorded_shape(out, "g") == [1, 2, 3, 1] and recorded_shape(out, "z") == [1, 6, 4, 1]
    assert_same_outputs(m, out, squeeze_trailing=True)


def test_backend_list_over_an_exported_network():
    torch = pytest.importorskip("torch")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 8, 3, stride=2, padding=1)
            self.bn = torch.nn.BatchNorm2d(8)
            self.fc = torch.nn.Linear(8 * 4 * 4, 10)
            self.proj = torch.nn.Parameter(torch.randn(1, 1, 1))

        def forward(self, x):
            x = torch.relu(self.bn(self.conv(x)))
            x = torch.flatten(x, 1)
            y = torch.log_softmax(self.fc(x), dim=1)
            return y, torch.matmul(y.unsqueeze(2), self.proj)

    torch.manual_seed(0)
    net = Net().eval()
    torch.onnx.export(net, torch.randn(1, 3, 8, 8), "net.onnx", opset_version=11, dynamo=False,
                      input_names=["x"], output_names=["y", "z"])
    m = onnx.shape_inference.infer_shapes(onnx.load("net.onnx"))
    table = P.optimizer_pass_names()
    r, out = optimize(m, [table[i] for i in BACKEND_INDEXES])
    assert r["status"] == 0 and r["result"] == 1
    # (4 - 1) * 2 + 3 = 9 of the 10 padded rows are read: the end pads go.
    assert attr(out, "Conv", "pads") == [1, 1, 0, 0]
    assert "MatMul" not in ops(out) and "Mul" in ops(out)
    assert_same_outputs(m, out, squeeze_trailing=True)


def test_optimizer_errors_end_the_compilation_with_their_reason():
    m = graph_model([node("Relu", ["x"], ["y"])], {"x": [1, 4]}, {"y": None})
    r, _ = optimize(m, ["eliminate_identity", "no_such_pass"])
    assert r["status"] == 1
    assert r["error"].startswith("Assertion failure, reason: Meet error when doing ONNX optimization, reason: ")
    assert r["error"].endswith("pass no_such_pass is unknown..")

    # A Conv whose input has no recorded shape.
    g = helper.make_graph([_conv("x", "w", "y", pads=[1, 1, 1, 1])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, None)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(f32(3, 2, 3, 3), "w")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 11)])
    m.ir_version = 7
    r, _ = optimize(m, ["minus_redundant_pads"])
    assert r["status"] == 1
    assert 'Node: "y_node" has empty input shape value, please fill in output shape of previous node' in r["error"]

    # A constant of two dimensions behind a Conv.
    m = graph_model([_conv("x", "w", "c"), node("Unsqueeze", ["k"], ["u"], axes=[0]), node("Add", ["c", "u"], ["y"])],
                    {"x": [1, 2, 6, 6]}, {"y": None}, {"w": f32(4, 2, 3, 3), "k": f32(4, 1)})
    r, _ = optimize(m, ["fuse_add_into_conv"])
    assert r["status"] == 1 and "modify_conv: Assertion `add_iter->sizes().size() == 1` failed" in r["error"]


def test_an_empty_list_leaves_the_module_and_a_list_that_matches_nothing_still_changes_it():
    m = graph_model([node("Relu", ["x"], ["y"])], {"x": [1, 4]}, {"y": None})
    r, out = optimize(m, [])
    assert r["status"] == 0 and r["result"] == 0
    r, out = optimize(m, ["eliminate_identity", "eliminate_identity"])
    assert r["status"] == 0 and r["result"] == 1 and ops(out) == ["Relu"]


# ---------------------------------------------------------------- the unlisted passes near their limits
def _limit_cases():
    """(pass, model, op types afterwards or None for 'unchanged'): matches
    that would change the result are declined; matches whose nodes stand
    apart in the node list destroy the right ones."""
    c = {}
    gemm = lambda order=None, extra=(), **kw: graph_model(  # noqa: E731
        [n for n in ([node("Reshape", ["x", "s"], ["r"])] + list(extra)
                     + [node("Gemm", ["r", "b", "bias"], ["y"], **kw)])],
        {"x": [1, 4, 3, 3]}, {"y": None, **({"z": None} if extra else {})},
        {"s": i64(1, 36), "b": f32(36, 5), "bias": f32(5)})
    c["gemm_alpha"] = ("replace_gemm_by_conv", gemm(alpha=2.0), None)
    c["gemm_beta"] = ("replace_gemm_by_conv", gemm(beta=0.5), None)
    c["gemm_flatten_read_twice"] = ("replace_gemm_by_conv", gemm(extra=[node("Relu", ["r"], ["z"])]), None)
    c["gemm_apart_from_its_reshape"] = (
        "replace_gemm_by_conv", gemm(extra=[node("Sigmoid", ["x"], ["z"])]), ["Conv", "Sigmoid", "Reshape"])

    pad = lambda p, value=None, mode="constant": graph_model(  # noqa: E731
        [node("Pad", ["x", "p"] + (["v"] if value is not None else []), ["y"], mode=mode)],
        {"x": [1, 3, 4, 4]}, {"y": None},
        {"p": i64(*p), **({"v": np.array(value, np.float32)} if value is not None else {})})
    hw = [0, 0, 1, 2, 0, 0, 2, 1]
    c["pad_zero_value"] = ("replace_pad_by_conv", pad(hw, 0.0), ["Conv"])
    c["pad_other_value"] = ("replace_pad_by_conv", pad(hw, 1.5), None)
    c["pad_edge_mode"] = ("replace_pad_by_conv", pad(hw, mode="edge"), None)
    c["pad_channels"] = ("replace_pad_by_conv", pad([0, 1, 1, 1, 0, 0, 1, 1]), None)
    c["pad_negative"] = ("replace_pad_by_conv", pad([0, 0, -1, 1, 0, 0, 1, 1]), None)

    conv_op = lambda op, bias, order, share=False: graph_model(  # noqa: E731
        [{"conv": _conv("x", ["w", "b"] if bias else ["w"], "c"),
          "k": node("Unsqueeze", ["k"], ["u"], axes=[1, 2]),
          "op": node(op, ["c", "u"], ["y"]),
          "other": node("Mul", ["u", "u"], ["z"])}[part] for part in order],
        {"x": [1, 2, 6, 6]}, {"y": None, **({"z": None} if share else {})},
        {"w": f32(4, 2, 3, 3), "k": f32(4), **({"b": f32(4)} if bias else {})})
    c["add_constant_apart"] = ("fuse_add_into_conv", conv_op("Add", False, ["k", "conv", "op"]), ["Conv"])
    c["mul_with_bias"] = ("fuse_mul_into_conv", conv_op("Mul", True, ["conv", "k", "op"]), ["Conv"])
    c["mul_constant_read_twice"] = ("fuse_mul_into_conv", conv_op("Mul", True, ["conv", "k", "op", "other"], True),
                                    ["Conv", "Unsqueeze", "Mul"])

    mg = graph_model([node("Mul", ["c", "x"], ["m"]), node("Gemm", ["m", "b", "bias"], ["y"]),
                      node("Relu", ["m"], ["z"])],
                     {"x": [2, 4]}, {"y": None, "z": None},
                     {"c": np.array([0.5], np.float32), "b": f32(4, 3), "bias": f32(3)})
    c["gemm_mul_read_twice"] = ("fuse_mul_into_gemm", mg, None)

    grouped = lambda op, w, extra=(): graph_model(  # noqa: E731
        [node(op, ["x", "w"], ["y"], group=2)] + list(extra),
        {"x": [1, 4, 5, 5]}, {"y": None, **({"z": None} if extra else {})}, {"w": w})
    c["group_weight_shared"] = ("replace_group_by_conv",
                                grouped("Conv", f32(4, 2, 3, 3), [node("Conv", ["x", "w"], ["z"], group=2)]), None)
    c["group_transposed"] = ("replace_group_by_conv", grouped("ConvTranspose", f32(4, 2, 3, 3)), None)

    ts = lambda perm, outputs, axes=None: graph_model(  # noqa: E731
        [node("Transpose", ["x"], ["t"], perm=perm)] + ([node("Squeeze", ["t"], ["y"], axes=axes)] if axes else []),
        {"x": [1, 3, 1, 4]}, outputs)
    c["transpose_identity"] = ("delete_transpose_squeeze", ts([0, 1, 2, 3], {"y": None}, [2]), ["Squeeze"])
    c["transpose_squeeze_with_axes"] = ("delete_transpose_squeeze", ts([0, 2, 1, 3], {"y": None}, [1]), None)
    c["transpose_to_an_output"] = ("delete_transpose_squeeze", ts([0, 2, 1, 3], {"t": None}), None)

    c["reshape_is_an_output"] = ("swap_relu_reshape", graph_model(
        [node("Reshape", ["x", "s"], ["r"]), node("Relu", ["r"], ["y"])],
        {"x": [1, 2, 3, 4]}, {"y": None, "r": None}, {"s": i64(1, 24)}), None)
    return c


LIMIT_CASES = _limit_cases()


@pytest.mark.parametrize("case", sorted(LIMIT_CASES))
def test_unlisted_passes_keep_the_result_near_their_limits(case):
    name, m, expected = LIMIT_CASES[case]
    r, out = optimize(m, [name])
    assert r["status"] == 0 and r["result"] == 1, r["error"]
    assert ops(out) == (expected or ops(m))
    assert [o.name for o in out.graph.output] == [o.name for o in m.graph.output]
    assert_same_outputs(m, out)
