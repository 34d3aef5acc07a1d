"""Helpers of the quantised host runs: a model built int8 through the package's
road, then the annotated model that the build compiled, with the build's
configuration and normalisation, run by the compiler's host simulation
(libqelvc.simulator), beside ONNX Runtime running the QDQ model of the same
quantisation table exactly (`exact_reference`). With ``hybrid`` the table comes from the two hybrid
steps, some layers given another dtype (int16)."""
import os
import re

import numpy as np
import onnx
import onnxruntime as ort

from conftest import load_libqelvc
from exact_reference import ReferenceSession, exact_session
from qelv import QELV
from qelv.api.qdq_model import qdq_of_table

LIB = load_libqelvc()
# Sessions answering ONNX Runtime's run(names, feeds); the package's own
# Session takes run(feeds).
_ORT_LIKE = (ort.InferenceSession, ReferenceSession)


class Int8Build:
    """What one quantised build leaves for a host run: the compiled model's
    ONNX bytes, the configuration and normalisation it was compiled with,
    the QDQ model of its table, the table, and the compiled `.qelv` bytes.
    ``options``: further configuration values (optimization_level, ...)."""

    def __init__(self, model_path, dataset, means, stds, method="channel", algorithm="normal", dtype=None,
                 hybrid=None, platform="zq1530", options=None):
        q = QELV(verbose=False)
        try:
            kwargs = dict(target_platform=platform, mean_values=means, std_values=stds,
                          quantized_method=method, quantized_algorithm=algorithm, **(options or {}))
            if dtype:
                kwargs["quantized_dtype"] = dtype
            assert q.config(**kwargs) == 0
            assert q.load_onnx(model_path) == 0
            if hybrid:
                q = self._hybrid(q, model_path, dataset, hybrid)
            else:
                assert q.build(do_quantization=True, dataset=dataset) == 0
            base = q.qelv_base
            self.table = {k: dict(v) for k, v in base.quantizer.quant_tab.items()}
            self.config = base._compiler_config(LIB, base.ir)
            # The session's dump directory goes with it: the compiler's later
            # runs dump into the working directory's (the test's own).
            self.config.dump_dir = os.path.join(os.getcwd(), "dumps") + "/"
            self.norm = base._compiler_normalize(LIB, base.quantizer.quant_tab)
            with open(base.ir_model_path, "rb") as f:
                self.onnx_bytes = f.read()
            self.qdq = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
            self.qelv = bytes(base.qelv_model)
            # (kind, name) of every operator the build leaves to the CPU.
            self.cpu_operators = list(base.cpu_operators or [])
            self.inputs = [i.name for i in base.ir.model.graph.input]
            self.outputs = [o.name for o in base.ir.model.graph.output]
        finally:
            q.release()
        self._qdq = _session(self.qdq)

    @staticmethod
    def _hybrid(q, model_path, dataset, layers):
        """The two hybrid steps: step 1 on session ``q``, the configuration
        edited to give each tensor of ``layers`` (name -> dtype) its dtype,
        step 2 on a fresh session, which is returned."""
        folder = os.path.join(os.path.dirname(os.path.abspath(dataset)), "hybrid")
        os.makedirs(folder, exist_ok=True)
        assert q.hybrid_quantization_step1(dataset, output_path=folder) == 0
        q.release()
        stem = os.path.join(folder, os.path.splitext(os.path.basename(model_path))[0])
        with open(stem + ".quantization.cfg") as f:
            cfg = f.read()
        empty = "custom_quantize_layers: {}\n"
        assert cfg.startswith(empty)
        edit = "custom_quantize_layers:\n" + "".join("    {}: {}\n".format(k, v) for k, v in layers.items())
        with open(stem + ".edited.cfg", "w") as f:
            f.write(edit + cfg[len(empty):])
        q = QELV(verbose=False)
        assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".edited.cfg") == 0
        return q

    def reference(self, feeds, session=None):
        """The QDQ model's outputs (name -> array) for float inputs."""
        session = session or self._qdq
        names = [o.name for o in session.get_outputs()]
        out = session.run(None, feeds) if isinstance(session, _ORT_LIKE) else session.run(feeds)
        # A pair added behind an int8 output is named "<output>_out".
        return {re.sub(r"_out$", "", n) if re.sub(r"_out$", "", n) in self.outputs else n: v
                for n, v in zip(names, out)}

    def inner_reference(self, feeds, names):
        """The QDQ model's dequantised values (name -> array) of inner
        tensors ``names`` for float inputs."""
        model = onnx.ModelProto()
        model.CopyFrom(self.qdq)
        model.graph.output.extend(onnx.helper.make_tensor_value_info(n + "_dq", onnx.TensorProto.FLOAT, None)
                                  for n in names)
        values = self.reference(feeds, _session(model))
        return {n: values[n + "_dq"] for n in names}

    def device_reference(self, image, means, stds):
        """The QDQ model's outputs for pixel image `image` (NCHW) with the two
        roundings of the device's arithmetic that the table's fake
        quantisation does not make: the image input converted to int8 as the
        device converts it (see `device_input`), and every LRN requantised
        toward zero (see `truncating_lrn`). Everything else is the QDQ
        model's own."""
        if not hasattr(self, "_device"):
            self._device = _session(truncating_lrn(self.qdq))
        name = self.inputs[0]
        return self.reference({name: device_input(self.qdq, name, image, means, stds)}, self._device)

    def simulate(self, arrays, workdir, every_layer=False):
        """The compiled model's outputs (name -> float array of the output's
        shape) of a host run on `arrays` (model layout; 4-D inputs are handed
        over channels last, as the package does). With `every_layer` the run
        also dumps every operator's output, which `layer_steps` compares."""
        dumps = os.path.join(str(workdir), "dumps") + "/"
        os.makedirs(dumps, exist_ok=True)
        for f in os.listdir(dumps):
            os.remove(os.path.join(dumps, f))
        self.config.dump_dir = dumps
        # The level from which the outputs are dumped; from 5 on every
        # operator's outputs.
        self.config.verbose_level = 5 if every_layer else 4
        inputs = [np.ascontiguousarray(a.transpose(0, 2, 3, 1) if a.ndim == 4 else a) for a in arrays]
        status = LIB.simulator(self.config, self.norm, self.onnx_bytes, inputs)
        assert status == 0, LIB.last_errors()
        return {name: dumped_output(dumps, name) for name in self.outputs}

    def layer_steps(self, workdir, image, means, stds, shares=None):
        """Layer by layer, the host run that `simulate(..., every_layer=True)`
        left in `workdir` beside the QDQ model of `device_reference`, each of
        its layers fed with the host run's own values of that layer's inputs:
        for every int8 tensor both give, the largest difference in its
        steps (name -> steps). A difference the layers pass on from one to
        the next (a code one step off where a value lies near the middle of
        two, amplified by the layers after it) does not count here; a layer
        that computes its own output wrongly does. Given a dict `shares`,
        it also gets, per tensor, the share of the codes that differ at all:
        a layer that rounds the other way, or whose zero point is a step
        off, stays within a step but moves many of its codes."""
        from onnx import helper, numpy_helper

        dumps = os.path.join(str(workdir), "dumps")
        host = {}
        for f in sorted(os.listdir(dumps)):
            m = re.match(r"^\d+_([A-Za-z0-9]+)_(.+)_shape_[\d_]+_float\.npy$", f)
            if m and m.group(1) != "OutputOperator":
                host.setdefault(m.group(2), os.path.join(dumps, f))
        model = truncating_lrn(self.qdq)
        inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
        # Activation t runs t -> QuantizeLinear -> t_qq -> DequantizeLinear -> t_dq.
        pairs = {}
        for n in model.graph.node:
            if n.op_type == "DequantizeLinear" and n.output[0].endswith("_dq") and n.input[0].endswith("_qq"):
                name = n.output[0][:-3]
                if LIB.dump_name(name) in host and n.input[1] in inits:
                    pairs[name] = n
        feeds = {}
        for name, n in pairs.items():
            value = np.load(host[LIB.dump_name(name)]).astype(np.float64)
            # Per-channel parameters along axis 1.
            shape = [-1] + [1] * (value.ndim - 2) if inits[n.input[1]].size > 1 else [-1]
            scale = inits[n.input[1]].astype(np.float64).reshape(shape)
            zero = inits[n.input[2]].astype(np.float64).reshape(shape)
            codes = np.rint(value / scale + zero)
            feeds[n.output[0]] = codes, scale, zero
        kept = [n for n in model.graph.node if n.output[0] not in feeds]
        del model.graph.node[:]
        model.graph.node.extend(kept)
        for name in feeds:
            model.graph.input.append(helper.make_tensor_value_info(name, onnx.TensorProto.FLOAT, None))
        produced = {o for n in kept for o in n.output}
        outputs = [name + "_qq" for name in pairs if name + "_qq" in produced]
        del model.graph.output[:]
        model.graph.output.extend(helper.make_tensor_value_info(o, onnx.TensorProto.INT8, None) for o in outputs)
        session = _session(model)
        given = {k: ((c - z) * s).astype(np.float32) for k, (c, s, z) in feeds.items()}
        given[self.inputs[0]] = device_input(self.qdq, self.inputs[0], image, means, stds)
        given = {i.name: given[i.name] for i in session.get_inputs()}
        if isinstance(session, _ORT_LIKE):
            values = session.run(outputs, given)
        else:
            values = dict(zip([o.name for o in session.get_outputs()], session.run(given)))
            values = [values[o] for o in outputs]
        steps = {}
        for out, value in zip(outputs, values):
            codes = feeds[out[:-3] + "_dq"][0].reshape(value.shape)
            diff = np.abs(codes - value.astype(np.float64))
            steps[out[:-3]] = float(diff.max())
            if shares is not None:
                shares[out[:-3]] = float(np.mean(diff > 0))
        return steps

    def step(self, name):
        """The quantisation step of tensor `name` as the compiled model's
        annotation gives it (0 for a float tensor). The annotation, not the
        table: the build may hand an output over in int8 whose table entry
        still says float32."""
        if not hasattr(self, "_steps"):
            from onnx import numpy_helper

            model = onnx.load_from_string(self.onnx_bytes)
            inits = {t.name: t for t in model.graph.initializer}
            self._steps = {}
            for ann in model.graph.quantization_annotation:
                params = {p.key: p.value for p in ann.quant_parameter_tensor_names}
                dtype = params.get("dtype") or params.get("qtype") or ""
                scale = inits.get(params.get("scale", ""))
                if scale is not None and any(t in dtype for t in ("int8", "int16")):
                    values = numpy_helper.to_array(scale).ravel()
                    if values.size:
                        self._steps[ann.tensor_name] = float(values[0])
        return self._steps.get(name, 0.0)


def _session(model):
    """A session running QDQ model `model` exactly (see `exact_session`)."""
    from qelv.base.custom_op.custom_op import custom_ops

    if any(n.op_type in custom_ops for n in model.graph.node):
        # The system's own operators (cxLSTM, cxLayerNorm, ...) run in the
        # package's reference session, node by node, their registry
        # computing them.
        from qelv.api.session import Session

        return Session(model, None)
    return exact_session(model)


def _quantiser_of(model, name):
    """The QuantizeLinear node of the QDQ model that quantises `name`."""
    found = [n for n in model.graph.node if n.op_type == "QuantizeLinear" and n.input[0] == name]
    assert len(found) == 1, name
    return found[0]


def truncating_lrn(qdq):
    """A copy of QDQ model `qdq` in which the value of every LRN is brought
    to int8 as the device's int8 LRN does it: y = v / scale + zero point in
    single precision, truncated toward zero and saturated to -128..127, where
    QuantizeLinear rounds to nearest. With an output zero point of -128 (a
    non-negative range) truncation raises about half of the values by one
    step: two LRNs in a row move the logits of AlexNet by a step more than
    rounding would."""
    from onnx import helper, numpy_helper

    model = onnx.ModelProto()
    model.CopyFrom(qdq)
    lrn = {o for n in model.graph.node if n.op_type == "LRN" for o in n.output}
    nodes = []
    for n in model.graph.node:
        if n.op_type != "QuantizeLinear" or n.input[0] not in lrn:
            nodes.append(n)
            continue
        (v, s, z), y = n.input, n.output[0]
        t = lambda k: "{}_trunc_{}".format(y, k)  # noqa: E731
        model.graph.initializer.extend([numpy_helper.from_array(np.float32(-128), t("low")),
                                        numpy_helper.from_array(np.float32(127), t("high"))])
        nodes += [helper.make_node("Cast", [z], [t("zf")], to=onnx.TensorProto.FLOAT),
                  helper.make_node("Div", [v, s], [t("q")]),
                  helper.make_node("Add", [t("q"), t("zf")], [t("u")]),
                  helper.make_node("Abs", [t("u")], [t("abs")]),
                  helper.make_node("Floor", [t("abs")], [t("floor")]),
                  helper.make_node("Sign", [t("u")], [t("sign")]),
                  helper.make_node("Mul", [t("floor"), t("sign")], [t("trunc")]),
                  helper.make_node("Clip", [t("trunc"), t("low"), t("high")], [t("clip")]),
                  helper.make_node("Cast", [t("clip")], [y], to=onnx.TensorProto.INT8)]
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    return model


def device_input(qdq, name, image, means, stds):
    """Pixel image `image` (NCHW, at most four channels) as the device's
    input conversion brings it to the int8 codes of input `name` of QDQ
    model `qdq`, returned dequantised for the QDQ model to quantise back to
    the same codes. The device folds normalisation and quantisation into
    one factor b = 1 / (std x scale), held as a 16-bit mantissa M and a
    shift S, and an integer offset Z = zero point - b x mean, rounded (ties
    to even); a code is (x M + Z 2^S) / 2^S to nearest. With a
    mean of 127.5 and b = 1, Z = -128 and every code sits half a step below
    the rounded (x - 127.5) b of the QDQ model, about half of them a whole
    step. Inputs of more than four channels are normalised in float and
    are returned as the QDQ model would see them."""
    from onnx import numpy_helper

    inits = {t.name: numpy_helper.to_array(t) for t in qdq.graph.initializer}
    q = _quantiser_of(qdq, name)
    scale = float(inits[q.input[1]].ravel()[0])
    zero = float(inits[q.input[2]].ravel()[0])
    x = np.asarray(image, np.float64)
    c = x.shape[1]
    mean = np.float64(np.broadcast_to(np.float32(means), (c,))).reshape(1, c, 1, 1)
    std = np.float32(np.broadcast_to(np.float32(stds), (c,))).reshape(1, c, 1, 1)
    if c > 4:
        return ((x - mean) / std).astype(np.float32)
    b = np.float64(np.float32(1.0) / std) * (1.0 / scale)
    offset = np.rint(zero - b * mean)
    # b as a 16-bit mantissa and a shift, x M + Z 2^S in single precision.
    shift = 14 - np.floor(np.log2(np.abs(np.float32(b)).astype(np.float64)))
    mantissa = np.rint(np.float64(np.float32(b)) * 2.0 ** shift)
    top = mantissa >= 2.0 ** 15
    mantissa, shift = np.where(top, np.floor(mantissa / 2), mantissa), np.where(top, shift - 1, shift)
    t = np.float32(x) * np.float32(mantissa) + np.float32(offset * 2.0 ** shift)
    codes = np.clip(np.rint(np.float64(t) / 2.0 ** shift), -128, 127)
    return ((codes - zero) * scale).astype(np.float32)


def dumped_layer_output(directory, name):
    """The float dump of tensor `name` that an operator of an every-layer
    host run gave."""
    key = LIB.dump_name(name)
    found = [f for f in os.listdir(directory) if f.endswith("_float.npy") and not f[4:].startswith("OutputOperator_")
             and re.match(r"^\d+_[A-Za-z0-9]+_{}_shape_[\d_]+_float\.npy$".format(re.escape(key)), f)]
    assert len(found) == 1, os.listdir(directory)
    return np.load(os.path.join(directory, found[0]))


def dumped_output(directory, name):
    """The float dump of graph output `name`, as the package looks it up."""
    key = "OutputOperator_" + name.replace("/", "_").replace(".", "_").replace(":", "_")
    found = [f for f in os.listdir(directory) if re.match(r"^\d+_{}_shape".format(re.escape(key)), f)
             and f.endswith("_float.npy")]
    assert len(found) == 1, os.listdir(directory)
    return np.load(os.path.join(directory, found[0]))


def cosine(a, b):
    a = np.asarray(a, np.float64).ravel()
    b = np.asarray(b, np.float64).ravel()
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30))


def write_dataset(directory, samples):
    """A dataset list of .npy samples (channels last for images) in
    `directory`; returns its path."""
    lines = []
    for i, s in enumerate(samples):
        p = os.path.join(str(directory), "s%d.npy" % i)
        np.save(p, s.transpose(0, 2, 3, 1) if s.ndim == 4 else s)
        lines.append(os.path.basename(p))
    path = os.path.join(str(directory), "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def light_int8_build(name, tmp_path, platform="zq1530"):
    """The int8 build of a light model with random weights (name without
    ".onnx"), calibrated over two images of uniform noise in 0-255
    normalised by mean 127.5 and std 64, and its first image with the
    normalised input the QDQ model is fed."""
    import onnx
    import test_int8_simulation as sim

    m = sim.light_with_random_weights(name + ".onnx")
    path = str(tmp_path / (name + ".onnx"))
    onnx.save(m, path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(1)
    samples = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(2)]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[127.5] * shape[1]], [[64.0] * shape[1]],
                  platform=platform)
    return b, (samples[0], (samples[0] - 127.5) / 64.0)


def layer_codes_of(folder, table):
    """{tensor: (compiled codes, simulated codes)} of the integer tensors
    that both dumps of an accuracy analysis in ``folder`` hold."""
    pairs = {}
    for f in sorted(os.listdir(os.path.join(folder, "compiler"))):
        m = re.match(r"^\d+_[A-Za-z0-9]+_(.+)_shape_[\d_]+_(int8|int16)\.npy$", f)
        entry = table.get(m.group(1)) if m else None
        sim = os.path.join(folder, "simulator", m.group(1) + ".txt") if m else ""
        if not entry or not entry.get("scale") or not os.path.exists(sim):
            continue
        compiled = np.load(os.path.join(folder, "compiler", f)).astype(np.int64).ravel()
        simulated = np.rint(np.loadtxt(sim) / entry["scale"][0] + entry["zero_point"][0]).astype(np.int64)
        pairs[m.group(1)] = compiled, simulated
    return pairs


def hybrid_build(tmp_path, model_path, samples, int16_layers, platform):
    """The session of the hybrid build of the one-input model at
    ``model_path`` (calibrated on ``samples``, NCHW) whose ``int16_layers``
    the second step gives int16."""
    channels = samples[0].shape[1]
    dataset = write_dataset(tmp_path, samples)
    q = QELV(verbose=False)
    q.config(target_platform=platform, mean_values=[[0] * channels], std_values=[[1] * channels])
    assert q.load_onnx(model_path) == 0
    folder = os.path.join(str(tmp_path), "hybrid")
    os.makedirs(folder)
    assert q.hybrid_quantization_step1(dataset, output_path=folder) == 0
    q.release()
    stem = os.path.join(folder, "model")
    with open(stem + ".quantization.cfg") as f:
        cfg = f.read()
    empty = "custom_quantize_layers: {}\n"
    assert cfg.startswith(empty)
    with open(stem + ".edited.cfg", "w") as f:
        f.write("custom_quantize_layers:\n" + "".join("    {}: int16\n".format(n) for n in int16_layers) +
                cfg[len(empty):])
    q = QELV(verbose=False)
    assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".edited.cfg") == 0
    table = q.qelv_base.quantizer.quant_tab
    assert [table[n]["dtype"] for n in int16_layers] == ["int16"] * len(int16_layers)
    return q
