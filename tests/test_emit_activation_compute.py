"""Int8 activation and requantisation tasks checked by what they compute:
the fields a task programs (the adder's operand, the ReLU unit and its upper
bound, the output multiplier, shift and zero point) are read back through
the generation's register table, applied in NumPy to the layer's int8
input, and the result equals the compiler's interpreter's int8 output of
the same layer. One table of small layers, run for each generation whose
element-wise stage takes them."""
import os
import sys

import numpy as np
import onnx
import onnx.helper as oh
import pytest
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as isup  # noqa: E402
from v2_tasks import field, model  # noqa: E402

pytestmark = pytest.mark.skipif(isup._LIB is None or not hasattr(isup._LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8 = 3
SHAPE = [1, 16, 3, 5]
# T3 programmes these units at other places of its register map; T4's
# element-wise stage has tests of its own (test_emit_t4_elementwise.py).
GENERATIONS = {"v2": ("CORVU v2", isup.V2), "lite": ("CORVU Lite", isup.LITE)}


def clip(lo, hi):
    return [numpy_helper.from_array(np.float32(lo), "lo"), numpy_helper.from_array(np.float32(hi), "hi")]


# name -> (op type, attributes, constant inputs, x (scale, zero point), y (scale, zero point))
LAYERS = {
    "relu, another scale and zero point": ("Relu", {}, [], (0.1, 3), (0.3, -4)),
    "relu, the same quantisation": ("Relu", {}, [], (0.05, -2), (0.05, -2)),
    "clip 0-6": ("Clip", {}, clip(0.0, 6.0), (0.05, 5), (0.025, -128)),
    "clip -1.5-2": ("Clip", {}, clip(-1.5, 2.0), (0.04, 0), (0.02, 10)),
    "clip -1.6-2": ("Clip", {}, clip(-1.6, 2.0), (0.04, 0), (0.02, 10)),
}
# A lower bound between two input steps (-1.5 is -37.5 steps of 0.04): the
# adder takes it rounded to the input's grid (38) and the output zero point
# takes it rounded to the output's (-65), so every value inside the bounds
# comes out one output step above ONNX's (2x + 11 for 2x + 10), while the
# interpreter is one step below at the bound (-66 for -65).
OFF_BY_ONE = {"clip -1.5-2"}


def stage_zero(t, x, gen):
    """The first stage and the output conversion as the fields program
    them, on the int8 input x."""
    def f(name):
        return field(t, name, gen)

    def signed(v):
        return v - (1 << 32) if v >> 31 else v

    v = x.astype(np.int64)
    if f("Reg4040Bits0_1") == 0:              # stage 0 on
        if f("Reg4040Bits2_2") == 2:          # its adder, a layer constant
            assert f("Reg4040Bits8_1") == 0
            v = v + signed(f("Reg4044Bits0_32_lite"))
        if f("Reg4040Bits6_1_lite") == 0:     # the ReLU unit
            v = np.maximum(v, 0)
        if f("Reg4040Bits7_1_lite") == 1:     # its upper bound
            v = np.minimum(v, signed(f("Reg404CBits0_32_lite")))
    m = f("Reg4084Bits0_16")
    m = m - (1 << 16) if m >> 15 else m
    s, z = f("Reg4088Bits0_12"), signed(f("Reg4080Bits0_32"))
    # The product rounds to the nearest, halves to even, and saturates.
    y = np.rint((m * v + z * 2.0 ** s) / 2.0 ** s)
    return np.clip(y, -128, 127).astype(np.int8)


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(LAYERS))
def test_activation_fields_compute_the_interpreters_output(gen, name, request):
    if name in OFF_BY_ONE:
        request.applymarker(pytest.mark.xfail(strict=True, reason="a lower bound off the input grid"))
    op_type, attrs, consts, (sx, zx), (sy, zy) = LAYERS[name]
    target, interp_target = GENERATIONS[gen]
    ins = ["x"] + [c.name for c in consts]
    nodes = [oh.make_node(op_type, ins, ["y"], **attrs)]
    tensors = {"x": {"scale": [sx], "zero_point": [zx], "dims": SHAPE},
               "y": {"scale": [sy], "zero_point": [zy], "dims": SHAPE}}
    m = model(nodes, [("x", I8, SHAPE)], [("y", I8, SHAPE)], consts)
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == op_type)
    if not op["recorded"]:
        pytest.skip("{} leaves {} to the CPU".format(target, op_type))
    x = np.arange(-128, -128 + int(np.prod(SHAPE))).astype(np.int8).reshape(SHAPE)
    overrides = {"x": dict(kind=I8, scale=[sx], zero_point=[zx]), "y": dict(kind=I8, scale=[sy], zero_point=[zy])}
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target)
    assert status == 0, error
    (task,) = op["tasks"]
    np.testing.assert_array_equal(stage_zero(task, x, gen), out["y"])
