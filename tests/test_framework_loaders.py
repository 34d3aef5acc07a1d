"""The framework loaders (TensorFlow, TFLite, PyTorch, Darknet, MXNet) and
their load checks: small models made here in each framework are converted,
checked against the framework's own run, compared on ONNX Runtime with the
framework's outputs, and built float and int8 for zq1530; bad input gets a
clear error."""

import json
import logging
import collections
import os
import pickle
import subprocess
import re
import struct
import sys
import textwrap
import types

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from exact_reference import exact_run, is_quantised
from qelv.api import framework_loaders as fl
from qelv.api import import_verifier as iv
from qelv.api.qelv_base import QELVBase
from conftest import ort_session

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

# Tolerance of the converted model on ONNX Runtime against its framework,
# and of the float build (float16 on the NPU) on the compiler's host
# simulation.
RTOL = 2e-3
HOST_RTOL = 2e-2


def _args(**kw):
    d = dict(
        target_platform="zq1530", mean_values=None, std_values=None, quant_img_RGB2BGR=None, optimization_level=3,
        quantized_algorithm="normal", quantized_dtype="asymmetric_quantized-8", quantized_method="channel",
        float_dtype="float16", custom_string=None, inputs_yuv_fmt=None, compress_weight=False,
        single_core_mode=False, remove_weight=False,
    )
    d.update(kw)
    return types.SimpleNamespace(**d)


def _base(check=True):
    b = QELVBase(None, False)
    assert b.config(_args()) == 0
    b.check = check
    return b


def _close(actual, expected, rtol=RTOL):
    actual = np.asarray(actual, np.float32)
    expected = np.asarray(expected, np.float32)
    assert actual.shape == expected.shape
    scale = float(np.abs(expected).max()) or 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


def _ort(model, feed):
    if is_quantised(model):
        # A converted int8 model runs exactly: ONNX Runtime's own int8
        # kernels give other values on other CPUs.
        return exact_run(model, feed)
    opts = ort.SessionOptions()
    opts.log_severity_level = 3
    sess = ort_session(model.SerializeToString(), opts)
    return sess.run(None, feed)


def _dataset(tmp_path, b, count=3):
    """A calibration list of ``count`` random samples of the loaded model's
    inputs (".npy" files, NHWC for images as the dataset reader takes them)."""
    rng = np.random.default_rng(7)
    lines = []
    for k in range(count):
        files = []
        for name, attr in b.inputs_meta["attrs"].items():
            if attr["is_output"]:
                continue
            shape = list(attr["shape"])
            if len(shape) == 4:
                shape = [shape[0], shape[2], shape[3], shape[1]]
            path = tmp_path / "s{}_{}.npy".format(k, len(files))
            np.save(path, rng.uniform(-1, 1, shape).astype(np.float32))
            files.append(str(path))
        lines.append(" ".join(files))
    path = tmp_path / "dataset.txt"
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def _road(tmp_path, load, host=True):
    """Loads with the check on, compares the converted model on ONNX Runtime
    with the framework's outputs, builds float for zq1530 and runs the build
    on the compiler's host simulation, then builds int8 on a fresh session (a
    session builds once)."""
    b = _base()
    assert load(b) == 0
    assert b.input_feed and b.ori_outputs is not None
    reference = [b.ori_outputs] if isinstance(b.ori_outputs, np.ndarray) else list(b.ori_outputs)
    outs = _ort(b.ir.model, b.input_feed)
    for out, ref in zip(outs, reference):
        _close(out, ref)
    assert os.path.exists("check_onnx_inputs.pkl") and os.path.exists("check_ori_outputs.pkl")
    if b.ir.qat:
        # A quantised model builds int8 with its own parameters (the build's
        # check run of it is the quantisation simulator's, not covered here).
        b.check = b.ir.check = False
        assert b.build(do_quantization=False) == 0 and b.qelv_model
        b.release()
        return outs
    assert b.build(do_quantization=False) == 0 and b.qelv_model
    if host:
        # The float build on the compiler's host simulation gives the
        # framework's outputs within float16 tolerance.
        assert b.init_runtime(target="compiler") == 0
        order = sorted((a["idx"], n) for n, a in b.inputs_meta["attrs"].items() if not a["is_output"])
        outputs = b.inference([b.input_feed[n] for _, n in order], "nchw")
        assert outputs is not None and len(outputs) == len(reference)
        for out, ref in zip(outputs, reference):
            _close(out, ref, HOST_RTOL)
    b.release()
    q = _base(check=False)
    assert load(q) == 0
    assert q.build(do_quantization=True, dataset=_dataset(tmp_path, q)) == 0 and q.qelv_model
    q.release()
    return outs


# ---------------------------------------------------------------------------
# TensorFlow and TFLite
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def tf_models(tmp_path_factory):
    """A Keras CNN frozen to a graph def, and the same as float and int8
    TFLite models."""
    tf = pytest.importorskip("tensorflow")
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    d = tmp_path_factory.mktemp("tf")
    tf.keras.utils.set_random_seed(0)
    x = tf.keras.Input((16, 16, 3), batch_size=1, name="x")
    y = tf.keras.layers.Conv2D(8, 3, padding="same")(x)
    y = tf.keras.layers.BatchNormalization()(y)
    y = tf.keras.layers.ReLU()(y)
    y = tf.keras.layers.MaxPool2D()(y)
    y = tf.keras.layers.DepthwiseConv2D(3, padding="same", activation="relu")(y)
    y = tf.keras.layers.GlobalAveragePooling2D()(y)
    y = tf.keras.layers.Dense(5)(y)
    y = tf.keras.layers.Softmax()(y)
    model = tf.keras.Model(x, y)
    # Non-trivial batch-normalisation statistics.
    bn = model.layers[2]
    bn.set_weights([w + np.linspace(0.5, 1.5, w.size).astype(np.float32).reshape(w.shape) for w in bn.get_weights()])
    fn = tf.function(lambda t: model(t, training=False)).get_concrete_function(
        tf.TensorSpec((1, 16, 16, 3), tf.float32, name="x"))
    frozen = convert_variables_to_constants_v2(fn)
    pb = d / "cnn.pb"
    pb.write_bytes(frozen.graph.as_graph_def().SerializeToString())
    out_node = frozen.outputs[0].name.split(":")[0]

    conv = tf.lite.TFLiteConverter.from_keras_model(model)
    f_tflite = d / "cnn.tflite"
    f_tflite.write_bytes(conv.convert())
    conv = tf.lite.TFLiteConverter.from_keras_model(model)
    conv.optimizations = [tf.lite.Optimize.DEFAULT]
    rng = np.random.default_rng(0)
    conv.representative_dataset = lambda: ([rng.uniform(-1, 1, (1, 16, 16, 3)).astype(np.float32)] for _ in range(8))
    conv.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    # Per-tensor Dense parameters first.
    conv._experimental_disable_per_channel_quantization_for_dense_layers = True
    q_tflite = d / "cnn_int8.tflite"
    q_tflite.write_bytes(conv.convert())
    # The same with the converter's default: a scale per output column of the Dense.
    conv._experimental_disable_per_channel_quantization_for_dense_layers = False
    q_dense = d / "cnn_int8_dense_channels.tflite"
    q_dense.write_bytes(conv.convert())

    # The same layers over an input of open batch (-1), as Keras exports it.
    x = tf.keras.Input((16, 16, 3), name="x")
    open_batch = tf.keras.Model(x, model(x))
    dyn_tflite = d / "cnn_open_batch.tflite"
    dyn_tflite.write_bytes(tf.lite.TFLiteConverter.from_keras_model(open_batch).convert())

    # A graph with an operator that ONNX has no form for.
    g = tf.Graph()
    with g.as_default():
        a = tf.compat.v1.placeholder(tf.float32, (1, 8), name="a")
        tf.raw_ops.Bucketize(input=a, boundaries=[0.0, 0.5], name="bucket")
    bad_pb = d / "bucketize.pb"
    bad_pb.write_bytes(g.as_graph_def().SerializeToString())
    return types.SimpleNamespace(pb=str(pb), out=out_node, tflite=str(f_tflite), tflite_int8=str(q_tflite),
                                 bad_pb=str(bad_pb), dyn_tflite=str(dyn_tflite),
                                 tflite_int8_dense=str(q_dense))


def test_tensorflow_road(tmp_path, tf_models):
    outs = _road(tmp_path, lambda b: b.load_tensorflow(tf_models.pb, ["x"], [tf_models.out], [[1, 16, 16, 3]]))
    assert outs[0].shape == (1, 5)


def test_tensorflow_load_names_shapes_and_private_graph(tf_models, monkeypatch):
    seen = {}
    real = iv.pb_check

    def spy(pb_file, *args):
        seen["pb"] = pb_file
        return real(pb_file, *args)

    monkeypatch.setattr(iv, "pb_check", spy)
    b = _base()
    # A tensor name is taken as it is, not suffixed a second time.
    assert b.load_tensorflow(tf_models.pb, ["x:0"], [tf_models.out], [[1, 16, 16, 3]]) == 0
    attrs = b.inputs_meta["attrs"]
    assert attrs["x:0"]["shape"] == [1, 3, 16, 16] and attrs["x:0"]["layout"] == "nchw"
    assert [o.name for o in b.ir.model.graph.output] == [tf_models.out + ":0"]
    # The graph the check reads lies in the session's own directory.
    assert os.path.dirname(seen["pb"]) == b.temp_dir.name and os.path.exists(seen["pb"])
    # The check fed TensorFlow NHWC data and kept the raw inputs.
    assert b.input_feed["x:0"].shape == (1, 3, 16, 16) and "x:0" in b.ori_inputs
    b.release()


_BUILD_BESIDE_TENSORFLOW = textwrap.dedent("""\
    import sys, types
    import numpy as np
    import onnx
    from onnx import TensorProto as T, helper as h, numpy_helper
    pb, out, order = sys.argv[1:4]
    if order == "tensorflow-first":
        import tensorflow  # before the compiler library is loaded
    from qelv.api.qelv_base import QELVBase
    args = dict(target_platform="zq1530", mean_values=None, std_values=None, quant_img_RGB2BGR=None,
                optimization_level=3, quantized_algorithm="normal", quantized_dtype="asymmetric_quantized-8",
                quantized_method="channel", float_dtype="float16", custom_string=None, inputs_yuv_fmt=None,
                compress_weight=False, single_core_mode=False, remove_weight=False)

    def session():
        b = QELVBase(None, False)
        assert b.config(types.SimpleNamespace(**args)) == 0
        return b

    if order == "compiler-first":
        # A build (the compiler library and its protobuf loaded), then
        # TensorFlow's import by the loader.
        w = numpy_helper.from_array(np.ones((4, 3, 3, 3), np.float32), "w")
        g = h.make_graph([h.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8])], [w])
        m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
        m.ir_version = 7
        onnx.save(m, "conv.onnx")
        b = session()
        assert b.load_onnx("conv.onnx", None, None, None) == 0 and b.build(do_quantization=False) == 0
    b = session()
    assert b.load_tensorflow(pb, ["x"], [out], [[1, 16, 16, 3]]) == 0
    assert b.build(do_quantization=False) == 0 and b.qelv_model
    print("built")
    """)


@pytest.mark.parametrize("order", ["tensorflow-first", "compiler-first"])
def test_the_compiler_runs_beside_tensorflow(tf_models, tmp_path, order):
    # TensorFlow makes its own protobuf global, and the compiler library's
    # protobuf must not be global either: whichever comes second crashed (the
    # compiler in its first build, TensorFlow in its import).
    script = tmp_path / "build.py"
    script.write_text(_BUILD_BESIDE_TENSORFLOW)
    proc = subprocess.run([sys.executable, str(script), tf_models.pb, tf_models.out, order], capture_output=True,
                          text=True, timeout=600, cwd=str(tmp_path))
    assert proc.returncode == 0 and "built" in proc.stdout, proc.stderr[-3000:]


@pytest.mark.parametrize("make, message", [
    (lambda m: ("missing.pb", ["x"], [m.out], [[1, 16, 16, 3]]), "Model file missing.pb does not exist!"),
    (lambda m: (m.tflite, ["x"], [m.out], [[1, 16, 16, 3]]), "The extension of 'cnn.tflite' is not '.pb'"),
    (lambda m: (m.pb, ("x",), [m.out], [[1, 16, 16, 3]]), "The inputs ('x',) must be a list!"),
    (lambda m: (m.pb, ["x"], [m.out], [1, 16, 16, 3]), "The input_size_list [1, 16, 16, 3] must be a list of list!"),
    # Every entry a list: one list among others is not enough.
    (lambda m: (m.pb, ["x"], [m.out], [[1, 16, 16, 3], 3]),
     "The input_size_list [[1, 16, 16, 3], 3] must be a list of list!"),
    (lambda m: (m.pb, ["x"], [m.out], [(1, 16, 16, 3), [1, 16, 16, 3]]),
     "The input_size_list [(1, 16, 16, 3), [1, 16, 16, 3]] must be a list of list!"),
    (lambda m: (m.pb, ["nope"], [m.out], [[1, 16, 16, 3]]), "The input 'nope' is not a node of the graph"),
    (lambda m: (m.pb, ["x"], ["gone"], [[1, 16, 16, 3]]), "The output 'gone' is not a node of the graph"),
    (lambda m: (m.pb, ["x"], m.out, [[1, 16, 16, 3]]), "Invalid type of outputs: '{}' is a text (str), where "
                                                        "load_tensorflow's outputs takes a list!"),
    (lambda m: (m.pb, ["x", ""], [m.out], [[1, 16, 16, 3]]), "must be non-empty strings, got ''!"),
    (lambda m: (m.pb, ["x"], [m.out, 7], [[1, 16, 16, 3]]), "must be non-empty strings, got 7!"),
    (lambda m: (m.pb, ["x"], [m.out], [[1, 16, 16, 3], [1, 4]]),
     "The input_size_list [[1, 16, 16, 3], [1, 4]] has more entries than inputs ['x']!"),
    (lambda m: (m.pb, ["x"], [m.out], [[1, 16, 16]]),
     "The input_size_list entry [1, 16, 16] of input 'x' has 3 dimensions, but the graph declares 'x' with 4 ("),
])
def test_tensorflow_refuses_bad_arguments(tf_models, log, make, message):
    b = _base()
    with pytest.raises(ValueError):
        b.load_tensorflow(*make(tf_models))
    assert message.format(tf_models.out) in log.text()
    assert b.ir is None


# A missing file is refused without importing TensorFlow (which takes tens
# of seconds); where TensorFlow cannot be imported, that is said first.
@pytest.mark.parametrize("hidden, said", [(False, "Model file {} does not exist!"),
                                          (True, "TensorFlow cannot be imported")])
def test_a_missing_tensorflow_file_is_refused_before_tensorflow_is_imported(tmp_path, hidden, said):
    missing = str(tmp_path / "missing.pb")
    child = textwrap.dedent("""
        import sys
        if {hidden}:
            sys.modules["tensorflow"] = None
        from qelv import QELV
        q = QELV()
        q.config(target_platform="zq1530")
        print("returned:", q.load_tensorflow({missing!r}, inputs=["x"], outputs=["y"], input_size_list=[[1, 8, 8, 3]]))
        print("imported:", sys.modules.get("tensorflow") is not None)
    """).format(hidden=hidden, missing=missing)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300, cwd=str(tmp_path))
    assert "returned: -1" in done.stdout and said.format(missing) in done.stderr, done.stdout + done.stderr
    assert "imported: False" in done.stdout, done.stdout + done.stderr


def test_tensorflow_conversion_failures_return_minus_one(tf_models, tmp_path, log):
    b = _base()
    # An input size that does not fit the graph.
    assert b.load_tensorflow(tf_models.pb, ["x"], [tf_models.out], [[1, 20, 16, 3]]) == -1
    assert "Catch exception when loading tensorflow model" in log.text() and b.ir is None
    # An operator that has no ONNX form is named.
    assert b.load_tensorflow(tf_models.bad_pb, ["a"], ["bucket"], [[1, 8]]) == -1
    assert "Bucketize" in log.text()
    garbage = tmp_path / "garbage.pb"
    garbage.write_bytes(b"\xff\x00 not a graph")
    with pytest.raises(ValueError, match="is not a frozen TensorFlow graph"):
        b.load_tensorflow(str(garbage), ["a"], ["b"], [[1]])


@pytest.mark.parametrize("which", ["tflite", "tflite_int8", "tflite_int8_dense"])
def test_tflite_road(tmp_path, tf_models, which):
    outs = _road(tmp_path, lambda b: b.load_tflite(getattr(tf_models, which)))
    assert outs[0].shape == (1, 5)


def test_tflite_open_batch_is_one_or_as_given(tmp_path, tf_models, log):
    outs = _road(tmp_path, lambda b: b.load_tflite(tf_models.dyn_tflite))
    assert outs[0].shape == (1, 5)
    for sizes, shape in (([[1, 3, 16, 16]], [1, 3, 16, 16]), ([[2, 3, 16, 16]], [2, 3, 16, 16])):
        b = _base(check=False)
        assert b.load_tflite(tf_models.dyn_tflite, sizes) == 0
        (attr,) = [a for a in b.inputs_meta["attrs"].values() if not a["is_output"]]
        assert attr["shape"] == shape
        b.release()
    b = _base(check=False)
    assert b.load_tflite(tf_models.dyn_tflite, [[1, 3, 8, 8]]) == -1
    assert "contradicts its shape [None, 3, 16, 16]" in log.text()
    b.release()


@pytest.fixture(scope="module")
def tf_shaped_graphs(tmp_path_factory):
    """Frozen graphs of inputs that are not square images: an NHWC image of
    12 rows and 20 columns through a convolution, and a (1, 6, 8) sequence
    through a dense layer; each with TensorFlow's own output for one sample."""
    tf = pytest.importorskip("tensorflow")
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    d = tmp_path_factory.mktemp("tf_shaped")
    rng = np.random.default_rng(3)
    graphs = {}
    for name, shape, layer in (("image", (1, 12, 20, 3), tf.keras.layers.Conv2D(4, (3, 5), padding="same")),
                               ("sequence", (1, 6, 8), tf.keras.layers.Dense(4))):
        tf.keras.utils.set_random_seed(1)
        x = tf.keras.Input(shape[1:], batch_size=1, name="x")
        model = tf.keras.Model(x, layer(x))
        fn = tf.function(lambda t, m=model: m(t, training=False)).get_concrete_function(
            tf.TensorSpec(shape, tf.float32, name="x"))
        frozen = convert_variables_to_constants_v2(fn)
        pb = d / (name + ".pb")
        pb.write_bytes(frozen.graph.as_graph_def().SerializeToString())
        sample = rng.uniform(-1, 1, shape).astype(np.float32)
        graphs[name] = (str(pb), frozen.outputs[0].name.split(":")[0], list(shape), sample,
                        model(sample, training=False).numpy())
    return graphs


@pytest.mark.parametrize("name, meta_shape", [("image", [1, 3, 12, 20]), ("sequence", [1, 6, 8])])
def test_tensorflow_inputs_keep_their_rows_columns_and_rank(tf_shaped_graphs, name, meta_shape):
    # The NHWC size of an image becomes NCHW with its rows and columns in
    # place; an input of another rank keeps its layout. The loaded model on
    # ONNX Runtime, fed the sample in that layout, gives TensorFlow's output
    # (which keeps the graph's layout).
    pb, out, shape, sample, want = tf_shaped_graphs[name]
    b = _base(check=False)
    assert b.load_tensorflow(pb, ["x"], [out], [shape]) == 0
    (attr,) = [a for a in b.inputs_meta["attrs"].values() if not a["is_output"]]
    assert attr["shape"] == meta_shape
    feed = sample.transpose(0, 3, 1, 2) if len(shape) == 4 else sample
    (got,) = _ort(b.ir.model, {b.ir.model.graph.input[0].name: feed})
    _close(got, want)
    b.release()


def test_tensorflow_inputs_and_outputs_take_the_order_given(tmp_path, log):
    # Two inputs (an image of 12 rows and 20 columns, a vector) and two
    # outputs, each named in the order opposite to the graph's: the loaded
    # model takes and gives them in the order named, the image NCHW with its
    # rows and columns in place, and on ONNX Runtime gives TensorFlow's
    # outputs. Sizes for the first input only are refused naming the second.
    tf = pytest.importorskip("tensorflow")
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    tf.keras.utils.set_random_seed(2)
    img = tf.keras.Input((12, 20, 3), batch_size=1, name="img")
    vec = tf.keras.Input((5,), batch_size=1, name="vec")
    y = tf.keras.layers.Conv2D(4, (1, 3), strides=(1, 2), padding="same")(img)
    y = tf.keras.layers.MaxPool2D((2, 3), strides=(2, 1))(y)
    y = tf.keras.layers.Conv2D(2, (3, 1), strides=(2, 1))(y)
    model = tf.keras.Model([img, vec], [y, tf.keras.layers.Dense(3)(vec)])
    fn = tf.function(lambda a, b: model([a, b], training=False)).get_concrete_function(
        tf.TensorSpec((1, 12, 20, 3), tf.float32, name="img"), tf.TensorSpec((1, 5), tf.float32, name="vec"))
    frozen = convert_variables_to_constants_v2(fn)
    pb = tmp_path / "two.pb"
    pb.write_bytes(frozen.graph.as_graph_def().SerializeToString())
    outs = [t.name.split(":")[0] for t in frozen.outputs]
    rng = np.random.default_rng(5)
    a = rng.uniform(-1, 1, (1, 12, 20, 3)).astype(np.float32)
    v = rng.uniform(-1, 1, (1, 5)).astype(np.float32)
    want = [w.numpy() for w in model([a, v], training=False)]
    assert want[0].shape == (1, 2, 8, 2)

    b = _base(check=False)
    assert b.load_tensorflow(str(pb), ["vec", "img"], outs[::-1], [[1, 5], [1, 12, 20, 3]]) == 0
    attrs = b.inputs_meta["attrs"]
    assert (attrs["vec:0"]["idx"], attrs["vec:0"]["shape"]) == (0, [1, 5])
    assert (attrs["img:0"]["idx"], attrs["img:0"]["shape"]) == (1, [1, 3, 12, 20])
    graph = b.ir.model.graph
    assert [i.name for i in graph.input if i.name in attrs] == ["vec:0", "img:0"]
    assert [o.name for o in graph.output] == [n + ":0" for n in outs[::-1]]
    got = _ort(b.ir.model, {"vec:0": v, "img:0": a.transpose(0, 3, 1, 2)})
    _close(got[0], want[1])
    _close(got[1], want[0])
    b.release()
    b = _base(check=False)
    assert b.load_tensorflow(str(pb), ["vec", "img"], outs[::-1], [[1, 5]]) == -1
    assert "The input_size_list = [[1, 5]] has no entry for input 1 ('img:0')!" in log.text()
    b.release()


@pytest.mark.parametrize("dims, sizes, result", [
    ([["N", 3, 16, 16]], None, [[1, 3, 16, 16]]),
    ([["N", 3, 16, 16]], [[2, 3, 16, 16]], [[2, 3, 16, 16]]),
    ([["N", "T", 8]], [[1, 5, 8]], [[1, 5, 8]]),
    # Sizes for the first input only: the second keeps its own.
    ([["N", 3, 4, 6], ["M", 2]], [[2, 3, 4, 6]], [[2, 3, 4, 6], [1, 2]]),
    ([["N", "T", 8]], None, "leaves dimension 1 open"),
    ([[None, 3, None, 16]], None, "leaves dimension 2 open"),
    ([["N", 3, 16, 16]], [[1, 3, 16, 16, 1]], "has 5 dimensions"),
    ([["N", 3, 16, 16]], [[1, 3, 16]], "has 3 dimensions"),
    ([["N", 3, 16, 16]], [[1, 3, 8, 16]], "contradicts its shape"),
    # A fixed batch is checked as any fixed extent.
    ([[1, 3, 16, 16]], [[1, 3, 16, 16]], [[1, 3, 16, 16]]),
    ([[1, 3, 16, 16]], [[2, 3, 16, 16]], "contradicts its shape"),
])
def test_open_dimensions_are_settled_from_the_sizes_or_refused(log, dims, sizes, result):
    # Only an open batch defaults to 1; another open dimension, or an entry
    # of input_size_list of another rank or against a fixed extent, is
    # refused naming the input.
    from onnx import TensorProto, helper

    names = ["x{}".format(i) for i in range(len(dims))]
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, d) for n, d in zip(names, dims)]
    nodes = [helper.make_node("Relu", [n], ["y" + n]) for n in names]
    outputs = [helper.make_tensor_value_info("y" + n, TensorProto.FLOAT, None) for n in names]
    model = helper.make_model(helper.make_graph(nodes, "g", inputs, outputs))
    if isinstance(result, str):
        with pytest.raises(ValueError):
            fl._settle_open_dims(model, sizes)
        assert result in log.text() and "'x0'" in log.text()
    else:
        fl._settle_open_dims(model, sizes)
        assert [[d.dim_value for d in i.type.tensor_type.shape.dim] for i in model.graph.input] == result


def test_tflite_check_feeds_nhwc_and_dumps(tf_models, monkeypatch):
    b = _base(check=False)
    assert b.load_tflite(tf_models.tflite) == 0
    (name,) = [n for n, a in b.inputs_meta["attrs"].items() if not a["is_output"]]
    assert b.inputs_meta["attrs"][name]["shape"] == [1, 3, 16, 16]
    monkeypatch.setenv("DUMP_Q", "1")
    feed, outs, raw = iv.tflite_check(tf_models.tflite, b.ir.model, b.inputs_meta, {})
    assert feed[name].shape == (1, 3, 16, 16) and len(outs) == 1 and outs[0].shape == (1, 5)
    dumped = os.listdir("dump_q/tflite")
    assert any(f.endswith(".npy") for f in dumped) and any(f.endswith(".txt") for f in dumped)
    assert all("/" not in f for f in dumped)
    b.release()


@pytest.mark.parametrize("path, message", [
    ("missing.tflite", "Model file missing.tflite not exists!"),
    ("PB", "is not '.tflite'"),
])
def test_tflite_refuses_bad_paths(tf_models, log, path, message):
    b = _base()
    with pytest.raises(ValueError):
        b.load_tflite(tf_models.pb if path == "PB" else path)
    assert message in log.text()


def test_tflite_unreadable_file_returns_minus_one(tmp_path, log):
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"TFL3 but not a model")
    b = _base()
    assert b.load_tflite(str(bad)) == -1
    assert "Catch exception when loading tflite model" in log.text()
    assert "consistent with the installed tensorflow version" in log.text()


def test_a_refused_tflite_file_is_named_as_given_not_by_its_private_copy(tmp_path, log):
    """The child reader reads a copy of the file in the session's folder;
    the refusal names the file the caller gave, never that copy."""
    bad = tmp_path / "bad.tflite"
    bad.write_bytes(b"junk, no model at all")
    b = _base()
    assert b.load_tflite(str(bad)) == -1
    said = log.text(logging.ERROR) + log.text(logging.WARNING)
    assert "cannot read the model '{}'".format(bad) in said, said
    assert b.temp_dir.name not in said, said
    b.release()


def test_the_tflite_readers_take_the_file_as_this_process_read_it(tf_models, tmp_path, monkeypatch):
    """The child reader and the converter read what the load read: a FIFO
    that takes the name right after this process's last look-up or open of
    it neither blocks them nor is read; the load goes on with the file."""
    import shutil
    import time

    path = str(tmp_path / "m.tflite")
    shutil.copyfile(tf_models.tflite, path)
    seen = []

    def hook(fn, swap_at):
        def hooked(p, *args, **kwargs):
            try:
                return fn(p, *args, **kwargs)
            finally:
                if not isinstance(p, int) and os.path.abspath(os.fsdecode(p)) == path:
                    seen.append(fn)
                    if len(seen) == swap_at:
                        os.unlink(path)
                        os.mkfifo(path)
        return hooked

    monkeypatch.setattr(fl, "TFLITE_PROBE_TIMEOUT", 40)
    for swap_at in (None, "last"):
        with monkeypatch.context() as m:
            at = len(seen) if swap_at else -1
            seen.clear()
            for name in ("stat", "open"):
                m.setattr(os, name, hook(getattr(os, name), at))
            b = _base(check=False)
            start = time.monotonic()
            assert b.load_tflite(path) == 0
            assert time.monotonic() - start < 30
            b.release()
    assert stat_is_fifo(path)


def stat_is_fifo(path):
    import stat

    return stat.S_ISFIFO(os.lstat(path).st_mode)


def test_a_tflite_reader_crash_is_a_refusal_naming_the_file(tf_models, log, monkeypatch):
    # TensorFlow Lite's reader trusts the file's offsets; a crash in the child
    # that reads the file first is this load's refusal, not this process's end.
    monkeypatch.setattr(fl, "_TFLITE_PROBE", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)")
    b = _base()
    assert b.load_tflite(tf_models.tflite) == -1
    assert "The TFLite model '{}' is damaged: TensorFlow Lite's reader crashed on it (SIGSEGV)".format(
        tf_models.tflite) in log.text()
    assert b.ir is None


@pytest.mark.parametrize("which", ["tflite", "tflite_int8", "dyn_tflite"])
def test_no_tflite_interpreter_of_the_calling_process_reads_the_file(tf_models, monkeypatch, which):
    # A damaged file that the child read to its end can still crash another
    # reader (the converter's interpreter crashed on 6 files in 3,000 that
    # the child had read): the load, the converter and the load check take
    # what they read of an interpreter from a child, and a sound file
    # converts to the model that tf2onnx makes reading it with an
    # interpreter of its own. The interpreters opened are counted, not
    # refused: tf2onnx takes an interpreter that fails for one it may go
    # without.
    import contextlib

    import tensorflow as tf
    from google.protobuf import text_format

    path = getattr(tf_models, which)

    def loaded(check):
        b = _base(check=check)
        assert b.load_tflite(path) == 0
        # The operators in order with their attributes, and ONNX Runtime's
        # outputs (tf2onnx numbers the names it makes on from its last
        # conversion, and names one of equal constants as it meets them).
        g = b.ir.model.graph
        nodes = [(n.op_type, [text_format.MessageToString(a) for a in n.attribute]) for n in g.node]
        x = np.random.default_rng(1).uniform(-1, 1, [d.dim_value for d in g.input[0].type.tensor_type.shape.dim])
        session = ort_session(b.ir.model.SerializeToString())
        outputs = [o.tobytes() for o in session.run(None, {g.input[0].name: x.astype(np.float32)})]
        b.release()
        return nodes, outputs

    with monkeypatch.context() as m:
        m.setattr(fl, "_converter_reads_in_child", lambda read: contextlib.nullcontext())
        expected = [loaded(check) for check in (False, True)]
    opened, interpreter = [], tf.lite.Interpreter
    monkeypatch.setattr(tf.lite, "Interpreter", lambda *a, **k: opened.append(a or k) or interpreter(*a, **k))
    assert [loaded(check) for check in (False, True)] == expected
    assert opened == []


@pytest.mark.parametrize("which", ["tflite", "tflite_int8"])
def test_the_tflite_run_in_a_child_gives_the_interpreters_tensors(tf_models, which):
    # The load check's run: the child's outputs and kept tensors are those of
    # TensorFlow Lite's interpreter run here on the same inputs, bit for bit.
    import tensorflow as tf

    path = getattr(tf_models, which)
    it = tf.lite.Interpreter(model_path=path)
    it.allocate_tensors()
    rng = np.random.default_rng(2)
    feeds = {}
    for d in it.get_input_details():
        if np.issubdtype(d["dtype"], np.floating):
            feeds[d["name"]] = rng.uniform(-1, 1, d["shape"]).astype(d["dtype"])
        else:
            info = np.iinfo(d["dtype"])
            feeds[d["name"]] = rng.integers(info.min, info.max + 1, d["shape"]).astype(d["dtype"])
        it.set_tensor(d["index"], feeds[d["name"]])
    it.invoke()
    outputs, kept = fl.run_tflite(path, feeds, keep_all=True)
    assert [name for name, _ in outputs] == [d["name"] for d in it.get_output_details()]
    for (_, got), d in zip(outputs, it.get_output_details()):
        np.testing.assert_array_equal(got, it.get_tensor(d["index"]))
    want = {}
    for d in it.get_tensor_details():
        try:
            want[d["name"]] = it.get_tensor(d["index"])
        except ValueError:
            continue
    assert sorted(kept) == sorted(want)
    for name, got in kept.items():
        assert got.dtype == want[name].dtype
        np.testing.assert_array_equal(got, want[name])
    assert fl.run_tflite(path, feeds)[1] == {}


@pytest.mark.parametrize("which", ["tflite", "tflite_int8"])
def test_the_tflite_reader_child_reads_a_sound_file_without_tensorflow(tf_models, which):
    # The cheap child (TensorFlow Lite's interpreter alone) reads and runs a
    # sound file itself; the child with all of TensorFlow is for refusals.
    done = fl._run_tflite_probe(getattr(tf_models, which), "1", "lean")
    assert done.returncode == 0, done.stdout


_SELECT_OPS = ("RuntimeError: Select TensorFlow op(s), included in the given model, is(are) not supported by this "
               "interpreter. Make sure you apply/link the Flex delegate before inference.")


@pytest.mark.parametrize("lean, modes", [
    # A damaged tensor shape has TensorFlow Lite allocate without end (17 GB
    # for one word changed): the child's data is bounded, and the failed
    # allocation refuses the file alone.
    ("sys.stdout.write('MemoryError: std::bad_alloc under %d' % limit); sys.exit(3)", ["lean"]),
    # Damage that the interpreter refuses is refused by the one with all of
    # TensorFlow too: it is not asked (it costs seconds a file).
    ("sys.stdout.write(\"ValueError: Model provided has model identifier 'XXXX', should be 'TFL3'\"); sys.exit(3)",
     ["lean"]),
    ("sys.stdout.write('RuntimeError: Didn\\'t find op for builtin opcode \\'CONV_2D\\' version \\'77\\'');"
     " sys.exit(3)", ["lean"]),
    # Operators that a process with TensorFlow may know, and an interpreter
    # that cannot be imported alone: the child with TensorFlow decides.
    ("sys.stdout.write({!r}); sys.exit(3)".format(_SELECT_OPS), ["lean", "full"]),
    ("sys.stdout.write('RuntimeError: Encountered unresolved custom op: Foo.'); sys.exit(3)", ["lean", "full"]),
    ("sys.exit(4)", ["lean", "full"]),
])
def test_the_tflite_reader_child_with_tensorflow_reads_only_what_the_lean_one_lacks(tf_models, monkeypatch,
                                                                                     lean, modes):
    asked = []
    real = fl._run_tflite_probe
    monkeypatch.setattr(fl, "_run_tflite_probe", lambda p, i, m, e=(): asked.append(m) or real(p, i, m, e))
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", 123 << 20)
    bounded = fl._TFLITE_PROBE.split("\ndef lean_interpreter")[0]  # the child's start, up to its imports
    monkeypatch.setattr(fl, "_TFLITE_PROBE", bounded + "\nlimit = resource.getrlimit(resource.RLIMIT_DATA)[0]\n"
                        "if sys.argv[3] == 'lean':\n    " + lean + "\n"
                        "sys.stdout.write('{\"inputs\": [\"x\"], \"outputs\": [], \"tensors\": []}')\n")
    if modes == ["lean"]:
        with pytest.raises(fl.NativeReaderFailure, match=r"^TensorFlow Lite cannot read the model '{}': \w+Error: "
                           .format(re.escape(tf_models.tflite))) as refusal:
            fl.probe_tflite(tf_models.tflite)
        if "MemoryError" in lean:
            assert str(refusal.value).endswith("MemoryError: std::bad_alloc under {}".format(123 << 20))
    else:
        # The full child (here: its account alone) accepts.
        assert fl.probe_tflite(tf_models.tflite) == {"inputs": ["x"], "outputs": [], "tensors": []}
    assert asked == modes


def test_the_tflite_reader_child_takes_the_callers_lower_soft_limit(tf_models):
    # A caller whose soft data limit lies below its hard one: the child's
    # bound is the soft limit, not the hard one or the bound asked for.
    code = textwrap.dedent("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_DATA, (3 << 30, resource.getrlimit(resource.RLIMIT_DATA)[1]))
        from qelv.api import framework_loaders as fl
        fl.TFLITE_PROBE_MEMORY = 64 << 30
        # The child's start, up to its imports; then it says its limit.
        fl._TFLITE_PROBE = fl._TFLITE_PROBE.split("\\ndef lean_interpreter")[0] + (
            "\\nsys.stdout.write('MemoryError: under %d' % resource.getrlimit(resource.RLIMIT_DATA)[0])"
            "\\nsys.exit(3)\\n")
        try:
            fl.probe_tflite(sys.argv[1])
        except fl.NativeReaderFailure as refusal:
            print(refusal)
    """)
    done = subprocess.run([sys.executable, "-c", code, tf_models.tflite], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("MemoryError: under {}".format(3 << 30)), done.stdout


def test_the_tflite_reader_child_keeps_within_the_callers_memory_limit(tf_models):
    # A bound above the caller's own limit cannot be set: the child takes the
    # caller's, and reads the sound file (it refused every file before).
    code = ("import resource, sys; resource.setrlimit(resource.RLIMIT_DATA, (3 << 30, 3 << 30)); "
            "from qelv.api import framework_loaders as fl; fl.TFLITE_PROBE_MEMORY = 64 << 30; "
            "fl.probe_tflite(sys.argv[1], invoke=True)")
    done = subprocess.run([sys.executable, "-c", code, tf_models.tflite], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.parametrize("kind", ["pt", "tflite"])
def test_a_file_the_framework_cannot_read_gives_one_error_line_naming_it(tmp_path, log, kind):
    junk = tmp_path / ("junk." + kind)
    junk.write_bytes(b"PK\x03\x04 no archive and no model")
    b = _base(check=False)
    result = b.load_pytorch(str(junk), [[1, 3]]) if kind == "pt" else b.load_tflite(str(junk))
    assert result == -1
    errors = [m for lv, m in log.records if lv >= logging.ERROR]
    assert len(errors) == 1 and str(junk) in errors[0] and "cannot be loaded" in errors[0], errors


def test_a_reader_failure_that_does_not_say_memory_names_the_bound(tf_models, monkeypatch):
    # XNNPack refuses a sound model whose tensors do not fit the bound with
    # "failed to prepare" alone: the refusal names the bound it ran under.
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", 300 << 20)
    bounded = fl._TFLITE_PROBE.split("\ndef lean_interpreter")[0]
    monkeypatch.setattr(fl, "_TFLITE_PROBE", bounded + (
        "\nsys.stdout.write('RuntimeError: Node number 2 (TfLiteXNNPackDelegate) failed to prepare.'); "
        "sys.exit(3)\n"))
    with pytest.raises(fl.NativeReaderFailure, match=r"failed to prepare\. \(read under the memory bound of 300 "
                                                     r"MiB set for this file \(framework_loaders"):
        fl._tflite_child(tf_models.tflite, "0")


@pytest.mark.parametrize("mode", ["lean", "full"])
def test_a_refusal_names_the_memory_bound_of_the_child_that_read(monkeypatch, mode):
    # The full reader's child has a base of its own: its refusal named the
    # lean one's (1024 MiB).
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", None)
    base = fl.TFLITE_PROBE_MEMORY_BASE[mode]
    text = fl.memory_bound_text(base + 6400, mode)
    assert "the memory bound of {} MiB set for this file ({} MiB and {} bytes for each byte".format(
        base >> 20, base >> 20, fl.TFLITE_PROBE_MEMORY_PER_BYTE) in text


def test_the_tflite_reader_child_stops_at_a_bound_tied_to_the_files_size(tf_models, log, monkeypatch):
    # The bound: a base and so many bytes for each byte of the file, never
    # more than the host has; a setting replaces it.
    import psutil

    size = os.path.getsize(tf_models.tflite)
    want = fl.TFLITE_PROBE_MEMORY_BASE["lean"] + fl.TFLITE_PROBE_MEMORY_PER_BYTE * size
    bound = fl.tflite_probe_memory(tf_models.tflite, "lean")
    assert bound == min(want, psutil.virtual_memory().available) or (bound <= want and bound < (4 << 30))
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", 300 << 20)
    assert fl.tflite_probe_memory(tf_models.tflite, "full") == 300 << 20
    # A reader that asks for more than its bound (a damaged extent): the
    # allocation fails in the child, which kept below its bound, and the load
    # is refused in one line that names the bound.
    bounded = fl._TFLITE_PROBE.split("\ndef lean_interpreter")[0]
    monkeypatch.setattr(fl, "_TFLITE_PROBE", bounded + (
        "\ntry:\n    held = bytearray(1 << 30)\nexcept MemoryError:\n"
        "    sys.stdout.write('MemoryError: std::bad_alloc'); sys.exit(3)\n"))
    b = _base(check=False)
    assert b.load_tflite(tf_models.tflite) == -1
    errors = [m for lv, m in log.records if lv >= logging.ERROR]
    assert len(errors) == 1, errors
    assert "The TFLite model '{}' is refused: TensorFlow Lite's reader stopped at the memory bound of 300 MiB set " \
           "for this file (framework_loaders.TFLITE_PROBE_MEMORY): MemoryError".format(tf_models.tflite) in errors[0]
    assert 0 < fl.last_tflite_child["peak"] <= fl.last_tflite_child["bound"] == 300 << 20


@pytest.mark.parametrize("mode, size, available, want", [
    # Below the host's available memory: the base of the mode and 64 bytes
    # for each byte of the file.
    ("lean", 10_000, 64 << 30, (1 << 30) + 640_000),
    ("full", 10_000, 64 << 30, (6 << 30) + 640_000),
    ("lean", 0, 64 << 30, 1 << 30),
    # Above it: the available memory, for either mode.
    ("lean", 10_000, 300 << 20, 300 << 20),
    ("full", 10_000, 2 << 30, 2 << 30),
    ("lean", 10_000, (1 << 30) + 639_999, (1 << 30) + 639_999),
    ("lean", 10_000, (1 << 30) + 640_001, (1 << 30) + 640_000),
])
def test_the_tflite_child_bound_is_the_smaller_of_the_files_bound_and_the_available_memory(
        monkeypatch, tmp_path, mode, size, available, want):
    import psutil

    path = tmp_path / "m.tflite"
    path.write_bytes(bytes(size))
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", None)
    monkeypatch.setattr(psutil, "virtual_memory", lambda: types.SimpleNamespace(available=available))
    assert fl.tflite_probe_memory(str(path), mode) == want
    # A setting stands whatever the host has.
    monkeypatch.setattr(fl, "TFLITE_PROBE_MEMORY", 8 << 30)
    assert fl.tflite_probe_memory(str(path), mode) == 8 << 30


def test_damaged_tflite_files_are_refused_in_one_line(tf_models, tmp_path, log):
    # One 4-byte word changed, as in a damaged download: whatever the reader
    # makes of it, this process goes on and no traceback reaches the default
    # level.
    import random

    data = open(tf_models.tflite, "rb").read()
    rng = random.Random(3)
    results = []
    for i in range(3):
        damaged = bytearray(data)
        at = rng.randrange(0, 64) * 4
        damaged[at:at + 4] = rng.getrandbits(32).to_bytes(4, "little")
        path = tmp_path / "d{}.tflite".format(i)
        path.write_bytes(bytes(damaged))
        results.append(_base(check=False).load_tflite(str(path)))
    assert set(results) <= {0, -1} and -1 in results
    assert "Traceback" not in log.text()


def test_reorder_io_keeps_unnamed_entries():
    from onnx import TensorProto as T
    from onnx import helper as h

    vis = [h.make_tensor_value_info(n, T.FLOAT, [1]) for n in ("b:0", "c:0", "a:0")]
    model = h.make_model(h.make_graph([], "g", vis, []))
    fl.reorder_io(model, ["a:0", "b:0"])
    assert [v.name for v in model.graph.input] == ["a:0", "b:0", "c:0"]


@pytest.mark.parametrize("name, tensor", [("x", "x:0"), ("x:0", "x:0"), ("s:1", "s:1"), ("split:10", "split:10"),
                                          ("unstack:123", "unstack:123"), ("a:b", "a:b:0")])
def test_a_node_name_is_its_first_outputs_tensor_name(name, tensor):
    assert fl.tensor_name(name) == tensor


@pytest.mark.parametrize("kind, folded", [("Conv2D", False), ("DepthwiseConv2dNative", False), ("Conv2D", True)])
def test_qat_weight_information_of_a_frozen_graph(kind, folded):
    # A QAT MobileNet's weights reach convolutions and depthwise
    # convolutions through their fake quantisation alike, read as they are
    # or multiplied by the folded batch normalisation's factors.
    tf = pytest.importorskip("tensorflow")
    from onnx import helper as h

    g = tf.Graph()
    with g.as_default():
        x = tf.compat.v1.placeholder(tf.float32, (1, 8, 8, 3), name="x")
        w = tf.constant(np.ones((3, 3, 3, 4 if kind == "Conv2D" else 1), np.float32), name="conv1/weights")
        w_read = tf.identity(w, name="conv1/weights/read")
        if folded:
            w_read = tf.multiply(w_read, tf.constant(0.5, name="conv1/bn_factor"), name="conv1/mul_fold")
        lo = tf.identity(tf.constant(-1.5, name="conv1/weights_quant/min"), name="conv1/weights_quant/min/read")
        hi = tf.identity(tf.constant(2.5, name="conv1/weights_quant/max"), name="conv1/weights_quant/max/read")
        wq = tf.quantization.fake_quant_with_min_max_vars(w_read, lo, hi, num_bits=8, narrow_range=True,
                                                          name="conv1/weights_quant/FakeQuantWithMinMaxVars")
        if kind == "Conv2D":
            y = tf.nn.conv2d(x, wq, 1, "SAME", name="conv1/Conv2D")
        else:
            y = tf.nn.depthwise_conv2d(x, wq, [1, 1, 1, 1], "SAME", name="conv1/depthwise")
        # A fake quantisation on an activation gives no weight entry.
        tf.quantization.fake_quant_with_min_max_vars(y, -6.0, 6.0, name="act_quant")
    graph_def = g.as_graph_def()
    assert kind in {n.op for n in graph_def.node}
    is_qat, weights = fl.gen_qat_conv_weight_inf(graph_def)
    key = "conv1/weights_quant/FakeQuantWithMinMaxVars"
    assert is_qat and list(weights) == [key]
    assert weights[key] == {"min": [-1.5], "max": [2.5], "dtype": "int8", "narrow_range": True}
    conv = h.make_node("Conv", ["x", "conv1/weights_quant/FakeQuantWithMinMaxVars__12", "b"], ["y"])
    model = h.make_model(h.make_graph([conv], "g", [], []))
    fl.update_weight_quant_info(model, weights)
    assert list(weights) == ["conv1/weights_quant/FakeQuantWithMinMaxVars__12"]
    other = h.make_model(h.make_graph([h.make_node("Conv", ["x", "w2"], ["z"])], "g", [], []))
    with pytest.raises(ValueError, match="The w2 dismatch name in QAT information !"):
        fl.update_weight_quant_info(other, {})
    plain = tf.Graph()
    with plain.as_default():
        tf.compat.v1.placeholder(tf.float32, (1,), name="p")
    assert fl.gen_qat_conv_weight_inf(plain.as_graph_def()) == (False, {})


# ---------------------------------------------------------------------------
# PyTorch
# ---------------------------------------------------------------------------

torch = pytest.importorskip("torch")


class _Cnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.bn = torch.nn.BatchNorm2d(8)
        self.conv2 = torch.nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.fc = torch.nn.Linear(8, 5)

    def forward(self, x):
        y = torch.relu(self.bn(self.conv(x)))
        y = torch.nn.functional.max_pool2d(torch.relu(self.conv2(y)), 2)
        return self.fc(torch.flatten(torch.nn.functional.adaptive_avg_pool2d(y, 1), 1))


class _Lstm(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(8, 16, batch_first=True)
        self.fc = torch.nn.Linear(16, 4)

    def forward(self, x):
        y, _ = self.lstm(x)
        return self.fc(y)


class _AddsInPlace(torch.nn.Module):
    def forward(self, x):
        x.add_(1.0)
        return x * 2.0


class _Rfft(torch.nn.Module):
    def forward(self, x):
        return torch.fft.rfft(x).abs()


def _torchscript(tmp_path, module, shape, name):
    torch.manual_seed(0)
    module.eval()
    with torch.no_grad():
        for p in module.parameters():
            p.uniform_(-0.5, 0.5)
        if isinstance(module, _Cnn):
            module.bn.running_mean.uniform_(-0.2, 0.2)
            module.bn.running_var.uniform_(0.5, 1.5)
    scripted = torch.jit.trace(module, torch.rand(shape)) if isinstance(module, _Lstm) else torch.jit.script(module)
    path = str(tmp_path / name)
    scripted.save(path)
    return path


# The LSTM's float build does not run on the host simulation yet (its
# interpreter wants float16 LSTM biases), so it is compared on ONNX Runtime.
@pytest.mark.parametrize("module, shape, host", [(_Cnn, [1, 3, 16, 16], True), (_Lstm, [1, 5, 8], False)],
                         ids=["cnn", "lstm"])
def test_pytorch_road(tmp_path, module, shape, host):
    path = _torchscript(tmp_path, module(), shape, "m.pt")
    _road(tmp_path, lambda b: b.load_pytorch(path, [shape]), host)


def test_pytorch_reference_runs_on_copies_without_gradients(tmp_path):
    path = _torchscript(tmp_path, _AddsInPlace(), [1, 4], "inplace.pt")
    b = _base()
    assert b.load_pytorch(path, [[1, 4]]) == 0
    (name,) = b.input_feed
    # The module wrote into its own copy; the converted model saw the same
    # inputs as the module did, so the two agree.
    expected = (b.input_feed[name] + 1.0) * 2.0
    _close(b.ori_outputs[0], expected)
    _close(_ort(b.ir.model, b.input_feed)[0], expected)
    assert b.check is True
    b.release()


def test_torch_check_output_forms(tmp_path):
    """A nested result is flattened depth first; complex outputs are split
    into real and imaginary parts."""

    class Nested(torch.nn.Module):
        def forward(self, x):
            return x + 1.0, (x * 2.0, x - 3.0)

    path = _torchscript(tmp_path, Nested(), [1, 3], "nested.pt")
    b = _base()
    assert b.load_pytorch(path, [[1, 3]]) == 0
    x = list(b.input_feed.values())[0]
    assert len(b.ori_outputs) == 3
    for out, ref in zip(b.ori_outputs, (x + 1.0, x * 2.0, x - 3.0)):
        _close(out, ref)
    b.release()


@pytest.mark.parametrize("name, sizes, message, raises", [
    ("missing.pt", [[1, 3]], "Model file missing.pt does not exists!", True),
    ("m.pth", [[1, 3]], "The '.pth' suffix is not supported", True),
    ("m.PT", [[1, 3]], "The extension of 'm.PT' is not '.pt'", True),
    ("m.pt", [(1, 3)], "The input_size_list [(1, 3)] must be a list of list!", False),
    ("m.pt", [[1, 3], 3], "The input_size_list [[1, 3], 3] must be a list of list!", False),
    ("m.pt", [[1, 3], (1, 3)], "The input_size_list [[1, 3], (1, 3)] must be a list of list!", False),
    ("m.pt", None, "Invalid type of input_size_list: None is None, where load_pytorch's input_size_list takes a "
                   "list!", True),
    ("m.pt", ([1, 3],), "The input_size_list ([1, 3],) must be a list of list!", False),
])
def test_pytorch_refuses_bad_arguments(tmp_path, log, name, sizes, message, raises):
    if name != "missing.pt":
        (tmp_path / name).write_bytes(b"")
    b = _base()
    if raises:
        with pytest.raises(ValueError):
            b.load_pytorch(str(tmp_path / name) if name != "missing.pt" else name, sizes)
    else:
        assert b.load_pytorch(str(tmp_path / name), sizes) == -1
    assert message in log.text()


def test_deeply_nested_torchscript_code_is_refused_before_pytorch_parses_it(tmp_path, log):
    import zipfile

    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    with zipfile.ZipFile(path) as z:
        entries = [(info, z.read(info)) for info in z.infolist()]
    deep = str(tmp_path / "deep.pt")
    with zipfile.ZipFile(deep, "w") as out:
        for info, data in entries:
            if info.filename.endswith("/modules/linear.py"):
                data = data.replace(b"torch.linear(input, weight, bias)",
                                    b"torch.linear(input, weight, bias) + " + b"[" * 20000 + b"1" + b"]" * 20000)
            out.writestr(info, data)
    # The file is what ends PyTorch's parser ...
    died = subprocess.run([sys.executable, "-c", "import sys, torch; torch.jit.load(sys.argv[1])", deep],
                          capture_output=True)
    assert died.returncode < 0
    # ... and the loader refuses it first, naming the file and the depth.
    assert _base().load_pytorch(deep, [[1, 3, 16, 16]]) == -1
    assert "The TorchScript model '{}' is refused: its code file".format(deep) in log.text()
    assert "nests brackets 201 deep" in log.text()
    assert fl.torchscript_nesting_refusal(path) is None


def _with_member(tmp_path, source, name, change, out_name):
    """A copy of the TorchScript archive ``source`` whose member ending in
    ``name`` holds ``change(old bytes)``."""
    import zipfile

    out = str(tmp_path / out_name)
    with zipfile.ZipFile(source) as z, zipfile.ZipFile(out, "w") as d:
        for info in z.infolist():
            data = z.read(info.filename)
            d.writestr(info.filename, change(data) if info.filename.endswith(name) else data)
    return out


@pytest.mark.parametrize("member, pickle", [
    # 50,000 nested tuples: what ends torch.jit.load's process in a deep
    # caller; one tuple of one tuple ... (TUPLE1) nests without marks.
    ("constants.pkl", b"\x80\x02" + b"(" * 50000 + b"t" * 50000 + b"."),
    ("constants.pkl", b"\x80\x02K\x01" + b"\x85" * 5000 + b"."),
    # Lists in lists, kept in the memo and fetched again.
    ("data.pkl", b"\x80\x02" + b"]q\x00" * 1200 + b"a" * 1199 + b"."),
    # A string that declares more bytes than the pickle holds.
    ("constants.pkl", b"\x80\x02X\xff\xff\xff\x7fabc."),
    # A chain of lists, each added to the next after the memo gave it again
    # (LONG_BINGET): each one counted alone is shallow (what ended the caller
    # with SIGSEGV at 200,000 links).
    ("constants.pkl", b"\x80\x02(]r\x00\x00\x00\x00" + b"".join(
        b"]r" + struct.pack("<I", k) + b"j" + struct.pack("<I", k - 1) + b"a" for k in range(1, 1200)) + b"t."),
])
def test_torchscript_pickles_are_bounded_before_pytorch_reads_them(tmp_path, log, member, pickle):
    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    damaged = _with_member(tmp_path, path, member, lambda data: pickle, "damaged.pt")
    reason = fl.torchscript_pickle_refusal(damaged)
    assert reason is not None and reason.startswith("its pickle '") and member in reason
    assert "deep at byte" in reason or "damaged" in reason
    assert _base().load_pytorch(damaged, [[1, 3, 16, 16]]) == -1
    errors = [m for lv, m in log.records if lv >= logging.ERROR]
    assert len(errors) == 1 and "The TorchScript model '{}' is refused: {}!".format(damaged, reason) in errors[0]


class _Constants(torch.nn.Module):
    """A scripted module whose archive holds tuples, lists, dicts, strings
    and tensors among its attributes and constants."""

    def __init__(self):
        super().__init__()
        self.t = (1, 2.5, "x")
        self.l = [1, 2, 3]
        self.d = {"a": 1}
        self.register_buffer("b", torch.arange(4.0))

    def forward(self, x):
        k = torch.tensor([1.0, 2.0, 3.0, 4.0])
        return (x + self.b + k) * self.t[1], "a#b'c\"((("


def test_the_pickles_of_sound_archives_pass(tmp_path):
    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    assert fl.torchscript_pickle_refusal(path) is None
    scripted = str(tmp_path / "constants.pt")
    torch.jit.script(_Constants()).save(scripted)
    assert fl.torchscript_nesting_refusal(scripted) is None and fl.torchscript_pickle_refusal(scripted) is None
    # Python's own pickles of every protocol, values shared through the memo.
    shared = [1, {"a": (3, 4)}]
    for protocol in range(2, 6):
        assert fl._pickle_refusal(pickle.dumps({"x": [shared, (shared,)], "b": b"xy", "n": None},
                                               protocol=protocol)) is None
    # As deep as the bound: taken.
    assert fl._pickle_refusal(b"\x80\x02" + b"(" * 999 + b"t" * 999 + b".") is None
    assert "1001 deep" in fl._pickle_refusal(b"\x80\x02" + b"(" * 1001 + b"t" * 1001 + b".")
    assert "1001 deep" in fl._pickle_refusal(b"\x80\x02K\x01" + b"\x85" * 1001 + b".")


@pytest.mark.parametrize("code", [
    # Brackets in a comment, in a triple-quoted string over lines: text.
    b"# " + b"(" * 300 + b"\n",
    b'x = """\n' + b"[" * 300 + b'\n"""\n',
    b"x = '''" + b"{" * 300 + b"'''  # " + b"(" * 300 + b"\n",
])
def test_torchscript_nesting_skips_comments_and_strings(tmp_path, code):
    import zipfile

    path = str(tmp_path / "m.pt")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("m/code/__torch__/m.py", code + b"y = " + b"(" * 150 + b"1" + b")" * 150 + b"\n")
    assert fl.torchscript_nesting_refusal(path) is None


def test_a_sound_archive_whose_code_opens_with_a_comment_of_brackets_loads(tmp_path):
    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    commented = _with_member(tmp_path, path, "__torch__.py", lambda data: b"# " + b"(" * 300 + b"\n" + data,
                             "commented.pt")
    torch.jit.load(commented)  # PyTorch's own parser takes it
    b = _base(check=False)
    assert b.load_pytorch(commented, [[1, 3, 16, 16]]) == 0
    b.release()


# ---- archives that two ZIP readers could read apart, storages shorter than
# their tensors, pickles that share one value among many holders

# What ends torch.jit.load's process when PyTorch reads it: constants nested a
# million tuples deep, code nested 20,000 brackets deep.
_DEEP_CONSTANTS = b"\x80\x02" + b"(" * 1000000 + b"t" * 1000000 + b"."
_DEEP_CODE = b"def f(x):\n    return " + b"[" * 20000 + b"1" + b"]" * 20000 + b"\n"


def _rewritten(source, change=None, infos=None):
    """The bytes of a copy of the archive ``source`` written by zipfile, each
    member's content put through ``change(name, data)`` and its header
    through ``infos(name, info)`` (either may return None: the member is
    left out)."""
    import io
    import zipfile

    out = io.BytesIO()
    with zipfile.ZipFile(source) as z, zipfile.ZipFile(out, "w") as d:
        for info in z.infolist():
            data = z.read(info)
            if change is not None:
                data = change(info.filename, data)
            new = zipfile.ZipInfo(info.filename, info.date_time)
            new.compress_type = info.compress_type
            if infos is not None:
                new = infos(info.filename, new)
            if data is not None and new is not None:
                d.writestr(new, data)
    return out.getvalue()


def _directory(data):
    """(offset, name) of each central directory record of the ZIP bytes
    ``data``, and the offset of its end record."""
    end = data.rindex(b"PK\x05\x06")
    count, _, offset = struct.unpack_from("<HLL", data, end + 10)
    records = []
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<3H", data, offset + 28)
        records.append((offset, data[offset + 46:offset + 46 + name_len]))
        offset += 46 + name_len + extra_len + comment_len
    return records, end


def _deep_constants(name, data):
    return _DEEP_CONSTANTS if name.endswith("/constants.pkl") else data


def _deep_code(name, data):
    return data + b"\n" + _DEEP_CODE if name.endswith("/modules/linear.py") else data


def _version_extra(source, extra):
    """A copy of ``source`` with the deep constants whose version entry has
    the extra field ``extra``."""
    def infos(name, info):
        if name.endswith("/version"):
            info.extra = extra
        return info

    return _rewritten(source, _deep_constants, infos)


def _short_extra(source):
    # One extra record on the version entry declaring 4 bytes and holding 2.
    return _version_extra(source, b"\xfe\xca\x04\x00ab")


def _bzip2_version(source):
    # A compression of Python's reader that PyTorch's does not read.
    import zipfile

    def infos(name, info):
        if name.endswith("/version"):
            info.compress_type = zipfile.ZIP_BZIP2
        return info

    return _rewritten(source, infos=infos)


def _stray_extra(source):
    # Two bytes of no extra record on the version entry, which Python's
    # reader passes over.
    return _version_extra(source, b"ab")


def _zip64_on_disk_one(source):
    # A ZIP64 end record and a locator that names disk 1 for it.
    data = _rewritten(source, _deep_code)
    _, end = _directory(data)
    count, size, offset = struct.unpack_from("<HLL", data, end + 10)
    record = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, size, offset)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 1, end, 1)
    return data[:end] + record + locator + data[end:]


def _end_tag_behind(source):
    # The tag of an end record after the archive: Python's reader takes the
    # last tag in the file, PyTorch's the last whole record.
    return _rewritten(source, _deep_constants) + b"PK\x05\x06"


def _upper_case_name(source):
    # PyTorch finds "constants.pkl" under any case.
    def infos(name, info):
        if name.endswith("/constants.pkl"):
            info.filename = info.filename[:-len("constants.pkl")] + "CONSTANTS.PKL"
        return info

    return _rewritten(source, _deep_constants, infos)


def _twice_named(source):
    # The deep constants first, sound ones of the same name last (which
    # Python's reader takes by name).
    import io
    import zipfile
    import warnings

    out = io.BytesIO()
    with zipfile.ZipFile(source) as z, zipfile.ZipFile(out, "w") as d, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of the name written twice
        for info in z.infolist():
            data = z.read(info)
            if info.filename.endswith("/constants.pkl"):
                d.writestr(info.filename, _DEEP_CONSTANTS)
            d.writestr(info.filename, data)
    return out.getvalue()


def _case_twins(source):
    # Deep constants under the name of the sound ones in other case, after
    # them: both name one record to PyTorch.
    import io
    import zipfile

    out = io.BytesIO(_rewritten(source))
    with zipfile.ZipFile(out, "a") as d:
        d.writestr("cnn/CONSTANTS.PKL", _DEEP_CONSTANTS)
    return out.getvalue()


def _count_short(source):
    # The end record counts one entry less than the directory holds.
    data = bytearray(_rewritten(source))
    _, end = _directory(bytes(data))
    count = struct.unpack_from("<H", data, end + 10)[0]
    struct.pack_into("<HH", data, end + 8, count - 1, count - 1)
    return bytes(data)


def _prefixed(source):
    # Bytes before the archive: Python's reader moves every offset by them.
    return b"\0" * 64 + _rewritten(source)


def _local_name_differs(source):
    data = bytearray(_rewritten(source))
    records, _ = _directory(bytes(data))
    at, name = next((at, name) for at, name in records if name.endswith(b"/modules/linear.py"))
    local = struct.unpack_from("<L", data, at + 42)[0]
    data[local + 30 + len(name) - 1:local + 30 + len(name)] = b"q"
    return bytes(data)


def _stored_short(source):
    # A stored entry whose directory declares more bytes than it stores.
    data = bytearray(_rewritten(source))
    records, _ = _directory(bytes(data))
    at = next(at for at, name in records if name.endswith(b"/version"))
    struct.pack_into("<L", data, at + 24, struct.unpack_from("<L", data, at + 24)[0] + 1)
    return bytes(data)


def _flatbuffer(source):
    return b"\0\0\0\0PTMF" + bytes(64)


def _disk_count_apart(source):
    # The end record's count of entries on this disk one below its count
    # of all entries (Python's reader reads the directory by its size).
    data = bytearray(_rewritten(source, _deep_constants))
    _, end = _directory(bytes(data))
    struct.pack_into("<H", data, end + 8, struct.unpack_from("<H", data, end + 10)[0] - 1)
    return bytes(data)


def _directory_on_disk_one(source):
    # The end record places the directory's start on disk 1 (Python's
    # reader reads no disk numbers there).
    data = bytearray(_rewritten(source, _deep_constants))
    _, end = _directory(bytes(data))
    struct.pack_into("<H", data, end + 6, 1)
    return bytes(data)


def _bytes_behind(source):
    # Bytes after the end record (of no comment), which Python's reader
    # passes over.
    return _rewritten(source, _deep_constants) + b"\0" * 8


def _into_directory(source):
    # The last stored entry declares 8 bytes more, read from the directory
    # that follows it, with the CRC of what it then holds.
    import zlib

    data = bytearray(_rewritten(source, _deep_constants))
    records, _ = _directory(bytes(data))
    at = max((at for at, _ in records), key=lambda at: struct.unpack_from("<L", data, at + 42)[0])
    size = struct.unpack_from("<L", data, at + 24)[0] + 8
    local = struct.unpack_from("<L", data, at + 42)[0]
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    start = local + 30 + name_len + extra_len
    struct.pack_into("<3L", data, at + 16, zlib.crc32(data[start:start + size]), size, size)
    return bytes(data)


def _entry_at(data, name):
    """The offset of the directory record of the entry ending in ``name``
    in the ZIP bytes ``data``, and the offset of its local header."""
    records, _ = _directory(bytes(data))
    at = next(at for at, n in records if n.endswith(name))
    return at, struct.unpack_from("<L", data, at + 42)[0]


def _version_entry(change):
    """A damage of the version entry (beside the deep constants):
    ``change(data, record, local)`` edits the bytes at its directory record
    and local header in place."""
    def damage(source):
        data = bytearray(_rewritten(source, _deep_constants))
        at, local = _entry_at(data, b"/version")
        change(data, at, local)
        return bytes(data)

    damage.__name__ = change.__name__
    return damage


@_version_entry
def _entry_on_disk_one(data, at, local):
    struct.pack_into("<H", data, at + 34, 1)


@_version_entry
def _nul_in_name(data, at, local):
    # "cnn/ver\0on" in the directory and the local header alike.
    data[at + 46 + 7] = data[local + 30 + 7] = 0


@_version_entry
def _encrypted(data, at, local):
    data[at + 8] |= 1
    data[local + 6] |= 1


@_version_entry
def _no_local_header(data, at, local):
    struct.pack_into("<L", data, at + 42, local + 1)


@_version_entry
def _crc_differs(data, at, local):
    data[at + 16] ^= 1


def _end_on_disk_one(source):
    # The end record's own disk number 1 (its directory's start disk 0).
    data = bytearray(_rewritten(source, _deep_constants))
    _, end = _directory(bytes(data))
    struct.pack_into("<H", data, end + 4, 1)
    return bytes(data)


def _count_long(source):
    # The end record counts one entry more than the directory holds, which
    # Python's reader reads by its size.
    data = bytearray(_rewritten(source, _deep_constants))
    _, end = _directory(bytes(data))
    count = struct.unpack_from("<H", data, end + 10)[0]
    struct.pack_into("<HH", data, end + 8, count + 1, count + 1)
    return bytes(data)


def _comment_past_directory(source):
    # The last directory record declares a comment of 3 bytes that lie
    # beyond the directory (Python's reader reads it short).
    data = bytearray(_rewritten(source, _deep_constants))
    records, _ = _directory(bytes(data))
    struct.pack_into("<H", data, records[-1][0] + 32, 3)
    return bytes(data)


def _deflated_long(source):
    # A deflated entry that declares one byte more than it inflates to,
    # with the CRC of what it holds.
    import zipfile

    def infos(name, info):
        if name.endswith("/modules/linear.py"):
            info.compress_type = zipfile.ZIP_DEFLATED
        return info

    data = bytearray(_rewritten(source, _deep_constants, infos))
    at, _ = _entry_at(data, b"/modules/linear.py")
    struct.pack_into("<L", data, at + 24, struct.unpack_from("<L", data, at + 24)[0] + 1)
    return bytes(data)


def _local_extra_declares(size):
    """A damage of the archive as torch.jit.save wrote it: the padding
    record "FB" of 20 bytes in the local header of its first tensor record
    (an extra field that the directory does not hold, which Python's reader
    passes over) declares ``size`` bytes."""
    def damage(source):
        with open(source, "rb") as f:
            data = bytearray(f.read())
        _, local = _entry_at(data, b"/data/0")
        name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
        assert data[local + 30 + name_len:local + 34 + name_len] == b"FB\x14\x00" and extra_len == 24
        struct.pack_into("<H", data, local + 32 + name_len, size)
        return bytes(data)

    damage.__name__ = "_local_extra_declares_{}".format(size)
    return damage


def _local_extra_into_directory(source):
    # The archive as torch.jit.save wrote it: its last entry, whose data
    # begins after a padding record of its local header only, declares its
    # data to end one byte into the directory (its CRC that of what it then
    # holds).
    import zlib

    with open(source, "rb") as f:
        data = bytearray(f.read())
    records, end = _directory(bytes(data))
    at = max((at for at, _ in records), key=lambda at: struct.unpack_from("<L", data, at + 42)[0])
    local = struct.unpack_from("<L", data, at + 42)[0]
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    assert extra_len > 1 and not struct.unpack_from("<H", data, at + 30)[0]
    start = local + 30 + name_len + extra_len
    size = struct.unpack_from("<L", data, end + 16)[0] - start + 1
    struct.pack_into("<3L", data, at + 16, zlib.crc32(data[start:start + size]), size, size)
    return bytes(data)


def _in_child(path, sizes):
    """load_pytorch of ``path`` in a child process (what PyTorch's reader
    ends cannot end the test run): (exit status, result, error lines)."""
    code = textwrap.dedent("""
        import json, logging, re, sys, types
        from qelv.api.qelv_base import QELVBase
        from qelv.api.qelv_log import qelvLog
        lines = []
        class Lines(logging.Handler):
            def emit(self, record):
                lines.append((record.levelno, re.sub(r"\\x1b\\[[0-9;]*m", "", record.getMessage())))
        qelvLog.logger.addHandler(Lines())
        b = QELVBase(None, False)
        assert b.config(types.SimpleNamespace(**json.loads(sys.argv[2]))) == 0
        b.check = False
        result = b.load_pytorch(sys.argv[1], json.loads(sys.argv[3]))
        print(json.dumps({"result": result, "errors": [m for lv, m in lines if lv >= logging.ERROR]}))
        b.release()
    """)
    done = subprocess.run([sys.executable, "-c", code, path, json.dumps(vars(_args())), json.dumps(sizes)],
                          capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    if done.returncode != 0:
        return done.returncode, None, [done.stderr[-2000:]]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    return 0, out["result"], out["errors"]


@pytest.mark.parametrize("damage, reason", [
    (_short_extra, "its ZIP structure cannot be read: Corrupt extra field cafe (size=4)"),
    (_zip64_on_disk_one, "its ZIP structure cannot be read: zipfiles that span multiple disks are not supported"),
    (_end_tag_behind, "its ZIP structure cannot be read: File is not a zip file"),
    (_upper_case_name, "its pickle 'cnn/CONSTANTS.PKL' nests containers 1001 deep"),
    (_twice_named, "its entries 'cnn/constants.pkl' and 'cnn/constants.pkl' name one record"),
    (_case_twins, "its entries 'cnn/constants.pkl' and 'cnn/CONSTANTS.PKL' name one record"),
    (_count_short, "its ZIP directory holds 72 bytes beyond the 27 entries that its end record counts"),
    (_prefixed, "does not end where its end record begins"),
    (_local_name_differs, "is named 'cnn/code/__torch__/torch/nn/modules/linear.pq' in its local header"),
    (_stored_short, "its stored entry 'cnn/version' declares 3 bytes and 2 stored bytes"),
    (_flatbuffer, "it is a flatbuffer module, not a ZIP archive saved by torch.jit.save"),
    (_disk_count_apart, "its ZIP end record counts 27 entries on this disk and 28 in all"),
    (_bytes_behind, "its ZIP end record and comment of 0 bytes are followed by 8 bytes"),
    (_directory_on_disk_one, "its ZIP directory names disk 1 of 0 (an archive spans one)"),
    (_into_directory, "runs into the ZIP directory"),
    (_stray_extra, "the extra field of entry 'cnn/version' ends in 2 stray bytes"),
    (_bzip2_version, "its entry 'cnn/version' is compressed by method 12, which PyTorch does not read"),
    (_end_on_disk_one, "its ZIP directory names disk 0 of 1 (an archive spans one)"),
    (_count_long, "its ZIP directory counts 29 entries and holds 28"),
    (_comment_past_directory, "its ZIP directory ends inside entry 27"),
    (_entry_on_disk_one, "entry 'cnn/version' lies on disk 1 (an archive spans one)"),
    (_nul_in_name, "its entry 'cnn/ver' holds a NUL in its name"),
    (_encrypted, "its entry 'cnn/version' is encrypted"),
    (_no_local_header, "its entry 'cnn/version' has no local header at byte "),
    (_crc_differs, "its ZIP structure cannot be read: Bad CRC-32 for file 'cnn/version'"),
    (_deflated_long, "its entry 'cnn/code/__torch__/torch/nn/modules/linear.py' declares 416 bytes and holds 415"),
    (_local_extra_declares(22), "an extra record of entry 'cnn/data/0' declares 22 bytes and holds 20"),
    (_local_extra_declares(17), "the extra field of entry 'cnn/data/0' ends in 3 stray bytes"),
    (_local_extra_into_directory, "its entry 'cnn/.data/serialization_id' runs into the ZIP directory"),
], ids=lambda v: getattr(v, "__name__", "")[1:])
def test_archives_that_two_zip_readers_could_read_apart_are_refused(tmp_path, damage, reason):
    """PyTorch's ZIP reader is more lenient than Python's, looks names up
    without regard to case and takes the directory by the count of its end
    record: an archive that the guards cannot read entry by entry as
    PyTorch would is refused, not passed on (several of these, with the
    payloads they carry, end torch.jit.load's process)."""
    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    damaged = tmp_path / "damaged.pt"
    damaged.write_bytes(damage(path))
    status, result, errors = _in_child(str(damaged), [[1, 3, 16, 16]])
    assert status == 0 and result == -1, errors
    assert len(errors) == 1 and "The TorchScript model '{}' is refused: ".format(damaged) in errors[0], errors
    assert reason in errors[0], errors


@pytest.mark.parametrize("at, refused", [(1000, True), (1021, True), (1022, True), (1023, True), (None, False)])
def test_a_zip_end_tag_across_two_reads_marks_a_damaged_archive(tmp_path, monkeypatch, at, refused):
    """A file that Python's reader cannot open is refused as a damaged
    archive when it holds the tag of a ZIP end record anywhere, however the
    tag falls across the reads of the file (here of 1 KB), and left to
    PyTorch to refuse when it holds none."""
    monkeypatch.setattr(fl, "_READ_CHUNK", 1024)
    data = bytearray(72000)
    if at is not None:
        data[at:at + 4] = b"PK\x05\x06"
    got = fl.torchscript_refusal(_write(tmp_path / "m.pt", bytes(data)))
    assert got == ("its ZIP structure cannot be read: File is not a zip file" if refused else None), got


def test_a_name_written_without_the_utf8_flag_is_read_as_its_bytes(tmp_path):
    """A ZIP writer may leave the UTF-8 flag of a name unset: Python's
    reader then decodes its bytes as code page 437, PyTorch's takes them as
    they stand; both read one entry, and the archive loads."""
    path = str(tmp_path / "m.pt")
    torch.jit.save(torch.jit.script(torch.nn.Linear(2, 2)), path, _extra_files={"notes-\u00e9.txt": b"x"})
    with open(path, "rb") as f:
        data = bytearray(f.read())
    name = "m/extra/notes-\u00e9.txt".encode()
    at, local = _entry_at(data, name)
    for flags in (at + 8, local + 6):
        struct.pack_into("<H", data, flags, struct.unpack_from("<H", data, flags)[0] & ~0x800)
    plain = _write(tmp_path / "plain.pt", bytes(data))
    import zipfile

    with zipfile.ZipFile(plain) as z:
        assert name.decode("cp437") in z.namelist()
    assert fl.torchscript_refusal(plain) is None
    extra = {"notes-\u00e9.txt": ""}
    torch.jit.load(plain, _extra_files=extra)
    assert extra["notes-\u00e9.txt"] == b"x"


@pytest.mark.parametrize("frozen", [False, True])
def test_a_storage_record_named_in_another_case_is_found(tmp_path, frozen):
    """PyTorch finds a tensor's storage record under any case: a record so
    renamed is measured as it stands, and a sound one loads as saved."""
    torch.manual_seed(0)
    module = torch.nn.Linear(4, 64)
    scripted = torch.jit.freeze(torch.jit.script(module.eval())) if frozen else torch.jit.script(module)
    source = str(tmp_path / "lin.pt")
    scripted.save(source)
    folder = "constants" if frozen else "data"
    pickle_name = "lin/{}.pkl".format(folder)

    def infos(name, info):
        if name == "lin/{}/1".format(folder):
            info.filename = "lin/{}/1".format(folder.upper())
        return info

    sound = _write(tmp_path / "sound.pt", _rewritten(source, infos=infos))
    assert fl.torchscript_refusal(sound) is None
    torch.testing.assert_close(torch.jit.load(sound)(torch.ones(1, 4)), scripted(torch.ones(1, 4)))
    short = _write(tmp_path / "short.pt", _bias_record(source, 255, record="/{}/1".format(folder).encode()))
    damaged = _write(tmp_path / "damaged.pt", _rewritten(short, infos=infos))
    assert fl.torchscript_refusal(damaged) == (
        "its pickle '{}' declares 64 elements of 4 bytes (256 bytes) for its storage record 'lin/{}/1', which "
        "holds 255 bytes".format(pickle_name, folder.upper()))


# Where the directory record of an entry keeps the fields that a ZIP64
# record may widen, in the order the ZIP64 record holds them.
_WIDENED_AT = (("size", 24), ("csize", 20), ("offset", 42))


def _widened(fields, records=1, cut=0):
    """A copy of the archive whose deflated linear.py entry (of a size and
    a compressed size that differ, not the first entry) states ``fields``
    as 0xFFFFFFFF in its directory record, their values in ``records``
    ZIP64 records of its extra field (the last ``cut`` bytes of each left
    out)."""
    import zipfile

    def infos(name, info):
        if name.endswith("/modules/linear.py"):
            info.compress_type = zipfile.ZIP_DEFLATED
        return info

    def make(source):
        data = bytearray(_rewritten(source, infos=infos))
        _, end = _directory(bytes(data))
        at, _ = _entry_at(data, b"/modules/linear.py")
        wide = b""
        for field, place in _WIDENED_AT:
            if field in fields:
                wide += struct.pack("<Q", struct.unpack_from("<L", data, place + at)[0])
                struct.pack_into("<L", data, place + at, 0xFFFFFFFF)
        wide = wide[:len(wide) - cut]
        record = (struct.pack("<HH", 1, len(wide)) + wide) * records
        name_len, extra_len = struct.unpack_from("<HH", data, at + 28)
        struct.pack_into("<H", data, at + 30, extra_len + len(record))
        struct.pack_into("<L", data, end + 12, struct.unpack_from("<L", data, end + 12)[0] + len(record))
        data[at + 46 + name_len + extra_len:at + 46 + name_len + extra_len] = record
        return bytes(data)

    make.__name__ = "_widened_{}{}{}".format("_".join(f for f, _ in _WIDENED_AT if f in fields) or "none",
                                             "_twice" if records > 1 else "", "_cut" if cut else "")
    return make


# Where the ZIP end record keeps the counts, size and offset that a ZIP64
# end record states again.
_END_FIELDS = {"here": (8, "<H"), "count": (10, "<H"), "size": (12, "<L"), "offset": (16, "<L")}


def _zip64_end(name, disks=1, moved=0, length=44, disk=0, first=0, small=None):
    """A copy of the archive with a ZIP64 end record and its locator before
    its end record: the locator naming ``disks`` disks and placing the
    record ``moved`` bytes off; the record of ``length``, on ``disk``, its
    directory on ``first``; the end record's fields of ``small`` set apart
    from the ZIP64 record's."""
    def make(source):
        data = _rewritten(source)
        _, end = _directory(data)
        here, count, size, offset = struct.unpack_from("<HHLL", data, end + 8)
        record = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", length, 45, 45, disk, first, here, count, size, offset)
        locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, end + moved, disks)
        tail = bytearray(data[end:])
        for field, value in (small or {}).items():
            place, form = _END_FIELDS[field]
            struct.pack_into(form, tail, place, value)
        return data[:end] + record + locator + bytes(tail)

    make.__name__ = "_zip64_end_" + name
    return make


_FULL = {"here": 0xFFFF, "count": 0xFFFF, "size": 0xFFFFFFFF, "offset": 0xFFFFFFFF}


@pytest.mark.parametrize("make, reason", [
    # Each field of a directory record widened alone and with the others:
    # the ZIP64 record holds them in the order size, compressed size, offset.
    (_widened({"size"}), None),
    (_widened({"csize"}), None),
    (_widened({"offset"}), None),
    (_widened({"size", "csize"}), None),
    (_widened({"size", "offset"}), None),
    (_widened({"csize", "offset"}), None),
    (_widened({"size", "csize", "offset"}), None),
    (_widened(set(), records=2), "holds 2 ZIP64 records"),
    (_widened({"size"}, records=2), "holds 2 ZIP64 records"),
    (_widened({"size", "csize"}, cut=4), "its ZIP structure cannot be read: Corrupt zip64 extra field"),
    # A ZIP64 end record that states what the end record states, or marks
    # each of its fields as widened; each field that tells otherwise alone.
    (_zip64_end("sound"), None),
    (_zip64_end("full", small=_FULL), None),
    (_zip64_end("no_disk", disks=0), "its ZIP64 locator names disk 0 of 0 (an archive spans one)"),
    (_zip64_end("moved", moved=-4), "its ZIP64 end record is not where its locator places it"),
    (_zip64_end("length", length=45), "its ZIP64 end record is damaged"),
    (_zip64_end("disk", disk=1), "its ZIP64 end record is damaged"),
    (_zip64_end("first_disk", first=1), "its ZIP64 end record is damaged"),
    (_zip64_end("here", small={"here": 5}), "its ZIP end record and ZIP64 end record differ"),
    (_zip64_end("count", small={"count": 5}), "its ZIP end record and ZIP64 end record differ"),
    (_zip64_end("size", small={"size": 5}), "its ZIP end record and ZIP64 end record differ"),
    (_zip64_end("offset", small={"offset": 5}), "its ZIP end record and ZIP64 end record differ"),
], ids=lambda v: getattr(v, "__name__", "")[1:])
def test_zip64_records_are_read_as_the_format_lays_them_out(tmp_path, make, reason):
    """A ZIP64 record widens only the fields of its directory record that
    read 0xFFFFFFFF, in their order; a ZIP64 end record is read where its
    locator places it, and must state what the end record states where
    that does not mark a field as widened. A sound one loads in PyTorch as
    saved."""
    source = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    path = _write(tmp_path / "made.pt", make(source))
    got = fl.torchscript_refusal(path)
    if reason is not None:
        assert got is not None and reason in got, got
        return
    assert got is None
    saved, loaded = torch.jit.load(source), torch.jit.load(path)
    for (name, a), (_, b) in zip(saved.state_dict().items(), loaded.state_dict().items()):
        assert torch.equal(a, b), name


def _bias_record(source, declared=None, pickle_change=None, record=b"/data/1"):
    """The bytes of the scripted Linear layer's archive ``source`` (weight
    4 x 64, bias of 64 floats in a record of 256 bytes, ``record``) whose zip
    directory declares ``declared`` bytes for the bias record (its CRC that
    of as many bytes, so that Python's reader takes it), or whose data.pkl is
    put through ``pickle_change``."""
    import zlib

    data = _rewritten(source, lambda name, b: pickle_change(b) if pickle_change and name.endswith("/data.pkl")
                      else b)
    if declared is None:
        return data
    data = bytearray(data)
    records, _ = _directory(bytes(data))
    at, name = next((at, name) for at, name in records if name.endswith(record))
    size = struct.unpack_from("<L", data, at + 24)[0]
    assert size == 256
    local = struct.unpack_from("<L", data, at + 42)[0]
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    start = local + 30 + name_len + extra_len
    struct.pack_into("<3L", data, at + 16, zlib.crc32(data[start:start + declared]), declared, declared)
    return bytes(data)


# The bias tensor of data.pkl: offset 0, shape (64,), strides (1,).
_BIAS = b"K\x00(K@t(K\x01t"


@pytest.mark.parametrize("declared, bias, reason", [
    # The storage record shorter than the storage: PyTorch lays 256 bytes
    # over what the record holds (0 bytes ended the process in the export).
    (0, None, "declares 64 elements of 4 bytes (256 bytes) for its storage record 'lin/data/1', which holds 0 bytes"),
    (4, None, "declares 64 elements of 4 bytes (256 bytes) for its storage record 'lin/data/1', which holds 4 bytes"),
    (255, None, "declares 64 elements of 4 bytes (256 bytes) for its storage record 'lin/data/1', which holds 255"),
    # A storage declared longer than its record.
    (None, (b"K@tQ", b"KAtQ"), "declares 65 elements of 4 bytes (260 bytes) for its storage record 'lin/data/1'"),
    # Tensors that reach past either end of their storage.
    (None, (_BIAS, b"K\x01(K@t(K\x01t"), "shape (64,), strides (1,) and offset 1 that reaches element 64 of the "
                                         "storage record 'lin/data/1', which holds 64"),
    (None, (_BIAS, b"K\x00(KAt(K\x01t"), "shape (65,), strides (1,) and offset 0 that reaches element 64"),
    (None, (_BIAS, b"K\x00(K@t(K\x02t"), "shape (64,), strides (2,) and offset 0 that reaches element 126"),
    (None, (_BIAS, b"K\x00(K@t(J\xff\xff\xff\xfft"), "shape (64,), strides (-1,) and offset 0 that reaches "
                                                     "element -63"),
    (None, (_BIAS, b"K\x00(J\xff\xff\xff\xfft(K\x01t"), "builds a tensor of shape (-1,) at offset 0"),
], ids=["record0", "record4", "record255", "storage65", "offset1", "shape65", "stride2", "stride-1", "shape-1"])
def test_a_tensor_beyond_its_storage_record_is_refused_before_the_module_runs(tmp_path, declared, bias, reason):
    torch.manual_seed(0)
    source = str(tmp_path / "lin.pt")
    torch.jit.script(torch.nn.Linear(4, 64)).save(source)
    change = None
    if bias is not None:
        old, new = bias

        def change(data):
            assert data.count(old) == 1
            return data.replace(old, new)

    damaged = tmp_path / "damaged.pt"
    damaged.write_bytes(_bias_record(source, declared, change))
    status, result, errors = _in_child(str(damaged), [[1, 4]])
    assert status == 0 and result == -1, errors
    assert len(errors) == 1 and "The TorchScript model '{}' is refused: its pickle 'lin/data.pkl' ".format(
        damaged) in errors[0] and reason in errors[0], errors
    # The archive as written loads.
    assert fl.torchscript_refusal(source) is None and fl.torchscript_refusal(_write(tmp_path / "same.pt",
                                                                                    _bias_record(source))) is None


@pytest.mark.parametrize("declared", [0, 255])
def test_a_frozen_modules_constant_beyond_its_storage_record_is_refused(tmp_path, declared):
    """Freezing makes the parameters constants of the code: their tensors
    are built from constants.pkl over the records under "constants/", and
    are measured as those of data.pkl are."""
    torch.manual_seed(0)
    source = str(tmp_path / "lin.pt")
    torch.jit.freeze(torch.jit.script(torch.nn.Linear(4, 64).eval())).save(source)
    damaged = _write(tmp_path / "damaged.pt", _bias_record(source, declared, record=b"/constants/1"))
    assert fl.torchscript_refusal(damaged) == (
        "its pickle 'lin/constants.pkl' declares 64 elements of 4 bytes (256 bytes) for its storage record "
        "'lin/constants/1', which holds {} bytes".format(declared))
    assert fl.torchscript_refusal(source) is None


@pytest.mark.parametrize("frozen, renamed", [(False, "DATA.PKL"), (False, "Data.pkl"), (True, "CONSTANTS.PKL")])
def test_a_tensor_pickle_named_in_another_case_is_measured(tmp_path, frozen, renamed):
    """PyTorch finds data.pkl and constants.pkl under any case, and their
    storage records likewise: the tensors of a pickle so named are measured
    as those of the one in lower case, and an archive so renamed but sound
    loads as saved."""
    torch.manual_seed(0)
    module = torch.nn.Linear(4, 64)
    scripted = torch.jit.freeze(torch.jit.script(module.eval())) if frozen else torch.jit.script(module)
    source = str(tmp_path / "lin.pt")
    scripted.save(source)
    lower = "lin/" + renamed.lower()

    def infos(name, info):
        if name == lower:
            info.filename = "lin/" + renamed
        return info

    record = b"/constants/1" if frozen else b"/data/1"
    sound = _write(tmp_path / "sound.pt", _rewritten(_write(tmp_path / "bias.pt", _bias_record(source)),
                                                    infos=infos))
    assert fl.torchscript_refusal(sound) is None
    torch.testing.assert_close(torch.jit.load(sound)(torch.ones(1, 4)), scripted(torch.ones(1, 4)))
    damaged = _write(tmp_path / "damaged.pt", _rewritten(_write(tmp_path / "short.pt", _bias_record(
        source, 255, record=record)), infos=infos))
    assert fl.torchscript_refusal(damaged) == (
        "its pickle 'lin/{}' declares 64 elements of 4 bytes (256 bytes) for its storage record '{}', which "
        "holds 255 bytes".format(renamed, "lin" + record.decode()))


def _write(path, data):
    path.write_bytes(data)
    return str(path)


class _Views(torch.nn.Module):
    """Buffers that are views of their storages (an offset, strides of 2,
    0 and below the shape's order), an empty one and one of a parameter
    shared by two names; and a tensor constant of the code."""

    def __init__(self):
        super().__init__()
        base = torch.arange(64.0)
        self.register_buffer("odd", base[3::2])
        self.register_buffer("grid", base.reshape(8, 8).t())
        self.register_buffer("wide", torch.ones(1, 4).expand(3, 4))
        self.register_buffer("none", torch.empty(0, 5))
        self.fc = torch.nn.Linear(4, 4)
        self.same = self.fc

    def forward(self, x):
        return self.same(x) + self.odd[:4] + self.grid[0, :4] + self.wide.sum(0) + self.none.sum()


@pytest.mark.parametrize("make", [
    lambda: torch.jit.script(_Cnn().eval()),
    lambda: torch.jit.trace(_Lstm().eval(), torch.rand(1, 5, 8)),
    lambda: torch.jit.script(_Constants()),
    lambda: torch.jit.script(_Views()),
    lambda: torch.jit.trace(_Views(), torch.rand(2, 4)),
    lambda: torch.jit.freeze(torch.jit.script(_Cnn().eval())),
    # Files saved beside the module, which torch.jit.load reads nothing of,
    # named as its pickles and code are.
    lambda: (torch.jit.script(_Cnn().eval()), {"notes.pkl": bytes(range(256)), "a.debug_pkl": b"x",
                                                "code/x.py": b"[" * 5000}),
], ids=["cnn", "lstm_traced", "constants", "views", "views_traced", "cnn_frozen", "extra_files"])
def test_sound_archives_are_vouched_for(tmp_path, make):
    """What torch.jit.save writes (stored and deflated records, data
    descriptors, aligned extra fields, tensors that are views and
    constants) passes every guard, and the module loads from it as saved."""
    path = str(tmp_path / "m.pt")
    module, extra = (make(), None)
    if isinstance(module, tuple):
        module, extra = module
    torch.jit.save(module, path, _extra_files=extra)
    assert fl.torchscript_refusal(path) is None
    loaded = torch.jit.load(path)
    for (name, a), (_, b) in zip(module.state_dict().items(), loaded.state_dict().items()):
        assert torch.equal(a, b), name


def _put(k):
    return b"q" + bytes([k]) if k < 256 else b"r" + struct.pack("<I", k)


def _get(k):
    return b"h" + bytes([k]) if k < 256 else b"j" + struct.pack("<I", k)


def _deepened_after_holding(kind, levels, depth):
    """(a pickle, the depth of its outermost container): a list that
    ``levels`` containers of ``kind`` hold, one inside the next, each kept
    in the memo, to which a tuple nested ``depth`` deep is added after they
    were made."""
    p = [b"\x80\x02]" + _put(0)]
    held, memo, reach = 0, 1, depth + 1
    for _ in range(levels):
        p.append(b"0")
        if kind == "list":
            p.append(b"]" + _put(memo) + _get(held) + b"a")
        elif kind == "tuple":
            p.append(_get(held) + b"\x85" + _put(memo))
        elif kind == "dict":
            p.append(b"}" + _put(memo) + b"K\x01" + _get(held) + b"s")
        else:
            # An object whose state holds it: the object, then its state,
            # each one level.
            p.append(b"c__torch__\nM\n" + _put(memo) + b")\x81" + _put(memo + 1) + b"}K\x01" + _get(held) + b"sb")
            memo += 1
            reach += 1
        held = memo
        memo += 1
        reach += 1
    p.append(_get(0) + b"K\x01" + b"\x85" * depth + b"a0.")
    return b"".join(p), reach


@pytest.mark.parametrize("kind", ["list", "tuple", "dict", "object"])
@pytest.mark.parametrize("levels", [1, 2, 7])
@pytest.mark.parametrize("then", [b"", b"]Na0"], ids=["last", "then_another_grows"])
def test_an_item_added_to_a_held_container_deepens_those_that_hold_it(kind, levels, then):
    """The depth of a container that already lies inside others is carried
    up to them when it grows: as deep as the bound is taken, one deeper is
    refused, however many holders lie between, and whatever grows after it
    (``then``: a list that nothing holds is added to)."""
    def made(depth):
        data, reach = _deepened_after_holding(kind, levels, depth)
        return data[:-1] + then + b".", reach

    bound = fl.MAX_TORCHSCRIPT_PICKLE_NESTING
    small, reach = made(1)
    pickle.loads(small.replace(b"c__torch__\nM\n", b"ctypes\nSimpleNamespace\n"))  # a pickle as Python reads it
    above = reach - 1  # what the list and its holders add to the tuple's depth
    taken, reach = made(bound - above)
    assert reach == bound and fl._pickle_refusal(taken) is None
    refused, reach = made(bound - above + 1)
    assert reach == bound + 1
    reason = fl._pickle_refusal(refused)
    assert reason is not None and reason.startswith("nests containers {} deep at byte".format(bound + 1)), reason


@pytest.mark.parametrize("data, refused", [
    (b"\x80\x02]q\x00h\x00a.", True),  # a list that holds itself
    (b"\x80\x02}q\x00K\x01h\x00s.", True),  # a dict that holds itself
    (b"\x80\x02]q\x00]q\x01h\x00aa.", True),  # two lists, each holding the other
    (b"\x80\x02]q\x00(]q\x01h\x01e.", False),  # one list held twice by another: no cycle
], ids=["list", "dict", "two lists", "shared"])
def test_a_container_that_holds_itself_has_no_end_to_its_nesting(data, refused):
    pickle.loads(data)  # Python reads each
    reason = fl._pickle_refusal(data)
    if not refused:
        assert reason is None
    else:
        assert reason is not None and reason.startswith("nests containers {} deep at byte".format(
            fl.MAX_TORCHSCRIPT_PICKLE_NESTING + 1)), reason


@pytest.mark.parametrize("damaged, sound, reason", [
    (b"\x80\x02q\x00N.", b"\x80\x02Nq\x00.", "is damaged at byte 2: BINPUT on an empty stack"),
    (b"\x80\x04\x94N.", b"\x80\x04N\x94.", "is damaged at byte 2: MEMOIZE on an empty stack"),
    (b"\x80\x02Nq\x01.", b"\x80\x02Nq\x00.", "is damaged at byte 3: BINPUT 1 where entry 0 of the memo comes"),
    (b"\x80\x02Nq\x00h\x01\x86.", b"\x80\x02Nq\x00h\x00\x86.", "is damaged at byte 5: BINGET 1 of no memo entry"),
    (b"\x80\x02Nq\x00j\x01\x00\x00\x00\x86.", b"\x80\x02Nq\x00j\x00\x00\x00\x00\x86.",
     "is damaged at byte 5: LONG_BINGET 1 of no memo entry"),
    (b"\x80\x022N.", b"\x80\x02N2\x86.", "is damaged at byte 2: DUP on an empty stack"),
    (b"\x80\x02Nt.", b"\x80\x02(Nt.", "is damaged at byte 3: TUPLE without a mark"),
    (b"\x80\x02N\x86.", b"\x80\x02NN\x86.", "is damaged at byte 3: TUPLE2 needs 2 values, the stack holds 1"),
    (b"\x80\x02NNa.", b"\x80\x02]Na.", "is damaged at byte 4: APPEND adds to a value that holds nothing"),
], ids=["put_empty", "memoize_empty", "put_out_of_order", "get_unstored", "long_get_unstored", "dup_empty",
        "no_mark", "short_stack", "append_to_scalar"])
def test_a_pickle_damaged_in_its_stack_or_memo_is_refused_naming_the_opcode(damaged, sound, reason):
    """Each fault of the stack or memo alone, beside the pickle that differs
    from it only there, which Python reads and the guard takes. (Python
    takes memo entries out of order; PyTorch's reader, which keeps them in
    a list, does not.)"""
    pickle.loads(sound)
    assert fl._pickle_refusal(sound) is None
    assert fl._pickle_refusal(damaged) == reason


def _shared_by_many(holders, steps):
    """A pickle of ``holders`` lists that all hold one memoised list, which
    is deepened ``steps`` times after them (each step adds a new list to
    the deepest one)."""
    p = [b"\x80\x02(]" + _put(0) + b"0", (b"]" + _get(0) + b"a") * holders]
    for k in range(steps):
        p.append(_get(k) + b"]" + _put(k + 1) + b"a0")
    return b"".join(p) + b"t."


_SHARING = textwrap.dedent("""
    import sys
    from qelv.api import framework_loaders as fl
    sys.path.insert(0, sys.argv[1])
    from test_framework_loaders import _shared_by_many
    print(fl._pickle_refusal(_shared_by_many(int(sys.argv[2]), int(sys.argv[3]))))
""")


@pytest.mark.parametrize("holders, steps, reason", [
    (200000, 900, "None"),
    (3, 1000, "nests containers 1001 deep at byte"),
])
def test_the_pickle_guard_settles_a_value_shared_by_many_holders_once(holders, steps, reason):
    """200,000 lists holding one memoised list that is then deepened 900
    times: every step deepens all the holders, and a guard that carries each
    step up to each of them does 180 million steps (minutes; the limit
    below stands for never). Settled once at the end it reads the pickle
    (0.8 MB) in about a second; the depths are those of the whole."""
    done = subprocess.run([sys.executable, "-c", _SHARING, os.path.dirname(__file__), str(holders), str(steps)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().startswith(reason), done.stdout


class _Buffers(torch.nn.Module):
    """Buffers of one element type: whole, a strided view and (but for
    quantised ones, which PyTorch itself cannot load empty) empty."""

    def __init__(self, make):
        super().__init__()
        self.register_buffer("whole", make(torch.arange(12.0).reshape(3, 4)))
        self.register_buffer("view", make(torch.arange(48.0).reshape(6, 8))[::2, 1::3])
        if not self.whole.is_quantized:
            self.register_buffer("empty", make(torch.zeros(0, 3)))

    def forward(self, x):
        return x


def _cast(dtype):
    return lambda t: t.to(dtype)


@pytest.mark.parametrize("make", [_cast(d) for d in (
    torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.bool, torch.int8, torch.uint8, torch.int16,
    torch.int32, torch.int64, torch.complex32, torch.complex64, torch.complex128, torch.float8_e4m3fn,
    torch.float8_e5m2, torch.uint16, torch.uint32, torch.uint64)] + [
    lambda t: torch.quantize_per_tensor(t, 0.5, 3, torch.quint8),
    lambda t: torch.quantize_per_channel(t, torch.full(t.shape[:1], 0.25), torch.zeros(t.shape[:1], dtype=torch.long),
                                         0, torch.qint8),
], ids=["float32", "float64", "float16", "bfloat16", "bool", "int8", "uint8", "int16", "int32", "int64", "complex32",
        "complex64", "complex128", "float8_e4m3fn", "float8_e5m2", "uint16", "uint32", "uint64", "quint8",
        "qint8_per_channel"])
def test_the_storages_of_every_element_type_are_measured_and_taken(tmp_path, make):
    """TorchScript names a storage by its element type's own name
    ("Float8_e4m3fnStorage", "UInt16Storage", "ComplexHalfStorage"), most of
    which are no class of the torch module: each loads, and a storage
    record cut short is still measured by its element size."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        module = torch.jit.script(_Buffers(make))
    path = str(tmp_path / "m.pt")
    module.save(path)
    assert fl.torchscript_refusal(path) is None
    loaded = torch.jit.load(path)
    for name, a in module.state_dict().items():
        b = loaded.state_dict()[name]
        assert (a.dtype, a.shape, a.stride()) == (b.dtype, b.shape, b.stride()), name
        if a.is_quantized:
            assert (a.q_scale(), a.q_zero_point()) == (b.q_scale(), b.q_zero_point()) if \
                a.qscheme() == torch.per_tensor_affine else torch.equal(a.q_per_channel_scales(),
                                                                        b.q_per_channel_scales()), name
            a, b = a.int_repr(), b.int_repr()
        assert torch.equal(a.contiguous().flatten().view(torch.uint8), b.contiguous().flatten().view(torch.uint8)), name
    # The record of the whole buffer one byte short of its storage.
    import zipfile

    with zipfile.ZipFile(path) as z:
        key = next(i.filename for i in z.infolist() if i.filename.endswith("/data/0"))
        size = z.getinfo(key).file_size
    short = _rewritten(path, lambda name, data: data[:-1] if name == key else data)
    reason = fl.torchscript_refusal(_write(tmp_path / "short.pt", short))
    assert reason is not None and "for its storage record '{}', which holds {} bytes".format(key, size - 1) in reason


@pytest.mark.parametrize("kept", [0, 3])
def test_a_storage_of_one_element_is_measured_against_its_record(tmp_path, kept):
    """The bias of a Linear layer of one output is a storage of one
    element: a record that holds less than its 4 bytes is refused."""
    path = str(tmp_path / "lin.pt")
    torch.jit.script(torch.nn.Linear(1, 1)).save(path)
    assert fl.torchscript_refusal(path) is None
    short = _rewritten(path, lambda name, data: data[:kept] if name == "lin/data/1" else data)
    assert fl.torchscript_refusal(_write(tmp_path / "short.pt", short)) == (
        "its pickle 'lin/data.pkl' declares 1 elements of 4 bytes (4 bytes) for its storage record 'lin/data/1', "
        "which holds {} bytes".format(kept))


def _persistent_pickle(value, pids):
    """A pickle of ``value`` in which each object of ``pids`` (by identity)
    stands for its persistent reference."""
    import io

    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            for stand_in, pid in pids:
                if obj is stand_in:
                    return pid
            return None

    out = io.BytesIO()
    Pickler(out, protocol=2).dump(value)
    return out.getvalue()


class _Rebuilt:
    """What pickles as torch._utils._rebuild_tensor_v2 of ``args``."""

    def __init__(self, *args):
        self.args = args

    def __reduce__(self):
        return torch._utils._rebuild_tensor_v2, self.args + (False, {})


class _RebuiltQuantised(_Rebuilt):
    """What pickles as torch._utils._rebuild_qtensor of ``args`` (a tensor
    quantised per tensor)."""

    def __reduce__(self):
        return torch._utils._rebuild_qtensor, self.args + ((torch.per_tensor_affine, 0.1, 0), False, {})


def _aliased(levels, fan):
    """A list whose ``levels`` nested levels each hold ``fan`` times the
    same list: a few hundred bytes of pickle, ``fan ** levels`` leaves."""
    value = [1]
    for _ in range(levels):
        value = [value] * fan
    return value


class _Runs:
    """What pickles as a call of ``func`` with ``args``."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __call__(self, *args):
        pass  # (the pickler takes callables only)

    def __reduce__(self):
        return self.func, self.args


_STORE = object()
_SHAPE, _STRIDES = (8, 8), (8, 1)
_STORAGE_PID = ("storage", torch.FloatStorage, "0", "cpu", 64)


@pytest.mark.parametrize("value, pids, reason", [
    # A damaged reference that holds 10^9 leaves through shared lists: its
    # message shows it cut short (formatted whole it never ends).
    (_STORE, [(_STORE, ("storage", _aliased(9, 10), "0", "cpu", 1))],
     "holds a damaged storage reference ('storage', [[[[[[[[[[1], [1], [1]"),
    (_STORE, [(_STORE, ("storage", _aliased(9, 10)))], "holds a persistent reference ('storage', [[[[[[[[[[1], [1]"),
    (_Rebuilt(_STORE, 0, tuple(_aliased(8, 10)), (1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of the storage record 'a/0' with the damaged offset 0, shape ([[[[[[[[1], [1]"),
    # Extents that PyTorch cannot hold in 64 bits.
    (_Rebuilt(_STORE, 0, (64,), (1 << 63,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of strides (9223372036854775808,) of the storage record 'a/0'"),
    (_Rebuilt(_STORE, 1 << 63, (1,), (1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of shape (1,) at offset 9223372036854775808 of the storage record 'a/0'"),
    (_Rebuilt(_STORE, 0, (1 << 4000,), (1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of shape (<an integer of 4001 bits>,) at offset 0"),
    (_STORE, [(_STORE, ("storage", torch.FloatStorage, "0", "cpu", 1 << 63))],
     "holds a damaged storage reference ('storage',"),
    # One shape and strides laid at two offsets: the second reaches past
    # the storage.
    ([_Rebuilt(_STORE, 0, _SHAPE, _STRIDES), _Rebuilt(_STORE, 1, _SHAPE, _STRIDES)], [(_STORE, _STORAGE_PID)],
     "builds a tensor of shape (8, 8), strides (8, 1) and offset 1 that reaches element 64"),
    ([_Rebuilt(_STORE, 0, _SHAPE, _STRIDES), _Rebuilt(_STORE, 0, _SHAPE, _STRIDES)], [(_STORE, _STORAGE_PID)], None),
    # A storage of elements whose record the archive lacks; an empty one
    # needs none.
    (_STORE, [(_STORE, ("storage", torch.FloatStorage, "1", "cpu", 4))],
     "names the storage record 'a/1', which the archive does not hold"),
    (_STORE, [(_STORE, ("storage", torch.FloatStorage, "1", "cpu", 0))], None),
    # A tensor of no storage, of strides that do not match its shape, of an
    # offset below its storage, and a call of the rebuild that lacks its
    # arguments.
    (_Rebuilt(1, 0, (1,), (1,)), [], "builds a tensor of no storage"),
    (_Rebuilt(_STORE, 0, (64,), (1, 1)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of the storage record 'a/0' with the damaged offset 0, shape (64,) and strides (1, 1)"),
    (_Rebuilt(_STORE, -1, (1,), (1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of shape (1,) at offset -1 of the storage record 'a/0'"),
    (_Runs(torch._utils._rebuild_tensor, _STORE), [(_STORE, _STORAGE_PID)], "is damaged: TypeError: "),
    # A quantised tensor is laid on its storage as any other.
    (_RebuiltQuantised(_STORE, 0, (65,), (1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of shape (65,), strides (1,) and offset 0 that reaches element 64 of the storage record 'a/0'"),
    (_RebuiltQuantised(_STORE, 0, (64,), (1,)), [(_STORE, _STORAGE_PID)], None),
    # A stride below what 64 bits hold, beside the lowest they hold, on a
    # shape that reaches no further than its offset.
    (_Rebuilt(_STORE, 0, (1,), (-(1 << 63) - 1,)), [(_STORE, _STORAGE_PID)],
     "builds a tensor of strides (-9223372036854775809,) of the storage record 'a/0'"),
    (_Rebuilt(_STORE, 0, (1,), (-(1 << 63),)), [(_STORE, _STORAGE_PID)], None),
    # An empty tensor reaches no element, whatever its other extents.
    (_Rebuilt(_STORE, 0, (0, 100), (1, 1)), [(_STORE, _STORAGE_PID)], None),
], ids=["alias_kind", "alias_pid", "alias_shape", "stride64", "offset64", "shape4000bits", "elements64",
        "shared_shape_offset1", "shared_shape_sound", "no_record", "empty_no_record", "no_storage",
        "strides_of_another_rank", "offset-1", "rebuild_short", "quantised_beyond", "quantised_sound",
        "stride_below_64_bits", "stride_lowest_of_64_bits", "empty_wide"])
def test_the_tensor_measure_shows_user_values_cut_short_and_within_64_bits(value, pids, reason):
    data = _persistent_pickle(value, pids)
    assert len(data) < 2000 and fl._pickle_refusal(data) is None
    import zipfile

    record = zipfile.ZipInfo("a/0")
    record.file_size = 256
    got = fl._storage_refusal(data, "a/", {"a/0": record})
    if reason is None:
        assert got is None
    else:
        assert got is not None and got.startswith(reason) and len(got) < 700, got



@pytest.mark.parametrize("value, pids, said", [
    # The storage type and a global of the archive by the names it gives
    # them, not as the measure's own stand-ins.
    (_STORE, [(_STORE, ("storage", torch.FloatStorage, "0", "cpu", 1 << 63))],
     "holds a damaged storage reference ('storage', torch.FloatStorage, '0', 'cpu', 9223372036854775808)"),
    (_STORE, [(_STORE, ("storage", torch.FloatStorage, "0", "cpu", collections.OrderedDict))],
     "holds a damaged storage reference ('storage', torch.FloatStorage, '0', 'cpu', collections.OrderedDict)"),
    (_STORE, [(_STORE, ("storage", collections.OrderedDict()))],
     "holds a persistent reference ('storage', collections.OrderedDict(...)) that is no storage"),
], ids=["storage_type", "global_class", "global_object"])
def test_the_tensor_measure_names_what_the_archive_names(value, pids, said):
    import zipfile

    record = zipfile.ZipInfo("a/0")
    record.file_size = 256
    got = fl._storage_refusal(_persistent_pickle(value, pids), "a/", {"a/0": record})
    assert got == said and " object at 0x" not in got and "_Inert" not in got, got


def test_a_control_byte_of_an_archive_s_text_is_escaped_in_its_refusal():
    # PyTorch's reader quotes a pickle's protocol byte as it stands.
    assert fl._named("found protocol = \x04") == "found protocol = \\x04"
    assert fl._named("lin/data.pkl") == "lin/data.pkl"


@pytest.mark.parametrize("name, reason", [
    ("FloatStorage", None),
    ("QuuxStorage", "names the storage type 'torch.QuuxStorage', which PyTorch does not have"),
])
def test_a_storage_type_that_pytorch_lacks_is_refused(monkeypatch, name, reason):
    import zipfile

    kind = getattr(torch, name, None)
    if kind is None:
        kind = type(name, (), {"__module__": "torch"})
        monkeypatch.setattr(torch, name, kind, raising=False)
    data = _persistent_pickle(_Rebuilt(_STORE, 0, (1,), (1,)), [(_STORE, ("storage", kind, "0", "cpu", 1))])
    record = zipfile.ZipInfo("a/0")
    record.file_size = 4
    assert fl._storage_refusal(data, "a/", {"a/0": record}) == reason


@pytest.mark.parametrize("make", [
    lambda mark: _Runs(os.system, "touch " + mark),
    lambda mark: _Runs(exec, "open({!r}, 'w').close()".format(mark)),
    lambda mark: _Runs(getattr, _Runs(__import__, "os"), "system"),
    # A call whose result is called in turn, the call a tensor's storage.
    lambda mark: [_Runs(_Runs(getattr, _Runs(__import__, "os"), "system"), "touch " + mark)],
    lambda mark: _Rebuilt(_Runs(open, mark, "w"), 0, (1,), (1,)),
], ids=["system", "exec", "import", "called_result", "storage_of_a_call"])
def test_the_tensor_measure_runs_nothing_of_the_pickle(tmp_path, make):
    """The measuring unpickler resolves no global of the pickle (each
    stands for an inert placeholder): a pickle that would run a command or
    open a file does neither."""
    mark = str(tmp_path / "ran")
    data = _persistent_pickle(make(mark), [])
    fl._storage_refusal(data, "a/", {})
    assert not os.path.exists(mark)


@pytest.mark.parametrize("name, content, reason", [
    ("code/{}.py", b"[" * 300, "its code file 'm/code/yyyyyyyyyy"),
    ("{}.pkl", b"\x00", "its pickle 'm/yyyyyyyyyy"),
    ("{}.pkl", b"\x80\x02" + b"(" * 1001, "its pickle 'm/yyyyyyyyyy"),
])
def test_a_record_named_at_length_is_shown_cut_short(tmp_path, name, content, reason):
    """A ZIP record's name holds up to 65,535 bytes: the refusal shows a few
    hundred characters of it."""
    import zipfile

    path = str(tmp_path / "m.pt")
    torch.jit.script(torch.nn.Linear(2, 2)).save(path)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("m/" + name.format("y" * 60000), content)
    got = fl.torchscript_refusal(path)
    assert got is not None and got.startswith(reason) and "... (a text of 600" in got and len(got) < 600, got

def _archive_of_pickles(path, sizes):
    """A stored ZIP archive of one sound pickle (a list of Nones) of each
    size in ``sizes`` bytes."""
    import zipfile

    with zipfile.ZipFile(path, "w") as z:
        for k, size in enumerate(sizes):
            z.writestr("m/code/__torch__/f{}.py.debug_pkl".format(k), b"\x80\x02]" + b"Na" * ((size - 4) // 2) + b".")
    return str(path)


@pytest.mark.parametrize("sizes, refused", [
    ([1000], False), ([1000, 1000, 1000, 1000], False),
    ([4096], False), ([4100], True), ([2000, 2000, 200], True),
])
def test_all_pickles_of_an_archive_share_one_bound(tmp_path, monkeypatch, sizes, refused):
    """The depth guard reads opcodes one by one: the bound holds for all
    the pickles of an archive together, not one by one."""
    monkeypatch.setattr(fl, "MAX_TORCHSCRIPT_PICKLE_BYTES", 4096)
    reason = fl.torchscript_pickle_refusal(_archive_of_pickles(tmp_path / "m.pt", sizes))
    if refused:
        assert reason is not None and reason.startswith("its pickles hold ") and \
            reason.endswith("(at most 4096 are taken in all)"), reason
    else:
        assert reason is None


@pytest.mark.parametrize("count, refused", [(98, False), (99, False), (100, True)])
@pytest.mark.parametrize("opcode", [b"]", b"}", b"\x8f", b"N\x85"], ids=["list", "dict", "set", "tuple"])
def test_a_pickle_makes_a_bounded_number_of_containers(monkeypatch, count, refused, opcode):
    """An empty set costs one opcode byte and some 200 bytes to make: what
    one pickle may make is bounded apart from its size (here ``count``
    containers and the list that holds them)."""
    monkeypatch.setattr(fl, "MAX_TORCHSCRIPT_PICKLE_VALUES", 100)
    reason = fl._pickle_refusal(b"\x80\x04(" + opcode * count + b"l.")
    if refused:
        assert reason is not None and reason.startswith("makes more than 100 containers and objects"), reason
    else:
        assert reason is None


@pytest.mark.parametrize("sizes, shown", [
    ([[1, True, 16, 16]], "holds True at axis 1"),
    ([[1, 3.0, 16, 16]], "holds 3.0 at axis 1"),
    ([[1, "3", 16, 16]], "holds '3' at axis 1"),
    ([[1, 3, -16, 16]], "holds -16 at axis 2"),
    ([[1, 3, 16, 0]], "holds 0 at axis 3"),
    ([[1, 3, 16, 16], [1, np.float32(2)]], "of input 1 holds np.float32(2.0) at axis 1"),
    ([[1, 3, 1 << 20, 1 << 20]], "elements, more than the 268435456 that are taken"),
])
def test_pytorch_input_extents_are_positive_integers_within_a_bound(tmp_path, log, sizes, shown):
    path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    assert _base().load_pytorch(path, sizes) == -1
    errors = [m for lv, m in log.records if lv >= logging.ERROR]
    assert len(errors) == 1 and shown in errors[0] and "The input_size_list entry" in errors[0], errors
    # NumPy integers are integers.
    b = _base(check=False)
    assert b.load_pytorch(path, [[np.int64(1), 3, np.int32(16), 16]]) == 0
    b.release()


@pytest.mark.parametrize("sizes, refused", [
    ([[1 << 14, 1 << 14]], False), ([[1, 1 << 28], [2, 3]], False),
    ([[1 << 14, 1 << 14, 2]], True), ([[2, 3], [1, (1 << 28) + 1]], True),
])
def test_an_input_of_as_many_elements_as_the_bound_is_taken(sizes, refused):
    reason = fl.input_size_refusal(sizes)
    if refused:
        assert reason is not None and "more than the {} that are taken".format(fl.MAX_INPUT_ELEMENTS) in reason
    else:
        assert reason is None


class _UnequalSides(torch.nn.Module):
    """Kernels of 1 x 3 and 3 x 1, strides [1, 2] and [2, 1], a 2 x 3 pool
    over an image of 10 rows and 14 columns, beside a vector input."""

    def __init__(self):
        super().__init__()
        self.wide = torch.nn.Conv2d(3, 4, (1, 3), stride=(1, 2), padding=(0, 1))
        self.tall = torch.nn.Conv2d(4, 2, (3, 1), stride=(2, 1))
        self.fc = torch.nn.Linear(6, 3)

    def forward(self, x, v):
        y = torch.nn.functional.max_pool2d(self.wide(x), (2, 3), stride=(2, 1))
        return self.tall(y), self.fc(v)


def test_pytorch_inputs_of_unequal_sides_give_the_modules_outputs(tmp_path):
    # Each input takes its own size in the order given, and the converted
    # model on ONNX Runtime gives the module's own outputs.
    path = _torchscript(tmp_path, _UnequalSides(), None, "sides.pt")
    b = _base(check=False)
    assert b.load_pytorch(path, [[1, 3, 10, 14], [2, 6]]) == 0
    graph = b.ir.model.graph
    names = [i.name for i in graph.input if i.name in b.inputs_meta["attrs"]]
    assert [b.inputs_meta["attrs"][n]["shape"] for n in names] == [[1, 3, 10, 14], [2, 6]]
    rng = np.random.default_rng(4)
    x = rng.uniform(-1, 1, (1, 3, 10, 14)).astype(np.float32)
    v = rng.uniform(-1, 1, (2, 6)).astype(np.float32)
    module = torch.jit.load(path)
    with torch.no_grad():
        want = [t.numpy() for t in module(torch.from_numpy(x), torch.from_numpy(v))]
    assert want[0].shape == (1, 2, 2, 5)
    got = _ort(b.ir.model, dict(zip(names, (x, v))))
    for out, ref in zip(got, want):
        _close(out, ref)
    b.release()


@pytest.mark.parametrize("code, refused", [
    (b"x = " + b"(" * 200 + b"1" + b")" * 200 + b"\n", None),
    (b"x = " + b"(" * 201 + b"1" + b")" * 201 + b"\n", "nests brackets 201 deep at line 1"),
    # Brackets of every kind count together; closing ones take the depth back.
    (b"a = 1\n" + b"[{(" * 66 + b"1" + b")}]" * 66 + b"\nb = " + b"[" * 200 + b"]" * 200 + b"\n", None),
    (b"a = 1\nb = 2\nc = " + b"[{(" * 67 + b"1" + b")}]" * 67 + b"\n", "nests brackets 201 deep at line 3"),
    # Inside string literals (an escaped quote does not end one) brackets
    # are text.
    (b"s = '" + b"(" * 300 + b"'\nt = \"\\\"" + b"[" * 300 + b"\"\n", None),
    (b"s = '\\''" + b"(" * 201 + b"\n", "nests brackets 201 deep at line 1"),
    # A quote left open ends with its line; closing brackets with none open
    # take the depth no lower than 0.
    (b"# don't\nx = " + b"(" * 201 + b")" * 201 + b"\n", "nests brackets 201 deep at line 2"),
    (b"x = )))\ny = " + b"(" * 201 + b")" * 201 + b"\n", "nests brackets 201 deep at line 2"),
])
def test_torchscript_nesting_is_measured_outside_string_literals(tmp_path, code, refused):
    import zipfile

    path = str(tmp_path / "m.pt")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("m/data.pkl", b"")
        z.writestr("m/code/__torch__/m.py", code)
        # Only the archive's code files are read.
        z.writestr("m/code/__torch__/m.py.debug_pkl", b"(" * 1000)
        z.writestr("m/extra/deep.py", b"(" * 1000)
    reason = fl.torchscript_nesting_refusal(path)
    if refused is None:
        assert reason is None
    else:
        assert reason == "its code file 'm/code/__torch__/m.py' {} (at most 200 are taken)".format(refused)


def test_a_long_loader_error_is_shown_cut(tmp_path, log, monkeypatch):
    """PyTorch's errors quote the archive's source lines: a line of a
    million characters is not written out whole."""
    import torch

    def refuse(*args, **kwargs):
        raise RuntimeError("x = " + "1" * 10 ** 6)

    monkeypatch.setattr(torch.jit, "load", refuse)
    junk = tmp_path / "junk.pt"
    junk.write_bytes(b"not a TorchScript archive")
    assert _base().load_pytorch(str(junk), [[1, 3]]) == -1
    import logging

    lines = [line for level in (logging.WARNING, logging.ERROR) for line in log.text(level).splitlines()
             if "RuntimeError" in line]
    assert len(lines) == 2 and all(len(line) < 1200 and "1" * 390 in line for line in lines)


def test_pytorch_conversion_failures_return_minus_one(tmp_path, log):
    b = _base()
    junk = tmp_path / "junk.pt"
    junk.write_bytes(b"not a TorchScript archive")
    assert b.load_pytorch(str(junk), [[1, 3]]) == -1
    assert "Catch exception when torch.jit.load" in log.text()
    # An operator that the exporter cannot convert is named.
    path = _torchscript(tmp_path, _Rfft(), [1, 8], "rfft.pt")
    assert b.load_pytorch(path, [[1, 8]]) == -1
    assert "fft_rfft" in log.text() and b.ir is None
    # A wrong input shape.
    cnn = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    assert b.load_pytorch(cnn, [[1, 4, 16, 16]]) == -1
    assert b.ir is None


@pytest.mark.parametrize("saved", ["module", "state dict", "module, older form"])
def test_a_file_of_torch_save_is_refused_as_no_torchscript(tmp_path, log, saved):
    net = _Cnn().eval()
    older = {"_use_new_zipfile_serialization": False} if "older" in saved else {}
    torch.save(net.state_dict() if saved == "state dict" else net, str(tmp_path / "m.pt"), **older)
    b = _base()
    assert b.load_pytorch(str(tmp_path / "m.pt"), [[1, 3, 16, 16]]) == -1
    assert "The PyTorch model '{}' is refused: it was written by torch.save (a pickled module or its state dict), " \
           "so it is not TorchScript: save it with torch.jit.trace or torch.jit.script, then " \
           "torch.jit.save!".format(tmp_path / "m.pt") in log.text()
    assert "corrupted" not in log.text() and "torch version" not in log.text() and b.ir is None


@pytest.mark.parametrize("sizes", [[[1, 3, 16]], [[1, 1, 3, 16, 16]]])
def test_pytorch_input_sizes_of_another_rank_are_named_as_such(tmp_path, log, sizes):
    cnn = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "cnn.pt")
    b = _base()
    assert b.load_pytorch(cnn, sizes) == -1
    assert "The PyTorch model '{}' does not run on inputs of the sizes in input_size_list {} (rank {}; each entry " \
           "is one input's whole shape, batch first, e.g. [1, 3, 224, 224] for an image): RuntimeError: ".format(
               cnn, sizes, len(sizes[0])) in log.text()
    assert "dilations" not in log.text() and b.ir is None


class _QuantisedCnn(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.quant = torch.ao.quantization.QuantStub()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.dequant = torch.ao.quantization.DeQuantStub()

    def forward(self, x):
        return self.dequant(torch.relu(self.conv(self.quant(x))))


def test_a_quantised_torchscript_model_is_refused_by_name(tmp_path, log, monkeypatch):
    """A model quantised by PyTorch's eager static quantisation (calibrated
    on random images, converted, scripted) is refused with the message
    that names it quantised; PyTorch's own export is not tried on it."""
    engines = torch.backends.quantized.supported_engines
    engine = "qnnpack" if "qnnpack" in engines else engines[-1]
    module = _QuantisedCnn().eval()
    module.qconfig = torch.ao.quantization.get_default_qconfig(engine)
    prepared = torch.ao.quantization.prepare(module)
    with torch.no_grad():
        for seed in range(3):
            prepared(torch.rand([1, 3, 8, 8], generator=torch.Generator().manual_seed(seed)))
    quantised = torch.ao.quantization.convert(prepared)
    path = str(tmp_path / "quantised.pt")
    torch.jit.script(quantised).save(path)
    b = _base()
    exports = []
    monkeypatch.setattr(type(b), "_export_pytorch", lambda self, *a: exports.append(a), raising=False)
    assert b.load_pytorch(path, [[1, 3, 8, 8]]) == -1
    assert "The TorchScript model is quantised: its quantised operators cannot be exported" in log.text()
    assert not exports and b.ir is None


# ---------------------------------------------------------------------------
# Darknet
# ---------------------------------------------------------------------------

_DARKNET_CFG = textwrap.dedent("""\
    [net]
    batch=1
    width=32
    height=32
    channels=3

    [convolutional]
    batch_normalize=1
    filters=8
    size=3
    stride=1
    pad=1
    activation=leaky

    [maxpool]
    size=2
    stride=2

    [convolutional]
    batch_normalize=1
    filters=16
    size=3
    stride=1
    pad=1
    activation=leaky

    [convolutional]
    filters=16
    size=1
    stride=1
    pad=1
    activation=linear

    [shortcut]
    from=-2
    activation=linear

    [maxpool]
    size=2
    stride=1

    [route]
    layers=-1,-3

    [upsample]
    stride=2

    [convolutional]
    size=1
    stride=1
    pad=1
    filters=18
    activation=linear

    [yolo]
    mask = 0,1,2
    anchors = 10,14,  23,27,  37,58
    classes=1
    num=3
    """)


def _darknet_files(tmp_path, cfg=_DARKNET_CFG, cut=0):
    """The test network's cfg and a weights file with random values in
    Darknet's order (``cut`` values short)."""
    from qelv.base.convertor.yolo2onnx.util.onnx_util import DarkNetParser

    cfg_path = tmp_path / "net.cfg"
    cfg_path.write_text(cfg)
    layers = DarkNetParser().parse_cfg_file(str(cfg_path))
    rng = np.random.default_rng(0)
    values, channels, c = [], [], 3
    for kind, s in layers[1:]:
        if kind == "convolutional":
            f, k, g = int(s["filters"]), int(s.get("size", 1)), int(s.get("groups", 1))
            values.append(rng.uniform(-0.5, 0.5, f))
            if int(s.get("batch_normalize", 0)):
                values += [rng.uniform(0.5, 1.5, f), rng.uniform(-0.2, 0.2, f), rng.uniform(0.5, 1.5, f)]
            values.append(rng.uniform(-0.5, 0.5, f * (c // g) * k * k))
            c = f
        elif kind == "route":
            idx = len(channels)
            c = sum(channels[idx + int(r) if int(r) < 0 else int(r)] for r in s["layers"].split(","))
        channels.append(c)
    data = np.concatenate(values).astype(np.float32) if values else np.zeros(0, np.float32)
    weights = tmp_path / "net.weights"
    with open(weights, "wb") as f:
        np.array([0, 2, 0], np.int32).tofile(f)
        np.array([0], np.int64).tofile(f)
        data[:data.size - cut].tofile(f)
    return str(cfg_path), str(weights)


def _darknet_outputs(cfg_path, weights, x):
    """The output of the loaded network for ``x`` (ONNX Runtime) and the
    loaded model's record of that output."""
    b = _base(check=False)
    assert b.load_darknet(str(cfg_path), str(weights)) == 0
    (got,) = _ort(b.ir.model, {b.ir.model.graph.input[0].name: x})
    (out,) = [a for a in b.inputs_meta["attrs"].values() if a["is_output"]]
    b.release()
    return got, out


def test_a_darknet_models_files_are_never_written_over(tmp_path, log):
    """The cfg and the .weights that a load read stay the session's: an
    export to either is refused naming it."""
    cfg, weights = _darknet_files(tmp_path)
    kept = {f: open(f, "rb").read() for f in (cfg, weights)}
    b = _base(check=False)
    try:
        assert b.load_darknet(cfg, weights) == 0
        b.qelv_model = b"QELV\x00\x00\x00\x00compiled"
        for path, what in ((weights, "weights file"), (cfg, "source model")):
            assert b.export_qelv(path) == -1
            assert "The output file '{}' is the session's {} ".format(path, what) in log.text()
    finally:
        b.release()
    assert {f: open(f, "rb").read() for f in kept} == kept


def test_darknet_road(tmp_path):
    cfg, weights = _darknet_files(tmp_path)
    outs = _road(tmp_path, lambda b: b.load_darknet(cfg, weights))
    assert outs[0].shape == (1, 18, 32, 32)


def test_darknet_check_compares_the_head_input(tmp_path, log):
    cfg, weights = _darknet_files(tmp_path)
    b = _base()
    assert b.load_darknet(cfg, weights) == 0
    assert "darknet check ..." in log.text() and '"009_convolutional": cosine = ' in log.text()
    assert b.inputs_meta["attrs"]["000_net"]["shape"] == [1, 3, 32, 32]
    assert os.path.exists(os.path.join(b.temp_dir.name, "tmp.onnx"))
    b.release()


@pytest.mark.parametrize("fields, shape", [
    ("size=2\nstride_x=2\nstride_y=1", (1, 3, 12, 10)),
    ("size=2\nstride_x=1\nstride_y=2", (1, 3, 6, 20)),
    ("size=3\nstride_x=2\nstride_y=1", (1, 3, 12, 10)),
    ("size=3\nstride=2\npadding=1", (1, 3, 6, 10)),
    ("size=2\nstride=1", (1, 3, 12, 20)),
], ids=["2, x stride 2", "2, y stride 2", "3, x stride 2", "3, stride 2, padding 1", "2, stride 1"])
def test_darknet_max_pooling_of_unequal_strides_equals_pytorch(tmp_path, fields, shape):
    # Darknet's max pooling on an input of 12 rows and 20 columns: the
    # output is (in + padding - size) / stride + 1 on each axis (padding
    # defaults to size - 1), the window starts padding / 2 before the input
    # and padding counts as lowest; PyTorch's max pooling of the input padded
    # so gives the reference.
    import torch

    net = "[net]\nbatch=1\nwidth=20\nheight=12\nchannels=3\n\n"
    cfg, weights = _darknet_files(tmp_path, net + "[maxpool]\n" + fields + "\n")
    x = np.random.default_rng(4).uniform(-1, 1, (1, 3, 12, 20)).astype(np.float32)
    got, _ = _darknet_outputs(cfg, weights, x)
    f = dict(line.split("=") for line in fields.split("\n"))
    size = int(f["size"])
    sx = int(f.get("stride_x", f.get("stride", 1)))
    sy = int(f.get("stride_y", f.get("stride", 1)))
    padding = int(f.get("padding", size - 1))
    oh, ow = (12 + padding - size) // sy + 1, (20 + padding - size) // sx + 1
    begin = padding // 2
    padded = torch.nn.functional.pad(torch.from_numpy(x), (begin, max(0, (ow - 1) * sx + size - 20 - begin),
                                                           begin, max(0, (oh - 1) * sy + size - 12 - begin)),
                                     value=-np.inf)
    want = torch.nn.functional.max_pool2d(padded, size, (sy, sx)).numpy()
    assert want.shape == shape
    _close(got, want)


@pytest.mark.parametrize("gid, layers", [(0, "-1"), (1, "-1"), (1, "0")])
def test_darknet_route_groups_equal_pytorch(tmp_path, gid, layers):
    # yolov4-tiny's [route] groups=2: the route passes the group_id'th of two
    # equal channel groups, then a convolution (1x1, no bias term taken from
    # batch normalisation) reads it; PyTorch's chunk and conv2d give the output.
    # The routed layer named relative (-1) or by its index (0).
    import torch

    cfg = tmp_path / "route.cfg"
    cfg.write_text("[net]\nbatch=1\nwidth=7\nheight=5\nchannels=6\n\n[maxpool]\nsize=1\nstride=1\n\n"
                   "[route]\nlayers=%s\ngroups=2\ngroup_id=%d\n\n"
                   "[convolutional]\nfilters=4\nsize=1\nstride=1\npad=0\nactivation=linear\n" % (layers, gid))
    rng = np.random.default_rng(5)
    bias, w = rng.uniform(-0.5, 0.5, 4).astype(np.float32), rng.uniform(-0.5, 0.5, (4, 3, 1, 1)).astype(np.float32)
    weights = tmp_path / "route.weights"
    with open(weights, "wb") as f:
        np.array([0, 2, 0], np.int32).tofile(f)
        np.array([0], np.int64).tofile(f)
        bias.tofile(f)
        w.tofile(f)
    b = _base(check=False)
    assert b.load_darknet(str(cfg), str(weights)) == 0
    x = rng.uniform(-1, 1, (1, 6, 5, 7)).astype(np.float32)
    (got,) = _ort(b.ir.model, {b.ir.model.graph.input[0].name: x})
    b.release()
    part = torch.chunk(torch.from_numpy(x), 2, dim=1)[gid]
    want = torch.nn.functional.conv2d(part, torch.from_numpy(w), torch.from_numpy(bias)).numpy()
    _close(got, want)


def test_darknet_upsampling_routed_beside_an_earlier_layer_equals_pytorch(tmp_path):
    # YOLOv3's neck on an input of 6 rows and 10 columns: a 2 x 2 max
    # pooling of stride 2 (3 x 5), upsampled by 2 (6 x 10) and routed with
    # the layer of that size before it; PyTorch's nearest interpolation and
    # cat give the output.
    import torch

    cfg, weights = _darknet_files(tmp_path, "[net]\nbatch=1\nwidth=10\nheight=6\nchannels=3\n\n[maxpool]\nsize=1\n"
                                  "stride=1\n\n[maxpool]\nsize=2\nstride=2\n\n[upsample]\nstride=2\n\n[route]\n"
                                  "layers=-1,0\n")
    x = np.random.default_rng(7).uniform(-1, 1, (1, 3, 6, 10)).astype(np.float32)
    got, out = _darknet_outputs(cfg, weights, x)
    t = torch.from_numpy(x)
    up = torch.nn.functional.interpolate(torch.nn.functional.max_pool2d(t, 2, 2), scale_factor=2, mode="nearest")
    want = torch.cat([up, t], 1).numpy()
    _close(got, want)
    assert list(out["shape"]) == [1, 6, 6, 10]


@pytest.mark.parametrize("fields", ["size=3\nstride_x=2\nstride_y=1\npad=1", "size=3\nstride_x=1\nstride_y=2\npad=1",
                                    "size=1\nstride_x=2\nstride_y=1", "size=3\nstride=2\npadding=0",
                                    "size=2\nstride=1\npad=1", "size=4\nstride_x=2\nstride_y=1\npad=1",
                                    "size=3\nstride=1\npad=1\ngroups=3\nfilters=6"],
                         ids=["3, x stride 2", "3, y stride 2", "1, x stride 2", "3, stride 2, unpadded",
                              "2, pad", "4, x stride 2, pad", "3, groups 3"])
def test_darknet_convolution_of_unequal_strides_equals_pytorch(tmp_path, fields):
    # A Darknet convolution on an input of 12 rows and 20 columns, its bias
    # and weights read back from the weights file as Darknet lays them:
    # PyTorch's convolution of the same strides and pads gives the output,
    # and the loaded model records its shape. With pad=1 Darknet pads
    # size / 2 on every side, an even kernel too (2 pads 1, 4 pads 2); a
    # grouped convolution reads filters x channels / groups weights.
    import torch

    f = dict(line.split("=") for line in fields.split("\n"))
    f.setdefault("filters", "4")
    cfg = "[net]\nbatch=1\nwidth=20\nheight=12\nchannels=3\n\n[convolutional]\n{}\nactivation=linear\n"
    cfg_path, weights = _darknet_files(tmp_path, cfg.format("\n".join("=".join(kv) for kv in f.items())))
    x = np.random.default_rng(6).uniform(-1, 1, (1, 3, 12, 20)).astype(np.float32)
    got, out = _darknet_outputs(cfg_path, weights, x)
    size, filters, groups = int(f["size"]), int(f["filters"]), int(f.get("groups", 1))
    values = np.fromfile(weights, np.float32, offset=20)
    bias, kernel = values[:filters], values[filters:].reshape(filters, 3 // groups, size, size)
    pad = size // 2 if int(f.get("pad", 0)) else int(f.get("padding", 0))
    stride = (int(f.get("stride_y", f.get("stride", 1))), int(f.get("stride_x", f.get("stride", 1))))
    want = torch.nn.functional.conv2d(torch.from_numpy(x), torch.from_numpy(kernel), torch.from_numpy(bias),
                                      stride, pad, 1, groups).numpy()
    _close(got, want)
    assert list(out["shape"]) == list(want.shape)


@pytest.mark.parametrize("activation", ["linear", "leaky", "relu", "relu6", "logistic", "tanh", "mish", "swish"])
def test_darknet_activations_equal_pytorch(tmp_path, activation):
    # A 1 x 1 convolution of each activation Darknet names, its outputs
    # reaching past 6 on both sides (relu6's bound): PyTorch's functions of
    # PyTorch's convolution give the output.
    import torch

    F = torch.nn.functional
    function = {"linear": lambda t: t, "leaky": lambda t: F.leaky_relu(t, 0.1), "relu": F.relu, "relu6": F.relu6,
                "logistic": torch.sigmoid, "tanh": torch.tanh, "mish": F.mish, "swish": F.silu}[activation]

    cfg = ("[net]\nbatch=1\nwidth=20\nheight=12\nchannels=3\n\n[convolutional]\nfilters=4\nsize=1\n"
           "activation={}\n".format(activation))
    cfg_path, weights = _darknet_files(tmp_path, cfg)
    x = np.random.default_rng(8).uniform(-12, 12, (1, 3, 12, 20)).astype(np.float32)
    got, _ = _darknet_outputs(cfg_path, weights, x)
    values = np.fromfile(weights, np.float32, offset=20)
    conv = F.conv2d(torch.from_numpy(x), torch.from_numpy(values[4:].reshape(4, 3, 1, 1)), torch.from_numpy(values[:4]))
    assert conv.max() > 6 and conv.min() < -6
    _close(got, function(conv).numpy())


@pytest.mark.parametrize("case, message", [
    ("missing cfg", "Model file missing.cfg not exists!"),
    ("wrong extension", "The extension of 'net.txt' is not '.cfg'"),
    ("missing weights", "Weight file missing.weights not exists!"),
])
def test_darknet_refuses_bad_paths(tmp_path, log, case, message):
    cfg, weights = _darknet_files(tmp_path)
    if case == "missing cfg":
        cfg = "missing.cfg"
    elif case == "wrong extension":
        os.rename(cfg, str(tmp_path / "net.txt"))
        cfg = str(tmp_path / "net.txt")
    else:
        weights = "missing.weights"
    with pytest.raises(ValueError):
        _base().load_darknet(cfg, weights)
    assert message in log.text()


@pytest.mark.parametrize("cfg, cut, message", [
    (_DARKNET_CFG, 5, "ends inside the weights of 009_convolutional"),
    (_DARKNET_CFG.replace("[upsample]", "[reorg3d]"), 0, "the Darknet layer [reorg3d] is not supported"),
    (_DARKNET_CFG.replace("activation=leaky", "activation=gelu", 1), 0, "the activation 'gelu' is not supported"),
    # The [route] is layer 6 (from 0): it reads layers 0 to 5 only.
    (_DARKNET_CFG.replace("layers=-1,-3", "layers=-1,6"), 0, "route to layer 6 that does not precede it"),
    (_DARKNET_CFG.replace("layers=-1,-3", "layers=7"), 0, "route to layer 7 that does not precede it"),
    (_DARKNET_CFG.replace("layers=-1,-3", "layers=-7"), 0, "route to layer -7 that does not precede it"),
    (_DARKNET_CFG.replace("layers=-1,-3", "layers=-1,-3\ngroups=2\ngroup_id=2"), 0, "invalid groups=2 group_id=2"),
    # 3 groups do not divide the 32 channels routed, nor 16 the 8 channels that the convolution reads.
    (_DARKNET_CFG.replace("layers=-1,-3", "layers=-1,-3\ngroups=3"), 0,
     "007_route: invalid groups=3 group_id=0 for 32 channels"),
    (_DARKNET_CFG.replace("filters=16\nsize=3", "filters=16\ngroups=16\nsize=3"), 0,
     "003_convolutional: invalid convolution (filters=16, size=3, stride=1, groups=16, input channels=8)"),
    # The [shortcut] is layer 4: from=-6 lies before the first layer, 4 is itself.
    (_DARKNET_CFG.replace("from=-2", "from=-6"), 0, "shortcut from layer -6 that does not precede it"),
    (_DARKNET_CFG.replace("from=-2", "from=4"), 0, "shortcut from layer 4 that does not precede it"),
    (_DARKNET_CFG.replace("from=-2", "from=0"), 0, "005_shortcut: shortcut from a tensor of shape"),
    # The [maxpool] before the [route] halves the rows (or the columns) alone.
    (_DARKNET_CFG.replace("size=2\nstride=1\n", "size=2\nstride=1\nstride_y=2\n"), 0,
     "007_route: routed layers differ in height and width: [(16, 8, 16), (16, 16, 16)]"),
    (_DARKNET_CFG.replace("size=2\nstride=1\n", "size=2\nstride=1\nstride_x=2\n"), 0,
     "007_route: routed layers differ in height and width: [(16, 16, 8), (16, 16, 16)]"),
    # A 3 x 3 kernel without pad over 2 columns (or rows).
    (_DARKNET_CFG.replace("width=32", "width=2").replace("pad=1", "pad=0", 1), 0,
     "001_convolutional: the convolution leaves no output for an input of 32x2"),
    (_DARKNET_CFG.replace("height=32", "height=2").replace("pad=1", "pad=0", 1), 0,
     "001_convolutional: the convolution leaves no output for an input of 2x32"),
    # A 2 x 2 window without padding over the 1 column (or row) of the input.
    (_DARKNET_CFG.replace("width=32", "width=1").replace("size=2\nstride=2\n", "size=2\nstride=2\npadding=0\n"), 0,
     "002_maxpool: the max pooling leaves no output for an input of 32x1"),
    (_DARKNET_CFG.replace("height=32", "height=1").replace("size=2\nstride=2\n", "size=2\nstride=2\npadding=0\n"), 0,
     "002_maxpool: the max pooling leaves no output for an input of 1x32"),
    (_DARKNET_CFG.replace("[upsample]\nstride=2", "[upsample]\nstride=0"), 0,
     "008_upsample: the upsampling stride must be positive, got 0"),
    (_DARKNET_CFG.replace("[upsample]\nstride=2", "[upsample]\nstride=-2"), 0,
     "008_upsample: the upsampling stride must be positive, got -2"),
])
def test_darknet_conversion_failures_name_the_fault(tmp_path, log, cfg, cut, message):
    if cut:
        cfg_path, weights = _darknet_files(tmp_path, cfg, cut)
    else:
        # The weights of the sound network, the description changed.
        cfg_path, weights = _darknet_files(tmp_path)
        (tmp_path / "net.cfg").write_text(cfg)
    b = _base()
    assert b.load_darknet(cfg_path, weights) == -1
    assert "Catch exception when loading darknet model !" in log.text() and message in log.text()
    assert b.ir is None


def test_darknet_weights_of_another_network_are_refused(tmp_path, log):
    cfg, weights = _darknet_files(tmp_path)
    with open(weights, "ab") as f:
        np.zeros(4, np.float32).tofile(f)
    assert _base().load_darknet(cfg, weights) == -1
    assert "holds 4 values more than the network uses" in log.text()


# ---------------------------------------------------------------------------
# MXNet (through its side environment)
# ---------------------------------------------------------------------------

def _mxnet_python():
    from qelv.base.convertor import mxnet2onnx

    py = mxnet2onnx.mxnet_python()
    return py if py and os.path.exists(py) else None


_GLUON_CNN = textwrap.dedent("""\
    import sys
    import mxnet as mx
    import numpy as np
    from mxnet import gluon
    mx.random.seed(0)
    net = gluon.nn.HybridSequential()
    net.add(gluon.nn.Conv2D(8, 3, padding=1, in_channels=3), gluon.nn.BatchNorm(in_channels=8),
            gluon.nn.Activation("relu"), gluon.nn.MaxPool2D(2), gluon.nn.Conv2D(4, 3, padding=1, in_channels=8),
            gluon.nn.GlobalAvgPool2D(), gluon.nn.Flatten(), gluon.nn.Dense(5, in_units=4))
    net.initialize(mx.init.Uniform(0.5))
    net.hybridize()
    net(mx.nd.array(np.zeros((1, 3, 16, 16))))
    net.export(sys.argv[1], epoch=0)
    """)


# A block of two outputs: the dense layer's, then the pooled features.
_GLUON_TWO_OUTPUTS = textwrap.dedent("""\
    import sys
    import mxnet as mx
    import numpy as np
    from mxnet import gluon
    mx.random.seed(0)
    class Two(gluon.HybridBlock):
        def __init__(self):
            super().__init__()
            self.conv = gluon.nn.Conv2D(4, 3, padding=1, in_channels=3)
            self.pool = gluon.nn.GlobalAvgPool2D()
            self.dense = gluon.nn.Dense(5, in_units=4)
        def hybrid_forward(self, F, x):
            y = self.pool(self.conv(x)).flatten()
            return self.dense(y), F.relu(y)
    net = Two()
    net.initialize(mx.init.Uniform(0.5))
    net.hybridize()
    net(mx.nd.array(np.zeros((1, 3, 16, 16))))
    net.export(sys.argv[1], epoch=0)
    """)


def _gluon_export(tmp_path_factory, script_text, name):
    """(symbol file, parameter file) that the side environment's MXNet
    exports from the script ``script_text``."""
    py = _mxnet_python()
    if py is None:
        pytest.skip("the MXNet side environment is not set up")
    d = tmp_path_factory.mktemp("mxnet")
    script = d / "make.py"
    script.write_text(script_text)
    subprocess.run([py, "-I", str(script), str(d / name)], check=True, capture_output=True, cwd=str(d), timeout=300)
    return str(d / (name + "-symbol.json")), str(d / (name + "-0000.params"))


@pytest.fixture(scope="module")
def gluon_cnn(tmp_path_factory):
    return _gluon_export(tmp_path_factory, _GLUON_CNN, "cnn")


def test_mxnet_road(tmp_path, gluon_cnn):
    symbol, params = gluon_cnn
    outs = _road(tmp_path, lambda b: b.load_mxnet(symbol, params, [[1, 3, 16, 16]]))
    assert outs[0].shape == (1, 5)


def test_mxnet_loader_and_check(gluon_cnn, log):
    symbol, params = gluon_cnn
    b = _base()
    assert b.load_mxnet(symbol, params, [[1, 3, 16, 16]]) == 0
    assert [n for n, a in b.inputs_meta["attrs"].items() if not a["is_output"]] == ["data"]
    assert b.ori_model_path == symbol and isinstance(b.ori_outputs, np.ndarray)
    assert "mxnet check ..." in log.text()
    # A second input is refused by the check.
    two = {"attrs": dict(b.inputs_meta["attrs"])}
    two["attrs"]["other"] = dict(two["attrs"]["data"])
    with pytest.raises(ValueError, match="MXNet model currently only support single input model!"):
        iv.mxnet_check(b.ir.model, symbol, params, two)
    b.release()


def test_mxnet_check_takes_the_first_output_of_a_model_of_two(tmp_path_factory):
    # The reference of the check is MXNet's first output, the one the
    # converted model gives first (the dense layer's five values).
    symbol, params = _gluon_export(tmp_path_factory, _GLUON_TWO_OUTPUTS, "two")
    b = _base()
    assert b.load_mxnet(symbol, params, [[1, 3, 16, 16]]) == 0
    got = _ort(b.ir.model, b.input_feed)
    assert [g.shape for g in got] == [(1, 5), (1, 4)]
    _close(b.ori_outputs, got[0])
    b.release()


def test_mxnet_check_passes_over_a_broken_mxnet_in_this_process(gluon_cnn, tmp_path, monkeypatch):
    # MXNet 1.9 installed beside NumPy 2 fails its import with an
    # AttributeError, not an ImportError; the check then runs the side
    # environment's MXNet.
    pkg = tmp_path / "site" / "mxnet"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("raise AttributeError('`np.PZERO` was removed in the NumPy 2.0 release.')\n")
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    monkeypatch.delitem(sys.modules, "mxnet", raising=False)
    symbol, params = gluon_cnn
    b = _base()
    assert b.load_mxnet(symbol, params, [[1, 3, 16, 16]]) == 0
    assert isinstance(b.ori_outputs, np.ndarray) and b.ori_outputs.shape == (1, 5)
    b.release()


@pytest.mark.parametrize("case, message", [
    ("missing symbol", "Model file missing.json not exists!"),
    ("wrong extension", "The extension of 'cnn-0000.params' is not '.json'"),
    ("missing params", "Params file missing.params not exists!"),
    ("no sizes", "Invalid type of input_size_list: None is None, where load_mxnet's input_size_list takes a list!"),
])
def test_mxnet_refuses_bad_arguments(tmp_path, log, case, message):
    symbol = tmp_path / "cnn-symbol.json"
    symbol.write_text("{}")
    params = tmp_path / "cnn-0000.params"
    params.write_bytes(b"")
    args = [str(symbol), str(params), [[1, 3, 16, 16]]]
    if case == "missing symbol":
        args[0] = "missing.json"
    elif case == "wrong extension":
        args[0] = str(params)
    elif case == "missing params":
        args[1] = "missing.params"
    else:
        args[2] = None
    with pytest.raises(ValueError):
        _base().load_mxnet(*args)
    assert message in log.text()


def test_mxnet_without_mxnet_says_so(tmp_path, log, monkeypatch):
    symbol = tmp_path / "cnn-symbol.json"
    symbol.write_text("{}")
    params = tmp_path / "cnn-0000.params"
    params.write_bytes(b"")
    monkeypatch.setenv("QELV_MXNET_PYTHON", str(tmp_path / "no-python"))
    b = _base()
    assert b.load_mxnet(str(symbol), str(params), [[1, 3, 16, 16]]) == -1
    assert "MXNet cannot be imported" in log.text()
    # The check says the same.
    meta = {"attrs": {"data": {"is_output": False, "shape": [1, 3], "layout": "nchw", "mean": [0], "std": [1],
                               "range": [0, 1], "dtype": "float32"}}}
    from onnx import TensorProto as T
    from onnx import helper as h

    model = h.make_model(h.make_graph([h.make_node("Relu", ["data"], ["y"])], "g",
                                      [h.make_tensor_value_info("data", T.FLOAT, [1, 3])],
                                      [h.make_tensor_value_info("y", T.FLOAT, [1, 3])]),
                         opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    if "mxnet" not in sys.modules:
        with pytest.raises(ValueError, match="MXNet cannot be imported"):
            iv.mxnet_check(model, str(symbol), str(params), meta)


def test_mxnet_failure_of_the_converter_returns_minus_one(gluon_cnn, tmp_path, log):
    symbol, _ = gluon_cnn
    params = tmp_path / "broken.params"
    params.write_bytes(b"\x00" * 16)
    b = _base()
    assert b.load_mxnet(symbol, str(params), [[1, 3, 16, 16]]) == -1
    assert "Catch exception when loading mxnet model !" in log.text() and "MXNet failed to export" in log.text()
    assert b.ori_model_path == symbol and b.ir is None
    # An input shape that does not fit the network.
    assert b.load_mxnet(symbol, gluon_cnn[1], [[1, 4, 16, 16]]) == -1
    assert b.ir is None


def _runtime_refusal(*args):
    """A reference check that ONNX Runtime refuses in its own words: a TopK
    whose k exceeds its axis."""
    from onnx import TensorProto, helper

    k = onnx.numpy_helper.from_array(np.array([5], np.int64), "k")
    graph = helper.make_graph([helper.make_node("TopK", ["x", "k"], ["v", "i"], name="top")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
                              [helper.make_tensor_value_info("v", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("i", TensorProto.INT64, None)], [k])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    _ort(model, {"x": np.zeros((1, 3), np.float32)})


@pytest.mark.parametrize("framework", ["pytorch", "darknet"])
def test_a_reference_run_refused_by_a_runtime_names_the_model_and_its_reason(tmp_path, monkeypatch, framework):
    """Every framework's reference check, not only ONNX's: an error of a
    library under it is the toolkit's error naming the model, and the
    reference data of the earlier load does not stay beside the new IR."""
    if framework == "pytorch":
        path = _torchscript(tmp_path, _Cnn(), [1, 3, 16, 16], "m.pt")
        load, check = (lambda b: b.load_pytorch(path, [[1, 3, 16, 16]])), "torch_check"
    else:
        cfg, weights = _darknet_files(tmp_path)
        path = cfg
        load, check = (lambda b: b.load_darknet(cfg, weights)), "darknet_check"
    b = _base()
    assert load(b) == 0 and b.input_feed
    monkeypatch.setattr(iv, check, _runtime_refusal)
    with pytest.raises(ValueError) as err:
        load(b)
    message = str(err.value)
    assert message.startswith("The reference run of the model '{}' failed: ONNX Runtime refuses it: Node (top) Op "
                              "(TopK)".format(os.path.abspath(path))) and "\n" not in message
    assert b.ir is not None and b.input_feed is None and b.ori_outputs is None and b.ori_inputs is None
    b.release()


def test_the_converters_tracebacks_show_at_debug_only(capsys):
    import logging

    from qelv.api.qelv_log import set_log_level_and_file_path

    def converter_lines():
        with fl._converter_log_quiet():
            try:
                raise KeyError("fused_activation_function")
            except KeyError:
                logging.getLogger("tf2onnx.tfonnx").exception("Failed to convert node 'x'")
        return capsys.readouterr().err

    handler = logging.StreamHandler(sys.stderr)
    logging.getLogger("tf2onnx").addHandler(handler)
    try:
        set_log_level_and_file_path(False, None)
        assert "Traceback" not in converter_lines()
        set_log_level_and_file_path("debug", None)
        assert "Traceback" in converter_lines()
    finally:
        logging.getLogger("tf2onnx").removeHandler(handler)
        set_log_level_and_file_path(False, None)


@pytest.mark.parametrize("load, what", [
    (lambda b, fd, d: b.load_tflite(fd), "tflite_model"),
    (lambda b, fd, d: b.load_pytorch(fd, [[1, 3]]), "model"),
    (lambda b, fd, d: b.load_darknet(fd, d("net.weights")), "darknet_model"),
    (lambda b, fd, d: b.load_darknet(d("net.cfg"), fd), "darknet_weight"),
    (lambda b, fd, d: b.load_mxnet(fd, d("net.params"), [[1, 3]]), "symbol"),
    (lambda b, fd, d: b.load_mxnet(d("net.json"), fd, [[1, 3]]), "params"),
    (lambda b, fd, d: b.load_caffe(fd), "caffe_model"),
    (lambda b, fd, d: b.load_caffe(d("net.prototxt"), fd), "caffe_blobs"),
], ids=["tflite", "pytorch", "darknet cfg", "darknet weights", "mxnet symbol", "mxnet params", "caffe model",
        "caffe blobs"])
def test_a_number_is_no_model_path(tmp_path, load, what):
    """A number passed the existence check as a file descriptor and then
    failed on a text's method (AttributeError), or was read as the file: the
    settings table refuses it, before anything is looked for."""
    def existing(name):
        (tmp_path / name).write_bytes(b"")
        return str(tmp_path / name)

    read, write = os.pipe()
    os.close(write)
    b = _base()
    try:
        with pytest.raises(ValueError, match=r"^(load_\w+: )?Invalid type of {0}: {1} is an integer \(int\), where "
                                             r"load_\w+'s {0} takes a path( or None)?!$".format(what, read)):
            load(b, read, existing)
        os.fstat(read)  # never read as the file
    finally:
        b.release()
        os.close(read)


def test_a_reason_naming_private_copies_names_each_as_given():
    # One copy's path begins another's: the longer is put back first, so
    # that the shorter does not take the front of it.
    from qelv.api.framework_loaders import _as_given

    copies = {"/tmp/c/m": b"/home/u/model.pb", "/tmp/c/m.weights": b"/home/u/model.weights"}
    text = "cannot read /tmp/c/m.weights beside /tmp/c/m"
    assert _as_given(text, copies) == "cannot read /home/u/model.weights beside /home/u/model.pb"
    assert _as_given(text, None) == text
