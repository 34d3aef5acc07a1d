"""Converters from other model forms to ONNX, and ONNX model editing."""
