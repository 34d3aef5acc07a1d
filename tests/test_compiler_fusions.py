"""The compiler's fusions of operator pairs, each on its own pattern: the
pass makes the fused operator, and the model built for every chip, float and
int8, computes on both host runs (the compiled model's and the quantisation
simulator's) what ONNX Runtime computes, for values of both signs, all below
0 and all above 0. A kind of fused operator that the pass makes without a
row here fails."""

import os
import re

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from refiner_models import signed_variants
from test_pool_neighbours import _model, _n, _x, host_run_faults, sweep
from test_preparation_passes import NPU, ops, passes

FUSION_PASS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "compiler", "npuprep", "FusionPass.cpp")
RNG = np.random.default_rng(7)


def _c(name, value):
    return numpy_helper.from_array(np.asarray(value, np.float32), name)


def _conv_then(op, inputs=(), inits=(), **attrs):
    w = RNG.standard_normal([6, 4, 3, 3]).astype(np.float32) * 0.3
    return _model([_n("Conv", ["x", "w"], "c", pads=[1, 1, 1, 1]), _n(op, ["c"] + list(inputs), "y", **attrs)],
                  _x(1, 4, 6, 6), [_c("w", w)] + list(inits))


def _arith_then_relu(op):
    return _model([_n(op, ["x", "k"], "a"), _n("Relu", ["a"], "y")], _x(1, 4, 6, 6),
                  [_c("k", RNG.standard_normal([1, 4, 1, 1]))])


# fused operator: (the target whose pass makes it, (model, x))
FUSIONS = {
    "ConvRelu": ("CORVU v2", _conv_then("Relu")),
    "ConvClip": ("CORVU v2", _conv_then("Clip", ["lo", "hi"], [_c("lo", -0.5), _c("hi", 0.7)])),
    "ConvPRelu": ("CORVU v2", _conv_then("PRelu", ["slope"], [_c("slope", np.full((6, 1, 1), 0.2))])),
    # an Elu joins a Lite convolution of float16 data
    "ConvElu": ("CORVU Lite", _conv_then("Elu", alpha=0.7)),
    "AddRelu": ("CORVU v2", _arith_then_relu("Add")),
    "MulRelu": ("CORVU v2", _arith_then_relu("Mul")),
    "TransposeReshape": ("CORVU v2", _model(
        [_n("Transpose", ["x"], "t", perm=[0, 2, 3, 1]), _n("Reshape", ["t", "shape"], "y")], _x(1, 4, 6, 6),
        [numpy_helper.from_array(np.array([1, 6, 24, 1], np.int64), "shape")])),
    "ReshapeTranspose": ("CORVU v2", _model(
        [_n("Reshape", ["x", "shape"], "r"), _n("Transpose", ["r"], "y", perm=[0, 3, 1, 2])], _x(1, 4, 6, 6),
        [numpy_helper.from_array(np.array([1, 6, 6, 4], np.int64), "shape")])),
}

# The class of each fused operator that the pass makes, and the kinds it
# names.
FUSED_CLASSES = {"ConvActivation": ("ConvRelu", "ConvClip", "ConvPRelu", "ConvElu"),
                 "ArithActivation": ("AddRelu", "MulRelu"),
                 "TransposeReshape": ("TransposeReshape",), "ReshapeTranspose": ("ReshapeTranspose",)}


def test_every_fusion_of_the_compiler_has_patterns():
    made = set(re.findall(r"addOperator<(\w+)>", open(FUSION_PASS).read()))
    assert made == set(FUSED_CLASSES), "fusions without a row: {}; rows of no fusion: {}".format(
        sorted(made - set(FUSED_CLASSES)), sorted(set(FUSED_CLASSES) - made))
    assert sorted(k for kinds in FUSED_CLASSES.values() for k in kinds) == sorted(FUSIONS)


@pytest.mark.skipif(NPU is None, reason="libqelvc with its NPU passes entry is not built")
@pytest.mark.parametrize("fused", sorted(FUSIONS))
def test_the_pass_makes_each_fusion_of_its_pattern(fused):
    target, (model, _) = FUSIONS[fused]
    made = passes(onnx.shape_inference.infer_shapes(model), ["QELVFuseOptimizerPass"], target)
    kinds = [o["type"] for o in ops(made)]
    assert fused in kinds, kinds


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
@pytest.mark.parametrize("fused", sorted(FUSIONS))
def test_fused_patterns_compute_as_onnx_runtime(fused, platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, x = FUSIONS[fused][1]
    bad = []
    for sign, feeds in zip(("both signs", "below 0", "above 0"), signed_variants({"x": x})):
        bad += host_run_faults("{} ({})".format(fused, sign), model, feeds["x"], platform, str(tmp_path))
    assert not bad, "\n".join(bad)
