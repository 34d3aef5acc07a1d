"""Constant folding of the graph optimiser (``GraphRefiner.fold_constant``)."""

import copy
import functools
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper
from onnx.reference import ReferenceEvaluator

from conftest import onnx_test_cases
from qelv.api import graph_refiner
from doubles import qlog  # noqa: F401 - fixture
from refiner_models import model_of, node_named, ort_run, random_feeds, refiner_of

ort = pytest.importorskip("onnxruntime")
ort.set_default_logger_severity(4)

# Refusals in the system's words that the operator cases may meet: input
# types the generated check data does not cover, operators that need
# constant inputs, training-mode batch norm, sequences the graph IR refuses.
REFUSALS = ("Not support input data type", "need to be constant! It will cause the graph to be a dynamic graph!",
            "is in Training mode", "The Op of 'SequenceConstruct' is not supported yet")

# The expanded linear attention runs a Scan whose body reshapes by outer
# values: once those are constants (which the graph IR also lists as graph
# inputs), ONNX Runtime no longer knows the body's output shapes and refuses
# the Scan, before and after folding alike.
UNRUNNABLE = ("test_linear_attention_",)


def _value(x):
    if isinstance(x, onnx.TensorProto):
        return numpy_helper.to_array(x)
    if isinstance(x, list):
        return [_value(v) for v in x]
    return None if x is None else np.asarray(x)


def _assert_close(got, want, rtol, atol):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    if want.dtype.kind in "OSU":
        assert got.tolist() == want.tolist()
    elif want.dtype.kind in "fc":
        if want.dtype == np.float16:
            # Folded node by node, each result is rounded to half as the model
            # says; a whole-model run may keep single precision in between.
            rtol = max(rtol, 2e-3)
        np.testing.assert_allclose(got.astype(want.dtype), want, rtol=rtol, atol=atol)
    else:
        np.testing.assert_array_equal(got.astype(np.float64), want.astype(np.float64))


@functools.lru_cache(maxsize=None)
def _sweep_cases():
    """The onnx operator cases that ONNX Runtime reproduces, with their feeds
    and expected outputs. By default one case per set of operator types;
    all of them with QELV_FULL_SWEEP=1."""
    full = os.environ.get("QELV_FULL_SWEEP") == "1"
    seen = set()
    found = []
    for case in onnx_test_cases("node"):
        if not case.data_sets or case.name.startswith(UNRUNNABLE):
            continue
        key = frozenset(n.op_type for n in case.model.graph.node)
        if not full and key in seen:
            continue
        inits = {t.name for t in case.model.graph.initializer}
        names = [i.name for i in case.model.graph.input if i.name not in inits]
        ins, outs = case.data_sets[0]
        feeds = {n: _value(v) for n, v in zip(names, ins)}
        want = [_value(v) for v in outs]
        if not all(isinstance(v, np.ndarray) for v in list(feeds.values()) + want):
            continue
        try:
            got = ort_run(case.model, feeds)
            for g, w in zip(got, want):
                _assert_close(g, w, case.rtol, case.atol)
        except Exception:
            continue
        seen.add(key)
        found.append((case, names, feeds, want))
    return found


def _with_constant_inputs(model, feeds, keep):
    """The model with every graph input but those named in ``keep`` turned
    into a constant holding its feed."""
    model = copy.deepcopy(model)
    for name, value in feeds.items():
        if name not in keep:
            model.graph.initializer.append(numpy_helper.from_array(value, name))
    return model


def _fold(model):
    """(refiner after folding, None) or (None, the refusal's message)."""
    try:
        refiner = refiner_of(model)
    except ValueError as err:
        if "SequenceConstruct" in str(err):
            return None, str(err)
        raise
    try:
        refiner.fold_constant({})
    except ValueError as err:
        if any(r in str(err) for r in REFUSALS):
            return None, str(err)
        raise
    return refiner, None


def test_operator_cases_fold_to_their_expected_outputs():
    # Every input constant: the whole node folds, and each graph output is a
    # constant that holds the expected output.
    failures = []
    cases = _sweep_cases()
    assert len(cases) > 200
    for case, names, feeds, want in cases:
        try:
            refiner, refused = _fold(_with_constant_inputs(case.model, feeds, ()))
            if refused:
                continue
            ir = refiner.ir
            for name, w in zip(ir.outputs, want):
                if name not in ir.consts:
                    # Only values no constant can hold stay computed.
                    assert any(o == name and n.op_type in ("SplitToSequence",) for n in ir.node for o in n.output)
                    continue
                _assert_close(ir.get_const(name), w, case.rtol, case.atol)
        except Exception as err:
            failures.append("{}: {}: {}".format(case.name, type(err).__name__, str(err)[:300]))
    assert not failures, "\n".join(failures)


def test_operator_cases_keep_their_outputs_when_partly_folded():
    # Every input but the first constant: what depends on the first input
    # stays, everything else folds, and the model gives the expected outputs.
    failures = []
    for case, names, feeds, want in _sweep_cases():
        keep = names[:1]
        if not keep or 0 in feeds[keep[0]].shape:
            continue  # nothing to keep, or an input that loading refuses
        if len(names) == 1 and len(case.model.graph.node) == 1:
            continue  # nothing to fold
        try:
            refiner, refused = _fold(_with_constant_inputs(case.model, feeds, keep))
            if refused:
                continue
            got = ort_run(refiner.ir.model, feeds)
            assert len(got) == len(want)
            for g, w in zip(got, want):
                _assert_close(g, w, case.rtol, case.atol)
        except Exception as err:
            failures.append("{}: {}: {}".format(case.name, type(err).__name__, str(err)[:300]))
    assert not failures, "\n".join(failures)


def _folded(model, mode="runs", **kw):
    refiner = refiner_of(copy.deepcopy(model), **kw)
    refiner.fold_in_runs = mode == "runs"
    refiner.fold_constant({})
    return refiner


def shape_chain_model():
    """Shape computations and constant arithmetic around a dynamic path."""
    nodes = [
        helper.make_node("Shape", ["x"], ["s"], name="shape"),
        helper.make_node("Gather", ["s", "i0"], ["g"], name="gather", axis=0),
        helper.make_node("Unsqueeze", ["g"], ["u"], name="unsqueeze", axes=[0]),
        helper.make_node("Concat", ["u", "m1"], ["target"], name="concat", axis=0),
        helper.make_node("Reshape", ["x", "target"], ["r"], name="reshape"),
        helper.make_node("Slice", ["s", "one", "three"], ["hw"], name="slice"),
        helper.make_node("ConstantOfShape", ["hw"], ["ones"], name="cos",
                         value=numpy_helper.from_array(np.array([1.5], np.float32))),
        helper.make_node("Add", ["c1", "c2"], ["a"], name="add_c"),
        helper.make_node("Mul", ["a", "a"], ["aa"], name="square"),
        helper.make_node("Cast", ["aa"], ["aa64"], name="cast", to=T.INT64),
        helper.make_node("Range", ["zero", "aa64", "step"], ["rng"], name="range"),
        helper.make_node("Cast", ["rng"], ["rngf"], name="cast_f", to=T.FLOAT),
        helper.make_node("Add", ["x", "ones"], ["y0"], name="add_x"),
        helper.make_node("Relu", ["r"], ["y1"], name="relu"),
        helper.make_node("Mul", ["x", "rngf"], ["y2"], name="scale"),
    ]
    consts = {"i0": np.array(0), "m1": np.array([-1]), "one": np.array([1]), "three": np.array([3]),
              "c1": np.array(1.0, np.float32), "c2": np.array(1.0, np.float32), "zero": np.array(0),
              "step": np.array(1)}
    return model_of(nodes, {"x": [2, 3, 4]}, ["y0", "y1", "y2", "aa"], consts)


def test_shape_chains_and_constant_arithmetic_fold_to_reference_values(qlog):
    model = shape_chain_model()
    refiner = _folded(model)
    ir = refiner.ir
    assert [n.name for n in ir.node] == ["reshape", "add_x", "relu", "scale"]
    # Every new constant holds what the ONNX reference evaluator computes for
    # the same tensor of the original model.
    feeds = random_feeds(model)
    original = set(t.name for t in model.graph.initializer)
    created = [name for name in ir.consts if name not in original]
    assert sorted(created) == ["aa", "ones", "rngf", "target"]
    expected = ReferenceEvaluator(model).run(created, feeds)
    for name, value in zip(created, expected):
        got = ir.get_const(name)
        assert got.dtype == value.dtype
        np.testing.assert_array_equal(got, value)
    for got, want in zip(ort_run(ir.model, feeds), ort_run(model, feeds)):
        np.testing.assert_array_equal(got, want)
    assert qlog.has("fold_constant remove nodes = ['shape', 'gather', 'unsqueeze', 'concat', 'slice', 'cos', "
                    "'add_c', 'square', 'cast', 'range', 'cast_f']")
    # Every evaluated tensor has its run-time shape recorded.
    assert refiner.shapes_rt["target"] == [2] and refiner.shapes_rt["y1"] == [2, 12]
    assert refiner.shapes_rt["g"] == []


def _computed_weights_model():
    """A depthwise convolution of constant weights over a computed constant
    (50 KB), beside a live path: a run that starts at the convolution is fed
    the value it reads, and ONNX Runtime's layout transformation changes the
    bits it computes for it."""
    rng = np.random.default_rng(5)
    consts = {"c0": rng.standard_normal((1, 32, 20, 20)).astype(np.float32), "s": np.array(1.7, np.float32),
              "dw": rng.standard_normal((32, 1, 3, 3)).astype(np.float32),
              "w": rng.standard_normal((64, 32, 3, 3)).astype(np.float32)}
    nodes = [helper.make_node("Mul", ["c0", "s"], ["c"], name="scale"),
             helper.make_node("Conv", ["c", "dw"], ["k"], name="dw_conv", group=32, pads=[1, 1, 1, 1]),
             helper.make_node("Add", ["x", "k"], ["a"], name="add"),
             helper.make_node("Conv", ["a", "w"], ["y"], name="live_conv", pads=[1, 1, 1, 1])]
    return model_of(nodes, {"x": [1, 32, 20, 20]}, ["y"], consts)


def test_evaluation_in_runs_gives_what_one_session_per_node_gives(monkeypatch):
    light = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
    models = [shape_chain_model(), _computed_weights_model(), onnx.load(os.path.join(light, "light_squeezenet.onnx"))]
    # Folded once, SqueezeNet's weights are constants that the folding reads.
    models.append(_folded(models[2]).ir.model)
    for model in models:
        runs, nodes = _folded(model, "runs"), _folded(model, "nodes")
        with monkeypatch.context() as m:
            # Runs that read at most 1 MiB of weights each (SqueezeNet's 5 MB
            # of constants take several) and hold about 64 KiB of outputs (a
            # node or two), and one-node models that hold every weight.
            m.setattr(graph_refiner, "_RUN_WEIGHT_BYTES", 1 << 20)
            m.setattr(graph_refiner, "_RUN_BYTES", 1 << 16)
            sessions = []
            real = graph_refiner.runtime_session
            m.setattr(graph_refiner, "runtime_session", lambda *a, **k: sessions.append(a) or real(*a, **k))
            short_runs = _folded(model, "runs")
            assert len(sessions) > (5 if model is models[3] else 0)
            m.setattr(graph_refiner, "_LATE_BYTES", 1 << 62)
            whole_nodes = _folded(model, "nodes")
        for other in (nodes, short_runs, whole_nodes):
            assert runs.ir.model.SerializeToString() == other.ir.model.SerializeToString()
            assert runs.shapes_rt == other.shapes_rt
            assert runs.inputs_meta == other.inputs_meta


def _weights_model(kept):
    """A run over a large weight that a live convolution reads (``big``,
    1.2 MB) beside a value that becomes a constant: a 1.2 MB weight made by
    ConstantOfShape ("moves"), or a depthwise convolution of two constants
    ("arithmetic"), whose bits ONNX Runtime's layout transformation changes
    when the runtime computes it as it runs instead of folding it."""
    rng = np.random.default_rng(5)
    consts = {"big": rng.standard_normal((128, 32, 3, 3)).astype(np.float32) * 4,
              "c0": rng.standard_normal((1, 32, 20, 20)).astype(np.float32),
              "dw": rng.standard_normal((32, 1, 3, 3)).astype(np.float32),
              "shape": np.array([1, 32, 96, 100])}
    nodes = [helper.make_node("Conv", ["x", "big"], ["y0"], name="live_conv", pads=[1, 1, 1, 1])]
    if kept == "moves":
        nodes.append(helper.make_node("ConstantOfShape", ["shape"], ["k"], name="gen",
                                      value=numpy_helper.from_array(np.array([0.25], np.float32))))
        nodes.append(helper.make_node("Reshape", ["x", "shape"], ["xr"], name="wide"))
        nodes.append(helper.make_node("Mul", ["xr", "k"], ["y1"], name="scale"))
        x = [1, 32, 96, 100]
    else:
        nodes.append(helper.make_node("Conv", ["c0", "dw"], ["k"], name="dw_conv", group=32, pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Add", ["x", "k"], ["y1"], name="add"))
        x = [1, 32, 20, 20]
    return model_of(nodes, {"x": x}, ["y0", "y1"], consts)


@pytest.mark.parametrize("kept", ["moves", "arithmetic"])
def test_runs_over_large_weights_keep_the_values_the_runtime_folds(monkeypatch, kept):
    # Runs whose kept values only generate or move data read their large
    # constants where they stand (inputs of the run, not the runtime's own
    # copies); other runs keep them constants the runtime folds. Either way
    # a value that becomes a constant has the bits ONNX Runtime's own
    # session folds for it, and the weights the run reads stay as they were.
    model = _weights_model(kept)
    sessions = []
    real = graph_refiner.runtime_session
    monkeypatch.setattr(graph_refiner, "runtime_session", lambda *a, **k: sessions.append(k) or real(*a, **k))
    ir = _folded(model).ir
    assert [s.get("fed") for s in sessions] == [kept == "moves"]
    assert "k" in ir.consts and not any(n.name in ("gen", "dw_conv") for n in ir.node)
    with_k = copy.deepcopy(model)
    with_k.graph.output.add().name = "k"
    feeds = random_feeds(model)
    want = ort_run(with_k, feeds)
    np.testing.assert_array_equal(ir.get_const("k").view(np.uint32), want[2].view(np.uint32))
    original = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    np.testing.assert_array_equal(ir.get_const("big").view(np.uint32), original["big"].view(np.uint32))
    for got, w in zip(ort_run(ir.model, feeds), want):
        np.testing.assert_allclose(got, w, rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("name", ["squeezenet", "inception_v1", "shufflenet"])
def test_light_models_keep_their_expected_outputs(name):
    # Their weights are made by ConstantOfShape nodes, which all fold; the
    # expected outputs belong to the input arange(n) / n.
    light = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
    model = onnx.load(os.path.join(light, "light_{}.onnx".format(name)))
    expected = numpy_helper.to_array(onnx.load_tensor(os.path.join(light, "light_{}_output_0.pb".format(name))))
    refiner = _folded(model)
    ir = refiner.ir
    assert not any(n.op_type == "ConstantOfShape" for n in ir.node)
    x = ir.inputs[0]
    shape = ir.get_shape(x)
    n = int(np.prod(shape))
    got = ort_run(ir.model, {x: (np.arange(n).reshape(shape) / n).astype(np.float32)})[0]
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-5)


def test_fed_runs_in_pieces_fold_the_model_a_whole_run_folds(monkeypatch):
    # SqueezeNet's weights come from ConstantOfShape nodes beside live
    # convolutions: its runs are fed. Cut into pieces of one node each, the
    # walk still runs every piece and folds the same model, byte for byte.
    light = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
    model = onnx.load(os.path.join(light, "light_squeezenet.onnx"))
    sessions = []
    real = graph_refiner.runtime_session
    monkeypatch.setattr(graph_refiner, "runtime_session", lambda *a, **k: sessions.append(k) or real(*a, **k))
    for name in ("_PIECE_BYTES", "_PIECE_WEIGHT_BYTES"):
        monkeypatch.setattr(graph_refiner, name, 1 << 40)
    whole = _folded(model).ir.model.SerializeToString()
    whole_sessions = len(sessions)
    for name in ("_PIECE_BYTES", "_PIECE_WEIGHT_BYTES"):
        monkeypatch.setattr(graph_refiner, name, 1)
    del sessions[:]
    assert _folded(model).ir.model.SerializeToString() == whole
    assert all(s.get("fed") for s in sessions) and len(sessions) > 10 * whole_sessions


def test_random_operators_are_never_folded():
    nodes = [helper.make_node("RandomNormal", [], ["noise"], name="noise", shape=[2, 3], seed=1.0),
             helper.make_node("Add", ["noise", "c"], ["a"], name="add"),
             helper.make_node("Shape", ["a"], ["s"], name="shape"),
             helper.make_node("Reshape", ["a", "s"], ["y"], name="reshape")]
    refiner = _folded(model_of(nodes, {}, ["y"], {"c": np.ones((2, 3), np.float32)}))
    ir = refiner.ir
    assert [n.name for n in ir.node] == ["noise", "add", "reshape"]
    assert ir.get_const("s").tolist() == [2, 3]


def if_model(cond, then_reads="x", cond_node=None):
    then = helper.make_graph([helper.make_node("Add", [then_reads, "c"], ["t_out"], name="then_add")], "then", [],
                             [helper.make_tensor_value_info("t_out", T.FLOAT, [2])])
    other = helper.make_graph([helper.make_node("Neg", ["x"], ["e_out"], name="else_neg")], "else", [],
                              [helper.make_tensor_value_info("e_out", T.FLOAT, [2])])
    nodes = list(cond_node or []) + [helper.make_node("If", [cond], ["y"], name="if", then_branch=then,
                                                      else_branch=other),
                                     helper.make_node("Relu", ["y"], ["z"], name="relu")]
    consts = {"c": np.array([1.0, -5.0], np.float32), "flag": np.array([True]), "k": np.array([3.0], np.float32),
              "k0": np.array([1.0], np.float32)}
    return model_of(nodes, {"x": [2]}, ["z"], consts)


@pytest.mark.parametrize("build, left", [
    # A constant condition: the If gives way to the nodes of its branch.
    (lambda: if_model("flag"), ["then_add", "relu"]),
    # A condition that folding computes: the If stays once (its branch reads
    # the input), its condition becomes a constant, and a second walk puts
    # the branch in its place.
    (lambda: if_model("gt", cond_node=[helper.make_node("Greater", ["k", "k0"], ["gt"], name="gt")]), None),
    # A branch that reads only constants: the If folds to its value.
    (lambda: if_model("flag", then_reads="k"), []),
])
def test_if_nodes_with_a_known_condition(build, left, qlog):
    model = build()
    feeds = {"x": np.array([0.5, 2.0], np.float32)}
    refiner = _folded(model)
    ir = refiner.ir
    if left is not None:
        assert [n.name for n in ir.node] == left
    assert not any(n.op_type == "If" for n in ir.node)
    if ir.outputs:
        np.testing.assert_array_equal(ort_run(ir.model, feeds)[0], ort_run(model, feeds)[0])
    else:
        np.testing.assert_array_equal(ir.get_const("z"), ort_run(model, feeds)[0])


def test_optimiser_passes_after_a_folded_if_keep_loop_bodies():
    # The If folds while the branch it drops reads a computed value, so the
    # optimiser passes run after the walk; the Loop's body keeps its Constant.
    then = helper.make_graph([helper.make_node("Add", ["g", "one"], ["t"])], "then", [],
                             [helper.make_tensor_value_info("t", T.INT64, None)])
    other = helper.make_graph([helper.make_node("Sub", ["g", "one"], ["e"])], "else", [],
                              [helper.make_tensor_value_info("e", T.INT64, None)])
    body = helper.make_graph(
        [helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(np.array(0.5, np.float32))),
         helper.make_node("Add", ["v_in", "k"], ["v_out"]), helper.make_node("Identity", ["c_in"], ["c_out"])],
        "body", [helper.make_tensor_value_info("i", T.INT64, []), helper.make_tensor_value_info("c_in", T.BOOL, []),
                 helper.make_tensor_value_info("v_in", T.FLOAT, [2, 3])],
        [helper.make_tensor_value_info("c_out", T.BOOL, []), helper.make_tensor_value_info("v_out", T.FLOAT, [2, 3])])
    nodes = [helper.make_node("Shape", ["x"], ["s"], name="shape"),
             helper.make_node("Gather", ["s", "zero"], ["g"], name="gather", axis=0),
             helper.make_node("Equal", ["g", "two"], ["c"], name="eq"),
             helper.make_node("If", ["c"], ["y"], name="if", then_branch=then, else_branch=other),
             helper.make_node("Cast", ["y"], ["yf"], name="cast", to=T.FLOAT),
             helper.make_node("Mul", ["x", "yf"], ["z"], name="mul"),
             helper.make_node("Loop", ["trip", "true", "z"], ["w"], name="loop", body=body)]
    consts = {"zero": np.array(0), "two": np.array(2), "one": np.array(1), "trip": np.array(3),
              "true": np.array(True)}
    model = model_of(nodes, {"x": [2, 3]}, [helper.make_tensor_value_info("w", T.FLOAT, [2, 3])], consts)
    feeds = random_feeds(model)
    refiner = _folded(model)
    assert [n.name for n in refiner.ir.node] == ["mul", "loop"]
    np.testing.assert_allclose(ort_run(refiner.ir.model, feeds)[0], ort_run(model, feeds)[0], rtol=1e-6)


def test_folded_dequantize_parameters_go_to_the_qat_record():
    def model(scale, zp, opset=13):
        nodes = [helper.make_node("DequantizeLinear", ["wq", "s", "zp"], ["w"], name="dq", axis=0),
                 helper.make_node("Conv", ["x", "w"], ["y"], name="conv")]
        low = np.iinfo(zp.dtype).min // 16
        consts = {"wq": np.arange(low, low + 16).astype(zp.dtype).reshape(4, 1, 2, 2), "s": scale, "zp": zp}
        return model_of(nodes, {"x": [1, 1, 3, 3]}, ["y"], consts, opset=opset)

    scale = np.array([0.5, 0.25, 0.125, 1.0], np.float32)
    qat_inf = {}
    refiner = refiner_of(model(scale, np.zeros(4, np.int8)))
    refiner.fold_constant(qat_inf)
    assert qat_inf == {"w": {"dtype": "int8", "scale": scale.tolist(), "zero_point": [0, 0, 0, 0]}}
    assert list(qat_inf["w"]) == ["dtype", "scale", "zero_point"]
    np.testing.assert_array_equal(refiner.ir.get_const("w")[1], np.arange(-4, 0).reshape(1, 2, 2) * 0.25)
    # Scalars give one-entry lists; a record already there is kept.
    qat_inf = {}
    refiner_of(model(np.array(0.5, np.float32), np.array(3, np.uint8))).fold_constant(qat_inf)
    assert qat_inf["w"] == {"dtype": "uint8", "scale": [0.5], "zero_point": [3]}
    qat_inf = {"w": {"mine": 1}}
    refiner_of(model(np.array(0.5, np.float32), np.array(3, np.uint8))).fold_constant(qat_inf)
    assert qat_inf == {"w": {"mine": 1}}
    with pytest.raises(ValueError, match=r"Current not support DeQuantize dtype int16!"):
        refiner_of(model(scale, np.zeros(4, np.int16), opset=21)).fold_constant({})


def test_refusals_of_nodes_that_stay():
    reshape = model_of([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                        helper.make_node("Shape", ["r"], ["s0"], name="shape"),
                        helper.make_node("Add", ["s0", "n"], ["s"], name="add"),
                        helper.make_node("Reshape", ["x", "s"], ["y"], name="reshape")],
                       {"x": [2, 3], "n": ([2], T.INT64)}, ["y"])
    with pytest.raises(ValueError, match=r"The input 1 of Reshape\('reshape'\) need to be constant!"):
        refiner_of(reshape).fold_constant({})
    bn = model_of([helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y", "rm", "rv"], name="bn",
                                    training_mode=1)],
                  {"x": [1, 2, 2, 2]}, ["y"], {k: np.ones(2, np.float32) for k in ("s", "b", "m", "v")}, opset=15)
    with pytest.raises(ValueError, match=r"The 'bn' of type BatchNormalization is in Training mode"):
        refiner_of(bn).fold_constant({})


def test_a_run_that_fails_reports_the_failing_node_as_a_session_per_node_would():
    nodes = [helper.make_node("ConstantOfShape", ["shp"], ["w"], name="weights"),
             helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Gather", ["r", "idx"], ["y"], name="gather")]
    model = model_of(nodes, {"x": [3]}, ["y"], {"shp": np.array([2]), "idx": np.array([7])})
    errors = []
    for mode in ("runs", "nodes"):
        with pytest.raises(Exception) as info:
            _folded(model, mode)
        errors.append((type(info.value), "gather" in str(info.value)))
    assert errors[0] == errors[1] and errors[0][1]


def test_declarations_follow_the_evaluation(qlog):
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Flatten", ["r"], ["y"], name="flatten")]
    model = model_of(nodes, {"x": [2, 3, 4]}, [helper.make_tensor_value_info("y", T.FLOAT, [1, 1000])])
    refiner = refiner_of(model)
    recorded = refiner.ir.model.graph.value_info
    assert [v.name for v in recorded] == ["r"]
    recorded[0].type.tensor_type.shape.dim[0].dim_param = "n"
    refiner.fold_constant({}, no_check=True)
    assert qlog.has("y: The output shape [1, 1000] of model is wrong, fix it to [2, 12]!")
    assert refiner.inputs_meta["attrs"]["y"]["shape"] == [2, 12]
    graph = refiner.ir.model.graph
    assert [d.dim_value for d in graph.output[0].type.tensor_type.shape.dim] == [2, 12]
    r = next(v for v in graph.value_info if v.name == "r")
    assert [d.dim_value for d in r.type.tensor_type.shape.dim] == [2, 3, 4]
    info = qlog.lines("INFO")
    assert info == ["    fold_constant ...", "    fold_constant done."]


def test_check_mode_and_graph_outputs_of_folded_nodes(tmp_path, qlog):
    nodes = [helper.make_node("Add", ["c", "c"], ["twice"], name="add"),
             helper.make_node("Mul", ["x", "twice"], ["y"], name="mul")]
    model = model_of(nodes, {"x": [2]}, ["y", "twice"], {"c": np.array([1.0, 2.0], np.float32)})
    feeds = {"x": np.array([3.0, 4.0], np.float32)}
    refiner = refiner_of(model, check=True, inputs_feed=feeds, outputs_truth=ort_run(model, feeds))
    refiner.fold_constant({})
    ir = refiner.ir
    # A graph output of a folded node is now a constant (the normal form then
    # drops it from the outputs).
    assert ir.get_const("twice").tolist() == [2.0, 4.0] and "twice" in ir.outputs
    assert [n.name for n in ir.node] == ["mul"]
    assert (tmp_path / "check1_fold_constant.onnx").exists()
    assert qlog.has("fold_constant check ...") and qlog.lines("INFO")[-1] == ""
