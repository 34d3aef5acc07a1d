"""The defaults of the configuration namespace (``CONFIG_DEFAULTS``), which
the front end (``frontend.config``, which re-exports them) fills and the
session's package reader checks a saved namespace against."""

__all__ = ["CONFIG_DEFAULTS", "IR_OPSET", "QUANTIZED_ALGORITHMS"]

from qelv.api.settings_table import SETTINGS, setting


# The configuration fields and their defaults, and the values of
# quantized_algorithm: config's entries of the settings table.
CONFIG_DEFAULTS = {e.name: e.default for e in SETTINGS if e.call == "config"}
QUANTIZED_ALGORITHMS = setting("config", "quantized_algorithm").values


# The ONNX opset the toolkit works in.
IR_OPSET = 12
