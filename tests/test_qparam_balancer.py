"""The quantisation parameter balancer: the guarded table update, the walk
through pass-through operators, the adjust rules and the driver loop."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import qparam_balancer as qb
from qelv.api.net_graph import IRGraph


def _ir(nodes, inputs, outputs, inits=(), qat=False, opt_level=3):
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in inputs],
                                      [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in outputs], list(inits)),
                         opset_imports=[h.make_opsetid("", 14)])
    model.ir_version = 7
    return IRGraph(model, opt_level, False, qat)


def _e(lo=None, hi=None, dtype="int8"):
    return {"dtype": dtype, "min": [] if lo is None else [lo], "max": [] if hi is None else [hi]}


def _w(name, shape=(2, 2, 1, 1)):
    return nh.from_array(np.ones(shape, np.float32), name)


# --------------------------------------------------------------------------
# Table update

_PLAIN = _ir([h.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])])


@pytest.mark.parametrize("entry, l_min, l_max, mode, forbid, changed, want", [
    (_e(-1.0, 1.0), [-2.0], [0.5], "narrow", [], True, ([-1.0], [0.5])),
    (_e(-1.0, 1.0), [-1.0], [1.0], "narrow", [], False, ([-1.0], [1.0])),
    (_e(-1.0, 1.0), [-2.0], [0.5], "expand", [], True, ([-2.0], [1.0])),
    (_e(-1.0, 1.0), [2.0], [3.0], "narrow", [], True, ([2.0], [1.0])),
    (_e(-1.0, 1.0), [-2.0], [2.0], "create", [], False, ([-1.0], [1.0])),
    (_e(), [-2.0], [2.0], "create", [], True, ([-2.0], [2.0])),
    (_e(), [-2.0], [2.0], "narrow", [], True, ([-2.0], [2.0])),
    (_e(-1.0, 1.0), [-2.0], [2.0], "cover", ["t"], False, ([-1.0], [1.0])),
    (_e(-1.0, 1.0), [], [2.0], "cover", [], False, ([-1.0], [1.0])),
    (_e(-1.0, 1.0), [-2.0], [2.0], "COVER", [], False, ([-1.0], [1.0])),
    (_e(-1.0, 1.0), [-2.0], [2.0], None, [], False, ([-1.0], [1.0])),
    (_e(-1.0, 1.0), [-1.0, -1.0], [1.0, 1.0], "cover", [], True, ([-1.0, -1.0], [1.0, 1.0])),
    ({"dtype": "int8", "min": [-1.0, -9.0], "max": [1.0, 1.0]}, [-2.0, 0.0], [1.0, 1.0], "expand", [], True,
     ([-2.0, 0.0], [1.0, 1.0])),
])
def test_update_modes(entry, l_min, l_max, mode, forbid, changed, want):
    tab = {"t": entry}
    assert qb._update_tab(_PLAIN, tab, "t", "int8", l_min, l_max, forbid, mode) is changed
    assert (tab["t"]["min"], tab["t"]["max"]) == want
    if changed:
        assert tab["t"]["min"] is not l_min


def test_update_guards_of_dtype_and_qat_ranges():
    tab = {"t": _e(-1.0, 1.0, dtype="")}
    assert qb._update_tab(_PLAIN, tab, "u", "int8", [0.0], [1.0], []) is False and list(tab) == ["t"]
    assert qb._update_tab(_PLAIN, tab, "t", "int16", [-1.0], [1.0], ["t"]) is False and tab["t"]["dtype"] == ""
    qat2 = _ir([h.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])], qat=True, opt_level=2)
    assert qb._update_tab(qat2, tab, "t", "int16", [-2.0], [2.0], []) is False
    assert tab["t"] == {"dtype": "int16", "min": [-1.0], "max": [1.0]}
    qat3 = _ir([h.make_node("Relu", ["x"], ["y"])], [("x", [1])], [("y", [1])], qat=True, opt_level=3)
    assert qb._update_tab(qat3, tab, "t", "int16", [-2.0], [2.0], []) is True


# --------------------------------------------------------------------------
# Connected operands


def _chain():
    """x -> Conv -> c -> Transpose -> t -> Reshape -> r -> Concat(r, d) -> k
    -> MaxPool -> m -> Conv -> y, with d from a second Conv."""
    shape = nh.from_array(np.array([1, 2, 2, 2], np.int64), "shape")
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], name="conv1"),
             h.make_node("Transpose", ["c"], ["t"], name="tr", perm=[0, 1, 3, 2]),
             h.make_node("Reshape", ["t", "shape"], ["r"], name="rs"),
             h.make_node("Conv", ["x", "w"], ["d"], name="conv2"),
             h.make_node("Concat", ["r", "d"], ["k"], name="cat", axis=1),
             h.make_node("MaxPool", ["k"], ["m"], name="mp", kernel_shape=[1, 1]),
             h.make_node("Conv", ["m", "w4"], ["y"], name="conv3")]
    return _ir(nodes, [("x", [1, 2, 2, 2])], [("y", [1, 2, 2, 2])], [_w("w"), _w("w4", (2, 4, 1, 1)), shape])


def _node(ir, name):
    return [n for n in ir.node if n.name == name][0]


@pytest.mark.parametrize("start, op_type, dir, want", [
    ("conv1", [], "up", {"x": "top"}),
    ("conv3", [], "up", {"k": "top", "m": "top"}),
    ("cat", [], "up", {"c": "top", "t": "top", "r": "top", "d": "top"}),
    ("cat", [], None, {"c": "top", "t": "top", "r": "top", "d": "top", "m": "bottom", "k": "bottom"}),
    ("conv3", [], "down", {"y": "bottom"}),
    ("conv1", [], "down", {"r": "bottom", "t": "bottom", "c": "bottom"}),
    ("conv1", ["Concat"], "down", {"m": "bottom", "k": "bottom", "r": "bottom", "t": "bottom", "c": "bottom"}),
    ("cat", [], "top", {}),
    ("cat", [], "UP", {}),
])
def test_connected_operands(start, op_type, dir, want):
    ir = _chain()
    got = qb.get_connected_operands(ir, _node(ir, start), {}, op_type, dir)
    assert got == want and list(got) == list(want)
    assert qb.get_connected_operands(ir, _node(ir, start), {}, op_type, dir) == got


def test_the_default_pass_through_list_stays_empty():
    ir = _chain()
    qb.get_connected_operands(ir, _node(ir, "conv1"), {}, dir="down")
    assert qb.get_connected_operands.__defaults__[0] == []


# --------------------------------------------------------------------------
# Rules


def test_no_change_node_copies_up_or_spreads_down():
    ir = _chain()
    rs = _node(ir, "rs")
    tab = {"t": _e(-4.0, 4.0), "r": _e(-1.0, 1.0)}
    forbid = []
    assert qb._p_adjust_no_change_node(ir, rs, tab, forbid) is True
    assert tab["t"]["max"] == [1.0] and forbid == []
    # Without an output range the input's range goes down and is frozen.
    tab = {"c": _e(-3.0, 3.0), "t": _e(), "r": _e(-1.0, 1.0)}
    assert qb._p_adjust_no_change_node(ir, _node(ir, "tr"), tab, forbid) is True
    assert tab["t"]["max"] == [3.0] and tab["r"]["max"] == [3.0] and forbid == ["r", "t"]
    assert qb._p_adjust_no_change_node(ir, rs, tab, forbid) is False
    assert qb._p_adjust_no_change_node(ir, rs, {"t": _e(-1.0, 1.0)}, []) is False


def test_concat_and_split_take_the_union_of_the_outputs():
    nodes = [h.make_node("Conv", ["x", "w"], ["a"]),
             h.make_node("Split", ["a"], ["p", "q"], axis=1),
             h.make_node("Conv", ["p", "w1"], ["y1"]), h.make_node("Conv", ["q", "w1"], ["y2"])]
    ir = _ir(nodes, [("x", [1, 2, 1, 1])], [("y1", None), ("y2", None)], [_w("w"), _w("w1", (1, 1, 1, 1))])
    split = ir.node[1]
    tab = {"a": _e(-9.0, 9.0), "p": _e(-1.0, 2.0), "q": _e(-3.0, 1.0)}
    assert qb._p_adjust_concat_split(ir, split, tab, []) is True
    assert tab["a"]["min"] == [-3.0] and tab["a"]["max"] == [2.0]
    tab = {"a": _e(-9.0, 9.0), "p": _e(), "q": _e(-3.0, 1.0)}
    assert qb._p_adjust_concat_split(ir, split, tab, []) is False
    tab = {"a": _e(-9.0, 9.0), "q": _e(-3.0, 1.0)}
    assert qb._p_adjust_concat_split(ir, split, tab, []) is True and tab["a"]["min"] == [-3.0]
    ir.qat = True
    tab = {"a": _e(-9.0, 9.0), "p": _e(-1.0, 2.0)}
    assert qb._p_adjust_concat_split(ir, split, tab, []) is False


def _activation(op, pre="Conv", **attrs):
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], name="conv")]
    first = "c"
    if pre == "BatchNormalization":
        bn = [nh.from_array(np.ones(2, np.float32), n) for n in ("g", "b0", "mu", "var")]
        nodes.append(h.make_node("BatchNormalization", ["c", "g", "b0", "mu", "var"], ["n"], name="bn"))
        first = "n"
    else:
        bn = []
    nodes.append(h.make_node(op, [first], ["y"], name="act", **attrs))
    return _ir(nodes, [("x", [1, 2, 1, 1])], [("y", [1, 2, 1, 1])], [_w("w")] + bn), first


@pytest.mark.parametrize("op, attrs, rng, want", [
    ("Sigmoid", {}, (-10.0, 12.0), (-6.3, 6.3)),
    ("Tanh", {}, (-1.0, 2.0), None),
    ("Tanh", {}, (5.0, 10.0), (3.2, 3.2)),
    ("Tanh", {}, (-10.0, -5.0), None),
    ("HardSigmoid", {}, (-9.0, 9.0), (-2.5, 2.5)),
    ("HardSigmoid", {"alpha": 0.25, "beta": 0.5}, (-9.0, 9.0), (-2.0, 2.0)),
    ("HardSigmoid", {"alpha": 0.0}, (-9.0, 9.0), None),
    ("HardSwish", {}, (-8.0, 10.0), (-3.0, 10.0)),
    ("HardSwish", {}, (-2.0, 5.0), None),
    ("Relu", {}, (-3.0, 8.0), (0.0, 6.0)),
])
def test_bounded_activations(op, attrs, rng, want):
    ir, inp = _activation(op, **attrs)
    tab = {inp: _e(*rng), "y": _e(0.0, 6.0)}
    rules = {"Relu": qb._p_adjust_relu, "HardSwish": qb._p_adjust_hardswish}
    rule = rules.get(op, qb._p_adjust_tanh_sigmoid)
    assert rule(ir, ir.node[-1], tab, []) is (want is not None)
    got = (tab[inp]["min"][0], tab[inp]["max"][0])
    assert got == pytest.approx(want if want is not None else rng)


@pytest.mark.parametrize("op", ["Relu", "Sigmoid", "HardSwish", "MaxPool", "Concat"])
def test_a_model_output_keeps_its_range(op):
    """A tensor that the model gives out as well as feeding the node keeps
    every value it holds: no rule narrows it to what the node passes on."""
    attrs = {"kernel_shape": [1, 1]} if op == "MaxPool" else {"axis": 1} if op == "Concat" else {}
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node(op, ["c"], ["y"], **attrs)]
    ir = _ir(nodes, [("x", [1, 2, 1, 1])], [("y", [1, 2, 1, 1]), ("c", [1, 2, 1, 1])], [_w("w")])
    tab = {"x": _e(-1.0, 1.0), "c": _e(-8.0, 10.0), "y": _e(0.0, 1.0)}
    qb.QuantOptimizer(ir).run(tab, enable_log=False)
    assert (tab["c"]["min"], tab["c"]["max"]) == ([-8.0], [10.0])


@pytest.mark.parametrize("op, act_range, norm_range, want_norm, want_act", [
    ("Tanh", (-10.0, 8.0), (-4.0, 4.0), (-1.28, 1.6), (-3.2, 3.2)),
    ("Tanh", (-1.0, 8.0), (-4.0, 4.0), (-4.0, 1.6), (-1.0, 3.2)),
    ("HardSwish", (-6.0, 6.0), (-2.0, 2.0), (-1.0, 2.0), (-3.0, 6.0)),
    # A zero bound has no ratio: that side is not scaled.
    ("Sigmoid", (0.0, 12.0), (-4.0, 4.0), (-4.0, 2.1), (0.0, 6.3)),
])
def test_normalisation_inputs_are_scaled(op, act_range, norm_range, want_norm, want_act):
    ir, inp = _activation(op, pre="BatchNormalization")
    tab = {"c": _e(*norm_range), inp: _e(*act_range)}
    rule = qb._p_adjust_hardswish if op == "HardSwish" else qb._p_adjust_tanh_sigmoid
    assert rule(ir, ir.node[-1], tab, []) is True
    assert (tab["c"]["min"][0], tab["c"]["max"][0]) == pytest.approx(want_norm)
    assert (tab[inp]["min"][0], tab[inp]["max"][0]) == pytest.approx(want_act)
    tab = {"c": _e(*norm_range), inp: _e(*act_range)}
    rule(ir, ir.node[-1], tab, ["c"])
    assert (tab["c"]["min"][0], tab["c"]["max"][0]) == norm_range


def _lstm(with_bn=False):
    inits = [nh.from_array(np.ones((1, 8, 2), np.float32), "W"), nh.from_array(np.ones((1, 8, 2), np.float32), "R")]
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], name="conv")]
    first = "c"
    if with_bn:
        inits += [nh.from_array(np.ones(1, np.float32), n) for n in ("g", "b0", "mu", "var")]
        nodes.append(h.make_node("BatchNormalization", ["c", "g", "b0", "mu", "var"], ["n"], name="bn"))
        first = "n"
    nodes += [h.make_node("Conv", ["x", "w"], ["hc"], name="conv_h"),
              h.make_node("Reshape", [first, "s"], ["seq"], name="rs"),
              h.make_node("LSTM", ["seq", "W", "R", "", "", "hc", "cc"], ["yl"], name="lstm", hidden_size=2)]
    inits += [nh.from_array(np.ones((1, 1, 1, 1), np.float32), "w"), nh.from_array(np.array([1, 1, 2]), "s")]
    return _ir(nodes, [("x", [1, 1, 1, 2]), ("cc", [1, 1, 2])], [("yl", None)], inits)


@pytest.mark.parametrize("hidden, want, changed", [
    ((-3.0, 3.0), (-1.0, 1.0), True), ((-0.5, 4.0), (-0.5, 1.0), True), ((-5.0, 0.3), (-1.0, 0.3), True),
    ((0.2, 0.5), (0.2, 0.5), False), ((2.0, 3.0), (1.0, 1.0), True), ((-3.0, -2.0), (-3.0, -2.0), False),
])
def test_lstm_hidden_state(hidden, want, changed, qlog):
    ir = _lstm()
    lstm = ir.node[-1]
    tab = {"hc": _e(*hidden), "cc": _e(-3.0, 1.0)}
    assert qb._p_adjust_lstm(ir, lstm, tab, []) is changed
    assert (tab["hc"]["min"][0], tab["hc"]["max"][0]) == pytest.approx(want)
    assert qlog.has("cc min = -3.0, max = 1.0 overflow, need range under [-2.0,2.0]", "WARNING")


def test_lstm_scales_the_normalisation_input():
    ir = _lstm(with_bn=True)
    # The Reshape stands between the normalisation and the LSTM: the LSTM's
    # first producer is no normalisation node, nothing is scaled.
    tab = {"hc": _e(-4.0, 2.0), "c": _e(-1.0, 1.0)}
    assert qb._p_adjust_lstm(ir, ir.node[-1], tab, []) is True and tab["c"]["min"] == [-1.0]
    lstm = ir.node[-1]
    lstm.input[0] = "n"
    ir.rebuild()
    tab = {"hc": _e(-4.0, 2.0), "c": _e(-1.0, 1.0)}
    assert qb._p_adjust_lstm(ir, ir.node[-1], tab, []) is True
    assert tab["c"]["min"] == pytest.approx([-0.25]) and tab["c"]["max"] == pytest.approx([0.5])
    assert tab["hc"]["min"] == [-1.0] and tab["hc"]["max"] == [1.0]


def test_average_pool_spreads_down_and_freezes():
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("GlobalAveragePool", ["c"], ["p"]),
             h.make_node("Reshape", ["p", "s"], ["r"]), h.make_node("Conv", ["r", "w"], ["y"])]
    ir = _ir(nodes, [("x", [1, 2, 2, 2])], [("y", None)],
             [_w("w"), nh.from_array(np.array([1, 2, 1, 1], np.int64), "s")])
    tab = {"c": _e(-2.0, 2.0), "p": _e(-1.0, 1.0), "r": _e(-1.0, 1.0)}
    forbid = []
    assert qb._p_adjust_avgpool(ir, ir.node[1], tab, forbid) is True
    assert tab["p"]["min"] == [-2.0] and tab["r"]["max"] == [2.0] and forbid == ["r", "p"]
    tab = {"c": _e(), "p": _e(-1.0, 1.0), "r": _e(-1.0, 1.0)}
    assert qb._p_adjust_avgpool(ir, ir.node[1], tab, []) is True and tab["c"]["min"] == [-1.0]


def _pad(mode, value=None):
    """x -> Pad(mode, of ``value``: None omits it) -> y."""
    inputs, inits = ["x", "p"], [nh.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "p")]
    if value is not None:
        inputs.append("v")
        inits.append(nh.from_array(np.array(value, np.float32), "v"))
    return _ir([h.make_node("Pad", inputs, ["y"], mode=mode)], [("x", [1, 1, 2, 2])], [("y", None)], inits)


# A constant Pad's input takes the value it writes; a Pad of another mode
# writes its input's own values, and a value inside the range (at its ends
# too) changes nothing.
@pytest.mark.parametrize("mode, value, lo, hi, widened, want", [
    ("constant", None, 0.5, 2.0, True, ([0.0], [2.0])),
    ("constant", 3.0, 0.5, 2.0, True, ([0.5], [3.0])),
    ("constant", -1.0, 0.5, 2.0, True, ([-1.0], [2.0])),
    ("constant", 0.5, 0.5, 2.0, False, ([0.5], [2.0])),
    ("constant", 2.0, 0.5, 2.0, False, ([0.5], [2.0])),
    ("constant", 1.0, 0.5, 2.0, False, ([0.5], [2.0])),
    ("reflect", None, 0.5, 2.0, False, ([0.5], [2.0])),
    ("edge", None, 0.5, 2.0, False, ([0.5], [2.0])),
    ("edge", 3.0, 0.5, 2.0, False, ([0.5], [2.0])),
])
def test_a_constant_pad_widens_its_input_to_the_value_it_writes(mode, value, lo, hi, widened, want):
    ir = _pad(mode, value)
    tab = {"x": _e(lo, hi), "y": _e(lo, hi)}
    assert qb._widened_to_pad_value(ir, ir.node[0], tab, []) is widened
    assert (tab["x"]["min"], tab["x"]["max"]) == want


def _one(op, **attrs):
    return _ir([h.make_node(op, ["x"], ["y"], **attrs)], [("x", [1, 1, 4, 4])], [("y", None)])


_AVG = dict(kernel_shape=[2, 2])


# The output of a pass-through operator or an average pool takes its
# input's range once the walks are done: where the two differ at either
# end, of one int8 or int16 range each; per-channel ranges, ranges of
# another type or of two types, operators that compute new values and LSTM
# cell states are left as they are.
@pytest.mark.parametrize("op, attrs, x, y, cells, settled", [
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-2.0, 2.0), (), True),
    ("GlobalAveragePool", {}, _e(-1.0, 1.0), _e(-2.0, 2.0), (), True),
    ("MaxPool", _AVG, _e(-1.0, 1.0), _e(-2.0, 2.0), (), True),
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-1.0, 2.0), (), True),
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-2.0, 1.0), (), True),
    ("AveragePool", _AVG, _e(-1.0, 1.0, "int16"), _e(-2.0, 2.0, "int16"), (), True),
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-1.0, 1.0), (), False),
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-2.0, 2.0), ("y",), False),
    ("AveragePool", _AVG, _e(-1.0, 1.0), _e(-2.0, 2.0, "int16"), (), False),
    ("AveragePool", _AVG, _e(-1.0, 1.0, "float16"), _e(-2.0, 2.0, "float16"), (), False),
    ("AveragePool", _AVG, {"dtype": "int8", "min": [-1.0, -1.0], "max": [1.0, 1.0]},
     {"dtype": "int8", "min": [-2.0, -2.0], "max": [2.0, 2.0]}, (), False),
    ("AveragePool", _AVG, _e(), _e(-2.0, 2.0), (), False),
    ("Relu", {}, _e(-1.0, 1.0), _e(-2.0, 2.0), (), False),
])
def test_a_pass_through_output_settles_on_its_input_s_range(op, attrs, x, y, cells, settled):
    ir = _one(op, **attrs)
    tab = {"x": x, "y": y}
    kept = {k: (list(v["min"]), list(v["max"])) for k, v in tab.items()}
    assert bool(qb._settle_pass_through(ir, tab, set(cells))) is settled
    assert (tab["x"]["min"], tab["x"]["max"]) == kept["x"]
    assert (tab["y"]["min"], tab["y"]["max"]) == (kept["x"] if settled else kept["y"])


# --------------------------------------------------------------------------
# Driver


def test_driver_balances_and_logs(qlog):
    ir = _chain()
    tab = {name: _e(-1.0, 1.0) for name in ("c", "t", "r", "d", "k", "m", "y")}
    tab["m"] = _e(-0.5, 0.5)
    assert qb.QuantOptimizer(ir).run(tab) is tab
    # MaxPool copies up to the Concat output; the Concat narrows its inputs;
    # the Reshape and Transpose carry it up.
    for name in ("k", "r", "t", "c", "d"):
        assert (tab[name]["min"], tab[name]["max"]) == ([-0.5], [0.5]), name
    lines = qlog.lines("INFO")
    assert lines[0] == "qparam_balancer ..." and lines[-2:] == ["qparam_balancer done.", ""]
    assert "    adjust_no_change_node: ['mp', 'rs', 'tr']" in lines


def test_driver_iteration_limit_is_a_warning(qlog):
    ir, inp = _activation("Tanh", pre="BatchNormalization")
    # A frozen activation input keeps its range, so the normalisation input is
    # scaled again in every walk.
    tab = {"c": _e(-4.0, 4.0), inp: _e(-10.0, 8.0), "y": _e(-1.0, 1.0)}
    optimizer = qb.QuantOptimizer(ir)
    optimizer.ruler["adjust_tanh_sigmoid"]["proc"] = (
        lambda ir, node, tab, forbid: qb._p_adjust_tanh_sigmoid(ir, node, tab, forbid + [inp]))
    assert optimizer.run(tab, enable_log=False) is tab
    assert qlog.lines("INFO") == []
    assert qlog.has("Exceed the max loop number, qelv model may be invalid!", "WARNING")
    assert tab["c"]["min"] == pytest.approx([-4.0 * 0.32 ** 4])


def test_rule_table():
    ruler = qb.QuantOptimizer(_PLAIN).ruler
    assert list(ruler) == ["adjust_concat_split", "adjust_no_change_node", "adjust_relu", "adjust_tanh_sigmoid",
                           "adjust_avgpool", "adjust_hardswish", "adjust_lstm"]
    assert ruler["adjust_no_change_node"]["ops"] is qb.no_change_node and len(qb.no_change_node) == 20
    ops = [op for r in ruler.values() for op in r["ops"]]
    assert len(ops) == len(set(ops))
