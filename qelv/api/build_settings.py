"""The settings of one build (``BuildSettings``): what the session, its graph
IR and the intermediate package all read of the build, held once. The
session and the graph IR it loads hold the same record; a copy of the graph
IR (``IRGraph.deepcopy``) holds a copy of it. A ``.qelvir`` package keeps it
as a plain dictionary (``as_plain``), read back by ``from_plain``; an older
package, which has none, is read with the settings its other entries imply
(``implied_by``)."""

import dataclasses
from typing import List, Optional

# The data types a build compiles its layers to (``quantize_dtype``): the
# quantised builds', and a float build's float16.
BUILD_DTYPES = ("int8", "int16", "fp16")

# What the quantised configuration types build to.
_QUANTIZED_DTYPES = {"asymmetric_quantized-8": "int8", "asymmetric_quantized-16": "int16"}


@dataclasses.dataclass
class BuildSettings:
    """One build's settings.

    ``npu_target``: the chip's generation ("lite", "v2", "t3", "t4");
    ``opt_level``: the configured optimisation level; ``qat``: the model
    brought its own quantisation (quantise and dequantise nodes);
    ``do_quantization``: the build calibrated (False for a float or QAT
    build, None before a build and in hybrid step 2); ``quantize_dtype``:
    what the layers are built to (``BUILD_DTYPES``, None before a build);
    ``expand_batch_size``: the batch the build was asked for (-1 or 0: the
    model's own); ``float16_overflows``: the tensors that a float build's
    float16 range check found overflowing, ``int8_wiped``: those whose int8
    steps took most of their calibration values to 0 (None where the build
    made no such check), which the host runs watch."""

    npu_target: Optional[str] = "lite"
    opt_level: int = 3
    qat: bool = False
    do_quantization: Optional[bool] = None
    quantize_dtype: Optional[str] = None
    expand_batch_size: int = -1
    float16_overflows: Optional[List[str]] = None
    int8_wiped: Optional[List[str]] = None

    @property
    def integer_layers(self):
        """The build's layers compute on integer codes: a calibrated int8 or
        int16 build's, and a QAT build's (its model's own quantisation, which
        ``quantize_dtype`` does not name)."""
        return self.qat or self.quantize_dtype in _QUANTIZED_DTYPES.values()

    def copy(self):
        """An independent record of the same settings."""
        return dataclasses.replace(
            self, float16_overflows=None if self.float16_overflows is None else list(self.float16_overflows),
            int8_wiped=None if self.int8_wiped is None else list(self.int8_wiped))

    def as_plain(self):
        """The record as a dictionary of texts, numbers, lists and None."""
        return dataclasses.asdict(self)

    @classmethod
    def from_plain(cls, value):
        """The record a package keeps (``as_plain``). Raises ``ValueError``
        naming what of it is missing or of another kind."""
        if not isinstance(value, dict):
            raise ValueError("its 'settings' is of type {}, not a dictionary".format(type(value).__name__))
        names = [f.name for f in dataclasses.fields(cls)]
        missing = [name for name in names if name not in value]
        if missing:
            raise ValueError("its 'settings' lacks {}".format(missing))
        fault = _field_fault(value)
        if fault:
            raise ValueError("its 'settings' {}".format(fault))
        record = cls(**{name: value[name] for name in names})
        return record.copy()

    @classmethod
    def implied_by(cls, package):
        """The settings that a package written without the record implies:
        the chip, batch and optimisation level it names; a table of
        calibrated parameters (they name the algorithm) is an int8 or int16
        build's, one of quantised parameters without them a QAT build's,
        and a float table a float build's. Such a package kept no findings
        of the build's checks."""
        param = package["quantizer.param"]
        args = package["args"]
        calibrated = "qalgorithm" in param
        qat = not calibrated and bool(param.get("qtype"))
        if calibrated:
            dtype = _QUANTIZED_DTYPES.get(getattr(args, "quantized_dtype", None), "int8")
        else:
            dtype = "fp16"
        return cls(npu_target=package["npu_target"], opt_level=getattr(args, "optimization_level", 3), qat=qat,
                   do_quantization=calibrated, quantize_dtype=dtype, expand_batch_size=package["expand_batch_size"])


def quantized_build_dtype(quantized_dtype):
    """What a quantised build of the configured ``quantized_dtype`` builds
    its layers to, or None."""
    return _QUANTIZED_DTYPES.get(quantized_dtype)


def _field_fault(value):
    """What of a kept record is of another kind than its field, as words; or
    None."""
    def is_int(v):
        return isinstance(v, int) and not isinstance(v, bool)

    def names(v):
        return v is None or (isinstance(v, list) and all(isinstance(n, str) for n in v))

    checks = (
        ("npu_target", lambda v: isinstance(v, str), "a text"),
        ("opt_level", is_int, "an integer"),
        ("qat", lambda v: isinstance(v, bool), "True or False"),
        ("do_quantization", lambda v: v is None or isinstance(v, bool), "True, False or None"),
        ("quantize_dtype", lambda v: v is None or v in BUILD_DTYPES, "one of {} or None".format(list(BUILD_DTYPES))),
        ("expand_batch_size", is_int, "an integer"),
        ("float16_overflows", names, "a list of tensor names or None"),
        ("int8_wiped", names, "a list of tensor names or None"),
    )
    for name, fits, words in checks:
        if not fits(value[name]):
            return "holds {!r} under '{}', not {}".format(value[name], name, words)
    return None
