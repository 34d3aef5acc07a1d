"""The quantisation simulator: the float graph IR run on the host with the
error of quantisation put in.

``Simulator`` runs the session's float graph one layer at a time through
reference sessions and fake-quantises (quantises to the entry's grid of the
quantisation table and maps back to float) at three places: the constants of
every layer before its session is built, the model inputs, and every layer's
outputs before the next layer reads them. A tensor without a table entry
stays float. ``inference`` returns the model's outputs, converted to the
element type that the input metadata records for them; ``accuracy_analysis``
runs one sample through the float and the simulated model side by side and
gives, per tensor, the cosine similarity of the whole simulated chain and of
the tensor's layer alone, and how much of the float range the quantisation
range covers, optionally with text dumps of the tensors and pictures of
their value distributions.

    sim = Simulator(qelv_base)                        # after a build
    outs = sim.inference([x], ["nchw"], [0])          # x before mean/std
    errors = Simulator(qelv_base, True, "out").accuracy_analysis([x])

A simulator holds the session's graph IR, input metadata and table by
reference and never changes them; its layer models are copies. ``inference``
may be called from several threads: the sessions are built once under a
lock and each call works on maps of its own.
"""

import os
import threading
from collections import namedtuple

import numpy as np

from qelv.api.layer_batch import merged_layers
from qelv.api.net_graph import implicit_inputs
from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import OutputFolder, get_input_img, preprocess_input, safe_dump_name, snapshot_name
from qelv.api.qparam_tools import channel_factor_bits, dequant_tensor, fake_tensor, quant_tensor
from qelv.api.float16_limits import FLOAT16_INFINITE
from qelv.api.session import Session, runtime_session, runtime_threads, small_work
from qelv.base.custom_op.custom_op import custom_ops

# Tensor names left without fake quantisation (a debugging aid; empty).
DEBUG_SKIP_FAKE = []
# Pictures of the value distributions: true for every tensor, or a list of
# tensor names. An accuracy analysis sets it to true for the rest of the
# process when the environment variable DEBUG_SAVE_DISTRIBUTE is "1".
DEBUG_SAVE_DISTRIBUTE = []

# Graphs of this many nodes or more always show their progress.
_LOG_NODES = 2000

# A session input: its name and shape.
_Read = namedtuple("_Read", "name shape")
# A layer whose steady steps are not decided yet.
_UNDECIDED = object()


def _skipped(name):
    return bool(DEBUG_SKIP_FAKE) and name in DEBUG_SKIP_FAKE


def _dump_requested():
    return os.environ.get("DUMP_Q") == "1"


class Simulator:
    def __init__(self, qelv_base, init_ori_sess=False, out_dir=None, log=True, infer_once=False, as_compiled=True):
        """``qelv_base``: the session (``QELVBase``) after a build, whose graph
        IR, input metadata and quantizer the simulator reads. ``init_ori_sess``:
        the accuracy analysis also runs the float layers. ``out_dir``: the
        folder of the analysis's dumps and pictures. ``log``: progress bars.
        ``infer_once``: each layer's session is dropped once it has run (a
        simulator for one call). ``as_compiled``: the results that the
        compiled model stores truncated are truncated here too
        (``truncated_output``); false rounds every one to the nearest step,
        as the table's QDQ model does."""
        for field in ("inputs_meta", "ir", "quantizer"):
            if getattr(qelv_base, field, None) is None:
                qelvLog.e("The quantisation simulator needs a built model: the session has no {}!".format(field))
        self.inputs_meta = qelv_base.inputs_meta
        self.ir = qelv_base.ir
        # The output folder is opened once, where it is first written (or
        # given opened): every snapshot and picture is written below that
        # descriptor.
        self._out = out_dir if isinstance(out_dir, OutputFolder) else None
        self.output_dir = out_dir.path if isinstance(out_dir, OutputFolder) else out_dir
        self.quant_tab = qelv_base.quantizer.quant_tab
        self.init_ori_sess = init_ori_sess
        self.log = True if len(self.ir.node) >= _LOG_NODES else log
        self.infer_once = infer_once
        self.as_compiled = as_compiled
        # The nodes that the compiled model runs on the CPU, each with the
        # type of the operator that runs it there (its operators are named
        # "<type>:<node>"), None before a compile.
        cpu = getattr(qelv_base, "cpu_operators", None)
        self.cpu_nodes = None if cpu is None else {name.split(":", 1)[-1]: kind for kind, name in cpu}
        # The target's generation code (0 for Lite), None where the session
        # names no target: the integer averages follow its reciprocals. A
        # host that names none runs the chip of the graph it hands over.
        self.generation = _generation_code(getattr(qelv_base, "npu_target", None)
                                           or getattr(self.ir, "npu_target", None))
        # The session that runs each layer, in layer order (the layers of a
        # merged run share its one session), and the runs as they go:
        # (first layer, layer after the last, merged); see _build_sessions.
        self.sess_list = []
        self.units = []
        # Per-layer sessions of merged runs, by first layer, made when a
        # call needs them (_run_merged).
        self._unmerged = {}
        # The steps of the merged runs that the simulator computes itself
        # (_elementwise_run), by first layer.
        self._elementwise = {}
        # Look-up tables of the compiler, by operator and quantisation.
        self.tables = {}
        # Whether a layer hands on its result as its entry's fake
        # quantisation would give it (_keeps_grid), by output.
        self.grids_kept = {}
        # Requantisation constants of the integer convolutions, by output.
        self.requantisations = {}
        # The int16 convolutions whose activation the compiled model fuses
        # into their pass (``_fused_into_conv``), by output, and their sums
        # for the activation's step (``integer_conv_sums``), by the feature
        # map they were formed in and output: the accuracy analysis runs each
        # layer on three maps in turn, and an activation takes the sums of
        # its own map.
        self.fused_activations = {}
        self.fused_sums = {}
        # What the pointwise integer convolutions' sums take of their
        # constants, by output.
        self.sum_plans = {}
        # What the layers that only move their input's elements do with it
        # (_move_plan), by output and input shape.
        self.move_plans = {}
        # The plans of the depthwise layers of one session each
        # (_depthwise_plan), by output, as their sessions hold them.
        self.depthwise_plans = {}
        # The steps of the layers whose outputs take steps of the layer alone
        # (_steady_step), by output.
        self.steady_steps = {}
        # The session inputs of each run that are model inputs (_Read), by
        # first layer.
        self._input_reads = {}
        # Per run of ``units``, the step that computes it without the
        # general road's look-ups, or None (_unit_steps); made with the
        # sessions.
        self._steps = None
        # The per-channel constants of the model inputs' conversions
        # (fake_input_conversion), by their parameters.
        self.input_conversions = {}
        self.lock = threading.Lock()

    # ------------------------------------------------------------- layers

    def _fake_weight_bias(self, model, quant_tab):
        """Fake-quantises, in place, every constant of the layer ``model`` that
        has an entry in ``quant_tab``; with DUMP_Q=1 or the distribution
        switch and an output folder, draws each one before and after."""
        for node in model.graph.node:
            for const in model.graph.initializer:
                name = const.name
                if name not in quant_tab and self.as_compiled and self._held_as_float16(name):
                    # No entry rounds it, but the NPU holds it in float16:
                    # what passes float16's range is infinite there.
                    arr = self.ir.get_array(const)
                    if arr.dtype == np.float32:
                        beyond = np.isfinite(arr) & (np.abs(arr) >= FLOAT16_INFINITE)
                        if beyond.any():
                            self.ir.set_array(const, np.where(beyond, np.copysign(np.float32(np.inf), arr), arr)
                                              .astype(np.float32))
                    continue
                if name not in quant_tab or _skipped(name):
                    continue
                if self.as_compiled and (_read_in_single_precision(node, name, quant_tab[name]) or
                                         self._recurrent_weight_on_cpu(node, name, quant_tab[name])):
                    continue
                arr = self.ir.get_array(const)
                if arr.size == 0:
                    qelvLog.w("The size of constant '{}' of the '{}'({}) node is zero!".format(
                        name, node.name, node.op_type))
                    continue
                arr_fake = fake_tensor(arr, quant_tab[name], node, self.ir)
                # A result of another shape or element type is not written back:
                # the constant keeps its values.
                if arr_fake is not None:
                    self.ir.set_array(const, arr_fake)
                if self.output_dir is None or not (_dump_requested() or DEBUG_SAVE_DISTRIBUTE):
                    continue
                if isinstance(DEBUG_SAVE_DISTRIBUTE, list) and DEBUG_SAVE_DISTRIBUTE \
                        and name not in DEBUG_SAVE_DISTRIBUTE:
                    continue
                _save_data_distribution(self._output().folder("golden_weight_distribute"), arr, weight_name=name)
                if arr_fake is not None:
                    _save_data_distribution(self._output().folder("simulator_weight_distribute"), arr_fake,
                                            weight_name=name)

    def _recurrent_weight_on_cpu(self, node, name, par):
        """Whether ``name`` is the float16 W, R or B of a recurrent layer that
        the compiled model runs on the CPU: a float16 build gives such a
        layer its float constants, which its kernel reads in single
        precision."""
        return node.op_type in _RECURRENT_LAYERS and par.get("dtype") == "float16" and \
            self.cpu_nodes is not None and node.name in self.cpu_nodes and name in node.input[1:4]

    def _output(self):
        """The output folder, opened once (made when missing)."""
        if self._out is None:
            self._out = OutputFolder.given(self.output_dir)
        return self._out

    def _held_as_float16(self, name):
        """Whether the NPU holds the constant ``name`` in float16: one read
        only by layers whose outputs are float16 (not as a layer
        normalisation's scale or bias, ``_read_in_single_precision``)."""
        readers = getattr(self, "_readers", None)
        if readers is None:  # (the graph IR keeps no record of a constant's readers)
            readers = self._readers = {}
            for node in self.ir.node:
                for inp in set(node.input):
                    readers.setdefault(inp, []).append(node)
        readers = readers.get(name, [])
        half = {"dtype": "float16"}
        return bool(readers) and all(
            not _read_in_single_precision(node, name, half) and
            all((self.quant_tab.get(out) or {}).get("dtype") == "float16" for out in node.output if out)
            for node in readers)

    def _infer_by_sess(self, sess, feature_map, fake=True, can_dump=False, node=None):
        """Runs the layer session ``sess`` (of graph node ``node``) on
        ``feature_map`` and adds its outputs to the map, fake-quantised with
        their entries when ``fake``: as the compiled model requantises them
        (``truncated_output``, ``conv_requantisation``), otherwise to the
        nearest step. An output already in the map keeps its value. Where
        the compiled arithmetic gives an output from the layer's inputs
        alone (``_fake_output``), the session is not run for it."""
        if getattr(sess, "rounded_only", False) and fake:
            # Its plain float16 entry's fake_tensor is fake_fp16, which the
            # native sum applies as it forms the values.
            y = _gemm_ordered(sess.gemm_order, node, feature_map, half=True)
            if y is not None:
                self._dump_formed(feature_map, {node.output[0]: y}, can_dump)
                return
        if fake and node is not None and self.as_compiled and node.op_type == "Conv":
            self._keep_fused_sums(node, feature_map)
        if fake and node is not None and self.as_compiled:
            states = fake_int8_lstm(node, feature_map, self.ir, self.quant_tab, self.generation)
            if states is None:
                states = fake_float16_gru(node, feature_map, self.ir, self.quant_tab, self.generation,
                                          self.cpu_nodes)
            if states is not None:
                self._dump_formed(feature_map, states, can_dump)
                return
        if fake and node is not None and self._steady_run(sess, feature_map, can_dump, node):
            return
        out = []
        outputs = sess.get_outputs()
        # The layer's own result formed here (one output): by its operator
        # (None for another) and the runtime-order product's plan.
        formed = _FORMED.get(None if node is None else node.op_type) if len(outputs) == 1 else None

        def result(k):
            if not out:
                moved = _moved(node, feature_map, self.ir, self.move_plans) if formed is _moved else None
                if moved is None:
                    moved = _gemm_ordered(getattr(sess, "gemm_order", None), node, feature_map)
                if moved is None and formed is not None and formed is not _moved:
                    moved = formed(node, feature_map, self.ir)
                out.extend([moved] if moved is not None else
                           sess.run({desc.name: feature_map[desc.name] for desc in sess.get_inputs()}))
            return out[k]

        for k, desc in enumerate(outputs):
            name = desc.name
            if name in feature_map:
                continue
            if fake and name in self.quant_tab and not _skipped(name):
                feature_map[name] = self._fake_output(node, feature_map, name, k, lambda: result(k), can_dump)
            else:
                feature_map[name] = fake_tensor(result(k), None, can_dump=can_dump)

    def _dump_formed(self, feature_map, values, can_dump):
        """Adds ``values`` (by name), the outputs a layer's own arithmetic
        formed on their grids, to ``feature_map`` (one already there keeps
        its value); with ``can_dump`` and DUMP_Q=1 each one's stored form is
        written as a dump, the values themselves kept: a dumping run
        computes what a plain one does."""
        for name, value in values.items():
            if name in feature_map:
                continue
            feature_map[name] = value
            if can_dump and name in self.quant_tab and not _skipped(name):
                fake_tensor(value, self.quant_tab[name], ir=self.ir, can_dump=True)

    def _steady_run(self, sess, feature_map, can_dump, node):
        """The steps that _infer_by_sess and _fake_output take for a layer of
        ``_steady_step``, taken straight: true where they gave its output
        (or it was in the map), false where the general path is to run
        (the layer's result not formed here). While DEBUG_SKIP_FAKE names
        tensors (it may be filled between calls) the general path runs: it
        reads the list for each output."""
        if DEBUG_SKIP_FAKE or node.input and (id(feature_map), node.input[0]) in self.fused_sums:
            return False
        key = node.output[0]
        step = self.steady_steps.get(key, _UNDECIDED)
        if step is _UNDECIDED:
            step = self.steady_steps[key] = self._steady_step(sess, node)
        if step is None:
            return False
        if key in feature_map:
            return True
        kind, formed, par, req = step
        if kind == "relu":
            x = _relu_input(node, feature_map)
            if x is None:
                return False
            feature_map[key] = fake_requantised(x, req, relu=True)
            return True
        y = formed(node, feature_map, self.ir)
        if y is None:
            return False
        feature_map[key] = y if kind == "stored" or kind == "kept" and not (can_dump and _dump_requested()) else \
            fake_tensor(y, par, ir=self.ir, can_dump=can_dump)
        return True

    def _steady_step(self, sess, node):
        """What _infer_by_sess does with the one output of ``node`` (run by
        ``sess``, fake-quantised) where its steps depend on the layer alone:
        a layer of ``_FORMED`` outside ``_OWN_ARITHMETIC`` whose output has
        an entry, as the compiled model gives it. ("kept", formed, entry,
        None) where it keeps its inputs' grid (``_grid_kept``), ("fake",
        ...) where its result is then fake-quantised, ("relu", None, entry,
        requantisation) for a Relu requantised in one pass. A Conv: ("fake",
        its runtime-order product, entry, None) where it is not requantised,
        ("stored", its depthwise sum or its pointwise sums requantised, ...)
        where it is. None for any other layer."""
        outputs = sess.get_outputs()
        op = node.op_type
        formed = _FORMED.get(op)
        plan = getattr(sess, "gemm_order", None)
        if (formed is None and op != "Conv") or op in _OWN_ARITHMETIC or len(outputs) != 1 or \
                len(node.output) != 1 or outputs[0].name != node.output[0] or getattr(sess, "rounded_only", False) or \
                (plan is not None and op != "Conv") or not self.as_compiled:
            return None
        name = node.output[0]
        if name not in self.quant_tab or _skipped(name):
            return None
        par = self.quant_tab[name]
        requantised = self._requantisation(node, par)
        if op == "Conv":
            return self._steady_conv(node, name, par, requantised, plan)
        if requantised is not None:
            return ("relu", None, par, requantised) if op == "Relu" else None
        if _requantised_inputs(node, self.quant_tab, par) or _int8_relu_regridded(node, self.quant_tab, par):
            # The codes are rewritten on the output's grid: the general road.
            return None
        if formed is _moved:
            plans = self.move_plans

            def formed(node, feature_map, ir):
                return _moved(node, feature_map, ir, plans)

        return ("kept" if self._grid_kept(node, par) else "fake"), formed, par, None

    def _steady_conv(self, node, name, par, requantised, plan):
        """``_steady_step`` of a Conv whose output ``name`` has the entry
        ``par`` and the requantisation ``requantised`` (or None), run by a
        session of the runtime-order plan ``plan`` (or None)."""
        if requantised is None:
            if plan is None:
                return None

            def ordered(node, feature_map, ir):
                return _gemm_ordered(plan, node, feature_map)

            return "fake", ordered, par, None
        from_codes = self._int8_from_codes(node, requantised)
        if from_codes or all(self.quant_tab.get(n, {}).get("dtype") == "int16" for n in node.input[:2]):
            # The step is kept by the simulator: it holds what it reads, not
            # the simulator (a cycle would keep the simulator and its
            # sessions until the cyclic collector ran).
            quant_tab, generation = self.quant_tab, self.generation

            def integer(node, feature_map, ir):
                h = integer_conv_sums(node, feature_map, ir, quant_tab, requantised, generation, from_codes)
                return None if h is None or list(h.shape) != ir.get_shape(name) else \
                    fake_requantised(None, requantised, h)

            return "stored", integer, par, None
        depthwise = self.depthwise_plans.get(name)
        if depthwise is not None:

            def summed(node, feature_map, ir):
                return _depthwise_ordered(depthwise, feature_map.get(node.input[0]), requantised)

            return "stored", summed, par, None
        sums = self._sums_plan(node, requantised)
        if sums is None:
            return None
        declared = self.ir.get_shape(name)

        def requantised_pointwise(node, feature_map, ir):
            v = requantised_sums(node, feature_map, sums, requantised)
            return v if v is not None and list(v.shape) == declared else None

        return "stored", requantised_pointwise, par, None

    def _fake_output(self, node, feature_map, name, k, result, can_dump):
        """Output ``name`` (position ``k``) of ``node`` as the compiled model
        stores it with its entry: its input conversions, integer Add, Sub,
        Mul and averages, float16 layer normalisation and Softmax and its
        look-up tables from the layer's inputs, its truncated results from
        the layer's (the callable ``result``), its pointwise integer convolutions from the
        sums of the codes where their shape is the declared one, its other
        integer convolutions from the layer's result; else the layer's
        result rounded to the nearest step. A depthwise layer of
        ``depthwise_plans`` is summed with its requantisation in one pass."""
        par = self.quant_tab[name]
        if not (self.as_compiled and node is not None):
            return fake_tensor(result(), par, ir=self.ir, can_dump=can_dump)
        if node.op_type == "Resize" and k == 0:
            resized = fake_integer_resize(node, feature_map, self.ir, self.quant_tab, par)
            if resized is not None:
                return resized
        if node.op_type == "ConvTranspose" and k == 0:
            deconvolved = fake_integer_deconv(node, feature_map, self.ir, self.quant_tab, par)
            if deconvolved is not None:
                return deconvolved
        if node.op_type == "BatchNormalization" and k == 0:
            normalised = fake_integer_batch_norm(node, feature_map, self.ir, self.quant_tab, par)
            if normalised is not None:
                return normalised
        if node.op_type in _OWN_ARITHMETIC:
            converted = self._converted_input(node, feature_map, par)
            if converted is None:
                converted = fake_float_conversion(node, feature_map, self.ir, self.quant_tab, par)
            if converted is None:
                converted = fake_integer_conversion(node, feature_map, self.quant_tab, par)
            if converted is None:
                converted = fake_dequantisation(node, feature_map, self.quant_tab, par)
            if converted is None:
                converted = fake_integer_add(node, feature_map, self.ir, self.quant_tab, par, self.generation)
            if converted is None:
                converted = fake_integer_mul(node, feature_map, self.ir, self.quant_tab, par)
            if converted is None:
                converted = fake_integer_average(node, feature_map, self.ir, self.quant_tab, par, self.generation)
            if converted is None:
                converted = fake_layer_norm(node, feature_map, self.ir, self.quant_tab, par)
            if converted is None:
                converted = fake_float16_softmax(node, feature_map, self.quant_tab, par,
                                                 bool(node.input) and self._input_in_float16(node.input[0]))
            if converted is None:
                converted = fake_integer_softmax(node, feature_map, self.quant_tab, par)
            if converted is None:
                converted = fake_int8_lrn(node, feature_map, self.quant_tab, par, self.cpu_nodes)
            if converted is None:
                converted = fake_int8_instance_norm(node, feature_map, self.ir, self.quant_tab, par)
            if converted is not None:
                return converted
            looked_up = self._looked_up(node, feature_map, par)
            if looked_up is not None:
                return looked_up
            truncated = truncated_output(self.ir, node, par, self.cpu_nodes)
            if truncated is not None:
                o = result()
                if node.op_type == "MatMul":
                    o = _ordered_matmul(node, feature_map, o)
                return fake_truncated(o, par, truncated)
        if k == 0 and node.input and (id(feature_map), node.input[0]) in self.fused_sums:
            return self._fused_output(node, par, self.fused_sums.pop((id(feature_map), node.input[0])))
        sloped = self._sloped_after_conv(node, feature_map, par) if k == 0 else None
        if sloped is None and k == 0:
            sloped = fake_integer_leaky_relu(node, feature_map, self.quant_tab, par)
        if sloped is None and k == 0 and self.cpu_nodes is not None and node.name not in self.cpu_nodes:
            sloped = fake_int8_channel_prelu(node, feature_map, self.ir, self.quant_tab, par)
        if sloped is None and k == 0 and self.cpu_nodes is not None and node.name not in self.cpu_nodes:
            sloped = fake_int8_relu(node, feature_map, self.quant_tab, par)
        if sloped is not None:
            return sloped
        moved = requantised_move(node, feature_map, self.ir, self.quant_tab, par, self.move_plans) if k == 0 \
            else None
        if moved is None:
            moved = requantised_split(node, k, feature_map, self.ir, self.quant_tab, par)
        if moved is not None:
            return moved
        requantised = self._requantisation(node, par) if k == 0 else None
        if requantised is None:
            if k == 0 and not (can_dump and _dump_requested()) and self._grid_kept(node, par):
                return result()
            return fake_tensor(result(), par, ir=self.ir, can_dump=can_dump)
        relu_input = _relu_input(node, feature_map)
        if relu_input is not None:
            # The Relu inside the requantisation's pass.
            return fake_requantised(relu_input, requantised, relu=True)
        if node.op_type == "Conv":
            sums = integer_conv_sums(node, feature_map, self.ir, self.quant_tab, requantised, self.generation,
                                     self._int8_from_codes(node, requantised))
            if sums is not None and list(sums.shape) == self.ir.get_shape(name):
                return fake_requantised(None, requantised, sums)
        plan = self.depthwise_plans.get(name)
        if plan is not None:
            # The requantisation inside the depthwise sum's pass.
            v = _depthwise_ordered(plan, feature_map.get(node.input[0]), requantised)
            if v is not None:
                return v
        sums = None
        if node.op_type in _CONVOLUTIONS:
            declared = self.ir.get_shape(name)
            plan = self._sums_plan(node, requantised)
            if plan is not None:
                v = requantised_sums(node, feature_map, plan, requantised)
                if v is not None and list(v.shape) == declared:
                    return v
            sums = None if plan is None else \
                compiled_sums(node, feature_map, self.ir, self.quant_tab, requantised["e"], plan)
            if sums is not None and list(sums.shape) == declared:
                return fake_requantised(None, requantised, sums)
        return fake_requantised(result(), requantised, sums)

    def _grid_kept(self, node, par):
        """``_keeps_grid`` of the node, decided once per node (afresh while
        DEBUG_SKIP_FAKE names tensors: an input it names is not on its
        grid)."""
        if DEBUG_SKIP_FAKE:
            return self._keeps_grid(node, par)
        key = node.output[0]
        kept = self.grids_kept.get(key)
        if kept is None:
            kept = self.grids_kept[key] = self._keeps_grid(node, par)
        return kept

    def _keeps_grid(self, node, par):
        """Whether the first output of ``node`` (entry ``par``) holds only
        elements of its inputs that are values of ``par``'s grid, which the
        fake quantisation gives back bit for bit: an operator of
        ``_GRID_KEEPING`` whose activation inputs are layer outputs of the
        same plain entry (``_plain_grid``). Every layer output of such an
        entry is (q - z) x s in single precision, q a code in range, never
        -0 (the one value that the quantisation does not give back);
        rint((q - z) x s / s) is q - z for codes of at most 16 bits. A Relu
        adds +0, the value of code z."""
        inputs = _GRID_KEEPING.get(node.op_type)
        if inputs is None or not _plain_grid(par):
            return False
        if node.op_type == "MaxPool":
            kernel = self.ir.get_attr(node, "kernel_shape", False) or []
            pads = self.ir.get_attr(node, "pads", False) or []
            if not kernel or any(p >= kernel[d % len(kernel)] for d, p in enumerate(pads)) or \
                    self.ir.get_attr(node, "auto_pad", False) not in (None, "NOTSET", "VALID"):
                return False
        names = [n for n in (node.input if inputs == "all" else node.input[:inputs]) if n]
        if not names:
            return False
        for name in names:
            i_par = self.quant_tab.get(name)
            if name in self.ir.inputs or name in self.ir.consts or i_par is None or _skipped(name) or \
                    not _plain_grid(i_par) or not _same_grid(i_par, par):
                return False
        return True

    def _sums_plan(self, node, req):
        """The layer's ``sums_plan`` for its requantisation ``req``, made once
        per node."""
        key = node.output[0]
        if key not in self.sum_plans:
            self.sum_plans[key] = sums_plan(node, self.ir, self.quant_tab, req["e"], req.get("bias_shift", 0))
        return self.sum_plans[key]

    def _looked_up(self, node, feature_map, par):
        """The output of entry ``par`` of ``node`` as the compiled model gives
        it where it computes the activation through the NPU's look-up table
        (int8 in and out, or int16 in and out for ``_int16_looked_up_ops``,
        one scale and zero point each): the compiler's results for the 256
        (65,536) inputs, read at the node's quantised input; else None."""
        if node.op_type not in _LOOKED_UP_OPS or node.input[0] not in feature_map:
            return None
        i_par = self.quant_tab.get(node.input[0])
        if i_par is None:
            return None
        if node.op_type == "Elu" and "qmode_dtype" in i_par:
            # No integer Elu is fused into the layer before it: that layer
            # stores its result on its entry's grid.
            i_par = _stored_entry(i_par)
        if _per_tensor_int16(i_par) and _per_tensor_int16(par) and node.op_type in _int16_looked_up_ops():
            dtype = "int16"
        elif _per_tensor_int8(i_par) and _per_tensor_int8(par):
            dtype = "int8"
        else:
            return None
        i_scale, i_zp = float(np.ravel(i_par["scale"])[0]), int(np.ravel(i_par["zero_point"])[0])
        o_scale, o_zp = float(np.ravel(par["scale"])[0]), int(np.ravel(par["zero_point"])[0])
        attrs = {a.name: a.f for a in node.attribute if a.HasField("f")}
        params = tuple(float(np.float32(attrs.get(n, d))) for n, d in _TABLE_PARAMS.get(node.op_type, ()))
        key = (dtype, node.op_type, i_scale, i_zp, o_scale, o_zp, params)
        table = self.tables.get(key)
        if table is None:
            from qelv.api.qelv_platform import import_packaged_compiler

            made = getattr(import_packaged_compiler(), dtype + "_activation_table")
            table = made(node.op_type, *key[2:6], params=list(params))
            table = (np.asarray(table, dtype=np.float32) - np.float32(o_zp)) * np.float32(o_scale)
            self.tables[key] = table
        value = feature_map[node.input[0]]
        x = quant_tensor(value, i_par, dtype)
        # The codes in the input's own shape: the quantiser hands a tensor of
        # no axes back with one.
        return table[np.asarray(x, dtype=np.int64).reshape(np.shape(value)) - _TRUNCATED_RANGE[dtype][0]]

    def _requantisation(self, node, par):
        """The constants with which the compiled model requantises the integer
        convolution ``node`` to its output entry ``par``
        (``conv_requantisation``), made once per node; None where it does
        not compute one."""
        key = node.output[0]
        if key not in self.requantisations:
            conv = node
            if node.op_type in _FUSED_ACTIVATIONS and len(node.input) == 1:
                # A Relu whose input passes at int32 runs inside the
                # convolution before it, requantised once to its output.
                i_par = self.quant_tab.get(node.input[0], {})
                producers = self.ir.pre_nodes(node)
                conv = producers[0] if i_par.get("qmode") == "replace" and len(producers) == 1 else None
            elif node.op_type == "Conv" and self._stored_apart(node, par):
                # Its reader runs apart: the convolution stores its result
                # on its entry's int16 grid.
                par = _stored_entry(par)
            self.requantisations[key] = None if conv is None else \
                conv_requantisation(self.ir, self.quant_tab, conv, par, self.generation)
        return self.requantisations[key]

    def _conv_reader(self, node, par):
        """The one reader of the output (entry ``par``) of the int8 or int16
        convolution ``node`` where that output passes to it at int32
        (``qmode`` "replace"); else None."""
        if par.get("qmode") != "replace" or node.output[0] in self.ir.outputs or \
                self._conv_dtype(node) is None:
            return None
        readers = self.ir.next_nodes(node.output[0])
        return readers[0] if len(readers) == 1 else None

    def _conv_dtype(self, node):
        """The integer type ("int8" or "int16") of the input and the
        weights of the convolution ``node``, None where they are of
        another or of two types."""
        dtypes = {self.quant_tab.get(n, {}).get("dtype") for n in node.input[:2]}
        return next(iter(dtypes)) if len(dtypes) == 1 and dtypes <= {"int8", "int16"} else None

    def _stored_apart(self, node, par):
        """Whether the integer convolution ``node`` stores its result on its
        entry's (``par``) grid for the one reader that the compiled model
        does not fuse into its requantisation, though the result passes to
        it at int32: an integer Elu; an int16 Clip of bounds other than 0
        and none (the fused stage writes them as floats beside the integer
        sums); any int8 Clip (the convolution is requantised to its grid,
        the Clip bounds its codes)."""
        reader = self._conv_reader(node, par)
        if reader is None:
            return False
        if reader.op_type == "Clip" and self._conv_dtype(node) == "int8":
            return True
        return reader.op_type == "Elu" or reader.op_type == "Clip" and self._clip_bounds(reader) != (0.0, None)

    def _clip_bounds(self, node):
        """The bounds (None where absent) of the Clip ``node``."""
        bounds = []
        for i, name in ((1, "min"), (2, "max")):
            given = node.input[i] if i < len(node.input) and node.input[i] else None
            value = _attribute(node, name, None) if given is None else np.ravel(self.ir.get_const(given))[0]
            bounds.append(None if value is None else float(np.float32(value)))
        return tuple(bounds)

    def _fused_into_conv(self, node):
        """(activation, its output's entry, the convolution's requantisation
        to it) of the integer convolution ``node`` whose activation the
        compiled model runs inside the convolution's pass: an int16 Relu,
        Clip or LeakyRelu, an int8 LeakyRelu, an int8 Relu (on the
        convolution's sums: those of a pointwise layer's plan, or formed
        from the codes, ``_int8_from_codes``); else None. Made once per
        node."""
        key = node.output[0]
        if key not in self.fused_activations:
            found = self._int8_pointwise_relu(node)
            act = self._conv_reader(node, self.quant_tab.get(key, {})) if found is None else None
            out = self.quant_tab.get(act.output[0]) if act is not None and len(act.output) == 1 else None
            dtype = self._conv_dtype(node)
            kinds = _INT16_FUSED_ACTIVATIONS if dtype == "int16" else _INT8_SLOPED_ACTIVATIONS
            if act is not None and out is not None and _per_tensor(out) and out.get("dtype") == dtype and \
                    not _skipped(act.output[0]) and act.op_type in kinds and \
                    not self._stored_apart(node, self.quant_tab[key]) and \
                    (act.op_type != "LeakyRelu" or abs(_attribute(act, "alpha", 0.01)) < 32768.0) and \
                    (act.op_type != "PRelu" or self._slopes(act, self.ir.get_shape(key)[1]) is not None):
                req = conv_requantisation(self.ir, self.quant_tab, node, out, self.generation)
                found = None if req is None else (act, out, req)
            self.fused_activations[key] = found
        return self.fused_activations[key]

    def _int8_from_codes(self, node, req):
        """Whether ``node`` is an int8 convolution that no pointwise
        ``sums_plan`` takes (for its requantisation ``req``), nor a 3 x 3
        depthwise plan where the bias is not brought down: its sums are
        formed from the codes (``integer_conv_sums``), exactly, as the
        compiled model forms them, T3's truncated accumulator rounding them
        in parts. The float result of a layer of many inputs, its products
        of values summed in single precision, can miss them by a step."""
        return self._conv_dtype(node) == "int8" and self._sums_plan(node, req) is None and \
            (req.get("bias_shift", 0) > 0 or node.output[0] not in self.depthwise_plans)

    def _int8_pointwise_relu(self, node):
        """(Relu, its output's entry, the requantisation to it) where the
        one reader of the int8 convolution ``node`` is a Relu that the
        compiled model runs inside the convolution's pass (its input passes
        at int32) and ``sums_plan`` takes the layer, or its sums are formed
        from the codes (``_int8_from_codes``); else None."""
        par = self.quant_tab.get(node.output[0], {})
        readers = self.ir.next_nodes(node.output[0])
        if par.get("qmode") != "replace" or node.output[0] in self.ir.outputs or len(readers) != 1 or \
                readers[0].op_type != "Relu" or len(readers[0].output) != 1 or _skipped(readers[0].output[0]):
            return None
        out = self.quant_tab.get(readers[0].output[0])
        if out is None or not _per_tensor_int8(out):
            return None
        req = conv_requantisation(self.ir, self.quant_tab, node, out, self.generation)
        if req is None or (self._sums_plan(node, req) is None and not self._int8_from_codes(node, req)):
            return None
        return readers[0], out, req

    def _keep_fused_sums(self, node, feature_map):
        """Keeps the sums of the int16 convolution ``node`` (or the int8
        pointwise one, or the int8 one of ``_int8_from_codes``) for the
        activation fused into its pass, which reads them at its own step."""
        fused = self._fused_into_conv(node)
        if fused is None:
            return
        from_codes = self._int8_from_codes(node, fused[2])
        if self._conv_dtype(node) == "int8" and not from_codes:
            # A pointwise layer's (its slope read on int32 steps of the same
            # accumulator).
            plan = self._sums_plan(node, fused[2])
            h = None if plan is None else compiled_sums(node, feature_map, self.ir, self.quant_tab, fused[2]["e"],
                                                        plan)
        else:
            h = integer_conv_sums(node, feature_map, self.ir, self.quant_tab, fused[2], self.generation, from_codes)
        if h is not None and list(h.shape) == self.ir.get_shape(node.output[0]):
            self.fused_sums[(id(feature_map), node.output[0])] = h

    def _sloped_after_conv(self, node, feature_map, par):
        """The output (entry ``par``) of the int8 LeakyRelu ``node`` that the
        compiled model runs inside the pass of the convolution before it
        (``_fused_into_conv``), from that convolution's result as it
        passes at int32; else None."""
        if node.op_type not in _INT8_SLOPED_ACTIVATIONS or not node.input or node.input[0] not in feature_map:
            return None
        producers = self.ir.pre_nodes(node)
        if len(producers) != 1 or producers[0].op_type != "Conv":
            return None
        fused = self._fused_into_conv(producers[0])
        if fused is None or fused[0] is not node or self._conv_dtype(producers[0]) != "int8":
            return None
        return self._fused_output(node, par, None, np.asarray(feature_map[node.input[0]], dtype=np.float32))

    def _slopes(self, act, channels):
        """The slope of each of the ``channels`` channels (single precision)
        of the LeakyRelu or PRelu ``act`` fused into a convolution: its
        alpha, or its slope of one value or one a channel (the channel axis
        aligned to axis 1 of four); None for another slope."""
        if act.op_type == "LeakyRelu":
            return np.full(channels, np.float32(_attribute(act, "alpha", 0.01)), dtype=np.float32)
        if len(act.input) < 2 or act.input[1] not in self.ir.consts:
            return None
        slope = np.asarray(self.ir.get_const(act.input[1]), dtype=np.float32)
        if slope.size == 1:
            return np.full(channels, slope.ravel()[0], dtype=np.float32)
        dims = slope.shape
        if slope.size != channels or len(dims) > 4 or \
                any(d != 1 for i, d in enumerate(dims) if 4 - len(dims) + i != 1):
            return None
        return slope.ravel().copy()

    def _fused_output(self, act, par, h, result=None):
        """The output (entry ``par``) of the activation ``act`` that the
        compiled model runs inside the pass of the integer convolution
        before it, from that convolution's sums ``h`` (or its float
        ``result`` over the sums' steps): a Relu (a Clip at 0) on the
        codes of the convolution requantised to ``par``; a LeakyRelu on the
        convolution's values requantised to int32 steps of 1/256 of par's
        (coarser where its slope is small), an int16 one's slope in half
        precision, the product rounded to ``par``."""
        conv = self.ir.pre_nodes(act)[0]
        _, _, req = self.fused_activations[conv.output[0]]
        s, z = np.float32(np.ravel(par["scale"])[0]), np.float32(np.ravel(par["zero_point"])[0])
        if act.op_type in ("Relu", "Clip"):
            # (A Clip fuses with the bounds 0 and none alone.)
            return fake_requantised(None, req, np.maximum(h, 0.0))
        slope = self._slopes(act, self.ir.get_shape(act.output[0])[1])
        if par.get("dtype") == "int16":
            slope = slope.astype(np.float16).astype(np.float32)
        codes = np.float32(65536.0 if par.get("dtype") == "int16" else 256.0)
        fine = np.float32(256.0)
        least = min(np.float32(1.0), np.min(np.abs(slope[slope != 0]), initial=np.float32(1.0)))
        while fine > 1 and np.float32(fine * codes) / least > np.float32(2147483647.0):
            fine = np.float32(fine / 2)
        step = np.float32(s / fine)
        # The accumulator's truncation is that of the activation's output
        # (its range), the requantisation's factor that of the finer step.
        fine_par = dict(par, scale=[float(step)], zero_point=[0])
        fine_req = dict(conv_requantisation(self.ir, self.quant_tab, conv, fine_par, self.generation),
                        range=(-2.0 ** 31, 2.0 ** 31 - 1))
        v = fake_requantised(result, fine_req, h)
        r = np.where(v >= 0, v, v * slope.reshape((1, -1) + (1,) * (np.ndim(v) - 2))).astype(np.float32)
        codes = np.clip(np.rint(r / s) + z, *_TRUNCATED_RANGE[par["dtype"]])
        return ((codes - z).astype(np.float32) * s).astype(np.float32)

    def _converted_input(self, node, feature_map, par):
        """The float model input that ``node`` converts to the integer entry
        ``par``, as the compiled model's input normalisation gives it
        (``fake_input_conversion``); else None."""
        if node.op_type != "cxDataConvert" or node.input[0] not in self.ir.inputs or \
                node.input[0] not in feature_map or par.get("dtype") not in _TRUNCATED_RANGE or \
                "qmode_dtype" in par or len(np.ravel(par.get("scale", []))) != 1 or \
                len(np.ravel(par.get("zero_point", []))) != 1:
            return None
        i_par = self.quant_tab.get(node.input[0])
        if i_par is not None and i_par.get("dtype") != "float32":
            return None
        attr = self.inputs_meta["attrs"][node.input[0]]
        return fake_input_conversion(feature_map[node.input[0]], attr["mean"], attr["std"], par,
                                     self.input_conversions)

    def _get_inputs(self, inputs, inputs_pass_through, s_layout, i, inp_name, inp_shape, fake):
        """Model input ``inp_name`` (position ``i``) as the first layers read
        it: read and shaped, normalised with the input's mean and std, then
        fake-quantised with its entry (``fake``), or dequantised when the
        input is declared as 8-bit integer data. A pass-through input is
        handed on as given."""
        if isinstance(inputs, list):
            img = inputs[i]
        elif isinstance(inputs, dict):
            img = inputs[inp_name]
        else:
            qelvLog.e("Not support inputs type!")
        if inputs_pass_through[i] != 0:
            shape = list(np.shape(img))
            if all(isinstance(d, int) for d in inp_shape) and shape != list(inp_shape):
                qelvLog.e("The inputs[{}] is passed through with the shape {}, but the quantisation simulator hands "
                          "it as it is to the model input '{}', which takes {}!".format(i, shape, inp_name,
                                                                                       list(inp_shape)))
            return img
        par = self.quant_tab[inp_name] if fake and inp_name in self.quant_tab else None
        attr = self.inputs_meta["attrs"][inp_name]
        img = get_input_img(img, s_layout[i], inp_shape, attr["layout"], attr["rgb2bgr"], self.ir.expand_batch_size)
        img = preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par)
        if fake and self._input_in_float16(inp_name):
            # The table keeps a model input float32 where float16 layers read
            # it as it stands (every layer of a float build, a float16 Softmax
            # of an int8 build), but the compiled model's input stage hands it
            # to them as float16: large values lose their low digits there
            # (10001 reads 10000), and so they do here.
            with np.errstate(over="ignore"):  # beyond float16's range: inf, as the compiled model reads it
                img = np.asarray(img, dtype=np.float32).astype(np.float16).astype(np.float32)
        if par:
            if attr["dtype"] in ("int8", "uint8"):
                img = dequant_tensor(img, par, "float32", attr["dtype"])
            else:
                img = fake_tensor(img, par, ir=self.ir, can_dump=True)
        return img

    def _input_in_float16(self, name):
        """Whether the model input ``name``, float32 data of a float32 entry
        (or none), is read by layers that compute in float16 (an output of
        one of them has a float16 entry), and so handed to them in float16."""
        par = self.quant_tab.get(name)
        return name in self.ir.inputs and self.inputs_meta["attrs"][name]["dtype"] == "float32" and \
            (not par or par.get("dtype") == "float32") and \
            any((self.quant_tab.get(out) or {}).get("dtype") == "float16"
                for node in self.ir.next_nodes(name) for out in node.output)

    def _build_sessions(self):
        """One session per layer, its constants fake-quantised first (once per
        simulator), and one session per run of consecutive layers that only
        round their outputs to float16 (``_rounded_only``), where the rounding
        runs inside the session: ``sess_list`` holds the session of each
        layer (a run's layers share its session), ``units`` the runs (first
        layer, layer after the last, merged). The layers that the
        runtime-order product computes (``_ordered_alone``) break the runs
        and run alone, their sessions made only when a call needs one
        (``_AloneLayer``); a run of sums and Relus alone is computed by the
        simulator (``_elementwise_run``). Under ``lock``; a failure leaves
        no half-built list."""
        from tqdm import tqdm

        layers = self.ir.create_ir_layers(log=self.log)[0]
        sessions, units = [None] * len(layers), []
        merge = not _dump_requested()
        alone = _ordered_alone(self, layers) if merge else set()
        with tqdm(total=len(layers), desc="Preparing ", ncols=100, disable=not self.log) as bar:
            i = 0
            while i < len(layers):
                run = _rounded_run(self, layers, i, alone) if merge else 1
                for layer in layers[i:i + run]:
                    self._fake_weight_bias(layer, self.quant_tab)
                if run > 1:
                    session = runtime_session(_merged_model(self, layers, i, i + run),
                                              threads=_threads_of(layers[i]))
                    self._elementwise[i] = _elementwise_run(self, i, i + run)
                elif i in alone and self.ir.node[i].input[0] not in self.ir.inputs:
                    threads = _threads_of(layers[i])
                    session = _AloneLayer(layers[i], self.ir, _gemm_plan(layers[i], self.ir.node[i], threads, self.ir),
                                          threads)
                else:
                    session = Session(layers[i], self.ir)
                    session.gemm_order = gemm_order_plan(layers[i], self.ir.node[i], session, self.ir)
                    # Its output only rounded to float16 (``_rounded_only``).
                    session.rounded_only = i in alone
                sessions[i:i + run] = [session] * run
                plan = getattr(session, "gemm_order", None) if run == 1 else None
                if plan is not None and "depthwise" in plan:
                    self.depthwise_plans[self.ir.node[i].output[0]] = plan
                units.append((i, i + run, run > 1))
                layers[i:i + run] = [None] * run
                i += run
                bar.update(run)
        self.units = units
        self.sess_list = sessions

    def _layer_sessions(self, start, stop):
        """The sessions of layers ``start`` to ``stop`` (excluded) one by one,
        for a run that a merged session does not give the same bits: its
        layers are cut and their constants fake-quantised again."""
        layers = self.ir.create_ir_layers(log=False)[0]
        sessions = []
        for i in range(start, stop):
            self._fake_weight_bias(layers[i], self.quant_tab)
            sessions.append(Session(layers[i], self.ir))
        return sessions

    def _run_merged(self, start, stop, sess, feature_map, inputs, data_format, inputs_pass_through, layered=False):
        """Runs the merged session ``sess`` of layers ``start`` to ``stop``
        and adds its outputs to the map. A NaN among its inputs may carry
        bits that the float16 conversion inside the session does not keep
        (fake_fp16 keeps a NaN's payload), and a dump (DUMP_Q=1) writes
        every layer's output: such a call runs the layers one by one
        instead, as does one that is ``layered``."""
        feed = {desc.name: feature_map[desc.name] for desc in sess.get_inputs()}
        # (A model input passed through reaches the session as it was given,
        # an array or not.)
        values = [np.asarray(v) for v in feed.values()]
        if layered or _dump_requested() or any(np.isnan(np.min(v)) for v in values if v.dtype.kind == "f" and v.size):
            with self.lock:
                if self._unmerged.get(start) is None:
                    self._unmerged[start] = self._layer_sessions(start, stop)
            for i, layer_sess in zip(range(start, stop), self._unmerged[start]):
                self._model_input_feed(layer_sess.get_inputs(), feature_map, inputs, data_format, inputs_pass_through)
                self._infer_by_sess(layer_sess, feature_map, can_dump=True, node=self.ir.node[i])
            return
        computed = _elementwise_values(self._elementwise.get(start), feature_map)
        if computed is not None:
            for name, value in computed.items():
                feature_map.setdefault(name, value)
            return
        for desc, value in zip(sess.get_outputs(), sess.run(None, feed)):
            feature_map.setdefault(desc.name, value)

    def _model_input_feed(self, descs, feature_map, inputs, data_format, inputs_pass_through):
        """Adds the model inputs among the session inputs ``descs`` to the map,
        as the layers read them (``_get_inputs``)."""
        attrs = self.inputs_meta["attrs"]
        for inp in descs:
            if inp.name in self.ir.inputs:
                idx = attrs[inp.name]["idx"]
                feature_map[inp.name] = self._get_inputs(inputs, inputs_pass_through, data_format, idx, inp.name,
                                                         inp.shape, True)

    def inference(self, inputs, data_format, inputs_pass_through, overflow=None):
        """The model's outputs for ``inputs`` (a list in the order of the inputs'
        ``idx``, or a dictionary by input name; arrays or file paths), each in
        the layout of ``data_format`` with its pass-through flag: a list in
        the order of the graph outputs, every output with a table entry in the
        element type that the input metadata records for it. ``overflow``: a
        list that receives the call's first float16 overflow
        (``_float16_overflow``), if any; such a call runs layer by layer."""
        fake_feature_map = {}
        results_dict = {}
        with self.lock:
            if not self.sess_list:
                self._build_sessions()
            if self._steps is None:
                self._steps = self._unit_steps()
        sessions = self.sess_list
        attrs = self.inputs_meta["attrs"]
        # The layers may dump their outputs (DUMP_Q=1, read once a call): a
        # dump writes every layer's output, the general road alone, as does
        # a call while DEBUG_SKIP_FAKE names tensors (it reads the list).
        can_dump = _dump_requested()
        # A watched call runs layer by layer: every layer's output is on the
        # map for the look at the float16 outputs.
        layered = overflow is not None and not overflow
        steps = [None] * len(self.units) if can_dump or DEBUG_SKIP_FAKE or layered else self._steps
        # The tensors of this call that hold no NaN, as the steps know.
        clean = set()
        for (start, stop, merged), step in zip(self.units, steps):
            sess = sessions[start]
            if sess is None:
                qelvLog.e("This simulator has run its one inference already: make a new one!")
            if step is None or not step(fake_feature_map, clean):
                self._general_road(start, stop, merged, sess, fake_feature_map, inputs, data_format,
                                   inputs_pass_through, can_dump, layered)
            if overflow is not None and (not overflow or overflow[0].get("negative_only")):
                found = self._float16_overflow(start, stop, fake_feature_map)
                if found is not None and not found.get("negative_only"):
                    overflow[:] = [found]
                elif found is not None and not overflow:
                    overflow.append(found)
            for name in self.ir.outputs:
                # A map entry never changes once stored: one conversion serves.
                if name in fake_feature_map and name not in results_dict:
                    out = fake_feature_map[name]
                    if name in self.quant_tab:
                        out = quant_tensor(out, self.quant_tab[name], attrs[name]["dtype"], attrs[name]["layout"])
                    results_dict[name] = out
            for i in range(start, stop):
                for name in self.ir.can_frees[i]:
                    fake_feature_map.pop(name, None)
            if self.infer_once:
                sessions[start:stop] = [None] * (stop - start)
                self._unmerged.pop(start, None)
        out_list = []
        for name in self.ir.outputs:
            if name in results_dict:
                out_list.append(results_dict[name])
            elif name in self.ir.consts:
                out_list.append(self.ir.get_const(name))
            else:
                qelvLog.e("Invalid output '{}' node!".format(name))
        return out_list

    def _float16_overflow(self, start, stop, feature_map):
        """The first float16 output of the layers ``start`` to ``stop`` on the
        map that holds +inf where none of the inputs of the layer that made
        it holds an infinity to hand on (``infinity_maker``; where a model
        input holds one, that input: its float16 form), as
        ``libqelvc.Simulation.float16_overflow`` tells it: a dict of the
        tensor, its operator's type and name, its count of infinite values
        and its size, negative_only False; else the first that holds -inf
        alone made from finite inputs (negative_only True: a later +inf
        takes its place; the caller tells it where the outputs hold inf or
        NaN, as an attention mask's float32 minimum that a Softmax reads
        gives the probability 0 either way), else None. An input's -inf
        hands on no +inf unless the layer may turn the sign."""
        from .float16_limits import infinity_maker

        def value_as_read(inp):
            # The value of the layer's input ``inp`` as the layer reads it:
            # the run's feature map or the constant, None where neither is.
            held = feature_map.get(inp)
            if held is None and inp in self.ir.consts:
                held = self.ir.get_const(inp)
            if held is not None and (inp in self.ir.inputs or inp in self.ir.consts) and \
                    np.asarray(held).dtype.kind == "f":
                # A steady run may hold the input as given, and a constant
                # is held in float32 (an attention mask's float32 minimum):
                # the layer reads their float16 forms.
                with np.errstate(over="ignore"):
                    held = np.asarray(held).astype(np.float16)
            return held

        def finding(name, node, count, value, negative_only=False):
            return {"tensor": name, "operator_type": node.op_type if node is not None else "InputOperator",
                    "operator_name": node.name if node is not None else "", "count": count,
                    "size": int(np.size(value)), "negative_only": negative_only}

        negative = None
        for i in range(start, stop):
            node = self.ir.node[i]
            for name in node.output:
                value = feature_map.get(name)
                if value is None or (self.quant_tab.get(name) or {}).get("dtype") != "float16":
                    continue
                count = _infinities(value)
                if not count:
                    continue
                maker = infinity_maker(self.ir, self.quant_tab, name)[1] or node
                if not np.isposinf(np.asarray(value)).any():
                    if negative is None and not any(
                            _infinities(held) for held in map(value_as_read, maker.input) if held is not None):
                        negative = finding(name, maker, count, value, True)
                    continue
                keeps_sign = maker.op_type in _KEEPS_SIGN
                for k, inp in enumerate(maker.input):
                    held = value_as_read(inp)
                    if held is not None and _infinities(held):
                        if inp not in self.ir.inputs:
                            if (keeps_sign or _adds_input(maker, k)) and not np.isposinf(np.asarray(held)).any():
                                continue  # its -inf gives no +inf here
                            return negative  # handed on, not made here
                        name, node, count, value = inp, None, _infinities(held), held
                        break
                return finding(name, node, count, value)
        return negative

    def _general_road(self, start, stop, merged, sess, fake_feature_map, inputs, data_format, inputs_pass_through,
                      can_dump, layered=False):
        """Runs the layers ``start`` to ``stop`` (a run of ``units``, ``sess``
        its session) on the map: the model inputs that its session reads
        added first, then the merged run or the layer (``can_dump``: it may
        dump its outputs)."""
        reads = self._input_reads.get(start)
        if reads is None:
            # Their names and shapes: a descriptor of the runtime's holds
            # its session alive, which a one-call simulator drops. (A
            # layer that reads a model input is never made an
            # _AloneLayer, whose session may not exist yet.)
            reads = self._input_reads[start] = [] if isinstance(sess, _AloneLayer) else [
                _Read(inp.name, inp.shape) for inp in sess.get_inputs() if inp.name in self.ir.inputs]
        if reads:
            self._model_input_feed(reads, fake_feature_map, inputs, data_format, inputs_pass_through)
        if merged:
            self._run_merged(start, stop, sess, fake_feature_map, inputs, data_format, inputs_pass_through, layered)
        else:
            self._infer_by_sess(sess, fake_feature_map, can_dump=can_dump, node=self.ir.node[start])

    def _unit_steps(self):
        """Per run of ``units``, the step that computes it where no look-up
        per call is needed, or None: a layer of ``_ordered_alone`` summed in
        the runtime's order and rounded to float16 as it is formed
        (``_ordered_step``; its plan skips zero weights or is depthwise),
        and a merged run that the simulator computes
        (``_elementwise_step``) and that reads no model input. A step takes
        the call's map and its set of tensors known to hold no NaN; it
        returns False, having stored nothing, where the run must take the
        general road (_general_road)."""
        steps = []
        for start, stop, merged in self.units:
            sess, step = self.sess_list[start], None
            if merged:
                ops = self._elementwise.get(start)
                names = [desc.name for desc in sess.get_inputs()] if ops is not None else []
                if ops is not None and not any(name in self.ir.inputs for name in names):
                    step = _elementwise_step(ops, names)
            elif getattr(sess, "rounded_only", False) and getattr(sess, "gemm_order", None) is not None and \
                    "packed" not in sess.gemm_order and self.ir.node[start].input[0] not in self.ir.inputs:
                step = _ordered_step(sess.gemm_order, self.ir.node[start])
            steps.append(step)
        return steps

    # ---------------------------------------------------- accuracy analysis

    def accuracy_analysis(self, input_paths):
        """Runs one sample (``input_paths``: per model input a file path or an
        array, as a list by ``idx`` or a dictionary by name, NHWC) through the
        float and the simulated model layer by layer. Returns, per tensor in
        the order the simulated run first meets them, ``entire_error`` and
        ``per_layer_error`` (each {"cosine": ...}) and ``cover_ratio``; for a
        quantisation-aware-trained model every entry is empty."""
        global DEBUG_SAVE_DISTRIBUTE
        from tqdm import tqdm

        qat = self.ir.qat
        if not qat and not self.init_ori_sess:
            qelvLog.e("The accuracy analysis of a model that is not quantisation-aware trained needs the float "
                      "layers: make the simulator with init_ori_sess=True!")
        f_feature_map, fake_feature_map, fake_feature_map_f_in = {}, {}, {}
        err_dict = {}
        ir_layers = self.ir.create_ir_layers(log=self.log)[0]
        if os.environ.get("DEBUG_SAVE_DISTRIBUTE") == "1":
            print("DEBUG_SAVE_DISTRIBUTE is seted!")
            DEBUG_SAVE_DISTRIBUTE = True
        attrs = self.inputs_meta["attrs"]
        n_input = len(input_paths)
        inputs_pass_through = [0] * n_input
        s_layout = ["nhwc"] * n_input
        for i in tqdm(range(len(ir_layers)), desc="AccuracyAnalysising ", ncols=100):
            layer = ir_layers[i]
            f_sess = Session(layer, self.ir) if self.init_ori_sess and not qat else None
            self._fake_weight_bias(layer, self.quant_tab)
            q_sess = Session(layer, self.ir)
            ir_layers[i] = None
            node = self.ir.node[i]
            cover = False
            for inp in q_sess.get_inputs():
                name = inp.name
                if name in self.ir.inputs:
                    idx = attrs[name]["idx"]
                    fake_feature_map[name] = self._get_inputs(input_paths, inputs_pass_through, s_layout, idx, name,
                                                              inp.shape, True)
                    if not qat:
                        f_feature_map[name] = self._get_inputs(input_paths, inputs_pass_through, s_layout, idx,
                                                               name, inp.shape, False)
                if qat:
                    continue
                if name not in self.quant_tab:
                    fake_feature_map_f_in[name] = f_feature_map[name]
                    continue
                cover = cover or self._fused_activation(node)
                if not cover:
                    if name in self.ir.inputs:
                        fake_feature_map_f_in[name] = fake_feature_map[name]
                    elif _skipped(name):
                        fake_feature_map_f_in[name] = f_feature_map[name]
                    else:
                        fake_feature_map_f_in[name] = fake_tensor(f_feature_map[name], self.quant_tab[name])
            if qat:
                self._infer_by_sess(q_sess, fake_feature_map, node=node)
            else:
                self._infer_by_sess(f_sess, f_feature_map, fake=False)
                self._infer_by_sess(q_sess, fake_feature_map, node=node)
                self._infer_by_sess(q_sess, fake_feature_map_f_in, node=node)
            for k in list(fake_feature_map):
                if k in err_dict:
                    continue
                if self.output_dir:
                    _snapshot_tensor(self._output(), k, f_feature_map, fake_feature_map)
                if qat:
                    err_dict[k] = {}
                    continue
                _calc_err(k, f_feature_map, fake_feature_map, fake_feature_map_f_in, err_dict)
                err_dict[k]["cover_ratio"] = self._cover_ratio(k, f_feature_map)
            if cover and not qat:
                # The activation runs inside the layer before it: the producing
                # layer's output reports the pair's errors.
                src, dst = err_dict.get(node.output[0]), err_dict.get(node.input[0])
                if src and dst is not None:
                    for key in ("entire_error", "per_layer_error", "cover_ratio"):
                        dst[key] = src[key]
            for name in self.ir.can_frees[i]:
                for m in (f_feature_map, fake_feature_map, fake_feature_map_f_in):
                    m.pop(name, None)
            if self.output_dir and (_dump_requested() or DEBUG_SAVE_DISTRIBUTE):
                for folder, m in (("golden_feature_distribute", f_feature_map),
                                  ("simulator_feature_distribute", fake_feature_map)):
                    if m:
                        _save_data_distribution(self._output().folder(folder), m, act_name=DEBUG_SAVE_DISTRIBUTE)
        return err_dict

    def _fused_activation(self, node):
        """Whether ``node`` is an activation that the NPU runs inside the layer
        before it, the two sharing one quantisation range (a Relu or Clip whose
        input and output ranges are equal, a hard swish whose input range
        starts at -3 and ends where its output's does)."""
        if node.op_type not in ("Relu", "Clip", "cxHardSwish", "HardSwish"):
            return False
        if not self.ir.pre_nodes(node):
            return False
        i_par = self.quant_tab.get(node.input[0])
        o_par = self.quant_tab.get(node.output[0])
        if i_par is None or o_par is None:
            return False
        i_min, i_max = list(np.ravel(i_par.get("min", []))), list(np.ravel(i_par.get("max", [])))
        o_min, o_max = list(np.ravel(o_par.get("min", []))), list(np.ravel(o_par.get("max", [])))
        if not i_min or not o_min or i_par.get("dtype") in ("float16", "bfloat16", "tfloat32"):
            return False
        if node.op_type in ("Relu", "Clip"):
            return i_min == o_min and i_max == o_max
        return i_min == [-3.0] and i_max == o_max

    def _cover_ratio(self, name, f_feature_map):
        """The share of the union of the quantisation range and the float
        values' range that the quantisation range spans (1 without a range)."""
        par = self.quant_tab.get(name)
        if par is None:
            return 1
        q_min, q_max = np.ravel(par.get("min", [])), np.ravel(par.get("max", []))
        if q_min.size == 0 or q_max.size == 0 or name not in f_feature_map:
            return 1
        a, b = float(q_min[0]), float(q_max[0])
        values = np.asarray(f_feature_map[name])
        lo = min(a, float(np.min(values)))
        hi = max(b, float(np.max(values)))
        if hi == lo:
            return 1
        return (b - a) / (hi - lo)


# Operators whose first output holds elements of their activation inputs
# (the first so many, or all), a Relu's +0 besides.
_GRID_KEEPING = {"Relu": 1, "MaxPool": 1, "Concat": "all", "Reshape": 1, "Flatten": 1, "Squeeze": 1,
                 "Unsqueeze": 1, "Identity": 1, "Transpose": 1}


def all_finite(value):
    """Whether the array ``value`` holds no inf or NaN (one of integers never
    does)."""
    value = np.asarray(value)
    return value.dtype.kind != "f" or bool(np.isfinite(value).all())


# Layers whose +inf comes from an input's +inf, never from its -inf.
_KEEPS_SIGN = frozenset(("Add", "Sum", "Max", "Min", "Relu", "Clip", "Concat", "Reshape", "Transpose", "Softmax",
                         "cxSoftmax13", "Where", "Identity", "Expand", "Tile", "Slice", "Gather", "Squeeze",
                         "Unsqueeze", "Flatten", "MaxPool"))


def _adds_input(node, index):
    """Whether the input ``index`` of ``node`` is added to its result as it
    stands: a convolution's or a product's bias (an attention mask that the
    optimiser fused into the product of the scores), whose -inf gives the
    result no +inf."""
    if node.op_type in ("Conv", "ConvTranspose"):
        return index == 2
    if node.op_type == "Gemm" and index == 2:
        beta = next((a.f for a in node.attribute if a.name == "beta"), 1.0)
        return beta > 0
    return False


def _infinities(value):
    """How many values of the array ``value`` are infinite (0 for one of
    integers)."""
    if all_finite(value):
        return 0
    return int(np.count_nonzero(np.isinf(np.asarray(value))))


def _plain_grid(par):
    """Whether the entry ``par`` fake-quantises to one grid of at most 16
    bits, one positive scale and one zero point, without an input mode."""
    if par.get("dtype") not in ("int8", "uint8", "int16") or any(k.startswith("qmode") for k in par) or \
            par.get("qmethod") == "channel":
        return False
    scale, zero_point = np.ravel(par.get("scale", [])), np.ravel(par.get("zero_point", []))
    return scale.size == 1 and zero_point.size == 1 and np.float32(scale[0]) > 0 and np.isfinite(np.float32(scale[0]))


def _same_grid(a, b):
    return a["dtype"] == b["dtype"] and np.float32(np.ravel(a["scale"])[0]) == np.float32(np.ravel(b["scale"])[0]) \
        and np.float32(np.ravel(a["zero_point"])[0]) == np.float32(np.ravel(b["zero_point"])[0])


# ------------------------------------------------------- merged sessions

# Layers whose float16 outputs the simulator computes otherwise than by
# rounding the layer's result (fake_float16_softmax).
_NOT_ROUNDED_ONLY = ("Softmax",)


def _rounded_only(sim, layer, node):
    """Whether the layer ``layer`` (of graph node ``node``) gives its outputs as its ONNX Runtime session computes them,
    each rounded to float16 and nothing else (``fake_tensor`` of a float16
    entry): a session of the runtime's, one node without subgraphs, float
    outputs with plain float16 entries, constants without a NaN (whose
    payload fake_fp16 keeps and a conversion in the runtime does not)."""
    from onnx import numpy_helper

    if node.op_type in custom_ops or node.op_type in _NOT_ROUNDED_ONLY or len(layer.graph.node) != 1 or \
            any(a.type in (a.GRAPH, a.GRAPHS) for a in node.attribute) or _gru_on_npu(node, sim.cpu_nodes):
        return False
    for name in node.output:
        if not name:
            continue
        par = sim.quant_tab.get(name)
        if par is None or _skipped(name) or par.get("dtype") != "float16" or \
                any(k.startswith("qmode") for k in par) or sim.ir.get_dtype(name) != np.float32:
            return False
    for t in layer.graph.initializer:
        arr = numpy_helper.to_array(t)
        if arr.dtype.kind == "f" and arr.size and np.isnan(np.min(arr)):
            return False
    return True


def _threads_of(layer):
    """The thread count that the layer's own session takes: one for small
    work, else the toolkit's (``runtime_threads``). Layers of the same count
    may share a session; on one core every layer does."""
    return 1 if small_work(layer) else runtime_threads()


def _rounded_run(sim, layers, start, alone=()):
    """How many layers from ``start`` on run in one merged session: the
    longest run of ``_rounded_only`` layers that take the same thread count
    (1 where there is no run), none of the layers ``alone`` (by position)."""
    stop = start
    while stop < len(layers) and stop not in alone and _rounded_only(sim, layers[stop], sim.ir.node[stop]) and \
            _threads_of(layers[stop]) == _threads_of(layers[start]):
        stop += 1
    return max(stop - start, 1)


def _ordered_alone(sim, layers):
    """The positions of the layers that run on their own, outside any merged
    session, for the runtime-order product (``gemm_order_plan``) that their
    sessions would take: there it skips the zero products of a grouped
    convolution made dense, a third of the work or less for the same bits,
    and sums a depthwise one without the session's call.
    (Decided on the layers' weights before their fake quantisation: the
    plan itself is made from the session's weights.) The layer's output is
    then rounded to float16 by fake_fp16, which gives the merged session's
    Cast pair's bits for every value but a NaN's payload; the product gives
    no NaN (a value that is not finite sends the layer to its session)."""
    alone = set()
    for i, layer in enumerate(layers):
        node = sim.ir.node[i]
        if node.op_type == "Conv" and _rounded_only(sim, layer, node) and \
                _gemm_plan(layer, node, _threads_of(layer), sim.ir, taps=False) is not None:
            alone.add(i)
    return alone


class _AloneLayer:
    """A layer of ``_ordered_alone`` whose own session is made only when a
    call needs it: where the simulator's own sum (``_gemm_ordered``) gives
    no result (an input that is not finite or of another shape, a result
    whose sign of zero it does not follow, no plan) or a dump is asked for.
    The session takes the ``threads`` that the layer was chosen with, as the
    one made with the others would have, whatever the toolkit's thread
    count or the CPU mask is by then. Holds the layer's model, its constants
    fake-quantised, until then."""

    rounded_only = True

    def __init__(self, layer, ir, plan, threads):
        self.gemm_order = plan
        self._layer, self._ir, self._threads = layer, ir, threads
        self._session = None
        self._lock = threading.Lock()

    def _made(self):
        with self._lock:
            if self._session is None:
                self._session = Session(self._layer, self._ir, threads=self._threads)
                self._layer = None
        return self._session

    def get_inputs(self):
        return self._made().get_inputs()

    def get_outputs(self):
        return self._made().get_outputs()

    def run(self, feed):
        return self._made().run(feed)


# Operators whose one output holds only elements of their activation inputs
# (the first so many, or all), moved or repeated, a Relu's zero besides.
# MaxPool is not among them: a window that reads no element (all padding,
# or all NaN) gives the lowest float, which is no float16 value.
_COPYING = {"Relu": 1, "Concat": "all", "Reshape": 1, "Flatten": 1, "Squeeze": 1, "Unsqueeze": 1,
            "Identity": 1, "Transpose": 1}

# Operators that the runtime computes as they stand whatever node of the
# session gives them their input. It folds a Transpose into a MatMul or Gemm
# that reads it (its FusedMatMul sums a transposed operand in another order:
# other last bits than the layer's own MatMul) and a Relu into a Clip after
# it; the Cast pair after the copy keeps such nodes apart, as they are in
# the layers' own sessions.
_PLAIN_READERS = frozenset(_COPYING) | {"Conv", "MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool",
                                        "Add", "Sum"}


def _copies_halves(sim, node, halves, readers=None):
    """Whether the node of a merged run only copies float16 values
    (``_COPYING``): each activation input is a tensor that the run has
    rounded already (``halves``) or a layer output of a plain float16
    entry, which the simulator hands on rounded with fake_fp16 (a NaN
    among them sends the run's layers one by one). ``readers``: the
    operators of the run's nodes by each tensor that they read; each one
    that reads the node's output must be of ``_PLAIN_READERS``."""
    inputs = _COPYING.get(node.op_type)
    if inputs is None or len([n for n in node.output if n]) != 1:
        return False
    if readers is not None and any(not readers.get(n, set()) <= _PLAIN_READERS for n in node.output if n):
        return False
    names = [n for n in (node.input if inputs == "all" else node.input[:inputs]) if n]
    if not names:
        return False
    for name in names:
        if name in halves:
            continue
        par = sim.quant_tab.get(name)
        if name in sim.ir.inputs or name in sim.ir.consts or par is None or _skipped(name) or \
                par.get("dtype") != "float16" or any(k.startswith("qmode") for k in par):
            return False
    return True


# Operators of a merged run that the simulator computes as the runtime does,
# by their count of inputs: the sum of two float32 tensors of one shape is
# one single-precision addition per element (commutative, so in either
# order), a Relu is x < 0 ? +0 : x; a Reshape (its shape a constant) and a
# Transpose move the elements alone.
_ELEMENTWISE = {"Sum": 2, "Add": 2, "Relu": 1, "Reshape": 2, "Transpose": 1}


def _elementwise_run(sim, start, stop):
    """The steps of the merged run of layers ``start`` to ``stop`` where each
    of its nodes is of ``_ELEMENTWISE``, reads no constant (but a Reshape's
    shape) and, for a sum, two inputs of one declared shape: (operator,
    inputs, output, whether its output is rounded to float16, as
    ``_merged_model`` rounds it (no Cast pair after a copy of float16
    values), and a Reshape's declared output shape or a Transpose's
    permutation); else None."""
    halves, readers, steps = set(), {}, []
    nodes = sim.ir.node[start:stop]
    for node in nodes:
        for name in node.input:
            readers.setdefault(name, set()).add(node.op_type)
    for node in nodes:
        names = list(node.input)
        if _ELEMENTWISE.get(node.op_type) != len(names) or not all(names) or len(node.output) != 1 or \
                not node.output[0]:
            return None
        arg = None
        if node.op_type == "Reshape":
            arg = sim.ir.get_shape(node.output[0])
            if names[1] not in sim.ir.consts or not arg or not all(isinstance(d, int) and d > 0 for d in arg):
                return None
            names = names[:1]
        elif node.op_type == "Transpose":
            arg = sim.ir.get_attr(node, "perm", False)
            arg = None if arg is None else [int(d) for d in arg]
        if any(name in sim.ir.consts for name in names):
            return None
        if len(names) == 2:
            shape = sim.ir.get_shape(names[0])
            if not shape or shape != sim.ir.get_shape(names[1]):
                return None
        rounded = not _copies_halves(sim, node, halves, readers)
        halves.add(node.output[0])
        steps.append((node.op_type, names, node.output[0], rounded, arg))
    return _fused_steps(sim, steps, stop)


def _fused_steps(sim, steps, stop):
    """The steps of ``_elementwise_run`` with two chains each taken as one
    native pass where the tensors inside the chain are read by its next
    step alone (neither by a later layer nor as a graph output): a rounded
    sum and the Relu of it ("SumRelu": libvecmath.sum_relu), and a Relu and
    the channel shuffle of ``_shuffle_groups`` after it, back to the Relu
    input's declared N x C x H x W ("ReluShuffle", its argument (g, that
    shape): libvecmath.relu_shuffle), none of the four rounded. Their
    values are those of the steps in turn."""
    read_later = set(sim.ir.outputs)
    for node in sim.ir.node[stop:]:
        read_later.update(node.input)
        read_later.update(implicit_inputs(node))
    reads = {}
    for _, names, _, _, _ in steps:
        for name in names:
            reads[name] = reads.get(name, 0) + 1

    def inner(name):
        return name not in read_later and reads.get(name) == 1

    def chained(chain, ops):
        # Each step of the chain reads its predecessor's output alone.
        return [c[0] for c in chain] == ops and all(
            b[1] == [a[2]] and inner(a[2]) for a, b in zip(chain, chain[1:]))

    fused, k = [], 0
    while k < len(steps):
        op, names, out, rounded, arg = steps[k]
        pair, four = steps[k:k + 2], steps[k:k + 4]
        if op in ("Sum", "Add") and rounded and chained(pair, [op, "Relu"]) and not pair[1][3]:
            fused.append(("SumRelu", names, pair[1][2], False, None))
            k += 2
            continue
        shape = sim.ir.get_shape(names[0]) if op == "Relu" else None
        if shape and len(shape) == 4 and all(isinstance(d, int) and d > 0 for d in shape) and \
                chained(four, ["Relu", "Reshape", "Transpose", "Reshape"]) and not any(c[3] for c in four):
            groups = _shuffle_groups(shape, *(c[4] for c in four[1:]))
            if groups:
                fused.append(("ReluShuffle", names, four[3][2], False, (groups, shape)))
                k += 4
                continue
        fused.append(steps[k])
        k += 1
    return fused


def _shuffle_groups(shape, split, perm, back):
    """The groups g of a channel shuffle of an N x C x H x W tensor of the
    declared ``shape``: a Reshape to ``split`` (axes of N elements in all,
    then g and C/g, then axes of H x W), a Transpose ``perm`` of those two
    axes alone and a Reshape to ``back``, the same shape; else None."""
    n, c, h, w = shape
    if back != shape or perm is None or len(perm) != len(split):
        return None
    swapped = [a for a, p in enumerate(perm) if p != a]
    if len(swapped) != 2 or swapped[1] != swapped[0] + 1 or perm[swapped[0]] != swapped[1]:
        return None
    a = swapped[0]
    if int(np.prod(split[:a], dtype=np.int64)) != n or split[a] * split[a + 1] != c or \
            int(np.prod(split[a + 2:], dtype=np.int64)) != h * w:
        return None
    return split[a]


def _elementwise_values(steps, feature_map, nan_free=None):
    """The outputs of the steps of ``_elementwise_run`` from the tensors of
    ``feature_map``, each a float16 value in float32 where it is rounded
    (fake_fp16: the bits of the session's Cast pair, a NaN's payload aside,
    and the run's inputs hold no NaN); None where there are no steps or a
    tensor is no float32 array, a sum's inputs differ in shape, or a
    Reshape's or Transpose's input does not fit its shape or permutation.
    ``nan_free``: a set that takes the outputs of the fused steps
    (``_fused_steps``) that hold no NaN."""
    if steps is None:
        return None
    import libvecmath

    values = {}
    for op, names, out, rounded, arg in steps:
        xs = [values[name] if name in values else feature_map.get(name) for name in names]
        if any(not isinstance(x, np.ndarray) or x.dtype != np.float32 for x in xs):
            return None
        if op in ("SumRelu", "ReluShuffle"):
            if (xs[0].shape != xs[1].shape) if op == "SumRelu" else (list(xs[0].shape) != arg[1]):
                return None
            y, nan = libvecmath.sum_relu(*xs) if op == "SumRelu" else libvecmath.relu_shuffle(xs[0], arg[0])
            values[out] = y
            if not nan and nan_free is not None:
                nan_free.add(out)
            continue
        if op == "Reshape":
            if xs[0].size != int(np.prod(arg)):
                return None
            y = xs[0].reshape(arg)
        elif op == "Transpose":
            perm = list(range(xs[0].ndim))[::-1] if arg is None else arg
            if sorted(perm) != list(range(xs[0].ndim)):
                return None
            y = np.ascontiguousarray(xs[0].transpose(perm))
        elif len(xs) == 2:
            if xs[0].shape != xs[1].shape:
                return None
            y = np.add(xs[0], xs[1])
        else:
            y = libvecmath.relu(xs[0])
        values[out] = libvecmath.fake_fp16(np.ascontiguousarray(y)) if rounded else y
    return values


# Operators of _ELEMENTWISE whose output holds no NaN where their inputs
# hold none (a sum may meet infinities of both signs).
_NAN_FREE = frozenset(("Relu", "Reshape", "Transpose"))


def _elementwise_step(ops, names):
    """The step (``Simulator._unit_steps``) of a merged run whose nodes are
    the steps ``ops`` of ``_elementwise_run``, its session reading
    ``names``: where none of them holds a NaN (those known to hold none
    unchecked), the values of ``_elementwise_values``, as
    ``Simulator._run_merged`` gives them."""

    def step(feature_map, clean):
        for name in names:
            if name in clean:
                continue
            if name not in feature_map:
                return False
            v = np.asarray(feature_map[name])
            if v.dtype.kind == "f" and v.size and np.isnan(np.min(v)):
                return False
        nan_free = set()
        computed = _elementwise_values(ops, feature_map, nan_free)
        if computed is None:
            return False
        for name, value in computed.items():
            feature_map.setdefault(name, value)
        for op, inputs, out, _, _ in ops:
            if feature_map[out] is computed[out] and (
                    out in nan_free or op in _NAN_FREE and all(n in clean for n in inputs)):
                clean.add(out)
        return True

    return step


def _ordered_step(plan, node):
    """The step (``Simulator._unit_steps``) of a layer whose output only
    rounds to float16 (``_rounded_only``) and that ``plan``
    (``gemm_order_plan``) sums: ``_gemm_ordered`` rounded as it is formed,
    as ``Simulator._infer_by_sess`` gives it. Its values hold no NaN: the
    rounded product gives none where one is, the depthwise sum none where
    a value is not finite."""
    out = node.output[0]

    def step(feature_map, clean):
        if out in feature_map:
            return True
        y = _gemm_ordered(plan, node, feature_map, half=True)
        if y is None:
            return False
        feature_map[out] = y
        clean.add(out)
        return True

    return step


def _merged_model(sim, layers, start, stop):
    """One model of the layers ``start`` to ``stop`` (excluded), each node's
    output rounded to float16 as the simulator rounds it: converted to
    float16 and back (the same bits as fake_fp16 for every float32 but a
    NaN's payload). Their constants stay inputs of the model with their
    values as initializers, as in the layers' own models, so the runtime
    computes every node as their sessions do (but for constants of no
    elements, initializers only). Its outputs are the tensors
    that later layers read and the graph outputs.

    A node that only copies elements of inputs that are float16 values
    already (``_COPYING``), read in the run only by ``_PLAIN_READERS``,
    keeps its output as it is: the round trip gives such a value (and a NaN
    that came out of one) back bit for bit."""
    import onnx
    from onnx import helper

    halves = set()
    readers = {}
    for node in sim.ir.node[start:stop]:
        for name in node.input:
            readers.setdefault(name, set()).add(node.op_type)

    def rounded(graph, node, layer):
        if _copies_halves(sim, node, halves, readers):
            halves.update(n for n in node.output if n)
            return
        halves.update(n for n in node.output if n)
        for j, name in enumerate(node.output):
            if not name:
                continue
            raw, half = name + "/qelv_unrounded", name + "/qelv_half"
            node.output[j] = raw
            graph.node.add().CopyFrom(helper.make_node("Cast", [raw], [half], to=onnx.TensorProto.FLOAT16))
            graph.node.add().CopyFrom(helper.make_node("Cast", [half], [name], to=onnx.TensorProto.FLOAT))

    model, constants, produced = merged_layers(layers, start, stop, rounded)
    graph = model.graph
    graph.initializer.extend(constants)
    # A constant of no elements (a Resize's empty roi) is no input: fed, it
    # is a value the runtime's layout pass permutes at run time between
    # transposed layers, a Gather of nothing, and the run failed.
    empty = {t.name for t in constants if 0 in t.dims}
    if any(i.name in empty for i in graph.input):
        kept = [i for i in graph.input if i.name not in empty]
        del graph.input[:]
        graph.input.extend(kept)
    read_later = set(sim.ir.outputs)
    for node in sim.ir.node[stop:]:
        read_later.update(node.input)
        read_later.update(implicit_inputs(node))
    for name, vi in produced.items():
        if name in read_later:
            graph.output.add().CopyFrom(vi if vi is not None else helper.make_empty_tensor_value_info(name))
    return model


# ------------------------------------------------- ordered float products

# The runtime's single-precision matrix product sums each output over the
# inner dimension in blocks of this many (more where the other dimension is
# small, see _gemm_block), each block's fused multiply-adds in turn from 0,
# the blocks added to the output in turn; a convolution adds its bias last.
_GEMM_BLOCK = 128
# Outputs per image below which the runtime's convolution was not seen to
# take that product (a single pixel takes another kernel).
_GEMM_LEAST_PIXELS = 49


# Inputs per output above which the simulator's product over every input
# (gemm_order_dense, gemm_order_conv) is left to the session: past them,
# on one core, the runtime's own product was faster on planes of 49 to 196
# outputs (1.1-1.6x; the weights stop staying in the cache across the
# product's runs of positions), and at most even below.
_DENSE_MOST_INPUTS = 640


def _gemm_block(n, k):
    """The inner block of the runtime's product of an M x ``k`` and a ``k`` x
    ``n`` matrix: where n is below k, the block doubles while the other
    stride (128 at first) halves, down to 16, and stays at least twice n."""
    block, other = _GEMM_BLOCK, _GEMM_BLOCK
    if n < k:
        while other > 16 and other // 2 >= n:
            block, other = block * 2, other // 2
    return block


def gemm_order_plan(layer, node, session, ir):
    """What ``_gemm_ordered`` takes of the layer ``layer`` (graph node
    ``node``, run by ``session``): a pointwise float convolution of one
    group, stride 1 and no pads, run on one thread, at least
    ``_GEMM_LEAST_PIXELS`` outputs per image: where its weights are zero for
    at least half of each four output channels' inputs (a grouped
    convolution made dense, where skipping the zero products saves the
    work), the weights and the bias as the session holds them and the inner
    block; else the same with the weights packed for the product over every
    input (``dense_weights``); or a depthwise convolution of
    ``_depthwise_plan``. None for another layer."""
    threads = _session_threads(session)
    return None if threads is None else _gemm_plan(layer, node, threads, ir, dense=True)


def _session_threads(session):
    """The intra-op threads of the runtime session of ``session`` (a
    ``Session``), None where it has none."""
    runtime = getattr(session, "sess", None)
    return None if runtime is None else runtime.get_session_options().intra_op_num_threads


def _gemm_plan(layer, node, threads, ir, taps=True, dense=False):
    """``gemm_order_plan`` of a layer whose session takes ``threads``;
    without ``taps``, only whether there is one (a plan without its taps);
    without ``dense``, none for a layer whose weights are not mostly zero."""
    if node.op_type != "Conv" or len(layer.graph.node) != 1 or len(node.input) < 2:
        return None
    if ir.get_attr(node, "auto_pad", False) not in (None, "NOTSET"):
        return None
    if (ir.get_attr(node, "group", False) or 1) != 1:
        return _depthwise_plan(layer, node, ir)
    if threads != 1:
        return None
    w = _session_weights(layer, node)
    if w is None:
        return None
    shape = ir.get_shape(node.output[0])
    if w.dtype != np.float32 or w.ndim != 4 or not shape or len(shape) != 4 or \
            not all(isinstance(d, int) for d in shape) or shape[2] * shape[3] < _GEMM_LEAST_PIXELS or \
            w.shape[0] < 2:
        # One output channel takes the runtime's matrix-vector product,
        # which sums in another order.
        return None
    window = _window(node, ir, w.shape[2:])
    if window is None:
        return None
    # (A 1 x 1 kernel's dilations move no tap.)
    pointwise = window[:3] == ([1, 1], [1, 1], [0] * 4)
    channels = w.shape[1]
    w = np.ascontiguousarray(w.reshape(w.shape[0], -1))
    quads = np.pad(w != 0, ((0, -w.shape[0] % 4), (0, 0))).reshape(-1, 4, w.shape[1]).any(axis=1)
    sparse = pointwise and 2 * np.count_nonzero(quads) <= quads.size
    if not (sparse or dense and w.shape[1] <= _DENSE_MOST_INPUTS):
        return None
    b = _session_bias(layer, node, w.shape[0])
    if b is False or not (np.isfinite(w).all() and (b is None or np.isfinite(b).all())):
        return None
    if not taps:
        return {}
    block = _gemm_block(shape[2] * shape[3], w.shape[1])
    if not sparse:
        # Every product taken, as the runtime takes them (the expansion's
        # zeros too): its bits, the signs of zero sums included.
        return {"packed": dense_weights(w), "block": block, "depth": channels, "bias": b, "shape": shape,
                "unbiased": slice(0), "window": None if pointwise else window}
    taps, ends = quad_taps(w, block)
    # The channels whose sums reach the output as they stand: no bias, or a
    # bias of -0 (one of +0 turns a sum of -0 into +0).
    unbiased = slice(None) if b is None else np.flatnonzero((b == 0) & np.signbit(b))
    return {"taps": taps, "ends": ends, "depth": w.shape[1], "bias": b, "shape": shape, "unbiased": unbiased}


def _window(node, ir, kernel):
    """(kernel, strides, pads, dilations) of the two-dimensional Conv
    ``node`` whose weights' kernel is ``kernel``; None where it is another
    convolution. On one thread the runtime sums such a layer as the matrix
    product of its weights and its inputs expanded (channel, kernel row,
    kernel column; zeros outside the image), in the order of its pointwise
    layers (``_gemm_block``)."""
    kernel = [int(d) for d in kernel]
    attrs = [list(ir.get_attr(node, name, False) or default)
             for name, default in (("kernel_shape", kernel), ("strides", [1, 1]), ("pads", [0] * 4),
                                   ("dilations", [1, 1]))]
    if len(kernel) != 2 or attrs[0] != kernel or [len(a) for a in attrs[1:]] != [2, 4, 2] or \
            min(attrs[1] + attrs[3]) < 1 or min(attrs[2]) < 0:
        return None
    return kernel, attrs[1], attrs[2], attrs[3]


def _session_weights(layer, node):
    """The weights of the Conv ``node`` of the layer model ``layer`` as its
    session holds them; None where they or the bias are not both a graph
    input and an initializer, as the layer models hold them: constant to
    the runtime, they take its layout-transformed convolution, which sums
    in another order."""
    from onnx import numpy_helper

    inits = {t.name: t for t in layer.graph.initializer}
    inputs = {vi.name for vi in layer.graph.input}
    if any(name and (name not in inits or name not in inputs) for name in node.input[1:3]):
        return None
    return numpy_helper.to_array(inits[node.input[1]])


def _session_bias(layer, node, channels):
    """The float32 bias (``channels`` values, contiguous) of the Conv
    ``node`` that ``_session_weights`` took the weights of, None where it
    has none, False where it is of another type or size."""
    from onnx import numpy_helper

    if len(node.input) < 3 or not node.input[2]:
        return None
    b = numpy_helper.to_array(next(t for t in layer.graph.initializer if t.name == node.input[2]))
    if b.dtype != np.float32 or b.size != channels:
        return False
    return np.ascontiguousarray(b.ravel())


def _depthwise_plan(layer, node, ir):
    """The plan of libvecmath.depthwise3x3 for the Conv ``node`` of the layer
    ``layer``: one channel a group, 3 x 3 taps, pads of 1, stride 1 or 2
    both ways, dilation 1, float32 finite weights held as the session holds
    them (``_session_weights``), a declared 4-d output; else None. Its
    session sums in that order on any thread count."""
    w = _session_weights(layer, node)
    shape = ir.get_shape(node.output[0])
    if w is None or w.dtype != np.float32 or w.ndim != 4 or w.shape[1:] != (1, 3, 3) or \
            (ir.get_attr(node, "group", False) or 1) != w.shape[0] or not shape or len(shape) != 4 or \
            not all(isinstance(d, int) for d in shape) or shape[1] != w.shape[0]:
        return None
    strides = list(ir.get_attr(node, "strides", False) or [1, 1])
    if list(ir.get_attr(node, "kernel_shape", False) or [3, 3]) != [3, 3] or \
            list(ir.get_attr(node, "pads", False) or [0] * 4) != [1] * 4 or \
            list(ir.get_attr(node, "dilations", False) or [1, 1]) != [1, 1] or \
            len(strides) != 2 or strides[0] != strides[1] or strides[0] not in (1, 2):
        return None
    b = _session_bias(layer, node, w.shape[0])
    if b is False or not (np.isfinite(w).all() and (b is None or np.isfinite(b).all())):
        return None
    return {"depthwise": np.ascontiguousarray(w), "bias": b, "stride": strides[0], "shape": shape}


def quad_taps(w, block):
    """The taps of libvecmath.gemm_order_pointwise for the weights ``w``
    (output x input channels) in blocks of ``block`` inputs: four output
    channels at a time, the inputs where any of their weights is not zero
    (the input, then the four weights, 0 past the last channel), and where
    each four's taps start and each of their blocks ends."""
    m, c = w.shape
    quads, blocks = -(-m // 4), -(-c // block)
    wq = np.zeros((quads * 4, c), np.float32)
    wq[:m] = w
    wq = wq.reshape(quads, 4, c)
    used = (wq != 0).any(axis=1)
    # The taps four channels at a time, each four's inputs in order.
    g, ks = np.nonzero(used)
    taps = np.empty((ks.size, 5), np.float32)
    taps[:, 0] = ks
    taps[:, 1:] = wq[g, :, ks]
    # Where each four's taps start, and how many of its inputs lie below
    # each block's end.
    counts = np.cumsum(used, axis=1)
    ends = np.zeros((quads, blocks + 1), np.int64)
    ends[1:, 0] = np.cumsum(counts[:-1, -1])
    ends[:, 1:] = ends[:, :1] + counts[:, np.minimum(np.arange(1, blocks + 1) * block, c) - 1]
    return taps, ends


def dense_weights(w):
    """The weights ``w`` (output x input channels) as
    libvecmath.gemm_order_dense takes them: eight output channels at a
    time, each input's eight weights side by side (0 past the last
    channel)."""
    m, c = w.shape
    packed = np.zeros((-(-m // 8) * 8, c), np.float32)
    packed[:m] = w
    return np.ascontiguousarray(packed.reshape(-1, 8, c).transpose(0, 2, 1))


def _gemm_ordered(plan, node, feature_map, half=False):
    """The output of the layer of ``plan`` (``gemm_order_plan``) summed as
    the runtime's matrix product sums it, the zero products left out (each
    adds a zero to a sum that is never -0) but for a dense layer's; None
    where there is no plan,
    the input is not a float32 array of the layer's shape, or a value is not
    finite. ``half``: rounded to float16 as fake_fp16 rounds it (a value
    that rounds to -0 then counts as a sum of -0: the caller takes the
    unrounded road, which gives the same bits)."""
    if plan is None or node.input[0] not in feature_map:
        return None
    x = feature_map[node.input[0]]
    shape = plan["shape"]
    if "depthwise" in plan:
        return _depthwise_ordered(plan, x, half=half)
    if not isinstance(x, np.ndarray) or x.dtype != np.float32 or x.ndim != 4 or x.shape[1] != plan["depth"]:
        return None
    import libvecmath

    window = plan.get("window")
    if window is not None:
        kernel, strides, pads, dilations = window
        out = [(x.shape[2 + d] + pads[d] + pads[d + 2] - dilations[d] * (kernel[d] - 1) - 1) // strides[d] + 1
               for d in range(2)]
        if [x.shape[0], shape[1], *out] != shape:
            return None
        y = libvecmath.gemm_order_conv(x, plan["packed"], shape[1], plan["block"], plan["bias"], *window)
        return libvecmath.fake_fp16(y) if half and y is not None else y
    if [x.shape[0], shape[1], *x.shape[2:]] != shape:
        return None
    if "packed" in plan:
        y = libvecmath.gemm_order_dense(x, plan["packed"], shape[1], plan["block"], plan["bias"])
        return libvecmath.fake_fp16(y) if half and y is not None else y
    y = libvecmath.gemm_order_pointwise(x, plan["taps"], plan["ends"], shape[1], plan["bias"], True, half)
    # A sum is -0 only where products underflow to zero. A zero product left
    # out then keeps a sum of -0 that the runtime's would have turned into +0
    # (never the other way round: adding a zero to +0 gives +0), so a -0
    # that reaches the output takes the session; every other output is the
    # runtime's.
    unbiased = None if y is None else y[:, plan["unbiased"]]
    if unbiased is not None and unbiased.size and (unbiased.view(np.uint32) == 0x80000000).any():
        return None
    return y


def _depthwise_ordered(plan, x, req=None, half=False):
    """The output of the depthwise layer of ``plan`` (``_depthwise_plan``)
    for the input ``x`` as its session sums it (``half``: rounded to
    float16 as fake_fp16 rounds it), or with ``req``
    (``conv_requantisation``) as ``fake_requantised`` stores that; None
    where ``x`` is not a float32 array of the declared channels and output
    shape, or libvecmath.depthwise3x3 gives none (a value not finite, a
    result of zero where the sum is not requantised: only its sign may
    differ from the session's, which the codes do not keep)."""
    shape, s = plan["shape"], plan["stride"]
    if not isinstance(x, np.ndarray) or x.dtype != np.float32 or x.ndim != 4 or x.shape[1] != shape[1] or \
            [x.shape[0], shape[1], (x.shape[2] - 1) // s + 1, (x.shape[3] - 1) // s + 1] != shape:
        return None
    import libvecmath

    if req is None:
        return libvecmath.depthwise3x3(x, plan["depthwise"], plan["bias"], s, None, half)
    factor = None if req["m"] is None else req["m"] * 2.0 ** (req["e"] - channel_factor_bits())
    if np.size(req["step"]) != shape[1] or (factor is not None and np.size(factor) != shape[1]) or \
            req.get("parts"):
        return None
    fixed = req["fixed"]
    return libvecmath.depthwise3x3(x, plan["depthwise"], plan["bias"], s, (
        req["step"], factor, None if fixed is None else fixed[0] / 2.0 ** fixed[1], req["zero_point"],
        *req["range"], req["scale"]))


def _relu_input(node, feature_map):
    """The input of the layer ``node`` where it is a Relu of a float32
    array; else None."""
    if node is None or node.op_type != "Relu" or len(node.input) != 1 or node.input[0] not in feature_map:
        return None
    x = feature_map[node.input[0]]
    return x if isinstance(x, np.ndarray) and x.dtype == np.float32 else None


def _relu(node, feature_map):
    """The output of the layer ``node`` where it is a Relu of a float32
    array, as the runtime's Relu gives it: 0 where the input is below 0,
    else the input (-0 and NaN as they stand); None for another layer."""
    x = _relu_input(node, feature_map)
    if x is None:
        return None
    import libvecmath

    return libvecmath.relu(x)


# ------------------------------------------------- compiled requantisation

# Activations that the compiled model computes on int8 through the NPU's
# look-up table (its interpolation and fixed-point scaling), where the
# layer session computes the exact function.
_LOOKED_UP_OPS = ("cxGelu", "Sigmoid", "Tanh", "Softplus", "cxMish", "cxSwish", "Elu", "HardSigmoid", "HardSwish",
                  "cxHardSwish")
# Those of them that it also computes on int16 codes through the table, read
# from the compiler's table kernels (libqelvc.int16_activation_table_ops).
_INT16_LOOKED_UP_OPS = []


def _int16_looked_up_ops():
    if not _INT16_LOOKED_UP_OPS:
        from qelv.api.qelv_platform import import_packaged_compiler

        _INT16_LOOKED_UP_OPS.extend(import_packaged_compiler().int16_activation_table_ops())
    return _INT16_LOOKED_UP_OPS
# The parameters of a looked-up activation that its table takes, with their
# ONNX defaults.
_TABLE_PARAMS = {"Elu": (("alpha", 1.0),), "HardSigmoid": (("alpha", 0.2), ("beta", 0.5))}



# Float constants that the compiled model reads in single precision whatever
# their table entry, by operator and input position: the host's layer
# normalisation takes its scale and bias as floats.
_SINGLE_PRECISION_CONSTS = {"cxLayerNorm": (1, 2)}
_RECURRENT_LAYERS = ("GRU", "cxGRU", "LSTM", "cxLSTM")


def _read_in_single_precision(node, name, par):
    positions = _SINGLE_PRECISION_CONSTS.get(node.op_type, ())
    return par.get("dtype") == "float16" and any(
        k < len(node.input) and node.input[k] == name for k in positions)


def _stored_entry(par):
    """The entry ``par`` without its int32 passing (``qmode``): the grid
    on which the layer's result is stored where nothing fuses it."""
    return {k: v for k, v in par.items() if not k.startswith("qmode")}


def _per_tensor_int16(par):
    return par.get("dtype") == "int16" and "qmode_dtype" not in par and \
        len(np.ravel(par.get("scale", []))) == 1 and len(np.ravel(par.get("zero_point", []))) == 1


def _per_tensor_int8(par):
    return par.get("dtype") == "int8" and "qmode_dtype" not in par and \
        len(np.ravel(par.get("scale", []))) == 1 and len(np.ravel(par.get("zero_point", []))) == 1


# Operators whose integer results the compiled model computes in float and
# stores truncated toward zero, where every other integer result is rounded
# to the nearest step: by operator, the integer types each one stores so,
# how it scales the float result to the integer grid ("reciprocal": x (1 /
# scale) + zero point; "quotient": / scale + zero point), where a NaN goes
# ("top" or "bottom" of the range) and where it truncates ("any": the host's
# kernels and the NPU alike; "cpu": the host's kernels, for operators that
# some NPUs compute themselves). The compiled model's kernels requantise by
# this table; it is read from them (libqelvc.truncated_results).
_TRUNCATING = {}


def _truncating_ops():
    """The table of the truncated results (``_TRUNCATING``), read once."""
    if not _TRUNCATING:
        from qelv.api.qelv_platform import import_packaged_compiler

        _TRUNCATING.update({op: (tuple(types), scaling, nan, where) for op, (types, scaling, nan, where) in
                            import_packaged_compiler().truncated_results().items()})
    return _TRUNCATING


_TRUNCATED_RANGE = {"int8": (-128, 127), "int16": (-32768, 32767)}

# The averages that the compiled model computes on integer codes, by
# operator; a ReduceMean over the height or the width reaches it as an
# AveragePool (rewrites_conv).
_INTEGER_AVERAGES = ("AveragePool", "GlobalAveragePool")


class _OwnArithmetic(frozenset):
    """A set of operators that also holds those of the truncated results
    (``_truncating_ops``), read when it is first asked."""

    def __contains__(self, op):
        return frozenset.__contains__(self, op) or op in _truncating_ops()


# The operators whose outputs _fake_output may compute by the compiled
# model's own arithmetic before a requantisation or rounding: its input
# conversions, integer Add, Sub, Mul and averages, float16 layer
# normalisation and Softmax, look-up tables and truncated results (each of
# those steps takes no other).
_OWN_ARITHMETIC = _OwnArithmetic({"cxDataConvert", "Add", "Sub", "Mul", "cxLayerNorm", "Softmax",
                                   *_LOOKED_UP_OPS, *_INTEGER_AVERAGES})


def truncated_output(ir, node, par, cpu_nodes=None):
    """How the compiled model stores ``node``'s output of entry ``par``
    truncated toward zero: its (scaling, NaN side) pair of the truncated
    results (``_truncating_ops``), or None where it rounds it to the nearest
    step. ``cpu_nodes``: the names of the nodes that the compiled model
    leaves to the CPU, None where that is not known (the host's kernels are
    taken; a dictionary also gives the type of the CPU's operator). A
    MatMul with a constant operand truncates where the CPU keeps it as a
    MatMul (a constant first operand, or one of a batch axis), not where it
    runs as a convolution (nor where that is not known)."""
    form = _truncating_ops().get(node.op_type)
    if form is None or par.get("dtype") not in form[0] or "qmode_dtype" in par:
        return None
    if form[3] == "cpu" and cpu_nodes is not None and node.name not in cpu_nodes:
        return None
    if node.op_type == "MatMul" and any(name in ir.consts for name in node.input) and \
            (cpu_nodes is None or node.name not in cpu_nodes or
             (isinstance(cpu_nodes, dict) and cpu_nodes[node.name] != "MatMul")):
        return None
    if len(np.ravel(par.get("scale", []))) != 1 or len(np.ravel(par.get("zero_point", []))) != 1:
        return None
    return form[1:3]


def fake_int8_lrn(node, feature_map, quant_tab, par, cpu_nodes=None):
    """The output (int8 entry ``par``, one scale) of the LRN ``node`` of an
    int8 input, read back: the codes of the compiled model's CPU kernel
    (``libqelvc.int8_lrn``), which scales the power by the input's code,
    then by the ratio of the two scales, and truncates; None for another
    layer, one that the NPU computes (not among ``cpu_nodes``, where
    known) or an input not at hand in four dimensions."""
    if node.op_type != "LRN" or not node.input or node.input[0] not in feature_map or \
            (cpu_nodes is not None and node.name not in cpu_nodes):
        return None
    x_par = quant_tab.get(node.input[0]) or {}
    if par.get("dtype") != "int8" or x_par.get("dtype") != "int8" or not _per_tensor(par) or \
            not _per_tensor(x_par):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    if x.ndim != 4:
        return None
    from qelv.api.qelv_platform import import_packaged_compiler

    (sx, zx), (sy, zy) = [(np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0]))
                          for p in (x_par, par)]
    size = int(_attribute(node, "size", 0))
    if size < 1:
        return None
    codes = _codes(x, sx, zx).astype(np.int8)
    y = import_packaged_compiler().int8_lrn(codes, float(sx), zx, float(sy), zy, size,
                                            float(np.float32(_attribute(node, "alpha", 1e-4))),
                                            float(np.float32(_attribute(node, "beta", 0.75))),
                                            float(np.float32(_attribute(node, "bias", 1.0))))
    return ((np.asarray(y, dtype=np.float32) - np.float32(zy)) * sy).astype(np.float32)


def fake_int8_instance_norm(node, feature_map, ir, quant_tab, par):
    """The output (int8 entry ``par``, one scale) of the
    InstanceNormalization ``node`` of an int8 input, read back: the codes
    of the compiled model's CPU kernel (``libqelvc.int8_instance_norm``),
    which normalises the dequantised codes in single precision and stores
    the result as its entry among the truncated results says; None for
    another layer, an input not at hand or a scale or bias that is not a
    constant of one value a channel."""
    if node.op_type != "InstanceNormalization" or not node.input or node.input[0] not in feature_map:
        return None
    x_par = quant_tab.get(node.input[0]) or {}
    if not (_per_tensor_int8(par) and _per_tensor_int8(x_par)):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    if x.ndim < 2:
        return None
    operands = []
    for name in list(node.input[1:3]) + [""] * (3 - len(node.input)):
        if not name:
            operands.append([])
            continue
        if name not in ir.consts:
            return None
        v = np.ravel(np.asarray(ir.get_const(name), dtype=np.float32))
        if v.size not in (0, x.shape[1]):
            return None
        operands.append([float(e) for e in v])
    from qelv.api.qelv_platform import import_packaged_compiler

    (sx, zx), (sy, zy) = [(np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0]))
                          for p in (x_par, par)]
    codes = _codes(x, sx, zx).astype(np.int8)
    y = import_packaged_compiler().int8_instance_norm(codes, float(sx), zx, float(sy), zy, operands[0], operands[1],
                                                      float(np.float32(_attribute(node, "epsilon", 1e-5))))
    return ((np.asarray(y, dtype=np.float32) - np.float32(zy)) * sy).astype(np.float32)


def fake_integer_batch_norm(node, feature_map, ir, quant_tab, par):
    """The output (int8 or int16 entry ``par``, one scale) of the
    BatchNormalization ``node`` of an input of the same width, read back:
    the codes of the compiled model's kernel (``libqelvc.int8_batch_norm``,
    ``int16_batch_norm``: bias + scale x code requantised, the NPU's stage
    and T3's CPU kernel alike), its constants folded and quantised as the
    compiler stores them; None for another layer, or constants not of one
    value a channel."""
    if node.op_type != "BatchNormalization" or len(node.input) < 5 or node.input[0] not in feature_map:
        return None
    x_par = quant_tab.get(node.input[0]) or {}
    wide = _per_tensor_int16(par) and _per_tensor_int16(x_par)
    if not wide and not (_per_tensor_int8(par) and _per_tensor_int8(x_par)):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    if x.ndim < 2:
        return None
    if any(n not in ir.consts for n in node.input[1:5]):
        return None
    consts = [np.ravel(np.asarray(ir.get_const(n), dtype=np.float32)) for n in node.input[1:5]]
    if any(c.size != x.shape[1] for c in consts):
        return None
    from qelv.api.qelv_platform import import_packaged_compiler

    (sx, zx), (sy, zy) = [(np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0]))
                          for p in (x_par, par)]
    lib = import_packaged_compiler()
    if wide:
        codes, kernel = _codes(x, sx, zx, -32768, 32767).astype(np.int16), lib.int16_batch_norm
    else:
        codes, kernel = _codes(x, sx, zx).astype(np.int8), lib.int8_batch_norm
    y = kernel(codes, float(sx), zx, float(sy), zy, *[c.tolist() for c in consts],
               eps=float(np.float32(_attribute(node, "epsilon", 1e-5))))
    return ((np.asarray(y, dtype=np.float32) - np.float32(zy)) * sy).astype(np.float32)


def _ordered_matmul(node, feature_map, result):
    """The product of the MatMul ``node``'s two activations as the compiled
    model sums it, in single precision over the inner dimension in
    ascending order (``result``, the layer's own, where an operand is not
    an array of at least two dimensions in ``feature_map``)."""
    if any(n not in feature_map for n in node.input[:2]):
        return result
    a, b = (np.asarray(feature_map[n], dtype=np.float32) for n in node.input[:2])
    if a.ndim < 2 or b.ndim < 2 or a.shape[-1] != b.shape[-2]:
        return result
    import libvecmath

    batch = np.broadcast_shapes(a.shape[:-2], b.shape[:-2])
    (m, k), n = a.shape[-2:], b.shape[-1]
    # libvecmath.ordered_matmul: the sums of the loop y += a[..., :, t:t + 1]
    # * b[..., t:t + 1, :] over a zero y, bit for bit.
    y = libvecmath.ordered_matmul(np.broadcast_to(a, batch + (m, k)).reshape(-1, m, k),
                                  np.broadcast_to(b, batch + (k, n)).reshape(-1, k, n)).reshape(batch + (m, n))
    return y.reshape(np.shape(result)) if y.size == np.size(result) else result


def fake_truncated(tensor, par, form=("reciprocal", "bottom")):
    """``tensor`` stored as the compiled model stores a truncated result and
    read back. ``form`` (``truncated_output``) gives the scaling to the
    grid in single precision, v = tensor x (1 / scale) + zero point or
    v = tensor / scale + zero point, and the side of a NaN: the top of the
    range above it, v truncated toward zero above the bottom, the bottom at
    and below it, a NaN at the top or at the bottom."""
    scaling, nan_side = form
    import libvecmath

    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    scale = np.float32(np.ravel(par["scale"])[0])
    zp = np.float32(np.ravel(par["zero_point"])[0])
    # In one pass, bit for bit: v = (t / scale or t x (np.float32(1.0) /
    # scale)) + zp, q = np.where(v > hi, hi, np.where(v > lo, np.trunc(v),
    # lo)) (a NaN at hi where nan_side is "top"), (q - zp) x scale.
    return libvecmath.fake_grid(tensor, scale, zp, lo, hi, True, quotient=scaling == "quotient",
                                nan_top=nan_side == "top")


# Operators whose one output holds their first input's elements in order,
# only its declared shape differing.
_RESHAPING_OPS = ("Reshape", "Flatten", "Squeeze", "Unsqueeze", "Identity")


def _moved(node, feature_map, ir, plans=None):
    """The output of the layer ``node`` that only moves its input's
    elements (``_RESHAPING_OPS``, Transpose), formed here as the layer's
    session forms it (the same elements, a new array); None for another
    layer, an input not at hand or an output shape not fixed. ``plans``: a
    dictionary that keeps each layer's ``_move_plan`` by input shape."""
    if node is None or len(node.output) != 1 or not node.input or node.input[0] not in feature_map:
        return None
    x = feature_map[node.input[0]]
    if not isinstance(x, np.ndarray):
        return None
    key = (node.output[0], x.shape)
    if plans is not None and key in plans:
        plan = plans[key]
    else:
        plan = _move_plan(node, x.shape, ir)
        if plans is not None:
            plans[key] = plan
    if plan is None:
        return None
    if node.op_type == "Transpose":
        return np.array(np.transpose(x, plan), order="C")
    return np.array(x).reshape(plan)


def _concatenated(node, feature_map, ir):
    """The output of the layer ``node`` where it is a Concat of float32
    arrays, formed as the runtime's Concat forms it (every input's elements
    copied, in input order along the axis, into a new array) where that
    gives the declared shape; None for another layer or an input not at
    hand."""
    if node is None or node.op_type != "Concat" or len(node.output) != 1 or not node.input:
        return None
    xs = [feature_map.get(name) for name in node.input]
    if any(not isinstance(x, np.ndarray) or x.dtype != np.float32 for x in xs):
        return None
    ndim = xs[0].ndim
    axis = _attribute(node, "axis", None)
    if axis is None or not -ndim <= axis < ndim:
        return None
    axis %= ndim
    rest = xs[0].shape[:axis] + xs[0].shape[axis + 1:]
    if any(x.ndim != ndim or x.shape[:axis] + x.shape[axis + 1:] != rest for x in xs):
        return None
    y = np.concatenate(xs, axis=axis)
    return y if list(y.shape) == ir.get_shape(node.output[0]) else None


def _codes_copied(a, b):
    """Whether the compiled model copies the codes of entry ``a`` into a
    tensor of entry ``b`` as they are (each one scale and zero point): the
    same zero point and scales less than 1e-4 of the larger apart."""
    (sa, za), (sb, zb) = [(float(np.float32(np.ravel(p["scale"])[0])), int(np.ravel(p["zero_point"])[0]))
                          for p in (a, b)]
    return za == zb and abs(sa - sb) < 1e-4 * max(abs(sa), abs(sb))


def _requantised_inputs(node, quant_tab, par):
    """The data inputs of the layer ``node`` that only moves codes (Concat,
    ``_RESHAPING_OPS``, Transpose; int8 or int16, one scale each, the
    output's type) whose codes the compiled model rewrites on the grid of
    its output's entry ``par``; empty for any other layer."""
    if node.op_type not in ("Concat", "Transpose") + _RESHAPING_OPS or len(node.output) != 1 or \
            par.get("dtype") not in ("int8", "int16") or not _per_tensor(par) or not np.ravel(par["scale"])[0]:
        return []
    names = list(node.input) if node.op_type == "Concat" else node.input[:1]
    pars = [quant_tab.get(n) for n in names]
    if any(p is None or p.get("dtype") != par["dtype"] or not _per_tensor(p) for p in pars):
        return []
    return [n for n, p in zip(names, pars) if not _codes_copied(p, par)]


def requantised_move(node, feature_map, ir, quant_tab, par, plans=None):
    """The output (entry ``par``) of the layer ``node`` that moves codes,
    some of its inputs on another grid than ``par``'s, as the compiled
    model forms it: each code of such an input rewritten through the
    fixed-point form of the ratio of the scales (``_fixed_multiply_add``,
    saturated), then moved; None where no input is rewritten or the layer
    is not formed here."""
    rewritten = _requantised_inputs(node, quant_tab, par)
    names = list(node.input) if node.op_type == "Concat" else node.input[:1]
    # A constant operand (a Concat's) is read from the graph's constants.
    if not rewritten or any(n not in feature_map and n not in ir.consts for n in names):
        return None
    so, zo = np.float32(np.ravel(par["scale"])[0]), int(np.ravel(par["zero_point"])[0])
    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    inputs = dict(feature_map)
    for n in names:
        p = quant_tab[n]
        sa, za = np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0])
        value = feature_map[n] if n in feature_map else np.asarray(ir.get_const(n), dtype=np.float32)
        q = _codes(value, sa, za, lo, hi)
        if n in rewritten:
            q = np.clip(_fixed_multiply_add(q - za, zo, np.float32(sa / so)), lo, hi)
        inputs[n] = ((q.astype(np.float32) - np.float32(zo)) * so).astype(np.float32)
    if node.op_type == "Concat":
        return _concatenated(node, inputs, ir)
    return _moved(node, inputs, ir, plans)


def requantised_split(node, k, feature_map, ir, quant_tab, par):
    """Output ``k`` (entry ``par``) of the Split ``node`` whose input lies on
    another grid than ``par``'s, as the compiled model forms it: each code
    of the input rewritten through the fixed-point form of the ratio of the
    scales (``_fixed_multiply_add``, saturated), then its part taken; None
    where the codes are copied as they are, the types or grids are not one
    scale each, or the parts are not known."""
    if node.op_type != "Split" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") not in ("int8", "int16") or not _per_tensor(par) or not np.ravel(par["scale"])[0]:
        return None
    p = quant_tab.get(node.input[0])
    if p is None or p.get("dtype") != par["dtype"] or not _per_tensor(p) or _codes_copied(p, par):
        return None
    x = feature_map[node.input[0]]
    if not isinstance(x, np.ndarray) or x.ndim == 0:
        return None
    axis = int(_attribute(node, "axis", 0))
    axis += x.ndim if axis < 0 else 0
    if not 0 <= axis < x.ndim:
        return None
    parts = next((list(a.ints) for a in node.attribute if a.name == "split"), None)
    if parts is None and len(node.input) > 1 and node.input[1]:
        if node.input[1] not in ir.consts:
            return None
        parts = [int(v) for v in np.ravel(ir.get_const(node.input[1]))]
    if parts is None:
        if x.shape[axis] % len(node.output):
            return None
        parts = [x.shape[axis] // len(node.output)] * len(node.output)
    if len(parts) != len(node.output) or sum(parts) > x.shape[axis] or min(parts) < 0:
        return None
    so, zo = np.float32(np.ravel(par["scale"])[0]), int(np.ravel(par["zero_point"])[0])
    sa, za = np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0])
    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    start = sum(parts[:k])
    part = np.take(np.asarray(x, np.float32), np.arange(start, start + parts[k]), axis=axis)
    q = np.clip(_fixed_multiply_add(_codes(part, sa, za, lo, hi) - za, zo, np.float32(sa / so)), lo, hi)
    return ((q.astype(np.float32) - np.float32(zo)) * so).astype(np.float32)


def _summed(node, feature_map):
    """The output of the layer ``node`` where it is a Sum or an Add of two
    float32 arrays of one shape, as the runtime adds them: one
    single-precision addition per element, commutative but for the payload
    of a NaN met by a NaN; None for another layer, inputs not at hand or of
    other shapes, or a NaN among the results (the session then gives its
    own)."""
    if node is None or node.op_type not in ("Sum", "Add") or len(node.input) != 2 or len(node.output) != 1:
        return None
    a, b = feature_map.get(node.input[0]), feature_map.get(node.input[1])
    if not isinstance(a, np.ndarray) or not isinstance(b, np.ndarray) or a.dtype != np.float32 or \
            b.dtype != np.float32 or a.shape != b.shape:
        return None
    # (An array also of no dimensions, as the session gives it: NumPy's
    # sum of two is a scalar, which no later session takes.)
    y = np.asarray(np.add(a, b))
    return None if y.size and np.isnan(np.min(y)) else y


def _move_plan(node, shape_in, ir):
    """What ``_moved`` does with an input of the shape ``shape_in``: the
    permutation of a Transpose, the output shape of a layer of
    ``_RESHAPING_OPS``; None where it leaves the layer to its session."""
    ndim = len(shape_in)
    size = int(np.prod(shape_in, dtype=np.int64))
    if node.op_type == "Transpose":
        perm = [list(a.ints) for a in node.attribute if a.name == "perm"]
        perm = perm[0] if perm else list(range(ndim))[::-1]
        return perm if sorted(perm) == list(range(ndim)) else None
    if node.op_type not in _RESHAPING_OPS:
        return None
    shape = ir.get_shape(node.output[0])
    if shape is None or not all(isinstance(d, int) and d >= 0 for d in shape) or \
            int(np.prod(shape, dtype=np.int64)) != size:
        return None
    if node.op_type == "Reshape":
        # The shape that the operator's own rule gives must be the declared one.
        target = ir.get_const(node.input[1]) if len(node.input) > 1 else None
        if target is None:
            return None
        target = [int(d) for d in np.ravel(target)]
        if not _attribute(node, "allowzero", 0):
            target = [shape_in[i] if d == 0 and i < ndim else d for i, d in enumerate(target)]
        if -1 in target and target.count(-1) == 1:
            known = int(np.prod([d for d in target if d != -1], dtype=np.int64))
            target[target.index(-1)] = size // known if known else -1
        if target != shape:
            return None
    return shape


# The layers whose one output _infer_by_sess forms itself where it can, by
# operator: the function (node, feature map, graph IR) that does.
_FORMED = {**{op: _moved for op in _RESHAPING_OPS + ("Transpose",)},
           "Relu": lambda node, feature_map, ir: _relu(node, feature_map), "Concat": _concatenated,
           "Sum": lambda node, feature_map, ir: _summed(node, feature_map),
           "Add": lambda node, feature_map, ir: _summed(node, feature_map)}

# Operators that the compiled model runs as an integer convolution (a Gemm as
# one of 1 x 1), their outputs channel by channel along axis 1.
_CONVOLUTIONS = ("Conv", "Gemm")
# Activations that the compiled model computes inside a convolution, as
# the saturation of its requantisation.
_FUSED_ACTIVATIONS = ("Relu",)
# Those that the compiled model runs inside an int16 convolution's pass.
_INT16_FUSED_ACTIVATIONS = ("Relu", "Clip", "LeakyRelu")
# Those that it runs inside an int8 convolution's pass on the convolution's
# values, before the output's rounding.
_INT8_SLOPED_ACTIVATIONS = ("LeakyRelu", "PRelu")


def _entry_scales(par):
    return np.ravel(np.asarray(par.get("scale", []), dtype=np.float32)), \
        np.ravel(np.asarray(par.get("zero_point", []), dtype=np.int64))


def _fixed16(factor):
    """The NPU's fixed-point form (16-bit mantissa, shift) of the
    single-precision ``factor``, None for 0 or NaN, as the compiled model
    takes it (``libqelvc.fixed16``)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    return import_packaged_compiler().fixed16(float(np.float32(factor)))


def _attribute(node, name, default):
    for a in node.attribute:
        if a.name == name:
            return a.f if a.type == a.FLOAT else a.i
    return default


def _accumulator_truncation(par, sx, sw, w_par, per_channel):
    """The bits by which the convolution tasks of T3 truncate a layer's
    accumulator so that its output entry ``par``'s range, in steps of
    sx x sw (each channel's), stays within 2^30, as the emitter computes
    them (``libqelvc.t3_accumulator_truncation``; a channel of weights all
    0 counts for nothing, an integer bias adds nothing to the reach): 0
    where it fits."""
    from qelv.api.qelv_platform import import_packaged_compiler

    lo, hi = (par.get(k) or [] for k in ("min", "max"))
    bits = 16 if par.get("dtype") == "int16" else 8
    count = len(sw) if per_channel else 1
    w_lo, w_hi = list(w_par.get("min") or []), list(w_par.get("max") or [])
    zero = [per_channel and i < len(w_lo) and i < len(w_hi) and w_lo[i] == 0 and w_hi[i] == 0 for i in range(count)]
    return import_packaged_compiler().t3_accumulator_truncation(
        [float(lo[0]), float(hi[0])] if lo and hi else [], bits, float(np.ravel(par["scale"])[0]),
        int(np.ravel(par["zero_point"])[0]), float(sx), [float(v) for v in np.ravel(sw)[:count]], zero)


def _bias_shift(b_par, w_scale, x_scale):
    """The power of two from the steps of weight x input (the first
    channel's) to the bias entry ``b_par``'s, as the compiled model takes it
    (``libqelvc.bias_shift``); None where the entry has no scale or the
    shift is below 0 (which the compiled model refuses)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    sb, _ = _entry_scales(b_par)
    if sb.size == 0:
        return None
    e = import_packaged_compiler().bias_shift(float(sb[0]), float(w_scale), float(x_scale))
    return None if e < 0 else e


def _channel_factors(scales, largest):
    """The factor of each channel of weight ``scales`` by which the
    compiled model brings its sums to steps of the ``largest`` scale (each
    channel's own largest, which a grouped layer takes per group), in
    units of 2^-``channel_factor_bits()`` (``libqelvc.channel_factors``)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    lib = import_packaged_compiler()
    scales = np.ravel(np.asarray(scales, dtype=np.float32))
    largest = np.broadcast_to(np.asarray(largest, dtype=np.float32), scales.shape)
    factors = np.empty(scales.size, dtype=np.float64)
    for top in np.unique(largest):
        at = largest == top
        factors[at] = lib.channel_factors([float(s) for s in scales[at]], float(top))
    return factors


def conv_requantisation(ir, quant_tab, node, par, generation=None):
    """How the compiled model requantises the integer convolution ``node``
    (or a Gemm, which it runs as one) to the entry ``par`` of its output,
    or None where it computes it otherwise (another element type, weights
    stored as fixed point, a Gemm transposing A or scaling by alpha or
    beta, a bias shift below 0). It sums (x - zx)(w - zw) exactly, brings
    the sum to the bias scale by 2^-e, adds the bias and requantises in
    fixed point: with per-channel weights first by m / 2^14 (m the
    channel's scale over the largest, rounded to 14 bits) to steps of the
    largest scale, rounded, then by the 16-bit form of ws x sx / sy; with
    per-layer weights by that of 2^e x sx x ws / sy alone. On T3
    (``generation``) e is at least the accumulator's truncation
    (``_accumulator_truncation``), the bias brought down to it ("bias_shift":
    the bits it is brought down by)."""
    if node.op_type not in _CONVOLUTIONS or len(node.input) < 2:
        return None
    dtype = par.get("dtype")
    if dtype not in _TRUNCATED_RANGE or "qmode_dtype" in par:
        return None
    if node.op_type == "Gemm" and (_attribute(node, "transA", 0) != 0 or _attribute(node, "alpha", 1.0) != 1.0
                                   or _attribute(node, "beta", 1.0) != 1.0):
        return None
    has_bias = len(node.input) > 2 and bool(node.input[2])
    x_par, w_par = quant_tab.get(node.input[0]), quant_tab.get(node.input[1])
    b_par = quant_tab.get(node.input[2]) if has_bias else None
    if x_par is None or w_par is None or node.input[1] not in ir.consts:
        return None
    if x_par.get("dtype") != dtype or w_par.get("dtype") != dtype or "qmode_dtype" in x_par or \
            "qcoeff" in w_par:
        return None
    if has_bias and (b_par is None or b_par.get("dtype") != "int32"):
        return None
    sx, zx = _entry_scales(x_par)
    sy, zy = _entry_scales(par)
    sw, _ = _entry_scales(w_par)
    if sx.size != 1 or zx.size != 1 or sy.size != 1 or zy.size != 1 or sw.size == 0 or sy[0] == 0:
        return None
    shape = np.shape(ir.get_const(node.input[1]))
    transposed = node.op_type == "Gemm" and _attribute(node, "transB", 0) == 0
    channels = shape[1] if transposed else shape[0]
    per_channel = w_par.get("qmethod") == "channel"
    if per_channel and sw.size != channels:
        return None
    e = _bias_shift(b_par, sw[0], sx[0]) if has_bias else 0
    if e is None:
        return None
    quantised_shift = e
    if generation == _T3_CODE and node.op_type == "Conv":
        e = max(e, _accumulator_truncation(par, np.float32(sx[0]), sw, w_par, per_channel))
    ws = np.float32(np.max(sw))
    scales = sw if per_channel else np.full(channels, sw[0], dtype=np.float32)
    parts = None
    if per_channel:
        # A grouped convolution that is not depthwise runs as one layer a
        # group, each of its own largest scale.
        group = int(_attribute(node, "group", 1)) if node.op_type == "Conv" else 1
        if group > 1 and channels % group == 0 and not (shape[1] == 1 and channels == group):
            tops = np.max(scales.reshape(group, -1), axis=1).astype(np.float32)
            if np.any(tops != ws):
                size = channels // group
                parts = [(g * size, (g + 1) * size, _fixed16(np.float32(top * sx[0]) / sy[0]))
                         for g, top in enumerate(tops)]
                m = _channel_factors(scales, np.repeat(tops, size))
        if parts is None:
            m = _channel_factors(scales, ws)
        factor = np.float32(ws * sx[0]) / sy[0]
    else:
        m = None
        factor = np.float32(np.float32(np.float32(2.0 ** e) * sx[0]) * ws) / sy[0]
    # A channel's sum counts steps of sx x sw(oc) x 2^e.
    return {"step": scales.astype(np.float64) * float(sx[0]) * 2.0 ** e, "m": m, "e": e,
            "fixed": _fixed16(factor), "zero_point": int(zy[0]), "scale": np.float32(sy[0]),
            "range": _TRUNCATED_RANGE[dtype], "bias_shift": e - quantised_shift, "parts": parts}


def integer_conv_sums(node, feature_map, ir, quant_tab, req, generation=None, int8=False):
    """The sums h of the int16 convolution ``node`` (2-D, explicit pads; with
    ``int8`` also an int8 one) at
    its bias scale, bias added, as the compiled model forms them from the
    codes, for its requantisation ``req`` (``conv_requantisation``): P =
    Sum(x w) and Q = Sum(x) exactly (a pad reads the input's zero point),
    each rounded to single precision and brought to the bias scale by 2^-e,
    rounded, h = P - Q zw - Sum(w) zx + zw zx n (that one brought down in
    double precision) + B (B brought down by the bias shift of ``req``);
    a depthwise layer on T3 and T4 rounds P - Q zw once. None where the layer
    is another one or its input is not at hand in its shape."""
    x = feature_map.get(node.input[0])
    w_name = node.input[1]
    x_par, w_par = quant_tab.get(node.input[0]), quant_tab.get(w_name)
    dtypes = ("int8", "int16") if int8 else ("int16",)
    if node.op_type != "Conv" or x is None or w_name not in ir.consts or x_par is None or w_par is None or \
            x_par.get("dtype") not in dtypes or w_par.get("dtype") != x_par.get("dtype") or \
            (ir.get_attr(node, "auto_pad", False) or "NOTSET") != "NOTSET":
        return None
    x = np.asarray(x, dtype=np.float32)
    w = np.asarray(ir.get_const(w_name), dtype=np.float32)
    if x.ndim != 4 or w.ndim != 4:
        return None
    group = int(ir.get_attr(node, "group", False) or 1)
    n, c, height, width = x.shape
    k, cg, kh, kw = w.shape
    if c != cg * group or k % group:
        return None
    sh, sw_ = list(ir.get_attr(node, "strides", False) or [1, 1])
    dh, dw = list(ir.get_attr(node, "dilations", False) or [1, 1])
    top, left, bottom, right = list(ir.get_attr(node, "pads", False) or [0, 0, 0, 0])
    sx, zx = _entry_scales(x_par)
    ws, zw = _entry_scales(w_par)
    ws, zw = np.resize(ws, k), np.resize(zw, k)
    lo, hi = (-128, 127) if x_par.get("dtype") == "int8" else (-32768, 32767)
    xq = _codes(x, sx[0], zx[0], lo, hi)
    wq = _codes(w, ws[:, None, None, None], zw[:, None, None, None], lo, hi)
    xp = np.pad(xq, ((0, 0), (0, 0), (top, bottom), (left, right)), constant_values=float(zx[0]))
    span_h, span_w = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    oh = (xp.shape[2] - span_h) // sh + 1
    ow = (xp.shape[3] - span_w) // sw_ + 1
    windows = np.lib.stride_tricks.sliding_window_view(xp, (span_h, span_w), axis=(2, 3))
    windows = windows[:, :, ::sh, ::sw_, ::dh, ::dw][:, :, :oh, :ow]
    kg = k // group
    p = np.empty((n, k, oh, ow))
    q = np.empty((n, k, oh, ow))
    for g in range(group):
        part = windows[:, g * cg:(g + 1) * cg]
        p[:, g * kg:(g + 1) * kg] = np.einsum("ncyxij,kcij->nkyx", part, wq[g * kg:(g + 1) * kg], optimize=True)
        q[:, g * kg:(g + 1) * kg] = part.sum(axis=(1, 4, 5))[:, None]
    e = req["e"]
    down = 2.0 ** -e
    zwb = zw.astype(np.float64)[None, :, None, None]
    if generation in (_T3_CODE, _T4_CODE) and group == c and cg == 1:
        h = np.rint((p - q * zwb).astype(np.float32).astype(np.float64) * down)
    else:
        h = np.rint(p.astype(np.float32).astype(np.float64) * down) - \
            np.rint(q.astype(np.float32).astype(np.float64) * down) * zwb
    depth = cg * kh * kw
    raw = -wq.reshape(k, -1).sum(axis=1) * float(zx[0]) + zw * float(zx[0]) * depth
    h += np.rint(raw * down)[None, :, None, None]
    if len(node.input) > 2 and node.input[2]:
        b_par = quant_tab.get(node.input[2])
        if node.input[2] not in ir.consts or b_par is None:
            return None
        sb = np.resize(np.ravel(np.asarray(b_par["scale"], dtype=np.float32)), k)
        b = _codes(np.ravel(ir.get_const(node.input[2])), sb, 0, -2.0 ** 31, 2.0 ** 31 - 1)
        h += np.rint(b * 2.0 ** -req.get("bias_shift", 0))[None, :, None, None]
    return h


# An LSTM's and a GRU's default gate functions (f, g, h; f, g), the ones
# their cells compute.
_LSTM_GATES = ("Sigmoid", "Tanh", "Tanh")
_GRU_GATES = ("Sigmoid", "Tanh")


def _default_gates(node, ir, gates, direction):
    """Whether the recurrent layer ``node`` computes its default gate
    functions ``gates``, named or not."""
    acts = [a.decode() if isinstance(a, bytes) else a for a in ir.get_attr(node, "activations") or []]
    return not acts or acts == list(gates) * (2 if direction == "bidirectional" else 1)


def _recurrent_operand(name, feature_map, ir):
    """The values of a recurrent layer's operand ``name``: a constant's or
    the map's; None where it is omitted or not at hand."""
    if not name:
        return None
    if name in ir.consts:
        return np.asarray(ir.get_const(name), dtype=np.float32)
    value = feature_map.get(name)
    return None if value is None else np.asarray(value, dtype=np.float32)


def fake_int8_lstm(node, feature_map, ir, quant_tab, generation):
    """The outputs (by name, on their grids) of the int8 LSTM or cxLSTM
    ``node`` as the compiled model computes them: its codes through the
    compiled model's integer cell (``libqelvc.int8_lstm``), which holds the
    hidden state on its int8 grid between steps, a cxLSTM's Y then laid out
    as the node's output layout says. None for another layer, or one whose
    operands are not all int8 codes of the table at hand (its default
    activations, no clip, the sequence first, no sequence lengths,
    peepholes nor projection read)."""
    from qelv.api.qelv_platform import import_packaged_compiler
    from qelv.base.custom_op.lstm import to_output_layout

    custom = node.op_type == "cxLSTM"
    if node.op_type not in ("LSTM", "cxLSTM") or generation is None or len(node.input) < 3 or \
            custom and (any(node.input[8:]) or (ir.get_attr(node, "proj_size") or 0) > 0 or
                        ir.get_attr(node, "has_projections") or ir.get_attr(node, "has_dropout")):
        return None
    ins = list(node.input) + [""] * (8 - len(node.input))
    outs = list(node.output) + [""] * (3 - len(node.output))
    pars = [quant_tab.get(n) if n else None for n in ins]
    if any(p is None or p.get("dtype") != "int8" for p in pars[:3]) or ins[4] or ins[7] or \
            (ins[3] and (pars[3] is None or pars[3].get("dtype") != "int32")) or \
            any(n and (p is None or p.get("dtype") != "int8") for n, p in zip(ins[5:7], pars[5:7])) or \
            any(n and (quant_tab.get(n) or {}).get("dtype") != "int8" for n in outs) or \
            float(ir.get_attr(node, "clip") or 0.0) != 0.0 or \
            int(ir.get_attr(node, "layout") or 0) != 0 or int(ir.get_attr(node, "input_forget") or 0) != 0:
        return None
    values = [_recurrent_operand(n, feature_map, ir) for n in ins[:7]]
    if any(v is None for v in values[:3]) or any(n and v is None for n, v in zip(ins[3:7], values[3:7])):
        return None
    x, w, r = values[:3]
    direction = ir.get_attr(node, "direction") or "forward"
    direction = direction.decode() if isinstance(direction, bytes) else direction
    if not _default_gates(node, ir, _LSTM_GATES, direction):
        return None
    layout = ir.get_attr(node, "input_layout") if custom else "snc"
    if layout == "(sn)c":
        steps, batch = ir.get_attr(node, "sequence_size"), ir.get_attr(node, "batch_size")
        if not steps or not batch or x.size % (steps * batch):
            return None
        x = x.reshape(steps, batch, -1)
    elif layout in ("snc", "snhw") and x.ndim >= 3:
        x = x.reshape(x.shape[0], x.shape[1], -1)
    if x.ndim != 3 or w.ndim != 3 or r.ndim != 3:
        return None
    d, gates = w.shape[0], w.shape[1]
    method = pars[1].get("qmethod") or "layer"
    if method != (pars[2].get("qmethod") or "layer") or (ins[3] and method != (pars[3].get("qmethod") or "layer")):
        return None

    def codes(v, par, rows=None, lo=-128, hi=127):
        scales, zeros = _entry_scales(par)
        if rows is not None and scales.size > 1:
            scales, zeros = scales.reshape(rows), zeros.reshape(rows)
        return _codes(v, scales, zeros, lo, hi)

    def per_rows(v, par):
        # One scale a row of every direction where the entry is by channel.
        scales, zeros = _entry_scales(par)
        shape = (d, gates, 1) if scales.size > 1 else None
        return codes(v, par, shape).astype(np.int8), [float(k) for k in scales], [int(k) for k in zeros]

    x_par = pars[0]
    sx, zx = _entry_scales(x_par)
    xq = codes(x, x_par).astype(np.int8)
    wq, ws, wz = per_rows(w, pars[1])
    rq, rs, rz = per_rows(r, pars[2])
    bq, bs = None, []
    if ins[3]:
        b_scales, _ = _entry_scales(pars[3])
        bq = codes(values[3], pars[3], (d, 2 * gates) if b_scales.size > 1 else None, -2.0 ** 31,
                   2.0 ** 31 - 1).astype(np.int32)
        bs = [float(k) for k in b_scales]

    def state(k):
        if not ins[k]:
            return None, None
        s, z = _entry_scales(pars[k])
        return codes(values[k], pars[k]).astype(np.int8), (float(s[0]), int(z[0]))

    def quant(name):
        if not name:
            return None
        s, z = _entry_scales(quant_tab[name])
        return float(s[0]), int(z[0])

    h0, h0q = state(5)
    c0, c0q = state(6)
    try:
        got = import_packaged_compiler().int8_lstm(
            xq, float(sx[0]), int(zx[0]), wq, ws, wz, rq, rs, rz, method, bq, bs, h0, h0q, c0, c0q,
            quant(outs[0]), quant(outs[1]), quant(outs[2]), direction, int(generation))
    except (ValueError, RuntimeError):
        return None
    states = {}
    if custom and got[0] is not None:
        got = (to_output_layout(got[0], ir.get_attr(node, "output_layout"), d, x.shape[1]),) + tuple(got[1:])
    for name, v in zip(outs, got):
        if name and v is not None:
            s, z = _entry_scales(quant_tab[name])
            states[name] = ((v.astype(np.float32) - np.float32(z[0])) * np.float32(s[0])).astype(np.float32)
    return states


def _gru_on_npu(node, cpu_nodes):
    """Whether ``node`` is a GRU that the compiled model runs on the NPU
    (after a compile: not among ``cpu_nodes``), whose cell the simulator
    computes as the compiled model does (``fake_float16_gru``)."""
    return node.op_type == "GRU" and cpu_nodes is not None and node.name not in cpu_nodes


def fake_float16_gru(node, feature_map, ir, quant_tab, generation, cpu_nodes):
    """The outputs (by name) of the float16 GRU ``node`` that the compiled
    model runs on the NPU, as it computes them: through the compiled model's
    emulation of the NPU's cell (``libqelvc.float16_gru``: float16 1 x 1
    products, element-wise steps, the tables' sigmoid and tanh). None for
    another layer, one left to the CPU (its float GRU reads float weights)
    or before a compile, and one whose operands are not all float16 values
    at hand (its default activations, no clip, the sequence first, no
    sequence lengths)."""
    from qelv.api.qelv_platform import import_packaged_compiler

    if not _gru_on_npu(node, cpu_nodes) or generation is None or len(node.input) < 3:
        return None
    ins = list(node.input) + [""] * (6 - len(node.input))
    outs = list(node.output) + [""] * (2 - len(node.output))
    # X may be a float input, which the compiled model hands the NPU in
    # float16.
    named = [n for n in ins[1:6] + outs if n]
    if ins[4] or (quant_tab.get(ins[0]) or {}).get("dtype") not in ("float16", "float32") or \
            any((quant_tab.get(n) or {}).get("dtype") != "float16" for n in named) or \
            float(ir.get_attr(node, "clip") or 0.0) != 0.0 or int(ir.get_attr(node, "layout") or 0) != 0:
        return None
    direction = ir.get_attr(node, "direction") or "forward"
    direction = direction.decode() if isinstance(direction, bytes) else direction
    if not _default_gates(node, ir, _GRU_GATES, direction):
        return None
    values = [_recurrent_operand(n, feature_map, ir) for n in ins[:6]]
    if any(v is None for v in values[:3]) or any(n and v is None for n, v in zip(ins[3:6], values[3:6])):
        return None
    x, w, r = values[:3]
    if x.ndim != 3 or w.ndim != 3 or r.ndim != 3:
        return None

    def bits(v, shape=None):
        v = np.asarray(v, np.float32)
        return np.ascontiguousarray((v if shape is None else v.reshape(shape)).astype(np.float16)).view(np.uint16)

    d, hidden = w.shape[0], w.shape[1] // 3
    try:
        got = import_packaged_compiler().float16_gru(
            bits(x), bits(w), bits(r), bits(values[3], (d, 6 * hidden)) if ins[3] else None,
            bits(values[5], (d, x.shape[1], hidden)) if ins[5] else None, direction,
            int(ir.get_attr(node, "linear_before_reset") or 0), bool(outs[0]), bool(outs[1]), int(generation))
    except (ValueError, RuntimeError):
        return None
    return {name: v.view(np.float16).astype(np.float32) for name, v in zip(outs, got) if name and v is not None}


def fake_integer_leaky_relu(node, feature_map, quant_tab, par):
    """The output (entry ``par``) of the LeakyRelu ``node`` of integer codes
    in and out (int8 or int16, one scale and zero point each, its input
    stored on its grid) as the compiled model computes it: the input's
    codes less their zero point d, d x 2^14 from 0 up and d x alpha below
    (alpha in 16-bit fixed point at 14 fractional bits; an int16 one's alpha
    in half precision first), times the 16-bit form of in scale / (2^14 out
    scale), plus the zero point; a slope of 2^15 or more below 0 by the
    rounded product of d and alpha x in scale / out scale (the slope's
    rule and its bits ``libqelvc.leaky_slope``, ``slope_bits``). None for
    another layer."""
    from qelv.api.qelv_platform import import_packaged_compiler

    if node.op_type != "LeakyRelu" or not node.input or node.input[0] not in feature_map:
        return None
    i_par = quant_tab.get(node.input[0])
    dtype = par.get("dtype")
    if dtype not in _TRUNCATED_RANGE or i_par is None or i_par.get("dtype") != dtype or \
            not _per_tensor(i_par) or not _per_tensor(par):
        return None
    (si,), (zi,) = _entry_scales(i_par)
    (so,), (zo,) = _entry_scales(par)
    if si == 0 or so == 0:
        return None
    alpha = np.float32(_attribute(node, "alpha", 0.01))
    if dtype == "int16":
        alpha = np.float32(np.float16(alpha))
    lo, hi = _TRUNCATED_RANGE[dtype]
    value = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    d = _codes(value, si, zi, lo, hi) - float(zi)
    lib = import_packaged_compiler()
    one = float(1 << lib.slope_bits)
    factor = np.float32(si / np.float32(np.float32(one) * so))
    if not abs(alpha) < 32768.0:
        ratio = float(alpha) * float(si) / float(so)
        with np.errstate(invalid="ignore", over="ignore"):
            below = np.rint(d * ratio)
        below = np.clip(np.nan_to_num(below, nan=0.0), -2.0 ** 40, 2.0 ** 40) + float(zo)
        codes = np.where(d >= 0, _fixed_multiply_add(d * one, int(zo), factor), below)
    else:
        negative = lib.leaky_slope(float(alpha))
        codes = _fixed_multiply_add(np.where(d >= 0, d * one, d * float(negative)), int(zo), factor)
    codes = np.clip(codes, lo, hi)
    return ((codes - float(zo)).astype(np.float32) * np.float32(so)).astype(np.float32)


def fake_int8_channel_prelu(node, feature_map, ir, quant_tab, par):
    """The output (int8 entry ``par``) of the PRelu ``node`` of int8 codes in
    and out (one scale and zero point each) and a constant slope of one value
    a channel (its axes other than the channel's of one element), which the
    NPU's activation stage runs: the input's codes less their zero point d,
    d / g from 0 up (rounded, g the grid of the slope's int16 codes,
    ``libqelvc.prelu_slope_codes``) and d x the slope's code below, times
    the 16-bit form of (g x in scale) / out scale, plus the zero point. None
    for another layer."""
    from qelv.api.qelv_platform import import_packaged_compiler

    if node.op_type != "PRelu" or len(node.input) < 2 or node.input[0] not in feature_map or \
            node.input[1] not in ir.consts:
        return None
    i_par = quant_tab.get(node.input[0])
    if par.get("dtype") != "int8" or i_par is None or i_par.get("dtype") != "int8" or \
            not _per_tensor(i_par) or not _per_tensor(par):
        return None
    slope = np.asarray(ir.get_const(node.input[1]), dtype=np.float32)
    value = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    rank = value.ndim
    if slope.size <= 1 or slope.ndim > rank or \
            any(d != 1 and rank - slope.ndim + i != 1 for i, d in enumerate(slope.shape)):
        return None
    (si,), (zi,) = _entry_scales(i_par)
    (so,), (zo,) = _entry_scales(par)
    if si == 0 or so == 0:
        return None
    codes, grid = import_packaged_compiler().prelu_slope_codes(slope)
    codes, grid = np.asarray(codes, np.float64), np.float32(grid)
    d = _codes(value, si, zi, -128, 127) - float(zi)
    up = np.rint(np.float32(d) / grid).astype(np.float64)
    v = np.where(up < 0, d * codes, up)
    return _stage_output(v, zo, np.float32(np.float32(grid * np.float32(si)) / np.float32(so)), so)


def _int8_relu_regridded(node, quant_tab, par):
    """Whether ``node`` is a Relu of one int8 input whose codes the layer
    brings to another grid, its output's entry ``par`` (int8, one scale and
    zero point each, not the input's)."""
    if node.op_type != "Relu" or len(node.input) != 1 or len(node.output) != 1 or par.get("dtype") != "int8" or \
            not _per_tensor(par) or not np.ravel(par["scale"])[0]:
        return False
    p = quant_tab.get(node.input[0])
    return p is not None and p.get("dtype") == "int8" and _per_tensor(p) and not _codes_copied(p, par)


def fake_int8_relu(node, feature_map, quant_tab, par):
    """The output (int8 entry ``par``) of the Relu ``node`` of int8 codes on
    another grid, which the NPU's activation stage runs on its own: the
    input's codes less their zero point, those below 0 taken to 0, times the
    16-bit form of in scale / out scale, plus the zero point, saturated.
    None for another layer."""
    if not _int8_relu_regridded(node, quant_tab, par) or node.input[0] not in feature_map:
        return None
    (si,), (zi,) = _entry_scales(quant_tab[node.input[0]])
    (so,), (zo,) = _entry_scales(par)
    d = np.maximum(_codes(feature_map[node.input[0]], si, zi, -128, 127) - float(zi), 0.0)
    return _stage_output(d, zo, np.float32(np.float32(si) / np.float32(so)), so)


def _stage_output(value, zo, factor, so):
    """The activation stage's output conversion of ``value`` (whole
    numbers): times the 16-bit form of ``factor``, plus the zero point
    ``zo``, saturated to int8, as values of the output's scale ``so``."""
    out = np.clip(_fixed_multiply_add(value, int(zo), factor), -128, 127)
    return ((out - float(zo)).astype(np.float32) * np.float32(so)).astype(np.float32)


def _round_even32(values):
    """Single-precision values rounded to the nearest whole number, ties to
    even (the native kernels' roundEven of a float)."""
    return np.rint(np.asarray(values, dtype=np.float32)).astype(np.float64)


def fake_integer_deconv(node, feature_map, ir, quant_tab, par):
    """The output (entry ``par``) of the int8 or int16 ConvTranspose
    ``node`` as the compiled model computes it on the codes: exact sums of
    x (w - zw) over every tap, padding and stride holes reading the input's
    zero point, brought to the bias scale by 2^-t (single precision,
    rounded) beside the zero-point correction -zx Sum(w - zw) brought down
    alike, the bias added; per-channel weights then times m / 2^14 (m the
    channel's scale over the largest, rounded to 14 bits), rounded, and the
    whole by the 16-bit form of 2^t x ws x sx / sy to the output's codes.
    None where the layer is another one (a 2-D layer of explicit pads and
    no output shape, per-tensor input and output of one integer type,
    weights of scales) or its input is not at hand in its shape. A
    grouped layer that is not depthwise is computed as the compiled model
    runs it: one layer a group, each requantised by its own largest
    scale."""
    if node.op_type != "ConvTranspose" or len(node.input) < 2 or node.input[0] not in feature_map:
        return None
    dtype = par.get("dtype")
    x_par, w_par = quant_tab.get(node.input[0]), quant_tab.get(node.input[1])
    has_bias = len(node.input) > 2 and bool(node.input[2])
    b_par = quant_tab.get(node.input[2]) if has_bias else None
    if dtype not in _TRUNCATED_RANGE or x_par is None or w_par is None or node.input[1] not in ir.consts or \
            x_par.get("dtype") != dtype or w_par.get("dtype") != dtype or "qcoeff" in w_par or \
            not all(_per_tensor(p) for p in (x_par, _stored_entry(par))) or "qmode_dtype" in x_par or \
            (has_bias and (b_par is None or b_par.get("dtype") != "int32" or node.input[2] not in ir.consts)):
        return None
    if (ir.get_attr(node, "auto_pad", False) or "NOTSET") != "NOTSET" or ir.get_attr(node, "output_shape", False):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    w = np.asarray(ir.get_const(node.input[1]), dtype=np.float32)
    if x.ndim != 4 or w.ndim != 4:
        return None
    group = int(ir.get_attr(node, "group", False) or 1)
    n, cin, height, width = x.shape
    if w.shape[0] != cin or cin % group:
        return None
    cout_g, kh, kw = w.shape[1:]
    cout = cout_g * group
    sh, sw_ = list(ir.get_attr(node, "strides", False) or [1, 1])
    dh, dw = list(ir.get_attr(node, "dilations", False) or [1, 1])
    top, left, bottom, right = list(ir.get_attr(node, "pads", False) or [0, 0, 0, 0])
    extra_h, extra_w = list(ir.get_attr(node, "output_padding", False) or [0, 0])
    sx, zx = _entry_scales(x_par)
    sy, zy = _entry_scales(_stored_entry(par))
    ws, zw = _entry_scales(w_par)
    per_channel = w_par.get("qmethod") == "channel"
    if ws.size == 0 or (per_channel and ws.size != cout) or sy[0] == 0:
        return None
    ws, zw = np.resize(ws, cout), np.resize(zw, cout)
    lo, hi = _TRUNCATED_RANGE[dtype]
    xq = _codes(x, sx[0], zx[0], lo, hi) - float(zx[0])
    # Weights [C_in, C_out / group, kh, kw], each output channel's scale.
    w_scale = ws.reshape(group, 1, cout_g)[:, :, :, None, None].repeat(cin // group, axis=1).reshape(cin, cout_g, 1, 1)
    w_zero = zw.reshape(group, 1, cout_g)[:, :, :, None, None].repeat(cin // group, axis=1).reshape(cin, cout_g, 1, 1)
    wd = _codes(w, w_scale, w_zero, lo, hi) - w_zero.astype(np.float64)
    out_h = (height - 1) * sh + (kh - 1) * dh + 1 + extra_h - top - bottom
    out_w = (width - 1) * sw_ + (kw - 1) * dw + 1 + extra_w - left - right
    if out_h < 1 or out_w < 1:
        return None
    full = np.zeros((n, cout, (height - 1) * sh + (kh - 1) * dh + 1 + extra_h + bottom,
                     (width - 1) * sw_ + (kw - 1) * dw + 1 + extra_w + right))
    cin_g = cin // group
    for g in range(group):
        xs = xq[:, g * cin_g:(g + 1) * cin_g]
        for i in range(kh):
            for j in range(kw):
                part = np.einsum("nchw,ck->nkhw", xs, wd[g * cin_g:(g + 1) * cin_g, :, i, j], optimize=True)
                full[:, g * cout_g:(g + 1) * cout_g, i * dh:i * dh + (height - 1) * sh + 1:sh,
                     j * dw:j * dw + (width - 1) * sw_ + 1:sw_] += part
    # The exact sums of (x - zx)(w - zw) over the taps that read the input.
    s = full[:, :, top:top + out_h, left:left + out_w]
    taps_sum = wd.reshape(group, cin_g, cout_g, kh * kw).sum(axis=(1, 3)).reshape(cout)
    acc = s + float(zx[0]) * taps_sum[None, :, None, None]
    t = _bias_shift(b_par, ws[0], sx[0]) if has_bias else 0
    if t is None:
        return None
    down = np.float32(1.0) / np.float32(2.0 ** t)
    w_codes_sum = (wd + w_zero).reshape(group, cin_g, cout_g, kh * kw).sum(axis=(1, 3)).reshape(cout)
    raw = float(zx[0]) * zw.astype(np.float64) * (cin_g * kh * kw) - float(zx[0]) * w_codes_sum
    corr = _round_even32(raw.astype(np.float32) * down)
    if t != 0:
        acc = _round_even32(acc.astype(np.float32) * down)
    if has_bias:
        sb = np.resize(np.ravel(np.asarray(b_par["scale"], dtype=np.float32)), cout)
        acc = acc + _codes(np.ravel(ir.get_const(node.input[2])), sb, 0, -2.0 ** 31, 2.0 ** 31 - 1)[None, :, None, None]
    acc = acc + corr[None, :, None, None]
    # A grouped layer that is not depthwise runs as one layer a group, each
    # of its own largest scale.
    parts = group if group > 1 and not (group == cin and cout_g == 1) else 1
    largest = np.repeat(np.max(ws.reshape(parts, -1), axis=1) if per_channel else np.full(parts, ws[0]),
                        cout // parts).astype(np.float32)
    if per_channel:
        f = _channel_factors(ws, largest)
        acc = np.rint(acc * f[None, :, None, None] * 2.0 ** -channel_factor_bits())
    codes = np.empty(acc.shape)
    for c0 in range(0, cout, cout // parts):
        multiplier = np.float32(np.float32(np.float32(np.float32(2.0 ** t) * largest[c0]) * np.float32(sx[0])) /
                                np.float32(sy[0]))
        c1 = c0 + cout // parts
        codes[:, c0:c1] = np.clip(_fixed_multiply_add(acc[:, c0:c1], int(zy[0]), multiplier), lo, hi)
    return ((codes - float(zy[0])).astype(np.float32) * np.float32(sy[0])).astype(np.float32)


def _codes(values, scale, zero_point, lo=-128, hi=127):
    return np.clip(np.rint(np.asarray(values, dtype=np.float32) / scale) + zero_point, lo, hi).astype(np.float64)


def compiled_sums(node, feature_map, ir, quant_tab, e, plan=None):
    """The integer sums of the int8 pointwise convolution (or Gemm) ``node``
    at the bias scale, bias added, as the compiled model forms them from
    the codes: h = f(P) - f(Q) zw + f(-Sum(w) zx + zw zx n) + B, with
    P = Sum(x w) and Q = Sum(x), f() rounding to single precision (exact
    below 2^24), each of the three brought to the bias scale by 2^-e in
    single precision and rounded. The layer's float result, summed in
    single precision in another order, can miss them by a step over many
    inputs. ``e`` is the bias shift of the layer's requantisation
    (`conv_requantisation`, which takes no layer whose shift is below 0).
    ``plan``: the layer's ``sums_plan`` where the caller keeps it. None
    where the layer is another convolution."""
    if node.input[0] not in feature_map:
        return None
    if plan is None:
        plan = sums_plan(node, ir, quant_tab, e)
    if plan is None:
        return None
    x = _pointwise_input(plan, np.asarray(feature_map[node.input[0]], dtype=np.float32))
    if x is None:
        return None
    # The codes in single precision (whole numbers of at most 8 bits).
    xq = np.clip(np.rint(x / plan["sx"]) + plan["zx"], -128, 127)
    q = xq.sum(axis=1, keepdims=True, dtype=np.float64)
    p = _code_products(plan, xq, q)
    q = q.astype(np.float32)
    shift = plan["shift"]
    if shift != 1:
        p = np.rint(p * shift)
        q = np.rint(q * shift)
    h = p.astype(np.float64)
    h -= q.astype(np.float64) * plan["zw"][None, :, None]
    h += plan["constant"][None, :, None]
    if not plan["conv"]:
        return h[0].T
    return h.reshape((h.shape[0], plan["channels"]) + feature_map[node.input[0]].shape[2:])


def _pointwise_input(plan, x):
    """The input ``x`` of a pointwise layer of ``plan`` (``sums_plan``) as
    batch x depth x positions (a Gemm's rows as the positions of one); None
    where its shape does not fit."""
    if plan["conv"]:
        if x.ndim != 4:
            return None
        x = x.reshape(x.shape[0], x.shape[1], -1)
    else:
        if x.ndim != 2:
            return None
        x = x.T[None]
    return x if x.shape[1] == plan["depth"] else None


def _code_products(plan, xq, q):
    """P = Sum(x w) of ``compiled_sums`` in single precision, from the
    input codes ``xq`` (single precision) and their sums ``q`` (double)."""
    depth, wq = plan["depth"], plan["wq"]
    # Every partial sum of at most _EXACT_DEPTH products of 8-bit codes is a
    # whole number below 2^24: the single-precision product of the blocks
    # is exact in any order, as the exact sums in double precision are.
    if plan["blocks"] is not None and np.isfinite(q).all():
        # Every code finite (a NaN input leaves a NaN code, which the whole
        # product spreads to every channel): P exact in double precision
        # over the inputs where each block's weights are not all zero.
        if plan["offset_taps"] is not None:
            p = _offset_sums(plan, xq)
            p += plan["zw"].astype(np.float32)[None, :, None] * q.astype(np.float32)
            return p
        return _block_sums(plan, xq, q).astype(np.float32)
    if depth <= _EXACT_DEPTH:
        return np.matmul(wq, xq)
    p = None
    for k in range(0, depth, _EXACT_DEPTH):
        part = np.matmul(wq[:, k:k + _EXACT_DEPTH], xq[:, k:k + _EXACT_DEPTH]).astype(np.float64)
        p = part if p is None else p + part
    return p.astype(np.float32)


def _offset_sums(plan, xq):
    """The sums of x (w - zw) of the pointwise layer of ``plan`` over its
    offsets' taps, from the input codes ``xq`` (single precision): each
    channel's of at most _OFFSET_DEPTH products, whole numbers below 2^24
    in any order, as is P = these + zw Q."""
    import libvecmath

    taps, ends = plan["offset_taps"]
    return libvecmath.gemm_order_pointwise(xq.reshape(xq.shape + (1,)), taps, ends, plan["channels"], None,
                                           False).reshape(xq.shape[0], plan["channels"], xq.shape[2])


def requantised_sums(node, feature_map, plan, req):
    """``fake_requantised`` of ``compiled_sums`` (the pointwise layer
    ``node`` with its ``sums_plan`` and requantisation ``req``), the codes
    and the steps after the products formed natively with the same
    arithmetic; None where an input code is NaN or the layer's input is not
    at hand in its shape (the caller takes the NumPy forms)."""
    import libvecmath

    if node.input[0] not in feature_map or np.size(req["step"]) != plan["channels"] or req.get("parts"):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    flat = _pointwise_input(plan, x)
    if flat is None:
        return None
    coded = libvecmath.int8_codes(np.ascontiguousarray(flat), plan["sx"], plan["zx"])
    if coded is None:
        return None
    xq, q = coded
    fixed = req["fixed"]
    zw_add = None
    if plan["blocks"] is not None and plan["offset_taps"] is not None and np.isfinite(q).all():
        # _code_products' P, its zw Q added in the requantisation's pass.
        p, zw_add = _offset_sums(plan, xq), plan["zw"].astype(np.float32)
    else:
        p = _code_products(plan, xq, q)
    v = libvecmath.int8_pointwise_requantise(
        p, q, plan["zw"], plan["constant"], plan["shift"],
        None if req["m"] is None else req["m"] * 2.0 ** (req["e"] - channel_factor_bits()),
        None if fixed is None else fixed[0] / 2.0 ** fixed[1], req["zero_point"], *req["range"], req["scale"],
        zw_add)
    if not plan["conv"]:
        return np.ascontiguousarray(v[0].T)
    return v.reshape((v.shape[0], plan["channels"]) + x.shape[2:])


# Products of 8-bit codes summed in single precision stay exact (below
# 2^24) over this many terms.
_EXACT_DEPTH = 1024
# Products of an 8-bit code and a weight code less its zero point (at most
# 255 in magnitude) likewise.
_OFFSET_DEPTH = 512


def _block_sums(plan, xq, q):
    """P = Sum(x w) of ``compiled_sums``, exact in double precision, from
    the layer's weight blocks (``_weight_blocks``): zw Q plus each block of
    output channels' sums of x (w - zw) over its range of inputs, the
    weights outside being the zero point. ``q``: Q, exact."""
    blocks = plan["blocks"]
    if plan["depth"] <= _EXACT_DEPTH and all(hi - lo <= _OFFSET_DEPTH for _, _, lo, hi, _ in blocks):
        # Exact in single precision as well: each block's sums, zw Q and P
        # lie within 2^24.
        p = np.zeros((xq.shape[0], plan["channels"], xq.shape[2]), dtype=np.float32)
        for c0, c1, lo, hi, wd in blocks:
            p[:, c0:c1] = np.matmul(wd, xq[:, lo:hi])
        p += plan["zw"].astype(np.float32)[None, :, None] * q.astype(np.float32)
        return p
    p = plan["zw"][None, :, None] * q
    for c0, c1, lo, hi, wd in blocks:
        for k in range(lo, hi, _OFFSET_DEPTH):
            p[:, c0:c1] += np.matmul(wd[:, k - lo:k - lo + _OFFSET_DEPTH], xq[:, k:min(k + _OFFSET_DEPTH, hi)])
    return p


def _weight_blocks(wq, zw):
    """(first channel, end channel, first input, end input, weight codes
    less their zero points) of the runs of output channels whose nonzero
    weights lie in overlapping input ranges, as a grouped pointwise
    convolution made dense gives them; None where the blocks would not
    save a quarter of the products."""
    wd = wq - zw[:, None]
    nonzero = wd != 0
    channels, depth = wd.shape
    used = nonzero.any(axis=1)
    first = np.where(used, np.argmax(nonzero, axis=1), 0)
    end = np.where(used, depth - np.argmax(nonzero[:, ::-1], axis=1), 0)
    runs = []
    for c in range(channels):
        if runs and first[c] < runs[-1][3] and end[c] > runs[-1][2]:
            runs[-1][1:] = [c + 1, min(runs[-1][2], first[c]), max(runs[-1][3], end[c])]
        else:
            runs.append([c, c + 1, first[c], end[c]])
    if 4 * sum((c1 - c0) * (hi - lo) for c0, c1, lo, hi in runs) > 3 * channels * depth:
        return None
    return [(c0, c1, lo, hi, np.ascontiguousarray(wd[c0:c1, lo:hi], dtype=np.float32))
            for c0, c1, lo, hi in runs if hi > lo]


def sums_plan(node, ir, quant_tab, e, bias_shift=0):
    """What ``compiled_sums`` takes of the layer ``node`` whatever its input:
    the weight codes (channels x depth, single precision), the weights'
    zero points, the sum of the zero-point correction and the bias at the
    bias scale, the input's scale and zero point, the bias shift's factor
    and the weight blocks (``_weight_blocks``); None where the layer is another convolution.
    ``bias_shift``: the bits by which the requantisation brings the bias
    codes down to the accumulator (``conv_requantisation``: T3's
    truncation), rounded half to even as the compiled model stores them."""
    w_name = node.input[1]
    x_par, w_par = quant_tab.get(node.input[0]), quant_tab.get(w_name)
    if w_name not in ir.consts or x_par is None or w_par is None or \
            x_par.get("dtype") != "int8" or w_par.get("dtype") != "int8":
        return None
    w = np.asarray(ir.get_const(w_name), dtype=np.float32)
    conv = node.op_type == "Conv"
    if conv:
        attrs = {a.name: list(a.ints) if a.ints else a.i for a in node.attribute}
        if w.ndim != 4 or w.shape[2:] != (1, 1) or attrs.get("group", 1) != 1 or any(
                v != 1 for v in attrs.get("strides", [1, 1])) or any(attrs.get("pads", [0])):
            return None
        w = w.reshape(w.shape[0], w.shape[1])
    else:
        if w.ndim != 2:
            return None
        w = w if _attribute(node, "transB", 0) else w.T
    channels, depth = w.shape
    sx, zx = (np.ravel(x_par["scale"])[0], int(np.ravel(x_par["zero_point"])[0]))
    sw = np.ravel(np.asarray(w_par["scale"], dtype=np.float32))
    zw = np.ravel(np.asarray(w_par["zero_point"], dtype=np.int64))
    if sw.size not in (1, channels):
        return None
    sw, zw = np.resize(sw, channels), np.resize(zw, channels)
    bias = np.zeros(channels)
    if len(node.input) > 2 and node.input[2]:
        b_par = quant_tab.get(node.input[2])
        if node.input[2] not in ir.consts or b_par is None or b_par.get("dtype") != "int32":
            return None
        sb = np.resize(np.ravel(np.asarray(b_par["scale"], dtype=np.float32)), channels)
        bias = _codes(np.ravel(ir.get_const(node.input[2])), sb, 0, -2.0 ** 31, 2.0 ** 31 - 1)
        if bias_shift:
            bias = np.rint(bias * 2.0 ** -bias_shift)
    wq = _codes(w, sw[:, None], zw[:, None])
    shift = np.float32(1.0) / np.float32(2.0 ** e)
    corr = np.rint(np.asarray(-wq.sum(axis=1) * zx + zw * zx * depth).astype(np.float32) * shift).astype(np.float64)
    blocks = _weight_blocks(wq, zw)
    offsets = wq - zw[:, None]
    # The blocks' sums as one product over each four channels' inputs, where
    # every channel's sums are exact in single precision (_block_sums).
    single = blocks is not None and depth <= _EXACT_DEPTH and \
        all(hi - lo <= _OFFSET_DEPTH for _, _, lo, hi, _ in blocks) and \
        np.count_nonzero(offsets, axis=1).max(initial=0) <= _OFFSET_DEPTH
    return {"conv": conv, "wq": np.ascontiguousarray(wq.astype(np.float32)), "zw": zw.astype(np.float64),
            "constant": np.clip(corr + bias, -2.0 ** 31, 2.0 ** 31 - 1), "sx": np.float32(sx), "zx": zx,
            "shift": shift, "channels": channels, "depth": depth, "blocks": blocks,
            "offset_taps": quad_taps(offsets.astype(np.float32), depth) if single else None}


def fake_requantised(tensor, req, sums=None, relu=False):
    """The convolution result ``tensor`` (float, channels along axis 1)
    stored as the compiled model requantises it (``conv_requantisation``)
    and read back. The layer's float result over its channel's step gives
    the integer sum, unless ``sums`` gives it (``compiled_sums``; then
    ``tensor`` may be None). ``relu``: ``tensor`` (float32) is the input of
    a Relu whose result is requantised (``_relu``'s values)."""
    import libvecmath

    if req.get("parts"):
        # One layer a group, each with its own factors: the groups' channels
        # requantised apart.
        pieces = []
        for c0, c1, fixed in req["parts"]:
            part = dict(req, step=req["step"][c0:c1], m=req["m"][c0:c1], fixed=fixed, parts=None)
            pieces.append(fake_requantised(None if tensor is None else np.asarray(tensor)[:, c0:c1], part,
                                           None if sums is None else np.asarray(sums)[:, c0:c1], relu))
        return np.concatenate(pieces, axis=1)
    summed = not relu and sums is not None and (tensor is None or np.shape(sums) == np.shape(tensor))
    source = np.asarray(sums if summed else tensor)
    shape = [1] * source.ndim
    shape[1] = -1
    zy = req["zero_point"]
    factor = None if req["m"] is None else req["m"] * 2.0 ** (req["e"] - channel_factor_bits())
    if source.ndim >= 2 and source.dtype == (np.float64 if summed else np.float32) and \
            np.size(req["step"]) == source.shape[1] and (factor is None or factor.size == source.shape[1]):
        fixed = req["fixed"]
        v = libvecmath.requantise(source, None if summed else req["step"], factor,
                                  None if fixed is None else fixed[0] / 2.0 ** fixed[1], zy,
                                  *req["range"], req["scale"], relu)
        if v is not None:
            return v
    if relu:
        source = libvecmath.relu(source)
    with np.errstate(invalid="ignore", over="ignore"):
        if summed:
            h = np.array(source, dtype=np.float64)
        else:
            # The result widened to double precision over the step.
            h = np.empty(source.shape, dtype=np.float64)
            np.divide(source, req["step"].reshape(shape), out=h)
            np.rint(h, out=h)
        if req["m"] is not None:
            # Times m, then times 2^(e - its fractional bits): one product,
            # the power of two scaling exactly.
            np.multiply(h, factor.reshape(shape), out=h)
            np.rint(h, out=h)
        if req["fixed"] is None:
            h.fill(float(zy))
        elif h.size and np.isnan(np.min(h)):
            # Where a NaN meets a NaN the product keeps one of the two, which
            # one depending on where it lies in the array: the steps as they
            # stand.
            g, s = req["fixed"]
            t = h * g + zy * 2.0 ** s
            h = np.sign(t) * np.rint(np.abs(t) / 2.0 ** s)
        else:
            # (h g + z 2^s) / 2^s, its magnitude rounded half to even: the same
            # as h (g / 2^s) + z rounded, the power of two scaling exactly
            # and the rounding being symmetric.
            g, s = req["fixed"]
            np.multiply(h, g / 2.0 ** s, out=h)
            np.add(h, float(zy), out=h)
            np.rint(h, out=h)
        np.clip(h, *req["range"], out=h)
        v = h.astype(np.float32)
        np.subtract(v, np.float32(zy), out=v)
        np.multiply(v, req["scale"], out=v)
    return v


def _fixed_multiply_add(value, zero_point, factor):
    """value x factor + zero point (``value`` whole numbers) through the
    NPU's fixed-point form of the single-precision ``factor``, as the
    compiled model computes it (``libqelvc.fixed_multiply_add``): rounded
    half to even, saturated to int32 (the zero point alone for a factor of
    0); a NaN stays NaN."""
    from qelv.api.qelv_platform import import_packaged_compiler

    return import_packaged_compiler().fixed_multiply_add(np.asarray(value, dtype=np.float64), int(zero_point),
                                                         float(np.float32(factor)))


def _operand_codes(name, feature_map, ir, scale, zero_point, low, high):
    """The codes of an operand: an activation's from its values on the grid,
    a constant's as the compiled model stores it (rounded, saturated)."""
    if name in feature_map:
        return np.rint(np.asarray(feature_map[name], np.float32) / scale) + zero_point
    return _codes(ir.get_const(name), scale, zero_point, low, high)


def _against(a, b):
    """``b`` laid against the activation ``a``: reshaped where it holds as
    many values, broadcast where numpy broadcasts it to ``a``'s shape; None
    otherwise, and where the two broadcast to more values than ``a`` holds
    (a [1, C, 1, 1] activation against a [1, 1, 1, W] constant gives C x W
    outputs, not C)."""
    try:
        shape = np.broadcast_shapes(a.shape, b.shape)
    except ValueError:
        shape = None
    if shape is not None and shape != a.shape:
        return None
    if a.size == b.size:
        return np.reshape(b, a.shape)
    return b if shape == a.shape else None


def _fake_mixed_add(node, feature_map, ir, pars, b_codes=None):
    """The Add or Sub of an int8 or int16 operand A and an int32 one B (a
    bias, or position embeddings) of as many values or broadcast to A, as
    the compiled model adds them: h = A's value brought to B's scale through
    the fixed-point form of sA / sB, then b + h - zB (a Sub: h - (b - zB),
    negated where B comes first) requantised through that of sB / sO (the
    factors ``libqelvc.mixed_sum_grid``).
    ``b_codes``: B's codes where the compiled model stores B otherwise than
    its entry's rounding gives them."""
    narrow = 0 if pars[0].get("dtype") == pars[2].get("dtype") else 1
    names = (node.input[narrow], node.input[1 - narrow])
    steps = _nonzero_steps((pars[narrow], pars[1 - narrow], pars[2])) if all(_per_tensor(p) for p in pars) else None
    if steps is None:
        return None
    (sa, za), (sb, zb), (so, zo) = steps
    lo, hi = _TRUNCATED_RANGE[pars[2]["dtype"]]
    a = _operand_codes(names[0], feature_map, ir, sa, za, lo, hi)
    b = _operand_codes(names[1], feature_map, ir, sb, zb, -2.0 ** 31, 2.0 ** 31 - 1) if b_codes is None \
        else np.asarray(b_codes, np.float64)
    b = _against(a, b)
    if b is None:
        return None
    from qelv.api.qelv_platform import import_packaged_compiler

    to_b, _, to_out = import_packaged_compiler().mixed_sum_grid(float(sa), float(sb), float(so))
    with np.errstate(invalid="ignore", over="ignore"):
        h = _fixed_multiply_add(a - za, 0, to_b)
        if node.op_type == "Sub":
            total = h - (b - zb) if narrow == 0 else (b - zb) - h
        else:
            total = b + h - zb
        v = _fixed_multiply_add(total, zo, to_out)
        v = np.clip(v, lo, hi).astype(np.float32)
    return ((v - np.float32(zo)) * so).astype(np.float32)


def _nonzero_steps(pars):
    """The (single-precision scale, zero point) of each entry of ``pars``
    (one each), None where a scale is 0."""
    steps = [(np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0])) for p in pars]
    return None if any(scale == 0 for scale, _ in steps) else steps


def _per_tensor(par):
    return len(np.ravel(par.get("scale", []))) == 1 and len(np.ravel(par.get("zero_point", []))) == 1 and \
        "qmode_dtype" not in par


def _relu_pair_entry(node, ir, quant_tab, par):
    """The entry of the Relu that alone reads the output (entry ``par``) of
    the Add or Mul ``node`` where that output passes to it at int32
    (``qmode`` "replace"): the compiled model runs the two as one layer,
    the sum (product) requantised straight to the Relu's grid. ``par``
    itself otherwise."""
    if par.get("qmode") != "replace" or node.output[0] in ir.outputs:
        return par
    readers = ir.next_nodes(node.output[0])
    if len(readers) != 1 or readers[0].op_type != "Relu" or len(readers[0].output) != 1:
        return par
    out = quant_tab.get(readers[0].output[0])
    if out is None or out.get("dtype") != par.get("dtype") or not _per_tensor(out):
        return par
    return out


def fake_integer_mul(node, feature_map, ir, quant_tab, par):
    """The output of entry ``par`` of the Mul ``node`` of two integer
    operands (int8 or int16, one scale and zero point each, int8 times
    int16 to int8 too; a constant one at most, broadcast to the other) as
    the compiled model multiplies them, and read back: the product of the
    codes less their zero points requantised through the fixed-point form
    of the single-precision (sa x sb) / sy, rounded half to even and
    saturated; None for any other Mul."""
    if node.op_type != "Mul" or len(node.input) != 2 or \
            any(n not in feature_map and n not in ir.consts for n in node.input) or \
            all(n in ir.consts for n in node.input):
        return None
    par = _relu_pair_entry(node, ir, quant_tab, par)
    pars = [quant_tab.get(n) for n in node.input] + [par]
    dtype = par.get("dtype")
    if dtype not in _TRUNCATED_RANGE or any(p is None or not _per_tensor(p) for p in pars):
        return None
    types = sorted([pars[0].get("dtype"), pars[1].get("dtype")])
    if types != [dtype, dtype] and not (dtype == "int8" and types == ["int16", "int8"]):
        return None
    steps = _nonzero_steps(pars)
    if steps is None:
        return None
    (sa, za), (sb, zb), (so, zo) = steps
    lo, hi = _TRUNCATED_RANGE[dtype]
    wide = node.input[0] in ir.consts
    with np.errstate(invalid="ignore", over="ignore"):
        a, b = (_operand_codes(n, feature_map, ir, s, z, *_TRUNCATED_RANGE[p["dtype"]]) - z
                for n, s, z, p in zip(node.input, (sa, sb), (za, zb), pars))
        a, b = (a, b) if not wide else (b, a)
        b = _against(a, b)
        if b is None:
            return None
        v = np.clip(_fixed_multiply_add(a * b, zo, np.float32(np.float32(sa * sb) / so)), lo, hi)
    return ((v.astype(np.float32) - np.float32(zo)) * so).astype(np.float32)


# The int32 step of a constant added to an int8 feature: no finer than the
# feature's step / 32767 nor than the constant's magnitude / 2^31; the
# step of a subtracted one on Lite, T3 and T4: its magnitude x 2^-20 (1 +
# 2^-20), no finer than the feature's step / 32767 either (2^-20 where both
# are 0), as the emitters write them (single precision).
_ADDED_STEP_OF_FEATURE = np.float32(3.0518509e-05)
_ADDED_STEP_OF_MAGNITUDE = np.float32(4.656613e-10)
_SUBTRACTED_STEP = np.float32(9.536752e-07)


def _scalar_operand(node, ir, quant_tab, par, generation):
    """(entries, codes) of the Add or Sub ``node`` of an int8 feature and a
    one-value float constant that the table leaves unquantised (a scalar),
    as the emitter quantises that constant to int32 for the element-wise
    stage: the entries of the node's inputs and output (the constant's
    made: per layer, zero point 0, the step positive) and the constant's
    code on that step, rounded to nearest from the double-precision
    product of the value and the step's reciprocal; None for another node."""
    if node.op_type not in ("Add", "Sub") or len(node.input) != 2:
        return None
    consts = [n in ir.consts for n in node.input]
    if consts.count(True) != 1:
        return None
    k = consts.index(True)
    name, feature = node.input[k], node.input[1 - k]
    if (quant_tab.get(name) or {}).get("dtype"):
        return None
    f_par = quant_tab.get(feature)
    if not f_par or f_par.get("dtype") != "int8" or par.get("dtype") != "int8" or not _per_tensor(f_par) or \
            not _per_tensor(par):
        return None
    value = np.asarray(ir.get_const(name))
    if value.size != 1 or value.dtype != np.float32:
        return None
    value = np.float32(value.ravel()[0])
    magnitude = np.float32(abs(value))
    if node.op_type == "Sub" and generation != _V2_CODE:
        step = max(np.float32(magnitude * _SUBTRACTED_STEP),
                   np.float32(np.float32(np.ravel(f_par["scale"])[0]) * _ADDED_STEP_OF_FEATURE))
        if step == 0:
            step = _SUBTRACTED_STEP
    else:
        step = max(np.float32((magnitude if magnitude else np.float32(1.0)) * _ADDED_STEP_OF_MAGNITUDE),
                   np.float32(np.float32(np.ravel(f_par["scale"])[0]) * _ADDED_STEP_OF_FEATURE))
    code = np.clip(np.rint(float(value) * (1.0 / float(step))), -2.0 ** 31, 2.0 ** 31 - 1)
    entry = {"name": name, "dtype": "int32", "scale": [float(step)], "zero_point": [0]}
    pars = [quant_tab.get(n) for n in node.input] + [par]
    pars[k] = entry
    return pars, code


def fake_integer_add(node, feature_map, ir, quant_tab, par, generation=None):
    """The output of entry ``par`` of the Add or Sub ``node`` of two integer
    operands, one of them a constant at most (one scale and zero point
    each, the output's type) as the
    compiled model adds them, and read back: both brought to its working
    grid (2^-14 of the larger input scale) through 16-bit fixed-point
    factors, rounded, summed (or subtracted) and requantised to the output
    (the factors ``libqelvc.sum_grid``); an int8 feature and an unquantised
    scalar (``_scalar_operand``, on the stage of an int32 operand); None for
    any other Add or Sub. ``generation``: the target's generation code."""
    if node.op_type not in ("Add", "Sub") or len(node.input) != 2 or \
            any(n not in feature_map and n not in ir.consts for n in node.input) or \
            all(n in ir.consts for n in node.input):
        return None
    scalar = _scalar_operand(node, ir, quant_tab, par, generation)
    if scalar is not None:
        return _fake_mixed_add(node, feature_map, ir, *scalar)
    dtype = par.get("dtype")
    pars = [quant_tab.get(n) for n in node.input] + [par]
    if dtype in _TRUNCATED_RANGE and all(p is not None for p in pars) and \
            sorted([pars[0].get("dtype"), pars[1].get("dtype")]) == sorted([dtype, "int32"]):
        return _fake_mixed_add(node, feature_map, ir, pars)
    pars[2] = par = _relu_pair_entry(node, ir, quant_tab, par)
    if dtype not in _TRUNCATED_RANGE or any(
            p is None or p.get("dtype") != dtype or "qmode_dtype" in p or len(np.ravel(p.get("scale", []))) != 1
            or len(np.ravel(p.get("zero_point", []))) != 1 for p in pars):
        return None
    grids = _nonzero_steps(pars)
    if grids is None:
        return None
    from qelv.api.qelv_platform import import_packaged_compiler

    (sa, za), (sb, zb), (so, zo) = grids
    lo, hi = _TRUNCATED_RANGE[dtype]

    def steps(name, scale, zero_point):
        # A constant operand as the compiled model stores it.
        if name in feature_map:
            return np.rint(np.asarray(feature_map[name], np.float32) / scale)
        return _codes(ir.get_const(name), scale, zero_point, lo, hi) - zero_point

    with np.errstate(invalid="ignore", over="ignore"):
        a, b = steps(node.input[0], sa, za), steps(node.input[1], sb, zb)
        ka, kb, ko = import_packaged_compiler().sum_grid(float(sa), float(sb), float(so))
        sign = -1.0 if node.op_type == "Sub" else 1.0
        total = _fixed_multiply_add(a, 0, ka) + sign * _fixed_multiply_add(b, 0, kb)
        v = np.clip(_fixed_multiply_add(total, zo, ko), lo, hi).astype(np.float32)
    return ((v - np.float32(zo)) * so).astype(np.float32)


def _generation_code(tag):
    """The generation code of the generation tagged ``tag`` ("lite": 0),
    None for no tag or an unknown one."""
    from qelv.base.from_compiler.TargetDescription import GENERATIONS

    return GENERATIONS.get(tag, {}).get("code") if tag else None


_V2_CODE = _generation_code("v2")
_T3_CODE = _generation_code("t3")
_T4_CODE = _generation_code("t4")


def _pool_reciprocal(count, generation):
    """The averaging coefficient of each window count (an array) as the
    target's emitter writes it into the pooling task, which the NPU
    multiplies by (``libqelvc.pool_average_coefficients``); a count of 0,
    a window of padding alone, sums nothing and takes that of 1."""
    from qelv.api.qelv_platform import import_packaged_compiler

    count = np.asarray(count)
    counts, at = np.unique(np.maximum(count, 1), return_inverse=True)
    k = import_packaged_compiler().pool_average_coefficients(int(generation), [int(n) for n in counts])
    return np.asarray(k, dtype=np.float64)[at].reshape(count.shape)


def _average_window(node, ir, shape_in, shape_out):
    """The window of the integer average ``node`` over an input of
    ``shape_in`` giving ``shape_out`` (both NCHW): (kh, kw, sh, sw, top,
    left, bottom, right) as the compiled model takes it, SAME pads made
    from the output's extent; None for a pool that it does not average so
    (other ranks, dilations)."""
    if len(shape_in) != 4 or len(shape_out) != 4:
        return None
    h, w = shape_in[2:]
    if node.op_type == "GlobalAveragePool":
        return h, w, 1, 1, 0, 0, 0, 0
    kernel = list(ir.get_attr(node, "kernel_shape", False) or [])
    strides = list(ir.get_attr(node, "strides", False) or [1, 1])
    pads = list(ir.get_attr(node, "pads", False) or [0, 0, 0, 0])
    dilations = list(ir.get_attr(node, "dilations", False) or [1, 1])
    if len(kernel) != 2 or len(strides) != 2 or len(pads) != 4 or any(d != 1 for d in dilations) or \
            min(kernel) < 1 or min(strides) < 1:
        return None
    mode = ir.get_attr(node, "auto_pad", False) or "NOTSET"
    if mode in ("SAME_UPPER", "SAME_LOWER") and not any(pads):
        for axis in range(2):
            total = max((shape_out[2 + axis] - 1) * strides[axis] + kernel[axis] - shape_in[2 + axis], 0)
            begin = total // 2 if mode == "SAME_UPPER" else total - total // 2
            pads[axis], pads[axis + 2] = begin, total - begin
    return kernel[0], kernel[1], strides[0], strides[1], pads[0], pads[1], pads[2], pads[3]


def integer_average_codes(codes, window, zero_point, include_pad, generation, shape_out):
    """The integer average pool of ``codes`` (an integer array, NCHW) as the
    compiled model computes it, in the input's quantisation: each window's
    sum of codes (with count_include_pad, or for a whole window of a pool
    with no leading pads, the pads inside the padded plane counted as the
    zero point, what lies past the end pads not) times the coefficients
    the target's emitter writes for its columns and its rows
    (``_pool_reciprocal``): on Lite the whole window's
    columns then rows, each product rounded at 2^-16 in turn, and a clipped
    window's count at once; on the later generations both products rounded
    once at 2^-32, ties to even. A window of padding only gives the zero
    point. ``window``: (kh, kw, sh, sw, top, left, bottom, right)."""
    kh, kw, sh, sw, top, left, bottom, right = window
    n, c, h, w = codes.shape
    oh, ow = shape_out[2:]
    total = np.zeros((n, c, h + 1, w + 1), dtype=np.int64)
    total[:, :, 1:, 1:] = np.cumsum(np.cumsum(codes.astype(np.int64), axis=2), axis=3)
    ys, xs = np.arange(oh, dtype=np.int64) * sh - top, np.arange(ow, dtype=np.int64) * sw - left
    y0, y1 = np.clip(ys, 0, h), np.clip(ys + kh, 0, h)
    x0, x1 = np.clip(xs, 0, w), np.clip(xs + kw, 0, w)
    rh, rw = np.maximum(y1 - y0, 0)[:, None], np.maximum(x1 - x0, 0)[None, :]
    s = total[:, :, y1][:, :, :, x1] - total[:, :, y0][:, :, :, x1] - total[:, :, y1][:, :, :, x0] + \
        total[:, :, y0][:, :, :, x0]
    include = np.logical_or(bool(include_pad), (top == 0 and left == 0) & (rh == kh) & (rw == kw))
    ph = np.where(include, (np.minimum(ys + kh, h + bottom) - ys)[:, None], rh)
    pw = np.where(include, (np.minimum(xs + kw, w + right) - xs)[None, :], rw)
    s = s + np.where(include, ph * pw - rh * rw, 0) * zero_point
    s = s.astype(np.float64)
    r16 = 2.0 ** -16
    if generation == 0:
        # Each product is an integer in doubles: truncating keeps it.
        whole = np.rint(np.trunc(np.rint(np.trunc(s * _pool_reciprocal(pw, 0)) * r16) * _pool_reciprocal(ph, 0))
                        * r16)
        clipped = np.rint(np.trunc(s * _pool_reciprocal(rh * rw, 0)) * r16)
        average = np.where(include, whole, clipped)
    else:
        first = np.trunc(s * _pool_reciprocal(np.where(include, pw, rw), generation))
        average = np.rint(np.trunc(first * _pool_reciprocal(np.where(include, ph, rh), generation)) * r16 * r16)
    return np.where((rh > 0) & (rw > 0), average, zero_point).astype(np.int64)


def _average_blocks(window, shape_in, shape_out, generation, readers):
    """The blocks (rows, columns) in which the compiled model averages a
    pool of ``window`` over ``shape_in`` (NCHW), or None where it averages a
    window at once: a window of the whole plane, unpadded, beyond the
    pooling kernel limit is cut into near-equal blocks of at most that
    extent (Lite: at most the limit of blocks along each axis, else the CPU
    runs it; T3 and T4: at most what the kernel fields hold, and only where
    the input has no other reader than the pool, ``readers``)."""
    from qelv.base.from_compiler.TargetDescription import GENERATIONS

    tags = {g["code"]: tag for tag, g in GENERATIONS.items()}
    tag = tags.get(generation)
    kh, kw, _, _, top, left, bottom, right = window
    h, w = shape_in[2:]
    limit = GENERATIONS[tag]["params"].get("hw_param_64") if tag else None
    if not limit or list(shape_out[2:]) != [1, 1] or (kh, kw) != (h, w) or any((top, left, bottom, right)) or \
            (h <= limit and w <= limit):
        return None
    rows, columns = -(-h // limit), -(-w // limit)
    if tag == "lite":
        return None if rows > limit or columns > limit else (rows, columns)
    if tag == "v2":
        return rows, columns
    tiles = 8 if tag == "t4" else 16
    return None if rows > tiles or columns > tiles or readers > 1 else (rows, columns)


def _split_evenly(total, parts):
    """``total`` in ``parts`` near-equal parts, the larger ones last."""
    q, r = divmod(total, parts)
    return [q] * (parts - r) + [q + 1] * r


def block_average_codes(codes, blocks, generation, lo, hi):
    """The average of each whole plane of ``codes`` (NCHW integers) in
    ``blocks`` (``_average_blocks``) as the compiled model's tasks compute
    it, with the coefficients its emitter writes
    (``libqelvc.pool_block_coefficients``): each block's sum times the
    coefficients of the largest block's columns and rows, rounded as the
    generation rounds (Lite after each product at 2^-16, the others once at
    2^-32), stored in the element type [lo, hi]; then the sum of the block
    results times the last task's coefficients (the largest block over the
    extent, taken so that each pixel weighs 1 / (H x W))."""
    from qelv.api.qelv_platform import import_packaged_compiler
    from qelv.base.from_compiler.TargetDescription import GENERATIONS

    lite = generation == GENERATIONS["lite"]["code"]
    n, c, h, w = codes.shape
    k = import_packaged_compiler().pool_block_coefficients(generation, blocks[0], h, blocks[1], w)

    def weighed(s, cw, ch):
        s = np.asarray(s, dtype=np.int64)
        if lite:
            return _shift_round_even(_shift_round_even(s * int(cw), 16) * int(ch), 16)
        return _shift_round_even(s * int(cw) * int(ch), 32)

    rows, cols = _split_evenly(h, blocks[0]), _split_evenly(w, blocks[1])
    total = np.zeros((n, c), dtype=np.int64)
    r0 = 0
    for bh in rows:
        c0 = 0
        for bw in cols:
            s = codes[:, :, r0:r0 + bh, c0:c0 + bw].astype(np.int64).sum(axis=(2, 3))
            total += np.clip(weighed(s, k["column_block"], k["row_block"]), lo, hi)
            c0 += bw
        r0 += bh
    return np.clip(weighed(total, k["column_last"], k["row_last"]), lo, hi).reshape(n, c, 1, 1)


def _shift_round_even(v, shift):
    """The integers ``v`` over 2^``shift``, to the nearest, ties to even."""
    q = v >> shift
    rest = v - (q << shift)
    half = 1 << (shift - 1)
    return q + ((rest > half) | ((rest == half) & ((q & 1) == 1)))


def integer_average(codes, window, zero_point, include_pad, generation, shape_out, readers, lo, hi):
    """The integer average pool of ``codes`` (NCHW) of ``window`` as the
    compiled model computes it for the generation: in blocks where its tasks
    cut the window into them (``_average_blocks``, ``block_average_codes``;
    ``readers``: the readers of the pool's input, [lo, hi] the element
    type's codes), else at once (``integer_average_codes``)."""
    blocks = _average_blocks(window, list(codes.shape), shape_out, generation, readers)
    if blocks is not None:
        return block_average_codes(codes, blocks, generation, lo, hi)
    return integer_average_codes(codes, window, zero_point, include_pad, generation, shape_out)


def fake_integer_average(node, feature_map, ir, quant_tab, par, generation):
    """The output of entry ``par`` of the AveragePool or GlobalAveragePool
    ``node`` of an integer input of the same grid (the output in the
    input's quantisation) as the compiled model computes it from the codes
    (``integer_average_codes``; ``generation``: the target's generation
    code, 0 for Lite), and read back; None for any other layer, or where
    the generation is not known."""
    if node.op_type not in _INTEGER_AVERAGES or generation is None or not node.input or \
            node.input[0] not in feature_map or par.get("dtype") not in _TRUNCATED_RANGE:
        return None
    i_par = quant_tab.get(node.input[0])
    if i_par is None or _skipped(node.input[0]) or not _plain_grid(par) or not _plain_grid(i_par) or \
            not _same_grid(i_par, par):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    shape_out = ir.get_shape(node.output[0])
    if node.op_type == "GlobalAveragePool" and x.ndim == 4:
        shape_out = list(x.shape[:2]) + [1, 1]
    if shape_out is None or len(shape_out) != 4 or not all(isinstance(d, int) and d >= 0 for d in shape_out) or \
            x.ndim != 4 or list(shape_out[:2]) != list(x.shape[:2]):
        return None
    window = _average_window(node, ir, list(x.shape), shape_out)
    if window is None:
        return None
    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    scale, zero_point = np.float32(np.ravel(par["scale"])[0]), int(np.ravel(par["zero_point"])[0])
    with np.errstate(invalid="ignore", over="ignore"):
        codes = _codes(x, scale, zero_point, lo, hi).astype(np.int64)
    include_pad = node.op_type == "AveragePool" and _attribute(node, "count_include_pad", 0)
    readers = len(ir.next_nodes(node.input[0])) + (node.input[0] in ir.outputs)
    y = integer_average(codes, window, zero_point, include_pad, generation, shape_out, readers, lo, hi)
    # Stored in the output's integer type, as the kernel casts it.
    y = y.astype(np.int8 if par["dtype"] == "int8" else np.int16).astype(np.float32)
    return ((y - np.float32(zero_point)) * scale).astype(np.float32)


def _layer_norm_rows(node, feature_map, ir):
    """(input as float32, the names of its scale and bias, eps in single
    precision, the count of groups) of the cxLayerNorm ``node``, or None
    where its scale and bias are not both constants (or both absent) or
    the input does not part into its groups."""
    params = [n for n in node.input[1:3] if n]
    if len(params) not in (0, 2) or any(n not in ir.consts for n in params):
        return None
    attrs = {a.name: a for a in node.attribute}
    normalised = len(attrs["normalized_shape"].ints) if "normalized_shape" in attrs else 1
    eps = np.float32(attrs["eps"].f if "eps" in attrs else 1e-5)
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    groups = int(np.prod(x.shape[:max(x.ndim - normalised, 0)], dtype=np.int64))
    if groups <= 0 or x.size % groups:
        return None
    return x, params, eps, groups


def int16_layer_norm(node, feature_map, ir, quant_tab, par):
    """The output of entry ``par`` (int16, one scale) of the cxLayerNorm
    ``node`` over its int16 input, read back: the codes that the compiled
    model's CPU layer norm gives (``libqelvc.int16_layer_norm``), its scale
    and bias read as the layer stores them (their entries' grids); None
    where the layer is not of that form."""
    from qelv.api.qelv_platform import import_packaged_compiler

    x_par = quant_tab[node.input[0]]
    sx, zx = _entry_scales(x_par)
    sy, zy = _entry_scales(par)
    if sx.size != 1 or zx.size != 1 or sy.size != 1 or zy.size != 1:
        return None
    layer = _layer_norm_rows(node, feature_map, ir)
    if layer is None:
        return None
    x, params, eps, groups = layer
    size = x.size // groups
    values = []
    for n in params:
        v = np.asarray(ir.get_const(n), dtype=np.float32)
        if n in quant_tab:
            v = fake_tensor(v, quant_tab[n], node=node, ir=ir)
        if v is None or v.size not in (1, size):
            return None
        values.append(np.resize(np.ravel(v).astype(np.float32), size).tolist())
    codes = _codes(x, sx[0], zx[0], -32768, 32767).astype(np.int16).reshape(groups, size)
    y = import_packaged_compiler().int16_layer_norm(codes, float(sx[0]), int(zx[0]), float(sy[0]), int(zy[0]),
                                                    *(values or [[], []]), eps=float(eps))
    return ((np.asarray(y, dtype=np.float32) - np.float32(zy[0])) * np.float32(sy[0])).reshape(x.shape)


def fake_layer_norm(node, feature_map, ir, quant_tab, par):
    """The float16 (or int16) output of entry ``par`` of the cxLayerNorm
    ``node`` as the compiled model computes it from its float16 (int16)
    input, in single precision and in order: per group the plain sums of
    the values and of their squares, mean = S1 / G, var = S2 / G - mean^2,
    (x - mean) / sqrt(var + eps), times the scale and plus the bias (read in
    single precision), then rounded to float16; None for another layer. The
    int16 one is the compiled model's CPU layer norm itself
    (``int16_layer_norm``)."""
    if node.op_type != "cxLayerNorm" or not node.input or node.input[0] not in feature_map or \
            "qmode_dtype" in par:
        return None
    x_par = quant_tab.get(node.input[0]) or {}
    if par.get("dtype") == "int16" and x_par.get("dtype") == "int16" and "qmode_dtype" not in x_par:
        return int16_layer_norm(node, feature_map, ir, quant_tab, par)
    if par.get("dtype") != "float16" or x_par.get("dtype") != "float16":
        return None
    layer = _layer_norm_rows(node, feature_map, ir)
    if layer is None:
        return None
    x, params, eps, groups = layer
    import libvecmath

    rows = x.reshape(groups, -1)
    size = rows.shape[1]
    scale, bias = [np.resize(np.ravel(ir.get_const(n)).astype(np.float32), size) for n in params] if params \
        else (None, None)
    # In one pass, bit for bit: s1, s2 = the float32 cumsums' last values of
    # the rows and of their squares, k = np.float32(1.0) / np.float32(size),
    # mean = s1 x k, var = s2 x k - mean^2, (rows - mean) x (np.float32(1.0)
    # / np.sqrt(var + eps)), x scale + bias, rounded to float16.
    return libvecmath.float16_layer_norm(rows, eps, scale, bias).reshape(x.shape)


def fake_float16_softmax(node, feature_map, quant_tab, par, input_in_float16=False):
    """The float16 output of entry ``par`` of the Softmax ``node`` (an axis
    given) of a float16 input (or a model input handed in float16:
    ``input_in_float16``) as the compiled model computes it, in single
    precision over the rows from the axis to the last dimension: e = exp(x -
    the row's maximum), their plain sum s in order, e x (1 / s), rounded to
    float16; None for another layer or a row holding a NaN."""
    if node.op_type != "Softmax" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") != "float16" or "qmode_dtype" in par or \
            not (input_in_float16 or (quant_tab.get(node.input[0]) or {}).get("dtype") == "float16"):
        return None
    axis = [a.i for a in node.attribute if a.name == "axis"]
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    if not axis or not -x.ndim <= axis[0] <= x.ndim:
        return None
    axis = axis[0] + x.ndim if axis[0] < 0 else axis[0]
    rows = x.reshape(int(np.prod(x.shape[:axis], dtype=np.int64)), -1)
    if rows.shape[1] == 0:
        return None
    import libvecmath

    # The steps above, bit for bit: e = np.exp((rows - rows.max(axis=1,
    # keepdims=True)).astype(np.float64)).astype(np.float32), total = the
    # float32 cumsum's last value, e * (np.float32(1.0) / total) rounded to
    # float16.
    y = libvecmath.float16_softmax(rows)
    return None if y is None else y.reshape(x.shape)


def fake_integer_softmax(node, feature_map, quant_tab, par):
    """The int8 or int16 output of entry ``par`` of the Softmax ``node`` of
    an input of the same type (one scale and zero point each), read back:
    the codes of the compiled model's CPU Softmax (``libqelvc.int8_softmax``
    or ``int16_softmax``) over the rows from the axis (1 where none is
    given) to the last dimension. None for another layer, an input of
    another type, empty or holding a NaN, or an entry of several scales."""
    if node.op_type != "Softmax" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") not in ("int8", "int16") or not _per_tensor(par):
        return None
    src = quant_tab.get(node.input[0]) or {}
    if src.get("dtype") != par["dtype"] or not _per_tensor(src):
        return None
    x = np.asarray(feature_map[node.input[0]], dtype=np.float32)
    axis = [a.i for a in node.attribute if a.name == "axis"]
    axis = axis[0] if axis else 1
    if x.size == 0 or np.isnan(x).any() or not -x.ndim <= axis <= x.ndim:
        return None
    axis = axis + x.ndim if axis < 0 else axis
    from qelv.api.qelv_platform import import_packaged_compiler

    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    (sx, zx), (sy, zy) = [(np.float32(np.ravel(p["scale"])[0]), int(np.ravel(p["zero_point"])[0]))
                          for p in (src, par)]
    rows = _codes(x, sx, zx, lo, hi).astype(par["dtype"]).reshape(int(np.prod(x.shape[:axis], dtype=np.int64)), -1)
    softmax = getattr(import_packaged_compiler(), par["dtype"] + "_softmax")
    y = softmax(rows, float(sx), zx, float(sy), zy)
    return ((np.asarray(y, dtype=np.float32) - np.float32(zy)) * sy).astype(np.float32).reshape(x.shape)


def fake_float_conversion(node, feature_map, ir, quant_tab, par):
    """The float16 or float tensor inside the graph that the cxDataConvert
    ``node`` converts to the integer entry ``par`` (one scale s and zero
    point z), as the compiled model converts it, and read back: x x (1 / s)
    + z in single precision, rounded half to even and saturated (NaN to the
    largest code). The zero point is added before the rounding: where x / s
    lies a little off a half, the single-precision sum can land on it and
    go to the even side, a step from round(x / s) + z. None for another
    layer, or a model input (``fake_input_conversion``)."""
    if node.op_type != "cxDataConvert" or not node.input or node.input[0] not in feature_map or \
            node.input[0] in ir.inputs or par.get("dtype") not in _TRUNCATED_RANGE or "qmode_dtype" in par:
        return None
    scale, zero_point = _entry_scales(par)
    source = (quant_tab.get(node.input[0]) or {}).get("dtype", "float32")
    if scale.size != 1 or zero_point.size != 1 or scale[0] == 0 or source not in ("float16", "float32"):
        return None
    import libvecmath

    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    # In one pass, bit for bit: x rounded to float16 where its source is,
    # q = np.rint(x x (np.float32(1.0) / scale) + zp), a NaN at hi, clipped
    # to [lo, hi], (q - zp) x scale.
    return libvecmath.fake_grid(feature_map[node.input[0]], scale[0], np.float32(zero_point[0]), lo, hi, False,
                                half_input=source == "float16")


def fake_dequantisation(node, feature_map, quant_tab, par):
    """The float32 tensor that the cxDataConvert ``node`` takes from an int8
    or int16 entry, as the compiled model converts it: (q - z) x s of each
    code, +0 at the zero point. The simulator holds that product already,
    but a code that a rounding of a value just below 0 left as -0 gave -0
    there. None for another layer."""
    if node.op_type != "cxDataConvert" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") != "float32" or (quant_tab.get(node.input[0]) or {}).get("dtype") not in _TRUNCATED_RANGE:
        return None
    # x + 0 is x, but +0 for -0.
    return np.asarray(feature_map[node.input[0]], dtype=np.float32) + np.float32(0.0)


def fake_integer_conversion(node, feature_map, quant_tab, par):
    """The int8 or int16 tensor that the cxDataConvert ``node`` brings from
    another integer entry to the integer entry ``par`` (one scale and zero
    point each), as the compiled model converts it, and read back: (q - z)
    x (s / s') + z' through the NPU's fixed-point form of the ratio
    (``_fixed_multiply_add``), saturated. Rounding x / s' + z' instead
    gives another code where the fixed-point factor's product lies on the
    other side of a half. None for another layer."""
    if node.op_type != "cxDataConvert" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") not in _TRUNCATED_RANGE or "qmode_dtype" in par:
        return None
    src = quant_tab.get(node.input[0]) or {}
    if src.get("dtype") not in _TRUNCATED_RANGE or "qmode_dtype" in src:
        return None
    if any(len(np.ravel(p.get("scale", []))) != 1 or len(np.ravel(p.get("zero_point", []))) != 1 for p in (src, par)):
        return None
    si, so = np.float32(np.ravel(src["scale"])[0]), np.float32(np.ravel(par["scale"])[0])
    zi, zo = int(np.ravel(src["zero_point"])[0]), int(np.ravel(par["zero_point"])[0])
    if si == 0 or so == 0:
        return None
    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    codes = np.rint(np.asarray(feature_map[node.input[0]], np.float32) / si) + zi
    q = np.clip(_fixed_multiply_add(codes - zi, zo, np.float32(si / so)), lo, hi)
    return ((q.astype(np.float32) - np.float32(zo)) * so).astype(np.float32)


# A nearest Resize of tf_half_pixel_for_nn picks R((o + 0.5) / s): the
# half_pixel coordinate rounded by these modes.
_TF_NEAREST = {"round_prefer_floor": "ceil", "floor": "round_prefer_ceil"}


def fake_integer_resize(node, feature_map, ir, quant_tab, par):
    """The int8 output of entry ``par`` of the Resize ``node`` of an int8
    NCHW input (one scale and zero point each) as the compiled model
    computes it, and read back, where it computes the exact interpolation
    of the input's codes less their zero point (a linear Resize, and a
    nearest one whose axes' ratios both have large denominators): times
    the ratio of the steps in double precision, rounded once from the
    output's zero point half to even (the compiler's own kernel). A
    three-dimensional input [N, C, L] is resized as the plane [N, C, L, 1]
    that the compiled model holds it in. None for another layer, or one the
    kernel does not compute so."""
    if node.op_type != "Resize" or not node.input or node.input[0] not in feature_map or \
            par.get("dtype") != "int8" or "qmode_dtype" in par:
        return None
    attrs = {a.name: (a.s.decode() if a.type == a.STRING else a.i if a.type == a.INT else a.f) for a in node.attribute}
    mode = attrs.get("mode", "nearest")
    if mode not in ("linear", "nearest"):
        return None
    src = quant_tab.get(node.input[0]) or {}
    if src.get("dtype") != "int8" or "qmode_dtype" in src or \
            any(len(np.ravel(p.get("scale", []))) != 1 or len(np.ravel(p.get("zero_point", []))) != 1
                for p in (src, par)):
        return None
    x = np.asarray(feature_map[node.input[0]], np.float32)
    shape = declared = ir.get_shape(node.output[0])
    if x.ndim == 3 and shape and len(shape) == 3:
        x, shape = x[:, :, :, None], list(shape) + [1]
    if x.ndim != 4 or not np.all(np.isfinite(x)) or not shape or len(shape) != 4 or any(not isinstance(d, int) or d < 1 for d in shape) or \
            list(shape[:2]) != list(x.shape[:2]):
        return None
    si, so = np.float32(np.ravel(src["scale"])[0]), np.float32(np.ravel(par["scale"])[0])
    zi, zo = int(np.ravel(src["zero_point"])[0]), int(np.ravel(par["zero_point"])[0])
    if si == 0 or so == 0:
        return None
    from qelv.api.qelv_platform import import_packaged_compiler

    compiler = import_packaged_compiler()
    coordinates = attrs.get("coordinate_transformation_mode", "half_pixel")
    nearest = attrs.get("nearest_mode", "round_prefer_floor")
    # The interpreter reads a nearest pick of tf_half_pixel_for_nn as one of half_pixel.
    if mode == "nearest" and coordinates == "tf_half_pixel_for_nn" and nearest in _TF_NEAREST:
        coordinates, nearest = "half_pixel", _TF_NEAREST[nearest]
    if not compiler.int8_resize_is_exact(list(x.shape), shape[2], shape[3], coordinates, mode):
        return None
    codes = np.clip(np.rint(x / si) + zi, -128, 127).astype(np.int8)
    try:
        q = compiler.int8_resize(codes, float(si), zi, float(so), zo, shape[2], shape[3], coordinates, mode,
                                 nearest)
    except (RuntimeError, ValueError):  # the kernel's refusal: the layer's own result stands
        return None
    return ((np.asarray(q, np.float32) - np.float32(zo)) * so).astype(np.float32).reshape(declared)


def fake_input_conversion(tensor, mean, std, par, plans=None):
    """A float model input (NCHW; normalised where it is four-dimensional,
    as the simulator prepares it) converted to the integer entry ``par`` as
    the compiled model's input normalisation converts the caller's values,
    and read back: a four-dimensional input of at most four channels in
    fixed point (a 16-bit multiplier M, a shift S and an offset Z per
    channel: (x M + Z 2^S) / 2^S, rounded), one of more channels as
    (x - mean') / std' and any other per tensor as (x - offset) x (1 /
    step), both in single precision; each value then takes the code of
    every rounding conversion (``libqelvc.grid_codes``: ties to even,
    saturated, a NaN at the largest code), read back as (q - z) x s, so +0
    at the zero point. ``plans``: a
    dictionary that keeps the per-channel constants (``_channel_conversion``)
    by mean, std, scale, zero point and channel count."""
    tensor = np.asarray(tensor, dtype=np.float32)
    scale = np.float32(np.ravel(par["scale"])[0])
    zp = int(np.ravel(par["zero_point"])[0])
    lo, hi = _TRUNCATED_RANGE[par["dtype"]]
    mean = np.ravel(np.asarray(mean, dtype=np.float64))
    std = np.ravel(np.asarray(std, dtype=np.float64))
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        if tensor.ndim != 4:
            m0, s0 = np.float32(mean[0] if mean.size else 0.0), np.float32(std[0] if std.size else 1.0)
            step = np.float32(scale * s0)
            offset = np.float32(m0 - np.float32(np.float32(zp) * step))
            y = (tensor - offset) * (np.float32(1.0) / step)
        else:
            channels = tensor.shape[1]
            key = (tuple(mean.tolist()), tuple(std.tolist()), float(scale), zp, channels)
            plan = None if plans is None else plans.get(key)
            if plan is None:
                plan = _channel_conversion(mean, std, scale, zp, channels)
                if plans is not None:
                    plans[key] = plan
            stds, means, fixed, a, b = plan
            import libvecmath

            # The same steps natively, one pass; the NumPy steps where a
            # value is not finite.
            v = libvecmath.input_conversion(np.ascontiguousarray(tensor), stds, means, fixed, a, b, zp, lo, hi,
                                            scale)
            if v is not None:
                return v
            raw = (tensor.astype(np.float64) * stds + means).astype(np.float32)
            if fixed is not None:
                # (x M + Z 2^S) in single precision, then / 2^S in double,
                # rounded there.
                y = np.rint((raw * a + b).astype(np.float64) / fixed).astype(np.float32)
            else:
                y = (raw - a) / b
    from qelv.api.qelv_platform import import_packaged_compiler

    # y lies on the code grid itself (step 1, zero point 0).
    q = import_packaged_compiler().grid_codes(np.asarray(y, np.float32), 1.0, 0, lo, hi).astype(np.float32)
    return ((q - np.float32(zp)) * scale).astype(np.float32)


def _channel_conversion(mean, std, scale, zp, channels):
    """The per-channel constants of ``fake_input_conversion`` for a
    four-dimensional input of ``channels`` channels, each of the shape [1,
    channels, 1, 1]: (std, mean, 2^S (None beyond four channels), M, Z 2^S)
    in fixed point, else (std, mean, None, mean', std')."""
    from qelv.api.qelv_platform import import_packaged_compiler

    means = np.broadcast_to(mean, (channels,)) if mean.size in (1, channels) else np.zeros(channels)
    stds = np.broadcast_to(std, (channels,)) if std.size in (1, channels) else np.ones(channels)
    shape = (1, channels, 1, 1)
    # Each channel's factor, offset and fixed-point form as every run takes
    # them (libqelvc.input_conversion); a factor that the form does not hold
    # (2^15 and above) takes the single-precision form, as more than four
    # channels do.
    conversions = [] if channels > 4 else [
        import_packaged_compiler().input_conversion(float(stds[c]), float(means[c]), float(scale), zp)
        for c in range(channels)]
    if channels > 4 or not all(c["fixed"] for c in conversions):
        s_c = (stds.astype(np.float32) * scale).astype(np.float32)
        m_c = (means.astype(np.float32) - s_c * np.float32(zp)).astype(np.float32)
        return stds.reshape(shape), means.reshape(shape), None, m_c.reshape(shape), s_c.reshape(shape)
    multipliers, offsets, powers = [], [], []
    for c in conversions:
        multipliers.append(np.float32(c["mantissa"]))
        offsets.append(np.float32(c["offset"] * 2 ** c["shift"]))
        powers.append(2.0 ** c["shift"])
    return (stds.reshape(shape), means.reshape(shape), np.array(powers, np.float64).reshape(shape),
            np.array(multipliers, np.float32).reshape(shape), np.array(offsets, np.float32).reshape(shape))


# ------------------------------------------------------------------ metrics

def _calc_err(name, f_feature_map, fake_feature_map, fake_feature_map_f_in, qnt_err_dict):
    """Stores under ``name`` the cosine similarity of the float result and the
    simulated one (``entire_error``) and of the float result and the layer's
    own simulated result on float inputs (``per_layer_error``)."""
    from qelv.api.accuracy_analysis import similarity

    f_o = np.ravel(f_feature_map[name]).astype(np.float32)
    qnt_o = np.ravel(fake_feature_map[name]).astype(np.float32)
    f_in_qnt_o = np.ravel(fake_feature_map_f_in[name]).astype(np.float32)
    # A cosine, or the word that says what the tensor is where none says it
    # (all zeros, a mask, inf or NaN).
    qnt_err_dict[name] = {}
    qnt_err_dict[name]["entire_error"] = similarity(f_o, qnt_o)
    qnt_err_dict[name]["per_layer_error"] = similarity(f_o, f_in_qnt_o)


def _as_folder(out):
    """``out`` as an opened output folder: a path is opened (made when
    missing)."""
    return OutputFolder.given(out)


def _snapshot_tensor(out, name, f_feature_map, fake_feature_map):
    """Writes the float and the simulated values of tensor ``name`` as text
    (flattened, NHWC order with SNAP_NHWC=1) into "golden" and "simulator"
    of the opened output folder ``out`` (an ``OutputFolder``), under the
    name with "/", ".", ":" and ";" made "_" (so that no file leaves its
    folder). The text writer is handed the new file's descriptor."""
    out = _as_folder(out)
    base = snapshot_name(name, ".txt")
    f_tensor = qnt_tensor = None
    nhwc = os.environ.get("SNAP_NHWC") == "1"

    def flat(array):
        array = np.asarray(array)
        return (array.transpose(0, 2, 3, 1) if nhwc else array).flatten()

    if f_feature_map:
        f_tensor = flat(f_feature_map[name])
    if fake_feature_map:
        qnt_tensor = flat(fake_feature_map[name])
    import libvecmath

    for tensor, folder in ((f_tensor, "golden"), (qnt_tensor, "simulator")):
        if tensor is not None:
            if not tensor.flags["C_CONTIGUOUS"]:
                tensor = np.ascontiguousarray(tensor)
            out.folder(folder).write(base, lambda f, t=tensor: libvecmath.savetxt(f.fileno(), t))


# ----------------------------------------------------------------- pictures

def _save_data_distribution(output_dir, data, num_bin=50, weight_name=None, act_name=None):
    """Histogram pictures: of the array ``data`` named ``weight_name``, or of
    every entry of the dictionary ``data`` (only those named in ``act_name``
    when it is a non-empty list), into the opened folder ``output_dir`` (an
    ``OutputFolder``; a path is opened)."""
    output_dir = _as_folder(output_dir)
    if weight_name:
        _image_drawing(np.reshape(data, -1), weight_name, num_bin, output_dir)
        return
    for name, tensor in data.items():
        if isinstance(act_name, list) and act_name and name not in act_name:
            continue
        _image_drawing(np.reshape(tensor, -1), name, num_bin, output_dir)


def _image_drawing(data, name, num_bin, img_path):
    """Draws the histogram of ``data`` (``num_bin`` bins from its minimum to its
    maximum) as a bar chart titled after tensor ``name`` and saves it as
    <name>.jpg (a JPEG picture) in the opened folder ``img_path``, the name spelled as in the text snapshots
    ("/", ".", ":" and ";" made "_"). The figure is a figure of its
    own, so drawing touches no process-wide plotting state."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    lo, hi = np.min(data), np.max(data)
    hist, _ = np.histogram(data, bins=num_bin, range=(lo, hi))
    fig = Figure()
    FigureCanvasAgg(fig)
    ax1 = fig.subplots()
    fig.set_size_inches(40, 24)
    if lo == hi:
        x = np.linspace(lo - 0.5, hi + 0.5, num_bin)
        width = 0.1
    else:
        x = np.linspace(lo, hi, num_bin)
        width = (hi - lo) / num_bin
    ax1.bar(x, hist, width=width, align="edge", label="Data")
    ax1.yaxis.set_tick_params(labelsize=15)
    ax1.set_xticks(x)
    ax1.set_ylabel("Count", fontsize="xx-large")
    ax1.set_title("The Distribution of " + name + " Data", fontsize="x-large")
    ax1.legend(fontsize="x-large", loc="upper right")
    img_path.write(safe_dump_name(name) + ".jpg", lambda f: fig.savefig(f, format="jpeg"))
