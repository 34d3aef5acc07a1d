"""The quantisation simulator's merged sessions: runs of layers that only
round their outputs to float16 run as one ONNX Runtime session with the
rounding inside it (a conversion to float16 and back). Their bits are those
of the layer-by-layer run, and the runtime's conversion is fake_fp16."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api import simulator as sm  # noqa: E402
from qelv.api.qelv_utils import safe_dump_name  # noqa: E402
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
    theirs = ort_session(m.SerializeToString()).run(None, {"x": x})[0].view(np.uint32)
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


def _float_session(tmp_path, outputs=()):
    """A session holding a float build of ``_model`` (``outputs``: more graph
    outputs)."""
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(_model(str(tmp_path / "m.onnx"), outputs)) == 0
    assert q.build(do_quantization=False) == 0
    return q


def _bits(outs):
    return [np.ascontiguousarray(o).view(np.uint32) for o in outs]


@pytest.mark.parametrize("planted", [(), [((0, 0, 3, 3), 0x7FC01234)], [((0, 1, 0, 5), 0xFF800000)],
                                     [((0, 2, 4, 4), 0x7F800000), ((0, 2, 4, 5), 0xFF800000)]],
                         ids=["values", "nan-payload", "infinity", "nan-inside-the-run"])
def test_merged_runs_give_the_bits_of_the_layer_by_layer_run(tmp_path, monkeypatch, planted):
    # The tensors that the run copies without rounding them again are
    # outputs too (after a Relu, the channel shuffle, a Concat).
    q = _float_session(tmp_path, [("r1", [1, 4, 8, 8]), ("v2", [1, 4, 8, 8]), ("k1", [1, 8, 4, 4])])
    try:
        base = q.qelv_base
        rng = np.random.default_rng(5)
        x = (rng.standard_normal((1, 3, 8, 8)) * 3).astype(np.float32)
        # Values at and near float16 ties, subnormals and beyond its range.
        x.reshape(-1)[:6] = [1 + 2.0 ** -11, 1 + 3 * 2.0 ** -11, 2.0 ** -25, 3 * 2.0 ** -26, 65520.0, -7e4]
        for at, bits in planted:
            x.view(np.uint32)[at] = bits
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
        if len(planted) == 2:
            # The NaN of +inf - inf comes out of the first convolution.
            assert np.isnan(got[1]).any() and not np.isnan(x).any()
        # A second call runs the same sessions to the same bits.
        again = merged.inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(again), _bits(want)))
    finally:
        q.release()


def _int8_session(tmp_path, outputs=()):
    """A session holding an int8 build of ``_model`` (``outputs``: more graph
    outputs), calibrated on two random samples."""
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(_model(str(tmp_path / "m.onnx"), outputs)) == 0
    rng = np.random.default_rng(7)
    lines = []
    for i in range(2):
        np.save(tmp_path / "s{}.npy".format(i), rng.standard_normal((1, 8, 8, 3)).astype(np.float32))
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    (tmp_path / "data.txt").write_text("\n".join(lines) + "\n")
    assert q.build(do_quantization=True, dataset=str(tmp_path / "data.txt")) == 0
    return q


def test_layers_that_keep_the_grid_give_the_fake_quantised_bits(tmp_path, monkeypatch):
    """An int8 build of the same model: the layers that only move values of
    their inputs' grid (Reshape, Transpose, MaxPool, Concat and Relu of one
    entry) skip the fake quantisation of their outputs, and the outputs are
    those of the simulator that fake-quantises every one."""
    # The moved tensors are outputs too: a later layer that reads them
    # through codes of their own grid would hide a fault.
    q = _int8_session(tmp_path, [("v2", [1, 4, 8, 8]), ("m1", [1, 4, 4, 4]), ("k1", [1, 8, 4, 4]), ("r1", [1, 4, 8, 8])])
    try:
        base = q.qelv_base
        x = (np.random.default_rng(8).standard_normal((1, 3, 8, 8)) * 2).astype(np.float32)
        kept = []
        fake_output = Simulator._fake_output
        steady_run = Simulator._steady_run

        def steady_checked(self, sess, feature_map, can_dump, node):
            # The layers whose steps are taken straight, checked alike.
            known = node.output[0] in feature_map
            done = steady_run(self, sess, feature_map, can_dump, node)
            if done and not known:
                checked(self, node, feature_map, node.output[0], 0, None, can_dump)
            return done

        def checked(self, node, feature_map, name, k, result, can_dump):
            value = feature_map[name] if result is None else fake_output(self, node, feature_map, name, k, result,
                                                                         can_dump)
            par = self.quant_tab[name]
            if k == 0 and self._keeps_grid(node, par):
                # The output as it stands is what its fake quantisation gives.
                kept.append(node.op_type)
                again = fake_tensor(value, par, ir=self.ir)
                assert np.array_equal(_bits([value])[0], _bits([again])[0]), node.name
            return value

        monkeypatch.setattr(Simulator, "_fake_output", checked)
        monkeypatch.setattr(Simulator, "_steady_run", steady_checked)
        got = Simulator(base, log=False).inference([x], ["nchw"], [0])
        assert {"Reshape", "Transpose", "MaxPool", "Relu"} <= set(kept)
        monkeypatch.setattr(Simulator, "_keeps_grid", lambda *a: False)
        want = Simulator(base, log=False).inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("quantised", [False, True], ids=["float", "int8"])
def test_a_dump_writes_every_layers_output(tmp_path, monkeypatch, quantised):
    """DUMP_Q=1 on a simulator whose sessions were built without it (merged
    runs, layers that keep their grid): every layer's output is written, with
    the bits of the simulator that runs and fake-quantises each layer alone."""
    if quantised:
        q = _int8_session(tmp_path, [("v2", [1, 4, 8, 8]), ("m1", [1, 4, 4, 4])])
    else:
        q = _float_session(tmp_path)
    try:
        base = q.qelv_base
        x = (np.random.default_rng(9).standard_normal((1, 3, 8, 8)) * 2).astype(np.float32)
        monkeypatch.delenv("DUMP_Q", raising=False)
        sim = Simulator(base, log=False)
        sim.inference([x], ["nchw"], [0])
        # The outputs of the layers that the faster paths compute.
        taken = {n for start, stop, merged in sim.units if merged for node in base.ir.node[start:stop]
                 for n in node.output} | {n for n, kept in sim.grids_kept.items() if kept}
        assert taken

        def dumped(simulator, folder):
            os.makedirs(folder)
            monkeypatch.chdir(folder)
            monkeypatch.setenv("DUMP_Q", "1")
            outs = simulator.inference([x], ["nchw"], [0])
            monkeypatch.delenv("DUMP_Q")
            files = sorted(os.listdir(os.path.join(folder, "dump_q", "simulator")))
            return outs, {f: np.load(os.path.join(folder, "dump_q", "simulator", f)) for f in files}

        got, got_files = dumped(sim, str(tmp_path / "kept"))
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        monkeypatch.setattr(Simulator, "_keeps_grid", lambda *a: False)
        want, want_files = dumped(Simulator(base, log=False), str(tmp_path / "alone"))
        assert {safe_dump_name(n) + ".npy" for n in taken} <= set(want_files)
        assert sorted(got_files) == sorted(want_files)
        for f, a in want_files.items():
            assert a.dtype == got_files[f].dtype and a.tobytes() == got_files[f].tobytes(), f
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("change", [None, "zero point", "scale"])
def test_only_layers_of_their_inputs_grid_skip_the_fake_quantisation(tmp_path, monkeypatch, change):
    """The int8 build with the entries of the grid-keeping layers' inputs
    moved off their outputs' grid by one code of the zero point, or by one
    float32 step of the scale: every layer output (codes at both ends of the
    range among them) has the bits of the simulator that fake-quantises
    every one."""
    q = _int8_session(tmp_path)
    try:
        base = q.qelv_base
        tab = base.quantizer.quant_tab
        x = (np.random.default_rng(10).standard_normal((1, 3, 8, 8)) * 8).astype(np.float32)
        probe = Simulator(base, log=False)
        probe.inference([x], ["nchw"], [0])
        kept = [node for node in base.ir.node if probe.grids_kept.get(node.output[0])]
        assert kept
        moved = set()
        for node in kept if change else []:
            for name in set(node.input[:1] if node.op_type != "Concat" else node.input) - moved:
                entry = dict(tab[name])
                if change == "scale":
                    entry["scale"] = [float(np.nextafter(np.float32(np.ravel(entry["scale"])[0]), np.float32(1)))]
                else:
                    zp = int(np.ravel(entry["zero_point"])[0])
                    entry["zero_point"] = [zp + 1 if zp < 127 else zp - 1]
                monkeypatch.setitem(tab, name, entry)
                moved.add(name)
        values = {}
        fake_output = Simulator._fake_output

        def recorded(self, node, feature_map, name, k, result, can_dump):
            values[name] = fake_output(self, node, feature_map, name, k, result, can_dump)
            return values[name]

        monkeypatch.setattr(Simulator, "_fake_output", recorded)
        sim = Simulator(base, log=False)
        got = sim.inference([x], ["nchw"], [0])
        got_values, values = values, {}
        # A layer whose input moved off its own output's grid computes it.
        off = [node.output[0] for node in kept if node.output[0] not in moved]
        assert off and all(bool(sim.grids_kept.get(n)) == (change is None) for n in off)
        monkeypatch.setattr(Simulator, "_keeps_grid", lambda *a: False)
        want = Simulator(base, log=False).inference([x], ["nchw"], [0])
        assert sorted(got_values) == sorted(values)
        for name, value in values.items():
            assert np.array_equal(_bits([value])[0], _bits([got_values[name]])[0]), name
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("threads", ["1", "3"])
def test_a_merged_session_takes_the_threads_of_its_layers_own(tmp_path, monkeypatch, threads):
    """With the first convolution made large work, every merged session runs
    on as many threads as each of its layers' own sessions would (one for
    small work): the sums of a node do not depend on the run it is in. On
    one thread the large layer shares its run with the small ones, on three
    it runs apart; the bits are the layer-by-layer run's either way."""
    from qelv.api import session

    monkeypatch.setenv("QELV_THREADS", threads)
    # The first convolution takes 6,912 multiply-adds, every other layer
    # fewer than 1,000.
    monkeypatch.setattr(session, "SMALL_WORK", 5000)
    q = _float_session(tmp_path)
    try:
        x = np.random.default_rng(12).standard_normal((1, 3, 8, 8)).astype(np.float32)
        sim = Simulator(q.qelv_base, log=False)
        got = sim.inference([x], ["nchw"], [0])
        runs = [(start, stop) for start, stop, merged in sim.units if merged]
        assert runs
        assert (sim.units[0][1] > 1 and sim.units[0][2]) == (threads == "1")
        for start, stop in runs:
            count = sim.sess_list[start].get_session_options().intra_op_num_threads
            alone = {s.sess.get_session_options().intra_op_num_threads for s in sim._layer_sessions(start, stop)}
            assert alone == {count}, (start, stop)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        want = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


def test_a_passed_through_list_reaches_a_merged_run_as_it_reaches_a_layer(tmp_path, monkeypatch):
    """A model input passed through as nested lists (of values and with a
    NaN) gives the bits of the layer-by-layer run."""
    q = _float_session(tmp_path)
    try:
        base = q.qelv_base
        x = np.random.default_rng(11).standard_normal((1, 3, 8, 8)).astype(np.float32)
        nan = x.copy()
        nan[0, 1, 2, 3] = np.nan
        merged = Simulator(base, log=False)
        got = [merged.inference([v.tolist()], ["nchw"], [1]) for v in (x, nan)]
        assert any(m for *_, m in merged.units)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        alone = Simulator(base, log=False)
        for v, outs in zip((x, nan), got):
            want = alone.inference([v.tolist()], ["nchw"], [1])
            assert all(np.array_equal(a, b) for a, b in zip(_bits(outs), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("copy", ["Relu", "Concat"])
@pytest.mark.parametrize("through", [0, 1])
def test_a_copy_of_a_model_input_is_rounded_in_a_merged_run(tmp_path, monkeypatch, through, copy):
    """A Relu that reads the model input, or a Concat that reads it after a
    layer's rounded output (handed on as given when passed through, so off
    the float16 grid), rounds its output in the merged run as its layer
    does. 16 channels: the Concat stays one (of 3, the optimiser makes it
    convolutions)."""
    c = 16 if copy == "Concat" else 3
    nodes = [h.make_node("Relu", ["x"], ["r"])]
    if copy == "Concat":
        nodes.append(h.make_node("Concat", ["r", "x"], ["k"], axis=1))
        copied = ("k", [1, 2 * c, 4, 4])
    else:
        copied = ("r", [1, c, 4, 4])
    depth = copied[1][1]
    w = nh.from_array(np.random.default_rng(13).standard_normal((2, depth, 1, 1)).astype(np.float32), "w")
    nodes.append(h.make_node("Conv", [copied[0], "w"], ["y"]))
    g = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, c, 4, 4])],
                     [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in (("y", [1, 2, 4, 4]), copied)], [w])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, str(tmp_path / "m.onnx"))
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
    assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert q.build(do_quantization=False) == 0
    try:
        assert [n.op_type for n in q.qelv_base.ir.node] == [n.op_type for n in nodes]
        x = (1 + np.arange(16 * c, dtype=np.float32).reshape(1, c, 4, 4) * 2.0 ** -12).astype(np.float32)
        merged = Simulator(q.qelv_base, log=False)
        got = merged.inference([x], ["nchw"], [through])
        assert any(m for *_, m in merged.units)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        want = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [through])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


def test_a_transposed_matmul_operand_gives_the_bits_of_its_layer(tmp_path, monkeypatch):
    """A Transpose of a rounded tensor read by a MatMul in the same run: the
    runtime would fold the pair into a FusedMatMul, whose sums of a
    transposed first operand end in other bits than the MatMul of the
    layer's own session."""
    shape = [1, 12, 257, 50]
    g = h.make_graph([h.make_node("Relu", ["x"], ["r"]), h.make_node("Transpose", ["r"], ["t"], perm=[0, 1, 3, 2]),
                      h.make_node("Relu", ["z"], ["s"]), h.make_node("MatMul", ["t", "s"], ["y"])], "g",
                     [h.make_tensor_value_info(n, T.FLOAT, shape) for n in "xz"],
                     [h.make_tensor_value_info("y", T.FLOAT, [1, 12, 50, 50])])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, str(tmp_path / "m.onnx"))
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * 12] * 2, std_values=[[1] * 12] * 2) == 0
    assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert q.build(do_quantization=False) == 0
    try:
        rng = np.random.default_rng(14)
        xs = [rng.standard_normal(shape).astype(np.float32) for _ in range(2)]
        merged = Simulator(q.qelv_base, log=False)
        got = merged.inference(xs, ["nchw"] * 2, [1, 1])
        assert merged.units == [(0, 4, True)]
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        want = Simulator(q.qelv_base, log=False).inference(xs, ["nchw"] * 2, [1, 1])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


def test_a_copy_of_a_tensor_of_another_entry_is_rounded(tmp_path, monkeypatch):
    """The grouped convolution's output kept in single precision (an entry
    of float32, as a hybrid build gives a layer): the channel shuffle's
    Reshape that reads it, first in a merged run, rounds its output as its
    layer does."""
    q = _float_session(tmp_path, [("v2", [1, 4, 8, 8])])
    try:
        q.qelv_base.quantizer.quant_tab["c2"]["dtype"] = "float32"
        x = (np.random.default_rng(15).standard_normal((1, 3, 8, 8)) * 3).astype(np.float32)
        merged = Simulator(q.qelv_base, log=False)
        got = merged.inference([x], ["nchw"], [0])
        assert any(m for *_, m in merged.units)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        want = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("nan", [False, True], ids=["merged", "one-by-one"])
def test_a_one_call_simulator_drops_every_session_it_ran(tmp_path, monkeypatch, nan):
    """A simulator for one call drops each session once it has run: the
    merged runs' (the first reads the model input), the per-layer ones of a
    run that a NaN sends one by one, and the plain layers'."""
    import gc
    import weakref

    from qelv.api import session

    made = []
    real = session.runtime_session

    def recorded(*args, **kwargs):
        sess = real(*args, **kwargs)
        made.append(weakref.ref(sess._sess))
        return sess

    monkeypatch.setattr(session, "runtime_session", recorded)
    monkeypatch.setattr(sm, "runtime_session", recorded)
    q = _float_session(tmp_path)
    try:
        x = np.ones((1, 3, 8, 8), np.float32)
        if nan:
            x[0, 1, 2, 3] = np.nan
        sim = Simulator(q.qelv_base, log=False, infer_once=True)
        sim.inference([x], ["nchw"], [0])
        assert any(m for *_, m in sim.units) and len(made) > len(sim.units) * nan
        gc.collect()
        assert [r() for r in made if r() is not None] == []
    finally:
        q.release()


def _shuffle_block(path, c, m, groups, height, width, batch, bias, squeezed=False):
    """A block of ShuffleNet's form: a grouped pointwise Conv of ``c`` into
    ``m`` channels and its Relu, the channel shuffle (Reshape, Transpose,
    Reshape; ``squeezed``: of one image without its batch axis, as the
    light ShuffleNet has it), a depthwise 3x3 Conv, a grouped pointwise
    Conv back to ``c`` channels, Sum with the block's input and Relu (every
    grouped pointwise layer is made dense by the build)."""
    rng = np.random.default_rng(c * 7 + m + groups)

    def w(name, *shape):
        return nh.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)

    def conv(x, weight, b, out, **kw):
        return h.make_node("Conv", [x, weight] + ([b] if bias else []), [out], **kw)

    nodes = [conv("x", "w1", "b1", "c1", group=groups), h.make_node("Relu", ["c1"], ["r1"]),
             h.make_node("Reshape", ["r1", "split"], ["g1"]),
             h.make_node("Transpose", ["g1"], ["t1"], perm=[1, 0, 2, 3] if squeezed else [0, 2, 1, 3, 4]),
             h.make_node("Reshape", ["t1", "joined"], ["s0"]),
             conv("s0", "w2", "b2", "c2", group=m, pads=[1, 1, 1, 1]),
             conv("c2", "w3", "b3", "c3", group=groups), h.make_node("Sum", ["c3", "x"], ["s1"]),
             h.make_node("Relu", ["s1"], ["y"])]
    inits = [w("w1", m, c // groups, 1, 1), w("w2", m, 1, 3, 3), w("w3", c, m // groups, 1, 1),
             nh.from_array(np.array([batch, groups, m // groups, height, width][squeezed:], np.int64), "split"),
             nh.from_array(np.array([batch, m, height, width], np.int64), "joined")]
    if bias:
        inits += [w("b1", m), w("b2", m), w("b3", c)]
    g = h.make_graph(nodes, "block", [h.make_tensor_value_info("x", T.FLOAT, [batch, c, height, width])],
                     [h.make_tensor_value_info("y", T.FLOAT, [batch, c, height, width]),
                      h.make_tensor_value_info("c1", T.FLOAT, [batch, m, height, width])], inits)
    model = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


# input channels, bottleneck channels, groups, height, width, batch, bias,
# values ("normal"; "zeros": +0 and -0 among them; "tiny": float16
# subnormals; "inf" and "nan" at a few places)
SHUFFLE_BLOCKS = [
    (48, 24, 2, 14, 14, 1, True, "normal"),
    (96, 48, 3, 7, 7, 1, True, "normal"),      # 49 outputs per image: blocks of 256
    (272, 68, 4, 7, 9, 2, False, "normal"),    # 272 inputs: past the first block of 128 (and of 256)
    (264, 64, 8, 8, 8, 2, True, "normal"),     # 64 outputs: still 256
    (264, 72, 8, 5, 13, 1, True, "zeros"),     # 65 outputs: 128
    (136, 136, 4, 14, 14, 1, False, "zeros"),  # no bias: the sign of a zero sum reaches the output
    (136, 68, 2, 7, 7, 2, False, "tiny"),
    (144, 48, 3, 7, 7, 1, True, "inf"),
    (144, 48, 3, 7, 7, 1, True, "nan"),
    (48, 24, 2, 14, 14, 1, True, "normal squeezed"),
    (136, 136, 4, 14, 14, 1, False, "zeros squeezed"),
]


@pytest.mark.parametrize("c,m,groups,height,width,batch,bias,values", SHUFFLE_BLOCKS)
def test_grouped_pointwise_layers_alone_give_the_merged_runs_bits(tmp_path, monkeypatch, c, m, groups, height,
                                                                   width, batch, bias, values):
    """On one thread the dense-made grouped pointwise layers of a float build
    run outside the merged sessions through the runtime-order product, the
    depthwise one through the simulator's own sum, and runs of Sum and Relu
    are added up by the simulator itself: the outputs
    are the bits of the simulator that runs the whole graph as one merged
    session."""
    monkeypatch.setenv("QELV_THREADS", "1")
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
    values, squeezed = values.split()[0], values.endswith("squeezed")
    assert q.load_onnx(_shuffle_block(str(tmp_path / "m.onnx"), c, m, groups, height, width, batch, bias,
                                      squeezed)) == 0
    assert q.build(do_quantization=False) == 0
    try:
        base = q.qelv_base
        rng = np.random.default_rng(c + m)
        x = (rng.standard_normal((batch, c, height, width)) * 2).astype(np.float32)
        if values == "zeros":
            x[:, :, : height // 2] = 0
            x[:, ::3, : height // 2] = -0.0
        elif values == "tiny":
            x *= np.float32(2.0 ** -20)
        elif values in ("inf", "nan"):
            x.reshape(-1)[[3, x.size // 2, x.size - 1]] = np.inf if values == "inf" else np.nan
        sums = []
        monkeypatch.setattr(sm, "_elementwise_values",
                            lambda *a, f=sm._elementwise_values: sums.append(f(*a)) or sums[-1])
        sim = Simulator(base, log=False)
        got = sim.inference([x], ["nchw"], [0])
        if values in ("normal", "zeros"):
            assert len(sm._ordered_alone(sim, base.ir.create_ir_layers(log=False)[0])) == 3
            # the channel shuffle and the Sum with its Relu, each one native pass
            assert sum(s is not None for s in sums) == 2
            assert sorted(op for steps in sim._elementwise.values() if steps for op, *_ in steps) == [
                "ReluShuffle", "SumRelu"]
        monkeypatch.setattr(sm, "_ordered_alone", lambda *a: set())
        monkeypatch.setattr(sm, "_elementwise_run", lambda *a: None)
        whole = Simulator(base, log=False)
        want = whole.inference([x], ["nchw"], [0])
        assert len(whole.units) < len(sim.units)
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
        assert all(np.array_equal(a, b) for a, b in zip(_bits(sim.inference([x], ["nchw"], [0])), _bits(want)))
    finally:
        q.release()


def _int8_block(tmp_path, c, m, groups, height, width, batch, bias):
    """A session holding an int8 build of ``_shuffle_block``, calibrated on
    two random samples, and the generator that made them."""
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
    assert q.load_onnx(_shuffle_block(str(tmp_path / "m.onnx"), c, m, groups, height, width, batch, bias)) == 0
    rng = np.random.default_rng(c)
    lines = []
    for i in range(2):
        np.save(tmp_path / "s{}.npy".format(i), rng.standard_normal((batch, height, width, c)).astype(np.float32))
        lines.append(str(tmp_path / "s{}.npy".format(i)))
    (tmp_path / "data.txt").write_text("\n".join(lines) + "\n")
    assert q.build(do_quantization=True, dataset=str(tmp_path / "data.txt")) == 0
    return q, rng


@pytest.mark.parametrize("c,m,groups,height,width,batch,bias", [(48, 24, 2, 14, 14, 1, True),
                                                                 (136, 68, 4, 7, 9, 2, False)])
def test_an_int8_depthwise_layer_summed_by_the_simulator_gives_its_sessions_bits(tmp_path, monkeypatch, c, m, groups,
                                                                                   height, width, batch, bias):
    """In an int8 build the depthwise layer of the block takes the
    simulator's own sum of its fake-quantised weights and bias, requantised
    in the same pass, results of zero among them: the outputs are the bits
    of the simulator whose depthwise layer always runs its session."""
    import libvecmath

    monkeypatch.setenv("QELV_THREADS", "1")
    q, rng = _int8_block(tmp_path, c, m, groups, height, width, batch, bias)
    try:
        x = (rng.standard_normal((batch, c, height, width)) * 2).astype(np.float32)
        sums = []
        monkeypatch.setattr(libvecmath, "depthwise3x3",
                            lambda *a, f=libvecmath.depthwise3x3: sums.append(f(*a)) or sums[-1])
        sim = Simulator(q.qelv_base, log=False)
        got = sim.inference([x], ["nchw"], [0])
        # Without a bias the Relu's zeros give results of zero, whose sign
        # the requantised codes do not keep: the simulator's sum all the same.
        assert len(sums) == 1 and sums[0] is not None
        # The shuffle, the Sum, the Relus and the requantised convolutions
        # took their steps straight; the general path gives their bits.
        assert {"kept", "fake", "stored"} <= {step[0] for step in sim.steady_steps.values() if step}
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(sim.inference([x], ["nchw"], [0]))))
        monkeypatch.setattr(Simulator, "_steady_step", lambda *a: None)
        general = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [0])
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(general)))
        monkeypatch.setattr(sm, "_depthwise_plan", lambda *a: None)
        sums.clear()
        want = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [0])
        assert not sums
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


def test_later_calls_of_an_int8_simulator_give_the_bits_of_a_new_one(tmp_path, monkeypatch):
    """One int8 simulator called on inputs of every kind in turn (NaNs of
    other payloads, infinities, zeros of either sign, huge values), then
    with each layer output named in DEBUG_SKIP_FAKE: every call gives the
    bits of a new simulator that runs only that call, whose layers take the
    general path."""
    monkeypatch.setenv("QELV_THREADS", "1")
    c, m, groups, height, width, batch = 136, 68, 4, 7, 9, 2
    q, rng = _int8_block(tmp_path, c, m, groups, height, width, batch, False)
    try:
        xs = []
        for kind in ("normal", "nan", "inf", "zeros", "-0", "huge"):
            x = (rng.standard_normal((batch, c, height, width)) * 2).astype(np.float32)
            if kind == "nan":
                x.reshape(-1)[[3, 500, x.size - 1]] = np.nan
                x.view(np.uint32).reshape(-1)[777] = 0xFFC01234
            elif kind == "inf":
                x.reshape(-1)[[3, 500]] = [np.inf, -np.inf]
            elif kind == "zeros":
                x[:, :, :4] = 0
                x[:, ::3, :4] = -0.0
            elif kind == "-0":
                x[:] = -0.0
            elif kind == "huge":
                x *= np.float32(1e30)
            xs.append(x)
        names = [name for node in q.qelv_base.ir.node for name in node.output]
        calls = [(x, []) for x in xs] + [(xs[0], [name]) for name in names]
        sim = Simulator(q.qelv_base, log=False)
        got = []
        for x, skipped in calls:
            monkeypatch.setattr(sm, "DEBUG_SKIP_FAKE", skipped)
            got.append(sim.inference([x], ["nchw"], [0]))
        monkeypatch.setattr(Simulator, "_steady_step", lambda *a: None)
        monkeypatch.setattr(Simulator, "_grid_kept", Simulator._keeps_grid)
        for (x, skipped), outs in zip(calls, got):
            monkeypatch.setattr(sm, "DEBUG_SKIP_FAKE", skipped)
            want = Simulator(q.qelv_base, log=False).inference([x], ["nchw"], [0])
            assert all(np.array_equal(a, b) for a, b in zip(_bits(outs), _bits(want))), skipped
    finally:
        q.release()


@pytest.mark.parametrize("values", ["inf", "nan"])
def test_a_layer_alone_makes_its_session_on_one_thread_when_a_later_call_needs_it(tmp_path, monkeypatch, values):
    """The session of a grouped pointwise layer that runs alone is made by
    the first call that the runtime-order product does not serve (an input
    that is not finite), with the one thread that the layer was chosen for,
    though the toolkit's thread count has grown by then: its outputs are the
    bits of the layer-by-layer run made on one thread throughout."""
    c, m, groups, size = 128, 512, 4, 28  # work enough to share out over several threads
    monkeypatch.setenv("QELV_THREADS", "1")
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
    assert q.load_onnx(_shuffle_block(str(tmp_path / "m.onnx"), c, m, groups, size, size, 1, True)) == 0
    assert q.build(do_quantization=False) == 0
    try:
        base = q.qelv_base
        rng = np.random.default_rng(5)
        finite = (rng.standard_normal((1, c, size, size)) * 2).astype(np.float32)
        bad = finite.copy()
        bad.reshape(-1)[[7, bad.size // 3]] = np.inf if values == "inf" else np.nan
        sim = Simulator(base, log=False)
        first = sim.inference([finite], ["nchw"], [0])
        # (The depthwise layer and the second grouped one; the first reads
        # the model input: its session is made with the others.)
        alone = [s for s in sim.sess_list if isinstance(s, sm._AloneLayer)]
        assert len(alone) == 2 and all(s._session is None for s in alone)
        monkeypatch.setenv("QELV_THREADS", "4")
        later = sim.inference([bad], ["nchw"], [0])
        assert all(sm._session_threads(s._session) == 1 for s in alone)
        monkeypatch.setenv("QELV_THREADS", "1")
        monkeypatch.setattr(sm, "_ordered_alone", lambda *a: set())
        monkeypatch.setattr(sm, "_elementwise_run", lambda *a: None)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        plain = Simulator(base, log=False)
        for got, x in ((first, finite), (later, bad)):
            want = plain.inference([x], ["nchw"], [0])
            assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


def _elementwise_model(path, broadcast):
    """Relu of the input x, Add of it and x, Sum of that and the Relu, then
    (``broadcast``) Add of an input z of one value per channel, and a Relu;
    the first Relu and the Sum are graph outputs too."""
    nodes = [h.make_node("Relu", ["x"], ["r"]), h.make_node("Add", ["r", "x"], ["a"]),
             h.make_node("Sum", ["a", "r"], ["s"])]
    inputs = [h.make_tensor_value_info("x", T.FLOAT, [1, 4, 8, 8])]
    last = "s"
    if broadcast:
        nodes.append(h.make_node("Add", ["s", "z"], ["b"]))
        inputs.append(h.make_tensor_value_info("z", T.FLOAT, [1, 4, 1, 1]))
        last = "b"
    nodes.append(h.make_node("Relu", [last], ["y"]))
    g = h.make_graph(nodes, "sums", inputs, [h.make_tensor_value_info(n, T.FLOAT, [1, 4, 8, 8]) for n in "rsy"])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, path)
    return path


@pytest.mark.parametrize("broadcast", [False, True], ids=["same-shapes", "broadcast"])
def test_sums_and_relus_of_inputs_passed_through_are_rounded_as_layer_by_layer(tmp_path, monkeypatch, broadcast):
    """A run of Relu, Add and Sum whose first Relu reads a model input passed
    through (float32 values that are no float16 ones: past its range, between
    its steps, below its subnormals, -0) rounds every output as the layers
    one by one do; with a broadcast Add the run keeps its merged session."""
    monkeypatch.setenv("QELV_THREADS", "1")
    q = QELV(verbose=False)
    n = 2 if broadcast else 1
    assert q.config(target_platform="zq1530", mean_values=[[0] * 4] * n, std_values=[[1] * 4] * n) == 0
    assert q.load_onnx(_elementwise_model(str(tmp_path / "m.onnx"), broadcast)) == 0
    assert q.build(do_quantization=False) == 0
    try:
        base = q.qelv_base
        rng = np.random.default_rng(11)
        x = (rng.standard_normal((1, 4, 8, 8)) * np.float32(1.2345)).astype(np.float32)
        x.flat[:6] = [70000.0, -70000.0, 1e-9, -1e-9, -0.0, 3e-5]
        feeds = [x, (rng.standard_normal((1, 4, 1, 1)) * 3).astype(np.float32)][:n]
        computed = []
        monkeypatch.setattr(sm, "_elementwise_values",
                            lambda steps, fm, f=sm._elementwise_values: computed.append(f(steps, fm)) or computed[-1])
        got = Simulator(base, log=False).inference(feeds, ["nchw"] * n, [1] * n)
        assert any(c is not None for c in computed) != broadcast
        monkeypatch.setattr(sm, "_elementwise_run", lambda *a: None)
        monkeypatch.setattr(sm, "_rounded_run", lambda *a: 1)
        want = Simulator(base, log=False).inference(feeds, ["nchw"] * n, [1] * n)
        assert all(np.array_equal(a, b) for a, b in zip(_bits(got), _bits(want)))
    finally:
        q.release()


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_a_resize_of_an_empty_roi_between_transposes_runs_in_a_merged_run(platform, tmp_path, monkeypatch):
    """Transpose, PRelu, nearest Resize (an empty roi), HardSigmoid,
    Transpose, a float build: the merged run's model declared the Resize's
    constants as inputs too, so ONNX Runtime's layout pass permuted the
    empty roi at run time (a Gather of nothing) and the simulator's run
    failed. Both host runs against ONNX Runtime, values of both signs."""
    monkeypatch.chdir(tmp_path)
    x = np.random.default_rng(2).standard_normal((1, 3, 4, 10)).astype(np.float32)
    nodes = [h.make_node("Transpose", ["x"], ["t0"], perm=[0, 3, 1, 2]),
             h.make_node("PRelu", ["t0", "slope"], ["t1"]),
             h.make_node("Resize", ["t1", "roi", "scales"], ["t2"], mode="nearest",
                         coordinate_transformation_mode="align_corners", nearest_mode="floor"),
             h.make_node("HardSigmoid", ["t2"], ["t3"]),
             h.make_node("Transpose", ["t3"], ["y"], perm=[0, 2, 3, 1])]
    inits = [nh.from_array(np.linspace(-0.5, 0.5, 10, dtype=np.float32).reshape(10, 1, 1), "slope"),
             nh.from_array(np.zeros(0, np.float32), "roi"), nh.from_array(np.array([1, 1, 2, 2], np.float32), "scales")]
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, x.shape)],
                                      [h.make_tensor_value_info("y", T.FLOAT, None)], inits),
                         opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, "m.onnx")
    want = ort_session(model.SerializeToString()).run(None, {"x": x})[0]
    q = QELV(verbose=False)
    assert q.config(target_platform=platform) == 0 and q.load_onnx("m.onnx") == 0
    assert q.build(do_quantization=False) == 0
    for target in ("compiler", None):
        assert q.init_runtime(target=target) == 0
        got = q.inference(inputs=[x], data_format="nchw")
        assert got is not None, target
        np.testing.assert_allclose(np.asarray(got[0], np.float32).reshape(want.shape), want, rtol=1e-2, atol=1e-2)
    q.release()
