"""The refusals of a model at its load and before its build (``LoadRefusals``,
a base of ``QELVBase``): forms that only the run fixes, tensors with no
elements, outputs no node is left to write, nodes no road takes, pooling
plans, model inputs that are also outputs, and the checks of the loaded
ONNX model itself."""

import numpy as np
import onnx

from qelv.api.qelv_log import qelvLog, shown


class LoadRefusals:
    """The load-time refusals of ``QELVBase``."""

    # What the refusals read of the session: the loaded model's graph IR
    # (IRGraph), which the loaders set.
    ir: "object"

    @staticmethod
    def _check_onnx(model):
        """Refuses a model that is no valid ONNX graph or whose axis
        attributes lie outside its tensors' ranks (see ``onnx_guard``)."""
        from qelv.api import onnx_guard

        try:
            onnx_guard.check_structure(model)
            onnx_guard.check_attributes(model)
            onnx_guard.check_records(model)
        except onnx_guard.ModelError as err:
            qelvLog.e(str(err))

    def _refuse_empty_tensors(self):
        """Refuses a model that, once its constants are folded, still
        computes a tensor of no elements (a Slice to no channels, say): the
        graph IR takes a dimension of 0 for an unknown one, and the stages
        after the folding ended in an error of their own."""
        graph = self.ir.model.graph
        producers = {out: node for node in graph.node for out in node.output if out}
        for vi in list(graph.value_info) + list(graph.output):
            node = producers.get(vi.name)
            if node is None or vi.type.WhichOneof("value") != "tensor_type":
                continue
            dims = vi.type.tensor_type.shape.dim
            if any(d.HasField("dim_value") and d.dim_value == 0 for d in dims):
                shape = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in dims]
                qelvLog.e("The tensor '{}' (output of the {} node '{}') holds no elements (shape {}): the compiled "
                          "model cannot hold an empty tensor; remove the node that makes it and what reads it!"
                          .format(vi.name, node.op_type, node.name, shape))

    def _refuse_run_time_forms(self):
        """Refuses, before any stage runs on them, the forms of a model that
        only its run gives: a graph input or output that is a sequence (or
        another non-tensor), a node whose output shape comes from the value of
        a graph input (a ConstantOfShape's shape, a OneHot's depth, a Loop's
        trip count), and a control-flow node (Scan, Loop, If) of a kind that
        the compiler does not take, reading a graph input (it cannot fold
        either). The
        stages after would fail on them with reasons of their own (random
        check data as a depth, an empty tensor for an unknown extent)."""
        from qelv.api.graph_refiner import tab_need_const
        from qelv.api.operator_support import refusal, untaken_nodes

        graph = self.ir.model.graph
        for kind, values in (("input", graph.input), ("output", graph.output)):
            for v in values:
                which = v.type.WhichOneof("value")
                if which != "tensor_type":
                    qelvLog.e("The model's {} '{}' is a {}, not a tensor: the compiled model takes and gives tensors "
                              "only!".format(kind, v.name, {"sequence_type": "sequence", "map_type": "map",
                                                             "optional_type": "optional value"}.get(which, "value "
                                                                                                     "of no type")))
        inits = {t.name for t in graph.initializer}
        inputs = {v.name for v in graph.input} - inits
        slots = dict(tab_need_const, Loop=[0, 1])
        for node in graph.node:
            for i in slots.get(node.op_type, ()):
                if i < len(node.input) and node.input[i] in inputs:
                    named = "'{}'".format(node.name) if node.name else "of output '{}'".format(
                        next((o for o in node.output if o), ""))
                    qelvLog.e("The input {} '{}' of the {} node {} is an input of the model: the node's output shape "
                              "comes from its value, known only when the model runs, and the compiled model's shapes "
                              "are fixed when it is built; make '{}' a constant!".format(
                                  i, node.input[i], node.op_type, named, node.input[i]))
        # Control flow (a body graph) over the model's inputs: no folding
        # runs it (a Shape of an input, say, folds and is left alone).
        reading = [n for n in untaken_nodes(graph, rules_to_come=True)
                   if any(x in inputs for x in n.input) and
                   any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS) for a in n.attribute)]
        if reading:
            qelvLog.e(refusal(reading, graph))
        self._refuse_untaken_from_inputs()

    def _refuse_untaken_from_inputs(self):
        """Refuses, before any stage runs, the model whose nodes of kinds the
        compiler does not take compute from its inputs, naming every one at
        once: no stage can remove them, and the first of them whose output
        shape comes from that value (a NonZero, a Range of a computed limit)
        would stop the folding with that node alone; that one is named so
        first."""
        from qelv.api.operator_support import refusal, untaken_from_inputs

        if self.ir.qat:
            return
        graph = self.ir.model.graph
        found = untaken_from_inputs(graph)
        if not found:
            return
        from qelv.api.graph_refiner import node_label, dynamic_refusal, tab_need_const

        dynamic = next(((node, i, index) for node, index, reads in found for i in reads
                        if i in tab_need_const.get(node.op_type, ())), None)
        if dynamic is not None:
            qelvLog.e(dynamic_refusal(*dynamic), False)
        # A node of no name is listed as the node check names it.
        for node, index, reads in found:
            if not node.name.strip():
                node.name = node_label(node, index)
        qelvLog.e(refusal([node for node, _, _ in found], graph))

    def _refuse_no_output_left(self, wanted):
        """Refuses a model none of whose graph outputs ``wanted`` is left once
        the constants are folded: correct_ops removes an output that is a
        constant (a Shape of fixed dimensions folds to one), and a build of
        no output returned 0 for a model that gives nothing back."""
        graph = self.ir.model.graph
        if graph.output:
            return
        consts = set(self.ir.consts)
        named = []
        for name in wanted:
            if name in consts:
                value = np.asarray(self.ir.get_const(name))
                shown = np.array2string(value.ravel()[:8], separator=", ") + (" ..." if value.size > 8 else "")
                named.append("'{}' (a constant {} of shape {}: {})".format(name, value.dtype, list(value.shape), shown))
            else:
                named.append("'{}'".format(name))
        qelvLog.e("No graph output is left to compile: {} {} computed from constants alone, which the compiled model "
                  "cannot give back; take {} from the model itself, or give the model an output that its inputs "
                  "compute!".format(", ".join(named), "is" if len(named) == 1 else "are",
                                    "its value" if len(named) == 1 else "their values"))

    def _refuse_untaken_nodes(self, rules_to_come=False, abort=True):
        """Refuses the model, naming every node of a kind that the compiler
        does not take (with ``rules_to_come``, only those of kinds that no
        rule of the optimiser rewrites either): the compiler's own lowering
        stops at the first of them, after the whole optimisation. Without
        ``abort`` the refusal is only logged."""
        from qelv.api.operator_support import refusal, untaken_nodes

        nodes = untaken_nodes(self.ir.model.graph, rules_to_come)
        if nodes:
            qelvLog.e(refusal(nodes, self.ir.model.graph), abort)

    def _refuse_unplaned_pools(self, ranks):
        """Refuses the model, naming every pool over other than one or two
        axes (see ``operator_support.unplaned_pools``): no rule rewrites one,
        and neither the NPU nor the interpreter's CPU kernels pool it."""
        from qelv.api.operator_support import unplaned_pools

        lines = unplaned_pools(self.ir, ranks)
        for line in lines[:-1]:
            qelvLog.e(line, False)
        if lines:
            qelvLog.e(lines[-1])

    def _refuse_echoed_inputs(self):
        """Refuses a graph input that is also a graph output. Its output
        record has taken the input's place in the input metadata, so no step
        after the load knows the input: the reference run failed with no
        reason given and a build stopped in fold_constant on a missing
        'mean'."""
        for name in self.ir.outputs:
            if name in self.ir.inputs:
                qelvLog.e("The graph input '{}' is also a graph output, which the compiled model cannot give back; "
                          "give the output a tensor of its own (an Identity node after the input)!".format(name))

    def _refuse_repeated_outputs(self):
        """Refuses a graph output listed more than once. The compiled model
        gives each tensor back once, so its run returned fewer outputs than
        the model lists, and an int8 build failed inside the quantiser."""
        seen = set()
        for name in self.ir.outputs:
            if name in seen:
                qelvLog.e("The graph output '{}' is listed more than once, but the compiled model gives each tensor "
                          "back once; list it once (or give the other entry a tensor of its own, an Identity node "
                          "after it)!".format(name))
            seen.add(name)

    @staticmethod
    def _check_onnx_runtime(ir, sizes=None):
        """Refuses a loaded model (as the graph IR holds it) that ONNX Runtime,
        which the build runs it on, finds inconsistent. Models with custom
        operators of the toolkit are not given to it (it knows none of them).
        ``sizes`` (input name to size list) are the input shapes the load took
        from ``input_size_list``: a refusal names them, since a layer that
        takes another rank is refused in the words of its own attributes."""
        from qelv.api import onnx_guard

        if ir.has_custom_op or any(n.domain not in ("", "ai.onnx", "ai.onnx.ml") for n in ir.model.graph.node):
            return
        try:
            onnx_guard.check_runtime(ir.model)
        except onnx_guard.ModelError as err:
            text = str(err)
            if sizes:
                text = "{} (the shapes of the inputs come from input_size_list: {}; each entry is one input's whole " \
                       "shape, batch first, e.g. [1, 3, 224, 224] for an image)!".format(text.rstrip("!."), ", ".join(
                           "'{}' {} (rank {})".format(name, list(size), len(size)) for name, size in sizes.items()))
            qelvLog.e(text)

    @staticmethod
    def _onnx_producer_hints(onnx_model):
        producer = onnx_model.producer_name
        if producer == "tf2onnx":
            qelvLog.w(
                "Model converted from tf2onnx, it is recommended to use load_tensorflow / load_tflite to convert "
                "tensorflow / tflite model to qelv for successful convert!"
            )
        elif producer == "tflite2onnx":
            qelvLog.w(
                "Model converted from tflite2onnx, it is recommended to use load_tflite to convert tflite model to "
                "qelv for successful convert!"
            )
