"""ONNX import and lowering through tensor selection (libqelvc._lowering).

The reference is the onnx package: its operator test models (every case whose
node kinds the compiler lowers), onnx.helper.get_attribute_value for the
attributes, and the forms and defaults of the lowering rules, written out
below independently of the compiler's own tables.
"""
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import libqelvc_path, load_libqelvc

# The library's path also goes to the subprocess runs below.
LIB_PATH = libqelvc_path()
_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_lowering"),
                                reason="libqelvc with its lowering entry is not built")


def lower(model, setting=1):
    data = model if isinstance(model, bytes) else model.SerializeToString()
    return _LIB._lowering.lower_bytes(data, setting)


F32 = lambda v: float(np.float32(v))  # noqa: E731 - a single-precision default widened

# ---------------------------------------------------------------- the lowering rules
# kind: (inputs (low, high|None), outputs (low, high|None), required attributes)
ANY = None
FORMS = {
    "Add": ((2, 2), (1, 1), ()), "ArgMax": ((1, 1), (1, 1), ()), "ArgMin": ((1, 1), (1, 1), ()),
    "AveragePool": ((1, 1), (1, 1), ("kernel_shape",)), "BatchNormalization": ((5, 5), (1, 5), ()),
    "Cast": ((1, 1), (1, 1), ("to",)), "Clip": ((1, 3), (1, 1), ()), "Concat": ((1, ANY), (1, 1), ("axis",)),
    "Conv": ((2, 3), (1, 1), ()), "ConvTranspose": ((2, 3), (1, 1), ()),
    "DepthToSpace": ((1, 1), (1, 1), ("blocksize",)), "Div": ((2, 2), (1, 1), ()),
    "cxDataConvert": ((1, 1), (1, 1), ()), "Elu": ((1, 1), (1, 1), ()), "Equal": ((2, 2), (1, 1), ()),
    "Exp": ((1, 1), (1, 1), ()), "Flatten": ((1, 1), (1, 1), ()),
    "Gather": ((2, 2), (1, 1), ()), "Gemm": ((2, 3), (1, 1), ()), "GlobalAveragePool": ((1, 1), (1, 1), ()),
    "GlobalMaxPool": ((1, 1), (1, 1), ()), "Greater": ((2, 2), (1, 1), ()), "GRU": ((3, 6), (0, 2), ()),
    "cxGRU": ((3, 7), (0, 2), ()), "HardSigmoid": ((1, 1), (1, 1), ()),
    "InstanceNormalization": ((3, 3), (1, 1), ()), "LeakyRelu": ((1, 1), (1, 1), ()),
    "Less": ((2, 2), (1, 1), ()), "LogSoftmax": ((1, 1), (1, 1), ()), "LpNormalization": ((1, 1), (1, 1), ()),
    "LRN": ((1, 1), (1, 1), ("size",)), "LSTM": ((3, 8), (0, 3), ()),
    "cxLSTM": ((3, 9), (0, 3), ()), "cxLayerNorm": ((1, 3), (0, ANY), ()), "cxAfterProc": ((1, 1), (0, ANY), ()),
    "MatMul": ((2, 2), (1, 1), ()), "Max": ((1, ANY), (1, 1), ()), "Min": ((1, ANY), (1, 1), ()), "MaxPool": ((1, 1), (1, 2), ("kernel_shape",)),
    "MaxRoiPool": ((2, 2), (1, 1), ("pooled_shape",)), "Mul": ((2, 2), (1, 1), ()), "Pad": ((2, 3), (1, 1), ()),
    "Pow": ((2, 2), (1, 1), ()), "PRelu": ((2, 2), (1, 1), ()), "ReduceMax": ((1, 1), (1, 1), ()),
    "ReduceMean": ((1, 1), (1, 1), ()), "ReduceMin": ((1, 1), (1, 1), ()), "ReduceSum": ((1, 1), (1, 1), ()),
    "Relu": ((1, 1), (1, 1), ()), "Reshape": ((2, 2), (1, 1), ()), "ReverseSequence": ((2, 2), (1, 1), ()),
    "Sigmoid": ((1, 1), (1, 1), ()),
    "Softplus": ((1, 1), (1, 1), ()), "Sqrt": ((1, 1), (1, 1), ()), "Sub": ((2, 2), (1, 1), ()),
    "Sum": ((1, ANY), (1, 1), ()), "Tanh": ((1, 1), (1, 1), ()), "ThresholdedRelu": ((1, 1), (1, 1), ()),
    "Tile": ((2, 2), (1, 1), ()), "GreaterOrEqual": ((2, 2), (1, 1), ()), "LessOrEqual": ((2, 2), (1, 1), ()),
    "HardSwish": ((1, 1), (1, 1), ()), "cxHardSwish": ((1, 1), (1, 1), ()), "cxMish": ((1, 1), (1, 1), ()),
    "cxSwish": ((1, 1), (1, 1), ()), "cxGelu": ((1, 1), (1, 1), ()),
    "Slice": ((3, 5), (1, 1), ()), "SpaceToDepth": ((1, 1), (1, 1), ("blocksize",)),
    "Squeeze": ((1, 1), (1, 1), ()), "Unsqueeze": ((1, 1), (1, 1), ("axes",)), "Transpose": ((1, 1), (1, 1), ()),
    "Split": ((1, 2), (1, ANY), ()), "Upsample": ((2, 2), (1, 1), ()), "Resize": ((3, 4), (1, 1), ()),
    "MaxUnpool": ((2, 3), (1, 1), ("kernel_shape",)), "cxConvTransposePad": ((1, 1), (1, 1), ()),
    "cxReorg": ((1, 1), (1, 1), ()), "cxPassThrough": ((1, 1), (1, 1), ()), "cxSecondary": ((0, ANY), (0, ANY), ()),
    "RoiAlign": ((3, 3), (1, 1), ()), "cxRoiAlign": ((2, 2), (1, 1), ()), "cxProposal": ((3, 3), (2, 2), ()),
    "Softmax": ((1, 1), (1, 1), ()), "cxSoftmax13": ((1, 1), (1, 1), ()), "cxLRN": ((1, 1), (1, 1), ("size",)),
}
RNN = {"activation_alpha": [], "activation_beta": [], "activations": [], "clip": 0.0,
       "direction": b"forward", "hidden_size": 0}
REDUCE = {"axes": [], "keepdims": 1}
ROI = {"mode": b"avg", "output_height": 1, "output_width": 1, "sampling_ratio": 0, "spatial_scale": 1.0}
CONV_T = {"auto_pad": b"NOTSET", "dilations": [], "group": 1, "kernel_shape": [], "output_padding": [],
          "output_shape": [], "pads": [], "strides": []}
COMPUTED = object()  # from the node's shapes: checked by expected_attributes()
REQUIRED = object()  # always on the node
# kind: {ONNX attribute: value when the node lacks it}
DEFAULTS = {
    "ArgMax": {"axis": 0, "keepdims": 1, "select_last_index": 0},
    "ArgMin": {"axis": 0, "keepdims": 1, "select_last_index": 0},
    "AveragePool": {"auto_pad": b"NOTSET", "ceil_mode": 0, "count_include_pad": 0,
                    "kernel_shape": REQUIRED, "pads": COMPUTED, "strides": COMPUTED},
    "BatchNormalization": {"epsilon": F32(1e-5), "momentum": F32(0.9)},
    "Cast": {"to": REQUIRED}, "Concat": {"axis": REQUIRED},
    "Conv": {"auto_pad": b"NOTSET", "dilations": COMPUTED, "group": 1, "kernel_shape": COMPUTED,
             "pads": COMPUTED, "strides": COMPUTED},
    "ConvTranspose": CONV_T, "cxConvTransposePad": CONV_T,
    "DepthToSpace": {"blocksize": REQUIRED, "mode": b"DCR"},
    "cxDataConvert": {"i_dtype": b"int8", "o_dtype": b"float16"},
    "Elu": {"alpha": 1.0}, "Flatten": {"axis": 1}, "Gather": {"axis": 0},
    "Gemm": {"alpha": 1.0, "beta": 1.0, "transA": 0, "transB": 0},
    "GRU": dict(RNN, linear_before_reset=0, layout=0),
    "cxGRU": dict(RNN, input_layout=b"snc", output_layout=b"snc", batch_size=0, sequence_size=0,
                  linear_before_reset=0, has_dropout=False),
    "HardSigmoid": {"alpha": F32(0.2), "beta": 0.5}, "InstanceNormalization": {"epsilon": F32(1e-5)},
    "LeakyRelu": {"alpha": F32(0.01)}, "LogSoftmax": {"axis": 1}, "LpNormalization": {"axis": -1, "p": 2},
    "LRN": {"size": REQUIRED, "alpha": F32(1e-4), "beta": 0.75, "bias": 1.0},
    "LSTM": dict(RNN, input_forget=0, layout=0),
    "cxLSTM": dict(RNN, input_layout=b"snc", output_layout=b"sbnc", batch_size=0, sequence_size=0,
                   proj_size=0, input_forget=0, has_dropout=False, has_projections=False),
    "cxLayerNorm": {"elementwise_affine": 0, "eps": 0.0, "normalized_shape": []},
    "MaxPool": {"auto_pad": b"NOTSET", "ceil_mode": 0, "dilations": [], "kernel_shape": REQUIRED,
                "pads": COMPUTED, "storage_order": 0, "strides": COMPUTED},
    "MaxRoiPool": {"pooled_shape": REQUIRED, "spatial_scale": 1.0}, "Pad": {"mode": b"constant"},
    "ReduceMax": REDUCE, "ReduceMean": REDUCE, "ReduceMin": REDUCE, "ReduceSum": REDUCE,
    "ReverseSequence": {"batch_axis": 1, "time_axis": 0}, "ThresholdedRelu": {"alpha": 1.0},
    "SpaceToDepth": {"blocksize": REQUIRED, "mode": b"DCR"}, "Squeeze": {"axes": []}, "Unsqueeze": {"axes": REQUIRED},
    "Transpose": {"perm": COMPUTED}, "Split": {"axis": 0, "split": COMPUTED}, "Upsample": {"mode": b"nearest"},
    "Resize": {"coordinate_transformation_mode": b"half_pixel", "cubic_coeff_a": -0.75, "exclude_outside": 0,
               "extrapolation_value": 0.0, "mode": b"nearest", "nearest_mode": b"round_prefer_floor"},
    "MaxUnpool": {"kernel_shape": REQUIRED, "pads": [], "strides": []},
    "cxReorg": {"from": b"caffe", "Reverse": False, "Stride": 2},
    "cxPassThrough": {"block_height": 2, "block_width": 2},
    "RoiAlign": ROI, "cxRoiAlign": ROI,
    "cxProposal": {"from": b"", "base_size": 16, "feat_stride": 16, "min_size": 16, "post_nms_topn": 300,
                   "pre_nms_topn": 6000, "nms_thresh": 0.7, "image_size": [], "ratio": [], "scale": []},
    "Softmax": {"axis": 1}, "cxSoftmax13": {"axis": 1},
    "cxLRN": {"size": REQUIRED, "alpha": F32(1e-4), "beta": 0.75, "bias": 1.0},
}
# Flags held as bool although the node gives an integer.
FLAGS = {"has_dropout", "has_projections"}
TENSOR_TYPES = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13}  # element types the IR holds


def in_range(n, bounds):
    low, high = bounds
    return n >= low and (high is None or n <= high)


# ---------------------------------------------------------------- the expectations of one graph
class GraphFacts:
    def __init__(self, model):
        g = model.graph
        self.types, self.shapes = {}, {}
        for vi in list(g.input) + list(g.output) + list(g.value_info):
            t = vi.type.tensor_type
            self.types[vi.name] = t.elem_type
            if t.HasField("shape"):
                self.shapes[vi.name] = [d.dim_value for d in t.shape.dim]
        self.inits = {t.name: t for t in g.initializer}
        for t in g.initializer:
            self.types.setdefault(t.name, t.data_type)
            self.shapes.setdefault(t.name, list(t.dims))
        self.outputs = [o.name for o in g.output]
        self.opset = max((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")),
                         default=0)

    def softmax_form(self, node):
        """(kind, axis) of a Softmax or LogSoftmax node, kind None where the
        lowering refuses it: before opset 13 the row form with default axis 1;
        from 13 on the one axis (default -1), in the row form where it is the
        last, else as cxSoftmax13 (a LogSoftmax there is an error)."""
        given = {a.name: a.i for a in node.attribute if a.name == "axis"}
        if self.opset < 13:
            return node.op_type, given.get("axis", 1)
        axis = given.get("axis", -1)
        shape = self.shapes.get(node.input[0])
        if axis == -1 or (shape is not None and axis == len(shape) - 1):
            return node.op_type, axis
        return ("cxSoftmax13" if node.op_type == "Softmax" else None), axis

    def lowered_kind(self, node):
        if node.op_type in ("Softmax", "LogSoftmax"):
            return self.softmax_form(node)[0]
        return node.op_type

    def rank(self, name):
        return len(self.shapes.get(name, []))

    def refusal(self, node):
        """Why the lowering refuses the node, or None."""
        ins, outs, required = FORMS[node.op_type] if node.op_type in FORMS else ((1, None), (1, None), ())
        if not in_range(len(node.input), ins) or not in_range(len(node.output), outs):
            return "counts"
        names = {a.name for a in node.attribute}
        if any(r not in names for r in required):
            return "required attribute"
        if node.op_type == "Split" and "split" not in names and len(node.input) == 2 and node.input[1]:
            if node.input[1] not in self.inits:
                return "split sizes not constant"
        values = [] if node.op_type == "cxSecondary" else list(node.input)
        for name in values + list(node.output):
            if name and self.types.get(name, 0) not in TENSOR_TYPES:
                return f"element type of {name}"
        return None

    def expected_attributes(self, node):
        kind = node.op_type
        given = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        want = {}
        for name, default in DEFAULTS.get(kind, {}).items():
            if name in given:
                v = given[name]
                want[name] = bool(v) if name in FLAGS else v
            else:
                want[name] = default
        x = node.input[0] if node.input else ""
        spatial = self.rank(x) - 2
        if kind == "Conv":
            kernel = given.get("kernel_shape", self.shapes.get(node.input[1], [0, 0])[2:])
            want["kernel_shape"] = list(kernel)
            want["pads"] = given.get("pads", [0] * 2 * len(kernel))
            for name in ("dilations", "strides"):
                want[name] = given.get(name, [1] * spatial)
        elif kind in ("AveragePool", "MaxPool"):
            want["pads"] = given.get("pads", [0] * 2 * len(given["kernel_shape"]))
            want["strides"] = given.get("strides", [1] * spatial)
        elif kind == "Transpose":
            want["perm"] = given.get("perm", list(reversed(range(self.rank(x)))))
        elif kind == "Split":
            if "split" in given:
                want["split"] = given["split"]
            elif len(node.input) == 2 and node.input[1] in self.inits:
                want["split"] = numpy_helper.to_array(self.inits[node.input[1]]).astype(int).tolist()
            else:
                want["split"] = []
        elif kind in ("Softmax", "LogSoftmax"):
            want["axis"] = self.softmax_form(node)[1]
        return want


def op_of(result, node):
    """The operator whose named outputs are the node's."""
    for op in result["operators"]:
        if len(op["outputs"]) != len(node.output) or not node.output:
            continue
        if all(not want or got == want for got, want in zip(op["outputs"], node.output)):
            return op
    return None


def check_lowering(model, result, ops_of_kind=None):
    """Checks every node of the model against the result; returns the refused nodes."""
    facts = GraphFacts(model)
    refused = []
    for node in model.graph.node:
        why = facts.refusal(node)
        op = op_of(result, node) if node.output else None
        if why:
            assert op is None, f"{node.op_type} refused ({why}) but lowered"
            # Nothing was made for it: no operator defines its outputs.
            for o in node.output:
                assert not o or result["values"].get(o, {}).get("definer") is None, o
            refused.append(node)
            continue
        if not node.output:
            continue
        assert op is not None, f"{node.op_type} {node.name!r} was not lowered"
        kind = facts.lowered_kind(node)
        assert op["type"] == kind
        assert op["name"] == (f"{kind}:{node.name}" if node.name else kind)
        want_inputs = [] if node.op_type == "cxSecondary" else list(node.input)
        assert op["inputs"] == want_inputs
        for got, want in zip(op["outputs"], node.output):
            if not want:
                assert result["values"][got]["omitted"]
        if node.op_type.startswith("Custom"):
            continue
        want = facts.expected_attributes(node)
        assert op["attributes"] == want, node.op_type
        # Each member's kind goes with its value.
        for name, value in want.items():
            kind = kind_of(value)
            assert kind is None or op["kinds"][name] == kind, (node.op_type, name)
    # A refused node whose output something kept reads fails the build; the
    # first refused node in node order that is needed, directly or through
    # other refused nodes, is named.
    needed = set(facts.outputs)
    for node in model.graph.node:
        if node not in refused:
            needed.update(node.input)
    broken = [n for n in refused if any(o and o in needed for o in n.output)]
    changed = True
    while changed:
        changed = False
        for n in refused:
            if any(o and o in needed for o in n.output) and not set(n.input) <= needed:
                needed.update(n.input)
                changed = True
    if broken:
        first = next(n for n in refused if any(o and o in needed for o in n.output))
        assert result["status"] == 1 and "could not be lowered" in (result["error"] or "")
        assert result["error"].startswith(f'Node {first.op_type}(name="{first.name}") '), result["error"]
    else:
        assert result["status"] == 0, result["error"]
    return refused


def kind_of(value):
    """The attribute kind of a value: 0 bool, 1 double, 2 int64, 3 string (of a list: its elements)."""
    if isinstance(value, list):
        return kind_of(value[0]) if value else None
    for kind, types in ((0, bool), (1, float), (2, int), (3, bytes)):
        if isinstance(value, types):
            return kind
    return None


def refusal_line(node):
    """The line tensor selection writes for a node its lowering refuses."""
    name = f"{node.name}, " if node.HasField("name") else ""
    return f"Failed to lowering: {name}node type = {node.op_type}\n"


# ---------------------------------------------------------------- the onnx operator test models
@pytest.fixture(scope="module")
def supported_cases(node_cases):
    chosen = []
    for case in node_cases:
        kinds = {n.op_type for n in case.model.graph.node}
        if kinds and kinds <= set(FORMS):
            chosen.append(case)
    return chosen


def test_onnx_node_cases_lower_with_their_attributes(supported_cases, capfd):
    assert len(supported_cases) > 400, len(supported_cases)
    lowered = refused = 0
    for case in supported_cases:
        model = case.model
        if len(model.graph.node) > 1:
            try:
                model = onnx.shape_inference.infer_shapes(model)
            except Exception:  # noqa: BLE001 - the model as it is then
                pass
        result = lower(model)
        err = capfd.readouterr().err
        facts = GraphFacts(model)
        if any(facts.lowered_kind(n) is None for n in model.graph.node):
            assert result["status"] == 1 and "which is not the last" in result["error"], case.name
            continue
        try:
            bad = check_lowering(model, result)
            for node in bad:
                assert refusal_line(node) in err, refusal_line(node)
        except AssertionError as e:
            raise AssertionError(f"{case.name}: {e}") from e
        refused += len(bad)
        lowered += len(model.graph.node) - len(bad)
    assert lowered > 400 and refused > 100, (lowered, refused)


# ---------------------------------------------------------------- small graphs
def vi(name, shape=None, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def graph_model(nodes, inputs, outputs, inits=(), value_info=(), opset=13):
    g = helper.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])


def one_node(kind, n_in, n_out, shape=(1, 3, 8, 8), **attrs):
    ins = [f"i{k}" for k in range(n_in)]
    outs = [f"o{k}" for k in range(n_out)]
    node = helper.make_node(kind, ins, outs, name="n", **attrs)
    return graph_model([node], [vi(n, list(shape)) for n in ins], [vi(n, list(shape)) for n in outs])


@pytest.mark.parametrize("kind, n_in, n_out, attrs", [
    ("Sum", 1, 1, {}), ("Max", 5, 1, {}), ("Concat", 7, 1, {"axis": 1}), ("Clip", 3, 1, {}),
    ("BatchNormalization", 5, 3, {}), ("MaxPool", 1, 2, {"kernel_shape": [2, 2]}),
    ("LSTM", 8, 3, {}), ("LSTM", 3, 0, {}), ("cxLSTM", 9, 0, {}), ("GRU", 3, 0, {}), ("cxGRU", 7, 2, {}),
    ("cxLayerNorm", 1, 5, {}), ("cxAfterProc", 1, 0, {}), ("Slice", 5, 1, {}), ("Resize", 3, 1, {}),
    ("cxRoiAlign", 2, 1, {}), ("cxProposal", 3, 2, {"ratio": [0.5, 1.0, 2.0], "scale": [8.0, 16.0, 32.0]}),
    ("cxPassThrough", 1, 1, {"block_height": 4}), ("cxConvTransposePad", 1, 1, {"output_shape": [1, 8, 32, 32]}),
    ("cxDataConvert", 1, 1, {"i_dtype": "float16"}), ("cxLRN", 1, 1, {"size": 5}),
    ("cxSoftmax13", 1, 1, {}), ("cxGRU", 3, 1, {"has_dropout": 2}), ("cxLSTM", 3, 1, {"has_projections": 3}),
    ("cxMish", 1, 1, {}), ("ThresholdedRelu", 1, 1, {"alpha": 2.5}), ("Elu", 1, 1, {"alpha": 0.5}),
    # forms of the older operator sets, which the onnx test models no longer carry
    ("ReduceSum", 1, 1, {}), ("ReduceSum", 1, 1, {"keepdims": 0}), ("ReduceMean", 1, 1, {"axes": [-1, -1]}),
    ("ReduceMin", 1, 1, {"keepdims": 3}), ("Squeeze", 1, 1, {}), ("Squeeze", 1, 1, {"axes": [0, 2]}),
    ("Unsqueeze", 1, 1, {"axes": [0]}), ("MaxRoiPool", 2, 1, {"pooled_shape": [2, 2]}),
    ("MaxRoiPool", 2, 1, {"pooled_shape": [1, 1], "spatial_scale": 0.0625}),
    ("Transpose", 1, 1, {"perm": [0, 2, 3, 1]}), ("Conv", 2, 1, {"pads": [1, 1, 1, 1], "group": 0}),
    ("cxLayerNorm", 3, 1, {"elementwise_affine": 1, "eps": 1e-5, "normalized_shape": [8]}),
    ("cxGelu", 1, 1, {}), ("cxSwish", 1, 1, {}), ("cxHardSwish", 1, 1, {}), ("HardSwish", 1, 1, {}),
    ("cxLSTM", 3, 1, {"direction": "reverse", "activations": ["Tanh"], "clip": 0.5, "has_dropout": 0}),
    ("GRU", 3, 2, {"activations": ["sigmoid"], "activation_alpha": [0.1, 0.2], "linear_before_reset": 1}),
    # refused forms
    ("Sum", 0, 1, {}), ("Sub", 3, 1, {}), ("Sub", 2, 2, {}), ("Tile", 3, 1, {}), ("Max", 0, 1, {}),
    ("Concat", 0, 1, {"axis": 0}), ("Cast", 1, 1, {}), ("DepthToSpace", 1, 1, {}), ("AveragePool", 1, 1, {}),
    ("MaxPool", 1, 3, {"kernel_shape": [2, 2]}), ("MaxPool", 2, 1, {"kernel_shape": [2, 2]}),
    ("MaxRoiPool", 2, 1, {}), ("MaxUnpool", 2, 1, {}), ("LRN", 1, 1, {"alpha": 0.1}), ("cxLRN", 1, 1, {}),
    ("Pad", 1, 1, {}), ("Unsqueeze", 1, 1, {}), ("SpaceToDepth", 1, 1, {}), ("Slice", 6, 1, {}),
    ("Upsample", 1, 1, {}), ("Resize", 2, 1, {}), ("RoiAlign", 2, 1, {}), ("cxRoiAlign", 3, 1, {}),
    ("cxProposal", 3, 1, {}), ("GRU", 7, 1, {}), ("GRU", 3, 3, {}), ("LSTM", 9, 1, {}), ("LSTM", 3, 4, {}),
    ("cxLSTM", 2, 1, {}), ("cxLSTM", 10, 1, {}), ("cxLSTM", 3, 4, {}), ("cxLayerNorm", 4, 1, {}),
    ("cxAfterProc", 2, 1, {}), ("Softmax", 1, 2, {}), ("InstanceNormalization", 2, 1, {}),
    ("BatchNormalization", 4, 1, {}), ("Gemm", 4, 1, {}), ("Gemm", 1, 1, {}), ("Reshape", 3, 1, {}),
    ("cxReorg", 2, 1, {}), ("cxPassThrough", 1, 2, {}), ("Squeeze", 2, 1, {}), ("Unsqueeze", 2, 1, {"axes": [0]}),
    ("ReduceSum", 2, 1, {}), ("Split", 3, 2, {}), ("Split", 1, 0, {}), ("Relu", 2, 1, {}), ("Sigmoid", 2, 1, {}),
    ("MatMul", 1, 1, {}), ("MatMul", 3, 1, {}), ("Gather", 3, 1, {}), ("GlobalAveragePool", 1, 2, {}),
    ("MaxUnpool", 4, 1, {"kernel_shape": [2, 2]}), ("Upsample", 2, 2, {}),
])
def test_forms_and_defaults(kind, n_in, n_out, attrs, capfd):
    model = one_node(kind, n_in, n_out, **attrs)
    result = lower(model)
    refused = check_lowering(model, result)
    expect_refused = GraphFacts(model).refusal(model.graph.node[0]) is not None
    assert bool(refused) == expect_refused
    if refused:
        assert all(op["type"] == "InputOperator" for op in result["operators"])
        assert set(result["values"]) <= {v.name for v in model.graph.input}
        assert f"Failed to lowering: n, node type = {kind}\n" in capfd.readouterr().err


def test_defaults_of_a_conv_without_attributes():
    conv = helper.make_node("Conv", ["x", "w"], ["y"], name="conv1")
    w = numpy_helper.from_array(np.zeros((64, 3, 7, 7), np.float32), "w")
    model = graph_model([conv], [vi("x", [1, 3, 224, 224])], [vi("y", [1, 64, 218, 218])], [w])
    result = lower(model)
    op = result["operators"][2]
    assert op["name"] == "Conv:conv1"
    assert op["attributes"] == {"auto_pad": b"NOTSET", "dilations": [1, 1], "group": 1,
                                "kernel_shape": [7, 7], "pads": [0, 0, 0, 0], "strides": [1, 1]}
    assert set(op["kinds"].values()) == {2, 3}


def test_values_are_shared_by_name():
    w = numpy_helper.from_array(np.ones((2, 2, 1, 1), np.float32), "w")
    nodes = [helper.make_node("Sub", ["x", "x"], ["d"]),
             helper.make_node("Conv", ["d", "w"], ["c1"], name="a"),
             helper.make_node("Conv", ["c1", "w"], ["y"], name="b")]
    model = graph_model(nodes, [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])], [w],
                        [vi("d", [1, 2, 4, 4]), vi("c1", [1, 2, 4, 4])])
    result = lower(model)
    assert result["status"] == 0
    values = result["values"]
    assert values["x"]["uses"] == [("Sub", 0), ("Sub", 1)]
    assert values["w"]["uses"] == [("Conv:a", 1), ("Conv:b", 1)]
    assert values["c1"]["definer"] == "Conv:a" and values["c1"]["uses"] == [("Conv:b", 0)]
    assert np.frombuffer(values["w"]["data"], np.float32).tolist() == [1.0] * 4
    kinds = [op["type"] for op in result["operators"]]
    assert kinds == ["Initializer", "InputOperator", "Sub", "Conv", "Conv", "OutputOperator"]


def test_omitted_optional_values_keep_their_positions():
    nodes = [helper.make_node("Clip", ["x", "", "hi"], ["c"]),
             helper.make_node("LSTM", ["c", "w", "r"], ["", "h"], hidden_size=2)]
    model = graph_model(nodes, [vi("x", [1, 1, 2]), vi("hi", []), vi("w", [1, 8, 2]), vi("r", [1, 8, 2])],
                        [vi("h", [1, 1, 2])], value_info=[vi("c", [1, 1, 2])])
    result = lower(model)
    assert result["status"] == 0, result["error"]
    clip, lstm = result["operators"][4:6]
    assert clip["inputs"] == ["x", "", "hi"]
    assert result["values"][""] ["omitted"] and result["values"][""]["kind"] == 0
    assert lstm["outputs"][1] == "h" and result["values"][lstm["outputs"][0]]["omitted"]


# ---------------------------------------------------------------- split sizes
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint8])
def test_split_sizes_come_from_a_constant_of_any_integer_type(dtype):
    sizes = numpy_helper.from_array(np.array([1, 1, 2], dtype), "s")
    node = helper.make_node("Split", ["x", "s"], ["a", "b", "c"], axis=-1)
    model = graph_model([node], [vi("x", [2, 4])], [vi(n, None) for n in "abc"], [sizes])
    op = lower(model)["operators"][-4]
    assert op["type"] == "Split" and op["attributes"] == {"axis": -1, "split": [1, 1, 2]}
    assert op["inputs"] == ["x", "s"]


def test_split_sizes_of_no_elements_or_not_integers(capfd):
    empty = numpy_helper.from_array(np.zeros((0,), np.int64), "s")
    node = helper.make_node("Split", ["x", "s"], ["a"], name="sp")
    model = graph_model([node], [vi("x", [4])], [vi("a", [4])], [empty])
    result = lower(model)
    assert result["status"] == 0 and result["operators"][-2]["attributes"] == {"axis": 0, "split": []}
    assert capfd.readouterr().err == ""

    floats = numpy_helper.from_array(np.array([2.0, 2.0], np.float32), "s")
    node = helper.make_node("Split", ["x", "s"], ["a", "b"], name="sp")
    result = lower(graph_model([node], [vi("x", [4])], [vi("a", [2]), vi("b", [2])], [floats]))
    assert result["status"] == 1 and [op["type"] for op in result["operators"]] == ["Initializer", "InputOperator"]
    assert "Failed to lowering: sp, node type = Split\n" in capfd.readouterr().err


def test_split_attribute_wins_and_variable_sizes_are_refused(capfd):
    sizes = numpy_helper.from_array(np.array([3, 1], np.int64), "s")
    node = helper.make_node("Split", ["x", "s"], ["a", "b"], split=[2, 2])
    model = graph_model([node], [vi("x", [4])], [vi("a", [2]), vi("b", [2])], [sizes], opset=11)
    op = lower(model)["operators"][-3]
    assert op["attributes"] == {"axis": 0, "split": [2, 2]} and op["inputs"] == ["x", "s"]

    node = helper.make_node("Split", ["x", "s"], ["a", "b"], name="sp")
    model = graph_model([node], [vi("x", [4]), vi("s", [2], TensorProto.INT64)], [vi("a", [2]), vi("b", [2])])
    result = lower(model)
    assert result["status"] == 1
    assert result["error"] == ('Node Split(name="sp") could not be lowered, but its output `a` is an '
                               'output of the graph.')
    err = capfd.readouterr().err
    assert "Failed to lowering: sp, node type = Split" in err
    assert "no constant integer tensor" in err


# ---------------------------------------------------------------- refusals and errors
def test_a_refused_node_that_nothing_needs_is_left_out(capfd):
    nodes = [helper.make_node("Relu", ["x"], ["y"]), helper.make_node("Sub", ["x", "x", "x"], ["dead"])]
    model = graph_model(nodes, [vi("x", [2])], [vi("y", [2])], value_info=[vi("dead", [2])])
    result = lower(model)
    assert result["status"] == 0
    assert [op["type"] for op in result["operators"]] == ["InputOperator", "Relu", "OutputOperator"]
    assert "Failed to lowering: node type = Sub\n" in capfd.readouterr().err


def test_a_refused_node_that_an_operator_reads_fails_the_build():
    nodes = [helper.make_node("Sub", ["x"], ["s"], name="bad"), helper.make_node("Relu", ["s"], ["y"], name="r")]
    model = graph_model(nodes, [vi("x", [2])], [vi("y", [2])], value_info=[vi("s", [2])])
    result = lower(model)
    assert result["status"] == 1
    assert result["error"] == 'Node Sub(name="bad") could not be lowered, but operator Relu:r reads its output `s`.'


def test_a_refused_node_needed_through_other_refused_nodes_is_named(capfd):
    # "s" and "t" are of an element type the compiler has no tensors for, so
    # the readers cannot be lowered either: the build names the node that the
    # chain waits for.
    nodes = [helper.make_node("Sub", ["x"], ["s"], name="bad"), helper.make_node("Relu", ["s"], ["t"], name="r"),
             helper.make_node("Sigmoid", ["t"], ["y"], name="g")]
    strings = [vi("s", [2], TensorProto.STRING), vi("t", [2], TensorProto.STRING)]
    result = lower(graph_model(nodes, [vi("x", [2])], [vi("y", [2])], value_info=strings))
    assert result["status"] == 1
    assert result["error"] == ('Node Sub(name="bad") could not be lowered, but node Relu(name="r"), which the graph '
                               'needs and which could not be lowered either, reads its output `s`.')
    err = capfd.readouterr().err
    assert all(f"Failed to lowering: {n}, node type = {k}\n" in err for n, k in [("bad", "Sub"), ("r", "Relu")])


def test_unsupported_kind_names_the_node(capfd):
    model = graph_model([helper.make_node("Foo", ["x"], ["y"], name="f")], [vi("x", [1])], [vi("y", [1])])
    result = lower(model)
    assert result["status"] == 1 and result["error"] == 'Meet unsupported operator: Foo(name="f").'
    assert 'Fatal: Meet unsupported operator: Foo(name="f").' in capfd.readouterr().out
    # Case matters; the custom family takes only its own prefix.
    model = graph_model([helper.make_node("relu", ["x"], ["y"])], [vi("x", [1])], [vi("y", [1])])
    assert lower(model)["error"] == 'Meet unsupported operator: relu(name="").'


@pytest.mark.parametrize("kind, attrs, shape, message", [
    ("Conv", {"group": [1]}, [1, 3, 8, 8],
     'Unsupported attribute group (a list of integers, where an integer is expected) in node Conv(name="n")'),
    ("Softmax", {"axis": 1.0}, [1, 3], 'Unsupported attribute axis (a float, where an integer is expected)'),
    ("Cast", {"to": "float"}, [1], 'Unsupported attribute to (a string, where an integer is expected)'),
    ("Resize", {"mode": ["linear"]}, [1, 1, 2, 2],
     'Unsupported attribute mode (a list of strings, where a string is expected)'),
    ("MaxPool", {"kernel_shape": 3}, [1, 1, 4, 4], 'Unsupported attribute kernel_shape (an integer'),
    ("Conv", {"kernel_shape": [3]}, [1, 3, 8, 8],
     'Unsupported attribute kernel_shape [3] (1 entry, where an input of rank 4 needs 2) in node Conv(name="n")'),
    ("Conv", {"strides": [2, 2]}, [1, 3, 8, 8, 8], 'Unsupported attribute strides [2, 2] (2 entries'),
    ("AveragePool", {"kernel_shape": [2, 2], "pads": [1, 1]}, [1, 1, 4, 4], 'Unsupported attribute pads [1, 1]'),
    ("Transpose", {"perm": [1, 0]}, [1, 2, 3], 'Unsupported attribute perm [1, 0] (2 entries, where an input of rank 3'),
])
def test_attributes_of_the_wrong_kind_or_length_are_errors(kind, attrs, shape, message):
    n_in = {"Conv": 2, "Resize": 3}.get(kind, 1)
    ins = [f"i{k}" for k in range(n_in)]
    node = helper.make_node(kind, ins, ["y"], name="n", **attrs)
    inputs = [vi("i0", shape)] + [vi(n, [2, 3, 3, 3]) for n in ins[1:]]
    result = lower(graph_model([node], inputs, [vi("y", None)]))
    assert result["status"] == 1 and message in result["error"]
    assert [op["type"] for op in result["operators"]] == ["InputOperator"] * n_in


@pytest.mark.parametrize("dilations", ["abcdefghijklmnopqrstuvwxyz", [1.0], 3])
def test_attributes_a_lowering_does_not_read_are_not_looked_into(dilations):
    # AveragePool has no dilations member; a value of any kind there is no list to measure.
    node = helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], dilations=dilations)
    result = lower(graph_model([node], [vi("x", [1, 1, 4, 4])], [vi("y", None)]))
    assert result["status"] == 0, result["error"]
    assert result["operators"][1]["attributes"]["strides"] == [1, 1]


@pytest.mark.parametrize("weight, message", [
    (None, 'Node Conv(name="c") gives no kernel_shape, and its weight has no recorded shape'),
    ([4, 3, 3], 'Unsupported attribute kernel_shape [3] (from the weight\'s shape, 1 entry, where an input of '
                'rank 4 needs 2) in node Conv(name="c")'),
])
def test_conv_without_kernel_and_a_weight_shape_that_gives_none_is_an_error(weight, message):
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="c")
    result = lower(graph_model([node], [vi("x", [1, 3, 8, 8]), vi("w", weight)], [vi("y", None)]))
    assert result["status"] == 1 and message in result["error"]
    assert [op["type"] for op in result["operators"]] == ["InputOperator"] * 2


def test_unsupported_element_type_refuses_the_node(capfd):
    node = helper.make_node("Relu", ["x"], ["y"])
    model = graph_model([node], [vi("x", [2], TensorProto.BFLOAT16)], [vi("y", [2], TensorProto.BFLOAT16)])
    result = lower(model)
    assert result["status"] == 1 and result["operators"] == []
    err = capfd.readouterr().err
    assert "unsupported elemtype: 16, uniquename: 'x'" in err and "Failed to lowering: node type = Relu" in err


# ---------------------------------------------------------------- the system's own kinds
def test_custom_operators_carry_their_attributes_as_json(capfd):
    tensor = numpy_helper.from_array(np.zeros(2, np.float32), "t")
    node = helper.make_node("CustomFoo", ["x"], ["y"], name="c", zeta=0.1, Alpha=-1,
                            mode="m", fl=[0.1, 2.0], names=["a", "b"], weights=tensor)
    node.attribute.append(helper.make_attribute("alpha", [], attr_type=onnx.AttributeProto.INTS))
    bare = helper.make_node("Custom", ["y"], ["z"])
    model = graph_model([node, bare], [vi("x", [2])], [vi("z", [2])], value_info=[vi("y", [2])])
    result = lower(model)
    assert result["status"] == 0
    op, plain = result["operators"][1:3]
    assert op["type"] == "CustomFoo" and op["name"] == "CustomFoo:c"
    assert list(op["attributes"]) == sorted(op["attributes"])
    fl = helper.get_attribute_value([a for a in node.attribute if a.name == "fl"][0])
    assert op["attributes"] == {"Alpha": -1, "alpha": [], "fl": fl, "mode": "m", "names": ["a", "b"],
                                "zeta": float(np.float32(0.1))}
    assert plain["type"] == "Custom" and plain["attributes"] is None
    assert "Meet unsupported onnx attribute kind: 6, name: 'weights'" in capfd.readouterr().err


def test_custom_operators_need_an_input_and_an_output(capfd):
    node = helper.make_node("CustomGen", [], ["y"])
    model = graph_model([node], [], [vi("y", [2])])
    result = lower(model)
    assert result["status"] == 1 and "CustomGen" in result["error"]
    assert "Failed to lowering: node type = CustomGen" in capfd.readouterr().err


@pytest.mark.parametrize("attrs, stride, reverse", [
    ({"Stride": 2.0, "Reverse": 1.0}, 2, True), ({"Stride": 3.9}, 3, False), ({"Stride": -1.5}, -1, False),
    ({"Reverse": -0.0}, 2, False), ({"Reverse": float("nan")}, 2, False), ({"stride": 4.0, "reverse": 1.0}, 2, False),
])
def test_reorg_reads_its_float_attributes(attrs, stride, reverse):
    result = lower(one_node("cxReorg", 1, 1, **attrs))
    assert result["operators"][1]["attributes"] == {"from": b"caffe", "Reverse": reverse, "Stride": stride}


def test_secondary_produces_its_outputs_and_reads_nothing():
    nodes = [helper.make_node("cxSecondary", ["x", "x"], ["s"]), helper.make_node("cxSecondary", [], [])]
    model = graph_model(nodes, [vi("x", [2])], [vi("s", [2])])
    result = lower(model)
    ops = result["operators"]
    assert [(o["type"], o["inputs"], o["outputs"]) for o in ops[1:3]] == [
        ("cxSecondary", [], ["s"]), ("cxSecondary", [], [])]
    assert result["values"]["x"]["uses"] == []


# ---------------------------------------------------------------- graph building
def test_graph_inputs_outputs_and_initializers():
    w = numpy_helper.from_array(np.arange(4, dtype=np.int64), "w")
    inner = numpy_helper.from_array(np.array([5, 6], np.int32), "k")
    node = helper.make_node("Add", ["x", "k"], ["y"])
    g = helper.make_graph([node], "g", [vi("x", [2], TensorProto.INT32), vi("w", [4], TensorProto.INT64)],
                          [vi("y", [2], TensorProto.INT32), vi("x", [2], TensorProto.INT32)], [w, inner])
    result = lower(helper.make_model(g))
    ops = result["operators"]
    assert [(o["type"], o["name"]) for o in ops] == [
        ("Initializer", ""), ("Initializer", ""), ("InputOperator", "InputOperator:x"), ("Add", "Add"),
        ("OutputOperator", "OutputOperator:y"), ("OutputOperator", "OutputOperator:x")]
    assert np.frombuffer(result["values"]["w"]["data"], np.int64).tolist() == [0, 1, 2, 3]
    assert np.frombuffer(result["values"]["k"]["data"], np.int32).tolist() == [5, 6]
    assert result["values"]["x"]["uses"] == [("Add", 0), ("OutputOperator:x", 0)]


# ---------------------------------------------------------------- element types
def _conv_chain(value_info=()):
    """x -> Conv -> c -> Cast(int32) -> k -> Cast(float) -> y, value records
    of the intermediates only as given."""
    w = numpy_helper.from_array(np.ones((2, 2, 1, 1), np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv"),
             helper.make_node("Cast", ["c"], ["k"], to=TensorProto.INT32, name="to_int"),
             helper.make_node("Cast", ["k"], ["y"], to=TensorProto.FLOAT, name="to_float")]
    return graph_model(nodes, [vi("x", [1, 2, 3, 3])], [vi("y", [1, 2, 3, 3])], [w], value_info)


def _untyped(kind, name, tensor):
    return ("Node {}(name=\"{}\") could not be lowered: its tensor `{}` has no element type (the model has no "
            "value record for it); run onnx shape inference on the model (onnx.shape_inference.infer_shapes) "
            "first.".format(kind, name, tensor))


def test_a_model_without_value_records_says_it_needs_shape_inference(capfd):
    bare = lower(_conv_chain())
    assert bare["status"] == 1 and bare["error"] == _untyped("Conv", "conv", "c")
    assert "'c' has no element type (the model has no value record for it)" in capfd.readouterr().err
    inferred = lower(onnx.shape_inference.infer_shapes(_conv_chain()))
    assert inferred["status"] == 0, inferred["error"]
    assert inferred["values"]["k"]["kind"] == TensorProto.INT32 and inferred["values"]["c"]["dims"] == [1, 2, 3, 3]
    # The records the model has are the ones the tensors take.
    declared = lower(_conv_chain([vi("c", [1, 2, 3, 3]), vi("k", [1, 2, 3, 3], TensorProto.INT32)]))
    assert declared["values"] == inferred["values"]
    # A record without element type gives none.
    partial = lower(_conv_chain([vi("c", [1, 2, 3, 3]), vi("k", [1, 2, 3, 3], TensorProto.UNDEFINED)]))
    assert partial["error"] == _untyped("Cast", "to_int", "k")


def test_an_untyped_tensor_that_nothing_needs_is_left_out():
    # The Sigmoid's output has no record and nothing reads it: as any refused
    # node that nothing needs, it is left out and the build goes on.
    nodes = [helper.make_node("Relu", ["x"], ["y"], name="r"), helper.make_node("Sigmoid", ["x"], ["s"], name="g")]
    result = lower(graph_model(nodes, [vi("x", [2])], [vi("y", [2])]))
    assert result["status"] == 0, result["error"]
    assert [o["type"] for o in result["operators"]] == ["InputOperator", "Relu", "OutputOperator"]


def test_a_custom_node_without_a_record_for_its_output_is_named():
    nodes = [helper.make_node("cxMish", ["x"], ["c"], name="m"), helper.make_node("Relu", ["c"], ["y"], name="r")]
    result = lower(graph_model(nodes, [vi("x", [2])], [vi("y", [2])]))
    assert result["status"] == 1 and result["error"] == _untyped("cxMish", "m", "c")


# ---------------------------------------------------------------- reading the model
def relu_bytes():
    node = helper.make_node("Relu", ["x"], ["y"])
    return graph_model([node], [vi("x", [2])], [vi("y", [2])]).SerializeToString()


def test_truncated_bytes_and_files(tmp_path, capfd):
    data = relu_bytes()
    result = lower(data[:-3])
    assert result["status"] == 95 and result["operators"] == [] and result["values"] == {}
    path = tmp_path / "cut.onnx"
    path.write_bytes(data[:-3])
    result = _LIB._lowering.lower_file(str(path))
    assert result["status"] == 95 and result["operators"] == []
    assert f"Error: Cannot parse onnx input file `{path}`" in capfd.readouterr().out
    assert _LIB._lowering.lower_file(str(tmp_path / "none.onnx"))["status"] == 2  # ENOENT
    # A path that opens but cannot be read is no model either.
    result = _LIB._lowering.lower_file(str(tmp_path))
    assert result["status"] == 95 and result["error"] is None
    assert f"Error: Cannot parse onnx input file `{tmp_path}`" in capfd.readouterr().out
    path.write_bytes(data)
    assert _LIB._lowering.lower_file(str(path))["status"] == 0


@pytest.mark.parametrize("output", ["nowhere", ""])
def test_graph_outputs_that_name_no_value_are_refused(output):
    # "" is the name of an output the LSTM leaves out, which is no value.
    node = helper.make_node("LSTM", ["x", "w", "r"], ["", "h"], hidden_size=2)
    model = graph_model([node], [vi("x", [1, 1, 2]), vi("w", [1, 8, 2]), vi("r", [1, 8, 2])],
                        [vi("h", [1, 1, 2]), vi(output, [1])])
    result = lower(model)
    assert result["status"] == 1 and result["operators"] == []
    assert result["error"] == (f"Cannot import onnx model: graph output `{output}` is no input, initializer or "
                               "node output of the graph.")


FUZZ = r"""
import importlib.util, random, sys
spec = importlib.util.spec_from_file_location("libqelvc", sys.argv[1])
lib = importlib.util.module_from_spec(spec); spec.loader.exec_module(lib)
data = open(sys.argv[2], "rb").read()
rng = random.Random(7)
statuses = set()
for cut in range(len(data)):
    statuses.add(lib._lowering.lower_bytes(data[:cut])["status"])
for _ in range(400):
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        b[rng.randrange(len(b))] = rng.randrange(256)
    statuses.add(lib._lowering.lower_bytes(bytes(b))["status"])
print(sorted(statuses))
"""


def test_corrupt_bytes_never_crash(tmp_path):
    w = numpy_helper.from_array(np.ones((2, 1, 1, 1), np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="conv", pads=[0, 0, 0, 0]),
             helper.make_node("Split", ["c"], ["a", "b"], axis=1), helper.make_node("Add", ["a", "b"], ["y"])]
    model = graph_model(nodes, [vi("x", [1, 1, 2, 2])], [vi("y", [1, 1, 2, 2])], [w],
                        [vi("c", [1, 2, 2, 2]), vi("a", [1, 1, 2, 2]), vi("b", [1, 1, 2, 2])], opset=11)
    path = tmp_path / "m.onnx"
    path.write_bytes(model.SerializeToString())
    script = tmp_path / "fuzz.py"
    script.write_text(FUZZ)
    run = subprocess.run([sys.executable, str(script), LIB_PATH, str(path)], capture_output=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr.decode(errors="replace")[-2000:]
    statuses = json.loads(run.stdout.decode(errors="replace").strip().splitlines()[-1])
    assert 95 in statuses and 0 in statuses
