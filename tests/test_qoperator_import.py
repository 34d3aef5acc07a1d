"""QOperator models (integer operators of their own: QLinearConv,
QLinearMatMul, ONNX Runtime's QLinearAdd, QLinearConcat, QGemm, ...), as
ONNX Runtime's ``quantize_static(quant_format=QuantFormat.QOperator)`` writes
them, are refused at the load: the toolkit imports the QDQ form. The refusal
names the model's first such node and its operator and says what to give
instead; their builds failed before in elimate_quant_node with an
InferenceError, or at the load's check with no word of the format."""

import logging
import re

import numpy as np
import onnx
import pytest
import torch
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
from torch import nn

from conftest import ort_tools_in_mask
from qelv import QELV

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
SHAPE = (1, 3, 8, 8)


class _ConvMatMul(nn.Module):
    # QLinearConv (its Relu fused), a Transpose on the integer tensor,
    # QLinearMatMul.
    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 8, 3, padding=1)
        self.w = nn.Parameter(torch.randn(8, 4) * 0.3)

    def forward(self, x):
        return torch.matmul(torch.relu(self.c(x)).permute(0, 2, 3, 1), self.w)


class _Branches(nn.Module):
    # MaxPool on the integer tensor, QLinearAdd, QLinearConcat,
    # QLinearSigmoid, QLinearMatMul.
    def __init__(self):
        super().__init__()
        self.c1 = nn.Conv2d(3, 8, 3, padding=1)
        self.c2 = nn.Conv2d(8, 8, 3, padding=1)
        self.w = nn.Parameter(torch.randn(8, 4) * 0.3)

    def forward(self, x):
        a = torch.max_pool2d(torch.relu(self.c1(x)), 2)
        b = self.c2(a) + a
        g = torch.sigmoid(torch.cat([b, a], 1).mean((2, 3), keepdim=True))
        return torch.matmul(torch.flatten(g, 1)[:, :8], self.w)


class _Dense(nn.Module):
    # QGemm (ONNX Runtime's) with its int32 bias.
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(3 * 8 * 8, 4)

    def forward(self, x):
        return self.fc(torch.flatten(x, 1))


class _Reader(CalibrationDataReader):
    def __init__(self):
        self.it = iter([np.random.default_rng(i).standard_normal(SHAPE).astype(np.float32) for i in range(8)])

    def get_next(self):
        d = next(self.it, None)
        return None if d is None else {"x": d}


def _quantised(net, per_channel, act):
    def make(d):
        torch.manual_seed(0)
        torch.onnx.export(net().eval(), (torch.randn(*SHAPE),), str(d / "f.onnx"), opset_version=13,
                          dynamo=False, input_names=["x"], output_names=["y"])
        with ort_tools_in_mask():
            quantize_static(str(d / "f.onnx"), str(d / "qop.onnx"), _Reader(), quant_format=QuantFormat.QOperator,
                            per_channel=per_channel, activation_type=act, weight_type=QuantType.QInt8)
        return onnx.load(str(d / "qop.onnx"))

    return make


def _qparams():
    return [nh.from_array(np.float32(0.1), "s"), nh.from_array(np.uint8(128), "z")]


def _made(nodes, inits=()):
    def make(_):
        graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                             [h.make_tensor_value_info("y", T.FLOAT, [1, 4])], _qparams() + list(inits))
        model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13), h.make_opsetid("com.microsoft", 1)])
        model.ir_version = 8
        return model

    return make


_Q = h.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"], name="q")
_DQ = h.make_node("DequantizeLinear", ["yq", "s", "z"], ["y"], name="dq")

# (id, the QOperator model, the operator of its first integer node)
CASES = [
    ("conv-matmul-u8", _quantised(_ConvMatMul, False, QuantType.QUInt8), "QLinearConv"),
    ("conv-matmul-per-channel-s8", _quantised(_ConvMatMul, True, QuantType.QInt8), "QLinearConv"),
    ("branches-per-channel-u8", _quantised(_Branches, True, QuantType.QUInt8), "QLinearConv"),
    ("dense-u8", _quantised(_Dense, False, QuantType.QUInt8), "QGemm"),
    ("ort-integer-softmax", _made([_Q, h.make_node("QLinearSoftmax", ["xq", "s", "z", "s", "z"], ["yq"], name="sm",
                                                   domain="com.microsoft", axis=-1, opset=13), _DQ]),
     "QLinearSoftmax"),
    ("ort-integer-add", _made([_Q, h.make_node("QLinearAdd", ["xq", "s", "z", "xq", "s", "z", "s", "z"], ["yq"],
                                               name="qadd", domain="com.microsoft"), _DQ]), "QLinearAdd"),
]


def _refusals(log):
    errors = [_ANSI.sub("", line) for line in log.text(logging.ERROR).splitlines()]
    return errors, [e for e in errors if "The QOperator node" in e]


@pytest.mark.parametrize("make,op", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_qoperator_model_is_refused_at_the_load_naming_its_node(tmp_path, log, make, op):
    model = make(tmp_path)
    # The first node of the model that is an integer operator of the format.
    first = next(n for n in model.graph.node if n.op_type.startswith("QLinear") or n.op_type == "QGemm")
    assert first.op_type == op
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == -1
        assert q.build(do_quantization=False) == -1
    finally:
        q.release()
    errors, refusal = _refusals(log)
    assert len(refusal) == 1, errors
    assert "'{}' ({})".format(first.name, op) in refusal[0], refusal
    assert "QDQ format" in refusal[0] and "QuantFormat.QDQ" in refusal[0] and "float model" in refusal[0]
    assert not any("InferenceError" in e or "elimate_quant_node" in e for e in errors), errors


def test_the_graph_build_of_every_loader_refuses_a_qoperator_model(tmp_path, log):
    # The framework loaders hand their converted model to the graph build
    # without load_onnx's checks.
    model = CASES[0][1](tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        with pytest.raises(Exception):
            q.qelv_base._create_ir_and_inputs_meta(model)
    finally:
        q.release()
    errors, refusal = _refusals(log)
    assert refusal and "(QLinearConv)" in refusal[0], errors
