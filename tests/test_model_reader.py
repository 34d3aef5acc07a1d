"""The reader of the compiled model's root table (qelv.base.from_compiler.Model)
over tables written by the FlatBuffers runtime's own builder, and over the
compiler's sample model."""
import struct

import flatbuffers
import pytest

from conftest import load_libqelvc
from qelv.base.from_compiler.Model import Model, ModelTableError

STRINGS = {1: "Target", 3: "Description", 7: "ToolkitVersion", 8: "TargetPlatform", 9: "FrameworkName",
           11: "CustomString", 12: "DefaultInputInfo", 13: "DefaultOutputInfo", 14: "BatchSize"}
VECTORS = {2: "Subgraphs", 4: "Buffers", 5: "Opcodes"}


def table(fields, n_slots=15, identifier=b"QELV", size_prefixed=False):
    """A buffer whose root table has ``n_slots`` slots; ``fields`` maps a field
    index to its value (str/bytes for strings, a list length for vectors,
    ("u32", v) or ("i8", v) for numbers)."""
    b = flatbuffers.Builder(0)
    offsets = {}
    for k, v in fields.items():
        if isinstance(v, (str, bytes)):
            offsets[k] = b.CreateString(v)
        elif isinstance(v, int):
            b.StartVector(4, v, 4)
            for _ in range(v):
                b.PrependInt32(0)
            offsets[k] = b.EndVector()
    b.StartObject(n_slots)
    for k, v in fields.items():
        if k in offsets:
            b.PrependUOffsetTRelativeSlot(k, offsets[k], 0)
        elif v[0] == "u32":
            b.PrependUint32Slot(k, v[1], 0)
        else:
            b.PrependInt8Slot(k, v[1], 0)
    root = b.EndObject()
    if size_prefixed:
        b.FinishSizePrefixed(root, identifier)
    else:
        b.Finish(root, identifier)
    return bytes(b.Output())


def test_every_field_reads_back_as_written_and_offsets_shift_the_root():
    fields = {k: "text {}".format(k) for k in STRINGS}
    fields.update({2: 3, 4: 0, 5: 1, 0: ("u32", 0xFFFFFFFF), 6: ("u32", 10400), 10: ("i8", -128)})
    data = table(fields)
    for buf, offset in [(data, 0), (b"x" * 24 + data, 24), (bytearray(b"\0" * 64 + data), 64)]:
        m = Model.GetRootAs(buf, offset)
        same = Model.GetRootAsModel(buf, offset)
        for k, name in STRINGS.items():
            assert getattr(m, name)() == getattr(same, name)() == "text {}".format(k).encode()
        assert (m.SubgraphsLength(), m.BuffersLength(), m.OpcodesLength()) == (3, 0, 1)
        assert not (m.SubgraphsIsNone() or m.BuffersIsNone() or m.OpcodesIsNone())
        assert m.Version() == 0xFFFFFFFF and m.CompilerVersion() == 10400 and m.FrameworkLayout() == -128
        assert Model.ModelBufferHasIdentifier(buf, offset)


def test_absent_and_empty_fields():
    # A table written with only the first two slots: every later field is absent.
    m = Model.GetRootAs(table({1: b""}, n_slots=2))
    assert m.Target() == b"" and m.Version() == 0
    for name in STRINGS.values():
        if name != "Target":
            assert getattr(m, name)() is None
    for name in VECTORS.values():
        assert getattr(m, name + "Length")() == 0 and getattr(m, name + "IsNone")()
    assert m.CompilerVersion() == 0 and m.FrameworkLayout() == 0 and m.Subgraphs(0) is None


def test_identifier_is_tested_apart_from_reading():
    other = table({3: "d"}, identifier=b"ABCD")
    assert not Model.ModelBufferHasIdentifier(other, 0)
    assert Model.GetRootAs(other).Description() == b"d"
    prefixed = table({3: "d"}, size_prefixed=True)
    assert Model.ModelBufferHasIdentifier(prefixed, 0, size_prefixed=True)
    assert not Model.ModelBufferHasIdentifier(prefixed, 0)


def test_reads_outside_the_buffer_fail_and_invent_nothing():
    data = table({3: "description", 8: "zq1530", 2: 2})
    with pytest.raises(ModelTableError, match="falls outside its buffer"):
        Model.GetRootAs(data[:3])
    with pytest.raises(ModelTableError):
        Model.GetRootAs(data, len(data) - 2)
    beyond = Model.GetRootAs(struct.pack("<I", 1000) + data[4:])
    with pytest.raises(ModelTableError):
        beyond.Description()
    with pytest.raises(ModelTableError, match="not bound to a table"):
        Model().Description()
    # A string whose length runs past the end is refused, not cut short.
    at = data.index(b"description") - 4
    longer = data[:at] + struct.pack("<I", 10 ** 6) + data[at + 4:]
    with pytest.raises(ModelTableError):
        Model.GetRootAs(longer).Description()
    # Every truncation and every one-byte change either reads or fails with
    # the reader's error, never with another kind.
    for n in range(len(data)):
        try:
            m = Model.GetRootAs(data[:n])
            m.Description(), m.TargetPlatform(), m.SubgraphsLength()
        except ModelTableError:
            pass
    for i in range(len(data)):
        for flip in (0x01, 0x80, 0xFF):
            mutated = bytearray(data)
            mutated[i] ^= flip
            try:
                m = Model.GetRootAs(mutated)
                m.Description(), m.TargetPlatform(), m.SubgraphsLength(), m.Version(), m.FrameworkLayout()
            except ModelTableError:
                pass


def test_the_compilers_sample_model():
    lib = load_libqelvc()
    if lib is None or not hasattr(lib, "_model"):
        pytest.skip("libqelvc with its model entry is not built")
    data = lib._model.sample_model("CORVU v2")
    m = Model.GetRootAsModel(bytearray(data), 64)
    assert m.Description() == b"a sample network" and m.TargetPlatform() == b"zq1530"
    assert m.Target() == b"CORVU v2" and m.Version() == 1 and m.SubgraphsLength() == 1
    assert m.Subgraphs(0).OperatorsLength() > 0
    with pytest.raises(IndexError):
        m.Subgraphs(1)
