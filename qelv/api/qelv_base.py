"""The API core: the conversion session ``QELVBase``.

A user's script (through the front module) creates one ``QELVBase`` per
conversion, calls ``config`` for the target chip, loads a model, calls
``build`` (optimise, quantise, compile) and exports or runs the result. The step
methods return 0 on success and -1 on failure; ``config`` raises on a bad value.

The pipeline stages live in their own modules (``graph_refiner``,
``quantizer``, ``graph_edit_tools``, ``qparam_tools``, ``simulator``,
``session``, ``qelv_utils``). They are looked up by module name when a step
runs (each import guarded by ``_stage_import``), so a stage that is missing
from an installation fails that step with a clear message instead of breaking
``import qelv``.
"""

import argparse
import copy
import ctypes  # noqa: F401 - the device runtime methods bind C types through it
import importlib
import io
import math
import multiprocessing
import os
import pickle
import platform
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import warnings
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import onnx

from qelv import api as _api_package
from qelv.api.accuracy_analysis import write_whole
from qelv.api.framework_loaders import YUV_FORMATS, FrameworkLoaders, log_failure, reference_run
from qelv.api.qelv_log import QELVError, qelvLog, report_caught, shown, shown_error
from qelv.api.qelv_utils import (DUMP_FOLDER, PATH_MISSING, NotRegularFile, OutputFolder, absent_module, check_dataset,
                                  save_onnx, session_read_refusal,
                                 copy_dumps, missing_refusal, open_regular, path_fault, write_dump,
                                 quoted, read_fault, read_refusal, read_regular, required_module, table_copy, write_file,
                                 write_refusal)
from qelv.api.qelv_platform import (
    check_lib_exist,
    get_adb_path,  # noqa: F401
    get_modelseal_path,
    get_qelv_lib_path,
    import_packaged_compiler,
    native_import_flags,
    support_soc_npu_target,
)
from qelv.base.from_compiler.TargetDescription import capability
from qelv.api.session import ORT_NODE_REFUSED as _ORT_NODE_REFUSED
from qelv.api.session import ORT_RUN_FAILURE as _ORT_RUN_FAILURE
from qelv.api.session import ort_message as _ort_message
from qelv.api.session import reference_failure
from qelv.api.compiled_model import (  # noqa: F401 - the names callers find here
    BATCH_SIZES_TAKEN,
    BOUNDARY_OPERATORS as _BOUNDARY_OPERATORS,
    check_configuration as _check_configuration,
    compiled_model_description as _compiled_model_description,
    compiled_operators as _compiled_operators,
    compiled_toolkit_version as _compiled_toolkit_version,
    compiler_library as _compiler_library,
    container_model_data as _container_model_data,
    description_fault as _description_fault,
    description_lack as _description_lack,
    digest as _digest,
    given as _given,
    HYBRID_DATA_KEYS as _HYBRID_DATA_KEYS,
    is_mini as _is_mini,
    le_field as _le_field,
    library_check as _library_check,
    MINI_BLOCKS_VERSION as _MINI_BLOCKS_VERSION,
    MINI_HEADER_SIZE as _MINI_HEADER_SIZE,
    mini_model_facts as _mini_model_facts,
    mini_model_operators as _mini_model_operators,
    MINI_VERSION_BASE as _MINI_VERSION_BASE,
    NO_LITERAL as _NO_LITERAL,
    package_digests as _package_digests,
    PACKAGE_FORMAT as _PACKAGE_FORMAT,
    package_identity as _package_identity,
    python_number as _python_number,
    QELV_MAGIC as _QELV_MAGIC,
    QELVIR_KEYS as _QELVIR_KEYS,
    range_fault as _range_fault,
    read_literal as _read_literal,
    read_pickled_data as _read_pickled_data,
    record_fault as _record_fault,
    RefusedModel as _RefusedModel,
    RUN_ON_NPU as _RUN_ON_NPU,
    same_namespace as _same_namespace,
    scale_zero_point_fault as _scale_zero_point_fault,
    SEALED_HEADER_SIZE as _SEALED_HEADER_SIZE,
    SEALED_PREFIX as _SEALED_PREFIX,
    SEALED_TAG_SIZE as _SEALED_TAG_SIZE,
    shown_value as _shown_value,
    state_fault as _state_fault,
)
from qelv.api.board_runs import BoardRuns
from qelv.api.build_measure import BuildMeasure
from qelv.api.build_settings import BuildSettings, quantized_build_dtype
from qelv.api.float16_watch import Float16Watch
from qelv.api.load_refusals import LoadRefusals
from qelv.api.config_defaults import IR_OPSET, QUANTIZED_ALGORITHMS
from qelv.api.settings_table import refusal as argument_refusal
from qelv.api.settings_table import argument_refusal as one_argument_refusal

current_file_path = _api_package.__file__
file_suffix = os.path.splitext(os.path.basename(__file__))[1]
# The installed, compiled form of this module is the release build.
is_release = file_suffix == ".so"

# GEN_MODEL=1 (read once, at import) skips the compiler and lets the loaders
# reuse the debug files of an earlier run.
DEBUG_DISABLE_QELVC = os.environ.get("GEN_MODEL") == "1"
DEBUG_CONVERT_SKIP = DEBUG_DISABLE_QELVC
# Developer switches: take libqelvc from the compiler's build tree; verbose
# compiler logging.
DEBUG_BASE_COMPILER = False
DEBUG_QELVC_VERBOSE = False


# Seconds a compile in a child process (TEST_MODE=1) may take.
QELVC_BUILD_TIMEOUT = 60

# Build-tree location of the compiler library, below the package root, used
# with DEBUG_BASE_COMPILER.
_BUILD_TREE_QELVC = "base/qelv_compiler/build/tools/qelv_compiler/libqelvc.so"

# The element types the compiler's host simulation takes for a model input,
# of any rank (libqelvc's simulator input entry holds the same list).
_COMPILER_INPUT_DTYPES = (np.uint8, np.int8, np.bool_, np.int16, np.int32, np.int64, np.float16, np.float32)
# Of these, what the compiled model's input stage runs for one model input:
# a float input takes image or feature data (normalised, then converted into
# the compiled input's type); any other input its own element type, handed
# on as it is.
_FLOAT_INPUT_ARRAYS = ("float32", "float16", "uint8")


def _a_kind(value):
    """The kind of ``value`` as a message names it: "a list", "an int"."""
    name = type(value).__name__
    return ("an " if name[:1] in "aeiou" else "a ") + name


def _chip_names():
    """The chips a session is configured for, as a message lists them."""
    names = list(support_soc_npu_target)
    return ", ".join(names[:-1]) + " or " + names[-1]


def batch_size_refusal(expand_batch_size):
    """The message refusing the ``expand_batch_size`` of a build, or None (a
    large one is warned of)."""
    if isinstance(expand_batch_size, bool) or not isinstance(expand_batch_size, int) or \
            expand_batch_size > 128 or expand_batch_size < -1:
        return "The expand_batch_size {} must be an integer in {}!".format(shown(expand_batch_size), BATCH_SIZES_TAKEN)
    if expand_batch_size >= 32:
        qelvLog.w("Too large expand_batch_size will greatly increase the memory consumed by the model!")
    return None


def compiler_input_arrays(model_dtype):
    """The NumPy element types that the compiler's host run takes for a
    model input of element type ``model_dtype`` (a NumPy type name)."""
    if model_dtype in ("float32", "float16", "float64"):
        return _FLOAT_INPUT_ARRAYS
    return (model_dtype,)


def _stage_import(stage):
    """The guard of a pipeline stage's import: a stage ("module.name") that
    this installation lacks is reported through ``qelvLog.e`` (which raises
    ``ValueError``); an import failure inside an existing module passes on
    unchanged, so its real cause shows."""
    return required_module(stage.split(".")[0],
                           "The pipeline stage '{}' is not available in this installation!".format(stage))


# Annotation entries whose values name parameter tensors of the graph.
_ANNOTATION_TENSORS = ("min", "max", "scale", "zero_point")
# The types that a quantisation annotation may give a tensor (those of a table).
_ANNOTATION_DTYPES = ("int4", "int8", "uint8", "int16", "int32", "float16", "bfloat16", "tfloat32", "float32")


def _saved_size(path):
    """The size of the file ``path`` in bytes, 0 where it cannot be read."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _hand_back_free_pages(saved_path):
    """Hands the process's free heap pages back to the system
    (``net_graph.return_free_memory``) in a build whose saved model
    ``saved_path`` is of ``net_graph.LARGE_MODEL_BYTES`` or more: the stages
    of a smaller model leave no holes worth the page faults."""
    from qelv.api import net_graph

    if _saved_size(saved_path) >= net_graph.LARGE_MODEL_BYTES:
        net_graph.return_free_memory()


def _fragment_left_out(graph, inputs, outputs):
    """The inputs of ``graph`` that the tensors ``outputs`` read through nodes
    that the tensors ``inputs`` do not cut off (the cut's own walk,
    ``tensors_read``), in the graph's order."""
    from qelv.base.convertor.onnx_surgery.onnx_surgery import tensors_read

    read = tensors_read(graph, inputs, outputs) - set(inputs) - {t.name for t in graph.initializer}
    return [i.name for i in graph.input if i.name in read]


def _read_onnx(path, what, note=True, kept=None):
    """The ONNX model of the file ``path`` read once (``read_regular``) and
    parsed from those bytes; tensors kept outside the model are read from
    its folder (``onnx_guard.read_external_data``). A file that is no
    regular file once opened, cannot be read or does not parse, and external
    data that cannot be read so, are refused naming ``what``; so are bytes
    whose SHA-256 digest is not the one that ``kept`` gives (the digest, and
    words for the model it names)."""
    try:
        data = read_regular(path, read_as=what if note else None)
    except (OSError, ValueError) as err:
        qelvLog.e("The {} '{}' {}!".format(what, os.fsdecode(path), read_fault(err)))
    if kept is not None and _digest(data) != kept[0]:
        qelvLog.e("The {} '{}' is not {} (edited, or of another build: its SHA-256 digest is {}, where {} is "
                  "kept)!".format(what, os.fsdecode(path), kept[1], _digest(data), kept[0]))
    try:
        model = onnx.load_model_from_string(data)
    except Exception as err:  # what the protobuf parser raises on damaged bytes
        qelvLog.e("The {} '{}' is no ONNX model: {}".format(what, os.fsdecode(path), shown(str(err), 200)))
    from qelv.api import onnx_guard

    try:
        onnx_guard.read_external_data(model, os.path.dirname(os.path.abspath(path)), "external data" if note else None)
    except onnx_guard.ModelError as err:
        qelvLog.e("The {} '{}': {}".format(what, os.fsdecode(path), err))
    return model


def _compiler_errors(qelvc):
    """The error messages that the compiler library reported for its last
    compile (none from a library that does not keep them)."""
    last_errors = getattr(qelvc, "last_errors", None)
    return list(last_errors()) if last_errors is not None else []


def _compiler_warnings(qelvc):
    """The warnings that the compiler library kept from its last compile
    (a layer left to the CPU, a tiling that falls back to one core): the
    compile logs them here, within its log level, instead of on standard
    output (none from a library that does not keep them)."""
    last_warnings = getattr(qelvc, "last_warnings", None)
    return list(last_warnings()) if last_warnings is not None else []


def _classify_child_exit(exitcode):
    """Failure text for a compile child's non-zero exit code."""
    if exitcode in (1, -8):
        return "Crash"
    if exitcode in (-6, -9, -11):
        return "Hang"
    return "Unkonw{}".format(exitcode)


def _model_write_refusal(data, path):
    """The refusal of a writer that is about to put the bytes ``data`` into
    the model file ``path`` when they are no compiled model (neither a model
    file of the compiler nor one sealed by ``modelseal``); None when they
    are one. A refused write leaves ``path`` untouched."""
    head = bytes(data[:len(_SEALED_PREFIX)]) if isinstance(data, (bytes, bytearray, memoryview)) else None
    if head is not None and (head.startswith(_QELV_MAGIC) or head == _SEALED_PREFIX):
        return None
    if DEBUG_DISABLE_QELVC:
        reason = ("the compiler is switched off (GEN_MODEL=1 when qelv was imported), so the build made no "
                  "compiled model")
    else:
        reason = "the session holds no compiled model (its model bytes do not begin as a model file does)"
    return "Export QELV model to [{}] refused: {}; what stands at that name is left as it is!".format(path, reason)


def _argument_path(path):
    """``path`` as one argument of a program: a relative path that begins with
    "-" gets "./" in front, so that the program cannot take it for an option."""
    text = os.fspath(path) if isinstance(path, os.PathLike) else str(path)
    return os.path.join(".", text) if text.startswith("-") else text


# modelseal's status for a command line it does not take (an unknown option,
# a word too many or missing), as every command of the toolkit answers one.
_SEAL_USAGE = 2


def _signed8(status):
    """An exit status (0 to 255) read as a signed 8-bit number."""
    status &= 0xFF
    return status - 256 if status > 127 else status


def import_compiler():
    """The packaged compiler library ``libqelvc``, imported by name (what a
    session's builds and host runs use), for the package's other modules."""
    return QELVBase._import_compiler()


# Local names under which the build stages hold the node they work on.
_NODE_LOCALS = ("node", "n", "cur_node", "nd", "op", "consumer", "producer")


def _failing_node(tb):
    """The ONNX node that the innermost frame of the traceback ``tb`` holding
    one (under a usual local name) was working on, or None."""
    found = None
    while tb is not None:
        local = tb.tb_frame.f_locals
        for key in _NODE_LOCALS:
            value = local.get(key)
            if isinstance(value, onnx.NodeProto):
                found = value
                break
        tb = tb.tb_next
    return found


# The words of a load's line for a package of another toolkit whose compiled
# model is this toolkit's compile of its graph.
_THIS_COMPILE = "its compiled model is this toolkit's compile of its graph"


def _package_failure(err):
    """Words for an error that no check of a package foresaw, met while the
    session's objects were made from it: the operation it stopped, the
    error's kind and text, and the node where it names one."""
    node = _failing_node(err.__traceback__)
    where = " at node '{}' ({})".format(node.name or (node.output[0] if len(node.output) else ""),
                                        node.op_type) if node is not None else ""
    text = " ".join(str(err).split())[:400]
    if isinstance(err, KeyError):
        # A table or record that lacks what the graph names.
        return "its graph, table and records are not of one build: {} is missing where its graph names it{}".format(
            text, where)
    return "{} while its graph and table were set up{}: {}".format(type(err).__name__, where, text)


def _namespace_difference(path, theirs, ours):
    """The fields in which the configuration a package keeps (``theirs``)
    and the session's (``ours``) differ, with both values, for a message."""
    kept, given = vars(theirs), vars(ours)
    words = []
    for name in list(given) + [name for name in kept if name not in given]:
        if name not in kept:
            words.append("'{}' has no {}, your config.{} is {}".format(path, name, name, shown(given[name], 60)))
        elif name not in given:
            words.append("the {} of '{}' is {}, your config has no {}".format(name, path, shown(kept[name], 60), name))
        elif not _same_namespace(argparse.Namespace(v=kept[name]), argparse.Namespace(v=given[name])):
            words.append("the {} of '{}' is {}, your config.{} is {}".format(
                name, path, shown(kept[name], 60), name, shown(given[name], 60)))
    return "; ".join(words)


def _stage_failure(stage, err):
    """The toolkit's message for an error that no check foresaw, raised by an
    operation of another library inside the build stage ``stage``: the stage,
    the node it was working on, and the error's kind and text on one line."""
    text = " ".join(str(err).split())
    ran = _ORT_RUN_FAILURE.search(text) if type(err).__module__.startswith("onnxruntime") else None
    if ran:
        # A node of the model that ONNX Runtime could not run on the shapes
        # the model gives it: the model's fault, and ONNX Runtime says which.
        return "The build stage '{}' cannot run node '{}' ({}) of the model: {}".format(
            stage, ran.group(2), ran.group(1), _ort_message(ran.group(3))[:400])
    inconsistent = _ORT_NODE_REFUSED.search(text) if type(err).__module__.startswith("onnxruntime") else None
    if inconsistent:
        # ONNX Runtime's strict inference refuses a node as the stage gives
        # it to it (the shapes the stage derived from the model's records).
        return "The build stage '{}' finds node '{}' ({}) of the model inconsistent: {}".format(
            stage, inconsistent.group(1), inconsistent.group(2), inconsistent.group(3)[:400])
    node = _failing_node(err.__traceback__)
    where = " at node '{}' ({})".format(node.name or (node.output[0] if len(node.output) else ""),
                                        node.op_type) if node is not None else ""
    if isinstance(err, MemoryError):
        reason = "it ran out of memory"
    else:
        reason = "{}: {}".format(type(err).__name__, text[:400] if text else "(no message)")
    what = "The load" if stage == "load_onnx" else "The build stage '{}'".format(stage)
    return "{} failed unexpectedly{}: {}".format(what, where, reason)


def _copy_descriptor(fd, f):
    """Writes the whole file open as ``fd`` into ``f``, read by offset (the
    descriptor's own offset is left as it is)."""
    at = 0
    while True:
        chunk = os.pread(fd, 1 << 20, at)
        if not chunk:
            return
        f.write(chunk)
        at += len(chunk)


# A grouped convolution whose dense form holds more than this many times its
# own weights is named by the build.
DENSE_GROUPS_TOLD = 4


def _build_setting(name):
    """An attribute of the session that is the field ``name`` of its build
    record (``QELVBase.settings``), which the graph IR of its model shares."""
    return property(lambda base: getattr(base.settings, name),
                    lambda base, value: setattr(base.settings, name, value),
                    doc="The build record's ``{}``.".format(name))


class QELVBase(LoadRefusals, Float16Watch, BuildMeasure, BoardRuns, FrameworkLoaders):
    npu_target = _build_setting("npu_target")
    expand_batch_size = _build_setting("expand_batch_size")
    _float16_build_overflows = _build_setting("float16_overflows")
    _int8_wiped = _build_setting("int8_wiped")

    def __init__(self, root_dir, verbose):
        # The build's settings, shared with the graph IR of the loaded model
        # (a load makes a new record, see _forget_loaded_model).
        self.settings = BuildSettings(npu_target=None)
        self.temp_dir = tempfile.TemporaryDirectory(prefix="qelv_")
        # The session's folder is opened once, where it was made: what the
        # session writes there goes through this descriptor, whatever the
        # folder's name stands for afterwards.
        self._session_folder = OutputFolder(self.temp_dir.name, make=False)
        self.root_dir = root_dir
        self.curr_dir = os.getcwd()
        self.args = None
        self.ori_model_path = None
        self.ir_model_path = None
        # The saved model's descriptor, kept from its write: the compiler
        # and the read-back of its weights read it through that, never by
        # its name again.
        self._ir_model_fd = None
        self._ir_model_fd_of = None
        self.ir = None
        self.qelv_model = None
        self.inputs_meta = {}
        self.qat_inf = {}
        self.quant_tab = {}
        self.quantizer = None
        self.qelv_runtime = None
        self.load_model_in_npu = False
        # Installation root: the directory that holds the package directory.
        self.root_dir = os.path.normpath(os.path.abspath(os.path.join(os.path.dirname(current_file_path), "..", "..")))
        self.toolkit_version = self._read_toolkit_version(self.root_dir)
        self.use_simulator = None
        self.simulator = None
        self.hybrid_model_flag = False
        self.verbose = verbose
        is_debug = isinstance(verbose, str) and verbose == "debug"
        self.check = bool((not is_release and verbose) or is_debug)
        self.input_feed = None
        self.ori_inputs = None
        self.ori_outputs = None
        self.debug_convert_skip = DEBUG_CONVERT_SKIP
        if DEBUG_DISABLE_QELVC:
            qelvLog.w("GEN_MODEL=1: the compiler is switched off (a build makes no compiled model, and export_qelv "
                      "writes none), and the loaders take the model of the check files in '{}' "
                      "(check0_base_optimize.onnx and check_*.pkl), when they are there, in place of the model "
                      "they are given!".format(self.curr_dir), False)
        # Highest opset of the loaded model (decided per load by load_onnx).
        self.ir_opset = IR_OPSET
        # What the last build did: (stage, seconds) in order, and the
        # (type, name) of each compiled operator that runs on the CPU (None
        # when the compiled model could not be read).
        self.build_stages = []
        self.cpu_operators = None
        self._child_compiler_errors = []
        self._last_compiler_errors = []  # what the last failed compile reported
        # One compiler host simulation at a time per session.
        self._compiler_run_lock = threading.Lock()
        # The compiler host simulation of the saved model, compiled by its
        # first inference and run again by the later ones, with the key of
        # what it compiled (see _compiled_simulation).
        self._simulation = None
        # The model (target, graph IR, simulators) and the places of its
        # outputs' non-finite values that a float16 overflow watch found no
        # overflow behind (see _watch_float16_overflow).
        self._float16_handed_on = None
        # Set while an accuracy analysis runs the compiler: where the host
        # simulation's dumps of every tensor are kept.
        self._compiler_dump_to = None
        # True while ``args`` is the configuration that a loaded model gave
        # (a compiled model's target platform, a package's configuration),
        # not that of a ``config`` call.
        self._args_from_model = False
        # The path of the built model (a package or a compiled file) that the
        # session loaded, while it holds it.
        self._loaded_built = None
        # The toolkit whose compile the compiled model of a loaded package of
        # another toolkit is, while the session holds it and that model is
        # not this toolkit's compile (or cannot be told to be): an export
        # writes it as its package's "toolkit_version".
        self._carried_by = None

    @staticmethod
    def _read_toolkit_version(root_dir):
        if is_release:
            from importlib import metadata

            return metadata.version("qelv-suite")
        with open(os.path.join(root_dir, "qelv", "VERSION"), "r") as f:
            return f.readline().strip() + "-source_code"

    @staticmethod
    def _print_traceback(traceback_info):
        """Logs a multi-line failure report, one ERROR line per non-empty
        line; the report of a refusal of the toolkit's own (a ``QELVError``
        being handled), whose reason has been logged, goes to the debug log."""
        log = qelvLog.d if isinstance(sys.exc_info()[1], QELVError) else (lambda line: qelvLog.e(line, False))
        for line in traceback_info.split("\n"):
            if line:
                log(line)

    def _quantize(self, do_quant, qat_inf=None, quant_alg=None, checked=False):
        """Creates the session's quantizer and its quantisation table: by
        calibration (``do_quant``), from the trained parameters of a QAT model,
        or as a float table. ``checked``: the build's check will run, and the
        calibration keeps the float outputs of its held-out samples for it.
        Raises on failure; returns 0."""
        if qat_inf is None:
            qat_inf = {}
        self._float16_build_overflows = None
        self._int8_wiped = None
        with _stage_import("quantizer.Quantizer"):
            from qelv.api.quantizer import Quantizer
        param = {}
        if do_quant:
            with _stage_import("qparam_tools.get_dtype"):
                from qelv.api.qparam_tools import get_dtype
            qtype, dtype = self.args.quantized_dtype.split("-")
            param["qtype"] = qtype
            param["dtype"] = get_dtype(dtype)
            param["qmethod"] = self.args.quantized_method
            param["qalgorithm"] = quant_alg if quant_alg else self.args.quantized_algorithm
            param["qnbins"] = 1024
            param["inputs_meta"] = self.inputs_meta
            self.quantizer = Quantizer(self.ir, param)
            self.quantizer.keep_held_out = checked
            self.quantizer.run(self.inputs_meta)
            self._warn_wiped_tensors()
        elif self.ir.qat:
            param["dtype"] = "int8"
            param["qtype"] = "asymmetric_quantized"
            param["qmethod"] = "layer"
            param["inputs_meta"] = self.inputs_meta
            self.quantizer = Quantizer(self.ir, param)
            self.quantizer.load_qat_inf(qat_inf, self.inputs_meta)
            if self.check is True and self.ori_inputs is not None:
                self._simulator_check("qat_inf_loader")
        else:
            param["dtype"] = self.args.float_dtype
            param["qtype"] = ""
            param["qmethod"] = ""
            param["inputs_meta"] = self.inputs_meta
            self.quantizer = Quantizer(self.ir, param)
            self.quantizer.run(self.inputs_meta)
            if param["dtype"] == "float16":
                self._check_float16_range()
        return 0

    def _simulator_check(self, prefix):
        """Runs the reference inputs on the quantisation simulator and logs how
        close its outputs come to the reference outputs."""
        with _stage_import("simulator.Simulator"):
            from qelv.api.simulator import Simulator
        with _stage_import("qelv_utils.print_check_results"):
            from qelv.api.qelv_utils import print_check_results
        n_input = len(self.ori_inputs)
        qelvLog.i("{} check ...".format(prefix))
        sim = Simulator(self, log=False, infer_once=True)
        outs = sim.inference(self.ori_inputs, ["nchw"] * n_input, [0] * n_input)
        print_check_results(prefix, self.ir.outputs, self.ori_outputs, outs, torch_outputs=None, cos_threshold=0.99)
        qelvLog.i("")

    def _load_compiler_library(self):
        """Puts the directory of the packaged compiler library on the module
        search path (once per process). Loads nothing."""
        lib_path = get_qelv_lib_path("libqelvc", self.npu_target)
        lib_dir = os.path.dirname(lib_path)
        if lib_dir not in sys.path:
            sys.path.append(lib_dir)
        if not DEBUG_BASE_COMPILER:
            return 0
        # The build-tree library wins by coming first on the search path; the
        # packaged library file is left in place.
        lib_dir2 = os.path.dirname(self._build_tree_qelvc_path())
        if lib_dir2 in sys.path:
            sys.path.remove(lib_dir2)
        sys.path.insert(0, lib_dir2)
        return 0

    def _load_compiler_library_of(self, npu_target):
        """``_load_compiler_library`` for the NPU target ``npu_target`` of a
        file being read, before the session takes it: its own target stays."""
        held_target = self.npu_target
        self.npu_target = npu_target
        try:
            return self._load_compiler_library()
        finally:
            self.npu_target = held_target

    @staticmethod
    def _build_tree_qelvc_path():
        package_root = os.path.normpath(os.path.abspath(os.path.join(os.path.dirname(current_file_path), "..")))
        return os.path.join(package_root, _BUILD_TREE_QELVC)

    def _expand_batch_size(self, expand_size):
        """Expands the session's graph IR to ``expand_size`` samples per run; in
        check mode compares every batch item of the expanded model's outputs
        with the reference outputs. Returns True."""
        if not self.ir.expand_batch(expand_size):
            return True
        if not self.check:
            return True
        from scipy.spatial import distance

        with _stage_import("session.Session"):

            from qelv.api.session import Session
        save_onnx(self.ir.model, "check5_expand_batch_size.onnx")
        for name in list(self.input_feed.keys()):
            arr = self.input_feed[name]
            self.input_feed[name] = np.concatenate([arr] * expand_size, axis=0)
        sess = Session(self.ir.model, ir=None)
        type_map = {
            "tensor(int32)": np.int32,
            "tensor(int64)": np.int64,
            "tensor(float32)": np.float32,
            "tensor(float64)": np.float64,
            "tensor(bool)": np.bool_,
            "tensor(float)": np.float32,
        }
        for inp in sess.get_inputs():
            self.input_feed[inp.name] = self.input_feed[inp.name].astype(type_map[inp.type])
        outputs = sess.run(self.input_feed)
        out_descs = sess.get_outputs()
        qelvLog.i("")
        qelvLog.i("_expand_batch_size check results:")
        for p, out in enumerate(outputs):
            name = out_descs[p].name
            cos_min, cos_max = 100000, -100000
            ref = np.asarray(self.ori_outputs[p]).flatten()
            for b in range(expand_size):
                item = np.asarray(out[b]).flatten()
                cos = float(1 - distance.cosine(item, ref))
                if cos > cos_max:
                    cos_max = cos
                if cos < cos_min:
                    cos_min = cos
            if cos_min == cos_max:
                qelvLog.i('    "{}": cosine = {}'.format(name, cos_min))
            else:
                qelvLog.i('    "{}": cosine_min = {}  cosine_max = {}'.format(name, cos_min, cos_max))
        qelvLog.i("")
        return True

    @staticmethod
    def _import_compiler():
        """Imports ``libqelvc`` by name and makes sure it is the packaged one."""
        expected = [os.path.dirname(get_qelv_lib_path("libqelvc", None))]
        if DEBUG_BASE_COMPILER:
            expected.append(os.path.dirname(QELVBase._build_tree_qelvc_path()))
        return import_packaged_compiler(expected)

    def _compiler_normalize(self, qelvc, quant_tab):
        """The compiler's per-input normalisation record. An integer input whose
        configured normalisation is the identity takes its quantisation
        parameters instead: means are the zero point (shifted by half the
        range for unsigned types), stds 1/scale rounded half to even."""
        means, stds, orders = [], [], []
        for name, attr in self.inputs_meta["attrs"].items():
            if attr["is_output"]:
                continue
            mean, std = attr["mean"], attr["std"]
            # (A float16 input's entry of a float build has no scale: it is
            # normalised as configured.)
            if attr["dtype"] != "float32" and name in quant_tab and quant_tab[name].get("scale") and \
                    set(mean) == {0} and set(std) == {1}:
                scale = float(quant_tab[name]["scale"][0])
                zero_point = int(quant_tab[name]["zero_point"][0])
                n = len(mean)
                if attr["dtype"] == "uint8":
                    zero_point += 128
                elif attr["dtype"] == "uint16":
                    zero_point += 0x8000
                means.append([zero_point] * n)
                stds.append([int(round(1.0 / scale))] * n)
            else:
                means.append(list(mean))
                stds.append(list(std))
            orders.append(list(range(len(mean))))
        norm = qelvc.Normalize()
        norm.channel_means = means
        norm.channel_stds = stds
        norm.channel_orders = orders
        return norm

    def _compiler_config(self, qelvc, ir):
        with _stage_import("qparam_tools.get_dtype"):
            from qelv.api.qparam_tools import get_dtype
        config = qelvc.Config()
        config.target = "CORVU {}".format(self.npu_target)
        config.request_type = get_dtype(self.quantizer.param["dtype"])
        if os.environ.get("DUMP_Q") == "1":
            # The dump folder is made and checked where it stands (never a
            # link); the compiler opens its folder below it once, never
            # through a link, and writes below that descriptor.
            OutputFolder(DUMP_FOLDER).close()
            config.dump_dir = DUMP_FOLDER + "/compiler_simulator"
            verbose_level = 5
        else:
            config.dump_dir = self.temp_dir.name + "/dumps"
            verbose_level = 3 if (is_release and self.verbose) else 0
        compress = "1" if self.args.compress_weight else "0"
        global_fuse = "0" if (ir.qat and ir.opt_level < 3) else "1"
        options = "compress={}, conv_arith_fuse=1, global_fuse={}".format(compress, global_fuse)
        if capability(self.npu_target, "multi_core") and self.args.single_core_mode:
            options += ", multi-core-model-mode=1"
        config.optimize_options = options
        if DEBUG_QELVC_VERBOSE:
            verbose_level = 5
        config.verbose_level = verbose_level
        return config

    def _build_qelv(self, ir, quant_tab, data=None):
        """Compiles ``ir.model`` (``data``: its serialised form, when the caller
        has it already; ``ir`` then only gives the settings ``qat`` and
        ``opt_level``) with the compiler library. ``data`` may also be a list
        holding the bytes alone: the call takes them out of it, and the
        compiler lets go of them once it has parsed them; or the path of the
        saved model (a str), which the compiler reads itself. Returns the compiled
        bytes, b"None" when the compiler is switched off (GEN_MODEL=1), or None
        when the compile failed (logged)."""
        check_lib_exist()
        if DEBUG_DISABLE_QELVC:
            return "None".encode("utf-8")
        qelvc = self._import_compiler()
        norm = self._compiler_normalize(qelvc, quant_tab)
        config = self._compiler_config(qelvc, ir)

        def qelvc_build(config, norm, model, tmp_path, q):
            # The warnings that the compile keeps reach the file as they
            # come: a child that crashes leaves them for the parent's log.
            mirror = getattr(qelvc, "mirror_warnings", None)
            if mirror is not None:
                with open(tmp_path + ".warnings", "w") as kept:
                    mirror(kept.fileno())
                    try:
                        ret = qelvc.build(config, norm, model)
                    finally:
                        mirror(-1)
            else:
                ret = qelvc.build(config, norm, model)
            with open(tmp_path + ".errors", "w") as f:
                f.write("\n".join(_compiler_errors(qelvc)))
            with open(tmp_path + ".warnings", "w") as f:
                f.write("\n".join(_compiler_warnings(qelvc)))
            q.put(ret)
            with open(tmp_path, "wb") as f:
                f.write(model.qelv_model)

        # The compiler itself chooses the model type of the generation (the
        # mini model for T3) unless the user's QELV_MODEL_TYPE names one.
        model = qelvc.Model()
        # The compile's errors are logged here, once, not also printed by it.
        model.keep_errors = True
        if isinstance(data, str):
            model.onnx_path = data
            if (data == self.ir_model_path and self._ir_model_fd is not None
                    and getattr(self, "_ir_model_fd_of", None) == data and hasattr(model, "onnx_fd")):
                # The saved copy is read through the descriptor it was
                # written by, not by its name.
                model.onnx_fd = self._ir_model_fd
        elif isinstance(data, list):
            # The model object holds the only reference: the bytes go as soon
            # as the compiler has parsed them, not when the compile ends.
            model.onnx_model = data.pop()
            model.release_onnx_model = True
        else:
            model.onnx_model = ir.model.SerializeToString() if data is None else data
        qelvLog.i("qelv building ...")
        if os.environ.get("TEST_MODE") == "1":
            status = self._build_in_child(qelvc_build, config, norm, model)
            errors = self._child_compiler_errors
            warnings = self._child_compiler_warnings
        else:
            status = qelvc.build(config, norm, model)
            errors = _compiler_errors(qelvc)
            warnings = _compiler_warnings(qelvc)
        for message in warnings:
            qelvLog.w("qelvc: {}".format(message), False)
        if not (isinstance(status, str) or status != 0):
            # The compile keeps its errors for this log, also those of a
            # compile that went on.
            for message in errors:
                qelvLog.e("qelvc: {}".format(message), False)
        if isinstance(status, str) or status != 0:
            qelvLog.w("qelvc.build fail ({})!".format(status))
            from qelv.api.operator_support import typed_tensors

            for message in errors:
                # A message that names an element type but no tensor is
                # followed by the tensors of that type.
                graph_ir = self.ir if getattr(self.ir, "model", None) is not None else None
                typed = typed_tensors(graph_ir.model, [message]) if graph_ir is not None else []
                qelvLog.e("qelvc: {}{}".format(message, " ({})".format(typed[0].split("': ", 1)[-1]) if typed else ""),
                          False)
            self._last_compiler_errors = list(errors)
            return None
        if not model.qelv_model:
            qelvLog.w("qelvc.build fail (the compiler returned an empty model)!")
            return None
        qelvLog.i("qelv buiding done")
        return bytes(model.qelv_model)

    def _build_in_child(self, body, config, norm, model):
        """Runs ``body`` in a forked child and judges its outcome: the child's
        status, or -1 when it left none, or "Timeout", "Crash", "Hang",
        "Unkonw<code>". The compiled bytes come back in ``model.qelv_model``
        through a file in the temporary directory, which never outlives this
        call."""
        tmp_path = self.temp_dir.name + "/__tmp__.qelv"
        errors_path = tmp_path + ".errors"
        warnings_path = tmp_path + ".warnings"
        self._child_compiler_errors = []
        self._child_compiler_warnings = []
        ctx = multiprocessing.get_context("fork")
        q = ctx.SimpleQueue()
        child = ctx.Process(target=body, args=(config, norm, model, tmp_path, q))
        child.start()
        try:
            child.join(QELVC_BUILD_TIMEOUT)
            if child.is_alive():
                child.terminate()
                child.join(5)
                if child.is_alive():
                    child.kill()
                    child.join()
                return "Timeout"
            statuses = []
            while not q.empty():
                statuses.append(q.get())
            if child.exitcode != 0:
                return _classify_child_exit(child.exitcode)
            if len(statuses) != 1:
                return -1
            with open(tmp_path, "rb") as f:
                model.qelv_model = f.read()
            return statuses[0]
        finally:
            # Also on an interrupt of the wait: no child outlives the call.
            if child.is_alive():
                child.kill()
                child.join()
            if os.path.exists(tmp_path):
                os.remove(tmp_path)
            if os.path.exists(errors_path):
                with open(errors_path) as f:
                    self._child_compiler_errors = [line for line in f.read().split("\n") if line]
                os.remove(errors_path)
            if os.path.exists(warnings_path):
                with open(warnings_path) as f:
                    self._child_compiler_warnings = [line for line in f.read().split("\n") if line]
                os.remove(warnings_path)
            q.close()
            child.close()

    def _annotate(self, ir, base=None):
        """Annotates the graph IR ``ir`` (a copy of the session's) with a copy
        of the quantisation table and the session facts, as the compiler
        reads them; returns the table copy. ``base`` holds the facts in place
        of the session (a package being loaded, not yet the session's)."""
        with _stage_import("graph_edit_tools.add_quant_to_ir"):
            from qelv.api.graph_edit_tools import add_quant_to_ir
        with _stage_import("graph_edit_tools.add_fw_inf_to_ir"):
            from qelv.api.graph_edit_tools import add_fw_inf_to_ir

        base = self if base is None else base
        tab = table_copy(base.quantizer.quant_tab)
        add_quant_to_ir(ir, tab)
        add_fw_inf_to_ir(base, ir, tab)
        return tab

    def _generate_qelv(self, expand_batch_size=-1):
        """Annotates a copy of the graph IR with the quantisation table and the
        session facts, saves it in the temporary directory and compiles it.
        Returns what ``_build_qelv`` returns."""
        ir = None
        weightless = None
        expanded = expand_batch_size > 1
        if expanded:
            ir = self.ir.deepcopy()
            if self._expand_batch_size(expand_batch_size):
                self.ir.rebuild()
                for name, attr in self.inputs_meta["attrs"].items():
                    attr["shape"] = self.ir.get_shape(name)
        if ir is None:
            ir, weightless = self.ir.annotation_copy()

        annotate = self._annotate

        from qelv.api import onnx_guard

        with onnx_guard.values_left_out(weightless or ()):
            # A rebuild of the copy (after conversions at its boundary are
            # taken out) checks it as the copy of a checked model.
            quant_tab = annotate(ir)
        model_name = os.path.splitext(os.path.basename(self.ori_model_path))[0]
        self.ir_model_path = self.temp_dir.name + "/" + model_name + ".onnx"
        # The saved model changes: a simulation compiled from it goes.
        self._simulation = None
        # The saved copy is written once, by the writers' rule, and its
        # descriptor kept: the compiler reads what was written through it.
        self._close_saved_model()
        spliced = None
        if weightless is not None:
            from qelv.api import model_wire

            made = []
            try:
                self._ir_model_fd = self._write_in_session(
                    self.ir_model_path,
                    lambda f: made.append(model_wire.write_with_data(f, ir.model, self.ir.model, weightless)))
                self._ir_model_fd_of = self.ir_model_path
                spliced = made[0]
            except model_wire.WireMismatch as err:
                qelvLog.d("the annotated copy is serialised with its weights: {}".format(err))
        if spliced is None:
            if weightless is not None:
                # The copy lacks its weights: annotate a full one.
                ir = self.ir.deepcopy()
                quant_tab = annotate(ir)
            data = ir.model.SerializeToString()
            self._ir_model_fd, self._ir_model_fd_of = (
                self._write_in_session(self.ir_model_path, lambda f: f.write(data)), self.ir_model_path)
            del data
        if self.check:
            saved = self._ir_model_fd
            write_file("check.onnx", lambda f: _copy_descriptor(saved, f))
        settings = ir.settings
        del ir
        # While the compiler runs, the session's graph IR need not hold the
        # weights that the saved copy holds byte for byte: it reads them back
        # from there afterwards. Otherwise the weights that the stages
        # replaced need not stay with it.
        released = spliced is not None and self.ir.release_values([p for p, _, _, _ in spliced])
        if not released and not expanded:
            self.ir.compact()
        try:
            # Within the try: whatever happens from here on, the values the
            # graph IR let go of are read back. A saved copy that is gone is
            # the compiler's to report.
            #
            # The stages before leave the heap with resident holes of freed
            # weights and copies, which the compiler's parse of the weights
            # seldom fits into: it grew the heap beside them (light ResNet-50
            # int8: 264-311 MiB in the compile, 271-280 with the holes handed
            # back).
            _hand_back_free_pages(self.ir_model_path)
            # The compiler reads the saved copy itself: its bytes are not
            # held beside the parsed model.
            return self._timed_stage("compile", self._build_qelv, settings, quant_tab, self.ir_model_path)
        finally:
            if released:
                try:
                    # The compiler's memory is free again but for the
                    # compiled bytes; its pages go back before the weights
                    # are read back, which otherwise took pages beside them
                    # (light ResNet-50 float: 277-286 MiB at the end of the
                    # build, 273-278 with the pages handed back).
                    _hand_back_free_pages(self.ir_model_path)
                finally:
                    # Also after an interrupt of the hand-back: the session
                    # never keeps an IR that lacks the weights.
                    self._restore_session_values(spliced)

    def _saved_model_fd(self):
        """The descriptor of the saved model that the compiler's host run
        reads: the one kept from its write; where the session has none (a
        saved model named by a hybrid-quantisation data file), the regular
        file opened once now and kept. None, logged, when it cannot be
        opened."""
        if self._ir_model_fd is not None and getattr(self, "_ir_model_fd_of", None) != self.ir_model_path:
            # The session was pointed at another saved model: the descriptor
            # kept is of the one it no longer names.
            self._close_saved_model()
        if self._ir_model_fd is None:
            try:
                with open_regular(self.ir_model_path) as f:
                    self._ir_model_fd = os.dup(f.fileno())
                self._ir_model_fd_of = self.ir_model_path
            except (OSError, ValueError) as err:
                qelvLog.e("The saved model '{}' {}: it cannot be read for the compiler's host run!".format(
                    self.ir_model_path, read_fault(err)), False)
                return None
        return self._ir_model_fd

    def _close_saved_model(self):
        """Lets go of the saved model's descriptor."""
        fd, self._ir_model_fd, self._ir_model_fd_of = getattr(self, "_ir_model_fd", None), None, None
        if fd is not None:
            os.close(fd)

    def _restore_session_values(self, spliced):
        """Reads the records that the graph IR let go of for the compile back
        from the saved copy of the model. When they cannot all be read back,
        the graph IR lacks weights: the session lets go of it (a later step
        asks for the model to be loaded again) rather than go on with it."""
        from google.protobuf.message import DecodeError

        from qelv.api import model_wire

        try:
            self.ir.restore_values(model_wire.read_records(self.ir_model_path, spliced, self._ir_model_fd))
        except BaseException as err:
            self.ir = None
            if not isinstance(err, (OSError, ValueError, DecodeError)):
                raise
            qelvLog.e("the weights of the graph IR could not be read back from the saved model {}: {}; load "
                      "the model again".format(self.ir_model_path, err))

    def _timed_stage(self, stage, call, *args, **kwargs):
        """Runs one stage of a build and records its wall time in
        ``build_stages``; returns what the stage returns. An error of another
        kind than the toolkit's own becomes the toolkit's error naming the
        stage and the node it was working on."""
        start = time.perf_counter()
        try:
            return call(*args, **kwargs)
        except QELVError:
            raise
        except Exception as err:
            qelvLog.e(_stage_failure(stage, err))
        finally:
            self.build_stages.append((stage, time.perf_counter() - start))

    def _tell_dense_groups(self):
        """Says (informational) which grouped convolutions the refined graph
        holds dense, as one of one group with zeros outside the groups
        (``IRGraph.dense_groups``), where that takes more than
        ``DENSE_GROUPS_TOLD`` times their own weights (depthwise ones are
        kept as they are)."""
        found = [f for f in getattr(self.ir, "dense_groups", None) or () if f[3] > DENSE_GROUPS_TOLD * f[2]]
        if not found:
            return
        own, dense = sum(f[2] for f in found), sum(f[3] for f in found)
        qelvLog.i("{} grouped convolution(s) are stored dense in the compiled model (as one of one group, zeros "
                  "outside the groups): {:,} weights for their own {:,} ({:.1f}x): {}{}.".format(
                      len(found), dense, own, dense / own,
                      ", ".join("'{}' ({} groups)".format(name, g) for name, g, _, _ in found[:5]),
                      ", ..." if len(found) > 5 else ""))

    def _log_build_summary(self):
        """Logs the time of each stage of the finished build and where the
        compiled operators run, and keeps the ones left to the CPU in
        ``cpu_operators``."""
        total = sum(seconds for _, seconds in self.build_stages)
        qelvLog.i("build stages: {} (total {:.2f} s)".format(
            ", ".join("{} {:.2f} s".format(stage, seconds) for stage, seconds in self.build_stages), total))
        operators = _compiled_operators(self.qelv_model)
        if operators is None:
            qelvLog.i("compiled model: {} bytes".format(len(self.qelv_model)))
            return
        self.cpu_operators = [(kind, name) for kind, name, on_npu in operators if not on_npu]
        text = "compiled model: {} bytes, {} operators, {} on the NPU, {} left to the CPU".format(
            len(self.qelv_model), len(operators), len(operators) - len(self.cpu_operators), len(self.cpu_operators))
        if self.cpu_operators:
            text += ": " + ", ".join("{} '{}'".format(kind, name) for kind, name in self.cpu_operators)
        qelvLog.i(text)


    # ----------------------------------------------------------------------
    # Board evaluation: performance, memory, versions and device listing
    # ----------------------------------------------------------------------


    def config(self, args):
        """Validates and normalises the configuration namespace ``args`` (kept
        as the session's ``args``), selects the NPU target of the target
        platform and locates the compiler library. Returns 0; a rejected value
        raises ``ValueError`` with its message and leaves the session as it
        was."""
        old_npu_target = self.npu_target
        try:
            self._config(args)
        except BaseException:
            self.npu_target = old_npu_target
            raise
        self.args = args
        self._args_from_model = False
        return 0

    def _config(self, args):
        refusal = argument_refusal("config", **vars(args))
        if refusal:
            qelvLog.e(refusal)
        def values_check(values, name):
            if not isinstance(values, list):
                qelvLog.e("The {} {} must be a list!".format(name, _shown_value(values)))
            n_lists = 0
            for i, v in enumerate(values):
                if v is None:
                    values[i] = []
                    v = values[i]
                if isinstance(v, list):
                    n_lists += 1
                    # NumPy scalars are taken as the Python numbers they hold
                    # (in a list of the session's, not the caller's).
                    if any(isinstance(x, np.generic) for x in v):
                        v = values[i] = [_python_number(x) for x in v]
                    types = {type(x) for x in v}
                    if len(types) > 1 or (types and next(iter(types)) not in (int, float)):
                        qelvLog.e("The {} {} is invalid format!".format(name, _shown_value(values)))
            if n_lists == 0:
                # Flat form: the values of a single input.
                if any(isinstance(x, np.generic) for x in values):
                    values = [_python_number(x) for x in values]
                if any(isinstance(x, bool) or not isinstance(x, (int, float)) for x in values):
                    qelvLog.e("The {} {} is invalid format!".format(name, _shown_value(values)))
                return [values]
            if n_lists != len(values):
                qelvLog.e("The {} {} is invalid format!".format(name, _shown_value(values)))
            return values

        for var in ("DEBUG_COVER_TARGET", "DEBUG_COVER_CONFIG_TARGET"):
            cover = os.environ.get(var)
            if cover:
                args.target_platform = cover
        if args.target_platform is None:
            qelvLog.w(
                "'target_platform' is None, use zq1410 as default, Please set according to the actual platform!"
            )
            args.target_platform = "zq1410"
        if not isinstance(args.target_platform, str):
            qelvLog.e("Invalid target_platform '{}'!".format(_shown_value(args.target_platform)))
        args.target_platform = args.target_platform.lower()
        if args.target_platform == "zq1530s":
            args.target_platform = "zq1530"
        if args.target_platform not in support_soc_npu_target:
            qelvLog.e("Invalid target_platform '{}'! It is one of {}.".format(
                _shown_value(args.target_platform), _chip_names()))
        self.npu_target = support_soc_npu_target[args.target_platform]
        self._load_compiler_library()

        if _given(args.mean_values):
            args.mean_values = values_check(args.mean_values, "mean_values")
        if _given(args.std_values):
            args.std_values = values_check(args.std_values, "std_values")
            for idx, inp in enumerate(args.std_values):
                if any(v == 0 for v in inp):
                    qelvLog.e("The std_values {} of input {} holds 0, which cannot divide the input!".format(
                        _shown_value(inp), idx))
        for name in ("mean_values", "std_values"):
            # A NaN or an infinity would leave no input value of that
            # channel a finite number once normalised.
            for idx, inp in enumerate(getattr(args, name) or []):
                odd = [v for v in (inp or []) if isinstance(v, float) and not math.isfinite(v)]
                if odd:
                    qelvLog.e("The {} {} of input {} holds {}, which is no finite number!".format(
                        name, _shown_value(inp), idx, odd[0]))
        if args.mean_values and args.std_values:
            for v in [x for vals in (args.mean_values, args.std_values) for inp in vals for x in inp]:
                if 0 < v < 1.0:
                    qelvLog.w(
                        ("Generally, when the model input is an image, the range of mean_values/std_values should "
                         "be in [0, 255], but the value you filled is less than 1,",
                         "          please check carefully! (If it is a Pytorch / Caffe model, you can try "
                         "multiplying this value by 255)"),
                        highlight=True,
                    )
                    break
        if isinstance(args.quant_img_RGB2BGR, np.ndarray):
            # An array of flags stands for the list of them.
            args.quant_img_RGB2BGR = args.quant_img_RGB2BGR.tolist()
        if args.quant_img_RGB2BGR and not isinstance(args.quant_img_RGB2BGR, list):
            args.quant_img_RGB2BGR = [args.quant_img_RGB2BGR]
        if args.mean_values and args.std_values:
            # Per-input lists may be ragged: compare input by input.
            if len(args.mean_values) != len(args.std_values) or any(
                len(m) != len(s) for m, s in zip(args.mean_values, args.std_values)
            ):
                qelvLog.e("The shape of std_values is different from mean_values!")
        if args.mean_values and args.quant_img_RGB2BGR:
            if len(args.mean_values) != len(args.quant_img_RGB2BGR):
                qelvLog.e("The length of quant_img_RGB2BGR is different from mean_values!")
        if args.quant_img_RGB2BGR:
            for i, flag in enumerate(args.quant_img_RGB2BGR):
                if flag:
                    qelvLog.w(
                        ("The quant_img_RGB2BGR of input {} is set to True, which means that the RGB2BGR conversion "
                         "will be done first".format(i), "          when the quantized image is loaded (only valid for "
                         "jpg/jpeg/png/bmp, npy will ignore this flag).", "          Special note here, if "
                         "quant_img_RGB2BGR is True and the quantized image is jpg/jpeg/png/bmp,", "          the "
                         "mean_values / std_values in the config corresponds the order of BGR.")
                    )
                    break
        level = args.optimization_level = _python_number(args.optimization_level)
        if isinstance(level, bool) or not isinstance(level, (int, float)):
            qelvLog.e("Invalid optimization_level '{}'!".format(_shown_value(level)))
        if level < 0:
            qelvLog.w("Invalid optimization_level '{}', Set it to '0'!".format(level))
            args.optimization_level = 0
        if args.optimization_level > 3:
            qelvLog.w("Invalid optimization_level '{}', Set it to '3'!".format(level))
            args.optimization_level = 3
        if args.quantized_algorithm not in QUANTIZED_ALGORITHMS:
            qelvLog.e("Invalid quantized_algorithm '{}'!".format(_shown_value(args.quantized_algorithm)))
        if args.quantized_dtype != "asymmetric_quantized-8":
            qelvLog.e("Invalid quantized_dtype '{}'!".format(_shown_value(args.quantized_dtype)))
        if args.quantized_method not in ("layer", "channel"):
            qelvLog.e("Invalid quantized_method '{}'!".format(_shown_value(args.quantized_method)))
        if args.float_dtype != "float16":
            qelvLog.e("Invalid float_dtype '{}'!".format(_shown_value(args.float_dtype)))
        if args.custom_string is not None:
            if not isinstance(args.custom_string, str):
                qelvLog.e("The custom_string must be a string!")
            if len(args.custom_string) > 1023:
                qelvLog.e("The length of custom_string must be less than 1024!")
        if args.inputs_yuv_fmt is not None:
            if not isinstance(args.inputs_yuv_fmt, list):
                qelvLog.e("The inputs_yuv_fmt must be a list!")
            if len(args.inputs_yuv_fmt) == 0:
                qelvLog.e("The inputs_yuv_fmt is empty!")
            for fmt in args.inputs_yuv_fmt:
                if fmt not in YUV_FORMATS:
                    qelvLog.e("The '{}' in inputs_yuv_fmt is invalid! expect in {}!".format(_shown_value(fmt),
                                                                                         YUV_FORMATS))

    # ----------------------------------------------------------------------
    # Model loaders: _debug_convert_skip, load_tensorflow, load_onnx,
    # load_pytorch, load_caffe, load_tflite, load_darknet and load_mxnet go
    # here. Stages of other modules are imported under _stage_import().
    # ----------------------------------------------------------------------

    def load_onnx(self, model_path, inputs, input_size_list, outputs):
        """Loads the ONNX model at ``model_path``: checks its opset, optionally
        cuts it to the tensors ``inputs`` (with one shape per input in
        ``input_size_list``) and ``outputs``, builds the graph IR and the input
        metadata and, in check mode, runs it once for reference. Returns 0, or
        -1 when loading fails (reported); a wrong argument raises
        ``ValueError``.

        A model's opset may be up to 12 (``IR_OPSET``); a quantisation-aware-
        trained model (QuantizeLinear/DequantizeLinear nodes) up to 15. The
        bound of the load is kept as ``ir_opset``."""
        refusal = argument_refusal("load_onnx", model=model_path, inputs=inputs, input_size_list=input_size_list,
                                   outputs=outputs)
        if refusal:
            qelvLog.e(refusal)
        model_path = os.fsdecode(model_path)

        def given(value):
            return value is not None and not (hasattr(value, "__len__") and len(value) == 0)

        refusal = read_refusal(model_path, "model file", missing="Model file {} not exists!")
        if refusal:
            qelvLog.e(refusal)
        if not model_path.endswith(".onnx"):
            qelvLog.e(
                "The extension of [{}] is not '.onnx', please check if the model is correct!".format(
                    os.path.basename(model_path)
                )
            )
        if inputs is not None and input_size_list is None:
            qelvLog.e("If inputs set, input_size_list should be set also!")
        if given(inputs) and not isinstance(inputs, list):
            qelvLog.e("The inputs {} must be a list!".format(inputs))
        if given(outputs) and not isinstance(outputs, list):
            qelvLog.e("The outputs {} must be a list!".format(outputs))
        if given(input_size_list):
            if not isinstance(input_size_list, list) or not all(isinstance(s, list) for s in input_size_list):
                qelvLog.e("The input_size_list {} must be a list of list!".format(input_size_list))

        if self._debug_convert_skip(model_path):
            return 0

        try:
            self.ori_model_path = os.path.abspath(model_path)
            onnx_model = self._read_onnx(self.ori_model_path)
            self._onnx_producer_hints(onnx_model)
            self.ir_opset = self._onnx_opset_bound(onnx_model)
            from qelv.api.qoperator_import import refuse_qoperator_model

            # A QOperator model is refused before the checks, which know no
            # schema of ONNX Runtime's integer operators.
            refuse_qoperator_model(onnx_model)
            self._check_onnx(onnx_model)
            self._densify_sparse(onnx_model)
            if given(inputs) or given(outputs):
                onnx_model = self._crop_onnx(onnx_model, inputs, input_size_list, outputs, given)
            from qelv.api.net_graph import model_handed_over

            # The model read here is the graph IR's alone: it is not copied
            # once more with every weight.
            with model_handed_over():
                self._create_ir_and_inputs_meta(onnx_model)
            self._refuse_echoed_inputs()
            self._refuse_repeated_outputs()
            self._check_onnx_runtime(self.ir, dict(zip(inputs, input_size_list)) if given(inputs) and given(
                input_size_list) else None)
        except Exception:
            self._forget_loaded_model()
            return self._build_failed("Catch exception when loading onnx model: {}!".format(self.ori_model_path),
                                      "load_onnx")

        if self.check is True:
            with _stage_import("import_verifier.onnx_check"):
                from qelv.api.import_verifier import onnx_check
            self.input_feed, self.ori_outputs, self.ori_inputs = reference_run(
                self, onnx_check, self.ir.model, self.inputs_meta)
        return 0

    @staticmethod
    def _read_onnx(path):
        """The ONNX model at ``path`` with its external data, refused with a
        message naming the fault when it does not parse, its external data
        cannot be read or a text in it is not UTF-8 (see ``onnx_guard``)."""
        from qelv.api import onnx_guard

        try:
            model = onnx_guard.load_model(path, read_as="source model")
            onnx_guard.check_text(model)
        except onnx_guard.ModelError as err:
            qelvLog.e(str(err))
        return model

    @staticmethod
    def _densify_sparse(model):
        """Gives the main graph's sparse initializers as dense ones (see
        ``onnx_guard.densify_sparse_initializers``)."""
        from qelv.api import onnx_guard

        try:
            onnx_guard.densify_sparse_initializers(model)
        except onnx_guard.ModelError as err:
            qelvLog.e(str(err))

    @staticmethod
    def _onnx_opset_bound(onnx_model):
        """The highest opset this load accepts: ``IR_OPSET``, or 15 for a
        model above it that holds quantise/dequantise nodes (a QAT model).
        Decided per load, so one QAT model does not change how later models
        are judged. Refuses a model above the bound; warns below it. The
        version is that of the default ONNX domain, wherever its entry stands
        among the imports of other domains."""
        from qelv.api.net_graph import default_opset

        version = default_opset(onnx_model)
        if version is None:
            qelvLog.e(
                "The model imports no opset of the default ONNX domain ('' or 'ai.onnx'): opset_import = {}!".format(
                    [(e.domain, e.version) for e in onnx_model.opset_import]
                )
            )
        bound = IR_OPSET
        if version > bound:
            if any(n.op_type in ("DequantizeLinear", "QuantizeLinear") for n in onnx_model.graph.node):
                bound = 15
        if version > bound:
            qelvLog.e("Unsupport onnx opset {}, need <= {}! Export the model at opset {} (torch.onnx.export's "
                      "opset_version={}, tf2onnx's --opset {}).".format(version, bound, bound, bound, bound))
        if version < bound:
            qelvLog.w("It is recommended onnx opset {}, but your onnx model opset is {}!".format(bound, version))
            if onnx_model.producer_name == "pytorch":
                qelvLog.w(
                    ("Model converted from pytorch, 'opset_version' should be set {} in torch.onnx.export for "
                     "successful convert!".format(bound),
                     " " * 13 + "More details can be found in examples/pytorch/resnet18_export_onnx")
                )
        return bound

    def _crop_onnx(self, onnx_model, inputs, input_size_list, outputs, given):
        """Cuts ``onnx_model`` to the given inputs and outputs (names checked
        against the model) and returns the cut model."""
        from qelv.api import onnx_guard
        from qelv.base.convertor.onnx_surgery.onnx_surgery import CutWarning, onnx_surgery

        graph = onnx_model.graph
        consts_name = [c.name for c in graph.initializer]
        consts = set(consts_name)
        inputs_name = [i.name for i in graph.input if i.name not in consts]
        outputs_name = [o.name for o in graph.output]
        boundary = set(inputs_name) | set(outputs_name)
        opers_name = {}
        for node in graph.node:
            for name in node.input:
                if name != "" and name not in boundary and name not in consts:
                    opers_name.setdefault(name, None)
            for name in node.output:
                # An omitted optional output ("") is no tensor to cut at.
                if name != "" and name not in boundary:
                    opers_name.setdefault(name, None)
        if given(inputs):
            allowed = set(inputs_name) | set(opers_name)
            for name in inputs:
                if name not in allowed:
                    qelvLog.e("The '{}' in inputs={} is invalid!".format(name, inputs))
        if given(outputs):
            allowed = set(outputs_name) | set(opers_name)
            for name in outputs:
                if name not in allowed:
                    qelvLog.e("The '{}' in outputs={} is invalid!".format(name, outputs))
        # The model's own inputs (named to give their dimensions) and outputs
        # cut nothing from it.
        if (given(inputs) and set(inputs) != set(inputs_name)) or (given(outputs)
                                                                  and set(outputs) != set(outputs_name)):
            qelvLog.w("If you don't need to crop the model, don't set 'inputs'/'input_size_list'/'outputs'!")

        output_model_path = self.temp_dir.name + "/" + "tmp.onnx"
        input_shape_map = {}
        if given(inputs):
            for i, name in enumerate(inputs):
                if i >= len(input_size_list):
                    qelvLog.e(
                        "The input_size_list {} has no shape for the input '{}' of inputs={}!".format(
                            input_size_list, name, inputs
                        )
                    )
                input_shape_map[name] = input_size_list[i]
        refusal = None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", CutWarning)
            try:
                onnx_surgery(onnx_model, output_model_path, inputs, input_shape_map, outputs, {}, verify=False)
            except onnx_guard.ModelError as e:
                refusal = str(e)
            except onnx.shape_inference.InferenceError as e:
                refusal = "ONNX shape inference refuses the cut model: {}".format(onnx_guard.one_line(e))
        for w in caught:
            if issubclass(w.category, CutWarning):
                qelvLog.w(str(w.message))
            else:
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        if refusal is not None:
            qelvLog.e(refusal)
        onnx_model = _read_onnx(output_model_path, "cut model", note=False)
        if given(inputs):
            QELVBase._inputs_in_given_order(onnx_model, inputs)
        if self.check is True:
            from qelv.api.import_verifier import write_replacing

            data = onnx_model.SerializeToString()
            write_replacing("check0_onnx_surgery.onnx", lambda f: f.write(data))
        return onnx_model

    @staticmethod
    def _inputs_in_given_order(onnx_model, inputs):
        """Puts the inputs of the cut ``onnx_model`` in the order of ``inputs``.
        The cut lists the model's own inputs that stay before the tensors that
        became inputs; a session takes its arrays and dataset lines in the
        order of the graph's inputs, which is then the order the user gave.
        A model input that the kept nodes still read but ``inputs`` does not
        name follows them, named in a warning; the order taken is logged."""
        graph = onnx_model.graph
        consts = {c.name for c in graph.initializer}
        rank = {name: k for k, name in reversed(list(enumerate(inputs)))}
        records = list(graph.input)
        ordered = sorted(range(len(records)), key=lambda k: (
            records[k].name in consts, rank.get(records[k].name, len(rank)), k))
        kept = [records[k] for k in ordered]
        unlisted = [r.name for r in kept if r.name not in rank and r.name not in consts]
        if unlisted:
            qelvLog.w("The cut model keeps the model input(s) {}, which inputs={} does not name: the nodes kept read "
                      "them. They follow the named inputs; name them in inputs= to choose their place!".format(
                          ", ".join("'{}'".format(n) for n in unlisted), list(inputs)))
        if ordered != sorted(ordered):
            del graph.input[:]
            graph.input.extend(kept)
        qelvLog.i("The cut model takes its inputs in this order: {}".format(
            ", ".join("'{}'".format(r.name) for r in kept if r.name not in consts)))

    def load_caffe(self, caffe_model, caffe_blobs=None, input_name=None):
        """Loads a Caffe model: the description ``caffe_model`` (".prototxt")
        and the weights ``caffe_blobs`` (".caffemodel"; without them the
        converter draws random weights). The cleaned description is converted
        to ONNX ("tmp.onnx" in the temporary directory), the graph IR and the
        input metadata are built and, in check mode, the model runs once in
        Caffe (OpenCV's importer, or the maker's build with USE_ZQ_CAFFE=1)
        beside the converted one. ``input_name`` names the ONNX inputs.
        Returns 0, or -1 when the conversion fails (reported); a missing or
        misnamed description raises ``ValueError``."""
        refusal = argument_refusal("load_caffe", caffe_model=caffe_model, caffe_blobs=caffe_blobs,
                                   input_name=input_name)
        if refusal:
            qelvLog.e(refusal)
        caffe_model = os.fsdecode(caffe_model)
        caffe_blobs = os.fsdecode(caffe_blobs) if caffe_blobs is not None else None
        refusal = read_refusal(caffe_model, "model file", missing="Model file {} not exists!")
        if refusal:
            qelvLog.e(refusal)
        if not caffe_model.endswith(".prototxt"):
            qelvLog.e(
                "The extension of '{}' is not '.prototxt', please check if the model is correct!".format(
                    os.path.basename(caffe_model)
                )
            )
        if not caffe_blobs or not os.path.lexists(caffe_blobs):
            qelvLog.i("Blobs file {} not exists! Generate random blobs!".format(caffe_blobs))
        elif (refusal := read_refusal(caffe_blobs, "blobs file")) is not None:
            qelvLog.e(refusal)
        if self._debug_convert_skip(caffe_model):
            return 0

        from qelv.base.convertor.caffe.src.caffe2onnx import Caffe2Onnx
        from qelv.base.convertor.caffe.src.caffe_model_io import loadcaffemodel

        prototxt = caffe_model
        try:
            self.ori_model_path = os.path.abspath(caffe_model)
            output_path = self.temp_dir.name + "/" + "tmp.onnx"
            net, model, copy_path = loadcaffemodel(caffe_model, caffe_blobs, self.temp_dir.name)
            if copy_path:
                prototxt = copy_path
            convertor = Caffe2Onnx(net, model, "tmp.onnx", inputname=input_name)
            onnx_model = convertor.createOnnxModel()
            self._write_in_session(output_path, lambda f: f.write(onnx_model.SerializeToString()), keep=False)
            self._create_ir_and_inputs_meta(onnx_model)
            self._check_onnx_runtime(self.ir)
        except Exception:
            self._forget_loaded_model()
            qelvLog.e("Catch exception when loading caffe model: {}!".format(self.ori_model_path), False)
            log_failure("Caffe model", self.ori_model_path)
            return -1

        if self.check is True:
            with _stage_import("import_verifier.caffe_check"):
                from qelv.api.import_verifier import caffe_check
            self.input_feed, self.ori_outputs = reference_run(
                self, caffe_check, prototxt, caffe_blobs, self.ir, self.inputs_meta, convertor.infer_by_zqcaffe,
                convertor.infer_by_opencv)
        return 0

    def build(self, do_quantization=True, dataset=None, expand_batch_size=-1):
        """Optimises, quantises (or keeps float) and compiles the loaded model;
        the compiled bytes stay on the session for ``export_qelv``. Returns 0,
        or -1 on any failure (reported, never raised)."""
        try:
            refusal = self._build_refusal(do_quantization, dataset, expand_batch_size)
        except Exception:
            return self._build_failed()
        if refusal is not None:
            qelvLog.e(refusal, False)
            return -1
        try:
            return self._build(do_quantization, dataset, expand_batch_size)
        except Exception:
            return self._build_failed()

    def _build_failed(self, message="Catch exception when building QELV model!", stage="build"):
        """Reports the failure being handled by a load or build step: an error
        that no check foresaw first as the toolkit's message naming ``stage``,
        then ``message``; the traceback goes to the debug log only. Returns
        -1."""
        err = sys.exc_info()[1]
        if err is not None and not isinstance(err, QELVError):
            qelvLog.e(_stage_failure(stage, err), False)
        report_caught(message)
        for line in traceback.format_exc().split("\n"):
            if line:
                qelvLog.d(line)
        return -1

    def _build_refusal(self, do_quantization, dataset, expand_batch_size):
        """The message refusing this build, or None. Changes nothing."""
        refusal = argument_refusal("build", do_quantization=do_quantization, dataset=dataset,
                                   expand_batch_size=expand_batch_size)
        if refusal:
            return refusal
        if self._loaded_built is not None:
            return self._rebuild_refusal()
        if self.ir is None:
            return "The model has not been loaded, please load it first!"
        refusal = batch_size_refusal(expand_batch_size)
        if refusal:
            return refusal
        if do_quantization:
            if dataset is None:
                return "If set do_quantization=True, dataset file need be provided. But it`s value is None!"
            if not isinstance(dataset, (str, os.PathLike)):
                return "The dataset {} must be the path of a dataset list file!".format(shown(dataset))
            if path_fault(dataset) == PATH_MISSING:
                return missing_refusal(dataset, "Dataset file {} not found!".format(dataset))
        elif not self.ir.qat and capability(self.npu_target, "float_build") is False:
            return "Current target_platform({}) not support do_quantization=False!".format(
                self.args.target_platform
            )
        elif dataset is not None:
            # A float build reads a dataset it is given (its float16 range
            # check runs on it) as a quantising one does.
            if not isinstance(dataset, (str, os.PathLike)):
                return "The dataset {} must be the path of a dataset list file!".format(shown(dataset))
            if path_fault(dataset) == PATH_MISSING:
                return missing_refusal(dataset, "Dataset file {} not found!".format(dataset))
        if self.ir.qat and do_quantization:
            return "If a quantized model has been import, please set do_quantization=False."
        return self._rebuild_refusal()

    def _rebuild_refusal(self):
        """The message refusing a build of the model the session holds built,
        or None."""
        if self._loaded_built is not None:
            return ("The model the session holds was loaded built from '{}': it is not built again; load the model "
                    "it was built from (load_onnx, ...) to build it anew!".format(self._loaded_built))
        if self.qelv_model is not None and len(self.qelv_model) > 0:
            return ("Repeat call the 'qelv.build' or 'qelv.hybrid_quantization_step1' is not allow! Load the model "
                    "again (load_onnx, ...) to build it anew, or build it in another session.")
        return None

    def _build(self, do_quantization, dataset, expand_batch_size):
        with _stage_import("graph_refiner.GraphRefiner"):
            from qelv.api.graph_refiner import GraphRefiner
        if do_quantization or dataset is not None:
            # Every line of the dataset, before any stage runs.
            check_dataset(dataset, self.inputs_meta.get("attrs", {}))
        self.inputs_meta["dataset"] = dataset if do_quantization else None
        # A float build does not calibrate: its dataset only feeds the
        # float16 range check.
        self._float_check_dataset = None if do_quantization else dataset
        self.ir.do_quantization = do_quantization
        self.ir.quantize_dtype = quantized_build_dtype(self.args.quantized_dtype) if do_quantization else "fp16"

        self.build_stages = []
        self.cpu_operators = None
        timed = self._timed_stage
        refiner = GraphRefiner(self.ir, self.inputs_meta, self.input_feed, self.ori_outputs)
        wanted = [o.name for o in self.ir.model.graph.output]
        self._refuse_run_time_forms()
        timed("base_optimize", refiner.base_optimize, ir_opset=self.ir_opset)
        timed("fold_constant", refiner.fold_constant, self.qat_inf)
        timed("correct_ops", refiner.correct_ops, self.qat_inf)
        self._refuse_no_output_left(wanted)
        self._refuse_empty_tensors()
        if not self.ir.qat:
            self._refuse_untaken_nodes(rules_to_come=True)
        self._refuse_unplaned_pools((3, 4))
        quantize_stage = "calibration" if do_quantization else "float table"
        if not self.ir.qat:
            timed("fuse_ops", refiner.fuse_ops)
            timed("weight_sparsity", refiner.weight_sparsity)
            timed(quantize_stage, self._quantize, do_quantization,
                  checked=do_quantization and self._unchecked_inputs(expand_batch_size) is None)
        else:
            with _stage_import("graph_edit_tools.elimate_quant_node"):
                from qelv.api.graph_edit_tools import elimate_quant_node
            with _stage_import("qparam_tools.compute_param"):
                from qelv.api.qparam_tools import compute_param
            timed("elimate_quant_node", elimate_quant_node, self.ir, self.qat_inf)
            timed("qat table", self._quantize, do_quantization, self.qat_inf)
            timed("fuse_ops", refiner.fuse_ops, self.quantizer.quant_tab)
            timed("compute_param", compute_param, self.ir, self.quantizer.quant_tab, {"inputs_meta": self.inputs_meta})
            if self.check and self.ori_inputs is not None:
                self._simulator_check("fuse_ops")
        if self.check:
            save_onnx(self.ir.model, "check5_cx_retype.onnx")

        if not do_quantization and self.args.inputs_yuv_fmt is not None:
            qelvLog.e(
                "    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in"
            )
        if self.args.inputs_yuv_fmt:
            # Without a YUV format the insertion changes nothing.
            with _stage_import("graph_edit_tools.insert_yuv_preprocess"):
                from qelv.api.graph_edit_tools import insert_yuv_preprocess
            insert_yuv_preprocess(self.ir, self.quantizer.quant_tab, self.inputs_meta, self.args)

        self._refuse_unplaned_pools((4,))
        self._tell_dense_groups()
        self.expand_batch_size = expand_batch_size
        self._last_compiler_errors = []
        self.qelv_model = self._generate_qelv(expand_batch_size)
        if self.qelv_model is None:
            # The compiler names the first node it cannot lower; every one
            # that the rules left goes beside it.
            self._refuse_untaken_nodes(abort=False)
            from qelv.api.operator_support import typed_tensors

            for line in typed_tensors(self.ir.model, self._last_compiler_errors):
                qelvLog.e(line, False)
            return -1
        self._log_build_summary()
        if do_quantization:
            self._measure_quantised_build("int8 build" if self._quantised_kind() == "int8" else "int16 build",
                                          expand_batch_size)
        if os.environ.get("FULL_MODEL_TEST") == "1":
            params, tflops = self.ir.calc_params_tflops()
            text = "PARAMS={}MB, TFLOPS={}T\n".format(params, tflops).encode()
            write_file("./optimized_onnx_infor.txt", lambda f: f.write(text))
        return 0

    # ----------------------------------------------------------------------
    # Hybrid quantisation, export/import, runtime, inference and analysis
    # methods go here.
    # ----------------------------------------------------------------------

    # ------------------------------------------------------------------
    # Hybrid quantisation: step 1 calibrates and writes the files that the
    # user edits, step 2 applies the edited configuration and compiles.
    # ------------------------------------------------------------------

    def hybrid_quantization_step1(self, dataset, expand_batch_size=-1, output_path=None, proposal=False,
                                  proposal_dataset_size=1):
        """Refines and calibrates the loaded model as a quantising build does,
        then writes <name>.model (the refined model), <name>.data (what step 2
        resumes from; a pickle, read back restricted to data values) and
        <name>.quantization.cfg (the configuration to edit; with ``proposal``
        the mixed-precision advisor's proposal of layers to keep in a higher
        precision) into ``output_path`` (default: the working directory).
        Returns 0, or -1 with the reason logged."""
        refusal = self._hybrid_step1_refusal(dataset, expand_batch_size, output_path, proposal,
                                             proposal_dataset_size)
        folder = None
        if refusal is None:
            # The folder is opened once, here where it is checked: the files
            # are written below that descriptor, whatever the name stands
            # for meanwhile.
            folder, refusal = self._hybrid_folder(output_path)
        if refusal is None and not folder.hold():
            # Two first steps into one folder would leave a mix of their files.
            refusal = ("The output_path {} is being written by another hybrid_quantization_step1: wait until it "
                       "ends, or give another output_path!".format(quoted(folder.path)))
        if refusal is None:
            refusal = self._hybrid_files_refusal(folder, output_path)
        if refusal is not None:
            if folder is not None:
                folder.close()
            qelvLog.e(refusal, False)
            return -1
        try:
            return self._hybrid_step1(dataset, expand_batch_size, output_path, proposal, proposal_dataset_size,
                                      folder)
        except Exception:
            return self._build_failed(stage="hybrid_quantization_step1")
        finally:
            folder.close()

    def _hybrid_step1_refusal(self, dataset, expand_batch_size, output_path, proposal, proposal_dataset_size):
        refusal = argument_refusal("hybrid_quantization_step1", dataset=dataset, expand_batch_size=expand_batch_size,
                                   output_path=output_path, proposal=proposal,
                                   proposal_dataset_size=proposal_dataset_size)
        if refusal:
            return refusal
        if self._loaded_built is not None:
            return self._rebuild_refusal()
        if self.ir is None:
            return "The model has not been loaded, please load it first!"
        if self.args is None:
            return "The session is not configured, please call 'config' first!"
        if dataset is None:
            return "The dataset file need be provided. But it`s value is None!"
        # Values of another kind are refused here, in the build's words: a
        # number is no path (os.path.exists takes it for a file descriptor),
        # and the comparisons below would fail on a text.
        if not isinstance(dataset, (str, os.PathLike)):
            return "The dataset {} must be the path of a dataset list file!".format(shown(dataset))
        if path_fault(dataset) == PATH_MISSING:
            return missing_refusal(dataset, "The dataset file {} not found!".format(dataset))
        if output_path and not isinstance(output_path, (str, os.PathLike)):
            return "The output_path {} must be the path of a directory!".format(shown(output_path))
        if self.ir.qat:
            return "Not support QAT model!"
        refusal = batch_size_refusal(expand_batch_size)
        if refusal:
            return refusal
        if self.args.quantized_algorithm not in QUANTIZED_ALGORITHMS:
            return ("The quantized_algorithm {} not supported in hybrid quantization, only support {}!".format(
                self.args.quantized_algorithm,
                ", ".join("'{}'".format(a) for a in QUANTIZED_ALGORITHMS[:-1]) + " or '{}'".format(
                    QUANTIZED_ALGORITHMS[-1])))
        if proposal and (not isinstance(proposal_dataset_size, int) or isinstance(proposal_dataset_size, bool)):
            return "The proposal_dataset_size {} must be an integer >= 1!".format(shown(proposal_dataset_size))
        if proposal and proposal_dataset_size < 1:
            return "The proposal_dataset_size must >= 1!"
        if proposal:
            refusal = self._hybrid_proposal_refusal()
            if refusal is not None:
                return refusal
        return self._rebuild_refusal()

    def _hybrid_files_refusal(self, folder, output_path):
        """Why step 1's files cannot be written in the opened ``folder``
        (what stands at one of their names is no file to replace), or
        None."""
        from qelv.api.qelv_utils import replace_refusal as _replace_refusal

        stem = self._hybrid_files_stem(output_path)
        for suffix in (".model", ".data", ".quantization.cfg"):
            try:
                mode = folder.lstat(os.path.basename(stem + suffix)).st_mode
            except FileNotFoundError:
                continue
            refusal = _replace_refusal(stem + suffix, mode)
            if refusal is not None:
                return refusal
        return None

    def _hybrid_folder(self, output_path):
        """Step 1's output folder (the working directory without
        ``output_path``), opened once where it is checked: (folder, None),
        or (None, the refusal)."""
        from qelv.api.qelv_utils import OutputFolder

        try:
            return OutputFolder(output_path or ".", make=False, follow=True), None
        except FileNotFoundError:
            return None, "The output_path '{}' not found!".format(output_path)
        except NotADirectoryError:
            return None, "The output_path '{}' {}!".format(output_path, path_fault(output_path, folder=True)
                                                           or "is not a directory")

    def _hybrid_proposal_refusal(self):
        """Why the mixed-precision advisor will not propose for this session,
        or None; asked before the calibration, whose files would otherwise be
        written for a proposal that then fails. The advisor raises an int8
        model's layers to float16, which the matrix layers of some
        generations do not take."""
        from qelv.api.qparam_tools import get_dtype

        dtype = get_dtype(str(self.args.quantized_dtype).rsplit("-", 1)[-1])
        if dtype != "int8":
            return None
        try:
            from qelv.api.mixed_precision_advisor import float16_refusal
        except ModuleNotFoundError as err:
            if err.name != "qelv.api.mixed_precision_advisor":
                raise
            return None  # the proposal's stage names what this installation lacks
        return float16_refusal(self.npu_target)

    def _hybrid_files_stem(self, output_path):
        """The path of step 1's files up to their suffixes: the model's name,
        in ``output_path`` when one is given."""
        name = os.path.splitext(os.path.basename(self.ori_model_path))[0]
        return os.path.abspath(output_path) + "/" + name if output_path else name

    def _hybrid_step1(self, dataset, expand_batch_size, output_path, proposal, proposal_dataset_size, folder):

        with _stage_import("graph_refiner.GraphRefiner"):

            from qelv.api.graph_refiner import GraphRefiner
        check_dataset(dataset, self.inputs_meta.get("attrs", {}))
        self.ir.quantize_dtype = quantized_build_dtype(self.args.quantized_dtype)
        self.inputs_meta["dataset"] = dataset
        refiner = GraphRefiner(self.ir, self.inputs_meta, self.input_feed, self.ori_outputs)
        refiner.base_optimize(ir_opset=self.ir_opset)
        refiner.fold_constant(self.qat_inf)
        refiner.correct_ops(self.qat_inf)
        refiner.fuse_ops()
        refiner.weight_sparsity()
        self._tell_dense_groups()
        quant_alg = "normal" if self.args.quantized_algorithm == "mmse" else None
        self._quantize(True, None, quant_alg)
        self.quantizer.param["qalgorithm"] = self.args.quantized_algorithm
        self.expand_batch_size = expand_batch_size
        name = self._hybrid_files_stem(output_path)
        stem = os.path.basename(name)
        model_bytes = self.ir.model.SerializeToString()
        folder.write(stem + ".model", lambda f: f.write(model_bytes))
        model_digest = _digest(model_bytes)
        del model_bytes
        data = OrderedDict()
        data["ori_model_path"] = self.ori_model_path
        data["ir_model_path"] = self.ir_model_path
        data["quantizer.param"] = self.quantizer.param
        # Step 2 may run in another working folder: the dataset list is
        # named there as it is found from this one (in the quantiser's
        # parameters too, which hold the same record).
        meta = dict(self.inputs_meta, dataset=os.path.abspath(dataset))
        param = self.quantizer.param
        data["quantizer.param"] = dict(param, inputs_meta=meta) if param.get("inputs_meta") is self.inputs_meta \
            else param
        data["inputs_meta"] = meta
        data["expand_batch_size"] = expand_batch_size
        data["args"] = self.args
        data["quant_tab"] = self.quantizer.quant_tab
        data["npu_target"] = self.npu_target
        # The three files are one build's: the data file keeps the digest of
        # the model file beside it and, as a package does, the digest of each
        # of its entries and one over them all. (The configuration file is
        # the user's to edit.)
        data["model_digest"] = model_digest
        data["package_format"] = _PACKAGE_FORMAT
        data["toolkit_version"] = self.toolkit_version
        data["digests"] = _package_digests(data)
        pickled = pickle.dumps(dict(data))
        folder.write(stem + ".data", lambda f: f.write(pickled))
        self.quantizer.save_hybrid_cfg(name + ".quantization.cfg", proposal, proposal_dataset_size, folder)
        return 0

    def hybrid_quantization_step2(self, model_input, data_input, model_quantization_cfg, dataset=None):
        """Restores the state of step 1 from its three files, applies the
        edited configuration (``model_quantization_cfg``) and compiles; the
        compiled model is then exported with ``export_qelv``. Needs no
        ``config`` or load before; when ``config`` was called it must equal
        step 1's. Returns 0, or -1 with the reason logged.

        The data file is a pickle: only the kinds of value that step 1 writes
        are restored, but use only data files that this toolkit wrote."""
        refusal = argument_refusal("hybrid_quantization_step2", model_input=model_input, data_input=data_input,
                                   model_quantization_cfg=model_quantization_cfg, dataset=dataset)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        for what, path in (("model_input", model_input), ("data_input", data_input),
                           ("model_quantization_cfg", model_quantization_cfg)):
            # A number is no path: os.path.exists and open take it for a file
            # descriptor (0 would read standard input, 2 close standard error).
            if not isinstance(path, (str, os.PathLike)):
                qelvLog.e("The {} {} must be the path of a file!".format(what, shown(path)), False)
                return -1
            refusal = read_refusal(path, what + " file", missing="The " + what + " file {} not found!")
            if refusal:
                qelvLog.e(refusal, False)
                return -1
        if dataset is not None:
            qelvLog.w("The dataset is not required in hybrid_quantization_step2!")
        try:
            return self._hybrid_step2(model_input, data_input, model_quantization_cfg)
        except Exception:
            return self._build_failed("Catch exception when build QELV model!", "hybrid_quantization_step2")

    def _hybrid_step2(self, model_input, data_input, model_quantization_cfg):
        with _stage_import("net_graph.IRGraph"):
            from qelv.api.net_graph import IRGraph
        with _stage_import("quantizer.Quantizer"):
            from qelv.api.quantizer import Quantizer
        data = _read_pickled_data(data_input, "hybrid-quantisation data file")
        if not isinstance(data, dict):
            qelvLog.e("The '{}' is not a hybrid-quantisation data file!".format(data_input))
        missing = [k for k in _HYBRID_DATA_KEYS if k not in data]
        if missing:
            qelvLog.e("The '{}' is not a hybrid-quantisation data file, it lacks {}!".format(data_input, missing))
        fault = _state_fault(data)
        if not fault and "qalgorithm" not in data["quantizer.param"]:
            # The quantisation algorithm decides what step 2 does with the edits.
            fault = "its 'quantizer.param' lacks 'qalgorithm'"
        if fault:
            qelvLog.e("The '{}' is not a usable hybrid-quantisation data file: {}!".format(data_input, fault))
        model_digest = self._hybrid_data_identity(data_input, data)
        users = self.args is not None and not self._args_from_model
        if users and not _same_namespace(self.args, data["args"]):
            qelvLog.e("The config of 'step2' is inconsistent with 'step1' ({}), it is better not to call the "
                      "'qelv.config' in step2!".format(_namespace_difference(data_input, data["args"], self.args)))
        model = _read_onnx(model_input, "model_input file", kept=None if model_digest is None else
                           (model_digest, "the model that step 1 wrote beside '{}'".format(data_input)))
        # Step 2's graph and quantizer are made, and the edited configuration
        # applied to them, before the session changes: a refusal of any of
        # the three files leaves the build the session held.
        args = data["args"]
        settings = BuildSettings(npu_target=data["npu_target"], opt_level=args.optimization_level,
                                 quantize_dtype=quantized_build_dtype(args.quantized_dtype),
                                 expand_batch_size=data["expand_batch_size"])
        self._load_compiler_library_of(data["npu_target"])
        ir = IRGraph(model, check=self.check, settings=settings)
        quantizer = Quantizer(ir, data["quantizer.param"])
        quantizer.quant_tab = data["quant_tab"]
        ir.quant_tab = quantizer.quant_tab
        start = time.perf_counter()
        quantizer.load_hybrid_cfg(model_quantization_cfg)
        configured = time.perf_counter() - start
        # Step 2's model replaces the build the session held, as a load does;
        # step 1's configuration, which the data file gives, is no config
        # call. As after a build: the stages' times and the layers left to
        # the CPU are those of this compile.
        self._drop_held_build()
        self.ori_model_path = data["ori_model_path"]
        self.ir_model_path = data["ir_model_path"]
        self.inputs_meta = data["inputs_meta"]
        self.expand_batch_size = data["expand_batch_size"]
        self.args = args
        self._args_from_model = not users
        self.npu_target = data["npu_target"]
        self.settings = settings
        self.ir = ir
        self.quantizer = quantizer
        self.build_stages.append(("hybrid configuration", configured))
        if self.check:
            save_onnx(self.ir.model, "check5_cx_retype.onnx")
        self.hybrid_model_flag = True
        self.qelv_model = self._generate_qelv(self.expand_batch_size)
        if self.qelv_model is None:
            return -1
        self._log_build_summary()
        self._measure_quantised_build("hybrid step 2", self.expand_batch_size)
        return 0

    def _hybrid_data_identity(self, data_input, data):
        """Checks that the entries of step 1's data file ``data_input``
        (read as ``data``) are those one step 1 wrote, as a package's are
        (``_package_identity``); refused in one line naming the file and the
        entries. Returns the digest of the model file it was written beside,
        or None for a data file of an older format (said in one line)."""
        try:
            unchecked = _package_identity(data)
        except (_RefusedModel, pickle.PicklingError) as refusal:
            qelvLog.e("The '{}' is not one build's hybrid-quantisation data file: {}!".format(data_input, refusal))
        if unchecked is not None:
            qelvLog.w("The '{}' was written by an older toolkit than this one ({}): it keeps no digests of its "
                      "entries and of step 1's model file, so neither can be checked to be step 1's "
                      "build.".format(data_input, self.toolkit_version), False)
            return None
        if not data.get("model_digest"):
            qelvLog.e("The '{}' is not one build's hybrid-quantisation data file: it lacks its 'model_digest', "
                      "which its format keeps of step 1's model file!".format(data_input))
        if data.get("toolkit_version") != self.toolkit_version:
            qelvLog.w("The '{}' was written by step 1 of the toolkit {}, and step 2 of {} compiles it.".format(
                data_input, data.get("toolkit_version"), self.toolkit_version), False)
        return data["model_digest"]

    def _unchecked_inputs(self, expand_batch_size):
        """Why the build's check against the float model does not run on
        the inputs of a build of ``expand_batch_size`` ("its inputs are
        ..."), or None where it runs: the simulator takes the calibration
        samples as they are, not after an input conversion to YUV or a batch
        expanded past the samples'."""
        if self.args.inputs_yuv_fmt:
            return "converted from YUV"
        if isinstance(expand_batch_size, int) and expand_batch_size > 1:
            return "of an expanded batch"
        return None

    def _measure_quantised_build(self, step, expand_batch_size):
        """The build's check of its quantised model against the float model
        (``_measure_build``), where its inputs allow it
        (``_unchecked_inputs``; else said at the default level)."""
        self.build_fidelity = self.build_figures = None
        unchecked = self._unchecked_inputs(expand_batch_size)
        if unchecked is not None:
            qelvLog.n("The {}'s check against the float model does not run: its inputs are {}.".format(
                step, unchecked))
            return
        self._measure_build(step)

    # ------------------------------------------------------------------
    # Accuracy analysis (the work is in the module accuracy_analysis)
    # ------------------------------------------------------------------

    def accuracy_analysis(self, inputs, output_dir, target, device_id=None, adb_root=False):
        """Measures, tensor by tensor, how far the quantised model strays from
        the float one: the quantisation simulator always; with ``target``
        "compiler" also the compiler's host simulation, with a board platform
        also that board (``device_id``: its serial; the host targets take
        none). Reports, snapshots and
        pictures go into ``output_dir`` (needed with a target; without one
        the reports go to ./snapshot). ``adb_root`` (or QELV_ADB_ROOT=1)
        lets adb run as root on the board before its dumps are fetched.
        The ``output_dir`` is held for the analysis: one that another
        analysis is writing is refused. Returns 0, or -1 with the reason
        logged."""
        refusal = argument_refusal("accuracy_analysis", inputs=inputs, output_dir=output_dir, target=target,
                                   device_id=device_id, adb_root=adb_root)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        if isinstance(inputs, tuple):
            # A tuple of files is the list of them.
            inputs = list(inputs)
        try:
            if self.qelv_model is None:
                qelvLog.e("QELV model is None, please load & build model first!", False)
                return -1
            if not isinstance(inputs, list) or len(inputs) == 0:
                qelvLog.e("Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']", False)
                return -1
            if self.ir is None:
                qelvLog.e("Please load & build model first!", False)
                return -1
            if target and not output_dir:
                qelvLog.e("Please set output_dir!", False)
                return -1
            if os.environ.get("FULL_MODEL_TEST") != "1" and target is None and self.ir.qat:
                qelvLog.e("The QAT model need set 'target'!", False)
                return -1
            refusal = self._analysis_inputs_refusal(inputs)
            if refusal:
                qelvLog.e(refusal, False)
                return -1
            with _stage_import("simulator.Simulator"):
                from qelv.api.simulator import Simulator
            from qelv.api.qelv_utils import OutputFolder

            # The output folder is opened once, before anything is written:
            # every report, snapshot and dump is written below that
            # descriptor.
            try:
                # Without an output_dir the reports go to ./snapshot, which
                # is held as an output_dir is (the simulator writes no
                # snapshots then).
                reports = OutputFolder.given(output_dir or "./snapshot")
            except OSError as err:
                qelvLog.e("The output_dir {} cannot be made or opened: {}".format(
                    shown(output_dir or "./snapshot"), shown_error(err)), False)
                return -1
            if not reports.hold():
                # Two analyses into one folder would mix their reports and dumps.
                reports.close()
                qelvLog.e("The output_dir {} is being written by another accuracy analysis: wait until it ends, "
                          "or give another output_dir!".format(quoted(reports.path)), False)
                return -1
            folder = reports if output_dir else None
            try:
                err_dict = Simulator(self, True, folder).accuracy_analysis(inputs)
                if target is not None:
                    target = target.lower()
                    if target == "compiler":
                        self._compiler_accuracy(inputs, folder, err_dict)
                    elif target in support_soc_npu_target:
                        self._runtime_accuracy(inputs, folder, target, device_id, err_dict, adb_root=adb_root)
                    else:
                        qelvLog.e("Not support target = {}! It is None (the quantisation simulator), 'compiler' (the "
                                  "compiler's host simulation) or a chip: {}.".format(_shown_value(target),
                                                                                    _chip_names()), False)
                        return -1
                self._save_analysis_results(err_dict, reports)
            finally:
                reports.close()
            return 0
        except Exception as e:
            report_caught("Catch exception when accuracy_analysis: {}".format(shown_error(e, 1000)))
            # The reason is in the lines above; the traceback is for the
            # debug log.
            for line in traceback.format_exc().split("\n"):
                if line:
                    qelvLog.d(line)
            return -1

    def _analysis_inputs_refusal(self, inputs):
        """Why ``inputs`` cannot be one sample of the model for the accuracy
        analysis, or None: one file a model input. It is asked before the
        simulator, the comparisons or the reports start, so that a refused
        sample leaves no folder or report behind."""
        attrs = self.inputs_meta.get("attrs") if isinstance(self.inputs_meta, dict) else None
        if not attrs:
            return None
        names = [name for _, name in sorted((a["idx"], name) for name, a in attrs.items() if not a["is_output"])]
        if len(inputs) == len(names):
            return None
        return "The model has {} input(s) ({}), but accuracy_analysis was given {} input file(s)!".format(
            len(names), ", ".join("'{}'".format(n) for n in names), len(inputs))

    def _compiler_accuracy(self, inputs, output_dir, err_dict):
        from qelv.api import accuracy_analysis

        accuracy_analysis.compiler_accuracy(self, inputs, output_dir, err_dict)

    def _runtime_accuracy(self, inputs, output_dir, target, devices_id, err_dict, *, adb_root=False):
        from qelv.api import accuracy_analysis

        accuracy_analysis.runtime_accuracy(self, inputs, output_dir, target, devices_id, err_dict, adb_root)

    def _save_analysis_results(self, err_dict, output_dir):
        from qelv.api import accuracy_analysis

        accuracy_analysis.save_analysis_results(err_dict, output_dir)

    def export_qelv(self, path, **kwargs):
        """Writes the result of the build to ``path``: the compiled model bytes
        unchanged; for a path ending in "qelvir" the intermediate package (see
        ``_write_qelvir``); with the keywords ``inputs`` and ``outputs`` (two
        non-empty lists of tensor names) the fragment of the model between
        those tensors, compiled on its own (its ONNX form stays beside it as
        ``path`` + ".onnx"). Returns 0, or -1 when the compiled model or the
        fragment cannot be written (reported); a wrong fragment request
        raises ``ValueError``."""
        unknown = sorted(set(kwargs) - {"inputs", "outputs"})
        if unknown:
            qelvLog.e("No argument {} is taken: export_qelv takes path, inputs and outputs!".format(
                ", ".join(repr(name) for name in unknown)))
        refusal = argument_refusal("export_qelv", path=path, **kwargs)
        if refusal:
            qelvLog.e(refusal)
        path = os.fsdecode(path)
        fragment = bool(kwargs.get("inputs") and kwargs.get("outputs"))
        for target in (path, path + ".onnx") if fragment else (path,):
            refusal = session_read_refusal(target)
            if refusal:
                qelvLog.e(refusal, False)
                return -1
        if fragment:
            return self._export_fragment(path, kwargs["inputs"], kwargs["outputs"])
        if path.endswith("qelvir"):
            return self._write_qelvir(path)
        try:
            if self.qelv_model is None:
                qelvLog.e("QELV model is None, please load & build model first!", False)
                return -1
            refusal = _model_write_refusal(self.qelv_model, path)
            if refusal:
                qelvLog.e(refusal, False)
                return -1
            # The folder is opened once by the writer, and what stands at the
            # name is looked at there: a refusal of it is logged by the writer.
            write_whole(path, self.qelv_model)
            qelvLog.i("QELV model written to {} ({} bytes)".format(os.path.abspath(path), len(self.qelv_model)))
            return 0
        except OSError as err:
            if getattr(err, "refusal", None):
                # The writer's line said it.
                return -1
            # A path that cannot take the file: its reason is enough.
            qelvLog.e("Export QELV model to [{}] failed. {}!".format(path, err.strerror or err), False)
            return -1
        except Exception:
            qelvLog.e("Export QELV model to [{}] failed.".format(path), False)
            QELVBase._print_traceback(traceback.format_exc())
            return -1

    def _export_fragment(self, path, inputs, outputs):
        """Cuts the annotated model between ``inputs`` and ``outputs`` into
        ``path`` + ".onnx", compiles that fragment and writes it to ``path``.
        The session is not changed: its graph IR, table and compiled model
        stay those of the whole build, so a later export still writes the
        whole model."""
        fragment_path = path + ".onnx"
        if self.ir is None:
            qelvLog.e("The ir model is None, please load model first !")
        ir = self.ir.deepcopy()
        if self.quantizer is None:
            qelvLog.e("The ir model is None, please build model first !")
        quant_tab = self._annotate(ir)
        qelvLog.i("onnx ir fragment export...")
        from qelv.base.convertor.onnx_surgery.onnx_surgery import onnx_surgery

        input_shape_map = {}
        for name in inputs:
            shape = ir.get_shape(name)
            if shape is None:
                qelvLog.e("The input name {} can not be found in ir model, please check your input name !".format(name))
            input_shape_map[name] = shape
        left_out = _fragment_left_out(ir.model.graph, inputs, outputs)
        if left_out:
            qelvLog.e("The fragment's outputs {} read the model input(s) {}, which its inputs {} leave out: name "
                      "them in inputs!".format(outputs, left_out, inputs))
        try:
            onnx_surgery(ir.model, fragment_path, inputs, input_shape_map, outputs, {}, verify=False)
        except Exception:
            qelvLog.e("Intercepted fragment failed! It is recommended to cut out a single layer, or report the "
                      "model and the fragment's inputs and outputs to the toolkit's maintainers.", False)
            QELVBase._print_traceback(traceback.format_exc())
            return -1
        qelvLog.i("onnx ir {} fragment generated success!".format(fragment_path))
        ir.model = _read_onnx(fragment_path, "fragment", note=False)
        compiled = self._build_qelv(ir, quant_tab)
        if compiled is None:
            return -1
        refusal = _model_write_refusal(compiled, path)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        write_whole(path, compiled)
        qelvLog.i("qelv fragment {} generated success!".format(path))
        return 0

    def _write_qelvir(self, path):
        """Writes the intermediate package: one pickled dictionary of the build
        state (the ONNX model of the graph IR, the compiled bytes, the
        quantizer's parameters and table, the input metadata, the batch size,
        the configuration namespace, the NPU target, the build's record of
        settings and, for a batch build, the saved model it compiled), with
        the package's format, the toolkit's version (that of another toolkit
        whose compiled model, loaded from its package, the session carries
        on: see ``_carried_by``) and the digests of every entry, read back by
        ``_read_qelvir``. Returns 0; every failure is raised."""
        if self.ir is None or self.quantizer is None:
            qelvLog.e("The build state is missing, please load & build the model before exporting the .qelvir "
                      "package [{}]!".format(path))
        refusal = None if self.qelv_model is None else _model_write_refusal(self.qelv_model, path)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        package = {
            "ir": self.ir.model,
            "qelv": self.qelv_model,
            "quantizer.param": self.quantizer.param,
            "inputs_meta": self.inputs_meta,
            "expand_batch_size": self.expand_batch_size,
            "args": self.args,
            "quant_tab": self.quantizer.quant_tab,
            "npu_target": self.npu_target,
            "settings": self.settings.as_plain(),
        }
        if self.qelv_model:
            package["qelv_digest"] = _digest(self.qelv_model)
        compiled_from = self._batch_compile_input()
        if compiled_from is not None:
            package["compiler_input"] = compiled_from
        package["package_format"] = _PACKAGE_FORMAT
        # A compiled model of another toolkit, carried on, keeps its
        # toolkit's name: the package's next load compares it again.
        package["toolkit_version"] = self._carried_by or self.toolkit_version
        try:
            package["digests"] = _package_digests(package)
        except pickle.PicklingError as err:
            # What the load would refuse is not written.
            qelvLog.e("The build state cannot be written as a .qelvir package [{}]: {}!".format(path, err))
        data = pickle.dumps(package)
        try:
            write_whole(path, data)
        except OSError as err:
            qelvLog.e("Export QELV model to [{}] failed: {}!".format(path, err.strerror or err))
        return 0

    def _batch_compile_input(self):
        """The saved model that a batch build compiled (the annotated graph of
        one sample, which the compiler expands itself), as bytes, or None for
        a build of the model's own batch: the package's graph is expanded to
        the batch, and the compiler's host run of a loaded package compiles
        these bytes, as the build did."""
        if not (isinstance(self.expand_batch_size, int) and self.expand_batch_size > 1) or self.qelv_model is None:
            return None
        fd = self._saved_model_fd() if self.ir_model_path is not None else None
        if fd is None:
            return None
        data = io.BytesIO()
        _copy_descriptor(fd, data)
        return data.getvalue()

    @staticmethod
    def _read_qelvir(path):
        """The dictionary of the intermediate package at ``path``.

        Only the kinds of value a package holds are restored (built-in
        containers, texts, bytes, numbers, NumPy arrays and scalars, the ONNX
        model and the configuration namespace); a file that names any other
        type is refused before anything of it runs. A package is still a
        trusted input: load only packages that this toolkit wrote for you."""
        package = _read_pickled_data(path, ".qelvir package")
        missing = [k for k in _QELVIR_KEYS if not isinstance(package, dict) or k not in package]
        if missing:
            qelvLog.e("The '{}' is not a .qelvir package, it lacks {}!".format(path, missing))
        fault = _state_fault(package)
        if fault:
            qelvLog.e("The '{}' is not a usable .qelvir package: {}!".format(path, fault))
        return package

    # ------------------------------------------------------------------
    # Model import and the encrypted model
    # ------------------------------------------------------------------

    def load_qelv(self, path, load_model_in_npu=False):
        """Makes the session hold the model at ``path``: an intermediate
        package (a path ending in "qelvir") restores the whole build state; a
        compiled model file (``.qelv``, or a model sealed by ``modelseal``) is
        kept as the compiled bytes, and the outputs' quantisation entries and
        metadata and the model's target platform are read from the model's
        description, the platform checked against the configured one.

        The loaded model replaces whatever model the session held before, as a
        whole (compiled bytes, graph IR, quantizer, metadata, runtime, and a
        configuration that a loaded model gave); a file that is refused
        changes nothing. A model loaded so is not built again. ``load_model_in_npu`` (kept for the
        board runtime) skips the test that ``path`` exists on this host.
        Returns 0 or -1; a package that is refused (one that cannot be read,
        is not one build's whole, holds a record of the wrong type, or whose
        configuration differs from the one given to ``config``) raises
        ``ValueError`` after its one error line, the session as it was.

        A package is a pickle, and unpickling can run code: it is unpickled
        with only the kinds of value a package holds (see ``_read_qelvir``),
        but load only packages this toolkit wrote. A package keeps its
        build's settings (``settings``); one written before it kept them is
        read with the settings its other entries imply."""
        refusal = argument_refusal("load_qelv", path=path, load_model_in_npu=load_model_in_npu)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        path = os.fsdecode(path)
        if not path:
            qelvLog.e("Invalid QELV model path: None", False)
            return -1
        refusal = None if load_model_in_npu else read_refusal(path, "QELV model file")
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        if path.endswith("qelvir"):
            return self._load_qelvir(path)
        try:
            data = read_regular(path, read_as="model file")
        except NotRegularFile as err:
            qelvLog.e("The QELV model file '{}' {}!".format(path, err.strerror), False)
            return -1
        except (OSError, ValueError) as err:
            # Whatever the name became after its look-up: one line, no
            # traceback. (A board path is not looked up first.)
            if load_model_in_npu:
                qelvLog.e("Catch exception when loading QELV model [{}]! The file {}.".format(path, read_fault(err)),
                          False)
            else:
                qelvLog.e("The QELV model file '{}' {}!".format(path, read_fault(err)), False)
            return -1
        try:
            return self._load_compiled_model(path, data, load_model_in_npu)
        except Exception:
            qelvLog.e("Catch exception when loading QELV model [{}]!".format(path), False)
            QELVBase._print_traceback(traceback.format_exc())
            return -1

    def _load_qelvir(self, path):
        """The package road of ``load_qelv``: the whole package is read and
        checked, and every object of the session made from it, before the
        session takes them in one step; a refusal is one error line naming
        the entry and why, raised, and leaves the session as it was."""
        try:
            staged = self._staged_package(path)
        except QELVError:
            raise
        except Exception as err:
            # What no check of the package foresaw: one line, and the
            # session holds what it held.
            qelvLog.e("The '{}' is not a usable .qelvir package: {}!".format(path, _package_failure(err)))
        self._take_package(path, staged)
        return 0

    def _staged_package(self, path):
        """Everything that a load of the package at ``path`` gives the
        session, made without changing it (see ``_take_package``). Raises a
        refusal naming what of the package is not sound."""
        with _stage_import("net_graph.IRGraph"):
            from qelv.api.net_graph import IRGraph
        with _stage_import("quantizer.Quantizer"):
            from qelv.api.quantizer import Quantizer
        package = QELVBase._read_qelvir(path)
        settings = QELVBase._package_settings(path, package)
        if package.get("qelv_digest") is not None and (
                not package["qelv"] or _digest(package["qelv"]) != package["qelv_digest"]):
            qelvLog.e("The '{}' is not one build's package: its compiled model ('qelv') is not the one that its "
                      "build wrote beside its graph and table ('qelv_digest' names another)!".format(path))
        try:
            unchecked = _package_identity(package)
        except (_RefusedModel, pickle.PicklingError) as refusal:
            qelvLog.e("The '{}' is not one build's package: {}!".format(path, refusal))
        if unchecked is None and package.get("qelv") and not package.get("qelv_digest"):
            # The writer keeps the compiled model's own digest beside it too.
            qelvLog.e("The '{}' is not one build's package: it lacks its 'qelv_digest', which its format keeps "
                      "beside its compiled model!".format(path))
        args = package["args"]
        users = self.args is not None and not self._args_from_model
        if users and not _same_namespace(self.args, args):
            qelvLog.e("The config of export_qelvir is inconsistent with load_qelvir ({}), it is better not to call "
                      "the 'qelv.config' in load_qelvir!".format(_namespace_difference(path, args, self.args)))
        self._load_compiler_library_of(package["npu_target"])
        staged = SimpleNamespace(package=package, settings=settings, args=args, users=users, unchecked=unchecked,
                                 qelv_model=package["qelv"] or None, inputs_meta=package["inputs_meta"],
                                 toolkit_version=self.toolkit_version, compiled_from=package.get("compiler_input"),
                                 saved=None)
        staged.ir = IRGraph(package["ir"], check=self.check, settings=settings)
        staged.quantizer = Quantizer(staged.ir, package["quantizer.param"])
        staged.quantizer.quant_tab = package["quant_tab"]
        staged.written_by = package.get("toolkit_version")
        if unchecked is not None:
            # An older package names no version of its own; its compiled
            # model names the toolkit that wrote it.
            staged.written_by = _compiled_toolkit_version(staged.qelv_model) if staged.qelv_model else None
        staged.other = unchecked is not None or staged.written_by != self.toolkit_version
        staged.annotated = None
        if staged.qelv_model is None:
            return staged
        # The package does not name the framework of the model it came from
        # (the annotation's framework facts): its graph is ONNX.
        staged.ori_model_path = os.path.splitext(path)[0] + ".onnx"
        staged.expand_batch_size = settings.expand_batch_size
        batch = isinstance(settings.expand_batch_size, int) and settings.expand_batch_size > 1
        if staged.compiled_from is None and batch:
            return staged
        # A package of another toolkit is compiled at the take, from its
        # annotated graph (see ``_carried_model_note``): that annotation is
        # made here, where a table that lacks what the graph names is a
        # refusal, not an error of a session that has taken the package.
        if staged.compiled_from is None or staged.other:
            # The compiler's host simulation compiles the annotated graph that
            # the build compiled: made again from the package's graph and
            # table, with the facts of the session the package makes.
            annotated = staged.ir.deepcopy()
            tab = self._annotate(annotated, staged)
            if staged.compiled_from is None:
                staged.compiled_from = annotated.model.SerializeToString()
            if staged.other:
                staged.annotated = (annotated, tab)
            del annotated
        # In the session's temporary directory, as a build writes it: never
        # beside the package, where a model of the same name may lie. The
        # saved model the session holds stays open as it was until the
        # session takes this one.
        name = os.path.join(self.temp_dir.name, os.path.splitext(os.path.basename(staged.ori_model_path))[0] + ".onnx")
        try:
            fd = self._write_in_session(name, lambda f: f.write(staged.compiled_from))
        except OSError as err:
            if getattr(err, "refusal", None):
                # The writer's line said why.
                raise QELVError(err.refusal) from None
            qelvLog.e("The '{}' cannot be loaded: the graph that the compiler's host run compiles cannot be saved "
                      "in the session's folder as '{}': {}!".format(path, name, err.strerror or err))
        staged.saved = (name, fd)
        return staged

    def _take_package(self, path, staged):
        """The session takes the package that ``_staged_package`` read: the
        model it held goes, in one step that nothing refuses. A package of
        another toolkit says so, and which model each run takes."""
        settings = staged.settings
        self._drop_held_model()
        self.settings = settings
        self.inputs_meta = staged.inputs_meta
        self.args = staged.args
        self._args_from_model = not staged.users
        self.qelv_model = staged.qelv_model
        self.ir = staged.ir
        self.quantizer = staged.quantizer
        self._loaded_built = path
        if self.qelv_model is not None:
            self.ori_model_path = staged.ori_model_path
        if staged.saved is not None:
            self._simulation = None
            self._close_saved_model()
            self.ir_model_path, self._ir_model_fd = staged.saved
            self._ir_model_fd_of = self.ir_model_path
        written_by = staged.written_by
        runs = self._carried_model_note(staged) if staged.other and self.qelv_model is not None else ""
        if staged.other and self.qelv_model is not None and not runs.startswith(_THIS_COMPILE):
            self._carried_by = written_by or "older than {}".format(self.toolkit_version)
        if staged.unchecked is not None:
            qelvLog.w("The '{}' was written by an older toolkit{} than this one ({}): {}{}.".format(
                path, "" if written_by is None else " ({}, as its compiled model names it)".format(written_by),
                self.toolkit_version, staged.unchecked, "; " + runs if runs else ""), False)
        elif runs:
            qelvLog.w("The '{}' was written by the toolkit {} and is loaded by {}: {}.".format(
                path, written_by, self.toolkit_version, runs), False)
        if self.qelv_model is None:
            qelvLog.i("The '{}' holds the build state but no compiled model: export it again after a "
                      "compile.".format(path))
        elif staged.saved is None:
            qelvLog.w("The '{}' holds the graph of its batch of {} but not the graph of one sample that its build "
                      "compiled (it was written by an older version): the compiler's host run does not run it, the "
                      "quantisation simulator and a board do; export it again from a build to keep "
                      "both.".format(path, settings.expand_batch_size), False)

    def _carried_model_note(self, staged):
        """Whether the compiled model that a package of another toolkit
        carries is this toolkit's compile of its graph, and which model each
        run takes, in words for the load's line. The session holds the
        package: its saved graph is compiled as the compiler's host run
        compiles it."""
        takes = "export_qelv and a board take the compiled model it carries, the compiler's host run this " \
                "toolkit's compile of its graph and the quantisation simulator this toolkit's simulation of it"
        if staged.saved is None:
            return "the compiler's host run does not run it; " + takes.split(", the compiler's")[0] + \
                   " and the quantisation simulator this toolkit's simulation of its graph"
        ir, tab = staged.annotated
        staged.annotated = None
        try:
            fresh = self._build_qelv(ir, tab, data=self.ir_model_path)
        except Exception as err:
            fresh = None
            qelvLog.d("the compile of the package's graph failed: {}".format(shown_error(err)))
        if not isinstance(fresh, bytes) or fresh == b"None":
            return "this toolkit does not compile its graph, so the compiler's host run will not run it; " \
                   "export_qelv and a board take the compiled model it carries"
        if fresh == self.qelv_model:
            return _THIS_COMPILE + ": the compiler's host run checks what export_qelv writes and a board runs"
        apart = sum(a != b for a, b in zip(fresh, self.qelv_model)) + abs(len(fresh) - len(self.qelv_model))
        return "its compiled model differs from this toolkit's compile of its graph ({} bytes carried, {} compiled, " \
               "{} apart): {}".format(len(self.qelv_model), len(fresh), apart, takes)

    @staticmethod
    def _package_settings(path, package):
        """The build record of a package: the one it keeps, checked against
        the chip and batch it names beside it; for an older package the one
        its entries imply. Raises ``ValueError`` naming what does not fit."""
        if "settings" not in package:
            return BuildSettings.implied_by(package)
        try:
            settings = BuildSettings.from_plain(package["settings"])
        except ValueError as err:
            qelvLog.e("The '{}' is not a usable .qelvir package: {}!".format(path, err))
        for name in ("npu_target", "expand_batch_size"):
            if getattr(settings, name) != package[name]:
                qelvLog.e("The '{}' is not a usable .qelvir package: its 'settings' names {} {!r} where its '{}' "
                          "is {!r}!".format(path, name, getattr(settings, name), name, package[name]))
        return settings

    def _load_compiled_model(self, path, data, load_model_in_npu):
        """The compiled-file road of ``load_qelv`` over the file's bytes."""
        if data[:len(_SEALED_PREFIX)] == _SEALED_PREFIX:
            # The key is not needed to see that the file is cut short or longer.
            overhead = _SEALED_HEADER_SIZE + _SEALED_TAG_SIZE
            length = _le_field(data, 24, 8)
            if len(data) < overhead or length != len(data) - overhead:
                qelvLog.e("The '{}' is invalid (a sealed model whose header records {} model bytes, but the file "
                          "holds {} bytes: it is truncated or changed)!".format(path, length, len(data)), False)
                return -1
            qelvLog.w("The '{}' is an encrypted model, please make sure the model matches the target "
                      "platform!".format(path), False)
            self._drop_held_model()
            self.qelv_model = data
            self._loaded_built = path
            self.load_model_in_npu = load_model_in_npu
            return 0
        try:
            description, platform_name = _compiled_model_description(data)
        except _RefusedModel as refusal:
            qelvLog.e("The '{}' is invalid ({})!".format(path, refusal), False)
            return -1

        quantizer = None
        attrs = None
        args = None if self._args_from_model else self.args
        args_from_model = False
        value = _read_literal(description) if isinstance(description, str) else _NO_LITERAL
        # Read on as the file allows: what of the description cannot be used
        # is not taken, and the session says what it lacks.
        lack = _description_lack(description, value, data)
        if value is not _NO_LITERAL:
            if isinstance(value, dict):
                # The table first, then the outputs' metadata; a missing key
                # ends the reading with what came before it.
                with _stage_import("quantizer.Quantizer"):
                    from qelv.api.quantizer import Quantizer
                quantizer = Quantizer(None, None)
                if "quant_tab" in value and (lack is None or lack[2]):
                    quantizer.quant_tab = value["quant_tab"]
                    attrs = value.get("attrs") if lack is None else None
                    fault = _description_fault(value["quant_tab"])
                    if fault:
                        qelvLog.e("The '{}' is invalid (damaged: {})!".format(path, fault), False)
                        return -1
            if not isinstance(value, dict) or ("quant_tab" in value and "attrs" in value):
                if args is None:
                    args = argparse.Namespace(target_platform=platform_name)
                    args_from_model = True
                configured = getattr(args, "target_platform", platform_name)
                if platform_name != configured:
                    qelvLog.e("The target_platform of '{}' is '{}', but your config.target_platform is "
                              "'{}'!".format(path, platform_name, configured), False)
                    return -1

        if lack is not None:
            reason, compared, table_kept = lack
            qelvLog.w("The '{}' {}: the session holds {}, so a board run returns the outputs as the NPU gives "
                      "them, neither reshaped nor dequantised{}!".format(
                          path, reason, "the quantisation entries of the model's outputs but no metadata of them"
                          if table_kept else "no quantisation entries or metadata of the model's outputs",
                          "" if compared else "; the model's target platform is not compared with the configured "
                          "one"), False)
        self._drop_held_model()
        self.qelv_model = data
        self.quantizer = quantizer
        if attrs is not None:
            self.inputs_meta = {"attrs": attrs}
        if args_from_model:
            self.args = args
            self._args_from_model = True
        self._loaded_built = path
        self.load_model_in_npu = load_model_in_npu
        return 0

    def _drop_held_model(self):
        """Drops the model the session holds (compiled bytes, graph IR,
        quantizer, metadata, reference data, runtime and simulator, build
        records) before another one is loaded. The configuration stays, unless
        it is the one that an earlier loaded model gave."""
        self._forget_loaded_model()
        self.ori_model_path = None

    def _forget_loaded_model(self):
        """What a failed load forgets (see ``FrameworkLoaders``), and the
        build the session held with it: the session holds one model."""
        self._drop_held_build()
        super()._forget_loaded_model()

    def _create_ir_and_inputs_meta(self, model, *args, **kwargs):
        """A loader's graph IR and input metadata (see ``FrameworkLoaders``),
        which replace the model the session held: its build goes first."""
        self._drop_held_build()
        return super()._create_ir_and_inputs_meta(model, *args, **kwargs)

    def _drop_held_build(self):
        """Drops what a build or a loaded built model left on the session: the
        compiled bytes, quantizer, saved model, runtime and simulators, build
        records, and a configuration that a loaded model gave."""
        self._release_qelv_runtime()
        self.qelv_model = None
        self.quantizer = None
        self.quant_tab = {}
        self.ir_model_path = None
        self._close_saved_model()
        self._loaded_built = None
        self._carried_by = None
        self.hybrid_model_flag = False
        self.use_simulator = None
        self.simulator = None
        self._simulation = None
        self.build_stages = []
        self.cpu_operators = None
        self.load_model_in_npu = False
        if self._args_from_model:
            self.args = None
            self.npu_target = None
            self._args_from_model = False

    def get_encrypted_qelv_model(self, input_model, output_model, crypt_level):
        """Seals the compiled model file ``input_model`` into ``output_model``
        by running ``modelseal`` (levels 1, 2, 3; the key comes from the
        environment, see ``tools/modelseal/README.md``). Returns the program's
        exit status as a signed 8-bit number: 0 on success, -5 for a wrong
        level or a command line the program refuses (its status 2), -6 when the input cannot be read, -7 without a usable key, -8
        when the output cannot be written or its path holds anything but a
        regular file (a directory, device, FIFO, socket or symbolic link,
        which the program leaves as it is); -1 when the program is not
        installed. A program ended by a signal is a failure: the result is
        128 plus the signal number, read as signed (-119 for SIGKILL). An
        argument the settings table refuses gets the status the program
        gives for its field, with the table's line, before the program is
        looked for."""
        for name, value, status in (("crypt_level", crypt_level, -5), ("input_model", input_model, -6),
                                    ("output_model", output_model, -8)):
            refusal = one_argument_refusal("get_encrypted_qelv_model", name, value)
            if refusal:
                qelvLog.e(refusal, False)
                return status
        seal_path = get_modelseal_path()
        if seal_path is None:
            qelvLog.e("Can not find modelseal. Please check the installation is complete!", False)
            return -1
        if not os.path.isabs(seal_path):
            seal_path = os.path.join(self.root_dir, seal_path)
        argv = [seal_path, _argument_path(input_model), _argument_path(output_model), str(crypt_level)]
        # No program argument can hold a NUL: such a path gets the status
        # that modelseal gives for its field (the level is the table's).
        for text, status, what in ((argv[1], -6, "The input model path {} holds a NUL character: it cannot be "
                                                 "opened!"),
                                   (argv[2], -8, "The output model path {} holds a NUL character: it cannot be "
                                                 "written!")):
            if "\0" in text:
                qelvLog.e(what.format(shown(text)), False)
                return status
        # modelseal itself reports a missing input; what is there but is no
        # regular file (a FIFO would block it) is refused before it runs.
        if path_fault(argv[1]) not in (None, PATH_MISSING):
            qelvLog.e(read_refusal(argv[1], "input model file"), False)
            return -6
        try:
            status = subprocess.run(argv).returncode
        except FileNotFoundError:
            qelvLog.e("Can not find modelseal at '{}'. Please check the installation is complete!".format(seal_path),
                      False)
            status = 127
        except PermissionError:
            qelvLog.e("The modelseal at '{}' cannot be run (no permission to execute it)!".format(seal_path), False)
            status = 126
        except OSError as e:
            # The file is there but is no program for this host (a wrong
            # format, a missing interpreter).
            qelvLog.e("The modelseal at '{}' cannot be run ({})!".format(seal_path, e.strerror or e), False)
            status = 126
        if status < 0:
            # The program puts its output in place whole once written: an
            # earlier file at the name is left as it was.
            try:
                name = signal.Signals(-status).name
            except ValueError:
                name = "signal {}".format(-status)
            qelvLog.e("modelseal was ended by signal {} ({}{}) before it finished: it wrote no sealed model to {}, "
                      "and what stood at that name is left as it was!".format(
                          -status, name, ", the file size limit" if name == "SIGXFSZ" else "",
                          quoted(output_model)), False)
            status = 128 - status
        elif status == _SEAL_USAGE:
            # The program refused its command line (it said why): the
            # arguments' status, as for a level it does not take.
            status = -5
        return _signed8(status)

    def optimize_onnx(self, model, optimized_path, passes_enable=None, inputs_for_dump=None):
        """Optimises an ONNX model whose quantisation is recorded in its
        quantisation annotations (a QAT model or an earlier result of this
        method): the annotations become the QAT information and the table,
        the operator normalisation and the rule engine run (only the passes
        named in ``passes_enable``, when given), the table is recomputed, the
        annotated result is saved at ``optimized_path`` (by default the model
        file name with "_optimized.onnx") and compiled beside it, the file name
        with "onnx" replaced by "qelv". In check mode, or with ``inputs_for_dump``
        (one ``.npy`` file per input), the quantisation simulator runs before
        and after and its tensors are dumped. Returns 0, or -1 when a step
        after reading the model fails (reported); a wrong argument raises
        ``ValueError``."""
        refusal = argument_refusal("optimize_onnx", model=model, optimized_path=optimized_path,
                                   passes_enable=passes_enable, inputs_for_dump=inputs_for_dump)
        if refusal:
            qelvLog.e(refusal)
        if isinstance(model, os.PathLike):
            model = os.fspath(model)
        if not os.path.exists(model):
            qelvLog.e("Model file {} not found!".format(model))
        if not model.endswith(".onnx"):
            qelvLog.e("The extension of [{}] is not '.onnx', please check if the model is correct!".format(
                os.path.basename(model)))
        if inputs_for_dump is not None and (not isinstance(inputs_for_dump, list) or len(inputs_for_dump) == 0):
            qelvLog.e("The 'inputs_for_dump' should be a list,  e.g. ['./input0.npy', './input1.npy']!")
        if not optimized_path:
            directory, base_name = os.path.split(model)
            optimized_path = os.path.join(directory, base_name.replace(".onnx", "_optimized.onnx"))
            qelvLog.i("Default optimized_path is '{}'".format(optimized_path))
        self.ori_model_path = model
        onnx_model = self._read_onnx(model)
        try:
            return self._optimize_onnx(onnx_model, optimized_path, passes_enable, inputs_for_dump)
        except QELVError:
            # A refusal: its reason is the line logged.
            QELVBase._print_traceback(traceback.format_exc())
            return -1
        except OSError as err:
            if getattr(err, "refusal", None) is None:
                qelvLog.e("Catch exception when building ONNX model!", False)
                QELVBase._print_traceback(traceback.format_exc())
            # else a writer's refusal, said where it was found.
            return -1
        except Exception:
            qelvLog.e("Catch exception when building ONNX model!", False)
            QELVBase._print_traceback(traceback.format_exc())
            return -1

    def _import_annotations(self):
        """The QAT information of the annotations of ``ir`` (tensor name to its
        entries: parameter tensors as lists, other keys as text), whether
        their weights are stored as integer coefficients, and what to remove
        from the graph: the parameter initializers read and the annotations
        kept. A parameter tensor that several annotations name is read once
        and given to each."""
        read = {}
        kept = []
        qat_inf = {}
        is_qcoeff = False
        for ann in self.ir.graph.quantization_annotation:
            entry = {}
            for kv in ann.quant_parameter_tensor_names:
                if kv.key in _ANNOTATION_TENSORS:
                    if kv.value not in read:
                        init = self.ir.get_const(kv.value, to_array=False)
                        if init is None:
                            qelvLog.e("The quantization annotation of '{}' names the parameter tensor '{}', which the "
                                      "model does not hold!".format(ann.tensor_name, kv.value))
                        read[kv.value] = (init, np.atleast_1d(self.ir.get_array(init)).tolist())
                    entry[kv.key] = copy.deepcopy(read[kv.value][1])
                else:
                    entry[kv.key] = kv.value
            if "dtype" in entry and entry["dtype"] not in _ANNOTATION_DTYPES:
                # An empty or unknown type was taken as float16 in silence,
                # and its integer parameters programmed as a float16 one's.
                qelvLog.e("The quantization annotation of '{}' gives the dtype {}, which is none of {}!".format(
                    ann.tensor_name, shown(entry["dtype"]), ", ".join(_ANNOTATION_DTYPES)))
            if "scale" in entry and "zero_point" in entry:
                fault = _scale_zero_point_fault(entry)
                if fault:
                    qelvLog.e("The quantization annotation of '{}' {}!".format(ann.tensor_name, fault))
                if entry.get("qcoeff") == "1":
                    is_qcoeff = True
                qat_inf[ann.tensor_name] = entry
                kept.append(ann)
        return qat_inf, is_qcoeff, read, kept

    def _optimize_onnx(self, onnx_model, optimized_path, passes_enable, inputs_for_dump):
        from qelv.api import qparam_tools
        self._create_ir_and_inputs_meta(onnx_model)
        ir = self.ir
        param = {"dtype": "float16", "qtype": "asymmetric_quantized", "inputs_meta": self.inputs_meta}
        qat_inf, is_qcoeff, read, kept = self._import_annotations()
        self.qat_inf = qat_inf
        qparam_tools.adjust_npu_dtype(ir, qat_inf)
        for entry in qat_inf.values():
            # Imported parameters are lists: a scale holds something when not empty.
            if entry.get("scale") and entry["dtype"] in ("int4", "int8", "int16", "int32"):
                entry["min"], entry["max"] = qparam_tools.get_min_max_from_scale_zp(
                    entry["scale"], entry["zero_point"], entry["dtype"], entry.get("qtype"))
        if not qat_inf:
            qelvLog.e("Only support onnx model that with 'quantization_annotation' information!")
        if is_qcoeff:
            done = set()
            for node in ir.graph.node:
                qparam_tools.set_weight(ir, qat_inf, node, to_float=True, done=done)

        graph = ir.graph
        drop = [vi for vi in graph.input if vi.name in read]
        for init, _ in read.values():
            graph.initializer.remove(init)
        for vi in drop:
            graph.input.remove(vi)
        for ann in kept:
            graph.quantization_annotation.remove(ann)
        for node in graph.node:
            node.doc_string = ""
        ir.qat = True
        ir.rebuild()
        if ir.opt_level == 3:
            qelvLog.w(("The current config.optimization_level = 3, some optimize passes will cause accuracy changes,",
                       " " * 17 + "If you want consistent accuracy, you can set config.optimization_level = 2 "
                       "to disable these passes!"))
        else:
            qelvLog.w(("The current config.optimization_level != 3, some optimize passes that will cause accuracy "
                       "changes has been disable,", " " * 17 + "If you want better hardware performance, you can "
                       "set config.optimization_level = 3 to enable these passes!"))
        for entry in qat_inf.values():
            if entry["dtype"] == "int8":
                param["dtype"] = "int8"
                break

        with _stage_import("quantizer.Quantizer"):

            from qelv.api.quantizer import Quantizer
        self.quantizer = Quantizer(ir, param)
        self.quantizer.load_qat_inf(qat_inf, self.inputs_meta)
        quant_tab = self.quantizer.quant_tab
        attrs = self.inputs_meta["attrs"]
        for name in ir.inputs + ir.outputs:
            if name in quant_tab and name in attrs:
                attrs[name]["dtype"] = quant_tab[name]["dtype"]

        Simulator = self._optimize_check_simulator(inputs_for_dump)
        if Simulator is not None:
            self._optimize_check_inputs(inputs_for_dump)
            n = len(self.ori_inputs)
            sim = Simulator(self, log=False, infer_once=True)
            self.ori_outputs = sim.inference(self.ori_inputs, ["nchw"] * n, [0] * n)

        with _stage_import("graph_refiner.GraphRefiner"):

            from qelv.api.graph_refiner import GraphRefiner
        refiner = GraphRefiner(ir, self.inputs_meta, self.input_feed, self.ori_outputs)
        corrected = False
        if passes_enable is None or "correct_ops" in passes_enable:
            corrected = refiner.correct_ops(qat_inf=self.quantizer.quant_tab, result_print=True, check_disable=True)
        refiner.fuse_ops(quant_tab=self.quantizer.quant_tab, passes=passes_enable, passes_print=True,
                         passes_ops_corrected=corrected, check_disable=True)
        quant_tab = self.quantizer.quant_tab
        qparam_tools.compute_param(ir, quant_tab, param)

        if Simulator is not None:
            with _stage_import("qelv_utils.print_check_results"):
                from qelv.api.qelv_utils import print_check_results
            qelvLog.i("optimize_onnx check ...")
            n = len(self.ori_inputs)
            # The check's own run dumps; the user's setting is put back as
            # it was found (unset stays unset).
            found = os.environ.get("DUMP_Q")
            os.environ["DUMP_Q"] = "1"
            try:
                sim = Simulator(self, log=False, infer_once=True)
                outs = sim.inference(self.ori_inputs, ["nchw"] * n, [0] * n)
            finally:
                if found is None:
                    os.environ.pop("DUMP_Q", None)
                else:
                    os.environ["DUMP_Q"] = found
            print_check_results("optimize_onnx", ir.outputs, self.ori_outputs, outs)
            qelvLog.i("")
            if inputs_for_dump is not None:
                qelvLog.i("Tensors already dumped into the './dump_q/simulator' directory!")
                qelvLog.i("")

        with _stage_import("graph_edit_tools.add_quant_to_ir"):

            from qelv.api.graph_edit_tools import add_quant_to_ir
        add_quant_to_ir(ir, quant_tab, rm_dataconvert=False, is_qcoeff=is_qcoeff)
        save_onnx(ir.model, optimized_path)
        self.qelv_model = self._build_qelv(ir, quant_tab)
        if self.qelv_model is None:
            qelvLog.e("Catch exception when building ONNX model!", False)
            return -1
        # The compiled file goes beside the saved model: only the file name
        # changes, so a directory named after "onnx" stays the directory.
        directory, base_name = os.path.split(optimized_path)
        qelv_name = base_name.replace("onnx", "qelv")
        if qelv_name == base_name:
            qelv_name = base_name + ".qelv"
        qelv_path = os.path.join(directory, qelv_name)
        refusal = _model_write_refusal(self.qelv_model, qelv_path)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        compiled = self.qelv_model
        write_file(qelv_path, lambda f: f.write(compiled))
        return 0

    def _optimize_check_simulator(self, inputs_for_dump):
        """The simulator class for the check runs of ``optimize_onnx``, or None
        when no check runs: neither check mode nor ``inputs_for_dump``, or
        check mode alone in an installation without the simulator (warned).
        Asked for through ``inputs_for_dump``, a missing simulator fails."""
        if inputs_for_dump:
            with _stage_import("simulator.Simulator"):
                from qelv.api.simulator import Simulator
            return Simulator
        if self.check is not True:
            return None
        try:
            from qelv.api.simulator import Simulator
        except ImportError as e:
            if not absent_module(e, "simulator"):
                raise
            qelvLog.w("The optimize_onnx check runs are skipped: the quantisation simulator is not available in this "
                      "installation!")
            return None
        return Simulator

    def _optimize_check_inputs(self, inputs_for_dump):
        """The inputs of the check runs, by input name in ``input_feed`` and
        ``ori_inputs``: the ``.npy`` files of ``inputs_for_dump`` (checked
        against the input metadata) or random data from the metadata."""
        self.ori_inputs = {}
        self.input_feed = {}
        for name, attr in self.inputs_meta["attrs"].items():
            if attr["is_output"]:
                continue
            if inputs_for_dump:
                idx = attr["idx"]
                if idx >= len(inputs_for_dump):
                    qelvLog.e("Missing input {} '{}' in 'inputs_for_dump'".format(idx, name))
                path = inputs_for_dump[idx].strip()
                if os.path.splitext(os.path.basename(path))[1].lower() != ".npy":
                    qelvLog.e("The input {} in 'inputs_for_dump' is not a npy file".format(idx))
                refusal = read_refusal(path, "input file", missing="The '{}' not found!")
                if refusal:
                    qelvLog.e(refusal)
                try:
                    with open_regular(path, read_as="input file") as f:
                        data = np.load(f, allow_pickle=False)
                except NotRegularFile as err:
                    qelvLog.e("The input file '{}' {}!".format(path, err.strerror))
                self.input_feed[name] = data
                self.ori_inputs[name] = data
                if type(data) is not np.ndarray:
                    qelvLog.e("The '{}' is invalid!".format(path))
                if data.dtype.name != attr["dtype"]:
                    qelvLog.e("The dtype of '{}' is {}, expect {}!".format(path, data.dtype.name, attr["dtype"]))
                if list(data.shape) != list(attr["shape"]):
                    qelvLog.e("The shape of '{}' is {}, expect {}!".format(path, list(data.shape), attr["shape"]))
            else:
                with _stage_import("import_verifier.create_random_data"):
                    from qelv.api.import_verifier import create_random_data
                feed, ori = create_random_data(attr["shape"], attr["layout"], attr["mean"], attr["std"],
                                               attr.get("check_range", attr["range"]), attr["dtype"], name=name)
                self.input_feed[name] = feed
                self.ori_inputs[name] = ori

    # ----------------------------------------------------------------------
    # Running the built model: init_runtime chooses the back-end (the
    # quantisation simulator, the compiler's host simulation or a board) and
    # inference runs one set of inputs on it.
    # ----------------------------------------------------------------------


    _NO_IR_MESSAGE = ("QELV model that loaded by 'load_qelv' not support inference on the {0}, please set 'target' "
                      "first! If you really want to inference on the {0}, use 'load_xxx' & 'build' instead of "
                      "'load_qelv'!")

    def init_runtime(self, target=None, target_sub_class=None, device_id=None, perf_debug=False, eval_mem=False,
                     async_mode=False, core_mask=0, dump=False, dump_type="int8"):
        """Chooses where ``inference`` runs the built model: no ``target``, the
        quantisation simulator on the host; "compiler", the compiler's host
        simulation of the compiled model; a chip name ("zq1530", any case),
        that board through the device runtime (the other arguments are the
        board's). Returns 0 (for a board the status of building the graph on
        it), or -1 with the reason logged."""
        refusal = argument_refusal("init_runtime", target=target, target_sub_class=target_sub_class,
                                   device_id=device_id, perf_debug=perf_debug, eval_mem=eval_mem,
                                   async_mode=async_mode, core_mask=core_mask, dump=dump, dump_type=dump_type)
        if refusal:
            qelvLog.e(refusal, False)
            return -1
        if self.qelv_model is None:
            qelvLog.e("QELV model is None, please load & build model first!", False)
            return -1
        cover = os.environ.get("DEBUG_COVER_TARGET")
        if cover:
            target = cover
        if target is not None and not isinstance(target, str):
            qelvLog.e("Invalid target '{}': a chip name, 'compiler' or None!".format(_shown_value(target)))
        if target and target.lower() == "zq1530s":
            target = "zq1530"
        try:
            if core_mask != 0:
                self._check_core_mask(target, core_mask)
            if target == "compiler":
                if self.ir is None:
                    qelvLog.e(self._NO_IR_MESSAGE.format("compiler"), False)
                    return -1
                self.use_simulator = "compiler"
                qelvLog.i("Target is compiler, use compiler simulator!")
                return 0
            if target is None:
                if self.ir is None:
                    qelvLog.e(self._NO_IR_MESSAGE.format("simulator"), False)
                    return -1
                with _stage_import("simulator.Simulator"):
                    from qelv.api.simulator import Simulator
                # Both fields change together: a simulator that cannot be made
                # leaves the earlier choice in force.
                simulator = Simulator(self)
                self.use_simulator = "onnx"
                self.simulator = simulator
                qelvLog.i("Target is None, use simulator!")
                return 0
            return self._init_board_runtime(target, target_sub_class, device_id, perf_debug, eval_mem, async_mode,
                                            core_mask, dump, dump_type)
        except Exception:
            QELVBase._report_failure("Catch exception when init runtime!")
            return -1

    @staticmethod
    def _target_refusal(target, target_platform):
        """Why ``init_runtime`` does not take the board ``target`` of a
        session configured for ``target_platform``, or None."""
        if target.lower() == target_platform:
            return None
        if target.lower() in support_soc_npu_target:
            return "The 'target' is {}, but your config.target_platform is '{}'!".format(target, target_platform)
        return ("Invalid target '{}'! It is None (the quantisation simulator on the host), 'compiler' (the compiled "
                "model on the compiler's CPU interpreter on the host) or the board of config.target_platform, "
                "'{}'.".format(_shown_value(target), target_platform))

    def _init_board_runtime(self, target, target_sub_class, device_id, perf_debug, eval_mem, async_mode, core_mask,
                            dump, dump_type):
        """The board back-end: the device runtime (``qelv_runtime.QELVRuntime``)
        connected to the board and the graph built on it. Raises on failure."""
        self.use_simulator = None
        refusal = self._target_refusal(target, self.args.target_platform) if self.args is not None else None
        if refusal:
            qelvLog.e(refusal)
        self._release_qelv_runtime()
        with required_module("qelv_runtime", "The board target '{}' is not available in this installation: it has "
                             "no device runtime binding. Run the model on the host with init_runtime() (the "
                             "quantisation simulator) or init_runtime(target='compiler')!".format(target)):
            from qelv.api.qelv_runtime import QELVRuntime
        self.qelv_runtime = QELVRuntime(root_dir=self.root_dir, target=target, target_sub_class=target_sub_class,
                                        device_id=device_id, perf_debug=perf_debug, eval_memory=eval_mem,
                                        async_mode=async_mode, core_mask=core_mask, dump=dump, dump_type=dump_type)
        if perf_debug and self.qelv_runtime.target_soc is not None:
            qelvLog.w("Flag perf_debug has been set, it will affect the performance of inference!")
        if eval_mem and self.qelv_runtime.target_soc is not None:
            qelvLog.w("Flag eval_mem has been set, it will affect the performance of inference!")
        return self.qelv_runtime.build_graph(self.qelv_model, self.load_model_in_npu)

    def inference(self, inputs, data_format=None, inputs_pass_through=None, get_frame_id=False):
        """Runs one set of inputs on the back-end of ``init_runtime`` and returns
        the list of output arrays, in the model's output order; None, with the
        reason logged, when the inputs or the session are not fit for it.

        ``inputs``: one NumPy array per model input, in input order (a single
        array is taken as a one-entry list, with a warning), holding the data
        before the configured mean and std are applied. ``data_format``: the
        layout of each array, "nchw" or "nhwc" (one text for all, or a list;
        None means "nhwc"). ``inputs_pass_through``: per input, 1 to hand the
        array to a board unchanged (0, the default, lets the board
        pre-process it). ``get_frame_id``: a board appends the frame ids.

        On the host, a call of a float16 build on finite inputs warns once of
        the first tensor that float16 made +inf, saying what the outputs
        became. Where the build's float16 range check found overflows every
        call is watched as it runs, and so is told whether its outputs hold
        inf or NaN or finite values computed from infinities (a layer
        norm's zeros); elsewhere a call whose outputs hold inf or NaN runs
        once more, watched (an infinity that a later layer takes back to
        finite values leaves no trace in its outputs).

        Calls from several threads are safe."""
        from qelv.api.qelv_runtime import qelv_input_data_type

        if self.use_simulator is None and self.qelv_runtime is None:
            qelvLog.e("The runtime has not been initialized, please call init_runtime first!", False)
            return None
        refusal = argument_refusal("inference", inputs=inputs, data_format=data_format,
                                   inputs_pass_through=inputs_pass_through, get_frame_id=get_frame_id)
        if refusal:
            qelvLog.e(refusal, False)
            return None
        if inputs is None or len(inputs) == 0:
            qelvLog.e("Inputs are invalid!", False)
            return None
        if isinstance(inputs, tuple):
            # A tuple of arrays is a list of them.
            inputs = list(inputs)
        elif not isinstance(inputs, list):
            qelvLog.w("Inputs should be placed in a list, like [img1, img2], both the img1 and img2 are ndarray.")
            inputs = [inputs]
        in_num = len(inputs)
        for idx, arr in enumerate(inputs):
            if arr is None or (isinstance(arr, np.ndarray) and arr.size == 0):
                qelvLog.e("Size of inputs[{}] is invalid!".format(idx), False)
                return None
            if not isinstance(arr, np.ndarray):
                qelvLog.e("Type of inputs[{0}] is not np.ndarray! It is {1}: give np.asarray(inputs[{0}], "
                          "np.float32).".format(idx, _a_kind(arr)), False)
                return None
            if str(arr.dtype) not in qelv_input_data_type:
                qelvLog.e("Unsupport inputs[{}].dtype: {} (inference takes arrays of {}){}".format(
                    idx, arr.dtype, ", ".join(qelv_input_data_type),
                    "; give inputs[{}].astype(np.float32).".format(idx) if arr.dtype == np.float64 else ""), False)
                return None
        if data_format is None:
            data_format = ["nhwc"] * in_num
        elif isinstance(data_format, str):
            data_format = [str(data_format)] * in_num
        elif len(data_format) != in_num:
            qelvLog.e("The lengths of data_format and inputs are not equal.", False)
            return None
        if inputs_pass_through is None:
            inputs_pass_through = [0] * in_num
        elif getattr(inputs_pass_through, "ndim", 1) != 1:
            # (The table took each entry of a list; an array of more axes
            # holds no flags.)
            qelvLog.e("The inputs_pass_through {} must be a list of flags 0 or 1, one per input!".format(
                shown(inputs_pass_through)), False)
            return None
        elif len(inputs_pass_through) != in_num:
            qelvLog.e("The lengths of inputs_pass_through and inputs are not equal.", False)
            return None
        inputs_pass_through = list(inputs_pass_through)
        refusal = self._model_inputs_refusal(inputs, data_format)
        if refusal is not None:
            qelvLog.e(refusal, False)
            return None

        if self.use_simulator:
            if self.use_simulator not in ("onnx", "compiler"):
                qelvLog.e("Unknow use_simulator flag", False)
                return None
            # A float16 build given finite inputs: the call is watched for
            # float16 overflow as it runs where the build found overflows
            # (_looked_at_run); an unwatched call whose outputs hold inf or
            # NaN runs once more, watched for the first tensor that float16
            # made infinite (a steady call pays only the look at its inputs
            # and outputs).
            watched = self._watches_float16(inputs)

            def run(**watch):
                if self.use_simulator == "onnx":
                    return self.simulator.inference(inputs, data_format, inputs_pass_through, **watch)
                return self._inference_by_compiler(inputs, data_format, inputs_pass_through, **watch)

            try:
                if not watched:
                    return run()
                outputs, seen = self._looked_at_run(run)
                if outputs is not None:
                    self._watch_float16_overflow(outputs, run, seen)
                return outputs
            except Exception:
                # A reference session or the compiler refusing these inputs
                # (a pass-through array of another shape, say) is a failed
                # call, reported as the board's failures are.
                return self._board_step_failed("Catch exception when running inference on the {}!".format(
                    "quantisation simulator" if self.use_simulator == "onnx" else "compiler's host simulation"))
        return self._inference_on_board(inputs, data_format, inputs_pass_through, get_frame_id)

    def _model_inputs_refusal(self, inputs, data_format):
        """Why ``inputs`` (in ``data_format``) cannot be the model's inputs, or
        None: their count, or the shape of one of them. An array may lack
        leading axes of size 1, and hold one sample where the batch was
        expanded. A model known only from its compiled file is not checked."""
        attrs = self.inputs_meta.get("attrs") if isinstance(self.inputs_meta, dict) else None
        if not attrs:
            return None
        model_inputs = sorted((a["idx"], name, a) for name, a in attrs.items() if not a["is_output"])
        if len(inputs) != len(model_inputs):
            return "The model has {} input(s) ({}), but {} were given!".format(
                len(model_inputs), ", ".join("'{}'".format(name) for _, name, _ in model_inputs), len(inputs))
        for idx, name, attr in model_inputs:
            shape = attr.get("shape")
            # (An input of no axes has the shape [], which is checked too.)
            if shape is None or idx >= len(inputs):
                continue
            expected = [int(d) for d in shape]
            if len(expected) == 4 and data_format[idx] == "nhwc":
                expected = [expected[0], expected[2], expected[3], expected[1]]
            given = [1] * (len(expected) - inputs[idx].ndim) + list(inputs[idx].shape)
            fits = given == expected
            if not fits and expected and self.ir is not None and self.ir.expand_batch_size > 1:
                fits = given[0] == 1 and given[1:] == expected[1:]
            if not fits:
                # The layout says how an image's axes lie; other ranks have none.
                return "The shape of inputs[{}] is {}, but the model input '{}' takes {}{}!".format(
                    idx, list(inputs[idx].shape), name, expected,
                    " ({})".format(data_format[idx]) if len(expected) == 4 else "")
        return None

    def _inference_by_compiler(self, inputs, data_format, inputs_pass_through, overflow=None):
        """The compiler's host simulation of the built model
        (``libqelvc.Simulation``: the saved ONNX model compiled with the
        build's configuration by the first call, then run on the compiler's
        CPU interpreter; later calls run the compiled model again while the
        saved model and the configuration stay the same).
        Returns the list of output arrays, in the order of the graph outputs,
        or None when the simulation fails (logged) or is switched off
        (GEN_MODEL=1). ``inputs`` entries that are not C-contiguous, or lack
        leading axes of size 1, are replaced in the caller's list by
        contiguous copies or reshaped views of the model's rank.

        A call's output dumps stay in memory; where they are copied out (an
        accuracy analysis, DUMP_Q=1 to dump_q/compiler_simulator) the call
        writes them into a directory of its own inside the session's
        temporary directory, so no file of another call is read as this
        call's result. Calls on one session run one at a time.

        ``overflow``: a list that receives the first float16 overflow of the
        call (``libqelvc.Simulation.float16_overflow``), if any."""
        with _stage_import("qelv_utils.get_input_img"):
            from qelv.api.qelv_utils import get_input_img
        shapes, layouts = [], []
        expand = self.ir.expand_batch_size
        ranks = {a["idx"]: len(a["shape"]) for a in self.inputs_meta["attrs"].values()
                 if not a["is_output"] and a.get("shape")}
        for i, arr in enumerate(inputs):
            if arr.ndim < ranks.get(i, 0):
                # A sample without its leading axes of size 1 (a (C, H, W)
                # image of an NCHW input): the simulator takes the model's
                # rank, said as the quantisation simulator's input reader
                # says it.
                old_shape = arr.shape
                inputs[i] = arr = arr.reshape((1,) * (ranks[i] - arr.ndim) + arr.shape)
                qelvLog.w("The dims of input(ndarray) shape {} is wrong, expect dims is {}! "
                          "Try expand dims to {}!".format(old_shape, ranks[i], arr.shape))
            shape, layout = list(arr.shape), "nchw"
            if data_format[i] == "nhwc":
                layout = "nhwc"
            elif data_format[i] == "nchw" and len(shape) == 4:
                # Only a 4-D input has an NHWC form; an input of another rank
                # is taken as it is in either layout.
                shape.append(shape.pop(-3))
                layout = "nhwc"
            if expand > 1 and shape and shape[0] == 1:
                # get_input_img repeats a single sample to the expanded batch.
                shape[0] = expand
            shapes.append(shape)
            layouts.append(layout)
        qelvc = self._import_compiler()
        for i, arr in enumerate(inputs):
            if not arr.flags["C_CONTIGUOUS"]:
                inputs[i] = np.ascontiguousarray(arr)
        prepared = [get_input_img(arr, data_format[i], shapes[i], layouts[i], False, expand)
                    for i, arr in enumerate(inputs)]
        names = {a["idx"]: name for name, a in self.inputs_meta["attrs"].items() if not a["is_output"]}
        model_dtypes = {a["idx"]: a.get("dtype") for a in self.inputs_meta["attrs"].values() if not a["is_output"]}
        for i, arr in enumerate(prepared):
            # One list for each input, the one the check applies: what the
            # model input takes where its element type is known, else what
            # the host run takes at all. Refused here, not by the compiled
            # model's input stage after a compile: the run would fail or
            # read the values wrongly.
            takes = compiler_input_arrays(model_dtypes.get(i)) if model_dtypes.get(i) else None
            if takes is None:
                takes = tuple(np.dtype(t).name for t in _COMPILER_INPUT_DTYPES)
            if arr.dtype.name not in takes:
                qelvLog.e("The model input '{}' (inputs[{}]{}) takes {} arrays on the compiler's host run, but "
                          "inputs[{}] holds {} values!".format(
                              names.get(i, "?"), i, ", {} in the model".format(model_dtypes[i])
                              if model_dtypes.get(i) else "", " or ".join(takes), i, arr.dtype), False)
                return None
        quant_tab = self.quantizer.quant_tab if self.quantizer is not None else {}
        norm = self._compiler_normalize(qelvc, quant_tab)
        config = self._compiler_config(qelvc, self.ir)
        dump_q = os.environ.get("DUMP_Q") == "1"
        if dump_q and inputs:
            first = inputs[0]
            write_dump((), "input.npy", lambda f: np.save(f, first, allow_pickle=False))
        if os.environ.get("FULL_MODEL_TEST") == "1":
            for k, arr in enumerate(prepared):
                write_file("qelvc_input_{}.npy".format(k), lambda f, a=arr: np.save(f, a, allow_pickle=False))
        if self.check and prepared:
            last = prepared[-1]
            write_file("qelvc_input.npy", lambda f: np.save(f, last, allow_pickle=False))
        if DEBUG_DISABLE_QELVC:
            qelvLog.e("The compiler is switched off (GEN_MODEL=1 when qelv was imported): its host simulation does "
                      "not run!", False)
            return None
        if self.ir_model_path is None:
            qelvLog.e("The model has not been built for the compiler, please build it first!", False)
            return None
        if self._saved_model_fd() is None:
            return None
        samples = [prepared]
        if expand > 1:
            # The compiled model is the graph of one sample, which the board
            # runs once per sample of the expanded batch: so does the host
            # simulation, and the outputs are the samples' in their order.
            for i, arr in enumerate(prepared):
                if arr.ndim == 0 or arr.shape[0] != expand:
                    qelvLog.e("The model runs batches of {} samples, but inputs[{}] holds {} (shape {})!".format(
                        expand, i, arr.shape[0] if arr.ndim else 0, list(arr.shape)), False)
                    return None
            samples = [[np.ascontiguousarray(arr[k:k + 1]) for arr in prepared] for k in range(expand)]
        with self._compiler_run_lock:
            results = []
            for k, sample in enumerate(samples):
                outputs = self._run_compiled_simulation(qelvc, config, norm, sample, dump_q and k == 0,
                                                        expand > 1, overflow)
                if outputs is None:
                    return None
                results.append(outputs)
        if len(results) == 1:
            return results[0]
        return [np.concatenate(items, axis=0) for items in zip(*results)]

    def _run_compiled_simulation(self, qelvc, config, norm, prepared, dump_q, one_sample, overflow=None):
        """One run of the session's compiled simulation on ``prepared``: the
        graph outputs (see ``_collect_compiler_outputs``; of one sample of an
        expanded batch when ``one_sample``), or None after a failure (logged).
        The dumps of an accuracy analysis, and with ``dump_q`` those of
        DUMP_Q=1, are copied out. ``overflow``: a list to which the run's
        first float16 overflow is added, while it holds none."""
        keep_to = getattr(self, "_compiler_dump_to", None)
        # Dumps that no one reads once the call returns stay in memory: files
        # only where they are copied out, in a directory of the call's own.
        # A call that keeps its dumps in memory writes no file: the session's
        # directory stands as its dump directory.
        in_memory = not keep_to and not dump_q
        dump_dir = self.temp_dir.name if in_memory else tempfile.mkdtemp(prefix="simulator_",
                                                                          dir=self.temp_dir.name)
        try:
            config.dump_dir = dump_dir
            config.dump_outputs = True
            if keep_to:
                # An accuracy analysis: every operator output is dumped.
                config.verbose_level = 5
            simulation = self._compiled_simulation(qelvc, config, norm)
            watch = {} if overflow is None or overflow else {"float16_overflow": True}
            # The saved model is read through the descriptor it was written
            # (or first opened) by: whatever its name stands for meanwhile.
            status = simulation.run(config, norm, self.ir_model_path, prepared, keep_dumps=in_memory,
                                    onnx_fd=self._ir_model_fd, **watch)
            if watch and status == 0:
                found = simulation.float16_overflow()
                if found is not None:
                    overflow.append(found)
            if status != 0:
                qelvLog.e("qelvc.simulator fail!", False)
                for message in _compiler_errors(qelvc):
                    qelvLog.e("qelvc: {}".format(message), False)
                return None
            outputs = self._collect_compiler_outputs(qelvc, dump_dir, one_sample,
                                                     simulation.dumps() if in_memory else None)
            if outputs is None:
                return None
            if keep_to:
                with OutputFolder.given(keep_to) as to:
                    copy_dumps(dump_dir, to)
            if dump_q:
                with OutputFolder(DUMP_FOLDER) as top:
                    copy_dumps(dump_dir, top.folder("compiler_simulator"))
            return outputs
        finally:
            if not in_memory:
                shutil.rmtree(dump_dir, ignore_errors=True)

    def _compiled_simulation(self, qelvc, config, norm):
        """The session's ``libqelvc.Simulation``: the one of the last call when
        it compiled the same saved model (the file its descriptor holds, and
        that file's state) with the same settings, else a new one, which
        compiles on its first run. Only the dump directory and dump_outputs
        may differ between its runs."""
        st = os.fstat(self._ir_model_fd)
        # The change time too: a rewrite of the same size whose modification
        # time was put back (a copy that keeps the times) looks unchanged
        # otherwise. The session's own writes of the file drop the simulation.
        key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns, config.target,
               config.request_type, config.optimize_options, config.verbose_level, repr(norm.channel_means),
               repr(norm.channel_stds), repr(norm.channel_orders))
        if self._simulation is None or self._simulation[0] != key:
            # The old one goes first: one compiled module at a time.
            self._simulation = None
            self._simulation = (key, qelvc.Simulation())
        return self._simulation[1]

    def _collect_compiler_outputs(self, qelvc, dump_dir, one_sample=False, kept=None):
        """The graph outputs that the simulation dumped into ``dump_dir`` (or
        kept in memory: ``kept``, its (file name, array) pairs), in the order
        of the graph outputs, each shaped as the model declares it (the
        interpreter may dump it with more axes of size 1; with
        ``one_sample``, as one sample of its expanded batch); None, logged,
        when one of them is missing (a shorter list would move the outputs
        after it to the wrong positions). A tensor name is spelled in the file
        names as ``libqelvc.dump_name`` gives it."""
        if kept is None:
            files = sorted(os.listdir(dump_dir))
            arrays = {}
        else:
            arrays = dict(kept)
            files = sorted(arrays)
        attrs = self.inputs_meta.get("attrs", {})
        found = OrderedDict()
        for name in self.ir.outputs:
            key = "OutputOperator_" + qelvc.dump_name(name)
            pattern = re.compile(r"^\d+_{}_shape".format(re.escape(key)))
            for f in files:
                if pattern.match(f) and f.endswith(".npy"):
                    found[name] = arrays[f] if kept is not None else np.load(os.path.join(dump_dir, f),
                                                                              allow_pickle=False)
            if name in found:
                shape = attrs.get(name, {}).get("shape")
                if shape and one_sample:
                    shape = [1] + list(shape[1:])
                arr = found[name]
                # A declared shape of no axes too: the interpreter dumps a
                # 0-d output as one element of one axis.
                if shape is not None and list(arr.shape) != list(shape) and arr.size == int(np.prod(shape)):
                    found[name] = arr.reshape(shape)
        missing = [name for name in self.ir.outputs if name not in found]
        if missing:
            qelvLog.e("The compiler's host simulation gave no result for the model output(s) {}!".format(
                ", ".join("'{}'".format(name) for name in missing)), False)
            return None
        return list(found.values())

    def release(self):
        """Ends the session: frees the runtime, removes the temporary directory
        and drops the model state. Always returns 0; safe to call twice."""
        try:
            if platform.machine().lower() != "amd64":
                os.environ.pop("QELV_LOG_LEVEL", None)
            self.qelv_model = None
            self._release_qelv_runtime()
            # A released session runs nothing: inference reports that no
            # runtime is initialised instead of running the old model.
            self.use_simulator = None
            self.simulator = None
            self._simulation = None
            self._close_saved_model()
            folder, self._session_folder = getattr(self, "_session_folder", None), None
            if folder is not None:
                folder.close()
            try:
                self.temp_dir.cleanup()
            except OSError as err:
                # Another process changed the session's folder: what could
                # not be removed is named, the session ends all the same.
                qelvLog.w("The session's temporary folder '{}' could not be removed whole: {}".format(
                    self.temp_dir.name, err))
            self.ir = None
            self.qat_inf = None
            self.quant_tab = None
            self.quantizer = None
            self.input_feed = None
            self.ori_inputs = None
            self.ori_outputs = None
        except Exception:
            qelvLog.e("Catch exception when release context!", False)
            QELVBase._print_traceback(traceback.format_exc())
        return 0
