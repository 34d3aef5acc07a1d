"""Graph editing tools over the graph IR.

``conv_op_type`` names the kind of a node for the operator-pair tables of the
rewrite rules and of the requantisation modes, which treat ordinary,
depthwise and grouped convolutions apart.
"""


def conv_op_type(ir, node):
    """"Conv" for an ordinary convolution (``group`` 1), "DwConv" for a
    depthwise one (input channels, output channels and filters all equal to
    ``group``), "GroupConv" for any other grouped convolution; a node that is
    no "Conv" gives its own op type."""
    if node.op_type != "Conv":
        return node.op_type
    i_shape = ir.get_shape(node.input[0])
    w_shape = ir.get_shape(node.input[1])
    o_shape = ir.get_shape(node.output[0])
    group = ir.get_attr(node, "group")
    if group == 1:
        return "Conv"
    if i_shape[1] == group and o_shape[1] == group and w_shape[0] == group:
        return "DwConv"
    return "GroupConv"
