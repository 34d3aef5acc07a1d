"""A small BERT encoder for a T3 chip through the hybrid road with int16 as
the higher precision: step 1, a configuration that keeps the attention's
products or the feed-forward GELU in int16, step 2, and the
host run of the compiled model, which follows ONNX Runtime's float outputs.
The T3 generation takes no float16 matrix layers, so int16 is what it
offers them. A small head-splitting block (MatMul, Split, two MatMuls,
Concat) does the same with its data movement in int16."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
import pytest
import torch

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
TOKENS = 12
EMPTY = "custom_quantize_layers: {}\n"


def _bert():
    from transformers import BertConfig, BertModel

    config = BertConfig(vocab_size=120, hidden_size=32, num_hidden_layers=2, num_attention_heads=2,
                        intermediate_size=64, max_position_embeddings=32)
    config._attn_implementation = "eager"
    torch.manual_seed(0)
    return BertModel(config, add_pooling_layer=False).eval()


class _FromIds(torch.nn.Module):
    def __init__(self, m):
        super().__init__()
        self.m = m

    def forward(self, input_ids):
        return self.m(input_ids=input_ids).last_hidden_state


@pytest.fixture(scope="module")
def step1(tmp_path_factory):
    """Step 1 of the encoder for zv0710 on six distinct token sequences:
    (folder of its files, the refined model, evaluation ids, ONNX Runtime's
    float outputs of them)."""
    d = tmp_path_factory.mktemp("int16_bert")
    rng = np.random.default_rng(4)
    ids = [rng.integers(1, 120, (1, TOKENS)).astype(np.int64) for _ in range(9)]
    path = str(d / "bert.onnx")
    with torch.no_grad():
        torch.onnx.export(_FromIds(_bert()), (torch.from_numpy(ids[0]),), path, opset_version=12, dynamo=False,
                          input_names=["input_ids"], output_names=["hidden"])
    return _step1_for_zv0710(d, path, ids)


def _step1_for_zv0710(d, path, samples):
    """Step 1 of the model at path in folder d for zv0710, calibrated on the
    first six samples: (folder of its files, the refined model, the other
    samples, ONNX Runtime's float outputs of them)."""
    for i, x in enumerate(samples[:6]):
        np.save(d / "c{}.npy".format(i), x)
    (d / "dataset.txt").write_text("".join("{}\n".format(d / "c{}.npy".format(i)) for i in range(6)))
    (d / "files").mkdir()
    cwd = os.getcwd()
    os.chdir(d)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zv0710") == 0
        assert q.load_onnx(path) == 0
        assert q.hybrid_quantization_step1(str(d / "dataset.txt"), output_path=str(d / "files")) == 0
    finally:
        q.release()
        os.chdir(cwd)
    sess = ort_session(path)
    evals = samples[6:]
    refs = [sess.run(None, {sess.get_inputs()[0].name: x})[0] for x in evals]
    stem = os.path.splitext(os.path.basename(path))[0]
    return d / "files", onnx.load(str(d / "files" / "{}.model".format(stem))), evals, refs


def _products(model):
    """Outputs of the MatMuls of two activations (scores and context)."""
    consts = {t.name for t in model.graph.initializer}
    return [n.output[0] for n in model.graph.node
            if n.op_type == "MatMul" and not any(i in consts for i in n.input)]


def _of_type(op_type):
    return lambda model: [n.output[0] for n in model.graph.node if n.op_type == op_type]


def _cosine(a, b):
    a, b = np.asarray(a, np.float64).ravel(), np.asarray(b, np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


def _every_layer(model):
    """Every layer's output but those of the conversions step 1 placed."""
    return [n.output[0] for n in model.graph.node if n.op_type != "cxDataConvert"]


@pytest.mark.parametrize("pick", [_products, _of_type("cxGelu"), _of_type("Gather"), _every_layer],
                         ids=["attention-products", "gelu", "embedding-gathers", "every-layer"])
def test_int16_layers_of_a_t3_encoder_run_on_the_host(step1, tmp_path, monkeypatch, pick):
    _step2_in_int16_and_run(step1, "bert", pick, tmp_path, monkeypatch)


def _step2_in_int16_and_run(step1, stem, pick, tmp_path, monkeypatch):
    """Step 2 of the step 1 files with the tensors that pick chooses named
    int16 in the configuration, and the host run of the build on the
    evaluation inputs, close to ONNX Runtime's float outputs."""
    files, model, evals, refs = step1
    names = pick(model)
    assert names
    cfg = (files / "{}.quantization.cfg".format(stem)).read_text()
    assert cfg.startswith(EMPTY)
    edited = tmp_path / "{}.quantization.cfg".format(stem)
    edited.write_text("custom_quantize_layers:\n" + "".join("    {}: int16\n".format(n) for n in names) +
                      cfg[len(EMPTY):])
    monkeypatch.chdir(tmp_path)
    q = QELV(verbose=False)
    try:
        assert q.hybrid_quantization_step2(str(files / "{}.model".format(stem)), str(files / "{}.data".format(stem)),
                                           str(edited)) == 0
        table = q.qelv_base.quantizer.quant_tab
        assert all(table[n]["dtype"] == "int16" for n in names)
        assert q.init_runtime(target="compiler") == 0
        for x, want in zip(evals, refs):
            got = q.inference([x])
            assert got is not None, names
            assert _cosine(got[0], want) > 0.99
    finally:
        q.release()


@pytest.fixture(scope="module")
def heads(tmp_path_factory):
    """Step 1 for zv0710 of x [1, 6, 16] -> MatMul -> Split in two heads ->
    a MatMul each -> Concat -> MatMul: (folder of its files, the refined
    model, evaluation inputs, ONNX Runtime's float outputs)."""
    d = tmp_path_factory.mktemp("int16_heads")
    rng = np.random.default_rng(0)

    def weight(name, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)

    nodes = [helper.make_node("MatMul", ["x", "w0"], ["m0"]),
             helper.make_node("Split", ["m0"], ["s0", "s1"], axis=2, split=[8, 8]),
             helper.make_node("MatMul", ["s0", "w1"], ["a"]),
             helper.make_node("MatMul", ["s1", "w2"], ["b"]),
             helper.make_node("Concat", ["a", "b"], ["c"], axis=2),
             helper.make_node("MatMul", ["c", "w3"], ["y"])]
    graph = helper.make_graph(nodes, "heads", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 6, 16])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6, 8])],
                              [weight("w0", [16, 16]), weight("w1", [8, 8]), weight("w2", [8, 8]),
                               weight("w3", [16, 8])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(d / "heads.onnx")
    onnx.save(model, path)
    xs = [rng.standard_normal((1, 6, 16)).astype(np.float32) for _ in range(8)]
    return _step1_for_zv0710(d, path, xs)


def _first_outputs(*op_types):
    return lambda model: [n.output[0] for n in model.graph.node if n.op_type in op_types]


@pytest.mark.parametrize("pick", [_first_outputs("Split"), _first_outputs("Concat"),
                                  _first_outputs("Split", "Concat", "Transpose")],
                         ids=["split", "concat", "split-transposes-concat"])
def test_int16_split_and_concat_of_a_t3_build_run_on_the_host(heads, tmp_path, monkeypatch, pick):
    """The build named Split or Concat outputs int16 and returned 0; the host
    run then stopped at 'The interpreter has no kernel for Split ... int16'."""
    _step2_in_int16_and_run(heads, "heads", pick, tmp_path, monkeypatch)
