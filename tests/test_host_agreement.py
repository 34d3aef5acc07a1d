"""The two host runs of one int8 build hold the same codes at every tensor
they both hold (bench/host_agreement.py's check): the compiler's CPU
interpreter and the quantisation simulator, on a small transformer of
DistilBERT's architecture (random weights, token ids its one input) built
for the T3 chips, whose layer norms run on the CPU between int16 codes, and
for zq1530, whose layer norms are float16 layers; on the light models, and
on ResNet-18 of the hub, whose k x k convolutions the compiled model sums
from the codes. The graph's outputs as the two runs hand them back are
compared last.
"""
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from int8_support import LIB  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

TOKENS = 32


def small_distilbert(path):
    """A two-layer DistilBERT classifier of width 64 with seeded random
    weights, exported at opset 12 with the token ids as its one input."""
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    torch.manual_seed(0)
    config = transformers.DistilBertConfig(vocab_size=200, max_position_embeddings=TOKENS, n_layers=2, n_heads=2,
                                           dim=64, hidden_dim=128, num_labels=2)
    config._attn_implementation = "eager"
    net = transformers.DistilBertForSequenceClassification(config).eval()

    class Logits(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, x):
            return self.net(input_ids=x).logits

    torch.onnx.export(Logits(), (torch.zeros(1, TOKENS, dtype=torch.int64),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


@pytest.mark.parametrize("platform", ["zv0710", "zv0720", "zq1530"])
def test_a_small_transformer_holds_the_same_codes_on_both_host_runs(platform, tmp_path):
    import host_agreement

    path = str(tmp_path / "distilbert.onnx")
    small_distilbert(path)
    rng = np.random.default_rng(0)
    samples = [[rng.integers(1, 200, (1, TOKENS), dtype=np.int64)] for _ in range(5)]
    q = host_agreement.build(path, samples[:4], platform, str(tmp_path))
    rows = host_agreement.compare_host_runs(q, samples[4])
    q.release()
    norms = [r for r in rows if r["operator"][0] == "cxLayerNorm"]
    assert len(norms) == 5 and {r["dtype"] for r in norms} == {"float16" if platform == "zq1530" else "int16"}
    assert len(rows) > 50
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)


# The light models (random weights, as bench_interpreter draws them): a
# residual Add and its Relu, fire modules' Concats of branches on two grids,
# LRNs.
LIGHT = ["small_cnn", "pool_cnn", "squeezenet", "shufflenet", "inception_v1", "resnet50"]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("name", LIGHT)
def test_a_light_model_holds_the_same_codes_on_both_host_runs(name, platform, tmp_path):
    import host_agreement

    path, calibration, held_out, _ = host_agreement.network("light-" + name, str(tmp_path))
    q = host_agreement.build(path, calibration, platform, str(tmp_path))
    rows = host_agreement.compare_host_runs(q, held_out[0])
    q.release()
    assert len(rows) >= 8 and rows[-1]["operator"] == ("output", "output")
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)


@pytest.mark.parametrize("args, status", [(["--help"], 0), (["--no-such-option", "light-small_cnn"], 2), ([], 2),
                                          (["--onnx", "model.onnx"], 2)])
def test_the_check_says_how_it_is_called_and_refuses_what_it_does_not_take(args, status, capsys):
    import host_agreement

    with pytest.raises(SystemExit) as raised:
        host_agreement.main(args)
    assert raised.value.code == status
    out = capsys.readouterr()
    assert ("usage:" in out.out) if status == 0 else ("error:" in out.err)


# ResNet-18 of the hub (timm/resnet18.a1_in1k) on the bench's drawn
# scenes: its 3 x 3 convolutions, no pointwise sum taking them, alone before
# the residual Add and with the Relu that runs inside their pass. The
# compiled model sums their codes exactly; the simulator had taken the
# layer's float result, its products of values summed in single
# precision, and put 2 of 50,176 codes of layer3's second convolution a
# step apart (RegNetY-200MF's grouped 3 x 3 convolution with its Relu: 15
# of 18,032).
def test_resnet18_of_the_hub_holds_the_same_codes_on_both_host_runs(tmp_path):
    import host_agreement

    path, calibration, held_out, _ = host_agreement.network("resnet18", str(tmp_path))
    q = host_agreement.build(path, calibration, "zq1530", str(tmp_path))
    rows = host_agreement.compare_host_runs(q, held_out[0])
    q.release()
    assert sum(r["operator"][0] == "Conv" for r in rows) >= 8
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)


@pytest.fixture(scope="module")
def small_cnn_session(tmp_path_factory):
    import host_agreement

    work = str(tmp_path_factory.mktemp("small_cnn"))
    path, calibration, held_out, _ = host_agreement.network("light-small_cnn", work)
    q = host_agreement.build(path, calibration, "zv0710", work)
    yield q, held_out[0]
    q.release()


# Differences planted in the simulator's tensors (codes moved by some steps
# at some positions) or in its output (one float32 step): the check names
# the first tensor that holds one, in the graph's order, its operator on
# both runs, how many codes differ and by how many steps at most.
PLANTED = [
    ({"x_int8": ([0], 1)}, 0, ("x_int8", ("cxDataConvert", "InputOperator"), 1, 1.0)),
    ({"x_int8": ([4, 100, 2000], -3)}, 0, ("x_int8", ("cxDataConvert", "InputOperator"), 3, 3.0)),
    ({"r3": ([0, 5, 9], 2)}, 0, ("r3", ("Relu", "ConvRelu"), 3, 2.0)),
    ({"r5": ([7], 1), "r1": ([1, 2], 1)}, 0, ("r1", ("Relu", "ConvRelu"), 2, 1.0)),
    ({}, 1, ("y", ("output", "output"), 1, 1.0)),
]


@pytest.mark.parametrize("moved, output_steps, first", PLANTED)
def test_the_check_names_the_first_tensor_whose_codes_differ(small_cnn_session, moved, output_steps, first,
                                                             monkeypatch):
    import host_agreement

    q, sample = small_cnn_session
    quant_tab = q.qelv_base.quantizer.quant_tab
    simulated = host_agreement._simulated_tensors

    def planted(base, inputs, data_format):
        tensors, outputs = simulated(base, inputs, data_format)
        for name, (at, steps) in moved.items():
            v = np.array(tensors[name], np.float32)
            v.ravel()[at] += np.float32(steps * np.ravel(quant_tab[name]["scale"])[0])
            tensors[name] = v
        if output_steps:
            outputs = [np.array(o, np.float32) for o in outputs]
            outputs[0].ravel()[0] = np.nextafter(outputs[0].ravel()[0], np.float32(np.inf))
        return tensors, outputs

    monkeypatch.setattr(host_agreement, "_simulated_tensors", planted)
    rows = host_agreement.compare_host_runs(q, sample)
    found = host_agreement.first_parting(rows)
    assert found is not None, host_agreement.describe(rows)
    assert (found["name"], found["operator"], found["differ"], found["steps"]) == first
    assert found["dtype"] == ("float32" if found["operator"][0] == "output" else "int8")
    assert sum(1 for r in rows if r["differ"]) == len(moved) + bool(output_steps)

def _one_layer_model(path, kind):
    """A convolution of an 8-channel image ("wide", whose input the
    compiled model converts per tensor, not in fixed point), a Gemm of a
    [1, 16] row ("flat"), seeded random weights, or a Softmax, a float16
    layer that reads the float model input itself, along the last axis
    ("softmax") or over the rows from the second ("softmax rows"); opset
    12."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(3)
    if kind.startswith("softmax"):
        shape = [1, 8, 16, 32] if kind == "softmax" else [2, 8, 16, 32]
        node = helper.make_node("Softmax", ["x"], ["y"], axis=3 if kind == "softmax" else 1)
        graph = helper.make_graph([node], "softmax", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
        samples = [[rng.uniform(-8, 8, shape).astype(np.float32)] for _ in range(3)]
        return path, samples[1:], samples[:1]
    if kind == "wide":
        shape, out = [1, 8, 12, 12], [1, 4, 12, 12]
        w = rng.normal(0, 0.3, (4, 8, 3, 3)).astype(np.float32)
        node = helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])
    else:
        shape, out = [1, 16], [1, 6]
        w = rng.normal(0, 0.3, (16, 6)).astype(np.float32)
        node = helper.make_node("Gemm", ["x", "w", "b"], ["y"])
    b = rng.normal(0, 0.1, out[1]).astype(np.float32)
    graph = helper.make_graph([node], kind, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, out)],
                              [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    samples = [[rng.normal(0, 1, shape).astype(np.float32)] for _ in range(3)]
    return path, samples[1:], samples[:1]


# A code at the zero point reads back as +0 on both runs: the simulator
# had handed back -0 where a rounding of a sum just below 0 left it (4 of
# 576 outputs of the convolution on every chip). A float16 Softmax of the
# float model input reads it in float16 on both runs, as the compiled
# model's input stage hands it on: the simulator had read the float values
# (1,808 of 4,096 values up to 6 float16 steps apart on every chip).
@pytest.mark.parametrize("name, platform", [("wide", "zq1530"), ("wide", "zq1410"), ("flat", "zv0710"),
                                            ("softmax", "zq1530"), ("softmax", "zq1410"), ("softmax", "zv0720"),
                                            ("softmax rows", "zq1420"), ("softmax rows", "zv0710")])
def test_a_layer_holds_the_same_output_bits_on_both_host_runs(name, platform, tmp_path):
    import host_agreement

    path, calibration, held_out = _one_layer_model(str(tmp_path / (name + ".onnx")), name)
    q = host_agreement.build(path, calibration, platform, str(tmp_path))
    rows = host_agreement.compare_host_runs(q, held_out[0])
    q.release()
    assert rows[-1]["operator"] == ("output", "output")
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)


# An input that holds NaNs: an integer code holds none, and the compiled
# model's input conversion gives a NaN the largest code; the simulator's
# gives it the same (it had carried the NaN on into every layer and
# output). Three channels in fixed point, eight per tensor, a row.
@pytest.mark.parametrize("name, platform", [("light-small_cnn", "zv0710"), ("light-squeezenet", "zq1410"),
                                            ("wide", "zq1530"), ("flat", "zv0710")])
def test_an_input_of_nans_holds_the_same_codes_on_both_host_runs(name, platform, tmp_path):
    import host_agreement

    if name.startswith("light-"):
        path, calibration, held_out, _ = host_agreement.network(name, str(tmp_path))
    else:
        path, calibration, held_out = _one_layer_model(str(tmp_path / (name + ".onnx")), name)
    q = host_agreement.build(path, calibration, platform, str(tmp_path))
    x = np.array(held_out[0][0], np.float32)
    x.ravel()[::7] = np.nan
    rows = host_agreement.compare_host_runs(q, [x])
    q.release()
    assert rows[0]["operator"] == ("cxDataConvert", "InputOperator")
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)


# A grouped convolution that is not depthwise (two input channels and two
# output channels a group, weights all positive, so each channel's step
# is its own largest value / 255) runs as one layer a group, each brought
# to steps of its group's largest scale: the simulator had taken the
# layer's, whose 14-bit channel factors and 16-bit factor round apart (a
# sum 3.4991 steps from the zero point became 3, the compiled run's 4).
@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_a_grouped_layer_of_channels_of_their_own_steps_holds_the_same_codes_on_both_host_runs(platform, tmp_path):
    import onnx
    from onnx import TensorProto, helper as oh, numpy_helper as nh

    import host_agreement

    rng = np.random.default_rng(0)
    w = rng.uniform(0.05, 1, (8, 1, 3, 3)).astype(np.float32) * (1 + np.arange(8) % 3).astype(np.float32).reshape(
        8, 1, 1, 1)
    b = rng.uniform(-0.5, 0.5, 8).astype(np.float32)
    graph = oh.make_graph([oh.make_node("Conv", ["x", "w", "b"], ["y"], group=4, pads=[1, 1, 1, 1])], "grouped",
                          [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                          [oh.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 8, 8])],
                          [nh.from_array(w, "w"), nh.from_array(b, "b")])
    model = oh.make_model(graph, opset_imports=[oh.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "grouped.onnx")
    onnx.save(model, path)
    samples = [rng.standard_normal((1, 4, 8, 8)).astype(np.float32) for _ in range(12)]
    q = host_agreement.build(path, [[x] for x in samples[1:4]], platform, str(tmp_path))
    try:
        scales = np.ravel(q.qelv_base.quantizer.quant_tab["w"]["scale"])
        lines = [host_agreement.describe(host_agreement.compare_host_runs(q, [x])) for x in samples[:1] + samples[4:]]
    finally:
        q.release()
    # Each group's largest step is not the layer's.
    assert len(set(np.max(scales.reshape(4, 2), axis=1))) == 4, scales
    assert [line for line in lines if not line.startswith("same codes")] == [], lines


def _recurrent_case(kind, direction, tmp_path):
    """A GRU or LSTM of test_lite_models' recurrent_model (Y and Y_h, a
    bias, hidden 16), its calibration and a held-out sample of both signs."""
    import onnx

    from test_lite_models import recurrent_model

    path = str(tmp_path / (kind + ".onnx"))
    onnx.save(recurrent_model(kind, direction, True, 0, 16), path)
    rng = np.random.default_rng(1)
    samples = [[rng.normal(0, 1, (5, 1, 8)).astype(np.float32)] for _ in range(5)]
    return path, samples[:4], samples[4]


# An int8 LSTM computed by the compiled model's integer cell, a float16 GRU
# on the NPU by its float16 cell: a run that dumps its tensors (DUMP_Q=1)
# computes them with those cells too, and writes their stored forms. It had
# taken the float layer instead and rounded its outputs (29 of 80 values
# of an LSTM's Y apart on zq1530, 45 of 80 of a GRU's on zq1410), so a
# dumping run held other values than a plain one.
@pytest.mark.parametrize("kind, platform", [("LSTM", "zq1530"), ("LSTM", "zq1410"), ("LSTM", "zv0710"),
                                            ("GRU", "zq1410"), ("GRU", "zq1420")])
@pytest.mark.parametrize("direction", ["forward", "bidirectional"])
def test_a_dumping_run_computes_a_recurrent_layer_as_a_plain_one(kind, platform, direction, tmp_path,
                                                                 monkeypatch):
    import host_agreement
    from qelv.api.fake_quant import dump_name_of

    monkeypatch.chdir(tmp_path)
    path, calibration, held_out = _recurrent_case(kind, direction, tmp_path)
    q = host_agreement.build(path, calibration, platform, str(tmp_path))
    try:
        assert q.init_runtime(target=None) == 0
        monkeypatch.delenv("DUMP_Q", raising=False)
        plain = [np.array(v) for v in q.inference(inputs=held_out)]
        monkeypatch.setenv("DUMP_Q", "1")
        dumped = [np.array(v) for v in q.inference(inputs=held_out)]
        table = q.qelv_base.quantizer.quant_tab
        layer = next(n for n in q.qelv_base.simulator.ir.node if n.op_type in (kind, "cx" + kind))
    finally:
        q.release()
    assert len(plain) == len(dumped) == 2
    for name, a, b in zip(("y", "yh"), plain, dumped):
        assert a.tobytes() == b.tobytes(), (name, int((a != b).sum()))
    # The dump of the layer's Y_h holds the stored form of the Y_h handed back.
    par = table[layer.output[1]]
    stored = np.load(str(tmp_path / "dump_q" / "simulator" / dump_name_of(par.get("name", layer.output[1]))))
    if par["dtype"] == "int8":
        codes = np.rint(plain[1] / np.float32(np.ravel(par["scale"])[0])) + np.ravel(par["zero_point"])[0]
        np.testing.assert_array_equal(stored.astype(np.int64), codes.astype(np.int64).reshape(stored.shape))
    else:
        assert par["dtype"] == "float16"
        np.testing.assert_array_equal(stored, plain[1].astype(np.float16).reshape(stored.shape))


@pytest.mark.parametrize("kind, platform", [("LSTM", "zq1530"), ("LSTM", "zq1410"), ("LSTM", "zv0710")])
def test_a_recurrent_layer_holds_the_same_codes_on_both_host_runs_while_dumping(kind, platform, tmp_path,
                                                                                  monkeypatch):
    import host_agreement

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("DUMP_Q", "1")
    path, calibration, held_out = _recurrent_case(kind, "bidirectional", tmp_path)
    q = host_agreement.build(path, calibration, platform, str(tmp_path))
    rows = host_agreement.compare_host_runs(q, held_out)
    q.release()
    assert any(r["operator"][0] in (kind, "cx" + kind) for r in rows), host_agreement.describe(rows)
    assert host_agreement.first_parting(rows) is None, host_agreement.describe(rows)
