"""The smallest networks of bench/bench_real_models.py. timm/resnet18.a1_in1k
from the hub, exported at opset 12, built float and int8 for zq1530 and run on
the host: float within cosine 0.9999 of ONNX Runtime, int8 at least as close
to ONNX Runtime's fp32 outputs as ONNX Runtime's own quantize_static (MinMax,
per channel) on the same calibration data, its QDQ model run exactly. The hub is reached with the
HF_HUB_* settings of the environment; where it cannot be reached the test
fails saying so (the hub clients are requirements, and the machines that run
the suite reach the hub). The smallest transformer goes through the --hybrid
rows."""

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))


def test_resnet18_from_the_hub_builds_and_runs_float_and_int8(tmp_path, capsys):
    import bench_real_models as bench
    from huggingface_hub import hf_hub_download

    try:
        hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors")
    except Exception as err:
        settings = ", ".join("{}={}".format(k, v) for k, v in sorted(os.environ.items()) if k.startswith("HF_"))
        pytest.fail("timm/resnet18.a1_in1k could not be downloaded from the hub ({}: {}); HF settings: {}".format(
            type(err).__name__, err, settings or "none"))
    bench.environment()
    rows = bench.run_model("resnet18", ["zq1530:float", "zq1530:int8"], str(tmp_path))
    printed = capsys.readouterr().out
    assert "CPU affinity" in printed and "intra-op thread" in printed and "thread pools:" in printed
    flt, int8 = rows["zq1530:float"], rows["zq1530:int8"]
    assert flt["status"] == 0 and int8["status"] == 0, printed
    assert flt["cosine"] >= 0.9999, printed
    assert int8["cosine"] >= int8["ort_int8_cosine"], printed
    # The int8 file holds int8 weights.
    assert int8["bytes"] <= 0.35 * int8["weight_bytes"], printed


def test_tiny_bert_through_the_hybrid_road(tmp_path, capsys):
    """The --hybrid rows of the smallest transformer (a BERT of random
    weights, 2 layers of width 64, over bert-base-uncased's vocabulary, on
    distinct sentences): default int8, the advisor's proposal through the
    accuracy analysis and both hybrid steps, the attention and norm layers in
    float16, each with its share of layers in higher precision, and
    quantize_static's MinMax run exactly and as run here; the proposal is at
    least as close to float as default int8."""
    import bench_real_models as bench

    bench.environment()
    rows = bench.run_hybrid("tiny-bert", "zq1530", str(tmp_path), n_cal=4, n_eval=2, tokens=16, proposal_samples=2,
                            rows=("proposal", "attention", "peer"), peers=("MinMax",))
    printed = capsys.readouterr().out
    for text in ("CPU:", "SIMD forms:", "int8 normal channel (default): cosine", "accuracy analysis of the default",
                 "advisor's proposal (accuracy_analysis, step 1 proposal=True, step 2): cosine",
                 "attention and normalisation layers in float16 (hybrid steps): cosine",
                 "quantize_static MinMax per channel, exact: cosine", "quantize_static MinMax per channel, as run here",
                 "embedding cosine (lowest)", "peer's best"):
        assert text in printed, (text, printed)
    assert printed.count("in higher precision") == 3, printed
    default = rows["int8 normal channel (default)"]
    proposal = rows["advisor's proposal (accuracy_analysis, step 1 proposal=True, step 2)"]
    attention = rows["attention and normalisation layers in float16 (hybrid steps)"]
    assert None not in (default["cosine"], proposal["cosine"], attention["cosine"]), printed
    assert proposal["cosine"] >= default["cosine"], printed
    assert 0 < default["layers_high"] <= proposal["layers_high"] < proposal["layers"], printed
    # The attention products, soft-maxes and norms were found and kept in float16.
    assert attention["named"] > 0 and attention["layers_high"] > default["layers_high"], printed


def test_the_analysis_recipe_row_names_the_straying_tensors(tmp_path, capsys):
    """The --hybrid row of the accuracy analysis's recipe: the tensors whose
    own layer strays past the bound are named in float16 in step 1's
    configuration (not all of them), and the result is at least as close to
    float as default int8."""
    import bench_real_models as bench

    bench.environment()
    rows = bench.run_hybrid("tiny-bert", "zq1530", str(tmp_path), n_cal=4, n_eval=2, tokens=16,
                            rows=("settings", "analysis"), settings=[("normal", "channel")], bound=0.99999)
    printed = capsys.readouterr().out
    default = rows["int8 normal channel (default)"]
    recipe = rows["the analysis's tensors of per-layer cosine under 0.99999 in higher precision (hybrid steps)"]
    assert None not in (default["cosine"], recipe["cosine"]), printed
    assert 0 < recipe["named"] < recipe["cfg_entries"], printed
    assert recipe["cosine"] >= default["cosine"], printed
    assert default["layers_high"] < recipe["layers_high"] <= recipe["layers"], printed


def test_the_t5_small_encoder_from_the_hub_builds_int8_and_runs_beside_onnx_runtime(tmp_path, capsys):
    """google-t5/t5-small's encoder (token ids only, 64 tokens) through the
    README's road, int8 on zq1530 and zv0710: the build succeeds (its layer
    norms' reciprocals get a type mix that the CPU's kernels take) and the
    host run's outputs are set beside ONNX Runtime's fp32 ones (a figure,
    printed; its float16 overflows make the float builds' outputs zeros)."""
    import bench_real_models as bench

    bench.environment()
    rows = bench.run_model("t5", ["zq1530:int8", "zv0710:int8"], str(tmp_path))
    printed = capsys.readouterr().out
    for build in ("zq1530:int8", "zv0710:int8"):
        row = rows[build]
        assert row["status"] == 0, (build, printed)
        assert row["cosine"] is not None and np.isfinite(row["cosine"]), (build, printed)
    assert printed.count("cosine to ONNX Runtime fp32") == 2, printed


def test_distilgpt2_one_step_logits_build_and_run_beside_onnx_runtime(tmp_path, capsys):
    """distilbert/distilgpt2's next-token logits after 16 tokens: the head's
    50,257 channels, read by the Gather of the last position, build for
    zq1530 (float and int8; the layout change the NPU cannot unpack goes to
    the CPU) and zv0710, and the host runs stay beside ONNX Runtime, int8
    at least as close as ONNX Runtime's own int8 by the centred cosine of
    the logits and the next token."""
    import bench_real_models as bench

    bench.environment()
    rows = bench.run_model("distilgpt2", ["zq1530:float", "zq1530:int8", "zv0710:int8"], str(tmp_path))
    printed = capsys.readouterr().out
    for build, row in rows.items():
        assert row["status"] == 0, (build, printed)
        assert row["cosine"] is not None, (build, printed)
    assert rows["zq1530:float"]["cosine"] >= 0.999, printed
    assert "Transpose" in rows["zq1530:float"]["cpu"], printed
    # The language model's figures over 6 windows: the cosine of the logits
    # centred on their mean and the next-token agreement (the raw cosine
    # counts the logits' common offset as agreement), the int8 ones beside
    # ONNX Runtime's quantize_static on the same windows.
    float_lm = rows["zq1530:float"]["lm"]
    assert float_lm["windows"] == 6 and float_lm["next_token"] == 6 and float_lm["centred_lowest"] >= 0.999, printed
    for build in ("zq1530:int8", "zv0710:int8"):
        lm, peer = rows[build]["lm"], rows[build]["ort_int8_lm"][True]
        assert lm["centred_mean"] >= 0.45 and lm["centred_lowest"] >= 0.1, (build, printed)
        assert lm["centred_mean"] >= peer["centred_mean"] and lm["next_token"] >= peer["next_token"], (build, printed)
    assert rows["zq1530:int8"]["lm"]["next_token"] >= 1, printed
    assert printed.count("over 6 windows of 16 tokens: centred cosine of the logits") == 3, printed


def test_the_spoken_utterances_are_the_same_on_any_count_of_threads(monkeypatch):
    """The speech models' inputs, read by the voice through ONNX Runtime:
    their session took the process's count of cores, and the waveforms
    came out other in their last bits on 1 and on 3 threads (whisper-tiny's
    int8 calibration, checks and host outputs then differed between the
    two)."""
    import bench_real_models as bench

    waves = []
    for threads in ("1", "3"):
        monkeypatch.setenv("QELV_THREADS", threads)
        spoken = bench._spoken(2, np.random.default_rng(0))
        assert spoken is not None, "the voice {} could not be fetched from the hub".format(bench.VOICE[0])
        waves.append(spoken)
    for a, b in zip(*waves):
        assert np.array_equal(a, b)
