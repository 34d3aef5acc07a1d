"""The rewrites' cleanup of nodes that pass their data through unchanged
(``remove_invalid_node``), the reduction types (``REDUCE_OPS``) and the
reads of a tensor from inside control-flow bodies (``read_by_bodies``): the
rule modules and the rule engine (``graph_rewrites``, which re-exports them)
share them."""

import numpy as np

__all__ = ["REDUCE_OPS", "read_by_bodies", "rename_inputs", "remove_invalid_node"]


REDUCE_OPS = [
    "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax",
    "ReduceMean", "ReduceMin", "ReduceProd", "ReduceSum", "ReduceSumSquare",
]


def _known_shape(shape):
    """True for a shape whose every extent is a known number. An empty list
    counts as unknown: the graph IR cannot tell it from a scalar it has no
    record of."""
    return bool(shape) and all(isinstance(d, (int, np.integer)) and d >= 0 for d in shape)


def read_by_bodies(ir, name):
    """True when a control-flow node (If, Loop, Scan) reads ``name`` from
    inside one of its bodies; the operand table does not record such reads."""
    from .net_graph import implicit_inputs

    for n in ir.node:
        if n.attribute and name in implicit_inputs(n):
            return True
    return False


def rename_inputs(node, old, new):
    """Makes every input slot of ``node`` that reads ``old`` read ``new``."""
    for j, name in enumerate(node.input):
        if name == old:
            node.input[j] = new


def _const_all(ir, name, value):
    """True when ``name`` is a constant whose every element equals ``value``
    (an empty constant qualifies; NaN never equals)."""
    arr = ir.get_const(name)
    return arr is not None and bool(np.all(arr == value))


def _widens_gather_indices(ir, node, dtype, to):
    """True when the Cast ``node`` widens int32 to int64 and only Gathers read
    its output, each as its indices alone: a Gather takes int32 indices as they
    are, and the widening changes no value. Token ids exported as
    ``input_ids.long()`` read this way; an int64 tensor left in the graph is
    one that the NPU's memory cannot hold and the interpreter's Cast cannot
    make from int32."""
    out = node.output[0]
    if dtype != np.int32 or to != np.int64 or out in ir.outputs or read_by_bodies(ir, out):
        return False
    readers = ir.next_nodes(node)
    return bool(readers) and all(r.op_type == "Gather" and [i for i, name in enumerate(r.input) if name == out] == [1]
                                 for r in readers)


def remove_invalid_node(ir, nodes, quant_tab=None):
    """Removes a node that passes its data input through unchanged: a Reshape,
    Slice or Expand that keeps the shape, a Cast to the type the data already
    has (or from int32 to int64 where only Gathers read it as their indices),
    an Add or Sub of zeros, a Mul by ones, a Concat of one input, a Split
    into one output, a cxDataConvert between equal types (and equal ranges);
    any other type handed over by another procedure only when its shapes are
    equal. Both shapes must be known and equal. The node's readers then read its
    input; when its output is a graph output, the input's producer writes that
    output instead, so the graph output keeps its name and a producer."""
    quant_tab = {} if quant_tab is None else quant_tab
    none = [], []
    node = nodes[0]
    if len(node.input) == 0 or len(node.output) == 0:
        return none
    op_type = node.op_type
    input0, output0 = node.input[0], node.output[0]

    if op_type == "cxDataConvert":
        i_dtype = ir.get_attr(node, "i_dtype", ret_def_attr=False)
        o_dtype = ir.get_attr(node, "o_dtype", ret_def_attr=False)
        if i_dtype is None or i_dtype != o_dtype:
            return none
        if input0 in quant_tab and output0 in quant_tab:
            readers = ir.next_nodes(node)
            if not (len(readers) == 1 and readers[0].op_type == "Concat"):
                a, b = quant_tab[input0], quant_tab[output0]
                for key in ("min", "max"):
                    if not np.array_equal(np.asarray(a.get(key)), np.asarray(b.get(key))):
                        return none
    elif op_type == "Expand":
        if len(node.input) < 2 or not _const_all(ir, node.input[1], 1):
            return none
    elif op_type in ("Add", "Sub", "Mul"):
        if len(node.input) < 2:
            return none
        if ir.get_const(node.input[0]) is not None:
            const_name, const_first = node.input[0], True
            input0 = node.input[1]
        elif ir.get_const(node.input[1]) is not None:
            const_name, const_first = node.input[1], False
        else:
            return none
        if op_type == "Sub" and const_first:
            return none
        if not _const_all(ir, const_name, 1 if op_type == "Mul" else 0):
            return none
    elif op_type in ("Concat", "Split"):
        if len(node.input) > 1 or len(node.output) > 1:
            return none

    if input0 in ir.outputs:
        return none
    in_shape, out_shape = ir.get_shape(input0), ir.get_shape(output0)
    if not (_known_shape(in_shape) and _known_shape(out_shape) and in_shape == out_shape):
        return none
    if op_type == "Cast":
        from ._compat import TENSOR_TYPE_TO_NP_TYPE

        to = TENSOR_TYPE_TO_NP_TYPE.get(ir.get_attr(node, "to"))
        dtype = ir.get_dtype(input0)
        if to is None or dtype is None:
            return none
        if np.dtype(dtype) != to and not _widens_gather_indices(ir, node, np.dtype(dtype), np.dtype(to)):
            return none
    elif op_type == "Slice":
        if len(node.input) > 4 and node.input[4] != "":
            steps = ir.get_const(node.input[4])
            if steps is None or bool(np.any(steps == -1)):
                return none

    if output0 not in ir.outputs:
        if read_by_bodies(ir, output0):
            return none
        for reader in ir.next_nodes(node):
            rename_inputs(reader, output0, input0)
    else:
        # The graph output keeps its name: the producer of the input writes
        # it. A graph input or a constant has no producer to take it over.
        if input0 in ir.inputs:
            return none
        producers = ir.pre_nodes(input0)
        if not producers or read_by_bodies(ir, input0):
            return none
        producer = producers[0]
        for j, name in enumerate(producer.output):
            if name == input0:
                producer.output[j] = output0
        for reader in ir.next_nodes(input0):
            if reader is not node:
                rename_inputs(reader, input0, output0)
    return [node], []
