"""int8 LSTMs of every direction, weights quantised per layer and per
channel, built for zq1530, zq1410 and zv0710: the host run follows the QDQ model of
the build's table within 2 of each output's quantisation steps, wherever the
build puts the LSTM (zq1410 runs a per-layer forward or bidirectional one on
the NPU, as zv0710 does), and the QDQ model quantises the recurrent
bias by the halves that every direction repeats. LSTMs of two batch items
follow their references too (ONNX Runtime for a float build)."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import onnxruntime as ort  # noqa: E402
from qelv import QELV  # noqa: E402
from int8_support import Int8Build, dumped_layer_output, write_dataset  # noqa: E402
from test_lite_models import (LIB, NPU, expect_qdq_outputs, float_host_run, lstm_with_final_states,  # noqa: E402
                              npu_operators, rank_values, recurrent_model, samples)
from test_model_file import flatc_json, split_container  # noqa: E402
from conftest import ort_session

SHAPE = [5, 1, 8]


def lstm(direction, bias, cell):
    """The LSTM of recurrent_model (Y and Y_h; hidden 20 without B, as a
    size whose rows are not a multiple of 8), with Y_c when asked."""
    if cell:
        return lstm_with_final_states(direction)
    return recurrent_model("LSTM", direction, bias, 0, 16 if bias else 20)


@pytest.mark.parametrize("platform", ["zq1530", "zq1410", "zv0710"])
@pytest.mark.parametrize("method", ["layer", "channel"])
@pytest.mark.parametrize("direction, bias, cell", [("forward", True, False),
                                                   ("forward", True, True),
                                                   ("reverse", False, False), ("bidirectional", True, True)])
def test_int8_lstm_follows_its_qdq_model(tmp_path, monkeypatch, platform, method, direction, bias, cell):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm(direction, bias, cell), path)
    # The integer cell is held at Y_c's range, where the QDQ model's float
    # cell is not: the first checked input of a forward Y_c layer has a cell
    # 14% past the calibrated peak between steps (clipped there, Y and Y_c
    # were 4 and 6 steps off; the range now has headroom).
    build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                      method=method, platform=platform)
    # zq1410 runs a per-layer forward or bidirectional one (its cxLSTM) on
    # the NPU.
    if platform == "zq1410" and method == "layer" and direction != "reverse":
        ops = npu_operators(build.qelv, tmp_path)
        assert (ops.get("LSTM") or ops.get("cxLSTM")).get("ExecTarget") == NPU
    expect_qdq_outputs(build, tmp_path)
    if bias and method == "layer":
        # Input half at B's first scale, recurrent half at its second, in
        # every direction (NumPy's quantisation of the float B).
        entry = build.table["B"]
        floats = numpy_helper.to_array(next(t for t in onnx.load(path).graph.initializer if t.name == "B"))
        halves = np.tile(np.repeat(np.array(entry["scale"], np.float32), floats.shape[1] // 2), (floats.shape[0], 1))
        dq = {t.name: numpy_helper.to_array(t) for t in build.qdq.graph.initializer}["B_dq"]
        np.testing.assert_allclose(dq, np.rint(floats / halves) * halves, rtol=0, atol=1e-9)


@pytest.mark.parametrize("platform, method", [("zq1410", "float"), ("zq1410", "layer"), ("zq1410", "channel"),
                                              ("zq1530", "layer"), ("zv0710", "layer")])
@pytest.mark.parametrize("direction", ["forward", "bidirectional"])
def test_lstm_of_two_batch_items_follows_its_references(tmp_path, monkeypatch, platform, method, direction):
    monkeypatch.chdir(tmp_path)
    shape = [5, 2, 8]
    path = str(tmp_path / "lstm.onnx")
    onnx.save(recurrent_model("LSTM", direction, True, 0, 16, batch=2), path)
    if method == "float":
        xs = samples(shape)
        data, outs = float_host_run(path, shape, xs)
        session = ort_session(path)
        for x, out in zip(xs, outs):
            assert out is not None
            for got, ref in zip(out, session.run(None, {"x": x})):
                np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    else:
        means = rank_values(shape)
        build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), means, [[1.0] * 2],
                          method=method, platform=platform)
        data = build.qelv
        expect_qdq_outputs(build, tmp_path, shape)
    if platform != "zv0710":
        # Wherever the build puts the layer, an NPU one has its tasks.
        ops = npu_operators(data, tmp_path)
        layer = ops.get("LSTM") or ops.get("cxLSTM")
        assert layer.get("ExecTarget") != NPU or layer.get("Tasks")


# The int8 atom of a state row: 8 channels on zq1410, 16 on zv0710.
INT8_ATOM = {"zq1410": 8, "zv0710": 16}


@pytest.mark.parametrize("platform", ["zq1410", "zv0710"])
@pytest.mark.parametrize("hidden, direction", [(20, "bidirectional"), (20, "reverse"), (50, "forward"),
                                               (50, "bidirectional")])
def test_int8_lstm_of_a_hidden_size_of_no_whole_atoms_runs_on_the_npu(tmp_path, monkeypatch, platform, hidden,
                                                                      direction):
    """The NPU reads the initial states in rows of whole atoms: the model
    holds them padded (each direction's row at its atom boundary), while the
    host run reads the dense rows and follows the QDQ model within 2 steps.
    The reverse layer stays an LSTM, whose read four-dimensional Y would
    keep it on the CPU: it gives Y_h alone."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    model = recurrent_model("LSTM", direction, True, 0, hidden, read_y=direction != "reverse")
    onnx.save(model, path)
    build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", platform=platform)
    ops = npu_operators(build.qelv, tmp_path)
    assert (ops.get("LSTM") or ops.get("cxLSTM")).get("ExecTarget") == NPU
    assert not lstm_kinds(build.cpu_operators), build.cpu_operators
    expect_qdq_outputs(build, tmp_path)

    assert LIB._model.load(build.qelv, check_platform=False)["ok"]
    doc = flatc_json(split_container(build.qelv)[1], tmp_path)
    row = -(-hidden // INT8_ATOM[platform]) * INT8_ATOM[platform]
    h0 = next(t for t in doc["Subgraphs"][0]["Tensors"] if t["Name"] == "h0")
    stored = np.array(doc["Buffers"][h0["Buffer"]]["Data"], np.uint8).view(np.int8)
    dirs = 2 if direction == "bidirectional" else 1
    assert h0["Size"] == dirs * row and stored.size == dirs * row
    entry = build.table["h0"]
    floats = numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == "h0")).reshape(dirs, hidden)
    codes = np.clip(np.rint(floats / entry["scale"][0]) + entry["zero_point"][0], -128, 127)
    np.testing.assert_array_equal(stored.reshape(dirs, row)[:, :hidden], codes)
    assert not stored.reshape(dirs, row)[:, hidden:].any()


@pytest.mark.parametrize("platform", ["zq1410", "zv0710"])
def test_int8_reverse_lstm_without_a_bias_follows_its_qdq_model(tmp_path, monkeypatch, platform):
    """A reverse LSTM (which stays an LSTM) without B is given a zero one as
    a fused layer is, and follows its QDQ model within 2 steps on the NPU:
    the output reads its four-dimensional Y in the chain's rows."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    model = recurrent_model("LSTM", "reverse", False, 0, 16)
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    onnx.save(model, path)
    build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", platform=platform)
    assert not lstm_kinds(build.cpu_operators), build.cpu_operators
    assert npu_operators(build.qelv, tmp_path)["LSTM"].get("ExecTarget") == NPU
    expect_qdq_outputs(build, tmp_path)


def lstm_kinds(operators):
    return [kind for kind, _ in operators if kind in ("LSTM", "cxLSTM")]


@pytest.mark.parametrize("platform, method, batch, hidden, direction", [
    ("zq1410", "float", 2, 16, "forward"), ("zq1410", "float", 3, 20, "reverse"), ("zq1410", "float", 2, 4, "forward"),
    ("zq1410", "layer", 2, 16, "forward"), ("zq1410", "layer", 3, 20, "reverse"),
    ("zv0710", "layer", 2, 16, "forward"), ("zv0710", "layer", 3, 20, "reverse"),
    ("zq1410", "float", 2, 16, "bidirectional"), ("zq1410", "layer", 2, 16, "bidirectional"),
    ("zv0710", "layer", 3, 20, "bidirectional"), ("zq1420", "layer", 2, 16, "bidirectional"),
    ("zv0720", "layer", 2, 16, "bidirectional")])
def test_lstm_of_a_batch_runs_on_the_npu_and_follows_its_references(tmp_path, monkeypatch, platform, method, batch,
                                                                    hidden, direction):
    """A batch of 2 or 3 items runs on the NPU (the build leaves no LSTM to
    the CPU, the model's record has tasks) where the hidden state and the
    cell are one atom (zq1410's 4 float16 values); another (zq1410's atoms
    hold 4 float16 or int16 values, 8 int8 ones; zv0710's 8 int16, 16 int8)
    runs on the CPU, as the chain's products and copies of several items
    would not give the rows of Y and Y_h. The host run of a float build
    gives ONNX Runtime's outputs and that of an int8 build its QDQ model's
    within 2 steps. (zv0710 builds quantised models only.) Both directions
    of several items keep Y's own order [S, D, N, P] ("sbnc"), which the
    model holds in atoms of the directions rather than in the chain's rows:
    such a layer runs on the CPU and follows its references there, as a
    reverse layer (which stays an LSTM, its Y four-dimensional) does."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    shape = [5, batch, 8]
    path = str(tmp_path / "lstm.onnx")
    model = recurrent_model("LSTM", direction, True, 0, hidden, batch=batch)
    # An initial hidden state within (-1, 1), as every h of an LSTM: the
    # integer chain reads it on the hidden grid.
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    onnx.save(model, path)
    if method == "float":
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform, mean_values=rank_values(shape),
                            std_values=[[1.0] * batch]) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0
            cpu = list(q.qelv_base.cpu_operators or [])
        finally:
            q.release()
        xs = samples(shape)
        data, outs = float_host_run(path, shape, xs)
        session = ort_session(path)
        for x, out in zip(xs, outs):
            for got, ref in zip(out, session.run(None, {"x": x})):
                np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    else:
        build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), rank_values(shape),
                          [[1.0] * batch], method=method, platform=platform)
        data, cpu = build.qelv, build.cpu_operators
        expect_qdq_outputs(build, tmp_path, shape)
    on_npu = direction == "forward" and method == "float" and hidden == 4
    assert bool(lstm_kinds(cpu)) != on_npu, cpu
    layer = npu_operators(data, tmp_path)
    layer = layer.get("LSTM") or layer.get("cxLSTM")
    assert (layer.get("ExecTarget") == NPU) == on_npu


# The float16 atom of a state row: 4 values on zq1410, 8 on zq1530. Several
# items of a hidden state of other than one atom run on the CPU (their host
# run reads the dense rows too).
FLOAT16_ATOM = {"zq1410": 4, "zq1530": 8}


@pytest.mark.parametrize("platform, hidden, batch, direction", [
    ("zq1410", 3, 2, "forward"), ("zq1410", 2, 3, "reverse"), ("zq1410", 10, 1, "bidirectional"),
    ("zq1530", 10, 1, "bidirectional")])
def test_float_lstm_of_several_state_rows_of_no_whole_atoms(tmp_path, monkeypatch, platform, hidden, batch,
                                                           direction):
    """Constant initial states of several rows (batch items or directions)
    whose hidden size is no whole number of float16 atoms: the model holds
    them for the NPU in padded rows, while the host run reads the dense
    rows and gives ONNX Runtime's outputs (it read the padded rows as dense
    ones, so that every row after the first took shifted values)."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    shape = [5, batch, 8]
    path = str(tmp_path / "lstm.onnx")
    # A reverse LSTM stays an LSTM, whose read Y keeps it on the CPU: it
    # gives only Y_h.
    model = recurrent_model("LSTM", direction, True, 0, hidden, batch=batch, read_y=direction != "reverse")
    states = {}
    for name in ("h0", "c0"):
        t = next(t for t in model.graph.initializer if t.name == name)
        states[name] = numpy_helper.to_array(t) * np.float32(0.9 / np.abs(numpy_helper.to_array(t)).max())
        t.CopyFrom(numpy_helper.from_array(states[name], name))
    onnx.save(model, path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=rank_values(shape), std_values=[[1.0] * batch]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        data = bytes(q.qelv_base.qelv_model)
        assert q.init_runtime(target="compiler") == 0
        xs = samples(shape)
        outs = [q.inference([x]) for x in xs]
    finally:
        q.release()
    session = ort_session(path)
    for x, out in zip(xs, outs):
        for got, ref in zip(out, session.run(None, {"x": x})):
            np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    layer = npu_operators(data, tmp_path)
    assert ((layer.get("LSTM") or layer.get("cxLSTM")).get("ExecTarget") == NPU) == (batch == 1)
    if batch > 1:
        return
    doc = flatc_json(split_container(data)[1], tmp_path)
    row = -(-hidden // FLOAT16_ATOM[platform]) * FLOAT16_ATOM[platform]
    for name, values in states.items():
        entry = next(t for t in doc["Subgraphs"][0]["Tensors"] if t["Name"] == name)
        stored = np.array(doc["Buffers"][entry["Buffer"]]["Data"], np.uint8).view(np.float16)
        rows = stored.reshape(-1, row)
        assert rows.shape[0] == values.size // hidden, name
        np.testing.assert_array_equal(rows[:, :hidden], values.reshape(-1, hidden).astype(np.float16))
        assert not rows[:, hidden:].any(), name


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
def test_int8_lstm_whose_gate_projections_truncate_more_bits_stays_on_the_cpu(tmp_path, monkeypatch, platform):
    """Weights so faint that the output range of a T3 gate projection spans
    more than 2^31 of its accumulator steps: the task truncates the
    accumulator by more bits than the layer's bias is held for, so that it
    would add the bias a power of two too large. The layer runs on the CPU
    and follows its QDQ model."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    model = recurrent_model("LSTM", "forward", True, 0, 16)
    for t in model.graph.initializer:
        if t.name in ("W", "R"):
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t) * np.float32(1e-6), t.name))
    path = str(tmp_path / "lstm.onnx")
    onnx.save(model, path)
    build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", platform=platform)
    assert lstm_kinds(build.cpu_operators), build.cpu_operators
    layer = npu_operators(build.qelv, tmp_path)
    assert (layer.get("LSTM") or layer.get("cxLSTM")).get("ExecTarget") != NPU
    expect_qdq_outputs(build, tmp_path)


@pytest.mark.parametrize("platform, bidirectional, batch", [("zq1410", False, 1), ("zv0710", True, 1)])
def test_int8_pytorch_lstm_of_zero_initial_states_runs_on_the_npu(tmp_path, monkeypatch, platform, bidirectional,
                                                                  batch):
    """PyTorch exports an LSTM's default initial states as an Expand of
    zeros, which the build folds into constants of zeros: they lie on the
    hidden grid, so the layer runs on the NPU and follows its QDQ model
    within 2 steps."""
    import torch

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    torch.manual_seed(0)
    net = torch.nn.LSTM(8, 16, bidirectional=bidirectional).eval()
    shape = [5, batch, 8]
    path = str(tmp_path / "lstm.onnx")
    torch.onnx.export(net, (torch.randn(*shape),), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y", "yh", "yc"])
    assert "Expand" in {n.op_type for n in onnx.load(path).graph.node}
    build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), [[0.0] * batch], [[1.0] * batch],
                      method="layer", platform=platform)
    assert not lstm_kinds(build.cpu_operators), build.cpu_operators
    layer = npu_operators(build.qelv, tmp_path)
    assert (layer.get("LSTM") or layer.get("cxLSTM")).get("ExecTarget") == NPU
    expect_qdq_outputs(build, tmp_path, shape)


def final_state_lstm(direction, reader, kind="LSTM"):
    """recurrent_model's LSTM (or GRU; hidden 16, unnamed) whose Y is
    omitted: it gives Y_h alone (``reader`` "yh"), Y_c alone ("yc"), or Y_h
    (Y_c for "cell classifier") that only feeds a Reshape and a MatMul into
    10 logits ("classifier"). Its initial hidden state lies within (-1, 1)."""
    model = recurrent_model(kind, direction, True, 0, 16, read_y=False)
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    dirs = 2 if direction == "bidirectional" else 1
    if reader in ("yc", "cell classifier"):
        model.graph.node[0].output[:] = ["", "", "yc"]
        del model.graph.output[:]
        model.graph.output.append(helper.make_tensor_value_info("yc", TensorProto.FLOAT, [dirs, 1, 16]))
    if reader.endswith("classifier"):
        weights = np.random.default_rng(5).standard_normal((16 * dirs, 10)).astype(np.float32) * 0.3
        model.graph.initializer.extend([numpy_helper.from_array(np.array([1, 16 * dirs], np.int64), "flat_shape"),
                                        numpy_helper.from_array(weights, "G")])
        read = "yc" if reader == "cell classifier" else "yh"
        model.graph.node.extend([helper.make_node("Reshape", [read, "flat_shape"], ["flat"], name="flatten"),
                                 helper.make_node("MatMul", ["flat", "G"], ["logits"], name="classifier")])
        del model.graph.output[:]
        model.graph.output.append(helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 10]))
    del model.graph.value_info[:]
    return onnx.shape_inference.infer_shapes(model)


def float_build_of_onnx_runtime_outputs(path, platform):
    """The float build of the model at ``path``, whose host run gives ONNX
    Runtime's outputs on two samples."""
    xs = samples(SHAPE)
    data, outs = float_host_run(path, SHAPE, xs, platform)
    session = ort_session(path)
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        for got, ref in zip(out, session.run(None, {"x": x})):
            np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    return data


@pytest.mark.parametrize("platform, method, direction, reader", [
    ("zq1410", "float", "reverse", "yh"), ("zq1530", "float", "reverse", "yh"),
    ("zq1530", "float", "bidirectional", "classifier"),
    ("zq1410", "layer", "reverse", "yh"), ("zq1410", "channel", "bidirectional", "yh"),
    ("zq1410", "layer", "reverse", "classifier"), ("zq1410", "layer", "reverse", "yc"),
    ("zq1410", "layer", "forward", "yc"), ("zv0710", "layer", "forward", "yc"),
    ("zv0710", "layer", "reverse", "yh"), ("zv0710", "channel", "reverse", "yh"),
    ("zv0710", "layer", "forward", "classifier"), ("zv0710", "layer", "bidirectional", "yc"),
    ("zq1410", "layer", "forward", "cell classifier"), ("zv0710", "channel", "reverse", "cell classifier"),
    ("zq1530", "layer", "reverse", "yh")])
def test_lstm_of_its_final_state_alone_runs_on_the_npu(tmp_path, monkeypatch, platform, method, direction,
                                                       reader):
    """An LSTM whose Y is omitted and whose Y_h or Y_c alone is read (a graph
    output, or the input of a classifier) keeps the chain: its constants
    follow that output's kind (the int32 bias of an input and a recurrent scale, the initial
    hidden state on the hidden grid), and the float build gives ONNX
    Runtime's outputs, the int8 one its QDQ model's within 2 steps. (Before,
    the quantiser took the kind of the constants from Y alone and left an
    int8 bias, which the host run refused.) zq1530's chains compute in
    float16: its int8 layer runs on the CPU and follows its QDQ model."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    onnx.save(final_state_lstm(direction, reader), path)
    if method == "float":
        data = float_build_of_onnx_runtime_outputs(path, platform)
        on_npu = True
    else:
        # The Y_c rows check inputs outside the calibration set whose cells
        # go past the calibrated peak (as in the table above).
        build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                          method=method, platform=platform)
        # Per layer an input and a recurrent scale; per channel those of
        # every gate row of every direction.
        scales = 2 * (4 * 16 * (2 if direction == "bidirectional" else 1) if method == "channel" else 1)
        assert build.table["B"]["dtype"] == "int32" and len(build.table["B"]["scale"]) == scales
        data = build.qelv
        on_npu = platform != "zq1530"
        assert bool(lstm_kinds(build.cpu_operators)) != on_npu, build.cpu_operators
        classifier = reader.endswith("classifier")
        if not classifier:
            expect_qdq_outputs(build, tmp_path)
        read = "yc" if reader == "cell classifier" else "yh"
        for x in samples(SHAPE, 2, seed=3) if classifier else ():
            # The state within 2 of its steps; the MatMul adds up its
            # differences over 16 values into each logit. (Y_c's range is
            # not narrowed to its reader's, which sees the last cell alone.)
            got = build.simulate([x], tmp_path, every_layer=True)
            want = build.inner_reference({"x": x}, [read])
            state = dumped_layer_output(tmp_path / "dumps", read).reshape(want[read].shape)
            assert np.abs(state - want[read]).max() <= 2 * build.step(read) + 1e-6
            logits = build.reference({"x": x})["logits"]
            assert np.abs(got["logits"].reshape(logits.shape) - logits).max() <= 4 * build.step("logits") + 1e-6
    layer = npu_operators(data, tmp_path)["LSTM"]
    assert (layer.get("ExecTarget") == NPU and bool(layer.get("Tasks"))) == on_npu


@pytest.mark.parametrize("platform, method, direction, reader", [
    ("zq1410", "float", "reverse", "yh"), ("zq1530", "float", "bidirectional", "classifier"),
    ("zq1410", "layer", "forward", "yh"), ("zq1410", "channel", "bidirectional", "classifier"),
    ("zq1530", "layer", "reverse", "classifier")])
def test_gru_of_its_final_state_alone_runs_on_the_npu(tmp_path, monkeypatch, platform, method, direction,
                                                      reader):
    """A GRU whose Y is omitted copies h(t) into Y_h alone (the chain's
    copies into the omitted Y stopped the build: "failed to find tensor");
    an int8 build keeps it a float16 layer when Y_h feeds further nodes
    (the float16 choice took Y's name, and the int8 GRU left has no host
    kernel). Float builds give ONNX Runtime's outputs, int8 ones their QDQ
    model's within 2 steps, the GRU on the NPU."""
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "gru.onnx")
    onnx.save(final_state_lstm(direction, reader, "GRU"), path)
    if method == "float":
        data = float_build_of_onnx_runtime_outputs(path, platform)
    else:
        build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                          method=method, platform=platform)
        assert build.table["B"]["dtype"] == "float16", build.table["B"]
        expect_qdq_outputs(build, tmp_path)
        data = build.qelv
    layer = npu_operators(data, tmp_path)["GRU"]
    assert layer.get("ExecTarget") == NPU and layer.get("Tasks")


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
@pytest.mark.parametrize("direction, read_y, method", [
    ("forward", True, "layer"), ("reverse", True, "layer"), ("bidirectional", True, "layer"),
    ("forward", False, "layer"), ("bidirectional", False, "layer"), ("bidirectional", True, "channel")])
def test_int8_gru_left_to_the_cpu_runs_on_the_host(tmp_path, monkeypatch, platform, direction, read_y, method):
    """A generation without float16 recurrent layers leaves an int8 GRU to
    the CPU: the host run computes it (it had no int8 GRU kernel) and
    follows the QDQ model within 2 of each output's steps, with Y read or
    Y_h alone, weights quantised per layer or per channel."""
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "gru.onnx")
    model = recurrent_model("GRU", direction, True, 0, 16) if read_y else final_state_lstm(direction, "yh", "GRU")
    onnx.save(model, path)
    build = Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]],
                      method=method, platform=platform)
    expect_qdq_outputs(build, tmp_path)
    # The build names its CPU operators (from the mini model's description).
    assert "GRU" in [kind for kind, _ in build.cpu_operators], build.cpu_operators


def recurrent_classifier(kind, direction, batch, steps=4, width=3, hidden=4, classes=5, seed=0):
    """A recurrent layer whose Y_h is read as a classifier head reads it:
    Transpose [1, 0, 2] to [B, D, H], Reshape to [B, D x H], Gemm."""
    rng = np.random.default_rng(seed)
    n = 2 if direction == "bidirectional" else 1
    gates = 4 if kind == "LSTM" else 3
    inits = [numpy_helper.from_array((rng.standard_normal((n, gates * hidden, width)) * 0.5).astype(np.float32), "W"),
             numpy_helper.from_array((rng.standard_normal((n, gates * hidden, hidden)) * 0.5).astype(np.float32), "R"),
             numpy_helper.from_array((rng.standard_normal((n * hidden, classes)) * 0.5).astype(np.float32), "G"),
             numpy_helper.from_array(np.array([batch, n * hidden], np.int64), "shape")]
    nodes = [helper.make_node(kind, ["x", "W", "R"], ["", "yh"], hidden_size=hidden, direction=direction),
             helper.make_node("Transpose", ["yh"], ["t"], perm=[1, 0, 2]),
             helper.make_node("Reshape", ["t", "shape"], ["r"]),
             helper.make_node("Gemm", ["r", "G"], ["y"])]
    graph = helper.make_graph(nodes, "head", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [steps, batch, width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [batch, classes])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 8
    return model


# T3 builds no float model.
HEAD_ROADS = [(p, "int8") for p in ("zq1410", "zq1420", "zq1530", "zv0710", "zv0720")] + \
    [(p, "float") for p in ("zq1410", "zq1420", "zq1530")]


@pytest.mark.parametrize("platform, road", HEAD_ROADS)
@pytest.mark.parametrize("kind, direction, batch", [("LSTM", "forward", 2), ("LSTM", "forward", 3),
                                                    ("LSTM", "bidirectional", 2), ("GRU", "forward", 3),
                                                    ("GRU", "bidirectional", 2)])
def test_recurrent_final_state_of_a_batch_through_a_classifier_head(tmp_path, monkeypatch, platform, road, kind,
                                                                     direction, batch):
    """The head's Transpose and Reshape fuse into one host operator whose
    output lies on a grid of its own: the compiled run wrote Y_h's codes
    there unchanged (0.06-0.16 off ONNX Runtime, 13-45% of the output, on
    zq1410, zq1530 and zv0710; a batch of one takes a plain Reshape)."""
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "head.onnx")
    onnx.save(recurrent_classifier(kind, direction, batch), path)
    shape = [4, batch, 3]
    xs = samples(shape, 4, seed=3)
    want = ort_session(path).run(None, {"x": xs[0]})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0 and q.load_onnx(path) == 0
        if road == "int8":
            assert q.build(do_quantization=True, dataset=write_dataset(tmp_path, xs)) == 0
        else:
            assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        compiled = q.inference([xs[0]])[0]
        assert q.init_runtime(target=None) == 0
        simulated = q.inference([xs[0]])[0]
    finally:
        q.release()
    spread = float(np.abs(want).max())
    # The int8 layer's hidden state on its own grid and the head's codes
    # leave a few hundredths of the output's largest value.
    bound = 0.06 * spread if road == "int8" else 2e-2
    np.testing.assert_allclose(compiled.reshape(want.shape), want, rtol=0, atol=bound)
    np.testing.assert_allclose(simulated.reshape(want.shape), want, rtol=0, atol=bound)
