"""Recurrent operators with omitted optional values (an ONNX input or output
named ""): a float build either compiles and its host run matches ONNX
Runtime, or fails naming what stops it. A failed compile never comes back
as success."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

I, H, S = 8, 16, 5
GATES = {"LSTM": 4, "GRU": 3}

# (inputs after X, W, R, B; outputs): the omitted value is named "".
CASES = {
    "no-Y": ([], ["", "Y_h"]),
    "no-sequence_lens": (["", "h0"], ["Y", "Y_h"]),
    "no-sequence_lens-no-Y": (["", "h0"], ["", "Y_h"]),
}
# A GRU whose Y is omitted is not carried through yet: where its register
# tasks still write the sequence output the build refuses it, naming the
# missing tensor; where it is left to the CPU, the host run refuses it,
# naming the operator. Either way the message names the GRU.
REFUSED = {("GRU", "no-Y"), ("GRU", "no-sequence_lens-no-Y")}


def names_the_operator(op, errors):
    return any("{}:".format(op) in e for e in errors)


def recurrent_model(path, op, inputs, outputs):
    rng = np.random.default_rng(7)
    g = GATES[op]
    inits = [nh.from_array((rng.standard_normal((1, g * H, I)) * 0.3).astype(np.float32), "W"),
             nh.from_array((rng.standard_normal((1, g * H, H)) * 0.3).astype(np.float32), "R"),
             nh.from_array((rng.standard_normal((1, 2 * g * H)) * 0.3).astype(np.float32), "B")]
    if "h0" in inputs:
        inits.append(nh.from_array((rng.standard_normal((1, 1, H)) * 0.5).astype(np.float32), "h0"))
    shapes = {"Y": [S, 1, 1, H], "Y_h": [1, 1, H]}
    node = h.make_node(op, ["x", "W", "R", "B"] + inputs, outputs, hidden_size=H, name="rnn")
    graph = h.make_graph([node], "g", [h.make_tensor_value_info("x", T.FLOAT, [S, 1, I])],
                         [h.make_tensor_value_info(o, T.FLOAT, shapes[o]) for o in outputs if o], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("op", ["LSTM", "GRU"])
@pytest.mark.parametrize("case", list(CASES))
def test_omitted_values_build_and_match_or_are_refused_by_name(tmp_path, platform, op, case):
    inputs, outputs = CASES[case]
    path = recurrent_model(str(tmp_path / "rnn.onnx"), op, inputs, outputs)
    x = np.random.default_rng(3).standard_normal((S, 1, I)).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0]], std_values=[[1]]) == 0
        assert q.load_onnx(path) == 0
        status = q.build(do_quantization=False)
        errors = list(LIB.last_errors())
        if (op, case) in REFUSED and status != 0:
            assert status == -1
            assert names_the_operator(op, errors), errors
            return
        assert status == 0, errors
        assert not errors, errors
        assert q.init_runtime(target="compiler") == 0
        outs = q.inference([x], ["nchw"])
        if (op, case) in REFUSED and outs is None:
            assert names_the_operator(op, list(LIB.last_errors())), list(LIB.last_errors())
            return
        assert outs is not None, list(LIB.last_errors())
    finally:
        q.release()
    refs = ort_session(path).run(None, {"x": x})
    assert len(outs) == len(refs)
    for o, r in zip(outs, refs):
        np.testing.assert_allclose(np.reshape(o, r.shape), r, rtol=2e-2, atol=2e-2 * np.abs(r).max())


@pytest.mark.parametrize("target", ["CORVU v2", "CORVU T3"])
def test_a_compile_failing_inside_a_pass_is_a_failure_with_its_message(tmp_path, target):
    """Two operators that read each other's output: the passes cannot order
    the graph. The module's build returns a failure status, leaves no
    model, and its messages name the operators and the pass."""
    nodes = [h.make_node("Add", ["x", "b"], ["a"], name="first"),
             h.make_node("Relu", ["a"], ["b"], name="second"),
             h.make_node("Sigmoid", ["a"], ["y"], name="third")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4])],
                         value_info=[h.make_tensor_value_info(n, T.FLOAT, [1, 3, 4, 4]) for n in "ab"])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    config, norm, compiled = LIB.Config(), LIB.Normalize(), LIB.Model()
    config.target, config.request_type, config.dump_dir = target, "float16", str(tmp_path)
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    compiled.onnx_model = model.SerializeToString()
    status = LIB.build(config, norm, compiled)
    errors = list(LIB.last_errors())
    assert status == 1, errors
    assert compiled.qelv_model == b""
    assert any("cannot place" in e and "Add:first" in e and "Relu:second" in e for e in errors), errors
    assert errors[-1].startswith("failed to run pass: "), errors
