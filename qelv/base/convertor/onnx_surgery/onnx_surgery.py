"""Cutting an ONNX model to the sub-graph between chosen input and output tensors.

``onnx_surgery`` loads (or takes) a model, rebuilds its value information,
declares the requested tensors as the new graph inputs and outputs, prunes
every node and initializer that the new outputs do not depend on, carries the
quantisation companions (``<name>_quant_min`` and friends) and the
``input_info``/``output_info`` metadata over, and saves the result.

The module also runs as a program::

    python -m qelv.base.convertor.onnx_surgery.onnx_surgery \\
        --input model.onnx --output cut.onnx \\
        --inputs 'conv1_out[1,64,56,56]' --outputs pool2_out

The functions here do not log. The model is checked before the cut reads it
(``qelv.api.onnx_guard``: text, structure, attributes; shape inference runs
in a helper process), and a boundary that the model cannot be cut at, or a
cut whose result would not be a valid model, is refused with a
``BoundaryError`` naming it; errors of the onnx library reach the caller as
they are. No file is written unless the whole cut succeeds.
"""

import argparse
import copy
import functools
import json
import os
import re
import warnings

import onnx
import onnx.checker
import onnx.helper
import onnx.shape_inference
from onnx import TensorProto

from qelv.api import onnx_guard
from qelv.api.qelv_utils import quoted, run_command, write_file

__all__ = [
    "rebuild_value_info",
    "createGraphMemberMap",
    "split_io_list",
    "traceDependentNodes",
    "onnx_surgery",
    "parse_nodename_and_shape",
]

# Suffixes of the quantisation companions of a tensor X: tensors named
# X + suffix that hold X's quantisation parameters.
_QUANT_SUFFIXES = ("_quant_min", "_quant_max", "_quant_scale", "_quant_zero_point")


def _carry_names(name):
    return (name,) + tuple(name + s for s in _QUANT_SUFFIXES)


class _NamedList:
    """Name index over one repeated field of a graph (``node``, ``input``,
    ``initializer``), for membership tests and removals by full-record
    equality without scanning the whole list for every record."""

    def __init__(self, repeated):
        self.repeated = repeated
        self.by_name = {}
        for rec in repeated:
            self.by_name.setdefault(rec.name, []).append(rec)

    def holds(self, rec):
        return any(r == rec for r in self.by_name.get(rec.name, ()))

    def append(self, rec):
        self.repeated.append(rec)  # appends a copy
        self.by_name.setdefault(rec.name, []).append(self.repeated[-1])

    def remove_all(self, records):
        """Removes, for each record in turn, the first record of the list
        equal to it in all its fields; a record without such an element
        raises ``ValueError`` (nothing is removed then)."""
        if not records:
            return
        positions = {}
        for i, rec in enumerate(self.repeated):
            positions.setdefault(rec.name, []).append(i)
        taken = set()
        drop = []
        for rec in records:
            for i in positions.get(rec.name, ()):
                if i not in taken and self.repeated[i] == rec:
                    taken.add(i)
                    drop.append(i)
                    break
            else:
                raise ValueError("remove(x): x not in container")
        for i in sorted(drop, reverse=True):
            del self.repeated[i]
        self.__init__(self.repeated)


class BoundaryError(onnx_guard.ModelError):
    """A boundary that the model cannot be cut at; the message names it."""


class BoundaryShapeError(BoundaryError):
    """A shape asked for a boundary tensor that contradicts the model."""


def _isolated_inference(fn):
    """Runs ``fn`` with onnx's shape inference in the helper process (see
    ``onnx_guard``): the model comes from outside, and a crash of the
    inference must not end the caller."""

    @functools.wraps(fn)
    def run(*args, **kwargs):
        with onnx_guard.isolated():
            return fn(*args, **kwargs)

    return run


def _check_boundary(graph, new_input_node_names, new_output_node_names):
    """Refuses a boundary list that names a tensor twice, the empty name (an
    omitted optional tensor), or a name that is no tensor of the graph."""
    known = set(i.name for i in graph.input)
    known.update(t.name for t in graph.initializer)
    for node in graph.node:
        known.update(node.input)
        known.update(node.output)
    known.discard("")
    for side, names in (("input", new_input_node_names), ("output", new_output_node_names)):
        seen = set()
        for name in names:
            if name == "":
                raise BoundaryError("The cut names the empty tensor name as an {}!".format(side))
            if name in seen:
                raise BoundaryError("The cut names the {} '{}' twice!".format(side, name))
            if name not in known:
                raise BoundaryError("The cut {} '{}' is no tensor of the model!".format(side, name))
            seen.add(name)


def _producers(graph):
    """Tensor name -> the first node of ``graph`` that makes it."""
    producers = {}
    for node in graph.node:
        for out in node.output:
            if out:
                producers.setdefault(out, node)
    return producers


def tensors_read(graph, inputs, outputs, producers=None):
    """The tensors that the tensors ``outputs`` read through the nodes of
    ``graph`` that the tensors ``inputs`` do not cut off, the outputs and
    the inputs they reach among them: the walk up from each output stops at
    an input and at a tensor that no node makes (a model input or an
    initializer). ``producers``: ``_producers(graph)``, where the caller
    has it."""
    producers = _producers(graph) if producers is None else producers
    stop = set(inputs)
    seen, pending = set(), [n for n in outputs if n]
    while pending:
        tensor = pending.pop()
        if tensor in seen:
            continue
        seen.add(tensor)
        node = None if tensor in stop else producers.get(tensor)
        if node is not None:
            pending.extend(t for t in node.input if t and t not in seen)
    return seen


def _check_sound(graph, new_input_node_names, new_output_node_names):
    """Refuses a boundary whose cut could not be a model of its own, before
    anything is cut or written: a requested output that is an input of the
    model but not of the cut (nothing would compute it), and a requested
    input that lies downstream of a requested output while no requested
    output depends on it (as when the inputs and outputs of a model are
    swapped). A model input that
    an output reads besides the requested inputs comes back as an input of
    the cut, and an output may be an initializer."""
    producers = _producers(graph)
    inputs = set(new_input_node_names)
    model_inputs = set(i.name for i in graph.input) - set(t.name for t in graph.initializer)
    for name in new_output_node_names:
        if name in model_inputs and name not in inputs:
            raise BoundaryError("The cut output '{}' is an input of the model but not of the cut {}: nothing in "
                                "the cut would compute it!".format(name, list(new_input_node_names)))
    read = tensors_read(graph, new_input_node_names, new_output_node_names, producers) & inputs
    outputs = set(new_output_node_names)
    for name in new_input_node_names:
        if name in read:
            continue
        seen, pending = {name}, [name]
        while pending:
            node = producers.get(pending.pop())
            for t in node.input if node is not None else ():
                if t in outputs:
                    raise BoundaryError("The cut input '{}' lies downstream of the cut output '{}' and feeds none "
                                        "of the cut outputs: the cut is the wrong way round!".format(name, t))
                if t and t not in seen:
                    seen.add(t)
                    pending.append(t)


def _check_defined(graph, removed_producers):
    """Refuses a cut model in which a kept node or a graph output names a
    tensor that nothing defines any more, naming the boundary that removed
    its producer (a node of several outputs cut at only some of them)."""
    defined = set(i.name for i in graph.input)
    defined.update(t.name for t in graph.initializer)
    for node in graph.node:
        defined.update(node.output)
    needed = []
    for node in graph.node:
        needed.extend(name for name in node.input if name != "")
    needed.extend(o.name for o in graph.output)
    for name in needed:
        if name in defined:
            continue
        for boundary, nodes in removed_producers.items():
            for n in nodes:
                if name in n.output:
                    raise BoundaryError(
                        "The cut input '{}' removes node '{}' ({}), whose output '{}' the cut model still "
                        "needs: name '{}' as an input too!".format(boundary, n.name, n.op_type, name, name))
        raise BoundaryError("The cut model reads the tensor '{}', which nothing in it defines!".format(name))


def _check_cut(model):
    """The structure of the cut model (``onnx_guard.check_structure``: the
    ONNX checker, missing shapes allowed)."""
    try:
        onnx_guard.check_structure(model)
    except onnx_guard.ModelError as err:
        raise BoundaryError("The cut does not give a valid model: {}".format(err)) from None


def _declared_dims(tensor_type):
    """The declared dimensions of a tensor type: a size where it is fixed,
    the symbol (or None) where it is unknown; None without a shape."""
    if not tensor_type.HasField("shape"):
        return None
    return [d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else (d.dim_param or None)
            for d in tensor_type.shape.dim]


def _fit_input_shape(record, shape):
    """Gives the graph input ``record`` the requested ``shape`` where its
    declared dimensions are unknown or symbolic (all of them when it declares
    no shape). A shape of another rank, or one that differs from a fixed
    declared dimension, raises ``BoundaryShapeError`` naming the input and
    both shapes; the record is then unchanged."""
    if record.type.WhichOneof("value") not in (None, "tensor_type"):
        return
    tensor_type = record.type.tensor_type
    given = list(shape)
    declared = _declared_dims(tensor_type)
    if declared is not None and (
            len(declared) != len(given)
            or any(isinstance(d, int) and d != g for d, g in zip(declared, given))):
        raise BoundaryShapeError(
            "The input_size {} for input '{}' conflicts with its shape {} in the model!".format(
                given, record.name, declared))
    if declared is None:
        tensor_type.shape.SetInParent()
        for _ in given:
            tensor_type.shape.dim.add()
    for dim, size in zip(tensor_type.shape.dim, given):
        if not (dim.HasField("dim_value") and dim.dim_value > 0):
            dim.dim_value = size


def _remove(repeated, rec):
    """Takes out the first record of ``repeated`` equal to ``rec``; raises
    ``ValueError`` when there is none."""
    repeated.remove(rec)


# ---------------------------------------------------------------------------
# Graph member maps, boundary-list splitting and dependency tracing


def createGraphMemberMap(graph_member_list):
    """Map from member name to the graph's own member record, in order of each
    name's first occurrence; a later member of the same name replaces the
    earlier one as the value."""
    member_map = dict()
    for member in graph_member_list:
        member_map[member.name] = member
    return member_map


def split_io_list(io_list, new_names_all):
    """Splits the current boundary ``io_list`` against the wanted names:
    returns (removed_names, retained_names, new_names)."""
    wanted = set(new_names_all)
    removed_names = []
    retained_names = []
    for rec in io_list:
        if rec.name in wanted:
            retained_names.append(rec.name)
        else:
            removed_names.append(rec.name)
    retained = set(retained_names)
    new_names = [add_name for add_name in new_names_all if add_name not in retained]
    return removed_names, retained_names, new_names


def traceDependentNodes(graph, name, node_input_names, node_map, initializer_map):
    """Appends to ``node_input_names`` the names of the nodes and initializers
    on which tensor ``name`` depends, in depth-first pre-order, and returns the
    same list. A node already named in the list is not entered again, so the
    walk ends on cycles. The walk keeps its own stack: any depth works."""
    producers = {}
    for node in graph.node:
        for out in node.output:
            producers.setdefault(out, []).append(node)
    seen = set(node_input_names)

    def visit_frame(tensor):
        return ["tensor", tensor, producers.get(tensor, ()), 0]

    stack = [visit_frame(name)]
    while stack:
        frame = stack[-1]
        if frame[0] == "tensor":
            _, tensor, prods, pos = frame
            if pos < len(prods):
                frame[3] = pos + 1
                node = prods[pos]
                if node.name not in seen:
                    node_input_names.append(node.name)
                    seen.add(node.name)
                    if node.name in node_map:
                        stack.append(["inputs", list(node_map[node.name].input), 0])
                continue
            stack.pop()
            if tensor in initializer_map:
                node_input_names.append(tensor)
                seen.add(tensor)
        else:
            _, ninputs, pos = frame
            if pos < len(ninputs):
                frame[2] = pos + 1
                stack.append(visit_frame(ninputs[pos]))
            else:
                stack.pop()
    return node_input_names


# ---------------------------------------------------------------------------
# Value information


@_isolated_inference
def rebuild_value_info(model):
    """Prepares ``model`` in place for a cut (value information removed,
    output shapes holding -1 cleared, every initializer declared as a graph
    input) and returns the shape-inferred copy of it."""
    graph = model.graph
    del graph.value_info[:]

    for info in graph.output:
        tensor_type = info.type.tensor_type
        if not tensor_type.ByteSize() > 0:
            continue
        shape = [d.dim_value if d.dim_value != 0 else None for d in tensor_type.shape.dim]
        if -1 in shape:
            tensor_type.ClearField("shape")

    inputs_name = [i.name for i in graph.input]
    known = set(inputs_name)
    iinfos = []
    for const in graph.initializer:
        if const.name in known:
            continue
        iinfos.append(onnx.helper.make_tensor_value_info(const.name, const.data_type, list(const.dims)))
    graph.input.extend(iinfos)

    new_model = onnx_guard.infer_shapes(model)
    return new_model


class CutWarning(UserWarning):
    """Something the cut model lacks, though it is written and runs."""


def _declared_shapes(graph):
    """Tensor name to the shape that the model's value records declare for
    it (a graph output's own record last), sizes of -1 or 0 left open."""
    shapes = {}
    for rec in list(graph.value_info) + list(graph.output):
        if rec.type.WhichOneof("value") != "tensor_type" or not rec.type.tensor_type.HasField("shape"):
            continue
        shape = onnx.TensorShapeProto()
        shape.CopyFrom(rec.type.tensor_type.shape)
        for dim in shape.dim:
            if dim.HasField("dim_value") and dim.dim_value <= 0:
                dim.Clear()
        shapes[rec.name] = shape
    return shapes


def _declared_records(graph):
    """Tensor name to a copy of the value record that the model's
    ``value_info`` list declares for it, for the records that give an element
    type."""
    records = {}
    for rec in graph.value_info:
        if rec.type.WhichOneof("value") == "tensor_type" and rec.type.tensor_type.elem_type:
            records[rec.name] = copy.deepcopy(rec)
    return records


def _restore_declared_records(graph, declared):
    """Gives every tensor that a node of the cut model computes, and that is
    no graph input or output, the value record the model declared for it
    where shape inference gave none, or gave one without element type or
    shape: inference stops at an operator that the onnx library does not
    know (the toolkit's own, as cxLayerNorm), and the compiler needs the
    type and shape of every tensor."""
    boundary = {rec.name for rec in list(graph.input) + list(graph.output)}
    boundary.update(t.name for t in graph.initializer)
    inferred = {rec.name: i for i, rec in enumerate(graph.value_info)}
    for node in graph.node:
        for name in node.output:
            if not name or name in boundary or name not in declared:
                continue
            i = inferred.get(name)
            if i is None:
                graph.value_info.append(declared[name])
                inferred[name] = len(graph.value_info) - 1
                continue
            tensor_type = graph.value_info[i].type.tensor_type
            if not tensor_type.elem_type or not tensor_type.HasField("shape"):
                graph.value_info[i].CopyFrom(declared[name])


def _complete_output_shapes(graph, declared):
    """Gives every graph output the shape the model declared where inference
    gave none, and the declared sizes where inference left them open; returns
    the names of the outputs that still have no shape."""
    unshaped = []
    for out in graph.output:
        if out.type.WhichOneof("value") != "tensor_type":
            continue
        tensor_type = out.type.tensor_type
        shape = declared.get(out.name)
        if not tensor_type.HasField("shape"):
            if shape is None:
                unshaped.append(out.name)
            else:
                tensor_type.shape.CopyFrom(shape)
        elif shape is not None and len(shape.dim) == len(tensor_type.shape.dim):
            for dim, known in zip(tensor_type.shape.dim, shape.dim):
                if not dim.HasField("dim_value") and known.HasField("dim_value"):
                    dim.dim_value = known.dim_value
    return unshaped


def _check_model(model, unshaped):
    """The ONNX checker on ``model``, except that the outputs named in
    ``unshaped`` may lack a shape (the checker asks every graph output for
    one)."""
    if unshaped:
        checked = onnx.ModelProto()
        checked.CopyFrom(model)
        names = set(unshaped)
        for out in checked.graph.output:
            if out.name in names:
                out.type.tensor_type.shape.SetInParent()
        model = checked
    onnx.checker.check_model(model)


def _element_types(graph):
    """Tensor name to ONNX element type, as far as the graph declares or
    inference found it."""
    types = {}
    for rec in list(graph.value_info) + list(graph.output) + list(graph.input):
        elem = rec.type.tensor_type.elem_type
        if elem:
            types[rec.name] = elem
    return types


def _unique_node_names(graph):
    """Names every node without a name as its op type followed by a counter of
    the nameless nodes (Conv0, Relu1, ...), and renames a node whose name an
    earlier node or an initializer already carries, so that every node has a
    name of its own. (The dependency trace lists node and initializer names
    in one list: a node named like an initializer would be taken for it.)"""
    inits = {t.name for t in graph.initializer}
    used = {n.name for n in graph.node if n.name} | inits
    seen = set(inits)
    nodeIdx = 0
    for n in graph.node:
        if n.name == "":
            candidate = n.op_type + str(nodeIdx)
            while candidate in used:
                nodeIdx += 1
                candidate = n.op_type + str(nodeIdx)
            nodeIdx += 1
            n.name = candidate
            used.add(candidate)
        elif n.name in seen:
            k = 1
            while "{}_{}".format(n.name, k) in used:
                k += 1
            n.name = "{}_{}".format(n.name, k)
            used.add(n.name)
        seen.add(n.name)


def _metadata_object(info):
    """The JSON object that the metadata entry ``info`` holds; refused when
    its text is not JSON or not an object."""
    try:
        inf = json.loads(info.value)
    except ValueError as err:
        raise onnx_guard.ModelError("The metadata '{}' of the model is not JSON text: {}!".format(info.key, err)) from None
    if not isinstance(inf, dict):
        raise onnx_guard.ModelError("The metadata '{}' of the model is not a JSON object: {!r}!".format(
            info.key, info.value[:80]))
    return inf


def _rekey_metadata(model, new_input_node_names, new_output_node_names):
    for info in model.metadata_props:
        if info.key == "input_info":
            inf = _metadata_object(info)
            if len(inf) > len(new_input_node_names):
                raise onnx_guard.ModelError(
                    "The metadata 'input_info' of the model has {} entries, but the cut has {} inputs {}!".format(
                        len(inf), len(new_input_node_names), list(new_input_node_names)))
            new_inf = {}
            for i, v in enumerate(inf.values()):
                new_inf[new_input_node_names[i]] = v
            info.value = json.dumps(new_inf)
        if info.key == "output_info":
            inf = _metadata_object(info)
            entries = list(inf.values())
            if not entries and new_output_node_names:
                raise onnx_guard.ModelError(
                    "The metadata 'output_info' of the model has no entry for the cut's outputs!")
            new_inf = {}
            for output_name in new_output_node_names:
                # An output keeps its own entry; a new output takes over the
                # entry of the model's first output.
                if output_name in inf:
                    new_inf[output_name] = inf[output_name]
                else:
                    new_inf[output_name] = entries[0]
            info.value = json.dumps(new_inf)


# ---------------------------------------------------------------------------
# The cut


@_isolated_inference
def onnx_surgery(
    input_model,
    output_model,
    new_input_node_names,
    input_shape_map,
    new_output_node_names,
    output_shape_map,
    verify,
):
    """ edits and modifies an onnx model to extract a subgraph based on input/output node names and shapes.

    ``input_model`` is a path or a ``ModelProto`` (prepared in place, not
    cut); the cut model is saved to ``output_model``. Empty name lists keep
    the model's own inputs or outputs. A requested input that is one of the
    model's inputs takes its shape from ``input_shape_map`` where the model
    leaves dimensions open (``BoundaryShapeError`` when the shapes disagree).
    New boundary tensors are declared with their element type in the model
    and the shape given in the shape maps (without an entry: an
    initializer's own dimensions, else no shape). An output takes the shape
    that inference gives or the model declares; outputs with neither are
    named in a ``CutWarning``. With ``verify`` the cut model is checked with
    the ONNX checker before it is saved.
    """
    # Load and prepare.
    if isinstance(input_model, (str, os.PathLike)):
        model = onnx_guard.load_model(os.fspath(input_model))
    else:
        model = input_model
    # The model comes from outside: nothing reads it before it is checked.
    onnx_guard.check_model(model)
    declared_shapes = _declared_shapes(model.graph)
    declared_records = _declared_records(model.graph)
    model = rebuild_value_info(model)

    graph = model.graph
    _unique_node_names(graph)

    node_map = createGraphMemberMap(graph.node)
    input_map = createGraphMemberMap(graph.input)
    output_map = createGraphMemberMap(graph.output)
    initializer_map = createGraphMemberMap(graph.initializer)
    input_map_src = {k: copy.deepcopy(v) for k, v in input_map.items()}
    initializer_map_src = {k: copy.deepcopy(v) for k, v in initializer_map.items()}
    # A tensor that inference gives no type (behind an operator it does not
    # know) keeps the type that the model declared for it.
    elem_types = {name: rec.type.tensor_type.elem_type for name, rec in declared_records.items()}
    elem_types.update(_element_types(graph))

    if not new_input_node_names:
        new_input_node_names = list(input_map.keys())
    if not new_output_node_names:
        new_output_node_names = list(output_map.keys())
    _check_boundary(graph, new_input_node_names, new_output_node_names)
    _check_sound(graph, new_input_node_names, new_output_node_names)

    def boundary_record(name, shape_map):
        elem_type = elem_types.get(name, TensorProto.FLOAT)
        if name in shape_map:
            return onnx.helper.make_tensor_value_info(name, elem_type, shape_map[name])
        if name in initializer_map:
            # Shape inference leaves a graph output that no node produces
            # untouched: give an initializer its own dimensions.
            return onnx.helper.make_tensor_value_info(name, elem_type, list(initializer_map[name].dims))
        return onnx.helper.make_tensor_value_info(name, elem_type, None)

    # Input side.
    removed_names, retained_names, new_names = split_io_list(graph.input, new_input_node_names)
    _NamedList(graph.input).remove_all([input_map[name] for name in removed_names])
    # A requested input that already is one keeps its record, which takes the
    # requested size where the model leaves a dimension open (in the snapshot
    # as well: the carry-over must find the record it keeps).
    fitted = [name for name in retained_names if name in input_shape_map]
    for name in fitted:
        _fit_input_shape(input_map[name], input_shape_map[name])
        if name in input_map_src:
            _fit_input_shape(input_map_src[name], input_shape_map[name])
    if fitted:
        # Output sizes that the first inference took from the open input
        # sizes (a 0 there) are open again: the last inference fills them.
        for info in graph.output:
            for dim in info.type.tensor_type.shape.dim:
                if dim.HasField("dim_value") and dim.dim_value <= 0:
                    dim.Clear()
    removed_producers = {}
    for name in new_names:
        # Only the producers of the tensor go. A node that merely carries the
        # tensor's name stays: removing it would cut tensors that other nodes
        # read (or fail when it is already gone as an earlier name's producer).
        nodesToRemoveToAvoidDuplicateEntries = [n for n in graph.node if name in n.output]
        removed_producers[name] = [copy.deepcopy(n) for n in nodesToRemoveToAvoidDuplicateEntries]
        for n in nodesToRemoveToAvoidDuplicateEntries:
            _remove(graph.node, n)
        new_nv = boundary_record(name, input_shape_map)
        graph.input.extend([new_nv])
    node_map = createGraphMemberMap(graph.node)
    input_map = createGraphMemberMap(graph.input)

    # Output side.
    removed_names, retained_names, new_names = split_io_list(graph.output, new_output_node_names)
    for name in removed_names:
        _remove(graph.output, output_map[name])
    for name in new_names:
        if name in input_map and name not in output_shape_map:
            # An output that is also an input of the cut is that input.
            new_nv = copy.deepcopy(input_map[name])
        else:
            new_nv = boundary_record(name, output_shape_map)
        graph.output.extend([new_nv])

    # Pruning.
    valid_node_names = []
    for new_output_node_name in new_output_node_names:
        valid_node_names = traceDependentNodes(
            graph, new_output_node_name, valid_node_names, node_map, initializer_map
        )
        valid_node_names = list(dict.fromkeys(valid_node_names))
    valid = set(valid_node_names)
    invalid_node_names = [n for n in dict.fromkeys(list(node_map) + list(initializer_map)) if n not in valid]

    nodes = _NamedList(graph.node)
    inits = _NamedList(graph.initializer)
    inputs = _NamedList(graph.input)
    nodes.remove_all([node_map[n] for n in invalid_node_names if n in node_map])
    inits.remove_all([initializer_map[n] for n in invalid_node_names if n in initializer_map])
    # A pruned initializer loses its input record; a pruned node never takes
    # an input record with it, even one of the same name.
    inputs.remove_all([input_map[n] for n in invalid_node_names if n in input_map and n in initializer_map])

    del graph.value_info[:]

    # Carry-over: lists only grow here, so each key needs testing once.
    def carrier(source, target):
        done = set()

        def carry(key):
            if key in done:
                return
            done.add(key)
            rec = source.get(key)
            if rec is not None and not target.holds(rec):
                target.append(rec)

        return carry

    carry_input = carrier(input_map_src, inputs)
    carry_init = carrier(initializer_map_src, inits)

    for node in graph.node:
        for inp_name in node.input:
            for key in _carry_names(inp_name):
                carry_input(key)
                carry_init(key)
    for outp in list(graph.output):
        for key in _carry_names(outp.name):
            carry_init(key)
            carry_input(key)

    _check_defined(graph, removed_producers)
    _rekey_metadata(model, new_input_node_names, new_output_node_names)

    # Finishing. An output keeps the shape that inference gives or the model
    # declared; one with neither is named in a warning (ONNX Runtime runs the
    # model all the same).
    model = onnx_guard.infer_shapes(model)
    unshaped = _complete_output_shapes(model.graph, declared_shapes)
    _restore_declared_records(model.graph, declared_records)
    if verify:
        _check_model(model, unshaped)
        print("output model Errors: ", None)
    else:
        _check_cut(model)
    # Never through a link already at the output path, never over a FIFO or device.
    write_file(output_model, lambda name: onnx.save(model, name), by_path=True)
    if unshaped:
        warnings.warn(
            "The outputs {} of the cut model have no shape: neither the model nor shape inference gives "
            "one.".format(unshaped), CutWarning, stacklevel=2)


# ---------------------------------------------------------------------------
# Boundary lists and the command line


def parse_nodename_and_shape(name):
    """Parses a boundary list such as ``conv1_out[1,64,56,56],pool2_out`` into
    (names, name-to-shape map). Names stand apart by any character that is
    no name character (a comma, a semicolon, a space); a shape in brackets
    follows its name directly, its dimensions integers (spaces around them
    allowed). Raises ``ValueError`` on a dimension that is not an integer and
    on a bracket that is no such shape."""
    inputs = []
    shapes = {}
    pos = 0
    while pos < len(name):
        if name[pos] in "[]":
            raise ValueError("the boundary list {!r} has a {!r} at position {} that follows no tensor name "
                             "directly".format(name, name[pos], pos))
        found = _NAME.match(name, pos)
        if found is None:
            pos += 1
            continue
        tensor, pos = found.group(), found.end()
        inputs.append(tensor)
        if name.startswith("[", pos):
            close = name.find("]", pos)
            if close < 0:
                raise ValueError("the shape of {!r} in the boundary list {!r} has no closing ']'".format(tensor, name))
            shapes[tensor] = [_parse_dim(p.strip()) for p in name[pos + 1:close].split(",")]
            pos = close + 1
    return inputs, shapes


_NAME = re.compile(r"[\w\d/\-\._:]+")
_DIM = re.compile(r"-?\d+")


def _parse_dim(text):
    if not _DIM.fullmatch(text):
        raise ValueError("invalid dimension {!r}: expected an integer".format(text))
    return int(text)


def _boundary_argument(option, text):
    """(names, shapes) of the boundary list given as ``option``; a list that
    does not parse is refused naming the option."""
    if not text:
        return [], {}
    try:
        return parse_nodename_and_shape(text)
    except ValueError as err:
        raise ValueError("{} {}: {}".format(option, quoted(text), err)) from None


def _main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", help="input onnx model")
    parser.add_argument("--output", help="output onnx model")
    parser.add_argument(
        "--inputs",
        help="comma separated model input names appended with shapes, e.g. --inputs <nodename>[1,2,3],<nodename1>[1,2,3] ",
    )
    parser.add_argument(
        "--outputs",
        help="comma separated model output names appended with shapes, e.g. --outputs <nodename>[1,2,3],<nodename1>[1,2,3] ",
    )
    parser.add_argument(
        "--skipverify", action="store_true", help="skip verification of model. Useful if shapes are not known"
    )
    args = parser.parse_args(argv)
    if not args.input or not args.output:
        parser.error("both --input and --output are required")

    new_input_node_names, input_shape_map = _boundary_argument("--inputs", args.inputs)
    new_output_node_names, output_shape_map = _boundary_argument("--outputs", args.outputs)

    onnx_surgery(
        args.input,
        args.output,
        new_input_node_names,
        input_shape_map,
        new_output_node_names,
        output_shape_map,
        not args.skipverify,
    )
    return 0


def main(argv=None):
    """The command line's exit code: 0, or 1 for a refusal (said in one line)."""
    return run_command("onnx_surgery", _main, argv)


if __name__ == "__main__":
    raise SystemExit(main())
