"""Y_c's calibrated range covers the LSTM's cell at every time step, not
only after the last one: the integer cell holds c at a scale of that range.
The reference cells come from ONNX Runtime, run on every prefix (forward)
and suffix (reverse) of the sequence, whose Y_c is the cell at that step."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import Int8Build, write_dataset  # noqa: E402
from test_lite_models import expect_qdq_outputs, lstm_with_final_states, rank_values, samples  # noqa: E402

from qelv.api.lstm_cells import cell_range_values, lstm_cell_steps  # noqa: E402
from conftest import ort_session

S, N, I, H = 6, 2, 3, 4


def lstm_node(attrs, direction="forward", peepholes=False, initial=False):
    dirs = 2 if direction == "bidirectional" else 1
    rng = np.random.default_rng(7)
    consts = {"W": rng.normal(0, 0.8, (dirs, 4 * H, I)), "R": rng.normal(0, 0.8, (dirs, 4 * H, H)),
              "B": rng.normal(0, 0.5, (dirs, 8 * H))}
    names = ["X", "W", "R", "B", "", "", "", ""]
    if initial:
        consts["h0"], consts["c0"] = rng.normal(0, 0.5, (dirs, N, H)), rng.normal(0, 0.5, (dirs, N, H))
        names[5:7] = ["h0", "c0"]
    if peepholes:
        consts["P"] = rng.normal(0, 0.5, (dirs, 3 * H))
        names[7] = "P"
    while not names[-1]:
        names.pop()
    node = helper.make_node("LSTM", names, ["Y", "Y_h", "Y_c"], hidden_size=H, direction=direction, **attrs)
    return node, {k: v.astype(np.float32) for k, v in consts.items()}


def ort_cell(node, consts, x):
    x_info = helper.make_tensor_value_info(node.input[0], TensorProto.FLOAT, x.shape)
    graph = helper.make_graph([node], "lstm", [x_info],
                              [helper.make_tensor_value_info(node.output[2], TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(v, k) for k, v in consts.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    sess = ort_session(model.SerializeToString())
    return sess.run([node.output[2]], {node.input[0]: x})[0]


@pytest.mark.parametrize("attrs, direction, peepholes, initial", [
    ({}, "forward", False, False),
    ({}, "reverse", True, True),
    ({}, "bidirectional", False, True),
    ({"clip": 0.7}, "forward", True, False),
    ({"input_forget": 1}, "bidirectional", False, False),
    ({"activations": ["HardSigmoid", "Tanh", "Relu"], "activation_alpha": [0.3], "activation_beta": [0.4]},
     "forward", False, True),
    ({"activations": ["Sigmoid", "ScaledTanh", "Tanh"], "activation_alpha": [0.8],
      "activation_beta": [1.3]}, "reverse", False, False),
])
def test_cells_of_every_step_equal_onnx_runtime(attrs, direction, peepholes, initial):
    node, consts = lstm_node(attrs, direction, peepholes, initial)
    x = np.random.default_rng(1).normal(0, 1.5, (S, N, I)).astype(np.float32)
    inputs = [x] + [consts.get(name) if name else None for name in node.input[1:]]
    cells = lstm_cell_steps(node, inputs)
    assert cells.shape == (S, 2 if direction == "bidirectional" else 1, N, H)
    for t in range(S):
        if direction != "reverse":
            np.testing.assert_allclose(cells[t, 0], ort_cell(node, consts, x[:t + 1])[0], atol=2e-5)
        if direction != "forward":
            np.testing.assert_allclose(cells[t, -1], ort_cell(node, consts, x[t:])[-1], atol=2e-5)


def test_cells_of_shorter_sequences_and_of_a_batch_major_lstm():
    node, consts = lstm_node({}, "forward", initial=True)
    x = np.random.default_rng(2).normal(0, 1.5, (S, N, I)).astype(np.float32)
    lens = np.array([S, 3], np.int32)
    cells = lstm_cell_steps(node, [x, consts["W"], consts["R"], consts["B"], lens, consts["h0"], consts["c0"]])
    # The short entry keeps its cell after its last step, which is Y_c.
    np.testing.assert_array_equal(cells[3:, 0, 1], np.broadcast_to(cells[2, 0, 1], (S - 3, H)))
    node.input[4] = "lens"
    np.testing.assert_allclose(cells[-1, 0], ort_cell(node, dict(consts, lens=lens), x)[0], atol=2e-5)
    # Batch-major X and states give the same cells.
    major, _ = lstm_node({"layout": 1}, "forward", initial=True)
    swap = [a.transpose(1, 0, 2) for a in (x, consts["h0"], consts["c0"])]
    got = lstm_cell_steps(major, [swap[0], consts["W"], consts["R"], consts["B"], lens, swap[1], swap[2]])
    np.testing.assert_array_equal(got, cells)


def test_a_one_step_layer_ranges_y_c_at_its_own_values():
    """A one-step LSTM carries its cell nowhere: Y_c is ranged as ONNX
    Runtime gives it, with no headroom (its initial cell is zero)."""
    node, consts = lstm_node({}, "bidirectional")
    x = np.random.default_rng(3).normal(0, 1.5, (1, N, I)).astype(np.float32)
    values = cell_range_values(node, [x, consts["W"], consts["R"], consts["B"]])
    yc = ort_cell(node, consts, x)
    np.testing.assert_allclose([values.min(), values.max()], [yc.min(), yc.max()], atol=2e-5)


def test_unknown_activation_is_refused():
    node, consts = lstm_node({"activations": ["Sigmoid", "Swish", "Tanh"]})
    with pytest.raises(Exception, match="activation 'Swish' of the LSTM"):
        lstm_cell_steps(node, [np.zeros((S, N, I), np.float32), consts["W"], consts["R"], consts["B"]])


@pytest.mark.parametrize("batch, platform, direction, seed", [
    (1, "zq1530", "forward", 2), (3, "zq1410", "forward", 2),
    (1, "zq1410", "bidirectional", 6), (1, "zv0710", "bidirectional", 6)])
def test_calibrated_yc_range_covers_the_cell_of_every_step(tmp_path, monkeypatch, batch, platform, direction,
                                                           seed):
    """Every calibrated item's cell of every step lies in Y_c's range, and
    the layer follows its QDQ model within 2 steps on inputs outside the
    calibration set whose cells go past the calibrated peak (held at a
    range of the calibrated cells alone, the bidirectional layer's Y_c was
    23 steps off, its Y 14). zq1410 and zv0710 run a layer of one item on
    the NPU, zq1530 on the CPU."""
    monkeypatch.chdir(tmp_path)
    model = lstm_with_final_states(direction, batch=batch)
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    path = str(tmp_path / "lstm.onnx")
    onnx.save(model, path)
    shape = [5, batch, 8]
    data = samples(shape, 4, seed=seed)
    build = Int8Build(path, write_dataset(tmp_path, data), rank_values(shape), [[1.0] * batch],
                      method="layer", platform=platform)
    node = next(n for n in model.graph.node if n.op_type == "LSTM")
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}

    def cells(xs):
        return np.stack([lstm_cell_steps(node, [x.reshape(shape)] + [consts.get(n) for n in node.input[1:]])
                         for x in xs])

    calibrated, checked = cells(data), cells(samples(shape, 2, seed=3))
    if batch == 1:
        # The checked inputs' cells leave the calibrated ones' range; the
        # forward layer's leave the last step's range between steps.
        assert np.abs(checked).max() > np.abs(calibrated).max()
        assert direction != "forward" or np.abs(calibrated).max() > np.abs(calibrated[:, -1]).max() * 1.1
    entry = build.table[node.output[2]]
    assert entry["min"][0] <= calibrated.min() + 1e-5 and entry["max"][0] >= calibrated.max() - 1e-5
    # zq1410's chain would copy several items of h (two int8 atoms) out of
    # the rows of Y and Y_h: that layer runs on the CPU too.
    on_cpu = [k for k, _ in build.cpu_operators if k in ("LSTM", "cxLSTM")]
    assert bool(on_cpu) == (platform == "zq1530" or batch > 1), build.cpu_operators
    expect_qdq_outputs(build, tmp_path, shape)
