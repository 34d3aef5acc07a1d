"""GraphRefiner: construction, the base stage, the accuracy check, the
weight-sparsity stage, the dynamic-graph check, name shortening and the
quantisation-table helpers."""

import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from qelv.api import graph_refiner as gr
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from optimiser_support import assert_same_outputs, const, model, qlog, random_feeds, run, vi  # noqa: F401


def conv_relu(opset=12):
    w = np.random.default_rng(1).standard_normal((4, 3, 3, 3)).astype(np.float32)
    return model(
        [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[1, 1, 1, 1], doc_string="a conv"),
         helper.make_node("Relu", ["c"], ["y"], name="relu")],
        [vi("x", [1, 3, 8, 8])], [vi("y", [1, 4, 8, 8])], [const("w", w)], opset=opset)


def refiner(m, check=False, feeds=None, truth=None, meta=None):
    ir = IRGraph(m, check=check)
    return GraphRefiner(ir, meta if meta is not None else {}, feeds, truth)


# ------------------------------------------------------------ construction


def test_construction_sets_the_fields_and_a_fresh_pass_list():
    m = conv_relu()
    ir = IRGraph(m)
    a = GraphRefiner(ir, {"attrs": {}}, None, None)
    b = GraphRefiner(ir=ir, inputs_meta={}, inputs_feed={"x": 1}, outputs_truth=[2])
    assert a.ir is ir and a.inputs_meta == {"attrs": {}} and a.inputs_feed is None and a.outputs_truth is None
    assert b.inputs_feed == {"x": 1} and b.outputs_truth == [2]
    assert a.passes == b.passes and len(a.passes) == 15
    assert a.passes[0] == "eliminate_deadend" and a.passes[-1] == "nop"
    a.passes.append("x")
    assert "x" not in b.passes
    assert a.shapes_rt == {} and a.quant_tab == {}
    assert gr.file_suffix == ".py" and gr.is_release is False


# ------------------------------------------------------------ base stage


def test_base_optimize_strips_infers_optimises_and_keeps_the_results(qlog):
    m = conv_relu()
    m.graph.node.insert(0, helper.make_node("Transpose", ["x"], ["x1"], name="nop", perm=[0, 1, 2, 3]))
    m.graph.node[1].input[0] = "x1"
    m.doc_string = "model doc"
    feeds = random_feeds(m)
    want = run(m, feeds)
    ref = refiner(m)
    ref.base_optimize()
    ir = ref.ir
    assert [n.op_type for n in ir.model.graph.node] == ["Conv", "Relu"]  # the optimiser's passes ran
    assert ir.model.doc_string == "" and all(n.doc_string == "" for n in ir.model.graph.node)
    assert ir.get_shape("c") == [1, 4, 8, 8]
    assert "c" in ir.operands and ir.node is ir.model.graph.node
    onnx.checker.check_model(ir.model)
    assert_same_outputs(run(ir.model, feeds), want)
    assert qlog.lines("INFO") == ["base_optimize ...", "base_optimize done.", ""]
    assert not os.path.exists("check0_base_optimize.onnx")


def _weighty_model():
    """x -> MatMul(W raw) -> Add(B) -> Dropout -> Relu -> MatMul(W2 as
    float_data) -> Mul by a Constant -> MatMul(N, a large constant with a doc
    string) -> y, beside an unused large constant: the passes fuse, drop and
    extract around large weights."""
    rng = np.random.default_rng(3)
    w2 = helper.make_tensor("W2", TensorProto.FLOAT, [96, 64], rng.standard_normal(96 * 64).astype(np.float32))
    noted = const("N", np.full((64, 70), 0.5, np.float32))
    noted.doc_string = "kept as it is"
    nodes = [helper.make_node("MatMul", ["x", "W"], ["m"]), helper.make_node("Add", ["m", "B"], ["a"]),
             helper.make_node("Dropout", ["a"], ["d"]), helper.make_node("Relu", ["d"], ["r"]),
             helper.make_node("MatMul", ["r", "W2"], ["m2"]),
             helper.make_node("Constant", [], ["k"], value=helper.make_tensor("kv", TensorProto.FLOAT, [], [2.0])),
             helper.make_node("Mul", ["m2", "k"], ["p"]), helper.make_node("MatMul", ["p", "N"], ["y"])]
    inits = [const("W", rng.standard_normal((64, 96)).astype(np.float32)),
             const("B", rng.standard_normal(96).astype(np.float32)), w2, const("U", np.ones((80, 80), np.float32)),
             noted]
    return model(nodes, [vi("x", [8, 64])], [vi("y", [8, 70])], inits)


@pytest.mark.parametrize("passes, shelled", [(gr.BASE_OPTIMIZE_PASSES, ["U", "W", "W2"]),
                                             (("eliminate_deadend", "fuse_bn_into_conv"), [])],
                         ids=["base passes", "a pass that may read weights"])
def test_the_optimiser_sees_large_weights_without_their_data_and_gives_the_same_model(monkeypatch, passes,
                                                                                       shelled):
    import onnxoptimizer

    m = _weighty_model()
    taken = []
    real_shells = gr.onnx_guard.with_shells
    monkeypatch.setattr(gr.onnx_guard, "with_shells", lambda model, shells: (
        taken.extend(model.graph.initializer[i].name for i in shells), real_shells(model, shells))[1])
    want = onnxoptimizer.optimize(m, [p for p in passes if p != "lift_lexical_references"])
    got = gr._onnx_optimize(m, list(passes))
    assert got.SerializeToString() == want.SerializeToString()
    assert sorted(taken) == shelled
    if shelled:
        # The passes changed the graph around the weights: the unused one
        # went, the Constant became an initializer.
        assert [t.name for t in got.graph.initializer] == ["W", "B", "W2", "N", "k"]
        assert "Constant" not in [n.op_type for n in got.graph.node]


@pytest.mark.parametrize("opset, version_converter, upgrader", [
    (8, True, True), (9, False, True), (11, False, True), (12, False, False), (13, False, False)])
def test_base_optimize_upgrades_old_operator_sets(monkeypatch, opset, version_converter, upgrader):
    calls = []
    real_vc, real_up = onnx.version_converter.convert_version, gr.opset_convert

    def vc(model_, target):
        calls.append(("version_converter", target))
        return real_vc(model_, target)

    def up(ir, opset=12):
        calls.append(("opset_convert", opset, gr.model_opset(ir.model)))
        return real_up(ir, opset=opset)

    monkeypatch.setattr(onnx.version_converter, "convert_version", vc)
    monkeypatch.setattr(gr, "opset_convert", up)
    m = conv_relu(opset)
    feeds = random_feeds(m)
    want = run(m, feeds)
    ref = refiner(m)
    ref.base_optimize(12)
    expected = []
    if version_converter:
        expected.append(("version_converter", 9))
    if upgrader:
        expected.append(("opset_convert", 12, max(opset, 9)))
    assert calls == expected
    assert gr.model_opset(ref.ir.model) == max(opset, 12)
    assert_same_outputs(run(ref.ir.model, feeds), want)


def test_base_optimize_reads_the_default_domain_version():
    m = conv_relu(11)
    # A custom domain listed first must not be taken for the model's version.
    m.opset_import.insert(0, helper.make_opsetid("com.example", 1))
    ref = refiner(m)
    ref.base_optimize()
    versions = {e.domain: e.version for e in ref.ir.model.opset_import}
    assert versions == {"": 12, "com.example": 1}


def test_base_optimize_in_check_mode_saves_and_compares(qlog):
    m = conv_relu(11)
    feeds = random_feeds(m)
    truth = run(m, feeds)
    ref = refiner(m, check=True, feeds=feeds, truth=truth)
    ref.base_optimize()
    assert os.path.exists("check0_base_optimize.onnx")
    # The upgrade changed nothing (no node had to change): no comparison for it.
    assert "opset_convert check ..." not in qlog.lines("INFO")
    assert "base_optimize check ..." in qlog.lines("INFO")
    assert any(line.startswith('    "y": cosine = 1.0') for line in qlog.lines("INFO"))

    # Without reference data the file is still written, the comparison skipped.
    os.remove("check0_base_optimize.onnx")
    ref = refiner(conv_relu(), check=True)
    ref.base_optimize()
    assert os.path.exists("check0_base_optimize.onnx")


def test_base_optimize_compares_after_an_upgrade_that_changed_nodes(qlog):
    m = model([helper.make_node("Clip", ["x"], ["y"], name="clip", min=-0.5, max=0.5)],
              [vi("x", [2, 3])], [vi("y", [2, 3])], opset=9)
    feeds = random_feeds(m)
    ref = refiner(m, check=True, feeds=feeds, truth=run(m, feeds))
    ref.base_optimize()
    lines = qlog.lines("INFO")
    assert lines.index("opset_convert check ...") < lines.index("base_optimize ...")


# ------------------------------------------------------------ accuracy check


def test_calc_cosine_needs_reference_data_and_names_the_first_outputs(qlog):
    m = model([helper.make_node("Relu", ["x"], ["a"]), helper.make_node("Neg", ["x"], ["b"]),
               helper.make_node("Abs", ["x"], ["c"])],
              [vi("x", [4])], [vi("a", [4]), vi("b", [4]), vi("c", [4])])
    feeds = random_feeds(m)
    outs = run(m, feeds)
    for feed, truth in ((None, outs), (feeds, None)):
        refiner(m, feeds=feed, truth=truth)._calc_cosine("stage", m)
    assert qlog.records == []
    refiner(m, feeds=feeds, truth=outs[:2])._calc_cosine("stage", m)
    lines = qlog.lines()
    assert lines[0] == "stage check ..." and lines[1] == "stage check results:"
    assert len([x for x in lines if "cosine" in x]) == 2
    assert any('"a"' in x for x in lines) and any('"b"' in x for x in lines)
    assert not any('"c"' in x for x in lines)


# ------------------------------------------------------------ weight sparsity


def test_weight_sparsity_copies_run_time_shapes_and_returns_the_flag(monkeypatch, qlog):
    m = conv_relu()
    ref = refiner(m, check=True, meta={"attrs": {}})
    ir = ref.ir
    ir.operands["c"].shape = []
    ir.operands["y"].shape = [1, 4, 8, 8]
    ref.shapes_rt = {"c": [1, 4, 8, 8], "y": [9, 9], "unknown": [1]}
    calls = []

    def sparsify(ir_, meta):
        calls.append((ir_, meta, list(ir_.operands["c"].shape), list(ir_.operands["y"].shape)))
        return flag

    monkeypatch.setattr(gr, "weight_sparsity", sparsify)
    flag = False
    assert ref.weight_sparsity() is False
    assert calls == [(ir, {"attrs": {}}, [1, 4, 8, 8], [1, 4, 8, 8])]
    assert not os.path.exists("check4_weight_sparsity.onnx")
    assert qlog.lines("INFO") == ["weight_sparsity ...", "weight_sparsity done.", ""]
    flag = True
    assert ref.weight_sparsity() is True
    assert os.path.exists("check4_weight_sparsity.onnx")


def test_weight_sparsity_is_skipped_without_its_module(qlog, monkeypatch):
    ref = refiner(conv_relu())
    monkeypatch.setitem(sys.modules, "qelv.api.weight_sparsity", None)
    assert ref.weight_sparsity() is False
    assert any("weight_sparsity is not available" in x for x in qlog.lines("DEBUG"))


# ------------------------------------------------------------ dynamic check


def _node_ir(op_type, n_inputs, const_positions, **attrs):
    names = ["in{}".format(i) for i in range(n_inputs)]
    inits = [const(names[i], np.array([1], dtype=np.int64)) for i in const_positions]
    inputs = [vi(n, [1]) for i, n in enumerate(names) if i not in const_positions]
    node = helper.make_node(op_type, names, ["out"], name="n", **attrs)
    m = model([node], inputs, [vi("out", None)], inits)
    ir = IRGraph.__new__(IRGraph)  # only consts are read
    ir.consts = [t.name for t in m.graph.initializer]
    return ir, node


@pytest.mark.parametrize("op_type, n_inputs, consts, bad", [
    ("Reshape", 2, [1], None),
    ("Reshape", 2, [], 1),
    ("Resize", 4, [3], None),  # roi and scales given as constants below
    ("TopK", 2, [1], 0),
    ("TopK", 2, [0], 1),
    ("Slice", 3, [1, 2], None),
    ("Slice", 5, [1, 2, 3], 4),
    ("Conv", 2, [], None),
    ("NonMaxSuppression", 5, [0, 1, 3, 4], 2),
    ("Range", 3, [0], 1),
])
def test_dynamic_check(op_type, n_inputs, consts, bad):
    if op_type == "Resize":
        consts = [1, 2, 3]
    ir, node = _node_ir(op_type, n_inputs, consts)
    if bad is None:
        gr._dynamic_check(ir, node)
        return
    msg = ("The input {0} of {1}('n') need to be constant! It will cause the graph to be a dynamic graph! That input "
           "is 'in{0}', which the model computes from its inputs.").format(bad, op_type)
    with pytest.raises(ValueError, match=None) as err:
        gr._dynamic_check(ir, node)
    assert str(err.value) == msg


def test_dynamic_check_skips_omitted_inputs():
    ir, node = _node_ir("Resize", 4, [3])
    node.input[1] = ""
    node.input[2] = ""
    gr._dynamic_check(ir, node)


# ------------------------------------------------------------ name shortening


class _Names:
    """The name tables ``_limit_name`` reads."""

    def __init__(self, consts=(), operands=()):
        self.consts = list(consts)
        self.operands = {n: None for n in operands}


def test_limit_name_numbers_names_per_prefix():
    p = "p" * 123
    ir = _Names()
    map_name, tab = {}, {}
    first = gr._limit_name(ir, p + "aaaaaaa", map_name, 128, tab)
    second = gr._limit_name(ir, p + "bbbbbbb", map_name, 128, tab)
    assert first == p + "__0" and second == p + "__1"
    before = {k: list(v) for k, v in map_name.items()}
    assert gr._limit_name(ir, p + "aaaaaaa", map_name, 128, tab) == first
    assert map_name == before


def test_limit_name_skips_numbers_the_graph_uses_and_moves_the_entry():
    p = "q" * 123
    ir = _Names(consts=[p + "__0"], operands=[p + "__1"])
    map_name = {}
    tab = {p + "x" * 10: {"dtype": "int8", "name": p + "x" * 10}, "other": {"dtype": "int8"}}
    new = gr._limit_name(ir, p + "x" * 10, map_name, 128, tab)
    assert new == p + "__2"
    assert map_name[p] == ["", "", p + "x" * 10]
    assert tab[new]["name"] == new and p + "x" * 10 not in tab and "other" in tab
    assert gr._limit_name(ir, p + "y" * 10, map_name, 128, tab) == p + "__3"


def test_limit_name_keeps_hundreds_below_the_limit_and_apart():
    ir = _Names()
    map_name, given = {}, {}
    p = "r" * 122
    results = {}
    # Two prefixes that differ only in their last character meet when both
    # lose it from the number 100 on.
    for tail in ("A", "B"):
        for k in range(102):
            long_name = p + tail + "_{:05d}".format(k)
            results[long_name] = gr._limit_name(ir, long_name, map_name, 128, {}, given)
    shorts = list(results.values())
    assert len(set(shorts)) == len(shorts)
    assert all(len(s) < 128 for s in shorts)
    assert results[p + "A_00099"] == p + "A__99" and len(p + "A__99") == 127
    assert results[p + "A_00100"] == p + "__100"


def test_limit_model_names_renames_every_occurrence_once(qlog):
    long_t = "t" * 130
    long_w = "w" * 127 + "W"
    ok = "o" * 127
    m = model(
        [helper.make_node("Relu", ["x"], [long_t], name="n" * 200),
         helper.make_node("Add", [long_t, long_w], [ok], name="add"),
         helper.make_node("Mul", [long_t, ok], ["y"], name="mul")],
        [vi("x", [2])], [vi("y", [2])], [const(long_w, np.ones(2, np.float32))],
        value_info=[vi(long_t, [2])])
    m.graph.output.append(vi(long_t, [2]))
    feeds = random_feeds(m)
    want = run(m, feeds)
    ir = IRGraph(m)
    tab = {long_t: {"dtype": "int8", "name": long_t}}
    gr._limit_model_names(ir, tab)
    short_t, short_w = "t" * 123 + "__0", "w" * 123 + "__0"
    graph = ir.model.graph
    assert [list(n.input) for n in graph.node] == [["x"], [short_t, short_w], [short_t, ok]]
    assert graph.node[0].output[0] == short_t and graph.node[0].name == "n" * 200
    assert [o.name for o in graph.output] == ["y", short_t]
    assert short_w in ir.consts and short_t in ir.operands
    assert list(tab) == [short_t] and tab[short_t]["name"] == short_t
    assert qlog.lines("INFO") == ["limit model tensor name to 128!", ""]
    assert_same_outputs(run(ir.model, feeds), want)

    qlog.records.clear()
    gr._limit_model_names(ir)  # nothing left to shorten
    assert qlog.records == []


# ------------------------------------------------------------ quantisation table


def test_matched_is_quant_and_clean_quant_tab():
    n1 = helper.make_node("Relu", ["a"], ["b"])
    n2 = helper.make_node("Relu", ["b", ""], ["c"])
    assert gr._matched_is_quant({}, [n1, n2]) is False
    assert gr._matched_is_quant({"a": {"dtype": "float16"}, "c": {"dtype": "uint8"}}, [n1, n2]) is False
    assert gr._matched_is_quant({"c": {"dtype": "int16"}}, [n1, n2]) is True
    assert gr._matched_is_quant({"": {"dtype": "int8"}}, [n1, n2]) is True
    with pytest.raises(ValueError, match="has no dtype"):
        gr._matched_is_quant({"b": {"min": 0}}, [n1])

    m = conv_relu()
    ir = IRGraph(m)
    tab = {"x": {"dtype": "int8"}, "w": {}, "c": {}, "gone": {}, "y": {}}
    gr._clean_quant_tab(ir, tab)
    assert list(tab) == ["x", "w", "c", "y"]
    gr._clean_quant_tab(ir)


_RESIZE_FORMS = [(mode, coordinate, nearest)
                 for coordinate in ("half_pixel", "asymmetric", "pytorch_half_pixel", "tf_half_pixel_for_nn")
                 for mode, nearest in [("nearest", "round_prefer_floor"), ("nearest", "round_prefer_ceil"),
                                       ("nearest", "floor"), ("nearest", "ceil"), ("linear", None)]
                 if not (mode == "linear" and coordinate == "tf_half_pixel_for_nn")]


@pytest.mark.parametrize("mode, coordinate, nearest", _RESIZE_FORMS)
@pytest.mark.parametrize("length, scale", [(6, 1.25), (5, 0.7), (4, 2.5), (3, 0.45), (7, 1.7)])
def test_the_positions_a_resize_reads_are_those_onnx_runtime_reads(mode, coordinate, nearest, length, scale):
    # ONNX Runtime (optimisations off) resizes 0, 1, ..., length - 1 along
    # one axis: the values it gives are the positions it reads (indices of
    # nearest, clamped coordinates of linear). No position lies on a tie
    # of the rounding (ONNX Runtime computes in single precision step by
    # step, the rule in double precision rounded once).
    import onnxruntime as ort
    from conftest import ort_session

    attrs = dict(mode=mode, coordinate_transformation_mode=coordinate)
    if nearest is not None:
        attrs["nearest_mode"] = nearest
    node = helper.make_node("Resize", ["x", "roi", "scales"], ["y"], **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 1, length])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [onnx.numpy_helper.from_array(np.zeros([0], np.float32), "roi"),
                               onnx.numpy_helper.from_array(np.array([1, 1, 1, scale], np.float32), "scales")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    m.ir_version = 7
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    (got,) = ort_session(m.SerializeToString(), options).run(None, {"x": np.arange(length, dtype=np.float32)
                                                                      .reshape(1, 1, 1, length)})
    out = int(np.floor(length * np.float32(scale)))
    ours = gr._resize_sources(length, out, float(np.float32(scale)), mode, coordinate, nearest or "round_prefer_floor")
    assert got.shape[-1] == out
    np.testing.assert_allclose(np.asarray(ours, np.float64), got.ravel().astype(np.float64), rtol=0, atol=1e-5,
                               err_msg="{} {} {}".format(mode, coordinate, nearest))
