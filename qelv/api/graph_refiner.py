"""The graph optimiser: class ``GraphRefiner``.

A build creates one ``GraphRefiner`` over the graph IR of the loaded model and
runs its stages in this order, each editing the caller's graph IR in place:

1. ``base_optimize``: raises the model to the working operator set, strips
   documentation strings, runs shape inference and the generic onnxoptimizer
   passes and rebuilds the graph IR;
2. ``fold_constant``: evaluates constant sub-graphs;
3. ``correct_ops``: brings operators into the normal form the rules expect;
4. ``fuse_ops``: the rule engine, which applies the two rule tables of
   ``graph_rewrites`` by turns until neither finds anything to do, keeping the
   quantisation table in step with every rewrite;
5. ``weight_sparsity``: sparsifies weights (ordinary models only).

Check mode (``ir.check`` True): a stage ends by saving the model under a fixed
name in the working directory ("check0_base_optimize.onnx" to
"check4_weight_sparsity.onnx") and comparing a reference run of it with the
reference outputs that loading kept.

Stages and services of modules that this installation does not have yet are
skipped with a debug line that names them.
"""

import copy
import hashlib
import os

import numpy as np  # noqa: F401
import onnx
import onnx.version_converter
import onnxoptimizer

from ._compat import strip_doc_string
from .graph_rewrites import REDUCE_OPS, MissingProcedure, _neighbour, convert_rules, graph_rewrites
from .qelv_log import qelvLog
from .session import Session
from qelv.base.convertor.opset_convertor.opset_upgrader import model_opset, opset_convert

__all__ = ["GraphRefiner", "REDUCE_OPS", "graph_rewrites", "convert_rules"]

# ".so" when this module runs as a compiled extension, ".py" from source.
file_suffix = os.path.splitext(os.path.basename(__file__))[1]
is_release = file_suffix == ".so"

# Services of the quantiser's modules and of the sparsity pass. None here means
# "look it up when it is needed": those modules import the optimiser in turn.
# A test may bind a stand-in.
weight_sparsity = None
tab_input_no_quant = None
skip_no_quant = None
get_const_min_max = None
no_change_node = None


def _service(name, module):
    """The module binding ``name`` when set, else ``qelv.api.<module>.name``;
    None when this installation does not have it yet."""
    value = globals()[name]
    if value is None:
        value = _neighbour(module, name)
    return value


def _needed_service(name, module, user):
    value = _service(name, module)
    if value is None:
        qelvLog.e("'{}' needs '{}.{}', which is not available in this installation!".format(user, module, name))
    return value


def _names(names):
    """A list of names as the log writes it: ['a', 'b']."""
    return "[" + ", ".join("'{}'".format(n) for n in names) + "]"


# The generic onnxoptimizer passes of ``base_optimize``.
_ONNX_OPT_PASSES = [
    "eliminate_deadend",
    "eliminate_nop_dropout",
    "eliminate_nop_monotone_argmax",
    "eliminate_nop_pad",
    "eliminate_nop_transpose",
    "eliminate_unused_initializer",
    "extract_constant_to_initializer",
    "fuse_consecutive_concats",
    "fuse_consecutive_log_softmax",
    "fuse_consecutive_squeezes",
    "fuse_consecutive_transposes",
    "fuse_matmul_add_bias_into_gemm",
    "fuse_transpose_into_gemm",
    "lift_lexical_references",
    "nop",
]


class GraphRefiner:
    """The float-graph optimiser of one build; see the module docstring. It
    keeps a reference to the caller's graph IR and does not own it."""

    def __init__(self, ir, inputs_meta, inputs_feed, outputs_truth):
        self.ir = ir
        self.inputs_meta = inputs_meta
        self.inputs_feed = inputs_feed
        self.outputs_truth = outputs_truth
        self.passes = list(_ONNX_OPT_PASSES)
        self.shapes_rt = {}
        self.quant_tab = {}

    # ------------------------------------------------------------ checks

    def _calc_cosine(self, prefix, ir_model):
        """Runs ``ir_model`` on the reference inputs and prints, output by
        output, how far it is from the reference outputs. Nothing without
        reference inputs or outputs."""
        if self.outputs_truth is None or self.inputs_feed is None:
            return
        from .qelv_utils import print_check_results

        qelvLog.i(prefix + " check ...")
        sess = Session(ir_model, self.ir)
        outputs = sess.run(self.inputs_feed)
        descs = sess.get_outputs()
        names = [descs[j].name for j in range(len(self.outputs_truth))]
        print_check_results(prefix, names, self.outputs_truth, outputs)

    def _check_stage(self, file_name, prefix):
        """Check mode: saves the model as ``file_name`` in the working directory
        and compares a reference run of it with the reference outputs."""
        onnx.save(self.ir.model, file_name)
        self._calc_cosine(prefix, self.ir.model)

    # ------------------------------------------------------------ stages

    def base_optimize(self, ir_opset=12):
        """Raises the model to operator set ``ir_opset`` (below 9 first with
        the ONNX version converter, then with the opset upgrader), strips
        documentation strings, runs shape inference and the generic
        onnxoptimizer passes of ``passes``, and rebuilds the graph IR deeply."""
        ir = self.ir
        if model_opset(ir.model) < 9:
            ir.model = onnx.version_converter.convert_version(ir.model, 9)
            ir.rebuild()
            if not ir.has_custom_op:
                onnx.checker.check_model(ir.model)
        if model_opset(ir.model) < ir_opset:
            converted = opset_convert(ir, opset=ir_opset)
            if ir.check is True and converted is True:
                self._calc_cosine("opset_convert", ir.model)
                qelvLog.i("")
        qelvLog.i("base_optimize ...")
        strip_doc_string(ir.model)
        ir.model = ir.infer_shapes(ir.model)
        ir.model = onnxoptimizer.optimize(ir.model, self.passes)
        ir.rebuild(deep_clean=True)
        qelvLog.i("base_optimize done.")
        if ir.check is True:
            self._check_stage("check0_base_optimize.onnx", "base_optimize")
        qelvLog.i("")

    def fold_constant(self, qat_inf=None, no_check=False):
        """Constant folding (not part of this installation yet: skipped)."""
        qelvLog.d("fold_constant is not available in this installation yet, skipped.")

    def correct_ops(self, qat_inf, result_print=False, check_disable=False):
        """Operator normalisation (not part of this installation yet:
        skipped). Returns False: no operator was corrected."""
        qelvLog.d("correct_ops is not available in this installation yet, skipped.")
        return False

    def weight_sparsity(self):
        """Copies the run-time shapes that constant folding observed into the
        operands that have none, runs the weight-sparsity pass and returns its
        flag (True when it sparsified weights)."""
        ir = self.ir
        for name, operand in ir.operands.items():
            if len(operand.shape) == 0 and name in self.shapes_rt:
                operand.shape = self.shapes_rt[name]
        sparsify = _service("weight_sparsity", "weight_sparsity")
        if sparsify is None:
            qelvLog.d("weight_sparsity is not available in this installation yet, skipped.")
            return False
        qelvLog.i("weight_sparsity ...")
        changed = sparsify(ir, self.inputs_meta)
        qelvLog.i("weight_sparsity done.")
        if ir.check is True and changed is True:
            self._check_stage("check4_weight_sparsity.onnx", "weight_sparsity")
        qelvLog.i("")
        return changed

    # ------------------------------------------------------------ rule engine

    def fuse_ops(self, quant_tab=None, passes=None, passes_print=False, passes_ops_corrected=False,
                 check_disable=False, sort_nodes=True):
        """The rule engine: applies the rules of ``graph_rewrites`` and
        ``convert_rules`` by turns (one table per cycle, the first table first,
        the second always at least once) until a cycle changes nothing. Each
        cycle scans the node list; at each node the table's rules are tried in
        order, and the first whose pattern matches there and whose procedure
        changes the graph is applied; the scan then resumes behind the rewritten
        place. A scan that changed the graph is followed by a rebuild and
        another scan.

        ``quant_tab`` (edited in place and kept as ``self.quant_tab``) follows
        every rewrite; ``passes`` limits the rules to those named; with
        ``passes_print`` the rules applied are listed at the end for pass
        control. Two rules that undo each other would cycle for ever: when a
        scan starts on a graph that the same table has seen before, the engine
        warns, naming the rules that fired since, and stops."""
        ir = self.ir
        if quant_tab is None:
            quant_tab = {}
        qelvLog.i("fuse_ops ...")
        self.quant_tab = quant_tab
        ir.rebuild(sort_nodes=sort_nodes)

        passes_run = ["correct_ops"] if passes_ops_corrected else []
        fired = []  # every rule applied in this call, in order
        skipped_missing = set()
        seen = {}  # (graph digest, table) -> len(fired) when that scan began
        digest = _graph_digest(ir)
        fuse_cnt = 0
        fuse_cnt_last = -1
        rules_idx = 0
        rules_list = (graph_rewrites, convert_rules)
        stopped = False
        while not stopped and (fuse_cnt - fuse_cnt_last > 0 or rules_idx == 1):
            fuse_cnt_last = fuse_cnt
            table_idx = rules_idx % 2
            rules = rules_list[table_idx]
            rules_idx += 1
            while True:
                key = (digest, table_idx)
                if key in seen:
                    looping = list(dict.fromkeys(fired[seen[key]:]))
                    qelvLog.w("fuse_ops: the rules {} undo each other's rewrites and the graph came back to a "
                              "form seen before; the rewriting stops here.".format(_names(looping)))
                    stopped = True
                    break
                seen[key] = len(fired)
                dirty, fuse_cnt = self._scan(rules, quant_tab, passes, passes_print, passes_run, fired,
                                             skipped_missing, fuse_cnt)
                if not dirty:
                    break
                ir.rebuild(sort_nodes=sort_nodes)
                digest = _graph_digest(ir)

        if fuse_cnt > 0:
            if self.inputs_meta and not ir.qat:
                self.fold_constant(no_check=True)
            qelvLog.i("fuse_ops done.")
            if ir.check is True and not check_disable:
                onnx.save(ir.model, "check3_fuse_ops.onnx")
                if not quant_tab:
                    self._calc_cosine("fuse_ops", ir.model)
        else:
            qelvLog.i("fuse_ops done.")
        qelvLog.i("")
        if passes_print and passes is None and passes_run:
            text = ("You can pass the following list as the parameter of optimize_onnx, and then modify the list "
                    "to achieve pass control!\n")
            text += "passes_enable = [\n"
            for name in dict.fromkeys(passes_run):
                text += "    '{}',\n".format(name)
            text += "]\n"
            qelvLog.w(text)
        _limit_model_names(ir, quant_tab)
        _clean_quant_tab(ir, quant_tab)

    def _scan(self, rules, quant_tab, passes, passes_print, passes_run, fired, skipped_missing, fuse_cnt):
        """One walk over the node list with one rule table. Returns (whether a
        rewrite happened, the new rewrite count)."""
        ir = self.ir
        dirty = False
        last_r_name = ""
        last_names_rm = []
        outputs = set(ir.outputs)
        inputs = set(ir.inputs)
        cur_idx = 0
        while cur_idx < len(ir.node):
            node = ir.node[cur_idx]
            next_idx = cur_idx + 1
            for k, r in rules.items():
                if passes is not None and k not in passes:
                    continue
                if ir.npu_target in r.get("excl_npu", ()):
                    continue
                matched_nodes = _match(ir, r, node, cur_idx, outputs, inputs)
                if matched_nodes is None:
                    continue
                if _matched_is_quant(quant_tab, matched_nodes) and ir.opt_level < 3 and not r.get("q_equal", True):
                    continue
                proc = r["proc"]
                if isinstance(proc, MissingProcedure):
                    if k not in skipped_missing:
                        skipped_missing.add(k)
                        qelvLog.d("fuse_ops: rule '{}' skipped, its procedure '{}' is not available in this "
                                  "installation yet.".format(k, proc.__name__))
                    continue
                result = proc(ir, matched_nodes, quant_tab)
                if (not isinstance(result, (tuple, list)) or len(result) != 2
                        or not all(isinstance(x, list) for x in result)):
                    qelvLog.e("The rule '{}' returned {!r} instead of the pair (nodes to remove, nodes to "
                              "add)!".format(k, result))
                nodes_rm, nodes_add = result
                if not nodes_rm and not nodes_add:
                    continue

                if quant_tab:
                    _broadcast_quant_tab(ir, quant_tab, matched_nodes, nodes_rm, nodes_add, k)
                names_rm = [n.name for n in nodes_rm]
                names_add = [n.name for n in nodes_add]
                max_idx = ir.remove_nodes(nodes_rm)
                anchor = ir.node[max_idx] if -1 < max_idx < len(ir.node) else None
                idx_end = ir.insert_nodes(nodes_add)
                if anchor is not None:
                    max_idx = next(i for i, n in enumerate(ir.node) if n is anchor)
                next_idx = max(max_idx, idx_end) + 1
                _check_graph_outputs(ir, k)

                if fuse_cnt == 0:
                    qelvLog.i("fuse_ops{} results:".format("" if passes is None else " with passes"))
                if last_names_rm and k != last_r_name:
                    qelvLog.i("    {}: remove node = {}".format(last_r_name, _names(last_names_rm)))
                    last_r_name, last_names_rm = "", []
                if names_add:
                    qelvLog.i("    {}: remove node = {}, add node = {}".format(k, _names(names_rm),
                                                                              _names(names_add)))
                else:
                    last_names_rm.extend(names_rm)
                    last_r_name = k
                fuse_cnt += 1
                fired.append(k)
                if passes_print:
                    passes_run.append(k)
                dirty = True
                break
            cur_idx = next_idx
        if last_names_rm:
            qelvLog.i("    {}: remove node = {}".format(last_r_name, _names(last_names_rm)))
        return dirty, fuse_cnt


def _graph_digest(ir):
    """A digest of the graph (nodes, constants, declared inputs and outputs):
    equal digests mean the rule engine would do the same on both."""
    return hashlib.blake2b(ir.model.graph.SerializeToString(), digest_size=20).digest()


def _match(ir, rule, node, cur_idx, outputs, inputs):
    """The nodes that the pattern of ``rule`` matches from ``node`` (standing
    at ``cur_idx``), in pattern order, or None. Without ``n_pre_nodes`` the
    pattern follows single-consumer links; with it, it covers consecutive
    positions of the node list, each node (the last excepted) having the given
    number of fed inputs. No node but the last may write a graph output."""
    ops = rule["ops"]
    n_pre_nodes = rule.get("n_pre_nodes")
    matched = []
    walk = node
    last = len(ops) - 1
    for i, op in enumerate(ops):
        if walk is None or walk.op_type != op:
            return None
        if i == last:
            matched.append(walk)
            return matched
        if any(o in outputs for o in walk.output):
            return None
        if n_pre_nodes is not None:
            count = len(ir.pre_nodes(walk)) + sum(1 for name in walk.input if name in inputs)
            if count != n_pre_nodes[i]:
                return None
            matched.append(walk)
            pos = cur_idx + i + 1
            walk = ir.node[pos] if pos < len(ir.node) else None
        else:
            readers = ir.next_nodes(walk)
            if len(readers) > 1:
                return None
            matched.append(walk)
            walk = readers[0] if readers else None
    return None


def _check_graph_outputs(ir, rule_name):
    """A rewrite must leave every graph output produced under its own name."""
    produced = set(ir.inputs_with_const)
    for n in ir.node:
        produced.update(n.output)
    for name in ir.outputs:
        if name not in produced:
            qelvLog.e("The rule '{}' left the graph output '{}' without a producer!".format(rule_name, name))


# ----------------------------------------------------------------------------
# Quantisation-table upkeep
# ----------------------------------------------------------------------------

def _matched_is_quant(quant_tab, matched_nodes):
    """True when an input or output of a matched node has an int8 or int16
    entry in the quantisation table."""
    if not quant_tab:
        return False
    is_quant = False
    for node in matched_nodes:
        for name in list(node.input) + list(node.output):
            par = quant_tab.get(name)
            if par is None:
                continue
            if "dtype" not in par:
                qelvLog.e("The quantisation entry of '{}' has no dtype!".format(name))
            if par["dtype"] in ("int8", "int16"):
                is_quant = True
                break
    return is_quant


def _clean_quant_tab(ir, quant_tab=None):
    """Drops the entries of tensors that are neither operands nor constants of
    the graph IR."""
    if not quant_tab:
        return
    consts = set(ir.consts)
    gone = [name for name in quant_tab if name not in ir.operands and name not in consts]
    for name in gone:
        del quant_tab[name]


def _not_empty(values):
    return values is not None and np.size(values) > 0


def _pass_through_copy(src, name):
    """The entry of a tensor on the other side of a pass-through operator."""
    par = copy.deepcopy(src)
    par["name"] = name
    par["scale"] = []
    par["zero_point"] = []
    return par


def _float16_entry():
    return {"dtype": "float16", "qtype": "", "qmethod": "layer", "min": [], "max": [], "scale": [],
            "zero_point": []}


# Rules after which a float16 island is expected: no warning.
need_hybrid_rulers = ["convert_global_avgpool_to_conv"]


def _broadcast_quant_tab(ir, quant_tab, matched_nodes, nodes_rm, nodes_add, ruler_name):
    """Keeps the quantisation table complete for the tensors that one rewrite
    touched, before the engine removes ``nodes_rm`` and inserts ``nodes_add``:
    entries cross pass-through operators in both directions; a float tensor
    left without parameters becomes part of a float16 island, joined to its
    int8/int16 neighbours by cxDataConvert nodes added to ``nodes_add`` (one
    per quantised tensor and direction, shared by all the nodes it serves);
    new constant weights and biases get entries from their data input's."""
    if not quant_tab:
        return
    passthrough = _needed_service("no_change_node", "qparam_balancer", "_broadcast_quant_tab")
    input_no_quant = _needed_service("tab_input_no_quant", "quantizer", "_broadcast_quant_tab")

    nodes = list(matched_nodes)
    for rm in nodes_rm:
        for i, n in enumerate(nodes):
            if n == rm:
                del nodes[i]
                break
    nodes.extend(nodes_add)
    consts = set(ir.consts)
    operands = ir.operands
    dtype_new = {}

    for node in reversed(nodes):
        if node.op_type not in passthrough or not node.input or not node.output:
            continue
        inp, out = node.input[0], node.output[0]
        if out in quant_tab:
            o_par = quant_tab[out]
            if inp in quant_tab:
                i_par = quant_tab[inp]
            else:
                i_par = quant_tab[inp] = _pass_through_copy(o_par, inp)
            if _not_empty(o_par.get("min")):
                i_par["min"] = copy.deepcopy(o_par["min"])
                i_par["max"] = copy.deepcopy(o_par["max"])
        if inp not in dtype_new and out in operands:
            dtype_new[inp] = operands[out].dtype

    for node in nodes:
        if node.op_type not in passthrough or not node.input or not node.output:
            continue
        inp, out = node.input[0], node.output[0]
        if inp in quant_tab and out not in quant_tab:
            o_par = _pass_through_copy(quant_tab[inp], out)
            if _not_empty(quant_tab[inp].get("min")):
                o_par["min"] = copy.deepcopy(quant_tab[inp]["min"])
                o_par["max"] = copy.deepcopy(quant_tab[inp]["max"])
            quant_tab[out] = o_par
        if out not in dtype_new and inp in operands:
            dtype_new[out] = operands[inp].dtype

    float32 = np.dtype(np.float32)

    def is_float32(dtype):
        return dtype is not None and np.dtype(dtype) == float32

    qtab_missing = []
    for node in nodes:
        no_quant = input_no_quant.get(node.op_type)
        for i, inp in enumerate(node.input):
            if inp == "" or inp in consts or inp in quant_tab:
                continue
            if inp in operands and not is_float32(operands[inp].dtype):
                continue
            if inp in dtype_new and not is_float32(dtype_new[inp]):
                continue
            if no_quant is not None and (len(no_quant) == 0 or i in no_quant):
                continue
            if inp not in qtab_missing:
                qtab_missing.append(inp)

    if qtab_missing:
        _join_float16_island(ir, quant_tab, nodes, nodes_add, qtab_missing, consts, ruler_name)

    _weight_entries(ir, quant_tab, nodes, consts)


def _is_quantised(par):
    return par.get("dtype") in ("int8", "int16")


def _join_float16_island(ir, quant_tab, nodes, nodes_add, qtab_missing, consts, ruler_name):
    """Float16 entries for the tensors of ``qtab_missing`` and converts between
    them and their quantised neighbours. A node of the graph that the rule kept
    is rewired like a new one, with its operand links moved along."""
    input_cvts = {}
    output_cvts = {}
    qtab_new = []
    added = set(id(n) for n in nodes_add)

    def relink_input(nod, old):
        # A kept node no longer reads ``old``; the convert's insertion links
        # it to the new name.
        op = ir.operands.get(old)
        if id(nod) not in added and op is not None and old not in nod.input:
            op.outputs = [n for n in op.outputs if n is not nod]

    for oper in qtab_missing:
        for nod in nodes:
            if oper in nod.output:
                for i, inp in enumerate(nod.input):
                    if inp in consts or inp not in quant_tab or not _is_quantised(quant_tab[inp]):
                        continue
                    cvt = input_cvts.get(inp)
                    if cvt is None:
                        out_name = ir.unique_name("{}__float_{}".format(inp, nod.name))
                        cvt = onnx.helper.make_node("cxDataConvert", [inp], [out_name], name=out_name,
                                                    i_dtype=quant_tab[inp]["dtype"], o_dtype="float16")
                        input_cvts[inp] = cvt
                        qtab_new.append(out_name)
                    nod.input[i] = cvt.output[0]
                    relink_input(nod, inp)
            if oper in nod.input:
                for i, out in enumerate(nod.output):
                    if out not in quant_tab or not _is_quantised(quant_tab[out]):
                        continue
                    cvt = output_cvts.get(out)
                    if cvt is None:
                        in_name = ir.unique_name(out + "__float")
                        cvt = onnx.helper.make_node("cxDataConvert", [in_name], [out], name=in_name,
                                                    i_dtype="float16", o_dtype=quant_tab[out]["dtype"])
                        output_cvts[out] = cvt
                        qtab_new.append(in_name)
                    nod.output[i] = cvt.input[0]
    if not qtab_new:
        return
    if not is_release and ruler_name not in need_hybrid_rulers:
        qelvLog.w("Missing {} quant params in '{}'! Try hybrid for QAT equal!".format(_names(qtab_missing), ruler_name))
        qelvLog.w("  input_cvts = {}".format(_names(input_cvts)))
        qelvLog.w("  output_cvts = {}".format(_names(output_cvts)))
    for cvt in input_cvts.values():
        nodes_add.insert(0, cvt)
    nodes_add.extend(output_cvts.values())
    for name in qtab_missing + qtab_new:
        quant_tab[name] = _float16_entry()


def _weight_entries(ir, quant_tab, nodes, consts):
    """Per-channel entries for the constant weight and bias of the nodes that
    carry them, made from the entry of the node's data input."""
    weight_ops = ("Conv", "ConvTranspose", "Gemm", "MatMul", "PRelu", "Add", "Mul")
    if not any(n.op_type in weight_ops for n in nodes):
        return
    skip = _needed_service("skip_no_quant", "quantizer", "_broadcast_quant_tab")
    const_range = _needed_service("get_const_min_max", "qparam_tools", "_broadcast_quant_tab")
    for node in nodes:
        if node.op_type not in weight_ops:
            continue
        inputs = node.input
        w_name = b_name = input_name = None
        w_idx = b_idx = 0
        if len(inputs) > 0 and inputs[0] in consts:
            w_name = inputs[0]
            input_name = inputs[1] if len(inputs) > 1 else None
        if len(inputs) > 1 and inputs[1] in consts:
            w_name, input_name, w_idx = inputs[1], inputs[0], 1
        if len(inputs) > 2 and inputs[2] in consts:
            b_name, b_idx = inputs[2], 2
        par = quant_tab.get(input_name) if input_name is not None else None
        w_par = None
        if w_name is not None and w_name not in quant_tab and par is not None:
            if skip(ir, node, w_idx):
                continue
            w_par = _pass_through_copy(par, w_name)
            w_par["qmethod"] = "channel"
            w_par["min"], w_par["max"], w_par["qmethod"] = const_range(ir, node, w_name, "channel")
            w_par["ori_min"] = copy.deepcopy(w_par["min"])
            w_par["ori_max"] = copy.deepcopy(w_par["max"])
            quant_tab[w_name] = w_par
        if b_name is not None and b_name not in quant_tab and par is not None and w_par is not None:
            if skip(ir, node, b_idx):
                continue
            b_par = _pass_through_copy(par, b_name)
            b_par["qmethod"] = "channel"
            b_par["min"], b_par["max"], b_par["qmethod"] = const_range(ir, node, b_name, w_par["qmethod"])
            b_par["ori_min"] = copy.deepcopy(b_par["min"])
            b_par["ori_max"] = copy.deepcopy(b_par["max"])
            quant_tab[b_name] = b_par


# ----------------------------------------------------------------------------
# Tensor-name shortening
# ----------------------------------------------------------------------------

_NAME_LIMIT = 128


def _limit_name(ir, name, map_name, limit_len, quant_tab, given=None):
    """The short name of the tensor name ``name``: its first ``limit_len`` - 5
    characters, then "__" and the position of ``name`` among the names that
    share this prefix (``map_name``: prefix -> list of those names, with empty
    fillers for numbers skipped because the graph already used them). From the
    number 100 on the prefix loses as many characters as the number has digits
    beyond two, so every short name stays below ``limit_len``. ``given`` (a set,
    kept by the caller across one pass) holds the short names handed out so far,
    which are kept apart too. The quantisation entry of ``name`` moves to the
    short name."""
    prefix_len = limit_len - 5
    prefix = name[:prefix_len]
    slots = map_name.setdefault(prefix, [])
    if name not in slots:
        slots.append(name)
    consts = ir.consts

    def candidate():
        number = str(slots.index(name))
        keep = min(prefix_len, limit_len - 3 - len(number))
        return prefix[:keep] + "__" + number

    new_name = candidate()
    while (new_name in ir.operands or new_name in consts
           or (given is not None and new_name in given and slots.index(name) == len(slots) - 1)):
        slots.insert(len(slots) - 1, "")
        new_name = candidate()
    if given is not None:
        given.add(new_name)
    if name in quant_tab:
        entry = quant_tab[name]
        quant_tab[new_name] = entry
        entry["name"] = new_name
        del quant_tab[name]
    return new_name


def _limit_model_names(ir, quant_tab=None):
    """Replaces every tensor name of 128 characters or more, wherever the model
    uses it, by its short name (``_limit_name``); the quantisation entries
    follow. Rebuilds the graph IR when it renamed anything."""
    if quant_tab is None:
        quant_tab = {}
    map_name = {}
    given = set()
    rename = False
    graph = ir.model.graph

    def short(name):
        return _limit_name(ir, name, map_name, _NAME_LIMIT, quant_tab, given)

    for node in graph.node:
        for names in (node.input, node.output):
            for j, name in enumerate(names):
                if len(name) >= _NAME_LIMIT:
                    names[j] = short(name)
                    rename = True
    for records in (graph.initializer, graph.input, graph.output, graph.value_info):
        for rec in records:
            if len(rec.name) >= _NAME_LIMIT:
                rec.name = short(rec.name)
                rename = True
    if rename:
        qelvLog.i("limit model tensor name to 128!")
        qelvLog.i("")
        ir.rebuild(deep_clean=True)


# ----------------------------------------------------------------------------
# Dynamic-graph check
# ----------------------------------------------------------------------------

# Operator type -> the input positions that must be constants.
tab_need_const = {
    "CumSum": [1],
    "Compress": [1],
    "Expand": [1],
    "GatherND": [1],
    "NonZero": [0],
    "NonMaxSuppression": [0, 1, 2, 3, 4],
    "MaxUnpool": [2],
    "Pad": [1],
    "RoiAlign": [1, 2],
    "Resize": [1, 2, 3],
    "Reshape": [1],
    "ReduceSum": [1],
    "SequenceAt": [1],
    "SequenceErase": [1],
    "SequenceInsert": [2],
    "TopK": [0, 1],
    "Tile": [1],
    "SplitToSequence": [1],
    "Slice": [1, 2, 3, 4],
    "Range": [0, 1, 2],
    "Unique": [0],
}


def _dynamic_check(ir, node):
    """Refuses a node whose listed inputs are not all constants: its output
    would only be known at run time and the graph would become dynamic."""
    positions = tab_need_const.get(node.op_type)
    if positions is None:
        return
    consts = ir.consts
    for i, name in enumerate(node.input):
        if i in positions and name != "" and name not in consts:
            qelvLog.e("The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic "
                      "graph!".format(i, node.op_type, node.name))
