"""Caffe Resize layer (and Upsample layers handed here) to an ONNX Resize
node. ``getResizeOutShape`` also describes the node's parameter input (its
shape, whether it holds scales or sizes, and the scale values) for the
converter, which makes that input."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getResizeAttri(layer):
    dict = {}
    if layer.type == "Resize":
        mode = layer.resize_param.interp_mode[0]
        if mode == 1:
            dict["mode"] = "linear"
        elif mode == 3:
            dict["mode"] = "nearest"
        elif mode == 4:
            dict["mode"] = "cubic"
    elif layer.type == "Upsample":
        dict = {"coordinate_transformation_mode": "asymmetric"}
        dict["mode"] = "nearest"
    return dict


def getResizeOutShape(layer, input_shape):
    """(output shape list, parameter shape, "sizes" or "scales", scale values
    or None). For an Upsample layer the scale is written into both scale
    fields of the layer's ``resize_param``."""
    scale_param = None
    p = layer.resize_param
    shape = input_shape[0]
    if p.height != 0 and p.width != 0:
        output_shape = [shape[0], shape[1], p.height, p.width]
        return [output_shape], [[len(output_shape)]], "sizes", scale_param
    if layer.type == "Upsample":
        p.height_scale = layer.upsample_param.scale
        p.width_scale = layer.upsample_param.scale
    scale_param = [[1.0, 1.0, p.height_scale, p.width_scale]]
    output_shape = [shape[0], shape[1], shape[2] * p.height_scale, shape[3] * p.width_scale]
    return [output_shape], [[len(scale_param[0])]], "scales", scale_param


def createResize(layer, nodename, inname, outname, input_shape):
    dict = getResizeAttri(layer)
    output_shape = getResizeOutShape(layer, input_shape)[0]
    return Node.c2oNode(layer, nodename, "Resize", inname, outname, input_shape, output_shape, dict)
