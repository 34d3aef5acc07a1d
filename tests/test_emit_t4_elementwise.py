"""T4 element-wise stage: Add, Sub, Mul, Max, BatchNormalization, the
piecewise-linear and the look-up-table activations, each alone, emitted for
the compiler's T4 target ("CORVU T4"; the fused forms are built in
test_emit_t4_models.py).
Every task is read back through the T4 register table
(compiler/regtask/tables/t4.table), not through the emitter: the quantised
arithmetic the fields program gives the QDQ result within one step, and the
tensors the fields name are the operator's. The forms the stage does not
take stay on the CPU and the log says why."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import numpy_helper

from copy_cases import F16, HAS_EMIT, I8, LIB
from test_emit_t4_pool import MASKS
from v2_tasks import field, generation_fields, model

pytestmark = pytest.mark.skipif(not HAS_EMIT, reason="libqelvc with its emission entry is not built")
T4 = "CORVU T4"
FIELDS = generation_fields("t4")
DESTINATION, SOURCE = FIELDS["Reg4020TensorAddress"][0], FIELDS["Reg5018TensorAddress"][0]
OPERAND = FIELDS["Reg5038TensorAddress"][0]


def emit(nodes, inputs, outputs, inits=(), tensors=None):
    r = LIB._emit.emit_model(model(nodes, inputs, outputs, inits), tensors=tensors or {}, options={"target": T4})
    assert r["status"] == 0, r["error"]
    return r


def op_of(r, kind):
    return next(o for o in r["operators"] if o["type"] == kind)


def f(t, name):
    return field(t, name, "t4")


def in_t4_fields(t):
    """True when every bit the task sets lies in a field of the pinned T4
    register map (tests/register_fields.txt), address patches aside."""
    stray = {hex(r): hex(v & ~MASKS[r]) for r, v in t["registers"].items() if r not in t["patches"] and v & ~MASKS[r]}
    assert not stray, stray
    return True


def differ_from_t3(t3, t4):
    """The fields both register maps define (the cube's channel groups
    aside: 8 lanes a group on T4) whose values differ between a T3 and a T4
    task, each read at its generation's place and compared in the T4
    field's width."""
    t3_fields = generation_fields("t3")
    shared = sorted(n for n in set(t3_fields) & set(FIELDS) if "Bits" in n and n != "Reg4058Bits16_11")
    mask = {n: (1 << FIELDS[n][2]) - 1 for n in shared}
    return {n: (field(t3, n, "t3"), f(t4, n)) for n in shared
            if (field(t3, n, "t3") ^ f(t4, n)) & mask[n]}


def signed(v, bits):
    # A field of two's complement may read back as its bits or as its value.
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, np.float32), name)


SHAPE = [1, 16, 6, 10]
ONE = [("x", F16, SHAPE)]
TWO = [("a", F16, SHAPE), ("b", F16, SHAPE)]
# kind -> (nodes, inputs, initializers, the operator described, its feature input)
CASES = {
    "Add": ([oh.make_node("Add", ["a", "b"], ["y"])], TWO, [], "Add", "a"),
    "AddChannels": ([oh.make_node("Add", ["x", "c"], ["y"])], ONE,
                    [const("c", np.linspace(-1, 1, 16).reshape(1, 16, 1, 1))], "Add", "x"),
    "AddScalar": ([oh.make_node("Add", ["x", "c"], ["y"])], ONE, [const("c", [0.5])], "Add", "x"),
    "Sub": ([oh.make_node("Sub", ["a", "b"], ["y"])], TWO, [], "Sub", "a"),
    "Mul": ([oh.make_node("Mul", ["a", "b"], ["y"])], TWO, [], "Mul", "a"),
    "Max": ([oh.make_node("Max", ["a", "b"], ["y"])], TWO, [], "Max", "a"),
    "BatchNormalization": ([oh.make_node("BatchNormalization", ["x", "s", "c", "m", "v"], ["y"], epsilon=0.0)], ONE,
                           [const("s", np.linspace(0.5, 2, 16)), const("c", np.linspace(-1, 1, 16)),
                            const("m", np.zeros(16)), const("v", np.ones(16))], "BatchNormalization", "x"),
    "Relu": ([oh.make_node("Relu", ["x"], ["y"])], ONE, [], "Relu", "x"),
    "LeakyRelu": ([oh.make_node("LeakyRelu", ["x"], ["y"], alpha=0.125)], ONE, [], "LeakyRelu", "x"),
    "PRelu": ([oh.make_node("PRelu", ["x", "s"], ["y"])], ONE,
              [const("s", np.linspace(0.1, 0.3, 16).reshape(16, 1, 1))], "PRelu", "x"),
    "ThresholdedRelu": ([oh.make_node("ThresholdedRelu", ["x"], ["y"], alpha=0.5)], ONE, [], "ThresholdedRelu", "x"),
    # A float Clip's lower bound other than 0 has no sub-stage form (the
    # adders that move the floor take whole numbers).
    "Clip": ([oh.make_node("Clip", ["x", "lo", "hi"], ["y"])], ONE, [const("lo", 0.0), const("hi", 2.0)], "Clip",
             "x"),
}


# ThresholdedRelu has no stage form (the upper bound clamps at alpha): it
# stays on the CPU on every generation.
ON_THE_NPU = sorted(set(CASES) - {"ThresholdedRelu"})


@pytest.mark.parametrize("case", ON_THE_NPU)
def test_each_kind_runs_on_the_npu_from_its_tensors(case):
    nodes, inputs, inits, kind, feature = CASES[case]
    op = op_of(emit(nodes, inputs, [("y", F16, SHAPE)], inits), kind)
    assert op["recorded"], "%s left to the CPU" % kind
    (t,) = op["tasks"]
    assert in_t4_fields(t)
    assert t["patches"][DESTINATION][0] == "y"
    assert t["patches"][SOURCE][0] == feature
    # The data cube: the whole tensor, channels in whole groups of 8.
    assert (f(t, "Reg4030Bits0_13"), f(t, "Reg4034Bits0_13"), f(t, "Reg403CBits0_13")) == (9, 5, 15)
    assert (f(t, "Reg500CBits0_13"), f(t, "Reg5010Bits0_13"), f(t, "Reg5014Bits0_13")) == (9, 5, 15)
    if len(inputs) == 2:
        # The second feature is the third block's operand stream: the
        # multiplier's (Mul) or the ALU's (the others) read from memory.
        assert t["patches"][OPERAND][0] == "b"
        assert f(t, "Reg4070Bits4_1" if kind == "Mul" else "Reg4070Bits15_1") == 1


@pytest.mark.parametrize("kind, attrs, elem", [
    ("Sigmoid", {}, F16), ("Tanh", {}, F16), ("HardSigmoid", {"alpha": 0.2, "beta": 0.5}, F16),
    ("Sigmoid", {}, I8), ("Tanh", {}, I8), ("Softplus", {}, I8), ("HardSigmoid", {"alpha": 0.2, "beta": 0.5}, I8),
    ("HardSwish", {}, I8), ("Elu", {"alpha": 1.0}, I8),
])
def test_table_activations_run_on_the_npu_with_their_table(kind, attrs, elem):
    tensors = {} if elem == F16 else {**quantised("x", 0.05, 0), **quantised("y", 0.01, -3)}
    r = emit([oh.make_node(kind, ["x"], ["y"], **attrs)], [("x", elem, SHAPE)], [("y", elem, SHAPE)],
             tensors=tensors)
    op = op_of(r, kind)
    assert op["recorded"], "%s left to the CPU" % kind
    (t,) = op["tasks"]
    assert in_t4_fields(t)
    assert t["patches"][DESTINATION][0] == "y" and t["patches"][SOURCE][0] == "x"
    assert (f(t, "Reg4030Bits0_13"), f(t, "Reg4034Bits0_13"), f(t, "Reg403CBits0_13")) == (9, 5, 15)
    # The table's upload stream, under the name the first task carries.
    assert (t["name"] or kind) in r["tensors"]


CHANNELS = np.linspace(0.5, 1.5, 16).reshape(1, 16, 1, 1)


@pytest.mark.parametrize("kind, value, constant_first, want", [
    # One value: block 1's ALU operand (float32 bits) with the operation's
    # code (add 2, sub 4, max 0), or its multiplier (float16) for a Mul; the
    # constant minuend turns the difference round by a multiplier of -1.
    ("Add", 0.5, False, {"Reg4018Bits0_32": 0x3F000000, "Reg4040Bits19_3": 2, "Reg4040Bits7_1": 0}),
    ("Sub", 0.5, False, {"Reg4018Bits0_32": 0x3F000000, "Reg4040Bits19_3": 4}),
    ("Sub", 0.5, True, {"Reg4018Bits0_32": 0x3F000000, "Reg4040Bits19_3": 4, "Reg4048Bits16_16": 0xBC00}),
    ("Max", -0.25, False, {"Reg4018Bits0_32": 0xBE800000, "Reg4040Bits19_3": 0}),
    ("Mul", 0.75, True, {"Reg4048Bits16_16": 0x3A00, "Reg4050Bits0_1_t3": 0}),
    # One value a channel: the same sub-stages read the constant's stream.
    ("Add", CHANNELS, False, {"Reg4040Bits7_1": 1, "Reg4040Bits19_3": 2}),
    ("Sub", CHANNELS, False, {"Reg4040Bits7_1": 1, "Reg4040Bits19_3": 4}),
    ("Max", CHANNELS, False, {"Reg4040Bits7_1": 1, "Reg4040Bits19_3": 0}),
    ("Mul", CHANNELS, False, {"Reg4050Bits0_1_t3": 1}),
    # [C, 1, 1] meets the output's channels as [1, C, 1, 1] does.
    ("Add", CHANNELS.reshape(16, 1, 1), False, {"Reg4040Bits7_1": 1, "Reg4040Bits19_3": 2}),
    ("Mul", CHANNELS.reshape(16, 1, 1), True, {"Reg4050Bits0_1_t3": 1}),
])
def test_a_constant_operand_is_block_one_of_the_stage(kind, value, constant_first, want):
    ins = ["c", "x"] if constant_first else ["x", "c"]
    op = op_of(emit([oh.make_node(kind, ins, ["y"])], ONE, [("y", F16, SHAPE)], [const("c", value)]), kind)
    assert op["recorded"], "%s left to the CPU" % kind
    (t,) = op["tasks"]
    assert in_t4_fields(t)
    assert {name: f(t, name) & 0xFFFFFFFF for name in want} == want
    assert t["patches"][SOURCE][0] == "x" and t["patches"][DESTINATION][0] == "y"
    stream = FIELDS["Reg5020TensorAddress"][0]
    assert (t["patches"].get(stream, ("",))[0] == "c") == (np.size(value) > 1)


def quantised(name, scale, zero):
    return {name: {"kind": I8, "scale": [scale], "zero_point": [zero]}}


@pytest.mark.parametrize("kind, qa, qb, qy", [
    ("Add", (0.05, 3), (0.1, -2), (0.12, 1)),
    ("Add", (0.02, 0), (0.02, 0), (0.03, -5)),
    ("Sub", (0.05, 3), (0.1, -2), (0.12, 1)),
    ("Max", (0.05, 3), (0.1, -2), (0.07, 1)),
    ("Mul", (0.05, 3), (0.1, -2), (0.2, 1)),
    ("Mul", (0.02, -7), (0.03, 5), (0.004, -3)),
])
def test_int8_fields_give_the_quantised_result(kind, qa, qb, qy):
    shape = [1, 16, 4, 4]
    tensors = {}
    for n, q in (("a", qa), ("b", qb), ("y", qy)):
        tensors.update(quantised(n, *q))
    r = emit([oh.make_node(kind, ["a", "b"], ["y"])], [("a", I8, shape), ("b", I8, shape)], [("y", I8, shape)],
             tensors=tensors)
    op = op_of(r, kind)
    assert op["recorded"]
    (t,) = op["tasks"]
    assert in_t4_fields(t)
    rng = np.random.default_rng(3)
    a = rng.integers(-128, 128, 4096)
    b = rng.integers(-128, 128, 4096)
    # The first input: block 1's ALU operand (per layer), then its
    # multiplier and shift.
    assert f(t, "Reg4040Bits7_1") == 0 and f(t, "Reg4050Bits0_1_t3") == 0
    # (A Mul bypasses the multiplier: its scales meet in the output's.)
    va = (a + signed(f(t, "Reg4018Bits0_32"), 32)) * (
        1.0 if f(t, "Reg4050Bits1_1_t3") else signed(f(t, "Reg4048Bits16_16"), 16) * 2.0 ** -f(t, "Reg4040Bits9_6"))
    # The second: the operand stream's zero point and multiplier.
    vb = (b + signed(f(t, "Reg4074Bits0_32"), 16)) * signed(f(t, "Reg4078Bits0_16"), 16) \
        * 2.0 ** -f(t, "Reg4078Bits16_6")
    # The third block takes the operand stream through its multiplier (Mul)
    # or its ALU.
    assert f(t, "Reg4070Bits4_1") == (kind == "Mul")
    v = {"Max": np.maximum, "Mul": np.multiply}.get(kind, np.add)(va, vb)
    # The output conversion.
    got = np.clip(np.round(v * signed(f(t, "Reg4084Bits0_16"), 16) * 2.0 ** -f(t, "Reg4088Bits0_12"))
                  + signed(f(t, "Reg4080Bits0_32"), 32), -128, 127)
    ra, rb = qa[0] * (a - qa[1]), qb[0] * (b - qb[1])
    real = {"Add": ra + rb, "Sub": ra - rb, "Max": np.maximum(ra, rb), "Mul": ra * rb}[kind]
    want = np.clip(np.round(real / qy[0]) + qy[1], -128, 127)
    assert np.abs(got - want).max() <= 1


@pytest.mark.parametrize("nodes, inputs, inits, kind, reason", [
    ([oh.make_node("Mul", ["x", "c"], ["y"])], ONE, [const("c", np.ones(SHAPE))], "Mul",
     "a constant of neither one value nor one value a channel"),
    ([oh.make_node("Add", ["a", "b"], ["y"])], [("a", F16, SHAPE), ("b", F16, [1, 1, 6, 10])], [], "Add",
     "a broadcast between two features"),
    # Sub's answer comes from the support-query pass.
    ([oh.make_node("Sub", ["x", "c"], ["y"])], ONE, [const("c", np.ones([1, 1, 6, 10]))], "Sub",
     "a constant of neither one value nor one value a channel"),
    ([oh.make_node("Relu", ["x"], ["y"])], [("x", F16, [2, 16, 6, 10])], [], "Relu",
     "a batch of more than one item"),
    ([oh.make_node("BatchNormalization", ["x", "s", "c", "m", "v"], ["y"], epsilon=0.0)], ONE,
     [const("s", np.ones(16)), const("c", np.zeros(16)), const("m", np.full(16, 0.5)), const("v", np.ones(16))],
     "BatchNormalization", "its mean and variance are not folded"),
    ([oh.make_node("BatchNormalization", ["x", "s", "c", "m", "v"], ["y"], epsilon=0.0)], [("x", F16, [1, 16, 2, 6, 10])],
     [const("s", np.ones(16)), const("c", np.zeros(16)), const("m", np.zeros(16)), const("v", np.ones(16))],
     "BatchNormalization", "more than four dimensions"),
    ([oh.make_node("Softplus", ["x"], ["y"])], ONE, [], "Softplus",
     "a float16 table that does not saturate needs a float32 pass"),
    ([oh.make_node("LpNormalization", ["x"], ["y"], axis=1, p=2)], ONE, [], "LpNormalization",
     "the stage has no channel sum, square root or reciprocal for the norm"),
    # The table passes read int8, int16 and float16 features.
    ([oh.make_node("Sigmoid", ["x"], ["y"])], [("x", oh.TensorProto.FLOAT, SHAPE)], [], "Sigmoid",
     "element types the table passes do not take"),
    # As many values as channels, but along the columns.
    ([oh.make_node("Add", ["x", "c"], ["y"])], [("x", F16, [1, 16, 6, 16])], [const("c", np.ones([1, 1, 1, 16]))],
     "Add", "a constant of neither one value nor one value a channel"),
    # A [C] lies along the columns, a [C, 1] along the rows, even where
    # they are as many as the channels.
    ([oh.make_node("Mul", ["x", "c"], ["y"])], [("x", F16, [1, 16, 6, 16])], [const("c", np.linspace(1, 2, 16))],
     "Mul", "a constant of neither one value nor one value a channel"),
    ([oh.make_node("Add", ["x", "c"], ["y"])], [("x", F16, [1, 16, 16, 6])],
     [const("c", np.linspace(1, 2, 16).reshape(16, 1))], "Add",
     "a constant of neither one value nor one value a channel"),
])
def test_forms_the_stage_does_not_take_stay_on_the_cpu_and_say_why(emit_logs, nodes, inputs, inits, kind, reason):
    op = op_of(emit(nodes, inputs, [("y", F16, inputs[0][2])], inits), kind)
    assert not op["recorded"]
    out = emit_logs()
    assert "stays on the CPU: " + reason in out.out + out.err


def half_bits(v):
    return int(np.array([v], np.float16).view(np.uint16)[0])


def float_bits(v):
    return int(np.array([v], np.float32).view(np.uint32)[0])


def fused_conv(activation, ins=(), inits=(), **attrs):
    """The fused operator of a float16 Conv (behind a Relu, so no image
    input) and the activation, as the fusion pass of a build makes it."""
    shape = [1, 16, 6, 10]
    w = numpy_helper.from_array(np.zeros([16, 16, 3, 3], np.float16), "w")
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), oh.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
             oh.make_node(activation, ["c", *ins], ["y"], **attrs)]
    r = LIB._emit.emit_model(model(nodes, [("x0", F16, shape)], [("y", F16, shape)], [w, *inits],
                                   values=[("x", F16, shape), ("c", F16, shape)]),
                             options={"target": T4, "fuse": True})
    assert r["status"] == 0, r["error"]
    (op,) = [o for o in r["operators"] if o["type"].startswith("Conv")]
    return op


def test_a_fused_clip_bounds_the_second_sub_stage():
    op = fused_conv("Clip", ["lo", "hi"], [const("lo", 0.0), const("hi", 6.0)])
    assert op["type"] == "ConvClip" and op["recorded"]
    for t in op["tasks"]:
        assert in_t4_fields(t)
        # Sub-stage 2 is on, bounded above by 6 and below by 0 (float bits).
        assert f(t, "Reg4060Bits0_1") == 0
        assert f(t, "Reg4028Bits0_32") == f(t, "Reg40E4Bits0_32") == float_bits(6.0)
        assert f(t, "Reg406CBits0_32_t3") == f(t, "Reg40E0Bits0_32") == 0
        assert t["patches"][DESTINATION][0] == "y"


def test_a_fused_leaky_relu_is_the_second_sub_stage_slope():
    op = fused_conv("LeakyRelu", alpha=0.125)
    assert op["type"] == "ConvLeakyRelu" and op["recorded"]
    for t in op["tasks"]:
        assert in_t4_fields(t)
        assert f(t, "Reg4060Bits0_1") == 0 and f(t, "Reg4060Bits5_1") == 1
        # One slope for the layer, as a float16 multiplier.
        assert f(t, "Reg4068Bits0_1") == 0
        assert f(t, "Reg4068Bits16_16") & 0xFFFF == half_bits(0.125)


def relu_fed(kind, ins, elem, value, target):
    """The one task of `kind` over a computed feature x (behind a Relu) and
    the constant c, emitted for the target."""
    q = {"kind": I8, "scale": [0.05], "zero_point": [3]}
    tensors = {} if elem == F16 else {"x0": q, "x": q, "y": {"kind": I8, "scale": [0.11], "zero_point": [-2]}}
    r = LIB._emit.emit_model(model([oh.make_node("Relu", ["x0"], ["x"]), oh.make_node(kind, ins, ["y"])],
                                   [("x0", elem, SHAPE)], [("y", elem, SHAPE)], [const("c", value)],
                                   values=[("x", elem, SHAPE)]), tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = op_of(r, kind)
    assert op["recorded"], "%s left to the CPU on %s" % (kind, target)
    (t,) = op["tasks"]
    return t


@pytest.mark.parametrize("elem", [F16, I8], ids=["float16", "int8"])
@pytest.mark.parametrize("kind, value, constant_first", [
    ("Add", [0.7], False), ("Add", CHANNELS, True), ("Sub", [0.7], False), ("Sub", [0.7], True),
    ("Sub", CHANNELS, False), ("Sub", CHANNELS, True), ("Mul", [0.7], True), ("Mul", CHANNELS, False),
    ("Max", [-0.3], False), ("Max", CHANNELS, True),
])
def test_constant_forms_program_the_stage_as_on_t3(kind, value, constant_first, elem):
    # T3 runs the same stage with the same constant forms: every field both
    # register maps define holds what the T3 task holds (the fields read at
    # each generation's own places), and the operands are the same tensors.
    ins = ["c", "x"] if constant_first else ["x", "c"]
    t3, t4 = (relu_fed(kind, ins, elem, value, target) for target in ("CORVU T3", T4))
    assert in_t4_fields(t4)
    if kind != "Sub":
        # A commutative pair takes its constant first as second.
        assert t3["registers"] == relu_fed(kind, ins[::-1], elem, value, "CORVU T3")["registers"]
    assert not differ_from_t3(t3, t4)
    t3_fields = generation_fields("t3")
    for name in ("Reg5018TensorAddress", "Reg4020TensorAddress", "Reg5020TensorAddress", "Reg5038TensorAddress"):
        assert t3["patches"].get(t3_fields[name][0], ("",))[0] == t4["patches"].get(FIELDS[name][0], ("",))[0], name


UNARY = {k: CASES[k] for k in ("BatchNormalization", "Relu", "LeakyRelu", "PRelu", "Clip")}
UNARY.update({k: ([oh.make_node(k, ["x"], ["y"])], ONE, [], k, "x") for k in ("Sigmoid", "Tanh")})


@pytest.mark.parametrize("elem", [F16, I8], ids=["float16", "int8"])
@pytest.mark.parametrize("case", sorted(UNARY))
def test_one_input_kinds_program_the_stage_as_on_t3(case, elem):
    # BatchNormalization, the piecewise-linear and the table activations of
    # a computed feature: the shared programmes give the T4 task every field
    # of the T3 task that both maps define.
    nodes, _, inits, kind, _ = UNARY[case]
    q = {"kind": I8, "scale": [0.05], "zero_point": [3]}
    tensors = {} if elem == F16 else {"x0": q, "x": q, "y": {"kind": I8, "scale": [0.03], "zero_point": [-2]}}
    tasks = {}
    for target in ("CORVU T3", T4):
        r = LIB._emit.emit_model(model([oh.make_node("Relu", ["x0"], ["x"])] + nodes, [("x0", elem, SHAPE)],
                                       [("y", elem, SHAPE)], inits, values=[("x", elem, SHAPE)]),
                                 tensors=tensors, options={"target": target})
        assert r["status"] == 0, r["error"]
        op = op_of(r, kind)
        assert op["recorded"], "%s left to the CPU on %s" % (kind, target)
        tasks[target] = op["tasks"]
    assert len(tasks["CORVU T3"]) == len(tasks[T4])
    for t3, t4 in zip(tasks["CORVU T3"], tasks[T4]):
        assert in_t4_fields(t4)
        assert not differ_from_t3(t3, t4)


@pytest.mark.parametrize("target, generation", [("CORVU T3", "t3"), (T4, "t4")])
@pytest.mark.parametrize("constant_first", [False, True], ids=["x - c", "c - x"])
@pytest.mark.parametrize("value", [0.7, -0.4])
def test_int8_sub_of_one_value_keeps_its_sign(target, generation, constant_first, value):
    # The fields of an int8 Sub of a feature (scale 0.05, zero point 3) and
    # one value, applied in NumPy to every input code: block 1 takes the
    # zero point out and scales (a factor of 2^15 and more: its mantissa,
    # and block 2's multiplier the power of two beyond it; the shifts count
    # right shifts), block 2 adds the constant's code, the output
    # conversion requantises to 0.11 and -2.
    t = relu_fed("Sub", ["c", "x"] if constant_first else ["x", "c"], I8, [value], target)
    g = lambda name: field(t, name, generation)
    assert (g("Reg4040Bits19_3"), g("Reg4060Bits2_2")) == (2, 2)  # both ALUs add
    q = np.arange(-128, 128)
    va = (q + signed(g("Reg4018Bits0_32"), 32)) * signed(g("Reg4048Bits16_16"), 16) * 2.0 ** -g("Reg4040Bits9_6")
    if g("Reg4060Bits4_1") == 0:
        va = va * signed(g("Reg4068Bits16_16"), 16) * 2.0 ** -g("Reg4068Bits8_6")
    v = va + signed(g("Reg4064Bits0_32"), 32)
    got = np.clip(np.round(v * signed(g("Reg4084Bits0_16"), 16) * 2.0 ** -g("Reg4088Bits0_12"))
                  + signed(g("Reg4080Bits0_32"), 32), -128, 127)
    x = 0.05 * (q - 3)
    want = np.clip(np.round(((value - x) if constant_first else (x - value)) / 0.11) - 2, -128, 127)
    assert np.abs(got - want).max() <= 1


@pytest.mark.parametrize("elem", [F16, I8], ids=["float16", "int8"])
@pytest.mark.parametrize("kind", ["Add", "Mul"])
def test_fused_arith_relu_programs_the_stage_as_on_t3(kind, elem):
    # An Add or Mul of two computed features and its Relu, fused as a build
    # fuses them (ArithActivation): the T4 task is the T3 one.
    q = {"kind": I8, "scale": [0.05], "zero_point": [3]}
    tensors = {} if elem == F16 else {n: q for n in ("a0", "a", "b")}
    tensors.update({} if elem == F16 else {n: {"kind": I8, "scale": [0.11], "zero_point": [-2]} for n in ("s", "y")})
    nodes = [oh.make_node("Relu", ["a0"], ["a"]), oh.make_node("Sigmoid", ["a0"], ["b"]),
             oh.make_node(kind, ["a", "b"], ["s"]), oh.make_node("Relu", ["s"], ["y"])]
    tasks = {}
    for target in ("CORVU T3", T4):
        r = LIB._emit.emit_model(model(nodes, [("a0", elem, SHAPE)], [("y", elem, SHAPE)],
                                       values=[(n, elem, SHAPE) for n in ("a", "b", "s")]),
                                 tensors=tensors, options={"target": target, "fuse": True})
        assert r["status"] == 0, r["error"]
        op = op_of(r, kind + "Relu")
        assert op["recorded"], "%sRelu left to the CPU on %s" % (kind, target)
        (tasks[target],) = op["tasks"]
    t3, t4 = tasks["CORVU T3"], tasks[T4]
    assert in_t4_fields(t4)
    assert not differ_from_t3(t3, t4)
    assert t4["patches"][DESTINATION][0] == "y"
