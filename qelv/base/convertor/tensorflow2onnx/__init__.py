"""TensorFlow (frozen graph) and TFLite to ONNX (``tf2onnx.convert``)."""
