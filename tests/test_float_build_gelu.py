"""A float build computes GELU in float32 on the CPU: the NPU's float16 GELU
table spans -3 to 3 and goes on from its ends with slopes 0 and 1, so every
input below -3 came out as gelu(-3) = -0.004 (a transformer's feed-forward
layer puts a fifth to a third of its values there). GELU over -8 to 8 is
built for each chip and run on the host against ONNX Runtime."""

import numpy as np
import onnxruntime as ort
import pytest
import torch

from qelv import QELV


class Gelu(torch.nn.Module):
    def forward(self, x):
        return torch.nn.functional.gelu(x)


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("gelu") / "gelu.onnx")
    torch.onnx.export(Gelu(), (torch.zeros(1, 4, 256),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    x = np.linspace(-8, 8, 1024, dtype=np.float32).reshape(1, 4, 256)
    so = ort.SessionOptions()
    so.log_severity_level = 3
    return path, x, ort.InferenceSession(path, so, providers=["CPUExecutionProvider"]).run(None, {"x": x})[0]


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
def test_float_build_computes_gelu_in_float32(exported, platform):
    path, x, want = exported
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert "cxGelu" in {kind for kind, _ in q.qelv_base.cpu_operators}
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x])[0].reshape(want.shape)
    finally:
        q.release()
    # the float16 input and output: a step of 2^-10 relative at most (the
    # table gave 0.004 too low below -3)
    err = np.abs(got - want)
    assert (err <= np.abs(want) * 2.0 ** -10 + 1e-4).all(), (err.max(), err[x < -3].max())
