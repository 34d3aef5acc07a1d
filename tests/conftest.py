import os

import pytest


@pytest.fixture(autouse=True)
def _run_in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own scratch directory: the toolkit writes check
    files into the working directory."""
    monkeypatch.chdir(tmp_path)
    yield
