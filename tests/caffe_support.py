"""Caffe models written by the tests: a description and its weights, their
conversion to ONNX, the converted model's run on ONNX Runtime and the Caffe
model's run on OpenCV's Caffe importer."""

import numpy as np
from google.protobuf import text_format

from qelv.base.convertor.caffe.proto import caffe_pb2
from qelv.base.convertor.caffe.src.caffe2onnx import Caffe2Onnx
from qelv.base.convertor.caffe.src.caffe_model_io import loadcaffemodel
from conftest import ort_session


def L(name, type, bottoms=(), tops=None, params=""):
    """One layer of a description."""
    tops = [name] if tops is None else tops
    return 'layer {{ name: "{}" type: "{}" {} {} {} }}\n'.format(
        name, type, " ".join('bottom: "%s"' % b for b in bottoms), " ".join('top: "%s"' % t for t in tops), params)


def inputs_text(inputs):
    """An Input layer with one top per input (name -> shape)."""
    tops = " ".join('top: "%s"' % n for n in inputs)
    shapes = " ".join("shape { %s }" % " ".join("dim: %d" % d for d in s) for s in inputs.values())
    return 'name: "m"\nlayer {{ name: "input" type: "Input" {} input_param {{ {} }} }}\n'.format(tops, shapes)


def write_model(tmp_path, inputs, text, blobs, seed=0):
    """Writes "m.prototxt" and "m.caffemodel" (the description with the weight
    blobs: layer name -> list of shapes, or of arrays). Returns (prototxt,
    caffemodel, weights as arrays)."""
    rng = np.random.RandomState(seed)
    desc = inputs_text(inputs) + text
    prototxt = str(tmp_path / "m.prototxt")
    with open(prototxt, "w") as f:
        f.write(desc)
    net = text_format.Parse(desc, caffe_pb2.NetParameter())
    weights = {}
    for layer in net.layer:
        for spec in blobs.get(layer.name, []):
            arr = spec if isinstance(spec, np.ndarray) else (rng.standard_normal(spec) * 0.5).astype(np.float32)
            blob = layer.blobs.add()
            blob.shape.dim.extend(arr.shape)
            blob.data.extend(arr.ravel().tolist())
            weights.setdefault(layer.name, []).append(arr.astype(np.float32))
    caffemodel = str(tmp_path / "m.caffemodel")
    with open(caffemodel, "wb") as f:
        f.write(net.SerializeToString())
    return prototxt, caffemodel, weights


def convert(tmp_path, prototxt, caffemodel):
    net, model, _ = loadcaffemodel(prototxt, caffemodel, str(tmp_path))
    conv = Caffe2Onnx(net, model, "tmp.onnx")
    return conv.createOnnxModel(), conv


def run_ort(model, feeds):
    sess = ort_session(model.SerializeToString())
    return [o.name for o in sess.get_outputs()], sess.run(None, feeds)


def run_opencv(prototxt, caffemodel, model, feeds):
    """OpenCV's forward of the Caffe model, one output per ONNX output: the
    output of the layer whose node writes it."""
    import cv2

    producers = {o: n.name for n in model.graph.node for o in n.output}
    net = cv2.dnn.readNetFromCaffe(prototxt, caffemodel)
    for name, arr in feeds.items():
        net.setInput(arr, name)
    return list(net.forward([producers[o.name] for o in model.graph.output]))


def feeds_of(inputs, seed=1):
    rng = np.random.RandomState(seed)
    return {n: rng.standard_normal(s).astype(np.float32) for n, s in inputs.items()}
