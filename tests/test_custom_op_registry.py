"""The custom operator registry: its table, dispatch, the error for a type
whose operator module is not there, and the value-information update that
gives shapes to the outputs of custom nodes."""

import copy
import importlib.util
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper

from qelv.base.custom_op import custom_op
from qelv.base.custom_op.custom_op import (custom_ops, extend_infer, extend_shape_infer,
                                           update_model_value_info)

TYPES = ["cxProposal", "cxDataConvert", "cxReorg", "cxRoiAlign", "cxLRN", "cxActivation",
         "cxSoftmax13", "cxLogSoftmax13", "cxLSTM", "cxGRU", "cxHardSwish", "cxLayerNorm",
         "cxSwish", "cxMish", "cxRfftn", "cxIRfftn", "cxGelu", "cxConvTransposePad"]
MODULE_OF = dict(zip(TYPES, ["proposal", "cx_retype", "reorg", "roialign", "cxlrn", "activation",
                             "softmax13", "softmax13", "lstm", "lstm", "cxHardSwish",
                             "cxlayernorm", "cxSwish", "cxmish", "rfftn", "irfftn", "gelu",
                             "cxConvTransposePad"]))


def present(module):
    return importlib.util.find_spec("qelv.base.custom_op." + module) is not None


def test_table_holds_the_eighteen_types_in_order():
    assert list(custom_ops) == TYPES
    for entry in custom_ops.values():
        assert set(entry) == {"infer", "shape_infer"}
    for other in ("Conv", "cxAfterProc", "cxPassThrough", "cxSecondary", "cxgelu"):
        assert other not in custom_ops


def test_every_module_ships_and_shared_functions():
    assert all(custom_op.host_computes(t) for t in TYPES)
    assert not custom_op.host_computes("Conv")
    for op_type, module in MODULE_OF.items():
        assert present(module), module
        assert custom_ops[op_type]["infer"].__module__ == "qelv.base.custom_op." + module
    assert custom_ops["cxLSTM"]["infer"] is custom_ops["cxGRU"]["infer"]
    assert custom_ops["cxLSTM"]["shape_infer"] is custom_ops["cxGRU"]["shape_infer"]
    assert custom_ops["cxLogSoftmax13"]["shape_infer"] is custom_ops["cxSoftmax13"]["shape_infer"]
    assert custom_ops["cxLogSoftmax13"]["infer"] is not custom_ops["cxSoftmax13"]["infer"]


def test_dispatch_of_an_unknown_type_names_it():
    for op in ("Conv", "cxAfterProc", "CXGELU"):
        node = helper.make_node(op, ["x"], ["y"])
        with pytest.raises(KeyError, match=op):
            extend_infer(None, node, [])
        with pytest.raises(KeyError, match=op):
            extend_shape_infer(None, node, [])


@pytest.mark.parametrize("module", ["lstm", "softmax13", "reorg"])
def test_a_type_without_its_module_raises_naming_it(monkeypatch, module):
    # Every operator module ships with the package, so an installation that
    # lacks one is made by hiding it from the table's loader.
    real = custom_op._load_module
    monkeypatch.setattr(custom_op, "_load_module", lambda name: None if name == module else real(name))
    table = custom_op._build_table()
    monkeypatch.setattr(custom_op, "custom_ops", table)
    assert list(table) == TYPES  # the types stay custom nodes
    missing = [t for t in TYPES if MODULE_OF[t] == module]
    assert [t for t in TYPES if not custom_op.host_computes(t)] == missing
    for op_type in TYPES:
        node = helper.make_node(op_type, ["x"], ["y"])
        if op_type not in missing:
            assert table[op_type] == custom_ops[op_type]
            continue
        for call in (extend_infer, extend_shape_infer):
            with pytest.raises(ValueError, match=re.escape("The custom operator '%s' is not supported yet" % op_type)):
                call(None, node, [np.zeros(2, np.float32)])


def test_dispatch_hands_the_result_back_unchanged(monkeypatch):
    result = [np.zeros(1)]
    shapes = [[1, 2]]
    monkeypatch.setitem(custom_ops, "cxGelu", {"infer": lambda ir, node, inputs: result,
                                               "shape_infer": lambda ir, node, s: s})
    node = helper.make_node("cxGelu", ["x"], ["y"])
    assert extend_infer("ir", node, [1]) is result
    assert extend_shape_infer("ir", node, shapes) is shapes


def test_a_broken_operator_module_fails_the_registry(monkeypatch):
    import importlib

    real = importlib.import_module

    def broken(name, *a):
        if name.endswith(".reorg"):
            raise ModuleNotFoundError("No module named 'somelib'", name="somelib")
        return real(name, *a)

    monkeypatch.setattr(importlib, "import_module", broken)
    with pytest.raises(ModuleNotFoundError, match="somelib"):
        custom_op._build_table()


def test_data_convert_passes_the_callers_arrays_and_shapes_through():
    node = helper.make_node("cxDataConvert", ["a", "b"], ["c", "d"], i_dtype="int8", o_dtype="float16")
    arrays = [np.arange(4, dtype=np.int8), np.ones((2, 3), np.float32)]
    out = extend_infer(None, node, arrays)
    assert out is not arrays and len(out) == 2
    assert all(o is a for o, a in zip(out, arrays))  # the same objects: nothing converted or copied
    assert out[0].dtype == np.int8
    assert extend_infer(None, node, []) == []
    shapes = [[None, 3], [2, 3]]
    assert extend_shape_infer(None, node, shapes) is shapes


# ------------------------------------------------- value-information update


def vi(name, shape, elem=T.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def model_of(nodes, inputs, outputs, value_info=(), inits=()):
    g = helper.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info))
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])


@pytest.fixture
def fake(monkeypatch):
    """cxGelu keeps its input shape; cxReorg halves the last dimension and
    doubles the one before; each call is recorded."""
    calls = []

    def keep(ir, node, in_shapes):
        calls.append((node.name, copy.deepcopy(in_shapes)))
        return in_shapes

    def reorg(ir, node, in_shapes):
        calls.append((node.name, copy.deepcopy(in_shapes)))
        s = list(in_shapes[0])
        s[-2], s[-1] = s[-2] * 2, s[-1] // 2
        return [s]

    monkeypatch.setitem(custom_ops, "cxGelu", {"infer": None, "shape_infer": keep})
    monkeypatch.setitem(custom_ops, "cxReorg", {"infer": None, "shape_infer": reorg})
    return calls


@pytest.fixture
def inferences(monkeypatch):
    count = []
    real = onnx.shape_inference.infer_shapes
    monkeypatch.setattr(onnx.shape_inference, "infer_shapes",
                        lambda m, *a, **k: (count.append(1), real(m, *a, **k))[1])
    return count


def dims(model, name):
    for v in list(model.graph.value_info) + list(model.graph.output):
        if v.name == name:
            return [d.dim_value or None for d in v.type.tensor_type.shape.dim]
    return None


def test_a_model_without_custom_nodes_comes_back_untouched(inferences):
    m = model_of([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [2])], [vi("y", [2])])
    before = m.SerializeToString()
    out, flag = update_model_value_info(None, m)
    assert out is m and flag is False and m.SerializeToString() == before and inferences == []


def test_custom_shapes_flow_through_ordinary_and_custom_nodes(fake, inferences):
    nodes = [helper.make_node("cxReorg", ["x"], ["a"], name="reorg"),
             helper.make_node("Relu", ["a"], ["b"], name="relu"),
             helper.make_node("cxGelu", ["b", ""], ["c"], name="gelu1"),
             helper.make_node("cxGelu", ["c"], ["y"], name="gelu2")]
    m = model_of(nodes, [vi("x", ["n", 3, 4, 6])], [vi("y", None, T.INT64)])
    out, flag = update_model_value_info("the ir", m)
    # The re-inferences write into the given model: its weights are not
    # copied into a new one per custom node.
    assert out is m and flag is True
    assert fake == [("reorg", [[None, 3, 4, 6]]), ("gelu1", [[None, 3, 8, 3]]),
                    ("gelu2", [[None, 3, 8, 3]])]
    assert dims(out, "a") == [None, 3, 8, 3] and dims(out, "b") == [None, 3, 8, 3]
    # A graph output made by a custom node is declared again, at its place,
    # as float of the computed shape; the last node runs no inference.
    assert out.graph.output[0].name == "y" and out.graph.output[0].type.tensor_type.elem_type == T.FLOAT
    assert dims(out, "y") == [None, 3, 8, 3]
    assert len(inferences) == 2


def test_a_node_with_only_some_outputs_shaped_gets_all_its_shapes(monkeypatch, inferences):
    monkeypatch.setitem(custom_ops, "cxTwo", {"infer": None, "shape_infer": lambda ir, node, s: [[2, 4], [3]]})
    nodes = [helper.make_node("cxTwo", ["x"], ["a", "b"], name="two"), helper.make_node("Relu", ["b"], ["y"])]
    m = model_of(nodes, [vi("x", [2, 4])], [vi("y", None)], value_info=[vi("a", [2, 4])])
    out, flag = update_model_value_info(None, m)
    assert flag is True
    assert dims(out, "a") == [2, 4] and dims(out, "b") == [3] and dims(out, "y") == [3]
    assert sorted(v.name for v in out.graph.value_info) == ["a", "b"]  # one record per tensor
    assert len(inferences) == 1


def test_known_shapes_are_left_alone(fake, inferences):
    nodes = [helper.make_node("cxGelu", ["x"], ["y"], name="g")]
    m = model_of(nodes, [vi("x", [2])], [vi("y", [None])])
    out, flag = update_model_value_info(None, m)
    assert out is m and flag is True and fake == [] and inferences == []


def test_an_input_without_shape_anywhere_is_a_clear_error(fake):
    w = helper.make_tensor("w", T.FLOAT, [2], [1.0, 2.0])
    nodes = [helper.make_node("cxGelu", ["x", "w"], ["y"], name="g")]
    m = model_of(nodes, [vi("x", [2])], [vi("y", None)], inits=[w])
    with pytest.raises(ValueError, match=re.escape("Can't find input_shape for 'w' in node 'g'!")):
        update_model_value_info(None, m)


def test_an_input_found_without_shape_first_takes_the_later_shape(fake):
    # x is a graph input without dimensions and value information with them:
    # one entry, the known shape.
    nodes = [helper.make_node("cxGelu", ["x"], ["y"], name="g")]
    m = model_of(nodes, [vi("x", None)], [vi("y", None)], value_info=[vi("x", [5, 6])])
    update_model_value_info(None, m)
    assert fake == [("g", [[5, 6]])]


def test_graph_ir_shape_inference_uses_the_registry(fake):
    from qelv.api.net_graph import IRGraph

    nodes = [helper.make_node("cxReorg", ["x"], ["a"], name="reorg"),
             helper.make_node("Relu", ["a"], ["y"], name="relu")]
    ir = IRGraph(model_of(nodes, [vi("x", [1, 2, 4, 4])], [vi("y", None)]))
    assert ir.has_custom_op
    assert ir.get_shape("a") == [1, 2, 8, 2] and ir.get_shape("y") == [1, 2, 8, 2]
    assert fake[0][0] == "reorg"
