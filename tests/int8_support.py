"""Helpers of the quantised host runs: a model built int8 through the package's
road, then the annotated model that the build compiled, with the build's
configuration and normalisation, run by the compiler's host simulation
(libqelvc.simulator), beside ONNX Runtime running the QDQ model of the same
quantisation table. With ``hybrid`` the table comes from the two hybrid
steps, some layers given another dtype (int16)."""
import os
import re

import numpy as np
import onnx
import onnxruntime as ort

from conftest import load_libqelvc
from qelv import QELV
from qelv.api.qdq_model import qdq_of_table

LIB = load_libqelvc()


class Int8Build:
    """What one quantised build leaves for a host run: the compiled model's
    ONNX bytes, the configuration and normalisation it was compiled with,
    the QDQ model of its table, the table, and the compiled `.qelv` bytes."""

    def __init__(self, model_path, dataset, means, stds, method="channel", algorithm="normal", dtype=None,
                 hybrid=None, platform="zq1530"):
        q = QELV(verbose=False)
        try:
            kwargs = dict(target_platform=platform, mean_values=means, std_values=stds,
                          quantized_method=method, quantized_algorithm=algorithm)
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
        options = ort.SessionOptions()
        options.log_severity_level = 3
        # Every pair runs as written (fake quantisation): the runtime's own
        # integer kernels would choose bias scales of their own.
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        from qelv.base.custom_op.custom_op import custom_ops

        if any(n.op_type in custom_ops for n in self.qdq.graph.node):
            # The system's own operators (cxLSTM, cxLayerNorm, ...) run in the
            # package's reference session, node by node, their registry
            # computing them.
            from qelv.api.session import Session

            self._qdq = Session(self.qdq, None)
        else:
            self._qdq = ort.InferenceSession(self.qdq.SerializeToString(), sess_options=options,
                                             providers=["CPUExecutionProvider"])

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

    def reference(self, feeds):
        """The QDQ model's outputs (name -> array) for float inputs."""
        names = [o.name for o in self._qdq.get_outputs()]
        out = self._qdq.run(None, feeds) if isinstance(self._qdq, ort.InferenceSession) else self._qdq.run(feeds)
        # A pair added behind an int8 output is named "<output>_out".
        return {re.sub(r"_out$", "", n) if re.sub(r"_out$", "", n) in self.outputs else n: v
                for n, v in zip(names, out)}

    def simulate(self, arrays, workdir):
        """The compiled model's outputs (name -> float array of the output's
        shape) of a host run on `arrays` (model layout; 4-D inputs are handed
        over channels last, as the package does)."""
        dumps = os.path.join(str(workdir), "dumps") + "/"
        os.makedirs(dumps, exist_ok=True)
        for f in os.listdir(dumps):
            os.remove(os.path.join(dumps, f))
        self.config.dump_dir = dumps
        self.config.verbose_level = 4  # the level from which the outputs are dumped
        inputs = [np.ascontiguousarray(a.transpose(0, 2, 3, 1) if a.ndim == 4 else a) for a in arrays]
        status = LIB.simulator(self.config, self.norm, self.onnx_bytes, inputs)
        assert status == 0, LIB.last_errors()
        return {name: dumped_output(dumps, name) for name in self.outputs}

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
