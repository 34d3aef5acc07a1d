"""The onnx package's operator test cases that a float build for zq1530 got
wrong, through the whole road (load_onnx, build, the host run) against the
outputs stored with each case. The cases are of newer opsets: each is
declared at opset 12, where ONNX Runtime gives the same stored outputs."""

import copy

import numpy as np
import onnx
import onnxruntime as ort
import pytest

from conftest import onnx_test_cases

CASES = [
    # A last window that starts on the end padding is dropped (onnx's
    # inference of the older pools counted it: 2 x 2 outputs where 1 x 1).
    "test_averagepool_2d_ceil_last_window_starts_on_pad",
    "test_maxpool_2d_ceil_output_size_reduce_by_one",
    # Rounding up that adds a window that stays.
    "test_averagepool_2d_ceil",
    "test_maxpool_2d_ceil",
    # alpha 2: elu(-1) = -1.264 (the table was cut at -1).
    "test_elu",
    "test_elu_example",
    # A vector of zeros gives zeros (was NaN).
    "test_l2normalization_axis_0",
]


def _at_opset_12(case):
    model = copy.deepcopy(case.model)
    inputs, outputs = case.data_sets[0]
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    for got, want in zip(session.run(None, {i.name: a for i, a in zip(session.get_inputs(), inputs)}), outputs):
        np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-4)  # stored to 4 places
    return model, list(inputs), list(outputs)


@pytest.mark.parametrize("name", CASES)
def test_float_build_gives_the_stored_outputs(name, tmp_path):
    from qelv import QELV

    case = {c.name: c for c in onnx_test_cases("node")}[name]
    model, inputs, outputs = _at_opset_12(case)
    path = str(tmp_path / "model.onnx")
    onnx.save(model, path)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference(inputs, ["nchw"] * len(inputs) if inputs[0].ndim == 4 else None)
    finally:
        q.release()
    assert len(got) == len(outputs)
    for g, w in zip(got, outputs):
        assert np.asarray(g).size == w.size
        # float16 throughout: within 1e-2.
        np.testing.assert_allclose(np.asarray(g, np.float64).reshape(w.shape), w, rtol=1e-2, atol=1e-2)
