"""The native build's CMake files work with every CMake of the machine that
is at least the least version that the tree names (cmake_minimum_required):
the one that the set-up installs (Debian's, /usr/bin/cmake) as well as one
that the user put before it on PATH. The build configures (the settings that
the set-up finds, the interpreter, pybind11's CMake files and the ONNX build,
are those of the build's cache; the libraries would be placed in the test's
own folder), and the script that copies the model table's Python modules
into the package runs."""
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QELV_BUILD_DIR") or os.path.join(ROOT, "build")
CACHE = os.path.join(BUILD, "CMakeCache.txt")
SETTINGS = ("Python_EXECUTABLE", "pybind11_DIR", "QELV_ONNX_PREFIX")


def _version(text):
    return tuple(int(v) for v in text.split("."))


with open(os.path.join(ROOT, "CMakeLists.txt")) as _f:
    LEAST = _version(re.search(r"^cmake_minimum_required\(VERSION ([0-9.]+)", _f.read(), re.M).group(1))


def _cmakes():
    """(version, path) of each CMake on PATH and of Debian's, one of each
    version."""
    found = {}
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/bin"]:
        path = os.path.join(folder or ".", "cmake")
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            continue
        try:
            said = subprocess.run([path, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        m = re.match(r"cmake version ([0-9]+(?:\.[0-9]+)*)", said)
        if m:
            found.setdefault(m.group(1), path)
    return sorted(found.items(), key=lambda item: _version(item[0]))


def _settings():
    with open(CACHE) as f:
        text = f.read()
    return ["-D{}={}".format(name, m.group(1)) for name in SETTINGS
            for m in [re.search(r"^{}:[A-Z]+=(.*)$".format(re.escape(name)), text, re.M)] if m]


CMAKES = _cmakes()


def _supported(version, cmake):
    if _version(version) < LEAST:
        pytest.skip("CMake {} at {} is older than the tree's least".format(version, cmake))


EACH_CMAKE = pytest.mark.parametrize("version, cmake", CMAKES, ids=[version for version, _ in CMAKES])


@pytest.mark.skipif(not os.path.exists(CACHE), reason="needs the native build's CMakeCache.txt")
@EACH_CMAKE
def test_the_native_build_configures_with_each_cmake_of_the_machine(tmp_path, version, cmake):
    _supported(version, cmake)
    placed = str(tmp_path / "placed")
    done = subprocess.run([cmake, "-S", ROOT, "-B", str(tmp_path / "build"), "-G", "Ninja",
                           "-DCMAKE_BUILD_TYPE=Release", "-DQELV_LIB_OUTPUT_DIR=" + placed,
                           "-DQELV_DEVICE_DOUBLE_DIR=" + placed] + _settings(),
                          cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    errors = re.findall(r"^CMake Error.*\n(?:  .*\n)*", done.stdout, re.M)
    assert done.returncode == 0 and not errors, "CMake {} ({}): {}".format(
        version, cmake, "".join(errors[:3]) or done.stdout[-2000:])


@EACH_CMAKE
def test_the_model_table_s_modules_are_copied_into_a_package_that_has_some(tmp_path, version, cmake):
    """A module of a table that the schema no longer has goes, one that it
    still has is replaced, a new one comes, and the package's own stay."""
    _supported(version, cmake)
    made, package = tmp_path / "made", tmp_path / "package"
    made.mkdir()
    package.mkdir()
    for name, text in [("Kept.py", "new = 1\n"), ("Added.py", "added = 1\n"), ("Model.py", "generated\n")]:
        (made / name).write_text(text)
    own = {name: "# the package's own\n" for name in ("__init__.py", "Model.py", "TargetDescription.py",
                                                      "OptimizerPasses.py")}
    for name, text in dict(own, **{"Kept.py": "old = 1\n", "Gone.py": "gone = 1\n"}).items():
        (package / name).write_text(text)
    done = subprocess.run([cmake, "-DSRC=" + str(made), "-DDST=" + str(package), "-P",
                           os.path.join(ROOT, "compiler", "model", "schema", "copy_python.cmake")],
                          cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, "CMake {} ({}): {}".format(version, cmake, done.stdout[-2000:])
    assert {p.name: p.read_text() for p in package.iterdir()} == dict(own, **{"Kept.py": "new = 1\n",
                                                                             "Added.py": "added = 1\n"})
