"""Every operator that the lowering takes (the QELV_LOWER list of the
backend) with each attribute of its ONNX schema (onnx.defs, opset 12) set to
values other than its default, and to the default itself, built for each
chip, float and int8 where the chip takes them, and run on the host beside
ONNX Runtime.

A case is an operator test case of the onnx package (the first of each
operator that node_cases_road counts) with one attribute changed; its
reference outputs are ONNX Runtime's for the changed model on the case's
inputs, and a change ONNX Runtime refuses is no case. Each case ends as
node_cases_road's rows do: the float road's match (float16-inputs counted
as a match), differ, run-fails or refused; the int8 road's match,
compiled-vs-simulated, far-from-qdq, reference-fails, run-fails or refused.
A refusal names the layer when its first message names a node, a tensor or
a value of the model. What the sweep is for: no case that builds and then
fails (run-fails) or differs.

    python bench/attribute_sweep.py [--platforms zq1410,zq1420,zq1530,zv0710,zv0720] [--match OP]
        [--rows FILE] [--sample]

--sample runs the cases of the test suite's sample only (a few operators).
Prints, per chip and road, the counts of each result, then the rows that
built and failed or differ.

With --lists the sweep takes the list attributes instead (list_cases):
kernel shapes, strides, pads, dilations, groups, auto_pad, output_padding,
perms, splits, axes (negative ones too), keepdims, the list inputs of opset
12 (Pad's pads and value, Slice's starts, ends, axes and steps, Resize's
scales and sizes), every Resize mode, coordinate transformation mode and
nearest mode, and the recurrent layers' activation lists and directions:
values beside the defaults (unequal per axis, groups above 1, upscales and
downscales), alone and in pairs, on several input shapes per operator.
Each chip and road runs its cases in child processes (--jobs at a time): a
case that ends its child or outlasts --timeout is a row ("crash"), and the
rest go on in a new child. A case whose ONNX Runtime reference fails or is
not finite is a row of its own ("ORT ref. fails"), on every road. A float
build's row counts both host runs: the compiled model's and the
quantisation simulator's.

    python bench/attribute_sweep.py --lists [--jobs 4] [--timeout 300] [--match OP] [--platforms ...]
"""

import argparse
import collections
import json
import os
import re
import signal
import sys
import tempfile
import types

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import node_cases_road as road  # noqa: E402

PLATFORMS = ("zq1410", "zq1420", "zq1530", "zv0710", "zv0720")
# The chips without a float road.
INT8_ONLY = ("zv0710", "zv0720")
# The attributes whose values a sweep can pick without knowing the shapes.
STRING_VALUES = {
    "direction": ["forward", "reverse", "bidirectional"],
    "auto_pad": ["NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID"],
    "mode": ["constant", "reflect", "edge", "nearest", "linear", "cubic", "DCR", "CRD", "avg", "max"],
    "coordinate_transformation_mode": ["half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel"],
    "nearest_mode": ["round_prefer_floor", "round_prefer_ceil", "floor", "ceil"],
}
STRINGS_VALUES = {
    "activations": {"LSTM": [["Sigmoid", "Relu", "Tanh"], ["Sigmoid", "Tanh", "Tanh"]],
                    "GRU": [["Sigmoid", "Relu"], ["Sigmoid", "Tanh"]]},
}
# The test suite's sample: operators of activations with slopes and bounds,
# a recurrent layer, a normalisation and a layer of axes.
SAMPLE = ("LeakyRelu", "Elu", "ThresholdedRelu", "HardSigmoid", "GRU", "LRN", "ReverseSequence")
# The test suite's sample of the list cases: one or two of each family.
LIST_SAMPLE = (
    "Conv[1,4,9,9][dilations=[3,2]]", "Conv[2,4,7,10][group=2 dilations=[3,2]]",
    "ConvTranspose[1,4,5,5][group=2]", "ConvTranspose[1,4,4,6][dilations=[2,1]]",
    "Pad[1,2,4,5][pads=[1,0,0,0,1,0,0,0] mode=edge]",
    "Resize[1,3,5,8][scales=[1,1,2,0.5] mode=linear coordinate=half_pixel]",
    "Resize[1,2,6,6][scales=[1,1,1.5,3] mode=nearest coordinate=asymmetric nearest=ceil]",
    "LogSoftmax[1,3][axis=-2]", "Slice[3,6,5][starts=[5] ends=[0] axes=[1] steps=[-2]]",
    "ReduceMean[2,3,4][axes=[1,-1] keepdims=0]", "GRU[5,1,4][direction=bidirectional activations=[Sigmoid,Relu]]",
    "MaxPool[2,2,8,11][strides=[2,2] ceil_mode=1]", "AveragePool[1,3,9,9][pads=[1,1,1,1] count_include_pad=1]",
    "Transpose[1,2,3,4][perm=[0,2,1,3]]", "Split[2,6,4][axis=1 split=[1,2,3]]",
)


def lowered_operators():
    """The ONNX operators the backend lowers (its QELV_LOWER list)."""
    with open(os.path.join(ROOT, "compiler", "backend", "lib", "QELVBackend.cpp")) as f:
        names = re.findall(r"QELV_LOWER\((\w+)\)", f.read())
    import onnx.defs

    return sorted({n for n in names if onnx.defs.has(n)})


def _default_of(attr):
    import onnx.helper

    if not attr.default_value or not attr.default_value.name:
        return None
    return onnx.helper.get_attribute_value(attr.default_value)


def candidate_values(op, attr):
    """The values the sweep gives attribute ``attr`` of ``op``: others than
    its default, then the default."""
    from onnx.defs import OpSchema

    t = OpSchema.AttrType
    default = _default_of(attr)
    if attr.type == t.FLOAT:
        values = [-0.5, 0.5, 2.0, 1e30]
    elif attr.type == t.INT:
        values = [0, 1, 2, -1]
    elif attr.type == t.STRING:
        values = [v.encode() for v in STRING_VALUES.get(attr.name, [])]
    elif attr.type == t.STRINGS:
        values = [[v.encode() for v in vs] for vs in STRINGS_VALUES.get(attr.name, {}).get(op, [])]
    else:
        values = []
    if default is not None:
        values = [v for v in values if v != default] + [default]
    return values


def _templates(ops):
    """{op: (name, model, inputs)} of the first node case of each operator
    that node_cases_road counts (declared at opset 12), or else of the small
    model _generated makes of it."""
    cases = road.node_cases()
    out = {}
    for name in sorted(cases):
        case = cases[name]
        nodes = case.model.graph.node
        if len(nodes) != 1 or nodes[0].op_type not in ops or nodes[0].op_type in out:
            continue
        model, inputs, outputs = road._read_case(case)
        if inputs is None or any(not isinstance(a, np.ndarray) or a.dtype == object for a in inputs):
            continue
        model = road._at_opset_12(model, inputs, outputs)
        if model is not None:
            out[nodes[0].op_type] = (name, model, inputs)
    for op in sorted(set(ops) - set(out)):
        made = _generated(op)
        if made is not None:
            out[op] = made
    return out


def _generated(op):
    """(name, model, inputs) of a small model of ``op`` alone, at opset 12,
    for the lowered operators that no node case of the onnx package gives
    at that opset; None for the others. Constant inputs are initializers,
    list attributes the schema requires take one fixed value."""
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)
    x4 = rng.standard_normal((1, 2, 6, 6)).astype(np.float32)
    inits, attrs, extra = [], {}, []
    if op in ("ReduceMean", "ReduceSum"):
        x, attrs = rng.standard_normal((2, 3, 4)).astype(np.float32), {"axes": [1]}
    elif op == "Cast":
        x, attrs = rng.standard_normal((2, 3, 4)).astype(np.float32), {"to": TensorProto.FLOAT}
    elif op == "Squeeze":
        x, attrs = rng.standard_normal((2, 1, 4)).astype(np.float32), {"axes": [1]}
    elif op == "Unsqueeze":
        x, attrs = rng.standard_normal((2, 4)).astype(np.float32), {"axes": [0]}
    elif op == "Resize":
        x = x4
        inits = [numpy_helper.from_array(np.zeros(0, np.float32), "roi"),
                 numpy_helper.from_array(np.array([1, 1, 2, 1.5], np.float32), "scales")]
        extra = ["roi", "scales"]
    elif op == "RoiAlign":
        x, attrs = x4, {"output_height": 2, "output_width": 2}
        inits = [numpy_helper.from_array(np.array([[0, 0, 4, 4], [1, 1, 5, 3]], np.float32), "rois"),
                 numpy_helper.from_array(np.zeros(2, np.int64), "batch")]
        extra = ["rois", "batch"]
    elif op == "MaxRoiPool":
        x, attrs = x4, {"pooled_shape": [2, 2]}
        inits = [numpy_helper.from_array(np.array([[0, 0, 0, 4, 4], [0, 1, 1, 5, 3]], np.float32), "rois")]
        extra = ["rois"]
    else:
        return None
    node = helper.make_node(op, ["x"] + extra, ["y"], **attrs)
    graph = helper.make_graph([node], op.lower(), [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return "generated_" + op.lower(), model, [x]


# ------------------------------------------------------------ list attributes

def _one(op, inputs, attrs=None, consts=(), order=None, outputs=1, opset=12):
    """A model of one ``op`` node at ``opset``: ``inputs`` (name, array)
    graph inputs, ``consts`` (name, array) initializers, read in ``order``
    (names, "" for an omitted input; default: the inputs, then the
    constants); (model, input arrays)."""
    from onnx import helper, numpy_helper

    names = order if order is not None else [n for n, _ in inputs] + [n for n, _ in consts]
    outs = ["y"] if outputs == 1 else ["y{}".format(k) for k in range(outputs)]
    node = helper.make_node(op, names, outs, **(attrs or {}))
    graph = helper.make_graph(
        [node], op.lower(),
        [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape) for n, a in inputs],
        [helper.make_tensor_value_info(o, 7 if op in ("ArgMax", "ArgMin") else 1, None) for o in outs],
        [numpy_helper.from_array(a, n) for n, a in consts])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 7
    return model, [a for _, a in inputs]


def _shown(value):
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(str(_shown(v)) for v in value) + "]"
    return str(value)


def _conv_family(rng):
    """Conv: kernel shapes, strides, pads, dilations, groups and auto_pad
    beside the defaults, alone and in pairs, on three inputs."""
    shapes = [(1, 4, 9, 9), (1, 4, 8, 11), (2, 4, 7, 10)]
    single = [("kernel", (1, 3)), ("kernel", (3, 1)), ("kernel", (2, 3)), ("kernel", (5, 5)),
              ("strides", [1, 2]), ("strides", [2, 1]), ("strides", [3, 2]), ("strides", [2, 2]),
              ("pads", [0, 1, 0, 1]), ("pads", [1, 0, 2, 0]), ("pads", [2, 2, 2, 2]), ("pads", [0, 0, 1, 1]),
              ("dilations", [1, 2]), ("dilations", [2, 1]), ("dilations", [3, 2]), ("dilations", [2, 2]),
              ("dilations", [2, 3]),
              ("group", 2), ("group", 4), ("auto_pad", "SAME_UPPER"), ("auto_pad", "SAME_LOWER"),
              ("auto_pad", "VALID")]
    pairs = [(("strides", [2, 1]), ("dilations", [1, 2])), (("strides", [1, 2]), ("dilations", [2, 2])),
             (("pads", [1, 0, 2, 0]), ("dilations", [2, 1])), (("group", 2), ("dilations", [3, 2])),
             (("group", 4), ("dilations", [2, 1])), (("group", 2), ("strides", [2, 1])),
             (("strides", [2, 3]), ("pads", [1, 1, 0, 2])), (("auto_pad", "SAME_UPPER"), ("strides", [2, 1])),
             (("auto_pad", "SAME_LOWER"), ("dilations", [1, 2])), (("kernel", (2, 3)), ("strides", [2, 1])),
             (("group", 4), ("pads", [0, 1, 1, 0]))]
    for shape in shapes:
        for change in [(c,) for c in single] + list(pairs):
            d = dict(change)
            k = d.pop("kernel", (3, 3))
            group = d.get("group", 1)
            cout = 4 if group == 4 else 6
            w = rng.standard_normal((cout, shape[1] // group) + tuple(k)).astype(np.float32)
            b = rng.standard_normal(cout).astype(np.float32)
            x = rng.standard_normal(shape).astype(np.float32)
            attrs = dict(d, kernel_shape=list(k))
            what = " ".join("{}={}".format(a, _shown(v)) for a, v in change)
            yield "Conv", what, shape, _one("Conv", [("x", x)], attrs, [("w", w), ("b", b)])


def _conv_transpose_family(rng):
    shapes = [(1, 4, 5, 5), (1, 4, 4, 6)]
    single = [("strides", [2, 1]), ("strides", [1, 2]), ("strides", [2, 2]), ("strides", [3, 2]),
              ("pads", [1, 0, 1, 0]), ("pads", [0, 1, 0, 1]), ("pads", [1, 1, 0, 0]),
              ("dilations", [2, 1]), ("dilations", [1, 2]), ("dilations", [2, 2]),
              ("group", 2), ("group", 4), ("kernel", (2, 3)), ("kernel", (1, 1))]
    pairs = [(("strides", [2, 2]), ("output_padding", [1, 0])), (("strides", [2, 1]), ("output_padding", [1, 0])),
             (("strides", [2, 2]), ("dilations", [1, 2])), (("group", 2), ("dilations", [2, 1])),
             (("group", 2), ("strides", [2, 1])), (("pads", [1, 0, 0, 1]), ("strides", [2, 2])),
             (("group", 4), ("strides", [2, 2])), (("kernel", (2, 3)), ("dilations", [2, 1]))]
    for shape in shapes:
        for change in [(c,) for c in single] + list(pairs):
            d = dict(change)
            k = d.pop("kernel", (3, 3))
            group = d.get("group", 1)
            cout_g = 1 if group == 4 else 3 if group == 1 else 2
            w = rng.standard_normal((shape[1], cout_g) + tuple(k)).astype(np.float32)
            x = rng.standard_normal(shape).astype(np.float32)
            attrs = dict(d, kernel_shape=list(k))
            what = " ".join("{}={}".format(a, _shown(v)) for a, v in change)
            yield "ConvTranspose", what, shape, _one("ConvTranspose", [("x", x)], attrs, [("w", w)])


def _pool_family(rng):
    shapes = [(1, 3, 9, 9), (2, 2, 8, 11)]
    single = [("kernel_shape", [2, 3]), ("kernel_shape", [3, 1]), ("strides", [1, 2]), ("strides", [2, 1]),
              ("strides", [3, 3]), ("pads", [1, 0, 1, 0]), ("pads", [0, 1, 0, 1]), ("pads", [1, 1, 1, 1]),
              ("ceil_mode", 1), ("auto_pad", "SAME_UPPER"), ("auto_pad", "SAME_LOWER")]
    pairs = [(("strides", [2, 2]), ("ceil_mode", 1)), (("pads", [1, 1, 1, 1]), ("strides", [2, 1])),
             (("kernel_shape", [2, 3]), ("strides", [2, 3]))]
    for op in ("MaxPool", "AveragePool"):
        extra = [("count_include_pad", 1), ((("pads", [1, 1, 1, 1]), ("count_include_pad", 1)))] \
            if op == "AveragePool" else [("dilations", [2, 1]), ("dilations", [1, 2])]
        for shape in shapes:
            for change in [(c,) for c in single] + list(pairs) + \
                    [c if isinstance(c[0], tuple) else (c,) for c in extra]:
                d = dict(change)
                attrs = dict({"kernel_shape": [3, 3]}, **d)
                x = rng.standard_normal(shape).astype(np.float32)
                what = " ".join("{}={}".format(a, _shown(v)) for a, v in change)
                yield op, what, shape, _one(op, [("x", x)], attrs)


def _pad_family(rng):
    cases = [((1, 2, 4, 5), [0, 0, 1, 2, 0, 0, 2, 1]), ((1, 2, 4, 5), [1, 0, 0, 0, 1, 0, 0, 0]),
             ((1, 2, 4, 5), [0, 1, 0, 0, 0, 2, 0, 0]), ((1, 2, 4, 5), [0, 0, -1, 1, 0, 0, 1, -2]),
             ((2, 3, 4), [0, 0, 1, 0, 1, 2]), ((2, 3, 4), [1, 0, 0, 0, 0, 1]), ((3, 4), [1, 2, 0, 1])]
    for shape, pads in cases:
        for mode in ("constant", "edge", "reflect"):
            x = rng.standard_normal(shape).astype(np.float32)
            yield "Pad", "pads={} mode={}".format(_shown(pads), mode), shape, \
                _one("Pad", [("x", x)], {"mode": mode}, [("pads", np.array(pads, np.int64))])
    x = rng.standard_normal((1, 2, 4, 5)).astype(np.float32)
    yield "Pad", "pads=[0,0,1,1,0,0,1,1] value=1.5", x.shape, \
        _one("Pad", [("x", x)], {}, [("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)),
                                     ("value", np.array(1.5, np.float32))])


def _resize_family(rng):
    roi = ("roi", np.zeros(0, np.float32))
    coordinates = ("half_pixel", "asymmetric", "align_corners", "pytorch_half_pixel", "tf_half_pixel_for_nn")
    for shape in [(1, 2, 6, 6), (1, 3, 5, 8)]:
        x = rng.standard_normal(shape).astype(np.float32)
        for scales in ([1, 1, 2, 2], [1, 1, 0.5, 0.5], [1, 1, 2, 0.5], [1, 1, 1.5, 3], [1, 1, 1.25, 1]):
            sc = ("scales", np.array(scales, np.float32))
            for cm in coordinates:
                yield "Resize", "scales={} mode=linear coordinate={}".format(_shown(scales), cm), shape, \
                    _one("Resize", [("x", x)], {"mode": "linear", "coordinate_transformation_mode": cm}, [roi, sc])
            for cm in coordinates:
                for nm in ("round_prefer_floor", "round_prefer_ceil", "floor", "ceil"):
                    if scales not in ([1, 1, 2, 2], [1, 1, 2, 0.5], [1, 1, 1.5, 3]) and nm != "round_prefer_floor":
                        continue
                    yield "Resize", "scales={} mode=nearest coordinate={} nearest={}".format(
                        _shown(scales), cm, nm), shape, \
                        _one("Resize", [("x", x)], {"mode": "nearest", "coordinate_transformation_mode": cm,
                                                    "nearest_mode": nm}, [roi, sc])
            yield "Resize", "scales={} mode=cubic".format(_shown(scales)), shape, \
                _one("Resize", [("x", x)], {"mode": "cubic"}, [roi, sc])
        for sizes in ([1, shape[1], 9, 4], [1, shape[1], 3, 16]):
            for mode in ("nearest", "linear"):
                yield "Resize", "sizes={} mode={}".format(_shown(sizes), mode), shape, \
                    _one("Resize", [("x", x)], {"mode": mode},
                         [roi, ("scales", np.zeros(0, np.float32)), ("sizes", np.array(sizes, np.int64))])


def _shape_family(rng):
    """Transpose perms, Split splits, Slice starts/ends/axes/steps,
    Squeeze/Unsqueeze axes, Concat, Gather, Flatten and DepthToSpace axes."""
    import itertools

    for shape in [(2, 3, 4), (1, 2, 3, 4)]:
        x = rng.standard_normal(shape).astype(np.float32)
        for perm in list(itertools.permutations(range(len(shape))))[1:7]:
            yield "Transpose", "perm={}".format(_shown(perm)), shape, _one("Transpose", [("x", x)], {"perm": list(perm)})
    x = rng.standard_normal((2, 6, 4)).astype(np.float32)
    for axis, split in [(1, [2, 4]), (1, [1, 2, 3]), (-1, [1, 3]), (0, [1, 1]), (-2, [3, 3]), (2, None)]:
        attrs = {"axis": axis}
        if split:
            attrs["split"] = split
        n = len(split) if split else 2
        yield "Split", "axis={} split={}".format(axis, _shown(split)), x.shape, _one("Split", [("x", x)], attrs, outputs=n)
    x = rng.standard_normal((3, 6, 5)).astype(np.float32)
    for starts, ends, axes, steps in [([1], [5], [1], [2]), ([-1], [-6], [1], [-1]), ([0, 1], [2, 100], [0, 2], [1, 2]),
                                      ([1], [3], [-1], None), ([5], [0], [1], [-2]), ([0, 0], [-1, -1], [-2, -1], [1, 1]),
                                      ([2], [-100], [0], [-1])]:
        consts = [("starts", np.array(starts, np.int64)), ("ends", np.array(ends, np.int64)),
                  ("axes", np.array(axes, np.int64))]
        if steps:
            consts.append(("steps", np.array(steps, np.int64)))
        yield "Slice", "starts={} ends={} axes={} steps={}".format(*map(_shown, (starts, ends, axes, steps))), \
            x.shape, _one("Slice", [("x", x)], {}, consts)
    x = rng.standard_normal((2, 1, 3, 1)).astype(np.float32)
    for axes in ([1], [-1], [1, 3], [-3, -1]):
        yield "Squeeze", "axes={}".format(_shown(axes)), x.shape, _one("Squeeze", [("x", x)], {"axes": axes})
    x = rng.standard_normal((2, 3)).astype(np.float32)
    for axes in ([0], [-1], [1, 3], [0, -1]):
        yield "Unsqueeze", "axes={}".format(_shown(axes)), x.shape, _one("Unsqueeze", [("x", x)], {"axes": axes})
    for shape in [(2, 3, 4), (1, 2, 3, 4)]:
        x = rng.standard_normal(shape).astype(np.float32)
        for axis in (0, 1, -1, -2):
            c = rng.standard_normal(shape).astype(np.float32)
            yield "Concat", "axis={}".format(axis), shape, _one("Concat", [("x", x)], {"axis": axis}, [("c", c)])
            yield "Flatten", "axis={}".format(axis), shape, _one("Flatten", [("x", x)], {"axis": axis})
            ind = np.array([[0, 1], [1, 0]], np.int64) if shape[axis] > 1 else np.zeros((2, 2), np.int64)
            yield "Gather", "axis={} indices=[[0,1],[1,0]]".format(axis), shape, \
                _one("Gather", [("x", x)], {"axis": axis}, [("i", ind)])
    x = rng.standard_normal((1, 8, 3, 2)).astype(np.float32)
    for mode in ("DCR", "CRD"):
        yield "DepthToSpace", "blocksize=2 mode={}".format(mode), x.shape, \
            _one("DepthToSpace", [("x", x)], {"blocksize": 2, "mode": mode})
    x = rng.standard_normal((1, 2, 4, 6)).astype(np.float32)
    yield "SpaceToDepth", "blocksize=2", x.shape, _one("SpaceToDepth", [("x", x)], {"blocksize": 2})


def _axes_family(rng):
    """Reductions' axes and keepdims, the soft-max family's and the
    arg-reductions' axes, on several ranks."""
    for shape in [(2, 3, 4), (1, 3, 4, 5)]:
        x = rng.standard_normal(shape).astype(np.float32)
        for op in ("ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin"):
            for axes in ([-1], [0, 2], [1, -1], [-2]):
                for keep in (0, 1):
                    yield op, "axes={} keepdims={}".format(_shown(axes), keep), shape, \
                        _one(op, [("x", x)], {"axes": axes, "keepdims": keep})
        for op in ("ArgMax", "ArgMin"):
            for axis, keep in ((-1, 1), (0, 0), (1, 0)):
                yield op, "axis={} keepdims={}".format(axis, keep), shape, \
                    _one(op, [("x", x)], {"axis": axis, "keepdims": keep})
    for shape in [(2, 3, 4), (1, 3), (3, 1, 4)]:
        x = rng.standard_normal(shape).astype(np.float32)
        for op in ("Softmax", "LogSoftmax"):
            for axis in range(-len(shape), len(shape)):
                yield op, "axis={}".format(axis), shape, _one(op, [("x", x)], {"axis": axis})


def _recurrent_family(rng):
    """LSTM and GRU activation lists and directions."""
    lists = {"LSTM": [["Sigmoid", "Tanh", "Tanh"], ["Sigmoid", "Relu", "Relu"], ["HardSigmoid", "Tanh", "Tanh"]],
             "GRU": [["Sigmoid", "Tanh"], ["Sigmoid", "Relu"], ["HardSigmoid", "Tanh"]]}
    for op, gates in (("LSTM", 4), ("GRU", 3)):
        for direction in ("forward", "reverse", "bidirectional"):
            for acts in lists[op]:
                n = 2 if direction == "bidirectional" else 1
                hidden, width, steps = 3, 4, 5
                x = rng.standard_normal((steps, 1, width)).astype(np.float32)
                w = (rng.standard_normal((n, gates * hidden, width)) * 0.5).astype(np.float32)
                r = (rng.standard_normal((n, gates * hidden, hidden)) * 0.5).astype(np.float32)
                yield op, "direction={} activations={}".format(direction, _shown(acts)), x.shape, \
                    _one(op, [("x", x)], {"hidden_size": hidden, "direction": direction, "activations": acts * n},
                         [("w", w), ("r", r)])


FAMILIES = (_conv_family, _conv_transpose_family, _pool_family, _pad_family, _resize_family, _shape_family,
            _axes_family, _recurrent_family)


def list_cases(ops=None):
    """{case name: (op, what, model, inputs)} of the list attributes (and
    the list inputs of opset 12: Pad's pads, Slice's starts to steps,
    Resize's scales and sizes) beside their defaults, alone and in pairs,
    on several input shapes; ``ops`` limits the operators."""
    rng = np.random.default_rng(11)
    out = {}
    for family in FAMILIES:
        for op, what, shape, (model, inputs) in family(rng):
            if ops is not None and op not in ops:
                continue
            name = "{}{}[{}]".format(op, _shown(list(shape)), what)
            out[name] = (op, what, model, inputs)
    return out


def _with_attribute(model, attr, value):
    import copy

    import onnx.helper

    m = copy.deepcopy(model)
    node = m.graph.node[0]
    kept = [a for a in node.attribute if a.name != attr]
    del node.attribute[:]
    node.attribute.extend(kept)
    node.attribute.append(onnx.helper.make_attribute(attr, value))
    return m


def _reference(model, inputs):
    """ONNX Runtime's outputs of the model (its outputs' dims set to theirs),
    or None where ONNX Runtime refuses it or gives values that are not
    finite."""
    outs = reference_or_why(model, inputs)
    return None if isinstance(outs, str) else outs


def reference_or_why(model, inputs):
    """ONNX Runtime's outputs of the model (its outputs' dims set to theirs),
    or why there are none: ONNX Runtime's refusal, or outputs that are not
    finite."""
    from bench_support import ort_options, ort_session

    try:
        so = ort_options()
        so.log_severity_level = 3
        s = ort_session(model.SerializeToString(), so)
        feeds = {i.name: a for i, a in zip(s.get_inputs(), inputs)}
        outs = s.run(None, feeds)
    except Exception as e:  # noqa: BLE001 - the row says why
        return "ONNX Runtime: " + " ".join(str(e).split())[:200]
    if any(not np.all(np.isfinite(o)) for o in outs if o.dtype.kind == "f"):
        return "ONNX Runtime gives values that are not finite"
    for o, a in zip(model.graph.output, outs):
        dims = o.type.tensor_type.shape.dim
        del dims[:]
        for d in a.shape:
            dims.add().dim_value = int(d)
    return outs


def cases(ops):
    """(case name, op, attribute, value, model, inputs, outputs) of the sweep."""
    import onnx.defs

    for op, (name, model, inputs) in sorted(_templates(ops).items()):
        schema = onnx.defs.get_schema(op, 12)
        for attr in sorted(schema.attributes.values(), key=lambda a: a.name):
            for value in candidate_values(op, attr):
                varied = _with_attribute(model, attr.name, value)
                outputs = reference_or_why(varied, inputs)
                shown = value.decode() if isinstance(value, bytes) else \
                    [v.decode() if isinstance(v, bytes) else v for v in value] if isinstance(value, list) else value
                yield ("{}[{}={}]".format(name, attr.name, shown), op, attr.name, shown, varied, inputs, outputs)


def run(case, platform, int8, work, float16_graph=False):
    """The row of one case on one chip and road. A case without ONNX
    Runtime's reference is a row of its own ("reference fails"); a float
    build's row counts both host runs (a simulator that fails or differs
    counts as the build's; ``float16_graph``: as node_cases_road.run_case
    takes it)."""
    name, op, attr, value, model, inputs, outputs = case
    road_name = "int8" if int8 else "float"
    if isinstance(outputs, str):
        return {"case": name, "op": op, "attribute": attr, "value": value, "platform": platform,
                "road": road_name, "result": "ort-fails", "why": outputs}
    c = types.SimpleNamespace(name=re.sub(r"[^\w.=-]+", "_", name)[:120], model=model,
                              data_sets=[(inputs, outputs)])
    try:
        row = road.run_case_int8(c, work, platform, float_first=False) if int8 else \
            road.run_case(c, work, platform, float16_graph=float16_graph)
    except Exception as e:  # a failure of the sweep's own, counted apart
        row = {"result": "sweep-error", "why": repr(e)}
    row.update(case=name, op=op, attribute=attr, value=value, platform=platform, road=road_name)
    if row["result"] == "float16-inputs":
        row["result"] = "match"
    if not int8 and row["result"] == "match" and row.get("simulator") not in (None, "match", "float16-inputs"):
        row["result"] = "run-fails" if row["simulator"] == "fails" else "differ"
        row["why"] = "simulator: " + row.get("simulator_why", "")
    # A float build computes in float16: outputs beyond its range are
    # infinite there, whatever the compiler does.
    if not int8 and row["result"] == "differ" and any(
            o.dtype.kind == "f" and np.abs(o).max(initial=0) > 65504 for o in outputs):
        row["result"] = "beyond float16"
    return row


BAD = ("run-fails", "differ", "compiled-vs-simulated", "far-from-qdq", "sweep-error", "crash", "hang")
# The table's columns: built then the host run fails, and differs from ONNX
# Runtime (or the compiled run from the simulator).
FAILS = ("run-fails", "sweep-error", "crash", "hang")
DIFFERS = ("differ", "compiled-vs-simulated", "far-from-qdq")


def sweep(ops, platforms, rows_out=None, work=None):
    rows = []
    work = work or tempfile.mkdtemp(prefix="qelv-sweep-")
    all_cases = list(cases(ops))
    for platform in platforms:
        for int8 in ((True,) if platform in INT8_ONLY else (False, True)):
            for case in all_cases:
                row = run(case, platform, int8, work)
                rows.append(row)
                if rows_out:
                    rows_out.write(json.dumps({k: v for k, v in row.items() if k != "got"}, default=str) + "\n")
    return rows


def table(rows, markdown=False):
    """Per chip and road: cases, match, refused (naming the layer / not),
    built then the host run fails (a crash too), differs from ONNX Runtime,
    ONNX Runtime's reference fails (or is not finite), other."""
    counts = collections.OrderedDict()
    for r in sorted(rows, key=lambda r: (r["platform"], r["road"])):
        c = counts.setdefault((r["platform"], r["road"]), collections.Counter())
        c["cases"] += 1
        res = r["result"]
        if res == "refused":
            c["refused, named" if r.get("named") else "refused, unnamed"] += 1
        elif res in FAILS:
            c["built, run fails"] += 1
        elif res in DIFFERS:
            c["differs"] += 1
        elif res == "ort-fails":
            c["ORT ref. fails"] += 1
        else:
            c[res] += 1
    keys = ["cases", "match", "refused, named", "refused, unnamed", "built, run fails", "differs",
            "ORT ref. fails"]
    if markdown:
        lines = ["| chip | road | " + " | ".join(keys) + " | other |", "|---|---|" + "---|" * (len(keys) + 1)]
    else:
        lines = ["{:8} {:6} ".format("chip", "road") + " ".join("{:>16}".format(k) for k in keys) + "  other"]
    for (platform, kind), c in counts.items():
        other = ", ".join("{} {}".format(k, v) for k, v in sorted(c.items()) if k not in keys) or "-"
        if markdown:
            lines.append("| {} | {} | ".format(platform, kind) + " | ".join(str(c[k]) for k in keys) +
                         " | {} |".format(other))
        else:
            lines.append("{:8} {:6} ".format(platform, kind) + " ".join("{:>16}".format(c[k]) for k in keys) +
                         "  " + other)
    return "\n".join(lines)


# ------------------------------------------------------------ list cases in children

def list_case(name, cases=None):
    """The sweep's case tuple of list case ``name`` (its reference computed
    here)."""
    op, what, model, inputs = (cases or list_cases())[name]
    return (name, op, what.split("=")[0], what, model, inputs, reference_or_why(model, inputs))


def child(out, platform, road_name, names):
    """Runs list cases ``names`` on one chip and road, a JSON line each into
    ``out`` (a "started" line before each)."""
    all_cases = list_cases()
    with tempfile.TemporaryDirectory() as work, open(out, "a") as f:
        os.chdir(work)
        for name in names:
            f.write(json.dumps({"case": name, "result": "started"}) + "\n")
            f.flush()
            row = run(list_case(name, all_cases), platform, road_name == "int8", work)
            row.pop("got", None)
            f.write(json.dumps(row, default=str) + "\n")
            f.flush()


def _runner(names, platform, road_name, rows, lock, timeout, work, script=None):
    """Runs ``names`` in a child process of ``script`` (this file by
    default; its ``--child OUT PLATFORM ROAD NAMES.json`` runs them); a case
    that ends the child is a row of its own ("crash"), one that outlasts
    ``timeout`` seconds is ended ("hang"), and the rest go to a new
    child."""
    pending = list(names)
    while pending:
        scratch = tempfile.mkdtemp(prefix="child", dir=work)
        out = os.path.join(scratch, "rows.jsonl")
        listing = os.path.join(scratch, "names.json")
        with open(listing, "w") as f:
            json.dump(pending, f)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "bench")]), TMPDIR=scratch)
        cmd = [sys.executable, script or os.path.abspath(__file__), "--child", out, platform, road_name, listing]
        err = os.path.join(scratch, "stderr")
        seen, started, status = road.watch_child(cmd, env, out, err, timeout, poll=1.0)
        base = {"platform": platform, "road": road_name}
        if started is None:
            why = road.child_start_fault(err, status)
            with lock:
                rows.extend(dict(base, case=c, op=c.split("[")[0], result="crash", why=why) for c in pending)
            return
        with lock:
            rows.extend(seen.values())
        done = set(seen)
        if started not in done:
            # watch_child ends a case that outlasts its time with SIGKILL.
            hung = status == -signal.SIGKILL
            with lock:
                rows.append(dict(base, case=started, op=started.split("[")[0], result="hang" if hung else "crash",
                                 why="outlasted {:g} s and was ended".format(timeout) if hung else
                                 "the child ended with status {}".format(status)))
            done.add(started)
        pending = [c for c in pending if c not in done]


def list_sweep(names, platforms, jobs=4, timeout=300.0, work=None, chunk=40, script=None,
               roads=("float", "int8")):
    """Rows of list cases ``names`` on every chip and road (of ``roads``
    that the chip takes): shares of ``chunk`` cases, each run in a child
    process of ``script`` (see _runner), ``jobs`` at a time."""
    import queue
    import threading

    rows, lock, shares = [], threading.Lock(), queue.Queue()
    for p in platforms:
        for r in [r for r in roads if r != "float" or p not in INT8_ONLY]:
            for k in range(0, len(names), chunk):
                shares.put((p, r, names[k:k + chunk]))

    with tempfile.TemporaryDirectory(dir=work) as scratch:
        def worker():
            while True:
                try:
                    p, r, share = shares.get_nowait()
                except queue.Empty:
                    return
                _runner(share, p, r, rows, lock, timeout, scratch, script)

        threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return rows


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        with open(sys.argv[5]) as f:
            child(sys.argv[2], sys.argv[3], sys.argv[4], json.load(f))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--platforms", default=",".join(PLATFORMS))
    parser.add_argument("--match", default=None, help="regular expression of the operators")
    parser.add_argument("--rows", default=None, help="a file to write every row into (JSON lines)")
    parser.add_argument("--sample", action="store_true", help="the test suite's sample of operators")
    parser.add_argument("--lists", action="store_true",
                        help="the list attributes and pairs of attributes (in child processes)")
    parser.add_argument("--jobs", type=int, default=4, help="child processes of the list sweep")
    parser.add_argument("--timeout", type=float, default=300.0, help="seconds one list case may take")
    args = parser.parse_args()
    from bench_support import cpu_model, simd_forms

    platforms = args.platforms.split(",")
    if args.lists:
        cases_by_name = list_cases()
        names = sorted(n for n, c in cases_by_name.items() if not args.match or re.search(args.match, c[0]))
        rows = list_sweep(names, platforms, args.jobs, args.timeout)
        ops = sorted({cases_by_name[n][0] for n in names})
    else:
        ops = lowered_operators()
        if args.sample:
            ops = [o for o in ops if o in SAMPLE]
        if args.match:
            ops = [o for o in ops if re.search(args.match, o)]
        rows = sweep(set(ops), platforms)
    if args.rows:
        with open(args.rows, "w") as out:
            for r in rows:
                out.write(json.dumps({k: v for k, v in r.items() if k != "got"}, default=str) + "\n")
    name, flags = cpu_model()
    print("CPU: {} ({}); affinity {}; operators {}; SIMD forms {}".format(
        name, ", ".join(flags) or "no SIMD flags", sorted(os.sched_getaffinity(0)), len(ops),
        ", ".join("{} {}".format(k, v) for k, v in sorted(simd_forms().items()))))
    print(table(rows))
    print()
    print(table(rows, markdown=True))
    for r in sorted(rows, key=lambda r: (r["platform"], r["road"], r["case"])):
        if r["result"] in BAD:
            print("{} {} {}: {} {}".format(r["platform"], r["road"], r["case"], r["result"], r.get("why", "")[:200]))


if __name__ == "__main__":
    main()
