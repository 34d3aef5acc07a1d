"""Harness of the rewrite-rule tests: one rule of the rule tables run by the
engine on a small model, and ONNX Runtime's outputs compared before and after."""

import copy
from unittest import mock

import numpy as np
import onnx
from onnx import helper

from qelv.api import net_graph
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from optimiser_support import assert_same_outputs
from refiner_models import model_of, ort_run, random_feeds, signed_variants


def g(nodes, inputs, outputs, consts=None, opset=13):
    """A model: ``inputs`` maps names to shapes, ``outputs`` are names."""
    return model_of(nodes, inputs, outputs, consts, opset=opset)


def n(op_type, inputs, outputs, name=None, **attrs):
    outputs = [outputs] if isinstance(outputs, str) else outputs
    return helper.make_node(op_type, list(inputs), list(outputs), name=name or outputs[0] + "_n", **attrs)


def _rewritten(m, rules, quant_tab, opt_level, ir_attrs):
    ir = IRGraph(copy.deepcopy(m), opt_level)
    for k, v in ir_attrs.items():
        setattr(ir, k, v)
    GraphRefiner(ir, {}, None, None).fuse_ops(quant_tab, passes=[rules] if isinstance(rules, str) else rules)
    return ir


def _same_tables(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(_same_tables(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same_tables(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b, equal_nan=np.asarray(a).dtype.kind == "f")
    return type(a) is type(b) and (a == b or a != a and b != b)


def rewrite(m, rules, quant_tab=None, opt_level=3, **ir_attrs):
    """The graph IR after the engine ran ``rules`` (a name, a list, or None for
    every rule of the tables) on a copy of ``m``; ``ir_attrs`` are set on the
    graph IR first (``npu_target``, ``do_quantization``).

    The run is made twice: once as it is, and once with the model compacted
    after every rewrite and every scan, every constant through the scratch
    file; the two leave the same model and quantisation table byte for byte."""
    kept = copy.deepcopy(quant_tab)
    ir = _rewritten(m, rules, quant_tab, opt_level, ir_attrs)
    with mock.patch.object(IRGraph, "worth_compacting", lambda self: True), \
            mock.patch.object(net_graph, "_SPILL_BYTES", 1):
        compacted = _rewritten(m, rules, kept, opt_level, ir_attrs)
    assert compacted.model.SerializeToString() == ir.model.SerializeToString()
    assert _same_tables(kept, quant_tab)
    return ir


def ops_of(m):
    return [x.op_type for x in m.graph.node]


def consts_of(m):
    return {t.name: onnx.numpy_helper.to_array(t) for t in m.graph.initializer}


def check(m, rules, want_ops, quant_tab=None, rtol=1e-5, atol=1e-5, feeds=None, **kw):
    """Runs ``rules`` on ``m``; ``want_ops`` is the operator list after the
    rewrite (in any order: the engine sorts the nodes), "any" when the rule
    must apply in whatever form, or None when the rule must decline (nodes and constants stay as
    they were). ONNX Runtime gives the same outputs, under the same names,
    before and after, on each of ``signed_variants`` of ``feeds`` (random
    ones where none are given).
    Returns the graph IR."""
    feed_sets = signed_variants(random_feeds(m) if feeds is None else feeds)
    wants = [ort_run(m, f) for f in feed_sets]
    ir = rewrite(m, rules, quant_tab, **kw)
    out = ir.model
    if want_ops is None:
        assert ops_of(out) == ops_of(m)
        before, after = consts_of(m), consts_of(out)
        assert set(before) <= set(after)
        for k, v in before.items():
            np.testing.assert_array_equal(after[k], v)
    elif want_ops != "any":
        assert sorted(ops_of(out)) == sorted(want_ops)
    else:
        assert ops_of(out) != ops_of(m)
    assert [o.name for o in out.graph.output] == [o.name for o in m.graph.output]
    for f, want in zip(feed_sets, wants):
        assert_same_outputs(ort_run(out, f), want, rtol=rtol, atol=atol)
    return ir
