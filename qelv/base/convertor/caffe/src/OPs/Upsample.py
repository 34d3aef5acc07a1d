"""Caffe Upsample layer to an ONNX Upsample node in nearest mode; the scale
reaches the node through the converter's "_Scale" input."""

import numpy as np

import qelv.base.convertor.caffe.src.c2oObject as Node


def getUpsampleAttri(layer):
    return {"mode": "nearest"}


def getUpsampleOutShape(input_shape, layer):
    s = layer.upsample_param.scale
    scales = np.array([1.0, 1.0, s, s]).astype(np.int64)
    shape = np.array(input_shape[0]).astype(np.int64)
    return [[int(v) for v in (shape * scales)]]


def createUpsample(layer, nodename, inname, outname, input_shape):
    dict = getUpsampleAttri(layer)
    output_shape = getUpsampleOutShape(input_shape, layer)
    return Node.c2oNode(layer, nodename, "Upsample", inname, outname, input_shape, output_shape, dict)
