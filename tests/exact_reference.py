"""The one way the tests and benchmarks run a quantised ONNX model as their
reference: a QDQ model (QuantizeLinear/DequantizeLinear pairs around float
operators, as ``qdq_of_table`` and ``quantize_static`` write it) or a
QOperator model (QLinearConv, QLinearMatMul, ConvInteger, ...).

ONNX Runtime with its default graph optimisations fuses the pairs into its
own int8 kernels. Where the CPU has no VNNI, those kernels sum u8 x s8
products in 16-bit pairs, which saturate: the outputs then depend on the CPU
that runs them, by several quantisation steps. With every graph optimisation
off (``ORT_DISABLE_ALL``) ONNX Runtime computes what the model says, each
QuantizeLinear rounding and saturating, each DequantizeLinear giving the
float value, the operators between them in float, the same on every CPU.
A QOperator model's integer operators (QLinearConv, QLinearMatMul,
ConvInteger, MatMulInteger) are such int8 kernels themselves, whatever the
optimisation level: ``onnx.reference`` runs those models, in 32-bit integer
sums. Where ONNX Runtime cannot load a QDQ model, ``onnx.reference`` runs it
too.

Float models need none of this: ``exact_session`` runs them too, but the
float references may keep ONNX Runtime's default session."""

import os

import onnx
import onnxruntime as ort
from conftest import ort_session

# Operators that make a model quantised for these purposes: a default
# session of a model that holds any of them may take CPU-dependent int8
# kernels.
QUANTISED_OPS = frozenset((
    "QuantizeLinear", "DequantizeLinear", "DynamicQuantizeLinear", "ConvInteger", "MatMulInteger",
    "QLinearConv", "QLinearMatMul", "QLinearAdd", "QLinearMul", "QLinearSigmoid", "QLinearLeakyRelu",
    "QLinearAveragePool", "QLinearGlobalAveragePool", "QLinearConcat", "QLinearSoftmax", "QLinearReduceMean",
    "QLinearWhere", "QGemm", "QAttention", "DynamicQuantizeMatMul", "MatMulIntegerToFloat"))

# The standard domain's integer operators: ONNX Runtime computes them with
# its int8 kernels at every optimisation level; onnx.reference has them all.
INTEGER_KERNEL_OPS = frozenset(("QLinearConv", "QLinearMatMul", "ConvInteger", "MatMulInteger"))


def exact_options(threads=None, log_level=3):
    """SessionOptions with every graph optimisation off; ``threads`` intra-op
    threads (ONNX Runtime's default where None) and one inter-op thread."""
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.log_severity_level = log_level
    if threads:
        options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    return options


def _model_bytes(model):
    if isinstance(model, onnx.ModelProto):
        return model.SerializeToString()
    if isinstance(model, (bytes, bytearray)):
        return bytes(model)
    return None


def exact_session(model, threads=None):
    """A session that runs ``model`` (a ModelProto, its bytes or a path)
    exactly: ``onnx.reference`` where it holds an integer operator of
    INTEGER_KERNEL_OPS, else ONNX Runtime's CPU provider with its graph
    optimisations off, or ``onnx.reference`` where ONNX Runtime cannot load
    the model. Both answer ``run(names, feeds)``, ``get_inputs()`` and
    ``get_outputs()``."""
    data = _model_bytes(model)
    source = data if data is not None else os.fspath(model)

    if isinstance(model, onnx.ModelProto):
        proto = model
    else:
        proto = onnx.load_from_string(data) if data is not None else onnx.load(source)
    if any(n.op_type in INTEGER_KERNEL_OPS and n.domain in ("", "ai.onnx") for n in proto.graph.node):
        return ReferenceSession(proto, why="integer operators")
    try:
        return ort_session(source, exact_options(threads))
    except (ort.capi.onnxruntime_pybind11_state.NotImplemented,
            ort.capi.onnxruntime_pybind11_state.InvalidGraph) as err:
        return ReferenceSession(proto, why=str(err))


def exact_run(model, feeds, names=None, threads=None):
    """The outputs (list) of ``model`` for ``feeds``, run exactly."""
    return exact_session(model, threads).run(names, feeds)


def is_quantised(model):
    """Whether ``model`` (a ModelProto) holds any quantised operator."""
    ops = {n.op_type for n in model.graph.node}
    ops.update(n.op_type for f in model.functions for n in f.node)
    return bool(ops & QUANTISED_OPS)


class _Arg:
    def __init__(self, name):
        self.name = name


class ReferenceSession:
    """``onnx.reference`` behind the part of ONNX Runtime's session interface
    that the tests use. ``why``: ONNX Runtime's refusal of the model."""

    def __init__(self, model, why=""):
        from onnx.reference import ReferenceEvaluator

        self.why = why
        self._model = model
        self._evaluator = ReferenceEvaluator(model)
        initialised = {t.name for t in model.graph.initializer}
        self._inputs = [_Arg(i.name) for i in model.graph.input if i.name not in initialised]
        self._outputs = [_Arg(o.name) for o in model.graph.output]

    def get_inputs(self):
        return list(self._inputs)

    def get_outputs(self):
        return list(self._outputs)

    def run(self, names, feeds, run_options=None):
        return list(self._evaluator.run(names or None, feeds))
