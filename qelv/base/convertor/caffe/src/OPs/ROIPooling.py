"""Caffe ROIPooling layer (feature map, regions) to an ONNX MaxRoiPool node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getROIPoolingAttri(layer):
    p = layer.roi_pooling_param
    return {"pooled_shape": [p.pooled_h, p.pooled_w], "spatial_scale": p.spatial_scale}


def getROIPoolingOutShape(input_shape, dict):
    pooled = dict["pooled_shape"]
    return [[input_shape[1][0], input_shape[0][1], pooled[0], pooled[1]]]


def createROIPooling(layer, nodename, inname, outname, input_shape):
    dict = getROIPoolingAttri(layer)
    output_shape = getROIPoolingOutShape(input_shape, dict)
    return Node.c2oNode(layer, nodename, "MaxRoiPool", inname, outname, input_shape, output_shape, dict=dict)
