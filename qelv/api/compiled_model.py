"""The compiled model's file and the session's saved files, read and checked
before anything of them is used: the container of a ``.qelv`` file and its
mini model (``container_model_data``, ``mini_model_facts``), the model's
description and quantisation records (``compiled_model_description``,
``description_fault``, ``scale_zero_point_fault``), the operators it places
on the NPU (``compiled_operators``), and the intermediate package and the
hybrid-quantisation data file, pickles read by an unpickler that takes only
the package's own kinds (``read_pickled_data``, ``state_fault``). Unpickling
runs code: only files of one's own are to be read. ``qelv_base`` re-exports
every name under the name it had there."""

import argparse
import importlib
import math
import os
import pickle
import sys
from types import SimpleNamespace

import numpy as np
import onnx

from qelv.api.qelv_log import qelvLog, shown
from qelv.api.qelv_platform import get_qelv_lib_path, native_import_flags
from qelv.api.qelv_utils import open_regular, read_fault

# The batch sizes a build takes (expand_batch_size), as its messages say them.
BATCH_SIZES_TAKEN = "[1 ~ 128], or -1 or 0 (the model's own batch)"


# Keys of the intermediate package, in the order they are written.
_QELVIR_KEYS = ("ir", "qelv", "quantizer.param", "inputs_meta", "expand_batch_size", "args", "quant_tab",
                "npu_target")


# The types a .qelvir package holds besides the built-in containers and
# scalars: the ONNX model, the configuration namespace, ordered maps and the
# pieces of NumPy arrays and scalars.
_PACKAGE_TYPES = frozenset([
    ("onnx.onnx_ml_pb2", "ModelProto"),
    ("argparse", "Namespace"),
    ("types", "SimpleNamespace"),
    ("collections", "OrderedDict"),
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
])


# Keys of the hybrid-quantisation data file, in the order they are written
# (those that every format holds): then the digest of step 1's model file
# ("model_digest"), "package_format", "toolkit_version" and the digests of
# every entry ("digests"), as a package keeps them.
_HYBRID_DATA_KEYS = ("ori_model_path", "ir_model_path", "quantizer.param", "inputs_meta", "expand_batch_size", "args",
                     "quant_tab", "npu_target")


# The kind of every entry of a .qelvir package and a hybrid-quantisation data
# file, as the build state holds it: (types, what the message calls them).
_STATE_KINDS = {
    "ir": ((onnx.ModelProto,), "an ONNX model"),
    "qelv": ((bytes, bytearray, type(None)), "compiled bytes or None"),
    "quantizer.param": ((dict,), "a dictionary"),
    "inputs_meta": ((dict,), "a dictionary"),
    "expand_batch_size": ((int,), "an integer"),
    "args": ((argparse.Namespace, SimpleNamespace), "a configuration namespace"),
    "quant_tab": ((dict,), "a dictionary"),
    "npu_target": ((str,), "a text"),
    "ori_model_path": ((str,), "a path"),
    "ir_model_path": ((str, type(None)), "a path or None"),
    "settings": ((dict,), "a dictionary"),
    "compiler_input": ((bytes,), "the bytes of an ONNX model"),
    "qelv_digest": ((str,), "a text"),
    "model_digest": ((str,), "a text"),
    "package_format": ((int,), "an integer"),
    "toolkit_version": ((str,), "a text"),
    "digests": ((dict,), "a dictionary"),
}


# The format of the package that this toolkit writes: besides the entries of
# the older formats (the eight, then "settings", "qelv_digest" and a batch
# build's "compiler_input"), the toolkit's version and the digests of every
# entry ("digests"). A package without "package_format" and "digests" is of
# an older format, whose entries besides the compiled model cannot be checked
# to be one build's.
_PACKAGE_FORMAT = 3


# The keys every entry of a build's quantisation table holds, and the
# quantizer parameters that are names.
_ENTRY_KEYS = ("dtype", "qtype", "qmethod", "min", "max")


# The keys every record of a model input or output holds.
_RECORD_KEYS = ("idx", "shape", "is_output")


_PARAM_TEXTS = ("qtype", "dtype", "qmethod", "qalgorithm")


def _state_fault(state):
    """What makes the restored build state ``state`` (a .qelvir package or a
    hybrid-quantisation data file holding every key of its kind) unusable,
    as words for a message; None when its entries are of their kinds."""
    for key, value in state.items():
        if key not in _STATE_KINDS:
            continue
        types, words = _STATE_KINDS[key]
        if not isinstance(value, types) or isinstance(value, bool):
            return "its '{}' is of type {} where the build state holds {}".format(key, type(value).__name__, words)
    batch = state["expand_batch_size"]
    if not -1 <= batch <= 128:
        # The bounds of the build's own check (0 and -1 expand nothing).
        return "its 'expand_batch_size' {} is no batch size a build takes ({})".format(batch, BATCH_SIZES_TAKEN)
    attrs = state["inputs_meta"].get("attrs")
    if not isinstance(attrs, dict) or not all(isinstance(a, dict) for a in attrs.values()):
        return "its 'inputs_meta' lacks the records of the model's inputs and outputs ('attrs')"
    fault = _records_fault(attrs, "its 'inputs_meta'")
    if fault:
        return fault
    for name, entry in state["quant_tab"].items():
        if not isinstance(name, str):
            return "its 'quant_tab' names an entry {}, not a text".format(shown(name, 60))
        if not isinstance(entry, dict):
            return "its 'quant_tab' entry '{}' is of type {}, not a dictionary".format(name, type(entry).__name__)
        missing = [key for key in _ENTRY_KEYS if key not in entry]
        if missing:
            return "its 'quant_tab' entry '{}' lacks {}".format(name, missing)
        text = next((key for key in _ENTRY_KEYS[:3] if not isinstance(entry[key], str)), None)
        if text is not None:
            return "its 'quant_tab' entry '{}' holds {} under '{}', not a text".format(name, shown(entry[text]), text)
        if ("scale" in entry) != ("zero_point" in entry):
            # A table entry holds both or neither (a float entry holds two
            # empty lists).
            return "its 'quant_tab' entry '{}' holds a '{}' without a '{}'".format(
                name, *(("scale", "zero_point") if "scale" in entry else ("zero_point", "scale")))
        # A build leaves finite ranges, positive finite scales and zero
        # points of the entry's type (the file has no checksum: a damaged
        # float reads as another number, a NaN among them).
        fault = _range_fault(entry)
        if fault is None and "scale" in entry:
            fault = _scale_zero_point_fault(entry)
        if fault:
            return "its 'quant_tab' entry '{}' {}".format(name, fault)
    for key, value in state["quantizer.param"].items():
        if key in _PARAM_TEXTS and not isinstance(value, str):
            return "its 'quantizer.param' holds {} under '{}', not a text".format(shown(value), key)
    meta = state["quantizer.param"].get("inputs_meta", {"attrs": {}})
    if not isinstance(meta, dict) or not isinstance(meta.get("attrs"), dict) or \
            not all(isinstance(a, dict) for a in meta["attrs"].values()):
        # A build's parameters hold the input metadata itself.
        return "its 'quantizer.param' holds {} under 'inputs_meta', not the records of the model's inputs and " \
               "outputs".format(shown(meta))
    fault = _records_fault(meta["attrs"], "its 'quantizer.param' 'inputs_meta'")
    if fault:
        return fault
    if not isinstance(getattr(state["args"], "target_platform", None), str):
        return "its 'args' names no target_platform"
    from qelv.api.config_defaults import CONFIG_DEFAULTS

    # The annotation and the compile read every field of the configuration.
    missing = [name for name in CONFIG_DEFAULTS if not hasattr(state["args"], name)]
    if missing:
        return "its 'args' lacks the configuration fields {}".format(missing)
    return None


class _RefusedType(Exception):
    pass


class _RefusedDtype(Exception):
    pass


# Kinds of the NumPy dtypes that a build state holds: booleans, numbers and
# texts.
_PACKAGE_DTYPE_KINDS = frozenset("biufcSU")


def _plain_dtype(dtype):
    """Whether ``dtype`` is one that a package holds: a plain dtype of
    ``_PACKAGE_DTYPE_KINDS`` (no fields, no subarray)."""
    return dtype.kind in _PACKAGE_DTYPE_KINDS and not dtype.hasobject and dtype.names is None and not dtype.subdtype


def _package_dtype(*args):
    """``numpy.dtype(*args)`` for a package, refused unless it is a plain
    dtype (``_plain_dtype``)."""
    dtype = np.dtype(*args)
    if not _plain_dtype(dtype):
        raise _RefusedDtype(str(dtype))
    return dtype


def _check_dtype_state(dtype, state):
    """Refuses the pickled state ``state`` of the plain dtype ``dtype`` unless
    it restores that dtype as it stands: no fields or subarray, and the flags,
    size and alignment it has (flags claiming objects would make NumPy read
    an array's bytes as object pointers)."""
    ok = isinstance(state, tuple) and len(state) == 8 and state[2:5] == (None, None, None) \
        and state[5] in (-1, dtype.itemsize) and state[6] in (-1, dtype.alignment) and state[7] == dtype.flags
    if not ok:
        raise _RefusedDtype("{} with the state {}".format(dtype, " ".join(repr(state).split())[:120]))


def _package_class(module, name):
    """The class or function ``module.name`` that a package may name (see
    ``_PACKAGE_TYPES``; NumPy's dtype as ``_package_dtype``)."""
    if (module, name) not in _PACKAGE_TYPES:
        raise _RefusedType("{}.{}".format(module, name))
    found = getattr(importlib.import_module(module), name)
    return _package_dtype if found is np.dtype else found


class _PackageUnpickler(pickle.Unpickler):
    """Restores only the types of ``_PACKAGE_TYPES``; any other reference is
    refused before it is imported or called. For a pickle that names no NumPy
    type."""

    def find_class(self, module, name):
        return _package_class(module, name)


class _NumpyPackageUnpickler(pickle._Unpickler):
    """``_PackageUnpickler`` for a pickle that names NumPy types: NumPy dtypes
    are restored plain only (see ``_package_dtype``) and their pickled state
    is checked before it is applied. NumPy trusts a pickled array of Python
    objects (or of a dtype whose pickled flags say so) to list as many
    objects as its shape holds, and reads past the list otherwise, which ends
    the process. The step that applies a state (BUILD) is open to a check in
    the pure-Python unpickler only."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def find_class(self, module, name):
        return _package_class(module, name)

    def _load_build(self):
        if len(self.stack) >= 2 and isinstance(self.stack[-2], np.dtype):
            _check_dtype_state(self.stack[-2], self.stack[-1])
        pickle._Unpickler.load_build(self)

    dispatch[pickle.BUILD[0]] = _load_build


# Opcodes that store the object on top of the stack in the memo at the
# index they give.
_MEMO_PUTS = ("PUT", "BINPUT", "LONG_BINPUT")


def _check_pickle_lengths(source):
    """Walks the opcodes of the pickle in ``source`` (a file of a length) without
    running any: every length that an opcode gives its data must lie within
    the file, and every memo index that an opcode stores at must follow the
    entries stored before it, before the unpickler allocates for either (the
    unpickler grows its memo to the index given: a damaged 4-byte index asks
    for gigabytes); the file ends where the pickle does. Raises
    ``ValueError`` naming the opcode and its offset otherwise. Returns
    whether the pickle names a NumPy type."""
    import pickletools

    stored = 0
    names_numpy = False
    try:
        for opcode, arg, pos in pickletools.genops(source):
            if isinstance(arg, str) and "numpy" in arg:
                # A module name is a text of the pickle (GLOBAL's argument,
                # or one that STACK_GLOBAL takes from the stack).
                names_numpy = True
            if opcode.name == "FRAME" and arg > len(source) - source.tell():
                raise ValueError("the frame at byte {} declares {} bytes, but {} remain".format(
                    pos, arg, len(source) - source.tell()))
            if opcode.name in _MEMO_PUTS:
                # A pickler stores its objects at 0, 1, 2, ... in turn.
                if arg > stored:
                    raise ValueError("the {} at byte {} stores at memo index {}, but only {} objects were stored "
                                     "before it".format(opcode.name, pos, arg, stored))
                stored = max(stored, arg + 1)
            elif opcode.name == "MEMOIZE":
                stored += 1
            if opcode.name == "STOP":
                end = source.tell()
                if end < len(source):
                    # A file holds one pickle: what follows it is another
                    # file's or the rest of one written over.
                    raise ValueError("its pickle ends at byte {}, and {} more bytes follow it".format(
                        end, len(source) - end))
                return names_numpy
    except ValueError as e:
        raise ValueError(str(e)) from None
    return names_numpy


class _FileWindow:
    """A read-only file object over the first ``size`` bytes of the file
    opened as ``fd``, read by offset (``os.pread``) through a window of
    ``_WINDOW`` bytes: a read asks for no more than is left of ``size``,
    and one past what the file still holds reads short."""

    _WINDOW = 1 << 16

    def __init__(self, fd, size):
        self._fd, self._size, self._pos = fd, size, 0
        self._at, self._window = 0, b""

    def __len__(self):
        return self._size

    def tell(self):
        return self._pos

    def seek(self, pos, whence=0):
        self._pos = max(0, pos + (0, self._pos, self._size)[whence])
        return self._pos

    def _pread(self, n, at):
        parts = []
        while n > 0:
            part = os.pread(self._fd, n, at)
            if not part:
                break
            parts.append(part)
            n -= len(part)
            at += len(part)
        return b"".join(parts)

    def read(self, n=-1):
        start = self._pos - self._at
        if 0 <= n and 0 <= start and start + n <= len(self._window):
            # Within the window (which ends within ``size``): the common read.
            self._pos += n
            return self._window[start:start + n]
        left = max(0, self._size - self._pos)
        n = left if n is None or n < 0 else min(n, left)
        start = self._pos - self._at
        if start < 0 or start + n > len(self._window):
            if n > self._WINDOW:
                data = self._pread(n, self._pos)
                self._pos += len(data)
                return data
            self._at, self._window = self._pos, self._pread(min(self._WINDOW, left), self._pos)
            start = 0
        data = self._window[start:start + n]
        self._pos += len(data)
        return data

    def readinto(self, buffer):
        data = self.read(len(buffer))
        memoryview(buffer).cast("B")[:len(data)] = data
        return len(data)

    def readline(self, limit=-1):
        parts = []
        while limit < 0 or sum(map(len, parts)) < limit:
            chunk = self.read(self._WINDOW if limit < 0 else min(self._WINDOW, limit - sum(map(len, parts))))
            if not chunk:
                break
            end = chunk.find(b"\n")
            if end >= 0:
                self._pos -= len(chunk) - end - 1
                parts.append(chunk[:end + 1])
                break
            parts.append(chunk)
        return b"".join(parts)

    def close(self):
        self._window = b""


def _read_pickled_data(path, kind):
    """The value pickled in the file ``path`` (``kind`` names the file in the
    messages: a .qelvir package or a hybrid-quantisation data file).

    Unpickling can run code: only the types of ``_PACKAGE_TYPES`` are
    restored, and a file that names any other is refused before it is
    imported or called. A damaged file (cut short, a length or an entry out of
    range, a model that does not parse) is refused as unreadable. Both
    refusals raise ``ValueError`` through the error report, and so does a
    path that is no regular file once opened (the one descriptor of
    ``open_regular`` is the one read)."""
    try:
        opened = open_regular(path, read_as=kind)
    except (OSError, ValueError) as err:
        qelvLog.e("The {} '{}' {}!".format(kind, path, read_fault(err)))
    with opened as f:
        # Read by offset up to the size seen once opened: a length past the
        # end of the file reads short at once, a large package is not held
        # twice, and a file cut short meanwhile reads short too (a mapping
        # of it would end the process).
        source = _FileWindow(f.fileno(), os.fstat(f.fileno()).st_size)
        try:
            names_numpy = _check_pickle_lengths(source)
            source.seek(0)
            return (_NumpyPackageUnpickler if names_numpy else _PackageUnpickler)(source).load()
        except _RefusedType as e:
            qelvLog.e("The '{}' holds an object of type '{}', which no {} holds: the file is refused and nothing "
                      "of it was run!".format(path, e, kind))
        except _RefusedDtype as e:
            qelvLog.e("The '{}' holds a NumPy array type {}, which no {} holds (arrays of numbers and texts): the "
                      "file is refused!".format(path, e, kind))
        except Exception as e:
            qelvLog.e("The '{}' is not a readable {}: {}".format(path, kind, str(e) or type(e).__name__))
        finally:
            source.close()


# Operator kinds of a compiled model that only bind its inputs and outputs.
_BOUNDARY_OPERATORS = ("InputOperator", "OutputOperator")


_RUN_ON_NPU = 2


def _compiled_operators(data):
    """(type, name, runs on the NPU) of each operator of the compiled model
    ``data`` (the bytes of a ``.qelv`` container), in order and without the
    input and output operators; None when the bytes cannot be read (no
    container, a damaged model, or no model table reader in this
    installation). A full model lists them in its model table, a mini model
    in the operator entries of its description."""
    try:
        from qelv.base.from_compiler.Model import Model
    except ImportError:
        return None
    try:
        mini, model_data, _ = _container_model_data(data)
        if mini:
            return _mini_model_operators(_mini_model_facts(model_data, mini))
        # A view: the table is not copied beside the compiled model.
        model = Model.GetRootAs(model_data, 0)
        found = []
        for g in range(model.SubgraphsLength()):
            graph = model.Subgraphs(g)
            for i in range(graph.OperatorsLength()):
                op = graph.Operators(i)
                kind = (op.Type() or b"").decode("utf-8", "replace")
                if kind not in _BOUNDARY_OPERATORS:
                    found.append((kind, (op.Name() or b"").decode("utf-8", "replace"),
                                  op.ExecTarget() == _RUN_ON_NPU))
    except Exception:
        return None
    return found


def _mini_model_operators(facts):
    """(type, name, runs on the NPU) of the operator entries of a mini
    model's description, without the input and output operators. Raises
    ``_RefusedModel`` for entries that are no operator records."""
    entries = facts.get("operators")
    if entries is None:
        return []
    if not isinstance(entries, list):
        raise _RefusedModel("the mini model's operator entries are not a list")
    found = []
    for entry in entries:
        if not isinstance(entry, dict) or not all(isinstance(entry.get(k), str) for k in ("type", "name", "target")):
            raise _RefusedModel("the mini model's operator entry {} has no type, name and target".format(shown(entry)))
        if entry["type"] not in _BOUNDARY_OPERATORS:
            found.append((entry["type"], entry["name"], entry["target"] == "NPU"))
    return found


# The first 12 bytes of a model sealed by modelseal: "CYPTQELV" and the low
# half of its 64-bit format version 1. Its 48-byte header records the
# model's length at byte 24; the encrypted model and a 16-byte tag follow.
_SEALED_PREFIX = b"CYPTQELV\x01\x00\x00\x00"


_SEALED_HEADER_SIZE = 48


_SEALED_TAG_SIZE = 16


# A compiled model file: "QELV" and four zero bytes, the container version
# and the length of the model data (64-bit little-endian); the model data
# from byte 24 (version 1) or 64 (later versions). A version above 4096 marks
# a mini model of container version (version - 4096).
_QELV_MAGIC = b"QELV\x00\x00\x00\x00"


_MINI_VERSION_BASE = 4096


_MINI_HEADER_SIZE = 64


_MINI_BLOCKS_VERSION = 3


class _RefusedModel(Exception):
    """A compiled model file that cannot be loaded; the text says why."""


def _le_field(data, start, width):
    """The unsigned little-endian field at ``start``; bytes past the end of
    ``data`` read as zero."""
    return int.from_bytes(bytes(data[start:start + width]).ljust(width, b"\0"), "little")


def _container_model_data(data):
    """(mini model version, model data, the byte that follows the model
    data) of the compiled model file bytes ``data``: the version is 0 for a
    full model, and the model data is a view of ``data``. Raises
    ``_RefusedModel`` for a wrong magic, version 0 or model data that run
    past the end of the file."""
    if data[:len(_QELV_MAGIC)] != _QELV_MAGIC:
        raise _RefusedModel("wrong magic")
    version = _le_field(data, 8, 8)
    size = _le_field(data, 16, 8)
    is_mini = version > _MINI_VERSION_BASE
    if is_mini:
        version -= _MINI_VERSION_BASE
    if version == 0:
        raise _RefusedModel("wrong version")
    offset = 64 if version > 1 else 24
    if offset + size > len(data):
        raise _RefusedModel("truncated: its model data needs {} bytes from byte {}, the file has {} bytes".format(
            size, offset, len(data)))
    return version if is_mini else 0, memoryview(data)[offset:offset + size], offset + size


def _compiled_model_description(data):
    """(description text, target platform) of the compiled model file bytes
    ``data``, or (None, None) when the model carries no description or no
    target platform. Raises ``_RefusedModel`` for bytes that are no compiled
    model: a wrong magic, version 0, model data or configuration text that
    run past the end of the file, a model table that cannot be read or a
    mini model whose description block is not base64 JSON."""
    from qelv.base.from_compiler.Model import Model, ModelTableError

    mini, view, config_at = _container_model_data(data)
    model_data = bytearray(view)
    config_size = _le_field(data, config_at, 8)
    if config_at + 8 > len(data) or config_size > len(data) - config_at - 8:
        raise _RefusedModel("truncated: its configuration text runs past the end of the file")
    # Every container version but 0 is taken, as the compiler library's reader
    # takes them: the version only chooses where the model data begins.
    if config_at - len(view) == 64:
        # The header's reserved block is written zero; nothing gives it a use.
        stray = next((at for at in range(24, 64) if data[at]), None)
        if stray is not None:
            raise _RefusedModel("damaged: its reserved header bytes 24 to 63 are not zero (byte {} holds {})".format(
                stray, data[stray]))
    end = config_at + 8 + config_size
    if len(data) > end:
        # The configuration text ends the file that a writer makes.
        raise _RefusedModel("damaged: its configuration text ends at byte {}, and {} more bytes follow it".format(
            end, len(data) - end))
    if mini:
        facts = _mini_model_facts(model_data, mini)
        _library_check(data)
        _identity_check(view, data, config_at, config_size, facts)
        return facts.get("description", ""), facts.get("target_platform", "")
    if not Model.ModelBufferHasIdentifier(model_data, 0):
        raise _RefusedModel("its model table does not carry the identifier \"QELV\"")
    from qelv.api.model_verifier import ModelTableDamage, verify_model_table

    try:
        verify_model_table(model_data, config_at - len(view))
    except ModelTableDamage as e:
        raise _RefusedModel(str(e)) from None
    _check_configuration(data, config_at, config_size)
    _library_check(data)
    _identity_check(view, data, config_at, config_size)
    try:
        root = Model.GetRootAsModel(model_data, 0)
        description, platform_name = root.Description(), root.TargetPlatform()
    except ModelTableError as e:
        raise _RefusedModel(str(e)) from None
    if description is None or platform_name is None:
        return None, None
    try:
        return description.decode("utf-8"), platform_name.decode("utf-8")
    except UnicodeDecodeError:
        raise _RefusedModel("its description or target platform is not UTF-8 text") from None


def _given(value):
    """A configuration value that is set: one that tests true, and a NumPy
    array with any element (an array has no truth value of its own)."""
    if isinstance(value, np.ndarray):
        return value.size > 0
    return bool(value)


def _library_check(data):
    """Refuses the compiled model file bytes ``data`` when the compiler
    library's own model reader (the one of the device side's format) cannot
    read them into its objects, with the reader's reason. Without the
    library (an installation that lacks it) the package's own checks stand
    alone."""
    qelvc = _compiler_library()
    check = getattr(getattr(qelvc, "_model", None), "check", None)
    if check is None:
        return
    reason = check(bytes(data))
    if reason:
        raise _RefusedModel("the compiler's model reader refuses it: {}".format(" ".join(reason.split())))


def _compiler_library():
    """The compiler library module, imported from its packaged place when no
    step imported it yet; None when it cannot be imported."""
    qelvc = sys.modules.get("libqelvc")
    if qelvc is not None:
        return qelvc
    try:
        lib_dir = os.path.dirname(get_qelv_lib_path("libqelvc", None))
        if not os.path.isdir(lib_dir):
            return None
        if lib_dir not in sys.path:
            sys.path.append(lib_dir)
        with native_import_flags():
            return importlib.import_module("libqelvc")
    except (ImportError, OSError, ValueError) as e:
        qelvLog.d("The compiler library cannot be imported to read the model: {}".format(e))
        return None


def _python_number(value):
    """A NumPy integer or float scalar as the Python number it holds; any
    other value (a NumPy bool included) as it is."""
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return float(value)
    return value


def _check_configuration(data, config_at, config_size):
    """Refuses a configuration text that is not a JSON object in UTF-8."""
    import json

    text = bytes(data[config_at + 8:config_at + 8 + config_size])
    try:
        value = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise _RefusedModel("the configuration text is damaged at byte {}: it is not UTF-8 JSON "
                            "({})".format(config_at + 8, e)) from None
    if not isinstance(value, dict):
        raise _RefusedModel("the configuration text is damaged at byte {}: it is not a JSON "
                            "object".format(config_at + 8))


def _digest(data):
    """The SHA-256 digest of the bytes ``data`` in hexadecimal, as the
    compiler writes the digests of a file's parts."""
    import hashlib

    return hashlib.sha256(data).hexdigest()


def _entry_digest(value):
    """The SHA-256 digest, in hexadecimal, of an entry of a package as it
    stands in memory (written or restored: the same value gives the same
    digest in every process). Dictionaries are taken in their order, which
    a package keeps; sets and the attributes of a configuration namespace
    sorted; an ONNX model as its deterministic serialisation; an array as
    its type, shape and bytes. Numbers are taken little-endian whatever the
    host's or the array's byte order, so a digest names values, not the
    machine that wrote them: a package restores its arrays and NumPy scalars
    in the reading host's order. A dtype is taken as it stands, its byte
    order a part of what it describes, as a package restores it. NumPy
    values of a kind that no package holds (objects, fields, dates) have no
    digest (``pickle.PicklingError``): an object array's bytes are its
    pointers."""
    import hashlib

    sha = hashlib.sha256()
    _feed_digest(sha.update, value)
    return sha.hexdigest()


def _feed_digest(put, value):
    """Hands ``value``'s tagged bytes to ``put`` (see ``_entry_digest``)."""
    import struct

    def sized(tag, data):
        put(tag + str(len(data)).encode() + b":")
        put(data)

    if isinstance(value, (np.ndarray, np.generic, np.dtype)):
        dtype = value if isinstance(value, np.dtype) else value.dtype
        if not _plain_dtype(dtype):
            raise pickle.PicklingError("a NumPy value of type {}, of no kind that a package holds (booleans, "
                                       "numbers and texts)".format(dtype))
    if value is None:
        put(b"N")
    elif isinstance(value, np.ndarray):
        little = _little_endian(value.dtype)
        sized(b"a", "{}{}".format(little.str, value.shape).encode())
        sized(b"", np.ascontiguousarray(value, dtype=little).tobytes())
    elif isinstance(value, np.generic):
        little = _little_endian(value.dtype)
        sized(b"g", little.str.encode())
        sized(b"", np.asarray(value, dtype=little).tobytes())
    elif isinstance(value, np.dtype):
        sized(b"y", value.str.encode())
    elif isinstance(value, bool):
        put(b"T" if value else b"F")
    elif isinstance(value, int):
        sized(b"i", str(value).encode())
    elif isinstance(value, float):
        put(b"f" + struct.pack("<d", value))
    elif isinstance(value, complex):
        put(b"c" + struct.pack("<dd", value.real, value.imag))
    elif isinstance(value, str):
        sized(b"s", value.encode("utf-8", "surrogatepass"))
    elif isinstance(value, (bytes, bytearray)):
        sized(b"b", bytes(value))
    elif isinstance(value, onnx.ModelProto):
        sized(b"m", value.SerializeToString(deterministic=True))
    elif isinstance(value, dict):
        put(b"d" + str(len(value)).encode() + b":")
        for key, item in value.items():
            _feed_digest(put, key)
            _feed_digest(put, item)
    elif isinstance(value, (list, tuple)):
        kinds = set(map(type, value))
        kind = kinds.pop() if len(kinds) == 1 else None
        if kind is float:
            # The common long lists of a table (ranges, scales, zero points),
            # of one kind each.
            sized(b"F", struct.pack("<{}d".format(len(value)), *value))
        elif kind is not None and issubclass(kind, (np.floating, np.integer)) and _plain_dtype(np.dtype(kind)):
            # (A time delta is an integer too, of no kind a package holds.)
            little = _little_endian(np.dtype(kind))
            sized(b"G" + little.str.encode(), np.array(value, dtype=little).tobytes())
        elif kind is int and all(-(1 << 63) <= v < 1 << 63 for v in value):
            sized(b"I", struct.pack("<{}q".format(len(value)), *value))
        else:
            put((b"l" if isinstance(value, list) else b"t") + str(len(value)).encode() + b":")
            for item in value:
                _feed_digest(put, item)
    elif isinstance(value, (set, frozenset)):
        put(b"e" + str(len(value)).encode() + b":")
        for digest in sorted(_entry_digest(item) for item in value):
            put(digest.encode())
    elif isinstance(value, (argparse.Namespace, SimpleNamespace)):
        sized(b"n", type(value).__name__.encode())
        _feed_digest(put, dict(sorted(vars(value).items())))
    else:
        # No kind of value that a package holds (see ``_PACKAGE_TYPES``).
        raise pickle.PicklingError("a value of type {}, of no kind that a package holds".format(
            type(value).__name__))


def _little_endian(dtype):
    """``dtype`` in little-endian byte order (a type of one byte, or of
    none, as it is)."""
    return dtype.newbyteorder("<") if dtype.byteorder not in ("|", "<") else dtype


def _package_digests(package):
    """The "digests" entry of ``package`` (every other entry written): the
    digest of each entry under its name ("entries") and one digest over
    those names and digests ("package"). Raises ``pickle.PicklingError``
    naming the entry that holds a value of no kind a package holds."""
    entries = {}
    for name, value in package.items():
        if name != "digests":
            try:
                entries[name] = _entry_digest(value)
            except pickle.PicklingError as err:
                raise pickle.PicklingError("its '{}' holds {}".format(name, err)) from None
    return {"entries": entries, "package": _entry_digest(entries)}


def _package_identity(package):
    """Checks that the entries of a package (a dictionary that holds every
    key of its kind, each of its type) are those that one build wrote.
    Returns None for a package of this format whose entries all hold their
    digests, the words of what an older format leaves unchecked, or raises
    ``_RefusedModel`` naming the entries that are not the build's (edited,
    another build's, missing or added) or the digest that is missing."""
    kept, form = package.get("digests"), package.get("package_format")
    if kept is None and form is None:
        checked = "its compiled model ('qelv_digest')" if package.get("qelv_digest") else "nothing of it"
        return "it is of an older format that keeps no digests of its entries: its graph, table, quantiser " \
               "parameters, records and settings cannot be checked to be its build's ({} is checked)".format(checked)
    if form is None:
        raise _RefusedModel("its 'digests' stand without its 'package_format', which the toolkit writes beside them")
    if form != _PACKAGE_FORMAT:
        raise _RefusedModel("its 'package_format' is {}, which this toolkit does not read (it writes and reads "
                            "format {}{})".format(form, _PACKAGE_FORMAT, "; a newer toolkit wrote it"
                                                  if form > _PACKAGE_FORMAT else ""))
    if kept is None:
        raise _RefusedModel("its 'digests' are missing, which its format ({}) keeps of every entry".format(form))
    names = kept.get("entries")
    if not isinstance(names, dict) or set(kept) != {"entries", "package"}:
        raise _RefusedModel("its 'digests' hold {}, not the digests of its entries ('entries') and of the "
                            "package ('package')".format(shown(sorted(map(str, kept)), 80)))
    for name, value in list(names.items()) + [("package", kept["package"])]:
        _kept_digest(value, "its 'digests' ({!r})".format(name))
    if _entry_digest(names) != kept["package"]:
        raise _RefusedModel("its 'digests' are not one build's: the digest of the package ('package') is not "
                            "that of the entries' digests it lists (edited)")
    held = [name for name in package if name != "digests"]
    missing = [name for name in names if name not in package]
    if missing:
        raise _RefusedModel("it lacks {}, which its build wrote (its 'digests' name {})".format(
            _names(missing), "it" if len(missing) == 1 else "them"))
    added = [name for name in held if name not in names]
    if added:
        raise _RefusedModel("it holds {}, which its build did not write (its 'digests' do not name {})".format(
            _names(added), "it" if len(added) == 1 else "them"))
    other = [name for name in held if _entry_digest(package[name]) != names[name]]
    if other:
        raise _RefusedModel("its {} {} not the {} its build wrote beside the other entries (edited, or of another "
                            "build: {} digest differs from the one its 'digests' keep)".format(
                                _names(other), "is" if len(other) == 1 else "are",
                                "one" if len(other) == 1 else "ones", "its" if len(other) == 1 else "each one's"))
    return None


def _compiled_toolkit_version(data):
    """The toolkit version that the compiled model file bytes ``data`` name
    (a full model's ToolkitVersion, a mini model's "toolkit_version"), as
    a text, or None where they name none or cannot be read."""
    try:
        mini, view, _ = _container_model_data(data)
        if mini:
            version = _mini_model_facts(bytearray(view), mini).get("toolkit_version")
        else:
            from qelv.base.from_compiler.Model import Model

            version = Model.GetRootAsModel(bytearray(view), 0).ToolkitVersion()
    except Exception:
        # What cannot be read names no version: the load checks the model
        # on its own.
        return None
    if isinstance(version, bytes):
        version = version.decode("utf-8", "replace")
    return version if isinstance(version, str) and version else None


def _names(names):
    """Entry names for a message: 'a', 'a' and 'b', 'a', 'b' and 'c'."""
    quoted = ["'{}'".format(name) for name in names]
    return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " and " + quoted[-1]


def _kept_digest(value, what):
    """The digest that a file keeps (``value``, read from ``what``), or None
    where it keeps none; raises ``_RefusedModel`` for one that is no text of
    64 hexadecimal digits."""
    if value is None:
        return None
    if not isinstance(value, str) or len(value) != 64 or any(c not in "0123456789abcdef" for c in value):
        raise _RefusedModel("damaged: {} holds {}, not a SHA-256 digest".format(what, shown(value, 80)))
    return value


def _identity_check(view, data, config_at, config_size, facts=None):
    """Refuses a compiled model file whose parts are of two builds: the
    configuration text names the SHA-256 digest of the model data it
    describes ("model_digest"), and a mini model's description (``facts``)
    that of its task, command and weight blocks ("blocks_digest"); each
    names the part it disagrees with. It comes after the checks of the
    parts' forms: a part of another build's is sound in form, and damage
    that they see is told as such. A file written before they kept the
    digests has nothing to compare and passes."""
    import json

    if facts is not None:
        kept = _kept_digest(facts.get("blocks_digest"), "the mini model's description ('blocks_digest')")
        blocks = view[_MINI_HEADER_SIZE + _le_field(view, 0, 4):]
        if kept is not None and _digest(blocks) != kept:
            raise _RefusedModel("its mini model's description and its task, command and weight blocks are not one "
                                "build's: the description names the blocks of digest {}, the file holds blocks of "
                                "digest {}".format(kept, _digest(blocks)))
    try:
        config = json.loads(bytes(data[config_at + 8:config_at + 8 + config_size]).decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        # A full model's text is checked as JSON before; a mini model's is
        # read for its digest alone.
        return
    if not isinstance(config, dict):
        return
    kept = _kept_digest(config.get("model_digest"), "its configuration text ('model_digest')")
    if kept is not None and _digest(view) != kept:
        raise _RefusedModel("its configuration text and its model data are not one build's: the text names the "
                            "model data of digest {}, the file holds model data of digest {}".format(
                                kept, _digest(view)))


def _mini_model_facts(model_data, version):
    """The JSON object of the base64 description block of the data of a mini
    model of format ``version``. Raises ``_RefusedModel`` for a truncated
    header or block, blocks that do not fill the data (version 3) and a
    description that is not base64 JSON of an object."""
    import base64
    import binascii
    import json

    if len(model_data) < _MINI_HEADER_SIZE:
        raise _RefusedModel("truncated: the mini model's header needs {} bytes".format(_MINI_HEADER_SIZE))
    text_size = _le_field(model_data, 0, 4)
    if _MINI_HEADER_SIZE + text_size > len(model_data):
        raise _RefusedModel("truncated: the mini model's description block runs past its model data")
    # The description, task, command and weight blocks fill the data of the
    # mini model that the compiler writes (version 3).
    blocks = _MINI_HEADER_SIZE + sum(_le_field(model_data, at, 4) for at in (0, 4, 12, 20))
    if version == _MINI_BLOCKS_VERSION and blocks != len(model_data):
        raise _RefusedModel("damaged: the mini model's header gives {} bytes of blocks, its model data holds "
                            "{}".format(blocks, len(model_data)))
    block = bytes(model_data[_MINI_HEADER_SIZE:_MINI_HEADER_SIZE + text_size])
    try:
        facts = json.loads(base64.b64decode(block, validate=True).decode("utf-8"))
    except (binascii.Error, ValueError, RecursionError) as e:
        # RecursionError: arrays or objects nested deeper than the reader goes.
        raise _RefusedModel("the mini model's description block is not base64 JSON: {}".format(e)) from None
    if not isinstance(facts, dict):
        raise _RefusedModel("the mini model's description block is not a JSON object")
    return facts


def _range_fault(entry):
    """What makes the range (the "min" and "max" of the quantisation entry
    ``entry``, numbers or lists of numbers read from a file) unusable, in
    words; None when both hold finite numbers only. Calibration refuses a
    range that is not finite, and the scales are derived from it."""
    for key, word in (("min", "minimum"), ("max", "maximum")):
        try:
            values = np.ravel(entry[key])
        except (TypeError, ValueError):
            values = np.array([None], dtype=object)
        if values.dtype.kind not in "iuf":
            return "gives a {} of {}, which holds other than numbers".format(word, shown(entry[key]))
        bad = [float(v) for v in values if not math.isfinite(v)]
        if bad:
            return "gives the {} {}, which is no finite number".format(word, bad[0])
    return None


def _scale_zero_point_fault(entry):
    """What makes the scales and zero points of the quantisation entry
    ``entry`` (a record read from a file: lists under "scale" and
    "zero_point", a "dtype" text) unusable, in words; None when they are
    sound. Ranges are derived from them and outputs dequantised with them, so
    a scale that is no positive finite number, or a zero point outside its
    integer type, would give a range or values of no use (a zero point of
    2^31 - 1 an int8 range of millions) without a word."""
    from qelv.api.qparam_tools import get_dtype_min_max

    try:
        scales, zps = np.ravel(entry["scale"]), np.ravel(entry["zero_point"])
    except (TypeError, ValueError):
        # Ragged nestings and the like, which NumPy takes for no array.
        return "gives scales or zero points that are no lists of numbers"
    if scales.dtype.kind not in "iuf" or zps.dtype.kind not in "iuf":
        return "gives scales {} and zero points {} that are no numbers".format(shown(scales.tolist()),
                                                                                  shown(zps.tolist()))
    bad = [float(v) for v in scales if not (math.isfinite(v) and v > 0)]
    if bad:
        return "gives the scale {}, which is no positive finite number".format(bad[0])
    if zps.dtype.kind == "f" and not np.all(np.isfinite(zps) & (zps == np.round(zps))):
        # Tested finite first: round() of an infinity or a NaN raises.
        odd = next(float(z) for z in zps if not math.isfinite(z) or z != round(z))
        return "gives the zero point {}, which is no integer".format(odd)
    try:
        lo, hi = get_dtype_min_max(entry.get("dtype"))
    except (TypeError, ValueError, KeyError):
        return None  # no integer dtype: its zero points bound nothing
    out = [z for z in zps if not lo <= z <= hi]
    if out:
        # A huge float stands as itself, not as its 300 digits.
        z = str(int(out[0])) if abs(out[0]) < 1 << 63 else repr(float(out[0]))
        return "gives the zero point {}, outside the {} range [{}, {}]".format(z, entry.get("dtype"), lo, hi)
    return None


def _description_fault(quant_tab):
    """What makes the table of a compiled model's description unusable for
    dequantising its outputs, in words; None when its entries that hold a
    scale and a zero point hold sound ones (see ``_scale_zero_point_fault``)."""
    if not isinstance(quant_tab, dict):
        return None
    for name, entry in quant_tab.items():
        if isinstance(entry, dict) and "scale" in entry and "zero_point" in entry:
            fault = _scale_zero_point_fault(entry)
            if fault:
                return "the description's entry of '{}' {}".format(name, fault)
    return None


def _description_lack(text, value, data):
    """Why the description of a compiled model file (``text``, read as the
    literal ``value``; ``data`` the file's bytes) gives no quantisation
    entries and metadata of the model's outputs: (what is wrong, naming the
    field; whether the target platform is still compared; whether the
    quantisation entries are still taken), or None when it gives both. A
    build writes a dictionary of the outputs' "quant_tab" (an entry for
    each) and "attrs" (a record for each)."""
    field = "(the entry \"description\" of the mini model's configuration block)" if _is_mini(data) else \
        "(field Model.Description)"
    if text is None or (isinstance(text, str) and not text.strip()):
        return "carries no description {}".format(field), False, False
    if not isinstance(text, str):
        return "has a description {} of type {}, not a text".format(field, type(text).__name__), False, False
    if value is _NO_LITERAL:
        return "has a description {} that is no literal: {}".format(field, shown(text, 80)), False, False
    if not isinstance(value, dict):
        return "has a description {} of type {}, not a dictionary of 'quant_tab' and 'attrs'".format(
            field, type(value).__name__), True, False
    for key, word in (("quant_tab", "quantisation entries"), ("attrs", "records")):
        # What comes before a key that cannot be read is taken.
        kept = key == "attrs"
        if key not in value:
            return "has a description {} without '{}'".format(field, key), False, kept
        table = value[key]
        if not isinstance(table, dict):
            return "has a description {} whose '{}' is of type {}, not a dictionary of the outputs' {}".format(
                field, key, type(table).__name__, word), True, kept
        for name, entry in table.items():
            if not isinstance(entry, dict):
                return "has a description {} whose '{}' gives {} for '{}', not a dictionary".format(
                    field, key, shown(entry, 60), shown(name, 60, plain=True)), True, kept
            gone = [k for k in _RECORD_KEYS if k not in entry] if key == "attrs" else []
            if gone:
                return "has a description {} whose 'attrs' record of '{}' lacks {}".format(
                    field, shown(name, 60, plain=True), gone), True, kept
            odd = _record_fault(entry) if key == "attrs" else None
            if odd:
                return "has a description {} whose 'attrs' record of '{}' holds {}".format(
                    field, shown(name, 60, plain=True), odd), True, kept
    return None


def _record_fault(record):
    """What in the record of a model input or output read from a file is of
    no use for placing, sizing and reshaping that tensor ("idx", "shape",
    "is_output", and where it holds them "dtype", "layout", "rgb2bgr",
    "mean", "std", "range" and "check_range"), in words; None when each is
    of its kind. An input's shape is whole and positive, as a load leaves
    it; an output's is whole."""
    idx, shape, is_output = record["idx"], record["shape"], record["is_output"]
    if isinstance(idx, bool) or not isinstance(idx, int) or idx < 0:
        return "{} under 'idx', not a position (an integer from 0)".format(shown(idx, 60))
    if not isinstance(shape, (list, tuple)) or any(isinstance(d, bool) or not isinstance(d, int) for d in shape):
        return "{} under 'shape', not a list of integers".format(shown(shape, 60))
    if not isinstance(is_output, (bool, int)):
        return "{} under 'is_output', not True or False".format(shown(is_output, 60))
    if not is_output and any(d <= 0 for d in shape):
        return "{} under 'shape', not a list of positive integers".format(shown(shape, 60))
    dtype = record.get("dtype")
    if dtype is not None and _known_dtype(dtype) is None:
        return "{} under 'dtype', not the name of a tensor type".format(shown(dtype, 60))
    if not isinstance(record.get("layout", ""), str):
        return "{} under 'layout', not a text".format(shown(record["layout"], 60))
    if not isinstance(record.get("rgb2bgr", False), (bool, int)):
        return "{} under 'rgb2bgr', not True or False".format(shown(record["rgb2bgr"], 60))
    for key in ("mean", "std", "range", "check_range"):
        value = record.get(key)
        if value is not None and not _finite_numbers(value):
            return "{} under '{}', not a list of finite numbers".format(shown(value, 60), key)
    return None


def _known_dtype(name):
    """The NumPy dtype of the tensor type ``name`` (a text such as "float32"
    or "int8": booleans and numbers; float32 for the reduced float formats
    that a table may name), or None."""
    if not isinstance(name, str):
        return None
    if name in ("bfloat16", "tfloat32"):
        return np.dtype(np.float32)
    try:
        dtype = np.dtype(name)
    except (TypeError, ValueError, SyntaxError):
        return None
    return dtype if dtype.kind in "biuf" else None


def _finite_numbers(value):
    """Whether ``value`` is a list or tuple of finite numbers (booleans are
    none)."""
    return isinstance(value, (list, tuple)) and all(
        isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
        and math.isfinite(v) for v in value)


def _records_fault(attrs, where):
    """What makes the records of a model's inputs and outputs (``attrs``, a
    dictionary of records read from a file; ``where`` names it in the
    message) unusable, in words; None when every one is sound."""
    for name, record in attrs.items():
        if not isinstance(name, str):
            return "{} names a record {}, not a text".format(where, shown(name, 60))
        missing = [key for key in _RECORD_KEYS if key not in record]
        if missing:
            return "{} record of '{}' lacks {}".format(where, name, missing)
        fault = _record_fault(record)
        if fault:
            return "{} record of '{}' holds {}".format(where, name, fault)
    return None


def _shown_value(value):
    """A configuration value for a message, as it prints (a list as its
    elements, an array in NumPy's print form), cut as ``shown`` cuts it."""
    if isinstance(value, (str, list, tuple, dict, set, frozenset)):
        return shown(value, plain=True)
    return shown(str(value), plain=True)


def _is_mini(data):
    """Whether the compiled model file bytes ``data`` hold a mini model."""
    return _le_field(data, 8, 8) > 4096


# What ``_read_literal`` gives for a text that is no literal (None is one).
_NO_LITERAL = object()


def _read_literal(text):
    """The value that ``text`` writes as a literal (dictionaries, lists,
    tuples, strings, numbers, True, False, None), or ``_NO_LITERAL`` when the
    text is empty or is no such literal. White space around it (an edit
    that begins on a new, indented line) is no part of it. Nothing in the
    text is run."""
    import ast

    if not isinstance(text, str) or not text.strip():
        return _NO_LITERAL
    try:
        return ast.literal_eval(text.strip())
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return _NO_LITERAL


def _same_namespace(a, b):
    """Whether two configuration namespaces hold the same names with equal
    values."""
    if a is None or b is None:
        return a is b
    try:
        return bool(vars(a) == vars(b))
    except (TypeError, ValueError):
        return repr(sorted(vars(a).items())) == repr(sorted(vars(b).items()))


# The names that qelv_base, its bases and their callers read (qelv_base
# re-exports each under the name above). The functions keep their own
# names: the log names the function that writes a message.
BOUNDARY_OPERATORS = _BOUNDARY_OPERATORS
check_configuration = _check_configuration
compiled_model_description = _compiled_model_description
compiled_operators = _compiled_operators
compiled_toolkit_version = _compiled_toolkit_version
compiler_library = _compiler_library
container_model_data = _container_model_data
description_fault = _description_fault
description_lack = _description_lack
digest = _digest
entry_digest = _entry_digest
given = _given
HYBRID_DATA_KEYS = _HYBRID_DATA_KEYS
is_mini = _is_mini
le_field = _le_field
library_check = _library_check
MINI_BLOCKS_VERSION = _MINI_BLOCKS_VERSION
MINI_HEADER_SIZE = _MINI_HEADER_SIZE
mini_model_facts = _mini_model_facts
mini_model_operators = _mini_model_operators
MINI_VERSION_BASE = _MINI_VERSION_BASE
NO_LITERAL = _NO_LITERAL
package_digests = _package_digests
PACKAGE_FORMAT = _PACKAGE_FORMAT
package_identity = _package_identity
python_number = _python_number
QELV_MAGIC = _QELV_MAGIC
QELVIR_KEYS = _QELVIR_KEYS
range_fault = _range_fault
read_literal = _read_literal
read_pickled_data = _read_pickled_data
record_fault = _record_fault
RefusedModel = _RefusedModel
RUN_ON_NPU = _RUN_ON_NPU
same_namespace = _same_namespace
scale_zero_point_fault = _scale_zero_point_fault
SEALED_HEADER_SIZE = _SEALED_HEADER_SIZE
SEALED_PREFIX = _SEALED_PREFIX
SEALED_TAG_SIZE = _SEALED_TAG_SIZE
shown_value = _shown_value
state_fault = _state_fault
