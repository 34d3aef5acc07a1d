"""An activation layer without an ONNX operator of its own to the custom
cxActivation node, which computes the function its "type" attribute names
(the Caffe layer type)."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getActivationAttri(layer):
    return {"type": layer.type}


def getActivationOutShape(input_shape):
    return input_shape


def createActivation(layer, nodename, inname, outname, input_shape):
    dict = getActivationAttri(layer)
    output_shape = getActivationOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "cxActivation", inname, outname, input_shape, output_shape, dict)
