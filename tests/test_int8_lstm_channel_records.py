"""int8 LSTMs quantised per channel on the Lite and T3 NPUs.

Each gate projection of the recurrent walk streams one record a gate row
through read channel 1: the row's int32 bias, its weight zero-point term and
its stage-1 multiplier onto the largest scale of W or R. The tests build
such LSTMs through the user road, check that the LSTM stays on the NPU and
that the host run follows the QDQ model, then read the `.qelv` back and
replay every gate task: the weight rows it multiplies (its 0x1110 address)
must meet their own records (its 0x5020 address), and stage 1 and the output
stage computed from those records and the task's registers must give the
float products of the layer within its output steps."""
import math
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_channel_bias_records import Compiled, signed  # noqa: E402
from test_lite_models import NPU, expect_qdq_outputs, npu_operators, recurrent_model, samples  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

H, STEPS, INPUTS = 16, 5, 8
T3 = ("zv0710",)


def build(tmp_path, platform, direction, bias):
    # A reverse layer stays an LSTM, whose read four-dimensional Y is not in
    # the chain's rows: it gives Y_h alone, which keeps the chain.
    path = str(tmp_path / "lstm.onnx")
    model = recurrent_model("LSTM", direction, bias, 0, H, STEPS, INPUTS, read_y=direction != "reverse")
    onnx.save(model, path)
    data = samples([STEPS, 1, INPUTS], 4, seed=2)
    return Int8Build(path, write_dataset(tmp_path, data), [[0.0]], [[1.0]], method="channel",
                     platform=platform), model


def codes(values, entry, rows):
    """The int8 codes of a per-channel constant [dirs, rows, ...] by its table entry."""
    s = np.asarray(entry["scale"], np.float32).reshape(values.shape[0] * rows)
    z = np.asarray(entry["zero_point"], np.int64).reshape(-1)
    flat = values.reshape(s.size, -1)
    q = np.clip(np.rint(flat / s[:, None]) + z[:, None], -128, 127).astype(np.int64)
    return q, s, z


def expected_records(build, model, name):
    """Per weight (W, R): per global gate row, the (bias, -zw, multiplier) an
    independent computation gives from the float model and the table."""
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    dirs = inits["W"].shape[0]
    entry = build.table[name]
    floats = inits.get("B", np.zeros((dirs, 8 * H), np.float32)).reshape(dirs, 2, 4 * H)
    bscale = np.asarray(entry["scale"], np.float32).reshape(dirs, 2, 4 * H)
    out = {}
    for half, w in enumerate(("W", "R")):
        sw = np.asarray(build.table[w]["scale"], np.float32)
        zw = np.asarray(build.table[w]["zero_point"], np.int64)
        m = np.rint(sw * (np.float32(1) / (sw.max() * np.float32(2.0 ** -14))))
        out[w] = (np.rint(floats[:, half] / bscale[:, half]).reshape(-1), -zw, m)
    return out


def replay(compiled, build, model, platform, x):
    """Checks every gate task's records against its weight rows and returns,
    per task, (weight name, replayed outputs, float reference, output step)."""
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    dirs = inits["W"].shape[0]
    tasks = [(r, p) for r, p in compiled.tasks if 0x5020 in p and p.get(0x1110, ("",))[0] in ("W", "R")]
    assert tasks
    name = tasks[0][1][0x5020][0]
    records = compiled.tensors[name][2]
    want = expected_records(build, model, name)
    sx, zx, _ = compiled.tensors["x"]
    x_q = np.clip(np.rint(x.reshape(STEPS, INPUTS) / np.float32(sx[0])) + zx[0], -128, 127).astype(np.int64)
    sh, zh, h0 = compiled.tensors["h0"]
    h_q = np.frombuffer(h0, np.int8).astype(np.int64).reshape(dirs, H)
    fields = [("b", "<i4"), ("z", "<i2"), ("m", "<i2")]
    seen, replays = set(), []
    for regs, patches in tasks:
        assert (regs[0x501C] >> 1) & 0x7 == 7, hex(regs[0x501C])
        w, w_off = patches[0x1110]
        rows_of = 4 * H
        chunk = len(compiled.tensors[w][2]) // (dirs * 4)
        j = w_off // chunk  # the direction and gate of the weight rows the task multiplies
        d, g = divmod(j, 4)
        offset, channels = patches[0x5020][1], (regs[0x5014] & 0x1FFF) + 1
        assert channels == H and offset % 8 == 0 and offset + 8 * channels <= len(records)
        got = np.frombuffer(records[offset:offset + 8 * channels], fields)
        rows = d * rows_of + g * H + np.arange(H)
        b, z, m = want[w]
        np.testing.assert_array_equal(got["b"], b[rows], err_msg=f"{w} direction {d} gate {g}")
        np.testing.assert_array_equal(got["z"], z[rows])
        np.testing.assert_array_equal(got["m"], m[rows])
        seen.add((w, d, g))
        # Replays stage 1 and the output stage of the first step's products.
        q, s, zw = codes(inits[w], build.table[w], rows_of)
        half = 0 if w == "W" else 1
        if half == 0:
            source, s_in, z_in = x_q, float(sx[0]), int(zx[0])
        else:
            if patches[0x1070][0] != "h0":
                continue
            source, s_in, z_in = h_q[d][None], float(sh[0]), int(zh[0]) if len(zh) else 0
        acc = (source - z_in) @ (q[rows] - zw[rows, None]).T  # [steps, H]
        if platform in T3:
            clip, shift1 = (regs.get(0x301C, 0) >> 5) & 0x1F, (regs[0x4040] >> 9) & 0x3F
        else:
            clip, shift1 = regs.get(0x302C, 0) & 0x1F, (regs[0x4048] >> 8) & 0x3F
        mult, shift, zy = signed(regs[0x4084], 16), regs[0x4088] & 0xFFF, signed(regs.get(0x4080, 0), 32)
        v = np.rint(acc / 2.0 ** clip) + got["b"]
        v = np.rint(v * got["m"].astype(np.float64) / 2.0 ** shift1)
        lo, hi = -(1 << 15), (1 << 15) - 1  # the int16 sums of the compute zone
        out = np.clip(np.rint(v * mult / 2.0 ** shift) + zy, lo, hi)
        # The output step the registers give, and the exact sums of the same
        # codes on each row's own scale.
        step = float(s.max()) * s_in * 2.0 ** shift / mult
        bq = want[w][0][rows] * np.asarray(build.table[name]["scale"], np.float64).reshape(dirs, 2, 4 * H)[d, half,
                                                                                                       g * H:][:H]
        reference = np.clip((acc * s_in * s[rows].astype(np.float64) + bq) / step, lo, hi)
        # What the 16-bit multipliers round off: a row's (half a unit of
        # its own) and the output stage's.
        rounding = 0.5 / np.maximum(np.abs(got["m"].astype(np.float64)), 1) + 0.5 / abs(mult)
        # A unit of stage 1 is mult / 2^shift output steps.
        replays.append((w, d, g, out - zy, reference, rounding, 1.0 + abs(mult) / 2.0 ** shift))
    assert {(w, d, g) for w in ("W", "R") for d in range(dirs) for g in range(4)} <= seen
    return replays


@pytest.mark.parametrize("platform", ["zq1410", "zv0710"])
@pytest.mark.parametrize("direction, bias", [("forward", True), ("forward", False), ("reverse", True), ("reverse", False),
                                             ("bidirectional", True), ("bidirectional", False)])
def test_per_channel_lstm_runs_on_the_npu_and_each_gate_row_reads_its_record(tmp_path, monkeypatch, platform,
                                                                             direction, bias):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")  # T3 builds the small model file by default
    built, model = build(tmp_path, platform, direction, bias)
    assert not [op for op in built.cpu_operators if "LSTM" in op[0]], built.cpu_operators
    ops = npu_operators(built.qelv, tmp_path)
    assert (ops.get("LSTM") or ops.get("cxLSTM")).get("ExecTarget") == NPU
    expect_qdq_outputs(built, tmp_path)
    x = samples([STEPS, 1, INPUTS], 1, seed=3)[0]
    compiled = Compiled(built.qelv, "cxLSTM" if "cxLSTM" in ops else "LSTM")
    replays = replay(compiled, built, model, platform, x)
    assert {w for w, *_ in replays} == {"W", "R"}
    for w, d, g, out, reference, rounding, unit in replays:
        # The rounding of the two stages and of the 16-bit multipliers; a
        # row on another row's multiplier or bias is off by far more.
        err = np.abs(out - reference) - np.abs(reference) * rounding
        assert err.max() <= unit, (w, d, g, np.abs(out - reference).max(), unit)


def test_the_small_model_file_holds_the_whole_records(tmp_path, monkeypatch):
    """T3's default small model file carries the same records, whole."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    built, _ = build(tmp_path, "zv0710", "bidirectional", True)
    compiled = Compiled(built.qelv, "cxLSTM")
    records = compiled.tensors["B"][2]
    assert len(records) == 2 * 8 * H * 8  # two directions, eight chunks of a row each
    monkeypatch.setenv("QELV_MODEL_TYPE", "mini")
    mini = build(tmp_path, "zv0710", "bidirectional", True)[0].qelv
    assert mini[8:12] == (4099).to_bytes(4, "little") and mini.find(records) > 0


def _edge_scales(sx, sw):
    """A weight scale at or just above ``sw`` and a bias scale whose bias
    shift over the input scale ``sx`` is 0 with the product of the scales in
    single precision, as every run takes it, and 1 with it in double
    precision: the bias scale lies a hair from sqrt(2) times the product."""
    sx = np.float32(sx)
    ws = np.float32(sw) + np.arange(1 << 14, dtype=np.float32) * np.spacing(np.float32(sw))
    single = (sx * ws).astype(np.float64)
    double = np.float64(sx) * ws.astype(np.float64)
    for delta in (0, 1, -1):
        sb = np.float32(np.sqrt(2.0) * double)
        sb = np.nextafter(sb, np.float32(np.inf) if delta > 0 else np.float32(0)) if delta else sb
        fit = np.flatnonzero((np.rint(np.log2(sb / single)) == 0) & (np.rint(np.log2(sb / double)) == 1))
        if fit.size:
            return float(ws[fit[0]]), float(sb[fit[0]])
    raise AssertionError("no scales a hair from half a bit near {}".format(sw))


def _bias_scale_set(shift):
    """A ``cal_bias`` that gives the bias of a recurrent layer's input half,
    at its first row (the row the gate projections' bias shift is taken
    from), the scale of ``shift`` bits over input x weight ("edge": the
    scales of ``_edge_scales``, a shift of 0)."""
    from qelv.api import qparam_tools as qt

    cal_bias = qt.cal_bias

    def set_bias(ir, node, quant_tab, *args, **kwargs):
        cal_bias(ir, node, quant_tab, *args, **kwargs)
        if node.op_type not in ("LSTM", "cxLSTM", "GRU", "cxGRU"):
            return
        x, w, b = (quant_tab[n] for n in (node.input[0], node.input[1], node.input[3]))
        if b.get("dtype") != "int32":
            return
        sx = float((qt._get_fake_cvt(x, node.name) or x)["scale"][0])
        if shift == "edge":
            w["scale"][0], b["scale"][0] = _edge_scales(sx, w["scale"][0])
        else:
            b["scale"][0] = math.ldexp(float(np.float32(sx) * np.float32(w["scale"][0])), shift)

    return set_bias


def _gate_records(base, xs):
    """Per gate task of the input half of the build's LSTM on the NPU: (its
    bias shift, the first row of its records, the records' bias)."""
    compiled = Compiled(bytes(base.qelv_model), "cxLSTM")
    tasks = [(r, p) for r, p in compiled.tasks if 0x5020 in p and p.get(0x1110, ("",))[0] == "W"]
    found = []
    for regs, patches in tasks:
        name, offset = patches[0x5020]
        records = compiled.tensors[name][2]
        bias = np.frombuffer(records[offset:offset + 8 * H], [("b", "<i4"), ("z", "<i2"), ("m", "<i2")])["b"]
        platform = base.ir.npu_target
        shift = (regs.get(0x301C, 0) >> 5) & 0x1F if platform in ("t3", "t4") else regs.get(0x302C, 0) & 0x1F
        found.append((shift, offset // 8, bias.astype(np.float64)))
    tab = base.quantizer.quant_tab
    return found, {k: np.asarray(tab[k]["scale"], np.float64) for k in ("W", "B")}, \
        float(compiled.tensors["x"][0][0]) if "x" in compiled.tensors else None


# The bias shift of the gate projections of an int8 LSTM quantised per
# channel (a GRU computes in float on the CPU on T3, where its runs hold the
# same codes whatever the shift): (kind, platform, the shift the bias scale
# is set for, what the build does: "npu" the layer's tasks shift its sums
# by the bias shift of the host runs' rule and its records hold the bias on
# the scale that shift gives; "ends" the build is refused in the one text;
# "cpu" the layer is left to the CPU, whose run refuses it in that text;
# "past" a shift past the right shifts of the output's requantisation (14
# fractional bits of the channel factor and the output multiplier's shift),
# which the NPU cannot take back: the build is refused in its one text;
# "cpu runs" such a shift: the layer is left to the CPU, where both host
# runs hold the same codes, within a step of the QDQ model; "same" both
# host runs hold the same codes).
SHIFT_CASES = {
    "LSTM Lite, 0 a hair below half a bit": ("LSTM", "zq1410", "edge", "npu"),
    "LSTM Lite, 5": ("LSTM", "zq1410", 5, "npu"),
    "LSTM Lite, the largest field, 31": ("LSTM", "zq1410", 31, "past"),
    "LSTM Lite, one past: -1": ("LSTM", "zq1410", -1, "ends"),
    "LSTM T3, 5": ("LSTM", "zv0710", 5, "npu"),
    "LSTM T3, the largest field, 31": ("LSTM", "zv0710", 31, "cpu runs"),
    "LSTM T3, one past: -1": ("LSTM", "zv0710", -1, "cpu"),
    "GRU T3, 0 a hair below half a bit": ("GRU", "zv0710", "edge", "same"),
    "GRU T3, 31": ("GRU", "zv0710", 31, "same"),
    "GRU T3, -1": ("GRU", "zv0710", -1, "same"),
}


@pytest.mark.parametrize("case", sorted(SHIFT_CASES))
def test_the_gate_projections_bias_shift_at_its_limits(tmp_path, monkeypatch, case):
    """An int8 recurrent layer whose bias scale puts the bias shift of its
    gate projections at 0 (a hair from half a bit, where the product of the
    scales in double precision gives 1), lifted, at the largest the task's
    5-bit field holds, and one below 0. On the NPU each gate task shifts by
    the host runs' bias shift (libqelvc.bias_shift) and each row's record
    holds the float bias on the scale that shift gives, within the rounding
    of the bias and of the record; a negative one is refused in the one text
    the host run gives."""
    import test_operator_pairs as pairs
    from qelv.api import qparam_tools as qt

    kind, platform, shift, outcome = SHIFT_CASES[case]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    monkeypatch.setattr(qt, "cal_bias", _bias_scale_set(shift))
    model = recurrent_model(kind, "forward", True, 0, H, STEPS, INPUTS)
    xs = [samples([STEPS, 1, INPUTS], 1, seed=3)[0]]
    def qdq_and_layer_target(base, xs):
        ops = npu_operators(bytes(base.qelv_model), tmp_path)
        return pairs._qdq_and_output_step(base, xs) + ((ops.get("cxLSTM") or {}).get("ExecTarget"),)

    inspect = {"npu": _gate_records, "cpu runs": qdq_and_layer_target}.get(outcome)
    runs = pairs._host_runs(model, xs, platform, True, str(tmp_path), inspect=inspect)
    if outcome in ("ends", "past"):
        refusal = LIB.negative_bias_shift if outcome == "ends" else LIB.bias_shift_past_output_shift
        assert isinstance(runs, str) and refusal in runs, runs
        return
    assert not isinstance(runs, str), runs
    compiled, simulated = runs[:2]
    if outcome == "cpu":
        assert isinstance(compiled, str) and LIB.negative_bias_shift in compiled, compiled
        return
    assert not isinstance(compiled, str) and not isinstance(simulated, str), (compiled, simulated)
    if outcome == "cpu runs":
        qdq, step, target = runs[2]
        assert target != NPU, target
        for c, s in zip(compiled, simulated):
            assert np.array_equal(np.ravel(c), np.ravel(s))
        # Within a step of the QDQ model (the CPU's integer cell: its gate
        # products keep their sums whole at this shift, each row's bias on
        # its own scale), a step being one code in single precision.
        for s, q in zip(simulated, qdq):
            s = np.asarray(s, np.float64).reshape(np.shape(q))
            assert np.abs(s - q).max() <= step * (1 + 1e-5), float(np.abs(s - q).max() / step)
        return
    if outcome == "same":
        for c, s in zip(compiled, simulated):
            c, s = np.asarray(c, np.float64), np.asarray(s, np.float64)
            assert np.array_equal(c, s), (int(np.count_nonzero(c != s)), float(np.abs(c - s).max()))
        return
    tasks, scales, sx = runs[2]
    assert len(tasks) == 4 and sx, tasks
    sw, sb = scales["W"], scales["B"]
    want = LIB.bias_shift(float(sb[0]), float(sw[0]), sx)
    assert want == (0 if shift == "edge" else shift)
    bias = numpy_helper.to_array(next(t for t in model.graph.initializer if t.name == "B")).reshape(-1)
    for got_shift, first, records in tasks:
        assert got_shift == want, (first, got_shift, want)
        rows = first + np.arange(H)
        unit = sx * sw[rows] * 2.0 ** got_shift
        err = np.abs(records * unit - bias[rows]) / (0.5 * unit + 0.5 * sb[rows])
        assert err.max() <= 1.0, (first, np.round(err, 2))


def test_a_layer_without_initial_states_holds_the_bias_codes_the_compiled_run_adds(tmp_path, monkeypatch):
    """An int8 LSTM quantised per channel whose initial states are omitted
    (zeros): the bias of its recurrent half is quantised against the hidden
    grid, so each row's record holds the bias code of the table, the code
    the compiled run's LSTM adds to the row's products, with its weight
    term and multiplier. The quantiser took the state's default range of
    [-1, 1] (1/127, not a power of two times 2^-7) and the records held
    every recurrent code brought onto the hidden grid, 128/127 times the
    compiled run's."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QELV_MODEL_TYPE", "full")
    model = recurrent_model("LSTM", "forward", True, 0, H, STEPS, INPUTS)
    model.graph.node[0].input[5:7] = ["", ""]
    inits = [t for t in model.graph.initializer if t.name not in ("h0", "c0")]
    del model.graph.initializer[:]
    model.graph.initializer.extend(inits)
    path = str(tmp_path / "lstm.onnx")
    onnx.save(model, path)
    built = Int8Build(path, write_dataset(tmp_path, samples([STEPS, 1, INPUTS], 4, seed=2)), [[0.0]], [[1.0]],
                      method="channel", platform="zq1410")
    assert (npu_operators(built.qelv, tmp_path).get("cxLSTM") or {}).get("ExecTarget") == NPU
    records = np.frombuffer(Compiled(built.qelv, "cxLSTM").tensors["B"][2], [("b", "<i4"), ("z", "<i2"),
                                                                              ("m", "<i2")])
    chunks = records.reshape(8, -1)[:, :H]  # the input half's four gates, then the recurrent half's
    want = expected_records(built, model, "B")
    for half, w in enumerate(("W", "R")):
        got = chunks[4 * half:4 * half + 4].reshape(-1)
        for field, expected in zip(("b", "z", "m"), want[w]):
            np.testing.assert_array_equal(got[field], expected, err_msg="{} {}".format(w, field))
