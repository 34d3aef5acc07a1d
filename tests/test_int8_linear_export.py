"""A PyTorch Linear exported to ONNX (a Gemm with transB 1 and a constant
bias of one value per output, or a MatMul where the layer has no bias) is the
Gemm most models bring: the int8 build for each NPU generation must take it,
and its compiled model's host run, the quantisation simulator and the
build's table run as a QDQ model (exact_reference) must agree."""
import os
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from exact_reference import exact_session  # noqa: E402
from int8_support import LIB  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402

torch = pytest.importorskip("torch")
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _export(tmp_path, bias):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(16, 8, bias=bias), torch.nn.ReLU(), torch.nn.Linear(8, 4)).eval()
    path = str(tmp_path / "linear.onnx")
    torch.onnx.export(model, torch.randn(1, 16), path, opset_version=12, dynamo=False)
    gemms = [n for n in onnx.load(path).graph.node if n.op_type == "Gemm"]
    assert gemms and all(a.i == 1 for n in gemms for a in n.attribute if a.name == "transB")
    return path


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("bias", [True, False], ids=["bias", "no-bias"])
def test_int8_linear_export_builds_and_runs_alike(tmp_path, platform, bias):
    path = _export(tmp_path, bias)
    rng = np.random.default_rng(0)
    files = []
    for k in range(8):
        files.append(str(tmp_path / "c{}.npy".format(k)))
        np.save(files[-1], rng.standard_normal((1, 16)).astype(np.float32))
    dataset = str(tmp_path / "dataset.txt")
    with open(dataset, "w") as f:
        f.write("\n".join(files) + "\n")
    x = rng.standard_normal((1, 16)).astype(np.float32)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        base = q.qelv_base
        tab = base.quantizer.quant_tab
        out = base.ir.model.graph.output[0].name
        producer = {t: n for n in base.ir.model.graph.node for t in n.output}[out]
        entry = tab[out] if tab[out].get("dtype") == "int8" else tab[producer.input[0]]
        assert entry["dtype"] == "int8"
        step = entry["scale"][0]
        session = exact_session(qdq_of_table(base.ir.model, tab))
        reference = np.asarray(session.run(None, {session.get_inputs()[0].name: x})[0]).ravel()
        runs = []
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            runs.append(np.asarray(q.inference([x])[0], np.float64).ravel())
    finally:
        q.release()
    compiled, simulated = runs
    assert np.abs(compiled - simulated).max() <= step * 1.001
    assert np.abs(compiled - reference).max() <= 2.001 * step
    assert np.abs(simulated - reference).max() <= 2.001 * step
