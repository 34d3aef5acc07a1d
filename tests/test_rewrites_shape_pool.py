"""Rewrite rules of convolution shape, resizing and pooling: grouped and 3-D
convolutions, channel-to-space moves, Resize to ConvTranspose or Tile,
GlobalAveragePool, GlobalMaxPool, MaxPool and ReduceMean to NPU-sized pieces;
each where it applies and where it must decline, with ONNX Runtime's outputs
equal before and after (exactly, or within float tolerance)."""

import numpy as np
import onnx.helper as oh
import pytest

from qelv.api import rewrites_conv as rc

from refiner_models import signed_variants
from rewrite_support import check, g, n, ops_of, rewrite

rng = np.random.default_rng(3)


def r(*shape):
    return rng.standard_normal(shape).astype(np.float32)


# ------------------------------------------------------------ grouped and 3-D convolutions

PADS = {"pads": [1, 0, 1, 0]}

GROUP = [
    # (case, x shape, weight, group, with bias, conv attrs, applies)
    ("two groups", [1, 6, 5, 5], r(4, 3, 3, 3), 2, True, PADS, True),
    ("two groups, same padding", [1, 6, 5, 5], r(4, 3, 3, 3), 2, True, {"auto_pad": "SAME_UPPER"}, True),
    ("two groups, valid padding", [1, 6, 5, 5], r(4, 3, 3, 3), 2, False, {"auto_pad": "VALID", "strides": [2, 2]},
     True),
    ("512 groups", [1, 1024, 3, 3], r(512, 2, 1, 1), 512, False, PADS, True),
    ("513 groups", [1, 1026, 2, 2], r(513, 2, 1, 1), 513, False, PADS, False),
    ("1025 channels", [1, 1025, 2, 2], r(5, 205, 1, 1), 5, False, PADS, False),
    ("depthwise", [1, 4, 5, 5], r(4, 1, 3, 3), 4, True, PADS, False),
    ("one group", [1, 4, 5, 5], r(2, 4, 3, 3), 1, True, PADS, False),
]


@pytest.mark.parametrize("case,x_shape,w,group,with_bias,attrs,applies", GROUP, ids=[c[0] for c in GROUP])
def test_group_conv_to_dense(case, x_shape, w, group, with_bias, attrs, applies):
    consts = {"w": w}
    if with_bias:
        consts["b"] = r(w.shape[0])
    conv = n("Conv", ["x", "w"] + (["b"] if with_bias else []), "y", group=group, **attrs)
    check(g([conv], {"x": x_shape}, ["y"], consts), "convert_group_conv2d_to_conv2d",
          ["Conv"] if applies else None, rtol=1e-4, atol=1e-4)


CONV3D = [
    # (case, x shape, weight, attrs, applies)
    ("plain", [1, 1, 3, 5, 5], r(1, 1, 2, 3, 3), {}, True),
    ("depth stride 2", [1, 2, 5, 4, 4], r(3, 2, 3, 3, 3), {"strides": [2, 1, 1]}, True),
    ("spatial pads, bias", [2, 2, 4, 5, 5], r(3, 2, 2, 3, 3), {"pads": [0, 1, 1, 0, 1, 1]}, True),
    ("depth pads", [1, 2, 4, 5, 5], r(3, 2, 2, 3, 3), {"pads": [1, 0, 0, 0, 0, 0]}, False),
    ("depth dilation", [1, 2, 5, 5, 5], r(3, 2, 2, 3, 3), {"dilations": [2, 1, 1]}, False),
    ("same padding", [1, 2, 4, 5, 5], r(3, 2, 2, 3, 3), {"auto_pad": "SAME_UPPER"}, False),
    ("valid padding", [1, 2, 4, 5, 5], r(3, 2, 2, 3, 3), {"auto_pad": "VALID"}, True),
    ("groups", [1, 4, 4, 5, 5], r(4, 2, 2, 3, 3), {"group": 2}, False),
]


@pytest.mark.parametrize("case,x_shape,w,attrs,applies", CONV3D, ids=[c[0] for c in CONV3D])
def test_3d_conv_to_2d(case, x_shape, w, attrs, applies):
    consts = {"w": w}
    if "bias" in case:
        consts["b"] = r(w.shape[0])
    conv = n("Conv", ["x", "w"] + (["b"] if "bias" in case else []), "y", **attrs)
    check(g([conv], {"x": x_shape}, ["y"], consts), "convert_3dconv_to_2dconv",
          ["Reshape", "Conv", "Reshape"] if applies else None, rtol=1e-4, atol=1e-4)


# ------------------------------------------------------------ channels to space

@pytest.mark.parametrize("mode,b,target,applies", [("CRD", 2, "v2", True), ("DCR", 2, "lite", True),
                                                   (None, 4, "lite", True), ("DCR", 3, "lite", False),
                                                   ("CRD", 3, "t3", True), ("DCR", 1, "t3", True)])
def test_depth_to_space_to_deconv(mode, b, target, applies):
    attrs = {"blocksize": b} if mode is None else {"blocksize": b, "mode": mode}
    m = g([n("DepthToSpace", ["x"], "y", **attrs)], {"x": [1, 2 * b * b, 3, 4]}, ["y"])
    check(m, "convert_depth2space_to_deconv2d", ["ConvTranspose"] if applies else None, npu_target=target)


def test_channel_to_space_weights():
    assert np.argwhere(rc._channel_to_space_weight(2, 2, dcr=False)[5]).tolist() == [[1, 0, 1]]
    assert np.argwhere(rc._channel_to_space_weight(2, 2, dcr=True)[5]).tolist() == [[1, 1, 0]]


def pixel_shuffle(c, b, h, w, perm=(0, 1, 4, 2, 5, 3), out=None):
    s0 = np.array([1, c, b, b, h, w], np.int64)
    s1 = np.array(out or [1, c, h * b, w * b], np.int64)
    nodes = [n("Reshape", ["x", "s0"], "t0"), n("Transpose", ["t0"], "t1", name="t1", perm=list(perm)),
             n("Reshape", ["t1", "s1"], "y")]
    return g(nodes, {"x": [1, c * b * b, h, w]}, ["y"], {"s0": s0, "s1": s1})


@pytest.mark.parametrize("args,applies", [((16, 2, 8, 8), True), ((3, 2, 4, 5), True), ((4, 1, 3, 3), True),
                                          ((3, 2, 4, 5, (0, 1, 2, 4, 3, 5)), False),
                                          ((16, 2, 8, 8, (0, 1, 4, 2, 5, 3), [1, 16, 8, 32]), False)])
def test_pixel_shuffle_to_deconv(args, applies):
    check(pixel_shuffle(*args), "replace_transpose_by_deconv", ["ConvTranspose"] if applies else None)


def test_pytorch_pixel_shuffle_and_conv_transpose_take_the_deconv_forms():
    torch = pytest.importorskip("torch")
    import onnx

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.up = torch.nn.ConvTranspose2d(8, 8, 2, stride=2)
            self.bn = torch.nn.BatchNorm2d(8)
            self.shuffle = torch.nn.PixelShuffle(2)

        def forward(self, x):
            return self.shuffle(self.bn(self.up(x)))

    net = Net().eval()
    with torch.no_grad():
        net.bn.running_mean.uniform_(-1, 1)
        net.bn.running_var.uniform_(0.5, 2)
    torch.onnx.export(net, torch.randn(1, 8, 4, 4), "net.onnx", opset_version=13, dynamo=False,
                      input_names=["x"], output_names=["y"])
    m = onnx.shape_inference.infer_shapes(onnx.load("net.onnx"))
    rules = ["fuse_bn_into_deconv", "replace_transpose_by_deconv", "convert_depth2space_to_deconv2d"]
    check(m, rules, ["ConvTranspose", "ConvTranspose"], rtol=1e-4, atol=1e-4)


# ------------------------------------------------------------ transposed convolution with odd strides

def _spread(x, s, k, pads, out_pad):
    """What the padding operator gives: the input spread by the strides and
    padded so that a plain convolution computes the transposed one."""
    n_, c, h, w = x.shape
    z = np.zeros((n_, c, (h - 1) * s[0] + 1, (w - 1) * s[1] + 1), x.dtype)
    z[:, :, ::s[0], ::s[1]] = x
    return np.pad(z, ((0, 0), (0, 0), (k[0] - 1 - pads[0], k[0] - 1 - pads[2] + out_pad[0]),
                      (k[1] - 1 - pads[1], k[1] - 1 - pads[3] + out_pad[1])))


@pytest.mark.parametrize("attrs,target,applies", [
    ({"strides": [3, 3]}, "lite", True), ({"strides": [3, 2], "pads": [1, 0, 1, 1], "output_padding": [1, 0]}, "v2",
                                          True),
    ({"strides": [2, 3]}, "lite", False), ({"strides": [3, 3]}, "t3", False),
    ({"strides": [3, 3], "group": 2}, "lite", False)])
def test_odd_stride_deconv_to_padding_and_conv(attrs, target, applies):
    from onnx import helper as oh

    from qelv.base.custom_op.custom_op import extend_infer
    from refiner_models import ort_run

    group = attrs.get("group", 1)
    m = g([n("ConvTranspose", ["x", "w", "b"], "y", name="up1", **attrs)], {"x": [1, 2 * group, 4, 5]}, ["y"],
          {"w": r(2 * group, 3, 3, 3), "b": r(3 * group)})
    ir = rewrite(m, "convert_deconv_to_cxconvtransposepad_conv", npu_target=target)
    if not applies:
        assert ops_of(ir.model) == ["ConvTranspose"]
        return
    assert sorted(ops_of(ir.model)) == ["Conv", "cxConvTransposePad"]
    pad_node = next(x for x in ir.model.graph.node if x.op_type == "cxConvTransposePad")
    conv = next(x for x in ir.model.graph.node if x.op_type == "Conv")
    assert conv.name == "up1" and pad_node.name == "up1_pad" and conv.input[0] == pad_node.output[0] == "y_pad"
    for feeds in signed_variants({"x": r(1, 2, 4, 5)}):
        x = feeds["x"]
        spread = extend_infer(ir, pad_node, [x])[0]
        np.testing.assert_array_equal(spread, _spread(x, ir.get_attr(pad_node, "strides"),
                                                      ir.get_attr(pad_node, "kernel_shape"),
                                                      ir.get_attr(pad_node, "pads"),
                                                      ir.get_attr(pad_node, "output_padding")))
        alone = oh.make_model(oh.make_graph(
            [conv], "c", [oh.make_tensor_value_info("y_pad", 1, list(spread.shape))],
            [oh.make_tensor_value_info("y", 1, None)],
            [onnx_const(ir, conv.input[1]), onnx_const(ir, conv.input[2])]), opset_imports=[oh.make_opsetid("", 13)])
        alone.ir_version = 8
        np.testing.assert_allclose(ort_run(alone, {"y_pad": spread})[0], ort_run(m, feeds)[0], rtol=1e-4, atol=1e-4)


def onnx_const(ir, name):
    from onnx import numpy_helper

    return numpy_helper.from_array(ir.get_const(name), name)


# ------------------------------------------------------------ Resize

def resize_model(scales, mode, ct, shape=(1, 3, 4, 4), sizes=None):
    attrs = {"mode": mode, "coordinate_transformation_mode": ct}
    if sizes is None:
        consts = {"roi": np.array([], np.float32), "sc": np.array(scales, np.float32)}
        inputs = ["x", "roi", "sc"]
    else:
        consts, inputs = {"sz": np.array(sizes, np.int64)}, ["x", "", "", "sz"]
    return g([n("Resize", inputs, "y", **attrs)], {"x": list(shape)}, ["y"], consts)


RESIZE = [
    # (case, scales, mode, ct mode, sizes, applies)
    ("nearest by 2", [1, 1, 2, 2], "nearest", "half_pixel", None, True),
    ("nearest by 2 from sizes", None, "nearest", "asymmetric", [1, 3, 8, 8], True),
    ("linear by 2", [1, 1, 2, 2], "linear", "half_pixel", None, True),
    ("linear by 4", [1, 1, 4, 4], "linear", "asymmetric", None, True),
    ("linear by 4, half pixels", [1, 1, 4, 4], "linear", "half_pixel", None, True),
    ("linear by 2, pytorch half pixels", [1, 1, 2, 2], "linear", "pytorch_half_pixel", None, True),
    ("linear by 2, asymmetric", [1, 1, 2, 2], "linear", "asymmetric", None, True),
    ("nearest by 4", [1, 1, 4, 4], "nearest", "half_pixel", None, False),
    ("by 3", [1, 1, 3, 3], "linear", "half_pixel", None, False),
    ("uneven", [1, 1, 2, 3], "linear", "half_pixel", None, False),
    ("align corners", [1, 1, 2, 2], "linear", "align_corners", None, False),
    ("cubic", [1, 1, 2, 2], "cubic", "half_pixel", None, False),
]


@pytest.mark.parametrize("case,scales,mode,ct,sizes,applies", RESIZE, ids=[c[0] for c in RESIZE])
def test_resize_to_deconv(case, scales, mode, ct, sizes, applies):
    m = resize_model(scales, mode, ct, sizes=sizes)
    ir = rewrite(m, "convert_resize_to_deconv")
    ops = ["ConvTranspose"] if mode == "nearest" else ["Pad", "ConvTranspose"]
    assert ops_of(ir.model) == (ops if applies else ["Resize"])
    if applies:
        # Exact: a linear one reads its input edge-padded, whose borders are
        # the Resize's clamped ones (they were off by up to half a value).
        check(m, "convert_resize_to_deconv", ops)
    # Below level 3 the option stays off.
    assert ops_of(rewrite(m, "convert_resize_to_deconv", opt_level=2).model) == ["Resize"]


@pytest.mark.parametrize("ct", ["half_pixel", "pytorch_half_pixel", "asymmetric"])
@pytest.mark.parametrize("nearest_mode", ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"])
def test_a_nearest_resize_by_2_becomes_a_deconv_only_where_it_gives_the_resize(ct, nearest_mode):
    """The ConvTranspose copies 2 x 2 blocks; half_pixel with floor or ceil,
    and asymmetric with ceil or round_prefer_ceil, read other pixels (the
    deconv was off by whole values there): those stay Resizes."""
    m = resize_model([1, 1, 2, 2], "nearest", ct)
    m.graph.node[0].attribute.extend([oh.make_attribute("nearest_mode", nearest_mode)])
    ops = ops_of(rewrite(m, "convert_resize_to_deconv").model)
    assert ops in (["ConvTranspose"], ["Resize"])
    if ops == ["ConvTranspose"]:
        check(m, "convert_resize_to_deconv", ops)
    # Where ONNX reads blocks the rewrite still applies.
    assert (ops == ["ConvTranspose"]) == ((ct, nearest_mode) in (
        ("half_pixel", "round_prefer_floor"), ("half_pixel", "round_prefer_ceil"),
        ("pytorch_half_pixel", "round_prefer_floor"), ("pytorch_half_pixel", "round_prefer_ceil"),
        ("asymmetric", "round_prefer_floor"), ("asymmetric", "floor")))


def test_resize_filters():
    bil = rc._get_bilinear_filter([4, 4, 1, 1], 2, "half_pixel")
    assert bil[0, 0] == 0.0625 and bil[1, 2] == 0.5625
    assert rc._get_bilinear_filter([4, 4, 1, 1], 2, "asymmetric")[0].tolist() == [0.25, 0.5, 0.25, 0.0]
    np.testing.assert_allclose(rc._get_bilinear_filter([5, 5, 1, 1], 3, "any")[2], [1 / 3, 2 / 3, 1, 2 / 3, 1 / 3])
    with pytest.raises(ValueError, match="Not support mode='align_corners'!"):
        rc._get_nearest_filter([4, 4, 1, 1], 2, "align_corners")


@pytest.mark.parametrize("out,tiles", [((512, 512), 3), ((100, 100), 3), ((60, 8), 3), ((8, 64), 2), ((4, 6), 1),
                                       ((11, 4), 0), ((4, 513), 0)])
def test_1x1_resize_to_tile(out, tiles):
    m = resize_model(None, "linear", "half_pixel", shape=(1, 2, 1, 1), sizes=[1, 2, out[0], out[1]])
    check(m, "convert_1x1_resize_to_tile", ["Tile"] * tiles if tiles else None)


def test_tile_size_split():
    assert rc._1x1_resize_to_tile_size(100, 512, 8) == [5, 5, 4]
    assert rc._1x1_resize_to_tile_size(60, 512, 8) == [6, 5, 2]
    assert rc._1x1_resize_to_tile_size(11, 512, 8) == []
    assert rc._1x1_resize_to_tile_size(513, 512, 8) == []


# ------------------------------------------------------------ pooling

@pytest.mark.parametrize("hw,stages", [((7, 7), 1), ((1, 5), 1), ((8, 8), 2), ((14, 3), 2), ((50, 9), 3),
                                       ((1, 1), 0)])
def test_global_avgpool_to_convolutions(hw, stages):
    m = g([n("Relu", ["x"], "t"), n("GlobalAveragePool", ["t"], "y")], {"x": [1, 3, hw[0], hw[1]]}, ["y"])
    check(m, "convert_global_avgpool_to_conv", ["Relu"] + ["Conv"] * stages, rtol=1e-4, atol=1e-5)


def test_global_avgpool_plans():
    assert rc._tile_global_avgpool_to_conv(8) == ([7, 2], [6, 0])
    assert rc._tile_global_avgpool_to_conv(14) == ([7, 2], [0, 0])
    assert rc._tile_global_avgpool_to_conv(1) == ([], [])
    assert rc._global_avgpool_to_conv_tile(50) == (5, 2, 5, 0)
    assert rc._global_avgpool_to_conv_tile(60) == (6, 2, 5, 0)
    assert rc._global_avgpool_to_conv_tile(8) == (2, 4, 1, 0)
    assert rc._global_avgpool_to_conv_tile(300)[3] == 43
    assert rc._global_avgpool_to_conv_tile(344) == (0, 0, 0, 0)


@pytest.mark.parametrize("hw,stages", [((1, 1), 1), ((7, 7), 1), ((8, 8), 2), ((50, 50), 3), ((100, 3), 3),
                                       ((344, 10), 0)])
def test_global_maxpool_tiling(hw, stages):
    m = g([n("GlobalMaxPool", ["x"], "y")], {"x": [1, 2, hw[0], hw[1]]}, ["y"])
    check(m, "tiling_global_maxpool", ["MaxPool"] * stages if stages else None)


def test_global_maxpool_plan_and_its_pad_limit():
    assert rc._global_maxpooling_to_tile(100, 343, 7, 7) == ([7, 5, 3], [5, 0, 0])
    with pytest.raises(ValueError, match=r"Get pad size\(1\) > MAX_PAD_SIZE\(0\)!"):
        rc._global_maxpooling_to_tile(20, 343, 7, 0)


@pytest.mark.parametrize("attrs,stages", [({"kernel_shape": [8, 8]}, 3), ({"kernel_shape": [9, 9], "pads": [3] * 4}, 4),
                                          ({"kernel_shape": [7, 7]}, 0), ({"kernel_shape": [9, 8]}, 0),
                                          ({"kernel_shape": [9, 9], "strides": [2, 2]}, 0),
                                          ({"kernel_shape": [9, 9], "pads": [1, 1, 2, 2]}, 0),
                                          ({"kernel_shape": [9, 9], "ceil_mode": 1}, 0)])
def test_maxpool_tiling(attrs, stages):
    m = g([n("MaxPool", ["x"], "y", **attrs)], {"x": [1, 2, 12, 12]}, ["y"])
    check(m, "tiling_maxpool", ["MaxPool"] * stages if stages else None)


REDUCE_MEAN = [
    # (case, axes, keepdims, ops after)
    ("spatial", [2, 3], 1, ["GlobalAveragePool"]),
    ("spatial, negative", [-1, -2], 0, ["GlobalAveragePool", "Reshape"]),
    ("channels", [1], 1, ["Conv"]),
    ("height, keepdims 0", [2], 0, ["AveragePool", "Reshape"]),
    ("width", [-1], 1, ["AveragePool"]),
    ("batch", [0], 1, None),
    ("channels and height", [1, 2], 1, None),
]


@pytest.mark.parametrize("case,axes,keepdims,ops", REDUCE_MEAN, ids=[c[0] for c in REDUCE_MEAN])
def test_reduce_mean_to_avgpool(case, axes, keepdims, ops):
    m = g([n("ReduceMean", ["x"], "y", axes=axes, keepdims=keepdims)], {"x": [2, 3, 4, 5]}, ["y"])
    check(m, "convert_reduce_mean_to_avgpool", ops)


@pytest.mark.parametrize("attrs,x,applies", [({"kernel_shape": [7, 7]}, [1, 4, 7, 7], True),
                                             ({"kernel_shape": [3, 3], "strides": [2, 2]}, [1, 4, 3, 3], True),
                                             ({"kernel_shape": [7, 1]}, [1, 4, 7, 7], False),
                                             ({"kernel_shape": [7, 7], "pads": [1, 1, 0, 0], "strides": [7, 7]},
                                              [1, 4, 7, 7], False)])
def test_avgpool_to_global(attrs, x, applies):
    m = g([n("AveragePool", ["x"], "y", **attrs)], {"x": x}, ["y"])
    ir = check(m, "convert_avgpool_to_global", ["GlobalAveragePool"] if applies else None)
    if applies:
        assert ir.op_convert_history["y_n_2global"] == {"from": "y_n", "from_op": "AveragePool"}


def _direct(proc, m):
    """The model after calling ``proc`` on its first node, as the engine
    applies a result (these procedures are named by no table entry)."""
    import copy

    from qelv.api.net_graph import IRGraph

    ir = IRGraph(copy.deepcopy(m))
    removed, added = proc(ir, [ir.node[0]])
    ir.remove_nodes(removed)
    ir.insert_nodes(added)
    ir.rebuild()
    return ir.model, removed


@pytest.mark.parametrize("out,applies", [((4, 6), True), ((1, 1), True), ((32, 32), True), ((33, 2), False)])
def test_1x1_resize_to_concat(out, applies):
    from refiner_models import ort_run, random_feeds

    m = resize_model(None, "nearest", "asymmetric", shape=(1, 3, 1, 1), sizes=[1, 3, out[0], out[1]])
    got, removed = _direct(rc._p_convert_resize_to_concat, m)
    assert ops_of(got) == (["Concat", "Concat"] if applies else ["Resize"])
    feeds = random_feeds(m)
    np.testing.assert_array_equal(ort_run(got, feeds)[0], ort_run(m, feeds)[0])


@pytest.mark.parametrize("repeats,applies", [([1, 1, 3, 1], True), ([4], True), ([1, 1, 1, 1], False),
                                             ([1, 2, 2, 1], False)])
def test_tile_to_concat(repeats, applies):
    from refiner_models import ort_run, random_feeds

    m = g([n("Tile", ["x", "r"], "y")], {"x": [2, 3, 4, 5][-len(repeats):]}, ["y"],
          {"r": np.array(repeats, np.int64)})
    got, _ = _direct(rc._p_convert_tile_to_concat, m)
    assert ops_of(got) == (["Concat"] if applies else ["Tile"])
    feeds = random_feeds(m)
    np.testing.assert_array_equal(ort_run(got, feeds)[0], ort_run(m, feeds)[0])


# ------------------------------------------------------------ TensorFlow dilated convolutions

def tf_dilation(p=2, b=2, k=3, reshape_first=False, back_to_nchw=False, bias=False, crop=0, last_perm=(1, 2, 3, 0)):
    c, m_out, h = 3, 4, 8
    hp = h + 2 * p
    consts = {"p": np.array([0, 0, p, p, 0, 0, p, p], np.int64), "w": r(m_out, c, k, k),
              "st": np.array([0, 0], np.int64), "en": np.array([h - crop, h - crop], np.int64),
              "ax": np.array([1, 2], np.int64)}
    first = (n("Reshape", ["t0", "rs"], "t1") if reshape_first else n("Transpose", ["t0"], "t1", perm=[1, 0, 2, 3]))
    if reshape_first:
        consts["rs"] = np.array([c, 1, hp, hp], np.int64)
    if bias:
        consts["b"] = r(m_out)
    nodes = [n("Pad", ["x", "p"], "t0"), first, n("SpaceToDepth", ["t1"], "t2", blocksize=b),
             n("Transpose", ["t2"], "t3", perm=[1, 0, 2, 3]),
             n("Conv", ["t3", "w"] + (["b"] if bias else []), "t4", name="dconv"),
             n("Transpose", ["t4"], "t5", perm=[1, 0, 2, 3]), n("DepthToSpace", ["t5"], "t6", blocksize=b),
             n("Transpose", ["t6"], "t7", perm=list(last_perm)), n("Slice", ["t7", "st", "en", "ax"], "y")]
    if back_to_nchw:
        nodes[-1] = n("Slice", ["t7", "st", "en", "ax"], "t8")
        nodes.append(n("Transpose", ["t8"], "y", perm=[0, 3, 1, 2]))
    return g(nodes, {"x": [1, c, h, h]}, ["y"], consts)


TF_DILATION = [
    # (case, model arguments, rule, ops after)
    ("transposes", {}, "replace_tf_dilation_conv", ["Conv", "Transpose"]),
    ("reshape first, bias", {"reshape_first": True, "bias": True}, "replace_tf_dilation_conv2",
     ["Conv", "Transpose"]),
    ("back to channels first", {"back_to_nchw": True}, "replace_tf_dilation_conv_transpose", ["Conv"]),
    ("5x5 kernel", {"p": 4, "k": 5}, "replace_tf_dilation_conv", ["Conv", "Transpose"]),
    ("5x5 kernel, smaller output", {"p": 2, "k": 5}, "replace_tf_dilation_conv", ["Conv", "Transpose"]),
    ("a crop", {"crop": 1}, "replace_tf_dilation_conv", None),
    ("channels-first end", {"last_perm": (1, 0, 2, 3)}, "replace_tf_dilation_conv", None),
]


@pytest.mark.parametrize("case,kw,rule,ops", TF_DILATION, ids=[c[0] for c in TF_DILATION])
def test_tf_dilated_conv(case, kw, rule, ops):
    ir = check(tf_dilation(**kw), rule, ops, rtol=1e-4, atol=1e-4)
    if ops:
        conv = next(x for x in ir.model.graph.node if x.op_type == "Conv")
        assert ir.get_attr(conv, "dilations") == [2, 2] and conv.name == "dconv"


def test_global_avgpool_chain_gives_its_inner_tensors_table_entries():
    import copy

    from qelv.api.net_graph import IRGraph

    m = g([n("GlobalAveragePool", ["x"], "y", name="gap")], {"x": [1, 2, 8, 8]}, ["y"])
    tab = {"x": {"name": "x", "dtype": "int8"}, "y": {"name": "y", "dtype": "int8", "min": [0.0]}}
    ir = IRGraph(copy.deepcopy(m))
    removed, added = rc._p_convert_global_avgpool_to_conv2(ir, list(ir.node), tab)
    inner = added[0].output[0]
    assert [x.op_type for x in added] == ["Conv", "Conv"] and added[1].output[0] == "y"
    assert tab[inner] == dict(tab["y"], name=inner) and tab[inner]["min"] is not tab["y"]["min"]
    # A filled table without the pool's entries is no table to copy from.
    ir = IRGraph(copy.deepcopy(m))
    assert rc._p_convert_global_avgpool_to_conv2(ir, list(ir.node), {"x": {}}) == ([], [])
