"""The optional rewrites of the compiler's compute graphs (the backend's IR
optimisation codes 0 to 4), through libqelvc._passes.compile.

The rewritten compute graph is written back as an ONNX model (operators,
their attributes, the constants' bytes, every tensor's dims as value
information) and ONNX Runtime runs it against the original model; strict
onnx shape inference checks the dims the rewrite recorded.
"""
import os
import re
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

DTYPES = {1: np.float32, 2: np.uint8, 3: np.int8, 4: np.uint16, 5: np.int16, 6: np.int32, 7: np.int64,
          9: np.bool_, 10: np.float16, 11: np.float64, 12: np.uint32, 13: np.uint64}


def graph_model(nodes, inputs, outputs, inits=None, elem=TensorProto.FLOAT, opset=11):
    g = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info(k, elem, v) for k, v in inputs.items()],
        [helper.make_tensor_value_info(k, elem, v) for k, v in outputs.items()],
        [numpy_helper.from_array(np.asarray(v), k) for k, v in (inits or {}).items()])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    return onnx.shape_inference.infer_shapes(m)


def compile_(m, passes):
    r = P.compile(m.SerializeToString(), ir_passes=passes, memory=False)
    assert r["status"] == 0, r["error"]
    return r


def as_model(r, original):
    """The root compute graph as an ONNX model; graph inputs and outputs keep
    the original model's names, in its order."""
    values = r["values"]
    nodes, inits, inputs, outputs, info = [], [], [], [], []
    for op in r["operators"]:
        t = op["type"]
        if t == "Initializer":
            v = values[op["outputs"][0]]
            data = np.frombuffer(v["data"], DTYPES[v["kind"]]).reshape(v["dims"])
            inits.append(numpy_helper.from_array(data, op["outputs"][0]))
        elif t == "InputOperator":
            v = values[op["outputs"][0]]
            inputs.append(helper.make_tensor_value_info(op["outputs"][0], v["kind"], v["dims"]))
        elif t == "OutputOperator":
            outputs.append((op["name"].split(":", 1)[1], op["inputs"][0]))
        else:
            attrs = {k: (v.decode() if isinstance(v, bytes) else v) for k, v in op["attributes"].items()
                     if not (isinstance(v, list) and not v)}
            nodes.append(helper.make_node(t, op["inputs"], op["outputs"], **attrs))
            for name in op["outputs"]:
                info.append(helper.make_tensor_value_info(name, values[name]["kind"], values[name]["dims"]))
    # Graph outputs under their own names.
    names = [o.name for o in original.graph.output]
    for name, produced in outputs:
        if produced != name:
            nodes.append(helper.make_node("Identity", [produced], [name]))
            info.append(helper.make_tensor_value_info(name, values[produced]["kind"], values[produced]["dims"]))
    out_info = {i.name: i for i in info}
    g = helper.make_graph(nodes, "g", inputs, [out_info[n] for n in names], inits,
                          value_info=[i for i in info if i.name not in names])
    m = helper.make_model(g, opset_imports=list(original.opset_import))
    m.ir_version = original.ir_version
    return onnx.shape_inference.infer_shapes(m, strict_mode=True)


def run(m, feeds):
    s = ort_session(m.SerializeToString())
    return s.run(None, feeds)


def assert_same_outputs(before, after, dtype=np.float32, tol=1e-5):
    rng = np.random.default_rng(0)
    inits = {t.name for t in before.graph.initializer}
    feeds = {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim]).astype(dtype)
             for i in before.graph.input if i.name not in inits}
    for a, b in zip(run(before, feeds), run(after, feeds)):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=tol, atol=tol)


def types(r):
    return [op["type"] for op in r["operators"] if op["type"] not in ("Initializer", "InputOperator",
                                                                      "OutputOperator")]


def op_of(r, t, i=0):
    return [op for op in r["operators"] if op["type"] == t][i]


R = np.random.default_rng(3)


def f32(*shape):
    return R.standard_normal(shape).astype(np.float32)


# ---------------------------------------------------------------- DivideGlobalAPIntoAPs (code 0)
@pytest.mark.parametrize("hw,pools,kernels,mul", [
    ((7, 7), 1, [[7, 7]], False),
    ((8, 8), 1, [[8, 8]], False),
    ((14, 14), 2, [[7, 7], [2, 2]], False),
    ((13, 13), 2, [[7, 7], [2, 2]], True),
    ((16, 4), 2, [[8, 4], [2, 1]], False),
    ((56, 56), 2, [[8, 8], [7, 7]], False),
])
def test_global_average_pool_becomes_bounded_pools(hw, pools, kernels, mul):
    m = graph_model([helper.make_node("GlobalAveragePool", ["x"], ["y"])], {"x": [1, 3, *hw]}, {"y": [1, 3, 1, 1]})
    r = compile_(m, ["DivideGlobalAPIntoAPs"])
    assert types(r) == ["AveragePool"] * pools + (["Mul"] if mul else [])
    assert [op["attributes"]["kernel_shape"] for op in r["operators"] if op["type"] == "AveragePool"] == kernels
    assert op_of(r, "AveragePool")["attributes"]["count_include_pad"] == (0 if pools == 1 else 1)
    assert_same_outputs(m, as_model(r, m))


def test_a_half_precision_pool_chain_corrects_in_half_precision():
    m = graph_model([helper.make_node("GlobalAveragePool", ["x"], ["y"])], {"x": [1, 3, 13, 13]},
                    {"y": [1, 3, 1, 1]}, elem=TensorProto.FLOAT16)
    r = compile_(m, ["DivideGlobalAPIntoAPs"])
    factor = r["values"][op_of(r, "Mul")["inputs"][1]]
    assert factor["kind"] == 10 and np.frombuffer(factor["data"], np.float16)[0] == np.float16(196 / 169)
    assert all(v["kind"] == 10 for v in r["values"].values())


def test_graphs_without_a_match_stay_as_they_are():
    cases = {
        "DivideGlobalAPIntoAPs": graph_model([helper.make_node("Relu", ["x"], ["y"])], {"x": [1, 4]}, {"y": [1, 4]}),
        "ExpandBatchNormalization": graph_model(
            [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"])],
            {"x": [1, 2, 3, 3], "s": [2]}, {"y": [1, 2, 3, 3]}, {"b": f32(2), "m": f32(2), "v": np.ones(2, np.float32)}),
        "ReplaceGemmByConv": graph_model([helper.make_node("Gemm", ["x", "w", "c"], ["y"], transA=1)],
                                         {"x": [4, 2]}, {"y": [2, 3]}, {"w": f32(4, 3), "c": f32(3)}),
        "PropagateConstWithDiffShape": graph_model(
            [helper.make_node("Reshape", ["w", "s"], ["r"]), helper.make_node("Add", ["x", "r"], ["y"])],
            {"x": [1, 4], "s": [2]}, {"y": [1, 4]}, {"w": f32(4)}),
    }
    for name, m in cases.items():
        assert compile_(m, [name])["operators"] == compile_(m, [])["operators"], name


# ---------------------------------------------------------------- ExpandBatchNormalization (code 3)
def _bn(scale, bias, mean, var, eps=1e-5, shape=(1, 3, 4, 4)):
    return graph_model([helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=eps)],
                       {"x": list(shape)}, {"y": list(shape)},
                       {"s": np.float32(scale), "b": np.float32(bias), "m": np.float32(mean), "v": np.float32(var)})


def test_batch_normalisation_becomes_add_then_mul():
    m = _bn([2, 0.5, -1], [1, 0, 3], [3, -1, 0.5], [4, 1, 2])
    r = compile_(m, ["ExpandBatchNormalization"])
    assert types(r) == ["Add", "Mul"]
    add, mul = op_of(r, "Add"), op_of(r, "Mul")
    assert add["inputs"][0] == "x" and mul["inputs"][0] == add["outputs"][0] and mul["outputs"] == ["y"]
    n = int(re.fullmatch(r"y\(bn_expanded_addend_(\d+)\)", add["inputs"][1]).group(1))
    assert mul["inputs"][1] == "y(bn_expanded_multiplier_%d)" % (n + 1)
    assert add["outputs"][0] == "bn_add(bn_expanded_tensor_%d)" % (n + 2)
    addend = r["values"][add["inputs"][1]]
    assert addend["dims"] == [3, 1, 1]
    # One channel worked by hand: scale 2, B 1, mean 3, var 4 (epsilon aside):
    # s = 2, multiplier 1, addend 1 * 2 / 2 - 3 = -2.
    assert np.frombuffer(addend["data"], np.float32)[0] == pytest.approx(-2, abs=1e-5)
    assert {"s", "b", "m", "v"}.isdisjoint(r["values"])
    assert_same_outputs(m, as_model(r, m))


def test_a_zero_scale_keeps_its_bias():
    # scale 0 with a bias of 0 expands (addend 0); with a bias of 1 the
    # Add-then-Mul form cannot give 1 and the BatchNormalization stays.
    m = _bn([0, 1, 2], [0, 2, 3], [1, 2, 3], [1, 1, 1])
    r = compile_(m, ["ExpandBatchNormalization"])
    assert types(r) == ["Add", "Mul"]
    addend = np.frombuffer(r["values"][op_of(r, "Add")["inputs"][1]]["data"], np.float32)
    assert np.all(np.isfinite(addend)) and addend[0] == 0
    assert_same_outputs(m, as_model(r, m))

    m = _bn([0, 1, 2], [1, 2, 3], [1, 2, 3], [1, 1, 1])
    r = compile_(m, ["ExpandBatchNormalization"])
    assert types(r) == ["BatchNormalization"]
    assert_same_outputs(m, as_model(r, m))


def test_shared_batch_normalisation_parameters_stay_for_their_other_reader():
    nodes = [helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"]),
             helper.make_node("Add", ["z", "s"], ["w"])]
    m = graph_model(nodes, {"x": [1, 2, 3, 3], "z": [2]}, {"y": [1, 2, 3, 3], "w": [2]},
                    {"s": f32(2), "b": f32(2), "m": f32(2), "v": np.ones(2, np.float32)})
    r = compile_(m, ["ExpandBatchNormalization"])
    assert sorted(types(r)) == ["Add", "Add", "Mul"] and "s" in r["values"] and "b" not in r["values"]
    assert_same_outputs(m, as_model(r, m))


# ---------------------------------------------------------------- ReplaceGemmByConv (code 4)
def _gemm_model(front, x_shape, k, transB=0, alpha=1.0, beta=1.0, bias=None, extra=None):
    """front: the nodes from x to the Gemm's input a; the Gemm gives [N, 5]."""
    nodes = list(front) + [helper.make_node("Gemm", ["a", "w", "c"], ["y"], transB=transB, alpha=alpha, beta=beta)]
    inits = {"w": f32(5, k) if transB else f32(k, 5), "c": f32(5) if bias is None else bias}
    inits.update(extra or {})
    return graph_model(nodes, {"x": x_shape}, {"y": [x_shape[0], 5]}, inits)


GEMM_CASES = {
    # Conv -> Flatten -> Gemm (transB, alpha and beta folded): a 4 x 4 kernel.
    "conv-flatten": (lambda: _gemm_model(
        [helper.make_node("Conv", ["x", "k"], ["f"], pads=[1, 1, 1, 1]), helper.make_node("Flatten", ["f"], ["a"])],
        [2, 3, 4, 4], 48, transB=1, alpha=2.0, beta=0.5, extra={"k": f32(3, 3, 3, 3)}),
        [4, 4], ["Conv", "Conv", "Reshape"]),
    # A 2-D input: [N, K] reshaped to [N, K, 1, 1], a 1 x 1 kernel.
    "two-dims": (lambda: _gemm_model([helper.make_node("Relu", ["x"], ["a"])], [2, 6], 6),
                 [1, 1], ["Relu", "Reshape", "Conv", "Reshape"]),
    # Reshape -> Relu -> Gemm: the Relu reads the 4-D tensor.
    "reshape-relu": (lambda: _gemm_model(
        [helper.make_node("Reshape", ["x", "s"], ["r"]), helper.make_node("Relu", ["r"], ["a"])],
        [1, 2, 3, 3], 18, extra={"s": np.array([1, 18], np.int64)}), [3, 3], ["Relu", "Conv", "Reshape"]),
    # A scalar bias is broadcast to the five output channels.
    "scalar-bias": (lambda: _gemm_model([helper.make_node("Flatten", ["x"], ["a"])], [1, 2, 3, 3], 18,
                                        bias=np.array([0.25], np.float32)), [3, 3], ["Conv", "Reshape"]),
}


@pytest.mark.parametrize("case", sorted(GEMM_CASES))
def test_fully_connected_gemm_becomes_a_conv_over_the_whole_extent(case):
    make, kernel, ops_ = GEMM_CASES[case]
    m = make()
    r = compile_(m, ["ReplaceGemmByConv"])
    assert types(r) == ops_
    conv = [op for op in r["operators"] if op["type"] == "Conv"][-1]
    assert conv["attributes"]["kernel_shape"] == kernel and conv["attributes"]["group"] == 1
    assert r["values"][conv["inputs"][2]]["dims"] == [5]
    assert re.fullmatch(r"replace_gemm_by_conv_\d+", conv["outputs"][0])
    assert r["values"][conv["outputs"][0]]["dims"][1:] == [5, 1, 1]
    assert r["values"]["y"]["definer"].startswith("Reshape")
    assert_same_outputs(m, as_model(r, m))


def test_gemms_that_a_conv_cannot_take_stay():
    # The weight computed by an operator, and a transposed A.
    m = graph_model([helper.make_node("Relu", ["w0"], ["w"]), helper.make_node("Gemm", ["x", "w", "c"], ["y"])],
                    {"x": [2, 4]}, {"y": [2, 3]}, {"w0": f32(4, 3), "c": f32(3)})
    assert types(compile_(m, ["ReplaceGemmByConv"])) == ["Relu", "Gemm"]
    m = graph_model([helper.make_node("Gemm", ["x", "w", "c"], ["y"], transA=1)], {"x": [4, 2]}, {"y": [2, 3]},
                    {"w": f32(4, 3), "c": f32(3)})
    assert types(compile_(m, ["ReplaceGemmByConv"])) == ["Gemm"]


# ---------------------------------------------------------------- PropagateConstWithDiffShape (code 2)
def test_shape_only_operators_over_constants_fold_into_the_constant():
    # W -> Squeeze -> Add: W takes the Squeeze's shape.
    m = graph_model([helper.make_node("Squeeze", ["w"], ["q"], axes=[2, 3]), helper.make_node("Add", ["x", "q"], ["y"])],
                    {"x": [1, 4]}, {"y": [1, 4]}, {"w": f32(1, 4, 1, 1)})
    r = compile_(m, ["PropagateConstWithDiffShape"])
    assert types(r) == ["Add"] and op_of(r, "Add")["inputs"] == ["x", "w"] and r["values"]["w"]["dims"] == [1, 4]
    assert_same_outputs(m, as_model(r, m))

    # W read by a Flatten and by a Mul: the Flatten's readers get a copy.
    m = graph_model([helper.make_node("Flatten", ["w"], ["f"]), helper.make_node("Add", ["x", "f"], ["a"]),
                     helper.make_node("Mul", ["z", "w"], ["y"])],
                    {"x": [1, 4], "z": [1, 4, 1]}, {"a": [1, 4], "y": [1, 4, 1]}, {"w": f32(1, 4, 1)})
    r = compile_(m, ["PropagateConstWithDiffShape"])
    assert sorted(types(r)) == ["Add", "Mul"]
    assert op_of(r, "Add")["inputs"][1] == "w<clone>" and r["values"]["w<clone>"]["dims"] == [1, 4]
    assert op_of(r, "Mul")["inputs"][1] == "w" and r["values"]["w"]["dims"] == [1, 4, 1]
    assert_same_outputs(m, as_model(r, m))

    # Three Reshapes of one constant: two copies, each of its own name.
    nodes = [helper.make_node("Reshape", ["w", "s%d" % i], ["r%d" % i]) for i in range(3)]
    nodes += [helper.make_node("Add", ["x", "r0"], ["a"]), helper.make_node("Add", ["a", "r1"], ["b"]),
              helper.make_node("Add", ["b", "r2"], ["y"])]
    m = graph_model(nodes, {"x": [2, 3]}, {"y": [2, 3]},
                    {"w": f32(6), **{"s%d" % i: np.array([2, 3], np.int64) for i in range(3)}})
    r = compile_(m, ["PropagateConstWithDiffShape"])
    assert types(r) == ["Add", "Add", "Add"] and not any(k.startswith("s") for k in r["values"])
    assert sorted(op["inputs"][1] for op in r["operators"] if op["type"] == "Add") == ["w", "w<clone>", "w<clone>1"]
    assert_same_outputs(m, as_model(r, m))

