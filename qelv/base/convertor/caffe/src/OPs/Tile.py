"""Caffe Tile layer to an ONNX Tile node (the converter adds the repeats input)."""

import copy

import qelv.base.convertor.caffe.src.c2oObject as Node


def getTileOutShape(layer, input_shape):
    shape = copy.deepcopy(input_shape[0])
    shape[layer.tile_param.axis] *= layer.tile_param.tiles
    return [shape]


def createTile(layer, nodename, inname, outname, input_shape):
    output_shape = getTileOutShape(layer, input_shape)
    return Node.c2oNode(layer, nodename, "Tile", inname, outname, input_shape, output_shape)
