"""The register read-back of int8 builds (bench/register_readback.py's
check): what the tasks of every integer convolution write for the chip (the
accumulator's truncation, the output conversion's multiplier, shifts and
zero point, the input's zero point, the per-channel factors of the records
the tasks stream) decoded from the compiled model's command words, against
what the host runs take from the integer rules for the same quantisation
records; and of the element-wise stage's products, sums, differences and
Relu layers. The light models and a sample of the stage's layers give no
difference on any chip (and on CORVU T4); a wrong value planted in one
task's registers or records is reported with its layer and field."""
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from int8_support import LIB  # noqa: E402
import register_readback as R  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

LIGHT = ["light-squeezenet", "light-shufflenet", "light-small_cnn", "light-pool_cnn"]
_BUILT = {}
@pytest.fixture
def compiled(tmp_path_factory, monkeypatch):
    """The compiled model's bytes of a light model's int8 build for a chip
    (for "t4", the T4 build of the zq1530 road's graph) and the constants
    of the graph it compiled, built once for the module."""
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")  # T3 builds the small model file by default

    def get(name, chip, constants=False):
        if (name, chip) not in _BUILT:
            import host_agreement

            work = str(tmp_path_factory.mktemp("readback"))
            if name in R.SAMPLES:
                q = R.build_sample(name, chip, work)
            else:
                path, calibration, _, mean_std = host_agreement.network(name, work)
                q = host_agreement.build(path, calibration, "zq1530" if chip == "t4" else chip, work, mean_std)
            try:
                _BUILT[name, chip] = (R.compiled_for(q, chip, LIB), R.graph_constants(q.qelv_base.ir_model_path),
                                      R.session_normalisations(q))
            finally:
                q.release()
        return _BUILT[name, chip] if constants == "all" else _BUILT[name, chip][:2] if constants else \
            _BUILT[name, chip][0]
    return get


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("name", LIGHT)
def test_light_models_give_the_chip_what_the_host_runs_take(compiled, name, chip):
    data, constants, normalisations = compiled(name, chip, "all")
    r = R.readback(data, chip, LIB, constants, normalisations)
    assert r["differences"] == [], r["differences"]
    assert r["layers"] >= 2 and r["values"] >= 20 * r["layers"], r
    # Every NPU layer is read back or counted as not read back.
    layers = R.compiled_layers(data)[:-1]
    assert r["layers"] + sum(r["skipped"].values()) == sum(layer.npu for layer in layers), r
    assert r["cpu"] == sum(not layer.npu for layer in layers) and r["records not read"] == 0


@pytest.mark.parametrize("chip", R.PLATFORMS)
def test_the_element_wise_sample_gives_the_chip_what_the_host_runs_take(compiled, chip):
    # Every layer of the sample: two convolutions, four products by a
    # one-element factor, four sums, a product of two tensors, a difference,
    # three LeakyRelu layers and a Relu.
    data, constants = compiled("elementwise", chip, True)
    r = R.readback(data, chip, LIB, constants)
    assert r["differences"] == [] and r["layers"] == 16, r


@pytest.mark.parametrize("chip", R.PLATFORMS)
def test_the_graph_differentials_sample_gives_the_chip_what_the_host_runs_take(tmp_path, monkeypatch, chip):
    """The differential's sample and rank sample, each case built int8 for
    the chip: no difference, and most cases have values read back (case
    1:1 is a model ONNX Runtime refuses: it does not load)."""
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    r = R.differential_readback(chip, str(tmp_path), LIB)
    # The one fault the read-back has found and that is not mended yet: a
    # Mul's int16 constant of one a channel is given as its codes, without
    # the zero point both host runs subtract (cases 1:2, 1:9, 1:37). Every
    # other difference fails here, and so does the fault's going away.
    mul_zero_point = [d for d in r["differences"] if d[0].split(" ")[0] in ("1:2", "1:9", "1:37")
                      and d[0].split(" ")[1].startswith("Mul:") and d[1].startswith("multiplier of channel")]
    assert [d for d in r["differences"] if d not in mul_zero_point] == [], r["differences"]
    assert {d[0].split(" ")[0] for d in mul_zero_point} == {"1:2", "1:9", "1:37"}, mul_zero_point
    assert [name for name, _ in r["not built"]] == ["1:1"], r["not built"]
    assert r["cases"] >= 35 and r["layers"] >= 60 and r["values"] >= 5 * r["layers"], r
    assert r["records not read"] == 0
    # Its stand-alone Clip layers and PRelu layers of a slope a channel.
    assert not {"Clip", "PRelu"} & set(r["skipped"]), r["skipped"]


# Cases of the differential's sample of an int8 layer and a constant of the
# stage: a Mul by an int16 one a channel (1:2; 1:9 also an int32 Add of one
# an element), an Add of an int32 scalar (1:6) or of one a channel (1:19),
# a Sub of a constant of one an element from it (1:17).
# The element-wise stage streams a Mul's int16 constant of one a channel as
# the multipliers' codes, without the zero point both host runs subtract:
# quantising that constant symmetric parts the two host runs on a CPU Mul
# of an outer constant (test_operator_pairs), so the mend waits for both.
_MUL_ZERO_POINT = pytest.mark.xfail(strict=True, reason="the chip is given a Mul constant's codes without its zero "
                                                        "point (1634 where both host runs take 17712)")
CONSTANT_CASES = [pytest.param("1:2", marks=_MUL_ZERO_POINT), "1:6", pytest.param("1:9", marks=_MUL_ZERO_POINT),
                  "1:17", "1:19"]


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("case", CONSTANT_CASES)
def test_a_layer_of_a_constant_gives_the_chip_what_the_host_runs_take(tmp_path, monkeypatch, chip, case):
    """Each Add, Sub and Mul the NPU runs is read back (its feature's offset
    and factor, the constant's codes or multipliers as the stage takes
    them, the output conversion), with no difference: a Mul's constant
    carries no zero point, which the chip's multipliers would leave out."""
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    r = R.differential_readback(chip, str(tmp_path), LIB, [case])
    assert r["differences"] == [], r["differences"]
    assert not {"Add", "Sub", "Mul"} & set(r["skipped"]), r["skipped"]


@pytest.mark.parametrize("chip, case, kind, planted, reported", [
    ("zq1530", "1:4", "Conv", R._MULTIPLIER, ("1:4 Conv:conv_0_pads_conv", "output multiplier")),
    ("zq1410", "1:6", "Add", R._SCALAR_OPERAND, ("1:6 Add:add_0", "constant code"))])
def test_a_value_planted_in_a_case_of_the_differential_is_reported_with_the_case(tmp_path, monkeypatch, chip, case,
                                                                                  kind, planted, reported):
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    decoded = R.compiled_layers

    def planted_layers(data):
        layers = decoded(data)
        layer = next(layer for layer in layers if layer.kind == kind and layer.npu)
        reg, lsb, _ = R.generation_fields(R.GENERATIONS[chip])[planted]
        layer.tasks[0][0][reg] ^= 1 << lsb
        return layers
    monkeypatch.setattr(R, "compiled_layers", planted_layers)
    r = R.differential_readback(chip, str(tmp_path), LIB, [case])
    assert [(d[0], d[1]) for d in r["differences"]] == [reported], r


@pytest.mark.parametrize("chip", ["zv0710", "zv0720", "t4"])
def test_a_depthwise_layer_is_given_its_weight_zero_points(compiled, chip):
    """T3's and T4's depthwise tiles hold one weight zero point for the
    layer (0x1074) and their records none: the layers whose channels share
    one (the convolutions a pool becomes, every channel -128) are given it
    there; on T3 the quantiser gives a depthwise layer of channels apart
    symmetric weights (zero point 0), and T4's build of a quantisation
    that gives its channels different ones leaves such a layer to the CPU."""
    data, constants = compiled("light-shufflenet", chip, True)
    r = R.readback(data, chip, LIB, constants)
    assert [d for d in r["differences"] if d[1].startswith("weight zero point")] == [], r["differences"]
    cpu = sorted((layer.kind, layer.name) for layer in R.compiled_layers(data) if not layer.npu and "Conv" in layer.kind)
    # ShuffleNet's first layer (row pairs of the image) and its 17
    # depthwise layers on T4.
    assert len(cpu) == (18 if chip == "t4" else 0), cpu

# Layers of 8 output channels whose channel k's weights span [-1, 1] shifted
# by k % kinds / kinds, by (groups, input channels, kinds): depthwise layers
# of channels apart in as few as two zero points, and a grouped layer of two
# channels a group (a depth multiplier of 2), which no depthwise tile runs.
CHANNELS_APART = {"depthwise, two zero points": (8, 8, 2), "depthwise, four": (8, 8, 4),
                  "grouped, two channels a group": (4, 4, 2)}


@pytest.mark.parametrize("chip", ["zv0710", "zv0720"])
@pytest.mark.parametrize("case", list(CHANNELS_APART))
def test_a_layer_of_channels_apart_runs_on_the_npu_of_t3_on_its_weight_grid(tmp_path, monkeypatch, chip, case):
    """T3's quantiser gives a depthwise layer of channels apart symmetric
    weights (its tile holds one zero point), so the chip runs it with the
    host runs' values; a grouped layer of a depth multiplier keeps each
    channel's asymmetric grid over its own range (a step of 2 / 255, not
    the 1.5 / 127 of symmetric codes of a shifted channel)."""
    import onnx
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    import host_agreement

    groups, channels, kinds = CHANNELS_APART[case]
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    rng = np.random.default_rng(3)
    w = rng.uniform(-1, 1, (8, 1, 3, 3)).astype(np.float32)
    w[:, 0, 0, 0], w[:, 0, 0, 1] = -1, 1
    w += (np.arange(8) % kinds / kinds).astype(np.float32).reshape(8, 1, 1, 1)
    graph = oh.make_graph([oh.make_node("Conv", ["x", "w", "b"], ["y"], group=groups, pads=[1, 1, 1, 1])], "dw",
                          [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, 8, 8])],
                          [oh.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])],
                          [nh.from_array(w, "w"), nh.from_array(np.zeros(8, np.float32), "b")])
    model = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "dw.onnx")
    onnx.save(model, path)
    calibration = [[rng.standard_normal((1, channels, 8, 8)).astype(np.float32)] for _ in range(3)]
    q = host_agreement.build(path, calibration, chip, str(tmp_path))
    try:
        weights = q.qelv_base.quantizer.quant_tab["w"]
        data = R.compiled_for(q, chip, LIB)
    finally:
        q.release()
    if groups == 8:
        assert not np.any(weights["zero_point"]), weights
    else:
        np.testing.assert_allclose(weights["scale"], 2 / 255, rtol=1e-3)
        assert len(set(weights["zero_point"])) == kinds, weights
    assert {layer.npu for layer in R.compiled_layers(data) if "Conv" in layer.kind} == {True}
    r = R.readback(data, chip, LIB)
    assert r["differences"] == [] and r["layers"] == (1 if groups == 8 else groups), r


def test_a_weight_zero_point_planted_in_a_channels_record_is_reported(compiled, monkeypatch):
    """Conv_c1 of light-small_cnn on zq1410 streams each channel's weight
    zero point in its records (bytes 4-5 of 8)."""
    data, constants = compiled("light-small_cnn", "zq1410", True)
    layers = R.compiled_layers(data)
    target = next(layer for layer in layers if layer.name == "Conv:Conv_c1")
    name, offset = target.tasks[0][1][R._RECORDS]
    records = next(t for t in target.inputs if t["name"] == name)
    planted = bytearray(R._tensor_bytes(records))
    planted[offset + 8 * 3 + 4] ^= 1  # channel 3
    records["data"] = lambda _: bytes(planted)
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    r = R.readback(data, "zq1410", LIB, constants)
    assert [(d[0], d[1]) for d in r["differences"]] == [("Conv:Conv_c1", "weight zero point 3")], r["differences"]


def test_a_per_channel_layer_whose_records_are_not_found_is_counted(compiled, monkeypatch):
    data, constants = compiled("light-small_cnn", "zq1410", True)
    layers = R.compiled_layers(data)
    target = next(layer for layer in layers if layer.name == "Conv:Conv_c1")
    del target.tasks[0][1][R._RECORDS]
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    r = R.readback(data, "zq1410", LIB, constants)
    # Its channels' zero points, which only the records give, are missed too.
    assert r["records not read"] == 1, r
    assert [(d[0], d[1]) for d in r["differences"]] == [("Conv:Conv_c1", "weight zero point")], r


def named(*names):
    """The bits of fields of the register map by their operation names (a
    name, or a name by generation)."""
    return lambda g: [R.generation_fields(g)[n if isinstance(n, str) else n[g]] for n in names]


output_conversion = named(R._MULTIPLIER, R._SHIFT)


def planted_differences(compiled, monkeypatch, sample, chip, layer_name, bits, change):
    """The differences the read-back of a sample built for the chip
    reports after bits(generation) of the first task of layer_name are
    planted (plant's change), or bits(layer, chip) planted into the layer
    where change is None."""
    data, constants = compiled(sample, chip, True)
    layers = R.compiled_layers(data)
    target = next(layer for layer in layers if layer.name == layer_name)
    if change is None:
        bits(target, chip)
    else:
        plant(target.tasks[0][0], bits(R.GENERATIONS[chip]), change)
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    return R.readback(data, chip, LIB, constants)["differences"]


def plant(regs, fields, change):
    """Puts into the fields (register, lowest bit, width) of a task's
    registers 0 ("zero"), the value x-ored with 1 ("x-or") or negated
    ("negated")."""
    for reg, lsb, width in fields:
        mask = ((1 << width) - 1) << lsb
        v = (regs.get(reg, 0) & mask) >> lsb
        if change == "negated":
            v = -(v - (v >> (width - 1) << width))
        v = 0 if change == "zero" else v ^ 1 if change == "x-or" else v
        regs[reg] = (regs.get(reg, 0) & ~mask) | ((v << lsb) & mask)


# A layer of the element-wise sample, the bits planted (register, lowest
# bit, width) and what is put there ("zero", or the value x-ored with 1, or
# "negated"), and the field reported.
SAMPLE_PLANTS = [
    # The fault of a product by a one-element int16 factor: multiplier 0,
    # shift 0 (every output the zero point); the factors of [1] and rank 0.
    ("Mul:Mul_p0", output_conversion, "zero", "output factor"),
    ("Mul:Mul_p2", output_conversion, "zero", "output factor"),
    ("Mul:Mul_p1", output_conversion, "zero", "output factor"),  # a real factor of rank 0
    ("Mul:Mul_m", named(R._SECOND_OFFSET), "x-or", "second operand offset"),
    ("Add:Add_s1", named(R._FIRST_OFFSET), "x-or", "first operand offset"),
    ("Add:Add_s1", named(R._FIRST_MANTISSA), "x-or", "first operand factor"),
    ("Add:Add_s2", named(R._SECOND_SHIFT), "x-or", "second operand factor"),
    ("Sub:Sub_d", named(R._SECOND_MANTISSA), "negated", "second operand factor"),  # its sign lost
    ("Relu:Relu_y", named(R._OUTPUT_ZERO), "x-or", "output zero point"),
    # The nearest 14-bit slope of 0.01 (164), where the host runs take 163.
    ("LeakyRelu:LeakyRelu_l0", named(R._SLOPE), "x-or", "slope"),
    ("LeakyRelu:LeakyRelu_l2", named(R._SLOPE), "x-or", "slope"),
    ("LeakyRelu:LeakyRelu_l2", output_conversion, "zero", "output factor"),
]


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("layer_name, bits, change, reported", SAMPLE_PLANTS,
                         ids=["{}-{}".format(p[0], p[3].replace(" ", "_")) for p in SAMPLE_PLANTS])
def test_a_value_planted_in_the_element_wise_sample_is_reported(compiled, monkeypatch, chip, layer_name, bits, change,
                                                               reported):
    found = planted_differences(compiled, monkeypatch, "elementwise", chip, layer_name, bits, change)
    assert [(d[0], d[1]) for d in found] == [(layer_name, reported)], found


@pytest.mark.parametrize("chip", R.PLATFORMS)
def test_the_activation_sample_gives_the_chip_what_the_host_runs_take(compiled, chip):
    # Its convolution, the Clip of -0.5 and 0.8, the Relu6, the Clip of a
    # floor alone, the PRelu of a slope a channel, the ConvRelu, the AddRelu,
    # the Relu6 fused into a convolution and the Clip of -0.5 and 0.8 fused
    # into one (T3 and T4 do not fuse a Clip of a floor below 0: a Conv and
    # a Clip), every layer read back.
    data, constants = compiled("activations", chip, True)
    r = R.readback(data, chip, LIB, constants)
    kinds = sorted(layer.kind for layer in R.compiled_layers(data) if layer.npu and layer.kind != "OutputOperator")
    assert r["differences"] == [] and r["layers"] == len(kinds) and set(r["skipped"]) <= {"OutputOperator"}, r
    fused = ["ConvClip", "ConvClip"] if R.GENERATIONS[chip] in ("lite", "v2") else ["Clip", "Conv", "ConvClip"]
    assert kinds == sorted(["AddRelu", "Clip", "Clip", "Clip", "Conv", "ConvRelu", "PRelu"] + fused), kinds
    assert r["values"] >= 3 * 256 + 8, r


@pytest.mark.parametrize("chip", R.PLATFORMS)
def test_layers_without_a_bias_give_the_chip_their_channels_factors_and_zero_points(compiled, chip):
    """A Conv and ConvTransposes (of one group and of two) without a bias,
    on per-channel weights: every layer streams each channel's factor and
    weight zero point, which both host runs take."""
    data, constants = compiled("biasless", chip, True)
    r = R.readback(data, chip, LIB, constants)
    kinds = sorted(layer.kind for layer in R.compiled_layers(data) if layer.npu and layer.kind != "OutputOperator")
    assert r["differences"] == [] and r["records not read"] == 0, r
    assert kinds.count("ConvTranspose") >= 2 and r["layers"] == len(kinds), (kinds, r)


def _relu_unit(generation, layer_name, part):
    """The fields (register, lowest bit, width) of the unit that clamps for
    the Relu fused into the layer: Lite's and V2's second stage of a
    convolution and third of a sum (part 1: its ReLU unit's bypass, 2: its
    upper bound's), T3's and T4's sub-stage (1: its lower bound, 2: its
    upper one)."""
    unit = 1 if layer_name.startswith("Conv") else 2
    if generation in ("lite", "v2"):
        return [R.generation_fields(generation)[R._RELU_UNITS[unit][part]]]
    # Both registers of the bound.
    return named(R._SUB_STAGE_BOUNDS[unit][part], R._BOUND_COPIES[unit][part - 1])(generation)


def _unit(generation, unit):
    """The bypass field (register, lowest bit, width) of a unit of the
    stage."""
    return R.generation_fields(generation)[R._unit_fields(generation)[unit]]


def _plant_slope(target, chip):
    planted = bytearray(R._tensor_bytes(target.inputs[1]))
    planted[2 * 3] ^= 1  # channel 3
    target.inputs[1]["data"] = lambda _: bytes(planted)


# A layer of the activation sample, the bits planted (as in SAMPLE_PLANTS,
# or a function planting into the layer) and the field reported.
ACTIVATION_PLANTS = [
    # The Clip's lower bound at 0: the first input code whose output moves.
    ("Clip:Clip_c", lambda g: named("Reg4064Bits0_32")(g) if g in ("lite", "v2") else
     named("Reg404CBits0_32", "Reg40D8Bits0_32")(g), "zero", "output of input code"),
    ("Clip:Clip_r6", output_conversion, "zero", "output of input code"),
    ("Clip:Clip_f", named(R._FIRST_OFFSET), "x-or", "output of input code"),
    ("PRelu:PRelu_p", _plant_slope, None, "slope code of channel"),
    ("PRelu:PRelu_p", named(R._PRE_SCALE), "x-or", "slope grid"),
    ("PRelu:PRelu_p", output_conversion, "zero", "output factor"),
    # The fused Relu's unit bypassed (Lite, V2: its ReLU unit) or its floor
    # moved (T3, T4), or an upper bound turned on (moved from the top).
    ("Conv:Conv_a2", lambda g: _relu_unit(g, "Conv:Conv_a2", 1), "x-or", "activation bounds"),
    ("Add:Add_s", lambda g: _relu_unit(g, "Add:Add_s", 1), "x-or", "activation bounds"),
    ("Add:Add_s", lambda g: _relu_unit(g, "Add:Add_s", 2), "x-or", "activation bounds"),
    # The fused Relu6's upper bound at 0 (Lite, V2: its ReLU unit's range;
    # T3, T4: the sub-stage's upper bound).
    ("Conv:Conv_a4", lambda g: _relu_unit(g, "Conv:Conv_a4", 3 if g in ("lite", "v2") else 2), "zero",
     "activation bounds"),
    # A unit the reader does not model put to use (the Clip's second stage
    # on T3 and T4, its ReLU unit bypassed on Lite and V2; a multiplier in
    # the second stage), or a unit it models in another form.
    ("Clip:Clip_c", lambda g: [_unit(g, "stage 2" if g in ("t3", "t4") else "stage 2 ReLU unit")], "x-or",
     "stage units"),
    ("Clip:Clip_r6", named({"lite": "Reg4048Bits8_6_lite", "v2": "Reg4048Bits8_6_lite", "t3": "Reg4040Bits9_6",
                            "t4": "Reg4040Bits9_6"}), "x-or", "form of the stage 1 multiplier"),
    ("Clip:Clip_f", named({"lite": "Reg4040Bits2_2", "v2": "Reg4040Bits2_2", "t3": "Reg4040Bits19_3",
                           "t4": "Reg4040Bits19_3"}), "x-or", "form of the stage 1 adder"),
    ("PRelu:PRelu_p", lambda g: [_unit(g, "stage 2 multiplier")], "x-or", "stage units"),
    ("PRelu:PRelu_p", named("Reg4068Bits0_1"), "x-or", "form of the stage 2 multiplier"),
    ("Conv:Conv_a2", lambda g: [_unit(g, "stage 2 multiplier")], "x-or", "stage units"),
    ("Add:Add_s", lambda g: [_unit(g, "stage 2"), _unit(g, "stage 2 multiplier")], "x-or", "stage units"),
    ("Conv:Conv_a4", lambda g: [_unit(g, "stage 2 multiplier")], "x-or", "stage units"),
    # A value one of whose registers differs from its others: the third
    # stage's operand (Lite, V2: eight registers), a sub-stage's bound
    # (T3, T4: two).
    ("Clip:Clip_c", named({"lite": "Reg4094Bits0_32", "v2": "Reg4094Bits0_32", "t3": "Reg40D8Bits0_32",
                           "t4": "Reg40D8Bits0_32"}), "x-or", "operands or bounds"),
]


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("layer_name, bits, change, reported", ACTIVATION_PLANTS,
                         ids=["{}-{}".format(p[0], p[3].replace(" ", "_")) for p in ACTIVATION_PLANTS])
def test_a_value_planted_in_the_activation_sample_is_reported(compiled, monkeypatch, chip, layer_name, bits, change,
                                                              reported):
    found = planted_differences(compiled, monkeypatch, "activations", chip, layer_name, bits, change)
    # A field named with a channel, a code or a value: by its name alone.
    said = {"operands of the stage 3 adder": "operands or bounds", "bounds of stage 1 in both registers":
            "operands or bounds"}
    found_names = [(d[0], d[1].split(":")[0].rstrip("-0123456789 ")) for d in found]
    assert [(n, said.get(f, f)) for n, f in found_names] == [(layer_name, reported)], found


@pytest.mark.parametrize("chip, name", [("zq1410", "light-small_cnn"), ("zv0710", "light-squeezenet"),
                                        ("t4", "light-squeezenet")])
@pytest.mark.parametrize("planted, reported", [("Reg1054Bits0_16", "input offset 1"),
                                               ("Reg1058Bits16_16", "input factor 2")])
def test_an_input_conversion_planted_in_a_layer_reading_a_graph_input_is_reported(compiled, monkeypatch, chip, name,
                                                                                   planted, reported):
    """The first convolution of an image input is given each channel's
    factor and offset of libqelvc.input_conversion, by which both host runs
    convert the caller's values (the light models' means and stds)."""
    data, constants, normalisations = compiled(name, chip, "all")
    layers = R.compiled_layers(data)
    inputs = {t["name"] for t in layers[-1].outputs}
    first = next(layer for layer in layers if layer.npu and layer.inputs and layer.inputs[0]["name"] in inputs)
    assert R.readback(data, chip, LIB, constants, normalisations)["differences"] == []
    reg, lsb, _ = R.generation_fields(R.GENERATIONS[chip])[planted]
    first.tasks[0][0][reg] = first.tasks[0][0].get(reg, 0) ^ (1 << lsb)
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    r = R.readback(data, chip, LIB, constants, normalisations)
    assert [(d[0], d[1]) for d in r["differences"]] == [(first.name, reported)], r["differences"]


def _open_upper_bound(target, chip):
    """Takes the upper bound of the unit that clamps a Clip away: Lite's
    and V2's second stage's ReLU unit without its upper bound, T3's and
    T4's sub-stage (the first of a stand-alone Clip, the second fused) at
    its end value."""
    g = R.GENERATIONS[chip]
    regs = target.tasks[0][0]
    if g in ("lite", "v2"):
        plant(regs, named("Reg4060Bits7_1")(g), "zero")
        return
    unit = 0 if target.kind == "Clip" else 1
    for reg, lsb, width in named(R._SUB_STAGE_BOUNDS[unit][2], R._BOUND_COPIES[unit][1])(g):
        regs[reg] = 2 ** 31 - 1


@pytest.mark.parametrize("chip", R.PLATFORMS)
def test_the_quantised_activation_sample_gives_the_chip_what_the_host_runs_take(compiled, chip):
    # Its Clip layers' bounds have codes within the int8 range (a
    # calibrated Clip's are -128 and 127 or beyond): the stage's clamps,
    # not the output's saturation, give them.
    data, constants = compiled("qat-activations", chip, True)
    r = R.readback(data, chip, LIB, constants)
    clips = [layer for layer in R.compiled_layers(data) if layer.npu and layer.kind in ("Clip", "ConvClip")]
    assert r["differences"] == [] and set(r["skipped"]) <= {"OutputOperator"} and len(clips) == 4, r
    for layer in clips:
        y = layer.outputs[0]
        bounds = constants.get(("Clip", y["name"])) or (R._bound(layer, 1, constants), R._bound(layer, 2, constants))
        codes = [R._clip_bound_code(b, np.float32(y["scales"][0]), R._zero(y), None) for b in bounds]
        assert codes in ([-64, 102], [0, 95]), (layer.name, codes)


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("layer_name, reported", [("Clip:Clip_c", "output of input code"),
                                                  ("Conv:Conv_a4", "activation bounds")])
def test_a_clip_without_its_upper_bound_is_reported(compiled, monkeypatch, chip, layer_name, reported):
    found = planted_differences(compiled, monkeypatch, "qat-activations", chip, layer_name, _open_upper_bound, None)
    assert [(d[0], d[1].split(":")[0].rstrip("-0123456789 ")) for d in found] == [(layer_name, reported)], found
