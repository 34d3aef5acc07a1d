"""The MMSE refinement of a quantisation table: on a model with outlier
weights its table keeps ONNX Runtime's QDQ model at least as close to float as
the min/max table does; the candidate grid, the scores, the write-back of the
best factors, the worker thread and its failure."""

import copy
import re

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import error_tuner as et
from qelv.api.quantizer import Quantizer
from quant_support import graph_ir, inputs_meta, qdq_model, qdq_session, quant_param, write_dataset
from conftest import ort_options, ort_session


def _outlier_cnn(size=8, bias=0.05):
    """x [1,3,size,size] -> Conv(w1 with a few large weights, bias) -> Relu ->
    Conv -> y."""
    rng = np.random.default_rng(3)
    w1 = (rng.standard_normal((8, 3, 3, 3)) * 0.1).astype(np.float32)
    w1.flat[[5, 77, 150]] = [2.5, -3.0, 2.0]
    w2 = (rng.standard_normal((4, 8, 1, 1)) * 0.3).astype(np.float32)
    nodes = [h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
             h.make_node("Conv", ["r1", "w2"], ["y"], name="conv2")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, size, size])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, size, size])],
                         [nh.from_array(w1, "w1"), nh.from_array(np.full(8, bias, np.float32), "b1"),
                          nh.from_array(w2, "w2")])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _table(model, dataset, meta, alg, qmethod="layer"):
    q = Quantizer(graph_ir(model), quant_param(meta, alg, qmethod=qmethod))
    assert q.run(meta) == 0
    tab = dict(q.quant_tab)
    tab["x"], tab["y"] = tab["x_int8"], tab["y_int8"]
    return tab


def _error(model, tab, samples):
    qdq = qdq_model(model, tab)
    f = ort_session(model.SerializeToString())
    q = qdq_session(qdq)
    errors = [np.mean((f.run(None, {"x": x})[0] - q.run(None, {"x": x})[0]) ** 2) for x in samples]
    return float(np.mean(errors))


@pytest.mark.parametrize("qmethod, size", [("layer", 8), ("channel", 8), ("channel", 16)])
def test_mmse_table_is_not_worse_than_min_max(tmp_path, qmethod, size):
    """Per layer and per channel; with 16 x 16 outputs (196 positions and
    more) the weight factors are chosen channel by channel."""
    model = _outlier_cnn(size)
    dataset, samples = write_dataset(tmp_path, (1, size, size, 3), 6)
    meta = inputs_meta(model, dataset)
    minmax = _table(model, dataset, meta, "normal", qmethod)
    mmse = _table(model, dataset, meta, "mmse", qmethod)
    # The scales lie on steps of 1 / 16384 of the largest, which the search
    # may move: a channel keeps its factor where it stays within a step.
    step = max(max(mmse["w1"]["scale"]), max(minmax["w1"]["scale"])) / 16384
    changed = [abs(a - b) > step * 1.001 for a, b in zip(mmse["w1"]["scale"], minmax["w1"]["scale"])]
    assert any(changed)
    if size == 16:
        assert not all(changed)  # channels keep their own factor, 1 among them
    assert _error(model, mmse, samples) <= _error(model, minmax, samples)


def _cnn_model(nodes, consts, size):
    """The model of ``nodes``: x [1,3,size,size] in, y [1,4,size,size] out."""
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, size, size])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, size, size])], consts)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _shuffle_cnn(size=8, computed=False):
    """x -> Conv -> Relu -> channel shuffle (Reshape to rank 5, Transpose,
    Reshape back) -> Conv -> y: the layer models of a rank-5 Transpose.
    With ``computed`` the shuffle's shapes are computed from the tensor's
    own Shape, as PyTorch and paddle2onnx export it, so its layer models get
    their shapes from a run of the model."""
    rng = np.random.default_rng(5)
    w1 = (rng.standard_normal((8, 3, 3, 3)) * 0.2).astype(np.float32)
    w1.flat[[7, 100]] = [3.0, -2.5]
    w2 = (rng.standard_normal((4, 8, 1, 1)) * 0.3).astype(np.float32)
    consts = [nh.from_array(w1, "w1"), nh.from_array(w2, "w2")]
    nodes = [h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1]),
             h.make_node("Relu", ["c1"], ["r1"])]
    if computed:
        nodes += [h.make_node("Shape", ["r1"], ["shape"]),
                  h.make_node("Slice", ["shape", "zero", "one"], ["n"]),
                  h.make_node("Slice", ["shape", "two", "four"], ["hw"]),
                  h.make_node("Concat", ["n", "groups", "hw"], ["joined"], axis=0),
                  # Shape inference does not follow a Cast: the shapes stay unknown.
                  h.make_node("Cast", ["joined"], ["s5"], to=T.INT64),
                  h.make_node("Cast", ["shape"], ["s4"], to=T.INT64)]
        consts += [nh.from_array(np.array([v], np.int64), name)
                   for v, name in ((0, "zero"), (1, "one"), (2, "two"), (4, "four"))]
        consts.append(nh.from_array(np.array([2, 4], np.int64), "groups"))
    else:
        consts += [nh.from_array(np.array([1, 2, 4, size, size], np.int64), "s5"),
                   nh.from_array(np.array([1, 8, size, size], np.int64), "s4")]
    nodes += [h.make_node("Reshape", ["r1", "s5"], ["g5"]),
              h.make_node("Transpose", ["g5"], ["t5"], perm=[0, 2, 1, 3, 4]),
              h.make_node("Reshape", ["t5", "s4"], ["sh"]),
              h.make_node("Conv", ["sh", "w2"], ["y"])]
    return _cnn_model(nodes, consts, size)


@pytest.mark.parametrize("qmethod, computed", [("layer", False), ("channel", False), ("layer", True),
                                               ("channel", True)])
def test_mmse_runs_the_layer_models_of_the_calibration(tmp_path, qmethod, computed, monkeypatch):
    """A rank-5 channel shuffle (its shapes fixed, or computed from the
    tensor's Shape so that the layer models take theirs from a run of the
    model): the layer models keep the model's batch of 1; the shuffle's
    Reshapes to a constant shape run the samples joined, those to a computed
    one sample by sample; the refined table is no worse than min/max's."""
    from qelv.api import layer_batch as lb

    joined = {}
    real = lb.BatchedLayer

    def spy(model, *args, **kw):
        layer = real(model, *args, **kw)
        joined.setdefault(model.graph.node[0].op_type, set()).add(layer.joined is not None)
        return layer

    monkeypatch.setattr(lb, "BatchedLayer", spy)
    model = _shuffle_cnn(computed=computed)
    if computed:
        fixed = {vi.name for vi in model.graph.value_info
                 if vi.type.tensor_type.shape.dim and all(d.dim_value for d in vi.type.tensor_type.shape.dim)}
        assert "g5" not in fixed and "sh" not in fixed
    dataset, samples = write_dataset(tmp_path, (1, 8, 8, 3), 5)
    meta = inputs_meta(model, dataset)
    minmax = _table(model, dataset, meta, "normal", qmethod)
    mmse = _table(model, dataset, meta, "mmse", qmethod)
    assert mmse["w1"]["scale"] != minmax["w1"]["scale"] or mmse["r1"]["max"] != minmax["r1"]["max"]
    assert _error(model, mmse, samples) <= _error(model, minmax, samples)
    assert joined["Conv"] == {True} and joined["Transpose"] == {True}
    assert joined["Reshape"] == ({False} if computed else {True})


def test_a_refined_table_worse_than_min_max_is_still_the_result(tmp_path, monkeypatch, qlog):
    """The search's table is the result even where it does worse than
    min/max's on the calibration samples; the warning gives both errors (the
    sums over the samples of the outputs' mean squared errors, as ONNX
    Runtime's QDQ models of the two tables give them)."""
    model = _outlier_cnn()
    dataset, samples = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    meta = inputs_meta(model, dataset)
    minmax = _table(model, dataset, meta, "normal")

    def spoil(self):
        for entry in self.quant_tab.values():
            if entry.get("max"):
                entry["max"] = [m * 0.05 for m in entry["max"]]
                entry["min"] = [m * 0.05 for m in entry["min"]]

    monkeypatch.setattr(et.MmseQaunt, "run", spoil)
    kept = _table(model, dataset, meta, "mmse")
    assert kept["c1"]["max"] == pytest.approx([m * 0.05 for m in minmax["c1"]["max"]])
    assert kept["w1"]["scale"] == pytest.approx([s * 0.05 for s in minmax["w1"]["scale"]])
    worse, better = _error(model, kept, samples), _error(model, minmax, samples)
    assert worse > 10 * better
    [line] = [m for m in qlog.lines("WARNING") if "The MMSE table" in m]
    found = re.search(r"The MMSE table gives the outputs a larger error than min/max \(([^ ]+) against ([^ ]+) on the "
                      r"calibration samples\); it is kept, as quantized_algorithm='mmse' asks: build with "
                      r"quantized_algorithm='normal' for the min/max table\.", line)
    assert found, line
    # The first is the kept table's; min/max's (of the refined graph, which
    # converts the input in a step of its own) is far smaller.
    assert float(found.group(1)) == pytest.approx(worse * len(samples), rel=1e-2)
    assert 0 < 100 * float(found.group(2)) < float(found.group(1))


def test_per_sample_runs_stack_the_samples_along_axis_0():
    """A layer that cannot run joined samples runs each sample's part of the
    stacked feed on its own; constants go whole to every run."""
    from qelv.api.layer_batch import BatchedLayer
    from qelv.api.session import sess_info

    calls = []

    class Double:
        def get_inputs(self):
            return [sess_info("x", "tensor(float)", [1, 2])]

        def get_outputs(self):
            return [sess_info("y", "tensor(float)", [1, 2]), sess_info("n", "tensor(float)", [])]

        def run(self, feed):
            calls.append({k: v.shape for k, v in feed.items()})
            return [feed["x"] * feed["w"].sum(), np.float32(1)]

    model = h.make_model(h.make_graph([], "g", [], [], [nh.from_array(np.ones(2, np.float32), "w")]))
    sess = et._Stacked(BatchedLayer(model, None, 3, session_class=lambda m, ir: Double()), 3)
    x = np.arange(12, dtype=np.float32).reshape(6, 2)
    out = sess.run({"x": x, "w": np.ones(2, np.float32)})
    assert calls == [{"x": (2, 2), "w": (2,)}] * 3
    assert np.array_equal(out[0], x * 2) and out[1] == 1


# --------------------------------------------------------------------------
# Helpers


@pytest.mark.parametrize("loop, it, want", [
    (0, 0, 0.010101010101010102), (0, 1, 0.030303030303030304), (1, 99, 2.01010101010101),
    (2, 0, 0.5), (2, 33, 1.0), (2, 66, 1.5), (5, 99, 2.0), (3, 50, 1.2575757575757576),
])
def test_candidate_factors(loop, it, want):
    assert et.MmseQaunt._get_s(None, loop, it) == want


@pytest.mark.parametrize("vec", [True, False])
def test_scores_on_both_paths(monkeypatch, vec):
    monkeypatch.setattr(et, "use_vecmath", vec)
    assert et.MmseQaunt._calc_mse(None, np.zeros(2), np.array([1.0, 3.0])) == 5.0
    assert et.MmseQaunt._calc_mse(None, np.ones((2, 3))[:, ::2], np.ones((2, 3))[:, ::2]) == 0.0
    assert et.MmseQaunt._fast_cosine(None, np.array([1.0, 0.0]), np.array([2.0, 0.0])) == pytest.approx(1.0)
    assert et.MmseQaunt._fast_cosine(None, np.array([1.0, 0.0]), np.array([0.0, 1.0])) == pytest.approx(0.0)


def _searcher(tab, qmethod="layer"):
    ir = graph_ir(_outlier_cnn())
    return et.MmseQaunt(ir, {"qmethod": qmethod}, tab)


def test_entry_helpers():
    tab = {"x": {"min": [0.0], "max": [1.0], "scale": [0.5]}, "w1": {"scale": [0.1]}}
    s = _searcher(tab)
    par = {"min": [9.0, 9.0], "max": [9.0]}
    s._update_max_min(par, np.array([-3, 1, 2]))
    assert par == {"min": [-3.0], "max": [2.0]}
    node = s.ir.node[0]
    copied = s._copy_node_tab(node)
    assert list(copied) == ["x", "w1"]
    copied["x"]["min"] = [5.0]
    assert tab["x"]["min"] == [0.0] and copied["w1"]["scale"] is tab["w1"]["scale"]


def test_factors_are_written_into_entries():
    from qelv.api.qparam_tools import get_dtype_min_max

    par = {"dtype": "int8", "scale": [0.0625], "zero_point": [3], "min": [0.0], "max": [1.0]}
    et._scaled_range(par, 1.5, get_dtype_min_max)
    assert par == {"dtype": "int8", "scale": [0.09375], "zero_point": [3], "min": [-12.28125], "max": [11.625]}
    for factor in (1.0, 0, 1):
        before = dict(par)
        et._scaled_range(par, factor, get_dtype_min_max)
        assert par == before


def test_per_channel_weight_factors():
    tab = {"w1": {"dtype": "int8", "scale": [0.5, 0.25], "zero_point": [0, 0], "min": [-1.0, -2.0],
                  "max": [1.0, 2.0]}}
    s = _searcher(tab)
    scale = tab["w1"]["scale"]
    bests = {"c1": {"cos": [0.0, 0.0], "s": [2.0, 1.0], "output": np.zeros(1)}}
    s._write_back(s.ir.node[0], bests, True, object(), None, "w1", None, None, None, None, {}, False, [])
    assert tab["w1"] == {"dtype": "int8", "scale": [1.0, 0.25], "zero_point": [0, 0], "min": [-128.0, -2.0],
                         "max": [127.0, 2.0]}
    assert tab["w1"]["scale"] is scale


def test_a_rank3_output_is_scored_per_tensor():
    s = _searcher({})

    class _Sess:
        def get_outputs(self):
            return [type("d", (), {"name": "o"})()]

    ref = np.zeros((2, 4, 3), np.float32)
    best = {"cos": [np.inf] * 4, "s": [1.0] * 4, "output": None}
    cand = np.ones((2, 4, 3), np.float32)
    s._score(_Sess(), [cand], {"o": best}, True, object(), 0.5, None, False, {"o": ref}, {})
    assert best["cos"] == [1.0] * 4 and best["s"] == [0.5] * 4 and best["output"] is cand


# --------------------------------------------------------------------------
# Worker


def test_run_keeps_the_callers_graph_and_fails_without_a_half_refined_table(tmp_path, monkeypatch):
    model = _outlier_cnn()
    ir = graph_ir(model)
    tab = {"w1": {"dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-1.0], "max": [1.0]}}
    entry = tab["w1"]
    s = et.MmseQaunt(ir, {}, tab)
    assert s.ir is not ir

    def failing():
        s.ir.expand_batch(4)
        tab["w1"]["scale"] = [9.0]
        tab["new"] = {}
        raise RuntimeError("no memory left")

    monkeypatch.setattr(s, "_run", failing)
    with pytest.raises(RuntimeError, match="no memory left"):
        s.run()
    assert tab == {"w1": {"dtype": "int8", "scale": [0.5], "zero_point": [0], "min": [-1.0], "max": [1.0]}}
    assert tab["w1"] is entry
    assert ir.get_shape("x") == [1, 3, 8, 8]
    assert not (tmp_path / "check_mmse_tab.pkl").exists()


def test_a_failed_search_fails_the_quantisation(tmp_path, monkeypatch):
    model = _outlier_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 2)
    meta = inputs_meta(model, dataset)
    q = Quantizer(graph_ir(model), quant_param(meta, "mmse", qmethod="layer"))
    monkeypatch.setattr(et.MmseQaunt, "_iter_loop", lambda self, *a: (_ for _ in ()).throw(ValueError("bad layer")))
    with pytest.raises(ValueError, match="bad layer"):
        q.run(meta)


def test_a_hybrid_configuration_is_searched_again(tmp_path, qlog):
    model = _outlier_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 3)
    meta = inputs_meta(model, dataset)
    q = Quantizer(graph_ir(model), quant_param(meta, "mmse", qmethod="layer"))
    assert q.run(meta) == 0
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    q.load_hybrid_cfg(path)
    assert qlog.has("quantized_algorithm is mmse, start re-quantization ...", "INFO")
    assert qlog.count("The MMSE will consume a lot of memory!", "WARNING") == 2
    assert q.quant_tab["w1"]["scale"] and q.quant_tab["w1"]["zero_point"]


def test_the_simulated_comparison_follows_the_qdq_one(tmp_path):
    """The fall-back comparison on our quantisation simulator (for models
    with operators of our own) measures what the QDQ model on ONNX Runtime
    measures, on a model that both run."""
    model = _outlier_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    meta = inputs_meta(model, dataset)
    q = Quantizer(graph_ir(model), quant_param(meta, "normal", qmethod="channel"))
    assert q.run(meta) == 0
    paths = [[str(p)] for p in sorted(tmp_path.glob("*.npy"))]
    coarse = copy.deepcopy(q.quant_tab)
    for entry in coarse.values():
        if entry["scale"]:
            entry["scale"] = [s * 8 for s in entry["scale"]]
    sim = q._simulated_errors([q.quant_tab, coarse], paths)
    qdq = q._qdq_errors([q.quant_tab, coarse], paths)
    assert sim == pytest.approx(qdq, rel=1e-2) and sim[1] > 10 * sim[0] > 0


def _torch_lstm_model(path):
    import torch
    from torch import nn

    class Rows(nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(0)
            self.lstm = nn.LSTM(8, 12, batch_first=True)
            self.head = nn.Linear(12, 3)

        def forward(self, x):
            y, _ = self.lstm(x[:, 0])
            return self.head(y[:, -1])

    torch.onnx.export(Rows().eval(), (torch.zeros(1, 1, 6, 8),), str(path), opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


@pytest.mark.parametrize("qmethod", ["layer", "channel"])
def test_mmse_compares_with_min_max_on_our_simulator_for_our_operators(tmp_path, monkeypatch, qmethod):
    """A PyTorch LSTM becomes our cxLSTM, which ONNX Runtime does not know:
    the comparison with min/max runs on our simulator, and the searched
    table is kept whichever error is the smaller."""
    from qelv import QELV

    _torch_lstm_model(tmp_path / "lstm.onnx")
    dataset, _ = write_dataset(tmp_path, (1, 6, 8, 1), 6)
    seen = []
    real = Quantizer._output_errors

    def spy(self, tables, n_samples=32):
        errors = real(self, tables, n_samples)
        seen.append((errors, copy.deepcopy(tables)))
        return errors

    monkeypatch.setattr(Quantizer, "_output_errors", spy)
    from qelv.api import layer_batch as lb

    recurrent = []
    real_layer = lb.BatchedLayer

    def joined(model, ir, *args, **kw):
        layer = real_layer(model, ir, *args, **kw)
        if model.graph.node[0].op_type == "cxLSTM" and kw.get("exact") is False:
            # Its samples joined give each sample its own run's outputs.
            rng = np.random.default_rng(0)
            feeds = [{d.name: rng.standard_normal(d.shape).astype(np.float32) for d in layer.get_inputs()}
                     for _ in range(3)]
            single = [layer.session.run(feed) for feed in feeds]
            for got, want in zip(layer.run_samples(feeds), single):
                for a, b in zip(got, want):
                    np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
            recurrent.append(layer.joined is not None)
        return layer

    monkeypatch.setattr(lb, "BatchedLayer", joined)
    q = QELV(verbose=False)
    q.config(target_platform="zq1530", mean_values=[[0]], std_values=[[1]], quantized_algorithm="mmse",
             quantized_method=qmethod)
    assert q.load_onnx(str(tmp_path / "lstm.onnx")) == 0
    assert q.build(do_quantization=True, dataset=dataset) == 0
    assert any(n.op_type == "cxLSTM" for n in q.qelv_base.ir.model.graph.node)
    assert recurrent == [True]
    [(errors, (minmax, refined))] = seen
    assert errors is not None and len(errors) == 2
    tab = q.qelv_base.quantizer.quant_tab
    assert all(tab[name]["max"] == entry["max"] for name, entry in refined.items() if name in tab)
    q.release()


def _multi_head_attention_model(path):
    """Patch embedding and one multi-head self-attention block as PyTorch
    and paddle2onnx export a recogniser's: the joint q/k/v projection is
    reshaped to rank 5 and transposed with the batch axis moved
    (perm [2, 0, 3, 1, 4])."""
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self, d=16, heads=2):
            super().__init__()
            torch.manual_seed(0)
            self.embed = nn.Conv2d(3, d, 4, 4)
            self.qkv, self.proj, self.head = nn.Linear(d, 3 * d), nn.Linear(d, d), nn.Linear(d, 5)
            self.heads, self.d = heads, d

        def forward(self, x):
            t = torch.flatten(self.embed(x), 2).transpose(1, 2)
            n, length, _ = t.shape
            qkv = self.qkv(t).reshape(n, length, 3, self.heads, self.d // self.heads).permute(2, 0, 3, 1, 4)
            a = torch.softmax(qkv[0] @ qkv[1].transpose(-2, -1) * 0.35, -1)
            t = t + self.proj((a @ qkv[2]).permute(0, 2, 1, 3).reshape(n, length, self.d))
            return self.head(t.mean(1))

    torch.onnx.export(Block().eval(), (torch.zeros(1, 3, 16, 16),), str(path), opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


@pytest.mark.parametrize("qmethod", ["layer", "channel"])
def test_mmse_builds_a_multi_head_attention_block(tmp_path, qmethod, qlog):
    """The rank-5 Transpose of the heads (which the optimiser turns into
    rank 4 with the batch of one dropped, and the batch axis no longer
    first): MMSE builds where min/max does, and its table's QDQ error on the
    calibration samples stays near min/max's; where it is the larger, the
    build says so."""
    from qelv import QELV
    from qelv.api.qdq_model import qdq_of_table

    _multi_head_attention_model(tmp_path / "mha.onnx")
    perms = [list(n.attribute[0].ints) for n in onnx.load(str(tmp_path / "mha.onnx")).graph.node
             if n.op_type == "Transpose"]
    assert [2, 0, 3, 1, 4] in perms
    dataset, samples = write_dataset(tmp_path, (1, 16, 16, 3), 6)
    ref = ort_session(str(tmp_path / "mha.onnx"))
    errors = {}
    for algorithm in ("normal", "mmse"):
        q = QELV(verbose=False)
        q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3],
                 quantized_algorithm=algorithm, quantized_method=qmethod)
        assert q.load_onnx(str(tmp_path / "mha.onnx")) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        base = q.qelv_base
        sess = qdq_session(qdq_of_table(base.ir.model, base.quantizer.quant_tab))
        errors[algorithm] = np.mean([np.mean((sess.run(None, {"x": x})[0] - ref.run(None, {"x": x})[0]) ** 2)
                                     for x in samples])
        q.release()
    assert 0 < errors["mmse"] <= 3 * errors["normal"]
    warned = [m for m in qlog.lines("WARNING") if "The MMSE table gives the outputs a larger error" in m]
    assert len(warned) == (1 if errors["mmse"] > errors["normal"] else 0)


class _Outputs:
    def __init__(self, names):
        self.names = names

    def get_outputs(self):
        return [type("Out", (), {"name": n}) for n in self.names]


@pytest.mark.parametrize("vecmath", [True, False])
@pytest.mark.parametrize("shape", [(4, 6, 7, 7), (2, 3, 5, 14, 14), (16, 24)])
def test_weight_search_keeps_the_channels_a_plain_candidate_loop_keeps(monkeypatch, vecmath, shape):
    monkeypatch.setattr(et, "use_vecmath", vecmath)
    rng = np.random.default_rng(len(shape))
    axis = -3 if len(shape) > 2 else -1
    n_ch = shape[axis]
    ref = rng.standard_normal(shape).astype(np.float32)
    candidates = []
    for k in range(12):
        noise = rng.uniform(0.01, 1.0, n_ch).reshape((n_ch,) + (1,) * (-axis - 1))
        candidates.append((ref + noise * rng.standard_normal(shape)).astype(np.float32))
    candidates.append(candidates[3].copy())  # a tie keeps the earlier candidate
    factors = [0.5 + 0.1 * k for k in range(len(candidates))]

    tuner = object.__new__(et.MmseQaunt)
    sess = _Outputs(["y"])
    best = {"cos": [float("inf")] * n_ch, "s": [1.0] * n_ch, "output": None}
    for sw, o in zip(factors, candidates):
        tuner._score(sess, [o], {"y": best}, True, object(), sw, None, False, {"y": ref}, {})

    want_s, want_out = [], np.empty_like(ref)
    for ch in range(n_ch):
        pick = np.take(ref, ch, axis)
        errors = [np.mean((np.take(o, ch, axis).astype(np.float64) - pick) ** 2) for o in candidates]
        k = int(np.argmin(errors))
        want_s.append(factors[k])
        idx = [slice(None)] * len(shape)
        idx[axis] = ch
        want_out[tuple(idx)] = candidates[k][tuple(idx)]
        assert best["cos"][ch] == pytest.approx(errors[k], rel=1e-9)
    assert best["s"] == want_s
    np.testing.assert_array_equal(best["output"], want_out)


def test_the_bias_lift_of_the_candidates_is_no_warning_where_the_output_rounds_more(tmp_path, qlog, monkeypatch):
    """The small factors of the first passes lift the bias scale of nearly
    every candidate (a bias this large has a scale of its own above the
    products of the smallest factors); the lift's step lies far below the
    output's, so the search tells it at the debug level, not as a warning
    per candidate."""
    model = _outlier_cnn(bias=2.0e4)
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 3)
    meta = inputs_meta(model, dataset)
    counts = []
    search = et.MmseQaunt._run

    def counted(self):
        before = qlog.count("Adjust scale of bias 'b1'", "WARNING")
        try:
            return search(self)
        finally:
            counts.append(qlog.count("Adjust scale of bias 'b1'", "WARNING") - before)

    monkeypatch.setattr(et.MmseQaunt, "_run", counted)
    _table(model, dataset, meta, "mmse", "channel")
    assert counts == [0]
    assert qlog.count("Adjust scale of bias 'b1':", "DEBUG") > 0


def test_repeated_warnings_of_a_once_block_are_logged_once(qlog):
    from qelv.api.qelv_log import qelvLog, warnings_once

    with warnings_once():
        for _ in range(3):
            qelvLog.w("first")
            qelvLog.w("second")
        with warnings_once():
            qelvLog.w("first")  # an inner block keeps its own record
        qelvLog.w("first")
    qelvLog.w("first")
    assert (qlog.count("first", "WARNING"), qlog.count("second", "WARNING")) == (3, 1)


def _skip_cnn(size=8):
    """x -> Conv(w1, b1) -> a -> Conv(w2) -> Relu -> Conv(w3, b3) -> c;
    Concat(a, c) -> Conv(w4) -> y: ``a`` waits two layers for its reader."""
    rng = np.random.default_rng(11)
    shapes = {"w1": (8, 3, 3, 3), "w2": (8, 8, 1, 1), "w3": (8, 8, 3, 3), "w4": (4, 16, 1, 1)}
    consts = [nh.from_array((rng.standard_normal(s) * 0.2).astype(np.float32), n) for n, s in shapes.items()]
    consts += [nh.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), n) for n in ("b1", "b3")]
    nodes = [h.make_node("Conv", ["x", "w1", "b1"], ["a"], pads=[1, 1, 1, 1]),
             h.make_node("Conv", ["a", "w2"], ["b"]),
             h.make_node("Relu", ["b"], ["rb"]),
             h.make_node("Conv", ["rb", "w3", "b3"], ["c"], pads=[1, 1, 1, 1]),
             h.make_node("Concat", ["a", "c"], ["ac"], axis=1),
             h.make_node("Conv", ["ac", "w4"], ["y"])]
    return _cnn_model(nodes, consts, size)


@pytest.mark.parametrize("make", [_shuffle_cnn, _skip_cnn])
@pytest.mark.parametrize("qmethod", ["channel", "layer"])
def test_batches_beyond_the_memory_budget_wait_in_files_and_leave_the_table_alone(tmp_path, monkeypatch, make,
                                                                                   qmethod):
    """With a budget smaller than one batch every batch that the next layer
    does not read is moved into a file; the search reads the same values, so
    the table is the one of a search held in memory. In the skip model a
    later layer reads a batch back from its file; in a chain nothing waits."""
    model = make()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    meta = inputs_meta(model, dataset)
    held = _table(model, dataset, meta, "mmse", qmethod)
    moved, read = [], []
    spill = et._Spill.__call__
    search = et.MmseQaunt._iter_loop

    def counted(self, stores, keep):
        before = [{name for name, a in store.items() if isinstance(a, np.memmap)} for store in stores]
        spill(self, stores, keep)
        now = [{name for name, a in store.items() if isinstance(a, np.memmap)} - b for store, b in zip(stores, before)]
        moved.extend(name for names in now for name in names)
        assert not keep & set().union(*now)

    def layer(self, *args):
        sess, inputs_data_f, inputs_data = args[10], args[12], args[13]
        read.extend(i.name for i in sess.get_inputs() for store in (inputs_data_f, inputs_data)
                    if isinstance(store.get(i.name), np.memmap))
        return search(self, *args)

    monkeypatch.setattr(et, "HELD_BYTES", 1)
    monkeypatch.setattr(et._Spill, "__call__", counted)
    monkeypatch.setattr(et.MmseQaunt, "_iter_loop", layer)
    assert _table(model, dataset, meta, "mmse", qmethod) == held
    # In a chain every batch is read by the next layer: nothing is written.
    assert bool(moved) == bool(read) == (make is _skip_cnn) and set(read) <= {"a"}


@pytest.mark.parametrize("fails", [False, True])
def test_the_files_of_waiting_batches_are_private_and_removed_after_the_search(tmp_path, monkeypatch, fails):
    """The files live in a directory of their own that only this user may
    enter; it is gone after the search, and after a search that fails while
    batches wait in files."""
    import stat
    import tempfile

    model = _skip_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    meta = inputs_meta(model, dataset)
    spool = tmp_path / "spool"
    spool.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spool))
    monkeypatch.setattr(et, "HELD_BYTES", 1)
    seen = []
    spill = et._Spill.__call__
    search = et.MmseQaunt._iter_loop

    def counted(self, stores, keep):
        spill(self, stores, keep)
        for folder in spool.iterdir():
            seen.append((stat.S_IMODE(folder.stat().st_mode), len(list(folder.iterdir()))))

    def layer(self, *args):
        if fails and seen and any(any(folder.iterdir()) for folder in spool.iterdir()):
            raise MemoryError("out of memory in layer")
        return search(self, *args)

    monkeypatch.setattr(et._Spill, "__call__", counted)
    monkeypatch.setattr(et.MmseQaunt, "_iter_loop", layer)
    if fails:
        with pytest.raises(MemoryError, match="out of memory in layer"):
            _table(model, dataset, meta, "mmse", "channel")
    else:
        _table(model, dataset, meta, "mmse", "channel")
    assert seen and all(mode == 0o700 and files > 0 for mode, files in seen)
    assert list(spool.iterdir()) == []


# --------------------------------------------------------------------------
# Recurrent layers


@pytest.mark.parametrize("direction, outputs", [("forward", "all"), ("reverse", "y yh"),
                                                ("bidirectional", "all"), ("forward", "yc")])
def test_mmse_build_of_an_lstm_follows_its_qdq_model(tmp_path, monkeypatch, direction, outputs):
    """The search feeds every sample's whole sequence (it took each one's
    first step: every MMSE build of an LSTM stopped with "Got invalid
    dimensions for input"), and leaves the range of Y_c, which holds the
    integer cell over every step, as calibration made it (narrowed to the
    last step's cells, the forward layer was 59 of Y_c's steps off). An LSTM
    read through Y_c alone, its Y omitted, is searched too."""
    from int8_support import Int8Build
    from int8_support import write_dataset as write_samples
    from test_int8_lstm_directions import final_state_lstm
    from test_lite_models import expect_qdq_outputs, lstm_with_final_states, recurrent_model, samples

    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "lstm.onnx")
    models = {"all": lstm_with_final_states, "y yh": lambda d: recurrent_model("LSTM", d, True, 0, 16),
              "yc": lambda d: final_state_lstm(d, "yc")}
    onnx.save(models[outputs](direction), path)
    build = Int8Build(path, write_samples(tmp_path, samples([5, 1, 8], 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", algorithm="mmse", platform="zq1410")
    expect_qdq_outputs(build, tmp_path)


class _RecurrentIR:
    """What the recurrent operator reads of a graph IR: attributes and the
    names of the constants."""

    def __init__(self, consts):
        self.consts = set(consts)

    @staticmethod
    def get_attr(node, name):
        for a in node.attribute:
            if a.name == name:
                value = h.get_attribute_value(a)
                return value.decode() if isinstance(value, bytes) else value
        return None


def test_the_recurrent_layer_keeps_its_session_only_for_the_same_constants(monkeypatch):
    """The candidates of a search run an LSTM layer again and again: its
    session is built once for its node, shapes and constants, and built
    anew when a constant changes (the outputs those of ONNX Runtime's LSTM
    for each set of weights)."""
    from qelv.base.custom_op import lstm

    rng = np.random.default_rng(7)
    session_class = ort.InferenceSession
    hidden, steps, batch, width = 8, 4, 3, 5
    node = h.make_node("cxLSTM", ["x", "W", "R", "B"], ["y", "yh", "yc"], hidden_size=hidden,
                       direction="forward", input_layout="snc")

    def weights():
        return [(rng.standard_normal(s) * 0.4).astype(np.float32)
                for s in ((1, 4 * hidden, width), (1, 4 * hidden, hidden), (1, 8 * hidden))]

    def reference(x, w):
        ref = h.make_node("LSTM", ["x", "W", "R", "B"], ["y", "yh", "yc"], hidden_size=hidden)
        g = h.make_graph([ref], "g", [h.make_tensor_value_info("x", T.FLOAT, list(x.shape))],
                         [h.make_tensor_value_info(n, T.FLOAT, None) for n in ("y", "yh", "yc")],
                         [nh.from_array(a, n) for a, n in zip(w, "WRB")])
        s = session_class(h.make_model(g, opset_imports=[h.make_opsetid("", 12)]).SerializeToString(),
                          ort_options(), providers=["CPUExecutionProvider"])
        return s.run(None, {"x": x})

    built = []
    monkeypatch.setattr(ort, "InferenceSession", lambda *a, **k: built.append(1) or session_class(*a, **k))
    ir = _RecurrentIR("WRB")
    w1, w2 = weights(), weights()
    runs = [(rng.standard_normal((steps, batch, width)).astype(np.float32), w) for w in (w1, w1, w2, w1)]
    for k, (x, w) in enumerate(runs):
        outs = lstm.lstm_infer(ir, node, [x] + w)
        for got, want in zip(outs, reference(x, w)):
            np.testing.assert_array_equal(got, want)
        if k == 1:
            assert len(built) == 1
    assert len(built) == 3


def _activation_cnn(size=16):
    """x -> Conv -> Swish (x Sigmoid(x)) -> Conv -> HardSwish (x Clip(x + 3,
    0, 6) / 6, as Paddle exports it) -> Conv -> y: layers of our own
    element-wise operators between weighted ones."""
    rng = np.random.default_rng(11)
    consts = [nh.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n)
              for n, s in (("w1", (8, 3, 3, 3)), ("b1", (8,)), ("w2", (8, 8, 3, 3)), ("b2", (8,)),
                           ("w3", (4, 8, 1, 1)))]
    consts += [nh.from_array(np.array(v, np.float32), n) for n, v in (("three", 3.0), ("zero", 0.0), ("six", 6.0))]
    nodes = [h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             h.make_node("Sigmoid", ["c1"], ["s1"]),
             h.make_node("Mul", ["c1", "s1"], ["a1"]),
             h.make_node("Conv", ["a1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1]),
             h.make_node("Add", ["c2", "three"], ["p2"]),
             h.make_node("Clip", ["p2", "zero", "six"], ["r2"]),
             h.make_node("Mul", ["c2", "r2"], ["m2"]),
             h.make_node("Div", ["m2", "six"], ["a2"]),
             h.make_node("Conv", ["a2", "w3"], ["y"])]
    return _cnn_model(nodes, consts, size)


@pytest.mark.parametrize("qmethod", ["channel", "layer"])
def test_the_search_finds_the_table_of_one_sample_runs_and_new_recurrent_sessions(tmp_path, monkeypatch,
                                                                                    qmethod):
    """Our element-wise operators run their samples joined and the recurrent
    layers keep their sessions: the refined tables are those of runs one
    sample at a time and of a new session per run, bit for bit."""
    from int8_support import Int8Build
    from int8_support import write_dataset as write_samples
    from qelv.api import layer_batch
    from qelv.base.custom_op import lstm
    from test_lite_models import lstm_with_final_states, samples

    monkeypatch.chdir(tmp_path)
    seen, refined = set(), []
    iter_loop, run = et.MmseQaunt._iter_loop, et.MmseQaunt.run

    def spy(self, m, *args):
        op = m.graph.node[0].op_type
        seen.add(op)
        layer = args[9].layer
        if op in layer_batch._OUR_ELEMENTWISE:
            # Joined runs of 32 samples of all magnitudes, each sample's bits.
            name = layer.get_inputs()[0].name
            x = np.random.default_rng(0).standard_normal((32, 8, 16, 16)).astype(np.float32)
            x *= np.float32(10.0) ** np.linspace(-3, 3, x.size, dtype=np.float32).reshape(x.shape)
            assert layer.joined is not None
            joined = layer.run_stacked({name: x}, 32)[0]
            alone = np.concatenate([layer.run({name: x[k:k + 1]})[0] for k in range(32)])
            assert np.array_equal(joined.view(np.uint32), alone.view(np.uint32))
        return iter_loop(self, m, *args)

    def kept(self):
        run(self)
        refined.append(copy.deepcopy(self.quant_tab))

    monkeypatch.setattr(et.MmseQaunt, "_iter_loop", spy)
    monkeypatch.setattr(et.MmseQaunt, "run", kept)
    rng = np.random.default_rng(2)
    cases = (("cnn", _activation_cnn(), [(rng.standard_normal((1, 3, 16, 16))).astype(np.float32)
                                         for _ in range(5)], [[0.0] * 3], [[1.0] * 3]),
             ("lstm", lstm_with_final_states("bidirectional"), samples([5, 1, 8], 5, seed=2), [[0.0]], [[1.0]]))
    for name, model, arrays, means, stds in cases:
        path = str(tmp_path / (name + ".onnx"))
        onnx.save(model, path)
        (tmp_path / name).mkdir()
        dataset = write_samples(tmp_path / name, arrays)
        for plain in (False, True):
            with monkeypatch.context() as m:
                if plain:
                    m.setattr(layer_batch, "_OUR_ELEMENTWISE", set())
                    m.setattr(lstm._Sessions, "LIMIT", 0)
                Int8Build(path, dataset, means, stds, method=qmethod, algorithm="mmse", platform="zq1410")
        assert len(refined) == 2 and refined[0] == refined[1]
        refined.clear()
    assert {"cxSwish", "cxHardSwish", "cxLSTM"} <= seen


def _inverted_residual(size=16):
    """x [1,3,size,size] -> Conv 3->8 +Clip(0,6) -> depthwise 3x3 +Clip ->
    Conv 8->3 (bias) -> Add x -> Conv 3->4 -> y: the blocks of a mobile
    network, each weight with a bias, channels kept per output position."""
    rng = np.random.default_rng(11)

    def w(*shape, scale=0.3):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    consts = [nh.from_array(w(8, 3, 1, 1), "we"), nh.from_array(w(8, scale=0.1), "be"),
              nh.from_array(w(8, 1, 3, 3), "wd"), nh.from_array(w(8, scale=0.1), "bd"),
              nh.from_array(w(3, 8, 1, 1), "wp"), nh.from_array(w(3, scale=0.1), "bp"),
              nh.from_array(w(4, 3, 1, 1), "wo"), nh.from_array(np.float32(0), "lo"),
              nh.from_array(np.float32(6), "hi")]
    nodes = [h.make_node("Conv", ["x", "we", "be"], ["e"]), h.make_node("Clip", ["e", "lo", "hi"], ["e6"]),
             h.make_node("Conv", ["e6", "wd", "bd"], ["d"], group=8, pads=[1, 1, 1, 1]),
             h.make_node("Clip", ["d", "lo", "hi"], ["d6"]), h.make_node("Conv", ["d6", "wp", "bp"], ["p"]),
             h.make_node("Add", ["p", "x"], ["r"]), h.make_node("Conv", ["r", "wo"], ["y"])]
    return _cnn_model(nodes, consts, size)


@pytest.mark.parametrize("qmethod", ["channel", "layer"])
def test_the_bound_runs_find_the_table_of_fresh_runs(tmp_path, monkeypatch, qmethod):
    """The candidates' runs into reused arrays (I/O binding, weights as
    inputs, inputs faked in place) refine the table of runs into fresh
    arrays bit for bit, on one thread and on two."""
    model = _inverted_residual()
    dataset, _ = write_dataset(tmp_path, (1, 16, 16, 3), 6)
    meta = inputs_meta(model, dataset)
    bound = []
    run_bound = et._Stacked.run

    def spy(self, feed, outs=None, last=False):
        bound.append(self.bound is not None)
        return run_bound(self, feed, outs, last)

    def keep_by_index(best, errors, sw, o, spatial):
        # The improved channels copied by an index array: the plain search's
        # own arithmetic, beside the fast search's runs of neighbours.
        cos = np.asarray(best["cos"], dtype=np.float64)
        better = errors < cos
        if not better.any():
            return
        idx = np.flatnonzero(better)
        best["cos"] = np.where(better, errors, cos).tolist()
        for ch in idx.tolist():
            best["s"][ch] = sw
        if spatial:
            best["output"][..., idx, :, :] = o[..., idx, :, :]
        else:
            best["output"][..., idx] = o[..., idx]

    monkeypatch.setattr(et._Stacked, "run", spy)
    keep_by_runs = et.MmseQaunt.__dict__["_keep_channels"]
    for threads in ("1", "2"):
        monkeypatch.setenv("QELV_THREADS", threads)
        tables = []
        for fast in (True, False):
            monkeypatch.setattr(et, "FAST", fast)
            monkeypatch.setattr(et.MmseQaunt, "_keep_channels",
                                keep_by_runs if fast else staticmethod(keep_by_index))
            bound.clear()
            tables.append(_table(model, dataset, meta, "mmse", qmethod))
            assert any(bound) == fast
        assert tables[0] == tables[1]
    assert tables[0]["we"]["min"] != _table(model, dataset, meta, "normal", qmethod)["we"]["min"]


def test_fake_writes_into_the_array_given():
    from qelv.api.fake_quant import _vecmath

    vm = _vecmath()
    x = np.random.default_rng(0).standard_normal((2, 5, 7, 3)).astype(np.float32) * 4
    scale, zp = np.float32([0.05]), np.float32([3])
    out = np.full_like(x, np.nan)
    assert vm.fake(x, scale, zp, -128, 127, out=out) is out
    assert np.array_equal(out.view(np.uint32), vm.fake(x, scale, zp, -128, 127).view(np.uint32))
    read_only = np.empty_like(x)
    read_only.setflags(write=False)
    for bad, error in ((np.empty((2, 5, 7, 4), np.float32), ValueError), (np.empty(x.shape), TypeError),
                       (np.empty((2, 5, 7, 6), np.float32)[..., ::2], ValueError), (read_only, ValueError)):
        with pytest.raises(error, match="^libvecmath.fake: out must "):
            vm.fake(x, scale, zp, -128, 127, out=bad)


@pytest.mark.parametrize("room, bound", [(4, True), (5, True), (3, False)])
def test_a_layer_s_samples_are_bound_in_one_run_only_where_the_batch_bytes_hold_them(monkeypatch, room, bound):
    # A Relu of [1, 2, 4, 4] float32 (128 bytes a sample) over 4 samples:
    # one bound run of the runtime takes them where the batch's bytes hold
    # all 4 samples' largest tensors; with room for 3 they run in parts.
    from qelv.api import layer_batch
    from qelv.api.layer_batch import BatchedLayer
    from qelv.api.net_graph import IRGraph

    graph = h.make_graph([h.make_node("Relu", ["x"], ["y"])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 2, 4, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 2, 4, 4])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    layer = BatchedLayer(model, IRGraph(model), 4, exact=False, arena=False)
    monkeypatch.setattr(layer_batch, "BATCH_BYTES", 128 * room)
    sess = et._bound_session(layer, model, None, 4, {})
    assert (sess is not None) == bound
    if bound:
        x = np.random.default_rng(0).standard_normal([4, 2, 4, 4]).astype(np.float32)
        out = et._Stacked(layer, 4, sess).run({"x": x})
        np.testing.assert_array_equal(out[0], np.maximum(x, 0))
