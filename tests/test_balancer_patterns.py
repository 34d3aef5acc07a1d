"""The quantisation balancer's rules, each on its own pattern: the ranges it
joins or cuts around an operator leave both int8 host runs (the compiled
model's and the quantisation simulator's) computing what ONNX Runtime
computes, on every chip, for values of both signs, all below 0 and all above
0. A rule of the balancer without a row here fails."""

import numpy as np
import pytest
from onnx import helper, numpy_helper

from qelv.api import qparam_balancer
from refiner_models import signed_variants
from test_pool_neighbours import CASES, _avg, _model, _n, _x, host_run_faults, sweep


def _c(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype), name)


def _scaled(nodes, inits=(), x=None, by=2.0):
    """The nodes read s = x * by (a range of the balancer's own, not the
    graph input's)."""
    return _model([_n("Mul", ["x", "by"], "s")] + nodes, _x(1, 4, 8, 8) if x is None else x,
                  [_c("by", by)] + list(inits))


SLICE = [_c("starts", [0, 2], np.int64), _c("ends", [4, 6], np.int64), _c("axes", [1, 2], np.int64)]

# rule: {pattern name: (model, x)}
PATTERNS = {
    # the Relu or Clip below narrows the outputs, the rule the inputs
    "adjust_concat_split": {
        "clip_of_concat_of_two_ranges": _model(
            [_n("Mul", ["x", "by"], "s"), _n("Concat", ["s", "x"], "c", axis=1), _n("Clip", ["c", "lo", "hi"], "y")],
            _x(1, 4, 8, 8), [_c("by", 3.0), _c("lo", -0.5), _c("hi", 0.7)]),
        "clips_of_split": _scaled([helper.make_node("Split", ["s"], ["h0", "h1"], name="split", axis=1, split=[1, 3]),
                                   _n("Clip", ["h0", "lo", "hi"], "c0"), _n("Clip", ["h1", "lo", "hi"], "c1"),
                                   _n("ReduceMean", ["c1"], "m", axes=[1]), _n("Sub", ["c0", "m"], "y")],
                                  [_c("lo", -0.5), _c("hi", 0.7)]),
    },
    "adjust_no_change_node": {
        # the slice's range copied up, or (its input read elsewhere) the
        # input's spread down
        "slice": _scaled([_n("Slice", ["s", "starts", "ends", "axes"], "y")], SLICE),
        "slice_of_an_input_read_elsewhere": _scaled(
            [_n("Slice", ["s", "starts", "ends", "axes"], "t"), _n("ReduceMean", ["s"], "r", axes=[2]),
             _n("Add", ["t", "r"], "y")], SLICE),
        # the Pad writes 5, past the range of the averages above it: the
        # ranges it shares with them hold 5 (66 to 278 steps off before)
        "pad_of_a_value_past_the_range_of_an_average": _model(
            [_avg("x", "a"), _n("Pad", ["a", "amounts", "v"], "p"), _avg("p", "y")], _x(1, 4, 8, 8),
            [_c("amounts", [0, 0, 1, 1, 0, 0, 1, 1], np.int64), _c("v", 5.0)]),
    },
    "adjust_relu": {
        "relu": _scaled([_n("Relu", ["s"], "y")]),
        "clip": _scaled([_n("Clip", ["s", "lo", "hi"], "y")], [_c("lo", -0.5), _c("hi", 0.7)]),
    },
    "adjust_tanh_sigmoid": {
        "tanh": _scaled([_n("Tanh", ["s"], "y")], by=4.0),
        "sigmoid": _scaled([_n("Sigmoid", ["s"], "y")], by=8.0),
        "hardsigmoid": _scaled([_n("HardSigmoid", ["s"], "y", alpha=0.3, beta=0.4)], by=4.0),
        # inputs below 0 only (-7.4 to -6; -18.7 to -18 and 5.3 to 6 for the
        # inputs of one sign): an output range narrower than the function's,
        # whose finer steps reach further out than 6.3 (cut there, 5 steps
        # of the input off)
        "sigmoid_of_a_narrow_range": _scaled([_n("Add", ["s", "shift"], "t"), _n("Sigmoid", ["t"], "y")],
                                             [_c("shift", -6.7)], x=_x(1, 4, 8, 8) * 0.01, by=24.0),
    },
    "adjust_hardswish": {
        # PyTorch's form, x * Clip(x + 3, 0, 6) / 6, which the optimiser
        # makes one hard-swish
        "hardswish": _scaled([_n("Add", ["s", "three"], "a"), _n("Clip", ["a", "zero", "six"], "c"),
                              _n("Mul", ["s", "c"], "m"), _n("Mul", ["m", "sixth"], "y")],
                             [_c("three", 3.0), _c("zero", 0.0), _c("six", 6.0), _c("sixth", 1 / 6)], by=4.0),
    },
    "adjust_avgpool": {
        "average": _scaled([_avg("s", "y")]),
        "average_of_average": CASES["averagepool_of_averagepool"],
    },
    "adjust_lstm": {},
    "settle_pass_through": {
        "average_through_transpose": CASES["averagepool_of_transposed_averagepool"],
        "maxpool_of_average_beside_add": CASES["add_of_maxpool_of_averagepool"],
    },
}

# Rules held elsewhere: the LSTM's initial states by its int8 tests against
# its QDQ model.
ELSEWHERE = {"adjust_lstm": "test_int8_lstm_directions::test_int8_lstm_follows_its_qdq_model"}


def _rules():
    """The balancer's rules: its rule table and its last walk."""
    return set(qparam_balancer.QuantOptimizer(None).ruler) | {
        name[1:] for name in vars(qparam_balancer) if name.startswith("_settle_")}


def test_every_rule_of_the_balancer_has_patterns():
    rules = _rules()
    assert set(PATTERNS) == rules, "rules without a row: {}; rows of no rule: {}".format(
        sorted(rules - set(PATTERNS)), sorted(set(PATTERNS) - rules))
    empty = [r for r, cases in PATTERNS.items() if not cases and r not in ELSEWHERE]
    assert not empty, "rules without a pattern: {}".format(empty)


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
@pytest.mark.parametrize("rule", sorted(r for r in PATTERNS if PATTERNS[r]))
def test_balanced_patterns_compute_as_onnx_runtime(rule, platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # The rule changes a range in the builds of its patterns.
    name = "_" + rule if rule.startswith("settle_") else "_p_" + rule
    applied = []
    proc = getattr(qparam_balancer, name)
    monkeypatch.setattr(qparam_balancer, name, lambda *args: applied.append(proc(*args)) or applied[-1])
    bad = []
    for name, (model, x) in PATTERNS[rule].items():
        for sign, feeds in zip(("both signs", "below 0", "above 0"), signed_variants({"x": x})):
            bad += host_run_faults("{} ({})".format(name, sign), model, feeds["x"], platform, str(tmp_path))
    assert not bad, "\n".join(bad)
    assert any(applied), "{} changed no range".format(rule)
