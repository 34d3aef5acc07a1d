"""The weight buffers of a compiled model hold the NPU's element type, with
only its layout's padding on top: read back through the model reader
(qelv.base.from_compiler), each convolution weight of an int8 build is its
int8 codes (one byte a weight, the codes of the quantisation table), of an
int16 build its int16 codes, of a float build its float16 values, in the
kernel order the convolution engine reads (kernels, kernel rows, kernel
columns, channels; the kernel count rounded up to the kernel atomic, the
channels to the CBUF line; a kernel's padded channels hold its zero point,
padded kernels zeros)."""
import os
import sys

import numpy as np
import onnx
import pytest
import torch
from onnx import numpy_helper
from torch import nn

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, write_dataset  # noqa: E402
from test_model_file import split_container  # noqa: E402

from qelv import QELV  # noqa: E402
from qelv.base.from_compiler.Model import Model  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

TYPES = {3: np.int8, 5: np.int16, 10: np.float16}


class TwoConv(nn.Module):
    """3 -> 20 channels (the kernel count and the channels padded), then a
    depthwise and a 20 -> 64 convolution."""

    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 20, 3, padding=1)
        self.dw = nn.Conv2d(20, 20, 3, padding=1, groups=20)
        self.b = nn.Conv2d(20, 64, 3, padding=1)

    def forward(self, x):
        return self.b(torch.relu(self.dw(torch.relu(self.a(x)))))


def build(tmp_path, quantise, method="channel"):
    """(.qelv bytes, the annotated model the build compiled, its table)."""
    torch.manual_seed(0)
    path = str(tmp_path / "two.onnx")
    torch.onnx.export(TwoConv().eval(), (torch.randn(1, 3, 12, 12),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(0)
    dataset = write_dataset(tmp_path, [rng.standard_normal((1, 3, 12, 12)).astype(np.float32) for _ in range(2)])
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3],
                        quantized_method=method) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
        base = q.qelv_base
        compiled = onnx.load(base.ir_model_path)
        table = {k: dict(v) for k, v in base.quantizer.quant_tab.items()} if quantise else {}
        out = str(tmp_path / "two.qelv")
        assert q.export_qelv(out) == 0
    finally:
        q.release()
    with open(out, "rb") as f:
        return f.read(), compiled, table


def weight_records(data):
    """name -> (element type, NPU extents, graph dims, buffer bytes) of every
    weight (category 4) of the model file."""
    _, table, _ = split_container(data)
    model = Model.GetRootAs(table, 0)
    graph = model.Subgraphs(0)
    out = {}
    for i in range(graph.TensorsLength()):
        t = graph.Tensors(i)
        if t.Category() != 4:
            continue
        buf = model.Buffers(t.Buffer())
        raw = buf.DataAsNumpy().tobytes() if not buf.DataIsNone() else b""
        out[t.Name().decode()] = (t.DataType(), list(t.DimsAsNumpy()), list(t.OriginalDimsAsNumpy()), raw)
    return out


def expected_values(w, entry):
    """The values the NPU holds of float weight w: the table's codes for an
    integer weight (per output channel or per layer), float16 otherwise."""
    if not entry:
        return w.astype(np.float16)
    dt = np.int8 if entry["dtype"] == "int8" else np.int16
    scale = np.array(entry["scale"], np.float32).reshape(-1, *([1] * (w.ndim - 1)))
    zp = np.array(entry["zero_point"], np.int64).reshape(-1, *([1] * (w.ndim - 1)))
    info = np.iinfo(dt)
    return np.clip(np.rint(w / scale) + zp, info.min, info.max).astype(dt)


@pytest.mark.parametrize("quantise,method", [(True, "channel"), (True, "layer"), (False, "channel")],
                         ids=["int8-channel", "int8-layer", "float"])
def test_weight_buffers_hold_the_npu_element_type(tmp_path, quantise, method):
    data, compiled, table = build(tmp_path, quantise, method)
    inits = {t.name: numpy_helper.to_array(t) for t in compiled.graph.initializer}
    convs = [n for n in compiled.graph.node if n.op_type == "Conv"]
    records = weight_records(data)
    assert len(convs) == 3
    for node in convs:
        name = node.input[1]
        kind, extents, dims, raw = records[name]
        w = inits[name]
        want = expected_values(w, table.get(name))
        assert TYPES[kind] == want.dtype, name
        assert dims == list(w.shape)
        kernels, rows, columns, channels = extents
        per_kernel = 1 if w.shape[1] == 1 else w.shape[1]  # depthwise: one channel a kernel
        # Only the layout's padding on top of the weights themselves.
        assert w.shape[0] <= kernels < w.shape[0] + 64 and per_kernel <= channels < per_kernel + 32
        assert [rows, columns] == list(w.shape[2:])
        assert len(raw) == kernels * rows * columns * channels * want.itemsize
        laid = np.frombuffer(raw, want.dtype).reshape(kernels, rows, columns, channels)
        np.testing.assert_array_equal(laid[:w.shape[0], :, :, :per_kernel], want.transpose(0, 2, 3, 1))
        # Padded channels hold the kernel's zero point, padded kernels zeros.
        zp = np.zeros(w.shape[0], np.int64)
        if table.get(name):
            zp[:] = np.array(table[name]["zero_point"], np.int64)
        assert (laid[:w.shape[0], :, :, per_kernel:] == zp.reshape(-1, 1, 1, 1).astype(want.dtype)).all()
        assert not laid[w.shape[0]:].any()


def test_int8_weight_buffer_of_the_large_two_convolution_model_is_a_byte_a_weight(tmp_path):
    """The 3 -> 256 -> 256 model (2,386,944 bytes of float32 weights): its
    int8 file holds 256 x 256 x 9 bytes for the second weight."""

    class Large(nn.Module):
        def __init__(self):
            super().__init__()
            self.a, self.b = nn.Conv2d(3, 256, 3, padding=1), nn.Conv2d(256, 256, 3, padding=1)

        def forward(self, x):
            return self.b(torch.relu(self.a(x)))

    torch.manual_seed(0)
    path = str(tmp_path / "large.onnx")
    torch.onnx.export(Large().eval(), (torch.randn(1, 3, 16, 16),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(0)
    dataset = write_dataset(tmp_path, [rng.standard_normal((1, 3, 16, 16)).astype(np.float32)])
    sizes = {}
    for quantise in (False, True):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
            sizes[quantise] = bytes(q.qelv_base.qelv_model)
        finally:
            q.release()
    int8 = weight_records(sizes[True])["b.weight"]
    half = weight_records(sizes[False])["b.weight"]
    assert (int8[0], len(int8[3])) == (3, 256 * 256 * 9)
    assert (half[0], len(half[3])) == (10, 256 * 256 * 9 * 2)
    assert len(sizes[True]) < 0.3 * 2386944 and len(sizes[False]) < 0.6 * 2386944
