"""The four-dimensional Y [S, D, N, H] of an LSTM that the model's output
alone reads leaves the Lite, V2 and T3 NPUs as the rows the chain writes: each
step's copy puts the direction's hidden states (N items of H) into Y, the
output operator unpacks those rows into its host-layout tensor and casts
them to float32. The compiled tasks are replayed on byte buffers, the
chain's hidden states taken from ONNX Runtime's Y: what the host reads is
ONNX Runtime's Y in its own order. Where Y feeds another NPU operator, or
where a step holds several items, the layer stays on the CPU. The final
states Y_h and Y_c [D, N, H] leave it as the values the chain writes one
after the other, unpacked as rows too."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import Int8Build, write_dataset  # noqa: E402
from test_channel_bias_records import Compiled  # noqa: E402
from test_emit_lite_model_ends import replay_unpack_task  # noqa: E402
from test_lite_models import (LIB, NPU, expect_qdq_outputs, float_host_run, npu_operators, rank_values,  # noqa: E402
                              recurrent_model, samples)
from v2_replay import replay, replay_unpack  # noqa: E402
from v2_tasks import address, field  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

GENERATION = {"zq1410": ("lite", 8), "zq1420": ("lite", 8), "zq1530": ("v2", 16), "zv0710": ("t3", 16),
              "zv0720": ("t3", 16)}
STEPS = 5


def described(task):
    regs, patches = task
    return {"registers": regs, "patches": patches}


def layer_tasks(data):
    for kind in ("LSTM", "cxLSTM"):
        tasks = Compiled(data, kind).tasks
        if tasks:
            return [described(t) for t in tasks]
    raise AssertionError("no recurrent layer on the NPU")


def zone_row(h, atom, itemsize):
    """The hidden states of one step [N, H] as the chain holds them: one
    line of N positions per atom of channels (the last atom padded), the
    line rounded up to 4 positions for more than one item."""
    n, hidden = h.shape
    c2 = atom // itemsize
    groups = -(-hidden // c2)
    plane = n if n < 2 else -(-n // 4) * 4
    padded = np.zeros((n, groups * c2), h.dtype)
    padded[:, :hidden] = h
    row = np.zeros((groups, plane, c2), h.dtype)
    row[:, :n, :] = padded.reshape(n, groups, c2).transpose(1, 0, 2)
    return row.tobytes()


def cast_count(task, generation):
    """Values one cast task converts: its cube's width x height x channels."""
    return ((field(task, "Reg4030Bits0_13", generation) + 1) * (field(task, "Reg4034Bits0_13", generation) + 1)
            * (field(task, "Reg403CBits0_13", generation) + 1))


def replayed_y(data, y, dtype, platform):
    """What the host reads of Y after the chain's copies, the output's
    unpack and (float16) its float32 cast, replayed with the chain's hidden
    state of step t, direction d set to y[t, d] before that step's copy:
    (the unpacked values [S, D, N, H], the float32 values or None)."""
    generation, atom = GENERATION[platform]
    itemsize = np.dtype(dtype).itemsize
    S, D, N, H = y.shape
    copies = [t for t in layer_tasks(data) if address(t, 0x4020)[0] == "y"]
    # The chain runs the forward direction's steps, then the reverse ones.
    order = [(t, d) for d in range(D) for t in (range(S) if D == 2 and d == 0 else range(S - 1, -1, -1))]
    assert len(copies) == len(order)
    zone = address(copies[0], 0x5018)[0]
    size = S * D * N * H
    buffers = {zone: bytearray(1 << 16), "y": bytearray(size * itemsize), "y_cxSecondary": bytearray(size * itemsize)}
    for task, (t, d) in zip(copies, order):
        off = address(task, 0x5018)[1]
        row = zone_row(y[t, d].astype(dtype), atom, itemsize)
        buffers[zone][off:off + len(row)] = row
        replay([task], buffers, dtype, atom, generation)
    host, floats = output_values(data, "y", buffers, dtype, platform, size)
    return host.reshape(S, D, N, H), None if floats is None else floats.reshape(S, D, N, H)


def output_values(data, name, buffers, dtype, platform, count):
    """What the host reads of the output `name` whose NPU bytes are
    buffers[name]: its output operator's unpack into the host tensor and
    (float16) the float32 cast into the output are replayed, and the first
    `count` values of each taken (the unpacked values, the float32 values or
    None)."""
    generation, atom = GENERATION[platform]
    itemsize = np.dtype(dtype).itemsize
    host_name = name + "_cxSecondary"
    out = [described(t) for t in Compiled(data, "OutputOperator").tasks]
    unpack = [t for t in out if address(t, 0x5018)[0] == name and address(t, 0x4020)[0] == host_name]
    cast = [t for t in out if address(t, 0x5018)[0] == host_name]
    assert unpack and cast
    for t in unpack:
        if generation == "lite":
            replay_unpack_task(t, buffers[name], buffers[host_name], atom)
        else:
            replay_unpack(t, buffers, atom, generation, lane=2 if generation == "v2" else 4)
    host = np.frombuffer(bytes(buffers[host_name]), dtype)[:count]
    # The cast chunks read the unpacked values from the start, one after
    # the other, and cover them all, padding only the last atom.
    counts = [cast_count(t, generation) for t in cast]
    assert [address(t, 0x5018)[1] for t in cast] == list(np.cumsum([0] + counts[:-1]) * itemsize)
    group = atom // itemsize
    assert sum(counts) == -(-count // group) * group, (count, counts)
    if dtype != np.float16:
        return host, None
    floats = bytearray(4 * sum(counts))
    for t, n in zip(cast, counts):
        src, dst = address(t, 0x5018)[1], address(t, 0x4020)
        assert dst[0] == name
        values = np.frombuffer(bytes(buffers[host_name][src:src + 2 * n]), np.float16)
        floats[dst[1]:dst[1] + 4 * n] = values.astype(np.float32).tobytes()
    return host, np.frombuffer(bytes(floats), np.float32)[:count]


def lstm_y_model(direction, batch, reader=False, hidden=16):
    """recurrent_model's LSTM; with `reader`, Y also feeds a Relu whose
    result is a further output."""
    m = recurrent_model("LSTM", direction, True, 0, hidden, batch=batch)
    if reader:
        m.graph.node.append(helper.make_node("Relu", ["y"], ["r"]))
        m.graph.output.append(helper.make_tensor_value_info(
            "r", TensorProto.FLOAT, [d.dim_value for d in m.graph.output[0].type.tensor_type.shape.dim]))
    return m


def layer_target(data, tmp_path):
    ops = npu_operators(data, tmp_path)
    return (ops.get("LSTM") or ops.get("cxLSTM")).get("ExecTarget")


# float16 atoms: 4 values on zq1410, 8 on zq1530.
@pytest.mark.parametrize("platform, hidden", [("zq1410", 16), ("zq1410", 20), ("zq1530", 16), ("zq1530", 24)])
def test_float_y_read_by_the_output_leaves_the_npu_in_onnx_order(tmp_path, monkeypatch, platform, hidden):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm_y_model("reverse", 1, hidden=hidden), path)
    shape = [STEPS, 1, 8]
    xs = samples(shape, 1)
    data, outs = float_host_run(path, shape, xs, platform=platform)
    assert layer_target(data, tmp_path) == NPU
    session = ort_session(path)
    y = session.run(["y"], {"x": xs[0]})[0]
    np.testing.assert_allclose(outs[0][0].reshape(y.shape), y, atol=4e-3)
    host, floats = replayed_y(data, y, np.float16, platform)
    np.testing.assert_allclose(host.astype(np.float32), y, atol=2e-3)
    np.testing.assert_array_equal(floats, host.astype(np.float32))


@pytest.mark.parametrize("platform", ["zq1410", "zv0710"])
def test_int8_y_read_by_the_output_leaves_the_npu_in_onnx_order(tmp_path, monkeypatch, platform):
    """The int8 chains of zq1410 and zv0710: the unpacked int8 rows are Y's
    quantised values in ONNX order; the host run follows the QDQ model."""
    monkeypatch.chdir(tmp_path)
    # T3 models hold their table of operators in the full form.
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm_y_model("reverse", 1), path)
    shape = [STEPS, 1, 8]
    build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), [[0.0]], [[1.0]],
                      method="layer", platform=platform)
    assert layer_target(build.qelv, tmp_path) == NPU
    expect_qdq_outputs(build, tmp_path)
    x = samples(shape, 1)[0]
    y = ort_session(path).run(["y"], {"x": x})[0]
    scales, zero_points, _ = Compiled(build.qelv, "LSTM").tensors["y"]
    q = np.clip(np.rint(y / scales[0]) + zero_points[0], -128, 127).astype(np.int8)
    host, _ = replayed_y(build.qelv, q.astype(np.float32), np.int8, platform)
    np.testing.assert_array_equal(host, q)


@pytest.mark.parametrize("platform, direction, batch, reader, hidden", [
    ("zq1410", "reverse", 3, False, 16),   # several items: the chain holds a step's items in atoms of H
    ("zq1410", "bidirectional", 2, False, 16),
    ("zq1530", "reverse", 2, False, 16),
    ("zq1410", "reverse", 1, True, 16),    # Y also feeds an NPU operator
    ("zq1530", "reverse", 1, True, 16),
    ("zq1530", "reverse", 1, False, 20),   # rows of H not whole atoms
    ("zv0710", "reverse", 2, False, 16),   # (an int8 build)
    ("zv0710", "reverse", 1, True, 16),
])
def test_other_read_four_dimensional_ys_stay_on_the_cpu(tmp_path, monkeypatch, platform, direction, batch, reader,
                                                        hidden):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm_y_model(direction, batch, reader, hidden), path)
    shape = [STEPS, batch, 8]
    if platform == "zv0710":
        monkeypatch.setenv("QELV_MODEL_TYPE", "full")
        means = rank_values(shape)
        build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), means,
                          [[1.0] * len(means[0])], method="layer", platform=platform)
        assert "LSTM" in [kind for kind, _ in build.cpu_operators], build.cpu_operators
        expect_qdq_outputs(build, tmp_path, shape)
        return
    xs = samples(shape, 1)
    data, outs = float_host_run(path, shape, xs, platform=platform)
    assert layer_target(data, tmp_path) != NPU
    y = ort_session(path).run(["y"], {"x": xs[0]})[0]
    np.testing.assert_allclose(outs[0][0].reshape(y.shape), y, atol=4e-3)


@pytest.mark.parametrize("platform, direction, quantise, name", [
    ("zq1410", "reverse", False, "y"),               # a plain LSTM's Y [S, D, N, H] on the NPU
    ("zq1530", "reverse", False, "y"),
    ("zv0710", "reverse", True, "y"),
    ("zq1410", "forward", False, "LSTM_y_cxout"),    # a cxLSTM's "(sn)c" Y [S x N, D x H, 1, 1]
    ("zq1530", "bidirectional", False, "LSTM_y_cxout"),
    ("zv0710", "bidirectional", True, "LSTM_y_cxout"),
])
def test_the_model_file_describes_a_chain_y_as_the_rows_it_writes(tmp_path, monkeypatch, platform, direction,
                                                                 quantise, name):
    """The chain writes a row a step (both directions' hidden states side by
    side for "(sn)c", one direction's for a plain LSTM's Y): the model file
    describes the feature as those rows, channels in atoms. A cxLSTM's
    "(sn)c" Y keeps its channels on axis 1 (taken for a four-dimensional Y
    [S, D, N, H], it was described as S x H rows of one channel)."""
    from qelv.base.from_compiler.Model import Model

    from test_lite_models import split_container

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm_y_model(direction, 1), path)
    shape = [STEPS, 1, 8]
    if quantise:
        data = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), [[0.0]], [[1.0]],
                         method="layer", platform=platform).qelv
    else:
        data = float_host_run(path, shape, samples(shape, 1), platform=platform)[0]
    graph = Model.GetRootAs(split_container(data)[1], 0).Subgraphs(0)
    names = [graph.Tensors(i).Name().decode() for i in range(graph.TensorsLength())]
    layer = next(graph.Operators(k) for k in range(graph.OperatorsLength())
                 if graph.Operators(k).Type().decode() in ("LSTM", "cxLSTM"))
    assert layer.ExecTarget() == NPU and layer.TasksLength()
    dims = graph.Tensors(names.index(name)).DimsAsNumpy().tolist()
    two = direction == "bidirectional"
    rows, width = (STEPS * (2 if two else 1), 16) if name == "y" else (STEPS, 16 * (2 if two else 1))
    c2 = dims[-1]
    assert dims == [rows, -(-width // c2), 1, 1, c2], dims


def final_state_model(kind, direction, batch, hidden, outputs):
    """recurrent_model's layer whose outputs are the final states of
    `outputs` ("yh", and "yc" of an LSTM) alone."""
    model = recurrent_model(kind, direction, True, 0, hidden, batch=batch, read_y=False)
    dirs = 2 if direction == "bidirectional" else 1
    names = ["", "yh"] + (["yc"] if kind == "LSTM" else [])
    model.graph.node[0].output[:] = [n if n in outputs else "" for n in names]
    del model.graph.output[:]
    for n in outputs:
        model.graph.output.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, [dirs, batch, hidden]))
    return model


# float16 atoms hold 4 values on zq1410 and 8 on zq1530; int8 atoms 8 on
# zq1410 and 16 on zv0710. GRU chains take one item. (The int8 final
# states of several Lite items are replayed with the chain's requantisations
# in test_several_items_of_a_cell_of_one_16_bit_atom_replay_their_outputs.)
@pytest.mark.parametrize("platform, method, kind, direction, batch, hidden, outputs", [
    ("zq1410", "float", "LSTM", "forward", 1, 16, ("yh",)),           # D x N rows of H
    ("zq1410", "float", "LSTM", "bidirectional", 1, 6, ("yh", "yc")),  # one row: H is half atoms
    ("zq1410", "float", "LSTM", "forward", 5, 4, ("yh", "yc")),        # more items than an atom's values
    ("zq1410", "float", "LSTM", "bidirectional", 6, 4, ("yc",)),       # Y_c alone, D x N rows
    ("zq1410", "float", "GRU", "bidirectional", 1, 16, ("yh",)),
    ("zq1410", "layer", "LSTM", "forward", 1, 16, ("yh",)),
    ("zq1530", "float", "LSTM", "bidirectional", 1, 20, ("yh", "yc")),
    ("zq1530", "float", "GRU", "forward", 1, 16, ("yh",)),
    ("zq1530", "layer", "GRU", "forward", 1, 16, ("yh",)),              # (an int8 LSTM stays on the CPU)
    ("zv0710", "layer", "LSTM", "bidirectional", 1, 24, ("yh",)),
])
def test_final_states_leave_the_npu_as_the_chain_writes_them(tmp_path, monkeypatch, platform, method, kind,
                                                              direction, batch, hidden, outputs):
    """The chain writes a final state Y_h or Y_c [D, N, H] as its values one
    after the other (direction d's N x H values from d x N x H), which the
    model file describes: plain dimensions [D, N, H]. The output operator
    unpacks those values as rows of whole atoms (D x N rows of H, else D
    rows of N x H, else one row) and casts them: with the chain's copies
    replayed from distinct values, the bytes read as the description says
    and what the host reads after the unpack and the cast are the values in
    ONNX order. (The unpack took the state as N channels of H positions, an
    atom a position, and cast every position's padding lanes: zq1410 float16
    5 x 4 read 16 of Y_h's 20 values wrong, a 1 x 16 cast 64 values.)"""
    from qelv.base.from_compiler.Model import Model

    from test_lite_models import split_container

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "rnn.onnx")
    onnx.save(final_state_model(kind, direction, batch, hidden, outputs), path)
    shape = [STEPS, batch, 8]
    if method == "float":
        data = float_host_run(path, shape, samples(shape, 1), platform=platform)[0]
    else:
        data = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), rank_values(shape),
                         [[1.0] * batch], method=method, platform=platform).qelv
    graph = Model.GetRootAs(split_container(data)[1], 0).Subgraphs(0)
    described_tensors = {graph.Tensors(i).Name().decode(): graph.Tensors(i) for i in range(graph.TensorsLength())}
    layer = next(graph.Operators(k) for k in range(graph.OperatorsLength())
                 if graph.Operators(k).Type().decode() in ("LSTM", "cxLSTM", "GRU", "cxGRU"))
    assert layer.ExecTarget() == NPU
    tasks = [described(t) for k in ("LSTM", "cxLSTM", "GRU", "cxGRU") for t in Compiled(data, k).tasks]
    generation, atom = GENERATION[platform]
    dtype = np.float16 if method == "float" else np.int8
    itemsize = np.dtype(dtype).itemsize
    dirs = 2 if direction == "bidirectional" else 1
    for k, name in enumerate(outputs):
        values = (np.arange(dirs * batch * hidden) % 100 + 1 + 50 * k).reshape(dirs, batch, hidden)
        if dtype == np.float16:
            values = values / 8
        t = described_tensors[name]
        assert t.Layout() == 0 and t.DimsAsNumpy().tolist() == list(values.shape)
        buffers = {name: bytearray(t.Size()), name + "_cxSecondary": bytearray(described_tensors[
            name + "_cxSecondary"].Size())}
        copies = [c for c in tasks if address(c, 0x4020) and address(c, 0x4020)[0] == name]
        assert len(copies) == dirs
        # Forward direction first.
        for task, d in zip(copies, range(dirs)):
            zone, off = address(task, 0x5018)
            buffers.setdefault(zone, bytearray(1 << 16))
            row = zone_row(values[d].astype(dtype), atom, itemsize)
            buffers[zone][off:off + len(row)] = row
            replay([task], buffers, dtype, atom, generation)
        held = np.frombuffer(bytes(buffers[name][:values.size * itemsize]), dtype)
        np.testing.assert_array_equal(held.reshape(values.shape), values.astype(dtype))
        host, floats = output_values(data, name, buffers, dtype, platform, values.size)
        np.testing.assert_array_equal(host.reshape(values.shape), values.astype(dtype))
        if floats is not None:
            np.testing.assert_array_equal(floats.reshape(values.shape), values.astype(np.float32))


@pytest.mark.parametrize("batch, on_npu", [(5, False), (4, True)])
def test_a_final_state_of_more_items_than_an_atom_feeds_only_the_outputs(tmp_path, monkeypatch, batch, on_npu):
    """An operator other than the outputs reads Y_h [1, N, 4] as a feature
    of N channels, an atom of them a position, where the chain wrote the
    items one after the other: with more items than the 4 float16 values of
    a zq1410 atom, a Relu's result came out 16 of 20 values out of place.
    Such a layer runs on the CPU; one of 4 items stays."""
    monkeypatch.chdir(tmp_path)
    model = final_state_model("LSTM", "forward", batch, 4, ("yh",))
    model.graph.node.append(helper.make_node("Relu", ["yh"], ["r"]))
    model.graph.output[0].name = "r"
    path = str(tmp_path / "rnn.onnx")
    onnx.save(model, path)
    shape = [STEPS, batch, 8]
    xs = samples(shape, 1)
    data, outs = float_host_run(path, shape, xs, platform="zq1410")
    assert (layer_target(data, tmp_path) == NPU) == on_npu
    r = ort_session(path).run(["r"], {"x": xs[0]})[0]
    np.testing.assert_allclose(outs[0][0].reshape(r.shape), r, rtol=2e-2, atol=2e-2)


def replayed_states(data, values, dtype, platform, direction):
    """Y and Y_h as the chain's copies leave them, replayed with the
    hidden states of `values` ({"y": [S, D, N, H], "yh": [D, N, H]}) set
    before each copy: {output: its first bytes read as values' rows}."""
    generation, atom = GENERATION[platform]
    itemsize = np.dtype(dtype).itemsize
    y, yh = values["y"], values["yh"]
    S, D = y.shape[:2]
    tasks = layer_tasks(data)
    targets = {}
    for t in tasks:
        dst, src = address(t, 0x4020), address(t, 0x5018)
        if dst and src and "zone" in src[0] and "zone" not in dst[0]:
            targets.setdefault(dst[0], []).append(t)
    found = {}
    for name, copies in targets.items():
        if len(copies) == S * D:
            # Forward steps first, then the reverse ones.
            ref = y
            order = [y[t, d] for d in range(D)
                     for t in (range(S) if d == 0 and direction != "reverse" else range(S - 1, -1, -1))]
        else:
            assert len(copies) == D, (name, len(copies))
            ref, order = yh, [yh[d] for d in range(D)]
        zone = address(copies[0], 0x5018)[0]
        buffers = {zone: bytearray(1 << 16), name: bytearray(ref.size * itemsize + 4096)}
        for task, h in zip(copies, order):
            off = address(task, 0x5018)[1]
            row = zone_row(h.astype(dtype), atom, itemsize)
            buffers[zone][off:off + len(row)] = row
            replay([task], buffers, dtype, atom, generation)
        key = "y" if ref is y else "yh"
        found[key] = np.frombuffer(bytes(buffers[name][:ref.size * itemsize]), dtype).reshape(ref.shape)
    return found


# method "float" builds float16 chains; an atom holds 4 float16 or int16
# values and 8 int8 ones on zq1410, 8 int16 and 16 int8 ones on zv0710. A
# hidden state of one atom is copied an item after the other: the rows of Y
# and Y_h. The cell of several items must be one 16-bit atom too (the
# products take the items as one line, the sums and tables as columns),
# which an int8 h of zv0710 never is: those layers run on the CPU; an int16
# one of 8 values (method "int16": a hybrid table's) is, and stays.
@pytest.mark.parametrize("platform, method, direction, batch, hidden, read_y, on_npu", [
    ("zq1410", "float", "forward", 2, 16, True, False),
    ("zq1410", "float", "forward", 3, 4, True, True),
    ("zq1410", "float", "forward", 3, 2, True, False),     # half an atom
    ("zq1410", "float", "reverse", 2, 16, False, False),   # Y_h alone
    ("zq1410", "layer", "forward", 2, 16, True, False),
    ("zq1410", "layer", "forward", 3, 8, True, False),     # a cell of two int16 atoms
    ("zq1410", "layer", "forward", 3, 4, True, False),     # h of half an int8 atom into Y's rows
    ("zq1410", "layer", "bidirectional", 2, 16, False, False),
    ("zv0710", "layer", "forward", 3, 16, True, False),
    ("zv0710", "layer", "forward", 2, 8, True, False),
    ("zv0710", "layer", "forward", 2, 12, False, False),
    ("zv0710", "layer", "bidirectional", 2, 16, False, False),
    ("zv0710", "int16", "forward", 3, 8, True, True),       # a hybrid table's int16 layer: one atom
    ("zv0720", "int16", "bidirectional", 2, 8, False, True),
])
def test_several_items_leave_the_npu_in_rows_or_run_on_the_cpu(tmp_path, monkeypatch, platform, method, direction,
                                                               batch, hidden, read_y, on_npu):
    """A step's copy of several batch items into Y or Y_h writes one line of
    the items per atom of the hidden state: a hidden state of one atom gives
    the rows of Y (the steps N x H apart) and Y_h, replayed here; a wider
    one would overwrite the previous step's values and put the rows out of
    order (replayed: 24 of Y_h's 32 values and most of Y's were wrong), a
    cell of other than one 16-bit atom puts the items' values out of place
    in the products, so such a layer runs on the CPU and follows its
    references there."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    model = recurrent_model("LSTM", direction, True, 0, hidden, batch=batch, read_y=read_y)
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    onnx.save(model, path)
    shape = [STEPS, batch, 8]
    x = samples(shape, 1)[0]
    session = ort_session(path)
    ref = dict(zip([o.name for o in session.get_outputs()], session.run(None, {"x": x})))
    if method == "float":
        data, outs = float_host_run(path, shape, [x], platform=platform)
        for got, name in zip(outs[0], ref):
            np.testing.assert_allclose(got.reshape(ref[name].shape), ref[name], rtol=2e-2, atol=2e-2)
    else:
        # (The int16 kernel's numbers follow the QDQ model in
        # test_hybrid_int16_lstm.)
        int16 = {"hybrid": {"yh_int8": "int16"}} if method == "int16" else {}
        build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), rank_values(shape),
                          [[1.0] * batch], method="layer", platform=platform, **int16)
        data = build.qelv
        assert bool([k for k, _ in build.cpu_operators if k in ("LSTM", "cxLSTM")]) != on_npu, build.cpu_operators
        if not int16:
            expect_qdq_outputs(build, tmp_path, shape)
    ops = npu_operators(data, tmp_path)
    assert ((ops.get("LSTM") or ops.get("cxLSTM")).get("ExecTarget") == NPU) == on_npu
    if not on_npu:
        return
    # The copies move bytes: float16 values, or any int8 or int16 codes.
    dtype = {"float": np.float16, "int16": np.int16}.get(method, np.int8)
    states = {"y": ref.get("y", np.zeros((STEPS,) + ref["yh"].shape, np.float32)), "yh": ref["yh"]}
    if dtype != np.float16:
        states = {k: np.clip(np.rint(v * 100), -128, 127) for k, v in states.items()}
    found = replayed_states(data, states, dtype, platform, direction)
    assert set(found) == ({"y", "yh"} if read_y else {"yh"})
    for key, got in found.items():
        np.testing.assert_array_equal(got, states[key].astype(dtype))


@pytest.mark.parametrize("platform, method, on_npu", [
    ("zq1410", "float", False),   # 16 float16 values: 4 atoms
    ("zq1410", "float4", True),   # one atom
])
def test_several_items_of_a_read_yc_run_on_the_cpu_where_the_cell_is_wider_than_an_atom(tmp_path, monkeypatch,
                                                                                        platform, method, on_npu):
    """The last cell of two items is copied into a 16-bit Y_c [1, N, H] as h
    into Y_h: in one line of the items per atom (float16 zq1410, 16 values:
    64 bytes written over 112 of a 64-byte Y_c). Read alone, such a Y_c
    keeps the layer on the CPU, where it follows ONNX Runtime; a cell of
    one atom stays on the NPU."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    batch, shape, hidden = 2, [STEPS, 2, 8], 4 if method == "float4" else 16
    model = recurrent_model("LSTM", "forward", True, 0, hidden, batch=batch, read_y=False)
    model.graph.node[0].output[:] = ["", "", "yc"]
    del model.graph.output[:]
    model.graph.output.append(helper.make_tensor_value_info("yc", TensorProto.FLOAT, [1, batch, hidden]))
    path = str(tmp_path / "lstm.onnx")
    onnx.save(model, path)
    xs = samples(shape, 1)
    data, outs = float_host_run(path, shape, xs, platform=platform)
    yc = ort_session(path).run(["yc"], {"x": xs[0]})[0]
    np.testing.assert_allclose(outs[0][0].reshape(yc.shape), yc, atol=4e-3)
    assert (layer_target(data, tmp_path) == NPU) == on_npu


# Lite precision codes of the tasks' source (0x5044 bits 15-17) and result
# (0x4010 bits 29-31).
LITE_KINDS = {0: np.int8, 1: np.int16, 2: np.float16}


def lite_zone_rows(batch, hidden):
    """Byte offset of zone k of a Lite chain: k x N x the zone row of H."""
    return lambda k: k * batch * ((-(-hidden // 4) * 4 * 2 + 63) // 64 * 64)


def replay_lite_conversion(t, buffers):
    """A one-pixel requantisation of a vector (Lite's "prec_yh" and
    "prec_yc"): its 0x5014 + 1 channels read at 0x5018 in the source's kind
    and written at 0x4020 in the result's, values kept."""
    assert [field(t, f, "lite") for f in ("Reg4030Bits0_13", "Reg4034Bits0_13", "Reg500CBits0_13",
                                           "Reg5010Bits0_13")] == [0, 0, 0, 0]
    n = field(t, "Reg5014Bits0_13", "lite") + 1
    src, dst = address(t, 0x5018), address(t, 0x4020)
    a = np.dtype(LITE_KINDS[field(t, "Reg5044Bits15_3", "lite")])
    b = np.dtype(LITE_KINDS[field(t, "Reg4010Bits29_3", "lite")])
    assert src[1] + n * a.itemsize <= len(buffers[src[0]])
    values = np.frombuffer(bytes(buffers[src[0]][src[1]:src[1] + n * a.itemsize]), a)
    out = buffers.setdefault(dst[0], bytearray(4096))
    out[dst[1]:dst[1] + n * b.itemsize] = values.astype(b).tobytes()


def replayed_lite_outputs(data, batch, hidden):
    """Y, Y_h and Y_c of a Lite chain, replayed from the states its sums
    and tables leave in the zone (`zone_row`), step after step as the chain
    runs them (a bidirectional layer's forward steps, then its reverse ones):
    before step t's "cell_h" the zone holds o (row 17), tanh(c) (row 22) and
    c (row 21) that give h and c of distinct values ([N, H]), and that step's
    h product, an int8 layer's requantisations of h and the last cell
    (values kept), and every copy into an output are replayed. The next
    step's recurrent products read h(t - 1) from the zone an item a line
    (0x107C atoms apart, the kind of 0x100C bits 4-7): what each reads is
    kept beside the tags it should be. The outputs' buffers by name, the
    tags of each step and those reads: (buffers, [h tags], [c tags],
    [(h tags, read)])."""
    tasks = layer_tasks(data)
    row = lite_zone_rows(batch, hidden)
    zone = next(address(t, 0x5018)[0] for t in tasks if address(t, 0x5018) and "zone" in address(t, 0x5018)[0])
    buffers = {zone: bytearray(row(24) + 4096)}
    hs, cs, reads = [], [], []

    def fill(k, values, kind):
        data = zone_row(values.astype(kind), 8, np.dtype(kind).itemsize)
        buffers[zone][row(k):row(k) + len(data)] = data

    size = batch * hidden
    for t in tasks:
        read = address(t, 0x1070)
        if read and read[0] == zone and hs:
            kind = np.dtype(LITE_KINDS[field(t, "Reg100CBits4_4", "lite")])
            line = field(t, "Reg107CBits0_28", "lite") * 8
            got = [np.frombuffer(bytes(buffers[zone][read[1] + n * line:read[1] + n * line + hidden * kind.itemsize]),
                                 kind) for n in range(batch)]
            reads.append((hs[-1], np.stack(got)))
            continue
        src, dst = address(t, 0x5018), address(t, 0x4020)
        if not src or not dst or src[0] != zone:
            continue
        kind = LITE_KINDS.get(field(t, "Reg5044Bits15_3", "lite"))
        result = LITE_KINDS.get(field(t, "Reg4010Bits29_3", "lite"))
        if src[1] == row(17) and address(t, 0x5020) == (zone, row(22)):
            step = len(hs)
            hs.append(np.arange(1, size + 1).reshape(batch, hidden) + step * size)
            cs.append(-hs[-1])
            # (A float16 product writes row 22 in place: o = 2 shows the
            # values it leaves.)
            o = 1 if kind == np.int16 else 2
            fill(17, np.full((batch, hidden), o), kind)
            fill(22, hs[-1] / o, kind)
            fill(21, cs[-1], kind)
            replay([t], buffers, kind, 8, "lite")
            continue
        into_zone = dst[0] == zone
        if not hs or src[1] not in (row(20), row(21), row(22)) or into_zone != (dst[1] == row(22) and
                                                                               src[1] == row(20)):
            continue
        if not into_zone:
            buffers.setdefault(dst[0], bytearray(4096))
        if kind == result:
            replay([t], buffers, kind, 8, "lite")
        else:
            replay_lite_conversion(t, buffers)
    return {name: b for name, b in buffers.items() if name != zone}, hs, cs, reads


def rows_of(buf, count, width, dtype, atom=8):
    """count rows of width values, each row padded to whole atoms."""
    c2 = atom // np.dtype(dtype).itemsize
    stride = -(-width // c2) * c2
    a = np.frombuffer(bytes(buf[:count * stride * np.dtype(dtype).itemsize]), dtype)
    return a.reshape(count, stride)[:, :width]


def lstm_outputs_model(batch, hidden, outputs, direction="forward", steps=STEPS):
    """recurrent_model's LSTM whose outputs are those named of "y", "yh" and
    "yc"."""
    model = recurrent_model("LSTM", direction, True, 0, hidden, steps=steps, batch=batch, read_y="y" in outputs)
    model.graph.node[0].output[:] = [n if n in outputs else "" for n in ("y", "yh", "yc")]
    dirs = 2 if direction == "bidirectional" else 1
    shapes = {"y": [steps, dirs, batch, hidden], "yh": [dirs, batch, hidden], "yc": [dirs, batch, hidden]}
    del model.graph.output[:]
    for n in outputs:
        model.graph.output.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]))
    h0 = next(t for t in model.graph.initializer if t.name == "h0")
    values = numpy_helper.to_array(h0)
    h0.CopyFrom(numpy_helper.from_array(values * np.float32(0.9 / np.abs(values).max()), "h0"))
    return model


# zq1410's 16-bit atom holds 4 values, its int8 one 8; zv0710's 8 and 16.
# Replayed with the cell rule lifted, the layers left to the CPU wrote (of
# the values read): float16 3 x 2 Y 10 of 30 wrong (the products' line of 8
# values misses the third item's column), 3 x 3 Y_c 6 of 9 (padding inside
# its rows); int8 3 x 4 Y 35 of 60 ("prec_yh" writes a line, Y's rows take
# an atom an item), 2 x 8 Y_c 12 of 16, 2 x 2 Y_c 2 of 4, 2 x 16 Y_c 24 of
# 32. An int8 layer of 4 values an item and more than one step reads that
# line of h an int8 atom an item in its next step's recurrent products (the
# second item the third's h, the third padding): such a layer runs on the
# CPU whichever output is read; one of a single step reads the initial
# state alone and stays.
@pytest.mark.parametrize("platform, method, direction, steps, batch, hidden, outputs, on_npu", [
    ("zq1410", "float", "forward", STEPS, 3, 4, ("y", "yh"), True),
    ("zq1410", "float", "forward", STEPS, 2, 4, ("yc",), True),
    ("zq1410", "float", "forward", 1, 3, 4, ("y", "yh", "yc"), True),
    ("zq1410", "float", "bidirectional", STEPS, 2, 4, ("yh", "yc"), True),
    ("zq1410", "float", "reverse", STEPS, 3, 4, ("yh",), True),
    ("zq1420", "float", "forward", STEPS, 3, 4, ("y", "yh"), True),   # the other Lite chip
    ("zq1410", "layer", "forward", 1, 3, 4, ("yh", "yc"), True),
    ("zq1410", "layer", "bidirectional", 1, 2, 4, ("yh", "yc"), True),  # final states of D rows of N x H
    ("zq1410", "layer", "forward", 1, 8, 4, ("yc",), True),             # as many items as an int8 atom
    ("zq1410", "int16", "forward", STEPS, 3, 4, ("yh", "yc"), True),   # a hybrid table's int16 layer
    ("zq1410", "int16", "bidirectional", STEPS, 2, 4, ("yh",), True),
    ("zq1410", "layer", "forward", STEPS, 3, 4, ("yh",), False),
    ("zq1410", "layer", "forward", STEPS, 3, 4, ("yc",), False),
    ("zq1410", "layer", "bidirectional", STEPS, 2, 4, ("yh",), False),
    ("zq1410", "float", "forward", STEPS, 3, 2, ("y",), False),
    ("zq1410", "float", "forward", STEPS, 3, 3, ("yc",), False),
    ("zq1410", "layer", "forward", 1, 3, 4, ("y",), False),
    ("zq1410", "layer", "forward", STEPS, 2, 8, ("yc",), False),
    ("zq1410", "layer", "forward", STEPS, 2, 2, ("yc",), False),
    ("zq1410", "layer", "forward", STEPS, 2, 16, ("yc",), False),
    ("zv0710", "layer", "forward", STEPS, 2, 8, ("yc",), False),
    ("zv0720", "layer", "forward", STEPS, 2, 8, ("yc",), False),     # the other T3 chip
])
def test_several_items_of_a_cell_of_one_16_bit_atom_replay_their_outputs(tmp_path, monkeypatch, platform, method,
                                                                         direction, steps, batch, hidden, outputs,
                                                                         on_npu):
    """The Lite chain of several items holds them as columns in its sums
    and tables and as one line in its products and requantisations, which
    agree where the cell is one 16-bit atom an item. Such a layer stays on
    the NPU where its outputs come out in their rows: replayed from the
    zone's states, Y's rows of whole atoms, Y_h's and Y_c's dense rows (a
    direction's after the other's) hold every step's h and each direction's
    last h and c. Any other cell of several items, an int8 layer of more
    than one step, an int8 Y of half an atom, and zv0710's int8 Y_c (its
    narrowing clears the atom behind an item's 8 values) keep the layer on
    the CPU, which follows the references."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = str(tmp_path / "lstm.onnx")
    onnx.save(lstm_outputs_model(batch, hidden, outputs, direction, steps), path)
    shape = [steps, batch, 8]
    if method == "float":
        x = samples(shape, 1)[0]
        data, outs = float_host_run(path, shape, [x], platform=platform)
        session = ort_session(path)
        for got, ref in zip(outs[0], session.run(None, {"x": x})):
            np.testing.assert_allclose(got.reshape(ref.shape), ref, rtol=2e-2, atol=2e-2)
    else:
        # (The int16 kernel's numbers follow the QDQ model in
        # test_hybrid_int16_lstm.)
        int16 = {"hybrid": {outputs[0] + "_int8": "int16"}} if method == "int16" else {}
        build = Int8Build(path, write_dataset(tmp_path, samples(shape, 4, seed=2)), rank_values(shape),
                          [[1.0] * batch], method="layer", platform=platform, **int16)
        data = build.qelv
        assert bool([k for k, _ in build.cpu_operators if k in ("LSTM", "cxLSTM")]) != on_npu, build.cpu_operators
        if not int16:
            expect_qdq_outputs(build, tmp_path, shape)
    assert (layer_target(data, tmp_path) == NPU) == on_npu
    if not on_npu:
        return
    dtype = {"float": np.float16, "int16": np.int16}.get(method, np.int8)
    dirs = 2 if direction == "bidirectional" else 1
    found, hs, cs, reads = replayed_lite_outputs(data, batch, hidden)
    assert len(hs) == steps * dirs
    # Every step after a direction's first reads the h its previous step left.
    assert len(reads) == 4 * (steps - 1) * dirs
    for want, got in reads:
        np.testing.assert_array_equal(got, want.astype(dtype))
    y = next((b for name, b in found.items() if name.startswith("LSTM_y")), None)
    assert (y is not None) == ("y" in outputs) and {"yh", "yc"} & set(found) == {"yh", "yc"} & set(outputs)
    if y is not None:
        np.testing.assert_array_equal(rows_of(y, steps * batch, hidden, dtype), np.concatenate(hs).astype(dtype))
    # Each direction's last step, in the order the chain runs them.
    for name, tags in (("yh", hs), ("yc", cs)):
        if name in found:
            want = np.stack([tags[steps * (d + 1) - 1] for d in range(dirs)]).astype(dtype)
            dense = np.frombuffer(bytes(found[name]), dtype)[:want.size].reshape(want.shape)
            np.testing.assert_array_equal(dense, want)
            if dtype == np.int16:
                continue   # (the output operator of an int16 state has no tasks: the host takes it)
            # The output operator reads those rows back in order.
            buffers = {name: found[name], name + "_cxSecondary": bytearray(4096)}
            host, _ = output_values(data, name, buffers, dtype, platform, want.size)
            np.testing.assert_array_equal(host.reshape(want.shape), want)
