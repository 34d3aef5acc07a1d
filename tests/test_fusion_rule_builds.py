"""What the optimiser's fusions make is built by the int8 road on every
generation (Lite zq1410, v2 zq1530, T3 zv0710): for one small model per
fusion rule, the rule fires (its log line names it), the build returns 0,
and the compiled model's host run (target "compiler") stays within two
quantisation steps of the build's table run as a QDQ model by ONNX Runtime
(exact_reference). A fusion that made an operator form the target's check
then refused failed the build of a model that has no such form itself."""
import logging
import os
import re
import sys

import numpy as np
import onnx
import onnx.helper as oh
import onnx.numpy_helper as nh
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from exact_reference import exact_session  # noqa: E402
from int8_support import LIB  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402
from conftest import ort_session  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

T = onnx.TensorProto
GENERATIONS = ["zq1410", "zq1530", "zv0710"]
_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def _model(nodes, inputs, outputs, inits=()):
    g = oh.make_graph(nodes, "g", [oh.make_tensor_value_info(n, T.FLOAT, s) for n, s in inputs],
                      [oh.make_tensor_value_info(n, T.FLOAT, s) for n, s in outputs], list(inits))
    m = oh.make_model(g, opset_imports=[oh.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _const(name, shape, seed, low=-1.0, high=1.0):
    rng = np.random.default_rng(seed)
    return nh.from_array(rng.uniform(low, high, shape).astype(np.float32), name)


def _dataset(tmp_path, inputs, copies=3):
    """A dataset list of the inputs and copies of them moved by a little
    noise (NHWC files for 4-D inputs)."""
    rng = np.random.default_rng(0)
    lines = []
    for k in range(copies + 1):
        files = []
        for i, a in enumerate(inputs):
            if k:
                a = (a + rng.standard_normal(a.shape) * 0.05).astype(a.dtype)
            f = str(tmp_path / "c{}_{}.npy".format(k, i))
            np.save(f, a.transpose(0, 2, 3, 1) if a.ndim == 4 else a)
            files.append(f)
        lines.append(" ".join(files))
    path = str(tmp_path / "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _steps(a, b, step):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    assert a.size == b.size
    return float(np.abs(a - b).max()) / step if a.size else 0.0


def build_and_run(tmp_path, log, model, inputs, platform, rule=None):
    """Builds ``model`` int8 for ``platform`` (calibrated on ``inputs``),
    and checks that ``rule`` fired, then its host run against the QDQ
    model of the build's table. Returns the host run's outputs."""
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    q = QELV(verbose=True)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        status = q.build(do_quantization=True, dataset=_dataset(tmp_path, inputs))
        errors = [_ANSI.sub("", e) for e in log.text(logging.ERROR).splitlines()]
        assert status == 0, errors
        if rule is not None:
            assert re.search(r"\b{}: remove node".format(rule), _ANSI.sub("", log.text(logging.INFO))), \
                "the rule did not fire"
        base = q.qelv_base
        tab = base.quantizer.quant_tab
        producer = {t: n for n in base.ir.model.graph.node for t in n.output}
        steps = []
        for o in base.ir.model.graph.output:
            entry = tab[o.name]
            if entry.get("dtype") != "int8" and producer[o.name].op_type == "cxDataConvert":
                entry = tab[producer[o.name].input[0]]
            steps.append(entry["scale"][0] if entry.get("dtype") == "int8" else None)
        session = exact_session(qdq_of_table(base.ir.model, tab))
        reference = session.run(None, {i.name: a for i, a in zip(session.get_inputs(), inputs)})
        assert q.init_runtime(target="compiler") == 0
        layouts = ["nchw"] * len(inputs) if any(a.ndim == 4 for a in inputs) else None
        compiled = q.inference(list(inputs), layouts)
    finally:
        q.release()
    assert len(compiled) == len(reference)
    for c, r, step in zip(compiled, reference, steps):
        assert _steps(c, r, step or 1e-2 * max(1.0, float(np.abs(r).max()))) <= 2.001
    return compiled


# ------------------------------------------- a product plus a model input

def _matmul_add(bias_from_input=True, rows=1, bias_columns=16):
    """y = a @ W + b, W [8, 16] a constant; b [rows, bias_columns] a second
    model input, or a constant."""
    b_shape = [rows, bias_columns]
    inputs = [("a", [rows, 8])] + ([("b", b_shape)] if bias_from_input else [])
    inits = [_const("W", [8, 16], 1)] + ([] if bias_from_input else [_const("b", b_shape, 2)])
    nodes = [oh.make_node("MatMul", ["a", "W"], ["p"], name="mm"), oh.make_node("Add", ["p", "b"], ["y"], name="add")]
    return _model(nodes, inputs, [("y", [rows, 16])], inits)


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("bias_from_input, rows, bias_columns", [
    # The optimiser made a Gemm whose C is the input b, which the int8 Gemm
    # then refused ("adds C 'b' (int8 [1, 16])").
    (True, 1, 16),
    (True, 3, 16),
    # A constant of one row per product row is no bias of the columns either,
    # nor one value per row.
    (False, 3, 16),
    (False, 4, 1),
])
def test_a_product_plus_what_is_no_column_bias_builds_and_runs(tmp_path, log, platform, bias_from_input, rows,
                                                               bias_columns):
    rng = np.random.default_rng(3)
    inputs = [rng.uniform(-1, 1, [rows, 8]).astype(np.float32)]
    if bias_from_input:
        inputs.append(rng.uniform(-1, 1, [rows, bias_columns]).astype(np.float32))
    m = _matmul_add(bias_from_input, rows, bias_columns)
    compiled = build_and_run(tmp_path, log, m, inputs, platform)
    # And near the float model (ONNX Runtime), as int8 goes.
    want = ort_session(m.SerializeToString()).run(None, dict(
        zip([i.name for i in m.graph.input], inputs)))[0]
    assert np.abs(compiled[0] - want).max() <= 0.05 * np.abs(want).max()


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
@pytest.mark.parametrize("bias_columns", [1, 16])
def test_a_float_build_keeps_the_gemm_of_a_constant_bias_of_any_shape(tmp_path, platform, bias_columns):
    # x [4, 8] @ W + C with C one value per row ([4, 1]) or one per element
    # ([4, 16]): the float Gemm adds it as it stands, so the build keeps the
    # one Gemm the optimiser makes (only the int8 Gemm takes no bias but one
    # per column), and its host run follows ONNX Runtime.
    m = _matmul_add(False, 4, bias_columns)
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    x = np.random.default_rng(3).uniform(-1, 1, [4, 8]).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert [n.op_type for n in q.qelv_base.ir.model.graph.node] == ["Gemm"]
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x])
    finally:
        q.release()
    want = ort_session(m.SerializeToString()).run(None, {"a": x})[0]
    assert np.abs(got[0].reshape(want.shape) - want).max() <= 2e-3


@pytest.mark.parametrize("do_quantization, adds", [(False, "Gemm"), (True, "Add")])
def test_the_refiner_s_own_base_passes_keep_the_gemm_of_a_float_build_alone(tmp_path, monkeypatch, do_quantization,
                                                                           adds):
    # x [4, 8] @ W + C of one value per element: right after the session's
    # own base passes a float build adds C in the optimiser's Gemm, an int8
    # build in its Add again (a later fusion of the float build
    # must not be what makes the Gemm).
    from qelv.api import graph_refiner

    seen = []
    base = graph_refiner.GraphRefiner.base_optimize

    def spied(self, *args, **kwargs):
        done = base(self, *args, **kwargs)
        seen.append([n.op_type for n in self.ir.model.graph.node])
        return done

    monkeypatch.setattr(graph_refiner.GraphRefiner, "base_optimize", spied)
    m = _matmul_add(False, 4, 16)
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    x = np.random.default_rng(3).uniform(-1, 1, [4, 8]).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        dataset = _dataset(tmp_path, [x]) if do_quantization else None
        assert q.build(do_quantization=do_quantization, dataset=dataset) == 0
    finally:
        q.release()
    assert [[op for op in ops if op in ("Gemm", "Add")] for ops in seen] == [[adds]], seen


@pytest.mark.parametrize("bias, ops", [
    # One constant value per column: the fusion stands.
    ("column", ["Gemm"]),
    ("input", ["MatMul", "Add"]),
    ("rows", ["MatMul", "Add"]),
])
def test_the_base_passes_fuse_a_product_and_its_add_only_into_a_column_bias(bias, ops):
    from qelv.api.graph_refiner import _ONNX_OPT_PASSES, _onnx_optimize

    m = _matmul_add(bias == "input", 1 if bias == "column" else 3)
    out = _onnx_optimize(m, _ONNX_OPT_PASSES)
    producer = {o: n for n in out.graph.node for o in n.output}
    y = producer["y"]
    assert ([producer[y.input[0]].op_type] if y.op_type == "Add" else []) + [y.op_type] == ops
    rng = np.random.default_rng(0)
    feeds = {i.name: rng.uniform(-1, 1, [d.dim_value for d in i.type.tensor_type.shape.dim]).astype(np.float32)
             for i in m.graph.input}
    runs = [ort_session(x.SerializeToString()).run(None, feeds)[0]
            for x in (m, out)]
    np.testing.assert_allclose(runs[1], runs[0], rtol=1e-6, atol=1e-6)


def test_the_base_passes_give_back_a_product_of_two_constants_and_its_column_bias():
    # Only a product of a data operand A by the constant weight B keeps the
    # Gemm that the optimiser makes of it and its Add.
    from qelv.api.graph_refiner import _ONNX_OPT_PASSES, _onnx_optimize

    nodes = [oh.make_node("MatMul", ["W", "V"], ["p"], name="mm"), oh.make_node("Add", ["p", "c"], ["q"], name="add"),
             oh.make_node("Mul", ["q", "x"], ["y"], name="mul")]
    m = _model(nodes, [("x", [4, 16])], [("y", [4, 16])],
               [_const("W", [4, 8], 1), _const("V", [8, 16], 2), _const("c", [16], 3)])
    out = _onnx_optimize(m, _ONNX_OPT_PASSES)
    assert [n.op_type for n in out.graph.node] == ["MatMul", "Add", "Mul"]
    feeds = {"x": np.random.default_rng(0).uniform(-1, 1, [4, 16]).astype(np.float32)}
    runs = [ort_session(x.SerializeToString()).run(None, feeds)[0] for x in (m, out)]
    np.testing.assert_allclose(runs[1], runs[0], rtol=1e-6, atol=1e-6)


def _product_plus_column_bias(operands):
    """y = A @ B + c, c [4] a constant of one value per column: A the
    constant W [16, 8] of the input x [8, 4] ("weight first"), or A and B
    the inputs x [16, 8] and v [8, 4] ("two inputs"; "Gemm of two inputs":
    the product a Gemm)."""
    if operands == "weight first":
        inputs, inits, mm = [("x", [8, 4])], [_const("W", [16, 8], 1)], ["W", "x"]
    else:
        inputs, inits, mm = [("x", [16, 8]), ("v", [8, 4])], [], ["x", "v"]
    op = "Gemm" if operands.startswith("Gemm") else "MatMul"
    nodes = [oh.make_node(op, mm, ["p"], name="mm"), oh.make_node("Add", ["p", "c"], ["y"], name="add")]
    return _model(nodes, inputs, [("y", [16, 4])], inits + [_const("c", [4], 2)]), inputs


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("operands", [
    # The Gemm made of them failed the calibration ("IndexError: list index
    # out of range" at the Gemm).
    "weight first",
    # The Gemm built, and its host run failed on the bias ("clip_truncate
    # must >=0").
    "two inputs",
    "Gemm of two inputs",
])
def test_a_column_bias_of_no_weight_of_b_stays_an_add(tmp_path, log, platform, operands):
    from qelv.api.graph_refiner import _ONNX_OPT_PASSES, _onnx_optimize

    m, inputs = _product_plus_column_bias(operands)
    assert [n.op_type for n in _onnx_optimize(m, _ONNX_OPT_PASSES).graph.node][-1] == "Add"
    rng = np.random.default_rng(3)
    feeds = [rng.uniform(-1, 1, shape).astype(np.float32) for _, shape in inputs]
    compiled = build_and_run(tmp_path, log, m, feeds, platform)
    want = ort_session(m.SerializeToString()).run(None, dict(zip([name for name, _ in inputs], feeds)))[0]
    assert np.abs(compiled[0] - want).max() <= 0.05 * np.abs(want).max()


# ------------------------------------------------- one case per fusion

def _n(op, inputs, outputs, **attrs):
    return oh.make_node(op, inputs, outputs, name=outputs[0] + "_node", **attrs)


def _conv(x, w, y, cout, cin, k=3, **attrs):
    return _n("Conv", [x, w, y + "_b"], [y], kernel_shape=[k, k], **attrs), [
        _const(w, [cout, cin, k, k], cout * 7 + cin, -0.5, 0.5), _const(y + "_b", [cout], cout, -0.1, 0.1)]


def _vec(name, shape, seed, low=0.5, high=1.5):
    return _const(name, shape, seed, low, high)


def _case_conv_then(op_nodes, op_inits, k=3, pads=(0, 0, 0, 0), cin=4, cout=8, side=6):
    """x [1, cin, side, side] -> Conv -> the given nodes (reading "c", writing "y")."""
    conv, inits = _conv("x", "w", "c", cout, cin, k, pads=list(pads))
    return [conv] + op_nodes, inits + op_inits


def _cases():
    """rule -> (nodes, initialisers, inputs (name, shape), outputs (name, shape))."""
    x4 = [("x", [1, 4, 6, 6])]
    cases = {}
    # Gemm forms.
    cases["fuse_mul_into_gemm"] = (
        [_n("Mul", ["x", "s"], ["m"]), _n("Gemm", ["m", "W", "bias"], ["y"])],
        [_vec("s", [8], 1), _const("W", [8, 4], 2), _const("bias", [4], 3)], [("x", [2, 8])], [("y", [2, 4])])
    cases["fuse_add_into_gemm"] = (
        [_n("Gemm", ["x", "W", "bias"], ["g"]), _n("Add", ["g", "c"], ["y"])],
        [_const("W", [8, 4], 2), _const("bias", [4], 3), _const("c", [1, 4], 4)], [("x", [2, 8])], [("y", [2, 4])])
    cases["fuse_transpose_reshape_into_gemm"] = (
        [_n("Transpose", ["x"], ["t"], perm=[0, 2, 3, 1]), _n("Reshape", ["t", "shape"], ["r"]),
         _n("Gemm", ["r", "W", "bias"], ["y"])],
        [nh.from_array(np.array([1, 36], np.int64), "shape"), _const("W", [36, 5], 2), _const("bias", [5], 3)],
        [("x", [1, 4, 3, 3])], [("y", [1, 5])])
    cases["replace_reshape_gemm_by_conv"] = (
        [_n("Reshape", ["x", "shape"], ["r"]), _n("Gemm", ["r", "W", "bias"], ["y"])],
        [nh.from_array(np.array([1, 36], np.int64), "shape"), _const("W", [36, 5], 2), _const("bias", [5], 3)],
        [("x", [1, 4, 3, 3])], [("y", [1, 5])])
    cases["replace_flatten_gemm_by_conv"] = (
        [_n("Flatten", ["x"], ["r"]), _n("Gemm", ["r", "W", "bias"], ["y"], transB=1)],
        [_const("W", [5, 36], 2), _const("bias", [5], 3)], [("x", [1, 4, 3, 3])], [("y", [1, 5])])
    # (Of a 2-D product, onnxoptimizer makes the Gemm before the rules run.)
    cases["replace_matmul_add_by_gemm"] = (
        [_n("MatMul", ["x", "W"], ["p"]), _n("Add", ["p", "c"], ["y"])],
        [_const("W", [8, 4], 2), _const("c", [4], 4)], [("x", [1, 3, 8])], [("y", [1, 3, 4])])
    # Convolutions.
    nodes, inits = _case_conv_then([_n("BatchNormalization", ["c", "g", "be", "mu", "var"], ["y"])],
                                   [_vec("g", [8], 1), _const("be", [8], 2), _const("mu", [8], 3),
                                    _vec("var", [8], 4)])
    cases["fuse_bn_into_conv"] = (nodes, inits, x4, [("y", [1, 8, 4, 4])])
    cases["fuse_bn_into_deconv"] = (
        [_n("ConvTranspose", ["x", "w", "wb"], ["c"], kernel_shape=[2, 2], strides=[2, 2]),
         _n("BatchNormalization", ["c", "g", "be", "mu", "var"], ["y"])],
        [_const("w", [4, 8, 2, 2], 5, -0.5, 0.5), _const("wb", [8], 6, -0.1, 0.1), _vec("g", [8], 1),
         _const("be", [8], 2), _const("mu", [8], 3), _vec("var", [8], 4)], x4, [("y", [1, 8, 12, 12])])
    nodes, inits = _case_conv_then([_n("Add", ["c", "a"], ["y"])], [_const("a", [1, 8, 1, 1], 7)])
    cases["fuse_add_into_conv"] = (nodes, inits, x4, [("y", [1, 8, 4, 4])])
    nodes, inits = _case_conv_then([_n("Mul", ["c", "s"], ["y"])], [_vec("s", [1], 7)])
    cases["fuse_mul_into_conv"] = (nodes, inits, x4, [("y", [1, 8, 4, 4])])
    conv, inits = _conv("m", "w", "y", 8, 4)
    cases["fuse_mul_into_conv2"] = ([_n("Mul", ["x", "s"], ["m"]), conv], inits + [_vec("s", [1], 7)],
                                    x4, [("y", [1, 8, 4, 4])])
    # A channel permutation and back.
    perm = np.eye(4, dtype=np.float32)[[2, 0, 3, 1]].reshape(4, 4, 1, 1)
    cases["fuse_two_1x1_conv"] = (
        [_n("Conv", ["x", "p0"], ["c"], kernel_shape=[1, 1]), _n("Conv", ["c", "p1"], ["y"], kernel_shape=[1, 1])],
        [nh.from_array(perm, "p0"), nh.from_array(np.ascontiguousarray(perm.transpose(1, 0, 2, 3)), "p1")],
        x4, [("y", [1, 4, 6, 6])])
    conv, inits = _conv("p", "w", "y", 8, 4)
    cases["fuse_pad_into_conv"] = ([_n("Pad", ["x", "pads"], ["p"])] + [conv],
                                   inits + [nh.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "pads")],
                                   x4, [("y", [1, 8, 6, 6])])
    nodes, inits = _case_conv_then([_n("Slice", ["c", "st", "en", "ax"], ["y"])],
                                   [nh.from_array(np.array([1], np.int64), "st"),
                                    nh.from_array(np.array([5], np.int64), "en"),
                                    nh.from_array(np.array([2], np.int64), "ax")], pads=(1, 1, 1, 1))
    cases["fuse_slice_into_conv"] = (nodes, inits, x4, [("y", [1, 8, 4, 6])])
    cases["replace_mul_add_by_bn"] = (
        [_n("Mul", ["x", "s"], ["m"]), _n("Add", ["m", "a"], ["y"])],
        [_vec("s", [1, 4, 1, 1], 1), _const("a", [1, 4, 1, 1], 2)], x4, [("y", [1, 4, 6, 6])])
    # Pools.
    pads = nh.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "pads")
    # A Pad of zeros folds into the MaxPool only over values never below 0.
    cases["fuse_pad_into_maxpool"] = (
        [_n("Relu", ["x"], ["r"]), _n("Pad", ["r", "pads"], ["p"], mode="constant"),
         _n("MaxPool", ["p"], ["y"], kernel_shape=[3, 3])],
        [pads], x4, [("y", [1, 4, 6, 6])])
    cases["fuse_pad_into_avgpool"] = (
        [_n("Pad", ["x", "pads"], ["p"]), _n("AveragePool", ["p"], ["y"], kernel_shape=[3, 3])],
        [pads], x4, [("y", [1, 4, 6, 6])])
    # Element-wise and activations.
    cases["fuse_two_add"] = ([_n("Add", ["x", "a"], ["s"]), _n("Add", ["s", "b"], ["y"])],
                             [_const("a", [1, 4, 1, 1], 1), _const("b", [1, 4, 1, 1], 2)], x4, [("y", [1, 4, 6, 6])])
    cases["fuse_two_mul"] = ([_n("Mul", ["x", "a"], ["s"]), _n("Mul", ["s", "b"], ["y"])],
                             [_vec("a", [1, 4, 1, 1], 1), _vec("b", [1, 4, 1, 1], 2)], x4, [("y", [1, 4, 6, 6])])
    cases["fuse_two_slice"] = (
        [_n("Slice", ["x", "s0", "e0", "a0"], ["s"]), _n("Slice", ["s", "s1", "e1", "a1"], ["y"])],
        [nh.from_array(np.array([1], np.int64), "s0"), nh.from_array(np.array([6], np.int64), "e0"),
         nh.from_array(np.array([2], np.int64), "a0"), nh.from_array(np.array([1], np.int64), "s1"),
         nh.from_array(np.array([5], np.int64), "e1"), nh.from_array(np.array([3], np.int64), "a1")],
        x4, [("y", [1, 4, 5, 4])])
    lo, hi = nh.from_array(np.array(-0.5, np.float32), "lo"), nh.from_array(np.array(0.5, np.float32), "hi")
    cases["fuse_relu_into_clip"] = ([_n("Clip", ["x", "lo", "hi"], ["c"]), _n("Relu", ["c"], ["y"])],
                                    [lo, hi], x4, [("y", [1, 4, 6, 6])])
    six = nh.from_array(np.array(0.5, np.float32), "six")
    cases["replace_min_relu_by_clip"] = ([_n("Min", ["x", "six"], ["m"]), _n("Relu", ["m"], ["y"])],
                                         [six], x4, [("y", [1, 4, 6, 6])])
    cases["replace_relu_min_by_clip"] = ([_n("Relu", ["x"], ["r"]), _n("Min", ["r", "six"], ["y"])],
                                         [six], x4, [("y", [1, 4, 6, 6])])
    cases["replace_cxswish"] = ([_n("Sigmoid", ["x"], ["s"]), _n("Mul", ["x", "s"], ["y"])], [], x4,
                                [("y", [1, 4, 6, 6])])
    one = nh.from_array(np.array(1.0, np.float32), "one")
    cases["replace_exp_add_log_by_softplus"] = (
        [_n("Exp", ["x"], ["e"]), _n("Add", ["e", "one"], ["a"]), _n("Log", ["a"], ["y"])], [one], x4,
        [("y", [1, 4, 6, 6])])
    cases["replace_softplus_tanh_mul_by_cxmish"] = (
        [_n("Softplus", ["x"], ["sp"]), _n("Tanh", ["sp"], ["t"]), _n("Mul", ["x", "t"], ["y"])], [], x4,
        [("y", [1, 4, 6, 6])])
    three = nh.from_array(np.array(3.0, np.float32), "three")
    zero, six6 = nh.from_array(np.array(0.0, np.float32), "zero"), nh.from_array(np.array(6.0, np.float32), "six6")
    sixth = nh.from_array(np.array(1 / 6, np.float32), "sixth")
    cases["replace_torch_hardswish"] = (
        [_n("Add", ["x", "three"], ["a"]), _n("Clip", ["a", "zero", "six6"], ["c"]), _n("Mul", ["c", "sixth"], ["m"]),
         _n("Mul", ["x", "m"], ["y"])], [three, zero, six6, sixth], x4, [("y", [1, 4, 6, 6])])
    cases["replace_torch_hardswish2"] = (
        [_n("Add", ["x", "three"], ["a"]), _n("Clip", ["a", "zero", "six6"], ["c"]), _n("Mul", ["x", "c"], ["m"]),
         _n("Mul", ["m", "sixth"], ["y"])], [three, zero, six6, sixth], x4, [("y", [1, 4, 6, 6])])
    # Softmax, normalisation, GELU over the last axis of [1, 6, 16].
    x3 = [("x", [1, 6, 16])]
    cases["replace_torch_softmax"] = (
        [_n("ReduceMax", ["x"], ["mx"], axes=[-1], keepdims=1), _n("Sub", ["x", "mx"], ["d"]),
         _n("Exp", ["d"], ["e"]), _n("ReduceSum", ["e"], ["s"], axes=[-1], keepdims=1), _n("Div", ["e", "s"], ["y"])],
        [], x3, [("y", [1, 6, 16])])
    cases["replace_mxnet_softmax"] = (
        [_n("Exp", ["x"], ["e"]), _n("ReduceSum", ["e"], ["s"], axes=[-1], keepdims=1), _n("Div", ["e", "s"], ["y"])],
        [], x3, [("y", [1, 6, 16])])
    two, eps = nh.from_array(np.array(2.0, np.float32), "two"), nh.from_array(np.array(1e-5, np.float32), "eps")
    cases["replace_torch_layernorm"] = (
        [_n("ReduceMean", ["x"], ["mu"], axes=[-1]), _n("Sub", ["x", "mu"], ["d"]), _n("Pow", ["d", "two"], ["p"]),
         _n("ReduceMean", ["p"], ["v"], axes=[-1]), _n("Add", ["v", "eps"], ["ve"]), _n("Sqrt", ["ve"], ["sd"]),
         _n("Div", ["d", "sd"], ["y"])], [two, eps], x3, [("y", [1, 6, 16])])
    cases["replace_torch_layernorm2"] = (
        [_n("ReduceMean", ["x"], ["mu"], axes=[-1]), _n("Sub", ["x", "mu"], ["d"]),
         _n("Cast", ["d"], ["dc"], to=T.FLOAT), _n("Pow", ["dc", "two"], ["p"]),
         _n("ReduceMean", ["p"], ["v"], axes=[-1]), _n("Add", ["v", "eps"], ["ve"]), _n("Sqrt", ["ve"], ["sd"]),
         _n("Div", ["d", "sd"], ["y"])], [two, eps], x3, [("y", [1, 6, 16])])
    sqrt2, half = nh.from_array(np.array(1.4142135, np.float32), "sqrt2"), nh.from_array(np.array(0.5, np.float32),
                                                                                        "half")
    cases["replace_torch_gelu"] = (
        [_n("Div", ["x", "sqrt2"], ["d"]), _n("Erf", ["d"], ["e"]), _n("Add", ["e", "one"], ["a"]),
         _n("Mul", ["x", "a"], ["m"]), _n("Mul", ["m", "half"], ["y"])], [sqrt2, one, half], x3, [("y", [1, 6, 16])])
    cube, c1 = nh.from_array(np.array(3.0, np.float32), "cube"), nh.from_array(np.array(0.044715, np.float32), "c1")
    c2 = nh.from_array(np.array(0.7978846, np.float32), "c2")
    cases["replace_torch_gelu2"] = (
        [_n("Mul", ["x", "half"], ["h"]), _n("Pow", ["x", "cube"], ["p"]), _n("Mul", ["p", "c1"], ["q"]),
         _n("Add", ["x", "q"], ["a"]), _n("Mul", ["a", "c2"], ["b"]), _n("Tanh", ["b"], ["t"]),
         _n("Add", ["t", "one"], ["u"]), _n("Mul", ["h", "u"], ["y"])], [half, cube, c1, c2, one], x3,
        [("y", [1, 6, 16])])
    _layout_cases(cases)
    return cases


def _ints(name, values):
    return nh.from_array(np.array(values, np.int64), name)


def _dilated(first_reshape):
    """TensorFlow's dilated 3x3 convolution (rate 2) of x [1, 4, 6, 6] as its
    exporter writes it: Pad, space to batch (a Transpose or a Reshape, then
    SpaceToDepth and a Transpose), Conv, batch to space, a channels-last
    Transpose and the crop."""
    first = (_n("Reshape", ["p", "rs"], ["t0"]) if first_reshape
             else _n("Transpose", ["p"], ["t0"], perm=[1, 0, 2, 3]))
    nodes = [_n("Pad", ["x", "pads"], ["p"]), first, _n("SpaceToDepth", ["t0"], ["s2d"], blocksize=2),
             _n("Transpose", ["s2d"], ["t1"], perm=[1, 0, 2, 3]),
             _n("Conv", ["t1", "w", "wb"], ["cv"], kernel_shape=[3, 3]),
             _n("Transpose", ["cv"], ["t2"], perm=[1, 0, 2, 3]), _n("DepthToSpace", ["t2"], ["d2s"], blocksize=2),
             _n("Transpose", ["d2s"], ["t3"], perm=[1, 2, 3, 0]), _n("Slice", ["t3", "st", "en", "ax"], ["y"])]
    inits = [_const("w", [8, 4, 3, 3], 11, -0.5, 0.5), _const("wb", [8], 12, -0.1, 0.1),
             _ints("pads", [0, 0, 2, 2, 0, 0, 2, 2]), _ints("st", [0, 0]), _ints("en", [6, 6]), _ints("ax", [1, 2])]
    if first_reshape:
        inits.append(_ints("rs", [4, 1, 10, 10]))
    return nodes, inits, [("x", [1, 4, 6, 6])], [("y", [1, 6, 6, 8])]


def _layout_cases(cases):
    """Reshapes, Transposes, Splits and Slices, and the TensorFlow patterns."""
    x4 = [("x", [1, 4, 6, 6])]
    cases["fuse_two_reshape"] = (
        [_n("Relu", ["x"], ["r"]), _n("Reshape", ["r", "s0"], ["a"]), _n("Reshape", ["a", "s1"], ["b"]),
         _n("Relu", ["b"], ["y"])], [_ints("s0", [1, 4, 36]), _ints("s1", [1, 144])], x4, [("y", [1, 144])])
    # (Two Transposes side by side are merged by onnxoptimizer before the
    # rules: here the Relu between them is moved out of the way first.)
    cases["fuse_two_transpose"] = (
        [_n("Sigmoid", ["x"], ["r"]), _n("Transpose", ["r"], ["a"], perm=[0, 2, 3, 1]), _n("Relu", ["a"], ["a2"]),
         _n("Transpose", ["a2"], ["b"], perm=[0, 2, 1, 3]), _n("Sigmoid", ["b"], ["y"])], [], x4,
        [("y", [1, 6, 6, 4])])
    cases["fuse_transpose_reshape_transpose"] = (
        [_n("Relu", ["x"], ["r"]), _n("Transpose", ["r"], ["a"], perm=[0, 2, 3, 1]), _n("Reshape", ["a", "s"], ["b"]),
         _n("Transpose", ["b"], ["t"], perm=[0, 3, 1, 2]), _n("Relu", ["t"], ["y"])],
        [_ints("s", [6, 6, 2, 2])], x4, [("y", [6, 2, 6, 2])])
    cases["replace_transpose_by_deconv"] = (
        [_n("Reshape", ["x", "s0"], ["a"]), _n("Transpose", ["a"], ["b"], perm=[0, 1, 4, 2, 5, 3]),
         _n("Reshape", ["b", "s1"], ["y"])], [_ints("s0", [1, 1, 2, 2, 6, 6]), _ints("s1", [1, 1, 12, 12])], x4,
        [("y", [1, 1, 12, 12])])
    cases["replace_split_concat_by_reshape"] = (
        [_n("Relu", ["x"], ["r"]), _n("Split", ["r"], ["s0", "s1"], axis=2), _n("Concat", ["s0", "s1"], ["c"], axis=1),
         _n("Relu", ["c"], ["y"])], [], [("x", [1, 1, 8, 6])], [("y", [1, 2, 4, 6])])
    cases["replace_parallel_slice_by_split"] = (
        [_n("Relu", ["x"], ["r"]), _n("Slice", ["r", "st0", "en0", "ax"], ["a"]),
         _n("Slice", ["r", "st1", "en1", "ax"], ["b"]), _n("Add", ["a", "b"], ["y"])],
        [_ints("st0", [0]), _ints("en0", [2]), _ints("st1", [2]), _ints("en1", [4]), _ints("ax", [1])], x4,
        [("y", [1, 2, 6, 6])])
    cases["replace_tf_prelu"] = (
        [_n("Mul", ["minus", "x"], ["a"]), _n("Relu", ["a"], ["b"]), _n("Mul", ["b", "alpha"], ["c"]),
         _n("Relu", ["x"], ["d"]), _n("Add", ["d", "c"], ["y"])],
        [nh.from_array(np.array(-1.0, np.float32), "minus"), _const("alpha", [1, 4, 1, 1], 3, 0.1, 0.3)], x4,
        [("y", [1, 4, 6, 6])])
    cases["replace_tf_group_norm"] = (
        [_n("Reshape", ["x", "s0"], ["m"]), _n("ReduceMean", ["m"], ["mu"], axes=[1, 2, 4], keepdims=1),
         _n("Sub", ["m", "mu"], ["d"]), _n("Pow", ["d", "two"], ["p"]),
         _n("ReduceMean", ["p"], ["v"], axes=[1, 2, 4], keepdims=1), _n("Add", ["v", "eps"], ["ve"]),
         _n("Sqrt", ["ve"], ["sd"]), _n("Div", ["d", "sd"], ["q"]), _n("Reshape", ["q", "s1"], ["y"])],
        [_ints("s0", [1, 4, 6, 2, 3]), _ints("s1", [1, 4, 6, 6]), nh.from_array(np.array(2.0, np.float32), "two"),
         nh.from_array(np.array(1e-5, np.float32), "eps")], x4, [("y", [1, 4, 6, 6])])
    cases["replace_tf_dilation_conv"] = _dilated(False)
    cases["replace_tf_dilation_conv2"] = _dilated(True)


# A rule whose case is built but made nothing of this model is no test of
# it: the case must make it fire.
CASES = _cases()


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("rule", sorted(CASES))
def test_what_each_fusion_makes_builds_and_runs(tmp_path, log, rule, platform):
    nodes, inits, inputs, outputs = CASES[rule]
    m = _model(nodes, inputs, outputs, inits)
    onnx.checker.check_model(m, full_check=True)
    rng = np.random.default_rng(5)
    feeds = [rng.uniform(-2, 2, shape).astype(np.float32) for _, shape in inputs]
    build_and_run(tmp_path, log, m, feeds, platform, rule)


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("weight", ["constant", "input"])
def test_a_transposed_data_operand_is_not_folded_into_the_gemm(tmp_path, log, platform, weight):
    """onnxoptimizer's "fuse_transpose_into_gemm" made transA 1 of a
    Transpose of the data operand, which the int8 Gemm does not compute."""
    rng = np.random.default_rng(5)
    feeds = [rng.uniform(-2, 2, [8, 3]).astype(np.float32)]
    if weight == "constant":
        inputs, inits, operands = [("x", [8, 3])], [_const("W", [8, 4], 2), _const("bias", [4], 3)], ["t", "W", "bias"]
    else:
        inputs, inits, operands = [("x", [8, 3]), ("v", [8, 4])], [], ["t", "v"]
        feeds.append(rng.uniform(-2, 2, [8, 4]).astype(np.float32))
    m = _model([_n("Transpose", ["x"], ["t"], perm=[1, 0]), _n("Gemm", operands, ["y"])], inputs, [("y", [3, 4])],
               inits)
    build_and_run(tmp_path, log, m, feeds, platform)


# ------------------------------------------- onnxoptimizer's fusions

def _optimiser_cases():
    """pass -> (nodes, initialisers, inputs, outputs, the operator it makes)."""
    x4 = [("x", [1, 4, 6, 6])]
    return {
        "fuse_consecutive_log_softmax": ([_n("Softmax", ["x"], ["s"], axis=-1), _n("Log", ["s"], ["y"])], [],
                                         [("x", [1, 6, 16])], [("y", [1, 6, 16])], "LogSoftmax"),
        "fuse_consecutive_transposes": ([_n("Transpose", ["x"], ["a"], perm=[0, 2, 3, 1]),
                                         _n("Transpose", ["a"], ["y"], perm=[0, 2, 1, 3])], [], x4,
                                        [("y", [1, 6, 6, 4])], "Transpose"),
        "fuse_consecutive_squeezes": ([_n("Squeeze", ["x"], ["a"], axes=[0]), _n("Squeeze", ["a"], ["y"], axes=[0])],
                                      [], [("x", [1, 1, 6, 16])], [("y", [6, 16])], "Squeeze"),
        "fuse_consecutive_concats": ([_n("Concat", ["x", "x"], ["a"], axis=1), _n("Concat", ["a", "x"], ["y"], axis=1)],
                                     [], x4, [("y", [1, 12, 6, 6])], "Concat"),
    }


OPTIMISER_CASES = _optimiser_cases()


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("fusion", sorted(OPTIMISER_CASES))
def test_what_each_base_pass_fusion_makes_builds_and_runs(tmp_path, log, fusion, platform):
    from qelv.api.graph_refiner import _ONNX_OPT_PASSES, _onnx_optimize

    nodes, inits, inputs, outputs, made = OPTIMISER_CASES[fusion]
    m = _model(nodes, inputs, outputs, inits)
    ops = [n.op_type for n in _onnx_optimize(m, _ONNX_OPT_PASSES).graph.node]
    # (The Softmax that LogSoftmax takes the place of is left to a later pass.)
    assert fusion in _ONNX_OPT_PASSES and ops.count(made) == 1 and set(ops) <= {made, "Softmax"}, ops
    rng = np.random.default_rng(5)
    build_and_run(tmp_path, log, m, [rng.uniform(-2, 2, shape).astype(np.float32) for _, shape in inputs], platform)


# ------------------------------------------------------- LSTM unions

def _lstm_case(rule, tmp_path):
    """(model, inputs) whose build fires ``rule``: chains of single-step
    LSTMs, a forward LSTM beside a backward one, and LSTM cells written out
    in Gemms (the fixtures of the rules' own tests)."""
    import test_rules_norm_act_lstm as lstm

    rng = np.random.default_rng(5)
    x = rng.uniform(-1, 1, (lstm.T_, lstm.B_, lstm.I_)).astype(np.float32)
    if rule == "fuse_lstm_union":
        return lstm.lstm_chain(), [x]
    if rule == "fuse_bilstm_union":
        return lstm.lstm_chain(with_reshapes=False), [x]
    if rule == "fuse_forward_backward_bilstm":
        consts = {"lens": np.full(lstm.B_, lstm.T_, np.int64), "rs": np.array([lstm.T_, lstm.B_, lstm.H_], np.int64)}
        for tag, seed in (("f", 0), ("b", 1)):
            for key, v in lstm.lstm_weights(seed).items():
                consts[key + tag] = np.full(lstm.B_, lstm.T_, np.int32) if key == "seq" else v
        ins = lambda tag, x: [x] + [k + tag for k in ("W", "R", "B", "seq", "h0", "c0")]  # noqa: E731
        N = lstm.N
        nodes = [N("ReverseSequence", ["x", "lens"], ["xr"]), N("LSTM", ins("b", "xr"), ["yb"], hidden_size=lstm.H_),
                 N("Reshape", ["yb", "rs"], ["rb"]), N("ReverseSequence", ["rb", "lens"], ["rbr"]),
                 N("LSTM", ins("f", "x"), ["yf"], hidden_size=lstm.H_), N("Reshape", ["yf", "rs"], ["rf"]),
                 N("Concat", ["rf", "rbr"], ["y"], axis=-1)]
        return lstm.build(nodes, consts, x_shape=(lstm.T_, lstm.B_, lstm.I_)), [x]
    import torch

    # (The cells' weights drawn from a seed of their own, not from whatever
    # the tests before left of PyTorch's generator.)
    torch.manual_seed(0)
    m, feeds = lstm.export(lstm.GemmCells(), (3, 2, 4), tmp_path / "cells.onnx")
    return m, [feeds["x"]]


@pytest.mark.parametrize("platform", GENERATIONS)
@pytest.mark.parametrize("rule", [
    "fuse_bilstm_union",
    "fuse_forward_backward_bilstm",
    # The last step's Y_h, read by a Tanh, stays an output of the fused LSTM
    # beside its Y, which reaches a model output: the compiler took Y_h for a
    # model output too ("the model output yh2 is not an output of the ONNX
    # graph").
    "fuse_lstm_union",
    # The cells become LSTMs whose Y_h and Y_c only Reshapes that nothing
    # reads take: without them the quantisation types neither, and the host
    # run refused the float Y_h of the int8 layer ("LSTM: Y_h
    # '/Squeeze_2_lstm_h' holds float elements; int8 expected").
    "replace_lstm_union",
])
def test_what_each_lstm_union_makes_builds_and_runs(tmp_path, log, rule, platform):
    m, inputs = _lstm_case(rule, tmp_path)
    build_and_run(tmp_path, log, m, inputs, platform, rule)


# ------------------------------------------ recurrent layers read at h_n

def _recurrent_net(kind):
    """A PyTorch LSTM or GRU (sequence 5, batch 1, 8 inputs, hidden 16)
    whose output sequence is a model output and whose h_n feeds a Linear
    layer of 4 outputs."""
    import torch

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.rnn = getattr(torch.nn, kind)(8, 16)
            self.fc = torch.nn.Linear(16, 4)

        def forward(self, x):
            y, state = self.rnn(x)
            h = state[0] if kind == "LSTM" else state
            return y, self.fc(h[0])

    return Net()


def _exported_recurrent(kind, tmp_path):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    net = _recurrent_net(kind).eval()
    x = torch.randn(5, 1, 8)
    path = str(tmp_path / "rnn.onnx")
    torch.onnx.export(net, (x,), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y", "logits"])
    return onnx.load(path), x.numpy()


def _onnx_gru_read_at_h_n():
    """An ONNX GRU (sequence 5, batch 1, 8 inputs, hidden 16) whose Y is
    itself a model output and whose Y_h a Reshape and a MatMul make 4
    logits of."""
    rng = np.random.default_rng(4)
    inits = [nh.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n)
             for n, s in (("W", (1, 48, 8)), ("R", (1, 48, 16)), ("B", (1, 96)), ("G", (16, 4)))]
    nodes = [_n("GRU", ["x", "W", "R", "B"], ["y", "yh"], hidden_size=16),
             _n("Reshape", ["yh", "flat_shape"], ["flat"]), _n("MatMul", ["flat", "G"], ["logits"])]
    m = _model(nodes, [("x", [5, 1, 8])], [("y", [5, 1, 1, 16]), ("logits", [1, 4])],
               inits + [nh.from_array(np.array([1, 16], np.int64), "flat_shape")])
    return m, np.random.default_rng(1).uniform(-1, 1, (5, 1, 8)).astype(np.float32)


@pytest.mark.parametrize("layer", ["PyTorch LSTM", "PyTorch GRU", "ONNX GRU"])
@pytest.mark.parametrize("platform, quantised", [(p, True) for p in GENERATIONS] + [("zq1530", False)])
def test_a_recurrent_layer_whose_last_hidden_state_is_read_builds_and_runs(tmp_path, log, layer, platform,
                                                                           quantised):
    """The layer's Y reaches a model output, its Y_h further layers: the
    compiler took Y_h for a model output as well and failed the build ("the
    model output /rnn/LSTM_output_1 is not an output of the ONNX graph").
    Int8 builds follow the QDQ model of their table and ONNX Runtime as int8
    goes, the float build ONNX Runtime."""
    if layer == "ONNX GRU":
        m, x = _onnx_gru_read_at_h_n()
    else:
        m, x = _exported_recurrent(layer.split()[1], tmp_path)
    want = ort_session(m.SerializeToString()).run(None, {"x": x})
    if quantised:
        got = build_and_run(tmp_path, log, m, [x], platform)
        tolerance = 0.05
    else:
        path = str(tmp_path / "m.onnx")
        onnx.save(m, path)
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0, log.text(logging.ERROR)
            assert q.init_runtime(target="compiler") == 0
            got = q.inference([x])
        finally:
            q.release()
        tolerance = 0.01
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert np.abs(np.asarray(g).reshape(w.shape) - w).max() <= tolerance * np.abs(w).max()
