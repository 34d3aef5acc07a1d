"""What the stage registers of the piecewise-linear activations and the
float16 tables compute. Where an activation is placed on the NPU decides
nothing about the host run, which computes the ONNX operator whatever the
registers hold: the registers are read back and checked here.

The evaluator reads the registers field by field as the register
descriptions give them, whatever the emitter chose. Where the descriptions
leave a meaning open it takes one reading for every programme, from the
second source named:

1. A stage's shift copy (Lite and V2: 0x4010 bits 4-9, 10-15 and 16-25 for
   stages 1, 2 and 3; T3 and T4: 0x4054 bits 24-29 for sub-stage 1, 0x4010
   bits 10-15 and 16-21 for sub-stages 2 and 3): the right shift of what a
   multiplier unit hands on below 0, its own shift (0x4048, 0x4068, 0x4078;
   T3 and T4 sub-stage 1: 0x4040 bits 9-14) that of what it hands on from
   0 up. Second source: the int8 LeakyRelu on a task of its own, whose
   stage 1 multiplies by 2^k with a shift of 0 and a copy of k and whose
   stage 2 multiplies what lies below 0 by rint(2^k alpha): LeakyRelu from
   first principles only so; the convolutions write the copy equal to the
   shift, where any reading agrees.
2. The number a multiplier in slope mode (the negative unit) holds: a 16-bit
   integer where the task's data are 8-bit (0x4010 bits 29-31, the precision
   code, 0), a float16 on int16 and float data. Second source: the int8
   LeakyRelu programme above (rint(2^k alpha)) and the int16 LeakyRelu of
   one grid through 0 (half(alpha); its output is the codes times alpha
   below 0), each of which computes its operator only so.
3. The order of stage 2's units: the multiplier, then the ALU (the V2
   description; the T3 and T4 sub-stage 2 taken alike). Second source: the
   float16 tables' look-up passes, whose index is x times the scale plus
   the offset.
4. T3's and T4's sub-stage 3 (0x4070 bits 2-3 the kind, 1 a multiplier, 0
   the ALU, on where bit 24 reads 0 and bit 15 reads 1): its operand is the
   stream at 0x5038 whatever bit 6 reads, scaled by the offset 0x4074 and
   the multiplier 0x4078 over 2^shift unless bit 8 reads 1; in slope mode
   (bit 5) the slope is 0x4090's float16 (the T3 description) or the
   stream. Second source: the Add and Mul tasks with a fused Relu, int8 and
   float16, whose output is known. No emitter puts a slope there (a
   LeakyRelu behind an Add stays apart): that form follows the description
   alone.
5. The look-up table is stage 3's first unit, on where 0x4070 bit 7 reads
   0 (the V2 description's table window); the output converter on float
   data scales by its multiplier over 2^shift as numbers and adds 0x4080 as
   a float32, and the pass's output precision (0x4010 bits 29-31: float16
   2, float32 5) rounds its result. Second source: the two-pass tables of
   every generation (a float32 pass, then the narrowing one).
6. 0x4088 bits 12-19 (V2, T3, T4): a further right shift of a float result.
   Second source: the one-pass T3 and T4 Sigmoid, Tanh and HardSigmoid,
   which write 15 there beside table entries on 2^-15 steps (and 1 in
   0x4080, a float32 of 1.4e-45).
7. The T3 and T4 default bounds 0x7fffffff and 0x80000000 leave a side
   open (their values in a standalone task's sub-stages that hold no bound).
"""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import onnx.helper as oh
import pytest
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as isup  # noqa: E402
from conftest import ort_session  # noqa: E402
from v2_tasks import address, field, generation_fields, model  # noqa: E402

pytestmark = pytest.mark.skipif(isup._LIB is None or not hasattr(isup._LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, I16, F16 = 3, 5, 10
SHAPE = [1, 16, 4, 4]
TARGETS = {"lite": "CORVU Lite", "v2": "CORVU v2", "t3": "CORVU T3", "t4": "CORVU T4"}
QUANT = {I8: ((0.05, 3), (0.03, -2)), I16: ((0.0004, -19833), (0.0003, 120))}


def emitted(nodes, elem, inits=(), quant=None, gen="lite", values=()):
    """The emitter's result for a model of the nodes from x to y, the
    integer tensors quantised as quant gives ((scale, zero point) of x and
    y, and of every inner value as y)."""
    tensors = {}
    if elem in (I8, I16):
        (sx, zx), (sy, zy) = quant or QUANT[elem]
        tensors = {"x": {"kind": elem, "scale": [sx], "zero_point": [zx], "dims": SHAPE}}
        for name in ["y"] + list(values):
            tensors[name] = {"kind": elem, "scale": [sy], "zero_point": [zy], "dims": SHAPE}
    m = model(nodes, [("x", elem, SHAPE)], [("y", elem, SHAPE)], list(inits),
              values=[(v, elem, SHAPE) for v in values])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen]})
    assert r["status"] == 0, r["error"]
    return r


def placed(result, op_type):
    """Whether the operator of that type got NPU tasks."""
    ops = [o for o in result["operators"] if o["type"] == op_type]
    return bool(ops) and all(o["recorded"] and o["tasks"] for o in ops)


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_thresholded_relu_stays_on_the_cpu(gen, elem):
    # The stage's upper bound computes Clip(0, alpha): at alpha 1, x = 0.5
    # would give 0.5 and x = 3 would give 1, where ThresholdedRelu gives 0
    # and 3. Neither on a task of its own nor behind another layer's.
    alone = emitted([oh.make_node("ThresholdedRelu", ["x"], ["y"], alpha=1.0)], elem, gen=gen)
    assert not placed(alone, "ThresholdedRelu")
    behind = emitted([oh.make_node("Relu", ["x"], ["r"]), oh.make_node("ThresholdedRelu", ["r"], ["y"], alpha=1.0)],
                     elem, gen=gen, values=["r"])
    assert not placed(behind, "ThresholdedRelu")


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_exp_stays_on_the_cpu(gen, elem):
    # No emitter has a table or stage programme for Exp of its own (the
    # softmax's exponential is a part of that layer).
    alone = emitted([oh.make_node("Exp", ["x"], ["y"])], elem, gen=gen)
    assert not placed(alone, "Exp")
    behind = emitted([oh.make_node("Relu", ["x"], ["r"]), oh.make_node("Exp", ["r"], ["y"])], elem, gen=gen,
                     values=["r"])
    assert not placed(behind, "Exp")


# The stand-alone int16 task of Lite and V2 reads and writes the codes as
# they are: it computes the operator only where both tensors' codes are on
# one grid through 0 and there is no bound.
INT16_FORMS = [
    ("LeakyRelu", {"alpha": 0.1}, [], QUANT[I16], False),
    ("Relu", {}, [], QUANT[I16], False),
    ("PRelu", {}, [numpy_helper.from_array(np.float32([0.25]), "s")], QUANT[I16], False),
    ("Clip", {}, [numpy_helper.from_array(np.float32(0.0), "lo"), numpy_helper.from_array(np.float32(6.0), "hi")],
     ((0.0004, 0), (0.0004, 0)), False),
    ("LeakyRelu", {"alpha": 0.1}, [], ((0.0004, 0), (0.0004, 0)), True),
    ("Relu", {}, [], ((0.0004, 0), (0.0004, 0)), True),
    # Through 0 both, on grids of other steps.
    ("Relu", {}, [], ((0.0004, 0), (0.0003, 0)), False),
]


@pytest.mark.parametrize("gen", ["lite", "v2"])
@pytest.mark.parametrize("op_type, attrs, inits, quant, npu", INT16_FORMS,
                         ids=["%s %s %d" % (f[0], "one grid" if f[4] else "zero point or scale", i)
                              for i, f in enumerate(INT16_FORMS)])
def test_int16_standalone_activation_runs_where_its_codes_compute_it(gen, op_type, attrs, inits, quant, npu):
    node = oh.make_node(op_type, ["x"] + [i.name for i in inits], ["y"], **attrs)
    assert placed(emitted([node], I16, inits, quant, gen), op_type) == npu


@pytest.mark.parametrize("elem", [I8, F16], ids=["int8", "float16"])
@pytest.mark.parametrize("alpha", [-40000.0, -32768.0, 32768.0, 40000.0])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_slope_no_stage_holds_stays_on_the_cpu(gen, alpha, elem):
    # The int8 stages take a slope as a 16-bit multiplier after a pre-scale
    # by 2^k, k >= 0: |alpha| of 2^15 and more has no programme, and neither
    # a task of its own nor a convolution's takes it.
    node = oh.make_node("LeakyRelu", ["x"], ["y"], alpha=alpha)
    assert not placed(emitted([node], elem, gen=gen), "LeakyRelu")
    nodes = [oh.make_node("Relu", ["x"], ["r"]), oh.make_node("LeakyRelu", ["r"], ["y"], alpha=alpha)]
    assert not placed(emitted(nodes, elem, gen=gen, values=["r"]), "LeakyRelu")


@pytest.mark.parametrize("ratio, npu", [(30000.0, True), (32768.0, False), (40000.0, False), (1e6, False)])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_an_int8_relu_whose_output_factor_no_right_shift_holds_stays_on_the_cpu(gen, ratio, npu, emit_logs):
    # A task of its own requantises by the input's scale over the output's,
    # a 16-bit mantissa and a right shift of 0 to 4095: a factor of 2^15
    # and more would take a shift below 0 (-5 for 1e6), which its field
    # does not hold. The log says so in one warning line naming the layer
    # (its output, y).
    emit_logs()
    r = emitted([oh.make_node("Relu", ["x"], ["y"], name="act")], I8, quant=((1.0, 3), (1.0 / ratio, -2)), gen=gen)
    assert placed(r, "Relu") == npu
    said = [line for line in "".join(emit_logs()).splitlines() if line.startswith("W ")]
    if npu:
        assert not said, said
    else:
        assert len(said) == 1 and "output 'y' whose factor" in said[0] and "the operator runs on the CPU" in said[0], said
    assert [t["cut"] for o in r["operators"] for t in o["tasks"]] == [[] for o in r["operators"] for t in o["tasks"]]


# ---------------------------------------------------------------- the stages
# The function a task's stage registers programme, read back field by field
# and applied to every input code. Each generation's post-processing stage
# has three stages (Lite and V2) or sub-stages (T3 and T4) in a row, each
# with an adder, a multiplier and a unit that bounds the values; a stage or
# unit whose bypass bit reads 1 passes its values on. On integer data the
# operands, bounds and multipliers are integers on the codes' grid; on float
# data they are float32 bit patterns, a multiplier a float16 one; in slope
# mode the multiplier (the negative unit) multiplies what lies below 0
# (readings 1 and 2 of the module's head). The output converter multiplies
# integer results by its mantissa over 2^shift and adds its zero point.
class NotModelled(Exception):
    pass


def signed(v, bits):
    if np.ndim(v):  # the words of a stream
        v = np.asarray(v, np.int64) & ((1 << bits) - 1)
        return np.where(v >> (bits - 1) & 1, v - (1 << bits), v)
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def as_float32(bits):
    return float(np.uint32(bits & 0xFFFFFFFF).view(np.float32))


def as_half(bits):
    if np.ndim(bits):
        return (np.asarray(bits, np.int64) & 0xFFFF).astype(np.uint16).view(np.float16).astype(np.float64)
    return float(np.uint16(bits & 0xFFFF).view(np.float16))


class Fields:
    def __init__(self, task, gen):
        self.t, self.gen = task, gen

    def __call__(self, name):
        return field(self.t, name, self.gen)

    def raw(self, name):
        """The field's bits as they stand."""
        reg, lsb, width, _ = generation_fields(self.gen)[name]
        return (self.t["registers"].get(reg, 0) >> lsb) & ((1 << width) - 1)


def operand(fields, name, integer):
    raw = fields.raw(name)
    return float(signed(raw, 32)) if integer else as_float32(raw)


def bounded(v, lower, upper):
    return np.minimum(np.maximum(v, lower), upper)


def open_bound(fields, name, integer, side):
    raw = fields.raw(name)
    if raw == (0x80000000 if side < 0 else 0x7FFFFFFF):
        return -np.inf if side < 0 else np.inf
    return operand(fields, name, integer)


def negative_unit(v, factor):
    return np.where(v < 0, v * factor, v)


def stage_product(v, m, shift, shift_copy, slope_mode, integer, integer_slope):
    """One multiplier unit. As a multiplier (slope mode off) it multiplies
    every value, by an integer on integer data (a float16 on float data);
    in slope mode only what lies below 0 is multiplied (the negative unit),
    by an integer on 8-bit data, else a float16, and what lies from 0 up
    passes. What leaves the unit below 0 is shifted right by the stage's
    shift copy (0x4010), what leaves it from 0 up by the multiplier's own
    shift: the two readings 1 and 2 of the module's head."""
    if slope_mode:
        factor = signed(m, 16) if integer_slope else as_half(m)
        product = np.where(v < 0, v * factor, v)
    else:
        product = v * (signed(m, 16) if integer else as_half(m))
    return np.where(product < 0, product / 2.0 ** shift_copy, product / 2.0 ** shift)


def lite_v2_stages(f, v, integer, integer_slope, streamed_adder=None, streamed_slopes=None, table=None):
    if f("Reg4040Bits0_1") == 0:
        if f("Reg4040Bits2_2") == 2 and f("Reg4040Bits1_1_lite") == 0:
            if f("Reg4040Bits8_1") == 0:
                v = v + operand(f, "Reg4044Bits0_32_lite", integer)
            elif streamed_adder is None:
                raise NotModelled("a streamed adder in stage 1")
            else:
                v = v + streamed_adder
        if f("Reg4040Bits4_1_lite") == 0:
            if f("Reg4048Bits0_1_lite") != 0 and streamed_slopes is None:
                raise NotModelled("a streamed multiplier in stage 1")
            m = f("Reg4048Bits16_16_lite") if f("Reg4048Bits0_1_lite") == 0 else streamed_slopes
            v = stage_product(v, m, f("Reg4048Bits8_6_lite"), f("Reg4010Bits4_6"), f("Reg4040Bits5_1_lite") == 1,
                              integer, integer_slope)
        if f("Reg4040Bits6_1_lite") == 0:
            # The ReLU unit; its upper bound acts only while it is on.
            v = np.maximum(v, 0)
            if f("Reg4040Bits7_1_lite") == 1:
                v = np.minimum(v, operand(f, "Reg404CBits0_32_lite", integer))
    if f("Reg4060Bits0_1") == 0:
        # Stage 2 multiplies, then adds.
        if f("Reg4060Bits4_1") == 0:
            if f("Reg4068Bits0_1") != 0 and streamed_slopes is None:
                raise NotModelled("a streamed multiplier in stage 2")
            m = f("Reg4068Bits16_16") if f("Reg4068Bits0_1") == 0 else streamed_slopes
            v = stage_product(v, m, f("Reg4068Bits8_6"), f("Reg4010Bits10_6"), f("Reg4060Bits5_1") == 1,
                              integer, integer_slope)
        if f("Reg4060Bits1_1") == 0:
            # Its arithmetic unit: an adder (2) or a maximum (0).
            if f("Reg4060Bits2_2") not in (0, 2):
                raise NotModelled("stage 2's arithmetic unit of code {}".format(f("Reg4060Bits2_2")))
            c = operand(f, "Reg4064Bits0_32", integer)
            v = v + c if f("Reg4060Bits2_2") == 2 else np.maximum(v, c)
        if f("Reg4060Bits6_1") == 0:
            # The ReLU unit; its upper bound acts only while it is on.
            v = np.maximum(v, 0)
            if f("Reg4060Bits7_1") == 1:
                v = np.minimum(v, operand(f, "Reg406CBits0_32", integer))
    if f("Reg4070Bits0_1") == 0:
        v = table_unit(f, table, v)
        if f("Reg4070Bits3_2") == 2 and f("Reg4070Bits1_1") == 0 and f("Reg4070Bits2_1") == 0:
            v = v + operand(f, "Reg4090Bits0_32", integer)
        elif f("Reg4070Bits1_1") == 0:
            if f("Reg4070Bits6_1") != 0:
                raise NotModelled("a streamed multiplier in stage 3")
            if f("Reg4070Bits5_1") != 1:
                raise NotModelled("a multiplier in stage 3")
            # Stage 3's slope: the float16 of its scalar operand, as sub-stage 3's (reading 4).
            v = stage_product(v, f.raw("Reg4090Bits0_32") & 0xFFFF, f("Reg4078Bits22_10"), f("Reg4010Bits16_10"),
                              True, integer, False)
        if f("Reg4070Bits9_1") == 0:
            # The ReLU unit; its upper bound acts only while it is on.
            v = np.maximum(v, 0)
            if f("Reg4070Bits10_1") == 1:
                v = np.minimum(v, operand(f, "Reg407CBits0_32", integer))
    return v


def table_unit(f, table, v):
    """Stage 3's first unit, on where 0x4070 bit 7 reads 0: the look-up
    table (`float_table`) on the values as indices."""
    if f("Reg4070Bits7_1") == 1:
        return v
    if table is None:
        raise NotModelled("the table unit without its entries")
    return float_table(f, table, v)


def third_sub_stage(f, gen, v, integer, stream=None, table=None):
    """T3's and T4's sub-stage 3: its unit (0x4070 bits 2-3: 1 a
    multiplier, 0 the ALU, on where bit 24 reads 0 and bit 15 reads 1; bit
    5 the slope mode) combines the values with the operand stream (0x5038),
    which its offset and multiplier over 2^shift scale unless bit 8 reads
    1; in slope mode what lies below 0 is multiplied by the scalar slope
    (0x4090, a float16) or the streamed one; then its bounds."""
    v = table_unit(f, table, v)
    kind = f("Reg4070Bits2_1")
    slope_field = "Reg4090Bits0_32" if gen == "t3" else "Reg4090Bits0_32_t4"
    if f("Reg4070Bits5_1") == 1:
        m = f.raw(slope_field) & 0xFFFF if stream is None else stream
        v = stage_product(v, m, f("Reg4078Bits22_10"), f("Reg4010Bits16_10"), True, integer, False)
    elif kind == 1 or (kind == 0 and f("Reg4070Bits24_1") == 0 and f("Reg4070Bits15_1") == 1):
        if stream is None:
            raise NotModelled("sub-stage 3's unit without its operand stream")
        w = np.asarray(stream, np.float64)
        if f("Reg4070Bits8_1") == 0:
            w = (w + operand(f, "Reg4074Bits0_32", integer)) * signed(f("Reg4078Bits0_16"), 16) \
                / 2.0 ** f("Reg4078Bits16_6")
        v = v * w if kind == 1 else ALU[f("Reg4070Bits3_2")](v, w)
    elif kind != 0:
        raise NotModelled("operation kind %d of sub-stage 3" % kind)
    return bounded(v, open_bound(f, "Reg407CBits0_32_t3", integer, -1), open_bound(f, "Reg402CBits0_32", integer, 1))


def t3_t4_stages(f, v, integer, integer_slope, streamed_adder=None, streamed_slopes=None, gen="t3", stream=None,
                 table=None):
    if f("Reg4040Bits0_1") == 0:
        if f("Reg4040Bits6_1") == 0:
            if f("Reg4040Bits19_3") != 2 or (f("Reg4040Bits7_1") != 0 and streamed_adder is None):
                raise NotModelled("an arithmetic unit of sub-stage 1 other than a constant adder")
            v = v + (operand(f, "Reg4018Bits0_32", integer) if f("Reg4040Bits7_1") == 0 else streamed_adder)
        if f("Reg4050Bits1_1_t3") == 0:
            if f("Reg4050Bits0_1_t3") != 0 and streamed_slopes is None:
                raise NotModelled("a streamed multiplier in sub-stage 1")
            m = f("Reg4048Bits16_16") if f("Reg4050Bits0_1_t3") == 0 else streamed_slopes
            v = stage_product(v, m, f("Reg4040Bits9_6"), f("Reg4054Bits24_6"), f("Reg4048Bits2_1") == 1, integer,
                              integer_slope)
        v = bounded(v, open_bound(f, "Reg404CBits0_32", integer, -1), open_bound(f, "Reg401CBits0_32", integer, 1))
    if f("Reg4060Bits0_1") == 0:
        if f("Reg4060Bits4_1") == 0:
            if f("Reg4068Bits0_1") != 0 and streamed_slopes is None:
                raise NotModelled("a streamed multiplier in sub-stage 2")
            m = f("Reg4068Bits16_16") if f("Reg4068Bits0_1") == 0 else streamed_slopes
            v = stage_product(v, m, f("Reg4068Bits8_6"), f("Reg4010Bits10_6"), f("Reg4060Bits5_1") == 1, integer,
                              integer_slope)
        if f("Reg4060Bits1_1") == 0:
            # Its arithmetic unit: an adder (2) or a maximum (0).
            if f("Reg4060Bits2_2") not in (0, 2):
                raise NotModelled("stage 2's arithmetic unit of code {}".format(f("Reg4060Bits2_2")))
            c = operand(f, "Reg4064Bits0_32", integer)
            v = v + c if f("Reg4060Bits2_2") == 2 else np.maximum(v, c)
        v = bounded(v, open_bound(f, "Reg406CBits0_32_t3", integer, -1), open_bound(f, "Reg4028Bits0_32", integer, 1))
    if f("Reg4070Bits0_1") == 0:
        v = third_sub_stage(f, gen, v, integer, stream, table)
    return v


# 0x4010 bits 29-31, the precision code of the stage's data.
PRECISION_CODES = {I8: 0, I16: 1, F16: 2}


def programmed_function(task, gen, codes, elem, streamed_adder=None, streamed_slopes=None, stream=None):
    """What the task's registers compute from the input codes (or float16
    values): output codes (or float16 values). A stage-1 adder that reads a
    stream adds streamed_adder; a multiplier that reads one takes
    streamed_slopes (the 16-bit words of the stream, broadcast over the
    codes); sub-stage 3's unit on T3 and T4 reads stream (the values or
    codes of the operand at 0x5038)."""
    f = Fields(task, gen)
    integer = elem in (I8, I16)
    precision = f("Reg4010Bits29_3")
    integer_slope = precision == PRECISION_CODES[I8]
    v = np.asarray(codes, np.float64)
    if gen in ("lite", "v2"):
        v = lite_v2_stages(f, v, integer, integer_slope, streamed_adder, streamed_slopes)
    else:
        v = t3_t4_stages(f, v, integer, integer_slope, streamed_adder, streamed_slopes, gen, stream)
    if not integer:
        return v.astype(np.float16)
    m, s = signed(f("Reg4084Bits0_16"), 16), f("Reg4088Bits0_12")
    z = signed(f.raw("Reg4080Bits0_32"), 32)
    info = np.iinfo(np.int8 if elem == I8 else np.int16)
    return np.clip(np.rint(m * v / 2.0 ** s) + z, info.min, info.max)


def onnx_runtime(node, inits, x, nodes=None):
    """ONNX Runtime's operator (float32, optimisations off) on the values x
    (or that of the nodes from x to y)."""
    g = oh.make_graph(nodes or [node], "g", [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, list(x.shape))],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)], list(inits))
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort_session(m.SerializeToString(), options)
    return session.run(None, {"x": x.astype(np.float32)})[0]


def constant(name, value):
    return numpy_helper.from_array(np.asarray(value, np.float32), name)


# The activations any emitter places on a task of its own; the slopes here
# are layer constants (a streamed per-channel slope reads a tensor).
KINDS = {
    "Relu": ("Relu", {}, []),
    "LeakyRelu 0.1": ("LeakyRelu", {"alpha": 0.1}, []),
    "LeakyRelu 1.5": ("LeakyRelu", {"alpha": 1.5}, []),
    "PRelu of one slope": ("PRelu", {}, [constant("s", [0.25])]),
    "Clip 0 to 6": ("Clip", {}, [constant("lo", 0.0), constant("hi", 6.0)]),
    "Clip -1.5 to 2": ("Clip", {}, [constant("lo", -1.5), constant("hi", 2.0)]),
    "Clip to 2, no lower bound": ("Clip", {}, [None, constant("hi", 2.0)]),
    "Clip from -1.5, no upper bound": ("Clip", {}, [constant("lo", -1.5)]),
    "Clip -1.5 to 0, an upper bound of 0": ("Clip", {}, [constant("lo", -1.5), constant("hi", 0.0)]),
    "Clip without bounds": ("Clip", {}, []),
    "ThresholdedRelu 1": ("ThresholdedRelu", {"alpha": 1.0}, []),
}
# (x, y) quantisation of each integer case.
GRIDS = {
    "int8": (I8, ((0.05, 3), (0.03, -2))),
    "int8 one grid": (I8, ((0.05, 0), (0.05, 0))),
    "int16": (I16, QUANT[I16]),
    "int16 one grid": (I16, ((0.0004, 0), (0.0004, 0))),
    "float16": (F16, None),
}


def grid(elem, quant):
    """Every input code (float16: values across and around the bounds), and
    the values they stand for."""
    if elem == F16:
        v = np.concatenate([np.linspace(-8, 8, 1601), [-1.5, -1.25, 0.5, 0.999, 1.0, 1.001, 2.0, 6.0, 6.5]])
        v = v.astype(np.float16)
        return v, v.astype(np.float32)
    info = np.iinfo(np.int8 if elem == I8 else np.int16)
    q = np.arange(info.min, info.max + 1)
    (sx, zx), _ = quant
    return q, ((q - zx) * sx).astype(np.float32)


def onnx_codes(want, elem, quant):
    if elem == F16:
        return want.astype(np.float16)
    info = np.iinfo(np.int8 if elem == I8 else np.int16)
    _, (sy, zy) = quant
    return np.clip(np.rint(want / sy) + zy, info.min, info.max)


def mismatch(got, want, elem):
    """The largest difference, in output codes (float16: relative)."""
    if elem == F16:
        g, w = got.astype(np.float64), want.astype(np.float64)
        d = np.abs(g - w) / np.maximum(1.0, np.abs(w))
    else:
        d = np.abs(got - want)
    return float(np.max(np.where(np.isnan(d), np.inf, d)))


def standalone_case(gen, kind, grid_name):
    """(placed, largest mismatch or None) of one activation on a task of
    its own."""
    op_type, attrs, inputs = KINDS[kind]
    elem, quant = GRIDS[grid_name]
    inits = [i for i in inputs if i is not None]
    node = oh.make_node(op_type, ["x"] + [i.name if i is not None else "" for i in inputs], ["y"], **attrs)
    r = emitted([node], elem, inits, quant, gen)
    if not placed(r, op_type):
        return False, None
    (op,) = [o for o in r["operators"] if o["type"] == op_type]
    codes, values = grid(elem, quant)
    want = onnx_codes(onnx_runtime(node, inits, values), elem, quant)
    worst = 0.0
    for task in op["tasks"]:
        worst = max(worst, mismatch(programmed_function(task, gen, codes, elem), want, elem))
    return True, worst


TOLERANCE = {I8: 1, I16: 1, F16: 2e-3}


@pytest.mark.parametrize("grid_name", sorted(GRIDS))
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_placed_activation_computes_its_operator(gen, grid_name):
    """Each activation on a task of its own, on every generation and dtype:
    what its stage registers programme, applied to every input code (float16:
    a grid of values), is ONNX Runtime's operator within an output step
    (float16: its rounding); a form whose registers compute another function
    stays on the CPU."""
    elem = GRIDS[grid_name][0]
    wrong, placed_kinds = {}, []
    for kind in KINDS:
        on_npu, worst = standalone_case(gen, kind, grid_name)
        if on_npu:
            placed_kinds.append(kind)
            if worst > TOLERANCE[elem]:
                wrong[kind] = worst
    assert not wrong, wrong
    # The check is not empty: ReLU and a slope run on the NPU everywhere
    # (int16 on Lite and V2 only on one grid through 0).
    if not (gen in ("lite", "v2") and grid_name == "int16"):
        assert {"Relu", "LeakyRelu 0.1"} <= set(placed_kinds), placed_kinds


def fused_case(gen, kind):
    """(placed, largest mismatch or None) of one float16 activation behind
    a 1 x 1 convolution of identity weights, fused as a build fuses them:
    the convolution's task, applied to the grid, computes the activation."""
    op_type, attrs, inputs = KINDS[kind]
    inits = [i for i in inputs if i is not None]
    names = [i.name if i is not None else "" for i in inputs]
    weights = numpy_helper.from_array(np.eye(16, dtype=np.float32).reshape(16, 16, 1, 1), "w")
    nodes = [oh.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]),
             oh.make_node(op_type, ["c"] + names, ["y"], **attrs)]
    m = model(nodes, [("x", F16, SHAPE)], [("y", F16, SHAPE)], [weights] + inits, values=[("c", F16, SHAPE)])
    r = isup._LIB._emit.emit_model(m, options={"target": TARGETS[gen], "fuse": True})
    assert r["status"] == 0, r["error"]
    ops = [o for o in r["operators"] if o["type"] == "Conv" + op_type and o["recorded"] and o["tasks"]]
    if not ops:
        return False, None
    codes, values = grid(F16, None)
    want = onnx_runtime(oh.make_node(op_type, ["x"] + names, ["y"], **attrs), inits, values).astype(np.float16)
    return True, max(mismatch(programmed_function(t, gen, codes, F16), want, F16) for t in ops[0]["tasks"])


@pytest.mark.parametrize("gen", ["lite", "t4"])  # V2's and T3's convolutions need their build's plans
def test_a_fused_float16_activation_computes_its_operator(gen):
    wrong, placed_kinds = {}, []
    for kind in KINDS:
        on_npu, worst = fused_case(gen, kind)
        if on_npu:
            placed_kinds.append(kind)
            if worst > TOLERANCE[F16]:
                wrong[kind] = worst
    assert not wrong, wrong
    assert {"Relu", "LeakyRelu 0.1", "Clip 0 to 6"} <= set(placed_kinds), placed_kinds


# ------------------------------------------------- behind an integer convolution
# The sums' right shift before the stages (a bias on a multiple of the sums'
# step), by generation.
SUMS_SHIFT = {"lite": "Reg302CBits0_5", "t3": "Reg301CBits5_5", "t4": "Reg301CBits5_5"}
# (x, weights) element kinds of the convolution.
CONV_FORMS = {"int8": (I8, I8), "int16, int8 weights": (I16, I8), "int16": (I16, I16)}


def fused_integer_case(gen, kind, form, weights="identity"):
    """(fused, conv on the NPU, largest mismatch in output codes or None) of
    one activation behind a 1 x 1 convolution on integer data, fused as a
    build fuses them: the task's stages, applied to the sums (x - zero
    point) w of every input code, against ONNX Runtime's Conv and
    activation on the dequantised codes. The weights w are a multiple of
    the identity, or (weights "random") codes across the weight range in
    every place, whose scale puts the outputs across the output range."""
    op_type, attrs, inputs = KINDS[kind]
    elem, wkind = CONV_FORMS[form]
    inits = [i for i in inputs if i is not None]
    names = [i.name if i is not None else "" for i in inputs]
    info = np.iinfo(np.int8 if elem == I8 else np.int16)
    side = int(np.ceil(np.sqrt((info.max - info.min + 1) / 16)))
    if weights == "random":
        side = max(side, 16)  # int8: each code 16 times, beside other codes in the other channels
    shape = [1, 16, side, side]
    x = np.resize(np.arange(info.min, info.max + 1), 16 * side * side).reshape(shape)
    if weights == "random":
        x = np.random.default_rng(5).permutation(x.ravel()).reshape(shape)
    gain = 64 if wkind == I8 else 64 * 256
    w = (np.eye(16) * gain).reshape(16, 16, 1, 1).astype(np.int8 if wkind == I8 else np.int16)
    (sx, zx), (sy, zy) = QUANT[elem]
    sw = 0.01 * 64 / gain
    if weights == "random":
        winfo = np.iinfo(np.int8 if wkind == I8 else np.int16)
        w = np.random.default_rng(7).integers(winfo.min + 1, winfo.max + 1, (16, 16, 1, 1)).astype(winfo.dtype)
    sums = np.einsum("oc,nchw->nohw", w[:, :, 0, 0].astype(np.int64), x.astype(np.int64) - zx)
    if weights == "random":
        # A sixth of c's range one standard deviation away: c's values
        # within its range, as calibrated (a float16 slope, 0.0999756 for
        # 0.1, holds an int16 code to a step only there).
        sw = float(sy * (info.max - info.min) / 6 / (sx * sums.std()))
    nodes = [oh.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]),
             oh.make_node(op_type, ["c"] + names, ["y"], **attrs)]
    m = model(nodes, [("x", elem, shape)], [("y", elem, shape)], [numpy_helper.from_array(w, "w")] + inits,
              values=[("c", elem, shape)])
    tensors = {"x": {"kind": elem, "scale": [sx], "zero_point": [zx]},
               "w": {"kind": wkind, "scale": [sw], "zero_point": [0], "qmethod": "layer"},
               "c": {"kind": elem, "scale": [sy], "zero_point": [zy]},
               "y": {"kind": elem, "scale": [sy], "zero_point": [zy]}}
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen], "fuse": True})
    assert r["status"] == 0, r["error"]
    tasks = {o["type"]: o["tasks"] for o in r["operators"] if o["recorded"]}
    if not tasks.get("Conv" + op_type):
        return False, bool(tasks.get("Conv")), None
    weights = numpy_helper.from_array(w.astype(np.float32) * np.float32(sw), "w")
    want_float = onnx_runtime(None, [weights] + inits, (x - zx) * sx, nodes=nodes)
    want = np.clip(np.rint(want_float / sy) + zy, info.min, info.max)
    worst = 0.0
    for task in tasks["Conv" + op_type]:
        v = np.rint(sums / 2.0 ** field(task, SUMS_SHIFT[gen], gen))
        worst = max(worst, mismatch(programmed_function(task, gen, v, elem), want, elem))
    return True, True, worst


@pytest.mark.parametrize("weights", ["identity", "random"])
@pytest.mark.parametrize("form", sorted(CONV_FORMS))
@pytest.mark.parametrize("gen", sorted(SUMS_SHIFT))  # V2's convolutions need their build's plans
def test_an_activation_fused_into_an_integer_convolution_computes_its_operator(gen, form, weights):
    """Each activation behind an int8 or int16 convolution: what the fused
    task's stages programme on the convolution's sums is ONNX Runtime's
    Conv and activation within an output step; an activation whose fused
    form computes another function stays apart and its convolution stays
    on the NPU."""
    wrong, fused = {}, []
    for kind in KINDS:
        on_npu, conv_on_npu, worst = fused_integer_case(gen, kind, form, weights)
        assert on_npu or conv_on_npu, kind
        if on_npu:
            fused.append(kind)
            if worst > TOLERANCE[I8]:
                wrong[kind] = worst
    assert not wrong, wrong
    assert set(fused) == fused_integer_kinds(gen, form), fused


def fused_integer_kinds(gen, form):
    """The activations that fuse into an integer convolution: the slopes
    everywhere; on int8 data also the Clips with a floor, those of a floor
    other than 0 only where the stages' adders take it in the sums' units
    (Lite and V2: stages 2 and 3; T3's and T4's sub-stages take it as a
    whole number); int16 Clips write their bounds as floats and stay apart."""
    kinds = {"Relu", "LeakyRelu 0.1", "LeakyRelu 1.5", "PRelu of one slope"}
    if CONV_FORMS[form][0] == I8:
        kinds.add("Clip 0 to 6")
        if gen in ("lite", "v2"):
            kinds |= {"Clip -1.5 to 2", "Clip from -1.5, no upper bound", "Clip -1.5 to 0, an upper bound of 0"}
    return kinds


# ------------------------------------------------------ fused by a whole build
# V2's and T3's convolutions reach the NPU only with the plans of a build: a
# model of a 1 x 1 convolution and the activation is built as users build it
# (int8: configured, loaded, calibrated; float16: compiled as it stands), and
# the fused operator's tasks are read from the compiled model.
BUILD_PLATFORMS = {"v2": ("zq1530", "CORVU v2"), "t3": ("zv0710", "CORVU T3")}
# The sums' right shift before the stages of a convolution, by generation.
CONV_SUMS_SHIFT = {"v2": "Reg301CBits0_5", "t3": "Reg301CBits5_5"}


# The bias of a far_bias case: both signs, from 1 to 1000.
FAR_BIAS = (np.geomspace(1.0, 1000.0, 16) * np.where(np.arange(16) % 2, -1.0, 1.0)).astype(np.float32)


def conv_activation_model(kind, method="layer", far_bias=False):
    """The convolution of a built case: of 0.5 times the identity for a
    per-layer build, of random weights whose channels span scales 50 apart
    for a per-channel one (so that the channels' stage multipliers differ).
    far_bias: the weights 1e-9 of those, with a bias of both signs up to
    1000 (its sums truncated far beyond the channel multipliers' 14
    fractional bits)."""
    op_type, attrs, inputs = KINDS[kind]
    inits = [i for i in inputs if i is not None]
    names = [i.name if i is not None else "" for i in inputs]
    weights = (np.eye(16, dtype=np.float32) * 0.5).reshape(16, 16, 1, 1)
    if method == "channel":
        rng = np.random.default_rng(4)
        spread = np.geomspace(0.02, 1.0, 16)[rng.permutation(16)]
        weights = (rng.standard_normal((16, 16, 1, 1)) * spread[:, None, None, None]).astype(np.float32)
    conv_inputs = ["x", "w"]
    if far_bias:
        weights = weights * np.float32(1e-9)
        inits = inits + [numpy_helper.from_array(FAR_BIAS, "b")]
        conv_inputs.append("b")
    w = numpy_helper.from_array(weights, "w")
    nodes = [oh.make_node("Conv", conv_inputs, ["c"], kernel_shape=[1, 1]),
             oh.make_node(op_type, ["c"] + names, ["y"], **attrs)]
    g = oh.make_graph(nodes, "g", [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 16, 8, 8])],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 16, 8, 8])], [w] + inits)
    return onnx.shape_inference.infer_shapes(oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)]))


def built_fused_tasks(tmp_path, gen, kind, precision, method="layer", far_bias=False):
    """The fused operator's tasks (registers and patches) of the model built
    for the generation's platform, and the compiled model's tensors; no
    tasks where the activation stays apart."""
    from int8_support import Int8Build, write_dataset
    from test_channel_bias_records import Compiled

    m = conv_activation_model(kind, method, far_bias)
    platform, target = BUILD_PLATFORMS[gen]
    if precision == F16:
        config, norm, out = isup._LIB.Config(), isup._LIB.Normalize(), isup._LIB.Model()
        config.target, config.request_type = target, "float16"
        norm.channel_means, norm.channel_stds, norm.channel_orders = [[0] * 16], [[1] * 16], [list(range(16))]
        out.onnx_model = m.SerializeToString()
        assert isup._LIB.build(config, norm, out) == 0, isup._LIB.last_errors()
        data = bytes(out.qelv_model)
    else:
        path = str(tmp_path / "m.onnx")
        onnx.save(m, path)
        rng = np.random.default_rng(0)
        dataset = write_dataset(tmp_path, [rng.standard_normal([1, 16, 8, 8]).astype(np.float32) * 2
                                           for _ in range(4)])
        data = Int8Build(path, dataset, [[0.0] * 16], [[1.0] * 16], method=method, platform=platform).qelv
    compiled = Compiled(data, "Conv" + KINDS[kind][0])
    return [{"registers": r, "patches": p} for r, p in compiled.tasks], compiled.tensors


def built_fused_case(tmp_path, gen, kind, precision):
    """(fused, largest mismatch or None): the fused tasks' stages applied to
    a grid of the values that enter them (int8: the convolution's sums on
    the step of sx sw, shifted as the task shifts them; the bias-free
    convolution streams zeros into stage 1's adder), against ONNX Runtime's
    activation of the values they stand for."""
    op_type, attrs, inputs = KINDS[kind]
    inits = [i for i in inputs if i is not None]
    node = oh.make_node(op_type, ["x"] + [i.name if i is not None else "" for i in inputs], ["y"], **attrs)
    tasks, tensors = built_fused_tasks(tmp_path, gen, kind, precision)
    if not tasks:
        return False, None
    worst = 0.0
    for task in tasks:
        if precision == F16:
            codes, values = grid(F16, None)
            want = onnx_codes(onnx_runtime(node, inits, values), F16, None)
        else:
            bias = tensors[address(task, 0x5020)[0]][2] if address(task, 0x5020) else b""
            assert not np.frombuffer(bias, np.uint8).any()
            (sx,), (sw,), (sy,), (zy,) = (tensors[n][i] for n, i in (("x", 0), ("w", 0), ("y", 0), ("y", 1)))
            step = float(np.float32(sx) * np.float32(sw)) * 2.0 ** field(task, CONV_SUMS_SHIFT[gen], gen)
            codes = np.unique(np.rint(np.linspace(-8, 8, 4001) / step))
            want = onnx_codes(onnx_runtime(node, inits, (codes * step).astype(np.float32)), I8, (None, (sy, zy)))
        got = programmed_function(task, gen, codes, precision, streamed_adder=0)
        worst = max(worst, mismatch(got, want, precision))
    return True, worst


# The per-channel records of stage 1's stream (0x501C bits 1-3 = 7), one an
# output channel from 0x5020: the int32 bias, the weight zero-point term and
# the 16-bit multiplier.
CHANNEL_RECORD = np.dtype([("b", "<i4"), ("z", "<i2"), ("m", "<i2")])


def built_channel_case(tmp_path, gen, kind, far_bias=False):
    """As `built_fused_case`, of an int8 build quantised per channel: the
    channels' records streamed into stage 1 (the bias into its adder, the
    multiplier into its multiplier), each channel on a grid of sums on its
    own step sx sw[c], shifted as the task shifts them (far_bias: ONNX
    Runtime's activation of the sums and the float bias)."""
    op_type, attrs, inputs = KINDS[kind]
    inits = [i for i in inputs if i is not None]
    node = oh.make_node(op_type, ["x"] + [i.name if i is not None else "" for i in inputs], ["y"], **attrs)
    tasks, tensors = built_fused_tasks(tmp_path, gen, kind, I8, "channel", far_bias)
    if not tasks:
        return False, None
    worst = 0.0
    for task in tasks:
        regs = task["registers"]
        assert (regs[0x501C] >> 1) & 0x7 == 7 and (regs[0x5014] & 0x1FFF) + 1 >= 16, hex(regs[0x501C])
        name, offset = address(task, 0x5020)
        records = np.frombuffer(tensors[name][2][offset:offset + 16 * CHANNEL_RECORD.itemsize], CHANNEL_RECORD)
        # (The zero-point term makes the sums (x - zx)(w - zw) before the
        # stages; the grid stands for those sums.)
        (sx,), sw, (sy,), (zy,) = tensors["x"][0], tensors["w"][0], tensors["y"][0], tensors["y"][1]
        assert len(sw) == 16 and sw.max() / sw.min() > 10, sw
        step = (np.float32(sx) * sw.astype(np.float32)).astype(np.float64)[:, None] \
            * 2.0 ** field(task, CONV_SUMS_SHIFT[gen], gen)
        codes = np.rint(np.linspace(-8, 8, 2001)[None, :] / step)
        values = codes * step + (FAR_BIAS[:, None] if far_bias else 0.0)
        want = onnx_codes(onnx_runtime(node, inits, values.astype(np.float32)), I8, (None, (sy, zy)))
        got = programmed_function(task, gen, codes, I8, streamed_adder=records["b"][:, None].astype(np.float64),
                                  streamed_slopes=records["m"].astype(np.int64)[:, None])
        worst = max(worst, mismatch(got, want, I8))
    return True, worst


@pytest.mark.parametrize("gen", sorted(BUILD_PLATFORMS))
def test_an_activation_fused_into_a_per_channel_convolution_computes_its_operator(tmp_path, monkeypatch, gen):
    """Each activation behind an int8 convolution of real weights quantised
    per channel, fused by a V2 or T3 build: the fused task's stages, with
    each channel's streamed bias and multiplier, compute ONNX Runtime's
    activation of every channel's sums within an output step."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    wrong, fused = {}, []
    for kind in KINDS:
        on_npu, worst = built_channel_case(tmp_path, gen, kind)
        if on_npu:
            fused.append(kind)
            if worst > TOLERANCE[I8]:
                wrong[kind] = worst
    assert not wrong, wrong
    assert {"Relu", "LeakyRelu 0.1", "LeakyRelu 1.5", "Clip 0 to 6"} <= set(fused), fused


# (The upper bound 6 of a V2 stage in the accumulator domain of a far
# bias's convolution, 6 over 1e-12, is beyond 32 bits: the output's largest
# code lies at 6, so there is no bound to hold.)
@pytest.mark.parametrize("gen, kind", [
    ("t3", "Relu"), ("t3", "LeakyRelu 0.1"), ("t3", "Clip 0 to 6"),
    ("v2", "Relu"), ("v2", "LeakyRelu 0.1"), ("v2", "Clip 0 to 6"),
])
def test_an_activation_fused_into_a_per_channel_convolution_of_a_far_bias_computes_its_operator(
        tmp_path, monkeypatch, gen, kind):
    """A bias of both signs up to 1000 beside weights 1e-9 of the spread
    case's (down to 1e-12) truncates a per-channel convolution's sums
    beyond its channel multipliers' 14 fractional bits: the multipliers' right shift would be below 0, and the
    output conversion takes the excess powers of two. The fused task's
    stages, with each channel's streamed bias and multiplier, compute ONNX
    Runtime's activation of the sums and the float bias within an output
    step."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    on_npu, worst = built_channel_case(tmp_path, gen, kind, far_bias=True)
    assert on_npu
    assert worst <= TOLERANCE[I8], worst


# Clips with a bound beyond 32 bits of the input's grid: no input code
# reaches it (each lies within 8 bits), so there is no bound to hold; the
# other bound still clips.
FAR_CLIPS = {
    "Clip 0 to 6 of x on a grid of 1e-10": (("Clip", {}, [constant("lo", 0.0), constant("hi", 6.0)]),
                                            ((1e-10, 3), (6.0 / 127, 0))),
    "Clip 0 to 1e12 of x on a grid of 0.05": (("Clip", {}, [constant("lo", 0.0), constant("hi", 1e12)]),
                                              ((0.05, 3), (0.03, -2))),
    "Clip -1.5 to 1e12 of x on a grid of 0.05": (("Clip", {}, [constant("lo", -1.5), constant("hi", 1e12)]),
                                                 ((0.05, 3), (0.03, -2))),
    "Clip -1e12 to 6 of x on a grid of 0.1": (("Clip", {}, [constant("lo", -1e12), constant("hi", 6.0)]),
                                              ((0.1, 0), (0.1, 0))),
    "Clip -1e12 to -2 of x on a grid of 0.1": (("Clip", {}, [constant("lo", -1e12), constant("hi", -2.0)]),
                                               ((0.1, 4), (0.1, -3))),
}


@pytest.mark.parametrize("name", sorted(FAR_CLIPS))
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_clip_whose_bound_no_input_reaches_computes_its_operator(gen, name):
    """An int8 Clip on a task of its own with a bound beyond 32 bits of
    its input's grid: the task computes ONNX Runtime's Clip on
    every code within an output step. Before, the bound went to the stage
    as 0x80000000 (a double beyond int32 converted), the least value."""
    (op_type, attrs, inputs), quant = FAR_CLIPS[name]
    node = oh.make_node(op_type, ["x"] + [i.name for i in inputs], ["y"], **attrs)
    r = emitted([node], I8, inputs, quant, gen)
    assert placed(r, op_type)
    (op,) = [o for o in r["operators"] if o["type"] == op_type]
    codes, values = grid(I8, quant)
    want = onnx_codes(onnx_runtime(node, inputs, values), I8, quant)
    worst = max(mismatch(programmed_function(t, gen, codes, I8), want, I8) for t in op["tasks"])
    assert worst <= TOLERANCE[I8], worst


@pytest.mark.parametrize("sy, on_npu", [(6.0 / 127, True), (6.0 / 64, False)], ids=["output ends at 6",
                                                                                   "output beyond 6"])
def test_a_fused_clip_beyond_32_bits_of_the_sums_is_no_bound_only_where_the_output_ends(sy, on_npu):
    """A Lite int8 convolution of weights on a grid of 1e-12 and a fused
    Clip 0 to 6: the bound is beyond 32 bits of the sums' grid. Where the
    output's largest code lies at 6 the conversion clips alike and the
    bound is left out; where the output holds values above 6 the
    convolution and its Clip stay on the CPU (the bound would have to
    clip them)."""
    shape = [1, 16, 8, 8]
    w = numpy_helper.from_array((np.eye(16, dtype=np.float32) * 0.5).reshape(16, 16, 1, 1), "w")
    nodes = [oh.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]),
             oh.make_node("Clip", ["c", "lo", "hi"], ["y"])]
    tensors = {"x": {"kind": I8, "scale": [0.05], "zero_point": [0], "dims": shape},
               "w": {"kind": I8, "scale": [1e-12], "zero_point": [0]}}
    tensors.update({n: {"kind": I8, "scale": [sy], "zero_point": [0], "dims": shape} for n in ("c", "y")})
    m = model(nodes, [("x", I8, shape)], [("y", I8, shape)], [w, constant("lo", 0.0), constant("hi", 6.0)],
              values=[("c", I8, shape)])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS["lite"], "fuse": True})
    assert r["status"] == 0, r["error"]
    assert placed(r, "ConvClip") == on_npu
    if on_npu:
        (op,) = [o for o in r["operators"] if o["type"] == "ConvClip"]
        assert all(field(t, "Reg4040Bits7_1_lite", "lite") == 0 and field(t, "Reg4060Bits7_1", "lite") == 0
                   for t in op["tasks"])


# A T3 build leaves a float16 convolution to the CPU, with what is fused
# into it.
CONVOLUTION_ON_THE_CPU = {("t3", F16)}


@pytest.mark.parametrize("precision", [I8, F16], ids=["int8", "float16"])
@pytest.mark.parametrize("gen", sorted(BUILD_PLATFORMS))
def test_an_activation_fused_by_a_build_computes_its_operator(tmp_path, monkeypatch, gen, precision):
    """Each activation behind a convolution that a V2 or T3 build fuses
    into it: what the fused tasks' stages programme on the values entering
    them is ONNX Runtime's activation within an output step (float16: its
    rounding)."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    wrong, fused = {}, []
    for kind in KINDS:
        on_npu, worst = built_fused_case(tmp_path, gen, kind, precision)
        if on_npu:
            fused.append(kind)
            if worst > TOLERANCE[precision]:
                wrong[kind] = worst
    assert not wrong, wrong
    if (gen, precision) in CONVOLUTION_ON_THE_CPU:
        assert not fused, fused
    else:
        assert {"Relu", "LeakyRelu 0.1", "LeakyRelu 1.5", "Clip 0 to 6"} <= set(fused), fused


# ------------------------------------------------------ float16 look-up tables
def table_upload(result):
    """The 1025 entries of the one table a result uploads (16-bit words
    written to the data port 0x4104 after each selection of a half, 0x4100
    bit 17, bit 16 the upper half; the halves share the middle entry)."""
    (upload,) = [t["data"] for t in result["tensors"].values() if t["category"] == 6]
    e = np.frombuffer(upload, dtype=[("target", "<u2"), ("reg", "<u2"), ("value", "<u4")])
    halves = {}
    for i in np.flatnonzero((e["reg"] == 0x4100) & (e["value"] >> 17 & 1 == 1)):
        rest = e[i + 1:]
        halves[int(e["value"][i] >> 16 & 1)] = rest["value"][rest["reg"] == 0x4104][:513].astype(np.uint16) \
            .view(np.int16).astype(np.float64)
    return np.concatenate([halves[0], halves[1][1:]])


def float_table(f, table, h):
    """The table unit on real indices h: below the lower half's end index
    its entries from its start index at 2^-d1 entries per index unit, above
    it the upper half's from its start at 2^-d2, linear between two entries;
    beyond the two ends the end entry plus the slope (mantissa / 2^shift
    per index unit)."""
    start, lower_end = signed(f.raw("Reg4110Bits0_32"), 32), signed(f.raw("Reg4114Bits0_32"), 32)
    upper_start, end = signed(f.raw("Reg4118Bits0_32"), 32), signed(f.raw("Reg411CBits0_32"), 32)
    pos = np.where(h <= lower_end, (h - start) * 2.0 ** -f("Reg410CBits8_8"),
                   (h - upper_start) * 2.0 ** -f("Reg410CBits16_8") + 512)
    p = np.clip(np.floor(pos), 0, 1023).astype(np.int64)
    inside = table[p] + (np.clip(pos, 0, 1024) - p) * (table[p + 1] - table[p])
    below = table[0] + (h - start) * signed(f("Reg4120Bits0_16"), 16) / 2.0 ** f("Reg4124Bits0_5")
    above = table[1024] + (h - end) * signed(f("Reg4128Bits16_16"), 16) / 2.0 ** f("Reg412CBits5_5")
    return np.where(h < start, below, np.where(h > end, above, inside))


# 0x4010 bits 29-31: the precision code of a float pass's output.
FLOAT_OUTPUTS = {2: np.float16, 5: np.float32}


def table_pass(task, gen, table, v):
    """One pass of a float16 table programme, read field by field: the
    stages on float values (their multipliers float16s, their operands
    float32s; the table in stage 3's first unit), the output converter's
    multiplier over 2^shift, and the output rounded to the pass's output
    precision; on Lite a pooling block switched on (0x6008 bit 0) then
    passes it through its two multipliers (0x6038 and 0x603C bits 0-16:
    scale codes, a float16 bit pattern plus 0x4000)."""
    f = Fields(task, gen)
    v = np.asarray(v, np.float64)
    if gen in ("lite", "v2"):
        v = lite_v2_stages(f, v, False, False, table=table)
    else:
        v = t3_t4_stages(f, v, False, False, gen=gen, table=table)
    v = v * signed(f("Reg4084Bits0_16"), 16) / 2.0 ** f("Reg4088Bits0_12") + as_float32(f.raw("Reg4080Bits0_32"))
    if "Reg4088Bits12_8" in generation_fields(gen):
        v = v / 2.0 ** f("Reg4088Bits12_8")  # reading 6
    v = v.astype(FLOAT_OUTPUTS[f("Reg4010Bits29_3")]).astype(np.float64)
    regs = task["registers"]
    if gen == "lite" and regs.get(0x6008, 0) & 1:
        for reg in (0x6038, 0x603C):
            v = v * as_half((regs.get(reg, 0) & 0x1FFFF) - 0x4000)
    return v


def float16_table(tasks, table, x, gen):
    """What the passes of a float16 table compute, one after the other."""
    v = x
    for task in tasks:
        v = table_pass(task, gen, table, v)
    return v.astype(np.float16)


# The table activations of float16 data, with ONNX's form of each (the
# custom kinds by their definitions) and the opset that has it.
FLOAT16_TABLES = {
    "Sigmoid": ({}, 13), "Tanh": ({}, 13), "Softplus": ({}, 13), "Elu": ({"alpha": 0.7}, 13),
    "HardSigmoid": ({"alpha": 0.3, "beta": 0.4}, 13), "HardSwish": ({}, 14),
    "cxSwish": ({}, 13), "cxMish": ({}, 13), "cxGelu": ({}, 13),
}
DEFINITIONS = {
    "cxSwish": lambda x: x / (1 + np.exp(-x)),
    "cxMish": lambda x: x * np.tanh(np.logaddexp(0, x)),
    "cxGelu": lambda x: 0.5 * x * (1 + np.vectorize(__import__("math").erf)(x / np.sqrt(2))),
}


def float16_function(op_type, attrs, opset, values):
    if op_type in DEFINITIONS:
        return DEFINITIONS[op_type](values.astype(np.float64))
    g = oh.make_graph([oh.make_node(op_type, ["x"], ["y"], **attrs)], "g",
                      [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, list(values.shape))],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)])
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort_session(oh.make_model(g, opset_imports=[oh.make_opsetid("", opset)]).SerializeToString(), options)
    return session.run(None, {"x": values})[0].astype(np.float64)


# A table's entries are the function on a grid of its range in 16-bit steps,
# and beyond its ends its slopes continue it: within 2% of the function's
# scale (a slope, an index offset or a scale taken wrongly is off by far
# more). The tables of Softplus, Swish and Mish span -4 to 4 and hold their
# end value below it (Softplus(-4) = 0.018 for 0.0003 at -8); Tanh's ends
# at 3 hold 0.9952.
TABLE_TOLERANCE = 0.02


FLOAT16_TABLE_GENERATIONS = ("lite", "v2", "t3", "t4")
# T4 leaves all but the saturating tables to the CPU.
FLOAT16_CPU_TABLES = {("t4", k) for k in ("Softplus", "Elu", "HardSwish", "cxSwish", "cxMish", "cxGelu")}


@pytest.mark.parametrize("gen", FLOAT16_TABLE_GENERATIONS)
def test_a_float16_table_computes_its_function(gen):
    """Each float16 table activation, over float16 values across and beyond
    its table's range: the passes read back from their registers, with the
    uploaded entries, give ONNX Runtime's function."""
    codes, values = grid(F16, None)
    worst = {}
    for op_type, (attrs, opset) in FLOAT16_TABLES.items():
        m = model([oh.make_node(op_type, ["x"], ["y"], **attrs)], [("x", F16, SHAPE)], [("y", F16, SHAPE)],
                  opset=opset)
        r = isup._LIB._emit.emit_model(m, options={"target": TARGETS[gen]})
        assert r["status"] == 0, r["error"]
        assert placed(r, op_type) == ((gen, op_type) not in FLOAT16_CPU_TABLES), op_type
        if (gen, op_type) in FLOAT16_CPU_TABLES:
            continue
        (op,) = [o for o in r["operators"] if o["type"] == op_type]
        got = float16_table(op["tasks"], table_upload(r), codes, gen).astype(np.float64)
        want = float16_function(op_type, attrs, opset, values)
        worst[op_type] = float(np.max(np.abs(got - want) / np.maximum(1.0, np.abs(want))))
    assert max(worst.values(), default=0.0) <= TABLE_TOLERANCE, worst


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
def test_a_lite_hardsigmoid_of_a_table_scale_beyond_float16(elem):
    # An alpha of 2 or more gives a table input scale beyond float16, which
    # a float16 input's look-up pass multiplies by: that table stays on the
    # CPU; integer inputs scale their codes otherwise.
    node = oh.make_node("HardSigmoid", ["x"], ["y"], alpha=3.0, beta=0.5)
    assert placed(emitted([node], elem, gen="lite"), "HardSigmoid") == (elem != F16)


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
def test_a_t4_table_of_an_input_scale_beyond_float16(elem):
    # T4's float16 look-up multiplies a float16 input by the table's input
    # scale as a float16: a HardSigmoid of alpha 3 (scale beyond 65504)
    # stays on the CPU there; integer inputs scale their codes otherwise.
    node = oh.make_node("HardSigmoid", ["x"], ["y"], alpha=3.0, beta=0.5)
    assert placed(emitted([node], elem, gen="t4"), "HardSigmoid") == (elem != F16)


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
@pytest.mark.parametrize("gen", ["v2", "t3", "t4"])
def test_a_hardsigmoid_without_a_table_range_is_refused_by_its_layer(gen, elem):
    node = oh.make_node("HardSigmoid", ["x"], ["y"], alpha=-0.2, beta=0.5)
    m = model([node], [("x", elem, SHAPE)], [("y", elem, SHAPE)])
    tensors = {} if elem == F16 else {n: {"kind": elem, "scale": [0.01], "zero_point": [0], "dims": SHAPE}
                                      for n in "xy"}
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen]})
    assert r["status"] != 0
    assert r["error"] == "HardSigmoid layer 'y': alpha -0.2 gives no input range for a look-up table"


# ------------------------------------------------ float16 element-wise kinds
# Stage 3's ALU operation codes (Lite's 0x4070 bits 3-4, V2's, T3's and T4's
# bits 16-19); bit 2 of 0x4070 makes it multiply.
ALU = {2: np.add, 1: np.minimum, 0: np.maximum, 3: np.divide, 4: np.subtract}


def t3_t4_binary_function(task, gen, a, b):
    """As `binary_function`, on T3 and T4: the sub-stages as programmed,
    sub-stage 3's unit combining with the stream (`third_sub_stage`)."""
    streams = {"x": a, "b": b}
    first, second = streams[address(task, 0x5018)[0]], streams[address(task, 0x5038)[0]]
    assert Fields(task, gen)("Reg4070Bits31_1") == 0
    return programmed_function(task, gen, first, F16, stream=second)


# Division on T3 and T4 takes another operation kind (2), which the register
# maps do not describe: not evaluated there. T4 leaves Min and Div to the CPU.
NOT_EVALUATED = {("t3", "Div"), ("t4", "Div")}
ON_THE_CPU = {("t4", "Min"), ("t4", "Div")}


def binary_function(task, gen, a, b):
    """What an element-wise task computes from the float16 tensors it reads
    (0x5018, streamed into stage 3 from 0x5038): stages 1 and 2 as
    programmed; stage 3 combines with the stream, which its offset (a
    float32) and multiplier over 2^shift scale unless bit 8 reads 1."""
    f = Fields(task, gen)
    streams = {"x": a, "b": b}
    first, second = streams[address(task, 0x5018)[0]], streams[address(task, 0x5038)[0]]
    assert f("Reg4070Bits0_1") == 0 and f("Reg4070Bits1_1") == 0 and f("Reg4070Bits6_1") == 1
    assert f("Reg4070Bits31_1") == 0
    # Stages 1 and 2 as the activations' evaluator reads them, stage 3 off.
    before = dict(task, registers={**task["registers"], 0x4070: task["registers"][0x4070] | 1})
    v = lite_v2_stages(Fields(before, gen), np.asarray(first, np.float64), False, False)
    w = np.asarray(second, np.float64)
    if f("Reg4070Bits8_1") == 0:
        w = (w + as_float32(f.raw("Reg4074Bits0_32"))) * signed(f("Reg4078Bits0_16"), 16) \
            / 2.0 ** f("Reg4078Bits16_6")
    v = v * w if f("Reg4070Bits2_1") == 1 else ALU[f("Reg4070Bits3_2")](v, w)
    if f("Reg4070Bits9_1") == 0:
        v = np.maximum(v, 0)
    if f("Reg4070Bits10_1") == 1:
        v = np.minimum(v, as_float32(f.raw("Reg407CBits0_32")))
    return v.astype(np.float16)


BINARY_FUNCTIONS = {"lite": binary_function, "v2": binary_function, "t3": t3_t4_binary_function,
                    "t4": t3_t4_binary_function}
BINARY_KINDS = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Max": np.maximum, "Min": np.minimum,
                "Div": np.divide}


@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_float16_elementwise_task_computes_its_operator(gen):
    """Each float16 element-wise kind of two tensors on every generation:
    what its task's stages programme on the two streams is NumPy's operator
    within float16 rounding."""
    rng = np.random.default_rng(3)
    a = rng.uniform(-4, 4, 4096).astype(np.float16)
    b = np.concatenate([rng.uniform(-4, 4, 4000), [0.5, -0.5, 2.0, -2.0] * 24]).astype(np.float16)
    b[b == 0] = 1
    worst = {}
    for op_type, fn in BINARY_KINDS.items():
        m = model([oh.make_node(op_type, ["x", "b"], ["y"])], [("x", F16, SHAPE), ("b", F16, SHAPE)],
                  [("y", F16, SHAPE)])
        r = isup._LIB._emit.emit_model(m, options={"target": TARGETS[gen]})
        assert r["status"] == 0, r["error"]
        assert placed(r, op_type) == ((gen, op_type) not in ON_THE_CPU), op_type
        if (gen, op_type) in ON_THE_CPU | NOT_EVALUATED:
            continue
        (op,) = [o for o in r["operators"] if o["type"] == op_type]
        want = fn(a.astype(np.float32), b.astype(np.float32)).astype(np.float16)
        for task in op["tasks"]:
            got = BINARY_FUNCTIONS[gen](task, gen, a, b)
            worst[op_type] = max(worst.get(op_type, 0), mismatch(got, want, F16))
    assert max(worst.values()) <= TOLERANCE[F16], worst


# ------------------------------------------------ streamed per-channel slopes
SLOPES = np.linspace(-0.5, 1.5, 16)  # one a channel: a negative slope, 0, 1, above 1
SLOPE_STEP = 2.0 ** -10              # the int8 model's int16 slope codes


@pytest.mark.parametrize("elem", [I8, F16], ids=["int8", "float16"])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_streamed_prelu_slope_computes_its_operator(gen, elem):
    """A PRelu of one slope a channel on a task of its own: the negative
    unit's multiplier reads each channel's slope from the stream at 0x502C
    (int8 data: the int16 codes of the model's slopes; float16: the float16
    slopes), and what the stages programme on every input code of every
    channel (float16: a grid of values) is ONNX Runtime's PRelu within an
    output step (float16: its rounding)."""
    shape = [1, 16, 16, 16]
    if elem == I8:
        codes = np.rint(SLOPES / SLOPE_STEP).astype(np.int16)
        slope = numpy_helper.from_array(codes.reshape(16, 1, 1), "s")
        (sx, zx), (sy, zy) = (0.05, 3), (0.03, -2)
        tensors = {"x": {"kind": I8, "scale": [sx], "zero_point": [zx], "dims": shape},
                   "y": {"kind": I8, "scale": [sy], "zero_point": [zy], "dims": shape},
                   "s": {"kind": I16, "scale": [SLOPE_STEP], "zero_point": [0]}}
        x = np.resize(np.arange(-128, 128), shape)
        values = ((x - zx) * sx).astype(np.float32)
        slope_values = codes.astype(np.float32) * np.float32(SLOPE_STEP)
    else:
        slope = numpy_helper.from_array(SLOPES.astype(np.float16).reshape(16, 1, 1), "s")
        tensors = {}
        x = np.resize(np.linspace(-8, 8, 256), shape).astype(np.float16)
        values = x.astype(np.float32)
        slope_values = SLOPES.astype(np.float16).astype(np.float32)
    m = model([oh.make_node("PRelu", ["x", "s"], ["y"])], [("x", elem, shape)], [("y", elem, shape)], [slope])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen]})
    assert r["status"] == 0, r["error"]
    assert placed(r, "PRelu")
    (op,) = [o for o in r["operators"] if o["type"] == "PRelu"]
    reference = numpy_helper.from_array(slope_values.reshape(16, 1, 1), "s")
    want = onnx_codes(onnx_runtime(oh.make_node("PRelu", ["x", "s"], ["y"]), [reference], values), elem,
                      (None, (sy, zy)) if elem == I8 else None)
    worst = 0.0
    for task in op["tasks"]:
        # The stream of the stage that holds the slope: stage 2's (0x502C)
        # in the int8 slope programme, else stage 1's (0x5020).
        first = field(task, "Reg4048Bits0_1_lite" if gen in ("lite", "v2") else "Reg4050Bits0_1_t3", gen)
        assert (first, field(task, "Reg4068Bits0_1", gen)) == ((0, 1) if elem == I8 else (1, 0))
        name, offset = address(task, 0x502C if elem == I8 else 0x5020)
        data = r["tensors"][name]["data"] if name in r["tensors"] else slope.raw_data
        words = np.frombuffer(data, "<u2")[offset // 2:offset // 2 + 16].astype(np.int64)
        got = programmed_function(task, gen, x, elem, streamed_slopes=words.reshape(1, 16, 1, 1))
        worst = max(worst, mismatch(got, want, elem))
    assert worst <= TOLERANCE[elem], worst


# ------------------------------------------- behind an element-wise operation
# (x, b, y) quantisation of the int8 element-wise cases.
ELEMENTWISE_QUANT = ((0.05, 3), (0.04, -5), (0.03, -1))


@pytest.mark.parametrize("elem", [I8, F16], ids=["int8", "float16"])
@pytest.mark.parametrize("op_type", ["Add", "Mul"])
@pytest.mark.parametrize("gen", ["t3", "t4"])
def test_a_relu_fused_into_an_elementwise_task_computes_its_operator(gen, op_type, elem):
    """A Relu behind an Add or a Mul of two tensors, fused as a build fuses
    them, lands in sub-stage 3 beside the operation: what the task's
    sub-stages programme on the two streams (int8: every code of x beside
    codes of b across their range) is ONNX Runtime's operator and Relu
    within an output step (float16: its rounding)."""
    rng = np.random.default_rng(11)
    if elem == I8:
        a = np.resize(np.arange(-128, 128), 4096)
        b = rng.integers(-128, 128, 4096)
        (sa, za), (sb, zb), (sy, zy) = ELEMENTWISE_QUANT
        tensors = {name: {"kind": I8, "scale": [s], "zero_point": [z], "dims": SHAPE}
                   for name, (s, z) in zip(("x", "b", "c", "y"), ELEMENTWISE_QUANT + ((sy, zy),))}
        values = ((a - za) * sa).astype(np.float32), ((b - zb) * sb).astype(np.float32)
    else:
        a = rng.uniform(-4, 4, 4096).astype(np.float16)
        b = rng.uniform(-4, 4, 4096).astype(np.float16)
        tensors, values = {}, (a.astype(np.float32), b.astype(np.float32))
    nodes = [oh.make_node(op_type, ["x", "b"], ["c"]), oh.make_node("Relu", ["c"], ["y"])]
    m = model(nodes, [("x", elem, SHAPE), ("b", elem, SHAPE)], [("y", elem, SHAPE)], values=[("c", elem, SHAPE)])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen], "fuse": True})
    assert r["status"] == 0, r["error"]
    (op,) = [o for o in r["operators"] if o["type"] == op_type + "Relu"]
    assert op["recorded"] and op["tasks"]
    want = np.maximum(BINARY_KINDS[op_type](*values), 0)
    want = onnx_codes(want, elem, (None, (sy, zy)) if elem == I8 else None)
    worst = 0.0
    for task in op["tasks"]:
        f = Fields(task, gen)
        assert f("Reg4070Bits0_1") == 0
        streams = {"x": a, "b": b}
        got = programmed_function(task, gen, streams[address(task, 0x5018)[0]], elem,
                                  stream=streams[address(task, 0x5038)[0]])
        worst = max(worst, mismatch(got, want, elem))
    assert worst <= TOLERANCE[elem], worst


@pytest.mark.parametrize("grid_name", ["int16", "int16 one grid"])
@pytest.mark.parametrize("gen", ["t3", "t4"])
def test_an_int16_clip_of_a_floor_runs_in_the_sub_stages(gen, grid_name):
    # The sub-stages' adders take whole numbers, as int16 codes are: a
    # stand-alone int16 Clip with a lower bound is no float Clip and stays on
    # the NPU, computing ONNX Runtime's Clip within an output step.
    on_npu, worst = standalone_case(gen, "Clip -1.5 to 2", grid_name)
    assert on_npu
    assert worst <= TOLERANCE[I16], worst


@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_a_slope_no_stage_holds_stays_apart_from_its_convolution(gen):
    # A LeakyRelu of 2^15 and more behind a convolution is not fused: it
    # stays a layer of its own (on Lite and V2 on the CPU) and the
    # convolution keeps its NPU tasks.
    weights = numpy_helper.from_array(np.eye(16, dtype=np.float32).reshape(16, 16, 1, 1), "w")
    nodes = [oh.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[1, 1]),
             oh.make_node("LeakyRelu", ["c"], ["y"], alpha=40000.0)]
    m = model(nodes, [("x", F16, SHAPE)], [("y", F16, SHAPE)], [weights], values=[("c", F16, SHAPE)])
    r = isup._LIB._emit.emit_model(m, options={"target": TARGETS[gen], "fuse": True})
    assert r["status"] == 0, r["error"]
    kinds = {o["type"]: (o["recorded"], bool(o["tasks"])) for o in r["operators"]}
    assert "ConvLeakyRelu" not in kinds and "LeakyRelu" in kinds, kinds
    if gen in ("lite", "v2"):  # the int8 and float16 pipe holds no such slope
        assert kinds["LeakyRelu"] == (False, False), kinds
    if gen == "lite":  # V2's and T3's convolutions need their build's plans
        assert kinds.get("Conv") == (True, True), kinds


# x's step over the constant's: at 2^15 and more the factor that brings x to
# the constant's grid is beyond one multiplier (its shift counts right
# shifts from 0 up); just below 2^17 its mantissa rounds to -2^15 in a
# difference.
FINE_CONSTANT_RATIOS = [100.0, 32767.0, 40000.0, 94444.7, 2.0 ** 17 - 2.0 ** -2, 2.0 ** 20]


def fine_constant_sum(gen, op_type, constant_first, value, ratio):
    """(placed, largest mismatch or None) of an int8 Add or Sub of x (step
    0.02) and a constant held as int32 on a grid ``ratio`` times finer:
    what the task's stages programme on every code of x, against NumPy's
    operator in output codes."""
    (sx, zx), (sy, zy) = (0.02, 3), (0.03, -2)
    sc = sx / ratio
    shape = [1, 16, 16, 16]
    x = np.resize(np.arange(-128, 128), shape)
    tensors = {"x": {"kind": I8, "scale": [sx], "zero_point": [zx], "dims": shape},
               "y": {"kind": I8, "scale": [sy], "zero_point": [zy], "dims": shape},
               "c": {"kind": 6, "scale": [sc], "zero_point": [0]}}
    names = ["c", "x"] if constant_first else ["x", "c"]
    m = model([oh.make_node(op_type, names, ["y"])], [("x", I8, shape)], [("y", I8, shape)],
              [numpy_helper.from_array(np.asarray(np.rint(value / sc), np.int32), "c")])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen]})
    assert r["status"] == 0, r["error"]
    if not placed(r, op_type):
        return False, None
    (op,) = [o for o in r["operators"] if o["type"] == op_type]
    xv = ((x - zx) * sx).astype(np.float64)
    c = np.float64(np.rint(value / sc) * sc)
    want = onnx_codes(BINARY_KINDS[op_type](*((c, xv) if constant_first else (xv, c))), I8, (None, (sy, zy)))
    return True, max(mismatch(programmed_function(t, gen, x, I8), want, I8) for t in op["tasks"])


@pytest.mark.parametrize("ratio", FINE_CONSTANT_RATIOS)
@pytest.mark.parametrize("value", [0.5, -0.7])
@pytest.mark.parametrize("gen, op_type, constant_first", [
    ("lite", "Sub", True), ("lite", "Add", False), ("lite", "Add", True), ("v2", "Sub", True),
    ("t3", "Sub", True), ("t3", "Add", False), ("t4", "Sub", True), ("t4", "Add", False)])
def test_an_int8_sum_with_a_constant_of_a_fine_grid_computes_its_operator(gen, op_type, constant_first, value,
                                                                           ratio):
    """An int8 Add or Sub of a constant held as int32 on a grid finer than
    x's step: what the task's stages programme on every code of x is
    NumPy's operator within an output step. Before, a factor of 2^15 and
    more went into the 6-bit right shift as -1 or -2 (sent as 63 or 62)."""
    on_npu, worst = fine_constant_sum(gen, op_type, constant_first, value, ratio)
    assert on_npu
    assert worst <= TOLERANCE[I8], worst


# x's step over the constant's beyond two multipliers (the power of two past
# the first one's mantissa is 2^15 and more, which stage 2's shift cannot
# take): the operator stays on the CPU; 2^28 is the sound neighbour.
@pytest.mark.parametrize("ratio, on_npu", [(2.0 ** 28, True), (2.0 ** 30, False), (2.0 ** 33, False)])
@pytest.mark.parametrize("value", [0.001, -0.0007])
@pytest.mark.parametrize("gen, op_type, constant_first", [
    ("lite", "Sub", True), ("lite", "Add", False), ("v2", "Sub", True), ("v2", "Add", False),
    ("t3", "Sub", True), ("t3", "Add", False), ("t4", "Sub", True), ("t4", "Add", False)])
def test_an_int8_sum_with_a_constant_beyond_two_multipliers_stays_on_the_cpu(gen, op_type, constant_first, value,
                                                                              ratio, on_npu):
    """An int8 Add or Sub of an int32 constant whose grid lies 2^29 and more
    below x's step: no pair of the stage's multipliers brings x to it, and
    the operator stays on the CPU; below that its tasks compute NumPy's
    operator within an output step. Before, stage 2's multiplier took a
    power of 2^15 and more with a shift below 0 (87 codes off)."""
    got, worst = fine_constant_sum(gen, op_type, constant_first, value, ratio)
    assert got == on_npu
    assert worst is None or worst <= TOLERANCE[I8], worst


CHIPS = {"zq1410": "lite", "zq1420": "lite", "zq1530": "v2", "zv0710": "t3", "zv0720": "t3"}
# Sums and differences of an activation and one constant, both orders and
# signs: constants far below x's step (which the build held as int32 on a
# grid of the constant's own magnitude / 2^20, 2^29 and more below x's
# step), and constants of several steps (the V2 tiles after the first
# lost the constant's value).
CONSTANT_SUMS = [("Sub", False, 1e-5), ("Sub", True, -3e-7), ("Sub", True, 2e-6), ("Add", False, -4e-6),
                 ("Add", False, -0.3), ("Add", True, 0.45), ("Sub", True, 0.3), ("Sub", False, -0.2)]


@pytest.mark.parametrize("op_type, constant_first, value", CONSTANT_SUMS)
@pytest.mark.parametrize("platform", sorted(CHIPS))
def test_an_int8_sum_with_a_constant_built_for_a_chip_computes_its_operator(tmp_path, monkeypatch, platform,
                                                                             op_type, constant_first, value):
    """An int8 Add or Sub of an activation and a float constant, built as
    users build it for each chip: every task of the operator (one a tile of
    the output) programmes ONNX Runtime's operator on every code of x within
    an output step. (The build may turn x - c into x + (-c).)"""
    from int8_support import Int8Build, write_dataset
    from test_channel_bias_records import Compiled

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    c = numpy_helper.from_array(np.asarray(value, np.float32), "c")
    names = ["c", "x"] if constant_first else ["x", "c"]
    shape = [1, 16, 32, 32]
    g = oh.make_graph([oh.make_node(op_type, names, ["y"])], "g",
                      [oh.make_tensor_value_info("x", onnx.TensorProto.FLOAT, shape)],
                      [oh.make_tensor_value_info("y", onnx.TensorProto.FLOAT, shape)], [c])
    onnx.save(oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)]), str(tmp_path / "m.onnx"))
    rng = np.random.default_rng(0)
    dataset = write_dataset(tmp_path, [rng.standard_normal(shape).astype(np.float32) * 2 for _ in range(4)])
    data = Int8Build(str(tmp_path / "m.onnx"), dataset, [[0.0] * 16], [[1.0] * 16], method="layer",
                     platform=platform).qelv
    compiled = [Compiled(data, kind) for kind in ("Add", "Sub")]
    tasks = [t for k in compiled for t in k.tasks]
    assert tasks
    tensors = compiled[0].tensors
    (sx,), (zx,) = tensors["x"][0], tensors["x"][1]
    (sy,), (zy,) = tensors["y"][0], tensors["y"][1]
    codes = np.arange(-128, 128)
    values = ((codes - zx) * np.float32(sx)).astype(np.float32)
    node = oh.make_node(op_type, ["c", "x"] if constant_first else ["x", "c"], ["y"])
    want = onnx_codes(onnx_runtime(node, [c], values), I8, (None, (sy, zy)))
    worst = max(mismatch(programmed_function({"registers": r, "patches": p}, CHIPS[platform], codes, I8), want, I8)
                for r, p in tasks)
    assert worst <= TOLERANCE[I8], worst
