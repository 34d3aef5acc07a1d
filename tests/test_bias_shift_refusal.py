"""An integer convolution whose bias scale lies below its weight scale times
its input scale has no bias shift the NPU can take ("clip_truncate must
>=0"). Every door that refuses it names the layer, as the user's model
names the node: the compiled model's host run (Conv, Gemm and
ConvTranspose, each by its kind and node name) and the emitters of each
generation (the Lite and V2 ones end the build, the V2 transposed, T3 and
T4 ones, plain and transposed, leave the layer to the CPU, whose run then
refuses it; the T3 and T4 transposed ones took a shift of 0 instead). Before, the
host run said "Conv: quantize parameter error, clip_truncate must >=0" and
the emitters "clip_truncate < 0", naming no layer; the emitters said it
in three texts of their own, and now in the host run's, which libqelvc
gives (negative_bias_shift). Beside each, the same layer with a sound bias
scale passes. Every emitter programmes the bias shift that the host runs
take (libqelvc.bias_shift), the product of the scales in single precision:
the V2 emitter formed it in double precision, a bit apart from them where
the shift lies a hair from half a bit."""

import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import interpreter_support as S  # noqa: E402
from conftest import load_libqelvc  # noqa: E402

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or S.INTERP is None or not hasattr(_LIB, "_emit"),
                                reason="libqelvc with its test entries is not built")

NODE = "block2/conv_b"
SX, SW = 0.05, 0.01
# (bias scale, whether it is refused): sx x sw gives a shift of 0; a
# quarter of it a shift of -2.
BIAS_SCALES = {"sound": (SX * SW, False), "below_the_products": (SX * SW / 4, True)}


def _conv_model(op, x_dims, w_dims, y_dims, **attrs):
    node = helper.make_node(op, ["x", "w", "b"], ["y"], name=NODE, **attrs)
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, d) for n, d in
                                        (("x", x_dims), ("w", w_dims), ("b", [w_dims[1 if op == "ConvTranspose"
                                                                                    else 0]]))],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_dims)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


LAYERS = {
    "conv": ("Conv", [1, 4, 6, 6], [8, 4, 3, 3], [1, 8, 4, 4], {"kernel_shape": [3, 3]}),
    "pointwise_conv": ("Conv", [1, 16, 4, 4], [16, 16, 1, 1], [1, 16, 4, 4], {"kernel_shape": [1, 1]}),
    "conv_transpose": ("ConvTranspose", [1, 4, 4, 16], [4, 8, 2, 2], [1, 8, 8, 32],
                       {"kernel_shape": [2, 2], "strides": [2, 2]}),
    "gemm": ("Gemm", [2, 16], [8, 16], [2, 8], {"transB": 1}),
}


def _quantisation(bias_scale):
    return {"x": dict(kind=3, scale=[SX], zero_point=[0]), "w": dict(kind=3, scale=[SW], zero_point=[0]),
            "b": dict(kind=6, scale=[bias_scale], zero_point=[0]), "y": dict(kind=3, scale=[0.25], zero_point=[0])}


@pytest.mark.parametrize("bias", sorted(BIAS_SCALES))
@pytest.mark.parametrize("layer", sorted(LAYERS))
@pytest.mark.parametrize("target", ["V2", "LITE", "T3", "T4"])
def test_the_host_run_names_the_layer_of_a_negative_bias_shift(target, layer, bias):
    op, x_dims, w_dims, y_dims, attrs = LAYERS[layer]
    scale, refused = BIAS_SCALES[bias]
    rng = np.random.default_rng(1)
    inputs = {"x": rng.integers(-128, 128, x_dims).astype(np.int8),
              "w": rng.integers(-127, 128, w_dims).astype(np.int8),
              "b": rng.integers(-300, 300, [w_dims[1 if op == "ConvTranspose" else 0]]).astype(np.int32)}
    status, error, _ = S.run(_conv_model(op, x_dims, w_dims, y_dims, **attrs), inputs, _quantisation(scale),
                             target=getattr(S, target))
    if not refused:
        assert status == 0, error
        return
    assert status != 0
    assert "{} '{}': {}".format(op, NODE, _LIB.negative_bias_shift) in error, error


# The emitters of each generation: (target, layer, how it refuses: "ends"
# the emission with an error, "leaves" the layer to the CPU with a warning).
EMITTERS = [("CORVU Lite", "conv", "ends"), ("CORVU Lite", "pointwise_conv", "ends"),
            ("CORVU v2", "conv", "ends"), ("CORVU v2", "pointwise_conv", "ends"),
            ("CORVU v2", "conv_transpose", "leaves"), ("CORVU Lite", "conv_transpose", "leaves"),
            ("CORVU T3", "conv", "leaves"), ("CORVU T3", "conv_transpose", "leaves"),
            ("CORVU T4", "conv", "leaves"), ("CORVU T4", "conv_transpose", "leaves")]


@pytest.mark.parametrize("bias", sorted(BIAS_SCALES))
@pytest.mark.parametrize("target,layer,refusal", EMITTERS)
def test_the_emitters_name_the_layer_of_a_negative_bias_shift(target, layer, refusal, bias, emit_logs):
    op, x_dims, w_dims, y_dims, attrs = LAYERS[layer]
    scale, refused = BIAS_SCALES[bias]
    channels = w_dims[1 if op == "ConvTranspose" else 0]
    inits = [numpy_helper.from_array(np.ones(w_dims, np.float32), "w"),
             numpy_helper.from_array(np.ones(channels, np.float32), "b")]
    m = _conv_model(op, x_dims, w_dims, y_dims, **attrs)
    m.graph.input.pop()
    m.graph.input.pop()
    m.graph.initializer.extend(inits)
    emit_logs()
    r = _LIB._emit.emit_model(m.SerializeToString(), tensors=_quantisation(scale),
                              options={"target": target, "direct_conv": target == "CORVU v2"})
    said = "".join(emit_logs()) + (r["error"] or "")
    if not refused:
        assert r["status"] == 0, r["error"]
        assert "clip_truncate" not in said
        return
    # Every door says it in the one text of the host run's.
    line = next((line for line in said.splitlines() if _LIB.negative_bias_shift in line), said)
    assert NODE in line, line
    if refusal == "ends":
        assert r["status"] != 0
    else:
        assert r["status"] == 0, r["error"]
        assert "CPU" in line, line


# Scales whose bias shift lies a hair from half a bit: log2(sb / (sw x sx))
# rounds to 0 with the product sw x sx in single precision, as every run
# takes it, and to 1 with it in double precision.
EDGE = {"x": 0.011487486772239208, "w": 0.0017784970114007592, "b": 2.889303505071439e-05}
# Where the convolution task holds its bias shift (bits 0-5) on the
# generations that programme it as a field of its own.
SHIFT_REGISTERS = [("CORVU Lite", 0x302C), ("CORVU v2", 0x301C)]


@pytest.mark.parametrize("target,register", SHIFT_REGISTERS)
def test_every_emitter_programmes_the_bias_shift_the_host_runs_take(target, register):
    sx, sw, sb = (np.float32(EDGE[k]) for k in "xwb")
    assert int(np.rint(np.log2(float(sb) / (float(sw) * float(sx))))) == 1
    shift = _LIB.bias_shift(float(sb), float(sw), float(sx))
    assert shift == 0
    op, x_dims, w_dims, y_dims, attrs = LAYERS["conv"]
    m = _conv_model(op, x_dims, w_dims, y_dims, **attrs)
    m.graph.input.pop()
    m.graph.input.pop()
    m.graph.initializer.extend([numpy_helper.from_array(np.ones(w_dims, np.float32), "w"),
                                numpy_helper.from_array(np.ones(w_dims[0], np.float32), "b")])
    tensors = {"x": dict(kind=3, scale=[EDGE["x"]], zero_point=[0]),
               "w": dict(kind=3, scale=[EDGE["w"]], zero_point=[0]),
               "b": dict(kind=6, scale=[EDGE["b"]], zero_point=[0]),
               "y": dict(kind=3, scale=[0.25], zero_point=[0])}
    r = _LIB._emit.emit_model(m.SerializeToString(), tensors=tensors,
                              options={"target": target, "direct_conv": target == "CORVU v2"})
    assert r["status"] == 0, r["error"]
    tasks = [t for o in r["operators"] if o["type"] == "Conv" for t in o["tasks"]]
    assert tasks
    assert {t["registers"].get(register, 0) & 0x3F for t in tasks} == {shift}

