"""Current equivalents of interfaces that the pinned dependencies removed.

Modules of the package import these helpers instead of the removed names, so
that a future change of a dependency is mended in one place:

- ``TENSOR_TYPE_TO_NP_TYPE`` / ``NP_TYPE_TO_TENSOR_TYPE``: the ONNX element
  type tables that ``onnx.mapping`` used to hold, built from
  ``onnx.helper.tensor_dtype_to_np_dtype``.
- ``yaml_load`` / ``yaml_dump``: round-trip YAML reading and writing (comments
  and key order kept), replacing ruamel.yaml's old ``load(stream,
  Loader=RoundTripLoader)`` and ``round_trip_dump``.
- ``strip_doc_string``: ``onnx.helper.strip_doc_string``, which reads a field
  descriptor attribute that the pinned protobuf no longer has.
"""

import io

import numpy as np
from onnx import TensorProto, helper

__all__ = [
    "TENSOR_TYPE_TO_NP_TYPE",
    "NP_TYPE_TO_TENSOR_TYPE",
    "tensor_dtype_to_np_dtype",
    "np_dtype_to_tensor_dtype",
    "yaml_load",
    "yaml_dump",
    "strip_doc_string",
]


def _build_tensor_type_table():
    table = {}
    for _, code in TensorProto.DataType.items():
        if code == TensorProto.UNDEFINED:
            continue
        try:
            table[code] = np.dtype(helper.tensor_dtype_to_np_dtype(code))
        except (KeyError, TypeError, ValueError):
            # An element type this onnx release cannot express in NumPy.
            continue
    return table


# ONNX element type code -> NumPy dtype (what ``onnx.mapping`` called
# TENSOR_TYPE_TO_NP_TYPE).
TENSOR_TYPE_TO_NP_TYPE = _build_tensor_type_table()

# NumPy dtype -> ONNX element type code; for a dtype that several codes share
# the lowest code wins (object -> STRING).
NP_TYPE_TO_TENSOR_TYPE = {}
for _code in sorted(TENSOR_TYPE_TO_NP_TYPE):
    NP_TYPE_TO_TENSOR_TYPE.setdefault(TENSOR_TYPE_TO_NP_TYPE[_code], _code)
del _code


def tensor_dtype_to_np_dtype(elem_type):
    """NumPy dtype of an ONNX element type code; KeyError for an unknown code."""
    return TENSOR_TYPE_TO_NP_TYPE[int(elem_type)]


def np_dtype_to_tensor_dtype(dtype):
    """ONNX element type code of a NumPy dtype (or anything ``np.dtype``
    accepts); KeyError when ONNX has no such element type."""
    return NP_TYPE_TO_TENSOR_TYPE[np.dtype(dtype)]


def _yaml():
    from ruamel.yaml import YAML

    return YAML(typ="rt")


def yaml_load(stream):
    """Reads YAML from a text, a bytes object or an open stream in round-trip
    mode; mappings come back as ordered, comment-keeping dictionaries."""
    return _yaml().load(stream)


def yaml_dump(data, stream=None):
    """Writes ``data`` as round-trip YAML to ``stream``; without a stream the
    YAML text is returned."""
    if stream is not None:
        _yaml().dump(data, stream)
        return None
    buf = io.StringIO()
    _yaml().dump(data, buf)
    return buf.getvalue()


def strip_doc_string(proto):
    """Empties the ``doc_string`` field of ``proto`` and of every message
    nested in it, in place. No other field's value is read (a tensor's raw
    data would be copied)."""
    from .onnx_guard import set_fields

    for descriptor in set_fields(proto):
        if descriptor.name == "doc_string":
            proto.ClearField(descriptor.name)
        elif descriptor.type == descriptor.TYPE_MESSAGE:
            value = getattr(proto, descriptor.name)
            if descriptor.is_repeated:
                for x in value:
                    strip_doc_string(x)
            else:
                strip_doc_string(value)
