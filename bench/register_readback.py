"""Whether the chip is given what the host runs compute: the register
read-back of an int8 build.

For every integer convolution of a compiled model (Conv, a fused ConvRelu or
ConvClip, a Gemm run as one) and every int8 layer of the element-wise stage
(a sum, difference or product, a stand-alone Relu or LeakyRelu) the values that the two host runs take from the
integer rules (the quantisation simulator through libqelvc's bias_shift,
channel_factors and fixed16, the compiler's CPU interpreter from the same
rules) are computed from the compiled model's own quantisation records and
compared with what its tasks write for the chip, decoded from the command
words of every task:

    truncation         the accumulator's truncation (the bias shift)
    output multiplier  the mantissa of the output conversion
    output shift       the right shifts after the truncation in all (the
                       per-channel stage's and the output conversion's)
    output zero point  the output conversion's offset
    input zero point   the input's zero point, the pad value (a layer that
                       reads a graph input converts it first: not compared)
    weight zero point  the layer's (0x4054; a T3 or T4 tile without that
                       stage, a depthwise one, in 0x1074), or each
                       channel's in the records that its tasks stream
    channel factor     each output channel's 16-bit factor of a per-channel
                       layer, in the records that its tasks stream

and of the element-wise stage (sum_grid's factors; a Relu's copy of its
steps where its scales agree, else their ratio; a LeakyRelu's slope,
leaky_slope's, and its output factor at 2^14 steps), factors as exact
fractions of their fixed-point forms:

    first operand offset, second operand offset   less the zero points
    first operand factor, second operand factor   to the working scale
    slope                                          a LeakyRelu's, below 0
    output factor, output zero point              the output conversion

and of the stage's stand-alone activations, each by its reader
(ACTIVATION_READERS): a Clip's (a Relu6's) output of every int8 input
code, against the code requantised and held between the bounds' own
codes; a PRelu's slope code of each channel (preluSlopeCode on
preluSlopeGrid), its grid and its output factor at that grid; and of an
activation fused into an int8 layer (FUSED_READERS): a ConvRelu's or
AddRelu's clamps (at the sums' 0 alone), a ConvClip's output of its sums
where the chip's clamps or the host runs' bound codes bend; and of an
int8 layer of a constant (_READERS): an Add's or Sub's int32 constant
(a scalar, one a channel, one an element) with the feature's offset and
factor to its grid (mixed_sum_grid), a Mul's int16 constant of one a
channel as the first stage's multipliers (its codes less its zero point),
each with its output conversion.

    python bench/register_readback.py [--platform zq1410,...,zv0720,t4] [NETWORK ...]

NETWORK: a light model ("light-squeezenet", ...: bench/host_agreement's
networks), "elementwise" (elementwise_sample: products by one-element
factors, of two tensors, sums, a difference, LeakyRelu and Relu layers),
"activations" (activation_sample: Clip layers, a Relu6, a PRelu of a slope
a channel), "qat-activations" (qat_activation_sample: a quantised model's
Clip layers whose bounds' codes lie within the int8 range) or
"differential" (the graph differential's sample and rank sample, one row
of all their cases); by default the light models of the tests,
"elementwise", "activations", "qat-activations" and "differential". "t4" builds for CORVU T4 (no chip of the
package's) what the zq1530 road made of the model. The run prints its CPU,
affinity and threads, then one row per chip and model: layers checked,
values compared, differences, the NPU layers not read back (by kind) and
the layers the CPU runs, and a line per difference (layer, field, chip's
value, host's value). It exits with 1 where any value differs.

``readback`` is the check itself, for the bytes of a compiled model.
"""

import argparse
import collections
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The generation of each chip's tasks.
GENERATIONS = {"zq1410": "lite", "zq1420": "lite", "zq1530": "v2", "zv0710": "t3", "zv0720": "t3", "t4": "t4"}
PLATFORMS = tuple(GENERATIONS)
# "t4": CORVU T4, no chip of the package's: what the zq1530 road makes of a
# model, compiled for it.
T4_TARGET = "CORVU T4"
DEFAULT_NETWORKS = ("light-squeezenet", "light-shufflenet", "light-small_cnn", "light-pool_cnn", "elementwise",
                    "activations", "qat-activations", "biasless", "differential")

# Fields read back by their operation names in each generation's register
# map (compiler/regtask/tables/<generation>.table), where a name may stand
# for another register of the chip than the name says.
_TABLES = os.path.join(ROOT, "compiler", "regtask", "tables")
_TRUNCATION = {"lite": "Reg302CBits0_5", "v2": "Reg301CBits0_5", "t3": "Reg301CBits0_5_t3",
               "t4": "Reg301CBits0_5_t3"}
_CHANNEL_SHIFT = {"lite": "Reg4048Bits8_6_lite", "v2": "Reg4048Bits8_6_lite", "t3": "Reg4040Bits9_6",
                  "t4": "Reg4040Bits9_6"}
_MULTIPLIER = "Reg4084Bits0_16"
_SHIFT = "Reg4088Bits0_12"
_OUTPUT_ZERO = "Reg4080Bits0_32"
_INPUT_ZERO = "Reg1068Bits16_16"
# The layer's weight zero point, negated (the stage adds it to the sums of
# every channel that its records give no zero point of their own).
_WEIGHT_ZERO = {"lite": "Reg4054Bits0_32", "v2": "Reg4054Bits0_32", "t3": "Reg4054Bits0_17", "t4": "Reg4054Bits0_17"}
# The element-wise stage: the first operand's offset and factor (operand
# block 1; T3's and T4's stage takes the offset and the factor's shift in
# registers of their own), the streamed second operand's offset and factor.
_FIRST_OFFSET = {"lite": "Reg4044Bits0_32_lite", "v2": "Reg4044Bits0_32_lite", "t3": "Reg4018Bits0_32",
                 "t4": "Reg4018Bits0_32"}
_FIRST_MANTISSA = {"lite": "Reg4048Bits16_16_lite", "v2": "Reg4048Bits16_16_lite", "t3": "Reg4048Bits16_16",
                   "t4": "Reg4048Bits16_16"}
_FIRST_SHIFT = {"lite": "Reg4048Bits8_6_lite", "v2": "Reg4048Bits8_6_lite", "t3": "Reg4054Bits24_6",
                "t4": "Reg4054Bits24_6"}
_SECOND_OFFSET = "Reg4074Bits0_32"
_SECOND_MANTISSA, _SECOND_SHIFT = "Reg4078Bits0_16", "Reg4078Bits16_6"
_SUMS = ("Add", "AddRelu")
_DIFFERENCES = ("Sub",)
_PRODUCTS = ("Mul",)
_RELUS = ("Relu",)
_LEAKY = ("LeakyRelu",)
# A stand-alone LeakyRelu's stage: the pre-scale of its input's steps
# (2^k; T3's and T4's in the first operand's shift) and the slope of the
# steps below the zero point at that scale.
_PRE_SCALE = {"lite": "Reg4010Bits4_6", "v2": "Reg4010Bits4_6", "t3": "Reg4054Bits24_6", "t4": "Reg4054Bits24_6"}
_SLOPE = "Reg4068Bits16_16"
_SLOPE_BITS = 14
_RECORDS = 0x5020  # the patched address of a per-channel tile's records
_CONVOLUTIONS = ("Conv", "ConvRelu", "ConvClip", "ConvLeakyRelu", "ConvPRelu", "Gemm")
_NPU = 2
_FLOAT, _INT8, _INT16 = 1, 3, 5  # the model table's DataType of float, int8 and int16


_FIELDS = {}


def generation_fields(generation):
    """{operation name: (register, lowest bit, width)} of a generation's
    register map."""
    if generation not in _FIELDS:
        fields = {}
        with open(os.path.join(_TABLES, generation + ".table")) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 4 or not parts[0].startswith("set") or parts[2] == "-":
                    continue
                try:
                    fields.setdefault(parts[0][3:], (int(parts[1], 16), int(parts[2]), int(parts[3])))
                except ValueError:
                    continue
        _FIELDS[generation] = fields
    return _FIELDS[generation]


def field(registers, generation, name, signed=False):
    """The value of the field ``name`` of a task's registers, read as two's
    complement where ``signed``."""
    reg, lsb, width = generation_fields(generation)[name]
    v = (registers.get(reg, 0) >> lsb) & ((1 << width) - 1)
    if signed and v >> (width - 1):
        v -= 1 << width
    return v


# The units of the stage by the unit-in-use bit of their bypass fields (the
# register tables' "off=" effects): Lite's and V2's three stages (an adder,
# a multiplier and a ReLU unit each; the third's operation and its adder,
# shared with its multiplier), T3's and T4's sub-stages.
_UNIT_BITS = {3: "stage 1", 4: "stage 1 adder", 5: "stage 1 multiplier", 6: "stage 1 ReLU unit", 7: "stage 2",
              8: "stage 2 multiplier", 9: "stage 2 adder", 10: "stage 2 ReLU unit", 11: "stage 3",
              12: "stage 3 operation", 13: "stage 3 adder", 14: "stage 3 ReLU unit"}
_UNITS = {}


def _unit_fields(generation):
    """{unit: bypass field name} of a generation, from its register table."""
    if generation not in _UNITS:
        units = {}
        with open(os.path.join(_TABLES, generation + ".table")) as f:
            for line in f:
                parts = line.split()
                off = [p[4:] for p in parts[4:] if p.startswith("off=")]
                if parts and parts[0].startswith("set") and off and int(off[0]) in _UNIT_BITS:
                    units[_UNIT_BITS[int(off[0])]] = parts[0][3:]
        _UNITS[generation] = units
    return _UNITS[generation]


def stage_units(generation, regs):
    """The units of a task's stage in use: a stage whose bypass reads 0, and
    each unit of a stage in use whose own bypass reads 0."""
    units = _unit_fields(generation)
    on = {u for u, name in units.items() if not field(regs, generation, name)}
    return {u for u in on if u.count(" ") == 1 or u[:7] in on}


def fixed_value(mantissa, shift):
    """mantissa x 2^-shift, exactly."""
    from fractions import Fraction

    return Fraction(int(mantissa)) / (Fraction(2) ** int(shift))


def _host_fixed(lib, factor):
    form = lib.fixed16(float(factor))
    return fixed_value(*form) if form is not None else fixed_value(0, 0)


class Layer:
    """One NPU operator of a compiled model: its type and name, its tensors
    (name, data type, scales, zero points, bytes) and its tasks (registers,
    patches by register as (tensor name, offset))."""

    def __init__(self, kind, name, inputs, outputs, tasks, npu=True, alpha=None):
        self.kind, self.name, self.inputs, self.outputs, self.tasks = kind, name, inputs, outputs, tasks
        self.npu, self.alpha = npu, alpha


def _alpha(operator):
    """A LeakyRelu's slope, or None."""
    from qelv.base.from_compiler.LeakyReluParams import LeakyReluParams
    from qelv.base.from_compiler.OperatorParams import OperatorParams

    if operator.ParamsType() != OperatorParams.LeakyReluParams:
        return None
    table = operator.Params()
    p = LeakyReluParams()
    p.Init(table.Bytes, table.Pos)
    return p.Alpha()


def compiled_layers(data):
    """The operators of the compiled model ``data`` (the bytes of a full
    ``.qelv`` container), each a Layer (``npu``: whether the NPU runs it),
    and last a Layer "graph inputs" whose outputs are the graph's inputs."""
    from qelv.api.compiled_model import _container_model_data
    from qelv.base.from_compiler.Model import Model

    mini, table, _ = _container_model_data(data)
    if mini:
        raise ValueError("a mini model holds no tasks: build the full model (QELV_MODEL_TYPE=full)")
    m = Model.GetRootAs(bytes(table), 0)
    g = m.Subgraphs(0)

    def data_of(t):
        return m.Buffers(t.Buffer()).DataAsNumpy().tobytes() if t.Buffer() else b""

    tensors = []
    for i in range(g.TensorsLength()):
        t = g.Tensors(i)
        tensors.append({"name": t.Name().decode(), "type": t.DataType(),
                        "scales": t.ScalesAsNumpy().astype(np.float32) if t.ScalesLength() else np.zeros(0, np.float32),
                        "zero_points": t.ZeroPointsAsNumpy().astype(np.int64) if t.ZeroPointsLength()
                        else np.zeros(0, np.int64),
                        "tensor": t, "data": data_of})
    layers = []
    for k in range(g.OperatorsLength()):
        o = g.Operators(k)
        tasks = []
        for j in range(o.TasksLength()):
            task = o.Tasks(j)
            words = np.frombuffer(data_of(g.Tensors(task.CommandTensor())), np.uint64)
            regs = {int((v >> 16) & 0xFFFF): int(v >> 32) for v in words}
            patches = {task.Patches(i).Register(): (tensors[task.Patches(i).TensorIndex()]["name"],
                                                     task.Patches(i).Offset())
                       for i in range(task.PatchesLength())}
            tasks.append((regs, patches))
        ins = [tensors[i] for i in o.InputsAsNumpy()] if o.InputsLength() else []
        outs = [tensors[i] for i in o.OutputsAsNumpy()] if o.OutputsLength() else []
        layers.append(Layer((o.Type() or b"").decode(), (o.Name() or b"").decode(), ins, outs, tasks,
                            o.ExecTarget() == _NPU, _alpha(o)))
    inputs = [tensors[i] for i in g.InputsAsNumpy()] if g.InputsLength() else []
    layers.append(Layer("graph inputs", "", [], inputs, [], False))
    return layers


def _tensor_bytes(t):
    return t["data"](t["tensor"])


def _host_values(lib, layer, graph_inputs):
    """What the host runs take for an integer convolution: {field: value}
    and the per-channel factors (None for a per-layer one)."""
    x, w, y = layer.inputs[0], layer.inputs[1], layer.outputs[0]
    b = layer.inputs[2] if len(layer.inputs) > 2 else None
    sx, sy, sw = np.float32(x["scales"][0]), np.float32(y["scales"][0]), w["scales"]
    e = lib.bias_shift(float(b["scales"][0]), float(sw[0]), float(sx)) if b is not None and len(b["scales"]) else 0
    largest = np.float32(sw.max())
    per_channel = len(sw) > 1
    factor = np.float32(np.float32(largest * sx) / sy) if per_channel else \
        np.float32(np.float32(np.float32(np.float32(2.0 ** e) * sx) * largest) / sy)
    fixed = lib.fixed16(float(factor))
    mantissa, shift = fixed if fixed is not None else (0, 0)
    want = {"truncation": e, "output multiplier": mantissa,
            "output shift": shift + (14 - e) if per_channel else shift - e,
            "output zero point": int(y["zero_points"][0]) if len(y["zero_points"]) else 0}
    if x["name"] not in graph_inputs:
        want["input zero point"] = int(x["zero_points"][0]) if len(x["zero_points"]) else 0
    # One weight zero point for the layer (the sums of every channel take
    # it), or one a channel, which only the records can give.
    zw = w["zero_points"]
    want["weight zero point"] = int(zw[0]) if len(set(zw.tolist())) == 1 else 0 if not len(zw) else \
        "one a channel: {}".format(zw.tolist())
    channels = np.asarray(lib.channel_factors(sw.tolist(), float(largest)), np.int64) if per_channel else None
    return want, channels, per_channel


def _chip_values(generation, regs, per_channel):
    got = {"truncation": field(regs, generation, _TRUNCATION[generation]),
           "output multiplier": field(regs, generation, _MULTIPLIER, True),
           "output zero point": field(regs, generation, _OUTPUT_ZERO, True)}
    shift = field(regs, generation, _SHIFT)
    got["output shift"] = shift + field(regs, generation, _CHANNEL_SHIFT[generation]) if per_channel else shift
    z = field(regs, generation, _INPUT_ZERO, True)
    # A depthwise int8 tile gives the zero point's byte to both bytes of its
    # low half.
    low = z & 0xFFFF
    got["input zero point"] = z if low >> 8 != low & 0xFF else (low & 0xFF) - ((low & 0x80) << 1)
    got["weight zero point"] = -field(regs, generation, _WEIGHT_ZERO[generation], True)
    if generation in ("t3", "t4") and not field(regs, generation, "Reg4054Bits31_1"):
        # A tile without the output stage's zero point (a depthwise one)
        # takes the layer's in the front end: T3's as a 17-bit value, T4's
        # the byte of -zw in both bytes of the low half.
        front = field(regs, generation, "Reg1074Bits0_17", generation == "t3")
        got["weight zero point"] = -front if generation == "t3" else ((128 - (front & 0xFF)) & 0xFF) - 128
    return got


def _channel_records(regs, patches, layer, bias=True):
    """(first channel, factors or None, weight zero points or None) that a
    tile's records hold (a field the records' content leaves out: None),
    or None where its tasks stream no records (``bias``: none with a bias
    of each channel)."""
    if _RECORDS not in patches:
        return None
    content = (regs.get(0x501C, 0) >> 1) & 0x7
    if not content & 1 if bias else not content:
        return None
    fields = [f for bit, f in ((1, ("b", "<i4")), (2, ("z", "<i2")), (4, ("m", "<i2"))) if content & bit]
    size = np.dtype(fields).itemsize
    name, offset = patches[_RECORDS]
    records = next((_tensor_bytes(t) for t in layer.inputs if t["name"] == name), b"")
    n = (regs.get(0x5014, 0) & 0x1FFF) + 1
    if not bias and not offset % size:
        # A stage's operand records past the layer's channels (to the
        # channel atom) feed channels of the tile that hold nothing.
        n = min(n, (len(records) - offset) // size)
    if offset % size or offset + n * size > len(records):
        return None
    got = np.frombuffer(records[offset:offset + n * size], fields)
    return (offset // size, got["m"].astype(np.int64) if content & 4 else None,
            -got["z"].astype(np.int64) if content & 2 else None)


def _zero(t):
    return int(t["zero_points"][0]) if len(t["zero_points"]) else 0


class Near:
    """A host's factor that the chip's fixed-point form holds to within one
    part in 2^14: a Mul by a one-element factor, which the chip folds into
    its output conversion (one rounding of (code - zero point) x factor)
    where the host runs multiply by the code and round the factor alone."""

    def __init__(self, value):
        self.value = value

    def __ne__(self, other):
        return abs(other - self.value) > abs(self.value) / 2 ** 14 or (self.value == 0) != (other == 0)

    def __str__(self):
        return "about " + _said(self.value)


def _stage_values(lib, generation, layer, regs, constants):
    """(host's, chip's) values of a stand-alone Relu, a sum or difference of
    two int8 tensors, or a product of two or of one and a one-element factor
    on the element-wise stage: the operands' offsets (less their zero
    points) and factors, the output conversion's factor and zero point;
    factors as exact fractions."""
    y = layer.outputs[0]
    sy = np.float32(y["scales"][0])
    out = field(regs, generation, _MULTIPLIER, True), field(regs, generation, _SHIFT)
    got = {"output factor": fixed_value(*out), "output zero point": field(regs, generation, _OUTPUT_ZERO, True),
           "first operand offset": field(regs, generation, _FIRST_OFFSET[generation], True)}
    a = layer.inputs[0]
    want = {"output zero point": _zero(y), "first operand offset": -_zero(a)}
    sa = np.float32(a["scales"][0])
    if layer.kind in _RELUS:
        # The same scales copy the steps; others requantise by their ratio.
        want["output factor"] = fixed_value(1, 0) if sa == sy else _host_fixed(lib, np.float32(sa / sy))
        return want, got
    if layer.kind in _LEAKY:
        # The steps at or above the zero point x 2^14, those below x the
        # slope, requantised by in scale / (2^14 x out scale).
        k = field(regs, generation, _PRE_SCALE[generation])
        want["output factor"] = _host_fixed(lib, np.float32(sa / np.float32(np.float32(2.0 ** _SLOPE_BITS) * sy)))
        want["slope"] = fixed_value(lib.leaky_slope(float(layer.alpha)), _SLOPE_BITS)
        got["slope"] = fixed_value(field(regs, generation, _SLOPE, True), k)
        # The chip's positive steps are d x 2^k, the host runs' d x 2^14 (a
        # slope of 2 or more pre-scales by less): its factor at 2^14 steps.
        got["output factor"] = got["output factor"] * fixed_value(2 ** k, _SLOPE_BITS)
        return want, got
    b = layer.inputs[1]
    sb = np.float32(b["scales"][0]) if len(b["scales"]) else np.float32(1)
    if layer.kind in _PRODUCTS:
        product = _host_fixed(lib, np.float32(np.float32(sa * sb) / sy))
        if b["name"] in constants and b["type"] == _FLOAT:
            # A real factor (no codes) joins the output conversion.
            f = np.float32(np.asarray(constants[b["name"]]).reshape(-1)[0])
            want["output factor"] = _host_fixed(lib, np.float32(np.float32(f * sa) / sy))
        elif b["name"] in constants:
            value = np.asarray(constants[b["name"]]).reshape(-1)
            # A float factor takes the codes every run converts it to.
            code = int(value[0]) if value.dtype.kind in "iu" else \
                int(lib.grid_codes(value.astype(np.float32), float(sb), _zero(b), -32768, 32767)[0])
            want["output factor"] = Near(product * (code - _zero(b)))
        else:
            want.update({"output factor": product, "second operand offset": -_zero(b)})
            got["second operand offset"] = field(regs, generation, _SECOND_OFFSET, True)
        return want, got
    first, second, output = lib.sum_grid(float(sa), float(sb), float(sy))
    sign = -1 if layer.kind in _DIFFERENCES else 1
    want.update({"output factor": _host_fixed(lib, output), "first operand factor": _host_fixed(lib, first),
                 "second operand offset": -_zero(b), "second operand factor": sign * _host_fixed(lib, second)})
    got.update({"first operand factor": fixed_value(field(regs, generation, _FIRST_MANTISSA[generation], True),
                                                    field(regs, generation, _FIRST_SHIFT[generation])),
                "second operand offset": field(regs, generation, _SECOND_OFFSET, True),
                "second operand factor": fixed_value(field(regs, generation, _SECOND_MANTISSA, True),
                                                     field(regs, generation, _SECOND_SHIFT))})
    return want, got


def npu_multiply_add(value, zero_point, mantissa, shift):
    """value x mantissa / 2^shift + zero_point as the output conversion
    computes it (the magnitude rounded half to even), held in 32 bits."""
    a = int(mantissa) * int(value) + int(zero_point) * (1 << shift)
    q, rest = divmod(abs(a), 1 << shift)
    if shift and (rest > 1 << (shift - 1) or (rest == 1 << (shift - 1) and q & 1)):
        q += 1
    return max(-2 ** 31, min(2 ** 31 - 1, q if a >= 0 else -q))


def _bound(layer, i, constants):
    """A Clip's bound i (1: lower, 2: upper) as the graph gives it: its
    value, None where it has none, or False where the graph holds no
    constant of it."""
    if len(layer.inputs) <= i or not layer.inputs[i]["name"]:
        return None
    value = constants.get(layer.inputs[i]["name"])
    return False if value is None or np.size(value) != 1 else float(np.asarray(value, np.float32).reshape(-1)[0])


def _clip_bound_code(bound, scale, zero_point, absent):
    """clipBoundCode held within the int8 codes: the bound's steps in
    single precision rounded half to even, the zero point added."""
    if bound is None:
        return absent
    with np.errstate(all="ignore"):
        steps = np.rint(np.float32(bound) / np.float32(scale))
    if np.isnan(steps):
        return absent
    return int(min(max(float(steps) + zero_point, -128), 127))


# The forms in which the readers of the stage's activations take the units
# they read, {unit: {field: value}} (an adder of a scalar operand, the
# Part's "arithmetic unit as adder"; a multiplier of its scalar mantissa,
# unshifted; the second stage's multiplier fed by a PRelu's slope codes).
_ADDER_FORMS = {
    "lite": {"stage 1 adder": {"Reg4040Bits2_2": 2, "Reg4040Bits8_1": 0},
             "stage 2 adder": {"Reg4060Bits2_2": 2, "Reg4060Bits8_1": 0},
             "stage 3 adder": {"Reg4070Bits3_2": 2, "Reg4070Bits2_1": 0, "Reg4070Bits6_1": 0, "Reg4070Bits28_2": 1}},
    "t3": {"stage 1 adder": {"Reg4040Bits19_3": 2, "Reg4040Bits7_1": 0},
           "stage 2 adder": {"Reg4060Bits2_2": 2, "Reg4060Bits8_1": 0}}}
_ADDER_FORMS["v2"], _ADDER_FORMS["t4"] = _ADDER_FORMS["lite"], _ADDER_FORMS["t3"]
_SCALAR_MULTIPLIER = {"lite": {"Reg4048Bits0_1_lite": 0, "Reg4048Bits8_6_lite": 0},
                      "v2": {"Reg4048Bits0_1_lite": 0, "Reg4048Bits8_6_lite": 0},
                      "t3": {"Reg4050Bits0_1_t3": 0, "Reg4040Bits9_6": 0},
                      "t4": {"Reg4050Bits0_1_t3": 0, "Reg4040Bits9_6": 0}}
_SLOPE_MULTIPLIER = {"Reg4060Bits5_1": 1, "Reg4068Bits0_1": 1, "Reg4068Bits8_6": 0, "Reg4010Bits10_6": 0,
                     "Reg5028Bits1_3": 4}
# Lite's and V2's third stage takes its scalar operand in eight registers.
_EIGHT_OPERANDS = ["Reg40%02XBits0_32" % a for a in range(0x90, 0xB0, 4)]


def _adders(generation, *stages):
    """{unit: form} of the adders of the stages given."""
    return {"stage %d adder" % i: _ADDER_FORMS[generation]["stage %d adder" % i] for i in stages
            if "stage %d adder" % i in _ADDER_FORMS[generation]}


def _check_stage(report, seen, layer, generation, regs, units, optional=(), forms=None, stages=(1, 2, 3)):
    """Compares the units in use of a task's stage (of its stages
    ``stages``) with those the layer's reader models: ``units`` all, and of
    ``optional`` any; and each modelled unit in use with its form
    (``forms``: {unit: {field: value}}), where a stage the reader does not
    model would be misread."""
    used = {u for u in stage_units(generation, regs) if int(u[6]) in stages}
    modelled = set(units) | (set(optional) & used)
    want, got = {"stage units": ", ".join(sorted(modelled))}, {"stage units": ", ".join(sorted(used))}
    for unit, values in (forms or {}).items():
        if unit in used & modelled:
            for name, value in values.items():
                want["form of the %s: %s" % (unit, name)] = value
                got["form of the %s: %s" % (unit, name)] = field(regs, generation, name)
    if generation in ("lite", "v2") and "stage 3 adder" in used & modelled:
        want["operands of the stage 3 adder"] = "one value"
        got["operands of the stage 3 adder"] = "one value" if len({field(regs, generation, n)
                                                                  for n in _EIGHT_OPERANDS}) == 1 else "several"
    for i in (stages if generation in ("t3", "t4") else ()):
        if "stage %d" % i in used:
            # Each bound of a sub-stage in use has its second register.
            bounds = [field(regs, generation, n) for n in _SUB_STAGE_BOUNDS[i - 1][1:] + _BOUND_COPIES[i - 1]]
            want["bounds of stage %d in both registers" % i] = "the same"
            got["bounds of stage %d in both registers" % i] = "the same" if bounds[:2] == bounds[2:] else \
                "{} and {}".format(bounds[:2], bounds[2:])
    _compare(report, seen, layer, want, got)


# The int8 Clip between codes: the stage's input offset, its multiplier of
# the steps (2^fine) and that multiplier's bypass, and the bounds on that
# grid (Lite and V2: a move down by the lower bound, a unit range from 0, a
# move back up; T3 and T4: a lower and an upper bound).
_CLIP_FINE_BYPASS = {"lite": "Reg4040Bits4_1_lite", "v2": "Reg4040Bits4_1_lite", "t3": "Reg4050Bits1_1_t3",
                     "t4": "Reg4050Bits1_1_t3"}
_CODES = np.arange(-128, 128, dtype=np.int64)


def _chip_clip(generation, regs):
    """The int8 output the chip gives each int8 input code (-128..127) of
    a stand-alone Clip's task."""
    offset = field(regs, generation, _FIRST_OFFSET[generation], True)
    fine = 1 if field(regs, generation, _CLIP_FINE_BYPASS[generation]) else \
        field(regs, generation, _FIRST_MANTISSA[generation], True)
    if generation in ("lite", "v2"):
        down, up = field(regs, generation, "Reg4064Bits0_32", True), field(regs, generation, "Reg4090Bits0_32", True)
        top = field(regs, generation, "Reg406CBits0_32", True) if field(regs, generation, "Reg4060Bits7_1") else 2 ** 40
        clamp = lambda v: min(max(v + down, 0), top) + up  # noqa: E731
    else:
        lower = field(regs, generation, "Reg404CBits0_32", True)
        upper = field(regs, generation, "Reg401CBits0_32", True)
        clamp = lambda v: min(max(v, lower), upper)  # noqa: E731
    m, s = field(regs, generation, _MULTIPLIER, True), field(regs, generation, _SHIFT)
    z = field(regs, generation, _OUTPUT_ZERO, True)
    return np.array([min(max(npu_multiply_add(clamp((int(c) + offset) * fine), z, m, s), -128), 127)
                     for c in _CODES], np.int64)


def read_clip(report, seen, lib, generation, layer, constants):
    """A stand-alone int8 Clip (Relu6 among them): the output the chip
    gives each input code against both host runs' rule, the code
    requantised (a copy where the scales agree, else the fixed-point form
    of in scale / out scale), then held between the bounds' own output
    codes (clipBoundCode). False where it is not one the read-back takes."""
    x, y = (layer.inputs[0] if layer.inputs else None), (layer.outputs[0] if layer.outputs else None)
    if x is None or y is None or x["type"] != _INT8 or y["type"] != _INT8 or len(x["scales"]) != 1 \
            or len(y["scales"]) != 1 or not layer.tasks:
        return False
    lower, upper = _bound(layer, 1, constants), _bound(layer, 2, constants)
    if lower is False or upper is False:
        return False
    sx, sy, zx, zy = np.float32(x["scales"][0]), np.float32(y["scales"][0]), _zero(x), _zero(y)
    steps = _CODES - zx
    codes = steps + zy if sx == sy else np.asarray(lib.fixed_multiply_add(steps.astype(np.float64), zy,
                                                                          float(np.float32(sx / sy))), np.int64)
    low, high = _clip_bound_code(lower, sy, zy, -128), _clip_bound_code(upper, sy, zy, 127)
    host = np.minimum(np.maximum(np.clip(codes, -128, 127), low), high)
    report["layers"] += 1
    lite = generation in ("lite", "v2")
    units = ("stage 1", "stage 1 adder", "stage 2", "stage 2 adder", "stage 2 ReLU unit", "stage 3",
             "stage 3 adder") if lite else ("stage 1", "stage 1 adder")
    forms = dict(_adders(generation, 1, 2, 3),
                 **{"stage 1 multiplier": dict(_SCALAR_MULTIPLIER[generation], **{_PRE_SCALE[generation]: 0})})
    for regs, _ in layer.tasks:
        _check_stage(report, seen, layer, generation, regs, units, ("stage 1 multiplier",), forms)
        _compare_channels(report, seen, layer, "output of input code", -128, _chip_clip(generation, regs), host)
    return True


def read_prelu(report, seen, lib, generation, layer, constants):
    """A stand-alone int8 PRelu of a slope a channel: its int16 slope codes
    and their grid (preluSlopeGrid, preluSlopeCode over the graph's float
    slope), and the stage's 16-bit output factor at that grid (grid x in
    scale / out scale: the steps at or above the zero point pre-scaled by
    1 / grid, those below multiplied by their channel's code). False where
    it is not one the read-back takes."""
    if len(layer.inputs) < 2 or not layer.outputs or not layer.tasks:
        return False
    x, slope, y = layer.inputs[0], layer.inputs[1], layer.outputs[0]
    given = constants.get(slope["name"])
    if x["type"] != _INT8 or y["type"] != _INT8 or slope["type"] != _INT16 or given is None \
            or np.size(given) < 2 or len(x["scales"]) != 1 or len(y["scales"]) != 1:
        return False
    codes, grid = lib.prelu_slope_codes(np.asarray(given, np.float32).reshape(-1))
    codes = np.asarray(codes, np.int64).reshape(-1)
    chip = np.frombuffer(_tensor_bytes(slope), "<i2").astype(np.int64)
    report["layers"] += 1
    if len(chip) != len(codes):
        report["values"] += 1
        report["differences"].append((layer.name, "slope codes", "%d codes" % len(chip), "%d codes" % len(codes)))
        return True
    _compare_channels(report, seen, layer, "slope code of channel", 0, chip, codes)
    grid = fixed_value(1, round(-np.log2(grid)))
    sx, sy = np.float32(x["scales"][0]), np.float32(y["scales"][0])
    want = {"slope grid": grid, "output factor": _host_fixed(lib, np.float32(np.float32(np.float32(grid) * sx) / sy)),
            "output zero point": _zero(y), "first operand offset": -_zero(x)}
    for regs, patches in layer.tasks:
        k = field(regs, generation, _PRE_SCALE[generation])
        got = {"slope grid": fixed_value(1, k) if len(slope["scales"]) == 1 and
               slope["scales"][0] == np.float32(grid)
               and patches.get(0x502C, ("",))[0] == slope["name"] else "no slope stream of the grid's scale",
               # The chip's positive steps are d x its first multiplier, the
               # host runs' d / grid.
               "output factor": fixed_value(field(regs, generation, _MULTIPLIER, True), field(regs, generation, _SHIFT))
               * field(regs, generation, _FIRST_MANTISSA[generation]) * grid,
               "output zero point": field(regs, generation, _OUTPUT_ZERO, True),
               "first operand offset": field(regs, generation, _FIRST_OFFSET[generation], True)}
        _compare(report, seen, layer, want, got)
        # The first stage's multiplier pre-scales (by its mantissa: its
        # stage shift is the grid's), the second's takes the slope codes.
        _check_stage(report, seen, layer, generation, regs,
                     ("stage 1", "stage 1 adder", "stage 1 multiplier", "stage 2", "stage 2 multiplier"),
                     forms=dict(_adders(generation, 1), **{"stage 1 multiplier": _SCALAR_MULTIPLIER[generation],
                                                            "stage 2 multiplier": _SLOPE_MULTIPLIER}))
    return True


# The readers of the activation layers of the stage, by kind: each reads a
# layer's tasks into the report and says whether it took the layer.
ACTIVATION_READERS = {"Clip": read_clip, "PRelu": read_prelu}


# The clamping units of the stage, in order: Lite's and V2's stages (its
# bypass, its ReLU unit's bypass, the unit's upper bound on and its value,
# from the unit's 0 up), T3's and T4's sub-stages (its bypass, its lower and
# upper bound, 32-bit, each off at its end value).
_RELU_UNITS = (("Reg4040Bits0_1", "Reg4040Bits6_1_lite", "Reg4040Bits7_1_lite", "Reg404CBits0_32_lite"),
               ("Reg4060Bits0_1", "Reg4060Bits6_1", "Reg4060Bits7_1", "Reg406CBits0_32"),
               ("Reg4070Bits0_1", "Reg4070Bits9_1", "Reg4070Bits10_1", "Reg407CBits0_32"))
_SUB_STAGE_BOUNDS = (("Reg4040Bits0_1", "Reg404CBits0_32", "Reg401CBits0_32"),
                     ("Reg4060Bits0_1", "Reg406CBits0_32_t3", "Reg4028Bits0_32"),
                     ("Reg4070Bits0_1", "Reg407CBits0_32_t3", "Reg402CBits0_32"))
_BOUND_COPIES = (("Reg40D8Bits0_32", "Reg40DCBits0_32"), ("Reg40E0Bits0_32", "Reg40E4Bits0_32"),
                 ("Reg40E8Bits0_32", "Reg40ECBits0_32"))


def _said_bounds(lower, upper):
    return "{} to {}".format("none" if lower is None else lower, "none" if upper is None else upper)


def stage_clamps(generation, regs):
    """The bounds ("lower to upper", "none" for an end without one) at
    which the stage's units clamp the values they take (the sums of a
    convolution or of an addition, before the output conversion), one a
    unit that clamps, joined by ", "; "none" where none does."""
    clamps = []
    if generation in ("lite", "v2"):
        for bypass, relu, upper_on, upper in _RELU_UNITS:
            if not field(regs, generation, bypass) and not field(regs, generation, relu):
                clamps.append(_said_bounds(0, field(regs, generation, upper, True)
                                           if field(regs, generation, upper_on) else None))
    else:
        for bypass, lower, upper in _SUB_STAGE_BOUNDS:
            lo, hi = field(regs, generation, lower, True), field(regs, generation, upper, True)
            if not field(regs, generation, bypass) and (lo, hi) != (-2 ** 31, 2 ** 31 - 1):
                clamps.append(_said_bounds(None if lo == -2 ** 31 else lo, None if hi == 2 ** 31 - 1 else hi))
    return ", ".join(clamps) or "none"


# The first sub-stage of a T3 or T4 convolution or sum (the bounds after it
# are read with the activation's).
_OWN_SUB_STAGE = ("stage 1", "stage 1 adder", "stage 1 multiplier")


def read_fused_relu(report, seen, generation, layer, constants):
    """The bounds of a Relu fused into an int8 convolution or sum: both
    host runs take the layer's output at or above its zero point, the
    sums' 0, and no upper bound; the stage must clamp at 0 alone, once."""
    if not layer.outputs or layer.outputs[0]["type"] != _INT8 or not layer.inputs \
            or layer.inputs[0]["type"] != _INT8:
        return
    lite = generation in ("lite", "v2")
    # The stages after the layer's own hold the Relu's unit alone (a sum's
    # second operand is its third stage's).
    stages, units = {("ConvRelu", True): ((2, 3), ("stage 2", "stage 2 ReLU unit", "stage 3", "stage 3 ReLU unit")),
                     ("AddRelu", True): ((2,), ("stage 2", "stage 2 ReLU unit")),
                     ("ConvRelu", False): ((1, 2, 3), _OWN_SUB_STAGE + ("stage 2", "stage 3")),
                     ("AddRelu", False): ((1, 2), _OWN_SUB_STAGE + ("stage 2",))}[layer.kind, lite]
    for regs, _ in layer.tasks:
        _compare(report, seen, layer, {"activation bounds": _said_bounds(0, None)},
                 {"activation bounds": stage_clamps(generation, regs)})
        _check_stage(report, seen, layer, generation, regs, (), units, stages=stages)


def _stage_function(generation, regs):
    """What the stage's units after a convolution's first make of a value
    of its sums (Lite, V2: stages 2 and 3, each an adder, then its ReLU
    unit from 0 up to its upper bound; T3, T4: the sub-stages' bounds,
    sub-stage 2's adder before its own), and the values at which it bends."""
    steps, bends = [], set()
    if generation in ("lite", "v2"):
        units = (("Reg4060Bits2_2", "Reg4064Bits0_32") + _RELU_UNITS[1], ("Reg4070Bits3_2", "Reg4090Bits0_32")
                 + _RELU_UNITS[2])
        for code, operand, bypass, relu, upper_on, upper in units:
            if field(regs, generation, bypass):
                continue
            add = field(regs, generation, operand, True) if field(regs, generation, code) == 2 else 0
            top = field(regs, generation, upper, True) if field(regs, generation, upper_on) else None
            steps.append((add, None if field(regs, generation, relu) else 0, top))
    else:
        for i, (bypass, lower, upper) in enumerate(_SUB_STAGE_BOUNDS):
            if field(regs, generation, bypass):
                continue
            add = field(regs, generation, "Reg4064Bits0_32", True) \
                if i == 1 and field(regs, generation, "Reg4060Bits2_2") == 2 else 0
            steps.append((add, field(regs, generation, lower, True), field(regs, generation, upper, True)))
    moved = 0
    for add, lo, hi in steps:
        moved += add
        bends.update(b - moved for b in (lo, hi) if b is not None)

    def apply(v):
        for add, lo, hi in steps:
            v += add
            v = v if lo is None or v >= lo else lo
            v = v if hi is None or v <= hi else hi
        return v
    return apply, bends


def read_fused_clip(report, seen, generation, layer, constants):
    """The bounds of a Clip (a Relu6) fused into an int8 convolution: both
    host runs take the layer's output held between the bounds' own codes
    (clipBoundCode); the chip clamps the sums. Compared: the output of the
    sums at every value where either bends (and one step either side), the
    first past the upper bound's code and the ends of the sums."""
    bounds = constants.get(("Clip", layer.outputs[0]["name"])) if layer.outputs else None
    if bounds is None or layer.outputs[0]["type"] != _INT8 or len(layer.outputs[0]["scales"]) != 1:
        return
    y = layer.outputs[0]
    low = _clip_bound_code(bounds[0], np.float32(y["scales"][0]), _zero(y), -128)
    high = _clip_bound_code(bounds[1], np.float32(y["scales"][0]), _zero(y), 127)
    limit = 2 ** 31
    # The convolution's own first stage (Lite, V2: no ReLU unit of it),
    # then the adders and clamps that _stage_function models.
    units = ("stage 1", "stage 1 adder", "stage 1 multiplier", "stage 2", "stage 2 adder", "stage 2 ReLU unit",
             "stage 3", "stage 3 adder", "stage 3 ReLU unit") if generation in ("lite", "v2") else \
        _OWN_SUB_STAGE + ("stage 2", "stage 2 adder", "stage 3")
    for regs, _ in layer.tasks:
        _check_stage(report, seen, layer, generation, regs, (), units, _adders(generation, 2, 3))
        m, s = field(regs, generation, _MULTIPLIER, True), field(regs, generation, _SHIFT)
        z = field(regs, generation, _OUTPUT_ZERO, True)
        out = lambda v: min(max(npu_multiply_add(v, z, m, s), -128), 127)  # noqa: E731
        apply, bends = _stage_function(generation, regs)
        for code in (low, high, high + 1):
            # The least sum whose output reaches the code: the bounds' own
            # codes, and the first past the upper one, where an output the
            # chip does not hold first parts from the host runs'.
            lo, hi = -limit, limit - 1
            while lo < hi:
                mid = (lo + hi) // 2
                lo, hi = (lo, mid) if out(mid) >= code else (mid + 1, hi)
            bends.add(lo)
        # And the ends of the sums.
        points = sorted({min(max(b + d, -limit), limit - 1) for b in bends | {0, -limit, limit - 1} for d in (-1, 0, 1)})
        chip = np.array([out(apply(v)) for v in points], np.int64)
        host = np.array([min(max(out(v), low), high) for v in points], np.int64)
        report["values"] += len(points)
        bad = np.nonzero(chip != host)[0]
        if len(bad) and (layer.name, "activation bounds") not in seen:
            seen.add((layer.name, "activation bounds"))
            i = int(bad[0])
            report["differences"].append((layer.name, "activation bounds: the output of the sums' %d" % points[i],
                                          int(chip[i]), int(host[i])))


# The readers of an activation fused into a convolution or a sum, by the
# fused layer's kind; each adds the activation's values to those of the
# layer's own reader.
FUSED_READERS = {"ConvRelu": read_fused_relu, "AddRelu": read_fused_relu, "ConvClip": read_fused_clip}


def prelu_slopes(onnx_path):
    """{name: values} of the slopes of more than one element of the PRelu
    layers of the annotated model that a build compiled."""
    import onnx
    from onnx import numpy_helper

    m = onnx.load(onnx_path)
    names = {n.input[1] for n in m.graph.node if n.op_type == "PRelu" and len(n.input) > 1}
    return {t.name: numpy_helper.to_array(t) for t in m.graph.initializer
            if t.name in names and int(np.prod(t.dims)) > 1}


def clip_bounds(onnx_path):
    """{("Clip", output name): (lower, upper)} of the Clip layers of the
    annotated model that a build compiled whose bounds are constants (None
    for a bound it has not)."""
    import onnx
    from onnx import numpy_helper

    m = onnx.load(onnx_path)
    values = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer if int(np.prod(t.dims)) == 1}
    found = {}
    for n in m.graph.node:
        if n.op_type != "Clip" or len(n.output) != 1:
            continue
        names = list(n.input[1:3]) + [""] * (3 - len(n.input))
        if all(not name or name in values for name in names):
            found["Clip", n.output[0]] = tuple(float(np.float32(values[name].reshape(-1)[0])) if name else None
                                               for name in names)
    return found


# The key of graph_constants' {name: values} of the constant operands of
# the element-wise layers (stage_operands).
_OPERANDS = ("operands",)


def stage_operands(onnx_path):
    """{name: values} of the constants that the Add, Sub and Mul layers of
    the annotated model that a build compiled read."""
    import onnx
    from onnx import numpy_helper

    m = onnx.load(onnx_path)
    names = {i for n in m.graph.node if n.op_type in _SUMS + _DIFFERENCES + _PRODUCTS for i in n.input}
    return {t.name: numpy_helper.to_array(t) for t in m.graph.initializer if t.name in names}


def graph_constants(onnx_path):
    """The constants the read-back takes of the annotated model a build
    compiled: model_constants', the PRelu slopes (prelu_slopes), the Clip
    bounds (clip_bounds) and under _OPERANDS the element-wise layers'
    constant operands (stage_operands)."""
    found = model_constants(onnx_path)
    found.update(prelu_slopes(onnx_path))
    found.update(clip_bounds(onnx_path))
    found[_OPERANDS] = stage_operands(onnx_path)
    return found


def _stage_layer(layer, features, constants):
    """Whether the layer is one the element-wise stage computes that the
    read-back takes: a stand-alone int8 Relu, a sum or difference of two
    int8 tensors, a product of two or of one and a one-element int16
    factor whose codes ``constants`` holds."""
    single = _RELUS + _LEAKY
    if layer.kind not in _SUMS + _DIFFERENCES + _PRODUCTS + single or not layer.outputs or not layer.tasks:
        return False
    if layer.kind in _LEAKY and layer.alpha is None:
        return False
    ins = layer.inputs[:1] if layer.kind in single else layer.inputs
    if len(ins) != (1 if layer.kind in single else 2):
        return False
    real = len(ins) == 2 and ins[1]["type"] == _FLOAT and not len(ins[1]["scales"])
    if not all(len(t["scales"]) == 1 for t in ins[:2 - real] + layer.outputs):
        return False
    if layer.outputs[0]["type"] != _INT8 or ins[0]["type"] != _INT8 or ins[0]["name"] not in features:
        return False
    if len(ins) == 1 or (ins[1]["type"] == _INT8 and ins[1]["name"] in features):
        return True
    factor = constants.get(ins[1]["name"])
    return layer.kind in _PRODUCTS and (real or ins[1]["type"] == _INT16) and factor is not None \
        and np.size(factor) == 1


def _compare(report, seen, layer, want, got):
    """Counts the values of one task; the first difference of each field of
    a layer is reported."""
    for name, value in want.items():
        report["values"] += 1
        if got[name] != value and (layer.name, name) not in seen:
            seen.add((layer.name, name))
            report["differences"].append((layer.name, name, _said(got[name]), _said(value)))


def _compare_channels(report, seen, layer, name, first, chip, host):
    """Counts the values of channels first, ... of one task's records; the
    first difference of the layer's field is reported."""
    report["values"] += len(host)
    bad = np.nonzero(chip[:len(host)] != host)[0]
    if len(bad) and (layer.name, name) not in seen:
        seen.add((layer.name, name))
        c = int(bad[0])
        report["differences"].append((layer.name, "%s %d" % (name, first + c), int(chip[c]), int(host[c])))


def _said(value):
    return str(value) if getattr(value, "denominator", 1) == 1 else "{} ({:.6g})".format(value, float(value))


def readback(data, chip, lib, constants=None, normalisations=None):
    """The read-back of the compiled model ``data`` built for ``chip``:
    {"layers": layers checked, "values": values compared, "differences":
    [(layer, field, chip's value, host's value)], "skipped": {kind: NPU
    layers of that kind not read back}, "cpu": layers the CPU runs,
    "records not read": tasks of a per-channel layer whose records (its
    channels' factors) were not found}, the first difference of each field
    of a layer. ``lib`` is libqelvc; ``constants`` (name: codes)
    the integer constants of the graph that the compiled model keeps in its
    tasks (a Mul's one-element factor), as the annotated model holds them
    (``model_constants``); ``normalisations`` (graph input name: (means,
    stds)) those by which the host runs convert the graph's inputs
    (``session_normalisations``)."""
    if chip not in GENERATIONS:
        raise ValueError("unknown platform {!r}: it takes {}".format(chip, ", ".join(PLATFORMS)))
    generation = GENERATIONS[chip]
    layers = compiled_layers(data)
    graph_inputs = {t["name"] for t in layers[-1].outputs}
    features = {t["name"] for layer in layers for t in layer.outputs}
    report = {"layers": 0, "values": 0, "differences": [], "skipped": collections.Counter(),
              "cpu": sum(not layer.npu for layer in layers[:-1]), "records not read": 0}
    seen = set()
    context = {"graph inputs": graph_inputs, "features": features, "constants": constants or {},
               "normalisations": normalisations or {},
               "operands": (constants or {}).get(_OPERANDS, {})}
    for layer in (layer for layer in layers if layer.npu):
        if layer.kind in FUSED_READERS:
            FUSED_READERS[layer.kind](report, seen, generation, layer, constants or {})
        reader = ACTIVATION_READERS.get(layer.kind)
        if reader is not None and reader(report, seen, lib, generation, layer, constants or {}):
            continue
        if _stage_layer(layer, features, constants or {}):
            report["layers"] += 1
            for regs, _ in layer.tasks:
                want, got = _stage_values(lib, generation, layer, regs, constants or {})
                _compare(report, seen, layer, want, got)
            continue
        reader = _READERS.get(layer.kind)
        if reader is None or not reader(report, seen, lib, generation, layer, context):
            report["skipped"][layer.kind] += 1
            continue
        report["layers"] += 1
        for extra in _EXTRAS:
            extra(report, seen, lib, generation, layer, context)
    return report


def _read_convolution(report, seen, lib, generation, layer, context, channels_axis=0):
    """Reads back an integer convolution (Conv, a fused one, a Gemm run as
    one): its truncation, output conversion, zero points and each channel's
    factor and weight zero point in its records; False where it is not an
    int8 one. ``channels_axis``: the weights' axis of the output channels."""
    if len(layer.inputs) < 2 or not layer.outputs or not layer.tasks:
        return False
    x, w, y = layer.inputs[0], layer.inputs[1], layer.outputs[0]
    if x["type"] != _INT8 or y["type"] != _INT8 or not len(w["scales"]) or not len(x["scales"]) \
            or not len(y["scales"]):
        return False
    want, channels, per_channel = _host_values(lib, layer, context["graph inputs"])
    for regs, patches in layer.tasks:
        stream = _channel_records(regs, patches, layer)
        got = _chip_values(generation, regs, per_channel)
        if stream is not None and stream[2] is not None:
            # Each channel's zero point is its record's.
            del got["weight zero point"]
        _compare(report, seen, layer, {k: v for k, v in want.items() if k in got}, got)
        if stream is None:
            # A per-channel layer's factors are in its records alone.
            report["records not read"] += per_channel
            continue
        first, factors, zeros = stream
        if per_channel and factors is not None:
            _compare_channels(report, seen, layer, "channel factor", first, factors,
                              channels[first:first + len(factors)])
        if zeros is not None:
            # The layer's output channels (a tile's records may run past
            # them to its kernel atomic, and a kernel the compiler pads
            # the weights with has the multiplier 0: nothing of it is
            # kept).
            count = len(w["scales"]) if per_channel else int(w["tensor"].DimsAsNumpy()[channels_axis])
            zw = np.resize(w["zero_points"] if len(w["zero_points"]) else np.zeros(1, np.int64), count)
            zw = zw[first:first + len(zeros)]
            kept = np.ones(len(zw), bool) if factors is None else factors[:len(zw)] != 0
            _compare_channels(report, seen, layer, "weight zero point", first, np.where(kept, zeros[:len(zw)], zw),
                              zw)
    return True


def _read_transposed(report, seen, lib, generation, layer, context):
    """Reads back an integer ConvTranspose: the same values as a
    convolution's, its weights' output channels on their second axis."""
    return _read_convolution(report, seen, lib, generation, layer, context, channels_axis=1)


# The input conversion of a layer that reads a graph input, the first four
# channels': the factor's mantissa and shift, and the offset (T3's at the
# factor's scale, in 32 bits).
_CONVERSION_MANTISSA = ("Reg1050Bits16_16", "Reg1054Bits16_16", "Reg1058Bits16_16", "Reg105CBits16_16")
_CONVERSION_SHIFT = ("Reg104CBits4_6", "Reg104CBits10_6", "Reg104CBits16_6", "Reg104CBits22_6")
_CONVERSION_OFFSET = ("Reg1050Bits0_16", "Reg1054Bits0_16", "Reg1058Bits0_16", "Reg105CBits0_16")


def _reads_image(generation, regs):
    """Whether a task reads its input as raw pixels, which its front end
    converts (Lite's and V2's pixel formats 8, 10, 11; T3's and T4's flag of
    bit 15)."""
    if generation in ("lite", "v2"):
        return field(regs, generation, "Reg100CBits12_4") >= 8
    return field(regs, generation, "Reg100CBits15_1") == 1


def _read_input_conversion(report, seen, lib, generation, layer, context):
    """Reads back the input conversion of an integer layer that reads a
    graph input as raw pixels: each channel's factor (its fixed-point form)
    and offset, against libqelvc.input_conversion of the input's mean and
    std, which both host runs convert the caller's values by."""
    x = layer.inputs[0] if layer.inputs else None
    # V2's tiles of an image input are given the identity conversion (its
    # emitter writes none): not read back.
    if generation == "v2" or x is None or x["name"] not in context["normalisations"] or x["type"] != _INT8 or not len(x["scales"]):
        return
    means, stds = context["normalisations"][x["name"]]
    # One mean and std a channel (the compiled input's dims are its layout's).
    channels = max(len(means), len(stds))
    for regs, _ in layer.tasks:
        if not _reads_image(generation, regs):
            continue
        want, got = {}, {}
        for c in range(min(channels, 4)):
            conversion = lib.input_conversion(float(stds[c] if c < len(stds) else 1.0),
                                              float(means[c] if c < len(means) else 0.0),
                                              float(x["scales"][0]), _zero(x))
            shift = field(regs, generation, _CONVERSION_SHIFT[c])
            offset = field(regs, generation, _CONVERSION_OFFSET[c], True)
            if generation == "t3":
                offset = fixed_value(offset, shift)
            want["input factor %d" % c] = fixed_value(conversion["mantissa"], conversion["shift"])
            got["input factor %d" % c] = fixed_value(field(regs, generation, _CONVERSION_MANTISSA[c], True), shift)
            want["input offset %d" % c], got["input offset %d" % c] = conversion["offset"], offset
        _compare(report, seen, layer, want, got)


# The element-wise stage's streamed constants: Lite's and V2's second stage
# takes one a channel at 0x502C, the third one an element at 0x5038; the
# first stage's multiplier takes one a channel in the records at 0x5020.
_CHANNEL_OPERAND, _ELEMENT_OPERAND = 0x502C, 0x5038
# The second stage's adder's one-value operand.
_SCALAR_OPERAND = "Reg4064Bits0_32"
_WIDE = {_INT16: ("<i2", -2 ** 15, 2 ** 15 - 1), 6: ("<i4", -2 ** 31, 2 ** 31 - 1)}  # 6: int32


def _constant_operand(layer, context, wide_type):
    """(feature, constant, its values as the graph gives them) of an int8
    layer of the stage whose one constant operand, of the type
    ``wide_type``, has more than one element or is an int32 scalar; None
    for another layer."""
    if len(layer.inputs) != 2 or not layer.outputs or not layer.tasks:
        return None
    features, constants = context["features"], context["operands"]
    kinds = [t["name"] in features for t in layer.inputs]
    if kinds.count(True) != 1:
        return None
    x, k = layer.inputs[kinds.index(False) ^ 1], layer.inputs[kinds.index(False)]
    values = constants.get(k["name"])
    y = layer.outputs[0]
    if x["type"] != _INT8 or y["type"] != _INT8 or k["type"] != wide_type or values is None \
            or any(len(t["scales"]) != 1 for t in (x, k, y)):
        return None
    if wide_type == _INT16 and np.size(values) < 2:
        return None
    return x, k, np.asarray(values, np.float32)


def _host_codes(values, t):
    """The codes of the graph's constant ``values`` on the grid of the
    compiled tensor ``t`` as both host runs take them (rounded, the zero
    point added, saturated to the tensor's type)."""
    from qelv.api.simulator import _codes

    _, lo, hi = _WIDE[t["type"]]
    return _codes(values, np.float32(t["scales"][0]), _zero(t), lo, hi).astype(np.int64).reshape(-1)


def _streamed(report, seen, layer, t, patch, host, name):
    """Compares the elements of the constant ``t`` that a task streams from
    ``patch`` (tensor name, byte offset) with the host runs' codes."""
    dtype = _WIDE[t["type"]][0]
    size = np.dtype(dtype).itemsize
    if patch is None or patch[0] != t["name"] or patch[1] % size:
        report["values"] += 1
        if (layer.name, name) not in seen:
            seen.add((layer.name, name))
            report["differences"].append((layer.name, name, "no stream of {}".format(t["name"]), "its codes"))
        return
    chip = np.frombuffer(_tensor_bytes(t), dtype).astype(np.int64)
    first = patch[1] // size
    _compare_channels(report, seen, layer, name, first, chip[first:], host[first:])


def read_constant_sum(report, seen, lib, generation, layer, context):
    """An int8 Add or Sub of a feature and an int32 constant (a scalar, one
    a channel or one an element): both host runs bring the feature's steps
    to the constant's grid by the fixed-point form of sA / sB
    (mixed_sum_grid), add the constant's codes (a Sub: subtract, or
    subtract the steps from them where the constant comes first) and
    requantise by sB / sO. Read: the feature's offset and factor (stage 1),
    the constant's codes as the stage takes them (the second stage's
    operand, or its stream) and the output conversion."""
    found = _constant_operand(layer, context, 6)
    if found is None:
        return False
    x, k, values = found
    y = layer.outputs[0]
    sx, sk, sy = (np.float32(t["scales"][0]) for t in (x, k, y))
    to_k, _, to_y = lib.mixed_sum_grid(float(sx), float(sk), float(sy))
    if np.size(values) == 1:
        # A scalar's code, as the simulator takes it, from the product of
        # the value and the step's reciprocal in double precision.
        host = np.clip(np.rint(float(values.reshape(-1)[0]) * (1.0 / float(sk))), -2 ** 31, 2 ** 31 - 1)
        host = np.asarray([host], np.int64)
    else:
        host = _host_codes(values, k)
    subtracted = layer.kind in _DIFFERENCES
    # The stage adds the constant to the feature's steps, negated for every
    # Sub; the output conversion negates the sum back where the constant is
    # the one subtracted.
    first_sign = -1 if subtracted else 1
    out_sign = -1 if subtracted and layer.inputs[0] is x else 1
    report["layers"] += 1
    for regs, patches in layer.tasks:
        want = {"first operand offset": -_zero(x), "first operand factor": first_sign * _host_fixed(lib, to_k),
                "output factor": out_sign * _host_fixed(lib, to_y), "output zero point": _zero(y)}
        got = {"first operand offset": field(regs, generation, _FIRST_OFFSET[generation], True),
               "first operand factor": fixed_value(field(regs, generation, _FIRST_MANTISSA[generation], True),
                                                   field(regs, generation, _FIRST_SHIFT[generation])),
               "output factor": fixed_value(field(regs, generation, _MULTIPLIER, True),
                                            field(regs, generation, _SHIFT)),
               "output zero point": field(regs, generation, _OUTPUT_ZERO, True)}
        if np.size(values) == 1:
            want["constant code"], got["constant code"] = int(host[0]), field(regs, generation, _SCALAR_OPERAND, True)
            stage = "stage 2"
        else:
            channel = _CHANNEL_OPERAND in patches
            stage = "stage 2" if channel else "stage 3"
            _streamed(report, seen, layer, k, patches.get(_CHANNEL_OPERAND if channel else _ELEMENT_OPERAND),
                      host, "constant code of element")
        _compare(report, seen, layer, want, got)
        # T3's and T4's third sub-stage adds its stream with no adder of
        # its own.
        adder = () if stage == "stage 3" and generation in ("t3", "t4") else (stage + " adder",)
        _check_stage(report, seen, layer, generation, regs,
                     ("stage 1", "stage 1 adder", "stage 1 multiplier", stage) + adder)
    return True


def read_constant_product(report, seen, lib, generation, layer, context):
    """An int8 Mul of a feature and an int16 constant of one value a
    channel (either operand): both host runs multiply the feature's steps
    by the constant's (its codes less its zero point) and requantise by
    sA x sB / sO. Read: the feature's offset (stage 1's adder), the
    multipliers that the first stage's multiplier takes from its records
    and the output conversion."""
    found = _constant_operand(layer, context, _INT16)
    if found is None:
        return False
    x, k, values = found
    y = layer.outputs[0]
    sx, sk, sy = (np.float32(t["scales"][0]) for t in (x, k, y))
    host = _host_codes(values, k) - _zero(k)
    report["layers"] += 1
    for regs, patches in layer.tasks:
        want = {"first operand offset": -_zero(x), "output factor": _host_fixed(lib, np.float32(np.float32(sx * sk) / sy)),
                "output zero point": _zero(y)}
        got = {"first operand offset": field(regs, generation, _FIRST_OFFSET[generation], True),
               "output factor": fixed_value(field(regs, generation, _MULTIPLIER, True),
                                            field(regs, generation, _SHIFT)),
               "output zero point": field(regs, generation, _OUTPUT_ZERO, True)}
        _compare(report, seen, layer, want, got)
        stream = _channel_records(regs, patches, layer, bias=False)
        if stream is None or stream[1] is None:
            report["values"] += 1
            if (layer.name, "multiplier of channel") not in seen:
                seen.add((layer.name, "multiplier of channel"))
                report["differences"].append((layer.name, "multiplier of channel", "no records", "its steps"))
        else:
            first, multipliers, _ = stream
            _compare_channels(report, seen, layer, "multiplier of channel", first, multipliers,
                              host[first:first + len(multipliers)])
        _check_stage(report, seen, layer, generation, regs, ("stage 1", "stage 1 adder", "stage 1 multiplier"))
    return True


# The reader of each kind of NPU layer read back: reader(report, seen, lib,
# generation, layer, context) compares its values and says whether it read
# the layer back; context: "graph inputs" (names), "features" (the names of
# every layer's outputs), "constants" (model_constants), "normalisations"
# (graph input name: (means, stds))).
_READERS = dict({kind: _read_convolution for kind in _CONVOLUTIONS}, ConvTranspose=_read_transposed,
                Add=read_constant_sum, Sub=read_constant_sum, Mul=read_constant_product)
# Readers of what a layer of any kind computes beside its own values (the
# input conversion of a layer that reads a graph input), after its reader.
_EXTRAS = [_read_input_conversion]


def model_constants(onnx_path):
    """{name: values} of the one-element initializers of the annotated
    model that a build compiled (its ``ir_model_path``): codes, or float
    values that the compiled model converts to its codes."""
    import onnx
    from onnx import numpy_helper

    m = onnx.load(onnx_path)
    return {t.name: numpy_helper.to_array(t) for t in m.graph.initializer if int(np.prod(t.dims)) == 1}


def compiled_for(q, chip, lib):
    """The compiled model's bytes of the built session ``q`` for ``chip``:
    the session's own, or for "t4" the T4 build of the graph the session
    compiled."""
    base = q.qelv_base
    if chip != "t4":
        return bytes(base.qelv_model)
    config = base._compiler_config(lib, base.ir)
    norm = base._compiler_normalize(lib, base.quantizer.quant_tab)
    with open(base.ir_model_path, "rb") as f:
        onnx_bytes = f.read()
    out = lib.Model()
    out.onnx_model = onnx_bytes
    config.target = T4_TARGET
    config.dump_dir = ""
    config.verbose_level = 0
    if lib.build(config, norm, out) != 0:
        raise RuntimeError("the T4 build fails: " + "; ".join(lib.last_errors()))
    return bytes(out.qelv_model)


def session_normalisations(q):
    """{graph input name: (means, stds)} of the built session ``q``: the
    normalisation by which both host runs convert the caller's values (an
    integer input of the identity normalisation takes its codes as they
    stand: none)."""
    attrs = q.qelv_base.inputs_meta["attrs"]
    return {name: (list(a["mean"]), list(a["std"])) for name, a in attrs.items()
            if not a["is_output"] and not (a["dtype"] != "float32" and set(a["mean"]) == {0} and set(a["std"]) == {1})}


def session_readback(q, chip, lib):
    """The read-back of the built session ``q`` (a QELV, built for zq1530
    where ``chip`` is "t4") for ``chip``."""
    return readback(compiled_for(q, chip, lib), chip, lib, graph_constants(q.qelv_base.ir_model_path),
                    session_normalisations(q))


# The element-wise sample: its one-element factors, of both signs and of
# magnitudes from 10^-3 to 300.
FACTORS = (0.5, -2.0, 300.0, 1e-3)


def _sample(work, name, nodes, outputs, inits, rng):
    """(ONNX path, calibration samples) of the sample model ``name`` of
    ``nodes`` reading the input x [1, 8, 8, 8], written in folder ``work``:
    three draws of ``rng``."""
    from onnx import TensorProto, helper as oh

    from qelv.api.qelv_utils import write_file

    graph = oh.make_graph(nodes, name, [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 8, 8])], outputs,
                          inits)
    m = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 12)])
    m.ir_version = 7
    path = os.path.join(work, name + ".onnx")
    write_file(path, lambda f: f.write(m.SerializeToString()))
    return path, [[rng.standard_normal((1, 8, 8, 8)).astype(np.float32)] for _ in range(3)]


def elementwise_sample(work, seed=0):
    """(ONNX path, calibration samples) of a small model of the element-wise
    stage's layers: two convolutions of one input, a's products by each
    one-element factor of FACTORS (shape [1] and rank 0 in turn), a product
    of two tensors, their sum, a difference, LeakyRelu layers of slopes 0.01
    (ONNX's default), 0.2 and 3 (whose stage pre-scales by 2^13, not 2^14)
    and a Relu."""
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    rng = np.random.default_rng(seed)
    inits, nodes = [], []
    for name in ("a", "b"):
        w = nh.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.2).astype(np.float32), name + "_w")
        bias = nh.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), name + "_b")
        inits += [w, bias]
        nodes.append(oh.make_node("Conv", ["x", w.name, bias.name], [name], pads=[1, 1, 1, 1]))
    last = "b"
    for i, f in enumerate(FACTORS):
        k = nh.from_array(np.array([f] if i % 2 == 0 else f, np.float32), "k%d" % i)
        inits.append(k)
        nodes.append(oh.make_node("Mul", ["a", k.name], ["p%d" % i]))
        nodes.append(oh.make_node("Add", [last, "p%d" % i], ["s%d" % i]))
        last = "s%d" % i
    nodes += [oh.make_node("Mul", [last, "b"], ["m"]), oh.make_node("Sub", ["m", "a"], ["d"]),
              oh.make_node("LeakyRelu", ["d"], ["l0"]), oh.make_node("LeakyRelu", ["l0"], ["l1"], alpha=0.2),
              oh.make_node("LeakyRelu", ["l1"], ["l2"], alpha=3.0), oh.make_node("Relu", ["l2"], ["y"])]
    return _sample(work, "elementwise", nodes, [oh.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])],
                   inits, rng)


def activation_sample(work, seed=0):
    """(ONNX path, calibration samples) of a small model of the stage's
    activations: a convolution whose output five layers read (so that none
    is fused into it): a Clip of bounds -0.5 and 0.8, a Relu6 (a Clip of 0
    and 6), a Clip of a lower bound alone, a PRelu of a slope a channel (of
    both signs, magnitudes up to 2.5) and a sum with a Relu fused into it;
    and three convolutions with an activation fused into each: the sum's
    other operand with a Relu, a Clip of -0.5 and 0.8 and a Relu6."""
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    rng = np.random.default_rng(seed)
    inits = [nh.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.2).astype(np.float32), "w"),
             nh.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b"),
             nh.from_array(np.array(-0.5, np.float32), "lo"), nh.from_array(np.array(0.8, np.float32), "hi"),
             nh.from_array(np.array(0.0, np.float32), "zero"), nh.from_array(np.array(6.0, np.float32), "six"),
             nh.from_array(np.array(-0.25, np.float32), "floor"),
             nh.from_array(np.array([0.01, 0.2, -0.3, 2.5, 0.0, 1.0, 0.125, -1.5], np.float32).reshape(8, 1, 1),
                           "slope")]
    nodes = [oh.make_node("Conv", ["x", "w", "b"], ["a"], pads=[1, 1, 1, 1]),
             oh.make_node("Clip", ["a", "lo", "hi"], ["c"]), oh.make_node("Clip", ["a", "zero", "six"], ["r6"]),
             oh.make_node("Clip", ["a", "floor"], ["f"]), oh.make_node("PRelu", ["a", "slope"], ["p"]),
             oh.make_node("Conv", ["x", "w2", "b"], ["a2"], pads=[1, 1, 1, 1]), oh.make_node("Relu", ["a2"], ["r2"]),
             oh.make_node("Add", ["a", "r2"], ["s"]), oh.make_node("Relu", ["s"], ["y2"]),
             oh.make_node("Conv", ["x", "w2", "b"], ["a3"], pads=[1, 1, 1, 1]),
             oh.make_node("Clip", ["a3", "lo", "hi"], ["c3"]),
             oh.make_node("Conv", ["x", "w", "b"], ["a4"], pads=[1, 1, 1, 1]),
             oh.make_node("Clip", ["a4", "zero", "six"], ["c4"])]
    inits.append(nh.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.2).astype(np.float32), "w2"))
    outputs = [oh.make_tensor_value_info(n, TensorProto.FLOAT, [1, 8, 8, 8])
               for n in ("c", "r6", "f", "p", "y2", "c3", "c4")]
    return _sample(work, "activations", nodes, outputs, inits, rng)


def qat_activation_sample(work):
    """(ONNX path, None: no calibration) of a quantised (QDQ) model of the
    stage's Clip layers whose output grids reach past their bounds, so that
    the stage's clamps, not the output's saturation, hold the bounds' codes
    (a calibrated Clip's output range is its bounds' or less): a
    convolution whose output a Clip of -0.5 and 0.8 (codes -64 and 102) and
    a Relu6 of a symmetric grid (codes 0 and 95) read, and the same two
    fused into convolutions of their own."""
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    from qelv.api.qelv_utils import write_file

    rng = np.random.default_rng(0)
    sx, sw = np.float32(4 / 255), np.float32(0.01)
    inits = [nh.from_array(np.clip(np.rint(rng.standard_normal((8, 8, 3, 3)) * 20), -127, 127).astype(np.int8), "wq"),
             nh.from_array(np.rint(rng.standard_normal(8) * 0.1 / (sx * sw)).astype(np.int32), "bq"),
             nh.from_array(sw, "ws"), nh.from_array(np.int8(0), "wz"), nh.from_array(np.float32(sx * sw), "bs"),
             nh.from_array(np.int32(0), "bz"), nh.from_array(np.float32(-0.5), "lo"),
             nh.from_array(np.float32(0.8), "hi"), nh.from_array(np.float32(0), "zero"),
             nh.from_array(np.float32(6), "six")]
    nodes = [oh.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["w"]),
             oh.make_node("DequantizeLinear", ["bq", "bs", "bz"], ["b"])]

    def grid(name, scale, out):
        inits.extend([nh.from_array(np.float32(scale), name + "_s"), nh.from_array(np.int8(0), name + "_z")])
        nodes.extend([oh.make_node("QuantizeLinear", [name, name + "_s", name + "_z"], [name + "_q"]),
                      oh.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"], [out])])

    grid("x", sx, "xd")
    for conv, clips in (("a", (("c", "lo", "hi"), ("r6", "zero", "six"))), ("a3", (("c3", "lo", "hi"),)),
                        ("a4", (("c4", "zero", "six"),))):
        nodes.append(oh.make_node("Conv", ["xd", "w", "b"], [conv], pads=[1, 1, 1, 1]))
        if conv == "a":
            grid("a", 8 / 255, "ad")
        for out, low, high in clips:
            nodes.append(oh.make_node("Clip", ["ad" if conv == "a" else conv, low, high], [out]))
            grid(out, 2 / 255 if low == "lo" else 8 / 127, out + "_o")
    outputs = [oh.make_tensor_value_info(n + "_o", TensorProto.FLOAT, [1, 8, 8, 8]) for n in ("c", "r6", "c3", "c4")]
    graph = oh.make_graph(nodes, "qat_activations",
                          [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 8, 8])], outputs, inits)
    m = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 13)])
    m.ir_version = 7
    path = os.path.join(work, "qat_activations.onnx")
    write_file(path, lambda f: f.write(m.SerializeToString()))
    return path, None


def biasless_sample(work, seed=0):
    """(ONNX path, calibration samples) of a small model of layers without a
    bias on weights of channel scales 0.2 to 2 apart: a convolution whose
    output a Conv, a ConvTranspose (kernel 2, stride 2) and one of two
    groups read (their per-channel weights' factors and zero points come to
    the chip in the records of the zero bias the compiler gives them)."""
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    rng = np.random.default_rng(seed)
    spread = np.linspace(0.2, 2.0, 8, dtype=np.float32)
    inits = [nh.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.2).astype(np.float32), "w0"),
             nh.from_array((rng.standard_normal((8, 8, 3, 3)) * 0.2 * spread[:, None, None, None])
                           .astype(np.float32), "w"),
             nh.from_array((rng.standard_normal((8, 8, 2, 2)) * 0.2 * spread[None, :, None, None])
                           .astype(np.float32), "wt"),
             nh.from_array((rng.standard_normal((8, 4, 2, 2)) * 0.2 * spread[None, :4, None, None])
                           .astype(np.float32), "wg")]
    nodes = [oh.make_node("Conv", ["x", "w0"], ["a"], pads=[1, 1, 1, 1]),
             oh.make_node("Conv", ["a", "w"], ["c"], pads=[1, 1, 1, 1]),
             oh.make_node("ConvTranspose", ["a", "wt"], ["t"], strides=[2, 2], kernel_shape=[2, 2]),
             oh.make_node("ConvTranspose", ["a", "wg"], ["g"], strides=[2, 2], kernel_shape=[2, 2], group=2)]
    outputs = [oh.make_tensor_value_info("c", TensorProto.FLOAT, [1, 8, 8, 8])] + \
        [oh.make_tensor_value_info(n, TensorProto.FLOAT, [1, 8, 16, 16]) for n in ("t", "g")]
    return _sample(work, "biasless", nodes, outputs, inits, rng)


SAMPLES = {"elementwise": elementwise_sample, "activations": activation_sample,
           "qat-activations": qat_activation_sample, "biasless": biasless_sample}


def build_sample(name, chip, work):
    """The built session (a QELV) of a sample of SAMPLES for ``chip`` (the
    zq1530 road's for "t4"): int8 by calibration, or, for a sample of no
    calibration, by its own quantisation records."""
    import host_agreement
    from qelv import QELV

    path, calibration = SAMPLES[name](work)
    platform = "zq1530" if chip == "t4" else chip
    if calibration is not None:
        return host_agreement.build(path, calibration, platform, work)
    q = QELV(verbose=False)
    q.config(target_platform=platform, mean_values=[[0] * 8], std_values=[[1] * 8])
    if q.load_onnx(path) != 0 or q.build(do_quantization=False) != 0:
        q.release()
        raise RuntimeError("the quantised sample {} does not build".format(name))
    return q


def build_and_read(name, chip, work, lib):
    """The read-back of network ``name`` (a light model, or "elementwise":
    elementwise_sample) built int8 for ``chip`` in folder ``work``."""
    import host_agreement

    if name == DIFFERENTIAL:
        return differential_readback(chip, work, lib)
    if name in SAMPLES:
        q = build_sample(name, chip, work)
    else:
        path, calibration, _, mean_std = host_agreement.network(name, work)
        q = host_agreement.build(path, calibration, "zq1530" if chip == "t4" else chip, work, mean_std)
    try:
        return session_readback(q, chip, lib)
    finally:
        q.release()


DIFFERENTIAL = "differential"


def differential_readback(chip, work, lib, names=None):
    """The read-back of the graph differential's cases ``names`` (by
    default its sample and its rank sample) built int8 for ``chip`` in
    folder ``work``, each calibrated on the case's input and the copies the
    differential calibrates on: readback's report summed over the cases,
    with "cases": the cases whose tasks gave a value to compare, and "not
    built": [(case, why)] of the cases whose int8 build fails (the
    differential counts those as refusals)."""
    import host_agreement
    import graph_differential

    from qelv.api.qelv_utils import write_file

    total = {"layers": 0, "values": 0, "differences": [], "skipped": collections.Counter(), "cpu": 0,
             "records not read": 0, "cases": 0, "not built": []}
    for name in names or graph_differential.SAMPLE + graph_differential.RANK_SAMPLE:
        _, model, inputs = graph_differential.case_of(name)
        folder = os.path.join(work, name.replace(":", "_"))
        os.mkdir(folder)
        path = os.path.join(folder, "case.onnx")
        write_file(path, lambda f: f.write(model.SerializeToString()))
        try:
            q = host_agreement.build(path, graph_differential._perturbed(inputs),
                                     "zq1530" if chip == "t4" else chip, folder)
        except RuntimeError as e:
            total["not built"].append((name, str(e)))
            continue
        try:
            r = session_readback(q, chip, lib)
        finally:
            q.release()
        for key in ("layers", "values", "cpu", "records not read"):
            total[key] += r[key]
        total["skipped"].update(r["skipped"])
        total["differences"] += [(name + " " + d[0],) + tuple(d[1:]) for d in r["differences"]]
        total["cases"] += r["values"] > 0
    return total


def machine():
    """The CPU's name and widest SIMD form, the affinity and the threads of
    the run (QELV_THREADS, else one a core of the affinity)."""
    cpu, simd = "unknown CPU", "scalar"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and cpu == "unknown CPU":
                    cpu = line.split(":", 1)[1].strip()
                elif line.startswith("flags"):
                    flags = line.split()
                    simd = "avx512" if "avx512f" in flags else "avx2" if "avx2" in flags else simd
                    break
    except OSError:
        pass
    cores = sorted(os.sched_getaffinity(0))
    return "{} ({})".format(cpu, simd), cores, os.environ.get("QELV_THREADS", str(len(cores)))


def light_networks():
    """The networks the bench takes: "light-" and a light model's name."""
    from bench_support import light_model_names

    return ["light-" + n for n in ["small_cnn", "pool_cnn"] + light_model_names()] + \
        ["elementwise", "activations", "qat-activations", DIFFERENTIAL]


def skipped(kinds):
    """The NPU layers not read back, in all and by kind, the most first."""
    if not kinds:
        return "0"
    return "{}: {}".format(sum(kinds.values()), ", ".join("{} {}".format(k, n) for k, n in kinds.most_common()))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("networks", nargs="*", help="light models to build and read back")
    parser.add_argument("--platform", default=",".join(PLATFORMS),
                        help="chips, comma-separated (default: all of them)")
    args = parser.parse_args(argv)
    chips = [c for c in args.platform.split(",") if c]
    unknown = [c for c in chips if c not in GENERATIONS]
    if unknown or not chips:
        parser.error("unknown platform {!r}: it takes {}".format(unknown[0] if unknown else "", ", ".join(PLATFORMS)))
    taken = light_networks()
    unknown = [n for n in args.networks if n not in taken]
    if unknown:
        parser.error("unknown network {!r}: it takes {}".format(unknown[0], ", ".join(taken)))
    import shutil
    import tempfile

    from bench_support import load_libqelvc

    os.environ.setdefault("QELV_MODEL_TYPE", "full")
    lib = load_libqelvc()
    cpu, cores, threads = machine()
    print("CPU: {}; affinity {}-{} ({} cores); threads {}".format(cpu, cores[0], cores[-1], len(cores), threads))
    print("| chip | model | layers checked | values compared | differences | NPU layers not read back | CPU layers |")
    print("|---|---|---:|---:|---:|---|---:|")
    found = []
    for chip in chips:
        for name in args.networks or DEFAULT_NETWORKS:
            work = tempfile.mkdtemp(prefix="qelv-readback-")
            try:
                r = build_and_read(name, chip, work, lib)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            if name == DIFFERENTIAL:
                name = "{} ({} cases read back, {} not built)".format(name, r["cases"], len(r["not built"]))
            print("| {} | {} | {} | {} | {} | {} | {} |".format(chip, name, r["layers"], r["values"],
                                                           len(r["differences"]), skipped(r["skipped"]), r["cpu"]),
                  flush=True)
            found += [(chip, name) + d for d in r["differences"]]
    for d in found:
        print("{} {}: layer {} {}: the chip is given {}, the host runs take {}".format(*d))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
