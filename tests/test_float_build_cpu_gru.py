"""A GRU that the NPU does not take in a float build (several batch items,
no initial state on V2, linear_before_reset of a hidden size that
is not a multiple of 32, a cxGRU of several items) stays on the CPU with
float16 values and its float constants, and the compiler's host run gives
ONNX Runtime's outputs for it on zq1410 (Lite) and zq1530 (V2). An int8
build keeps its GRU float16 on those generations, and one of several items
left to the CPU follows the QDQ model there. Constant sequence lengths
short of the input's steps, which no recurrent kernel of the NPU or of the
host run computes, fail the build naming the layer; full ones build and
run."""
import os
import re
import sys

import onnx
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import Int8Build, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from test_lite_models import (LIB, NPU, expect_qdq_outputs, float_host_run, npu_operators,  # noqa: E402
                              recurrent_model, samples)
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
STEPS, INPUTS = 5, 8


def without_initial_state(model):
    node = model.graph.node[0]
    node.input[5] = ""
    keep = [t for t in model.graph.initializer if t.name != "h0"]
    del model.graph.initializer[:]
    model.graph.initializer.extend(keep)
    return model


def as_cx_gru(model, direction, lbr, hidden, batch):
    """The cxGRU of the GRU's operands, Y [steps, batch, directions x hidden]."""
    dirs = 2 if direction == "bidirectional" else 1
    node = model.graph.node[0]
    cx = helper.make_node("cxGRU", list(node.input), ["y", "yh"], hidden_size=hidden, direction=direction,
                          linear_before_reset=lbr, input_layout="snc", output_layout="snc",
                          batch_size=batch, sequence_size=STEPS, has_dropout=0)
    g = helper.make_graph([cx], "g", list(model.graph.input),
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [STEPS, batch, dirs * hidden]),
                           helper.make_tensor_value_info("yh", TensorProto.FLOAT, [dirs, batch, hidden])],
                          list(model.graph.initializer))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])


# platform, operator, direction, bias, linear_before_reset, hidden size,
# batch, initial state
CPU_FORMS = [
    ("zq1410", "GRU", "forward", True, 0, 16, 2, True),
    ("zq1410", "GRU", "bidirectional", True, 1, 32, 2, True),
    ("zq1410", "GRU", "reverse", True, 0, 16, 3, False),
    ("zq1410", "GRU", "forward", True, 1, 20, 1, True),      # linear_before_reset, H of 20
    ("zq1410", "cxGRU", "bidirectional", True, 0, 16, 2, True),
    ("zq1530", "GRU", "forward", True, 1, 32, 2, True),
    ("zq1530", "GRU", "bidirectional", True, 0, 16, 2, False),
    ("zq1530", "GRU", "forward", True, 0, 16, 1, False),     # no initial state
]


@pytest.mark.parametrize("platform, op, direction, bias, lbr, hidden, batch, state", CPU_FORMS)
def test_a_gru_left_to_the_cpu_runs_on_the_host(tmp_path, monkeypatch, platform, op, direction, bias, lbr, hidden,
                                                 batch, state):
    monkeypatch.chdir(tmp_path)
    gru = recurrent_model("GRU", direction, bias, lbr, hidden, steps=STEPS, inputs=INPUTS, batch=batch)
    if not state:
        gru = without_initial_state(gru)
    model = as_cx_gru(gru, direction, lbr, hidden, batch) if op == "cxGRU" else gru
    path = str(tmp_path / "gru.onnx")
    onnx.save(model, path)
    shape = [STEPS, batch, INPUTS]
    xs = samples(shape)
    data, outs = float_host_run(path, shape, xs, platform=platform)
    assert npu_operators(data, tmp_path)[op].get("ExecTarget") != NPU
    session = ort_session(gru.SerializeToString())
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        y, yh = session.run(None, {"x": x})
        if op == "cxGRU":
            y = y.transpose(0, 2, 1, 3)
        np.testing.assert_allclose(out[0].reshape(y.shape), y, rtol=2e-2, atol=2e-2)
        np.testing.assert_allclose(out[1].reshape(yh.shape), yh, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("platform, direction", [("zq1410", "forward"), ("zq1530", "bidirectional")])
def test_an_int8_builds_float16_gru_of_several_items_follows_its_qdq_model(tmp_path, monkeypatch, platform,
                                                                           direction):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "gru.onnx")
    onnx.save(recurrent_model("GRU", direction, True, 0, 16, steps=STEPS, inputs=INPUTS, batch=2), path)
    shape = [STEPS, 2, INPUTS]
    build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), [[0.0] * 2], [[1.0] * 2],
                      method="layer", platform=platform)
    assert "GRU" in [kind for kind, _ in build.cpu_operators], build.cpu_operators
    expect_qdq_outputs(build, tmp_path, shape)


# platform, operator, sequence lengths (one per batch item; STEPS is full),
# quantised build. The package turns an LSTM into its cxLSTM on zq1530.
LENGTHS = [
    ("zq1410", "GRU", [3], False),
    ("zq1530", "GRU", [STEPS, 2], False),
    ("zq1530", "LSTM", [4], False),
    ("zv0710", "GRU", [1], True),
    ("zq1410", "GRU", [STEPS, STEPS], False),
    ("zq1530", "LSTM", [STEPS], False),
]


@pytest.mark.parametrize("platform, op, lengths, quantise", LENGTHS,
                         ids=["{}-{}-{}".format(c[0], c[1], "-".join(map(str, c[2]))) for c in LENGTHS])
def test_sequence_lengths_short_of_the_input_fail_the_build(tmp_path, monkeypatch, log, platform, op, lengths,
                                                            quantise):
    """The build returned 0 and the host run then stopped at 'Lstm: Invalid
    sequence_lens of 3. Must equals 5'; ONNX Runtime computes such a GRU,
    zeros past each item's length."""
    monkeypatch.chdir(tmp_path)
    batch = len(lengths)
    model = recurrent_model(op, "forward", True, 0, 16, steps=STEPS, inputs=INPUTS, batch=batch)
    model.graph.node[0].input[4] = "lens"
    model.graph.initializer.append(numpy_helper.from_array(np.array(lengths, np.int32), "lens"))
    path = str(tmp_path / "rnn.onnx")
    onnx.save(model, path)
    shape = [STEPS, batch, INPUTS]
    xs = samples(shape)
    short = [n for n in lengths if n != STEPS]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0.0] * batch], std_values=[[1.0] * batch]) == 0
        assert q.load_onnx(path) == 0
        dataset = write_dataset(tmp_path, samples(shape, 4, seed=2)) if quantise else None
        status = q.build(do_quantization=quantise, dataset=dataset)
        if short:
            assert status != 0
            assert re.search(r"(cx)?{0} '(cx)?{0}:\w+' has sequence_lens 'lens' with a length of {1} where its "
                             r"input has {2} steps".format(op, short[0], STEPS), log.text()), log.text()
            assert "Lstm: Invalid sequence_lens of {}. Must equals {}".format(short[0], STEPS) in log.text()
            return
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        outs = [q.inference([x]) for x in xs]
    finally:
        q.release()
    session = ort_session(path)
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        for got, want in zip(out, session.run(None, {"x": x})):
            np.testing.assert_allclose(got.reshape(want.shape), want, rtol=2e-2, atol=2e-2)
