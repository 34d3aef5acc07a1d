"""The Caffe layer modules one by one: the attributes, output shapes and node
types they give for a layer, and the parameter table."""

import math

import pytest
from google.protobuf import text_format
from onnx import TensorProto

from qelv.base.convertor.caffe.proto import caffe_pb2
from qelv.base.convertor.caffe.src import caffe_layer_table as table
from qelv.base.convertor.caffe.src.OPs import (
    Add, Argmax, BatchNorm, Conv, ConvTranspose, Crop, Div, Dropout, Eltwise, Flatten, Gemm, HardSigmoid,
    LpNormalization, LRN, MatrixMultiplication, Pooling, ReduceL2, ReLU, Resize, Reverse, ROIPooling, Sigmoid,
    Softmax, Tile, UnPooling, Upsample, cxActivation,
)


def layer(text="", type="X", name="l"):
    return text_format.Parse('name: "%s" type: "%s" %s' % (name, type, text), caffe_pb2.LayerParameter())


def node(create, lay, shapes, *extra, outname=("y",)):
    return create(lay, "n", ["x"] * len(shapes), list(outname), shapes, *extra)


CONV = [
    ("k3s2p1", "num_output: 64 kernel_size: 3 stride: 2 pad: 1", [1, 3, 224, 224],
     dict(dilations=[1, 1], group=1, kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2]), [1, 64, 112, 112]),
    ("no_pad_rounds_down", "num_output: 64 kernel_size: 3 stride: 2", [1, 3, 224, 224], None, [1, 64, 111, 111]),
    ("pad_hw", "num_output: 1 kernel_size: 1 pad_h: 1 pad_w: 2", [1, 1, 4, 4], {"pads": [1, 2, 1, 2]}, [1, 1, 6, 8]),
    ("pad_0_wins", "num_output: 1 kernel_size: 1 pad: 0 pad_h: 3", [1, 1, 4, 4], {"pads": [0, 0, 0, 0]}, None),
    ("kernel_h_wins", "num_output: 1 kernel_size: 3 kernel_h: 5 stride: 1", [1, 1, 9, 9],
     {"kernel_shape": [5, 0]}, None),
    ("dilation_per_axis", "num_output: 1 kernel_size: 3 dilation: 2 dilation: 3 pad: 2", [1, 1, 32, 32],
     {"dilations": [2, 3]}, [1, 1, 32, 30]),
    ("two_values_per_axis", "num_output: 1 kernel_size: 3 kernel_size: 1 pad: 1 pad: 0 stride: 2 stride: 1",
     [1, 1, 8, 8], {"kernel_shape": [3, 1], "pads": [1, 0, 1, 0], "strides": [2, 1]}, [1, 1, 4, 8]),
    ("empty_output_truncates_to_0", "num_output: 1 kernel_size: 5 stride: 2", [1, 1, 2, 2], None, [1, 1, 0, 0]),
]


@pytest.mark.parametrize("case, params, shape, attrs, out", CONV, ids=[c[0] for c in CONV])
def test_convolution(case, params, shape, attrs, out):
    lay = layer("convolution_param { %s }" % params, "Convolution")
    d = Conv.getConvAttri(lay)
    assert list(d) == ["dilations", "group", "kernel_shape", "pads", "strides"]
    for k, v in (attrs or {}).items():
        assert d[k] == v
    if out:
        n = node(Conv.createConv, lay, [shape])
        assert n.op_type == "Conv" and n.outputs_shape == [out] and n.dict == d


def test_convolution_depthwise_group_and_stride_zero():
    assert Conv.getConvAttri(layer("convolution_param { num_output: 32 }", "ConvolutionDepthwise"))["group"] == 32
    assert Conv.getConvAttri(layer("convolution_param { num_output: 32 }", "convolutiondepthwise"))["group"] == 1
    lay = layer("convolution_param { num_output: 1 kernel_size: 1 stride_h: 2 }", "Convolution")
    assert Conv.getConvAttri(lay)["strides"] == [2, 0]
    with pytest.raises(ZeroDivisionError):
        Conv.getConvOutShape([[1, 1, 4, 4]], lay, Conv.getConvAttri(lay))


@pytest.mark.parametrize("params, shape, out", [
    ("num_output: 8 kernel_size: 4 stride: 2 pad: 1", [1, 16, 10, 10], [1, 8, 20, 20]),
    ("num_output: 8 kernel_size: 3 stride_h: 2 stride_w: 3", [1, 16, 5, 5], [1, 8, 11, 15]),
    ("num_output: 8 kernel_size: 3 stride_h: 2", [1, 16, 5, 5], [1, 8, 11, 3]),
    ("num_output: 8 kernel_size: 3 dilation: 2", [1, 16, 5, 5], [1, 8, 9, 9]),
    ("num_output: 8 kernel_size: 1 pad: 1 group: 2", [2, 99, 1, 1], [2, 8, -1, -1]),
])
def test_deconvolution(params, shape, out):
    n = node(ConvTranspose.createConvTranspose, layer("convolution_param { %s }" % params, "Deconvolution"), [shape])
    assert n.op_type == "ConvTranspose" and n.outputs_shape == [out]


@pytest.mark.parametrize("params, torch_args", [
    ("kernel_h: 3 kernel_w: 5 stride_h: 2 stride_w: 3 pad_h: 1 pad_w: 2", dict(kernel_size=(3, 5), stride=(2, 3),
                                                                            padding=(1, 2))),
    ("kernel_h: 5 kernel_w: 2 stride_h: 1 stride_w: 2 pad_h: 2", dict(kernel_size=(5, 2), stride=(1, 2),
                                                                       padding=(2, 0))),
    ("kernel_h: 1 kernel_w: 4 stride: 2 dilation: 2", dict(kernel_size=(1, 4), stride=2, dilation=2)),
], ids=["3x5", "5x2", "1x4_dilated"])
def test_deconvolution_of_unequal_sides_has_pytorchs_shape(params, torch_args):
    # Rows and columns each take their own kernel side, stride and pad.
    import torch

    shape = [1, 6, 5, 7]
    n = node(ConvTranspose.createConvTranspose,
             layer("convolution_param { num_output: 4 %s }" % params, "Deconvolution"), [shape])
    want = torch.nn.ConvTranspose2d(6, 4, **torch_args)(torch.zeros(shape)).shape
    assert n.outputs_shape == [list(want)]


POOL = [
    ("ceil_end_pad", "kernel_size: 3 stride: 2", [1, 16, 14, 14], True, "MaxPool", [1, 16, 7, 7], [0, 0, 1, 1]),
    ("floor", "kernel_size: 3 stride: 2", [1, 16, 14, 14], False, "MaxPool", [1, 16, 6, 6], [0, 0, 0, 0]),
    ("exact", "kernel_size: 2 stride: 2", [1, 16, 14, 14], True, "MaxPool", [1, 16, 7, 7], [0, 0, 0, 0]),
    ("ceil_with_pad", "kernel_size: 3 stride: 2 pad: 1", [1, 16, 14, 14], True, "MaxPool", [1, 16, 8, 8],
     [1, 1, 2, 2]),
    # The last window would start inside the padding: Caffe drops it.
    ("last_window_in_pad", "kernel_size: 2 stride: 2 pad: 1", [1, 3, 5, 5], True, "MaxPool", [1, 3, 3, 3],
     [1, 1, 1, 1]),
    ("average", "pool: AVE kernel_size: 3 stride: 2 pad: 1", [1, 16, 14, 14], True, "AveragePool", [1, 16, 8, 8],
     [1, 1, 2, 2]),
    ("global", "pool: AVE global_pooling: true", [1, 512, 7, 7], True, "GlobalAveragePool", [1, 512, 1, 1], None),
    ("global_with_kernel", "global_pooling: true kernel_size: 3", [1, 8, 7, 7], True, "GlobalMaxPool",
     [1, 8, 5, 5], None),
    ("stride_hw", "kernel_size: 1 stride_h: 2 stride_w: 3", [1, 1, 7, 7], False, "MaxPool", [1, 1, 4, 3],
     [0, 0, 0, 0]),
    ("stride_h_alone_ignored", "kernel_size: 1 stride_h: 2", [1, 1, 7, 7], False, "MaxPool", [1, 1, 7, 7],
     [0, 0, 0, 0]),
]


@pytest.mark.parametrize("case, params, shape, ceil, op, out, pads", POOL, ids=[c[0] for c in POOL])
def test_pooling(case, params, shape, ceil, op, out, pads):
    n = node(Pooling.createPooling, layer("pooling_param { %s }" % params, "Pooling"), [shape], ceil)
    assert n.op_type == op and n.outputs_shape == [out]
    if pads is None:
        assert n.dict == {}
    else:
        assert n.dict["pads"] == pads and "ceil_mode" not in n.dict
        assert list(n.dict) == (["kernel_shape", "strides", "pads"] + (["count_include_pad"] if op == "AveragePool"
                                                                       else []))


def test_pooling_indices_conflict_and_method():
    lay = layer("pooling_param { kernel_size: 2 stride: 2 }", "Pooling")
    assert node(Pooling.createPooling, lay, [[1, 2, 4, 4]], outname=("y", "i")).outputs_shape == [[1, 2, 2, 2]] * 2
    assert len(node(Pooling.createPooling, lay, [[1, 2, 4, 4]], outname=("a", "b", "c")).outputs_shape) == 1
    with pytest.raises(ValueError, match=r"Pooling Layer: p pad\[1\] is conflicted with pad_h\[0\],pad_w\[1\]"):
        Pooling.getPoolingAttri(layer("pooling_param { pad: 1 pad_w: 1 }", "Pooling", "p"), True)
    with pytest.raises(ValueError, match="pooling method 2"):
        node(Pooling.createPooling, layer("pooling_param { pool: STOCHASTIC kernel_size: 2 }"), [[1, 1, 4, 4]])


@pytest.mark.parametrize("params, shapes, op, out", [
    ("operation: SUM coeff: 1 coeff: -1", [[1, 3, 8, 8]] * 2, "Sub", [1, 3, 8, 8]),
    ("operation: SUM coeff: 2 coeff: 1", [[1, 3, 1, 1], [1, 3, 8, 8]], "Add", [1, 3, 1, 1]),
    ("operation: PROD", [[1, 3, 1, 1], [1, 3, 8, 8]], "Mul", [1, 3, 8, 8]),
    ("operation: MAX", [[1, 4, 2, 2], [1, 2, 4, 2], [1, 1, 1, 1]], "Max", [1, 4, 2, 2]),
])
def test_eltwise(params, shapes, op, out):
    n = node(Eltwise.createEltwise, layer("eltwise_param { %s }" % params, "Eltwise"), shapes)
    assert n.op_type == op and n.outputs_shape == [out] and n.dict == {} and len(n.inputs_name) == len(shapes)


def test_eltwise_without_elements_is_an_error():
    with pytest.raises(ValueError):
        node(Eltwise.createEltwise, layer("eltwise_param { operation: PROD }"), [[1, 0], [0, 2]])


@pytest.mark.parametrize("axis, shape, out", [
    (1, [1, 256, 6, 6], [1, 9216]), (1, [8, 3, 4, 5], [8, 60]), (1, [5], [5, 1]), (2, [2, 3, 4, 5], [6, 20]),
    (0, [2, 3], [1, 6]), (-1, [2, 3, 4], [6, 4]),
])
def test_flatten_shape_is_the_nodes_for_every_axis(axis, shape, out):
    n = node(Flatten.createFlatten, layer("flatten_param { axis: %d }" % axis), [shape, [9, 9]])
    assert n.op_type == "Flatten" and n.outputs_shape == [out] and n.dict == {"axis": axis}
    with pytest.raises(IndexError):
        Flatten.getFlattenOutShape([[2, 3]], {"axis": 3})


@pytest.mark.parametrize("axis, shape, out", [
    (1, [1, 21, 64, 64], [1, 1, 64, 64]), (3, [1, 21, 64, 64], [1, 21, 64, 1]), (4, [1, 21, 64, 64], [1, 21, 64, 64]),
    (-1, [1, 21, 64, 64], [1, 21, 64, 1]), (-3, [4, 21, 8, 8], [4, 1, 8, 8]),
])
def test_argmax(axis, shape, out):
    n = node(Argmax.createArgMax, layer("argmax_param { axis: %d }" % axis), [shape])
    assert n.outputs_shape == [out] and n.dict == {"axis": axis}


def test_resize_upsample_unpooling():
    lay = layer("resize_param { interp_mode: 3 height: 32 width: 48 }", "Resize")
    assert Resize.getResizeOutShape(lay, [[1, 3, 16, 16]]) == ([[1, 3, 32, 48]], [[4]], "sizes", None)
    lay = layer("resize_param { interp_mode: 2 height: 32 height_scale: 2 width_scale: 3 }", "Resize")
    assert Resize.getResizeAttri(lay) == {}
    assert Resize.getResizeOutShape(lay, [[1, 8, 10, 10]]) == ([[1, 8, 20.0, 30.0]], [[4]], "scales",
                                                                 [[1.0, 1.0, 2.0, 3.0]])
    up = layer("upsample_param { scale: 2 }", "Upsample")
    assert Resize.getResizeAttri(up) == {"coordinate_transformation_mode": "asymmetric", "mode": "nearest"}
    assert Resize.getResizeOutShape(up, [[1, 16, 13, 13]])[0] == [[1, 16, 26, 26]]
    assert up.resize_param.height_scale == 2 and up.resize_param.width_scale == 2
    assert node(Resize.createResize, layer("resize_param { interp_mode: 4 interp_mode: 1 height: 2 width: 2 }",
                                           "Resize"), [[1, 1, 1, 1]]).dict == {"mode": "cubic"}

    assert Upsample.getUpsampleOutShape([[1, 8, 10, 20]], layer("upsample_param { scale: 2.5 }")) == [[1, 8, 20, 40]]
    n = node(Upsample.createUpsample, layer("upsample_param { scale: 4 }"), [[2, 16, 5, 7]])
    assert n.op_type == "Upsample" and n.outputs_shape == [[2, 16, 20, 28]] and n.dict == {"mode": "nearest"}

    lay = layer()
    assert node(UnPooling.createUnPooling, lay, [[1, 64, 10, 15]], [[], [20, 30]]).outputs_shape == [[1, 64, 20, 30]]
    n = node(UnPooling.createUnPooling, lay, [[1, 64, 10, 15]], [[19, 29], [20, 30]])
    assert n.outputs_shape == [[1, 64, 19, 29]] and n.dict["pads"] == [0, 0, 1, 1]
    assert UnPooling.getUnPoolingAttri(lay)["pads"] == [0, 0, 0, 0]
    with pytest.raises(TypeError):
        node(UnPooling.createUnPooling, lay, [[1, 64, 10, 15]])


def test_normalisation_builders():
    layers = [layer("batch_norm_param { eps: 0.01 moving_average_fraction: 0.9 }", "BatchNorm"), layer("", "Scale")]
    for index in (0, 1):
        n = BatchNorm.createBN(layers, "n", ["x"], ["y"], [[1, 2, 3, 3]], index)
        assert n.op_type == "BatchNormalization" and n.layer is layers[index]
        assert n.dict == {"epsilon": pytest.approx(0.01), "momentum": pytest.approx(0.9)}
    for shape, op in (([1, 1000, 1, 1], "Softmax"), ([1, 21, 19, 19], "cxSoftmax13"), ([1, 10, 5, 1], "cxSoftmax13"),
                      ([2, 1, 1], "Softmax"), ([8, 1], "cxSoftmax13"), ([5], "cxSoftmax13")):
        assert node(Softmax.createSoftmax, layer(), [shape]).op_type == op
    with pytest.raises(IndexError):
        node(Softmax.createSoftmax, layer(), [[1]])
    assert LpNormalization.getLpNormalizationAttri(layer("norm_param { across_spatial: true }", "Normalize")) == {
        "axis": 0, "p": 2}
    assert LpNormalization.getLpNormalizationAttri(layer("norm_param { across_spatial: false }", "Normalize"))[
        "axis"] == 1
    assert LpNormalization.getLpNormalizationAttri(layer("", "L2Norm"))["axis"] == -1
    d = LRN.getLRNAttri(layer("lrn_param { local_size: 3 alpha: 0.5 beta: 0.25 k: 2 }"))
    assert list(d) == ["alpha", "beta", "bias", "size"] and d["bias"] == 2 and d["size"] == 3
    n = node(Dropout.createDropout, layer("dropout_param { dropout_ratio: 0.25 }"), [[1, 2]])
    assert n.dict == {} and Dropout.getDropoutAttri(layer()) == {"ratio": 0.5, "training_mode": False}


def test_activation_builders():
    shapes = [[1, 2]]
    assert node(ReLU.createRelu, layer("relu_param { negative_slope: -0.0 }"), shapes).op_type == "Relu"
    n = node(ReLU.createRelu, layer("relu_param { negative_slope: -0.5 }"), shapes)
    assert n.op_type == "LeakyRelu" and n.dict == {"alpha": -0.5}
    assert math.isnan(ReLU.getReluAttri(layer("relu_param { negative_slope: nan }"))["alpha"])
    d = HardSigmoid.getHardSigmoidAttri(layer())
    assert list(d) == ["alpha", "beta"] and d == {"alpha": pytest.approx(0.2), "beta": 0.5}
    assert node(cxActivation.createActivation, layer("", "Swish"), shapes).dict == {"type": "Swish"}
    n = node(Sigmoid.createSigmoid, layer(), shapes)
    assert n.op_type == "Sigmoid" and n.outputs_shape is shapes


def test_arithmetic_shape_and_roi_builders():
    assert Gemm.getGemmAttri(layer()) == {"alpha": 1.0, "beta": 1.0, "transA": 0, "transB": 1}
    assert Gemm.getGemmOutShape([[8, 256, 1, 1], [3]], 1000) == [[8, 1000]]
    shapes = [[2, 3], [3, 4]]
    assert MatrixMultiplication.getMatrixMultiplicationOutShape(shapes) == [[2, 4]] and shapes[0] == [2, 3]
    assert MatrixMultiplication.getMatrixMultiplicationOutShape([[4, 5], [2, 5, 6]]) == [[4, 6]]
    assert ReduceL2.getReduceL2OutShape([[1, 3, 4, 5]]) == [[1, 1, 1, 1]]
    assert node(ReduceL2.createReduceL2, layer(), [[2]]).dict == {"keepdims": 1}
    assert Div.getReduceL2OutShape(shapes) is shapes and Add.getAddOutShape(shapes) is shapes
    roi = layer("roi_pooling_param { pooled_h: 6 pooled_w: 8 spatial_scale: 0.0625 }")
    n = node(ROIPooling.createROIPooling, roi, [[1, 256, 38, 50], [300, 5]])
    assert n.op_type == "MaxRoiPool" and n.outputs_shape == [[300, 256, 6, 8]]
    assert n.dict == {"pooled_shape": [6, 8], "spatial_scale": 0.0625}
    for axis, tiles, out in ((1, 2, [1, 6, 4, 5]), (-1, 3, [1, 3, 4, 15])):
        shapes = [[1, 3, 4, 5]]
        assert Tile.getTileOutShape(layer("tile_param { axis: %d tiles: %d }" % (axis, tiles)), shapes) == [out]
        assert shapes == [[1, 3, 4, 5]]
    assert [Reverse.getReverseAttri(layer("reverse_param { axis: %d }" % a)) for a in (0, 1, 2)] == [
        {"batch_axis": 1, "time_axis": 0}, {"batch_axis": 0, "time_axis": 1}, {}]
    shapes = [[1, 3, 10, 10], [1, 3, 8, 8]]
    out = Crop.getConcatOutShape(shapes, {})
    assert out == [[1, 3, 8, 8]] and out[0] is shapes[1]
    assert node(Crop.createCrop, layer(), shapes).op_type == "Slice"


def test_builders_take_keywords_and_refuse_other_counts():
    lay = layer("convolution_param { num_output: 2 kernel_size: 1 }")
    by_kw = Conv.createConv(layer=lay, nodename="n", inname=["x"], outname=["y"], input_shape=[[1, 1, 2, 2]])
    assert by_kw.outputs_shape == node(Conv.createConv, lay, [[1, 1, 2, 2]]).outputs_shape
    with pytest.raises(TypeError, match="createConv"):
        Conv.createConv(lay, "n", ["x"], ["y"])
    with pytest.raises(TypeError, match="createFlatten"):
        Flatten.createFlatten(lay, "n", ["x"], ["y"], [[1]], 1)


def test_parameter_table():
    assert list(table.op_pname) == list(table.op_ptype) and len(table.op_pname) == 19
    for key in table.op_pname:
        assert len(table.op_pname[key]) == len(table.op_ptype[key])
    assert table.op_pname["InnerProduct"] == ["_W", "_B"] and table.op_pname["Conv"] == ["_W", "_b"]
    assert table.op_pname["Clip"] == ["min", "max"]
    assert table.op_ptype["Resize"] == [TensorProto.FLOAT, TensorProto.FLOAT, TensorProto.INT64]
    for key in ("Reshape", "MaxUnpool", "ReduceSum", "Split", "Reverse", "Slice", "Tile"):
        assert set(table.op_ptype[key]) == {TensorProto.INT64}
    assert not {"Pooling", "Eltwise", "Flatten"} & set(table.op_pname)
