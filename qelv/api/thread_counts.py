"""The thread counts of the ONNX Runtime sessions that the toolkit makes,
and the work below which a session runs on one thread. The reference
session, the simulator, the calibration and the custom operators' reference
runs take them from here; it imports nothing of the package."""

import os

# A session whose run takes fewer multiply-adds than this runs on one thread.
SMALL_WORK = 2e7


def threads_refusal():
    """The message refusing the setting ``QELV_THREADS``, or None (unset, or
    a whole number of at least 1). The session's ``config`` asks it, so that
    a wrong setting is said before any work, not at the first session."""
    chosen = os.environ.get("QELV_THREADS", "").strip()
    if chosen and (not chosen.isdigit() or int(chosen) < 1):
        raw = os.environ["QELV_THREADS"]
        shown = raw if len(raw) <= 40 else raw[:40] + "... ({} characters)".format(len(raw))
        return ("The setting QELV_THREADS={!r} must be a whole number of at least 1 (unset: as many threads as the "
                "process may use CPUs)!".format(shown))
    return None


def runtime_threads():
    """The threads of the ONNX Runtime sessions that the toolkit makes (the
    quantisation simulator, the reference runs, the calibration, the
    folding): ``QELV_THREADS`` where it is set (a whole number of at least
    1), else the CPUs that the process may run on (its affinity mask, not the
    machine's core count)."""
    refusal = threads_refusal()
    if refusal:
        raise ValueError(refusal)
    chosen = os.environ.get("QELV_THREADS", "").strip()
    if chosen:
        return int(chosen)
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
