"""Caffe LRN layer (across channels) to an ONNX LRN node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getLRNAttri(layer):
    p = layer.lrn_param
    size = p.local_size
    alpha = p.alpha
    beta = p.beta
    return {"alpha": alpha, "beta": beta, "bias": p.k, "size": size}


def getLRNOutShape(input_shape):
    return input_shape


def createLRN(layer, nodename, inname, outname, input_shape):
    dict = getLRNAttri(layer)
    output_shape = getLRNOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "LRN", inname, outname, input_shape, output_shape, dict)
