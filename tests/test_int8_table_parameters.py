"""The int8 look-up tables that the compiled model stores for an activation
with parameters (Elu's alpha, HardSigmoid's alpha and beta) take the
operator's own values, and their ONNX defaults where none are given: each
table for the inputs -128 ... 127 against NumPy's activation of the same
inputs, rounded to the output grid."""

import numpy as np
import pytest

from qelv.api.qelv_platform import import_packaged_compiler

IN_SCALE = 0.05


def _elu(alpha):
    return lambda x: np.where(x > 0, x, alpha * np.expm1(x))


def _hard_sigmoid(alpha, beta):
    return lambda x: np.clip(alpha * x + beta, 0.0, 1.0)


# (operator, parameters given, reference, output scale, output zero point)
CASES = [
    ("Elu", [], _elu(1.0), 0.05, 0),
    ("Elu", [0.5], _elu(0.5), 0.05, 0),
    ("Elu", [2.0], _elu(2.0), 0.05, 0),
    ("HardSigmoid", [], _hard_sigmoid(0.2, 0.5), 1 / 255, -128),
    ("HardSigmoid", [0.3, 0.4], _hard_sigmoid(0.3, 0.4), 1 / 255, -128),
    ("HardSigmoid", [0.1, 0.6], _hard_sigmoid(0.1, 0.6), 1 / 255, -128),
]


@pytest.mark.parametrize("op,params,reference,out_scale,out_zero", CASES)
def test_an_activation_table_takes_the_operators_parameters(op, params, reference, out_scale, out_zero):
    compiler = import_packaged_compiler()
    x = (np.arange(256) - 128) * IN_SCALE
    table = np.asarray(compiler.int8_activation_table(op, IN_SCALE, 0, out_scale, out_zero, params=params),
                       np.float64)
    expected = np.clip(np.round(reference(x) / out_scale) + out_zero, -128, 127)
    assert np.abs(table - expected).max() <= 1, (op, params)
