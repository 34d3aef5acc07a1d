"""Caffe deconvolution layer to an ONNX ConvTranspose node."""

import numpy as np  # noqa: F401 - the layer modules' shared numeric helper

import qelv.base.convertor.caffe.src.c2oObject as Node
from qelv.base.convertor.caffe.src.OPs._conv_fields import conv_fields


def getConvTransposeAttri(layer):
    p = layer.convolution_param
    dilations, pads, strides, kernel_shape = conv_fields(p)
    return {"dilations": dilations, "group": p.group, "kernel_shape": kernel_shape, "pads": pads, "strides": strides}


def getConvTransposeOutShape(input_shape, layer, dict):
    dilations = dict["dilations"]
    kernel_shape = dict["kernel_shape"]
    pads = dict["pads"]
    strides = dict["strides"]
    num_output = layer.convolution_param.num_output

    def get_output_shape(i, k, p, s):
        return (i - 1) * s + k - 2 * p

    n, h, w = input_shape[0][0], input_shape[0][2], input_shape[0][3]
    out_h = get_output_shape(h, dilations[0] * (kernel_shape[0] - 1) + 1, pads[0], strides[0])
    out_w = get_output_shape(w, dilations[1] * (kernel_shape[1] - 1) + 1, pads[1], strides[1])
    return [[n, num_output, out_h, out_w]]


def createConvTranspose(layer, nodename, inname, outname, input_shape):
    dict = getConvTransposeAttri(layer)
    output_shape = getConvTransposeOutShape(input_shape, layer, dict)
    return Node.c2oNode(layer, nodename, "ConvTranspose", inname, outname, input_shape, output_shape, dict)
