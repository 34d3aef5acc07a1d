"""The float16 watch of ``QELVBase`` (``Float16Watch``, one of its bases): the
build's check of the float16 ranges of a float build over its dataset, the
int8 steps that calibration saw wipe a tensor, and the watch of every host
run for float16 layers that overflow to infinity."""

import os
from collections import OrderedDict

import numpy as np

from qelv.api.qelv_log import qelvLog

# Samples of a float build's dataset that its float16 range check runs.
_FLOAT16_CHECK_SAMPLES = 4

# The input element types the load check draws data of.
_DRAWN_CHECK_DTYPES = ("float32", "int32", "int64", "uint8", "int8", "bool")


class Float16Watch:
    """The float16 watch of ``QELVBase``."""

    # What the watch reads of the session, which QELVBase and its loaders
    # set; the watch never assigns them.
    ir: "object"  # the loaded model's graph IR (IRGraph; None before a load)
    quantizer: "object"  # the build's Quantizer (its wiped_tensors, ranges)
    inputs_meta: "dict"  # the loaded model's inputs: name -> shape, layout, mean and std
    input_feed: "dict"  # the reference inputs of the load check (None without one)
    use_simulator: "bool"  # whether the host run takes the quantisation simulator
    simulator: "object"  # the quantisation simulator of the last int8 host run
    _simulation: "object"  # the compiler's host simulation of the last float16 run
    _float_check_dataset: "str"  # a float build's dataset, which its range check runs (None for int8)

    def _warn_wiped_tensors(self):
        """Warns where the int8 step of a tensor takes most of its
        calibration values to 0 (``Quantizer.wiped_tensors``): the first of
        the scores beside a mask and the first of an outlier's tensors are
        named with their layer, range and remedy, the others listed at the
        informational level. The calls of such a build are watched for
        the float16 infinities that the zeros make after it (a
        normalisation's 1 / sqrt(0)). A look that fails changes nothing."""
        try:
            wiped = self.quantizer.wiped_tensors()
        except Exception as e:  # the look only advises: the build goes on
            qelvLog.d("The look at the int8 steps could not run ({}).".format(" ".join(str(e).split())[:200]))
            return
        # A mask's scores wiped make no infinity after them (the soft-max
        # takes zeros as it takes any value): their build's calls stay
        # steady ones.
        self._int8_wiped = [w[0] for w in wiped if not w[5]]
        if not wiped:
            return
        from qelv.base.from_compiler.TargetDescription import capability

        no_float16 = capability(self.ir.npu_target, "hybrid_float16") is False
        # The scores beside a mask and the tensors of an outlier take other
        # remedies: the first of each is warned of, in table order.
        groups = [[w for w in wiped if bool(w[5]) == kind] for kind in (bool(wiped[0][5]), not wiped[0][5])]
        for group in (g for g in groups if g):
            self._warn_wiped_group(group, no_float16)

    def _warn_wiped_group(self, wiped, no_float16):
        """The warning of the first of ``wiped`` (tensors of one kind: the
        scores beside a mask, or an outlier's), the others at the
        informational level."""
        name, count, size, lo, hi, mask = wiped[0]
        producer = self.ir.operands[name].input if name in self.ir.operands else None
        layer = " ({} '{}')".format(producer.op_type, producer.name) if producer is not None else ""
        more = "; {} more tensor(s) lose most of their values so".format(len(wiped) - 1) if len(wiped) > 1 else ""
        if mask:
            # The scores beside an attention mask: no wider integer type
            # keeps them beside the mask's values, float16 does (a mask
            # beyond its range as -inf, which the soft-max takes alike).
            if no_float16:
                remedy = ("This generation keeps no layer in float16 and no integer type keeps these values beside "
                          "the mask's: export the model with a mask a few tens below its scores (as -30 for scores "
                          "within +-10), which the soft-max takes as it takes this one")
            else:
                remedy = ("Keep that tensor in float16 ('{}: float16' under custom_quantize_layers, through the "
                          "hybrid steps, or let the advisor choose: hybrid_quantization_step1(..., proposal=True), "
                          "then step 2), which holds the mask as the soft-max takes it and the values beside it as "
                          "they are".format(name))
            qelvLog.w("The int8 step of '{}'{} takes {} of its {} calibration values outside the mask (those looked "
                      "at) to 0: its calibrated range {:g} to {:g} is set by a mask's values, so the soft-max after it "
                      "weighs the unmasked places alike, not as the float32 model does{}! {}; see the README: "
                      "Quantising a transformer.".format(name, layer, count, size, lo, hi, more, remedy))
        else:
            # A range that reaches float32's extremes holds a mask's values.
            cause = "holds a mask's extreme values beside the others" if min(lo, -hi) <= -1e30 else \
                "is set by a few outlying values"
            if no_float16:
                remedy = ("Give that tensor and those after it int16 ('{}: int16' under custom_quantize_layers, "
                          "through the hybrid steps; the advisor makes no proposal for this generation)".format(name))
            else:
                remedy = ("Let the advisor choose what to keep in a wider type (hybrid_quantization_step1(..., "
                          "proposal=True), then step 2), or give that tensor and those after it a wider type "
                          "yourself ('{}: int16' under custom_quantize_layers, through the hybrid steps)".format(name))
            qelvLog.w("The int8 step of '{}'{} takes {} of {} of its non-zero calibration values (those looked at) "
                      "to 0: its calibrated range {:g} to {:g} {}, so the layers after it read zeros where the "
                      "float32 model does not (a normalisation of them divides by 0){}! {}; see the README: "
                      "Quantising a transformer.".format(name, layer, count, size, lo, hi, cause, more, remedy))
        for other, count, size, lo, hi, _ in wiped[1:]:
            qelvLog.i("int8 step wipes: '{}' ({} of {} values, range {:g} to {:g})".format(other, count, size, lo,
                                                                                            hi))

    def _float16_check_feeds(self):
        """(input sets, what they are) of the float16 range check of a float
        build: the first samples of the build's dataset where one was given
        and reads (a float build does not calibrate on it), else the load's
        reference inputs where the check mode kept them, else inputs drawn
        as the load check draws them; each array brought to the shape that
        the refined graph declares for it (the same elements). None for an
        input set that misses an input of the refined graph."""
        from qelv.api.import_verifier import check_inputs
        from qelv.api.qelv_utils import get_input_img, get_input_paths, preprocess_input

        attrs = self.inputs_meta.get("attrs", {})
        feeds, source = [], None
        dataset = getattr(self, "_float_check_dataset", None)
        if dataset and os.path.isfile(dataset):
            try:
                for sample in get_input_paths(dataset)[:_FLOAT16_CHECK_SAMPLES]:
                    feed = {}
                    for name, attr in attrs.items():
                        if attr["is_output"]:
                            continue
                        data = get_input_img(sample[attr["idx"]], "nhwc", attr["shape"], attr["layout"],
                                             attr["rgb2bgr"])
                        feed[name] = preprocess_input(data, attr["layout"], attr["mean"], attr["std"], attr["dtype"])
                    feeds.append(feed)
                source = "the first {} sample(s) of the dataset".format(len(feeds))
            except Exception as e:  # the drawn inputs stand in
                qelvLog.i("The float16 range check does not read the dataset '{}' ({}): it runs on drawn "
                          "inputs.".format(dataset, " ".join(str(e).split())[:200]))
                feeds = []
        if not feeds and isinstance(self.input_feed, dict) and self.input_feed:
            feeds, source = [dict(self.input_feed)], "the load's reference inputs"
        if not feeds:
            if any(a.get("dtype") not in _DRAWN_CHECK_DTYPES for a in attrs.values() if not a["is_output"]):
                return None, None  # the load check draws no data of that type either
            feeds, source = [check_inputs(self.inputs_meta)[0]], "inputs drawn as the load check draws them"
        shaped = []
        for feed in feeds:
            one = {}
            for name in self.ir.inputs:
                if name not in feed:
                    return None, source
                value = np.asarray(feed[name])
                shape = self.ir.get_shape(name)
                if shape and all(isinstance(d, int) and d > 0 for d in shape) and \
                        list(value.shape) != list(shape) and value.size == int(np.prod(shape)):
                    value = value.reshape(shape)
                one[name] = value
            shaped.append(one)
        return shaped, source

    def _check_float16_range(self):
        """Warns where a float build's float16 tensors overflow: runs of the
        refined float32 graph on check inputs (``_float16_check_feeds``) find
        every tensor of the float16 table whose finite float32 values reach
        65520 in magnitude, which float16 holds as infinity (a Softmax or a
        difference after it then gives NaN). The first is named with its
        range and the outputs it reaches; the others are listed at the
        informational level. A check that cannot run says so (debug) and the
        build goes on: it changes nothing of the model."""
        try:
            from qelv.api.quantizer import FLOAT16_INFINITE, FLOAT16_RANGE_REMEDY, float16_overflows, reached_outputs
        except ImportError:
            return  # a quantizer without the check (a stand-in of the tests)
        try:
            feeds, source = self._float16_check_feeds()
            if feeds is None:
                qelvLog.d("The float16 range check has no inputs for this graph: skipped.")
                return
            overflows = OrderedDict()
            for feed in feeds:
                for name, lo, hi in float16_overflows(self.ir, self.quantizer.quant_tab, feed):
                    was = overflows.get(name, (lo, hi))
                    overflows[name] = (min(lo, was[0]), max(hi, was[1]))
        except Exception as e:  # the check only advises: the build goes on
            qelvLog.d("The float16 range check could not run ({}): skipped.".format(" ".join(str(e).split())[:200]))
            return
        self._float16_build_overflows = list(overflows)
        if not overflows:
            return
        (name, (lo, hi)), = list(overflows.items())[:1]
        outputs = reached_outputs(self.ir, name)
        producer = self.ir.operands[name].input if name in self.ir.operands else None
        listed = ", ".join("'{}'".format(o) for o in outputs) if outputs else "(none)"
        more = "; {} more tensor(s) overflow".format(len(overflows) - 1) if len(overflows) > 1 else ""
        if name not in self.ir.operands and self.ir.get_const_view(name) is not None:
            # A constant (one that the optimiser folded, say): float16 holds
            # it so whatever the inputs.
            beyond = "float16's largest value 65504" if hi >= FLOAT16_INFINITE else \
                "float16's lowest value -65504"
            qelvLog.w("The float16 model holds the constant '{}' as infinity: its float32 values range from {:g} to "
                      "{:g}, beyond {}, so the output(s) {}{}{}! {}.".format(
                          name, lo, hi, beyond, listed, self._float16_outputs_become(feeds[0], outputs), more,
                          FLOAT16_RANGE_REMEDY))
        else:
            qelvLog.w("The float16 model computes '{}'{} as infinity: on {} its float32 values range from {:g} to "
                      "{:g}, beyond float16's largest value 65504, so the output(s) {}{}{}! {}.".format(
                          name, " ({} '{}')".format(producer.op_type, producer.name) if producer is not None else "",
                          source, lo, hi, listed, self._float16_outputs_become(feeds[0], outputs), more,
                          FLOAT16_RANGE_REMEDY))
        for other, (lo, hi) in list(overflows.items())[1:]:
            qelvLog.i("float16 overflow: '{}' ranges from {:g} to {:g}".format(other, lo, hi))

    def _float16_outputs_become(self, feed, outputs):
        """What the model outputs ``outputs`` become in float16 on the check
        inputs ``feed`` (a run of the quantisation simulator): inf or NaN, or
        finite values computed from infinities; the words of the build's
        float16 warning."""
        try:
            from qelv.api.simulator import Simulator

            attrs = self.inputs_meta["attrs"]
            order = sorted((a["idx"], n) for n, a in attrs.items() if not a["is_output"])
            arrays = [np.asarray(feed[n]) for _, n in order]
            sim = Simulator(self, log=False, infer_once=True)
            got = sim.inference(arrays, ["nchw"] * len(arrays), [1] * len(arrays))
            values = [np.asarray(v) for o, v in zip(self.ir.outputs, got) if o in outputs]
        except Exception as e:  # the words stay general
            qelvLog.d("The float16 outputs of the range check could not be computed ({}).".format(
                " ".join(str(e).split())[:200]))
            values = []
        floats = [v for v in values if v.dtype.kind == "f"]
        size = sum(v.size for v in floats)
        if not floats or len(floats) != len(values):
            return " become inf or NaN, or finite values computed from infinities, where the float32 model is finite"
        bad = sum(int(np.count_nonzero(~np.isfinite(v))) for v in floats)
        if bad:
            return " become inf or NaN where the float32 model is finite ({} of {} values on these inputs)".format(
                bad, size)
        zeros = sum(int(np.count_nonzero(v == 0)) for v in floats)
        return (" are computed from infinities: finite, but not what the float32 model gives ({} of {} values "
                "are zero on these inputs)".format(zeros, size))

    def _watches_float16(self, inputs):
        """Whether a host run of ``inputs`` is watched for float16 overflow: a
        float16 float build, or a quantised or hybrid build whose table keeps
        layers in float16 (its graph IR at hand), given finite inputs."""
        param = getattr(self.quantizer, "param", None)
        if self.ir is None or not isinstance(param, dict):
            return False
        if param.get("dtype") != "float16" and not self._holds_float16_layers():
            return False
        from qelv.api.simulator import all_finite

        return all(all_finite(arr) for arr in inputs)

    def _holds_float16_layers(self):
        """Whether the quantisation table keeps a layer output in float16
        (known once per table)."""
        tab = getattr(self.quantizer, "quant_tab", None)
        if not isinstance(tab, dict):
            return False
        known = getattr(self, "_float16_layers_known", None)
        if known is not None and known[0] is tab and known[1] == len(tab):
            return known[2]
        held = any(isinstance(par, dict) and par.get("dtype") == "float16" and name in self.ir.operands
                   for name, par in tab.items())
        self._float16_layers_known = (tab, len(tab), held)
        return held

    def _looked_at_run(self, run):
        """The call of a float16 build run once: (outputs, what a watch of
        that run found, or None where it was not watched). Where the build's
        float16 range check found overflows on its check inputs, every call
        is watched as it runs (the compiler's interpreter counts the
        infinities of every operator's float16 output, the quantisation
        simulator runs layer by layer): an infinity that a later layer takes
        back to finite values (a layer norm's 1 / sqrt(inf)) leaves no trace
        in the outputs. Elsewhere the call is a steady one, which pays only
        the look at its inputs and outputs. The finding: the first overflow
        (see ``_warn_float16_overflow``) or None. A watch that fails costs
        the call nothing: it runs unwatched."""
        if not getattr(self, "_float16_build_overflows", None) and not getattr(self, "_int8_wiped", None):
            return run(), None
        found = []
        try:
            outputs = run(overflow=found)
        except Exception as err:
            qelvLog.d("The float16 overflow watch did not run ({}: {}).".format(
                type(err).__name__, " ".join(str(err).split())[:200]))
            return run(), None
        return outputs, {"found": found[0] if found else None, "complete": True}

    def _watch_float16_overflow(self, outputs, run, seen=None):
        """After a call of a float16 build on finite inputs that gave
        ``outputs``, watched as it ran or not (``seen``, see
        ``_looked_at_run``): an overflow that the watch found is warned of,
        finite outputs or not (an infinity that a normalisation turns into
        zeros changes them as much as one that reaches them). Where the call
        was not watched and its outputs hold inf or NaN,
        ``run(overflow=...)`` runs the call once more, watched layer by
        layer, and the first tensor that float16 made infinite is warned of.
        A watched run that finds none (an infinity that a constant hands on,
        an attention mask's -inf) leaves the places of the outputs'
        non-finite values as those of this model: a later call whose outputs
        hold inf or NaN in just those places runs once. The watch is a look,
        not a step of the call: its failure loses nothing."""
        from qelv.api.simulator import all_finite

        if seen is not None and seen["found"] is not None:
            # -inf alone (a mask's float32 minimum made in the graph that a
            # Softmax reads) is told only where the outputs show it.
            if not seen["found"].get("negative_only") or not all(all_finite(out) for out in outputs):
                self._warn_float16_overflow(seen["found"], outputs)
            return
        if (seen is not None and seen["complete"]) or all(all_finite(out) for out in outputs):
            return
        places = [np.packbits(~np.isfinite(out)).tobytes() if np.asarray(out).dtype.kind == "f" else b""
                  for out in (np.asarray(out) for out in outputs)]
        model = (self.use_simulator, id(self.ir), id(self.simulator), id(self._simulation))
        if self._float16_handed_on == (model, places):
            return
        overflow = []
        try:
            run(overflow=overflow)
        except Exception as err:
            qelvLog.d("The float16 overflow watch did not run ({}: {}).".format(
                type(err).__name__, " ".join(str(err).split())[:200]))
            return
        if overflow:
            self._warn_float16_overflow(overflow[0], outputs)
        else:
            model = (self.use_simulator, id(self.ir), id(self.simulator), id(self._simulation))
            self._float16_handed_on = (model, places)

    def _warn_float16_overflow(self, found, outputs=None):
        """Warns of the first tensor that a host run's float16 made infinite
        (``found``: the tensor in which the run saw it, the operator that
        wrote that, its count of infinite values and its size), saying what
        the call's ``outputs`` that it reaches became: inf or NaN, or finite
        values computed from infinities. A tensor seen after layers that
        only hand infinities on (the run computed them in one pass, or did
        not keep their outputs) is traced back to the layer that makes
        them."""
        from qelv.api.quantizer import (FLOAT16_RANGE_REMEDY, QUANTISED_FLOAT16_REMEDY, QUANTISED_INT16_REMEDY,
                                        infinity_maker, reached_outputs)
        from qelv.base.from_compiler.TargetDescription import capability

        seen = name = found["tensor"]
        producer = None
        if name not in self.ir.inputs and found.get("operator_type") != "InputOperator":
            name, producer = infinity_maker(self.ir, self.quantizer.quant_tab, name)
        if producer is not None:
            made = " ({} '{}')".format(producer.op_type, producer.name)
        elif name in self.ir.inputs:
            made = " (the model input, in float16)"
        elif found.get("operator_type"):
            made = " ({} '{}')".format(found["operator_type"], found.get("operator_name", ""))
        else:
            made = ""
        reached = reached_outputs(self.ir, name) if name in self.ir.operands else []
        listed = ", ".join("'{}'".format(o) for o in reached) if reached else "after it"
        values = [np.asarray(out) for o, out in zip(self.ir.outputs, outputs or []) if o in reached]
        floats = [v for v in values if v.dtype.kind == "f"]
        if values and len(floats) == len(values) and all(np.isfinite(v).all() for v in floats):
            size = sum(v.size for v in floats)
            zeros = sum(int(np.count_nonzero(v == 0)) for v in floats)
            become = "the output(s) {} are computed from infinities: finite, but not what the float32 model " \
                     "gives ({} of {} values are zero)".format(listed, zeros, size)
        else:
            become = "the output(s) {} may hold inf or NaN".format(listed)
        passed = "pass below float16's lowest value (-65504)" if found.get("negative_only") else \
            "pass float16's largest value 65504"
        qelvLog.w("The float16 model computes '{}'{} as infinity in this run, where the inputs are finite: its "
                  "values {} ({} of {} values{} are infinite), so {}! {}.".format(
                      name, made, passed, found["count"], found["size"],
                      "" if seen == name else " of '{}' after it".format(seen), become,
                      FLOAT16_RANGE_REMEDY if self.quantizer.param.get("dtype") == "float16" else
                      QUANTISED_INT16_REMEDY if capability(self.ir.npu_target, "hybrid_float16") is False else
                      QUANTISED_FLOAT16_REMEDY))
