"""Whole models built int8 for the T3 chips (zv0710, zv0720), as the mini
model (T3's default) and, with QELV_MODEL_TYPE=full, as the full model: each
is accepted by its reader, its NPU operators carry tasks, and the compiled
model run on the host equals the QDQ model of the same quantisation table
within 2 quantisation steps. A float build is refused by name."""
import base64
import json
import os
import struct
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, light_int8_build, write_dataset  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "tiny_cnn")


def mini_operators(data):
    """The operator records of a mini model's description block."""
    (size,) = struct.unpack_from("<Q", data, 16)
    block = data[64:64 + size]
    (text,) = struct.unpack_from("<I", block, 0)
    return json.loads(base64.b64decode(block[64:64 + text]))["operators"]


def with_affine_layer_norms(path):
    """The road model with random layer-norm scales and biases in place of
    the identities it is exported with (the build then keeps them)."""
    import onnx
    from onnx import numpy_helper

    m = onnx.load(path)
    rng = np.random.default_rng(5)
    for t in m.graph.initializer:
        if t.name.startswith(("n1.", "n2.")):
            shape = numpy_helper.to_array(t).shape
            a = rng.uniform(0.5, 1.5, shape) if t.name.endswith("weight") else rng.uniform(-0.5, 0.5, shape)
            t.CopyFrom(numpy_helper.from_array(a.astype(np.float32), t.name))
    path = path.replace(".onnx", "_affine.onnx")
    onnx.save(m, path)
    return path


def build(name, tmp_path, platform):
    import test_int8_simulation as sim

    if name == "example":
        return Int8Build(os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                         [[127.5] * 3], [[127.5] * 3], platform=platform), None
    if name.startswith("light_"):
        b, sample = light_int8_build(name, tmp_path, platform)
        return b, [sample]
    path, shape = sim.road_model(name.replace("_affine", ""), tmp_path)
    if name.endswith("_affine"):
        path = with_affine_layer_norms(path)
    rng = np.random.default_rng(0)
    samples = [rng.standard_normal(shape).astype(np.float32) for _ in range(2)]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[0] * shape[1]], [[1] * shape[1]],
                  platform=platform)
    return b, [(samples[0], samples[0])]


CASES = [(m, p, t) for m in ("example", "cnn", "resnet", "lstm", "transformer", "batchnorm")
         for p in ("zv0710", "zv0720") for t in ("mini", "full")]
CASES += [("light_squeezenet", "zv0710", "mini"), ("light_squeezenet", "zv0720", "full")]
# The transformer's layer norms stay on the CPU in int16; with affine
# parameters they take them as int16 tensors of their own quantisation.
CASES += [("transformer_affine", "zv0710", "mini"), ("transformer_affine", "zv0710", "full")]


@pytest.mark.parametrize("name, platform, model_type", CASES)
def test_t3_builds_are_read_back_and_follow_their_qdq_model(name, platform, model_type, tmp_path,
                                                             monkeypatch):
    import test_int8_simulation as sim
    from qelv.api import qelv_base

    monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
    monkeypatch.chdir(tmp_path)
    b, feeds = build(name, tmp_path, platform)
    data = b.qelv
    (version,) = struct.unpack_from("<Q", data, 8)
    assert (version > 4096) == (model_type == "mini")
    qelv_base._compiled_model_description(data)  # raises for a model its reader refuses
    assert LIB._model.load(data, check_platform=False)["ok"]
    assert b.cpu_operators == [(k, n) for k, n, on_npu in qelv_base._compiled_operators(data) if not on_npu]
    if model_type == "mini":
        ops = mini_operators(data)
        npu = [o for o in ops if o["target"] != "CPU" and o["type"] not in ("InputOperator", "OutputOperator")]
        assert npu, [o["type"] for o in ops]
        assert all(o["taskinfo"]["task_number"] > 0 for o in npu)
    if feeds is None:
        x = sim.example_images()[0]
        feeds = [(x, (x - 127.5) / 127.5)]
    for raw, normalised in feeds:
        got = b.simulate([raw], tmp_path)
        want = b.reference({b.inputs[0]: normalised})
        for out in b.outputs:
            g = got[out].reshape(want[out].shape)
            if name.startswith("light_"):
                assert sim.cosine(g, want[out]) >= 0.999, out
            else:
                assert np.abs(g - want[out]).max() <= 2.00001 * sim.output_step(b, out), out


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
def test_a_float_build_for_t3_is_refused_by_name(platform, tmp_path, monkeypatch, log):
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[127.5] * 3], std_values=[[127.5] * 3]) == 0
        assert q.load_onnx(os.path.join(EXAMPLE, "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=False) != 0
    finally:
        q.release()
    assert "Current target_platform({}) not support do_quantization=False!".format(platform) in log.text()


@pytest.mark.parametrize("platform", ["zv0710", "zq1410"])
def test_a_cpu_operator_of_a_mini_model_is_reported_as_running_on_the_cpu(platform, tmp_path, monkeypatch, capfd):
    """The mini model gives a CPU operator a CPU segment: the build says
    where it runs and reports no error."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    monkeypatch.setenv("QELV_MODEL_TYPE", "mini")
    monkeypatch.chdir(tmp_path)
    w = numpy_helper.from_array(np.random.default_rng(2).uniform(-1, 1, (8, 8)).astype(np.float32), "w")
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("MatMul", ["r", "w"], ["y"])],
                          "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [w])
    path = str(tmp_path / "m.onnx")
    onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]), path)
    samples = [np.random.default_rng(s).standard_normal([1, 3, 8, 8]).astype(np.float32) for s in range(2)]
    b = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform=platform)
    cpu = [o["type"] for o in mini_operators(b.qelv) if o["target"] == "CPU"]
    assert cpu  # the MatMul's layout changes around it
    # The compiler's own build of the same model, its informational lines shown.
    b.config.verbose_level = 4
    out = LIB.Model()
    out.onnx_model = b.onnx_bytes
    capfd.readouterr()
    assert LIB.build(b.config, b.norm, out) == 0, LIB.last_errors()
    text = "".join(capfd.readouterr())
    for kind in cpu:
        assert "{} OP runs on the CPU, OP id: ".format(kind) in text
    assert "continuing will result in an error" not in text


@pytest.mark.parametrize("test_mode", ["0", "1"])
def test_a_t3_build_leaves_nothing_in_the_temporary_directory(test_mode, tmp_path, monkeypatch):
    """The compiler writes T3's mini model into its dump directory, the
    session's: neither the session's build (in this process or in a child)
    nor a later build with the configuration it used leaves an entry in the
    temporary directory once the session is released."""
    import tempfile

    import onnxruntime  # noqa: F401  (its first import leaves a file of its own there)

    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.setenv("TEST_MODE", test_mode)
    monkeypatch.delenv("QELV_MODEL_TYPE", raising=False)
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(scratch))
    b, _ = build("example", tmp_path, "zv0710")
    assert struct.unpack_from("<Q", b.qelv, 8)[0] > 4096  # the mini model
    out = LIB.Model()
    out.onnx_model = b.onnx_bytes
    assert LIB.build(b.config, b.norm, out) == 0, LIB.last_errors()
    assert bytes(out.qelv_model)[:8] == b"QELV\0\0\0\0"
    assert sorted(os.listdir(scratch)) == before


@pytest.mark.parametrize("platform", ["zv0710", "zq1530"])
def test_a_scale_that_is_no_finite_number_is_refused_by_the_compiler(platform, tmp_path, monkeypatch):
    """The mini model's description is JSON, which holds no NaN or infinity
    (a NaN scale once reached it as null): an annotated scale that is not a
    finite number ends the build with an error that names the tensor, on
    every generation."""
    import onnx
    from onnx import numpy_helper

    monkeypatch.chdir(tmp_path)
    b, _ = build("example", tmp_path, platform)
    model = onnx.load_from_string(b.onnx_bytes)
    annotation = next(a for a in model.graph.quantization_annotation if a.tensor_name == b.inputs[0])
    scale = next(e.value for e in annotation.quant_parameter_tensor_names if e.key == "scale")
    init = next(t for t in model.graph.initializer if t.name == scale)
    good = numpy_helper.to_array(init)
    for bad in (np.nan, np.inf, -np.inf):
        init.CopyFrom(numpy_helper.from_array(np.full_like(good, bad), scale))
        out = LIB.Model()
        out.onnx_model = model.SerializeToString()
        assert LIB.build(b.config, b.norm, out) != 0
        message = "quantization scale must be a finite number, tensor_name={}, scale[0]={}".format(b.inputs[0], bad)
        assert any(message in e for e in LIB.last_errors()), LIB.last_errors()
    init.CopyFrom(numpy_helper.from_array(good, scale))
    out = LIB.Model()
    out.onnx_model = model.SerializeToString()
    assert LIB.build(b.config, b.norm, out) == 0, LIB.last_errors()
