"""The thread counts of the ONNX Runtime sessions that the toolkit makes,
and the work below which a session runs on one thread. The reference
session, the simulator, the calibration and the custom operators' reference
runs take them from here; of the package it imports the settings table
alone, whose rule of ``QELV_THREADS`` it follows."""

import os

from qelv.api.settings_table import environment_refusal

# A session whose run takes fewer multiply-adds than this runs on one thread.
SMALL_WORK = 2e7


def runtime_threads():
    """The threads of the ONNX Runtime sessions that the toolkit makes (the
    quantisation simulator, the reference runs, the calibration, the
    folding): ``QELV_THREADS`` where it is set (a value the settings table
    takes; another is refused with its line), else the CPUs that the process may run on (its affinity mask, not the
    machine's core count)."""
    refusal = environment_refusal(("QELV_THREADS",))
    if refusal:
        raise ValueError(refusal)
    chosen = os.environ.get("QELV_THREADS")
    if chosen is not None:
        return int(chosen.lstrip("0"))
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def set_runtime_threads(options, threads=None):
    """Sets the thread counts of the ONNX Runtime ``SessionOptions``:
    ``threads`` intra-op threads (default ``runtime_threads()``) and one
    inter-op thread (the sessions run their nodes in sequence). Left at 0,
    ONNX Runtime sizes each session's pool by the machine's cores, whatever
    the process's mask. The runtime's process-wide pools are not taken: once
    they exist, every session of the process must take them, the host
    program's as well. Returns ``options``."""
    options.intra_op_num_threads = runtime_threads() if threads is None else threads
    options.inter_op_num_threads = 1
    return options
