"""Registry of the custom operator types (prefix ``cx``) and their dispatch.

Neither ONNX Runtime nor ONNX shape inference knows the operator types that the
toolkit writes into ONNX graphs, so each has a pair of host functions in a
module of this package:

- ``infer(ir, node, inputs)``: the node's output arrays, in output order;
- ``shape_infer(ir, node, in_shapes)``: the node's output shapes, in output
  order (a shape is a list of ints, ``None`` for an unknown dimension).

``custom_ops`` maps each of the 18 types to ``{"infer": ..., "shape_infer":
...}``; its key set is the package's one definition of a custom node. The graph
IR, the reference session and ``update_model_value_info`` only test membership
and dispatch through ``extend_infer`` / ``extend_shape_infer``.

A type whose operator module is not part of the package yet keeps its entry (so
graphs holding it are still recognised as custom), but both of its handlers
raise an error naming the type instead of computing anything.
"""

import importlib

import onnx
from onnx import helper

from qelv.api import onnx_guard
from qelv.api.qelv_log import qelvLog

__all__ = [
    "custom_ops",
    "extend_infer",
    "extend_shape_infer",
    "host_computes",
    "update_model_value_info",
]

_PACKAGE = __name__.rsplit(".", 1)[0]

# (op type, module, reference function, shape function), in table order.
_REGISTRY = (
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

# Operator modules in the order in which they are loaded.
_MODULES = (
    "proposal", "cx_retype", "reorg", "roialign", "cxlrn", "activation",
    "softmax13", "lstm", "cxHardSwish", "cxlayernorm", "cxSwish", "cxmish",
    "rfftn", "irfftn", "gelu", "cxConvTransposePad",
)


def _load_module(name):
    """The operator module ``name`` of this package, or None when the package
    has no such module. A module that exists but fails to load (or a library it
    needs at load) fails the load of the registry."""
    full = _PACKAGE + "." + name
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as err:
        if err.name == full:
            return None
        raise


def _unavailable(op_type, module, what):
    def handler(ir, node, arg):
        qelvLog.e(
            "The custom operator '{}' is not supported yet: its {} (module "
            "'{}.{}') is not available!".format(op_type, what, _PACKAGE, module)
        )

    handler.__name__ = "unavailable_" + what.replace(" ", "_")
    return handler


def _build_table():
    loaded = {}
    for name in _MODULES:
        loaded[name] = _load_module(name)
    table = {}
    for op_type, module, infer_name, shape_name in _REGISTRY:
        mod = loaded[module]
        if mod is None:
            infer = _unavailable(op_type, module, "reference function")
            shape_infer = _unavailable(op_type, module, "shape function")
        else:
            # A module that is there must provide its pair: a missing name is
            # an error of the package, not a type that is not supported yet.
            shape_infer = getattr(mod, shape_name)
            infer = getattr(mod, infer_name)
        table[op_type] = {"infer": infer, "shape_infer": shape_infer}
    return table


custom_ops = _build_table()


def host_computes(op_type):
    """True when ``op_type`` is a custom type whose operator module this
    installation holds, so that both its shapes and its outputs can be had on
    the host. Rules that would write such a node ask this first."""
    entry = custom_ops.get(op_type)
    return entry is not None and not any(
        getattr(entry[key], "__name__", "").startswith("unavailable") for key in ("infer", "shape_infer"))


def extend_infer(ir, node, inputs):
    """Runs the reference function registered for ``node.op_type`` and returns
    its list of output arrays unchanged. An op type outside the table raises
    KeyError naming it."""
    return custom_ops[node.op_type]["infer"](ir, node, inputs)


def extend_shape_infer(ir, node, in_shapes):
    """Runs the shape function registered for ``node.op_type`` and returns its
    list of output shapes unchanged. An op type outside the table raises
    KeyError naming it."""
    return custom_ops[node.op_type]["shape_infer"](ir, node, in_shapes)


def _shape_list(value_info):
    """Dimension list of a value record: the dim_value, or None where it is 0 or
    symbolic; [] without dimensions."""
    return [d.dim_value if d.dim_value != 0 else None
            for d in value_info.type.tensor_type.shape.dim]


def _first_by_name(entries):
    found = {}
    for entry in entries:
        found.setdefault(entry.name, entry)
    return found


def update_model_value_info(ir, model):
    """Gives shapes to the outputs of the custom nodes of ``model``.

    Walks the nodes in order; for each custom node whose outputs do not all have
    a known, non-empty shape, the type's shape function computes them from the
    input shapes, they are written as float value information (replacing a graph
    output or a value record of the same name at its position, otherwise
    appended to ``value_info``) and, unless the node is the last one, ONNX
    shape inference runs again so that the shapes reach the nodes behind it.

    Returns ``(model, has_custom_op)``: the model to continue with (the given one,
    edited in place, re-inferences included) and whether the
    model holds a custom node. An input whose shape cannot be found anywhere in
    the model raises ValueError through the package logger.
    """
    has_custom_op = False
    nodes = list(model.graph.node)
    n_nodes = len(nodes)
    if not any(node.op_type in custom_ops for node in nodes):
        return model, False
    all_shapes = {}
    for vi in model.graph.value_info:
        all_shapes[vi.name] = _shape_list(vi)
    for vi in model.graph.output:
        all_shapes[vi.name] = _shape_list(vi)

    for idx, node in enumerate(nodes):
        if node.op_type not in custom_ops:
            continue
        has_custom_op = True
        if all(all_shapes.get(name) for name in node.output if name):
            continue

        graph = model.graph
        searched = (_first_by_name(graph.input), _first_by_name(graph.value_info),
                    _first_by_name(graph.output))
        input_shapes = []
        for name in node.input:
            if name == "":
                continue
            shape = None
            for table in searched:
                if name in table:
                    shape = _shape_list(table[name])
                    if shape:
                        break
            if shape is None:
                qelvLog.e("Can't find input_shape for '{}' in node '{}'!".format(
                    name, node.name))
            input_shapes.append(shape)

        o_shapes = extend_shape_infer(ir, node, input_shapes)
        outputs_info = {}
        for i, name in enumerate(node.output):
            if name == "":
                continue  # an omitted optional output has no tensor to describe
            outputs_info[name] = helper.make_tensor_value_info(
                name, onnx.TensorProto.FLOAT, o_shapes[i])

        g_out_names = [o.name for o in model.graph.output]
        vi_names = [v.name for v in model.graph.value_info]
        for name, info in outputs_info.items():
            if name in g_out_names:
                p = g_out_names.index(name)
                del model.graph.output[p]
                model.graph.output.insert(p, info)
            elif name in vi_names:
                # One record per tensor: an output that had one gets it
                # replaced, not a second one.
                model.graph.value_info[vi_names.index(name)].CopyFrom(info)
            else:
                model.graph.value_info.append(info)

        if idx < n_nodes - 1:
            # The records go into the model edited here: its weights are not
            # copied into a new one for each custom node.
            model = onnx_guard.infer_shapes_into(model)
    return model, has_custom_op
