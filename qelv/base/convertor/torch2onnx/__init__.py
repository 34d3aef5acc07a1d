"""PyTorch (TorchScript) to ONNX (``pytorch.from_pytorch``)."""
