"""Small graphs of two or three operators that users' models hold, where one
operator's result is read by the next or a rewrite joins them, built for
every chip, float and int8, and run on both host runs (the compiled model's
and the quantisation simulator's) beside ONNX Runtime running the model as
given. Each case computed another function before, or stopped after a build
that returned 0; the case says how."""

import os
import sys
import tempfile

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402
import node_cases_road as road  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from int8_support import layer_codes_of  # noqa: E402
from resize_taps import exact_resize  # noqa: E402
from conftest import ort_session  # noqa: E402
from exact_reference import exact_options  # noqa: E402

RNG = np.random.default_rng(119)


def _model(nodes, x, inits=(), out="y"):
    """A model of ``nodes`` reading ``x`` (one input "x", or a dict of names
    and arrays)."""
    xs = x if isinstance(x, dict) else {"x": x}
    g = helper.make_graph(nodes, "pair", [helper.make_tensor_value_info(k, TensorProto.FLOAT, v.shape)
                                          for k, v in xs.items()],
                          [helper.make_tensor_value_info(out, TensorProto.FLOAT, None)], list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


def _resize(x, scales, then=None, **attrs):
    """A Resize of ``x`` by ``scales``, then the activation ``then`` (op
    type and attributes) where given."""
    inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
             numpy_helper.from_array(np.array(scales, np.float32), "scales")]
    nodes = [helper.make_node("Resize", ["x", "roi", "scales"], ["r" if then else "y"], **attrs)]
    if then:
        op, kwargs, bounds = (then + ((),))[:3]
        inits += [numpy_helper.from_array(np.array(b, np.float32), "bound{}".format(i)) for i, b in enumerate(bounds)]
        nodes.append(helper.make_node(op, ["r"] + ["bound{}".format(i) for i in range(len(bounds))], ["y"],
                                      **kwargs))
    return _model(nodes, x, inits)


def _host_runs(model, xs, platform, int8, work, inspect=None):
    """(compiled outputs, simulated outputs) on the inputs ``xs``, or the
    reason the build was refused; with ``inspect``, also what it finds in
    the build (the session's base and ``xs``)."""
    from qelv import QELV

    path = os.path.join(work, "model.onnx")
    onnx.save(model, path)
    with road._Captured() as captured:
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform) == 0
            assert q.load_onnx(path) == 0
            if int8:
                status = q.build(do_quantization=True, dataset=road._calibration(xs, work))
            else:
                status = q.build(do_quantization=False)
            if status != 0:
                return captured.why_of("build", None)
            found = inspect(q.qelv_base, xs) if inspect else None
            runs = road._host_runs(q, xs, captured)
        finally:
            q.release()
    return (runs["compiler"], runs["simulator"]) + ((found,) if inspect else ())


def _off(model, x, platform, int8, bound, float_limit=None):
    """What is wrong of the host runs of ``model`` on ``x``: each run's
    largest difference from ONNX Runtime beyond ``bound`` of the reference's
    range (int8), or beyond float16's rounding (float; ``float_limit`` an
    absolute bound instead); [] where both are right."""
    xs = list(x.values()) if isinstance(x, dict) else [x]
    want = sweep._reference(model, xs)[0]
    spread = float(want.max() - want.min()) or 1.0
    with tempfile.TemporaryDirectory() as work:
        runs = _host_runs(model, xs, platform, int8, work)
    if isinstance(runs, str):
        return ["refused: " + runs]
    bad = []
    for which, got in zip(("compiled", "simulated"), runs):
        if isinstance(got, str):
            bad.append("{}: {}".format(which, got))
            continue
        got = np.asarray(got[0], np.float64).reshape(want.shape)
        err = np.abs(got - want)
        limit = bound * spread if int8 else float_limit or 2e-3 * max(1.0, float(np.abs(want).max()))
        limit = limit(want) if callable(limit) else limit
        if not np.all(np.isfinite(got)) or np.any(err > limit):
            bad.append("{}: {} of {} values off, by up to {:.4g} (range {:.3g})".format(
                which, int((~(err <= limit)).sum()), err.size, float(np.nanmax(err)), spread))
    return bad


def _expect_every_case(table, platform, int8, bound=0.03):
    """Each case (name: (model, x)) of ``table`` right on both host runs
    (``_off``); the failure names every case that is not."""
    bad = ["{}: {}".format(name, b) for name, (model, x) in table.items()
           for b in _off(model, x, platform, int8, bound)]
    assert not bad, "\n".join(bad)


X6 = RNG.standard_normal((1, 4, 6, 6)).astype(np.float32)
X8 = RNG.standard_normal((1, 4, 8, 8)).astype(np.float32)
LEAKY = ("LeakyRelu", {"alpha": 0.2})
RELU = ("Relu", {})

# An activation after a Resize: its range was copied up through the Resize
# onto the Resize's input, which is sound only where the Resize passes its
# input's values on (nearest). Both host runs computed Relu(x) resized,
# 469 of 1,296 values off by up to 0.78 of a range of 2 for the first. A
# linear downscale's own range (its averages) was copied up alike: 13 of 64
# values off by up to 0.74 of 2.8. The nearest forms beside them were right
# and stay so.
RESIZE_THEN_ACTIVATION = {
    "linear_x3_relu": (_resize(X6, [1, 1, 3, 3], RELU, mode="linear"), X6),
    "linear_x3_leaky_relu_asymmetric": (_resize(X6, [1, 1, 3, 3], LEAKY, mode="linear",
                                                coordinate_transformation_mode="asymmetric"), X6),
    "linear_x3_clip_pytorch_half_pixel": (_resize(X6, [1, 1, 3, 3], ("Clip", {}, (-0.2, 0.5)),
                                                  mode="linear", coordinate_transformation_mode="pytorch_half_pixel"),
                                          X6),
    "linear_x2_relu_align_corners": (_resize(X6, [1, 1, 2, 2], RELU, mode="linear",
                                             coordinate_transformation_mode="align_corners"), X6),
    "linear_by_half_half_pixel": (_resize(X8, [1, 1, 0.5, 0.5], mode="linear"), X8),
    "linear_by_half_pytorch_half_pixel": (_resize(X8, [1, 1, 0.5, 0.5], mode="linear",
                                                  coordinate_transformation_mode="pytorch_half_pixel"), X8),
    "nearest_x3_relu": (_resize(X6, [1, 1, 3, 3], RELU, mode="nearest"), X6),
    "nearest_by_half": (_resize(X8, [1, 1, 0.5, 0.5], mode="nearest"), X8),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_resize_keeps_the_range_of_what_it_interpolates(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    _expect_every_case(RESIZE_THEN_ACTIVATION, platform, True)


X1416 = RNG.standard_normal((1, 2, 14, 16)).astype(np.float32)
X3330 = RNG.standard_normal((1, 2, 33, 30)).astype(np.float32)
X10 = RNG.standard_normal((1, 2, 10, 10)).astype(np.float32)

# align_corners: the last output's source coordinate, rounded, lay beyond
# the last input; its window reached past the input and the compiled run
# left that column unwritten (0, or whatever the memory held: 692.0, 835.5,
# non-finite values, changing from call to call), float and int8.
ALIGN_CORNERS = {
    "linear_16_to_8": (_resize(X1416, [1, 1, 0.5, 0.5], mode="linear", coordinate_transformation_mode="align_corners"),
                       X1416),
    "linear_30_to_15": (_resize(X3330, [1, 1, 0.5, 0.5], mode="linear",
                                coordinate_transformation_mode="align_corners"), X3330),
    "linear_10_to_12": (_resize(X10, [1, 1, 1.2, 1.2], mode="linear", coordinate_transformation_mode="align_corners"),
                        X10),
    "nearest_ceil_16_to_8": (_resize(X1416, [1, 1, 0.5, 0.5], mode="nearest", nearest_mode="ceil",
                                     coordinate_transformation_mode="align_corners"), X1416),
    "linear_16_to_8_asymmetric": (_resize(X1416, [1, 1, 0.5, 0.5], mode="linear",
                                          coordinate_transformation_mode="asymmetric"), X1416),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_align_corners_resize_writes_every_output(platform, int8, monkeypatch, tmp_path):
    if not int8 and platform in sweep.INT8_ONLY:
        pytest.skip("no float road")
    monkeypatch.chdir(tmp_path)
    _expect_every_case(ALIGN_CORNERS, platform, int8)


def _scaled_elu(x, factor, alpha=1.0):
    inits = [numpy_helper.from_array(np.array(factor, np.float32), "factor")]
    return _model([helper.make_node("Mul", ["x", "factor"], ["t"]),
                   helper.make_node("Elu", ["t"], ["y"], alpha=alpha)], x, inits)


# A float Elu on the NPU's table: its input reaches the table through the
# float16 scale 3276 where the table was laid out for 3276.8, and the
# mapping was exact at the table's midpoint (-5), 4 index steps off at 0,
# where Elu bends: every small value came out 1.1e-3 to 1.4e-3 low
# (0.0040 as 0.0027). The mapping is now exact at 0.
ELU = {
    "elu_of_small_values": (_scaled_elu(X8, 0.01), X8, 4e-4),
    "elu_alpha_0.5_of_small_values": (_scaled_elu(X8, 0.01, 0.5), X8, 4e-4),
    "elu_of_unit_values": (_scaled_elu(X8, 1.0), X8, None),
}


@pytest.mark.parametrize("platform", [p for p in sweep.PLATFORMS if p not in sweep.INT8_ONLY])
def test_a_float_elu_of_small_values_follows_onnx_runtime(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = ["{}: {}".format(name, b) for name, (model, x, limit) in ELU.items()
           for b in _off(model, x, platform, False, None, limit)]
    assert not bad, "\n".join(bad)


def _shifted(op, x, shift=None):
    """``op`` of x + shift (of x where ``shift`` is None): one operator, or
    the pattern the graph optimiser makes one table activation of ("swish",
    "mish", "gelu")."""
    inits, nodes, t = [], [], "x"
    if shift is not None:
        inits.append(numpy_helper.from_array(np.array(shift, np.float32), "shift"))
        nodes.append(helper.make_node("Add", ["x", "shift"], ["t"]))
        t = "t"
    if op == "swish":
        nodes += [helper.make_node("Sigmoid", [t], ["s"]), helper.make_node("Mul", [t, "s"], ["y"])]
    elif op == "mish":
        nodes += [helper.make_node("Softplus", [t], ["p"]), helper.make_node("Tanh", ["p"], ["h"]),
                  helper.make_node("Mul", [t, "h"], ["y"])]
    elif op == "gelu":
        inits += [numpy_helper.from_array(np.array(v, np.float32), n)
                  for n, v in (("root2", 1.4142135381698608), ("one", 1.0), ("half", 0.5))]
        nodes += [helper.make_node("Div", [t, "root2"], ["d"]), helper.make_node("Erf", ["d"], ["e"]),
                  helper.make_node("Add", ["e", "one"], ["a"]), helper.make_node("Mul", [t, "a"], ["m"]),
                  helper.make_node("Mul", ["m", "half"], ["y"])]
    else:
        nodes.append(helper.make_node(op, [t], ["y"]))
    return _model(nodes, x, inits)


def _near_float16(bound):
    """``bound`` beyond float16's rounding of the activation's input and of
    its result (a float16 step of the reference: the functions' slopes are
    at most about 1, and where they are 1 the result is about the input)."""
    return lambda want: bound + np.spacing(np.abs(want).astype(np.float16)).astype(np.float64)


# Activations of inputs beyond their table's range, where the NPU's table
# keeps its end value (sigmoid, tanh) or goes on by its end slope (the
# others), and the ends lay far from the function's asymptote: sigmoid's
# table ended at +-6.31 (0.0018 for every input below, where ONNX Runtime
# gives 0.0003), tanh's at +-3.02 (0.9952 for 1), softplus' at 4 with the
# slope 0.982 (8.93 for 9.0), swish's at 5.8 (-0.0175 for 0), mish's at -6,
# gelu's at +-3 (2.996 for 3.5; it still does: see the int8 GELU test);
# Elu's slope above 0 ran at 3276 / 3276.8 (5.9986 for 6). The operator, the shift of the inputs (X8) and the bound
# beyond float16's rounding: 2e-4, or an entry and a half of a table whose
# entries (its largest value over 32767) are coarser. A float build computes
# softplus, swish, mish and gelu in float32; int8 builds take every table.
BEYOND_THE_TABLE = {
    "sigmoid_below": ("Sigmoid", -7.0, 2e-4),
    "sigmoid_above": ("Sigmoid", 7.0, 2e-4),
    "tanh_below": ("Tanh", -4.0, 2e-4),
    "tanh_above": ("Tanh", 4.0, 2e-4),
    "softplus_below": ("Softplus", -7.0, 4.5e-4),
    "softplus_above": ("Softplus", 7.0, 4.5e-4),
    "swish_below": ("swish", -8.0, 5.5e-4),
    "swish_above": ("swish", 8.0, 5.5e-4),
    "mish_below": ("mish", -9.0, 3e-4),
    "mish_above": ("mish", 5.5, 3e-4),
    "gelu_below": ("gelu", -4.5, 2e-4),
    "gelu_above": ("gelu", 4.5, 2e-4),
    "elu_above": ("Elu", 4.0, 2e-4),
}


@pytest.mark.parametrize("platform", [p for p in sweep.PLATFORMS if p not in sweep.INT8_ONLY])
def test_a_float_activation_beyond_its_table_follows_onnx_runtime(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = ["{}: {}".format(name, b) for name, (op, shift, bound) in BEYOND_THE_TABLE.items()
           for b in _off(_shifted(op, X8, shift), X8, platform, False, None, _near_float16(bound))]
    assert not bad, "\n".join(bad)


def _steps_and_reference(base, xs):
    """The output's step, the step of the first operator's input and the
    build's table as a QDQ model run exactly on ``xs``."""
    tab, graph = base.quantizer.quant_tab, base.ir.model.graph
    # The output's step: its own, or that of the integer tensor a conversion
    # to float writes it from.
    out = graph.output[0].name
    producer = {t: n for n in graph.node for t in n.output}
    if not tab.get(out, {}).get("scale") and producer[out].op_type == "cxDataConvert":
        out = producer[out].input[0]
    first = next(n for n in graph.node if n.op_type != "cxDataConvert")
    return float(tab[out]["scale"][0]), float(tab[first.input[0]]["scale"][0]), road._qdq_reference(base, xs)


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_activation_beyond_its_table_follows_onnx_runtime(platform, monkeypatch, tmp_path):
    """The int8 activations of the inputs X8 + shift: both host runs give the
    same codes, within a step (or the bound) of the build's table run as a
    QDQ model, and within a step and the bound of ONNX Runtime beyond what
    rounding the input to its step moves the function. A Sigmoid's or Tanh's
    input range was cut to +-6.3 or +-3.2 whatever its output's steps: the
    QDQ model gave the table's floor as well, and only ONNX Runtime's float
    results told it."""
    monkeypatch.chdir(tmp_path)
    bad = [b for name, row in BEYOND_THE_TABLE.items() if not name.startswith("gelu")
           for b in _int8_beyond_the_table(name, row, platform)]
    assert not bad, "\n".join(bad)


@pytest.mark.xfail(strict=True, reason="GELU's table ends at -3 and 3: every input below -3 takes -0.004")
@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710"])
def test_an_int8_gelu_beyond_its_table_follows_onnx_runtime(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = [b for name, row in BEYOND_THE_TABLE.items() if name.startswith("gelu")
           for b in _int8_beyond_the_table(name, row, platform)]
    assert not bad, "\n".join(bad)


def _int8_beyond_the_table(name, row, platform):
    op, shift, bound = row
    bad = []
    x = X8 + np.float32(shift)
    model = _shifted(op, x)
    with tempfile.TemporaryDirectory() as work:
        runs = _host_runs(model, [x], platform, True, work, _steps_and_reference)
    assert not isinstance(runs, str), (name, runs)
    compiled, simulated, (step, in_step, reference) = runs
    assert not any(isinstance(r, str) for r in (compiled, simulated, reference)), (name, runs)
    c, s, r = (np.asarray(a[0], np.float64).ravel() for a in (compiled, simulated, reference))
    want, below, above = (sweep._reference(model, [x + d])[0].astype(np.float64).ravel()
                          for d in (np.float32(0), np.float32(-in_step / 2), np.float32(in_step / 2)))
    moved = np.maximum(np.abs(below - want), np.abs(above - want))
    if not np.array_equal(c, s):
        bad.append("{}: {} of {} values differ between the host runs".format(name, int((c != s).sum()), c.size))
    if np.abs(c - r).max() > max(step, bound) * (1 + 1e-3):
        bad.append("{}: {:.3g} steps from the QDQ reference".format(name, np.abs(c - r).max() / step))
    off = np.abs(c - want) - moved
    if off.max() > (step + bound) * (1 + 1e-3):
        bad.append("{}: {:.3g} steps from ONNX Runtime beyond the input's rounding".format(name, off.max() / step))
    return bad


def _gemm(inputs, inits, **attrs):
    names = list(inputs) + [t.name for t in inits]
    order = [n for n in ("a", "b", "c") if n in names]
    return _model([helper.make_node("Gemm", order, ["y"], **attrs)], inputs, inits)


def _c(*shape):
    return numpy_helper.from_array(RNG.standard_normal(shape).astype(np.float32), "c")


def _a(*shape):
    return numpy_helper.from_array(RNG.standard_normal(shape).astype(np.float32), "a")


A46, B65 = RNG.standard_normal((4, 6)).astype(np.float32), RNG.standard_normal((6, 5)).astype(np.float32)
B36, B16 = RNG.standard_normal((3, 6)).astype(np.float32), RNG.standard_normal((1, 6)).astype(np.float32)

# Gemm of two data operands: the int8 build returned 0 and the compiled run
# stopped ("Conv: quantize parameter error, clip_truncate must >=0", naming
# no layer). A constant A with B transposed: the float build was refused
# (no interpreter kernel for a Gemm of float and float16 operands), the int8
# one ended in the calibration's IndexError (N = 1) or "quantization scale
# must be equal to channels"; with alpha and beta too). A constant B with
# alpha and beta was refused int8 (the int8 Gemm computes A x B + C only).
# Their neighbours (C of another shape, transA, alpha and beta) beside them.
GEMMS = {
    "data_operands_c_per_column": (_gemm({"a": A46, "b": B65}, [_c(5)]), {"a": A46, "b": B65}),
    "data_operands_one_value_c": (_gemm({"a": A46, "b": B65}, [_c(1)]), {"a": A46, "b": B65}),
    "data_operands_trans_a_alpha_beta": (_gemm({"a": A46.T.copy(), "b": B65}, [_c(4, 5)], transA=1, alpha=0.5,
                                               beta=-2.0), {"a": A46.T.copy(), "b": B65}),
    "constant_a_trans_b_c_per_column": (_gemm({"b": B36}, [_a(4, 6), _c(3)], transB=1), {"b": B36}),
    "constant_a_trans_b_one_column": (_gemm({"b": B16}, [_a(4, 6), _c(1)], transB=1), {"b": B16}),
    "constant_a_trans_b_no_c": (_gemm({"b": B36}, [_a(4, 6)], transB=1), {"b": B36}),
    "constant_a_c_per_row": (_gemm({"b": B65}, [_a(4, 6), _c(4, 1)]), {"b": B65}),
    "constant_a_trans_b_alpha_beta": (_gemm({"b": B36}, [_a(4, 6), _c(3)], transB=1, alpha=0.5, beta=-2.0),
                                      {"b": B36}),
    "constant_b_alpha_beta": (_gemm({"a": A46}, [numpy_helper.from_array(B65, "b"), _c(5)], alpha=0.5, beta=-2.0),
                              {"a": A46}),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_gemm_of_data_operands_or_a_constant_a_builds_and_computes_as_onnx_runtime(platform, int8, monkeypatch,
                                                                                     tmp_path):
    if not int8 and platform in sweep.INT8_ONLY:
        pytest.skip("no float road")
    monkeypatch.chdir(tmp_path)
    _expect_every_case(GEMMS, platform, int8)


def _matmul_constant(x, w, first=True):
    """MatMul of the constant ``w`` and "x" (``first``: w x)."""
    return _model([helper.make_node("MatMul", ["w", "x"] if first else ["x", "w"], ["y"])], x,
                  [numpy_helper.from_array(w, "w")])


# Drawn apart from RNG, whose later draws the cases below take as they were.
RNG_BATCHED = np.random.default_rng(139)
X267 = RNG_BATCHED.standard_normal((2, 6, 7)).astype(np.float32)
X2367 = RNG_BATCHED.standard_normal((2, 3, 6, 7)).astype(np.float32)
W56 = RNG_BATCHED.standard_normal((5, 6)).astype(np.float32)

# A constant first operand quantised by its rows (or as one tensor) and a
# batched activation: the build checked the constant's scales against the
# product's axis 1, its batch, and refused ("quantization scale must be
# equal to channels when use per-channel, tensor_name=w, scale_elems=1,
# channels=2"); the float build took it.
MATMUL_CONSTANT_FIRST = {
    "w_5x6_by_2x6x7": (_matmul_constant(X267, W56), X267),
    "w_5x6_by_2x3x6x7": (_matmul_constant(X2367, W56), X2367),
    "w_5x6_by_1x6x7": (_matmul_constant(X267[:1], W56), X267[:1]),
    "2x7x6_by_w_6x5": (_matmul_constant(X267.transpose(0, 2, 1).copy(), W56.T.copy(), first=False),
                       X267.transpose(0, 2, 1).copy()),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
@pytest.mark.parametrize("family", ["3d_tensor_made_inside", "matmul_of_a_constant_and_a_batch"])
def test_tensors_across_ranks_and_batches_build_and_compute_as_onnx_runtime(family, platform, int8, monkeypatch,
                                                                           tmp_path):
    """A 3-D tensor made of a 4-D one inside the graph is read as 3-D; a
    constant MatMul of a batched activation builds."""
    if not int8 and platform in sweep.INT8_ONLY:
        pytest.skip("no float road")
    monkeypatch.chdir(tmp_path)
    _expect_every_case({"3d_tensor_made_inside": THREE_D_INSIDE,
                        "matmul_of_a_constant_and_a_batch": MATMUL_CONSTANT_FIRST}[family], platform, int8)


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_hybrid_int16_matmul_of_a_constant_first_and_a_batch_builds_and_follows_onnx_runtime(platform, tmp_path,
                                                                                               monkeypatch):
    """The same product named int16 by the hybrid steps was refused alike."""
    from int8_support import hybrid_build

    monkeypatch.chdir(tmp_path)
    model, x = MATMUL_CONSTANT_FIRST["w_5x6_by_2x6x7"]
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(2)
    samples = [x] + [rng.standard_normal(x.shape).astype(np.float32) for _ in range(3)]
    # The product's operand and result in their rank-4 forms.
    q = hybrid_build(tmp_path, path, samples, ["x_shape4_MatMul_y", "y_shape4"], platform)
    try:
        assert q.init_runtime(target="compiler") == 0
        got = np.asarray(q.inference([x])[0], np.float64)
    finally:
        q.release()
    want = sweep._reference(model, [x])[0]
    assert float(np.abs(got.reshape(want.shape) - want).max()) <= 0.01 * float(np.abs(want).max())


def _pad_conv(x, pads, kernel=1, **attrs):
    inits = [numpy_helper.from_array(np.array(pads, np.int64), "pads"),
             numpy_helper.from_array(RNG.standard_normal((5, x.shape[1], kernel, kernel)).astype(np.float32), "w")]
    return _model([helper.make_node("Pad", ["x", "pads"], ["t"]), helper.make_node("Conv", ["t", "w"], ["y"], **attrs)],
                  x, inits)


X437, X365 = RNG.standard_normal((1, 4, 3, 7)).astype(np.float32), RNG.standard_normal((1, 3, 6, 5)).astype(np.float32)

# A Pad of rows at the top (or a Conv's own padding) that reaches the
# kernel's extent was folded into the Conv, whose tiling on zq1530 ended the
# build: "Failed to config this layer, Fatal Error ... pad_t 3 ... Please
# help report this bug!", naming no layer. The other chips built them.
PAD_CONV = {
    "pad_2_top_1_bottom_then_1x1": (_pad_conv(X437, [0, 0, 2, 0, 0, 0, 1, 0]), X437),
    "pad_3_top_then_1x1": (_pad_conv(X365, [0, 0, 3, 0, 0, 0, 0, 0]), X365),
    "pad_3_top_then_3x3": (_pad_conv(X365, [0, 0, 3, 0, 0, 0, 0, 0], 3), X365),
    "conv_1x1_padding_2": (_model([helper.make_node("Conv", ["x", "w"], ["y"], pads=[2, 0, 1, 1])], X437,
                                  [numpy_helper.from_array(RNG.standard_normal((5, 4, 1, 1)).astype(np.float32),
                                                           "w")]), X437),
    "pad_1_then_3x3": (_pad_conv(X365, [0, 0, 1, 1, 0, 0, 1, 1], 3), X365),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_pad_that_reaches_the_kernel_then_a_conv_builds_and_computes_as_onnx_runtime(platform, int8, monkeypatch,
                                                                                      tmp_path):
    if not int8 and platform in sweep.INT8_ONLY:
        pytest.skip("no float road")
    monkeypatch.chdir(tmp_path)
    _expect_every_case(PAD_CONV, platform, int8)



def _then_prelu(first, x, slope, inits=()):
    """``first`` (a node writing "t"), then PRelu of ``slope``."""
    inits = list(inits) + [numpy_helper.from_array(np.asarray(slope, np.float32), "slope")]
    return _model([first, helper.make_node("PRelu", ["t", "slope"], ["y"])], x, inits)


def _conv_prelu(x, slope):
    c = x.shape[1]
    w = numpy_helper.from_array((RNG.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w")
    return _then_prelu(helper.make_node("Conv", ["x", "w"], ["t"]), x, slope, [w])


def _slopes(*shape):
    return RNG.uniform(0.05, 0.5, shape).astype(np.float32)


X4412 = RNG.standard_normal((1, 4, 4, 12)).astype(np.float32)

# A PRelu after a convolution became one operator with it, whose stage takes
# one slope a channel: a slope along the rows or columns (a PRelu of a
# sequence behind a mean over the channels, turned into a 1x1 convolution
# with the PRelu moved behind it) had the convolution write the PRelu's grid,
# cut below its lowest value before the slope: 0.17 to 0.26 off of a range
# of 1.1, every chip, int8; a bidirectional GRU reading it 0.21 to 0.25 off.
# A slope a channel or of one value is the stage's form and stays fused.
CONV_PRELU = {
    "slope_a_channel": (_conv_prelu(X4412, _slopes(4, 1, 1)), X4412),
    "slope_of_one_value": (_conv_prelu(X4412, _slopes(1)), X4412),
    "slope_a_row": (_conv_prelu(X4412, _slopes(1, 1, 4, 1)), X4412),
    "slope_a_column": (_conv_prelu(X4412, _slopes(12)), X4412),
    "slope_a_position": (_conv_prelu(X4412, _slopes(4, 4, 12)), X4412),
    "mean_of_the_channels_then_slope_a_row": (
        _then_prelu(helper.make_node("ReduceMean", ["x"], ["t"], axes=[1], keepdims=0), X4412, _slopes(4, 1)),
        X4412),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_prelu_whose_slope_varies_over_the_positions_after_a_convolution_computes_as_onnx_runtime(
        platform, int8, monkeypatch, tmp_path):
    if not int8 and platform in sweep.INT8_ONLY:
        pytest.skip("no float road")
    monkeypatch.chdir(tmp_path)
    _expect_every_case(CONV_PRELU, platform, int8)



def _three_d_then(make, then, x, inits=()):
    """``make`` (a node writing the 3-D "t" of the 4-D "x"), then the nodes
    ``then`` that read it (writing "y")."""
    return _model([make] + then, x, list(inits))


def _c3(name, *shape):
    return numpy_helper.from_array(np.asarray(shape if name in ("repeats", "shape") else
                                              RNG_3D.standard_normal(shape), np.int64 if name in ("repeats", "shape")
                                              else np.float32), name)


# Drawn apart from RNG, whose later draws the cases below take as they were.
RNG_3D = np.random.default_rng(1344)
X2345 = RNG_3D.standard_normal((2, 3, 4, 5)).astype(np.float32)
X1344 = (RNG_3D.standard_normal((1, 3, 4, 4)) * 2 - 1).astype(np.float32)
GATHER = helper.make_node("Gather", ["x", "index"], ["t"], axis=0)
INDEX = numpy_helper.from_array(np.array(1, np.int64), "index")
MEAN = helper.make_node("ReduceMean", ["x"], ["t"], axes=[0], keepdims=0)
TO_3D = helper.make_node("Reshape", ["x", "to3"], ["t"])
TO3 = numpy_helper.from_array(np.array([6, 4, 5], np.int64), "to3")

# A 3-D tensor made of a 4-D one inside the graph was held as
# [d0, d1, d2, 1] by every reader: a Tile's three repeats, and a broadcast
# against a 4-D tensor (Add, Mul, MatMul, Expand), built and stopped the
# compiled run ("Tile: 3 repeats for an input of dims [3, 4, 5, 1]", "Add:
# unsupport input dims: [2, 3, 4, 5] vs [3, 4, 5, 1]"); a Sub of it from
# the 4-D tensor gave 3.4 off in silence, and a PRelu's slope broadcast
# against the wrong axes. Its own readers that read the
# trailing 1 alike (an activation, a Softmax, a Reshape) keep the form.
THREE_D_INSIDE = {
    "gather_then_tile": (_three_d_then(GATHER, [helper.make_node("Tile", ["t", "repeats"], ["y"])], X2345,
                                       [INDEX, _c3("repeats", 1, 2, 1)]), X2345),
    "gather_then_add_of_4d": (_three_d_then(GATHER, [helper.make_node("Add", ["x", "t"], ["y"])], X2345, [INDEX]),
                              X2345),
    "gather_then_sub_from_4d": (_three_d_then(GATHER, [helper.make_node("Sub", ["x", "t"], ["y"])], X2345,
                                              [INDEX]), X2345),
    "mean_then_mul_of_4d": (_three_d_then(MEAN, [helper.make_node("Mul", ["t", "x"], ["y"])], X2345), X2345),
    "mean_then_expand": (_three_d_then(MEAN, [helper.make_node("Expand", ["t", "shape"], ["y"])], X2345,
                                       [_c3("shape", 2, 1, 1, 1)]), X2345),
    "gather_then_matmul_of_4d": (_three_d_then(GATHER, [helper.make_node("Transpose", ["x"], ["xt"], perm=[0, 1, 3, 2]),
                                                        helper.make_node("MatMul", ["t", "xt"], ["y"])], X2345,
                                               [INDEX]), X2345),
    "reshape_then_relu_then_softmax": (_three_d_then(TO_3D, [helper.make_node("Relu", ["t"], ["r"]),
                                                             helper.make_node("Softmax", ["r"], ["y"], axis=-1)],
                                                     X2345, [TO3]), X2345),
    # A PRelu of a slope a channel, [C, 1], on a square [1, C, C] that a
    # second layer reads too (a lone reader has the PRelu moved before the
    # mean's Reshape): the slope met [C, 1, 1]'s last two axes and varied
    # along the last, up to 1.2 off of a range of 5.8 on every chip and road.
    "mean_then_prelu_of_a_slope_a_channel_read_twice": (
        _three_d_then(helper.make_node("ReduceMean", ["x"], ["t"], axes=[1], keepdims=0),
                      [helper.make_node("PRelu", ["t", "slope"], ["p"]), helper.make_node("Add", ["p", "t"], ["y"])],
                      X1344, [numpy_helper.from_array(np.array([[0.05], [0.9], [0.3], [0.6]], np.float32), "slope")]), X1344),
    "reshape_then_add_of_a_row": (_three_d_then(TO_3D, [helper.make_node("Add", ["t", "row"], ["y"])], X2345,
                                                [TO3, _c3("row", 5)]), X2345),
}


def _conv_then(op, x, constant):
    c = x.shape[1]
    w = numpy_helper.from_array((RNG.standard_normal((c, c, 1, 1)) * 0.5).astype(np.float32), "w")
    k = numpy_helper.from_array(np.asarray(constant, np.float32), "k")
    return _model([helper.make_node("Conv", ["x", "w"], ["t"]), helper.make_node(op, ["t", "k"], ["y"])], x, [w, k])


# An Add or Mul of a constant after a convolution: a constant a channel folds
# into the convolution; one over the positions stays an operator of its own.
CONV_CONSTANT = dict(CONV_PRELU, **{
    "add_a_channel": (_conv_then("Add", X4412, RNG.uniform(-0.5, 0.5, (4, 1, 1))), X4412),
    "add_a_row": (_conv_then("Add", X4412, RNG.uniform(-0.5, 0.5, (1, 1, 4, 1))), X4412),
    "add_a_column": (_conv_then("Add", X4412, RNG.uniform(-0.5, 0.5, (12,))), X4412),
    "add_a_position": (_conv_then("Add", X4412, RNG.uniform(-0.5, 0.5, (4, 4, 12))), X4412),
    "mul_a_row": (_conv_then("Mul", X4412, RNG.uniform(-1.5, 1.5, (1, 1, 4, 1))), X4412),
})


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_constant_the_convolution_does_not_take_is_simulated_on_the_convolutions_own_grid(platform, monkeypatch,
                                                                                         tmp_path):
    """The quantiser carried the tensor between a convolution and its PRelu
    (or its Add of a constant) in int32, as a fused pair computes it, also
    for one that stays apart (a slope or constant over the positions): the
    simulator applied it to the convolution's exact values where the
    compiled run reads its int8 codes, a code apart (16 of 70 values behind
    the mean over the channels of case 7:5614). The two host runs now give
    the same codes; the neighbours taken into the convolution (a slope or
    constant a channel, one value) stay so."""
    import types

    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in CONV_CONSTANT.items():
        case = types.SimpleNamespace(name=name, model=model, data_sets=[([x], sweep._reference(model, [x]))])
        row = road.run_case_int8(case, str(tmp_path), platform, float_first=False, between=0.5)
        if row["result"] != "match":
            bad.append("{}: {} {}".format(name, row["result"], row.get("why", "")))
    assert not bad, "\n".join(bad)

def _mean_prelu_recurrent(op, direction, x, hidden=5):
    """ReduceMean over the channels (a sequence [T, B, C] of x [T, ., B, C]),
    PRelu of a slope a batch row, then ``op`` (LSTM or GRU) with Y and Y_h."""
    steps, _, batch, width = x.shape
    n, gates = (2 if direction == "bidirectional" else 1), (4 if op == "LSTM" else 3)
    inits = [numpy_helper.from_array(_slopes(batch, 1), "slope"),
             numpy_helper.from_array((RNG.standard_normal((n, gates * hidden, width)) * 0.5).astype(np.float32), "w"),
             numpy_helper.from_array((RNG.standard_normal((n, gates * hidden, hidden)) * 0.5).astype(np.float32), "r")]
    nodes = [helper.make_node("ReduceMean", ["x"], ["m"], axes=[1], keepdims=0),
             helper.make_node("PRelu", ["m", "slope"], ["p"]),
             helper.make_node(op, ["p", "w", "r"], ["y", "y_h"], hidden_size=hidden, direction=direction)]
    g = helper.make_graph(nodes, "recurrent", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                          [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in ("y", "y_h")], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


X2436 = RNG.standard_normal((2, 4, 3, 6)).astype(np.float32)
RECURRENT_AFTER_PRELU = {"{}_{}".format(op.lower(), d): _mean_prelu_recurrent(op, d, X2436)
                         for op in ("GRU", "LSTM") for d in ("bidirectional", "reverse")}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_recurrent_layer_after_a_prelu_of_a_mean_gives_both_directions_as_onnx_runtime(platform, monkeypatch,
                                                                                         tmp_path):
    """Cases 7:9569 and 7:5614 of the graph differential: the PRelu of a
    slope a row after a mean over the channels was 0.21 to 0.25 off on the
    compiled run of the bidirectional GRU reading it. Y and Y_h of each
    direction, both host runs beside ONNX Runtime's float run and its own
    quantisation (quantize_static, QDQ, optimisations off), within 0.04 of
    the output's range (an int8 LSTM's hidden grid of 2^-7 among it)."""
    import graph_differential as differential
    from conftest import ort_tools_in_mask

    monkeypatch.chdir(tmp_path)
    bad = []
    for name, model in RECURRENT_AFTER_PRELU.items():
        want = sweep._reference(model, [X2436])
        with ort_tools_in_mask():
            qdq = differential.ort_qdq_outputs(model, [X2436], differential._perturbed([X2436]))
        assert not isinstance(qdq, str), qdq
        runs = _host_runs(model, [X2436], platform, True, str(tmp_path))
        if isinstance(runs, str):
            bad.append("{}: refused: {}".format(name, runs))
            continue
        for which, got in zip(("compiled", "simulated"), runs):
            for k, (out, ref, ref_qdq) in enumerate(zip(("Y", "Y_h"), want, qdq)):
                g = np.asarray(got[k], np.float64).reshape(ref.shape)
                limit = 0.04 * float(ref.max() - ref.min())
                for what, r in (("ONNX Runtime", ref), ("quantize_static", np.asarray(ref_qdq).reshape(ref.shape))):
                    if np.abs(g - r).max() > limit:
                        bad.append("{} {} {}: {:.4g} from {} (range {:.3g})".format(
                            name, which, out, float(np.abs(g - r).max()), what, float(ref.max() - ref.min())))
    assert not bad, "\n".join(bad)


# Attention scores through a Softmax that zv0710 and zv0720 keep in int16
# between int8 layers. The simulator took ONNX Runtime's Softmax rescaled to
# the grid where the compiled model computes e x (1 / (s x scale)) + zero
# point in single precision, and rounded the int16 -> int8 conversion after
# it where the compiled model requantises through the NPU's fixed-point
# factor: 16 of 65,536 int16 codes and 2 int8 codes differed, and on
# DistilBERT SST-2 such steps, amplified over six layers, gave one sentence
# [0.32, -0.24] on the simulator and [0.66, -0.58] on the compiled run (its
# QDQ reference's). The two host runs now hold the same codes.
@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
def test_an_int16_softmax_between_int8_layers_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(5)
    s = (rng.standard_normal((1, 16, 64, 64)) * 3).astype(np.float32)
    v = rng.standard_normal((1, 16, 64, 64)).astype(np.float32)
    half = numpy_helper.from_array(np.array(0.5, np.float32), "half")
    g = helper.make_graph([helper.make_node("Mul", ["s", "half"], ["t"]),
                           helper.make_node("Softmax", ["t"], ["p"], axis=3),
                           helper.make_node("MatMul", ["p", "v"], ["y"])], "attention",
                          [helper.make_tensor_value_info(n, TensorProto.FLOAT, a.shape) for n, a in (("s", s), ("v", v))],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [half])
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, "attention.onnx")
    np.save("s.npy", s.transpose(0, 2, 3, 1))
    np.save("v.npy", v.transpose(0, 2, 3, 1))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx("attention.onnx") == 0
        assert q.build(do_quantization=True, dataset=road._calibration([s, v], str(tmp_path))) == 0
        table = q.qelv_base.quantizer.quant_tab
        assert table["p"]["dtype"] == "int16"
        assert q.accuracy_analysis(inputs=["s.npy", "v.npy"], output_dir="analysis", target="compiler") == 0
    finally:
        q.release()
    pairs = layer_codes_of("analysis", table)
    assert {"p", "p__int8"} <= set(pairs)
    bad = ["{}: {} of {} codes differ".format(k, int((c != s_).sum()), c.size) for k, (c, s_) in pairs.items()
           if not np.array_equal(c, s_)]
    assert not bad, "\n".join(bad)


def _activation(op, x, **attrs):
    return _model([helper.make_node(op, ["x"], ["y"], **attrs)], x)


XA = np.linspace(-6, 6, 4 * 32 * 32, dtype=np.float32).reshape(1, 4, 32, 32)
XA = XA + RNG.standard_normal(XA.shape).astype(np.float32) * 0.01

# int8 activations that the compiled model computes through the NPU's
# look-up table: the simulator computed them exactly and rounded, and their
# codes differed where the table's result lies on the other side of a half
# (HardSigmoid, the gate of MobileNetV3's squeeze-and-excitation blocks,
# began the two host runs' drift on MobileNetV3-Small: 0.98 agreement).
# Evenly spread inputs of both signs with the kinks of the hard functions
# among them: -3 and 3 (hard swish, HardSigmoid of 1/6 and 0.5), -2.5 and 2.5
# (HardSigmoid's defaults), -1.6 and 2.4 (0.25, 0.4), -1.4 and 0.6 (0.5, 0.7).
XK = np.linspace(-6, 6, 4 * 32 * 32, dtype=np.float32).reshape(1, 4, 32, 32)
XK.reshape(-1)[:8] = [-3, 3, -2.5, 2.5, -1.6, 2.4, -1.4, 0.6]


def _torch_hard_swish(x):
    """x * Clip(x + 3, 0, 6) / 6, which a model of opset 12 holds for a hard
    swish (PyTorch's export) and the graph makes one cxHardSwish."""
    consts = [numpy_helper.from_array(np.array(v, np.float32), n)
              for n, v in (("three", 3), ("zero", 0), ("six", 6), ("sixth", 1 / 6))]
    return _model([helper.make_node("Add", ["x", "three"], ["shifted"]),
                   helper.make_node("Clip", ["shifted", "zero", "six"], ["clipped"]),
                   helper.make_node("Mul", ["x", "clipped"], ["product"]),
                   helper.make_node("Mul", ["product", "sixth"], ["y"])], x, consts)


ACTIVATIONS = {
    "hard_sigmoid": (_activation("HardSigmoid", XA, alpha=1 / 6, beta=0.5), XA),
    "hard_sigmoid_default": (_activation("HardSigmoid", XA), XA),
    "hard_sigmoid_asymmetric": (_activation("HardSigmoid", XK, alpha=0.25, beta=0.4), XK),
    "hard_sigmoid_steep": (_activation("HardSigmoid", XK, alpha=0.5, beta=0.7), XK),
    # The simulator computed it exactly where the compiled model reads the
    # table (25 of 4,096 codes a step apart).
    "hard_swish_of_pytorchs_export": (_torch_hard_swish(XK), XK),
    "sigmoid": (_activation("Sigmoid", XA), XA),
    "tanh": (_activation("Tanh", XA), XA),
    "elu_alpha_0.5": (_activation("Elu", XA, alpha=0.5), XA),
    "softplus": (_activation("Softplus", XA), XA),
}


@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710"])
def test_an_int8_activation_of_the_look_up_table_has_the_same_codes_on_both_host_runs(platform, monkeypatch,
                                                                                      tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in ACTIVATIONS.items():
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, [x], platform, True, work)
        assert not isinstance(runs, str), (name, runs)
        compiled, simulated = (np.asarray(r[0]).ravel() for r in runs)
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} values differ".format(name, int((compiled != simulated).sum()), compiled.size))
    assert not bad, "\n".join(bad)


# An int8 Elu after a convolution whose result passes to it at int32: the
# compiler fuses no integer Elu, so the convolution stores its result on its
# entry's grid and the Elu reads the NPU's table there. The simulator took
# the int32 passing for the Elu's input and computed it exactly: 544 of 2,048
# codes were a code apart (zq1530, zv0710).
@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_elu_after_a_convolution_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    c = 8
    x = np.random.default_rng(4).standard_normal((1, c, 16, 16)).astype(np.float32)
    w = (np.eye(c)[:, :, None, None] * np.full((1, 1, 3, 3), 0.1) - 0.02).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.linspace(-0.3, 0.3, c, dtype=np.float32), "b")]
    model = _model([helper.make_node("Conv", ["x", "w", "b"], ["a"], pads=[1, 1, 1, 1]),
                    helper.make_node("Elu", ["a"], ["y"])], x, inits)
    runs = _host_runs(model, [x], platform, True, str(tmp_path))
    assert not isinstance(runs, str), runs
    compiled, simulated = (np.asarray(r[0]).ravel() for r in runs)
    assert np.array_equal(compiled, simulated), "{} of {} values differ".format(
        int((compiled != simulated).sum()), compiled.size)
    reference = ort_session(model.SerializeToString()).run(None, {"x": x})[0].ravel()
    step = float(np.abs(np.diff(np.unique(compiled))).min())
    assert float(np.abs(compiled - reference).max()) <= 2 * step


# The hard activations through the NPU's table beside ONNX Runtime's QDQ
# model of the build's table: (function of float64 inputs, table's input
# scale (indexes per unit), its largest slope, its 16-bit gain).
HARD = {
    "hard_sigmoid_default": (lambda x: np.clip(np.float32(0.2) * x + np.float32(0.5), 0, 1), 32768 * 0.2, 0.2, 32767),
    "hard_sigmoid": (lambda x: np.clip(np.float32(1 / 6) * x + 0.5, 0, 1), 32768 / 6, 1 / 6, 32767),
    "hard_sigmoid_asymmetric": (lambda x: np.clip(np.float32(0.25) * x + np.float32(0.4), 0, 1), 32768 * 0.25, 0.25,
                                32767),
    "hard_sigmoid_steep": (lambda x: np.clip(np.float32(0.5) * x + np.float32(0.7), 0, 1), 32768 * 0.5, 0.5, 32767),
    "hard_swish_of_pytorchs_export": (lambda x: x * np.clip(x + 3, 0, 6) / 6, 4096, 1.5, 32767 / 4),
}


def _codes_around(base, xs):
    """(input scale, zero point, output scale, zero point, the QDQ model of
    the build's table run exactly)."""
    tab = base.quantizer.quant_tab
    nodes = [n for n in base.ir.model.graph.node if n.op_type != "cxDataConvert"]
    i, o = tab[nodes[0].input[0]], tab[nodes[-1].output[0]]
    return (float(i["scale"][0]), int(i["zero_point"][0]), float(o["scale"][0]), int(o["zero_point"][0]),
            road._qdq_reference(base, xs))


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_hard_activation_gives_onnx_runtimes_codes_but_within_the_tables_resolution_of_a_half(
        platform, monkeypatch, tmp_path):
    """Both host runs give the code of ONNX Runtime's QDQ model of the
    build's table, on inputs of both signs and at the kinks, except where
    the exact value lies within the table's resolution of a half: an index
    of the table (a unit of the input times its input scale), two of its
    16-bit entries and the output factor's 16 bits. There the NPU cannot
    tell the sides apart: a HardSigmoid whose input range the balancer cut
    to its kinks (-3 .. 3 for 1/6 and 0.5) and whose output is 0 .. 1 puts
    every code within 1e-5 of a step of a half, and its table takes one
    side or the other."""
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (f, index_scale, slope, gain) in HARD.items():
        model, x = ACTIVATIONS[name]
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, [x], platform, True, work, _codes_around)
        assert not isinstance(runs, str), (name, runs)
        compiled, simulated, (si, zi, so, zo, reference) = runs
        assert not isinstance(reference, str), (name, reference)
        steps = x.astype(np.float64).ravel() / si
        q = np.clip(np.rint(steps) + zi, -128, 127)
        exact = f((q - zi) * np.float64(np.float32(si))) / np.float64(np.float32(so)) + zo
        near = np.abs(exact - np.floor(exact) - 0.5) <= slope / (index_scale * so) + 2 / (gain * so) + 0.01
        # An input on a half of its own grid takes either code by the
        # conversion's rounding in single precision (ONNX Runtime's or ours).
        near |= np.abs(steps - np.floor(steps) - 0.5) < 1e-4
        want = np.rint(np.asarray(reference[0], np.float64).ravel() / so) + zo
        for which, run in (("compiled", compiled), ("simulated", simulated)):
            got = np.rint(np.asarray(run[0], np.float64).ravel() / so) + zo
            off = np.abs(got - want)
            if off.max() > 1 or np.any(off[~near] != 0):
                bad.append("{} {}: {} codes off by more than one, {} of {} off where no half is near".format(
                    name, which, int((off > 1).sum()), int((off[~near] != 0).sum()), int((~near).sum())))
    assert not bad, "\n".join(bad)


_RG = np.random.default_rng(7132)
# int8 Resizes of values of both signs. Where both axes' ratios have large
# denominators (their product above 64) the kernel once ran two passes, the
# width first; others one. The Resize keeps its input's step, so its exact
# value in codes is a rational of denominator the taps' (208 for
# thirteenths and sixteenths): many lie a few thousandths of a step from a
# half code. (input, scales, attributes)
EXACT_RESIZES = {
    # (11 - 1) / (33 - 1) = 5/16, (9 - 1) / (27 - 1) = 4/13: 208 phases
    "align_corners_x3_16_by_13": (_RG.standard_normal((1, 4, 11, 9)), [1, 1, 3, 3],
                                  dict(coordinate_transformation_mode="align_corners")),
    # 11/35 and 9/29: values within 1/2,030 of a step of a half code
    "align_corners_x3_35_by_29": (_RG.uniform(-1.2, 2, (1, 4, 12, 10)), [1, 1, 3, 3],
                                  dict(coordinate_transformation_mode="align_corners")),
    # 4/9 on both axes: 81 phases
    "half_pixel_x2_25_9_by_9": (_RG.standard_normal((1, 3, 4, 4)) * 1.5 - 0.3, [1, 1, 2.25, 2.25], {}),
    # 8/13 and 4/9: 117 phases
    "asymmetric_13_by_9": (_RG.uniform(-2, 1, (1, 2, 8, 4)), [1, 1, 1.625, 2.25],
                           dict(coordinate_transformation_mode="asymmetric")),
    "pytorch_half_pixel_13_by_9": (_RG.uniform(-1, 3, (1, 2, 8, 4)), [1, 1, 1.625, 2.25],
                                   dict(coordinate_transformation_mode="pytorch_half_pixel")),
    # a downscale of 16/9 (its numerator beyond the largest stride: every
    # output its own phase) on both axes: 81 phases
    "half_pixel_16_to_9": (_RG.standard_normal((1, 2, 16, 16)) * 0.7 + 0.2, [1, 1, 0.5625, 0.5625], {}),
    # 2/5 on both axes: 25 phases, one pass
    "half_pixel_x2_5_one_pass": (_RG.standard_normal((1, 3, 6, 6)), [1, 1, 2.5, 2.5], {}),
    # one pass: up (3 -> 6, 4 -> 8: 2/5 and 3/7), odd sizes down (12 -> 9,
    # 16 -> 11; 8 -> 5), odd sizes up by a whole factor (7 -> 21, 5 -> 15)
    "align_corners_x2_one_pass": (_RG.uniform(-1.5, 1.5, (1, 3, 3, 4)), [1, 1, 2, 2],
                                  dict(coordinate_transformation_mode="align_corners")),
    "half_pixel_odd_down_one_pass": (_RG.standard_normal((1, 3, 12, 16)) - 0.4, [1, 1, 0.75, 0.6875], {}),
    "pytorch_half_pixel_8_to_5": (_RG.standard_normal((1, 2, 8, 8)) + 0.3, [1, 1, 0.625, 0.625],
                                  dict(coordinate_transformation_mode="pytorch_half_pixel")),
    "asymmetric_x3_one_pass": (_RG.uniform(-1, 2, (1, 2, 7, 5)), [1, 1, 3, 3],
                               dict(coordinate_transformation_mode="asymmetric")),
    # a nearest Resize of two passes (4/9 on both axes), its picks exact
    "nearest_half_pixel_9_by_9": (_RG.standard_normal((1, 3, 4, 4)), [1, 1, 2.25, 2.25],
                                  dict(mode="nearest")),
    # by 2 and by 4, which optimisation level 3 once made a transposed
    # convolution of int8 weights, its taps (1/16, 3/16 and 9/16 by 2) no
    # whole codes of their step: a step off the exact interpolation at 32
    # of the 992 codes of the first row that lie off a half, 112 of 1,088
    # of the second, 21 of 758 of the last
    "half_pixel_x2": (_RG.standard_normal((1, 4, 8, 8)), [1, 1, 2, 2], {}),
    "pytorch_half_pixel_x4": (_RG.uniform(-1, 2, (1, 2, 6, 6)), [1, 1, 4, 4],
                              dict(coordinate_transformation_mode="pytorch_half_pixel")),
    "asymmetric_x2": (_RG.standard_normal((1, 3, 7, 5)) + 0.4, [1, 1, 2, 2],
                      dict(coordinate_transformation_mode="asymmetric")),
    "asymmetric_x4": (_RG.uniform(-2, 1, (1, 2, 5, 6)), [1, 1, 4, 4],
                      dict(coordinate_transformation_mode="asymmetric")),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_resize_rounds_the_exact_interpolation_once(platform, monkeypatch, tmp_path):
    """Both host runs hold the same codes, each NumPy's exact interpolation
    (float64) of the dequantised input over the output's step, rounded half
    to even from its zero point, wherever that value is not within 1e-9 of
    a half code, and ONNX Runtime's QDQ model's code where it is not within
    1e-4 (ONNX Runtime's float noise). Integer taps of 14 bits and a 16-bit
    requantisation factor put codes within 0.005 of a step of a half on the
    wrong side (7 of 3,338 in the first row); an int8 tensor between two
    passes put codes up to a step from it."""
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (x, scales, attrs) in EXACT_RESIZES.items():
        x = x.astype(np.float32)
        attrs = dict({"mode": "linear"}, **attrs)
        model = _resize(x, scales, **attrs)
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, [x], platform, True, work, _codes_around)
        assert not isinstance(runs, str), (name, runs)
        compiled, simulated, (si, zi, so, zo, reference) = runs
        assert not isinstance(reference, str), (name, reference)
        steps = x.astype(np.float64) / np.float64(np.float32(si))
        codes = np.clip(np.rint(steps) + zi, -128, 127)
        hw = [int(round(d * s)) for d, s in zip(x.shape[2:], scales[2:])]
        resized = exact_resize((codes - zi) * np.float64(np.float32(si)), hw,
                                attrs.get("coordinate_transformation_mode", "half_pixel"), attrs["mode"])
        exact = resized / np.float64(np.float32(so))
        near = np.abs(exact - np.floor(exact) - 0.5) <= 1e-9
        # An output that reads an input within a hair of a half of its grid
        # (the input conversion's fixed point may take the other code).
        hair = (np.abs(steps - np.floor(steps) - 0.5) < 5e-3).astype(np.float64)
        near |= exact_resize(hair, hw, attrs.get("coordinate_transformation_mode", "half_pixel"),
                              attrs["mode"]) > 0
        want = np.clip(np.rint(exact) + zo, -128, 127)
        qdq = np.rint(np.asarray(reference[0], np.float64) / so) + zo
        compiled, simulated = (np.rint(np.asarray(r[0], np.float64).reshape(want.shape) / so) + zo
                               for r in (compiled, simulated))
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes apart".format(name, int((compiled != simulated).sum()), want.size))
        off = compiled != want
        if np.any(off[~near]):
            far = np.abs(exact - np.floor(exact) - 0.5)[off & ~near]
            bad.append("{}: {} of {} codes off the exact interpolation's, the nearest {:.4f} of a step from "
                       "a half".format(name, int(off[~near].sum()), int((~near).sum()), float(far.min())))
        noisy = near | (np.abs(exact - np.floor(exact) - 0.5) <= 1e-4)
        if np.any((compiled != qdq)[~noisy]):
            bad.append("{}: {} codes off ONNX Runtime's QDQ model's".format(
                name, int((compiled != qdq)[~noisy].sum())))
    assert not bad, "\n".join(bad)


def _qdq_linear_resize(x, scales, **attrs):
    """A model of its own quantisation: int8 codes of the input ``x``, a linear
    Resize of them by ``scales`` and int8 codes of its output on the same
    grid (step 0.02, zero point 3), as exporters write a quantised
    upsampling."""
    inits = [numpy_helper.from_array(np.array(v, t), n) for n, v, t in
             [("sx", 0.02, np.float32), ("zx", 3, np.int8), ("sy", 0.02, np.float32), ("zy", 3, np.int8),
              ("roi", [], np.float32), ("scales", scales, np.float32)]]
    nodes = [helper.make_node("QuantizeLinear", ["x", "sx", "zx"], ["xq"]),
             helper.make_node("DequantizeLinear", ["xq", "sx", "zx"], ["xd"]),
             helper.make_node("Resize", ["xd", "roi", "scales"], ["r"], mode="linear", **attrs),
             helper.make_node("QuantizeLinear", ["r", "sy", "zy"], ["rq"]),
             helper.make_node("DequantizeLinear", ["rq", "sy", "zy"], ["y"])]
    return _model(nodes, x, inits)


# Linear Resizes by 2 and 4 in a model of its own quantisation, which
# optimisation level 3 made a transposed convolution of int8 taps (no whole
# codes of their step) as it did in a calibrated build: on both host runs
# 9 of 672, 218 of 2,992 and 3 of 535 codes off a tie a step off ONNX
# Runtime's QDQ Resize.
QDQ_RESIZES = {
    "half_pixel_x2": ([1, 1, 2, 2], {}),
    "pytorch_half_pixel_x4": ([1, 1, 4, 4], dict(coordinate_transformation_mode="pytorch_half_pixel")),
    "asymmetric_x2": ([1, 1, 2, 2], dict(coordinate_transformation_mode="asymmetric")),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_qdq_linear_resize_by_2_or_4_takes_onnx_runtimes_codes(platform, monkeypatch, tmp_path):
    """Both host runs of a QAT build hold ONNX Runtime's codes (its
    optimisations off) wherever the exact value lies beyond 1e-4 of a step
    from a half code (ONNX Runtime's float noise)."""
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(130)
    options = exact_options()
    bad = []
    for name, (scales, attrs) in QDQ_RESIZES.items():
        x = rng.uniform(-2.5, 2.5, (1, 3, 8, 8)).astype(np.float32)
        path = str(tmp_path / "model.onnx")
        onnx.save(_qdq_linear_resize(x, scales, **attrs), path)
        reference = ort_session(path, options).run(None, {"x": x})[0].astype(np.float64)
        codes = np.clip(np.rint(x.astype(np.float64) / np.float32(0.02)) + 3, -128, 127)
        hw = [int(round(d * s)) for d, s in zip(x.shape[2:], scales[2:])]
        exact = exact_resize((codes - 3) * np.float64(np.float32(0.02)), hw,
                             attrs.get("coordinate_transformation_mode", "half_pixel"), "linear")
        exact /= np.float64(np.float32(0.02))
        clear = np.abs(exact - np.floor(exact) - 0.5) > 1e-4
        want = np.rint(reference / np.float32(0.02))
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0
            for target in (None, "compiler"):
                assert (q.init_runtime(target=target) if target else q.init_runtime()) == 0
                got = np.rint(np.asarray(q.inference([x], "nchw")[0], np.float64).reshape(want.shape) /
                              np.float32(0.02))
                off = (got != want) & clear
                if off.any():
                    bad.append("{} on {}: {} of {} codes off ONNX Runtime's".format(
                        name, target or "the simulator", int(off.sum()), int(clear.sum())))
        finally:
            q.release()
    assert not bad, "\n".join(bad)


class _Shapes:
    """The graph IR's shapes, as the simulator asks them."""

    def __init__(self, shapes):
        self.shapes = shapes

    def get_shape(self, name):
        return self.shapes[name]


# (why, input plane, output plane, Resize attributes, whether the simulator
# computes it as the compiled kernel does). Every int8 code is read; the
# output's step 0.07398844 of an input's 0.05 puts code -128 at -86.5000032
# of its steps, which single precision rounds to -86.
SIMULATED_RESIZES = [
    ("nearest, two passes (4/9 on both axes)", (4, 4), (9, 9), dict(mode="nearest"), True),
    ("nearest of asymmetric and ceil, two passes", (4, 4), (9, 9),
     dict(mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="ceil"), True),
    ("nearest of tf_half_pixel_for_nn, two passes", (4, 4), (9, 9),
     dict(mode="nearest", coordinate_transformation_mode="tf_half_pixel_for_nn"), True),
    ("linear, one pass", (4, 4), (6, 6), dict(mode="linear"), True),
    ("linear, two passes", (4, 4), (9, 9), dict(mode="linear", coordinate_transformation_mode="align_corners"), True),
    ("nearest, one pass: the layer's result stands", (4, 4), (6, 6), dict(mode="nearest"), False),
]


@pytest.mark.parametrize("why, hw, out_hw, attrs, computed", SIMULATED_RESIZES, ids=[r[0] for r in SIMULATED_RESIZES])
def test_the_simulator_computes_an_int8_resize_as_the_compiled_kernel_bit_for_bit(why, hw, out_hw, attrs, computed):
    """The simulator's int8 Resize, where the compiled kernel interpolates
    the codes exactly, is NumPy's exact interpolation over the output's
    step rounded half to even, every code; the nearest one of two passes
    rounded its layer's single-precision result to the step instead."""
    from qelv.api.simulator import fake_integer_resize

    si, zi, so, zo = 0.05, 0, 0.07398844, 5
    codes = np.arange(-128, 128, dtype=np.int8).reshape((1, 16) + hw)
    x = ((codes.astype(np.float32) - zi) * np.float32(si)).astype(np.float32)
    node = helper.make_node("Resize", ["x", "roi", "scales"], ["y"], **attrs)
    quant_tab = {"x": {"dtype": "int8", "scale": [si], "zero_point": [zi]}}
    par = {"dtype": "int8", "scale": [so], "zero_point": [zo]}
    got = fake_integer_resize(node, {"x": x}, _Shapes({"y": [1, 16] + list(out_hw)}), quant_tab, par)
    if not computed:
        assert got is None, why
        return
    assert got is not None, why
    coordinates = attrs.get("coordinate_transformation_mode", "half_pixel")
    nearest = attrs.get("nearest_mode", "round_prefer_floor")
    if coordinates == "tf_half_pixel_for_nn":
        coordinates, nearest = "half_pixel", "ceil"
    exact = exact_resize(codes.astype(np.float64) - zi, out_hw, coordinates, attrs["mode"], nearest) * \
        (np.float64(np.float32(si)) / np.float64(np.float32(so)))
    assert np.all(np.abs(exact - np.floor(exact) - 0.5) > 1e-9)
    want = np.clip(np.rint(exact) + zo, -128, 127)
    np.testing.assert_array_equal(np.rint(got.astype(np.float64) / np.float32(so)) + zo, want, err_msg=why)


XM = RNG.uniform(-3, 2, (1, 16, 64, 64)).astype(np.float32)
YM = RNG.uniform(-1.5, 2.5, (1, 16, 64, 64)).astype(np.float32)
GM = RNG.uniform(-1, 1.5, (1, 16, 1, 1)).astype(np.float32)
FULL = numpy_helper.from_array(RNG.uniform(-1, 1.5, (1, 16, 64, 64)).astype(np.float32), "full")
CHANNELS = numpy_helper.from_array(RNG.uniform(-1, 1.5, (1, 16, 1, 1)).astype(np.float32), "channels")
ROW = numpy_helper.from_array(RNG.uniform(-1, 1.5, (1, 1, 1, 16)).astype(np.float32), "row")
HALF = numpy_helper.from_array(np.asarray(0.5, np.float32), "half")
MINUS = numpy_helper.from_array(np.asarray(-0.7, np.float32), "minus")
TINY = numpy_helper.from_array(np.asarray(1e-5, np.float32), "tiny")
TINY_MINUS = numpy_helper.from_array(np.asarray(-3e-7, np.float32), "tiny_minus")

# int8 products, sums and differences of two activations, or of an
# activation and a constant (which the compiled model holds as int16 codes
# for a Mul, int32 for an Add or Sub), element by element and broadcast:
# the compiled model multiplies the codes and requantises through the NPU's
# 16-bit fixed-point factor; the simulator rounded ONNX Runtime's product
# to the grid, and codes a hair from a half went the other way (the gate of
# MobileNetV3's squeeze-and-excitation blocks: 0.02% of its codes a step
# apart; here 10 to 154 of 65,536). Each output is one case.
ARITHMETIC = {
    "mul": [helper.make_node("Mul", ["a", "b"], ["mul"])],
    "mul_broadcast": [helper.make_node("Mul", ["a", "g"], ["mul_broadcast"])],
    "squeeze_excitation": [helper.make_node("GlobalAveragePool", ["a"], ["pooled"]),
                           helper.make_node("HardSigmoid", ["pooled"], ["gate"], alpha=1 / 6, beta=0.5),
                           helper.make_node("Mul", ["a", "gate"], ["squeeze_excitation"])],
    "mul_constant_first": [helper.make_node("Mul", ["full", "a"], ["mul_constant_first"])],
    "mul_channel_constant": [helper.make_node("Mul", ["a", "channels"], ["mul_channel_constant"])],
    "add": [helper.make_node("Add", ["a", "b"], ["add"])],
    "add_channel_constant": [helper.make_node("Add", ["a", "channels"], ["add_channel_constant"])],
    "sub": [helper.make_node("Sub", ["a", "b"], ["sub"])],
    "sub_broadcast": [helper.make_node("Sub", ["a", "g"], ["sub_broadcast"])],
    "sub_from_constant": [helper.make_node("Sub", ["full", "a"], ["sub_from_constant"])],
    "sub_channel_constant": [helper.make_node("Sub", ["a", "channels"], ["sub_channel_constant"])],
    # A channel activation against a row constant of as many values: the
    # output holds C x W values (the simulator gave C, the constant laid on
    # the channels).
    "mul_outer_constant": [helper.make_node("Mul", ["g", "row"], ["mul_outer_constant"])],
    "add_outer_constant": [helper.make_node("Add", ["g", "row"], ["add_outer_constant"])],
    "sub_outer_constant_first": [helper.make_node("Sub", ["row", "g"], ["sub_outer_constant_first"])],
    # One value: int32 on a grid that may lie below a's step / 2^15 (the
    # Lite and V2 pipes take the factor to it in two multipliers).
    "sub_from_scalar": [helper.make_node("Sub", ["half", "a"], ["sub_from_scalar"])],
    "add_scalar": [helper.make_node("Add", ["a", "minus"], ["add_scalar"])],
    # One value far below a's step (the build held it on a grid of its own
    # magnitude / 2^20, beyond the two multipliers from a's step).
    "sub_tiny_scalar": [helper.make_node("Sub", ["a", "tiny"], ["sub_tiny_scalar"])],
    "sub_from_tiny_scalar": [helper.make_node("Sub", ["tiny_minus", "a"], ["sub_from_tiny_scalar"])],
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_product_sum_or_difference_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    xs = {"a": XM, "b": YM, "g": GM}
    g = helper.make_graph([n for nodes in ARITHMETIC.values() for n in nodes], "arithmetic",
                          [helper.make_tensor_value_info(k, TensorProto.FLOAT, v.shape) for k, v in xs.items()],
                          [helper.make_tensor_value_info(k, TensorProto.FLOAT, None) for k in ARITHMETIC],
                          [FULL, CHANNELS, ROW, HALF, MINUS, TINY, TINY_MINUS])
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    want = sweep._reference(model, list(xs.values()))
    runs = _host_runs(model, list(xs.values()), platform, True, str(tmp_path))
    assert not isinstance(runs, str), runs
    bad = []
    for name, w, compiled, simulated in zip(ARITHMETIC, want, *runs):
        sizes = [np.size(r) for r in (compiled, simulated)]
        if sizes != [w.size, w.size]:
            bad.append("{}: {} and {} values of {}".format(name, *sizes, w.size))
            continue
        compiled, simulated = (np.asarray(r).reshape(w.shape) for r in (compiled, simulated))
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes differ".format(name, int((compiled != simulated).sum()), w.size))
        # Both within a few steps of ONNX Runtime (the range over 255 a step).
        limit = 3 * float(w.max() - w.min()) / 255
        if np.abs(compiled - w).max() > limit:
            bad.append("{}: off ONNX Runtime by {:.4g}".format(name, float(np.abs(compiled - w).max())))
    assert not bad, "\n".join(bad)


FAR = numpy_helper.from_array(np.asarray(1e12, np.float32), "far")
FAR_BELOW = numpy_helper.from_array(np.asarray(-1e12, np.float32), "far_below")
ZERO = numpy_helper.from_array(np.asarray(0.0, np.float32), "zero")
FLOOR = numpy_helper.from_array(np.asarray(-1.0, np.float32), "floor")
SIX = numpy_helper.from_array(np.asarray(6.0, np.float32), "six")
WEIGHTS = numpy_helper.from_array(np.random.default_rng(12).uniform(-0.25, 0.25, (16, 16, 1, 1)).astype(np.float32),
                                   "weights")

# int8 Clips with a bound beyond 32 bits of the stage's grid (the NPU's
# task took it as the least int32 value), alone and behind a
# convolution; and the convolution's Clip 0 to 6 beside them. Each output
# is one case.
FAR_CLIPS = {
    "clip_0_to_1e12": [helper.make_node("Clip", ["a", "zero", "far"], ["clip_0_to_1e12"])],
    "clip_minus_1_to_1e12": [helper.make_node("Clip", ["a", "floor", "far"], ["clip_minus_1_to_1e12"])],
    "clip_minus_1e12_to_6": [helper.make_node("Clip", ["a", "far_below", "six"], ["clip_minus_1e12_to_6"])],
    "conv_clip_0_to_1e12": [helper.make_node("Conv", ["a", "weights"], ["conv_far"], kernel_shape=[1, 1]),
                            helper.make_node("Clip", ["conv_far", "zero", "far"], ["conv_clip_0_to_1e12"])],
    "conv_clip_0_to_6": [helper.make_node("Conv", ["a", "weights"], ["conv_six"], kernel_shape=[1, 1]),
                         helper.make_node("Clip", ["conv_six", "zero", "six"], ["conv_clip_0_to_6"])],
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_clip_beyond_the_stage_range_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    g = helper.make_graph([n for nodes in FAR_CLIPS.values() for n in nodes], "far_clips",
                          [helper.make_tensor_value_info("a", TensorProto.FLOAT, XM.shape)],
                          [helper.make_tensor_value_info(k, TensorProto.FLOAT, None) for k in FAR_CLIPS],
                          [FAR, FAR_BELOW, ZERO, FLOOR, SIX, WEIGHTS])
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    want = sweep._reference(model, [XM])
    runs = _host_runs(model, [XM], platform, True, str(tmp_path))
    assert not isinstance(runs, str), runs
    bad = []
    for name, w, compiled, simulated in zip(FAR_CLIPS, want, *runs):
        compiled, simulated = (np.asarray(r).reshape(w.shape) for r in (compiled, simulated))
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes differ".format(name, int((compiled != simulated).sum()), w.size))
        limit = 3 * float(w.max() - w.min()) / 255
        if np.abs(compiled - w).max() > limit:
            bad.append("{}: off ONNX Runtime by {:.4g}".format(name, float(np.abs(compiled - w).max())))
    assert not bad, "\n".join(bad)


X119 = RNG.standard_normal((1, 4, 11, 9)).astype(np.float32)
X2810 = RNG.standard_normal((1, 4, 28, 10)).astype(np.float32)


def _conv1d_resize(seed, length, scales, then=None):
    """A convolution over one axis, whose output the build reshapes from
    rank 4, and a linear Resize of that three-dimensional output (then the
    activation ``then``); its input."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((1, 8, length)).astype(np.float32)
    inits = [numpy_helper.from_array((rng.standard_normal((16, 8, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
             numpy_helper.from_array(np.array(scales, np.float32), "scales")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1]),
             helper.make_node("Resize", ["c", "roi", "scales"], ["r" if then else "y"], mode="linear")]
    if then:
        nodes.append(helper.make_node(then[0], ["r"], ["y"], **then[1]))
    return _model(nodes, x, inits), x


# An int8 linear Resize: the compiled model computes it as phase
# convolutions (two passes where both ratios have large denominators;
# they held int8 taps and an int8 tensor between them), the simulator interpolated
# the codes exactly and rounded once: a code apart on 1 output in 6 (x3 of
# align_corners: 1,243 of 7,128) and on exact ties (taps 1/4 and 3/4: 563
# of 4,480), 0.036 after a Softmax. Both host runs now hold the same codes.
LINEAR_RESIZES = {
    "align_corners_x3_two_passes": (_resize(X119, [1, 1, 3, 3], mode="linear",
                                            coordinate_transformation_mode="align_corners"), X119),
    "half_pixel_x2_of_rows_ties": (_resize(X2810, [1, 1, 2, 1], mode="linear"), X2810),
    "pytorch_half_pixel_x3_then_leaky_relu": (_resize(X6, [1, 1, 3, 3], LEAKY, mode="linear",
                                                      coordinate_transformation_mode="pytorch_half_pixel"), X6),
    "asymmetric_x2": (_resize(X6, [1, 1, 2, 2], mode="linear", coordinate_transformation_mode="asymmetric"), X6),
    "half_pixel_by_half": (_resize(X8, [1, 1, 0.5, 0.5], mode="linear"), X8),
    "align_corners_10_to_12": (_resize(X10, [1, 1, 1.2, 1.2], mode="linear",
                                       coordinate_transformation_mode="align_corners"), X10),
    # A three-dimensional input: the simulator rounded the float
    # interpolation, the compiled model the exact one (16 of 224 codes
    # apart by half, 111 of 1,792 by 2, 73 of 1,792 after a LeakyRelu).
    "three_dimensional_by_half": _conv1d_resize(21, 28, [1, 1, 0.5]),
    "three_dimensional_x2": _conv1d_resize(22, 56, [1, 1, 2]),
    "three_dimensional_x2_then_leaky_relu": _conv1d_resize(23, 56, [1, 1, 2], LEAKY),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_linear_resize_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in LINEAR_RESIZES.items():
        runs = _host_runs(model, [x], platform, True, str(tmp_path))
        if isinstance(runs, str) or any(isinstance(r, str) for r in runs):
            bad.append("{}: {}".format(name, runs))
            continue
        compiled, simulated = (np.asarray(r[0], np.float32) for r in runs)
        if compiled.shape != simulated.shape or not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} values apart".format(name, int(np.sum(compiled != simulated)), compiled.size))
    assert not bad, "\n".join(bad)
    _expect_every_case(LINEAR_RESIZES, platform, True)


def _deconv(seed, cin=4, cout=6, k=3, group=1, bias=True, then=None, hw=6, spread=1.0, **attrs):
    """An int8 ConvTranspose of random weights of both signs (and a bias),
    each group's weights ``spread`` times smaller than the one before and
    its inputs as many times larger, then the activation ``then`` where
    given; its input."""
    rng = np.random.default_rng(seed)
    apart = np.repeat(float(spread) ** np.arange(group), cin // group)[None, :, None, None]
    x = (rng.standard_normal((1, cin, hw, hw)) * apart).astype(np.float32)
    w = rng.standard_normal((cin, cout // group, k, k)) * 0.3 / apart.reshape(cin, 1, 1, 1)
    inits = [numpy_helper.from_array(w.astype(np.float32), "w")]
    if bias:
        inits.append(numpy_helper.from_array((rng.standard_normal(cout) * 0.3).astype(np.float32), "b"))
    nodes = [helper.make_node("ConvTranspose", ["x", "w"] + (["b"] if bias else []), ["c" if then else "y"],
                              group=group, **attrs)]
    if then:
        nodes.append(helper.make_node(then[0], ["c"], ["y"], **then[1]))
    return _model(nodes, x, inits), x


# An int8 ConvTranspose: the compiled model sums the codes exactly and
# requantises them in fixed point (per channel first by the channel's
# 14-bit share of the largest scale); a grouped one that is not depthwise
# runs as one layer a group, each of its own largest scale. The simulator
# requantised the float result: a code apart on 1 to 4 outputs of 400 to
# 1,000 on every chip (a grouped layer on zq1410 and zv0710 too). Of two
# groups whose weights lie 50 apart (and their inputs 50 apart the other
# way), the second's factors against the layer's largest scale keep 8 bits
# where its own keep 14.
TRANSPOSED = {
    "plain": _deconv(1),
    "no_bias": _deconv(2, bias=False),
    "groups_2": _deconv(1, group=2),
    "groups_2_of_scales_50_apart": _deconv(3, cin=8, cout=8, group=2, spread=50.0),
    "depthwise_stride_2": _deconv(4, cin=4, cout=4, group=4, strides=[2, 2]),
    "stride_2": _deconv(5, strides=[2, 2]),
    "stride_2_pads": _deconv(6, strides=[2, 2], pads=[1, 1, 1, 1]),
    "stride_2_output_padding": _deconv(7, strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 1]),
    "kernel_4_stride_2_dilation_2": _deconv(8, k=4, strides=[2, 2], pads=[1, 2, 1, 0], dilations=[2, 2]),
    "stride_2_then_relu": _deconv(9, strides=[2, 2], then=("Relu", {})),
}


def _qdq_and_output_step(base, xs):
    """The QDQ model of the build's table run exactly, and the output's step."""
    graph = base.ir.model.graph
    producer = {o: n for n in graph.node for o in n.output}
    out = graph.output[0].name
    while out in producer and producer[out].op_type == "cxDataConvert":
        out = producer[out].input[0]
    return road._qdq_reference(base, xs), float(np.ravel(base.quantizer.quant_tab[out]["scale"])[0])


def _codes_apart(table, platform, qdq_bound):
    """What is wrong of each case (name: (model, input or inputs)) of
    ``table``: its host runs' codes apart, or the compiled run's more than
    ``qdq_bound`` codes off ONNX Runtime's QDQ model of the build's table."""
    bad = []
    for name, (model, x) in table.items():
        xs = list(x.values()) if isinstance(x, dict) else [x]
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, xs, platform, True, work, _qdq_and_output_step)
        if isinstance(runs, str) or any(isinstance(r, str) for r in runs[:2]):
            bad.append("{}: {}".format(name, runs))
            continue
        compiled, simulated, (reference, step) = runs
        assert not isinstance(reference, str), (name, reference)
        compiled, simulated, reference = (np.asarray(r[0], np.float64).ravel() for r in (compiled, simulated,
                                                                                         reference))
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes apart".format(name, int((compiled != simulated).sum()), compiled.size))
        off = np.abs(compiled - reference) / step
        if off.max() > qdq_bound + 1e-3:
            bad.append("{}: {:.3g} codes off the QDQ model".format(name, float(off.max())))
    return bad


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_transposed_convolution_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    """Both host runs give the same codes, each within a code of ONNX
    Runtime's QDQ model of the build's table (which divides in float where
    the NPU multiplies by a 16-bit factor)."""
    monkeypatch.chdir(tmp_path)
    bad = _codes_apart(TRANSPOSED, platform, 1.0)
    assert not bad, "\n".join(bad)


def _conv_activation(seed, op, attrs=None, bounds=(), spread=20.0, depthwise=False, slope=None):
    """An int8 3 x 3 convolution (``depthwise``: of one filter a channel) of
    weights of both signs whose channels' scales lie ``spread`` apart, a
    bias, then the activation ``op`` (its Clip bounds as inputs, None for an
    absent one; a PRelu's ``slope``); its input."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((1, 8, 12, 12)).astype(np.float32)
    w = rng.standard_normal((8, 1 if depthwise else 8, 3, 3)) * (0.5 if depthwise else 0.2) * \
        np.geomspace(1.0 / spread, 1.0, 8)[rng.permutation(8), None, None, None]
    inits = [numpy_helper.from_array(w.astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.3).astype(np.float32), "b")]
    names = []
    if slope is not None:
        inits.append(numpy_helper.from_array(np.asarray(slope, np.float32), "slope"))
        names.append("slope")
    for i, bound in enumerate(bounds):
        names.append("" if bound is None else "bound{}".format(i))
        if bound is not None:
            inits.append(numpy_helper.from_array(np.array(bound, np.float32), "bound{}".format(i)))
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1], group=8 if depthwise else 1),
             helper.make_node(op, ["c"] + names, ["y"], **(attrs or {}))]
    return _model(nodes, x, inits), x


# An int8 convolution whose result passes at int32 to a LeakyRelu, a PRelu
# or a Clip. The compiled model runs a slope inside the convolution's pass,
# on its values requantised to int32 steps of 1/256 of the output's, and
# stores the convolution of a Clip on the Clip's grid in fixed point, the
# Clip bounding its codes. The simulator took the convolution's float result
# to all three: a code apart on 1 to 4 of 1,152 codes on every chip (PRelu
# of one slope a channel: 1 of 800 on zq1410 and zq1530). A depthwise
# convolution's LeakyRelu, which the compiled model fuses too, was not
# carried at int32 in the table: the simulator rounded the convolution to its
# own grid first (1 in 4 codes apart).
CONV_ACTIVATIONS = {
    "leaky_relu_0.2": _conv_activation(4, "LeakyRelu", {"alpha": 0.2}),
    "leaky_relu_0.1": _conv_activation(1, "LeakyRelu", {"alpha": 0.1}),
    "leaky_relu_of_a_negative_slope": _conv_activation(2, "LeakyRelu", {"alpha": -0.3}),
    "leaky_relu_1.5": _conv_activation(3, "LeakyRelu", {"alpha": 1.5}),
    "clip_-0.5_0.8": _conv_activation(5, "Clip", bounds=(-0.5, 0.8)),
    "clip_0_1": _conv_activation(6, "Clip", bounds=(0.0, 1.0)),
    "clip_0_6": _conv_activation(7, "Clip", bounds=(0.0, 6.0)),
    "clip_to_0.5": _conv_activation(8, "Clip", bounds=(None, 0.5)),
    "clip_from_-0.4": _conv_activation(9, "Clip", bounds=(-0.4,)),
    "relu": _conv_activation(10, "Relu"),
    "prelu_a_slope_a_channel": _conv_activation(11, "PRelu", slope=np.linspace(-0.3, 0.4, 8).reshape(8, 1, 1)),
    "prelu_of_one_slope": _conv_activation(12, "PRelu", slope=[0.25]),
    "depthwise_leaky_relu_0.2": _conv_activation(13, "LeakyRelu", {"alpha": 0.2}, depthwise=True),
    "depthwise_clip_-0.3_0.7": _conv_activation(14, "Clip", bounds=(-0.3, 0.7), depthwise=True),
    "depthwise_prelu": _conv_activation(15, "PRelu", slope=np.linspace(0.4, -0.2, 8).reshape(8, 1, 1), depthwise=True),
}


# A LeakyRelu whose slope no activation stage holds (2^15 in magnitude or
# more) stays an operator of its own and reads the convolution's stored
# codes; the table carried them at int32 as if fused, and the simulator
# took them so: 264 to 302 of 1,152 codes apart on every chip.
SLOPES_HELD = [(-40000.0, False), (40000.0, False), (-0.3, True), (32767.0, True)]


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_a_convolution_is_carried_at_int32_only_to_a_slope_a_stage_holds(platform, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    bad = []
    for seed, (alpha, fused) in enumerate(SLOPES_HELD, 16):
        model, x = _conv_activation(seed, "LeakyRelu", {"alpha": alpha})
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, [x], platform, True, work,
                              lambda base, xs: base.quantizer.quant_tab["c"].get("qmode_dtype"))
        assert not isinstance(runs, str), (alpha, runs)
        compiled, simulated, carried = runs
        if (carried == "int32") != fused:
            bad.append("{}: the convolution's output carried as {}".format(alpha, carried))
        compiled, simulated = (np.asarray(r[0]).ravel() for r in (compiled, simulated))
        if not np.array_equal(compiled, simulated):
            bad.append("{}: {} of {} codes apart".format(alpha, int((compiled != simulated).sum()), compiled.size))
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_convolution_with_a_slope_or_a_clip_has_the_same_codes_on_both_host_runs(platform, monkeypatch,
                                                                                          tmp_path):
    """Both host runs give the same codes, each within a code of ONNX
    Runtime's QDQ model of the build's table (which divides in float where
    the NPU multiplies by 16-bit factors)."""
    monkeypatch.chdir(tmp_path)
    bad = _codes_apart(CONV_ACTIVATIONS, platform, 1.0)
    assert not bad, "\n".join(bad)


def _stored_pair(first, then, seed=21):
    """``first`` (a ConvTranspose of stride 2, a MatMul of two data
    operands or an Add of two) then the activation ``then``; its inputs."""
    rng = np.random.default_rng(seed)
    if first == "ConvTranspose":
        return _deconv(seed, strides=[2, 2], then=then)
    a = rng.standard_normal((1, 4, 6, 8)).astype(np.float32)
    b = rng.standard_normal((1, 4, 8, 5) if first == "MatMul" else (1, 4, 6, 8)).astype(np.float32)
    nodes = [helper.make_node(first, ["a", "b"], ["c"]), helper.make_node(then[0], ["c"], ["y"], **then[1])]
    return _model(nodes, {"a": a, "b": b}), {"a": a, "b": b}


def _conv3x3_prelu(slope_shape, seed):
    """A 3 x 3 convolution of 8 channels, then a PRelu whose slope of both
    signs has ``slope_shape``; its input."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((1, 4, 6, 6)).astype(np.float32)
    inits = [numpy_helper.from_array(rng.standard_normal((8, 4, 3, 3)).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal(slope_shape) * 0.3).astype(np.float32), "slope")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1] * 4),
             helper.make_node("PRelu", ["c", "slope"], ["y"])]
    return _model(nodes, x, inits), x


# An activation after an operator that the compiler does not fuse with it:
# the operator's output is stored on its own int8 grid, which the QDQ model
# of the table left out (it took every ConvTranspose, MatMul, Add and Mul
# for one that fuses its Relu, Clip or LeakyRelu): 185 to 336 of 1,014
# codes of a ConvTranspose's LeakyRelu were a code off both host runs, 27 to
# 41 of 144 of an Add's. A convolution's PRelu is fused only where its slope
# is one a channel (an activation stage holds no other): of a slope a
# position or a row 65 to 73 of 288 codes were a code off both host runs.
STORED_PAIRS = {
    "conv_transpose_leaky_relu": _stored_pair("ConvTranspose", ("LeakyRelu", {"alpha": 0.1}), seed=31),
    "add_leaky_relu": _stored_pair("Add", ("LeakyRelu", {"alpha": 0.2}), seed=32),
    "sub_leaky_relu_of_a_negative_slope": _stored_pair("Sub", ("LeakyRelu", {"alpha": -0.3}), seed=33),
    "conv_prelu_of_a_slope_a_position": _conv3x3_prelu((8, 6, 6), 34),
    "conv_prelu_of_a_slope_a_row": _conv3x3_prelu((8, 1, 6), 37),
    "conv_prelu_of_a_slope_a_channel": _conv3x3_prelu((8, 1, 1), 36),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_the_qdq_model_rounds_the_output_of_an_operator_that_does_not_fuse_its_activation(platform, monkeypatch,
                                                                                           tmp_path):
    """The QDQ model of the table holds the host runs' codes but for
    isolated ties (at most one code in 50, none more than a code off)."""
    monkeypatch.chdir(tmp_path)
    bad = []
    for name, (model, x) in STORED_PAIRS.items():
        xs = list(x.values()) if isinstance(x, dict) else [x]
        with tempfile.TemporaryDirectory() as work:
            runs = _host_runs(model, xs, platform, True, work, _qdq_and_output_step)
        assert not isinstance(runs, str), (name, runs)
        compiled, simulated, (reference, step) = runs
        assert not isinstance(reference, str), (name, reference)
        for which, run in (("compiled", compiled), ("simulated", simulated)):
            off = np.abs(np.asarray(run[0], np.float64).ravel() - np.asarray(reference[0], np.float64).ravel()) / step
            if off.max() > 1.0 + 1e-3 or np.sum(off > 0.5) * 50 > off.size:
                bad.append("{} {}: {} of {} codes off the QDQ model, by up to {:.3g}".format(
                    name, which, int(np.sum(off > 0.5)), off.size, float(off.max())))
    assert not bad, "\n".join(bad)


# A LeakyRelu of stored int8 codes (after an operator that does not fuse it):
# the compiled model takes its slope in 16-bit fixed point at 14 fractional
# bits (0.1 as 1638 / 16384) and the ratio of the steps as a 16-bit factor;
# the simulator took the exact slope. The calibration gives the output the
# input's range times the slope, so that the exact value of every third
# code lies at a half: 63 of 1,014 codes apart after a ConvTranspose, on
# every chip.
STORED_LEAKY = {
    "after_a_conv_transpose": _stored_pair("ConvTranspose", ("LeakyRelu", {"alpha": 0.1})),
    "after_a_matmul": _stored_pair("MatMul", ("LeakyRelu", {"alpha": 0.2}), seed=22),
    "after_an_add": _stored_pair("Add", ("LeakyRelu", {"alpha": 0.3}), seed=23),
    "after_an_add_of_a_negative_slope": _stored_pair("Add", ("LeakyRelu", {"alpha": -0.25}), seed=24),
}


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_an_int8_leaky_relu_of_stored_codes_has_the_same_codes_on_both_host_runs(platform, monkeypatch, tmp_path):
    """Both host runs give the same codes, each within two codes of the
    QDQ model of the build's table (its exact slope: a code at the
    halves)."""
    monkeypatch.chdir(tmp_path)
    bad = _codes_apart(STORED_LEAKY, platform, 2.0)
    assert not bad, "\n".join(bad)


# A LeakyRelu after a convolution, of a slope each side of 2^14 (the
# pre-scale's largest power) and of 2^15 (past which the CPU computes the
# layer), in a build: both host runs hold the same codes, the simulator
# taking the slope into the convolution's pass where the compiled model
# does (run apart, 128 of 256 codes differed).
@pytest.mark.parametrize("alpha", [16383.0, 16384.0, 20000.0, 32767.0, 32768.0, -20000.0])
@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710", "zv0720"])
def test_a_large_slope_after_a_convolution_holds_the_same_codes_on_both_host_runs(platform, alpha, tmp_path,
                                                                                  monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.0, 1.0, (1, 4, 8, 8)).astype(np.float32)
    w = numpy_helper.from_array((rng.standard_normal((4, 4, 1, 1)) * 0.5).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("LeakyRelu", ["c"], ["y"], alpha=alpha)]
    runs = _host_runs(_model(nodes, x, [w]), [x], platform, True, str(tmp_path))
    assert not isinstance(runs, str), runs
    compiled, simulated = runs
    np.testing.assert_array_equal(np.asarray(compiled[0]).reshape(np.shape(simulated[0])), simulated[0])
