"""The Lite emitter's clamping and table activations: the register values of
the worked cases, the uploaded tables against SciPy and NumPy at the table's
sample points, and the table cache (one table per function and parameters)."""
import struct

import numpy as np
import onnx.helper as oh
from onnx import numpy_helper
import pytest
import scipy.special

from conftest import load_libqelvc
from copy_cases import expect_wide_rows_on_the_npu
from v2_tasks import address, field, model

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
LITE = "CORVU Lite"
F16, I8 = 10, 3


def emit(nodes, x, y, tensors=None, initializers=(), values=()):
    r = _LIB._emit.emit_model(model(nodes, [x], [y], list(initializers), 13, values), tensors=tensors or {},
                              options={"target": LITE})
    assert r["status"] == 0, r.get("error")
    return r


def op_of(r, kind):
    return next(o for o in r["operators"] if o["type"] == kind)


def f(task, name):
    """A Lite field, by its operation name with or without the '_lite' suffix."""
    try:
        return field(task, name, generation="lite")
    except KeyError:
        return field(task, name + "_lite", generation="lite")


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def half(x):
    return int(np.array(x, np.float16).view(np.uint16))


def int8(scale, zp):
    return {"kind": I8, "scale": [scale], "zero_point": [zp], "dtype": "int8"}


# ---------------------------------------------------------------- clamping activations


def test_int8_relu_worked_values():
    r = emit([oh.make_node("Relu", ["x"], ["y"])], ("x", I8, [1, 8, 4, 4]), ("y", I8, [1, 8, 4, 4]),
             {"x": int8(0.05, 3), "y": int8(0.025, -2)})
    op = op_of(r, "Relu")
    assert op["recorded"] and len(op["tasks"]) == 1
    t = op["tasks"][0]
    expect = {"Reg4030Bits0_13": 3, "Reg4034Bits0_13": 3, "Reg403CBits0_13": 7, "Reg403CBits16_13": 7,
              "Reg4024Bits3_29": 16, "Reg40C0Bits3_29": 16, "Reg504CBits3_29": 0, "Reg5048Bits19_13": 0,
              "Reg4040Bits0_1": 0, "Reg4040Bits6_1": 0, "Reg4080Bits0_32": (-2) & 0xFFFFFFFF,
              "Reg4044Bits0_32": (-3) & 0xFFFFFFFF, "Reg4084Bits0_16": 16384, "Reg4088Bits0_12": 13}
    for name, value in expect.items():
        assert f(t, name) & 0xFFFFFFFF == value, name
    assert address(t, 0x5018) == ("x", 0) and address(t, 0x4020) == ("y", 0)


def test_float16_relu_on_an_unaligned_plane():
    r = emit([oh.make_node("Relu", ["x"], ["y"])], ("x", F16, [1, 3, 5, 5]), ("y", F16, [1, 3, 5, 5]))
    t = op_of(r, "Relu")["tasks"][0]
    assert (f(t, "Reg4024Bits3_29"), f(t, "Reg403CBits0_13"), f(t, "Reg403CBits16_13")) == (28, 3, 2)
    assert f(t, "Reg504CBits3_29") == 28 - 4 * 5 - 5
    assert f(t, "Reg4080Bits0_32") == 0 and f(t, "Reg4084Bits0_16") == 1


def test_a_wide_plane_is_cut_into_column_tiles():
    r = emit([oh.make_node("Relu", ["x"], ["y"])], ("x", F16, [1, 4, 1, 10000]), ("y", F16, [1, 4, 1, 10000]))
    tasks = op_of(r, "Relu")["tasks"]
    assert [f(t, "Reg4030Bits0_13") + 1 for t in tasks] == [8176, 1824]
    assert [f(t, "Reg5048Bits19_13") for t in tasks] == [0, 0]  # one row: no line gap to skip
    assert address(tasks[1], 0x5018) == ("x", 8176 * 4 * 2)


@pytest.mark.parametrize("lo, hi, upper, first, second", [
    (0.0, 6.0, 6.0, None, None),      # no lower bound: nothing after the range
    (-1.0, 1.0, 2.0, 1.0, -1.0),      # lower bound in stages 1 and 2
])
def test_float16_clip_bounds(lo, hi, upper, first, second):
    inits = [oh.make_tensor("lo", 1, [], [lo]), oh.make_tensor("hi", 1, [], [hi])]
    r = emit([oh.make_node("Clip", ["x", "lo", "hi"], ["y"])], ("x", F16, [1, 4, 4, 4]), ("y", F16, [1, 4, 4, 4]),
             initializers=inits)
    t = op_of(r, "Clip")["tasks"][0]
    assert f(t, "Reg4040Bits7_1") == 1 and f(t, "Reg404CBits0_32") == bits(upper)
    if first is None:
        assert f(t, "Reg4044Bits0_32") == 0 and f(t, "Reg4064Bits0_32") == 0
    else:
        assert f(t, "Reg4044Bits0_32") == bits(first) and f(t, "Reg4064Bits0_32") == bits(second)


def test_leaky_relu_slopes():
    node = oh.make_node("LeakyRelu", ["x"], ["y"], alpha=0.1)
    t = op_of(emit([node], ("x", F16, [1, 4, 4, 4]), ("y", F16, [1, 4, 4, 4])), "LeakyRelu")["tasks"][0]
    assert f(t, "Reg4048Bits16_16") == half(0.1) == 0x2E66
    r = emit([node], ("x", I8, [1, 8, 4, 4]), ("y", I8, [1, 8, 4, 4]), {"x": int8(0.1, 0), "y": int8(0.1, 0)})
    t = op_of(r, "LeakyRelu")["tasks"][0]
    # fixed16(0.1) has shift 18, capped to 14.
    assert (f(t, "Reg4048Bits16_16"), f(t, "Reg4010Bits4_6"), f(t, "Reg4068Bits16_16")) == (0x4000, 14, 1638)


def test_int8_prelu_slope_tensor():
    slope = oh.make_tensor("s", 1, [8, 1, 1], [3.0, -1.0, 0.5, 0.25, 1.0, 2.0, 0.1, 0.0])
    r = emit([oh.make_node("PRelu", ["x", "s"], ["y"])], ("x", I8, [1, 8, 4, 4]), ("y", I8, [1, 8, 4, 4]),
             {"x": int8(0.1, 0), "y": int8(0.1, 0)}, [slope])
    t = op_of(r, "PRelu")["tasks"][0]
    # Largest magnitude 3: slope scale 2^-13, pre-scale 2^13.
    assert f(t, "Reg4048Bits16_16") == 0x2000 and f(t, "Reg4068Bits0_1") == 1
    assert address(t, 0x502C) == ("s", 0)
    assert r["tensors"]["s"]["elem_type"] == 5


# ---------------------------------------------------------------- table activations

REFERENCE = {
    "Sigmoid": scipy.special.expit,
    "Tanh": np.tanh,
    "Softplus": lambda x: np.log1p(np.exp(x)),
    "HardSwish": lambda x: x * np.clip(x + 3, 0, 6) / 6,
    "cxSwish": lambda x: x * scipy.special.expit(x),
    "cxMish": lambda x: x * np.tanh(np.log1p(np.exp(x))),
    "cxGelu": lambda x: 0.5 * x * (1 + scipy.special.erf(x / np.sqrt(2))),
    "Elu": lambda x: np.where(x > 0, x, np.expm1(x)),
    "HardSigmoid": lambda x: np.clip(0.2 * x + 0.5, 0, 1),
}
# rangeMin, split, rangeMax of each table.
# Each range spans 32768 table indices at an input scale that float16
# holds: 16384 / R on either side.
RANGES = {"Sigmoid": (-16384 / 1472, 0, 16384 / 1472), "Tanh": (-16384 / 2752, 0, 16384 / 2752),
          "Softplus": (-16384 / 1808, 0, 16384 / 1808), "HardSwish": (-4, 0, 4),
          "cxSwish": (-16384 / 1472, 0, 16384 / 1472), "cxMish": (-14.24, -4, 6.24),
          "cxGelu": (-3, 0, 3), "Elu": (-32 / 3, -16 / 3, 0), "HardSigmoid": (-2.5, 0, 2.5)}
DOMAIN = {"cxSwish": "", "cxMish": "", "cxGelu": "", "cxHardSwish": ""}


def table_node(kind, x="x", y="y", **attrs):
    return oh.make_node(kind, [x], [y], domain=DOMAIN.get(kind, ""), **attrs)


def uploaded(r, name):
    """The 0x4104 data words of the two halves of a cached table: each half
    is its preamble, the access word 0x20000 (0x30000) to 0x4100, 513 values
    and the second value once more."""
    t = r["tensors"][name]
    words = np.frombuffer(t["data"], np.uint32).reshape(-1, 2)
    regs, values = words[:, 0] >> 16, words[:, 1].view(np.int32)
    halves = []
    for access in (0x20000, 0x30000):
        at = np.nonzero((regs == 0x4100) & (values == access))[0]
        assert len(at) == 1, access
        i = at[0]
        assert (regs[i + 1:i + 515] == 0x4104).all()
        half_values = values[i + 1:i + 514]
        assert values[i + 514] == half_values[1]
        halves.append(half_values)
    assert len(values) == 2 * (len(values) // 2)
    return halves[0], halves[1]


@pytest.mark.parametrize("kind", sorted(REFERENCE))
def test_uploaded_tables_sample_their_function(kind):
    r = emit([table_node(kind)], ("x", F16, [1, 8, 4, 4]), ("y", F16, [1, 8, 4, 4]))
    op = op_of(r, kind)
    assert op["recorded"]
    name = next(n for n in r["tensors"] if n.startswith(kind) and r["tensors"][n]["category"] == 6)
    lower, upper = uploaded(r, name)
    lo, split, hi = RANGES[kind]
    x = np.concatenate([np.linspace(lo, split, 513), np.linspace(split, hi, 513)])
    got = np.concatenate([lower, upper]).astype(np.float64)
    want = REFERENCE[kind](x)
    scale = 32767 / np.max(np.abs(want)) if kind not in ("Sigmoid", "Tanh", "Elu", "HardSigmoid") else 32767
    # Within one table step (the largest neighbour difference) of the function.
    step = np.max(np.abs(np.diff(want * scale)))
    assert np.max(np.abs(got - want * scale)) <= step + 1, kind
    # The second half opens with the first half's last value.
    assert lower[-1] == upper[0]


def test_table_stage_worked_values():
    r = emit([table_node("Sigmoid")], ("x", F16, [1, 8, 4, 4]), ("y", F16, [1, 8, 4, 4]))
    t = op_of(r, "Sigmoid")["tasks"][0]
    assert [f(t, "Reg%sBits0_32" % a) & 0xFFFFFFFF for a in ("4110", "4114", "4118", "411C")] == \
        [(-16384) & 0xFFFFFFFF, 0, 0, 16384]
    assert (f(t, "Reg410CBits8_8"), f(t, "Reg410CBits16_8")) == (5, 5)
    # The float16 input scale 1472 (exact), offset -0 x 1472.
    assert f(t, "Reg4068Bits16_16") == int(np.float16(1472).view(np.uint16)) and f(t, "Reg4064Bits0_32") == 0x80000000
    r = emit([table_node("Sigmoid")], ("x", I8, [1, 8, 4, 4]), ("y", I8, [1, 8, 4, 4]),
             {"x": int8(0.05, 0), "y": int8(1 / 127, -128)})
    t = op_of(r, "Sigmoid")["tasks"][0]
    # 0.05 x 1472 = 73.6 = 18841.6 x 2^-8.
    assert (f(t, "Reg4068Bits16_16"), f(t, "Reg4068Bits8_6"), f(t, "Reg4064Bits0_32")) == (18842, 8, 0)
    assert (f(t, "Reg4084Bits0_16"), f(t, "Reg4088Bits0_12")) == (32513, 23)
    assert f(t, "Reg4080Bits0_32") & 0xFFFFFFFF == (-128) & 0xFFFFFFFF


# The half-precision factor s of a table of output scale 1 (s x s undoes the
# table's 32767): 0.0055236816.
RESCALE = half(np.sqrt(np.float32(1 / 32767)))


@pytest.mark.parametrize("kind, shape, tiles", [
    # per task: form, width, height, channels, byte offset, and for the pool
    # form the flat plane (width, rows) its pass-through writes in lanes of 4
    ("Sigmoid", [1, 16, 32, 32], [("pool", 32, 32, 16, 0, (128, 32))]),
    ("Sigmoid", [1, 16, 8, 8], [("pool", 8, 8, 16, 0, (128, 2))]),
    ("HardSigmoid", [1, 8, 4, 4], [("pool", 4, 4, 8, 0, (32, 1))]),
    # one position a channel: each batch item a task, the second at 20 x 2 bytes
    ("Tanh", [2, 20], [("pool", 1, 1, 20, 0, (5, 1)), ("pool", 1, 1, 20, 40, (5, 1))]),
    # 49 positions in surfaces of 52: the cast form
    ("Sigmoid", [1, 16, 7, 7], [("cast", 7, 7, 16, 0, None)]),
    # a table without the pool rescale
    ("Softplus", [1, 16, 8, 8], [("cast", 8, 8, 16, 0, None)]),
    # a row wider than a task: 4 x 8176 positions, then the 60 left as 6 x 10
    ("Sigmoid", [1, 4, 1, 32764], [("pool", 8176, 4, 4, 0, (112, 292)), ("pool", 10, 6, 4, 32704 * 8, (60, 1))]),
    # 1100000 rows of 4 lanes have no flat plane of 8192 rows at most (125 x
    # 8800): the cast form
    ("Sigmoid", [1, 4, 1100, 1000], [("cast", 1000, 1100, 4, 0, None)]),
])
def test_float16_table_forms(kind, shape, tiles):
    """A float16 table task takes the pool form (its pooling block scales the
    results by s twice and writes them) where the table allows it, the plane
    has no padding positions and the flat plane fits; otherwise the cast form
    (the table task writes float32, a cast task scales it back in place)."""
    r = emit([table_node(kind, alpha=0.25, beta=0.5) if kind == "HardSigmoid" else table_node(kind)],
             ("x", F16, shape), ("y", F16, shape))
    op = op_of(r, kind)
    assert op["recorded"]
    tasks = iter(op["tasks"])
    for form, width, height, channels, offset, flat in tiles:
        t = next(tasks)
        assert (f(t, "Reg4030Bits0_13") + 1, f(t, "Reg4034Bits0_13") + 1, f(t, "Reg403CBits16_13") + 1) == \
            (width, height, channels)
        assert address(t, 0x5018) == ("x", offset) and address(t, 0x4020) == ("y", offset)
        if form == "pool":
            assert f(t, "Reg400CBits1_3") == 1 and f(t, "Reg6008Bits0_1") == 1
            assert f(t, "Reg4010Bits29_3") == 2                  # float16 out of the table stage
            assert (f(t, "Reg600CBits0_13") + 1, f(t, "Reg6010Bits0_13") + 1, f(t, "Reg6014Bits0_13") + 1) == \
                flat + (4,)
            surface = flat[0] * flat[1]
            surface = -(-surface // 4) * 4 if surface > 1 else surface
            assert f(t, "Reg6084Bits3_29") == f(t, "Reg607CBits3_29") == surface
            assert (f(t, "Reg6084Bits2_1"), f(t, "Reg6084Bits0_2")) == (1, 2)
            assert f(t, "Reg6038Bits0_17") == f(t, "Reg603CBits0_17") == 0x4000 + RESCALE
            assert address(t, 0x6070) == ("y", offset)
        else:
            assert f(t, "Reg400CBits1_3") == 4 and f(t, "Reg6008Bits0_1") == 0
            assert f(t, "Reg4010Bits29_3") == 5                  # float32 out of the table stage
            cast = next(tasks)
            assert address(cast, 0x5018) == address(cast, 0x4020) == ("y", offset)
            assert f(cast, "Reg4048Bits16_16") == f(cast, "Reg4068Bits16_16")
            # (Softplus's table is scaled to its largest value: another s.)
            assert kind == "Softplus" or f(cast, "Reg4048Bits16_16") == RESCALE
    assert next(tasks, None) is None


# The slope above each table's range in table units a table span: the
# function's slope there (Softplus': e^R / (1 + e^R)) x the span over the
# table's largest value; below, 0.
SLOPE_ABOVE = {"Softplus": scipy.special.expit, "HardSwish": lambda r: 1.0, "Elu": lambda r: 1.0,
               "cxSwish": lambda r: 1.0, "cxMish": lambda r: 1.0, "cxGelu": lambda r: 1.0, "Sigmoid": lambda r: 0.0}


@pytest.mark.parametrize("kind", sorted(SLOPE_ABOVE))
def test_slopes_beyond_the_range(kind):
    r = emit([table_node(kind)], ("x", I8, [1, 8, 2, 2]), ("y", I8, [1, 8, 2, 2]),
             {"x": int8(0.05, 0), "y": int8(0.05, 0)})
    t = op_of(r, kind)["tasks"][0]
    lo, _, hi = RANGES[kind]
    top = 1.0 if kind in ("Sigmoid", "Elu") else REFERENCE[kind](hi)
    want = SLOPE_ABOVE[kind](hi) * (hi - lo) / top
    m, k = f(t, "Reg4128Bits16_16"), f(t, "Reg412CBits5_5")
    assert (m, k) == (0, 0) if want == 0 else abs(m * 2.0 ** -k - want) <= want * 2.0 ** -14, (m, k, want)
    assert (f(t, "Reg4120Bits0_16"), f(t, "Reg4124Bits0_5")) == (0, 0)


def test_tables_are_cached_by_function_and_parameters():
    nodes = [table_node("Elu", "x", "a", alpha=1.0), table_node("Elu", "a", "b", alpha=0.5),
             table_node("Elu", "b", "c", alpha=1.0), table_node("HardSwish", "c", "d"),
             table_node("cxHardSwish", "d", "y")]
    r = emit(nodes, ("x", F16, [1, 8, 2, 2]), ("y", F16, [1, 8, 2, 2]),
             values=[(n, F16, [1, 8, 2, 2]) for n in "abcd"])
    tables = sorted(n for n, t in r["tensors"].items() if t["category"] == 6)
    elus = [n for n in tables if n.startswith("Elu")]
    assert len(elus) == 2  # alpha 1 once, alpha 0.5 once
    assert "HardSwish" in tables and "cxHardSwish" in tables
    assert r["tensors"]["HardSwish"]["data"][-514 * 8:] == r["tensors"]["cxHardSwish"]["data"][-514 * 8:]
    # Each Elu's tasks name the table they read.
    ops = [o for o in r["operators"] if o["type"] == "Elu"]
    assert ops[0]["tasks"][0]["name"] == ops[2]["tasks"][0]["name"] != ops[1]["tasks"][0]["name"]
    one, half_alpha = (uploaded(r, ops[i]["tasks"][0]["name"])[0] for i in (0, 1))
    assert one[0] == round(np.expm1(-10) * 32767) and half_alpha[0] == round(0.5 * np.expm1(-10) * 32767)


def test_a_float32_table_input_stays_on_the_cpu():
    r = emit([table_node("Sigmoid")], ("x", 1, [1, 8, 2, 2]), ("y", 1, [1, 8, 2, 2]))
    assert not op_of(r, "Sigmoid")["recorded"]


# ---------------------------------------------------------------- Elu after a convolution


@pytest.mark.parametrize("shape", [
    [2, 8, 5, 5],
    [1, 4, 1, 32764],   # 4 x 8191 positions: the largest pair within the limits holds 32704, a second tile the rest
    [1, 4, 9000, 1],    # a column: its plane is laid out as one row
    [1, 8, 1, 32764],   # two channel groups over two tiles of the plane
    [2, 12, 4, 4],      # three groups in one task, two batch items
])
def test_the_table_pass_after_a_float16_convolution_covers_every_position_once(shape):
    """The convolution's tasks write float32 table results; the table pass
    behind them reads each position's float32 value at twice its float16
    offset and writes it back in float16, every position of every channel
    group exactly once, and the output's buffer holds the float32 results.
    Replayed in task order (a task group by group), no read meets bytes an
    earlier write of the pass has overwritten."""
    n, c, h, w = shape
    weight = numpy_helper.from_array(np.ones([c, c, 1, 1], np.float16), "w")
    nodes = [oh.make_node("Conv", ["x", "w"], ["a"], kernel_shape=[1, 1]), oh.make_node("Elu", ["a"], ["y"])]
    r = _LIB._emit.emit_model(model(nodes, [("x", F16, shape)], [("y", F16, shape)], [weight], 13,
                                    [("a", F16, shape)]), options={"target": LITE, "fuse": True})
    assert r["status"] == 0, r["error"]
    op = op_of(r, "ConvElu")
    assert op["recorded"]
    table = [t for t in op["tasks"] if f(t, "Reg4048Bits16_16") == half(np.sqrt(np.float32(1 / 32767)))]
    convs = op["tasks"][:len(op["tasks"]) - len(table)]
    assert table and convs and all(f(t, "Reg4010Bits29_3") == 5 for t in convs)   # float32 results
    plane = h * w if h * w < 2 else -(-h * w // 4) * 4
    groups = -(-c // 4)
    seen = np.zeros(n * groups * plane, np.int32)
    written = np.zeros(2 * n * groups * plane * 4 * 2, bool)   # the float32 results' bytes
    for t in table:
        read, write = address(t, 0x5018)[1], address(t, 0x4020)[1]
        assert read == 2 * write and f(t, "Reg4024Bits3_29") == plane
        first = write // 2 // 4                    # in positions of 4 lanes
        count = (f(t, "Reg4030Bits0_13") + 1) * (f(t, "Reg4034Bits0_13") + 1)
        for g in range(-(-(f(t, "Reg403CBits16_13") + 1) // 4)):
            seen[first + g * plane:first + g * plane + count] += 1
            start = (first + g * plane) * 8            # float16 bytes of 4 lanes
            assert not written[2 * start:2 * (start + count * 8)].any(), "a float32 result overwritten unread"
            written[start:start + count * 8] = True
    want = np.zeros((n, groups, plane), np.int32)
    want[:, :, :h * w] = 1
    np.testing.assert_array_equal(seen, want.reshape(-1))
    assert r["values"]["y"]["npu_size"] >= 2 * n * groups * plane * 4 * 2


def test_a_relu_of_wide_rows_builds_on_the_npu_as_onnx_runtime_computes(tmp_path, monkeypatch):
    """Rows of 16,368 int8 columns: a second tile's rest of 8192 columns is
    past the 13-bit line gap, and such rows go one a tile."""
    monkeypatch.chdir(tmp_path)
    expect_wide_rows_on_the_npu("relu", "zq1410")
