"""Shape inference sees a model without the data of its large constants:
the inferred model is the one inference with every weight byte gives, and
the optimiser stages leave byte for byte the same models on the onnx
package's light architecture models."""

import copy
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv.api import onnx_guard
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

from refiner_models import inputs_meta_of

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
WHOLE = 1 << 62  # no constant is large enough to lose its data


def test_inference_without_weight_data_gives_the_whole_models_answer():
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((64, 3, 3, 3)).astype(np.float32), "w")
    big_shape = numpy_helper.from_array(np.array([1, -1], np.int64), "shape")
    b = helper.make_tensor("b", TensorProto.FLOAT, [64], rng.standard_normal(64).astype(np.float32).tolist())
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Reshape", ["c", "shape"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], [w, big_shape, b])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    want = onnx.shape_inference.infer_shapes(m)
    got = onnx_guard.infer_shapes(m)
    assert got.SerializeToString() == want.SerializeToString()
    assert [d.dim_value for d in got.graph.output[0].type.tensor_type.shape.dim] == [1, 4096]
    # The caller's model keeps its data.
    np.testing.assert_array_equal(numpy_helper.to_array(m.graph.initializer[0]), numpy_helper.to_array(w))


def _stages(path):
    """The models base_optimize, fold_constant, correct_ops, fuse_ops and
    weight_sparsity leave, serialised."""
    ir = IRGraph(onnx.load(path))
    meta = inputs_meta_of(ir)
    meta["dataset"] = None  # a float build
    refiner = GraphRefiner(ir, meta, None, None)
    out = []
    for stage in (lambda: refiner.base_optimize(12), lambda: refiner.fold_constant(None),
                  lambda: refiner.correct_ops(None), refiner.fuse_ops, refiner.weight_sparsity):
        stage()
        out.append(copy.deepcopy(ir.model).SerializeToString())
    return out


@pytest.mark.parametrize("name", ["squeezenet", "shufflenet", "inception_v1"])
def test_optimiser_stages_leave_the_same_models(monkeypatch, name):
    path = os.path.join(LIGHT, "light_{}.onnx".format(name))
    light = _stages(path)
    monkeypatch.setattr(onnx_guard, "_SHAPE_DATA_ELEMENTS", WHOLE)
    whole = _stages(path)
    for stage, (a, b) in enumerate(zip(light, whole)):
        assert a == b, "stage {} differs".format(stage)
