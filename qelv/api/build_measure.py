"""The build's look at how close it came (``BuildMeasure``, one of the bases
of ``QELVBase``): after a quantising build or hybrid step 2 the quantised
model (the table's QDQ model on ONNX Runtime, or the quantisation simulator
where an operator of ours has no standard form) runs beside the
float32 model on the samples of the check: the dataset's last ones, which
the table was not calibrated on, where the dataset holds enough, else its
first calibration samples (``held_out_count``). One line says how close its
outputs come (``output_figures``); below ``FIDELITY_BOUND`` it warns with
the remedy that the chip takes."""

import math
import os
import time

import numpy as np

from qelv.api.qelv_log import qelvLog

# Below this cosine of the outputs to the float model, the build warns.
FIDELITY_BOUND = 0.98
# An output of at most this many values a sample (a score, a box) is
# measured across the samples: a cosine of one value is +-1.
FEW_VALUES = 4
# The relative error of such an output's values that the bound stands for:
# an error across the values of this share of their norm gives the cosine
# FIDELITY_BOUND.
RELATIVE_BOUND = float(np.sqrt(2.0 * (1.0 - FIDELITY_BOUND)))
# Class scores of at least this many classes are a vocabulary's (token
# logits): their agreement is told of the top 5 too.
VOCABULARY = 10000
# The operators of attention, as the optimised graph holds them.
_ATTENTION = ("Softmax", "cxSoftmax13", "LayerNormalization", "cxLayerNorm")


def _codes_apart(model):
    """(a model of ``model``'s graph without its initializers, copies of the
    small initializers that its nodes or outputs read, the large ones as
    arrays by name) for a session that is fed them: the caller lets
    ``model`` go before the session is prepared (protobuf frees a message's
    tensors only with the whole message), so a QDQ model's codes are held
    once, as the arrays, not beside them in its tensors."""
    import onnx

    from qelv.api import onnx_guard
    from qelv.api.net_graph import tensor_view
    from qelv.api.session import array_types, heavy_tensor

    read = {name for node in model.graph.node for name in node.input} | {o.name for o in model.graph.output}
    light = onnx.ModelProto()
    onnx_guard.copy_fields(model, light, ("graph",))
    onnx_guard.copy_fields(model.graph, light.graph, ("initializer",))
    types = array_types()
    kept, arrays = [], {}
    for t in model.graph.initializer:
        if t.name not in read:
            continue
        if heavy_tensor(t, types):
            arrays[t.name] = tensor_view(t)
        else:
            kept.append(onnx.TensorProto())
            kept[-1].CopyFrom(t)
    return light, kept, arrays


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


def score_rows(value, one_row=True):
    """The rows of class scores of one sample's output, as (rows, classes):
    a classifier's one row (``class_scores``; not where ``one_row`` is
    false), or a language model's token logits (a last axis of a
    vocabulary, ``VOCABULARY`` or more, one row a position: no embedding is
    so wide); None for an output of another form."""
    scores = class_scores(value) if one_row else None
    if scores is not None:
        return scores.reshape(1, -1)
    value = np.asarray(value)
    if value.ndim >= 2 and value.shape[-1] >= VOCABULARY and value.dtype.kind == "f":
        return value.reshape(-1, value.shape[-1])
    return None


def spread_floor(each):
    """The one-sided 95% lower confidence bound of the mean of per-sample
    figures (``each``): their mean less Student's t of n - 1 degrees of
    freedom times their standard error; None for fewer than 2 samples."""
    each = np.asarray(each, np.float64)
    if each.size < 2:
        return None
    return float(np.mean(each) - student_t_95(each.size - 1) * np.std(each, ddof=1) / np.sqrt(each.size))


def _student_t_within(t, df):
    """P(|T| < t) for Student's t of ``df`` (a whole number) degrees of
    freedom, by the finite sums of its distribution's closed form."""
    theta = math.atan(t / math.sqrt(df))
    c2 = math.cos(theta) ** 2
    term, total = 1.0, 1.0
    if df % 2:
        for k in range(1, (df - 1) // 2):
            term *= c2 * (2 * k) / (2 * k + 1)
            total += term
        return 2.0 / math.pi * (theta + (math.sin(theta) * math.cos(theta) * total if df > 1 else 0.0))
    for k in range(1, df // 2):
        term *= c2 * (2 * k - 1) / (2 * k)
        total += term
    return math.sin(theta) * total


def student_t_95(df):
    """The one-sided 95% quantile of Student's t of ``df`` degrees of
    freedom (6.3138 for one, 1.6449 in the limit), found by bisection of its
    closed form, so that the check loads no statistics library."""
    lo, hi = 0.0, 64.0
    for _ in range(200):
        mid = (lo + hi) / 2
        if _student_t_within(mid, df) < 0.9:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 1e-12 * hi:
            break
    return (lo + hi) / 2


# Nodes that hand an output on in another form (its shape, its type, a
# part of it such as a language model's last position, a soft-max of its
# scores) without making it: an output's role is read at the node that
# makes its values, behind these.
_HANDING_ON = ("Reshape", "Flatten", "Squeeze", "Unsqueeze", "Identity", "Cast", "Transpose", "Slice", "Gather",
               "Softmax",
               "LogSoftmax", "Sigmoid", "cxSoftmax13", "cxLogSoftmax13", "cxDataConvert", "QuantizeLinear",
               "DequantizeLinear")
# The layers that make class scores: a classifier's head is a linear layer
# (a fully connected one is a 1 x 1 convolution in the optimised graph,
# a global average pooling one of the head's width), its bias an Add.
_LINEAR = ("Gemm", "MatMul", "Conv", "ConvTranspose", "cxConvTransposePad", "MatMulInteger", "QLinearMatMul",
           "QLinearConv")
# The nodes that make an embedding or a hidden state, not scores: a
# normalisation (a layer norm, an L2 or root-mean-square one: a division or
# product of two computed tensors), a reduction that pools features, the
# squashing of a pooler.
_NOT_SCORES = ("LayerNormalization", "cxLayerNorm", "RMSNormalization", "SimplifiedLayerNormalization",
               "LpNormalization", "InstanceNormalization", "ReduceMean", "ReduceSum", "ReduceMax", "ReduceL2", "Tanh")


def scores_role(graph, output):
    """Whether ``output`` of ``graph`` (an ONNX graph) is made as class
    scores are: True where a linear layer (``_LINEAR``) makes it, False
    where a normalisation or a pooling of features does (``_NOT_SCORES``:
    an embedding, a hidden state), behind the nodes that only hand it on
    (``_HANDING_ON``) and the Add, Sub, Mul or Div of a constant (a bias, a
    scale); None where the graph does not say (another maker, or none): the
    output is then read by its shape."""
    made = {o: node for node in graph.node for o in node.output}
    constants = {t.name for t in graph.initializer} | {
        o for node in graph.node if node.op_type == "Constant" for o in node.output}
    node = made.get(output)
    for _ in range(len(graph.node)):
        if node is None:
            return None
        if node.op_type in _HANDING_ON:
            node = made.get(node.input[0]) if node.input else None
            continue
        if node.op_type in ("Add", "Sub", "Mul", "Div") and len(node.input) == 2:
            computed = [i for i in node.input if i not in constants]
            if len(computed) == 1:
                node = made.get(computed[0])
                continue
            # Two computed tensors: a division or product of them is a
            # normalisation's.
            return False if node.op_type in ("Mul", "Div") else None
        if node.op_type in _LINEAR:
            return True
        return False if node.op_type in _NOT_SCORES else None
    return None


def output_figures(quantised, reference, scores=None):
    """How close the quantised values of one output (``quantised``: one
    array a sample) come to the float ones (``reference``), as a dict:

    - ``cosine``: the mean over the samples of their cosine, ``lowest`` the
      least; for an output of at most ``FEW_VALUES`` values a sample the
      cosine of all the samples' values together (one each, the cosine of a
      sample is +-1), and ``relative`` their error over the float values'
      norm;
    - for class scores (``score_rows``): ``centred``, the same cosine of the
      scores less each row's mean (the offset that every class shares
      makes the raw cosine of many logits), ``top1`` and ``rows`` (the rows
      whose highest class agrees, of all), and over a vocabulary ``top5``
      (the rows whose float highest class is among the quantised five
      highest);
    - ``held``: the figure that the bound reads, the least of the cosines
      (and, for a few values, the cosine that their relative error gives,
      1 - e^2 / 2);
    - ``each``: that figure of each sample alone (for a few values, 1 - e^2
      / 2 of the sample's error over the float values' root mean square
      norm, whose mean is the cosine of the relative error), and ``floor``
      the lower confidence bound of their mean (``spread_floor``): where
      it or the lowest sample lies below the bound, the figure cannot tell
      which side of the bound the model stands on.

    ``scores``: whether an output of one row is class scores
    (``score_rows``: read by its shape where None); an embedding or a
    hidden state's row is not, and gets no centred cosine nor top-1
    agreement. Token logits of a vocabulary are read as such either way."""
    q = [np.asarray(v, np.float64) for v in quantised]
    r = [np.asarray(v, np.float64) for v in reference]
    few = max(v.size for v in r) <= FEW_VALUES

    def cosines(a, b):
        if few:
            one = output_cosine(np.concatenate([x.ravel() for x in a]), np.concatenate([x.ravel() for x in b]))
            return one, one
        each = [output_cosine(x, y) for x, y in zip(a, b)]
        return float(np.mean(each)), float(np.min(each))

    figures = {}
    figures["cosine"], figures["lowest"] = cosines(q, r)
    held = figures["cosine"]
    if few:
        error = float(np.linalg.norm(np.concatenate([(x - y).ravel() for x, y in zip(q, r)])))
        norm = float(np.linalg.norm(np.concatenate([y.ravel() for y in r])))
        figures["relative"] = error / norm if norm > 0 else (0.0 if error == 0 else float("inf"))
        held = min(held, 1.0 - figures["relative"] ** 2 / 2.0)
        mean_square = norm ** 2 / len(r)
        each = [1.0 - (float(np.sum((x - y) ** 2)) / mean_square if mean_square > 0 else
                       (0.0 if np.array_equal(x, y) else float("inf"))) / 2.0 for x, y in zip(q, r)]
    else:
        each = [output_cosine(x, y) for x, y in zip(q, r)]
    one_row = scores is not False
    rows = [(score_rows(x, one_row), score_rows(y, one_row)) for x, y in zip(q, r)]
    if all(a is not None and b is not None and a.shape == b.shape for a, b in rows):
        a_rows = [a for a, _ in rows]
        b_rows = [b for _, b in rows]
        a_centred = [a - a.mean(axis=1, keepdims=True) for a in a_rows]
        b_centred = [b - b.mean(axis=1, keepdims=True) for b in b_rows]
        figures["centred"], _ = cosines(a_centred, b_centred)
        held = min(held, figures["centred"])
        if not few:
            each = [min(e, output_cosine(a, b)) for e, a, b in zip(each, a_centred, b_centred)]
        a_all, b_all = np.concatenate(a_rows), np.concatenate(b_rows)
        best = np.argmax(b_all, axis=1)
        figures["top1"] = int(np.count_nonzero(np.argmax(a_all, axis=1) == best))
        figures["rows"] = int(best.size)
        if a_all.shape[1] >= VOCABULARY:
            top5 = np.argsort(-a_all, axis=1, kind="stable")[:, :5]
            figures["top5"] = int(np.count_nonzero((top5 == best[:, None]).any(axis=1)))
    figures["held"] = float(held)
    figures["each"] = [float(e) for e in each]
    figures["floor"] = spread_floor(each)
    return figures


def _held_out_advice(lines):
    """How many lines a list of ``lines`` would hold out, in words."""
    from qelv.api.qelv_utils import MEASURED_SAMPLES, MOST_HELD_OUT

    return "a list of {} lines or more holds its last {} out of the calibration for the check (a fifth of a " \
           "longer one, up to {})".format(4 * MEASURED_SAMPLES, MEASURED_SAMPLES, MOST_HELD_OUT)


def figures_text(figures, output, count, held_out, lines=None):
    """The check's figures (``output_figures``) of ``output`` (None for a
    model of one output) in words, on ``count`` samples, held out of the
    calibration or not, of a dataset list of ``lines`` (None: not said)."""
    where = " of output '{}'".format(output) if output is not None else ""
    if held_out:
        on = "{} sample(s) that the table was not calibrated on (the dataset's last)".format(count)
    elif lines is not None:
        on = "{} of its calibration sample(s) (the table was set on them: new inputs may come out lower; the " \
             "list's {} line(s) are too few to hold any out: {})".format(count, lines, _held_out_advice(lines))
    else:
        on = "{} of its calibration sample(s) (the table was set on them: new inputs may come out lower)".format(
            count)
    if "relative" in figures:
        text = "cosine {:.4f}{} to the float model across the values of {}, relative error {:.4f}".format(
            figures["cosine"], where, on, figures["relative"])
    else:
        text = "cosine {:.4f}{} to the float model on {} (lowest {:.4f}".format(figures["cosine"], where, on,
                                                                              figures["lowest"])
    notes = []
    if "centred" in figures:
        notes.append("centred cosine {:.4f}".format(figures["centred"]))
    if "top1" in figures:
        notes.append("top-1 agreement {} of {}".format(figures["top1"], figures["rows"]))
        if "top5" in figures:
            notes.append("top-5 agreement {} of {}".format(figures["top5"], figures["rows"]))
    if "relative" in figures:
        return text + ("" if not notes else " ({})".format("; ".join(notes)))
    return text + "".join("; " + n for n in notes) + ")"


def near_bound(figures):
    """Whether the bound lies within the figure's spread: the figure holds
    it, but the lower confidence bound of the samples' mean
    (``output_figures``' ``floor``) or, of a few samples (at most
    ``MEASURED_SAMPLES``, whose bound is loose), a sample alone (``each``)
    lies below it. Of more samples a low one alone says nothing of the
    mean: the more there are, the lower their lowest."""
    from qelv.api.qelv_utils import MEASURED_SAMPLES

    if figures["held"] < FIDELITY_BOUND or not figures.get("each"):
        return False
    floor = figures.get("floor")
    few = len(figures["each"]) <= MEASURED_SAMPLES
    return few and min(figures["each"]) < FIDELITY_BOUND or (floor is not None and floor < FIDELITY_BOUND)


def strayed_most(figures):
    """The output of ``figures`` (by output, ``output_figures``) that the
    check's line reads: the one of the least figure, or where every figure
    holds the bound, one whose spread reaches it (``near_bound``; of the
    lowest confidence bound) where there is one."""
    worst = min(figures, key=lambda o: figures[o]["held"])
    near = [o for o in figures if near_bound(figures[o])]
    if figures[worst]["held"] < FIDELITY_BOUND or not near:
        return worst
    return min(near, key=lambda o: (figures[o]["floor"] if figures[o]["floor"] is not None else 1.0,
                                    min(figures[o]["each"])))


def spread_text(figures, count, held_out, lines):
    """Why a figure within reach of the bound (``near_bound``) does not
    tell which side the model stands on, and what tightens it, in words."""
    from qelv.api.qelv_utils import MOST_HELD_OUT, held_out_count

    below = []
    if min(figures["each"]) < FIDELITY_BOUND:
        below.append("its lowest sample {:.4f}".format(min(figures["each"])))
    if figures.get("floor") is not None and figures["floor"] < FIDELITY_BOUND:
        below.append("the 95% lower confidence bound of its mean {:.4f}".format(figures["floor"]))
    text = "the bound of {} lies within the figure's spread: {} {} below it, and {} sample(s) are too few to " \
           "tell which side of the bound the model stands on".format(
               FIDELITY_BOUND, " and ".join(below), "lie" if len(below) > 1 else "lies", count)
    if not held_out:
        more = "more held-out lines would tighten the figure: " + _held_out_advice(lines)
        if lines is not None:
            more = "the list's {} line(s) hold none out; ".format(lines) + more
    elif lines is None:
        more = "more held-out lines would tighten the figure"
    elif held_out_count(lines) >= MOST_HELD_OUT:
        more = "the figure stands on the most that a list holds out ({}): measure the model on inputs of your " \
               "own".format(MOST_HELD_OUT)
    else:
        more = "more held-out lines would tighten the figure: the list's {} lines hold {} out, a fifth of a " \
               "longer one up to {} ({} lines hold {})".format(lines, held_out_count(lines), MOST_HELD_OUT,
                                                              5 * MOST_HELD_OUT, MOST_HELD_OUT)
    return text, more


class BuildMeasure:
    """The build's check of its quantised model against the float model."""

    def _measure_build(self, step="build", samples=None, reference=None):
        """Runs the quantised model (``_measured_fidelity``) over the
        samples of the check (``samples``: their file lists; by default
        those that ``held_out_count`` leaves out of the build's dataset,
        else its first calibration samples) and says, in one line, how
        close its outputs come to the float32 model's (``reference``: by
        sample, the outputs by name; by default those that calibration
        kept of its samples, or of the held-out samples that it ran once the
        table was set, else a float run of the graph). Below
        ``FIDELITY_BOUND`` it warns with the remedy. Keeps (cosine, top-1
        agreed, samples) in ``build_fidelity`` and the figures of the output
        that strays most (``output_figures``) in ``build_figures``. A check
        that cannot run says why at the default level; it changes nothing of
        the build."""
        self.build_fidelity = None
        self.build_figures = None
        self._check_lines = None
        start = time.perf_counter()
        try:
            found = self._measured_fidelity(samples, reference)
        except Exception as e:  # the check only tells: the build stands
            qelvLog.n("The {}'s check against the float model could not run ({}).".format(
                step, " ".join(str(e).split())[:200]))
            return
        finally:
            self.build_stages.append(("self-check", time.perf_counter() - start))
        if found is None:
            return
        figures, output, count, held_out = found
        self.build_figures = figures
        self.build_fidelity = (figures["cosine"], figures.get("top1"), count)
        kind = "hybrid" if getattr(self, "hybrid_model_flag", False) else self._quantised_kind()
        lines = getattr(self, "_check_lines", None)
        figure = figures_text(figures, output, count, held_out, lines)
        if near_bound(figures):
            spread, more = spread_text(figures, count, held_out, lines)
            qelvLog.w("The {} model comes to {} ({}), but {}! {}. {}.".format(
                kind, figure, step, spread, more[0].upper() + more[1:], self._fidelity_remedy()))
            return
        if figures["held"] >= FIDELITY_BOUND:
            qelvLog.n("The {} model comes to {} ({}, checked in {:.2f} s).".format(
                kind, figure, step, time.perf_counter() - start))
            return
        # The figure that fell short: the raw cosine of many logits can stand
        # high on the offset they share while their centred cosine does not.
        if figures["cosine"] < FIDELITY_BOUND:
            bound = "below {}".format(FIDELITY_BOUND)
            if "relative" in figures:
                bound += " (for so few values, a relative error above {:.2f})".format(RELATIVE_BOUND)
        elif figures.get("centred", 1.0) < FIDELITY_BOUND:
            bound = "its centred cosine below {} (the raw cosine of so many scores is mostly their common " \
                    "offset)".format(FIDELITY_BOUND)
        else:
            bound = "its relative error above {:.2f} (for so few values, the cosine {})".format(
                RELATIVE_BOUND, FIDELITY_BOUND)
        qelvLog.w("The {} model comes only to {} ({}), {}! {}.".format(
            kind, figure, step, bound, self._fidelity_remedy()))

    def _quantised_kind(self):
        """The element type the build quantised to, as its messages say it."""
        dtype = str(getattr(self.args, "quantized_dtype", "") or "")
        return "int16" if dtype.endswith("-16") else "int8"

    def _fidelity_remedy(self):
        """What to do where the quantised model strays: the remedy that the
        chip takes, and whether it is known to help there."""
        from qelv.base.from_compiler.TargetDescription import capability

        # A model of attention (a soft-max, a layer norm) is a transformer:
        # its own section of the README says what lifts it.
        attention = any(node.op_type in _ATTENTION for node in self.ir.model.graph.node)
        section = "Quantising a transformer" if attention else "Quantising a mobile network"
        if capability(self.ir.npu_target, "hybrid_float16") is False:
            # int16 for the tensors that accuracy_analysis names can leave a
            # network of this generation further from the float model than
            # its default int8 (MobileNetV3-Small), and every tensor in
            # int16 can still fall short of the bound.
            text = ("Give the tensors that stray int16 ('name: int16' under custom_quantize_layers, through the "
                    "hybrid steps; accuracy_analysis names them, and the advisor makes no proposal for this "
                    "generation); on this generation that may not help (it can stray further than the default "
                    "int8): measure the model it gives on inputs of your own")
        elif getattr(self, "hybrid_model_flag", False):
            text = ("Keep more of the tensors that stray in float16 or int16 ('name: float16' under "
                    "custom_quantize_layers; accuracy_analysis names them), or let the advisor choose "
                    "(hybrid_quantization_step1(..., proposal=True))")
        else:
            text = ("Take the advisor recipe: hybrid_quantization_step1(..., proposal=True), then step 2 (see the "
                    "README: {}), or name the tensors that stray ('name: int16' under "
                    "custom_quantize_layers; accuracy_analysis names them)".format(section))
        return text

    def _check_samples(self):
        """(the samples of the check, whether the table was calibrated
        without them), or None where there are none (said)."""
        from qelv.api.qelv_utils import MEASURED_SAMPLES, PATH_MISSING, get_input_paths, held_out_count, path_fault

        dataset = self.inputs_meta.get("dataset")
        if not dataset:
            qelvLog.n("The build's check against the float model has no calibration samples.")
            return None
        if path_fault(dataset) == PATH_MISSING:
            if os.path.isabs(dataset):
                where = "does not exist (moved or removed since the calibration)"
            else:
                # A relative list that step 1 named from another working folder.
                where = "is not found from the working folder '{}' (run from the folder that the calibration ran " \
                        "in, or run hybrid step 1 again, whose files name the list by its absolute path)".format(
                            os.getcwd())
            qelvLog.w("The check against the float model does not run: its dataset list '{}' {}.".format(
                os.fsdecode(dataset), where))
            return None
        # Its lines were checked before the calibration.
        paths = get_input_paths(dataset)
        self._check_lines = len(paths)
        held = held_out_count(len(paths))
        return (paths[len(paths) - held:], True) if held else (paths[:MEASURED_SAMPLES], False)

    def _measured_fidelity(self, samples, reference):
        """(the figures of the output that strays most, ``output_figures``;
        that output's name where the model has several float outputs;
        samples; whether the table was calibrated without them), or None
        where there is nothing to compare (said at the default level). The
        quantised model runs as the table's QDQ model on ONNX Runtime's
        float kernels (every graph optimisation off), one session for all
        samples (operators of our own as the standard ones they stand for,
        ``has_standard_form``); a model that holds one without a standard
        form runs on the quantisation simulator of the session's chip, and
        so does the model of hybrid step 2. Every sample runs, on either
        road and chip: the figure is of as many samples wherever it is
        measured."""
        from qelv.api.qdq_model import has_standard_form

        held_out = False
        if samples is None:
            found = self._check_samples()
            if found is None:
                return None
            samples, held_out = found
        own = not all(has_standard_form(node.op_type) for node in self.ir.model.graph.node)
        # The model of a hybrid configuration runs on the simulator, its
        # conversions between types as the compiled model makes them.
        mixed = bool(getattr(self, "hybrid_model_flag", False))
        if reference is None and not held_out:
            kept = getattr(self.quantizer, "float_outputs", None) or {}
            if all(n in kept and all(o in kept[n] for o in self.ir.outputs) for n in range(len(samples))):
                reference = [kept[n] for n in range(len(samples))]
        elif reference is None:
            # The calibration's layers ran the held-out samples once the
            # table was set: no float model is made again beside the
            # quantised one.
            paths, kept = getattr(self.quantizer, "held_out_outputs", None) or (None, None)
            if paths == list(samples) and isinstance(kept, str):
                raise ValueError(kept)
            if paths == list(samples) and all(all(o in k for o in self.ir.outputs) for k in kept):
                reference = kept
        table = self.quantizer.quant_tab
        if own or mixed:
            quantised = self._simulated_outputs(samples, table, as_compiled=True)
        else:
            quantised = self._qdq_outputs(samples, table)
        if reference is None:
            reference = self._simulated_outputs(samples, {}, as_compiled=False) if own else \
                self._qdq_outputs(samples, {})
        floats = [o for o in self.ir.outputs
                  if all(np.asarray(r[o]).dtype.kind == "f" for r in reference)]
        if not floats:
            qelvLog.n("The build's check against the float model finds no float output to compare.")
            return None
        graph = self.ir.model.graph
        figures = {o: output_figures([q[o] for q in quantised], [r[o] for r in reference], scores_role(graph, o))
                   for o in floats}
        worst = strayed_most(figures)
        return figures[worst], worst if len(floats) > 1 else None, len(samples), held_out

    def _qdq_outputs(self, samples, table):
        """Per sample (its file list), the model outputs by name of the QDQ
        model of ``table`` (an empty one: the float32 model) on ONNX
        Runtime's float kernels, every graph optimisation of a quantised
        model off (``runtime_session``: its weights go to the runtime as
        arrays, not serialised)."""
        from qelv.api.qdq_model import qdq_of_table
        from qelv.api.quantizer import Quantizer
        from qelv.api.session import runtime_session, session_feed

        # The float weights that the pairs replaced stay out (the runtime
        # would drop them before it takes their arrays); those still read
        # are the graph IR's own tensors, not copied into the model. Every
        # constant is fed to each run as an array, which the runtime reads
        # where it stands (no buffer of its own for a weight), its buffers
        # go back after every run and no weight is reordered into a copy:
        # the check adds little to the build's peak.
        model, lent = qdq_of_table(self.ir.model, table, lend=True)
        model, kept, codes = _codes_apart(model)
        session = runtime_session(model, kept + lent, arena=False, layout=False, fed=True, fed_arrays=codes)
        del model, kept, lent, codes
        fed = set(getattr(session, "_qelv_feed", None) or ())
        meta = self.inputs_meta
        names = [o.name for o in session.get_outputs()]
        if sorted(names) != sorted(self.ir.outputs) and len(names) == len(self.ir.outputs):
            # Outputs whose conversion for the host went with it keep
            # their place.
            names = list(self.ir.outputs)
        results = []
        try:
            for n in range(len(samples)):
                feed = {inp.name: Quantizer.load_sample(samples, n, meta["dataset"], inp, meta["attrs"][inp.name])
                        for inp in session.get_inputs() if inp.name not in fed}
                results.append(dict(zip(names, session.run(None, session_feed(session, feed)))))
        finally:
            session = None
        return results

    def _simulated_outputs(self, samples, table, as_compiled):
        """Per sample (its file list), the model outputs by name that the
        quantisation simulator of the session's chip gives with ``table``
        (an empty one: the float32 model), integer outputs dequantised."""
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
