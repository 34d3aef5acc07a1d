"""TorchScript to ONNX through PyTorch's TorchScript exporter.

``from_pytorch`` is a thin layer over ``torch.onnx.export`` with the
TorchScript exporter (``dynamo=False``): it makes one example input per entry
of ``input_infos``, exports the module in evaluation mode without gradients
and returns the ONNX model. Quantised TorchScript modules (with
``quantized::`` operators) are recognised by ``is_quantized_model``; the
TorchScript exporter does not carry their quantisation, so they are refused
with a message that says so.
"""

import io
import warnings


class ConvertError(RuntimeError):
    """A TorchScript module that the exporter cannot turn into ONNX."""


def _graphs(module):
    """The TorchScript graphs of ``module`` and of its sub-modules."""
    seen = []
    pending = [module]
    while pending:
        m = pending.pop()
        graph = getattr(m, "graph", None)
        if graph is not None:
            seen.append(graph)
        children = getattr(m, "children", None)
        if children is not None:
            pending.extend(children())
    return seen


def is_quantized_model(model):
    """True when the TorchScript module holds quantised operators or tensors."""
    for graph in _graphs(model):
        for node in graph.nodes():
            kind = node.kind()
            if kind.startswith("quantized::") or kind in ("aten::quantize_per_tensor",
                                                          "aten::quantize_per_channel", "aten::dequantize"):
                return True
    return False


def from_pytorch(model, input_infos, opset=12):
    """Exports the TorchScript ``model`` to ONNX at ``opset``.

    ``input_infos``: one (name or None, shape) pair per input, in the order of
    the module's inputs; the example inputs are uniform random float32 tensors
    of these shapes. Returns (ModelProto, is_qat, qat_inf)."""
    import onnx
    import torch

    if is_quantized_model(model):
        raise ConvertError("The TorchScript model is quantised: its quantised operators cannot be exported to "
                           "ONNX with their parameters; load the float model or an ONNX export with "
                           "QuantizeLinear/DequantizeLinear nodes!")
    generator = torch.Generator().manual_seed(0)
    example = tuple(torch.rand(tuple(shape), generator=generator) for _, shape in input_infos)
    names = [name for name, _ in input_infos]
    input_names = names if all(names) else None
    was_training = model.training
    model.eval()
    buf = io.BytesIO()
    try:
        with torch.no_grad(), warnings.catch_warnings():
            # The exporter's notes on input formats and recurrent batch sizes.
            warnings.simplefilter("ignore", UserWarning)
            torch.onnx.export(model, example, buf, dynamo=False, export_params=True, opset_version=opset,
                              input_names=input_names, do_constant_folding=True,
                              operator_export_type=torch.onnx.OperatorExportTypes.ONNX)
    except Exception as err:
        raise ConvertError("torch.onnx.export (TorchScript exporter, opset {}) failed: {}".format(opset, err)) from err
    finally:
        model.train(was_training)
    onnx_model = onnx.load_from_string(buf.getvalue())
    onnx.checker.check_model(onnx_model)
    return onnx_model, False, {}
