"""One small attention block (layer norm, the q, k and v projections, the
scaled products of two heads, their soft-max, the product with v and the
output projection added to the input), exported with torch.onnx at opset 12,
built float and int8 for zq1530 and run on both host targets (the compiler's
CPU interpreter and the quantisation simulator) against ONNX Runtime."""

import numpy as np
import onnxruntime as ort
import pytest
import torch

from qelv import QELV
from conftest import ort_session

TOKENS, WIDTH, HEADS = 24, 32, 2


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = torch.nn.LayerNorm(WIDTH)
        self.q, self.k, self.v, self.o = (torch.nn.Linear(WIDTH, WIDTH) for _ in range(4))

    def forward(self, x):
        h = self.norm(x)
        split = (1, TOKENS, HEADS, WIDTH // HEADS)
        q, k, v = (f(h).reshape(split).transpose(1, 2) for f in (self.q, self.k, self.v))
        att = torch.softmax(q @ k.transpose(-1, -2) / (WIDTH // HEADS) ** 0.5, dim=-1)
        return x + self.o((att @ v).transpose(1, 2).reshape(1, TOKENS, WIDTH))


@pytest.fixture(scope="module")
def block(tmp_path_factory):
    torch.manual_seed(5)
    work = tmp_path_factory.mktemp("attention")
    path = str(work / "block.onnx")
    net = Block().eval()
    with torch.no_grad():
        for p in net.norm.parameters():
            p.add_(torch.randn_like(p) * 0.2)
        torch.onnx.export(net, (torch.zeros(1, TOKENS, WIDTH),), path, opset_version=12, dynamo=False,
                          input_names=["x"], output_names=["y"])
    rng = np.random.default_rng(9)
    # distinct inputs of the check's kind: four calibrate the int8 build
    samples = [(rng.standard_normal((1, TOKENS, WIDTH)) * rng.uniform(0.5, 2.0)).astype(np.float32)
               for _ in range(5)]
    lines = []
    for i, s in enumerate(samples[1:]):
        np.save(str(work / "cal{}.npy".format(i)), s)
        lines.append(str(work / "cal{}.npy".format(i)))
    dataset = work / "dataset.txt"
    dataset.write_text("\n".join(lines) + "\n")
    so = ort.SessionOptions()
    so.log_severity_level = 3
    want = ort_session(path, so).run(None, {"x": samples[0]})[0]
    return path, str(dataset), samples[0], want


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_attention_block_on_both_host_targets_against_onnxruntime(block, quantise):
    path, dataset, x, want = block
    q = QELV(verbose=False)
    got = {}
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
        assert {"MatMul", "Softmax", "cxLayerNorm"} <= {n.op_type for n in q.qelv_base.ir.model.graph.node}
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            got[target] = np.asarray(q.inference([x], None)[0], np.float32).reshape(want.shape)
    finally:
        q.release()
    scale = np.abs(want).max()
    for target, y in got.items():
        assert np.isfinite(y).all(), target
        if quantise:
            assert cosine(y, want) > 0.9995, target
            assert np.abs(y - want).max() < 0.03 * scale, target
        else:
            # float16 activations: a few steps of 2^-10 relative
            assert cosine(y, want) > 0.99999, target
            assert np.abs(y - want).max() < 2.0 ** -7 * scale, target
    # the simulator computes what the compiled model does
    assert cosine(got["compiler"], got[None]) > 0.999999
