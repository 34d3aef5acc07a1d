"""The onnx package's operator test cases through the int8 road: a build
calibrated on the case's inputs (and copies of them moved by a little noise)
either is refused, naming the layer and what stops it, or its compiled
model's host run (target "compiler") and the quantisation simulator agree
within one quantisation step of the output and stay within two steps of
the build's table run as a QDQ model (exact_reference). A build that
returned 0 for a model whose host run then stopped, or gave other values
than the simulator, is what these cases caught."""
import logging
import os
import re
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from exact_reference import exact_session  # noqa: E402
from int8_support import LIB  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def _case(tmp_path, name):
    """(model path, inputs) of the node case at operator set 12."""
    from conftest import onnx_test_cases

    case = {c.name: c for c in onnx_test_cases("node")}[name]
    model = case.model
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    path = str(tmp_path / "case.onnx")
    onnx.save(model, path)
    inputs, _ = case.data_sets[0]
    return path, [np.asarray(a) for a in inputs]


def _dataset(tmp_path, inputs, copies=3):
    rng = np.random.default_rng(0)
    lines = []
    for k in range(copies + 1):
        files = []
        for i, a in enumerate(inputs):
            if k and a.dtype.kind == "f":
                a = (a + rng.standard_normal(a.shape) * 0.05 * (float(np.std(a)) or 1.0)).astype(a.dtype)
            f = str(tmp_path / "c{}_{}.npy".format(k, i))
            np.save(f, a.transpose(0, 2, 3, 1) if a.ndim == 4 else a)
            files.append(f)
        lines.append(" ".join(files))
    path = str(tmp_path / "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _int8_build(tmp_path, name, platform="zq1530"):
    """(build status, session, inputs) of an int8 build of the case; the
    session is released by the caller."""
    path, inputs = _case(tmp_path, name)
    q = QELV(verbose=False)
    assert q.config(target_platform=platform) == 0
    assert q.load_onnx(path) == 0
    return q.build(do_quantization=True, dataset=_dataset(tmp_path, inputs)), q, inputs


@pytest.mark.parametrize("case, named", [
    # The host run stopped at the int8 kernel's refusal of the form.
    # (A Gemm of data operands is a MatMul and an Add before it gets
    # there, but for a C of data scaled by beta.)
    ("test_gemm_all_attributes", ["'Gemm:Gemm_y'", "alpha 0.25, beta 0.35 and transA 1"]),
    ("test_gemm_beta", ["'Gemm:Gemm_y'", "alpha 1, beta 0.5 and transA 0"]),
    # An exponent given as a model input is quantised (no int8 x int8
    # kernel), or integer (no int8 x int32 one).
    ("test_pow_example", ["'Pow:Pow_z'", "to the power of 'y' (int8) into int8"]),
    ("test_pow_types_float32_int32", ["'Pow:Pow_z'", "'x' (int8) to the power of 'y' (int32)"]),
    ("test_pow_types_int32_float32", ["'Pow:Pow_z'", "'x' (int32) to the power of 'y' (int8)"]),
    # Parameters given as model inputs, quantised as activations: the int8
    # kernels take an int16 scale and int32 bias, a float scale, int32
    # recurrent biases.
    ("test_batchnorm_example", ["'BatchNormalization:BatchNormalization_y'", "model input 's'"]),
    ("test_instancenorm_example", ["'InstanceNormalization:InstanceNormalization_y'", "model input 's'"]),
    ("test_lstm_with_initial_bias", ["'LSTM:LSTM_Y_h'", "model input 'B'"]),
    # Nothing to quantise: the refusal named no tensor.
    ("test_equal", ["No tensor of the model carries quantisation parameters", "inputs: 'x' int32, 'y' int32",
                    "outputs: 'z' bool"]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_int8_forms_the_host_run_cannot_compute_are_refused_at_build(tmp_path, log, case, named):
    status, q, _ = _int8_build(tmp_path, case)
    q.release()
    errors = [_ANSI.sub("", line) for line in log.text(logging.ERROR).splitlines()]
    assert status == -1
    first = next(e for e in errors if "qelvc:" in e)
    assert all(n in first for n in named), first


def _steps(a, b, step):
    """The greatest difference of ``a`` and ``b`` in steps (``step`` None:
    in absolute value)."""
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    assert a.size == b.size
    return float(np.abs(a - b).max()) / (step or 1.0) if a.size else 0.0


@pytest.mark.parametrize("case", [
    # Beside the refused forms: the Gemm the int8 kernel computes, and an
    # LSTM whose weights are model inputs (the int8 kernel reads them as
    # they come; only its bias must be a constant).
    "test_gemm_default_no_bias", "test_lstm_defaults",
    # Gemms of data operands, refused at the build before (alpha, transA, a
    # C of data that the host run read as int32 biases) and now MatMuls
    # with their C added.
    "test_gemm_alpha", "test_gemm_transposeA", "test_gemm_default_matrix_bias", "test_gemm_default_vector_bias",
    "test_gemm_default_zero_bias", "test_gemm_transposeB",
    # Mean-variance normalisation as int8 layers: the host run's ReduceMean
    # truncates its results, as do its Pow, Sqrt and Div; the simulator
    # rounded the ReduceMeans and was three steps off at one element.
    "test_mvn_expanded",
])
def test_int8_cases_run_alike_compiled_simulated_and_as_qdq(tmp_path, case):
    status, q, inputs = _int8_build(tmp_path, case)
    try:
        assert status == 0
        base = q.qelv_base
        tab = base.quantizer.quant_tab
        producer = {t: n for n in base.ir.model.graph.node for t in n.output}
        steps = []
        for o in base.ir.model.graph.output:
            entry = tab[o.name]
            if entry.get("dtype") != "int8" and producer[o.name].op_type == "cxDataConvert":
                entry = tab[producer[o.name].input[0]]
            assert entry["dtype"] == "int8"
            steps.append(entry["scale"][0])
        session = exact_session(qdq_of_table(base.ir.model, tab))
        reference = session.run(None, {i.name: a for i, a in zip(session.get_inputs(), inputs)})
        runs = []
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            runs.append(q.inference(list(inputs), ["nchw"] * len(inputs) if any(a.ndim == 4 for a in inputs)
                                    else None))
    finally:
        q.release()
    compiled, simulated = runs
    for c, s, r, step in zip(compiled, simulated, reference, steps):
        assert _steps(c, s, step) <= 1.001
        assert _steps(c, r, step) <= 2.001 and _steps(s, r, step) <= 2.001


@pytest.mark.parametrize("platform, case", [
    # Lite keeps a GRU float16 in an int8 build and gives it zeroed float
    # initial states; the host run's float16 cell refused them after a
    # build that returned 0.
    ("zq1410", "test_gru_defaults"),
    ("zq1420", "test_gru_with_initial_bias"),
])
def test_int8_builds_for_lite_run_their_float16_gru_as_simulated(tmp_path, platform, case):
    status, q, inputs = _int8_build(tmp_path, case, platform)
    try:
        assert status == 0
        session = exact_session(qdq_of_table(q.qelv_base.ir.model, q.qelv_base.quantizer.quant_tab))
        reference = session.run(None, {i.name: a for i, a in zip(session.get_inputs(), inputs)})
        runs = []
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            runs.append(q.inference(list(inputs)))
    finally:
        q.release()
    compiled, simulated = runs
    assert len(compiled) == len(simulated) == len(reference)
    for c, s, r in zip(compiled, simulated, reference):
        bound = 1e-2 * max(1.0, float(np.abs(r).max()))
        assert _steps(c, s, None) <= bound and _steps(c, r, None) <= bound and _steps(s, r, None) <= bound
