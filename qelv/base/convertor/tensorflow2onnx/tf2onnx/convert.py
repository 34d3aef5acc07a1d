"""A thin layer over the tf2onnx package.

The loaders call these three functions; they add what the toolkit needs
around tf2onnx: an operator that tf2onnx cannot convert ends the conversion
with an error naming it (tf2onnx itself would log it and leave an unknown
node in the graph), and the converted model declares an IR version that the
rest of the toolkit reads.
"""

import logging
import re

# The IR version of the ONNX models the toolkit works on.
_IR_VERSION = 7


class ConvertError(RuntimeError):
    """A model that the converter cannot turn into ONNX."""


class _UnsupportedOps(logging.Handler):
    """Collects the operators that tf2onnx reports as not convertible."""

    _PATTERNS = (
        re.compile(r"[Tt]ensorflow op \[([^\]]+)\] is not supported"),
        re.compile(r"TFLite op \[([^\]]+)\] is not supported"),
        re.compile(r"[Uu]nsupported ops: (.+)$"),
    )

    def __init__(self):
        super().__init__(logging.ERROR)
        self.found = []

    def emit(self, record):
        text = record.getMessage()
        for pattern in self._PATTERNS:
            for m in pattern.finditer(text):
                self.found.append(m.group(1).strip())


def _run(call, **kwargs):
    import tf2onnx

    logger = logging.getLogger("tf2onnx")
    handler = _UnsupportedOps()
    logger.addHandler(handler)
    try:
        model, storage = call(**kwargs)
    except Exception as err:
        if handler.found:
            raise ConvertError("tf2onnx {} cannot convert: {}".format(tf2onnx.__version__, "; ".join(handler.found))) from err
        raise
    finally:
        logger.removeHandler(handler)
    if handler.found:
        raise ConvertError("tf2onnx {} cannot convert: {}".format(tf2onnx.__version__, "; ".join(handler.found)))
    unknown = sorted({n.op_type for n in model.graph.node if n.domain not in ("", "ai.onnx")})
    if unknown:
        raise ConvertError("The converted model holds operators outside ONNX: {}".format(", ".join(unknown)))
    if model.ir_version > _IR_VERSION:
        model.ir_version = _IR_VERSION
    return model, storage


def from_graph_def(graph_def, input_names=None, output_names=None, opset=None, inputs_as_nchw=None,
                   shape_override=None, **kwargs):
    """Converts a frozen TensorFlow ``GraphDef``; returns (ModelProto, external
    tensor storage). Input and output names are tensor names ("x:0")."""
    from tf2onnx import convert as tf2onnx_convert

    return _run(tf2onnx_convert.from_graph_def, graph_def=graph_def, input_names=input_names,
                output_names=output_names, opset=opset, inputs_as_nchw=inputs_as_nchw,
                shape_override=shape_override, **kwargs)


def convert_common(frozen_graph=None, tflite_path=None, input_names=None, output_names=None, opset=None,
                   inputs_as_nchw=None, dequantize=False, **kwargs):
    """Converts a TFLite file (``tflite_path``) or a frozen graph; returns
    (ModelProto, external tensor storage)."""
    from tf2onnx import convert as tf2onnx_convert

    def call(**kw):
        return tf2onnx_convert._convert_common(frozen_graph, **kw)

    return _run(call, tflite_path=tflite_path, input_names=input_names, output_names=output_names, opset=opset,
                inputs_as_nchw=inputs_as_nchw, dequantize=dequantize, **kwargs)


def optimize_graph_def(graph_def, input_names, output_names):
    """The frozen graph simplified for conversion: TensorFlow's graph optimiser
    (grappler) folds constants and batch normalisations, and nodes that the
    outputs do not need are pruned. Names are tensor names."""
    import tensorflow as tf
    from tf2onnx import tf_loader

    with tf.Graph().as_default():
        return tf_loader.tf_optimize(input_names, output_names, graph_def)
