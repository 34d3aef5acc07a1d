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
import os
import signal
import struct
import threading

import onnx
import onnx.checker
import onnx.external_data_helper
import onnx.shape_inference

__all__ = [
    "ModelError",
    "one_line",
    "load_model",
    "check_text",
    "check_structure",
    "check_attributes",
    "check_model",
    "isolated",
    "infer_shapes",
]


class ModelError(ValueError):
    """A model that the toolkit refuses; the message says why."""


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


def _check_external_data(tensor):
    entries = {e.key: e.value for e in tensor.external_data}
    if not entries.get("location"):
        raise ModelError("The tensor '{}' keeps its data in an external file but names none!".format(tensor.name))
    for key in ("offset", "length"):
        value = entries.get(key)
        if value is not None and not (value.isascii() and value.isdigit()):
            raise ModelError("The external data of tensor '{}' has an invalid {} '{}': it must be a "
                             "non-negative integer!".format(tensor.name, key, value))


def load_model(path):
    """Reads the ONNX model file at ``path`` with its external data. A file
    that does not parse, and external data that cannot be read as its
    tensors describe it, are refused naming the fault."""
    try:
        model = onnx.load(path, load_external_data=False)
    except Exception as err:  # DecodeError, OSError
        raise ModelError("The file {} cannot be read as an ONNX model: {}".format(path, one_line(err))) from None
    external = [t for t in _tensors(model.graph) if t.data_location == onnx.TensorProto.EXTERNAL]
    if external:
        for tensor in external:
            _check_external_data(tensor)
        try:
            onnx.external_data_helper.load_external_data_for_model(model, os.path.dirname(path))
        except Exception as err:
            raise ModelError("The external data of the model cannot be read: {}".format(one_line(err))) from None
    return model


# ------------------------------------------------------------------ text

def _text_fault(message, where):
    """(where, value) of the first text field of ``message`` or of a message
    inside it that is not valid UTF-8 (protobuf hands such a field out as
    bytes), or None."""
    stack = [(message, where)]
    while stack:
        msg, path = stack.pop()
        for field, value in msg.ListFields():
            if field.type == field.TYPE_STRING:
                values = value if field.is_repeated else (value,)
                for v in values:
                    if isinstance(v, bytes):
                        return "{}.{}".format(path, field.name), v
            elif field.type == field.TYPE_MESSAGE:
                if field.is_repeated:
                    for i in range(len(value) - 1, -1, -1):
                        stack.append((value[i], "{}.{}[{}]".format(path, field.name, i)))
                else:
                    stack.append((value, "{}.{}".format(path, field.name)))
    return None


def check_text(model):
    """Refuses a model with a name or other text field that is not UTF-8."""
    fault = _text_fault(model, "model")
    if fault is not None:
        where, value = fault
        raise ModelError("The model's text field {} is not valid UTF-8: {!r}!".format(where, value))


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
    the call returns."""
    from qelv.base.custom_op.custom_op import custom_ops

    if len(model.opset_import) == 0:
        raise ModelError("The model imports no operator set (its opset_import is empty)!")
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
        raise ModelError("The model is not a valid ONNX model: {}".format(one_line(err))) from None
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
# Flatten (axis r is allowed) and OneHot (an axis of the output, rank r + 1).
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
                    bad = [v for v in values if not -reach <= v < reach]
                    if bad:
                        refuse(node, name, values if len(values) > 1 or name == "axes" else values[0],
                               "lies outside the rank {} of its input '{}'".format(rank, node.input[0]))
                elif any(not -_INT32_LIMIT < v < _INT32_LIMIT for v in values):
                    refuse(node, name, values if name == "axes" else values[0], "is out of range")


def check_model(model):
    """Every check above, in order: text, structure, attributes."""
    check_text(model)
    check_structure(model)
    check_attributes(model)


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
_HELPER_CODE = r"""
import os, struct, sys
import onnx, onnx.shape_inference
reply = os.fdopen(int(sys.argv[1]), "wb")
requests = sys.stdin.buffer
while True:
    head = requests.read(8)
    if len(head) < 8:
        break
    data = requests.read(struct.unpack("<Q", head)[0])
    try:
        model = onnx.ModelProto()
        model.ParseFromString(data)
        out = b"M" + onnx.shape_inference.infer_shapes(model).SerializeToString()
    except Exception as err:
        kind = "inference" if isinstance(err, onnx.shape_inference.InferenceError) else "other"
        out = "E{}\n{}: {}".format(kind, type(err).__name__, err).encode("utf-8", "replace")
    reply.write(struct.pack("<Q", len(out)))
    reply.write(out)
    reply.flush()
"""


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
                [sys.executable, "-c", _HELPER_CODE, str(write_fd)], stdin=subprocess.PIPE,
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


def infer_shapes(model):
    """``onnx.shape_inference.infer_shapes(model)``: in the helper process
    while ``isolated()`` is active, else in this one. Errors of the inference
    pass as errors of the same kind (``onnx.shape_inference.InferenceError``);
    a crash of the helper is a ``ModelError``."""
    if not getattr(_state, "isolated", None) or model.ByteSize() >= _SERIALIZABLE:
        return onnx.shape_inference.infer_shapes(model)
    answer = _helper.infer(model.SerializeToString())
    if answer[:1] == b"M":
        inferred = onnx.ModelProto()
        inferred.ParseFromString(answer[1:])
        return inferred
    kind, _, text = answer[1:].decode("utf-8", "replace").partition("\n")
    if kind == "inference":
        raise onnx.shape_inference.InferenceError(text.partition(": ")[2])
    raise RuntimeError(text)
