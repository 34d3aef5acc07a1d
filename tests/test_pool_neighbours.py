"""Pools beside the operators that users' models put next to them, at opset
12, built for every chip, float and int8: each builds and both host runs
(the compiled model's and the quantisation simulator's) compute what ONNX
Runtime computes. Each of these built and then gave another function on
some road."""

import os
import sys
import types

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402
import node_cases_road as road  # noqa: E402

RNG = np.random.default_rng(11)

# How far an int8 host run may be from ONNX Runtime's float outputs, and
# from the other host run, in quantisation steps of the output: the input's
# and each operator's own rounding (the NPU's average rounds its own way), a
# step of an average read twice (by a MaxPool and an Add) is some of the
# output's finer steps. Before their mending these cases were 20 to 72
# steps off.
NEAR_FLOAT = 4.0


def _model(nodes, x, inits=()):
    g = helper.make_graph(nodes, "pools", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m, x


def _n(op, inputs, output, **attrs):
    return helper.make_node(op, inputs, [output], name=output + "_n", **attrs)


def _x(*shape, shift=0.0):
    return (RNG.standard_normal(shape) + shift).astype(np.float32)


def _pool(op, x, **attrs):
    return _model([_n(op, ["x"], "y", **attrs)], x)


def _avg(src, dst, k=2, s=2, **attrs):
    return _n("AveragePool", [src], dst, kernel_shape=[k, k], strides=[s, s], **attrs)


def _residual(join, maxpool):
    """a = AveragePool(x); y = a + MaxPool(a) or a - MaxPool(a)."""
    pool = _n("MaxPool", ["a"], "m", kernel_shape=[3, 3], pads=[1, 1, 1, 1], **maxpool)
    inputs = ["m", "a"] if join == "Add" else ["a", "m"]
    return _model([_avg("x", "a"), pool, _n(join, inputs, "y")], _x(1, 4, 8, 8))


def _pad_maxpool(amounts, value=None, shift=-3.0, before=None, **attrs):
    """y = MaxPool(Pad(f(x - 3))): values below 0 where f is the identity."""
    inits = [numpy_helper.from_array(np.array(amounts, np.int64), "amounts"),
             numpy_helper.from_array(np.array(shift, np.float32), "shift")]
    ins = ["s", "amounts"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array(value, np.float32), "value"))
        ins.append("value")
    nodes = [_n("Add", ["x", "shift"], "s")]
    if before:
        nodes.append(_n(before, ["s"], "b"))
        ins[0] = "b"
    nodes += [_n("Pad", ins, "p"), _n("MaxPool", ["p"], "y", **dict({"kernel_shape": [3, 3], "strides": [2, 2]},
                                                                    **attrs))]
    return _model(nodes, _x(1, 4, 9, 9, shift=0.0) * 0.5, inits)


X12 = _x(1, 4, 12, 9)
X8 = _x(1, 8, 9, 9)

# name: case. What each did before:
CASES = {
    # the compiled run gave [1, 4, 7, 6] where ONNX Runtime gives [1, 4, 6, 6]:
    # a last window that starts past the input was kept
    "averagepool_valid_ceil": _pool("AveragePool", X12, kernel_shape=[1, 4], strides=[2, 1], auto_pad="VALID",
                                    ceil_mode=1),
    "maxpool_valid_ceil": _pool("MaxPool", X12, kernel_shape=[1, 4], strides=[2, 1], auto_pad="VALID", ceil_mode=1),
    "maxpool_valid_ceil_3_by_2": _pool("MaxPool", X12, kernel_shape=[3, 3], strides=[2, 2], auto_pad="VALID",
                                       ceil_mode=1),
    # its neighbours that were right: explicit zero pads, VALID without ceil_mode
    "averagepool_zero_pads_ceil": _pool("AveragePool", X12, kernel_shape=[1, 4], strides=[2, 1],
                                        pads=[0, 0, 0, 0], ceil_mode=1),
    "maxpool_valid": _pool("MaxPool", X12, kernel_shape=[1, 4], strides=[2, 1], auto_pad="VALID"),
    # int8, the compiled run divided a last window past the end by the
    # kernel's 5 where ONNX divides by the 3 inside the padded plane
    "averagepool_count_pads_ceil": _pool("AveragePool", X8, kernel_shape=[1, 5], strides=[1, 3], ceil_mode=1,
                                         count_include_pad=1),
    "averagepool_count_pads_ceil_end_pad": _pool("AveragePool", X8, kernel_shape=[1, 5], strides=[1, 3],
                                                 ceil_mode=1, count_include_pad=1, pads=[0, 0, 0, 1]),
    "averagepool_count_pads_ceil_valid": _pool("AveragePool", X8, kernel_shape=[1, 5], strides=[1, 3], ceil_mode=1,
                                               count_include_pad=1, auto_pad="VALID"),
    "averagepool_ceil": _pool("AveragePool", X8, kernel_shape=[1, 5], strides=[1, 3], ceil_mode=1),
    # float and int8, the compiled run (int8 the simulator too) divided the
    # one window of a VALID 2 x 2 average of a 1 x 1 plane by its one value
    # where ONNX Runtime divides by the kernel's 4
    "globalaveragepool_then_valid_averagepool_counting_pads": _model(
        [_n("GlobalAveragePool", ["x"], "g"),
         _n("AveragePool", ["g"], "y", kernel_shape=[2, 2], strides=[2, 2], auto_pad="VALID", count_include_pad=1)],
        _x(1, 2, 5, 5)),
    # int8, the compiled run wrote the second average in the first one's
    # quantisation where its table holds another (16 of 16 values off)
    "averagepool_of_averagepool": _model([_avg("x", "a"), _avg("a", "y")], _x(1, 4, 8, 8)),
    "averagepool_of_reducemean": _model([_n("ReduceMean", ["x"], "a", axes=[3], keepdims=1),
                                         _n("AveragePool", ["a"], "y", kernel_shape=[2, 1], strides=[2, 1])],
                                        _x(1, 4, 8, 8)),
    "reducemean_of_averagepool": _model([_avg("x", "a"), _n("ReduceMean", ["a"], "y", axes=[2, 3])],
                                        _x(1, 4, 8, 8)),
    "averagepool_of_transposed_averagepool": _model(
        [_avg("x", "a"), _n("Transpose", ["a"], "t", perm=[0, 1, 3, 2]), _avg("t", "y")], _x(1, 4, 8, 8)),
    "averagepool_of_padded_averagepool": _model(
        [_avg("x", "a"), _n("Pad", ["a", "amounts"], "p"), _avg("p", "y")], _x(1, 4, 8, 8),
        [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "amounts")]),
    "averagepool_of_sliced_averagepool": _model(
        [_avg("x", "a"), _n("Slice", ["a", "starts", "ends", "axes"], "s"), _avg("s", "y")], _x(1, 4, 8, 8),
        [numpy_helper.from_array(np.array(v, np.int64), k) for k, v in
         (("starts", [1, 0]), ("ends", [4, 4]), ("axes", [1, 2]))]),
    "globalaveragepool_of_averagepool": _model([_avg("x", "a"), _n("GlobalAveragePool", ["a"], "y")],
                                               _x(1, 4, 8, 8)),
    "add_of_maxpool_of_averagepool": _residual("Add", {}),
    "sub_of_maxpool_of_averagepool": _residual("Sub", {}),
    "add_of_strided_maxpool_of_averagepool": _model(
        [_avg("x", "a"), _n("MaxPool", ["a"], "m", kernel_shape=[2, 2], strides=[2, 2]), _avg("x", "b", k=4, s=4),
         _n("Add", ["m", "b"], "y")], _x(1, 4, 8, 8)),
    # the neighbour that was right: a Relu between the averages
    "averagepool_of_relu_of_averagepool": _model([_avg("x", "a"), _n("Relu", ["a"], "r"), _avg("r", "y")],
                                                 _x(1, 4, 8, 8)),
    # the Pad's zeros were taken into the pool's own padding, which a max
    # pool skips: both host runs gave the largest real value of a window of
    # negative values, ONNX Runtime the padded 0
    "maxpool_of_zero_pad_of_negative_values": _pad_maxpool([0, 0, 2, 0, 0, 0, 1, 1]),
    "maxpool_of_zero_pad_of_values_of_both_signs": _pad_maxpool([0, 0, 1, 1, 0, 0, 1, 1], shift=0.0, value=0.0),
    "maxpool_of_zero_pad_ceil": _pad_maxpool([0, 0, 1, 1, 0, 0, 1, 1], ceil_mode=1),
    # its neighbours: values known to be 0 or more fold, a -inf Pad is the
    # pool's own padding, a Pad of another value stays
    "maxpool_of_zero_pad_of_relu": _pad_maxpool([0, 0, 2, 0, 0, 0, 1, 1], shift=-0.2, before="Relu"),
    "maxpool_of_zero_pad_of_sigmoid": _pad_maxpool([0, 0, 1, 1, 0, 0, 1, 1], before="Sigmoid"),
    "maxpool_of_minus_inf_pad": _pad_maxpool([0, 0, 1, 1, 0, 0, 1, 1], value=-np.inf),
    "maxpool_of_pad_of_minus_one": _pad_maxpool([0, 0, 1, 1, 0, 0, 1, 1], value=-1.0),
    # a move keeps its input's sign: a Transpose of negative values, a Pad
    # of -1 on values known never to be negative, then a zero Pad folded
    # into the pool, gave the largest negative value of a border window
    "maxpool_of_zero_pad_of_transposed_negative_values": _model(
        [_n("Transpose", ["x"], "t", perm=[0, 1, 3, 2]), _n("Pad", ["t", "amounts"], "p"),
         _n("MaxPool", ["p"], "y", kernel_shape=[3, 3], strides=[2, 2])], _x(1, 4, 9, 7, shift=-3.0),
        [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "amounts")]),
    "maxpool_of_zero_pad_of_minus_one_pad_of_relu": _model(
        [_n("Relu", ["x"], "r"), _n("Pad", ["r", "twice", "minus_one"], "m"), _n("Pad", ["m", "amounts"], "p"),
         _n("MaxPool", ["p"], "y", kernel_shape=[3, 3], strides=[2, 2])], _x(1, 4, 7, 7),
        [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "amounts"),
         numpy_helper.from_array(np.array([0, 0, 2, 2, 0, 0, 2, 2], np.int64), "twice"),
         numpy_helper.from_array(np.array(-1.0, np.float32), "minus_one")]),
    "maxpool_of_edge_pad": _model(
        [_n("Pad", ["x", "amounts"], "p", mode="edge"), _n("MaxPool", ["p"], "y", kernel_shape=[3, 3], strides=[2, 2])],
        _x(1, 4, 9, 9, shift=-3.0), [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "amounts")]),
    # an edge Pad past the kernel was folded at the default level: the
    # build ended "failed unexpectedly", ONNX Runtime refusing the pool
    "maxpool_of_edge_pad_past_the_kernel": _model(
        [_n("Pad", ["x", "amounts"], "p", mode="edge"), _n("MaxPool", ["p"], "y", kernel_shape=[3, 3], strides=[2, 2])],
        _x(1, 4, 9, 9, shift=-3.0), [numpy_helper.from_array(np.array([0, 0, 3, 3, 0, 0, 3, 3], np.int64), "amounts")]),
    # float, the compiled run divided a window whose kernel reaches past
    # the padded input (one window, by the rounding of the output size
    # towards 0) by the positions inside, where ONNX Runtime counts the whole
    # kernel (twice its values); with ceil_mode it counts the padded input
    "averagepool_kernel_past_the_input_count_pads": _pool("AveragePool", _x(1, 8, 5, 1), kernel_shape=[2, 2],
                                                          strides=[1, 2], count_include_pad=1),
    "averagepool_kernel_past_the_input_count_pads_strides_2": _pool(
        "AveragePool", _x(1, 8, 5, 1), kernel_shape=[2, 2], strides=[2, 2], pads=[1, 0, 0, 0], count_include_pad=1),
    "averagepool_kernel_past_the_input_count_pads_ceil": _pool(
        "AveragePool", _x(1, 8, 5, 1), kernel_shape=[2, 2], strides=[2, 2], pads=[1, 0, 1, 0], count_include_pad=1,
        ceil_mode=1),
    "averagepool_kernel_past_the_input": _pool("AveragePool", _x(1, 8, 5, 1), kernel_shape=[2, 2], strides=[1, 2]),
    "maxpool_kernel_past_the_input": _pool("MaxPool", _x(1, 8, 5, 1, shift=-3.0), kernel_shape=[2, 3],
                                           strides=[1, 3], pads=[0, 1, 0, 0]),
    # SAME padding with ceil_mode 1: the pads came from onnx's count of one
    # window too many (a pad of 1 on the axis of a kernel of 1, which ONNX
    # Runtime refused in the simulator's layer; int8, the calibration
    # failed); then an activation of the input beside it
    "averagepool_same_upper_ceil_count_pads_kernel_1": _model(
        [_n("AveragePool", ["x"], "p", kernel_shape=[3, 1], strides=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1,
            count_include_pad=1), _n("Relu", ["p"], "y")], _x(1, 2, 8, 6)),
    # its neighbours: the odd unit at the start (SAME_LOWER) that was right;
    # without ceil_mode; convolutions of SAME padding, a kernel of 1 and
    # stride 2 (its padding below 0 is none)
    "averagepool_same_lower_ceil_count_pads_kernel_1": _pool("AveragePool", _x(1, 2, 8, 6), kernel_shape=[3, 1],
                                                             strides=[2, 2], auto_pad="SAME_LOWER", ceil_mode=1,
                                                             count_include_pad=1),
    "maxpool_same_upper_ceil": _pool("MaxPool", _x(1, 2, 7, 5, shift=-2.0), kernel_shape=[2, 1], strides=[2, 2],
                                     auto_pad="SAME_UPPER", ceil_mode=1),
    "averagepool_same_upper_ceil_kernel_past_the_input": _pool("AveragePool", _x(1, 2, 3, 5), kernel_shape=[5, 2],
                                                               strides=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1),
    "averagepool_same_upper_count_pads": _pool("AveragePool", _x(1, 2, 8, 7), kernel_shape=[3, 2], strides=[2, 2],
                                               auto_pad="SAME_UPPER", count_include_pad=1),
    # a stride so far past the kernel that the first window starts inside
    # the input (ONNX Runtime reads from there): a Slice of the input
    "averagepool_same_lower_ceil_count_pads_first_window_inside": _model(
        [_n("AveragePool", ["x"], "p", kernel_shape=[1, 1], strides=[4, 4], auto_pad="SAME_LOWER", ceil_mode=1,
            count_include_pad=1), _n("Relu", ["p"], "y")], _x(1, 2, 8, 8)),
    # pools behind a pool whose settling changes its count of windows: the
    # explicit pads of the SAME pool behind a ceil_mode pool that drops its
    # last window came from onnx's count of that window (a row of output
    # too few; the load refused a MatMul behind it as ONNX Runtime
    # refuses the settled model); two settled pools in a row, each kind
    "maxpool_ceil_dropping_its_window_then_same_upper_maxpool": _model(
        [_n("MaxPool", ["x"], "p", kernel_shape=[1, 4], strides=[2, 2], ceil_mode=1),
         _avg("p", "a", k=2, s=1),
         _n("MaxPool", ["a"], "y", kernel_shape=[5, 5], strides=[2, 2], auto_pad="SAME_UPPER")],
        _x(1, 3, 12, 9, shift=-1.0)),
    "averagepool_same_upper_ceil_then_maxpool_same_upper_ceil": _model(
        [_n("AveragePool", ["x"], "p", kernel_shape=[2, 1], strides=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1),
         _n("MaxPool", ["p"], "y", kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1)],
        _x(1, 2, 13, 11)),
    "maxpool_same_upper_ceil_then_averagepool_ceil_dropping_its_window": _model(
        [_n("MaxPool", ["x"], "p", kernel_shape=[2, 2], strides=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1),
         _n("AveragePool", ["p"], "y", kernel_shape=[1, 3], strides=[2, 2], ceil_mode=1)],
        _x(1, 2, 11, 9)),
    "conv_same_upper_kernel_1_stride_2": _model(
        [_n("Conv", ["x", "w"], "y", kernel_shape=[1, 1], strides=[2, 2], auto_pad="SAME_UPPER")], _x(1, 2, 8, 6),
        [numpy_helper.from_array(RNG.standard_normal((3, 2, 1, 1)).astype(np.float32), "w")]),
    "conv_same_lower_kernel_3_stride_2": _model(
        [_n("Conv", ["x", "w"], "y", kernel_shape=[3, 1], strides=[2, 2], auto_pad="SAME_LOWER")], _x(1, 2, 7, 6),
        [numpy_helper.from_array(RNG.standard_normal((3, 2, 3, 1)).astype(np.float32), "w")]),
}


def _far(got, want, step):
    """The greatest difference of two outputs in steps (inf where their
    sizes differ)."""
    got = np.asarray(got, np.float64)
    if got.size != np.size(want):
        return np.inf
    got = got.reshape(np.shape(want))
    worst = float(np.max(np.abs(got - want))) if got.size else 0.0
    return worst / step if step else worst


def host_run_faults(name, model, x, platform, work):
    """What differs from ONNX Runtime in the builds of ``model`` for
    ``platform``: float (where the chip builds float), both host runs
    "match"; int8, both host runs within NEAR_FLOAT steps of each other and
    of ONNX Runtime's float outputs."""
    bad = []
    outputs = sweep._reference(model, [x])
    assert outputs is not None, name
    case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], outputs)])
    if platform not in sweep.INT8_ONLY:
        row = road.run_case(case, work, platform)
        if row["result"] != "match" or row["simulator"] != "match":
            bad.append("float {}: {} {} / {} {}".format(name, row["result"], row.get("why", "")[:160],
                                                        row.get("simulator"), row.get("simulator_why", "")[:120]))
    runs = {}
    row = road.run_case_int8(case, work, platform, float_first=False, runs_out=runs)
    if row["result"] not in ("match", "compiled-vs-simulated", "far-from-qdq"):
        return bad + ["int8 {}: {} {}".format(name, row["result"], row.get("why", "")[:200])]
    # The two runs agree, and compute the model's function, within the
    # rounding of a few operators.
    # An average of many values has a finer step than its input's,
    # whose rounding it still carries: the larger of the two counts.
    step = max(row["steps"][0], float(x.max() - x.min()) / 255)
    apart = _far(runs["compiler"][0], runs["simulator"][0], step)
    if apart > NEAR_FLOAT:
        bad.append("int8 {}: the two runs {:.3g} steps apart".format(name, apart))
    for which in ("compiler", "simulator"):
        far = _far(runs[which][0], outputs[0], step)
        if far > NEAR_FLOAT:
            bad.append("int8 {} {}: {:.3g} steps from ONNX Runtime's float outputs".format(name, which, far))
    return bad


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_pools_beside_their_neighbours_compute_as_onnx_runtime(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in CASES.items():
        bad += host_run_faults(name, model, x, platform, str(tmp_path))
    assert not bad, "\n".join(bad)


# A tensor of more than 5 dimensions, which no NPU's memory layout holds, is
# refused at the build naming the layer that computes it (on Lite and v2 the
# refusal named the internal copy "y_cxSecondary"); its 5-D neighbour builds.
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_six_dimensional_tensor_is_refused_naming_its_layer(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for axes, refused in (([0, 5], True), ([1, 3], True), ([4], False)):
        model, x = _model([_n("Unsqueeze", ["x"], "y", axes=axes)], _x(1, 2, 3, 4))
        case = types.SimpleNamespace(name="unsqueeze", model=model, data_sets=[([x], sweep._reference(model, [x]))])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            row = road.run_case_int8(case, str(tmp_path), platform, float_first=False) if int8 else \
                road.run_case(case, str(tmp_path), platform)
            if refused:
                # named by the layer the model holds (a rewrite may have
                # made it a Reshape of that name)
                ok = row["result"] == "refused" and "y_n" in row["why"] and "'y' of 6 dimensions" in row["why"]
            else:
                ok = row["result"] == "match"
            if not ok:
                bad.append("{} {} {}: {} {}".format(axes, "int8" if int8 else "float", row["result"],
                                                    row.get("why", "")[:200], "refused" if refused else ""))
    assert not bad, "\n".join(bad)


# A pool whose kernel reaches past its padded input (plane 1 wide here) by
# less than a stride gets a window that does not: the kernel shrinks to
# the plane, or, for an average counting the pads without ceil_mode, the
# end pad grows to the kernel. Past by a stride or more (no window at all),
# dilated, or within the plane, it stays.
@pytest.mark.parametrize("op, attrs, want", [
    ("MaxPool", dict(kernel_shape=[2, 2], strides=[1, 2]), ([2, 1], [0, 0, 0, 0])),
    ("AveragePool", dict(kernel_shape=[2, 2], strides=[1, 2]), ([2, 1], [0, 0, 0, 0])),
    ("AveragePool", dict(kernel_shape=[2, 2], strides=[1, 2], count_include_pad=1), ([2, 2], [0, 0, 0, 1])),
    ("AveragePool", dict(kernel_shape=[2, 3], strides=[1, 2], pads=[0, 1, 0, 0], count_include_pad=1),
     ([2, 3], [0, 1, 0, 1])),
    ("AveragePool", dict(kernel_shape=[2, 2], strides=[1, 2], count_include_pad=1, ceil_mode=1),
     ([2, 1], [0, 0, 0, 0])),
    ("MaxPool", dict(kernel_shape=[2, 2], strides=[1, 1]), ([2, 2], None)),
    ("MaxPool", dict(kernel_shape=[2, 3], strides=[1, 2]), ([2, 3], None)),
    ("MaxPool", dict(kernel_shape=[2, 2], strides=[1, 2], dilations=[1, 2]), ([2, 2], None)),
    ("MaxPool", dict(kernel_shape=[2, 1], strides=[1, 2]), ([2, 1], None)),
    # VALID, as zero pads
    ("AveragePool", dict(kernel_shape=[2, 2], strides=[1, 2], auto_pad="VALID", count_include_pad=1),
     ([2, 2], [0, 0, 0, 1])),
    ("MaxPool", dict(kernel_shape=[2, 2], strides=[1, 2], auto_pad="VALID"), ([2, 1], [0, 0, 0, 0])),
    ("MaxPool", dict(kernel_shape=[2, 1], strides=[1, 2], auto_pad="VALID"), ([2, 1], None)),
])
def test_a_kernel_past_its_padded_input_is_given_a_window_that_is_not(op, attrs, want):
    from qelv.api.net_graph import IRGraph

    graph = helper.make_graph([helper.make_node(op, ["x"], ["y"], **attrs)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 5, 1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    node = IRGraph(model).model.graph.node[0]
    got = {a.name: helper.get_attribute_value(a) for a in node.attribute}
    assert (list(got["kernel_shape"]), list(got["pads"]) if "pads" in got else None) == want


def _wide_kernel_pools():
    """Pools whose kernel is wider than the input along one axis or both
    (a plane of 1 x 1, as a global pool gives it), of every padding mode,
    ``ceil_mode`` and ``count_include_pad``: those ONNX Runtime runs."""
    rng = np.random.default_rng(5)
    for op in ("AveragePool", "MaxPool"):
        for auto_pad in ("VALID", "SAME_UPPER", "SAME_LOWER", "NOTSET"):
            for count in ((0, 1) if op == "AveragePool" else (None,)):
                for ceil in (0, 1):
                    for shape, kernel, strides in (((1, 2, 1, 1), [2, 2], [2, 2]), ((1, 3, 1, 5), [2, 2], [2, 2]),
                                                   ((1, 3, 4, 1), [3, 2], [1, 3])):
                        attrs = dict(kernel_shape=kernel, strides=strides, auto_pad=auto_pad, ceil_mode=ceil)
                        if count is not None:
                            attrs["count_include_pad"] = count
                        model, x = _pool(op, rng.standard_normal(shape).astype(np.float32), **attrs)
                        if _ort_or_none(model, x) is not None:
                            yield "{} {} {}".format(op, shape, attrs), model, x


# A VALID average counting the pads of a kernel wider than its input (the
# average of a GlobalAveragePool's output by a 2 x 2 kernel) divided by the
# input's elements, not the kernel's (-0.97 where ONNX Runtime gives -0.24).
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_kernel_wider_than_its_input_pools_as_onnx_runtime(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, model, x in _wide_kernel_pools():
        bad += host_run_faults(name, model, x, platform, str(tmp_path))
    assert not bad, "\n".join(bad)


def _ort_or_none(model, x):
    import onnxruntime as ort
    from conftest import ort_options, ort_session

    options = ort_options()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.log_severity_level = 4
    try:
        return ort_session(model.SerializeToString(), options).run(None, {"x": x})[0]
    except (ort.capi.onnxruntime_pybind11_state.Fail, ort.capi.onnxruntime_pybind11_state.RuntimeException,
            ort.capi.onnxruntime_pybind11_state.InvalidArgument):
        return None  # ONNX Runtime refuses the pool


def _one_pool(op, shape, attrs):
    graph = helper.make_graph([helper.make_node(op, ["x"], ["y"], name="pool", **attrs)], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model


def _explicit_forms(op, shape, attrs):
    """Every pool of explicit pads below the kernel, both roundings, of
    the attributes ``attrs`` otherwise."""
    kernel = attrs["kernel_shape"]
    base = {k: v for k, v in attrs.items() if k not in ("auto_pad", "ceil_mode")}
    for ceil in (0, 1):
        for pads in np.ndindex(*(list(kernel) * 2)):
            yield _one_pool(op, shape, dict(base, pads=list(pads), ceil_mode=ceil))


def _same_pools():
    """(op, input shape, attributes): SAME_UPPER and SAME_LOWER beside
    ceil_mode 0 and 1, kernels of 1 and wider than the input, strides up to
    past the kernel, dilations, averages counting the padding or not."""
    rows = []
    for op, auto_pad, ceil, extra in (
            [(op, a, c, {}) for op in ("MaxPool", "AveragePool") for a in ("SAME_UPPER", "SAME_LOWER")
             for c in (0, 1)]
            + [("AveragePool", a, c, {"count_include_pad": 1}) for a in ("SAME_UPPER", "SAME_LOWER") for c in (0, 1)]
            + [("MaxPool", a, c, {"dilations": [1, 2]}) for a in ("SAME_UPPER", "SAME_LOWER") for c in (0, 1)]):
        for (kh, sh, h), kw, sw, w in ((hs, kw, sw, w) for hs in ((3, 2, 8), (1, 1, 3)) for kw in (1, 2, 3, 7)
                                       for sw in (1, 2, 3) for w in (1, 5, 6)):
            rows.append((op, [1, 2, h, w], dict(extra, kernel_shape=[kh, kw], strides=[sh, sw], auto_pad=auto_pad,
                                                ceil_mode=ceil)))
    return rows


# Each pool of SAME padding that ONNX Runtime runs becomes, in the graph
# the rules and the compiler take, explicit pads below the kernel that
# compute what ONNX Runtime computes, in its shape; or, where no explicit
# pads do (a stride so far past the kernel that the first window starts
# inside the input), it is refused naming the layer. Before, with ceil_mode
# 1 the pads were taken from onnx's count of one window too many: a pad
# reaching past a kernel of 1, which ONNX Runtime refused in the
# simulator's layer, and one more row or column than ONNX Runtime's.
def test_same_padding_becomes_pads_that_compute_as_onnx_runtime():
    from qelv.api.graph_refiner import GraphRefiner
    from qelv.api.net_graph import IRGraph
    from qelv.api.qelv_log import QELVError

    rng = np.random.default_rng(5)
    bad, settled, refused = [], 0, 0
    for op, shape, attrs in _same_pools():
        x = rng.standard_normal(shape).astype(np.float32)
        model = _one_pool(op, shape, attrs)
        want = _ort_or_none(model, x)
        if want is None:
            continue  # ONNX Runtime refuses it: no reference
        row = "{} {} {}".format(op, shape, attrs)
        try:
            ir = IRGraph(model)
            GraphRefiner(ir, {}, None, None).correct_ops({})
        except QELVError as err:
            refused += 1
            if "'pool'" not in str(err):
                bad.append("{}: refused not naming the layer: {}".format(row, err))
            elif any(_same(_ort_or_none(m, x), want) for m in _explicit_forms(op, shape, attrs)):
                bad.append("{}: refused where explicit pads compute it".format(row))
            continue
        node = next(n for n in ir.model.graph.node if n.op_type == op)
        got = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        pads = list(got.get("pads", []))
        n = len(attrs["kernel_shape"])
        if got.get("auto_pad", b"NOTSET") not in (b"NOTSET", b"") or len(pads) != 2 * n or \
                any(pads[k] >= attrs["kernel_shape"][k] or pads[k + n] >= attrs["kernel_shape"][k] for k in range(n)):
            bad.append("{}: settled to {}".format(row, got))
            continue
        out = _ort_or_none(ir.model, x)
        inferred = _dims_of_output(ir.model)
        if not _same(out, want) or inferred != list(want.shape):
            bad.append("{}: pads {} ceil_mode {} give {} (inferred {}) where ONNX Runtime gives {}".format(
                row, pads, got.get("ceil_mode"), None if out is None else out.shape, inferred, want.shape))
        settled += 1
    assert not bad, "\n".join(bad[:40]) + "\n{} of {}".format(len(bad), settled + refused)
    assert settled > 300


def _same(got, want):
    return got is not None and got.shape == want.shape and np.allclose(got, want, atol=1e-6)


def _dims_of_output(model):
    return [d.dim_value for d in model.graph.output[0].type.tensor_type.shape.dim]


# The refusal of SAME padding beside the neighbour that settles: a dilated
# kernel whose end padding would be below 0 (ONNX Runtime counts one window
# less than no end padding gives).
@pytest.mark.parametrize("attrs, shape, refused", [
    (dict(kernel_shape=[1, 2], strides=[1, 3], dilations=[1, 2], auto_pad="SAME_UPPER"), [1, 1, 1, 6],
     "end padding below 0"),
    (dict(kernel_shape=[1, 2], strides=[1, 3], dilations=[1, 2], auto_pad="SAME_UPPER"), [1, 1, 1, 7], None),
])
def test_same_padding_that_no_explicit_pads_hold_is_refused_naming_the_pool(attrs, shape, refused):
    from qelv.api.net_graph import IRGraph
    from qelv.api.qelv_log import QELVError

    model = _one_pool("MaxPool", shape, attrs)
    if refused is None:
        node = IRGraph(model).model.graph.node[0]
        assert {a.name: helper.get_attribute_value(a) for a in node.attribute}["auto_pad"] == b"NOTSET"
        return
    with pytest.raises(QELVError) as err:
        IRGraph(model)
    assert "MaxPool 'pool'" in str(err.value) and refused in str(err.value)


# A stride so far past the kernel that the padding (below 0) starts the first
# window inside the input: ONNX Runtime (and onnx's reference) run such a
# pool where it is dilated or an average counting the padding with
# ceil_mode 1, reading from there on; it was refused (and, before, its
# padding clamped to 0 read from the first element). The graph now reads a
# Slice of the input from that element on, with explicit pads. Beside them
# the neighbours whose first window starts at the input's start.
@pytest.mark.parametrize("op, attrs, shape, cropped", [
    ("MaxPool", dict(kernel_shape=[1, 1], strides=[3, 3], dilations=[2, 2], auto_pad="SAME_UPPER"), [1, 2, 6, 6],
     True),
    ("MaxPool", dict(kernel_shape=[1, 1], strides=[3, 3], dilations=[2, 2], auto_pad="SAME_LOWER"), [1, 2, 6, 6],
     False),
    ("MaxPool", dict(kernel_shape=[1, 1], strides=[3, 4], dilations=[2, 2], auto_pad="SAME_UPPER", ceil_mode=1),
     [1, 2, 6, 8], True),
    ("AveragePool", dict(kernel_shape=[1, 1], strides=[4, 4], auto_pad="SAME_LOWER", ceil_mode=1,
                         count_include_pad=1), [1, 2, 8, 8], True),
    ("AveragePool", dict(kernel_shape=[1, 2], strides=[1, 5], auto_pad="SAME_UPPER", ceil_mode=1,
                         count_include_pad=1), [1, 2, 3, 10], True),
    ("AveragePool", dict(kernel_shape=[1, 2], strides=[1, 5], auto_pad="SAME_UPPER", ceil_mode=1,
                         count_include_pad=1), [1, 2, 3, 11], False),
])
def test_same_padding_whose_first_window_starts_inside_the_input_reads_from_there(op, attrs, shape, cropped):
    from qelv.api.net_graph import IRGraph

    x = np.random.default_rng(9).standard_normal(shape).astype(np.float32)
    model = _one_pool(op, shape, attrs)
    want = _ort_or_none(model, x)
    assert want is not None
    ir = IRGraph(model)
    ops = [n.op_type for n in ir.model.graph.node]
    assert ops == (["Slice", op] if cropped else [op])
    assert _same(_ort_or_none(ir.model, x), want)
    assert _dims_of_output(ir.model) == list(want.shape)
