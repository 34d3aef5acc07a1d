"""An int8 Mul whose constant scalar factor is its first operand
(Mul(k, x), as exporters write ``k * x``): the build returned 0 and the
compiled model's host run stopped ("The interpreter has no kernel for Mul
... input 0 float, input 1 int8"); Mul(x, k) ran. The product commutes.
Both host runs against ONNX Runtime, factors and values of both signs,
ranks 2 to 4, three chips; Add and Sub of the same form beside it."""

import os
import sys

import numpy as np
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import graph_differential as differential  # noqa: E402


def _model(op, shape, k, first, before):
    rng = np.random.default_rng(5)
    x = rng.standard_normal(shape).astype(np.float32)
    nodes, src = [], "x"
    if before:
        nodes.append(helper.make_node(before, ["x"], ["p"]))
        src = "p"
    nodes.append(helper.make_node(op, ["k", src] if first else [src, "k"], ["y"]))
    graph = helper.make_graph(nodes, "m", [helper.make_tensor_value_info("x", 1, x.shape)],
                              [helper.make_tensor_value_info("y", 1, None)],
                              [numpy_helper.from_array(np.array(k, np.float32), "k")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m, [x]


CASES = [
    # (op, shape, factor, constant first, node before)
    ("Mul", (1, 3, 4, 4), -3.0, True, None),
    ("Mul", (1, 3, 4, 4), 0.5, True, "Relu"),
    ("Mul", (3, 1, 6), 2.0, True, "Tanh"),
    ("Mul", (2, 5), -0.25, True, None),
    ("Mul", (1, 3, 4, 4), -3.0, False, None),
    ("Add", (1, 3, 4, 4), -3.0, True, None),
    ("Sub", (3, 1, 6), 2.0, True, "Tanh"),
]


@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710"])
@pytest.mark.parametrize("op,shape,k,first,before", CASES)
def test_a_constant_factor_first_runs_on_both_host_runs(platform, op, shape, k, first, before, tmp_path,
                                                        monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, inputs = _model(op, shape, k, first, before)
    assert differential.int8_faults(model, inputs, platform, str(tmp_path)) == []
