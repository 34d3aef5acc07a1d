"""A widening cxDataConvert of a T4 build whose second stage works in place:
the widened codes, written into the output, are requantised (into int16) or
dequantised (into float16) where they lie, the output read through a view
that holds the input's quantisation. The view is no tensor of the graph, so
the compiled tasks must read it at the output's own buffer: every address of
the conversion resolves to the input or the output (an address the model
build could not place would point at no tensor), those of the in-place
stage to the output's region. The conversion's tasks, read back from the
compiled file and replayed over the int8 codes of the input, give ONNX
Runtime's values of the output in the QDQ model within one step. (The host
runs of the same builds are test_emit_t4_resize_models' widening cases.)"""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_emit_t4_convert as conv  # noqa: E402
from int8_support import LIB, Int8Build, _session, write_dataset  # noqa: E402
from test_emit_t4_elementwise import DESTINATION, SOURCE, f, in_t4_fields  # noqa: E402
from test_emit_t4_models import compile_t4  # noqa: E402
from test_emit_t4_resize_models import chain_model, samples  # noqa: E402
from test_output_cast_bounds import output_stage  # noqa: E402
from v2_replay import pack, unpack  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")


def annotation(build, name):
    """(scale, zero point) of an int8 or int16 tensor in the compiled model."""
    import onnx
    from onnx import numpy_helper

    model = onnx.load_from_string(build.onnx_bytes)
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    for ann in model.graph.quantization_annotation:
        if ann.tensor_name == name:
            params = {p.key: p.value for p in ann.quant_parameter_tensor_names}
            return float(inits[params["scale"]].ravel()[0]), int(inits[params["zero_point"]].ravel()[0])
    raise AssertionError("no quantisation annotation for " + name)


# The hybrid layer's dtype, and the QDQ model's tensors whose values the
# conversion's input and output carry: on int16 the int8 convolution's
# output and its int16 requantisation; on float16 the Relu that the compiled
# model fuses into the convolution, which its QDQ model leaves in float (the
# codes are then the compiled model's quantisation of it, half a step off).
@pytest.mark.parametrize("layers, kind, x_ref, y_ref", [({"r": "int16"}, np.int16, "a_dq", "a__int16_dq"),
                                                        ({"r": "float16"}, np.float16, "r", "r")])
def test_in_place_stage_reads_the_outputs_buffer(tmp_path, layers, kind, x_ref, y_ref):
    xs = samples(9)
    build = Int8Build(chain_model(tmp_path), write_dataset(tmp_path, xs), [[0.0] * 3], [[1.0] * 3], hybrid=layers)
    build.config.target = "CORVU T4"
    status, errors, data = compile_t4(build.config, build.norm, build.onnx_bytes)
    assert status == 0, errors
    assert not [e for e in errors if "address informations" in e], errors

    regions, stages = output_stage(data, kind="cxDataConvert")
    assert len(stages) == 1, stages
    x, y, tasks = stages[0]
    assert x != y and x in regions and y in regions
    in_place = [t for t in tasks if t["patches"][SOURCE][0] == y]
    assert in_place and len(in_place) < len(tasks)
    for t in tasks:
        assert in_t4_fields(t)
        # Every address names the input or the output, none a tensor the
        # file does not hold.
        assert {p[0] for p in t["patches"].values()} <= {x, y}, t["patches"]
    for t in in_place:
        # The view holds the output's elements: the stage reads and writes
        # them as the output's type (the replay below takes the type from
        # the test, not from these fields).
        assert (conv.CODES.get(f(t, "Reg5044Bits15_3")), conv.CODES.get(f(t, "Reg4010Bits29_3"))) == (kind, kind)
        # The view's reads and the stage's writes lie in the output's own
        # region of the plan.
        assert t["patches"][DESTINATION][0] == y
        for reg in (SOURCE, DESTINATION):
            assert 0 <= t["patches"][reg][1] < regions[y][1], (reg, t["patches"][reg], regions[y])

    # The conversion replayed from the compiled tasks over the int8 codes
    # of the input, beside ONNX Runtime's values of the QDQ model.
    sx, zx = annotation(build, x)
    names = sorted({x_ref, y_ref})
    refs = dict(zip(names, plain_reference(build, {build.inputs[0]: xs[0]}, names)))
    real_x = refs[x_ref]
    codes = np.clip(np.rint(real_x / sx) + zx, -128, 127).astype(np.int8)
    shape = list(codes.shape)
    conv.SHAPES.update({x: shape, y: shape})
    buffers = {x: pack(codes, conv.ATOM), y: bytearray(regions[y][1])}
    for t in tasks:
        if t["patches"][SOURCE][0] == x:
            conv.widened(t, buffers)
        elif kind == np.float16:
            conv.dequantised(t, buffers)
        else:
            conv.requantised(t, buffers, kind)
    got = unpack(buffers[y], shape, kind, conv.ATOM).astype(np.float64)
    want = refs[y_ref].astype(np.float64)
    if kind == np.float16:
        bound = sx / 2 + np.abs(want) * 2.0 ** -10 + 1e-6
    else:
        sy, zy = annotation(build, y)
        got = (got - zy) * sy
        bound = sy
    assert np.all(np.abs(got - want) <= 1.00001 * bound), np.abs(got - want).max()


def plain_reference(build, feeds, names):
    """ONNX Runtime's values of tensors ``names`` (as named there) in the
    build's QDQ model."""
    import onnx

    model = onnx.ModelProto()
    model.CopyFrom(build.qdq)
    model.graph.output.extend(onnx.helper.make_tensor_value_info(n, onnx.TensorProto.FLOAT, None) for n in names)
    values = build.reference(feeds, _session(model))
    return [values[n] for n in names]
