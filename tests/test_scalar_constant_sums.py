"""An int8 feature plus or minus a scalar constant, on both host runs.

The table leaves a constant of no dimensions unquantised; the emitter
quantises it to int32 for the element-wise stage (added: a step of the
feature's step / 32767 or of its magnitude / 2^31; subtracted on Lite, T3
and T4: its magnitude x 2^-20 (1 + 2^-20), no finer than the feature's
step / 32767 either) and the stage requantises the
sum through 16-bit factors. The simulator added the float constant and
rounded once: where the sum lies within the factors' precision of a half
code (x - 2.975125 on a step of 0.05 is 59.5025 steps below x) the two
host runs were a code apart in 31 of 64 values on every chip, and a
Softmax after a MatMul of such a sum 0.021 apart. Both host runs now hold
the same codes, each within a step of ONNX Runtime.
"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, write_dataset  # noqa: E402
from conftest import ort_session  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

CHIPS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]

STEP = 0.05

# (operator, constant first, constant, shape): constants a hair from a half
# step of x's grid, of both signs, and their neighbours that are no tie.
CASES = [
    ("Add", False, -2.975125, (2, 32)),
    ("Add", True, 1.225125, (4, 2, 8)),
    ("Add", False, -2.975125, (1, 2, 4, 8)),
    ("Sub", False, 1.225125, (2, 32)),
    ("Sub", True, -2.975125, (4, 2, 8)),
    ("Sub", False, 1.225125, (1, 2, 4, 8)),
    ("Sub", True, 1.225125, (2, 32)),
    ("Add", False, 0.7, (2, 32)),
    ("Add", True, 0.0, (2, 32)),
    ("Sub", False, 0.0, (2, 32)),
    ("Sub", False, -40.0, (2, 32)),
    # 0 - x: Lite refused to build it ("no common scale")
    ("Sub", True, 0.0, (2, 32)),
    # Far below x's step: the step of its magnitude / 2^20 would be.
    ("Sub", True, -3e-7, (2, 32)),
    ("Sub", True, 2e-6, (1, 2, 4, 8)),
    # 60.5 steps of x, past the 32 of them beyond which a subtracted
    # constant on Lite, T3 and T4 takes the step of its magnitude (V2 its
    # own): the factors from that step decide each tie.
    ("Sub", True, 3.025, (2, 32)),
]


def _case(op, first, value, shape):
    k = numpy_helper.from_array(np.array(value, np.float32), "k")
    node = helper.make_node(op, ["k", "x"] if first else ["x", "k"], ["y"], name="sum")
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [k])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    # x's codes on a step of 0.05, both ends of the range there: the
    # calibration gives x that step.
    x = np.resize(np.arange(-128, 128) * STEP, shape).astype(np.float32)
    x.flat[0], x.flat[1] = -128 * STEP, 127 * STEP
    return model, x


@pytest.mark.parametrize("platform", CHIPS)
def test_an_int8_feature_and_a_scalar_constant_sum_alike_on_both_host_runs(platform, monkeypatch, tmp_path):
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    bad = []
    for n, (op, first, value, shape) in enumerate(CASES):
        model, x = _case(op, first, value, shape)
        want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
        work = tmp_path / str(n)
        work.mkdir()
        path = str(work / "model.onnx")
        onnx.save(model, path)
        q = QELV(verbose=False)
        try:
            extra = dict(mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]]) if len(shape) == 4 else {}
            assert q.config(target_platform=platform, **extra) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=True, dataset=write_dataset(work, [x])) == 0
            tab = q.qelv_base.quantizer.quant_tab
            step = next(float(e["scale"][0]) for t, e in tab.items() if t.startswith("y") and e.get("dtype") == "int8")
            layout = ["nchw"] if len(shape) == 4 else None
            runs = []
            for target in ("compiler", None):
                assert q.init_runtime(target=target) == 0
                runs.append(np.asarray(q.inference([x], layout)[0], np.float64).reshape(want.shape))
        finally:
            q.release()
        compiled, simulated = runs
        apart = int(np.sum(np.abs(compiled - simulated) > step / 2))
        far = max(float(np.abs(r - want).max()) / step for r in runs)
        if apart or far > 1.0 + 1e-3:
            bad.append("{} {} {} {}: {} of {} codes apart, {:.3g} steps from ONNX Runtime".format(
                op, "first" if first else "second", value, shape, apart, x.size, far))
    assert not bad, "\n".join(bad)
