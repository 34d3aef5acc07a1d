"""YUV input: the block that ``insert_yuv_preprocess`` puts in front of the
model turns NV12/NV21 frames into the normalised RGB (or BGR) input, checked
under ONNX Runtime against OpenCV's colour conversion; the inputs, metadata,
quantisation entries, the channel choice for memory reuse, the data converts
behind the block and the report."""

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from doubles import make_args, qlog  # noqa: F401 - fixture
from qelv.api import graph_edit_tools as get
from qelv.api.net_graph import IRGraph
from conftest import ort_session


def _entry(name, dtype="int8"):
    return {"name": name, "dtype": dtype, "qmethod": "layer", "qtype": "asymmetric_quantized", "min": [-1.0],
            "max": [1.0], "scale": [2.0 / 255], "zero_point": [0], "ori_min": [-1.0], "ori_max": [1.0]}


def _case(shapes=((1, 3, 8, 8),), cout=4, reader="Conv"):
    """Inputs x0, x1, ... each read by a Conv (or ``reader``) to y0, y1, ...;
    the IR, a table and the input metadata."""
    nodes, inits, inputs, outputs = [], [], [], []
    for i, shape in enumerate(shapes):
        inputs.append(h.make_tensor_value_info("x%d" % i, T.FLOAT, list(shape)))
        if reader == "Conv":
            inits.append(nh.from_array(np.full((cout, shape[1], 1, 1), 0.1, np.float32), "w%d" % i))
            nodes.append(h.make_node("Conv", ["x%d" % i, "w%d" % i], ["y%d" % i]))
            out = [shape[0], cout] + list(shape[2:])
        else:
            nodes.append(h.make_node(reader, ["x%d" % i], ["y%d" % i]))
            out = list(shape)
        outputs.append(h.make_tensor_value_info("y%d" % i, T.FLOAT, out))
    model = h.make_model(h.make_graph(nodes, "g", inputs, outputs, inits), opset_imports=[h.make_opsetid("", 13)])
    model.ir_version = 7
    ir = IRGraph(model)
    tab = {n: _entry(n) for n in ir.operands if n.startswith(("x", "y"))}
    attrs = {}
    for i, shape in enumerate(shapes):
        attrs["x%d" % i] = {"idx": i, "shape": list(shape), "layout": "nchw", "is_output": False, "dtype": "float32",
                            "mean": [0] * 3, "std": [1] * 3, "rgb2bgr": False}
    for i, _ in enumerate(shapes):
        attrs["y%d" % i] = {"idx": i, "shape": None, "layout": "nchw", "is_output": True, "dtype": "float32"}
    return ir, tab, {"attrs": attrs}


def _prefix(ir, name):
    """The inserted block alone: the model cut at the replaced input's tensor."""
    model = onnx.ModelProto.FromString(ir.model.SerializeToString())
    keep = {name + s for s in ("_y_channel_tiling", "_uv_channel_tiling", "_yuv_concat", "yuv2rgb")} | {name}
    nodes = [n for n in model.graph.node if n.output[0] in keep]
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    del model.graph.output[:]
    model.graph.output.append(h.make_tensor_value_info(name, T.FLOAT, None))
    inputs = [i for i in model.graph.input if i.name.startswith(name + "_")]
    del model.graph.input[:]
    model.graph.input.extend(inputs)
    return ort_session(model.SerializeToString())


@pytest.mark.parametrize("fmt, code, bgr", [
    ("nv12", cv2.COLOR_YUV2RGB_NV12, False), ("nv21", cv2.COLOR_YUV2RGB_NV21, False),
    ("nv12", cv2.COLOR_YUV2BGR_NV12, True), ("nv21", cv2.COLOR_YUV2BGR_NV21, True),
])
def test_block_equals_opencv(fmt, code, bgr):
    hh, ww = 16, 24
    ir, tab, meta = _case(((1, 3, hh, ww),))
    mean, std = [123.7, 116.3, 103.5], [58.4, 57.1, 57.4]
    args = make_args(inputs_yuv_fmt=[fmt], mean_values=[mean], std_values=[std], quant_img_RGB2BGR=[bgr])
    assert get.insert_yuv_preprocess(ir, tab, meta, args) is None
    sess = _prefix(ir, "x0")
    rng = np.random.default_rng(0)
    for _ in range(3):
        # Limited-range frames (luma 16-235, chroma 16-240): OpenCV clamps
        # luma below 16 before its matrix.
        frame = np.concatenate([rng.integers(16, 236, (hh, ww)), rng.integers(16, 241, (hh // 2, ww))]).astype(np.uint8)
        want = (cv2.cvtColor(frame, code).astype(np.float64) - mean) / std
        got = sess.run(None, {"x0_y_channel": frame[:hh].astype(np.float32)[None, None],
                              "x0_uv_channel": frame[hh:].astype(np.float32)[None, None]})[0]
        assert got.shape == (1, 3, hh, ww)
        # OpenCV saturates to 0-255; the block is linear (the input's
        # quantisation range does the clipping): compare on the 0-255 scale.
        pixels = np.clip(got[0].transpose(1, 2, 0) * std + mean, 0, 255)
        assert np.abs(pixels - (want * std + mean)).max() <= 1.5


def test_new_inputs_nodes_metadata_and_entries(qlog):
    ir, tab, meta = _case(((1, 3, 8, 8), (1, 3, 4, 4), (1, 3, 8, 4)))
    before = dict(tab)
    get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=[None, "nv12"]))
    assert ir.inputs == ["x0", "x1_y_channel", "x1_uv_channel", "x2"]
    assert ir.get_shape("x1_y_channel") == [1, 1, 4, 4] and ir.get_shape("x1_uv_channel") == [1, 1, 2, 4]
    assert ir.get_shape("x1_yuv_concat") == [1, 24, 1, 1]
    ops = {n.name: n.op_type for n in ir.node}
    assert ops["x1yuv2rgb"] == "Conv" and ops["x1yuv2rgb_inverse_tile"] == "ConvTranspose"
    attrs = meta["attrs"]
    assert list(attrs) == ["x0", "x2", "y0", "y1", "y2", "x1_y_channel", "x1_uv_channel"]
    assert [attrs[k]["idx"] for k in attrs] == [0, 3, 0, 1, 2, 1, 2]
    assert attrs["x1_uv_channel"]["range"] == [0, 1] and "range" not in attrs["x0"]
    new = [k for k in tab if k not in before]
    assert new == ["x1_y_channel", "x1_uv_channel", "x1_y_channel_tiling", "x1_uv_channel_tiling", "x1_yuv_concat",
                   "x1yuv2rgb", "x1_y_channel_tiling_w", "x1_uv_channel_tiling_w", "x1yuv2rgb_wBT601_l",
                   "x1yuv2rgb_bBT601_l", "x1_std", "x1_mean_div_by_std"]
    assert tab["x1_yuv_concat"]["scale"] == [1.0] and tab["x1_yuv_concat"]["zero_point"] == [-128]
    assert tab["x1_yuv_concat"]["min"] is not tab["x1yuv2rgb"]["min"]
    assert tab["x1yuv2rgb_bBT601_l"]["dtype"] == "int32" and tab["x1_std"]["dtype"] == "int8"
    assert tab["x1_std"]["scale"]
    prefix = "insert_yuv_preprocess: "
    report = [m[len(prefix):] for lv, m in qlog.records if lv == "WARNING" and m.startswith(prefix)]
    assert len(report) == 6
    assert report[0] == "After insert yuv2rgb block. Model input info has changed."
    assert report[1] == " Origin Input         Shape                New Input            Shape               "
    assert report[3].split() == ["x1", "[1,", "3,", "4,", "4]", "x1_y_channel", "[1,", "1,", "4,", "4]"]
    assert report[5].startswith(" " * 43 + "x2") and len(report[5]) == 84


def test_weights_of_the_conversion():
    ir, tab, meta = _case()
    get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=["nv21"]))
    w = ir.get_const("x0yuv2rgb_wBT601_l")[:, :, 0, 0]
    # Widened for memory reuse: the rows past 48 are zero, in both nodes.
    assert w.shape == (176, 24) and not w[48:].any() and not ir.get_const("x0yuv2rgb_bBT601_l")[48:].any()
    assert not ir.get_const("x0_std")[48:].any()
    # Red takes no U, blue no V.
    assert [np.count_nonzero(row) for row in w[[0, 5, 27, 40]]] == [2, 2, 3, 2]
    assert w[27, 11] == np.float32(1.164) and w[27, 22] == np.float32(-0.392) and w[27, 23] == np.float32(-0.813)
    assert w[5, 16] == 0 and w[5, 17] == np.float32(1.596)
    assert ir.get_const("x0yuv2rgb_bBT601_l")[27] == np.float32(135.61599731445312)
    uv = ir.get_const("x0_uv_channel_tiling_w").reshape(8, 8)
    assert [int(np.argmax(r)) % 4 for r in uv] == [(k % 4) ^ 1 for k in range(8)]


@pytest.mark.parametrize("i_shape, out_shape, want", [
    ([1, 3, 64, 64], None, 48),
    ([1, 3, 64, 64], [1, 16, 32, 32], 48),
    ([1, 3, 64, 64], [1, 64, 64, 64], 944),
    ([1, 3, 64, 64], [1, 3, 64, 64], 176),
    ([2, 3, 64, 64], [2, 64, 64, 64], 1872),
    ([1, 1, 64, 64], [1, 16, 64, 64], 192),
])
def test_channel_choice_for_memory_reuse(i_shape, out_shape, want, qlog):
    class _Ir:
        def get_shape(self, name):
            return out_shape

        def next_nodes(self, node):
            return []

    reader = h.make_node("Relu", ["x"], ["y"]) if out_shape else h.make_node("Relu", ["x"], ["y"])
    layers = [reader] if out_shape else []
    assert get._yuv_out_channels(_Ir(), i_shape, layers, "x") == want
    assert qlog.has("use channel 192 instead of 48") == (want == 192)


@pytest.mark.parametrize("value, want", [(3, 16), (8, 16), (8.0, 16), (16, 16), (17, 32), (24.0, 32), (48, 48),
                                         (936, 944), (0, 0), (-5, 0)])
def test_channels_round_up_to_16(value, want):
    assert get._up_to_til(value) == want


def test_readers_that_are_not_int8_read_through_a_convert():
    ir, tab, meta = _case(((1, 3, 8, 8),), reader="Relu")
    tab["y0"]["dtype"] = "float16"
    get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=["nv12"]))
    relu = [n for n in ir.node if n.op_type == "Relu"][0]
    assert list(relu.input) == ["x0_fp"]
    cvt = ir.pre_nodes(relu)[0]
    assert cvt.op_type == "cxDataConvert" and list(cvt.input) == ["x0"]
    assert tab["x0_fp"]["dtype"] == "float16" and "qtype" not in tab["x0_fp"]


def test_a_data_convert_behind_the_input_is_bypassed():
    ir, tab, meta = _case(((1, 3, 8, 8),), reader="Relu")
    relu = ir.node[0]
    relu.input[0] = "xc"
    ir.model.graph.node.insert(0, h.make_node("cxDataConvert", ["x0"], ["xc"], name="dc", i_dtype="float16",
                                              o_dtype="int8"))
    ir.model.graph.node.append(h.make_node("Relu", ["xc"], ["y1"]))
    ir.model.graph.output.append(h.make_tensor_value_info("y1", T.FLOAT, [1, 3, 8, 8]))
    ir.rebuild()
    tab["xc"] = dict(_entry("xc"), scale=[0.25])
    tab["y1"] = _entry("y1")
    get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=["nv12"]))
    assert "dc" not in [n.name for n in ir.node]
    assert [list(n.input) for n in ir.node if n.op_type == "Relu"] == [["x0"], ["x0"]]
    assert tab["x0"]["scale"] == [0.25] and tab["x0"]["name"] == "x0"


def test_bad_formats_and_empty_settings(qlog):
    ir, tab, meta = _case()
    before = ir.model.SerializeToString()
    for fmts in (None, False, []):
        assert get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=fmts)) is None
    assert ir.model.SerializeToString() == before and not qlog.lines("WARNING")
    with pytest.raises(ValueError, match="uv420 is not implement now"):
        get.insert_yuv_preprocess(ir, tab, meta, make_args(inputs_yuv_fmt=["uv420"]))
    with pytest.raises(TypeError):
        get.insert_yuv_preprocess(ir, tab, meta)


def test_a_zero_std_is_refused_in_configuration():
    from qelv.api.qelv_base import QELVBase

    b = QELVBase(None, False)
    with pytest.raises(ValueError, match="holds 0"):
        b.config(make_args(mean_values=[[0, 0, 0]], std_values=[[1, 0, 1]]))
