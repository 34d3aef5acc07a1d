"""Shared helpers of the graph optimiser's tests: small model builders and runs
under ONNX Runtime (the log capture ``qlog`` and ``random_feeds`` come from the
shared test helpers)."""

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

from doubles import qlog  # noqa: F401 - fixture
from refiner_models import random_feeds  # noqa: F401
from conftest import ort_session

ort.set_default_logger_severity(4)

F = TensorProto.FLOAT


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


def session(m):
    so = ort.SessionOptions()
    so.log_severity_level = 4
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort_session(m.SerializeToString(), so)


def run(m, feeds):
    sess = session(m)
    names = {i.name for i in sess.get_inputs()}
    return sess.run(None, {k: v for k, v in feeds.items() if k in names})


def assert_same_outputs(got, want, rtol=1e-5, atol=1e-5):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        g, w = np.asarray(g), np.asarray(w)
        assert g.shape == w.shape
        if w.dtype.kind == "f":
            np.testing.assert_allclose(g, w, rtol=rtol, atol=atol)
        else:
            np.testing.assert_array_equal(g, w)
