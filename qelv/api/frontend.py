"""The user-facing front: ``QELV``, a thin layer over ``QELVBase``.

A script deploys a model in a few lines::

    from qelv import QELV

    q = QELV(verbose=True)
    q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[255, 255, 255]])
    q.load_onnx("model.onnx")
    q.build(do_quantization=True, dataset="dataset.txt")
    q.export_qelv("model.qelv")
    q.release()

``config`` takes keyword arguments, fills in the defaults below for the rest
and hands the configuration namespace to ``QELVBase.config``. Every other call
is forwarded unchanged. The step methods return 0 on success and -1 on
failure, with the reason in the log.
"""

import argparse
import os

from qelv.api.qelv_log import QELVError, qelvLog, set_log_level_and_file_path
from qelv.api.config_defaults import CONFIG_DEFAULTS


def make_config(**kwargs):
    """The configuration namespace: ``CONFIG_DEFAULTS`` updated by ``kwargs``.
    An unknown name is refused with the list of known ones."""
    unknown = sorted(set(kwargs) - set(CONFIG_DEFAULTS))
    if unknown:
        qelvLog.e(
            "Unknown config argument(s): {}. Known arguments: {}.".format(
                ", ".join(unknown), ", ".join(CONFIG_DEFAULTS)
            )
        )
    values = dict(CONFIG_DEFAULTS)
    values.update({name: _own_value(value) for name, value in kwargs.items()})
    for name in ("mean_values", "std_values"):
        values[name] = _uniform_numbers(values[name])
    return argparse.Namespace(**values)


def _own_value(value):
    """The session's own copy of a configuration value: lists, tuples and
    dictionaries copied (the caller's objects are never changed), a NumPy
    array as the nested list of the Python numbers it holds, a NumPy scalar
    as its Python number; anything else as it is."""
    import numpy as np

    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, list):
        return [_own_value(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_own_value(v) for v in value)
    if isinstance(value, dict):
        return {k: _own_value(v) for k, v in value.items()}
    return value


def _uniform_numbers(values):
    """Mean or std values as written in a script, such as
    [[123.68, 116, 103.94]]: the integers of an input that also holds
    floating-point numbers become floating-point numbers (the session takes
    one kind of number per input). Other values stay as they are, for the
    session's checks."""
    if not isinstance(values, list):
        return values

    def one(entry):
        if not isinstance(entry, list):
            return entry
        kinds = {type(v) for v in entry}
        if float in kinds and kinds <= {int, float}:
            return [float(v) for v in entry]
        return entry

    if values and not any(isinstance(v, list) for v in values):
        return one(values)
    return [one(v) for v in values]


# The public calls of a session besides those defined below.
STEPS = (
    "load_tensorflow", "load_tflite", "load_pytorch", "load_caffe", "load_darknet", "load_mxnet",
    "load_qelv", "hybrid_quantization_step1", "hybrid_quantization_step2", "export_qelv",
    "init_runtime", "accuracy_analysis", "optimize_onnx",
)
FORWARDED = STEPS + (
    "get_encrypted_qelv_model", "inference", "eval_perf", "eval_memory", "list_devices", "get_sdk_version",
    "format_perf_detail", "format_memory_detail",
)


class QELV:
    """One conversion session. ``verbose``: False (warnings), True (info) or
    "debug" (everything, plus debug check files); ``verbose_file``: a log file
    that receives the same lines."""

    def __init__(self, verbose=False, verbose_file=None):
        from qelv.api.settings_table import refusal as argument_refusal

        # The environment's settings and the arguments first, before the
        # session's modules load. (The logger is not set yet: the refusal is
        # the error's text alone.)
        refusal = argument_refusal("QELV", verbose=verbose, verbose_file=verbose_file)
        if refusal:
            raise ValueError(refusal)
        from qelv.api.qelv_base import QELVBase
        from qelv.api.qelv_utils import ReadRecord

        set_log_level_and_file_path(verbose, verbose_file)
        root_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.qelv_base = QELVBase(root_dir, verbose)
        # The files this session reads, which none of its writers replaces;
        # another session's in this process do not bind it.
        self._reads = ReadRecord()

    def _step(self, call, *args, **kwargs):
        # A step reports a refused argument by raising after logging the
        # reason; scripts get -1 from every step that fails. A ValueError
        # that no check of the toolkit raised has logged nothing: it is
        # logged here, named after the step, before the -1.
        from qelv.api.qelv_utils import session_reads

        try:
            with session_reads(self._reads):
                return call(*args, **kwargs)
        except QELVError:
            return -1
        except ValueError as err:
            import traceback

            name = getattr(call, "__name__", "step")
            qelvLog.e("{}: {}: {}".format(name, type(err).__name__, " ".join(str(err).split())[:400] or "(no text)"),
                      False, show_func=False)
            for line in traceback.format_exc().split("\n"):
                if line:
                    qelvLog.d(line)
            return -1

    def config(self, **kwargs):
        """Sets the target chip and pre-processing; see ``CONFIG_DEFAULTS``
        for the names. Returns 0, or -1 with the reason logged."""
        def config():
            return self.qelv_base.config(make_config(**kwargs))
        return self._step(config)

    def load_onnx(self, model, inputs=None, input_size_list=None, outputs=None):
        """Loads an ONNX model, optionally cut to the tensors ``inputs`` (with
        their shapes in ``input_size_list``) and ``outputs``."""
        return self._step(self.qelv_base.load_onnx, model, inputs, input_size_list, outputs)

    def build(self, do_quantization=True, dataset=None, expand_batch_size=-1):
        """Optimises, quantises (by calibration over the ``dataset`` list) and
        compiles the loaded model."""
        return self._step(self.qelv_base.build, do_quantization, dataset, expand_batch_size)

    def release(self):
        return self.qelv_base.release()

    def __getattr__(self, name):
        # The other public calls go to the session unchanged.
        if name not in FORWARDED:
            raise AttributeError("'QELV' object has no attribute '{}'".format(name))
        base = self.__dict__.get("qelv_base")
        if base is not None and hasattr(base, name):
            call = getattr(base, name)
            if name in STEPS:
                return lambda *args, **kwargs: self._step(call, *args, **kwargs)
            return call

        def unavailable(*args, **kwargs):
            qelvLog.e("'{}' is not available in this version of the toolkit!".format(name), _abort=False)
            return -1

        return unavailable
