"""An int8 LSTM that a hybrid table gives int16 (one of its outputs named
int16) computes in the 16-bit kernel on the host, whether it stays an LSTM
(reverse, or Y left unnamed) or becomes cxLSTM, and follows its QDQ model.
On the generations that read the initial cell state as codes of the cell
scale (all but Lite), the table gives the state that scale."""
import os
import sys

import numpy as np
import onnx
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import Int8Build, write_dataset  # noqa: E402
from test_int8_lstm_directions import final_state_lstm  # noqa: E402
from test_lite_models import lstm_with_final_states, samples  # noqa: E402

SHAPE = [5, 1, 8]


def hybrid_int16_build(tmp_path, model, named, platform):
    path = str(tmp_path / "lstm.onnx")
    onnx.save(model, path)
    return Int8Build(path, write_dataset(tmp_path, samples(SHAPE, 4, seed=2)), [[0.0]], [[1.0]], method="layer",
                     hybrid={named: "int16"}, platform=platform)


# (platform, direction, outputs read, the output named int16). "yc"/"yh":
# Y left unnamed, the LSTM stays one; "all": Y, Y_h and Y_c (a forward or
# bidirectional one becomes cxLSTM, a reverse one stays an LSTM).
FORMS = [
    ("zq1410", "forward", "yc", "yc_int8"),
    ("zq1410", "bidirectional", "yc", "yc_int8"),
    ("zq1410", "reverse", "all", "yc_int8"),
    ("zv0710", "forward", "yc", "yc_int8"),
    ("zv0710", "bidirectional", "all", "yc_int8"),
    ("zv0710", "forward", "yh", "yh_int8"),
    ("zq1530", "reverse", "all", "yh_int8"),
]


@pytest.mark.parametrize("platform, direction, read, named", FORMS)
def test_int16_lstm_of_a_hybrid_table_follows_its_qdq_model(tmp_path, monkeypatch, platform, direction, read,
                                                            named):
    """Built, run on the host and, on unseen inputs, each output within half
    an int8 step of its range of the QDQ model (an int16 output; an int8 one
    within 2 of its steps): the 16-bit kernel's own gate and sum grids, not
    the int8 one's."""
    monkeypatch.chdir(tmp_path)
    model = lstm_with_final_states(direction) if read == "all" else final_state_lstm(direction, read)
    build = hybrid_int16_build(tmp_path, model, named, platform)
    layer = next(n for n in build.qdq.graph.node if n.op_type in ("LSTM", "cxLSTM"))
    assert all(build.table[name]["dtype"] == "int16" for name in ("W", "R", "h0", "c0")), layer.op_type
    for x in samples(SHAPE, 3, seed=3):
        got = build.simulate([x], tmp_path)
        want = build.reference({build.inputs[0]: x})
        for out in build.outputs:
            step = build.step(out)
            int16 = build.table[out + "_int8"]["dtype"] == "int16"
            bound = step * 32767 / 127 / 2 if int16 else 2 * step
            diff = np.abs(got[out].reshape(want[out].shape) - want[out]).max()
            assert diff <= bound + 1e-6, (out, layer.op_type, diff / step)


@pytest.mark.parametrize("platform", ["zq1410", "zv0710"])
def test_initial_cell_of_an_int16_lstm_takes_the_cell_scale_off_lite(tmp_path, monkeypatch, platform):
    """With Y_c the cell scale is 2^-15 of the larger magnitude of Y_c's
    int16 range (its step when symmetric); Lite takes the initial
    cell at its own calibrated parameters, which stay."""
    monkeypatch.chdir(tmp_path)
    build = hybrid_int16_build(tmp_path, final_state_lstm("forward", "yc"), "yc_int8", platform)
    c0, yc = build.table["c0"], build.table["yc_int8"]
    if platform == "zq1410":
        assert c0["scale"][0] != pytest.approx(yc["scale"][0], rel=1e-3)
    else:
        s, z = yc["scale"][0], yc["zero_point"][0]
        cell = max(abs((32767 - z) * s), abs((-32768 - z) * s)) / 32768
        assert (c0["scale"], c0["zero_point"]) == ([pytest.approx(cell, rel=1e-6)], [0])
