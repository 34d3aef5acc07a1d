"""The output stage writes inside the memory the plan gives it. An output
operator unpacks its result P into the host-layout tensor S and casts the
unpacked values to float32 back into P, from P's start: twice the bytes of a
float16 result, four times those of an int8 one. Every byte a task of the
stage writes lies inside the region of the internal memory that the model
file gives its destination, and those regions overlap no other tensor alive
at the model's end (the other outputs and their host-layout tensors). (P
was planned for its NPU layout alone: the float32 values of the first of two
outputs covered the second before it was unpacked.)"""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_emit_lite_model_ends import replay_unpack_task  # noqa: E402
from test_lite_models import float_host_run, samples, split_container  # noqa: E402
from test_lstm_y_rows import GENERATION, cast_count, final_state_model  # noqa: E402
from v2_replay import replay_unpack  # noqa: E402
from v2_tasks import address  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def two_outputs(channels, hw=(4, 4)):
    """Two convolutions of x [1, 3, *hw], each result a model output."""
    rng = np.random.default_rng(0)
    inits = [numpy_helper.from_array(rng.standard_normal((channels, 3, 3, 3)).astype(np.float32) * 0.3, n)
             for n in ("w", "w2")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["y"]),
             helper.make_node("Conv", ["x", "w2"], ["z"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])]
    outs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, channels, *hw]) for n in ("y", "z")]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, *hw])],
                          outs, inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])


def output_stage(data, kind="OutputOperator"):
    """(internal tensor name -> (offset, size), [(P, S, tasks)] of the
    output operators, tasks as {"registers", "patches"}). For another
    ``kind`` of operator, (input 0, output 0, tasks)."""
    from qelv.base.from_compiler.Model import Model

    m = Model.GetRootAs(split_container(data)[1], 0)
    g = m.Subgraphs(0)
    names = [g.Tensors(i).Name().decode() for i in range(g.TensorsLength())]
    regions = {names[i]: (g.Tensors(i).Offset(), g.Tensors(i).Size())
               for i in range(g.TensorsLength()) if g.Tensors(i).Category() in (1, 2, 3)}
    stages = []
    for k in range(g.OperatorsLength()):
        o = g.Operators(k)
        if o.Type().decode() != kind or not o.TasksLength():
            continue
        tasks = []
        for j in range(o.TasksLength()):
            task = o.Tasks(j)
            t = g.Tensors(task.CommandTensor())
            words = np.frombuffer(m.Buffers(t.Buffer()).DataAsNumpy().tobytes(), np.uint64)
            tasks.append({"registers": {int((v >> 16) & 0xFFFF): int(v >> 32) for v in words},
                          "patches": {task.Patches(i).Register(): (names[task.Patches(i).TensorIndex()],
                                                                   task.Patches(i).Offset())
                                      for i in range(task.PatchesLength())}})
        second = names[o.Inputs(1)] if kind == "OutputOperator" else names[o.Outputs(0)]
        stages.append((names[o.Inputs(0)], second, tasks))
    return regions, stages


def expect_writes_inside_the_plan(data, platform, outputs):
    generation, atom = GENERATION[platform]
    regions, stages = output_stage(data)
    assert sorted(p for p, _, _ in stages) == sorted(outputs)
    # All output operators read their inputs at the model's end.
    live = sorted((regions[n], n) for p, s, _ in stages for n in (p, s))
    for ((a, na), n), ((b, _), m) in zip(live, live[1:]):
        assert a + na <= b, (n, m, regions[n], regions[m])
    for p, s, tasks in stages:
        for t in tasks:
            dst, offset = address(t, 0x4020)
            if dst == s:
                # The replays assert that every atom they write lies in
                # the buffer, here exactly the region of the plan.
                buffers = {p: bytearray(regions[p][1]), s: bytearray(regions[s][1])}
                assert address(t, 0x5018)[0] == p
                if generation == "lite":
                    replay_unpack_task(t, buffers[p], buffers[s], atom)
                else:
                    replay_unpack(t, buffers, atom, generation, lane=2 if generation == "v2" else 4)
            else:
                # A cast task writes float32 values into the result.
                assert dst == p, (dst, p, s)
                end = offset + 4 * cast_count(t, generation)
                assert 0 <= offset and end <= regions[p][1], (p, offset, end, regions[p])


@pytest.mark.parametrize("platform, channels, hw", [
    ("zq1410", 16, (4, 4)),    # float16: the cast writes twice the result's bytes
    ("zq1410", 6, (4, 4)),     # the padding lanes of the last atom are cast too
    ("zq1420", 16, (4, 4)),
    ("zq1530", 16, (4, 4)),
    ("zq1530", 12, (4, 4)),
    ("zq1410", 16, (40, 60)),  # 2400 pixels: the cast goes in chunks
    ("zq1530", 24, (50, 60)),  # 9000 positions
    ("zv0710", 16, (4, 4)),    # int8: four times
    ("zv0720", 20, (4, 4)),
])
def test_two_outputs_write_inside_their_own_memory(tmp_path, monkeypatch, platform, channels, hw):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "m.onnx")
    onnx.save(two_outputs(channels, hw), path)
    shape = [1, 3, *hw]
    if GENERATION[platform][0] == "t3":
        # T3 models hold their table of operators in the full form.
        monkeypatch.setenv("QELV_MODEL_TYPE", "full")
        data = Int8Build(path, write_dataset(tmp_path, samples(shape, 2)), [[0.0] * 3], [[1.0] * 3],
                         method="layer", platform=platform).qelv
    else:
        data = float_host_run(path, shape, samples(shape, 1), platform=platform)[0]
    expect_writes_inside_the_plan(data, platform, ["y", "z"])


@pytest.mark.parametrize("platform, batch, hidden", [
    ("zq1410", 5, 4),    # 20 values cast as 80 bytes into a state of 64
    ("zq1530", 1, 20),
])
def test_final_states_write_inside_their_own_memory(tmp_path, monkeypatch, platform, batch, hidden):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "lstm.onnx")
    onnx.save(final_state_model("LSTM", "forward", batch, hidden, ("yh", "yc")), path)
    shape = [5, batch, 8]
    data = float_host_run(path, shape, samples(shape, 1), platform=platform)[0]
    expect_writes_inside_the_plan(data, platform, ["yh", "yc"])


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
def test_mini_model_outputs_lie_apart_inside_the_internal_memory(tmp_path, monkeypatch, platform):
    """A T3 build's own form, the mini model, describes each output three
    times: native and cast at the result's offset, unpacked at its
    host-layout tensor's. A runtime reads the float32 values of the cast
    record there, four bytes a value of its NHWC shape: they lie inside the
    internal memory the file declares and apart from every other output's
    bytes."""
    from test_mini_model_readers import mini_parts

    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QELV_MODEL_TYPE", raising=False)
    path = str(tmp_path / "m.onnx")
    onnx.save(two_outputs(16), path)
    shape = [1, 3, 4, 4]
    data = Int8Build(path, write_dataset(tmp_path, samples(shape, 2)), [[0.0] * 3], [[1.0] * 3],
                     method="layer", platform=platform).qelv
    (_, tasks, _, commands, internal, weights), facts, _ = mini_parts(data)
    base = weights + tasks + commands
    records = facts["outputs"]
    assert [r["name"] for r in records] == ["y"] * 3 + ["z"] * 3
    spans = []
    for native, unpacked, cast in zip(records[0::3], records[1::3], records[2::3]):
        assert native["dtype"] == "INT8" and native["offset"] == cast["offset"]
        spans.append((cast["offset"], cast["offset"] + max(int(np.prod(native["shape"])),
                                                          4 * int(np.prod(cast["shape"])))))
        spans.append((unpacked["offset"], unpacked["offset"] + int(np.prod(unpacked["shape"]))))
    spans.sort()
    assert base <= spans[0][0] and spans[-1][1] <= base + internal, (base, internal, spans)
    for a, b in zip(spans, spans[1:]):
        assert a[1] <= b[0], spans


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_int8_outputs_write_inside_their_own_memory(tmp_path, monkeypatch, platform):
    """An int8 build's results on Lite and V2: their cast writes four times
    their NPU bytes."""
    from qelv.base.from_compiler.Model import Model

    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "m.onnx")
    onnx.save(two_outputs(16), path)
    shape = [1, 3, 4, 4]
    data = Int8Build(path, write_dataset(tmp_path, samples(shape, 2)), [[0.0] * 3], [[1.0] * 3],
                     method="layer", platform=platform).qelv
    g = Model.GetRootAs(split_container(data)[1], 0).Subgraphs(0)
    kinds = {g.Tensors(i).Name().decode(): g.Tensors(i).DataType() for i in range(g.TensorsLength())}
    assert kinds["y"] == kinds["z"] == TensorProto.INT8
    expect_writes_inside_the_plan(data, platform, ["y", "z"])


def after_processing(channels, hw):
    """x [1, 3, *hw] -> Conv -> cxAfterProc -> y, beside a second output z
    of another convolution: the form in which a model given to the
    compiler's C entry point holds the after-processing operator."""
    m = two_outputs(channels, hw)
    g = m.graph
    g.node[1].CopyFrom(helper.make_node("cxAfterProc", ["c"], ["y"]))
    g.value_info.append(helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, channels, *hw]))
    return m


def c_entry_build(tmp_path, model, platform):
    """The compiled float16 model of ``model`` from ``QELVCompiler_build``."""
    import ctypes

    from qelv.base.from_compiler.TargetDescription import generation_of_chip

    path, out = tmp_path / "ap.onnx", tmp_path / "ap.qelv"
    onnx.save(model, str(path))
    build = ctypes.CDLL(LIB.__file__).QELVCompiler_build
    build.restype = ctypes.c_int
    args = ["CORVU " + generation_of_chip(platform), "float16", str(path), str(out), str(tmp_path / "dumps"), "", "", "",
            "compress=0, conv_arith_fuse=1, global_fuse=1"]
    assert build(*[a.encode() for a in args], ctypes.c_int(0)) == 0
    return out.read_bytes()


@pytest.mark.parametrize("platform, channels, hw", [
    ("zq1410", 16, (4, 4)),    # float16 values unpacked, then twice their bytes as float32 behind them
    ("zq1530", 16, (4, 4)),
    ("zq1530", 64, (50, 100)),  # 20000 positions: the cast goes in chunks
    ("zv0710", 16, (4, 4)),
])
def test_after_processing_writes_inside_its_own_memory(tmp_path, monkeypatch, platform, channels, hw):
    """cxAfterProc unpacks its input into the output's memory and casts the
    unpacked values to float32 behind them (from the cast base on): every
    byte it writes lies inside the output's region, which overlaps no other
    output. (The output was planned for its float32 values alone: the cast
    ran past its end into the next output.)"""
    monkeypatch.chdir(tmp_path)
    generation, atom = GENERATION[platform]
    if generation == "t3":
        monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    data = c_entry_build(tmp_path, after_processing(channels, hw), platform)
    regions, stages = output_stage(data, "cxAfterProc")
    (x, y, tasks), = stages
    live = sorted((regions[n], n) for n in ("y", "z", "y_cxSecondary", "z_cxSecondary"))
    for ((a, na), n), ((b, _), m) in zip(live, live[1:]):
        assert a + na <= b, (n, m, regions[n], regions[m])
    casts = 0
    for t in tasks:
        dst, offset = address(t, 0x4020)
        assert dst == y
        if address(t, 0x5018)[0] == x:  # the unpack, replayed on buffers of the planned sizes
            buffers = {x: bytearray(regions[x][1]), y: bytearray(regions[y][1])}
            if generation == "lite":
                replay_unpack_task(t, buffers[x], buffers[y], atom)
            else:
                replay_unpack(t, buffers, atom, generation, lane=2 if generation == "v2" else 4)
        else:
            end = offset + 4 * cast_count(t, generation)
            assert 0 <= offset and end <= regions[y][1], (offset, end, regions[y])
            casts += 1
    assert casts
