"""The build's look at how close it came (``BuildMeasure``, one of the bases
of ``QELVBase``): after a quantising build or hybrid step 2 the quantised
model (the table's QDQ model on ONNX Runtime, or the quantisation simulator
where the runtime does not know the model's operators) runs on the first
calibration samples beside the float32 model's outputs on them (kept by the
calibration's own runs, or a float run of the same graph), and one line says
the cosine of the outputs and, for a classifier, the top-1 agreement; below
``FIDELITY_BOUND`` it warns with the remedy that the chip takes."""

import time

import numpy as np

from qelv.api.qelv_log import qelvLog

# Below this cosine of the outputs to the float model, the build warns.
FIDELITY_BOUND = 0.98
# The share of the build's time within which the check runs its samples on
# the QDQ model, after the first (the session, made before, does not count).
CHECK_SHARE = 0.05
# The samples that the check runs on the quantisation simulator, where the
# runtime does not know the model's operators (seconds each: 2 s on a
# MobileNetV2, 2 to 4 s on all-MiniLM-L6-v2 at 32 tokens).
SIMULATED_SAMPLES = 1
# The operators of attention, as the optimised graph holds them.
_ATTENTION = ("Softmax", "cxSoftmax13", "LayerNormalization", "cxLayerNorm")


def output_cosine(got, want):
    """The cosine of two arrays of one output, in float64: 1 where both are
    all zeros, 0 where only one is."""
    a = np.asarray(got, np.float64).ravel()
    b = np.asarray(want, np.float64).ravel()
    if a.size != b.size or not (np.isfinite(a).all() and np.isfinite(b).all()):
        return 0.0
    na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
    if na == 0 or nb == 0:
        return 1.0 if na == nb else 0.0
    return float(np.clip(a @ b / (na * nb), -1.0, 1.0))


def class_scores(value):
    """The class scores of a classifier's output (one sample's scores along
    one axis of at least 2, every other axis of 1), flattened; None for an
    output of another form."""
    shape = [d for d in np.shape(value) if d != 1]
    if len(shape) != 1 or shape[0] < 2 or np.asarray(value).dtype.kind != "f":
        return None
    return np.asarray(value).ravel()


class BuildMeasure:
    """The build's check of its quantised model against the float model."""

    def _measure_build(self, step="build", samples=None, reference=None):
        """Runs the quantised model (``_measured_fidelity``) over the first
        calibration samples (``samples``: their file lists; by default
        those of the build's dataset) and says, in one line, the cosine of
        its outputs to the float32 model's (``reference``: by sample, the
        outputs by name; by default those that calibration kept, else a
        float run of the graph). Below ``FIDELITY_BOUND`` it warns with the
        remedy. Keeps (cosine, top-1 agreed, samples) in
        ``build_fidelity``. A check that cannot run says why at the
        informational level; it changes nothing of the build."""
        self.build_fidelity = None
        start = time.perf_counter()
        # The samples after the first run while their runs stay within the
        # check's share of the build's time.
        budget = CHECK_SHARE * sum(seconds for _, seconds in self.build_stages)
        try:
            found = self._measured_fidelity(samples, reference, budget)
        except Exception as e:  # the check only tells: the build stands
            qelvLog.i("The {}'s check against the float model could not run ({}).".format(
                step, " ".join(str(e).split())[:200]))
            return
        finally:
            self.build_stages.append(("self-check", time.perf_counter() - start))
        if found is None:
            return
        cosine, lowest, output, agreed, count = found
        self.build_fidelity = (cosine, agreed, count)
        kind = "hybrid" if getattr(self, "hybrid_model_flag", False) else self._quantised_kind()
        where = " of output '{}'".format(output) if output is not None else ""
        top1 = "; top-1 agreement {} of {}".format(agreed, count) if agreed is not None else ""
        figure = "cosine {:.4f}{} to the float model on {} of its calibration sample(s) (lowest {:.4f}{})".format(
            cosine, where, count, lowest, top1)
        if cosine >= FIDELITY_BOUND:
            qelvLog.n("The {} model comes to {} ({}, checked in {:.2f} s).".format(
                kind, figure, step, time.perf_counter() - start))
            return
        qelvLog.w("The {} model comes only to {} ({}), below {}! {}.".format(
            kind, figure, step, FIDELITY_BOUND, self._fidelity_remedy()))

    def _quantised_kind(self):
        """The element type the build quantised to, as its messages say it."""
        dtype = str(getattr(self.args, "quantized_dtype", "") or "")
        return "int16" if dtype.endswith("-16") else "int8"

    def _fidelity_remedy(self):
        """What to do where the quantised model strays: the remedy that the
        chip takes."""
        from qelv.base.from_compiler.TargetDescription import capability

        # A model of attention (a soft-max, a layer norm) is a transformer:
        # its own section of the README says what lifts it.
        attention = any(node.op_type in _ATTENTION for node in self.ir.model.graph.node)
        section = "Quantising a transformer" if attention else "Quantising a mobile network"
        if capability(self.ir.npu_target, "hybrid_float16") is False:
            text = ("Give the tensors that stray int16 ('name: int16' under custom_quantize_layers, through the "
                    "hybrid steps; accuracy_analysis names them, and the advisor makes no proposal for this "
                    "generation)")
        elif getattr(self, "hybrid_model_flag", False):
            text = ("Keep more of the tensors that stray in float16 or int16 ('name: float16' under "
                    "custom_quantize_layers; accuracy_analysis names them), or let the advisor choose "
                    "(hybrid_quantization_step1(..., proposal=True))")
        else:
            text = ("Take the advisor recipe: hybrid_quantization_step1(..., proposal=True), then step 2 (see the "
                    "README: {}), or name the tensors that stray ('name: int16' under "
                    "custom_quantize_layers; accuracy_analysis names them)".format(section))
        return text

    def _measured_fidelity(self, samples, reference, budget=None):
        """(mean cosine of the output that strays most, its lowest over the
        samples, that output's name where the model has several, top-1
        agreement or None, samples), or None where there is nothing to
        compare (said at the informational level). The quantised model runs
        as the table's QDQ model on ONNX Runtime's float kernels (every
        graph optimisation off), one session for all samples; a model that
        holds operators of our own that the runtime does not know runs on
        the quantisation simulator, on ``SIMULATED_SAMPLES``, and so does the
        model of hybrid step 2."""
        from qelv.api.quantizer import MEASURED_SAMPLES
        from qelv.api.qelv_utils import get_input_paths
        from qelv.base.custom_op.custom_op import custom_ops

        meta = self.inputs_meta
        if samples is None:
            dataset = meta.get("dataset")
            if not dataset:
                qelvLog.i("The build's check against the float model has no calibration samples.")
                return None
            # Its lines were checked before the build began.
            samples = get_input_paths(dataset)[:MEASURED_SAMPLES]
        own = any(node.op_type in custom_ops and node.op_type != "cxDataConvert" for node in self.ir.model.graph.node)
        # The model of a hybrid configuration runs on the simulator, its
        # conversions between types as the compiled model makes them.
        mixed = bool(getattr(self, "hybrid_model_flag", False))
        if own or mixed:
            samples = samples[:SIMULATED_SAMPLES]
        if reference is None:
            kept = getattr(self.quantizer, "float_outputs", None) or {}
            if all(n in kept and all(o in kept[n] for o in self.ir.outputs) for n in range(len(samples))):
                reference = [kept[n] for n in range(len(samples))]
        table = self.quantizer.quant_tab
        if own:
            quantised = self._simulated_outputs(samples, table, as_compiled=True)
            if reference is None:
                reference = self._simulated_outputs(samples, {}, as_compiled=False)
        elif mixed:
            quantised = self._simulated_outputs(samples, table, as_compiled=True)
            if reference is None:
                reference = self._qdq_outputs(samples, {})
        else:
            quantised = self._qdq_outputs(samples, table, budget)
            samples = samples[:len(quantised)]
            reference = self._qdq_outputs(samples, {}) if reference is None else reference[:len(quantised)]
        floats = [o for o in self.ir.outputs
                  if all(np.asarray(r[o]).dtype.kind == "f" for r in reference)]
        if not floats:
            qelvLog.i("The build's check against the float model finds no float output to compare.")
            return None
        per_output = {o: [output_cosine(q[o], r[o]) for q, r in zip(quantised, reference)] for o in floats}
        worst = min(floats, key=lambda o: float(np.mean(per_output[o])))
        cosines = per_output[worst]
        agreed = None
        if len(self.ir.outputs) == 1:
            pairs = [(class_scores(q[worst]), class_scores(r[worst])) for q, r in zip(quantised, reference)]
            if all(a is not None and b is not None and a.size == b.size for a, b in pairs):
                agreed = sum(int(np.argmax(a) == np.argmax(b)) for a, b in pairs)
        return (float(np.mean(cosines)), float(np.min(cosines)), worst if len(floats) > 1 else None, agreed,
                len(samples))

    def _qdq_outputs(self, samples, table, budget=None):
        """Per sample (its file list), the model outputs by name of the QDQ
        model of ``table`` (an empty one: the float32 model) on ONNX
        Runtime's float kernels, every graph optimisation of a quantised
        model off (``runtime_session``: its weights go to the runtime as
        arrays, not serialised). ``budget``: the seconds within which the
        runs of the samples end, another one taken where it would at the
        last one's pace; the first sample always runs."""
        from qelv.api.qdq_model import qdq_of_table
        from qelv.api.quantizer import Quantizer
        from qelv.api.session import runtime_session

        model = qdq_of_table(self.ir.model, table)
        # The float weights that the pairs replaced stay out: the runtime
        # would drop them before it takes their arrays.
        read = {name for node in model.graph.node for name in node.input} | {o.name for o in model.graph.output}
        kept = [t for t in model.graph.initializer if t.name in read]
        if len(kept) != len(model.graph.initializer):
            del model.graph.initializer[:]
            model.graph.initializer.extend(kept)
        session = runtime_session(model)
        del model, kept
        meta = self.inputs_meta
        names = [o.name for o in session.get_outputs()]
        if sorted(names) != sorted(self.ir.outputs) and len(names) == len(self.ir.outputs):
            # Outputs whose conversion for the host went with it keep
            # their place.
            names = list(self.ir.outputs)
        results = []
        first = time.perf_counter()
        for n in range(len(samples)):
            start = time.perf_counter()
            feed = {inp.name: Quantizer.load_sample(samples, n, meta["dataset"], inp, meta["attrs"][inp.name])
                    for inp in session.get_inputs()}
            results.append(dict(zip(names, session.run(None, feed))))
            now = time.perf_counter()
            if budget is not None and now - first + (now - start) > budget:
                break
        return results

    def _simulated_outputs(self, samples, table, as_compiled):
        """Per sample (its file list), the model outputs by name that the
        quantisation simulator gives with ``table`` (an empty one: the
        float32 model), integer outputs dequantised."""
        from types import SimpleNamespace

        from qelv.api.qparam_tools import dequant_tensor
        from qelv.api.simulator import Simulator

        host = SimpleNamespace(inputs_meta=self.inputs_meta, ir=self.ir, quantizer=SimpleNamespace(quant_tab=table),
                               cpu_operators=getattr(self, "cpu_operators", None))
        sim = Simulator(host, log=False, as_compiled=as_compiled)
        results = []
        for sample in samples:
            outs = sim.inference(list(sample), ["nhwc"] * len(sample), [0] * len(sample))
            got = {}
            for name, out in zip(self.ir.outputs, outs):
                out = np.asarray(out)
                if out.dtype.kind in "iu" and name in table:
                    out = dequant_tensor(out, table[name], "float32", str(out.dtype))
                got[name] = out
            results.append(got)
        return results
