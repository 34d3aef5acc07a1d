"""Nodes of kinds that the compiler does not take: a build names all of them in
one refusal, before the rule engine where no rule could remove them, and the
package's list of the compiler's kinds and the README's list are the ones
generated from the compiler's operator table."""

import os
import subprocess
import sys

import pytest

from onnx import TensorProto as T
from onnx import helper as h

from qelv.api.compiler_kinds import LOWERED_KINDS
from qelv.api.operator_support import compiler_takes, rule_kinds
from test_build_refusals import save, session_run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_generated_kinds_and_readme_are_current():
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_compiler_kinds.py"), "--check"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def test_kinds_follow_the_lowerings():
    # The lowering test's own list of forms is written independently of the table.
    assert {"Conv", "MatMul", "Softmax", "Gather", "cxLayerNorm", "Cast"} <= LOWERED_KINDS
    assert not {"And", "Not", "Where", "Erf", "Neg", "Shape"} & LOWERED_KINDS
    assert compiler_takes("CustomFoo") and not compiler_takes("Foo")
    assert {"Erf", "Where", "Identity"} <= rule_kinds()


def test_build_names_every_untaken_node_before_the_rules(tmp_path, log):
    # A float input gated by a boolean mask computed from an int64 input, as
    # a transformer's export computes its attention mask: And and Not read
    # the input and cannot fold; an Erf that no rule fuses goes alongside.
    nodes = [
        h.make_node("Constant", [], ["zero"], value=h.make_tensor("z", T.INT64, [1], [0])),
        h.make_node("Greater", ["mask", "zero"], ["pos"], name="gt"),
        h.make_node("Not", ["pos"], ["neg"], name="not"),
        h.make_node("And", ["pos", "pos"], ["both"], name="and_0"),
        h.make_node("And", ["both", "neg"], ["none"], name="and_1"),
        h.make_node("Cast", ["none"], ["nf"], name="cast", to=T.FLOAT),
        h.make_node("Erf", ["x"], ["e"], name="erf"),
        h.make_node("Add", ["e", "nf"], ["y"], name="add"),
    ]
    inputs = [h.make_tensor_value_info("x", T.FLOAT, [1, 8]), h.make_tensor_value_info("mask", T.INT64, [1, 8])]
    _, path = save(tmp_path, nodes, [h.make_tensor_value_info("y", T.FLOAT, [1, 8])], inputs)
    _, status, errors, stages, _ = session_run(path, log)
    assert status == -1
    refusal = next(line for line in errors if "takes no operator" in line)
    for node, out in (("not", "neg"), ("and_0", "both"), ("and_1", "none")):
        assert "(name=\"{}\") -> '{}'".format(node, out) in refusal, refusal
    # The Erf might still be fused by a rule: not refused at this point.
    assert "erf" not in refusal and "And, Not" in refusal
    assert "fuse_ops" not in stages and "compile" not in stages


def test_build_names_what_the_rules_left(tmp_path, log):
    # An Erf that no GELU pattern surrounds reaches the last check.
    nodes = [h.make_node("Erf", ["x"], ["e"], name="erf"), h.make_node("Relu", ["e"], ["r"], name="relu"),
             h.make_node("Erf", ["r"], ["y"], name="erf_2")]
    _, path = save(tmp_path, nodes, [h.make_tensor_value_info("y", T.FLOAT, [1, 8])],
                   [h.make_tensor_value_info("x", T.FLOAT, [1, 8])])
    _, status, errors, stages, _ = session_run(path, log)
    assert status == -1
    refusal = next(line for line in errors if "takes no operator" in line)
    assert "Erf(name=\"erf\") -> 'e'" in refusal and "Erf(name=\"erf_2\") -> 'y'" in refusal, refusal
    # Beside the compiler's own refusal of the first.
    assert any("qelvc: Meet unsupported operator: Erf" in line for line in errors), errors
    assert "fuse_ops" in stages


def test_a_refusal_of_a_read_dropout_beside_other_kinds_gives_each_its_hint():
    """The hint of a refusal fits its nodes: a Dropout whose mask the model
    reads is a training graph's, the other kinds get the export advice."""
    from qelv.api.operator_support import refusal

    nodes = [h.make_node("Dropout", ["x"], ["d", "m"], name="drop"), h.make_node("Neg", ["d"], ["n"], name="neg"),
             h.make_node("Cast", ["m"], ["mf"], to=T.FLOAT), h.make_node("Mul", ["n", "mf"], ["y"], name="mul")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4])])
    text = refusal(nodes[:2], graph)
    assert text.endswith(". The model reads the mask 'm' of Dropout(name=\"drop\"), and the optimiser removes only "
                         "a Dropout whose mask nothing reads. Remove them from the model or for the Neg node: export "
                         "the negation as a product by -1 (x * -1 in place of -x or torch.neg(x); a rotary "
                         "embedding's rotate_half as torch.cat((x2 * -1, x1), dim=-1)), which the compiler takes; "
                         "for the Dropout node: export the model in inference mode (model.eval() before "
                         "torch.onnx.export), which leaves out its Dropouts!"), text
    # A Dropout whose mask nothing reads says nothing of a mask.
    graph.node[2].input[0] = "x"
    assert "reads the mask" not in refusal(nodes[:1], graph)
    # A mask that the model gives out is read, by the model's caller.
    graph.output.extend([h.make_tensor_value_info("m", T.BOOL, [1, 4])])
    assert "The model reads the mask 'm' of Dropout(name=\"drop\")" in refusal(nodes[:1], graph)


@pytest.mark.parametrize("kinds, held, absent", [
    # A rotary embedding's rotate_half: a negation that no fixed mask folds.
    (["Neg"], ["export the negation as a product by -1 (x * -1"], ["fixed mask"]),
    # A text-to-speech flow's value-dependent indices and noise.
    (["NonZero", "RandomNormalLike"], ["for the NonZero node: compute the indices outside the model",
                                       "for the RandomNormalLike node: draw the random values outside the model"],
     ["fixed mask"]),
    # A kind of no remedy of its own keeps the export advice, beside a Neg's.
    (["Neg", "Erf"], ["for the Erf node: export the model so that these nodes fold",
                      "for the Neg node: export the negation as a product by -1"], []),
])
def test_each_refused_kind_gets_a_remedy_that_fits_it(kinds, held, absent):
    from qelv.api.operator_support import refusal

    nodes = [h.make_node(k, ["x"], ["o{}".format(i)], name="n{}".format(i)) for i, k in enumerate(kinds)]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("o{}".format(i), T.FLOAT, [1, 4]) for i in range(len(kinds))])
    text = refusal(nodes, graph)
    for part in held:
        assert part in text, text
    for part in absent:
        assert part not in text, text


def _graph(nodes, outputs, inputs=("x",)):
    import onnx.helper as oh
    from onnx import TensorProto

    return oh.make_graph(nodes, "g", [oh.make_tensor_value_info(i, TensorProto.FLOAT, [2, 3]) for i in inputs],
                         [oh.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs])


def test_a_shape_or_size_of_a_computed_value_is_left_out_of_what_the_inputs_reach():
    # Fixed shapes fold: a Shape or a Size of a value computed from the
    # inputs is no node the build keeps, nor is what reads it.
    import onnx.helper as oh
    from qelv.api.operator_support import untaken_from_inputs

    for kind in ("Shape", "Size"):
        g = _graph([oh.make_node("Neg", ["x"], ["n"]), oh.make_node(kind, ["n"], ["s"]),
                    oh.make_node("Hardmax", ["s"], ["h"])], ["h", "n"])
        assert [(n.op_type, i, p) for n, i, p in untaken_from_inputs(g)] == [("Neg", 0, [0])], kind


def test_what_a_nested_body_reads_is_on_the_way_to_an_output():
    # Hardmax(x) is read only inside an If nested in another If's branch:
    # the outer If's output needs it.
    import onnx.helper as oh
    from onnx import TensorProto
    from qelv.api.operator_support import untaken_from_inputs

    def branch(name, node):
        return oh.make_graph([node], name, [], [oh.make_tensor_value_info(node.output[0], TensorProto.FLOAT, None)])

    inner = oh.make_node("If", ["c"], ["i"], then_branch=branch("t2", oh.make_node("Identity", ["h"], ["a"])),
                         else_branch=branch("e2", oh.make_node("Identity", ["h"], ["b"])))
    outer = oh.make_node("If", ["c"], ["y"], then_branch=branch("t1", inner),
                         else_branch=branch("e1", oh.make_node("Identity", ["x"], ["d"])))
    g = _graph([oh.make_node("Hardmax", ["x"], ["h"]), outer], ["y"], inputs=("x", "c"))
    assert [n.op_type for n, _, _ in untaken_from_inputs(g)][:1] == ["Hardmax"]


@pytest.mark.parametrize("feeds_the_ids", [True, False])
def test_a_kind_of_its_own_remedy_that_computes_the_position_ids_gets_the_position_ids_hint(feeds_the_ids):
    # Neg(ids) + ids as the indices of an embedding look-up: the Neg is on
    # the way from the token ids to the position ids, so the remedy is the
    # fixed position-id buffer, not the negation's own. A Neg beside the
    # look-up, not on its way, keeps the negation's remedy.
    from onnx import numpy_helper

    import numpy as np
    from qelv.api.operator_support import KIND_HINTS, POSITION_IDS_HINT, refusal

    neg = h.make_node("Neg", ["ids" if feeds_the_ids else "v"], ["n"], name="neg")
    nodes = [neg, h.make_node("Add", ["n" if feeds_the_ids else "ids", "ids"], ["pos"], name="add"),
             h.make_node("Gather", ["table", "pos"], ["emb"], name="embed")]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("ids", T.INT64, [1, 4]),
                                      h.make_tensor_value_info("v", T.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("emb", T.FLOAT, [1, 4, 2]),
                          h.make_tensor_value_info("n", T.FLOAT, [1, 4])],
                         [numpy_helper.from_array(np.zeros([8, 2], np.float32), "table")])
    text = refusal([neg], graph)
    if feeds_the_ids:
        assert "the position ids of the embedding look-up Gather(name=\"embed\") from the token ids 'ids'" in text
        assert POSITION_IDS_HINT in text and KIND_HINTS["Neg"] not in text, text
    else:
        assert KIND_HINTS["Neg"] in text and POSITION_IDS_HINT not in text, text
