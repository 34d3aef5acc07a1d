"""Float16 builds of recurrent models and of models with integer or scalar
inputs, run on the compiler's host simulation (init_runtime(target=
"compiler")) and compared with ONNX Runtime within float16 tolerance."""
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


def _save(path, nodes, inputs, outputs, inits=()):
    m = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits)),
                     opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, path)
    return path


def lstm_model(path, directions, states, seed=0):
    rng = np.random.default_rng(seed)
    I, H, S = 8, 16, 5
    inits = [nh.from_array((rng.standard_normal((directions, 4 * H, I)) * 0.3).astype(np.float32), "W"),
             nh.from_array((rng.standard_normal((directions, 4 * H, H)) * 0.3).astype(np.float32), "R"),
             nh.from_array((rng.standard_normal((directions, 8 * H)) * 0.3).astype(np.float32), "B")]
    ins = ["x", "W", "R", "B"]
    if states:
        inits += [nh.from_array((rng.standard_normal((directions, 1, H)) * 0.5).astype(np.float32), "h0"),
                  nh.from_array((rng.standard_normal((directions, 1, H)) * 0.5).astype(np.float32), "c0")]
        ins += ["", "h0", "c0"]
    node = h.make_node("LSTM", ins, ["y"], hidden_size=H,
                       direction="bidirectional" if directions == 2 else "forward")
    return _save(path, [node], [h.make_tensor_value_info("x", T.FLOAT, [S, 1, I])],
                 [h.make_tensor_value_info("y", T.FLOAT, [S, directions, 1, H])], inits)


def torch_lstm_model(path, layers=2, bidirectional=True):
    """An LSTM with a linear head on its last step, as PyTorch exports it
    (biases, initial states from Expand nodes)."""
    torch = pytest.importorskip("torch")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lstm = torch.nn.LSTM(8, 16, num_layers=layers, batch_first=True, bidirectional=bidirectional)
            self.fc = torch.nn.Linear(32 if bidirectional else 16, 4)

        def forward(self, x):
            y, _ = self.lstm(x)
            return self.fc(y[:, -1])

    torch.manual_seed(0)
    net = Net().eval()
    torch.onnx.export(net, (torch.randn(1, 5, 8),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    return path


def host_float_run(path, feeds, means, stds, platform="zq1530"):
    """The float16 build's outputs on the compiler's host simulation, or the
    errors it reported."""
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=means, std_values=stds) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        out = q.inference(list(feeds.values()), ["nchw"] * len(feeds))
        return out, ([] if out is not None else list(LIB.last_errors()))
    finally:
        q.release()


def assert_float16_close(path, feeds, means, stds, platform="zq1530"):
    refs = ort_session(path).run(None, feeds)
    outs, errors = host_float_run(path, feeds, means, stds, platform)
    assert outs is not None, errors
    assert len(outs) == len(refs)
    for o, r in zip(outs, refs):
        np.testing.assert_allclose(np.reshape(o, r.shape), r, rtol=2e-2, atol=2e-2 * np.abs(r).max())


@pytest.mark.parametrize("directions, states", [(1, False), (1, True), (2, True)],
                         ids=["forward", "forward-states", "bidirectional-states"])
def test_lstm_with_bias(tmp_path, directions, states):
    path = lstm_model(str(tmp_path / "lstm.onnx"), directions, states)
    x = np.random.default_rng(1).standard_normal((5, 1, 8)).astype(np.float32)
    assert_float16_close(path, {"x": x}, [[0]], [[1]])


@pytest.mark.parametrize("layers, bidirectional", [(2, True), (1, False)], ids=["two-bidirectional", "one-forward"])
def test_pytorch_lstm(tmp_path, layers, bidirectional):
    path = torch_lstm_model(str(tmp_path / "tlstm.onnx"), layers, bidirectional)
    x = np.random.default_rng(2).standard_normal((1, 5, 8)).astype(np.float32)
    assert_float16_close(path, {"x": x}, [[0] * 5], [[1] * 5])


def test_scalar_int64_inputs(tmp_path):
    """A scalar int64 input cast into the arithmetic, and one that picks a
    channel of the feature."""
    path = _save(str(tmp_path / "scalar.onnx"),
                 [h.make_node("Cast", ["k"], ["kf"], to=T.FLOAT),
                  h.make_node("Mul", ["x", "kf"], ["y"]),
                  h.make_node("Gather", ["x", "row"], ["r"], axis=1)],
                 [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4]),
                  h.make_tensor_value_info("k", T.INT64, []),
                  h.make_tensor_value_info("row", T.INT64, [])],
                 [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4]),
                  h.make_tensor_value_info("r", T.FLOAT, [1, 4, 4])])
    x = np.random.default_rng(4).standard_normal((1, 3, 4, 4)).astype(np.float32)
    feeds = {"x": x, "k": np.array(3, np.int64), "row": np.array(2, np.int64)}
    assert_float16_close(path, feeds, [[0] * 3, [0], [0]], [[1] * 3, [1], [1]])


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
def test_embedding_lookup_from_a_float_table(tmp_path, platform):
    """A Gather of a constant float table by an index input (an embedding):
    the CPU operator of a float16 build reads the float table and writes
    float16."""
    rng = np.random.default_rng(5)
    path = _save(str(tmp_path / "embed.onnx"),
                 [h.make_node("Gather", ["table", "ids"], ["e"], axis=0),
                  h.make_node("Add", ["e", "x"], ["s"]),
                  h.make_node("MatMul", ["s", "w"], ["y"])],
                 [h.make_tensor_value_info("x", T.FLOAT, [1, 4, 16]),
                  h.make_tensor_value_info("ids", T.INT64, [1, 4])],
                 [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 16])],
                 [nh.from_array(rng.standard_normal((10, 16)).astype(np.float32), "table"),
                  nh.from_array(rng.standard_normal((16, 16)).astype(np.float32), "w")])
    feeds = {"x": rng.standard_normal((1, 4, 16)).astype(np.float32),
             "ids": np.array([[1, -3, 9, 1]], np.int64)}
    assert_float16_close(path, feeds, None, None, platform)


def test_an_input_of_another_type_is_refused_by_name(tmp_path, monkeypatch):
    from qelv.api.qelv_log import qelvLog

    lines = []
    original = qelvLog.e
    monkeypatch.setattr(qelvLog, "e", lambda msg, *a, **k: (lines.append(str(msg)), original(msg, *a, **k))[1])
    path = lstm_model(str(tmp_path / "lstm.onnx"), 1, False)
    outs, _ = host_float_run(path, {"x": np.zeros((5, 1, 8), np.uint16)}, [[0]], [[1]])
    assert outs is None
    assert "The model input 'x' (inputs[0], float32 in the model) takes float32 or float16 or uint8 arrays on the " \
        "compiler's host run, but inputs[0] holds uint16 values!" in lines, lines


@pytest.mark.parametrize("target", [None, "compiler"])
def test_an_expanded_batch_runs_every_sample(tmp_path, monkeypatch, target):
    """A build for batches of 3 (expand_batch_size) compiles the one-sample
    graph, which runs once per sample: each of 3 different samples gives its
    own output (the host simulation ran the first alone and returned one),
    and a single sample stands for the whole batch, which a warning says;
    two samples are refused."""
    from qelv.api.qelv_log import qelvLog

    lines = []
    for level in ("w", "e"):
        original = getattr(qelvLog, level)
        monkeypatch.setattr(qelvLog, level, lambda msg, *a, _o=original, _l=level, **k: (
            lines.append((_l, str(msg))), _o(msg, *a, **k))[1])
    rng = np.random.default_rng(6)
    path = _save(str(tmp_path / "conv.onnx"),
                 [h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), h.make_node("Relu", ["c"], ["y"])],
                 [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                 [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8])],
                 [nh.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")])
    ref = ort_session(path)
    x = rng.standard_normal((3, 3, 8, 8)).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False, expand_batch_size=3) == 0
        assert q.init_runtime(target=target) == 0
        repeated = ("w", "An input holds 1 sample, but the model runs batches of 3: the sample is repeated 3 times, "
                         "and each of the 3 rows of the outputs is its result!")
        for given, samples, said in ((x, x, []), (x[1:2], np.repeat(x[1:2], 3, axis=0), [repeated])):
            del lines[:]
            out, = q.inference([given], "nchw")
            assert out.shape == (3, 4, 8, 8)
            assert [line for line in lines if "batches of" in line[1]] == said
            for k in range(3):
                r, = ref.run(None, {"x": samples[k:k + 1]})
                np.testing.assert_allclose(out[k:k + 1], r, rtol=2e-2, atol=2e-2 * np.abs(r).max())
        del lines[:]
        assert q.inference([x[:2]], "nchw") is None
        assert [level for level, _ in lines] == ["e"], lines
    finally:
        q.release()


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_sample_without_its_batch_axis_is_run_with_a_warning(tmp_path, monkeypatch, target):
    """A (C, H, W) sample of an NCHW input takes its leading axis of size 1
    on both back-ends, each saying so in the same one warning line, and
    gives ONNX Runtime's output of the sample with that axis."""
    from qelv.api.qelv_log import qelvLog

    rng = np.random.default_rng(8)
    path = _save(str(tmp_path / "conv.onnx"),
                 [h.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
                 [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                 [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8])],
                 [nh.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")])
    x = rng.standard_normal((3, 8, 8)).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target=target) == 0
        lines = []
        original = qelvLog.w
        monkeypatch.setattr(qelvLog, "w", lambda msg, *a, **k: (lines.append(str(msg)), original(msg, *a, **k))[1])
        out, = q.inference([x], "nchw")
    finally:
        q.release()
    assert [line for line in lines if "expand dims" in line] == [
        "The dims of input(ndarray) shape (3, 8, 8) is wrong, expect dims is 4! Try expand dims to (1, 3, 8, 8)!"]
    r, = ort_session(path).run(None, {"x": x[None]})
    np.testing.assert_allclose(out, r, rtol=2e-2, atol=2e-2 * np.abs(r).max())


# int32 values where a float32 on the way would show: the neighbours of 2**24
# and the ends of the type, beside 0 and -1.
INT32_ENDS = np.array([[2 ** 24 - 1, 2 ** 24 + 1, -2 ** 31, 2 ** 31 - 1, 0, -1]], np.int32)
# The Add model's constant: adding it to the fed values gives INT32_ENDS,
# with no sum that wraps.
INT32_ADDEND = np.array([[3, -5, -1, 1, 7, -7]], np.int32)


def _int32_output_case(tmp_path, kind):
    """(model path, feeds, NumPy's output) of a tiny model whose output is
    declared int32."""
    out = h.make_tensor_value_info("y", T.INT32, [1, 6])
    if kind == "cast-from-int64":
        path = _save(str(tmp_path / "cast.onnx"), [h.make_node("Cast", ["x"], ["y"], to=T.INT32)],
                     [h.make_tensor_value_info("x", T.INT64, [1, 6])], [out])
        x = INT32_ENDS.astype(np.int64)
        return path, {"x": x}, x.astype(np.int32)
    path = _save(str(tmp_path / "add.onnx"),
                 [h.make_node("Cast", ["x"], ["i"], to=T.INT32), h.make_node("Add", ["i", "c"], ["y"])],
                 [h.make_tensor_value_info("x", T.INT64, [1, 6])], [out], [nh.from_array(INT32_ADDEND, "c")])
    x = INT32_ENDS.astype(np.int64) - INT32_ADDEND
    return path, {"x": x}, np.add(x.astype(np.int32), INT32_ADDEND)


@pytest.mark.parametrize("kind", ["cast-from-int64", "cast-then-add-int32-constant"])
def test_an_int32_output_keeps_its_type_and_exact_values(tmp_path, kind):
    """The host simulation hands back an int32 model output as int32, each
    value as NumPy computes it, as it does for int64 outputs."""
    path, feeds, expected = _int32_output_case(tmp_path, kind)
    assert np.array_equal(expected, INT32_ENDS)
    outs, errors = host_float_run(path, feeds, None, None)
    assert outs is not None, errors
    (y,) = outs
    assert y.dtype == np.int32
    assert np.reshape(y, expected.shape).tolist() == expected.tolist()
