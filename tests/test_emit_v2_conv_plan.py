"""V2 convolutions that follow the tiling pass's plan: for every core count
the plan holds, the tasks of its tiles stitched from ONNX Runtime
convolutions of each tile equal the whole convolution (every output element
written once); a light architecture model compiles with its convolutions on
the NPU."""
import numpy as np
import onnx
import onnx.helper as oh
import pytest

from conftest import load_libqelvc
from test_emit_v2_conv import stitch
from v2_tasks import field, model, operator

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
E = _LIB._emit if _LIB is not None and hasattr(_LIB, "_emit") else None
F16 = 10


def emit_planned(shape, K, k, stride=1, pad=0, group=1, dilation=1, core_mode=7):
    N, C, H, W = shape
    dk = dilation * (k - 1) + 1
    oH, oW = (H + 2 * pad - dk) // stride + 1, (W + 2 * pad - dk) // stride + 1
    inits = [onnx.numpy_helper.from_array(np.zeros((K, C // group, k, k), np.float32), "w")]
    node = oh.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[k, k], strides=[stride] * 2,
                        pads=[pad] * 4, group=group, dilations=[dilation] * 2)
    r = E.emit_model(model([node], [("x", F16, shape)], [("y", F16, [N, K, oH, oW])], inits),
                     tensors={"w": {"kind": F16}},
                     options={"plan_conv": True, "core_mode": core_mode})
    assert r["status"] == 0, r["error"]
    return operator(r, "Conv"), (oH, oW)


@pytest.mark.parametrize("shape, K, k, stride, pad, group, dilation", [
    ([1, 16, 32, 32], 16, 3, 1, 1, 1, 1),          # one tile per core count
    ([1, 64, 96, 96], 64, 3, 1, 1, 1, 1),          # row tiles, rows over the cores
    ([1, 128, 12, 1500], 16, 3, 1, 1, 1, 1),       # column and row tiles
    ([2, 128, 12, 1500], 16, 3, 2, 1, 1, 1),       # the same with stride 2, two batch items
    ([1, 256, 100, 100], 256, 3, 1, 1, 256, 2),    # depthwise, dilated
    ([1, 2048, 4, 4], 256, 3, 1, 1, 1, 1),         # kernel tiles, kernels over the cores
    ([1, 32, 17, 9], 48, 5, 2, 2, 1, 1),           # odd sizes, kernel not a multiple of the atom
    # Taller than a tile's 2047 rows (an 11-bit field).
    ([1, 8, 3000, 2], 16, 3, 1, 1, 1, 1),
    ([1, 8, 2048, 5], 16, 3, 2, 0, 1, 1),          # 2047 rows read, and a last one no window reads
    # A row stride past the kernel over the model input: a tile reads the
    # rows up to the next tile's first, beyond its last window.
    ([1, 8, 2048, 3], 16, 1, 2, 0, 1, 1),
    ([1, 8, 5000, 3], 16, 1, 2, 0, 1, 1),
    # Columns: 2048, the first 2046 or 2047 giving every output column (a
    # second tile would read none), and a 1 x 1 stride-2 tile reading to the
    # next tile's first column.
    ([1, 8, 3, 2048], 16, 3, 3, 0, 1, 1),
    ([1, 8, 3, 2048], 16, 1, 2, 0, 1, 1),
])
def test_planned_tiles_stitch_into_the_whole_convolution(shape, K, k, stride, pad, group,
                                                         dilation):
    op, out_hw = emit_planned(shape, K, k, stride, pad, group, dilation)
    assert op["recorded"]
    cores = [t["surface"][2] for t in op["tasks"]]
    assert cores == sorted(cores) and set(cores) == {1, 2, 3}  # one, then two, then three
    for count in (1, 2, 3):
        tasks = [t for t in op["tasks"] if t["surface"][2] == count]
        stitch({"tasks": tasks}, shape, K, k, stride, pad, group, dilation, out_hw)


def core_split(tile):
    """The core split a tile's task holds in 0x1010 bits 28-30, from the
    plan's core count and flags: bit 0 of the flags 1 for two cores and 2
    for three, else bit 1 4 for two and 5 for three (0 for a depthwise
    tile), else the default 0."""
    cores, flags = tile["core_num"], tile["mc_flags"]
    if cores < 2:
        return 0
    if flags & 1:
        return 2 if cores == 3 else 1
    if flags & 2:
        return (0 if tile["is_depthwise"] else 5) if cores == 3 else 4
    return 0


@pytest.mark.parametrize("shape, K, k, stride, pad, group", [
    ([1, 64, 96, 96], 64, 3, 1, 1, 1),       # rows over the cores (flags 6 on two cores)
    ([1, 2048, 4, 4], 256, 3, 1, 1, 1),      # kernels over the cores (flags 12, then 9)
    ([1, 32, 17, 9], 48, 5, 2, 2, 1),        # flags 6 on three cores
    ([1, 256, 100, 100], 256, 3, 1, 1, 256),  # depthwise
])
def test_planned_core_fields_follow_the_plan(shape, K, k, stride, pad, group):
    op, out_hw = emit_planned(shape, K, k, stride, pad, group)
    node = oh.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[k, k], strides=[stride] * 2,
                        pads=[pad] * 4, group=group)
    weight = np.zeros((K, shape[1] // group, k, k), np.float16)
    plan = _LIB._npu.run(model([node], [("x", F16, shape)], [("y", F16, [1, K] + list(out_hw))],
                               [onnx.numpy_helper.from_array(weight, "w")]),
                         "CORVU v2", ["QELVTilingPass"])
    assert plan["status"] == 0, plan["error"]
    tiles = next(iter(plan["tiling"].values()))
    assert len(op["tasks"]) == len(tiles)
    for task, tile in zip(op["tasks"], tiles):
        if tile["core_num"] == 1:
            assert task["surface"] == (0, 1, 1)  # one core keeps the task's defaults
        else:
            assert task["surface"] == (tile["core_index"], tile["core_mask"], tile["core_num"])
        assert field(task, "Reg1010Bits28_3") == core_split(tile), (tile["core_num"], tile["mc_flags"])


def test_one_core_mode_plans_one_core_and_without_a_plan_the_cpu_runs_it():
    op, out_hw = emit_planned([1, 64, 96, 96], 64, 3, 1, 1, core_mode=1)
    assert {t["surface"][2] for t in op["tasks"]} == {1}
    stitch(op, [1, 64, 96, 96], 64, 3, 1, 1, 1, 1, out_hw)

    node = oh.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], pads=[1] * 4)
    r = E.emit_model(model([node], [("x", F16, [1, 16, 8, 8])], [("y", F16, [1, 16, 8, 8])],
                           [onnx.numpy_helper.from_array(np.zeros((16, 16, 3, 3), np.float32),
                                                         "w")]),
                     tensors={"w": {"kind": F16}})
    assert r["status"] == 0 and not operator(r, "Conv")["recorded"]


@pytest.mark.parametrize("pad, on_npu", [(15, True), (16, False)])
def test_a_plan_the_core_cannot_program_leaves_the_convolution_to_the_cpu(pad, on_npu):
    # The pad fields of the input stage hold 0 to 15.
    op, out_hw = emit_planned([1, 16, 8, 8], 16, 3, 1, pad, core_mode=1)
    assert op["recorded"] == on_npu and bool(op["tasks"]) == on_npu
    if on_npu:
        stitch(op, [1, 16, 8, 8], 16, 3, 1, pad, 1, 1, out_hw)


@pytest.mark.parametrize("name", ["light_squeezenet.onnx", "light_resnet50.onnx"])
def test_light_model_compiles_with_its_convolutions_on_the_npu(name):
    from qelv.api.qelv_base import _compiled_operators
    from test_model_build import compile_model, light_model

    m = light_model(name)
    convs = sum(n.op_type == "Conv" for n in m.graph.node)
    compiled = _compiled_operators(compile_model(m))
    on_npu = [kind for kind, _, npu in compiled if kind.startswith("Conv") and npu]
    left = [(kind, n) for kind, n, npu in compiled if kind.startswith("Conv") and not npu]
    assert not left and len(on_npu) == convs  # a fused ConvRelu counts as its convolution
