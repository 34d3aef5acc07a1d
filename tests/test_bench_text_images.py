"""The synthetic text images of the trained-model calibration benchmark
(bench/text_images.py): its samples are distinct, so that calibration never
sees copies and string accuracy counts real readings, and its CTC reading
merges repeats and drops blanks."""

import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import text_images  # noqa: E402


@pytest.mark.parametrize("kind", ["line", "code"])
def test_strings_and_their_images_are_all_different(kind):
    rng = np.random.default_rng(3)
    strings = text_images.distinct_strings(rng, 40, kind)
    assert len(set(strings)) == 40 and all(strings)
    if kind == "code":
        assert all(4 <= len(s) <= 6 for s in strings)
        images = [text_images.captcha(s, rng) for s in strings[:6]]
        assert all(im.shape == (64, 160) for im in images)
    else:
        drawn = [text_images.text_line(s, rng) for s in strings[:6]]
        images = [im for im, _ in drawn]
        assert all(im.shape == (48, 320, 3) for im in images)
        # The padding right of the line holds the mean, as the recogniser pads.
        for im, cols in drawn:
            assert 8 <= cols <= 320
            assert np.all(im[:, cols:] == 127.5)
    assert all(0 <= im.min() and im.max() <= 255 for im in images)
    flat = [im.ravel() for im in images]
    assert all(not np.array_equal(a, b) for i, a in enumerate(flat) for b in flat[i + 1:])


@pytest.mark.parametrize("steps, want", [
    ([1, 1, 0, 1, 2, 2, 0, 0, 3], "aabc"),
    ([0, 0, 0], ""),
    ([3, 3, 3], "c"),
])
def test_ctc_reading_merges_repeats_and_drops_blanks(steps, want):
    charset = ["blank", "a", "b", "c"]
    # A blank between two equal classes keeps both.
    assert text_images.ctc_greedy(np.eye(4)[steps], charset) == want
