"""ONNX model editing: cutting a model to chosen inputs and outputs
(module ``qelv.base.convertor.onnx_surgery.onnx_surgery``)."""
