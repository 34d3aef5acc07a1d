"""The attribute sweep (bench/attribute_sweep.py) on its sample of
operators: each attribute of their ONNX schemas set to other values than
its default, built for every chip, float and int8 where the chip takes
them, and run on the host beside ONNX Runtime. No case may build and then
fail or differ; the full sweep runs as the bench script."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import attribute_sweep as sweep  # noqa: E402


@pytest.mark.parametrize("platform", sweep.PLATFORMS)
def test_no_sampled_attribute_builds_and_then_fails_or_differs(platform, tmp_path, monkeypatch):
    """Every sampled case that builds runs on the host and gives ONNX
    Runtime's values: among them a float16 HardSigmoid of alpha 2 or more
    (its table's input scale is beyond float16, so the host computes the
    function), one of a negative alpha left to the CPU on Lite, and a
    ReverseSequence of batch_axis or time_axis -1, which the build refuses
    in the kernel's words."""
    monkeypatch.chdir(tmp_path)
    ops = set(sweep.lowered_operators()) & set(sweep.SAMPLE)
    assert ops == set(sweep.SAMPLE)
    rows = sweep.sweep(ops, [platform], work=str(tmp_path))
    assert len(rows) >= 15 * (1 if platform in sweep.INT8_ONLY else 2)
    bad = ["{} {}: {} {}".format(r["road"], r["case"], r["result"], r.get("why", "")[:160])
           for r in rows if r["result"] in sweep.BAD]
    assert not bad, "\n".join(bad)
    # Every refusal of the float road comes from a change the chip cannot
    # compute; most changes build.
    counted = [r for r in rows if r["result"] != "ort-fails"]
    assert sum(r["result"] == "match" for r in rows) > 0.7 * len(counted), sweep.table(rows)


def test_no_sampled_list_attribute_builds_and_then_fails_or_differs(tmp_path, monkeypatch):
    """The list sweep's sample on every chip, float and int8, each road's
    cases in a child process. Found by it: Conv and ConvTranspose of
    dilations that differ per axis, a Pad of the batch axis, an int8
    grouped ConvTranspose, LogSoftmax of an axis of extent 1 at opset 12
    built and then failed or differed; a Resize by scales that make no whole
    number of an axis computed another function on the compiled run."""
    monkeypatch.chdir(tmp_path)
    names = list(sweep.LIST_SAMPLE)
    assert set(names) <= set(sweep.list_cases())
    rows = sweep.list_sweep(names, list(sweep.PLATFORMS), jobs=4, work=str(tmp_path), chunk=len(names))
    assert len(rows) == len(names) * 8, sweep.table(rows)
    bad = ["{} {} {}: {} {}".format(r["platform"], r["road"], r["case"], r["result"], r.get("why", "")[:160])
           for r in rows if r["result"] in sweep.BAD or r["result"] == "ort-fails"]
    assert not bad, "\n".join(bad)
    unnamed = [r["case"] for r in rows if r["result"] == "refused" and not r.get("named")]
    assert not unnamed
    assert sum(r["result"] == "match" for r in rows) > 0.8 * len(rows), sweep.table(rows)


def test_a_case_that_ends_its_child_is_a_row_and_the_sweep_goes_on(tmp_path):
    """A case that ends its child process (here one the child cannot make)
    is a crash row; the cases after it run in a new child."""
    import threading

    rows = []
    names = ["no such case", "LogSoftmax[1,3][axis=-2]"]
    sweep._runner(names, "zq1530", "float", rows, threading.Lock(), 120.0, str(tmp_path))
    by_case = {r["case"]: r["result"] for r in rows}
    assert by_case == {"no such case": "crash", "LogSoftmax[1,3][axis=-2]": "match"}, rows


def test_a_case_without_an_onnx_runtime_reference_is_a_row_of_its_own():
    """A model ONNX Runtime refuses (a group that does not divide the
    channels) or whose outputs are not finite is counted, not dropped."""
    x = np.ones((1, 4, 5, 5), np.float32)
    model, inputs = sweep._one("Conv", [("x", x)], {"group": 3, "kernel_shape": [3, 3]},
                               [("w", np.ones((3, 1, 3, 3), np.float32))])
    why = sweep.reference_or_why(model, inputs)
    assert isinstance(why, str) and why.startswith("ONNX Runtime")
    row = sweep.run(("conv", "Conv", "group", 3, model, inputs, why), "zq1530", False, None)
    assert row["result"] == "ort-fails"
    assert "ORT ref. fails" in sweep.table([row]).splitlines()[0]
    model, inputs = sweep._one("Log", [("x", np.zeros((1, 2), np.float32))])
    assert sweep.reference_or_why(model, inputs) == "ONNX Runtime gives values that are not finite"


def test_every_sampled_operator_has_its_onnx_runtime_reference():
    """The reference runs every sampled operator's own form: an operator
    whose session the reference cannot make (one outside the CPU mask) has
    no case in the sweep."""
    templates = sweep._templates(set(sweep.SAMPLE))
    missing = [op for op, (_, model, inputs) in sorted(templates.items()) if sweep._reference(model, inputs) is None]
    assert not missing


def test_every_lowered_operator_of_attributes_has_a_case_of_its_own():
    """Each operator the lowering takes whose opset-12 schema gives
    attributes has a model to vary them on (a node case of the onnx package,
    or a small generated one where none is given at opset 12, as for
    Resize, RoiAlign, MaxRoiPool, ReduceMean, ReduceSum, Cast, Squeeze and
    Unsqueeze) that ONNX Runtime runs."""
    import onnx.defs

    ops = sweep.lowered_operators()
    templates = sweep._templates(set(ops))
    missing = []
    for op in ops:
        try:
            schema = onnx.defs.get_schema(op, 12)
        except onnx.defs.SchemaError:
            continue
        if not schema.attributes:
            continue
        if op not in templates or sweep._reference(*templates[op][1:]) is None:
            missing.append(op)
    assert not missing
