"""Shape inference, the checker and the rule engine's loop guard see a model
without the data of its large constants: the inferred model is the one
inference with every weight byte gives, and the optimiser stages leave byte
for byte the same models on the onnx package's light architecture models as
the path that reads every weight byte."""

import contextlib
import copy
import re
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv.api import graph_refiner, net_graph, onnx_guard, rewrites_conv, session, weight_sparsity
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from refiner_models import inputs_meta_of

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
WHOLE = 1 << 62  # no constant is large enough to lose its data
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "examples", "tiny_cnn", "tiny_cnn.onnx")


def test_inference_without_weight_data_gives_the_whole_models_answer():
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((64, 3, 3, 3)).astype(np.float32), "w")
    big_shape = numpy_helper.from_array(np.array([1, -1], np.int64), "shape")
    b = helper.make_tensor("b", TensorProto.FLOAT, [64], rng.standard_normal(64).astype(np.float32).tolist())
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Reshape", ["c", "shape"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [w, big_shape, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    want = onnx.shape_inference.infer_shapes(m)
    got = onnx_guard.infer_shapes(m)
    assert got.SerializeToString() == want.SerializeToString()
    assert [d.dim_value for d in got.graph.output[0].type.tensor_type.shape.dim] == [1, 4096]
    # The caller's model keeps its data.
    np.testing.assert_array_equal(numpy_helper.to_array(m.graph.initializer[0]), numpy_helper.to_array(w))


def _stages(path, irs=None):
    """The models base_optimize, fold_constant, correct_ops, fuse_ops and
    weight_sparsity leave, serialised; the graph IR goes into ``irs``."""
    ir = IRGraph(onnx.load(path))
    if irs is not None:
        irs.append(ir)
    meta = inputs_meta_of(ir)
    meta["dataset"] = None  # a float build
    refiner = GraphRefiner(ir, meta, None, None)
    out = []
    for stage in (lambda: refiner.base_optimize(12), lambda: refiner.fold_constant(None),
                  lambda: refiner.correct_ops(None), refiner.fuse_ops, refiner.weight_sparsity):
        stage()
        out.append(copy.deepcopy(ir.model).SerializeToString())
    return out


def _tiled_fc_model(path):
    """The head of a VGG network in small: a Reshape and a Gemm over a
    [1, 512, 7, 7] map, which the rules make a Conv and cut along its input
    channels. The Gemm's weight (random, 6.4 MB) is computed by an Add of a
    ConstantOfShape, so the folding hands it over, and then its bias (which
    therefore follows it among the initializers); the second Gemm's weight
    is an initializer."""
    rng = np.random.default_rng(3)

    def const(name, arr):
        return helper.make_tensor(name, TensorProto.FLOAT, arr.shape, arr.reshape(-1))

    inits = [const("w1", rng.standard_normal((512, 3, 3, 3)).astype(np.float32)),
             const("fc6_r", rng.standard_normal((64, 25088)).astype(np.float32)),
             const("fc6_c", rng.standard_normal(64).astype(np.float32)),
             const("fc7_w", rng.standard_normal((10, 64)).astype(np.float32)),
             numpy_helper.from_array(np.array([64, 25088], np.int64), "fc6_shape"),
             numpy_helper.from_array(np.array([64], np.int64), "fc6_b_shape"),
             numpy_helper.from_array(np.array([1, 25088], np.int64), "flat")]
    nodes = [helper.make_node("Conv", ["x", "w1"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Reshape", ["r", "flat"], ["f"]),
             helper.make_node("ConstantOfShape", ["fc6_shape"], ["fc6_z"]),
             helper.make_node("Add", ["fc6_z", "fc6_r"], ["fc6_w"]),
             helper.make_node("ConstantOfShape", ["fc6_b_shape"], ["fc6_bz"]),
             helper.make_node("Add", ["fc6_bz", "fc6_c"], ["fc6_b"]),
             helper.make_node("Gemm", ["f", "fc6_w", "fc6_b"], ["g"], transB=1),
             helper.make_node("Relu", ["g"], ["h"]),
             helper.make_node("Gemm", ["h", "fc7_w"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "tiled_fc", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 7, 7])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])], inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    return path


@pytest.mark.parametrize("name", ["squeezenet", "shufflenet", "inception_v1", "tiled_fc"])
def test_optimiser_stages_leave_the_same_models(monkeypatch, tmp_path, name):
    if name == "tiled_fc":
        path = _tiled_fc_model(str(tmp_path / "tiled_fc.onnx"))
    else:
        path = os.path.join(LIGHT, "light_{}.onnx".format(name))
    taken = []
    with monkeypatch.context() as m:
        if name == "tiled_fc":
            # The Conv pieces' weights are more than a folding run takes: their
            # sessions go without layout transformations. The large weights
            # are stored from the buffer the folding keeps (hand-over), given
            # new dimensions where they are (Gemm to Conv) and cut into pieces
            # in the memory of the weight (tiling).
            m.setattr(graph_refiner, "_RUN_WEIGHT_BYTES", 1 << 20)
            real_session, real_wire, real_refill = (graph_refiner.runtime_session, graph_refiner.wire_form,
                                                    net_graph._refill_values)
            m.setattr(graph_refiner, "runtime_session", lambda *a, **k: (
                taken.append("no layout") if k.get("layout") is False else None, real_session(*a, **k))[1])
            m.setattr(graph_refiner, "wire_form", lambda arr: (
                lambda held: (held is not None and taken.append("wire"), held)[1])(real_wire(arr)))
            m.setattr(rewrites_conv, "wire_form", lambda arr: (
                lambda held: (held is not None and taken.append("tile wire"), held)[1])(real_wire(arr)))
            m.setattr(net_graph, "_refill_values", lambda *a: (taken.append("refill"), real_refill(*a))[1])
            reshaped = IRGraph.reshape_const
            m.setattr(IRGraph, "reshape_const", lambda ir, *a: (taken.append("reshape"), reshaped(ir, *a))[1])
        light = _stages(path)
    if name == "tiled_fc":
        assert {"no layout", "wire", "tile wire", "refill", "reshape"} <= set(taken)
        tiles = [t for t in onnx.load_from_string(light[3]).graph.initializer if "_tile" in t.name]
        assert len(tiles) == 2
    # The path that reads every weight byte: inference and checker on the
    # whole model, the loop guard's digest over the constants' contents,
    monkeypatch.setattr(onnx_guard, "_SHAPE_DATA_ELEMENTS", WHOLE)
    digest = graph_refiner._graph_digest
    monkeypatch.setattr(graph_refiner, "_graph_digest", lambda ir, contents=False: digest(ir, True))
    # the folding's reference runs parse every weight, in sessions of the
    # runtime's own settings (weights its constants, folded by it, packed,
    # an arena),
    monkeypatch.setattr(session, "_IN_MEMORY_BYTES", WHOLE)
    real_session = graph_refiner.runtime_session
    monkeypatch.setattr(graph_refiner, "runtime_session", lambda model, constants=(), **k: real_session(
        model, constants))
    # the weight-sparsity pass's closeness tests one pair at a time,
    monkeypatch.setattr(weight_sparsity, "_close_each", lambda a, b: np.array(
        [weight_sparsity._close(x, y) for x, y in zip(a, b)], bool))
    # one folding run over as many weights as it likes, one-node models
    # holding every weight they read, the model never moved to a fresh
    # message, new constants made by onnx's make_tensor and read back by its
    # to_array.
    monkeypatch.setattr(graph_refiner, "_RUN_WEIGHT_BYTES", WHOLE)
    monkeypatch.setattr(graph_refiner, "_LATE_BYTES", WHOLE)
    monkeypatch.setattr(IRGraph, "compact", lambda ir, keep_tables=False: None)
    monkeypatch.setattr(net_graph, "_fill_tensor", lambda t, name, code, arr, wire=None: t.CopyFrom(
        helper.make_tensor(name, code, list(arr.shape), arr.reshape(-1))))
    monkeypatch.setattr(net_graph, "typed_float_values", lambda t: None)
    # every constant written anew (none given new values or dimensions where
    # it stands, nor taking the memory of one it replaces), and the values the
    # folding hands over and the tiling's last piece stored from their own
    # arrays.
    monkeypatch.setattr(net_graph, "_plain_float_tensor", lambda t, code=None: False)
    monkeypatch.setattr(graph_refiner, "wire_form", lambda arr: None)
    monkeypatch.setattr(rewrites_conv, "wire_form", lambda arr: None)
    whole = _stages(path)
    for stage, (a, b) in enumerate(zip(light, whole)):
        assert a == b, "stage {} differs".format(stage)


def _shared_weight_model():
    """Two Convs reading one weight and bias, the first followed by two
    BatchNormalizations (the first folding writes the first Conv a weight of
    its own while the second Conv still reads the shared one; the second
    folding, in the next scan, writes that weight again), and a Gemm over
    the flattened sum."""
    rng = np.random.default_rng(5)

    def f(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    inits = {"w": f(8, 3, 3, 3), "b": f(8), "s": np.abs(f(8)) + 0.5, "o": f(8), "m": f(8),
             "v": np.abs(f(8)) + 0.5, "g": f(10, 8 * 8 * 8), "gb": f(10), "shape": np.array([1, -1], np.int64)}
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             helper.make_node("BatchNormalization", ["c1", "s", "o", "m", "v"], ["n0"], name="bn1"),
             helper.make_node("BatchNormalization", ["n0", "v", "m", "o", "s"], ["n1"], name="bn2"),
             helper.make_node("Relu", ["n1"], ["r1"], name="relu1"),
             helper.make_node("Conv", ["x", "w", "b"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
             helper.make_node("Add", ["r1", "c2"], ["a"], name="add"),
             helper.make_node("Reshape", ["a", "shape"], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "g", "gb"], ["y"], transB=1, name="fc")]
    graph = helper.make_graph(nodes, "shared", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
                              [numpy_helper.from_array(v, k) for k, v in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


def _bodies_model():
    """Control-flow bodies over weights of the main graph: an If whose
    branches read a constant of the main graph and the output of a
    convolution that a BatchNormalization folds into, and a Loop whose body
    adds another; two convolutions share a weight that is also a graph input
    (each folding writes its convolution a weight of its own), a third is
    folded into in place, and a value record names a rewritten tensor."""
    rng = np.random.default_rng(11)

    def f(*shape):
        return rng.standard_normal(shape).astype(np.float32)

    def vi(name, shape, elem=TensorProto.FLOAT):
        return helper.make_tensor_value_info(name, elem, shape)

    inits = {"w": f(8, 3, 3, 3), "b": f(8), "s": np.abs(f(8)) + 0.5, "o": f(8), "m": f(8),
             "v": np.abs(f(8)) + 0.5, "k": f(1, 8, 8, 8), "lw": f(1, 8, 8, 8), "trip": np.array(2, np.int64),
             "w3": f(8, 8, 1, 1), "s3": np.abs(f(8)) + 0.5}
    then_g = helper.make_graph([helper.make_node("Mul", ["r1", "k"], ["t_out"])], "then", [],
                               [vi("t_out", [1, 8, 8, 8])])
    else_g = helper.make_graph([helper.make_node("Add", ["r1", "k"], ["e_out"])], "else", [],
                               [vi("e_out", [1, 8, 8, 8])])
    body = helper.make_graph([helper.make_node("Identity", ["c_in"], ["c_out"]),
                              helper.make_node("Add", ["v_in", "lw"], ["v_out"])], "body",
                             [vi("i", [], TensorProto.INT64), vi("c_in", [], TensorProto.BOOL), vi("v_in", [1, 8, 8, 8])],
                             [vi("c_out", [], TensorProto.BOOL), vi("v_out", [1, 8, 8, 8])])
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             helper.make_node("BatchNormalization", ["c1", "s", "o", "m", "v"], ["n1"], name="bn1"),
             helper.make_node("Relu", ["n1"], ["r1"], name="relu1"),
             helper.make_node("If", ["cond"], ["i1"], then_branch=then_g, else_branch=else_g, name="if"),
             helper.make_node("Conv", ["x", "w", "b"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
             helper.make_node("BatchNormalization", ["c2", "s3", "m", "o", "v"], ["n2"], name="bn2"),
             helper.make_node("Conv", ["n2", "w3"], ["c3"], name="conv3"),
             helper.make_node("BatchNormalization", ["c3", "v", "o", "m", "s3"], ["n3"], name="bn3"),
             helper.make_node("Loop", ["trip", "cond", "n3"], ["l1"], body=body, name="loop"),
             helper.make_node("Add", ["i1", "l1"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "bodies", [vi("x", [1, 3, 8, 8]), vi("cond", [], TensorProto.BOOL),
                                                vi("w", [8, 3, 3, 3])],
                              [vi("y", [1, 8, 8, 8])], [numpy_helper.from_array(v, k) for k, v in inits.items()],
                              value_info=[vi("c1", [1, 8, 8, 8])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("name", ["shared_weight", "bodies", "inception_v1", "shufflenet", "resnet50"])
def test_compactions_of_the_rule_engine_leave_the_same_models(monkeypatch, tmp_path, name):
    # The rule engine compacts the model once enough replaced weights are
    # held, within a scan (keeping its tables) and between scans; here after
    # every rewrite and every scan, against never. The small models' every
    # constant goes through the scratch file.
    fixtures = {"shared_weight": _shared_weight_model, "bodies": _bodies_model}
    if name in fixtures:
        path = str(tmp_path / "{}.onnx".format(name))
        onnx.save(fixtures[name](), path)
        monkeypatch.setattr(net_graph, "_SPILL_BYTES", 1)
    else:
        path = os.path.join(LIGHT, "light_{}.onnx".format(name))
    events = []
    compact, scan = IRGraph.compact, GraphRefiner._scan
    monkeypatch.setattr(IRGraph, "compact", lambda ir, keep_tables=False: (
        events.append("within" if keep_tables else "compact"), compact(ir, keep_tables))[1])
    monkeypatch.setattr(GraphRefiner, "_scan", lambda *a: (lambda r: (events.append(r[0]), r)[1])(scan(*a)))
    monkeypatch.setattr(IRGraph, "worth_compacting", lambda ir: True)
    irs = []
    every_scan = _stages(path, irs)
    # Several compactions within one scan, and (but for the one-scan
    # fixture) one between two scans that rewrote the graph.
    assert ["within", "within"] in [events[i:i + 2] for i in range(len(events))]
    between = [e for e in events if e != "within"]
    if name != "bodies":
        assert [True, "compact", True] in [between[i:i + 3] for i in range(len(between))]
    monkeypatch.setattr(IRGraph, "worth_compacting", lambda ir: False)
    monkeypatch.setattr(IRGraph, "compact", lambda ir, keep_tables=False: None)
    never = _stages(path)
    for stage, (a, b) in enumerate(zip(every_scan, never)):
        assert a == b, "stage {} differs".format(stage)
    if name in fixtures:
        from refiner_models import ort_run, random_feeds

        feeds = {k: np.asarray(v) for k, v in random_feeds(onnx.load(path)).items()}
        for cond in ([True, False] if "cond" in feeds else [None]):
            if cond is not None:
                feeds["cond"] = np.array(cond)
            np.testing.assert_allclose(ort_run(irs[0].model, feeds)[0], ort_run(onnx.load(path), feeds)[0],
                                       rtol=1e-4, atol=1e-4)


# SqueezeNet has constants too large for the weight-less inference to keep
# their data; the bundled example has none.
@pytest.mark.parametrize("path", [os.path.join(LIGHT, "light_squeezenet.onnx"), EXAMPLE])
def test_a_copy_of_the_graph_ir_is_inferred_in_place_and_equals_one_inferred_apart(monkeypatch, path):
    irs = []
    _stages(path, irs)
    ir = irs[0]
    before = ir.model.SerializeToString()
    apart = []
    infer_apart = onnx_guard.infer_shapes
    monkeypatch.setattr(onnx_guard, "infer_shapes", lambda m: (apart.append(m), infer_apart(m))[1])
    mine = ir.deepcopy()
    # The copy's records were written into it: no model was inferred beside
    # it and given every weight back.
    assert apart == []
    monkeypatch.undo()
    real = net_graph._from_checked_model
    monkeypatch.setattr(net_graph, "_from_checked_model", lambda owned=False: real())
    theirs = ir.deepcopy()
    assert mine.model.SerializeToString() == theirs.model.SerializeToString()
    assert {n: (o.shape, o.dtype) for n, o in mine.operands.items()} == \
        {n: (o.shape, o.dtype) for n, o in theirs.operands.items()}
    assert mine.consts == theirs.consts and mine.inputs == theirs.inputs and mine.outputs == theirs.outputs
    # The copy is its own: its edits do not reach the graph IR it came from.
    first = mine.consts[0]
    mine.set_const(first, np.zeros_like(mine.get_const(first)))
    mine.node[0].name = "renamed"
    mine.rebuild()
    assert ir.model.SerializeToString() == before


def _load_and_build(path, tmp_path):
    """A float build of ``path`` as the user's script runs it: the graph IR
    after the load, the model object the loader read, and the written
    file."""
    from qelv import QELV
    from qelv.api.qelv_base import QELVBase

    read = []
    reader = QELVBase._read_onnx
    QELVBase._read_onnx = staticmethod(lambda p: (read.append(reader(p)), read[-1])[1])
    q = QELV(verbose=False)
    try:
        m = onnx.load(path)
        inits = {t.name for t in m.graph.initializer}
        x = [i for i in m.graph.input if i.name not in inits][0]
        c = x.type.tensor_type.shape.dim[1].dim_value
        assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
        assert q.load_onnx(path) == 0
        ir = q.qelv_base.ir
        loaded = (ir.model.SerializeToString(), ir.model is read[0],
                  {n: (o.shape, o.dtype) for n, o in ir.operands.items()})
        assert q.build(do_quantization=False) == 0
        out = str(tmp_path / "m.qelv")
        assert q.export_qelv(out) == 0
    finally:
        QELVBase._read_onnx = staticmethod(reader)
        q.release()
    with open(out, "rb") as f:
        return loaded, f.read()


def _wide_conv(path):
    """A model whose weight is an initializer too large for the weight-less
    inference to keep its data (the light models make theirs with
    ConstantOfShape nodes)."""
    rng = np.random.default_rng(1)
    w = numpy_helper.from_array(rng.standard_normal((64, 64, 3, 3)).astype(np.float32), "w")
    b = numpy_helper.from_array(rng.standard_normal(64).astype(np.float32), "b")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
                               helper.make_node("Relu", ["c"], ["y"])], "wide",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 8, 8])], [w, b])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    return path


@pytest.mark.parametrize("path", [os.path.join(LIGHT, "light_squeezenet.onnx"), EXAMPLE, "wide"])
def test_the_loaded_model_is_the_graph_irs_own(monkeypatch, tmp_path, path):
    if path == "wide":
        path = _wide_conv(str(tmp_path / "wide.onnx"))
    (mine, mine_is_read, mine_tables), mine_file = _load_and_build(path, tmp_path)
    # The model the load read became the graph IR's model: no copy of it
    # with every weight was inferred beside it.
    assert mine_is_read
    monkeypatch.setattr(net_graph, "model_handed_over", contextlib.nullcontext)
    (theirs, theirs_is_read, theirs_tables), theirs_file = _load_and_build(path, tmp_path)
    assert not theirs_is_read
    assert mine == theirs and mine_tables == theirs_tables
    assert mine_file == theirs_file


def test_the_optimisers_result_moved_into_the_irs_model_is_the_one_it_gives():
    # Large weights in raw and typed form among small ones, one the passes
    # drop (unused), a Constant node they make an initializer and a MatMul
    # and Add they fuse into a Gemm: the
    # result taken into the model (its weights staying where they are) is
    # byte for byte onnxoptimizer's, and a model the caller keeps is not
    # changed.
    rng = np.random.default_rng(7)
    big = rng.standard_normal((80, 100)).astype(np.float32)
    inits = [numpy_helper.from_array(np.ones(100, np.float32), "bias"),
             numpy_helper.from_array(big, "w_raw"),
             helper.make_tensor("unused", TensorProto.FLOAT, [100, 80], big.T.reshape(-1)),
             numpy_helper.from_array(np.array(0.5, np.float32), "ratio"),
             helper.make_tensor("w_typed", TensorProto.FLOAT, [80, 100], (big * 2).reshape(-1))]
    nodes = [helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(np.full(80, 3.0, np.float32))),
             helper.make_node("MatMul", ["x", "w_raw"], ["m"]),
             helper.make_node("Add", ["m", "bias"], ["g"]),
             helper.make_node("Dropout", ["g", "ratio"], ["d"]),
             helper.make_node("MatMul", ["d", "unused_t"], ["h"]),
             helper.make_node("Transpose", ["w_typed"], ["unused_t"]),
             helper.make_node("Add", ["h", "k"], ["y"])]
    graph = helper.make_graph(nodes, "moved", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 80])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 80])], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    passes = list(graph_refiner.BASE_OPTIMIZE_PASSES)
    kept = copy.deepcopy(m)
    theirs = graph_refiner._onnx_optimize(kept, passes)
    assert kept.SerializeToString() == m.SerializeToString()
    own = copy.deepcopy(m)
    mine = graph_refiner._onnx_optimize(own, passes, own=True)
    assert mine is own
    assert mine.SerializeToString() == theirs.SerializeToString()
    assert [t.name for t in mine.graph.initializer] != [t.name for t in m.graph.initializer]


def _one_constant(t):
    graph = helper.make_graph([helper.make_node("Add", ["x", t.name], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5000])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [5000])], [t])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])


def _tensor(data_type=TensorProto.FLOAT, dims=(5000,), **fields):
    t = TensorProto(name="w", data_type=data_type)
    t.dims.extend(dims)
    for name, value in fields.items():
        if name == "raw_data":
            t.raw_data = value
        else:
            getattr(t, name).extend(value)
    return t


@pytest.mark.parametrize("t, error", [
    (_tensor(raw_data=bytes(20000)), None),
    (_tensor(float_data=[0.5] * 5000), None),
    (_tensor(TensorProto.INT64, int64_data=[1] * 5000), None),
    (_tensor(raw_data=bytes(19996)), "raw_data size (19996 bytes) is too small"),
    (_tensor(float_data=[0.5] * 4999), "float_data size (4999) is too small"),
    (_tensor(raw_data=bytes(20000), float_data=[0.5]), "one and only one value field"),
    (_tensor(int64_data=[1] * 5000), "should be stored in field"),
    (_tensor(), "one and only one value field"),
])
def test_the_checker_sees_large_constants_without_data_only_when_they_are_sound(monkeypatch, t, error):
    seen = []
    check = onnx.checker.check_model
    monkeypatch.setattr(onnx.checker, "check_model", lambda m, *a, **k: (seen.append(m.ByteSize()), check(m, *a, **k)))
    m = _one_constant(t)
    before = m.SerializeToString()
    if error is None:
        onnx_guard.check_structure(m)
        assert seen[0] < 1000  # the data stayed behind
    else:
        with pytest.raises(onnx_guard.ModelError, match=re.escape(error)):
            onnx_guard.check_structure(m)
    assert m.SerializeToString() == before


@pytest.mark.parametrize("code, dtype", [(TensorProto.FLOAT, np.float32), (TensorProto.COMPLEX64, np.complex64)])
def test_values_written_in_one_piece_are_the_ones_written_one_by_one(code, dtype):
    values = np.array([-0.0, np.inf, -np.inf, 1e-45, 3.5, -2.25e30], np.float32)
    arr = values.view(np.complex64) if dtype is np.complex64 else values
    t = helper.make_tensor("w", code, [arr.size], np.zeros(arr.size, dtype))
    want = TensorProto()
    want.CopyFrom(t)
    want.float_data[:] = (arr.view(np.float32) if dtype is np.complex64 else arr).tolist()
    assert IRGraph.set_array(None, t, arr) is True
    assert t.SerializeToString() == want.SerializeToString()
