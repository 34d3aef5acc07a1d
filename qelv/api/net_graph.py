"""The package's graph IR.

``IRGraph`` wraps an ONNX ``ModelProto`` (``model``) and keeps beside it the
operand table ``operands``: for every tensor name an ``Operand`` with the node
that produces it (``input``), the nodes that consume it (``outputs``), its shape
and its element type. Every graph pass of the optimiser and the quantiser takes
an ``IRGraph`` as its first argument (``ir``).

The tables describe the model as the last ``rebuild`` left it. Node insertion
and removal keep the producer/consumer links of ``operands`` in step,
``set_const`` the initializer and graph-input lists, ``set_shape`` the shape of
one operand; after any other edit of the model a pass calls ``rebuild`` before
it relies on the tables again.

Nodes are the ``NodeProto`` messages of ``model.graph.node`` themselves; every
lookup (position, membership, removal) compares nodes by content. The empty
tensor name "" marks an omitted optional input or output.
"""

import collections
import contextlib
import copy
import math
import os
import sys
import threading

import numpy as np
import onnx

from . import onnx_guard
from .model_wire import encode_varint
from .build_settings import BuildSettings
from .qelv_log import qelvLog
from ._compat import TENSOR_TYPE_TO_NP_TYPE, NP_TYPE_TO_TENSOR_TYPE
from qelv.base.custom_op.custom_op import update_model_value_info, custom_ops

__all__ = ["Operand", "IRGraph", "DEFAULT_DOMAINS", "default_opset"]

# The names of ONNX's default operator domain.
DEFAULT_DOMAINS = ("", "ai.onnx")


def default_opset(model):
    """Version of the model's opset import of the default ONNX domain ("" or
    "ai.onnx"), None when it imports none. Entries of other domains (say
    ai.onnx.ml) may stand before it."""
    for entry in model.opset_import:
        if entry.domain in DEFAULT_DOMAINS:
            return entry.version
    return None


class Operand:
    """Record of one tensor of an ``IRGraph``."""

    def __init__(self):
        self.input = None  # producing node, None for a graph input
        self.outputs = []  # consuming nodes, once per reading input slot
        self.shape = []  # dimensions, None where unknown; [] until known
        self.dtype = None  # NumPy dtype, None until known
        self.used_cnt = 0  # scratch counter of _create_can_frees


# Float8, bfloat16 and sub-byte types whose values ONNX keeps as bit patterns
# (packed for the sub-byte ones) in ``int32_data``.
_BIT_PATTERN_TYPES = frozenset(
    getattr(onnx.TensorProto, n) for n in (
        "FLOAT16", "BFLOAT16", "FLOAT8E4M3FN", "FLOAT8E4M3FNUZ", "FLOAT8E5M2",
        "FLOAT8E5M2FNUZ", "FLOAT8E8M0", "UINT4", "INT4", "FLOAT4E2M1", "UINT2",
        "INT2", "FLOAT6E2M3", "FLOAT6E3M2")
    if hasattr(onnx.TensorProto, n))


# Element types whose raw data is their values' bytes in little-endian order,
# as NumPy holds them.
_WHOLE_BYTE_DTYPES = frozenset(np.dtype(t) for t in (
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
    np.float16, np.float32, np.float64))

# Element types whose raw data ``read_array`` reads as it stands.
_READ_AS = frozenset((onnx.TensorProto.FLOAT, onnx.TensorProto.DOUBLE, onnx.TensorProto.FLOAT16,
                      onnx.TensorProto.INT8, onnx.TensorProto.UINT8, onnx.TensorProto.INT16,
                      onnx.TensorProto.UINT16, onnx.TensorProto.INT32, onnx.TensorProto.UINT32,
                      onnx.TensorProto.INT64, onnx.TensorProto.UINT64))

# Types that ONNX packs several to a byte.
_PACKED_TYPES = frozenset(
    getattr(onnx.TensorProto, n) for n in (
        "UINT4", "INT4", "FLOAT4E2M1", "UINT2", "INT2", "FLOAT6E2M3", "FLOAT6E3M2")
    if hasattr(onnx.TensorProto, n))


def _dims_of(value_info):
    """Dimension list of a value record: the dim_value, None where it is 0 (unset
    or symbolic); [] without shape."""
    return [d.dim_value if d.dim_value != 0 else None
            for d in value_info.type.tensor_type.shape.dim]


def _static_shape(value_info):
    """The fixed dimensions of a tensor's value record; None when the record
    has no shape or leaves a size open (or is no tensor's)."""
    if value_info.type.WhichOneof("value") != "tensor_type":
        return None
    tensor_type = value_info.type.tensor_type
    if not tensor_type.HasField("shape"):
        return None
    dims = []
    for d in tensor_type.shape.dim:
        if not d.HasField("dim_value") or d.dim_value < 0:
            return None
        dims.append(d.dim_value)
    return dims


def _set_static_shape(value_info, shape):
    dims = value_info.type.tensor_type.shape.dim
    del dims[:]
    for v in shape:
        dims.add().dim_value = int(v)


def _probe_array(elem_type, shape, rng):
    """An input of a shape-finding run: uniform values in [0, 1) for floating
    types, zeros (valid indices and sizes) for the others."""
    dtype = _np_dtype(elem_type)
    if np.issubdtype(dtype, np.floating):
        return rng.random(shape).astype(dtype)
    return np.zeros(shape, dtype)


def _subgraphs(node):
    for attr in node.attribute:
        if attr.type == onnx.AttributeProto.GRAPH:
            yield attr.g
        elif attr.type == onnx.AttributeProto.GRAPHS:
            yield from attr.graphs


def outer_reads(graph, names):
    """Appends to ``names`` the tensors that ``graph`` (a node's body) and its
    nested bodies read from enclosing scopes."""
    defined = set(i.name for i in graph.input)
    defined.update(t.name for t in graph.initializer)
    defined.update(t.values.name for t in graph.sparse_initializer)
    for node in graph.node:
        for name in node.input:
            if name and name not in defined and name not in names:
                names.append(name)
        inner = []
        for sub in _subgraphs(node):
            outer_reads(sub, inner)
        for name in inner:
            if name not in defined and name not in names:
                names.append(name)
        defined.update(node.output)
    for out in graph.output:
        if out.name not in defined and out.name not in names:
            names.append(out.name)


def _model_shell(opset, other_opsets=()):
    """A model without a graph, as ``onnx.helper.make_model`` makes one:
    the current IR version, producer "zq", one opset import of the default
    domain at ``opset`` (none when ``opset`` is None) followed by copies of
    the ``other_opsets`` entries of other domains."""
    model = onnx.ModelProto(ir_version=onnx.IR_VERSION, producer_name="zq")
    if opset is not None:
        model.opset_import.add().version = opset
    for entry in other_opsets:
        if entry.domain not in DEFAULT_DOMAINS:
            model.opset_import.add().CopyFrom(entry)
    return model


def _reads_stale(node, stale):
    """True where ``node`` reads a tensor of ``stale`` (the outputs of the
    pools settled since the last inference of shapes, and what is computed
    from them), whose shape record may be wrong; its outputs join them."""
    if stale.isdisjoint(node.input):
        return False
    stale.update(node.output)
    return True


def _shape_records(graph):
    """The shape record of each tensor name of ``graph``: its input's, else
    its value_info's, else its output's."""
    infs = {}
    for records in (graph.input, graph.value_info, graph.output):
        for vi in records:
            infs.setdefault(vi.name, vi)
    return infs


def _settled_layer(graph):
    """Whether the one-node layer graph ``graph`` is what the checker and
    shape inference would leave as it stands: a node of the default domain
    without bodies, whose every output is a graph output, and fixed types
    and sizes on every graph input and output. The graph IR's own model is
    checked and inferred as a whole (``rebuild``), so its records of the
    layer's tensors are the ones inference gives; inference of the layer
    alone could only add records (of an output that is not declared, of a
    tensor inside a body) or fill open sizes, and the checker sees a node
    the whole model's check passed."""
    if len(graph.node) != 1:
        return False
    node = graph.node[0]
    if node.domain not in DEFAULT_DOMAINS or node.op_type in custom_ops:
        return False
    if any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS) for a in node.attribute):
        return False
    declared = {vi.name for vi in graph.output}
    if any(name and name not in declared for name in node.output):
        return False
    for vi in list(graph.input) + list(graph.output):
        if _static_shape(vi) is None or vi.type.tensor_type.elem_type == onnx.TensorProto.UNDEFINED:
            return False
    return True


def implicit_inputs(node):
    """Tensors that the bodies of a control-flow node (If, Loop, Scan, ...) read
    from the graph around it, in order of first use; [] for other nodes."""
    if not node.attribute:
        return []
    names = []
    for sub in _subgraphs(node):
        outer_reads(sub, names)
    return names


def _np_dtype(elem_type):
    """NumPy dtype of an ONNX element type; KeyError for a code without one."""
    return TENSOR_TYPE_TO_NP_TYPE[elem_type]


def _count(shape):
    n = 1
    for d in shape:
        n *= d
    return n


def _values_equal(a, b):
    """Equality of two attribute values: numbers by value, lists element by
    element, messages by content, arrays by shape and values."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)):
            return False
        return a.shape == b.shape and bool(np.array_equal(a, b))
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_values_equal(x, y) for x, y in zip(a, b))
    return a == b


def _guarded(check, model):
    """Runs one of the model checks; a refusal is reported (and raised)
    through the package logger."""
    try:
        check(model)
    except onnx_guard.ModelError as err:
        qelvLog.e(str(err))


# Graph IRs made from the model of another graph IR (``deepcopy``) skip the
# checks for models from outside. The next graph IR made from a model handed
# over to it (a copy made for it, a model its caller read and does not use
# again) owns that model from the start.
_construction = threading.local()


@contextlib.contextmanager
def _from_checked_model(owned=False):
    _construction.checked = True
    _construction.owned = owned
    try:
        yield
    finally:
        _construction.checked = False
        _construction.owned = False


@contextlib.contextmanager
def model_handed_over():
    """The first graph IR made in this block owns the model it is given:
    the caller hands the model over and does not read it again, so the IR's
    first shape inference writes its records into it instead of copying
    every weight into a new model. Graph IRs made after it in the block
    (from models of other owners) are made as usual."""
    _construction.owned = True
    try:
        yield
    finally:
        _construction.owned = False


# Names of quantisation parameters: the cleaning keeps such initializers and
# graph inputs even when nothing reads them.
QUANT_PARAM_SUFFIXES = ("_quant_min", "_quant_max", "_quant_zero_point", "_quant_scale")


# Arrays of at least this many bytes are stored from a buffer of their wire
# form (``wire_form``).
_ANNOTATION_COPY_BYTES = 1 << 20

# Initializers whose values are at least this large, and of more elements
# than any that shape inference reads (``onnx_guard.large_constants``), stay
# out of the copy that the build annotates for the compiler (see
# ``annotation_copy``). Below 1 MiB as well: MiniLM's copy held 15.5 MB of its
# constants of 64 KiB to 1 MiB, serialised once more beside them while the
# saved graph was written (its build peaked there, at 519 MB; 491 MB with
# them left out).
_ANNOTATION_LEAVE_OUT_BYTES = 64 << 10


_TRIM = []


def _copy_without_spilled(model, records):
    """A copy of ``model``; without the initializers that ``records`` (of
    ``_spilled_records``) wrote out, where it is not None."""
    if records is None:
        fresh = onnx.ModelProto()
        fresh.CopyFrom(model)
        return fresh
    from . import model_wire

    return model_wire.copy_leaving_out(model, [position for position, _ in records.spans])


# A model of at least this many bytes of weights leaves heap holes worth
# handing back to the system (``return_free_memory``) between the stages of
# a build, and calibration outputs worth writing over their inputs; a smaller
# one's would cost more page faults than they save.
LARGE_MODEL_BYTES = 32 << 20


def return_free_memory():
    """Hands the pages that the C allocator holds free back to the system
    (glibc's malloc_trim; nothing where there is none). A compaction frees a
    whole message of weights, much of it in the middle of the heap, where
    the allocator keeps it resident and later large blocks seldom fit."""
    if not _TRIM:
        trim = None
        if sys.platform.startswith("linux"):
            import ctypes

            try:
                trim = ctypes.CDLL(None).malloc_trim
                trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
            except (OSError, AttributeError):
                trim = None
        _TRIM.append(trim)
    if _TRIM[0] is not None:
        _TRIM[0](0)


def resident_bytes():
    """The resident size of this process in bytes (Linux's
    /proc/self/statm), or None where it cannot be read."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * _page_size()
    except (OSError, ValueError, IndexError):
        return None


def _page_size():
    try:
        return os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return 4096


def value_bytes(tensor):
    """The bytes of the values of ``tensor`` by its element type and
    dimensions (0 for the types that are not whole bytes per element): what
    protobuf holds for them, counted without serialising the tensor."""
    return (onnx_guard.element_size(tensor.data_type) or 0) * _count(tensor.dims)


def _remove_first_equal(field, entries):
    """Removes from the repeated message ``field``, for each message of
    ``entries``, the first element equal in content to it. Positions are found
    by name first, so large lists are not compared element by element."""
    if not entries:
        return
    by_name = {}
    for i, e in enumerate(field):
        by_name.setdefault(e.name, []).append(i)
    doomed = set()
    for entry in entries:
        for i in by_name.get(entry.name, ()):
            if i not in doomed and field[i] == entry:
                doomed.add(i)
                break
        else:
            raise ValueError("remove(x): x not in container")
    for i in sorted(doomed, reverse=True):
        del field[i]


# Packed fields of fixed-width values: element type -> (field number,
# little-endian dtype of the wire form).
_PACKED_FIXED = {
    onnx.TensorProto.FLOAT: (4, "<f4"),
    onnx.TensorProto.DOUBLE: (10, "<f8"),
}


# Float element types stored in a typed field of their own: element type ->
# (field name, dtype).
_TYPED_FLOAT_FIELDS = {
    onnx.TensorProto.FLOAT: ("float_data", np.float32),
    onnx.TensorProto.DOUBLE: ("double_data", np.float64),
}


def typed_float_values(const):
    """The values of the float or double tensor ``const`` whose data is in
    its typed field, as a new array (the values ``numpy_helper.to_array``
    gives, copied once, where it copies them twice: a weight of 400 MB
    would be held three times); None for any other tensor."""
    field = _TYPED_FLOAT_FIELDS.get(const.data_type)
    if field is None or const.HasField("raw_data") or const.data_location == onnx.TensorProto.EXTERNAL:
        return None
    return np.array(getattr(const, field[0]), dtype=field[1]).reshape(tuple(const.dims))


def tensor_array(const):
    """A new array holding the values of the tensor ``const`` (None for
    None); a tensor without dimensions gives a 0-dimensional array."""
    from onnx import numpy_helper

    if const is None:
        return None
    if (len(const.dims) == 0 and const.HasField("raw_data")
            and const.data_type not in _PACKED_TYPES):
        np_dtype = _np_dtype(const.data_type)
        arr = np.frombuffer(const.raw_data, dtype=np_dtype)
        return arr.reshape(()).copy()
    arr = typed_float_values(const)
    if arr is not None:
        return arr
    return np.array(numpy_helper.to_array(const), copy=True)


def tensor_view(const):
    """The values of the tensor ``const`` as an array that is only read: for
    raw data, a read-only view of the one copy of the bytes that protobuf
    hands out (``tensor_array`` copies those once more); otherwise
    ``tensor_array``'s array."""
    if (const is not None and len(const.dims) > 0 and const.HasField("raw_data")
            and const.data_type not in _PACKED_TYPES and const.data_type in _READ_AS
            and const.data_location != onnx.TensorProto.EXTERNAL):
        dtype = np.dtype(_np_dtype(const.data_type)).newbyteorder("<")
        shape = tuple(const.dims)
        data = const.raw_data
        if len(data) == _count(shape) * dtype.itemsize:
            return np.frombuffer(data, dtype=dtype).reshape(shape)
    return tensor_array(const)


def _fill_tensor(tensor, name, code, arr, wire=None):
    """Makes the empty ``tensor`` (a new entry of a model's initializers, or
    one just cleared) the tensor that ``onnx.helper.make_tensor(name, code,
    arr.shape, arr.reshape(-1))`` builds, values in the typed field. Float
    and double values are parsed into it as the packed field they are stored
    in, in one piece, instead of one Python number at a time (large weights
    take seconds otherwise), and straight into the model: no tensor of its
    own is made and then copied in. ``wire``: the wire form of the values
    when the caller has it already (``wire_form``)."""
    packed = _PACKED_FIXED.get(code)
    if packed is None or arr.size == 0:
        tensor.CopyFrom(onnx.helper.make_tensor(name, code, list(arr.shape), arr.reshape(-1)))
        return
    tensor.name = name
    tensor.data_type = code
    tensor.dims.extend(arr.shape)
    tensor.MergeFromString(_packed_values(code, arr) if wire is None else wire)


def wire_form(arr):
    """(the wire form of the values of the float or double array ``arr``, as
    ``set_const`` stores them, and an array of those values that lives in that
    buffer), for an array of at least ``_ANNOTATION_COPY_BYTES``; None for
    any other. A caller that holds the values anyway hands both to
    ``set_const`` and keeps the view in place of ``arr``: once ``arr`` is
    gone, the values are held twice while they are stored, not three times."""
    code = NP_TYPE_TO_TENSOR_TYPE.get(arr.dtype) if arr.dtype in NP_TYPE_TO_TENSOR_TYPE else None
    if code not in _PACKED_FIXED or arr.nbytes < _ANNOTATION_COPY_BYTES or arr.dtype.byteorder == ">":
        return None
    wire = _packed_values(code, arr)
    offset = len(wire) - arr.nbytes
    return wire, np.frombuffer(wire, dtype=arr.dtype, offset=offset).reshape(arr.shape)


def _packed_values(code, arr):
    """The wire form of the values of ``arr`` as the packed typed field of
    the float or double type ``code``, written into one buffer: the values
    are copied once, not into an array and then into the joined bytes (nor
    first into a contiguous array when ``arr`` is a strided view, such as a
    tile of a weight)."""
    field, wire_dtype = _PACKED_FIXED[code]
    wire_dtype = np.dtype(wire_dtype)
    size = arr.size * wire_dtype.itemsize
    head = encode_varint(field << 3 | 2) + encode_varint(size)
    out = bytearray(len(head) + size)
    out[:len(head)] = head
    np.frombuffer(out, dtype=wire_dtype, offset=len(head)).reshape(arr.shape)[...] = arr
    return out


# The fields of a float or double tensor as ``_fill_tensor`` writes it: one
# of these holds nothing that a rewrite of its values or dimensions keeps.
_PLAIN_FLOAT_FIELDS = {
    onnx.TensorProto.FLOAT: frozenset(("name", "data_type", "dims", "float_data")),
    onnx.TensorProto.DOUBLE: frozenset(("name", "data_type", "dims", "double_data")),
}


def _plain_float_tensor(tensor, code=None):
    """True when ``tensor`` (of the element type ``code``, when given) is a
    float or double tensor with values, as ``_fill_tensor`` writes it: its
    values and dimensions may then be rewritten where they are, the field
    keeping its memory, and it ends up as the tensor written anew."""
    fields = _PLAIN_FLOAT_FIELDS.get(tensor.data_type)
    if fields is None or (code is not None and tensor.data_type != code):
        return False
    listed = onnx_guard.set_field_names(tensor)
    return any(name in ("float_data", "double_data") for name in listed) and all(
        name in fields for name in listed)


def _raw_float_tensor(tensor):
    """True when ``tensor`` is a float or double tensor that holds its
    values as raw data and nothing but its name, element type and
    dimensions besides."""
    if tensor.data_type not in _PACKED_FIXED or not tensor.HasField("raw_data"):
        return False
    return all(name in ("name", "data_type", "dims", "raw_data") for name in onnx_guard.set_field_names(tensor))


def _typed_from_raw(tensor, shape, size):
    """Writes the tensor of raw float data ``tensor`` (``_raw_float_tensor``)
    anew as ``set_const`` writes it with the dimensions ``shape``, its
    ``size`` raw bytes made the packed field as they are (both are
    little-endian; the values are not read into an array on the way, which
    held a large weight once more). False, changing nothing, when its raw
    data is not ``size`` bytes."""
    code = tensor.data_type
    raw = tensor.raw_data
    if len(raw) != size:
        return False
    # Joined, not copied into a buffer of the whole size: a bytearray's
    # slice assignment takes a copy of the bytes first.
    wire = encode_varint(_PACKED_FIXED[code][0] << 3 | 2) + encode_varint(size) + raw
    del raw
    name = tensor.name
    tensor.Clear()
    tensor.name = name
    tensor.data_type = code
    tensor.dims.extend(shape)
    tensor.MergeFromString(wire)
    return True


def _refill_values(tensor, code, arr, wire=None):
    """Writes the values of ``arr`` into the plain float or double
    ``tensor`` (see ``_plain_float_tensor``) in place of its own, and its
    dimensions. The field is emptied, not cleared: protobuf keeps its memory
    for the new values, where a cleared field or a new tensor takes more (and
    the old memory stays with the model until the whole message goes)."""
    field = _TYPED_FLOAT_FIELDS[code][0]
    del getattr(tensor, field)[:]
    del tensor.dims[:]
    tensor.dims.extend(arr.shape)
    tensor.MergeFromString(_packed_values(code, arr) if wire is None else wire)


# Initializers of at least this many bytes go through the scratch file of
# ``IRGraph.compact``.
_SPILL_BYTES = 1 << 20

# Fewer bytes of let-go values than this, or than one ``_COMPACT_STALE_SHARE``
# of the values the model holds, are not worth a compaction of the model in
# the middle of the rewrites (``IRGraph.worth_compacting``). The rewrites of a
# trained model's weights let go of them all once: at a quarter, the let-go
# values and the replacements' memory took light ResNet-50's fuse_ops to
# 285-294 MiB with its weights loaded from a file, at an eighth 265-266, for
# about 0.5 s of compactions more.
_COMPACT_STALE_BYTES = 8 << 20
_COMPACT_STALE_SHARE = 8


class _Spill:
    """The records of initializers written to a scratch file: iterating
    gives (position, record) pairs, one record read at a time."""

    def __init__(self, scratch, spans, typed=()):
        self.scratch = scratch
        self.spans = spans  # (position, size) in the order written
        self.typed = typed  # the names of tensors of raw data written as typed values

    def __iter__(self):
        self.scratch.seek(0)
        for position, size in self.spans:
            data = self.scratch.read(size)
            if len(data) != size:
                qelvLog.e("The weights of the graph IR could not be read back from its scratch file.")
            yield position, data
            del data  # the next record is read once this one is parsed


def _write_record(out, tensor, typed=False):
    """Writes the record of ``tensor`` to the file ``out`` and returns its
    size. A plain float or double tensor (``_plain_float_tensor``) is
    written as its other fields and then its packed values from one array
    of them, and one of raw data as its other fields and its bytes
    (protobuf would hold the record twice while it serialises it); parsed,
    the record gives the same tensor. ``typed``: a float or double tensor of
    raw data is written with its bytes as its typed field
    (``model_wire.record_pieces``)."""
    from . import model_wire

    if not _plain_float_tensor(tensor):
        parts = model_wire.record_pieces(tensor, typed)
        if parts is None:
            parts = [tensor.SerializeToString()]
        size = 0
        for part in parts:
            out.write(part)
            size += len(part)
        return size
    field, wire_dtype = _PACKED_FIXED[tensor.data_type]
    arr = typed_float_values(tensor).astype(wire_dtype, copy=False)
    shell = onnx.TensorProto()
    onnx_guard.copy_fields(tensor, shell, onnx_guard.VALUE_FIELDS)
    shell = shell.SerializeToString()
    head = encode_varint(field << 3 | 2) + encode_varint(arr.nbytes)
    out.write(shell)
    out.write(head)
    out.write(memoryview(arr.reshape(-1)).cast("B"))
    return len(shell) + len(head) + arr.nbytes


@contextlib.contextmanager
def _spilled_records(initializers, typed=None):
    """The records of the ``initializers`` of ``_SPILL_BYTES`` or more,
    written to a scratch file that lasts as long as the context (``_Spill``);
    None when there are none or no scratch file can be written. ``typed``:
    names whose tensors of raw float data are written as typed values
    (``_write_record``; ``_Spill.typed`` lists those written)."""
    import tempfile

    # The size of the values by their dimensions: protobuf would serialise a
    # tensor to count its bytes.
    positions = [i for i, t in enumerate(initializers)
                 if (onnx_guard.element_size(t.data_type) or 0) * _count(t.dims) >= _SPILL_BYTES]
    scratch = None
    try:
        try:
            if positions:
                scratch = tempfile.TemporaryFile()
                spans = []
                written = []
                for i in positions:
                    tensor = initializers[i]
                    as_typed = bool(typed) and tensor.name in typed
                    spans.append((i, _write_record(scratch, tensor, as_typed)))
                    if as_typed:
                        written.append(tensor.name)
                del tensor
                scratch.flush()
        except OSError:
            positions = None
        # The caller lets go of the message while the records are read back.
        del initializers
        yield _Spill(scratch, spans, written) if positions else None
    finally:
        # On every way out, an interrupt or an error while the records are
        # written included: the file has no name, closing it frees its space.
        if scratch is not None:
            scratch.close()


def _setting(name):
    """An attribute of the graph IR that is the field ``name`` of its build
    record (``IRGraph.settings``)."""
    return property(lambda ir: getattr(ir.settings, name), lambda ir, value: setattr(ir.settings, name, value),
                    doc="The build record's ``{}``.".format(name))


class IRGraph:
    """Graph IR over an ONNX model; see the module docstring."""

    npu_target = _setting("npu_target")
    opt_level = _setting("opt_level")
    qat = _setting("qat")
    do_quantization = _setting("do_quantization")
    quantize_dtype = _setting("quantize_dtype")
    expand_batch_size = _setting("expand_batch_size")

    def __init__(self, onnx_model, opt_level=3, check=False, qat=False,
                 npu_target="lite", settings=None):
        """``settings``: the build's record (``BuildSettings``) that the IR
        shares with its session; without one the IR holds a record of its
        own made of ``opt_level``, ``qat`` and ``npu_target``."""
        self.model = onnx_model
        # True once self.model is the IR's own (the copy made by the first
        # shape inference, or a model handed over to it: ``deepcopy``,
        # ``model_handed_over``), which may then be inferred in place.
        self._owns_model = getattr(_construction, "owned", False)
        _construction.owned = False
        self.operands = {}
        self.inputs = []
        self.inputs_with_const = []
        self.consts = []
        self.outputs = []
        self.can_frees = []
        self.has_custom_op = False
        # The bytes of the values that the model has let go of (initializers
        # removed or written anew) since it was last compacted: protobuf
        # still holds them.
        self.stale_bytes = 0
        # Large constants of raw float data whose values the next compaction
        # puts into their typed field (``reshape_const``).
        self._typed_later = set()
        self.graph = None
        self.node = None
        if settings is None:
            settings = BuildSettings(npu_target=npu_target, opt_level=opt_level, qat=qat, expand_batch_size=1)
        self.settings = settings
        self.check = check
        self.op_convert_history = {}
        # The grouped convolutions that the rewrites made dense: (node name,
        # groups, own weights, dense weights), for the build to tell.
        self.dense_groups = []
        # A model from outside is checked before anything reads it, and its
        # first shape inference runs where a crash of onnx cannot take this
        # process with it.
        outside = not getattr(_construction, "checked", False)
        if outside:
            _guarded(onnx_guard.check_text, onnx_model)
            _guarded(onnx_guard.check_structure, onnx_model)
            _guarded(onnx_guard.check_attributes, onnx_model)
            _guarded(onnx_guard.check_records, onnx_model)
        with onnx_guard.isolated(outside):
            try:
                self.rebuild()
            except onnx.shape_inference.InferenceError as err:
                if not outside:
                    raise
                qelvLog.e("ONNX shape inference refuses the model: {}".format(onnx_guard.one_line(err)))
        self._owns_model = self._owns_model or self.model is not onnx_model

    # ------------------------------------------------------------------ tables

    def _create_can_frees(self):
        """Appends to ``can_frees`` one list per node: the input tensors whose
        last reader, in node order, is that node. Constants, the empty name and
        graph outputs are never listed, so a layer-by-layer run that releases
        them after each node never drops a tensor that is still needed."""
        operands = self.operands
        for op in operands.values():
            op.used_cnt = 0
        nodes = self.model.graph.node
        last_reader = {}
        reads = []
        for i, node in enumerate(nodes):
            for name in node.input:
                if name in operands:
                    operands[name].used_cnt += 1
                    last_reader[name] = i
            # Tensors that a control-flow body reads from this graph are read
            # by its node too: they must live until it has run.
            implicit = implicit_inputs(node)
            for name in implicit:
                if name in operands:
                    last_reader[name] = i
            reads.append(list(node.input) + implicit)
        keep = set(self.consts)
        keep.update(self.outputs)
        keep.add("")
        for i, names in enumerate(reads):
            frees = []
            listed = set()
            for name in names:
                if (last_reader.get(name) == i and name not in keep
                        and name not in listed):
                    listed.add(name)
                    frees.append(name)
            self.can_frees.append(frees)

    def infer_shapes(self, model, check=True, scratch=False):
        """Runs ONNX shape inference on ``model`` with file descriptor 2 of the
        process silenced, retries without the declared output shapes when that
        fails, and lets the custom operator registry give shapes around custom
        nodes. With ``check`` the model's structure is checked first (the ONNX
        checker, shapes and custom nodes allowed; see ``onnx_guard``): onnx's
        inference must not see a malformed graph. Returns the inferred model;
        callers continue with it. It is a new object, except for the IR's own
        model (``self.model`` once it is no longer the caller's object): that
        one gets the inferred records in place, so that its weights are
        neither copied nor serialised. The model the IR was made from is
        never edited by the passes: its first inference gives the IR its own
        copy. ``scratch``: ``model`` is one the caller made for this call,
        which gets the records in place as well."""
        in_place = scratch or (model is self.model and getattr(self, "_owns_model", False))

        class suppress_stderr:
            """Points descriptor 2 at the null device while entered; restores it
            on every way out."""

            def __init__(self):
                self.null_fd = os.open(os.devnull, os.O_RDWR)
                try:
                    self.save_fd = os.dup(2)
                except OSError:
                    os.close(self.null_fd)
                    raise

            @staticmethod
            def _flush():
                # Text the process already wrote goes where it was meant to.
                try:
                    sys.stderr.flush()
                except Exception:
                    pass

            def __enter__(self):
                self._flush()
                try:
                    os.dup2(self.null_fd, 2)
                except OSError:
                    os.close(self.null_fd)
                    os.close(self.save_fd)
                    raise

            def __exit__(self, exc_type, exc, tb):
                self._flush()
                os.dup2(self.save_fd, 2)
                os.close(self.null_fd)
                os.close(self.save_fd)
                if (exc_type is not None and issubclass(exc_type, ValueError) and exc.args
                        and not issubclass(exc_type, onnx_guard.ModelError)):
                    # An error reported while silenced (a custom node without
                    # an input shape, a custom type that is not available)
                    # never reached the terminal: show it now.
                    qelvLog.e("infer_shapes: " + str(exc.args[0]), False, show_func=False)
                return False

        if check:
            _guarded(onnx_guard.check_structure, model)
        try:
            with suppress_stderr():
                inferred = self._infer_silenced(model, in_place)
        except onnx_guard.ModelError as err:
            qelvLog.e(str(err))
        return inferred

    def _infer_silenced(self, model, in_place=False):
        """The inference steps of ``infer_shapes``, run while standard error
        is silenced; returns the inferred model."""
        infer = onnx_guard.infer_shapes_into if in_place else onnx_guard.infer_shapes
        try:
            inferred = infer(model)
        except onnx_guard.ModelError:
            raise  # a crash of the inference: no retry
        except Exception:
            # Declared output shapes that contradict the graph make the
            # inference fail: retry without them. If the retry fails too,
            # the caller's model gets its declarations back.
            saved = []
            for out in model.graph.output:
                if out.type.HasField("tensor_type"):
                    tt = out.type.tensor_type
                    shape = None
                    if tt.HasField("shape"):
                        shape = onnx.TensorShapeProto()
                        shape.CopyFrom(tt.shape)
                    saved.append((tt, shape))
                    tt.ClearField("shape")
            try:
                inferred = infer(model)
            except Exception:
                for tt, shape in saved:
                    if shape is not None:
                        tt.shape.CopyFrom(shape)
                raise
        return update_model_value_info(self, inferred)[0]

    def _clean_model(self, deep_clean):
        """Tidies ``model`` before the tables are derived from it: every
        initializer gets a graph input of its dimensions; graph inputs,
        initializers and value information that nothing uses are dropped
        (initializers and inputs named like quantisation parameters are kept);
        with ``deep_clean`` all value information goes; then shape inference runs
        and ``Split`` outputs that it left without dimensions are filled in.
        Returns 0."""
        graph = self.model.graph

        def is_quant_name(name):
            return name.endswith(QUANT_PARAM_SUFFIXES)

        inputs_inf = {}  # name -> [entry, remove]
        for inp in graph.input:
            inputs_inf[inp.name] = [inp, not is_quant_name(inp.name)]

        consts_inf = {}
        for init in graph.initializer:
            consts_inf[init.name] = [init, not is_quant_name(init.name)]
            rec = inputs_inf.get(init.name)
            if rec is not None and list(init.dims) != _dims_of(rec[0]):
                # A graph input that does not match its initializer is replaced
                # by one made from the initializer, at the end of the list.
                graph.input.remove(rec[0])
                del inputs_inf[init.name]
            if init.name not in inputs_inf:
                graph.input.append(onnx.helper.make_tensor_value_info(
                    init.name, init.data_type, list(init.dims)))
                inputs_inf[init.name] = [graph.input[len(graph.input) - 1], True]

        values_inf = {}
        if not deep_clean:
            for vi in graph.value_info:
                values_inf[vi.name] = [vi, True]

        valid_names = []
        seen = set()
        valid_opers = set()
        for node in graph.node:
            # Names that a control-flow body reads from this graph are in use
            # as much as the node's own inputs.
            for name in list(node.input) + implicit_inputs(node):
                if name == "":
                    continue
                if name not in seen:
                    seen.add(name)
                    valid_names.append(name)
                    if not deep_clean and name not in consts_inf:
                        valid_opers.add(name)
        for out in graph.output:
            if out.name not in seen:
                seen.add(out.name)
                valid_names.append(out.name)

        for name in valid_names:
            if name in inputs_inf:
                inputs_inf[name][1] = False
            if name in consts_inf:
                consts_inf[name][1] = False
            if not deep_clean and name in values_inf and name in valid_opers:
                values_inf[name][1] = False

        _remove_first_equal(graph.input,
                            [r[0] for r in inputs_inf.values() if r[1]])
        dropped = [r[0] for r in consts_inf.values() if r[1]]
        self.stale_bytes += sum(value_bytes(t) for t in dropped)
        _remove_first_equal(graph.initializer, dropped)
        if not deep_clean:
            _remove_first_equal(graph.value_info,
                                [r[0] for r in values_inf.values() if r[1]])
        else:
            del graph.value_info[:]

        self.model = self.infer_shapes(self.model)
        # A settled pool can hold other windows than onnx's inference gave
        # it, so the pools behind it wait for the next inference of shapes:
        # each round settles only the pools that no pool before them would
        # change (a first settling of the round on a copy of the graph finds
        # them).
        while True:
            stale = self._settled_on_a_copy()
            if not (self._settle_same_pools(stale) | self._settle_wide_pools(stale) |
                    self._settle_ceil_pools(stale)):
                break
            self.model = self.infer_shapes(self.model)

        while self._repair_split_outputs():
            self.model = self.infer_shapes(self.model)
        return 0

    def _settled_on_a_copy(self):
        """The tensors whose shape records a settling of the pools would make
        wrong: the outputs of the pools it changes and of what is computed
        from them, found by settling a copy of the graph (its nodes and
        shape records, not its constants)."""
        model = self.model
        probe = onnx.ModelProto()
        probe.ir_version = model.ir_version
        probe.opset_import.extend(model.opset_import)
        for field in ("node", "input", "output", "value_info"):
            getattr(probe.graph, field).extend(getattr(model.graph, field))
        stale = set()
        self.model = probe
        try:
            self._settle_same_pools(stale)
            self._settle_wide_pools(stale)
            self._settle_ceil_pools(stale)
        finally:
            self.model = model
        return stale

    def _settle_same_pools(self, stale):
        """Gives every MaxPool and AveragePool of ``auto_pad`` SAME_UPPER or
        SAME_LOWER the explicit pads of its windows. The output holds
        ceil(input / stride) windows along each axis whatever ``ceil_mode``
        says, as ONNX Runtime computes it (onnx's inference of the older pool
        versions counts one more with ``ceil_mode`` 1). The padding is the
        kernel's reach past the input, (output - 1) * stride + kernel -
        input, its odd unit at the end for SAME_UPPER and at the start for
        SAME_LOWER; a padding below 0 (a stride past the kernel) leaves what
        the last window does not reach unread. On an undilated axis the
        explicit form rounds down to the same count, so ``ceil_mode``
        becomes 0. A padding so far below 0 that the first window starts
        inside the input (ONNX Runtime starts it there) puts a Slice of the
        input from there on before the pool. Refused: a dilated kernel whose
        end padding would have to be below 0 to give ONNX Runtime's count.
        True when a pool was changed."""
        graph = self.model.graph
        infs = _shape_records(graph)
        changed, crop_before = [], {}
        for index, node in enumerate(graph.node):
            if _reads_stale(node, stale) or node.op_type not in ("MaxPool", "AveragePool") or not node.input or \
                    node.input[0] not in infs:
                continue
            attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
            auto_pad = attrs.get("auto_pad", b"NOTSET")
            if auto_pad not in (b"SAME_UPPER", b"SAME_LOWER"):
                continue
            dims = _dims_of(infs[node.input[0]])[2:]
            kernel = list(attrs.get("kernel_shape", []))
            n = len(kernel)
            strides = list(attrs.get("strides", [1] * n))
            dilations = list(attrs.get("dilations", [1] * n))
            if (n == 0 or len(dims) != n or len(strides) != n or len(dilations) != n
                    or any(not isinstance(d, int) or d <= 0 for d in dims) or min(strides) <= 0):
                continue
            rounding = math.ceil if attrs.get("ceil_mode", 0) else math.floor
            dilated = any(d != 1 and size > 1 for d, size in zip(dilations, kernel))
            explicit = rounding if dilated else math.floor
            begins, ends, crops = [], [], []
            for k in range(n):
                # ONNX Runtime measures the padding of a dilated pool by its
                # kernel's size, not its extent.
                total = (-(-dims[k] // strides[k]) - 1) * strides[k] + kernel[k] - dims[k]
                half = int(total / 2) if auto_pad == b"SAME_UPPER" else int((total + 1) / 2)
                # A dilated window reaches further than the padding counts
                # it: where the end padding is below 0 ONNX Runtime's count
                # may be one less than that of no end padding.
                span = dilations[k] * (kernel[k] - 1) + 1
                if rounding((dims[k] + total - span) / strides[k]) != \
                        explicit((dims[k] + half + max(0, total - half) - span) / strides[k]):
                    qelvLog.e("{} '{}' with auto_pad {} over input shape {} is not supported: along axis {} its "
                              "dilated kernel would need an end padding below 0".format(
                                  node.op_type, node.name or node.output[0], auto_pad.decode(),
                                  _dims_of(infs[node.input[0]]), k + 2))
                begins.append(max(0, half))
                ends.append(max(0, total - half))
                crops.append(max(0, -half))
            if any(crops):
                crop_before[index] = crops
            for a in list(node.attribute):
                if a.name in ("auto_pad", "pads"):
                    node.attribute.remove(a)
            node.attribute.extend([onnx.helper.make_attribute("auto_pad", "NOTSET"),
                                   onnx.helper.make_attribute("pads", begins + ends)])
            if not dilated:
                for a in node.attribute:
                    if a.name == "ceil_mode":
                        a.i = 0
            changed.append(node)
            stale.update(node.output)
        if not changed:
            return False
        if crop_before:
            self._crop_before_pools(crop_before)
        self._clear_shapes_from(changed)
        return True

    def _crop_before_pools(self, crop_before):
        """Puts a Slice before each pool of ``crop_before`` (its index:
        the elements to leave out at the start of each spatial axis): its
        windows start that far inside the input, where padding below 0 puts
        the first of them."""
        graph = self.model.graph
        opset = default_opset(self.model) or 12
        fresh = self.unique_name
        nodes = []
        for index, node in enumerate(graph.node):
            crops = crop_before.get(index)
            if crops:
                base = node.name or node.output[0]
                axes = [k + 2 for k, c in enumerate(crops) if c]
                starts = [c for c in crops if c]
                cropped = fresh(base + "_cropped")
                ends = [np.iinfo(np.int64).max] * len(axes)
                if opset >= 10:
                    inputs = [node.input[0]]
                    for what, values in (("starts", starts), ("ends", ends), ("axes", axes)):
                        const = fresh("{}_crop_{}".format(base, what))
                        graph.initializer.append(onnx.numpy_helper.from_array(np.array(values, np.int64), const))
                        inputs.append(const)
                    nodes.append(onnx.helper.make_node("Slice", inputs, [cropped], name=fresh(base + "_crop")))
                else:
                    nodes.append(onnx.helper.make_node("Slice", [node.input[0]], [cropped], name=fresh(base + "_crop"),
                                                       starts=starts, ends=ends, axes=axes))
                node.input[0] = cropped
            nodes.append(node)
        del graph.node[:]
        graph.node.extend(nodes)

    def _settle_wide_pools(self, stale):
        """Gives every MaxPool and AveragePool whose kernel reaches past its
        padded input along an axis a window that does not. There the output
        holds one window (the rounding of its size towards 0 gives it, where
        rounding down would give none), and ONNX Runtime pools it as follows:
        the positions past the end pad hold nothing; an average that counts
        the padding divides by the whole kernel without ceil_mode and by the
        padded input with it. So the kernel along that axis shrinks to the
        padded input, or, for an average that divides by the whole kernel,
        the end pad grows to it. A VALID pool so changed takes the explicit
        form of zero pads, which it computes as. Dilated axes are left
        alone. True when a pool was changed."""
        graph = self.model.graph
        infs = _shape_records(graph)
        changed = False
        for node in graph.node:
            if _reads_stale(node, stale) or node.op_type not in ("MaxPool", "AveragePool") or not node.input or \
                    node.input[0] not in infs:
                continue
            attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
            auto_pad = attrs.get("auto_pad", b"NOTSET")
            if auto_pad not in (b"NOTSET", b"", b"VALID"):
                continue
            dims = _dims_of(infs[node.input[0]])[2:]
            kernel = list(attrs.get("kernel_shape", []))
            n = len(kernel)
            strides = list(attrs.get("strides", [1] * n))
            dilations = list(attrs.get("dilations", [1] * n))
            # VALID pools as the explicit form of zero pads does.
            pads = [0] * 2 * n if auto_pad == b"VALID" else list(attrs.get("pads", [0] * 2 * n))
            if n == 0 or len(dims) != n or len(strides) != n or len(dilations) != n or len(pads) != 2 * n or \
                    any(not isinstance(d, int) or d <= 0 for d in dims):
                continue
            whole = node.op_type == "AveragePool" and attrs.get("count_include_pad", 0) and \
                not attrs.get("ceil_mode", 0)
            new_kernel, new_pads = list(kernel), list(pads)
            for k in range(n):
                plane = dims[k] + pads[k] + pads[k + n]
                # A kernel a stride or more past the plane leaves no window.
                if dilations[k] != 1 or kernel[k] <= plane or kernel[k] - plane >= strides[k]:
                    continue
                if whole:
                    new_pads[k + n] = kernel[k] - dims[k] - pads[k]
                else:
                    new_kernel[k] = plane
            if new_kernel == kernel and new_pads == pads:
                continue
            for a in list(node.attribute):
                if a.name in ("kernel_shape", "pads", "auto_pad"):
                    node.attribute.remove(a)
            node.attribute.extend([onnx.helper.make_attribute("kernel_shape", new_kernel),
                                   onnx.helper.make_attribute("pads", new_pads)])
            if auto_pad == b"VALID":
                node.attribute.append(onnx.helper.make_attribute("auto_pad", "NOTSET"))
            changed = True
            stale.update(node.output)
        return changed

    def _settle_ceil_pools(self, stale):
        """Gives ``ceil_mode`` 0 to every MaxPool and AveragePool whose
        rounding up would add a last window that starts on the end padding or
        past it. Such a window is dropped (as ONNX Runtime and onnx's newer
        pool versions do), which leaves exactly the windows of rounding down;
        onnx's inference of the older versions counts it, one row or column
        too many. Where another axis keeps the window that rounding up adds,
        that axis's end padding grows to the start of one more stride, so that
        rounding down counts it too: the padding adds nothing to a maximum,
        nor to an average that counts only the input's elements. An average
        that counts the padding, or a padding that would reach the kernel, is
        refused. The shape records behind each changed pool are cleared for
        the next inference. True when a pool was changed."""
        graph = self.model.graph
        infs = _shape_records(graph)
        changed, crop_before = [], {}
        for node in graph.node:
            if _reads_stale(node, stale) or node.op_type not in ("MaxPool", "AveragePool") or not node.input or \
                    node.input[0] not in infs:
                continue
            attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
            auto_pad = attrs.get("auto_pad", b"NOTSET")
            if not attrs.get("ceil_mode", 0) or auto_pad not in (b"NOTSET", b"", b"VALID"):
                continue
            dims = _dims_of(infs[node.input[0]])[2:]
            kernel = list(attrs.get("kernel_shape", []))
            n = len(kernel)
            if auto_pad == b"VALID":
                # VALID pads nothing and rounds as the explicit form with
                # zero pads does: the pool is given that form.
                for a in list(node.attribute):
                    if a.name in ("auto_pad", "pads"):
                        node.attribute.remove(a)
                node.attribute.extend([onnx.helper.make_attribute("auto_pad", "NOTSET"),
                                       onnx.helper.make_attribute("pads", [0] * 2 * n)])
                attrs["pads"] = [0] * 2 * n
                changed.append(node)
                stale.update(node.output)
            strides = list(attrs.get("strides", [1] * n))
            dilations = list(attrs.get("dilations", [1] * n))
            pads = list(attrs.get("pads", [0] * 2 * n))
            if (n == 0 or len(dims) != n or len(strides) != n or len(dilations) != n or len(pads) != 2 * n
                    or any(not isinstance(d, int) or d <= 0 for d in dims) or min(strides) <= 0):
                continue
            # Per axis: rounding up adds no window, adds one that is dropped,
            # or adds one that stays (then rounding down is not the same).
            drops, keeps = [], []
            for k in range(n):
                span = dims[k] + pads[k] + pads[k + n] - (dilations[k] * (kernel[k] - 1) + 1)
                if span < 0 or span % strides[k] == 0:
                    continue
                windows = span // strides[k] + 2  # rounded up
                if (windows - 1) * strides[k] >= dims[k] + pads[k]:
                    drops.append(k)
                else:
                    keeps.append(k)
            if not drops:
                continue
            if node not in changed:
                changed.append(node)
                stale.update(node.output)
            grown = list(pads)
            for k in keeps:
                span = dims[k] + pads[k] + pads[k + n] - (dilations[k] * (kernel[k] - 1) + 1)
                grown[k + n] += strides[k] - span % strides[k]
            if keeps:
                reason = None
                if node.op_type == "AveragePool" and attrs.get("count_include_pad", 0):
                    reason = "its average counts the padding"
                elif any(grown[k + n] >= kernel[k] for k in keeps):
                    reason = "the end padding that would keep it reaches the kernel"
                if reason:
                    qelvLog.e("{} '{}' with ceil_mode 1 over input shape {} is not supported: its last window "
                              "starts on the end padding along axis {} and is dropped, but stays along axis {}, "
                              "and {}".format(node.op_type, node.name or node.output[0], _dims_of(infs[node.input[0]]),
                                              ", ".join(str(k + 2) for k in drops),
                                              ", ".join(str(k + 2) for k in keeps), reason))
            for a in node.attribute:
                if a.name == "ceil_mode":
                    a.i = 0
            if keeps:
                for a in list(node.attribute):
                    if a.name == "pads":
                        node.attribute.remove(a)
                node.attribute.append(onnx.helper.make_attribute("pads", grown))
        if not changed:
            return False
        self._clear_shapes_from(changed)
        return True

    def _clear_shapes_from(self, changed):
        """Clears the shape records of every tensor computed from the
        outputs of the nodes ``changed``, for the next inference."""
        graph = self.model.graph
        readers = collections.defaultdict(list)
        for node in graph.node:
            for name in node.input:
                readers[name].append(node)
        stale, pending = set(), [o for node in changed for o in node.output if o]
        while pending:
            name = pending.pop()
            if name in stale:
                continue
            stale.add(name)
            for node in readers[name]:
                pending.extend(o for o in node.output if o)
        _remove_first_equal(graph.value_info, [vi for vi in graph.value_info if vi.name in stale])
        for out in graph.output:
            if out.name in stale and out.type.HasField("tensor_type"):
                out.type.tensor_type.ClearField("shape")

    def _repair_split_outputs(self):
        """Gives the outputs of the first ``Split`` node whose value information
        has no dimensions the shape that follows from the input shape and the
        split sizes. True when it repaired something."""
        model = self.model
        graph = model.graph
        infs = {}
        for vi in graph.value_info:
            infs[vi.name] = vi
        for vi in graph.input:
            infs[vi.name] = vi
        for vi in graph.output:
            infs[vi.name] = vi
        opset = default_opset(model)
        inits = None
        for node in graph.node:
            if node.op_type != "Split":
                continue
            targets = [(i, o) for i, o in enumerate(node.output)
                       if o in infs and len(infs[o].type.tensor_type.shape.dim) == 0]
            if not targets or len(node.input) == 0 or node.input[0] not in infs:
                continue
            in_shape = _dims_of(infs[node.input[0]])
            if not in_shape or opset is None:
                continue
            axis = self.get_attr(node, "axis")
            if axis is None:
                axis = 0
            if axis < 0:
                axis += len(in_shape)
            if not 0 <= axis < len(in_shape):
                continue
            if opset <= 12:
                split = self.get_attr(node, "split")
            else:
                split = None
                if len(node.input) > 1 and node.input[1] != "":
                    if inits is None:
                        inits = {t.name: t for t in graph.initializer}
                    t = inits.get(node.input[1])
                    if t is None:
                        continue
                    split = [int(v) for v in self.get_array(t).reshape(-1)]
            if not split:
                # Equal parts when the sizes are not given.
                n = len(node.output)
                if in_shape[axis] is None or n == 0 or in_shape[axis] % n:
                    continue
                split = [in_shape[axis] // n] * n
            dirty = False
            for i, o in targets:
                if i >= len(split):
                    continue
                out_shape = list(in_shape)
                out_shape[axis] = split[i]
                dims = infs[o].type.tensor_type.shape.dim
                for v in out_shape:
                    d = dims.add()
                    if v is not None:
                        d.dim_value = v
                dirty = True
            if dirty:
                return True
        return False

    def _sort_nodes(self):
        """Reorders ``model.graph.node`` so that every node follows the
        producers of its inputs, in the order of a depth-first walk from the
        graph inputs (ties broken by the current positions). Nodes that read no
        graph input or node output (Constant nodes, nodes of constants only)
        start walks of their own at their position. The list is left as it is
        when some node can never be placed (a cycle, a tensor that nothing
        produces) or when it already is in walk order."""

        class Opers:
            def __init__(self):
                self.input = 0
                self.outputs = []
                self.visited = False

        class Layers:
            def __init__(self):
                self.name = ""
                self.inputs = []
                self.outputs = []
                self.visited = False
                # Input slots whose tensor is not available yet: a node is
                # ready when this reaches 0, so readiness costs nothing per
                # producer however many inputs the node has.
                self.pending = 0

        def make_available(layers, oper):
            if oper.visited:
                return
            oper.visited = True
            for idx in oper.outputs:
                layers[idx].pending -= 1

        def _visit_nodes(layers, operands, orders, node_id):
            # Depth-first, with an explicit stack instead of recursion so that
            # chains as long as the node list do not exhaust the stack. Each
            # frame walks its node's outputs in order, making each available
            # just before its readers are tried.
            def enter(idx):
                layer = layers[idx]
                if layer.visited or layer.pending:
                    return None
                layer.visited = True
                orders.append(idx)
                return readers(layer)

            def readers(layer):
                for name in layer.outputs:
                    oper = operands[name]
                    make_available(layers, oper)
                    for idx in oper.outputs:
                        yield idx

            frame = enter(node_id)
            if frame is None:
                return
            stack = [frame]
            while stack:
                idx = next(stack[-1], None)
                if idx is None:
                    stack.pop()
                    continue
                frame = enter(idx)
                if frame is not None:
                    stack.append(frame)

        nodes = self.model.graph.node
        consts = set(self.consts)
        layers = []
        operands = {}
        for i, node in enumerate(nodes):
            layer = Layers()
            layer.name = node.name
            for name in list(node.input) + implicit_inputs(node):
                if name == "" or name in consts:
                    continue
                oper = operands.get(name)
                if oper is None:
                    oper = operands[name] = Opers()
                oper.outputs.append(i)
                layer.inputs.append(name)
            layer.pending = len(layer.inputs)
            for name in node.output:
                oper = operands.get(name)
                if oper is None:
                    oper = operands[name] = Opers()
                oper.input = i
                layer.outputs.append(name)
            layers.append(layer)

        # Roots: graph inputs by their first reader (inputs that no node reads
        # hold nothing back), and nodes that wait for nothing, by position.
        roots = []
        for name in self.inputs:
            oper = operands.get(name)
            if oper is not None and oper.outputs:
                roots.append((min(oper.outputs), 1, name))
        for i, layer in enumerate(layers):
            if not layer.inputs:
                roots.append((i, 0, ""))
        roots.sort()

        orders = []
        try:
            for pos, kind, name in roots:
                if kind == 0:
                    _visit_nodes(layers, operands, orders, pos)
                    continue
                oper = operands[name]
                make_available(layers, oper)
                for p in oper.outputs:
                    _visit_nodes(layers, operands, orders, p)
        except Exception:
            qelvLog.w("_visit_nodes fail, skip it!")
            return

        if len(orders) < len(nodes):
            return
        if all(orders[k] < orders[k + 1] for k in range(len(orders) - 1)):
            return
        ordered = []
        for p in orders:
            n = onnx.NodeProto()
            n.CopyFrom(nodes[p])
            ordered.append(n)
        del nodes[:]
        nodes.extend(ordered)

    def rebuild(self, deep_clean=False, sort_nodes=False):
        """Cleans the model (``_clean_model``; deeply when asked, or when a
        negative extent or a typeless value record was found), optionally sorts
        the nodes, and derives every table afresh: ``consts``, ``inputs``,
        ``inputs_with_const``, ``outputs``, ``operands`` (shapes and dtypes from
        the value records, producers and consumers from the nodes),
        ``can_frees``, ``graph`` and ``node``. Refuses a model that holds a
        ``SequenceConstruct`` node."""
        model = self.model
        graph = model.graph
        for node in graph.node:
            if node.op_type in custom_ops:
                self.has_custom_op = True
                break
            if node.op_type == "SequenceConstruct":
                qelvLog.e("The Op of '{}' is not supported yet, please remove it "
                          "and try again!".format(node.op_type))

        init_names = set(t.name for t in graph.initializer)
        for records in (graph.input, graph.output, graph.value_info):
            for rec in records:
                if rec.name in init_names:
                    continue
                if not rec.type.HasField("tensor_type"):
                    continue
                dims = rec.type.tensor_type.shape.dim
                if not any(d.dim_value < 0 for d in dims):
                    continue
                old = _dims_of(rec)
                for d in dims:
                    if d.dim_value < 0:
                        d.dim_value = 1
                new = _dims_of(rec)
                qelvLog.w("The shape {} of '{}' is not support! Try fix it to {}, "
                          "But may cause error!".format(
                              old, rec.name, new))
                deep_clean = True

        if not deep_clean:
            for vi in graph.value_info:
                if (vi.type.tensor_type.ByteSize() == 0
                        and vi.type.sequence_type.ByteSize() == 0):
                    qelvLog.w("The type of '{}' is wrong! Try clean it!".format(
                        vi.name))
                    deep_clean = True
                    break

        if sort_nodes:
            # Cleaning runs shape inference and the checker, which both need
            # the nodes in order: put them in order first, against the current
            # initializers and graph inputs.
            self.consts = [t.name for t in graph.initializer]
            init_names = set(self.consts)
            self.inputs = [i.name for i in graph.input if i.name not in init_names]
            self._sort_nodes()

        self._clean_model(deep_clean)
        # Constants that ``recycle_const`` replaced are gone now, as the
        # cleaning drops them: their names are free again.
        self._retired_names = set()
        self._derive_tables(sort_nodes)

    def _derive_tables(self, sort_nodes=False):
        """The tables of ``rebuild`` (``consts`` to ``node``), derived from the
        model as it stands."""
        model = self.model
        graph = model.graph
        self.consts = [t.name for t in graph.initializer]
        consts = set(self.consts)
        records = []
        self.inputs = []
        self.inputs_with_const = []
        for inp in graph.input:
            self.inputs_with_const.append(inp.name)
            if inp.name in consts:
                continue
            self.inputs.append(inp.name)
            records.append(inp)
        self.outputs = []
        for out in graph.output:
            self.outputs.append(out.name)
            records.append(out)
        records.extend(graph.value_info)

        self.operands = operands = {}
        for rec in records:
            name = rec.name
            if name in consts or name in operands:
                continue
            op = operands[name] = Operand()
            tt = rec.type.tensor_type
            if tt.ByteSize() > 0:
                op.shape = _dims_of(rec)
                elem = tt.elem_type
            elif rec.type.sequence_type.ByteSize() > 0:
                elem = rec.type.sequence_type.elem_type.tensor_type.elem_type
            else:
                elem = None
            if elem not in TENSOR_TYPE_TO_NP_TYPE:
                qelvLog.e("Unknow elem_type for {}!".format(name))
            op.dtype = _np_dtype(elem)

        if sort_nodes:
            self._sort_nodes()

        for node in graph.node:
            for name in node.input:
                if name == "" or name in consts:
                    continue
                op = operands.get(name)
                if op is None:
                    op = operands[name] = Operand()
                op.outputs.append(node)
            for name in node.output:
                op = operands.get(name)
                if op is None:
                    op = operands[name] = Operand()
                op.input = node

        self.can_frees = []
        self._create_can_frees()
        self.graph = model.graph
        self.node = model.graph.node

    def builds_int8(self):
        """True unless the build is known to compute in float: a float build
        (``do_quantization`` False) of a model that brings no quantisation
        parameters. Hybrid steps, calibrated and quantisation-aware-trained
        builds, and a graph before any build say True."""
        return not (self.do_quantization is False and not self.qat)

    def owns_model(self):
        """True once the model is the IR's own, no longer the caller's
        object: it may then be changed in place or let go of."""
        return getattr(self, "_owns_model", False)

    def worth_compacting(self):
        """True when the values that the model has let go of since it was
        last compacted (``stale_bytes``) are at least ``_COMPACT_STALE_BYTES``
        and one ``_COMPACT_STALE_SHARE`` of the values it holds: a compaction
        then frees much for the time it takes, which grows with the
        weights."""
        if self.stale_bytes < _COMPACT_STALE_BYTES:
            return False
        return _COMPACT_STALE_SHARE * self.stale_bytes >= sum(value_bytes(t) for t in self.model.graph.initializer)

    def compact(self, keep_tables=False):
        """Moves the IR's own model into a new message that holds only what
        the model holds now, and derives the tables from it. protobuf keeps
        the memory of every tensor that was replaced or removed until the
        whole message is freed, so after many rewrites of the weights the
        model takes several times their size; the new message takes it once,
        and the old one is freed when nothing else refers to it. The model
        is unchanged. A model that is still the caller's object is left as
        it is.

        The large initializers go through a scratch file: their records are
        written out one at a time, the model becomes a copy without their
        values (the old message goes then) and the records are parsed back
        into their places, so the weights are not held twice at once. Where
        no scratch file can be written, the whole model is copied.

        ``keep_tables``: the tables stay as they are, not derived again; the
        nodes they name become the new message's nodes at the same places.
        A scan of the rule engine, whose rewrites keep the tables up to date
        between rebuilds, goes on with them as it would have."""
        if not getattr(self, "_owns_model", False):
            return
        if keep_tables:
            self._compact_keeping_tables()
            return
        old = self.model
        with _spilled_records(old.graph.initializer, self._typed_later) as records:
            # Until the new message is whole the IR keeps the old one: an
            # error or an interrupt while the records are written or the copy
            # is made leaves the IR as it was.
            fresh = _copy_without_spilled(old, records)
            self.model, self.graph, self.node, self.operands = fresh, None, None, {}
            del old, fresh
            if records is not None:
                self._restore_spilled(records)
                self._typed_later.difference_update(records.typed)
        self.stale_bytes = 0
        self._derive_tables()
        return_free_memory()

    def _compact_keeping_tables(self):
        """``compact(keep_tables=True)``. The operand table's nodes stand as
        their places in the node list while the model is copied (a node record
        held keeps its whole message alive); a node the table holds that is
        not in the list any more stays as it is."""
        old = self.model
        # (A comprehension: a loop variable left holding a node would keep
        # the old message until this returns.)
        nodes = list(old.graph.node)
        places = {id(n): i for i, n in enumerate(nodes)}
        operands = self.operands.values()
        for op in operands:
            if op.input is not None:
                op.input = places.get(id(op.input), op.input)
            op.outputs = [places.get(id(n), n) for n in op.outputs]
        del nodes, places
        names_cache = getattr(self, "_names_cache", None)
        if names_cache is not None and names_cache[0] != self._names_key():
            names_cache = None
        self.graph = self.node = None
        try:
            with _spilled_records(old.graph.initializer, self._typed_later) as records:
                fresh = _copy_without_spilled(old, records)
                self.model = fresh
                del old, fresh
                if records is not None:
                    self._restore_spilled(records)
                    self._typed_later.difference_update(records.typed)
            self.stale_bytes = 0
        finally:
            # On every way out the tables name the nodes of the model the IR
            # holds, the old one when the copy did not come about.
            if self.model is not None:
                nodes = self.model.graph.node
                for op in operands:
                    if isinstance(op.input, int):
                        op.input = nodes[op.input]
                    op.outputs = [nodes[n] if isinstance(n, int) else n for n in op.outputs]
                self.graph = self.model.graph
                self.node = nodes
                if names_cache is not None:
                    # The names handed out and retired stay taken.
                    self._names_cache = (self._names_key(), names_cache[1])
        return_free_memory()

    def _restore_spilled(self, records):
        """``restore_values(records)`` for ``compact``, whose scratch file is
        then the one place of those weights: an interrupt while they are read
        back lets every record be put back (and the tables derived) first,
        and an IR whose weights cannot be read back is not left looking
        whole (it has no model)."""
        try:
            self.restore_values(records)
        except BaseException:
            try:
                self.restore_values(records)
            except BaseException:
                self.model = None
                raise
            self._derive_tables()
            raise

    def release_values(self, positions):
        """Lets the IR's own model go of the values of the initializers at
        ``positions`` (indexes into the graph's list) while a file holds
        their records: the model becomes a copy without them (protobuf frees
        a message's memory only with the whole message) and the tables are
        derived from it. ``restore_values`` puts the records back. Returns
        False, changing nothing, for a model that is still the caller's
        object."""
        from . import model_wire

        if not getattr(self, "_owns_model", False):
            return False
        self.model = model_wire.copy_leaving_out(self.model, positions)
        self.stale_bytes = 0
        self.graph = self.node = None
        self.operands = {}
        self._derive_tables()
        return True

    def restore_values(self, records):
        """Puts back the initializer records that ``release_values`` let go
        of: ``records`` gives (position, serialised record) pairs. Each record
        is parsed into its place, so the model is the one it was."""
        initializers = self.model.graph.initializer
        for position, data in records:
            tensor = initializers[position]
            name = tensor.name
            tensor.ParseFromString(data)
            del data  # before the next record is read
            if tensor.name != name:
                raise ValueError("the record read back for initializer '%s' is one of '%s'"
                                 % (name, tensor.name))

    def next_nodes(self, node_operand):
        """Distinct consumers of a tensor (given by name) or of all outputs of
        a node, in order of first appearance."""
        result = []
        if isinstance(node_operand, str):
            names = (node_operand,)
        else:
            names = node_operand.output
        for name in names:
            op = self.operands.get(name)
            if op is None:
                continue
            for n in op.outputs:
                if n is not None and n not in result:
                    result.append(n)
        return result

    def pre_nodes(self, node_operand):
        """Producers of a tensor (given by name) or of the inputs of a node,
        one entry per input slot (repeats kept). An omitted optional input has
        no producer."""
        result = []
        if isinstance(node_operand, str):
            names = (node_operand,)
        else:
            names = node_operand.input
        for name in names:
            if name == "":
                continue
            op = self.operands.get(name)
            if op is not None and op.input is not None:
                result.append(op.input)
        return result

    # Attribute defaults by op type. A flat entry maps attribute name to
    # default; an opset-keyed entry maps the opset version (12 or 15, matched
    # exactly against the model's default-domain opset import) to a flat entry.
    # ``pads`` [0, 0], ``strides``/``dilations`` [1] and ``output_padding`` [0]
    # are per-spatial-axis templates, ``kernel_shape`` None and ``perm`` [] are
    # computed from the input shapes; see ``get_attr``.
    def_attr = {
        "ArgMax": {"axis": 0, "keepdims": 1, "select_last_index": 0},
        "ArgMin": {"axis": 0, "keepdims": 1, "select_last_index": 0},
        "AveragePool": {"auto_pad": "NOTSET", "ceil_mode": 0,
                        "count_include_pad": 0, "pads": [0, 0], "strides": [1]},
        "BatchNormalization": {
            12: {"epsilon": 1e-05, "momentum": 0.9},
            15: {"epsilon": 1e-05, "momentum": 0.9, "training_mode": 0}},
        "Cast": {"to": 1},
        "Celu": {"alpha": 1.0},
        "ConcatFromSequence": {"new_axis": 0},
        "ConstantOfShape": {"value": np.array(0.0, dtype=np.float32)},
        "Conv": {"auto_pad": "NOTSET", "dilations": [1], "group": 1,
                 "pads": [0, 0], "strides": [1], "kernel_shape": None},
        "ConvInteger": {"auto_pad": "NOTSET", "dilations": [1], "group": 1,
                        "pads": [0, 0], "strides": [1], "kernel_shape": None},
        "ConvTranspose": {"auto_pad": "NOTSET", "dilations": [1], "group": 1,
                          "pads": [0, 0], "strides": [1], "output_padding": [0],
                          "kernel_shape": None},
        "CumSum": {"exclusive": 0, "reverse": 0},
        "DepthToSpace": {"mode": "DCR"},
        "DequantizeLinear": {15: {"axis": 1}},
        "Elu": {"alpha": 1.0},
        "cxIRfftn": {"dim": [], "norm": "ortho"},
        "cxLayerNorm": {"elementwise_affine": 1, "eps": 9.999999747378752e-06,
                        "normalized_shape": []},
        "cxRfftn": {"s": [], "dim": [], "norm": "ortho"},
        "EyeLike": {"k": 0},
        "Flatten": {"axis": 1},
        "Gather": {"axis": 0},
        "GatherElements": {"axis": 0},
        "GatherND": {"batch_dims": 0},
        "Gemm": {"alpha": 1.0, "beta": 1.0, "transA": 0, "transB": 0},
        "GlobalLpPool": {"p": 2},
        "GRU": {
            12: {"direction": "forward", "linear_before_reset": 0},
            15: {"direction": "forward", "linear_before_reset": 0, "layout": 0}},
        "cxGRU": {"direction": "forward", "linear_before_reset": 0},
        "Hardmax": {12: {"axis": 1}, 15: {"axis": -1}},
        "HardSigmoid": {"alpha": 0.2, "beta": 0.5},
        "InstanceNormalization": {"epsilon": 1e-05},
        "IsInf": {"detect_negative": 1, "detect_positive": 1},
        "LeakyRelu": {"alpha": 0.01},
        "LogSoftmax": {12: {"axis": 1}, 15: {"axis": -1}},
        "LpNormalization": {"axis": -1, "p": 2},
        "LpPool": {"auto_pad": "NOTSET", "p": 2, "pads": [0, 0], "strides": [1]},
        "LRN": {"alpha": 0.0001, "beta": 0.75, "bias": 1.0},
        "LSTM": {
            12: {"direction": "forward", "input_forget": 0},
            15: {"direction": "forward", "input_forget": 0, "layout": 0}},
        "cxLSTM": {"direction": "forward", "input_forget": 0,
                   "input_layout": "snc", "output_layout": "sbnc",
                   "has_projections": 0, "proj_size": 0},
        "MaxPool": {"auto_pad": "NOTSET", "ceil_mode": 0, "dilations": [1],
                    "pads": [0, 0], "storage_order": 0, "strides": [1]},
        "MaxRoiPool": {"spatial_scale": 1.0},
        "MaxUnpool": {"pads": [0, 0], "strides": [1]},
        "MeanVarianceNormalization": {"axes": [0, 2, 3]},
        "Mod": {"fmod": 0},
        "Multinomial": {"dtype": 6, "sample_size": 1},
        "NegativeLogLikelihoodLoss": {"reduction": "mean"},
        "NonMaxSuppression": {"center_point_box": 0},
        "OneHot": {"axis": -1},
        "Pad": {"mode": "constant"},
        "QLinearConv": {"auto_pad": "NOTSET", "dilations": [1], "group": 1,
                        "pads": [0, 0], "strides": [1], "kernel_shape": None},
        "QuantizeLinear": {15: {"axis": 1}},
        "RandomNormal": {"dtype": 1, "mean": 0.0, "scale": 1.0},
        "RandomNormalLike": {"mean": 0.0, "scale": 1.0},
        "RandomUniform": {"dtype": 1, "high": 1.0, "low": 0.0},
        "RandomUniformLike": {"high": 1.0, "low": 0.0},
        "ReduceL1": {"axes": [], "keepdims": 1},
        "ReduceL2": {"axes": [], "keepdims": 1},
        "ReduceLogSum": {"axes": [], "keepdims": 1},
        "ReduceLogSumExp": {"axes": [], "keepdims": 1},
        "ReduceMax": {"axes": [], "keepdims": 1},
        "ReduceMean": {"axes": [], "keepdims": 1},
        "ReduceMin": {"axes": [], "keepdims": 1},
        "ReduceProd": {"axes": [], "keepdims": 1},
        "ReduceSum": {
            12: {"axes": [], "keepdims": 1},
            15: {"keepdims": 1, "noop_with_empty_axes": 0}},
        "ReduceSumSquare": {"axes": [], "keepdims": 1},
        "Resize": {"coordinate_transformation_mode": "half_pixel",
                   "cubic_coeff_a": -0.75, "exclude_outside": 0,
                   "extrapolation_value": 0, "mode": "nearest",
                   "nearest_mode": "round_prefer_floor"},
        "ReverseSequence": {"batch_axis": 1, "time_axis": 0},
        "RNN": {
            12: {"activations": ["Tanh", "Tanh"], "direction": "forward"},
            15: {"activations": ["Tanh", "Tanh"], "direction": "forward",
                 "layout": 0}},
        "RoiAlign": {"mode": "avg", "output_height": 1, "output_width": 1,
                     "sampling_ratio": 0, "spatial_scale": 1.0},
        "ScatterElements": {"axis": 0},
        "Selu": {"alpha": 1.67326, "gamma": 1.0507},
        "Shape": {15: {"start": 0}},
        "Shrink": {"bias": 0.0, "lambd": 0.5},
        "Softmax": {12: {"axis": 1}, 15: {"axis": -1}},
        "cxSoftmax13": {"axis": -1},
        "SoftmaxCrossEntropyLoss": {"reduction": "mean"},
        "Split": {12: {"axis": 0, "split": []}, 15: {"axis": 0}},
        "SplitToSequence": {"axis": 0, "keepdims": 1},
        "StringNormalizer": {"case_change_action": "NONE",
                             "is_case_sensitive": 0},
        "ThresholdedRelu": {"alpha": 1.0},
        "TopK": {"axis": -1, "largest": 1, "sorted": 1},
        "Transpose": {"perm": []},
        "Trilu": {15: {"upper": 1}},
        "Unique": {"sorted": 1},
    }

    # -------------------------------------------------------------- attributes

    def get_attr(self, node, name, ret_def_attr=True):
        """Value of the attribute ``name`` of ``node`` (as
        ``onnx.helper.get_attribute_value`` gives it, a STRING decoded to
        text). When the node does not carry it: None if ``ret_def_attr`` is
        false, else the default of ``def_attr`` for the node's op type (KeyError
        for an op type without entry; None when the entry has no default), with
        the spatial lists stretched to the rank of the first input,
        ``kernel_shape`` taken from the weight shape and ``perm`` the reversed
        axes of the first input. Defaults are copies: the table never
        changes."""
        for attr in node.attribute:
            if attr.name == name:
                if attr.type == onnx.AttributeProto.STRING:
                    return attr.s.decode("utf-8")
                return onnx.helper.get_attribute_value(attr)
        if not ret_def_attr:
            return None
        entry = self.def_attr[node.op_type]
        if name in entry:
            value = entry[name]
        else:
            flat = entry.get(default_opset(self.model))
            if flat is None or name not in flat:
                return None
            value = flat[name]

        if name in ("dilations", "pads", "strides", "output_padding"):
            i_shape = self.get_shape(node.input[0])
            if i_shape:
                return list(value) * (len(i_shape) - 2)
        elif name == "kernel_shape":
            w_shape = self.get_shape(node.input[1])
            if w_shape:
                return list(w_shape[2:])
        elif name == "perm":
            i_shape = self.get_shape(node.input[0])
            if i_shape is not None:
                return list(range(len(i_shape) - 1, -1, -1))
        return copy.deepcopy(value)

    def set_attr(self, node, name, val):
        """Makes ``node`` carry attribute ``name`` with value ``val`` (built by
        ``onnx.helper.make_attribute``, appended at the end; a replaced attribute
        moves to the end). An empty list removes the attribute."""
        drop = isinstance(val, list) and len(val) == 0
        # Built before anything changes, so a value that cannot be turned into
        # an attribute leaves the node as it was.
        new_attr = None if drop else onnx.helper.make_attribute(name, val)
        for i, attr in enumerate(node.attribute):
            if attr.name == name:
                del node.attribute[i]
                break
        if new_attr is not None:
            node.attribute.append(new_attr)

    def remove_attr(self, node, name):
        """Drops the first attribute called ``name``; nothing when absent."""
        for i, attr in enumerate(node.attribute):
            if attr.name == name:
                del node.attribute[i]
                return

    def same_attr(self, node_0, node_1):
        """True when both nodes have the same op type and every attribute that
        either carries has equal values on both (defaults included)."""
        if node_0.op_type != node_1.op_type:
            return False
        names = set(a.name for a in node_0.attribute)
        names.update(a.name for a in node_1.attribute)
        for name in names:
            v0 = self.get_attr(node_0, name)
            v1 = self.get_attr(node_1, name)
            if not _values_equal(v0, v1):
                return False
        return True

    # ------------------------------------------------------- constants, arrays

    def get_array(self, const):
        """A new array holding the values of the tensor ``const`` (None for
        None); a tensor without dimensions gives a 0-dimensional array."""
        return tensor_array(const)

    def read_array(self, const):
        """The values of the tensor ``const`` as an array that is only read
        (``tensor_view``)."""
        return tensor_view(const)

    def get_const_view(self, name):
        """The values of the initializer ``name`` for reading only
        (``read_array``); None when ``name`` is no constant."""
        const = self.get_const(name, to_array=False)
        return None if const is None else self.read_array(const)

    def get_const(self, name, to_array=True):
        """The initializer ``name``, as an array when ``to_array`` is true (else
        the model's own ``TensorProto``); None when ``name`` is no constant."""
        try:
            i = self.consts.index(name)
        except ValueError:
            return None
        const = self.model.graph.initializer[i]
        if to_array:
            return self.get_array(const)
        return const

    def get_const_optional(self, node, idx, to_array=True):
        """The constant at input position ``idx`` of ``node``. A given input that
        is no constant gives None. An omitted input (empty name or a position
        past the last input) gives its default for Slice (axes, steps),
        ReduceSum and Split (empty) and Pad (constant value 0); any other
        omitted input is reported as an error."""
        name = node.input[idx] if idx < len(node.input) else ""
        if name != "":
            return self.get_const(name, to_array)
        op_type = node.op_type
        if op_type == "Slice":
            starts_shape = self.get_shape(node.input[1]) if len(node.input) > 1 else None
            if not starts_shape or starts_shape[0] is None:
                qelvLog.e("Get optional const {} of {} fail!".format(op_type, idx))
            n_start = starts_shape[0]
            if idx == 3:
                return np.arange(max(n_start, 0), dtype=np.int64)
            if idx == 4:
                return np.ones(max(n_start, 0), dtype=np.int64)
        elif op_type in ("ReduceSum", "Split"):
            return np.array([], dtype=np.float64)
        elif op_type == "Pad":
            if idx == 2:
                return np.array(0, dtype=np.int64)
        qelvLog.e("Get optional const {} of {} fail!".format(op_type, idx))

    def get_quant_ann(self, name, attr_name):
        """The value of the quantisation annotation ``attr_name`` of tensor
        ``name`` ("" when the model has none)."""
        for ann in self.model.graph.quantization_annotation:
            if ann.tensor_name != name:
                continue
            for entry in ann.quant_parameter_tensor_names:
                if entry.key == attr_name:
                    return entry.value
        return ""

    def set_array(self, const, arr, wire=None):
        """Writes the values of ``arr`` into the tensor ``const`` in place when
        both have the same dimensions and element type (True); otherwise leaves
        it alone (False). The values go into the field that already holds them:
        ``float_data``, ``int32_data`` (bit patterns for float16 and the other
        types that ONNX stores so), ``int64_data`` or ``raw_data``."""
        from onnx import numpy_helper

        shape = list(const.dims)
        dtype = _np_dtype(const.data_type)
        if shape != list(arr.shape) or dtype != arr.dtype:
            return False
        flat = arr.reshape(-1)
        if len(const.float_data) > 0:
            if flat.dtype.kind == "c":  # complex64: real and imaginary parts
                flat = flat.view(np.float32)
            # In one piece, as the packed field is parsed, not one Python
            # number at a time.
            # Emptied, not cleared: the field keeps its memory for the new
            # values instead of taking more.
            del const.float_data[:]
            if wire is None or arr.dtype != np.float32:
                wire = _packed_values(onnx.TensorProto.FLOAT, flat)
            const.MergeFromString(wire)
        elif len(const.int32_data) > 0:
            if const.data_type in _BIT_PATTERN_TYPES:
                values = onnx.helper.make_tensor(
                    const.name, const.data_type, shape, flat).int32_data
            else:
                values = flat.astype(np.int64).tolist()
            const.int32_data[:] = values
        elif len(const.int64_data) > 0:
            const.int64_data[:] = flat.tolist()
        elif const.HasField("raw_data") and (flat.size > 0 or len(const.raw_data) > 0):
            # (Reading raw_data to test it for bytes would copy all of them.)
            self.stale_bytes += value_bytes(const)
            if arr.dtype in _WHOLE_BYTE_DTYPES and sys.byteorder == "little":
                # What from_array writes, without its tensor and the bytes
                # read back out of that beside the values.
                const.raw_data = arr.tobytes()
            else:
                const.raw_data = numpy_helper.from_array(arr, name=const.name).raw_data
        else:
            qelvLog.e("Unsupport const data type!")
        return True

    def set_const(self, name, arr, wire=None):
        """Stores ``arr`` as the constant ``name``: in place when the existing
        initializer has its dimensions and element type, else by a new
        initializer (and graph input) at the same positions; a new name is
        appended to the initializers, the graph inputs, ``inputs_with_const`` and
        ``consts``. ``wire``: the wire form of the values, from
        ``wire_form(arr)``."""
        if not isinstance(arr, np.ndarray):
            arr = np.asarray(arr)
        graph = self.model.graph
        pos = None
        if name in self.consts:
            pos = self.consts.index(name)
            if self.set_array(graph.initializer[pos], arr, wire):
                return
        if arr.dtype not in NP_TYPE_TO_TENSOR_TYPE:
            qelvLog.e("Unsupport const data type {} for '{}'!".format(arr.dtype, name))
        code = NP_TYPE_TO_TENSOR_TYPE[arr.dtype]
        value_info = onnx.helper.make_tensor_value_info(name, code, list(arr.shape))
        if pos is not None:
            # The initializer is written anew where it stands. A constant that
            # has no graph input (a quantisation parameter kept although
            # nothing reads it) only has its initializer replaced.
            tensor = graph.initializer[pos]
            if arr.size > 0 and _plain_float_tensor(tensor, code):
                if arr.size > len(getattr(tensor, _TYPED_FLOAT_FIELDS[code][0])):
                    self.stale_bytes += value_bytes(tensor)  # more values than the field's memory
                _refill_values(tensor, code, arr, wire)
            else:
                self.stale_bytes += value_bytes(tensor)
                tensor.Clear()
                _fill_tensor(tensor, name, code, arr, wire)
            if name in self.inputs_with_const:
                graph.input[self.inputs_with_const.index(name)].CopyFrom(value_info)
            return
        _fill_tensor(graph.initializer.add(), name, code, arr, wire)
        graph.input.append(value_info)
        self.inputs_with_const.append(name)
        self.consts.append(name)

    # ---------------------------------------------------------------- shapes

    def set_shape(self, name, shape):
        """Declares ``shape`` (a list of ints, one -1 entry resolved from the
        element count) for tensor ``name`` in the model and the operand table.
        False for an unknown name; an error when the element count would change
        or the shapes cannot be counted."""
        val = None
        if name in self.consts:
            if name not in self.inputs_with_const:
                qelvLog.e("{}: set shape = {} fail, ori_shape = {}".format(
                    name, list(shape), "no graph input"))
            inf = self.model.graph.input[self.inputs_with_const.index(name)]
            val = self.model.graph.initializer[self.consts.index(name)]
            ori_shape = list(val.dims)
        elif name in self.outputs:
            inf = self.model.graph.output[self.outputs.index(name)]
            ori_shape = self.get_shape(name)
        elif name in self.inputs:
            inf = self.model.graph.input[self.inputs_with_const.index(name)]
            ori_shape = self.get_shape(name)
        elif name in self.operands:
            inf = None
            for vi in self.model.graph.value_info:
                if vi.name == name:
                    inf = vi
                    break
            ori_shape = self.get_shape(name) if inf is not None else None
        else:
            return False

        shape = list(shape)
        if (ori_shape is None or any(d is None for d in ori_shape)
                or any(d is None for d in shape)):
            qelvLog.e("{}: set shape = {} fail, ori_shape = {}".format(
                name, shape, ori_shape))
        ori_size = _count(ori_shape)
        if -1 in shape:
            known = 1
            for d in shape:
                if d != -1:
                    known *= d
            if known == 0:
                qelvLog.e("{}: set shape = {} fail, ori_shape = {}".format(
                    name, shape, ori_shape))
            idx_neg = len(shape) - 1 - shape[::-1].index(-1)
            shape[idx_neg] = int(ori_size / known)
        if shape == ori_shape:
            return True
        if _count(shape) != ori_size:
            qelvLog.e("{}: set shape = {} fail, ori_shape = {}".format(
                name, shape, ori_shape))

        if val is not None:
            del val.dims[:]
            val.dims.extend(shape)
        dims = inf.type.tensor_type.shape.dim
        del dims[:]
        for d in shape:
            dims.add().dim_value = d
        if name in self.operands:
            self.operands[name].shape = list(shape)
        return True

    def index(self, node):
        """Position of the first node of the node list equal in content to
        ``node``; -1 when there is none."""
        for i, n in enumerate(self.model.graph.node):
            if n == node:
                return i
        return -1

    def get_shape(self, name):
        """A new list with the shape of tensor ``name`` (from the operand table,
        else the initializer's dimensions); None for an unknown name."""
        op = self.operands.get(name)
        if op is not None:
            return list(op.shape)
        if name in self.consts:
            return list(self.model.graph.initializer[self.consts.index(name)].dims)
        return None

    def get_size(self, name):
        """Element count of tensor ``name``; None for an unknown name."""
        shape = self.get_shape(name)
        if shape is None:
            return None
        return _count(shape)

    def get_dtype(self, name):
        """NumPy dtype of tensor ``name``; None when unknown."""
        op = self.operands.get(name)
        if op is not None:
            return op.dtype
        if name in self.consts:
            const = self.model.graph.initializer[self.consts.index(name)]
            return _np_dtype(const.data_type)
        return None

    # -------------------------------------------------------- batch expansion

    def expand_batch(self, batch_size):
        """Rewrites the graph for ``batch_size`` samples stacked along axis 0:
        graph inputs get ``batch_size`` as first dimension, Reshape shapes,
        Transpose permutations, Resize sizes, Slice ends on axis 0 and LSTM
        initial states are adapted, output first dimensions are multiplied and
        shapes are inferred anew. Returns False, with an error line and nothing
        changed, for an input whose first dimension is not 1 and for a model
        with a reduction; an unusable Resize, Transpose or LSTM initial state
        raises before anything is changed. The operand table keeps describing
        batch 1 until the next ``rebuild``."""
        n = batch_size
        if not isinstance(n, (int, np.integer)) or n < 1:
            qelvLog.e("This model does not support expand batch, because the batch "
                      "size {} is not a positive integer!".format(batch_size),
                      _abort=False)
            return False
        for name in self.inputs:
            shape = self.operands[name].shape if name in self.operands else []
            if not shape or shape[0] != 1:
                qelvLog.e("This model does not support expand batch, because the "
                          "shape[0] of {} is not equal to 1!".format(name),
                          _abort=False)
                return False
        reduces = ("ReduceMean", "ReduceMin", "ReduceMax", "ReduceSum",
                   "ReduceSumSquare", "ReduceProd", "ReduceLogSumExp",
                   "ReduceLogSum", "ReduceL2", "ReduceL1")
        graph = self.model.graph
        for node in graph.node:
            if node.op_type in reduces:
                qelvLog.e("This model does not support expand batch, beacuse there "
                          "is an OP of type {}!".format(node.op_type), _abort=False)
                return False

        # Plan every rewrite before the first edit, so that a graph that cannot
        # be expanded is reported with nothing changed.
        consts = set(self.consts)
        done = set()
        const_edits = []  # (name, new array)
        perm_edits = []  # (node, new perm)
        if n > 1:
            for node in graph.node:
                op_type = node.op_type
                if op_type == "Reshape":
                    s = node.input[1] if len(node.input) > 1 else ""
                    if s not in consts or s in done:
                        continue
                    arr = self.get_const(s)
                    flat = arr.reshape(-1)
                    if flat.size and flat[0] == 1:
                        new = flat.copy()
                        new[0] = n
                    else:
                        new = np.concatenate([np.array([n], dtype=arr.dtype), flat])
                    const_edits.append((s, new))
                    done.add(s)
                elif op_type == "Transpose":
                    p = self.get_attr(node, "perm")
                    if not p:
                        qelvLog.e("Not support 'perm' for Transpose({}): the rank of "
                                  "its input is unknown!".format(node.name))
                    if p[0] != 0:
                        perm_edits.append((node, [0] + [int(v) + 1 for v in p]))
                elif op_type == "Resize":
                    if len(node.input) <= 3:
                        continue
                    s = node.input[3]
                    if s not in consts or s in done:
                        continue
                    arr = self.get_const(s)
                    if arr.size == 0 or arr.reshape(-1)[0] != 1:
                        qelvLog.e("Not support 'sizes' for Resize({})!".format(
                            node.name))
                    new = arr.copy()
                    new.reshape(-1)[0] = n
                    const_edits.append((s, new))
                    done.add(s)
                elif op_type == "Slice":
                    starts = self.get_const(node.input[1]) if len(node.input) > 1 else None
                    ends = self.get_const(node.input[2]) if len(node.input) > 2 else None
                    axes = self.get_const_optional(node, 3)
                    steps = self.get_const_optional(node, 4)

                    def first_is(a, v):
                        return a is None or (a.size > 0 and a.reshape(-1)[0] == v)

                    if not (first_is(starts, 0) and first_is(ends, 1)
                            and first_is(axes, 0) and first_is(steps, 1)):
                        continue
                    if ends is None or node.input[2] in done:
                        continue
                    e_name = node.input[2]
                    new = ends.copy()
                    new.reshape(-1)[0] = n
                    const_edits.append((e_name, new))
                    done.add(e_name)
                elif op_type == "LSTM":
                    for name in node.input:
                        if "initial" not in name or name in done:
                            continue
                        arr = self.get_const(name)
                        if arr is None or arr.ndim != 3 or arr.shape[1] != 1:
                            qelvLog.e("Not support initial state '{}' for LSTM({}): "
                                      "expected a constant of shape [d0, 1, d2]!"
                                      .format(name, node.name))
                        d0, d1, d2 = arr.shape
                        new = np.ascontiguousarray(
                            np.broadcast_to(arr, (d0, d1 * n, d2)))
                        const_edits.append((name, new))
                        done.add(name)

        del graph.value_info[:]
        for inp in graph.input:
            if inp.name in consts:
                continue
            dims = inp.type.tensor_type.shape.dim
            if len(dims):
                dims[0].dim_value = n
        if n > 1:
            for name, arr in const_edits:
                self.set_const(name, arr)
            for node, perm in perm_edits:
                self.set_attr(node, "perm", perm)
            for out in graph.output:
                dims = out.type.tensor_type.shape.dim
                if len(dims) and dims[0].dim_value > 0:
                    dims[0].dim_value *= n

        self.model = self.infer_shapes(self.model)
        self.graph = self.model.graph
        self.node = self.model.graph.node
        self.expand_batch_size = n
        return True

    def make_model(self, graph, opset=12, check=True, other_opsets=()):
        """A new model around ``graph`` with producer "zq" and one opset import
        of the default domain at ``opset`` (none when ``opset`` is None),
        followed by copies of the ``other_opsets`` entries (imports of other
        domains), after shape inference (and the ONNX checker when ``check``
        is true, see ``infer_shapes``)."""
        model = _model_shell(opset, other_opsets)
        model.graph.CopyFrom(graph)
        return self.infer_shapes(model, check)

    # ----------------------------------------------------- per-layer models

    def create_ir_layers(self, fuse_relu=False, quant_tab={}, log=True, lent=False):
        """Cuts the model into one complete sub-model per node, in node order,
        for layer-by-layer runs. With ``fuse_relu`` a node whose outputs have a
        single consumer, a Relu or a Clip, is cut together with it (unless the
        node is itself a Relu, a Clip or a custom operator, or ``quant_tab`` marks
        the activation's input ``fake_convert``). Returns ``(ir_layers,
        ir_can_frees)``: the sub-models and, for each, the tensors that may be
        released once it has run. The tables must match the model (as after a
        ``rebuild``); the model is not changed. ``quant_tab`` is only read.

        Where shape inference leaves a tensor without a fixed shape, the
        model is run once, layer by layer, on arrays of its input sizes, and
        the layer models declare the sizes that run gives; a tensor without
        any shape in a model without fixed input sizes is an error naming
        it.

        ``lent``: the layer models hold the large constants whose values
        ONNX Runtime takes as arrays as shells (``session.lent_shell``)
        instead of copies; the values stay the graph IR's alone, where the
        layer's ``Session`` or ``BatchedLayer`` reads them while the IR
        holds them."""
        from tqdm import tqdm

        from qelv.api.session import lent_shell

        graph = self.model.graph
        # Every layer model imports the model's opsets: the default domain's
        # version and the entries of the other domains its nodes may use.
        opset = default_opset(self.model)
        other_opsets = list(self.model.opset_import)
        input_pos = {}
        for k, name in enumerate(self.inputs_with_const):
            input_pos.setdefault(name, k)
        const_pos = {}
        for k, name in enumerate(self.consts):
            const_pos.setdefault(name, k)
        outputs_info = {}
        for vi in graph.output:
            outputs_info[vi.name] = vi
        values_info = {}
        for vi in graph.value_info:
            values_info[vi.name] = vi

        def collect(name, vis, inits):
            if name in input_pos:
                vi = graph.input[input_pos[name]]
            elif name in outputs_info:
                vi = outputs_info[name]
            else:
                qelvLog.e("Can not find tensor value info for '{}'!".format(name))
            if vi not in vis:
                vis.append(vi)
            if name in const_pos:
                init = graph.initializer[const_pos[name]]
                if init not in inits:
                    inits.append(init)

        def output_info(name):
            vi = outputs_info.get(name)
            if vi is None:
                vi = values_info.get(name)
            if vi is None:
                qelvLog.e("Should didnot run into this for '{}' ...".format(name))
            return vi

        def node_outputs(node):
            # An output that nothing reads and that is no graph output (an
            # unused Dropout mask, for instance) may lack value information:
            # no later layer needs it, so the sub-model leaves it out.
            return [output_info(name) for name in node.output
                    if name in outputs_info or name in values_info
                    or not self.is_invalid(name)]

        # Where inference left a tensor without a fixed shape (a Reshape to a
        # computed shape, say), one run of the model on its input sizes gives
        # the layer models the shapes the tensors really have.
        feed = self._layer_probe_feed(outputs_info, values_info)

        ir_layers = []
        ir_can_frees = []
        node_fused = []
        nodes = graph.node
        # No bar at all in a quiet run: even a disabled one starts tqdm's
        # monitor thread.
        for i, node in enumerate(tqdm(nodes, desc="Analysing ", ncols=100) if log else nodes):
            if node in node_fused:
                node_fused.remove(node)
                continue
            # The layer's records go straight into its model: its constants
            # are copied once.
            layer = _model_shell(opset, other_opsets)
            sub = layer.graph
            # An unnamed node is named by its first output that is not
            # left out (a graph's name may not be empty).
            sub.name = node.name if node.name.strip() else next((o for o in node.output if o), node.op_type)
            sub.node.append(node)
            can_free = list(self.can_frees[i])
            vis = []
            inits = []
            # Tensors that a control-flow body reads from the model are inputs
            # of the sub-model as well.
            for name in list(node.input) + implicit_inputs(node):
                if name != "":
                    collect(name, vis, inits)
            outs = node_outputs(node)

            if fuse_relu and node.op_type not in ("Relu", "Clip") \
                    and not node.op_type.startswith("cx"):
                consumers = self.next_nodes(node)
                if len(consumers) == 1 and consumers[0].op_type in ("Relu", "Clip"):
                    act = consumers[0]
                    if not quant_tab or "fake_convert" not in quant_tab[act.input[0]]:
                        sub.node.append(act)
                        act_vis = list(vis)
                        act_inits = list(inits)
                        for name in act.input[1:]:
                            if name != "":
                                collect(name, act_vis, act_inits)
                        vis, inits = act_vis, act_inits
                        outs = [output_info(act.output[0])]
                        can_free.extend(self.can_frees[self.index(act)])
                        node_fused.append(act)

            ir_can_frees.append(can_free)
            sub.input.extend(vis)
            sub.output.extend(outs)
            settled = feed is None and _settled_layer(sub)
            # A layer that the checker and inference see keeps copies of its
            # constants until they are done.
            sub.initializer.extend([lent_shell(t) for t in inits] if lent and settled else inits)
            if feed is None:
                if not settled:
                    layer = self.infer_shapes(layer)
            else:
                layer = self._probe_layer(sub, opset, other_opsets, feed)
                for name in can_free:
                    feed.pop(name, None)
            if lent and not settled:
                shells = {k: lent_shell for k in range(len(layer.graph.initializer))}
                layer = onnx_guard.with_shells(layer, shells)
            for vi in layer.graph.output:
                outputs_info[vi.name] = vi
            ir_layers.append(layer)
        return ir_layers, ir_can_frees

    def _layer_probe_feed(self, outputs_info, values_info):
        """The inputs of a shape-finding run (tensor name to array), or None
        when every tensor that a layer model passes on has a fixed shape or
        the run cannot be made (then the layer models keep the shapes the
        model has, as long as each has one)."""
        graph = self.model.graph
        records = []
        for node in graph.node:
            for name in node.output:
                vi = outputs_info.get(name, values_info.get(name))
                if vi is not None:
                    records.append(vi)
        is_open = [vi for vi in records
                   if vi.type.WhichOneof("value") == "tensor_type" and _static_shape(vi) is None]
        if not is_open:
            return None
        rng = np.random.default_rng(0)
        feed = {}
        for name in self.inputs:
            vi = graph.input[self.inputs_with_const.index(name)]
            shape = _static_shape(vi)
            if shape is None:
                shapeless = [r.name for r in is_open if not r.type.tensor_type.HasField("shape")]
                if shapeless:
                    qelvLog.e("Can not find the shape of tensor '{}' for its layer model: inference gives none, and "
                              "the model input '{}' has no fixed size ({}) to run the model on!".format(
                                  shapeless[0], name, _dims_of(vi)))
                return None
            feed[name] = _probe_array(vi.type.tensor_type.elem_type, shape, rng)
        return feed

    def _probe_layer(self, sub, opset, other_opsets, feed):
        """The layer model of ``sub`` with the sizes that a run on ``feed``
        gives the outputs inference leaves open; the run's outputs join
        ``feed``."""
        open_outputs = [o.name for o in sub.output
                        if o.type.WhichOneof("value") == "tensor_type" and _static_shape(o) is None]
        layer = self.make_model(sub, opset, check=not open_outputs, other_opsets=other_opsets)
        failure = None
        try:
            got = self._run_layer(layer, feed)
        except Exception as e:  # the layer's own error says why
            failure = str(e).strip() or type(e).__name__
        if failure is not None:
            qelvLog.e("Can not find the shapes of {} by a run of layer '{}': {}".format(
                open_outputs or [o.name for o in sub.output], sub.name, failure))
        feed.update(got)
        if not open_outputs:
            return layer
        for out in sub.output:
            if out.name in open_outputs and out.name in got:
                _set_static_shape(out, got[out.name].shape)
        return self.make_model(sub, opset, other_opsets=other_opsets)

    def _run_layer(self, layer, feed):
        """Output arrays by name of one layer model run on the arrays of
        ``feed`` by a reference session (ONNX Runtime, or the registry for a
        custom operator)."""
        from qelv.api.session import Session

        sess = Session(layer, self)
        outs = sess.run({d.name: feed[d.name] for d in sess.get_inputs()})
        return dict(zip([d.name for d in sess.get_outputs()], outs))

    def annotation_copy(self):
        """What ``deepcopy`` gives, for a copy that is annotated and then
        serialised, without a second copy of the large weights: the model is
        ``model_wire.copy_without_data``'s (the initializers of 64 KiB of
        values or more that shape inference does not read, named in the
        returned set, have none), rebuilt as ``deepcopy``
        rebuilds its copy: inference and the checker see those constants by
        their records, as they see every large constant.
        ``model_wire.serialize_with_data(ir.model, self.model, names)`` gives
        the bytes of the annotated copy with the values. Returns (ir, names);
        names is None when the copy is a full ``deepcopy``."""
        from . import model_wire

        model, names = model_wire.copy_without_data(self.model, _ANNOTATION_LEAVE_OUT_BYTES,
                                                    among=onnx_guard.large_constants(self.model))
        if names is None:
            return self.deepcopy(), None
        with _from_checked_model(owned=True), onnx_guard.values_left_out(names):
            ir = IRGraph(model, check=self.check, settings=self.settings.copy())
        return ir, names

    def deepcopy(self):
        """An independent graph IR over a deep copy of the model, with the same
        settings, target, batch size and quantisation flags; its conversion
        history starts empty."""
        model = copy.deepcopy(self.model)
        # The copy is the new IR's alone: its first inference writes the
        # records into it instead of copying every weight into another model.
        with _from_checked_model(owned=True):
            ir = IRGraph(model, check=self.check, settings=self.settings.copy())
        ir._typed_later = set(self._typed_later)
        return ir

    # ------------------------------------------------------- node removal

    def remove_node(self, node):
        """Takes ``node`` out of the node list and relinks the operand table
        around it: it is no longer a consumer of its inputs, its outputs lose
        their producer, and the neighbours' own tensors (which the caller may
        have rewired) are registered again."""
        producers = self.pre_nodes(node)
        consumers = self.next_nodes(node)
        self.model.graph.node.remove(node)
        operands = self.operands
        for name in node.input:
            op = operands.get(name)
            if op is not None and node in op.outputs:
                op.outputs.remove(node)
        for name in node.output:
            op = operands.get(name)
            if op is not None:
                op.input = None
        for p in producers:
            for name in p.output:
                op = operands.get(name)
                if op is not None:
                    op.input = p
        for c in consumers:
            for name in c.input:
                # An omitted optional input ("") reads no tensor, not even the
                # unnamed output of some node.
                op = operands.get(name) if name != "" else None
                if op is not None and c not in op.outputs:
                    op.outputs.append(c)

    def remove_nodes(self, nodes):
        """Removes ``nodes`` in turn and returns the largest of their former
        positions minus their number (-1 for an empty list): one before the
        position at which the removed nodes ended."""
        idx_max = -1
        for node in nodes:
            idx = self.index(node)
            if idx > idx_max:
                idx_max = idx
        for node in nodes:
            self.remove_node(node)
        return idx_max - len(nodes)

    # ------------------------------------------------------ node insertion

    def _add_operand(self, name, i_node, o_nodes):
        """Registers the tensor ``name`` unless it is "", a constant or already
        known: its producer is ``i_node`` or, for None, the first node writing
        it; its consumers are ``o_nodes`` or, for an empty list, every node
        reading it (appended to ``o_nodes`` too, once per slot)."""
        if name == "" or name in self.operands or name in self.consts:
            return
        op = self.operands[name] = Operand()
        if i_node is None:
            for node in self.model.graph.node:
                if name in node.output:
                    i_node = node
                    break
        op.input = i_node
        if len(o_nodes) == 0:
            for node in self.model.graph.node:
                for n in node.input:
                    if n != "" and n == name:
                        o_nodes.append(node)
        op.outputs.extend(o_nodes)

    def _add_new_operands(self, node):
        """Registers the tensors of ``node`` that the table does not know."""
        for name in node.input:
            if name != "":
                self._add_operand(name, None, [node])
        for name in node.output:
            self._add_operand(name, node, [])

    def insert_node(self, idx, node):
        """Inserts a copy of ``node`` before position ``idx`` (0 to the number of
        nodes) and links the stored copy: it becomes a consumer of its inputs
        (replacing an equal record registered beforehand) and the producer of
        its outputs."""
        nodes = self.model.graph.node
        if not 0 <= idx <= len(nodes):
            qelvLog.e("Can not insert node '{}' at {}: the position must lie "
                      "between 0 and {}!".format(node.name, idx, len(nodes)))
        nodes.insert(idx, node)
        node = nodes[idx]
        self._add_new_operands(node)
        operands = self.operands
        for name in node.input:
            # An omitted optional input ("") reads no tensor, not even the
            # unnamed output of some node.
            op = operands.get(name) if name != "" else None
            if op is None:
                continue
            for k, n in enumerate(op.outputs):
                if n == node:
                    op.outputs[k] = node
                    break
            else:
                op.outputs.append(node)
        for name in node.output:
            op = operands.get(name)
            if op is not None:
                op.input = node

    def insert_nodes(self, nodes):
        """Inserts new nodes one at a time: each directly before the earliest
        node reading one of its outputs or, failing that, directly after the
        last node producing one of its inputs, else at the front (with a
        warning). Returns the highest position an inserted node holds
        afterwards, -1 for no nodes."""
        idx_max = -1
        for nod in nodes:
            self._add_new_operands(nod)
            idx = -1
            for nod2 in self.next_nodes(nod):
                if idx == -1:
                    idx = self.index(nod2)
                else:
                    idx = min(idx, self.index(nod2))
            if idx == -1:
                for nod2 in self.pre_nodes(nod):
                    idx = max(idx, self.index(nod2))
                if idx != -1:
                    idx += 1
            if idx == -1:
                # A node that reads only model inputs and constants, and
                # that nothing reads yet, goes first: where it belongs.
                unknown = [x for x in nod.input if x and x not in self.inputs and x not in self.consts and
                           self.get_const_view(x) is None]
                if unknown:
                    qelvLog.w("The inserted node {}('{}') -> '{}' reads {} that no node produces and has no "
                              "reader: it is put first in the graph!".format(
                                  nod.op_type, nod.name, next((o for o in nod.output if o), ""),
                                  ", ".join("'{}'".format(x) for x in unknown)))
                idx = 0
            self.insert_node(idx, nod)
            if idx > idx_max:
                idx_max = idx
            else:
                idx_max += 1
        return idx_max

    # ------------------------------------------------ names and own constants

    def _names_in_use(self):
        """Every name the model uses for a tensor or a node (bodies of
        control-flow nodes included), plus the names ``unique_name`` has handed
        out. Rebuilt when the model's lists change in size; names handed out
        stay reserved for the life of the graph IR."""
        key = self._names_key()
        cache = getattr(self, "_names_cache", None)
        if cache is not None and cache[0] == key:
            return cache[1]
        names = set(getattr(self, "_names_given", ()))
        names.update(getattr(self, "_retired_names", ()))

        def walk(g):
            names.update(t.name for t in g.initializer)
            names.update(i.name for i in g.input)
            names.update(o.name for o in g.output)
            names.update(v.name for v in g.value_info)
            for node in g.node:
                names.add(node.name)
                names.update(node.input)
                names.update(node.output)
                for sub in _subgraphs(node):
                    walk(sub)

        walk(self.model.graph)
        names.discard("")
        self._names_cache = (key, names)
        return names

    def _names_key(self):
        graph = self.model.graph
        return (id(self.model), len(graph.node), len(graph.initializer),
                len(graph.input), len(graph.output), len(graph.value_info))

    def unique_name(self, base):
        """A name that no tensor or node of the graph carries yet: ``base``
        itself when it is free, else ``base`` followed by "_1", "_2", ... The
        name is reserved, so calls made before the new nodes are inserted never
        return the same name twice. Every tensor and node that a graph pass
        creates is named through here, so that no existing tensor (and no
        constant, which ``set_const`` would overwrite) is hit."""
        taken = self._names_in_use()

        def free(name):
            return name and name not in taken and name not in self.operands

        name = base
        k = 0
        while not free(name):
            k += 1
            name = "{}_{}".format(base, k)
        given = getattr(self, "_names_given", None)
        if given is None:
            given = self._names_given = set()
        given.add(name)
        taken.add(name)
        return name

    def add_const(self, base, arr, wire=None):
        """Stores ``arr`` as a new constant named ``unique_name(base)`` and
        returns that name; an existing constant is never touched. ``wire``:
        as for ``set_const``."""
        name = self.unique_name(base)
        self.set_const(name, arr, wire)
        # The model grew by this one name only, which the cache holds already.
        cache = self._names_cache
        self._names_cache = (self._names_key(), cache[1])
        return name

    def reshape_const(self, name, shape):
        """Gives the constant ``name`` the dimensions ``shape`` (of as many
        elements), keeping its values in their order: what
        ``set_const(name, get_const(name).reshape(shape))`` does. A float or
        double tensor as ``set_const`` writes it only has its dimensions
        changed, so a large weight is neither read out nor written again;
        one of raw float data has its bytes made the typed field as they are
        (a large one's by the next compaction)."""
        graph = self.model.graph
        shape = [int(d) for d in shape]
        tensor = graph.initializer[self.consts.index(name)]
        if not _plain_float_tensor(tensor) or _count(shape) != _count(list(tensor.dims)):
            # A tensor of raw float data is written anew from its bytes.
            if (_count(shape) != _count(list(tensor.dims)) or list(tensor.dims) == shape
                    or not self._raw_float_as_typed(tensor, shape)):
                self.set_const(name, np.ascontiguousarray(self.get_const(name).reshape(shape)))
                return
        elif list(tensor.dims) == shape:
            return
        else:
            del tensor.dims[:]
            tensor.dims.extend(shape)
        if name in self.inputs_with_const:
            graph.input[self.inputs_with_const.index(name)].CopyFrom(
                onnx.helper.make_tensor_value_info(name, tensor.data_type, shape))

    def _raw_float_as_typed(self, tensor, shape):
        """For ``reshape_const``: writes the float or double ``tensor`` that
        holds its values as raw data and nothing but its name, element type
        and dimensions anew as ``set_const`` writes it with the dimensions
        ``shape`` (values in the typed field), its raw bytes made the packed
        field as they are (both are little-endian): the values are not read
        into an array on the way, which held a large weight once more. Its
        dimensions are those of the graph input left to the caller. False,
        changing nothing, for any other tensor.

        A tensor of ``_SPILL_BYTES`` or more in the IR's own model only has
        its dimensions changed here: the next compaction, which writes its
        record out and parses it back anyway, writes the bytes as the typed
        field (``_typed_later``). Made here, the typed field, the joined wire
        form and the raw bytes, which protobuf frees only with the whole
        message, held the weight three times (trained ZFNet-512's fc6, 302 MB,
        took its build to 3.15 times its weight bytes). The weight's bytes
        count as let go of, as they are once that compaction is made, which
        therefore comes when it came before. Until then its values are the
        same in raw data; where no compaction comes, the rule engine writes
        them as the typed field once its scans are over (``settle_typed``)."""
        code = tensor.data_type
        if _count(shape) == 0 or not _raw_float_tensor(tensor):
            return False
        size = _count(shape) * np.dtype(_PACKED_FIXED[code][1]).itemsize
        if size >= _SPILL_BYTES and getattr(self, "_owns_model", False):
            del tensor.dims[:]
            tensor.dims.extend(shape)
            self._typed_later.add(tensor.name)
        elif not _typed_from_raw(tensor, shape, size):
            return False
        self.stale_bytes += size
        return True

    def settle_typed(self):
        """Writes the raw data of the constants that ``reshape_const`` left
        to the next compaction (``_typed_later``) as their typed field now,
        where that compaction did not come (the rule engine compacts at its
        end only before it folds constants, and a compaction without a
        scratch file copies the model as it is): the model is then the one a
        compaction gives. Each such weight is held three times while it is
        made. The rule engine calls this once its scans are over."""
        pending, self._typed_later = self._typed_later, set()
        for name in pending:
            if name not in self.consts:
                continue
            tensor = self.model.graph.initializer[self.consts.index(name)]
            if not _raw_float_tensor(tensor):
                continue
            # Its let-go bytes were counted when it was reshaped.
            _typed_from_raw(tensor, list(tensor.dims), value_bytes(tensor))

    def recycle_const(self, old, base, arr, leaving=(), wire=None):
        """``add_const(base, arr)`` for a constant that takes the place of
        ``old``, which nothing but the nodes ``leaving`` (about to be
        removed) reads and which the next rebuild would therefore drop. The
        new values go into the memory of ``old`` where that is a float or
        double tensor of at least as many values, as ``set_const`` writes it,
        named once, no graph output and no quantisation parameter; otherwise
        this is ``add_const``. The model and the tables then hold what they
        would hold after ``add_const`` and the rebuild's removal of ``old``
        (the new constant last, ``old`` gone), and the name of ``old`` stays
        taken until that rebuild, as it would. protobuf gives back the memory
        of a removed tensor only with the whole model, so a weight cut into
        pieces would otherwise be held twice until the model is compacted.
        ``wire``: as for ``set_const``. Returns the new name."""
        if not isinstance(arr, np.ndarray):
            arr = np.asarray(arr)
        graph = self.model.graph
        code = NP_TYPE_TO_TENSOR_TYPE[arr.dtype] if arr.dtype in NP_TYPE_TO_TENSOR_TYPE else None
        field = _TYPED_FLOAT_FIELDS.get(code)
        tensor = None
        if (field is not None and arr.size > 0 and self.consts.count(old) == 1 and old not in self.outputs
                and not old.endswith(QUANT_PARAM_SUFFIXES) and self.inputs_with_const.count(old) <= 1):
            tensor = graph.initializer[self.consts.index(old)]
            if not _plain_float_tensor(tensor, code) or len(getattr(tensor, field[0])) < arr.size:
                tensor = None
        if tensor is not None:
            for n in graph.node:
                if (old in n.input or old in implicit_inputs(n)) and not any(n is g for g in leaving):
                    tensor = None
                    break
        if tensor is None:
            return self.add_const(base, arr, wire)
        name = self.unique_name(base)
        self._retired_names = getattr(self, "_retired_names", set()) | {old}
        tensor.name = name
        _refill_values(tensor, code, arr, wire)
        # The new constant goes last, as a new one would; the others keep
        # their order (the sort is stable, and moves the entries, not their
        # values).
        graph.initializer.sort(key=lambda t: t.name == name)
        if old in self.inputs_with_const:
            del graph.input[self.inputs_with_const.index(old)]
            self.inputs_with_const.remove(old)
        graph.input.append(onnx.helper.make_tensor_value_info(name, code, list(arr.shape)))
        self.inputs_with_const.append(name)
        self.consts.remove(old)
        self.consts.append(name)
        return name

    def own_const(self, node, idx):
        """The name of the constant at input ``idx`` of ``node`` once only that
        input slot reads it, so that the caller may change it with
        ``set_const``. A constant that another slot or node also reads (bodies
        of control-flow nodes included), or that is a graph output, is first
        copied under a new name, which input ``idx`` then reads; the other
        readers keep the original. None when the input is no constant."""
        name = node.input[idx] if idx < len(node.input) else ""
        if name == "" or name not in self.consts:
            return None
        # Other readers: the node's other slots and every other node of the
        # graph (the node itself may be a new one, not inserted yet).
        others = sum(1 for j, x in enumerate(node.input) if x == name and j != idx)
        for n in self.model.graph.node:
            if n is node:
                continue
            others += sum(1 for x in n.input if x == name)
            if name in implicit_inputs(n):
                others += 1
        if others == 0 and name not in self.outputs:
            return name
        arr = self.get_const(name)
        new = self.add_const(name, arr)
        node.input[idx] = new
        return new

    def is_invalid(self, operand):
        """True when no node reads tensor ``operand`` and it is no graph
        output."""
        if self.next_nodes(operand):
            return False
        return operand not in self.outputs

    # ------------------------------------------------------------- figures

    def calc_params_tflops(self):
        """``(params, tflops)``: the constants' size in MiB at four bytes per
        element, and the multiply-accumulates of Conv, Gemm, MatMul,
        BatchNormalization, Relu and Add nodes at two operations each, in units
        of 10**12."""

        def conv_macs(self, node, input_shape, output_shape):
            kernel_ops = _count(self.get_attr(node, "kernel_shape"))
            bias_ops = 1 if len(node.input) == 3 else 0
            group = self.get_attr(node, "group")
            in_channels = input_shape[1]
            return _count(output_shape) * ((in_channels // group) * kernel_ops
                                           + bias_ops)

        def gemm_macs(self, node, input_shape, output_shape):
            input1_shape = self.get_shape(node.input[1])
            return _count(input_shape) * _count(input1_shape)

        def bn_macs(self, node, input_shape, output_shape):
            batch_macs = _count(output_shape)
            if len(node.input) == 5:
                batch_macs *= 2
            return batch_macs

        def relu_macs(self, node, input_shape, output_shape):
            return _count(input_shape)

        params = 0
        for init in self.model.graph.initializer:
            params += _count(init.dims)
        mac_calculators = {
            "Conv": conv_macs,
            "Gemm": gemm_macs,
            "MatMul": gemm_macs,
            "BatchNormalization": bn_macs,
            "Relu": relu_macs,
            "Add": relu_macs,
        }
        macs = 0
        for node in self.model.graph.node:
            calc = mac_calculators.get(node.op_type)
            if calc is None:
                continue
            i_shape = self.get_shape(node.input[0])
            o_shape = self.get_shape(node.output[0])
            macs += calc(self, node, i_shape, o_shape)
        return params * 4 / 1024 / 1024, macs * 2 / 1000000000000
