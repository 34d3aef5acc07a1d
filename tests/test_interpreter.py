"""The compiler's host interpreter (libqelvc._interpreter): the interpreter
pass over modules made by the reader, tensor selection and the memory
allocation, its dispatch tables and the convolution and element-wise kernels.

References: the onnx package's operator test cases (their stored outputs) for
the float and float16 kernels; QLinearConv, QLinearMatMul and QDQ models
(dequantise, the float operator, quantise with half-to-even rounding) run
exactly (`exact_reference`) for the quantised ones; NumPy for the worked
values.
"""
import gc
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from exact_reference import exact_run  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(S.INTERP is None, reason="libqelvc is not built")

RNG = np.random.default_rng(7)


def vi(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def one_node(op, inputs, outputs, inits=(), opset=13, **attrs):
    """A model of one node; inputs and outputs are (name, dims[, element type])."""
    node = helper.make_node(op, [i[0] for i in inputs] + [t.name for t in inits],
                            [o[0] for o in outputs], **attrs)
    ins = [vi(i[0], i[2] if len(i) > 2 else TensorProto.FLOAT, i[1]) for i in inputs]
    outs = [vi(o[0], o[2] if len(o) > 2 else TensorProto.FLOAT, o[1]) for o in outputs]
    g = helper.make_graph([node], "g", ins, outs, list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def ort_run(model, feeds):
    s = ort_session(model.SerializeToString())
    return s.run(None, feeds)


# ----------------------------------------------------------------- the frame


def test_dispatch_tables_are_registered_once_and_cover_the_operators():
    names = {name for name, _, _ in S.INTERP.tables()}
    assert S.INTERP.duplicate_kinds() == 0
    for op in ("Add", "Sub", "Mul", "Div", "Pow", "Conv", "ConvTranspose", "Gemm", "MatMul",
               "Relu", "LeakyRelu", "PRelu", "Clip", "ThresholdedRelu", "Exp", "Sqrt", "Cast",
               "Greater", "LessOrEqual", "Equal", "Max", "Min", "Sum", "Transpose", "Sigmoid", "Tanh",
               "HardSwish", "cxHardSwish", "cxPassThrough", "cxAfterProc", "BatchNormalization",
               "MaxPool", "Softmax", "Resize", "Reshape", "Concat", "Split", "LSTM", "cxLSTM"):
        assert op in names, op


def test_a_small_cnn_runs_like_onnx_runtime():
    x = RNG.standard_normal((1, 3, 12, 12)).astype(np.float32)
    w1 = RNG.standard_normal((8, 3, 3, 3)).astype(np.float32) * 0.3
    b1 = RNG.standard_normal(8).astype(np.float32)
    w2 = RNG.standard_normal((8, 1, 3, 3)).astype(np.float32)
    fc = RNG.standard_normal((8 * 6 * 6, 10)).astype(np.float32) * 0.1
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("LeakyRelu", ["c1"], ["r1"], alpha=0.1),
        helper.make_node("Conv", ["r1", "w2"], ["c2"], group=8, strides=[2, 2],
                         pads=[1, 1, 1, 1]),
        helper.make_node("Clip", ["c2", "lo", "hi"], ["r2"]),
        helper.make_node("Transpose", ["r2"], ["t"], perm=[0, 2, 3, 1]),
        helper.make_node("Reshape", ["t", "shape"], ["f"]),
        helper.make_node("Gemm", ["f", "fc"], ["g"], alpha=0.5),
        helper.make_node("Sigmoid", ["g"], ["y"]),
    ]
    inits = [numpy_helper.from_array(a, n) for a, n in
             [(w1, "w1"), (b1, "b1"), (w2, "w2"), (fc, "fc"),
              (np.array(0.0, np.float32), "lo"), (np.array(6.0, np.float32), "hi"),
              (np.array([1, -1], np.int64), "shape")]]
    g = helper.make_graph(nodes, "cnn", [vi("x", TensorProto.FLOAT, [1, 3, 12, 12])],
                          [vi("y", TensorProto.FLOAT, [1, 10])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    status, error, out = S.run(m, {"x": x})
    # Reshape's kernel comes with the shape kernels; until then the run says so.
    if status != 0:
        assert "Reshape" in error
        return
    np.testing.assert_allclose(out["y"], ort_run(m, {"x": x})[0], rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("size,stride,dilation,cin,group", [
    (22, 1, 1, 3, 1), (45, 2, 1, 3, 1), (24, 1, 2, 3, 1),
    (9, 1, 1, 640, 2),   # 2880 terms per output: tiles of 16 positions, two groups
])
def test_float_convolution_over_several_tiles_and_channel_blocks(size, stride, dilation, cin,
                                                                 group):
    # Outputs of 22 x 22 or more: several tiles of positions, one starting
    # inside a row and one ending inside a strip of positions; 11 output
    # channels (or 11 per group): blocks of four and three alone.
    x = RNG.standard_normal((2, cin, size, size)).astype(np.float32)
    w = RNG.standard_normal((11 * group, cin // group, 3, 3)).astype(np.float32)
    b = RNG.standard_normal(11 * group).astype(np.float32)
    out_size = (size + 2 - dilation * 2 - 1) // stride + 1
    m = one_node("Conv", [("x", [2, cin, size, size])],
                 [("y", [2, 11 * group, out_size, out_size])],
                 inits=[numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")],
                 pads=[1, 1, 1, 1], strides=[stride, stride], dilations=[dilation, dilation],
                 group=group)
    status, error, out = S.run(m, {"x": x})
    assert status == 0, error
    np.testing.assert_allclose(out["y"], ort_run(m, {"x": x})[0], rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("op, attrs", [("Relu", {}), ("LeakyRelu", {"alpha": 0.25}),
                                       ("ThresholdedRelu", {"alpha": 0.5}), ("Clip", {})])
def test_float16_activation_of_an_output_larger_than_its_input_leaves_the_rest_as_float_does(op, attrs):
    """An element-wise output declared larger than its input: the kernel
    maps the input's elements, and the float16 run (through a float copy of
    the output) leaves the others as the float run does, not the copy's
    unwritten memory (the Sigmoids before it leave freed blocks of that
    size behind)."""
    n = 1000
    outs = {}
    for kind, dtype in ((TensorProto.FLOAT, np.float32), (TensorProto.FLOAT16, np.float16)):
        nodes = [helper.make_node("Sigmoid", ["x"], ["a"]), helper.make_node("Sigmoid", ["a"], ["c"]),
                 helper.make_node(op, ["c"], ["y"], **attrs)]
        g = helper.make_graph(nodes, "g", [vi("x", kind, [2, n])], [vi("y", kind, [3, n])],
                              value_info=[vi("a", kind, [2, n]), vi("c", kind, [2, n])])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
        x = np.linspace(-3, 3, 2 * n, dtype=np.float32).reshape(2, n).astype(dtype)
        for _ in range(2):
            status, error, out = S.run(m, {"x": x}, infer=False, log_level=0, runs=2)
            assert status == 0, error
            outs.setdefault(dtype, out["y"])
            assert np.array_equal(out["y"].view(np.uint8), outs[dtype].view(np.uint8))
    assert np.array_equal(outs[np.float16][2].view(np.uint16), outs[np.float32][2].astype(np.float16).view(np.uint16))
    np.testing.assert_allclose(outs[np.float16][:2], outs[np.float32][:2], rtol=2e-3, atol=1e-3)


@pytest.mark.parametrize("kind, dtype", [(TensorProto.FLOAT, np.float32), (TensorProto.FLOAT16, np.float16)])
def test_prelu_after_an_input_grown_for_a_larger_batch_writes_only_its_output(kind, dtype):
    """An input with more elements than the PRelu output after it (a model
    whose shapes disagree, which the compiler runs, as a graph input grown
    for a larger batch does): the kernel maps the output's share of them
    (one slope a channel), as the other element-wise kernels do, and
    writes nothing past the output."""
    slope = np.array([0.1, 0.2, 0.3, 0.4], np.float32).reshape(4, 1, 1).astype(dtype)
    g = helper.make_graph([helper.make_node("PRelu", ["x", "s"], ["y"])], "g",
                          [vi("x", kind, [8, 4, 64, 64])], [vi("y", kind, [1, 4, 64, 64])],
                          [numpy_helper.from_array(slope, "s")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    x = np.random.default_rng(5).uniform(-2, 2, (8, 4, 64, 64)).astype(dtype)
    status, error, out = S.run(m, {"x": x}, infer=False, log_level=0, runs=2)
    assert status == 0, error
    expect = np.where(x[:1] >= 0, x[:1], slope.astype(np.float32) * x[:1].astype(np.float32)).astype(dtype)
    np.testing.assert_array_equal(out["y"].reshape(1, 4, 64, 64), expect)


@pytest.mark.parametrize("op", ["Max", "Min", "Sum"])
@pytest.mark.parametrize("kind", ["float16", "int8"])
def test_a_fold_into_an_output_larger_than_its_inputs_leaves_the_rest_as_float_does(op, kind):
    """Max, Min and Sum of two inputs of one shape into an output declared
    larger (a model whose shapes disagree, which the compiler runs): the
    inputs' elements are folded, and the float16 and int8 runs (through a
    float copy of the output) leave the others as the float run does, not
    the copy's unwritten memory (the Sigmoids before it leave freed blocks
    behind); the folded part is NumPy's on the same values."""
    n = 1000
    fold = {"Max": np.maximum, "Min": np.minimum, "Sum": np.add}[op]
    q = qparams(3, 0.05, 3)
    outs = {}
    for elem, dtype in ((TensorProto.FLOAT, np.float32), (F16 if kind == "float16" else I8, np.dtype(kind).type)):
        nodes = [helper.make_node("Sigmoid", ["x"], ["a"]), helper.make_node("Sigmoid", ["a"], ["c"]),
                 helper.make_node(op, ["a", "c"], ["y"])]
        g = helper.make_graph(nodes, "g", [vi("x", elem, [2, n])], [vi("y", elem, [3, n])],
                              value_info=[vi("a", elem, [2, n]), vi("c", elem, [2, n])])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
        if dtype == np.int8:
            x = np.arange(2 * n).reshape(2, n).astype(np.int8)
            over = {t: dict(q) for t in "xacy"}
        else:
            x = np.linspace(-3, 3, 2 * n, dtype=np.float32).reshape(2, n).astype(dtype)
            over = None
        for _ in range(2):
            status, error, out = S.run(m, {"x": x}, over, infer=False, log_level=0, runs=2)
            assert status == 0, error
            outs.setdefault(dtype, out["y"])
            assert np.array_equal(out["y"].view(np.uint8), outs[dtype].view(np.uint8))
    got, ref = outs[np.dtype(kind).type], outs[np.float32]
    assert not ref[2].view(np.uint8).any() and not got[2].view(np.uint8).any(), got[2][:8]
    if kind == "float16":
        a = 1 / (1 + np.exp(-x.astype(np.float32)))
        want = fold(a, 1 / (1 + np.exp(-a)))
        np.testing.assert_allclose(got[:2].astype(np.float32), want, rtol=2e-3, atol=1e-3)


_CAST_EDGES = [np.nan, -np.nan, np.inf, -np.inf, 3e38, -3e38, 1e10, -1e10, 2.9, -2.9, -0.5, -0.0, 255.7, 256.0,
               65504.0, -65504.0, 2.0 ** 31, -(2.0 ** 31), 2.0 ** 63]


@pytest.mark.parametrize("src", [TensorProto.FLOAT, TensorProto.FLOAT16], ids=["float", "float16"])
@pytest.mark.parametrize("dst", [TensorProto.INT32, TensorProto.INT64, TensorProto.UINT8], ids=["int32", "int64",
                                                                                              "uint8"])
def test_cast_of_floats_to_integers_truncates_saturates_and_takes_nan_to_zero(src, dst):
    # ONNX leaves a float the integer type cannot hold undefined: the
    # interpreter saturates it to the type's bounds (infinities too) and
    # gives 0 for NaN; the others are truncated toward zero, as ONNX
    # Runtime does.
    with np.errstate(over="ignore"):
        x = np.array(_CAST_EDGES, np.float32).astype(S.DTYPES[src])
    m = one_node("Cast", [("x", [len(_CAST_EDGES)], src)], [("y", [len(_CAST_EDGES)], dst)], to=dst)
    status, error, out = S.run(m, {"x": x})
    assert status == 0, error
    kind = S.DTYPES[dst]
    info = np.iinfo(kind)
    wide = x.astype(np.float64)
    inside = np.isfinite(wide) & (wide > info.min - 1.0) & (wide < info.max + 1.0)
    want = np.array([0 if np.isnan(v) else (info.max if v >= info.max else (info.min if v <= info.min else int(v)))
                     for v in wide.tolist()], dtype=kind)
    np.testing.assert_array_equal(out["y"], want)
    # Where the type holds the value, ONNX Runtime's cast is the same.
    ref = ort_run(m, {"x": x})[0]
    np.testing.assert_array_equal(out["y"][inside], ref[inside])


@pytest.mark.parametrize("dst, zp", [(TensorProto.INT8, 3), (TensorProto.INT8, -128), (TensorProto.INT16, -5)],
                         ids=["int8", "int8-low-zero-point", "int16"])
def test_float_to_integer_conversions_round_half_to_even_and_saturate_to_their_own_type(dst, zp):
    """A float tensor converted into integer codes (the conversion out of a
    bfloat16 or tfloat32 layer of a hybrid build, into int8; out of a float
    layer, into int16): x / scale + zero point rounded half to even and held
    at the output type's own bounds (ONNX's QuantizeLinear). A scale of 2^-2
    keeps the division exact."""
    names = {TensorProto.INT8: "int8", TensorProto.INT16: "int16"}
    x = np.array([e for e in _CAST_EDGES if np.isfinite(e)] + [0.125, 0.375, -0.125, 31.9, 32.0, 40.0, -40.0],
                 np.float32)
    m = one_node("cxDataConvert", [("x", [len(x)])], [("y", [len(x)], dst)], opset=12, i_dtype="float32",
                 o_dtype=names[dst])
    status, error, out = S.run(m, {"x": x}, {"y": qparams(S.CODES[np.dtype(S.DTYPES[dst])], 0.25, zp)})
    assert status == 0, error
    kind = S.DTYPES[dst]
    info = np.iinfo(kind)
    want = np.clip(np.rint(x.astype(np.float64) / 0.25 + zp), info.min, info.max).astype(kind)
    np.testing.assert_array_equal(out["y"], want)


def test_unsupported_element_types_fail_the_run_naming_operator_and_types(capfd):
    m = one_node("Add", [("a", [4], TensorProto.INT8), ("b", [4], TensorProto.INT8)],
                 [("y", [4])])
    status, error, _ = S.run(m, {"a": np.zeros(4, np.int8), "b": np.zeros(4, np.int8)})
    assert status == 1
    assert error == ('The interpreter has no kernel for Add "Add" with input 0 int8, '
                     'input 1 int8, output 0 float')

    # Conv keeps its warning line before the failure (printed from level 1).
    m = one_node("Conv", [("x", [1, 1, 3, 3]), ("w", [1, 1, 1, 1])],
                 [("y", [1, 1, 3, 3], TensorProto.FLOAT16)])
    feeds = {"x": np.ones((1, 1, 3, 3), np.float32), "w": np.ones((1, 1, 1, 1), np.float32)}
    capfd.readouterr()
    assert S.run(m, feeds, log_level=1)[0] == 1
    assert "W QELV: " in capfd.readouterr().out
    status, _, _ = S.run(m, feeds, log_level=0)
    assert status == 1
    assert "does not support hybrid Conv" not in capfd.readouterr().out


def test_operator_times_and_total_at_debug_level(capfd):
    m = one_node("Relu", [("x", [2, 3])], [("y", [2, 3])])
    capfd.readouterr()
    S.run(m, {"x": np.ones((2, 3), np.float32)}, log_level=3)
    lines = capfd.readouterr().out.splitlines()
    runs = [ln for ln in lines if " runs in " in ln]
    assert [ln.split("] ")[1].split(" runs in")[0] for ln in runs] == [
        "InputOperator", "Relu", "OutputOperator"]
    assert all(ln.endswith("ns") and ln.startswith("D QELV: [") for ln in runs)
    assert any("total inference time: " in ln for ln in lines)
    S.run(m, {"x": np.ones((2, 3), np.float32)}, log_level=2)
    assert " runs in " not in capfd.readouterr().out


# ----------------------------------------------------------------- onnx cases

# Shapes the kernels refuse with their message (the NPU's two-dimensional
# convolutions, MatMul of a vector with a higher-rank operand), and nodes
# that tensor selection does not lower; kernels of the normalisation,
# pooling, shape and recurrent operators not written yet.
REFUSED = ("two-dimensional", "matmul unsupport", "Meet unsupported operator",
           "could not be lowered", "is not supported", "is not part of this library yet",
           "the interpreter does not support", "Meet unsupported resize param", "Must be 0",
           # an opset-13 LogSoftmax along an axis that is not the last
           "which is not the last")
# Activations through the emulation of the NPU's look-up tables: their
# float16 results follow the table, not the function (the recurrent
# operators' gates too: tests/test_interpreter_recurrent.py).
LUT = {"Sigmoid", "Tanh", "Elu", "Softplus", "HardSigmoid", "HardSwish", "cxHardSwish",
       "GRU", "LSTM", "cxLSTM"}


# Cases whose stored outputs the kernels do not reproduce, and why.
NOT_COMPARED = {
    # The lowering keeps no dilations of AveragePool, so they are not refused.
    "test_averagepool_2d_dilations",
    # Expected values written to four digits.
    "test_averagepool_2d_ceil_last_window_starts_on_pad",
    # A vector of zeros normalises to NaN here (0 x infinity), to 0 there.
    "test_l2normalization_axis_0",
    # Resize computes from the sizes: scales whose ratio is not theirs, and
    # antialiasing, which the lowering does not keep.
    "test_resize_downsample_scales_linear", "test_resize_downsample_scales_linear_align_corners",
    "test_resize_downsample_scales_linear_antialias",
}
# Inputs beyond the range of float16.
NOT_COMPARED_HALF = {"test_softmax_large_number", "test_logsoftmax_large_number"}


def _float_cases(node_cases, names):
    for case in node_cases:
        m = case.model
        if len(m.graph.node) != 1 or m.graph.node[0].op_type not in names or not case.data_sets:
            continue
        if case.name in NOT_COMPARED:
            continue
        m = case.model
        ins, outs = case.data_sets[0]
        arrays = [np.asarray(a) for a in list(ins) + list(outs)]
        arrays += [numpy_helper.to_array(t) for t in m.graph.initializer]
        if all(a.dtype in (np.float32, np.bool_) for a in arrays) and \
                any(a.dtype == np.float32 for a in arrays):
            yield case, [np.asarray(a) for a in ins], [np.asarray(a) for a in outs]


def _check_case(case, ins, outs, setting, rtol, atol):
    m = case.model
    inits = {t.name for t in m.graph.initializer}
    names = [i.name for i in m.graph.input if i.name not in inits]
    feeds = {n: (a.astype(np.float16) if setting == 10 and a.dtype == np.float32 else a)
             for n, a in zip(names, ins)}
    status, error, got = S.run(m, feeds, setting=setting, log_level=0)
    if status != 0:
        assert any(r in (error or "") for r in REFUSED), (case.name, error)
        return False
    for o, ref in zip(m.graph.output, outs):
        g = got[o.name]
        if ref.shape == () and g.size == 1:
            g = g.reshape(())
        np.testing.assert_allclose(g.astype(np.float64), ref.astype(np.float64), rtol=rtol,
                                   atol=atol, equal_nan=True, err_msg=case.name)
    return True


def _operators_taking(code):
    """Operators with a row of all-`code` tensors (bool outputs, unexamined
    columns and int64 index operands aside), or a visit of their own."""
    return {name for name, columns, rows in S.INTERP.tables()
            if not columns or any(all(c in (0, code, 7, 9) for c in row) and code in row
                                  for row in rows)}


def test_onnx_operator_cases_of_the_float_kernels(node_cases):
    names = _operators_taking(1)
    ran = {case.model.graph.node[0].op_type
           for case, ins, outs in _float_cases(node_cases, names)
           if _check_case(case, ins, outs, 1, 1e-5, 1e-5)}
    assert {"Conv", "ConvTranspose", "Gemm", "MatMul", "Add", "Div", "Pow", "PRelu", "Clip",
            "Greater", "Max", "Min", "Sum", "Transpose", "Exp"} <= ran


def test_onnx_operator_cases_of_the_float16_kernels(node_cases):
    names = _operators_taking(10) - LUT
    ran = set()
    for case, ins, outs in _float_cases(node_cases, names):
        if case.name in NOT_COMPARED_HALF:
            continue
        # Results within half precision of the float ones: relative 2^-10 per
        # rounding of the operands and the result.
        if _check_case(case, ins, outs, 10, 4e-3, 4e-3):
            ran.add(case.model.graph.node[0].op_type)
    assert {"Conv", "ConvTranspose", "Gemm", "MatMul", "Add", "Mul", "Sub", "Div",
            "LeakyRelu", "Clip", "Max", "Transpose"} <= ran


def _half(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


@pytest.mark.parametrize("op", ["Softmax", "LogSoftmax"])
@pytest.mark.parametrize("opset, attrs", [
    (11, {}), (11, {"axis": 2}), (11, {"axis": -1}), (12, {"axis": 0}),
    (13, {}), (13, {"axis": 1}), (13, {"axis": -3}), (13, {"axis": 3}), (13, {"axis": -1}),
])
def test_softmax_axis_rule_of_each_operator_set_like_onnx_runtime(op, opset, attrs):
    # Rows from the axis to the end (default 1) before operator set 13, one
    # axis (default -1) from 13 on: the forms differ on a rank-4 input.
    x = RNG.standard_normal((2, 3, 4, 5)).astype(np.float32)
    m = one_node(op, [("x", [2, 3, 4, 5])], [("y", [2, 3, 4, 5])], opset=opset, **attrs)
    (want,) = ort_run(m, {"x": x})
    status, error, got = S.run(m, {"x": x}, setting=1, log_level=0)
    axis = attrs.get("axis", -1)
    if op == "LogSoftmax" and opset >= 13 and axis % 4 != 3:
        assert status != 0 and "which is not the last of the input's 4 dims" in error, error
        return
    assert status == 0, error
    np.testing.assert_allclose(got["y"], want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op,x_dims,weights,y_dims,attrs", [
    ("Conv", [1, 3, 6, 6], [("w", (4, 3, 3, 3)), ("b", (4,))], [1, 4, 6, 6], {"pads": [1, 1, 1, 1]}),
    ("ConvTranspose", [1, 3, 4, 4], [("w", (3, 2, 3, 3))], [1, 2, 9, 9], {"strides": [2, 2]}),
    ("Gemm", [2, 5], [("w", (3, 5)), ("c", (3,))], [2, 3], {"transB": 1}),
    ("MatMul", [2, 4, 5], [("w", (5, 3))], [2, 4, 3], {}),
])
def test_float16_operators_take_float32_weights_at_half_precision(op, x_dims, weights, y_dims,
                                                                  attrs):
    """A float build keeps the weights of its float16 layers in float32: the
    layer computes with them rounded to half precision, as the NPU does."""
    rng = np.random.default_rng(3)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, d).astype(np.float32), n) for n, d in weights]
    m = one_node(op, [("x", x_dims)], [("y", y_dims)], inits, **attrs)
    x = rng.uniform(-1, 1, x_dims).astype(np.float16)
    status, error, got = S.run(m, {"x": x}, setting=10, log_level=0)
    assert status == 0, error
    assert got["y"].dtype == np.float16
    halved = one_node(op, [("x", x_dims)], [("y", y_dims)],
                      [numpy_helper.from_array(_half(numpy_helper.to_array(t)), t.name) for t in inits],
                      **attrs)
    ref = ort_run(halved, {"x": x.astype(np.float32)})[0]
    np.testing.assert_allclose(got["y"].astype(np.float32), ref, rtol=2e-3, atol=2e-3)


# ----------------------------------------------------------------- quantised kernels


def quantise(a, scale, zp, lo=-128, hi=127):
    return np.clip(np.rint(a / scale) + zp, lo, hi)


def qparams(kind, scale, zp, **more):
    return dict(kind=kind, scale=list(np.atleast_1d(scale).astype(float)),
                zero_point=[int(z) for z in np.atleast_1d(zp)], **more)


def conv_case(channels_in=4, channels_out=6, group=1, size=7, kernel=3, stride=1, pad=1,
              per_channel=False, x_zp=3, bias=True):
    cin_g = channels_in // group
    x = RNG.integers(-128, 128, (1, channels_in, size, size)).astype(np.int8)
    w = RNG.integers(-127, 128, (channels_out, cin_g, kernel, kernel)).astype(np.int8)
    sx, sy = 0.05, 0.25
    sw = (RNG.uniform(0.005, 0.02, channels_out) if per_channel else np.array([0.01]))
    sw = sw.astype(np.float32)
    b = RNG.integers(-3000, 3000, channels_out).astype(np.int32)
    return x, w, b, sx, sw, sy, x_zp


@pytest.mark.parametrize("per_channel,group,stride,target", [
    (False, 1, 1, S.V2), (True, 1, 2, S.V2), (False, 6, 1, S.T3), (True, 6, 2, S.LITE)])
def test_int8_conv_equals_qlinearconv_within_one_step(per_channel, group, stride, target):
    x, w, b, sx, sw, sy, x_zp = conv_case(channels_in=6 if group > 1 else 4, group=group,
                                          stride=stride, per_channel=per_channel)
    out = (x.shape[2] + 2 - 3) // stride + 1
    attrs = dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[stride, stride], group=group)
    m = one_node("Conv", [("x", list(x.shape)), ("w", list(w.shape)), ("b", [len(b)])],
                 [("y", [1, 6, out, out])], **attrs)
    # Each channel's bias is on the scale of its products, sx x sw(oc) (the
    # bias tensor's own scale, that of channel 0, makes the bias shift 0).
    over = {"x": qparams(3, sx, x_zp), "w": qparams(3, sw, [0] * len(sw),
                                                   qmethod="channel" if per_channel else "layer"),
            "b": qparams(6, sx * sw[0], 0), "y": qparams(3, sy, -5)}
    status, error, got = S.run(m, {"x": x, "w": w, "b": b}, over, target=target)
    assert status == 0, error

    q = helper.make_node("QLinearConv", ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"],
                         ["y"], **attrs)
    inits = [numpy_helper.from_array(np.float32(sx), "xs"), numpy_helper.from_array(np.int8(x_zp), "xz"),
             numpy_helper.from_array(sw if per_channel else sw[0], "ws"),
             numpy_helper.from_array(np.zeros(len(sw), np.int8) if per_channel else np.int8(0), "wz"),
             numpy_helper.from_array(np.float32(sy), "ys"), numpy_helper.from_array(np.int8(-5), "yz"),
             numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]
    g = helper.make_graph([q], "q", [vi("x", TensorProto.INT8, list(x.shape))],
                          [vi("y", TensorProto.INT8, None)], inits)
    ref = exact_run(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), {"x": x})[0]
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


# (input dims, output channels, group, kernel, strides, dilation, pads, input zero
# point, weight zero point, per-channel scales, target[, output scale[, bias scale
# over sx x sw, or "fixed": fixed-point weights]])
INT8_KERNEL_CASES = [
    ((1, 5, 9, 11), 7, 1, (3, 3), (1, 2), 1, (1, 0, 2, 1), -128, 0, True, S.V2),
    ((2, 6, 10, 7), 9, 3, (3, 2), (2, 1), 1, (0, 1, 1, 0), 127, 0, False, S.T3),
    ((1, 8, 12, 12), 8, 8, (3, 3), (2, 2), 1, (1, 1, 1, 1), -128, 0, True, S.T3),  # depthwise
    ((1, 8, 12, 12), 8, 8, (3, 3), (1, 1), 1, (1, 1, 1, 1), 127, 0, False, S.LITE),
    ((1, 3, 13, 13), 5, 1, (3, 3), (1, 1), 2, (2, 2, 2, 2), 5, 0, True, S.V2),  # dilated
    ((1, 7, 3, 4), 6, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), -7, 0, False, S.V2),  # 12 positions
    ((1, 33, 1, 1), 10, 1, (1, 1), (1, 1), 1, (0, 0, 0, 0), 127, 0, True, S.V2),  # one position
    ((1, 9, 17, 5), 13, 1, (1, 1), (1, 1), 1, (0, 0, 0, 0), -128, 0, True, S.T4),  # pointwise
    ((1, 4, 8, 8), 6, 2, (5, 5), (1, 1), 1, (2, 2, 2, 2), 0, 3, True, S.T3),  # weight zero point
    ((1, 4, 8, 8), 4, 4, (3, 3), (1, 1), 1, (1, 1, 1, 1), 9, -2, False, S.T4),  # and depthwise
    # depthwise rows longer than a vector, with tails, at strides 1 and 2
    ((1, 3, 9, 37), 3, 3, (3, 3), (1, 1), 1, (1, 1, 1, 1), -128, 0, True, S.T3),
    ((1, 4, 11, 41), 4, 4, (3, 3), (2, 2), 1, (1, 0, 1, 1), 5, 1, False, S.T4),
    # and at stride 1 over a padded grid: dilated, uneven pads, a 5 x 2 kernel
    ((1, 3, 10, 23), 3, 3, (3, 3), (1, 1), 2, (2, 1, 0, 3), -5, 2, False, S.T3),
    ((1, 5, 7, 6), 5, 5, (5, 2), (1, 1), 1, (2, 0, 2, 1), 127, 0, True, S.T4),
    # and over phase planes at other strides: 3 x 2 and 1 x 2 with odd left
    # pads and rows of more than sixteen values, dilated at 2, and a 7 x 7
    # kernel at stride 7 (one output)
    ((1, 5, 13, 37), 5, 5, (3, 3), (3, 2), 1, (1, 1, 0, 2), -128, 3, True, S.T3),
    ((1, 3, 8, 35), 3, 3, (5, 3), (1, 2), 1, (2, 1, 2, 1), 100, 1, True, S.LITE),
    ((1, 4, 9, 40), 4, 4, (3, 3), (2, 2), 2, (2, 3, 2, 1), 7, 0, False, S.V2),
    ((1, 6, 7, 7), 6, 6, (7, 7), (7, 7), 1, (0, 0, 0, 0), -5, -2, True, S.T4),
    # requantisation factors far from 1 (shifts of 36 and past it, with biases
    # of up to 2^30 to move the results off the zero point), and one that
    # saturates most results
    # the byte quads of four columns: pointwise groups with a weight zero
    # point over a tile and a tail of four positions, a pointwise stride of
    # (2, 1), and 630 columns (two past a whole quad) at stride (1, 2)
    ((1, 15, 14, 14), 9, 3, (1, 1), (1, 1), 1, (0, 0, 0, 0), -128, 3, True, S.T3),
    ((1, 4, 7, 13), 6, 2, (1, 1), (2, 1), 1, (0, 0, 0, 0), 127, 0, False, S.T4),
    ((1, 70, 9, 8), 10, 1, (3, 3), (1, 2), 1, (1, 1, 0, 1), -128, 0, True, S.V2),
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), 3, 0, True, S.V2, 4000.0),
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), 3, 2, False, S.T3, 4000.0),
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), 3, 0, True, S.T4, 40000.0),
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), -9, 0, True, S.V2, 0.002),
    # "ties": scales of powers of two whose requantisation halves the sums
    # exactly (input 2^-5, weights 2^-7, output 2^-11), small codes, so that
    # every odd sum is a tie, rounded to even
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), 3, 0, True, S.V2, "ties"),
    ((1, 6, 9, 9), 8, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), -3, 2, False, S.T3, "ties"),
    ((1, 8, 12, 12), 8, 8, (3, 3), (1, 1), 1, (1, 1, 1, 1), 1, 0, True, S.T4, "ties"),  # depthwise
    # a bias scale of 8 and 16 times the products' (a bias shift of 3 and 4:
    # the sums are rounded to the bias scale), with one rounding and two, over
    # the depthwise grid, depthwise rows, pointwise groups and a tile
    ((1, 6, 9, 19), 6, 6, (3, 3), (1, 1), 1, (1, 1, 1, 1), 7, -3, True, S.T3, 0.05, 8),
    ((1, 6, 9, 19), 6, 6, (3, 3), (2, 2), 1, (1, 1, 1, 1), -7, 5, True, S.V2, 0.05, 8),
    ((1, 12, 9, 9), 12, 4, (1, 1), (1, 1), 1, (0, 0, 0, 0), -100, 4, True, S.T4, 0.5, 16),
    ((1, 5, 11, 9), 7, 1, (3, 3), (1, 1), 1, (1, 1, 1, 1), 3, 0, False, S.T3, 0.5, 16),
    # fixed-point weights (a multiplier a channel and one shift)
    ((1, 6, 9, 19), 6, 6, (3, 3), (1, 1), 1, (1, 1, 1, 1), 7, 0, True, S.T3, 0.3, "fixed"),
    ((1, 12, 9, 9), 8, 4, (1, 1), (1, 1), 1, (0, 0, 0, 0), -100, 0, True, S.T4, 0.3, "fixed"),
]


@pytest.mark.parametrize("dims,cout,group,kernel,strides,dilation,pads,xz,wz,per_channel,target,ys,bs",
                         [case + (0.3, 1)[len(case) - 11:] for case in INT8_KERNEL_CASES])
def test_int8_conv_kernels_give_the_element_loops_bits(dims, cout, group, kernel, strides, dilation, pads, xz,
                                                       wz, per_channel, target, ys, bs):
    """The tiled int8 convolution, with AVX-512 VNNI (where the processor has
    it), with AVX2 and with neither, gives every bit the element-by-element
    loop gives (inputs at both ends of int8, odd channel counts, groups,
    strides, dilations, uneven pads, few positions, ties of the
    requantisation)."""
    rng = np.random.default_rng(sum(dims) + cout)
    ties = ys == "ties"
    codes = 5 if ties else 128
    x = rng.integers(-codes, codes, dims).astype(np.int8)
    w = rng.integers(-codes, codes, (cout, dims[1] // group, *kernel)).astype(np.int8)
    if not ties:
        x.flat[:8] = [-128, 127] * 4
        w.flat[:2] = [-128, 127]
    top = 20 if ties else 20000 if ys < 1 else 2 ** 30
    b = rng.integers(-top, top, cout).astype(np.int32)
    sw = rng.uniform(0.002, 0.03, cout if per_channel else 1).astype(np.float32)
    sx = 0.04
    if ties:
        sx, ys, sw = 2.0 ** -5, 2.0 ** -11, np.full(cout if per_channel else 1, 2.0 ** -7, np.float32)
    out = [(dims[2 + a] + pads[a] + pads[2 + a] - dilation * (kernel[a] - 1) - 1) // strides[a] + 1 for a in (0, 1)]
    m = one_node("Conv", [("x", list(dims)), ("w", list(w.shape)), ("b", [cout])], [("y", [dims[0], cout, *out])],
                 kernel_shape=list(kernel), strides=list(strides), pads=list(pads), group=group,
                 dilations=[dilation, dilation])
    over = {"x": qparams(3, sx, xz), "w": qparams(3, sw, [wz] * len(sw),
                                                 qmethod="channel" if per_channel else "layer"),
            "b": qparams(6, sx * sw[0] * (1 if bs == "fixed" else bs), 0), "y": qparams(3, ys, -3)}
    if bs == "fixed":
        # Multipliers of 15 bits and a shift of 27: values of a few dozen steps.
        over["w"] = dict(over["w"], qcoeff=2, scale=[float(v) for v in rng.integers(8000, 30000, cout)] + [27.0])
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": b}, over, target)
    assert got.dtype == np.int8 and len(np.unique(got)) > 4


@pytest.mark.parametrize("cin, kernel, bias_scale, target", [
    (48, 1, 1, S.V2),     # sums not rounded: the blocks read their group's columns only
    (48, 1, 8, S.V2),     # a bias shift of 3, two roundings: every column is read
    (30, 3, 1, S.T3),     # an odd K (9 x 10 columns) and a span that ends on its last pair
    (66, 3, 1, S.T4),     # K = 198 a group of channels
])
def test_int8_conv_weights_at_their_zero_point_outside_groups_give_the_element_loops_bits(cin, kernel,
                                                                                          bias_scale, target):
    """A group convolution laid out as a dense one (the weights outside each
    channel's group at the channel's zero point, which add nothing to the
    dequantised sums), with zero points of either sign a channel: the tiled
    kernels that read each block's own columns give the element loop's
    bits."""
    rng = np.random.default_rng(cin + kernel + bias_scale)
    cout, groups = 24, 3
    zw = rng.integers(-20, 21, cout)
    zw[::5] = 0
    w = np.repeat(zw, cin * kernel * kernel).reshape(cout, cin, kernel, kernel).astype(np.int8)
    for oc in range(cout):
        g = oc * groups // cout
        lo, hi = g * cin // groups, (g + 1) * cin // groups
        w[oc, lo:hi] = rng.integers(-100, 101, (hi - lo, kernel, kernel))
    x = rng.integers(-128, 128, (1, cin, 11, 9)).astype(np.int8)
    b = rng.integers(-20000, 20000, cout).astype(np.int32)
    sw = rng.uniform(0.002, 0.03, cout).astype(np.float32)
    pad = kernel // 2
    m = one_node("Conv", [("x", [1, cin, 11, 9]), ("w", list(w.shape)), ("b", [cout])], [("y", [1, cout, 11, 9])],
                 kernel_shape=[kernel, kernel], pads=[pad] * 4)
    over = {"x": qparams(3, 0.04, -7), "w": qparams(3, sw, zw, qmethod="channel"),
            "b": qparams(6, 0.04 * sw[0] * bias_scale, 0), "y": qparams(3, 0.5, 4)}
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": b}, over, target)
    assert len(np.unique(got)) > 8


def int8_conv_kernels_agree(m, feeds, over, target):
    """The int8 output y of every kernel (element loop, plain, AVX2 and
    the processor's own blocks), checked equal to the element loop's. A
    session an earlier test left to the collector would hold the kernel."""
    gc.collect()
    got = {}
    try:
        for kernel_kind in ("element_loop", "tiled_plain", "tiled_avx2", "tiled"):
            S.INTERP.set_int8_conv_kernel(kernel_kind)
            status, error, outs = S.run(m, feeds, over, target=target)
            assert status == 0, error
            got[kernel_kind] = outs["y"]
    finally:
        S.INTERP.set_int8_conv_kernel("tiled")
    for kernel_kind in ("tiled_plain", "tiled_avx2", "tiled"):
        np.testing.assert_array_equal(got[kernel_kind], got["element_loop"], err_msg=kernel_kind)
    return got["element_loop"]


@pytest.mark.parametrize("cin, kernel", [(8192, (3, 5)), (1024, (1, 1))])
@pytest.mark.parametrize("xz, wv", [(-128, -128), (127, -128), (-128, 127)])
def test_int8_conv_kernels_keep_sums_near_32_bits(cin, kernel, xz, wv):
    """122,880 products a sum (8,192 channels, a 3 x 5 kernel: the largest
    that the 32-bit kernels take is under 2^17) of codes at the ends of
    int8, so that the sums of the codes reach 2^31 less 2^25 (the
    unsigned-by-signed blocks pass through larger values), and the
    zero-point corrections take them back to a few steps; and 1,024 (sums
    of up to 2^24, the largest that floats hold exactly)."""
    x = np.full((1, cin, 8, 8), xz, np.int8)
    x[0, :5, 0, :] = 3
    x[0, 7, :, 2] = -100
    w = np.full((2, cin, *kernel), wv, np.int8)
    w[1, :3] = 9
    pads = [(k - 1) // 2 for k in kernel] * 2
    m = one_node("Conv", [("x", [1, cin, 8, 8]), ("w", [2, cin, *kernel]), ("b", [2])], [("y", [1, 2, 8, 8])],
                 kernel_shape=list(kernel), pads=pads)
    sw = np.float32([0.01, 0.02])
    over = {"x": qparams(3, 0.04, xz), "w": qparams(3, sw, [0, 0], qmethod="channel"),
            "b": qparams(6, 0.04 * 0.01, 0), "y": qparams(3, 30.0 * w[0].size / 122880, -3)}
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": np.zeros(2, np.int32)}, over, S.T3)
    assert len(np.unique(got)) > 2


@pytest.mark.parametrize("bias", [2 ** 31 - 1 - 9 * 2 ** 14, 2 ** 31 - 9 * 2 ** 14, 2 ** 31 - 1])
def test_int8_conv_kernels_keep_sums_plus_bias_past_32_bits(bias):
    """Sums of 9 x 2^14 (a 3 x 3 kernel of codes -128) plus a bias that takes
    them to 2^31 - 1, to 2^31 and past it: every kernel gives the element
    loop's values, all saturated at 127 (none wrapped to the other end)."""
    x = np.full((1, 1, 4, 37), -128, np.int8)
    w = np.full((1, 1, 3, 3), -128, np.int8)
    m = one_node("Conv", [("x", [1, 1, 4, 37]), ("w", [1, 1, 3, 3]), ("b", [1])], [("y", [1, 1, 4, 37])],
                 kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    over = {"x": qparams(3, 1e-3, 0), "w": qparams(3, [1e-3], [0], qmethod="channel"),
            "b": qparams(6, 1e-6, 0), "y": qparams(3, 1024e-6, 0)}
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": np.int32([bias])}, over, S.T3)
    np.testing.assert_array_equal(got, np.full(got.shape, 127, np.int8))


def test_int8_conv_kernels_agree_on_random_layers_and_at_the_float_sum_bound():
    """Random layers (dense, depthwise and grouped pointwise; K products a sum
    up to 1,025; one scale, a scale a channel and fixed-point weights; bias
    shifts of 0 to 6; zero points of either sign, output zero points near both
    ends; power-of-two scales, whose requantisation meets ties; rows of odd
    widths) give the element loop's bits on every kernel; and a sum of
    1,024 x 2^14 + 1 over K = 1,025, which a float holds as 2^24 (the element
    loop's h), is taken back to 0 by the bias, not to 1."""
    cin = 1025
    x = np.full((1, cin, 2, 37), -128, np.int8)  # a tile of 64 positions and 10 more
    x[0, :, 1, 30] = 0
    x[0, 0, 1, 30] = 5
    x[0, -1] = 1
    w = np.full((1, cin, 1, 1), -128, np.int8)
    w[0, -1] = 1
    m = one_node("Conv", [("x", [1, cin, 2, 37]), ("w", [1, cin, 1, 1]), ("b", [1])], [("y", [1, 1, 2, 37])],
                 kernel_shape=[1, 1])
    unit = {"x": qparams(3, 1.0, 0), "w": qparams(3, [1.0], [0]), "b": qparams(6, 1.0, 0), "y": qparams(3, 1.0, 0)}
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": np.int32([-2 ** 24])}, unit, S.T3)
    expected = np.zeros((1, 1, 2, 37), np.int8)
    expected[0, 0, 1, 30] = -128
    np.testing.assert_array_equal(got, expected)

    rng = np.random.default_rng(69)
    spread = 0
    for case in range(48):
        form = ("dense", "depthwise", "pointwise")[case % 3]
        kernel = (1, 1) if form == "pointwise" or rng.random() < 0.3 else (3, 3)
        if form == "depthwise":
            kernel = ((3, 3), (5, 5), (8, 8), (1, 1))[case % 4]
            group = cin = cout = int(rng.integers(2, 9))
        elif form == "pointwise":
            group = int(rng.integers(2, 5))
            cin, cout = group * int(rng.integers(1, 6)), group * int(rng.integers(1, 4))
        else:
            group, cout = 1, int(rng.integers(1, 7))
            k = int(rng.choice([int(rng.integers(1, 1025)), 1024, 1025]))
            cin = max(1, k // (kernel[0] * kernel[1]))
        stride = int(rng.integers(1, 3))
        dims = (1, cin, int(rng.integers(2, 10)), int(rng.integers(5, 41)))
        pads = [kernel[0] // 2] * 4
        out = [(dims[2 + a] + 2 * pads[a] - kernel[a]) // stride + 1 for a in (0, 1)]
        kk = cin // group * kernel[0] * kernel[1]
        per_channel = bool(rng.random() < 0.5)
        x = rng.integers(-128, 128, dims).astype(np.int8)
        w = rng.integers(-128, 128, (cout, cin // group, *kernel)).astype(np.int8)
        x.flat[: min(x.size, 6)] = [-128, 127, -128, 127, -128, 127][: min(x.size, 6)]
        xz, wz, yz = (int(v) for v in rng.integers(-128, 128, 3))
        wz = wz if rng.random() < 0.5 else 0
        yz = int(rng.choice([yz, -128, 127, -120, 120]))
        pow2 = rng.random() < 0.3
        if pow2:
            sx, sw = 2.0 ** -5, np.full(cout if per_channel else 1, 2.0 ** -7, np.float32)
        else:
            sx = 0.04
            sw = rng.uniform(0.002, 0.03, cout if per_channel else 1).astype(np.float32)
        bs = 2 ** int(rng.integers(0, 7))
        b = (rng.standard_normal(cout) * np.sqrt(kk) * 8000 / bs).astype(np.int32)
        # The output scale from the float layer's values (ONNX Runtime), so
        # that most codes lie inside int8 and some reach both ends.
        real = ort_run(one_node("Conv", [("x", list(dims)), ("w", list(w.shape)), ("b", [cout])],
                                [("y", [1, cout, *out])], kernel_shape=list(kernel), strides=[stride, stride],
                                pads=pads, group=group),
                       {"x": ((x - np.float32(xz)) * np.float32(sx)).astype(np.float32),
                        "w": ((w - np.float32(wz)) * np.resize(sw, cout)[:, None, None, None]).astype(np.float32),
                        "b": (b * (sx * float(sw[0]) * bs)).astype(np.float32)})[0]
        ys = float(np.percentile(np.abs(real - np.median(real)), 97)) / 120 + 1e-6
        if pow2:
            ys = float(2.0 ** np.round(np.log2(ys)))
        yz = int(np.clip(np.rint(-np.median(real) / ys), -128, 127)) if rng.random() < 0.6 else yz
        m = one_node("Conv", [("x", list(dims)), ("w", list(w.shape)), ("b", [cout])], [("y", [1, cout, *out])],
                     kernel_shape=list(kernel), strides=[stride, stride], pads=pads, group=group)
        over = {"x": qparams(3, sx, xz), "w": qparams(3, sw, [wz] * len(sw),
                                                     qmethod="channel" if per_channel else "layer"),
                "b": qparams(6, sx * float(sw[0]) * bs, 0), "y": qparams(3, ys, yz)}
        if case % 8 == 7:
            shift = int(rng.integers(20, 30))
            over["w"] = dict(over["w"], qcoeff=2,
                             scale=[float(v) for v in rng.integers(-30000, 30000, cout)] + [float(shift)])
        target = (S.T3, S.T4, S.V2, S.LITE)[int(rng.integers(0, 4))]
        got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": b}, over, target)
        spread += len(np.unique(got)) > 8
    assert spread > 36


# Dense convolutions whose weights are each output channel's zero point
# outside one run of input channels (a grouped convolution made dense, as
# the compiler makes it for the NPU): (input dims, output channels, the
# (first input, inputs, outputs) of each group's run, kernel, strides, pads,
# input zero point, the weight zero points (a channel each, cycled), target,
# scale form)
INT8_BLOCKED_CASES = [
    # four groups of six inputs and four outputs: runs across quads, a tile
    # and a tail of positions
    ((1, 24, 14, 14), 16, [(0, 6, 4), (6, 6, 4), (12, 6, 4), (18, 6, 4)], (1, 1), (1, 1), (0, 0, 0, 0), -3, [3, -7],
     S.T3, "channel"),
    # groups of six outputs (blocks of four channels reading two groups), a
    # block whose channels are all zero point, and 30 inputs (a quad's filler)
    ((1, 30, 9, 9), 22, [(0, 10, 6), (10, 10, 6), (20, 10, 6), (0, 0, 4)], (1, 1), (1, 1), (0, 0, 0, 0), 127,
     [-128, 5, 0, 127], S.T4, "channel"),
    # weight zero point 0 (no input sums), one scale
    ((1, 32, 8, 10), 12, [(0, 8, 4), (8, 8, 4), (16, 8, 4)], (1, 1), (1, 1), (0, 0, 0, 0), -128, [0], S.V2, "layer"),
    # strided and padded (the columns' general path), fixed-point weights
    ((1, 40, 11, 9), 8, [(0, 5, 4), (30, 5, 4)], (1, 1), (2, 2), (1, 1, 1, 1), 9, [-2], S.T3, "fixed"),
    # a 3 x 3 kernel whose runs lie within the first tap's quads and cover all
    ((1, 16, 7, 7), 8, [(0, 3, 4), (0, 16, 4)], (3, 3), (1, 1), (1, 1, 1, 1), 4, [6], S.LITE, "channel"),
    # 1,025 inputs at -128: a block whose weights are all its zero point
    # -128 (its sums, past 2^24, all from the input sums), and a run of 512
    ((1, 1025, 3, 30), 8, [(0, 513, 4), (513, 512, 4)], (1, 1), (1, 1), (0, 0, 0, 0), 0, [-128], S.T3, "extreme"),
]


@pytest.mark.parametrize("dims,cout,runs,kernel,strides,pads,xz,wz,target,form", INT8_BLOCKED_CASES)
def test_int8_conv_kernels_agree_on_weights_dense_only_for_the_npu(dims, cout, runs, kernel, strides, pads, xz, wz,
                                                                   target, form):
    """A dense int8 convolution whose weights equal each channel's zero point
    outside a run of its inputs gives the element loop's bits on every
    kernel (the blocked one sums over the runs alone)."""
    rng = np.random.default_rng(dims[1] * 31 + cout)
    zw = np.resize(np.int32(wz), cout)
    w = np.empty((cout, dims[1], *kernel), np.int8)
    w[:] = zw.astype(np.int8)[:, None, None, None]
    oc = 0
    for first, inputs, outputs in runs:
        w[oc:oc + outputs, first:first + inputs] = rng.integers(-128, 128, (outputs, inputs, *kernel))
        oc += outputs
    if kernel == (3, 3):
        w[:4, :, 1:] = zw[:4, None, None, None]  # the first group reads its inputs through one tap
    x = rng.integers(-128, 128, dims).astype(np.int8)
    if form == "extreme":
        x[:] = -128
        x[0, :, 1, 7] = 127
        w[:4, :513] = -128
    out = [(dims[2 + a] + pads[a] + pads[2 + a] - kernel[a]) // strides[a] + 1 for a in (0, 1)]
    b = rng.integers(-20000, 20000, cout).astype(np.int32)
    sw = rng.uniform(0.002, 0.03, 1 if form == "layer" else cout).astype(np.float32)
    m = one_node("Conv", [("x", list(dims)), ("w", list(w.shape)), ("b", [cout])], [("y", [1, cout, *out])],
                 kernel_shape=list(kernel), strides=list(strides), pads=list(pads))
    over = {"x": qparams(3, 0.04, xz),
            "w": qparams(3, sw, zw[:len(sw)], qmethod="layer" if form == "layer" else "channel"),
            "b": qparams(6, 0.04 * float(sw[0]), 0),
            "y": qparams(3, 30.0 if form == "extreme" else 0.3, -3)}
    if form == "fixed":
        over["w"] = dict(over["w"], qcoeff=2, scale=[float(v) for v in rng.integers(8000, 30000, cout)] + [27.0])
    got = int8_conv_kernels_agree(m, {"x": x, "w": w, "b": b}, over, target)
    assert len(np.unique(got)) > 4


def test_int8_matmul_equals_qlinearmatmul_within_one_step():
    a = RNG.integers(-128, 128, (2, 3, 8)).astype(np.int8)
    b = RNG.integers(-128, 128, (8, 5)).astype(np.int8)
    m = one_node("MatMul", [("a", [2, 3, 8]), ("b", [8, 5])], [("y", [2, 3, 5])])
    over = {"a": qparams(3, 0.04, 2), "b": qparams(3, 0.02, -1), "y": qparams(3, 0.3, 4)}
    status, error, got = S.run(m, {"a": a, "b": b}, over)
    assert status == 0, error
    q = helper.make_node("QLinearMatMul", ["a", "as", "az", "b", "bs", "bz", "ys", "yz"], ["y"])
    inits = [numpy_helper.from_array(np.float32(v), n) for v, n in [(0.04, "as"), (0.02, "bs"), (0.3, "ys")]]
    inits += [numpy_helper.from_array(np.int8(v), n) for v, n in [(2, "az"), (-1, "bz"), (4, "yz")]]
    g = helper.make_graph([q], "q", [vi("a", TensorProto.INT8, [2, 3, 8]), vi("b", TensorProto.INT8, [8, 5])],
                          [vi("y", TensorProto.INT8, None)], inits)
    ref = exact_run(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), {"a": a, "b": b})[0]
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


@pytest.mark.parametrize("y_scale, y_zp", [(0.37, 5), (0.0004, -3)], ids=["inside", "saturating"])
def test_int16_matmul_requantises_as_the_int8_kernel_does(y_scale, y_zp):
    """The int16 MatMul (layers a T3 hybrid build keeps in int16) takes the
    int8 kernel's arithmetic: the float product of the dequantised codes,
    then v x (1 / scale) + zero point truncated toward zero and saturated.
    Scales of 2^-8 and 2^-7 keep every product and sum exact in float."""
    rng = np.random.default_rng(16)
    a = rng.integers(-300, 300, (2, 3, 16)).astype(np.int16)
    b = rng.integers(-300, 300, (16, 5)).astype(np.int16)
    m = one_node("MatMul", [("a", [2, 3, 16], TensorProto.INT16), ("b", [16, 5], TensorProto.INT16)],
                 [("y", [2, 3, 5], TensorProto.INT16)])
    over = {"a": qparams(5, 2.0 ** -8, 7), "b": qparams(5, 2.0 ** -7, -2), "y": qparams(5, y_scale, y_zp)}
    status, error, got = S.run(m, {"a": a, "b": b}, over)
    assert status == 0, error
    real = (((a.astype(np.float64) - 7) * 2.0 ** -8) @ ((b.astype(np.float64) - (-2)) * 2.0 ** -7)).astype(np.float32)
    v = real * (np.float32(1) / np.float32(y_scale)) + np.float32(y_zp)
    want = np.clip(np.trunc(v), -32768, 32767).astype(np.int16)
    assert not np.array_equal(want, np.clip(np.rint(v), -32768, 32767).astype(np.int16))
    np.testing.assert_array_equal(got["y"], want)


def qdq_reference(op, operands, y_scale, y_zp, y_dims, **attrs):
    """DequantizeLinear -> op -> QuantizeLinear run exactly: operands are
    (name, int8 array, scale, zero point) or (name, float array)."""
    nodes, inputs, inits, names, feeds = [], [], [], [], {}
    for o in operands:
        name = o[0]
        if len(o) == 2:
            inits.append(numpy_helper.from_array(o[1], name))
            names.append(name)
            continue
        inputs.append(vi(name, TensorProto.INT8, list(o[1].shape)))
        feeds[name] = o[1]
        inits += [numpy_helper.from_array(np.float32(o[2]), name + "_s"),
                  numpy_helper.from_array(np.int8(o[3]), name + "_z")]
        nodes.append(helper.make_node("DequantizeLinear", [name, name + "_s", name + "_z"],
                                      [name + "_f"]))
        names.append(name + "_f")
    nodes.append(helper.make_node(op, names, ["f"], **attrs))
    inits += [numpy_helper.from_array(np.float32(y_scale), "ys"),
              numpy_helper.from_array(np.int8(y_zp), "yz")]
    nodes.append(helper.make_node("QuantizeLinear", ["f", "ys", "yz"], ["y"]))
    g = helper.make_graph(nodes, "qdq", inputs, [vi("y", TensorProto.INT8, y_dims)], inits)
    return exact_run(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), feeds)[0]


def q8(shape, lo=-128, hi=128):
    return RNG.integers(lo, hi, shape).astype(np.int8)


# (operator, operands (name, int8 array, scale, zero point), output scale and
# zero point, attributes)
QDQ_CASES = [
    ("Add", [("a", q8((1, 3, 4, 4)), 0.05, 3), ("b", q8((3, 1, 1)), 0.1, -2)], 0.08, 1, {}),
    ("Add", [("a", q8((2, 5)), 0.02, 0), ("b", q8((2, 5)), 0.02, 0)], 0.03, -7, {}),
    ("Sub", [("a", q8((2, 6)), 0.05, 1), ("b", q8((2, 6)), 0.03, -3)], 0.07, 2, {}),
    ("Mul", [("a", q8((1, 4, 3, 3)), 0.05, 3), ("b", q8((1, 4, 1, 1)), 0.04, -1)], 0.02, 0, {}),
    ("Relu", [("x", q8((40,)), 0.05, 7)], 0.03, -20, {}),
    ("LeakyRelu", [("x", q8((40,)), 0.05, 7)], 0.04, 0, {"alpha": 0.1}),
    ("Clip", [("x", q8((40,)), 0.05, 0), ("lo", np.float32(-1.0)), ("hi", np.float32(2.5))],
     0.05, 0, {}),
    ("Gemm", [("a", q8((3, 6)), 0.05, 2), ("b", q8((6, 4)), 0.02, 0)], 0.1, -3, {}),
    ("Max", [("a", q8((10,)), 0.1, 0), ("b", q8((10,)), 0.2, 0)], 0.1, 0, {}),
    ("Sum", [("a", q8((10,)), 0.1, 3), ("b", q8((10,)), 0.2, -1)], 0.15, 2, {}),
]


@pytest.mark.parametrize("op,operands,ys,yz,attrs", QDQ_CASES, ids=[c[0] for c in QDQ_CASES])
def test_int8_kernels_equal_a_qdq_model_within_one_step(op, operands, ys, yz, attrs):
    quantised = [o for o in operands if len(o) == 4]
    floats = [o for o in operands if len(o) == 2]
    ref = qdq_reference(op, operands, ys, yz, None, **attrs)
    inputs = [(o[0], list(o[1].shape)) for o in quantised]
    inits = [numpy_helper.from_array(o[1], o[0]) for o in floats]
    m = one_node(op, inputs, [("y", list(ref.shape))], inits=inits, **attrs)
    over = {o[0]: qparams(3, o[2], o[3]) for o in quantised}
    over["y"] = qparams(3, ys, yz)
    status, error, got = S.run(m, {o[0]: o[1] for o in quantised}, over)
    assert status == 0, error
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


# Slopes of 2^15 and more, which no activation stage holds (the layer stays
# on the CPU), of either sign, and one far beyond every code.
LARGE_SLOPES = [(40000.0, 1000.0), (-50000.0, 2000.0), (1e30, 1.0)]


@pytest.mark.parametrize("alpha, ys", LARGE_SLOPES)
def test_int8_leaky_relu_of_a_slope_no_stage_holds_equals_a_qdq_model(alpha, ys):
    x = np.arange(-128, 128, dtype=np.int8)
    ref = qdq_reference("LeakyRelu", [("x", x, 0.05, 7)], ys, 3, None, alpha=alpha)
    m = one_node("LeakyRelu", [("x", [256])], [("y", [256])], alpha=alpha)
    status, error, got = S.run(m, {"x": x}, {"x": qparams(3, 0.05, 7), "y": qparams(3, ys, 3)})
    assert status == 0, error
    assert np.abs(got["y"].astype(int) - ref.astype(int)).max() <= 1


def test_int16_conv_rounds_the_exact_sum_half_to_even():
    x = RNG.integers(-3000, 3000, (1, 2, 5, 5)).astype(np.int16)
    w = RNG.integers(-3000, 3000, (3, 2, 3, 3)).astype(np.int16)
    sx, sw, sy = 0.001, 0.0005, 0.02
    m = one_node("Conv", [("x", [1, 2, 5, 5]), ("w", [3, 2, 3, 3])], [("y", [1, 3, 5, 5])],
                 kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    over = {"x": qparams(5, sx, 0), "w": qparams(5, sw, 0), "y": qparams(5, sy, 0)}
    status, error, got = S.run(m, {"x": x, "w": w}, over)
    assert status == 0, error
    real = ort_run(one_node("Conv", [("x", [1, 2, 5, 5]), ("w", [3, 2, 3, 3])],
                            [("y", [1, 3, 5, 5])], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
                   {"x": x.astype(np.float32) * sx, "w": w.astype(np.float32) * sw})[0]
    ref = quantise(real, sy, 0, -32768, 32767)
    assert np.abs(got["y"].astype(int) - ref).max() <= 1


# (A codes, A zero point, B: int16 codes, or float values with their
# quantisation coefficient, B zero point): int16 products beyond int32 (two
# codes 50000 from their zero points), a real factor joining the multiplier
# (an attention score's scale), and float constants that hold codes.
INT16_MULS = [
    ([30000, -30000, 12345, 0], -20000, np.array([30000, 20000, -5, 7], np.int16), -20000, None),
    ([30000, -30000, 12345, -7], 5, np.array([0.125], np.float32), 0, 0),
    ([30000, -30000, 12345, -7], 5, np.array([3.0, -2.0, 7.0, 1.0], np.float32), 1, 1),
]


@pytest.mark.parametrize("a, za, b, zb, qcoeff", INT16_MULS, ids=["int16", "factor", "codes"])
def test_int16_mul_requantises_as_the_int8_kernel(a, za, b, zb, qcoeff):
    """The int16 Mul of a T3 hybrid build (the run stopped at 'no kernel for
    Mul ... int16'): (a - za) (b - zb) in 64 bits through the NPU's 16-bit
    fixed-point multiplier, as the int8 kernel computes it."""
    from test_interpreter_quant_lstm import fixed

    a = np.array(a, np.int16)
    sa, sb, sy, zy = 1e-3, 2e-3, 0.5, 3
    inits = []
    if b.dtype == np.float32:
        inits = [numpy_helper.from_array(b, "b")]
        m = one_node("Mul", [("a", [4], TensorProto.INT16)], [("y", [4], TensorProto.INT16)], inits=inits)
    else:
        m = one_node("Mul", [("a", [4], TensorProto.INT16), ("b", [4], TensorProto.INT16)],
                     [("y", [4], TensorProto.INT16)])
    over = {"a": qparams(5, sa, za), "y": qparams(5, sy, zy)}
    feeds = {"a": a}
    if b.dtype == np.int16:
        over["b"] = qparams(5, sb, zb)
        feeds["b"] = b
    elif qcoeff:
        over["b"] = qparams(1, sb, zb, qcoeff=qcoeff)
    status, error, got = S.run(m, feeds, over)
    assert status == 0, error
    f32 = np.float32
    if b.dtype == np.int16 or qcoeff:
        factor = f32(f32(f32(sa) * f32(sb)) / f32(sy))
        terms = [(int(x) - za) * (int(v) - zb) for x, v in zip(a, np.broadcast_to(b, a.shape))]
        want = [fixed(t, zy, factor) for t in terms]
    else:
        want = [fixed(int(x) - za, zy, f32(f32(b[0] * f32(sa)) / f32(sy))) for x in a]
    np.testing.assert_array_equal(got["y"], np.clip(want, -32768, 32767))


# ----------------------------------------------------------------- the pass


def sum_model(n, dims=(1, 3, 2, 2)):
    ins = [(f"x{i}", list(dims)) for i in range(n)]
    return one_node("Sum", ins, [("y", list(dims))])


def test_inputs_take_the_normalisation_of_their_own_index():
    # Eleven inputs: NOSET10 sorts before NOSET2, yet input 2 takes NOSET2.
    m = sum_model(11)
    feeds = {f"x{i}": np.full((1, 3, 2, 2), i, np.float32) for i in range(11)}
    norms = {f"NOSET{i}": [float(i)] * 4 for i in range(11)}
    d = {}
    status, error, out = S.run(m, feeds, normalizations=norms, details=d)
    assert status == 0, error
    assert [means[0] for _, means, _ in d["normalized"]] == list(range(11))
    np.testing.assert_array_equal(out["y"], np.full((1, 3, 2, 2), 55.0, np.float32))
    # Without a table every input takes means 0 (stds 1, orders 0 to 3).
    d = {}
    S.run(m, feeds, details=d)
    assert all(means == [0.0] * 4 for _, means, _ in d["normalized"])


def test_missing_and_failed_inputs(capfd):
    m = sum_model(2)
    x = np.ones((1, 3, 2, 2), np.float32)
    capfd.readouterr()
    d = {}
    status, _, out = S.run(m, {"x0": x}, log_level=1, details=d)
    # The input no array fills reads zeros.
    assert status == 0
    np.testing.assert_array_equal(out["y"], x)
    assert "W QELV: " in capfd.readouterr().out
    # The log line names the missing input.
    S.run(m, {"x0": x}, log_level=1)
    assert "preprocess input buffer missing!, input id: 1" in capfd.readouterr().out

    # A failing preparation of the second input leaves the graph unrun, and
    # the run fails.
    d = {}
    status, error, out = S.run(m, {"x0": x, "x1": x.astype(np.float16)}, details=d)
    assert (status, error) == (1, "preprocess failed!")
    assert out == {} and d["reported"] == []
    assert "preprocess failed!" in capfd.readouterr().err


def test_a_larger_source_batch_grows_the_input():
    m = one_node("Relu", [("x", [1, 3, 2, 2])], [("y", [1, 3, 2, 2])])
    x = RNG.standard_normal((2, 3, 2, 2)).astype(np.float32)
    d = {}
    status, error, out = S.run(m, {"x": x}, details=d)
    assert status == 0, error
    dims, _, size = d["normalized"][0]
    assert dims == [1, 3, 2, 2] and size == 2 * 3 * 2 * 2 * 4
    np.testing.assert_array_equal(out["y"], np.maximum(x[:1], 0))


def test_dumps_by_log_level_and_compression_ratios(capfd):
    m = one_node("Relu", [("x", [2, 2])], [("y", [2, 2])])
    x = np.ones((2, 2), np.float32)
    for level, dumps in [(3, []), (4, [(2, "OutputOperator", "y")]),
                         (5, [(0, "InputOperator", "x"), (1, "Relu", "y"),
                              (2, "OutputOperator", "y")])]:
        d = {}
        S.run(m, {"x": x}, log_level=level, details=d)
        assert [tuple(t) for t in d["dumps"]] == dumps
    capfd.readouterr()
    S.run(m, {"x": x}, log_level=3, compress=True)
    lines = capfd.readouterr().out.splitlines()
    assert sum("] Compression ration: " in ln for ln in lines) == 1
    assert sum("] Total compression ration: " in ln for ln in lines) == 1
    S.run(m, {"x": x}, log_level=3)
    assert "Compression ration" not in capfd.readouterr().out


# ----------------------------------------------------------------- worked values

I8, I32, F16, BOOL = TensorProto.INT8, TensorProto.INT32, TensorProto.FLOAT16, TensorProto.BOOL


def run_one(op, inputs, outputs, over=None, inits=(), **attrs):
    """inputs: (name, array[, element type]); outputs: (name, dims[, type])."""
    spec = [(n, list(a.shape), t[0] if t else S.code_of(a)) for n, a, *t in inputs]
    m = one_node(op, spec, outputs, inits=inits, **attrs)
    status, error, out = S.run(m, {n: a for n, a, *_ in inputs}, over)
    assert status == 0, error
    return out[outputs[0][0]]


# (operator, inputs (name, array), output (name, dims, type), overrides, attrs, expected)
WORKED = [
    ("Relu", [("x", np.array([8, 20, 127], np.int8))], ("y", [3], I8),
     {"x": qparams(3, 0.5, 10), "y": qparams(3, 0.25, -5)}, {}, [-5, 15, 127]),
    ("Relu", [("x", np.array([127], np.int8))], ("y", [1], I8),
     {"x": qparams(3, 1.0, -128), "y": qparams(3, 1.0, 0)}, {}, [127]),
    ("Add", [("a", np.array([10], np.int8)), ("b", np.array([8], np.int8))], ("y", [1], I8),
     {"a": qparams(3, 0.5, 0), "b": qparams(3, 0.25, 0), "y": qparams(3, 0.5, 0)}, {}, [14]),
    # Requantisation rounds half to even, zero point included.
    ("Cast", [("x", np.array([1, 3, 5, -3, 100], np.int8))], ("y", [5], I8),
     {"x": qparams(3, 1.0, 0), "y": qparams(3, 2.0, 0)}, {"to": I8}, [0, 2, 2, -2, 50]),
    ("Cast", [("x", np.array([1], np.int8))], ("y", [1], I8),
     {"x": qparams(3, 1.0, 0), "y": qparams(3, 2.0, 1)}, {"to": I8}, [2]),
    ("Cast", [("x", np.array([100, -100], np.int8))], ("y", [2], I8),
     {"x": qparams(3, 1.0, 0), "y": qparams(3, 0.5, 0)}, {"to": I8}, [127, -128]),
    ("Cast", [("x", np.array([True, False]))], ("y", [2], F16), None, {"to": F16}, [1.0, 0.0]),
    # The int8 kernels around a float one truncate.
    ("Exp", [("x", np.array([10], np.int8))], ("y", [1], I8),
     {"x": qparams(3, 0.1, 0), "y": qparams(3, 0.1, -128)}, {}, [-100]),
    ("Sqrt", [("x", np.array([-4], np.int8))], ("y", [1], I8),
     {"x": qparams(3, 1.0, 0), "y": qparams(3, 1.0, 0)}, {}, [-128]),
    # int8 maxima compare real values: 3.0 against 4.0.
    ("Max", [("a", np.array([30], np.int8)), ("b", np.array([20], np.int8))], ("y", [1], I8),
     {"a": qparams(3, 0.1, 0), "b": qparams(3, 0.2, 0), "y": qparams(3, 0.1, 0)}, {}, [40]),
    ("Greater", [("a", np.array([10], np.int8)), ("b", np.array([20], np.int8))],
     ("y", [1], BOOL), {"a": qparams(3, 0.5, 0), "b": qparams(3, 0.25, 0)}, {}, [False]),
    ("GreaterOrEqual", [("a", np.array([0], np.int8)), ("b", np.array([127], np.int8))],
     ("y", [1], BOOL), {"a": qparams(3, 1.0, -128), "b": qparams(3, 1.0, 0)}, {}, [True]),
    # int8 Equal compares the stored codes, float16 Equal within 1e-5.
    ("Equal", [("a", np.array([5, 5], np.int8)), ("b", np.array([5, 6], np.int8))],
     ("y", [2], BOOL), {"a": qparams(3, 1.0, 0), "b": qparams(3, 0.5, 1)}, {}, [True, False]),
    ("Equal", [("a", np.array([1.0, 2 ** -24, 0.0], np.float16)),
               ("b", np.array([1.0009766, 2 ** -23, -0.0], np.float16))], ("y", [3], BOOL),
     None, {}, [False, True, True]),
    ("Less", [("a", np.array([0.0, 1.0, np.nan], np.float16)),
              ("b", np.array([-0.0, 2.0, 1.0], np.float16))], ("y", [3], BOOL), None, {},
     [False, True, False]),
    ("ThresholdedRelu", [("x", np.array([0.999, 1.0, 1.5], np.float32))], ("y", [3]), None,
     {"alpha": 1.0}, [0.0, 0.0, 1.5]),
    ("Clip", [("x", np.array([-1.0, 3.0, 9.0], np.float32)), ("lo", np.array(6.0, np.float32)),
              ("hi", np.array(0.0, np.float32))], ("y", [3]), None, {}, [0.0, 0.0, 0.0]),
    ("cxHardSwish", [("x", np.array([-3, -1, 0, 1, 2, 3, 6], np.float32))], ("y", [7]), None, {},
     [0.0, -0.3333333134651184, 0.0, 0.6666666865348816, 1.6666667461395264, 3.0, 6.0]),
    ("Transpose", [("x", np.arange(6, dtype=np.int64).reshape(2, 3))],
     ("y", [3, 2], TensorProto.INT64), None, {"perm": [1, 0]}, [[0, 3], [1, 4], [2, 5]]),
    ("Transpose", [("x", np.arange(12, dtype=np.float32).reshape(1, 4, 1, 3))],
     ("y", [1, 3, 4, 1]), None, {"perm": [0, 3, 1, 2]},
     np.arange(12, dtype=np.float32).reshape(1, 4, 1, 3).transpose(0, 3, 1, 2)),
]


@pytest.mark.parametrize("op,inputs,output,over,attrs,expected", WORKED,
                         ids=[w[0] for w in WORKED])
def test_worked_values(op, inputs, output, over, attrs, expected):
    got = run_one(op, inputs, [output], over, **attrs)
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=got.dtype).reshape(got.shape))


def test_transposed_convolution_of_the_worked_example():
    x = np.arange(1, 5, dtype=np.float32).reshape(1, 1, 2, 2)
    w = np.ones((1, 1, 3, 3), np.float32)
    y = run_one("ConvTranspose", [("x", x), ("w", w)], [("y", [1, 1, 5, 5])], strides=[2, 2])
    np.testing.assert_array_equal(y[0, 0, 0], [1, 1, 3, 2, 2])
    np.testing.assert_array_equal(y[0, 0, 2], [4, 4, 10, 6, 6])


def test_passthrough_moves_blocks_into_channels():
    x = np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)
    node = helper.make_node("cxPassThrough", ["x"], ["y"], block_height=2, block_width=2)
    g = helper.make_graph([node], "g", [vi("x", TensorProto.FLOAT, [1, 1, 4, 4])],
                          [vi("y", TensorProto.FLOAT, [1, 4, 2, 2])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    status, error, out = S.run(m, {"x": x}, infer=False)
    assert status == 0, error
    np.testing.assert_array_equal(out["y"].reshape(4, 4), [[0, 2, 8, 10], [1, 3, 9, 11],
                                                           [4, 6, 12, 14], [5, 7, 13, 15]])


@pytest.mark.parametrize("kernel,group,strides,pads,message", [
    ([9, 3], 8, [1, 1], [0, 0, 0, 0],
     "Depthwise: Invalid kernel height of 9. Must be an integer in [1, 8]"),
    ([40, 40], 1, [9, 9], [0, 0, 0, 0],
     "Conv: Invalid kernel width of 40. Must be an integer in [1, 31]"),
    ([3, 3], 1, [8, 1], [0, 0, 0, 0],
     "Conv: Invalid stride height of 8. Must be an integer in [1, 7]"),
    ([3, 3], 1, [1, 1], [0, 16, 0, 0],
     "Conv: Invalid pad_left of 16. Must be an integer in [0, 15]"),
    # Strides whose low 32 bits lie in range passed the check as those bits,
    # and the kernels then ran with the whole stride (the float depthwise
    # kernel sized its stride phases by it and indexed its table of them).
    ([8, 3], 8, [(1 << 32) + 2, 1], [0, 0, 0, 0],
     "Depthwise: Invalid stride height of 4294967298. Must be an integer in [1, 7]"),
    ([3, 3], 1, [1, (1 << 32) + 1], [0, 0, 0, 0],
     "Conv: Invalid stride width of 4294967297. Must be an integer in [1, 7]"),
])
def test_convolution_limits_of_the_npu(kernel, group, strides, pads, message):
    x = np.zeros((1, 8, 40, 40), np.float32)
    w = np.zeros((8, 8 // group) + tuple(kernel), np.float32)
    m = one_node("Conv", [("x", list(x.shape)), ("w", list(w.shape))], [("y", None)],
                 kernel_shape=kernel, group=group, strides=strides, pads=pads)
    status, error, _ = S.run(m, {"x": x, "w": w})
    assert status == 1 and error == message


def test_a_nine_by_nine_kernel_of_one_channel_is_no_depthwise_convolution():
    x = RNG.standard_normal((1, 1, 9, 9)).astype(np.float32)
    w = RNG.standard_normal((1, 1, 9, 9)).astype(np.float32)
    m = one_node("Conv", [("x", [1, 1, 9, 9]), ("w", [1, 1, 9, 9])], [("y", [1, 1, 1, 1])])
    status, error, out = S.run(m, {"x": x, "w": w})
    assert status == 0, error
    np.testing.assert_allclose(out["y"], ort_run(m, {"x": x, "w": w})[0], rtol=1e-5)


def test_unsqueeze_moves_its_input_into_its_own_place():
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    m = one_node("Unsqueeze", [("x", [2, 3])], [("y", [2, 1, 3])], opset=11, axes=[1])
    status, error, out = S.run(m, {"x": x})
    assert status == 0, error
    np.testing.assert_array_equal(out["y"], x.reshape(2, 1, 3))


# ----------------------------------------------------------------- the other families

F32, I64 = TensorProto.FLOAT, TensorProto.INT64

# (operator, inputs (name, array[, type]), outputs (name, dims[, type]),
#  overrides, attrs, the kernel the tables choose). The run either computes
# or fails naming that kernel, while the kernel is still to be written.
SELECTED = [
    ("Concat", [("a", np.zeros((1, 2), np.int8)), ("b", np.zeros((1, 2), np.float16))],
     [("y", [1, 4], I8)], None, {"axis": 1}, "qelv::computeConcatMixed"),
    ("Concat", [("a", np.zeros((1, 2), np.float32)), ("b", np.zeros((1, 2), np.float32))],
     [("y", [1, 4])], None, {"axis": -1}, "qelv::computeConcat<float>"),
    ("Split", [("x", np.zeros((1, 6), np.float16))], [("a", [1, 2], F16), ("b", [1, 4], F16)],
     None, {"axis": 1, "split": [2, 4]}, "qelv::computeSplit<float16>"),
    ("MaxPool", [("x", np.zeros((1, 1, 4, 4), np.int8))], [("y", [1, 1, 2, 2], I8)], None,
     {"kernel_shape": [2, 2], "strides": [2, 2]}, "qelv::computePool<int8_t>"),
    ("Softmax", [("x", np.zeros((1, 4), np.int8))], [("y", [1, 4], F16)],
     {"x": qparams(3, 0.1, 0)}, {},
     "qelv::computeSoftmax<int8_t, float16>"),
    ("Slice", [("x", np.zeros(4, bool)), ("s", np.array([1])), ("e", np.array([3]))],
     [("y", [2], BOOL)], None, {}, "qelv::computeSlice<int8_t>"),
    ("Resize", [("x", np.zeros((1, 1, 2, 2), np.float32)), ("roi", np.zeros(0, np.float32)),
                ("scales", np.array([1, 1, 2, 2], np.float32))], [("y", [1, 1, 4, 4])], None,
     {}, "qelv::computeResize<float>"),
    ("LSTM", [("x", np.zeros((5, 1, 16), np.float16)), ("w", np.zeros((1, 32, 16), np.float32)),
              ("r", np.zeros((1, 32, 8), np.float32))], [("y", [5, 1, 1, 8], F16)], None,
     {"hidden_size": 8}, "qelv::computeLSTM<float16, float>"),
]


@pytest.mark.parametrize("op,inputs,outputs,over,attrs,kernel", SELECTED,
                         ids=[f"{c[0]}-{c[5].split('::')[1]}" for c in SELECTED])
def test_tables_of_the_other_families_choose_their_kernel(op, inputs, outputs, over, attrs,
                                                          kernel):
    spec = [(n, list(a.shape), S.code_of(a) if a.dtype != bool else BOOL) for n, a in inputs]
    m = one_node(op, spec, outputs, **attrs)
    status, error, _ = S.run(m, {n: a for n, a in inputs}, over, log_level=0)
    assert status == 0 or error == f"{kernel} is not part of this library yet", error


def test_operators_the_tables_refuse(capfd):
    # A float GRU: only the float16 one has a kernel.
    m = one_node("GRU", [("x", [2, 1, 4]), ("w", [1, 9, 4]), ("r", [1, 9, 3])],
                 [("y", [2, 1, 1, 3])], hidden_size=3)
    feeds = {"x": np.zeros((2, 1, 4), np.float32), "w": np.zeros((1, 9, 4), np.float32),
             "r": np.zeros((1, 9, 3), np.float32)}
    status, error, _ = S.run(m, feeds, log_level=0)
    assert (status, error) == (1, 'The interpreter has no kernel for GRU "GRU" with input 0 '
                                  'float, input 1 float, input 2 float')
    # MaxPool keeps its warning line; both pools have an int16 row (the
    # NPUs pool int16 layers of hybrid builds).
    capfd.readouterr()
    m = one_node("MaxPool", [("x", [1, 1, 2, 2], I8)], [("y", [1, 1, 1, 1])],
                 kernel_shape=[2, 2])
    assert S.run(m, {"x": np.zeros((1, 1, 2, 2), np.int8)}, log_level=1)[0] == 1
    assert "W QELV: " in capfd.readouterr().out
    tables = {name: rows for name, _, rows in S.INTERP.tables()}
    assert [5, 5] in tables["MaxPool"] and [5, 5] in tables["AveragePool"]


# (operator, input dims, weight dims, output dims, dilations, group, what the
# run says). Dilations that differ per axis run as ONNX Runtime runs them
# (the kernels take one dilation for both axes and a kernel spread by the
# rest), whichever axis holds the larger one, grouped, depthwise and
# transposed too; a spread kernel beyond the kernel side of every
# generation, and a pool's dilation, are refused.
UNEVEN_DILATIONS = [
    ("Conv", [1, 2, 9, 9], [3, 2, 3, 3], [1, 3, 7, 5], [1, 2], 1, None),
    ("Conv", [1, 2, 9, 9], [3, 2, 3, 3], [1, 3, 5, 7], [2, 1], 1, None),
    ("Conv", [1, 4, 11, 11], [4, 2, 3, 3], [1, 4, 5, 7], [3, 2], 2, None),
    ("Conv", [1, 2, 11, 11], [2, 1, 3, 3], [1, 2, 3, 7], [4, 2], 2, None),
    ("Conv", [1, 2, 12, 12], [2, 1, 3, 3], [1, 2, 10, 4], [1, 4], 2,
     "make a kernel of [3, 9] for the interpreter, whose kernels take sides up to 8"),
    ("ConvTranspose", [1, 2, 4, 4], [2, 3, 3, 3], [1, 3, 6, 8], [1, 2], 1, None),
    ("ConvTranspose", [1, 4, 4, 4], [4, 1, 2, 3], [1, 2, 6, 6], [2, 1], 2, None),
    ("MaxPool", [1, 2, 9, 9], None, [1, 2, 7, 5], [1, 2], 1, "does not support dilations"),
    ("Conv", [1, 2, 9, 9], [3, 2, 3, 3], [1, 3, 5, 5], [2, 2], 1, None),
]


@pytest.mark.parametrize("op,xdims,wdims,ydims,dilations,group,message", UNEVEN_DILATIONS)
def test_dilations_that_differ_per_axis_run_as_onnx_runtime_runs_them(op, xdims, wdims, ydims, dilations,
                                                                      group, message):
    x = RNG.standard_normal(xdims).astype(np.float32)
    inits = [numpy_helper.from_array(RNG.standard_normal(wdims).astype(np.float32), "w")] if wdims else []
    attrs = {"kernel_shape": [3, 3]} if op == "MaxPool" else {"group": group}
    m = one_node(op, [("x", xdims)], [("y", ydims)], inits=inits, dilations=dilations, **attrs)
    status, error, out = S.run(m, {"x": x})
    if message is None:
        assert status == 0, error
        np.testing.assert_allclose(out["y"], ort_run(m, {"x": x})[0], rtol=1e-5, atol=1e-5)
    else:
        assert status != 0 and message in error, (status, error)


# (operator, input dims, weight dims, output dims, attributes): dilations
# that differ per axis beside the pads the kernel derives from auto_pad or
# output_shape, each axis from its own dilation; explicit pads beside them.
DERIVED_PADS = [
    ("Conv", [1, 2, 9, 11], [3, 2, 3, 3], [1, 3, 9, 11], {"dilations": [1, 3], "auto_pad": "SAME_UPPER"}),
    ("Conv", [1, 2, 9, 11], [3, 2, 3, 3], [1, 3, 5, 6],
     {"dilations": [3, 1], "auto_pad": "SAME_LOWER", "strides": [2, 2]}),
    ("Conv", [1, 2, 9, 11], [3, 2, 3, 3], [1, 3, 9, 11], {"dilations": [1, 3], "pads": [1, 3, 1, 3]}),
    ("ConvTranspose", [1, 2, 5, 6], [2, 3, 3, 3], [1, 3, 9, 14],
     {"dilations": [1, 3], "strides": [2, 2], "output_shape": [9, 14]}),
    ("ConvTranspose", [1, 2, 5, 6], [2, 3, 3, 3], [1, 3, 10, 12],
     {"dilations": [3, 1], "strides": [2, 2], "output_shape": [10, 12], "auto_pad": "SAME_UPPER"}),
    ("ConvTranspose", [1, 2, 5, 6], [2, 3, 3, 3], [1, 3, 9, 14],
     {"dilations": [1, 3], "strides": [2, 2], "pads": [1, 1, 1, 2]}),
]


def _explicit_pads(op, xdims, wdims, attrs):
    """The attributes of a Conv of auto_pad SAME as the pads ONNX derives
    for them (ONNX Runtime takes no dilations beside auto_pad SAME)."""
    mode = attrs.get("auto_pad")
    if op != "Conv" or mode not in ("SAME_UPPER", "SAME_LOWER"):
        return attrs
    pads = [0] * 4
    for axis in range(2):
        stride, size = attrs.get("strides", [1, 1])[axis], xdims[2 + axis]
        total = max(0, (-(-size // stride) - 1) * stride + (wdims[2 + axis] - 1) * attrs["dilations"][axis] + 1 - size)
        pads[axis] = total // 2 if mode == "SAME_UPPER" else total - total // 2
        pads[axis + 2] = total - pads[axis]
    return dict({k: v for k, v in attrs.items() if k != "auto_pad"}, pads=pads)


@pytest.mark.parametrize("runs", [1, 2])
@pytest.mark.parametrize("op,xdims,wdims,ydims,attrs", DERIVED_PADS)
def test_pads_derived_beside_dilations_that_differ_per_axis_run_as_onnx_runtime(op, xdims, wdims, ydims, attrs, runs):
    x = RNG.standard_normal(xdims).astype(np.float32)
    inits = [numpy_helper.from_array(RNG.standard_normal(wdims).astype(np.float32), "w")]
    m = one_node(op, [("x", xdims)], [("y", ydims)], inits=inits, **attrs)
    want = ort_run(one_node(op, [("x", xdims)], [("y", ydims)], inits=inits, **_explicit_pads(op, xdims, wdims, attrs)),
                   {"x": x})[0]
    status, error, out = S.run(m, {"x": x}, runs=runs)
    assert status == 0, error
    np.testing.assert_allclose(out["y"], want, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("runs", [1, 2, 3])
def test_two_spread_kernels_of_one_shape_keep_their_own_weights_from_run_to_run(runs):
    # Two convolutions of the same weight shape and dilations [1, 2], one
    # after the other: from the second run on, weights are packed once and
    # kept; each spread kernel is its own layer's weight in every run.
    x = RNG.standard_normal([1, 4, 12, 12]).astype(np.float32)
    inits = [numpy_helper.from_array(RNG.standard_normal([4, 4, 3, 3]).astype(np.float32), name) for name in "vw"]
    nodes = [helper.make_node("Conv", ["x", "v"], ["c"], dilations=[1, 2], pads=[1, 2, 1, 2]),
             helper.make_node("Conv", ["c", "w"], ["y"], dilations=[1, 2], pads=[1, 2, 1, 2])]
    g = helper.make_graph(nodes, "g", [vi("x", F32, [1, 4, 12, 12])], [vi("y", F32, [1, 4, 12, 12])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    status, error, out = S.run(m, {"x": x}, runs=runs)
    assert status == 0, error
    np.testing.assert_allclose(out["y"], ort_run(m, {"x": x})[0], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("alpha", [-0.5, -2.0, 1.5])
def test_a_float_elu_computes_alpha_times_expm1_below_zero_for_either_sign_of_alpha(alpha):
    # ONNX's Elu: alpha (e^x - 1) below 0 whatever alpha's sign (the node
    # cases take alpha 2 only).
    x = np.linspace(-4, 4, 33, dtype=np.float32).reshape(1, 1, 3, 11)
    g = helper.make_graph([helper.make_node("Elu", ["x"], ["y"], alpha=alpha)], "g",
                          [vi("x", F32, list(x.shape))], [vi("y", F32, list(x.shape))])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    want = ort_run(m, {"x": x})[0]
    status, error, got = S.run(m, {"x": x}, setting=1, log_level=0)
    assert status == 0, error
    np.testing.assert_allclose(got["y"].reshape(want.shape), want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("alpha", [0.2, -0.2])
def test_an_int8_hard_sigmoid_of_either_sign_of_alpha_beside_its_formula(alpha):
    # A negative alpha falls from 1 to 0: its input range runs the other way.
    x = np.arange(-128, 128, dtype=np.int8).reshape(1, 256)
    g = helper.make_graph([helper.make_node("HardSigmoid", ["x"], ["y"], alpha=alpha, beta=0.5)], "g",
                          [vi("x", I8, [1, 256])], [vi("y", I8, [1, 256])])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    over = {"x": qparams(3, 0.05, 0), "y": qparams(3, 1 / 255, -128)}
    status, error, got = S.run(m, {"x": x}, over, infer=False, log_level=0)
    assert status == 0, error
    want = np.clip(np.round(np.clip(alpha * x.astype(np.float64) * 0.05 + 0.5, 0, 1) * 255) - 128, -128, 127)
    assert np.abs(got["y"].astype(np.int64).ravel() - want.ravel()).max() <= 1
