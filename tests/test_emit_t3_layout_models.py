"""Whole int8 models whose Transpose and Reshape the T3 chips run as plans of
layout steps: built for zv0710 and zv0720, as the mini model and as the full
model, each accepted by its reader, the Transpose and Reshape recorded on the
NPU with tasks, and the host run equal to the QDQ model of the same
quantisation table within 2 quantisation steps."""
import os
import struct
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_emit_t3_models import mini_operators  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def layout_model(path):
    """conv -> NCHW to NHWC -> conv -> reshape of channels and planes -> conv."""
    import torch
    from torch import nn

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Conv2d(3, 16, 3, padding=1)
            self.b = nn.Conv2d(8, 16, 1)
            self.c = nn.Conv2d(32, 8, 1)

        def forward(self, x):
            y = torch.relu(self.a(x)).permute(0, 2, 3, 1)     # [1, 8, 8, 16]
            y = torch.relu(self.b(y))                         # [1, 16, 8, 16]
            return self.c(y.reshape(1, 32, 8, 8))

    torch.manual_seed(0)
    torch.onnx.export(Net().eval(), torch.randn(1, 3, 8, 8), path, opset_version=12,
                      input_names=["x"], output_names=["y"], dynamo=False)


def check_build(b, model_type, samples, tmp_path, kinds):
    """The build is the mini or the full model and its reader accepts it; in
    the mini model the operators of kinds run on the NPU with tasks; the host
    run of the first two samples stays within 2 output steps of the QDQ
    model. Returns the mini model's operators by type ({} for full)."""
    import test_int8_simulation as sim
    from qelv.api import qelv_base

    data = b.qelv
    (version,) = struct.unpack_from("<Q", data, 8)
    assert (version > 4096) == (model_type == "mini")
    qelv_base._compiled_model_description(data)
    if model_type == "mini":
        ops = {o["type"]: o for o in mini_operators(data)}
        for kind in kinds:
            assert ops[kind]["target"] != "CPU", ops[kind]
            assert ops[kind]["taskinfo"]["task_number"] > 0
    else:
        ops = {}
        assert LIB._model.load(data, check_platform=False)["ok"]
    for x in samples[:2]:
        got = b.simulate([x], tmp_path)
        want = b.reference({b.inputs[0]: x})
        for out in b.outputs:
            g = got[out].reshape(want[out].shape)
            assert np.abs(g - want[out]).max() <= 2.00001 * sim.output_step(b, out), out
    return ops


@pytest.mark.parametrize("platform, model_type", [("zv0710", "mini"), ("zv0720", "mini"),
                                                  ("zv0710", "full"), ("zv0720", "full")])
def test_layout_plans_run_on_the_npu_and_follow_the_qdq_model(platform, model_type, tmp_path, monkeypatch):
    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "layout.onnx")
    layout_model(path)
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(3)]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform=platform)
    check_build(b, model_type, samples, tmp_path, ("Transpose", "Reshape"))
