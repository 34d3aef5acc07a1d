"""Copies of a model without the data of its large weights, and the
serialised form such a copy would have with the data put back.

The build hands the compiler an annotated copy of the session's model. A
deep copy holds every weight a second time, and serialising it a third and a
fourth (protobuf's own buffer, then the bytes object). Here the copy leaves
out the values of the large initializers; ``write_with_data`` then writes
the copy's bytes to a file with each such initializer's record taken from
the model it was copied from, which has the same record with its values, one
record at a time:

    copy, names = copy_without_data(model, 1 << 20)
    ...                                   # annotate copy; names' records unchanged
    with open(path, "wb") as f:
        spliced = write_with_data(f, copy, model, names)
    # the file holds what copy.SerializeToString() had given, had copy kept
    # the values; spliced says where each record taken from model lies in it

protobuf writes the fields of a message in an order fixed by its type, so a
record serialised on its own is the same bytes as inside its graph. The
records in the file are the model's own bytes: ``read_records`` gives them
back, so the model may let go of its values while the file stands in for them
(``copy_leaving_out``).
"""

import contextlib
import io
import os
import zlib

import onnx
from google.protobuf import unknown_fields

from .onnx_guard import VALUE_FIELDS, copy_fields, set_field_names

# The numbers of the value fields of a TensorProto.
_NUMBER = {n: onnx.TensorProto.DESCRIPTOR.fields_by_name[n].number for n in VALUE_FIELDS}
_VALUE_NUMBERS = frozenset(_NUMBER.values())
_ITEM_BYTES = {onnx.TensorProto.FLOAT: 4, onnx.TensorProto.DOUBLE: 8, onnx.TensorProto.INT64: 8,
               onnx.TensorProto.UINT64: 8, onnx.TensorProto.INT32: 4, onnx.TensorProto.UINT32: 4,
               onnx.TensorProto.FLOAT16: 2, onnx.TensorProto.BFLOAT16: 2, onnx.TensorProto.INT16: 2,
               onnx.TensorProto.UINT16: 2, onnx.TensorProto.COMPLEX64: 8, onnx.TensorProto.COMPLEX128: 16}
# Raw data of these types is a whole number of bytes per element.
_RAW_ITEM_BYTES = dict(_ITEM_BYTES)
_RAW_ITEM_BYTES.update({onnx.TensorProto.UINT8: 1, onnx.TensorProto.INT8: 1, onnx.TensorProto.BOOL: 1})
_MODEL_GRAPH = 7
_GRAPH_INITIALIZER = 5


class WireMismatch(Exception):
    """The copy's records are not those of the model it came from without
    their values: the caller serialises a full copy instead."""


def _element_count(tensor):
    """The number of elements of ``tensor`` by its dimensions."""
    count = 1
    for d in tensor.dims:
        count *= d
    return count


def _has_unknown(message):
    return len(unknown_fields.UnknownFieldSet(message)) > 0


def _value_bytes(tensor):
    """About the bytes of the values of ``tensor``, read without copying them
    (raw data is counted from the dims and the element type)."""
    size = (4 * (len(tensor.float_data) + len(tensor.int32_data))
            + 8 * (len(tensor.int64_data) + len(tensor.double_data) + len(tensor.uint64_data)))
    if tensor.HasField("raw_data"):
        size += _element_count(tensor) * _ITEM_BYTES.get(tensor.data_type, 1)
    return size


def copy_without_data(model, min_bytes, among=None):
    """A copy of ``model`` whose initializers of ``min_bytes`` or more have no
    values, and the set of their names; ``None`` for the names when no
    initializer is that large, or when the model or its graph hold fields
    this protobuf does not know (the copy is then a full one). ``among``:
    the indexes of the initializers that may be left out, when not all."""
    graph = model.graph
    among = None if among is None else set(among)
    large = [i for i, t in enumerate(graph.initializer)
             if (among is None or i in among) and _value_bytes(t) >= min_bytes]
    seen = {t.name for t in (graph.initializer[i] for i in large)}
    if (not large or _has_unknown(model) or _has_unknown(graph)
            or len(seen) != len(large)
            or any(_has_unknown(graph.initializer[i]) for i in large)):
        full = onnx.ModelProto()
        full.CopyFrom(model)
        return full, None
    return copy_leaving_out(model, large), seen


def copy_leaving_out(model, positions):
    """A copy of ``model`` whose initializers at ``positions`` (indexes into
    the graph's list) have no values; every other field is copied."""
    out = onnx.ModelProto()
    copy_fields(model, out, ("graph",))
    out_graph = out.graph
    out_graph.SetInParent()
    graph = model.graph
    copy_fields(graph, out_graph, ("initializer",))
    positions = set(positions)
    for i, tensor in enumerate(graph.initializer):
        entry = out_graph.initializer.add()
        if i in positions:
            copy_fields(tensor, entry, VALUE_FIELDS)
        else:
            entry.CopyFrom(tensor)
    return out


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


def _field_bytes(number, size):
    """The serialised size of a length-delimited field of ``size`` bytes."""
    return len(encode_varint(number << 3 | 2)) + len(encode_varint(size)) + size


def _record_bytes(tensor, rest):
    """The serialised size of ``tensor``, whose fields other than its values
    serialise as the ``rest`` bytes: counted without reading the values
    where they are raw data (its size taken from the dims and the element
    type; the written record is measured against it) or packed floats or
    doubles, otherwise by protobuf."""
    size = len(rest)
    if tensor.HasField("raw_data"):
        if tensor.data_type not in _RAW_ITEM_BYTES:
            return tensor.ByteSize()
        size += _field_bytes(_NUMBER["raw_data"], _element_count(tensor) * _RAW_ITEM_BYTES[tensor.data_type])
    for name, item in (("float_data", 4), ("double_data", 8)):
        count = len(getattr(tensor, name))
        if count:
            size += _field_bytes(_NUMBER[name], count * item)
    if any(len(getattr(tensor, name)) for name in ("int32_data", "int64_data", "uint64_data", "string_data")):
        return tensor.ByteSize()
    return size


# The packed value fields whose values are written from an array over them.
_PACKED_ARRAYS = {"float_data": "<f4", "double_data": "<f8"}


# The packed typed field that holds the values of a float or double tensor
# whose raw data ``record_pieces`` writes as typed values.
_TYPED_OF_RAW = {onnx.TensorProto.FLOAT: "float_data", onnx.TensorProto.DOUBLE: "double_data"}


def _record_parts(tensor, rest, typed=False):
    """The serialised record of ``tensor`` as pieces, its values written from
    where they stand instead of serialising the whole record (protobuf's
    buffer and the bytes made of it would hold them twice), when its fields
    other than its values serialise as the ``rest`` bytes and its values are
    one field of raw data or of packed floats or doubles; None otherwise.
    The value field goes where the type's order of fields puts it. A record
    whose other fields are not ``rest`` raises ``WireMismatch``. ``typed``:
    the raw data of a float or double tensor, of as many bytes as its
    dimensions give, goes into the packed typed field (the same bytes: both
    are little-endian), as ``set_const`` would have stored the values."""
    import numpy as np

    values = [name for name in set_field_names(tensor) if name in VALUE_FIELDS]
    if len(values) != 1 or values[0] not in ("raw_data", *_PACKED_ARRAYS):
        return None
    name = values[0]
    shell = onnx.TensorProto()
    copy_fields(tensor, shell, VALUE_FIELDS)
    if shell.SerializeToString() != rest:
        raise WireMismatch("the record of '%s' differs from its copy's" % tensor.name)
    if name == "raw_data":
        data = tensor.raw_data
        if (typed and tensor.data_type in _TYPED_OF_RAW
                and len(data) == _element_count(tensor) * _ITEM_BYTES[tensor.data_type]):
            name = _TYPED_OF_RAW[tensor.data_type]
    else:
        data = memoryview(np.array(getattr(tensor, name), dtype=_PACKED_ARRAYS[name])).cast("B")
    number = _NUMBER[name]
    cut = len(rest)
    for field, start, _, _ in _fields(rest, 0, len(rest)):
        if field == number:
            return None
        if field > number:
            cut = start
            break
    head = encode_varint(number << 3 | 2) + encode_varint(len(data))
    return [rest[:cut], head, data, rest[cut:]]


def record_pieces(tensor, typed=False):
    """The serialised record of ``tensor`` as pieces whose values are the
    bytes of its one value field of raw data or of packed floats or doubles,
    where they stand: joined, or parsed one after the other, they give the
    tensor. Held beside the tensor, the values are there twice, where
    ``SerializeToString`` holds them three times. None for any other tensor,
    and for one with fields this protobuf does not know. ``typed``: as for
    ``_record_parts`` (the parsed record is then that tensor with its values
    in the typed field, a record of other bytes)."""
    if _has_unknown(tensor):
        return None
    shell = onnx.TensorProto()
    copy_fields(tensor, shell, VALUE_FIELDS)
    return _record_parts(tensor, shell.SerializeToString(), typed)


def write_with_data(out, copy, source, names):
    """Writes to the binary file ``out`` what ``copy.SerializeToString()``
    would give with the record of each initializer named in ``names`` that
    has no values replaced by the record of that name in ``source``. The
    records are serialised one at a time, and only one is held at once.
    Returns, for each record taken from ``source``, its position in the
    initializer list of ``source``, its offset from where the writing began,
    its size and its CRC-32 (what ``read_records`` reads and checks).
    Raises ``WireMismatch`` when such a record of ``source`` differs from
    the copy's in more than its values; what was written is then to be
    thrown away."""
    wire = copy.SerializeToString()
    view = memoryview(wire)
    records = {t.name: (i, t) for i, t in enumerate(source.graph.initializer) if t.name in names}
    initializers = copy.graph.initializer
    graph_field = None
    for number, start, value_start, end in _fields(wire, 0, len(wire)):
        if number == _MODEL_GRAPH:
            graph_field = (start, value_start, end)
    if graph_field is None:
        raise WireMismatch("no graph")
    start, value_start, end = graph_field
    tag_end = _read_varint(wire, start)[1]
    # First the size of every piece (the graph's own size comes first), then
    # the pieces, each record serialised as it is written.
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
        found = records.get(tensor.name)
        if found is None or any(name in VALUE_FIELDS for name in set_field_names(tensor)):
            pieces.append(view[f_start:f_end])
            size += f_end - f_start
            continue
        rest = wire[f_value:f_end]
        length = _record_bytes(found[1], rest)
        head = wire[f_start:_read_varint(wire, f_start)[1]] + encode_varint(length)
        pieces.append((head, found, rest, length))
        size += len(head) + length
    if index != len(initializers):
        raise WireMismatch("the initializer records do not match the copy's list")
    offset = 0

    def put(data):
        nonlocal offset
        out.write(data)
        offset += len(data)

    put(view[:tag_end])
    put(encode_varint(size))
    spliced = []
    for piece in pieces:
        if isinstance(piece, memoryview):
            put(piece)
            continue
        head, (position, tensor), rest, length = piece
        parts = _record_parts(tensor, rest)
        if parts is None:
            record = tensor.SerializeToString()
            if _without_values(record) != rest:
                raise WireMismatch("the record of '%s' differs from its copy's" % tensor.name)
            parts = [record]
            del record
        if sum(len(p) for p in parts) != length:
            raise WireMismatch("the record of '%s' differs from its copy's" % tensor.name)
        put(head)
        at, crc = offset, 0
        for part in parts:
            crc = zlib.crc32(part, crc)
            put(part)
        spliced.append((position, at, length, crc))
        del parts
    put(view[end:])
    return spliced


def serialize_with_data(copy, source, names):
    """The bytes that ``write_with_data`` writes."""
    out = io.BytesIO()
    write_with_data(out, copy, source, names)
    return out.getvalue()


def read_records(path, spliced, fd=None):
    """(position, record bytes) of each record that ``write_with_data``
    wrote into the file ``path`` (from its start) and listed in
    ``spliced``, read one at a time; with ``fd`` through that open
    descriptor of the file (``path`` then only names it). A record that is
    no longer the one written (its checksum differs) raises ``ValueError``:
    the file was changed since."""
    with (open(path, "rb") if fd is None else contextlib.nullcontext()) as f:
        for position, offset, length, crc in spliced:
            if f is None:
                data = os.pread(fd, length, offset)
            else:
                f.seek(offset)
                data = f.read(length)
            if len(data) != length:
                raise OSError("'%s' ends inside the record of initializer %d" % (path, position))
            if zlib.crc32(data) != crc:
                raise ValueError("the record of initializer %d in '%s' is not the one written (the file was "
                                 "changed since)" % (position, path))
            yield position, data
