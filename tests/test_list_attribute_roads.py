"""One-operator models at opset 12 whose list attributes take values beside
the defaults, built for every chip, float and int8 where the chip takes
them: each builds and both host runs (the compiled model's and the
quantisation simulator's) compute what ONNX Runtime computes. Found by a
sweep of list attributes: these built and then failed or computed another
function."""

import os
import sys
import types

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402
import node_cases_road as road  # noqa: E402

RNG = np.random.default_rng(3)


def _model(op, x, attrs, inits=()):
    node = helper.make_node(op, ["x"] + [t.name for t in inits], ["y"], **attrs)
    g = helper.make_graph([node], op.lower(), [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _w(shape):
    return numpy_helper.from_array(RNG.standard_normal(shape).astype(np.float32), "w")


def _resize(x, scales, **attrs):
    return _model("Resize", x, attrs, [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                                       numpy_helper.from_array(np.array(scales, np.float32), "scales")])


X9 = RNG.standard_normal((1, 4, 9, 9)).astype(np.float32)
X6 = RNG.standard_normal((1, 2, 6, 6)).astype(np.float32)
X5 = RNG.standard_normal((1, 4, 5, 5)).astype(np.float32)
X8 = RNG.standard_normal((1, 2, 8, 8)).astype(np.float32)
X69 = RNG.standard_normal((1, 3, 6, 9)).astype(np.float32)
PADS = numpy_helper.from_array(np.array([1, 0, 0, 0, 1, 0, 0, 0], np.int64), "pads")

# name: (model, input). What each did before, on every chip:
CASES = {
    # the host run refused: "the interpreter takes one dilation for both axes, not [3, 2]"
    "conv_dilations_3_2": (_model("Conv", X9, {"dilations": [3, 2]}, [_w((3, 4, 3, 3))]), X9),
    "grouped_conv_dilations_2_1": (_model("Conv", X9, {"dilations": [2, 1], "group": 2}, [_w((4, 2, 3, 3))]), X9),
    # zq1530: the host run refused; the other chips refused at build
    "conv_transpose_dilations_2_1": (_model("ConvTranspose", X6, {"dilations": [2, 1]}, [_w((2, 3, 3, 3))]), X6),
    # int8: refused at build ("has 2 scales, which match none of its
    # reader's channel axes") or computed by the scales of other channels
    "conv_transpose_group_2": (_model("ConvTranspose", X9, {"group": 2}, [_w((4, 1, 3, 3))]), X9),
    "conv_transpose_group_2_of_3_channels": (_model("ConvTranspose", X5, {"group": 2}, [_w((4, 3, 3, 3))]), X5),
    # the host run refused: "Pad: the batch axis is not padded"
    "pad_batch_constant": (_model("Pad", X6, {}, [PADS]), X6),
    "pad_batch_edge": (_model("Pad", X6, {"mode": "edge"}, [PADS]), X6),
    # the compiled run gave 0, 0, 0
    "log_softmax_axis_minus_2": (_model("LogSoftmax", np.zeros((1, 3), np.float32), {"axis": -2}),
                                 RNG.standard_normal((1, 3)).astype(np.float32)),
    # Resize by scales whose product with the input's dims are whole numbers
    "resize_linear_2_and_0.5": (_resize(X6, [1, 1, 2, 0.5], mode="linear"), X6),
    "resize_pytorch_half_pixel_0.75": (_resize(X8, [1, 1, 0.75, 0.75], mode="linear",
                                               coordinate_transformation_mode="pytorch_half_pixel"), X8),
    "resize_nearest_1.25": (_resize(X8, [1, 1, 1.25, 1.25], mode="nearest"), X8),
    # a float linear Resize by 2 (made a ConvTranspose) was off by up to half
    # a value at its borders
    "resize_linear_by_2": (_resize(X6, [1, 1, 2, 2], mode="linear"), X6),
    "resize_linear_by_2_asymmetric": (_resize(X6, [1, 1, 2, 2], mode="linear",
                                              coordinate_transformation_mode="asymmetric"), X6),
    # the host run refused tf_half_pixel_for_nn that the NPU's form takes
    "resize_nearest_tf_half_pixel_for_nn": (_resize(X8, [1, 1, 2, 2], mode="nearest",
                                                    coordinate_transformation_mode="tf_half_pixel_for_nn"), X8),
    "resize_nearest_tf_half_pixel_for_nn_floor": (_resize(X8, [1, 1, 1.5, 0.5], mode="nearest", nearest_mode="floor",
                                                          coordinate_transformation_mode="tf_half_pixel_for_nn"), X8),
    "resize_nearest_tf_half_pixel_for_nn_floor_by_2": (
        _resize(X8, [1, 1, 2, 2], mode="nearest", nearest_mode="floor",
                coordinate_transformation_mode="tf_half_pixel_for_nn"), X8),
    # float: made a ConvTranspose copying 2 x 2 blocks, which these modes do
    # not read (off by whole values); Lite and v2 took them on the NPU,
    # whose tasks copy the same blocks
    "resize_nearest_half_pixel_floor_by_2": (_resize(X8, [1, 1, 2, 2], mode="nearest", nearest_mode="floor"), X8),
    "resize_nearest_asymmetric_ceil_by_2": (_resize(X8, [1, 1, 2, 2], mode="nearest", nearest_mode="ceil",
                                                    coordinate_transformation_mode="asymmetric"), X8),
}

# Resize by scales that make no whole number of an axis: the NPU and both
# host runs resize by the ratio of the dims, ONNX by the scale. The compiled
# run gave another function than the simulator and ONNX Runtime (203 of 216
# values off for the first); the build refuses them, naming the layer and
# its scales.
REFUSED = {
    "resize_linear_2_and_0.5_of_9": _resize(X69, [1, 1, 2, 0.5], mode="linear"),
    "resize_pytorch_half_pixel_0.75_of_6": _resize(X6, [1, 1, 0.75, 0.75], mode="linear",
                                                   coordinate_transformation_mode="pytorch_half_pixel"),
    "resize_nearest_1.25_of_6": _resize(X6, [1, 1, 1.25, 1.25], mode="nearest"),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_resize_by_scales_that_make_no_whole_axis_is_refused_naming_it(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = {"resize_linear_2_and_0.5_of_9": X69}
    for name, model in REFUSED.items():
        inputs = [x.get(name, X6)]
        outputs = sweep._reference(model, inputs)
        case = types.SimpleNamespace(name=name, model=model, data_sets=[(inputs, outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            row = road.run_case_int8(case, str(tmp_path), platform, float_first=False) if int8 else \
                road.run_case(case, str(tmp_path), platform)
            assert row["result"] == "refused" and row["named"], (name, row)
            assert "Resize_y" in row["why"] and "has scales" in row["why"], row["why"]


# align_corners reads the input at x (d - 1) / (out - 1), from the dims
# alone: the same scales of 1.25 on 6 values that the refusal above trips
# for half_pixel build there, and compute as ONNX Runtime on both host runs.
ALIGNED = {"resize_linear_align_corners_1.25_of_6": _resize(
    X6, [1, 1, 1.25, 1.25], mode="linear", coordinate_transformation_mode="align_corners")}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_resize_of_align_corners_by_scales_that_make_no_whole_axis_builds(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name, model in ALIGNED.items():
        outputs = sweep._reference(model, [X6])
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([X6], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            if int8:
                row = road.run_case_int8(case, str(tmp_path), platform, float_first=False)
                assert row["result"] == "match", (name, row)
            else:
                row = road.run_case(case, str(tmp_path), platform)
                assert row["result"] == "match" and row["simulator"] == "match", (name, row)


# A nearest Resize of tf_half_pixel_for_nn by 2 with nearest_mode ceil or
# round_prefer_ceil reads input o // 2 + 1 (clamped) for output o: no NPU
# copies those pixels and the CPU's kernel does not take the mode. It built
# on Lite and v2 (their NPUs copied blocks o // 2) and the host run stopped
# at it; the build refuses it on every chip, naming its output and the mode.
# Its floor and round_prefer_floor neighbours by 2 are among CASES.
REFUSED_MODES = {
    "resize_nearest_tf_half_pixel_for_nn_{}_by_2".format(m): _resize(
        X8, [1, 1, 2, 2], mode="nearest", nearest_mode=m, coordinate_transformation_mode="tf_half_pixel_for_nn")
    for m in ("ceil", "round_prefer_ceil")}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_resize_of_modes_no_target_computes_is_refused_at_the_build_naming_it(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name, model in REFUSED_MODES.items():
        outputs = sweep._reference(model, [X8])
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([X8], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            row = road.run_case_int8(case, str(tmp_path), platform, float_first=False) if int8 else \
                road.run_case(case, str(tmp_path), platform)
            assert row["result"] == "refused" and row["named"], (name, int8, row)
            assert "'y'" in row["why"] and "tf_half_pixel_for_nn" in row["why"], row["why"]


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_list_attributes_build_and_both_host_runs_compute_as_onnx_runtime(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in CASES.items():
        outputs = sweep._reference(model, [x])
        assert outputs is not None, name
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            if int8:
                row = road.run_case_int8(case, str(tmp_path), platform, float_first=False)
                ok = row["result"] == "match"
            else:
                row = road.run_case(case, str(tmp_path), platform)
                ok = row["result"] == "match" and row["simulator"] == "match"
            if not ok:
                bad.append("{} {}: {} {} {}".format("int8" if int8 else "float", name, row["result"],
                                                    row.get("why", "")[:200], row.get("simulator_why", "")[:120]))
    assert not bad, "\n".join(bad)


XD = RNG.standard_normal((1, 4, 10, 12)).astype(np.float32)
XW = RNG.standard_normal((1, 2, 10, 36)).astype(np.float32)


def _depthwise(dilations):
    return _model("Conv", XD, {"dilations": dilations, "group": 4}, [_w((4, 1, 3, 3))]), XD


def _conv(dilations):
    return _model("Conv", XW, {"dilations": dilations}, [_w((3, 2, 3, 3))]), XW


def _with_relu(model):
    """``model``'s one layer followed by a Relu of the model's output."""
    import copy

    m = copy.deepcopy(model)
    m.graph.node[0].output[0] = "c"
    m.graph.node.append(helper.make_node("Relu", ["c"], ["y"]))
    return m


# Dilations that differ per axis run on the host as their common divisor
# over a spread kernel, which must fit the kernel side the host run's
# kernels take (depthwise 8, others 31). Beyond it, on a layer the NPU runs,
# the build returned 0 and the compiled host run stopped ("dilations [1, 4]
# of kernel [3, 3] make a kernel of [3, 9] ..."); on the CPU it was refused
# at the build. Now both roads refuse it naming the layer, its dilations and
# the spread kernel against the side; equal dilations and spread kernels
# within the side build and compute as ONNX Runtime on both host runs.
# name: (model, input, the refusal's words, or None where it builds)
DILATIONS = {
    "depthwise_dilations_1_4": (*_depthwise([1, 4]), "dilations [1, 4] of kernel [3, 3] make a kernel of [3, 9] "
                                                     "for the interpreter, whose kernels take sides up to 8"),
    "conv_dilations_1_16": (*_conv([1, 16]), "dilations [1, 16] of kernel [3, 3] make a kernel of [3, 33] "
                                             "for the interpreter, whose kernels take sides up to 31"),
    "conv_transpose_dilations_1_16": (
        _model("ConvTranspose", XW[:, :, :4, :4], {"dilations": [1, 16]}, [_w((2, 3, 3, 3))]), XW[:, :, :4, :4],
        "dilations [1, 16] of kernel [3, 3] make a kernel of [3, 33] for the interpreter, whose kernels take "
        "sides up to 31"),
    # The same convolutions fused with the Relu after them: the fused
    # layer's convolution part is what the host run computes.
    "conv_relu_dilations_1_16": (_with_relu(_conv([1, 16])[0]), XW, "dilations [1, 16] of kernel [3, 3] make a kernel "
                                                                    "of [3, 33] for the interpreter, whose kernels "
                                                                    "take sides up to 31"),
    "depthwise_relu_dilations_1_4": (_with_relu(_depthwise([1, 4])[0]), XD, "dilations [1, 4] of kernel [3, 3] make "
                                                                           "a kernel of [3, 9] for the interpreter"),
    "conv_relu_dilations_2_1": (_with_relu(_conv([2, 1])[0]), XW, None),
    "depthwise_dilations_4_4": (*_depthwise([4, 4]), None),
    "depthwise_dilations_2_1": (*_depthwise([2, 1]), None),
    "conv_dilations_4_4": (*_conv([4, 4]), None),
    "conv_dilations_2_1": (*_conv([2, 1]), None),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_dilations_whose_spread_kernel_the_host_run_cannot_take_are_refused_on_every_road(
        platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x, refusal) in DILATIONS.items():
        outputs = sweep._reference(model, [x])
        assert outputs is not None, name
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            row = road.run_case_int8(case, str(tmp_path), platform, float_first=False) if int8 else \
                road.run_case(case, str(tmp_path), platform)
            if refusal:
                layer = '"{0}:{0}_y"'.format(model.graph.node[0].op_type)
                if len(model.graph.node) > 1:
                    layer = "(a part of the fused"
                ok = row["result"] == "refused" and row["named"] and layer in row["why"] and refusal in row["why"]
            else:
                ok = row["result"] == "match" and (int8 or row["simulator"] == "match")
            if not ok:
                bad.append("{} {}: {} {} {}".format("int8" if int8 else "float", name, row["result"],
                                                    row.get("why", "")[:300], row.get("simulator_why", "")[:120]))
    assert not bad, "\n".join(bad)


# Dilations that differ per axis beside pads the kernel derives: the
# output_shape of a ConvTranspose (with auto_pad too), each axis from its
# own dilation; explicit pads of the same layers beside them. Both host runs
# compute as ONNX Runtime. (A Conv of auto_pad SAME beside dilations is
# refused at the build: ONNX Runtime, which folds the constants, takes no
# dilations there.)
XS = RNG.standard_normal((1, 2, 9, 11)).astype(np.float32)
XT = RNG.standard_normal((1, 2, 5, 6)).astype(np.float32)
DERIVED_PADS = {
    "conv_dilations_1_3_pads": _model("Conv", XS, {"dilations": [1, 3], "pads": [1, 3, 1, 3]}, [_w((3, 2, 3, 3))]),
    "conv_transpose_dilations_1_3_output_shape": _model(
        "ConvTranspose", XT, {"dilations": [1, 3], "strides": [2, 2], "output_shape": [9, 14]}, [_w((2, 3, 3, 3))]),
    "conv_transpose_dilations_3_1_output_shape_same_upper": _model(
        "ConvTranspose", XT, {"dilations": [3, 1], "strides": [2, 2], "output_shape": [10, 12],
                              "auto_pad": "SAME_UPPER"}, [_w((2, 3, 3, 3))]),
    "conv_transpose_dilations_1_3_pads": _model(
        "ConvTranspose", XT, {"dilations": [1, 3], "strides": [2, 2], "pads": [1, 2, 1, 2]}, [_w((2, 3, 3, 3))]),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_pads_derived_beside_dilations_that_differ_per_axis_compute_as_onnx_runtime(platform, tmp_path,
                                                                                    monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, model in DERIVED_PADS.items():
        x = XT if "transpose" in name else XS
        outputs = sweep._reference(model, [x])
        assert outputs is not None, name
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            if int8:
                row = road.run_case_int8(case, str(tmp_path), platform, float_first=False)
                ok = row["result"] == "match"
            else:
                row = road.run_case(case, str(tmp_path), platform)
                ok = row["result"] == "match" and row["simulator"] == "match"
            if not ok:
                bad.append("{} {}: {} {} {}".format("int8" if int8 else "float", name, row["result"],
                                                    row.get("why", "")[:200], row.get("simulator_why", "")[:120]))
    assert not bad, "\n".join(bad)


XP = RNG.standard_normal((1, 3, 9, 10)).astype(np.float32)


def _maxpool(**attrs):
    return _model("MaxPool", XP, dict({"kernel_shape": [3, 3]}, **attrs)), XP


# No pooling unit and no kernel of the host run pools a dilated window: a
# dilated MaxPool is refused at the build on every chip, float and int8,
# naming the layer and its dilations. Were one emitted to the NPU, the build
# would return 0, the board would pool the dense window and the compiled
# host run would stop at it ("the interpreter does not support dilations
# [2, 2]"). Each dilated row must be refused so, or compute as ONNX Runtime
# on both host runs; the same pools without dilations build and compute as
# ONNX Runtime on both.
# name: (model, input, the dilations, or None for a dense window)
MAXPOOL_DILATIONS = {
    "maxpool_dilations_2_2": (*_maxpool(dilations=[2, 2]), [2, 2]),
    "maxpool_dilations_2_1": (*_maxpool(dilations=[2, 1]), [2, 1]),
    "maxpool_dilations_2_2_pads_strides": (
        *_maxpool(dilations=[2, 2], pads=[1, 2, 1, 2], strides=[2, 2]), [2, 2]),
    "maxpool_dilations_2_1_pads_strides_ceil": (
        *_maxpool(dilations=[2, 1], pads=[1, 0, 1, 0], strides=[2, 1], ceil_mode=1), [2, 1]),
    "maxpool": (*_maxpool(), None),
    "maxpool_pads_strides": (*_maxpool(pads=[1, 1, 1, 1], strides=[2, 2]), None),
    "maxpool_dilations_1_1": (*_maxpool(dilations=[1, 1]), None),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_dilated_maxpool_is_refused_naming_it_or_computed_on_both_host_runs(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x, dilations) in MAXPOOL_DILATIONS.items():
        outputs = sweep._reference(model, [x])
        assert outputs is not None, name
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], outputs)])
        for int8 in (False, True):
            if not int8 and platform in sweep.INT8_ONLY:
                continue
            row = road.run_case_int8(case, str(tmp_path), platform, float_first=False) if int8 else \
                road.run_case(case, str(tmp_path), platform)
            matched = row["result"] == "match" and (int8 or row["simulator"] == "match")
            refused = dilations is not None and row["result"] == "refused" and row["named"] and \
                "MaxPool:MaxPool_y" in row["why"] and "dilations {}".format(dilations) in row["why"]
            if not (matched or refused):
                bad.append("{} {}: {} {} {}".format("int8" if int8 else "float", name, row["result"],
                                                    row.get("why", "")[:300], row.get("simulator_why", "")[:120]))
    assert not bad, "\n".join(bad)
