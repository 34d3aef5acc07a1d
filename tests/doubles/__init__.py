"""Small shared test doubles: a capture of the package log, the configuration
namespace the front module builds, a stand-in for the compiler module
``libqelvc`` and a way to put stand-in pipeline stages under their module
names."""

import logging
import re
import sys
import types
from types import SimpleNamespace

import pytest

from qelv.api.qelv_log import QELVLog

_ANSI = re.compile(r"\x1b\[[0-9;]*m")


class LogCapture(logging.Handler):
    """Collects the package logger's lines as (level name, plain text)."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self.raw = []

    def emit(self, record):
        self.raw.append(record.getMessage())
        self.records.append((record.levelname, _ANSI.sub("", record.getMessage())))

    def lines(self, level=None):
        return [m for lv, m in self.records if level is None or lv == level]

    def has(self, text, level=None):
        return any(text in m for m in self.lines(level))

    def count(self, text, level=None):
        return sum(text in m for m in self.lines(level))


@pytest.fixture
def qlog():
    cap = LogCapture()
    QELVLog.logger.addHandler(cap)
    try:
        yield cap
    finally:
        QELVLog.logger.removeHandler(cap)


def make_args(**overrides):
    """The configuration namespace with the front module's defaults."""
    values = dict(
        target_platform="zq1530",
        mean_values=None,
        std_values=None,
        quant_img_RGB2BGR=False,
        optimization_level=3,
        quantized_algorithm="normal",
        quantized_dtype="asymmetric_quantized-8",
        quantized_method="channel",
        float_dtype="float16",
        custom_string=None,
        inputs_yuv_fmt=None,
        compress_weight=False,
        single_core_mode=False,
        remove_weight=False,
    )
    values.update(overrides)
    return SimpleNamespace(**values)


def install_module(monkeypatch, name, **attrs):
    """Puts a module with ``attrs`` into ``sys.modules`` under ``name`` for the
    test's duration and returns it."""
    mod = types.ModuleType(name)
    for k, v in attrs.items():
        setattr(mod, k, v)
    monkeypatch.setitem(sys.modules, name, mod)
    return mod


class FakeConfig:
    def __init__(self):
        self.target = ""
        self.request_type = ""
        self.dump_dir = ""
        self.optimize_options = ""
        self.verbose_level = 0


class FakeNormalize:
    def __init__(self):
        self.channel_means = []
        self.channel_stds = []
        self.channel_orders = []


class FakeModel:
    def __init__(self):
        self.onnx_model = b""
        self.qelv_model = b""
        self.onnx_path = ""

    def handed(self):
        """The serialised model the build was given: its bytes, or else the
        contents of the saved file it names."""
        if self.onnx_model or not self.onnx_path:
            return self.onnx_model
        with open(self.onnx_path, "rb") as f:
            return f.read()


def fake_libqelvc(monkeypatch, build, file_path):
    """Installs a stand-in ``libqelvc`` whose ``build(config, norm, model)`` is
    ``build`` and whose module file is ``file_path``. Every call is recorded
    in the module's ``calls`` list as (config, norm, model)."""
    calls = []

    def _build(config, norm, model):
        calls.append((config, norm, model))
        return build(config, norm, model)

    return install_module(
        monkeypatch,
        "libqelvc",
        __file__=file_path,
        Config=FakeConfig,
        Normalize=FakeNormalize,
        Model=FakeModel,
        build=_build,
        calls=calls,
    )
