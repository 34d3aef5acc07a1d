"""Caffe BatchNorm layer (and the Scale layer that follows one) to an ONNX
BatchNormalization node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getBNAttri(layers, index):
    """Epsilon and momentum of the batch-normalisation layer: the layer at
    ``index``, or for a "Scale" layer the one before it (a "Scale" layer
    first in the list reads its own, default, parameters)."""
    layer = layers[index]
    if layer.type == "Scale" and index > 0:
        layer = layers[index - 1]
    p = layer.batch_norm_param
    return {"epsilon": p.eps, "momentum": p.moving_average_fraction}


def getBNOutShape(input_shape):
    return input_shape


def createBN(layers, nodename, inname, outname, input_shape, index):
    dict = getBNAttri(layers, index)
    output_shape = getBNOutShape(input_shape)
    return Node.c2oNode(layers[index], nodename, "BatchNormalization", inname, outname, input_shape, output_shape, dict)
