"""A float16 overflow whose infinities a later layer turns into finite
values: a layer norm as T5 exports it, x / sqrt(mean(x^2)), whose square
passes 65504 for |x| above 256, gives zeros (1 / sqrt(inf)) where ONNX
Runtime gives the normalised values. The build and every host call say so,
naming the square and what the outputs became; and neither the float16
range check nor the host runs take a mask's float32 minimum that a Softmax
or a Max reads for an overflow."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_float16_range import LIB, _float_build  # noqa: E402
from test_runtime_inference import errors  # noqa: E402,F401
from conftest import ort_session  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 4, 16]


def _rms_norm(path):
    nodes = [helper.make_node("Pow", ["x", "two"], ["sq"], name="square"),
             helper.make_node("ReduceMean", ["sq"], ["var"], axes=[-1], keepdims=1, name="mean"),
             helper.make_node("Add", ["var", "eps"], ["vare"], name="plus_eps"),
             helper.make_node("Sqrt", ["vare"], ["root"], name="root"),
             helper.make_node("Div", ["one", "root"], ["inv"], name="reciprocal"),
             helper.make_node("Mul", ["x", "inv"], ["y"], name="scaled")]
    graph = helper.make_graph(
        nodes, "rms_norm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, SHAPE)],
        initializer=[numpy_helper.from_array(np.array(2.0, np.float32), "two"),
                     numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
                     numpy_helper.from_array(np.array(1.0, np.float32), "one")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def _large(seed=0):
    # Every row holds values beyond 256: its mean square overflows.
    return np.random.default_rng(seed).uniform(300, 600, SHAPE).astype(np.float32)


def _dataset(tmp_path, samples):
    with open(tmp_path / "dataset.txt", "w") as f:
        for i, s in enumerate(samples):
            np.save(tmp_path / "s{}.npy".format(i), s)
            f.write(str(tmp_path / "s{}.npy".format(i)) + "\n")
    return str(tmp_path / "dataset.txt")


def _warned(errors, text):
    return [m for lvl, m in errors if lvl == "w" and text in m]


@pytest.mark.parametrize("target", [None, "compiler"])
def test_an_overflow_that_ends_in_finite_outputs_is_told_by_the_build_and_each_call(target, tmp_path, errors):
    path = _rms_norm(str(tmp_path / "m.onnx"))
    x = _large()
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    want = ort_session(path, options).run(None, {"x": x})[0]
    with _float_build(path, target, dataset=_dataset(tmp_path, [_large(1)])) as q:
        [built] = _warned(errors, "as infinity: on the first 1 sample(s) of the dataset")
        got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
    # ONNX Runtime's outputs are about 1; float16's are zeros, and finite.
    assert np.abs(want).min() > 0.5
    assert all(np.isfinite(g).all() and not g.any() for g in got)
    become = "the output(s) 'y' are computed from infinities: finite, but not what the float32 model gives " \
             "({0} of {0} values are zero".format(x.size)
    assert become in built and "become inf or NaN" not in built
    warned = _warned(errors, "as infinity in this run")
    assert len(warned) == 2 and warned[0] == warned[1], warned
    assert "computes 'sq' (Pow 'square') as infinity in this run" in warned[0]
    assert "({} of {} values are infinite)".format(x.size, x.size) in warned[0]
    assert become in warned[0]


def _masked_scores(path, reader, mask_value):
    """softmax(x x^T + mask) (or max(x x^T + mask, floor)) of x [1, 4, 8],
    the mask a causal one of 0 and ``mask_value``, as transformers exports
    it."""
    nodes = [helper.make_node("Transpose", ["x"], ["xt"], perm=[0, 2, 1], name="keys"),
             helper.make_node("MatMul", ["x", "xt"], ["scores"], name="product"),
             helper.make_node("Add", ["scores", "mask"], ["masked"], name="masked")]
    if reader == "Softmax":
        nodes.append(helper.make_node("Softmax", ["masked"], ["y"], axis=-1, name="probs"))
    else:
        nodes.append(helper.make_node("Max", ["masked", "floor"], ["y"], name="floored"))
    graph = helper.make_graph(
        nodes, "scores", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4])],
        initializer=[numpy_helper.from_array(np.triu(np.full((4, 4), mask_value, np.float32), 1), "mask"),
                     numpy_helper.from_array(np.array(-1e4, np.float32), "floor")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("reader", ["Softmax", "Max"])
@pytest.mark.parametrize("mask_value, gain, overflows", [
    (np.finfo(np.float32).min, 1.0, False),
    (-np.inf, 1.0, False),
    # A mask's minimum does not hide scores that do overflow.
    (np.finfo(np.float32).min, 200.0, True),
])
def test_a_mask_s_minimum_that_a_softmax_or_a_max_reads_is_no_float16_overflow(target, reader, mask_value, gain,
                                                                               overflows, tmp_path, errors):
    """No warning where only the mask passes float16's range; where the
    scores overflow too, the build and the host calls (then watched) name
    the product, not the Add whose -inf the mask's minimum makes."""
    path = _masked_scores(str(tmp_path / "m.onnx"), reader, mask_value)
    x = gain * np.random.default_rng(0).uniform(-1, 1, (1, 4, 8)).astype(np.float32)
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    want = ort_session(path, options).run(None, {"x": x})[0]
    with _float_build(path, target, dataset=_dataset(tmp_path, [x])) as q:
        got = np.asarray(q.inference([x])[0], np.float32)
    built = _warned(errors, "as infinity: on the first 1 sample(s)")
    if overflows:
        assert len(built) == 1 and "(MatMul 'product')" in built[0], built
        [ran] = _warned(errors, "as infinity in this run")
        assert "(MatMul 'product')" in ran, ran
        return
    assert built == []
    assert not _warned(errors, "as infinity in this run")
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-3)


def _mask_read_elsewhere(path, reach):
    """x x^T + mask of x [1, 4, 8], the mask a causal one of 0 and -10^5,
    read by a Softmax whose input is a model output too ("an output") or
    through a negation ("a negation"), or carried by a Transpose into a
    product by x ("a product")."""
    nodes = [helper.make_node("Transpose", ["x"], ["xt"], perm=[0, 2, 1], name="keys"),
             helper.make_node("MatMul", ["x", "xt"], ["scores"], name="product"),
             helper.make_node("Add", ["scores", "mask"], ["masked"], name="masked")]
    outputs = [("y", [1, 4, 4])]
    if reach == "an output":
        nodes.append(helper.make_node("Softmax", ["masked"], ["y"], axis=-1, name="probs"))
        outputs.append(("masked", [1, 4, 4]))
    elif reach == "a negation":
        nodes += [helper.make_node("Mul", ["masked", "minus"], ["negated"], name="negated"),
                  helper.make_node("Softmax", ["negated"], ["y"], axis=-1, name="probs")]
    else:
        nodes += [helper.make_node("Transpose", ["masked"], ["turned"], perm=[0, 2, 1], name="turned"),
                  helper.make_node("MatMul", ["turned", "x"], ["y"], name="mixed")]
        outputs = [("y", [1, 4, 8])]
    graph = helper.make_graph(
        nodes, "scores", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
        initializer=[numpy_helper.from_array(np.triu(np.full((4, 4), -1e5, np.float32), 1), "mask"),
                     numpy_helper.from_array(np.array(-1.0, np.float32), "minus")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("reach", ["an output", "a negation", "a product"])
def test_a_mask_below_float16_s_range_that_reaches_more_than_a_softmax_is_an_overflow(reach, tmp_path, errors):
    """The mask's -10^5 is -inf in float16: where the model gives it out, a
    negation turns it into +inf, or a product reads it through a Transpose,
    the build names the mask."""
    path = _mask_read_elsewhere(str(tmp_path / "m.onnx"), reach)
    x = np.random.default_rng(0).uniform(-1, 1, (1, 4, 8)).astype(np.float32)
    with _float_build(path, dataset=_dataset(tmp_path, [x])):
        pass
    built = [m for m in _warned(errors, "as infinity") if "in this run" not in m]
    assert len(built) == 1 and "the constant 'mask' as infinity" in built[0], built


def _made_mask_then_overflow(path):
    """(300 softmax(x x^T + m * 300))^2 of x [1, 4, 8] and m [1, 1, 4]
    of 0 and -300: the mask's -90,000 is made in the graph from finite
    float16 values (float16 holds it as -inf); the probabilities pass
    float16's range only in the square."""
    nodes = [helper.make_node("Transpose", ["x"], ["xt"], perm=[0, 2, 1], name="keys"),
             helper.make_node("MatMul", ["x", "xt"], ["scores"], name="product"),
             helper.make_node("Mul", ["m", "gain"], ["bias"], name="bias"),
             helper.make_node("Add", ["scores", "bias"], ["masked"], name="masked"),
             helper.make_node("Softmax", ["masked"], ["probs"], axis=-1, name="probs"),
             helper.make_node("Mul", ["probs", "gain"], ["scaled"], name="scaled"),
             helper.make_node("Mul", ["scaled", "scaled"], ["y"], name="gained")]
    graph = helper.make_graph(
        nodes, "scores", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8]),
                          helper.make_tensor_value_info("m", TensorProto.FLOAT, [1, 1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4])],
        initializer=[numpy_helper.from_array(np.array(300.0, np.float32), "gain")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_watched_call_names_the_overflow_not_a_mask_made_in_the_graph(target, tmp_path, errors):
    """The mask's -inf, made from finite values before the real overflow,
    is neither the build's overflow nor the first one of a watched call:
    both name the square."""
    path = _made_mask_then_overflow(str(tmp_path / "m.onnx"))
    x = np.random.default_rng(0).uniform(-1, 1, (1, 4, 8)).astype(np.float32)
    m = np.array([[[0, 0, 0, -300]]], np.float32)
    np.save(tmp_path / "x.npy", x)
    np.save(tmp_path / "m.npy", m)
    (tmp_path / "dataset.txt").write_text("{} {}\n".format(tmp_path / "x.npy", tmp_path / "m.npy"))
    with _float_build(path, target, dataset=str(tmp_path / "dataset.txt")) as q:
        q.inference([x, m])
    [built] = _warned(errors, "as infinity: on the first 1 sample(s)")
    [ran] = _warned(errors, "as infinity in this run")
    for text in (built, ran):
        assert "(Mul 'gained')" in text, text


def _negative_overflow(path, second=False):
    """mean(x * -300) of x [1, 4, 16] of 300 to 600: below float16's
    range only (-inf alone), read by no Softmax or Max; ``second``: beside
    it, after it, mean(x * -400) as a second output."""
    nodes = [helper.make_node("Mul", ["x", "gain"], ["big"], name="scaled"),
             helper.make_node("ReduceMean", ["big"], ["y"], axes=[-1], keepdims=1, name="mean")]
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]
    inits = [numpy_helper.from_array(np.array(-300.0, np.float32), "gain")]
    if second:
        nodes += [helper.make_node("Mul", ["x", "gain2"], ["big2"], name="scaled2"),
                  helper.make_node("ReduceMean", ["big2"], ["y2"], axes=[-1], keepdims=1, name="mean2")]
        outputs.append(helper.make_tensor_value_info("y2", TensorProto.FLOAT, None))
        inits.append(numpy_helper.from_array(np.array(-400.0, np.float32), "gain2"))
    graph = helper.make_graph(
        nodes, "negative", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)], outputs,
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
def test_an_overflow_below_float16_s_range_whose_outputs_hold_inf_is_told_by_each_call(target, tmp_path, errors):
    """-inf alone is no mask where no Softmax or Max reads it: a call whose
    outputs it makes -inf warns, as the build does."""
    path = _negative_overflow(str(tmp_path / "m.onnx"))
    x = _large()
    with _float_build(path, target, dataset=_dataset(tmp_path, [_large(1)])) as q:
        [built] = _warned(errors, "as infinity: on the first 1 sample(s) of the dataset")
        got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
    assert all(np.isneginf(g).all() for g in got)
    warned = _warned(errors, "as infinity in this run")
    assert len(warned) == 2 and warned[0] == warned[1], warned
    assert "the output(s) 'y' may hold inf or NaN" in warned[0], warned


@pytest.mark.parametrize("target", [None, "compiler"])
def test_of_two_overflows_below_float16_s_range_a_call_names_the_first(target, tmp_path, errors):
    path = _negative_overflow(str(tmp_path / "m.onnx"), second=True)
    with _float_build(path, target, dataset=_dataset(tmp_path, [_large(1)])) as q:
        q.inference([_large()])
    [ran] = _warned(errors, "as infinity in this run")
    # The layers are rewritten (the means become convolutions): the finding
    # is told by the outputs it reaches.
    assert "the output(s) 'y' may hold inf or NaN" in ran and "y2" not in ran, ran


def _negative_then_negated(path):
    """0 - x * -300 of x [1, 4, 16] of 300 to 600: the product's -inf, made
    from finite inputs, becomes +inf at the Sub after it."""
    nodes = [helper.make_node("Mul", ["x", "gain"], ["big"], name="scaled"),
             helper.make_node("Sub", ["zero", "big"], ["y"], name="negated")]
    graph = helper.make_graph(
        nodes, "negated", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.array(-300.0, np.float32), "gain"),
                     numpy_helper.from_array(np.array(0.0, np.float32), "zero")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_layer_that_turns_a_handed_on_minus_infinity_into_plus_infinity_is_not_named(target, tmp_path, errors):
    path = _negative_then_negated(str(tmp_path / "m.onnx"))
    with _float_build(path, target, dataset=_dataset(tmp_path, [_large(1)])) as q:
        q.inference([_large()])
    [ran] = _warned(errors, "as infinity in this run")
    assert "(Mul 'scaled')" in ran and "negated" not in ran, ran


def _fused_mask_scores(path, mask_value, softmax, weight=300.0):
    """(x W + mask) of x [1, 4, 16] and W of 300s, then a Softmax or
    nothing: the mask holds ``mask_value`` on half the keys, one value per
    key, which the optimiser fuses into the product as its bias."""
    mask = np.zeros(8, np.float32)
    mask[4:] = mask_value
    nodes = [helper.make_node("MatMul", ["x", "w"], ["scores"], name="product"),
             helper.make_node("Add", ["scores", "mask"], ["masked"], name="masked")]
    out = "masked"
    if softmax:
        nodes.append(helper.make_node("Softmax", ["masked"], ["y"], axis=-1, name="probs"))
        out = "y"
    graph = helper.make_graph(
        nodes, "fused_mask", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 16])],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, 4, 8])],
        initializer=[numpy_helper.from_array(np.full((16, 8), weight, np.float32), "w"),
                     numpy_helper.from_array(mask, "mask")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("mask_value, softmax", [(-np.inf, True), (-np.inf, False),
                                                 (np.finfo(np.float32).min, True)])
def test_an_overflow_beside_a_constant_mask_fused_into_its_layer_is_told(target, mask_value, softmax, tmp_path,
                                                                          errors):
    """Scores of 480,000 (beyond float16) with a constant mask of -inf or
    float32's minimum added in the same layer: the build given a dataset and
    every call name the product, though the mask's -inf stands beside the
    overflow in the layer's float32 and float16 outputs."""
    path = _fused_mask_scores(str(tmp_path / "m.onnx"), mask_value, softmax)
    x = np.full((1, 4, 16), 100.0, np.float32)
    with _float_build(path, target, dataset=_dataset(tmp_path, [x])) as q:
        [built] = _warned(errors, "as infinity: on the first 1 sample(s) of the dataset")
        got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
    assert "(Conv 'product" in built or "(MatMul 'product" in built, built
    assert "from 480000" in built or "to 480000" in built, built
    assert all(not np.isfinite(g).all() for g in got)
    warned = _warned(errors, "as infinity in this run")
    assert len(warned) == 2, warned
    assert "'product" in warned[0] and "pass float16's largest value 65504" in warned[0], warned


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("mask_value", [-np.inf, np.finfo(np.float32).min, -1e9])
def test_scores_within_float16_beside_a_constant_mask_fused_into_their_layer_are_quiet(target, mask_value, tmp_path,
                                                                                        errors):
    # The same layer of scores of 1,600: the mask alone, which the
    # Softmax takes as -inf, is no overflow.
    path = _fused_mask_scores(str(tmp_path / "m.onnx"), mask_value, True, weight=1.0)
    x = np.full((1, 4, 16), 100.0, np.float32)
    with _float_build(path, target, dataset=_dataset(tmp_path, [x])) as q:
        got = [np.asarray(q.inference([x])[0], np.float32) for _ in range(2)]
    assert all(np.isfinite(g).all() for g in got)
    np.testing.assert_allclose(got[0][..., :4], 0.25, atol=1e-3)
    assert _warned(errors, "as infinity") == []


def _negative_then_positive(path):
    """mean(x * -300), then mean(x * 300) of x [1, 4, 16] of 300 to 600: a
    -inf alone, then a +inf, both made from finite inputs."""
    nodes = [helper.make_node("Mul", ["x", "down"], ["low"], name="scaled_down"),
             helper.make_node("ReduceMean", ["low"], ["y"], axes=[-1], keepdims=1, name="mean_down"),
             helper.make_node("Mul", ["x", "up"], ["high"], name="scaled_up"),
             helper.make_node("ReduceMean", ["high"], ["z"], axes=[-1], keepdims=1, name="mean_up")]
    graph = helper.make_graph(
        nodes, "both", [helper.make_tensor_value_info("x", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.array(-300.0, np.float32), "down"),
                     numpy_helper.from_array(np.array(300.0, np.float32), "up")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_plus_infinity_after_a_minus_infinity_alone_is_told_as_passing_the_largest_value(target, tmp_path,
                                                                                           errors):
    # The +inf made after the -inf alone takes the finding's place: it is
    # of values that pass float16's largest value.
    path = _negative_then_positive(str(tmp_path / "m.onnx"))
    with _float_build(path, target, dataset=_dataset(tmp_path, [_large(1)])) as q:
        q.inference([_large()])
    ran = _warned(errors, "as infinity in this run")
    assert ran and "pass float16's largest value 65504" in ran[0], ran
