"""An int8 convolution whose accumulator T3 truncates: where one
channel's scale lies far below the largest (a squeeze-and-excitation
reduction of MobileNetV3-Small after the weight sparsity pass), the layer's
output range in steps of that channel's scale exceeds the accumulator, so
the compiled model brings its sums down by a bias shift, rounding the
products, the input sums times the weights' zero points, the correction and
the bias each apart. The simulator computes the same codes, for a
pointwise layer with a Relu fused into its pass and without one, and for
a depthwise layer of a wide kernel, and for a pointwise layer with a
LeakyRelu fused into its pass; both host runs stay within a step of the
build's own table as an exact QDQ model in ONNX Runtime. The chips that do
not truncate are the sound neighbours."""

import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
sys.path.insert(0, HERE)

import test_operator_pairs as pairs  # noqa: E402
from exact_reference import exact_session  # noqa: E402

PLATFORMS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]


# layer: (input shape, weight shape, the convolution's attributes)
LAYERS = {"pointwise": ([1, 64, 8, 8], (8, 64, 1, 1), {}),
          "depthwise": ([1, 8, 16, 16], (8, 1, 11, 11), {"group": 8, "pads": [5, 5, 5, 5]})}


def _model(layer, activation):
    """x -> ``layer`` to 8 channels (weights of one sign's bias, so their
    zero points are far from 0; channel 7 100,000 times smaller) ->
    ``activation`` (or none) -> Conv 1 x 1 to 4 channels."""
    shape, w_shape, attrs = LAYERS[layer]
    rng = np.random.default_rng(5)
    w = rng.uniform(-0.2, 0.5, w_shape).astype(np.float32)
    w[7] *= 1e-5
    b = (rng.standard_normal(8) * 0.1).astype(np.float32)
    w2 = (rng.standard_normal((4, 8, 1, 1)) * 0.3).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c" if activation else "r"], **attrs)]
    if activation:
        nodes.append(helper.make_node(activation, ["c"], ["r"]))
    nodes.append(helper.make_node("Conv", ["r", "w2"], ["y"]))
    g = helper.make_graph(nodes, "truncated", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                          [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b"),
                           numpy_helper.from_array(w2, "w2")])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


@pytest.mark.parametrize("platform", PLATFORMS)
# A LeakyRelu fused into the pass reads the same sums on int32 steps of its
# own (the float result rounded once put them 18 of 256 codes apart on T3).
@pytest.mark.parametrize("layer,activation", [("pointwise", "Relu"), ("pointwise", "LeakyRelu"), ("pointwise", None),
                                              ("depthwise", None)])
def test_a_convolution_of_a_truncated_accumulator_has_the_same_codes_on_both_host_runs(
        platform, layer, activation, tmp_path):
    xs = [np.random.default_rng(11).uniform(-2.0, 2.0, LAYERS[layer][0]).astype(np.float32)]

    def table_run(base, xs):
        from qelv.api import simulator
        from qelv.api.qdq_model import qdq_of_table

        tab = base.quantizer.quant_tab
        conv = next(n for n in base.ir.model.graph.node if n.op_type == "Conv")
        req = simulator.conv_requantisation(base.ir, tab, conv, tab["r"],
                                            simulator._generation_code(getattr(base, "npu_target", None)))
        sess = exact_session(qdq_of_table(base.ir.model, tab), 1)
        step = float(np.ravel(tab["y"]["scale"])[0]) if tab["y"].get("scale") else None
        return [sess.run(None, {base.ir.inputs[0]: x})[0] for x in xs], step, req["bias_shift"]

    runs = pairs._host_runs(_model(layer, activation), xs, platform, True, str(tmp_path), inspect=table_run)
    assert not isinstance(runs, str), runs
    compiled, simulated, (want, step, bias_shift) = runs
    # The fixture truncates on T3 alone.
    assert (bias_shift > 0) == platform.startswith("zv"), bias_shift
    c, s = np.asarray(compiled[0], np.float64), np.asarray(simulated[0], np.float64)
    assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))
    ref = np.asarray(want[0], np.float64).reshape(c.shape)
    # A value at most one code from the table's (the accumulator's rounding
    # may carry it across a half).
    scale = step or float(np.abs(ref).max()) / 127
    assert np.abs(c - ref).max() <= 1.5 * scale, float(np.abs(c - ref).max() / scale)
