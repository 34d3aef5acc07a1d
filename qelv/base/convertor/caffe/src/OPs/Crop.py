"""Caffe Crop layer (data, reference) to an ONNX Slice node whose output has
the reference's shape (the converter adds the starts, ends, axes and steps
inputs from the crop offsets)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getConcatOutShape(input_shape, dict):
    return [input_shape[1]]


def createCrop(layer, nodename, inname, outname, input_shape):
    dict = {}
    output_shape = getConcatOutShape(input_shape, dict)
    return Node.c2oNode(layer, nodename, "Slice", inname, outname, input_shape, output_shape, {})


def createSlice(layer, nodename, inname, outname, input_shape, output_shape):
    return Node.c2oNode(layer, nodename, "Slice", inname, outname, input_shape, output_shape, {})
