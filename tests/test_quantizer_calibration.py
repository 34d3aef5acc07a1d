"""Calibration over a dataset: layer ranges against ONNX Runtime's MinMax
calibrator, batch sizing within the memory budget, the dataset checks, the
progress display and the run driver's two roads."""

import re
import sys

import numpy as np
import onnx
import pytest

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import quantizer as qz
from qelv.api.qelv_log import QELVLog
from qelv.api.quantizer import Quantizer
from qelv.api.session import is_lent
from quant_support import graph_ir, inputs_meta, qdq_model, qdq_session, quant_param, small_cnn, write_dataset  # noqa: F401
from conftest import ort_session, ort_tools_in_mask


# The merged min/max runs, which the tests of the layer walk leave out.
_MERGED = Quantizer._merged_extremes


@pytest.fixture(autouse=True)
def _layer_walk():
    """The tests here look at the layer walk: on one thread the min/max
    calibration would take merged sessions instead (``_merged_extremes``,
    tested on its own below). A patch of its own, which a test's
    ``monkeypatch.undo()`` leaves in place."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(Quantizer, "_merged_extremes", lambda self, *args: False)
        yield


def _calibrated(tmp_path, alg="normal", n=6, model=None, **kw):
    model = model or small_cnn()
    dataset, samples = write_dataset(tmp_path, (1, 8, 8, 3), n, **kw)
    meta = inputs_meta(model, dataset)
    q = Quantizer(graph_ir(model), quant_param(meta, alg))
    return q, samples, model


def test_layer_ranges_equal_onnxruntimes_minmax_calibrator(tmp_path):
    from onnxruntime.quantization.calibrate import CalibrationDataReader, CalibrationMethod, create_calibrator

    q, samples, model = _calibrated(tmp_path, n=7)
    assert q._get_layer_range() == 0

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{"x": s} for s in samples])

        def get_next(self):
            return next(self.it, None)

    onnx.save(model, str(tmp_path / "m.onnx"))
    with ort_tools_in_mask():
        cal = create_calibrator(str(tmp_path / "m.onnx"), augmented_model_path=str(tmp_path / "aug.onnx"),
                                calibrate_method=CalibrationMethod.MinMax)
        cal.collect_data(Reader())
    ort = cal.compute_data().data
    names = ["x", "c1", "r1", "p1", "c2", "y"]
    assert list(q.quant_tab) == names
    for name in names:
        lo, hi = (float(np.asarray(v).reshape(-1)[0]) for v in ort[name].range_value)
        entry = q.quant_tab[name]
        assert min(entry["min"][0], 0.0) == pytest.approx(min(lo, 0.0), rel=1e-6, abs=1e-7)
        assert max(entry["max"][0], 0.0) == pytest.approx(max(hi, 0.0), rel=1e-6, abs=1e-7)
        assert entry["scale"] == [] and entry["ori_min"] == entry["min"] and entry["qmethod"] == "layer"


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_batches_stay_within_the_memory_budget(tmp_path, monkeypatch, alg):
    q, samples, _ = _calibrated(tmp_path, alg, n=10)
    q.param["qnbins"] = 256
    # The largest releasable tensor (c1: 4 x 8 x 8 float32) four times.
    monkeypatch.setattr(qz, "_BATCH_BYTES", 4 * 4 * 8 * 8 * 4)
    folds = []
    # KL adds up each layer output's counts over the batches (within spans
    # fixed by a first pass) and keeps each input sample's histogram; the
    # other algorithms fold the values at once.
    # (method, position of the tensor's name among its arguments)
    spied = [("_kl_item", 0), ("_kl_counts", 0)] if alg == "kl_divergence" else [("_update_quant_tab", 1)]
    for method, at in spied:
        real = getattr(q, method)
        monkeypatch.setattr(q, method, lambda *a, real=real, at=at: folds.append(
            (a[at], len(a[at + 1]) if isinstance(a[at + 1], list) else 1)) or real(*a))
    q._get_layer_range()
    assert [n for name, n in folds if name == "c1"] == [4, 4, 2]
    assert [n for name, n in folds if name == "x"] == [1] * 10
    if alg == "normal":
        all_x = np.concatenate(samples)
        assert q.quant_tab["x"]["min"] == [float(all_x.min())] and q.quant_tab["x"]["max"] == [float(all_x.max())]


def test_kl_over_several_batches_gives_the_ranges_of_one_batch(tmp_path, monkeypatch):
    """The counts of the batches, within the spans of the first pass, add
    up to the histogram of the whole dataset: one search per tensor, and the
    table of a single batch; the layer sessions are built once."""
    q, _, _ = _calibrated(tmp_path, "kl_divergence", n=10)
    q.param["qnbins"] = 256
    q._get_layer_range()
    single = q.quant_tab
    q, _, _ = _calibrated(tmp_path, "kl_divergence", n=10)
    q.param["qnbins"] = 256
    monkeypatch.setattr(qz, "_BATCH_BYTES", 4 * 4 * 8 * 8 * 4)
    built = []
    real = qz.BatchedLayer
    monkeypatch.setattr(qz, "BatchedLayer", lambda model, ir, n, **kw: built.append(model.graph.node[0].name)
                        or real(model, ir, n, **kw))
    q._get_layer_range()
    assert q._batch_size(10) == 4 and len(built) == len(set(built))
    assert list(q.quant_tab) == list(single)
    for name, entry in single.items():
        assert q.quant_tab[name]["min"] == entry["min"] and q.quant_tab[name]["max"] == entry["max"], name


def test_a_huge_tensor_still_runs_one_sample_per_batch(tmp_path, monkeypatch):
    q, _, _ = _calibrated(tmp_path, n=3)
    monkeypatch.setattr(qz, "_BATCH_BYTES", 1)
    assert q._batch_size(3) == 1
    q.ir.can_frees = [[] for _ in q.ir.can_frees]
    assert q._batch_size(3) == 3


def _fan_out(branches=6):
    """x [1,3,8,8] -> `branches` Relu/Neg/Abs... of it, all read by one Sum:
    every branch output is held until the Sum, none is larger than x."""
    from onnx import TensorProto, helper as h

    kinds = ["Relu", "Neg", "Abs", "Sigmoid", "Tanh", "Exp"]
    nodes = [h.make_node(kinds[i % len(kinds)], ["x"], ["b%d" % i], name="n%d" % i) for i in range(branches)]
    nodes.append(h.make_node("Sum", ["b%d" % i for i in range(branches)], ["y"], name="sum"))
    graph = h.make_graph(nodes, "fan", [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])])
    return h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])


def test_batches_keep_the_tensors_held_at_once_within_their_budget(tmp_path, monkeypatch):
    """A batch holds every tensor that a later layer reads: x and the six
    branches (7 x 192 float32 values a sample) wait for the Sum together,
    so the batch follows their budget where the largest tensor alone would
    allow more; the ranges are those of one batch."""
    q, _, _ = _calibrated(tmp_path, n=10, model=_fan_out())
    q._get_layer_range()
    single = q.quant_tab
    q, _, _ = _calibrated(tmp_path, n=10, model=_fan_out())
    assert q._live_bytes() == (1 + 6) * 192 * 4
    monkeypatch.setattr(qz, "_BATCH_BYTES", 10 * 192 * 4)
    assert q._batch_size(10) == 10
    monkeypatch.setattr(qz, "_LIVE_BYTES", 3 * q._live_bytes() + 1)
    assert q._batch_size(10) == 3
    folds = []
    real = q._update_quant_tab
    monkeypatch.setattr(q, "_update_quant_tab", lambda tab, name, values: folds.append(
        (name, len(values) if isinstance(values, list) else 1)) or real(tab, name, values))
    q._get_layer_range()
    assert [n for name, n in folds if name == "b0"] == [3, 3, 3, 1]
    for name, entry in single.items():
        assert q.quant_tab[name]["min"] == entry["min"] and q.quant_tab[name]["max"] == entry["max"], name


def test_dataset_problems_are_reported(tmp_path, qlog):
    q, _, model = _calibrated(tmp_path, n=3)
    (tmp_path / "empty.txt").write_text("\n  \n")
    q.param["inputs_meta"]["dataset"] = str(tmp_path / "empty.txt")
    with pytest.raises(ValueError, match="lists no samples"):
        q._get_layer_range()
    assert q.quant_tab == {}
    q.param["inputs_meta"]["dataset"] = str(tmp_path / "dataset.txt")
    q.param["inputs_meta"]["attrs"]["x"]["idx"] = 1
    with pytest.raises(ValueError, match=r"The line 1 of the dataset .* names 1 file\(s\), but the model input 'x' "
                                         r"needs the file at position 2!"):
        q._get_layer_range()


@pytest.mark.parametrize("size, warned", [(8, False), (3, True)])
def test_four_dimensional_npy_files_that_may_not_be_nhwc_are_named(tmp_path, qlog, size, warned):
    # A file of the input's NHWC shape [1, 8, 8, 3] is laid out as it should
    # be and is not named; for an input of [1, 3, 3, 3] the NHWC and NCHW
    # shapes are one, so the first sample's file is named, once.
    model = small_cnn(size=size)
    dataset, _ = write_dataset(tmp_path, (1, size, size, 3), 3)
    q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset)))
    q._get_layer_range()
    assert qlog.count("need to be in NHWC format when dimension = 4!", "WARNING") == int(warned)
    assert qlog.has(str(tmp_path / "s0.npy"), "WARNING") == warned


@pytest.mark.parametrize("level, shown", [(20, True), (30, False)])
def test_progress_shows_in_a_verbose_session(tmp_path, capsys, monkeypatch, level, shown):
    q, _, _ = _calibrated(tmp_path, n=2)
    monkeypatch.setattr(QELVLog.h_stdout, "level", level)
    q._get_layer_range()
    err = capsys.readouterr().err
    assert ("Quantizating" in err) is shown


def test_float_build_reads_no_dataset(tmp_path):
    model = small_cnn()
    meta = inputs_meta(model, str(tmp_path / "missing.txt"))
    for dtype in ("float16", "bfloat16", "tfloat32"):
        q = Quantizer(graph_ir(model), {"dtype": dtype, "qtype": "", "qmethod": "", "inputs_meta": meta})
        before = q.quant_tab
        assert q.run(meta) == 0 and q.quant_tab is not before
        tab = q.quant_tab
        assert {tab[k]["dtype"] for k in ("c1", "r1", "p1", "c2", "y", "w1", "w2")} == {dtype}
        assert {(v["qmethod"], v["qtype"]) for k, v in tab.items() if k in ("x", "c1", "y")} == {("", "")}
        assert not any("ori_min" in v for v in tab.values())


def test_mmse_is_reported_missing_before_calibrating(tmp_path, monkeypatch):
    q, _, _ = _calibrated(tmp_path, "mmse", n=2)
    monkeypatch.setattr(q, "_get_layer_range", lambda: pytest.fail("calibrated"))
    # An installation without the search (this one has it).
    monkeypatch.setitem(sys.modules, "qelv.api.error_tuner", None)
    with pytest.raises(ValueError, match="MMSE search .* not available"):
        q.run(q.param["inputs_meta"])


def test_quantised_table_keeps_a_qdq_model_close_to_float(tmp_path):
    import onnxruntime as ort

    q, samples, model = _calibrated(tmp_path, n=8, scale=1.0)
    assert q.run(q.param["inputs_meta"]) == 0
    tab = q.quant_tab
    # The float boundary: conversions between float32 and int8 at both ends.
    assert [n.op_type for n in q.ir.node][0] == "cxDataConvert" and q.ir.node[-1].op_type == "cxDataConvert"
    assert tab["x"]["dtype"] == "float32" and tab["x_int8"]["dtype"] == "int8"
    # The table's activation tensors are the int8 side of the conversions.
    act = {k: v for k, v in tab.items() if k not in ("x", "y")}
    act["x"], act["y"] = tab["x_int8"], tab["y_int8"]
    qdq = qdq_model(model, act)
    onnx.checker.check_model(qdq)
    test = np.random.default_rng(9).standard_normal((4, 1, 3, 8, 8)).astype(np.float32)
    float_sess = ort_session(model.SerializeToString())
    qdq_sess = qdq_session(qdq)
    for x in test:
        ref = float_sess.run(None, {"x": x})[0].flatten()
        got = qdq_sess.run(None, {"x": x})[0].flatten()
        cos = float(np.dot(ref, got) / (np.linalg.norm(ref) * np.linalg.norm(got)))
        assert cos > 0.99


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_joined_runs_give_the_table_of_runs_per_sample(tmp_path, monkeypatch, alg):
    """The layers run their samples joined (in runs within the budget, here
    two samples each) and the table is that of one run per sample (to the
    last bit for layers this small)."""
    from qelv.api import layer_batch as lb

    q, _, _ = _calibrated(tmp_path, alg, n=5)
    monkeypatch.setattr(lb, "layer_batch", lambda *a, **k: None)
    q._get_layer_range()
    per_sample = q.quant_tab
    monkeypatch.undo()
    q, _, _ = _calibrated(tmp_path, alg, n=5)
    joined = []
    real = qz.BatchedLayer

    def spy(model, ir, n, **kw):
        layer = real(model, ir, n, **kw)
        joined.append(layer.joined is not None)
        return layer

    monkeypatch.setattr(qz, "BatchedLayer", spy)
    monkeypatch.setattr(lb, "BATCH_BYTES", 2 * 4 * 8 * 8 * 4)
    q._get_layer_range()
    assert all(joined) and joined
    assert list(q.quant_tab) == list(per_sample)
    for name, entry in per_sample.items():
        assert q.quant_tab[name]["min"] == entry["min"] and q.quant_tab[name]["max"] == entry["max"], name


def _heavy_net():
    """x [1,128,4,4] -> Conv 3x3 (256, 1.1 MiB of weights) -> Relu ->
    Flatten -> Gemm (4096 -> 64, 1 MiB) -> y: a joined layer and one that
    runs sample by sample, each with weights that the runtime takes as an
    array."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    rng = np.random.default_rng(5)
    w1 = nh.from_array((rng.standard_normal((256, 128, 3, 3)) * 0.05).astype(np.float32), "w1")
    w2 = nh.from_array((rng.standard_normal((64, 4096)) * 0.02).astype(np.float32), "w2")
    b2 = nh.from_array((rng.standard_normal(64) * 0.1).astype(np.float32), "b2")
    nodes = [h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
             h.make_node("Flatten", ["r1"], ["f1"], name="flat1"),
             h.make_node("Gemm", ["f1", "w2", "b2"], ["y"], transB=1, name="fc1")]
    graph = h.make_graph(nodes, "heavy", [h.make_tensor_value_info("x", T.FLOAT, [1, 128, 4, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 64])], [w1, w2, b2])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _heavy_lstm():
    """x [5,1,64] -> LSTM (hidden 256, R 1 MiB) with initial states, Y and
    Y_c read: the cell values that Y_c is calibrated on are computed from
    the weights, the lent one among them."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    rng = np.random.default_rng(6)
    hidden = 256
    inits = [nh.from_array((rng.standard_normal(s) * 0.1).astype(np.float32), n) for n, s in
             [("W", (1, 4 * hidden, 64)), ("R", (1, 4 * hidden, hidden)), ("B", (1, 8 * hidden)),
              ("h0", (1, 1, hidden)), ("c0", (1, 1, hidden))]]
    nodes = [h.make_node("LSTM", ["x", "W", "R", "B", "", "h0", "c0"], ["Y", "Y_h", "Y_c"], hidden_size=hidden,
                         name="lstm")]
    graph = h.make_graph(nodes, "heavy_lstm", [h.make_tensor_value_info("x", T.FLOAT, [5, 1, 64])],
                         [h.make_tensor_value_info("Y", T.FLOAT, [5, 1, 1, hidden]),
                          h.make_tensor_value_info("Y_c", T.FLOAT, [1, 1, hidden])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
@pytest.mark.parametrize("net", ["conv_gemm", "lstm"])
def test_layers_borrow_the_large_weights_and_give_the_table_of_copies(tmp_path, monkeypatch, alg, net):
    """The layer models hold shells of the weights that the runtime takes as
    arrays (the values stay the graph IR's), joined or run sample by sample,
    and the table is the one of layers that hold copies (an LSTM's Y_c
    included, whose cell values are computed from its weights)."""
    from qelv.api.net_graph import IRGraph
    from qelv.api.session import is_lent

    if net == "conv_gemm":
        model = _heavy_net()
        dataset, _ = write_dataset(tmp_path, (1, 4, 4, 128), 3)
    else:
        model = _heavy_lstm()
        dataset, _ = write_dataset(tmp_path, (5, 1, 64), 3)
    tables = []
    for lend in (False, True):
        q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), alg))
        real_layers = IRGraph.create_ir_layers
        monkeypatch.setattr(IRGraph, "create_ir_layers",
                            lambda ir, *a, lent=False, **k: real_layers(ir, *a, lent=lent and lend, **k))
        seen = {}
        real = qz.BatchedLayer

        def spy(layer_model, ir, n, **kw):
            layer = real(layer_model, ir, n, **kw)
            for t in layer_model.graph.initializer:
                seen[t.name] = (is_lent(t), len(t.raw_data), layer.joined is not None)
            return layer

        monkeypatch.setattr(qz, "BatchedLayer", spy)
        q._get_layer_range()
        monkeypatch.undo()
        tables.append(q.quant_tab)
    # (lent, bytes of values, joined) of the last run's layers
    if net == "conv_gemm":
        assert seen == {"w1": (True, 0, True), "w2": (True, 0, False), "b2": (False, 256, False)}
    else:
        assert {k: v[:2] for k, v in seen.items()} == {
            "W": (False, 256 << 10), "R": (True, 0), "B": (False, 8 << 10), "h0": (False, 1 << 10),
            "c0": (False, 1 << 10)}
        assert "Y_c" in tables[0]
    assert list(tables[1]) == list(tables[0])
    for name, entry in tables[0].items():
        assert tables[1][name]["min"] == entry["min"] and tables[1][name]["max"] == entry["max"], name


@pytest.mark.parametrize("alg, passes", [("normal", 1), ("kl_divergence", 2)])
def test_over_several_batches_sessions_of_lent_weights_are_made_again(tmp_path, monkeypatch, alg, passes):
    """A layer session that holds weights lent by the graph IR is not kept
    for the next batch (or pass): made again, it gives the table of a kept
    one; the sessions of the other layers are kept."""
    model = _heavy_net()
    dataset, _ = write_dataset(tmp_path, (1, 4, 4, 128), 5)
    monkeypatch.setattr(qz, "_BATCH_BYTES", 2 * 256 * 4 * 4 * 4)  # two samples of c1
    tables, counts = [], []
    for keep in (True, False):
        q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), alg))
        q.param["qnbins"] = 256
        if keep:
            monkeypatch.setattr(qz, "is_lent", lambda t: False)
        built = []
        real = qz.BatchedLayer
        monkeypatch.setattr(qz, "BatchedLayer", lambda m, ir, n, **kw: built.append((m.graph.node[0].name, n))
                            or real(m, ir, n, **kw))
        q._get_layer_range()
        monkeypatch.setattr(qz, "BatchedLayer", real)
        monkeypatch.setattr(qz, "is_lent", is_lent)
        assert q._batch_size(5) == 2
        tables.append(q.quant_tab)
        counts.append({name: [n for k, n in built if k == name] for name, _ in built})
    assert counts[0] == {name: [2] for name in ("conv1", "relu1", "flat1", "fc1")}
    # Three batches a pass; every session chooses its threads for two samples.
    assert counts[1] == {"conv1": [2] * 3 * passes, "relu1": [2], "flat1": [2], "fc1": [2] * 3 * passes}
    assert list(tables[1]) == list(tables[0])
    for name, entry in tables[0].items():
        assert tables[1][name]["min"] == entry["min"] and tables[1][name]["max"] == entry["max"], name


@pytest.mark.parametrize("failing", ["fold", "run"])
def test_an_error_beside_or_in_the_layer_runs_reaches_the_caller(tmp_path, monkeypatch, failing):
    """The values of a layer are folded when its runs are done, on the
    caller's thread: an error of that fold (a range that is not finite, from
    a Log of negative samples) and an error of a run both end the
    calibration with their own message, and the calibration starts no
    thread of its own."""
    import threading

    from onnx import TensorProto as T
    from onnx import helper as h

    graph = h.make_graph([h.make_node("Relu", ["x"], ["r"]), h.make_node("Neg", ["r"], ["n"]),
                          h.make_node("Log", ["n"], ["l"]), h.make_node("Relu", ["l"], ["y"])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 8, 8])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    q, _, _ = _calibrated(tmp_path, "kl_divergence", n=4, model=model)
    message = r"The range \(nan, nan\) of 'l' is not finite"
    if failing == "run":
        real = qz.BatchedLayer.run_samples

        def run_samples(layer, feeds, *rest):
            if layer.out_names == ["l"]:
                raise RuntimeError("the run of l failed")
            return real(layer, feeds, *rest)

        monkeypatch.setattr(qz.BatchedLayer, "run_samples", run_samples)
        message = "the run of l failed"
    started = []
    real_start = threading.Thread.start
    monkeypatch.setattr(threading.Thread, "start", lambda t: (started.append(t.name), real_start(t))[1])
    with pytest.raises((ValueError, RuntimeError), match=message):
        q._get_layer_range()
    assert not started


def _wide_cnn():
    """x [1,3,48,48] -> Conv 3x3 (32) -> Relu -> Conv 3x3 (32) -> y: layers
    whose joined runs of a dozen samples are large work."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    rng = np.random.default_rng(3)
    w1 = nh.from_array((rng.standard_normal((32, 3, 3, 3)) * 0.3).astype(np.float32), "w1")
    w2 = nh.from_array((rng.standard_normal((32, 32, 3, 3)) * 0.1).astype(np.float32), "w2")
    nodes = [h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
             h.make_node("Conv", ["r1", "w2"], ["y"], pads=[1, 1, 1, 1], name="conv2")]
    graph = h.make_graph(nodes, "wide", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 48, 48])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 32, 48, 48])], [w1, w2])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_layer_pools_sleep_after_their_runs_and_leave_the_table(tmp_path, monkeypatch, alg):
    """The joined convolutions of large work run on a pool of the process's
    cores whose threads sleep once a run is done (the layers run by turns,
    and busy threads of the last layer would take the next one's cores),
    and no layer session keeps an arena of buffers; the table is the one of
    busy pools with arenas, to the last bit."""
    import os

    from qelv.api import session

    monkeypatch.delenv("QELV_THREADS", raising=False)
    model = _wide_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 48, 48, 3), 12)
    meta = inputs_meta(model, dataset)

    def table():
        q = Quantizer(graph_ir(model), quant_param(meta, alg))
        q._get_layer_range()
        return q.quant_tab

    real = session._runtime_options
    with monkeypatch.context() as busy_pools:
        busy_pools.setattr(session, "_runtime_options",
                           lambda m, threads=None, arena=True, spinning=True, layout=True:
                           real(m, threads, True, True, layout))
        busy = table()
    layers = []
    real_layer = qz.BatchedLayer
    monkeypatch.setattr(qz, "BatchedLayer", lambda *a, **k: layers.append(real_layer(*a, **k)) or layers[-1])
    assert table() == busy
    options = [layer.runtime.get_session_options() for layer in layers]
    assert len(options) == 3
    assert all(o.get_session_config_entry("session.intra_op.allow_spinning") == "0" for o in options)
    assert not any(o.enable_cpu_mem_arena for o in options)
    cores = len(os.sched_getaffinity(0))
    assert [o.intra_op_num_threads for o in options[::2]] == [cores, cores]


@pytest.mark.parametrize("value, threads", [("1", 1), ("3", 3), ("0" * 5000 + "3", 3), (" 3 ", None),
                                           ("0", None), ("two", None)])
def test_qelv_threads_sets_the_threads_of_joined_layers(tmp_path, monkeypatch, value, threads):
    model = _wide_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 48, 48, 3), 12)
    q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), "normal"))
    monkeypatch.setenv("QELV_THREADS", value)
    layers = []
    real_layer = qz.BatchedLayer
    monkeypatch.setattr(qz, "BatchedLayer", lambda *a, **k: layers.append(real_layer(*a, **k)) or layers[-1])
    if threads is None:
        with pytest.raises(ValueError, match=re.escape('QELV_THREADS="{}" is refused: QELV_THREADS takes a whole '
                                                     'number from 1 to 1024'.format(value))):
            q._get_layer_range()
        return
    q._get_layer_range()
    assert layers[0].runtime.get_session_options().intra_op_num_threads == threads


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_image_by_image_layers_run_in_small_parts_with_the_table_of_whole_runs(tmp_path, monkeypatch, alg):
    """Layers of exact operations (here the Relu) run their joined samples in
    parts whose largest tensor stays within the calibration's run size (here
    two samples a run); the table is the one of runs of the whole batch, to
    the last bit. Convolutions and a matrix product keep whole runs: their
    sums may depend on the rows of a run."""
    from onnx import TensorProto as T
    from onnx import helper as h

    from qelv.api import layer_batch as lb

    monkeypatch.delenv("QELV_THREADS", raising=False)
    model = _wide_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 48, 48, 3), 12)
    meta = inputs_meta(model, dataset)
    runs = []
    real_run = lb.BatchedLayer.run_samples

    def counted(layer, feeds, *a):
        runs.append((layer.out_names[0], len(feeds), layer._chunk(feeds[0])))
        return real_run(layer, feeds, *a)

    monkeypatch.setattr(lb.BatchedLayer, "run_samples", counted)

    def table(run_bytes):
        monkeypatch.setattr(qz, "_RUN_BYTES", run_bytes)
        q = Quantizer(graph_ir(model), quant_param(meta, alg))
        q._get_layer_range()
        return q.quant_tab

    whole = table(1 << 30)
    assert {step for _, _, step in runs} == {lb.BATCH_BYTES // (32 * 48 * 48 * 4)}
    runs.clear()
    assert table(2 * 32 * 48 * 48 * 4) == whole
    # The convolutions keep whole runs (their kernel may follow the batch).
    whole_step = lb.BATCH_BYTES // (32 * 48 * 48 * 4)
    assert [(name, n, step) for name, n, step in runs] == [("c1", 12, whole_step), ("r1", 12, 2),
                                                           ("y", 12, whole_step)]

    graph = h.make_graph([h.make_node("MatMul", ["a", "w"], ["b"])], "mm",
                         [h.make_tensor_value_info("a", T.FLOAT, [1, 4, 8])],
                         [h.make_tensor_value_info("b", T.FLOAT, [1, 4, 8])],
                         [onnx.numpy_helper.from_array(np.eye(8, dtype=np.float32), "w")])
    matmul = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    assert lb.BatchedLayer(matmul, None, 4, run_bytes=64).run_bytes is None


@pytest.mark.parametrize("runs", ["one sample a run", "joined in parts"])
def test_a_nan_of_any_sample_reaches_the_min_max_range(tmp_path, monkeypatch, runs):
    """A NaN in a layer's output of any sample, not only the first, makes
    its min/max range NaN (which the parameter computation refuses), whether
    the samples run one at a time or joined in runs of one sample."""
    from onnx import TensorProto as T
    from onnx import helper as h

    from qelv.api import layer_batch as lb

    graph = h.make_graph([h.make_node("Neg", ["x"], ["y"])], "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 8, 8])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    model = onnx.shape_inference.infer_shapes(model)
    q, samples, _ = _calibrated(tmp_path, n=3, model=model)
    bad = np.load(tmp_path / "s1.npy")
    bad[0, 2, 3, 1] = np.nan
    np.save(tmp_path / "s1.npy", bad)
    if runs == "one sample a run":
        monkeypatch.setattr(lb, "layer_batch", lambda *a, **k: None)
    else:
        monkeypatch.setattr(qz, "_RUN_BYTES", 1)
    q._get_layer_range()
    for name in ("x", "y"):
        assert np.isnan(q.quant_tab[name]["min"][0]) and np.isnan(q.quant_tab[name]["max"][0]), name


# Resident sizes (MiB) read before successive layer runs, with a step of 32
# MiB, and the runs before which the free pages go back: the first, and one
# grown by more than the step since the last hand-back, whose mark follows
# the size down in between; never for a model of less than the step of
# weights, nor where the size cannot be read.
@pytest.mark.parametrize("weights, sizes, trimmed", [
    (32, [100, 120, 132, 133, 140], [0, 3]),
    (98, [100, 80, 100, 113, 150], [0, 3, 4]),
    (98, [100, 100, 100], [0]),
    (31, [100, 200, 300], []),
    (98, [None, None], []),
])
def test_free_pages_go_back_once_the_process_has_grown_by_the_step(monkeypatch, weights, sizes, trimmed):
    monkeypatch.setattr(qz, "_TRIM_GROWTH", 32 << 20)
    reads = iter([])
    calls = []

    def resident():
        return next(reads)

    monkeypatch.setattr(qz, "resident_bytes", resident)
    monkeypatch.setattr(qz, "return_free_memory", lambda: calls.append(run))
    free = qz._FreePages(weights << 20)
    for run, size in enumerate(sizes):
        size = None if size is None else size << 20
        # A hand-back reads the size again: here it gave nothing back.
        reads = iter([size, size])
        free()
    assert calls == trimmed


def test_a_calibration_batch_hands_free_pages_back_before_its_first_layer_run(tmp_path, monkeypatch):
    q, _, _ = _calibrated(tmp_path, n=3)
    calls = []
    monkeypatch.setattr(qz, "_LARGE_WEIGHTS", 1)  # the small model's weights count as large
    monkeypatch.setattr(qz, "return_free_memory", lambda: calls.append(1))
    monkeypatch.setattr(qz, "resident_bytes", lambda: 100 << 20)
    assert q._get_layer_range() == 0
    assert calls == [1]


@pytest.mark.parametrize("n, budget", [(3, None), (5, 2 * 256 * 4 * 4 * 4)])
def test_a_layer_session_is_let_go_before_the_next_one_is_made(tmp_path, monkeypatch, n, budget):
    """The session of a layer of lent weights (conv1, fc1) is gone when the
    next layer's session is made, in one batch and over several: two
    sessions of the largest weights are never held at once."""
    import weakref

    model = _heavy_net()
    dataset, _ = write_dataset(tmp_path, (1, 4, 4, 128), n)
    if budget:
        monkeypatch.setattr(qz, "_BATCH_BYTES", budget)
    q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), "normal"))
    made, alive = [], []
    real = qz.BatchedLayer

    def spy(m, ir, k, **kw):
        alive.append({name for name, ref in made if ref() is not None})
        layer = real(m, ir, k, **kw)
        made.append((m.graph.node[0].name, weakref.ref(layer)))
        return layer

    monkeypatch.setattr(qz, "BatchedLayer", spy)
    q._get_layer_range()
    assert alive[0] == set() and all(a <= {"relu1", "flat1"} for a in alive), alive
    assert len(made) == (4 if not budget else 2 + 2 * 3)


def _spied_over(monkeypatch):
    """The layer outputs (by name) whose joined runs wrote them over an
    input, in a list, once per run_samples call."""
    written = []
    real = qz.BatchedLayer.run_samples

    def run_samples(layer, feeds, on_run=None, into=True, over=None):
        runs = real(layer, feeds, on_run, into, over)
        for j, array in (over or {}).items():
            if qz.joined_base([out[j] for out in runs]) is array:
                written.append(layer.out_names[j])
        return runs

    monkeypatch.setattr(qz.BatchedLayer, "run_samples", run_samples)
    return written


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
@pytest.mark.parametrize("setup", ["one run", "runs in parts", "several batches"])
def test_element_wise_layers_of_large_models_write_over_the_inputs_they_read_last(tmp_path, monkeypatch, alg,
                                                                                   setup):
    """In a model of large weights (here: any), the Relu writes over the
    first convolution's output and the Add over the second's, which no
    later layer reads, in every batch of several samples: the table is that
    of outputs of their own to the last bit. A small model's calibration
    writes over nothing."""
    if setup == "several batches":
        monkeypatch.setattr(qz, "_BATCH_BYTES", 2 * 4 * 8 * 8 * 4)  # two samples of c1 a batch
    _, writes = _tables_without_and_with_writes(tmp_path, monkeypatch, None, 1 if setup == "runs in parts" else None,
                                                alg, n=5)
    batches = 2 if setup == "several batches" else 1  # the batch of one sample runs it on its own
    passes = 2 if alg == "kl_divergence" and setup == "several batches" else 1
    assert [sorted(w) for w in writes] == [[], sorted(["r1", "y"] * batches * passes)]


def _on_c1(monkeypatch, take):
    """Hands the arrays of c1 that the fold of min/max gets to ``take``
    before the fold runs."""
    real = Quantizer._update_quant_tab

    def keeping(self, quant_tab, name, tensor):
        if name == "c1":
            take(tensor)
        return real(self, quant_tab, name, tensor)

    monkeypatch.setattr(Quantizer, "_update_quant_tab", keeping)


@pytest.mark.parametrize("keep", [lambda a: a, lambda a: a[...]], ids=["the arrays", "views of them"])
def test_an_input_held_elsewhere_is_not_written_over(tmp_path, monkeypatch, keep):
    """Where something still holds a layer output's arrays after the layer
    (a fold that keeps the list it was given, or views of its arrays, which
    hold only the joined array under them), the element-wise layer that
    reads it last leaves it alone: the kept arrays keep their values."""
    monkeypatch.setattr(qz, "_LARGE_WEIGHTS", 0)
    written = _spied_over(monkeypatch)
    kept = []
    _on_c1(monkeypatch, lambda tensor: kept.extend((keep(a), a.tobytes()) for a in tensor))
    q, _, _ = _calibrated(tmp_path, n=4)
    q._get_layer_range()
    assert len(kept) == 4 and all(a.tobytes() == values for a, values in kept)
    assert written == ["y"]


def test_an_interpreter_that_counts_otherwise_writes_over_nothing(tmp_path, monkeypatch):
    """Where ``sys.getrefcount`` gives an array held by a local name one
    reference less than CPython 3.11 (an interpreter that lends a call the
    name's reference), a view kept of one of a layer output's arrays would
    go unseen: the calibration writes over nothing, and the view keeps its
    values."""
    import types

    real = sys.getrefcount

    def lent(o):
        # Through this function the count has one more: its own argument.
        return real(o) - (2 if isinstance(o, np.ndarray) and not isinstance(o.base, np.ndarray) else 1)

    monkeypatch.setattr(qz, "sys", types.SimpleNamespace(**dict(vars(sys), getrefcount=lent)))
    monkeypatch.setattr(qz, "_COUNTS_HOLD", None)
    monkeypatch.setattr(qz, "_LARGE_WEIGHTS", 0)
    written = _spied_over(monkeypatch)
    kept = []
    _on_c1(monkeypatch, lambda tensor: kept.append((tensor[0][...], tensor[0].tobytes())))
    q, _, _ = _calibrated(tmp_path, n=4)
    q._get_layer_range()
    assert len(kept) == 1 and kept[0][0].tobytes() == kept[0][1]
    assert written == []


def _small_cnn(name, nodes, outputs, seed):
    """A model of input x [1, 3, 8, 8], a 4-channel 3x3 weight w1 and
    ``nodes``, whose ``outputs`` are [1, 4, 8, 8], shapes inferred."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    w1 = nh.from_array((np.random.default_rng(seed).standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w1")
    graph = h.make_graph(nodes, name, [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info(o, T.FLOAT, [1, 4, 8, 8]) for o in outputs], [w1])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _fanned_cnn():
    """x -> Conv c1 -> Relu r1 -> Neg n1; a1 = Add(c1, n1); y = Add(r1, a1);
    r1 is a model output too. Relu and Neg read tensors that a later layer
    reads again; a1 is the last reader of c1."""
    from onnx import helper as h

    return _small_cnn("fan", [
        h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        h.make_node("Neg", ["r1"], ["n1"], name="neg1"),
        h.make_node("Add", ["c1", "n1"], ["a1"], name="add1"),
        h.make_node("Add", ["r1", "a1"], ["y"], name="add2"),
    ], ["r1", "y"], 3)


def _chain_cnn():
    """x -> Conv c1 -> Relu r1 -> Neg n1 -> Abs y: each element-wise layer
    reads its input last."""
    from onnx import helper as h

    return _small_cnn("chain", [
        h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        h.make_node("Neg", ["r1"], ["n1"], name="neg1"),
        h.make_node("Abs", ["n1"], ["y"], name="abs1"),
    ], ["y"], 4)


def _tables_without_and_with_writes(tmp_path, monkeypatch, model, budget, alg="normal", n=4):
    """Calibrates ``model`` (None: ``_calibrated``'s own) over ``n``
    samples with ``alg`` and writing over inputs off and on (``_RUN_BYTES``
    set to ``budget`` when given): checks that both give the same table to
    the last bit and returns its names and what each run wrote over."""
    if budget:
        monkeypatch.setattr(qz, "_RUN_BYTES", budget)
    tables, writes = [], []
    for large in (1 << 62, 0):
        monkeypatch.setattr(qz, "_LARGE_WEIGHTS", large)
        written = _spied_over(monkeypatch)
        q, _, _ = _calibrated(tmp_path, alg, n=n, model=model)
        q._get_layer_range()
        tables.append(q.quant_tab)
        writes.append(list(written))  # a later spy wraps this one and adds to its list
    off, on = tables
    assert list(on) == list(off)
    for name, entry in off.items():
        assert on[name]["min"] == entry["min"] and on[name]["max"] == entry["max"], name
    return list(off), writes


@pytest.mark.parametrize("budget", [None, 1], ids=["one run", "runs in parts"])
def test_inputs_that_later_layers_read_are_not_written_over(tmp_path, monkeypatch, budget):
    """Relu and Neg read tensors that a later layer reads again (c1; r1, a
    model output as well): they write over nothing, and only the Add that
    reads c1 last writes over it. The table is that of outputs of their own
    to the last bit."""
    names, writes = _tables_without_and_with_writes(tmp_path, monkeypatch, _fanned_cnn(), budget)
    assert names == ["x", "c1", "r1", "n1", "a1", "y"]
    assert writes == [[], ["a1"]]


@pytest.mark.parametrize("budget", [None, 1], ids=["one run", "runs in parts"])
def test_a_chain_of_element_wise_layers_writes_over_one_array(tmp_path, monkeypatch, budget):
    """Relu, Neg and Abs one after the other: each writes over the array
    that the one before wrote its output into (the convolution's), with the
    table of outputs of their own to the last bit."""
    _, writes = _tables_without_and_with_writes(tmp_path, monkeypatch, _chain_cnn(), budget)
    assert writes == [[], ["r1", "n1", "y"]]


def test_a_layer_that_moves_data_reads_its_large_table_where_it_stands(tmp_path, monkeypatch):
    """A Gather from a large constant table (an embedding) gets the table
    fed to its runtime session, not copied into it as a weight, and the table
    of ranges is the one of the session that takes it as a weight."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    from qelv.api import session

    table = nh.from_array(np.random.default_rng(3).standard_normal((4096, 96)).astype(np.float32), "table")
    nodes = [h.make_node("Cast", ["x"], ["ids"], to=T.INT64, name="ids"),
             h.make_node("Gather", ["table", "ids"], ["e"], name="embed"),
             h.make_node("Relu", ["e"], ["y"], name="relu")]
    graph = h.make_graph(nodes, "embed", [h.make_tensor_value_info("x", T.FLOAT, [1, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 8, 96])], [table])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    model = onnx.shape_inference.infer_shapes(model)
    dataset, _ = write_dataset(tmp_path, (1, 8), 3, scale=900.0)
    tables, fed = [], []
    real = session.runtime_session
    for moving in (frozenset(), session._MOVING_OPS):
        monkeypatch.setattr(session, "_MOVING_OPS", moving)
        made = []
        monkeypatch.setattr(session, "runtime_session", lambda *a, **k: made.append(real(*a, **k)) or made[-1])
        q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset)))
        q._get_layer_range()
        tables.append(q.quant_tab)
        fed.append(sorted(name for s in made for name in getattr(s, "_qelv_feed", {})))
    assert fed == [[], ["table"]]
    assert list(tables[1]) == list(tables[0])
    for name, entry in tables[0].items():
        assert tables[1][name]["min"] == entry["min"] and tables[1][name]["max"] == entry["max"], name


def _merging_net():
    """x [1,3,8,8] -> Conv -> BatchNormalization -> Relu -> MaxPool (pads)
    -> two Conv 1x1 -> Concat -> AveragePool -> Add (a constant) -> Mul ->
    Sum with the pool -> GlobalAveragePool -> Flatten -> Gemm -> Softmax, a
    Transpose, Unsqueeze, Reshape and LRN on a side branch that is a model
    output too: an operator of every kind that the merged min/max runs
    take."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    rng = np.random.default_rng(8)

    def const(name, shape, scale=0.3):
        return nh.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    inits = [const("w1", (8, 3, 3, 3)), const("b1", (8,)), const("g", (8,)), const("be", (8,)), const("mu", (8,)),
             nh.from_array((rng.uniform(0.5, 1.5, 8)).astype(np.float32), "var"), const("wa", (4, 8, 1, 1)),
             const("wb", (4, 8, 1, 1)), const("k", (1, 8, 1, 1)), const("m", (1, 8, 1, 1)), const("wf", (10, 8)),
             const("bf", (10,)), nh.from_array(np.array([1, 8, 16], np.int64), "shape")]
    nodes = [h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
             h.make_node("BatchNormalization", ["c1", "g", "be", "mu", "var"], ["n1"]),
             h.make_node("Relu", ["n1"], ["r1"]),
             h.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
             h.make_node("Conv", ["p1", "wa"], ["ca"]),
             h.make_node("Conv", ["p1", "wb"], ["cb"]),
             h.make_node("Concat", ["ca", "cb"], ["cat"], axis=1),
             h.make_node("AveragePool", ["cat"], ["ap"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             h.make_node("Add", ["ap", "k"], ["ad"]),
             h.make_node("Mul", ["ad", "m"], ["mu1"]),
             h.make_node("Sum", ["mu1", "p1", "ap"], ["s1"]),
             h.make_node("GlobalAveragePool", ["s1"], ["gp"]),
             h.make_node("Flatten", ["gp"], ["fl"]),
             h.make_node("Gemm", ["fl", "wf", "bf"], ["fc"], transB=1),
             h.make_node("Softmax", ["fc"], ["y"], axis=1),
             h.make_node("Transpose", ["s1"], ["tr"], perm=[0, 1, 3, 2]),
             h.make_node("LRN", ["tr"], ["lr"], size=3),
             h.make_node("Reshape", ["lr", "shape"], ["rs"]),
             h.make_node("Unsqueeze", ["rs"], ["side"], axes=[0])]
    graph = h.make_graph(nodes, "merging", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 10]),
                          h.make_tensor_value_info("side", T.FLOAT, [1, 1, 8, 16])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _blocked_net():
    """x [1,64,7,7] -> Conv 1x1 to 128 channels -> Relu -> Conv 3x3 to 32 ->
    Concat with x -> BatchNormalization -> Relu -> GlobalAveragePool: a
    dense block's end, whose convolutions the runtime computes in its
    blocked layout; a pool in the same session as they would read that
    layout and sum in another order than its layer's session."""
    from onnx import TensorProto as T
    from onnx import helper as h
    from onnx import numpy_helper as nh

    rng = np.random.default_rng(1)
    inits = [nh.from_array((rng.standard_normal(shape) * 0.1).astype(np.float32), name)
             for name, shape in (("w1", (128, 64, 1, 1)), ("w2", (32, 128, 3, 3)))]
    inits += [nh.from_array(rng.uniform(0.5, 1.5, 96).astype(np.float32), name) for name in ("g", "be", "mu", "var")]
    nodes = [h.make_node("Conv", ["x", "w1"], ["c1"]), h.make_node("Relu", ["c1"], ["r1"]),
             h.make_node("Conv", ["r1", "w2"], ["c2"], pads=[1, 1, 1, 1]),
             h.make_node("Concat", ["x", "c2"], ["cat"], axis=1),
             h.make_node("BatchNormalization", ["cat", "g", "be", "mu", "var"], ["n"]),
             h.make_node("Relu", ["n"], ["r2"]), h.make_node("GlobalAveragePool", ["r2"], ["y"])]
    graph = h.make_graph(nodes, "blocked", [h.make_tensor_value_info("x", T.FLOAT, [1, 64, 7, 7])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 96, 1, 1])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


@pytest.mark.parametrize("net, shape", [(_merging_net, (1, 8, 8, 3)), (_heavy_net, (1, 4, 4, 128)),
                                        (_blocked_net, (1, 7, 7, 64))],
                         ids=["every kind", "lent weights", "blocked layout"])
@pytest.mark.parametrize("unit_bytes", [None, 1], ids=["one session", "a session a layer"])
@pytest.mark.parametrize("nan", [False, True], ids=["finite", "a NaN in one sample"])
def test_merged_min_max_runs_give_the_table_of_the_layer_walk(tmp_path, monkeypatch, net, shape, unit_bytes, nan):
    """On one thread the min/max calibration runs consecutive layers as one
    ONNX Runtime session a sample at a time (no layer session is made), and
    the table is the layer walk's, entry by entry, in its order, to the last
    bit."""
    model = net()
    dataset, _ = write_dataset(tmp_path, shape, 5)
    if nan:
        sample = np.load(tmp_path / "s3.npy")
        sample.flat[7] = np.nan
        np.save(tmp_path / "s3.npy", sample)
    monkeypatch.setenv("QELV_THREADS", "1")
    q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), "normal"))
    q._get_layer_range()
    walked = q.quant_tab
    monkeypatch.setattr(Quantizer, "_merged_extremes", _MERGED)
    if unit_bytes:
        monkeypatch.setattr(qz, "_UNIT_BYTES", unit_bytes)
    made = []
    monkeypatch.setattr(qz, "BatchedLayer", lambda *a, **k: made.append(a))
    q = Quantizer(graph_ir(model), quant_param(inputs_meta(model, dataset), "normal"))
    q._get_layer_range()
    assert not made
    assert list(q.quant_tab) == list(walked)
    for name, entry in walked.items():
        assert repr(q.quant_tab[name]) == repr(entry), name
    assert any(np.isnan(e["min"][0]) for e in walked.values()) is nan


def test_merged_runs_leave_a_failing_or_unmerged_model_to_the_layer_walk(tmp_path, monkeypatch):
    """A layer that does not merge (Neg), a process of two threads, or a
    merged run that fails: the layer walk calibrates, and nothing the merged
    runs saw reaches the table twice."""
    from qelv.api import session

    monkeypatch.setattr(Quantizer, "_merged_extremes", _MERGED)
    walked = []
    real = qz.BatchedLayer

    def spy(*a, **k):
        walked.append(1)
        return real(*a, **k)

    monkeypatch.setattr(qz, "BatchedLayer", spy)
    for model, threads, fail in ((_chain_cnn(), "1", False), (small_cnn(), "2", False), (small_cnn(), "1", True)):
        monkeypatch.setenv("QELV_THREADS", threads)
        if fail:
            made = session.runtime_session
            calls = []

            def failing(*a, **k):
                # The merged session's fails; the layer walk's are made.
                calls.append(1)
                if len(calls) == 1:
                    raise RuntimeError("no session")
                return made(*a, **k)
            monkeypatch.setattr(session, "runtime_session", failing)
        walked.clear()
        q, _, _ = _calibrated(tmp_path, n=3, model=model)
        q._get_layer_range()
        assert walked, (threads, fail)
        assert all(len(e["min"]) == 1 for e in q.quant_tab.values())


@pytest.mark.parametrize("alg", ["normal", "kl_divergence"])
def test_the_table_is_the_same_on_one_thread_and_on_three(tmp_path, monkeypatch, alg):
    """The calibration's results do not hang on the cores the process may
    use: on one thread the min/max calibration runs merged sessions of one
    sample at a time, on three the layers' joined runs of every sample on a
    pool of three threads; the tables are the same to the last bit."""
    monkeypatch.setattr(Quantizer, "_merged_extremes", _MERGED)
    model = _wide_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 48, 48, 3), 12)
    meta = inputs_meta(model, dataset)
    tables = []
    for threads in ("1", "3"):
        monkeypatch.setenv("QELV_THREADS", threads)
        q = Quantizer(graph_ir(model), quant_param(meta, alg))
        q._get_layer_range()
        tables.append(q.quant_tab)
    assert tables[0] == tables[1]
