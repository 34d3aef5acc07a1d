"""The rule tables and the cleanup rules: pass-through removal, merging of
equal siblings, data-convert removal around a quantised operator and the
fusion of two data-converts."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from qelv.api import graph_rewrites as grw
from qelv.api.graph_rewrites import MissingProcedure
from qelv.api.net_graph import IRGraph

from qelv.base.custom_op.custom_op import custom_ops

from optimiser_support import assert_same_outputs, const, model, random_feeds, run, vi
from refiner_models import signed_variants

I64 = TensorProto.INT64


@pytest.fixture(autouse=True)
def _custom_shapes(monkeypatch):
    """Shape functions for cxDataConvert and cxLayerNorm (the output has the
    input's shape) while their own modules are not part of the package."""
    for op_type in ("cxDataConvert", "cxLayerNorm"):
        monkeypatch.setitem(custom_ops[op_type], "shape_infer", lambda ir, node, shapes: [shapes[0]])


# ------------------------------------------------------------ the tables


def test_tables_hold_their_entries_in_order():
    first, second = grw.graph_rewrites, grw.convert_rules
    # The second table's 88 entries and, behind the input-channel tiling, the
    # rewrites of convolutions beyond the NPU's stride and kernel limits;
    # behind the rank-4 expansions, those of MaxPool and the global pools.
    assert len(first) == 103 and len(second) == 94
    assert list(second)[list(second).index("expand_to_4d_bn") + 1:][:3] == [
        "expand_to_4d_maxpool", "expand_to_4d_global_maxpool", "expand_to_4d_global_avgpool"]
    after = list(second)[list(second).index("tiling_conv_channelin") + 1:][:3]
    assert after == ["convert_patch_conv", "convert_strided_kernel_conv", "tiling_wide_kernel_conv"]
    assert list(first)[0] == "fuse_mul_into_gemm" and list(first)[-1] == "swap_transpose_mul"
    assert list(second)[0] == "convert_resize_to_deconv" and list(second)[-1] == "squeeze_to_4d_dataconvert"
    assert "remove_reshape_afer_add" in first and "remove_reshape_after_add" not in first
    for table in (first, second):
        for name, rec in table.items():
            assert list(rec)[:2] == ["ops", "proc"] and set(rec) <= {"ops", "proc", "n_pre_nodes", "q_equal"}
            assert rec.get("q_equal", False) is False
            if "n_pre_nodes" in rec:
                assert len(rec["n_pre_nodes"]) == len(rec["ops"]) and "q_equal" in rec
    assert sum("q_equal" in r for r in first.values()) == 35
    assert sum("n_pre_nodes" in r for r in first.values()) == 20
    assert [k for k, r in second.items() if "q_equal" in r] == ["convert_resize_to_deconv", "tiling_conv_channelin"]
    assert not any("n_pre_nodes" in r for r in second.values())
    for name in ("fuse_two_reshape", "remove_invalid_reshape", "remove_parallel_reshape"):
        assert first[name]["ops"] == second[name]["ops"]
        assert first[name]["proc"] is second[name]["proc"] or (
            isinstance(first[name]["proc"], MissingProcedure) and first[name]["proc"].__name__ ==
            second[name]["proc"].__name__)
    assert first["replace_tf_dilation_conv_transpose"]["ops"][:9] == first["replace_tf_dilation_conv"]["ops"]
    assert first["fuse_lstm_union"]["n_pre_nodes"] == [3, 1]
    assert grw.REDUCE_OPS[0] == "ReduceL1" and len(grw.REDUCE_OPS) == 10


def test_cleanup_rules_are_in_the_tables_and_every_procedure_resolves():
    first = grw.graph_rewrites
    assert first["remove_invalid_cast"]["proc"] is grw.remove_invalid_node
    assert first["remove_parallel_1x1_conv"]["proc"] is grw._p_remove_parallel_node
    assert first["fuse_two_dataconvert"]["proc"] is grw._p_fuse_two_dataconvert
    assert first["remove_dataconvert_for_q_op"]["proc"] is grw._p_remove_dataconvert_for_q_op
    assert grw.convert_rules["remove_invalid_reshape"]["proc"] is grw.remove_invalid_node
    # Every procedure a table names is built: a name that resolves to
    # nothing (a misspelt one, say) would silently skip its rule.
    missing = [(rule, rec["proc"].__name__) for table in (grw.graph_rewrites, grw.convert_rules)
               for rule, rec in table.items() if isinstance(rec["proc"], MissingProcedure)]
    assert missing == []
    for table in (grw.graph_rewrites, grw.convert_rules):
        for rule, rec in table.items():
            assert callable(rec["proc"]), rule


# ------------------------------------------------------------ helpers


def apply(ir, result):
    """What the engine does with a procedure's result."""
    removed, added = result
    ir.remove_nodes(removed)
    ir.insert_nodes(added)
    ir.rebuild()


def node_named(ir, name):
    return next(n for n in ir.node if n.name == name)


def cvt(name, src, dst, i_dtype, o_dtype):
    return helper.make_node("cxDataConvert", [src], [dst], name=name, i_dtype=i_dtype, o_dtype=o_dtype)


# ------------------------------------------------------------ pass-through nodes

z23 = np.zeros((2, 3), np.float32)
o23 = np.ones((2, 3), np.float32)
half = o23.copy()
half[1, 2] = 0.5
nan = o23.copy()
nan[0, 0] = np.nan


def _shape(*dims):
    return np.array(dims, np.int64)


# (case, op, node inputs, constants, attributes, removed)
INVALID = [
    ("reshape to the same shape", "Reshape", ["x", "s"], {"s": _shape(2, 3)}, {}, True),
    ("reshape that changes the shape", "Reshape", ["x", "s"], {"s": _shape(3, 2)}, {}, False),
    ("add of zeros", "Add", ["x", "c"], {"c": z23}, {}, True),
    ("add of zeros first", "Add", ["c", "x"], {"c": z23}, {}, True),
    ("add of a broadcast zero row", "Add", ["x", "c"], {"c": np.zeros(3, np.float32)}, {}, True),
    ("add of zeros that broadcasts the data", "Add", ["x", "c"], {"c": np.zeros((4, 2, 3), np.float32)}, {}, False),
    ("add of ones", "Add", ["x", "c"], {"c": o23}, {}, False),
    ("sub of zeros", "Sub", ["x", "c"], {"c": z23}, {}, True),
    ("zeros minus data", "Sub", ["c", "x"], {"c": z23}, {}, False),
    ("mul by ones", "Mul", ["x", "c"], {"c": o23}, {}, True),
    ("mul by ones and a half", "Mul", ["x", "c"], {"c": half}, {}, False),
    ("mul by ones and a NaN", "Mul", ["x", "c"], {"c": nan}, {}, False),
    ("mul of two data tensors", "Mul", ["x", "x"], {}, {}, False),
    ("cast to the same type", "Cast", ["x"], {}, {"to": TensorProto.FLOAT}, True),
    ("cast to float16", "Cast", ["x"], {}, {"to": TensorProto.FLOAT16}, False),
    ("slice of everything", "Slice", ["x", "st", "en"], {"st": _shape(0), "en": _shape(9)}, {}, True),
    ("slice with step -1", "Slice", ["x", "st", "en", "ax", "sp"],
     {"st": _shape(-1), "en": _shape(-9), "ax": _shape(0), "sp": _shape(-1)}, {}, False),
    ("concat of one input", "Concat", ["x"], {}, {"axis": 0}, True),
    ("split into one output", "Split", ["x"], {}, {"axis": 1}, True),
    ("split with sizes", "Split", ["x", "sz"], {"sz": _shape(3)}, {"axis": 1}, False),
    ("expand by ones", "Expand", ["x", "s"], {"s": _shape(1, 1)}, {}, True),
    ("expand by ones of a higher rank", "Expand", ["x", "s"], {"s": _shape(1, 1, 1)}, {}, False),
    ("expand by an empty shape", "Expand", ["x", "s"], {"s": np.zeros(0, np.int64)}, {}, True),
]


@pytest.mark.parametrize("case, op, inputs, consts, attrs, removed", INVALID, ids=[c[0] for c in INVALID])
def test_remove_invalid_node(case, op, inputs, consts, attrs, removed):
    nodes = [helper.make_node("Neg", ["x0"], ["x"], name="pre"),
             helper.make_node(op, inputs, ["t"], name="n", **attrs),
             helper.make_node("Cast", ["t"], ["y"], name="post", to=TensorProto.FLOAT)]
    m = model(nodes, [vi("x0", [2, 3])], [vi("y", None)], [const(k, v) for k, v in consts.items()],
              opset=13 if case == "split with sizes" else 12)
    feed_sets = signed_variants(random_feeds(m))
    wants = [run(m, feeds) for feeds in feed_sets]
    ir = IRGraph(m)
    node = node_named(ir, "n")
    result = grw.remove_invalid_node(ir, [node], {})
    if not removed:
        assert result == ([], []) and node_named(ir, "post").input[0] == "t"
        return
    assert result[0] == [node] and result[0][0] is node and result[1] == []
    apply(ir, result)
    assert [n.name for n in ir.node] == ["pre", "post"]
    onnx.checker.check_model(ir.model)
    for feeds, want in zip(feed_sets, wants):
        assert_same_outputs(run(ir.model, feeds), want)


# (case, element type of the ids, readers of the cast ids, graph outputs besides y, removed)
WIDENED_IDS = [
    ("int32 ids read as indices", TensorProto.INT32, [("Gather", ["table", "w"])], [], True),
    ("two Gathers read them", TensorProto.INT32, [("Gather", ["table", "w"]), ("Gather", ["table", "w"])], [], True),
    ("int16 ids", TensorProto.INT16, [("Gather", ["table", "w"])], [], False),
    ("also read as data", TensorProto.INT32, [("Gather", ["table", "w"]), ("Gather", ["w", "i0"])], [], False),
    ("also read by an Add", TensorProto.INT32, [("Gather", ["table", "w"]), ("Add", ["w", "w"])], [], False),
    ("a graph output", TensorProto.INT32, [("Gather", ["table", "w"])], ["w"], False),
]


@pytest.mark.parametrize("case, elem, readers, extra, removed", WIDENED_IDS, ids=[c[0] for c in WIDENED_IDS])
def test_remove_invalid_node_widened_gather_indices(case, elem, readers, extra, removed):
    # An export's input_ids.long(): the Gathers take the int32 ids as they are.
    nodes = [helper.make_node("Cast", ["ids"], ["w"], name="n", to=TensorProto.INT64)]
    nodes += [helper.make_node(op, ins, ["r{}".format(i)], name="r{}".format(i)) for i, (op, ins) in enumerate(readers)]
    nodes.append(helper.make_node("Concat", ["r{}".format(i) for i in range(len(readers)) if readers[i][1][0] == "table"],
                                  ["y"], name="post", axis=0))
    outputs = [vi("y", None)] + [vi(name, [2, 3], TensorProto.INT64) for name in extra]
    inits = [const("table", np.arange(15, dtype=np.float32).reshape(5, 3)), const("i0", np.array([1], np.int64))]
    m = model(nodes, [vi("ids", [2, 3], elem)], outputs, inits)
    feeds = {"ids": np.array([[0, 4, 2], [1, 1, 3]], onnx.helper.tensor_dtype_to_np_dtype(elem))}
    want = run(m, feeds)
    ir = IRGraph(m)
    node = node_named(ir, "n")
    result = grw.remove_invalid_node(ir, [node], {})
    if not removed:
        assert result == ([], [])
        return
    apply(ir, result)
    assert [n.op_type for n in ir.node if n.op_type == "Cast"] == []
    assert all(r.input[1] == "ids" for r in ir.node if r.op_type == "Gather")
    onnx.checker.check_model(ir.model)
    assert_same_outputs(run(ir.model, feeds), want)


def test_remove_invalid_node_keeps_graph_outputs_produced():
    # The node's output is a graph output: the producer of its input writes
    # it, and the producer's other readers follow.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="pre"),
             helper.make_node("Reshape", ["r", "s"], ["y"], name="n"),
             helper.make_node("Neg", ["r"], ["z"], name="other")]
    m = model(nodes, [vi("x", [2, 3])], [vi("y", [2, 3]), vi("z", [2, 3])], [const("s", _shape(2, 3))])
    feeds = random_feeds(m)
    want = run(m, feeds)
    ir = IRGraph(m)
    apply(ir, grw.remove_invalid_node(ir, [node_named(ir, "n")]))
    assert [(n.name, list(n.input), list(n.output)) for n in ir.node] == [
        ("pre", ["x"], ["y"]), ("other", ["y"], ["z"])]
    assert_same_outputs(run(ir.model, feeds), want)


@pytest.mark.parametrize("case", ["input is a graph input", "input is a graph output", "input is a constant",
                                  "shapes unknown", "shapes of unknown rank"])
def test_remove_invalid_node_refusals(case):
    s = const("s", _shape(2, 3))
    outputs = [vi("y", [2, 3])]
    inits = [s]
    data = "x"
    if case == "input is a graph output":
        outputs.append(vi("x", [2, 3]))
    if case == "input is a constant":
        inits.append(const("k", np.ones((2, 3), np.float32)))
        data = "k"
    nodes = [helper.make_node("Reshape", [data, "s"], ["y"], name="n")]
    if case == "input is a graph output":
        nodes = [helper.make_node("Relu", ["x0"], ["x"], name="pre"), helper.make_node("Reshape", ["x", "s"], ["t"], name="n"),
                 helper.make_node("Neg", ["t"], ["y"], name="post")]
    inputs = [vi("x0" if case == "input is a graph output" else "x", [2, 3])]
    if case == "shapes unknown":
        inputs = [vi("x", ["N", 3])]
        outputs = [vi("y", ["N", 3])]
        nodes = [helper.make_node("Reshape", ["x", "s"], ["t"], name="n"), helper.make_node("Neg", ["t"], ["y"])]
    if case == "shapes of unknown rank":
        # Neither shape is known, so they are not equal: the zeros may
        # broadcast the data to a larger shape.
        inputs = [vi("x", None)]
        outputs = [vi("y", None)]
        inits = [const("z", np.zeros((4, 2, 3), np.float32))]
        nodes = [helper.make_node("Add", ["x", "z"], ["t"], name="n"), helper.make_node("Neg", ["t"], ["y"])]
    ir = IRGraph(model(nodes, inputs, outputs, inits))
    assert grw.remove_invalid_node(ir, [node_named(ir, "n")]) == ([], [])


def test_remove_invalid_dataconvert():
    def ir_with(i_dtype, o_dtype, reader="Relu"):
        nodes = [helper.make_node("Relu", ["x"], ["a"], name="pre"), cvt("n", "a", "b", i_dtype, o_dtype),
                 helper.make_node(reader, ["b"], ["y"], name="post", **({"axis": 1} if reader == "Concat" else {}))]
        return IRGraph(model(nodes, [vi("x", [2, 3])], [vi("y", [2, 3])]))

    assert grw.remove_invalid_node(ir_with("int8", "int16"), [node_named(ir_with("int8", "int16"), "n")]) == (
        [], [])
    same = {"a": {"dtype": "int8", "min": [0.0], "max": [1.0]}, "b": {"dtype": "int8", "min": [0.0], "max": [1.0]}}
    other = {"a": {"dtype": "int8", "min": [0.0], "max": [1.0]}, "b": {"dtype": "int8", "min": [-1.0], "max": [1.0]}}
    for tab, reader, removed in ((same, "Relu", True), (other, "Relu", False), (other, "Concat", True),
                                 ({"a": same["a"]}, "Relu", True), (None, "Relu", True)):
        ir = ir_with("int8", "int8", reader)
        n = node_named(ir, "n")
        result = grw.remove_invalid_node(ir, [n], tab) if tab is not None else grw.remove_invalid_node(ir, [n])
        assert (result == ([n], [])) is removed, (tab, reader)
        assert result[0] == [] or result[0][0] is n


# ------------------------------------------------------------ equal siblings


def siblings(*nodes, inits=(), outputs=("y0", "y1", "y2"), shape=(1, 2, 4, 4)):
    """x -> the sibling nodes; each sibling output s<i> is read by a Cast to
    float that writes y<i>."""
    readers = [helper.make_node("Cast", [n.output[0]], ["y{}".format(i)], name="r{}".format(i), to=TensorProto.FLOAT)
               for i, n in enumerate(nodes)]
    m = model([helper.make_node("Neg", ["x0"], ["x"], name="pre")] + list(nodes) + readers,
              [vi("x0", list(shape))], [vi(o, None) for o in outputs[:len(nodes)]], inits)
    return m


def merge(m, first="s0"):
    feed_sets = signed_variants(random_feeds(m))
    wants = [run(m, feeds) for feeds in feed_sets]
    ir = IRGraph(m)
    result = grw._p_remove_parallel_node(ir, [node_named(ir, first)], {})
    merged = [n.name for n in result[0]]
    assert result[1] == []
    if merged:
        apply(ir, result)
        for feeds, want in zip(feed_sets, wants):
            assert_same_outputs(run(ir.model, feeds), want)
    return merged, ir


def test_equal_siblings_are_merged_into_the_first():
    merged, ir = merge(siblings(*[helper.make_node("Relu", ["x"], ["s{}".format(i)], name="s{}".format(i))
                                  for i in range(3)]))
    assert merged == ["s1", "s2"]
    assert [list(node_named(ir, "r{}".format(i)).input) for i in range(3)] == [["s0"]] * 3


@pytest.mark.parametrize("make, merged", [
    # Transposes with different perms, Casts to different types.
    (lambda: [helper.make_node("Transpose", ["x"], ["s0"], name="s0", perm=[0, 1, 3, 2]),
              helper.make_node("Transpose", ["x"], ["s1"], name="s1", perm=[0, 2, 1, 3]),
              helper.make_node("Transpose", ["x"], ["s2"], name="s2", perm=[0, 1, 3, 2])], ["s2"]),
    (lambda: [helper.make_node("Cast", ["x"], ["s0"], name="s0", to=TensorProto.FLOAT),
              helper.make_node("Cast", ["x"], ["s1"], name="s1", to=TensorProto.DOUBLE)], []),
    (lambda: [helper.make_node("LeakyRelu", ["x"], ["s0"], name="s0", alpha=0.2),
              helper.make_node("LeakyRelu", ["x"], ["s1"], name="s1", alpha=0.2),
              helper.make_node("LeakyRelu", ["x"], ["s2"], name="s2", alpha=0.3)], ["s1"]),
    # Default attributes equal explicit ones.
    (lambda: [helper.make_node("MaxPool", ["x"], ["s0"], name="s0", kernel_shape=[2, 2]),
              helper.make_node("MaxPool", ["x"], ["s1"], name="s1", kernel_shape=[2, 2], strides=[1, 1])], ["s1"]),
    # Averages that count the pads and one that does not.
    (lambda: [helper.make_node("AveragePool", ["x"], ["s{}".format(i)], name="s{}".format(i), kernel_shape=[3, 3],
                               pads=[1, 1, 1, 1], count_include_pad=c) for i, c in enumerate((1, 0, 1))], ["s2"]),
    (lambda: [helper.make_node("AveragePool", ["x"], ["s0"], name="s0", kernel_shape=[2, 2], ceil_mode=1,
                               strides=[3, 3]),
              helper.make_node("AveragePool", ["x"], ["s1"], name="s1", kernel_shape=[2, 2], strides=[3, 3])], []),
])
def test_sibling_attributes(make, merged):
    assert merge(siblings(*make()))[0] == merged


def test_a_maxpool_with_indices_refuses_its_whole_group():
    nodes = [helper.make_node("MaxPool", ["x"], ["s0"], name="s0", kernel_shape=[2, 2]),
             helper.make_node("MaxPool", ["x"], ["s1", "idx"], name="s1", kernel_shape=[2, 2]),
             helper.make_node("MaxPool", ["x"], ["s2"], name="s2", kernel_shape=[2, 2])]
    ir = IRGraph(siblings(*nodes))
    assert grw._p_remove_parallel_node(ir, [node_named(ir, "s0")], {}) == ([], [])


def test_siblings_that_stay():
    nodes = [helper.make_node("Relu", ["x"], ["s{}".format(i)], name="s{}".format(i)) for i in range(4)]
    m = siblings(*nodes[:2])
    # s2 stands before the matched node s3 ... order: pre, s0, s1, r0, r1; add
    # a sibling without readers and one that writes a graph output.
    m.graph.node.extend([nodes[2], nodes[3]])
    m.graph.output.append(vi("s3", None))
    merged, ir = merge(m, first="s1")
    assert merged == []  # s0 stands before s1; s2 has no reader; s3 is a graph output
    merged, ir = merge(m, first="s0")
    assert merged == ["s1"]


def test_a_reader_of_both_slots_is_redirected_twice():
    nodes = [helper.make_node("Relu", ["x"], ["s0"], name="s0"), helper.make_node("Relu", ["x"], ["s1"], name="s1"),
             helper.make_node("Add", ["s1", "s1"], ["y1"], name="add"),
             helper.make_node("Neg", ["s0"], ["y0"], name="neg")]
    m = model([helper.make_node("Relu", ["x0"], ["x"], name="pre")] + nodes, [vi("x0", [2])],
              [vi("y0", None), vi("y1", None)])
    merged, ir = merge(m)
    assert merged == ["s1"] and list(node_named(ir, "add").input) == ["s0", "s0"]


def test_reshape_and_slice_siblings():
    s = const("s", _shape(1, 32))
    s2 = const("s2", _shape(1, 32))
    reshapes = [helper.make_node("Reshape", ["x", n], ["s{}".format(i)], name="s{}".format(i))
                for i, n in enumerate(["s", "s2"])]
    assert merge(siblings(*reshapes, inits=[s, s2]))[0] == ["s1"]
    # Not when either output is a graph output.
    m = siblings(*reshapes, inits=[s, s2])
    m.graph.output.append(vi("s1", None))
    assert merge(m)[0] == []
    # Slices: omitted axes and steps equal their explicit defaults.
    st, en = const("st", _shape(0, 1)), const("en", _shape(1, 3))
    ax, sp, sp2 = const("ax", _shape(0, 1)), const("sp", _shape(1, 1)), const("sp2", _shape(1, 2))
    slices = [helper.make_node("Slice", ["x", "st", "en"], ["s0"], name="s0"),
              helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["s1"], name="s1"),
              helper.make_node("Slice", ["x", "st", "en", "ax", "sp2"], ["s2"], name="s2")]
    assert merge(siblings(*slices, inits=[st, en, ax, sp, sp2]))[0] == ["s1"]


def test_parameters_that_are_not_constants_must_be_the_same_tensor():
    shape_a = helper.make_node("Shape", ["x"], ["sa"], name="sha")
    shape_b = helper.make_node("Shape", ["x"], ["sb"], name="shb")
    reshapes = [helper.make_node("Reshape", ["x", "sa"], ["s0"], name="s0"),
                helper.make_node("Reshape", ["x", "sa"], ["s1"], name="s1"),
                helper.make_node("Reshape", ["x", "sb"], ["s2"], name="s2")]
    m = siblings(*reshapes)
    m.graph.node.insert(1, shape_b)
    m.graph.node.insert(1, shape_a)
    assert merge(m)[0] == ["s1"]


def test_conv_siblings():
    rng = np.random.default_rng(0)
    w = rng.standard_normal((3, 2, 1, 1)).astype(np.float32)
    w_other = w.copy()
    w_other[0, 0, 0, 0] += 1
    w3 = rng.standard_normal((3, 2, 3, 3)).astype(np.float32)
    inits = [const("w", w), const("wc", w.copy()), const("wo", w_other), const("w3", w3), const("w3c", w3.copy()),
             const("b", np.zeros(3, np.float32))]

    def convs(a, b, **kw):
        return [helper.make_node("Conv", a, ["s0"], name="s0"), helper.make_node("Conv", b, ["s1"], name="s1", **kw)]

    assert merge(siblings(*convs(["x", "w"], ["x", "wc"]), inits=inits))[0] == ["s1"]
    assert merge(siblings(*convs(["x", "w"], ["x", "wo"]), inits=inits))[0] == []
    assert merge(siblings(*convs(["x", "w"], ["x", "wc"], strides=[2, 2]), inits=inits))[0] == []
    assert merge(siblings(*convs(["x", "w", "b"], ["x", "wc", "b"]), inits=inits))[0] == []
    assert merge(siblings(*convs(["x", "w3"], ["x", "w3c"]), inits=inits))[0] == []


def test_sub_siblings():
    c, c_copy, c_other = (const(n, np.full((1, 2, 1, 1), v, np.float32)) for n, v in
                          (("c", 1.5), ("cc", 1.5), ("co", 2.5)))
    inits = [c, c_copy, c_other]

    def subs(a, b):
        return [helper.make_node("Sub", a, ["s0"], name="s0"), helper.make_node("Sub", b, ["s1"], name="s1")]

    assert merge(siblings(*subs(["x", "c"], ["x", "cc"]), inits=inits))[0] == ["s1"]
    assert merge(siblings(*subs(["c", "x"], ["cc", "x"]), inits=inits))[0] == ["s1"]
    assert merge(siblings(*subs(["x", "c"], ["x", "co"]), inits=inits))[0] == []
    assert merge(siblings(*subs(["x", "c"], ["c", "x"]), inits=inits))[0] == []
    assert merge(siblings(*subs(["x", "x"], ["x", "x"]), inits=inits))[0] == []


def test_a_matched_node_that_left_the_graph_merges_nothing():
    ir = IRGraph(siblings(helper.make_node("Relu", ["x"], ["s0"], name="s0"),
                          helper.make_node("Relu", ["x"], ["s1"], name="s1")))
    stray = helper.make_node("Relu", ["x"], ["s9"], name="s9")
    assert grw._p_remove_parallel_node(ir, [stray], {}) == ([], [])


# ------------------------------------------------------------ data converts


def _island(op="Relu", d0=("int8", "float16"), d1=("float16", "int8"), extra_inputs=(), inits=(),
            op_outputs=1, graph_outputs=("y",), **kw):
    nodes = [helper.make_node("Relu", ["x"], ["q"], name="pre"), cvt("c0", "q", "f", *d0),
             helper.make_node(op, ["f"] + list(extra_inputs), ["g"] + ["g2"] * (op_outputs - 1), name="op"),
             cvt("c1", "g", "q2", *d1), helper.make_node("Neg", ["q2"], ["y"], name="post")]
    outputs = [vi(o, None) for o in graph_outputs]
    return IRGraph(model(nodes, [vi("x", [1, 4])], outputs, inits), **kw)


def test_dataconvert_island_of_one_operator_is_taken_back():
    for d0, d1 in ((("int8", "float16"), ("float16", "int8")), (("int16", "float32"), ("float32", "int16"))):
        ir = _island(d0=d0, d1=d1)
        c0, op, c1 = (node_named(ir, n) for n in ("c0", "op", "c1"))
        result = grw._p_remove_dataconvert_for_q_op(ir, [c0], {})
        assert result == ([c0, c1], []) and list(op.input) == ["q"] and list(op.output) == ["q2"]
        apply(ir, result)
        assert [n.name for n in ir.node] == ["pre", "op", "post"]


@pytest.mark.parametrize("kw", [
    dict(d0=("float16", "int8"), d1=("int8", "float16")),
    dict(d0=("int8", "int16"), d1=("int16", "int8")),
    dict(d1=("float16", "int16")),
    dict(op="Softmax"),
    dict(op="cxLayerNorm"),
    dict(op="Dropout", op_outputs=2, graph_outputs=("y", "g2")),
    dict(extra_inputs=["w"], inits=[const("w", np.ones((1, 4), np.float32))], op="Add"),
    dict(graph_outputs=("y", "g")),
])
def test_dataconvert_islands_left_alone(kw):
    ir = _island(**kw)
    op = node_named(ir, "op")
    before = (list(op.input), list(op.output))
    assert grw._p_remove_dataconvert_for_q_op(ir, [node_named(ir, "c0")], {}) == ([], [])
    assert (list(op.input), list(op.output)) == before


def test_dataconvert_island_rules_of_targets_and_constant_inputs():
    # A Softmax in a QAT model; a Reshape with an int64 shape input.
    ir = _island(op="Softmax", qat=True)
    assert grw._p_remove_dataconvert_for_q_op(ir, [node_named(ir, "c0")], {})[0]
    ir = _island(op="Reshape", extra_inputs=["s"], inits=[const("s", _shape(1, 4))])
    assert grw._p_remove_dataconvert_for_q_op(ir, [node_named(ir, "c0")], {})[0]
    # The first converter with two readers.
    ir = _island()
    ir.model.graph.node.append(helper.make_node("Abs", ["f"], ["z"], name="abs"))
    ir.model.graph.output.append(vi("z", None))
    ir.rebuild()
    assert grw._p_remove_dataconvert_for_q_op(ir, [node_named(ir, "c0")], {}) == ([], [])


def test_dataconvert_island_that_reads_the_float_tensor_twice():
    nodes = [helper.make_node("Relu", ["x"], ["q"], name="pre"), cvt("c0", "q", "f", "int8", "float16"),
             helper.make_node("Add", ["f", "f"], ["g"], name="op"), cvt("c1", "g", "q2", "float16", "int8"),
             helper.make_node("Neg", ["q2"], ["y"], name="post")]
    ir = IRGraph(model(nodes, [vi("x", [1, 4])], [vi("y", None)]))
    op = node_named(ir, "op")
    assert grw._p_remove_dataconvert_for_q_op(ir, [node_named(ir, "c0")], {})[0]
    assert list(op.input) == ["q", "q"]


@pytest.mark.parametrize("first, second, qat, result", [
    (("float32", "int8"), ("int8", "float16"), False, ("float32", "float16")),
    (("float32", "int8"), ("int8", "float16"), True, None),
    (("float32", "int16"), ("int16", "float16"), True, None),
    (("int8", "float16"), ("float16", "float32"), True, ("int8", "float32")),
    (("int8", "float16"), ("float16", "int8"), False, ("int8", "int8")),
])
def test_fuse_two_dataconvert(first, second, qat, result):
    nodes = [cvt("c0", "x", "m", *first), cvt("c1", "m", "y", *second)]
    ir = IRGraph(model(nodes, [vi("x", [2])], [vi("y", None)]), qat=qat)
    matched = list(ir.node)
    tab = {"x": {"dtype": "int8"}}
    removed, added = grw._p_fuse_two_dataconvert(ir, matched, tab)
    assert tab == {"x": {"dtype": "int8"}}
    if result is None:
        assert (removed, added) == ([], [])
        return
    assert removed is matched and len(added) == 1
    new = added[0]
    assert (new.op_type, new.name, list(new.input), list(new.output)) == ("cxDataConvert", "c0", ["x"], ["y"])
    assert [(a.name, a.s.decode()) for a in new.attribute] == [("i_dtype", result[0]), ("o_dtype", result[1])]


def test_fuse_two_dataconvert_refuses_types_that_do_not_meet():
    nodes = [cvt("c0", "x", "m", "int8", "float16"), cvt("c1", "m", "y", "float32", "int8")]
    for qat in (False, True):
        ir = IRGraph(model(nodes, [vi("x", [2])], [vi("y", None)]), qat=qat)
        with pytest.raises(ValueError, match="o_dtype_0 'float16' != i_dtype_1 'float32' in 'c0'"):
            grw._p_fuse_two_dataconvert(ir, list(ir.node), {})


def test_softmax13_siblings_are_merged():
    """cxSoftmax13 (the opset-13 Softmax the rules make) has no kernel of
    ONNX Runtime: the merged graph is run in standard operators."""
    from cx_standard import to_standard

    m = siblings(*[helper.make_node("cxSoftmax13", ["x"], ["s{}".format(i)], name="s{}".format(i), axis=a)
                   for i, a in enumerate((1, 1, -1))])
    feed_sets = signed_variants(random_feeds(m))
    wants = [run(to_standard(m), feeds) for feeds in feed_sets]
    ir = IRGraph(m)
    result = grw._p_remove_parallel_node(ir, [node_named(ir, "s0")], {})
    assert [x.name for x in result[0]] == ["s1"]
    apply(ir, result)
    for feeds, want in zip(feed_sets, wants):
        assert_same_outputs(run(to_standard(ir.model), feeds), want)
