"""Weight sparsity: on networks with channels that can never reach their
activations, ONNX Runtime's outputs stay the same for inputs inside the range
the dataset implies (bit for bit when the input range is unbounded) while
weights are erased; the range of each operator kind, the input ranges from the
dataset list and the cases that must keep their weights."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import weight_sparsity as ws
from qelv.api.net_graph import IRGraph
from conftest import ort_session


def _model(nodes, inputs, outputs, inits, opset=13):
    model = h.make_model(h.make_graph(nodes, "g", inputs, outputs, inits), opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _vi(name, shape):
    return h.make_tensor_value_info(name, T.FLOAT, shape)


def _cnn(seed=0, constant_channel=True):
    """x [1,3,8,8] -> Conv(pad) -> BN -> Relu -> MaxPool -> depthwise Conv ->
    Relu -> grouped Conv -> Relu, Concat with a Clip branch, Add -> y; some
    channels are made unreachable (all weights and the bias below 0 in front
    of a Relu) or constant (a zero scale in the BN, unless
    ``constant_channel`` is false)."""
    rng = np.random.default_rng(seed)
    f = np.float32
    w1 = rng.standard_normal((8, 3, 3, 3)).astype(f) * 0.2
    b1 = rng.standard_normal(8).astype(f) * 0.1
    w1[2] = -np.abs(w1[2])
    b1[2] = -0.5
    gamma = rng.uniform(0.5, 1.5, 8).astype(f)
    if constant_channel:
        gamma[5] = 0.0
    beta = rng.standard_normal(8).astype(f) * 0.1
    beta[5] = -0.3
    mean = rng.standard_normal(8).astype(f) * 0.1
    var = rng.uniform(0.5, 1.5, 8).astype(f)
    wd = rng.standard_normal((8, 1, 3, 3)).astype(f) * 0.3
    bd = rng.standard_normal(8).astype(f) * 0.1
    wd[6] = -np.abs(wd[6])
    bd[6] = -0.2
    wg = rng.standard_normal((8, 4, 1, 1)).astype(f) * 0.3
    bg = rng.standard_normal(8).astype(f) * 0.1
    wg[1] = -np.abs(wg[1])
    bg[1] = -0.1
    wc = rng.standard_normal((8, 8, 1, 1)).astype(f) * 0.3
    bc = np.zeros(8, f)
    inits = [nh.from_array(a, n) for a, n in ((w1, "w1"), (b1, "b1"), (gamma, "g"), (beta, "be"), (mean, "mu"),
                                              (var, "var"), (wd, "wd"), (bd, "bd"), (wg, "wg"), (bg, "bg"),
                                              (wc, "wc"), (bc, "bc"), (np.array(0.0, f), "lo"),
                                              (np.array(0.5, f), "hi"))]
    nodes = [h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
             h.make_node("Relu", ["c1"], ["r1"]),
             h.make_node("BatchNormalization", ["r1", "g", "be", "mu", "var"], ["n1"]),
             h.make_node("Relu", ["n1"], ["r2"]),
             h.make_node("MaxPool", ["r2"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
             h.make_node("Conv", ["p1", "wd", "bd"], ["d1"], group=8, pads=[1, 1, 1, 1], name="dw"),
             h.make_node("Relu", ["d1"], ["r3"]),
             h.make_node("Conv", ["r3", "wg", "bg"], ["g1"], group=2, name="gconv"),
             h.make_node("Relu", ["g1"], ["r4"]),
             h.make_node("Conv", ["r3", "wc", "bc"], ["k1"], name="conv_c"),
             h.make_node("Clip", ["k1", "lo", "hi"], ["k2"]),
             h.make_node("Concat", ["r4", "k2"], ["cat"], axis=1),
             h.make_node("GlobalAveragePool", ["cat"], ["gap"]),
             h.make_node("Add", ["gap", "gap"], ["y"])]
    return _model(nodes, [_vi("x", [1, 3, 8, 8])], [_vi("y", None)], inits)


def _fc():
    """v [2,16] -> Gemm(transB) -> Relu -> MatMul -> Relu -> y."""
    rng = np.random.default_rng(1)
    f = np.float32
    w = rng.standard_normal((8, 16)).astype(f) * 0.2
    b = rng.standard_normal((1, 8)).astype(f) * 0.1
    w[3] = -np.abs(w[3])
    b[0, 3] = -0.4
    m = rng.standard_normal((8, 6)).astype(f) * 0.3
    m[:, 4] = -np.abs(m[:, 4])
    nodes = [h.make_node("Gemm", ["v", "w", "b"], ["a"], transB=1, name="fc1"),
             h.make_node("Relu", ["a"], ["ra"]),
             h.make_node("MatMul", ["ra", "m"], ["mm"], name="fc2"),
             h.make_node("Relu", ["mm"], ["y"])]
    return _model(nodes, [_vi("v", [2, 16])], [_vi("y", [2, 6])],
                  [nh.from_array(w, "w"), nh.from_array(b, "b"), nh.from_array(m, "m")])


def _meta(model, dataset=None, mean=0.0, std=1.0):
    attrs = {}
    for vi in model.graph.input:
        shape = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        c = shape[1] if len(shape) > 1 else 1
        attrs[vi.name] = {"mean": [mean] * c, "std": [std] * c}
    return {"dataset": dataset, "attrs": attrs}


def _uint8_dataset(tmp_path, shape):
    np.save(tmp_path / "s0.npy", np.zeros(shape, np.uint8))
    (tmp_path / "list.txt").write_text("s0.npy\n")
    return str(tmp_path / "list.txt")


def _run(model, feed):
    return ort_session(model.SerializeToString()).run(None, feed)[0]


def _erased(before, after):
    """Initializers whose values changed."""
    b = {i.name: nh.to_array(i) for i in before.graph.initializer}
    return sorted(i.name for i in after.graph.initializer if i.name in b and not np.array_equal(b[i.name],
                                                                                               nh.to_array(i)))


@pytest.mark.parametrize("make, name, shape", [(_cnn, "x", (1, 3, 8, 8)), (_fc, "v", (2, 16))], ids=["cnn", "fc"])
@pytest.mark.parametrize("mean, std", [(0.0, 255.0), (127.5, 127.5)])
def test_outputs_unchanged_inside_the_range(tmp_path, make, name, shape, mean, std):
    model = make()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    dataset = _uint8_dataset(tmp_path, shape)
    assert ws.weight_sparsity(ir, _meta(model, dataset, mean=mean, std=std)) is True
    assert _erased(model, ir.model)
    onnx.checker.check_model(ir.model)
    rng = np.random.default_rng(5)
    for _ in range(5):
        # Images on the 0-255 scale, normalised by mean and std.
        feed = {name: ((rng.integers(0, 256, shape) - mean) / std).astype(np.float32)}
        np.testing.assert_allclose(_run(ir.model, feed), _run(model, feed), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("make, name, shape", [(lambda: _cnn(constant_channel=False), "x", (1, 3, 8, 8)),
                                               (_fc, "v", (2, 16))], ids=["cnn", "fc"])
def test_outputs_bit_for_bit_with_unbounded_inputs(make, name, shape):
    model = make()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    # Channels behind a Relu can still be found dead; a constant channel would
    # be folded into a bias, which rounds differently.
    assert ws.weight_sparsity(ir, _meta(model)) is True
    # The reference keeps the graph IR's form (its initializers are graph
    # inputs too, which decides ONNX Runtime's kernels).
    reference = IRGraph(onnx.ModelProto.FromString(model.SerializeToString())).model
    assert _erased(reference, ir.model)
    rng = np.random.default_rng(6)
    for _ in range(5):
        feed = {name: (rng.standard_normal(shape) * 10).astype(np.float32)}
        assert np.array_equal(_run(ir.model, feed), _run(reference, feed))


def test_channel_sums_kept_between_walks_follow_erased_weights(monkeypatch):
    # The CNN's depthwise and grouped weights are erased in the first walk and
    # met again in the second: sums kept from before the erasing would give
    # other ranges there, so the model must be the one of fresh sums.
    def sparsified():
        model = _cnn()
        ir = IRGraph(model)
        ws.weight_sparsity(ir, _meta(model))
        return ir.model.SerializeToString()

    kept = sparsified()
    monkeypatch.setattr(ws, "_key", lambda sums, *key: None)
    assert kept == sparsified()


def test_what_the_cnn_erases(tmp_path):
    model = _cnn()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    ws.weight_sparsity(ir, _meta(model, _uint8_dataset(tmp_path, (1, 3, 8, 8)), 0.0, 255.0))
    w1 = ir.get_const("w1")
    # Inputs in [0, 1]: channel 2 of the first convolution never gets above 0.
    assert not w1[2].any() and ir.get_const("b1")[2] == 0 and w1[0].any()
    assert not ir.get_const("wd")[6].any() and not ir.get_const("wg")[1].any()
    # The BN channel with a zero scale is constant: the grouped convolution
    # behind it takes that channel into its bias.
    assert not ir.get_const("wg")[:, 1].any() or not ir.get_const("wg")[4:, 1].any()


def _model_output_behind_relu():
    """A Conv whose output is a model output and also feeds a Relu."""
    w = -np.ones((2, 1, 1, 1), np.float32)
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("Relu", ["c"], ["y"])]
    return _model(nodes, [_vi("x", [1, 1, 2, 2])], [_vi("y", None), _vi("c", None)], [nh.from_array(w, "w")])


def _model_output_behind_pool():
    """The same through a MaxPool whose output is a model output."""
    w = -np.ones((2, 1, 1, 1), np.float32)
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("MaxPool", ["c"], ["p"], kernel_shape=[1, 1]),
             h.make_node("Relu", ["p"], ["y"])]
    return _model(nodes, [_vi("x", [1, 1, 2, 2])], [_vi("y", None), _vi("p", None)], [nh.from_array(w, "w")])


def _model_output_into_depthwise():
    """A Relu output that is a model output and feeds a depthwise Conv whose
    channel 0 never gets above 0 in front of another Relu."""
    w = np.ones((2, 1, 1, 1), np.float32)
    wd = np.array([-1.0, 1.0], np.float32).reshape(2, 1, 1, 1)
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("Relu", ["c"], ["r"]),
             h.make_node("Conv", ["r", "wd"], ["d"], group=2), h.make_node("Relu", ["d"], ["y"])]
    return _model(nodes, [_vi("x", [1, 1, 2, 2])], [_vi("y", None), _vi("r", None)],
                  [nh.from_array(w, "w"), nh.from_array(wd, "wd")])


def _width_constant_add():
    """An Add of a constant of shape [W] (W equal to the channel count): it
    broadcasts along the width, so every channel gets both of its values."""
    nodes = [h.make_node("Add", ["x", "k"], ["a"]), h.make_node("Relu", ["a"], ["r"]),
             h.make_node("Conv", ["r", "w"], ["y"])]
    return _model(nodes, [_vi("x", [1, 2, 2, 2])], [_vi("y", None)],
                  [nh.from_array(np.array([-10.0, 10.0], np.float32), "k"),
                   nh.from_array(np.array([[1, 2], [3, 4]], np.float32).reshape(2, 2, 1, 1), "w")])


@pytest.mark.parametrize("make, shape", [(_model_output_behind_relu, (1, 1, 2, 2)),
                                         (_model_output_behind_pool, (1, 1, 2, 2)),
                                         (_model_output_into_depthwise, (1, 1, 2, 2)),
                                         (_width_constant_add, (1, 2, 2, 2))],
                         ids=["relu", "pool", "depthwise", "width-add"])
def test_every_model_output_stays_inside_the_range(tmp_path, make, shape):
    """Narrowing only where no other reader, and no model output, sees the
    values that the narrowing lets change; constants broadcast as ONNX
    does."""
    model = make()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    reference = IRGraph(onnx.ModelProto.FromString(model.SerializeToString())).model
    ws.weight_sparsity(ir, _meta(model, _uint8_dataset(tmp_path, shape), 0.0, 255.0))
    sess = ort_session(ir.model.SerializeToString())
    ref = ort_session(reference.SerializeToString())
    feed = {"x": (np.random.default_rng(7).integers(0, 256, shape) / 255.0).astype(np.float32)}
    for got, want in zip(sess.run(None, feed), ref.run(None, feed)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


def _constant_channels_into_padded_convolutions():
    """x [1,4,6,6] -> BN with channel 1 constant at 0.7 and channel 3 at 0
    (zero scales, then a Relu) -> a padded depthwise Conv with multiplier 2
    (output channels 2i and 2i+1 read input channel i) -> Relu, and a padded
    dense Conv, both model outputs. The border positions of a padded
    convolution see zeros, not the constant, so neither may take a nonzero
    constant into its bias."""
    rng = np.random.default_rng(4)
    f = np.float32
    gamma = np.array([1.0, 0.0, 0.8, 0.0], f)
    beta = np.array([0.1, 0.7, -0.2, -0.4], f)
    inits = [nh.from_array(gamma, "g"), nh.from_array(beta, "be"), nh.from_array(np.zeros(4, f), "mu"),
             nh.from_array(np.ones(4, f), "var"),
             nh.from_array(rng.standard_normal((8, 1, 3, 3)).astype(f), "wd"),
             nh.from_array(rng.standard_normal(8).astype(f) * 0.1, "bd"),
             nh.from_array(rng.standard_normal((4, 4, 3, 3)).astype(f), "wc")]
    nodes = [h.make_node("BatchNormalization", ["x", "g", "be", "mu", "var"], ["n"]),
             h.make_node("Relu", ["n"], ["r"]),
             h.make_node("Conv", ["r", "wd", "bd"], ["d"], group=4, pads=[1, 1, 1, 1], name="dw2"),
             h.make_node("Relu", ["d"], ["y"]),
             h.make_node("Conv", ["r", "wc"], ["z"], pads=[1, 1, 1, 1], name="dense")]
    return _model(nodes, [_vi("x", [1, 4, 6, 6])], [_vi("y", None), _vi("z", None)], inits)


def test_constant_channels_into_padded_and_multiplied_depthwise_convolutions(tmp_path):
    """Channel multiplier 2 maps output channel i to input channel i // 2; a
    constant input is never folded into the bias of a padded convolution.
    The outputs stay ONNX Runtime's while the channels that read the zero
    channel are erased."""
    model = _constant_channels_into_padded_convolutions()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    reference = IRGraph(onnx.ModelProto.FromString(model.SerializeToString())).model
    ws.weight_sparsity(ir, _meta(model, _uint8_dataset(tmp_path, (1, 4, 6, 6)), 0.0, 255.0))
    wd = ir.get_const("wd")
    assert not wd[6:].any() and wd[:6].all()  # outputs 6 and 7 read the zero channel 3
    sess = ort_session(ir.model.SerializeToString())
    ref = ort_session(reference.SerializeToString())
    rng = np.random.default_rng(8)
    for _ in range(3):
        feed = {"x": (rng.integers(0, 256, (1, 4, 6, 6)) / 255.0).astype(np.float32)}
        for got, want in zip(sess.run(None, feed), ref.run(None, feed)):
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_shared_weights_and_matmul_biases_stay():
    rng = np.random.default_rng(2)
    w = rng.standard_normal((4, 3, 1, 1)).astype(np.float32)
    w[1] = -np.abs(w[1])
    b = np.array([0.1, -0.5, 0.2, 0.3], np.float32)
    nodes = [h.make_node("Relu", ["x"], ["rx"]),
             h.make_node("Conv", ["rx", "w", "b"], ["c"]), h.make_node("Relu", ["c"], ["y"]),
             h.make_node("Conv", ["x", "w", "b"], ["y2"])]
    model = _model(nodes, [_vi("x", [1, 3, 2, 2])], [_vi("y", None), _vi("y2", None)],
                   [nh.from_array(w, "w"), nh.from_array(b, "b")])
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    assert ws.weight_sparsity(ir, _meta(model)) is False
    assert np.array_equal(ir.get_const("w"), w)
    # A MatMul channel that a Relu cuts, with a non-zero constant to carry:
    # the MatMul has no bias, so the weight stays.
    m = np.full((3, 2), -1.0, np.float32)
    nodes = [h.make_node("Relu", ["v"], ["rv"]), h.make_node("Add", ["rv", "one"], ["a"]),
             h.make_node("MatMul", ["a", "m"], ["mm"]), h.make_node("Clip", ["mm", "lo"], ["y"])]
    model = _model(nodes, [_vi("v", [2, 3])], [_vi("y", None)],
                   [nh.from_array(m, "m"), nh.from_array(np.float32(1.0), "one"),
                    nh.from_array(np.float32(-1.0), "lo")])
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    assert ws.weight_sparsity(ir, _meta(model)) is False
    assert np.array_equal(ir.get_const("m"), m)


# --------------------------------------------------------------------------
# Input ranges


def test_input_ranges_from_the_dataset(tmp_path, qlog):
    model = _model([h.make_node("Add", ["x", "z"], ["y"])], [_vi("x", [1, 3, 2, 2]), _vi("z", [1, 3, 2, 2])],
                   [_vi("y", None)], [])
    ir = IRGraph(model)
    (tmp_path / "sub").mkdir()
    np.save(tmp_path / "sub" / "a.npy", np.zeros((2,), np.float32))
    (tmp_path / "sub" / "list.txt").write_text("img.PNG  a.npy\nbad.txt\n")
    meta = _meta(model)
    meta["dataset"] = str(tmp_path / "sub" / "list.txt")
    meta["attrs"]["x"] = {"mean": [0, 127.5, 255], "std": [255, 127.5, 255]}
    ranges = ws._range_input(ir, meta)
    assert [r.tolist() for r in ranges["x"]] == [[0.0, -1.0, -1.0], [1.0, 1.0, 0.0]]
    assert [r.tolist() for r in ranges["z"]] == [[-np.inf] * 3, [np.inf] * 3]
    (tmp_path / "sub" / "list.txt").write_text("img.png\n")
    with pytest.raises(ValueError, match=r"The input num: 1 in .*list.txt not match input num: 2 in model !"):
        ws._range_input(ir, meta)
    (tmp_path / "sub" / "list.txt").write_text("img.png a.bin\n")
    with pytest.raises(ValueError, match="Unsupport file a.bin!"):
        ws._range_input(ir, meta)


# --------------------------------------------------------------------------
# The per-channel core and the handlings


def _r(lo, hi):
    return [np.array(lo, np.float32), np.array(hi, np.float32)]


@pytest.mark.parametrize("w, b, i_range, o_range, kw, want_o, want_w, want_b, flags", [
    # Reachable [-3, -1] below the stored [0, 5]: erased, the bias is 0.
    ([[-1.0, -2.0]], [0.0], ([1.0], [1.0]), ([0.0], [5.0]), {"has_pads": True}, ([0.0], [0.0]), [[0, 0]], [0.0],
     (True, False, False)),
    # Reachable [1, 4] inside [-10, 10]: narrowed only.
    ([[1.0, 1.0]], [0.0], ([0.5], [2.0]), ([-10.0], [10.0]), {}, ([-0.0 + 0.0], [4.0]), [[1, 1]], [0.0],
     (False, False, False)),
    # Constant input, no padding: folded into the bias.
    ([[1.0, 2.0]], [0.5], ([1.0], [1.0]), ([-10.0], [10.0]), {}, ([3.5], [3.5]), [[0, 0]], [3.5],
     (True, True, False)),
    # An infinite input bound against a zero weight sum gives no NaN.
    ([[1.0, 0.0]], [0.0], ([-np.inf], [2.0]), ([-np.inf], [np.inf]), {}, ([-np.inf], [2.0]), [[1, 0]], [0.0],
     (False, False, False)),
])
def test_channel_core(w, b, i_range, o_range, kw, want_o, want_w, want_b, flags):
    weight, bias = np.array(w, np.float32), np.array(b, np.float32)
    i_r, o_r = _r(*i_range), _r(*o_range)
    assert ws._range_channel(weight, bias, i_r, o_r, **kw) == flags
    assert [o_r[0].tolist(), o_r[1].tolist()] == [list(want_o[0]), list(want_o[1])]
    assert weight.tolist() == want_w and bias.tolist() == want_b


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(5, 0), (3, 7), (40, 9), (16, 130), (6, 4608), (0, 9)],
                         ids=["empty rows", "short", "3x3", "past a block", "many blocks", "no rows"])
@pytest.mark.parametrize("rows_at_once", [None, 2], ids=["all rows", "two rows at a time"])
def test_channel_sums_are_numpys_sums_of_each_row(monkeypatch, dtype, shape, rows_at_once):
    # All channels at once must give each channel's own NumPy sum bit for
    # bit: a sum in another order moves ranges and erased biases. A large
    # weight's rows are summed a block of rows at a time.
    if rows_at_once:
        monkeypatch.setattr(ws, "_SUM_ELEMENTS", rows_at_once * shape[1] + 1)
    rng = np.random.default_rng(sum(shape))
    rows = (rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 1, shape)).astype(dtype)
    rows[rng.random(shape) < 0.2] = 0
    if shape[0] > 2:
        rows[1] = np.abs(rows[1])  # a row without negatives
    for mask in (rows < 0, rows > 0):
        want = np.array([row[m].sum() for row, m in zip(rows, mask)], dtype).reshape(-1)
        got = ws._row_sums(rows, mask)
        assert got.dtype == dtype and got.tobytes() == want.tobytes()


def test_depthwise_core_narrows_its_input_and_the_inverted_interval_is_refused():
    weight = np.array([[[[-1.0]]], [[[1.0]]]], np.float32)
    bias = np.zeros(2, np.float32)
    i_r, o_r = _r([1.0, 1.0], [2.0, 2.0]), _r([0.0, 0.0], [9.0, 9.0])
    assert ws._range_channel(weight, bias, i_r, o_r, depth=True, has_pads=True) == (True, False, True)
    assert i_r[0].tolist() == [0.0, 1.0] and i_r[1].tolist() == [0.0, 2.0]
    with pytest.raises(ValueError, match="conv 0: i_min_ 2.0 > i_max_ 1.0 !"):
        ws._range_channel(weight, bias, _r([2.0, 2.0], [1.0, 1.0]), o_r, name="conv")


def test_padded_convolution_keeps_constant_input_channels():
    weight = np.ones((2, 2, 3, 3), np.float32)
    bias = np.zeros(2, np.float32)
    i_r, o_r = _r([3.0, -1.0], [3.0, 1.0]), _r([-np.inf] * 2, [np.inf] * 2)
    ws._range_channel(weight, bias, i_r, o_r, has_pads=True)
    assert weight.all() and not bias.any()
    ws._range_channel(weight, bias, i_r, o_r, has_pads=False)
    assert not weight[:, 0].any() and weight[:, 1].all() and bias.tolist() == [27.0, 27.0]


def test_activation_and_eltwise_ranges():
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("Relu", ["c"], ["r"]),
             h.make_node("LeakyRelu", ["c"], ["l"]), h.make_node("Add", ["r", "k"], ["a"]),
             h.make_node("Concat", ["r", "kc"], ["cat"], axis=1)]
    model = _model(nodes, [_vi("x", [1, 2, 1, 1])], [_vi("a", None), _vi("l", None), _vi("cat", None)],
                   [nh.from_array(np.ones((2, 2, 1, 1), np.float32), "w"),
                    nh.from_array(np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1), "k"),
                    nh.from_array(np.arange(4, dtype=np.float32).reshape(1, 2, 2, 1), "kc")])
    ir = IRGraph(model)
    ranges = {"c": _r([-4.0, -4.0], [5.0, 5.0])}
    assert ws._range_act(ir, ir.node[1], ranges) is False  # two readers of c
    assert ranges["r"][0].tolist() == [0.0, 0.0] and ranges["c"][0].tolist() == [-4.0, -4.0]
    ws._range_leakyrelu(ir, ir.node[2], ranges)
    assert ranges["l"][0].tolist() == pytest.approx([-0.04, -0.04]) and ranges["l"][1].tolist() == [5.0, 5.0]
    ws._range_add(ir, ir.node[3], ranges)
    assert ranges["a"][0].tolist() == [1.0, -1.0] and ranges["a"][1].tolist() == [6.0, 4.0]
    ws._range_concat(ir, ir.node[4], ranges)
    assert ranges["cat"][0].tolist() == [0.0, 0.0, 0.0, 2.0] and ranges["cat"][1].tolist() == [5.0, 5.0, 1.0, 3.0]


@pytest.mark.parametrize("attrs, lo, hi", [({"min": -1.0, "max": 2.0}, -1.0, 2.0), ({"max": 2.0}, -4.0, 2.0),
                                            ({"min": -1.0}, -1.0, 5.0), ({}, -4.0, 5.0)])
def test_clip_attribute_bounds_cut_the_range(attrs, lo, hi):
    """A Clip before operator set 11 holds its bounds as attributes."""
    model = _model([h.make_node("Clip", ["x"], ["y"], **attrs)], [_vi("x", [1, 2, 1, 1])], [_vi("y", None)], [],
                   opset=10)
    ir, ranges = IRGraph(model), {"x": _r([-4.0, -4.0], [5.0, 5.0])}
    ws._range_act(ir, ir.node[0], ranges)
    assert ranges["y"][0].tolist() == [lo, lo] and ranges["y"][1].tolist() == [hi, hi]


def test_batch_normalisation_ranges():
    nodes = [h.make_node("Relu", ["x"], ["r"]),
             h.make_node("BatchNormalization", ["r", "g", "b", "m", "v"], ["y"], epsilon=0.0)]
    consts = {"g": [1.0, 1.0, -2.0, -1.0], "b": [2.0, 5.0, 1.0, 0.5], "m": [0.0] * 4, "v": [1.0] * 4}
    model = _model(nodes, [_vi("x", [1, 4, 1, 1])], [_vi("y", None)],
                   [nh.from_array(np.array(v, np.float32), k) for k, v in consts.items()])
    ir = IRGraph(model)
    ranges = {"r": _r([-5.0, 0.0, 0.0, 1.0], [-3.0, 3.0, 3.0, 2.0]), "y": _r([0.0] * 4, [4.0, 4.0, 4.0, 0.0])}
    assert ws._range_bn(ir, ir.node[1], ranges) is True
    # Channel 0: [-3, -1] collapses onto 0, but an input of 0 would give the
    # shift 2: the input stays. Channel 1: [5, 8] collapses onto 4 and the
    # shift 5 is one of the reachable values: the input is narrowed to
    # [0, 0]. Channel 2: [-5, 1] within [0, 4] gives [0, 1]. Channel 3:
    # [-1.5, -0.5] collapses onto the stored [0, 0] (a Relu behind); the
    # shift 0.5 lies outside the reachable values, so the input stays.
    assert ranges["y"][0].tolist() == [0.0, 4.0, 0.0, 0.0] and ranges["y"][1].tolist() == [0.0, 4.0, 1.0, 0.0]
    assert ranges["r"][0].tolist() == [-5.0, 0.0, 0.0, 1.0] and ranges["r"][1].tolist() == [-3.0, 0.0, 3.0, 2.0]


def test_the_optimiser_stage_runs_it(tmp_path, qlog):
    from qelv.api.graph_refiner import GraphRefiner

    model = _cnn()
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    meta = _meta(model, _uint8_dataset(tmp_path, (1, 3, 8, 8)), 0.0, 255.0)
    assert GraphRefiner(ir, meta, None, None).weight_sparsity() is True
    assert qlog.has("weight_sparsity done.", "INFO") and not ir.get_const("w1")[2].any()


def test_unknown_channel_counts_are_left_alone():
    """Tensors whose shapes the graph does not know get one-channel ranges;
    the handlings then change nothing rather than fail."""
    w = np.ones((4, 3, 1, 1), np.float32)
    consts = [nh.from_array(w, "w")] + [nh.from_array(np.ones(4, np.float32), n) for n in ("g", "b", "m", "v")]
    nodes = [h.make_node("Conv", ["x", "w"], ["c"]), h.make_node("Relu", ["c"], ["r"]),
             h.make_node("BatchNormalization", ["r", "g", "b", "m", "v"], ["y"])]
    ir = IRGraph(_model(nodes, [_vi("x", [1, 3, 2, 2])], [_vi("y", None)], consts))
    for name in ("r", "y"):
        ir.operands[name].shape = []
    assert ws.weight_sparsity(ir, _meta(_model(nodes, [_vi("x", [1, 3, 2, 2])], [_vi("y", None)], consts))) is False
    assert np.array_equal(ir.get_const("w"), w)
