"""Convolutions and the NPU's limits: a build returns 0 only for a model whose
compiled form runs.

Every build of the fixtures (convolutions whose stride or kernel lies beyond
the NPU's limits: the patch embeddings of vision transformers, a speech
model's 1 x 128 positional convolution, a 1 x 256 audio front end, a wide
depthwise kernel) and of small light models, for every generation (Lite,
V2 and T3 through their chips, T4 through the compiler's target), either
- compiles to NPU layers that all lie within the generation's limits, read
  from the target description, and runs on the host with ONNX Runtime's
  results, or
- fails before emission naming the layer and the limit; so does every build
  of the fixtures when the package's rewrites of such layers are left out.
"""
import os
import re
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB  # noqa: E402

from qelv.base.from_compiler.TargetDescription import CHIPS, GENERATIONS  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")

NPU = 2
CHIP_BUILDS = [("zq1410", False), ("zq1410", True), ("zq1530", False), ("zq1530", True), ("zv0710", True)]

# name: (input channels, output channels, input [H, W], kernel, strides, pads, group)
FIXTURES = {
    "patch16": (3, 8, (32, 32), (16, 16), (16, 16), (0, 0, 0, 0), 1),
    "patch14": (3, 8, (30, 30), (14, 14), (14, 14), (0, 0, 0, 0), 1),
    "kernel128": (4, 4, (1, 200), (1, 128), (1, 1), (0, 64, 0, 63), 2),
    "kernel256": (1, 8, (1, 600), (1, 256), (1, 4), (0, 0, 0, 0), 1),
    "depthwise20": (8, 8, (6, 40), (3, 20), (1, 1), (1, 0, 1, 0), 8),
    # A patch embedding over an input of H != W whose sides are no multiple
    # of the patch (the rows and columns cropped apart), and a kernel too long
    # along the height, strided and padded unevenly (the pieces cut rows).
    "patch16_40x56": (3, 8, (40, 56), (16, 16), (16, 16), (0, 0, 0, 0), 1),
    # A patch of 16 x 8: blocks of 8 and a 2 x 1 Conv of stride 2 x 1 behind
    # them (the rows cropped to whole patches).
    "patch16x8": (3, 8, (40, 56), (16, 8), (16, 8), (0, 0, 0, 0), 1),
    # Odd sides: blocks of 3 and a 3 x 2 Conv behind them, over an input
    # cropped along both sides (31 x 43 to 27 x 42).
    "patch9x6": (3, 8, (31, 43), (9, 6), (9, 6), (0, 0, 0, 0), 1),
    "kernel40x1": (4, 4, (100, 3), (40, 1), (3, 1), (2, 0, 7, 0), 1),
    # Framing convolutions (silero-vad's STFT: kernel 256 at stride 128):
    # a Conv of stride 1 and kernel 2 over blocks of 128 columns, the row
    # cropped to the windows' columns; the second padded.
    "frames256": (1, 16, (1, 1088), (1, 256), (1, 128), (0, 0, 0, 0), 1),
    "frames256_padded": (2, 16, (1, 1000), (1, 256), (1, 64), (0, 96, 0, 32), 1),
    # Layers at the limits, which are neither rewritten nor refused.
    "at_limits": (4, 4, (40, 40), (31, 31), (7, 7), (15, 15, 15, 15), 1),
    "depthwise_at_limits": (8, 8, (12, 12), (8, 8), (7, 7), (15, 15, 15, 15), 8),
}
AT_LIMITS = ("at_limits", "depthwise_at_limits")


def fixture(tmp_path, name):
    cin, cout, hw, k, s, pads, group = FIXTURES[name]
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((cout, cin // group) + k) / np.sqrt(cin // group * k[0] * k[1])).astype(np.float32)
    b = (rng.standard_normal(cout) * 0.1).astype(np.float32)
    out = [(hw[i] + pads[i] + pads[i + 2] - k[i]) // s[i] + 1 for i in range(2)]
    conv = helper.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", kernel_shape=list(k), strides=list(s),
                            pads=list(pads), group=group)
    graph = helper.make_graph(
        [conv, helper.make_node("Relu", ["c"], ["y"], name="relu")], name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, cin] + list(hw))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, cout] + out)],
        [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model, full_check=True)
    path = str(tmp_path / (name + ".onnx"))
    onnx.save(model, path)
    return path, [1, cin] + list(hw)


def limits_of(generation):
    """The convolution limits of the target description (the fields that the
    compiler and the host run read)."""
    p = GENERATIONS[generation]["params"]
    return {"channels": p["hw_param_70"], "kernel": p["hw_param_55"], "depthwise": p["hw_param_57"],
            "deconv": p["hw_param_58"], "stride": p["hw_param_56"], "pad": p["hw_param_59"]}


def npu_layers(data, tmp_path):
    from test_model_file import flatc_json, split_container

    graph = flatc_json(split_container(data)[1], tmp_path)["Subgraphs"][0]
    return graph, [o for o in graph["Operators"] if o.get("ExecTarget") == NPU]


def assert_layers_within(data, generation, tmp_path):
    """Every convolution layer of the NPU lies within its generation's limits;
    the number of such layers."""
    return check_layers_within(npu_layers(data, tmp_path)[0], generation)


def check_layers_within(graph, generation):
    """assert_layers_within of a compiled model's decoded subgraph (the other
    builds' tests walk theirs too)."""
    lim = limits_of(generation)
    count = 0
    for op in graph["Operators"]:
        if op.get("ExecTarget") != NPU:
            continue
        params = op.get("Params") or {}
        if op.get("Params_type") not in ("ConvParams", "ConvTransposeParams"):
            continue
        count += 1
        x, w = (graph["Tensors"][i]["OriginalDims"] for i in op["Inputs"][:2])
        k_h, k_w = params["KernelShape"]
        what = "{} {} on {}".format(op["Type"], op["Name"], generation)
        if op["Params_type"] == "ConvTransposeParams":
            assert 1 <= x[1] <= lim["channels"] and 1 <= w[1] * (x[1] // w[0]) <= lim["channels"], what
            assert 1 <= k_h <= lim["deconv"] and 1 <= k_w <= lim["deconv"], what
            continue
        group = x[1] // w[1]
        depthwise = group > 1 and w[0] == group == x[1]
        kernel = lim["depthwise"] if depthwise else lim["kernel"]
        assert 1 <= x[1] <= lim["channels"], what
        assert 1 <= k_h <= kernel and 1 <= k_w <= kernel, (what, params)
        assert all(1 <= s <= lim["stride"] for s in params["Strides"]), (what, params)
        assert all(0 <= p <= lim["pad"] for p in params["Pads"]), (what, params)
    return count


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def chip_build(path, shape, chip, quantise, tmp_path, monkeypatch):
    """(compiled bytes, host outputs or the errors of the run, the ONNX
    Runtime outputs) of one build, in the full model type that lists every
    layer with its parameters (T3 builds default to the mini one)."""
    from test_host_inference_models import host_build_and_run, image_dataset

    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    c = shape[1]
    mean, std = [127.5] * c, [64.0] * c
    dataset = image_dataset(tmp_path, shape) if quantise else None
    # An int8 build runs its first calibration image; a float build another.
    samples = ([np.load(tmp_path / "img0.npy").transpose(0, 3, 1, 2)] if quantise else
               [np.random.default_rng(4).uniform(0, 255, shape).astype(np.float32)])
    data, outs, errors = host_build_and_run(path, dataset, quantise, mean, std, samples, chip)
    session = ort_session(path)
    norm = (samples[0] - np.float32(mean).reshape(1, -1, 1, 1)) / np.float32(std).reshape(1, -1, 1, 1)
    return data, (outs[0] if outs else errors), session.run(None, {session.get_inputs()[0].name: norm})


def check_chip_build(path, shape, chip, quantise, tmp_path, monkeypatch):
    generation = CHIPS[chip]
    data, outs, refs = chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)
    assert assert_layers_within(data, generation, tmp_path) > 0
    assert isinstance(outs, list) and len(outs) == len(refs), outs
    for o, r in zip(outs, refs):
        assert cosine(o, r) >= (0.999 if quantise else 0.9999), (chip, quantise)


@pytest.mark.parametrize("chip,quantise", CHIP_BUILDS)
@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_layers_beyond_the_limits_are_rewritten_and_run_on_the_host(tmp_path, monkeypatch, name, chip, quantise):
    path, shape = fixture(tmp_path, name)
    check_chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_layers_beyond_the_limits_compile_for_t4_and_run_on_the_host(tmp_path, name):
    from test_emit_t4_models import FloatBuild, compile_t4

    path, shape = fixture(tmp_path, name)
    c = shape[1]
    b = FloatBuild(path, [127.5] * c, [64.0] * c)
    status, errors, data = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert status == 0, errors
    # T4 may leave a layer at the limits (31 x 31 at stride 7) to the CPU.
    assert assert_layers_within(data, "t4", tmp_path) > 0 or name in AT_LIMITS
    x = np.random.default_rng(4).uniform(0, 255, shape).astype(np.float32)
    session = ort_session(path)
    ref = session.run(None, {"x": ((x - 127.5) / 64.0).astype(np.float32)})[0]
    got = b.simulate([x], tmp_path)["y"]
    assert cosine(got, ref) >= 0.9999


# The first limit each fixture breaks, in the host run's words.
FAULTS = {
    "patch16": "Conv: Invalid stride width of 16. Must be an integer in [1, 7]",
    "patch14": "Conv: Invalid stride width of 14. Must be an integer in [1, 7]",
    "kernel128": "Conv: Invalid kernel width of 128. Must be an integer in [1, 31]",
    "kernel256": "Conv: Invalid kernel width of 256. Must be an integer in [1, 31]",
    "depthwise20": "Depthwise: Invalid kernel width of 20. Must be an integer in [1, 8]",
}


@pytest.mark.parametrize("chip", sorted(set(CHIPS[c] for c in CHIPS)))
@pytest.mark.parametrize("name", ["patch14", "kernel128", "depthwise20"])
def test_without_the_rewrites_the_build_fails_naming_the_layer_and_the_limit(tmp_path, monkeypatch, log, name,
                                                                            chip):
    import qelv.api.rewrites_conv as rules
    from test_host_inference_models import image_dataset

    chip = next(c for c, g in CHIPS.items() if g == chip)
    monkeypatch.setattr(rules, "_conv_limits", lambda npu_target: None)
    path, shape = fixture(tmp_path, name)
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        c = shape[1]
        assert q.config(target_platform=chip, mean_values=[[127.5] * c], std_values=[[64.0] * c]) == 0
        assert q.load_onnx(path) == 0
        quantise = CHIPS[chip] == "t3"
        assert q.build(do_quantization=quantise, dataset=image_dataset(tmp_path, shape) if quantise else None) != 0
    finally:
        q.release()
    text = log.text()
    # The layer as the compiler names it (the rules that ran before may have
    # renamed the convolution) and the limit.
    assert re.search(r"Conv\w* 'Conv:conv\w*' lies outside the limits of the {} NPU: {}".format(
        re.escape(GENERATIONS[CHIPS[chip]]["name"]), re.escape(FAULTS[name])), text), text


@pytest.mark.parametrize("name", ["patch16", "kernel256"])
def test_a_t4_compile_of_a_layer_beyond_the_limits_fails_naming_the_layer_and_the_limit(tmp_path, name):
    """The fixture as it stands, not rewritten, handed to the compiler for T4."""
    path, shape = fixture(tmp_path, name)
    config, norm, out = LIB.Config(), LIB.Normalize(), LIB.Model()
    config.target, config.request_type = "CORVU T4", "float16"
    c = shape[1]
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0] * c], [[1] * c], [list(range(c))]
    out.onnx_model = onnx.shape_inference.infer_shapes(onnx.load(path)).SerializeToString()
    assert LIB.build(config, norm, out) != 0
    errors = list(LIB.last_errors())
    assert any(re.search(r"Conv\w* '\w*:?conv\w*' lies outside the limits of the CORVU T4 NPU: " +
                         re.escape(FAULTS[name]), e) for e in errors), errors


def t4_build_errors(node, x_shape, w_shape, y_shape):
    """(the status, the errors) of a T4 compile of one layer, as it stands."""
    rng = np.random.default_rng(0)
    w = rng.standard_normal(w_shape).astype(np.float32)
    graph = helper.make_graph([node], "layer", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    config, norm, out = LIB.Config(), LIB.Normalize(), LIB.Model()
    config.target, config.request_type = "CORVU T4", "float16"
    c = x_shape[1]
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0] * c], [[1] * c], [list(range(c))]
    out.onnx_model = onnx.shape_inference.infer_shapes(model).SerializeToString()
    status = LIB.build(config, norm, out)
    return status, list(LIB.last_errors())


# (kind, kernel, pads, the first limit broken or None): each pad one past its
# bounds on its own side (a negative pad is no pad the NPU takes), and a
# transposed convolution's kernel one past 31 along each side; beside them
# the same layers at the bounds, which build.
EDGES = [
    ("Conv", (3, 3), (-1, 0, 0, 0), "Conv: Invalid pad_top of -1. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, -1, 0, 0), "Conv: Invalid pad_left of -1. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, 0, -1, 0), "Conv: Invalid pad_bottom of -1. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, 0, 0, -1), "Conv: Invalid pad_right of -1. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, 16, 0, 0), "Conv: Invalid pad_left of 16. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, 0, 16, 0), "Conv: Invalid pad_bottom of 16. Must be an integer in [0, 15]"),
    ("Conv", (3, 3), (0, 0, 0, 0), None),
    ("ConvTranspose", (32, 1), (0, 0, 0, 0), "Deconv: Invalid kernel height of 32. Must be an integer in [1, 31]"),
    ("ConvTranspose", (1, 32), (0, 0, 0, 0), "Deconv: Invalid kernel width of 32. Must be an integer in [1, 31]"),
    ("ConvTranspose", (31, 2), (0, 0, 0, 0), None),
]


@pytest.mark.parametrize("kind, kernel, pads, fault", EDGES)
def test_a_t4_compile_refuses_a_layer_one_past_a_limit_and_takes_it_at_the_limit(kind, kernel, pads, fault):
    """The limits as the target description gives them (pads 0 to 15, a
    transposed kernel side 1 to 31), checked on each side on its own."""
    lim = limits_of("t4")
    assert (lim["pad"], lim["deconv"]) == (15, 31)
    x_shape = [1, 4, 20, 20]
    if kind == "Conv":
        out = [(20 + pads[i] + pads[i + 2] - kernel[i]) + 1 for i in range(2)]
        node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv", kernel_shape=list(kernel), pads=list(pads))
        w_shape = [3, 4] + list(kernel)
    else:
        out = [20 - 1 + kernel[i] for i in range(2)]
        node = helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="conv", kernel_shape=list(kernel))
        w_shape = [4, 3] + list(kernel)
    status, errors = t4_build_errors(node, x_shape, w_shape, [1, 3] + out)
    if fault is None:
        assert status == 0, errors
        return
    assert status != 0
    assert any(re.search(r"Conv\w* '\w*:?conv\w*' lies outside the limits of the CORVU T4 NPU: " + re.escape(fault), e)
               for e in errors), errors


@pytest.mark.parametrize("name", ["light_squeezenet.onnx", "light_shufflenet.onnx"])
@pytest.mark.parametrize("chip,quantise", [("zq1410", False), ("zq1530", False), ("zv0710", True)])
def test_light_models_emit_only_layers_within_the_limits(tmp_path, monkeypatch, name, chip, quantise):
    from test_host_inference_models import light

    path, shape = light(name, tmp_path)
    data, outs, refs = chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)
    assert assert_layers_within(data, CHIPS[chip], tmp_path) > 0
    assert isinstance(outs, list), outs


# name: (input channels, output channels, input [H, W], kernel, strides): the
# strides that the NPU's transposed convolution has no form for (not 1, 2, 4
# or 8) become a spread of the input and a stride-1 convolution; that build
# returned 0 and its host run stopped ("cxConvTransposePad: the interpreter
# has no computation for this operator").
DECONVS = {"deconv3": (4, 3, (5, 5), (3, 3), (3, 3)), "deconv20": (4, 3, (3, 3), (20, 20), (20, 20)),
           "deconv20k10": (4, 3, (3, 4), (10, 10), (20, 20))}


def deconv_fixture(tmp_path, name):
    cin, cout, hw, k, s = DECONVS[name]
    rng = np.random.default_rng(0)
    w = (rng.standard_normal((cin, cout) + k) / np.sqrt(cin)).astype(np.float32)
    node = helper.make_node("ConvTranspose", ["x", "w"], ["y"], name="up", kernel_shape=list(k), strides=list(s))
    out = [(hw[i] - 1) * s[i] + k[i] for i in range(2)]
    graph = helper.make_graph([node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, cin] + list(hw))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, cout] + out)],
                              [numpy_helper.from_array(w, "w")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / (name + ".onnx"))
    onnx.save(model, path)
    return path, [1, cin] + list(hw)


@pytest.mark.parametrize("name,chip,quantise", [(n, c, False) for n in sorted(DECONVS) for c in ("zq1530", "zq1410")] +
                         [(n, "zq1530", True) for n in sorted(DECONVS)])
def test_a_transposed_convolution_of_a_large_stride_runs_on_the_host(tmp_path, monkeypatch, name, chip, quantise):
    path, shape = deconv_fixture(tmp_path, name)
    check_chip_build(path, shape, chip, quantise, tmp_path, monkeypatch)
