"""The larger light architecture models of the onnx package, built for
zq1410 as users build them, with He-scaled random values in place of their
constant weights: DenseNet-121 and ResNet-50 (8 and 25 million weights), and
AlexNet, ZFNet-512 and VGG-19 (60 to 140 million, most of them in fully
connected layers; their logits are a second output). Each build is accepted
by the container reader and every operator it places on the NPU has its
tasks; the float build run through the compiler's host simulation gives ONNX
Runtime's outputs within float16 tolerance; in the int8 build every layer,
given the host run's own inputs, lies within a step of the QDQ model's
layer and differs from it on at most 5 % of its codes (see LAYER_SHARE),
and the whole network within 2 steps of the QDQ model's outputs (4 and 5
for the deep ZFNet-512 and VGG-19, see CHAIN_STEPS). The QDQ model is
given the two roundings of the device's arithmetic that fake quantisation
does not make: the image input converted as the device converts it, and the
LRNs requantised toward zero. ZFNet-512 and VGG-19 take several minutes a build
and run when QELV_LONG_TESTS is set (bench/bench_lite_large_models.py times
them)."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_host_inference_models as host  # noqa: E402
from int8_support import LIB, Int8Build, device_input, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from test_int8_simulation import _LONG, light_with_random_weights, output_step  # noqa: E402
from conftest import ort_session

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


def light(name, tmp_path):
    """The light model `name` with random weights, saved; its path and input
    shape. The networks that end in large fully connected layers take the
    He weights of the int8 simulation tests with their logits as a second
    output (the weights of `host.light` reach beyond float16's range in
    them); the others those of `host.light`."""
    if name not in FULLY_CONNECTED:
        return host.light(name, tmp_path)
    import onnx

    m = light_with_random_weights(name)
    last = m.graph.node[-1]
    m.graph.output.append(onnx.helper.make_tensor_value_info(last.input[0], onnx.TensorProto.FLOAT, None))
    path = str(tmp_path / name)
    onnx.save(m, path)
    return path, [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]


FULLY_CONNECTED = ("light_bvlc_alexnet.onnx", "light_zfnet512.onnx", "light_vgg19.onnx")
# The whole int8 network against its QDQ model, in output steps, where 2 do
# not hold. Layer by layer the host run stays within a step of the QDQ model
# (a code one step off where a value lies near the middle of two codes, about
# one in 2000), but the deep stacks amplify such codes: the QDQ model's own
# logits move 2 steps (ZFNet-512) and 3 to 4 (VGG-19) when 0.06 % of its
# input codes move one step. Measured against the host run: 3 and 4.
CHAIN_STEPS = {"light_zfnet512.onnx": 4.0, "light_vgg19.onnx": 5.0}
# The share of a layer's codes that may lie a step from the QDQ layer's.
# Measured: at most 0.25 % in ResNet-50 and AlexNet, 3.3 % in the ReLUs
# behind DenseNet-121's batch normalisations. A layer that rounds the other
# way (the LRN against a rounding QuantizeLinear: 27 %; the input against
# the table's own quantisation) or whose zero point is a step off moves a
# quarter to all of them, and still lies within a step. AveragePools are
# held to the step alone: a quarter of a 2 x 2 window's averages are exact
# halves, which the device rounds to even and the float QDQ pool leaves a
# rounding error to either side (DenseNet-121: up to 17 %).
LAYER_SHARE = 0.05


def shares_beyond_bound(build, shares):
    """The layers (name -> share) whose codes differ from the QDQ layer's
    more often than LAYER_SHARE allows; AveragePools are left out."""
    pools = {o for n in build.qdq.graph.node if n.op_type == "AveragePool" for o in n.output}
    return {k: v for k, v in shares.items() if v > LAYER_SHARE and k not in pools}


def test_device_rounded_qdq_model_gives_the_host_codes_of_the_input_and_of_an_lrn(tmp_path, monkeypatch):
    """The two roundings the QDQ reference takes over from the device: the
    input codes with a mean of 127.5 (a step away from the table's fake
    quantisation on many of them) and the codes of an LRN
    after a ReLU (output zero point -128, truncated toward zero) equal those
    of the device-rounded QDQ model; the other layers lie within a step."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    w1 = (rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32)
    w2 = (rng.standard_normal((4, 8, 1, 1)) * 0.3).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Conv", ["x", "w1"], ["c"], pads=[1, 1, 1, 1]), helper.make_node("Relu", ["c"], ["r"]),
         helper.make_node("LRN", ["r"], ["n"], size=5, alpha=1e-2, beta=0.75, bias=1.0),
         helper.make_node("Conv", ["n", "w2"], ["y"])],
        "lrn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 16, 16])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 16, 16])],
        [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2")])
    path = str(tmp_path / "lrn.onnx")
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]), path)
    images = [rng.uniform(0, 255, (1, 3, 16, 16)).astype(np.float32) for _ in range(2)]
    build = Int8Build(path, write_dataset(tmp_path, images), [MEAN], [STD], platform=PLATFORM)
    x = images[0]
    build.simulate([x], tmp_path, every_layer=True)
    shares = {}
    steps = build.layer_steps(tmp_path, x, MEAN, STD, shares)
    assert steps["x"] == 0.0 and steps["n"] == 0.0, steps
    assert max(steps.values()) <= 1.0, steps
    assert not shares_beyond_bound(build, shares), shares
    # The table's own quantisation of the normalised input is a step away
    # on many of the codes.
    q = [n for n in build.qdq.graph.node if n.op_type == "QuantizeLinear" and n.input[0] == "x"][0]
    inits = {t.name: numpy_helper.to_array(t) for t in build.qdq.graph.initializer}
    scale, zero = float(inits[q.input[1]].ravel()[0]), float(inits[q.input[2]].ravel()[0])
    device = np.rint(device_input(build.qdq, "x", x, MEAN, STD) / scale)
    table = np.rint((x - 127.5) / 64.0 / scale + zero) - zero
    assert 0.1 < np.mean(device != table) < 0.7 and np.abs(device - table).max() == 1


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name", ["light_densenet121.onnx", "light_resnet50.onnx", "light_bvlc_alexnet.onnx",
                                  pytest.param("light_zfnet512.onnx", marks=_LONG),
                                  pytest.param("light_vgg19.onnx", marks=_LONG)])
def test_large_light_model_builds_for_zq1410_and_follows_its_reference(name, quantise, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path, shape = light(name, tmp_path)
    rng = np.random.default_rng(5)
    images = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(2)]
    x = images[0]
    normalised = ((x - np.float32(MEAN).reshape(1, -1, 1, 1)) / np.float32(STD).reshape(1, -1, 1, 1))
    if quantise:
        build = Int8Build(path, write_dataset(tmp_path, images), [MEAN], [STD], platform=PLATFORM)
        assert "Conv" in npu_kinds(build.qelv) or "ConvRelu" in npu_kinds(build.qelv)
        got = build.simulate([x], tmp_path, every_layer=True)
        # Each layer, given the host run's own inputs, computes its output
        # within a step of the QDQ layer's.
        shares = {}
        steps = build.layer_steps(tmp_path, x, MEAN, STD, shares)
        assert len(steps) > 10 and max(steps.values()) <= 1.0, {k: v for k, v in steps.items() if v > 1.0}
        print(name, "largest share of codes a step off:", max(shares.items(), key=lambda kv: kv[1]))
        assert not shares_beyond_bound(build, shares), shares_beyond_bound(build, shares)
        want = build.device_reference(x, MEAN, STD)
        for out in build.outputs:
            diff = np.abs(got[out].reshape(want[out].shape) - want[out]).max()
            bound = CHAIN_STEPS.get(name, 2.0) + 1e-5
            assert diff <= bound * output_step(build, out), (out, diff / output_step(build, out))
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
    session = ort_session(path)
    ref = session.run(None, {session.get_inputs()[0].name: normalised.astype(np.float32)})
    assert len(out) == len(ref)
    for o, r in zip(out, ref):
        np.testing.assert_allclose(o.reshape(r.shape), r, rtol=2e-2, atol=2e-2 * np.abs(r).max())
