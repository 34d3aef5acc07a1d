"""Shared helpers of the graph optimiser's tests: small model builders, runs
under ONNX Runtime, and a capture of the package log."""

import logging

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv.api.net_graph import IRGraph
from qelv.api.qelv_log import QELVLog

ort.set_default_logger_severity(4)

F = TensorProto.FLOAT


class LogCapture(logging.Handler):
    """Records (level letter, message) of the package log."""

    LETTERS = {10: "D", 20: "I", 30: "W", 40: "E"}

    def __init__(self):
        super().__init__(level=1)
        self.records = []

    def emit(self, record):
        msg = record.getMessage()
        for esc in ("\x1b[1;31m", "\x1b[1;33m", "\x1b[0m"):
            msg = msg.replace(esc, "")
        self.records.append((self.LETTERS.get(record.levelno, "?"), msg))

    def lines(self, level=None):
        return [m for lv, m in self.records if level is None or lv == level]

    def text(self):
        return "\n".join(m for _, m in self.records)


@pytest.fixture
def log():
    cap = LogCapture()
    QELVLog.logger.addHandler(cap)
    try:
        yield cap
    finally:
        QELVLog.logger.removeHandler(cap)


def vi(name, shape, elem=F):
    return helper.make_tensor_value_info(name, elem, shape)


def const(name, arr):
    return numpy_helper.from_array(np.asarray(arr), name=name)


def model(nodes, inputs, outputs, inits=(), opset=12, value_info=(), domains=()):
    """A model of the default domain at ``opset`` (plus ``domains``: (domain,
    version) pairs)."""
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info))
    imports = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in domains]
    m = helper.make_model(graph, opset_imports=imports, producer_name="test")
    m.ir_version = 7 if opset <= 12 else 8
    return m


def ir_of(m, **kw):
    return IRGraph(m, **kw)


def session(m):
    so = ort.SessionOptions()
    so.log_severity_level = 4
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(m.SerializeToString(), so, providers=["CPUExecutionProvider"])


def run(m, feeds):
    sess = session(m)
    names = {i.name for i in sess.get_inputs()}
    return sess.run(None, {k: v for k, v in feeds.items() if k in names})


def random_feeds(m, seed=0):
    """Random inputs for every graph input that is not an initializer (fixed
    shapes required)."""
    rng = np.random.default_rng(seed)
    inits = {t.name for t in m.graph.initializer}
    feeds = {}
    for inp in m.graph.input:
        if inp.name in inits:
            continue
        tt = inp.type.tensor_type
        shape = [d.dim_value for d in tt.shape.dim]
        dtype = helper.tensor_dtype_to_np_dtype(tt.elem_type)
        if np.issubdtype(dtype, np.floating):
            feeds[inp.name] = rng.standard_normal(shape).astype(dtype)
        elif dtype == np.bool_:
            feeds[inp.name] = rng.integers(0, 2, shape).astype(bool)
        else:
            feeds[inp.name] = rng.integers(0, 5, shape).astype(dtype)
    return feeds


def assert_same_outputs(got, want, rtol=1e-5, atol=1e-5):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        assert g.shape == w.shape
        if w.dtype.kind == "f":
            np.testing.assert_allclose(g, w, rtol=rtol, atol=atol)
        else:
            np.testing.assert_array_equal(g, w)


def names(nodes):
    return [n.name for n in nodes]


def op_types(ir_or_model):
    graph = ir_or_model.model.graph if hasattr(ir_or_model, "model") else ir_or_model.graph
    return [n.op_type for n in graph.node]


def check(m):
    onnx.checker.check_model(m)
