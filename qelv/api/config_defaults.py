"""The defaults of the configuration namespace (``CONFIG_DEFAULTS``), which
the front end (``frontend.config``, which re-exports them) fills and the
session's package reader checks a saved namespace against."""

__all__ = ["CONFIG_DEFAULTS", "IR_OPSET"]


# The configuration fields and their defaults.
CONFIG_DEFAULTS = {
    "target_platform": None,
    "mean_values": None,
    "std_values": None,
    "quant_img_RGB2BGR": False,
    "optimization_level": 3,
    "quantized_algorithm": "normal",
    "quantized_dtype": "asymmetric_quantized-8",
    "quantized_method": "channel",
    "float_dtype": "float16",
    "custom_string": None,
    "inputs_yuv_fmt": None,
    "compress_weight": False,
    "single_core_mode": False,
    "remove_weight": False,
}


# The ONNX opset the toolkit works in.
IR_OPSET = 12
