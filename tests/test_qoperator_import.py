"""QOperator models (integer operators of their own: QLinearConv,
QLinearMatMul, ONNX Runtime's QLinearAdd, QLinearConcat, QGemm, ...), as
ONNX Runtime's ``quantize_static(quant_format=QuantFormat.QOperator)`` writes
them, load as QAT models: rewritten into the QDQ form with the same
parameters, they build, and the host run of the int8 model is within one
output step of the quantised model run exactly. What the rewrite cannot
express is refused naming the node and the operator.

References: the QOperator model itself through ``exact_session`` where it
holds only standard operators (``onnx.reference``, in integers); where it
holds ONNX Runtime's own operators, which ``onnx.reference`` lacks and whose
integer kernels depend on the CPU, the QDQ model that ``quantize_static``
makes of the same network from the same calibration data, run exactly."""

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

from exact_reference import exact_run
from qelv import QELV
from qelv.api.qoperator_import import qoperator_to_qdq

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
        self.c = nn.Conv2d(3, 8, 3, padding=1)
        self.fc = nn.Linear(8 * 16, 4)

    def forward(self, x):
        return self.fc(torch.flatten(torch.max_pool2d(torch.relu(self.c(x)), 2), 1))


class _Reader(CalibrationDataReader):
    def __init__(self):
        self.it = iter([np.random.default_rng(i).standard_normal(SHAPE).astype(np.float32) for i in range(8)])

    def get_next(self):
        d = next(self.it, None)
        return None if d is None else {"x": d}


# (id, network, per channel, activation type, reference: "self" or "qdq")
CASES = [
    ("conv-matmul-u8", _ConvMatMul, False, QuantType.QUInt8, "self"),
    ("conv-matmul-per-channel-s8", _ConvMatMul, True, QuantType.QInt8, "self"),
    ("branches-per-channel-u8", _Branches, True, QuantType.QUInt8, "qdq"),
    ("branches-per-channel-s8", _Branches, True, QuantType.QInt8, "qdq"),
    ("dense-u8", _Dense, False, QuantType.QUInt8, "qdq"),
]


@pytest.fixture(scope="module")
def quantised(tmp_path_factory):
    made = {}

    def get(case):
        if case not in made:
            _, net, per_channel, act, _ = next(c for c in CASES if c[0] == case)
            d = tmp_path_factory.mktemp(case)
            torch.manual_seed(0)
            torch.onnx.export(net().eval(), (torch.randn(*SHAPE),), str(d / "f.onnx"), opset_version=13,
                              dynamo=False, input_names=["x"], output_names=["y"])
            paths = {}
            for fmt, name in ((QuantFormat.QOperator, "qop.onnx"), (QuantFormat.QDQ, "qdq.onnx")):
                quantize_static(str(d / "f.onnx"), str(d / name), _Reader(), quant_format=fmt,
                                per_channel=per_channel, activation_type=act, weight_type=QuantType.QInt8)
                paths[name] = str(d / name)
            made[case] = paths
        return made[case]

    return get


def _output_step(model):
    dq = next(n for n in model.graph.node if n.op_type == "DequantizeLinear" and n.output[0] == "y")
    inits = {t.name: nh.to_array(t) for t in model.graph.initializer}
    return float(inits[dq.input[1]])


@pytest.mark.parametrize("case", [c[0] for c in CASES if c[4] == "self"])
def test_the_rewrite_computes_what_the_integer_operators_do(quantised, case):
    qop = onnx.load(quantised(case)["qop.onnx"])
    rewritten = onnx.load(quantised(case)["qop.onnx"])
    assert qoperator_to_qdq(rewritten) is True
    assert not {n.op_type for n in rewritten.graph.node} & {"QLinearConv", "QLinearMatMul"}
    onnx.checker.check_model(rewritten, full_check=True)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    np.testing.assert_array_equal(exact_run(rewritten, {"x": x})[0], exact_run(qop, {"x": x})[0])


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("case", [c[0] for c in CASES])
def test_a_qoperator_model_builds_and_runs_as_quantised(quantised, case, platform):
    paths = quantised(case)
    reference = paths["qop.onnx"] if next(c for c in CASES if c[0] == case)[4] == "self" else paths["qdq.onnx"]
    qop = onnx.load(paths["qop.onnx"])
    step = _output_step(qop)
    x = np.random.default_rng(5).standard_normal(SHAPE).astype(np.float32)
    want = exact_run(onnx.load(reference), {"x": x})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(paths["qop.onnx"]) == 0
        assert q.qelv_base.ir.qat is True
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], data_format="nchw")[0].reshape(want.shape)
    finally:
        q.release()
    assert np.abs(got - want).max() <= step * 1.01, (np.abs(got - want).max(), step)


def _qop_model(nodes, inits, x_elem=T.FLOAT, y_elem=T.FLOAT, domains=()):
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", x_elem, [1, 4])],
                         [h.make_tensor_value_info("y", y_elem, [1, 4])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)] + [h.make_opsetid(d, 1) for d in domains])
    model.ir_version = 8
    return model


def _qparams():
    return [nh.from_array(np.float32(0.1), "s"), nh.from_array(np.uint8(128), "z")]


REFUSALS = [
    ("ONNX Runtime's integer softmax",
     [h.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
      h.make_node("QLinearSoftmax", ["xq", "s", "z", "s", "z"], ["yq"], name="sm", domain="com.microsoft", axis=-1,
                  opset=13),
      h.make_node("DequantizeLinear", ["yq", "s", "z"], ["y"])], [], ("com.microsoft",),
     "'sm' (QLinearSoftmax)"),
    ("arithmetic on an integer tensor",
     [h.make_node("QuantizeLinear", ["x", "s", "z"], ["xq"]),
      h.make_node("QLinearAdd", ["xq", "s", "z", "xq", "s", "z", "s", "z"], ["aq"], name="qadd",
                  domain="com.microsoft"),
      h.make_node("Add", ["aq", "aq"], ["bq"], name="int_add"),
      h.make_node("DequantizeLinear", ["bq", "s", "z"], ["y"])], [], ("com.microsoft",),
     "'int_add' (Add)"),
]


@pytest.mark.parametrize("nodes,inits,domains,named", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_what_the_rewrite_cannot_express_is_refused_naming_it(tmp_path, log, nodes, inits, domains, named):
    path = str(tmp_path / "m.onnx")
    onnx.save(_qop_model(nodes, _qparams() + inits, domains=domains), path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == -1
    finally:
        q.release()
    errors = [_ANSI.sub("", line) for line in log.text(logging.ERROR).splitlines()]
    refusal = [e for e in errors if "The QOperator node" in e]
    assert refusal and named in refusal[0] and "QDQ format" in refusal[0], errors
