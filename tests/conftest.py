import functools
import importlib.util
import logging
import os
import sys
import warnings

import pytest


class LogRecords(logging.Handler):
    """The messages the package logged while a test ran."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))

    def text(self, level=None):
        """The messages, one a line; only those of ``level`` when given."""
        return "\n".join(m for lv, m in self.records if level is None or lv == level)


@pytest.fixture
def log():
    from qelv.api.qelv_log import qelvLog

    rec = LogRecords()
    qelvLog.logger.addHandler(rec)
    yield rec
    qelvLog.logger.removeHandler(rec)


@pytest.fixture(autouse=True)
def _run_in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own scratch directory: the toolkit writes check
    files into the working directory."""
    monkeypatch.chdir(tmp_path)
    yield


@functools.lru_cache(maxsize=None)
def onnx_test_cases(kind="node"):
    """The test cases that the onnx package ships (models with their input and
    output data sets), loaded once per test run and shared by all test files."""
    from onnx.backend.test.loader import load_model_tests

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tuple(load_model_tests(kind=kind))


@pytest.fixture(scope="session")
def node_cases():
    """The onnx package's operator test cases."""
    cases = list(onnx_test_cases("node"))
    assert len(cases) > 1000
    return cases


def libqelvc_path():
    """Where the compiler library is: QELV_LIBQELVC names another build of it
    (a developer's own build directory); by default the packaged one."""
    from qelv.api import qelv_platform as qp

    return os.environ.get("QELV_LIBQELVC") or qp.get_qelv_lib_path("libqelvc")


def load_libqelvc():
    """The compiler library as a Python module, or None when it is not built.
    One copy per process: two copies would register the ONNX protobuf
    messages twice."""
    if "libqelvc" in sys.modules:
        return sys.modules["libqelvc"]
    path = libqelvc_path()
    if not os.path.exists(path):
        return None
    from qelv.api.qelv_platform import native_import_flags

    spec = importlib.util.spec_from_file_location("libqelvc", path)
    lib = importlib.util.module_from_spec(spec)
    with native_import_flags():
        spec.loader.exec_module(lib)
    sys.modules["libqelvc"] = lib
    return lib
