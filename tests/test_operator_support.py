"""Nodes of kinds that the compiler does not take: a build names all of them in
one refusal, before the rule engine where no rule could remove them, and the
package's list of the compiler's kinds and the README's list are the ones
generated from the compiler's operator table."""

import os
import subprocess
import sys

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
                         "a Dropout whose mask nothing reads. Remove them from the model or export the model so "
                         "that these nodes fold: with no mask input or a fixed mask (see the README, 'Operators the "
                         "compiler does not take'); for the Dropout: export the model in inference mode (model.eval() "
                         "before torch.onnx.export), which leaves out its Dropouts!"), text
    # A Dropout whose mask nothing reads says nothing of a mask.
    graph.node[2].input[0] = "x"
    assert "reads the mask" not in refusal(nodes[:1], graph)
    # A mask that the model gives out is read, by the model's caller.
    graph.output.extend([h.make_tensor_value_info("m", T.BOOL, [1, 4])])
    assert "The model reads the mask 'm' of Dropout(name=\"drop\")" in refusal(nodes[:1], graph)
