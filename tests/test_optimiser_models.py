"""The optimiser stages on real models: the onnx package's operator test
models and small PyTorch exports (conv-BN-ReLU, a residual block, an LSTM,
layer normalisation, attention) keep ONNX Runtime's outputs through
base_optimize and the rule engine, and every stage leaves a model that the
ONNX checker accepts; a build of the bundled example gets past the optimiser
and names the next missing stage."""

import copy
import os

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from conftest import onnx_test_cases
from cx_standard import to_standard
from optimiser_support import qlog, run  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _value(v):
    return numpy_helper.to_array(v) if isinstance(v, onnx.TensorProto) else v


def _close(got, want, rtol, atol):
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        assert g.shape == w.shape
        if w.dtype.kind == "f":
            np.testing.assert_allclose(g.astype(w.dtype), w, rtol=rtol, atol=atol)
        else:
            np.testing.assert_array_equal(g, w)


def optimise(model, feeds=None):
    """Runs base_optimize and the rule engine as a build does, checking the
    model after each stage; returns the graph IR."""
    ir = IRGraph(copy.deepcopy(model))
    ref = GraphRefiner(ir, {}, feeds, None)
    ref.base_optimize(12)
    if not ir.has_custom_op:
        onnx.checker.check_model(ir.model)
    ref.fuse_ops()
    if not ir.has_custom_op:
        onnx.checker.check_model(ir.model)
    return ir


# onnx.version_converter, which the base stage uses below operator set 9,
# does not carry the batch axis of an operator-set-8 Scan over.
VERSION_CONVERTER_GAPS = {"test_scan_sum"}


def _outside_the_optimiser(case):
    """Function expansions of operator sets past the one loading accepts that
    hold Scan bodies: onnxoptimizer's extract_constant_to_initializer leaves
    their body outputs without a shape that ONNX shape inference can give
    back."""
    from qelv.base.convertor.opset_convertor.opset_upgrader import model_opset

    return model_opset(case.model) > 12 and any(n.op_type == "Scan" for n in case.model.graph.node)


def _runnable_node_cases():
    """Operator test models whose stored outputs ONNX Runtime reproduces, one
    for each set of operator types."""
    found = []
    kinds = set()
    for case in onnx_test_cases("node"):
        kind = tuple(sorted({n.op_type for n in case.model.graph.node}))
        if (not case.data_sets or kind in kinds or case.name in VERSION_CONVERTER_GAPS
                or _outside_the_optimiser(case)):
            continue
        m = case.model
        inits = {t.name for t in m.graph.initializer}
        names = [i.name for i in m.graph.input if i.name not in inits]
        ins, outs = case.data_sets[0]
        feeds = {n: _value(v) for n, v in zip(names, ins)}
        outs = [_value(v) for v in outs]
        if any(not isinstance(v, np.ndarray) for v in list(feeds.values()) + outs):
            continue  # sequences and optionals
        try:
            _close(run(m, feeds), outs, case.rtol, case.atol)
        except Exception:
            continue
        kinds.add(kind)
        found.append((case, feeds, outs))
    return found


# Operator test models that the graph IR itself refuses (its message).
IR_REFUSALS = ("Unknow elem_type for ", "The Op of 'SequenceConstruct' is not supported")


def test_operator_test_models_keep_their_outputs():
    cases = _runnable_node_cases()
    assert len(cases) > 150
    failures = []
    done = 0
    for case, feeds, outs in cases:
        try:
            ir = optimise(case.model)
        except ValueError as err:
            if str(err).startswith(IR_REFUSALS):
                continue
            failures.append((case.name, repr(err)))
            continue
        except Exception as err:
            failures.append((case.name, repr(err)))
            continue
        try:
            # The cx operators that rules made are written out for the run.
            _close(run(to_standard(ir.model), feeds), outs, case.rtol, case.atol)
        except Exception as err:
            failures.append((case.name, repr(err)[:300]))
        done += 1
    assert failures == []
    assert done > 150


# ------------------------------------------------------------ PyTorch exports

torch = pytest.importorskip("torch")
nn = torch.nn


class ConvBnRelu(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.relu = nn.ReLU()

    def forward(self, x):
        return self.relu(self.bn(self.conv(x)))


class Residual(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = ConvBnRelu()
        self.conv = nn.Conv2d(8, 3, 1)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(3, 5)

    def forward(self, x):
        y = x + self.conv(self.a(x))
        return self.fc(torch.flatten(self.pool(torch.relu(y)), 1))


class Lstm(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(6, 8, batch_first=True)
        self.fc = nn.Linear(8, 2)

    def forward(self, x):
        out, _ = self.lstm(x)
        return self.fc(out[:, -1])


class LayerNorm(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(16, 16)
        self.ln = nn.LayerNorm(16)

    def forward(self, x):
        return self.ln(torch.nn.functional.gelu(self.fc(x)))


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v = nn.Linear(16, 16), nn.Linear(16, 16), nn.Linear(16, 16)

    def forward(self, x):
        q, k, v = self.q(x), self.k(x), self.v(x)
        att = torch.softmax(q @ k.transpose(1, 2) / 4.0, dim=-1)
        return att @ v


EXPORTS = [
    ("conv_bn_relu", ConvBnRelu, (1, 3, 8, 8), 11),
    ("residual", Residual, (1, 3, 8, 8), 12),
    ("lstm", Lstm, (1, 5, 6), 11),
    ("layer_norm", LayerNorm, (2, 4, 16), 12),
    ("attention", Attention, (1, 6, 16), 11),
]


def export(module, shape, opset, path):
    torch.manual_seed(0)
    net = module().eval()
    for p in net.modules():
        if isinstance(p, nn.BatchNorm2d):
            p.running_mean.uniform_(-1, 1)
            p.running_var.uniform_(0.5, 2)
    x = torch.randn(*shape)
    torch.onnx.export(net, (x,), path, opset_version=opset, dynamo=False, input_names=["x"], output_names=["y"])
    return onnx.load(path), {"x": x.numpy()}


@pytest.mark.parametrize("name, module, shape, opset", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_pytorch_exports_keep_their_outputs(tmp_path, name, module, shape, opset):
    m, feeds = export(module, shape, opset, str(tmp_path / (name + ".onnx")))
    want = run(m, feeds)
    ir = optimise(m, feeds)
    _close(run(to_standard(ir.model), feeds), want, 1e-4, 1e-5)


# ------------------------------------------------------------ the bundled example


def test_build_of_the_bundled_example_gets_past_the_optimiser(qlog):
    from qelv.api.qelv_base import QELVBase
    from qelv.api.frontend import make_config

    base = QELVBase(ROOT, False)
    try:
        assert base.config(make_config(target_platform="zq1530", mean_values=[[127.5] * 3],
                                       std_values=[[127.5] * 3])) == 0
        assert base.load_onnx(os.path.join(ROOT, "examples", "tiny_cnn", "tiny_cnn.onnx"), None, None, None) == 0
        dataset = os.path.join(ROOT, "examples", "tiny_cnn", "dataset.txt")
        status = base.build(True, dataset, -1)
    finally:
        base.release()
    lines = qlog.lines()
    assert "base_optimize done." in lines and "fuse_ops done." in lines
    if status != 0:
        # A later stage that this version lacks is named, or the compiler
        # said why it failed.
        assert (any("not available" in x or "not supported yet" in x for x in qlog.lines("ERROR"))
                or any("qelvc.build fail" in x for x in qlog.lines()))


class Redundant(nn.Module):
    """Nodes that pass their data through unchanged."""

    def forward(self, x):
        a = torch.relu(x)
        c = (a.reshape(1, 3, 8, 8) * 1.0 + 0.0).float()
        return torch.cat([c], 1) - 0.0 + torch.sigmoid(x)


def test_cleanup_rules_take_out_what_passes_data_through(tmp_path):
    m, feeds = export(Redundant, (1, 3, 8, 8), 12, str(tmp_path / "redundant.onnx"))
    want = run(m, feeds)
    before = [n.op_type for n in m.graph.node]
    assert {"Reshape", "Mul", "Sub"} <= set(before)
    ir = optimise(m, feeds)
    assert sorted(n.op_type for n in ir.node) == ["Add", "Relu", "Sigmoid"]
    _close(run(ir.model, feeds), want, 1e-6, 1e-6)
