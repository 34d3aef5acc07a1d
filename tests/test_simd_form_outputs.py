"""The host outputs of the bundled example and of two light models
(SqueezeNet, ShuffleNet; float and int8 builds for zq1530, on the compiler's
host simulation and on the quantisation simulator), on their inputs and on
copies that hold NaNs of many payloads, infinities, signed zeros and
denormals, have the same hashes under every SIMD form this processor has as
under the scalar form:
bench/host_output_hashes.py --forms, each form in a child process with
QELV_SIMD set to it (a form the processor lacks is reported as not run)."""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HASHES = os.path.join(ROOT, "bench", "host_output_hashes.py")
MODELS = ["squeezenet", "shufflenet", "example"]


def test_every_simd_form_gives_the_scalar_forms_output_bits(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + sys.path))
    for name in ("QELV_SIMD", "QELV_INTERPRETER_NO_AVX512", "QELV_VECMATH_NO_AVX512"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, HASHES, "--forms", "avx512,avx2,scalar"] + MODELS, cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=1800)
    out = done.stdout
    assert done.returncode == 0, out[-4000:] + done.stderr[-2000:]
    ran = re.findall(r"^form (\w+): libqelvc ran (\w+), libvecmath ran (\w+)$", out, re.M)
    # Each child ran the form it was given, in both libraries, and scalar among them.
    assert ran and all(f == a == b for f, a, b in ran) and ("scalar", "scalar", "scalar") in ran, out[-4000:]
    forms = ", ".join(f for f, _, _ in ran)
    # 3 models x float and int8 x two host targets x the input and its two
    # copies with NaNs of many payloads, infinities, signed zeros and denormals.
    assert "36 of 36 outputs give the same hashes under {}".format(forms) in out, out[-4000:]
    assert len(re.findall(r"^\S+/(float|int8)/\S+/(nan|tiny)-inputs +[0-9a-f]{16} ", out, re.M)) == 24, out[-4000:]
    assert not re.search(r"^\S+/\S+/\S+ .*(build failed|no result|calls differ)", out, re.M), out[-4000:]
