"""qdq_of_table writes standard ONNX: a model whose optimised form holds
operators of our own (hard swish, swish, mish, gelu, layer normalisation,
LSTM) is written back with the standard operators that each stands for,
the table's QuantizeLinear/DequantizeLinear pairs around them, and ONNX
Runtime loads it with its default graph optimisations. Its outputs, run
exactly (`exact_reference`), follow the quantisation simulator's run of the same table (the two quantise
the same tensors with the same steps; a cosine of 0.999 leaves room for a
step at a rounding tie) and stay near the float model."""
import os
import sys

import numpy as np
import onnx
import pytest
import torch
from torch import nn

sys.path.insert(0, os.path.dirname(__file__))
from exact_reference import exact_session  # noqa: E402
from int8_support import cosine  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402
from conftest import ort_session


class Activations(nn.Module):
    def __init__(self):
        super().__init__()
        self.c = nn.ModuleList(nn.Conv2d(8 if i else 3, 8, 3, padding=1) for i in range(4))
        # Hard swish as x relu6(x + 3) / 6 (PyTorch's own exports as
        # HardSigmoid and Mul, which stay standard).
        self.acts = [lambda x: x * torch.clamp(x + 3, 0, 6) / 6, nn.SiLU(), nn.Mish(), nn.GELU()]

    def forward(self, x):
        for conv, act in zip(self.c, self.acts):
            x = act(conv(x))
        return x


class Encoder(nn.Module):
    def __init__(self, d=16):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(d, 2 * d), nn.Linear(2 * d, d)
        self.norm = nn.LayerNorm(d)

    def forward(self, x):
        return self.norm(x + self.fc2(nn.functional.gelu(self.fc1(x))))


class Recurrent(nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.rnn = getattr(nn, kind)(8, 16, batch_first=True, bidirectional=kind == "LSTM")
        self.fc = nn.Linear(32 if kind == "LSTM" else 16, 4)

    def forward(self, x):
        return self.fc(self.rnn(x)[0])


class Upsampling(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 4, 3, padding=1)

    def forward(self, x):
        return self.b(nn.functional.interpolate(torch.relu(self.a(x)), scale_factor=3, mode="nearest"))


# The network, its input shape and the operators of our own in its optimised
# form. The upsampling's Resize reads an empty roi, a constant that the graph
# IR also lists among the graph inputs: left there, ONNX Runtime takes it for
# a fed value, and its layout optimiser, moving the quantised convolutions to
# channels last, permutes that empty roi with a Gather that fails.
CASES = {"upsampling": (Upsampling, (1, 3, 6, 6), set()),
         "activations": (Activations, (1, 3, 8, 8), {"cxHardSwish", "cxSwish", "cxMish", "cxGelu"}),
         "encoder": (Encoder, (1, 10, 16), {"cxLayerNorm", "cxGelu"}),
         "lstm": (lambda: Recurrent("LSTM"), (1, 6, 8), {"cxLSTM"})}


@pytest.mark.parametrize("name", sorted(CASES))
def test_table_as_standard_qdq_runs_in_onnx_runtime(name, tmp_path):
    make, shape, own_ops = CASES[name]
    torch.manual_seed(0)
    net = make().eval()
    path = str(tmp_path / "net.onnx")
    torch.onnx.export(net, (torch.zeros(shape),), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y"])
    rng = np.random.default_rng(1)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(5)]
    lines = []
    for i, s in enumerate(samples[:4]):
        lines.append(str(tmp_path / "s{}.npy".format(i)))
        np.save(lines[-1], s.transpose(0, 2, 3, 1) if s.ndim == 4 else s)
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    q = QELV(verbose=False)
    channels = shape[1]
    q.config(target_platform="zq1530", mean_values=[[0] * channels], std_values=[[1] * channels])
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
    base = q.qelv_base
    own = {n.op_type for n in base.ir.model.graph.node if n.op_type.startswith("cx")} - {"cxDataConvert"}
    assert own == own_ops
    model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
    assert not [n.op_type for n in model.graph.node if n.op_type.startswith("cx")]
    onnx.checker.check_model(model, full_check=True)
    # Constants are constants, not inputs a caller could feed.
    assert [i.name for i in model.graph.input] == ["x"]
    # ONNX Runtime loads it as users run it, with its default optimisations;
    # the values compared are those of its exact run.
    ort_session(model.SerializeToString())
    sess = exact_session(model)
    x = samples[4]
    got = sess.run(None, {sess.get_inputs()[0].name: x})[0]
    assert q.init_runtime() == 0
    simulated = np.asarray(q.inference([x], ["nchw"])[0], np.float32)
    q.release()
    reference = ort_session(path).run(None, {"x": x})[0]
    assert cosine(got, simulated) >= 0.999, own
    assert cosine(got, reference) >= 0.99, own
