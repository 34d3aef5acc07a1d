"""HardSigmoid layer, max(0, min(1, alpha * x + beta)), to an ONNX HardSigmoid node."""

import qelv.base.convertor.caffe.src.c2oObject as Node


def getHardSigmoidAttri(layer):
    return {"alpha": layer.hardsigmoid_param.alpha, "beta": layer.hardsigmoid_param.beta}


def getHardSigmoidOutShape(input_shape):
    return input_shape


def createHardSigmoid(layer, nodename, inname, outname, input_shape):
    dict = getHardSigmoidAttri(layer)
    output_shape = getHardSigmoidOutShape(input_shape)
    return Node.c2oNode(layer, nodename, "HardSigmoid", inname, outname, input_shape, output_shape, dict)
