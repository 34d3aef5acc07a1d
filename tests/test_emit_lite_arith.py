"""The Lite element-wise arithmetic emitters (Add, Mul, Sub, Div, Max,
Min): register values and constant forms worked out by hand, as one table,
and the operators the pipe cannot take, which stay on the CPU."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from test_emit_lite_registers import _LIB, check_all, lf
from v2_tasks import address, model

pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, F16, F32 = TensorProto.INT8, TensorProto.FLOAT16, TensorProto.FLOAT


def emit(nodes, inputs, outputs, inits=(), tensors=None):
    r = _LIB._emit.emit_model(model(nodes, inputs, outputs, list(inits)), tensors=tensors or {},
                              options={"target": "CORVU Lite"})
    assert r["status"] == 0, r["error"]
    return r


def binary(kind, a, b, y, inits=(), tensors=None, names=None):
    """(result, operator) of one node over a and b (those that are not
    constants are graph inputs); a and b are (name, elem type, dims)."""
    inputs = [t for t in (a, b) if t and t[0] not in {i.name for i in inits}]
    r = emit([oh.make_node(kind, names or [a[0], b[0]], ["y"])], inputs, [("y", y[0], y[1])], inits, tensors)
    return r, next(o for o in r["operators"] if o["type"] == kind)


def const(name, value, shape=None):
    v = np.asarray(value, np.float32)
    return numpy_helper.from_array(v if shape is None else np.broadcast_to(v, shape).copy(), name)


def ramp(name, shape):
    return numpy_helper.from_array(np.linspace(-1, 1, int(np.prod(shape))).astype(np.float32).reshape(shape), name)


def q(*names, scale=0.1):
    return {n: {"scale": [scale], "zero_point": [0]} for n in names}


def tasks(kind, a, b, y, inits=(), tensors=None, names=None):
    return binary(kind, a, b, y, inits, tensors, names)[1]["tasks"]


# name -> (tasks, task count, {task index: {field or address register: value}})
# Address registers give the byte offset of the tensor the task reads or
# writes; the tensor's name is checked where it says which operand streams.
TABLE = {
    "Add of two float16 streams 8200 wide: columns 0-8175, then 8176-8199 at 8176 x 4 x 2 bytes":
        (lambda: tasks("Add", ("x", F16, [1, 8, 2, 8200]), ("z", F16, [1, 8, 2, 8200]), (F16, [1, 8, 2, 8200])),
         2, {0: {"Reg4030Bits0_13": 8175, 0x4020: 0}, 1: {"Reg4030Bits0_13": 23, 0x4020: 65408, 0x5018: 65408,
                                                           0x5038: 65408}}),
    "Add of an int8 batch 2 with a constant of its shape: one pass over 2 x 16 channels":
        (lambda: tasks("Add", ("x", I8, [2, 16, 4, 4]), ("c", I8, [2, 16, 4, 4]), (I8, [2, 16, 4, 4]),
                       [const("c", 1.0, [2, 16, 4, 4])], q("x", "y")),
         1, {0: {"Reg403CBits0_13": 31, "Reg4030Bits0_13": 3, "Reg4034Bits0_13": 3}}),
    "Mul of a float16 feature by a plain 3.0: the half value in the stage 1 multiplier, no operand read":
        (lambda: tasks("Mul", ("x", F16, [1, 8, 4, 4]), ("s", F32, []), (F16, [1, 8, 4, 4]), [const("s", 3.0)]),
         1, {0: {"Reg4048Bits16_16_lite": 0x4200, "Reg4048Bits0_1_lite": 0}}),
    "channel-by-pixel float16 Mul of 2 x 8 x 5 x 5: chunks of 8, 8, 8, 1 pixels in each batch item":
        (lambda: tasks("Mul", ("x", F16, [2, 8, 5, 5]), ("p", F16, [2, 1, 5, 5]), (F16, [2, 8, 5, 5])),
         8, {0: {"Reg500CBits0_13": 7, "Reg4034Bits25_7": 7, "Reg5048Bits19_13": 28 - 8, "Reg504CBits3_29": 20,
                 0x5018: 0, 0x5038: 0, 0x4020: 0},
             3: {"Reg500CBits0_13": 0, "Reg5048Bits19_13": 28 - 1, 0x5018: 24 * 4 * 2, 0x5038: 24 * 2},
             # batch 1: two channel groups of 28 pixels further on; its own plane
             4: {0x5018: 2 * 28 * 4 * 2, 0x4020: 2 * 28 * 4 * 2, 0x5038: 25 * 2}}),
    "channel-by-pixel float16 Sub of 2 x 8 x 5 x 5: the pixels spread over the channels (x * 0 + 1, times the "
    "pixel) in chunks of 8, 8, 8, 1 of each batch item, then x minus the spread, item by item":
        (lambda: tasks("Sub", ("x", F16, [2, 8, 5, 5]), ("p", F16, [2, 1, 5, 5]), (F16, [2, 8, 5, 5])),
         10, {0: {"Reg4048Bits16_16_lite": 0, "Reg4048Bits0_1_lite": 0, "Reg4064Bits0_32": 0x3F800000,
                  "Reg4060Bits8_1": 0, "Reg4070Bits28_2": 2, "Reg4070Bits2_1": 1, "Reg500CBits0_13": 7,
                  "Reg4034Bits25_7": 7, "Reg504CBits3_29": 20, 0x5018: 0, 0x5038: 0, 0x4020: 0},
              3: {"Reg500CBits0_13": 0, "Reg5048Bits19_13": 28 - 1, 0x5018: 24 * 4 * 2, 0x5038: 24 * 2,
                  0x4020: 24 * 4 * 2},
              # batch 1: two channel groups of 28 pixels further on; its own plane
              4: {0x5018: 2 * 28 * 4 * 2, 0x4020: 2 * 28 * 4 * 2, 0x5038: 25 * 2},
              # the spread streamed negated, x added element-wise, in place
              8: {"Reg4048Bits16_16_lite": 0xBC00, "Reg4070Bits28_2": 1, 0x5018: 0, 0x5038: 0, 0x4020: 0},
              9: {0x5018: 2 * 28 * 4 * 2, 0x5038: 2 * 28 * 4 * 2, 0x4020: 2 * 28 * 4 * 2}}),
    "channel-by-pixel float16 Sub of 2 x 8 x 2 x 2 from one shared constant plane: every item reads it at 0":
        (lambda: tasks("Sub", ("x", F16, [2, 8, 2, 2]), ("p", F32, [1, 1, 2, 2]), (F16, [2, 8, 2, 2]),
                       [ramp("p", [1, 1, 2, 2])]),
         4, {0: {0x5038: 0, 0x4020: 0}, 1: {0x5038: 0, 0x5018: 2 * 4 * 4 * 2}, 3: {0x4020: 2 * 4 * 4 * 2}}),
    # (The constant's grid, 2^-20 (1 + 2^-20) of its range 1, would lie
    # below x's step 0.1 / 2^15: it is that step.)
    "int8 x - c per channel: output conversion 0.1 x 2^-15 (1 + 2^-15) / 0.1 = 16384 x 2^-29, one task":
        (lambda: tasks("Sub", ("x", I8, [1, 8, 4, 4]), ("c", F32, [1, 8, 1, 1]), (I8, [1, 8, 4, 4]),
                       [ramp("c", [1, 8, 1, 1])], q("x", "y")),
         1, {0: {"Reg4084Bits0_16": 16384, "Reg4088Bits0_12": 29}}),
    "float16 x - z of one shape: z streamed, x added, one task":
        (lambda: tasks("Sub", ("x", F16, [1, 8, 4, 4]), ("z", F16, [1, 8, 4, 4]), (F16, [1, 8, 4, 4])),
         1, {0: {0x5018: 0, 0x5038: 0}}),
    "float16 x - z per channel, two batch items: each region is negated after its difference (-1.0 = 0xBC00)":
        (lambda: tasks("Sub", ("x", F16, [2, 8, 4, 4]), ("z", F16, [1, 8, 1, 1]), (F16, [2, 8, 4, 4])),
         4, {0: {"Reg4048Bits16_16_lite": 0xBC00, 0x5018: 0, 0x5038: 0},
             1: {"Reg4048Bits16_16_lite": 0xBC00, 0x5018: 0, 0x4020: 0},
             3: {0x5018: 256, 0x4020: 256}}),
    "float16 x / 2.0: one task, the divisor a value":
        (lambda: tasks("Div", ("x", F16, [1, 8, 4, 4]), ("s", F32, []), (F16, [1, 8, 4, 4]), [const("s", 2.0)]),
         1, {0: {0x5018: 0, 0x4020: 0}}),
    "int8 Max of batch 4 and a scalar: one pass over 4 x 8 channels":
        (lambda: tasks("Max", ("x", I8, [4, 3, 4, 4]), ("c", F32, []), (I8, [4, 3, 4, 4]), [const("c", -0.25)],
                       q("x", "y")),
         1, {0: {"Reg403CBits0_13": 31}}),
    "Min with a constant first input: x streamed, the per-channel constant read per channel":
        (lambda: tasks("Min", ("c", F32, [1, 64, 1, 1]), ("x", F16, [1, 64, 32, 32]), (F16, [1, 64, 32, 32]),
                       [ramp("c", [1, 64, 1, 1])]),
         1, {0: {0x5018: 0, 0x5020: 0}}),
    "BatchNormalization 9000 wide: tiles of 8176 and 824 columns, scale and bias read per channel":
        (lambda: batch_norm([1, 8, 2, 9000], F16),
         2, {0: {"Reg4030Bits0_13": 8175, 0x5020: 0, 0x502C: 0}, 1: {"Reg4030Bits0_13": 823, 0x4020: 8176 * 4 * 2}}),
    "int8 BatchNormalization of 2 x 16 channels with one scale: one pass of 32 channels, ratio 0.1 x 0.5 / 0.2":
        (lambda: batch_norm([2, 16, 8, 8], I8, params=1, tensors={**q("x"), "g": {"scale": [0.5], "zero_point": [0]},
                                                                  "y": {"scale": [0.2], "zero_point": [3]}}),
         1, {0: {"Reg403CBits0_13": 31, "Reg4080Bits0_32": 3, "Reg4084Bits0_16": 16384, "Reg4088Bits0_12": 16}}),
}


def batch_norm(shape, kind, params=None, tensors=None):
    n = params or shape[1]
    inits = [const(name, v, [n]) for name, v in (("g", 0.5), ("b", 0.25), ("m", 0.0), ("v", 1.0))]
    return tasks("BatchNormalization", ("x", kind, shape), None, (kind, shape), inits, tensors,
                 names=["x", "g", "b", "m", "v"])


@pytest.mark.parametrize("name", sorted(TABLE))
def test_worked_register_values(name):
    make, count, want = TABLE[name]
    check_all(make(), count, want)


def test_constant_forms_of_sub_div_max():
    # int8 x - c: int32 with the sign in its scale, on a grid of its range
    # over 2^20 (1 + 2^-20) (x of step 0.001) or no finer than x's step over
    # 2^15 (x of step 0.1, which one stage multiplier brings to it)
    for sx, step in ((0.001, 9.536752e-07), (0.1, 0.1 * 3.0518509e-05)):
        r, _ = binary("Sub", ("x", I8, [1, 8, 4, 4]), ("c", F32, [1, 8, 1, 1]), (I8, [1, 8, 4, 4]),
                      [ramp("c", [1, 8, 1, 1])], q("x", "y", scale=sx))
        assert r["tensors"]["c"]["elem_type"] == 6 and r["tensors"]["c"]["scales"] == pytest.approx([-step])
    # float16 x - c: the NPU reads -c, the graph keeps c
    r, _ = binary("Sub", ("x", F16, [1, 8, 4, 4]), ("c", F32, [1, 8, 4, 4]), (F16, [1, 8, 4, 4]),
                  [ramp("c", [1, 8, 4, 4])])
    np.testing.assert_array_equal(np.frombuffer(r["tensors"]["c"]["data"], np.float32),
                                  -np.linspace(-1, 1, 128).astype(np.float32))
    # float16 x / s: the scalar stays a float value, nothing registered
    r, _ = binary("Div", ("x", F16, [1, 8, 4, 4]), ("s", F32, []), (F16, [1, 8, 4, 4]), [const("s", 2.0)])
    assert "s" not in r["tensors"]
    # int8 Max with a negative scalar: int32, the feature's step / 32767
    r, _ = binary("Max", ("x", I8, [4, 3, 4, 4]), ("c", F32, []), (I8, [4, 3, 4, 4]), [const("c", -0.25)],
                  q("x", "y"))
    assert r["tensors"]["c"]["scales"] == pytest.approx([0.1 / 32767])
    # float16 Min with a per-channel constant: registered as it is
    r, _ = binary("Min", ("c", F32, [1, 64, 1, 1]), ("x", F16, [1, 64, 32, 32]), (F16, [1, 64, 32, 32]),
                  [ramp("c", [1, 64, 1, 1])])
    assert r["tensors"]["c"]["dims"] == [1, 64, 1, 1]


def test_operand_order_and_names():
    ts = tasks("Mul", ("c", F32, [1, 8, 4, 4]), ("x", F16, [1, 8, 4, 4]), (F16, [1, 8, 4, 4]),
               [ramp("c", [1, 8, 4, 4])])
    assert (address(ts[0], 0x5018)[0], address(ts[0], 0x5038)[0]) == ("x", "c")


def test_a_pixel_difference_spreads_the_pixels_into_the_output_then_subtracts_them_from_x():
    ts = tasks("Sub", ("x", F16, [1, 8, 3, 3]), ("p", F16, [1, 1, 3, 3]), (F16, [1, 8, 3, 3]))
    names = [tuple(address(t, r)[0] for r in (0x5018, 0x5038, 0x4020)) for t in ts]
    assert names == [("x", "p", "y"), ("x", "p", "y"), ("y", "x", "y")]


@pytest.mark.parametrize("shape, form", [
    ([1, 64, 4, 4], {"dims": [1, 8, 4, 4, 8], "elem_type": 3, "size": 1024, "layout": 0x40}),
    ([1, 64, 1, 1], {"dims": [1, 64, 1, 1], "elem_type": 6, "size": 256, "zero_points": [0]}),
], ids=["over the plane: packed int8", "per channel: int32"])
def test_int8_add_constant_forms(shape, form):
    r, op = binary("Add", ("x", I8, [1, 64, 4, 4]), ("c", F32, shape), (I8, [1, 64, 4, 4]), [ramp("c", shape)],
                   q("x", "y"))
    assert op["recorded"] and len(op["tasks"]) == 1
    c = r["tensors"]["c"]
    assert {k: c[k] for k in form} == form
    if len(form["dims"]) == 5:
        # int8 over the range: scale max|c| / 127
        assert c["scales"] == pytest.approx([1.0 / 127])
    else:
        # no finer than the feature's step / 32767
        assert c["scales"] == pytest.approx([0.1 / 32767])


@pytest.mark.parametrize("kind, a, b", [
    ("Add", ("x", F32, [1, 8, 4, 4]), ("z", F32, [1, 8, 4, 4])),   # float32 streams
    ("Mul", ("x", I8, [1, 8, 4, 4]), ("p", I8, [1, 1, 4, 4])),     # int8 channel by pixel
    ("Add", ("x", F16, [1, 8, 4, 4]), ("p", F16, [1, 1, 4, 4])),   # a sum has no pixel form
    ("Add", ("x", F16, [1, 8, 4, 1]), ("z", F16, [1, 1, 1, 4])),   # both sides broadcast
    ("Sub", ("x", I8, [1, 8, 4, 4]), ("p", I8, [1, 1, 4, 4])),     # int8 channel by pixel
    ("Sub", ("x", F16, [1, 8, 4, 4]), ("s", F16, [1, 1, 1, 1])),   # a one-value stream of many channels
    ("Div", ("x", I8, [1, 8, 4, 4]), ("z", I8, [1, 8, 4, 4])),     # int8 dividend
], ids=["float32", "int8 pixel product", "pixel sum", "two-way broadcast", "int8 pixel difference",
        "per-layer stream", "int8 division"])
def test_forms_the_pipe_cannot_take_stay_on_the_cpu(kind, a, b):
    y = [max(p, r) for p, r in zip(a[2], b[2])]
    tensors = q(a[0], b[0], "y") if a[1] == I8 else None
    _, op = binary(kind, a, b, (a[1], y), tensors=tensors)
    assert not op["recorded"]


@pytest.mark.parametrize("kind", ["Sub", "Div"])
def test_a_constant_first_input_swaps_a_sub_and_leaves_a_division_to_the_cpu(kind):
    # c - x streams x; c / x would come out as x / c from the divide operation
    _, op = binary(kind, ("c", F32, [1, 8, 4, 4]), ("x", F16, [1, 8, 4, 4]), (F16, [1, 8, 4, 4]),
                   [ramp("c", [1, 8, 4, 4])])
    assert op["recorded"] == (kind == "Sub")
    if kind == "Sub":
        assert len(op["tasks"]) == 1 and address(op["tasks"][0], 0x5018)[0] == "x"


@pytest.mark.parametrize("entry, kind", [
    ({"dtype": "float16"}, 10),
    ({"dtype": "int8", "scale": [1.0 / 127], "zero_point": [0]}, 3),
    ({}, None),
], ids=["float16 build", "int8 build", "no quantisation: stays float32"])
def test_matmul_stays_on_the_cpu_with_its_constant_in_the_builds_precision(entry, kind):
    w = numpy_helper.from_array(np.linspace(-1, 1, 32).astype(np.float32).reshape(8, 4), "w")
    r, op = binary("MatMul", ("x", F16, [1, 1, 2, 8]), ("w", F32, [8, 4]), (F16, [1, 1, 2, 4]), [w], {"w": entry})
    assert not op["recorded"]
    if kind is None:
        assert "w" not in r["tensors"]
    else:
        assert r["tensors"]["w"]["elem_type"] == kind and r["tensors"]["w"]["size"] == 32 * (2 if kind == 10 else 1)


@pytest.mark.parametrize("x_shape, p_shape", [
    ([2, 6, 5, 5], [2, 1, 5, 5]),      # a half-filled channel group per item
    ([3, 9, 4, 3], [3, 1, 4, 3]),      # three groups, the last of one channel; H != W
    ([2, 5, 3, 7], [1, 1, 3, 7]),      # one plane for every item
    ([1, 12, 6, 2], [1, 1, 6, 2]),
])
def test_channel_by_pixel_mul_tasks_replay_to_numpy(x_shape, p_shape):
    """Each float16 channel-by-pixel Mul task, replayed from its fields on
    the Lite layout (8-byte atoms of 4 channels, planes aligned to 4
    pixels; the per-pixel operand dense): its pixel run and channel count,
    the destination plane and the source's jump to its next channel group,
    and its three addresses. Every output element is written once, and the
    output equals NumPy's x * p."""
    from v2_replay import pack, unpack
    from v2_tasks import field

    def lf(t, name):
        return field(t, name, "lite")

    rng = np.random.default_rng(3)
    x = rng.standard_normal(x_shape).astype(np.float16)
    p = rng.standard_normal(p_shape).astype(np.float16)
    ts = tasks("Mul", ("x", F16, x_shape), ("p", F16, p_shape), (F16, x_shape))
    c2, e = 4, 2
    xs = np.frombuffer(bytes(pack(x, 8)), np.float16)
    ps = p.reshape(-1)
    ys = np.frombuffer(bytes(pack(np.full(x_shape, np.nan, np.float16), 8)), np.float16).copy()
    hits = np.zeros(ys.size, np.int32)
    for t in ts:
        assert lf(t, "Reg4034Bits0_13") == 0  # one row of pixels
        w = lf(t, "Reg4030Bits0_13") + 1
        assert lf(t, "Reg500CBits0_13") + 1 == w
        groups = -(-(lf(t, "Reg403CBits16_13") + 1) // c2)
        plane = lf(t, "Reg4024Bits3_29")
        source_plane = w + lf(t, "Reg504CBits3_29")
        (xn, xo), (pn, po), (yn, yo) = address(t, 0x5018), address(t, 0x5038), address(t, 0x4020)
        assert (xn, pn, yn) == ("x", "p", "y")
        for g in range(groups):
            for i in range(w):
                src = xo // e + (g * source_plane + i) * c2
                dst = yo // e + (g * plane + i) * c2
                ys[dst:dst + c2] = xs[src:src + c2] * ps[po // e + i]
                hits[dst:dst + c2] += 1
    y = unpack(bytearray(ys.tobytes()), x_shape, np.float16, 8)
    written = unpack(bytearray(hits.astype(np.int16).tobytes()), x_shape, np.int16, 8)
    assert (written == 1).all(), np.unique(written)
    np.testing.assert_array_equal(y, x * p)


@pytest.mark.parametrize("value", [1e-3, 0.5, 3.0, 300.0, -2.0, -1e-3])
def test_int8_mul_by_an_int16_one_element_constant_carries_its_value_in_the_output_conversion(value):
    # The quantiser gives a one-element factor of shape [1] int16 codes of
    # its own (range 0 to the value): the output conversion is the factor's
    # value x sA / sY, its code's value, not the code (a code of 32767 read
    # as the factor made the output shift negative).
    sa, sy = 0.0078, abs(value) * 0.0078 / 1.9
    ks = abs(value) / 65535.0
    zk = -32768 if value > 0 else 32767
    code = np.int16(np.clip(np.rint(value / ks) + zk, -32768, 32767))
    tensors = {"x": {"scale": [sa], "zero_point": [-128]}, "y": {"scale": [sy], "zero_point": [0]},
               "k": {"scale": [ks], "zero_point": [zk], "dtype": "int16"}}
    r, op = binary("Mul", ("x", I8, [1, 8, 4, 4]), ("k", TensorProto.INT16, [1]), (I8, [1, 8, 4, 4]),
                   [numpy_helper.from_array(np.array([code], np.int16), "k")], tensors)
    t = op["tasks"][0]
    m = lf(t, "Reg4084Bits0_16")
    shift = lf(t, "Reg4088Bits0_12")
    assert 0 <= shift < 4096
    want = (int(code) - zk) * ks * sa / sy
    assert float(m) * 2.0 ** -shift == pytest.approx(want, rel=2e-4)


@pytest.mark.parametrize("factor", [1.0, -3.0, 40.0])
def test_an_output_step_far_below_the_working_scale_leaves_the_operator_to_the_cpu(factor):
    # A factor of 2^15 or more from the working scale to the output has no
    # form with a right shift: the operator stays on the CPU, where a shift
    # below 0 went into the 12-bit field cut to its low bits.
    tensors = {"x": {"scale": [1.0], "zero_point": [0]}, "y": {"scale": [1e-6], "zero_point": [0]}}
    r, op = binary("Mul", ("x", I8, [1, 8, 4, 4]), ("s", F32, []), (I8, [1, 8, 4, 4]), [const("s", factor)],
                   tensors)
    assert not op["recorded"]
