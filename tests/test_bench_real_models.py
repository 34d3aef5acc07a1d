"""The smallest network of bench/bench_real_models.py, timm/resnet18.a1_in1k
from the hub, exported at opset 12, built float and int8 for zq1530 and run on
the host: float within cosine 0.9999 of ONNX Runtime, int8 at least as close
to ONNX Runtime's fp32 outputs as ONNX Runtime's own quantize_static (MinMax,
per channel) on the same calibration data. The hub is reached with the
HF_HUB_* settings of the environment."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

pytest.importorskip("huggingface_hub")
pytest.importorskip("safetensors")


def test_resnet18_from_the_hub_builds_and_runs_float_and_int8(tmp_path, capsys):
    import bench_real_models as bench

    bench.environment()
    rows = bench.run_model("resnet18", ["zq1530:float", "zq1530:int8"], str(tmp_path))
    printed = capsys.readouterr().out
    assert "CPU affinity" in printed and "intra-op threads" in printed
    flt, int8 = rows["zq1530:float"], rows["zq1530:int8"]
    assert flt["status"] == 0 and int8["status"] == 0, printed
    assert flt["cosine"] >= 0.9999, printed
    assert int8["cosine"] >= int8["ort_int8_cosine"], printed
    # The int8 file holds int8 weights.
    assert int8["bytes"] <= 0.35 * int8["weight_bytes"], printed
