"""QOperator models: networks quantised into integer operators of their own
(QLinearConv, QLinearMatMul, ONNX Runtime's QLinearAdd, QGemm, ...), as
ONNX Runtime's static quantisation writes them in its QOperator format.

The toolkit imports a quantised model in the QDQ form only: float operators
between QuantizeLinear/DequantizeLinear pairs that carry each tensor's scale
and zero point. A QOperator model is refused at the load, naming its first
integer operator and what to give instead; its stages further on knew no
such operator and failed with reasons of their own."""

from qelv.api.qelv_log import qelvLog

__all__ = ["refuse_qoperator_model", "first_qoperator_node"]

# The domains of the standard operators and of ONNX Runtime's own.
_DOMAINS = ("", "ai.onnx", "com.microsoft")


def _is_qoperator(node):
    return node.domain in _DOMAINS and (node.op_type.startswith("QLinear") or node.op_type == "QGemm")


def first_qoperator_node(model):
    """The first node of ``model``'s graph that is an integer operator of
    the QOperator format (QLinear*, QGemm), or None."""
    return next((n for n in model.graph.node if _is_qoperator(n)), None)


def refuse_qoperator_model(model):
    """Refuses (through ``qelvLog.e``, which raises) a model of the
    QOperator format; a model without such an operator passes unchanged."""
    node = first_qoperator_node(model)
    if node is None:
        return
    qelvLog.e(
        "The QOperator node '{}' ({}) cannot be loaded: the toolkit imports quantised models in the QDQ format "
        "only (QuantizeLinear/DequantizeLinear around float operators). Quantise the model in that format, e.g. "
        "with onnxruntime's quantize_static(..., quant_format=QuantFormat.QDQ), or load the float model and let "
        "the toolkit quantise it!".format(node.name or (node.output[0] if node.output else ""), node.op_type)
    )
