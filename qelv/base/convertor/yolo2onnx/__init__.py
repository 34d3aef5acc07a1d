"""Darknet (cfg and weights) to ONNX (``util.onnx_util``)."""
