"""The register read-back of int8 builds (bench/register_readback.py's
check): what the tasks of every integer convolution write for the chip (the
accumulator's truncation, the output conversion's multiplier, shifts and
zero point, the input's zero point, the per-channel factors of the records
the tasks stream) decoded from the compiled model's command words, against
what the host runs take from the integer rules for the same quantisation
records. The light models give no difference on any chip; a wrong value
planted in one task's registers or records is reported with its layer and
field."""
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from int8_support import LIB  # noqa: E402
import register_readback as R  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

LIGHT = ["light-squeezenet", "light-shufflenet", "light-small_cnn", "light-pool_cnn"]
_BUILT = {}


@pytest.fixture
def compiled(tmp_path_factory, monkeypatch):
    """The compiled model's bytes of a light model's int8 build for a chip,
    built once for the module."""
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")  # T3 builds the small model file by default

    def get(name, chip):
        if (name, chip) not in _BUILT:
            import host_agreement

            work = str(tmp_path_factory.mktemp("readback"))
            path, calibration, _, mean_std = host_agreement.network(name, work)
            q = host_agreement.build(path, calibration, chip, work, mean_std)
            try:
                _BUILT[name, chip] = bytes(q.qelv_base.qelv_model)
            finally:
                q.release()
        return _BUILT[name, chip]
    return get


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("name", LIGHT)
def test_light_models_give_the_chip_what_the_host_runs_take(compiled, name, chip):
    r = R.readback(compiled(name, chip), chip, LIB)
    assert r["differences"] == []
    assert r["layers"] >= 2 and r["values"] >= 20 * r["layers"], r




# A field and the name the check gives it: the output multiplier set to 0
# (every output the zero point), the others set to a value the host does not
# take.
PLANTS = [("Reg4084Bits0_16", 0, "output multiplier"), ("Reg4088Bits0_12", 3, "output shift"),
          ("Reg4080Bits0_32", 5, "output zero point"), ("Reg1068Bits16_16", 7, "input zero point"),
          (None, None, "channel factor 0")]


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("operation, value, reported", PLANTS)
def test_a_value_planted_in_one_task_is_reported_with_its_layer_and_field(compiled, monkeypatch, chip, operation,
                                                                         value, reported):
    data = compiled("light-squeezenet", chip)
    generation = R.GENERATIONS[chip]
    layers = R.compiled_layers(data)
    # The second integer convolution: its input is no graph input.
    target = [layer for layer in layers if layer.kind in ("Conv", "ConvRelu") and layer.tasks][1]
    regs, patches = target.tasks[0]
    if operation is None:
        records = next(t for t in target.inputs if t["name"] == patches[R._RECORDS][0])
        first, factors = R._channel_records(regs, patches, target, 0)
        assert first == 0
        raw = bytearray(R._tensor_bytes(records))
        size = 8 if (regs[0x501C] >> 1) & 0x7 == 7 else 6
        at = patches[R._RECORDS][1] + size - 2
        raw[at:at + 2] = np.int16(factors[0] ^ 1).tobytes()
        records["data"] = lambda t, raw=bytes(raw): raw
    else:
        reg, lsb, width = R.generation_fields(generation)[operation]
        regs[reg] = (regs.get(reg, 0) & ~(((1 << width) - 1) << lsb)) | ((value & ((1 << width) - 1)) << lsb)
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    r = R.readback(data, chip, LIB)
    assert [(d[0], d[1]) for d in r["differences"]] == [(target.name, reported)], r["differences"]


# The element-wise stage's sum: each operand's offset and factor.
SUM_PLANTS = [("first operand offset", lambda g: R._FIRST_OFFSET[g], 1),
              ("first operand factor", lambda g: R._FIRST_MANTISSA, 1),
              ("second operand offset", lambda g: R._SECOND_OFFSET, 1),
              ("second operand factor", lambda g: R._SECOND_SHIFT, 1),
              ("output factor", lambda g: R.generation_fields(g)[R._MULTIPLIER], 1)]


@pytest.mark.parametrize("chip", R.PLATFORMS)
@pytest.mark.parametrize("reported, spec, change", SUM_PLANTS, ids=[p[0].replace(" ", "_") for p in SUM_PLANTS])
def test_a_value_planted_in_a_sum_is_reported_with_its_layer_and_field(compiled, monkeypatch, chip, reported,
                                                                       spec, change):
    data = compiled("light-small_cnn", chip)
    layers = R.compiled_layers(data)
    target = next(layer for layer in layers if layer.kind in R._SUMS and R._stage_layer(layer))
    regs = target.tasks[0][0]
    reg, lsb, width = spec(R.GENERATIONS[chip])
    regs[reg] = regs.get(reg, 0) ^ (change << lsb)
    monkeypatch.setattr(R, "compiled_layers", lambda _: layers)
    r = R.readback(data, chip, LIB)
    assert [(d[0], d[1]) for d in r["differences"]] == [(target.name, reported)], r["differences"]
