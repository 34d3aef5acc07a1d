"""Copies of a model without the data of its large weights, and the
serialised form such a copy would have with the data put back.

The build hands the compiler an annotated copy of the session's model. A
deep copy holds every weight a second time, and serialising it a third and a
fourth (protobuf's own buffer, then the bytes object). Here the copy leaves
out the values of the large initializers; ``serialize_with_data`` then writes
the copy's bytes with each such initializer's record taken from the model it
was copied from, which has the same record with its values:

    copy, names = copy_without_data(model, 1 << 20)
    ...                                   # annotate copy; names' records unchanged
    data = serialize_with_data(copy, model, names)
    # == copy.SerializeToString() had copy kept the values

protobuf writes the fields of a message in an order fixed by its type, so a
record serialised on its own is the same bytes as inside its graph.
"""

import onnx
from google.protobuf import unknown_fields

from .onnx_guard import VALUE_FIELDS, copy_fields

# The numbers of the value fields of a TensorProto.
_VALUE_NUMBERS = frozenset(onnx.TensorProto.DESCRIPTOR.fields_by_name[n].number for n in VALUE_FIELDS)
_ITEM_BYTES = {onnx.TensorProto.FLOAT: 4, onnx.TensorProto.DOUBLE: 8, onnx.TensorProto.INT64: 8,
               onnx.TensorProto.UINT64: 8, onnx.TensorProto.INT32: 4, onnx.TensorProto.UINT32: 4,
               onnx.TensorProto.FLOAT16: 2, onnx.TensorProto.BFLOAT16: 2, onnx.TensorProto.INT16: 2,
               onnx.TensorProto.UINT16: 2, onnx.TensorProto.COMPLEX64: 8, onnx.TensorProto.COMPLEX128: 16}
_MODEL_GRAPH = 7
_GRAPH_INITIALIZER = 5


class WireMismatch(Exception):
    """The copy's records are not those of the model it came from without
    their values: the caller serialises a full copy instead."""


def _has_unknown(message):
    return len(unknown_fields.UnknownFieldSet(message)) > 0


def _value_bytes(tensor):
    """About the bytes of the values of ``tensor``, read without copying them
    (raw data is counted from the dims and the element type)."""
    size = (4 * (len(tensor.float_data) + len(tensor.int32_data))
            + 8 * (len(tensor.int64_data) + len(tensor.double_data) + len(tensor.uint64_data)))
    if tensor.HasField("raw_data"):
        count = 1
        for d in tensor.dims:
            count *= d
        size += count * _ITEM_BYTES.get(tensor.data_type, 1)
    return size


def copy_without_data(model, min_bytes):
    """A copy of ``model`` whose initializers of ``min_bytes`` or more have no
    values, and the set of their names; ``None`` for the names when no
    initializer is that large, or when the model or its graph hold fields
    this protobuf does not know (the copy is then a full one)."""
    graph = model.graph
    large = [i for i, t in enumerate(graph.initializer) if _value_bytes(t) >= min_bytes]
    seen = {t.name for t in (graph.initializer[i] for i in large)}
    if (not large or _has_unknown(model) or _has_unknown(graph)
            or len(seen) != len(large)
            or any(_has_unknown(graph.initializer[i]) for i in large)):
        full = onnx.ModelProto()
        full.CopyFrom(model)
        return full, None
    out = onnx.ModelProto()
    copy_fields(model, out, ("graph",))
    out_graph = out.graph
    out_graph.SetInParent()
    copy_fields(graph, out_graph, ("initializer",))
    large = set(large)
    for i, tensor in enumerate(graph.initializer):
        entry = out_graph.initializer.add()
        if i in large:
            copy_fields(tensor, entry, VALUE_FIELDS)
        else:
            entry.CopyFrom(tensor)
    return out, seen


def encode_varint(value):
    """The protobuf base-128 varint of a non-negative integer."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _read_varint(buf, pos):
    result = shift = 0
    while True:
        byte = buf[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result, pos
        shift += 7


def _fields(buf, start, end):
    """(number, field start, value start, field end) of each field of the
    message bytes ``buf[start:end]``; for a length-delimited field the value
    starts after its length."""
    pos = start
    while pos < end:
        field_start = pos
        key, pos = _read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            _, after = _read_varint(buf, pos)
        elif wire == 1:
            after = pos + 8
        elif wire == 2:
            size, pos = _read_varint(buf, pos)
            after = pos + size
        elif wire == 5:
            after = pos + 4
        else:
            raise WireMismatch("wire type %d" % wire)
        yield number, field_start, pos, after
        pos = after
    if pos != end:
        raise WireMismatch("a field runs past its message")


def _without_values(record):
    """The bytes of a serialised TensorProto without its value fields."""
    return b"".join(record[s:e] for number, s, _, e in _fields(record, 0, len(record))
                    if number not in _VALUE_NUMBERS)


def serialize_with_data(copy, source, names):
    """``copy.SerializeToString()`` with the record of each initializer named
    in ``names`` that has no values replaced by the record of that name in
    ``source``. Raises ``WireMismatch`` when such a record of ``source``
    differs from the copy's in more than its values."""
    wire = copy.SerializeToString()
    view = memoryview(wire)
    records = {t.name: t for t in source.graph.initializer if t.name in names}
    initializers = copy.graph.initializer
    graph_field = None
    for number, start, value_start, end in _fields(wire, 0, len(wire)):
        if number == _MODEL_GRAPH:
            graph_field = (start, value_start, end)
    if graph_field is None:
        raise WireMismatch("no graph")
    start, value_start, end = graph_field
    tag_end = _read_varint(wire, start)[1]
    pieces = []
    size = 0
    index = 0
    for number, f_start, f_value, f_end in _fields(wire, value_start, end):
        if number != _GRAPH_INITIALIZER:
            pieces.append(view[f_start:f_end])
            size += f_end - f_start
            continue
        tensor = initializers[index]
        index += 1
        source_tensor = records.get(tensor.name)
        if source_tensor is None or any(f.name in VALUE_FIELDS for f, _ in tensor.ListFields()):
            pieces.append(view[f_start:f_end])
            size += f_end - f_start
            continue
        record = source_tensor.SerializeToString()
        if _without_values(record) != wire[f_value:f_end]:
            raise WireMismatch("the record of '%s' differs from its copy's" % tensor.name)
        head = wire[f_start:_read_varint(wire, f_start)[1]] + encode_varint(len(record))
        pieces.append(head)
        pieces.append(record)
        size += len(head) + len(record)
    if index != len(initializers):
        raise WireMismatch("the initializer records do not match the copy's list")
    return b"".join([view[:tag_end], encode_varint(size)] + pieces + [view[end:]])
