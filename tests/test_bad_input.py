"""Malformed models at every door: load_onnx, the graph IR, the model cut and
the compiler's reader. None may end the process, stall, be accepted although
it is invalid, or be refused without a reason in the toolkit's words. The
fixtures are small models of each kind of damage; the fuzz run at the end
(bench/fuzz_bad_models.py, fixed seed) covers the mixtures."""

import io
import logging
import os
import re
import struct
import subprocess
import sys
import types

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api import onnx_guard
from qelv.api.net_graph import IRGraph
from qelv.api.qelv_base import QELVBase
from qelv.api.qelv_log import qelvLog
from qelv.base.convertor.onnx_surgery.onnx_surgery import BoundaryError, onnx_surgery

from conftest import load_libqelvc, ort_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def vi(name, shape, t=T.FLOAT):
    return h.make_tensor_value_info(name, t, shape)


def model_of(nodes, inputs, outputs, inits=(), opset=12, domains=(), value_info=()):
    m = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits), value_info=list(value_info)),
                     opset_imports=[h.make_opsetid("", opset)] + [h.make_opsetid(d, v) for d, v in domains])
    m.ir_version = 8
    return m


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype), name)


class _Errors(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []

    def emit(self, record):
        self.lines.append(_ANSI.sub("", record.getMessage()))


@pytest.fixture
def errors():
    rec = _Errors()
    qelvLog.logger.addHandler(rec)
    yield rec
    qelvLog.logger.removeHandler(rec)


def _session():
    b = QELVBase(None, False)
    args = types.SimpleNamespace(
        target_platform="zq1530", mean_values=None, std_values=None, quant_img_RGB2BGR=None, optimization_level=3,
        quantized_algorithm="normal", quantized_dtype="asymmetric_quantized-8", quantized_method="channel",
        float_dtype="float16", custom_string=None, inputs_yuv_fmt=None, compress_weight=False,
        single_core_mode=False, remove_weight=False)
    assert b.config(args) == 0
    return b


def load_fails(errors, model, message, inputs=None, sizes=None, outputs=None, raw=None):
    """load_onnx returns -1 and its first error line gives the reason."""
    with open("m.onnx", "wb") as f:
        f.write(raw if raw is not None else model.SerializeToString())
    errors.lines.clear()
    assert _session().load_onnx("m.onnx", inputs, sizes, outputs) == -1
    assert "Catch exception when loading onnx model" not in errors.lines[0]
    assert message in errors.lines[0], errors.lines


def relu_model():
    return model_of([h.make_node("Relu", ["x"], ["y"], name="relu")], [vi("x", [1, 3])], [vi("y", [1, 3])])


# ------------------------------------------------------- what onnx's inference would crash on

def _undeclared(op, domain="", **attrs):
    domains = [(domain, 2)] if domain else []
    return model_of([h.make_node(op, ["x"], ["y"], domain=domain, **attrs)], [], [vi("y", [2, 2], T.INT64)],
                    domains=domains)


CRASHERS = [
    # A node reading a name that nothing declares: the inference function
    # reads its missing type (LabelEncoder ends the process of onnx 1.23).
    ("label encoder", _undeclared("LabelEncoder", "ai.onnx.ml", keys_strings=["a"], values_int64s=[1]),
     "not a valid ONNX model: Nodes in a graph must be topologically sorted, however input 'x'"),
    ("tree ensemble", _undeclared("TreeEnsembleClassifier", "ai.onnx.ml", classlabels_int64s=[0, 1]),
     "input 'x' of node: name: OpType: TreeEnsembleClassifier is not output of any previous nodes"),
    ("eye like", _undeclared("EyeLike"), "input 'x' of node: name: OpType: EyeLike"),
    # Axis attributes beyond the input's rank, which inference indexes with.
    ("layer norm axis", model_of([h.make_node("LayerNormalization", ["x", "s"], ["y"], axis=1 << 31, name="ln")],
                                 [vi("x", [2, 2, 2]), vi("s", [2])], [vi("y", None)], opset=17),
     "The attribute axis = 2147483648 of node 'ln' (LayerNormalization) lies outside the rank 3 of its input 'x'!"),
    ("gather axis", model_of([h.make_node("Gather", ["x", "i"], ["y"], axis=5, name="g")],
                             [vi("x", [3, 4]), vi("i", [2], T.INT64)], [vi("y", None)]),
     "The attribute axis = 5 of node 'g' (Gather) lies outside the rank 2 of its input 'x'!"),
    ("transpose perm", model_of([h.make_node("Transpose", ["x"], ["y"], perm=[0, 7], name="t")],
                                [vi("x", [3, 4])], [vi("y", None)]),
     "The attribute perm = [0, 7] of node 't' (Transpose) is no permutation of the 2 axes of its input 'x'!"),
    ("unknown rank", model_of([h.make_node("Softmax", ["x"], ["y"], axis=-(1 << 40), name="s")],
                              [vi("x", None)], [vi("y", None)]),
     "The attribute axis = -1099511627776 of node 's' (Softmax) is out of range!"),
]


@pytest.mark.parametrize("name, model, message", CRASHERS, ids=[c[0] for c in CRASHERS])
def test_what_would_crash_onnx_inference_is_refused_before_it(errors, tmp_path, name, model, message):
    # load_onnx judges the opset first (LayerNormalization needs opset 17).
    load_fails(errors, model, message if "ln" not in message else "Unsupport onnx opset 17, need <= 12!")
    with pytest.raises(ValueError, match=re.escape(message)):
        IRGraph(model)
    with pytest.raises(onnx_guard.ModelError, match=re.escape(message)):
        onnx_surgery(model, str(tmp_path / "cut.onnx"), [], {}, [], {}, False)
    assert not (tmp_path / "cut.onnx").exists()


def test_axis_attributes_within_the_rank_pass():
    ok = model_of([h.make_node("Flatten", ["x"], ["f"], axis=3), h.make_node("Softmax", ["f"], ["s"], axis=-2),
                   h.make_node("Unsqueeze", ["x"], ["u"], axes=[-5, 4]),
                   h.make_node("Transpose", ["x"], ["t"], perm=[2, 0, 1])],
                  [vi("x", [2, 3, 4])], [vi("s", None), vi("u", None), vi("t", None)])
    onnx_guard.check_attributes(ok)
    assert IRGraph(ok).get_shape("u") == [1, 2, 3, 4, 1]


def _axis_node_model(op, attrs, shape):
    extra = [vi("i", [2], T.INT64)] if op == "Gather" else []
    node = h.make_node(op, ["x"] + [v.name for v in extra], ["y"], name="n", **attrs)
    return model_of([node], [vi("x", shape)] + extra, [vi("y", None)])


# Each operator's axis at the ends of its range and one past them (rank 3,
# Gather rank 2): an axis of the input lies in [-r, r - 1], Flatten's axis
# in [-r, r], Unsqueeze's axes index the output (rank r + their number).
AXIS_BOUNDS = [
    ("Softmax", {"axis": 2}, [2, 3, 4], True), ("Softmax", {"axis": 3}, [2, 3, 4], False),
    ("Softmax", {"axis": -3}, [2, 3, 4], True), ("Softmax", {"axis": -4}, [2, 3, 4], False),
    ("Concat", {"axis": 3}, [2, 3, 4], False), ("Concat", {"axis": -4}, [2, 3, 4], False),
    ("Gather", {"axis": 1}, [3, 4], True), ("Gather", {"axis": 2}, [3, 4], False),
    ("Gather", {"axis": -2}, [3, 4], True), ("Gather", {"axis": -3}, [3, 4], False),
    ("ReduceSum", {"axes": [0, 2]}, [2, 3, 4], True), ("ReduceSum", {"axes": [0, 3]}, [2, 3, 4], False),
    ("ReduceSum", {"axes": [-3]}, [2, 3, 4], True), ("ReduceSum", {"axes": [-4]}, [2, 3, 4], False),
    ("Flatten", {"axis": 3}, [2, 3, 4], True), ("Flatten", {"axis": 4}, [2, 3, 4], False),
    ("Flatten", {"axis": -3}, [2, 3, 4], True), ("Flatten", {"axis": -4}, [2, 3, 4], False),
    ("Flatten", {"axis": 0}, [2, 3, 4], True),
    ("Unsqueeze", {"axes": [3]}, [2, 3, 4], True), ("Unsqueeze", {"axes": [4]}, [2, 3, 4], False),
    ("Unsqueeze", {"axes": [-4]}, [2, 3, 4], True), ("Unsqueeze", {"axes": [-5]}, [2, 3, 4], False),
]


@pytest.mark.parametrize("op, attrs, shape, valid", AXIS_BOUNDS,
                         ids=["{}-{}".format(c[0], list(c[1].values())[0]) for c in AXIS_BOUNDS])
def test_axis_attributes_one_past_either_end_of_the_rank_are_refused(op, attrs, shape, valid):
    """The guard's bounds are ONNX Runtime's: what it runs passes, what its
    inference refuses is refused naming the input's rank."""
    from exact_reference import exact_options

    model = _axis_node_model(op, attrs, shape)
    feed = {"x": np.ones(shape, np.float32)}
    if op == "Gather":
        feed["i"] = np.array([0, 1], np.int64)
    try:
        ort_session(model.SerializeToString(), exact_options(),
                    providers=["CPUExecutionProvider"]).run(None, feed)
        runs = True
    except Exception:
        runs = False
    assert runs == valid
    if valid:
        onnx_guard.check_attributes(model)
    else:
        name, value = next(iter(attrs.items()))
        with pytest.raises(onnx_guard.ModelError, match=re.escape(
                "The attribute {} = {} of node 'n' ({}) lies outside the rank {} of its input 'x'!".format(
                    name, value, op, len(shape)))):
            onnx_guard.check_attributes(model)


def _crashing_helper(monkeypatch):
    """From now on the shape-inference helper dies on every request, as onnx
    would on a bad model."""
    monkeypatch.setattr(onnx_guard, "_HELPER_CODE",
                        "import os, signal, sys\nsys.stdin.buffer.read(8)\nos.kill(os.getpid(), signal.SIGSEGV)\n")
    monkeypatch.setattr(onnx_guard, "_helper", onnx_guard._Helper())


def test_a_crash_of_the_inference_is_an_error_of_the_caller(errors, monkeypatch, tmp_path):
    ir = IRGraph(relu_model())
    _crashing_helper(monkeypatch)
    message = "ONNX shape inference crashed on this model (SIGSEGV)"
    with pytest.raises(ValueError, match=re.escape(message)):
        IRGraph(relu_model())
    assert any(message in l for l in errors.lines)
    load_fails(errors, relu_model(), message)
    with pytest.raises(onnx_guard.ModelError, match=re.escape(message)):
        onnx_surgery(relu_model(), str(tmp_path / "cut.onnx"), [], {}, [], {}, False)
    # Models the toolkit made from a checked one are inferred in the process.
    ir.rebuild(deep_clean=True)
    assert ir.deepcopy().get_shape("y") == [1, 3]
    onnx_guard._helper.close()


def test_a_helper_that_ended_before_a_request_is_started_again(monkeypatch):
    monkeypatch.setattr(onnx_guard, "_helper", onnx_guard._Helper())
    IRGraph(relu_model())
    first = onnx_guard._helper.proc
    first.kill()
    first.wait()
    assert IRGraph(relu_model()).get_shape("y") == [1, 3]
    assert onnx_guard._helper.proc.pid != first.pid
    onnx_guard._helper.close()


# ------------------------------------------------------------ accepted but invalid

INVALID = [
    # Each with a graph output without dimensions, which once switched the
    # checker off.
    ("unsorted", model_of([h.make_node("Relu", ["t"], ["y"]), h.make_node("Relu", ["x"], ["t"])],
                          [vi("x", [2])], [vi("y", None)]), "must be topologically sorted"),
    ("defined twice", model_of([h.make_node("Relu", ["x"], ["y"]), h.make_node("Neg", ["x"], ["y"])],
                               [vi("x", [2])], [vi("y", None)]), "single static assignment"),
    ("output nobody produces", model_of([h.make_node("Relu", ["x"], ["y"])], [vi("x", [2])],
                                        [vi("y", None), vi("z", None)]), "'z'"),
    ("two inputs of one name", model_of([h.make_node("Relu", ["x"], ["y"])], [vi("x", [2]), vi("x", [2])],
                                        [vi("y", None)]), "'x' has been used as graph input names multiple times"),
    ("custom node reading nothing declared", model_of([h.make_node("cxGelu", ["q"], ["y"])], [vi("x", [2])],
                                                      [vi("y", None)]), "input 'q' of node"),
]


def _sparse_out_of_range():
    m = model_of([h.make_node("Add", ["x", "sp"], ["y"])], [vi("x", [4])], [vi("y", None)])
    m.graph.sparse_initializer.append(h.make_sparse_tensor(
        numpy_helper.from_array(np.ones(2, np.float32), "sp"), const("sp_idx", [1, 9]), [4]))
    return m


INVALID.append(("sparse indices out of range", _sparse_out_of_range(), "index value at position [1] out of range"))


@pytest.mark.parametrize("dims, indices, inside", [
    # Linear indices: the last element is the bound.
    ([4], [0, 3], True), ([4], [1, 4], False), ([4], [-1, 2], False),
    # Coordinates: each axis against its own extent.
    ([2, 3], [[0, 0], [1, 2]], True), ([2, 3], [[0, 0], [1, 3]], False), ([2, 3], [[0, 0], [2, 0]], False),
    ([2, 3], [[0, -1], [1, 0]], False),
])
def test_sparse_indices_at_and_past_the_dimensions(dims, indices, inside):
    """The densifying of sparse weights, called on a model the checker has
    not seen: indices up to the last element give NumPy's dense array, one
    past an extent is refused naming the dimensions."""
    values = np.array([2.5, -1.0], np.float32)
    m = model_of([h.make_node("Add", ["x", "sp"], ["y"])], [vi("x", dims)], [vi("y", None)])
    m.graph.sparse_initializer.append(h.make_sparse_tensor(
        numpy_helper.from_array(values, "sp"), const("sp_idx", indices), dims))
    if not inside:
        with pytest.raises(onnx_guard.ModelError, match=re.escape(
                "The sparse initializer 'sp' has indices outside its dimensions {}!".format(dims))):
            onnx_guard.densify_sparse_initializers(m)
        return
    onnx_guard.densify_sparse_initializers(m)
    want = np.zeros(dims, np.float32)
    want[tuple(np.array(indices).T) if np.ndim(indices) == 2 else np.array(indices)] = values
    assert len(m.graph.sparse_initializer) == 0
    np.testing.assert_array_equal(numpy_helper.to_array(m.graph.initializer[0]), want)


@pytest.mark.parametrize("name, model, message", INVALID, ids=[c[0] for c in INVALID])
def test_structurally_invalid_models_are_refused_whatever_their_shapes(errors, name, model, message):
    with pytest.raises(ValueError, match="not a valid ONNX model: .*" + re.escape(message)):
        IRGraph(model)
    load_fails(errors, model, message)


def test_valid_models_without_output_shapes_or_with_custom_nodes_still_load(errors, monkeypatch):
    from qelv.base.custom_op import custom_op

    monkeypatch.setitem(custom_op.custom_ops, "cxGelu",
                        {"infer": lambda ir, node, inputs: inputs, "shape_infer": lambda ir, node, shapes: shapes})
    custom = model_of([h.make_node("Relu", ["x"], ["r"]), h.make_node("cxGelu", ["r"], ["y"])],
                      [vi("x", [1, 4])], [vi("y", None)])
    with open("c.onnx", "wb") as f:
        f.write(custom.SerializeToString())
    b = _session()
    assert b.load_onnx("c.onnx", None, None, None) == 0
    assert b.ir.get_shape("y") == [1, 4] and [n.domain for n in b.ir.node] == ["", ""]


# ------------------------------------------------------------ internal errors become messages

def _non_utf8(model, name):
    return model.SerializeToString().replace(name.encode(), b"\xff" + name.encode()[1:])


def _external(offset):
    m = model_of([h.make_node("Add", ["x", "w"], ["y"])], [vi("x", [2])], [vi("y", [2])],
                 [numpy_helper.from_array(np.ones(2, np.float32), "w")])
    t = m.graph.initializer[0]
    t.ClearField("raw_data")
    t.data_location = T.EXTERNAL
    for k, v in (("location", "w.bin"), ("offset", offset)):
        e = t.external_data.add()
        e.key, e.value = k, v
    return m


@pytest.mark.parametrize("offset", ["-8", "eight"])
def test_external_data_with_a_bad_offset_is_refused_naming_it(errors, offset):
    with open("w.bin", "wb") as f:
        f.write(bytes(8))
    message = "The external data of tensor 'w' has an invalid offset '{}': it must be a non-negative integer!".format(
        offset)
    load_fails(errors, _external(offset), message)
    with pytest.raises(onnx_guard.ModelError, match=re.escape(message)):  # the cut of a model file
        onnx_surgery("m.onnx", "cut.onnx", [], {}, [], {}, False)


def test_names_that_are_not_utf8_are_refused_naming_the_field(errors, tmp_path):
    raw = _non_utf8(model_of([h.make_node("Relu", ["xin"], ["y"], name="relu")], [vi("xin", [2])], [vi("y", [2])]),
                    "xin")
    message = "The model's text field model.graph.input[0].name is not valid UTF-8: b'\\xffin'!"
    load_fails(errors, None, message, raw=raw)
    model = onnx.load_model_from_string(raw)
    with pytest.raises(ValueError, match=re.escape(message)):
        IRGraph(model)
    with pytest.raises(onnx_guard.ModelError, match=re.escape(message)):
        onnx_surgery(model, str(tmp_path / "cut.onnx"), [], {}, [], {}, False)


@pytest.mark.parametrize("raw, message", [
    (b"", "holds no ONNX model: it has no graph (the file is empty)!"),
    (b"\x08\x07", "holds no ONNX model: it has no graph!"),  # ir_version 7 alone
])
def test_a_file_without_a_graph_is_refused_as_no_model(errors, raw, message):
    load_fails(errors, None, message, raw=raw)


def test_an_empty_opset_import_is_refused(errors):
    m = relu_model()
    del m.opset_import[:]
    with pytest.raises(ValueError, match=re.escape("The model imports no operator set (its opset_import is empty)!")):
        IRGraph(m)
    load_fails(errors, m, "The model imports no opset of the default ONNX domain")


@pytest.mark.parametrize("shape, what", [([1, 1 << 31, 1, 1], "elements"), ([1, (1 << 20) + 1], "channels")])
def test_absurd_input_sizes_are_refused_before_anything_is_allocated(errors, shape, what):
    # (An output record of that size is refused by the record check.)
    m = model_of([h.make_node("Relu", ["x"], ["y"])], [vi("x", shape)], [vi("y", None)])
    load_fails(errors, m, "Invalid input_shape = {} for input 0: its".format(shape))
    assert "{} are more than an input can have".format(what) in errors.lines[0]


# ------------------------------------------------------------ the cut

def _split_model():
    return model_of([h.make_node("Split", ["x"], ["s0", "s1"], axis=1, name="split"),
                     h.make_node("Relu", ["s0"], ["a"], name="relu"),
                     h.make_node("Add", ["a", "s1"], ["y"], name="add")],
                    [vi("x", [2, 4])], [vi("y", [2, 2])])


@pytest.mark.parametrize("inputs, outputs, message", [
    (["s0"], ["y"], "The cut input 's0' removes node 'split' (Split), whose output 's1' the cut model still needs"),
    (["a", "a"], ["y"], "The cut names the input 'a' twice!"),
    (["a"], ["y", "y"], "The cut names the output 'y' twice!"),
    ([""], ["y"], "The cut names the empty tensor name as an input!"),
    (["nowhere"], ["y"], "The cut input 'nowhere' is no tensor of the model!"),
    ([], ["gone"], "The cut output 'gone' is no tensor of the model!"),
    # The model's output given as the input and its input as the output.
    (["y"], ["x"], "The cut output 'x' is an input of the model but not of the cut ['y']: nothing in the cut "
                   "would compute it!"),
    (["y", "x"], ["a"], "The cut input 'y' lies downstream of the cut output 'a' and feeds none of the cut "
                        "outputs: the cut is the wrong way round!"),
])
def test_cuts_that_would_write_a_broken_model_are_refused_naming_the_boundary(tmp_path, inputs, outputs, message):
    out = tmp_path / "cut.onnx"
    with pytest.raises(BoundaryError, match=re.escape(message)):
        onnx_surgery(_split_model(), str(out), inputs, {n: [2, 2] for n in inputs if n}, outputs, {}, False)
    assert not out.exists()


def test_an_output_that_is_also_a_cut_input_keeps_its_record(tmp_path):
    out = str(tmp_path / "cut.onnx")
    onnx_surgery(_split_model(), out, ["a", "s1"], {"a": [2, 2], "s1": [2, 2]}, ["a", "y"], {}, False)
    cut = onnx.load(out)
    onnx.checker.check_model(cut)
    dims = {o.name: [d.dim_value for d in o.type.tensor_type.shape.dim] for o in cut.graph.output}
    assert dims == {"a": [2, 2], "y": [2, 2]}
    a, s1 = np.ones((2, 2), np.float32), np.full((2, 2), 2, np.float32)
    got = ort_session(out).run(["a", "y"], {"a": a, "s1": s1})
    assert np.array_equal(got[0], a) and np.array_equal(got[1], a + s1)


def test_load_onnx_refuses_the_empty_name_and_reports_cut_refusals(errors):
    load_fails(errors, _split_model(), "The '' in outputs=[''] is invalid!", outputs=[""])
    load_fails(errors, _split_model(), "The cut input 's0' removes node 'split'", inputs=["s0"], sizes=[[2, 2]])


# ------------------------------------------------------------ the compiler's reader

LIB = load_libqelvc()
needs_lib = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_lowering"), reason="libqelvc is not built")


@needs_lib
def test_every_refusal_of_the_reader_says_why(capfd):
    data = relu_model().SerializeToString()
    r = LIB._lowering.lower_bytes(data[:-3])
    assert r["status"] == 95
    assert "Cannot parse the onnx model in memory: its {} bytes are no serialised ONNX model".format(
        len(data) - 3) in capfd.readouterr().out


@needs_lib
@pytest.mark.parametrize("dims, raw, message", [
    ([(1 << 62) + 1, 4], bytes(16), "initializer `w`: its dimensions [4611686018427387905, 4] hold more elements"),
    ([3, 1, 1, 1], None, "initializer `w`: its value record declares the dimensions [3, -1, 1, 1] but its data "
                         "has the dimensions [3, 1, 1, 1]"),
])
def test_initializer_sizes_that_wrap_or_contradict_their_record_are_fatal(dims, raw, message):
    w = numpy_helper.from_array(np.ones(3, np.float32).reshape(3, 1, 1, 1), "w")
    del w.dims[:]
    w.dims.extend(dims)
    if raw is not None:
        w.raw_data = raw
    m = model_of([h.make_node("Conv", ["x", "w"], ["y"], name="conv")], [vi("x", [1, 1, 4, 4])],
                 [vi("y", [1, 3, 4, 4])], [w], value_info=[vi("w", [3, -1, 1, 1])] if raw is None else ())
    r = LIB._lowering.lower_bytes(m.SerializeToString())
    assert r["status"] == 1 and message in r["error"], r["error"]


# ------------------------------------------------------------ the fuzz run

def test_fuzz_of_the_build_and_dataset_doors(tmp_path):
    """A few dozen damaged models through float and int8 builds, and damaged
    datasets through an int8 build (fixed seed): no crash, hang, raw
    traceback or stage ended by an error that no check foresaw. The run
    leaves no work directory of its workers behind."""
    run = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fuzz_bad_models.py"), "--cases", "25",
                          "--seed", "7", "--timeout", "120", "--entries", "build_float,build_int8,dataset"],
                         capture_output=True, text=True, timeout=900, env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert run.returncode == 0, run.stdout + run.stderr
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("qelv")]
    rows = [l.split() for l in run.stdout.splitlines() if l.split()[:1] and l.split()[0] in
            ("build_float", "build_int8", "dataset") and len(l.split()) == 8]
    assert len(rows) == 3 and all(int(r[1]) == 25 for r in rows), run.stdout


def test_fuzz_of_every_entry_point():
    """A few hundred damaged models per entry point (fixed seed): no crash,
    no hang, nothing accepted invalid, every refusal with its reason."""
    run = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fuzz_bad_models.py"), "--cases", "300",
                          "--seed", "7", "--timeout", "60", "--entries", "load_onnx,reader,irgraph,cutter"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    rows = [l.split() for l in run.stdout.splitlines() if l.split()[:1] and l.split()[0] in
            ("load_onnx", "reader", "irgraph", "cutter") and len(l.split()) == 8]
    assert len(rows) == 4 and all(int(r[1]) == 300 for r in rows), run.stdout


# ------------------------------------------------------------ what the build could not handle

def _conv_model(value_info=(), inits=None, extra=(), outputs=None):
    w = numpy_helper.from_array(np.ones((2, 1, 1, 1), np.float32), "w")
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], name="conv"), h.make_node("Relu", ["c"], ["y"], name="relu")]
    return model_of(nodes + list(extra), [vi("x", [1, 1, 4, 4])], outputs or [vi("y", None)],
                    [w] if inits is None else inits, value_info=value_info)


def _unknown_domain():
    m = _conv_model(extra=[h.make_node("NotAnOp", ["y"], ["z"], domain="org.example", name="odd")],
                    outputs=[vi("z", None)])
    m.opset_import.append(h.make_opsetid("org.example", 1))
    return m


def _initializer(dtype=None, raw=None, dims=None):
    w = numpy_helper.from_array(np.ones((2, 1, 1, 1), np.float32), "w")
    if dtype is not None:
        w.data_type = dtype
    if raw is not None:
        w.raw_data = raw
    if dims is not None:
        del w.dims[:]
        w.dims.extend(dims)
    return _conv_model(inits=[w])


def _inconsistent_sub():
    # Every record agrees with its neighbour, but [2, 3] and [4] do not
    # broadcast: ONNX Runtime's strict inference says so.
    return model_of([h.make_node("Sub", ["x", "b"], ["y"], name="sub")], [vi("x", [2, 3])], [vi("y", None)],
                    [numpy_helper.from_array(np.ones(4, np.float32), "b")])


DOOR = [
    ("unknown domain", _unknown_domain(),
     "The node 'odd' is of the operator org.example:NotAnOp, for which neither onnx has a schema nor the toolkit "
     "a custom operator: it cannot be built!"),
    ("two records disagree", _conv_model([vi("c", [1, 2, 4, 4]), vi("c", [3, -1, 1, 1])]),
     "The value record 'c' contradicts its other record: the shapes [1, 2, 4, 4] and [3, -1, 1, 1]!"),
    ("record against initializer type", _conv_model([vi("w", [2, 1, 1, 1], T.INT64)]),
     "The value record 'w' contradicts its initializer: the element types FLOAT and INT64!"),
    ("record against initializer dims", _conv_model([vi("w", [2, 1, 3, 1])]),
     "The value record 'w' contradicts its initializer: the shapes [2, 1, 1, 1] and [2, 1, 3, 1]!"),
    ("record of unknown type", _conv_model([vi("c", [1, 2, 4, 4], 99)]),
     "The value record 'c' declares the unknown element type 99!"),
    ("huge record", _conv_model([vi("c", [1, 2, 1 << 31, 2])]),
     "The value record 'c' declares the shape [1, 2, 2147483648, 2]: its 8589934592 elements are more than a "
     "tensor can have (at most 2147483647)!"),
    ("huge output", _conv_model(outputs=[vi("y", [1 << 33])]), "The output 'y' declares the shape [8589934592]"),
    ("initializer type -1", _initializer(dtype=-1), "The initializer 'w' has the unknown data type -1!"),
    # (onnx's checker refuses data too short; ONNX Runtime, data too long)
    ("initializer data long", _initializer(raw=bytes(12)),
     "The initializer 'w' of type FLOAT and dimensions [2, 1, 1, 1] needs 8 bytes of data, but holds 12!"),
    ("inconsistent for onnx runtime", _inconsistent_sub(),
     "The model is inconsistent, ONNX Runtime refuses it: Node (sub) Op (Sub) [ShapeInferenceError] "
     "Incompatible dimensions"),
]


@pytest.mark.parametrize("name, model, message", DOOR, ids=[c[0] for c in DOOR])
def test_what_a_build_could_not_handle_is_refused_at_the_load(errors, name, model, message):
    load_fails(errors, model, message)
    if "onnx runtime" not in name:  # the graph IR does not run the model
        with pytest.raises(ValueError, match=re.escape(message)):
            IRGraph(model)


def _weighted(op, x_shape, w, w_input=None, w_dtype=np.float32):
    """x -> op(x, w) -> y with the large weight ``w`` (more elements than a
    shape's data) as an initializer, also named by a graph input of the shape
    ``w_input`` when given."""
    inputs = [vi("x", x_shape)]
    if w_input is not None:
        inputs.append(vi("w", w_input, h.np_dtype_to_tensor_dtype(np.dtype(w_dtype))))
    return model_of([h.make_node(op, ["x", "w"], ["y"], name="n")], inputs, [vi("y", None)],
                    [numpy_helper.from_array(np.arange(np.prod(w), dtype=w_dtype).reshape(w), "w")])


RUNTIME_CHECK = [
    ("broadcast", _weighted("Add", [2, 5000], [4999])),
    ("broadcast, the weight also an input", _weighted("Add", [2, 5000], [4999], [4999])),
    ("broadcast, the input declares other dims", _weighted("Add", [2, 5000], [4999], [5000])),
    ("element type", _weighted("MatMul", [2, 100], [100, 50], w_dtype=np.float64)),
    ("sound", _weighted("MatMul", [2, 100], [100, 50])),
    ("sound, the weight also an input", _weighted("MatMul", [2, 100], [100, 50], [100, 50])),
]


@pytest.mark.parametrize("name, model", RUNTIME_CHECK, ids=[c[0] for c in RUNTIME_CHECK])
def test_the_runtime_check_refuses_what_onnx_runtime_refuses_with_its_words(name, model):
    """The check hands the runtime its large weights as graph inputs, not as
    data: what ONNX Runtime's own session of the whole model refuses is
    refused in its words, what it accepts passes, and the model is left as
    it was."""
    before = model.SerializeToString()
    options = ort.SessionOptions()
    options.log_severity_level = 4
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    try:
        ort_session(before, options)
        expected = None
    except Exception as err:
        expected = onnx_guard.one_line(err).split(" : ", 3)[-1]
    if expected is None:
        onnx_guard.check_runtime(model)
    else:
        with pytest.raises(onnx_guard.ModelError) as caught:
            onnx_guard.check_runtime(model)
        assert str(caught.value) == "The model is inconsistent, ONNX Runtime refuses it: " + expected
    assert model.SerializeToString() == before


@pytest.mark.parametrize("out_type", [T.STRING, T.FLOAT], ids=["sound", "declared float"])
def test_a_large_text_constant_is_loaded_or_refused_in_onnx_runtimes_words(errors, out_type):
    """A tensor of strings is not plain data: the load's checks keep it whole
    (they used to stop on it with a KeyError)."""
    text = h.make_tensor("w", T.STRING, [5000], [b"a"] * 5000)
    model = model_of([h.make_node("Identity", ["w"], ["y"], name="n")], [vi("x", [1])], [vi("y", [5000], out_type)],
                     [text])
    if out_type == T.FLOAT:
        load_fails(errors, model, "ONNX Runtime refuses it: Type Error: Type (tensor(float)) of output arg (y)")
        return
    onnx.save(model, "m.onnx")
    assert _session().load_onnx("m.onnx", None, None, None) == 0


def test_a_foreign_error_in_a_stage_names_the_stage_and_the_node(monkeypatch, tmp_path):
    """An error that no check foresaw: the stage and the node its frames held
    (the traceback goes to the debug log only); the next build in the same
    session gives the bytes a fresh session gives."""
    from qelv.api import graph_refiner

    records = []
    rec = _Errors()
    rec.setLevel(logging.DEBUG)
    rec.emit = lambda r: records.append((r.levelname, _ANSI.sub("", r.getMessage())))
    qelvLog.logger.addHandler(rec)
    m = _conv_model()
    onnx.save(m, "m.onnx")
    real = graph_refiner.GraphRefiner.fuse_ops

    def broken(self, *args, **kwargs):
        for node in self.ir.model.graph.node:
            if node.op_type == "Relu":
                np.broadcast_to(np.ones(3), (4,))

    try:
        b = _session()
        assert b.load_onnx("m.onnx", None, None, None) == 0
        monkeypatch.setattr(graph_refiner.GraphRefiner, "fuse_ops", broken)
        assert b.build(do_quantization=False) == -1
        monkeypatch.setattr(graph_refiner.GraphRefiner, "fuse_ops", real)
        assert b.build(do_quantization=False) == 0
        again = b.qelv_model
        b.release()
    finally:
        qelvLog.logger.removeHandler(rec)
    errors = [t for level, t in records if level == "ERROR"]
    assert errors[0].endswith("The build stage 'fuse_ops' failed unexpectedly at node 'relu' (Relu): ValueError: "
                              "operands could not be broadcast together with remapped shapes [original->remapped]: "
                              "(3,) and requested shape (4,)"), errors
    assert any("Catch exception when building QELV model!" in t for level, t in records if level == "DEBUG")
    assert not any("Traceback" in t or t.startswith("_print_traceback") for t in errors)
    assert any("Traceback (most recent call last):" in t for level, t in records if level == "DEBUG")
    fresh = _session()
    assert fresh.load_onnx("m.onnx", None, None, None) == 0 and fresh.build(do_quantization=False) == 0
    assert fresh.qelv_model == again
    fresh.release()


# ------------------------------------------------------------ damaged datasets

def _npy(header, data=b""):
    text = header.encode("latin1")
    text += b" " * (64 - (10 + len(text) + 1) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + data


def _good_npy(shape=(1, 4, 4, 1), dtype=np.float32):
    buf = io.BytesIO()
    np.save(buf, np.zeros(shape, dtype))
    return buf.getvalue()


DATASETS = [
    ("missing file", {}, "bad.npy", "names the file '{d}/bad.npy' for input 'x', which does not exist!"),
    ("directory", {"sub/a.npy": _good_npy()}, "sub", "names the file '{d}/sub' for input 'x', which is a "
                                                     "directory, not a regular file!"),
    ("cut header", {"bad.npy": _good_npy()[:40]}, "bad.npy", "but its .npy header is damaged"),
    ("broken header text", {"bad.npy": _npy("{'descr': '<f4', 'shape': (1, 4,")}, "bad.npy",
     "but its .npy header is damaged"),
    ("overflowing dims", {"bad.npy": _npy("{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (
        1 << 62, 1 << 62), bytes(64))}, "bad.npy",
     "but its .npy header declares 21267647932558653966460912964485513216 elements of 4 bytes, but the file "
     "holds 64 bytes of data!"),
    ("negative dims", {"bad.npy": _npy("{'descr': '<f4', 'fortran_order': False, 'shape': (-1, 4, 4, 1), }")},
     "bad.npy", "but its .npy header declares the negative dimensions [-1, 4, 4, 1]!"),
    ("object array", {"bad.npy": _npy("{'descr': '|O', 'fortran_order': False, 'shape': (1, 4, 4, 1), }")},
     "bad.npy", "but its array holds elements of type object, not real numbers (integers, floats or booleans)!"),
    ("wrong shape", {"bad.npy": _good_npy((1, 1, 4, 4))}, "bad.npy",
     "but its array of shape [1, 1, 4, 4] does not fit the input's nhwc shape [1, 4, 4, 1]!"),
    ("image that is none", {"bad.jpg": b"not a jpeg at all"}, "bad.jpg",
     "but it is no image that the decoder can read!"),
    ("unknown kind", {"bad.txt": b"1 2 3"}, "bad.txt", "but its kind '.txt' is none the toolkit reads"),
    ("name with a space", {"my x.npy": _good_npy()}, "my x.npy",
     "holds 2 fields for the model's 1 input(s): '{d}/my', '{d}/x.npy' (the files of a line are separated by "
     "spaces, so a file name that holds a space is split there: rename such a file)!"),
    # A list has no comments: a line after a number sign is refused as one.
    ("comment line", {}, "# calibration images", "begins with '#', but a dataset list has no comment lines: every "
                                                 "line names the files of one sample (remove the line)!"),
    ("comment word", {}, "#good.npy", "begins with '#', but a dataset list has no comment lines"),
    ("more files than inputs", {}, "good.npy good.npy",
     "holds 2 fields for the model's 1 input(s): '{d}/good.npy', '{d}/good.npy'"),
    # A long line is quoted cut to a readable length.
    ("many fields", {}, " ".join(["good.npy"] * 100000),
     "holds 100000 fields for the model's 1 input(s): " + ", ".join(["'{d}/good.npy'"] * 8) + ", ... (100000 fields) "
     "(the files"),
    # Eight fields are all quoted; from nine on the rest is counted.
    ("eight fields", {}, " ".join(["good.npy"] * 8),
     "holds 8 fields for the model's 1 input(s): " + ", ".join(["'{d}/good.npy'"] * 8) + " (the files"),
    ("nine fields", {}, " ".join(["good.npy"] * 9),
     "holds 9 fields for the model's 1 input(s): " + ", ".join(["'{d}/good.npy'"] * 8) + ", ... (9 fields) "
     "(the files"),
    ("a long name", {}, "n" * 100000 + ".npy", "names the file '{d}/nnnnn"),
]


@pytest.fixture
def conv_session(tmp_path):
    onnx.save(_conv_model(), str(tmp_path / "m.onnx"))
    b = _session()
    assert b.load_onnx(str(tmp_path / "m.onnx"), None, None, None) == 0
    yield b
    b.release()


def test_a_sample_whose_file_name_begins_with_a_number_sign_is_read(errors, tmp_path, conv_session):
    """A line that names a file standing there is a sample, whatever its
    first character: only one that names none is refused as a comment."""
    d = tmp_path / "ds"
    d.mkdir()
    for name in ("#1.npy", "#2.npy"):
        (d / name).write_bytes(_good_npy())
    (d / "list.txt").write_text("#1.npy\n#2.npy\n")
    assert conv_session.build(do_quantization=True, dataset=str(d / "list.txt")) == 0, errors.lines


@pytest.mark.parametrize("name, files, bad, message", DATASETS, ids=[c[0] for c in DATASETS])
def test_every_dataset_line_is_checked_before_the_build_starts(errors, tmp_path, conv_session, name, files, bad,
                                                                message):
    d = tmp_path / "ds"
    d.mkdir()
    (d / "good.npy").write_bytes(_good_npy())
    for rel, data in files.items():
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_bytes(data)
    (d / "list.txt").write_text("good.npy\n\ngood.npy\n{}\n".format(bad))
    errors.lines.clear()
    assert conv_session.build(do_quantization=True, dataset=str(d / "list.txt")) == -1
    first = errors.lines[0]
    assert "The line 4 of the dataset '{}'".format(d / "list.txt") in first, errors.lines
    assert message.format(d=d) in first, first[:2000]
    assert len(first) < 2000, first[:2000]
    assert not any("Traceback" in l for l in errors.lines)
    assert conv_session.build_stages == []  # refused before any stage ran
    assert (d / "list.txt").read_text().endswith(bad + "\n")  # the user's files are left as they were


@pytest.mark.parametrize("raw, message", [
    (b"good.npy\n\xff\xfe.npy\n", "The line 2 of the dataset '{}' is not UTF-8 text: b'\\xff\\xfe.npy' at byte 1!"),
    (b"", "The dataset '{}' lists no samples"),
    (b"good.npy good\x00.npy\n", "The line 1 of the dataset '{}' holds a NUL character!"),
    # Notepad's "Unicode" and "Unicode big endian".
    ("good.npy\n".encode("utf-16"), "The dataset list '{}' is UTF-16 text (it begins with UTF-16's byte-order "
                                    "mark): save it as UTF-8!"),
    (b"\xfe\xff" + "good.npy\n".encode("utf-16-be"), "The dataset list '{}' is UTF-16 text"),
])
def test_a_dataset_list_that_is_no_list_is_refused_naming_the_line(errors, tmp_path, conv_session, raw, message):
    (tmp_path / "good.npy").write_bytes(_good_npy())
    (tmp_path / "list.txt").write_bytes(raw)
    assert conv_session.build(do_quantization=True, dataset=str(tmp_path / "list.txt")) == -1
    assert message.format(tmp_path / "list.txt") in errors.lines[0], errors.lines


def test_a_dataset_list_with_a_byte_order_mark_is_read_as_utf8(errors, tmp_path, conv_session):
    """Notepad's "UTF-8 with BOM": the mark is no part of the first name."""
    from qelv.api.qelv_utils import check_dataset, get_input_paths

    (tmp_path / "good.npy").write_bytes(_good_npy())
    (tmp_path / "list.txt").write_bytes(b"\xef\xbb\xbfgood.npy\ngood.npy\n")
    want = [[str(tmp_path / "good.npy")]] * 2
    assert check_dataset(str(tmp_path / "list.txt"), conv_session.inputs_meta["attrs"]) == want
    assert get_input_paths(str(tmp_path / "list.txt")) == want and errors.lines == []


def test_a_damaged_image_past_its_signature_names_its_sample(errors, tmp_path, conv_session):
    import cv2

    ok, enc = cv2.imencode(".png", np.full((16, 16, 3), 128, np.uint8))
    (tmp_path / "a.png").write_bytes(enc.tobytes()[:60])
    (tmp_path / "list.txt").write_text("a.png\n")
    assert conv_session.build(do_quantization=True, dataset=str(tmp_path / "list.txt")) == -1
    assert any("The sample 1 of the dataset '{}' ('{}') cannot be read as the input 'x'".format(
        tmp_path / "list.txt", tmp_path / "a.png") in l for l in errors.lines), errors.lines


# ------------------------------------------------------------ bounded memory

_HUGE_LSTM = r"""
import resource, sys, time
import numpy as np
from onnx import TensorProto as T, helper as h, numpy_helper as nh
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from qelv.api.qelv_base import QELVBase
import types
W = nh.from_array(np.zeros((1, 16, 3), np.float32), "W")
R = nh.from_array(np.zeros((1, 16, 4), np.float32), "R")
shape = nh.from_array(np.array([5, 4], np.int64), "shape")
nodes = [h.make_node("LSTM", ["x", "W", "R"], ["Y", "Yh"], hidden_size=4, name="lstm"),
         h.make_node("Reshape", ["Y", "shape"], ["z"], name="reshape")]
g = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.FLOAT, [5, 1, 3])],
                 [h.make_tensor_value_info("z", T.FLOAT, None)], [W, R, shape],
                 value_info=[h.make_tensor_value_info(sys.argv[1], T.INT64 if sys.argv[1] == "shape" else T.FLOAT,
                                                      [8589934592])])
m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
m.ir_version = 7
open("lstm.onnx", "wb").write(m.SerializeToString())
b = QELVBase(None, False)
b.config(types.SimpleNamespace(
    target_platform="zq1530", mean_values=None, std_values=None, quant_img_RGB2BGR=None, optimization_level=3,
    quantized_algorithm="normal", quantized_dtype="asymmetric_quantized-8", quantized_method="channel",
    float_dtype="float16", custom_string=None, inputs_yuv_fmt=None, compress_weight=False,
    single_core_mode=False, remove_weight=False))
print("ret", b.load_onnx("lstm.onnx", None, None, None))
# This process's own peak (VmHWM): its rusage figure would carry the peak of
# the test process that started it, which Linux keeps across exec.
own = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
peak = max(own, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
print("peak_kib", peak)
"""


@pytest.mark.parametrize("record", ["shape", "Y"])
def test_a_huge_declared_shape_is_refused_under_a_memory_limit(tmp_path, record):
    """A 4 KB LSTM model whose record declares 8,589,934,592 elements, loaded
    under a 2 GiB address-space limit (which the shape-inference helper
    inherits): refused with the record named, well within the limit."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    run = subprocess.run([sys.executable, "-c", _HUGE_LSTM, record], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert "ret -1" in run.stdout, run.stdout + run.stderr
    assert ("The value record '{}' declares the shape [8589934592]".format(record)) in _ANSI.sub("", run.stderr)
    peak = int(run.stdout.split("peak_kib")[1])
    assert peak < 1 << 20, "peak {} KiB".format(peak)  # under 1 GiB
    assert "MemoryError" not in run.stderr and "Traceback" not in run.stderr


def test_the_inference_helper_runs_under_its_memory_limit(monkeypatch):
    # A chain of 1,000 Relu nodes (20 KB) under a limit of 1 MiB, less than
    # the helper already holds: its inference needs more than the helper's
    # free heap has, whatever the state of that heap (one node's may fit).
    chain = model_of([h.make_node("Relu", ["x" if i == 0 else "t%d" % i], ["t%d" % (i + 1) if i < 999 else "y"])
                      for i in range(1000)], [vi("x", [1, 3])], [vi("y", None)])
    monkeypatch.setenv("QELV_INFERENCE_MEMORY_LIMIT", "1M")
    monkeypatch.setattr(onnx_guard, "_helper", onnx_guard._Helper())
    try:
        with pytest.raises(ValueError, match=re.escape(
                "ONNX shape inference of this model needs more memory than its limit of 1 MiB (its records may "
                "declare tensors larger than it can produce); QELV_INFERENCE_MEMORY_LIMIT raises the limit!")):
            IRGraph(chain)
    finally:
        onnx_guard._helper.close()
    monkeypatch.setenv("QELV_INFERENCE_MEMORY_LIMIT", "lots")
    with pytest.raises(ValueError, match="QELV_INFERENCE_MEMORY_LIMIT = 'lots' is no amount of memory"):
        onnx_guard.inference_memory_limit()
    monkeypatch.setenv("QELV_INFERENCE_MEMORY_LIMIT", "1.5G")
    assert onnx_guard.inference_memory_limit() == 3 << 29


@pytest.mark.parametrize("value, fault", [
    ("nan", "is no amount of memory"), ("inf", "is no amount of memory"), ("1e400", "is no amount of memory"),
    ("-2G", "must not be negative"), ("0.5", "lies outside the limits that can be set"),
    ("1e30", "lies outside the limits that can be set"),
])
def test_a_memory_limit_that_cannot_be_set_is_refused_naming_it(monkeypatch, value, fault):
    monkeypatch.setenv("QELV_INFERENCE_MEMORY_LIMIT", value)
    with pytest.raises(onnx_guard.ModelError, match=re.escape("QELV_INFERENCE_MEMORY_LIMIT = '{}' {}".format(
            value, fault))):
        onnx_guard.inference_memory_limit()


@needs_lib
def test_last_errors_reads_back_a_report_with_bytes_that_are_no_utf8(tmp_path):
    header = b"{'descr': '<\xff\xfe4', 'fortran_order': False, 'shape': (1, 8, 8, 3), }"
    header += b" " * (64 - (10 + len(header) + 1) % 64) + b"\n"
    (tmp_path / "x.npy").write_bytes(b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header + bytes(768))
    _, reported = LIB._simruntime.load_input(str(tmp_path / "x.npy"), [1, 3, 8, 8])
    expected = "the element type '<\ufffd\ufffd4' is not supported"
    assert expected in reported[0]
    assert expected in LIB.last_errors()[0]


def _sliced_to(stop, roi=False):
    """Conv -> Slice of channels [0, stop) -> Concat with the Conv -> Relu;
    with ``roi`` also a Resize by 1 whose region of interest is an empty
    Constant, as exporters write it."""
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    inits = [w] + [numpy_helper.from_array(np.array([v], np.int64), n) for n, v in (("st", 0), ("en", stop), ("ax", 1))]
    nodes = [h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
             h.make_node("Slice", ["c", "st", "en", "ax"], ["s"], name="cut"),
             h.make_node("Concat", ["c", "s"], ["y0"], axis=1), h.make_node("Relu", ["y0"], ["y"])]
    out = 4 + stop
    if roi:
        nodes[-1].output[0] = "r"
        nodes += [h.make_node("Constant", [], ["roi"], value=numpy_helper.from_array(np.zeros(0, np.float32))),
                  h.make_node("Constant", [], ["sc"], value=numpy_helper.from_array(np.ones(4, np.float32))),
                  h.make_node("Resize", ["r", "roi", "sc"], ["y"])]
    return model_of(nodes, [vi("x", [1, 3, 8, 8])], [vi("y", [1, out, 8, 8])], inits, opset=11)


@pytest.mark.parametrize("stop, roi, refusal", [
    (0, False, "The tensor 's' (output of the Slice node 'cut') holds no elements (shape [1, 0, 8, 8]): the compiled "
               "model cannot hold an empty tensor; remove the node that makes it and what reads it!"),
    (2, True, None),
], ids=["empty activation", "empty constant roi"])
def test_a_build_refuses_an_empty_tensor_it_would_compute(errors, tmp_path, stop, roi, refusal):
    """An empty activation is refused naming it (the stages after the folding
    ended in a TypeError of their own); an empty constant, which the folding
    takes in, still builds."""
    from qelv.api.frontend import QELV

    path = str(tmp_path / "m.onnx")
    onnx.save(_sliced_to(stop, roi), path)
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=False) == (-1 if refusal else 0)
    if refusal:
        assert any(refusal in e for e in errors.lines)
    q.release()


@pytest.mark.parametrize("alpha", [0.0, -0.2])
def test_a_hard_sigmoid_without_an_input_range_is_refused_naming_its_layer(errors, tmp_path, alpha):
    """The table of a HardSigmoid whose alpha gives no input range cannot be
    made: the refusal names the layer (by its output) the user can find in
    the model, not the table's key."""
    from qelv.api.frontend import QELV

    nodes = [h.make_node("Relu", ["x"], ["r"], name="pre"),
             h.make_node("HardSigmoid", ["r"], ["gate_out"], name="gate", alpha=alpha, beta=0.5)]
    path = str(tmp_path / "m.onnx")
    onnx.save(model_of(nodes, [vi("x", [1, 3, 8, 8])], [vi("gate_out", [1, 3, 8, 8])]), path)
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * 3], std_values=[[1] * 3]) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=False) == -1
    assert any("HardSigmoid layer 'gate_out': alpha {:g} gives no input range for a look-up table".format(alpha)
               in e for e in errors.lines), errors.lines
    q.release()


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_a_roialign_of_a_mode_the_npu_lacks_is_refused_naming_its_layer(errors, tmp_path, platform):
    """RoiAlign of mode "max" ends the build; its first line named only the
    mode, not the layer."""
    from qelv.api.frontend import QELV

    rois = numpy_helper.from_array(np.array([[0, 0, 4, 4]], np.float32), "rois")
    items = numpy_helper.from_array(np.zeros(1, np.int64), "items")
    nodes = [h.make_node("RoiAlign", ["x", "rois", "items"], ["pooled"], name="roi", mode="max",
                         output_height=2, output_width=2)]
    path = str(tmp_path / "m.onnx")
    onnx.save(model_of(nodes, [vi("x", [1, 2, 6, 6])], [vi("pooled", [1, 2, 2, 2])], [rois, items]), path)
    q = QELV(verbose=False)
    assert q.config(target_platform=platform, mean_values=[[0] * 2], std_values=[[1] * 2]) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=False) == -1
    first = next(e for e in errors.lines if "Meet unsupported mode" in e)
    assert "Meet unsupported mode in RoiAlign, mode: max (layer 'pooled')" in first, errors.lines
    q.release()


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_a_comparison_of_a_broadcast_the_npu_lacks_is_refused_naming_its_layer(errors, tmp_path, platform):
    """Greater of a per-channel constant ends the build; its first line
    named only the operator kind and the element counts, not the layer."""
    from qelv.api.frontend import QELV

    c = numpy_helper.from_array(np.zeros((1, 2, 1, 1), np.float32), "c")
    nodes = [h.make_node("Greater", ["x", "c"], ["above"], name="cmp")]
    path = str(tmp_path / "m.onnx")
    onnx.save(model_of(nodes, [vi("x", [1, 2, 4, 4])], [vi("above", [1, 2, 4, 4], T.BOOL)], [c]), path)
    q = QELV(verbose=False)
    assert q.config(target_platform=platform) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=False) == -1
    first = next(e for e in errors.lines if "unsupport input elems" in e)
    assert "Greater: unsupport input elems: 32 vs 2 (layer 'above')" in first, errors.lines
    q.release()


def test_no_board_and_no_adb_are_one_line_refusals(tmp_path, monkeypatch):
    """Without adb, list_devices says so in one line and returns -1; a board
    init_runtime whose runtime cannot start reports the reason without a
    traceback at the default level."""
    from doubles import LogCapture
    from qelv.api import qelv_platform as qp

    monkeypatch.setattr(qp, "get_adb_path", lambda: str(tmp_path / "no-adb"))
    cap = LogCapture()
    qelvLog.logger.addHandler(cap)
    try:
        b = QELVBase(".", False)
        assert b.list_devices() == -1
        b.qelv_model = b"QELV"
        monkeypatch.setattr(QELVBase, "_init_board_runtime",
                            lambda self, *a: (_ for _ in ()).throw(OSError(2, "No such file or directory", "adb")))
        assert b.init_runtime(target="zq1530") == -1
    finally:
        qelvLog.logger.removeHandler(cap)
    errors = cap.lines("ERROR")
    assert errors[0] == "list_devices: adb not found: '{}' does not exist; install it or put it on the search " \
                        "path".format(tmp_path / "no-adb")
    assert "init_runtime: FileNotFoundError: No such file or directory (adb)" in errors
    assert not any("Traceback" in line or line.startswith("  File") for line in errors)


def test_fuzz_of_the_loader_model_file_runtime_and_tool_doors():
    """A few cases of every door of bench/fuzz_doors.py (the long run takes
    3,000 each): no crash, hang, escaped exception, raw traceback or
    damaged model file taken as sound."""
    counts = "tflite=10,torchscript=30,caffe=25,darknet=25,load_qelv=80,inference=60,devbridge=100,modelseal=40," \
             "sim_inputs=60,config=60,analysis=15,hybrid=40,read_models=40,read_steps=48,write_analysis=12," \
             "write_export=12,write_hybrid=12"
    run = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fuzz_bad_models.py"), "--entries", "doors",
                          "--door-cases", counts, "--seed", "3"], capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    table = run.stdout[run.stdout.index("entry "):]
    for door in ("tflite", "torchscript", "caffe", "darknet", "load_qelv", "inference", "devbridge", "modelseal",
                 "sim_inputs", "config", "analysis", "hybrid", "read_models", "read_steps", "write_analysis",
                 "write_export", "write_hybrid"):
        assert re.search(r"^{}\s+\d+".format(door), table, re.M), table


def test_fuzz_of_the_quantisation_files():
    """A few cases of every door of bench/fuzz_files.py (the hybrid-
    quantisation file, the .qelvir package and data file, annotations, QDQ
    parameters): no crash, escaped exception, unforeseen failure or damaged
    parameters taken as sound."""
    run = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fuzz_files.py"), "--cases", "12",
                          "--jobs", "2", "--seed", "3"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    for door in ("hybrid_cfg", "package", "annotation", "qdq"):
        assert re.search(r"^{}\s+12\s".format(door), run.stdout, re.M), run.stdout


def test_a_dataset_sample_of_a_token_id_input_names_no_layout(errors, tmp_path):
    """Only an image input of four axes lies in a layout: a sample of the
    wrong length for a [1, 8] token-id input is refused naming the shape
    alone."""
    table = numpy_helper.from_array(np.ones((10, 4), np.float32), "table")
    model = model_of([h.make_node("Gather", ["table", "ids"], ["y"], name="embed")],
                     [h.make_tensor_value_info("ids", T.INT64, [1, 8])], [vi("y", None)], [table])
    onnx.save(model, str(tmp_path / "m.onnx"))
    np.save(str(tmp_path / "long.npy"), np.ones((1, 9), np.int64))
    (tmp_path / "list.txt").write_text("long.npy\n")
    b = _session()
    try:
        assert b.load_onnx(str(tmp_path / "m.onnx"), None, None, None) == 0
        errors.lines.clear()
        assert b.build(do_quantization=True, dataset=str(tmp_path / "list.txt")) == -1
    finally:
        b.release()
    assert "but its array of shape [1, 9] does not fit the input's shape [1, 8]!" in errors.lines[0], errors.lines
