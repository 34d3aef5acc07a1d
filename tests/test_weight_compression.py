"""Compressed weight streams: every block the compiler writes decodes, with an
independent decoder written from the formats' description (weight_codec),
to the weight it compressed; the per-block choice of the run-length mode
agrees with the entropy of the block's histogram (scipy.stats.entropy)."""

import numpy as np
import pytest
import scipy.stats

from conftest import load_libqelvc
import weight_codec

lib = load_libqelvc()
pytestmark = pytest.mark.skipif(lib is None, reason="libqelvc is not built")

GENERATIONS = {"lite": "CORVU Lite", "v2": "CORVU v2", "t3": "CORVU T3", "t4": "CORVU T4"}
DTYPES = {3: np.int8, 5: np.int16, 10: np.float16}
ATOM = {"lite": 8, "v2": 16, "t3": 16, "t4": 16}


def _weights(kind, dtype, size, rng):
    if dtype == np.float16:
        a = rng.standard_normal(size).astype(dtype)
    else:
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, size, dtype=dtype, endpoint=True)
    if kind == "constant":
        a[:] = a[0]
    elif kind == "sparse":
        a[rng.random(size) < 0.85] = 0
    elif kind == "narrow":
        a = (rng.integers(-4, 4, size) * (0.01 if dtype == np.float16 else 1)).astype(dtype)
    elif kind == "long-runs":
        a[:] = 0
        a[rng.choice(size, size // 300 + 1, replace=False)] = 5
    return a


def _compress(weights, generation, elem_type):
    result = lib._backend.compress(weights.tobytes(), GENERATIONS[generation], elem_type)
    assert result["verify_error"] is None, result["verify_error"]
    return result


@pytest.mark.parametrize("generation", sorted(GENERATIONS))
@pytest.mark.parametrize("elem_type", sorted(DTYPES))
@pytest.mark.parametrize("kind", ["random", "constant", "sparse", "narrow", "long-runs"])
@pytest.mark.parametrize("size", [20, 1000, 4099])
def test_streams_decode_to_the_weights(generation, elem_type, kind, size):
    rng = np.random.default_rng(size + elem_type)
    weights = _weights(kind, DTYPES[elem_type], size, rng)
    result = _compress(weights, generation, elem_type)
    decoded, ends = weight_codec.decode(result, generation, elem_type, weights.nbytes)
    assert decoded == weights.tobytes()

    assert result["compressed_bytes"] % ATOM[generation] == 0
    offset = 0
    for block, end, start, data, header in zip(result["blocks"], ends, result["block_offsets"],
                                               result["block_data_sizes"], result["block_header_sizes"]):
        assert start == offset
        offset += 4 * block["total_words"]
        assert block["total_words"] % 16 == 0
        if block["raw"]:
            continue
        # Every block ends exactly where its recorded length says.
        assert (end + 31) // 32 == block["data_words"] + block["header_words"]
        assert (data, header) == (4 * block["data_words"], 4 * block["header_words"])
        if generation in ("lite", "v2") and not block["direct_mode"]:
            assert block["header_words"] == {1: 4, 2: 8, 3: 8, 4: 12}[block["table_bits"]]
            assert len(block["candidates"]) == (1 << block["table_bits"]) + 2
        else:
            assert block["header_words"] == 4
    assert len(result["stream"]) == offset


def _adjusted_block(result, block_index, generation, elem_type, size):
    """The symbol bytes of one block after the offset, as the format says:
    elements outside the weight's bytes count as zero."""
    wide = elem_type in (5, 10, 16)
    working = np.frombuffer(result["working"], np.uint8)
    blocks = len(result["blocks"])
    length = len(working) // blocks
    raw = working[block_index * length:(block_index + 1) * length]
    offset = result["blocks"][block_index]["offset"]
    j = np.arange(0, length, 2 if wide else 1)
    source = (j // 4 * blocks + block_index) * 4 + j % 4
    if wide:
        values = (raw[0::2].astype(np.int64) | (raw[1::2].astype(np.int64) << 8))
        values = (values - offset) & 0xFFFF
    else:
        values = (raw.astype(np.int64) - offset) & 0xFF
    values[source >= size] = 0
    return values, length


@pytest.mark.parametrize("generation", ["lite", "v2"])
@pytest.mark.parametrize("elem_type", [3, 5])
def test_mode_choice_follows_the_block_entropy(generation, elem_type):
    rng = np.random.default_rng(7)
    checked = 0
    for kind in ["random", "sparse", "narrow", "constant", "long-runs"]:
        for spread in (1, 3, 20, 100):
            dtype = DTYPES[elem_type]
            weights = _weights(kind, dtype, 2048, rng)
            if kind == "random":
                weights = (rng.standard_normal(2048) * spread).astype(dtype)
            result = _compress(weights, generation, elem_type)
            for b, block in enumerate(result["blocks"]):
                values, length = _adjusted_block(result, b, generation, elem_type, weights.nbytes)
                wide = elem_type == 5
                symbols = (values >> 8) if wide else values
                h = np.bincount(symbols, minlength=256)
                entropy = scipy.stats.entropy(h, base=2)
                if wide:  # the format divides by the block's bytes, twice the elements
                    entropy = (entropy + 1) / 2
                if min(abs(entropy - 5.25), abs(entropy - 3.5)) < 1e-3:
                    continue
                if wide:
                    zeros = int(np.count_nonzero(values == 0))
                    direct = entropy > 5.25 or (h[255] + h[1]) // 4 > zeros
                else:
                    run = (h[0] > length // 8 and h[0] >= 3 * (h[255] + h[1]) // 4
                           and entropy < 5.25) or entropy <= 3.5
                    direct = not run
                assert bool(block["direct_mode"]) == direct, (kind, spread, b, entropy)
                checked += 1
    assert checked > 20


def test_a_constant_block_is_runs_of_256_zeros():
    # Lite: eight blocks of 1024 bytes, each all 7 after the interleaving.
    weights = np.full(8 * 1024, 7, np.int8)
    result = _compress(weights, "lite", 3)
    for block in result["blocks"]:
        assert block["offset"] == 7
        assert not block["direct_mode"]
        assert 255 in block["candidates"]  # a run of 256 zeros
        assert block["run_symbols"] == 4
    decoded, _ = weight_codec.decode(result, "lite", 3, weights.nbytes)
    assert decoded == weights.tobytes()


def test_wide_run_mode_extreme_high_bytes():
    # High bytes 127 and -128 amid zeros: coded with class 7 and seven zero bits.
    weights = np.zeros(4096, np.int16)
    weights[::37] = np.int16(0x7F12)
    weights[5::41] = np.int16(-0x8000 + 0x34)
    for generation in ("lite", "v2"):
        result = _compress(weights, generation, 5)
        assert any(not b["direct_mode"] for b in result["blocks"])
        decoded, _ = weight_codec.decode(result, generation, 5, weights.nbytes)
        assert decoded == weights.tobytes()


def test_group_of_zeros_and_minus_one_takes_no_magnitude_bits():
    weights = np.where(np.arange(4096) % 3 == 0, -1, 0).astype(np.int8)
    result = _compress(weights, "t3", 3)
    for block in result["blocks"]:
        assert block["class_of_code"][0] == 0  # width 0 is the most frequent
        groups = 2048 // 8
        assert block["data_words"] == (groups * (2 + 8) + 31) // 32
    decoded, _ = weight_codec.decode(result, "t3", 3, weights.nbytes)
    assert decoded == weights.tobytes()


def test_sixteen_bit_weights_of_t3_are_never_worth_compressing():
    weights = np.zeros(1000, np.int16)
    result = _compress(weights, "t4", 5)
    assert result["blocks"][1]["raw"]
    assert result["compressed_bytes"] > weights.nbytes
