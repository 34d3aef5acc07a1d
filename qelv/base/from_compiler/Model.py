"""Reader of the root table ``Model`` of a compiled model.

A compiled model file (".qelv") carries, inside its container, a FlatBuffers
buffer with the file identifier "QELV" whose root table is ``Model``. The
class below reads that table's fields straight from the caller's bytes
through the FlatBuffers runtime; nothing is decoded or copied in advance.

Every read is checked against the end of the buffer: a root, vtable, field,
string or vector offset that points outside it raises ``ModelTableError``
(a ``ValueError``) instead of giving a made-up value, and nothing outside
the buffer is read. The reader checks nothing else (identifier, version,
meaning of the values); those belong to the writer.
"""

import flatbuffers
from flatbuffers import encode
from flatbuffers import number_types as N
from flatbuffers import packer
from flatbuffers.table import Table

FILE_IDENTIFIER = b"QELV"


class ModelTableError(ValueError):
    """A read of the model table falls outside its buffer."""


def _check(buf, off, width):
    if off < 0 or off + width > len(buf):
        raise ModelTableError("the model table is damaged: a read of {} bytes at byte {} falls outside its buffer "
                              "of {} bytes".format(width, off, len(buf)))


class _CheckedTable(Table):
    """The runtime's table view, with every read kept inside the buffer."""

    __slots__ = ()

    def Get(self, flags, off):
        _check(self.Bytes, off, flags.bytewidth)
        return super().Get(flags, off)

    def Indirect(self, off):
        return off + self.Get(N.UOffsetTFlags, off)

    def String(self, off):
        start = self.Indirect(off)
        length = self.Get(N.UOffsetTFlags, start)
        start += N.UOffsetTFlags.bytewidth
        _check(self.Bytes, start, length)
        return super().String(off)

    def VectorLen(self, off):
        return self.Get(N.UOffsetTFlags, self.Indirect(off + self.Pos))

    def Vector(self, off):
        self.VectorLen(off)
        return super().Vector(off)


def _offset(tab, slot):
    return N.UOffsetTFlags.py_type(tab.Offset(slot))


def _string_field(slot, name):
    def accessor(self):
        o = _offset(self._view(), slot)
        return self._tab.String(o + self._tab.Pos) if o != 0 else None
    accessor.__name__ = accessor.__qualname__ = name
    accessor.__doc__ = "The bytes of the string field {} (slot {}), or None when it is absent.".format(name, slot)
    return accessor


def _scalar_field(slot, name, flags):
    def accessor(self):
        o = _offset(self._view(), slot)
        return self._tab.Get(flags, o + self._tab.Pos) if o != 0 else 0
    accessor.__name__ = accessor.__qualname__ = name
    accessor.__doc__ = "The number in field {} (slot {}), 0 when it is absent.".format(name, slot)
    return accessor


def _vector_length(slot, name):
    def accessor(self):
        o = _offset(self._view(), slot)
        return self._tab.VectorLen(o) if o != 0 else 0
    accessor.__name__ = accessor.__qualname__ = name + "Length"
    accessor.__doc__ = "The element count of the vector {} (slot {}), 0 when it is absent.".format(name, slot)
    return accessor


def _vector_is_none(slot, name):
    def accessor(self):
        return _offset(self._view(), slot) == 0
    accessor.__name__ = accessor.__qualname__ = name + "IsNone"
    accessor.__doc__ = "Whether the vector {} (slot {}) is absent.".format(name, slot)
    return accessor


# The table's fields in schema order: (name, kind); the k-th field has the
# vtable slot 4 + 2k.
_FIELDS = (
    ("Version", N.Uint32Flags),
    ("Target", "string"),
    ("Subgraphs", "vector"),
    ("Description", "string"),
    ("Buffers", "vector"),
    ("Opcodes", "vector"),
    ("CompilerVersion", N.Uint32Flags),
    ("ToolkitVersion", "string"),
    ("TargetPlatform", "string"),
    ("FrameworkName", "string"),
    ("FrameworkLayout", N.Int8Flags),
    ("CustomString", "string"),
    ("DefaultInputInfo", "string"),
    ("DefaultOutputInfo", "string"),
    ("BatchSize", "string"),
)


class Model(object):
    """A read-only view of one ``Model`` table inside a buffer that the caller
    owns and keeps unchanged while the view is used."""

    __slots__ = ["_tab"]

    def __init__(self):
        self._tab = None

    @classmethod
    def GetRootAs(cls, buf, offset=0):
        """The root table of the FlatBuffers buffer that begins at byte
        ``offset`` of ``buf``."""
        _check(buf, offset, N.UOffsetTFlags.bytewidth)
        n = encode.Get(packer.uoffset, buf, offset)
        x = Model()
        x.Init(buf, n + offset)
        return x

    @classmethod
    def GetRootAsModel(cls, buf, offset=0):
        """The older name of ``GetRootAs``."""
        return cls.GetRootAs(buf, offset)

    @classmethod
    def ModelBufferHasIdentifier(cls, buf, offset, size_prefixed=False):
        """Whether the buffer that begins at ``offset`` carries the file
        identifier "QELV"."""
        return flatbuffers.util.BufferHasIdentifier(buf, offset, FILE_IDENTIFIER, size_prefixed=size_prefixed)

    def Init(self, buf, pos):
        """Binds the view to the table at the absolute position ``pos``."""
        if pos < 0 or pos > N.UOffsetTFlags.max_val:
            raise ModelTableError("the model table is damaged: its position {} is not a 32-bit offset".format(pos))
        self._tab = _CheckedTable(buf, pos)

    def _view(self):
        if self._tab is None:
            raise ModelTableError("the Model reader is not bound to a table: call GetRootAs or Init first")
        return self._tab

    def _table(self, slot, j, what, reader):
        """The ``j``-th table of the vector in ``slot``, read by ``reader``
        (a generated reader class), or None when the vector is absent."""
        o = _offset(self._view(), slot)
        if o == 0:
            return None
        if not 0 <= j < self._tab.VectorLen(o):
            raise IndexError("{} {} of {}".format(what, j, self._tab.VectorLen(o)))
        x = self._tab.Indirect(self._tab.Vector(o) + 4 * j)
        obj = reader()
        obj.Init(self._tab.Bytes, x)
        return obj

    def Subgraphs(self, j):
        """The ``j``-th subgraph table (the generated ``ModelSubgraph`` reader),
        or None when the model has no subgraph vector."""
        from qelv.base.from_compiler.ModelSubgraph import ModelSubgraph

        return self._table(8, j, "subgraph", ModelSubgraph)

    def Buffers(self, j):
        """The ``j``-th buffer table (the generated ``ModelBuffer`` reader:
        ``Data``, ``DataAsNumpy``, ``DataLength``), or None when the model has
        no buffer vector."""
        from qelv.base.from_compiler.ModelBuffer import ModelBuffer

        return self._table(12, j, "buffer", ModelBuffer)


for _k, (_name, _kind) in enumerate(_FIELDS):
    _slot = 4 + 2 * _k
    if _kind == "string":
        setattr(Model, _name, _string_field(_slot, _name))
    elif _kind == "vector":
        setattr(Model, _name + "Length", _vector_length(_slot, _name))
        setattr(Model, _name + "IsNone", _vector_is_none(_slot, _name))
    else:
        setattr(Model, _name, _scalar_field(_slot, _name, _kind))
del _k, _name, _kind, _slot
