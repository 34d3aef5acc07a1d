"""Checks of ONNX models that come from outside the toolkit, and ONNX shape
inference that a malformed model cannot use to end the process.

onnx's shape inference trusts the model it is given: a node whose input has no
type, or an attribute outside the range its inference function indexes with,
makes it read through a null pointer or past an array, and the whole process
dies with it. The ONNX checker refuses the first kind (every name a node reads
must be defined, every graph input and output typed) without running any
inference, so the checker runs first; the attributes that the toolkit reads
itself are checked against the input ranks the model declares; and whatever is
left is contained: while ``isolated()`` is active (the graph IR's construction
from a model, the model cut), ``infer_shapes`` runs the inference in a helper
process (started once, and again after it died) and takes its result over a
pipe, so a crash there becomes an error of the caller instead of the
caller's end.

Everything here raises ``ModelError`` (a ``ValueError``) with a message that
names what is wrong; nothing logs. Callers that log report the message through
the package logger.
"""

import atexit
import contextlib
import math
import os
import re
import signal
import struct
import threading

import onnx
import onnx.checker
import onnx.defs
import onnx.helper
import onnx.shape_inference

__all__ = [
    "ModelError",
    "one_line",
    "load_model",
    "read_external_data",
    "check_text",
    "check_structure",
    "check_attributes",
    "check_records",
    "densify_sparse_initializers",
    "check_runtime",
    "check_model",
    "MAX_TENSOR_ELEMENTS",
    "isolated",
    "infer_shapes",
    "infer_shapes_into",
]


class ModelError(ValueError):
    """A model that the toolkit refuses; the message says why, on one line:
    what the model's own fields put in it (a tensor name, an external-data
    location) is shown with its escapes, as ``qelv_utils.quoted`` writes
    a name."""

    def __init__(self, message=None, *args):
        if isinstance(message, str):
            from qelv.api.qelv_utils import quoted

            message = quoted(message)[1:-1]
        super().__init__(*((message,) + args if message is not None or args else ()))


def one_line(err, limit=400):
    """The error's text on one line (the checker spreads a node's description
    over several), at most ``limit`` characters."""
    text = " ".join(str(err).split()) or type(err).__name__
    return text if len(text) <= limit else text[:limit - 3] + "..."


# ------------------------------------------------------------------ files


def _tensors(graph):
    """Every tensor of ``graph`` and of the graphs inside its nodes'
    attributes: initializers, sparse initializers, attribute tensors."""
    graphs = [graph]
    while graphs:
        g = graphs.pop()
        yield from g.initializer
        for sparse in g.sparse_initializer:
            yield sparse.values
            yield sparse.indices
        for node in g.node:
            for attr in node.attribute:
                if attr.HasField("t"):
                    yield attr.t
                yield from attr.tensors
                if attr.HasField("g"):
                    graphs.append(attr.g)
                graphs.extend(attr.graphs)


def _external_entries(tensor):
    """The ``location``, ``offset`` and ``length`` of the tensor's external
    data, checked: a location names a file within the model's folder (no
    absolute path, no ``..``), offset and length are non-negative
    integers (None where not given)."""
    entries = {e.key: e.value for e in tensor.external_data}
    location = entries.get("location")
    if not location:
        raise ModelError("The tensor '{}' keeps its data in an external file but names none!".format(tensor.name))
    numbers = []
    for key in ("offset", "length"):
        value = entries.get(key)
        if value is not None and not (value.isascii() and value.isdigit()):
            raise ModelError("The external data of tensor '{}' has an invalid {} '{}': it must be a "
                             "non-negative integer!".format(tensor.name, key, value))
        numbers.append(None if value is None else int(value))
    parts = location.replace("\\", "/").split("/")
    if "\0" in location or os.path.isabs(location) or location.startswith("\\") or ".." in parts:
        raise ModelError("The external data of tensor '{}' is named '{}', which leaves the model's folder: a "
                         "location is a path within that folder!".format(tensor.name, location))
    return location, numbers[0], numbers[1]


def _within(folder, name):
    """Whether the real path ``name`` lies in the real folder ``folder``."""
    return name == folder or name.startswith(folder.rstrip("/") + "/")


def _open_external_file(folder_fd, folder, location, tensor, read_as=None):
    """The external data file ``location`` of the model's folder (opened as
    ``folder_fd``, real path ``folder``) opened once, and its size: a
    regular file within that folder (a link that leads out of it is
    refused)."""
    from qelv.api.qelv_utils import open_regular, read_fault

    try:
        f = open_regular(location, dir_fd=folder_fd, follow=True, read_as=read_as)
    except (OSError, ValueError) as err:
        raise ModelError("The external data file '{}' of tensor '{}' {}!".format(
            location, tensor.name, read_fault(err))) from None
    try:
        try:
            real = os.readlink("/proc/self/fd/{}".format(f.fileno()))
        except OSError:
            real = os.path.realpath(os.path.join(folder, location))
        if not _within(folder, real):
            raise ModelError("The external data file '{}' of tensor '{}' leads out of the model's folder (to '{}'): "
                             "external data is read only from the model's own folder!".format(
                                 location, tensor.name, real))
        return f, os.fstat(f.fileno()).st_size
    except BaseException:
        f.close()
        raise


def _read_at(f, start, count, location, tensor):
    """``count`` bytes of the opened file ``f`` from ``start``, every one
    read, or refused naming the tensor."""
    from qelv.api.qelv_utils import read_fault

    parts, done = [], 0
    try:
        while done < count:
            part = os.pread(f.fileno(), count - done, start + done)
            if not part:
                break
            parts.append(part)
            done += len(part)
    except OSError as err:
        raise ModelError("The external data file '{}' of tensor '{}' {}!".format(
            location, tensor.name, read_fault(err))) from None
    if done < count:
        raise ModelError("The external data file '{}' of tensor '{}' became shorter while it was read: it ends at "
                         "byte {}, the tensor's data at {}!".format(location, tensor.name, start + done,
                                                                     start + count))
    return parts[0] if len(parts) == 1 else b"".join(parts)


def read_external_data(model, folder, read_as=None):
    """Gives every tensor of ``model`` whose data lies in an external file
    of the folder ``folder`` (the model file's) its data, as the ONNX
    standard places it (``location``, ``offset``, ``length``): the folder
    is opened once, each file once, and each tensor's bytes are read through
    that one descriptor, so the tensors take what that file held when it
    was opened, whatever its name stands for afterwards. A location outside
    the folder (absolute, ``..``, or a link leading out of it), what is not
    a regular file, and a file shorter than a tensor's offset and length
    are refused naming the tensor. Returns the number of tensors read."""
    external = [t for t in _tensors(model.graph) if t.data_location == onnx.TensorProto.EXTERNAL]
    if not external:
        return 0
    places = [(t,) + _external_entries(t) for t in external]
    try:
        folder_fd = os.open(folder or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as err:
        raise ModelError("The folder '{}' of the model's external data cannot be opened ({})!".format(
            folder, err.strerror or err)) from None
    files = {}
    try:
        try:
            real_folder = os.readlink("/proc/self/fd/{}".format(folder_fd))
        except OSError:
            real_folder = os.path.realpath(folder or ".")
        for tensor, location, offset, length in places:
            key = os.path.normpath(location)
            if key not in files:
                files[key] = _open_external_file(folder_fd, real_folder, location, tensor, read_as)
            f, size = files[key]
            start = offset or 0
            end = size if length is None else start + length
            if start > size or end > size:
                raise ModelError("The external data of tensor '{}' is bytes {} to {} of '{}', which holds {} "
                                 "bytes!".format(tensor.name, start, end, location, size))
            tensor.raw_data = _read_at(f, start, end - start, location, tensor)
            del tensor.external_data[:]
            tensor.data_location = onnx.TensorProto.DEFAULT
    finally:
        for f, _ in files.values():
            f.close()
        os.close(folder_fd)
    return len(places)


def load_model(path, read_as=None):
    """Reads the ONNX model file at ``path`` with its external data. A file
    that does not parse, and external data that cannot be read as its
    tensors describe it, are refused naming the fault."""
    try:
        from qelv.api.qelv_utils import NotRegularFile, open_regular

        # Read through the descriptor that was found to be a regular file.
        with open_regular(path, read_as=read_as) as f:
            data = f.read()
        empty = not data
        model = onnx.load_model_from_string(data)
        del data
    except NotRegularFile as err:
        raise ModelError("The model file '{}' {}!".format(path, err.strerror)) from None
    except Exception as err:  # DecodeError, OSError
        raise ModelError("The file {} cannot be read as an ONNX model: {}".format(path, one_line(err))) from None
    if not model.HasField("graph"):
        # An empty file parses as an empty model, as do a few other bytes.
        raise ModelError("The file {} holds no ONNX model: it has no graph{}!".format(
            path, " (the file is empty)" if empty else ""))
    read_external_data(model, os.path.dirname(os.path.abspath(path)), read_as and "external data")
    return model


# ------------------------------------------------------------------ text

def _text_fault(message, where):
    """(where, value) of the first text field of ``message`` or of a message
    inside it that is not valid UTF-8 (protobuf hands such a field out as
    bytes), or None."""
    stack = [(message, where)]
    while stack:
        msg, path = stack.pop()
        for field in _text_fields(msg.DESCRIPTOR):
            if field.is_repeated:
                value = getattr(msg, field.name)
                if not len(value):
                    continue
            elif not msg.HasField(field.name):
                continue
            else:
                value = getattr(msg, field.name)
            if field.type == field.TYPE_STRING:
                values = value if field.is_repeated else (value,)
                for v in values:
                    if isinstance(v, bytes):
                        return "{}.{}".format(path, field.name), v
            elif field.is_repeated:
                for i in range(len(value) - 1, -1, -1):
                    stack.append((value[i], "{}.{}[{}]".format(path, field.name, i)))
            else:
                stack.append((value, "{}.{}".format(path, field.name)))
    return None


_TEXT_FIELDS = {}


def _text_fields(descriptor):
    """The text and message fields of a message type in the order of their
    numbers (``ListFields``' order). Only these are read: a tensor's raw
    data, which ``ListFields`` would hand out as a copy, is not."""
    fields = _TEXT_FIELDS.get(descriptor)
    if fields is None:
        fields = _TEXT_FIELDS[descriptor] = sorted(
            (f for f in descriptor.fields if f.type in (f.TYPE_STRING, f.TYPE_MESSAGE)), key=lambda f: f.number)
    return fields


def check_text(model):
    """Refuses a model with a name or other text field that is not UTF-8."""
    fault = _text_fault(model, "model")
    if fault is not None:
        where, value = fault
        from qelv.api.qelv_log import shown

        raise ModelError("The model's text field {} is not valid UTF-8: {}!".format(where, shown(value)))


# ------------------------------------------------------------- structure

_PRIVATE_DOMAIN = "qelv.custom"


def _private_domain(model):
    """A domain that neither the model's imports nor its nodes name, for the
    custom nodes while the checker runs."""
    used = set(o.domain for o in model.opset_import)
    used.update(n.domain for n in model.graph.node)
    domain, k = _PRIVATE_DOMAIN, 0
    while domain in used:
        k += 1
        domain = "{}.{}".format(_PRIVATE_DOMAIN, k)
    return domain


def check_structure(model):
    """Runs the ONNX checker on ``model`` for what makes a graph a graph:
    every name defined once and before it is read, nodes in order, graph inputs
    and outputs typed, known operators with valid attributes, initializers with
    one field of data, sparse indices in range, opset imports.

    Shapes may be missing: a graph input or output whose tensor type has no
    shape passes (it is checked as if it had an unknown rank), and the
    toolkit's own custom operators (the ``cx`` types of the default domain) are
    checked as nodes of a domain without schemas. The model is restored before
    the call returns. Large constants whose data is raw bytes of exactly the
    size their type and dimensions need are checked without their data."""
    from qelv.base.custom_op.custom_op import custom_ops

    if len(model.opset_import) == 0:
        raise ModelError("The model imports no operator set (its opset_import is empty)!")
    # The checker serialises what it checks: it sees the large constants
    # without their data once their size is known to be right.
    model = _checker_copy(model)
    graph = model.graph
    shaped = []
    for rec in list(graph.input) + list(graph.output):
        t = rec.type
        if t.HasField("tensor_type") and t.tensor_type.HasField("elem_type") \
                and not t.tensor_type.HasField("shape"):
            t.tensor_type.shape.SetInParent()
            shaped.append(t.tensor_type)
    moved = []
    private = _private_domain(model)
    for node in graph.node:
        if node.op_type in custom_ops and node.domain in ("", "ai.onnx"):
            moved.append((node, node.domain))
            node.domain = private
    added_opset = None
    if moved:
        added_opset = model.opset_import.add()
        added_opset.domain = private
        added_opset.version = 1
    try:
        onnx.checker.check_model(model)
    except onnx.checker.ValidationError as err:
        raise ModelError("The model is not a valid ONNX model: {}{}".format(one_line(err), _checked_node(graph, err))) \
            from None
    except (ValueError, TypeError, UnicodeError) as err:
        raise ModelError("The model cannot be checked: {}".format(one_line(err))) from None
    finally:
        for tt in shaped:
            tt.ClearField("shape")
        for node, domain in moved:
            node.domain = domain
        if added_opset is not None:
            del model.opset_import[len(model.opset_import) - 1]


# ------------------------------------------------------------ attributes

# Attributes that name axes of a node's first input, by op type: (attribute,
# how far the range reaches beyond the rank r). Valid values lie in
# [-(r + extra), r + extra - 1]: extra 0 for an axis of the input, 1 for
# OneHot (an axis of the output, rank r + 1). Flatten's axis reaches r above
# and only -r below (_UPPER_ONLY): the split point lies between two axes.
_AXIS_ATTRS = {
    "ArgMax": (("axis", 0),), "ArgMin": (("axis", 0),), "Concat": (("axis", 0),),
    "Gather": (("axis", 0),), "GatherElements": (("axis", 0),), "Hardmax": (("axis", 0),),
    "LogSoftmax": (("axis", 0),), "Softmax": (("axis", 0),), "Split": (("axis", 0),),
    "TopK": (("axis", 0),), "LayerNormalization": (("axis", 0),), "Compress": (("axis", 0),),
    "ScatterElements": (("axis", 0),), "Unique": (("axis", 0),),
    "QuantizeLinear": (("axis", 0),), "DequantizeLinear": (("axis", 0),),
    "LpNormalization": (("axis", 0),), "Flatten": (("axis", 1),), "OneHot": (("axis", 1),),
    "ReduceL1": (("axes", 0),), "ReduceL2": (("axes", 0),),
    "ReduceLogSum": (("axes", 0),), "ReduceLogSumExp": (("axes", 0),),
    "ReduceMax": (("axes", 0),), "ReduceMean": (("axes", 0),), "ReduceMin": (("axes", 0),),
    "ReduceProd": (("axes", 0),), "ReduceSum": (("axes", 0),),
    "ReduceSumSquare": (("axes", 0),), "Squeeze": (("axes", 0),),
    # Unsqueeze's axes index the output, whose rank grows by their number.
    "Unsqueeze": (("axes", None),),
}

# Operators whose extra reach is at the top end only: [-r, r + extra - 1].
_UPPER_ONLY = {"Flatten"}

_INT32_LIMIT = 1 << 31


def _declared_ranks(graph):
    ranks = {}
    for t in graph.initializer:
        ranks.setdefault(t.name, len(t.dims))
    for rec in list(graph.input) + list(graph.value_info) + list(graph.output):
        tt = rec.type.tensor_type
        if rec.type.HasField("tensor_type") and tt.HasField("shape"):
            ranks.setdefault(rec.name, len(tt.shape.dim))
    return ranks


def check_attributes(model):
    """Refuses a node of the default domain whose axis attributes (``axis``,
    ``axes``, Transpose's ``perm``) lie outside the rank that the model
    declares for its first input, or, where no rank is declared, outside
    what any tensor can have. onnx's inference functions index shapes with
    such values without testing them."""

    def refuse(node, attr, value, reason):
        raise ModelError("The attribute {} = {} of node '{}' ({}) {}!".format(
            attr, value, node.name, node.op_type, reason))

    ranks = _declared_ranks(model.graph)
    for node in model.graph.node:
        if node.domain not in ("", "ai.onnx"):
            continue
        rules = _AXIS_ATTRS.get(node.op_type)
        if rules is None and node.op_type != "Transpose":
            continue
        rank = ranks.get(node.input[0]) if len(node.input) and node.input[0] else None
        for attr in node.attribute:
            if node.op_type == "Transpose":
                if attr.name != "perm":
                    continue
                perm = list(attr.ints)
                if rank is not None and sorted(perm) != list(range(rank)):
                    refuse(node, "perm", perm, "is no permutation of the {} axes of its input '{}'".format(
                        rank, node.input[0]))
                if any(not 0 <= v < _INT32_LIMIT for v in perm):
                    refuse(node, "perm", perm, "is out of range")
                continue
            for name, extra in rules:
                if attr.name != name:
                    continue
                values = [attr.i] if attr.type == onnx.AttributeProto.INT else list(attr.ints)
                if rank is not None:
                    reach = rank + (len(values) if extra is None else extra)
                    low = rank if node.op_type in _UPPER_ONLY else reach
                    bad = [v for v in values if not -low <= v < reach]
                    if bad:
                        refuse(node, name, values if len(values) > 1 or name == "axes" else values[0],
                               "lies outside the rank {} of its input '{}'".format(rank, node.input[0]))
                elif any(not -_INT32_LIMIT < v < _INT32_LIMIT for v in values):
                    refuse(node, name, values if name == "axes" else values[0], "is out of range")


# ------------------------------------------------------------ records

# The most elements one tensor may have: the compiler addresses tensors with
# 32-bit sizes, and a record beyond it would make the inference or a build
# stage allocate gigabytes for a tensor that the model could never produce.
MAX_TENSOR_ELEMENTS = (1 << 31) - 1

_DATA_TYPES = frozenset(v for k, v in onnx.TensorProto.DataType.items() if k != "UNDEFINED")

# Element types whose typed data field holds one number per element (two for
# the complex types), by field.
_TYPED_FIELDS = {
    "float_data": {onnx.TensorProto.FLOAT: 1, onnx.TensorProto.COMPLEX64: 2},
    "double_data": {onnx.TensorProto.DOUBLE: 1, onnx.TensorProto.COMPLEX128: 2},
    "int64_data": {onnx.TensorProto.INT64: 1},
    "uint64_data": {onnx.TensorProto.UINT32: 1, onnx.TensorProto.UINT64: 1},
    "int32_data": {t: 1 for t in (onnx.TensorProto.INT32, onnx.TensorProto.INT16, onnx.TensorProto.INT8,
                                  onnx.TensorProto.UINT16, onnx.TensorProto.UINT8, onnx.TensorProto.BOOL,
                                  onnx.TensorProto.FLOAT16, onnx.TensorProto.BFLOAT16)},
}


def _graphs(graph):
    """``graph`` and every graph inside its nodes' attributes."""
    pending = [graph]
    while pending:
        g = pending.pop()
        yield g
        for node in g.node:
            for attr in node.attribute:
                if attr.HasField("g"):
                    pending.append(attr.g)
                pending.extend(attr.graphs)


def _type_name(code):
    try:
        return onnx.TensorProto.DataType.Name(code)
    except ValueError:
        return str(code)


def element_size(code):
    """Bytes per element of the raw data of type ``code``, or None for the
    types that are not whole bytes per element (strings, 4-bit types)."""
    try:
        dtype = onnx.helper.tensor_dtype_to_np_dtype(code)
    except Exception:
        return None
    if dtype.kind in "OSU" or code in (getattr(onnx.TensorProto, "INT4", -2), getattr(onnx.TensorProto, "UINT4", -2),
                                       getattr(onnx.TensorProto, "FLOAT4E2M1", -2)):
        return None
    return dtype.itemsize


def _check_initializer(t):
    if t.data_type not in _DATA_TYPES:
        raise ModelError("The initializer '{}' has the unknown data type {}!".format(t.name, t.data_type))
    elements = 1
    for d in t.dims:
        elements *= d
    if elements > MAX_TENSOR_ELEMENTS:
        raise ModelError("The initializer '{}' has the dimensions {}: its {} elements are more than a tensor can "
                         "have (at most {})!".format(t.name, list(t.dims), elements, MAX_TENSOR_ELEMENTS))
    if t.data_location == onnx.TensorProto.EXTERNAL:
        return
    if t.HasField("raw_data"):
        size = element_size(t.data_type)
        if size is not None and len(t.raw_data) != elements * size:
            raise ModelError("The initializer '{}' of type {} and dimensions {} needs {} bytes of data, but holds "
                             "{}!".format(t.name, _type_name(t.data_type), list(t.dims), elements * size,
                                          len(t.raw_data)))
        return
    for field, kinds in _TYPED_FIELDS.items():
        per = kinds.get(t.data_type)
        if per is None:
            continue
        have = len(getattr(t, field))
        if have != elements * per:
            raise ModelError("The initializer '{}' of type {} and dimensions {} needs {} values in its {}, but "
                             "holds {}!".format(t.name, _type_name(t.data_type), list(t.dims), elements * per,
                                                field, have))


def _record_shape(rec):
    """(element type, dims or None) of a value record; a dim is an int
    (``dim_value``) or None (a parameter or nothing)."""
    t = rec.type
    if not t.HasField("tensor_type"):
        return None, None
    tt = t.tensor_type
    if not tt.HasField("shape"):
        return tt.elem_type, None
    return tt.elem_type, [d.dim_value if d.HasField("dim_value") else None for d in tt.shape.dim]


def _contradiction(a, b):
    """Why two (type, dims) descriptions of one tensor contradict each other,
    or None."""
    (ta, da), (tb, db) = a, b
    if ta and tb and ta != tb:
        return "the element types {} and {}".format(_type_name(ta), _type_name(tb))
    if da is not None and db is not None:
        if len(da) != len(db):
            return "the ranks {} and {}".format(len(da), len(db))
        for x, y in zip(da, db):
            if x is not None and y is not None and x > 0 and y > 0 and x != y:
                return "the shapes {} and {}".format(da, db)
    return None


def densify_sparse_initializers(model):
    """Turns the main graph's sparse initializers into ordinary ones of their
    dense values, in place: the rest of the build, the optimiser included,
    reads weights from ``graph.initializer`` only (a sparse weight was
    reported as an input "undefined" in the middle of the build). Indices
    are linear ones ([NNZ]) or coordinates ([NNZ, rank]), as ONNX allows; a
    sparse tensor whose indices do not fit its dimensions, or of no plain
    numeric kind, is refused naming it. A sparse tensor inside a control-
    flow branch is left to the branch's own checks."""
    graph = model.graph
    if not len(graph.sparse_initializer):
        return
    import numpy as np
    from onnx import numpy_helper

    dense = []
    for sparse in graph.sparse_initializer:
        name = sparse.values.name
        dims = [int(d) for d in sparse.dims]
        try:
            values = numpy_helper.to_array(sparse.values).reshape(-1)
            indices = numpy_helper.to_array(sparse.indices).astype(np.int64)
        except Exception as err:
            raise ModelError("The sparse initializer '{}' cannot be read: {}".format(name, one_line(err)))
        if values.dtype == object or any(d < 0 for d in dims):
            raise ModelError("The sparse initializer '{}' is no numeric tensor of fixed dimensions!".format(name))
        count = int(np.prod(dims, dtype=np.int64))
        if indices.ndim == 2 and indices.shape[1] == len(dims) and indices.shape[0] == values.size:
            if indices.size and ((indices < 0).any() or (indices >= np.array(dims, np.int64)).any()):
                raise ModelError("The sparse initializer '{}' has indices outside its dimensions {}!".format(
                    name, dims))
            linear = np.ravel_multi_index(indices.T, dims) if indices.size else indices.reshape(-1)
        elif indices.ndim == 1 and indices.size == values.size:
            if indices.size and (indices.min() < 0 or indices.max() >= count):
                raise ModelError("The sparse initializer '{}' has indices outside its dimensions {}!".format(
                    name, dims))
            linear = indices
        else:
            raise ModelError("The sparse initializer '{}' has {} values but indices of shape {}!".format(
                name, values.size, list(indices.shape)))
        full = np.zeros(count, values.dtype)
        full[linear] = values
        tensor = numpy_helper.from_array(full.reshape(dims), name)
        tensor.data_type = sparse.values.data_type
        dense.append(tensor)
    del graph.sparse_initializer[:]
    graph.initializer.extend(dense)


def check_records(model):
    """Refuses what a build could not handle although the ONNX checker lets
    it pass: a node of a domain that has neither an operator schema nor a
    custom operator of the toolkit; an initializer of an unknown data type,
    whose data does not fill its dimensions, or with more elements than a
    tensor can have; value records of an unknown element type, records of
    one tensor that contradict each other or the tensor's initializer, and
    records that declare more elements than a tensor can have (before
    anything allocates or infers from them)."""
    from qelv.base.custom_op.custom_op import custom_ops

    for graph in _graphs(model.graph):
        for node in graph.node:
            if node.domain in ("", "ai.onnx") or node.op_type in custom_ops:
                continue
            if not onnx.defs.has(node.op_type, node.domain):
                raise ModelError("The node '{}' is of the operator {}:{}, for which neither onnx has a schema nor "
                                 "the toolkit a custom operator: it cannot be built!".format(
                                     node.name or (node.output[0] if len(node.output) else ""), node.domain,
                                     node.op_type))
        known = {}
        for t in graph.initializer:
            _check_initializer(t)
            known[t.name] = ((t.data_type, list(t.dims)), "its initializer")
        for kind, records in (("input", graph.input), ("output", graph.output), ("value record", graph.value_info)):
            for rec in records:
                elem, dims = _record_shape(rec)
                if elem and elem not in _DATA_TYPES:
                    raise ModelError("The {} '{}' declares the unknown element type {}!".format(kind, rec.name, elem))
                # (The load judges the sizes of the inputs itself, as the
                # inputs it will feed.)
                if kind != "input" and dims is not None and all(d is not None and d > 0 for d in dims):
                    elements = 1
                    for d in dims:
                        elements *= d
                    if elements > MAX_TENSOR_ELEMENTS:
                        raise ModelError(
                            "The {} '{}' declares the shape {}: its {} elements are more than a tensor can have "
                            "(at most {})!".format(kind, rec.name, dims, elements, MAX_TENSOR_ELEMENTS))
                seen = known.get(rec.name)
                if seen is not None:
                    why = _contradiction(seen[0], (elem, dims))
                    if why is not None:
                        raise ModelError("The {} '{}' contradicts {}: {}!".format(kind, rec.name, seen[1], why))
                else:
                    known[rec.name] = ((elem, dims), "its other record")


# What ONNX Runtime says of a model whose nodes contradict each other (a
# shape its strict inference derives differently, an attribute out of its
# range, an initializer that does not fill its dimensions), as opposed to
# what it merely lacks (a kernel, an operator it does not implement).
_RUNTIME_INCONSISTENT = ("ShapeInferenceError", "TypeInferenceError", "Deserialize tensor",
                         "Type Error:", "Type mismatch", "Invalid model", "Node (")
_RUNTIME_LACKS = ("NOT_IMPLEMENTED", "not a registered function/op", "Could not find an implementation")

# Models larger than this are not given to ONNX Runtime at the load.
_RUNTIME_CHECK_BYTES = 1 << 28


def _declares(value_info, t):
    """True when no graph input is named as the tensor ``t`` (``value_info``
    None), or when it declares the element type and the fixed dimensions of
    ``t``."""
    if value_info is None:
        return True
    if not value_info.type.HasField("tensor_type"):
        return False
    tt = value_info.type.tensor_type
    if tt.elem_type != t.data_type or not tt.HasField("shape") or len(tt.shape.dim) != len(t.dims):
        return False
    return all(d.HasField("dim_value") and d.dim_value == n for d, n in zip(tt.shape.dim, t.dims))


def _runtime_check_copy(model):
    """``model`` as ONNX Runtime is given it for the check, and the bytes of
    the model itself serialised (counted, not written). The copy leaves out
    the records of the inner tensors: their shapes follow from the inputs and
    initializers alone, so that a record that the nodes do not produce cannot
    hide a contradiction behind it. The large constants of plainly well-formed
    data (``data_fits``) whose name no other initializer shares stand in the
    copy as graph inputs of their type and dimensions (those that a graph
    input names already: when it declares that type and those dimensions):
    the runtime's inference and checks see the same types and shapes, while
    it neither parses nor copies their data (it holds none of a graph input
    until a run). Their data needs no check of the runtime's."""
    graph = model.graph
    declared = {i.name: i for i in graph.input}
    counts = {}
    for t in graph.initializer:
        counts[t.name] = counts.get(t.name, 0) + 1
    heavy = {i for i in large_constants(model) if counts[graph.initializer[i].name] == 1
             and data_fits(graph.initializer[i])
             and _declares(declared.get(graph.initializer[i].name), graph.initializer[i])}
    light = onnx.ModelProto()
    copy_fields(model, light, ("graph",))
    copy_fields(graph, light.graph, ("initializer", "value_info"))
    left_out = 0
    for i, t in enumerate(graph.initializer):
        if i not in heavy:
            light.graph.initializer.add().CopyFrom(t)
            continue
        if t.name not in declared:
            light.graph.input.add().CopyFrom(onnx.helper.make_tensor_value_info(t.name, t.data_type, t.dims))
        left_out += _element_count(t.dims) * (element_size(t.data_type) or 1)
    data = light.SerializeToString()
    return data, len(data) + left_out


def check_runtime(model):
    """Refuses a model whose nodes ONNX Runtime finds inconsistent while it
    prepares a session for it (strict shape and type inference, attribute
    ranges, initializer data), naming the node and what is wrong. The build
    runs the model on ONNX Runtime; such a model would fail there, deep
    inside a stage. A model that ONNX Runtime only cannot run (an operator it
    does not implement) passes: the toolkit's stages may rewrite it. The
    model is left as it is; its weights are neither copied nor serialised
    (``_runtime_check_copy``)."""
    data, size = _runtime_check_copy(model)
    if size > _RUNTIME_CHECK_BYTES:
        return
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    try:
        onnxruntime.InferenceSession(data, options, providers=["CPUExecutionProvider"])
    except Exception as err:
        text = one_line(err)
        if any(k in text for k in _RUNTIME_LACKS) or not any(k in text for k in _RUNTIME_INCONSISTENT):
            return
        text = text.split(" : ", 3)[-1] if text.startswith("[ONNXRuntimeError]") else text
        raise ModelError("The model is inconsistent, ONNX Runtime refuses it: {}".format(text)) from None


def _checked_node(graph, err):
    """Where the checker's ``err`` names a node by its kind only (a node of no
    name: "Name:  OpType: X"), the outputs of that node, so that the message
    names a tensor; else nothing."""
    found = re.search(r"Bad node spec for node\. Name: (.*?) OpType: (\S+)", str(err))
    if not found or found.group(1).strip():
        return ""
    nodes = [n for n in graph.node if n.op_type == found.group(2) and not n.name]
    if len(nodes) != 1:
        return ""
    outputs = [o for o in nodes[0].output if o]
    return " (the {} node writing {})".format(found.group(2), ", ".join("'{}'".format(o) for o in outputs)) \
        if outputs else ""


def check_model(model):
    """Every check above, in order: text, structure, attributes, records."""
    check_text(model)
    check_structure(model)
    check_attributes(model)
    check_records(model)


# ------------------------------------------------------- shape inference

_state = threading.local()

# Models whose serialised form protobuf cannot write (2 GiB and more) cannot
# be handed to the helper: they are inferred in this process.
_SERIALIZABLE = (1 << 31) - 1


@contextlib.contextmanager
def isolated(enabled=True):
    """While active (and ``enabled``), ``infer_shapes`` runs onnx's shape
    inference in the helper process. Nests; the outermost setting holds."""
    outer = getattr(_state, "isolated", None)
    if outer is None:
        _state.isolated = bool(enabled)
    try:
        yield
    finally:
        if outer is None:
            _state.isolated = None


def _signal_name(num):
    try:
        return signal.Signals(num).name
    except ValueError:
        return "signal {}".format(num)


# The helper: a small interpreter of its own that reads length-prefixed
# serialised models on its standard input and answers each on the descriptor
# named by its argument with "M" and the inferred model or "E", the kind of
# error, a line break and its text. Its standard output and error go to the
# null device (onnx writes there).
#
# Each request runs under a limit of the helper's data memory (its second
# argument, in bytes, or eight times the request's size when that is more):
# a model whose records make onnx allocate without bound ends in a
# MemoryError ("memory") instead of the machine's memory. Before the first
# limit the helper infers one small model: onnx registers its operator
# schemas on first use, and the dynamic loader allocates the thread-local
# data of onnx and of the C++ runtime on first use too; under the limit the
# one fails with bad_alloc and the other ends the process with status 127
# ("cannot allocate memory for thread-local data") instead of answering
# "memory".
_HELPER_CODE = r"""
import os, resource, struct, sys
import onnx, onnx.shape_inference
from onnx import helper as _h, TensorProto as _T
_warm = _h.make_model(_h.make_graph(
    [_h.make_node("Relu", ["x"], ["y"])], "warm-up", [_h.make_tensor_value_info("x", _T.FLOAT, [1])],
    [_h.make_tensor_value_info("y", _T.FLOAT, None)]))
onnx.shape_inference.infer_shapes(_warm)
# ... and one refusal (an output declared with another type): the first C++
# exception sets up the C++ runtime's thread-local data.
_warm.graph.output[0].type.tensor_type.elem_type = _T.INT64
try:
    onnx.shape_inference.infer_shapes(_warm, strict_mode=True)
except onnx.shape_inference.InferenceError:
    pass
del _h, _T, _warm
reply = os.fdopen(int(sys.argv[1]), "wb")
limit = int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_DATA)
requests = sys.stdin.buffer
while True:
    head = requests.read(8)
    if len(head) < 8:
        break
    size = struct.unpack("<Q", head)[0]
    data = requests.read(size)
    out = failure = None
    try:
        if limit > 0:
            want = max(limit, 8 * size)
            if hard != resource.RLIM_INFINITY:
                want = min(want, hard)
            resource.setrlimit(resource.RLIMIT_DATA, (want, hard))
        model = onnx.ModelProto()
        model.ParseFromString(data)
        out = b"M" + onnx.shape_inference.infer_shapes(model).SerializeToString()
    except Exception as err:
        failure = err
    finally:
        model = data = None
        if limit > 0:
            resource.setrlimit(resource.RLIMIT_DATA, (soft, hard))
    if isinstance(failure, MemoryError):
        out = b"Ememory\n"
    elif failure is not None:
        kind = "inference" if isinstance(failure, onnx.shape_inference.InferenceError) else "other"
        out = "E{}\n{}: {}".format(kind, type(failure).__name__, failure).encode("utf-8", "replace")
    failure = None
    reply.write(struct.pack("<Q", len(out)))
    reply.write(out)
    reply.flush()
"""


# The memory that one shape inference in the helper may take, unless
# QELV_INFERENCE_MEMORY_LIMIT says otherwise (bytes, or a number with the
# suffix K, M or G; 0 for no limit).
DEFAULT_INFERENCE_MEMORY_LIMIT = 4 << 30
_MAX_INFERENCE_MEMORY_LIMIT = 1 << 50


def inference_memory_limit():
    """The memory limit of the shape-inference helper in bytes (0: none)."""
    text = os.environ.get("QELV_INFERENCE_MEMORY_LIMIT", "").strip()
    if not text:
        return DEFAULT_INFERENCE_MEMORY_LIMIT
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:].upper(), 1)
    number = text[:-1] if scale > 1 else text
    try:
        value = float(number) * scale
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise ModelError("QELV_INFERENCE_MEMORY_LIMIT = '{}' is no amount of memory (bytes, or a number with "
                         "K, M or G)!".format(text))
    if value < 0:
        raise ModelError("QELV_INFERENCE_MEMORY_LIMIT = '{}' must not be negative!".format(text))
    # A limit of less than one byte would read as "no limit"; one beyond what
    # the kernel's limits can hold cannot be set.
    if 0 < value < 1 or value > _MAX_INFERENCE_MEMORY_LIMIT:
        raise ModelError("QELV_INFERENCE_MEMORY_LIMIT = '{}' lies outside the limits that can be set (1 byte to "
                         "{} G, or 0 for no limit)!".format(text, _MAX_INFERENCE_MEMORY_LIMIT >> 30))
    return int(value)


class _Helper:
    """The helper process of this process (one per process id: a forked
    child starts its own), started on first use and again after it died."""

    def __init__(self):
        self.lock = threading.Lock()
        self.proc = None
        self.reply = None
        self.pid = None

    def _start(self):
        import subprocess
        import sys

        read_fd, write_fd = os.pipe()
        try:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", _HELPER_CODE, str(write_fd), str(inference_memory_limit())],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_fd,),
                close_fds=True)
        finally:
            os.close(write_fd)
        self.reply = os.fdopen(read_fd, "rb")
        self.pid = os.getpid()

    def _stop(self):
        """Reaps a helper that ended; returns its exit status (negative: the
        signal that ended it)."""
        proc, self.proc = self.proc, None
        self.reply.close()
        self.reply = None
        try:
            proc.stdin.close()
        except OSError:
            pass
        return proc.wait()

    def _read(self, n):
        data = self.reply.read(n)
        return data if data is not None and len(data) == n else None

    def infer(self, data):
        with self.lock:
            if self.proc is not None and self.pid != os.getpid():
                self.proc = self.reply = None  # the parent's helper
            if self.proc is not None and self.proc.poll() is not None:
                self._stop()  # ended before this request (killed from outside)
            for attempt in (0, 1):
                if self.proc is None:
                    self._start()
                try:
                    self.proc.stdin.write(struct.pack("<Q", len(data)))
                    self.proc.stdin.write(data)
                    self.proc.stdin.flush()
                except (BrokenPipeError, OSError):
                    # A helper that had ended before this request: start
                    # another one, once.
                    self._stop()
                    if attempt:
                        raise ModelError("ONNX shape inference could not be started!") from None
                    continue
                head = self._read(8)
                answer = self._read(struct.unpack("<Q", head)[0]) if head else None
                if answer is None:
                    status = self._stop()
                    if status < 0:
                        raise ModelError(
                            "ONNX shape inference crashed on this model ({}): the model is malformed in a "
                            "way that onnx does not check!".format(_signal_name(-status)))
                    raise ModelError("ONNX shape inference ended without a result (exit status {})!".format(status))
                return answer


    def close(self):
        """Ends this process's helper (at exit: it would end by itself when
        its input closes, but the runtime warns about a child still running)."""
        with self.lock:
            if self.proc is not None and self.pid == os.getpid():
                self.proc.stdin.close()
                self._stop()


_helper = _Helper()
atexit.register(_helper.close)


# Constants of more elements than this carry no shape information: the
# inputs whose values shape inference reads (a Reshape's shape, a Slice's
# starts, a Resize's scales, axes, pads, repeats, counts) hold a few numbers
# per dimension at most.
_SHAPE_DATA_ELEMENTS = 4096


def set_fields(message):
    """The descriptors of the fields set in ``message``, as ``ListFields``
    lists them (by field number), found without reading their values:
    ``ListFields`` makes a bytes object of every bytes field it lists, which
    for a tensor's raw data is a copy of all its values (half a second and
    302 MB for trained ZFNet-512's fc6)."""
    found = []
    for field in message.DESCRIPTOR.fields:
        if field.is_repeated:
            if len(getattr(message, field.name)):
                found.append(field)
        elif message.HasField(field.name):
            found.append(field)
    found.sort(key=lambda f: f.number)
    return found


def set_field_names(message):
    """The names of the fields set in ``message`` (``set_fields``)."""
    return [f.name for f in set_fields(message)]


def copy_fields(src, dst, skip):
    """Copies every set field of the message ``src`` into ``dst`` but those
    named in ``skip``; sub-messages and repeated entries are copied whole.
    The skipped fields are not read."""
    for field in set_fields(src):
        if field.name in skip:
            continue
        value = getattr(src, field.name)
        if field.is_repeated:
            getattr(dst, field.name).extend(value)
        elif field.message_type is not None:
            getattr(dst, field.name).CopyFrom(value)
        else:
            setattr(dst, field.name, value)


def _element_count(dims):
    """The number of elements of a tensor of dimensions ``dims``."""
    n = 1
    for d in dims:
        n *= d
    return n


def large_constants(model):
    """The indexes of the initializers of more than ``_SHAPE_DATA_ELEMENTS``
    elements whose data the model holds itself (not in external files)."""
    heavy = []
    for i, t in enumerate(model.graph.initializer):
        if t.data_location != onnx.TensorProto.EXTERNAL:
            if _element_count(t.dims) > _SHAPE_DATA_ELEMENTS:
                heavy.append(i)
    return heavy


def with_shells(model, shells):
    """A copy of ``model`` whose initializers at the indexes ``shells`` are
    replaced by ``make_shell(tensor)``: ``shells`` maps index -> make_shell."""
    light = onnx.ModelProto()
    copy_fields(model, light, ("graph",))
    copy_fields(model.graph, light.graph, ("initializer",))
    for i, t in enumerate(model.graph.initializer):
        make_shell = shells.get(i)
        if make_shell is not None:
            light.graph.initializer.add().CopyFrom(make_shell(t))
        else:
            light.graph.initializer.add().CopyFrom(t)
    return light


def shape_shell(t):
    shell = onnx.TensorProto(name=t.name, data_type=t.data_type)
    shell.dims.extend(t.dims)
    return shell


def _weightless(model):
    """A copy of ``model`` whose large constants keep their name, element type
    and dimensions but none of their data, and the indexes of those
    constants; ``None`` when the model has none."""
    heavy = large_constants(model)
    if not heavy:
        return None, heavy
    return with_shells(model, {i: shape_shell for i in heavy}), heavy


def data_fits(t):
    """True when the data of the tensor ``t`` is plainly well formed: one
    field of data, the one its type takes (raw bytes of a type of whole
    bytes per element, or the typed field of ``_TYPED_FIELDS``), holding
    exactly the elements that its dimensions need."""
    if t.external_data or t.data_type not in _DATA_TYPES or any(d < 0 for d in t.dims):
        return False
    n = _element_count(t.dims)
    filled = [f for f in _TYPED_FIELDS if len(getattr(t, f))] + [f for f in ("string_data",) if len(t.string_data)]
    if t.HasField("raw_data"):
        size = element_size(t.data_type)
        return size is not None and not filled and len(t.raw_data) == n * size
    if len(filled) != 1:
        return False
    # (Text is not plain data: a tensor of strings keeps its data wherever
    # this is asked.)
    per = _TYPED_FIELDS.get(filled[0], {}).get(t.data_type)
    return per is not None and len(getattr(t, filled[0])) == n * per


def _empty_shell(t):
    """``t`` with its first dimension 0 and no data: a tensor of the same name,
    type and rank that the checker passes without data."""
    shell = onnx.TensorProto(name=t.name, data_type=t.data_type)
    shell.dims.extend([0] + list(t.dims[1:]))
    return shell


_left_out = threading.local()


@contextlib.contextmanager
def values_left_out(names):
    """While entered, the checker takes the large constants named in ``names``
    that hold no values as sound: a copy of a checked model that leaves
    their values out (see ``model_wire``)."""
    _left_out.names = frozenset(names)
    try:
        yield
    finally:
        _left_out.names = frozenset()


def _sound(t):
    if t.name in getattr(_left_out, "names", ()):
        return not any(name in VALUE_FIELDS for name in set_field_names(t))
    return data_fits(t)


# The fields of a TensorProto that hold its values.
VALUE_FIELDS = frozenset(("raw_data", "float_data", "int32_data", "int64_data", "double_data", "uint64_data",
                          "string_data"))


def _checker_copy(model):
    """``model`` for the checker: a copy without the data of its large
    constants when it has any whose data is plainly well formed
    (``data_fits``) or that were left out (``values_left_out``), else
    ``model`` itself. Those constants pass the checker with an empty first
    dimension; any other large constant keeps its data, so the checker
    judges it as before."""
    shells = {i: _empty_shell for i in large_constants(model) if _sound(model.graph.initializer[i])}
    return with_shells(model, shells) if shells else model


def infer_shapes(model):
    """``onnx.shape_inference.infer_shapes(model)``: in the helper process
    while ``isolated()`` is active, else in this one. Errors of the inference
    pass as errors of the same kind (``onnx.shape_inference.InferenceError``);
    a crash of the helper is a ``ModelError``.

    The inference sees the model without the data of its large constants
    (their types and dimensions are what it uses of them), so it does not
    serialise and parse every weight byte; the inferred model gets those
    constants back whole."""
    return _infer(model, False)


def infer_shapes_into(model):
    """``infer_shapes(model)`` whose inferred records go into ``model`` itself,
    which is returned: its constants are neither copied nor serialised."""
    return _infer(model, True)


def _infer(model, in_place):
    light, heavy = _weightless(model)
    if light is None:
        inferred = _infer_whole(model)
    else:
        inferred = _infer_whole(light)
        inits = inferred.graph.initializer
        source = model.graph.initializer
        if len(inits) != len(source) or any(inits[i].name != source[i].name for i in heavy):
            inferred = _infer_whole(model)  # the inference rearranged the constants: infer with the data
        elif not in_place:
            for i in heavy:
                inits[i].CopyFrom(source[i])
        else:
            # The inferred records go into the model. Only what the inference
            # writes is replaced: what a message drops stays in its memory
            # until the message goes, so nodes (which may hold large Constant
            # values) are replaced only when the records of a control-flow
            # body are among them.
            for field in model.DESCRIPTOR.fields:
                if field.name != "graph":
                    model.ClearField(field.name)
            copy_fields(inferred, model, ("graph",))
            fields = ["input", "output", "value_info"]
            if any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS)
                   for n in model.graph.node for a in n.attribute):
                fields.append("node")
            for name in fields:
                del getattr(model.graph, name)[:]
                getattr(model.graph, name).extend(getattr(inferred.graph, name))
            return model
    if in_place:
        model.CopyFrom(inferred)
        return model
    return inferred


def _infer_whole(model):
    if not getattr(_state, "isolated", None) or model.ByteSize() >= _SERIALIZABLE:
        return onnx.shape_inference.infer_shapes(model)
    data = model.SerializeToString()
    answer = _helper.infer(data)
    if answer[:1] == b"M":
        inferred = onnx.ModelProto()
        inferred.ParseFromString(answer[1:])
        return inferred
    kind, _, text = answer[1:].decode("utf-8", "replace").partition("\n")
    if kind == "memory":
        raise ModelError("ONNX shape inference of this model needs more memory than its limit of {} MiB (its "
                         "records may declare tensors larger than it can produce); QELV_INFERENCE_MEMORY_LIMIT "
                         "raises the limit!".format(max(inference_memory_limit(), 8 * len(data)) >> 20))
    if kind == "inference":
        raise onnx.shape_inference.InferenceError(text.partition(": ")[2])
    raise RuntimeError(text)
