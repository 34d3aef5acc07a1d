"""The compiler's layer-limit check (QELVLayerLimitCheck) run alone over
small compute graphs whose element types are declared in the model: each
rule at its limit and beside it, the layer taken (status 0) or the build
ended with the check's message naming the layer."""
import numpy as np
import onnx
import onnx.helper as oh
import onnx.numpy_helper as nh
import pytest

from conftest import load_libqelvc
from v2_tasks import model

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

T = onnx.TensorProto
V2, T3, LITE = "CORVU v2", "CORVU T3", "CORVU Lite"


def check(data, target):
    """(status, message) of the check alone over the model's compute graph."""
    r = LIB._npu.run(data, target, ["QELVLayerLimitCheck"])
    return r["status"], r["error"]


def expect(data, target, refusal):
    status, error = check(data, target)
    if refusal is None:
        assert (status, error) == (0, None)
    else:
        assert status != 0 and error == refusal, error


# ------------------------------------------------------------ int8 Gemm

def gemm(kind=T.INT8, alpha=1.0, beta=1.0, trans_a=0, c=None, rows=2):
    """y = Gemm(a [rows, 4], b [4, 3] constant[, c]) of element type ``kind``;
    ``c``: (element type, shape) of a constant C, "input" for a model
    input C of the Gemm's type, or "omitted" for C given as "" in the node."""
    a_shape = [4, rows] if trans_a else [rows, 4]
    inputs = [("a", kind, a_shape)]
    inits = [nh.from_array(np.ones((4, 3), onnx.helper.tensor_dtype_to_np_dtype(kind)), "b")]
    names = ["a", "b"]
    if c == "input":
        inputs.append(("c", kind, [rows, 3]))
        names.append("c")
    elif c == "omitted":
        names.append("")
    elif c is not None:
        ckind, cshape = c
        inits.append(nh.from_array(np.ones(cshape, onnx.helper.tensor_dtype_to_np_dtype(ckind)), "c"))
        names.append("c")
    node = oh.make_node("Gemm", names, ["y"], name="fc", alpha=alpha, beta=beta, transA=trans_a)
    return model([node], inputs, [("y", kind, [rows, 3])], inits)


FORM = ("Gemm 'Gemm:fc' has alpha {:g}, beta {:g} and transA {}: the int8 Gemm of the CORVU v2 NPU's host run "
        "computes A x B + C only (alpha 1, beta 1, A untransposed); fold them into its operands, or build it "
        "in a float type")
BIAS = ("Gemm 'Gemm:fc' adds C 'c' ({} [{}]): the int8 Gemm of the CORVU v2 NPU's host run adds a constant bias of "
        "one int32 value per column (3); give the Gemm a constant bias of [3], or add C after it")


@pytest.mark.parametrize("args, refusal", [
    ({}, None),                                                    # A x B
    ({"c": (T.INT32, [3])}, None),                                 # one int32 bias a column
    ({"c": (T.INT32, [1, 3])}, None),
    # beta scales C only: without C it is not read.
    ({"beta": 0.5}, None),
    ({"beta": 0.0}, None),
    # C given as "" is no C: neither beta nor a bias form applies.
    ({"c": "omitted"}, None),
    ({"beta": 0.5, "c": "omitted"}, None),
    ({"beta": 0.5, "c": (T.INT32, [3])}, FORM.format(1, 0.5, 0)),
    ({"beta": 1.0001, "c": (T.INT32, [3])}, FORM.format(1, 1.0001, 0)),
    ({"alpha": 0.5}, FORM.format(0.5, 1, 0)),
    ({"alpha": 2.0, "c": (T.INT32, [3])}, FORM.format(2, 1, 0)),
    ({"trans_a": 1}, FORM.format(1, 1, 1)),
    # C of another form than one int32 value a column.
    ({"c": (T.INT32, [2, 3])}, BIAS.format("int32", "2, 3")),
    ({"c": (T.INT32, [2])}, BIAS.format("int32", "2")),
    ({"c": (T.INT32, [4])}, BIAS.format("int32", "4")),
    # One value a row, as many as the columns: no bias of the columns.
    ({"c": (T.INT32, [3, 1]), "rows": 3}, BIAS.format("int32", "3, 1")),
    ({"c": (T.INT8, [3])}, BIAS.format("int8", "3")),
    ({"c": "input"}, BIAS.format("int8", "2, 3")),
    # Float Gemms compute every form.
    ({"kind": T.FLOAT, "alpha": 0.5, "beta": 0.25, "trans_a": 1, "c": (T.FLOAT, [2, 3])}, None),
    ({"kind": T.FLOAT16, "alpha": 3.0, "c": "input"}, None),
])
def test_int8_gemm_forms(args, refusal):
    expect(gemm(**args), V2, refusal)


# ------------------------------------------------------ grouped kernels

@pytest.mark.parametrize("cin, group, cout, kernel, refusal", [
    # A depthwise layer (one input and one output channel a group) takes
    # kernels of 1 to 8.
    (8, 8, 8, 8, None),
    (8, 8, 8, 9, "Depthwise: Invalid kernel width of 9. Must be an integer in [1, 8]"),
    # Two outputs a group, or two inputs, are convolutions: kernels to 31,
    # as the host run counts them.
    (8, 8, 16, 9, None),
    (8, 8, 16, 31, None),
    (8, 8, 16, 32, "Conv: Invalid kernel width of 32. Must be an integer in [1, 31]"),
    (16, 8, 8, 9, None),
])
def test_grouped_convolution_kernels(cin, group, cout, kernel, refusal):
    w = nh.from_array(np.ones((cout, cin // group, kernel, kernel), np.float32), "w")
    side = kernel + 2
    data = model([oh.make_node("Conv", ["x", "w"], ["y"], name="cv", group=group, kernel_shape=[kernel, kernel])],
                 [("x", T.FLOAT, [1, cin, side, side])], [("y", T.FLOAT, [1, cout, 3, 3])], [w])
    expect(data, V2, None if refusal is None else
           "Conv 'Conv:cv' lies outside the limits of the CORVU v2 NPU: " + refusal)


# ------------------------------------------------------ sequence lengths

def recurrent(op, steps, lens, batch=2, hidden=3, size=4, kind=T.FLOAT, bias="constant", peepholes=None):
    """An LSTM or GRU over ``steps`` steps of ``batch`` sequences of element
    type ``kind`` whose sequence_lens is the constant ``lens`` (a list), the
    model input "lens" ("input") or omitted (None). ``bias``: a "constant"
    B, the model input "b" ("input") or that input through a cxDataConvert
    into int8 ("converted"). ``peepholes`` (LSTM): P a "constant" of values,
    an "empty" constant, the model input "p" ("input"), given as "" in the
    node ("omitted") or left off (None)."""
    gates = {"LSTM": 4, "GRU": 3}[op]
    rng = np.random.default_rng(0)
    inits = [nh.from_array(rng.standard_normal((1, gates * hidden, size)).astype(np.float32), "w"),
             nh.from_array(rng.standard_normal((1, gates * hidden, hidden)).astype(np.float32), "r")]
    inputs, nodes, values = [("x", kind, [steps, batch, size])], [], []
    if bias == "constant":
        inits.append(nh.from_array(np.zeros((1, 2 * gates * hidden), np.float32), "b"))
    else:
        inputs.append(("b0" if bias == "converted" else "b", T.FLOAT, [1, 2 * gates * hidden]))
    if bias == "converted":
        nodes.append(oh.make_node("cxDataConvert", ["b0"], ["b"], i_dtype="float32", o_dtype="int8"))
        values.append(("b", T.INT8, [1, 2 * gates * hidden]))
    if lens == "input":
        inputs.append(("lens", T.INT32, [batch]))
    elif lens is not None:
        inits.append(nh.from_array(np.array(lens, np.int32), "lens"))
    names = ["x", "w", "r", "b", "lens" if lens is not None else ""]
    if peepholes is not None:
        names += ["", "", "" if peepholes == "omitted" else "p"]
    if peepholes == "input":
        inputs.append(("p", T.FLOAT, [1, 3 * hidden]))
    elif peepholes in ("constant", "empty"):
        inits.append(nh.from_array(np.ones((1, 3 * hidden) if peepholes == "constant" else (0,), np.float32), "p"))
    nodes.append(oh.make_node(op, names, ["y"], name="rnn", hidden_size=hidden))
    return model(nodes, inputs, [("y", kind, [steps, 1, batch, hidden])], inits, values=values)


def short(op, length, steps):
    return ("{0} '{0}:rnn' has sequence_lens 'lens' with a length of {1} where its input has {2} steps: the "
            "recurrent layers of the CORVU v2 NPU and of its host run compute every step of every sequence (Lstm: "
            "Invalid sequence_lens of {1}. Must equals {2})".format(op, length, steps))


@pytest.mark.parametrize("op", ["LSTM", "GRU"])
@pytest.mark.parametrize("steps, lens, refused", [
    (5, [5, 5], None),
    (5, None, None),
    (5, "input", None),          # not known to the build
    (1, [1, 1], None),
    (5, [4, 5], 4),              # one step short
    (5, [5, 6], 6),              # one step more than the input has
    (5, [5, 10], 10),
    (1, [0, 1], 0),
    (1, [1, 2], 2),
])
def test_recurrent_sequence_lengths(op, steps, lens, refused):
    expect(recurrent(op, steps, lens), V2, None if refused is None else short(op, refused, steps))


def custom_recurrent(op, layout, lens, steps=5, batch=2, hidden=3, size=4):
    """A cxLSTM or cxGRU over ``steps`` steps of ``batch`` sequences whose
    input is laid out ``layout``: "snc" (X [steps, batch, size]) or "(sn)c"
    (X [steps x batch, size], its steps the sequence_size attribute), with
    the constant sequence_lens ``lens``."""
    gates = {"cxLSTM": 4, "cxGRU": 3}[op]
    rng = np.random.default_rng(0)
    inits = [nh.from_array(rng.standard_normal((1, gates * hidden, size)).astype(np.float32), "w"),
             nh.from_array(rng.standard_normal((1, gates * hidden, hidden)).astype(np.float32), "r"),
             nh.from_array(np.zeros((1, 2 * gates * hidden), np.float32), "b"),
             nh.from_array(np.array(lens, np.int32), "lens")]
    x = [steps, batch, size] if layout == "snc" else [steps * batch, size]
    node = oh.make_node(op, ["x", "w", "r", "b", "lens"], ["y"], name="rnn", hidden_size=hidden,
                        input_layout=layout, output_layout="snc", batch_size=batch, sequence_size=steps)
    return model([node], [("x", T.FLOAT, x)], [("y", T.FLOAT, [steps, batch, hidden])], inits)


@pytest.mark.parametrize("op", ["cxLSTM", "cxGRU"])
@pytest.mark.parametrize("layout", ["snc", "(sn)c"])
@pytest.mark.parametrize("lens, refused", [([5, 5], None), ([5, 4], 4), ([6, 5], 6)])
def test_custom_recurrent_sequence_lengths(op, layout, lens, refused):
    """The steps of a layer whose input packs sequence and batch on one
    axis are its sequence_size, not that axis."""
    expect(custom_recurrent(op, layout, lens), V2, None if refused is None else short(op, refused, 5))


# ------------------------------------------- normalisation parameters

def batch_norm(kind, given, converted=False, op="BatchNormalization"):
    """A BatchNormalization (or an InstanceNormalization, ``op``) of x
    [1, 2, 3, 3] of element type ``kind`` whose inputs ``given`` (of scale,
    bias, mean, var; the instance normalisation takes scale and bias) are
    model inputs (through a cxDataConvert with ``converted``), the others
    constants."""
    params = ["scale", "bias", "mean", "var"][:4 if op == "BatchNormalization" else 2]
    values = {"scale": np.ones(2), "bias": np.zeros(2), "mean": np.zeros(2), "var": np.ones(2)}
    inputs, inits, nodes, names = [("x", kind, [1, 2, 3, 3])], [], [], ["x"]
    for p in params:
        if p in given:
            inputs.append((p, T.FLOAT, [2]))
            if converted:
                nodes.append(oh.make_node("cxDataConvert", [p], [p + "_q"], i_dtype="float32", o_dtype="int8"))
                names.append(p + "_q")
                continue
        else:
            inits.append(nh.from_array(values[p].astype(np.float32), p))
        names.append(p)
    nodes.append(oh.make_node(op, names, ["y"], name="bn"))
    return model(nodes, inputs, [("y", kind, [1, 2, 3, 3])], inits,
                 values=[(p + "_q", T.INT8, [2]) for p in given if converted])


def from_input(k, name, kind="int8", op="BatchNormalization", layer="bn"):
    return ("{0} '{0}:{1}' reads its input {2} from the model input '{3}': the {4} {0} of the CORVU v2 NPU and "
            "its host run take it as a constant; give '{3}' as an initializer of the model, or build the layer in "
            "a float type".format(op, layer, k, name, kind))


@pytest.mark.parametrize("kind, given, converted, refusal", [
    (T.INT8, (), False, None),
    (T.INT16, (), False, None),
    (T.INT8, ("scale",), False, from_input(1, "scale")),
    (T.INT8, ("bias",), False, from_input(2, "bias")),
    (T.INT8, ("mean",), False, from_input(3, "mean")),
    (T.INT8, ("var",), False, from_input(4, "var")),
    (T.INT8, ("mean", "var"), False, from_input(3, "mean")),
    (T.INT16, ("var",), False, from_input(4, "var", "int16")),
    (T.INT8, ("mean", "var"), True, from_input(3, "mean")),       # quantised on the way in
    (T.INT8, ("var",), True, from_input(4, "var")),
    # Float normalisations read their parameters as they come.
    (T.FLOAT, ("scale", "bias", "mean", "var"), False, None),
    (T.FLOAT16, ("mean", "var"), False, None),
])
def test_quantised_batch_norm_parameters_are_constants(kind, given, converted, refusal):
    expect(batch_norm(kind, given, converted), V2, refusal)


@pytest.mark.parametrize("kind, given, converted, refusal", [
    (T.INT8, (), False, None),
    (T.INT8, ("scale",), False, from_input(1, "scale", op="InstanceNormalization")),
    (T.INT8, ("bias",), False, from_input(2, "bias", op="InstanceNormalization")),
    (T.INT16, ("bias",), True, from_input(2, "bias", "int16", op="InstanceNormalization")),
    (T.FLOAT, ("scale", "bias"), False, None),
])
def test_quantised_instance_norm_parameters_are_constants(kind, given, converted, refusal):
    expect(batch_norm(kind, given, converted, op="InstanceNormalization"), V2, refusal)


@pytest.mark.parametrize("kind, bias, lens, refusal", [
    (T.INT8, "constant", None, None),
    (T.INT8, "input", None, from_input(3, "b", op="LSTM", layer="rnn")),
    (T.INT8, "converted", None, from_input(3, "b0", op="LSTM", layer="rnn")),      # quantised on the way in
    (T.INT16, "input", None, from_input(3, "b", "int16", op="LSTM", layer="rnn")),
    (T.FLOAT, "input", None, None),
    # The sequence lengths (input 4) are no parameter the layer quantises.
    (T.INT8, "constant", "input", None),
])
def test_quantised_lstm_biases_are_constants(kind, bias, lens, refusal):
    expect(recurrent("LSTM", 5, lens, kind=kind, bias=bias), V2, refusal)


PEEPHOLES = ("LSTM 'LSTM:rnn' has peephole weights 'p': no LSTM of the CORVU v2 NPU (nor its host run) computes "
             "peephole connections; export the LSTM without them")


@pytest.mark.parametrize("peepholes, refused", [
    (None, False),
    ("omitted", False),
    ("empty", False),            # a constant without values stands for none
    ("constant", True),
    ("input", True),
])
def test_lstm_peephole_weights(peepholes, refused):
    expect(recurrent("LSTM", 5, None, peepholes=peepholes), V2, PEEPHOLES if refused else None)


@pytest.mark.parametrize("shape, refused", [
    ([1, 2, 5, 5], False),
    ([1, 2, 3, 3, 3], True),     # three spatial dims
    # The preparation lays one spatial dim out as two before the check: one
    # left as it came the host run does not transpose either.
    ([1, 2, 5], True),
])
def test_transposed_convolution_spatial_dims(shape, refused):
    spatial = len(shape) - 2
    w = nh.from_array(np.ones([2, 3] + [2] * spatial, np.float32), "w")
    data = model([oh.make_node("ConvTranspose", ["x", "w"], ["y"], name="dc")], [("x", T.FLOAT, shape)],
                 [("y", T.FLOAT, [1, 3] + [d + 1 for d in shape[2:]])], [w])
    expect(data, V2, "ConvTranspose 'ConvTranspose:dc' transposes a convolution of input 'x' [{}]: the CORVU v2 NPU "
           "and its host run take transposed convolutions of one or two spatial dims only".format(
               ", ".join(map(str, shape))) if refused else None)


# ----------------------------------------------------------- Lite pools

def pool(op, kind):
    attrs = {"kernel_shape": [2, 2]} if op in ("MaxPool", "AveragePool") else {}
    out = [1, 16, 2, 2] if attrs else [1, 16, 1, 1]
    return model([oh.make_node(op, ["x"], ["y"], name="pool", **attrs)], [("x", kind, [1, 16, 4, 4])],
                 [("y", kind, out)])


def unpooled(op, kind):
    return ("{0} '{0}:pool' pools 'x' ({1}): the pooling unit of the CORVU Lite NPU reads int8, int16, float16 and "
            "float elements, and its host run pools no other on the CPU; cast the input to one of them before the "
            "pool".format(op, kind))


@pytest.mark.parametrize("op", ["MaxPool", "AveragePool", "GlobalMaxPool", "GlobalAveragePool"])
@pytest.mark.parametrize("kind, target, refused", [
    (T.INT8, LITE, False),
    (T.INT16, LITE, False),
    (T.FLOAT16, LITE, False),
    (T.FLOAT, LITE, False),
    (T.UINT8, LITE, True),
    (T.INT32, LITE, True),
    # The other generations' pool emitters refuse such a type themselves.
    (T.UINT8, V2, False),
    (T.UINT8, T3, False),
])
def test_lite_pool_element_types(op, kind, target, refused):
    name = {T.UINT8: "uint8", T.INT32: "int32"}.get(kind)
    expect(pool(op, kind), target, unpooled(op, name) if refused else None)


# ------------------------------------------------------- quantised Pow

def power(base, exponent, out):
    """y = Pow(a [1, 4], b): ``exponent`` an element type (a model input
    [1, 4]) or a NumPy scalar (a constant)."""
    if isinstance(exponent, np.generic):
        return model([oh.make_node("Pow", ["a", "b"], ["y"], name="pw")], [("a", base, [1, 4])], [("y", out, [1, 4])],
                     [nh.from_array(np.array(exponent), "b")])
    return model([oh.make_node("Pow", ["a", "b"], ["y"], name="pw")], [("a", base, [1, 4]), ("b", exponent, [1, 4])],
                 [("y", out, [1, 4])])


def unpowered(a, b, y):
    return ("Pow 'Pow:pw' raises 'a' ({}) to the power of 'b' ({}) into {}: the quantised Pow of the CORVU v2 NPU's "
            "host run takes an int8 base and a float exponent into int8; give the exponent as a float constant, or "
            "build the Pow in a float type".format(a, b, y))


@pytest.mark.parametrize("base, exponent, out, refusal", [
    (T.INT8, T.FLOAT, T.INT8, None),
    (T.INT8, np.float32(2.0), T.INT8, None),
    (T.FLOAT, T.FLOAT, T.FLOAT, None),                 # not quantised
    (T.FLOAT16, np.int32(2), T.FLOAT16, None),
    (T.INT8, T.INT8, T.INT8, unpowered("int8", "int8", "int8")),       # an exponent quantised with the rest
    (T.INT8, np.int32(2), T.INT8, unpowered("int8", "int32", "int8")),
    (T.INT8, np.int64(3), T.INT8, unpowered("int8", "int64", "int8")),
    (T.INT16, T.FLOAT, T.INT16, unpowered("int16", "float", "int16")),
    (T.INT8, T.FLOAT, T.INT16, unpowered("int8", "float", "int16")),
    (T.FLOAT, T.INT8, T.FLOAT, unpowered("float", "int8", "float")),
    (T.FLOAT, T.FLOAT, T.INT8, unpowered("float", "float", "int8")),       # only the result quantised
])
def test_quantised_pow_element_types(base, exponent, out, refusal):
    expect(power(base, exponent, out), V2, refusal)


# ------------------------------------------------ reflect and edge pads

@pytest.mark.parametrize("shape, mode, pads, refusal", [
    ([1, 4, 4, 4], "reflect", [0, 0, 1, 1, 0, 0, 1, 1], None),       # rows and columns
    ([1, 4, 4, 4], "edge", [0, 0, 0, 2, 0, 0, 0, 0], None),
    ([1, 4, 4, 4], "constant", [0, 1, 0, 0, 0, 1, 0, 0], None),      # a constant pad of the channels
    ([1, 4, 4, 4], "reflect", [0, 1, 0, 0, 0, 1, 0, 0], "ReflectPad input_channel=4 output_channel=6"),
    ([1, 4, 4, 4], "edge", [0, 1, 0, 0, 0, 0, 0, 0], "EdgePad input_channel=4 output_channel=5"),
    ([1, 4, 4, 4], "edge", [0, 0, 0, 0, 0, 1, 1, 0], "EdgePad input_channel=4 output_channel=5"),
    # Three dims: the channels lead (a batch of one in front in the view).
    ([4, 4, 4], "reflect", [1, 0, 0, 1, 0, 0], "ReflectPad input_channel=4 output_channel=6"),
    ([4, 4, 4], "edge", [0, 0, 0, 1, 0, 0], "EdgePad input_channel=4 output_channel=5"),
    ([4, 4, 4], "reflect", [0, 1, 1, 0, 1, 1], None),
])
def test_reflect_and_edge_pads_keep_the_channels(shape, mode, pads, refusal):
    rank = len(shape)
    out = [shape[k] + pads[k] + pads[k + rank] for k in range(rank)]
    data = model([oh.make_node("Pad", ["x", "p"], ["y"], name="pd", mode=mode)], [("x", T.FLOAT, shape)],
                 [("y", T.FLOAT, out)], [nh.from_array(np.array(pads, np.int64), "p")], opset=11)
    expect(data, V2, None if refusal is None else
           "Pad 'Pad:pd' lies outside the limits of the CORVU v2 NPU: " + refusal)
