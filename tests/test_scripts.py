"""The test script refuses to run without the native libraries: a Python-only
run would skip half the suite and still pass. The build's copy of generated
modules into the package leaves the other generators' modules there."""
import os
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_test_script_fails_when_the_compiler_library_is_missing(tmp_path):
    env = dict(os.environ, QELV_LIBQELVC=str(tmp_path / "libqelvc.so"))
    r = subprocess.run([os.path.join(ROOT, "scripts", "test"), "-q", "-k", "nothing"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1
    assert "the native build is missing parts" in r.stderr and str(tmp_path / "libqelvc.so") in r.stderr
    assert "== Python tests" not in r.stdout


@pytest.mark.parametrize("script, args", [("test", ["-q", "-k", "nothing"]), ("python", ["-c", "pass"])])
@pytest.mark.parametrize("jobs", ["bogus", "0", "1025", "99999999999999999999"])
def test_the_scripts_take_the_jobs_setting_as_the_set_up_takes_it(tmp_path, script, args, jobs):
    """QELV_JOBS of another value is refused in the set-up's words before
    anything runs, where scripts/test ended in a shell error part-way and
    any number of jobs was taken."""
    env = dict(os.environ, QELV_JOBS=jobs)
    r = subprocess.run([os.path.join(ROOT, "scripts", script)] + args, env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=120)
    assert (r.returncode, r.stdout, os.listdir(tmp_path)) == (2, "", [])
    assert r.stderr == "[{}] error: QELV_JOBS={} is not a setting it takes: QELV_JOBS takes a whole number from 1 " \
                       "to 1024\n".format(script, jobs)


_STUB = """
#include <Python.h>
static struct PyModuleDef m = {PyModuleDef_HEAD_INIT, "libqelvc", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_libqelvc(void) {
  PyObject* mod = PyModule_Create(&m);
  PyModule_AddObject(mod, "_model", PyDict_New());  /* one entry of the seven */
  return mod;
}
"""


def test_the_test_script_fails_on_a_compiler_library_without_its_entries(tmp_path):
    """A libqelvc that loads but lacks the entries the tests call (a build
    without them) fails the run, each missing entry named."""
    import shutil
    import sysconfig

    import pytest

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    (tmp_path / "stub.c").write_text(_STUB)
    lib = tmp_path / "libqelvc.so"
    subprocess.run([cc, "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], str(tmp_path / "stub.c"),
                    "-o", str(lib)], check=True, capture_output=True, timeout=120)
    env = dict(os.environ, QELV_LIBQELVC=str(lib))
    r = subprocess.run([os.path.join(ROOT, "scripts", "test"), "-q", "-k", "nothing"], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    for entry in ("emission entry (_emit)", "NPU passes entry (_npu)", "register-task entry (_regtask)",
                  "lowering entry (_lowering)", "IR test entry (_testing)", "target_params entry (_backend"):
        assert "libqelvc has no " + entry in r.stderr, r.stderr
    assert "(_model)" not in r.stderr and "== Python tests" not in r.stdout


def test_every_part_the_tests_need_is_named_when_missing(tmp_path, monkeypatch):
    """modelseal, devbridge, the emulated device and the libraries: each one
    missing is a line of the check the test script makes."""
    import build_parts

    assert build_parts.missing_parts() == []  # this build is complete
    parts = build_parts.programs()
    for what, _ in parts:
        gone = [(w, str(tmp_path / "gone") if w == what else p) for w, p in parts]
        monkeypatch.setattr(build_parts, "programs", lambda gone=gone: gone)
        if what == "libqelvc":
            monkeypatch.setattr(build_parts, "libqelvc_path", lambda: str(tmp_path / "gone"))
        assert build_parts.missing_parts() == ["no {} ({})".format(what, tmp_path / "gone")], what
        monkeypatch.undo()


def test_the_model_readers_copy_keeps_the_other_generated_modules(tmp_path):
    """The build copies the model table's generated readers into the package
    and removes readers of tables the schema no longer has; the modules that
    other generators write there (the target description, the optimiser's
    pass lists) and the package's own stay."""
    import shutil

    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "ConvParams.py").write_text("new\n")
    kept = ["__init__.py", "Model.py", "TargetDescription.py", "OptimizerPasses.py"]
    for name in kept + ["DroppedTable.py"]:
        (dst / name).write_text("old\n")
    script = os.path.join(ROOT, "compiler", "model", "schema", "copy_python.cmake")
    subprocess.run([shutil.which("cmake"), "-DSRC=" + str(src), "-DDST=" + str(dst), "-P", script],
                   check=True, capture_output=True, timeout=60)
    assert sorted(os.listdir(dst)) == sorted(kept + ["ConvParams.py"])
    assert (dst / "ConvParams.py").read_text() == "new\n"
