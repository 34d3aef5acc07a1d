"""Which layer normalisations the NPU emitters take. The check is shared by
the generations: V2 and Lite record every operator it accepts (with the
tasks of its decomposition) and none it refuses, and log why each refused
one stays on the CPU. A gamma or beta whose extents are not trailing
extents of X of a lower rank leaves the operator to the CPU, which applies
it."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from test_emit_lite_registers import _LIB
from v2_tasks import model

pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
F16, I8 = TensorProto.FLOAT16, TensorProto.INT8
TARGETS = {"v2": {}, "lite": {"target": "CORVU Lite"}}
TO_CPU = "Compiler: LayerNorm: Shape not support Target:NPU, turn to Target:CPU implement."
SHAPE_SIZE = "Compiler: LayerNorm: input_shape.size() invalid."
NORM_SHAPE = "Compiler: LayerNorm: norm_shape invalid."


@pytest.fixture
def logs(capfd):
    """The emitters' lines down to the informational ones, for one test."""
    level = _LIB._backend.set_log_level(2)
    capfd.readouterr()
    yield lambda: capfd.readouterr()
    _LIB._backend.set_log_level(level)


def emit(target, shape, normalized, kind=F16, gamma=None, beta=None):
    """(status, error, the cxLayerNorm's description) of a model of one layer
    normalisation; gamma and beta (their extents) make it affine."""
    affine = gamma is not None
    inits = [numpy_helper.from_array(np.linspace(0.5, 2, int(np.prod(s))).astype(np.float32).reshape(s), n)
             for n, s in (("g", gamma), ("b", beta)) if s is not None]
    node = oh.make_node("cxLayerNorm", ["x"] + (["g", "b"] if affine else []), ["y"],
                        elementwise_affine=int(affine), eps=1e-5, normalized_shape=normalized)
    r = _LIB._emit.emit_model(model([node], [("x", kind, shape)], [("y", kind, shape)], inits),
                              tensors={"x": {"kind": 3, "scale": [0.05], "zero_point": [0]},
                                       "y": {"kind": 3, "scale": [0.05], "zero_point": [0]}} if kind == I8 else {},
                              options=TARGETS[target])
    op = next((o for o in r.get("operators", []) if o["type"] == "cxLayerNorm"), None)
    return r["status"], r["error"], op


# input extents, normalised shape, affine, element type -> the lines of a refusal (None: accepted)
CASES = [
    ([1, 4, 2, 2], [4, 2, 2], False, F16, None),
    ([2, 16, 2, 2], [16, 2, 2], True, F16, None),         # two images, gamma and beta of [C, H, W]
    ([1, 1, 2, 2], [2, 2], False, F16, None),             # padded to [1, 2, 2]: C is 1
    ([1, 8, 1, 1], [8, 1, 1], True, F16, None),           # one pixel per channel
    ([1, 2, 4, 2, 2], [4, 2, 2], False, F16, None),       # five dims fold their first two
    ([1, 4, 2, 2], [2, 2], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 4, 2, 2], [1, 4, 2, 2], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 4, 2, 2], [4, 2, 3], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 6, 8], [8], True, F16, [SHAPE_SIZE, TO_CPU]),    # [N, T, D], as a transformer has it
    ([4, 768], [768], False, F16, [SHAPE_SIZE, TO_CPU]),
    ([1, 1, 2, 4, 2, 2], [4, 2, 2], False, F16, [TO_CPU]),  # six dims
    ([1, 4, 2, 2], [4, 2, 2], False, I8, [TO_CPU]),       # the decomposition computes in float16
]


@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("shape, normalized, affine, kind, refusal", CASES)
def test_accepted_and_refused_layer_norms(logs, target, shape, normalized, affine, kind, refusal):
    params = shape[-len(normalized):] if affine else None
    status, error, op = emit(target, shape, normalized, kind, params, params)
    assert status == 0, error
    out = logs()
    lines = [l for l in (out.out + out.err).splitlines() if "LayerNorm" in l]
    if refusal is not None:
        assert not op["recorded"] and not op["tasks"]
        assert [l.split("] ", 1)[1] for l in lines] == refusal
    else:
        assert op["recorded"] and op["tasks"]
        assert op["tasks"][-1]["name"] == ("_eltwise" if affine else "_div")
        assert lines == []


@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("normalized, gamma, beta, message", [
    ([4, 2, 2], [2, 4], [4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
    # a normalisation over every axis: gamma and beta of X's rank
    ([1, 4, 2, 2], [1, 4, 2, 2], [1, 4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
    ([4, 2, 2], [4, 2, 2], [3, 2], "Compiler: LayerNorm: Beta shape illegal."),
    # checked before the normalised shape, which would be refused as well
    ([2, 2], [4, 3], [4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
])
def test_gamma_or_beta_of_other_extents_stays_on_the_cpu(logs, target, normalized, gamma, beta, message):
    status, error, op = emit(target, [1, 4, 2, 2], normalized, F16, gamma, beta)
    assert status == 0, error
    assert not op["recorded"] and not op["tasks"]
    out = logs()
    lines = [l.split("] ", 1)[1] for l in (out.out + out.err).splitlines() if "LayerNorm" in l]
    assert lines == [message, TO_CPU]
