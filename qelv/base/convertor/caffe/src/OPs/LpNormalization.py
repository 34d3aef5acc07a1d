"""Caffe Normalize layer (L2 normalisation) to an ONNX LpNormalization node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getLpNormalizationAttri(layer):
    if layer.type == "Normalize":
        axis = 0 if layer.norm_param.across_spatial else 1
    else:
        axis = -1
    return {"axis": axis, "p": 2}


def getLpNormalizationOutShape(input_shape):
    return input_shape


def createLpNormalization(layer, nodename, inname, outname, input_shape):
    dict = getLpNormalizationAttri(layer)
    output_shape = getLpNormalizationOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "LpNormalization", inname, outname, input_shape, output_shape, dict)
