"""Max-unpooling (a Caffe Upsample layer with the pooling indices as its
second bottom, retyped "MaxUnpool") to an ONNX MaxUnpool node with a 2 x 2
kernel and stride 2."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getUnPoolingAttri(layer):
    return {"kernel_shape": [2, 2], "strides": [2, 2], "pads": [0, 0, 0, 0]}


def getUnPoolingOutShape(input_shape, layer, dict):
    dict["kernel_shape"]
    dict["strides"]
    n, c, h, w = input_shape[0][0], input_shape[0][1], input_shape[0][2], input_shape[0][3]
    return [[n, c, h * 2, w * 2]]


def createUnPooling(layer, nodename, inname, outname, input_shape, output_shape_=None):
    """``output_shape_`` is [F, S]: F the wanted output height and width (or a
    false value for the default of twice the input), S the pooled input's
    height and width. With F given, the node's end pads take the difference
    S - F per axis (bottom for height, right for width)."""
    dict = getUnPoolingAttri(layer)
    first = output_shape_[0]
    if not first and output_shape_[1]:
        output_shape = getUnPoolingOutShape(input_shape, layer, dict)
    else:
        second = output_shape_[1]
        dict["pads"][2] = second[0] - first[0]
        dict["pads"][3] = second[1] - first[1]
        output_shape = [[input_shape[0][0], input_shape[0][1], first[0], first[1]]]
    return Node.c2oNode(layer, nodename, "MaxUnpool", inname, outname, input_shape, output_shape, dict=dict)
