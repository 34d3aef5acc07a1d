"""Models whose build returned 0 while the compiled model's host run
(init_runtime(target="compiler")) then failed: each now builds and runs on
the host, beside ONNX Runtime."""

import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv import QELV
from conftest import ort_session


def _model(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "m", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model


def _tokens_model(channels=16):
    """A patch Conv, its tokens, a LayerNorm pattern, then two outputs: the
    hidden state and a Gather of token 0 (the form of a ViT's class token,
    facebook/dinov2-small's)."""
    rng = np.random.default_rng(0)
    c = channels
    inits = [numpy_helper.from_array(rng.standard_normal((c, 3, 8, 8)).astype(np.float32) * 0.1, "w"),
             numpy_helper.from_array(np.zeros(c, np.float32), "b"),
             numpy_helper.from_array(np.array([1, c, 16], np.int64), "shape"),
             numpy_helper.from_array(np.array(2.0, np.float32), "two"),
             numpy_helper.from_array(np.array(1e-6, np.float32), "eps"),
             numpy_helper.from_array((rng.standard_normal(c) * 0.5 + 1).astype(np.float32), "gamma"),
             numpy_helper.from_array((rng.standard_normal(c) * 0.1).astype(np.float32), "beta"),
             numpy_helper.from_array(np.array(0, np.int64), "zero")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[8, 8], strides=[8, 8]),
             helper.make_node("Reshape", ["c", "shape"], ["r"]),
             helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1]),
             helper.make_node("ReduceMean", ["t"], ["m"], axes=[-1]),
             helper.make_node("Sub", ["t", "m"], ["d"]),
             helper.make_node("Pow", ["d", "two"], ["p"]),
             helper.make_node("ReduceMean", ["p"], ["v"], axes=[-1]),
             helper.make_node("Add", ["v", "eps"], ["ve"]),
             helper.make_node("Sqrt", ["ve"], ["s"]),
             helper.make_node("Div", ["d", "s"], ["n"]),
             helper.make_node("Mul", ["n", "gamma"], ["g"]),
             helper.make_node("Add", ["g", "beta"], ["hidden"]),
             helper.make_node("Gather", ["hidden", "zero"], ["cls"], axis=1)]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 32, 32])],
                  [helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1, 16, c]),
                   helper.make_tensor_value_info("cls", TensorProto.FLOAT, [1, c])], inits)


@pytest.mark.parametrize("platform", ["zv0710", "zq1530"])
def test_int8_class_token_gather_runs_on_the_host(platform, tmp_path):
    """On T3 the outputs stay int16 and the token-0 Gather becomes an int16
    Slice, which the host run had no kernel for."""
    model = _tokens_model()
    path = str(tmp_path / "tokens.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(1)
    lines = []
    for i in range(4):
        name = str(tmp_path / "x{}.npy".format(i))
        np.save(name, rng.standard_normal((1, 32, 32, 3)).astype(np.float32))
        lines.append(name + "\n")
    dataset = str(tmp_path / "dataset.txt")
    with open(dataset, "w") as f:
        f.writelines(lines)
    x = np.load(str(tmp_path / "x0.npy")).transpose(0, 3, 1, 2).copy()
    want = ort_session(model.SerializeToString()).run(None, {"x": x})
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], ["nchw"])
    finally:
        q.release()
    assert got is not None and len(got) == 2
    for g, w in zip(got, want):
        g = np.asarray(g, np.float64).reshape(w.shape)
        # int8 codes of values up to about 5: a few steps of the scale.
        assert np.abs(g - w).max() < 0.05 * np.abs(w).max()


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_a_framing_conv1d_beyond_the_stride_limit_builds_with_a_warning_naming_it(platform, tmp_path, caplog):
    """silero-vad's STFT: a 1-D Conv of kernel 256 at stride 128, refused on
    every chip ("Invalid kernel width of 256"), is computed over blocks of
    one stride and named in a warning."""
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((258, 1, 256)) * 0.05).astype(np.float32)
    model = _model([helper.make_node("Conv", ["x", "w"], ["y"], name="stft", kernel_shape=[256], strides=[128])],
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 1088])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 258, 7])],
                   [numpy_helper.from_array(w, "w")])
    path = str(tmp_path / "stft.onnx")
    onnx.save(model, path)
    x = rng.standard_normal((1, 1, 1088)).astype(np.float32)
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x])
    finally:
        q.release()
    assert any("Conv 'stft'" in r.getMessage() and "stride of 128" in r.getMessage() for r in caplog.records
               if r.levelname.startswith("W"))
    np.testing.assert_allclose(np.asarray(got[0], np.float64).reshape(want.shape), want, rtol=1e-2, atol=1e-2)


# Framing convolutions of other forms: (batch, channels, length, kernel,
# stride, pads, dilation, group, bias). Each builds and gives ONNX Runtime's
# outputs, or its build fails naming the layer; none builds to a wrong answer.
FRAMING_FORMS = {
    "batch2_channels3_bias": (2, 3, 1088, 256, 128, [0, 0], 1, 1, True),
    "padded_odd_length": (1, 2, 1001, 256, 64, [100, 37], 1, 1, True),
    "pad_beyond_kernel": (1, 1, 700, 64, 32, [70, 3], 1, 1, False),
    "dilated": (1, 1, 1200, 128, 64, [0, 0], 2, 1, False),
    "grouped": (1, 2, 1088, 256, 128, [0, 0], 1, 2, True),
}


@pytest.mark.parametrize("form", sorted(FRAMING_FORMS))
def test_framing_conv1d_forms_give_onnx_runtime_results_or_are_refused_by_name(form, tmp_path, caplog):
    n, c, length, k, s, pads, dilation, group, bias = FRAMING_FORMS[form]
    rng = np.random.default_rng(1)
    w = (rng.standard_normal((8, c // group, k)) / np.sqrt(k)).astype(np.float32)
    inits = [numpy_helper.from_array(w, "w")]
    if bias:
        inits.append(numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "b"))
    out = (length + sum(pads) - dilation * (k - 1) - 1) // s + 1
    model = _model([helper.make_node("Conv", ["x", "w"] + (["b"] if bias else []), ["y"], name="frames",
                                     kernel_shape=[k], strides=[s], pads=[pads[0], pads[1]],
                                     dilations=[dilation], group=group)],
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, [n, c, length])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, [n, 8, out])], inits)
    onnx.checker.check_model(model, full_check=True)
    path = str(tmp_path / "frames.onnx")
    onnx.save(model, path)
    x = rng.standard_normal((n, c, length)).astype(np.float32)
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        if q.build(do_quantization=False) != 0:
            assert any("frames" in r.getMessage() for r in caplog.records if r.levelname.startswith("E")), form
            return
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x])
    finally:
        q.release()
    assert got is not None
    np.testing.assert_allclose(np.asarray(got[0], np.float64).reshape(want.shape), want, rtol=1e-2, atol=2e-2)


def _conv_instance_norm_model():
    """A Conv1d, an InstanceNormalization of constant scale and bias, a Relu:
    the form of the first layer of facebook/wav2vec2-base's feature
    extractor (its GroupNorm of one group per channel)."""
    rng = np.random.default_rng(4)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 4, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.5 + 1).astype(np.float32), "gamma"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "beta")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", kernel_shape=[3]),
             helper.make_node("InstanceNormalization", ["c", "gamma", "beta"], ["n"], name="norm"),
             helper.make_node("Relu", ["n"], ["y"], name="relu")]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 66])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 64])], inits), [1, 4, 66]


def _conv_prelu_model():
    """A Conv1d and a PRelu of one slope a channel, whose slopes the T3
    stage takes beside int8 and float16 features only."""
    rng = np.random.default_rng(6)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 4, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1).astype(np.float32), "b"),
             numpy_helper.from_array(np.linspace(0.1, 0.3, 8, dtype=np.float32).reshape(8, 1), "slope")]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=[3]),
             helper.make_node("PRelu", ["c", "slope"], ["y"], name="prelu")]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 66])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 64])], inits), [1, 4, 66]



def _hybrid_build(tmp_path, path, shape, platform, dtypes):
    """Hybrid steps 1 and 2 of the model at path with four drawn samples of
    shape; dtypes(the layers of the step-1 table) gives the
    custom_quantize_layers written before step 2. Returns the session after
    step 2 (to release) and step 2's status."""
    from ruamel.yaml import YAML

    rng = np.random.default_rng(5)
    lines = []
    for i in range(4):
        np.save(str(tmp_path / "s{}.npy".format(i)), rng.standard_normal(shape).astype(np.float32))
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    out = str(tmp_path / "hybrid")
    os.makedirs(out)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.hybrid_quantization_step1(str(tmp_path / "dataset.txt"), output_path=out) == 0
    finally:
        q.release()
    stem = os.path.splitext(os.path.basename(path))[0]
    cfg_path = os.path.join(out, stem + ".quantization.cfg")
    with open(cfg_path) as f:
        cfg = f.read()
    empty = "custom_quantize_layers: {}\n"
    assert cfg.startswith(empty)
    chosen = dtypes(list(YAML(typ="safe").load(cfg)["quantize_parameters"]))
    if chosen:
        cfg = "custom_quantize_layers:\n" + "".join('    "{}": {}\n'.format(n, d) for n, d in chosen.items()) + \
            cfg[len(empty):]
        with open(cfg_path, "w") as f:
            f.write(cfg)
    q = QELV(verbose=False)
    status = q.hybrid_quantization_step2(os.path.join(out, stem + ".model"), os.path.join(out, stem + ".data"),
                                         cfg_path)
    return q, status


def _hybrid_error_beside_onnx_runtime(tmp_path, model, shape, platform, dtypes, reference=None):
    """The model built by the hybrid steps (dtypes as _hybrid_build takes
    them) and run on the host with the first calibration sample, whose values
    lie inside the table's ranges: the largest error of its outputs beside
    ONNX Runtime's float run (of the reference model, the model itself by
    default), each over the largest value of that output."""
    path = str(tmp_path / "net.onnx")
    onnx.save(model, path)
    q, status = _hybrid_build(tmp_path, path, shape, platform, dtypes)
    try:
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        x = np.load(str(tmp_path / "s0.npy"))
        got = q.inference([x])
    finally:
        q.release()
    assert got is not None
    wants = ort_session((reference or model).SerializeToString()).run(
        None, {"x": x.transpose(0, 3, 1, 2).copy()})
    assert len(got) == len(wants)
    return max(np.abs(np.asarray(g, np.float64).reshape(want.shape) - want).max() / np.abs(want).max()
               for g, want in zip(got, wants))


# (model, every tensor named int16, what the refusal of the build says or
# None: the build runs on the host).
HYBRID_T3_CASES = {
    "instance norm int16": (_conv_instance_norm_model, True,
                            ['no kernel for InstanceNormalization "', "int16", "leaves to the CPU",
                             "custom_quantize_layers"]),
    "instance norm int8": (_conv_instance_norm_model, False, None),
    "prelu int16": (_conv_prelu_model, True, ["Meet unsupported tensor dtype in mul", "the constant 'slope",
                                              "element type int16", "int8 and float16"]),
}


@pytest.mark.parametrize("case", sorted(HYBRID_T3_CASES))
def test_a_hybrid_int16_layer_that_t3_cannot_compute_ends_its_build_by_name(case, tmp_path, caplog, monkeypatch):
    """T3 leaves InstanceNormalization to the CPU, whose kernels normalise
    float, float16 and int8. Named int16 in the hybrid configuration, the
    build returned 0 and the host run stopped at the layer; now step 2 fails
    naming the layer, its types and the types it could take. A PRelu named
    int16, which the NPU runs, is refused naming its slope constant. Left
    int8, the model builds and runs on the host beside ONNX Runtime (its int8
    Conv, whose weight the build has handed over by the check, is no
    refusal)."""
    make, int16, refused = HYBRID_T3_CASES[case]
    monkeypatch.chdir(tmp_path)
    model, shape = make()
    path = str(tmp_path / "net.onnx")
    onnx.save(model, path)
    q, status = _hybrid_build(tmp_path, path, shape, "zv0710",
                              lambda layers: {n: "int16" for n in layers if n != "x"} if int16 else {})
    try:
        if refused:
            assert status != 0
            errors = " ".join(r.getMessage() for r in caplog.records if r.levelname.startswith("E"))
            assert all(part in errors for part in refused), errors
            return
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        x = np.random.default_rng(6).standard_normal(shape).astype(np.float32)
        got = q.inference([x])
    finally:
        q.release()
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    g = np.asarray(got[0], np.float64).reshape(want.shape)
    assert np.abs(g - want).max() < 0.05 * np.abs(want).max()


def _conv_relu_conv_model():
    """Two 3 x 3 convolutions with a Relu between them; the samples' (NHWC)
    shape."""
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array((rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal((4, 4, 3, 3)) * 0.3).astype(np.float32), "w2")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"], name="relu"),
             helper.make_node("Conv", ["r", "w2"], ["y"], name="conv2", kernel_shape=[3, 3], pads=[1, 1, 1, 1])]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], inits), [1, 8, 8, 3]


# tfloat32 is no type of the Lite chips (step 2 refuses it there).
@pytest.mark.parametrize("platform, dtype", [(p, "bfloat16") for p in ("zq1410", "zq1420", "zq1530", "zv0710",
                                                                         "zv0720")] +
                         [(p, "tfloat32") for p in ("zq1530", "zv0710", "zv0720")])
def test_a_hybrid_layer_of_a_float_format_runs_on_the_host(platform, dtype, tmp_path, monkeypatch):
    """The Relu's output named bfloat16 or tfloat32: step 2 inserts
    conversions from int8 into it and back, which the host run holds as float
    to int8. Step 2 returned 0 and the host run stopped at the second ("no
    kernel for cxDataConvert ... input 0 float, output 0 int8"); now it runs
    beside ONNX Runtime."""
    monkeypatch.chdir(tmp_path)
    model, shape = _conv_relu_conv_model()
    assert _hybrid_error_beside_onnx_runtime(tmp_path, model, shape, platform, lambda layers: {"r": dtype}) < 0.05


def _conv_max_pool_model(dilations):
    rng = np.random.default_rng(8)
    inits = [numpy_helper.from_array((rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w")]
    side = 8 - (2 - 1) * dilations[0] - 1 + 1
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("MaxPool", ["c"], ["y"], name="pool", kernel_shape=[2, 2], dilations=dilations)]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, side, side])], inits)


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
@pytest.mark.parametrize("dilations", [[2, 2], [1, 1]])
def test_a_dilated_max_pool_ends_the_int8_build_naming_it(platform, dilations, tmp_path, caplog):
    """Conv -> MaxPool(kernel 2, dilations [2, 2]): on zv0710 the build
    returned 0 and the host run said "the interpreter does not support
    dilations [2, 2]". Every chip now ends the build at E naming the layer;
    dilations of 1 (as exporters write them) build and run beside ONNX
    Runtime."""
    model = _conv_max_pool_model(dilations)
    path = str(tmp_path / "pool.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(9)
    lines = []
    for i in range(3):
        np.save(str(tmp_path / "x{}.npy".format(i)), rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
        lines.append(str(tmp_path / "x{}.npy".format(i)))
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    x = np.load(str(tmp_path / "x0.npy")).transpose(0, 3, 1, 2).copy()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(path) == 0
        status = q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt"))
        if dilations != [1, 1]:
            assert status != 0
            errors = " ".join(r.getMessage() for r in caplog.records if r.levelname.startswith("E"))
            assert "Meet unsupported MaxPool attribute 'dilations'! MaxPool 'MaxPool:pool' has dilations [2, 2]" \
                in errors, errors
            return
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], ["nchw"])
    finally:
        q.release()
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    g = np.asarray(got[0], np.float64).reshape(want.shape)
    assert np.abs(g - want).max() < 0.05 * np.abs(want).max()


def _conv_activation_model(activation):
    """A 3 x 3 convolution of four channels into eight and the node behind
    it (its type, its inputs after the convolution's output, its
    attributes; then, where given, a value added to every bias of the
    convolution and, where the node does not keep the [1, 8, 8, 8] of its
    input, its outputs' names and dims); an input ("c2", None) is a second
    convolution of x. The samples' (NHWC) shape."""
    op, extra, attrs, shift, outputs = tuple(activation) + (0.0, [("y", [1, 8, 8, 8])])[len(activation) - 3:]
    rng = np.random.default_rng(10)
    inits = [numpy_helper.from_array((rng.standard_normal((8, 4, 3, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal(8) * 0.1 + shift).astype(np.float32), "b")]
    inits += [numpy_helper.from_array(np.asarray(v, np.float32), n) for n, v in extra if v is not None]
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1])]
    if ("c2", None) in extra:
        inits.append(numpy_helper.from_array((rng.standard_normal((8, 4, 3, 3)) * 0.2).astype(np.float32), "w2"))
        nodes.append(helper.make_node("Conv", ["x", "w2", "b"], ["c2"], name="conv2", kernel_shape=[3, 3],
                                      pads=[1, 1, 1, 1]))
    nodes.append(helper.make_node(op, ["c"] + [n for n, _ in extra], [n for n, _ in outputs], name="act", **attrs))
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                  [helper.make_tensor_value_info(n, TensorProto.FLOAT, d) for n, d in outputs], inits), [1, 8, 8, 4]


# The layers behind a convolution that the NPUs run in int16.
INT16_LAYERS = {
    "LeakyRelu": ("LeakyRelu", [], {"alpha": 0.1}),
    # The convolution's values all negative: the output's range is the
    # slope's thousandth of theirs.
    "LeakyRelu of a small slope": ("LeakyRelu", [], {"alpha": 0.001}, -20.0),
    "PRelu of one slope": ("PRelu", [("s", [0.2])], {}),
    "ThresholdedRelu": ("ThresholdedRelu", [], {"alpha": 0.3}),
    "Elu": ("Elu", [], {}),
    "HardSigmoid": ("HardSigmoid", [], {}),
    "AveragePool": ("AveragePool", [], {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1]}),
    "Sub": ("Sub", [("c2", None)], {}),
    "Max": ("Max", [("c2", None)], {}),
    "Min": ("Min", [("c2", None)], {}),
    # A channel Concat or Split whose cut is no multiple of 16 channels is
    # aligned by 1 x 1 convolutions that widen a piece with channels of zero
    # weights.
    "Concat of two convolutions": ("Concat", [("c2", None)], {"axis": 1}, 0.0, [("y", [1, 16, 8, 8])]),
    "Concat of three": ("Concat", [("c2", None), ("c", None)], {"axis": 1}, 0.0, [("y", [1, 24, 8, 8])]),
    "Concat with the model input": ("Concat", [("x", None)], {"axis": 1}, 0.0, [("y", [1, 12, 8, 8])]),
    "Concat of rows": ("Concat", [("c2", None)], {"axis": 2}, 0.0, [("y", [1, 8, 16, 8])]),
    "Concat of columns": ("Concat", [("c2", None)], {"axis": 3}, 0.0, [("y", [1, 8, 8, 16])]),
    "Split of channels": ("Split", [], {"axis": 1, "split": [4, 4]}, 0.0, [("y", [1, 4, 8, 8]), ("z", [1, 4, 8, 8])]),
    "Split of rows": ("Split", [], {"axis": 2, "split": [3, 5]}, 0.0, [("y", [1, 8, 3, 8]), ("z", [1, 8, 5, 8])]),
}


@pytest.mark.parametrize("platform, activation",
                         [(p, a) for p in ("zq1410", "zq1420", "zq1530", "zv0720")
                          for a in ("LeakyRelu", "LeakyRelu of a small slope")] +
                         [("zv0710", a) for a in sorted(INT16_LAYERS)] +
                         [("zq1530", a) for a in ("AveragePool", "Sub", "Max")] +
                         [("zv0720", a) for a in ("Concat of two convolutions", "Split of channels")])
def test_an_int16_layer_the_npu_runs_runs_on_the_host(platform, activation, tmp_path, monkeypatch):
    """Every tensor of the hybrid build named int16: step 2 returned 0 and
    the host run stopped at the layer ("The interpreter has no kernel for
    LeakyRelu with input 0 int16, output 0 int16"). It now runs beside
    ONNX Runtime within a few int16 steps; the LeakyRelu fused into the
    convolution takes the convolution's negative values beyond the output's
    range (on the output's grid they were cut to a tenth of the output's
    minimum). On T3 the channel Concat and Split were a quarter of the
    output off: the channels of zero weights that align them had the
    widening convolution truncate its accumulator by 15 bits."""
    monkeypatch.chdir(tmp_path)
    model, shape = _conv_activation_model(INT16_LAYERS[activation])
    error = _hybrid_error_beside_onnx_runtime(tmp_path, model, shape, platform,
                                              lambda layers: {n: "int16" for n in layers if n != "x"})
    assert error < 2e-3


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_an_int16_slope_fused_into_a_convolution_is_taken_in_half_precision(platform, tmp_path, monkeypatch):
    """The int16 stages take a LeakyRelu's slope in half precision: a slope
    just above 0.25 is 0.25 there, and the host run's values are ONNX
    Runtime's with that slope (within the int16 steps, a fifth of the
    difference between the two slopes), over a convolution whose values are
    all negative."""
    monkeypatch.chdir(tmp_path)
    alpha = 0.25 + 0.49 * 2.0 ** -12
    assert float(np.float16(alpha)) == 0.25
    model, shape = _conv_activation_model(("LeakyRelu", [], {"alpha": alpha}, -20.0))
    half, _ = _conv_activation_model(("LeakyRelu", [], {"alpha": 0.25}, -20.0))
    error = _hybrid_error_beside_onnx_runtime(tmp_path, model, shape, platform,
                                              lambda layers: {n: "int16" for n in layers if n != "x"}, half)
    assert error < 1e-4


def _recurrent_model(op, **attrs):
    """One LSTM or GRU over constant weights, X [3, 1, 4], hidden size 5."""
    rng = np.random.default_rng(12)
    gates = 4 if op == "LSTM" else 3
    inits = [numpy_helper.from_array((rng.standard_normal((1, gates * 5, 4)) * 0.5).astype(np.float32), "w"),
             numpy_helper.from_array((rng.standard_normal((1, gates * 5, 5)) * 0.5).astype(np.float32), "r")]
    node = helper.make_node(op, ["x", "w", "r"], ["y"], name="cell", hidden_size=5, **attrs)
    return _model([node], [helper.make_tensor_value_info("x", TensorProto.FLOAT, [3, 1, 4])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 1, 1, 5])], inits)


RECURRENT_ATTRIBUTES = [
    ("LSTM", {"clip": 0.5}, "LSTM: a clip of 0.5 is not supported; the gates are computed without one"),
    ("GRU", {"clip": 0.5}, "GRU: a clip of 0.5 is not supported; the gates are computed without one"),
    ("LSTM", {"activations": ["Sigmoid", "Relu", "Tanh"]},
     "LSTM: activations [Sigmoid, Relu, Tanh] are not supported; the gates are computed with "
     "[Sigmoid, Tanh, Tanh]"),
    ("GRU", {"activations": ["Sigmoid", "Relu"]},
     "GRU: activations [Sigmoid, Relu] are not supported; the gates are computed with [Sigmoid, Tanh]"),
    # The defaults spelt out, with the alphas that neither sigmoid nor tanh
    # reads: built and run.
    ("LSTM", {"activations": ["Sigmoid", "Tanh", "Tanh"], "activation_alpha": [0.3, 0.2, 0.1]}, None),
]


@pytest.mark.parametrize("platform,int8", [("zq1410", False), ("zq1530", False), ("zq1410", True),
                                           ("zq1530", True), ("zv0710", True)])
@pytest.mark.parametrize("op,attrs,message", RECURRENT_ATTRIBUTES,
                         ids=["{}-{}".format(c[0], "-".join(c[1])) for c in RECURRENT_ATTRIBUTES])
def test_a_recurrent_layer_whose_attributes_no_kernel_computes_ends_its_build(op, attrs, message, platform,
                                                                              int8, tmp_path, caplog):
    """An LSTM or GRU with a clip or other gate functions built 0 and its
    host run then stopped with the kernel's refusal; neither the NPU's cells
    nor the host kernels compute them, so the build ends with the run's
    words naming the layer's output."""
    model = _recurrent_model(op, **attrs)
    path = str(tmp_path / "cell.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(13)
    for i in range(3):
        np.save(str(tmp_path / "x{}.npy".format(i)), rng.standard_normal((3, 1, 4)).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("".join(str(tmp_path / "x{}.npy\n".format(i)) for i in range(3)))
    x = np.load(str(tmp_path / "x0.npy"))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        status = q.build(do_quantization=int8, dataset=str(tmp_path / "dataset.txt"))
        if message is not None:
            assert status != 0
            errors = " ".join(r.getMessage() for r in caplog.records if r.levelname.startswith("E"))
            assert message + ", which the CORVU" in errors and "(output 'y')" in errors, errors
            return
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x])
    finally:
        q.release()
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    assert np.abs(np.asarray(got[0], np.float64).reshape(want.shape) - want).max() < 0.1


def _int8_error_beside_onnx_runtime(tmp_path, model, platform):
    """model (input x [1, 4, 8, 8]) built int8 for platform, calibrated on
    three samples, its host run of the first beside ONNX Runtime: the largest
    error over the largest value."""
    path = str(tmp_path / "net.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(14)
    for i in range(3):
        np.save(str(tmp_path / "x{}.npy".format(i)), (rng.standard_normal((1, 8, 8, 4)) * 2).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("".join(str(tmp_path / "x{}.npy\n".format(i)) for i in range(3)))
    x = np.load(str(tmp_path / "x0.npy")).transpose(0, 3, 1, 2).copy()
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0] * 4], std_values=[[1] * 4]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x], ["nchw"])
    finally:
        q.release()
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    return np.abs(np.asarray(got[0], np.float64).reshape(want.shape) - want).max() / np.abs(want).max()


SLOPES = [("Elu", -0.5), ("Elu", -2.0), ("Elu", 1e30), ("LeakyRelu", 1e30)]


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("op,alpha", SLOPES, ids=["{}-{:g}".format(*c) for c in SLOPES])
def test_an_activation_of_a_negative_or_huge_alpha_runs_as_onnx_runtime_computes_it(op, alpha, platform, tmp_path):
    """An Elu of a negative alpha gave 0 below 0 (its table and kernel took
    max(x, 0) + min(alpha (e^x - 1), 0), which is ONNX's Elu for alpha >= 0
    only); an Elu or LeakyRelu of alpha 1e30 was about 2.8e30 off (a table of
    entries beyond 32 bits, a slope whose fixed-point form overflowed, a
    requantisation of a tiny factor whose zero point overflowed 128 bits).
    Alone after the input and behind a convolution: within three steps of
    the int8 output (the quantisation simulator's error)."""
    node = helper.make_node(op, ["x"], ["y"], name="act", alpha=alpha)
    alone = _model([node], [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [])
    assert _int8_error_beside_onnx_runtime(tmp_path, alone, platform) < 3.0 / 127
    behind, _ = _conv_activation_model((op, [], {"alpha": alpha}))
    # Behind the convolution an Elu of 1e30 falls from 0 to -1e30 within a
    # few steps of its input's grid: the quantisation simulator is 6% off.
    bound = 0.15 if op == "Elu" and alpha > 1 else 3.0 / 127
    assert _int8_error_beside_onnx_runtime(tmp_path, behind, platform) < bound


@pytest.mark.parametrize("alpha", [-0.5, -2.0])
def test_an_int16_elu_of_a_negative_alpha_runs_as_onnx_runtime_computes_it(alpha, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, shape = _conv_activation_model(("Elu", [], {"alpha": alpha}))
    error = _hybrid_error_beside_onnx_runtime(tmp_path, model, shape, "zq1530",
                                              lambda layers: {n: "int16" for n in layers if n != "x"})
    assert error < 2e-3


@pytest.mark.parametrize("weight", [0.0, 1e-5], ids=["zero", "tiny"])
def test_a_faint_channel_of_an_int16_t3_convolution_keeps_every_bias(weight, tmp_path, monkeypatch):
    """Conv 4 -> 16, 3 x 3, every tensor int16 on zv0710: a channel of
    all-zero weights lost its bias, and one of weights 1e-5 (a scale whose
    product with the input's overflowed its bias's 32 bits, unseen by the
    bias shifts' absolute tolerance) put every channel up to 6% of the
    largest output off. Such a channel's weight scale is raised to what its
    bias and the per-channel multiplier take."""
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(3)
    w = (rng.standard_normal((16, 4, 3, 3)) * 0.3).astype(np.float32)
    w[5] = weight
    b = (rng.standard_normal(16) * 0.1).astype(np.float32)
    model = _model([helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv", kernel_shape=[3, 3],
                                     pads=[1, 1, 1, 1])],
                   [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                   [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 16, 8, 8])],
                   [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    error = _hybrid_error_beside_onnx_runtime(tmp_path, model, [1, 8, 8, 4], "zv0710",
                                              lambda layers: {n: "int16" for n in layers if n != "x"})
    assert error < 1e-3



@pytest.mark.parametrize("platform,int8", [("zq1410", False), ("zq1530", False), ("zv0710", True)])
def test_an_lstm_of_a_coupled_input_and_forget_gate_is_refused_naming_its_layer(platform, int8, tmp_path,
                                                                                caplog):
    """input_forget=1, which no chain nor host kernel computes, ends the
    build; its first error line named only the form, not the layer."""
    model = _recurrent_model("LSTM", input_forget=1)
    path = str(tmp_path / "cell.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(15)
    for i in range(2):
        np.save(str(tmp_path / "x{}.npy".format(i)), rng.standard_normal((3, 1, 4)).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("".join(str(tmp_path / "x{}.npy\n".format(i)) for i in range(2)))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=int8, dataset=str(tmp_path / "dataset.txt")) != 0
    finally:
        q.release()
    errors = [r.getMessage() for r in caplog.records if r.levelname.startswith("E")]
    assert errors and "Not support cifg-lstm" in errors[0] and "'y'" in errors[0], errors


def _int16_t3_model(kind, param):
    """x -> Conv 1 x 1 -> a HardSigmoid of (alpha, beta) ``param``, or a
    Split along ``param`` (axis, sizes) whose first part a Conv and a Mul
    read (so that it takes steps of its own) and the rest a Conv -> the
    outputs."""
    rng = np.random.default_rng(4)
    w = lambda name, cin, cout: numpy_helper.from_array(  # noqa: E731
        (rng.standard_normal((cout, cin, 1, 1)) * 0.5).astype(np.float32), name)
    nodes = [helper.make_node("Conv", ["x", "w1"], ["c"], kernel_shape=[1, 1])]
    inits = [w("w1", 4, 6)]
    if kind == "HardSigmoid":
        alpha, beta = param
        nodes += [helper.make_node("HardSigmoid", ["c"], ["h"], alpha=alpha, beta=beta),
                  helper.make_node("Conv", ["h", "w2"], ["y"], kernel_shape=[1, 1])]
        inits.append(w("w2", 6, 3))
        outputs = ["y"]
    else:
        axis, sizes = param
        first = sizes[0] if axis == 1 else 6
        nodes += [helper.make_node("Split", ["c"], ["s1", "s2"], axis=axis, split=sizes),
                  helper.make_node("Conv", ["s1", "w2"], ["y1"], kernel_shape=[1, 1]),
                  helper.make_node("Conv", ["s2", "w3"], ["y2"], kernel_shape=[1, 1]),
                  helper.make_node("Mul", ["s1", "k"], ["y3"])]
        inits += [w("w2", first, 3), w("w3", 6 - sizes[0] if axis == 1 else 6, 3),
                  numpy_helper.from_array(np.array(3.0, np.float32), "k")]
        outputs = ["y1", "y2", "y3"]
    return _model(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                  [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outputs], inits)


# An int16 layer of a T3 hybrid build (every layer named int16): a
# HardSigmoid, which the compiled model computes through its int16 look-up
# table, and a Split whose outputs take steps of their own, which it
# requantises through the fixed-point form of the ratio of the scales.
INT16_T3_CASES = {
    "HardSigmoid of ONNX's defaults": ("HardSigmoid", (0.2, 0.5)),
    "HardSigmoid of a steep slope": ("HardSigmoid", (1.0, 0.3)),
    "HardSigmoid of a shallow slope": ("HardSigmoid", (0.05, 0.45)),
    "Split along the channels": ("Split", (1, [2, 4])),
    "Split along the height": ("Split", (2, [3, 5])),
}


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
@pytest.mark.parametrize("case", sorted(INT16_T3_CASES))
def test_an_int16_layer_of_a_t3_hybrid_build_holds_the_same_codes_on_both_host_runs(case, platform, tmp_path,
                                                                                  monkeypatch):
    """Both host runs hold the same codes at every tensor, and the outputs
    lie near ONNX Runtime's float run of the model."""
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
    from host_agreement import compare_host_runs

    monkeypatch.chdir(tmp_path)
    model = _int16_t3_model(*INT16_T3_CASES[case])
    path = str(tmp_path / "net.onnx")
    onnx.save(model, path)
    q, status = _hybrid_build(tmp_path, path, [1, 8, 8, 4], platform,
                              lambda layers: {n: "int16" for n in layers if n != "x"})
    try:
        assert status == 0
        table = q.qelv_base.quantizer.quant_tab
        assert all(table[t]["dtype"] == "int16" for t in ("c", "h" if "HardSigmoid" in case else "s1")), table
        x = np.load(str(tmp_path / "s0.npy")).transpose(0, 3, 1, 2).copy()
        rows = compare_host_runs(q, [x])
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([x.transpose(0, 2, 3, 1).copy()])
    finally:
        q.release()
    bad = ["{name} ({operator[0]}, {dtype}): {differ} of {size} codes apart".format(**r) for r in rows if r["differ"]]
    assert not bad, "\n".join(bad)
    wants = ort_session(model.SerializeToString()).run(None, {"x": x})
    for g, want in zip(got, wants):
        g = np.asarray(g, np.float64).reshape(want.shape)
        assert np.abs(g - want).max() <= 0.05 * np.abs(want).max() + 1e-6
