"""The toolkit's own operator types (prefix ``cx``): the table from which the
registry (``custom_op.custom_ops``) is built, and its set of types, which
the model checks of ``onnx_guard`` take as known operators. Data only: it
imports nothing, so that the checks under the registry read it without the
registry's operator modules."""

# (op type, module, reference function, shape function), in table order.
REGISTRY = (
    ("cxProposal", "proposal", "proposal_infer", "proposal_shape_infer"),
    ("cxDataConvert", "cx_retype", "cx_retype_infer", "cx_retype_shape_infer"),
    ("cxReorg", "reorg", "reorg_infer", "reorg_shape_infer"),
    ("cxRoiAlign", "roialign", "roialign_infer", "roialign_shape_infer"),
    ("cxLRN", "cxlrn", "cxlrn_infer", "cxlrn_shape_infer"),
    ("cxActivation", "activation", "activation_infer", "activation_shape_infer"),
    ("cxSoftmax13", "softmax13", "softmax13_infer", "softmax13_shape_infer"),
    ("cxLogSoftmax13", "softmax13", "logsoftmax13_infer", "softmax13_shape_infer"),
    ("cxLSTM", "lstm", "lstm_infer", "lstm_shape_infer"),
    ("cxGRU", "lstm", "lstm_infer", "lstm_shape_infer"),
    ("cxHardSwish", "cxHardSwish", "cxHardSwish_infer", "cxHardSwish_shape_infer"),
    ("cxLayerNorm", "cxlayernorm", "cxlayernorm_infer", "cxlayernorm_shape_infer"),
    ("cxSwish", "cxSwish", "cxSwish_infer", "cxSwish_shape_infer"),
    ("cxMish", "cxmish", "cxMish_infer", "cxMish_shape_infer"),
    ("cxRfftn", "rfftn", "rfftn_infer", "rfftn_shape_infer"),
    ("cxIRfftn", "irfftn", "irfftn_infer", "irfftn_shape_infer"),
    ("cxGelu", "gelu", "gelu_infer", "gelu_shape_infer"),
    ("cxConvTransposePad", "cxConvTransposePad", "cxConvTransposePad_infer",
     "cxConvTransposePad_shape_infer"),
)

# The types of the table: what makes a node a custom node.
CUSTOM_TYPES = frozenset(row[0] for row in REGISTRY)
