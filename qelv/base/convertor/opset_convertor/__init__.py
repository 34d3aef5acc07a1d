"""Upgraders of older ONNX operator sets: ``opset_upgrader.opset_convert``
raises a graph IR to the working operator set; ``opset_upgrader_legacy`` holds
the older whole-model converter ``Opset_Convertor``."""
