"""The test script refuses to run without the native libraries: a Python-only
run would skip half the suite and still pass. The build's copy of generated
modules into the package leaves the other generators' modules there."""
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
