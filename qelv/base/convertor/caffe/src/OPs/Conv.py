"""Caffe convolution layer (also "ConvolutionDepthwise") to an ONNX Conv node."""

import numpy as np  # noqa: F401 - the layer modules' shared numeric helper

import qelv.base.convertor.caffe.src.c2oObject as Node
from qelv.base.convertor.caffe.src.OPs._conv_fields import conv_fields


def getConvAttri(layer):
    p = layer.convolution_param
    dilations, pads, strides, kernel_shape = conv_fields(p)
    group = p.num_output if layer.type == "ConvolutionDepthwise" else p.group
    return {"dilations": dilations, "group": group, "kernel_shape": kernel_shape, "pads": pads, "strides": strides}


def getConvOutShape(input_shape, layer, dict):
    dilations = dict["dilations"]
    kernel_shape = dict["kernel_shape"]
    pads = dict["pads"]
    strides = dict["strides"]
    num_output = layer.convolution_param.num_output
    n, h, w = input_shape[0][0], input_shape[0][2], input_shape[0][3]
    out_h = (h - kernel_shape[0] + pads[0] + pads[2] - (kernel_shape[0] - 1) * (dilations[0] - 1)) / strides[0] + 1
    out_w = (w - kernel_shape[1] + pads[1] + pads[3] - (kernel_shape[1] - 1) * (dilations[1] - 1)) / strides[1] + 1
    return [[n, num_output, int(out_h), int(out_w)]]


def createConv(layer, nodename, inname, outname, input_shape):
    dict = getConvAttri(layer)
    output_shape = getConvOutShape(input_shape, layer, dict)
    return Node.c2oNode(layer, nodename, "Conv", inname, outname, input_shape, output_shape, dict)
