"""Which layer normalisations the NPU emitters take. The check is shared by
the generations: V2 and Lite record every operator it accepts (with the
tasks of its decomposition) and none it refuses, and log why each refused
one stays on the CPU. A gamma or beta whose extents are not trailing
extents of X of a lower rank leaves the operator to the CPU, which applies
it."""
import numpy as np
import onnx.helper as oh
import pytest
from onnx import TensorProto, numpy_helper

from test_emit_lite_registers import _LIB
from v2_replay import pack, replay, unpack
from v2_tasks import address, model

pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
F16, I8 = TensorProto.FLOAT16, TensorProto.INT8
TARGETS = {"v2": {}, "lite": {"target": "CORVU Lite"}}
ATOM = {"v2": 16, "lite": 8}  # bytes of an atom
TO_CPU = "Compiler: LayerNorm: Shape not support Target:NPU, turn to Target:CPU implement."
SHAPE_SIZE = "Compiler: LayerNorm: input_shape.size() invalid."
NORM_SHAPE = "Compiler: LayerNorm: norm_shape invalid."


def emit(target, shape, normalized, kind=F16, gamma=None, beta=None):
    """(status, error, the cxLayerNorm's description) of a model of one layer
    normalisation; gamma and beta (their extents) make it affine."""
    affine = gamma is not None
    inits = [numpy_helper.from_array(np.linspace(0.5, 2, int(np.prod(s))).astype(np.float32).reshape(s), n)
             for n, s in (("g", gamma), ("b", beta)) if s is not None]
    node = oh.make_node("cxLayerNorm", ["x"] + (["g", "b"] if affine else []), ["y"],
                        elementwise_affine=int(affine), eps=1e-5, normalized_shape=normalized)
    r = _LIB._emit.emit_model(model([node], [("x", kind, shape)], [("y", kind, shape)], inits),
                              tensors={"x": {"kind": 3, "scale": [0.05], "zero_point": [0]},
                                       "y": {"kind": 3, "scale": [0.05], "zero_point": [0]}} if kind == I8 else {},
                              options=TARGETS[target])
    op = next((o for o in r.get("operators", []) if o["type"] == "cxLayerNorm"), None)
    return r["status"], r["error"], op


# input extents, normalised shape, affine, element type -> the lines of a refusal (None: accepted)
CASES = [
    ([1, 4, 2, 2], [4, 2, 2], False, F16, None),
    ([2, 16, 2, 2], [16, 2, 2], True, F16, None),         # two images, gamma and beta of [C, H, W]
    ([1, 1, 2, 2], [2, 2], False, F16, None),             # padded to [1, 2, 2]: C is 1
    ([1, 8, 1, 1], [8, 1, 1], True, F16, None),           # one pixel per channel
    ([1, 2, 4, 2, 2], [4, 2, 2], False, F16, None),       # five dims fold their first two
    ([1, 4, 2, 2], [2, 2], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 4, 2, 2], [1, 4, 2, 2], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 4, 2, 2], [4, 2, 3], False, F16, [NORM_SHAPE, TO_CPU]),
    ([1, 6, 8], [8], True, F16, [SHAPE_SIZE, TO_CPU]),    # [N, T, D], as a transformer has it
    ([4, 768], [768], False, F16, [SHAPE_SIZE, TO_CPU]),
    ([1, 1, 2, 4, 2, 2], [4, 2, 2], False, F16, [TO_CPU]),  # six dims
    ([1, 4, 2, 2], [4, 2, 2], False, I8, [TO_CPU]),       # the decomposition computes in float16
]


@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("shape, normalized, affine, kind, refusal", CASES)
def test_accepted_and_refused_layer_norms(emit_logs, target, shape, normalized, affine, kind, refusal):
    params = shape[-len(normalized):] if affine else None
    status, error, op = emit(target, shape, normalized, kind, params, params)
    assert status == 0, error
    out = emit_logs()
    lines = [l for l in (out.out + out.err).splitlines() if "LayerNorm" in l]
    if refusal is not None:
        assert not op["recorded"] and not op["tasks"]
        assert [l.split("] ", 1)[1] for l in lines] == refusal
    else:
        assert op["recorded"] and op["tasks"]
        assert op["tasks"][-1]["name"] == ("_eltwise" if affine else "_div")
        assert lines == []


@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("normalized, gamma, beta, message", [
    ([4, 2, 2], [2, 4], [4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
    # a normalisation over every axis: gamma and beta of X's rank
    ([1, 4, 2, 2], [1, 4, 2, 2], [1, 4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
    ([4, 2, 2], [4, 2, 2], [3, 2], "Compiler: LayerNorm: Beta shape illegal."),
    # checked before the normalised shape, which would be refused as well
    ([2, 2], [4, 3], [4, 2, 2], "Compiler: LayerNorm: Gamma shape illegal."),
])
def test_gamma_or_beta_of_other_extents_stays_on_the_cpu(emit_logs, target, normalized, gamma, beta, message):
    status, error, op = emit(target, [1, 4, 2, 2], normalized, F16, gamma, beta)
    assert status == 0, error
    assert not op["recorded"] and not op["tasks"]
    out = emit_logs()
    lines = [l.split("] ", 1)[1] for l in (out.out + out.err).splitlines() if "LayerNorm" in l]
    assert lines == [message, TO_CPU]


def step_runs(op):
    """The tasks of each step of the chain, per batch item: name -> list
    of task lists in order."""
    runs, last = {}, None
    for t in op["tasks"]:
        if t["name"] != last:
            runs.setdefault(t["name"], []).append([])
            last = t["name"]
        runs[t["name"]][-1].append(t)
    return runs


@pytest.mark.parametrize("target, shape", [
    ("lite", [2, 3, 2, 3]), ("lite", [1, 6, 1, 1]),
    ("v2", [2, 3, 2, 3]),
    ("v2", [1, 16, 32, 40]),  # 20480 elements an item: the copies come in tiles of 8192
])
def test_masked_copies_and_affine_stage_replay_to_numpy(target, shape):
    """Replayed from their fields, the mask steps copy one batch item into
    its zone with the padded lanes and pixels zeroed (whatever they held),
    and the affine stage writes d x gamma + beta into that item of Y: every
    tile reads its own part of the gamma and beta streams."""
    params = shape[1:]
    rng = np.random.default_rng(0)
    gamma = rng.uniform(0.5, 2, params).astype(np.float32)
    beta = rng.uniform(-1, 1, params).astype(np.float32)
    node = oh.make_node("cxLayerNorm", ["x", "g", "b"], ["y"], elementwise_affine=1, eps=1e-5,
                        normalized_shape=params)
    r = _LIB._emit.emit_model(model([node], [("x", F16, shape)], [("y", F16, shape)],
                                    [numpy_helper.from_array(gamma, "g"), numpy_helper.from_array(beta, "b")]),
                              tensors={}, options=TARGETS[target])
    assert r["status"] == 0, r["error"]
    op = next(o for o in r["operators"] if o["type"] == "cxLayerNorm")
    assert op["recorded"]
    runs = step_runs(op)
    atom = ATOM[target]
    item = [1] + params
    x = rng.standard_normal(shape).astype(np.float16)
    ones = np.frombuffer(bytes(pack(np.ones(item, np.float16), atom)), np.float16)
    s = ones.size

    def garbage_padded(a):
        v = np.frombuffer(bytes(pack(a, atom)), np.float16).copy()
        v[np.resize(ones, v.size) == 0] = 7.0
        return bytearray(v.tobytes())

    buffers = {"x": garbage_padded(x), "y": bytearray(r["values"]["y"]["size"])}
    buffers.update({n: bytearray(t["data"]) for n, t in r["tensors"].items()})

    def zone(step, b):
        name, offset = address(runs[step][b][0], 0x4020)
        return name, offset

    for b in range(shape[0]):
        # mask0 reads item b of X
        replay(runs["_mask0"][b], buffers, np.float16, atom, target)
        name, offset = zone("_mask0", b)
        got = unpack(buffers[name][offset:offset + 2 * s], item, np.float16, atom)
        np.testing.assert_array_equal(got, x[b:b + 1])
        # mask1 reads the sub zone
        d = rng.standard_normal(item).astype(np.float16)
        name, offset = address(runs["_mask1"][b][0], 0x5018)
        buffers[name][offset:offset + 2 * s] = garbage_padded(d)
        replay(runs["_mask1"][b], buffers, np.float16, atom, target)
        name, offset = zone("_mask1", b)
        np.testing.assert_array_equal(unpack(buffers[name][offset:offset + 2 * s], item, np.float16, atom), d)
        # the affine stage reads the div zone and writes item b of Y
        name, offset = address(runs["_eltwise"][b][0], 0x5018)
        buffers[name][offset:offset + 2 * s] = pack(d, atom)
        replay(runs["_eltwise"][b], buffers, np.float16, atom, target)
        name, offset = zone("_eltwise", b)
        assert (name, offset) == ("y", 2 * s * b)
        want = (d.astype(np.float32) * gamma.astype(np.float16).astype(np.float32) + beta).astype(np.float16)
        np.testing.assert_array_equal(unpack(buffers["y"][offset:offset + 2 * s], item, np.float16, atom), want)
