"""MXNet (symbol JSON and parameters) to ONNX.

MXNet 1.9 imports only with NumPy 1.23 or older, so it lives in a side
environment of its own (made by the set-up script) and runs as a child
process: ``export_model`` converts a model with MXNet's own ONNX exporter at
opset 12, and ``run_model`` runs it forward once for the load check. The side
interpreter is ``$QELV_MXNET_PYTHON``, else ``bin/python`` of
``$QELV_MXNET_VENV``, else of ``$QELV_CACHE/venv-mxnet`` (``$QELV_CACHE``
defaults to ``~/.cache/qelv``). Paths and shapes reach the child as JSON on
its standard input, never through a shell.
"""

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

# The ONNX opset of the converted model.
OPSET = 12
# Seconds a child may take.
TIMEOUT = 600

_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_mxnet_child.py")


class MXNetError(RuntimeError):
    """MXNet is not available, or it failed on the model."""


def mxnet_python():
    """The side interpreter that has MXNet, or None."""
    explicit = os.environ.get("QELV_MXNET_PYTHON")
    if explicit:
        return explicit
    venv = os.environ.get("QELV_MXNET_VENV") or os.path.join(
        os.environ.get("QELV_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "qelv"), "venv-mxnet")
    path = os.path.join(venv, "bin", "python")
    return path if os.path.exists(path) else None


def _unavailable(detail):
    return MXNetError(
        "MXNet cannot be imported: {}. MXNet 1.9.1 needs NumPy 1.23 and runs from its own environment; run "
        "./setup.sh to create it, or set QELV_MXNET_PYTHON to an interpreter that has mxnet.".format(detail))


def _call(request):
    """Runs one request in the side interpreter; returns its JSON reply."""
    py = mxnet_python()
    if py is None:
        raise _unavailable("no MXNet environment was found")
    if not os.path.exists(py):
        raise _unavailable("the interpreter {} does not exist".format(py))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.setdefault("MXNET_ENGINE_TYPE", "NaiveEngine")
    try:
        proc = subprocess.run([py, "-I", _CHILD], input=json.dumps(request), capture_output=True, text=True,
                              timeout=TIMEOUT, env=env, check=False)
    except subprocess.TimeoutExpired:
        raise MXNetError("MXNet did not finish {} within {} s".format(request["action"], TIMEOUT)) from None
    except OSError as err:
        raise _unavailable("the interpreter {} cannot be started ({})".format(py, err)) from None
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        tail = "\n".join(proc.stderr.strip().splitlines()[-15:])
        raise MXNetError("The MXNet child process ended with status {} and no answer:\n{}".format(proc.returncode, tail))
    reply = json.loads(lines[-1])
    if reply.get("status") == "no-mxnet":
        raise _unavailable(reply.get("message", ""))
    if reply.get("status") != "ok":
        raise MXNetError(reply.get("message", "MXNet failed"))
    return reply


def export_model(sym, params, in_shapes, in_types, onnx_file_path):
    """Converts the MXNet model (symbol file ``sym``, parameter file ``params``)
    with input shapes ``in_shapes`` (one tuple per input) and element type
    ``in_types`` to the ONNX file ``onnx_file_path`` (opset 12)."""
    shapes = [[int(d) for d in shape] for shape in in_shapes]
    dtype = np.dtype(in_types).name
    _call({"action": "export", "symbol": os.path.abspath(sym), "params": os.path.abspath(params),
           "shapes": shapes, "dtype": dtype, "output": os.path.abspath(onnx_file_path), "opset": OPSET})
    return onnx_file_path


def run_model(sym, params, input_names, data):
    """Runs the MXNet model once as a Gluon ``SymbolBlock`` with inputs
    ``input_names`` on the array ``data``; returns its output array."""
    with tempfile.TemporaryDirectory(prefix="qelv_mxnet_") as tmp:
        inp = os.path.join(tmp, "input.npy")
        out = os.path.join(tmp, "output.npy")
        np.save(inp, np.ascontiguousarray(data))
        _call({"action": "run", "symbol": os.path.abspath(sym), "params": os.path.abspath(params),
               "input_names": list(input_names), "input": inp, "output": out})
        return np.load(out, allow_pickle=False)


if __name__ == "__main__":  # pragma: no cover - a developer's probe
    print(mxnet_python() or "no MXNet environment", file=sys.stderr)
