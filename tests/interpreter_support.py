"""Host runs of the compiler's interpreter for tests (libqelvc._interpreter):
a model is read, lowered, laid out in memory and run on given inputs, and the
graph outputs come back as NumPy arrays."""
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(__file__))
from test_lowering import _LIB  # noqa: E402  (one copy of the library per process)

INTERP = _LIB._interpreter if _LIB is not None else None

V2, LITE, T3, T4 = 0x46495245, 0, 0x54524548, 0x54524549

DTYPES = {1: np.float32, 2: np.uint8, 3: np.int8, 5: np.int16, 6: np.int32, 7: np.int64,
          9: np.bool_, 10: np.float16}
CODES = {np.dtype(v): k for k, v in DTYPES.items()}


def code_of(array):
    return CODES[np.asarray(array).dtype]


def packed(array):
    a = np.ascontiguousarray(array)
    return (a.tobytes(), code_of(a), list(a.shape))


def model_bytes(model, infer=True):
    if isinstance(model, bytes):
        return model
    if infer:
        model = onnx.shape_inference.infer_shapes(model)
    return model.SerializeToString()


def run(model, inputs, overrides=None, setting=1, target=V2, log_level=-1, infer=True,
        details=None, normalizations=None, compress=False, runs=1, fuse=False):
    """(status, error, {output name: array}) of one host run. overrides:
    {tensor name: {"kind", "scale", "zero_point", "qmethod", "qcoeff", "dims",
    "data" (an array)}}; details: a dict that receives the whole record
    (normalisations, dumps and reports seen by the run's stand-ins); runs: the
    interpreter pass runs the one module that many times (the outputs are the
    last run's, details["each_run_seconds"] the time of each); fuse: the
    operator pairs the NPU runs as one are fused first, as a build fuses them
    before its host run."""
    spec = {}
    for name, o in (overrides or {}).items():
        o = dict(o)
        if "data" in o:
            o["data"] = np.ascontiguousarray(o["data"]).tobytes()
        spec[name] = o
    r = INTERP.run(model_bytes(model, infer), {k: packed(v) for k, v in inputs.items()}, spec,
                   setting, target, log_level, normalizations or {}, compress, runs, fuse)
    if details is not None:
        details.update(r)
    outputs = {}
    for name, (raw, code, dims) in r["outputs"].items():
        dtype = DTYPES[code]
        n = int(np.prod(dims)) if dims else 1
        outputs[name] = np.frombuffer(raw, dtype=dtype)[:n].reshape(dims).copy()
    return r["status"], r["error"], outputs
