"""PyTorch networks whose rewritten graphs hold custom operators (a
transformer block: attention, GELU, layer norm; LSTMs one and two ways): the
rules write cxGelu, cxLayerNorm and cxLSTM, the reference session computes
them on the host with the outputs ONNX Runtime gives for the export, and a
model file that already holds them loads again with the same outputs."""

import copy
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest
import torch
from torch import nn

from qelv.api.frontend import make_config
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph
from qelv.api.qelv_base import QELVBase
from qelv.api.session import Session

from test_road import LSTMNet, TransformerBlock
from conftest import ort_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BiLSTM(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(8, 12, bidirectional=True)
        self.fc = nn.Linear(24, 4)

    def forward(self, x):
        return self.fc(self.lstm(x)[0])


NETS = {"transformer": (TransformerBlock, (1, 8, 16), {"cxGelu", "cxLayerNorm"}),
        "lstm": (LSTMNet, (6, 1, 8), {"cxLSTM"}),
        "bilstm_batch3": (BiLSTM, (5, 3, 8), {"cxLSTM"})}


@pytest.fixture(scope="module", params=sorted(NETS))
def export(request, tmp_path_factory):
    cls, shape, cx_types = NETS[request.param]
    torch.manual_seed(0)
    path = str(tmp_path_factory.mktemp(request.param) / "net.onnx")
    torch.onnx.export(cls().eval(), (torch.randn(*shape),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    so = ort.SessionOptions()
    so.log_severity_level = 3
    want = ort_session(path, so).run(None, {"x": x})[0]
    return path, x, want, cx_types


def rewritten(path, target):
    ir = IRGraph(onnx.load(path), npu_target=target)
    refiner = GraphRefiner(ir, {}, None, None)
    refiner.base_optimize(12)
    refiner.fuse_ops()
    return ir


@pytest.mark.parametrize("target", ["lite", "v2"])
def test_rules_write_custom_operators_that_the_host_computes(export, target):
    path, x, want, cx_types = export
    ir = rewritten(path, target)
    types = {n.op_type for n in ir.model.graph.node}
    assert cx_types <= types, types
    assert "Erf" not in types
    got = Session(ir.model, ir).run({"x": x})[0]
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_a_model_holding_custom_operators_loads_with_the_same_outputs(export, tmp_path):
    path, x, want, cx_types = export
    holding = copy.deepcopy(rewritten(path, "v2").model)
    saved = str(tmp_path / "with_cx.onnx")
    onnx.save(holding, saved)
    c = x.shape[1]
    base = QELVBase(ROOT, False)
    try:
        assert base.config(make_config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c])) == 0
        assert base.load_onnx(saved, None, None, None) == 0
        assert base.ir.has_custom_op
        assert cx_types <= {n.op_type for n in base.ir.model.graph.node}
        got = Session(base.ir.model, base.ir).run({"x": x})[0]
    finally:
        base.release()
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
