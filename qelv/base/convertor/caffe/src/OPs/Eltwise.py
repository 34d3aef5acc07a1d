"""Caffe Eltwise layer to one ONNX Mul, Add, Sub or Max node over all its
inputs. The coefficients of a SUM stay on the layer: the converter scales the
inputs by them (a SUM with [1, -1] is a Sub)."""

import numpy as np

import qelv.base.convertor.caffe.src.c2oObject as Node


def __largest_shape(input_shape):
    max_ele = 0
    output_shape = None
    for in_id in range(len(input_shape)):
        count = np.prod(input_shape[in_id])
        if max_ele < count:
            max_ele = count
            output_shape = input_shape[in_id]
    if output_shape is None:
        raise ValueError("Eltwise: no input has a shape with elements: {}".format(input_shape))
    return output_shape


def __createMul(layer, nodename, inname, outname, input_shape):
    output_shape = __largest_shape(input_shape)
    return Node.c2oNode(layer, nodename, "Mul", inname, outname, input_shape, [output_shape])


def __createMax(layer, nodename, inname, outname, input_shape):
    output_shape = __largest_shape(input_shape)
    return Node.c2oNode(layer, nodename, "Max", inname, outname, input_shape, [output_shape])


def __createAdd(layer, nodename, inname, outname, input_shape):
    coeff = layer.eltwise_param.coeff
    output_shape = input_shape[0]
    op_type = "Sub" if list(coeff) == [1, -1] else "Add"
    return Node.c2oNode(layer, nodename, op_type, inname, outname, input_shape, [output_shape])


def createEltwise(layer, nodename, inname, outname, input_shape):
    operation = layer.eltwise_param.operation
    if operation == 0:
        return __createMul(layer, nodename, inname, outname, input_shape)
    if operation == 1:
        return __createAdd(layer, nodename, inname, outname, input_shape)
    if operation == 2:
        return __createMax(layer, nodename, inname, outname, input_shape)
    raise ValueError('Eltwise layer "{}": operation {} is not PROD, SUM or MAX'.format(layer.name, operation))
