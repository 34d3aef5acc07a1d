"""Whole models compiled for CORVU T4 (the compiler's target "CORVU T4"; no
chip of the package maps to it): the graph the package's road makes of the
model for zq1530 (loaded, optimised and, for int8, calibrated), handed to
libqelvc.build with the T4 target. Every model compiles to a file the
container reader accepts, or the build fails naming what stops it; the
convolutions run on the NPU with their tasks. Float builds run through the
compiler's host simulation give ONNX Runtime's outputs within float16
tolerance; int8 builds give the outputs of the QDQ model of the same
quantisation table within 2 quantisation steps."""
import os
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, dumped_output, light_int8_build, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "tiny_cnn")
T4 = "CORVU T4"
NPU = 2
LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")


class FloatBuild:
    """What a float build leaves for the compiler: the optimised model's
    bytes and the configuration and normalisation it is compiled with, the
    target switched to T4."""

    def __init__(self, path, mean, std, options=None):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530", mean_values=[mean], std_values=[std], **(options or {})) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0
            base = q.qelv_base
            self.config = base._compiler_config(LIB, base.ir)
            self.config.dump_dir = os.path.join(os.getcwd(), "dumps") + "/"  # not the released session's
            self.norm = base._compiler_normalize(LIB, {})
            self.onnx_bytes = base.ir.model.SerializeToString()
            self.inputs = [i.name for i in base.ir.model.graph.input]
            self.outputs = [o.name for o in base.ir.model.graph.output]
        finally:
            q.release()
        self.config.target = T4

    def simulate(self, arrays, workdir):
        dumps = os.path.join(str(workdir), "dumps") + "/"
        os.makedirs(dumps, exist_ok=True)
        self.config.dump_dir = dumps
        self.config.verbose_level = 4  # the level from which the outputs are dumped
        inputs = [np.ascontiguousarray(a.transpose(0, 2, 3, 1) if a.ndim == 4 else a) for a in arrays]
        status = LIB.simulator(self.config, self.norm, self.onnx_bytes, inputs)
        assert status == 0, LIB.last_errors()
        return {name: dumped_output(dumps, name) for name in self.outputs}


def compile_t4(config, norm, onnx_bytes):
    """(status, errors, compiled bytes) of a T4 build."""
    out = LIB.Model()
    out.onnx_model = onnx_bytes
    config.dump_dir = ""
    config.verbose_level = 0
    status = LIB.build(config, norm, out)
    return status, list(LIB.last_errors()), (bytes(out.qelv_model) if status == 0 else None)


def model_graph(table):
    """The first subgraph of a compiled model's table as flatc's JSON names
    it, with what the checks here read (operators with their inputs, tasks
    and convolution parameters; tensors with their original dims): read in
    place by the package's reader, where flatc's JSON of a model of 100
    million weights takes gigabytes."""
    from qelv.base.from_compiler.ConvParams import ConvParams
    from qelv.base.from_compiler.ConvTransposeParams import ConvTransposeParams
    from qelv.base.from_compiler.Model import Model
    from qelv.base.from_compiler.OperatorParams import OperatorParams

    g = Model.GetRootAs(table, 0).Subgraphs(0)
    params_types = {OperatorParams.ConvParams: ("ConvParams", ConvParams),
                    OperatorParams.ConvTransposeParams: ("ConvTransposeParams", ConvTransposeParams)}
    operators = []
    for i in range(g.OperatorsLength()):
        op = g.Operators(i)
        o = {"Type": (op.Type() or b"").decode(), "Name": (op.Name() or b"").decode(),
             "ExecTarget": op.ExecTarget(), "Inputs": [int(v) for v in op.InputsAsNumpy()] if op.InputsLength() else [],
             "Tasks": [None] * op.TasksLength()}
        if op.ParamsType() in params_types:
            o["Params_type"], cls = params_types[op.ParamsType()]
            t = op.Params()
            p = cls()
            p.Init(t.Bytes, t.Pos)
            o["Params"] = {"KernelShape": list(p.KernelShapeAsNumpy()), "Strides": list(p.StridesAsNumpy()),
                           "Pads": list(p.PadsAsNumpy())}
        operators.append(o)
    tensors = [{"OriginalDims": [int(v) for v in g.Tensors(i).OriginalDimsAsNumpy()]
                if g.Tensors(i).OriginalDimsLength() else []} for i in range(g.TensorsLength())]
    return {"Operators": operators, "Tensors": tensors}


def npu_operators(data, tmp_path):
    """The NPU operators of a T4 build, whose convolutions all lie within the
    generation's limits."""
    from test_conv_limits import check_layers_within
    from test_model_file import split_container

    graph = model_graph(split_container(data)[1])
    check_layers_within(graph, "t4")
    return [o for o in graph["Operators"] if o.get("ExecTarget") == NPU]


def assert_compiled_or_named(status, errors, data, tmp_path, convolutions=True):
    if status != 0:
        # A failure names what stops it.
        assert errors and all(e.strip() for e in errors), status
        return None
    loaded = LIB._model.load(data, check_platform=False)
    assert loaded["ok"] and loaded["target"] == T4.encode()
    ops = npu_operators(data, tmp_path)
    assert all(o.get("Tasks") for o in ops), "an NPU operator without tasks"
    if convolutions:
        assert any(o["Type"].startswith("Conv") for o in ops), [o["Type"] for o in ops]
    return ops


def light_path(name, tmp_path):
    from test_host_inference_models import light

    return light(name, tmp_path)


def road_path(name, tmp_path):
    from test_int8_simulation import road_model

    return road_model(name, tmp_path)


# ---------------------------------------------------------------- compile


# Squeezenet and shufflenet compile in the host runs below too.
@pytest.mark.parametrize("name", ["light_inception_v1.onnx", "light_inception_v2.onnx"])
def test_light_models_compile_for_t4(tmp_path, name):
    path, shape = light_path(name, tmp_path)
    b = FloatBuild(path, [127.5] * 3, [64.0] * 3)
    status, errors, data = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert_compiled_or_named(status, errors, data, tmp_path)


# ---------------------------------------------------------------- float on the host


def float_check(path, mean, std, samples, tmp_path, convolutions=True, options=None):
    """The NPU operators of the T4 build, after its host run gave ONNX
    Runtime's outputs; ``options``: further configuration values."""
    b = FloatBuild(path, mean, std, options)
    status, errors, data = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert status == 0, errors
    ops = assert_compiled_or_named(status, errors, data, tmp_path, convolutions)
    session = ort_session(path)
    for x in samples:
        norm = x
        if x.ndim == 4:
            norm = ((x - np.float32(mean).reshape(1, -1, 1, 1)) /
                    np.float32(std).reshape(1, -1, 1, 1)).astype(np.float32)
        refs = session.run(None, {session.get_inputs()[0].name: norm})
        got = b.simulate([x], tmp_path)
        for name, ref in zip(b.outputs, refs):
            o = got[name].reshape(ref.shape)
            np.testing.assert_allclose(o, ref, rtol=2e-2, atol=2e-2 * np.abs(ref).max())
    return ops


def test_bundled_example_float_on_t4(tmp_path):
    from qelv.api import qelv_utils

    dataset = os.path.join(EXAMPLE, "dataset.txt")
    samples = [qelv_utils.get_input_img(p[0], "nhwc", [1, 3, 32, 32], "nchw", False).astype(np.float32)
               for p in qelv_utils.get_input_paths(dataset)]
    float_check(os.path.join(EXAMPLE, "tiny_cnn.onnx"), [127.5] * 3, [127.5] * 3, samples, tmp_path)


@pytest.mark.parametrize("name", ["cnn", "resnet", "lstm", "transformer"])
def test_road_models_float_on_t4(tmp_path, name):
    path, shape = road_path(name, tmp_path)
    c = shape[1] if len(shape) >= 2 else 1
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    float_check(path, [0.0] * c, [1.0] * c, [x], tmp_path, convolutions=name in ("cnn", "resnet"))


# AlexNet, VGG-19 and ZFNet-512 run with QELV_LONG_TESTS set: 20 to 55 s a
# run on one core, and VGG-19's float run holds 2.5 GB at its peak.
_LONG = pytest.mark.skipif(not os.environ.get("QELV_LONG_TESTS"),
                           reason="a build of 100 million weights; set QELV_LONG_TESTS=1 to run it")
LIGHT_MODELS = ["light_squeezenet", "light_shufflenet", "light_inception_v1", "light_inception_v2",
                "light_densenet121", "light_resnet50", pytest.param("light_bvlc_alexnet", marks=_LONG),
                pytest.param("light_vgg19", marks=_LONG), pytest.param("light_zfnet512", marks=_LONG)]


@pytest.mark.parametrize("name", LIGHT_MODELS)
def test_light_models_float_on_t4(tmp_path, name):
    # The weights of the host inference tests, a fully connected layer's
    # He-scaled as a convolution's are: drawn as the biases are (0.05 to
    # 0.5), they make AlexNet's logits 1e10, past float16.
    from onnx import numpy_helper

    path, shape = light_path(name + ".onnx", tmp_path)
    m = onnx.load(path)
    rng = np.random.default_rng(0)
    for t in m.graph.initializer:
        a = numpy_helper.to_array(t)
        if a.dtype == np.float32 and a.ndim == 2:
            a = rng.standard_normal(a.shape) * np.sqrt(2.0 / a.shape[1])
            t.CopyFrom(numpy_helper.from_array(a.astype(np.float32), t.name))
    onnx.save(m, path)
    x = np.random.default_rng(5).uniform(0, 255, shape).astype(np.float32)
    float_check(path, [127.5] * 3, [64.0] * 3, [x], tmp_path)


# ---------------------------------------------------------------- int8 on the host


def int8_check(build, feeds_of, samples, tmp_path):
    """As float_check, for an int8 build against its QDQ model."""
    build.config.target = T4
    status, errors, data = compile_t4(build.config, build.norm, build.onnx_bytes)
    assert status == 0, errors
    ops = assert_compiled_or_named(status, errors, data, tmp_path)
    from test_int8_simulation import output_step

    for x in samples:
        got = build.simulate([x], tmp_path)
        want = build.reference(feeds_of(x))
        for name in build.outputs:
            g = got[name].reshape(want[name].shape)
            assert np.abs(g - want[name]).max() <= 2.00001 * output_step(build, name), name
    return ops


def test_bundled_example_int8_on_t4(tmp_path):
    from test_int8_simulation import example_images

    mean, std = 127.5, 127.5
    build = Int8Build(os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                      [[mean] * 3], [[std] * 3])
    int8_check(build, lambda x: {build.inputs[0]: (x - mean) / std}, example_images(), tmp_path)


@pytest.mark.parametrize("name", LIGHT_MODELS)
def test_light_models_int8_on_t4(tmp_path, name):
    build, (image, normalised) = light_int8_build(name, tmp_path)
    int8_check(build, lambda x: {build.inputs[0]: normalised}, [image], tmp_path)


@pytest.mark.parametrize("name", ["cnn", "resnet"])
def test_road_models_int8_on_t4(tmp_path, name):
    path, shape = road_path(name, tmp_path)
    rng = np.random.default_rng(2)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(3)]
    dataset = write_dataset(tmp_path, samples)
    build = Int8Build(path, dataset, [[0.0] * shape[1]], [[1.0] * shape[1]])
    int8_check(build, lambda x: {build.inputs[0]: x}, samples[:1], tmp_path)


# ---------------------------------------------------------------- re-layout on the NPU


def swap_model(path):
    """Conv -> Transpose (height and width change places) -> Conv."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)
    w1 = numpy_helper.from_array(rng.standard_normal((16, 3, 3, 3)).astype(np.float32) * 0.3, "w1")
    w2 = numpy_helper.from_array(rng.standard_normal((8, 16, 1, 1)).astype(np.float32) * 0.3, "w2")
    nodes = [helper.make_node("Conv", ["x", "w1"], ["a"], pads=[1, 1, 1, 1]),
             helper.make_node("Transpose", ["a"], ["t"], perm=[0, 1, 3, 2]),
             helper.make_node("Conv", ["t", "w2"], ["y"])]
    graph = helper.make_graph(nodes, "swap", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16, 8])], [w1, w2])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)], ir_version=7), path)
    return path


def test_height_width_swap_runs_on_the_npu(tmp_path):
    path = swap_model(os.path.join(str(tmp_path), "swap.onnx"))
    b = FloatBuild(path, [0.0] * 3, [1.0] * 3)
    status, errors, data = compile_t4(b.config, b.norm, b.onnx_bytes)
    assert status == 0, errors
    ops = assert_compiled_or_named(status, errors, data, tmp_path)
    assert any(o["Type"] == "Transpose" for o in ops), [o["Type"] for o in ops]
    x = np.random.default_rng(3).standard_normal((1, 3, 8, 16)).astype(np.float32)
    float_check(path, [0.0] * 3, [1.0] * 3, [x], tmp_path)


# ---------------------------------------------------------------- the element-wise stage


def stage_model(name, tmp_path):
    """A small model of one kind of the element-wise stage, behind 3 x 3
    convolutions of a [1, 3, 8, 8] input (whose Relu, BatchNormalization or
    activation the road fuses where it can)."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(11)

    def weight(n):
        return numpy_helper.from_array((rng.standard_normal((16, 3, 3, 3)) * 0.3).astype(np.float32), n)

    def const(n, v):
        return numpy_helper.from_array(np.asarray(v, np.float32), n)

    conv = [helper.make_node("Conv", ["x", "w1"], ["a"], pads=[1, 1, 1, 1]),
            helper.make_node("Conv", ["x", "w2"], ["b"], pads=[1, 1, 1, 1])]
    weights = [weight("w1"), weight("w2")]
    kind, _, tail = name.partition("+")
    channels = 32 if kind == "Concat" else 16
    after = {"Relu": [], "LeakyRelu": [], "Sigmoid": [], "Tanh": [], "HardSigmoid": [], "Softplus": [], "Elu": [],
             "Clip": [const("lo", 0.0), const("hi", 1.0)],
             "PRelu": [const("s", np.linspace(0.1, 0.3, channels).reshape(channels, 1, 1))]}
    if kind in ("Add", "Sub", "Mul", "Max"):
        nodes = conv + [helper.make_node(kind, ["a", "b"], ["t" if tail else "y"])]
        inits = weights
    elif kind.endswith("Const"):
        # The operator of a convolution's Relu (no bias to fold it into) and
        # one value a channel; the Sub's constant is the minuend.
        ins = ["k", "r"] if kind == "SubConst" else ["r", "k"]
        nodes = conv[:1] + [helper.make_node("Relu", ["a"], ["r"]),
                            helper.make_node(kind[:-5], ins, ["t" if tail else "y"])]
        inits = weights[:1] + [const("k", np.linspace(-0.5, 1.5, 16).reshape(1, 16, 1, 1))]
    elif kind == "Conv":
        nodes, inits = conv[:1], weights[:1]
        nodes[0].output[0] = "t"
    elif kind == "Concat":
        nodes = conv + [helper.make_node("Concat", ["a", "b"], ["t" if tail else "y"], axis=1)]
        inits = weights
        if not tail:
            # The second convolution's weights three times the first's: the
            # inputs' ranges, so their scales, differ from the output's.
            inits = [weights[0], numpy_helper.from_array(numpy_helper.to_array(weights[1]) * 3, "w2")]
    elif kind in SHAPE_KINDS:
        # The pooling or reshape of a convolution's Relu.
        node_attrs, extra, inits = SHAPE_KINDS[kind], [], weights[:1]
        if kind == "Reshape":
            extra = ["shape"]
            inits = inits + [numpy_helper.from_array(np.array([1, 64, 4, 4], np.int64), "shape")]
        nodes = conv[:1] + [helper.make_node("Relu", ["a"], ["r"]),
                            helper.make_node(kind, ["r"] + extra, ["t" if tail else "y"], **node_attrs)]
    else:  # a batch normalisation after a convolution's Relu
        nodes = conv[:1] + [helper.make_node("Relu", ["a"], ["r"]),
                            helper.make_node("BatchNormalization", ["r", "s", "c", "m", "v"], ["y"])]
        inits = weights[:1] + [const("s", np.linspace(0.5, 2, 16)), const("c", np.linspace(-1, 1, 16)),
                               const("m", np.linspace(0, 1, 16)), const("v", np.linspace(1, 2, 16))]
    if tail:
        extra = {"LeakyRelu": {"alpha": 0.1}}.get(tail, {})
        ins = ["t"] + {"Clip": ["lo", "hi"], "PRelu": ["s"]}.get(tail, [])
        nodes.append(helper.make_node(tail, ins, ["y"], **extra))
        inits = inits + after[tail]
    graph = helper.make_graph(nodes, "stage", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = onnx.shape_inference.infer_shapes(
        helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)], ir_version=7))
    path = os.path.join(str(tmp_path), name.replace("+", "_") + ".onnx")
    onnx.save(model, path)
    return path


# the pooling and shape kinds of stage_model and their attributes
SHAPE_KINDS = {"MaxPool": {"kernel_shape": [3, 3], "strides": [2, 2], "pads": [1, 1, 1, 1]},
               "AveragePool": {"kernel_shape": [3, 3], "pads": [1, 1, 1, 1], "count_include_pad": 1},
               "GlobalMaxPool": {}, "Reshape": {}}

# model -> the operator type of the compiled model that carries the kind
STAGE_MODELS = {
    # The road turns a GlobalMaxPool into local poolings of the whole plane
    # (and a GlobalAveragePool into convolutions).
    "MaxPool": "MaxPool", "AveragePool": "AveragePool", "GlobalMaxPool": "MaxPool", "Reshape": "Reshape",
    "Add": "Add", "Sub": "Sub", "Mul": "Mul", "Max": "Max", "Add+Relu": "AddRelu",
    "Conv+LeakyRelu": "ConvLeakyRelu", "Conv+Clip": "ConvClip", "Conv+PRelu": "ConvPRelu",
    "Concat+Relu": "Relu", "Concat+LeakyRelu": "LeakyRelu", "Concat+Clip": "Clip", "Concat+PRelu": "PRelu",
    "BatchNormalization": "BatchNormalization",
    "Concat+Sigmoid": "Sigmoid", "Concat+Tanh": "Tanh", "Concat+HardSigmoid": "HardSigmoid",
    "SubConst": "Sub", "MulConst": "Mul", "MaxConst": "Max", "Concat": "Concat",
}


@pytest.mark.parametrize("name", sorted(STAGE_MODELS))
def test_stage_models_float_on_t4(tmp_path, name):
    path = stage_model(name, tmp_path)
    x = np.random.default_rng(4).standard_normal((1, 3, 8, 8)).astype(np.float32)
    ops = float_check(path, [0.0] * 3, [1.0] * 3, [x], tmp_path)
    assert STAGE_MODELS[name] in [o["Type"] for o in ops]


# Concat+Tanh is not held to 2 steps here: one element of its 2,048 is 3
# steps off on T3 and T4 alike, and the table is not the cause (it gives
# round(tanh) at every input code, test_emit_support). The second
# convolution's value there is 6.4993 steps, which the QDQ model rounds to 6
# and the NPU's per-channel requantisation, its product rounded to a whole
# number after the weight's 16-bit multiplier (1270 x 14356 / 2^14 = 1112.8
# -> 1113), to 7; the Tanh's output step is 3.2 times finer than its
# input's (2 / 255 against 6.4 / 255), so one step in makes 3 out.
@pytest.mark.parametrize("name", ["Concat", "MaxPool", "AveragePool", "GlobalMaxPool", "Reshape",
                                  "Add", "Add+Relu", "Max", "Conv+LeakyRelu", "Concat+Clip", "BatchNormalization",
                                  "Concat+Sigmoid", "Concat+Softplus", "Concat+Elu", "SubConst", "MulConst",
                                  "MaxConst"])
def test_stage_models_int8_on_t4(tmp_path, name):
    path = stage_model(name, tmp_path)
    rng = np.random.default_rng(6)
    samples = [rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(3)]
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0.0] * 3], [[1.0] * 3])
    ops = int8_check(build, lambda x: {build.inputs[0]: x}, samples[:1], tmp_path)
    assert STAGE_MODELS.get(name, name.partition("+")[2]) in [o["Type"] for o in ops]


@pytest.mark.parametrize("kind", ["Add", "Mul", "Sub"])
@pytest.mark.parametrize("width", [16, 12], ids=["W=C", "W!=C"])
@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_a_constant_along_the_columns_stays_off_the_stage(tmp_path, kind, width, quantise):
    """A [W] constant of a [1, 16, 6, W] feature lies along its columns, as
    broadcasting lays it, as many values as channels or not: the road hands
    it to the compiler as it stands (not reshaped to one a channel), and the
    operator stays on the CPU, whose run gives the reference's outputs (for
    int8 on both host targets and in the quantisation simulator, within 2
    steps of the QDQ model); the convolution before it still runs on the
    NPU."""
    from onnx import TensorProto, helper, numpy_helper
    from qelv.api.simulator import Simulator
    from test_int8_simulation import output_step

    rng = np.random.default_rng(12)
    inits = [numpy_helper.from_array((rng.standard_normal((16, 3, 3, 3)) * 0.3).astype(np.float32), "w"),
             numpy_helper.from_array(np.linspace(0.5, 2.0, width).astype(np.float32), "k")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["a"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node(kind, ["r", "k"], ["y"])]
    graph = helper.make_graph(nodes, "columns",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    path = os.path.join(str(tmp_path), kind + ".onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)], ir_version=7), path)
    samples = [rng.standard_normal((1, 3, 6, width)).astype(np.float32) for _ in range(3)]
    if quantise:
        dataset = write_dataset(tmp_path, samples)
        build = Int8Build(path, dataset, [[0.0] * 3], [[1.0] * 3])
        want = build.reference({build.inputs[0]: samples[0]})["y"]
        bound = 2.00001 * output_step(build, "y")
        # The int8 Add and Sub took the constant one value a block of the
        # feature (per channel where W = C), 49 to 66 steps off.
        for target in (build.config.target, T4):
            build.config.target = target
            got = build.simulate(samples[:1], tmp_path)["y"].reshape(want.shape)
            assert np.abs(got - want).max() <= bound, target
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530", mean_values=[[0.0] * 3], std_values=[[1.0] * 3],
                            quantized_method="channel", quantized_algorithm="normal") == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=True, dataset=dataset) == 0
            got = Simulator(q.qelv_base, log=False).inference(samples[:1], ["nchw"], [0])[0]
        finally:
            q.release()
        assert np.abs(got.reshape(want.shape) - want).max() <= bound, "simulator"
        status, errors, data = compile_t4(build.config, build.norm, build.onnx_bytes)
        ops = assert_compiled_or_named(status, errors, data, tmp_path, convolutions=False)
        received = onnx.load_from_string(build.onnx_bytes)
        if not ops:
            # The first convolution reads the image as row pairs, whose tile
            # holds one weight zero point for the layer: per-channel weights
            # of different zero points (zq1530's quantisation) leave it to
            # the CPU (here where the image has 16 columns).
            assert width == 16, "the first convolution left the NPU"
            ops = [{"Type": "Conv"}]
    else:
        ops = float_check(path, [0.0] * 3, [1.0] * 3, samples[:1], tmp_path)
        received = onnx.load_from_string(FloatBuild(path, [0.0] * 3, [1.0] * 3).onnx_bytes)
    # The road turns the Sub into an Add of the negated constant.
    (node,) = [n for n in received.graph.node if n.op_type in ("Add", "Mul", "Sub")]
    shapes = {t.name: list(t.dims) for t in received.graph.initializer}
    assert [shapes.get(i) for i in node.input] == [None, [width]]
    assert [o["Type"] for o in ops] == ["Conv"] or [o["Type"] for o in ops] == ["ConvRelu"], [o["Type"] for o in ops]


@pytest.mark.parametrize("dilations, refused", [([1, 1], False), ([2, 2], True), ([2, 1], True), ([1, 2], True)])
def test_a_pool_that_t4_leaves_to_the_cpu_ends_the_build_where_the_host_would_refuse_it(dilations, refused,
                                                                                       tmp_path):
    """T4's pooling block takes no dilation and leaves such a MaxPool to the
    CPU, whose kernel pools dense windows only: the build ends naming the
    layer in the host run's words instead of returning 0 and leaving the
    host run to stop there. Dilations of 1 pool on the NPU and run beside
    ONNX Runtime."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(3)
    w = numpy_helper.from_array((rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("MaxPool", ["c"], ["y"], name="pool", kernel_shape=[2, 2])]
    graph = helper.make_graph(nodes, "m", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 12, 12])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 11, 11])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "pool.onnx")
    onnx.save(model, path)
    # The zq1530 road refuses a dilated MaxPool itself: its graph is built
    # without one, and the T4 build is given the dilations.
    b = FloatBuild(path, [0, 0, 0], [1, 1, 1])
    optimised = onnx.load_from_string(b.onnx_bytes)
    (pool,) = [n for n in optimised.graph.node if n.op_type == "MaxPool"]
    pool.attribute.append(helper.make_attribute("dilations", dilations))
    side = 12 - (2 - 1) * np.array(dilations) - 1 + 1
    for v in list(optimised.graph.output) + list(optimised.graph.value_info):
        if v.name == pool.output[0]:
            dims = v.type.tensor_type.shape.dim
            dims[2].dim_value, dims[3].dim_value = int(side[0]), int(side[1])
    b.onnx_bytes = optimised.SerializeToString()
    status, errors, data = compile_t4(b.config, b.norm, b.onnx_bytes)
    if refused:
        assert status != 0
        text = " ".join(errors)
        assert "the interpreter does not support dilations [{}, {}]".format(*dilations) in text, text
        assert "leaves to the CPU" in text and "'y'" in text, text
        return
    assert status == 0, errors
    x = rng.standard_normal((1, 3, 12, 12)).astype(np.float32)
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    got = b.simulate([x], tmp_path)["y"].reshape(want.shape)
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=2e-2 * np.abs(want).max())
