"""A whole int8 model with a nearest Resize that the T3 chips run as a window
step: built for zv0710 as the mini and as the full model (and zv0720), each accepted by
its reader, the Resize recorded on the NPU with its tasks (mini), and the
host run equal to the QDQ model of the same quantisation table within 2
quantisation steps."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_emit_t3_layout_models import check_build  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def resize_model(path, factor):
    """conv -> nearest upsampling by factor (PyTorch's asymmetric floor pick) -> conv."""
    import torch
    from torch import nn

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Conv2d(3, 16, 3, padding=1)
            self.b = nn.Conv2d(16, 8, 3, padding=1)

        def forward(self, x):
            y = torch.relu(self.a(x))
            y = nn.functional.interpolate(y, scale_factor=factor, mode="nearest")
            return self.b(y)

    torch.manual_seed(0)
    torch.onnx.export(Net().eval(), torch.randn(1, 3, 6, 6), path, opset_version=12,
                      input_names=["x"], output_names=["y"], dynamo=False)


# Factor 3: the optimiser turns a nearest doubling into a ConvTranspose
# before the emitters see it.
@pytest.mark.parametrize("platform, model_type, factor", [("zv0710", "mini", 3), ("zv0710", "full", 3),
                                                          ("zv0720", "mini", 4)])
def test_nearest_resize_runs_on_the_npu_and_follows_the_qdq_model(platform, model_type, factor, tmp_path,
                                                                  monkeypatch):
    import onnx

    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "resize.onnx")
    resize_model(path, factor)
    assert [n.op_type for n in onnx.load(path).graph.node].count("Resize") == 1
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal((1, 3, 6, 6)).astype(np.float32) for _ in range(3)]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform=platform)
    ops = check_build(b, model_type, samples, tmp_path, ("Resize",))
    if model_type == "mini":
        assert ops["Resize"]["taskinfo"]["task_number"] == 1
