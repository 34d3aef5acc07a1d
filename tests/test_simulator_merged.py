"""The quantisation simulator's merged sessions: runs of layers that only
round their outputs to float16 run as one ONNX Runtime session with the
rounding inside it (a conversion to float16 and back). Their bits are those
of the layer-by-layer run, and the runtime's conversion is fake_fp16."""
import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api import simulator as sm  # noqa: E402
from qelv.api.qparam_tools import fake_tensor  # noqa: E402
from qelv.api.simulator import Simulator  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _patterns():
    """Float32 bit patterns of every sign, exponent and top fraction bits,
    the low 16 bits at each float16 rounding boundary (ties of every
    subnormal step, one below and one above) and a few random ones."""
    hi = np.arange(1 << 16, dtype=np.uint32) << 16
    lows = {0, 0xFFFF} | {v & 0xFFFF for k in range(17) for v in ((1 << k) - 1, 1 << k, (1 << k) + 1)}
    lows |= set(np.random.default_rng(69).integers(0, 1 << 16, 8).tolist())
    return np.concatenate([hi | np.uint32(lo) for lo in sorted(lows)])


def test_the_runtimes_float16_round_trip_is_fake_fp16():
    import libvecmath

    g = h.make_graph([h.make_node("Cast", ["x"], ["c"], to=T.FLOAT16), h.make_node("Cast", ["c"], ["y"], to=T.FLOAT)],
                     "g", [h.make_tensor_value_info("x", T.FLOAT, [None])], [h.make_tensor_value_info("y", T.FLOAT, [None])])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    u = _patterns()
    x = u.view(np.float32)
    ours = libvecmath.fake_fp16(x).view(np.uint32)
    theirs = ort.InferenceSession(m.SerializeToString()).run(None, {"x": x})[0].view(np.uint32)
    nan = np.isnan(x)
    assert np.array_equal(ours[~nan], theirs[~nan])
    # A NaN stays a NaN; the runtime keeps only the quiet ones whose low 13
    # fraction bits are clear (so the merged run hands a NaN to the layers
    # one by one).
    assert np.isnan(theirs[nan].view(np.float32)).all()
    kept = nan & ((u & 0x1FFF) == 0) & ((u & 0x400000) != 0)
    assert np.array_equal(ours[kept], theirs[kept])


def _model(path, outputs=()):
    """Conv + Relu, a grouped Conv, a channel shuffle (Reshape, Transpose,
    Reshape), Sum, MaxPool, Concat, then Softmax (rounded otherwise: it
    ends the run) and a Relu after it; ``outputs``: more graph outputs
    (name, shape)."""
    rng = np.random.default_rng(3)

    def w(name, *shape):
        return nh.from_array(rng.standard_normal(shape).astype(np.float32) * 0.4, name)

    nodes = [
        h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        h.make_node("Relu", ["c1"], ["r1"]),
        h.make_node("Conv", ["r1", "w2"], ["c2"], group=2),
        h.make_node("Reshape", ["c2", "s1"], ["v1"]),
        h.make_node("Transpose", ["v1"], ["t1"], perm=[0, 2, 1, 3, 4]),
        h.make_node("Reshape", ["t1", "s2"], ["v2"]),
        h.make_node("Sum", ["v2", "r1"], ["a1"]),
        h.make_node("MaxPool", ["a1"], ["m1"], kernel_shape=[2, 2], strides=[2, 2]),
        h.make_node("Conv", ["m1", "w3"], ["c3"], pads=[1, 1, 1, 1], group=4),
        h.make_node("Concat", ["m1", "c3"], ["k1"], axis=1),
        h.make_node("Flatten", ["k1"], ["f1"]),
        h.make_node("Softmax", ["f1"], ["p1"], axis=1),
        h.make_node("Relu", ["p1"], ["y"]),
    ]
    inits = [w("w1", 4, 3, 3, 3), w("b1", 4), w("w2", 4, 2, 1, 1), w("w3", 4, 1, 3, 3),
             nh.from_array(np.array([1, 2, 2, 8, 8], np.int64), "s1"), nh.from_array(np.array([1, 4, 8, 8], np.int64), "s2")]
    g = h.make_graph(nodes, "merged", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                     [h.make_tensor_value_info(n, T.FLOAT, shape) for n, shape in [("y", [1, 128]), *outputs]], inits)
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, path)
    return path


def _bits(outs):
    return [np.ascontiguousarray(o).view(np.uint32) for o in outs]


@pytest.mark.parametrize("planted", [None, (0, 0, 3, 3, 0x7FC01234), (0, 1, 0, 5, 0xFF800000)],
                         ids=["values", "nan-payload", "infinity"])
def test_merged_runs_give_the_bits_of_the_layer_by_layer_run(tmp_path, monkeypatch, planted):
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(_model(str(tmp_path / "m.onnx"))) == 0
    assert q.build(do_quantization=False) == 0
    try:
        base = q.qelv_base
        rng = np.random.default_rng(5)
        x = (rng.standard_normal((1, 3, 8, 8)) * 3).astype(np.float32)
        # Values at and near float16 ties, subnormals and beyond its range.
        x.reshape(-1)[:6] = [1 + 2.0 ** -11, 1 + 3 * 2.0 ** -11, 2.0 ** -25, 3 * 2.0 ** -26, 65520.0, -7e4]
        if planted:
            x.view(np.uint32)[planted[:4]] = planted[4]
        merged = Simulator(base, log=False)
        got = merged.inference([x], ["nchw"], [0])
        assert any(m for *_, m in merged.units), "no layers were merged"
        assert [u[0] for u in merged.units] + [merged.units[-1][1]] == sorted(
            {u[0] for u in merged.units} | {len(base.ir.node)})
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        alone = Simulator(base, log=False)
        want = alone.inference([x], ["nchw"], [0])
        assert not any(m for *_, m in alone.units)
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
        # A second call runs the same sessions to the same bits.
        again = merged.inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(again), _bits(want)))
    finally:
        q.release()


def test_layers_that_keep_the_grid_give_the_fake_quantised_bits(tmp_path, monkeypatch):
    """An int8 build of the same model: the layers that only move values of
    their inputs' grid (Reshape, Transpose, MaxPool, Concat and Relu of one
    entry) skip the fake quantisation of their outputs, and the outputs are
    those of the simulator that fake-quantises every one."""
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    # The moved tensors are outputs too: a later layer that reads them
    # through codes of their own grid would hide a fault.
    outputs = [("v2", [1, 4, 8, 8]), ("m1", [1, 4, 4, 4]), ("k1", [1, 8, 4, 4]), ("r1", [1, 4, 8, 8])]
    assert q.load_onnx(_model(str(tmp_path / "m.onnx"), outputs)) == 0
    rng = np.random.default_rng(7)
    lines = []
    for i in range(2):
        np.save(tmp_path / "s{}.npy".format(i), rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    (tmp_path / "data.txt").write_text("\n".join(lines) + "\n")
    assert q.build(do_quantization=True, dataset=str(tmp_path / "data.txt")) == 0
    try:
        base = q.qelv_base
        x = (rng.standard_normal((1, 3, 8, 8)) * 2).astype(np.float32)
        kept = []
        fake_output = Simulator._fake_output

        def checked(self, node, feature_map, name, k, result, can_dump):
            value = fake_output(self, node, feature_map, name, k, result, can_dump)
            par = self.quant_tab[name]
            if k == 0 and self._keeps_grid(node, par):
                # The output as it stands is what its fake quantisation gives.
                kept.append(node.op_type)
                again = fake_tensor(value, par, ir=self.ir)
                assert np.array_equal(_bits([value])[0], _bits([again])[0]), node.name
            return value

        monkeypatch.setattr(Simulator, "_fake_output", checked)
        got = Simulator(base, log=False).inference([x], ["nchw"], [0])
        assert {"Reshape", "Transpose", "MaxPool", "Relu"} <= set(kept)
        monkeypatch.setattr(Simulator, "_keeps_grid", lambda *a: False)
        want = Simulator(base, log=False).inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()
