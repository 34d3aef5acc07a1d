"""The public settings and arguments, in one table (``SETTINGS``): each call's
arguments (``QELV()``'s, ``config``'s settings, the loaders', ``build``,
``init_runtime``, ``accuracy_analysis``, the hybrid steps, ``inference``,
``export_qelv``, ``load_qelv``, ``optimize_onnx``,
``get_encrypted_qelv_model``, the board's reports) and the environment's
``QELV_*`` settings, each with the kinds of
value it takes (``KINDS``), the values themselves where they are a list,
and its default.

Every public call checks what it is given against the table before it does
anything else (``refusal``): a value of another kind is refused as such
("... is a text, where config's optimization_level takes a number"), a
value outside the list names the values taken. The README's table of the
settings is this table (``markdown``; ``python -m qelv.api.settings_table``
prints it), and the set-up's checks of its environment take the values
written here (scripts/args.sh's ``one_of``).

The module imports nothing heavy: the front module reads it as it loads.
"""

import numbers
import os
import re
from collections import namedtuple

__all__ = ["KINDS", "SETTINGS", "Setting", "setting", "refusal", "environment_refusal", "argument_refusal",
           "markdown"]


def _integer(value):
    return isinstance(value, numbers.Integral) and not _flag(value)


def _flag(value):
    return type(value).__name__ in ("bool", "bool_")


def _number(value):
    return isinstance(value, numbers.Real) and not _flag(value)


def _array(value):
    return type(value).__name__ == "ndarray"


def _count_text(value):
    # (Read without int(): a text of thousands of digits is still a refusal.)
    return isinstance(value, str) and value.isascii() and value.isdigit() and value.strip("0") != ""


def _count(value):
    """The whole number a count's text writes, None for one past any bound
    (more than nine digits, leading zeros aside)."""
    digits = value.lstrip("0")
    return int(digits) if len(digits) <= 9 else None


# The kinds of value, each with its test and the words that name it. A
# setting takes a value of any of its kinds.
KINDS = {
    "flag": (_flag, "True or False"),
    "integer": (_integer, "an integer"),
    "number": (_number, "a number"),
    "text": (lambda v: isinstance(v, str), "a text"),
    "path": (lambda v: isinstance(v, (str, os.PathLike)), "a path"),
    # A path the call reads or writes as the os module takes one: bytes too.
    "file": (lambda v: isinstance(v, (str, bytes, os.PathLike)), "a path"),
    "list": (lambda v: isinstance(v, (list, tuple)), "a list"),
    # A list itself (or a subclass of it), no tuple.
    "plainlist": (lambda v: isinstance(v, list), "a list"),
    "array": (_array, "a NumPy array"),
    "none": (lambda v: v is None, "None"),
    # An environment variable's: a whole number above 0, written out.
    "count": (_count_text, "a whole number above 0"),
}

# ``values``: the values taken (None: any of the kinds); ``CHIPS`` stands for
# the chip table's names. ``case``: the values are taken in any letter
# case. ``about``: what the setting does, for the README's table.
# ``entries``: for a list, the kinds of each of its entries and the values
# they take (None: the entries are the call's own); ``said``: the call's own
# line for a value it does not take, "{}" the value shown (a text unquoted);
# ``typed``: the call's own line for a value of a kind it does not take.
Setting = namedtuple("Setting", "call name kinds values default about case entries said typed")

CHIPS = "CHIPS"

# The most threads QELV_THREADS takes, and the most jobs of QELV_JOBS.
MOST_THREADS = 1024
MOST_JOBS = MOST_THREADS

# The environment's settings the package reads as it runs: every public call
# checks them first (``environment_refusal``).
RUN_TIME_ENVIRONMENT = ("QELV_THREADS", "QELV_SIMD")


def _s(call, name, kinds, values=None, default=None, about="", case=False, entries=None, entry_values=None,
       said=None, typed=None):
    each = None if entries is None else (tuple(entries.split("|")), entry_values)
    return Setting(call, name, tuple(kinds.split("|")), values, default, about, case, each, said, typed)


# The layouts an inference input takes, and the call's line for another.
_LAYOUTS = ("nchw", "nhwc")
_LAYOUT_SAID = "Unsupport data format: {} (expected 'nchw' or 'nhwc')"


SETTINGS = (
    _s("QELV", "verbose", "flag|text", (False, True, "debug"), False, "the log's level: warnings, info, or "
       "everything with the debug check files"),
    _s("QELV", "verbose_file", "path|none", None, None, "a log file that receives the same lines"),
    # (The chip's name is config's own to check, after DEBUG_COVER_TARGET.)
    _s("config", "target_platform", "text|none", None, None, "a chip: zq1410, zq1420, zq1530 (or zq1530s), "
       "zv0710 or zv0720, in any case (None: zq1410, warned of)"),
    _s("config", "mean_values", "list|array|none", None, None, "per input, the mean of each channel"),
    _s("config", "std_values", "list|array|none", None, None, "per input, the std of each channel"),
    _s("config", "quant_img_RGB2BGR", "flag|integer|list|array|none", None, False, "per input, swap RGB to BGR when an image "
       "of the dataset is read"),
    _s("config", "optimization_level", "number", None, 3, "0 to 3 (one below or above is brought into it, "
       "warned of)"),
    # The calibrated min/max ranges, the ranges clipped where the KL
    # divergence of the int8 histogram is least, and the min/max table
    # refined by the MMSE search.
    _s("config", "quantized_algorithm", "text", ("normal", "kl_divergence", "mmse"), "normal",
       "how calibration chooses the ranges"),
    _s("config", "quantized_dtype", "text", ("asymmetric_quantized-8",), "asymmetric_quantized-8",
       "the quantised data type"),
    _s("config", "quantized_method", "text", ("layer", "channel"), "channel", "one scale per tensor or per "
       "channel"),
    _s("config", "float_dtype", "text", ("float16",), "float16", "what a float build computes in"),
    _s("config", "custom_string", "text|none", None, None, "a text of at most 1023 characters kept in the model"),
    _s("config", "inputs_yuv_fmt", "list|none", None, None, "per input, \"nv12\", \"nv21\", None or False"),
    _s("config", "compress_weight", "flag", None, False, "compress the weights of the compiled model"),
    _s("config", "single_core_mode", "flag", None, False, "build for one core"),
    _s("config", "remove_weight", "flag", None, False, "leave the weights out of the compiled model"),
    # (The loaders look for the files themselves, after these checks, and
    # check the entries of their lists in their own words.)
    _s("load_onnx", "model", "file", None, None, "the ONNX model's file"),
    _s("load_onnx", "inputs", "list|none", None, None, "the input tensors to cut the model at"),
    _s("load_onnx", "input_size_list", "list|none", None, None, "one shape per input of inputs"),
    _s("load_onnx", "outputs", "list|none", None, None, "the output tensors to cut the model at"),
    _s("load_tensorflow", "tf_pb", "file", None, None, "the frozen graph's \".pb\" file"),
    _s("load_tensorflow", "inputs", "list", None, None, "the input tensors"),
    _s("load_tensorflow", "outputs", "list", None, None, "the output tensors"),
    _s("load_tensorflow", "input_size_list", "list", None, None, "one NHWC shape per input"),
    _s("load_tflite", "tflite_model", "file", None, None, "the \".tflite\" file"),
    _s("load_tflite", "input_size_list", "list|none", None, None, "one NCHW shape per input, for the "
       "dimensions the model leaves open"),
    _s("load_pytorch", "model", "file", None, None, "the TorchScript \".pt\" file"),
    _s("load_pytorch", "input_size_list", "list", None, None, "one shape per input"),
    _s("load_darknet", "darknet_model", "file", None, None, "the network's \".cfg\" file"),
    _s("load_darknet", "darknet_weight", "file", None, None, "the weights file"),
    _s("load_mxnet", "symbol", "file", None, None, "the symbol's \".json\" file"),
    _s("load_mxnet", "params", "file", None, None, "the parameters file"),
    _s("load_mxnet", "input_size_list", "list", None, None, "one shape per input"),
    _s("load_caffe", "caffe_model", "file", None, None, "the \".prototxt\" file"),
    _s("load_caffe", "caffe_blobs", "file|none", None, None, "the \".caffemodel\" file (None: the prototxt's "
       "name with \".caffemodel\")"),
    _s("load_caffe", "input_name", "text|list|none", None, None, "the names of the ONNX inputs"),
    _s("build", "do_quantization", "flag", None, True, "quantise by calibration (False: a float build)"),
    _s("build", "dataset", "path|none", None, None, "the dataset list file (needed to quantise)"),
    _s("build", "expand_batch_size", "integer", None, -1, "the batch built for (-1: the model's own)"),
    # (A board must be config's chip: init_runtime names it.)
    _s("init_runtime", "target", "text|none", None, None, "None: the simulator; \"compiler\": the compiled "
       "model on the host; config's chip: that board"),
    _s("init_runtime", "target_sub_class", "text|none", None, None, "the board's sub-class"),
    _s("init_runtime", "device_id", "text|none", None, None, "the board's serial"),
    _s("init_runtime", "perf_debug", "flag", None, False, "a board's per-layer timings"),
    _s("init_runtime", "eval_mem", "flag", None, False, "a board's memory figures"),
    _s("init_runtime", "async_mode", "flag", None, False, "a board runs asynchronously"),
    _s("init_runtime", "core_mask", "integer", None, 0, "the board's cores (0: the runtime's choice)"),
    _s("init_runtime", "dump", "flag", None, False, "a board dumps its tensors"),
    _s("init_runtime", "dump_type", "text", ("int8", "float"), "int8", "what a board's dumps hold"),
    _s("accuracy_analysis", "inputs", "list", None, None, "one file per model input"),
    _s("accuracy_analysis", "output_dir", "path|none", None, None, "the folder of the reports (needed with a "
       "target)"),
    _s("accuracy_analysis", "target", "text|none", (CHIPS, "compiler"), None,
       "None: the simulator only; \"compiler\": also the compiled model on the host; a chip: also that board",
       case=True),
    _s("accuracy_analysis", "device_id", "text|none", None, None, "the board's serial"),
    _s("accuracy_analysis", "adb_root", "flag", None, False, "adb runs as root on the board"),
    _s("hybrid_quantization_step1", "dataset", "path", None, None, "the dataset list file"),
    _s("hybrid_quantization_step1", "expand_batch_size", "integer", None, -1, "as build's"),
    _s("hybrid_quantization_step1", "output_path", "path|none", None, None, "the folder of the three files "
       "(None: the working folder)"),
    _s("hybrid_quantization_step1", "proposal", "flag", None, False, "the advisor proposes the layers to keep "
       "in float16"),
    _s("hybrid_quantization_step1", "proposal_dataset_size", "integer", None, 1, "the samples the advisor reads"),
    _s("hybrid_quantization_step2", "model_input", "path", None, None, "step 1's .model file"),
    _s("hybrid_quantization_step2", "data_input", "path", None, None, "step 1's .data file"),
    _s("hybrid_quantization_step2", "model_quantization_cfg", "path", None, None, "step 1's edited "
       ".quantization.cfg"),
    _s("hybrid_quantization_step2", "dataset", "path|none", None, None, "not read (warned of)"),
    # (inference checks its inputs' entries, their sizes and element types,
    # and the lists' lengths, in its own words; None and an empty list are
    # "Inputs are invalid!".)
    _s("inference", "inputs", "list|array|none", None, None, "one array per model input (a single array: a list "
       "of it, warned of; None or no array: refused)"),
    _s("inference", "data_format", "text|list|none", _LAYOUTS, None, "for every input or one per input (None: "
       "\"nhwc\")", entries="text", entry_values=_LAYOUTS, said=_LAYOUT_SAID),
    _s("inference", "inputs_pass_through", "list|array|none", None, None, "per input, 1 hands it to a board "
       "unchanged (None: 0 for each)", entries="flag|integer", entry_values=(0, 1)),
    _s("inference", "get_frame_id", "flag", None, False, "a board appends the frame ids"),
    _s("export_qelv", "path", "file", None, None, "the compiled model's file (ending in \"qelvir\": the "
       "intermediate package)"),
    # (A fragment is written where both lists name tensors.)
    _s("export_qelv", "inputs", "plainlist|none", None, None, "the fragment's input tensors", entries="text",
       typed="The inputs must be a list, please check your inputs list !"),
    _s("export_qelv", "outputs", "plainlist|none", None, None, "the fragment's output tensors", entries="text",
       typed="The outputs must be a list, please check your outputs list !"),
    _s("optimize_onnx", "model", "path", None, None, "the annotated ONNX model's file"),
    _s("optimize_onnx", "optimized_path", "path|none", None, None, "the optimised model's file (None: the "
       "model's name with \"_optimized.onnx\")"),
    _s("optimize_onnx", "passes_enable", "list|none", None, None, "the passes to run (None: all)"),
    _s("optimize_onnx", "inputs_for_dump", "list|none", None, None, "one .npy file per input: the simulator's "
       "tensors are dumped"),
    _s("eval_perf", "is_print", "flag", None, None, "the report is printed too"),
    _s("eval_memory", "is_print", "flag", None, None, "the report is printed too"),
    _s("load_qelv", "path", "file", None, None, "a compiled model's file or an intermediate package"),
    _s("load_qelv", "load_model_in_npu", "flag", None, False, "the file is the board's: it is not looked for "
       "on the host"),
    # (A level's text is the decimal number it writes, as modelseal reads it.)
    _s("get_encrypted_qelv_model", "input_model", "path", None, None, "the compiled model file to seal"),
    _s("get_encrypted_qelv_model", "output_model", "path", None, None, "the sealed model's file"),
    _s("get_encrypted_qelv_model", "crypt_level", "integer|text", (1, 2, 3), None, "the sealing level (a text: "
       "its decimal number, as \"2\" or \"+2\")"),
    _s("environment", "QELV_LOG_LEVEL", "text", ("ERROR", "WARN", "INFO", "DEBUG"), None,
       "the log's level (unset: errors only, a session's verbose chooses)", case=True),
    _s("environment", "QELV_THREADS", "count", range(1, MOST_THREADS + 1), None, "the host runs' threads "
       "(unset: the cores the process may use)"),
    # (libvecmath and the compiler's interpreter read it too, by the same
    # rule and with the same refusal: simd/include/qelv/SimdRule.h.)
    _s("environment", "QELV_SIMD", "text", ("avx512", "avx2", "scalar"), None, "the highest vector "
       "instructions the host kernels take (unset: the best the CPU has)"),
    _s("environment", "QELV_BUILD_TYPE", "text", ("Release", "Debug", "Sanitize"), "Release",
       "setup.sh: how the native libraries are built"),
    _s("environment", "QELV_JOBS", "count", range(1, MOST_JOBS + 1), None, "setup.sh: the build's jobs (unset: "
       "the cores)"),
    _s("environment", "QELV_BUILD_DIR", "path", None, "build", "setup.sh: the native build's folder"),
    _s("environment", "QELV_CACHE", "path", None, "~/.cache/qelv", "setup.sh: the shared cache"),
    _s("environment", "QELV_VENV", "path", None, "$QELV_CACHE/venv", "setup.sh: the Python environment"),
    _s("environment", "QELV_PYTHON", "path", None, None, "setup.sh: the Python the environment is made with"),
    _s("environment", "QELV_SKIP_APT", "text", None, None, "setup.sh: 1 installs no system packages (another "
       "value: they are installed)"),
)


def setting(call, name):
    """The table's entry for ``name`` of ``call``, or None."""
    for entry in SETTINGS:
        if entry.call == call and entry.name == name:
            return entry
    return None


def _chips():
    from qelv.api.qelv_platform import support_soc_npu_target

    return list(support_soc_npu_target)


def _values(entry):
    """The values the entry takes, the chip table's names in place of
    ``CHIPS``."""
    out = []
    for v in entry.values:
        out.extend(_chips() if v == CHIPS else [v])
    return out


def _listed(values):
    shown = [repr(v) for v in values]
    return shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " or " + shown[-1]


def _kind_words(kinds):
    words = [KINDS[k][1] for k in kinds]
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " or " + words[-1]


def _what(value):
    """The kind of ``value`` in words, as a refusal names it."""
    for kind in ("flag", "integer", "number", "text", "list", "array", "none"):
        if KINDS[kind][0](value):
            return "{} ({})".format(KINDS[kind][1], type(value).__name__) if kind != "none" else "None"
    return "a {}".format(type(value).__name__)


def _shown(value, plain=False):
    from qelv.api.qelv_log import shown

    # (A text's repr escapes its line breaks; NumPy's print form of an
    # array held in a list or dict breaks the line: it is joined.)
    return re.sub(r"\n\s*", " ", shown(value, plain=plain))


def _refused(entry, value):
    """Why ``value`` does not fit ``entry``, in one line, or None."""
    where = "{}'s {}".format(entry.call, entry.name) if entry.call != "environment" else entry.name
    fits = [k for k in entry.kinds if KINDS[k][0](value)]
    if not fits:
        if entry.typed:
            return entry.typed
        return "Invalid type of {}: {} is {}, where {} takes {}!".format(
            entry.name, _shown(value), _what(value), where, _kind_words(entry.kinds))
    if entry.entries is not None and _holds_entries(entry, fits, value):
        kinds, values = entry.entries
        for index, item in enumerate(value):
            if not any(KINDS[k][0](item) for k in kinds):
                return "Invalid type of {}[{}]: {} is {}, where an entry of {} takes {}!".format(
                    entry.name, index, _shown(item), _what(item), where, _kind_words(kinds))
            if values is not None and not _taken(item, values, entry.case):
                if entry.said:
                    return entry.said.format(_shown(item, True))
                return "Invalid {}[{}] {}! An entry of {} takes {}.".format(entry.name, index, _shown(item), where,
                                                                            _listed(values))
        return None
    if entry.values is None or fits == ["none"] or fits == ["list"]:
        return None
    taken = _values(entry)
    if not _taken(value, taken, entry.case):
        if entry.said:
            return entry.said.format(_shown(value, True))
        return "Invalid {} {}! {} takes {}.".format(entry.name, _shown(value), where,
                                                    _listed(([None] if "none" in entry.kinds else []) + taken))
    return None


def _holds_entries(entry, fits, value):
    # A list's entries, and a NumPy array's of one axis where the entries
    # are no arrays themselves (inference's single array is one input).
    if "list" in fits or "plainlist" in fits:
        return True
    return "array" in fits and "array" not in entry.entries[0] and getattr(value, "ndim", 0) == 1


def _taken(item, taken, case):
    """Whether ``item`` is one of the values ``taken``."""
    if isinstance(item, str) and not any(isinstance(v, str) for v in taken):
        # Where the values are numbers, a text is the decimal number it
        # writes ("+2", "02": 2), leading zeros however many.
        digits = re.fullmatch(r"\+?0*([0-9]{1,9})", item)
        return digits is not None and int(digits.group(1)) in taken
    if isinstance(item, str):
        # A text of NumPy's (np.str_) is the text it holds.
        fold = str.lower if case else str
        return fold(str(item)) in [fold(v) for v in taken if isinstance(v, str)]
    # (A flag is the number it stands for: True is 1.)
    return any(item == v and (type(item) is type(v) or _integer(item) and _integer(v) or _flag(item) and
                              _integer(v)) for v in taken)


def _environment_shown(value):
    # As the native libraries show it (SimdRule.h's shownSetting), from the
    # bytes the process was given: the first forty, each outside printable
    # ASCII (a control, a byte of a UTF-8 character or of no encoding at all)
    # as '?', and the length of a longer one counted.
    raw = os.fsencode(value)
    cut = "".join(chr(b) if 32 <= b < 127 else "?" for b in raw[:40])
    return '"{}"'.format(cut) + ("... ({} characters)".format(len(raw)) if len(raw) > 40 else "")


def environment_refusal(names=RUN_TIME_ENVIRONMENT, environ=None):
    """Why a setting of the environment (``names``, of ``os.environ`` or
    ``environ``) is not taken, as one line naming the setting, the value and
    what it takes, or None (each unset, or a value it takes). A setting that
    is set takes no empty value, no blanks around it and its values as
    written (in any case where the table says so)."""
    environ = os.environ if environ is None else environ
    for name in names:
        value = environ.get(name)
        if value is None:
            continue
        entry = setting("environment", name)
        if "count" in entry.kinds:
            ok = _count_text(value) and (entry.values is None or _count(value) in entry.values)
            taken = "a whole number from {} to {}, in digits".format(entry.values[0], entry.values[-1])
        else:
            fold = str.lower if entry.case else str
            ok = fold(value) in [fold(v) for v in entry.values]
            taken = "a text: {} or {}{}".format(", ".join(entry.values[:-1]), entry.values[-1],
                                              ", in any case" if entry.case else ", as written here")
        if not ok:
            return "{}={} is refused: {} takes {}, or is unset".format(name, _environment_shown(value), name, taken)
    return None


def argument_refusal(call, name, value):
    """Why ``value`` is not taken as ``call``'s argument ``name``, as one
    line, or None (also where the table has no such argument)."""
    entry = setting(call, name)
    return None if entry is None else _refused(entry, value)


def refusal(call, **given):
    """Why the arguments ``given`` to ``call`` are not taken, as one line,
    or None: the environment's settings read as the package runs first, then
    each argument against its entry of the table (names the table lacks are
    the call's own to check)."""
    why = environment_refusal()
    if why:
        return why
    for name, value in given.items():
        why = argument_refusal(call, name, value)
        if why:
            return why
    return None


def markdown():
    """The table as the README's Markdown table."""
    lines = ["| Call | Setting | Type | Values | Default |", "|---|---|---|---|---|"]
    for e in SETTINGS:
        if e.values is None:
            values = e.about
        elif isinstance(e.values, range):
            values = "{} to {}: {}".format(e.values[0], e.values[-1], e.about)
        else:
            shown = ", ".join("a chip ({})".format(", ".join(_chips())) if v == CHIPS else "`{!r}`".format(v)
                              for v in e.values)
            values = shown + (" (any case)" if e.case else "") + ": " + e.about
        if e.entries is not None:
            kinds, taken = e.entries
            values += "; each entry: {}{}".format(" or ".join(KINDS[k][1] for k in kinds), "" if taken is None else
                                                  ", " + ", ".join("`{!r}`".format(v) for v in taken))
        default = "" if e.default is None and e.call == "environment" else "`{!r}`".format(e.default)
        kinds = " or ".join(KINDS[k][1] for k in e.kinds)
        lines.append("| {} | `{}` | {} | {} | {} |".format(e.call, e.name, kinds, values.replace("|", "\\|"),
                                                           default))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    import sys

    from qelv.api.script_args import script_arguments

    script_arguments(__doc__, usage="python -m qelv.api.settings_table", script="qelv.api.settings_table")
    sys.stdout.write(markdown())
