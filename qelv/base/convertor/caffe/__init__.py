"""Caffe models: the message classes, the model reader, the converter to ONNX
and its layer modules."""
