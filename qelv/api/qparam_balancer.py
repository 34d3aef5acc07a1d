"""Quantisation parameter balancing.

``QuantOptimizer`` adjusts the ranges of a quantisation table around
operators that pass values through (data movement, max pooling, concat and
split, average pooling) or map them into a bounded interval (ReLU, Clip,
Tanh, Sigmoid, HardSigmoid, HardSwish, the initial states of LSTM), so that
the tensors on both sides of such an operator agree. The quantizer runs it
before every computation of scales and zero points.

``no_change_node`` (the pass-through operator types) and
``get_connected_operands`` (the tensors joined to a node through chains of
pass-through operators) are used by other modules as well.

The rules log nothing; ``QuantOptimizer.run`` logs its progress.
"""

import os.path

import numpy as np

from qelv.api.lstm_cells import cell_outputs
from qelv.api.qelv_log import qelvLog
from qelv.api.quant_kinds import interpolates, no_change_node

__all__ = ["QuantOptimizer", "no_change_node", "get_connected_operands"]

# ".so" when this module runs as a compiled extension, ".py" from source.
file_suffix = os.path.splitext(os.path.basename(__file__))[1]
release = file_suffix == ".so"


_NORM_OPS = ("InstanceNormalization", "BatchNormalization", "LRN")
_MAX_LOOPS = 4
_NO_EXTRA_TYPES = []  # never written


def _has_range(entry):
    return bool(entry.get("min")) and bool(entry.get("max"))


def _ratio(bound, recorded):
    """``bound / recorded``; 1.0 (the bound was not cut) for a zero
    ``recorded``, where the ratio is undefined."""
    return bound / recorded if recorded != 0 else 1.0


# ----------------------------------------------------------------------------
# Connected operands
# ----------------------------------------------------------------------------

def _get_operands(ir, cur_node, op_type, tab, dir, visited, _pos=None):
    """The tensors reached from ``cur_node`` through chains of pass-through
    operators (``no_change_node`` and ``op_type``), each with its position
    label: "top" for inputs (walking up), "bottom" for outputs (walking down),
    "middle" for tensors met at a node that neither produces nor reads them.
    ``visited`` (one flag per node position) is shared by the whole walk."""
    if _pos is None:
        _pos = _positions(ir)
    result = {}
    if dir not in (None, "up", "down"):
        return result
    passthrough = no_change_node + op_type
    up = dir is None or dir == "up"
    down = dir is None or dir == "down"
    consts = set(ir.consts)
    id_cur = _pos.get(id(cur_node), -1)
    in_outs = []
    if up:
        in_outs += [name for name in cur_node.input if name not in consts]
    if down:
        in_outs += list(cur_node.output)
    for name in in_outs:
        operand = ir.operands.get(name) if name else None
        if operand is None:
            continue
        producer = _pos.get(id(operand.input), -1) if operand.input is not None else -1
        ids = []
        if up:
            ids.append(producer)
        if down:
            ids += [_pos.get(id(n), -1) for n in operand.outputs]
        if -1 in ids:
            ids.remove(-1)
        if id_cur in ids:
            ids.remove(id_cur)
        if not ids:
            if name in cur_node.input:
                result[name] = "top"
            if name in cur_node.output:
                result[name] = "bottom"
            continue
        consumers = {_pos.get(id(n), -1) for n in operand.outputs}
        for i in ids:
            if not visited[i]:
                visited[i] = True
                n = ir.node[i]
                if n.op_type in passthrough:
                    for k, v in _get_operands(ir, n, op_type, tab, dir, visited, _pos).items():
                        result.setdefault(k, v)
            if name not in result:
                if name in cur_node.input and i == producer:
                    result[name] = "top"
                elif name in cur_node.output and i in consumers:
                    result[name] = "bottom"
                else:
                    result[name] = "middle"
    return result


def _positions(ir):
    """Node position by identity (one scan of the node list)."""
    return {id(n): i for i, n in enumerate(ir.node)}


def get_connected_operands(ir, node, tab, op_type=_NO_EXTRA_TYPES, dir=None):
    """Map from tensor name to position label ("top", "bottom", "middle") of
    the tensors that must share quantisation parameters with ``node``: its
    non-constant inputs and their producers' inputs through pass-through
    producers (``dir`` "up"), its outputs and their consumers' outputs through
    pass-through consumers (``dir`` "down"), or both (``dir`` None). Any other
    ``dir`` gives an empty map."""
    pos = _positions(ir)
    visited = [False] * len(ir.node)
    start = pos.get(id(node), -1)
    if start >= 0:
        visited[start] = True
    result = {}
    if dir is None or dir == "up":
        result = _get_operands(ir, node, op_type, tab, "up", visited, pos)
        result = {k: ("middle" if v == "bottom" else v) for k, v in result.items()}
    if dir is None or dir == "down":
        below = _get_operands(ir, node, op_type, tab, "down", visited, pos)
        for k, v in below.items():
            if k not in result:
                result[k] = "middle" if v == "top" else v
    return result


# ----------------------------------------------------------------------------
# Guarded table update
# ----------------------------------------------------------------------------

def _update_tab(ir, tab, key, dtype, l_min, l_max, forbid, mode="cover"):
    """Applies the proposed range ``l_min``/``l_max`` to the entry of ``key``
    in ``mode`` ("cover": replace when different; "narrow"/"expand": move each
    bound inwards/outwards by its first channel; "create": only fill an entry
    without a range). An entry without a range is always covered. Frozen
    names, missing entries, empty proposals, unknown modes and (below
    optimisation level 3) the ranges of a QAT model are left alone. An empty
    ``dtype`` of the entry takes ``dtype``. True when ``min`` or ``max`` was
    replaced."""
    if key in forbid or key not in tab:
        return False
    if not l_min or not l_max:
        return False
    if mode not in ("cover", "narrow", "expand", "create"):
        return False
    entry = tab[key]
    if entry["dtype"] == "":
        entry["dtype"] = dtype
    if entry["min"] and entry["max"]:
        if ir.qat and ir.opt_level < 3:
            return False
    else:
        mode = "cover"
    changed = False
    if mode == "narrow":
        if l_min[0] > entry["min"][0]:
            entry["min"] = list(l_min)
            changed = True
        if l_max[0] < entry["max"][0]:
            entry["max"] = list(l_max)
            changed = True
    elif mode == "expand":
        if l_min[0] < entry["min"][0]:
            entry["min"] = list(l_min)
            changed = True
        if l_max[0] > entry["max"][0]:
            entry["max"] = list(l_max)
            changed = True
    elif mode == "cover":
        if [entry["min"], entry["max"]] != [l_min, l_max]:
            entry["min"] = list(l_min)
            entry["max"] = list(l_max)
            changed = True
    return changed


def _spread_down(ir, node, tab, forbid, op_type, dtype, l_min, l_max):
    """Writes one range onto every tensor reached below ``node`` and freezes
    each tensor so changed. True when any changed."""
    updated = False
    for k in get_connected_operands(ir, node, tab, op_type, "down"):
        if _update_tab(ir, tab, k, dtype, l_min, l_max, forbid):
            updated = True
            if k not in forbid:
                forbid.append(k)
    return updated


def _consumer_count(ir, name):
    operand = ir.operands.get(name)
    return len(operand.outputs) if operand is not None else 0


def _seen_elsewhere(ir, name):
    """True when a node other than one reader, or the model's caller, sees
    ``name``: its range must then keep every value that it holds."""
    return _consumer_count(ir, name) > 1 or name in ir.outputs


def _cut_to(in_min, in_max, t_min, t_max):
    """The interval [in_min, in_max] cut to the recorded range [t_min, t_max]:
    their intersection when they overlap; the recorded range when the cut
    would be inverted."""
    if in_min < t_min:
        in_min = t_min
    if in_min > in_max:
        in_min = in_max
    if in_max > t_max:
        in_max = t_max
    if in_max < in_min:
        in_min, in_max = t_min, t_max
    return in_min, in_max


def _scale_norm_input(tab, inp_inp, min_scale, max_scale):
    """The normalisation input's first bounds scaled (one value per list)."""
    n_par = tab[inp_inp]
    n_par["min"] = [n_par["min"][0] * min_scale]
    if max_scale is not None:
        n_par["max"] = [n_par["max"][0] * max_scale]


def _norm_input(ir, node, forbid):
    """The data input of the normalisation node that produces ``node``'s
    inputs first, when its own first producer has exactly one output and the
    input is not frozen; else None."""
    pre = ir.pre_nodes(node)
    if not pre or pre[0].op_type not in _NORM_OPS:
        return None
    pre_pre = ir.pre_nodes(pre[0])
    if not pre_pre or len(pre_pre[0].output) != 1:
        return None
    inp_inp = pre[0].input[0]
    return None if inp_inp in forbid else inp_inp


# ----------------------------------------------------------------------------
# Rules
# ----------------------------------------------------------------------------

def _p_adjust_no_change_node(ir, node, tab, forbid):
    """Input and output of a pass-through operator share one range: the
    output's range is copied up, or, when the output has none, the node is a
    MaxPool with an index output, the input feeds other nodes too or is
    frozen (an LSTM's Y_c among them), the input's range is spread down (and
    frozen). A Resize that interpolates keeps its input's range: the
    output's holds values computed from the input, not the input's own."""
    inp, out = node.input[0], node.output[0]
    if out not in tab:
        return False
    if _widened_to_pad_value(ir, node, tab, forbid):
        return True
    o_par = tab[out]
    if interpolates(node) and o_par["min"] and o_par["max"]:
        return False
    downward = (not o_par["min"] or not o_par["max"]
                or (node.op_type == "MaxPool" and len(node.output) > 1)
                or len(ir.next_nodes(inp)) > 1 or inp in ir.outputs or inp in forbid)
    if not downward:
        return bool(_update_tab(ir, tab, inp, o_par["dtype"], o_par["min"], o_par["max"], forbid))
    if inp not in tab:
        return False
    i_par = tab[inp]
    return _spread_down(ir, node, tab, forbid, [], i_par["dtype"], i_par["min"], i_par["max"])


def _pad_value(ir, node):
    """The value a constant Pad writes (its input 2, 0 when omitted), or None
    for a Pad of another mode, which writes values of its input, and for any
    other operator."""
    if node.op_type != "Pad" or (ir.get_attr(node, "mode", False) or "constant") != "constant":
        return None
    value = ir.get_const_optional(node, 2) if len(node.input) > 2 and node.input[2] else 0.0
    if value is None:
        return None
    value = np.asarray(value, np.float64).ravel()
    return float(value[0]) if value.size else 0.0


def _widened_to_pad_value(ir, node, tab, forbid):
    """A constant Pad is a pass-through only for a range that holds the value
    it writes: the input's range is widened to hold it (its output shares
    that range), and so are the ranges above it that the input takes through
    pass-through operators and averages (an average writes its input's
    quantisation). True when the input's range was widened."""
    value = _pad_value(ir, node)
    inp = node.input[0]
    if value is None or inp not in tab or not tab[inp]["min"] or not tab[inp]["max"]:
        return False
    i_par = tab[inp]
    if i_par["min"][0] <= value <= i_par["max"][0]:
        return False
    if np.isfinite(value):
        for name in get_connected_operands(ir, node, tab, ["AveragePool", "GlobalAveragePool"], "up"):
            par = tab.get(name)
            if name != inp and par and _has_range(par) and par["dtype"] == i_par["dtype"]:
                _update_tab(ir, tab, name, par["dtype"], [min(value, par["min"][0])], [max(value, par["max"][0])],
                            forbid, "expand")
    return bool(_update_tab(ir, tab, inp, i_par["dtype"], [min(value, i_par["min"][0])],
                            [max(value, i_par["max"][0])], forbid, "expand"))


def _p_adjust_concat_split(ir, node, tab, forbid):
    """The inputs of a Concat or Split take the union of its outputs' ranges
    ("narrow", or "create" for a QAT model). Inputs read by other nodes too and
    indices of a MaxPool are left alone."""
    ref = next((tab[o] for o in node.output if o in tab), None)
    if not ref or not ref.get("min"):
        return False
    dtype = ref["dtype"]
    c_min, c_max = float("inf"), float("-inf")
    for o in node.output:
        par = tab.get(o)
        if par is None or not par.get("min") or not par.get("max"):
            continue
        if c_min > par["min"][0]:
            c_min = par["min"][0]
        if c_max < par["max"][0]:
            c_max = par["max"][0]
    if c_min == float("inf"):
        return False
    mode = "create" if ir.qat else "narrow"
    updated = False
    for inp in node.input:
        if _seen_elsewhere(ir, inp):
            continue
        pre = ir.pre_nodes(inp)
        if pre and pre[0].op_type == "MaxPool" and len(pre[0].output) > 1:
            continue
        if _update_tab(ir, tab, inp, dtype, [c_min], [c_max], forbid, mode):
            updated = True
    return updated


def _p_adjust_relu(ir, node, tab, forbid):
    """The input of a Relu or Clip read by it alone (and no model output) takes
    its output's range."""
    inp, out = node.input[0], node.output[0]
    if _seen_elsewhere(ir, inp):
        return False
    if out not in tab:
        return False
    o_par = tab[out]
    return bool(_update_tab(ir, tab, inp, o_par["dtype"], o_par["min"], o_par["max"], forbid, "cover"))


# Where Tanh and Sigmoid come within half a step of their limits on an
# output grid that spans them (int8: 3.2 and 6.3).
_SATURATION = {"Tanh": 3.2, "Sigmoid": 6.3}


def _saturation_input(op_type, o_par):
    """The input beyond which a Tanh or Sigmoid (of either sign) stays within
    half a step of its limit on the grid of its output entry ``o_par``: at
    least where it does on a grid that spans the function (3.2, 6.3), and
    further out for an output of a narrower range, whose steps are finer (a
    sigmoid of inputs from -10 to -4 has outputs of 4.5e-5 to 0.018: cut at
    -6.3 they would all be 0.0018 and above)."""
    least = _SATURATION[op_type]
    if not o_par or not o_par.get("min") or not o_par.get("max"):
        return least
    levels = {"int8": 255, "int16": 65535}.get(o_par.get("dtype"), 255)
    half = (float(o_par["max"][0]) - float(o_par["min"][0])) / levels / 2
    if not np.isfinite(half) or half <= 0:
        return least
    # Sigmoid: 1 / (1 + e^x) = half; Tanh: 1 - tanh x = half (its span is 2).
    if op_type == "Sigmoid":
        edge = np.log1p(-min(half, 0.5)) - np.log(min(half, 0.5))
    else:
        h = min(half, 1.0)
        edge = 0.5 * (np.log(2.0 - h) - np.log(h))
    return max(least, float(edge))


def _calibrated_range(par):
    """The range (first channel) that the calibration recorded for the
    entry ``par`` (``ori_min``/``ori_max``), where the entry keeps one, else
    its current one; None where it has neither. A cut made for another
    element type (a layer that hybrid quantisation made int16 after an int8
    table) is not the range its data reach."""
    for lo, hi in (("ori_min", "ori_max"), ("min", "max")):
        if par.get(lo) and par.get(hi):
            return par[lo][0], par[hi][0]
    return None


def _p_adjust_tanh_sigmoid(ir, node, tab, forbid):
    """The input range of a Tanh, Sigmoid or HardSigmoid is cut to the part of
    its activation interval it reaches; a normalisation node in front gets its
    input range scaled by the same ratios."""
    inp = node.input[0]
    if _seen_elsewhere(ir, inp):
        return False
    if node.op_type in ("Tanh", "Sigmoid"):
        in_max = _saturation_input(node.op_type, tab.get(node.output[0]))
        in_min = -in_max
    else:
        alpha = ir.get_attr(node, "alpha")
        beta = ir.get_attr(node, "beta")
        if alpha == 0:
            # A constant function: any input range serves.
            return False
        in_min, in_max = (0.0 - beta) / alpha, (1.0 - beta) / alpha
        with np.errstate(over="ignore"):
            lo, hi = np.float32(in_min), np.float32(in_max)
        if not (np.isfinite(lo) and np.isfinite(hi)) or not lo < hi:
            # Its ramp lies beyond float32 (alpha 1e-30 beside beta 1e30):
            # constant on every float32 input, as for alpha 0.
            return False
    i_par = tab[inp]
    reached = _calibrated_range(i_par)
    if reached is not None:
        in_min, in_max = _cut_to(in_min, in_max, *reached)
    updated = False
    inp_inp = _norm_input(ir, node, forbid)
    if inp_inp is not None:
        t_min, t_max = i_par["min"][0], i_par["max"][0]
        min_scale, max_scale = _ratio(in_min, t_min), _ratio(in_max, t_max)
        if min_scale < 1.0 or max_scale < 1.0:
            _scale_norm_input(tab, inp_inp, min_scale, max_scale)
            updated = True
    if _update_tab(ir, tab, inp, i_par["dtype"], [in_min], [in_max], forbid, "cover"):
        updated = True
    return updated


def _p_adjust_hardswish(ir, node, tab, forbid):
    """The input minimum of a HardSwish is raised to -3.0 (where the function
    is zero); a normalisation node in front gets its input minimum scaled by
    the same ratio."""
    inp = node.input[0]
    if _seen_elsewhere(ir, inp):
        return False
    in_min = -3.0
    i_par = tab[inp]
    if not i_par["min"] or not i_par["max"]:
        return False
    t_min, t_max = i_par["min"][0], i_par["max"][0]
    if -3.0 < t_min:
        in_min = t_min
    in_max = t_max
    updated = False
    inp_inp = _norm_input(ir, node, forbid)
    if inp_inp is not None:
        min_scale = _ratio(in_min, t_min)
        if min_scale < 1.0:
            _scale_norm_input(tab, inp_inp, min_scale, None)
            updated = True
    if _update_tab(ir, tab, inp, i_par["dtype"], [in_min], [in_max], forbid, "cover"):
        updated = True
    return updated


def _p_adjust_avgpool(ir, node, tab, forbid):
    """An average pool passes its input's range down to its output and the
    pass-through chain below (frozen); while the input has no range, the
    output's range is copied up."""
    inp, out = node.input[0], node.output[0]
    i_par = tab[inp]
    i_min, i_max = i_par["min"], i_par["max"]
    if not i_min or not i_max:
        o_par = tab[out]
        return bool(_update_tab(ir, tab, inp, o_par["dtype"], o_par["min"], o_par["max"], forbid))
    return _spread_down(ir, node, tab, forbid, ["AveragePool", "GlobalAveragePool"], i_par["dtype"], i_min, i_max)


def _p_adjust_lstm(ir, node, tab, forbid):
    """Warns about an initial cell state outside [-2, 2] and narrows the
    initial hidden state towards [-1, 1]; a normalisation node in front gets
    its input range scaled by the same ratios."""
    n = len(node.input)
    if n > 6 and node.input[6] in tab:
        c = node.input[6]
        c_par = tab[c]
        if c_par["min"] and c_par["max"] and (c_par["min"][0] < -2.0 or c_par["max"][0] > 2.0):
            qelvLog.w("{} min = {}, max = {} overflow, need range under [-2.0,2.0]".format(
                c, c_par["min"][0], c_par["max"][0]))
    updated = False
    if n <= 5:
        return False
    inp = node.input[5]
    if _seen_elsewhere(ir, inp):
        return False
    if inp not in tab:
        # An omitted initial hidden state has no entry.
        return False
    in_min, in_max = -1.0, 1.0
    i_par = tab[inp]
    if not i_par["min"] or not i_par["max"]:
        return False
    m, M = i_par["min"][0], i_par["max"][0]
    in_min, in_max = _cut_to(in_min, in_max, m, M)
    inp_inp = _norm_input(ir, node, forbid)
    if inp_inp is not None:
        min_scale, max_scale = _ratio(in_min, m), _ratio(in_max, M)
        if min_scale < 1.0 or max_scale < 1.0:
            _scale_norm_input(tab, inp_inp, min_scale, max_scale)
            updated = True
    if _update_tab(ir, tab, inp, i_par["dtype"], [in_min], [in_max], forbid, "cover"):
        updated = True
    return updated


def _settle_pass_through(ir, tab, cells):
    """The output of an operator whose integer kernels write their input's
    values in the input's quantisation (the pass-through operators, the
    average pools) takes its input's range, walking the nodes in order. The
    walks above go from the last node up and freeze what a spread reaches,
    so a spread from a pool above cannot reach a tensor that one below froze
    first (an average read by another average, or by a MaxPool beside an
    Add); this walk joins each such chain from its top. LSTM cell states and
    entries of another type are left alone. Returns the names of the nodes
    whose output changed."""
    settled = []
    for node in ir.node:
        if node.op_type not in no_change_node and node.op_type not in ("AveragePool", "GlobalAveragePool"):
            continue
        if not node.input or not node.output:
            continue
        inp, out = node.input[0], node.output[0]
        if inp not in tab or out not in tab or out in cells:
            continue
        i_par, o_par = tab[inp], tab[out]
        if not _has_range(i_par) or not _has_range(o_par) or i_par["dtype"] != o_par["dtype"] or \
                i_par["dtype"] not in ("int8", "int16"):
            continue
        if len(i_par["min"]) != 1 or len(o_par["min"]) != 1:
            continue
        if [i_par["min"], i_par["max"]] != [o_par["min"], o_par["max"]]:
            o_par["min"], o_par["max"] = list(i_par["min"]), list(i_par["max"])
            settled.append(node.name or out)
    return settled


# ----------------------------------------------------------------------------
# Driver
# ----------------------------------------------------------------------------

class QuantOptimizer:
    """Balances the ranges of a quantisation table over the graph ``ir``."""

    def __init__(self, ir):
        self.ir = ir
        self.ruler = {
            "adjust_concat_split": {"ops": ["Concat", "Split"], "proc": _p_adjust_concat_split},
            "adjust_no_change_node": {"ops": no_change_node, "proc": _p_adjust_no_change_node},
            "adjust_relu": {"ops": ["Relu", "Clip"], "proc": _p_adjust_relu},
            "adjust_tanh_sigmoid": {"ops": ["Tanh", "Sigmoid", "HardSigmoid"], "proc": _p_adjust_tanh_sigmoid},
            "adjust_avgpool": {"ops": ["AveragePool", "GlobalAveragePool"], "proc": _p_adjust_avgpool},
            "adjust_hardswish": {"ops": ["cxHardSwish", "HardSwish"], "proc": _p_adjust_hardswish},
            "adjust_lstm": {"ops": ["LSTM", "cxLSTM"], "proc": _p_adjust_lstm},
        }

    def run(self, quant_tab, enable_log=True):
        """Balances ``quant_tab`` in place, walking the nodes from the last to
        the first until a walk changes nothing (four walks at most; reaching
        the limit is a warning). Returns ``quant_tab``."""
        if enable_log:
            qelvLog.i("qparam_balancer ...")
        n_loop = 0
        # The Y_c of an LSTM sets the scale its integer cell is held at over
        # every step; calibration ranged it over the cells of all steps. Its
        # readers see the last cell alone: no rule narrows it.
        forbid = cell_outputs(self.ir.node)
        while True:
            log = {}
            dirty = False
            for node in reversed(list(self.ir.node)):
                for rule_name, rule in self.ruler.items():
                    if node.op_type not in rule["ops"]:
                        continue
                    if rule["proc"](self.ir, node, quant_tab, forbid):
                        log.setdefault(rule_name, []).append(node.name if node.name else node.output[0])
                        dirty = True
            if enable_log and log:
                qelvLog.i("qparam_balancer results:")
                for rule_name, names in log.items():
                    qelvLog.i("    {}: {}".format(rule_name, names))
            n_loop += 1
            if n_loop >= _MAX_LOOPS:
                qelvLog.w("Exceed the max loop number, qelv model may be invalid!")
                break
            if not dirty:
                break
        settled = _settle_pass_through(self.ir, quant_tab, cell_outputs(self.ir.node))
        if enable_log and settled:
            qelvLog.i("    settle_pass_through: {}".format(settled))
        if enable_log:
            qelvLog.i("qparam_balancer done.")
            qelvLog.i("")
        return quant_tab
