"""An int8 activation computed through the NPU's look-up table maps each
input code to a table index; where the input's scale is so fine that the
codes' indices round together (a softmax over 210 values into an Elu: a
scale of 2.4e-5), the table gives steps of 13 codes and both host runs were
7 steps off ONNX Runtime. Such a layer stays on the CPU, where it computes
the function on the codes. The int8 build's both host runs against ONNX
Runtime (not its quantize_static, which fixes a softmax's output step at
1/256), every chip, inputs of both signs."""

import os
import sys
import types

import numpy as np
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402
import node_cases_road as road  # noqa: E402


def _model(nodes, inits=()):
    graph = helper.make_graph(nodes, "lut", [helper.make_tensor_value_info("x", 1, [1, 3, 10, 7])],
                              [helper.make_tensor_value_info("y", 1, None)], list(inits))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _scaled(op, by, **attrs):
    """x times ``by`` into ``op``: values of both signs of a fine scale."""
    return _model([helper.make_node("Mul", ["x", "by"], ["s"]), helper.make_node(op, ["s"], ["y"], **attrs)],
                  [numpy_helper.from_array(np.array(by, np.float32), "by")])


def _of_softmax(op, **attrs):
    return _model([helper.make_node("Softmax", ["x"], ["s"], axis=1), helper.make_node(op, ["s"], ["y"], **attrs)])


CASES = {
    # fine input scales: the table's steps (7 to 17 codes before)
    "elu_of_softmax": _of_softmax("Elu", alpha=1.0),
    "tanh_of_softmax": _of_softmax("Tanh"),
    "elu_of_fine_values": _scaled("Elu", 0.002, alpha=0.5),
    "tanh_of_fine_values": _scaled("Tanh", 0.002),
    # the table holds these: the layers keep it
    "sigmoid_of_fine_values": _scaled("Sigmoid", 0.002),
    "hardsigmoid_of_fine_values": _scaled("HardSigmoid", 0.002, alpha=0.3, beta=0.4),
    "elu": _scaled("Elu", 1.0, alpha=1.0),
    "tanh": _scaled("Tanh", 1.0),
}


def _faults(model, x, platform, work):
    """The int8 build's compiled run and simulator a step apart, both within
    two of the build's table as QDQ, and the compiled run within 3 output
    steps of ONNX Runtime's float outputs."""
    outputs = sweep.reference_or_why(model, [x])
    case = types.SimpleNamespace(name="int8", model=model, data_sets=[([x], outputs)])
    row = road.run_case_int8(case, work, platform, float_first=False)
    if row["result"] != "match":
        return ["{}: {}".format(row["result"], row.get("why", ""))]
    worst = float(np.abs(np.asarray(row["got"][0], np.float64) - outputs[0]).max())
    return ["{:.3g} steps from ONNX Runtime".format(worst / row["steps"][0])] if worst > 3 * row["steps"][0] else []


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_activation_of_fine_input_computes_as_onnx_runtime(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    x = np.random.default_rng(4).standard_normal((1, 3, 10, 7)).astype(np.float32)
    bad = ["{}: {}".format(name, fault) for name, model in CASES.items()
           for fault in _faults(model, x, platform, str(tmp_path))]
    assert not bad, "\n".join(bad)
