"""The two larger light architecture models of the onnx package that fit the
test time, DenseNet-121 and ResNet-50 (8 and 25 million weights, He-scaled
random values in place of their constant ones), built for zq1410 as users
build them. Each build is accepted by the container reader and every
operator it places on the NPU has its tasks; the float build run through the
compiler's host simulation gives ONNX Runtime's outputs within float16
tolerance, the int8 build its QDQ model's outputs within 2 quantisation
steps. AlexNet, VGG-19 and ZFNet-512 take minutes a build and stay out."""
import os
import sys

import numpy as np
import onnxruntime as ort
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_host_inference_models as host  # noqa: E402
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from test_int8_simulation import output_step  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
PLATFORM = "zq1410"
MEAN, STD = [127.5] * 3, [64.0] * 3


def npu_kinds(data):
    """The operator types the accepted model runs on the NPU; each has tasks.
    (The package's table reader: the JSON form of a model this size takes
    longer than its build.)"""
    from qelv.base.from_compiler.Model import Model

    assert LIB._model.load(data, check_platform=False)["ok"]
    length = int.from_bytes(data[16:24], "little")
    graph = Model.GetRootAs(data[64:64 + length], 0).Subgraphs(0)
    kinds = []
    for i in range(graph.OperatorsLength()):
        op = graph.Operators(i)
        if op.ExecTarget() == 2:
            kinds.append(op.Type().decode())
            assert op.TasksLength() > 0, kinds[-1]
    return kinds


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name", ["light_densenet121.onnx", "light_resnet50.onnx"])
def test_large_light_model_builds_for_zq1410_and_follows_its_reference(name, quantise, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path, shape = host.light(name, tmp_path)
    rng = np.random.default_rng(5)
    images = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(2)]
    x = images[0]
    normalised = ((x - np.float32(MEAN).reshape(1, -1, 1, 1)) / np.float32(STD).reshape(1, -1, 1, 1))
    if quantise:
        build = Int8Build(path, write_dataset(tmp_path, images), [MEAN], [STD], platform=PLATFORM)
        assert "Conv" in npu_kinds(build.qelv) or "ConvRelu" in npu_kinds(build.qelv)
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: normalised})
        for out in build.outputs:
            diff = np.abs(got[out].reshape(want[out].shape) - want[out]).max()
            assert diff <= 2.00001 * output_step(build, out), (out, diff / output_step(build, out))
        return
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=PLATFORM, mean_values=[MEAN], std_values=[STD]) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        kinds = npu_kinds(bytes(q.qelv_base.qelv_model))
        assert q.init_runtime(target="compiler") == 0
        out = q.inference([x], "nchw")
        assert out is not None, LIB.last_errors()
    finally:
        q.release()
    assert "Conv" in kinds or "ConvRelu" in kinds
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    ref = session.run(None, {session.get_inputs()[0].name: normalised.astype(np.float32)})
    assert len(out) == len(ref)
    for o, r in zip(out, ref):
        np.testing.assert_allclose(o.reshape(r.shape), r, rtol=2e-2, atol=2e-2 * np.abs(r).max())
