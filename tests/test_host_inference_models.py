"""Whole models through the public road and the compiler's host simulation:
the bundled example and four of the onnx package's light architecture
models (random weights of He scale in place of their constant ones), built
float and int8 for zq1530, then run with init_runtime(target="compiler") and
inference. Float builds give ONNX Runtime's outputs within float16
tolerance; int8 builds stay close to the float model (cosine of at least
0.99)."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api import qelv_utils  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")


def _cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def light(name, tmp_path):
    """The light model with random weights, saved; its input name and shape."""
    from test_model_build import light_model

    m = light_model(name)
    rng = np.random.default_rng(0)
    shapes = {n.input[1] for n in m.graph.node if n.op_type == "Reshape"}
    for t in m.graph.initializer:
        a = numpy_helper.to_array(t)
        if t.name in shapes:
            t.CopyFrom(numpy_helper.from_array(a.astype(np.int64), t.name))
            continue
        if a.dtype == np.float32 and a.ndim == 4:
            a = rng.standard_normal(a.shape) * np.sqrt(2.0 / np.prod(a.shape[1:]))
        elif a.dtype == np.float32:
            # Positive, so that a batch normalisation's variance stays one.
            a = rng.uniform(0.05, 0.5, a.shape)
        t.CopyFrom(numpy_helper.from_array(a.astype(np.float32), t.name))
    path = str(tmp_path / name)
    onnx.save(m, path)
    dims = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    return path, dims


def image_dataset(tmp_path, shape, n=2):
    """``n`` random images (NHWC .npy files of pixel values) and their list."""
    rng = np.random.default_rng(3)
    lines = []
    for i in range(n):
        name = "img{}.npy".format(i)
        np.save(tmp_path / name, rng.uniform(0, 255, (1, shape[2], shape[3], shape[1])).astype(np.float32))
        lines.append(name)
    (tmp_path / "images.txt").write_text("\n".join(lines) + "\n")
    return str(tmp_path / "images.txt")


def host_build_and_run(path, dataset, quantise, mean, std, samples, platform="zq1530"):
    """The compiled model's bytes and its outputs on the compiler's host
    simulation for each NCHW sample (None and the error the simulation
    reported when a run fails)."""
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[mean], std_values=[std]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
        data = bytes(q.qelv_base.qelv_model)
        assert q.init_runtime(target="compiler") == 0
        outs = []
        for x in samples:
            out = q.inference([x], "nchw")
            if out is None:
                return data, None, list(LIB.last_errors())
            outs.append(out)
        return data, outs, []
    finally:
        q.release()


def host_run(path, dataset, quantise, mean, std, samples, platform="zq1530"):
    """The outputs of the compiled model on the compiler's host simulation for
    each NCHW sample; or the error the simulation reported."""
    return host_build_and_run(path, dataset, quantise, mean, std, samples, platform)[1:]


def check(path, dataset, mean, std, samples, quantise, platform="zq1530"):
    session = ort_session(path)
    name = session.get_inputs()[0].name
    norm = [((x - np.float32(mean).reshape(1, -1, 1, 1)) / np.float32(std).reshape(1, -1, 1, 1)).astype(np.float32)
            for x in samples]
    refs = [session.run(None, {name: x}) for x in norm]
    assert all(np.isfinite(r).all() for ref in refs for r in ref)
    outs, errs = host_run(path, dataset, quantise, mean, std, samples, platform)
    assert outs is not None, errs
    for out, ref in zip(outs, refs):
        assert len(out) == len(ref)
        for o, r in zip(out, ref):
            assert o.shape == r.shape and o.dtype == np.float32
            if quantise:
                assert _cosine(o, r) >= 0.99
            else:
                np.testing.assert_allclose(o, r, rtol=2e-2, atol=2e-2 * np.abs(r).max())


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_bundled_example(tmp_path, quantise):
    mean, std = [127.5] * 3, [127.5] * 3
    path = os.path.join(EXAMPLE, "tiny_cnn.onnx")
    dataset = os.path.join(EXAMPLE, "dataset.txt")
    shape = [1, 3, 32, 32]
    samples = [qelv_utils.get_input_img(p[0], "nhwc", shape, "nchw", False).astype(np.float32)
               for p in qelv_utils.get_input_paths(dataset)]
    check(path, dataset, mean, std, samples, quantise)


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name", ["light_squeezenet.onnx", "light_shufflenet.onnx", "light_inception_v1.onnx",
                                  "light_inception_v2.onnx"])
def test_light_models(tmp_path, name, quantise):
    path, shape = light(name, tmp_path)
    dataset = image_dataset(tmp_path, shape)
    rng = np.random.default_rng(5)
    samples = [rng.uniform(0, 255, shape).astype(np.float32)]
    check(path, dataset, [127.5] * 3, [64.0] * 3, samples, quantise)


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("shape,axis", [([1, 576], 1), ([1, 80, 300], 1), ([1, 80, 300], 2)])
def test_a_reflect_pad_of_a_sequence_runs_on_the_host(tmp_path, shape, axis, quantise):
    """A reflect Pad of an audio model's [1, 80, T] features (or of a [1, T]
    signal): the build pads no channels, which the host run refuses."""
    from onnx import TensorProto, helper

    r = len(shape)
    pads = [0] * (2 * r)
    pads[axis], pads[r + axis] = 32, 31
    out = list(shape)
    out[axis] += 63
    graph = helper.make_graph(
        [helper.make_node("Pad", ["x", "pads"], ["p"], mode="reflect", name="pad"),
         helper.make_node("Relu", ["p"], ["y"], name="relu")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out)],
        [numpy_helper.from_array(np.array(pads, np.int64), "pads")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "pad.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(6)
    x = rng.standard_normal(shape).astype(np.float32)
    dataset = None
    if quantise:
        np.save(tmp_path / "x.npy", x)  # inputs of other ranks than 4 are read as they are
        (tmp_path / "data.txt").write_text("x.npy\n")
        dataset = str(tmp_path / "data.txt")
    c = shape[1]
    _, outs, errors = host_build_and_run(path, dataset, quantise, [0.0] * c, [1.0] * c, [x])
    assert outs is not None, errors
    ref = ort_session(path).run(None, {"x": x})[0]
    got = outs[0][0].reshape(ref.shape)
    step = 2 * float(np.abs(ref).max()) / 255 if quantise else 2e-3 * float(np.abs(ref).max())
    assert float(np.abs(got - ref).max()) <= 2 * step


def test_a_reflect_pad_of_the_channels_is_refused_by_the_build(tmp_path, log):
    """The host run pads no channels in reflect mode: a build of a
    four-dimensional reflect Pad of axis 1 fails naming the Pad, where it
    returned 0 and its host run stopped."""
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Pad", ["x", "pads"], ["y"], mode="reflect", name="pad")], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 40, 6, 10])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 104, 6, 10])],
        [numpy_helper.from_array(np.array([0, 32, 0, 0, 0, 32, 0, 0], np.int64), "pads")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "pad.onnx")
    onnx.save(model, path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0.0] * 40], std_values=[[1.0] * 40]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) != 0
    finally:
        q.release()
    assert "Pad 'Pad:pad' lies outside the limits of the CORVU v2 NPU: ReflectPad input_channel=40 " \
           "output_channel=104" in log.text()


def test_float_layers_of_one_output_position_give_the_first_calls_bits_later(tmp_path):
    """A float build's convolutions of one output position and its Gemms keep
    their weights as half-precision blocks from the session's second call on:
    later calls give the first call's bits. The layers: a kernel as large as
    its unequal height and width, one reading padding at strides [2, 1], a
    grouped one, a Gemm of untransposed weights and one of 1,000 outputs
    (blocks of 64 and a tail of 40)."""
    from onnx import TensorProto, helper

    rng = np.random.default_rng(5)

    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    inits = [weight("w1", (36, 8, 6, 5), 0.1), weight("b1", (36,), 1.0),
             weight("w2", (48, 36, 3, 1), 0.1), weight("b2", (48,), 1.0),
             weight("w3", (60, 16, 1, 1), 0.1),
             weight("w4", (60, 70), 0.1), weight("b4", (70,), 1.0),
             weight("w5", (1000, 70), 0.1), weight("b5", (1000,), 1.0)]
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[6, 5]),
             helper.make_node("Conv", ["c1", "w2", "b2"], ["c2"], kernel_shape=[3, 1], strides=[2, 1],
                              pads=[1, 0, 1, 0]),
             helper.make_node("Conv", ["c2", "w3"], ["c3"], kernel_shape=[1, 1], group=3),
             helper.make_node("Flatten", ["c3"], ["f"]),
             helper.make_node("Gemm", ["f", "w4", "b4"], ["g"]),
             helper.make_node("Gemm", ["g", "w5", "b5"], ["y"], transB=1)]
    graph = helper.make_graph(nodes, "head", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 6, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1000])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    path = str(tmp_path / "head.onnx")
    onnx.save(model, path)
    x = rng.standard_normal((1, 8, 6, 5)).astype(np.float32)
    outs, errors = host_run(path, None, False, [0.0] * 8, [1.0] * 8, [x, x, x])
    assert outs is not None, errors
    first = [np.ascontiguousarray(a) for a in outs[0]]
    assert np.isfinite(first[0]).all()
    for later in outs[1:]:
        assert all(np.array_equal(a.view(np.uint8), np.ascontiguousarray(b).view(np.uint8))
                   for a, b in zip(first, later))


def gemm_chain(tmp_path, seed):
    """A float chain of Gemms on rows of three (see the test below)."""
    from onnx import TensorProto, helper

    rng = np.random.default_rng(seed)

    def weight(name, shape, scale=None):
        scale = 1.0 / np.sqrt(shape[0]) if scale is None else scale
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    inits = [weight("w1", (80, 1000)), weight("c1", (1000,), 1.0),
             weight("w2", (50, 1000), 0.03), weight("c2", (3, 50), 1.0),
             weight("w3", (50, 37)), weight("c3", (1,), 1.0),
             weight("w4", (37, 20)), weight("c4", (3, 1), 1.0),
             numpy_helper.from_array(np.array([3, 80], np.int64), "rows")]
    nodes = [helper.make_node("Flatten", ["x"], ["f"]),
             helper.make_node("Reshape", ["f", "rows"], ["r"]),
             helper.make_node("Gemm", ["r", "w1", "c1"], ["g1"]),
             helper.make_node("Gemm", ["g1", "w2", "c2"], ["g2"], transB=1, alpha=0.5, beta=2.0),
             helper.make_node("Gemm", ["g2", "w3", "c3"], ["g3"]),
             helper.make_node("Gemm", ["g3", "w4", "c4"], ["y"], beta=0.25)]
    graph = helper.make_graph(nodes, "gemms", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 6, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3, 20])], inits)
    path = str(tmp_path / "gemms{}.onnx".format(seed))
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    return path


def test_float_gemms_keep_the_first_calls_bits_and_their_own_weights(tmp_path):
    """The Gemm forms a float build keeps as half-precision blocks, in one
    chain of rows of three: untransposed weights of 1,000 outputs, alpha and
    beta with a full C, a C of one value, a C of one value a row; later calls
    give the first call's bits, and a second model of the same shapes in the
    same session (and a second init_runtime) gives a fresh session's bits of
    its own weights, not the kept blocks of the first. A processor without
    AVX-512 (QELV_INTERPRETER_NO_AVX512, in a child process) keeps no blocks
    and gives the same bits on every call."""
    import subprocess

    def bits(out):
        return [np.ascontiguousarray(a).tobytes() for a in out]

    x = np.random.default_rng(9).standard_normal((1, 8, 6, 5)).astype(np.float32)
    paths = [gemm_chain(tmp_path, 1), gemm_chain(tmp_path, 2)]
    fresh, files = [], []
    for path in paths:
        outs, errors = host_run(path, None, False, [0.0] * 8, [1.0] * 8, [x])
        assert outs is not None, errors
        assert np.isfinite(outs[0][0]).all()
        fresh.append(bits(outs[0]))
        files.append(path[:-len(".onnx")] + ".qelvir")
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530", mean_values=[[0.0] * 8], std_values=[[1.0] * 8]) == 0
            assert q.load_onnx(path) == 0 and q.build(do_quantization=False) == 0
            assert q.export_qelv(files[-1]) == 0
        finally:
            q.release()
    assert fresh[0] != fresh[1]
    child = ("import pathlib, sys\n"
             "import numpy as np\n"
             "sys.path.insert(0, {tests!r})\n"
             "import test_host_inference_models as T\n"
             "x = np.random.default_rng(9).standard_normal((1, 8, 6, 5)).astype(np.float32)\n"
             "outs, errors = T.host_run(T.gemm_chain(pathlib.Path({tmp!r}), 1), None, False, [0.0] * 8, [1.0] * 8,"
             " [x, x, x])\n"
             "assert outs is not None, errors\n"
             "for out in outs:\n"
             "    print('bits', b''.join(np.ascontiguousarray(a).tobytes() for a in out).hex())\n"
             ).format(tests=os.path.dirname(os.path.abspath(__file__)), tmp=str(tmp_path / "plain"))
    os.makedirs(tmp_path / "plain")
    done = subprocess.run([sys.executable, "-c", child], env=dict(os.environ, QELV_INTERPRETER_NO_AVX512="1"),
                          capture_output=True, text=True, timeout=600, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    plain = [line.split()[1] for line in done.stdout.splitlines() if line.startswith("bits ")]
    assert plain == [b"".join(fresh[0]).hex()] * 3
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0.0] * 8], std_values=[[1.0] * 8]) == 0
        for path, want in zip(files + files[:1], fresh + fresh[:1]):
            assert q.load_qelv(path) == 0
            for _ in range(2):
                assert q.init_runtime(target="compiler") == 0
                for _ in range(3):
                    out = q.inference([x], "nchw")
                    assert out is not None, list(LIB.last_errors())
                    assert bits(out) == want
    finally:
        q.release()


def layer_norm_chain(tmp_path):
    """MatMul, the exported layer-norm pattern (ReduceMean, Sub, Pow,
    ReduceMean, Add, Sqrt, Div, Mul, Add; the rules fuse it into
    cxLayerNorm), MatMul and Relu on [1, 8, 16]; saved, with a dataset of
    three samples."""
    from onnx import TensorProto, helper

    rng = np.random.default_rng(0)
    consts = {"w1": rng.standard_normal((16, 32)) * 0.25, "w2": rng.standard_normal((32, 16)) * 0.18,
              "two": np.array(2.0), "eps": np.array(1e-5), "g": rng.uniform(0.5, 1.5, 32),
              "b": rng.uniform(-0.2, 0.2, 32)}
    chain = [("MatMul", ["x", "w1"], "h", {}), ("ReduceMean", ["h"], "mu", {"axes": [-1]}),
             ("Sub", ["h", "mu"], "d", {}), ("Pow", ["d", "two"], "sq", {}),
             ("ReduceMean", ["sq"], "var", {"axes": [-1]}), ("Add", ["var", "eps"], "ve", {}),
             ("Sqrt", ["ve"], "sd", {}), ("Div", ["d", "sd"], "nrm", {}), ("Mul", ["nrm", "g"], "sc", {}),
             ("Add", ["sc", "b"], "ln", {}), ("MatMul", ["ln", "w2"], "m2", {}), ("Relu", ["m2"], "y", {})]
    nodes = [helper.make_node(op, ins, [out], name="n_" + out, **attrs) for op, ins, out, attrs in chain]
    graph = helper.make_graph(nodes, "ln", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 8, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 16])],
                              [numpy_helper.from_array(np.asarray(v, np.float32), k) for k, v in consts.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "ln.onnx")
    onnx.save(model, path)
    lines = []
    for i in range(3):
        np.save(tmp_path / "s{}.npy".format(i), rng.standard_normal((1, 8, 16)).astype(np.float32))
        lines.append("s{}.npy".format(i))
    (tmp_path / "ds.txt").write_text("\n".join(lines) + "\n")
    return path, str(tmp_path / "ds.txt")


def test_an_int8_fragment_across_a_fused_layer_norm_builds_and_runs_on_the_host(tmp_path):
    """The fragment between the first MatMul's output and the second's (the
    fused cxLayerNorm inside, which onnx's shape inference does not know)
    keeps the value records of the whole model for every tensor, compiles,
    and gives on the host what ONNX Runtime gives for that tensor of the
    float model (after the Relu that the int8 build folds into its range)
    and what the whole model gives."""
    from qelv.api.net_graph import IRGraph

    path, dataset = layer_norm_chain(tmp_path)
    probe = onnx.load(path)
    probe.graph.output.extend([onnx.helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, None)
                               for n in ("h", "m2")])
    x = np.load(tmp_path / "s0.npy")
    y_ref, h_ref, _ = ort_session(probe.SerializeToString(),
                                  providers=["CPUExecutionProvider"]).run(None, {"x": x})
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        assert q.init_runtime(target="compiler") == 0
        whole = q.inference([x])
        assert whole is not None, list(LIB.last_errors())
        base = q.qelv_base
        graph = base.ir.model.graph
        norm = [n for n in graph.node if n.op_type == "cxLayerNorm"]
        assert len(norm) == 1
        producers = {o: n for n in graph.node for o in n.output}
        cut_in = producers[norm[0].input[0]].input[0]   # the float16 conversion's input
        cut_out = [n for n in graph.node if n.op_type == "Conv"][-1].output[0]
        records = {r.name: r for r in graph.value_info}
        frag_path = str(tmp_path / "frag.qelv")
        assert q.export_qelv(frag_path, inputs=[cut_in], outputs=[cut_out]) == 0, list(LIB.last_errors())
        frag = onnx.load(frag_path + ".onnx")
        assert "cxLayerNorm" in [n.op_type for n in frag.graph.node]
        kept = {r.name: r for r in list(frag.graph.value_info) + list(frag.graph.output)}
        for node in frag.graph.node:
            for name in node.output:
                assert kept[name].type == records[name].type, name
        # The fragment on the host: the session's compiler simulation, pointed at it.
        shape = base.ir.get_shape(cut_in)
        out_shape = base.ir.get_shape(cut_out)
        base.ir = IRGraph(frag, 3, False)
        base.ir_model_path = frag_path + ".onnx"
        attrs = base.inputs_meta["attrs"]
        base.inputs_meta = dict(base.inputs_meta, attrs={
            cut_in: dict(attrs["x"], shape=shape),
            cut_out: dict(attrs["y"], shape=out_shape)})
        part = q.inference([h_ref.reshape(shape)])
        assert part is not None, list(LIB.last_errors())
    finally:
        q.release()
    # The second MatMul's output is laid [1, C, 1, tokens] by the build.
    got = part[0].reshape(out_shape[1], -1).T.reshape(y_ref.shape)
    assert _cosine(got, y_ref) >= 0.999
    np.testing.assert_allclose(got, whole[0], atol=0.05 * np.abs(y_ref).max())
