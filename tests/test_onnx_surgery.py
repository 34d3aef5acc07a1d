"""Model cutting: checked against ONNX Runtime on the original model and
against onnx.utils.extract_model."""

import json
import re
import subprocess
import sys
import warnings

import numpy as np
import onnx
import onnx.utils
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api import onnx_guard
from qelv.base.convertor.onnx_surgery.onnx_surgery import (
    _main,
    createGraphMemberMap,
    onnx_surgery,
    parse_nodename_and_shape,
    rebuild_value_info,
    split_io_list,
    traceDependentNodes,
)
from conftest import ort_session


def _init(name, arr):
    return numpy_helper.from_array(np.asarray(arr), name)


def _model(nodes, inputs, outputs, inits=(), opset=13, metadata=None):
    g = h.make_graph(nodes, "g", inputs, outputs, list(inits))
    m = h.make_model(g, opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 8
    if metadata:
        h.set_model_props(m, metadata)
    return m


def _run(model, feed, outputs=None):
    so = ort.SessionOptions()
    so.log_severity_level = 3
    sess = ort_session(model.SerializeToString(), so)
    return dict(zip([o.name for o in sess.get_outputs()], sess.run(outputs, feed)))


def _with_outputs(model, names):
    """The model with the given tensors added as graph outputs (for ORT)."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    known = {o.name for o in m.graph.output}
    for n in names:
        if n not in known:
            m.graph.output.append(onnx.ValueInfoProto(name=n))
    return m


@pytest.fixture
def branchy():
    """x -> Conv(W,B) -> c -> Relu -> r -> Add(r, s) -> y ; x -> Shape -> Gather
    -> idx (int64) -> Cast -> s ; r -> Sigmoid -> z. Some nodes are nameless."""
    rng = np.random.default_rng(0)
    nodes = [
        h.make_node("Conv", ["x", "W", "B"], ["c"], pads=[1, 1, 1, 1]),
        h.make_node("Relu", ["c"], ["r"], name="relu"),
        h.make_node("Shape", ["x"], ["shp"]),
        h.make_node("Gather", ["shp", "k"], ["idx"], name="gather"),
        h.make_node("Cast", ["idx"], ["s"], to=T.FLOAT, name="cast"),
        h.make_node("Add", ["r", "s"], ["y"], name="add"),
        h.make_node("Sigmoid", ["r"], ["z"], name="sig"),
    ]
    inits = [
        _init("W", rng.standard_normal((4, 3, 3, 3)).astype(np.float32)),
        _init("B", rng.standard_normal(4).astype(np.float32)),
        _init("k", np.array(1, np.int64)),
        _init("W_quant_scale", np.array([0.5], np.float32)),
        _init("c_quant_min", np.array([-1.0], np.float32)),
        _init("y_quant_min", np.array([-2.0], np.float32)),
        _init("unused", np.zeros(3, np.float32)),
    ]
    m = _model(
        nodes,
        [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
        [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 8]), h.make_tensor_value_info("z", T.FLOAT, [1, 4, 8, 8])],
        inits,
    )
    onnx.checker.check_model(m)
    return m


def _cut(model, tmp_path, inputs, in_shapes, outputs, out_shapes=None, verify=False, name="cut.onnx"):
    out = str(tmp_path / name)
    onnx_surgery(model, out, inputs, in_shapes, outputs, out_shapes or {}, verify)
    return onnx.load(out)


# --------------------------------------------------------------------------
# Cut results against ONNX Runtime and extract_model


@pytest.mark.parametrize(
    "inputs,shapes,outputs",
    [
        (["c"], {"c": [1, 4, 8, 8]}, ["y"]),  # input is an internal tensor
        ([], {}, ["r"]),  # default inputs, internal output
        (["r", "x"], {"r": [1, 4, 8, 8]}, ["y", "z"]),  # a model input kept with a new one
        (["idx", "r"], {"idx": [], "r": [1, 4, 8, 8]}, ["y"]),  # int64 boundary
        ([], {}, ["shp", "z"]),  # int64 output
        (["x"], {"x": [1, 3, 8, 8]}, ["c", "y"]),
        (["c", "k"], {"c": [1, 4, 8, 8]}, ["y"]),  # an initializer among the inputs
        ([], {}, ["y", "W"]),  # an initializer among the outputs
        (["x"], {}, ["W", "z"]),
    ],
)
def test_cut_matches_original_model(branchy, tmp_path, inputs, shapes, outputs):
    x = np.random.default_rng(1).standard_normal((1, 3, 8, 8)).astype(np.float32)
    full = _run(_with_outputs(branchy, ["c", "r", "idx", "shp", "s", "W"]), {"x": x})

    cut = _cut(branchy, tmp_path, list(inputs), shapes, list(outputs), verify=True)
    onnx.checker.check_model(cut, full_check=True)
    consts = {i.name for i in cut.graph.initializer}
    feed = {i.name: full[i.name] if i.name != "x" else x for i in cut.graph.input if i.name not in consts}
    got = _run(cut, feed)
    # Retained outputs first, in model order, then the new ones.
    assert [o.name for o in cut.graph.output] == [o for o in ("y", "z") if o in outputs] + [
        o for o in outputs if o not in ("y", "z")
    ]
    for name in outputs:
        np.testing.assert_allclose(got[name], full[name], rtol=1e-5, atol=1e-6)

    # Second reference: the onnx package's own extractor on the same boundary.
    src = str(tmp_path / "src.onnx")
    onnx.save(branchy, src)
    ref_path = str(tmp_path / "ref.onnx")
    onnx.utils.extract_model(src, ref_path, list(feed), list(outputs))
    ref = onnx.load(ref_path)
    assert sorted(n.op_type for n in cut.graph.node) == sorted(n.op_type for n in ref.graph.node)
    ref_out = _run(ref, {i.name: feed[i.name] for i in ref.graph.input if i.name in feed})
    for name in outputs:
        np.testing.assert_allclose(got[name], ref_out[name], rtol=1e-5, atol=1e-6)


def test_boundaries_keep_their_element_type(branchy, tmp_path):
    cut = _cut(branchy, tmp_path, ["idx", "r"], {"idx": [], "r": [1, 4, 8, 8]}, ["y", "shp"])
    types = {v.name: v.type.tensor_type.elem_type for v in list(cut.graph.input) + list(cut.graph.output)}
    assert types["idx"] == T.INT64 and types["r"] == T.FLOAT and types["y"] == T.FLOAT
    # "shp" needs x, which the kept Shape node still reads: x comes back as
    # loaded, and shp is declared int64.
    assert types["shp"] == T.INT64 and "x" in types


def test_pytorch_export_cut_runs(tmp_path):
    torch = pytest.importorskip("torch")

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1 = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.c2 = torch.nn.Conv2d(8, 8, 3, padding=1)
            self.fc = torch.nn.Linear(8, 4)

        def forward(self, x):
            y = torch.relu(self.c1(x))
            z = (self.c2(y) + y).mean((2, 3))
            return self.fc(z), torch.sigmoid(z)

    path = str(tmp_path / "net.onnx")
    torch.onnx.export(Net().eval(), torch.randn(1, 3, 8, 8), path, opset_version=12, dynamo=False, input_names=["x"])
    model = onnx.load(path)
    relu_out = next(n.output[0] for n in model.graph.node if n.op_type == "Relu")
    mean_out = next(n.output[0] for n in model.graph.node if n.op_type == "ReduceMean")
    x = np.random.default_rng(2).standard_normal((1, 3, 8, 8)).astype(np.float32)
    full = _run(_with_outputs(model, [relu_out, mean_out]), {"x": x})
    cut = _cut(path, tmp_path, [relu_out], {relu_out: [1, 8, 8, 8]}, [mean_out], verify=True)
    consts = {i.name for i in cut.graph.initializer}
    assert [i.name for i in cut.graph.input if i.name not in consts] == [relu_out]
    got = _run(cut, {relu_out: full[relu_out]})
    np.testing.assert_allclose(got[mean_out], full[mean_out], rtol=1e-5, atol=1e-6)


def _dynamic_model(x_shape):
    """x -> Conv(W) -> c -> Relu -> y, with x declared ``x_shape`` (None: no
    shape) and y declared [N, 4, H, W]; a second input b -> Neg -> nb."""
    nodes = [h.make_node("Conv", ["x", "W"], ["c"], name="conv"), h.make_node("Relu", ["c"], ["y"], name="relu"),
             h.make_node("Neg", ["b"], ["nb"], name="neg")]
    w = _init("W", np.random.default_rng(3).standard_normal((4, 3, 1, 1)).astype(np.float32))
    ins = [h.make_tensor_value_info("b", T.FLOAT, [2]), h.make_tensor_value_info("x", T.FLOAT, x_shape)]
    outs = [h.make_tensor_value_info("y", T.FLOAT, ["N", 4, "H", "W"]), h.make_tensor_value_info("nb", T.FLOAT, [2])]
    return _model(nodes, ins, outs, [w])


@pytest.mark.parametrize("declared", [["N", 3, "H", "W"], [0, 3, 0, 0], None])
def test_a_requested_model_input_takes_the_given_size_where_open(tmp_path, declared):
    model = _dynamic_model(declared)
    cut = _cut(model, tmp_path, ["b", "x"], {"x": [2, 3, 5, 7]}, [], verify=True)
    # The record keeps its place, element type and name; only open sizes change.
    assert [i.name for i in cut.graph.input][:2] == ["b", "x"]
    x = cut.graph.input[1].type.tensor_type
    assert x.elem_type == T.FLOAT and [d.dim_value for d in x.shape.dim] == [2, 3, 5, 7]
    y = next(o for o in cut.graph.output if o.name == "y").type.tensor_type
    assert [d.dim_value for d in y.shape.dim] == [2, 4, 5, 7]
    feed = {"x": np.random.default_rng(4).standard_normal((2, 3, 5, 7)).astype(np.float32),
            "b": np.array([1, -2], np.float32)}
    got, want = _run(cut, feed), _run(_dynamic_model(["N", 3, "H", "W"]), feed)
    for name in ("y", "nb"):
        np.testing.assert_allclose(got[name], want[name], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("given", [[2, 3, 5], [2, 4, 5, 7], [2, 3, 5, 7, 1]])
def test_a_size_that_contradicts_a_model_input_is_refused(tmp_path, given):
    from qelv.base.convertor.onnx_surgery.onnx_surgery import BoundaryShapeError

    with pytest.raises(BoundaryShapeError) as e:
        _cut(_dynamic_model(["N", 3, "H", "W"]), tmp_path, ["x"], {"x": given}, [])
    assert str(e.value) == "The input_size {} for input 'x' conflicts with its shape ['N', 3, 'H', 'W'] in the model!".format(
        given)
    assert not (tmp_path / "cut.onnx").exists()
    # A fixed shape takes only itself.
    static = _dynamic_model([1, 3, 4, 4])
    with pytest.raises(BoundaryShapeError, match=r"\[7\] for input 'x' conflicts with its shape \[1, 3, 4, 4\]"):
        _cut(static, tmp_path, ["x"], {"x": [7]}, [])
    cut = _cut(static, tmp_path, ["x"], {"x": [1, 3, 4, 4]}, [])
    assert [d.dim_value for d in cut.graph.input[0].type.tensor_type.shape.dim] == [1, 3, 4, 4]


def _dynamic_width_classifier(r_declared, y_declared):
    """x -> Reshape(x, [N, -1]) with N taken from Shape -> r -> MatMul(W) -> y:
    inference cannot size r; the model may declare it."""
    nodes = [h.make_node("Shape", ["x"], ["s"], name="shape"),
             h.make_node("Gather", ["s", "zero"], ["n"], axis=0, name="gather"),
             h.make_node("Concat", ["n", "m1"], ["shp"], axis=0, name="concat"),
             h.make_node("Reshape", ["x", "shp"], ["r"], name="reshape"), h.make_node("MatMul", ["r", "W"], ["y"], name="mm")]
    inits = [_init("W", np.arange(24, dtype=np.float32).reshape(8, 3)), _init("zero", np.array([0], np.int64)),
             _init("m1", np.array([-1], np.int64))]
    m = _model(nodes, [h.make_tensor_value_info("x", T.FLOAT, [1, 2, 4])],
               [h.make_tensor_value_info("y", T.FLOAT, y_declared)], inits)
    if r_declared is not None:
        m.graph.value_info.append(h.make_tensor_value_info("r", T.FLOAT, r_declared))
    return m


@pytest.mark.parametrize("r_declared, y_declared, outputs, want", [
    ([1, 8], [1, 3], ["r"], {"r": [1, 8]}),  # a declaration the cut used to clear
    ([1, "F"], [1, 3], ["r", "y"], {"r": [1, "F"], "y": [1, 3]}),
    ([1, 8], [-1, 3], ["y"], {"y": [None, 3]}),  # -1 is an open size
    (None, [1, 3], ["r"], {"r": None}),  # nothing to be had: a warning
    (None, None, ["r", "y"], {"y": None, "r": None}),  # retained outputs come first
])
def test_cut_outputs_keep_the_shape_the_model_declares(tmp_path, r_declared, y_declared, outputs, want):
    from qelv.base.convertor.onnx_surgery.onnx_surgery import CutWarning

    model = _dynamic_width_classifier(r_declared, y_declared)
    unshaped = [n for n, dims in want.items() if dims is None]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        cut = _cut(model, tmp_path, [], {}, outputs, verify=True)
    named = [str(w.message) for w in caught if issubclass(w.category, CutWarning)]
    if unshaped:
        assert named == ["The outputs {} of the cut model have no shape: neither the model nor shape inference gives "
                         "one.".format(unshaped)]
    else:
        assert named == []
    for out in cut.graph.output:
        tt = out.type.tensor_type
        got = None if not tt.HasField("shape") else [
            d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in tt.shape.dim]
        assert got == want[out.name], out.name
    x = np.random.default_rng(6).standard_normal((1, 2, 4)).astype(np.float32)
    full = _run(_with_outputs(_dynamic_width_classifier(None, None), ["r"]), {"x": x})
    for name, arr in _run(cut, {"x": x}).items():
        np.testing.assert_allclose(arr, full[name], rtol=1e-6)


def test_cli_cut_behind_a_dynamic_reshape_writes_the_model(tmp_path):
    src, dst = tmp_path / "m.onnx", tmp_path / "c.onnx"
    onnx.save(_dynamic_width_classifier(None, [1, 3]), str(src))
    mod = "qelv.base.convertor.onnx_surgery.onnx_surgery"
    r = subprocess.run([sys.executable, "-m", mod, "--input", str(src), "--output", str(dst), "--outputs", "r"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "output model Errors:  None\n" and "The outputs ['r'] of the cut model have no shape" in r.stderr
    assert [o.name for o in onnx.load(str(dst)).graph.output] == ["r"]


# --------------------------------------------------------------------------
# What the saved model holds


def test_quant_companions_and_pruning(tmp_path):
    """Cut to output b: Relu and c_quant_min go; W and B stay; W_quant_scale
    and b_quant_min come back with their input records."""
    nodes = [h.make_node("Conv", ["a", "W", "B"], ["b"], name="conv"), h.make_node("Relu", ["b"], ["c"], name="relu")]
    inits = [
        _init("W", np.ones((2, 1, 1, 1), np.float32)),
        _init("B", np.zeros(2, np.float32)),
        _init("W_quant_scale", np.array([0.1], np.float32)),
        _init("b_quant_min", np.array([-1.0], np.float32)),
        _init("c_quant_min", np.array([0.0], np.float32)),
    ]
    m = _model(nodes, [h.make_tensor_value_info("a", T.FLOAT, [1, 1, 2, 2])], [h.make_tensor_value_info("c", T.FLOAT, None)], inits)
    cut = _cut(m, tmp_path, [], {}, ["b"])
    assert [n.name for n in cut.graph.node] == ["conv"]
    assert [i.name for i in cut.graph.initializer] == ["W", "B", "W_quant_scale", "b_quant_min"]
    assert [i.name for i in cut.graph.input] == ["a", "W", "B", "W_quant_scale", "b_quant_min"]
    assert [o.name for o in cut.graph.output] == ["b"]


def test_unrequested_input_still_read_comes_back(tmp_path):
    nodes = [h.make_node("Relu", ["A"], ["t"], name="N1"), h.make_node("Add", ["t", "B"], ["y"], name="N2")]
    vi = [h.make_tensor_value_info(n, T.FLOAT, [2]) for n in ("A", "B")]
    m = _model(nodes, vi, [h.make_tensor_value_info("y", T.FLOAT, [2])])
    cut = _cut(m, tmp_path, ["t"], {"t": [2]}, ["y"])
    assert [n.name for n in cut.graph.node] == ["N2"]
    assert [i.name for i in cut.graph.input] == ["t", "B"]
    out = _run(cut, {"t": np.array([1, 2], np.float32), "B": np.array([3, 4], np.float32)})
    np.testing.assert_array_equal(out["y"], [4, 6])


def test_model_object_is_prepared_not_cut(branchy, tmp_path):
    n_nodes = len(branchy.graph.node)
    branchy.graph.output[0].type.tensor_type.shape.dim[2].dim_value = -1
    branchy.graph.value_info.append(h.make_tensor_value_info("c", T.FLOAT, [1, 4, 8, 8]))
    _cut(branchy, tmp_path, [], {}, ["r"])
    g = branchy.graph
    assert len(g.node) == n_nodes and len(g.value_info) == 0
    assert not g.output[0].type.tensor_type.HasField("shape")
    assert g.output[0].type.tensor_type.elem_type == T.FLOAT
    assert [i.name for i in g.input] == ["x"] + [i.name for i in g.initializer]
    assert g.node[0].name == ""  # naming happens on the prepared copy only


def test_metadata_rekeyed(branchy, tmp_path):
    meta = {
        "input_info": json.dumps({"x": {"mean": [0, 0, 0]}, "extra": {"std": 1}}),
        "output_info": json.dumps({"y": {"dtype": "int8"}, "z": {"dtype": "uint8"}}),
        "other": "kept",
    }
    h.set_model_props(branchy, meta)
    cut = _cut(branchy, tmp_path, ["r", "c"], {"r": [1, 4, 8, 8], "c": [1, 4, 8, 8]}, ["z", "y", "s"])
    props = {p.key: p.value for p in cut.metadata_props}
    # Inputs pass by position; each output keeps its own entry and a new
    # output takes the first output's entry.
    assert json.loads(props["input_info"]) == {"r": {"mean": [0, 0, 0]}, "c": {"std": 1}}
    assert list(json.loads(props["output_info"]).items()) == [
        ("z", {"dtype": "uint8"}),
        ("y", {"dtype": "int8"}),
        ("s", {"dtype": "int8"}),
    ]
    assert props["other"] == "kept"
    assert props["input_info"] == '{"r": {"mean": [0, 0, 0]}, "c": {"std": 1}}'


@pytest.mark.parametrize("props, message", [
    ({"input_info": json.dumps({"a": 1, "b": 2})}, "'input_info' of the model has 2 entries, but the cut has 1"),
    ({"input_info": "{not json"}, "'input_info' of the model is not JSON text"),
    ({"output_info": "[1, 2]"}, "'output_info' of the model is not a JSON object"),
    ({"output_info": "{}"}, "'output_info' of the model has no entry for the cut's outputs"),
])
def test_metadata_errors_write_no_file(branchy, tmp_path, props, message):
    h.set_model_props(branchy, props)
    with pytest.raises(onnx_guard.ModelError, match=re.escape(message)):
        _cut(branchy, tmp_path, ["x"], {}, ["y"])
    assert not (tmp_path / "cut.onnx").exists()


def test_verify_line_and_failed_check(branchy, tmp_path, capsys):
    _cut(branchy, tmp_path, [], {}, ["y"], verify=True)
    assert capsys.readouterr().out == "output model Errors:  None\n"
    _cut(branchy, tmp_path, [], {}, ["y"], verify=False, name="b.onnx")
    assert capsys.readouterr().out == ""
    # A Conv with a wrong attribute type fails the checker: nothing saved.
    bad = _model(
        [h.make_node("Relu", ["a"], ["b"], name="r", bogus=1)],
        [h.make_tensor_value_info("a", T.FLOAT, [1])],
        [h.make_tensor_value_info("b", T.FLOAT, [1])],
    )
    with pytest.raises(onnx_guard.ModelError, match="not a valid ONNX model: Unrecognized attribute: bogus"):
        _cut(bad, tmp_path, [], {}, [], verify=True, name="bad.onnx")
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "bad.onnx").exists()


def test_generated_names_never_collide(tmp_path):
    nodes = [
        h.make_node("Relu", ["a"], ["b"]),
        h.make_node("Relu", ["b"], ["c"], name="Relu0"),
        h.make_node("Relu", ["c"], ["d"]),
        h.make_node("Relu", ["d"], ["e"], name="Relu0"),  # duplicate of a user name
    ]
    m = _model(nodes, [h.make_tensor_value_info("a", T.FLOAT, [2])], [h.make_tensor_value_info("e", T.FLOAT, [2])])
    cut = _cut(m, tmp_path, [], {}, [])
    names = [n.name for n in cut.graph.node]
    assert len(set(names)) == 4 and names[1] == "Relu0"
    assert names == ["Relu1", "Relu0", "Relu2", "Relu0_1"]
    got = _run(cut, {"a": np.array([-1, 2], np.float32)})
    np.testing.assert_array_equal(got["e"], [0, 2])


def test_duplicate_node_names_do_not_break_the_cut(tmp_path):
    """Two nodes of one name on the needed path: both are kept with their
    inputs, so the cut model stays valid."""
    nodes = [
        h.make_node("Neg", ["a"], ["b"], name="n"),
        h.make_node("Abs", ["b"], ["c"], name="n"),
        h.make_node("Relu", ["c"], ["d"], name="r"),
    ]
    m = _model(nodes, [h.make_tensor_value_info("a", T.FLOAT, [2])], [h.make_tensor_value_info("d", T.FLOAT, [2])])
    cut = _cut(m, tmp_path, [], {}, ["d"], verify=True)
    got = _run(cut, {"a": np.array([-1, 2], np.float32)})
    np.testing.assert_array_equal(got["d"], [1, 2])


def _vi(name, shape=(2,)):
    return h.make_tensor_value_info(name, T.FLOAT, list(shape))


@pytest.mark.parametrize(
    "nodes,inits,inputs,outputs",
    [
        # A Split named like its second output, both outputs cut as inputs.
        ([h.make_node("Split", ["x"], ["s1", "s2"], axis=0, name="s2"), h.make_node("Add", ["s1", "s2"], ["y"])],
         [], ["s1", "s2"], ["y"]),
        # A needed node named like the new input it does not produce.
        ([h.make_node("Relu", ["x"], ["t"], name="p"), h.make_node("Neg", ["x"], ["u"], name="t"),
          h.make_node("Add", ["t", "u"], ["y"], name="add")], [], ["t", "x"], ["y"]),
        # An unneeded node named like the new input.
        ([h.make_node("Relu", ["x"], ["t"], name="p"), h.make_node("Neg", ["x"], ["u"], name="t"),
          h.make_node("Add", ["t", "x"], ["y"], name="add")], [], ["t", "x"], ["y"]),
        # A node named like an initializer that the trace meets first.
        ([h.make_node("Neg", ["x"], ["a"], name="n0"), h.make_node("Mul", ["a", "W"], ["b"], name="W"),
          h.make_node("Add", ["W", "b"], ["y"], name="add")], [_init("W", np.array([2.0, 3.0], np.float32))],
         [], ["y"]),
    ],
)
def test_name_collisions_keep_the_cut_valid(tmp_path, nodes, inits, inputs, outputs):
    """Node names that equal tensor or initializer names: the cut still
    equals the original model on its boundary."""
    shape = [4] if nodes[0].op_type == "Split" else [2]
    m = _model(nodes, [_vi("x", shape)], [_vi("y")], inits)
    onnx.checker.check_model(m)
    x = np.arange(len(np.zeros(shape)), dtype=np.float32) - 1
    internal = [t for n in m.graph.node for t in n.output]
    full = _run(_with_outputs(m, internal), {"x": x})
    cut = _cut(m, tmp_path, inputs, {n: [2] for n in inputs if n != "x"}, outputs, verify=True)
    consts = {i.name for i in cut.graph.initializer}
    feed = {i.name: full[i.name] if i.name != "x" else x for i in cut.graph.input if i.name not in consts}
    got = _run(cut, feed)
    np.testing.assert_allclose(got["y"], full["y"])
    names = [n.name for n in cut.graph.node]
    assert len(set(names)) == len(names) and not set(names) & consts


def test_surgery_errors(tmp_path):
    with pytest.raises(TypeError):
        onnx_surgery("m.onnx", "o.onnx", [], {}, [], {})  # six arguments
    with pytest.raises(Exception):
        onnx_surgery(str(tmp_path / "missing.onnx"), str(tmp_path / "o.onnx"), [], {}, [], {}, False)
    assert not (tmp_path / "o.onnx").exists()


def test_cli(branchy, tmp_path, capsys):
    src, dst = tmp_path / "m.onnx", tmp_path / "c.onnx"
    onnx.save(branchy, str(src))
    mod = "qelv.base.convertor.onnx_surgery.onnx_surgery"
    r = subprocess.run(
        [sys.executable, "-m", mod, "--input", str(src), "--output", str(dst), "--inputs", "c[1,4,8,8]", "--outputs", "y"],
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "output model Errors:  None\n"
    cut = onnx.load(str(dst))
    # The Shape branch still reads x, so x comes back; k with its record.
    consts = {i.name for i in cut.graph.initializer}
    assert [i.name for i in cut.graph.input if i.name not in consts] == ["c", "x"]
    assert {"k", "c_quant_min", "y_quant_min"} <= consts
    with pytest.raises(SystemExit) as e:
        _main(["--input", str(src)])
    assert e.value.code != 0 and "--output" in capsys.readouterr().err
    with pytest.raises(ValueError):
        _main(["--input", str(src), "--output", str(dst), "--inputs", "c[1,,2]"])
    _main(["--input", str(src), "--output", str(dst), "--outputs", "r", "--skipverify"])
    assert capsys.readouterr().out == ""
    assert [o.name for o in onnx.load(str(dst)).graph.output] == ["r"]


# --------------------------------------------------------------------------
# Graph bookkeeping


def test_member_map_and_split():
    recs = [onnx.ValueInfoProto(name=n, doc_string=str(i)) for i, n in enumerate(["a", "b", "a"])]
    mm = createGraphMemberMap(recs)
    assert list(mm) == ["a", "b"] and mm["a"].doc_string == "2"
    assert createGraphMemberMap([]) == {}

    io = [onnx.ValueInfoProto(name=n) for n in ["a", "b", "a"]]
    assert split_io_list(io, []) == (["a", "b", "a"], [], [])
    assert split_io_list(io, ["b", "a"]) == ([], ["a", "b", "a"], [])
    assert split_io_list(io, ["a", "n", "a", "n"]) == (["b"], ["a", "a"], ["n", "n"])


def test_trace_dependencies():
    nodes = [
        h.make_node("Add", ["x", "W"], ["t"], name="p"),
        h.make_node("Add", ["t", "u"], ["v"], name="q"),
        h.make_node("Relu", ["v"], ["u"], name="cyc"),  # q and cyc form a cycle
    ]
    g = h.make_graph(nodes, "g", [], [], [_init("W", np.ones(1, np.float32))])
    nm, im = createGraphMemberMap(g.node), createGraphMemberMap(g.initializer)
    assert traceDependentNodes(g, "v", [], nm, im) == ["q", "p", "W", "cyc"]
    assert traceDependentNodes(g, "x", ["z"], nm, im) == ["z"]  # graph input
    assert traceDependentNodes(g, "W", ["W"], nm, im) == ["W", "W"]  # initializer: once per call
    assert traceDependentNodes(g, "v", ["q"], nm, im) == ["q"]  # producer already listed


def test_trace_deep_chain_does_not_recurse():
    n = 20000
    nodes = [h.make_node("Relu", ["t%d" % i], ["t%d" % (i + 1)], name="n%d" % i) for i in range(n)]
    g = h.make_graph(nodes, "g", [], [])
    got = traceDependentNodes(g, "t%d" % n, [], createGraphMemberMap(g.node), {})
    assert len(got) == n and got[0] == "n%d" % (n - 1) and got[-1] == "n0"


def test_rebuild_value_info():
    nodes = [h.make_node("Relu", ["x"], ["y"]), h.make_node("Relu", ["x"], ["z"])]
    m = _model(
        nodes,
        [h.make_tensor_value_info("x", T.FLOAT, [1, 3]), h.make_tensor_value_info("S", T.INT64, [1], doc_string="mine")],
        [
            h.make_tensor_value_info("y", T.FLOAT, [1, -1]),
            h.make_tensor_value_info("z", T.FLOAT, [1, 3]),
            onnx.ValueInfoProto(name="w"),
        ],
        [_init("S", np.array([1], np.int64)), _init("k", np.array(3, np.int64))],
    )
    m.graph.value_info.append(h.make_tensor_value_info("old", T.FLOAT, [9]))
    new = rebuild_value_info(m)
    assert new is not m and not any(v.name == "old" for v in m.graph.value_info)
    assert not m.graph.output[0].type.tensor_type.HasField("shape")
    assert [d.dim_value for d in m.graph.output[1].type.tensor_type.shape.dim] == [1, 3]
    assert not m.graph.output[2].HasField("type")
    assert [i.name for i in m.graph.input] == ["x", "S", "k"]
    # The input keeps its own record.
    assert m.graph.input[1].doc_string == "mine"
    assert m.graph.input[2].type.tensor_type.elem_type == T.INT64
    assert len(m.graph.input[2].type.tensor_type.shape.dim) == 0  # scalar
    new.graph.input.pop()
    assert len(m.graph.input) == 3


# --------------------------------------------------------------------------
# Boundary lists


@pytest.mark.parametrize(
    "text,names,shapes",
    [
        ("in1[1,2],in2", ["in1", "in2"], {"in1": [1, 2]}),
        ("", [], {}),
        ("in1,in2", ["in1", "in2"], {}),
        ("in1[-1,3]", ["in1"], {"in1": [-1, 3]}),
        ("in1, in2", ["in1", "in2"], {}),
        ("in1;in2", ["in1", "in2"], {}),
        ("in1[1]in2[2]", ["in1", "in2"], {"in1": [1], "in2": [2]}),
        ("in1[1,2],,in2[3]", ["in1", "in2"], {"in1": [1, 2], "in2": [3]}),
        ("in1[1, 2]", ["in1"], {"in1": [1, 2]}),
        ("in1[1],in1[2]", ["in1", "in1"], {"in1": [2]}),
        ("in1[1],in1", ["in1", "in1"], {"in1": [1]}),
        ("model/conv1/BiasAdd:0[1,007,-0]", ["model/conv1/BiasAdd:0"], {"model/conv1/BiasAdd:0": [1, 7, 0]}),
    ],
)
def test_parse_boundary_list(text, names, shapes):
    assert parse_nodename_and_shape(text) == (names, shapes)


@pytest.mark.parametrize("text", ["in1[1,,2]", "in1[1,2,]", "in1[,1]", "in1[-]", "in1[1-2]", "in1[--1]",
                                  # A shape's text is never read as names.
                                  "input[1,a,3]", "in1 [1,2]", "in1[]", "in1[1][2]", "in1[1,2", "in1]"])
def test_parse_boundary_list_bad_dims(text):
    with pytest.raises(ValueError):
        parse_nodename_and_shape(text)
