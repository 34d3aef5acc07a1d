"""V2 element-wise operators and layer normalisation through the model
reader: which operators the NPU takes (and then carries tasks for), which
stay on the CPU, and the addresses the tasks name."""
import numpy as np
import onnx
import onnx.helper as oh
import onnx.numpy_helper as nh
import pytest

from conftest import load_libqelvc
from v2_tasks import address, field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
I8, F16 = 3, 10
Q = {"scale": [0.05], "zero_point": [0]}


def const(name, values):
    return nh.from_array(np.asarray(values, np.float32), name)


def emit_one(op_type, inputs, consts=(), kind=F16, out=None, tensors=None, **attrs):
    """The one operator of a model of op_type over feature inputs (name,
    shape) and float constants; its description."""
    names = [n for n, _ in inputs] + [c.name for c in consts]
    out = out or inputs[0][1]
    node = oh.make_node(op_type, names, ["y"], **attrs)
    m = model([node], [(n, kind, s) for n, s in inputs], [("y", kind, out)], consts)
    present = set(names) | {"y"}
    r = E.emit_model(m, tensors={k: v for k, v in (tensors or {}).items() if k in present})
    assert r["status"] == 0, r["error"]
    return operator(r, op_type)


QUANT = {"a": Q, "b": Q, "y": Q}


@pytest.mark.parametrize("op_type, inputs, consts, kind, tasks", [
    ("Add", [("a", [1, 16, 8, 8]), ("b", [1, 16, 8, 8])], [], F16, 1),
    ("Add", [("a", [1, 16, 8, 8])], [const("c", [0.5])], I8, 1),
    ("Add", [("a", [2, 16, 4, 4])], [const("c", np.ones((1, 16, 1, 1)))], F16, 2),
    ("Mul", [("a", [1, 16, 8, 8])], [const("c", np.linspace(-1, 1, 16).reshape(1, 16, 1, 1))],
     F16, 1),
    ("Mul", [("a", [1, 16, 8, 8])], [const("c", [3.0])], I8, 1),
    ("Sub", [("a", [1, 24, 4, 4]), ("b", [1, 24, 4, 4])], [], F16, 1),
    ("Sub", [("a", [1, 16, 4, 4])], [const("c", [1.0])], I8, 1),
    ("Div", [("a", [1, 16, 4, 4])], [const("c", [4.0])], F16, 1),
    ("Max", [("a", [1, 16, 4, 4])], [const("c", np.full((1, 16, 4, 4), 0.25))], F16, 1),
    ("Max", [("a", [1, 20000, 1, 1]), ("b", [1, 20000, 1, 1])], [], F16, 3),  # channel tiles
    ("Min", [("a", [1, 16, 4, 4])], [const("c", [0.5])], I8, 1),
    ("Min", [("a", [2, 16, 4, 4]), ("b", [2, 16, 4, 4])], [], F16, 2),
])
def test_accepted_operators_carry_their_tasks(op_type, inputs, consts, kind, tasks):
    op = emit_one(op_type, inputs, consts, kind, tensors=QUANT if kind == I8 else None)
    assert op["recorded"] and len(op["tasks"]) == tasks
    for t in op["tasks"]:
        assert address(t, 0x4020)[0] == "y"
        assert address(t, 0x5018)[0] in {n for n, _ in inputs}


@pytest.mark.parametrize("op_type, inputs, consts, kind, out", [
    ("Div", [("a", [1, 16, 4, 4])], [const("c", [4.0])], I8, None),          # int8 Div
    ("Sub", [("a", [1, 16, 4, 1]), ("b", [1, 16, 1, 4])], [], F16, [1, 16, 4, 4]),
    ("Mul", [("a", [1, 8, 1, 4]), ("b", [1, 1, 4, 1])], [], F16, [1, 8, 4, 4]),
    ("Add", [("a", [1, 2, 8, 4, 4]), ("b", [1, 2, 8, 4, 4])], [], F16, None),  # five dims
])
def test_refused_operators_stay_on_the_cpu(op_type, inputs, consts, kind, out):
    op = emit_one(op_type, inputs, consts, kind, out=out,
                  tensors=QUANT if kind == I8 else None)
    assert not op["recorded"] and not op["tasks"]


@pytest.mark.parametrize("target", ["CORVU v2", "CORVU T3", "CORVU T4", "CORVU Lite"])
@pytest.mark.parametrize("op_type", ["Add", "Mul", "Sub"])
def test_a_constant_along_the_columns_stays_on_the_cpu(target, op_type):
    """A [16] constant of a [1, 16, 6, 16] feature lies along its columns, as
    broadcasting lays it, though as many values as channels; the stage's
    operand of one value a channel would read it along the channels. The
    [16, 1, 1] and [1, 16, 1, 1] of the same values are one a channel and go;
    [16, 1, 16] and [16, 6, 1] vary along the columns or rows too and stay."""
    for shape, recorded in (([16], False), ([16, 1, 1], True), ([1, 16, 1, 1], True), ([16, 1, 16], False),
                            ([16, 6, 1], False)):
        node = oh.make_node(op_type, ["a", "c"], ["y"])
        m = model([node], [("a", F16, [1, 16, 6, 16])], [("y", F16, [1, 16, 6, 16])],
                  [const("c", np.linspace(1, 2, int(np.prod(shape))).reshape(shape))])
        r = E.emit_model(m, tensors={}, options={"target": target})
        assert r["status"] == 0, r["error"]
        assert operator(r, op_type)["recorded"] == recorded, shape


@pytest.mark.parametrize("target", ["CORVU v2", "CORVU T3", "CORVU T4"])
@pytest.mark.parametrize("shape", [[1, 16], [4, 16]])
def test_a_constant_along_the_channels_of_a_two_dimensional_feature_goes(target, shape):
    """Against an [N, C] feature, broadcasting lays a [C] constant along the
    channels: one value a channel, which the stage takes."""
    m = model([oh.make_node("Add", ["a", "c"], ["y"])], [("a", F16, shape)], [("y", F16, shape)],
              [const("c", np.linspace(1, 2, 16))])
    r = E.emit_model(m, tensors={}, options={"target": target})
    assert r["status"] == 0, r["error"]
    assert operator(r, "Add")["recorded"]


def layer_norm(shape, normalized, affine=False):
    consts = []
    if affine:
        p = shape[1:]
        consts = [const("gamma", np.linspace(0.5, 2, int(np.prod(p))).reshape(p)),
                  const("beta", np.zeros(p))]
    return emit_one("cxLayerNorm", [("x", shape)], consts, F16, elementwise_affine=int(affine),
                    eps=1e-5, normalized_shape=normalized)


def test_layer_norm_chain():
    op = layer_norm([1, 32, 4, 4], [32, 4, 4])
    assert op["recorded"]
    names = [t["name"] for t in op["tasks"]]
    steps = [n for i, n in enumerate(names) if i == 0 or names[i - 1] != n]
    assert steps == ["_mask0", "_reducemean", "_resize_0", "_sub", "_mask1", "_sqmean",
                     "_sqrt", "_resize_1", "_div"]
    # The first mask step reads X; the division writes Y; every other
    # address is X, Y (its working area), or the mask.
    assert address(op["tasks"][0], 0x5018)[0] == "x"
    assert {address(t, 0x4020)[0] for t in op["tasks"] if t["name"] == "_div"} == {"y"}
    named = {p[0] for t in op["tasks"] for p in t["patches"].values()}
    assert named <= {"x", "y", "x_rm_weight"}


@pytest.mark.parametrize("shape", [[1, 8, 16, 16], [1, 16, 24, 24], [1, 32, 40, 16]])
def test_layer_norm_broadcasts_write_the_channels_of_their_own_task(shape):
    """The broadcasts spread one channel over S = C x the plane (rounded up)
    channels, at most 8192 a task: each block copy's channel count (0x403C
    bits 16-28) is its own, all of them together S, where the field took S
    (9216 and 20480 past the 13 bits) and the build refused the layer norm."""
    op = layer_norm(shape, shape[1:])
    assert op["recorded"]
    assert [t["cut"] for t in op["tasks"]] == [[]] * len(op["tasks"])
    plane = shape[2] * shape[3]
    s = shape[1] * (-(-plane // 4) * 4)
    for step in ("_resize_0", "_resize_1"):
        blocks = [t for t in op["tasks"] if t["name"] == step and field(t, "Reg504CBits3_29", "v2") != 0]
        got = [field(t, "Reg403CBits16_13", "v2") + 1 for t in blocks]
        assert got == [min(8192, s - i) for i in range(0, s, 8192)], (step, got)
        assert got == [field(t, "Reg403CBits0_13", "v2") + 1 for t in blocks]


def test_affine_layer_norm_and_unsupported_shapes():
    op = layer_norm([1, 16, 2, 2], [16, 2, 2], affine=True)
    assert op["recorded"] and op["tasks"][-1]["name"] == "_eltwise"
    for shape, normalized in [([1, 768, 1, 1], [768]), ([4, 768], [768])]:
        op = layer_norm(shape, normalized)
        assert not op["recorded"] and not op["tasks"]


def test_onnx_node_cases_either_carry_tasks_or_stay_on_the_cpu(node_cases):
    """onnx's own Add, Sub, Mul, Div, Max and Min cases (float inputs taken as
    float16): no case ends the compilation; a recorded operator has tasks.
    Kinds the stage cannot read (int64, unsigned) stay on the CPU."""
    kinds = ("add", "sub", "mul", "div", "max", "min")
    seen = recorded = 0
    for case in node_cases:
        if not case.name.startswith(tuple("test_" + k for k in kinds)) or case.model is None:
            continue
        m = onnx.ModelProto()
        m.CopyFrom(case.model)
        if {n.op_type for n in m.graph.node} - {"Add", "Sub", "Mul", "Div", "Max", "Min"}:
            continue
        for vi in list(m.graph.input) + list(m.graph.output):
            if vi.type.tensor_type.elem_type == onnx.TensorProto.FLOAT:
                vi.type.tensor_type.elem_type = onnx.TensorProto.FLOAT16
        r = E.emit_model(m.SerializeToString())
        assert r["status"] == 0, (case.name, r["error"])
        for op in r["operators"]:
            if op["type"] in ("InputOperator", "OutputOperator"):
                continue
            assert op["recorded"] == bool(op["tasks"]), case.name
            if "int64" in case.name or "uint" in case.name:
                assert not op["recorded"], case.name
            recorded += op["recorded"]
        seen += 1
    assert seen > 40 and recorded > 15


@pytest.mark.parametrize("target", ["CORVU Lite", "CORVU v2", "CORVU T3"])
@pytest.mark.parametrize("shape, npu", [([1], True), ([1, 1, 1, 1], False), ([1, 1, 1], False)])
def test_a_mul_by_a_factor_of_a_broadcast_the_stage_does_not_take_says_so_naming_the_layer(target, shape, npu,
                                                                                          emit_logs):
    # The stage broadcasts a constant of one value given as [1], or one a
    # channel; a factor of one value in four or three dims is neither, and
    # its Mul stays on the CPU with one warning line that names its result
    # and the two shapes (it went there without a word).
    tensors = {"x": {"scale": [0.0078], "zero_point": [-128], "dtype": "int8"},
               "y": {"scale": [0.0123], "zero_point": [0], "dtype": "int8"},
               "k": {"scale": [3.0 / 65535], "zero_point": [-32768], "dtype": "int16"}}
    m = model([oh.make_node("Mul", ["x", "k"], ["y"])], [("x", I8, [1, 8, 4, 4])], [("y", I8, [1, 8, 4, 4])],
              [nh.from_array(np.full(shape, 32767, np.int16), "k")])
    emit_logs()
    r = E.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    said = [line for line in "".join(emit_logs()).splitlines() if line.startswith("W ")]
    assert operator(r, "Mul")["recorded"] == npu
    if npu:
        assert not said, said
    else:
        assert len(said) == 1 and said[0].endswith(
            "Mul 'y' stays on the CPU: the stage takes no broadcast of [1, 8, 4, 4] and %s" % shape), said


@pytest.mark.parametrize("target, generation", [("CORVU v2", "v2"), ("CORVU T3", "t3"), ("CORVU T4", "t4")])
@pytest.mark.parametrize("shape", [[1], []])
@pytest.mark.parametrize("value", [1e-3, 0.5, 3.0, 300.0, -2.0])
def test_int8_mul_by_an_int16_one_element_factor_carries_its_value_in_the_output_conversion(target, generation,
                                                                                            shape, value):
    # The quantiser keeps a one-element factor as int16 codes of its own
    # (range 0 to the value, zero point at one end): the output conversion
    # is (code - zero point) x its scale x sA / sY. The stage's copy of the
    # factor once had no code, which made the conversion 0 (or half the
    # value, the zero point alone).
    sa, sy = 0.0078, abs(value) * 0.0078 / 1.9
    ks = abs(value) / 65535.0
    zk = -32768 if value > 0 else 32767
    code = np.int16(np.clip(np.rint(value / ks) + zk, -32768, 32767))
    tensors = {"x": {"scale": [sa], "zero_point": [-128], "dtype": "int8"},
               "y": {"scale": [sy], "zero_point": [0], "dtype": "int8"},
               "k": {"scale": [ks], "zero_point": [zk], "dtype": "int16"}}
    m = model([oh.make_node("Mul", ["x", "k"], ["y"])], [("x", I8, [1, 8, 4, 4])], [("y", I8, [1, 8, 4, 4])],
              [nh.from_array(np.full(shape, code, np.int16), "k")])
    r = E.emit_model(m, tensors=tensors, options={"target": target})
    assert r["status"] == 0, r["error"]
    op = operator(r, "Mul")
    assert op["recorded"] and op["tasks"]
    want = (int(code) - zk) * ks * sa / sy
    for t in op["tasks"]:
        got = field(t, "Reg4084Bits0_16", generation) * 2.0 ** -field(t, "Reg4088Bits0_12", generation)
        assert got == pytest.approx(want, rel=2e-4)
