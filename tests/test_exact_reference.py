"""The exact run of quantised reference models gives NumPy's integer
arithmetic of the model, bit for bit, on operands where ONNX Runtime's own
int8 kernels saturate on a CPU without VNNI (uint8 codes near 255 times int8
codes near +-127: two such products overflow a 16-bit pair sum; on an AVX2
CPU without VNNI, ONNX Runtime's default session, and its QLinearConv at any
optimisation level, give 72 of these 96 codes other values, by up to 59).
Scales are powers of two, so that every float product and sum is exact and
the only rounding is the output's."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from exact_reference import ReferenceSession, exact_session

RNG = np.random.default_rng(3)
CIN, COUT, POSITIONS = 64, 8, 12
SX, SW, SY = 2.0 ** -4, 2.0 ** -6, 2.0 ** 2
X = RNG.integers(230, 256, (1, CIN, 1, POSITIONS)).astype(np.uint8)
# Output channel 0 of positive weights only, channel 1 of negative ones
# (both saturate the output), the rest of either sign.
SIGNS = RNG.choice([-1, 1], (COUT, CIN, 1, 1))
SIGNS[0], SIGNS[1] = 1, -1
W = (SIGNS * RNG.integers(110, 128, (COUT, CIN, 1, 1))).astype(np.int8)
X_ZP, Y_ZP = 3, 128


def numpy_codes():
    """The uint8 output codes: the integer sums at the products' scale,
    brought to the output's, rounded half to even and saturated."""
    sums = np.einsum("oc,cp->op", W[:, :, 0, 0].astype(np.int64), X[0, :, 0].astype(np.int64) - X_ZP)
    y = np.rint(sums * (SX * SW / SY)) + Y_ZP
    return np.clip(y, 0, 255).astype(np.uint8).reshape(1, COUT, 1, POSITIONS)


def scalars():
    return [nh.from_array(np.float32(SX), "xs"), nh.from_array(np.uint8(X_ZP), "xz"),
            nh.from_array(np.float32(SW), "ws"), nh.from_array(np.int8(0), "wz"),
            nh.from_array(np.float32(SY), "ys"), nh.from_array(np.uint8(Y_ZP), "yz"), nh.from_array(W, "w")]


def qdq_conv():
    nodes = [h.make_node("DequantizeLinear", ["x", "xs", "xz"], ["xf"]),
             h.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wf"]),
             h.make_node("Conv", ["xf", "wf"], ["yf"]),
             h.make_node("QuantizeLinear", ["yf", "ys", "yz"], ["y"])]
    return nodes


def qlinear_conv():
    return [h.make_node("QLinearConv", ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz"], ["y"])]


def model(nodes):
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.UINT8, list(X.shape))],
                         [h.make_tensor_value_info("y", T.UINT8, [1, COUT, 1, POSITIONS])], scalars())
    m = h.make_model(graph, opset_imports=[h.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


@pytest.mark.parametrize("form", ["proto", "bytes", "path"])
@pytest.mark.parametrize("kind, nodes", [("qdq", qdq_conv), ("qoperator", qlinear_conv)])
def test_exact_run_gives_the_integer_arithmetic_of_the_model(kind, nodes, form, tmp_path):
    m = model(nodes())
    source = {"proto": m, "bytes": m.SerializeToString(), "path": str(tmp_path / "m.onnx")}[form]
    onnx.save(m, str(tmp_path / "m.onnx"))
    session = exact_session(source)
    # A QOperator model's integer operators are ONNX Runtime's int8 kernels
    # at every optimisation level: onnx.reference runs it.
    assert isinstance(session, ReferenceSession) == (kind == "qoperator")
    assert [i.name for i in session.get_inputs()] == ["x"] and [o.name for o in session.get_outputs()] == ["y"]
    want = numpy_codes()
    # Both ends of the range are reached, and codes between them.
    assert {0, 255} < set(want.ravel().tolist())
    (got,) = session.run(None, {"x": X})
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, want)
