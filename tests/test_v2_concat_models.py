"""A Concat of a computed feature and a constant built for zq1530 as users
build it: the constant is packed in the output's type, so the Concat runs on
the NPU with its tasks in the float and the int8 build; the float build's
host run gives ONNX Runtime's outputs, the int8 build its QDQ model's outputs
within 2 quantisation steps."""
import numpy as np
import onnx
import pytest
from onnx import helper

from int8_support import Int8Build, write_dataset
from qelv import QELV
from test_emit_v2_models import float_build
from test_lite_models import LIB, after_conv, npu_operators, samples, weight
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
PLATFORM = "zq1530"
NPU = 2
MEANS, STDS = [[0.0] * 3], [[1.0] * 3]


@pytest.fixture(params=[6, 8], ids=["half-filled-group", "whole-group"])
def concat_model(request, tmp_path, monkeypatch):
    """8 computed channels, then a constant of 6 or 8 channels."""
    monkeypatch.chdir(tmp_path)
    c = request.param
    m = after_conv(helper.make_node("Concat", ["f", "k"], ["y"], axis=1), [weight("k", [1, c, 8, 8], 4)],
                   out=[1, 8 + c, 8, 8])
    path = str(tmp_path / "m.onnx")
    onnx.save(m, path)
    return path


def test_float_build_runs_the_concat_on_the_npu_with_onnx_runtimes_outputs(tmp_path, concat_model):
    xs = samples([1, 3, 8, 8])
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=PLATFORM, mean_values=MEANS, std_values=STDS) == 0
        assert q.load_onnx(concat_model) == 0
        assert q.build(do_quantization=False) == 0
        data = bytes(q.qelv_base.qelv_model)
        assert q.init_runtime(target="compiler") == 0
        outs = [q.inference([x], "nchw") for x in xs]
    finally:
        q.release()
    assert npu_operators(data, tmp_path)["Concat"].get("ExecTarget") == NPU
    # The library's own float build types no constant: the Concat still
    # takes the constant in float16.
    assert npu_operators(float_build(onnx.load(concat_model)), tmp_path)["Concat"].get("ExecTarget") == NPU
    session = ort_session(concat_model)
    for x, out in zip(xs, outs):
        assert out is not None, LIB.last_errors()
        ref = session.run(None, {"x": x})[0]
        np.testing.assert_allclose(out[0].reshape(ref.shape), ref, rtol=2e-2, atol=2e-2 * np.abs(ref).max())


def test_int8_build_runs_the_concat_on_the_npu_within_two_steps(tmp_path, concat_model):
    dataset = write_dataset(tmp_path, samples([1, 3, 8, 8], 4, seed=2))
    build = Int8Build(concat_model, dataset, MEANS, STDS, platform=PLATFORM)
    assert npu_operators(build.qelv, tmp_path)["Concat"].get("ExecTarget") == NPU
    for x in samples([1, 3, 8, 8], 2, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = build.step(out) or float(np.abs(want[out]).max()) / 127
            diff = np.abs(got[out].reshape(want[out].shape) - want[out])
            assert diff.max() <= 2 * step + 1e-6, (out, diff.max() / step)
