"""The defaults of the configuration namespace (``CONFIG_DEFAULTS``), which
the front end (``frontend.config``, which re-exports them) fills and the
session's package reader checks a saved namespace against."""

__all__ = ["CONFIG_DEFAULTS", "IR_OPSET", "QUANTIZED_ALGORITHMS"]


# The configuration fields and their defaults.
CONFIG_DEFAULTS = {
    "target_platform": None,
    "mean_values": None,
    "std_values": None,
    "quant_img_RGB2BGR": False,
    "optimization_level": 3,
    "quantized_algorithm": "normal",  # one of QUANTIZED_ALGORITHMS
    "quantized_dtype": "asymmetric_quantized-8",
    "quantized_method": "channel",
    "float_dtype": "float16",
    "custom_string": None,
    "inputs_yuv_fmt": None,
    "compress_weight": False,
    "single_core_mode": False,
    "remove_weight": False,
}


# The values of quantized_algorithm: the calibrated min/max ranges, the
# ranges clipped where the KL divergence of the int8 histogram is least, and
# the min/max table refined by the MMSE search.
QUANTIZED_ALGORITHMS = ("normal", "kl_divergence", "mmse")


# The ONNX opset the toolkit works in.
IR_OPSET = 12
