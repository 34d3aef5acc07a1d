"""The attribute sweep (bench/attribute_sweep.py) on its sample of
operators: each attribute of their ONNX schemas set to other values than
its default, built for every chip, float and int8 where the chip takes
them, and run on the host beside ONNX Runtime. No case may build and then
fail or differ; the full sweep runs as the bench script."""

import os
import sys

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
    assert sum(r["result"] == "match" for r in rows) > 0.7 * len(rows), sweep.table(rows)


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
