"""The ONNX optimiser's pass lists (compiler/passes/optimizer_passes.table):
the generator's outputs and refusals, the package's base_optimize list and
the names of the package's own rewrite rules beside the optimiser's."""
import os
import subprocess
import sys

import onnxoptimizer
import pytest

from qelv.api.graph_refiner import GraphRefiner
from qelv.api.graph_rewrites import convert_rules, graph_rewrites
from qelv.base.from_compiler.OptimizerPasses import BASE_OPTIMIZE_PASSES, COMPILER_PASSES, OPTIMIZER_PASSES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(ROOT, "compiler", "tools", "gen_optimizer_passes.py")
TABLE = os.path.join(ROOT, "compiler", "passes", "optimizer_passes.table")

GOOD = "[optimizer]\nnop\nfuse_a\nfuse_b\n\n[compiler]\nfuse_b\nnop\n\n[base_optimize]\nfuse_a  # a comment\n"


def generate(tmp_path, text):
    path = tmp_path / "passes.table"
    path.write_text(text)
    r = subprocess.run([sys.executable, GENERATOR, str(path), str(tmp_path / "out"), str(tmp_path / "lists.py")],
                       capture_output=True, text=True)
    return path, r


def test_the_generator_writes_both_languages(tmp_path):
    _, r = generate(tmp_path, GOOD)
    assert r.returncode == 0, r.stderr
    inc = tmp_path / "out" / "include" / "onnc" / "Transforms"
    names = (inc / "OptimizerPassNames.inc").read_text()
    assert names.index('QELV_OPTIMIZER_PASS("nop")') < names.index('QELV_OPTIMIZER_PASS("fuse_b")')
    assert [line.split(",")[0] for line in (inc / "CompilerOptimizerPasses.inc").read_text().splitlines()
            if not line.startswith("//")] == ["2", "0"]
    namespace = {}
    exec((tmp_path / "lists.py").read_text(), namespace)
    assert namespace["OPTIMIZER_PASSES"] == ("nop", "fuse_a", "fuse_b")
    assert namespace["COMPILER_PASSES"] == ("fuse_b", "nop") and namespace["BASE_OPTIMIZE_PASSES"] == ("fuse_a",)


@pytest.mark.parametrize("table, reason", [
    (GOOD.replace("[compiler]", "[compilers]"), "'[compilers]' is not one of the sections"),
    ("nop\n" + GOOD, "line 1: 'nop' stands before the first section"),
    (GOOD.replace("fuse_b\nnop\n", "fuse_b\nfuse_b\n"), "fuse_b is named twice in [compiler]"),
    (GOOD + "fuse_c\n", "[base_optimize] names fuse_c, which [optimizer] lacks"),
    (GOOD.replace("[base_optimize]\nfuse_a  # a comment\n", ""), "the section [base_optimize] is missing"),
    (GOOD + "[compiler]\n", "the section [compiler] stands twice"),
    (GOOD.replace("fuse_a\n", "Fuse-A\n", 1), "'Fuse-A' is not a pass name"),
])
def test_the_generator_refuses_broken_tables(tmp_path, table, reason):
    path, r = generate(tmp_path, table)
    assert r.returncode == 1
    assert reason in r.stderr and str(path) in r.stderr
    assert not (tmp_path / "out").exists() and not (tmp_path / "lists.py").exists()


def test_the_package_reads_the_lists_of_the_table():
    assert OPTIMIZER_PASSES[0] == "eliminate_deadend" and len(OPTIMIZER_PASSES) == 36
    assert set(COMPILER_PASSES) <= set(OPTIMIZER_PASSES)
    assert GraphRefiner(None, None, None, None).passes == list(BASE_OPTIMIZE_PASSES)
    # base_optimize runs the onnx package's optimiser: every pass is one of its.
    assert set(BASE_OPTIMIZE_PASSES) <= set(onnxoptimizer.get_available_passes())


def test_a_rule_of_the_package_never_takes_the_name_of_another_optimiser_pattern():
    # The optimiser's fuse_transpose_into_gemm folds a Transpose into the
    # Gemm's trans flags; the package's rule over Transpose, Reshape and Gemm
    # reorders the weight rows and has a name of its own.
    rules = dict(convert_rules, **graph_rewrites)
    assert "fuse_transpose_into_gemm" not in rules
    assert rules["fuse_transpose_reshape_into_gemm"]["ops"] == ["Transpose", "Reshape", "Gemm"]
    # The names the two share stand for the same fusion in both.
    assert {name: rules[name]["ops"] for name in set(rules) & set(OPTIMIZER_PASSES)} == {
        "fuse_add_into_conv": ["Conv", "Add"], "fuse_bn_into_conv": ["Conv", "BatchNormalization"],
        "fuse_mul_into_conv": ["Conv", "Mul"], "fuse_mul_into_gemm": ["Mul", "Gemm"],
        "fuse_pad_into_conv": ["Pad", "Conv"], "fuse_two_reshape": ["Reshape", "Reshape"]}


@pytest.mark.parametrize("operand", ["data", "data of transA 0", "constant"])
def test_the_optimiser_s_transposed_a_is_put_back_for_data_only(operand):
    # onnxoptimizer's fuse_transpose_into_gemm makes transA 1 of a
    # Transpose of A. The int8 Gemm computes A untransposed only: a data A
    # gets its Transpose back; a constant A stays folded (its rows are
    # weights the rules handle as they stand).
    import numpy as np
    import onnx.helper as oh
    from onnx import TensorProto, numpy_helper

    from qelv.api.graph_refiner import _onnx_optimize

    inits = []
    inputs = [oh.make_tensor_value_info("x", TensorProto.FLOAT, [3, 4])]
    if operand == "constant":
        inits.append(numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(3, 2), "a"))
    else:
        inputs.append(oh.make_tensor_value_info("a", TensorProto.FLOAT, [3, 2]))
    nodes = [oh.make_node("Transpose", ["a"], ["t"], perm=[1, 0]), oh.make_node("Gemm", ["t", "x"], ["y"], **({"transA": 0} if operand == "data of transA 0" else {}))]
    g = oh.make_graph(nodes, "g", inputs, [oh.make_tensor_value_info("y", TensorProto.FLOAT, [2, 4])], inits)
    given = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    out = _onnx_optimize(given, ["fuse_transpose_into_gemm"])
    ops = [(n.op_type, {a.name: a.i for a in n.attribute}.get("transA", 0)) for n in out.graph.node]
    assert ops == ([("Gemm", 1)] if operand == "constant" else [("Transpose", 0), ("Gemm", 0)]), ops
    # What was put back computes the given model's product (ONNX Runtime,
    # optimisations off).
    import onnxruntime as ort
    from conftest import ort_session

    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    rng = np.random.default_rng(0)
    feed = {v.name: rng.standard_normal([d.dim_value for d in v.type.tensor_type.shape.dim]).astype(np.float32)
            for v in given.graph.input}
    want, = ort_session(given.SerializeToString(), options).run(None, feed)
    got, = ort_session(out.SerializeToString(), options).run(None, feed)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def _ort_outputs(model, feed):
    import onnxruntime as ort
    from conftest import ort_session

    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort_session(model.SerializeToString(), options).run(None, feed)


@pytest.mark.parametrize("c_shape, int8, kept", [([1, 4], True, True), ([4], True, True), ([3, 1], True, False),
                                                 ([3, 4], True, False), ([3, 4], False, True)])
def test_the_optimiser_s_gemm_of_a_matmul_and_add_stays_only_where_its_bias_builds(c_shape, int8, kept):
    # x [3, 2] times a constant w [2, 4] plus a constant c: the int8 Gemm
    # adds one value per column ([4] or [1, 4]); any other c that the
    # optimiser fuses is put back as the MatMul and Add, and a float build
    # keeps every constant c. Either
    # way the model computes what ONNX Runtime computes of the given one.
    import numpy as np
    import onnx.helper as oh
    from onnx import TensorProto, numpy_helper

    from qelv.api.graph_refiner import _onnx_optimize

    rng = np.random.default_rng(1)
    inits = [numpy_helper.from_array(rng.standard_normal([2, 4]).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal(c_shape).astype(np.float32), "c")]
    nodes = [oh.make_node("MatMul", ["x", "w"], ["p"]), oh.make_node("Add", ["p", "c"], ["y"])]
    g = oh.make_graph(nodes, "g", [oh.make_tensor_value_info("x", TensorProto.FLOAT, [3, 2])],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, [3, 4])], inits)
    given = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    out = _onnx_optimize(given, ["fuse_matmul_add_bias_into_gemm", "eliminate_deadend"], int8=int8)
    assert [n.op_type for n in out.graph.node] == (["Gemm"] if kept else ["MatMul", "Add"])
    feed = {"x": rng.standard_normal([3, 2]).astype(np.float32)}
    np.testing.assert_allclose(_ort_outputs(out, feed)[0], _ort_outputs(given, feed)[0], rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("alpha, beta", [(1.0, 1.0), (1.0, 0.5), (2.0, 1.0)])
def test_a_gemm_of_a_scaled_bias_is_never_split_into_a_matmul_and_an_add(alpha, beta):
    # A Gemm of a C of one row per product row (no int8 bias) is split back
    # into the MatMul and Add it came of only where it adds A B + C as they
    # stand: one that scales either keeps its own form (ONNX Runtime's
    # outputs agree either way).
    import copy

    import numpy as np
    import onnx.helper as oh
    from onnx import TensorProto, numpy_helper

    from qelv.api.graph_refiner import _unfuse_gemm_without_column_bias

    rng = np.random.default_rng(2)
    inits = [numpy_helper.from_array(rng.standard_normal([2, 4]).astype(np.float32), "w"),
             numpy_helper.from_array(rng.standard_normal([3, 1]).astype(np.float32), "c")]
    gemm = oh.make_node("Gemm", ["x", "w", "c"], ["y"], alpha=alpha, beta=beta)
    g = oh.make_graph([gemm], "g", [oh.make_tensor_value_info("x", TensorProto.FLOAT, [3, 2])],
                      [oh.make_tensor_value_info("y", TensorProto.FLOAT, [3, 4])], inits)
    given = oh.make_model(g, opset_imports=[oh.make_opsetid("", 13)])
    out = copy.deepcopy(given)
    fused = {"y": (oh.make_node("MatMul", ["x", "w"], ["p"]), oh.make_node("Add", ["p", "c"], ["y"]))}
    _unfuse_gemm_without_column_bias(out, fused, int8=True)
    assert [n.op_type for n in out.graph.node] == (["MatMul", "Add"] if alpha == beta == 1.0 else ["Gemm"])
    feed = {"x": rng.standard_normal([3, 2]).astype(np.float32)}
    np.testing.assert_allclose(_ort_outputs(out, feed)[0], _ort_outputs(given, feed)[0], rtol=1e-6, atol=1e-6)
