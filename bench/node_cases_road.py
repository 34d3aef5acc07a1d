"""The onnx package's operator test cases (its loader's "node" cases) run
through the whole road as a user runs a model: load_onnx, a float build for
--platform (zq1530 by default), the host run (init_runtime(target="compiler")), its outputs against
the outputs stored with the case.

A case of an opset above 12 (the newest the loader takes) is re-declared at
opset 12 and kept where ONNX Runtime still runs it and gives the stored
outputs; the others are not counted. Each case ends in one of:

- match: built, and the compiled model's host run gives every output as
  stored (float outputs within 1e-2, relative and absolute: float builds
  compute in float16; others exactly), in the stored shape;
- differ: built and run, an output not as stored (WRONG beyond float16
  rounding, another shape, or missing);
- float16-inputs: an output not as stored, but as ONNX Runtime gives it for
  the float inputs rounded to float16 (within the same bound): inputs that
  float16 does not hold, which every float16 road reads so; with
  ``float16_graph`` (the graph differential's float road), also an output as
  ONNX Runtime gives it for the graph computed in float16 (every float
  tensor float16): a long sum whose float16 terms are off beyond the bound
  (a MatMul of 1200 products to 17: 0.011 off on ONNX Runtime's own float16
  graph) is float16's, not the build's;
- run-fails: the build returned 0, then the host run failed;
- refused: load or build failed with a message; the row says whether the
  first error line names a node, a tensor or a value (a quoted name or
  value, or a name of the model);
- crash: the process running the case died or took longer than --timeout.

A case that builds also runs on the quantisation simulator (init_runtime()
without a target), counted apart: match, differ or fails.

The cases run in child processes (--jobs of them), each taking a share of
the cases one after the other; a child that dies is replaced and its case
counted as a crash. Prints the counts, the refusals grouped by their first
message, and the cases that differ.

With --int8 each case that the float road builds goes the int8 road for
--platform instead (zq1530, zv0710, ...): calibrated on the case's inputs
and a few perturbed copies of them (a dataset list as users write one), its
compiled model's host run and the quantisation simulator are compared with
each other (within one quantisation step of the output) and with the build's
table as a QDQ model run exactly (tests/exact_reference.py); see
``run_case_int8`` for the classes. With --all-cases as well, every case
goes the int8 road, those the float road refuses too (uint8 inputs, ...).

    python bench/node_cases_road.py [--jobs 4] [--match PATTERN] [--timeout 120] [--int8 [--all-cases]]
        [--platform zq1530]
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

OPSET = 12


def node_cases(pattern=None):
    """{name: case} of the onnx package's operator test cases (made by its
    loader, each with its model and data sets)."""
    import warnings

    from onnx.backend.test.loader import load_model_tests

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cases = load_model_tests(kind="node")
    return {c.name: c for c in cases if pattern is None or re.search(pattern, c.name)}


def _read_case(case):
    """(model, inputs, outputs) of the case's first data set."""
    import copy

    if not case.data_sets:
        return case.model, None, None
    inputs, outputs = case.data_sets[0]
    return copy.deepcopy(case.model), list(inputs), list(outputs)


def _same(got, want):
    got, want = np.asarray(got), np.asarray(want)
    if got.size != want.size:
        return False
    if want.dtype.kind == "f":
        return bool(np.allclose(got.astype(np.float64).ravel(), want.astype(np.float64).ravel(),
                                rtol=1e-2, atol=1e-2, equal_nan=True))
    return bool(np.array_equal(got.ravel().astype(want.dtype), want.ravel()))


def _at_opset_12(model, inputs, outputs):
    """The model declared at opset 12, or None where it is newer and ONNX
    Runtime does not give the stored outputs from the re-declared one."""
    from bench_support import ort_session

    domain = [o for o in model.opset_import if o.domain in ("", "ai.onnx")]
    if not domain or domain[0].version <= OPSET:
        return model
    domain[0].version = OPSET
    try:
        s = ort_session(model.SerializeToString())
        got = s.run(None, {i.name: a for i, a in zip(s.get_inputs(), inputs)})
    except Exception:
        return None
    if len(got) != len(outputs) or not all(_same(g, w) for g, w in zip(got, outputs)):
        return None
    return model


def _errors(text):
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [line.split(" ", 1)[1].strip() for line in text.splitlines()
            if line.startswith("E ")]


def _names_of(model):
    """The node and tensor names of ``model`` that a message can name."""
    graph = model.graph
    names = {n.name for n in graph.node} | {t for n in graph.node for t in list(n.input) + list(n.output)}
    names |= {v.name for v in list(graph.input) + list(graph.output) + list(graph.initializer)}
    return {n for n in names if len(n) > 1}


def _names_something(line, names):
    """Whether an error line names a node, a tensor or a value: a quoted
    name or value, or one of the model's node or tensor names."""
    if re.search(r"'[^']+'|\"[^\"]+\"", line):
        return True
    return any(re.search(r"(?<![\w/.:])" + re.escape(n) + r"(?![\w/.:])", line) for n in names)


def _difference(got, outputs):
    """None where ``got`` (a run's outputs) matches the stored ``outputs``
    within float16 rounding, else what differs."""
    if len(got) != len(outputs):
        return "{} outputs of {}".format(len(got), len(outputs))
    for i, (g, w) in enumerate(zip(got, outputs)):
        g, w = np.asarray(g), np.asarray(w)
        if g.shape != w.shape:
            return "output {}: shape {}, stored {}".format(i, list(g.shape), list(w.shape))
        if not _same(g, w):
            why = "output {}".format(i)
            if w.dtype.kind in "fiub":
                diff = np.abs(g.astype(np.float64).ravel() - w.astype(np.float64).ravel())
                k = int(np.nanargmax(diff)) if not np.isnan(diff).all() else 0
                why += ": largest difference {:.4g} ({:.5g} where {:.5g})".format(
                    float(diff[k]), float(g.ravel()[k]), float(w.ravel()[k]))
            return why
    return None


def _prepared(case, work):
    """(model, inputs, outputs, path) of a case that is counted, its model
    saved at ``path``; or the row of a case that is not."""
    import onnx

    name = case.name
    model, inputs, outputs = _read_case(case)
    if inputs is None or not model.graph.input:
        return {"case": name, "result": "skipped", "why": "no data set or no input"}
    if any(not isinstance(a, np.ndarray) or a.dtype == object for a in list(inputs) + list(outputs)) or \
            any(not t.type.HasField("tensor_type") for t in list(model.graph.input) + list(model.graph.output)):
        return {"case": name, "result": "skipped", "why": "an input or output that is no tensor"}
    if any(o.domain not in ("", "ai.onnx") for o in model.opset_import):
        return {"case": name, "result": "skipped", "why": "an operator set of another domain"}
    model = _at_opset_12(model, inputs, outputs)
    if model is None:
        return {"case": name, "result": "skipped", "why": "not given at opset 12"}
    path = os.path.join(work, name + ".onnx")
    onnx.save(model, path)
    return model, inputs, outputs, path


class _Captured:
    """The toolkit's error lines while it is entered; ``why_of`` gives the
    first that says more than that a step failed."""

    def __enter__(self):
        import io
        import logging

        from qelv.api.qelv_log import qelvLog

        self.text = io.StringIO()
        self.handler = logging.StreamHandler(self.text)
        self.handler.setFormatter(logging.Formatter("E %(message)s"))
        self.handler.setLevel(logging.ERROR)
        qelvLog.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        from qelv.api.qelv_log import qelvLog

        qelvLog.logger.removeHandler(self.handler)

    def clear(self):
        self.text.seek(0)
        self.text.truncate()

    def why_of(self, stage, e):
        errors = [m for m in _errors(self.text.getvalue()) if not m.rstrip().endswith("fail!")] or \
            _errors(self.text.getvalue())
        return errors[0] if errors else "{}: {!r}".format(stage, e)


def _host_runs(q, inputs, captured):
    """The built model's outputs on the compiled model's host run
    ("compiler") and on the quantisation simulator ("simulator"), each as
    the list ``inference`` gives, or the reason that run failed."""
    four = any(a.ndim == 4 for a in inputs)
    runs = {}
    for target in ("compiler", None):
        captured.clear()
        key = target or "simulator"
        try:
            if q.init_runtime(target=target) != 0:
                raise RuntimeError("init_runtime")
            got = q.inference(list(inputs), ["nchw"] * len(inputs) if four else None)
            if got is None:
                raise RuntimeError("inference")
            runs[key] = got
        except Exception as e:
            runs[key] = captured.why_of("inference " + key, e)
    return runs


def run_case(case, work, platform="zq1530", float16_graph=False):
    """One case in this process: its row: a float build for ``platform``.
    A case that builds runs on the
    compiled model's host run (target "compiler") and on the quantisation
    simulator (target None), each against the stored outputs (and, with
    ``float16_graph``, against ONNX Runtime's run of the graph in float16
    where they differ)."""
    name = case.name
    prepared = _prepared(case, work)
    if isinstance(prepared, dict):
        return prepared
    model, inputs, outputs, path = prepared
    from qelv import QELV

    captured = _Captured().__enter__()
    q = QELV(verbose=False)
    stage = "config"
    runs = {}
    why_of = captured.why_of

    try:
        try:
            if q.config(target_platform=platform) != 0:
                raise RuntimeError("config")
            stage = "load_onnx"
            if q.load_onnx(path) != 0:
                raise RuntimeError(stage)
            stage = "build"
            if q.build(do_quantization=False) != 0:
                raise RuntimeError(stage)
        except Exception as e:
            why = why_of(stage, e)
            return {"case": name, "result": "refused", "stage": stage, "why": why,
                    "named": _names_something(why, _names_of(model))}
        for key, got in _host_runs(q, inputs, captured).items():
            runs[key] = {"fails": got} if isinstance(got, str) else {"differ": _difference(got, outputs), "got": got}
    finally:
        captured.__exit__(None, None, None)
        q.release()
    rounded = []
    if any(r.get("differ") for r in runs.values()):
        rounded = [_float16_input_outputs(model, inputs)] + ([_float16_graph_outputs(model, inputs)]
                                                             if float16_graph else [])

    def kind(run):
        if "fails" in run:
            return "fails", run["fails"]
        if not run["differ"]:
            return "match", ""
        if any(r is not None and _difference(run["got"], r) is None for r in rounded):
            return "float16-inputs", run["differ"]
        return "differ", run["differ"]

    result, why = kind(runs["compiler"])
    result = "run-fails" if result == "fails" else result
    sim, sim_why = kind(runs["simulator"])
    return {"case": name, "result": result, "why": why, "simulator": sim, "simulator_why": sim_why}


# Perturbed copies of a case's inputs that join them in its calibration set.
COPIES = 3
# How far the compiled model's and the simulator's outputs may be from the
# QDQ reference of their table, in quantisation steps of the output: the
# reference computes between its pairs in float, the NPU's kernels in
# integers (a table for a non-linear function, a rounded multiplier).
NEAR_QDQ = 2.0


def _calibration(inputs, work, seed=0):
    """The dataset list (one line a sample: one .npy file per input, 4-D
    ones channels last) of the case's inputs and COPIES copies of them with
    their float values moved by noise of 5 % of their spread; integer and
    boolean inputs are copied as they are."""
    rng = np.random.default_rng(seed)
    lines = []
    for k in range(COPIES + 1):
        files = []
        for i, a in enumerate(inputs):
            a = np.asarray(a)
            if k and a.dtype.kind == "f" and a.size:
                spread = float(np.std(a)) or float(np.abs(a).max()) or 1.0
                a = (a + rng.standard_normal(a.shape) * 0.05 * spread).astype(a.dtype)
            f = os.path.join(os.path.abspath(work), "calib_{}_{}.npy".format(k, i))
            np.save(f, a.transpose(0, 2, 3, 1) if a.ndim == 4 else a)
            files.append(f)
        lines.append(" ".join(files))
    path = os.path.join(work, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _steps(a, b, step):
    """The greatest difference of ``a`` and ``b`` in steps (``step`` None:
    in absolute value), or None where their sizes differ."""
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    if a.size != b.size:
        return None
    if not a.size:
        return 0.0
    both_nan = np.isnan(a) & np.isnan(b)
    d = np.where(both_nan, 0.0, np.abs(a - b))
    d = np.where(np.isnan(d), np.inf, d)
    worst = float(d.max())
    return worst / step if step else worst


def _qdq_reference(base, inputs):
    """The outputs of the build's table as a QDQ model run exactly (in the
    model's output order), or the reason it cannot run."""
    from bench_support import exact_session
    from qelv.api.qdq_model import qdq_of_table

    try:
        session = exact_session(qdq_of_table(base.ir.model, base.quantizer.quant_tab))
        by_name = dict(zip([i.name for i in base.ir.model.graph.input], inputs))
        names = [i.name for i in session.get_inputs()]
        feeds = {n: by_name[n] if n in by_name else a for n, a in zip(names, inputs)}
        return session.run(None, feeds)
    except Exception as e:  # noqa: BLE001 - the row says why the reference is missing
        return "{}: {}".format(type(e).__name__, " ".join(str(e).split())[:200])


# The grid an int8 LSTM holds its hidden state on between steps (int8 at
# 2^-7, zero point 0: [-1, 127/128]); README "int8 recurrent layers".
LSTM_HIDDEN_STEP = 2.0 ** -7


def lstm_hidden_on_grid(model, step=LSTM_HIDDEN_STEP):
    """``model`` with each LSTM whose input X is dequantised from int8 run
    one time step at a time (ONNX Runtime's LSTM of one step, its states
    carried), the hidden state rounded to ``step`` (half to even, held in
    int8's codes) after every step, as an int8 LSTM holds it; Y's rows and
    Y_h are those rounded states, Y_c the cell. ``step`` None rounds
    nothing (the same LSTM, stepped). None where no LSTM reads int8 codes
    or a sequence length is not known."""
    import copy

    import onnx
    from onnx import TensorProto, helper, numpy_helper

    model = onnx.shape_inference.infer_shapes(copy.deepcopy(model))
    shapes = {v.name: [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
              for v in list(model.graph.value_info) + list(model.graph.input) + list(model.graph.output)}
    for t in model.graph.initializer:
        shapes[t.name] = list(t.dims)
    producer = {o: n for n in model.graph.node for o in n.output}
    zero_types = {t.name: t.data_type for t in model.graph.initializer}
    opset = max([o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] or [12])

    def from_int8(name):
        dq = producer.get(name)
        return dq is not None and dq.op_type == "DequantizeLinear" and len(dq.input) > 2 and \
            zero_types.get(dq.input[2]) == TensorProto.INT8

    nodes, inits, changed = [], [], False
    for k, n in enumerate(model.graph.node):
        shape = shapes.get(n.input[0]) if n.input else None
        if n.op_type != "LSTM" or not from_int8(n.input[0]) or not shape or None in shape[:2]:
            nodes.append(n)
            continue
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        hidden = int(attrs["hidden_size"])
        direction = attrs.get("direction", b"forward")
        direction = direction.decode() if isinstance(direction, bytes) else direction
        steps, batch = shape[0], shape[1]
        ins = list(n.input) + [""] * (8 - len(n.input))
        outs = list(n.output) + [""] * (3 - len(n.output))
        p = "grid{}_".format(k)
        made = []

        def const(name, array):
            inits.append(numpy_helper.from_array(np.asarray(array), p + name))
            return p + name

        def add(op, inputs, name, **kw):
            made.append(helper.make_node(op, inputs, [p + name], **kw))
            return p + name

        def part(name, d, tag):
            return add("Slice", [name, const(tag + "_s", np.array([d], np.int64)),
                                 const(tag + "_e", np.array([d + 1], np.int64)),
                                 const(tag + "_a", np.array([0], np.int64))], tag)

        lo, hi = const("lo", np.array(-128.0, np.float32)), const("hi", np.array(127.0, np.float32))
        codes = const("codes", np.array(1.0 / step if step else 1.0, np.float32))
        ys, yhs, ycs = [], [], []
        for d in range(2 if direction == "bidirectional" else 1):
            w, r = part(ins[1], d, "w{}".format(d)), part(ins[2], d, "r{}".format(d))
            b = part(ins[3], d, "b{}".format(d)) if ins[3] else ""
            zero = np.zeros((1, batch, hidden), np.float32)
            h = part(ins[5], d, "h{}".format(d)) if ins[5] else const("h0_{}".format(d), zero)
            c = part(ins[6], d, "c{}".format(d)) if ins[6] else const("c0_{}".format(d), zero)
            back = direction == "reverse" or d == 1
            rows = {}
            for t in (reversed(range(steps)) if back else range(steps)):
                tag = "d{}t{}".format(d, t)
                x = part(ins[0], t, "x" + tag)
                made.append(helper.make_node("LSTM", [x, w, r, b, "", h, c], ["", p + "yh" + tag, p + "yc" + tag],
                                             hidden_size=hidden))
                h, c = p + "yh" + tag, p + "yc" + tag
                if step:
                    q = add("Round", [add("Mul", [h, codes], "m" + tag)], "q" + tag)
                    h = add("Div", [add("Clip", [q, lo, hi], "k" + tag), codes], "g" + tag)
                rows[t] = add("Unsqueeze", [h, const("ax" + tag, np.array([0], np.int64))], "u" + tag) \
                    if opset >= 13 else add("Unsqueeze", [h], "u" + tag, axes=[0])
            ys.append(add("Concat", [rows[t] for t in range(steps)], "y{}".format(d), axis=0))
            yhs.append(h)
            ycs.append(c)
        for name, parts, axis in ((outs[0], ys, 1), (outs[1], yhs, 0), (outs[2], ycs, 0)):
            if name:
                made.append(helper.make_node("Concat", parts, [name], axis=axis))
        nodes += made
        changed = True
    if not changed:
        return None
    out = copy.deepcopy(model)
    del out.graph.node[:]
    out.graph.node.extend(nodes)
    out.graph.initializer.extend(inits)
    del out.graph.value_info[:]
    return out


# Layers whose output values are values of their (first) input, moved or
# picked: an LSTM's hidden states through them are still points of its grid.
_MOVING_LAYERS = {"Squeeze", "Unsqueeze", "Reshape", "Flatten", "Transpose", "Identity", "Slice"}


def _lstm_grid_points(model):
    """{output name: what one point of an LSTM's hidden grid is worth in it}
    for each output of ``model`` that holds an LSTM's hidden states (its Y
    or Y_h) moved or picked, or scaled and shifted by one constant value
    (a Mul or Div by it, an Add or Sub of it): 2^-7 times the scale."""
    from onnx import numpy_helper

    producer = {o: n for n in model.graph.node for o in n.output}
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    for n in model.graph.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    worth = {}
    for out in model.graph.output:
        name, scale = out.name, 1.0
        while name in producer:
            node = producer[name]
            if node.op_type in _MOVING_LAYERS:
                name = node.input[0]
                continue
            if node.op_type in ("Mul", "Div", "Add", "Sub") and len(node.input) == 2:
                k = 1 if node.input[1] in consts else 0 if node.input[0] in consts and node.op_type in ("Mul", "Add") \
                    else None
                value = consts[node.input[k]] if k is not None else None
                if value is not None and value.size == 1 and np.isfinite(value).all() and float(value.ravel()[0]):
                    if node.op_type == "Mul":
                        scale *= abs(float(value.ravel()[0]))
                    elif node.op_type == "Div":
                        scale /= abs(float(value.ravel()[0]))
                    name = node.input[1 - k]
                    continue
            break
        node = producer.get(name)
        if node is not None and node.op_type == "LSTM" and name in list(node.output)[:2]:
            worth[out.name] = LSTM_HIDDEN_STEP * scale
    return worth


def _grid_reference(base, inputs):
    """The outputs of the build's table as a QDQ model run exactly with its
    int8 LSTMs' hidden state on their grid (lstm_hidden_on_grid), or None
    where the build holds no such LSTM or the model does not run."""
    from bench_support import exact_session
    from qelv.api.qdq_model import qdq_of_table

    try:
        grid = lstm_hidden_on_grid(qdq_of_table(base.ir.model, base.quantizer.quant_tab))
        if grid is None:
            return None
        session = exact_session(grid)
        by_name = dict(zip([i.name for i in base.ir.model.graph.input], inputs))
        names = [i.name for i in session.get_inputs()]
        return session.run(None, {n: by_name[n] if n in by_name else a for n, a in zip(names, inputs)})
    except Exception:  # noqa: BLE001 - no grid reference: the row stays as it is
        return None


# The means of integer codes (an int8 or int16 average's exact result is a
# multiple of 1/n of a code): where it is a half code exactly, both
# neighbouring codes are its nearest (README, "Where the compiled int8
# model rounds apart from its table").
_MEANS = ("AveragePool", "GlobalAveragePool", "ReduceMean")
# A mean's tie is told from its codes: the same mean of the integer codes
# less their zero point (its sum exact in single precision below 2^24) is
# the exact mean but for one rounding, within 3e-6 of a code in ONNX
# Runtime. A tie is a half code within MEAN_TIE_WITHIN of it and within a
# quarter of 1/N (N the values the mean reads): a mean of n values that is
# no tie lies 1/(2n) or more from one (n odd), which a bound fixed in codes
# (1e-3) would take for a tie from n = 501 on. Only a mean quantised to the
# step of its codes is a multiple of 1/n of its output's codes.
MEAN_TIE_WITHIN = 2.0 ** -17
# A model input's conversion to its codes: a four-dimensional input of at
# most four channels multiplies by a 16-bit fixed-point factor, within
# INPUT_HAIR of the exact one, so a value that share of its codes from a
# half code may take either code; any other input converts in single
# precision, within a few units of its last place (INPUT_SINGLE of its
# codes). Either way a value within TIE_WITHIN of a half code (the float
# rounding of the quotient itself) is a tie.
TIE_WITHIN = 2.0 ** -17
INPUT_HAIR = 2.0 ** -15
INPUT_SINGLE = 2.0 ** -20
# The most ties whose sides are all tried (2^TIES_TRIED references).
TIES_TRIED = 10

# A linear Resize of codes kept at their step: its exact value is the codes
# less their zero point weighted by the taps, rationals whose denominators
# (of one axis) divide DENOMINATOR, so a value that is no tie lies 1/D or
# more from a half code (D the product over the resized axes, 1/(2D) where
# D is odd). The interpolation is made again in double precision with
# those taps, from the codes; a tie is a half code within a quarter of 1/D
# and within MEAN_TIE_WITHIN of it (ONNX Runtime's float sum of the
# dequantised values lands a hair to either side of it).
_RESIZE_COORDINATES = ("half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric")
# A requantised integer sum: its 16-bit fixed-point factor (mantissa
# 2^14..2^15-1) is within 2^-15 of itself of the exact factor, so a value
# within that share of its codes (and TIE_WITHIN) of a half code may take
# either code. The sum of the integer codes is made again (exact in single
# precision below 2^24), the bias and the factor in double precision.
_SUMS = ("Conv", "ConvTranspose", "Gemm", "MatMul")
SUM_HAIR = 2.0 ** -15
# An element-wise sum or difference of dequantised codes and a constant (or
# other codes): the stage brings one operand to the other's grid and the sum
# to the output's through 16-bit factors, so a value within SUM_HAIR of the
# larger operand and of the sum (in output codes), and the rounding to the
# common grid, of a half code may take either code.
# The values are made again in double precision from the codes.
_ADDS = ("Add", "Sub")


def _dequantised(dq, consts):
    """(codes, step, zero point, axis) of DequantizeLinear ``dq`` where its
    step and zero point are constants (codes None where they are not), or
    None."""
    if dq is None or dq.op_type != "DequantizeLinear" or len(dq.input) < 2 or dq.input[1] not in consts:
        return None
    scale = np.asarray(consts[dq.input[1]], np.float64)
    zero = np.asarray(consts[dq.input[2]], np.float64) if len(dq.input) > 2 and dq.input[2] else np.zeros(())
    if len(dq.input) > 2 and dq.input[2] and dq.input[2] not in consts:
        return None
    axis = next((a.i for a in dq.attribute if a.name == "axis"), 1)
    codes = np.asarray(consts[dq.input[0]], np.float64) if dq.input[0] in consts else None
    return codes, scale, zero, axis


def _along(values, axis, rank):
    """``values`` (one a channel, or one) shaped to broadcast along ``axis``
    of a tensor of ``rank`` dimensions."""
    values = np.asarray(values, np.float64)
    if values.size == 1:
        return values.reshape(())
    shape = [1] * rank
    shape[axis % rank] = values.size
    return values.reshape(shape)


def _taps(n, m, scale, mode):
    """The linear taps of one axis from ``n`` values to ``m`` (``scale`` a
    Fraction, or None where the sizes were given): an m x n matrix of
    Fractions and the least common denominator of its taps."""
    import fractions
    import math

    s = scale if scale is not None else fractions.Fraction(m, n)
    taps, denominator = [[fractions.Fraction(0)] * n for _ in range(m)], 1
    for o in range(m):
        if mode == "align_corners":
            x = fractions.Fraction(o * (n - 1), m - 1) if m > 1 else fractions.Fraction(0)
        elif mode == "asymmetric":
            x = o / s
        elif mode == "pytorch_half_pixel" and m == 1:
            x = fractions.Fraction(0)
        else:
            x = (o + fractions.Fraction(1, 2)) / s - fractions.Fraction(1, 2)
        x = min(max(x, fractions.Fraction(0)), fractions.Fraction(n - 1))
        low = math.floor(x)
        w = x - low
        taps[o][low] += 1 - w
        taps[o][min(low + 1, n - 1)] += w
        denominator = denominator * w.denominator // math.gcd(denominator, w.denominator)
    return taps, denominator


def _resize_tie(model, resize, dq, shapes, consts):
    """(the taps of each resized axis as float64 matrices, one per axis of
    the last two, None where not resized; the tie band) of a linear Resize
    of a rank-4 tensor over its last two axes, or None where it is not one
    whose taps this knows."""
    import fractions

    attrs = {a.name: a for a in resize.attribute}
    mode = attrs["mode"].s.decode() if "mode" in attrs else "nearest"
    coordinates = attrs["coordinate_transformation_mode"].s.decode() \
        if "coordinate_transformation_mode" in attrs else "half_pixel"
    if mode != "linear" or coordinates not in _RESIZE_COORDINATES or ("antialias" in attrs and attrs["antialias"].i):
        return None
    shape_in, shape_out = shapes.get(resize.input[0]), shapes.get(resize.output[0])
    if not shape_in or not shape_out or len(shape_in) != 4 or len(shape_out) != 4 or \
            any(not isinstance(d, int) or d <= 0 for d in shape_in + shape_out) or shape_in[:2] != shape_out[:2]:
        return None
    scales_name = resize.input[1] if len(resize.input) == 2 else (resize.input[2] if len(resize.input) > 2 else "")
    scales = consts.get(scales_name) if scales_name else None
    if scales is not None and scales.size == 0:
        scales = None
    if scales is None and (len(resize.input) < 4 or resize.input[3] not in consts):
        return None
    matrices, denominator = [], 1
    for axis in (2, 3):
        n, m = shape_in[axis], shape_out[axis]
        scale = fractions.Fraction(float(np.float32(scales.ravel()[axis]))) if scales is not None else None
        if n == m and (scale is None or scale == 1):
            matrices.append(None)
            continue
        taps, d = _taps(n, m, scale, coordinates)
        matrices.append(np.array([[float(t) for t in row] for row in taps], np.float64))
        denominator *= d
    return matrices, min(MEAN_TIE_WITHIN, 0.25 / denominator)


def _sum_tie(model, node, producer, consts, step):
    """(the centred integer operands: a constant array of codes less their
    zero point or the DequantizeLinear whose codes they are; the bias in
    units of the sum's codes or None; the factor from those units to the
    output's codes, broadcast along its channels; the output's rank or None)
    of a Conv, ConvTranspose, Gemm or MatMul whose operands are dequantised
    codes, or None where its sum is not one of integer codes."""
    operands = []
    for name in node.input[:2]:
        got = _dequantised(producer.get(name), consts)
        if got is None:
            return None
        operands.append(got)
    (xc, xs, xz, _), (wc, ws, wz, waxis) = operands
    if xs.size != 1 or xz.size != 1:
        return None
    attrs = {a.name: a for a in node.attribute}
    group = attrs["group"].i if "group" in attrs else 1
    if node.op_type == "Conv":
        out_axis, rank = 0, None
    elif node.op_type == "ConvTranspose":
        out_axis, rank = (1 if group == 1 else None), None
    elif node.op_type == "Gemm":
        out_axis, rank = (0 if "transB" in attrs and attrs["transB"].i else 1), -1
    else:
        out_axis, rank = (wc.ndim - 1 if wc is not None else None), -1
    if wc is None or ws.size != 1 and (out_axis is None or waxis % wc.ndim != out_axis):
        return None
    centred_w = wc - (_along(wz, waxis, wc.ndim) if wz.size > 1 else wz)
    # The most values one output sums (its codes within 255 of the zero
    # point): the sum is exact in single precision below 2^24.
    reads = centred_w.size / (wc.shape[1] * group if node.op_type == "ConvTranspose" else wc.shape[out_axis])
    if reads * 255 * float(np.abs(centred_w).max(initial=0)) >= 2.0 ** 24:
        return None
    w_operand = centred_w.astype(np.float32)
    unit = xs.ravel()[0] * ws.ravel()
    bias = None
    if node.op_type in ("Conv", "ConvTranspose", "Gemm") and len(node.input) > 2 and node.input[2]:
        got = _dequantised(producer.get(node.input[2]), consts)
        if got is None or got[0] is None:
            return None
        bc, bs, bz, _ = got
        bias = (bc - bz) * bs.ravel() / unit
    factor = unit / step
    ndim = wc.ndim
    if rank is None:
        shape = [1] * ndim
        shape[1] = -1
        factor = factor.reshape(shape) if factor.size > 1 else factor.reshape(())
        bias = bias.reshape(shape) if bias is not None else None
    else:
        factor = factor.reshape(-1) if factor.size > 1 else factor.reshape(())
    return [producer.get(node.input[0]), w_operand], bias, factor


def _add_tie(node, producer, consts):
    """((the DequantizeLinear or None, its step or the constant's value) of
    each operand,) of an Add or Sub of two operands each dequantised codes
    of one step and zero point or a constant, at least one of them codes;
    None for any other."""
    operands = []
    for name in node.input:
        got = _dequantised(producer.get(name), consts)
        if got is not None and got[1].size == 1 and got[2].size == 1:
            operands.append((producer[name], float(got[1].ravel()[0])))
        elif name in consts:
            operands.append((None, np.asarray(consts[name], np.float64)))
        else:
            return None
    if len(operands) != 2 or all(dq is None for dq, _ in operands):
        return None
    return (tuple(operands),)


def _tie_sources(model):
    """{name of a QuantizeLinear's input: (the node, its step, what makes
    its ties: ("mean", the mean, the DequantizeLinear it reads), ("resize",
    the Resize, the DequantizeLinear it reads, its taps, the tie band),
    ("sum", the layer, its centred operands, its bias, its factor),
    ("add", the Add or Sub, its operands), or None for a model input's
    conversion)} for each quantisation of ``model`` (a QDQ model, per
    tensor) that may take a tie to either code: of a mean of codes
    (``_MEANS`` of a DequantizeLinear of the same step, so that its exact
    value is a multiple of 1/n of a code), of a linear Resize of codes kept
    at their step, of a requantised integer sum (``_SUMS`` of dequantised
    codes), of an element-wise sum of codes (``_ADDS``) or of a model
    input."""
    from onnx import numpy_helper

    producer = {o: n for n in model.graph.node for o in n.output}
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    for n in model.graph.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    inputs = {i.name for i in model.graph.input}
    shapes = None
    sources = {}
    for n in model.graph.node:
        if n.op_type != "QuantizeLinear" or len(n.input) < 2:
            continue
        mean, scale = producer.get(n.input[0]), consts.get(n.input[1])
        if scale is None or scale.size != 1:
            continue
        step = float(scale.ravel()[0])
        if n.input[0] in inputs:
            sources[n.input[0]] = (n, step, None)
            continue
        if mean is None:
            continue
        if mean.op_type in _SUMS:
            made = _sum_tie(model, mean, producer, consts, step)
            if made is not None:
                sources[n.input[0]] = (n, step, ("sum", mean) + tuple(made))
            continue
        if mean.op_type in _ADDS:
            made = _add_tie(mean, producer, consts)
            if made is not None:
                sources[n.input[0]] = (n, step, ("add", mean) + made)
            continue
        if mean.op_type not in _MEANS + ("Resize",):
            continue
        dq = producer.get(mean.input[0])
        read = consts.get(dq.input[1]) if dq is not None and dq.op_type == "DequantizeLinear" else None
        if read is None or read.size != 1 or np.float32(read.ravel()[0]) != np.float32(step):
            continue
        if mean.op_type in _MEANS:
            sources[n.input[0]] = (n, step, ("mean", mean, dq))
            continue
        if shapes is None:
            shapes = _static_shapes(model)
        made = _resize_tie(model, mean, dq, shapes, consts)
        if made is not None:
            sources[n.input[0]] = (n, step, ("resize", mean, dq) + made)
    return sources


def _static_shapes(model):
    """{tensor name: its shape (ints, or None where a dimension is not
    known)} of ``model`` by the onnx package's shape inference."""
    import onnx

    try:
        inferred = onnx.shape_inference.infer_shapes(model)
    except Exception:  # noqa: BLE001 - no shapes: no Resize is a tie source
        return {}
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        if v.type.HasField("tensor_type") and v.type.tensor_type.HasField("shape"):
            shapes[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
    return shapes


def _read_by(model, output):
    """The names of the tensors graph output ``output`` (an index) computes
    from, itself among them."""
    producer = {o: n for n in model.graph.node for o in n.output}
    seen, pending = set(), [model.graph.output[output].name]
    while pending:
        name = pending.pop()
        if name not in seen:
            seen.add(name)
            pending += list(producer[name].input) if name in producer else []
    return seen


def _input_hair(value):
    """The share of its codes within which a model input's ``value`` (the
    array fed) may take either code of a half code in its conversion."""
    shape = np.shape(value)
    return INPUT_HAIR if len(shape) == 4 and shape[1] <= 4 else INPUT_SINGLE


def _centred_codes(dq, p, to):
    """Nodes making ``p`` + "centred": the codes DequantizeLinear ``dq``
    reads less its zero point, of type ``to``."""
    from onnx import helper

    codes = helper.make_node("Cast", [dq.input[0]], [p + "codes"], to=to)
    if len(dq.input) > 2 and dq.input[2]:
        return [codes, helper.make_node("Cast", [dq.input[2]], [p + "zero"], to=to),
                helper.make_node("Sub", [p + "codes", p + "zero"], [p + "centred"])]
    return [codes, helper.make_node("Identity", [p + "codes"], [p + "centred"])]


def ties_either_way(model, feeds, outputs=None, distance=None):
    """The references of ``model`` (a QDQ model) on ``feeds`` with each tie
    of its quantisations that may take either code (``_tie_sources``: an
    exact half code of a mean of integer codes, or a model input's value
    within a hair of one) taken to either of its two codes, every
    combination of sides: a list of output lists, the first with every tie
    rounded down (none where there are more than TIES_TRIED ties). With
    ``outputs`` (indices of the graph's outputs) only the ties those
    outputs compute from are tried. With ``distance`` (of an output list:
    how far a run is from it) the list ends with the reference whose sides
    a few passes of flipping one side at a time find nearest (a mean's
    value too that is a tie only once a tie before it took the other
    code). None where there is no tie, or too many and no ``distance``."""
    import copy
    import itertools

    from bench_support import exact_session
    from onnx import TensorProto, helper, numpy_helper

    sources = _tie_sources(model)
    if outputs is not None:
        read = set().union(*(_read_by(model, i) for i in outputs))
        sources = {k: v for k, v in sources.items() if k in read}
    quantised = list(sources.values())
    if not quantised:
        return None
    outputs = [o.name for o in model.graph.output]
    # Each such quantisation reads its value moved a quarter of a code
    # towards the side tried where it is a tie (a mean's value becomes one
    # where a tie before it took the other code); with no side (0) the
    # model is the QDQ model, and "tie{k}_tied" tells its ties.
    moved = copy.deepcopy(model)
    nodes = [copy.deepcopy(m) for m in model.graph.node]
    for k, (q, scale, mean) in enumerate(quantised):
        at = next(i for i, m in enumerate(nodes) if m.output[0] == q.output[0])
        side, p, x = "tie_side{}".format(k), "tie{}_".format(k), nodes[at].input[0]
        moved.graph.input.append(helper.make_tensor_value_info(side, TensorProto.FLOAT, None))
        moved.graph.initializer.extend([
            numpy_helper.from_array(np.array(scale, np.float32), p + "scale"),
            numpy_helper.from_array(np.array(0.5, np.float32), p + "half"),
            numpy_helper.from_array(np.array(0.25, np.float32), p + "quarter"),
            numpy_helper.from_array(np.array(MEAN_TIE_WITHIN if mean else TIE_WITHIN, np.float32), p + "within"),
            numpy_helper.from_array(np.array(0.0 if mean else _input_hair(feeds.get(q.input[0])), np.float32),
                                    p + "hair")])
        kind = mean[0] if mean else None
        if kind == "mean":
            # The mean of the codes less their zero point, and a quarter of
            # 1/n for n the count of the values it reads.
            _, average, dq = mean
            again = copy.deepcopy(average)
            del again.input[:], again.output[:]
            again.input.append(p + "centred")
            again.output.append(p + "u")
            again.name = p + "mean"
            made = _centred_codes(dq, p, TensorProto.FLOAT) + [
                again,
                helper.make_node("Size", [p + "centred"], [p + "count"]),
                helper.make_node("Cast", [p + "count"], [p + "n"], to=TensorProto.FLOAT),
                helper.make_node("Div", [p + "quarter", p + "n"], [p + "apart"]),
                helper.make_node("Min", [p + "apart", p + "within"], [p + "tol"])]
        elif kind == "resize":
            # The codes less their zero point through the exact taps, in
            # double precision: a matrix a resized axis.
            _, _, dq, taps, band = mean
            made, value = _centred_codes(dq, p, TensorProto.DOUBLE), p + "centred"
            for axis, matrix in enumerate(taps):
                if matrix is None:
                    continue
                name = "{}taps{}".format(p, axis)
                moved.graph.initializer.append(numpy_helper.from_array(matrix if axis == 0 else matrix.T, name))
                made.append(helper.make_node("MatMul", [name, value] if axis == 0 else [value, name],
                                             [p + "r{}".format(axis)]))
                value = p + "r{}".format(axis)
            moved.graph.initializer.append(numpy_helper.from_array(np.array(band, np.float64), p + "tol"))
            made.append(helper.make_node("Identity", [value], [p + "u"]))
        elif kind == "sum":
            # The sum of the integer codes again (exact in single
            # precision), its bias and factor in double precision; the
            # factor's own precision of the value's size.
            _, layer, (dq, weights), bias, factor = mean
            again = copy.deepcopy(layer)
            del again.input[:], again.output[:]
            again.input.extend([p + "centred", p + "weights"])
            again.output.append(p + "s")
            again.name = p + "sum"
            moved.graph.initializer.extend([
                numpy_helper.from_array(weights, p + "weights"),
                numpy_helper.from_array(np.asarray(factor, np.float64), p + "factor"),
                numpy_helper.from_array(np.array(SUM_HAIR, np.float64), p + "hair64"),
                numpy_helper.from_array(np.array(TIE_WITHIN, np.float64), p + "within64")])
            made = _centred_codes(dq, p, TensorProto.FLOAT) + [
                again, helper.make_node("Cast", [p + "s"], [p + "s64"], to=TensorProto.DOUBLE)]
            total = p + "s64"
            if bias is not None:
                beta = next((a.f for a in layer.attribute if a.name == "beta"), 1.0) if layer.op_type == "Gemm" else 1.0
                moved.graph.initializer.append(numpy_helper.from_array(np.asarray(bias * beta, np.float64), p + "bias"))
                made.append(helper.make_node("Add", [total, p + "bias"], [p + "t"]))
                total = p + "t"
            made += [helper.make_node("Mul", [total, p + "factor"], [p + "u"]),
                     helper.make_node("Abs", [p + "u"], [p + "size"]),
                     helper.make_node("Mul", [p + "size", p + "hair64"], [p + "h"]),
                     helper.make_node("Add", [p + "h", p + "within64"], [p + "tol"])]
        elif kind == "add":
            # Each operand's value again in double precision (codes less
            # their zero point times their step, or the constant), their
            # sum or difference t in output codes. The stage multiplies one
            # operand by a 16-bit factor (a mantissa of at least 2^14: 2^-15
            # of it at most), rounds it to the other's grid and multiplies
            # the sum by another: t may move by 2^-15 of the larger operand
            # and of |t|, and by the rounding to the common grid (2^-15 of
            # the larger of two steps, half the finer one; a scalar constant
            # held as int32 on the step the emitter writes, its code and the
            # aligned feature each rounded to that step).
            _, layer, operands = mean
            made, values, sizes = [], [], []
            steps = [float(value) for dq, value in operands if dq is not None]
            grid = max(SUM_HAIR * max(steps), 0.5 * min(steps)) if len(steps) == 2 else 0.0
            for j, (dq, value) in enumerate(operands):
                o = "{}o{}_".format(p, j)
                if dq is not None:
                    moved.graph.initializer.append(numpy_helper.from_array(np.array(value, np.float64), o + "step"))
                    made += _centred_codes(dq, o, TensorProto.DOUBLE) + [
                        helper.make_node("Mul", [o + "centred", o + "step"], [o + "v"])]
                else:
                    held = max(steps[0] / 32767.0, float(np.max(np.abs(value))) * 2.0 ** -31) * (1 + 2.0 ** -20)
                    grid = 2.0 * held
                    moved.graph.initializer.append(numpy_helper.from_array(value, o + "v"))
                made.append(helper.make_node("Abs", [o + "v"], [o + "size"]))
                values.append(o + "v")
                sizes.append(o + "size")
            moved.graph.initializer.extend([
                numpy_helper.from_array(np.array(scale, np.float64), p + "step64"),
                numpy_helper.from_array(np.array(SUM_HAIR, np.float64), p + "hair64"),
                numpy_helper.from_array(np.array(grid / float(scale) + TIE_WITHIN, np.float64), p + "within64")])
            made += [helper.make_node(layer.op_type, values, [p + "t"]),
                     helper.make_node("Div", [p + "t", p + "step64"], [p + "u"]),
                     helper.make_node("Max", sizes, [p + "larger"]),
                     helper.make_node("Abs", [p + "t"], [p + "tsize"]),
                     helper.make_node("Add", [p + "larger", p + "tsize"], [p + "sizes"]),
                     helper.make_node("Div", [p + "sizes", p + "step64"], [p + "size"]),
                     helper.make_node("Mul", [p + "size", p + "hair64"], [p + "h"]),
                     helper.make_node("Add", [p + "h", p + "within64"], [p + "tol"])]
        else:
            made = [helper.make_node("Div", [x, p + "scale"], [p + "u"]),
                    helper.make_node("Abs", [p + "u"], [p + "size"]),
                    helper.make_node("Mul", [p + "size", p + "hair"], [p + "h"]),
                    helper.make_node("Add", [p + "h", p + "within"], [p + "tol"])]
        # The band in the value's own precision (double for a Resize or a
        # sum): the margin's sign alone goes on in single precision.
        wide = kind in ("resize", "sum", "add")
        if wide:
            moved.graph.initializer.append(numpy_helper.from_array(np.array(0.5, np.float64), p + "half64"))
        made += [helper.make_node("Floor", [p + "u"], [p + "floor"]),
                 helper.make_node("Sub", [p + "u", p + "floor"], [p + "frac"]),
                 helper.make_node("Sub", [p + "frac", p + "half64" if wide else p + "half"], [p + "off"]),
                 helper.make_node("Abs", [p + "off"], [p + "away"]),
                 helper.make_node("Sub", [p + "away", p + "tol"], [p + "margin64" if wide else p + "margin"])]
        if wide:
            made.append(helper.make_node("Cast", [p + "margin64"], [p + "margin"], to=TensorProto.FLOAT))
        made += [helper.make_node("Sign", [p + "margin"], [p + "sign"]),
                 # (1 - sign) / 2: 1 where a tie (margin below 0), 0 elsewhere.
                 helper.make_node("Mul", [p + "sign", p + "half"], [p + "halfsign"]),
                 helper.make_node("Sub", [p + "half", p + "halfsign"], [p + "tied"]),
                 helper.make_node("Mul", [side, p + "tied"], [p + "sided"]),
                 helper.make_node("Mul", [p + "sided", p + "scale"], [p + "by"]),
                 helper.make_node("Add", [x, p + "by"], [p + "moved"])]
        nodes[at:at] = made
        nodes[at + len(made)].input[0] = p + "moved"
    del moved.graph.node[:]
    moved.graph.node.extend(nodes)
    probe = copy.deepcopy(moved)
    probe.graph.output.extend(helper.make_tensor_value_info("tie{}_tied".format(k), TensorProto.FLOAT, None)
                              for k in range(len(quantised)))
    zero = {"tie_side{}".format(k): np.zeros((), np.float32) for k in range(len(quantised))}
    ties = [np.asarray(t) > 0 for t in exact_session(probe).run(None, dict(feeds, **zero))[len(outputs):]]
    count = sum(int(t.sum()) for t in ties)
    if not count or count > TIES_TRIED and distance is None:
        return None
    session = exact_session(moved)

    def reference(sides):
        return session.run(None, dict(feeds, **{"tie_side{}".format(k): d for k, d in enumerate(sides)}))

    def at_baseline(chosen):
        # Every tie of the baseline down but those of ``chosen`` (a list of
        # sides, one a baseline tie in order), every other value down.
        chosen, sides = list(chosen), []
        for tie in ties:
            d = np.full(tie.shape, -0.25, np.float32)
            d[tie] = [chosen.pop(0) for _ in range(int(tie.sum()))] if chosen else -0.25
            sides.append(d)
        return sides

    refs = [reference(at_baseline(c)) for c in itertools.product((-0.25, 0.25), repeat=count)] \
        if count <= TIES_TRIED else []
    if distance is None:
        return refs
    # One tie at a time: the baseline's ties of the inputs, every value of
    # a mean (a tie there may follow from another).
    sides = at_baseline([])
    places = [(k, i) for k, ((_, _, mean), tie) in enumerate(zip(quantised, ties))
              for i in (range(tie.size) if mean else np.flatnonzero(tie))]
    best = distance(reference(sides))
    for _ in range(3):
        flipped = False
        for k, i in places:
            sides[k].flat[i] = -sides[k].flat[i]
            d = distance(reference(sides))
            if d < best:
                best, flipped = d, True
            else:
                sides[k].flat[i] = -sides[k].flat[i]
        if not flipped:
            break
    return refs + [reference(sides)]


def _qdq_model_and_feeds(base, inputs):
    """The build's table as a QDQ model and its feeds of ``inputs``, or None
    where it cannot be made."""
    from qelv.api.qdq_model import qdq_of_table

    try:
        model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
    except Exception:  # noqa: BLE001 - the plain reference says why
        return None
    by_name = dict(zip([i.name for i in base.ir.model.graph.input], inputs))
    return model, {i.name: by_name.get(i.name, a) for i, a in zip(model.graph.input, inputs)}


def _tie_references(model, feeds, outputs, distance=None):
    """ties_either_way of the QDQ model for ``outputs``, or None where it does not
    run."""
    try:
        return ties_either_way(model, feeds, outputs, distance)
    except Exception:  # noqa: BLE001 - no tie references: the row stays as it is
        return None


def _sharing_ties(model, far):
    """The outputs of ``model`` (indices) in groups: each output of ``far``
    with every output that computes from one of the same quantisations that
    may take a tie (``_tie_sources``), joined where they share one."""
    sources = set(_tie_sources(model))

    def means_of(i):
        return _read_by(model, i) & sources

    reads = [means_of(i) for i in range(len(model.graph.output))]
    groups = []
    for i in far:
        group, means, grown = {i}, set(reads[i]), True
        while grown:
            grown = False
            for j, other in enumerate(reads):
                if j not in group and other & means:
                    group.add(j)
                    means |= other
                    grown = True
        joined = [g for g in groups if g & group]
        groups = [g for g in groups if not g & group] + [group.union(*joined)]
    return [sorted(g) for g in groups]


def _parting(q, inputs, runs):
    """Where the two host runs of the built session ``q`` part on
    ``inputs`` (host_agreement's line: the first tensor whose codes differ,
    in the graph's order), or None where their outputs (``runs``) are the
    same values or a run failed."""
    compiled, simulated = runs.get("compiler"), runs.get("simulator")
    if isinstance(compiled, str) or isinstance(simulated, str) or compiled is None or simulated is None:
        return None
    if len(compiled) == len(simulated) and all(
            a.shape == b.shape and np.array_equal(np.asarray(a, np.float64), np.asarray(b, np.float64), equal_nan=True)
            for a, b in zip(compiled, simulated)):
        return None
    from host_agreement import compare_host_runs, describe

    try:
        return describe(compare_host_runs(q, inputs))
    except Exception as e:  # noqa: BLE001 - the row says why
        return "the tensors were not compared ({}: {})".format(type(e).__name__, " ".join(str(e).split())[:200])


def run_case_int8(case, work, platform, float_first=True, between=1.0, near_qdq=NEAR_QDQ, coarsest=False,
                  runs_out=None, parting=False):
    """One case through the int8 road: the float build first (a case it
    refuses is not counted; with ``float_first`` false every case is), then
    the int8 build for ``platform``,
    calibrated on the case's inputs and perturbed copies of them; its
    compiled model's host run, the quantisation simulator and the table as
    a QDQ model run exactly, each on the case's inputs. The row's result:

    - match: compiled and simulated within ``between`` quantisation steps
      of the output (one; integer outputs equal; 0: every output the same
      codes, a float output the same values), both within ``near_qdq``
      steps of the QDQ reference (NEAR_QDQ; a float output: within 1e-2 of
      each other and of it); with ``coarsest`` a step is the largest of
      the graph's integer tensors' where that is larger than the output's
      (a graph of several nodes rounds at each of them);
    - compiled-vs-simulated: the two differ by more;
    - far-from-qdq: the two agree, but not with the QDQ reference, nor
      with it where its ties take the other code (``ties_either_way``);
    - run-fails: the int8 build returned 0, then a run failed;
    - refused: the int8 build failed with a message (``named``: whether it
      names a node, a tensor or a value).

    ``runs_out`` (a dict), where given, receives the two host runs' outputs
    ("compiler", "simulator": lists of arrays, or why the run failed). With
    ``parting``, a row whose two runs' outputs are not the same codes says
    where the runs part (``parting``: host_agreement's line naming the first
    tensor whose codes differ, the operator that writes it and how many of
    the tensors after it differ)."""
    name = case.name
    prepared = _prepared(case, work)
    if isinstance(prepared, dict):
        return prepared
    model, inputs, outputs, path = prepared
    from qelv import QELV

    with _Captured() as captured:
        if float_first:
            q = QELV(verbose=False)
            try:
                if q.config(target_platform="zq1530") != 0 or q.load_onnx(path) != 0 or \
                        q.build(do_quantization=False) != 0:
                    return {"case": name, "result": "skipped", "why": "the float road refuses it"}
            finally:
                q.release()
            captured.clear()
        dataset = _calibration(inputs, work)
        q = QELV(verbose=False)
        stage = "config"
        try:
            try:
                if q.config(target_platform=platform) != 0:
                    raise RuntimeError(stage)
                stage = "load_onnx"
                if q.load_onnx(path) != 0:
                    raise RuntimeError(stage)
                stage = "build"
                if q.build(do_quantization=True, dataset=dataset) != 0:
                    raise RuntimeError(stage)
            except Exception as e:
                why = captured.why_of(stage, e)
                return {"case": name, "result": "refused", "stage": stage, "why": why,
                        "named": _names_something(why, _names_of(model))}
            base = q.qelv_base
            tab = base.quantizer.quant_tab
            out_names = [o.name for o in base.ir.model.graph.output]
            # An output's step: its own entry's, or where a conversion to
            # float writes it, that of the integer tensor converted.
            producer = {t: node for node in base.ir.model.graph.node for t in node.output}
            steps = []
            for o in out_names:
                entry = tab.get(o, {})
                if entry.get("dtype") not in ("int8", "int16") and o in producer and \
                        producer[o].op_type == "cxDataConvert":
                    entry = tab.get(producer[o].input[0], {})
                steps.append(float(entry["scale"][0]) if entry.get("dtype") in ("int8", "int16")
                             and entry.get("scale") else None)
            if coarsest:
                inner = [max(float(v) for v in tab[t]["scale"]) for n in base.ir.model.graph.node for t in n.output
                         if tab.get(t, {}).get("dtype") in ("int8", "int16") and tab[t].get("scale")]
                steps = [max([s] + inner) if s else None for s in steps]
            reference = _qdq_reference(base, inputs)
            recurrent = any(n.op_type in ("LSTM", "cxLSTM") and tab.get(n.input[0], {}).get("dtype") == "int8"
                            for n in base.ir.model.graph.node)
            grid = _grid_reference(base, inputs) if recurrent else None
            tied = _qdq_model_and_feeds(base, inputs)
            runs = {key: got if isinstance(got, str) else [np.asarray(g) for g in got]
                    for key, got in _host_runs(q, inputs, captured).items()}
            where = _parting(q, inputs, runs) if parting else None
        finally:
            q.release()
    if runs_out is not None:
        runs_out.update(runs)
    row = {"case": name, "steps": steps}
    if where:
        row["parting"] = where
    failed = [k for k, v in runs.items() if isinstance(v, str)]
    if failed:
        row.update(result="run-fails", why="{}: {}".format(failed[0], runs[failed[0]]))
        return row
    compiled, simulated = runs["compiler"], runs["simulator"]
    if len(compiled) != len(out_names) or len(simulated) != len(out_names):
        row.update(result="compiled-vs-simulated", why="{} and {} outputs of {}".format(
            len(compiled), len(simulated), len(out_names)))
        return row

    def apart(a, b, i, bound):
        # What differs beyond ``bound`` steps between output i of two runs.
        a, b = np.asarray(a), np.asarray(b)
        if a.size != b.size:
            return "output {}: {} values and {}".format(i, a.size, b.size)
        if b.dtype.kind not in "fc" and a.dtype.kind not in "fc":
            return None if np.array_equal(a.ravel(), b.ravel().astype(a.dtype)) else \
                "output {}: integer values differ".format(i)
        step = steps[i]
        worst = _steps(a, b, step)
        if bound == 0:
            return None if worst == 0 else "output {}: {:.3g} {}".format(
                i, worst, "steps" if step else "(float output)")
        limit = bound if step else 1e-2 * max(1.0, float(np.nanmax(np.abs(np.asarray(b, np.float64)))) if b.size
                                                else 1.0)
        if worst > limit * (1 + 1e-3):
            return "output {}: {:.3g} {}".format(i, worst, "steps" if step else "(float output)")
        return None

    apart_runs = [apart(c, s, i, between) for i, (c, s) in enumerate(zip(compiled, simulated))]
    apart_runs = [b for b in apart_runs if b]
    if apart_runs:
        row.update(result="compiled-vs-simulated", why=apart_runs[0] + (
            "; " + row["parting"] if row.get("parting") else ""))
        return row
    if isinstance(reference, str):
        row.update(result="reference-fails", why=reference)
        return row
    far = []
    for which, got in (("compiled", compiled), ("simulated", simulated)):
        far += ["{}: {}".format(which, d) for d in (apart(g, r, i, near_qdq) for i, (g, r) in
                                                     enumerate(zip(got, reference))) if d]
    if far and grid is not None and len(grid) == len(compiled):
        # An int8 LSTM holds its hidden state on its grid of 2^-7, which
        # the table's QDQ model does not: the runs are as right where they
        # follow that model with the hidden state on the grid. A state at a
        # rounding boundary of the grid may take the neighbouring point
        # (the gates being the NPU's 16-bit tables): in an output that holds
        # the LSTM's states (Y or Y_h, moved, picked, or scaled by one
        # constant) such a value is one point of the grid away at what it
        # is worth there, within a step; any other output keeps its own
        # steps.
        points = _lstm_grid_points(model)

        def on_grid(c, g, i):
            step = steps[i]
            c, g = np.asarray(c, np.float64).ravel(), np.asarray(g, np.float64).ravel()
            if not step or c.size != g.size:
                return False
            d = np.abs(c - g)
            near = d <= near_qdq * step * (1 + 1e-3)
            if out_names[i] in points:
                near |= np.abs(d - points[out_names[i]]) <= step * (1 + 1e-3)
            return bool(near.all())

        if all(on_grid(c, g, i) for i, (c, g) in enumerate(zip(compiled, grid))):
            far, row["why"] = [], "{}; as near the QDQ model whose LSTM holds its hidden state on its grid of " \
                "{:g}".format(far[0], LSTM_HIDDEN_STEP)
    if far:
        # Both runs may have taken a tie (a mean's exact half code, an
        # input's value within a hair of one) to the other code of the
        # two: a run as near a reference with the ties so taken (the same
        # sides for both) is as right. The outputs that compute from one
        # quantisation take its sides together; the others keep the QDQ
        # model's.
        def distance(ref, group):
            # How far the runs are from ``ref`` in ``group``'s outputs: the
            # squares of each value's difference as a share of its bound,
            # summed, so that every tie taken the runs' way counts (an
            # output's farthest value stays where it is until the last tie
            # behind one at it is taken: behind a Softmax each tie moves
            # its own row, and no single flip moves the farthest of many).
            total = 0.0
            for got in (compiled, simulated):
                for i in group:
                    g, r = np.asarray(got[i], np.float64).ravel(), np.asarray(ref[i], np.float64).ravel()
                    if g.size != r.size:
                        return np.inf
                    bound = near_qdq * steps[i] if steps[i] else 1e-2 * max(1.0, float(np.abs(r).max(initial=0)))
                    total += float(np.square(np.nan_to_num(np.abs(g - r), nan=np.inf) / bound).sum())
            return total

        if not (tied and all(any(not any(apart(got[i], ref[i], i, near_qdq) for got in (compiled, simulated)
                                         for i in group)
                                 for ref in _tie_references(*tied, group, lambda r, g=group: distance(r, g)) or [])
                             for group in _sharing_ties(tied[0], [
                                 i for i in range(len(compiled)) if any(apart(got[i], reference[i], i, near_qdq)
                                                                        for got in (compiled, simulated))]))):
            row.update(result="far-from-qdq", why=far[0])
            return row
        row["why"] = "{}; as near the QDQ model with a tie taken to its other code".format(far[0])
    # The compiled run's outputs, for a caller's other references.
    row.update(result="match", got=compiled)
    row.setdefault("why", "")
    return row


def _float16_input_outputs(model, inputs):
    """ONNX Runtime's outputs of ``model`` for its float inputs rounded to
    float16, the values a float build reads (None where there is no float
    input or the run fails): a case whose large inputs float16 does not hold
    (10001 reads 10000) is as wrong on every float16 road."""
    from bench_support import ort_session

    if not any(a.dtype == np.float32 for a in inputs):
        return None
    try:
        s = ort_session(model.SerializeToString())
        return s.run(None, {i.name: (a.astype(np.float16).astype(np.float32) if a.dtype == np.float32 else a)
                            for i, a in zip(s.get_inputs(), inputs)})
    except Exception:
        return None


def _float16_graph_outputs(model, inputs):
    """ONNX Runtime's outputs of ``model`` computed in float16: every float
    initializer, input, output and intermediate tensor float16 (outputs as
    float32; None where there is no float tensor or ONNX Runtime does not
    run the graph so)."""
    import copy

    from onnx import TensorProto, numpy_helper

    from bench_support import ort_session

    if not any(a.dtype == np.float32 for a in inputs):
        return None
    half = copy.deepcopy(model)
    for init in half.graph.initializer:
        if init.data_type == TensorProto.FLOAT:
            init.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float16), init.name))
    del half.graph.value_info[:]
    for v in list(half.graph.input) + list(half.graph.output):
        if v.type.tensor_type.elem_type == TensorProto.FLOAT:
            v.type.tensor_type.elem_type = TensorProto.FLOAT16
    try:
        s = ort_session(half.SerializeToString())
        got = s.run(None, {i.name: (a.astype(np.float16) if a.dtype == np.float32 else a)
                           for i, a in zip(s.get_inputs(), inputs)})
    except Exception:
        return None
    return [np.asarray(g, np.float32) if g.dtype == np.float16 else g for g in got]


def child(names, out):
    """Runs the cases ``names`` one after the other, a JSON line each into
    ``out``."""
    cases = node_cases()
    road, platform = os.environ["NODE_CASES_ROAD"].split(":")
    with tempfile.TemporaryDirectory() as work, open(out, "a") as f:
        os.chdir(work)
        for name in names:
            f.write(json.dumps({"case": name, "result": "started"}) + "\n")
            f.flush()
            try:
                row = run_case_int8(cases[name], work, platform, road == "int8") if road.startswith("int8") else \
                    run_case(cases[name], work, platform)
            except Exception as e:
                row = {"case": name, "result": "refused", "why": repr(e)}
            row.pop("got", None)
            f.write(json.dumps(row) + "\n")
            f.flush()


def watch_child(cmd, env, out, err, timeout, poll=2.0):
    """Runs the child ``cmd`` (its standard error into the file ``err``),
    reading the JSON lines it writes into ``out``: a line of result
    "started" names the case it begins, any other is that case's row. A
    case (or the child's start, before its first case) that outlasts
    ``timeout`` seconds ends the child. (rows by case, the last case
    started or None, the child's exit status)."""
    with open(err, "wb") as f:
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=f)
    seen, started, watched, since = {}, None, None, time.monotonic()
    while True:
        try:
            p.wait(timeout=poll)
            finished = True
        except subprocess.TimeoutExpired:
            finished = False
        text = open(out).read() if os.path.exists(out) else ""
        # A line the child is still writing is read on the next round.
        for line in text[:text.rfind("\n") + 1].splitlines():
            row = json.loads(line)
            if row["result"] == "started":
                started = row["case"]
            else:
                seen[row["case"]] = row
        if started != watched:
            watched, since = started, time.monotonic()
        elif started not in seen and time.monotonic() - since > timeout:
            p.kill()
            p.wait()
            finished = True
        if finished:
            return seen, started, p.returncode


def child_start_fault(err, status):
    """Why a child ended before its first case: its status and the end of
    what it wrote to standard error (the file ``err``)."""
    with open(err, "rb") as f:
        return "the child ended (status {}) before its first case: {}".format(
            status, " ".join(f.read().decode("utf-8", "replace").split()[-40:]))


def runner(cases, rows, lock, timeout, work, road):
    """Runs ``cases`` in a child; a case that kills it or outlasts
    ``timeout`` counts as a crash and the rest go to a new child. ``road``:
    "int8:<platform>" or "float:<platform>"."""
    pending = list(cases)
    while pending:
        # The child's files, a killed one's too, stay inside ``work``, which
        # the bench removes at its end.
        scratch = tempfile.mkdtemp(prefix="child", dir=work)
        out = os.path.join(scratch, "cases.jsonl")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "bench")]), TMPDIR=scratch)
        env["NODE_CASES_ROAD"] = road
        cmd = [sys.executable, os.path.abspath(__file__), "--child", out] + pending
        err = os.path.join(scratch, "stderr")
        seen, started, status = watch_child(cmd, env, out, err, timeout)
        if started is None:
            # A child that cannot start would be replaced without end: the
            # cases left count as crashes, with the end of what it wrote.
            why = child_start_fault(err, status)
            with lock:
                rows.extend({"case": c, "result": "crash", "why": why} for c in pending)
            return
        with lock:
            rows.extend(seen.values())
        done = set(seen)
        if started not in done:
            with lock:
                rows.append({"case": started, "result": "crash", "why": "exit status {}".format(status)})
            done.add(started)
        pending = [c for c in pending if c not in done]


def print_refusals(refused, unnamed):
    """The refusals grouped by their first message (numbers as N), then
    those that name nothing."""
    why = collections.Counter(re.sub(r"\d+", "N", r["why"])[:150] for r in refused)
    print("refusals by message:")
    for text, n in why.most_common(25):
        print("  {:4d}  {}".format(n, text))
    print("refusals that name nothing:")
    for r in sorted(unnamed, key=lambda r: r["case"]):
        print("  {}: {}".format(r["case"], r["why"][:200]))


def int8_summary(cases, rows, platform, all_cases=False):
    counts = collections.Counter(r["result"] for r in rows)
    refused = [r for r in rows if r["result"] == "refused"]
    unnamed = [r for r in refused if not r.get("named")]
    counted = len(rows) - counts["skipped"]
    print("{} cases, {} counted ({}), int8 builds for {}".format(
        len(cases), counted, "every case given at opset 12 with tensor data" if all_cases else
        "the float road for zq1530 builds them", platform))
    print("  match: {} (compiled and simulated within one step, both within {:g} steps of the QDQ "
          "reference)".format(counts["match"], NEAR_QDQ))
    print("  compiled-vs-simulated: {}".format(counts["compiled-vs-simulated"]))
    print("  far-from-qdq: {} (the two agree, the QDQ reference not)".format(counts["far-from-qdq"]))
    print("  build-0-then-run-fails: {}".format(counts["run-fails"]))
    print("  reference-fails: {} (the QDQ model does not run)".format(counts["reference-fails"]))
    print("  refused: {} ({} whose first error line names no node, tensor or value)".format(
        len(refused), len(unnamed)))
    print("  crashed: {}".format(counts["crash"]))
    print_refusals(refused, unnamed)
    print("cases that do not match:")
    for r in sorted(rows, key=lambda r: r["case"]):
        if r["result"] not in ("match", "skipped", "refused"):
            print("  {}: {}: {}".format(r["result"], r["case"], r.get("why", "")[:200]))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[3:], sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--match", default=None, help="regular expression of the case names to run")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds one case may take")
    parser.add_argument("--rows", default=None, help="a file to write every case's row into (JSON lines)")
    parser.add_argument("--int8", action="store_true", help="the int8 road: compiled, simulated and QDQ runs")
    parser.add_argument("--platform", default="zq1530", help="the chip of the builds")
    parser.add_argument("--all-cases", action="store_true",
                        help="with --int8: every case goes the int8 road, not only those the float road builds")
    args = parser.parse_args()
    from bench_support import cpu_threads, thread_report

    for line in thread_report(cpu_threads()):
        print(line, flush=True)
    cases = sorted(node_cases(args.match))
    rows, lock = [], threading.Lock()
    with tempfile.TemporaryDirectory() as work:
        threads = [threading.Thread(target=runner, args=(cases[k::args.jobs], rows, lock, args.timeout, work,
                                                         ("float:" if not args.int8 else "int8all:" if args.all_cases
                                                          else "int8:") + args.platform))
                   for k in range(args.jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if args.rows:
        with open(args.rows, "w") as f:
            for r in sorted(rows, key=lambda r: r["case"]):
                f.write(json.dumps(r) + "\n")
    if args.int8:
        int8_summary(cases, rows, args.platform, args.all_cases)
        return
    counts = collections.Counter(r["result"] for r in rows)
    built = [r for r in rows if r["result"] in ("match", "differ", "float16-inputs", "run-fails")]
    sim = collections.Counter(r["simulator"] for r in built)
    refused = [r for r in rows if r["result"] == "refused"]
    unnamed = [r for r in refused if not r.get("named")]
    print("{} cases, {} not counted (no opset-12 form, no tensor data)".format(len(cases), counts["skipped"]))
    print("built: {} (float build for {} returned 0)".format(len(built), args.platform))
    print("  compiled host run: {} match, {} WRONG beyond float16 rounding (rtol and atol 1e-2), "
          "{} as ONNX Runtime on the inputs rounded to float16, {} build-0-then-run-fails".format(
              counts["match"], counts["differ"], counts["float16-inputs"], counts["run-fails"]))
    print("  quantisation simulator: {} match, {} WRONG, {} as on float16 inputs, {} fail".format(
        sim["match"], sim["differ"], sim["float16-inputs"], sim["fails"]))
    print("refused: {} ({} whose first error line names no node, tensor or value)".format(len(refused), len(unnamed)))
    print("crashed: {}".format(counts["crash"]))
    print_refusals(refused, unnamed)
    print("cases built that are not as stored:")
    for r in sorted(rows, key=lambda r: r["case"]):
        if r["result"] in ("differ", "float16-inputs", "run-fails", "crash"):
            print("  {}: {}: {}".format(r["result"], r["case"], r["why"][:200]))
    for r in sorted(built, key=lambda r: r["case"]):
        if r["simulator"] != "match":
            print("  simulator {}: {}: {}".format(r["simulator"], r["case"], r["simulator_why"][:200]))


if __name__ == "__main__":
    main()
