"""What the benchmarks share: the compiler library of this tree and the
onnx package's light architecture models."""

import glob
import os
import sys

import onnx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIGHT_DIR = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")


def load_libqelvc():
    """The libqelvc module built into this tree (stops the benchmark with a
    message when ./setup.sh has not built it)."""
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(ROOT, "qelv", "api", "lib", "*", tag, "libqelvc*.so"))
    if not found:
        raise SystemExit("libqelvc is not built (run ./setup.sh)")
    sys.path.insert(0, os.path.dirname(found[0]))
    import libqelvc

    return libqelvc


def light_models():
    """Paths of the light architecture models, sorted."""
    return sorted(glob.glob(os.path.join(LIGHT_DIR, "light_*.onnx")))


def ort_one_thread(model_bytes):
    """An ONNX Runtime session of the CPU provider with one intra- and one
    inter-op thread (the peer the benchmarks measure beside ours)."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.log_severity_level = 3
    return ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])
