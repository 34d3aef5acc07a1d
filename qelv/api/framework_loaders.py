"""Loaders of models from other frameworks: TensorFlow frozen graphs, TFLite,
PyTorch (TorchScript), Darknet and MXNet.

Each loader checks its arguments, converts the model to ONNX with the
framework's converter under ``qelv.base.convertor``, hands the ONNX model to
the ONNX path (``_create_ir_and_inputs_meta``) and, while the session's
``check`` flag is on, runs the framework's load check of ``import_verifier``
(the source model in its own framework beside the converted model) and keeps
its reference inputs and outputs. They return 0, or -1 when the conversion
fails (the reason and its trace logged); a wrong argument raises
``ValueError`` after logging its message.

``FrameworkLoaders`` is a base class of ``QELVBase``. It holds the end of
every load itself (``_create_ir_and_inputs_meta``: the graph IR and the
input metadata of the ONNX model, checked against the configuration; the
conversion debug shortcut ``_debug_convert_skip``; ``_forget_loaded_model``
after a failed load) and calls nothing of the class derived from it; the
state of the session it reads, which ``QELVBase`` sets, is named at the top
of the class.
"""

import contextlib
import copy
import io
import os
import pickle
import re
import struct
import sys
import traceback
import types

import numpy as np
import onnx

from qelv.api.config_defaults import IR_OPSET
from qelv.api.qelv_log import qelvLog, shown, shown_error
from qelv.api.settings_table import refusal as _table_refusal
from qelv.api.qelv_utils import (NotRegularFile, OutputFolder, absent_module, open_regular, read_fault, read_refusal,
                                 read_regular)

# The YUV formats an input may be given in (inputs_yuv_fmt).
YUV_FORMATS = ["nv12", "nv21", None, False]
# The largest input the toolkit takes: elements of one input (the compiler
# addresses tensors with 32-bit sizes) and channels, each of which gets a mean
# and a std entry.
_MAX_INPUT_ELEMENTS = (1 << 31) - 1
_MAX_INPUT_CHANNELS = 1 << 20

# A tensor name: a node name and an output index ("conv1/Relu:0").
_TENSOR_NAME = re.compile(r"^.+:\d+$")


def _converter_opset():
    """The opset asked of a converter: ``IR_OPSET`` below 15, else 14."""
    from qelv.api.config_defaults import IR_OPSET

    return IR_OPSET if IR_OPSET < 15 else 14


def _verifier(name):
    from qelv.api import import_verifier

    return getattr(import_verifier, name)


def reference_run(loader, check, *args):
    """Runs the reference check ``check(*args)`` of a load: the results, or
    the toolkit's error naming the model and the reason where a library
    under the check (ONNX Runtime, the framework's own runtime) refused the
    run in words of its own. The reference data of an earlier load is not
    this model's: a refused run leaves none. The loaded graph IR stays."""
    from qelv.api.session import reference_failure
    from qelv.api.qelv_log import QELVError

    loader.input_feed = loader.ori_outputs = loader.ori_inputs = None
    try:
        return check(*args)
    except QELVError:
        raise
    except Exception as err:
        qelvLog.e(_as_given(reference_failure(loader.ori_model_path, err), getattr(loader, "_read_copies", None)))


def tensor_name(name):
    """The tensor name of a TensorFlow node name: "x" -> "x:0". A name that
    already is a tensor name ("x:0", "split:1") stays as it is."""
    return name if _TENSOR_NAME.match(name) else name + ":0"


def reorder_io(model, name_list, is_input=True):
    """Puts the graph inputs (or outputs) of ``model`` into the order of
    ``name_list``; entries that the list does not name follow in their own
    order, so that none is lost."""
    values = model.graph.input if is_input else model.graph.output
    entries = list(values)
    del values[:]
    taken = set()
    for name in name_list:
        for i, entry in enumerate(entries):
            if entry.name == name and i not in taken:
                values.append(entry)
                taken.add(i)
    for i, entry in enumerate(entries):
        if i not in taken:
            values.append(entry)


def gen_qat_conv_weight_inf(pb_graph):
    """The weight ranges of a quantisation-aware-trained frozen graph: returns
    (is_qat, weights), ``weights`` keyed by TensorFlow name with the entries
    ``min``, ``max``, ``dtype`` ("int<bits>") and ``narrow_range`` of each
    "FakeQuantWithMinMaxVars" node that sits between a constant weight (or a
    folded "Mul") and a convolution."""
    nodes = list(pb_graph.node)
    is_qat = False
    weights = {}
    for fq in nodes:
        if fq.op != "FakeQuantWithMinMaxVars":
            continue
        is_qat = True
        conv_fed = any(fq.name in n.input and n.op in ("Conv2D", "DepthwiseConv2dNative") for n in nodes)
        data_input = fq.input[0] if fq.input else ""
        constant, multiply = True, False
        for p in nodes:
            if p.name == data_input:
                if p.op != "Identity":
                    constant = False
                if p.op == "Mul":
                    multiply = True
                    break
        if not conv_fed or (not constant and not multiply):
            continue
        min_name = "/".join(fq.input[1].split("/")[:-1]) if len(fq.input) > 1 else ""
        max_name = "/".join(fq.input[2].split("/")[:-1]) if len(fq.input) > 2 else ""
        num_bits = fq.attr["num_bits"].i
        narrow_range = fq.attr["narrow_range"].b
        v_min = v_max = None
        for n in nodes:
            if n.name == min_name:
                v_min = list(n.attr["value"].tensor.float_val)
            if n.name == max_name:
                v_max = list(n.attr["value"].tensor.float_val)
            if v_min and v_max:
                break
        if v_min is None or v_max is None:
            qelvLog.e("The range node '{}' of the fake-quantisation node '{}' is not in the graph!".format(
                min_name if v_min is None else max_name, fq.name))
        key = fq.name if "weights_quant" in fq.name else data_input
        weights.pop(key, None)
        weights[key] = {"min": v_min, "max": v_max, "dtype": "int{}".format(num_bits), "narrow_range": narrow_range}
    return is_qat, weights


def update_weight_quant_info(onnx_model, qat_inf):
    """Re-keys the weight entries of ``qat_inf`` (TensorFlow names) by the
    weight input of the ONNX Conv node whose name contains them."""
    for node in onnx_model.graph.node:
        if node.op_type != "Conv" or len(node.input) < 2:
            continue
        weight = node.input[1]
        key = next((k for k in qat_inf if k in weight), None)
        if key is None:
            qelvLog.e("The {} dismatch name in QAT information !".format(weight))
        if key != weight:
            entry = qat_inf.pop(key)
            qat_inf.pop(weight, None)
            qat_inf[weight] = entry


# TensorFlow Lite's reader trusts the offsets of the model's FlatBuffers
# table: a damaged file can end the process that reads it (a segmentation
# fault or a bus error on one file in three with one word changed), and
# mostly does so where the interpreter is built or its tensors allocated,
# on values that a schema walk takes as sound. The file is first read, its
# tensors allocated and, when the load check will run it, invoked once on
# zeros, in a child interpreter of its own; only a file that the child read
# to the end is converted in this process. What the load and the converter
# read of an interpreter (the input and output names, every tensor's name,
# shape and quantisation) comes from the child as well: a damaged file that
# the child read to its end can still crash another reader of it (the
# crashes read past the tables, and what lies there differs from process to
# process), so no interpreter of this process reads the file.
#
# The child ("lean") imports TensorFlow Lite's interpreter module alone, not
# the TensorFlow package (whose import takes some seconds and 600 MB): the
# package modules above it are stood in for by empty ones. The two read a
# file alike but for the operators that a process with all of TensorFlow may
# add to the interpreter's own (a converter's Select TF ops, custom ops): a
# file the lean reader refuses for an operator it cannot resolve, or when
# it cannot be imported alone, is read again by a child with the whole of
# TensorFlow (mode "full"), as this process reads it. Any other refusal (a
# file that is no model, a damaged table, an allocation past the bound)
# stands: the full reader's interpreter is the same code.
_TFLITE_PROBE = r"""
import os, sys, types, warnings
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
if len(sys.argv) > 4:
    import resource
    # Within the caller's own limit (the soft one, which it inherits and
    # keeps at or below the hard one, which cannot be raised).
    bound, soft = int(sys.argv[4]), resource.getrlimit(resource.RLIMIT_DATA)[0]
    if soft != resource.RLIM_INFINITY:
        bound = min(bound, soft)
    resource.setrlimit(resource.RLIMIT_DATA, (bound, bound))


def lean_interpreter():
    import importlib.util
    spec = importlib.util.find_spec("tensorflow")
    root = os.path.dirname(spec.origin)
    for name in ("tensorflow", "tensorflow.lite", "tensorflow.lite.python", "tensorflow.python",
                 "tensorflow.python.util"):
        package = types.ModuleType(name)
        package.__path__ = [os.path.join(root, *name.split(".")[1:])]
        sys.modules[name] = package
    export = types.ModuleType("tensorflow.python.util.tf_export")
    export.tf_export = lambda *args, **kwargs: (lambda x: x)
    sys.modules[export.__name__] = export
    from tensorflow.lite.python.interpreter import Interpreter
    return Interpreter


with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    if sys.argv[3] == "lean":
        try:
            Interpreter = lean_interpreter()
        except Exception:
            sys.exit(4)
    else:
        try:
            import tensorflow as tf
            Interpreter = tf.lite.Interpreter
        except (ImportError, AttributeError):
            from ai_edge_litert.interpreter import Interpreter
    import numpy as np
    try:
        it = Interpreter(model_path=sys.argv[1])
        it.allocate_tensors()
        inputs, outputs, tensors = it.get_input_details(), it.get_output_details(), it.get_tensor_details()
        if sys.argv[2] == "1":
            for d in inputs:
                it.set_tensor(d["index"], np.zeros(d["shape"], d["dtype"]))
            it.invoke()
        import json
        read = {"inputs": [d["name"] for d in inputs], "outputs": [d["name"] for d in outputs],
                "tensors": [{"name": d["name"], "shape": [int(x) for x in d["shape"]],
                             "shape_signature": [int(x) for x in d.get("shape_signature", d["shape"])],
                             "quantised": len(d.get("quantization_parameters", {}).get("scales", ())) > 0}
                            for d in tensors]}
        if sys.argv[2] == "run":
            # One run on the inputs of the .npz file argv[5] (by name), its
            # outputs (and with "kept", every tensor kept) written beside it.
            with np.load(sys.argv[5], allow_pickle=False) as given:
                feeds = {str(n): given["a%d" % k] for k, n in enumerate(given["names"])}
            for d in inputs:
                it.set_tensor(d["index"], feeds[d["name"]])
            it.invoke()
            arrays = {"o%d" % k: it.get_tensor(d["index"]) for k, d in enumerate(outputs)}
            read["kept"] = []
            if sys.argv[6] == "1":
                for d in tensors:
                    try:
                        arrays["t%d" % len(read["kept"])] = it.get_tensor(d["index"])
                    except ValueError:
                        continue  # an intermediate tensor that the interpreter did not keep
                    read["kept"].append(d["name"])
            np.savez(sys.argv[5] + ".out.npz", **arrays)
    except Exception as err:
        sys.stdout.write("{}: {}".format(type(err).__name__, " ".join(str(err).split())[:400]))
        sys.exit(3)
    # On a line of its own: the account is the last line of the output.
    sys.stdout.write("\n" + json.dumps(read) + "\n")
"""
# A model that the child has not read after this long is taken as one that
# the reader cannot finish.
TFLITE_PROBE_TIMEOUT = 600
# The most bytes of data the child may allocate (None: a bound tied to the
# file's size, ``TFLITE_PROBE_MEMORY_BASE`` of the child's mode plus
# ``TFLITE_PROBE_MEMORY_PER_BYTE`` for each byte of the file, and never more
# than the host's available memory). A damaged tensor shape has the reader
# allocate without bound (17 GB for one word changed in a 9 KB file, until
# the system's out-of-memory killer ended it, or another process); past the
# bound the allocation fails in the child and the file is refused.
TFLITE_PROBE_MEMORY = None
TFLITE_PROBE_MEMORY_BASE = {"lean": 1 << 30, "full": 6 << 30}
TFLITE_PROBE_MEMORY_PER_BYTE = 64
# The last child's mode, its memory bound and its peak resident size in
# bytes (read by the benchmarks).
last_tflite_child = {}


def tflite_probe_memory(path, mode):
    """The data bound in bytes of the child that reads the TFLite file
    ``path`` in ``mode`` ("lean" or "full")."""
    if TFLITE_PROBE_MEMORY is not None:
        return int(TFLITE_PROBE_MEMORY)
    import psutil

    try:
        size = os.path.getsize(path)
    except OSError:
        size = 0
    bound = TFLITE_PROBE_MEMORY_BASE[mode] + TFLITE_PROBE_MEMORY_PER_BYTE * size
    return int(min(bound, psutil.virtual_memory().available))


# The lean reader's refusals of an operator that TensorFlow may provide.
_TFLITE_OPERATOR_UNRESOLVED = re.compile(rb"Select TensorFlow op|Flex delegate|unresolved custom op")


class _ReadInChild:
    """Stands in for the TensorFlow module of tf2onnx's TFLite reader, whose
    interpreter only gives the tensors' shapes: the interpreter is the
    child's account of the file (``probe_tflite``); everything else is
    TensorFlow's."""

    def __init__(self, tf, read):
        self._tf = tf
        tensors = [dict(t, shape=np.array(t["shape"], np.int32),
                        shape_signature=np.array(t["shape_signature"], np.int32)) for t in read["tensors"]]
        interpreter = types.SimpleNamespace(allocate_tensors=lambda: None, get_tensor_details=lambda: tensors)
        self.lite = types.SimpleNamespace(Interpreter=lambda *args, **kwargs: interpreter)

    def __getattr__(self, name):
        return getattr(self._tf, name)


@contextlib.contextmanager
def _converter_reads_in_child(read):
    """tf2onnx's TFLite reader takes its interpreter's tensors from ``read``."""
    from tf2onnx import tflite_utils

    tf = tflite_utils.tf
    tflite_utils.tf = _ReadInChild(tf, read)
    try:
        yield
    finally:
        tflite_utils.tf = tf


@contextlib.contextmanager
def _converter_log_quiet():
    """tf2onnx logs a node it cannot convert with its traceback: below the
    toolkit's debug level that goes nowhere (the load's own line gives the
    reason)."""
    import logging

    log = logging.getLogger("tf2onnx")
    held = log.level
    # The toolkit's level is that of its stream and file handlers (its
    # logger passes all).
    own = (type(qelvLog.h_stdout), logging.FileHandler)
    shown = min((h.level for h in qelvLog.logger.handlers if type(h) in own), default=logging.WARNING)
    if shown > logging.DEBUG:
        log.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        log.setLevel(held)


class NativeReaderFailure(Exception):
    """A framework's native reader refused a model file in the child process
    (the reason in the message)."""


class NativeReaderMemoryBound(NativeReaderFailure):
    """The child process reading a model file ran out of the memory it was
    given (``bound`` bytes)."""

    def __init__(self, message, bound, mode="lean"):
        super().__init__(message)
        self.bound = bound
        self.mode = mode


class NativeReaderCrash(NativeReaderFailure):
    """The child process reading a model file crashed or did not finish."""


def probe_tflite(path, invoke=False):
    """Reads the TFLite file ``path`` in a child interpreter (see
    ``_TFLITE_PROBE``), the lean one first, and returns what it read: a
    dictionary of the input and output names ("inputs", "outputs", in the
    interpreter's order) and of every tensor's details ("tensors": "name",
    "shape", "shape_signature", "quantised"). Raises ``NativeReaderFailure``
    naming the file when the reader refused it, crashed on it or did not
    finish."""
    return _tflite_child(path, "1" if invoke else "0")


def run_tflite(path, feeds, keep_all=False):
    """One run of the TFLite file ``path`` on ``feeds`` (input name to array)
    in a child interpreter, as ``probe_tflite`` reads it: (the output names
    and arrays, in the interpreter's order; with ``keep_all``, every tensor
    that the interpreter kept, by name, else an empty dictionary). Raises
    ``NativeReaderFailure`` as ``probe_tflite`` does."""
    import tempfile

    with tempfile.TemporaryDirectory(prefix="qelv-tflite-") as scratch:
        given = os.path.join(scratch, "inputs.npz")
        names = list(feeds)
        np.savez(given, names=np.array(names, dtype=str), **{"a%d" % k: np.asarray(feeds[n])
                                                             for k, n in enumerate(names)})
        read = _tflite_child(path, "run", (given, "1" if keep_all else "0"))
        with np.load(given + ".out.npz", allow_pickle=False) as out:
            outputs = [(name, out["o%d" % k]) for k, name in enumerate(read["outputs"])]
            kept = {name: out["t%d" % k] for k, name in enumerate(read["kept"])}
    return outputs, kept


def _tflite_child(path, invoke, extra=()):
    """The account of the child that reads ``path`` (``invoke`` "0", "1" or
    "run", with the ``extra`` arguments of a run), the lean one first."""
    import json

    done = _run_tflite_probe(path, invoke, "lean", extra)
    if done.returncode == 4 or (done.returncode == 3 and _TFLITE_OPERATOR_UNRESOLVED.search(done.stdout)):
        done = _run_tflite_probe(path, invoke, "full", extra)
    if done.returncode == 0:
        try:
            return json.loads(done.stdout.decode("utf-8").strip().splitlines()[-1])
        except (ValueError, IndexError):
            raise NativeReaderFailure("TensorFlow Lite's reader gave no account of the model '{}'".format(
                path)) from None
    bound = "under " + memory_bound_text(done.bound, done.mode)
    if done.returncode < 0:
        import signal

        try:
            name = signal.Signals(-done.returncode).name
        except ValueError:
            name = "signal {}".format(-done.returncode)
        raise NativeReaderCrash("The TFLite model '{}' is damaged: TensorFlow Lite's reader crashed on it ({}) {}; "
                                "the file was read in a child process, this one goes on".format(path, name, bound))
    reason = done.stdout.decode("utf-8", "replace").strip() or "exit status {}".format(done.returncode)
    if _MEMORY_FAILURE.search(reason):
        raise NativeReaderMemoryBound("TensorFlow Lite cannot read the model '{}': {}".format(path, reason),
                                      done.bound, done.mode)
    # Not every allocation that fails at the bound says so (XNNPack's "failed
    # to prepare" of a sound model with large tensors): the bound is named.
    raise NativeReaderFailure("TensorFlow Lite cannot read the model '{}': {} (read {})".format(path, reason, bound))


_MEMORY_FAILURE = re.compile(r"MemoryError|bad_alloc|[Ff]ailed to allocate|[Oo]ut of memory|Cannot allocate memory")


def memory_bound_text(bound, mode="lean"):
    """How a refusal names the memory bound of ``bound`` bytes of the child
    that read in ``mode`` ("lean" or "full")."""
    if TFLITE_PROBE_MEMORY is not None:
        origin = "framework_loaders.TFLITE_PROBE_MEMORY"
    else:
        origin = "{} MiB and {} bytes for each byte of the file; framework_loaders.TFLITE_PROBE_MEMORY sets " \
                 "another".format(TFLITE_PROBE_MEMORY_BASE[mode] >> 20, TFLITE_PROBE_MEMORY_PER_BYTE)
    return "the memory bound of {} MiB set for this file ({})".format(bound >> 20, origin)


def _run_tflite_probe(path, invoke, mode, extra=()):
    """The finished child of ``_TFLITE_PROBE`` reading ``path`` in ``mode``
    ("lean" or "full"): its ``returncode``, ``stdout``, memory ``bound`` and
    ``peak`` resident size (bytes)."""
    import subprocess
    import threading

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    memory = tflite_probe_memory(path, mode)
    proc = subprocess.Popen([sys.executable, "-c", _TFLITE_PROBE, path, invoke, mode, str(memory)] + list(extra),
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    expired = []
    timer = threading.Timer(TFLITE_PROBE_TIMEOUT, lambda: expired.append(proc.kill()))
    timer.start()
    peak = [0]
    watch = threading.Thread(target=_watch_peak, args=(proc, peak), daemon=True)
    watch.start()
    try:
        out = proc.stdout.read()
        proc.wait()
    finally:
        timer.cancel()
        proc.stdout.close()
        watch.join()
    done = types.SimpleNamespace(returncode=proc.returncode, stdout=out, bound=memory, peak=peak[0],
                                 mode=mode)
    last_tflite_child.clear()
    last_tflite_child.update(mode=mode, bound=memory, peak=done.peak)
    if expired:
        raise NativeReaderCrash("TensorFlow Lite did not finish reading the model '{}' in {} s!".format(
            path, TFLITE_PROBE_TIMEOUT))
    return done


def _watch_peak(proc, peak):
    """Keeps in ``peak[0]`` the highest resident size in bytes of the running
    child ``proc`` (its VmHWM), read every few milliseconds until it ends.
    (The rusage of a child started by fork counts the parent's pages too.)"""
    import time

    path = "/proc/{}/status".format(proc.pid)
    while proc.poll() is None:
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]) * 1024)
                        break
        except (OSError, ValueError):
            return
        time.sleep(0.005)


def _read_model(path):
    """The ONNX model of the file ``path`` (a converter's output or a check
    file), read through the one door of model files: one descriptor of a
    regular file, its external data from its own folder."""
    from qelv.api import onnx_guard

    try:
        return onnx_guard.load_model(path)
    except onnx_guard.ModelError as err:
        qelvLog.e(str(err))


def _refuse_arguments(call, **given):
    """Refuses (logged and raised) what the settings table does not take of
    ``call``'s arguments ``given``, and a setting of the environment it does
    not take, before anything is read. The line is named after the call."""
    refusal = _table_refusal(call, **given)
    if refusal:
        qelvLog.e("{}: {}".format(call, refusal), show_func=False)


def _existing(path, message):
    """``path`` (one the settings table took as a path) as text; refused
    with ``message`` (its path filled in) when nothing exists there, naming
    what stands there when it is no regular file (a FIFO, device, socket,
    directory or a symbolic link loop, looked up without opening it)."""
    path = os.fsdecode(path)
    refusal = read_refusal(path, message.split(" file")[0].lower() + " file", missing=message)
    if refusal:
        qelvLog.e(refusal)
    return path


def _findable(module):
    """Whether the module ``module`` is installed (or already imported),
    found without importing it."""
    import importlib.util

    if module in sys.modules:
        return sys.modules[module] is not None
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def _reading_folder(session_folder):
    """A new folder of its own below the session's folder for the copies
    of ``_checked_copy``."""
    import tempfile

    return tempfile.mkdtemp(prefix="read-", dir=session_folder)


def _checked_copy(folder, path, what):
    """The file ``path`` read once (``read_regular``) and written under its
    own base name into ``folder`` (one of ``_reading_folder``): the copy's
    path, which the readers that take only a name (a child process, a
    converter; MXNet finds the parameters by the symbol file's name) are
    handed, so that they read the bytes that were read here, whatever
    ``path`` stands for afterwards. A file that is no regular file once
    opened, or cannot be read, is refused naming ``what`` ("model file",
    ...)."""
    try:
        data = read_regular(path, read_as=what)
    except (OSError, ValueError) as err:
        qelvLog.e("The {} '{}' {}!".format(what, path, read_fault(err)))
    copy_path = os.path.join(folder, os.path.basename(path))
    fd = os.open(copy_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return copy_path


def _extension(path, extension):
    """Refuses a model path that does not end with ``extension`` (the test is
    case-sensitive)."""
    if not path.endswith(extension):
        qelvLog.e("The extension of '{}' is not '{}', please check if the model is correct!".format(
            os.path.basename(path), extension))


def _is_list_of_lists(value):
    return isinstance(value, list) and all(isinstance(v, list) for v in value)


# The most elements of one input that a loader makes a dummy or check input
# of (1 GiB of float32).
MAX_INPUT_ELEMENTS = 1 << 28


def input_size_refusal(input_size_list):
    """Why the sizes ``input_size_list`` (a list of lists, one per input) are
    refused, naming the input and the extent: an extent that is not a
    positive integer (a bool, float, text or NumPy float is none), or an
    input of more than ``MAX_INPUT_ELEMENTS`` elements; None when they are
    sound."""
    for k, size in enumerate(input_size_list):
        count = 1
        for axis, extent in enumerate(size):
            if isinstance(extent, (bool, np.bool_)) or not isinstance(extent, (int, np.integer)) or extent < 1:
                return ("The input_size_list entry {} of input {} holds {} at axis {}: each extent must be a "
                        "positive integer!".format(size, k, shown(extent), axis))
            count *= int(extent)
        if count > MAX_INPUT_ELEMENTS:
            return ("The input_size_list entry {} of input {} has {} elements, more than the {} that are "
                    "taken!".format(size, k, count, MAX_INPUT_ELEMENTS))
    return None


# TorchScript's parser descends once per nested bracket on the native
# stack: code nested some thousands deep ends the process. Python's own
# parser stops at 200 levels; the code that torch.jit.save writes stays far
# below that.
MAX_TORCHSCRIPT_NESTING = 200


# TorchScript archives are read by PyTorch's own ZIP reader, which finds the
# entries through the central directory by the count its end record states
# and looks names up without regard to case; the guards below read them with
# Python's zipfile. Only an archive that both read alike is vouched for:
# Python's reader reads every entry to its end, and the directory holds
# together as either reader could take it.
_ZIP_END = b"PK\x05\x06"
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_END = b"PK\x06\x06"
_ZIP_CENTRAL = b"PK\x01\x02"
_ZIP_LOCAL = b"PK\x03\x04"
# The compression methods that PyTorch's reader reads.
_ZIP_STORED, _ZIP_DEFLATED = 0, 8
# PyTorch takes a file with this tag at byte 4 for a flatbuffer module, a
# form that no guard here reads.
_FLATBUFFER_TAG = b"PTMF"
_READ_CHUNK = 1 << 24


# What torch.save writes: a ZIP archive of one pickle (data.pkl) and its
# tensors, without TorchScript's code/ and constants.pkl; in its older form,
# a bare pickle that begins with PyTorch's magic number.
_TORCH_SAVE_LEGACY = b"\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19"


def torch_save_refusal(data):
    """The refusal of the file bytes ``data`` when torch.save wrote them (a
    pickled module or a state dict, which only Python's pickle reads: they
    are not unpickled here); None for anything else."""
    import zipfile

    if data.startswith(_TORCH_SAVE_LEGACY):
        saved = True
    else:
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                names = archive.namelist()
        except Exception:
            return None
        saved = any(n.endswith("/data.pkl") for n in names) and not any(
            n.endswith("/constants.pkl") or "/code/" in n for n in names)
    if not saved:
        return None
    return ("it was written by torch.save (a pickled module or its state dict), so it is not TorchScript: save it "
            "with torch.jit.trace or torch.jit.script, then torch.jit.save")


def _sizes_fault(torch, module, input_size_list):
    """Why the TorchScript ``module`` does not run on random float inputs of
    the sizes ``input_size_list`` (the last line of PyTorch's error, which
    names what the module expected), or None when it runs."""
    try:
        with torch.no_grad():
            module(*[torch.rand([int(d) for d in size]) for size in input_size_list])
    except Exception as err:
        lines = [line.strip() for line in str(err).splitlines() if line.strip()]
        last = lines[-1] if lines else ""
        # The TorchScript interpreter's report ends in the error's own line.
        if not re.match(r"\w+(Error|Exception): ", last):
            last = "{}: {}".format(type(err).__name__, last)
        return shown(last, 400, plain=True)
    return None


class _ArchiveDamage(Exception):
    """What does not hold together in a TorchScript archive (the refusal's
    text)."""


def _open_archive(source):
    """(the TorchScript archive ``source`` opened as a ZIP file, None) when it
    is vouched for; (None, why it is refused) otherwise; (None, None) for a
    file without any ZIP end record or flatbuffer tag, which no reader of
    PyTorch takes (left to PyTorch to refuse in its words). ``source`` is
    the archive's bytes, or a path, which is then read once (``read_regular``)
    and only those bytes are looked at."""
    import zipfile

    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        try:
            data = read_regular(source, read_as="source model")
        except NotRegularFile as err:
            return None, "it {}".format(err.strerror)
        except OSError as err:
            return None, "it cannot be read: {}".format(_named(str(err)))
    if data[4:8] == _FLATBUFFER_TAG:
        return None, "it is a flatbuffer module, not a ZIP archive saved by torch.jit.save"
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    # zipfile raises NotImplementedError for ZIP features it does not read
    # (multi-disk archives and the like): a refusal like the others here.
    except (zipfile.BadZipFile, OSError, ValueError, EOFError, NotImplementedError) as err:
        if _ZIP_END not in data:
            return None, None
        return None, "its ZIP structure cannot be read: {}".format(_named(str(err)))
    try:
        _vouch(archive, data)
    except _ArchiveDamage as err:
        archive.close()
        return None, str(err)
    except _member_read_errors() as err:
        archive.close()
        return None, "its ZIP structure cannot be read: {}".format(_named(str(err)))
    return archive, None


def _member_read_errors():
    """What reading a damaged member of an archive raises."""
    import zipfile
    import zlib

    return (zipfile.BadZipFile, OSError, ValueError, EOFError, RuntimeError, NotImplementedError, zlib.error)


def _zip_fields(extra, what):
    """The (tag, data) records of the extra field ``extra`` of ``what``;
    refused when a record declares more bytes than the field holds."""
    records = []
    at = 0
    while at < len(extra):
        if len(extra) - at < 4:
            raise _ArchiveDamage("the extra field of {} ends in {} stray bytes".format(what, len(extra) - at))
        tag, size = struct.unpack_from("<HH", extra, at)
        if at + 4 + size > len(extra):
            raise _ArchiveDamage("an extra record of {} declares {} bytes and holds {}".format(
                what, size, len(extra) - at - 4))
        records.append((tag, extra[at + 4:at + 4 + size]))
        at += 4 + size
    return records


def _zip_end(f, size):
    """(entries, size, offset) of the central directory as the ZIP end
    records of the file ``f`` (``size`` bytes) state them, and where the
    directory must end."""
    start = max(0, size - (22 + 0xFFFF))
    f.seek(start)
    tail = f.read()
    at = tail.rfind(_ZIP_END)
    while at >= 0 and len(tail) - at < 22:
        at = tail.rfind(_ZIP_END, 0, at)
    if at < 0:
        raise _ArchiveDamage("it has no ZIP end record")
    _, disk, first_disk, here, entries, cd_size, cd_offset, comment = struct.unpack_from("<4s4H2LH", tail, at)
    if at + 22 + comment != len(tail):
        raise _ArchiveDamage("its ZIP end record and comment of {} bytes are followed by {} bytes".format(
            comment, len(tail) - at - 22 - comment))
    end = start + at
    if disk or first_disk:
        raise _ArchiveDamage("its ZIP directory names disk {} of {} (an archive spans one)".format(
            first_disk, disk))
    if end >= 20:
        f.seek(end - 20)
        locator = f.read(20)
        if locator[:4] == _ZIP64_LOCATOR:
            _, end_disk, end_at, disks = struct.unpack("<4sLQL", locator)
            if end_disk != 0 or disks != 1:
                raise _ArchiveDamage("its ZIP64 locator names disk {} of {} (an archive spans one)".format(
                    end_disk, disks))
            if end_at != end - 20 - 56:
                raise _ArchiveDamage("its ZIP64 end record is not where its locator places it")
            f.seek(end_at)
            record = f.read(56)
            (tag, length, _, _, disk64, first64, here64, entries64, cd_size64,
             cd_offset64) = struct.unpack("<4sQ2H2L4Q", record)
            if tag != _ZIP64_END or length != 44 or disk64 or first64:
                raise _ArchiveDamage("its ZIP64 end record is damaged")
            for small, large, full in ((here, here64, 0xFFFF), (entries, entries64, 0xFFFF),
                                       (cd_size, cd_size64, 0xFFFFFFFF), (cd_offset, cd_offset64, 0xFFFFFFFF)):
                if small not in (large, full):
                    raise _ArchiveDamage("its ZIP end record and ZIP64 end record differ")
            here, entries, cd_size, cd_offset, end = here64, entries64, cd_size64, cd_offset64, end_at
    if here != entries:
        raise _ArchiveDamage("its ZIP end record counts {} entries on this disk and {} in all".format(
            here, entries))
    if cd_offset + cd_size != end:
        raise _ArchiveDamage("its ZIP directory of {} bytes at byte {} does not end where its end record "
                             "begins (byte {})".format(cd_size, cd_offset, end))
    return entries, cd_size, cd_offset


def _zip_directory(f, size):
    """The entries of the central directory of the ZIP file ``f``, read by
    the count that its end record states from the offsets as they stand:
    (name, flags, method, CRC, compressed size, size, local header offset)
    each, and the directory's offset."""
    count, cd_size, cd_offset = _zip_end(f, size)
    f.seek(cd_offset)
    directory = f.read(cd_size)
    entries = []
    at = 0
    for k in range(count):
        if len(directory) - at < 46 or directory[at:at + 4] != _ZIP_CENTRAL:
            raise _ArchiveDamage("its ZIP directory counts {} entries and holds {}".format(count, k))
        (_, _, _, _, _, flags, method, _, _, crc, csize, usize, name_len, extra_len, comment_len, disk, _, _,
         offset) = struct.unpack_from("<4s4B4HL2L5H2L", directory, at)
        end = at + 46 + name_len + extra_len + comment_len
        if end > len(directory):
            raise _ArchiveDamage("its ZIP directory ends inside entry {}".format(k))
        name = directory[at + 46:at + 46 + name_len]
        what = "entry '{}'".format(_named(name.decode("utf-8", "replace")))
        zip64 = [data for tag, data in _zip_fields(directory[at + 46 + name_len:end - comment_len], what)
                 if tag == 1]
        if len(zip64) > 1:
            raise _ArchiveDamage("{} holds {} ZIP64 records".format(what, len(zip64)))
        if zip64:
            data = zip64[0]
            wide = []
            for value in (usize, csize, offset):
                if value == 0xFFFFFFFF:
                    if len(data) < 8:
                        raise _ArchiveDamage("the ZIP64 record of {} is cut short".format(what))
                    value, data = struct.unpack("<Q", data[:8])[0], data[8:]
                wide.append(value)
            usize, csize, offset = wide
        if disk:
            raise _ArchiveDamage("{} lies on disk {} (an archive spans one)".format(what, disk))
        entries.append((name, flags, method, crc, csize, usize, offset))
        at = end
    if at != len(directory):
        raise _ArchiveDamage("its ZIP directory holds {} bytes beyond the {} entries that its end record "
                             "counts".format(len(directory) - at, count))
    return entries, cd_offset


def _vouch(archive, data):
    """Raises ``_ArchiveDamage`` unless the ZIP archive ``archive`` (opened
    over the bytes ``data``) reads alike by Python's reader and by one that takes the
    central directory by its count and names without regard to case: the
    same entries at the same places, names once each, each local header
    naming its entry, every entry read to its declared end with its CRC."""
    infos = archive.infolist()
    with io.BytesIO(data) as f:
        size = len(data)
        entries, cd_offset = _zip_directory(f, size)
        if len(entries) != len(infos):
            raise _ArchiveDamage("its ZIP directory lists {} entries to one reader and {} to another".format(
                len(entries), len(infos)))
        seen = {}
        for info, (name, flags, method, crc, csize, usize, offset) in zip(infos, entries):
            what = "entry '{}'".format(_named(info.filename))
            raw = info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            if (raw, info.flag_bits, info.compress_type, info.CRC, info.compress_size, info.file_size,
                    info.header_offset) != (name, flags, method, crc, csize, usize, offset):
                raise _ArchiveDamage("its ZIP directory reads otherwise at {}".format(what))
            if b"\0" in name:
                raise _ArchiveDamage("its {} holds a NUL in its name".format(what))
            folded = name.lower()
            if folded in seen:
                raise _ArchiveDamage("its entries '{}' and '{}' name one record (names are looked up without "
                                     "regard to case)".format(seen[folded], _named(info.filename)))
            seen[folded] = _named(info.filename)
            if flags & 1:
                raise _ArchiveDamage("its {} is encrypted".format(what))
            if method not in (_ZIP_STORED, _ZIP_DEFLATED):
                raise _ArchiveDamage("its {} is compressed by method {}, which PyTorch does not read".format(
                    what, method))
            if method == _ZIP_STORED and csize != usize:
                raise _ArchiveDamage("its stored {} declares {} bytes and {} stored bytes".format(
                    what, usize, csize))
            f.seek(offset)
            local = f.read(30)
            if len(local) < 30 or local[:4] != _ZIP_LOCAL:
                raise _ArchiveDamage("its {} has no local header at byte {}".format(what, offset))
            name_len, extra_len = struct.unpack_from("<HH", local, 26)
            local_name = f.read(name_len)
            if local_name != name:
                raise _ArchiveDamage("its {} is named '{}' in its local header".format(
                    what, _named(local_name.decode("utf-8", "replace"))))
            _zip_fields(f.read(extra_len), what)
            if offset + 30 + name_len + extra_len + csize > cd_offset:
                raise _ArchiveDamage("its {} runs into the ZIP directory".format(what))
    for info in infos:
        read = 0
        with archive.open(info) as member:
            while True:
                chunk = member.read(_READ_CHUNK)
                if not chunk:
                    break
                read += len(chunk)
        if read != info.file_size:
            raise _ArchiveDamage("its entry '{}' declares {} bytes and holds {}".format(
                _named(info.filename), info.file_size, read))


def torchscript_nesting_refusal(path):
    """Why the TorchScript archive ``path`` is refused before PyTorch parses
    it (an archive that is not vouched for, see ``_open_archive``, or code
    nested deeper than ``MAX_TORCHSCRIPT_NESTING`` brackets), or None.
    ``path`` may be the archive's bytes themselves."""
    archive, reason = _open_archive(path)
    if archive is None:
        return reason
    with archive:
        return _nesting_refusal(archive)


def _nesting_refusal(archive):
    """Why the code files of the vouched-for ``archive`` are refused, or
    None. PyTorch looks its records up without regard to case."""
    for info in archive.infolist():
        name = info.filename.lower()
        if "/code/" not in "/" + name or not name.endswith(".py") or _extra_file(name):
            continue
        try:
            depth, line = _bracket_depth(archive, info)
        except _member_read_errors() as err:
            return "its code file '{}' cannot be read: {}".format(_named(info.filename), _named(str(err)))
        if depth > MAX_TORCHSCRIPT_NESTING:
            return ("its code file '{}' nests brackets {} deep at line {} (at most {} are taken)".format(
                _named(info.filename), depth, line, MAX_TORCHSCRIPT_NESTING))
    return None


def _bracket_depth(archive, info):
    """(the deepest nesting of brackets outside comments and string
    literals, the line of its first bracket past the bound or of the
    deepest) of one code file."""
    with archive.open(info) as f:
        code = f.read()
    depth = deepest = 0
    line, at_line = 1, 0
    for m in _CODE_TOKEN.finditer(code):
        token = m.group()
        c = token[0]
        if c in (40, 91, 123):
            depth += 1
            if depth > deepest:
                deepest, at_line = depth, line
                if depth > MAX_TORCHSCRIPT_NESTING:
                    return deepest, at_line
        elif c in (41, 93, 125):
            depth = max(0, depth - 1)
        else:
            # A line end, or a comment or string literal with its own.
            line += token.count(b"\n")
    return deepest, at_line


# What the nesting count reads of a code file: comments (to the line's end),
# string literals (triple-quoted ones across lines; one quote ends with its
# line unless escaped, and an escaped character never ends one), brackets
# and line ends.
_CODE_TOKEN = re.compile(rb"""
      \#[^\n]*
    | \"\"\"(?:\\.|[^\\])*?(?:\"\"\"|\Z)
    | '''(?:\\.|[^\\])*?(?:'''|\Z)
    | "(?:\\.|[^"\\\n])*(?:"|\n|\Z)
    | '(?:\\.|[^'\\\n])*(?:'|\n|\Z)
    | [()\[\]{}\n]
    """, re.S | re.X)


# TorchScript's unpickler, too, descends once per nested container: a
# constants.pkl of 50,000 nested tuples ends the process in torch.jit.load.
# The code that torch.jit.save writes nests its records a few levels deep;
# its pickles are small beside the tensors stored apart from them: those of
# a traced network of 900 layers hold 1.6 MB in all, of a scripted
# 24-layer transformer 0.2 MB. The depth guard reads about a million
# opcodes a second, so the bound on all pickles of an archive together
# keeps it to seconds.
MAX_TORCHSCRIPT_PICKLE_NESTING = 1000
MAX_TORCHSCRIPT_PICKLE_BYTES = 8 << 20
# Each container costs its reader some 50 to 200 bytes (an empty set made
# by one opcode byte the most): what one pickle may make is bounded apart
# from its size. Those of the traced network above make some 20,000.
MAX_TORCHSCRIPT_PICKLE_VALUES = 1 << 20

# Opcodes that add to a container already on the stack, which keeps its
# place (the first item they take).
_PICKLE_IN_PLACE = frozenset(("APPEND", "APPENDS", "SETITEM", "SETITEMS", "ADDITEMS", "BUILD"))


def _pickle_scalars():
    import pickletools

    return frozenset((pickletools.pyint, pickletools.pylong, pickletools.pyinteger_or_bool, pickletools.pybool,
                      pickletools.pyfloat, pickletools.pystring, pickletools.pybytes, pickletools.pyunicode,
                      pickletools.pynone, pickletools.pybytes_or_str))


# The values that opcodes taking nothing from the stack make and that hold
# nothing.
_PICKLE_SCALARS = _pickle_scalars()


def torchscript_refusal(path):
    """Why the TorchScript file ``path`` is refused before PyTorch reads it,
    or None: an archive that is not vouched for (``_open_archive``), code
    nested too deep (``torchscript_nesting_refusal``), pickles too large,
    too deep or damaged (``torchscript_pickle_refusal``), or a tensor that
    reaches beyond its storage record. A file without any ZIP end record is
    left to PyTorch to refuse. ``path`` may be the archive's bytes
    themselves: a caller that loads what was vouched for hands those same
    bytes to ``torch.jit.load`` (a file object over them), never the name."""
    archive, reason = _open_archive(path)
    if archive is None:
        return reason
    with archive:
        return _nesting_refusal(archive) or _pickles_refusal(archive)


def torchscript_pickle_refusal(path):
    """Why the TorchScript archive ``path`` is refused before PyTorch
    unpickles it: an archive that is not vouched for (``_open_archive``); a
    pickle of the archive (its data, constants and debug records) that
    brings them together beyond ``MAX_TORCHSCRIPT_PICKLE_BYTES`` bytes, nests
    containers deeper than ``MAX_TORCHSCRIPT_PICKLE_NESTING`` or cannot be
    read to its end; a
    tensor whose extent (shape, strides and offset by its element size)
    does not fit in its storage record; or None. The depths are measured
    opcode by opcode (``pickletools``); the tensors are measured by an
    unpickler whose globals all stand for inert placeholders, so nothing of
    the pickles is run. ``path`` may be the archive's bytes themselves."""
    archive, reason = _open_archive(path)
    if archive is None:
        return reason
    with archive:
        return _pickles_refusal(archive)


# The pickles whose tensors torch.jit.load makes (the module's attributes
# and its code's constants, with their storages under "data/" and
# "constants/"). Those of the traced inputs it reads only when asked to
# restore shapes; files saved beside the model reach the caller as bytes.
_TORCHSCRIPT_TENSOR_PICKLES = ("data.pkl", "constants.pkl")


def _pickles_refusal(archive):
    pickles = []
    total = 0
    for info in archive.infolist():
        name = info.filename.lower()
        if not name.endswith((".pkl", ".debug_pkl")) or _extra_file(name):
            continue
        what = _named(info.filename)
        if info.file_size > MAX_TORCHSCRIPT_PICKLE_BYTES - total:
            return _pickles_too_large(what, total + info.file_size)
        try:
            with archive.open(info) as f:
                data = f.read(MAX_TORCHSCRIPT_PICKLE_BYTES - total + 1)
        except _member_read_errors() as err:
            return "its pickle '{}' cannot be read: {}".format(what, _named(str(err)))
        total += len(data)
        if total > MAX_TORCHSCRIPT_PICKLE_BYTES:
            return _pickles_too_large(what, total)
        reason = _pickle_refusal(data)
        if reason is not None:
            return "its pickle '{}' {}".format(what, reason)
        if name.rsplit("/", 1)[-1] in _TORCHSCRIPT_TENSOR_PICKLES:
            pickles.append((info, data))
    # Only pickles that are known to be shallow are unpickled.
    records = {info.filename.lower(): info for info in archive.infolist()}
    for info, data in pickles:
        reason = _storage_refusal(data, info.filename[:-len(".pkl")] + "/", records, archive)
        if reason is not None:
            return "its pickle '{}' {}".format(_named(info.filename), reason)
    return None


def _extra_file(name):
    """Whether the record ``name`` (in lower case) is a file saved beside the
    module (``_extra_files`` of torch.jit.save): torch.jit.load hands such
    files to its caller as bytes, when asked for them, and reads nothing of
    them itself."""
    parts = name.split("/", 2)
    return len(parts) == 3 and parts[1] == "extra"


def _pickles_too_large(what, total):
    return "its pickles hold {} bytes or more up to '{}' (at most {} are taken in all)".format(
        total, what, MAX_TORCHSCRIPT_PICKLE_BYTES)


def _named(name):
    """A name read from an archive (up to 64 KB) as a message shows it: a
    control character (a pickle's protocol byte quoted by PyTorch's error)
    escaped, as Python writes it."""
    text = shown(name, 200, plain=True)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class _Global(type):
    """The class of a global that a pickle names, shown by that name."""

    def __repr__(cls):
        return cls.named


class _Inert(metaclass=_Global):
    """What every global of a pickle stands for while its tensors are
    measured: it takes whatever is handed to it and does nothing. Shown as
    the global it stands for (``named``), as the archive names it."""

    named = "an object of the pickle"

    def __repr__(self):
        return "{}(...)".format(type(self).named)

    def __init__(self, *args, **kwargs):
        pass

    def __setstate__(self, state):
        pass

    def __setitem__(self, key, value):
        pass

    def append(self, value):
        pass

    def extend(self, values):
        pass


class _StorageType(_Inert):
    def __init__(self, name, itemsize):
        self.name, self.itemsize = name, itemsize

    def __repr__(self):
        return "torch.{}".format(self.name)


def _inert_global(module, name, made):
    """The stand-in class of the pickle's global ``module.name`` (one per
    name, kept in ``made``), shown as the archive names it."""
    key = (module, name)
    if key not in made:
        made[key] = _Global("_Inert", (_Inert,), {"named": _named("{}.{}".format(module, name))})
    return made[key]


class _Storage(_Inert):
    def __init__(self, record, elements, kind=None, info=None):
        self.record, self.elements, self.kind, self.info = record, elements, kind, info


class _Tensor(_Inert):
    """A dense tensor of a pickle as measured: its storage (which holds it),
    element offset, shape and strides."""

    named = "torch.Tensor"

    def __init__(self, source=None, offset=0, size=(), stride=()):
        self.source, self.offset, self.size, self.stride = source, offset, size, stride


class _StorageRefusal(Exception):
    pass


def _storage_type(name):
    """The storage type ``torch.<name>`` with its element size; refused when
    PyTorch has no such storage type."""
    itemsize = _storage_itemsizes().get(name)
    if itemsize is None:
        raise _StorageRefusal("names the storage type 'torch.{}', which PyTorch does not have".format(
            shown(name, 100, plain=True)))
    return _StorageType(name, itemsize)


def _storage_itemsizes():
    """The element size of each storage type by the name that TorchScript's
    pickler writes for it: the name of its element type ("Float",
    "BFloat16", "Float8_e4m3fn", "UInt16", "QUInt8", ...) and "Storage".
    Most of these are no class of the torch module."""
    if _STORAGE_ITEMSIZES:
        return _STORAGE_ITEMSIZES
    import warnings

    import torch

    # Filled whole at once: a reader in another thread never sees a part.
    sizes = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attr in dir(torch):
            dtype = getattr(torch, attr, None)
            if not isinstance(dtype, torch.dtype):
                continue
            try:
                kind = torch.empty(0, dtype=dtype).type()
            except Exception:  # an element type that has no tensors
                continue
            kind = kind.rsplit(".", 1)[-1]
            if kind.endswith("Tensor"):
                sizes[kind[:-len("Tensor")] + "Storage"] = dtype.itemsize
    _STORAGE_ITEMSIZES.update(sizes)
    return _STORAGE_ITEMSIZES


_STORAGE_ITEMSIZES = {}
# PyTorch keeps shapes, strides, offsets and element counts in 64 bits.
_INT64_END = 1 << 63


# The layouts of TorchScript's sparse tensors (c10::Layout) by their codes.
_SPARSE_COO, _SPARSE_CSR = 1, 2


def _dims(size):
    """A size or shape in words: its extents joined by " x " (3 x 3),
    "no dimensions" for a scalar's."""
    return " x ".join(str(n) for n in size) if size else "of no dimensions"


def _sparse_form_fault(args):
    """What is wrong with the arguments ``args`` of TorchScript's sparse
    tensor form (layout code, size, requires_grad, indices, values, ...),
    in words; None where the form is whole."""
    if len(args) < 5:
        return ("from {} values, fewer than the layout, size, requires_grad, indices and values of its form"
                .format(len(args)))
    if type(args[0]) is not int:
        return "whose layout {} is no whole number".format(shown(args[0], 50))
    if type(args[1]) is not tuple:
        return "of layout {} whose size {} is no list of extents".format(args[0], shown(args[1], 50))
    for d, n in enumerate(args[1]):
        if type(n) is not int:
            why = "{}, no whole number".format(shown(n, 50))
        elif n < 0:
            why = "{}, below 0".format(n)
        elif n >= _INT64_END:
            why = "{}, above the largest extent {}".format(n, _INT64_END - 1)
        else:
            continue
        return "of layout {} whose dimension {} (of {}) has the extent {}".format(args[0], d, len(args[1]), why)
    return None


def _storage_refusal(data, folder, records, archive=None):
    """Why the tensors of the pickle ``data``, whose storages are the records
    under ``folder`` (``records``: the archive's entries by their names in
    lower case, as PyTorch looks them up; ``archive``: the open archive, to
    read the indices of sparse tensors from), are refused, or None. PyTorch
    makes a storage of the elements that the pickle declares over the bytes
    of its record and lays each tensor on it as its shape, strides and
    offset say, without comparing the two: each storage must fit in its
    record, each tensor in its storage. A sparse tensor is made of its
    indices and values unchecked as well: its indices must be a tensor of
    integers of shape (sparse dimensions, count), every one in [0, size) of
    its dimension, its values as many as its indices, of the shape its size
    leaves (CSR: row offsets rising from 0 to the count, columns within the
    size); a sparse tensor of another layout is refused."""
    import io
    import pickle

    spans = {}  # (shape, strides, their reach below and above the offset) by their identities
    made = {}  # the stand-ins of the pickle's globals by name (_inert_global)

    def storage(pid):
        if type(pid) is not tuple or len(pid) != 5 or pid[0] != "storage":
            raise _StorageRefusal("holds a persistent reference {} that is no storage".format(shown(pid, 100)))
        _, kind, key, _, elements = pid
        if not isinstance(kind, _StorageType) or type(key) is not str or type(elements) is not int \
                or not 0 <= elements < _INT64_END:
            raise _StorageRefusal("holds a damaged storage reference {}".format(shown(pid, 100)))
        name = folder + key
        record = records.get(name.lower())
        if elements and record is None:
            raise _StorageRefusal("names the storage record '{}', which the archive does not hold".format(
                shown(name, 200, plain=True)))
        need = elements * kind.itemsize
        if elements and record.file_size < need:
            raise _StorageRefusal("declares {} elements of {} bytes ({} bytes) for its storage record '{}', "
                                  "which holds {} bytes".format(elements, kind.itemsize, need, _named(record.filename),
                                                                record.file_size))
        return _Storage(_named(record.filename if record is not None else name), elements, kind, record)

    def tensor(source, offset, size, stride, *rest):
        if not isinstance(source, _Storage):
            raise _StorageRefusal("builds a tensor of no storage")
        if type(offset) is not int or type(size) is not tuple or type(stride) is not tuple \
                or len(size) != len(stride) or any(type(v) is not int for v in size + stride):
            raise _StorageRefusal("builds a tensor of the storage record '{}' with the damaged offset {}, "
                                  "shape {} and strides {}".format(source.record, shown(offset, 50),
                                                                   shown(size, 100), shown(stride, 100)))
        if not 0 <= offset < _INT64_END or any(not 0 <= n < _INT64_END for n in size):
            raise _StorageRefusal("builds a tensor of shape {} at offset {} of the storage record '{}'".format(
                shown(size, 100), shown(offset, 50), source.record))
        if any(not -_INT64_END <= v < _INT64_END for v in stride):
            raise _StorageRefusal("builds a tensor of strides {} of the storage record '{}'".format(
                shown(stride, 100), source.record))
        # One shape and strides laid at many offsets are measured once.
        key = (id(size), id(stride))
        if key not in spans:
            spans[key] = (size, stride, None if 0 in size else (
                sum((n - 1) * s for n, s in zip(size, stride) if s < 0),
                sum((n - 1) * s for n, s in zip(size, stride) if s > 0)))
        span = spans[key][2]
        if span is not None:
            low, high = offset + span[0], offset + span[1]
            if low < 0 or high >= source.elements:
                raise _StorageRefusal(
                    "builds a tensor of shape {}, strides {} and offset {} that reaches element {} of the storage "
                    "record '{}', which holds {}".format(shown(size, 100), shown(stride, 100), shown(offset, 50),
                                                         shown(low if low < 0 else high, 50), source.record,
                                                         source.elements))
        return _Tensor(source, offset, size, stride)

    def values_of(t, what):
        """The elements of the integer tensor ``t`` (measured to fit its
        storage), as an int64 array of its shape."""
        import numpy as np

        kind = t.source.kind.name if t.source.kind is not None else ""
        widths = {"LongStorage": "i8", "IntStorage": "i4", "ShortStorage": "i2", "CharStorage": "i1",
                  "ByteStorage": "u1"}
        if kind not in widths:
            raise _StorageRefusal("builds a sparse tensor whose {} are of the storage type 'torch.{}', no integers"
                                  .format(what, shown(kind, 50, plain=True)))
        if 0 in t.size:
            return np.zeros(t.size, dtype=np.int64)
        dtype = np.dtype(order + widths[kind]) if widths[kind][1] != "1" else np.dtype(widths[kind])
        with archive.open(t.source.info) as f:
            raw = f.read(t.source.elements * dtype.itemsize)
        flat = np.frombuffer(raw, dtype=dtype)
        return np.lib.stride_tricks.as_strided(flat[t.offset:], shape=t.size,
                                               strides=[s * dtype.itemsize for s in t.stride]).astype(np.int64)

    def sparse(*args):
        # TorchScript's form: (layout code, size, requires_grad, indices,
        # values[, crow/col...], hooks); the storage form of torch.save is
        # not TorchScript's and is not taken.
        fault = _sparse_form_fault(args)
        if fault:
            raise _StorageRefusal("builds a sparse tensor " + fault)
        layout, size = args[0], args[1]
        tensors = [a for a in args[3:] if isinstance(a, _Tensor)]
        if archive is None or layout not in (_SPARSE_COO, _SPARSE_CSR):
            raise _StorageRefusal("builds a sparse tensor of layout {}, which is not taken".format(layout))
        if layout == _SPARSE_COO:
            if len(tensors) < 2:
                raise _StorageRefusal("builds a sparse tensor of size {} without its indices and values".format(
                    _dims(size)))
            indices, values = tensors[:2]
            if len(indices.size) != 2 or not 1 <= indices.size[0] <= len(size) \
                    or len(values.size) != 1 + len(size) - indices.size[0] or not values.size \
                    or values.size[0] != indices.size[1] or tuple(values.size[1:]) != size[indices.size[0]:]:
                raise _StorageRefusal("builds a sparse tensor of size {} from indices of shape {} and values of "
                                      "shape {}, which do not fit it".format(_dims(size), _dims(indices.size),
                                                                             _dims(values.size)))
            idx = values_of(indices, "indices")
            for d in range(indices.size[0]):
                row = idx[d]
                if row.size and (row.min() < 0 or row.max() >= size[d]):
                    bad = int(row.min()) if row.min() < 0 else int(row.max())
                    raise _StorageRefusal("builds a sparse tensor of size {} with the index {} in dimension {}"
                                          .format(_dims(size), bad, d))
            return _Inert()
        if len(tensors) < 3 or len(size) != 2:
            raise _StorageRefusal("builds a sparse CSR tensor of size {} without its row offsets, columns and "
                                  "values".format(_dims(size)) if len(tensors) < 3 else
                                  "builds a sparse CSR tensor of size {}, not of two dimensions".format(_dims(size)))
        crow, col, values = tensors[:3]
        if len(crow.size) != 1 or len(col.size) != 1 or crow.size[0] != size[0] + 1 \
                or len(values.size) != 1 or values.size[0] != col.size[0]:
            raise _StorageRefusal("builds a sparse CSR tensor of size {} from row offsets of shape {}, columns of "
                                  "shape {} and values of shape {}, which do not fit it".format(
                                      _dims(size), _dims(crow.size), _dims(col.size), _dims(values.size)))
        rows, cols = values_of(crow, "row offsets"), values_of(col, "column indices")
        if rows[0] != 0 or rows[-1] != col.size[0] or (rows.size > 1 and (rows[1:] < rows[:-1]).any()) \
                or (cols.size and (cols.min() < 0 or cols.max() >= size[1])):
            raise _StorageRefusal("builds a sparse CSR tensor of size {} whose row offsets or column indices "
                                  "reach outside it".format(_dims(size)))
        return _Tensor()

    order = "<"
    if archive is not None:
        names = [n for n in records if n.endswith("/byteorder") or n == "byteorder"]
        if names:
            with archive.open(records[names[0]]) as f:
                order = ">" if f.read(16).strip() == b"big" else "<"

    class Measure(pickle.Unpickler):
        def find_class(self, module, name):
            if module == "torch._utils" and name in ("_rebuild_tensor", "_rebuild_tensor_v2", "_rebuild_qtensor"):
                return tensor
            if module == "torch._utils" and name in ("_rebuild_sparse_tensor", "_rebuild_sparse_csr_tensor"):
                return sparse
            if module == "torch" and name.endswith("Storage"):
                return _storage_type(name)
            return _inert_global(module, name, made)

        def persistent_load(self, pid):
            return storage(pid)

    try:
        Measure(io.BytesIO(data)).load()
    except _StorageRefusal as err:
        return str(err)
    except Exception as err:  # what a damaged pickle makes the unpickler raise
        return "is damaged: {}: {}".format(type(err).__name__, _named(str(err)[:200]))
    return None


def _pickle_refusal(data):
    """Why the pickle ``data`` is refused (nested too deep, damaged), or
    None. Follows the nesting depth of every value the opcodes would build,
    on the unpickler's stack and in its memo. A value is one node however
    often the memo gives it again. The depth of a container is known when
    it is made; an item added later to a container that others already
    hold deepens them too: then the depths are settled once more at the end
    over every holding, each node once (a container that holds itself never
    settles)."""
    import io
    import pickletools
    from array import array

    # Node 0 stands for every scalar (nothing is ever added to one); the
    # others are the containers and objects with their depth so far. Each
    # holding is an edge from the item to its container.
    depth = array("i", [0])
    held = array("b", [0])
    item_of, container_of = array("i"), array("i")
    stack, marks, memo = array("i"), [], {}
    unsettled = False

    def hold(container, item):
        if item:
            item_of.append(item)
            container_of.append(container)
            held[item] = 1

    # What each opcode does to the stack, worked out once per opcode: its
    # kind, the values it takes below its mark (or all it takes), whether it
    # takes a mark, and how many values it leaves.
    plans = {}

    def plan(op):
        name = op.name
        before = op.stack_before
        marked = pickletools.markobject in before
        fixed = before.index(pickletools.markobject) if marked else len(before)
        if name in ("MARK", "PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "GET", "BINGET", "LONG_BINGET", "DUP"):
            kind = name
        elif not op.stack_after:
            kind = "DROP"
        elif name in _PICKLE_IN_PLACE:
            kind = "IN_PLACE"
        elif not marked and not fixed and op.stack_after[0] in _PICKLE_SCALARS:
            kind = "SCALAR"
        else:
            kind = "MAKE"
        plans[op] = found = (kind, fixed, marked, len(op.stack_after))
        return found

    pos = 0
    try:
        for op, arg, pos in pickletools.genops(io.BytesIO(data)):
            kind, fixed, marked, pushed = plans.get(op) or plan(op)
            if kind == "SCALAR":
                stack.append(0)
                continue
            if kind == "MARK":
                marks.append(len(stack))
                if len(marks) > MAX_TORCHSCRIPT_PICKLE_NESTING:
                    return _too_deep(len(marks), pos)
                continue
            if kind in ("PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE"):
                if not stack:
                    return "is damaged at byte {}: {} on an empty stack".format(pos, kind)
                # Memo entries are numbered as they come (what PyTorch's
                # unpickler, which keeps them in a list, relies on).
                if kind != "MEMOIZE" and arg != len(memo):
                    return "is damaged at byte {}: {} {} where entry {} of the memo comes".format(
                        pos, kind, arg, len(memo))
                memo[len(memo)] = stack[-1]
                continue
            if kind in ("GET", "BINGET", "LONG_BINGET"):
                if arg not in memo:
                    return "is damaged at byte {}: {} {} of no memo entry".format(pos, kind, arg)
                stack.append(memo[arg])
                continue
            if kind == "DUP":
                if not stack:
                    return "is damaged at byte {}: DUP on an empty stack".format(pos)
                stack.append(stack[-1])
                continue
            if marked:
                if not marks:
                    return "is damaged at byte {}: {} without a mark".format(pos, op.name)
                at = marks.pop()
                taken = stack[at:].tolist()
                del stack[at:]
            else:
                taken = []
            if fixed:
                if fixed > len(stack):
                    return "is damaged at byte {}: {} needs {} values, the stack holds {}".format(
                        pos, op.name, fixed, len(stack))
                taken = stack[len(stack) - fixed:].tolist() + taken
                del stack[len(stack) - fixed:]
            if kind == "DROP":
                continue
            if kind == "IN_PLACE" and taken:
                node = taken[0]
                if node == 0:
                    return "is damaged at byte {}: {} adds to a value that holds nothing".format(pos, op.name)
                d = depth[node]
                for item in taken[1:]:
                    if depth[item] >= d:
                        d = depth[item] + 1
                    if item:
                        item_of.append(item)
                        container_of.append(node)
                        held[item] = 1
                if d > MAX_TORCHSCRIPT_PICKLE_NESTING:
                    return _too_deep(d, pos)
                if d > depth[node]:
                    depth[node] = d
                    # Those that hold it already lie deeper now.
                    unsettled = unsettled or bool(held[node])
            elif not taken and op.stack_after[0] in _PICKLE_SCALARS:
                node = 0
            else:
                d = 1 + max(depth[i] for i in taken) if taken else 0
                if d > MAX_TORCHSCRIPT_PICKLE_NESTING:
                    return _too_deep(d, pos)
                if len(depth) > MAX_TORCHSCRIPT_PICKLE_VALUES:
                    return "makes more than {} containers and objects by byte {}".format(
                        MAX_TORCHSCRIPT_PICKLE_VALUES, pos)
                depth.append(d)
                held.append(0)
                node = len(depth) - 1
                for item in taken:
                    hold(node, item)
            stack.extend([node] * pushed)
    except (ValueError, KeyError, IndexError, EOFError, OverflowError) as err:
        return "is damaged after byte {}: {}".format(pos, err)
    if unsettled:
        deepest = _settled_depth(depth, item_of, container_of)
        if deepest > MAX_TORCHSCRIPT_PICKLE_NESTING:
            return _too_deep(deepest, pos)
    return None


def _settled_depth(depth, item_of, container_of):
    """The deepest nesting of the nodes whose depths so far are ``depth``
    (each at least that of what it held when it was made or added to) and
    whose holdings are the edges ``item_of[k]`` in ``container_of[k]``: the
    longest chain of holdings, each node settled once, from those that hold
    nothing up (in the order of Kahn's topological sort). A node that never
    settles lies on a cycle or above one: its nesting has no end."""
    from array import array

    count = len(depth)
    holds = array("i", bytes(4 * count))  # edges into each container not yet settled
    starts = array("i", bytes(4 * (count + 1)))  # each item's containers, grouped
    for k in range(len(item_of)):
        holds[container_of[k]] += 1
        starts[item_of[k] + 1] += 1
    for n in range(count):
        starts[n + 1] += starts[n]
    containers = array("i", bytes(4 * len(item_of)))
    filled = array("i", starts[:count])
    for k in range(len(item_of)):
        containers[filled[item_of[k]]] = container_of[k]
        filled[item_of[k]] += 1
    ready = [n for n in range(count) if holds[n] == 0]
    settled = 0
    deepest = max(depth)
    while ready:
        n = ready.pop()
        settled += 1
        d = depth[n] + 1
        for k in range(starts[n], starts[n + 1]):
            c = containers[k]
            if d > depth[c]:
                if d > MAX_TORCHSCRIPT_PICKLE_NESTING:
                    return d
                depth[c] = d
                deepest = max(deepest, d)
            holds[c] -= 1
            if holds[c] == 0:
                ready.append(c)
    if settled < count:
        return MAX_TORCHSCRIPT_PICKLE_NESTING + 1
    return deepest


def _too_deep(depth, pos):
    return "nests containers {} deep at byte {} (at most {} are taken)".format(depth, pos,
                                                                               MAX_TORCHSCRIPT_PICKLE_NESTING)


# Local names under which the converters hold the layer they work on.
_LAYER_LOCALS = ("layer", "node", "op", "layer_name", "section")


def _failing_layer(tb):
    """The name of the layer (or node) that the innermost frame of the
    traceback ``tb`` holding one was converting, or None."""
    found = None
    while tb is not None:
        local = tb.tb_frame.f_locals
        for key in _LAYER_LOCALS:
            value = local.get(key)
            name = value if isinstance(value, str) and key == "layer_name" else getattr(value, "name", None)
            if isinstance(name, str) and name:
                found = name
                break
        tb = tb.tb_next
    return found


def failure_reason(err):
    """The reason of a refused load on one line: the layer the converter was
    working on, when it names one, and the error's kind and text."""
    text = " ".join(str(err).split())[:400] or "(no message)"
    layer = _failing_layer(err.__traceback__)
    where = "at layer '{}': ".format(layer) if layer and layer not in text else ""
    if isinstance(err, MemoryError):
        return where + "it ran out of memory"
    return "{}{}: {}".format(where, type(err).__name__, text)


def _as_given(text, copies):
    """``text`` with the paths of the private copies in ``copies`` (copy to
    the path the caller gave, see ``_checked_copy``) put back as given."""
    # The longest first: a copy's path may begin another's.
    for copy_path, given in sorted((copies or {}).items(), key=lambda item: -len(item[0])):
        text = text.replace(copy_path, os.fsdecode(given))
    return text


def log_failure(title, path, warn=False, copies=None):
    """Reports the load failure being handled as one line naming the file and
    the reason (at WARN for ``warn``); its traceback goes to the debug log
    only. A reason that names a private copy of ``copies`` (see
    ``_as_given``) names the file as the caller gave it."""
    err = sys.exc_info()[1]
    if err is not None:
        line = "{}: The {} '{}' cannot be loaded: {}".format(sys._getframe(1).f_code.co_name, title, path,
                                                               _as_given(failure_reason(err), copies))
        if warn:
            qelvLog.w(line, show_func=False)
        else:
            qelvLog.e(line, False, show_func=False)
    for text in traceback.format_exc().split("\n"):
        if text:
            qelvLog.d(text)


class FrameworkLoaders:
    """The framework loaders of ``QELVBase``."""

    # What the loaders read of the session, which QELVBase sets at its
    # construction and configuration; the loaders never assign them.
    args: "object"  # the configuration namespace (None before config)
    temp_dir: "object"  # the session's scratch directory (tempfile.TemporaryDirectory)
    curr_dir: "str"  # the working directory at the session's construction, where check files go
    debug_convert_skip: "bool"  # the conversion debug shortcut's switch (GEN_MODEL=1)

    def _write_in_session(self, path, write, keep=True):
        """Writes the file ``path`` of the session's folder whole through
        the folder's descriptor (``write(f)`` fills it, see ``write_file``)
        and returns a descriptor of the file put in place (with ``keep``)."""
        # The session opens its folder when it is made; after release it
        # is opened again here.
        folder = self._session_folder
        if folder is None or folder.fd is None:
            folder = self._session_folder = OutputFolder(self.temp_dir.name, make=False)
        return folder.write(os.path.basename(path), write, keep=keep, shown=path)

    def _conversion_failed(self):
        """A failed conversion leaves no half-converted model behind."""
        self._forget_loaded_model()
        return -1

    def _forget_loaded_model(self):
        """Drops what a load leaves on the session (graph IR, input metadata,
        QAT information, reference data, opset bound): after a failed load no
        half-converted graph, nor the model of an earlier load, stays for a
        later step, and the next load starts clean. Later steps then report
        that no model has been loaded. The build record starts anew: it keeps
        only the configured chip."""
        from qelv.api.build_settings import BuildSettings

        self.ir = None
        self.settings = BuildSettings(npu_target=self.settings.npu_target)
        self.inputs_meta = {}
        self.qat_inf = {}
        self.input_feed = None
        self.ori_outputs = None
        self.ori_inputs = None
        self.ir_opset = IR_OPSET

    # ------------------------------------------------------------------
    # The graph IR and the input metadata of a loaded model, which every
    # loader (and load_onnx) ends with, and the conversion debug shortcut
    # ------------------------------------------------------------------
    # Check files of a recorded conversion, read back by _debug_convert_skip:
    # (file, required).
    _DEBUG_CHECK_FILES = (
        ("check0_base_optimize.onnx", True),
        ("check_onnx_inputs.pkl", True),
        ("check_ori_outputs.pkl", True),
        ("check_ori_inputs.pkl", False),
        ("check_qat_inf.pkl", False),
    )

    def _create_ir_and_inputs_meta(self, model, inputs=None, input_size_list=None, input_is_nhwc=False, is_qat=False):
        """Builds the graph IR ``ir`` over the ONNX ``model`` and the input
        metadata ``inputs_meta``, checking the per-input configuration (input
        sizes, mean/std, channel order, YUV formats) against the model.

        ``inputs`` (names, optional) fixes each input's index ``idx``, by
        which every per-input configuration list and ``input_size_list`` is
        read; ``input_is_nhwc`` makes every record "nhwc". A failed check
        raises ``ValueError`` with its message."""
        if self.args is None:
            qelvLog.e("Please call qelv.config first!")
        from qelv.api.net_graph import IRGraph
        from qelv.api.qoperator_import import refuse_qoperator_model

        args = self.args
        # A QOperator model (integer operators of its own) is refused: the
        # QAT import takes the QDQ form.
        refuse_qoperator_model(model)
        from qelv.api.build_settings import BuildSettings

        # The loaded model's own record, which its graph IR shares.
        self.settings = BuildSettings(npu_target=self.settings.npu_target, opt_level=args.optimization_level,
                                      qat=is_qat)
        self.ir = IRGraph(model, check=self.check, settings=self.settings)
        self._fold_qat_nodes()
        if self.ir.qat:
            if args.optimization_level == 3:
                qelvLog.w(
                    ("The current config.optimization_level = 3, some optimize passes will case accuracy changes,",
                     " " * 30 + "If you want consistent accuracy, you can set config.optimization_level = 2 to disable "
                     "these passes!")
                )
            else:
                qelvLog.w(
                    ("The current config.optimization_level != 3, some optimize passes that will case accuracy "
                     "changes has been disable,",
                     " " * 30 + "If you want better hardware performance, you can set config.optimization_level = 3 "
                     "to enable these passes!")
                )

        self.inputs_meta = {"attrs": {}}
        layout = "nhwc" if input_is_nhwc else "nchw"
        records = {}
        for name in self.ir.inputs:
            records[name] = {"idx": -1, "shape": None, "layout": "nchw", "is_output": False, "range": [0, 1]}

        def entry_at(values, idx):
            """The per-input entry of a configuration list, or None."""
            if values and idx < len(values):
                return values[idx]
            return None

        n_inputs = len(self.ir.inputs)
        for name, rec in records.items():
            if inputs:
                if name not in inputs:
                    qelvLog.e("The model input '{}' is missing from inputs = {}!".format(name, inputs))
                idx = inputs.index(name)
            else:
                idx = self.ir.inputs.index(name)
            rec["idx"] = idx
            shape = self.ir.get_shape(name)
            if shape == [] and not self._input_records_shape(name):
                # No shape at all (an unknown rank) is not a scalar: nothing
                # later can size the input, and the compiled model would take
                # a scalar where the network wants a tensor. Where the loader
                # was given the sizes, the check against them says so.
                shape = None
                if not input_size_list:
                    qelvLog.e(
                        "Invalid input_shape = None for input {}: the model records no shape for its input '{}'; "
                        "give the shape of every input in the load with inputs={} and input_size_list=[one shape "
                        "per input]!".format(idx, name, list(self.ir.inputs))
                    )
            rec["shape"] = shape
            if input_size_list:
                if idx >= len(input_size_list):
                    qelvLog.e(
                        "The input_size_list = {} has no entry for input {} ('{}')!".format(input_size_list, idx, name)
                    )
                expected = input_size_list[idx]
                if shape is None or list(shape) != list(expected):
                    qelvLog.e(
                        "Invalid input_shape = {} for input {}, it's conflict with input_size_list = {}!".format(
                            shape, idx, expected
                        )
                    )
            if shape is None:
                qelvLog.e("Invalid input_shape = {} for input {}!".format(shape, idx))
            if any(d is None or d <= 0 for d in shape):
                qelvLog.e(
                    "Invalid input_shape = {} for input {}: the compiled model takes fixed dimensions; export the "
                    "model with fixed input dimensions, or give them in the load with inputs={} and "
                    "input_size_list=[one shape per input]!".format(shape, idx, list(self.ir.inputs))
                )
            self._check_input_size(shape, idx)
            dtype = str(self.ir.get_dtype(name))
            rec["dtype"] = dtype
            if dtype.startswith(("int", "uint")):
                from qelv.api.import_verifier import sample_range

                drawn = sample_range(self.ir.model.graph, name, rec["range"])
                if drawn != rec["range"]:
                    # The check data's range where the model takes no 0 there.
                    rec["check_range"] = drawn
            if input_is_nhwc:
                rec["layout"] = "nhwc"
            channels = shape[1] if len(shape) >= 2 else 1

            rec["mean"] = self._input_norm(entry_at(args.mean_values, idx), "mean_values", 0, idx, dtype, channels)
            rec["std"] = self._input_norm(entry_at(args.std_values, idx), "std_values", 1, idx, dtype, channels)
            self._check_shared_norm(rec, idx, name, channels)

            flags = args.quant_img_RGB2BGR
            rec["rgb2bgr"] = flags[idx] if flags and idx < len(flags) else False

            yuv_fmts = args.inputs_yuv_fmt
            if yuv_fmts:
                if len(yuv_fmts) != n_inputs:
                    qelvLog.e(
                        "Model has {} inputs, but {} lenght is {}, NOT EQUAL".format(n_inputs, yuv_fmts, len(yuv_fmts))
                    )
                if idx >= len(yuv_fmts):
                    qelvLog.e("The inputs_yuv_fmt = {} has no entry for input {} ('{}')!".format(yuv_fmts, idx, name))
                fmt = yuv_fmts[idx]
                if fmt not in YUV_FORMATS:
                    qelvLog.e('Inputs_yuv_fmt only available in ["nv12","nv21"], but got {}'.format(fmt))
                if len(shape) != 4:
                    qelvLog.e("Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got {}".format(shape))
                if shape[1] != 3:
                    qelvLog.e("Inputs_yuv_fmt require inputs channel as 3,but got {}".format(shape))
                if shape[2] % 4 != 0 or shape[3] % 4 != 0:
                    qelvLog.e(
                        "To using yuv preprocess,HW must be divisible by 4. But we got {} for {}".format(shape, name)
                    )

        for p, name in enumerate(self.ir.outputs):
            records[name] = {
                "is_output": True,
                "idx": p,
                "shape": self.ir.get_shape(name),
                "dtype": str(self.ir.get_dtype(name)),
                "layout": layout,
            }
        self.inputs_meta["attrs"] = records

    def _input_records_shape(self, name):
        """Whether the graph input ``name`` of the IR's model records a shape
        (of any rank, a scalar's empty one included), as opposed to none."""
        for vi in self.ir.model.graph.input:
            if vi.name == name:
                return vi.type.WhichOneof("value") != "tensor_type" or vi.type.tensor_type.HasField("shape")
        return True

    @staticmethod
    def _check_input_size(shape, idx):
        """Refuses an input shape larger than any input the toolkit can feed,
        before a per-channel list or an input array of that size is made."""
        elements = 1
        for d in shape:
            elements *= d
        if elements > _MAX_INPUT_ELEMENTS:
            qelvLog.e(
                "Invalid input_shape = {} for input {}: its {} elements are more than an input can have "
                "(at most {})!".format(shape, idx, elements, _MAX_INPUT_ELEMENTS)
            )
        channels = shape[1] if len(shape) >= 2 else 1
        if channels > _MAX_INPUT_CHANNELS:
            qelvLog.e(
                "Invalid input_shape = {} for input {}: its {} channels are more than an input can have "
                "(at most {})!".format(shape, idx, channels, _MAX_INPUT_CHANNELS)
            )

    @staticmethod
    def _input_norm(entry, key, fill, idx, dtype, channels):
        """The per-channel mean (``fill`` 0) or std (``fill`` 1) of one input
        from its configured entry (None when there is none)."""
        default = [fill] * channels
        is_float = dtype == "float32"
        if entry is None:
            if is_float:
                if fill == 0:
                    qelvLog.w("The config.mean_values is None, zeros will be set for input {}!".format(idx))
                else:
                    qelvLog.w("The config.std_values is None, ones will be set for input {}!".format(idx))
            return default
        if len(entry) == 0:
            if is_float:
                if fill == 0:
                    qelvLog.w("The mean_values for input {} is empty, zeros will be set!".format(idx))
                else:
                    qelvLog.w("The std_values for input {} is empty, ones will be set!".format(idx))
            return default
        if len(entry) != channels:
            qelvLog.e("The len of {} ({}) for input {} is wrong, expect {}!".format(key, entry, idx, channels))
        if not is_float and list(entry) != default:
            qelvLog.w("Input dtype is '{}', the {} for input {} are ignored!".format(dtype, key, idx))
            return default
        return entry

    @staticmethod
    def _check_shared_norm(rec, idx, name, channels):
        """Refuses an input of more than four channels whose channels do not
        share one mean and one std: the compiled input normalisation holds
        four channels' parameters and converts every further channel with
        the first one's, so any difference (however small) would convert
        those channels otherwise than they were calibrated and simulated."""
        if channels <= 4:
            return
        for key, values in (("mean_values", rec["mean"]), ("std_values", rec["std"])):
            single = np.asarray(values, dtype=np.float32)
            if not np.array_equal(single, np.full_like(single, single[0]), equal_nan=True):
                qelvLog.e(
                    "The {} for input {} ('{}') differ between its {} channels: an input of more than 4 channels "
                    "takes one mean and one std for all its channels!".format(key, idx, name, channels)
                )

    def _fold_qat_nodes(self):
        """Marks the IR of a quantisation-aware-trained model (QuantizeLinear /
        DequantizeLinear nodes) and folds its dequantised constants into
        ``qat_inf``."""
        try:
            from qelv.api.graph_edit_tools import fold_dequant
        except ImportError as e:
            if not absent_module(e, "graph_edit_tools"):
                raise
            fold_dequant = None
        if fold_dequant is not None:
            fold_dequant(self.ir, self.qat_inf)
            return
        if any(n.op_type in ("QuantizeLinear", "DequantizeLinear") for n in self.ir.model.graph.node):
            qelvLog.e(
                "The model holds QuantizeLinear/DequantizeLinear nodes (a quantisation-aware-trained model), "
                "which this installation cannot load yet!"
            )

    def _debug_check_path(self, name):
        """Path of a debug check file in the session's own check directory:
        the working directory in which the session was created."""
        return os.path.join(self.curr_dir, name)

    def _debug_convert_skip(self, model_path, input_size_list=None):
        """Conversion debug shortcut (``GEN_MODEL=1`` at import; off by
        default). Restores a loaded state (graph IR, input metadata, reference
        inputs and outputs, QAT information) from the check files of an earlier
        run in the session's own check directory (the working directory at
        construction) and returns True; the loader then returns 0 at once.
        Returns False when the switch is off, or, after switching ``check`` on
        so that this run records them, when a required check file is missing.

        Warning: the ``.pkl`` check files are unpickled, and unpickling a file
        runs code that it holds. Use the shortcut only in a directory whose
        check files this toolkit wrote for you.

        ``input_size_list`` (channel-last shapes) is turned channel-first
        ([N, H, W, C] -> [N, C, H, W]) before the input metadata is built."""
        if not self.debug_convert_skip:
            return False
        for name, required in self._DEBUG_CHECK_FILES:
            if required and not os.path.exists(self._debug_check_path(name)):
                self.check = True
                return False
        self.ori_model_path = os.path.abspath(model_path)
        qelvLog.i("GEN_MODEL=1: '{}' is not read; the model of the check files in '{}' is taken in its "
                  "place".format(model_path, self.curr_dir))
        model = _read_model(self._debug_check_path("check0_base_optimize.onnx"))
        if input_size_list:
            sizes = copy.deepcopy(input_size_list)
            for shape in sizes:
                n = len(shape)
                last = shape.pop()
                shape.insert(max(0, n - 3), last)
            self._create_ir_and_inputs_meta(model, None, sizes)
        else:
            self._create_ir_and_inputs_meta(model)

        def unpickle(name):
            with open(self._debug_check_path(name), "rb") as f:
                return pickle.load(f)

        self.input_feed = unpickle("check_onnx_inputs.pkl")
        self.ori_outputs = unpickle("check_ori_outputs.pkl")
        if os.path.exists(self._debug_check_path("check_ori_inputs.pkl")):
            self.ori_inputs = unpickle("check_ori_inputs.pkl")
        if os.path.exists(self._debug_check_path("check_qat_inf.pkl")):
            self.qat_inf = unpickle("check_qat_inf.pkl")
        return True

    # ------------------------------------------------------------------
    # TensorFlow
    # ------------------------------------------------------------------
    def load_tensorflow(self, tf_pb, inputs, outputs, input_size_list):
        """Loads the frozen TensorFlow graph ``tf_pb`` (a ``GraphDef`` in a
        ".pb" file) with the input nodes ``inputs`` (sizes ``input_size_list``
        in the graph's NHWC layout) and the output nodes ``outputs``; the
        loaded model takes NCHW inputs. Returns 0 or -1."""
        _refuse_arguments("load_tensorflow", tf_pb=tf_pb, inputs=inputs, outputs=outputs,
                          input_size_list=input_size_list)
        missing = "Model file {} does not exist!"
        # TensorFlow takes tens of seconds to import: a missing file is
        # refused before it, where TensorFlow is installed at all (where it
        # is not, that is said first).
        if _findable("tensorflow"):
            _existing(tf_pb, missing)
        tf = self._import_framework("tensorflow", "TensorFlow")
        tf_pb = _existing(tf_pb, missing)
        _extension(tf_pb, ".pb")
        if not isinstance(inputs, list):
            qelvLog.e("The inputs {} must be a list!".format(inputs))
        qelvLog.w("The inputs name should be a tensor name instead of node name")
        if not isinstance(outputs, list):
            qelvLog.e("The outputs {} must be a list!".format(outputs))
        if not _is_list_of_lists(input_size_list):
            qelvLog.e("The input_size_list {} must be a list of list!".format(input_size_list))
        for name in inputs + outputs:
            if not isinstance(name, str) or not name:
                qelvLog.e("The input and output names must be non-empty strings, got {}!".format(shown(name)))
        if len(input_size_list) > len(inputs):
            qelvLog.e("The input_size_list {} has more entries than inputs {}!".format(input_size_list, inputs))

        if len(inputs) == 1 and self._debug_convert_skip(tf_pb, input_size_list):
            return 0

        graph_def = tf.compat.v1.GraphDef()
        try:
            content = read_regular(tf_pb, read_as="source model")
        except (OSError, ValueError) as err:
            qelvLog.e("The model file '{}' {}!".format(tf_pb, read_fault(err)))
        try:
            graph_def.ParseFromString(content)
        except Exception as err:
            qelvLog.e("The file {} is not a frozen TensorFlow graph (GraphDef): {}!".format(tf_pb, err))
        node_names = {n.name for n in graph_def.node}
        for kind, names in (("input", inputs), ("output", outputs)):
            for name in names:
                node = tensor_name(name).rsplit(":", 1)[0]
                if node not in node_names:
                    qelvLog.e("The {} '{}' is not a node of the graph {}!".format(kind, name, tf_pb))
        # A size of another rank than its placeholder declares is named as
        # input_size_list's, before the converter meets it.
        declared = {n.name: n.attr["shape"].shape for n in graph_def.node if "shape" in n.attr}
        for name, size in zip(inputs, input_size_list):
            shape = declared.get(tensor_name(name).rsplit(":", 1)[0])
            if shape is not None and not shape.unknown_rank and len(shape.dim) != len(size):
                qelvLog.e("The input_size_list entry {} of input '{}' has {} dimensions, but the graph declares "
                          "'{}' with {} ({}; -1 is a free one)!".format(size, name, len(size), name, len(shape.dim),
                                                                        [d.size for d in shape.dim]))

        is_qat, self.qat_inf = gen_qat_conv_weight_inf(graph_def)
        input_names = [tensor_name(n) for n in inputs]
        output_names = [tensor_name(n) for n in outputs]
        # The graph that is converted, in the session's own directory: loads
        # in other sessions or processes never read each other's graph.
        optimized_pb = os.path.join(self.temp_dir.name, "optimized_tf.pb")
        try:
            from qelv.base.convertor.tensorflow2onnx.tf2onnx import convert

            graph_def = self._simplify_tf_graph(tf, convert, graph_def, inputs, outputs, input_names, output_names)
            with tf.io.gfile.GFile(optimized_pb, "wb") as f:
                f.write(graph_def.SerializeToString())
            shape_override = {}
            for i, size in enumerate(input_size_list):
                shape_override[input_names[i]] = size
            # Channel-first inputs for the four-dimensional (image) inputs, and
            # for every input when no sizes are given.
            nchw = [name for i, name in enumerate(input_names)
                    if i >= len(input_size_list) or len(input_size_list[i]) == 4]
            with _converter_log_quiet():
                model, _ = convert.from_graph_def(graph_def, input_names=input_names, output_names=output_names,
                                                  opset=_converter_opset(), inputs_as_nchw=nchw,
                                                  shape_override=shape_override)
            self.ori_model_path = os.path.abspath(tf_pb)
            nchw_flag = len(input_names) > 0
            sizes = copy.deepcopy(input_size_list)
            if nchw_flag:
                for size in sizes:
                    if len(size) == 4:
                        size.insert(1, size.pop())
            if len(input_names) > 1:
                reorder_io(model, input_names)
            if len(output_names) > 1:
                reorder_io(model, output_names, False)
            if is_qat:
                update_weight_quant_info(model, self.qat_inf)
            self._create_ir_and_inputs_meta(model, input_names, sizes, not nchw_flag, is_qat)
        except Exception:
            qelvLog.w("Catch exception when loading tensorflow model: {}!".format(tf_pb))
            qelvLog.w("Make sure that the tensorflow version of '{}' is consistent with the installed tensorflow "
                      "version '{}'!".format(tf_pb, tf.version.VERSION))
            log_failure("TensorFlow model", tf_pb)
            return self._conversion_failed()

        if self.check is True:
            self.input_feed, self.ori_outputs, self.ori_inputs = reference_run(self, _verifier("pb_check"),
                optimized_pb, self.ir.model, self.inputs_meta, output_names, self.qat_inf)
        return 0

    @staticmethod
    def _simplify_tf_graph(tf, convert, graph_def, inputs, outputs, input_names, output_names):
        """The graph prepared for conversion: TensorFlow 1's graph transforms,
        or on TensorFlow 2 (which has none) its graph optimiser: constants
        and batch normalisations folded, unused nodes pruned."""
        if tf.__version__.split(".")[0] == "1":
            from tensorflow.tools.graph_transforms import TransformGraph

            return TransformGraph(graph_def, inputs, outputs, ["strip_unused_nodes", "sort_by_execution_order",
                                                               "fold_batch_norms", "fold_old_batch_norms"])
        return convert.optimize_graph_def(graph_def, input_names, output_names)

    @staticmethod
    def _import_framework(module, title):
        """Imports a framework package; its absence is reported clearly."""
        import importlib

        os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
        try:
            return importlib.import_module(module)
        except ImportError as err:
            qelvLog.e("{} cannot be imported ({}); install it to load {} models!".format(title, err, title))

    # ------------------------------------------------------------------
    # TFLite
    # ------------------------------------------------------------------
    def load_tflite(self, tflite_model, input_size_list=None):
        """Loads the TFLite model ``tflite_model`` (float or quantised); the
        loaded model takes NCHW inputs. A dimension the model leaves open (a
        Keras export's batch of -1) takes its extent from ``input_size_list``
        (one NCHW shape per input), else 1 for the batch. Returns 0 or -1."""
        _refuse_arguments("load_tflite", tflite_model=tflite_model, input_size_list=input_size_list)
        tflite_model = _existing(tflite_model, "Model file {} not exists!")
        _extension(tflite_model, ".tflite")
        if self._debug_convert_skip(tflite_model):
            return 0
        from qelv.base.convertor.tensorflow2onnx.tf2onnx import convert

        # The child reader, the converter and the check read this one copy.
        model_copy = _checked_copy(_reading_folder(self.temp_dir.name), tflite_model, "model file")
        self._read_copies = copies = {model_copy: tflite_model}
        try:
            self.ori_model_path = os.path.abspath(tflite_model)
            tf = self._import_framework("tensorflow", "TensorFlow")
            try:
                try:
                    read = probe_tflite(model_copy, invoke=self.check is True)
                except NativeReaderCrash as crash:
                    qelvLog.e(_as_given(str(crash), copies), False)
                    return self._conversion_failed()
                except NativeReaderMemoryBound as stop:
                    qelvLog.e("The TFLite model '{}' is refused: TensorFlow Lite's reader stopped at {}: {}".format(
                        tflite_model, memory_bound_text(stop.bound, stop.mode),
                        _as_given(str(stop).split("': ", 1)[-1], copies)), False)
                    return self._conversion_failed()
                inputs, outputs = read["inputs"], read["outputs"]
                quantised = any(t["quantised"] for t in read["tensors"])
            except Exception:
                qelvLog.w("Catch exception when loading tflite model: {}!".format(tflite_model))
                qelvLog.w("Make sure that the tensorflow version of '{}' is consistent with the installed "
                          "tensorflow version '{}'!".format(tflite_model, tf.version.VERSION))
                log_failure("TFLite model", tflite_model, copies=copies)
                return self._conversion_failed()
            opset = _converter_opset()
            if quantised and opset < 13:
                # Per-channel QuantizeLinear/DequantizeLinear need opset 13;
                # quantised models load in ONNX up to opset 15.
                opset = 13
            with _converter_reads_in_child(read), _converter_log_quiet():
                onnx_model, _ = convert.convert_common(frozen_graph=None, tflite_path=model_copy,
                                                        input_names=inputs, output_names=outputs, opset=opset,
                                                        inputs_as_nchw=inputs, dequantize=False)
            _settle_open_dims(onnx_model, input_size_list)
            self._create_ir_and_inputs_meta(onnx_model)
        except Exception:
            qelvLog.e("Catch exception when loading tflite model: {}!".format(self.ori_model_path), False)
            log_failure("TFLite model", self.ori_model_path, copies=copies)
            return self._conversion_failed()

        if self.check is True:
            self.input_feed, self.ori_outputs, self.ori_inputs = reference_run(self, _verifier("tflite_check"),
                model_copy, self.ir.model, self.inputs_meta, self.qat_inf)
        return 0

    # ------------------------------------------------------------------
    # PyTorch
    # ------------------------------------------------------------------
    def load_pytorch(self, model, input_size_list):
        """Loads the TorchScript model ``model`` (a ".pt" file saved by
        ``torch.jit.save``) with one input size per entry of
        ``input_size_list``. Returns 0 or -1.

        The file is read once; ``torchscript_refusal`` vouches for those
        bytes or refuses them, and PyTorch loads the same bytes, so what
        the name stands for after the read changes nothing. A file in
        PyTorch's flatbuffer form is refused. TorchScript's unpickler builds no Python objects
        of the pickles' naming, but the module's own code runs (the
        conversion and the check call it): load models whose source you
        trust."""
        _refuse_arguments("load_pytorch", model=model, input_size_list=input_size_list)
        model = _existing(model, "Model file {} does not exists!")
        if model.endswith(".pth"):
            qelvLog.e("The '.pth' suffix is not supported, please use 'torch.jit.trace' to save the model, and with "
                      "'.pt' as the suffix name!")
        _extension(model, ".pt")
        if not _is_list_of_lists(input_size_list):
            qelvLog.e("The input_size_list {} must be a list of list!".format(input_size_list), False)
            return -1
        refusal = input_size_refusal(input_size_list)
        if refusal is not None:
            qelvLog.e(refusal, False)
            return -1
        if self._debug_convert_skip(model):
            return 0

        from qelv.api.config_defaults import IR_OPSET

        try:
            import torch
        except ImportError as err:
            qelvLog.w(("Catch exception when torch.jit.load:", "    " + shown_error(err, 1000)))
            raise
        try:
            data = read_regular(model, read_as="source model")
        except (OSError, ValueError) as err:
            qelvLog.e("The model file '{}' {}!".format(model, read_fault(err)), False)
            return self._conversion_failed()
        refusal = torch_save_refusal(data)
        if refusal is not None:
            qelvLog.e("The PyTorch model '{}' is refused: {}!".format(model, refusal), False)
            return self._conversion_failed()
        refusal = torchscript_refusal(data)
        if refusal is not None:
            qelvLog.e("The TorchScript model '{}' is refused: {}!".format(model, refusal), False)
            return self._conversion_failed()
        try:
            # torch.jit.load reads a TorchScript archive; it runs no pickled
            # Python code, but the module's own code runs when it is called.
            new_scripted_model = torch.jit.load(io.BytesIO(data), map_location="cpu")
        except Exception as err:
            qelvLog.w(("Catch exception when torch.jit.load:", "    " + shown_error(err, 1000)))
            qelvLog.w("Make sure that the torch version of '{}' is consistent with the installed torch version "
                      "'{}'!".format(model, torch.__version__))
            log_failure("PyTorch model", model)
            return self._conversion_failed()

        onnx_model = None
        is_qat = False
        from qelv.base.convertor.torch2onnx.pytorch import from_pytorch, is_quantized_model

        input_infos = [(None, tuple(size)) for size in input_size_list]
        try:
            onnx_model, is_qat, self.qat_inf = from_pytorch(new_scripted_model, input_infos, opset=IR_OPSET)
            if self.check is True:
                torch.backends.quantized.engine = "qnnpack"
                new_scripted_model = torch.jit.load(io.BytesIO(data), map_location="cpu")
        except Exception as err:
            # Sizes that do not fit the module are named as such, not in
            # the words of the exporter that met them.
            fault = _sizes_fault(torch, new_scripted_model, input_size_list)
            if fault is not None:
                qelvLog.e("The PyTorch model '{}' does not run on inputs of the sizes in input_size_list {} (rank "
                          "{}; each entry is one input's whole shape, batch first, e.g. [1, 3, 224, 224] for an "
                          "image): {}!".format(model, input_size_list, ", ".join(str(len(s)) for s in input_size_list),
                                               fault), False)
                return self._conversion_failed()
            qelvLog.w("Catch exception when loading pytorch model: {}".format(shown_error(err, 1000)))
            log_failure("PyTorch model", model, warn=True)
            try:
                is_qat = is_quantized_model(new_scripted_model)
            except Exception:
                # A module whose code does not hold what it declares (no
                # forward method, say) cannot be looked into either.
                log_failure("PyTorch model", model)
                return self._conversion_failed()
            qelvLog.w("Load_pytorch exception!{}".format("" if is_qat else " Try another methed!"))
            onnx_model = None

        if onnx_model is None:
            if not is_qat:
                onnx_model = self._export_pytorch(torch, new_scripted_model, input_size_list, model)
            else:
                qelvLog.e("The PyTorch model '{}' cannot be loaded: it is quantised, and its quantised operators "
                          "cannot be exported!".format(model), False, show_func=False)
            if onnx_model is None:
                qelvLog.w("Make sure that the torch version of '{}' is consistent with the installed torch version "
                          "'{}'!".format(model, torch.__version__))
                return self._conversion_failed()

        self.ori_model_path = os.path.abspath(model)
        nodes = onnx_model.graph.node
        index = next((i for i, n in enumerate(nodes) if n.op_type == "adaptive_avg_pool2d"), None)
        if index is not None and index + 1 < len(nodes) and nodes[index].input and nodes[index + 1].input:
            nodes[index + 1].input[0] = nodes[index].input[0]
            del nodes[index]
        self._create_ir_and_inputs_meta(onnx_model, None, input_size_list, is_qat=is_qat)

        if self.check is True:
            self.input_feed, self.ori_outputs, self.ori_inputs, check_flag = reference_run(
                self, _verifier("torch_check"), new_scripted_model, self.ir, self.inputs_meta, self.qat_inf)
            if not check_flag:
                self.check = False
                self.ir.check = False
        return 0

    def _export_pytorch(self, torch, module, input_size_list, path):
        """PyTorch's own ONNX export of ``module`` into "tmp.onnx" of the
        session's directory (the TorchScript exporter); None on failure."""
        try:
            dummy_input = [torch.rand([int(d) for d in size]) for size in input_size_list]
            module.training = False
            save_path = self.temp_dir.name + "/" + "tmp.onnx"
            import warnings

            with torch.no_grad(), warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                module(*dummy_input)
                torch.onnx.export(module, tuple(dummy_input), save_path, export_params=True,
                                  opset_version=_converter_opset(), input_names=None, output_names=None,
                                  operator_export_type=torch.onnx.OperatorExportTypes.ONNX, dynamo=False)
            onnx_model = _read_model(save_path)
            onnx.checker.check_model(onnx_model)
            return onnx_model
        except Exception as err:
            qelvLog.w("Catch exception when loading pytorch model: {}".format(shown_error(err, 1000)))
            log_failure("PyTorch model", path)
            return None

    # ------------------------------------------------------------------
    # Darknet
    # ------------------------------------------------------------------
    def load_darknet(self, darknet_model, darknet_weight):
        """Loads the Darknet network ``darknet_model`` (".cfg") with its
        weights file ``darknet_weight``. Returns 0 or -1."""
        _refuse_arguments("load_darknet", darknet_model=darknet_model, darknet_weight=darknet_weight)
        darknet_model = _existing(darknet_model, "Model file {} not exists!")
        _extension(darknet_model, ".cfg")
        darknet_weight = _existing(darknet_weight, "Weight file {} not exists!")
        if self._debug_convert_skip(darknet_model):
            return 0
        from qelv.base.convertor.yolo2onnx.util.onnx_util import DarkNetParser, GraphBuilderONNX

        save_path = self.temp_dir.name + "/" + "tmp.onnx"
        try:
            parser = DarkNetParser()
            layer_configs = parser.parse_cfg_file(darknet_model)
            builder = GraphBuilderONNX()
            yolov3_model_def = builder.build_onnx_graph(layer_configs, darknet_weight)
            yolov3_model_def = onnx.shape_inference.infer_shapes(yolov3_model_def)
            if not builder.has_custom_node:
                onnx.checker.check_model(yolov3_model_def)
            saved = self._write_in_session(save_path, lambda f: f.write(yolov3_model_def.SerializeToString()))
            self.ori_model_path = os.path.abspath(darknet_model)
        except NotRegularFile as err:
            qelvLog.e("The darknet file '{}' {}!".format(err.filename, err.strerror), False)
            return self._conversion_failed()
        except Exception:
            qelvLog.e("Catch exception when loading darknet model !", False)
            log_failure("Darknet model", darknet_model)
            return self._conversion_failed()
        # Read back through the descriptor it was written by, not its name.
        with os.fdopen(saved, "rb") as f:
            f.seek(0)
            onnx_model = onnx.load_model_from_string(f.read())
        self._create_ir_and_inputs_meta(onnx_model)
        if self.check is True:
            self.input_feed, self.ori_outputs = reference_run(self, _verifier("darknet_check"),
                self.ir.model, darknet_model, darknet_weight, self.inputs_meta)
        return 0

    # ------------------------------------------------------------------
    # MXNet
    # ------------------------------------------------------------------
    def load_mxnet(self, symbol, params, input_size_list):
        """Loads the MXNet model of the symbol file ``symbol`` (".json") and the
        parameter file ``params`` with one input shape per entry of
        ``input_size_list``. Returns 0 or -1."""
        _refuse_arguments("load_mxnet", symbol=symbol, params=params, input_size_list=input_size_list)
        symbol = _existing(symbol, "Model file {} not exists!")
        _extension(symbol, ".json")
        params = _existing(params, "Params file {} not exists!")
        if input_size_list is None:
            qelvLog.e("input_size_list should not be empty.")
        # MXNet reads in a child process: it is handed copies of the files
        # as they were read here.
        named_symbol = symbol
        folder = _reading_folder(self.temp_dir.name)
        symbol = _checked_copy(folder, symbol, "model file")
        named_params, params = params, _checked_copy(folder, params, "params file")
        self._read_copies = copies = {symbol: named_symbol, params: named_params}
        try:
            from qelv.base.convertor import mxnet2onnx

            shapes = [size if isinstance(size, tuple) else tuple(size) for size in input_size_list]
            save_path = self.temp_dir.name + "/" + "tmp.onnx"
            self.ori_model_path = named_symbol
            mxnet2onnx.export_model(symbol, params, shapes, np.float32, save_path)
            onnx_model = _read_model(save_path)
            self._create_ir_and_inputs_meta(onnx_model)
        except Exception:
            qelvLog.e("Catch exception when loading mxnet model !", False)
            log_failure("MXNet model", named_symbol, copies=copies)
            return self._conversion_failed()
        if self.check is True:
            self.input_feed, self.ori_outputs = reference_run(self, _verifier("mxnet_check"),
                self.ir.model, symbol, params, self.inputs_meta)
        return 0


def _settle_open_dims(onnx_model, input_size_list):
    """Gives each graph input of ``onnx_model`` whose dimensions are open (a
    name or no extent: the -1 batch of a Keras export) the extents of its
    entry of ``input_size_list``, or 1 for an open batch when none is given;
    the value records of the tensors after them go, for the loader's shape
    inference to make again. Refuses another open dimension, or an entry that
    contradicts a fixed one, naming the input."""
    graph = onnx_model.graph
    weights = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in weights]
    settled = False
    for idx, value in enumerate(inputs):
        dims = value.type.tensor_type.shape.dim
        shape = [d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else None for d in dims]
        if None not in shape and not input_size_list:
            continue
        given = list(input_size_list[idx]) if input_size_list and idx < len(input_size_list) else None
        if given is not None and len(given) != len(shape):
            qelvLog.e("The input_size_list entry {} of the input '{}' has {} dimensions, the model's {} have {}!"
                      .format(given, value.name, len(given), shape, len(shape)))
        for k, d in enumerate(dims):
            want = given[k] if given is not None else (1 if k == 0 and shape[k] is None else shape[k])
            if want is None:
                qelvLog.e("The input '{}' of shape {} leaves dimension {} open: give its extents in "
                          "input_size_list!".format(value.name, shape, k))
            if shape[k] is not None and want != shape[k]:
                qelvLog.e("The input_size_list entry {} of the input '{}' contradicts its shape {}!".format(
                    given, value.name, shape))
            if shape[k] is None:
                d.Clear()
                d.dim_value = int(want)
                settled = True
    if settled:
        del graph.value_info[:]
        for out in graph.output:
            out.type.tensor_type.ClearField("shape")
