"""Joined runs of layer models: which operators may run several samples in
one call, and that a joined run gives each sample what its own run gives
(ONNX Runtime on the layer model, one sample at a time, is the reference)."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from qelv.api import layer_batch as lb
from conftest import ort_session

RNG = np.random.default_rng(7)


def _f(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def _layer(nodes, inputs, consts=(), opset=13):
    """A layer model of batch one: ``inputs`` name -> (shape, element type);
    the outputs declare the shapes that inference gives."""
    ins = [h.make_tensor_value_info(n, t, s) for n, (s, t) in inputs.items()]
    inits = [nh.from_array(v, n) for n, v in consts]
    ins += [h.make_tensor_value_info(i.name, i.data_type, list(i.dims)) for i in inits]
    produced = {o for n in nodes for o in n.output}
    read = {i for n in nodes for i in n.input}
    graph = h.make_graph(nodes, "layer", ins, [h.make_empty_tensor_value_info(o) for o in produced - read], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 8
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    shapes = {vi.name: vi for vi in inferred.graph.output}
    outs = [shapes[vi.name] for vi in model.graph.output]
    del model.graph.output[:]
    model.graph.output.extend(outs)
    model.graph.value_info.extend(inferred.graph.value_info)
    return model


def _x(shape):
    return {"x": (shape, T.FLOAT)}


def _ref_runs(model, feeds):
    sess = ort_session(model.SerializeToString())
    return [sess.run(None, feed) for feed in feeds]


def _feeds(model, n):
    consts = {i.name for i in model.graph.initializer}
    feeds = []
    for _ in range(n):
        feed = {}
        for vi in model.graph.input:
            if vi.name in consts:
                continue
            shape = [d.dim_value for d in vi.type.tensor_type.shape.dim]
            if vi.type.tensor_type.elem_type == T.INT64:
                feed[vi.name] = np.array([1, 4, 8], np.int64)
            elif vi.type.tensor_type.elem_type == T.STRING:
                feed[vi.name] = _f(*shape).astype(str).astype(object)
            else:
                feed[vi.name] = _f(*shape)
        feeds.append(feed)
    return feeds


SHUFFLE = np.array([1, 2, 4, 4, 4], np.int64)
CASES = [
    # name, nodes, inputs, constants, joined
    ("conv+relu", [h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]), h.make_node("Relu", ["c"], ["y"])],
     _x([1, 3, 6, 6]), [("w", _f(4, 3, 3, 3))], True),
    ("reshape to rank 5", [h.make_node("Reshape", ["x", "s"], ["y"])], _x([1, 8, 4, 4]), [("s", SHUFFLE)], True),
    ("transpose behind the batch", [h.make_node("Transpose", ["x"], ["y"], perm=[0, 2, 1, 3, 4])],
     _x([1, 2, 4, 4, 4]), [], True),
    ("transpose of the batch", [h.make_node("Transpose", ["x"], ["y"], perm=[1, 0, 2, 3])], _x([1, 2, 3, 4]), [],
     False),
    ("reshape to a computed shape", [h.make_node("Reshape", ["x", "s"], ["y"])],
     {"x": ([1, 4, 8], T.FLOAT), "s": ([3], T.INT64)}, [], False),
    ("softmax over axis 1", [h.make_node("Softmax", ["x"], ["y"], axis=1)], _x([1, 10]), [], True),
    ("softmax over axis 0", [h.make_node("Softmax", ["x"], ["y"], axis=0)], _x([1, 10]), [], False),
    ("concat over axis 1", [h.make_node("Concat", ["x", "z"], ["y"], axis=1)],
     {"x": ([1, 2, 3], T.FLOAT), "z": ([1, 4, 3], T.FLOAT)}, [], True),
    ("concat over axis 0", [h.make_node("Concat", ["x", "z"], ["y"], axis=0)],
     {"x": ([1, 2, 3], T.FLOAT), "z": ([1, 2, 3], T.FLOAT)}, [], False),
    ("concat with a constant", [h.make_node("Concat", ["x", "k"], ["y"], axis=1)], _x([1, 2, 3]),
     [("k", _f(1, 2, 3))], False),
    ("gather over axis 1", [h.make_node("Gather", ["x", "i"], ["y"], axis=1)], _x([1, 5, 3]),
     [("i", np.array([4, 0], np.int64))], True),
    ("gather over axis 0", [h.make_node("Gather", ["x", "i"], ["y"], axis=0)], _x([1, 5]),
     [("i", np.array([0], np.int64))], False),
    ("flatten from axis 1", [h.make_node("Flatten", ["x"], ["y"], axis=1)], _x([1, 2, 3, 4]), [], True),
    ("flatten from axis 2", [h.make_node("Flatten", ["x"], ["y"], axis=2)], _x([1, 2, 3, 4]), [], False),
    ("matmul by a constant", [h.make_node("MatMul", ["x", "w"], ["y"])], _x([1, 16, 8]), [("w", _f(8, 4))], True),
    ("matmul of two samples' tensors", [h.make_node("MatMul", ["x", "z"], ["y"])],
     {"x": ([1, 4, 8], T.FLOAT), "z": ([1, 8, 3], T.FLOAT)}, [], True),
    ("matmul by a rank-2 tensor", [h.make_node("MatMul", ["x", "z"], ["y"])],
     {"x": ([1, 1], T.FLOAT), "z": ([1, 3], T.FLOAT)}, [], False),
    ("add of a lower-rank tensor", [h.make_node("Add", ["x", "z"], ["y"])],
     {"x": ([1, 3, 4], T.FLOAT), "z": ([1, 4], T.FLOAT)}, [], False),
    ("gemm", [h.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1)], _x([1, 8]),
     [("w", _f(5, 8)), ("b", _f(5))], False),
    ("matmul of one row", [h.make_node("MatMul", ["x", "w"], ["y"])], _x([1, 1, 8]), [("w", _f(8, 5))], False),
    ("resize by scales", [h.make_node("Resize", ["x", "", "s"], ["y"], mode="linear")], _x([1, 2, 3, 3]),
     [("s", np.array([1, 1, 2, 2], np.float32))], True),
    ("resize to sizes", [h.make_node("Resize", ["x", "", "", "s"], ["y"])], _x([1, 2, 3, 3]),
     [("s", np.array([1, 2, 6, 6], np.int64))], False),
    ("reduce over axis 2", [h.make_node("ReduceMean", ["x"], ["y"], axes=[2], keepdims=0)], _x([1, 3, 4]), [],
     True),
    ("reduce over axis 0", [h.make_node("ReduceMean", ["x"], ["y"], axes=[0])], _x([1, 3, 4]), [], False),
    ("reduce over all axes", [h.make_node("ReduceMax", ["x"], ["y"])], _x([1, 3, 4]), [], False),
    ("split over axis 2", [h.make_node("Split", ["x"], ["y", "z"], axis=2)], _x([1, 4, 6]), [], True),
    ("slice of axes 0 and 1", [h.make_node("Slice", ["x", "a", "b", "c"], ["y"])], _x([1, 6, 3]),
     [("a", np.array([0, 1], np.int64)), ("b", np.array([2 ** 62, 5], np.int64)), ("c", np.array([0, 1], np.int64))],
     True),
    ("slice of the first sample", [h.make_node("Slice", ["x", "a", "b", "c"], ["y"])], _x([1, 6, 3]),
     [("a", np.array([0], np.int64)), ("b", np.array([1], np.int64)), ("c", np.array([0], np.int64))], False),
    ("slice past the first sample", [h.make_node("Slice", ["x", "a", "b", "c"], ["y"])], _x([1, 6, 3]),
     [("a", np.array([1], np.int64)), ("b", np.array([2], np.int64)), ("c", np.array([0], np.int64))], False),
    ("unsqueeze behind the batch", [h.make_node("Unsqueeze", ["x", "a"], ["y"])], _x([1, 3]),
     [("a", np.array([2], np.int64))], True),
    ("unsqueeze in front", [h.make_node("Unsqueeze", ["x", "a"], ["y"])], _x([1, 3]),
     [("a", np.array([0], np.int64))], False),
    ("lp normalisation over axis 0", [h.make_node("LpNormalization", ["x"], ["y"], axis=0)], _x([1, 4]), [], False),
    ("layer norm", [h.make_node("LayerNormalization", ["x", "g", "b"], ["y"], axis=-1)], _x([1, 4, 6]),
     [("g", _f(6)), ("b", _f(6))], True),
    # Outputs of other types than float32, texts among them.
    ("cast to float16", [h.make_node("Cast", ["x"], ["y"], to=T.FLOAT16)], _x([1, 2, 3]), [], True),
    ("cast to text", [h.make_node("Cast", ["x"], ["y"], to=T.STRING)], _x([1, 2, 3]), [], True),
    ("cast of texts", [h.make_node("Cast", ["x"], ["y"], to=T.FLOAT)], {"x": ([1, 2, 3], T.STRING)}, [], True),
]


@pytest.mark.parametrize("name, nodes, inputs, consts, joined", CASES, ids=[c[0] for c in CASES])
def test_joined_runs_give_every_sample_its_own_result(name, nodes, inputs, consts, joined, monkeypatch):
    opset = 17 if name == "layer norm" else 13
    model = _layer(nodes, inputs, consts, opset)
    assert (lb.layer_batch(model) is not None) == joined
    feeds = _feeds(model, 5)
    want = _ref_runs(model, feeds)
    # Several joined runs as well: the budget takes two samples per run.
    monkeypatch.setattr(lb, "BATCH_BYTES", 2 * max(v.nbytes for v in feeds[0].values()))
    for n_samples in (5, 1):
        layer = lb.BatchedLayer(model, None, n_samples)
        got = layer.run_samples(feeds)
        assert [d.name for d in layer.get_outputs()] == [vi.name for vi in model.graph.output]
        for g, w in zip(got, want):
            for a, b in zip(g, w):
                assert a.shape == b.shape and np.array_equal(a, b), name


def _lstm(const_states):
    """An LSTM layer (hidden 6) over 4 steps of 3 features, its initial states
    constants or inputs."""
    x_shape = [4, 1, 3]
    state = [1, 1, 6]
    inputs = {"x": (x_shape, T.FLOAT)}
    consts = [("w", _f(1, 24, 3)), ("r", _f(1, 24, 6))]
    if const_states:
        consts += [("h0", _f(*state)), ("c0", _f(*state))]
    else:
        inputs.update({"h0": (state, T.FLOAT), "c0": (state, T.FLOAT)})
    node = h.make_node("LSTM", ["x", "w", "r", "", "", "h0", "c0"], ["y", "yh", "yc"], hidden_size=6)
    return _layer([node], inputs, consts, 14)


@pytest.mark.parametrize("const_states", [True, False])
def test_recurrent_layers_join_along_their_batch_axis(const_states):
    """The batch of a sequence-first LSTM is axis 1 of the input and the
    states and axis 2 of the sequence output; constant initial states are
    repeated for every sample. The runtime sums a batch of rows in another
    order than one row, so an exact layer keeps its runs per sample."""
    model = _lstm(const_states)
    assert lb.layer_batch(model) is None
    axes = lb.layer_batch(model, exact=False)
    assert axes["x"] == 1 and axes["y"] == 2 and axes["yh"] == 1
    if const_states:
        assert axes["h0"] == ("tile", 1)
    feeds = _feeds(model, 4)
    want = _ref_runs(model, feeds)
    got = lb.BatchedLayer(model, None, 4, exact=False).run_samples(feeds)
    for g, w in zip(got, want):
        for a, b in zip(g, w):
            assert a.shape == b.shape
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


def test_stacked_samples_run_as_one_joined_call():
    """Samples stacked along axis 0 (the MMSE search's arrays) run as the
    joined feed itself; an LSTM's stacked sequences are split and joined on
    its batch axis."""
    model = _layer([h.make_node("Conv", ["x", "w"], ["y"])], _x([1, 2, 3, 3]), [("w", _f(4, 2, 1, 1))])
    layer = lb.BatchedLayer(model, None, 3)
    calls = []
    real = layer.joined
    layer.joined = lambda feed: calls.append(feed["x"].shape) or real(feed)
    x = _f(3, 2, 3, 3)
    out = layer.run_stacked({"x": x}, 3)
    assert calls == [(3, 2, 3, 3)]
    assert np.array_equal(out[0], np.concatenate([r[0] for r in _ref_runs(model, [{"x": x[k:k + 1]}
                                                                             for k in range(3)])]))
    model = _lstm(True)
    xs = _f(3 * 4, 1, 3)
    got = lb.BatchedLayer(model, None, 3, exact=False).run_stacked({"x": xs}, 3)
    want = _ref_runs(model, [{"x": xs[4 * k:4 * k + 4]} for k in range(3)])
    for j in range(3):
        np.testing.assert_allclose(got[j], np.concatenate([w[j] for w in want]), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("order", ["in order", "reversed"])
def test_runs_of_exact_layers_read_their_part_of_a_joined_array_in_place(order):
    """A layer of runs of any size (a Relu) fed consecutive parts of one
    array (the split of the layer before it) reads each run's part of that
    array without a copy; parts out of order are joined by a copy. Either
    way each sample gets its own outputs, and the runs write them into one
    array that the next layer takes whole."""
    model = _layer([h.make_node("Relu", ["x"], ["y"])], _x([1, 3, 5, 5]))
    base = _f(8, 3, 5, 5)
    pieces = np.split(base, 8)
    if order == "reversed":
        pieces = pieces[::-1]
    layer = lb.BatchedLayer(model, None, 8, run_bytes=3 * 3 * 5 * 5 * 4)
    fed = []
    real = layer._run_into
    layer._run_into = lambda feed, outs, first: fed.append(feed["x"]) or real(feed, outs, first)
    runs = layer.run_samples([{"x": p} for p in pieces])
    assert [len(x) for x in fed] == [3, 3, 2]
    assert all(np.shares_memory(x, base) == (order == "in order") for x in fed)
    for piece, out in zip(pieces, runs):
        assert out[0].tobytes() == np.maximum(piece, 0).tobytes()
    joined = lb.joined_base([out[0] for out in runs])
    assert joined is not None and joined.shape == (8, 3, 5, 5)


def test_layers_of_one_exact_operation_share_a_session_under_their_own_names():
    """Joined layers of the same exact operation on the same shapes share
    one runtime session (through the calibration's dict), each fed and
    answered under its own tensor names; layers with constants, of other
    shapes or of inexact operations keep sessions of their own."""
    def concat(a, b, out, shape=(1, 2, 3, 3)):
        return _layer([h.make_node("Concat", [a, b], [out], axis=1)], {a: (list(shape), T.FLOAT),
                                                                      b: (list(shape), T.FLOAT)})

    shared = {}
    first = lb.BatchedLayer(concat("x", "z", "y"), None, 4, shared=shared)
    second = lb.BatchedLayer(concat("q", "p", "c"), None, 4, shared=shared)
    other = lb.BatchedLayer(concat("x", "z", "y", (1, 2, 3, 4)), None, 4, shared=shared)
    elu = [lb.BatchedLayer(_layer([h.make_node("Elu", [i], [o])], _x([1, 3, 4, 4]) if i == "x" else
                                  {i: ([1, 3, 4, 4], T.FLOAT)}), None, 4, shared=shared) for i, o in (("x", "y"),
                                                                                                      ("e", "f"))]
    conv = [lb.BatchedLayer(_layer([h.make_node("Conv", ["x", "w"], ["y"])], _x([1, 2, 3, 3]),
                                   [("w", _f(4, 2, 1, 1))]), None, 4, shared=shared) for _ in range(2)]
    assert first.runtime is second.runtime and other.runtime is not first.runtime
    assert elu[0].runtime is not elu[1].runtime and conv[0].runtime is not conv[1].runtime
    feeds = [{"q": _f(1, 2, 3, 3), "p": _f(1, 2, 3, 3)} for _ in range(4)]
    for feed, out in zip(feeds, second.run_samples(feeds)):
        assert out[0].tobytes() == np.concatenate([feed["q"], feed["p"]], axis=1).tobytes()
    assert [d.name for d in second.get_outputs()] == ["c"]


SMALL_RUN_CASES = [
    # (name, nodes, inputs, consts, threads, runs in parts)
    ("relu", [h.make_node("Relu", ["x"], ["y"])], _x([1, 3, 13, 13]), [], 1, True),
    ("max pool", [h.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2])], _x([1, 64, 15, 15]),
     [], 4, True),
    ("concat", [h.make_node("Concat", ["x", "x"], ["y"], axis=1)], _x([1, 3, 13, 13]), [], 1, True),
    # Two outputs, the mask of booleans.
    ("dropout and its mask", [h.make_node("Dropout", ["x"], ["y", "m"])], _x([1, 3, 13, 13]), [], 1, True),
    # The runtime's Elu, Softplus and Sin compute the scalar tail of their
    # vector loop another way: an element's last bit follows where its run
    # ends.
    ("elu", [h.make_node("Elu", ["x"], ["y"])], _x([1, 3, 13, 13]), [], 1, False),
    ("softplus", [h.make_node("Softplus", ["x"], ["y"])], _x([1, 3, 13, 13]), [], 1, False),
    ("sin", [h.make_node("Sin", ["x"], ["y"])], _x([1, 3, 13, 13]), [], 1, False),
    # On several threads its convolution kernel follows the batch.
    ("conv of 30 channels on 4 threads", [h.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
     _x([1, 30, 13, 13]), [("w", _f(30, 30, 3, 3))], 4, False),
]


@pytest.mark.parametrize("name, nodes, inputs, consts, threads, parts", SMALL_RUN_CASES,
                         ids=[c[0] for c in SMALL_RUN_CASES])
def test_small_runs_give_the_bits_of_whole_batch_runs(name, nodes, inputs, consts, threads, parts, monkeypatch):
    """A joined layer given a small run budget (the calibration's cache-sized
    runs) takes it only where its outputs are those of a run of the whole
    batch to the last bit; the others keep whole runs."""
    monkeypatch.setenv("QELV_THREADS", str(threads))
    model = _layer(nodes, inputs, consts)
    feeds = _feeds(model, 32)
    whole = lb.BatchedLayer(model, None, 32).run_samples(feeds)
    layer = lb.BatchedLayer(model, None, 32, run_bytes=1)
    assert (layer.run_bytes is not None) == parts
    seen = []
    runs = layer.run_samples(feeds, lambda split: seen.append([[p.tobytes() for p in pieces] for pieces in split]))
    for got, want in zip(runs, whole):
        for a, b in zip(got, want):
            assert a.tobytes() == b.tobytes(), name
    if parts:
        # The runs wrote into one array per output, and each run's outputs
        # were handed over right after it, every sample once and in order.
        for j in range(len(layer.out_names)):
            joined = lb.joined_base([out[j] for out in runs])
            assert joined is not None and joined.shape[0] == 32 and joined.dtype == whole[0][j].dtype
            assert [p for split in seen for p in split[j]] == [out[j].tobytes() for out in whole]
    else:
        assert not seen  # one run took every sample


def test_outputs_of_other_shapes_than_declared_come_from_the_runtime():
    """A layer whose declared output shape is not the one the runtime
    computes still runs in parts: its first run gives up writing into the
    arrays sized from the declaration, quietly, and every run takes the
    runtime's own outputs."""
    model = _layer([h.make_node("Relu", ["x"], ["y"])], _x([1, 3, 5, 5]))
    dims = model.graph.output[0].type.tensor_type.shape.dim
    dims[3].dim_value = 4
    feeds = _feeds(model, 6)
    layer = lb.BatchedLayer(model, None, 6, run_bytes=2 * 3 * 5 * 5 * 4)
    runs = layer.run_samples(feeds)
    assert [out[0].tobytes() for out in runs] == [np.maximum(f["x"], 0).tobytes() for f in feeds]


def _two(shape_a, shape_b=None):
    return {"a": (shape_a, T.FLOAT), "b": (shape_b or shape_a, T.FLOAT)}


IN_PLACE_CASES = [
    # (name, nodes, inputs, consts, the input each output may replace)
    ("relu", [h.make_node("Relu", ["a"], ["y"])], {"a": ([1, 8, 9, 9], T.FLOAT)}, [], {0: "a"}),
    ("leaky relu", [h.make_node("LeakyRelu", ["a"], ["y"], alpha=0.3)], {"a": ([1, 8, 9, 9], T.FLOAT)}, [], {0: "a"}),
    ("clip of constant bounds", [h.make_node("Clip", ["a", "lo", "hi"], ["y"])], {"a": ([1, 8, 9, 9], T.FLOAT)},
     [("lo", np.float32(-0.5)), ("hi", np.float32(0.7))], {0: "a"}),
    ("prelu", [h.make_node("PRelu", ["a", "s"], ["y"])], {"a": ([1, 8, 9, 9], T.FLOAT)},
     [("s", _f(8, 1, 1))], {0: "a"}),
    ("sum", [h.make_node("Sum", ["a", "b"], ["y"])], _two([1, 8, 9, 9]), [], {0: "a"}),
    ("sub", [h.make_node("Sub", ["a", "b"], ["y"])], _two([1, 8, 9, 9]), [], {0: "a"}),
    ("mul by a broadcast constant", [h.make_node("Mul", ["a", "c"], ["y"])], {"a": ([1, 8, 9, 9], T.FLOAT)},
     [("c", _f(1, 8, 1, 1))], {0: "a"}),
    # The output may replace only the input of its own shape.
    ("add of a broadcast tensor", [h.make_node("Add", ["b", "a"], ["y"])], _two([1, 8, 9, 9], [1, 8, 1, 1]), [],
     {0: "a"}),
    ("max", [h.make_node("Max", ["a", "b"], ["y"])], _two([1, 8, 9, 9]), [], {0: "a"}),
    # None: the runtime sums three inputs through its output; a convolution
    # reads its neighbours; a cast changes the type.
    ("sum of three", [h.make_node("Sum", ["a", "b", "a"], ["y"])], _two([1, 8, 9, 9]), [], {}),
    ("conv", [h.make_node("Conv", ["a", "w"], ["y"], pads=[1, 1, 1, 1])], {"a": ([1, 8, 9, 9], T.FLOAT)},
     [("w", _f(8, 8, 3, 3))], {}),
    ("cast", [h.make_node("Cast", ["a"], ["y"], to=T.DOUBLE)], {"a": ([1, 8, 9, 9], T.FLOAT)}, [], {}),
]


@pytest.mark.parametrize("name, nodes, inputs, consts, over", IN_PLACE_CASES, ids=[c[0] for c in IN_PLACE_CASES])
@pytest.mark.parametrize("budget", [None, 1])
def test_element_wise_outputs_written_over_their_input_have_the_bits_of_runs_of_their_own(
        name, nodes, inputs, consts, over, budget):
    """An element-wise layer may write its output over the joined array of
    an input of the same shape, in one run and in runs of a few samples:
    each sample gets the bits of the layer's runs into arrays of its own
    (ONNX Runtime's, one sample at a time), and the output is that array."""
    model = _layer(nodes, inputs, consts)
    layer = lb.BatchedLayer(model, None, 6, run_bytes=budget)
    assert layer.over_inputs() == over
    feeds = _feeds(model, 6)
    want = _ref_runs(model, feeds)
    if not over:
        return
    name_in = over[0]
    whole = np.concatenate([f[name_in] for f in feeds])
    joined = [dict(f, **{name_in: piece}) for f, piece in zip(feeds, np.split(whole, 6))]
    runs = layer.run_samples(joined, over={0: whole})
    for got, ref in zip(runs, want):
        assert got[0].tobytes() == ref[0].tobytes()
    assert lb.joined_base([out[0] for out in runs]) is whole


def test_an_array_that_is_not_the_inputs_own_is_not_written():
    """``over`` names an array that is not the joined array of the input's
    pieces in the feeds (a copy, or an array of other samples): the run
    leaves it alone and gives outputs of its own."""
    model = _layer([h.make_node("Relu", ["a"], ["y"])], {"a": ([1, 4, 5, 5], T.FLOAT)})
    layer = lb.BatchedLayer(model, None, 3)
    whole = _f(3, 4, 5, 5)
    feeds = [{"a": p} for p in np.split(whole, 3)]
    for other in (whole.copy(), _f(3, 4, 5, 5)):
        kept = other.copy()
        runs = layer.run_samples(feeds, over={0: other})
        assert other.tobytes() == kept.tobytes()
        assert [out[0].tobytes() for out in runs] == [np.maximum(f["a"], 0).tobytes() for f in feeds]
