"""The tiling passes of the NPU preparation (libqelvc._npu): convolutions
split along their input channels, grouped convolutions as one convolution
per group, batched fully-connected layers in two parts, and the V2 tiling
plan of a convolution.

The rewritten compute graph is turned back into an ONNX model (data
conversions as identities: the arithmetic is compared in float32) and run
with ONNX Runtime against the original convolution; the tiles of a plan are
convolved one by one with ONNX Runtime and stitched into the whole output.
"""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import load_libqelvc, ort_session

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_npu"),
                                reason="libqelvc with its NPU passes entry is not built")
NPU = getattr(_LIB, "_npu", None)


def conv_model(x, w, group=1, pads=(1, 1, 1, 1), strides=(1, 1), bias=True, transpose=False,
               seed=0, **attrs):
    rng = np.random.default_rng(seed)
    inits = [numpy_helper.from_array((rng.standard_normal(w) * 0.1).astype(np.float32), "w")]
    ins = ["x", "w"]
    if bias:
        channels = w[1] * group if transpose else w[0]
        inits.append(numpy_helper.from_array(rng.standard_normal(channels).astype(np.float32), "b"))
        ins.append("b")
    node = helper.make_node("ConvTranspose" if transpose else "Conv", ins, ["y"], "conv",
                            group=group, pads=list(pads), strides=list(strides),
                            kernel_shape=list(w[2:]), **attrs)
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    return onnx.shape_inference.infer_shapes(model)


def run_onnx(model, x):
    sess = ort_session(model.SerializeToString())
    return sess.run(None, {sess.get_inputs()[0].name: x})[0]


def rebuilt(result):
    """The compute graph of a pass result as an ONNX model (float32)."""
    values = result["values"]
    nodes, inits, inputs, outputs = [], [], [], []
    for op in result["operators"]:
        t = op["type"]
        attrs = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in op["attributes"].items()}
        if t == "Initializer":
            name = op["outputs"][0]
            v = values[name]
            data = np.frombuffer(v["data"], dtype=np.float32).reshape(v["dims"])
            inits.append(numpy_helper.from_array(data.copy(), name))
        elif t == "InputOperator":
            name = op["outputs"][0]
            inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, values[name]["dims"]))
        elif t == "OutputOperator":
            outputs.append(helper.make_tensor_value_info(op["inputs"][0], TensorProto.FLOAT, None))
        elif t == "cxDataConvert":
            nodes.append(helper.make_node("Identity", op["inputs"][:1], op["outputs"]))
        else:
            keep = {"Conv": ["auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"],
                    "ConvTranspose": ["auto_pad", "dilations", "group", "kernel_shape", "pads",
                                      "strides", "output_padding", "output_shape"],
                    "Split": ["axis", "split"], "Concat": ["axis"], "Add": [], "Relu": []}[t]
            attrs = {k: v for k, v in attrs.items() if k in keep and v not in ([], None)}
            nodes.append(helper.make_node(t, op["inputs"], op["outputs"], **attrs))
    graph = helper.make_graph(nodes, "tiled", inputs, outputs, inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def check_equal(model, steps, x, target="CORVU v2", **kw):
    r = NPU.run(model.SerializeToString(), target, steps, **kw)
    assert r["status"] == 0, r["error"]
    tiled = rebuilt(r)
    np.testing.assert_allclose(run_onnx(tiled, x), run_onnx(model, x), rtol=1e-4, atol=1e-4)
    return r


def types(r):
    return [o["type"] for o in r["operators"] if o["type"] not in ("Initializer",)]


# --------------------------------------------------------------------------

@pytest.mark.parametrize("transpose", [False, True])
def test_channel_tiling_equals_the_convolution(transpose):
    if transpose:
        model = conv_model([1, 384, 16, 16], [384, 16, 7, 7], transpose=True, pads=(3, 3, 3, 3))
    else:
        model = conv_model([1, 384, 32, 32], [16, 384, 7, 7], pads=(3, 3, 3, 3))
    shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    r = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTileChannel"])
    assert r["status"] == 0, r["error"]
    t = types(r)
    if t.count("Split") == 0:
        pytest.skip("this convolution fits the buffer")
    assert t.count("Conv" if not transpose else "ConvTranspose") == t.count("Add") + 1
    # A float32 input is converted to float16 before the split and back after the sum.
    assert t.count("cxDataConvert") == 2
    convs = [o for o in r["operators"] if o["type"] in ("Conv", "ConvTranspose")]
    assert sum(len(o["inputs"]) == 3 for o in convs) == 1, "only the first branch has the bias"
    check_equal(model, ["QELVTileChannel"], x)


def test_channel_tiling_leaves_fitting_and_depthwise_convolutions():
    for model in (conv_model([1, 16, 8, 8], [16, 16, 3, 3]),
                  conv_model([1, 512, 40, 40], [512, 1, 7, 7], group=512, pads=(3, 3, 3, 3))):
        r = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTileChannel"])
        assert r["status"] == 0
        assert types(r) == ["InputOperator", "Conv", "OutputOperator"]


@pytest.mark.parametrize("x,w,group,transpose", [
    ([1, 64, 12, 12], [128, 16, 3, 3], 4, False),
    ([1, 64, 8, 8], [64, 8, 4, 4], 2, True),
])
def test_group_tiling_equals_the_convolution(x, w, group, transpose):
    model = conv_model(x, w, group=group, transpose=transpose,
                       **({"output_padding": [1, 1]} if transpose else {}), strides=(2, 2) if transpose else (1, 1))
    r = check_equal(model, ["QELVTileGroupConv"], np.random.default_rng(2).standard_normal(x).astype(np.float32))
    kind = "ConvTranspose" if transpose else "Conv"
    assert types(r).count(kind) == group and types(r).count("Split") == 1 and types(r).count("Concat") == 1
    convs = [o for o in r["operators"] if o["type"] == kind]
    assert all(o["attributes"]["group"] == 1 for o in convs)
    assert all(o["attributes"]["pads"] == [1, 1, 1, 1] for o in convs)
    assert convs[0]["name"] == "%s:conv_group_0" % kind
    weights = [r["values"][o["inputs"][1]]["dims"] for o in convs]
    assert weights == [[w[0] // group, *w[1:]]] * group


def test_group_tiling_refuses_channels_the_groups_do_not_divide():
    model = conv_model([1, 6, 8, 8], [8, 3, 3, 3], group=2)
    model.graph.input[0].type.tensor_type.shape.dim[1].dim_value = 7
    r = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTileGroupConv"])
    assert r["status"] != 0 and "not divisible" in r["error"]


def test_batch_fuse_equals_the_fully_connected_layer():
    model = conv_model([4, 256, 1, 1], [100, 256, 1, 1], pads=(0, 0, 0, 0))
    x = np.random.default_rng(3).standard_normal([4, 256, 1, 1]).astype(np.float32)
    r = check_equal(model, ["QELVTileFcBatchFuse"], x)
    convs = [o for o in r["operators"] if o["type"] == "Conv"]
    # float32 on V2: alignment 4, kernel atom 16 -> 96 and 4 output channels.
    assert [r["values"][o["inputs"][1]]["dims"][0] for o in convs] == [96, 4]
    assert all(o["inputs"][0] == "x" for o in convs)
    # A batch of one, or a spatial input, is left alone.
    for m in (conv_model([1, 256, 1, 1], [100, 256, 1, 1], pads=(0,) * 4),
              conv_model([4, 256, 2, 2], [100, 256, 1, 1], pads=(0,) * 4)):
        assert types(NPU.run(m.SerializeToString(), "CORVU v2", ["QELVTileFcBatchFuse"])).count("Conv") == 1


def test_a_weight_other_operators_read_is_kept():
    model = conv_model([2, 64, 8, 8], [64, 16, 3, 3], group=4)
    second = helper.make_node("Conv", ["x", "w", "b"], ["y2"], "conv2", group=4, pads=[1, 1, 1, 1],
                              kernel_shape=[3, 3])
    model.graph.node.append(second)
    model.graph.output.append(helper.make_tensor_value_info("y2", TensorProto.FLOAT, None))
    x = np.random.default_rng(4).standard_normal([2, 64, 8, 8]).astype(np.float32)
    r = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTileGroupConv"])
    assert r["status"] == 0, r["error"]
    sess = ort_session(rebuilt(r).SerializeToString())
    ref = ort_session(model.SerializeToString())
    for got, want in zip(sess.run(None, {"x": x}), ref.run(None, {"x": x})):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)



@pytest.mark.parametrize("step, x, w, kw", [
    ("QELVTileGroupConv", [1, 64, 8, 8], [64, 16, 3, 3], {"group": 4}),
    ("QELVTileFcBatchFuse", [4, 256, 1, 1], [100, 256, 1, 1], {"pads": (0, 0, 0, 0)}),
    ("QELVTileChannel", [1, 384, 32, 32], [16, 384, 7, 7], {"pads": (3, 3, 3, 3)}),
])
def test_the_pieces_of_a_split_take_names_the_graph_does_not_have(step, x, w, kw):
    # The graph already has the first piece's names, "y_branch0" and
    # "w_branch0": the pieces take the next free ones, the results are kept.
    model = conv_model(x, w, **kw)
    for src, dst in (("y", "y_branch0"), ("w", "w_branch0")):
        model.graph.node.append(helper.make_node("Relu", [src], [dst], "taken_" + dst))
        model.graph.output.append(helper.make_tensor_value_info(dst, TensorProto.FLOAT, None))
    r = NPU.run(model.SerializeToString(), "CORVU v2", [step])
    assert r["status"] == 0, r["error"]
    assert types(r).count("Conv") > 1, "the convolution was not split"
    convs = [o for o in r["operators"] if o["type"] == "Conv"]
    assert [(o["inputs"][1], o["outputs"][0]) for o in convs[:2]] == [
        ("w_branch0_0", "y_branch0_0"), ("w_branch1", "y_branch1")]
    data = np.random.default_rng(5).standard_normal(x).astype(np.float32)
    sess = ort_session(rebuilt(r).SerializeToString())
    ref = ort_session(model.SerializeToString())
    got = dict(zip([o.name for o in sess.get_outputs()], sess.run(None, {"x": data})))
    for name, want in zip([o.name for o in ref.get_outputs()], ref.run(None, {"x": data})):
        np.testing.assert_allclose(got[name], want, rtol=1e-4, atol=1e-4)


# -------------------------------------------------------------- the V2 plan

def numpy_conv(x, w, b, pads, strides, dilations):
    """A plain convolution of one item [C, H, W] (the tiles' own convolutions)."""
    top, left, bottom, right = pads
    x = np.pad(x, ((0, 0), (top, bottom), (left, right)))
    k, c, kh, kw = w.shape
    dh, dw = dilations
    sy, sx = strides
    eh, ew = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    win = np.lib.stride_tricks.sliding_window_view(x, (eh, ew), axis=(1, 2))[:, ::sy, ::sx, ::dh, ::dw]
    return np.einsum("chwij,kcij->khw", win, w) + b[:, None, None]


def stitched(model, tiles, x):
    """Each tile convolved on its own input part, written into the output."""
    w = numpy_helper.to_array(model.graph.initializer[0])
    b = numpy_helper.to_array(model.graph.initializer[1])
    a = {at.name: helper.get_attribute_value(at) for at in model.graph.node[0].attribute}
    out = np.full(run_onnx(model, x).shape, np.nan, np.float32)
    for t in tiles:
        _, c, h, wd = t["in_tile_shape"]
        part = x[t["batch_index"], t["channel_start"]:t["channel_start"] + c,
                 t["ystart"]:t["ystart"] + h, t["xstart"]:t["xstart"] + wd]
        k0 = t["kstart"]
        _, kk, oh, ow = t["out_tile_shape"]
        y = numpy_conv(part, w[k0:k0 + kk], b[k0:k0 + kk], t["tile_pads"], a["strides"],
                       a.get("dilations", [1, 1]))
        assert y.shape[1:] == (oh, ow), t
        region = out[t["batch_index"], k0:k0 + kk, t["out_ystart"]:t["out_ystart"] + oh,
                     t["out_xstart"]:t["out_xstart"] + ow]
        assert np.isnan(region).all(), "an output element is written twice"
        region[...] = y
    return out


@pytest.mark.parametrize("x,w,pads,strides", [
    ([2, 32, 20, 20], [48, 32, 3, 3], (1, 1, 1, 1), (1, 1)),     # fits whole
    ([1, 64, 12, 600], [32, 64, 3, 3], (1, 1, 1, 1), (1, 1)),    # y tiles, kernels per core
    ([1, 512, 24, 160], [16, 512, 3, 3], (1, 1, 1, 1), (2, 2)),  # x tiles, rows per core
])
def test_plan_tiles_stitch_into_the_convolution(x, w, pads, strides):
    model = conv_model(x, w, pads=pads, strides=strides)
    r = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTilingPass"])
    assert r["status"] == 0, r["error"]
    tiles = r["tiling"]["Conv:conv"]
    counts = [t["core_num"] for t in tiles]
    assert counts == sorted(counts) and set(counts) == {1, 2, 3}
    xdata = np.random.default_rng(5).standard_normal(x).astype(np.float32)
    want = run_onnx(model, xdata)
    for cores in (1, 2, 3):
        got = stitched(model, [t for t in tiles if t["core_num"] == cores], xdata)
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4, err_msg="%d cores" % cores)
    one = [t for t in tiles if t["core_num"] == 1]
    assert {t["batch_index"] for t in one} == set(range(x[0]))
    assert one[0]["tile_pads"][0] == pads[0] and one[0]["ystart"] == 0
    # float32 input is planned as float16
    assert all(t["in_precision"] == one[0]["in_precision"] for t in tiles)


def test_plan_of_a_fitting_convolution_and_of_one_core():
    model = conv_model([3, 32, 20, 20], [48, 32, 3, 3])
    tiles = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTilingPass"], core_mode=1)["tiling"]["Conv:conv"]
    assert [t["batch_index"] for t in tiles] == [0, 1, 2]
    assert all(t["mc_flags"] == 4 and t["core_index"] == 0 and t["core_mask"] == 0 and
               t["data_reuse"] == 0 and t["weight_reuse"] == 0 for t in tiles)
    assert tiles[0]["x_tile_count"] == tiles[0]["y_tile_count"] == tiles[0]["k_tile_count"] == 1
    # Other generations get no plan.
    assert NPU.run(model.SerializeToString(), "CORVU t3", ["QELVTilingPass"])["tiling"] == {}


def test_more_kernels_than_a_pass_holds_are_cut():
    model = conv_model([1, 16, 4, 4], [8200, 16, 1, 1], pads=(0, 0, 0, 0))
    model.graph.input[0].type.tensor_type.elem_type = TensorProto.FLOAT
    tiles = NPU.run(model.SerializeToString(), "CORVU v2", ["QELVTilingPass"], core_mode=1)["tiling"]["Conv:conv"]
    # 16-bit data (float32 is planned as float16): the atom below 8176 rounded up.
    assert [t["out_tile_shape"][1] for t in tiles] == [8160, 40]
    assert [t["kstart"] for t in tiles] == [0, 8160]


@pytest.mark.parametrize("qcoeff, scales, branches", [
    # Fixed point: a multiplier per output channel, then the shift after
    # them; each group's branch takes its channels' multipliers and the shift.
    ("2", [11000.0, 12000.0, 13000.0, 14000.0, 15000.0, 16000.0, 27.0],
     [[11000.0, 12000.0, 13000.0, 27.0], [14000.0, 15000.0, 16000.0, 27.0]]),
    # Scales per output channel alone, and one scale for the whole layer.
    ("0", [0.1, 0.2, 0.3, 0.4, 0.6, 0.7], [[0.1, 0.2, 0.3], [0.4, 0.6, 0.7]]),
    ("0", [0.5], [[0.5], [0.5]]),
])
def test_the_branches_of_a_grouped_transposed_convolution_take_their_output_channels_scales(qcoeff, scales,
                                                                                          branches):
    # ConvTranspose's weight [C_in, C_out / group, ...] lists its scales by
    # output channel (6 here, two groups of 3), not by its 4 rows.
    from qelv.api.graph_edit_tools import add_quant_to_ir
    from qelv.api.net_graph import IRGraph

    ir = IRGraph(conv_model([1, 4, 6, 6], [4, 3, 3, 3], group=2, transpose=True, bias=False))

    def entry(scale, qmethod="layer", **more):
        n = len(scale) - (1 if more.get("qcoeff") == "2" else 0)
        return dict({"dtype": "int8", "scale": scale, "zero_point": [0] * n, "min": [-1.0] * n, "max": [1.0] * n,
                     "qmethod": qmethod}, **more)

    tab = {"x": entry([0.01]), "y": entry([0.02]),
           "w": entry([float(s) for s in scales], "channel" if len(scales) > 1 else "layer", qcoeff=qcoeff)}
    add_quant_to_ir(ir, tab, rm_dataconvert=False, adjust_float=False)
    r = NPU.run(ir.model.SerializeToString(), "CORVU v2", ["QELVTileGroupConv"])
    assert r["status"] == 0, r["error"]
    convs = [o for o in r["operators"] if o["type"] == "ConvTranspose"]
    got = [r["values"][o["inputs"][1]]["quant"]["scale"] for o in convs]
    assert len(got) == len(branches)
    for have, want in zip(got, branches):
        np.testing.assert_allclose(np.asarray(have, np.float64), want, rtol=1e-6)
