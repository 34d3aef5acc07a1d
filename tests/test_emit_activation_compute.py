"""Int8 activation, look-up-table, requantisation and element-wise tasks
checked by what they compute: the fields a task programs (the first stage's
adder, multiplier, ReLU unit and upper bound, the second stage's arithmetic
unit, the last stage's streamed operand with its zero point and scale, a
table's index conversion, bounds, densities, slopes and entries, the output
multiplier, shift and zero point)
are read back through the generation's register table, applied in NumPy to
the layer's int8 inputs (a convolution's to its int32 sums, through the
per-channel records its task streams where it has them), and the result
equals the compiler's interpreter's int8 output of the same layer (a
standalone requantising copy, which the interpreter has no kernel for:
onnx.reference's). A step of an int8 LSTM on Lite and one on T3 are replayed
task by task over the layer's working area. One table of small layers each, run for each
generation; where a generation leaves a layer to the CPU, the table says
so and the test checks that it has no tasks."""
import math
import os
import sys

import numpy as np
import onnx
import onnx.helper as oh
import pytest
from onnx import numpy_helper
from onnx.reference import ReferenceEvaluator

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as isup  # noqa: E402
from v2_tasks import address, field, generation_fields, model  # noqa: E402

pytestmark = pytest.mark.skipif(isup._LIB is None or not hasattr(isup._LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8 = 3
SHAPE = [1, 16, 3, 5]
GENERATIONS = {"v2": ("CORVU v2", isup.V2), "lite": ("CORVU Lite", isup.LITE),
               "t3": ("CORVU T3", isup.T3), "t4": ("CORVU T4", isup.T4)}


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
# "clip -1.5-2": a lower bound between two input steps (-1.5 is -37.5 steps
# of 0.04) and on the output's grid (-75 steps of 0.02): the values below it
# take its own output code (-65), not that of either input code around it
# (-66 for -38 steps), and those inside the bounds keep theirs.


def signed_field(t, name, gen):
    """A field as a two's-complement value of its width in the table (T4's
    operand zero point is 16 bits wide, T3's 32)."""
    bits = generation_fields(gen)[name][2]
    v = field(t, name, gen) & ((1 << bits) - 1)
    return v - (1 << bits) if v >> (bits - 1) else v


def converted(t, gen, v, kind=np.int8):
    """The output conversion of the values v as the task programs it: the
    multiplier, shift and zero point; the product rounds to the nearest,
    halves to even, and saturates into kind."""
    m, s = signed_field(t, "Reg4084Bits0_16", gen), field(t, "Reg4088Bits0_12", gen)
    z = signed_field(t, "Reg4080Bits0_32", gen)
    info = np.iinfo(kind)
    return np.clip(np.rint((m * v + z * 2.0 ** s) / 2.0 ** s), info.min, info.max).astype(kind)


# The V2 ALU codes of the stages' arithmetic units, which T3 and T4 share.
ALU_ADD, ALU_MAX = 2, 0


def programmed(t, gen, a, b=None, kind=np.int8):
    """The stages and the output conversion (into kind) as the fields
    program them, on the input a and, streamed into the last stage, b."""
    def f(name):
        return field(t, name, gen)

    def sf(name):
        return signed_field(t, name, gen)

    v = a.astype(np.float64)
    if gen in ("v2", "lite"):
        # A stage's shift moves with its multiplier's (both grow together
        # where an offset needs it): one shift of the product, which the
        # last stage's scalar multiplier leaves at 0 (its operand's own
        # shift is 0x4078 bits 16-21).
        assert f("Reg4010Bits4_6") == f("Reg4048Bits8_6_lite")
        assert f("Reg4010Bits16_10") == f("Reg4078Bits22_10") == 0
        if f("Reg4040Bits0_1") == 0:              # stage 1 on
            if f("Reg4040Bits2_2") == ALU_ADD:    # its adder, a layer constant
                assert f("Reg4040Bits8_1") == 0
                v = v + sf("Reg4044Bits0_32_lite")
            if f("Reg4040Bits4_1_lite") == 0:     # its multiplier, a layer constant
                assert f("Reg4048Bits0_1_lite") == 0
                v = v * sf("Reg4048Bits16_16_lite") / 2.0 ** f("Reg4048Bits8_6_lite")
            # The ReLU unit, and its upper bound, which acts only while
            # that unit is on.
            if f("Reg4040Bits6_1_lite") == 0:
                v = np.maximum(v, 0)
                if f("Reg4040Bits7_1_lite") == 1:
                    v = np.minimum(v, sf("Reg404CBits0_32_lite"))
        if f("Reg4060Bits0_1") == 0:              # stage 2 on: its arithmetic unit, a layer constant
            assert f("Reg4060Bits1_1") == 0 and f("Reg4060Bits8_1") == 0 and f("Reg4060Bits4_1") == 1
            assert f("Reg4060Bits2_2") in (ALU_ADD, ALU_MAX)
            c = sf("Reg4064Bits0_32")
            v = v + c if f("Reg4060Bits2_2") == ALU_ADD else np.maximum(v, c)
            if f("Reg4060Bits6_1") == 0:          # then its ReLU unit with its upper bound
                v = np.maximum(v, 0)
                if f("Reg4060Bits7_1") == 1:
                    v = np.minimum(v, sf("Reg406CBits0_32"))
        last_alu_on = f("Reg4070Bits9_1") == 1 and f("Reg4070Bits1_1") == 0
    else:
        # Only the blocks modelled here may be on.
        assert f("Reg4060Bits0_1") == 1
        if f("Reg4040Bits0_1") == 0:              # block 1 on
            if f("Reg4040Bits6_1") == 0:          # its ALU, a layer constant
                assert f("Reg4040Bits7_1") == 0 and f("Reg4040Bits19_3") == ALU_ADD
                v = v + sf("Reg4018Bits0_32")
            if f("Reg4050Bits1_1_t3") == 0:       # its multiplier, a layer constant
                assert f("Reg4050Bits0_1_t3") == 0
                v = v * sf("Reg4048Bits16_16") / 2.0 ** f("Reg4040Bits9_6")
            # Its bounds (the ReLU's 0, a Clip's upper one); the later
            # blocks' stay open.
            v = np.clip(v, sf("Reg404CBits0_32"), sf("Reg401CBits0_32"))
            assert [sf(n) for n in ("Reg406CBits0_32_t3", "Reg4028Bits0_32", "Reg407CBits0_32_t3",
                                    "Reg402CBits0_32")] == [-2 ** 31, 2 ** 31 - 1] * 2
        last_alu_on = f("Reg4070Bits24_1") == 0 and f("Reg4070Bits15_1") == 1
    if gen in ("v2", "lite") and f("Reg4070Bits0_1") == 0 and f("Reg4070Bits6_1") == 0:
        # The last stage's adder of a layer constant (its eight copies).
        assert b is None and last_alu_on and f("Reg4070Bits2_1") == 0 and f("Reg4070Bits3_2") == ALU_ADD
        assert f("Reg4070Bits10_1") == 0
        v = v + sf("Reg4090Bits0_32")
    elif f("Reg4070Bits0_1") == 0:            # the last stage on: the streamed operand
        assert b is not None and f("Reg4070Bits31_1") == 1
        w = (b.astype(np.float64) + sf("Reg4074Bits0_32")) * sf("Reg4078Bits0_16") \
            / 2.0 ** f("Reg4078Bits16_6")
        if f("Reg4070Bits2_1") == 1:          # the operation kind: multiply
            v = v * w
        else:                                 # the ALU
            assert last_alu_on and f("Reg4070Bits3_2") in (ALU_ADD, ALU_MAX)
            v = v + w if f("Reg4070Bits3_2") == ALU_ADD else np.maximum(v, w)
    else:
        assert b is None
    return converted(t, gen, v, kind)



@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(LAYERS))
def test_activation_fields_compute_the_interpreters_output(gen, name):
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
    np.testing.assert_array_equal(programmed(task, gen, x), out["y"])


def qdq_clip(kind, xq, yq, lo, hi):
    """ONNX Runtime's run of a Clip between a DequantizeLinear of x and a
    QuantizeLinear into y (kind: 3 int8, 5 int16), every optimisation off:
    the float Clip of the input's real values, on the output's grid."""
    from exact_reference import exact_session

    elem = {I8: onnx.TensorProto.INT8, 5: onnx.TensorProto.INT16}[kind]
    dtype = {I8: np.int8, 5: np.int16}[kind]
    inits = [numpy_helper.from_array(np.float32(xq[0]), "sx"), numpy_helper.from_array(dtype(xq[1]), "zx"),
             numpy_helper.from_array(np.float32(yq[0]), "sy"), numpy_helper.from_array(dtype(yq[1]), "zy")]
    inits += clip(lo, hi)
    nodes = [oh.make_node("DequantizeLinear", ["x", "sx", "zx"], ["f"]),
             oh.make_node("Clip", ["f", "lo", "hi"], ["g"]),
             oh.make_node("QuantizeLinear", ["g", "sy", "zy"], ["y"])]
    g = oh.make_graph(nodes, "qdq", [oh.make_tensor_value_info("x", elem, None)],
                      [oh.make_tensor_value_info("y", elem, None)], inits)
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 21)])
    m.ir_version = 10
    session = exact_session(m)
    return lambda x: session.run(None, {"x": x})[0]


# name -> (kind, x (scale, zero point), y (scale, zero point), lower, upper):
# a stand-alone Clip whose bounds lie at or past the stage's limits: the
# input's least and largest codes and the 32 bits the stage holds a bound in.
CLIP_LIMITS = {
    # 1 is 1e10 input steps: every input lies below the floor, and every
    # output is the floor's code (21), not that of a floor held at 2^31 steps.
    "a floor past every code and past 32 bits": (I8, (1e-10, 0), (6 / 127, 0), 1.0, 6.0),
    "an int16 floor past every code and past 32 bits": (5, (1e-10, 0), (6 / 32767, 0), 1.0, 6.0),
    # The floor's own code on the output's grid (1e10) is past 32 bits too:
    # the output holds its largest code.
    "a floor whose output code is past 32 bits": (I8, (1e-10, 3), (1e-7, -20), 1000.0, 2000.0),
    # One step past the largest code and at it, on one grid: the outputs
    # then are max(x, the floor).
    "a floor one code past the largest": (I8, (0.5, -3), (0.5, -3), 65.5, 100.0),
    "a floor at the largest code": (I8, (0.5, -3), (0.5, -3), 65.0, 100.0),
    # The largest code is 65 and the next 65.5; on an output step of 0.26 a
    # floor between them is its own code, not that of either input code.
    "a floor at the largest code, another grid": (I8, (0.5, -3), (0.26, -128), 65.0, 100.0),
    "a floor just above the largest code": (I8, (0.5, -3), (0.26, -128), 65.24, 100.0),
    "a floor nearer one past the largest code": (I8, (0.5, -3), (0.26, -128), 65.26, 100.0),
    "a floor one code past the largest, another grid": (I8, (0.5, -3), (0.26, -128), 65.5, 100.0),
    "an int16 floor between the largest code and one past it": (5, (0.5, -3), (0.26, -32768), 16385.24, 20000.0),
    # A floor far below the least code clips nothing: -128 stays -128.
    "a floor below the least code": (I8, (0.05, 0), (0.05, 0), -100.0, 1.0),
    "a floor below the least code, a zero point": (I8, (0.05, 7), (0.05, 7), -100.0, 1.0),
    "a floor at the least code": (I8, (0.05, 0), (0.05, 0), -6.4, 1.0),
    # 0.3 is 3e9 input steps, between 2^31 and 2^32: no input reaches it and
    # the output holds it (0.3 is output code 50), so the stage's upper bound
    # stays off; held at 2^31 - 1 steps it is a bound like any other.
    "an upper bound past 32 bits within the output's codes": (I8, (1e-10, 0), (0.003, -50), 0.0, 0.3),
    "an upper bound at 2^31 - 1 input steps": (I8, (1e-10, 0), (0.003, -50), 0.0, (2 ** 31 - 1) * 1e-10),
    "an upper bound at 2^31 input steps": (I8, (1e-10, 0), (0.003, -50), 0.0, 2 ** 31 * 1e-10),
    # The least code is -62.5: an upper bound at it or below, however near,
    # ceils every value at the bound itself (-62.74 and -62.76 are output
    # code -114 on a step of 0.26, the least code -113).
    "an upper bound at the least code": (I8, (0.5, -3), (0.26, 127), -100.0, -62.5),
    "an upper bound just below the least code": (I8, (0.5, -3), (0.26, 127), -100.0, -62.74),
    "an upper bound nearer one below the least code": (I8, (0.5, -3), (0.26, 127), -100.0, -62.76),
    "an upper bound one code below the least": (I8, (0.5, -3), (0.26, 127), -100.0, -63.0),
    "an upper bound at the least code, one grid": (I8, (0.5, -3), (0.5, -3), -100.0, -62.5),
    "an int16 upper bound between the least code and one below it": (5, (0.5, -3), (0.26, 32767), -20000.0,
                                                                     -16382.74),
    # min(max(x, lower), upper): an upper bound below the floor gives the
    # upper bound for every input.
    "an upper bound below the floor": (I8, (0.5, -3), (0.26, -20), 10.0, 5.0),
    "an upper bound below a floor past every code": (I8, (0.5, -3), (0.26, -20), 70.0, 66.0),
    "an upper bound below the least code and the floor": (I8, (0.5, -3), (0.26, 127), -60.0, -62.76),
    # A bound of 0 is a bound like any other: max(x, -1) stops at 0, and a
    # Clip whose bounds meet gives that one value.
    "an upper bound of 0": (I8, (0.05, 0), (0.05, 0), -1.0, 0.0),
    "an int16 upper bound of 0": (5, (0.05, 0), (0.05, 0), -1.0, 0.0),
    "both bounds 0": (I8, (0.05, 0), (0.05, 0), 0.0, 0.0),
    "an upper bound at the floor": (I8, (0.05, 0), (0.05, 0), 0.5, 0.5),
    # A bound between two codes is rounded as ONNX quantises it: its steps
    # from the zero point, ties to even, then the zero point (a floor of
    # 53.5 steps is 54 steps, 37 over a zero point of -17, where the
    # nearest code of 36.5 is 36; an upper bound of -11.5 steps is -12).
    "a floor half a step between codes, zero points apart": (I8, (0.5, -17), (0.5, -12), 26.75, 42.66),
    "an int16 floor half a step between codes": (5, (0.5, -17), (0.5, -12), 26.75, 42.66),
    "an upper bound half a step between codes, zero points apart": (I8, (0.1, -10), (0.1, 2), -2.25, -1.15),
    # -19.7 and 40.7 steps: the upper bound is 61 codes over the floor's
    # code, not its 60.4 steps over the floor rounded.
    "a floor and an upper bound between codes": (I8, (0.05, 3), (0.05, 3), -0.985, 2.035),
    # The quotient is single precision, as ONNX divides: 31.507051 over
    # 0.51230979 is 61.4999988 steps, but a half in single precision, so 62
    # (61 in double); -10.672835 over 0.00100997 is -10567.4998, so -10568.
    "a floor a half in single precision": (I8, (0.5123097896575928, 0), (0.5123097896575928, 0),
                                           31.507051467895508, 50.0),
    "an int16 upper bound a half in single precision": (5, (0.001009967876598239, 3), (0.001009967876598239, 3),
                                                        -20.0, -10.672835350036621),
    # Every output is the floor's, 131.5 output steps: 132 steps, then the
    # zero point (55), where the nearest code of 54.5 is 54.
    "a floor past every code half an output step between codes": (I8, (0.5, -3), (0.5, -77), 65.75, 100.0),
    # Bounds between codes where the grids differ: the output is the
    # requantised code held between the bounds' own output codes. 10.24 is
    # output code 19 over -20, which no input code gives (20.5 and 21 steps
    # of 0.5 are 38 and 40 there), and a value within the bounds keeps its
    # own rounding, not that of its steps over the floor's code.
    "an upper bound between codes, grids apart": (I8, (0.5, -3), (0.26, -20), -20.0, 10.24),
    "a negative upper bound between codes, grids apart": (I8, (0.5, -3), (0.26, 7), -30.0, -10.24),
    "a floor between codes, grids apart": (I8, (0.5, -3), (0.26, -20), -10.24, 20.0),
    "a positive floor between codes, grids apart": (I8, (0.5, -3), (0.26, -100), 5.37, 40.0),
    "both bounds between codes, the output coarser": (I8, (0.26, 5), (0.5, -3), -7.3, 9.1),
    # A factor of 1.5, exact in the 16 bits of the output's multiplier: a
    # floor an odd number of steps from the zero point lies half an output
    # step off the grid (-3000.375 is -8001 input steps, -12001.5 output
    # steps).
    "an int16 upper bound between codes, grids apart": (5, (0.375, -3), (0.25, -20), -3000.375, 2000.13),
    "an int16 negative floor between codes, grids apart": (5, (0.375, -3), (0.25, 8), -2000.5, 3000.0),
    # A floor on grids apart (steps of 0.05 over 3 onto 0.03 over -2): within
    # the input's codes, at a code, between codes, and below the least code
    # (-6.55), where it floors nothing.
    "a floor within the codes, grids apart": (I8, (0.05, 3), (0.03, -2), -1.0, 100.0),
    "a floor between codes, steps of 0.05 onto 0.03": (I8, (0.05, 3), (0.03, -2), -0.35, 100.0),
    "a positive floor, steps of 0.05 onto 0.03": (I8, (0.05, 3), (0.03, -2), 0.4, 100.0),
    "a floor below the least code, grids apart": (I8, (0.05, 3), (0.03, -2), -7.0, 100.0),
    # An input step of 2^14 output steps, the most the finer grid takes
    # exactly: the floor's code 20 is a value's output there.
    "a floor at the finer grid's limit": (I8, (1.0, 0), (2.0 ** -14, 0), 20 * 2.0 ** -14, 100.0),
    # Past it (1.5 and 2 times 2^14) no value of the finer grid gives the
    # bound's code.
    "a floor one past the finer grid's limit": (I8, (1.0, 0), (2.0 ** -14 / 1.5, 0), 2.0 ** -14 / 1.5, 100.0),
    "an upper bound past the finer grid's limit": (I8, (1.0, 0), (2.0 ** -15, 0), -1.0, 3 * 2.0 ** -15),
    "an int16 floor past the finer grid's limit": (5, (1.0, 0), (2.0 ** -15, 0), 101 * 2.0 ** -15, 100.0),
}
# The Clips that no generation's stage computes: they stay on the CPU.
CPU_CLIPS = {"a floor one past the finer grid's limit", "an upper bound past the finer grid's limit",
             "an int16 floor past the finer grid's limit"}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(CLIP_LIMITS))
def test_a_clip_at_the_stages_limits_computes_onnx_runtimes_qdq_output(gen, name):
    """A stand-alone Clip on every code of its input, its bounds at and past
    the limits of the stage (the input's codes, 32 bits): what the task
    programs equals ONNX Runtime's QDQ model of the Clip, and so does the
    interpreter's run. Lite and V2 leave an int16 Clip to the CPU, and
    every generation one whose bound's code no value of its stage gives."""
    kind, (sx, zx), (sy, zy), lo, hi = CLIP_LIMITS[name]
    target, interp_target = GENERATIONS[gen]
    dtype = {I8: np.int8, 5: np.int16}[kind]
    info = np.iinfo(dtype)
    shape = [1, 16, 4, 4] if kind == I8 else [1, 16, 64, 64]
    x = np.arange(info.min, info.max + 1).astype(dtype).reshape(shape)
    tensors = {"x": {"scale": [sx], "zero_point": [zx], "dims": shape},
               "y": {"scale": [sy], "zero_point": [zy], "dims": shape}}
    m = model([oh.make_node("Clip", ["x", "lo", "hi"], ["y"])], [("x", kind, shape)], [("y", kind, shape)],
              clip(lo, hi))
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "Clip")
    assert op["recorded"] == (name not in CPU_CLIPS and (kind == I8 or gen in ("t3", "t4")))
    want = qdq_clip(kind, (sx, zx), (sy, zy), lo, hi)(x)
    if op["recorded"]:
        (task,) = op["tasks"]
        np.testing.assert_array_equal(programmed(task, gen, x, kind=dtype), want)
    overrides = {n: dict(kind=kind, scale=[s], zero_point=[z]) for n, (s, z) in (("x", (sx, zx)), ("y", (sy, zy)))}
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target)
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], want)


@pytest.mark.parametrize("gen", ["t3", "t4"])
@pytest.mark.parametrize("kind, shape", [
    (I8, [1, 20, 3, 7]), (10, [1, 20, 7, 3]),   # channels past a whole atom, H and W apart
    (I8, [1, 40, 1, 9]), (10, [1, 9, 5, 1]),    # a row, a column
    (I8, [1, 16, 1, 1]),                        # one pixel: no plane alignment
])
def test_a_standalone_activation_task_covers_its_cube(gen, kind, shape):
    # The task's data cube: columns and rows each in their own field (and
    # their copies), the channels up to whole 16-byte atoms and as they are,
    # and the plane aligned to 4 pixels, from the input's start to the
    # output's.
    target, _ = GENERATIONS[gen]
    _, C, H, W = shape
    q = {"scale": [0.1], "zero_point": [3], "dims": shape} if kind == I8 else {"dims": shape}
    m = model([oh.make_node("Relu", ["x"], ["y"])], [("x", kind, shape)], [("y", kind, shape)])
    r = isup._LIB._emit.emit_model(m, tensors={"x": dict(q), "y": dict(q)}, options={"target": target})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == "Relu")["tasks"]
    atom = 16 if kind == I8 else 8
    want = {"Reg4030Bits0_13": W - 1, "Reg4034Bits0_13": H - 1, "Reg405CBits0_13": W - 1,
            "Reg405CBits16_13": H - 1, "Reg403CBits0_13": -(-C // atom) * atom - 1,
            "Reg403CBits16_13": C - 1, "Reg4024Bits3_29": H * W if H * W < 2 else -(-H * W // 4) * 4}
    names = generation_fields(gen)
    got = {n: field(task, n, gen) for n in want if n in names}
    assert got == {n: v for n, v in want.items() if n in names}
    assert address(task, 0x5018) == ("x", 0)


# name -> (op type, slope: LeakyRelu's alpha or PRelu's slope input, x (scale,
# zero point), y (scale, zero point))
NEGATIVE_SLOPES = {
    "leaky 1/8, the output finer": ("LeakyRelu", 0.125, (0.1, 3), (0.05, -4)),
    "leaky 0.1, scales not powers of two": ("LeakyRelu", 0.1, (0.04, -5), (0.03, 7)),
    "leaky 0.3, the output coarser": ("LeakyRelu", 0.3, (0.02, 10), (0.07, -20)),
    "leaky 0.2, one quantisation": ("LeakyRelu", 0.2, (0.05, 0), (0.05, 0)),
    "leaky 0.01, one quantisation": ("LeakyRelu", 0.01, (0.05, 0), (0.05, 0)),
    # PRelu slopes as a quantised model holds them: int16 codes of a scale,
    # the road's dynamic fixed point 1 / (2^e - 1) for slopes below 1 and 1/2.
    "prelu, a slope a channel of scale 2^-14": ("PRelu", (np.arange(16) * 1000 + 800, 2.0 ** -14),
                                                 (0.1, 3), (0.05, -4)),
    "prelu, slopes below 1 of scale 1 / 32767": (
        "PRelu", (np.rint(np.linspace(0.9, 0.02, 16) * 32767), 1 / 32767), (0.037, -11), (0.061, 9)),
    "prelu, slopes below 1/2 of scale 1 / 65535": (
        "PRelu", (np.rint(np.linspace(0.05, 0.24, 16) * 65535), 1 / 65535), (0.1, 3), (0.05, -4)),
}
# The slope field holds alpha in 14 fractional bits as the interpreter takes
# it (the pre-scale 2^k of stage 1, whose signed 16-bit multiplier holds at
# most 2^14, takes k = min(14, alpha's fixed-point shift)): alpha's 16-bit
# mantissa (20972 / 2^21 for 0.01) shifted down to 14 bits, which truncates:
# 163 / 2^14. Where x alpha lies on a half of an output step (-50 x 0.01 =
# -0.5 steps), the nearest 164 / 2^14 would fall on the other side of the
# half, one step apart: "leaky 0.01, one quantisation" holds that it does not.


# Stage 1's adder, multiplier and shift, and the shift of what lies below 0
# (a standalone task's stage shift is 0, so that one divides the slope's
# product; a fused one sets the two apart), by generation.
SLOPE_FIELDS = {"lite": ("Reg4044Bits0_32_lite", "Reg4048Bits16_16_lite", "Reg4048Bits8_6_lite", "Reg4010Bits4_6"),
                "t3": ("Reg4018Bits0_32", "Reg4048Bits16_16", "Reg4040Bits9_6", "Reg4054Bits24_6")}
SLOPE_FIELDS.update(v2=SLOPE_FIELDS["lite"], t4=SLOPE_FIELDS["t3"])


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(NEGATIVE_SLOPES))
def test_a_negative_slope_task_computes_the_interpreters_output(gen, name):
    """A standalone int8 LeakyRelu or PRelu on every generation: stage 1
    takes the input's zero point off and scales by its multiplier, the
    negative unit multiplies what lies below 0 by its slope (one in 0x4068,
    or a channel's from the slope operand it streams: int16 codes) over 2^(its
    shift), and the output conversion brings the result to the output's
    scale and zero point; every int8 code gives the interpreter's output."""
    op_type, slope, (sx, zx), (sy, zy) = NEGATIVE_SLOPES[name]
    target, interp_target = GENERATIONS[gen]
    shape = [1, 16, 4, 4]
    tensors = {"x": {"scale": [sx], "zero_point": [zx], "dims": shape},
               "y": {"scale": [sy], "zero_point": [zy], "dims": shape}}
    overrides = {"x": dict(kind=I8, scale=[sx], zero_point=[zx]), "y": dict(kind=I8, scale=[sy], zero_point=[zy])}
    if op_type == "LeakyRelu":
        node, consts = oh.make_node(op_type, ["x"], ["y"], alpha=slope), []
    else:
        codes, scale = slope
        node = oh.make_node(op_type, ["x", "a"], ["y"])
        consts = [numpy_helper.from_array(codes.astype(np.int16).reshape(16, 1, 1), "a")]
        tensors["a"] = {"scale": [scale], "zero_point": [0]}
        overrides["a"] = dict(kind=5, scale=[scale], zero_point=[0])
    m = model([node], [("x", I8, shape)], [("y", I8, shape)], consts)
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == op_type)["tasks"]

    def f(n):
        return field(task, n, gen)

    def sf(n):
        return signed_field(task, n, gen)

    adder, multiplier, shift, negative_shift = SLOPE_FIELDS[gen]
    # Stage 1 (an adder and a multiplier of layer constants, no bound) and
    # the negative unit; no streamed operand in the last stage.
    if gen in ("t3", "t4"):
        assert (f("Reg4040Bits0_1"), f("Reg4040Bits6_1"), f("Reg4050Bits1_1_t3")) == (0, 0, 0)
    else:
        assert (f("Reg4040Bits0_1"), f("Reg4040Bits2_2"), f("Reg4040Bits4_1_lite")) == (0, ALU_ADD, 0)
    assert (f("Reg4060Bits0_1"), f("Reg4060Bits5_1"), f("Reg4070Bits0_1")) == (0, 1, 1)
    if f("Reg4068Bits0_1") == 0:
        slopes = np.full((1, 16, 1, 1), sf("Reg4068Bits16_16"), np.float64)
    else:
        # From the first channel of the slope operand, int16, as the model
        # holds it (or as the compiler packed it, where it did).
        assert address(task, 0x502C)[:2] == ("a", 0)
        packed = r["tensors"].get("a", {"elem_type": 5, "data": consts[0].raw_data})
        assert packed["elem_type"] == 5
        slopes = np.frombuffer(packed["data"], "<i2")[:16].astype(np.float64).reshape(1, 16, 1, 1)
    x = np.arange(-128, 128).astype(np.int8).reshape(shape)
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target)
    assert status == 0, error
    v = (x.astype(np.float64) + sf(adder)) * sf(multiplier) / 2.0 ** f(shift)
    v = np.where(v < 0, v * slopes / 2.0 ** f(negative_shift), v)
    np.testing.assert_array_equal(converted(task, gen, v), out["y"])


# name -> (op type, a (scale, zero point), b (scale, zero point), y (scale, zero point))
BINARY = {
    "add, a the finer": ("Add", (0.05, -7), (0.1, 3), (0.2, 5)),
    "add, b the finer": ("Add", (0.1, 3), (0.05, -7), (0.2, 5)),
    "add, scales not powers of two": ("Add", (0.037, 11), (0.0213, -20), (0.061, -3)),
    "add, one quantisation": ("Add", (0.02, 0), (0.02, 0), (0.02, 0)),
    "mul": ("Mul", (0.1, 3), (0.05, -7), (0.2, 5)),
    "mul, scales not powers of two": ("Mul", (0.037, 11), (0.0213, -20), (0.011, -3)),
    "sub": ("Sub", (0.05, 3), (0.1, -2), (0.12, 1)),
    "max": ("Max", (0.05, 3), (0.1, -2), (0.07, 1)),
    # a's step 2^-49.5 of the working scale (b's over 2^14), past the 6-bit
    # shift: a adds nothing; at 2^-48.5 the shift still holds it (63), and
    # a's codes add nothing on y's grid either
    "add, a 2^-49.5 of the working scale": ("Add", (0.05 * 2 ** -63.5, 3), (0.05, -7), (0.07, 5)),
    "add, a 2^-48.5 of the working scale": ("Add", (0.05 * 2 ** -62.5, 3), (0.05, -7), (0.07, 5)),
}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(BINARY))
def test_elementwise_fields_compute_the_interpreters_output(gen, name):
    """An int8 Add, Sub, Mul or Max of two features on every generation:
    the first stage takes a's zero point and scale, the last stage b streamed
    with its own, the output converter the output's."""
    op_type, qa, qb, qy = BINARY[name]
    target, interp_target = GENERATIONS[gen]
    quant = {"a": qa, "b": qb, "y": qy}
    tensors = {k: {"scale": [s], "zero_point": [z], "dims": SHAPE} for k, (s, z) in quant.items()}
    m = model([oh.make_node(op_type, ["a", "b"], ["y"])], [("a", I8, SHAPE), ("b", I8, SHAPE)], [("y", I8, SHAPE)])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == op_type)
    if not op["recorded"]:
        pytest.skip("{} leaves {} to the CPU".format(target, op_type))
    n = int(np.prod(SHAPE))
    a = np.arange(-128, -128 + n).astype(np.int8).reshape(SHAPE)
    b = np.random.default_rng(7).integers(-128, 128, SHAPE).astype(np.int8)
    overrides = {k: dict(kind=I8, scale=[s], zero_point=[z]) for k, (s, z) in quant.items()}
    status, error, out = isup.run(onnx.load_from_string(m), {"a": a, "b": b}, overrides, target=interp_target)
    assert status == 0, error
    (task,) = op["tasks"]
    assert address(task, 0x5018)[0] == "a" and address(task, 0x5038)[0] == "b"
    np.testing.assert_array_equal(programmed(task, gen, a, b), out["y"])


# name -> (op type, a (scale, zero point), b (scale, zero point), y (scale,
# zero point)): int16 operands of the hybrid steps, zero points far from 0.
INT16_BINARY = {
    "add": ("Add", (4e-4, -19833), (3e-4, 120), (8e-4, 50)),
    "add, zero points 0": ("Add", (4e-4, 0), (3e-4, 0), (8e-4, 0)),
    "mul": ("Mul", (4e-4, -19833), (3e-4, 120), (2e-3, 50)),
    "sub": ("Sub", (4e-4, -19833), (3e-4, 120), (8e-4, 50)),
    "max": ("Max", (4e-4, -19833), (3e-4, 120), (8e-4, 50)),
}
BINARY_FUNCTIONS = {"Add": np.add, "Mul": np.multiply, "Sub": np.subtract, "Max": np.maximum}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(INT16_BINARY))
def test_an_int16_elementwise_task_computes_its_operator(gen, name):
    """An int16 Add, Sub, Mul or Max of two features: what the task's stages
    and output converter programme on 65536 pairs of codes is the operator
    on the dequantised codes within an output step."""
    op_type, qa, qb, qy = INT16_BINARY[name]
    shape = [1, 16, 64, 64]
    quant = {"a": qa, "b": qb, "y": qy}
    tensors = {k: {"kind": 5, "scale": [s], "zero_point": [z], "dims": shape} for k, (s, z) in quant.items()}
    m = model([oh.make_node(op_type, ["a", "b"], ["y"])], [("a", 5, shape), ("b", 5, shape)], [("y", 5, shape)])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": GENERATIONS[gen][0]})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == op_type)["tasks"]
    rng = np.random.default_rng(0)
    a, b = (rng.integers(-32768, 32768, shape).astype(np.int16) for _ in range(2))
    fa, fb = a.astype(np.float64), b.astype(np.float64)
    want = BINARY_FUNCTIONS[op_type]((fa - qa[1]) * qa[0], (fb - qb[1]) * qb[0])
    want = np.clip(np.rint(want / qy[0]) + qy[1], -32768, 32767)
    assert np.abs(programmed(task, gen, a, b, kind=np.int16).astype(np.int64) - want).max() <= 1

# shape, kernel, strides (no pads): an int8 average in one task.
AVERAGES = {
    "2 x 3 over 6 x 9": ([1, 16, 6, 9], [2, 3], [2, 3]),
    "3 x 1": ([1, 16, 7, 5], [3, 1], [1, 1]),
    "1 x 2, strides 1, 2": ([1, 16, 4, 8], [1, 2], [1, 2]),
    "3 x 3, strides 2": ([1, 16, 5, 5], [3, 3], [2, 2]),
    # 65536 / 6 truncated (10922) is not the rounded 10923.
    "1 x 6": ([1, 16, 3, 12], [1, 6], [1, 1]),
    "6 x 1, strides 2": ([1, 16, 13, 4], [6, 1], [2, 1]),
}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(AVERAGES))
def test_average_pool_fields_compute_the_interpreters_output(gen, name):
    """An int8 AveragePool: the window's sum times the column and the row
    coefficients the pooling block holds (65536 / n each), rounded as the
    generation rounds (Lite after each product, the others once), equals
    the interpreter's int8 output. Lite's order (columns first) tells the
    two coefficients apart; one product cannot, and there the pool replays
    check each against its kernel extent."""
    shape, kernel, strides = AVERAGES[name]
    target, interp_target = GENERATIONS[gen]
    out_shape = shape[:2] + [(shape[i] - kernel[i - 2]) // strides[i - 2] + 1 for i in (2, 3)]
    q = {"scale": [0.05], "zero_point": [3]}
    m = model([oh.make_node("AveragePool", ["x"], ["y"], kernel_shape=kernel, strides=strides)],
              [("x", I8, shape)], [("y", I8, out_shape)])
    r = isup._LIB._emit.emit_model(m, tensors={"x": dict(q, dims=shape), "y": dict(q, dims=out_shape)},
                                   options={"target": target})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == "AveragePool")["tasks"]
    rows, cols = field(task, "Reg603CBits0_17", gen), field(task, "Reg6038Bits0_17", gen)
    x = np.random.default_rng(1).integers(-128, 128, shape).astype(np.int8)
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, {n: dict(q, kind=I8) for n in "xy"},
                                  target=interp_target)
    assert status == 0, error
    windows = np.lib.stride_tricks.sliding_window_view(x.astype(np.int64), kernel, axis=(2, 3))
    sums = windows[:, :, ::strides[0], ::strides[1]].sum((-1, -2))
    if gen == "lite":
        y = np.rint(np.rint(sums * cols / 2.0 ** 16) * rows / 2.0 ** 16)
    else:
        y = np.rint(sums * cols * rows / 2.0 ** 32)
    np.testing.assert_array_equal(y.astype(np.int8), out["y"])


def table_entries(upload):
    """The 1025 table entries of a table's upload stream: the 16-bit words
    written to the data port (0x4104) after each selection of a half
    (0x4100 bit 17, bit 16 the upper half), 513 each; the two halves share
    the middle entry."""
    e = np.frombuffer(upload, dtype=[("target", "<u2"), ("reg", "<u2"), ("value", "<u4")])
    halves = {}
    for i in np.flatnonzero((e["reg"] == 0x4100) & (e["value"] >> 17 & 1 == 1)):
        rest = e[i + 1:]
        words = rest["value"][rest["reg"] == 0x4104][:513]
        assert len(words) == 513
        halves[int(e["value"][i] >> 16 & 1)] = words.astype(np.uint16).view(np.int16).astype(np.int64)
    assert sorted(halves) == [0, 1] and halves[0][-1] == halves[1][0]
    return np.concatenate([halves[0], halves[1][1:]])


def looked_up(t, gen, table, x):
    """The table stage as its fields program it on the int8 input x
    (`table_stage`), then the output conversion (multiplier, shift, zero
    point)."""
    return converted(t, gen, table_stage(t, gen, table, x))


def table_stage(t, gen, table, x):
    """The index conversion (x m + P) / 2^S of the values x, then the table
    (`table_index`)."""
    def f(name):
        return field(t, name, gen)

    def sf(name):
        return signed_field(t, name, gen)

    # Nothing runs before the table (its first stage is off), and the
    # shift's copy in 0x4010 is the one the stage applies.
    assert f("Reg4040Bits0_1") == 1 and f("Reg4060Bits0_1") == 0 and f("Reg4060Bits2_2") == ALU_ADD
    assert f("Reg4010Bits10_6") == f("Reg4068Bits8_6")
    h = np.rint((x.astype(np.float64) * sf("Reg4068Bits16_16") + sf("Reg4064Bits0_32")) / 2.0 ** f("Reg4068Bits8_6"))
    return table_index(t, gen, table, h)


def table_index(t, gen, table, h):
    """The table stage on the index h: below the upper index bound of the
    lower half the lower half's entries from its start index at 2^-d1
    entries per index unit, above it the upper half's from its start at
    2^-d2; between two entries the difference times the 16-bit fraction;
    beyond the two ends the end entry plus the slope (mantissa / 2^shift per
    index unit); the sum, in units of 2^-16, is taken in single precision
    before it is floored (entries near 2^15 put it near 2^31, past the 24
    bits of a float: int16 inputs land on the lost bits)."""
    def f(name):
        return field(t, name, gen)

    def sf(name):
        return signed_field(t, name, gen)

    start, lower_end = sf("Reg4110Bits0_32"), sf("Reg4114Bits0_32")
    upper_start, end = sf("Reg4118Bits0_32"), sf("Reg411CBits0_32")
    pos = np.where(h <= lower_end, (h - start) * 2.0 ** -f("Reg410CBits8_8"),
                   (h - upper_start) * 2.0 ** -f("Reg410CBits16_8") + 512)
    p = np.clip(np.floor(pos), 0, 1024).astype(np.int64)
    between = np.rint((pos - p) * 65536) * (table[np.minimum(p + 1, 1024)] - table[p])
    # The slopes' terms in single precision too.
    def slope(d, mantissa, shift):
        return (d.astype(np.float32) * np.float32(mantissa) * np.float32(2.0 ** (16 - shift))).astype(float)

    below = slope(h - start, sf("Reg4120Bits0_16"), f("Reg4124Bits0_5"))
    above = slope(h - end, sf("Reg4128Bits16_16"), f("Reg412CBits5_5"))
    total = 65536 * table[p] + np.where(h < start, below, np.where(h > end, above, between))
    return np.floor(total.astype(np.float32).astype(np.float64) / 65536)


# name -> (op type, attributes, opset, x (scale, zero point), y (scale, zero point))
TABLES = {
    "sigmoid, past both ends": ("Sigmoid", {}, 13, (0.05, 3), (1 / 256, -128)),
    "tanh, its steep middle": ("Tanh", {}, 13, (0.005, 0), (0.0068, 0)),
    "tanh, zero points": ("Tanh", {}, 13, (0.03, -5), (1 / 128, 0)),
    "softplus, past its upper slope": ("Softplus", {}, 13, (0.05, 0), (0.05, -128)),
    "elu": ("Elu", {"alpha": 0.7}, 13, (0.06, 20), (0.05, 0)),
    "hard sigmoid": ("HardSigmoid", {"alpha": 0.3, "beta": 0.4}, 13, (0.05, 0), (0.005, -128)),
    "hard swish": ("HardSwish", {}, 14, (0.05, -10), (0.03, -20)),
    "mish": ("cxMish", {}, 13, (0.05, 10), (0.03, -20)),
    "swish": ("cxSwish", {}, 13, (0.06, -3), (0.03, -20)),
    "gelu": ("cxGelu", {}, 13, (0.03, 0), (0.02, -20)),
    "elu, an index offset beyond 32 bits": ("Elu", {"alpha": 0.7}, 13, (2e-5, 20), (5e-6, 0)),
    "elu, alpha 2": ("Elu", {"alpha": 2.0}, 13, (0.06, 20), (0.05, 0)),
}
# T4 leaves these tables to the CPU.
CPU_TABLES = {("t4", "cxMish"), ("t4", "cxSwish")}
# Tables whose entries do not fit the 16-bit words of the upload stay on the
# CPU on every generation: alpha 2 takes Elu's down to 2 (e^-10 - 1) x 32767
# (written as they are, the words kept their low 16 bits: -65531 gave 5).
BEYOND_THE_DATA_WORD = {"elu, alpha 2"}
# The activations by their definitions (x in float64; a: the attributes).
FUNCTIONS = {
    "Sigmoid": lambda x, a: 1 / (1 + np.exp(-x)),
    "Tanh": lambda x, a: np.tanh(x),
    "Softplus": lambda x, a: np.logaddexp(0, x),
    "Elu": lambda x, a: np.where(x > 0, x, a["alpha"] * np.expm1(x)),
    "HardSigmoid": lambda x, a: np.clip(a["alpha"] * x + a["beta"], 0, 1),
    "HardSwish": lambda x, a: x * np.clip(x + 3, 0, 6) / 6,
    "cxMish": lambda x, a: x * np.tanh(np.logaddexp(0, x)),
    "cxSwish": lambda x, a: x / (1 + np.exp(-x)),
    "cxGelu": lambda x, a: x * (1 + np.vectorize(math.erf)(x / math.sqrt(2))) / 2,
}
# An input step finer than the table's index unit (a code is 0.07 of an
# index of Elu's table here; through the table the interpreter was 38 steps
# from the function): the table does not tell the codes apart, and the layer
# stays on the CPU on every generation, where the interpreter computes the
# function on the codes.
FINER_THAN_THE_TABLE = {"elu, an index offset beyond 32 bits"}
# "elu, an index offset beyond 32 bits": an input scale so fine that the
# offset of the index conversion, m (midpoint / scale + zero point), needs
# more than 32 bits (Elu's midpoint is -5). The task's first stage is off,
# so no stage before the table can take a part of the shift: the mapping is
# narrowed to a multiplier and shift whose offset fits. Moving the shift's
# excess into the first stage's fields, as a table behind a running stage
# does, left the input's product on the larger scale (values up to 127
# steps off).


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(TABLES))
def test_table_fields_compute_the_interpreters_output(gen, name):
    """An int8 look-up-table activation over every int8 input value: the
    index conversion, the table's bounds, densities and slopes read from the
    task, the entries from the table's upload stream, applied in NumPy,
    equal the interpreter's int8 output."""
    op_type, attrs, opset, qx, qy = TABLES[name]
    target, interp_target = GENERATIONS[gen]
    shape = [1, 16, 4, 4]
    quant = {"x": qx, "y": qy}
    m = model([oh.make_node(op_type, ["x"], ["y"], **attrs)], [("x", I8, shape)], [("y", I8, shape)], opset=opset)
    r = isup._LIB._emit.emit_model(m, tensors={k: {"scale": [s], "zero_point": [z], "dims": shape}
                                               for k, (s, z) in quant.items()}, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == op_type)
    finer = name in FINER_THAN_THE_TABLE
    assert op["recorded"] == ((gen, op_type) not in CPU_TABLES and name not in BEYOND_THE_DATA_WORD and not finer)
    if not op["recorded"] and not finer:
        return
    x = np.arange(-128, 128).astype(np.int8).reshape(shape)
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x},
                                  {k: dict(kind=I8, scale=[s], zero_point=[z]) for k, (s, z) in quant.items()},
                                  target=interp_target)
    assert status == 0, error
    if op["recorded"]:
        (task,) = op["tasks"]
        (upload,) = [t["data"] for t in r["tensors"].values() if t["category"] == 6]
        np.testing.assert_array_equal(looked_up(task, gen, table_entries(upload), x), out["y"])
    # And the interpreter's output is the function, within a step.
    want = np.rint(FUNCTIONS[op_type]((x.astype(np.float64) - qx[1]) * qx[0], attrs) / qy[0]) + qy[1]
    assert np.abs(out["y"].astype(np.int64) - np.clip(want, -128, 127)).max() <= 1


# name -> (op type, x (scale, zero point), y (scale, zero point)): int16
# tables, as a T3 hybrid build keeps an activation in int16.
INT16_TABLES = {
    "sigmoid": ("Sigmoid", (3e-4, 0), (2.0 ** -15, 0)),
    "tanh": ("Tanh", (2.5e-4, 0), (2.0 ** -15, 0)),
    "softplus": ("Softplus", (3e-4, 0), (2.5e-4, -32000)),
    "mish": ("cxMish", (3e-4, 40), (2.5e-4, 0)),
    "swish": ("cxSwish", (3e-4, -25), (2.5e-4, 0)),
    "gelu": ("cxGelu", (3e-4, 0), (2.5e-4, -100)),
}


@pytest.mark.parametrize("name", sorted(INT16_TABLES))
def test_t3_int16_table_fields_compute_the_interpreters_output(name):
    """An int16 look-up-table activation on T3, which the table unit runs on
    its 16-bit operand: the task's fields and the uploaded entries applied in
    NumPy to int16 inputs across the whole range equal the interpreter's
    int16 output, which is not the function rounded to the nearest code (the
    table's interpolation shows at int16 steps)."""
    op_type, qx, qy = INT16_TABLES[name]
    shape = [1, 16, 16, 16]
    quant = {"x": qx, "y": qy}
    m = model([oh.make_node(op_type, ["x"], ["y"])], [("x", 5, shape)], [("y", 5, shape)])
    r = isup._LIB._emit.emit_model(m, tensors={k: {"scale": [s], "zero_point": [z], "dims": shape}
                                               for k, (s, z) in quant.items()}, options={"target": "CORVU T3"})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == op_type)
    assert op["recorded"]
    (task,) = op["tasks"]
    (upload,) = [t["data"] for t in r["tensors"].values() if t["category"] == 6]
    x = np.arange(-32768, 32768, 16).astype(np.int16).reshape(shape)
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x},
                                  {k: dict(kind=5, scale=[s], zero_point=[z]) for k, (s, z) in quant.items()},
                                  target=isup.T3)
    assert status == 0, error
    replayed = converted(task, "t3", table_stage(task, "t3", table_entries(upload), x), np.int16)
    np.testing.assert_array_equal(replayed, out["y"])
    exact = np.clip(np.rint(FUNCTIONS[op_type]((x.astype(np.float64) - qx[1]) * qx[0], {}) / qy[0]) + qy[1],
                    -32768, 32767)
    assert not np.array_equal(out["y"], exact)


# name -> (op type, attributes, opset, x (scale, zero point), y (scale,
# zero point)): int16 tables of the hybrid steps, their zero points far
# from 0.
INT16_FUNCTION_TABLES = {
    "sigmoid": ("Sigmoid", {}, 13, (3e-4, -19833), (2.0 ** -15, -32768)),
    "tanh": ("Tanh", {}, 13, (2.5e-4, 120), (2.0 ** -15, 0)),
    "softplus": ("Softplus", {}, 13, (3e-4, 0), (2.5e-4, -32000)),
    "elu": ("Elu", {"alpha": 0.7}, 13, (3e-4, 1000), (2.5e-4, 0)),
    "hard sigmoid": ("HardSigmoid", {"alpha": 0.3, "beta": 0.4}, 13, (3e-4, 0), (2.0 ** -15, -32768)),
    "hard swish": ("HardSwish", {}, 14, (3e-4, -100), (2.5e-4, -2000)),
    "mish": ("cxMish", {}, 13, (3e-4, 40), (2.5e-4, 0)),
    "swish": ("cxSwish", {}, 13, (3e-4, -25), (2.5e-4, 0)),
    "gelu": ("cxGelu", {}, 13, (3e-4, 0), (2.5e-4, -100)),
}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
def test_an_int16_table_computes_its_function(gen):
    """Each int16 look-up-table activation over every int16 input code: the
    index conversion, bounds, densities, slopes and uploaded entries read
    from the task, applied in NumPy, give the function of the dequantised
    codes within 1% of the output's code range (the interpolation and the
    slopes beyond the table's ends stay inside it; a zero point or scale
    taken wrongly is tens of percent off)."""
    target = GENERATIONS[gen][0]
    shape = [1, 16, 64, 64]
    x = np.arange(-32768, 32768).astype(np.int16).reshape(shape)
    worst = {}
    for name, (op_type, attrs, opset, qx, qy) in INT16_FUNCTION_TABLES.items():
        m = model([oh.make_node(op_type, ["x"], ["y"], **attrs)], [("x", 5, shape)], [("y", 5, shape)], opset=opset)
        r = isup._LIB._emit.emit_model(m, tensors={k: {"scale": [s], "zero_point": [z], "dims": shape}
                                                   for k, (s, z) in {"x": qx, "y": qy}.items()},
                                       options={"target": target})
        assert r["status"] == 0, r["error"]
        op = next(o for o in r["operators"] if o["type"] == op_type)
        assert bool(op["recorded"] and op["tasks"]) == ((gen, op_type) not in CPU_TABLES), name
        if not op["tasks"]:
            continue
        (upload,) = [t["data"] for t in r["tensors"].values() if t["category"] == 6]
        want = np.clip(np.rint(FUNCTIONS[op_type]((x.astype(np.float64) - qx[1]) * qx[0], attrs) / qy[0]) + qy[1],
                       -32768, 32767)
        for task in op["tasks"]:
            got = converted(task, gen, table_stage(task, gen, table_entries(upload), x), np.int16)
            worst[name] = max(worst.get(name, 0), float(np.abs(got.astype(np.int64) - want).max()))
    assert max(worst.values()) <= 0.01 * 65536, worst


def int32_sums(x, zx, w, bias, pads, strides, group, pad_value=None):
    """The convolution's int32 sums: (x - its zero point) against the int8
    weights (zero point 0), padded with pad_value (by default the zero
    point: zeros once it is taken off), plus the int32 bias."""
    t, l, b, r = pads
    v = np.pad(x.astype(np.int64), ((0, 0), (0, 0), (t, b), (l, r)),
               constant_values=zx if pad_value is None else pad_value) - zx
    win = np.lib.stride_tricks.sliding_window_view(v, w.shape[2:], axis=(2, 3))[:, :, ::strides[0], ::strides[1]]
    k, cg = w.shape[:2]
    acc = np.concatenate([np.einsum("nchwij,kcij->nkhw", win[:, g * cg:(g + 1) * cg],
                                    w[g * (k // group):(g + 1) * (k // group)].astype(np.int64))
                          for g in range(group)], axis=1)
    return acc + (0 if bias is None else bias.astype(np.int64)[None, :, None, None])


# name -> (x shape, kernel (out channels, kernel h, kernel w), pads, strides, group, bias,
#          x (scale, zero point), w scale, y (scale, zero point))
CONVS = {
    "1 x 1, bias, zero points": ([1, 16, 5, 6], (16, 1, 1), [0] * 4, [1, 1], 1, True, (0.05, 3), 0.01, (0.11, -7)),
    "3 x 3 over 5 x 7, pads, no bias": ([1, 16, 5, 7], (16, 3, 3), [1, 1, 1, 1], [1, 1], 1, False,
                                        (0.04, -20), 0.006, (0.3, 4)),
    "1 x 3, strides 1, 2, saturating": ([1, 16, 4, 9], (16, 1, 3), [0, 1, 0, 1], [1, 2], 1, True,
                                        (0.1, 0), 0.02, (0.05, 0)),
    "depthwise 3 x 1, strides 2, 1": ([1, 16, 7, 4], (16, 3, 1), [1, 0, 1, 0], [2, 1], 16, True,
                                      (0.02, 10), 0.03, (0.01, -3)),
    "1 x 1, the bias on 4 sum steps": ([1, 16, 5, 6], (16, 1, 1), [0] * 4, [1, 1], 1, True, (0.05, 0), 0.01,
                                       (0.11, -7)),
    "a window over the whole 3 x 4 input, zero points": ([1, 16, 3, 4], (16, 3, 4), [0] * 4, [1, 1], 1, True,
                                                         (0.05, 7), 0.01, (0.2, -3)),
}
# A bias quantised on a multiple (a power of two) of the sums' step sx * sw:
# the sums are shifted right by its logarithm before the bias is added. Its
# input zero point is 0: the interpreter rounds the zero point's term of the
# sums, -zx sum(w) / 2^shift, apart from the rest, where the task subtracts
# the zero point from each input before the one shift (with zx = 3, 2 of 480
# outputs a step apart, exact halves).
BIAS_STEPS = {"1 x 1, the bias on 4 sum steps": 4}


# A layer quantised per channel: its weight scales from the smallest to the
# largest over the kernels (each w scale above times these), the bias on
# each kernel's sx * sw.
CHANNEL_SPREAD = (0.05, 1.0)
# The bias shift (the sums' right shift before the bias) and stage 1's
# shift, by generation.
BIAS_SHIFT = {"lite": "Reg302CBits0_5", "v2": "Reg301CBits0_5", "t3": "Reg301CBits5_5", "t4": "Reg301CBits5_5"}
STAGE_SHIFT = {"lite": "Reg4048Bits8_6_lite", "v2": "Reg4048Bits8_6_lite", "t3": "Reg4040Bits9_6",
               "t4": "Reg4040Bits9_6"}


def channel_stage(t, gen, records, acc, negative=None):
    """Stage 1 of a per-channel layer as its task programs it, on the int32
    sums acc [N, K, H, W] without the bias: the channels' records streamed
    from the task's 0x5020 offset (the int32 bias, -(weight zero point) and
    the 16-bit multiplier of each), the sums shifted by the bias shift and
    rounded, the bias added, times the channel's multiplier over 2^(stage
    shift), rounded. With negative (slopes [1, K, 1, 1], shift), a product
    below 0 is taken times its channel's slope over 2^shift instead."""
    content = field(t, "Reg501CBits1_3", gen)
    # A T3 or T4 depthwise layer has no zero-point unit: 6-byte records.
    fields = {7: [("b", "<i4"), ("z", "<i2"), ("m", "<i2")], 5: [("b", "<i4"), ("m", "<i2")]}[content]
    offset, channels = address(t, 0x5020)[1], field(t, "Reg5014Bits0_13", gen) + 1
    k, p = acc.shape[1], np.dtype(fields).itemsize
    assert offset == 0 and channels >= k and len(records) >= p * k
    r = np.frombuffer(records[:p * k], fields)
    assert content == 5 or not r["z"].any()
    v = np.rint(acc / 2.0 ** field(t, BIAS_SHIFT[gen], gen)) + r["b"][None, :, None, None]
    if gen in ("lite", "v2") and negative is None:
        # The stage shift is kept twice: beside the multiplier and in 0x4010.
        assert field(t, "Reg4010Bits4_6", gen) == field(t, STAGE_SHIFT[gen], gen)
    v = v * r["m"].astype(np.float64)[None, :, None, None]
    if negative is not None:
        slopes, shift = negative
        return np.where(v < 0, np.rint(v * slopes / 2.0 ** shift), np.rint(v / 2.0 ** field(t, STAGE_SHIFT[gen], gen)))
    return np.rint(v / 2.0 ** field(t, STAGE_SHIFT[gen], gen))


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(CONVS))
@pytest.mark.parametrize("per", ["layer", "channel"])
def test_convolution_requantisation_fields_compute_the_interpreters_output(gen, name, per):
    """An int8 convolution in one task, per layer or per channel: its int32
    sums (computed in NumPy from the layer's definition) taken through what
    the task programs equal the interpreter's int8 output. Per layer, the
    bias is streamed into the first stage and the output conversion
    (multiplier, shift, zero point) follows; per channel, stage 1 reads each
    kernel's record (its bias and multiplier onto the largest scale), built
    as a compilation builds them, before the output conversion. Each
    generation's own convolution emitter runs (V2's through its untiled
    path, which needs no tiling plan)."""
    shape, (k, kh, kw), pads, strides, group, with_bias, (sx, zx), sw, (sy, zy) = CONVS[name]
    target, interp_target = GENERATIONS[gen]
    rng = np.random.default_rng(5)
    x = rng.integers(-128, 128, shape).astype(np.int8)
    w = rng.integers(-127, 128, (k, shape[1] // group, kh, kw)).astype(np.int8)
    bias = rng.integers(-3000, 3000, k).astype(np.int32) if with_bias else None
    out_hw = [(shape[i] + pads[i - 2] + pads[i] - (kh, kw)[i - 2]) // strides[i - 2] + 1 for i in (2, 3)]
    sws = sw * np.geomspace(*CHANNEL_SPREAD, k)[rng.permutation(k)] if per == "channel" else np.float64([sw])
    sws = [float(v) for v in sws.astype(np.float32)]
    quant = {"x": ([sx], [zx]), "w": (sws, [0] * len(sws)), "y": ([sy], [zy])}
    inits = [numpy_helper.from_array(w, "w")]
    if with_bias or per == "channel":
        # A per-channel layer without a bias is given a float bias of zeros
        # on the bias's scales, as a build gives it: its records carry the
        # multipliers.
        b_name = "b" if with_bias else "w_bias"
        inits.append(numpy_helper.from_array(bias if with_bias else np.zeros(k, np.float32), b_name))
        step = BIAS_STEPS.get(name, 1)
        quant[b_name] = ([float(np.float32(sx) * np.float32(v) * step) for v in sws], [0] * len(sws))
    node = oh.make_node("Conv", ["x"] + [n.name for n in inits], ["y"],
                        kernel_shape=[kh, kw], pads=pads, strides=strides, group=group)
    m = model([node], [("x", I8, shape)], [("y", I8, [1, k] + out_hw)], inits)
    kinds = {"b": dict(kind=6), "w_bias": {}}
    overrides = {n: dict(kinds.get(n, dict(kind=I8)), scale=s, zero_point=z, qmethod=per)
                 for n, (s, z) in quant.items()}
    r = isup._LIB._emit.emit_model(m, tensors=overrides, options={"target": target, "direct_conv": gen == "v2",
                                                                  "bias_records": True})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == "Conv")["tasks"]
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target)
    assert status == 0, error
    # The value the task reads where a window reaches into a pad: the
    # input's zero point, a 16-bit code (V2 holds the 8-bit code, in both
    # bytes of its field for a depthwise layer).
    pad_code = field(task, "Reg1068Bits16_16", gen)
    pad_code = int(np.uint8(pad_code & 0xFF).view(np.int8)) if gen == "v2" else \
        int(np.uint16(pad_code & 0xFFFF).view(np.int16))
    # A T4 window over the whole input adds its own input offset (0x1064,
    # the zero point negated) to every input value.
    if gen == "t4" and field(task, "Reg1060Bits0_1", gen) == 1:
        zx = -signed_field(task, "Reg1064Bits0_17", gen)
    if per == "layer":
        assert (address(task, 0x5020) or (None,))[0] == ("b" if with_bias else None)
        sums = np.rint(int32_sums(x, zx, w, None, pads, strides, group, pad_code) /
                       2.0 ** field(task, BIAS_SHIFT[gen], gen))
        if with_bias:
            sums += bias[None, :, None, None]
    else:
        assert address(task, 0x5020)[0] == ("b" if with_bias else "w_bias")
        records = r["tensors"][address(task, 0x5020)[0]]["data"]
        sums = channel_stage(task, gen, records, int32_sums(x, zx, w, None, pads, strides, group, pad_code))
    np.testing.assert_array_equal(converted(task, gen, sums), out["y"])



# The upper bound of a Clip fused into an int8 convolution quantised per
# channel, with the output's (scale, zero point).
FUSED_CLIPS = {"0-6": (6.0, (0.1, -128)), "0-3, a zero point inside": (3.0, (0.02, -100)),
               "0-0, the bounds met": (0.0, (0.02, -100))}
# The bounds of the first stage's three blocks (lower, upper), in order.
BLOCK_BOUNDS = [("Reg404CBits0_32", "Reg401CBits0_32"), ("Reg406CBits0_32_t3", "Reg4028Bits0_32"),
                ("Reg407CBits0_32_t3", "Reg402CBits0_32")]


def run_fused_channel_convolution(m, x, gen, xq, yq, sws, fused_type, bias_step=1, fused_run=False, **extra):
    """The compilation (fused, with channel records) and the interpreter's
    run of model m: an int8 convolution "x", "w", "b" -> "t" quantised per
    channel (weight scales sws, the bias on bias_step times each kernel's
    sx * sw) and the operator fused after it -> "y", "t" and "y" of
    quantisation yq; extra: further tensors' entries; fused_run: the
    interpreter runs the pair fused, as a build's host run does. Returns the
    compiler's result, the fused operator's task and the interpreter's
    outputs."""
    target, interp_target = GENERATIONS[gen]
    (sx, zx), (sy, zy), k = xq, yq, len(sws)
    quant = {"x": ([sx], [zx]), "w": (sws, [0] * k), "t": ([sy], [zy]), "y": ([sy], [zy]),
             "b": ([float(np.float32(sx) * np.float32(v) * bias_step) for v in sws], [0] * k)}
    overrides = {n: dict(dict(kind=6) if n == "b" else dict(kind=I8), scale=s, zero_point=z, qmethod="channel")
                 for n, (s, z) in quant.items()}
    overrides.update(extra)
    r = isup._LIB._emit.emit_model(m, tensors=overrides, options={"target": target, "fuse": True,
                                                                  "bias_records": True})
    assert r["status"] == 0, r["error"]
    (task,) = next(o for o in r["operators"] if o["type"] == fused_type)["tasks"]
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target,
                                  fuse=fused_run)
    assert status == 0, error
    return r, task, out


def _per_channel_conv_clip(lower, upper, weight_step):
    """An int8 1 x 1 convolution of 16 channels over [1, 16, 5, 6], its
    weights' channel scales ``weight_step`` x CHANNEL_SPREAD apart, then a
    Clip from ``lower`` to ``upper``: (input codes, weight codes, weight
    scales, model)."""
    shape, k = [1, 16, 5, 6], 16
    rng = np.random.default_rng(5)
    x = rng.integers(-128, 128, shape).astype(np.int8)
    w = rng.integers(-127, 128, (k, shape[1], 1, 1)).astype(np.int8)
    bias = rng.integers(-3000, 3000, k).astype(np.int32)
    sws = [float(v) for v in (weight_step * np.geomspace(*CHANNEL_SPREAD, k)[rng.permutation(k)]).astype(np.float32)]
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(bias, "b")] + clip(lower, upper)
    nodes = [oh.make_node("Conv", ["x", "w", "b"], ["t"], kernel_shape=[1, 1]),
             oh.make_node("Clip", ["t", "lo", "hi"], ["y"])]
    return x, w, sws, model(nodes, [("x", I8, shape)], [("y", I8, shape)], inits, values=[("t", I8, shape)])


@pytest.mark.parametrize("gen", ["t3", "t4"])
@pytest.mark.parametrize("name", sorted(FUSED_CLIPS))
def test_a_clip_fused_into_a_per_channel_convolution_bounds_its_output(gen, name):
    """An int8 1 x 1 convolution quantised per channel (weight scales 20 to
    1 apart) and a Clip fused into its task: the records bring every
    channel's sums onto the largest scale, then the blocks' bounds apply,
    then the output conversion. On 16 x 30 outputs, 20 or more of them
    above the bound, the result equals the interpreter's Conv and Clip."""
    upper, (sy, zy) = FUSED_CLIPS[name]
    (sx, zx) = (0.05, 3)
    x, w, sws, m = _per_channel_conv_clip(0.0, upper, 0.01)
    r, task, out = run_fused_channel_convolution(m, x, gen, (sx, zx), (sy, zy), sws, "ConvClip")
    v = channel_stage(task, gen, r["tensors"]["b"]["data"], int32_sums(x, zx, w, None, [0] * 4, [1, 1], 1))
    assert (v * sx * max(sws) > upper).sum() >= 20
    for lo, hi in BLOCK_BOUNDS:
        v = np.clip(v, signed_field(task, lo, gen), signed_field(task, hi, gen))
    np.testing.assert_array_equal(converted(task, gen, v), out["y"])


# A Clip fused into an int8 Lite convolution quantised per channel, its
# floor not 0: (lower, upper), the convolution's own output "t" and the
# Clip's output "y" (scale, zero point). The pair never holds the sums at
# t's 8 bits, so a floor below t's least code (-1.28 at 0.01) bounds them
# where y's grid reaches below it.
LITE_FUSED_FLOORS = {"-1-1, one grid": ((-1.0, 1.0), (0.05, 0), (0.05, 0)),
                     "-5-5, below the least code of t": ((-5.0, 5.0), (0.01, 0), (0.05, 0)),
                     "-1 to -1, the bounds met": ((-1.0, -1.0), (0.05, 0), (0.05, 0))}


@pytest.mark.parametrize("name", sorted(LITE_FUSED_FLOORS))
def test_a_clip_with_a_floor_fused_into_a_lite_convolution_bounds_its_sums(name):
    """The records bring every channel's sums onto the largest scale, stage
    2's adder moves them down by the floor, its ReLU unit and upper bound
    clip them, stage 3's adder moves them back up, then the output
    conversion: the interpreter's fused Conv and Clip, on 16 x 30 outputs
    with 20 or more of them past each bound."""
    (lower, upper), (st, zt), (sy, zy) = LITE_FUSED_FLOORS[name]
    (sx, zx) = (0.02, 3)
    x, w, sws, m = _per_channel_conv_clip(lower, upper, 0.025)
    r, task, out = run_fused_channel_convolution(m, x, "lite", (sx, zx), (sy, zy), sws, "ConvClip", fused_run=True,
                                                 t=dict(kind=I8, scale=[st], zero_point=[zt], qmethod="channel"))

    def f(name):
        return field(task, name, "lite")

    def sf(name):
        return signed_field(task, name, "lite")

    v = channel_stage(task, "lite", r["tensors"]["b"]["data"], int32_sums(x, zx, w, None, [0] * 4, [1, 1], 1))
    real = v * sx * max(sws)
    assert (real > upper).sum() >= 20 and (real < lower).sum() >= 20
    # Stage 2: its adder (a layer constant), the ReLU unit, the upper bound.
    assert f("Reg4060Bits0_1") == 0 and f("Reg4060Bits1_1") == 0 and f("Reg4060Bits8_1") == 0
    assert f("Reg4060Bits2_2") == ALU_ADD and f("Reg4060Bits6_1") == 0 and f("Reg4060Bits7_1") == 1
    v = np.minimum(np.maximum(v + sf("Reg4064Bits0_32"), 0), sf("Reg406CBits0_32"))
    # Stage 3: its adder, the operand of its first register.
    assert f("Reg4070Bits0_1") == 0 and f("Reg4070Bits3_2") == ALU_ADD
    v = v + sf("Reg4090Bits0_32")
    np.testing.assert_array_equal(converted(task, "lite", v), out["y"])


# A Clip fused into an int8 Lite convolution quantised per layer, by its
# bounds and the input's and the weight's scales: its bounds on the grid of
# the sums (1 / (sx sw) a unit of the real values) are within the stage's 32
# bits, or they are not and the pair is left to the CPU, whose sums hold
# them: the floor 3 at 2^-15 x 2^-14 is 3 x 2^29 units, 4 is 2^31; the range
# of 2 from -1 to 1 is 2^30 units at 2^-15 x 2^-14 and 2^31 at 2^-15 x 2^-15.
FUSED_FLOORS = {"-1 to 1, 0.05 x 0.01": ((-1.0, 1.0), (0.05, 0.01), True),
                "-1 to 1, 2^-15 x 2^-14": ((-1.0, 1.0), (2 ** -15, 2 ** -14), True),
                "-1 to 1, 2^-15 x 2^-15": ((-1.0, 1.0), (2 ** -15, 2 ** -15), False),
                "3 to 4, 2^-15 x 2^-14": ((3.0, 4.0), (2 ** -15, 2 ** -14), True),
                "4 to 5, 2^-15 x 2^-14": ((4.0, 5.0), (2 ** -15, 2 ** -14), False)}


@pytest.mark.parametrize("name", sorted(FUSED_FLOORS))
def test_a_fused_clip_floor_past_32_bits_of_the_sums_leaves_the_pair_to_the_cpu(name):
    (lo, hi), (sx, sw), on_the_npu = FUSED_FLOORS[name]
    shape = [1, 16, 5, 6]
    rng = np.random.default_rng(5)
    w = rng.integers(-127, 128, (16, 16, 1, 1)).astype(np.int8)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(rng.integers(-3000, 3000, 16).astype(np.int32),
                                                                      "b")] + clip(lo, hi)
    nodes = [oh.make_node("Conv", ["x", "w", "b"], ["t"], kernel_shape=[1, 1]),
             oh.make_node("Clip", ["t", "lo", "hi"], ["y"])]
    m = model(nodes, [("x", I8, shape)], [("y", I8, shape)], inits, values=[("t", I8, shape)])
    quant = {"x": [sx], "w": [sw], "t": [0.05], "y": [0.05], "b": [float(np.float32(sx) * np.float32(sw))]}
    tensors = {n: dict(kind=6 if n == "b" else I8, scale=s, zero_point=[0], qmethod="layer") for n, s in quant.items()}
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": GENERATIONS["lite"][0], "fuse": True})
    assert r["status"] == 0, r["error"]
    assert next(o for o in r["operators"] if o["type"] == "ConvClip")["recorded"] is on_the_npu


# PRelu slopes a channel as int16 codes of a scale (the three of the
# negative-slope table).
FUSED_SLOPES = {n: v[1] for n, v in NEGATIVE_SLOPES.items() if v[0] == "PRelu"}


@pytest.mark.parametrize("gen", ["lite", "t3", "t4"])  # V2's convolution needs its tiling plan
@pytest.mark.parametrize("name", sorted(FUSED_SLOPES))
def test_a_prelu_fused_into_a_per_channel_convolution_computes_the_interpreters_output(gen, name):
    """An int8 1 x 1 convolution quantised per channel and a PRelu of a
    slope a channel fused into its task: the records bring every channel's
    sums onto the largest scale, stage 1 shifts by what the slope's scale
    leaves it, the negative unit multiplies what lies below 0 by the
    channel's code over 2^(its shift), then the output conversion; every
    output lies within the one rounding the task leaves out of the
    interpreter's Conv and PRelu."""
    codes, slope_scale = FUSED_SLOPES[name]
    shape, k, (sx, zx), zy = [1, 16, 5, 6], 16, (0.05, 3), -6
    rng = np.random.default_rng(7)
    x = rng.integers(-10, 11, shape).astype(np.int8)
    w = rng.integers(-4, 5, (k, shape[1], 1, 1)).astype(np.int8)
    bias = rng.integers(-100, 100, k).astype(np.int32)
    sws = [float(v) for v in (0.01 * np.geomspace(*CHANNEL_SPREAD, k)[rng.permutation(k)]).astype(np.float32)]
    # The output's scale keeps the convolution's values within the codes
    # (the interpreter saturates them before its PRelu; the task does not).
    sums = int32_sums(x, zx, w, None, [0] * 4, [1, 1], 1) + bias[None, :, None, None]
    sy = float(np.float32(np.abs(sums * sx * np.array(sws)[None, :, None, None]).max() / 110))
    a = numpy_helper.from_array(codes.astype(np.int16).reshape(k, 1, 1), "a")
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(bias, "b"), a]
    nodes = [oh.make_node("Conv", ["x", "w", "b"], ["t"], kernel_shape=[1, 1]),
             oh.make_node("PRelu", ["t", "a"], ["y"])]
    m = model(nodes, [("x", I8, shape)], [("y", I8, shape)], inits, values=[("t", I8, shape)])
    r, task, out = run_fused_channel_convolution(m, x, gen, (sx, zx), (sy, zy), sws, "ConvPRelu",
                                                 a=dict(kind=5, scale=[slope_scale], zero_point=[0]))
    packed = r["tensors"].get("a", {"elem_type": 5, "data": a.raw_data})
    slopes = np.frombuffer(packed["data"], "<i2")[:k].astype(np.float64).reshape(1, k, 1, 1)
    v = channel_stage(task, gen, r["tensors"]["b"]["data"], int32_sums(x, zx, w, None, [0] * 4, [1, 1], 1),
                      (slopes, field(task, SLOPE_FIELDS[gen][3], gen)))
    assert (v < 0).sum() >= 100
    # The interpreter rounds the convolution's output to its codes before
    # the PRelu; the task rounds once, at the end.
    np.testing.assert_allclose(converted(task, gen, v), out["y"], rtol=0, atol=1)


# A LeakyRelu fused into an int8 1 x 1 convolution quantised per channel:
# the output's scale and the bias's step over the sums' (a power of two: the
# sums are shifted right by its logarithm before the bias is added).
FUSED_LEAKY_LAYERS = {
    "the output shift has room": (0.05, 1),
    "the output shift at its limit": (0.2, 1),
    "the sums shifted by 1": (0.05, 2),
    "the sums shifted by 2": (0.1, 4),
}
FUSED_LEAKY_ALPHAS = (0.01, 0.1, 0.125, 0.2, 0.3, 0.7)


@pytest.mark.parametrize("gen", ["t3", "t4"])
@pytest.mark.parametrize("alpha", FUSED_LEAKY_ALPHAS)
@pytest.mark.parametrize("name", sorted(FUSED_LEAKY_LAYERS))
def test_a_leaky_relu_fused_into_a_per_channel_convolution_computes_the_interpreters_output(gen, alpha, name):
    """Conv -> LeakyRelu(alpha), int8, fused into one task. Block 1 brings
    each channel's sums onto the largest scale (the records' multipliers)
    and shifts what lies at or above 0 by 0x4040 bits 9-14 and what lies
    below by 0x4054 bits 24-29; the negative unit (0x4060 bit 5) multiplies
    what lies below 0 by its slope, alpha in 14 fractional bits, whose 2^14
    the larger shift and the output conversion take between them. Those
    fields, applied in NumPy to the sums, equal the interpreter's fused host
    run on 480 outputs, also where the output conversion leaves part of the
    slope's 2^14 to block 1 (the finer outputs: the two shifts 1 and 15;
    read as one shift of block 1 and the slope over 2^(0x4054 bits 24-29),
    those fields would halve the slope) and where the sums are shifted
    before the bias (block 1's shifts start at 14 less that shift). Where
    the layer's exact value lies within 1/128 of an output step of a half,
    the 16-bit multipliers and the interpreter's grid may round it to
    either side."""
    sy, step = FUSED_LEAKY_LAYERS[name]
    shape, k, (sx, zx) = [1, 16, 5, 6], 16, (0.05, 3)
    rng = np.random.default_rng(5)
    x = rng.integers(-128, 128, shape).astype(np.int8)
    # Weights of whole steps of 4: the shifted sums lose nothing.
    w = (rng.integers(-32, 32, (k, shape[1], 1, 1)) * 4).astype(np.int8)
    bias = rng.integers(-3000, 3000, k).astype(np.int32)
    sws = [float(v) for v in (0.01 * np.geomspace(*CHANNEL_SPREAD, k)[rng.permutation(k)]).astype(np.float32)]
    nodes = [oh.make_node("Conv", ["x", "w", "b"], ["t"], kernel_shape=[1, 1]),
             oh.make_node("LeakyRelu", ["t"], ["y"], alpha=alpha)]
    m = model(nodes, [("x", I8, shape)], [("y", I8, shape)],
              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(bias, "b")], values=[("t", I8, shape)])
    r, task, out = run_fused_channel_convolution(m, x, gen, (sx, zx), (sy, 0), sws, "ConvLeakyRelu",
                                                 bias_step=step, fused_run=True)

    def f(n):
        return field(task, n, gen)

    assert f(BIAS_SHIFT[gen]) == int(np.log2(step))
    # Block 1 on the records, the negative unit with a scalar slope and no
    # shift of its own, nothing streamed into the last stage.
    assert (f("Reg4040Bits0_1"), f("Reg4050Bits0_1_t3"), f("Reg4050Bits1_1_t3")) == (0, 1, 0)
    assert (f("Reg4060Bits0_1"), f("Reg4060Bits5_1"), f("Reg4068Bits0_1")) == (0, 1, 0)
    assert f("Reg4068Bits8_6") == f("Reg4010Bits10_6") == 0 and f("Reg4070Bits0_1") == 1
    acc = int32_sums(x, zx, w, None, [0] * 4, [1, 1], 1)
    v = channel_stage(task, gen, r["tensors"]["b"]["data"], acc, (1, f("Reg4054Bits24_6")))
    got = converted(task, gen, np.where(v < 0, v * signed_field(task, "Reg4068Bits16_16", gen), v))
    # The layer's exact value on the output's grid.
    exact = (acc + step * bias[None, :, None, None].astype(np.int64)) * sx * np.float64(sws)[None, :, None, None] / sy
    exact = np.where(exact < 0, alpha * exact, exact)
    near_half = np.abs(exact - np.floor(exact) - 0.5) < 1 / 128
    assert np.abs(got.astype(np.int64) - out["y"]).max() <= 1
    np.testing.assert_array_equal(got[~near_half], out["y"][~near_half])


# An image input's conversion: name -> (the input's scale and zero point, the
# mean of each of its three channels). The first is exact on both grids.
IMAGE_INPUTS = {
    "scale 1/2, zero point 3": ((0.5, 3), [127.5, 100.0, 20.0]),
    "scale 0.05, zero point -10, ImageNet's means": ((0.05, -10), [123.675, 116.28, 103.53]),
}
# T3 holds a channel's offset in the units of the product before its shift
# (the offset shifted left by it, a 32-bit field); the others in the
# output's units.
OFFSET_BEFORE_THE_SHIFT = {"t3"}
# T4 pads an image input with raw pixel values, one byte a channel (0x1064):
# the pixel each channel converts into the zero point.
RAW_PAD_VALUES = {"t4"}
# T3 marks each channel whose offset is odd (bit i of 0x104C bits 28-31),
# the bit its shifted offset no longer shows.
ODD_OFFSET_MASK = {"t3"}


@pytest.mark.parametrize("gen", ["lite", "t3", "t4"])
@pytest.mark.parametrize("name", sorted(IMAGE_INPUTS))
def test_image_input_conversion_fields_quantise_the_normalised_pixels(gen, name):
    """The first convolution of an int8 image input converts each pixel
    value p of channel i into the input's grid: p times the channel's
    multiplier over 2^(its shift), plus its offset, equals ONNX's
    QuantizeLinear of (p - mean_i) on the input's scale and zero point
    (onnx.reference), within one step where the scale is no power of two."""
    from onnx.reference import ReferenceEvaluator
    (sx, zx), means = IMAGE_INPUTS[name]
    target, _ = GENERATIONS[gen]
    shape, w = [1, 3, 16, 32], numpy_helper.from_array(np.ones([8, 3, 3, 3], np.int8), "w")
    m = model([oh.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], [("x", I8, shape)],
              [("y", I8, [1, 8, 16, 32])], [w])
    tensors = {"x": {"scale": [sx], "zero_point": [zx]}, "y": {"scale": [0.1], "zero_point": [0]},
               "w": {"scale": [0.05], "zero_point": [0]}}
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target, "means": {"x": means}})
    assert r["status"] == 0, r["error"]
    task = next(o for o in r["operators"] if o["type"] == "Conv")["tasks"][0]
    pixels = np.arange(256, dtype=np.float64)
    consts = [numpy_helper.from_array(np.array(means, np.float32).reshape(1, 3, 1), "mean"),
              numpy_helper.from_array(np.float32(sx), "s"), numpy_helper.from_array(np.int8(zx), "z")]
    ref = model([oh.make_node("Sub", ["p", "mean"], ["d"]), oh.make_node("QuantizeLinear", ["d", "s", "z"], ["q"])],
                [("p", 1, [1, 3, 256])], [("q", I8, [1, 3, 256])], consts, opset=19)
    (want,) = ReferenceEvaluator(onnx.load_from_string(ref)).run(
        None, {"p": np.tile(pixels.astype(np.float32), (1, 3, 1))})
    fields = [("Reg1050Bits16_16", "Reg104CBits4_6", "Reg1050Bits0_16"),
              ("Reg1054Bits16_16", "Reg104CBits10_6", "Reg1054Bits0_16"),
              ("Reg1058Bits16_16", "Reg104CBits16_6", "Reg1058Bits0_16")]
    for i, (mult, shift, offset) in enumerate(fields):
        e, o = field(task, shift, gen), signed_field(task, offset, gen)
        before = o if gen in OFFSET_BEFORE_THE_SHIFT else o * 2.0 ** e
        got = np.clip(np.rint((pixels * signed_field(task, mult, gen) + before) / 2.0 ** e), -128, 127)
        diff = np.abs(got - want[0, i])
        assert diff.max() <= (0 if sx == 0.5 else 1), (i, diff.max())
        assert (diff == 0).mean() > 0.9, i
        if gen in ODD_OFFSET_MASK:
            assert (field(task, "Reg104CBits28_4", gen) >> i) & 1 == (o >> e) & 1, i
        if gen in RAW_PAD_VALUES:
            p = (field(task, "Reg1064Bits0_17", gen) >> (8 * i)) & 0xFF
            step = signed_field(task, mult, gen) / 2.0 ** e
            assert abs(p * step + before / 2.0 ** e - zx) < step, (i, p)


# x (scale, zero point), y (scale, zero point) of a requantising int8 copy.
REQUANTISED = {
    "to a coarser scale": ((0.1, 3), (0.3, -4)),
    "scales not powers of two": ((0.037, 11), (0.0213, -20)),
    "exact halves, an odd output zero point": ((0.05, -20), (0.02, 7)),
}
# The output conversion adds the zero point before it rounds, so an exact
# half goes to the even neighbour of the sum; ONNX's QuantizeLinear rounds
# the quotient first and adds the zero point after (x 2.5 here: 25 of 240
# values one step apart where the output zero point is odd).
HALVES_BEFORE_ZERO_POINT = {"exact halves, an odd output zero point"}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("name", sorted(REQUANTISED))
def test_requantising_copy_fields_compute_onnx_requantisation(gen, name, request):
    """A standalone int8-to-int8 cxDataConvert between two quantisations:
    the stage and output fields applied in NumPy equal ONNX's
    DequantizeLinear then QuantizeLinear (onnx.reference; the interpreter
    has no int8-to-int8 conversion kernel). T4 runs it as a copy whose
    stage requantises (its fields read as test_emit_t4_copies reads them)."""
    from onnx.reference import ReferenceEvaluator

    from test_emit_t4_copies import stage_codes
    if name in HALVES_BEFORE_ZERO_POINT:
        # T4's stage multiplies by 2.5 exactly and rounds the halves to even;
        # ONNX's float32 steps put the same values a rounding off the half.
        request.applymarker(pytest.mark.xfail(strict=True, reason="exact halves rounded to even" if gen == "t4"
                                              else "zero point added before rounding"))
    (sx, zx), (sy, zy) = REQUANTISED[name]
    target, _ = GENERATIONS[gen]
    node = oh.make_node("cxDataConvert", ["x"], ["y"], i_dtype="int8", o_dtype="int8")
    m = model([node], [("x", I8, SHAPE)], [("y", I8, SHAPE)])
    tensors = {"x": {"kind": I8, "scale": [sx], "zero_point": [zx], "dims": SHAPE},
               "y": {"kind": I8, "scale": [sy], "zero_point": [zy], "dims": SHAPE}}
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "cxDataConvert")
    assert op["recorded"]
    (task,) = op["tasks"]
    consts = [numpy_helper.from_array(np.float32(sx), "sx"), numpy_helper.from_array(np.int8(zx), "zx"),
              numpy_helper.from_array(np.float32(sy), "sy"), numpy_helper.from_array(np.int8(zy), "zy")]
    ref = model([oh.make_node("DequantizeLinear", ["x", "sx", "zx"], ["v"]),
                 oh.make_node("QuantizeLinear", ["v", "sy", "zy"], ["y"])],
                [("x", I8, SHAPE)], [("y", I8, SHAPE)], consts, opset=19)
    x = np.arange(-128, -128 + int(np.prod(SHAPE))).astype(np.int8).reshape(SHAPE)
    (expected,) = ReferenceEvaluator(onnx.load_from_string(ref)).run(None, {"x": x})
    np.testing.assert_array_equal(stage_codes(task, x) if gen == "t4" else programmed(task, gen, x), expected)


# Where an int8 recurrent layer quantised per channel runs, by the platform
# of each generation's road (T4 has none): on the NPU, the gate tasks of
# its chain; on the CPU, no tasks. The LSTM gate projections of Lite and T3
# are replayed from their records in test_int8_lstm_channel_records.py.
ROAD_PLATFORMS = {"lite": "zq1410", "v2": "zq1530", "t3": "zv0710"}
RECURRENT_ON_THE_NPU = {("LSTM", "lite"): True, ("LSTM", "v2"): False, ("LSTM", "t3"): True,
                        ("GRU", "lite"): True, ("GRU", "v2"): True, ("GRU", "t3"): False}


@pytest.mark.parametrize("kind, gen", sorted(RECURRENT_ON_THE_NPU))
def test_recurrent_layers_run_where_the_table_says(tmp_path, monkeypatch, kind, gen):
    from int8_support import Int8Build, write_dataset
    from test_lite_models import NPU, npu_operators, recurrent_model, samples

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "rnn.onnx")
    onnx.save(recurrent_model(kind, "forward", True, 0, 16, 5, 8), path)
    built = Int8Build(path, write_dataset(tmp_path, samples([5, 1, 8], 4, seed=2)), [[0.0]], [[1.0]],
                      method="channel", platform=ROAD_PLATFORMS[gen])
    ops = npu_operators(built.qelv, tmp_path)
    (layer,) = [o for t, o in ops.items() if t in (kind, "cx" + kind)]
    on_npu = RECURRENT_ON_THE_NPU[kind, gen]
    assert (layer.get("ExecTarget") == NPU) == on_npu
    assert bool(layer.get("Tasks")) == on_npu
    assert any(kind in op[0] for op in built.cpu_operators) != on_npu, built.cpu_operators


# The tasks of one step of an int8 LSTM on Lite (one direction, Y and Y_h
# read), in the order the chain emits them: the four input projections, per
# gate i, o, f, c its recurrent projection, gate sum and table, then the
# cell.
LSTM_STEP = ["fc_ii", "fc_io", "fc_if", "fc_ic",
             "fc_ri", "add_ii", "lut_ii", "fc_ro", "add_io", "lut_io",
             "fc_rf", "add_if", "lut_if", "fc_rc", "add_ic", "lut_ic",
             "cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "prec_yh", "copy_o", "copy_h"]
TANH_TASKS = {"lut_ic", "lut_h"}
# Element kinds by precision code (0x4010 bits 26-28 and 29-31, 0x5044
# bits 15-17).
PRECISION = {0: np.int8, 1: np.int16, 4: np.int32}


class WorkingArea:
    """The layer's tensors by name, each a byte array that tasks read and
    write at the offsets their address registers hold."""

    def __init__(self, tensors):
        self.data = {n: bytearray(b) for n, b in tensors.items()}

    def read(self, at, count, kind):
        name, offset = at
        n = count * np.dtype(kind).itemsize
        buf = self.data[name]
        assert offset + n <= len(buf), (name, offset, n, len(buf))
        return np.frombuffer(bytes(buf[offset:offset + n]), kind).astype(np.int64)

    def write(self, at, values, kind):
        name, offset = at
        b = np.asarray(values).astype(kind).tobytes()
        buf = self.data.setdefault(name, bytearray())
        if len(buf) < offset + len(b):
            buf.extend(bytes(offset + len(b) - len(buf)))
        buf[offset:offset + len(b)] = b


def saturated(v, kind):
    info = np.iinfo(kind)
    return np.clip(v, info.min, info.max)


def lstm_projection(t, area, hidden):
    """An input or recurrent projection: the int8 features (less the input
    zero point, 0x1068) against the gate's int8 weight rows (with the weight
    zero point of 0x4054, or each row's record), through the int32 bias or
    the rows' records read by channel 1, and the output conversion, int32."""
    f = lambda n: field(t, n, "lite")  # noqa: E731
    x = area.read(address(t, 0x1070), f("Reg1034Bits0_19"), np.int8) - f("Reg1068Bits16_16")
    w = area.read(address(t, 0x1110), hidden * x.size, np.int8).reshape(hidden, x.size)
    zw = signed_field(t, "Reg4054Bits0_32", "lite")
    # Stage 1 adds what read channel 1 streams.
    assert [f(n) for n in ("Reg4040Bits0_1", "Reg4040Bits1_1_lite", "Reg4040Bits2_2", "Reg4040Bits8_1")] == \
        [0, 0, ALU_ADD, 1]
    if f("Reg501CBits1_3") == 1:              # a per-layer bias, no multiplier
        assert f("Reg4040Bits4_1_lite") == 1
        acc = np.rint((w + zw) @ x / 2.0 ** f("Reg302CBits0_5"))
        v = acc + area.read(address(t, 0x5020), hidden, np.int32)
    else:                                     # per channel: each row's record
        assert f("Reg501CBits1_3") == 7 and f("Reg4040Bits4_1_lite") == 0 and f("Reg4048Bits0_1_lite") == 1
        name, offset = address(t, 0x5020)
        r = np.frombuffer(bytes(area.data[name][offset:offset + 8 * hidden]),
                          [("b", "<i4"), ("z", "<i2"), ("m", "<i2")])
        # Its third unit takes the row's weight zero-point term.
        assert zw == 0 and f("Reg4050Bits0_1") == 1
        acc = np.rint((w + r["z"][:, None]) @ x / 2.0 ** f("Reg302CBits0_5"))
        v = np.rint((acc + r["b"]) * r["m"].astype(np.float64) / 2.0 ** f("Reg4048Bits8_6_lite"))
        assert f("Reg4010Bits4_6") == f("Reg4048Bits8_6_lite")
    m, s, z = signed_field(t, "Reg4084Bits0_16", "lite"), f("Reg4088Bits0_12"), signed_field(t, "Reg4080Bits0_32", "lite")
    return saturated(np.rint((m * v + z * 2.0 ** s) / 2.0 ** s), np.int32)


def lite_pipe(t, area, v, hidden):
    """Stages 1 and 2 of the Lite pipe on the values v: each its ALU (an
    operand from its register or its read channel) and its multiplier (from
    its register or read channel 1) over 2^shift; then stage 3, which passes
    the values on or adds the row read channel 3 streams (int16, or int8
    where its element-size flag is clear) with its zero point and its
    multiplier over 2^shift."""
    f = lambda n: field(t, n, "lite")  # noqa: E731
    for ctl, value, mul, channel, content, copy in (
            (0x4040, "Reg4044Bits0_32_lite", 0x4048, 0x5020, "Reg501CBits1_3", "Reg4010Bits4_6"),
            (0x4060, "Reg4064Bits0_32", 0x4068, 0x502C, "Reg5028Bits1_3", "Reg4010Bits10_6")):
        r, mr = t["registers"].get(ctl, 0), t["registers"].get(mul, 0)
        if r & 1:
            continue
        assert r >> 6 & 1                     # no third unit
        streamed = lambda: area.read(address(t, channel), hidden, {1: np.int32, 4: np.int16}[f(content)])  # noqa: E731
        if not r >> 1 & 1:
            operand = streamed() if r >> 8 & 1 else signed_field(t, value, "lite")
            v = {2: np.add, 0: np.maximum, 1: np.minimum}[r >> 2 & 3](v, operand)
        if not r >> 4 & 1:
            # The stage's shift is kept twice, beside its multiplier and in
            # 0x4010; the two agree where no activation pre-scales the stage.
            assert f(copy) == mr >> 8 & 0x3F, (copy, f(copy), mr >> 8 & 0x3F)
            factor = streamed() if mr & 1 else np.int64(np.int16(mr >> 16 & 0xFFFF))
            v = v * factor.astype(np.float64) / 2.0 ** (mr >> 8 & 0x3F)
    if f("Reg4070Bits0_1") == 1 or f("Reg4070Bits1_1") == 1:
        return v
    # Stage 3's ALU on the element-wise or per-channel stream of channel 3.
    assert [f(n) for n in ("Reg4070Bits2_1", "Reg4070Bits3_2", "Reg4070Bits6_1", "Reg4070Bits9_1",
                           "Reg5034Bits0_1")] == [0, ALU_ADD, 1, 1, 0]
    assert f("Reg4070Bits28_2") in (0, 1)
    b = area.read(address(t, 0x5038), hidden, np.int16 if f("Reg5034Bits2_1") else np.int8)
    m3 = t["registers"].get(0x4078, 0)
    w = (b + signed_field(t, "Reg4074Bits0_32", "lite")) * np.float64(np.int16(m3 & 0xFFFF)) / 2.0 ** (m3 >> 16 & 0x3F)
    return v + w


def lstm_table(t, area, table, hidden):
    """A gate's or the cell's int16 table: stage 2 converts the int16 input
    into the table's index, then the table stage (unconverted)."""
    x = area.read(address(t, 0x5018), hidden, PRECISION[field(t, "Reg5044Bits15_3", "lite")])
    return table_stage(t, "lite", table, x)


def step_tasks(names, tasks, gen):
    """A recurrent step's tasks with their names and the element kind each
    writes (0x4010 bits 29-31); the projections multiply weights, the tables
    are looked up."""
    assert len(tasks) == len(names)
    for name, t in zip(names, tasks):
        assert (0x1110 in t["patches"]) == name.startswith("fc_"), name
        assert bool(t["registers"].get(0x4108)) == name.startswith("lut_"), name
        yield name, t, PRECISION[field(t, "Reg4010Bits29_3", gen)]


def replay_lstm_step(tasks, tensors, x, hidden, cell_sum=False):
    """The working area after the step's tasks, each replayed in order from
    its fields at the addresses it programs. With cell_sum, "cell_s" writes
    the sum of the two rows it reads instead of what its fields compute."""
    area = WorkingArea(tensors)
    area.write(("x", 0), x, np.int8)
    tables = {}
    for name, t, kind in step_tasks(LSTM_STEP, tasks, "lite"):
        f = lambda n: field(t, n, "lite")  # noqa: E731
        if name.startswith("fc_"):
            area.write(address(t, 0x4020), lstm_projection(t, area, hidden), kind)
            continue
        if name.startswith("lut_"):
            key = "tanh" if name in TANH_TASKS else "sigmoid"
            table = tables.setdefault(key, table_entries(tensors[key]))
            v = lstm_table(t, area, table, hidden)
        else:
            v = area.read(address(t, 0x5018), hidden, PRECISION[f("Reg5044Bits15_3")]).astype(np.float64)
            if name == "cell_s" and cell_sum:
                area.write(address(t, 0x4020), saturated(v + area.read(address(t, 0x5020), hidden, np.int16), kind),
                           kind)
                continue
            v = lite_pipe(t, area, v, hidden)
        m, s = signed_field(t, "Reg4084Bits0_16", "lite"), f("Reg4088Bits0_12")
        z = signed_field(t, "Reg4080Bits0_32", "lite")
        area.write(address(t, 0x4020), saturated(np.rint((m * v + z * 2.0 ** s) / 2.0 ** s), kind), kind)
    return area


def lstm_step_build(tmp_path, monkeypatch, per, platform, hidden=16, inputs=8):
    """One step of an int8 LSTM (one direction, Y and Y_h read) built for
    platform, quantised per layer or per channel: the build, its compiled
    layer and the layer's tasks in order."""
    from int8_support import Int8Build, write_dataset
    from test_channel_bias_records import Compiled
    from test_lite_models import recurrent_model, samples

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    onnx.save(recurrent_model("LSTM", "forward", True, 0, hidden, 1, inputs), path)
    built = Int8Build(path, write_dataset(tmp_path, samples([1, 1, inputs], 4, seed=2)), [[0.0]], [[1.0]],
                      method=per, platform=platform)
    compiled = Compiled(built.qelv, "cxLSTM")
    return built, compiled, [{"registers": regs, "patches": patches} for regs, patches in compiled.tasks]


def int8_codes(compiled, name, values):
    """The float values of a compiled layer's tensor as its int8 codes."""
    s, z, _ = compiled.tensors[name]
    return np.clip(np.rint(np.asarray(values, np.float64).reshape(-1) / np.float32(s[0])) + z[0],
                   -128, 127).astype(np.int64)


@pytest.mark.parametrize("cell_s", ["from its fields", "as the sum of its rows"])
@pytest.mark.parametrize("per", ["layer", "channel"])
def test_lstm_step_tasks_compute_the_interpreters_output(tmp_path, monkeypatch, per, cell_s):
    """One step of an int8 LSTM on Lite (input 8, hidden 16, Y and Y_h
    read): its 24 tasks replayed in order over the layer's working area,
    each from the fields it programs at the addresses it programs
    (projections through the int32 bias or the rows' records, int32 at
    2^-15; the gate sums narrowed to int16 at 2^-12; the int16 sigmoid and
    tanh tables of the upload streams; the int16 cell products; h narrowed
    into int8 and copied into Y and Y_h), give the host run's int8 Y and
    Y_h. "cell_s" (c = f c_prev + i c~) is replayed once from its fields
    (i c~ brought onto the working scale in stage 1, f c_prev added from the
    int16 row read channel 3 streams, the conversion onto the cell's scale)
    and once as the sum of the two rows it reads; both equal the host run
    exactly."""
    from test_lite_models import samples

    hidden, inputs = 16, 8
    built, compiled, tasks = lstm_step_build(tmp_path, monkeypatch, per, "zq1410", hidden, inputs)

    codes = lambda name, values: int8_codes(compiled, name, values)  # noqa: E731

    (y_at,) = [address(t, 0x4020) for n, t in zip(LSTM_STEP, tasks) if n == "copy_o"]
    for x in samples([1, 1, inputs], 8, seed=3):
        got = built.simulate([x], tmp_path)
        area = replay_lstm_step(tasks, {n: d for n, (_, _, d) in compiled.tensors.items()}, codes("x", x), hidden,
                                cell_sum=cell_s != "from its fields")
        np.testing.assert_array_equal(area.read(("yh", 0), hidden, np.int8), codes("yh", got["yh"]))
        np.testing.assert_array_equal(area.read(y_at, hidden, np.int8), codes("y", got["y"]))


# The tasks of one step of an int8 LSTM on T3 around its cell (one
# direction, Y and Y_h read): the four input projections, the initial
# cell's widening, per gate its recurrent projection, sum, narrowing and
# table, then the cell, h and its copies.
T3_LSTM_STEP = (["fc_ii", "fc_io", "fc_if", "fc_ic", "prec_xc"] +
                [n + g for g in ("i", "o", "f", "c") for n in ("fc_r", "add_i", "prec_", "lut_i")] +
                ["cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "prec_yh", "copy_o", "copy_h"])


@pytest.mark.parametrize("per", ["layer", "channel"])
def test_t3_lstm_cell_sum_adds_both_products(tmp_path, monkeypatch, per):
    """T3's "cell_s" (c = f c_prev + i c~) of an int8 LSTM step reads the
    row "cell_f" wrote (f c_prev) through its first stage and the row
    "cell_c" wrote (i c~) as the stream of its last stage, with read channel
    2 closed, and writes the cell row that "cell_f" of the next step and
    "lut_h" read; its fields, applied to int16 products (saturating ones
    among them), give the saturated int16 sum, the cell the host run keeps
    (both products and the cell are on the cell's scale)."""
    _, _, tasks = lstm_step_build(tmp_path, monkeypatch, per, "zv0710")
    assert len(tasks) == len(T3_LSTM_STEP)
    step = dict(zip(T3_LSTM_STEP, tasks))
    t = step["cell_s"]
    assert address(t, 0x5018) == address(step["cell_f"], 0x4020)
    assert address(t, 0x5038) == address(step["cell_c"], 0x4020)
    assert address(t, 0x4020) == address(step["cell_f"], 0x5018) == address(step["lut_h"], 0x5018)
    assert field(t, "Reg5028Bits1_3", "t3") == 0 and field(t, "Reg4060Bits0_1", "t3") == 1
    assert [PRECISION[field(t, n, "t3")] for n in ("Reg5044Bits15_3", "Reg4010Bits29_3")] == [np.int16] * 2
    assert field(t, "Reg5034Bits2_1", "t3") != 0          # the stream is int16
    rng = np.random.default_rng(5)
    a = np.concatenate([rng.integers(-32768, 32768, 64), [32767, -32768, 20000, -20000]])
    b = np.concatenate([rng.integers(-32768, 32768, 64), [1, -1, 20000, -20000]])
    np.testing.assert_array_equal(programmed(t, "t3", a, b, np.int16), np.clip(a + b, -32768, 32767))


class TypedArea(WorkingArea):
    """A working area that remembers the element kind each row was written
    in, for the stages that stream a row another task wrote."""

    def __init__(self, tensors):
        super().__init__(tensors)
        self.kinds = {}

    def write(self, at, values, kind):
        super().write(at, values, kind)
        self.kinds[at] = kind

    def row(self, at, count):
        return self.read(at, count, self.kinds.get(at) or self.kinds[at[0]])


def t3_pipe(t, area, v, hidden):
    """T3's first block (its ALU with a layer constant or the row read
    channel 1 streams, its multiplier with its register or the rows' own,
    over 2^shift, and its bounds) and its last stage (the row read channel
    3 streams, less its zero point, times its multiplier over 2^shift,
    added or multiplied), on the values v."""
    f = lambda n: field(t, n, "t3")  # noqa: E731
    sf = lambda n: signed_field(t, n, "t3")  # noqa: E731
    assert f("Reg4060Bits0_1") == 1
    if f("Reg4040Bits0_1") == 0:
        if f("Reg4040Bits6_1") == 0:
            assert f("Reg4040Bits19_3") == ALU_ADD
            v = v + (area.row(address(t, 0x5020), hidden) if f("Reg4040Bits7_1") else sf("Reg4018Bits0_32"))
        if f("Reg4050Bits1_1_t3") == 0:
            factor = area.row(address(t, 0x5020), hidden) if f("Reg4050Bits0_1_t3") else sf("Reg4048Bits16_16")
            v = v * np.asarray(factor, np.float64) / 2.0 ** f("Reg4040Bits9_6")
        v = np.clip(v, sf("Reg404CBits0_32"), sf("Reg401CBits0_32"))
    if f("Reg4070Bits0_1") == 0:
        b = area.row(address(t, 0x5038), hidden).astype(np.float64)
        w = (b + sf("Reg4074Bits0_32")) * sf("Reg4078Bits0_16") / 2.0 ** f("Reg4078Bits16_6")
        if f("Reg4070Bits2_1") == 1:
            v = v * w
        else:
            assert f("Reg4070Bits24_1") == 0 and f("Reg4070Bits15_1") == 1 and f("Reg4070Bits3_2") == ALU_ADD
            v = v + w
    return v


def t3_projection(t, area, hidden):
    """A T3 input or recurrent projection: the int8 features less the
    input zero point against the gate's int8 weight rows (their row stride
    and the features' count from the task, with the weight zero point or
    each row's record), shifted by the bias shift, through the first block
    (the streamed int32 bias, or the records' bias and multiplier)."""
    f = lambda n: field(t, n, "t3")  # noqa: E731
    count, stride = f("Reg1024Bits16_14") + 1, f("Reg1024Bits0_16")
    x = area.read(address(t, 0x1070), count, np.int8) - f("Reg1068Bits16_16")
    w = area.read(address(t, 0x1110), hidden * stride, np.int8).reshape(hidden, stride)[:, :count]
    zw = signed_field(t, "Reg4054Bits0_17", "t3")
    shift = 2.0 ** f("Reg301CBits5_5")
    if f("Reg501CBits1_3") == 1:              # a per-layer bias: block 1 adds it
        assert f("Reg4048Bits0_1") == 0
        return t3_pipe(t, area, np.rint((w + zw) @ x / shift), hidden)
    # Per channel, the zero-point unit takes each row's term from its record
    # (0x4054 keeps the first row's, unused).
    assert f("Reg501CBits1_3") == 7 and f("Reg4048Bits0_1") == 1
    name, offset = address(t, 0x5020)
    r = np.frombuffer(bytes(area.data[name][offset:offset + 8 * hidden]),
                      [("b", "<i4"), ("z", "<i2"), ("m", "<i2")])
    v = np.rint((w + r["z"][:, None]) @ x / shift) + r["b"]
    return np.rint(v * r["m"].astype(np.float64) / 2.0 ** f("Reg4040Bits9_6"))


def replay_t3_lstm_step(tasks, tensors, x, hidden):
    """The working area after T3's step, each task replayed in order from
    its fields at the addresses it programs."""
    area = TypedArea(tensors)
    area.write(("x", 0), x, np.int8)
    # The layer's constants: the int32 biases, the int8 initial states.
    area.kinds.update(B=np.int32, h0=np.int8, c0=np.int8)
    tables = {}
    for name, t, kind in step_tasks(T3_LSTM_STEP, tasks, "t3"):
        f = lambda n: field(t, n, "t3")  # noqa: E731
        if name.startswith("fc_"):
            v = t3_projection(t, area, hidden)
        elif name.startswith("lut_"):
            key = "Tanh" if name in ("lut_ic", "lut_h") else "Sigmoid"
            table = tables.setdefault(key, table_entries(tensors[key]))
            v = table_stage(t, "t3", table, area.read(address(t, 0x5018), hidden, PRECISION[f("Reg5044Bits15_3")]))
        else:
            v = t3_pipe(t, area, area.read(address(t, 0x5018), hidden, PRECISION[f("Reg5044Bits15_3")])
                        .astype(np.float64), hidden)
        area.write(address(t, 0x4020), converted(t, "t3", v, kind), kind)
    return area


@pytest.mark.parametrize("per", ["layer", "channel"])
def test_t3_lstm_step_tasks_compute_the_interpreters_output(tmp_path, monkeypatch, per):
    """One step of an int8 LSTM on T3 (input 8, hidden 16, Y and Y_h read):
    its 29 tasks replayed in order over the layer's working area, each from
    the fields it programs at the addresses it programs (the projections
    through the streamed int32 bias or the rows' records, the initial
    cell's widening, the gate sums of the two projections and their
    narrowing, the int16 sigmoid and tanh tables, the cell products and
    sum, h narrowed into int8 and copied into Y and Y_h), give the host
    run's int8 Y and Y_h."""
    from test_lite_models import samples

    hidden, inputs = 16, 8
    built, compiled, tasks = lstm_step_build(tmp_path, monkeypatch, per, "zv0710", hidden, inputs)
    assert len(tasks) == len(T3_LSTM_STEP)

    codes = lambda name, values: int8_codes(compiled, name, values)  # noqa: E731

    (y_at,) = [address(t, 0x4020) for n, t in zip(T3_LSTM_STEP, tasks) if n == "copy_o"]
    (h_at,) = [address(t, 0x4020) for n, t in zip(T3_LSTM_STEP, tasks) if n == "copy_h"]
    for x in samples([1, 1, inputs], 8, seed=3):
        got = built.simulate([x], tmp_path)
        area = replay_t3_lstm_step(tasks, {n: d for n, (_, _, d) in compiled.tensors.items()}, codes("x", x), hidden)
        np.testing.assert_array_equal(area.read(h_at, hidden, np.int8), codes("yh", got["yh"]))
        np.testing.assert_array_equal(area.read(y_at, hidden, np.int8), codes("y", got["y"]))


# kernel, strides, pads (top, left, bottom, right): windows that reach into
# pads on one side only.
MAX_POOLS = {
    "2 x 3, strides 1, 2, pads left and top": ([2, 3], [1, 2], [1, 1, 0, 0]),
    "3 x 2, strides 2, 1, pads right and bottom": ([3, 2], [2, 1], [0, 0, 1, 1]),
    "2 x 3, strides 2, 1, pads right": ([2, 3], [2, 1], [0, 0, 0, 2]),
    "3 x 2, strides 1, 2, pads top": ([3, 2], [1, 2], [2, 0, 0, 0]),
}
# element type -> (ONNX code, NumPy type, the lowest value the input holds,
# the highest): every input value lies below the int8 range for int16, near
# the lowest finite half for float16.
MAX_POOL_KINDS = {"int8": (I8, np.int8, -128, -100), "int16": (5, np.int16, -32768, -200),
                  "float16": (10, np.float16, -65504, -60000)}


def pad_value(t, gen, dtype):
    """The element a window reads where it reaches into a pad (0x6044;
    0x6048, 0x604C and 0x6050 must hold the same for a maximum)."""
    raw = [field(t, "Reg60{}Bits0_19".format(r), gen) & 0x7FFFF for r in ("44", "48", "4C", "50")]
    assert len(set(raw)) == 1, raw
    if dtype == np.float16:
        return np.uint16(raw[0]).view(np.float16)
    return dtype(raw[0] - (1 << 19) if raw[0] >> 18 else raw[0])


@pytest.mark.parametrize("gen", ["lite", "t3", "t4"])
@pytest.mark.parametrize("kind", sorted(MAX_POOL_KINDS))
@pytest.mark.parametrize("name", sorted(MAX_POOLS))
def test_max_pool_pad_fields_compute_onnx_maxima(gen, kind, name):
    """A MaxPool whose windows reach into pads: the input padded with the
    value the pooling block holds, pooled by the task's kernel and strides
    in NumPy, equals onnx.reference's MaxPool and the interpreter's output
    for the same model. The inputs lie below -128 (int16) or near the
    lowest finite half, so a pad value above the type's lowest shows."""
    code, dtype, lo, hi = MAX_POOL_KINDS[kind]
    kernel, strides, pads = MAX_POOLS[name]
    target, interp_target = GENERATIONS[gen]
    shape = [1, 16, 5, 7]
    out_shape = shape[:2] + [(shape[i] + pads[i - 2] + pads[i] - kernel[i - 2]) // strides[i - 2] + 1
                             for i in (2, 3)]
    attrs = dict(kernel_shape=kernel, strides=strides, pads=pads)
    m = model([oh.make_node("MaxPool", ["x"], ["y"], **attrs)], [("x", code, shape)], [("y", code, out_shape)])
    q = {} if dtype == np.float16 else {"scale": [0.05], "zero_point": [3]}
    r = isup._LIB._emit.emit_model(m, tensors={"x": dict(q, dims=shape), "y": dict(q, dims=out_shape)},
                                   options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "MaxPool")
    if not op["recorded"]:
        assert not op["tasks"]
        pytest.skip("{} leaves a padded {} MaxPool to the CPU".format(target, kind))
    (task,) = op["tasks"]
    # The block pads only as far as the windows reach.
    top, left, bottom, right = [field(task, "Reg6040Bits{}_3".format(b), gen) for b in (4, 0, 12, 8)]
    assert (top, left) == tuple(pads[:2]) and bottom <= pads[2] and right <= pads[3]
    assert [field(task, "Reg6034Bits{}_4".format(b), gen) + 1 for b in (8, 0, 20, 16)] == kernel + strides
    rng = np.random.default_rng(5)
    x = rng.uniform(lo, hi, shape).astype(dtype) if dtype == np.float16 else \
        rng.integers(lo, hi, shape, endpoint=True).astype(dtype)
    padded = np.pad(x, [(0, 0), (0, 0), (top, bottom), (left, right)],
                    constant_values=pad_value(task, gen, dtype))
    windows = np.lib.stride_tricks.sliding_window_view(padded, kernel, axis=(2, 3))
    npu = windows[:, :, ::strides[0], ::strides[1]].max((-1, -2))
    assert list(npu.shape) == out_shape
    ref_model = oh.make_model(oh.make_graph([oh.make_node("MaxPool", ["x"], ["y"], **attrs)], "g",
                                            [oh.make_tensor_value_info("x", 1, shape)],
                                            [oh.make_tensor_value_info("y", 1, None)]),
                              opset_imports=[oh.make_opsetid("", 13)])
    (expected,) = ReferenceEvaluator(ref_model).run(None, {"x": x.astype(np.float32)})
    np.testing.assert_array_equal(npu, expected.astype(dtype))
    overrides = {n: dict(q, kind=code) for n in "xy"}
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, overrides, target=interp_target)
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], expected.astype(dtype))


# name -> (x (scale, zero point), the scale's scale, y (scale, zero point),
# the bounds of the int16 scale and int32 bias codes drawn per channel):
# factors (x's scale times the scale's over y's) of 1/400 and 1/2, most
# outputs inside the int8 range.
BATCH_NORMS = {
    "a small factor, a negative output zero point": ((0.05, 0), 0.01, (0.2, -7), 300, 20000),
    "a factor of one half": ((0.1, 0), 0.05, (0.01, 4), 2, 60),
}


@pytest.mark.parametrize("gen", ["t3", "t4"])
@pytest.mark.parametrize("name", sorted(BATCH_NORMS))
def test_batch_norm_fields_compute_the_interpreters_output(gen, name):
    """An int8 BatchNormalization of folded parameters: the first stage's
    multiplier streams the int16 scale (0x5020) per channel, the second
    stage's adder the int32 bias (0x502C); each applied in NumPy, then the
    output conversion, equals the interpreter's int8 output."""
    (sx, zx), ss, (sy, zy), scale_bound, bias_bound = BATCH_NORMS[name]
    target, interp_target = GENERATIONS[gen]
    C = SHAPE[1]
    rng = np.random.default_rng(11)
    scale = rng.integers(-scale_bound, scale_bound, C, endpoint=True).astype(np.int16)
    bias = rng.integers(-bias_bound, bias_bound, C, endpoint=True).astype(np.int32)
    inits = [numpy_helper.from_array(np.full(C, v, np.float32), n)
             for n, v in (("s", 1.0), ("b", 0.0), ("m", 0.0), ("v", 1.0))]
    m = model([oh.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=0.0)],
              [("x", I8, SHAPE)], [("y", I8, SHAPE)], inits)
    quant = {"x": dict(kind=I8, scale=[sx], zero_point=[zx]), "y": dict(kind=I8, scale=[sy], zero_point=[zy]),
             "s": dict(kind=5, scale=[ss], zero_point=[0], data=scale),
             "b": dict(kind=6, scale=[sx * ss], zero_point=[0], data=bias)}
    r = isup._LIB._emit.emit_model(m, tensors=quant, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "BatchNormalization")
    (t,) = op["tasks"]

    def f(field_name):
        return field(t, field_name, gen)

    assert address(t, 0x5020)[0] == "s" and address(t, 0x502C)[0] == "b"
    # Stage 1: its multiplier on and streamed per channel, its ALU off;
    # stage 2: its ALU an adder streamed per channel, its multiplier off;
    # the last stage off.
    assert (f("Reg4040Bits0_1"), f("Reg4050Bits1_1_t3"), f("Reg4050Bits0_1_t3"), f("Reg4040Bits6_1")) == (0, 0, 1, 1)
    assert (f("Reg4060Bits0_1"), f("Reg4060Bits1_1"), f("Reg4060Bits8_1"), f("Reg4060Bits4_1")) == (0, 0, 1, 1)
    assert f("Reg4060Bits2_2") == ALU_ADD and f("Reg4070Bits0_1") == 1
    x = rng.integers(-128, 128, SHAPE).astype(np.int8)
    per_channel = (1, C, 1, 1)
    v = x.astype(np.float64) * scale.reshape(per_channel) / 2.0 ** f("Reg4040Bits9_6") + bias.reshape(per_channel)
    status, error, out = isup.run(onnx.load_from_string(m), {"x": x}, quant, target=interp_target)
    assert status == 0, error
    np.testing.assert_array_equal(converted(t, gen, v), out["y"])


# An int8 copy into another quantisation: x, the output and the copy.
COPIES = {
    "slice": ([oh.make_node("Slice", ["x", "s", "e", "a"], ["y"])],
              [("s", [16, 1]), ("e", [32, 6]), ("a", [1, 3])], [[1, 16, 5, 5]]),
    "split along the rows": ([oh.make_node("Split", ["x"], ["y", "y1"], axis=2, split=[2, 3])], [],
                             [[1, 32, 2, 7], [1, 32, 3, 7]]),
    "concat along the channels": ([oh.make_node("Concat", ["x", "x"], ["y"], axis=1)], [], [[1, 64, 5, 7]]),
    "concat along the columns": ([oh.make_node("Concat", ["x", "x"], ["y"], axis=3)], [], [[1, 32, 5, 14]]),
}
COPY_QUANTS = {"one scale, other zero points": ((0.1, 3), (0.1, -2)),
               "one zero point, other scales": ((0.1, 4), (0.25, 4))}


@pytest.mark.parametrize("gen", sorted(GENERATIONS))
@pytest.mark.parametrize("copy", sorted(COPIES))
@pytest.mark.parametrize("quant", sorted(COPY_QUANTS))
def test_copies_into_another_quantisation_compute_onnx_requantisation(gen, copy, quant):
    """An int8 Slice, Split or Concat whose outputs have another scale or
    zero point than its input: every task the NPU runs for it programs a
    stage whose fields, applied in NumPy to the input's codes, equal ONNX's
    DequantizeLinear then QuantizeLinear (onnx.reference) within a step;
    codes moved as they are would be off by the zero points' difference or
    the scales' ratio."""
    (sx, zx), (sy, zy) = COPY_QUANTS[quant]
    nodes, ints, outs = COPIES[copy]
    target, _ = GENERATIONS[gen]
    shape = [1, 32, 5, 7]
    names = [o for n in nodes for o in n.output]
    inits = [numpy_helper.from_array(np.array(v, np.int64), n) for n, v in ints]
    tensors = {n: {"kind": I8, "scale": [s], "zero_point": [z]} for n, (s, z) in
               [("x", (sx, zx))] + [(n, (sy, zy)) for n in names]}
    r = isup._LIB._emit.emit_model(model(nodes, [("x", I8, shape)], [(n, I8, o) for n, o in zip(names, outs)],
                                         inits), tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == nodes[0].op_type)
    if not op["recorded"]:
        return
    consts = [numpy_helper.from_array(np.float32(sx), "sx"), numpy_helper.from_array(np.int8(zx), "zx"),
              numpy_helper.from_array(np.float32(sy), "sy"), numpy_helper.from_array(np.int8(zy), "zy")]
    ref = model([oh.make_node("DequantizeLinear", ["x", "sx", "zx"], ["v"]),
                 oh.make_node("QuantizeLinear", ["v", "sy", "zy"], ["y"])],
                [("x", I8, shape)], [("y", I8, shape)], consts, opset=19)
    x = np.random.default_rng(6).integers(-128, 128, shape).astype(np.int8)
    (expected,) = ReferenceEvaluator(onnx.load_from_string(ref)).run(None, {"x": x})
    assert op["tasks"]
    for task in op["tasks"]:
        got = programmed(task, gen, x).astype(np.int64)
        assert np.abs(got - expected).max() <= 1


# The tasks of one step of a float16 GRU on Lite (one direction, Y and Y_h
# read), in the order the chain emits them: the three input projections,
# then per gate z, r, h its recurrent product, sum and table, with r h(t-1)
# before the candidate's product, then (1 - z) h~, the update and the
# copies. With linear_before_reset one recurrent product of the three gates
# and r applied to the candidate's part of it in place.
GRU_STEP = {0: ["fc_iz", "fc_ir", "fc_ih", "fc_rz", "add_iz", "lut_iz", "fc_rr", "add_ir", "lut_ir", "linear_r",
                "fc_rh", "add_ih", "lut_ih", "scale", "update", "copy_o", "copy_h"],
            1: ["fc_iz", "fc_ir", "fc_ih", "fc_rz", "add_iz", "lut_iz", "add_ir", "lut_ir", "linear_br",
                "add_ih", "lut_ih", "scale", "update", "copy_o", "copy_h"]}
FLOAT_PRECISION = {2: np.float16, 5: np.float32}
# The controls of the Lite pipe's stages as the GRU's tasks program them:
# 0x53 a stage that passes its values on, 0x158 stage 1 adding what read
# channel 1 streams, 0x42 a stage multiplying by what its channel streams,
# 0x48 stage 1 adding its register operand and multiplying by its register
# multiplier.
GRU_STAGES = {"fc_": (0x158, 0x53), "add_": (0x158, 0x53), "lut_": (0x53, 0x48), "linear_": (0x42, 0x53),
              "scale": (0x48, 0x42), "update": (0x42, 0x53), "copy_": (0x53, 0x53)}


class FloatArea(WorkingArea):
    """A working area of float rows that remembers the element kind each
    span was written in, for the stages that stream a row another task
    wrote (or a part of one)."""

    def __init__(self, tensors, kinds):
        super().__init__(tensors)
        self.spans = [(name, 0, len(b), kinds[name]) for name, b in tensors.items() if name in kinds]

    def read(self, at, count, kind):
        name, offset = at
        n = count * np.dtype(kind).itemsize
        assert offset + n <= len(self.data[name]), (at, n)
        return np.frombuffer(bytes(self.data[name][offset:offset + n]), kind)

    def write(self, at, values, kind):
        super().write(at, values, kind)
        self.spans.append((at[0], at[1], at[1] + np.asarray(values).size * np.dtype(kind).itemsize, kind))

    def row(self, at, count):
        (kind,) = [k for n, a, b, k in self.spans[::-1] if n == at[0] and a <= at[1] < b][:1]
        return self.read(at, count, kind)


def replay_gru_step(tasks, tensors, x, lbr, area=None):
    """The working area after a float16 GRU step on Lite, each task replayed
    in order from its fields at the addresses it programs, in float32 as
    the pipe computes, rounded once into the element kind the task writes
    (0x4010 bits 29-31): the projections (the float16 features against the
    gate's float16 rows, their count and the rows' from the task, the
    float32 bias that read channel 1 streams), the gate sums of the float32
    parts, the tables, r h(t-1), (1 - z) h~ from stage 1's operand and
    multiplier, the update z h(t-1) + (1 - z) h~ and the copies. A later
    direction's tasks continue over the area the first one left."""
    if area is None:
        area = FloatArea(tensors, {"B": np.float32, "h0": np.float16})
        area.write(("x", 0), np.concatenate([x, np.zeros(64, np.float16)]), np.float16)
    tables = 0
    for name, t in zip(GRU_STEP[lbr], tasks):
        f = lambda n: field(t, n, "lite")  # noqa: E731
        regs = t["registers"]
        (first, second), = [v for k, v in GRU_STAGES.items() if name.startswith(k)]
        assert (regs.get(0x4040), regs.get(0x4060)) == (first, second), name
        # The last stage passes its values on (0x4070 bit 0 or 1), but for
        # the update's sum.
        assert (regs.get(0x4070, 0) & 3 != 0) == (name != "update"), name
        kind = FLOAT_PRECISION[f("Reg4010Bits29_3")]
        stream = lambda reg, n=None: area.row(address(t, reg), n or hidden).astype(np.float32)  # noqa: E731
        if name.startswith("fc_"):
            # Its kernels (the gate's rows, three gates' with
            # linear_before_reset), features, and the rows' stride in the
            # weight bytes.
            kernels, count = f("Reg403CBits0_13") + 1, f("Reg1024Bits16_14") + 1
            stride = f("Reg1030Bits0_32") // (2 * kernels)
            hidden = kernels if name == "fc_iz" else hidden
            xs = area.read(address(t, 0x1070), count, np.float16).astype(np.float64)
            w = area.read(address(t, 0x1110), kernels * stride, np.float16).reshape(kernels, stride)[:, :count]
            v = (w.astype(np.float64) @ xs).astype(np.float32) + stream(0x5020, kernels)
        elif name.startswith("lut_"):
            # The float16 table as the host emulates it (its index
            # conversion is not decoded here); the third table is tanh.
            tables += 1
            a = area.read(address(t, 0x5018), hidden, np.float16)
            v = np.asarray(isup._LIB._emit.lut_apply("tanh" if tables == 3 else "sigmoid", "float16",
                                                     a.view(np.uint16))).astype(np.uint16).view(np.float16)
            area.write(address(t, 0x6070), v, np.float16)
            continue
        else:
            v = area.read(address(t, 0x5018), hidden, FLOAT_PRECISION[f("Reg5044Bits15_3")]).astype(np.float32)
            if name.startswith("add_"):
                v = v + stream(0x5020)
            elif name.startswith("linear_") or name == "update":
                assert f("Reg4048Bits0_1_lite") == 1      # the multiplier streamed by channel 1
                v = v * stream(0x5020)
            elif name == "scale":
                operand = np.uint32(regs[0x4044]).view(np.float32)
                factor = np.uint16(regs[0x4048] >> 16).view(np.float16).astype(np.float32)
                assert regs[0x4068] & 1                  # stage 2's multiplier streamed by channel 2
                v = (v + operand) * factor * stream(0x502C)
            if name == "update":
                v = v + stream(0x5038)
        area.write(address(t, 0x4020), v.astype(kind), kind)
    return area


def float16_steps(a, b):
    """|a - b| in float16 steps at 1 (2^-10)."""
    return np.abs(np.asarray(a, np.float64) - np.asarray(b, np.float64)) * 1024


# name -> hidden size, input size, linear_before_reset, direction
GRUS = {"hidden 16, input 8": (16, 8, 0, "forward"), "hidden 32, input 8": (32, 8, 0, "forward"),
        "hidden 16, input 5 (rows aligned to 8)": (16, 5, 0, "forward"),
        "hidden 48, input 12": (48, 12, 0, "forward"),
        "linear before reset, hidden 32": (32, 8, 1, "forward"),
        "reverse, linear before reset": (32, 5, 1, "reverse"),
        "both directions": (16, 8, 0, "bidirectional"),
        "both directions, linear before reset": (32, 8, 1, "bidirectional")}


@pytest.mark.parametrize("name", sorted(GRUS))
def test_gru_step_tasks_compute_the_interpreters_output_within_a_float16_step(tmp_path, monkeypatch, name):
    """One step of a float16 GRU on Lite (initial state given, Y and Y_h
    read): its tasks replayed in order over the layer's working area, each
    from the fields it programs at the addresses it programs, give the host
    run's Y and Y_h within one float16 step at 1 (2^-10), not exactly: the
    chain keeps its projections float32 and rounds once in the gate sum and
    once per element-wise task, where the interpreter rounds each
    projection, sum, difference and product to float16. Measured over these
    GRUs and 8 inputs each: about a third of the outputs differ, by at most
    that step (814 of 2,304; half of them by a quarter step or less). The
    tables are applied as the host emulates them."""
    from test_channel_bias_records import Compiled
    from test_lite_models import float_host_run, recurrent_model, samples

    hidden, inputs, lbr, direction = GRUS[name]
    dirs = 2 if direction == "bidirectional" else 1
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "gru.onnx")
    onnx.save(recurrent_model("GRU", direction, True, lbr, hidden, 1, inputs), path)
    xs = samples([1, 1, inputs], 8, seed=3)
    data, outs = float_host_run(path, [1, 1, inputs], xs)
    compiled = Compiled(data, "GRU")
    tasks = [{"registers": regs, "patches": patches} for regs, patches in compiled.tasks]
    steps = len(GRU_STEP[lbr])
    assert len(tasks) == dirs * steps
    chunks = [tasks[d * steps:(d + 1) * steps] for d in range(dirs)]  # one direction's step each
    tensors = {n: d for n, (_, _, d) in compiled.tensors.items()}
    y_at = [address(t, 0x4020) for c in chunks for n, t in zip(GRU_STEP[lbr], c) if n == "copy_o"]
    for x, (y, yh) in zip(xs, outs):
        area = None
        for c in chunks:
            area = replay_gru_step(c, tensors, np.asarray(x, np.float16).reshape(-1), lbr, area)
        y_got = np.concatenate([area.read(at, hidden, np.float16) for at in y_at])
        assert float16_steps(area.read(("yh", 0), dirs * hidden, np.float16), np.reshape(yh, -1)).max() <= 1
        assert float16_steps(y_got, np.reshape(y, -1)).max() <= 1
