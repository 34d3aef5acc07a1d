"""The rule engine (GraphRefiner.fuse_ops) over test rule tables: cycles and
scans, chain and positional matching, the quantisation guard, the pass list,
procedures that are not there, the guard against rules that undo each other,
where the scan resumes, the log and the pass-control listing."""

import os

import numpy as np
import pytest
from onnx import helper

from qelv.api import graph_refiner as gr
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.graph_rewrites import MissingProcedure
from qelv.api.net_graph import IRGraph

from optimiser_support import assert_same_outputs, const, model, qlog, random_feeds, run, vi  # noqa: F401


def chain(*ops, shape=(2, 3)):
    """x -> op0 -> t0 -> op1 -> ... -> y, nodes named n0, n1, ..."""
    nodes = []
    prev = "x"
    for i, op in enumerate(ops):
        out = "y" if i == len(ops) - 1 else "t{}".format(i)
        nodes.append(helper.make_node(op, [prev], [out], name="n{}".format(i)))
        prev = out
    return model(nodes, [vi("x", list(shape))], [vi("y", list(shape))])


def bypass(ir, node):
    """Removes a one-input node, its readers reading its input: ([node], []),
    or nothing when its output is a graph output."""
    out = node.output[0]
    if out in ir.outputs:
        return [], []
    for reader in ir.next_nodes(node):
        for j, name in enumerate(reader.input):
            if name == out:
                reader.input[j] = node.input[0]
    return [node], []


def retype(node, op_type):
    """([node], [a node of ``op_type`` in its place, same tensors])."""
    new = helper.make_node(op_type, list(node.input), list(node.output), name=node.name + "_" + op_type)
    return [node], [new]


class Recorder:
    """Procedures that record their calls (rule name, op types)."""

    def __init__(self):
        self.calls = []

    def proc(self, rule, action):
        def p(ir, nodes, quant_tab):
            self.calls.append((rule, [n.op_type for n in nodes]))
            return action(ir, nodes, quant_tab)
        return p


def never(ir, nodes, quant_tab):
    return [], []


@pytest.fixture
def tables(monkeypatch):
    """Installs two test tables; returns a function that fills them."""
    def use(first, second=None):
        monkeypatch.setattr(gr, "graph_rewrites", first)
        monkeypatch.setattr(gr, "convert_rules", second if second is not None else {})
    return use


def refiner(m, meta=None, **kw):
    ir = IRGraph(m, **kw)
    return GraphRefiner(ir, meta if meta is not None else {}, None, None)


def test_nothing_to_do_scans_each_table_once(tables, qlog, monkeypatch):
    rec = Recorder()
    tables({"a": {"ops": ["Relu"], "proc": rec.proc("a", never)}},
           {"b": {"ops": ["Relu"], "proc": rec.proc("b", never)}})
    ref = refiner(chain("Relu", "Neg"), meta={"attrs": {}}, check=True)
    rebuilds = []
    real = ref.ir.rebuild
    monkeypatch.setattr(ref.ir, "rebuild", lambda *a, **k: (rebuilds.append(k), real(*a, **k)))
    monkeypatch.setattr(ref, "fold_constant", lambda *a, **k: pytest.fail("fold_constant must not run"))
    ref.fuse_ops()
    assert rec.calls == [("a", ["Relu"]), ("b", ["Relu"])]
    assert rebuilds == [{"sort_nodes": True}]
    assert qlog.lines("INFO") == ["fuse_ops ...", "fuse_ops done.", ""]
    assert not os.path.exists("check3_fuse_ops.onnx")


def test_cycles_alternate_until_one_changes_nothing(tables, qlog):
    rec = Recorder()
    tables({"remove_identity": {"ops": ["Identity"], "proc": rec.proc("remove_identity", lambda ir, n, q: bypass(ir, n[0]))}},
           {"sigmoid_to_identity": {"ops": ["Sigmoid"], "proc": rec.proc("sigmoid_to_identity",
                                                                        lambda ir, n, q: retype(n[0], "Identity"))}})
    m = chain("Relu", "Sigmoid", "Neg")
    ref = refiner(m)
    ref.fuse_ops()
    # Cycle 1 (first table) finds nothing; cycle 2 turns the Sigmoid into an
    # Identity, rescans; cycle 3 (first table again) removes it, rescans;
    # cycle 4 (second table) changes nothing and ends the engine.
    assert [c[0] for c in rec.calls] == ["sigmoid_to_identity", "remove_identity"]
    assert [n.op_type for n in ref.ir.node] == ["Relu", "Neg"]
    assert qlog.lines("INFO")[1:4] == ["fuse_ops results:", "    sigmoid_to_identity: remove node = ['n1'], add node = "
                                   "['n1_Identity']", "    remove_identity: remove node = ['n1_Identity']"]


def test_chain_matching(tables):
    rec = Recorder()
    tables({"relu_neg": {"ops": ["Relu", "Neg"], "proc": rec.proc("relu_neg", never)}})

    def run_on(nodes, outputs):
        rec.calls.clear()
        m = model(nodes, [vi("x", [2])], [vi(o, [2]) for o in outputs])
        refiner(m).fuse_ops()
        return [c[1] for c in rec.calls]

    relu = helper.make_node("Relu", ["x"], ["r"], name="relu")
    neg = helper.make_node("Neg", ["r"], ["y"], name="neg")
    assert run_on([relu, neg], ["y"]) == [["Relu", "Neg"]]
    # The first node feeds two readers: no match.
    assert run_on([relu, neg, helper.make_node("Abs", ["r"], ["z"], name="abs")], ["y", "z"]) == []
    # The last node may feed two readers or write a graph output.
    neg2 = helper.make_node("Neg", ["r"], ["n"], name="neg2")
    assert run_on([relu, neg2, helper.make_node("Abs", ["n"], ["y"], name="a"),
                   helper.make_node("Sin", ["n"], ["z"], name="s")], ["y", "z", "n"]) == [["Relu", "Neg"]]
    # A reader that reads the node twice is one reader.
    twice = helper.make_node("Neg", ["r"], ["t"], name="neg3")
    assert run_on([relu, twice, helper.make_node("Add", ["t", "t"], ["y"], name="add")], ["y"]) == [
        ["Relu", "Neg"]]
    # An intermediate node that writes a graph output blocks the match.
    assert run_on([relu, neg], ["y", "r"]) == []


def test_positional_matching_counts_fed_inputs_at_consecutive_positions(tables):
    rec = Recorder()
    tables({"pos": {"ops": ["Relu", "Add", "Neg"], "proc": rec.proc("pos", never), "n_pre_nodes": [1, 2, 9]}})
    c = const("c", np.ones(2, np.float32))

    def run_on(nodes, inits=()):
        rec.calls.clear()
        m = model(nodes, [vi("x", [2]), vi("x2", [2])], [vi("y", [2]), vi("z", [2])], inits)
        refiner(m, ).fuse_ops(sort_nodes=False)
        return [[n for n in c[1]] for c in rec.calls]

    # The Add reads the graph input x2 and a node output (2); the Neg stands
    # next in the list although it reads the Relu, not the Add.
    nodes = [helper.make_node("Relu", ["x"], ["r"], name="relu"),
             helper.make_node("Add", ["r", "x2"], ["a"], name="add"),
             helper.make_node("Neg", ["r"], ["y"], name="neg"),
             helper.make_node("Sin", ["a"], ["z"], name="sin")]
    assert run_on(nodes) == [["Relu", "Add", "Neg"]]
    # A constant does not count; one produced tensor read twice counts twice.
    nodes[1] = helper.make_node("Add", ["r", "c"], ["a"], name="add")
    assert run_on(nodes, [c]) == []
    nodes[1] = helper.make_node("Add", ["r", "r"], ["a"], name="add")
    assert run_on(nodes) == [["Relu", "Add", "Neg"]]
    # A matching reader that stands elsewhere in the list does not match.
    nodes = [nodes[0], nodes[2], nodes[1], nodes[3]]
    assert run_on(nodes) == []


def test_an_empty_result_lets_the_next_rule_try_the_same_node(tables):
    rec = Recorder()
    tables({"first": {"ops": ["Neg"], "proc": rec.proc("first", never)},
            "second": {"ops": ["Neg"], "proc": rec.proc("second", lambda ir, n, q: retype(n[0], "Abs"))}})
    ref = refiner(chain("Neg"))
    ref.fuse_ops()
    assert [c[0] for c in rec.calls][:2] == ["first", "second"]
    assert [n.op_type for n in ref.ir.node] == ["Abs"]


@pytest.mark.parametrize("opt_level, tab, guarded", [
    (2, {"x": {"dtype": "int8"}}, True),
    (0, {"y": {"dtype": "int16"}}, True),
    (3, {"x": {"dtype": "int8"}}, False),
    (2, {"x": {"dtype": "float16"}}, False),
    (2, {}, False),
])
def test_q_equal_guards_quantised_groups_below_level_3(tables, opt_level, tab, guarded):
    rec = Recorder()
    tables({"guarded": {"ops": ["Relu"], "proc": rec.proc("guarded", never), "q_equal": False},
            "free": {"ops": ["Relu"], "proc": rec.proc("free", never)}})
    ref = refiner(chain("Relu"), opt_level=opt_level)
    ref.fuse_ops(dict(tab))
    assert [c[0] for c in rec.calls] == (["free"] if guarded else ["guarded", "free"])


def test_pass_list_and_npu_exclusion(tables, qlog):
    rec = Recorder()
    tables({"a": {"ops": ["Neg"], "proc": rec.proc("a", lambda ir, n, q: retype(n[0], "Abs"))},
            "b": {"ops": ["Neg"], "proc": rec.proc("b", lambda ir, n, q: retype(n[0], "Sin")),
                  "excl_npu": ["v2"]},
            "c": {"ops": ["Neg"], "proc": rec.proc("c", lambda ir, n, q: retype(n[0], "Cos"))}})
    ref = refiner(chain("Neg"), npu_target="v2")
    ref.fuse_ops(passes=["b", "c"])
    assert [n.op_type for n in ref.ir.node] == ["Cos"]
    assert "fuse_ops with passes results:" in qlog.lines("INFO")
    rec.calls.clear()
    ref = refiner(chain("Neg"))
    ref.fuse_ops(passes=[])
    assert rec.calls == [] and [n.op_type for n in ref.ir.node] == ["Neg"]


def test_missing_procedures_are_skipped_with_a_debug_line(tables, qlog):
    tables({"not_yet": {"ops": ["Neg"], "proc": MissingProcedure("_p_not_yet")},
            "here": {"ops": ["Neg"], "proc": lambda ir, n, q: retype(n[0], "Abs")}})
    ref = refiner(chain("Neg", "Neg", shape=(2,)))
    ref.fuse_ops()
    assert [n.op_type for n in ref.ir.node] == ["Abs", "Abs"]
    lines = [x for x in qlog.lines("DEBUG") if "not_yet" in x]
    assert lines == ["fuse_ops: rule 'not_yet' skipped, its procedure '_p_not_yet' is not available in this "
                     "installation yet."]


@pytest.mark.parametrize("split", [False, True])
def test_rules_that_undo_each_other_stop_with_a_warning(tables, qlog, split):
    to_abs = {"ops": ["Neg"], "proc": lambda ir, n, q: retype(n[0], "Abs")}
    to_neg = {"ops": ["Abs"], "proc": lambda ir, n, q: retype(n[0], "Neg")}
    if split:
        tables({"to_abs": to_abs}, {"to_neg": to_neg})
    else:
        tables({"to_abs": to_abs, "to_neg": to_neg})
    m = chain("Relu", "Neg")
    feeds = random_feeds(m)
    ref = refiner(m)
    ref.fuse_ops()
    warning = [x for x in qlog.lines("WARNING") if "undo each other" in x]
    assert len(warning) == 1 and "['to_abs', 'to_neg']" in warning[0]
    assert qlog.lines("INFO")[-2:] == ["fuse_ops done.", ""]
    assert [n.op_type for n in ref.ir.node][0] == "Relu"


def _add_of(ir, node, value, name):
    """([node], [an Add of the same input and a new constant ``name`` = value])."""
    ir.set_const(name, np.full((3,), value, np.float32))
    return [node], [helper.make_node("Add", [node.input[0], name], list(node.output), name=node.name + "_")]


@pytest.mark.parametrize("looping", [False, True])
def test_rewrites_that_change_only_constant_values(tables, qlog, looping):
    """Graphs of one form whose constants differ in value are not a loop; a
    loop through constants of fresh names is one all the same."""
    count = iter(range(1000))

    def step(ir, nodes, quant_tab):
        c = ir.get_const(nodes[0].input[1])
        if c is None or (not looping and c[0] >= 64):
            return [], []
        value = (3.0 - c[0]) if looping else c[0] * 2  # 1 <-> 2, or 1, 2, 4, ... 64
        return _add_of(ir, nodes[0], value, "c{}".format(next(count)))

    tables({"step": {"ops": ["Add"], "proc": step}})
    m = model([helper.make_node("Add", ["x", "c"], ["y"], name="add")], [vi("x", [3])], [vi("y", [3])],
              [const("c", np.ones(3, np.float32))])
    ref = refiner(m)
    ref.fuse_ops()
    warning = [x for x in qlog.lines("WARNING") if "undo each other" in x]
    if looping:
        assert len(warning) == 1 and "['step']" in warning[0]
    else:
        assert warning == []
        np.testing.assert_array_equal(ref.ir.get_const(ref.ir.node[0].input[1]), np.full(3, 64, np.float32))


def test_a_result_that_is_not_the_pair_of_lists_is_an_error(tables):
    tables({"bad": {"ops": ["Neg"], "proc": lambda ir, n, q: None}})
    with pytest.raises(ValueError, match="The rule 'bad' returned None"):
        refiner(chain("Neg")).fuse_ops()


def test_a_rule_may_not_drop_a_graph_output(tables):
    tables({"drop": {"ops": ["Neg"], "proc": lambda ir, n, q: ([n[0]], [])}})
    with pytest.raises(ValueError, match="The rule 'drop' left the graph output 'y' without a producer!"):
        refiner(chain("Relu", "Neg")).fuse_ops()


def test_the_scan_resumes_behind_the_rewritten_place(tables):
    seen = []

    def insert_only(ir, nodes, quant_tab):
        # Adds an Abs behind the first Relu once: nothing removed.
        node = nodes[0]
        seen.append(node.name)
        if node.name != "n0" or any(n.op_type == "Abs" for n in ir.node):
            return [], []
        out = node.output[0]
        new = helper.make_node("Abs", [out], [out + "_abs"], name="abs")
        for reader in ir.next_nodes(node):
            reader.input[0] = out + "_abs"
        return [], [new]

    tables({"mark": {"ops": ["Relu"], "proc": insert_only}, "look": {"ops": ["Abs"], "proc": never}})
    ref = refiner(chain("Relu", "Relu", "Relu", shape=(2,)))
    ref.fuse_ops(sort_nodes=False)
    # First scan: n0 rewritten, the scan goes on behind the new Abs, at n1.
    assert seen[:3] == ["n0", "n1", "n2"]

    removed_at = []

    def remove_second(ir, nodes, quant_tab):
        removed_at.append(nodes[0].name)
        if nodes[0].name == "n1":
            return bypass(ir, nodes[0])
        return [], []

    tables({"rm": {"ops": ["Neg"], "proc": remove_second}})
    ref = refiner(chain("Neg", "Neg", "Neg", shape=(2,)))
    ref.fuse_ops(sort_nodes=False)
    # n1 removed: the scan goes on at n2, the node that followed it.
    assert removed_at[:3] == ["n0", "n1", "n2"]


def test_log_merges_consecutive_removals_of_one_rule(tables, qlog):
    def rm(ir, nodes, quant_tab):
        return bypass(ir, nodes[0])

    tables({"rm_neg": {"ops": ["Neg"], "proc": rm},
            "sin_to_cos": {"ops": ["Sin"], "proc": lambda ir, n, q: retype(n[0], "Cos")},
            "rm_abs": {"ops": ["Abs"], "proc": rm}})
    ref = refiner(chain("Neg", "Neg", "Neg", "Sin", "Neg", "Abs", "Relu", shape=(2,)))
    ref.fuse_ops(sort_nodes=False)
    lines = qlog.lines("INFO")
    start = lines.index("fuse_ops results:")
    assert lines[start + 1:start + 5] == [
        "    rm_neg: remove node = ['n0', 'n1', 'n2']",
        "    sin_to_cos: remove node = ['n3'], add node = ['n3_Cos']",
        "    rm_neg: remove node = ['n4']",
        "    rm_abs: remove node = ['n5']",
    ]


def test_pending_removals_wait_behind_an_added_node_line_of_the_same_rule(tables, qlog):
    def proc(ir, nodes, quant_tab):
        node = nodes[0]
        if node.name == "n1":
            return retype(node, "Abs")
        return bypass(ir, node)

    tables({"r": {"ops": ["Neg"], "proc": proc}})
    ref = refiner(chain("Neg", "Neg", "Relu", shape=(2,)))
    ref.fuse_ops(sort_nodes=False)
    lines = qlog.lines("INFO")
    start = lines.index("fuse_ops results:")
    assert lines[start + 1:start + 3] == ["    r: remove node = ['n1'], add node = ['n1_Abs']",
                                          "    r: remove node = ['n0']"]


def test_pass_control_listing(tables, qlog):
    tables({"neg_to_abs": {"ops": ["Neg"], "proc": lambda ir, n, q: retype(n[0], "Abs")}})
    ref = refiner(chain("Neg", "Relu", "Neg", shape=(2,)))
    ref.fuse_ops(passes_print=True, passes_ops_corrected=True)
    listing = [x for x in qlog.lines("WARNING") if "passes_enable" in x]
    assert listing == ["fuse_ops: You can pass the following list as the parameter of optimize_onnx, and then "
                       "modify the list to achieve pass control!\npasses_enable = [\n    'correct_ops',\n"
                       "    'neg_to_abs',\n]\n"]
    qlog.records.clear()
    refiner(chain("Relu")).fuse_ops(passes_print=True, passes_ops_corrected=True)
    assert [x for x in qlog.lines("WARNING") if "passes_enable = [\n    'correct_ops',\n]" in x]
    qlog.records.clear()
    refiner(chain("Neg")).fuse_ops(passes=["neg_to_abs"], passes_print=True)
    assert not [x for x in qlog.lines("WARNING") if "passes_enable" in x]


def test_check_mode_and_constant_folding_after_rewrites(tables, monkeypatch):
    tables({"neg_to_abs": {"ops": ["Neg"], "proc": lambda ir, n, q: retype(n[0], "Abs")}})
    folds = []

    def make(meta, qat=False):
        ref = refiner(chain("Neg"), meta=meta, check=True, qat=qat)
        monkeypatch.setattr(ref, "fold_constant", lambda *a, **k: folds.append(k))
        return ref

    make({"attrs": {}}).fuse_ops()
    assert folds == [{"no_check": True}] and os.path.exists("check3_fuse_ops.onnx")
    os.remove("check3_fuse_ops.onnx")
    make({}).fuse_ops(check_disable=True)
    assert folds == [{"no_check": True}] and not os.path.exists("check3_fuse_ops.onnx")
    make({"attrs": {}}, qat=True).fuse_ops()
    assert len(folds) == 1


def test_the_engine_keeps_results_and_cleans_the_quantisation_table(tables, monkeypatch):
    # A quantised graph: the upkeep step runs with the services it needs.
    monkeypatch.setattr(gr, "no_change_node", ["Reshape", "Transpose"])
    monkeypatch.setattr(gr, "tab_input_no_quant", {})
    tables({"drop_neg": {"ops": ["Neg"], "proc": lambda ir, n, q: bypass(ir, n[0])}})
    m = chain("Neg", "Relu")
    feeds = random_feeds(m)
    ref = refiner(m)
    tab = {name: {"dtype": "float16", "name": name} for name in ("x", "t0", "y", "stale")}
    ref.fuse_ops(tab)
    assert ref.quant_tab is tab and list(tab) == ["x", "y"]
    np.testing.assert_array_equal(run(ref.ir.model, feeds)[0], np.maximum(feeds["x"], 0))
