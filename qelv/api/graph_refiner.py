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

import numpy as np
import onnx
import onnx.version_converter
import onnxoptimizer
from google.protobuf import unknown_fields
from onnx import numpy_helper

from . import onnx_guard
from ._compat import NP_TYPE_TO_TENSOR_TYPE, strip_doc_string
from .graph_rewrites import REDUCE_OPS, MissingProcedure, convert_rules, graph_rewrites, service_import
from .check_data import create_random_data
from .net_graph import implicit_inputs, outer_reads, wire_form
from .qelv_log import qelvLog
from .qelv_utils import absent_module, save_onnx
from .session import Session, runtime_session, session_feed
from qelv.base.custom_op.custom_op import custom_ops
from qelv.base.convertor.opset_convertor.opset_upgrader import model_opset, opset_convert, standard_opset
from qelv.base.from_compiler.OptimizerPasses import BASE_OPTIMIZE_PASSES

__all__ = ["GraphRefiner", "REDUCE_OPS", "graph_rewrites", "convert_rules"]

# ".so" when this module runs as a compiled extension, ".py" from source.
file_suffix = os.path.splitext(os.path.basename(__file__))[1]
is_release = file_suffix == ".so"

# Services of the quantiser's modules and of the sparsity pass. None here means
# "import it where it is needed": those modules import the optimiser in turn.
# A test may bind a stand-in.
weight_sparsity = None
tab_input_no_quant = None
skip_no_quant = None
get_const_min_max = None
no_change_node = None


def _names(names):
    """A list of names as the log writes it: ['a', 'b']."""
    return "[" + ", ".join("'{}'".format(n) for n in names) + "]"


# The generic onnxoptimizer passes of ``base_optimize`` (one list with the
# compiler's, compiler/passes/optimizer_passes.table).
_ONNX_OPT_PASSES = list(BASE_OPTIMIZE_PASSES)


class GraphRefiner:
    """The float-graph optimiser of one build; see the module docstring. It
    keeps a reference to the caller's graph IR and does not own it."""

    # Constant folding evaluates consecutive nodes in one reference session;
    # False gives every node a session of its own (slower, same results).
    fold_in_runs = True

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
        save_onnx(self.ir.model, file_name)
        self._calc_cosine(prefix, self.ir.model)

    # ------------------------------------------------------------ stages

    def base_optimize(self, ir_opset=12):
        """Raises the model to operator set ``ir_opset`` (below 9 first with
        the ONNX version converter, then with the opset upgrader), strips
        documentation strings, runs shape inference and the generic
        onnxoptimizer passes of ``passes``, and rebuilds the graph IR deeply."""
        ir = self.ir
        version = standard_opset(ir.model)
        if version is not None and version < 9:
            try:
                ir.model = onnx.version_converter.convert_version(ir.model, 9)
            except (RuntimeError, ValueError) as err:
                # The converter has no adapter for an operator at the version
                # the model claims (its assertion text names the operator).
                qelvLog.e("The model's operator set {} cannot be raised to 9: onnx's version converter says "
                          "{}".format(version, " ".join(str(err).split()).split(": ", 1)[-1][:300]))
            ir.rebuild()
            if not ir.has_custom_op:
                onnx.checker.check_model(ir.model)
            version = standard_opset(ir.model)
        if version is not None and version < ir_opset:
            converted = opset_convert(ir, opset=ir_opset)
            if ir.check is True and converted is True:
                self._calc_cosine("opset_convert", ir.model)
                qelvLog.i("")
        qelvLog.i("base_optimize ...")
        strip_doc_string(ir.model)
        ir.model = ir.infer_shapes(ir.model)
        ir.model = _onnx_optimize(ir.model, self.passes, own=ir.owns_model(), int8=ir.builds_int8())
        ir.rebuild(deep_clean=True)
        qelvLog.i("base_optimize done.")
        if ir.check is True:
            self._check_stage("check0_base_optimize.onnx", "base_optimize")
        qelvLog.i("")

    def fold_constant(self, qat_inf=None, no_check=False):
        """Replaces every part of the graph whose values do not depend on the
        model inputs by constants (see ``_ConstantFolder``). ``qat_inf`` (may
        be None) receives the parameters of folded DequantizeLinear nodes;
        ``no_check`` indents the log and skips the check of the folded
        model."""
        while _ConstantFolder(self, qat_inf, no_check).run():
            pass

    def correct_ops(self, qat_inf, result_print=False, check_disable=False):
        """Brings every operator into the one form the rules and the compiler
        expect (see ``_NormalForm``). ``qat_inf`` gets entries for the
        constants copied from ones it describes. Returns True when it changed
        something."""
        return _NormalForm(self, qat_inf).run(result_print, check_disable)

    def weight_sparsity(self):
        """Copies the run-time shapes that constant folding observed into the
        operands that have none, runs the weight-sparsity pass and returns its
        flag (True when it sparsified weights)."""
        ir = self.ir
        for name, operand in ir.operands.items():
            if len(operand.shape) == 0 and name in self.shapes_rt:
                operand.shape = self.shapes_rt[name]
        sparsify = weight_sparsity
        if sparsify is None:
            try:
                from .weight_sparsity import weight_sparsity as sparsify
            except ImportError as e:
                if not absent_module(e, "weight_sparsity"):
                    raise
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
        # Loop guard. A scan starts on a graph whose form (structure, constants
        # by type and dimensions) is looked up first; only a form seen before
        # makes the constants' contents worth hashing, and only a repeat of
        # the whole digest (form and contents) is a loop.
        seen = {}  # (form digest, table) -> len(fired) when that scan began
        seen_whole = {}  # (whole digest, table) -> len(fired) when that scan began
        digest = _graph_digest(ir)
        fuse_cnt = 0
        fuse_cnt_last = -1
        rules_idx = 0
        rules_list = (graph_rewrites, convert_rules)
        stopped = False
        compacted = False  # between scans, with nothing let go of since
        while not stopped and (fuse_cnt - fuse_cnt_last > 0 or rules_idx == 1):
            fuse_cnt_last = fuse_cnt
            table_idx = rules_idx % 2
            rules = rules_list[table_idx]
            rules_idx += 1
            while True:
                key = (digest, table_idx)
                if key in seen:
                    whole = (_graph_digest(ir, contents=True), table_idx)
                    if whole in seen_whole:
                        looping = list(dict.fromkeys(fired[seen_whole[whole]:]))
                        qelvLog.w("fuse_ops: the rules {} undo each other's rewrites and the graph came back to "
                                  "a form seen before; the rewriting stops here.".format(_names(looping)))
                        stopped = True
                        break
                    seen_whole[whole] = len(fired)
                else:
                    seen[key] = len(fired)
                dirty, fuse_cnt = self._scan(rules, quant_tab, passes, passes_print, passes_run, fired,
                                             skipped_missing, fuse_cnt)
                if not dirty:
                    break
                ir.rebuild(sort_nodes=sort_nodes)
                compacted = False
                if ir.worth_compacting():
                    # The weights that the scan replaced and the rebuild
                    # dropped are still in the model's memory: let them go
                    # before the next scan replaces more.
                    ir.compact()
                    compacted = True
                digest = _graph_digest(ir)

        if fuse_cnt > 0:
            if self.inputs_meta and not ir.qat:
                # The rewrites left the weights they replaced in the model's
                # memory; the folding session reads the weights beside it.
                if not (compacted and ir.stale_bytes == 0):
                    ir.compact()
            # What a reshape left to a compaction that did not come.
            ir.settle_typed()
            if self.inputs_meta and not ir.qat:
                self.fold_constant(no_check=True)
            qelvLog.i("fuse_ops done.")
            if ir.check is True and not check_disable:
                save_onnx(ir.model, "check3_fuse_ops.onnx")
                if not quant_tab:
                    self._calc_cosine("fuse_ops", ir.model)
        else:
            qelvLog.i("fuse_ops done.")
        qelvLog.i("")
        if passes_print and passes is None and passes_run:
            # One warning of several lines (a tuple of them, the last
            # empty: the text ends with a line break).
            qelvLog.w(("You can pass the following list as the parameter of optimize_onnx, and then modify the "
                       "list to achieve pass control!", "passes_enable = [")
                      + tuple("    '{}',".format(name) for name in dict.fromkeys(passes_run)) + ("]", ""))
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
        by_first_op = _rules_by_first_op(rules, passes, ir.npu_target)
        cur_idx = 0
        while cur_idx < len(ir.node):
            node = ir.node[cur_idx]
            next_idx = cur_idx + 1
            for k, r in by_first_op.get(node.op_type, ()):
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
                if ir.worth_compacting():
                    # One scan may write every weight anew (the folding of
                    # BatchNormalizations into convolutions), and protobuf
                    # keeps the old values until the whole message goes: let
                    # them go now, not at the rebuild. The scan goes on with
                    # its tables; nothing here may hold a node of the old
                    # message, which would keep all of it.
                    del node, matched_nodes, result, nodes_rm, nodes_add, anchor
                    ir.compact(keep_tables=True)
                break
            cur_idx = next_idx
        if last_names_rm:
            qelvLog.i("    {}: remove node = {}".format(last_r_name, _names(last_names_rm)))
        return dirty, fuse_cnt


def _onnx_optimize(model, passes, own=False, int8=True):
    """``onnxoptimizer.optimize(model, passes)``, leaving out
    "lift_lexical_references": in this onnxoptimizer release it refuses
    initializers that are no graph inputs (which
    "extract_constant_to_initializer" creates) and constants inside Loop
    bodies, and drops the output shapes of Scan bodies, which ONNX Runtime then
    refuses. Without control-flow bodies it has nothing to do. ``own``: the
    caller lets go of ``model``, which may then become the result
    (``_optimize_without_weights``). The Gemms that the optimiser makes and
    the rest of the road does not build are put back as they were
    (``_unfuse_gemm_without_column_bias``, ``_untranspose_gemm_data``);
    ``int8``: the model is built int8 (``IRGraph.builds_int8``), whose Gemm
    adds no bias but one value per column."""
    passes = list(passes)
    if "lift_lexical_references" in passes:
        passes.remove("lift_lexical_references")
        if any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS)
               for n in model.graph.node for a in n.attribute):
            qelvLog.d("The onnxoptimizer pass 'lift_lexical_references' is left out: it breaks control-flow "
                      "bodies.")
    fused_adds = _matmul_adds(model) if "fuse_matmul_add_bias_into_gemm" in passes else {}
    plain_a = _untransposed_products(model, fused_adds) if "fuse_transpose_into_gemm" in passes else set()
    optimized = _optimize_without_weights(model, passes, own)
    optimized = optimized if optimized is not None else onnxoptimizer.optimize(model, passes)
    if fused_adds:
        _unfuse_gemm_without_column_bias(optimized, fused_adds, int8)
    if plain_a:
        _untranspose_gemm_data(optimized, plain_a)
    return optimized


def _untransposed_products(model, fused_adds):
    """The outputs of the main graph's products whose first operand is not
    transposed: the Gemms of transA 0 and the Adds of ``fused_adds``."""
    found = set(fused_adds)
    for n in model.graph.node:
        if n.op_type == "Gemm" and n.domain in ("", "ai.onnx") and len(n.output) == 1:
            if not any(a.name == "transA" and a.i for a in n.attribute):
                found.add(n.output[0])
    return found


def _untranspose_gemm_data(model, plain_a):
    """Puts back the Transpose of the data operand A that onnxoptimizer's
    "fuse_transpose_into_gemm" folded into a Gemm of ``plain_a`` (see
    ``_untransposed_products``) as transA 1: the int8 Gemm computes A
    untransposed only, and the rules turn such a Gemm into a convolution
    only then. A constant A stays folded."""
    graph = model.graph
    consts = {t.name for t in graph.initializer}
    names = _GraphNames(graph)
    for idx in range(len(graph.node) - 1, -1, -1):
        gemm = graph.node[idx]
        if gemm.op_type != "Gemm" or len(gemm.output) != 1 or gemm.output[0] not in plain_a:
            continue
        trans = next((a for a in gemm.attribute if a.name == "transA"), None)
        if trans is None or not trans.i or not gemm.input or gemm.input[0] in consts:
            continue
        transpose, gemm.input[0] = names.transpose(gemm.input[0], (gemm.name or gemm.output[0]) + "_transpose_a")
        graph.node.insert(idx, transpose)
        trans.i = 0


def _fresh_name(base, taken):
    """``base``, or ``base`` with the first "_<k>" that ``taken`` does not
    hold; the name is added to ``taken``."""
    name, k = base, 0
    while name in taken:
        k += 1
        name = "{}_{}".format(base, k)
    taken.add(name)
    return name


class _GraphNames:
    """The tensor and node names of a graph, and fresh ones for what is added
    to it."""

    def __init__(self, graph):
        self.tensors = ({o for n in graph.node for o in n.output} | {v.name for v in graph.input}
                        | {t.name for t in graph.initializer})
        self.nodes = {n.name for n in graph.node if n.name}

    def transpose(self, operand, node_name):
        """A new Transpose (perm [1, 0]) of ``operand`` named after
        ``node_name``, and the name of its output."""
        out = _fresh_name(operand + "_transposed", self.tensors)
        node = onnx.helper.make_node("Transpose", [operand], [out], name=_fresh_name(node_name, self.nodes),
                                     perm=[1, 0])
        return node, out


def _matmul_adds(model):
    """Output name -> (MatMul, Add), copies, of every Add of the main graph
    whose first input is a MatMul's product: what onnxoptimizer's
    "fuse_matmul_add_bias_into_gemm" turns into a Gemm with the Add's other
    input as C."""
    producer = {o: n for n in model.graph.node for o in n.output}
    found = {}
    for n in model.graph.node:
        if n.op_type != "Add" or n.domain not in ("", "ai.onnx") or len(n.input) != 2 or len(n.output) != 1:
            continue
        p = producer.get(n.input[0])
        if p is not None and p.op_type == "MatMul" and p.domain in ("", "ai.onnx"):
            found[n.output[0]] = (copy.deepcopy(p), copy.deepcopy(n))
    return found


def _gemm_bias_builds(gemm, dims, int8):
    """True when the rest of the road builds the Gemm as it stands: the
    product of a data operand A by the constant weight B plus a constant C
    of one value per column ([N] or [1, N]), the one bias an int8 Gemm adds;
    in a float build (``int8`` False) a constant C of any shape. ``dims``:
    initialiser name -> its dimensions."""
    c_dims = dims.get(gemm.input[2])
    if gemm.input[1] not in dims or gemm.input[0] in dims or c_dims is None:
        return False
    return not int8 or len(c_dims) == 1 or (len(c_dims) == 2 and c_dims[0] == 1)


def _matmul_operands(gemm, attrs, names):
    """The operands of the MatMul that computes the Gemm's product A' B'
    (``attrs`` its attributes), and the Transposes that make them where
    the Gemm transposes A or B."""
    made = []
    operands = list(gemm.input[:2])
    for k, flag in enumerate(("transA", "transB")):
        if attrs.get(flag, 0):
            transpose, operands[k] = names.transpose(operands[k], gemm.output[0] + "_" + flag)
            made.append(transpose)
    return operands, made


def _product_of(graph, matmul, operands, names):
    """The name of the product of ``operands`` for the Add to read, and the
    MatMul that computes it ([] where the optimiser left the MatMul
    ``matmul`` in place, as it does when something else reads it)."""
    kept = next((n for n in graph.node if matmul.output[0] in n.output), None)
    if kept is not None and kept.op_type == "MatMul" and list(kept.input) == operands:
        return matmul.output[0], []
    product = matmul.output[0]
    if product in names.tensors:
        product = _fresh_name(product, names.tensors)
    names.tensors.add(product)
    name = _fresh_name(matmul.name, names.nodes) if matmul.name else ""
    return product, [onnx.helper.make_node("MatMul", operands, [product], name=name)]


def _unfuse_gemm_without_column_bias(model, fused_adds, int8=True):
    """Puts back the MatMul and Add of every Gemm that onnxoptimizer made of
    them (``fused_adds``, see ``_matmul_adds``) unless the rest of the road
    builds it (``_gemm_bias_builds``): C a model input or a tensor of the
    graph, a product of a constant A or of two data operands, and in an
    int8 build (``int8``) a constant C of one row per product row. An int8
    Gemm adds no other bias (of a constant A its calibration fails, of two
    data operands its host run); the float Gemm of a constant A has no host
    kernel; a MatMul and an Add are built as they stand on every
    generation."""
    graph = model.graph
    dims = {t.name: list(t.dims) for t in graph.initializer}
    names = _GraphNames(graph)
    for idx in range(len(graph.node) - 1, -1, -1):
        gemm = graph.node[idx]
        if gemm.op_type != "Gemm" or len(gemm.output) != 1 or gemm.output[0] not in fused_adds:
            continue
        if len(gemm.input) < 3 or not gemm.input[2] or _gemm_bias_builds(gemm, dims, int8):
            continue
        matmul, add = fused_adds[gemm.output[0]]
        attrs = {a.name: onnx.helper.get_attribute_value(a) for a in gemm.attribute}
        if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0:
            continue
        operands, made = _matmul_operands(gemm, attrs, names)
        product, computed = _product_of(graph, matmul, operands, names)
        made += computed
        made.append(onnx.helper.make_node("Add", [product, gemm.input[2]], list(gemm.output), name=add.name))
        del graph.node[idx]
        for k, n in enumerate(made):
            graph.node.insert(idx + k, n)


# The onnxoptimizer passes that read no initializer's values beyond a few
# elements (pads, axes, ...): they see large weights by name, type and
# dimensions only.
_PASSES_WITHOUT_WEIGHTS = frozenset(BASE_OPTIMIZE_PASSES)
_PLAIN_TENSOR_FIELDS = frozenset(("name", "data_type", "dims", "raw_data", "float_data"))


def _plain(t):
    """True when ``t`` holds a name, an element type, dimensions and data that
    fits them (raw, or float32 values in ``float_data``), and nothing else:
    such a tensor passes onnxoptimizer's conversion to its graph form and back
    unchanged."""
    for field in t.DESCRIPTOR.fields:
        if field.name in _PLAIN_TENSOR_FIELDS:
            continue
        if len(getattr(t, field.name)) if field.is_repeated else t.HasField(field.name):
            return False
    if len(t.float_data) and t.data_type != onnx.TensorProto.FLOAT:
        return False
    return t.HasField("name") and onnx_guard.data_fits(t)


def _optimize_without_weights(model, passes, own=False):
    """``onnxoptimizer.optimize(model, passes)`` on a copy of ``model`` whose
    large plain constants (``_plain``) hold no data, their data put back
    in the result: the optimiser's conversions of a large model are most of
    its time. None where that cannot give the same model: a pass that may
    read weights, or a constant that does not come back as it went in.
    With ``own`` (the caller lets go of ``model``) the result is ``model``
    itself made the optimised model (``_moved_into``): the weights are not
    copied, where the optimiser's result would hold them beside the model's
    own until it goes."""
    if not set(passes) <= _PASSES_WITHOUT_WEIGHTS:
        return None
    inits = model.graph.initializer
    plain = [i for i in onnx_guard.large_constants(model) if _plain(inits[i])]
    if not plain:
        return None
    names = [inits[i].name for i in plain]
    if len(set(t.name for t in inits)) != len(inits):
        return None
    shells = {i: onnx_guard.shape_shell for i in plain}
    optimized = onnxoptimizer.optimize(onnx_guard.with_shells(model, shells), passes)
    source = dict(zip(names, plain))
    seen = set()
    order = []  # per initializer of the result: the index of its source, or None
    for t in optimized.graph.initializer:
        i = source.get(t.name)
        if i is not None:
            if t.name in seen or t.SerializeToString() != onnx_guard.shape_shell(inits[i]).SerializeToString():
                return None
            seen.add(t.name)
        order.append(i)
    if (own and len(set(t.name for t in optimized.graph.initializer)) == len(order)
            and not unknown_fields.UnknownFieldSet(model) and not unknown_fields.UnknownFieldSet(model.graph)):
        return _moved_into(model, optimized, order)
    for t, i in zip(optimized.graph.initializer, order):
        if i is not None:
            t.CopyFrom(inits[i])
    return optimized


def _moved_into(model, optimized, order):
    """Makes ``model`` the model ``optimized`` whose initializers at the
    positions of ``order`` that name an index of ``model``'s initializers
    are those (``_optimize_without_weights``): they stay where they are and
    keep their data, the others and every other field are taken from
    ``optimized``, and the initializers are put in its order (the sort moves
    the entries, not their values). Returns ``model``."""
    graph = model.graph
    inits = graph.initializer
    keep = set(i for i in order if i is not None)
    for k in range(len(inits) - 1, -1, -1):
        if k not in keep:
            del inits[k]
    position = {}
    for p, (t, i) in enumerate(zip(optimized.graph.initializer, order)):
        if i is None:
            inits.add().CopyFrom(t)
        position[t.name] = p
    inits.sort(key=lambda t: position[t.name])
    for field in [f.name for f, _ in graph.ListFields() if f.name != "initializer"]:
        graph.ClearField(field)
    onnx_guard.copy_fields(optimized.graph, graph, ("initializer",))
    for field in [f.name for f, _ in model.ListFields() if f.name != "graph"]:
        model.ClearField(field)
    onnx_guard.copy_fields(optimized, model, ("graph",))
    return model


def _graph_digest(ir, contents=False):
    """A digest of the graph's form: its nodes in order with their types and
    attributes, the graph inputs and outputs by name, constants by element
    type and dimensions (with ``contents``, by their values too) and the
    tensors between nodes by their place. Node names and the names of
    intermediate tensors and constants do not count, since rules name what they
    add afresh each time: two rules that undo each other give back a graph of
    the same digest. Without ``contents`` no weight byte is read, so the
    digest costs the same on a model of 500 MB as on one of 5 MB."""
    graph = ir.model.graph
    consts = {}
    for t in graph.initializer:
        h = hashlib.blake2b(digest_size=16)
        h.update(repr((t.data_type, list(t.dims))).encode())
        if contents:
            try:
                h.update(ir.get_array(t).tobytes())
            except Exception:  # strings and other element types without a flat buffer
                h.update(t.SerializeToString())
        consts[t.name] = h.hexdigest()
    keep = set(ir.inputs)
    keep.update(o.name for o in graph.output)
    local = {}

    def token(name):
        if name == "" or name in keep:
            return name
        if name in consts:
            return "const:" + consts[name]
        if name not in local:
            local[name] = "t{}".format(len(local))
        return local[name]

    h = hashlib.blake2b(digest_size=20)
    h.update(repr(([i for i in ir.inputs], [o.name for o in graph.output])).encode())
    for node in graph.node:
        attrs = sorted((a.name, a.SerializeToString()) for a in node.attribute)
        h.update(repr((node.op_type, node.domain, [token(n) for n in node.input],
                       [token(n) for n in node.output], attrs)).encode())
    return h.digest()


def _rules_by_first_op(rules, passes, npu_target):
    """The rules of a table that a scan tries, by the operator their pattern
    starts with, each list in table order: a pattern matches only from a node
    of its first operator. Rules outside ``passes`` (when given) or excluded
    for ``npu_target`` are left out."""
    by_op = {}
    for k, r in rules.items():
        if passes is not None and k not in passes:
            continue
        if npu_target in r.get("excl_npu", ()):
            continue
        if r["ops"]:
            by_op.setdefault(r["ops"][0], []).append((k, r))
    return by_op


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


def _interpolates(node):
    with service_import("quant_kinds.interpolates", "_broadcast_quant_tab"):
        from .quant_kinds import interpolates
    return interpolates(node)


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
    passthrough, input_no_quant = no_change_node, tab_input_no_quant
    if passthrough is None:
        with service_import("quant_kinds.no_change_node", "_broadcast_quant_tab"):
            from .quant_kinds import no_change_node as passthrough
    if input_no_quant is None:
        with service_import("quant_kinds.tab_input_no_quant", "_broadcast_quant_tab"):
            from .quant_kinds import tab_input_no_quant as input_no_quant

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
            own = inp in quant_tab
            if own:
                i_par = quant_tab[inp]
            else:
                i_par = quant_tab[inp] = _pass_through_copy(o_par, inp)
            # An interpolating Resize's output range is no range of its
            # input (quant_kinds.interpolates): an input's own stays.
            if _not_empty(o_par.get("min")) and not (own and _interpolates(node)):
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
    skip, const_range = skip_no_quant, get_const_min_max
    if skip is None:
        with service_import("quant_kinds.skip_no_quant", "_broadcast_quant_tab"):
            from .quant_kinds import skip_no_quant as skip
    if const_range is None:
        with service_import("quant_kinds.get_const_min_max", "_broadcast_quant_tab"):
            from .quant_kinds import get_const_min_max as const_range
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
    beyond two, so every short name stays below ``limit_len``. ``given`` (kept
    by the caller across one pass: short name -> long name) holds the short
    names handed out so far, which are kept apart too. The quantisation entry of ``name`` moves to the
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

    def taken(short):
        if given is not None and given.get(short, name) != name:
            return True
        return short in ir.operands or short in consts

    new_name = candidate()
    while taken(new_name):
        slots.insert(len(slots) - 1, "")
        new_name = candidate()
    if given is not None:
        given[new_name] = name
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
    given = {}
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
    "ConstantOfShape": [0],
    "CumSum": [1],
    "Compress": [1],
    "Expand": [1],
    "GatherND": [1],
    "NonZero": [0],
    "NonMaxSuppression": [0, 1, 2, 3, 4],
    "OneHot": [1],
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


def node_label(node, index):
    """The name that correct_ops gives a node of no name: its kind and its
    first output, else its kind and its place ``index`` in the graph."""
    named = [o for o in node.output if o != ""]
    return "{}_{}".format(node.op_type, named[0] if named else index)


def _dynamic_check(ir, node, index=None):
    """Refuses a node whose listed inputs are not all constants: its output
    would only be known at run time and the graph would become dynamic. A
    node of no name (at place ``index`` of the graph) is named as correct_ops
    names it."""
    positions = tab_need_const.get(node.op_type)
    if positions is None:
        return
    consts = ir.consts
    for i, name in enumerate(node.input):
        if i in positions and name != "" and name not in consts:
            qelvLog.e(dynamic_refusal(node, i, index))


def dynamic_refusal(node, i, index=None):
    """The refusal of ``node`` (at place ``index`` of the graph) whose input
    ``i``, which must be a constant, the model computes from its inputs."""
    label, unnamed = node.name, ""
    if not label.strip():
        label = node_label(node, "?" if index is None else index)
        unnamed = " The node has no name in the model: it is named after {}.".format(
            "its output '{}'".format(next(o for o in node.output if o)) if any(node.output)
            else "its kind and its place in the graph")
    # Named by its tensor too: a node of no name is found by it.
    return ("The input {} of {}('{}') need to be constant! It will cause the graph to be a dynamic graph! That "
            "input is '{}', which the model computes from its inputs.{}".format(
                i, node.op_type, label, node.input[i], unnamed))


# ----------------------------------------------------------------------
# Operator normal form (correct_ops)
# ----------------------------------------------------------------------

# Outputs that may be dropped when nothing reads them, by operator type.
_TAB_OUTPUT_OPTIONAL = {
    "BatchNormalization": [1, 2, 3, 4],
    "Dropout": [1],
    "GRU": [0, 1],
    "cxGRU": [0, 1],
    "LSTM": [1, 2],
    "cxLSTM": [1, 2],
    "MaxPool": [1],
    "RNN": [0, 1],
    "SoftmaxCrossEntropyLoss": [1],
    "Unique": [1, 2, 3],
}

# Operators whose 32-bit integer parameters keep their type.
_KEEP_INT32 = ("LSTM", "GRU", "cxLSTM", "cxGRU", "OneHot")

_INT32_MIN, _INT32_MAX = -2147483648, 2147483647
_INT64_MIN, _INT64_MAX = -9223372036854775808, 9223372036854775807


def _schema_default(op_type, name, opset):
    """The default value that the ONNX operator schema of ``opset`` gives the
    attribute ``name``, or None (no schema, no such attribute, no default)."""
    try:
        schema = onnx.defs.get_schema(op_type, opset, "")
    except Exception:
        return None
    attr = schema.attributes.get(name)
    if attr is None or not attr.default_value.name:
        return None
    value = onnx.helper.get_attribute_value(attr.default_value)
    return value.decode("utf-8") if isinstance(value, bytes) else value


def _text(value):
    return value.decode() if isinstance(value, bytes) else value


def _resize_sources(length, out, scale, mode, coordinate, nearest):
    """The input positions ONNX's Resize (operator sets 11 to 12) reads for
    each of ``out`` outputs of an axis of ``length`` values by ``scale``:
    indices (mode nearest) or coordinates clamped to the input (linear),
    rounded to single precision."""
    x = np.arange(out, dtype=np.float64)
    if coordinate == "asymmetric":
        src = x / scale
    elif coordinate == "tf_half_pixel_for_nn":
        src = (x + 0.5) / scale
    elif coordinate == "pytorch_half_pixel" and out <= 1:
        src = np.zeros_like(x)
    else:
        src = (x + 0.5) / scale - 0.5
    src = src.astype(np.float32).astype(np.float64)
    if mode == "linear":
        return np.clip(src, 0, length - 1).astype(np.float32)
    if nearest == "floor":
        idx = np.floor(src)
    elif nearest == "ceil":
        idx = np.ceil(src)
    elif nearest == "round_prefer_ceil":
        idx = np.floor(src + 0.5)
    else:
        idx = np.ceil(src - 0.5)
    return np.clip(idx, 0, length - 1).astype(np.int64)


class _NormalForm:
    """One run of ``correct_ops`` over the optimiser's graph IR.

    Every node is visited once, in stored order. Each node's turn first makes
    the constants it reads its own (a constant named at several inputs gets a
    copy per later use), widens 32-bit integer parameters to 64 bits, drops
    optional outputs nothing reads, notes the node when nothing reads any of
    its outputs, names it when it has no name and checks the inputs that
    must be constant; then at most one correction of its operator type runs.
    After the walk the dead nodes and the graph outputs that are constants
    go, and the IR is rebuilt when they did.

    A constant is changed under its own name only where no later node reads
    it: before such a change the values are kept aside, and a later reader's
    copy is made from them, so every reader keeps the values it had. New
    constants never take the name of a tensor the graph already has.
    """

    def __init__(self, refiner, qat_inf):
        self.refiner = refiner
        self.ir = refiner.ir
        self.qat_inf = qat_inf if qat_inf is not None else {}
        self.opset = model_opset(self.ir.model)
        self.results = []
        self.const_share_cnt = {}
        self.invalid_nodes = []
        # Constant name -> node inputs naming it that the walk has not reached.
        self.uses_left = {}
        consts = set(self.ir.consts)
        # Tensors that bodies of control-flow nodes read from the graph: the
        # operand table does not list those readers.
        self.body_reads = set()
        for node in self.ir.model.graph.node:
            for name in node.input:
                if name in consts:
                    self.uses_left[name] = self.uses_left.get(name, 0) + 1
            self.body_reads.update(implicit_inputs(node))
        self.originals = {}
        # A constant that a body reads keeps its name and values for the body:
        # every node input naming it counts as a later use and gets a copy.
        for name in self.body_reads & consts:
            self.const_share_cnt[name] = 1
        self.input_no_quant = tab_input_no_quant
        if self.input_no_quant is None:
            with service_import("quant_kinds.tab_input_no_quant", "correct_ops"):
                from .quant_kinds import tab_input_no_quant as input_no_quant
            self.input_no_quant = input_no_quant

    # ------------------------------------------------------------ helpers

    def _line(self, node, what):
        self.results.append("{} ({}): {}".format(node.op_type, node.name, what))

    def _fail(self, node, why):
        qelvLog.e("correct_ops: {} ('{}') {}!".format(node.op_type, node.name, why))

    def _attr(self, node, name):
        """The attribute with the defaults of the graph IR's table and, where
        the table has none for the model's operator set, of the ONNX schema."""
        value = self.ir.get_attr(node, name, ret_def_attr=False)
        if value is not None:
            return value
        try:
            value = self.ir.get_attr(node, name)
        except KeyError:
            value = None
        if value is None:
            value = _schema_default(node.op_type, name, self.opset)
        return value

    def _keep_original(self, name):
        """Keeps the values of the constant ``name`` aside for its later
        readers before they are changed in place."""
        if self.uses_left.get(name, 0) > 0 and name not in self.originals:
            self.originals[name] = self.ir.get_const(name)

    # --------------------------------------------------------- the pass

    def run(self, result_print, check_disable):
        ir = self.ir
        qelvLog.i("correct_ops ...")
        for i_n, node in enumerate(ir.model.graph.node):
            self._duplicate_shared_consts(node)
            self._widen_int32_params(node)
            self._prune_optional_outputs(node)
            self._note_dead(node)
            if node.name == "":
                node.name = node_label(node, i_n)
            _dynamic_check(ir, node, i_n)
            self._correct(i_n, node)

        for node in self.invalid_nodes:
            ir.node.remove(node)
            self.results.append("Node ({}): remove the invalid node".format(node.name))
        removed_outputs = self._remove_const_outputs()

        if self.results and result_print:
            qelvLog.i("correct_ops results:")
            for line in self.results:
                qelvLog.i("    {}".format(line))
        if self.invalid_nodes or removed_outputs:
            ir.rebuild()
        qelvLog.i("correct_ops done.")
        if ir.check is True and self.results and not check_disable:
            self.refiner._check_stage("check2_correct_ops.onnx", "correct_ops")
        qelvLog.i("")
        return len(self.results) > 0

    def _correct(self, i_n, node):
        op_type = node.op_type
        if op_type == "Reshape":
            self._reshape(i_n, node)
        elif op_type == "BatchNormalization":
            self._batch_norm(i_n, node)
        elif op_type == "ConvTranspose":
            self._conv_transpose(node)
        elif op_type == "Gemm":
            self._gemm(node)
        elif op_type in ("Concat", "Softmax"):
            self._negative_axis(node)
        elif op_type == "Slice":
            self._slice(i_n, node)
        elif op_type == "Split":
            self._split(node)
        elif op_type == "PRelu":
            self._prelu(i_n, node)
        elif op_type in REDUCE_OPS:
            self._reduce_axes(node)
        elif op_type == "Transpose":
            self._transpose(node)
        elif op_type == "Einsum":
            qelvLog.e("The OP of '{}' is not supported!".format(op_type))
        elif op_type in ("Conv", "AveragePool", "MaxPool"):
            self._auto_pad(node)
        elif op_type == "Resize":
            self._resize_scales(node)

    def _resize_scales(self, node):
        """Refuses a Resize whose scales read the input at other positions
        than the ratio of its output's dims to its input's: the NPU and the
        host run resize by that ratio (a scale of 1.25 on 6 values gives 7,
        which they resize by 7/6)."""
        ir = self.ir
        if len(node.input) < 3 or not node.input[2] or node.input[2] not in ir.consts or \
                (len(node.input) > 3 and node.input[3]):
            return
        scales = np.asarray(ir.get_const(node.input[2]), np.float64).reshape(-1)
        try:
            dims = list(ir.get_shape(node.input[0]))
        except Exception:  # noqa: BLE001 - a shape the IR does not know: nothing to compare
            return
        if scales.size == 0 or scales.size != len(dims) or \
                any(not isinstance(d, (int, np.integer)) or d <= 0 for d in dims):
            return
        mode = _text(self._attr(node, "mode")) or "nearest"
        coordinate = _text(self._attr(node, "coordinate_transformation_mode")) or "half_pixel"
        nearest = _text(self._attr(node, "nearest_mode")) or "round_prefer_floor"
        if coordinate in ("align_corners", "tf_crop_and_resize") or mode not in ("nearest", "linear"):
            return
        for axis, (d, scale) in enumerate(zip(dims, scales)):
            out = int(np.floor(d * scale))
            if out <= 0 or scale <= 0 or np.float32(out) / np.float32(d) == np.float32(scale):
                continue
            if not np.array_equal(*(_resize_sources(d, out, s, mode, coordinate, nearest)
                                    for s in (scale, out / d))):
                self._fail(node, "has scales {} that resize axis {} of {} values to {}: the NPU and the "
                           "host run resize by the ratio of the dims, {}/{}, where ONNX reads the input at "
                           "other positions by the scale {:g} (coordinate_transformation_mode {}, mode {}); "
                           "give the Resize sizes, or scales that make whole numbers of the input's dims"
                           .format([float(v) for v in scales], axis, d, out, out, d, scale, coordinate, mode))

    # ----------------------------------------------- steps of every node

    def _duplicate_shared_consts(self, node):
        ir = self.ir
        modified = False
        for i, inp in enumerate(node.input):
            if inp not in ir.consts:
                continue
            self.uses_left[inp] = self.uses_left.get(inp, 1) - 1
            cnt = self.const_share_cnt.setdefault(inp, 0)
            if cnt > 0:
                values = self.originals.get(inp)
                if values is None:
                    values = ir.get_const(inp)
                new = ir.add_const("{}_{}".format(inp, cnt), values)
                node.input[i] = new
                modified = True
                if inp in self.qat_inf:
                    self.qat_inf[new] = copy.deepcopy(self.qat_inf[inp])
                    if node.op_type in ("Conv", "ConvTranspose", "Gemm") and i == 2:
                        qelvLog.w("The bias of {}({}) is an share const in QAT model, this may cause the wrong "
                                  "output!".format(node.op_type, node.name))
            self.const_share_cnt[inp] = cnt + 1
        if modified:
            self._line(node, "duplicate share const")

    def _widen_int32_params(self, node):
        positions = self.input_no_quant.get(node.op_type)
        if positions is None or node.op_type in _KEEP_INT32:
            return
        ir = self.ir
        modified = False
        for i, inp in enumerate(node.input):
            if positions and i not in positions:
                continue
            const = ir.get_const(inp, False)
            if const is None or const.data_type != 6:
                continue
            values = ir.get_array(const).astype(np.int64)
            if node.op_type == "Slice" and i in (1, 2):
                values[values == _INT32_MIN] = _INT64_MIN
                values[values == _INT32_MAX] = _INT64_MAX
            self._keep_original(inp)
            ir.set_const(inp, values)
            modified = True
        if modified:
            self._line(node, "correct int32 const param to int64")

    def _prune_optional_outputs(self, node):
        prunable = _TAB_OUTPUT_OPTIONAL.get(node.op_type)
        if prunable is None:
            return
        for i in range(len(node.output) - 1, -1, -1):
            if i not in prunable or not self._unused(node.output[i]):
                continue
            if i + 1 == len(node.output):
                del node.output[i]
            else:
                node.output[i] = ""

    def _unused(self, name):
        return self.ir.is_invalid(name) and name not in self.body_reads

    def _note_dead(self, node):
        for name in node.output:
            if not self._unused(name):
                return
        self.invalid_nodes.append(node)

    # ------------------------------------------------ per-operator forms

    def _reshape(self, i_n, node):
        ir = self.ir
        if len(node.input) < 2:
            return
        p_shape = ir.get_const(node.input[1])
        if p_shape is None:
            return
        p_shape = [int(v) for v in p_shape.reshape(-1)]
        o_shape = ir.get_shape(node.output[0])
        if p_shape == o_shape:
            return
        # An output shape the IR does not know fully cannot be written down.
        if not o_shape or any(d is None for d in o_shape):
            return
        inp1 = node.input[1]
        values = np.array(o_shape, dtype=np.int64)
        if -1 in p_shape or 0 in p_shape:
            self._keep_original(inp1)
            ir.set_const(inp1, values)
        else:
            node.input[1] = ir.add_const("{}_{}".format(inp1, i_n), values)
        self._line(node, "correct shape param")

    def _batch_norm(self, i_n, node):
        ir = self.ir
        if len(node.input) < 5:
            self._fail(node, "needs scale, B, mean and var inputs")
        var = ir.get_const(node.input[4], False)
        if var is not None and var.data_type == 1:
            negative = [p for p, v in enumerate(var.float_data) if v < 0]
            if negative:
                self._keep_original(node.input[4])
                for p in negative:
                    var.float_data[p] = 0.0
                self._line(node, "correct neg var param")

        if ir.qat and ir.opt_level != 3:
            return
        mean_np = ir.get_const(node.input[3])
        var_np = ir.get_array(var)
        if not ((isinstance(mean_np, np.ndarray) and np.any(mean_np != 0))
                or (isinstance(var_np, np.ndarray) and np.any(var_np != 1))):
            return
        epsilon = self._attr(node, "epsilon")
        scale_np = ir.get_const(node.input[1])
        b_np = ir.get_const(node.input[2])
        if any(v is None for v in (scale_np, b_np, mean_np, var_np, epsilon)):
            self._fail(node, "can not fold its mean and var: scale, B, mean, var and epsilon must be constants")
        denom = np.sqrt(var_np + epsilon)
        # The folded node still divides by sqrt(1 + epsilon): the new scale
        # carries that factor, so the output stays what it was.
        keep = np.sqrt(np.ones_like(var_np) + epsilon)
        values = [
            scale_np / denom * keep,
            b_np - ((scale_np * mean_np) / denom),
            np.zeros(mean_np.shape, dtype=mean_np.dtype),
            np.ones(var_np.shape, dtype=var_np.dtype),
        ]
        for k, arr in zip((1, 2, 3, 4), values):
            node.input[k] = ir.add_const("{}_{}".format(node.input[k], i_n), arr)
        self._line(node, "fuse mean/var to scale/B")

    def _conv_transpose(self, node):
        ir = self.ir
        in_shape = ir.get_shape(node.input[0])
        out_shape = ir.get_shape(node.output[0])
        if ir.get_attr(node, "output_shape", ret_def_attr=False) is None:
            return
        output_padding = ir.get_attr(node, "output_padding")
        dilations = ir.get_attr(node, "dilations")
        kernel_shape = ir.get_attr(node, "kernel_shape")
        strides = ir.get_attr(node, "strides")
        group = ir.get_attr(node, "group")
        n_axes = len(dilations)
        needed = [(in_shape, 2 + n_axes), (out_shape, 2 + n_axes), (strides, n_axes),
                  (output_padding, n_axes), (kernel_shape, n_axes)]
        if any(v is None or len(v) < n or any(d is None for d in v[:n]) for v, n in needed):
            self._fail(node, "has no known input and output shapes, or attribute lists shorter than its {} "
                       "spatial axes".format(n_axes))
        # ONNX Runtime puts the odd unit of an odd total at the end for
        # SAME_UPPER and at the beginning for every other auto_pad.
        upper = ir.get_attr(node, "auto_pad") == "SAME_UPPER"
        begins, ends = [], []
        for i in range(n_axes):
            total = (strides[i] * (in_shape[i + 2] - 1) + output_padding[i]
                     + ((kernel_shape[i] - 1) * dilations[i] + 1) - out_shape[i + 2])
            if total < 0:
                output_padding[i] += -total
                total = 0
            small = total // 2
            begins.append(small if upper else total - small)
            ends.append(total - small if upper else small)
        ir.set_attr(node, "auto_pad", "NOTSET")
        ir.set_attr(node, "dilations", dilations)
        ir.set_attr(node, "group", group)
        ir.set_attr(node, "kernel_shape", kernel_shape)
        ir.set_attr(node, "output_padding", output_padding)
        ir.remove_attr(node, "output_shape")
        ir.set_attr(node, "pads", begins + ends)
        ir.set_attr(node, "strides", strides)
        self._line(node, "use pad/output_pad to replace output_shape")

    def _gemm(self, node):
        ir = self.ir
        if len(node.input) < 3:
            return
        c_name = node.input[2]
        c_shape = ir.get_shape(c_name)
        if c_shape is None:
            return
        if not c_shape:
            c_shape = [1]
        if len(c_shape) == 1:
            c_shape = [1] + c_shape
            if c_name in ir.consts:
                self._keep_original(c_name)
            ir.set_shape(c_name, c_shape)
        if c_shape[1] != 1:
            return
        b_shape = ir.get_shape(node.input[1])
        trans_b = ir.get_attr(node, "transB")
        axis = 0 if trans_b else 1
        if not b_shape or len(b_shape) <= axis or b_shape[axis] is None:
            self._fail(node, "has no known weight shape")
        out_ch = b_shape[axis]
        if out_ch == 1:
            return
        c_const = ir.get_const(c_name)
        if c_const is None:
            self._fail(node, "has a bias of one column that is not a constant")
        self._keep_original(c_name)
        ir.set_const(c_name, np.repeat(c_const.reshape(c_shape), out_ch, axis=1))
        self._line(node, "correct bias shape")

    def _negative_axis(self, node):
        ir = self.ir
        input_shape = ir.get_shape(node.input[0])
        axis = self._attr(node, "axis")
        if axis is None:
            self._fail(node, "has no axis")
        if axis < 0:
            self._count_axis_from_front(node, axis, input_shape)

    def _count_axis_from_front(self, node, axis, input_shape):
        """Writes the negative ``axis`` counted from the front (the rank of
        ``input_shape`` added once) and returns it."""
        if input_shape is None:
            self._fail(node, "has a negative axis and an input of unknown rank")
        axis += len(input_shape)
        self.ir.set_attr(node, "axis", axis)
        self._line(node, "correct neg axis param")
        return axis

    @staticmethod
    def _position(v, n, step):
        if v > n:
            v = n
        if v < -(n + 1):
            v = -(n + 1)
        elif v < 0 and v > -(n + 1) and step > 0:
            v = v + n
        return v

    def _slice(self, i_n, node):
        ir = self.ir
        if len(node.input) < 3:
            self._fail(node, "carries its starts and ends as attributes, which is not supported")
        input_shape = ir.get_shape(node.input[0])
        starts = ir.get_const(node.input[1])
        ends = ir.get_const(node.input[2])
        axes = ir.get_const_optional(node, 3)
        steps = ir.get_const_optional(node, 4)
        if starts is None or ends is None or axes is None or steps is None:
            self._fail(node, "needs constant starts, ends, axes and steps")
        if not input_shape:
            self._fail(node, "has an input of unknown shape")
        starts, ends, axes, steps = (a.reshape(-1) for a in (starts, ends, axes, steps))
        if min(len(starts), len(ends), len(steps)) < len(axes):
            self._fail(node, "has fewer starts, ends or steps than axes")
        rank = len(input_shape)
        modified = False
        for i in range(len(axes)):
            axis = int(axes[i])
            if axis < 0:
                axis += rank
                axes[i] = axis
                node.input[3] = ir.add_const("{}_0_{}".format(node.input[3], i_n), axes)
                modified = True
            if not 0 <= axis < rank:
                self._fail(node, "has the axis {} outside the rank {} of its input".format(int(axes[i]), rank))
            n = input_shape[axis]
            if n is None:
                continue
            step = int(steps[i])
            for k, values in ((1, starts), (2, ends)):
                v = self._position(int(values[i]), n, step)
                if v != values[i]:
                    values[i] = v
                    node.input[k] = ir.add_const("{}_{}_{}".format(node.input[k], k, i_n), values)
                    modified = True
        if modified:
            self._line(node, "correct starts/ends/axes param")

    def _split(self, node):
        ir = self.ir
        input_shape = ir.get_shape(node.input[0])
        axis = self._attr(node, "axis")
        if axis is None:
            return
        if axis < 0:
            axis = self._count_axis_from_front(node, axis, input_shape)
        if self.opset == 12:
            sizes = ir.get_attr(node, "split")
        elif self.opset == 15:
            sizes = ir.get_const_optional(node, 1)
            if sizes is None:
                self._fail(node, "has split sizes that are not a constant")
            sizes = [int(v) for v in sizes.reshape(-1)]
        else:
            return
        if sizes:
            return
        input_shape = ir.get_shape(node.input[0])
        if not input_shape or not 0 <= axis < len(input_shape) or input_shape[axis] is None:
            self._fail(node, "has no known input size along its axis {}".format(axis))
        sizes = [input_shape[axis] // len(node.output)] * len(node.output)
        if self.opset == 12:
            ir.set_attr(node, "split", sizes)
        else:
            if len(node.input) < 2:
                node.input.append("")
            if node.input[1] == "":
                node.input[1] = ir.unique_name(node.name + "_split")
            else:
                self._keep_original(node.input[1])
            ir.set_const(node.input[1], np.array(sizes, dtype=np.int64))
        self._line(node, "correct split param")

    def _prelu(self, i_n, node):
        ir = self.ir
        slope = ir.get_const(node.input[1]) if len(node.input) > 1 else None
        if slope is None:
            self._fail(node, "needs a constant slope")
        if slope.ndim != 4 or slope.shape[0] != 1:
            return
        ori = node.input[1]
        node.input[1] = ir.add_const("{}_{}".format(ori, i_n), slope[0])
        if ori in self.qat_inf:
            self.qat_inf[node.input[1]] = copy.deepcopy(self.qat_inf[ori])
        self._line(node, "correct slope param")

    def _reduce_axes(self, node):
        ir = self.ir
        input_shape = ir.get_shape(node.input[0])
        axes = ir.get_attr(node, "axes")
        if axes is None:
            return
        if not any(a < 0 for a in axes):
            return
        if input_shape is None:
            self._fail(node, "has negative axes and an input of unknown rank")
        ir.set_attr(node, "axes", [a + len(input_shape) if a < 0 else a for a in axes])
        self._line(node, "correct neg axes param")

    def _transpose(self, node):
        ir = self.ir
        if ir.get_attr(node, "perm", ret_def_attr=False) is not None:
            return
        input_shape = ir.get_shape(node.input[0])
        if input_shape is None:
            self._fail(node, "has no perm and an input of unknown rank")
        if not input_shape:
            # Rank 0, or a rank the IR does not know: the default stays.
            return
        ir.set_attr(node, "perm", list(range(len(input_shape) - 1, -1, -1)))
        self._line(node, "correct perm param")

    def _auto_pad(self, node):
        ir = self.ir
        auto_pad = ir.get_attr(node, "auto_pad")
        input_shape = ir.get_shape(node.input[0])
        output_shape = ir.get_shape(node.output[0])
        if input_shape is None or (len(input_shape) == 4 and output_shape is None):
            self._fail(node, "has an input or output the graph does not know")
        if len(input_shape) != 4 or len(output_shape) != 4 or auto_pad not in ("SAME_UPPER", "SAME_LOWER"):
            return
        kernel_shape = ir.get_attr(node, "kernel_shape")
        strides = ir.get_attr(node, "strides")
        dilations = ir.get_attr(node, "dilations") if node.op_type == "Conv" else [1, 1]
        sizes = input_shape[2:] + output_shape[2:]
        lists = (kernel_shape, strides, dilations)
        if any(d is None for d in sizes) or any(v is None or len(v) < 2 for v in lists):
            self._fail(node, "has {} padding without known spatial sizes, kernel, strides or "
                       "dilations".format(auto_pad))
        totals = []
        for i in range(2):
            span = (kernel_shape[i] - 1) * dilations[i] + 1
            # A stride above the kernel can leave nothing to pad: never less
            # than no padding.
            totals.append(max(0, (output_shape[2 + i] - 1) * strides[i] + span - input_shape[2 + i]))
        halves = [t // 2 for t in totals]
        odd = [t - 2 * (t // 2) for t in totals]
        if auto_pad == "SAME_UPPER":
            pads = halves + [h + r for h, r in zip(halves, odd)]
        else:
            pads = [h + r for h, r in zip(halves, odd)] + halves
        ir.set_attr(node, "pads", pads)
        ir.set_attr(node, "auto_pad", "NOTSET")
        self._line(node, "correct auto_pad attributes")

    # ------------------------------------------------ after the walk

    def _remove_const_outputs(self):
        ir = self.ir
        refiner = self.refiner
        graph = ir.model.graph
        consts = set(ir.consts)
        delete_output = []
        delete_output_idx = []
        for idx, out in enumerate(graph.output):
            if out.name in consts:
                delete_output.append(out)
                delete_output_idx.append(idx)
                qelvLog.w(("The output '{}' of model is an constant, current not supported, remove it!".format(out.name),
                           "                Therefore, in the post-processing, the constant can not be obtained "
                           "from the output of inference,",
                           "                and the user needs to obtain it by himself!"))
        if refiner.outputs_truth is not None:
            for idx in reversed(delete_output_idx):
                if idx < len(refiner.outputs_truth):
                    del refiner.outputs_truth[idx]
        attrs = refiner.inputs_meta.get("attrs", {}) if refiner.inputs_meta else {}
        for out in delete_output:
            name = out.name
            graph.output.remove(out)
            attrs.pop(name, None)
            self.results.append("Output ({}): remove the const output".format(name))
        return len(delete_output)


# ----------------------------------------------------------------------
# Constant folding (fold_constant)
# ----------------------------------------------------------------------

# Operators whose values differ from run to run: never folded.
_NONDETERMINISTIC_OPS = frozenset(
    ("RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike", "Bernoulli", "Multinomial"))

# Operators that take or give sequences and optionals.
_SEQUENCE_OPS = frozenset(
    ("SequenceConstruct", "SequenceEmpty", "SequenceAt", "SequenceErase", "SequenceInsert", "SequenceLength",
     "SequenceMap", "SplitToSequence", "ConcatFromSequence", "Optional", "OptionalGetElement",
     "OptionalHasElement"))

# Operators that make sequences or optionals.
_SEQUENCE_PRODUCERS = frozenset(
    ("SequenceConstruct", "SequenceEmpty", "SequenceErase", "SequenceInsert", "SequenceMap", "SplitToSequence",
     "Optional"))

# Outputs of one evaluation run are held together: about this many bytes at
# most (a single node may exceed it). The walk hands them out one node at a
# time, so a longer run only holds more of them at once: a run over a whole
# ResNet-50 held about 60 MB of its layer outputs beside the weights.
_RUN_BYTES = 16 << 20

# The constants that one evaluation run reads: about this many bytes at most
# (a single node may exceed it). ONNX Runtime holds them two or three times
# while it prepares a session (a copy from the message, packed forms), so a
# run over many of the weights of a large model would hold them several
# times at once. Short runs cost a session each, a few milliseconds.
_RUN_WEIGHT_BYTES = 16 << 20

# A run whose large constants are fed goes in pieces of about this many bytes
# of outputs and of constants.
_PIECE_BYTES = 32 << 20
_PIECE_WEIGHT_BYTES = 32 << 20


# Operators whose outputs are bits of their inputs or of their attributes,
# whichever kernel computes them.
_DATA_OPS = frozenset(
    ("Constant", "ConstantOfShape", "Shape", "Size", "Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze",
     "Transpose", "Concat", "Split", "Slice", "Gather", "Expand", "Tile", "Cast"))


# Constants of at least this many bytes join a node's one-node evaluation
# model only when a session of that model runs.
_LATE_BYTES = 1 << 20


def _data_bytes(t):
    """The bytes of the values of tensor ``t`` (0 for types of no whole
    bytes per element)."""
    n = onnx_guard.element_size(t.data_type) or 0
    for d in t.dims:
        n *= d
    return n


_QAT_ZP_DTYPES = ("int8", "uint8", "int32")


def _dims(value_info, path="tensor"):
    """The declared sizes of a value record (None where a size is symbolic
    or missing); [] without shape."""
    if path == "tensor":
        dims = value_info.type.tensor_type.shape.dim
    else:
        dims = value_info.type.sequence_type.elem_type.tensor_type.shape.dim
    return [d.dim_value if d.dim_value != 0 else None for d in dims]


def _dim_values(value_info):
    """The dim_value of each declared size (0 where symbolic or missing)."""
    return [d.dim_value for d in value_info.type.tensor_type.shape.dim]


def _outer_reads_of(graph):
    """Tensors that ``graph`` (a node body) and its nested bodies read from
    the graphs around it, in order of first use."""
    names = []
    outer_reads(graph, names)
    return names


def _value_info_of(name, arr):
    """Value record of tensor ``name`` with the element type and shape of the
    array ``arr``."""
    return onnx.helper.make_tensor_value_info(name, NP_TYPE_TO_TENSOR_TYPE[arr.dtype], list(arr.shape))


def _bare_value_info(name):
    """Value record of tensor ``name`` without type: the session finds it."""
    info = onnx.ValueInfoProto()
    info.name = name
    return info


def _inline_branch(graph, if_node, branch):
    """The nodes that replace ``if_node`` (of ``graph``) by its branch graph
    ``branch``: the branch's nodes, writing the If's outputs, and Identity
    nodes for outputs the branch does not compute itself. The branch's
    constants and value records move to ``graph``. None, with nothing
    changed, when a name of the branch is already used by the graph."""
    if branch is None or len(branch.sparse_initializer):
        return None
    taken = set()
    for node in graph.node:
        if node is not if_node:
            taken.update(node.output)
    for records in (graph.input, graph.output, graph.initializer):
        taken.update(r.name for r in records)
    defined = [t.name for t in branch.initializer]
    producers = {}
    for node in branch.node:
        for name in node.output:
            if name:
                producers.setdefault(name, node)
                defined.append(name)
    rename = {}
    identities = []
    for k, out in enumerate(branch.output):
        if k >= len(if_node.output) or if_node.output[k] == "":
            continue
        y = if_node.output[k]
        if out.name in producers and out.name not in rename:
            rename[out.name] = y
        else:
            identities.append((out.name, y))
    if any(name in taken and name not in rename for name in defined):
        return None

    def renamed(g):
        for node in g.node:
            for j, name in enumerate(node.input):
                if name in rename:
                    node.input[j] = rename[name]
            for j, name in enumerate(node.output):
                if name in rename:
                    node.output[j] = rename[name]
            for attr in node.attribute:
                if attr.type == onnx.AttributeProto.GRAPH:
                    renamed(attr.g)
                elif attr.type == onnx.AttributeProto.GRAPHS:
                    for sub in attr.graphs:
                        renamed(sub)
        for out in g.output:
            if out.name in rename:
                out.name = rename[out.name]

    body = copy.deepcopy(branch)
    renamed(body)
    nodes = list(body.node)
    for src, y in identities:
        nodes.append(onnx.helper.make_node("Identity", [rename.get(src, src)], [y],
                                           name="{}_{}".format(if_node.name or "If", y)))
    graph.initializer.extend(body.initializer)
    taken_info = set(v.name for v in graph.value_info)
    graph.value_info.extend(v for v in body.value_info if v.name not in taken_info and v.name not in rename.values())
    return nodes


class _ConstantFolder:
    """One walk of ``fold_constant`` over the optimiser's graph IR.

    Every node is evaluated, in stored order, on the values known so far:
    constants, generated values of the model inputs (from the input
    metadata, deterministic) and the outputs of the nodes before it. A node
    is folded when its value does not depend on the model inputs: a Shape
    node, or a node of which every input (and every tensor its bodies read
    from the graph) is a constant or the output of a folded node, and which
    is not one of the random operators. An output of a folded node that a
    node which stays reads becomes a constant; after the walk the folded
    nodes go. On the way the declared shapes of the model outputs and the
    value records are brought in line with what the evaluation observed,
    and the run-time shape of every evaluated tensor is recorded in the
    optimiser's ``shapes_rt``.

    Each node is described and checked by a one-node model of its own. By
    default (``GraphRefiner.fold_in_runs``) the values of consecutive nodes
    are computed together by one reference session (a run) and handed to the
    nodes' turns one by one: the per-node results are the same as those of a
    session per node, which is much slower on large models. A run whose
    session fails is evaluated node by node, so errors come from the node
    that causes them. If nodes, custom operators, random and sequence
    operators always get a session of their own.

    An If node whose condition is a constant is replaced by the nodes of the
    branch it takes before the walk (``run`` returns True when a walk left
    such a node behind, and the caller walks again).
    """

    def __init__(self, refiner, qat_inf, no_check):
        self.refiner = refiner
        self.ir = refiner.ir
        self.qat_inf = qat_inf
        self.no_check = no_check
        self.prefix = "    " if no_check else ""
        self.in_runs = refiner.fold_in_runs
        self.refused_conds = set()

    # ------------------------------------------------------------ driver

    def run(self):
        ir = self.ir
        qelvLog.i("{}fold_constant ...".format(self.prefix))
        if self._inline_constant_ifs():
            ir.rebuild()
        self.inputs_data = {}
        self.outputs_info = {o.name: o for o in ir.graph.output}
        self.values_info = {v.name: v for v in ir.graph.value_info}
        nodes = ir.node
        self.removes = [False] * len(nodes)
        self.need_optimize = False
        self.position = {id(n): k for k, n in enumerate(nodes)}
        self.const_names = set(ir.consts)
        self.input_pos = {}
        for k, name in enumerate(ir.inputs_with_const):
            self.input_pos.setdefault(name, k)
        self.model_inputs = set(ir.inputs)
        # Tensors that depend on a model input (see ``_reads_live``).
        self.live = set(self.model_inputs)
        self.opset = model_opset(ir.model)
        self.opset_imports = [onnx.helper.make_opsetid("", self.opset)] + [
            e for e in ir.model.opset_import if e.domain not in ("", "ai.onnx")]
        self.cache = {}
        self.run_end = -1
        self.no_run_until = -1
        # The last node of the run being computed in pieces.
        self.run_limit = -1

        for i, node in enumerate(nodes):
            self._visit(i, node)

        names_rm = []
        for k in range(len(nodes) - 1, -1, -1):
            if self.removes[k]:
                names_rm.append(nodes[k].name)
                del ir.graph.node[k]
        names_rm.reverse()
        qelvLog.i("{}fold_constant done.".format(self.prefix))
        if names_rm:
            qelvLog.i("{}fold_constant remove nodes = [{}]".format(
                self.prefix, ", ".join("'{}'".format(n) for n in names_rm)))
            ir.rebuild()
            if self.need_optimize:
                ir.model = _onnx_optimize(ir.model, self.refiner.passes, own=ir.owns_model(), int8=ir.builds_int8())
                ir.rebuild()
            if ir.check and not self.no_check:
                self.refiner._check_stage("check1_fold_constant.onnx", "fold_constant")
        if not self.no_check:
            qelvLog.i("")
        consts = set(ir.consts)
        return any(n.op_type == "If" and n.input[0] in consts and n.input[0] not in self.refused_conds
                   for n in ir.node)

    def _pos(self, node):
        k = self.position.get(id(node))
        return k if k is not None else self.ir.index(node)

    def _is_const(self, name):
        return name in self.const_names

    def _set_const(self, name, arr, wire=None):
        ir = self.ir
        ir.set_const(name, arr, wire)
        self.const_names.add(name)
        if name not in self.input_pos and name in ir.inputs_with_const:
            self.input_pos[name] = len(ir.inputs_with_const) - 1 - ir.inputs_with_const[::-1].index(name)

    # ------------------------------------------------------- one node

    def _visit(self, i, node):
        ir = self.ir
        removes = self.removes
        is_if = node.op_type == "If"
        # Tensors a body of the node reads from the graph count as inputs
        # (the branches of an If are judged once the branch is known).
        implicit = implicit_inputs(node)
        reads = list(node.input) + ([] if is_if else implicit)

        # Foldability.
        can_free = ir.can_frees[i]
        need_add_const = []
        can_remove = True
        if node.op_type != "Shape":
            for inp in reads:
                if inp == "" or self._is_const(inp):
                    continue
                p_nods = ir.pre_nodes(inp)
                if p_nods and removes[self._pos(p_nods[0])]:
                    # A folded tensor read twice (x * x) is folded all the same.
                    if inp not in need_add_const:
                        need_add_const.append(inp)
                else:
                    can_remove = False
        if node.op_type in _NONDETERMINISTIC_OPS or self._gives_no_tensor(node):
            can_remove = False
        if removes[i] and can_remove:
            need_add_const = []
        elif removes[i]:
            removes[i] = False
        else:
            need_add_const = []
        if can_remove:
            removes[i] = True
            for nod in ir.next_nodes(node):
                removes[self._pos(nod)] = True

        if self._reads_live(node, self.live):
            self.live.update(node.output)

        # The one-node evaluation graph.
        graph = onnx.GraphProto()
        # An unnamed node is named by its first output (a recurrent layer may
        # leave Y unnamed and give Y_h alone), else by its type.
        graph.name = node.name if node.name.strip() else next((o for o in node.output if o), node.op_type)
        graph.node.append(node)
        if is_if:
            self._if_branches(i, node, graph.node[0], implicit, need_add_const)
            for name in implicit:
                if name in need_add_const and not self._is_const(name):
                    self._hand_over(name)

        iinfos, ivalues = self._evaluation_inputs(node, reads, need_add_const)
        if not removes[i]:
            _dynamic_check(ir, node, i)
        if node.op_type == "BatchNormalization" and len(node.output) > 1:
            qelvLog.e("The '{}' of type {} is in Training mode, which is not supperted; "
                      "please re-save the model with Training mode disabled!".format(
                          node.name, node.op_type))
        graph.input.extend(iinfos)
        model, late = self._evaluation_model(node, graph, ivalues)
        input_feed, names, out = self._evaluate(i, node, model, ivalues if late else None)

        # The Cast of a boolean constant to float gives exact ones and zeros.
        if (node.op_type == "Cast" and not input_feed and ir.get_dtype(node.input[0]) == np.bool_
                and ir.get_attr(node, "to") == 1):
            out[0] = (np.asarray(out[0]) != 0).astype(np.float32)
        for free in can_free:
            self.inputs_data.pop(free, None)
        for j, o in enumerate(out):
            self._output(i, node, names[j], o)

    @staticmethod
    def _reads_live(node, live):
        """True when ``node`` reads a tensor of ``live`` (ones that depend on
        a model input) other than through Shape: such a node is never
        folded, nor is any node that reads its outputs so, and the values it
        computes only serve the evaluation of more such nodes; only their
        dimensions are kept."""
        if node.op_type == "Shape":
            return False
        return any(name in live for name in list(node.input) + implicit_inputs(node) if name != "")

    def _gives_no_tensor(self, node):
        """True when the node makes a sequence, an optional or a map, which no
        constant can hold."""
        if node.op_type in _SEQUENCE_PRODUCERS:
            return True
        for name in node.output:
            info = self.outputs_info.get(name) or self.values_info.get(name)
            if info is not None and info.type.WhichOneof("value") not in (None, "tensor_type"):
                return True
        return False

    def _if_branches(self, i, node, copy_node, implicit, need_add_const):
        """Branch choice of an If node, the outer values its branches read
        (copied into the branch graphs of the evaluation copy), and its
        withdrawal from folding when the branch it takes reads a value that
        depends on the model inputs."""
        ir = self.ir
        removes = self.removes
        cond = self._value(node.input[0])
        if cond is None:
            qelvLog.e("fold_constant: the condition '{}' of If ('{}') has no value!".format(
                node.input[0], node.name))
        cond = np.asarray(cond)
        if cond.size != 1:
            qelvLog.e("fold_constant: the condition '{}' of If ('{}') holds {} values, not one!".format(
                node.input[0], node.name, cond.size))
        b_name = "then_branch" if bool(cond.reshape(-1)[0]) else "else_branch"
        use_out_opers = False
        for attr in copy_node.attribute:
            if attr.name not in ("then_branch", "else_branch"):
                continue
            inner = set(t.name for t in attr.g.initializer)
            reads = _outer_reads_of(attr.g)
            computed = False
            for inp in reads:
                if inp in inner:
                    continue
                arr = self._value(inp)
                if arr is None:
                    continue
                computed = computed or inp in self.inputs_data
                attr.g.initializer.append(numpy_helper.from_array(np.asarray(arr), inp))
                attr.g.input.append(_value_info_of(inp, np.asarray(arr)))
            if attr.name == b_name:
                for i2, name in enumerate(node.output):
                    if name == "" or i2 >= len(attr.g.output):
                        continue
                    info = copy.deepcopy(attr.g.output[i2])
                    info.name = name
                    self.outputs_info[name] = info
                if removes[i]:
                    for inp in reads:
                        if inp in inner or self._is_const(inp):
                            continue
                        p_nods = ir.pre_nodes(inp)
                        if not p_nods or not removes[self._pos(p_nods[0])]:
                            removes[i] = False
                            for nod in ir.next_nodes(node):
                                removes[self._pos(nod)] = False
                            break
            elif computed:
                use_out_opers = True
        if removes[i] and use_out_opers:
            self.need_optimize = True
        if not removes[i]:
            # An If that stays keeps reading its condition and what its
            # branches read: values of folded nodes become constants.
            for inp in [node.input[0]] + implicit:
                if inp in need_add_const or self._is_const(inp):
                    continue
                p_nods = ir.pre_nodes(inp)
                if p_nods and removes[self._pos(p_nods[0])]:
                    need_add_const.append(inp)

    def _value(self, name):
        """The value of tensor ``name`` known to the walk: computed, a
        constant, or the generated value of a model input; None otherwise."""
        if name in self.inputs_data:
            return self.inputs_data[name]
        if self._is_const(name):
            return self.ir.get_const(name)
        if name in self.model_inputs:
            return self._model_input(name)
        return None

    def _model_input(self, name):
        """The generated value of the model input ``name`` (made on first use
        and kept in ``inputs_data``)."""
        if name not in self.inputs_data:
            v = self.refiner.inputs_meta["attrs"][name]
            self.inputs_data[name] = self._generated(name)
        return self.inputs_data[name]

    def _evaluation_inputs(self, node, reads, need_add_const):
        ir = self.ir
        iinfos, ivalues = [], []
        seen_info, seen_value = set(), set()
        for name in reads:
            if name == "":
                continue
            if name in self.input_pos:
                if name not in seen_info:
                    seen_info.add(name)
                    iinfos.append(ir.graph.input[self.input_pos[name]])
            elif name in self.outputs_info:
                if name not in seen_info:
                    seen_info.add(name)
                    iinfos.append(self.outputs_info[name])
                    if name in need_add_const and not self._is_const(name):
                        self._hand_over(name)
            else:
                qelvLog.e("Can not find tensor value info for '{}'!".format(name))
            if name not in seen_value and self._is_const(name):
                seen_value.add(name)
                ivalues.append(ir.get_const(name, False))
        return iinfos, ivalues

    def _hand_over(self, name):
        """The value computed for a folded producer becomes the constant
        ``name``; the parameters of a folded DequantizeLinear go to
        ``qat_inf``."""
        ir = self.ir
        if name not in self.inputs_data:
            qelvLog.e("fold_constant: the tensor '{}' has no computed value to become a constant!".format(name))
        value = self.inputs_data[name]
        held = wire_form(value) if isinstance(value, np.ndarray) else None
        if held is None:
            self._set_const(name, value)
        else:
            # The walk keeps the same values in the buffer they are stored
            # from, and lets go of its own array before they are stored.
            wire, self.inputs_data[name] = held
            del value
            self._set_const(name, self.inputs_data[name], wire)
            del wire
        if self.qat_inf is None or name in self.qat_inf:
            return
        p_nodes = ir.pre_nodes(name)
        if not p_nodes or p_nodes[0].op_type != "DequantizeLinear":
            return
        dq = p_nodes[0]
        scale = ir.get_const(dq.input[1]) if len(dq.input) > 1 else None
        if scale is None:
            qelvLog.e("fold_constant: the scale of DequantizeLinear ('{}') is not a constant!".format(dq.name))
        if len(dq.input) > 2 and dq.input[2] != "":
            zp = ir.get_const(dq.input[2])
            if zp is None:
                qelvLog.e("fold_constant: the zero point of DequantizeLinear ('{}') is not a constant!".format(
                    dq.name))
        else:
            # ONNX's default zero point: uint8 zeros.
            zp = np.zeros(scale.shape, dtype=np.uint8)
        if scale.shape == ():
            scale = scale.reshape(1)
        if zp.shape == ():
            zp = zp.reshape(1)
        if scale.ndim != 1 or zp.ndim != 1:
            qelvLog.e("Current not support DeQuantize scale shape {} or zp shape {}!".format(scale.shape, zp.shape))
        if str(zp.dtype) not in _QAT_ZP_DTYPES:
            qelvLog.e("Current not support DeQuantize dtype {}!".format(zp.dtype))
        self.qat_inf[name] = {"dtype": str(zp.dtype), "scale": scale.tolist(), "zero_point": zp.tolist()}

    def _evaluation_model(self, node, graph, constants):
        """The one-node model of ``node`` (``graph`` holds the node and its
        inputs), its outputs declared and inferred, and whether constants
        were left out of it. ``constants`` are the IR's own tensors that the
        node reads; the small ones are copied into the model. The large ones
        (``_LATE_BYTES``) stay graph inputs until a session of the model
        needs their values (``_evaluate``): shape inference reads none of
        their values, and a node whose values a run computed needs none."""
        ir = self.ir
        outputs_info = self.outputs_info
        outputs = set(ir.outputs)
        oinfos = []
        for name in node.output:
            if name == "":
                # An omitted optional output has no declaration.
                continue
            if name in outputs_info:
                o_inf = outputs_info[name]
                if name in outputs and o_inf.type.HasField("tensor_type"):
                    # Declared without shape: inference works it out anew.
                    o_inf = onnx.helper.make_tensor_value_info(o_inf.name, o_inf.type.tensor_type.elem_type, None)
                oinfos.append(o_inf)
            elif name in self.values_info:
                oinfos.append(self.values_info[name])
            else:
                qelvLog.w("The {} is missing in graph.value_info!".format(name))
                # Declared by name alone: the session works its type out.
                info = _bare_value_info(name)
                outputs_info[name] = info
                oinfos.append(info)
        graph.output.extend(oinfos)
        check = all(len(inf.type.tensor_type.shape.dim) > 0 for inf in oinfos)
        # The operator sets of the model, the default one first.
        model = onnx.helper.make_model(graph, producer_name="zq", opset_imports=self.opset_imports)
        small = [t for t in constants if _data_bytes(t) < _LATE_BYTES]
        model.graph.initializer.extend(small)
        model = ir.infer_shapes(model, check, scratch=True)

        attrs = self.refiner.inputs_meta.get("attrs", {}) if self.refiner.inputs_meta else {}
        for output in model.graph.output:
            name = output.name
            if name in outputs:
                declared = outputs_info[name]
                ori_dims = _dim_values(declared)
                new_dims = _dim_values(output)
                if ori_dims != new_dims:
                    qelvLog.w("{}: The output shape {} of model is wrong, fix it to {}!".format(
                        name, ori_dims, new_dims))
                    if name in attrs:
                        attrs[name]["shape"] = new_dims
                    shape = declared.type.tensor_type.shape
                    shape.Clear()
                    for d in new_dims:
                        shape.dim.add().dim_value = d
            outputs_info[name] = output
        return model, len(small) < len(constants)

    # ------------------------------------------------------ evaluation

    def _feed_names(self, model):
        """The inputs a reference session of ``model`` must be fed: its graph
        inputs that have no initializer."""
        inits = set(t.name for t in model.graph.initializer)
        return [i.name for i in model.graph.input if i.name not in inits]

    def _evaluate(self, i, node, model, constants=None):
        """(input feed, output names, output values) of the evaluation of
        node ``i`` by its one-node ``model``. ``constants``: all the
        constants the node reads, when the model was made without some of
        them."""
        ir = self.ir
        if self.in_runs and self._eligible(node):
            if i > self.run_end and i > self.no_run_until:
                self._prepare_run(i)
            if i <= self.run_end:
                input_feed = {}
                for name in self._feed_names(model):
                    if self._is_const(name):
                        continue  # a constant left out of the model
                    if name in self.model_inputs and name not in self.inputs_data:
                        self._model_input(name)
                    input_feed[name] = self.inputs_data[name]
                names = [o.name for o in model.graph.output]
                return input_feed, names, [self.cache.pop(name) for name in names]
        if constants is not None:
            del model.graph.initializer[:]
            model.graph.initializer.extend(constants)
        sess = Session(model, ir)
        input_feed = {}
        for inp in sess.get_inputs():
            if inp.name in self.model_inputs and inp.name not in self.inputs_data:
                self._model_input(inp.name)
            input_feed[inp.name] = self.inputs_data[inp.name]
        out = sess.run(input_feed)
        names = [o.name for o in sess.get_outputs()]
        return input_feed, names, list(out)

    def _eligible(self, node):
        op_type = node.op_type
        return not (op_type in custom_ops or op_type in _NONDETERMINISTIC_OPS or op_type in _SEQUENCE_OPS
                    or (op_type == "BatchNormalization" and len(node.output) > 1) or op_type == "If")

    def _out_bytes(self, node):
        ir = self.ir
        total = 0
        for name in node.output:
            if name == "":
                continue
            shape = ir.get_shape(name)
            dtype = ir.get_dtype(name)
            if not shape or any(d is None for d in shape) or dtype is None:
                total += 1 << 20
                continue
            n = 1
            for d in shape:
                n *= d
            total += n * max(np.dtype(dtype).itemsize, 1)
        return total

    def _collect_run(self, start, limit, run_bytes, weight_bytes):
        """(nodes, feed, constants, outputs, output bytes, weight bytes, all
        live, moves) of the run from ``start`` (to ``limit`` at most) whose
        outputs and constants stay within about ``run_bytes`` and
        ``weight_bytes``; None when no node can start one. ``moves``: every
        node of the run that may become a constant only generates or moves
        data (the run gets its large constants fed)."""
        ir = self.ir
        nodes = ir.node
        produced = set()
        feed = {}
        inits = []
        init_names = set()
        run_nodes = []
        outputs = []
        size = weight = 0
        live = set(self.live)
        all_live = True
        # Every value of the run that may become a constant is made by a node
        # that only generates or moves data.
        moves = True
        for k in range(start, len(nodes) if limit is None else limit + 1):
            node = nodes[k]
            if not self._eligible(node):
                break
            node_size = self._out_bytes(node)
            if run_nodes and size + node_size > run_bytes:
                break
            node_feed = {}
            ok = True
            for name in list(node.input) + implicit_inputs(node):
                if name == "" or name in produced or name in feed or name in init_names:
                    continue
                if self._is_const(name):
                    node_feed[name] = None
                elif name in self.inputs_data:
                    node_feed[name] = self.inputs_data[name]
                elif name in self.model_inputs:
                    try:
                        node_feed[name] = self._generated(name)
                    except Exception:
                        ok = False
                        break
                else:
                    ok = False
                    break
            if not ok:
                break
            node_consts = [ir.get_const(name, False) for name, value in node_feed.items() if value is None]
            node_weight = sum(_data_bytes(t) for t in node_consts)
            if run_nodes and weight + node_weight > weight_bytes:
                break
            weight += node_weight
            for name, value in node_feed.items():
                if value is None:
                    inits.append(ir.get_const(name, False))
                    init_names.add(name)
                else:
                    feed[name] = value
            run_nodes.append(node)
            size += node_size
            if self._reads_live(node, live):
                live.update(node.output)
            else:
                all_live = False
                moves = moves and node.op_type in _DATA_OPS
            for name in node.output:
                if name != "":
                    produced.add(name)
                    outputs.append(name)
        if not run_nodes:
            return None
        return run_nodes, feed, inits, outputs, size, weight, all_live, moves

    def _prepare_run(self, start):
        """Computes the values of the nodes from ``start`` on, as far as they
        can be evaluated together, in one reference session; they wait in
        ``cache`` for their turns. A run whose large constants are fed
        (``_collect_run``) and that holds more than a piece's outputs or
        weights is computed a piece at a time, each piece when the walk
        reaches it: the pieces end where the whole run ends, and their values
        are the same bits (the run computes everything when it runs, and what
        may become a constant only generates or moves data), but the weights
        it reads and the values it hands back are not all held at once."""
        planned = self._collect_run(start, self.run_limit if start <= self.run_limit else None,
                                    _RUN_BYTES, _RUN_WEIGHT_BYTES)
        if planned is None:
            return
        run_nodes, size, weight, all_live, moves = planned[0], planned[4], planned[5], planned[6], planned[7]
        layout = all_live and weight <= _RUN_WEIGHT_BYTES
        if moves and (size > _PIECE_BYTES or weight > _PIECE_WEIGHT_BYTES):
            self.run_limit = start + len(run_nodes) - 1
            del planned
            planned = self._collect_run(start, self.run_limit, _PIECE_BYTES, _PIECE_WEIGHT_BYTES)
        run_nodes, feed, inits, outputs, _, _, _, moves = planned
        del planned
        end = start + len(run_nodes) - 1
        graph = onnx.helper.make_graph(
            run_nodes, "fold_run_{}".format(start),
            [_value_info_of(name, np.asarray(v)) for name, v in feed.items()],
            [_bare_value_info(name) for name in outputs])
        model = onnx.helper.make_model(graph, producer_name="zq", opset_imports=self.opset_imports)
        del graph
        try:
            # The run reads the IR's constants without copies of them (the
            # nodes it runs hold no custom operator).
            # Layout transformations only in runs of nodes whose values are
            # not kept, and not over more weight than a run takes: for such a
            # weight they make a reordered copy and several more while the
            # session is prepared. A value that may become a constant gets the
            # bits a session of its node alone gives, which runs its kernels
            # without them (the constants of a one-node model are graph
            # inputs): the runtime folds what reads constants alone before
            # its layout transformations, but with them a convolution of
            # constant weights over a value that an earlier run computed ran
            # in the reordered layout, whose last bits differ.
            # A run whose values that may become constants only generate or
            # move data gets its large constants as inputs, read where they
            # stand, and computes everything when it runs: those values are
            # the same bits either way, and the runtime neither copies the
            # weights nor holds a value it folded beside the one it hands
            # back. The session runs once: no arena kept around its outputs.
            sess = runtime_session(model, inits, arena=False, folding=not moves, fed=moves,
                                   layout=layout)
            del model, inits
            values = sess.run(None, session_feed(sess, feed))
            names = [o.name for o in sess.get_outputs()]
            del sess
        except Exception:
            # Node by node from here to the end of the run: the error, if
            # any, comes from the node that causes it.
            self.run_end = -1
            self.no_run_until = end
            return
        self.cache = dict(zip(names, values))
        self.run_end = end

    def _generated(self, name):
        """The value ``_model_input`` would give the model input ``name``,
        without keeping it."""
        if name in self.inputs_data:
            return self.inputs_data[name]
        v = self.refiner.inputs_meta["attrs"][name]
        value = create_random_data(v["shape"], v["layout"], v["mean"], v["std"], v.get("check_range", v["range"]),
                                   v["dtype"], name=name)[0]
        # A scalar input comes back as a NumPy scalar: the session takes arrays.
        return np.asarray(value)

    # -------------------------------------------------------- outputs

    def _output(self, i, node, name, o):
        """Stores one evaluated output and brings the declarations in line
        with it."""
        ir = self.ir
        if name not in self.inputs_data:
            self.inputs_data[name] = o
        if isinstance(o, list):
            self._sequence_output(name)
            return
        o = np.asarray(o)
        shapes_rt = self.refiner.shapes_rt
        if name not in shapes_rt:
            shapes_rt[name] = list(o.shape)
        dims = self.outputs_info[name].type.tensor_type.shape.dim
        if node.op_type == "ConstantOfShape":
            for k, d in enumerate(o.shape):
                if k < len(dims):
                    dims[k].dim_value = d
        if _dims(self.outputs_info[name]) != list(o.shape):
            del dims[:]
        if len(dims) == 0:
            for d in o.shape:
                dims.add().dim_value = d
            # A scalar is declared of rank 0, not of unknown rank.
            self.outputs_info[name].type.tensor_type.shape.SetInParent()

        if self.removes[i] and name in ir.outputs:
            if not self._is_const(name):
                self._set_const(name, o)
                return
        if name in self.values_info:
            recorded = self.values_info[name].type.tensor_type.shape.dim
            if [d.dim_value for d in recorded] != list(o.shape):
                for k, d in enumerate(o.shape):
                    if k < len(recorded):
                        recorded[k].dim_value = d
                    else:
                        recorded.add().dim_value = d
        else:
            ir.graph.value_info.append(copy.deepcopy(self.outputs_info[name]))
            self.values_info[name] = self.outputs_info[name]

    def _sequence_output(self, name):
        if name not in self.values_info:
            return
        ori_shape = _dims(self.outputs_info[name], "sequence")
        recorded = self.values_info[name].type.sequence_type.elem_type.tensor_type.shape.dim
        if [d.dim_value if d.dim_value != 0 else None for d in recorded] == ori_shape:
            return
        for k, d in enumerate(ori_shape):
            if k < len(recorded):
                if d is not None:
                    recorded[k].dim_value = d
            else:
                dim = recorded.add()
                if d:
                    dim.dim_value = d

    # ------------------------------------------- If with a constant condition

    def _inline_constant_ifs(self):
        """Replaces every If whose condition is a constant by the nodes of the
        branch it takes. True when it replaced one."""
        ir = self.ir
        graph = ir.graph
        consts = set(ir.consts)
        done = False
        k = 0
        while k < len(graph.node):
            node = graph.node[k]
            cond = ir.get_const(node.input[0]) if node.op_type == "If" and node.input[0] in consts else None
            if cond is None or cond.size != 1:
                k += 1
                continue
            b_name = "then_branch" if bool(cond.reshape(-1)[0]) else "else_branch"
            branch = None
            for attr in node.attribute:
                if attr.name == b_name:
                    branch = attr.g
            inlined = _inline_branch(graph, node, branch)
            if inlined is None:
                self.refused_conds.add(node.input[0])
                k += 1
                continue
            qelvLog.i("{}fold_constant: If ('{}') takes its {} for good, its nodes replace it".format(
                self.prefix, node.name, b_name))
            del graph.node[k]
            for j, new in enumerate(inlined):
                graph.node.insert(k + j, new)
            k += len(inlined)
            done = True
        return done
