"""A float build computes GELU, Swish, Mish and Softplus in float32 on the
CPU: the NPU's float16 tables of them span a few units around 0 and go on
from their ends with a fixed slope, so every input below the table gave the
function's value at its end (gelu(-3) = -0.004, swish(-5.8) = -0.018,
mish(-6) = -0.015, softplus(-4) = 0.018) and Softplus above it grew by 0.98
an input (19.69 at 20). Each is built for each chip over -20 to 20 and run
on the host against ONNX Runtime, fed by another layer (a 3-D input's
reshape) and straight from the model input to its output."""

import numpy as np
import onnxruntime as ort
import pytest
import torch

from qelv import QELV
from conftest import ort_session

F = torch.nn.functional
KINDS = {"gelu": (F.gelu, "cxGelu"), "silu": (F.silu, "cxSwish"), "mish": (F.mish, "cxMish"),
         "softplus": (F.softplus, "Softplus")}
# (kind, input shape): a 3-D input reaches the activation through a reshape
# to four dimensions; a 4-D one reads the model input and writes the output.
CASES = [("gelu", (1, 4, 256)), ("gelu", (1, 4, 16, 16)), ("silu", (1, 4, 16, 16)), ("mish", (1, 4, 16, 16)),
         ("softplus", (1, 4, 16, 16))]


class Activation(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    made = {}

    def get(kind, shape):
        if (kind, shape) not in made:
            path = str(tmp_path_factory.mktemp(kind) / "act.onnx")
            torch.onnx.export(Activation(KINDS[kind][0]), (torch.zeros(shape),), path, opset_version=12,
                              dynamo=False, input_names=["x"], output_names=["y"])
            x = np.linspace(-20, 20, int(np.prod(shape)), dtype=np.float32).reshape(shape)
            so = ort.SessionOptions()
            so.log_severity_level = 3
            want = ort_session(path, so).run(None, {"x": x})[0]
            made[kind, shape] = path, x, want
        return made[kind, shape]

    return get


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("kind, shape", CASES)
def test_float_build_computes_unbounded_tables_in_float32(exported, platform, kind, shape):
    path, x, want = exported(kind, shape)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert KINDS[kind][1] in {k for k, _ in q.qelv_base.cpu_operators}
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], data_format="nchw")[0].reshape(want.shape)
    finally:
        q.release()
    # the float16 input and output: a step of 2^-10 relative at most
    err = np.abs(got - want)
    assert (err <= np.abs(want) * 2.0 ** -10 + 1e-4).all(), (err.max(), x.ravel()[np.argmax(err)])
