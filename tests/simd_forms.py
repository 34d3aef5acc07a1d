"""libvecmath's vector forms in tests: each form that this processor has is
run in a child process with QELV_SIMD set to it, and compared bit for bit
with the scalar loops, the last form every processor has."""

import os
import subprocess
import sys

import numpy as np
import pytest

import qelv  # noqa: F401 - puts the native module directory on the search path
import libvecmath

# The forms above the scalar one, highest first.
VECTOR_FORMS = ("avx512", "avx2")


def processor_forms():
    """The forms this processor can run, highest first."""
    order = VECTOR_FORMS + ("scalar",)
    return order[order.index(libvecmath.cpu_simd_form()):]


def require_form(form):
    """Skips the test where this processor cannot run ``form``."""
    if form not in processor_forms():
        pytest.skip("this processor has no {} form (it has {})".format(form, ", ".join(processor_forms())))


def run_in_form(tmp_path, form, cases, loop):
    """The arrays ``out`` that the code ``loop`` leaves from the arrays
    ``cases`` (as ``d``), run in a child process on libvecmath's ``form``
    (which the child checks it runs)."""
    np.savez(tmp_path / "cases.npz", **cases)
    done_at = tmp_path / "{}.npz".format(form)
    child = ("import sys\nimport numpy as np\nimport qelv.api.simulator\nimport libvecmath\n"
             "assert libvecmath.simd_form() == sys.argv[3], libvecmath.simd_form()\n"
             "d = np.load(sys.argv[1])\nout = {}\n" + loop + "np.savez(sys.argv[2], **out)\n")
    env = dict(os.environ, QELV_SIMD=form, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("QELV_VECMATH_NO_AVX512", None)
    done = subprocess.run([sys.executable, "-c", child, str(tmp_path / "cases.npz"), str(done_at), form],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    with np.load(done_at) as f:
        return {k: f[k] for k in f.files}


def assert_same_bits(got, want):
    """The two dicts of arrays hold the same names, and under each the same
    shape, element type and bytes."""
    assert sorted(got) == sorted(want)
    for key in want:
        a, b = np.asarray(got[key]), np.asarray(want[key])
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes(), key


def form_and_scalar(tmp_path, form, cases, loop):
    """run_in_form's arrays on ``form`` (skipped where the processor lacks
    it), after checking that the scalar form leaves the same bits."""
    require_form(form)
    got = run_in_form(tmp_path, form, cases, loop)
    assert_same_bits(got, run_in_form(tmp_path, "scalar", cases, loop))
    return got
