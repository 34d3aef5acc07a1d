"""Parameter tensors per node kind: the name suffix (``op_pname``) and the
ONNX element type (``op_ptype``) of each constant input (weights, biases,
shape and axis lists) that the converter makes for a node of that kind.
Entry i of a kind in ``op_ptype`` is the type of the tensor whose suffix is
entry i of that kind in ``op_pname``."""

from onnx import TensorProto

_F = TensorProto.FLOAT
_I = TensorProto.INT64

op_pname = {
    "Conv": ["_W", "_b"],
    "BatchNorm": ["_mean", "_var"],
    "Scale": ["_scale", "_b"],
    "Reshape": ["_shape"],
    "InnerProduct": ["_W", "_B"],
    "ConvTranspose": ["_W", "_b"],
    "Upsample": ["_Scale"],
    "PRelu": ["_slope"],
    "Normalize": ["_W"],
    "Resize": ["_roi", "_scales", "_sizes"],
    "MaxUnpool": ["_output_shape"],
    "ReduceSum": ["_axes"],
    "Split": ["_split"],
    "Reverse": ["_sequence_lens"],
    "Lstm": ["_W", "_R", "_B"],
    "cxProposal": ["_anchors"],
    "Slice": ["_starts", "_ends", "_axes", "_steps"],
    "Tile": ["_repeats"],
    "Clip": ["min", "max"],
}

op_ptype = {
    "Conv": [_F, _F],
    "BatchNorm": [_F, _F],
    "Scale": [_F, _F],
    "Reshape": [_I],
    "InnerProduct": [_F, _F],
    "ConvTranspose": [_F, _F],
    "Upsample": [_F],
    "PRelu": [_F],
    "Normalize": [_F],
    "Resize": [_F, _F, _I],
    "MaxUnpool": [_I],
    "ReduceSum": [_I],
    "Split": [_I],
    "Reverse": [_I],
    "Lstm": [_F, _F, _F],
    "cxProposal": [_F],
    "Slice": [_I, _I, _I, _I],
    "Tile": [_I],
    "Clip": [_F, _F],
}

del _F, _I
