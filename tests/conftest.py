import functools
import warnings

import pytest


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
