"""The test script refuses to run without the native libraries: a Python-only
run would skip half the suite and still pass."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_test_script_fails_when_the_compiler_library_is_missing(tmp_path):
    env = dict(os.environ, QELV_LIBQELVC=str(tmp_path / "libqelvc.so"))
    r = subprocess.run([os.path.join(ROOT, "scripts", "test"), "-q", "-k", "nothing"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert "the native build is missing" in r.stderr and str(tmp_path / "libqelvc.so") in r.stderr
    assert "== Python tests" not in r.stdout
