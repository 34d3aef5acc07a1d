"""Graph-building, clean-up, quantisation and memory passes of the compiler
(libqelvc._passes).

References: ONNX Runtime runs every rewritten model against the original,
NumPy's astype gives the cast results, and the live ranges and interference
of the allocation checks are recomputed here from the model's node order.
"""
import os
import random
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from test_lowering import _LIB  # noqa: E402  (one copy of the library per process)
from conftest import ort_session

pytestmark = pytest.mark.skipif(_LIB is None, reason="libqelvc is not built")

P = _LIB._passes if _LIB is not None else None


def vi(name, dims, elem=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, elem, dims)


def model(nodes, inputs, outputs, inits=(), opset=11, name="g"):
    g = helper.make_graph(list(nodes), name, list(inputs), list(outputs), list(inits))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    return m


def run(m, feeds):
    data = m if isinstance(m, bytes) else m.SerializeToString()
    s = ort_session(data)
    return s.run(None, feeds)


def clean(m, passes, **kw):
    r = P.clean(m.SerializeToString(), passes, **kw)
    out = onnx.load_from_string(r["model"]) if r["model"] else None
    return r, out


def compile_(m, **kw):
    """Tensor selection (and the memory passes) over the shape-inferred model,
    as the package hands it to the compiler."""
    return P.compile(onnx.shape_inference.infer_shapes(m).SerializeToString(), **kw)


def same_outputs(before, after, feeds):
    for a, b in zip(run(before, feeds), run(after, feeds)):
        np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-6)


X = np.random.default_rng(0).standard_normal((1, 2, 4, 4)).astype(np.float32)


# ---------------------------------------------------------------- RemoveTrainingNodes
def _dropout_cases():
    w = numpy_helper.from_array(np.ones((2, 2, 1, 1), np.float32), "w")
    conv = helper.make_node("Conv", ["x", "w"], ["c"], name="conv")
    return {
        "conv-dropout-relu": model(
            [conv, helper.make_node("Dropout", ["c"], ["d"]), helper.make_node("Relu", ["d"], ["y"])],
            [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])], [w]),
        "two-in-a-row": model(
            [conv, helper.make_node("Dropout", ["c"], ["d1"]), helper.make_node("Dropout", ["d1"], ["d2"]),
             helper.make_node("Relu", ["d2"], ["y"])],
            [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])], [w]),
        "output-and-unused-mask": model(
            [conv, helper.make_node("Dropout", ["c"], ["y", "mask"])],
            [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])], [w]),
        "on-graph-input": model(
            [helper.make_node("Dropout", ["x"], ["y"])], [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])]),
        "ratio-input-opset12": model(
            [conv, helper.make_node("Dropout", ["c", "ratio"], ["y"])],
            [vi("x", [1, 2, 4, 4])], [vi("y", [1, 2, 4, 4])],
            [w, numpy_helper.from_array(np.array(0.5, np.float32), "ratio")], opset=12),
    }


@pytest.mark.parametrize("case", sorted(_dropout_cases()))
def test_remove_training_nodes_bypasses_every_dropout(case):
    m = _dropout_cases()[case]
    r, out = clean(m, ["RemoveTrainingNodes"])
    assert r["status"] == 0 and r["results"] == [1]
    assert "Dropout" not in [n.op_type for n in out.graph.node]
    # The package finds inputs and outputs by name.
    assert [o.name for o in out.graph.output] == [o.name for o in m.graph.output]
    assert [i.name for i in out.graph.input][:1] == ["x"]
    same_outputs(m, out, {"x": X})


def test_remove_training_nodes_without_dropout_and_with_a_read_mask():
    m = model([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 4])], [vi("y", [1, 4])])
    r, out = clean(m, ["RemoveTrainingNodes"])
    assert r["results"] == [0] and [n.op_type for n in out.graph.node] == ["Relu"]

    m = model([helper.make_node("Dropout", ["x"], ["d", "mask"]), helper.make_node("Cast", ["mask"], ["y"], to=1)],
              [vi("x", [1, 4])], [vi("y", [1, 4])])
    r, _ = clean(m, ["RemoveTrainingNodes"])
    assert r["status"] == 4 and r["results"] == [4]


# ---------------------------------------------------------------- ExtractConstToInitializer
def test_extract_constants_keeps_names_and_values():
    shape = helper.make_node("Constant", [], ["shape"],
                             value=numpy_helper.from_array(np.array([1, 32], np.int64)))
    unused = helper.make_node("Constant", [], ["unused"],
                              value=numpy_helper.from_array(np.array([7.0], np.float32)))
    out_c = helper.make_node("Constant", [], ["k"],
                             value=numpy_helper.from_array(np.arange(3, dtype=np.float32)))
    m = model([shape, unused, out_c, helper.make_node("Reshape", ["x", "shape"], ["y"])],
              [vi("x", [1, 2, 4, 4])], [vi("y", [1, 32]), vi("k", [3])])
    r, out = clean(m, ["ExtractConstToInitializer"])
    assert r["results"] == [1]
    assert [n.op_type for n in out.graph.node] == ["Reshape"]
    inits = {t.name: numpy_helper.to_array(t) for t in out.graph.initializer}
    assert set(inits) == {"shape", "unused", "k"}
    np.testing.assert_array_equal(inits["shape"], [1, 32])
    assert inits["shape"].dtype == np.int64
    assert {"shape", "unused", "k"} <= {i.name for i in out.graph.input}
    assert [o.name for o in out.graph.output] == ["y", "k"]
    same_outputs(m, out, {"x": X})

    r, _ = clean(out, ["ExtractConstToInitializer"])
    assert r["results"] == [0]


def test_an_onnx_library_error_fails_the_pass_with_its_text(capfd):
    # A Constant that carries its data in value_float has no "value": the
    # onnx IR's assertion becomes the pass's failure, not the end of the process.
    c = helper.make_node("Constant", [], ["k"], value_float=2.0)
    m = model([c, helper.make_node("Add", ["x", "k"], ["y"])], [vi("x", [4])], [vi("y", [4])], opset=13)
    r, _ = clean(m, ["ExtractConstToInitializer"])
    assert r["status"] == 4 and r["results"] == [4]
    log = "".join(capfd.readouterr())
    assert "ExtractConstToInitializer: the ONNX graph cannot be rewritten: " in log
    assert "required undefined attribute 'value'" in log


# ---------------------------------------------------------------- EliminateCast
CAST_CASES = [
    (np.array([3, -2], np.int64), TensorProto.FLOAT),
    (np.array([2.7, -2.7, 0.0], np.float32), TensorProto.INT32),
    (np.array([2.7, -2.7, 0.0, np.nan], np.float32), TensorProto.BOOL),
    (np.array([300, -129, 127, 65535], np.int32), TensorProto.INT8),
    (np.array([300, -1, 70000], np.int64), TensorProto.UINT16),
    (np.array([1, 0, 5], np.int32), TensorProto.BOOL),
    (np.array([True, False], np.bool_), TensorProto.FLOAT),
    (np.array([1.5, 65519.0, 1e-8, -3.25], np.float32), TensorProto.FLOAT16),
    (np.array([0.5, -1.0], np.float16), TensorProto.DOUBLE),
    (np.array([200, 7], np.uint8), TensorProto.INT8),
    (np.array([-1, 5], np.int16), TensorProto.UINT32),
    (np.array([2 ** 40 + 3, -5], np.int64), TensorProto.INT32),
    (np.array([1.25, -7.5], np.float64), TensorProto.INT64),
    (np.array([4000000000, 1], np.uint32), TensorProto.INT64),
]


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
@pytest.mark.parametrize("values,to", CAST_CASES,
                         ids=[f"{v.dtype}->{TensorProto.DataType.Name(t)}" for v, t in CAST_CASES])
def test_eliminate_cast_folds_as_numpy_astype(values, to, raw):
    src = numpy_helper.from_array(values, "src")
    if not raw:
        # The same values in the typed field that ONNX keeps them in.
        src = helper.make_tensor("src", src.data_type, values.shape, values.tolist())
        assert not src.raw_data
    m = model([helper.make_node("Cast", ["src"], ["y"], to=to)], [], [vi("y", list(values.shape), to)],
              [src])
    m.graph.input.append(vi("src", list(values.shape), src.data_type))
    r, out = clean(m, ["EliminateCast"])
    assert r["results"] == [1]
    assert not out.graph.node
    assert [o.name for o in out.graph.output] == ["y"]
    inits = {t.name: numpy_helper.to_array(t) for t in out.graph.initializer}
    expected = values.astype(helper.tensor_dtype_to_np_dtype(to))
    got = inits["y"]
    assert got.dtype == expected.dtype
    if np.issubdtype(expected.dtype, np.floating):
        np.testing.assert_array_equal(got.view(np.uint8), expected.view(np.uint8))
    else:
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(inits["src"], values)  # the source stays


def test_eliminate_cast_leaves_casts_of_computed_values_and_folds_each_reader():
    src = numpy_helper.from_array(np.array([1.5, 2.5], np.float32), "src")
    nodes = [helper.make_node("Cast", ["x"], ["xi"], to=TensorProto.INT32),
             helper.make_node("Cast", ["src"], ["a"], to=TensorProto.INT64),
             helper.make_node("Cast", ["src"], ["b"], to=TensorProto.INT64),
             helper.make_node("Add", ["a", "b"], ["y"])]
    m = model(nodes, [vi("x", [2])], [vi("xi", [2], TensorProto.INT32), vi("y", [2], TensorProto.INT64)], [src])
    r, out = clean(m, ["EliminateCast"])
    assert r["results"] == [1]
    assert [n.op_type for n in out.graph.node] == ["Cast", "Add"]
    same_outputs(m, out, {"x": np.array([1.7, -2.2], np.float32)})
    r, out2 = clean(out, ["EliminateCast"])
    assert r["results"] == [0]


# ---------------------------------------------------------------- DeadNodeElimination
def test_dead_node_elimination_gives_omitted_inputs_one_placeholder():
    nodes = [helper.make_node("Clip", ["x", "", "hi"], ["a"]),
             helper.make_node("Clip", ["a", "", "hi"], ["y"])]
    hi = numpy_helper.from_array(np.array(0.5, np.float32), "hi")
    m = model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])], [hi])
    r, out = clean(m, ["DeadNodeElimination"])
    assert r["status"] == 0 and r["results"] == [0]
    assert [list(n.input) for n in out.graph.node] == [["x", "empty_placeholder_0", "hi"],
                                                     ["a", "empty_placeholder_0", "hi"]]
    ph = [t for t in out.graph.initializer if t.name == "empty_placeholder_0"]
    assert len(ph) == 1 and ph[0].data_type == TensorProto.FLOAT and not ph[0].dims

    # A name already taken moves the placeholder on.
    taken = numpy_helper.from_array(np.zeros(1, np.float32), "empty_placeholder_0")
    m = model(nodes, [vi("x", [1, 4])], [vi("y", [1, 4])], [hi, taken])
    m.graph.input.append(vi("empty_placeholder_0", [1]))
    r, out = clean(m, ["DeadNodeElimination"])
    assert out.graph.node[0].input[1] == "empty_placeholder_1"

    # Nothing left out: no placeholder.
    m = model([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 4])], [vi("y", [1, 4])])
    r, out = clean(m, ["DeadNodeElimination"])
    assert not out.graph.initializer


# ---------------------------------------------------------------- UpdateGraphOutputSize
def test_update_graph_output_size_sets_the_batch():
    w = numpy_helper.from_array(np.ones((1, 8), np.float32), "w")
    nodes = [helper.make_node("Flatten", ["x"], ["f"]),
             helper.make_node("Add", ["f", "w"], ["y"]),
             helper.make_node("Relu", ["z"], ["z2"])]
    m = model(nodes, [vi("x", [1, 2, 2, 2]), vi("z", ["N", 3]), vi("w", [1, 8])],
              [vi("y", [1, 8]), vi("z2", [2, 3])], [w])
    r, out = clean(m, ["UpdateGraphOutputSize"])
    assert r["results"] == [1]
    assert [d.dim_value for d in out.graph.input[0].type.tensor_type.shape.dim] == [1, 2, 2, 2]

    r, out = clean(m, ["UpdateGraphOutputSize"], batch_size=4)
    dims = {i.name: [d.dim_value or d.dim_param for d in i.type.tensor_type.shape.dim]
            for i in list(out.graph.input) + list(out.graph.output) + list(out.graph.value_info)}
    assert dims["x"] == [4, 2, 2, 2] and dims["z"] == [4, 3]
    assert dims["w"] == [1, 8]        # an initializer keeps its shape
    assert dims["y"] == [4, 8]
    assert dims["z2"] == [2, 3]       # only a first dimension of 1 changes


# ---------------------------------------------------------------- BookONNXGraphs
def test_every_graph_gets_a_compute_graph():
    inner = helper.make_graph([helper.make_node("Relu", ["a"], ["b"])], "", [vi("a", [1])], [vi("b", [1])])
    named = helper.make_graph([helper.make_node("Relu", ["c"], ["d"])], "body", [vi("c", [1])], [vi("d", [1])])
    n1 = helper.make_node("CustomLoop", ["x"], ["y"], domain="qelv")
    n1.attribute.append(helper.make_attribute("Subgraph", inner))
    n2 = helper.make_node("CustomLoop", ["y"], ["z"], domain="qelv")
    n2.attribute.append(helper.make_attribute("Subgraph", named))
    m = model([n1, n2], [vi("x", [1])], [vi("z", [1])], name="")
    m.graph.value_info.append(vi("y", [1]))  # a custom node's output declares its type
    m.opset_import.append(helper.make_opsetid("qelv", 1))
    r, _ = clean(m, ["BookONNXGraphs"])
    assert r["status"] == 0
    assert sorted(r["graphs"]) == sorted(r["bookings"]) == ["body", "onnc-graph-3", "top-level"]

    r = compile_(model([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 4])], [vi("y", [1, 4])],
                       name=""), memory=False)
    assert r["status"] == 0 and r["root"] == "top-level"
    assert r["graphs"]["top-level"] == ["InputOperator:x", "Relu", "OutputOperator:y"]


# ---------------------------------------------------------------- ReleaseInitializerData
def test_released_initializers_keep_their_records_and_the_compute_tensors_their_data():
    w = np.arange(8, dtype=np.float32).reshape(2, 4)                     # raw data
    b = helper.make_tensor("b", TensorProto.FLOAT, [2], [0.5, -1.5])      # float_data
    shape = helper.make_tensor("shape", TensorProto.INT64, [2], [4, 2])   # int64_data
    m = model([helper.make_node("MatMul", ["w", "x"], ["mm"]), helper.make_node("Add", ["mm", "b"], ["s"]),
               helper.make_node("Reshape", ["s", "shape"], ["y"])],
              [vi("x", [4, 1])], [vi("y", [1, 2])], [numpy_helper.from_array(w, "w"), b, shape])
    building = ["BookONNXGraphs", "BuildInitializers"]
    kept, whole = clean(m, building)
    r, released = clean(m, building + ["ReleaseInitializerData"])
    assert r["status"] == kept["status"] == 0 and r["results"][-1] == 0
    for name, expected in [("w", w), ("b", np.array([0.5, -1.5], np.float32)), ("shape", np.array([4, 2]))]:
        assert r["values"][name]["data"] == kept["values"][name]["data"] == expected.tobytes(), name
    by_name = {t.name: t for t in released.graph.initializer}
    for t in whole.graph.initializer:
        gone = by_name.pop(t.name)
        assert (list(gone.dims), gone.data_type) == (list(t.dims), t.data_type)
        assert numpy_helper.to_array(t).size == int(np.prod(t.dims))   # kept without the release
        assert not (gone.raw_data or gone.float_data or gone.int64_data), t.name
    assert not by_name
    assert [i.name for i in released.graph.input] == [i.name for i in whole.graph.input]


# ---------------------------------------------------------------- BuildQuantizations
def _conv_model(channels=4, annotations=(), extra_inits=()):
    w = numpy_helper.from_array(np.ones((channels, 2, 1, 1), np.float32), "w")
    m = model([helper.make_node("Conv", ["x", "w"], ["c"], name="conv"), helper.make_node("Relu", ["c"], ["y"])],
              [vi("x", [1, 2, 4, 4])], [vi("y", [1, channels, 4, 4])], [w, *extra_inits])
    for tensor, params in annotations:
        a = m.graph.quantization_annotation.add()
        a.tensor_name = tensor
        for k, v in params.items():
            e = a.quant_parameter_tensor_names.add()
            e.key, e.value = k, v
    return m


def _floats(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(values, dtype), name)


def test_quantisation_annotations_reach_the_tensors():
    inits = [_floats("c_min", [-1.0]), _floats("c_max", [2.0]), _floats("c_scale", [0.5]),
             _floats("c_zp", [3], np.int32)]
    m = _conv_model(annotations=[
        ("c", {"qtype": "int8", "qmethod": "layer", "min": "c_min", "max": "c_max", "scale": "c_scale",
               "zero_point": "c_zp", "qcoeff": " +7"}),
        ("y", {"dtype": "float16"}),
        ("nowhere", {"dtype": "int8"}),
    ], extra_inits=inits)
    r = compile_(m, setting=TensorProto.INT8, memory=False)
    assert r["status"] == 0, r["error"]
    c = r["values"]["c"]
    assert c["quant"]["dtype"] == "int8" and c["quant"]["qmethod"] == "layer" and c["quant"]["qcoeff"] == 7
    assert (c["quant"]["min"], c["quant"]["max"], c["quant"]["scale"], c["quant"]["zero_point"]) == \
        ([-1.0], [2.0], [0.5], [3])
    assert c["kind"] == TensorProto.INT8 and c["quant"]["quantized"]
    y = r["values"]["y"]  # a hybrid float16 activation
    assert y["kind"] == TensorProto.FLOAT16 and not y["quant"]["quantized"]

    # A float request changes the fields, not the element type (float16 from the reader).
    r = compile_(m, setting=TensorProto.FLOAT16, memory=False)
    assert r["values"]["c"]["kind"] == TensorProto.FLOAT16 and r["values"]["c"]["quant"]["dtype"] == "int8"
    assert not r["values"]["c"]["quant"]["quantized"]


@pytest.mark.parametrize("scales,zero_points,coeff,error", [
    (4, 4, "0", None),
    (5, 4, "2", None),
    (5, 4, "0", "quantization scale must be equal to channels when use per-channel, tensor_name=w, "
                "scale_elems=5, channels=4"),
    (3, 4, "0", "quantization scale must be equal to channels when use per-channel, tensor_name=w, "
                "scale_elems=3, channels=4"),
    (4, 3, "0", "quantization zeroPoint must be equal to channels when use per-channel, tensor_name=w, "
                "zp_elems=3 channels=4"),
    (4, 4, "x1", "Invalid quantization coefficient 'x1' of tensor w: not a number"),
    (4, 4, "99999999999", "Invalid quantization coefficient '99999999999' of tensor w: out of the 32-bit range"),
])
def test_per_channel_weights_are_checked_against_the_convolution(scales, zero_points, coeff, error):
    inits = [_floats("w_scale", np.ones(scales)), _floats("w_zp", np.zeros(zero_points), np.int32)]
    m = _conv_model(annotations=[("w", {"dtype": "int8", "qmethod": "channel", "scale": "w_scale",
                                        "zero_point": "w_zp", "qcoeff": coeff})], extra_inits=inits)
    r = compile_(m, setting=TensorProto.INT8, memory=False)
    if error is None:
        assert r["status"] == 0, r["error"]
        assert r["values"]["w"]["kind"] == TensorProto.FLOAT  # weights keep their type
        assert len(r["values"]["w"]["quant"]["scale"]) == scales
    else:
        assert r["status"] == 1 and r["error"] == error


def test_integer_request_without_annotations_is_refused():
    m = _conv_model()
    r = compile_(m, setting=TensorProto.INT8, memory=False)
    assert r["status"] == 1
    assert r["error"] == "Can not find quantize information!, try to change request type to float16"
    r = compile_(m, setting=TensorProto.FLOAT16, memory=False)
    assert r["status"] == 0


# ---------------------------------------------------------------- liveness and allocation
def test_slot_indexes_and_intervals_of_a_small_graph():
    w = numpy_helper.from_array(np.ones((2, 2, 1, 1), np.float32), "W")
    m = model([helper.make_node("Conv", ["x", "W"], ["y"], name="conv")], [vi("x", [1, 2, 4, 4])],
              [vi("y", [1, 2, 4, 4])], [w])
    r = compile_(m)
    assert r["status"] == 0, r["error"]
    assert r["intervals"] == {"W": (0, 2), "x": (1, 2), "y": (2, 3)}
    assert r["dumps"]["BuildSlotIndexes"] == (
        "SlotIndexes:\n" + "".join(f"{t:<20}{i:>4}\n" for t, i in
                                   [("Initializer", 0), ("InputOperator", 1), ("Conv", 2),
                                    ("OutputOperator", 3), ("OutputOperator", 3)]))
    assert r["dumps"]["LiveIntervals"] == "=== Live Intervals Data ===\nW: [0, 2]\nx: [1, 2]\ny: [2, 3]\n"
    # The constant gets offset 0 outside the shared region; x and y overlap in time.
    assert r["allocations"]["W"] == (0, 16)
    assert r["allocations"]["x"] == (0, 128) and r["allocations"]["y"] == (128, 128)
    kinds = {(v, t): k for v, s, t, k, off, ln in r["operands"]}
    assert kinds == {("W", "Conv:conv"): 4, ("x", "Conv:conv"): 1, ("y", "OutputOperator:y"): 2}
    assert all((off, ln) == r["allocations"][v] for v, s, t, k, off, ln in r["operands"])


@pytest.mark.parametrize("first_output_read", [True, False])
def test_an_output_operand_kind_is_that_tensors_own(first_output_read):
    """Each output of an operator has the operand kind of its own tensor:
    of an operator whose first output reaches a graph output, a later
    output that only other operators read is internal (3), not a graph
    output (2). This departs from the operand-kind rule's edge case, which
    gives kind 2 to every arc of the second output as well: the model build
    refuses a graph-output operand that no output operator holds, so a
    plain LSTM whose Y and Y_h are both read would not build."""
    outputs = ["a", "r"] if first_output_read else ["r"]
    m = model([helper.make_node("Split", ["x"], ["a", "b"], name="split", axis=1),
               helper.make_node("Relu", ["b"], ["r"], name="relu")],
              [vi("x", [1, 4, 2, 2])], [vi(n, [1, 2, 2, 2]) for n in outputs])
    r = compile_(m)
    assert r["status"] == 0, r["error"]
    kinds = {(v, t): k for v, s, t, k, off, ln in r["operands"]}
    assert kinds[("b", "Relu:relu")] == 3
    assert kinds[("r", "OutputOperator:r")] == 2
    if first_output_read:
        assert kinds[("a", "OutputOperator:a")] == 2


def _random_model(rng, n_nodes):
    """A random DAG of element-wise and shape nodes over tensors of random
    sizes, each reading one or two earlier tensors."""
    tensors = [("x", [1, rng.randint(1, 6), 4])]
    nodes, outputs = [], []
    for i in range(n_nodes):
        a = rng.choice(tensors[max(0, len(tensors) - 6):])
        name = f"t{i}"
        kind = rng.choice(["Relu", "Add", "Concat", "Sigmoid"])
        if kind == "Add":
            nodes.append(helper.make_node("Add", [a[0], a[0]], [name]))
            shape = a[1]
        elif kind == "Concat":
            b = rng.choice(tensors)
            if b[1][2:] != a[1][2:]:
                b = a
            nodes.append(helper.make_node("Concat", [a[0], b[0]], [name], axis=1))
            shape = [1, a[1][1] + b[1][1], 4]
        else:
            nodes.append(helper.make_node(kind, [a[0]], [name]))
            shape = a[1]
        tensors.append((name, shape))
    read = {i for n in nodes for i in n.input}
    outputs = [vi(t, s) for t, s in tensors[1:] if t not in read or rng.random() < 0.1]
    return model(nodes, [vi("x", tensors[0][1])], outputs), nodes, dict(tensors), [o.name for o in outputs]


@pytest.mark.parametrize("seed", range(12))
def test_linear_scan_never_overlaps_interfering_tensors(seed):
    rng = random.Random(seed)
    alignment = rng.choice([1, 16, 64, 48])
    m, nodes, shapes, outs = _random_model(rng, rng.randint(5, 40))
    r = compile_(m, alignment=alignment)
    assert r["status"] == 0, r["error"]

    # Live ranges recomputed from the node order: the input operator is slot 0,
    # node i is slot i + 1, graph outputs live to the last slot.
    last = len(nodes) + len(outs)
    start = {"x": 0}
    end = {}
    for i, n in enumerate(nodes, start=1):
        start[n.output[0]] = i
        for t in n.input:
            end[t] = max(end.get(t, 0), i)
    for t in outs:
        end[t] = last
    live = {t: (start[t], end[t]) for t in end}
    assert r["intervals"] == live

    alloc = r["allocations"]
    assert set(alloc) == set(live)
    for t, (off, ln) in alloc.items():
        assert ln == 4 * int(np.prod(shapes[t]))
        assert off % max(alignment, 1) == 0
    names = sorted(live)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            (sa, ea), (sb, eb) = live[a], live[b]
            if sa <= eb and sb <= ea:
                assert b in r["interferences"][a]
                (oa, la), (ob, lb) = alloc[a], alloc[b]
                assert oa + la <= ob or ob + lb <= oa, (a, b)


def test_a_plan_beyond_the_targets_memory_fails():
    m = model([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 64])], [vi("y", [1, 64])])
    r = compile_(m, limit=300)
    assert r["status"] == 4
    r = compile_(m, limit=512)
    assert r["status"] == 0 and r["allocations"] == {"x": (0, 256), "y": (256, 256)}
