"""A Clip of operator sets 6 to 10 holds its bounds in the attributes `min`
and `max` (an absent one leaves that side open); from set 11 they are inputs.
The compiler's interpreter, after a Conv (its epilogue fusion) or alone, the
V2, Lite and T3 emitters (the tasks of the input form), and the float and int8
builds of the package's road on zq1530 and zq1410 give
what ONNX Runtime gives for such a model."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as interp  # noqa: E402
import v2_tasks  # noqa: E402
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from test_emit_lite_models import float_check, int8_check  # noqa: E402
from conftest import ort_session

pytestmark = pytest.mark.skipif(LIB is None or interp.INTERP is None, reason="libqelvc is not built")

BOUNDS = {"both": {"min": -0.5, "max": 1.5}, "min": {"min": 0.25}, "max": {"max": 0.75}, "none": {}}


def clip_model(opset, bounds, conv=True, attribute=True, seed=0):
    """x (1, 3, 8, 8) -> [Conv 3x3 to 4 channels] -> Clip. With `attribute`
    false the bounds are the inputs of operator set 11 and later."""
    rng = np.random.default_rng(seed)
    inits, nodes, src, c = [], [], "x", 3
    if conv:
        inits += [nh.from_array((rng.standard_normal((4, 3, 3, 3)) * 0.6).astype(np.float32), "w"),
                  nh.from_array((rng.standard_normal(4) * 0.2).astype(np.float32), "b")]
        nodes.append(h.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]))
        src, c = "c", 4
    if attribute:
        nodes.append(h.make_node("Clip", [src], ["y"], **bounds))
    else:
        ins = [src, "", ""]
        for i, key in ((1, "min"), (2, "max")):
            if key in bounds:
                inits.append(nh.from_array(np.array(bounds[key], np.float32), "clip_" + key))
                ins[i] = "clip_" + key
        while ins[-1] == "":
            ins.pop()
        nodes.append(h.make_node("Clip", ins, ["y"]))
    g = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                     [h.make_tensor_value_info("y", T.FLOAT, [1, c, 8, 8])], inits)
    m = h.make_model(g, opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def ort_run(model, x):
    return ort_session(model.SerializeToString()).run(None, {"x": x})[0]


def sample(seed=1):
    return (np.random.default_rng(seed).standard_normal((1, 3, 8, 8)) * 1.5).astype(np.float32)


@pytest.mark.parametrize("conv", [False, True], ids=["alone", "after-conv"])
@pytest.mark.parametrize("opset", [6, 10])
@pytest.mark.parametrize("bounds", list(BOUNDS), ids=list(BOUNDS))
def test_interpreter_clip_attributes(bounds, opset, conv):
    model, x = clip_model(opset, BOUNDS[bounds], conv), sample()
    status, error, out = interp.run(model, {"x": x})
    assert status == 0, error
    want = ort_run(model, x)
    np.testing.assert_allclose(out["y"], want, rtol=1e-6, atol=1e-5)
    if "min" in BOUNDS[bounds]:
        assert out["y"].min() == np.float32(BOUNDS[bounds]["min"])
    if "max" in BOUNDS[bounds]:
        assert out["y"].max() == np.float32(BOUNDS[bounds]["max"])


@pytest.mark.parametrize("bounds", ["both", "max"])
def test_interpreter_clip_inputs_agree_with_attributes(bounds):
    """The input form of set 11 and the attribute form give the same bits."""
    x = sample(2)
    runs = [interp.run(clip_model(opset, BOUNDS[bounds], attribute=attr), {"x": x})
            for opset, attr in ((10, True), (11, False))]
    for status, error, _ in runs:
        assert status == 0, error
    assert runs[0][2]["y"].tobytes() == runs[1][2]["y"].tobytes()


def test_interpreter_clip_bounds_given_twice_is_refused():
    """A Clip that carries both forms names itself in a failure."""
    m = clip_model(11, BOUNDS["both"], conv=False, attribute=False)
    m.graph.node[-1].attribute.extend([h.make_attribute("min", -1.0)])
    status, error, _ = interp.run(m, {"x": sample()}, infer=False)
    assert status != 0
    assert "min/max" in str(error) or "min/max" in " ".join(LIB.last_errors())


@pytest.mark.parametrize("target", ["CORVU v2", "CORVU Lite", "CORVU T3"])
@pytest.mark.parametrize("bounds", ["both", "min", "max"])
def test_emitters_program_attribute_bounds_as_bound_inputs(bounds, target):
    """The attribute form programs the tasks of the same Clip with its bounds
    as inputs; the open Clip's tasks differ, so the comparison sees them."""
    io = ([("x", 10, [1, 8, 3, 3])], [("y", 10, [1, 8, 3, 3])])
    attrs, inits, names = BOUNDS[bounds], [], ["x", "", ""]
    for i, key in ((1, "min"), (2, "max")):
        if key in attrs:
            inits.append(nh.from_array(np.array(attrs[key], np.float32), key))
            names[i] = key
    while names[-1] == "":
        names.pop()
    options = {} if target == "CORVU v2" else {"target": target}

    def tasks(nodes, opset, initializers=()):
        r = LIB._emit.emit_model(v2_tasks.model(nodes, *io, initializers, opset=opset), options=options)
        assert r["status"] == 0, r["error"]
        return v2_tasks.operator(r, "Clip")["tasks"]

    given = tasks([h.make_node("Clip", names, ["y"])], 11, inits)
    assert tasks([h.make_node("Clip", ["x"], ["y"], **attrs)], 10) == given
    # A Clip without a lower bound, and on T3 a float one whose lower bound
    # is not 0, stays on the CPU in both forms.
    assert bool(given) == ("min" in attrs and (target != "CORVU T3" or attrs["min"] == 0))
    if given:
        assert tasks([h.make_node("Clip", ["x"], ["y"])], 10) != given


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("bounds", list(BOUNDS), ids=list(BOUNDS))
def test_road_clip_attributes(bounds, platform, tmp_path):
    path = str(tmp_path / "clip.onnx")
    onnx.save(clip_model(10 if bounds != "min" else 6, BOUNDS[bounds]), path)
    rng = np.random.default_rng(3)
    samples = [(rng.standard_normal((1, 3, 8, 8)) * 1.5).astype(np.float32) for _ in range(2)]
    float_check(path, [0] * 3, [1] * 3, samples[:1], platform, tmp_path)
    build = Int8Build(path, write_dataset(tmp_path, samples), [[0] * 3], [[1] * 3], platform=platform)
    int8_check(build, {build.inputs[0]: samples[0]}, [samples[0]], tmp_path, steps=2)
