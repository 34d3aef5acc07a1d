"""T3 convolutions: the tasks of every tile, stitched from ONNX Runtime
convolutions of each tile's window, equal the whole convolution (every
output element written once); the tile flags and the CBUF fields follow the
plan; what no task can take stays on the CPU."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from test_emit_v2_conv import out_size, pair, stitch
from v2_tasks import field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
T3 = {"target": "CORVU T3"}
I8, F32 = 3, 1


def t3(task, name):
    return field(task, name, "t3")


def emit_conv(shape, K, k, stride=1, pad=0, group=1, dilation=1, bias=True, kind=I8,
              per_channel=False, extra=()):
    N, C, H, W = shape
    kh, kw = pair(k)
    oH, oW = out_size(shape, k, stride, pad, dilation)
    inits = [onnx.numpy_helper.from_array(np.zeros((K, C // group, kh, kw), np.float32), "w")]
    ins = ["x", "w"]
    if bias:
        inits.append(onnx.numpy_helper.from_array(np.linspace(-1, 1, K).astype(np.float32), "b"))
        ins.append("b")
    pads = list(pad) if isinstance(pad, (tuple, list)) else [pad] * 4
    node = oh.make_node("Conv", ins, ["y"], kernel_shape=[kh, kw], strides=list(pair(stride)),
                        pads=pads, group=group, dilations=list(pair(dilation)))
    # The feature comes out of a Relu, so it is no model input.
    nodes = [oh.make_node("Relu", ["x0"], ["x"]), node] + list(extra)
    q = {"kind": kind, "scale": [0.05], "zero_point": [0]}
    w_scale = list(np.linspace(0.01, 0.02, K)) if per_channel else [0.01]
    tensors = {"x": q, "y": dict(q, scale=[0.1]), "w": {"kind": kind, "scale": w_scale, "zero_point": [0] * len(w_scale)}}
    if bias:
        tensors["b"] = {"scale": [0.05 * 0.01 * 8]}
    r = E.emit_model(model(nodes, [("x0", F32, shape)], [("y", F32, [N, K, oH, oW])], inits,
                           values=[("x", F32, shape)]),
                     tensors=tensors, options=T3)
    assert r["status"] == 0, r["error"]
    return r, operator(r, "Conv"), (oH, oW)


@pytest.mark.parametrize("shape, K, k, stride, pad, group, dilation", [
    ([1, 16, 32, 32], 16, 3, 1, 1, 1, 1),          # one tile
    ([1, 64, 96, 96], 64, 3, 1, 1, 1, 1),          # row tiles
    ([1, 32, 12, 3000], 16, 3, 1, 1, 1, 1),        # column tiles, then row tiles
    ([2, 32, 12, 3000], 16, 3, 2, 1, 1, 1),        # stride 2, two batch items
    ([1, 256, 100, 100], 256, 3, 1, 1, 256, 2),    # depthwise, dilated: channel tiles
    ([1, 16, 17, 9], 48, 5, 2, 2, 1, 1),           # odd sizes
    ([1, 24, 9, 7], 40, (3, 1), (2, 1), (1, 0, 1, 0), 1, 1),  # non-square kernel and stride
    ([4, 64, 1, 1], 32, 1, 1, 0, 1, 1),            # fully connected batch: one task per item
])
def test_tiles_stitch_into_the_whole_convolution(shape, K, k, stride, pad, group, dilation):
    _, op, out_hw = emit_conv(shape, K, k, stride, pad, group, dilation)
    assert op["supported"] and op["recorded"] and op["tasks"]
    stitch(op, shape, K, k, stride, pad, group, dilation, out_hw, bytes_=1, generation="t3")


def test_many_kernels_are_grouped_and_keep_their_features():
    r, op, out_hw = emit_conv([1, 16, 8, 8], 10000, 1, bias=False)
    groups = [t3(t, "Reg403CBits16_13") + 1 for t in op["tasks"]]
    assert groups == [8176, 1824]
    # The second group finds the feature rows in the CBUF.
    assert [t3(t, "Reg1040Bits12_1") for t in op["tasks"]] == [0, 1]
    assert r["values"]["y"]["split"]
    stitch(op, [1, 16, 8, 8], 10000, 1, 1, 0, 1, 1, out_hw, bytes_=1, generation="t3")


def test_one_tile_fields():
    _, op, _ = emit_conv([1, 16, 32, 32], 16, 3, pad=1)
    (t,) = op["tasks"]
    assert t3(t, "Reg1040Bits0_5") == 8 and t3(t, "Reg1040Bits12_1") == 0 and t3(t, "Reg1040Bits13_1") == 0
    assert (t3(t, "Reg1068Bits0_4"), t3(t, "Reg1068Bits4_4")) == (1, 1)
    assert t["patches"][0x1070][0] == "x" and t["patches"][0x4020][0] == "y"
    assert t["patches"][0x5020][0] == "b" and t["patches"][0x1110][0] == "w"
    # bias scale = 8 x weight scale x input scale: three bits of truncation.
    assert t3(t, "Reg301CBits0_5_t3") == 3


def test_float_features_stay_on_the_cpu(capfd):
    _, op, _ = emit_conv([1, 16, 8, 8], 16, 3, pad=1, kind=10)
    assert op["supported"] and not op["recorded"]


def test_a_feature_too_large_for_the_banks_stays_on_the_cpu():
    # 4096 channels of one row of 4000 columns: no column tile fits.
    _, op, _ = emit_conv([1, 4096, 3, 4000], 16, 3, pad=1, bias=False)
    assert not op["recorded"]
