"""The bias of a per-channel int8 convolution as the NPU streams it.

A per-channel layer's tiles read one record per output channel through read
channel 1 (0x5020 the tile's first record, 0x501C bits 1 and up which stage-1
units take their operand from it, 0x5014 + 1 the channels streamed): the int32
bias for the ALU, the weight zero-point term and the 16-bit stage-1
multiplier. The tests read the compiled `.qelv` back, replay each tile's stage
arithmetic from the records it reads and the registers it carries, and
compare every channel with the host interpreter and the QDQ model of the
same quantisation table."""
import hashlib
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper as oh, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_model_file import split_container  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

HW = 4
ATOM = {"zq1530": 16, "zq1410": 8, "zq1420": 8, "zv0710": 16, "zv0720": 16}  # int8 channels of an atom
T3 = ("zv0710", "zv0720")


def conv_model(path, cin, cout, seed=1, group=1, bias=True, relu=False, faint=False):
    """A 3x3 convolution whose output channels span a wide range of weight
    scales (so that the stage multipliers differ) and carry biases of both
    signs (or, without `bias`, none: the build gives it zeros); with `relu`
    a ReLU follows, which the build fuses into the convolution. With
    `faint`, channel 0's weights are near zero and the biases large: the
    output range then spans more than 2^31 of the faint channel's
    accumulator steps, which a T3 task truncates by more bits than the
    bias was quantised for."""
    rng = np.random.default_rng(seed)
    spread = np.geomspace(0.02, 1.0, cout)[rng.permutation(cout)]
    if faint:
        spread[0] = 1e-7
    w = (rng.standard_normal((cout, cin // group, 3, 3)) * spread[:, None, None, None]).astype(np.float32)
    b = (rng.standard_normal(cout) * (500.0 if faint else 0.5)).astype(np.float32)
    nodes = [oh.make_node("Conv", ["x", "w", "b"][:3 if bias else 2], ["t" if relu else "y"], pads=[1, 1, 1, 1],
                          group=group)] + [oh.make_node("Relu", ["t"], ["y"])] * relu
    g = oh.make_graph(nodes, "g", [oh.make_tensor_value_info("x", TensorProto.FLOAT, [1, cin, HW, HW])],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, [1, cout, HW, HW])],
                      [numpy_helper.from_array(w, "w")] + [numpy_helper.from_array(b, "b")] * bias)
    onnx.save(oh.make_model(g, ir_version=7, opset_imports=[oh.make_opsetid("", 12)]), str(path))
    return w


def build(tmp_path, cin, cout, platform, method="channel", group=1, bias=True, relu=False, faint=False):
    path = tmp_path / "conv.onnx"
    w = conv_model(path, cin, cout, group=group, bias=bias, relu=relu, faint=faint)
    rng = np.random.default_rng(2)
    samples = [rng.standard_normal((1, cin, HW, HW)).astype(np.float32) for _ in range(3)]
    b = Int8Build(str(path), write_dataset(tmp_path, samples), [[0] * cin], [[1] * cin], method=method,
                  platform=platform)
    return b, w, samples[0]


class Compiled:
    """The tensors (name -> (scales, zero points, bytes)) and the Conv tasks
    (registers, address patches by register) of a compiled model."""

    def __init__(self, data, op_type="Conv"):
        from qelv.base.from_compiler.Model import Model

        m = Model.GetRootAs(split_container(data)[1], 0)
        g = m.Subgraphs(0)

        def data_of(t):
            return m.Buffers(t.Buffer()).DataAsNumpy().tobytes() if t.Buffer() else b""

        self.tensors = {}
        for i in range(g.TensorsLength()):
            t = g.Tensors(i)
            self.tensors[t.Name().decode()] = (t.ScalesAsNumpy() if t.ScalesLength() else np.zeros(0),
                                               t.ZeroPointsAsNumpy() if t.ZeroPointsLength() else np.zeros(0, int),
                                               data_of(t))
        names = [g.Tensors(i).Name().decode() for i in range(g.TensorsLength())]
        self.tasks = []
        for k in range(g.OperatorsLength()):
            o = g.Operators(k)
            if o.Type().decode() != op_type:
                continue
            for j in range(o.TasksLength()):
                task = o.Tasks(j)
                words = np.frombuffer(data_of(g.Tensors(task.CommandTensor())), np.uint64)
                regs = {int((v >> 16) & 0xFFFF): int(v >> 32) for v in words}
                patches = {task.Patches(i).Register(): (names[task.Patches(i).TensorIndex()],
                                                         task.Patches(i).Offset())
                           for i in range(task.PatchesLength())}
                self.tasks.append((regs, patches))


def signed(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def accumulators(x_q, zx, w_q, zw):
    """sum (x - zx)(w - zw) of a 3x3 convolution with padding 1: [K, H, W]."""
    cin, k, cg = x_q.shape[1], w_q.shape[0], w_q.shape[1]
    xs = np.zeros((cin, HW + 2, HW + 2), np.int64)
    xs[:, 1:-1, 1:-1] = x_q[0].astype(np.int64) - zx
    cols = np.stack([xs[:, i:i + HW, j:j + HW] for i in range(3) for j in range(3)], 1)  # [C, 9, H, W]
    ws = (w_q.astype(np.int64) - zw[:, None, None, None]).reshape(k, cg, 9)
    groups = cin // cg
    return np.concatenate([np.einsum("ckhw,ock->ohw", cols[g * cg:(g + 1) * cg], ws[g * k // groups:(g + 1) * k // groups])
                           for g in range(groups)])


def replay(compiled, x, w, platform, bias_name="b"):
    """Per output channel, the int8 outputs that the tiles' stages compute
    from the records they read: channel -> [H, W]; also checks that every
    read lies inside the bias constant (named `bias_name`) and holds whole
    records."""
    sx, zx, _ = compiled.tensors["x"]
    sw, zw, _ = compiled.tensors["w"]
    _, _, records = compiled.tensors[bias_name]
    zw = np.broadcast_to(np.asarray(zw if len(zw) else [0], np.int64), (w.shape[0],))
    x_q = np.clip(np.rint(x / np.float32(sx[0])) + (zx[0] if len(zx) else 0), -128, 127)
    w_q = np.clip(np.rint(w / sw.astype(np.float32)[:, None, None, None]) + zw[:, None, None, None], -128, 127)
    acc = accumulators(x_q, int(zx[0]) if len(zx) else 0, w_q, zw)
    c2, surface = ATOM[platform], -(-HW * HW // 4) * 4
    out = {}
    for regs, patches in compiled.tasks:
        assert patches[0x5020][0] == bias_name
        # Bias, zero-point term and multiplier; a T3 depthwise tile has no zero-point unit.
        content = (regs[0x501C] >> 1) & 0x7
        assert content == (5 if platform in T3 and w.shape[1] == 1 else 7), hex(regs[0x501C])
        fields = [("b", "<i4"), ("z", "<i2"), ("m", "<i2")] if content == 7 else [("b", "<i4"), ("m", "<i2")]
        p = np.dtype(fields).itemsize
        offset, channels = patches[0x5020][1], (regs[0x5014] & 0x1FFF) + 1
        assert offset % p == 0 and offset + channels * p <= len(records), (offset, channels, len(records))
        k0 = patches[0x4020][1] // (surface * c2) * c2
        if platform in T3:  # the bias shift in 0x301C bits 5-9, the stage-1 shift in 0x4040 bits 9-14
            clip, shift1 = (regs.get(0x301C, 0) >> 5) & 0x1F, (regs[0x4040] >> 9) & 0x3F
        else:
            clip = regs.get(0x301C if platform == "zq1530" else 0x302C, 0) & 0x1F
            shift1 = (regs[0x4048] >> 8) & 0x3F
        mult, shift, zy = signed(regs[0x4084], 16), regs[0x4088] & 0xFFF, signed(regs.get(0x4080, 0), 32)
        for i in range(((regs[0x403C] >> 16) & 0x1FFF) + 1):
            c = k0 + i
            r = np.frombuffer(records[offset + i * p:offset + (i + 1) * p], fields)[0]
            bias, m = r["b"], r["m"]
            assert content == 5 or r["z"] == -zw[c]
            v = np.rint(acc[c] / 2.0 ** clip) + bias
            v = np.rint(v * float(m) / 2.0 ** shift1)
            out[c] = np.clip(np.rint(v * mult / 2.0 ** shift) + zy, -128, 127)
    return out


CASES = [(3, 40, "zq1530"), (64, 1024, "zq1530"),  # 1024 kernels: two and three kernel tiles
         (3, 40, "zq1410"), (16, 8000, "zq1410"), (8, 72, "zq1420"),  # 8000: a tile of 7168 and one of 832
         (16, 200, "zv0710"), (64, 1024, "zv0720")]
DEPTHWISE = [(48, 48, "zq1530"), (48, 48, "zq1410"), (48, 48, "zv0710")]  # T3: 6-byte records


# A layer without a bias is given a float bias of zeros, "w_bias"; its records hold int32 zeros.
NO_BIAS = [(16, 200, "zq1530", 1), (3, 40, "zq1410", 1), (16, 200, "zv0710", 1), (48, 48, "zv0710", 48)]
FUSED = [(16, 40, "zq1530", 1), (16, 40, "zq1410", 1), (16, 40, "zv0710", 1), (48, 48, "zq1410", 48)]  # + ReLU
# A faint channel and large biases (conv_model's `faint`): the T3 tasks truncate more bits than the bias was
# quantised for; its values follow (the records and the host read them in the units of the truncation).
FAINT = [(16, 40, "zv0710", 1), (16, 200, "zv0720", 1), (16, 40, "zq1410", 1)]


@pytest.mark.parametrize("cin, cout, platform, group, variant",
                         [c + (1, "bias") for c in CASES] + [c + (48, "bias") for c in DEPTHWISE]
                         + [c + ("no bias",) for c in NO_BIAS] + [c + ("relu",) for c in FUSED]
                         + [c + ("faint",) for c in FAINT])
def test_every_tile_streams_its_channels_records(tmp_path, monkeypatch, cin, cout, platform, group, variant):
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")  # T3 builds the small model file by default
    bias, relu = variant != "no bias", variant == "relu"
    b, w, x = build(tmp_path, cin, cout, platform, group=group, bias=bias, relu=relu, faint=variant == "faint")
    compiled = Compiled(b.qelv, "ConvRelu" if relu else "Conv")
    if variant == "faint" and platform in T3:
        # The truncation is raised past the bias's first shift, and the bias scales say so.
        clips = {(regs[0x301C] >> 5) & 0x1F for regs, _ in compiled.tasks}
        sb, sw, sx = compiled.tensors["b"][0], compiled.tensors["w"][0], compiled.tensors["x"][0]
        assert len(clips) == 1 and min(clips) > 1, clips
        np.testing.assert_allclose(sb / (sw * sx[0]), 2.0 ** min(clips), rtol=1e-5)
    name = "b" if bias else "w_bias"
    p = 6 if platform in T3 and group > 1 else 8
    assert len(compiled.tensors[name][2]) >= p * cout
    got = replay(compiled, x, w, platform, name)
    assert sorted(got) == list(range(cout))
    sy, zy, _ = compiled.tensors["y"]
    step = float(sy[0])
    replayed = (np.stack([got[c] for c in range(cout)])[None] - zy[0]) * step
    if relu:
        replayed = np.maximum(replayed, 0)
    host = b.simulate([x], tmp_path)["y"].reshape(replayed.shape)
    qdq = b.reference({"x": x})["y"]
    assert np.abs(replayed - host).max() <= step * 1.001
    assert np.abs(replayed - qdq).max() <= step * 2.001
    # The multipliers span the scales: the largest channel takes 2^14.
    m = np.frombuffer(compiled.tensors[name][2][:p * cout], "<i4,<i2,<i2" if p == 8 else "<i4,<i2")
    m = m["f2" if p == 8 else "f1"]
    sw = compiled.tensors["w"][0]
    assert m[np.argmax(sw)] == 1 << 14 and m.min() < 1 << 12


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
def test_a_per_layer_bias_stays_plain_int32(tmp_path, platform):
    b, _, _ = build(tmp_path, 3, 40, platform, method="layer")
    compiled = Compiled(b.qelv)
    for regs, patches in compiled.tasks:
        assert (regs[0x501C] >> 1) & 0x7 == 1
    records = compiled.tensors["b"][2]
    assert len(records) < 8 * 40
    scales = compiled.tensors["b"][0]
    want = np.rint(onnx.numpy_helper.to_array(onnx.load(str(tmp_path / "conv.onnx")).graph.initializer[1])
                   / np.float32(scales[0]))
    np.testing.assert_array_equal(np.frombuffer(records[:160], "<i4"), want)


def engine_model(path, kind, cin=16, cout=48, seed=3):
    """A per-channel layer of the convolution engine other than Conv: a
    transposed convolution (weight channels on axis 1), a Gemm, or a MatMul
    (no bias: the build gives it zeros, "w_bias")."""
    rng = np.random.default_rng(seed)
    spread = np.geomspace(0.02, 1.0, cout)[rng.permutation(cout)]
    if kind == "ConvTranspose":
        w = rng.standard_normal((cin, cout, 2, 2)) * spread[None, :, None, None]
        node, xs, ys = oh.make_node(kind, ["x", "w", "b"], ["y"], strides=[2, 2]), [1, cin, 4, 4], [1, cout, 8, 8]
    elif kind == "Gemm":
        w = rng.standard_normal((cout, cin)) * spread[:, None]
        node, xs, ys = oh.make_node(kind, ["x", "w", "b"], ["y"], transB=1), [1, cin], [1, cout]
    else:
        w = rng.standard_normal((cin, cout)) * spread[None, :]
        node, xs, ys = oh.make_node(kind, ["x", "w"], ["y"]), [1, cin], [1, cout]
    b = (rng.standard_normal(cout) * 0.5 * (kind != "MatMul")).astype(np.float32)
    g = oh.make_graph([node], "g", [oh.make_tensor_value_info("x", TensorProto.FLOAT, xs)],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, ys)],
                      [numpy_helper.from_array(w.astype(np.float32), "w")]
                      + [numpy_helper.from_array(b, "b")] * (kind != "MatMul"))
    onnx.save(oh.make_model(g, ir_version=7, opset_imports=[oh.make_opsetid("", 12)]), str(path))
    return b, [rng.standard_normal(xs).astype(np.float32) for _ in range(2)]


@pytest.mark.parametrize("kind, platform", [("ConvTranspose", "zq1530"), ("ConvTranspose", "zq1410"),
                                            ("Gemm", "zq1530"), ("Gemm", "zq1420"), ("Gemm", "zv0710"),
                                            ("MatMul", "zq1530"), ("MatMul", "zq1410"), ("MatMul", "zv0710")])
def test_other_engine_layers_stream_whole_records(tmp_path, monkeypatch, kind, platform):
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    path = tmp_path / "layer.onnx"
    bias, samples = engine_model(path, kind)
    cout = bias.size
    built = Int8Build(str(path), write_dataset(tmp_path, samples), [[0] * 16], [[1] * 16], platform=platform)
    compiled = Compiled(built.qelv, "ConvTranspose" if kind == "ConvTranspose" else "Conv")
    sb, _, records = compiled.tensors["w_bias" if kind == "MatMul" else "b"]
    sw, zw, _ = compiled.tensors["w"]
    assert compiled.tasks
    for regs, patches in compiled.tasks:
        assert (regs[0x501C] >> 1) & 0x7 == 7
        offset, channels = patches[0x5020][1], (regs[0x5014] & 0x1FFF) + 1
        assert offset % 8 == 0 and offset + 8 * channels <= len(records), (offset, channels, len(records))
    assert len(records) >= 8 * cout
    rec = np.frombuffer(records[:8 * cout], "<i4,<i2,<i2")
    np.testing.assert_array_equal(rec["f0"], np.rint(bias / sb.astype(np.float32)))
    np.testing.assert_array_equal(rec["f1"], -np.broadcast_to(zw, (cout,)))
    largest = np.float32(sw.max())
    want = np.rint(sw.astype(np.float32) * (np.float32(1) / (largest * np.float32(2.0 ** -14))))
    np.testing.assert_array_equal(rec["f2"], want)


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
def test_the_small_model_file_holds_the_same_records(tmp_path, monkeypatch, platform):
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    records = Compiled(build(tmp_path, 16, 200, platform)[0].qelv).tensors["b"][2]
    assert len(records) >= 8 * 200
    monkeypatch.setenv("QELV_MODEL_TYPE", "mini")
    mini = build(tmp_path, 16, 200, platform)[0].qelv
    assert mini[8:12] == (4099).to_bytes(4, "little") and mini.find(records) > 0


def constant_sizes(data):
    """(name, category, Size, bytes of data) of every tensor of a compiled
    model that holds data."""
    from qelv.base.from_compiler.Model import Model

    m = Model.GetRootAs(split_container(data)[1], 0)
    g = m.Subgraphs(0)
    return [(g.Tensors(i).Name().decode(), g.Tensors(i).Category(), g.Tensors(i).Size(),
             m.Buffers(g.Tensors(i).Buffer()).DataLength())
            for i in range(g.TensorsLength()) if g.Tensors(i).Buffer()]


@pytest.mark.parametrize("platform, kind", [("zq1410", "Conv"), ("zv0710", "Conv"), ("zq1410", "LSTM")])
def test_the_model_sizes_every_constant_for_its_data(tmp_path, monkeypatch, platform, kind):
    """The model's size of a constant (what a loader that shares weights
    with another model attaches) covers its data: the 8-byte records of a
    per-channel bias, weights in padded rows, a recurrent layer's records.
    (Register commands, category 7, are sized when they are loaded.)"""
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    if kind == "Conv":
        data = build(tmp_path, 16, 40, platform)[0].qelv
        records = "b"
    else:
        from test_lite_models import recurrent_model

        monkeypatch.chdir(tmp_path)
        onnx.save(recurrent_model("LSTM", "forward", True, 0, 20), str(tmp_path / "lstm.onnx"))
        rng = np.random.default_rng(2)
        samples = [rng.standard_normal((5, 1, 8)).astype(np.float32) for _ in range(3)]
        data = Int8Build(str(tmp_path / "lstm.onnx"), write_dataset(tmp_path, samples), [[0.0]], [[1.0]],
                         method="channel", platform=platform).qelv
        records = "B"
    sizes = {name: (category, size, held) for name, category, size, held in constant_sizes(data) if category in (4, 5)}
    assert sizes[records][2] > 0
    short = {name: entry for name, entry in sizes.items() if entry[1] < entry[2]}
    assert not short, short
