"""A float build computes in float16: where a tensor's values pass
float16's largest value the build warns, naming the tensor, its range and
the outputs it reaches, and the host runs show why (NaN out of the
Softmax)."""
import contextlib
import copy
import os
import re
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


@contextlib.contextmanager
def _float_build(path, target=False, dataset=None):
    """The session of a float build of ``path`` for zq1530 (``dataset``: the
    build's), its host run on ``target`` (None: the simulator) unless it is
    False; released on leaving."""
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False, dataset=dataset) == 0
        if target is not False:
            assert q.init_runtime(target=target) == 0
        yield q
    finally:
        q.release()


def _attention_scores(path, gain):
    """softmax((g x)(g x)^T / 10^4) beside relu(x): the product before the
    scaling passes 65504 for a gain of 300 (x of 8 values in [-1, 1])."""
    nodes = [helper.make_node("Mul", ["x", "g"], ["q"]),
             helper.make_node("Transpose", ["q"], ["k"], perm=[0, 2, 1]),
             helper.make_node("MatMul", ["q", "k"], ["scores"]),
             helper.make_node("Mul", ["scores", "s"], ["scaled"]),
             helper.make_node("Softmax", ["scaled"], ["y"], axis=-1),
             helper.make_node("Relu", ["x"], ["z"])]
    graph = helper.make_graph(
        nodes, "attention", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4]),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 4, 8])],
        initializer=[numpy_helper.from_array(np.array(gain, np.float32), "g"),
                     numpy_helper.from_array(np.array(1e-4, np.float32), "s")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("gain, overflows", [(300.0, True), (10.0, False)])
def test_a_float_build_warns_where_float16_overflows(gain, overflows, tmp_path, errors):
    path = _attention_scores(str(tmp_path / "m.onnx"), gain)
    x = np.random.default_rng(1).uniform(-1, 1, (1, 4, 8)).astype(np.float32)
    want = ort_session(path).run(None, {"x": x})
    assert np.isfinite(want[0]).all()
    outputs = {}
    for target in (None, "compiler"):
        with _float_build(path, target) as q:
            outputs[target] = q.inference([x])
    warned = [m for lvl, m in errors if lvl == "w" and "The float16 model computes" in m]
    assert bool(warned) == overflows
    if overflows:
        # The product, its range and the one output it reaches.
        line = warned[0]
        assert "(MatMul " in line and "scores" in line and "beyond float16's largest value 65504" in line
        assert "the output(s) 'y' become inf or NaN" in line
        for got in outputs.values():
            assert np.isnan(got[0]).any()
    else:
        for got in outputs.values():
            np.testing.assert_allclose(got[0], want[0], atol=1e-2)


# (the dataset's sample values, the range the warning gives): a product of
# 8 (10 v)^2 for a sample of values v.
@pytest.mark.parametrize("values, shown", [
    ([30.0], "720000 to 720000"),
    # The sample that overflows comes second.
    ([0.1, 30.0], "720000 to 720000"),
    # The range over the samples that overflow.
    ([30.0, 60.0], "720000 to 2.88e+06"),
])
def test_a_float_build_checks_float16_on_the_samples_of_its_dataset(values, shown, tmp_path, errors):
    """Drawn inputs in [-1, 1] keep the product small for a gain of 10; the
    dataset's samples (values of 30) take it past float16's range."""
    path = _attention_scores(str(tmp_path / "m.onnx"), 10.0)
    for k, v in enumerate(values):
        np.save(str(tmp_path / "s{}.npy".format(k)), np.full((1, 4, 8), v, np.float32))
    (tmp_path / "ds.txt").write_text("".join("s{}.npy\n".format(k) for k in range(len(values))))
    with _float_build(path, dataset=str(tmp_path / "ds.txt")):
        pass
    warned = [m for lvl, m in errors if lvl == "w" and "The float16 model computes" in m]
    assert len(warned) == 1 and "on the first {} sample(s) of the dataset".format(len(values)) in warned[0], warned
    assert "range from {},".format(shown) in warned[0], warned[0]


def _quantized_dtypes(text):
    return re.findall(r'quantized_dtype\s*=\s*"([^"]+)"', text)


@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710"])
def test_the_advice_of_the_warning_and_the_readme_takes_effect(platform, tmp_path, errors, monkeypatch):
    """What the warning and the README tell a user to do works: every
    quantized_dtype they name passes config, and the overflowing product
    kept in int16 through the hybrid steps runs on the host with ONNX
    Runtime's float32 outputs, finite where float16 gives NaN."""
    from qelv.api.quantizer import FLOAT16_RANGE_REMEDY

    readme = open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")).read()
    for dtype in set(_quantized_dtypes(readme) + _quantized_dtypes(FLOAT16_RANGE_REMEDY)):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=platform, quantized_dtype=dtype) == 0, dtype
        finally:
            q.release()
    assert "int16 through the hybrid steps" in FLOAT16_RANGE_REMEDY
    monkeypatch.chdir(tmp_path)
    path = _attention_scores(str(tmp_path / "m.onnx"), 300.0)
    rng = np.random.default_rng(4)
    xs = [rng.uniform(-1, 1, (1, 4, 8)).astype(np.float32) for _ in range(4)]
    for i, x in enumerate(xs):
        np.save(str(tmp_path / "s{}.npy".format(i)), x)
    (tmp_path / "ds.txt").write_text("".join("s{}.npy\n".format(i) for i in range(4)))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.hybrid_quantization_step1("ds.txt") == 0
    finally:
        q.release()
    cfg = (tmp_path / "m.quantization.cfg").read_text()
    assert cfg.startswith("custom_quantize_layers: {}\n")
    # The product as the refined model names it, and what follows it.
    from ruamel.yaml import YAML

    table = YAML(typ="safe").load(cfg)["quantize_parameters"]
    computed = [o for n in onnx.load("m.model").graph.node for o in n.output if o in table]
    kept = computed[[i for i, o in enumerate(computed) if o.startswith("scores")][0]:]
    (tmp_path / "m.quantization.cfg").write_text("custom_quantize_layers:\n" + "".join(
        '    "{}": int16\n'.format(o) for o in kept) + cfg[len("custom_quantize_layers: {}\n"):])
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2("m.model", "m.data", "m.quantization.cfg") == 0
        assert q.init_runtime(target="compiler") == 0
        got = [q.inference([x]) for x in xs]
    finally:
        q.release()
    session = ort_session(path)
    for x, out in zip(xs, got):
        assert out is not None, errors
        for have, want in zip(out, session.run(None, {"x": x})):
            have = np.asarray(have, np.float32).reshape(want.shape)
            assert np.isfinite(have).all()
            np.testing.assert_allclose(have, want, atol=0.05)


@pytest.mark.parametrize("value", [65504.0, 65519.0, 65520.0, -65519.0, -65520.0, np.inf, -np.inf])
def test_the_float16_range_check_flags_from_the_first_value_that_rounds_to_infinity(value, tmp_path, errors):
    """tanh(-x) of a sample x: float16 rounds 65519 down to 65504 and 65520
    up to infinity (NumPy's float16 is the reference), on either side of 0.
    A sample that is infinite in float32 already is no float16 overflow
    (the float32 model gives the same)."""
    nodes = [helper.make_node("Mul", ["x", "s"], ["n"], name="neg"), helper.make_node("Tanh", ["n"], ["y"])]
    graph = helper.make_graph(
        nodes, "neg", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8])],
        initializer=[numpy_helper.from_array(np.array(-1.0, np.float32), "s")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(tmp_path / "m.onnx"))
    np.save(str(tmp_path / "x.npy"), np.full((1, 4, 8), -value, np.float32))
    (tmp_path / "ds.txt").write_text("x.npy\n")
    with _float_build(str(tmp_path / "m.onnx"), dataset=str(tmp_path / "ds.txt")):
        pass
    warned = [m for lvl, m in errors if lvl == "w" and "The float16 model computes" in m]
    with np.errstate(over="ignore"):
        infinite = bool(np.isinf(np.float16(value))) and bool(np.isfinite(value))
    if infinite:
        # The first is the sample itself as the graph reads it (-value), or
        # its product (value).
        assert len(warned) == 1, warned
        lo, hi = re.search(r"range from (\S+) to (\S+),", warned[0]).groups()
        assert float(lo) == float(hi) and abs(float(lo)) == abs(value)
    else:
        assert warned == []


def _product(path, masked=False, rows=4, cols=4, relus=1):
    """relu(x w) of x [1, rows, 8] and w of ones [8, cols]: a row of x of
    10^4 makes products of 8 x 10^4, beyond float16's range. ``masked``:
    plus a constant mask of 0 and -inf (an attention mask's form; 4 x 4).
    ``relus``: that many Relus one after the other."""
    nodes = [helper.make_node("MatMul", ["x", "w"], ["prod"], name="mm")]
    for k in range(relus):
        last = k == relus - 1
        nodes.append(helper.make_node("Relu", ["prod" if k == 0 else "act{}".format(k)],
                                      [("y" if not masked else "r") if last else "act{}".format(k + 1)],
                                      name="act" if k == 0 else "act{}".format(k + 1)))
    consts = [numpy_helper.from_array(np.ones((8, cols), np.float32), "w")]
    if masked:
        nodes.append(helper.make_node("Add", ["r", "mask"], ["y"], name="masked"))
        consts.append(numpy_helper.from_array(np.triu(np.full((4, 4), -np.inf, np.float32), 1), "mask"))
    graph = helper.make_graph(
        nodes, "product", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, rows, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, rows, cols])], initializer=consts)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _first_beyond_float16(model, x):
    """The first node of ``model`` (in graph order) with an output that
    reaches 65520 in magnitude on ONNX Runtime in float32 (optimisations
    off), with that output's name and its values."""
    model = copy.deepcopy(model)
    outputs = {o.name for o in model.graph.output}
    for node in model.graph.node:
        model.graph.output.extend(helper.make_tensor_value_info(o, TensorProto.FLOAT, None)
                                  for o in node.output if o not in outputs)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort_session(model.SerializeToString(), options)
    values = dict(zip([o.name for o in session.get_outputs()], session.run(None, {"x": x})))
    for node in model.graph.node:
        for name in node.output:
            if np.abs(values[name]).max() >= 65520:
                return node, name, values[name]
    return None


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("rows, cols, overflows", [
    # Rows 1 to 3 of 10^4: 12 of the 16 products overflow.
    ([1.0, 1e4, 1e4, 1e4], 4, True),
    ([1.0, 2.0, 3.0, 4.0], 4, False),
    # An infinite input is the caller's, not float16's.
    ([1.0, np.inf, 1e4, 1e4], 4, False),
    # Three products, six bytes of float16: fewer than a step of the count.
    ([1e4], 3, True),
    # Seven products (14 bytes), the last one beyond float16's range.
    ([1.0] * 6 + [1e4], 1, True),
])
def test_a_host_run_of_a_float_build_warns_once_per_call_where_float16_overflows(target, rows, cols, overflows,
                                                                                 tmp_path, errors, monkeypatch):
    """Built without a dataset (the drawn inputs stay small), the host run
    itself sees the products overflow: each call warns once, naming the
    layer whose float32 output ONNX Runtime finds beyond float16's range and
    how many of its values overflow; the outputs are what the run gives
    unwatched."""
    from qelv.api.qelv_base import QELVBase

    path = _product(str(tmp_path / "m.onnx"), rows=len(rows), cols=cols)
    x = np.repeat(np.array(rows, np.float32)[None, :, None], 8, axis=2)
    with _float_build(path, target) as q:
        assert not [m for lvl, m in errors if "float16" in m and lvl == "w"]
        got = [q.inference([x]) for _ in range(2)]
        with monkeypatch.context() as m:
            m.setattr(QELVBase, "_watches_float16", lambda self, inputs: False)
            unwatched = q.inference([x])
        model = q.qelv_base.ir.model
    for outputs in got:
        np.testing.assert_array_equal(outputs[0], unwatched[0])
    warned = [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]
    if not overflows:
        assert warned == []
        return
    assert np.isinf(unwatched[0]).sum() == int((x @ np.ones((8, cols), np.float32) >= 65520).sum())
    assert len(warned) == 2 and warned[0] == warned[1]
    node, name, values = _first_beyond_float16(model, x)
    assert "The float16 model computes '{}' ({} '{}') as infinity in this run, where the inputs are finite".format(
        name, node.op_type, node.name) in warned[0]
    assert "({} of {} values".format(int((np.abs(values) >= 65520).sum()), values.size) in warned[0]
    from qelv.api.quantizer import FLOAT16_RANGE_REMEDY

    assert "so the output(s) 'y' may hold inf or NaN! {}.".format(FLOAT16_RANGE_REMEDY) in warned[0]


@pytest.mark.parametrize("relus", [1, 3])
def test_an_infinity_seen_after_layers_that_hand_it_on_is_traced_to_the_layer_that_made_it(relus, tmp_path):
    """A run that computes a layer with the ones after it in one pass sees
    its infinities only in the last output: traced back from the model
    output over the Relus, Transposes and Reshapes of the built graph, they
    come from the first layer whose float32 output ONNX Runtime finds beyond
    float16's range."""
    from qelv.api.quantizer import infinity_maker

    path = _product(str(tmp_path / "m.onnx"), relus=relus)
    x = np.repeat(np.array([1.0, 1e4, 1e4, 1e4], np.float32)[None, :, None], 8, axis=2)
    with _float_build(path) as q:
        ir = q.qelv_base.ir
        name, producer = infinity_maker(ir, q.qelv_base.quantizer.quant_tab, ir.outputs[0])
        node, first, _ = _first_beyond_float16(ir.model, x)
    assert (name, producer.name) == (first, node.name)


@pytest.mark.parametrize("target", [None, "compiler"])
def test_an_infinity_that_a_constant_hands_on_is_no_float16_overflow(target, tmp_path, errors):
    """A mask of -inf added to small products: the run's outputs hold -inf
    as ONNX Runtime's do, and no warning comes, for float16 made none."""
    path = _product(str(tmp_path / "m.onnx"), masked=True)
    x = np.repeat(np.array([1.0, 2.0, 3.0, 4.0], np.float32)[None, :, None], 8, axis=2)
    want = ort_session(path).run(None, {"x": x})[0]
    with _float_build(path, target) as q:
        got = q.inference([x])[0]
    np.testing.assert_allclose(got, want, rtol=1e-3)
    assert np.isinf(got).sum() == 6
    assert not [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]


def _sqrt_of_negatives():
    x = np.ones((1, 4, 8), np.float32)
    x[0, 1, :3] = -1.0
    return [helper.make_node("Sqrt", ["x"], ["y"], name="root")], {"x": x}


def _infinite_beside_finite():
    z = np.zeros((1, 4, 8), np.float32)
    z[0, 2, :5] = np.inf
    return ([helper.make_node("Relu", ["x"], ["r"], name="act"), helper.make_node("Add", ["r", "z"], ["y"], name="sum")],
            {"x": np.ones((1, 4, 8), np.float32), "z": z})


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("case", [_sqrt_of_negatives, _infinite_beside_finite],
                         ids=["NaN of a square root of negatives", "an infinite input beside a finite one"])
def test_values_that_float16_did_not_make_infinite_are_no_float16_overflow(target, case, tmp_path, errors):
    """NaN out of a layer that no value overflowed, or an infinity that the
    caller gave: the outputs hold them where ONNX Runtime's do, and no
    warning comes, for float16 made no infinity."""
    nodes, feed = case()
    graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 4, 8]) for n in feed],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "m.onnx")
    onnx.save(model, path)
    want = ort_session(path).run(None, feed)[0]
    assert not np.isfinite(want).all()
    with _float_build(path, target) as q:
        got = np.asarray(q.inference(list(feed.values()))[0], np.float32)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.isinf(got), np.isinf(want))
    assert not [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]


def _concat_of_itself(path):
    """Concat(x, x) of an image x [1, 3, 4, 4]: a layer that reads the model
    input twice and hands on twice its infinities."""
    graph = helper.make_graph(
        [helper.make_node("Concat", ["x", "x"], ["y"], name="cat", axis=1)], "cat",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 4, 4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("make, shape", [(_product, (1, 4, 8)), (_concat_of_itself, (1, 3, 4, 4))],
                         ids=["product", "concat_of_itself"])
@pytest.mark.parametrize("built_on", ["drawn inputs", "the input"])
def test_a_model_input_beyond_float16_is_named_as_the_overflow(target, make, shape, built_on, tmp_path, errors):
    """A finite float32 input of 7 x 10^4 reads as inf in float16: both host
    runs name the model input, not the layer after it, with NumPy's count of
    the values that float16 holds as infinity (not that of a layer that
    reads it twice), whether the build saw the overflow on its dataset (the
    run is then watched layer by layer) or not."""
    path = make(str(tmp_path / "m.onnx"))
    x = np.ones(shape, np.float32)
    x[0, 1, :3] = 7e4
    dataset = None
    if built_on == "the input":
        # (A dataset's images are NHWC.)
        np.save(str(tmp_path / "s0.npy"), np.transpose(x, (0, 2, 3, 1)) if x.ndim == 4 else x)
        (tmp_path / "ds.txt").write_text("s0.npy\n")
        dataset = str(tmp_path / "ds.txt")
    with _float_build(path, target, dataset) as q:
        assert any("on the first 1 sample(s) of the dataset" in m for lvl, m in errors if lvl == "w") == (
            built_on == "the input")
        q.inference([x], data_format="nchw")
    [warned] = [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]
    assert "computes 'x' (the model input, in float16) as infinity" in warned
    with np.errstate(over="ignore"):
        infinite = int(np.isinf(x.astype(np.float16)).sum())
    assert "({} of {} values are infinite)".format(infinite, x.size) in warned


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_model_whose_outputs_hold_a_constant_s_infinity_runs_a_steady_call_once(target, tmp_path, errors,
                                                                                   monkeypatch):
    """The masked product's outputs hold the mask's -inf on every call: the
    first call's watched run finds no overflow behind them, and later calls
    with the same places of -inf run once. A call whose products overflow
    is still watched and warned of, and a watched run that fails loses
    nothing of the call."""
    from qelv.api.qelv_base import QELVBase
    from qelv.api.simulator import Simulator

    watched = []
    spied = (Simulator, "inference") if target is None else (QELVBase, "_inference_by_compiler")
    real = getattr(*spied)

    def spy(self, *args, overflow=None):
        if overflow is not None:
            watched.append(len(watched))
            if failing:
                raise RuntimeError("a watched run that fails")
            return real(self, *args, overflow=overflow)
        return real(self, *args)

    failing = False
    monkeypatch.setattr(*spied, spy)
    path = _product(str(tmp_path / "m.onnx"), masked=True)
    small = np.repeat(np.array([1.0, 2.0, 3.0, 4.0], np.float32)[None, :, None], 8, axis=2)
    large = np.repeat(np.array([1.0, 2.0, 3.0, 1e4], np.float32)[None, :, None], 8, axis=2)
    with _float_build(path, target) as q:
        first = [q.inference([small]) for _ in range(3)]
        assert len(watched) == 1
        failing = True
        got = q.inference([large])
        failing = False
        assert len(watched) == 2
        again = q.inference([large])
        assert len(watched) == 3
    for outputs in first:
        np.testing.assert_array_equal(outputs[0], first[0][0])
    np.testing.assert_array_equal(got[0], again[0])
    # Row 3's products overflow where the mask keeps them (the diagonal and below).
    assert np.isposinf(got[0][0, 3]).sum() == 4
    warned = [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]
    assert len(warned) == 1 and "(4 of 16 values" in warned[0], warned


def _fused_with_relu(path, kind):
    """relu(BatchNormalization(x)) or relu(Conv(x)) of x [1, 2, 4, 4] whose
    first channel is scaled by 3 x 10^4 (the compiler's host run computes
    the Relu with the layer before it in float16)."""
    gain = np.array([3e4, 1.0], np.float32)
    if kind == "BatchNormalization":
        node = helper.make_node("BatchNormalization", ["x", "gain", "zero", "zero", "one"], ["n"], name="norm")
        consts = [numpy_helper.from_array(gain, "gain"), numpy_helper.from_array(np.zeros(2, np.float32), "zero"),
                  numpy_helper.from_array(np.ones(2, np.float32), "one")]
    else:
        node = helper.make_node("Conv", ["x", "w"], ["n"], name="norm", kernel_shape=[1, 1])
        consts = [numpy_helper.from_array(np.diag(gain).reshape(2, 2, 1, 1), "w")]
    graph = helper.make_graph(
        [node, helper.make_node("Relu", ["n"], ["y"], name="act")], "fused",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 4, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 4, 4])], initializer=consts)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("kind", ["BatchNormalization", "Conv"])
def test_an_overflow_of_a_layer_run_with_the_relu_after_it_is_named(target, kind, tmp_path, errors):
    """Three values of 9 x 10^4 in the first channel overflow in the layer
    before the Relu: the compiler's host run, which computes the two in one
    pass, and the simulator name that layer as ONNX Runtime's float32 run
    finds it, with its count of infinite values."""
    path = _fused_with_relu(str(tmp_path / "m.onnx"), kind)
    x = np.full((1, 2, 4, 4), 1.0, np.float32)
    x[0, 0, 0, :3] = 3.0
    with _float_build(path, target) as q:
        q.inference([x], data_format="nchw")
    node, name, values = _first_beyond_float16(onnx.load(path), x)
    assert node.name == "norm"
    [warned] = [m for lvl, m in errors if lvl == "w" and "as infinity in this run" in m]
    assert "computes '{}' ({} 'norm') as infinity in this run".format(name, kind) in warned
    assert "({} of {} values".format(int((np.abs(values) >= 65520).sum()), values.size) in warned


def _scaled_by_a_constant(value):
    """The graph IR of y = x * c, c a float32 constant of ``value``."""
    from qelv.api.net_graph import IRGraph

    graph = helper.make_graph([helper.make_node("Mul", ["x", "c"], ["y"], name="scaled")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              initializer=[numpy_helper.from_array(np.array(value, np.float32), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return IRGraph(model), model


def _bare_simulator(ir, quant_tab, as_compiled):
    from qelv.api.simulator import Simulator

    sim = Simulator.__new__(Simulator)
    sim.ir, sim.quant_tab, sim.as_compiled = ir, quant_tab, as_compiled
    return sim


def test_a_constant_is_read_in_its_float16_form_where_the_finding_is_traced():
    # 1e5 is finite in float32 and +inf in float16: the product's +inf is
    # the constant's, handed on, not one that float16 made of the product.
    ir, _ = _scaled_by_a_constant(1e5)
    sim = _bare_simulator(ir, {"x": {"dtype": "float16"}, "y": {"dtype": "float16"}}, True)
    x = np.ones([1, 4], np.float16)
    assert sim._float16_overflow(0, 1, {"x": x, "y": np.full([1, 4], np.inf, np.float16)}) is None
    # A constant that float16 holds: the product's +inf is made here.
    ir, _ = _scaled_by_a_constant(1e4)
    sim = _bare_simulator(ir, {"x": {"dtype": "float16"}, "y": {"dtype": "float16"}}, True)
    found = sim._float16_overflow(0, 1, {"x": x * 10, "y": np.full([1, 4], np.inf, np.float16)})
    assert found is not None and found["tensor"] == "y" and not found["negative_only"], found


@pytest.mark.parametrize("as_compiled", [True, False])
def test_only_the_compiled_road_holds_a_constant_beyond_float16_as_infinite(as_compiled):
    # The NPU holds a float16 layer's constant in float16; the quantisation
    # road computes with the float32 model's value.
    ir, model = _scaled_by_a_constant(1e5)
    sim = _bare_simulator(ir, {"x": {"dtype": "float16"}, "y": {"dtype": "float16"}}, as_compiled)
    sim._fake_weight_bias(model, {})
    (const,) = model.graph.initializer
    assert float(ir.get_array(const)) == (np.inf if as_compiled else 1e5)


def test_an_infinity_made_beside_a_minus_infinity_that_an_add_hands_on_is_named():
    # a = x * -3 holds -inf alone (float16 overflows below); the Add that
    # reads it keeps signs, so the +inf of a + z is its own: the finding
    # names the Add's output. The values are NumPy's float16 arithmetic.
    from qelv.api.net_graph import IRGraph

    nodes = [helper.make_node("Mul", ["x", "c"], ["a"], name="scaled"),
             helper.make_node("Add", ["a", "z"], ["y"], name="summed")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
                                           helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              initializer=[numpy_helper.from_array(np.array(-3.0, np.float32), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    tab = {name: {"dtype": "float16"} for name in ("x", "z", "a", "y")}
    sim = _bare_simulator(IRGraph(model), tab, True)
    x = np.array([[30000, 1, 40000, -10]], np.float16)
    z = np.array([[1, 1, 1, 65500]], np.float16)
    with np.errstate(over="ignore"):
        a = x * np.float16(-3)
        y = a + z
    assert np.isneginf(a).sum() == 2 and not np.isposinf(a).any() and np.isposinf(y).sum() == 1
    found = sim._float16_overflow(0, 2, {"x": x, "z": z, "a": a, "y": y})
    assert found is not None and (found["tensor"], found["negative_only"]) == ("y", False), found


def test_an_overflow_that_reaches_no_output_is_not_told_as_finite_outputs(monkeypatch):
    # q, a product that nothing reads, overflows: no output is computed
    # from it, and none is said to be finite.
    from types import SimpleNamespace

    from qelv.api import qelv_base
    from qelv.api.net_graph import IRGraph
    from qelv.api.qelv_base import QELVBase

    nodes = [helper.make_node("Mul", ["x", "c"], ["q"], name="unread"),
             helper.make_node("Relu", ["x"], ["y"], name="kept")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])],
                              initializer=[numpy_helper.from_array(np.array(1e4, np.float32), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    b = QELVBase.__new__(QELVBase)
    b.ir = IRGraph(model)
    b.quantizer = SimpleNamespace(quant_tab={n: {"dtype": "float16"} for n in ("x", "q", "y")},
                                  param={"dtype": "float16"})
    warned = []
    monkeypatch.setattr(qelv_base.qelvLog, "w", lambda msg, *a, **k: warned.append(str(msg)))
    found = {"tensor": "q", "operator_type": "Mul", "operator_name": "unread", "count": 2, "size": 2}
    b._warn_float16_overflow(found, [np.zeros([1, 2], np.float32)])
    assert len(warned) == 1 and "the output(s) after it may hold inf or NaN" in warned[0], warned
    assert "computed from infinities" not in warned[0]


def _host_run(nodes, inputs, output, inits, kinds, target):
    import interpreter_support as S

    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, list(a.shape))
                                           for n, a in inputs.items()],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT,
                                                             list(next(iter(inputs.values())).shape))],
                              initializer=[numpy_helper.from_array(v, k) for k, v in inits.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    over = {n: {"kind": TensorProto.FLOAT16} for n in kinds}
    status, error, got = S.run(model, inputs, over, target=target, infer=False, log_level=0)
    assert status == 0, error
    return got[output]


@pytest.mark.parametrize("target", ["V2", "T3"])
def test_a_float16_layer_s_constant_from_float16_s_first_infinity_is_infinite_on_the_host(target):
    # 65520 is the first float32 value that float16 rounds to +inf: the NPU
    # multiplies by inf there, as NumPy's float16 does.
    import interpreter_support as S

    x = np.full([1, 5], 0.5, np.float16)
    c = np.array([65520, -65520, 70000, 65504, 2], np.float32)
    got = _host_run([helper.make_node("Mul", ["x", "c"], ["y"])], {"x": x}, "y", {"c": c}, ("x", "y"),
                    getattr(S, target))
    np.testing.assert_array_equal(got, x * c.astype(np.float16))


@pytest.mark.parametrize("target", ["V2", "T3"])
def test_a_float16_layer_norm_reads_its_scale_in_single_precision(target):
    """The NPU reads a layer normalisation's scale and bias in single
    precision: a scale beyond float16's range (1e5) is not held as +inf for a
    float16 layer norm, whose outputs stay those of ONNX Runtime's float32
    LayerNormalization (0 * 1e5 is 0, where 0 * inf would be NaN)."""
    import interpreter_support as S

    x = np.array([[1, 2, 3]], np.float16)
    w = np.array([0.5, 1e5, 2.0], np.float32)
    b = np.array([0.25, 0.0, -1.0], np.float32)
    node = helper.make_node("cxLayerNorm", ["x", "w", "b"], ["y"], normalized_shape=[3], elementwise_affine=1,
                            eps=1e-5)
    got = _host_run([node], {"x": x}, "y", {"w": w, "b": b}, ("x", "y"), getattr(S, target))
    ln = helper.make_node("LayerNormalization", ["x", "w", "b"], ["y"], axis=-1, epsilon=1e-5)
    reference = helper.make_model(
        helper.make_graph([ln], "r", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])],
                          initializer=[numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")]),
        opset_imports=[helper.make_opsetid("", 17)])
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    (want,) = ort_session(reference.SerializeToString(), options).run(None, {"x": x.astype(np.float32)})
    assert got.dtype == np.float16
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float16).astype(np.float32),
                               rtol=2e-3, atol=1e-3)


@pytest.mark.parametrize("held, watched", [({"x": "int8", "c": "float16", "y": "int8"}, False),
                                           ({"x": "int8", "c": "int8", "y": "float16"}, True),
                                           ({"x": "int8", "y": "int8"}, False)])
def test_only_a_layer_output_kept_in_float16_has_an_int8_build_watched(held, watched):
    # y = x * c: a table entry of float16 for the constant c alone keeps no
    # layer in float16, so the int8 build's calls are not watched for
    # float16 overflow; one for the product's output y is.
    from types import SimpleNamespace

    from qelv.api.qelv_base import QELVBase

    ir, _ = _scaled_by_a_constant(2.0)
    b = QELVBase.__new__(QELVBase)
    b.ir = ir
    b.quantizer = SimpleNamespace(quant_tab={n: {"dtype": d} for n, d in held.items()}, param={"dtype": "int8"})
    assert b._watches_float16([np.ones([1, 4], np.float32)]) is watched


@pytest.mark.parametrize("values", [[1.0, np.inf, 2.0, 3.0], [np.nan, np.inf, -np.inf, 3.0], [1.0, 0.0, 2.0, 0.0]])
def test_the_float16_warning_counts_what_the_outputs_become(monkeypatch, values):
    # What the float16 run gives (a stand-in of the simulator): one inf or
    # NaN is enough for the outputs to "become inf or NaN", counted as
    # NumPy counts them; finite outputs are "computed from infinities".
    from types import SimpleNamespace

    from qelv.api import simulator
    from qelv.api.qelv_base import QELVBase

    got = np.array([values], np.float32)

    class Run:
        def __init__(self, *a, **k):
            pass

        def inference(self, *a, **k):
            return [got]

    monkeypatch.setattr(simulator, "Simulator", Run)
    ir, _ = _scaled_by_a_constant(2.0)
    b = QELVBase.__new__(QELVBase)
    b.ir = ir
    b.inputs_meta = {"attrs": {"x": {"idx": 0, "is_output": False}}}
    text = b._float16_outputs_become({"x": np.ones([1, 4], np.float32)}, ["y"])
    bad = int(np.count_nonzero(~np.isfinite(got)))
    if bad:
        assert text == (" become inf or NaN where the float32 model is finite ({} of 4 values on these "
                        "inputs)".format(bad)), text
    else:
        assert text.startswith(" are computed from infinities: finite") and "(2 of 4 values are zero" in text, text


@pytest.mark.parametrize("kind, held", [("cxLayerNorm", 1e5), ("Mul", np.inf)])
def test_a_layer_norm_s_scale_beyond_float16_is_held_in_single_precision_on_the_compiled_road(kind, held):
    # The compiled model reads a layer normalisation's scale and bias in
    # single precision: its float16 layer keeps a scale of 1e5 as it is,
    # where another float16 layer holds it as infinity.
    from qelv.api.net_graph import IRGraph

    nodes = [helper.make_node("Mul", ["x", "scale"], ["y"], name="norm")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
                              initializer=[numpy_helper.from_array(np.full([4], 1e5, np.float32), "scale")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    ir = IRGraph(model)
    ir.node[0].op_type = kind
    model.graph.node[0].op_type = kind
    sim = _bare_simulator(ir, {"x": {"dtype": "float16"}, "y": {"dtype": "float16"}}, True)
    sim._fake_weight_bias(model, {})
    (const,) = model.graph.initializer
    assert np.all(ir.get_array(const) == np.float32(held))
