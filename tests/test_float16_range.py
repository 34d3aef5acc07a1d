"""A float build computes in float16: where a tensor's values pass
float16's largest value the build warns, naming the tensor, its range and
the outputs it reaches, and the host runs show why (NaN out of the
Softmax)."""
import os
import re
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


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
    want = ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, {"x": x})
    assert np.isfinite(want[0]).all()
    outputs = {}
    for target in (None, "compiler"):
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530") == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=False) == 0
            assert q.init_runtime(target=target) == 0
            outputs[target] = q.inference([x])
        finally:
            q.release()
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


def test_a_float_build_checks_float16_on_the_samples_of_its_dataset(tmp_path, errors):
    """Drawn inputs in [-1, 1] keep the product small for a gain of 10; the
    dataset's samples (values of 30) take it past float16's range."""
    path = _attention_scores(str(tmp_path / "m.onnx"), 10.0)
    np.save(str(tmp_path / "big.npy"), np.full((1, 4, 8), 30.0, np.float32))
    (tmp_path / "ds.txt").write_text("big.npy\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False, dataset=str(tmp_path / "ds.txt")) == 0
    finally:
        q.release()
    warned = [m for lvl, m in errors if lvl == "w" and "The float16 model computes" in m]
    assert len(warned) == 1 and "on the first 1 sample(s) of the dataset" in warned[0]
    assert "range from 720000 to 720000" in warned[0]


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
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    for x, out in zip(xs, got):
        assert out is not None, errors
        for have, want in zip(out, session.run(None, {"x": x})):
            have = np.asarray(have, np.float32).reshape(want.shape)
            assert np.isfinite(have).all()
            np.testing.assert_allclose(have, want, atol=0.05)


@pytest.mark.parametrize("value", [65504.0, 65519.0, 65520.0, -65519.0, -65520.0])
def test_the_float16_range_check_flags_from_the_first_value_that_rounds_to_infinity(value, tmp_path, errors):
    """tanh(-x) of a sample x: float16 rounds 65519 down to 65504 and 65520
    up to infinity (NumPy's float16 is the reference), on either side of 0."""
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
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
        assert q.build(do_quantization=False, dataset=str(tmp_path / "ds.txt")) == 0
    finally:
        q.release()
    warned = [m for lvl, m in errors if lvl == "w" and "The float16 model computes" in m]
    if np.isinf(np.float16(value)):
        # The first is the sample itself as the graph reads it (-value), or
        # its product (value).
        assert len(warned) == 1, warned
        lo, hi = re.search(r"range from (\S+) to (\S+),", warned[0]).groups()
        assert float(lo) == float(hi) and abs(float(lo)) == abs(value)
    else:
        assert warned == []
