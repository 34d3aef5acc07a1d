"""V2 activation visits: the tiles of the piece-wise linear activations
(every batch item, the surface passes), the table activations and the
recurrent layers' records."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from v2_tasks import address, field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
I8, F16, F32 = 3, 10, 1


# ------------------------------------------------------------------ activations
def test_relu_tiles_and_surface_passes():
    node = oh.make_node("Relu", ["x"], ["y"])
    m = model([node], [("x", I8, [1, 3, 224, 224])], [("y", I8, [1, 3, 224, 224])])
    r = E.emit_model(m)
    tasks = operator(r, "Relu")["tasks"]
    assert len(tasks) == 1 and tasks[0]["surface"] == (0, 1, 1)
    t = tasks[0]
    assert (field(t, "Reg4030Bits0_13"), field(t, "Reg4034Bits0_13")) == (223, 223)
    assert field(t, "Reg403CBits0_13") == 15  # 3 channels in one atom of 16

    r = E.emit_model(m, options={"multi_surface": True, "surface_modes": 6})
    tasks = operator(r, "Relu")["tasks"]
    # Passes of one, two and three surfaces, in that order; a pass of m
    # surfaces cuts the height into m pieces.
    assert [t["surface"][2] for t in tasks] == [1, 2, 2, 3, 3, 3]
    assert [t["surface"][0] for t in tasks] == [0, 0, 1, 0, 1, 2]
    assert [t["surface"][1] for t in tasks] == [1, 3, 3, 7, 7, 7]
    rows = [field(t, "Reg4034Bits0_13") + 1 for t in tasks]
    assert rows == [224, 112, 112, 75, 75, 74]


@pytest.mark.parametrize("node, inputs, inits", [
    (oh.make_node("Clip", ["x", "lo", "hi"], ["y"]), [("x", F16, [2, 8, 3, 3])],
     [onnx.numpy_helper.from_array(np.array(-1, np.float32), "lo"),
      onnx.numpy_helper.from_array(np.array(6, np.float32), "hi")]),
    (oh.make_node("LeakyRelu", ["x"], ["y"], alpha=0.1), [("x", F16, [2, 8, 3, 3])], []),
    (oh.make_node("PRelu", ["x", "s"], ["y"]), [("x", F16, [2, 8, 3, 3])],
     [onnx.numpy_helper.from_array(np.full((8, 1, 1), 0.25, np.float32), "s")]),
])
def test_activations_cover_every_batch_item(node, inputs, inits):
    r = E.emit_model(model([node], inputs, [("y", F16, inputs[0][2])], inits))
    assert r["status"] == 0, r["error"]
    op = operator(r, node.op_type)
    assert op["recorded"] and len(op["tasks"]) == 2
    assert [address(t, 0x4020) for t in op["tasks"]] == [("y", 0), ("y", 12 * 8 * 2)]


@pytest.mark.parametrize("node", [
    oh.make_node("Sigmoid", ["x"], ["y"]),
    oh.make_node("Tanh", ["x"], ["y"]),
    oh.make_node("Elu", ["x"], ["y"], alpha=0.5),
    oh.make_node("HardSigmoid", ["x"], ["y"], alpha=0.25, beta=0.5),
    oh.make_node("Softplus", ["x"], ["y"]),
])
def test_table_activations_are_recorded_with_their_table(node):
    r = E.emit_model(model([node], [("x", I8, [1, 16, 4, 4])], [("y", I8, [1, 16, 4, 4])]),
                     tensors={"x": {"scale": [0.05], "zero_point": [0]},
                              "y": {"scale": [0.01], "zero_point": [0]}})
    assert r["status"] == 0, r["error"]
    op = operator(r, node.op_type)
    assert op["recorded"] and op["tasks"]
    assert any(name.startswith(node.op_type) for name in r["tensors"]), list(r["tensors"])


def test_hard_sigmoid_without_slope_is_refused():
    node = oh.make_node("HardSigmoid", ["x"], ["y"], alpha=0.0, beta=0.5)
    r = E.emit_model(model([node], [("x", F16, [1, 8, 2, 2])], [("y", F16, [1, 8, 2, 2])]))
    assert r["status"] == 1 and "alpha" in r["error"]


def test_recurrent_layer_without_its_chain_stays_on_the_cpu():
    w = onnx.numpy_helper.from_array(np.zeros((1, 32, 4), np.float32), "w")
    rw = onnx.numpy_helper.from_array(np.zeros((1, 32, 8), np.float32), "r")
    node = oh.make_node("LSTM", ["x", "w", "r"], ["y"], hidden_size=8)
    r = E.emit_model(model([node], [("x", F16, [5, 1, 4])], [("y", F16, [5, 1, 1, 8])], [w, rw]),
                     tensors={"w": {"kind": F16}, "r": {"kind": F16}})
    assert r["status"] == 0, r["error"]
    assert not operator(r, "LSTM")["recorded"]


def test_tables_are_kept_by_function_and_parameters():
    """Two Elu layers of other alphas (and two HardSigmoids of other slopes)
    get tables of their own; layers of equal parameters share one, and each
    operator's first task names the table the model links it to."""
    def act(kind, src, dst, **attrs):
        return oh.make_node(kind, [src], [dst], **attrs)
    nodes = [act("Elu", "x", "a", alpha=1.0), act("Elu", "a", "b", alpha=0.5), act("Elu", "b", "c", alpha=1.0),
             act("HardSigmoid", "c", "d", alpha=0.2, beta=0.5), act("HardSigmoid", "d", "y", alpha=0.25, beta=0.5)]
    shape = [1, 8, 2, 2]
    r = E.emit_model(model(nodes, [("x", F16, shape)], [("y", F16, shape)],
                           values=[(n, F16, shape) for n in "abcd"]))
    assert r["status"] == 0, r["error"]
    tables = {n: t for n, t in r["tensors"].items() if t["category"] == 6}
    assert len([n for n in tables if n.startswith("Elu")]) == 2
    assert len([n for n in tables if n.startswith("HardSigmoid")]) == 2
    firsts = [o["tasks"][0]["name"] for o in r["operators"] if o["type"] in ("Elu", "HardSigmoid")]
    assert set(firsts) == set(tables) and firsts[0] == firsts[2] != firsts[1] and firsts[3] != firsts[4]
    assert tables[firsts[0]]["data"] != tables[firsts[1]]["data"]
