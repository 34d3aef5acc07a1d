"""A language model's head, one step: the hidden states of 16 positions times
a vocabulary matrix [64, N], then the logits of the last position (a
Gather). On zq1530 the vocabulary's channels exceed what the NPU unpacks in
one task (8192 16-bit words a pixel): the build leaves that layout change to
the CPU, as it does for the product alone, and the host run stays beside
ONNX Runtime."""
import os

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv import QELV
from conftest import ort_session

POSITIONS, HIDDEN = 16, 64


def lm_head(path, vocabulary, gather=True):
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array((rng.standard_normal((HIDDEN, vocabulary)) * 0.1).astype(np.float32), "W")]
    nodes = [helper.make_node("MatMul", ["hidden", "W"], ["logits"], name="lm_head")]
    out = "logits"
    if gather:
        inits.append(numpy_helper.from_array(np.array(POSITIONS - 1, np.int64), "last"))
        nodes.append(helper.make_node("Gather", ["logits", "last"], ["next"], axis=1, name="last_position"))
        out = "next"
    g = helper.make_graph(nodes, "lm", [helper.make_tensor_value_info("hidden", TensorProto.FLOAT,
                                                                      [1, POSITIONS, HIDDEN])],
                          [helper.make_tensor_value_info(out, TensorProto.FLOAT, None)], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, path)


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


@pytest.mark.parametrize("vocabulary, quantise, bound", [
    (9000, False, 0.9999),      # 9000 float16 channels: above 8192
    (50257, False, 0.9999),     # distilgpt2's vocabulary
    (16400, True, 0.99),        # int8: 8200 words a pixel
])
def test_the_logits_of_the_last_position_build_for_zq1530(tmp_path, vocabulary, quantise, bound):
    path = str(tmp_path / "head.onnx")
    lm_head(path, vocabulary)
    rng = np.random.default_rng(1)
    samples = [rng.standard_normal((1, POSITIONS, HIDDEN)).astype(np.float32) for _ in range(3)]
    with open(tmp_path / "dataset.txt", "w") as f:
        for i, s in enumerate(samples[1:]):
            np.save(tmp_path / ("s%d.npy" % i), s)
            f.write("s%d.npy\n" % i)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=str(tmp_path / "dataset.txt") if quantise else None) == 0
        kinds = {kind for kind, _ in q.qelv_base.cpu_operators}
        assert "Transpose" in kinds, q.qelv_base.cpu_operators
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([samples[0]])
    finally:
        q.release()
    want = ort_session(path).run(None, {"hidden": samples[0]})[0]
    assert got is not None and np.asarray(got[0]).size == vocabulary
    assert cosine(got[0], want) >= bound


# A head within the limit (8,000 words; int8's 16,000 as 8,000 channel
# pairs) keeps its Transpose on the NPU: no warning.
@pytest.mark.parametrize("vocabulary, quantise", [(9000, False), (16400, True), (8000, False), (16000, True)])
@pytest.mark.parametrize("verbose", [False, True])
def test_the_head_s_layout_change_left_to_the_cpu_is_warned_of_with_the_limit(tmp_path, vocabulary, quantise,
                                                                               verbose, monkeypatch):
    from qelv.api.qelv_log import qelvLog

    warned = []
    original = qelvLog.w
    monkeypatch.setattr(qelvLog, "w", lambda msg, *a, **k: (warned.append(str(msg)), original(msg, *a, **k)))
    path = str(tmp_path / "head.onnx")
    lm_head(path, vocabulary)
    sample = np.random.default_rng(1).standard_normal((1, POSITIONS, HIDDEN)).astype(np.float32)
    np.save(tmp_path / "s0.npy", sample)
    (tmp_path / "dataset.txt").write_text("s0.npy\n")
    q = QELV(verbose=verbose)
    try:
        assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=str(tmp_path / "dataset.txt") if quantise else None) == 0
    finally:
        q.release()
    words = vocabulary if not quantise else vocabulary // 2
    limit = [m for m in warned if "> limitations(8192), Fallback CPU" in m]
    if words <= 8192:
        assert limit == [], limit
        return
    assert len(limit) == 1 and "needs equiv_channels({})".format(words) in limit[0], warned
