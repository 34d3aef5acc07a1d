"""load_onnx and the graph IR / input metadata creation, checked against ONNX
Runtime on the ONNX operator test models and on models exported from PyTorch."""

import logging
import os
import pickle
import types

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

import qelv.api.qelv_base as qelv_base
from qelv.api.net_graph import default_opset
from qelv.api.qelv_base import QELVBase

from conftest import onnx_test_cases, ort_session

_ORT_TYPES = {
    "tensor(float)": "float32", "tensor(double)": "float64", "tensor(float16)": "float16",
    "tensor(int8)": "int8", "tensor(int16)": "int16", "tensor(int32)": "int32", "tensor(int64)": "int64",
    "tensor(uint8)": "uint8", "tensor(uint16)": "uint16", "tensor(uint32)": "uint32", "tensor(uint64)": "uint64",
    "tensor(bool)": "bool", "tensor(string)": "object", "tensor(bfloat16)": "bfloat16",
}


def _args(**kw):
    d = dict(
        target_platform="zq1530", mean_values=None, std_values=None, quant_img_RGB2BGR=None, optimization_level=3,
        quantized_algorithm="normal", quantized_dtype="asymmetric_quantized-8", quantized_method="channel",
        float_dtype="float16", custom_string=None, inputs_yuv_fmt=None, compress_weight=False,
        single_core_mode=False, remove_weight=False,
    )
    d.update(kw)
    return types.SimpleNamespace(**d)


def _base(verbose=False, **cfg):
    b = QELVBase(None, verbose)
    assert b.config(_args(**cfg)) == 0
    return b


def _model(nodes, inputs, outputs, inits=(), opset=12, producer=None):
    m = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits)), opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 7
    if producer:
        m.producer_name = producer
    return m


def _save(model, name="m.onnx"):
    onnx.save(model, name)
    return name


def _conv_model(opset=12, shape=(1, 3, 8, 8), **kw):
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, shape[1], 3, 3)).astype(np.float32), "W")
    nodes = [
        h.make_node("Conv", ["x", "W"], ["c"], pads=[1, 1, 1, 1], name="conv"),
        h.make_node("Relu", ["c"], ["r"], name="relu"),
        h.make_node("Sigmoid", ["r"], ["y"], name="sig"),
    ]
    return _model(
        nodes, [h.make_tensor_value_info("x", T.FLOAT, list(shape))], [h.make_tensor_value_info("y", T.FLOAT, None)],
        [w], opset, **kw,
    )


def _ort_session(model):
    so = ort.SessionOptions()
    so.log_severity_level = 3
    return ort_session(model.SerializeToString(), so)


def _assert_meta_matches_runtime(b, model, default_norm=True):
    """inputs_meta and the IR agree with what ONNX Runtime reports."""
    sess = _ort_session(model)
    attrs = b.inputs_meta["attrs"]
    consts = {i.name for i in model.graph.initializer}
    ort_inputs = [i for i in sess.get_inputs() if i.name not in consts]
    assert b.ir.inputs == [i.name for i in ort_inputs]
    outputs = {o.name for o in sess.get_outputs()}
    for i, inp in enumerate(ort_inputs):
        rec = attrs[inp.name]
        if inp.name in outputs:
            continue  # the output record replaced the input record
        assert rec["shape"] == list(inp.shape) and rec["dtype"] == _ORT_TYPES.get(inp.type, rec["dtype"])
        assert rec["idx"] == i and rec["is_output"] is False and rec["layout"] == "nchw" and rec["range"] == [0, 1]
        c = inp.shape[1] if len(inp.shape) >= 2 else 1
        assert len(rec["mean"]) == c and len(rec["std"]) == c and rec["rgb2bgr"] is False
        if default_norm:
            assert rec["mean"] == [0] * c and rec["std"] == [1] * c
    for p, out in enumerate(sess.get_outputs()):
        rec = attrs[out.name]
        assert rec["is_output"] is True and rec["idx"] == p and rec["dtype"] == _ORT_TYPES.get(out.type, rec["dtype"])
        if all(isinstance(d, int) and d > 0 for d in out.shape):
            assert rec["shape"] == list(out.shape)
    # Inputs first, then outputs; an input that is also an output keeps its place.
    assert list(attrs) == list(dict.fromkeys([i.name for i in ort_inputs] + [o.name for o in sess.get_outputs()]))


# --------------------------------------------------------------------------
# Sweep over the ONNX operator test models


@pytest.fixture(scope="module")
def opset16_cases(node_cases):
    return [c for c in node_cases if default_opset(c.model) is None or default_opset(c.model) <= 16]


def _has_qdq(model):
    return any(n.op_type in ("QuantizeLinear", "DequantizeLinear") for n in model.graph.node)


def _sweep(cases, log):
    b = _base()
    loaded = refused = 0
    for case in cases:
        if case.model_dir:
            path = os.path.join(case.model_dir, "model.onnx")
            model = onnx.load(path)
        else:
            model = case.model
            path = _save(model, "case.onnx")
        log.records.clear()
        ret = b.load_onnx(path, None, None, None)
        errors = log.text(logging.ERROR)
        version = default_opset(model)
        if version is None:
            # Only operators of other domains (ai.onnx.ml, training).
            assert ret == -1 and "imports no opset of the default ONNX domain" in errors, case.name
            refused += 1
            continue
        qdq = _has_qdq(model)
        bound = 15 if (qdq and version > 12) else 12
        if version > bound:
            assert ret == -1, case.name
            assert "Unsupport onnx opset {}, need <= {}!".format(version, bound) in errors, case.name
            refused += 1
            continue
        try:
            sess = _ort_session(model)
        except Exception:
            sess = None
        if ret == -1:
            # Only the documented refusals: a dynamic or empty input, an
            # operator the IR refuses, a QAT model without its folding stage,
            # a QOperator model (integer operators such as QLinearConv: the
            # QDQ form is the one imported), or a model ONNX Runtime cannot
            # load either.
            known = (
                "Invalid input_shape" in errors
                or "is not supported yet" in errors
                or "quantisation-aware-trained" in errors
                or "The QOperator node" in errors
                or sess is None
            )
            assert known, (case.name, errors)
            if sess is not None and "Invalid input_shape" in errors:
                dims = [d for i in sess.get_inputs() for d in i.shape]
                assert any(not isinstance(d, int) or d <= 0 for d in dims), case.name
            refused += 1
            continue
        assert ret == 0, (case.name, errors)
        assert b.ir.model.graph.node, case.name
        if sess is not None:
            _assert_meta_matches_runtime(b, model)
        loaded += 1
    return loaded, refused


def test_operator_models(opset16_cases, log):
    loaded, refused = _sweep(opset16_cases, log)
    # Models of only other domains' operators (ai.onnx.ml, training) are
    # refused: they import no opset of the default domain.
    assert loaded > 70 and refused > 100


@pytest.mark.parametrize("kind", ["pytorch-converted", "pytorch-operator", "simple"])
def test_shipped_model_kinds(kind, log):
    cases = [c for c in onnx_test_cases(kind) if c.model_dir]
    loaded, refused = _sweep(cases, log)
    assert loaded + refused == len(cases) and loaded > len(cases) // 2


def test_reference_run_equals_runtime(opset16_cases):
    """With check on, the kept inputs and outputs equal a direct ONNX Runtime
    run on the kept inputs, and the expected outputs where the case's inputs
    are the ones fed."""
    b = _base(verbose="debug")
    supported = {"float32", "int32", "int64", "uint8", "int8", "bool"}
    n = 0
    for case in opset16_cases[::2]:
        model = case.model
        if (default_opset(model) or 99) > 12 or _has_qdq(model):
            continue
        try:
            sess = _ort_session(model)
        except Exception:
            continue
        ins = [i for i in sess.get_inputs() if i.name not in {c.name for c in model.graph.initializer}]
        if not ins or any(_ORT_TYPES.get(i.type) not in supported for i in ins):
            continue
        if any(not isinstance(d, int) or d <= 0 for i in ins for d in i.shape):
            continue
        try:
            if b.load_onnx(_save(model, "case.onnx"), None, None, None) != 0:
                continue
        except Exception:
            continue  # random inputs outside an operator's domain, e.g. indices
        ref = sess.run(None, b.input_feed)
        assert len(ref) == len(b.ori_outputs)
        for got, want in zip(b.ori_outputs, ref):
            np.testing.assert_array_equal(got, want, err_msg=case.name)
        with open("check_onnx_inputs.pkl", "rb") as f:
            saved = pickle.load(f)
        assert list(saved) == list(b.input_feed)
        n += 1
    assert n > 20


# --------------------------------------------------------------------------
# Models exported from PyTorch


@pytest.fixture(scope="module")
def torch_models(tmp_path_factory):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)

    class Cnn(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c1 = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.bn = torch.nn.BatchNorm2d(8)
            self.c2 = torch.nn.Conv2d(8, 8, 3, stride=2, padding=1)
            self.fc = torch.nn.Linear(8 * 16 * 16, 10)

        def forward(self, x):
            y = torch.relu(self.bn(self.c1(x)))
            y = torch.nn.functional.max_pool2d(y, 2) + torch.nn.functional.avg_pool2d(y, 2)
            y = torch.relu(self.c2(torch.nn.functional.interpolate(y, scale_factor=2.0)))
            return torch.softmax(self.fc(y.flatten(1)), dim=1)

    class Seq(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.lstm = torch.nn.LSTM(6, 5, batch_first=True)
            self.gru = torch.nn.GRU(5, 4, batch_first=True)

        def forward(self, x, lengths):
            y, _ = self.lstm(x)
            z, hn = self.gru(y)
            return z * lengths.unsqueeze(-1).to(z.dtype), hn

    out = {}
    d = tmp_path_factory.mktemp("torch")
    cases = [
        ("cnn", Cnn().eval(), (torch.rand(1, 3, 32, 32),), ["x"]),
        ("seq", Seq().eval(), (torch.rand(2, 7, 6), torch.tensor([[1, 2, 3, 4, 5, 6, 7], [1, 1, 1, 0, 0, 0, 0]])),
         ["x", "lengths"]),
    ]
    for opset in (11, 12, 13):
        for name, net, inputs, names in cases:
            path = str(d / "{}_{}.onnx".format(name, opset))
            torch.onnx.export(net, inputs, path, opset_version=opset, dynamo=False, input_names=names)
            with torch.no_grad():
                ref = net(*inputs)
            ref = [t.numpy() for t in (ref if isinstance(ref, tuple) else (ref,))]
            out[(name, opset)] = (path, [t.numpy() for t in inputs], ref)
    return out


@pytest.mark.parametrize("opset", [11, 12, 13])
@pytest.mark.parametrize("name", ["cnn", "seq"])
def test_pytorch_exports(torch_models, name, opset, log):
    path, torch_inputs, torch_outputs = torch_models[(name, opset)]
    b = _base(verbose="debug", mean_values=[[0, 0, 0]] if name == "cnn" else None,
              std_values=[[255, 255, 255]] if name == "cnn" else None)
    ret = b.load_onnx(path, None, None, None)
    if opset == 13:
        assert ret == -1
        assert "Unsupport onnx opset 13, need <= 12!" in log.text(logging.ERROR)
        return
    assert ret == 0
    model = onnx.load(path)
    _assert_meta_matches_runtime(b, model, default_norm=False)
    warnings = log.text(logging.WARNING)
    assert ("It is recommended onnx opset 12, but your onnx model opset is 11!" in warnings) == (opset == 11)
    assert ("'opset_version' should be set 12 in torch.onnx.export" in warnings) == (opset == 11)
    ref = _ort_session(model).run(None, b.input_feed)
    for got, want in zip(b.ori_outputs, ref):
        np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-7)  # recurrent kernels may use threads
    # The graph itself computes what PyTorch computes.
    feed = dict(zip(b.ir.inputs, torch_inputs))
    for got, want in zip(_ort_session(b.ir.model).run(None, feed), torch_outputs):
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


def test_pytorch_export_with_dynamic_axes(tmp_path, log):
    """A network exported with dynamic batch, height and width loads at the
    size that inputs/input_size_list give its own input, runs layer by layer
    as ONNX Runtime runs the whole export, and is refused for a size that
    contradicts a fixed dimension."""
    torch = pytest.importorskip("torch")
    from qelv.api.session import Session

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.c = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.fc = torch.nn.Linear(8, 4)

        def forward(self, x):
            y = torch.nn.functional.adaptive_avg_pool2d(torch.relu(self.c(x)), 1)
            return self.fc(y.view(y.size(0), -1))  # a Reshape to a computed shape

    path = str(tmp_path / "dyn.onnx")
    axes = {"x": {0: "N", 2: "H", 3: "W"}, "y": {0: "N"}}
    torch.onnx.export(Net().eval(), torch.rand(1, 3, 16, 16), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"], dynamic_axes=axes)
    b = _base(mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    assert b.load_onnx(path, ["x"], [[2, 3, 24, 40]], None) == 0, log.text(logging.ERROR)
    attrs = b.inputs_meta["attrs"]
    assert attrs["x"]["shape"] == [2, 3, 24, 40] and attrs["y"]["shape"][1:] == [4]
    x = np.random.default_rng(5).standard_normal((2, 3, 24, 40)).astype(np.float32)
    feed = {"x": x}
    for layer in b.ir.create_ir_layers(log=False)[0]:
        s = Session(layer, b.ir)
        feed.update(zip([o.name for o in s.get_outputs()], s.run({i.name: feed[i.name] for i in s.get_inputs()})))
    np.testing.assert_allclose(feed["y"], _ort_session(onnx.load(path)).run(None, {"x": x})[0], rtol=1e-5, atol=1e-6)

    for size in ([2, 4, 24, 40], [2, 3, 24]):
        log.records.clear()
        assert b.load_onnx(path, ["x"], [size], None) == -1
        assert "The input_size {} for input 'x' conflicts with its shape ['N', 3, 'H', 'W'] in the model!".format(
            size) in log.text(logging.ERROR)


def test_a_cut_output_without_a_shape_is_named_in_a_warning(log):
    # x -> Shape -> s; Reshape(x, s) -> r -> Relu -> y: nothing sizes r.
    nodes = [h.make_node("Shape", ["x"], ["s"], name="shape"), h.make_node("Reshape", ["x", "s"], ["r"], name="rs"),
             h.make_node("Relu", ["r"], ["y"], name="relu")]
    model = _model(nodes, [h.make_tensor_value_info("x", T.FLOAT, [1, 6])], [h.make_tensor_value_info("y", T.FLOAT, [1, 6])])
    b = _base()
    assert b.load_onnx(_save(model), None, None, ["r"]) == 0
    assert "The outputs ['r'] of the cut model have no shape" in log.text(logging.WARNING)
    assert b.ir.outputs == ["r"]


def test_a_size_for_a_static_input_must_be_its_own(log):
    b = _base()
    path = _save(_conv_model())
    assert b.load_onnx(path, ["x"], [[1, 3, 8, 8]], None) == 0
    assert b.load_onnx(path, ["x"], [[7]], None) == -1
    assert "The input_size [7] for input 'x' conflicts with its shape [1, 3, 8, 8] in the model!" in log.text(
        logging.ERROR)


# --------------------------------------------------------------------------
# Argument checks and failures of load_onnx


def test_argument_errors_raise(tmp_path, log):
    b = _base()
    path = _save(_conv_model())
    os.rename(path, "m.ONNX")
    _save(_conv_model())
    os.mkdir("dir.onnx")
    cases = [
        (("missing.onnx", None, None, None),
         "Model file missing.onnx not exists! It was looked for in the folder '{}'.".format(os.getcwd())),
        (("dir.onnx", None, None, None), "The model file 'dir.onnx' is a directory, not a regular file!"),
        (("m.ONNX", None, None, None), "The extension of [m.ONNX] is not '.onnx', please check if the model is correct!"),
        (("m.onnx", [], None, None), "If inputs set, input_size_list should be set also!"),
        (("m.onnx", ("c",), [[1, 4, 8, 8]], None), "The inputs ('c',) must be a list!"),
        # (A value of no kind the call takes is refused by the settings table's line.)
        (("m.onnx", None, None, "r"), "Invalid type of outputs: 'r' is a text (str), where load_onnx's outputs "
                                      "takes a list or None!"),
        (("m.onnx", None, [1, 3, 8, 8], None), "The input_size_list [1, 3, 8, 8] must be a list of list!"),
        (("m.onnx", ["c"], [[1, 4, 8, 8], 5], None), "The input_size_list [[1, 4, 8, 8], 5] must be a list of list!"),
    ]
    for call, msg in cases:
        log.records.clear()
        with pytest.raises(ValueError) as e:
            b.load_onnx(*call)
        assert str(e.value) == msg
        if call[1] == []:
            assert "If you don't need to crop" not in log.text()  # an empty list is not given
    assert b.ori_model_path is None and b.ir is None


def test_guarded_failures_return_minus_one(log):
    b = _base()
    with open("junk.onnx", "wb") as f:
        f.write(b"not a model")
    _save(_conv_model(), "m.onnx")
    no_opset = _conv_model()
    del no_opset.opset_import[:]
    _save(no_opset, "noopset.onnx")
    qdq16 = _model(
        [h.make_node("QuantizeLinear", ["x", "s"], ["q"])],
        [h.make_tensor_value_info("x", T.FLOAT, [2])], [h.make_tensor_value_info("q", T.UINT8, [2])],
        [numpy_helper.from_array(np.array(0.5, np.float32), "s")], opset=16,
    )
    _save(qdq16, "qdq16.onnx")
    meta = _conv_model()
    h.set_model_props(meta, {"input_info": '{"x": 1, "extra": 2}'})  # more entries than the cut's inputs
    _save(meta, "meta.onnx")
    echo = _conv_model()
    echo.graph.output.append(h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8]))  # ONNX Runtime gives x back
    _save(echo, "echo.onnx")
    cases = [
        (("echo.onnx", None, None, None),  # its record took the input's: the build failed on a KeyError
         "The graph input 'x' is also a graph output, which the compiled model cannot give back"),
        (("junk.onnx", None, None, None), "junk.onnx cannot be read as an ONNX model: Error parsing message"),
        (("noopset.onnx", None, None, None), "The model imports no opset of the default ONNX domain"),
        (("qdq16.onnx", None, None, None), "Unsupport onnx opset 16, need <= 15!"),
        (("m.onnx", ["W"], [[4, 3, 3, 3]], None), "The 'W' in inputs=['W'] is invalid!"),
        (("m.onnx", ["y"], [[1, 4, 8, 8]], None), "The 'y' in inputs=['y'] is invalid!"),
        (("m.onnx", ["c", "r"], [[1, 4, 8, 8]], None), "has no shape for the input 'r'"),
        (("m.onnx", None, None, ["x"]), "The 'x' in outputs=['x'] is invalid!"),
        (("m.onnx", ["zz", "W"], [[1], [1]], ["x"]), "The 'zz' in inputs=['zz', 'W'] is invalid!"),
        (("meta.onnx", ["c"], [[1, 4, 8, 8]], None),  # the cut itself fails
         "The metadata 'input_info' of the model has 2 entries, but the cut has 1 inputs ['c']!"),
    ]
    for call, msg in cases:
        log.records.clear()
        assert b.load_onnx(*call) == -1, call
        errors = log.text(logging.ERROR)
        # Each is a refusal, whose line says it: the step's own failure line
        # goes to the debug log alone.
        caught = "Catch exception when loading onnx model: {}!".format(os.path.abspath(call[0]))
        assert caught in log.text(logging.DEBUG) and caught not in errors, errors
        if msg:
            assert msg in errors
    assert "in outputs=['x']" not in errors  # the first invalid name stops the check
    assert b.ori_model_path == os.path.abspath("meta.onnx")
    assert qelv_base.IR_OPSET == 12


# A graph output listed twice: the compiled run gave it back once (one
# output fewer than the simulator's) and an int8 build failed inside the
# quantiser ("remove(x): x not in container"). Refused at the load, named,
# whether the model lists it twice or the load's outputs= does (the cut's
# own refusal); beside each, the same model with each output once loads.
REPEATED_OUTPUTS = [
    ("listed_once", ["y"], None, None),
    ("listed_twice", ["y", "y"], None, "The graph output 'y' is listed more than once"),
    ("two_outputs", ["y", "x2"], None, None),
    ("cut_once", ["y", "x2"], ["y"], None),
    ("cut_twice", ["y", "x2"], ["y", "y"], "The cut names the output 'y' twice!"),
]


@pytest.mark.parametrize("case, listed, outputs, refusal", REPEATED_OUTPUTS, ids=[c[0] for c in REPEATED_OUTPUTS])
def test_a_graph_output_listed_twice_is_refused_naming_it(case, listed, outputs, refusal, log):
    nodes = [h.make_node("Relu", ["x"], ["y"], name="relu"), h.make_node("Neg", ["x"], ["x2"], name="neg")]
    model = _model(nodes, [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4])],
                   [h.make_tensor_value_info(n, T.FLOAT, [1, 3, 4, 4]) for n in listed])
    b = _base()
    status = b.load_onnx(_save(model), None, None, outputs)
    if refusal is None:
        assert status == 0, log.text(logging.ERROR)
        assert list(b.ir.outputs) == (outputs or listed)
    else:
        assert status == -1
        assert refusal in log.text(logging.ERROR)


def _per_channel_gemm_model():
    """A QDQ model whose Gemm weight has one scale per output channel: the
    graph IR is made, then the load is refused while its constants fold."""
    rng = np.random.default_rng(2)
    inits = [
        numpy_helper.from_array(rng.integers(-8, 8, (4, 3)).astype(np.int8), "wq"),
        numpy_helper.from_array(np.array([0.1, 0.2, 0.3, 0.4], np.float32), "ws"),
        numpy_helper.from_array(np.zeros(4, np.int8), "wz"),
        numpy_helper.from_array(np.zeros(4, np.float32), "f.3.bias"),
    ]
    nodes = [
        h.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["w"], name="dq_w", axis=0),
        h.make_node("Gemm", ["x", "w", "f.3.bias"], ["y"], name="/fc/Gemm", transB=1),
    ]
    return _model(nodes, [h.make_tensor_value_info("x", T.FLOAT, [1, 3])],
                  [h.make_tensor_value_info("y", T.FLOAT, [1, 4])], inits, opset=13)


@pytest.mark.parametrize("earlier, failing, refusal", [
    (None, "gemm", "Current not support per-channel scale/zp in Gemm('/fc/Gemm')!"),
    ("gemm", "gemm", "Current not support per-channel scale/zp in Gemm('/fc/Gemm')!"),
    ("conv", "gemm", "Current not support per-channel scale/zp in Gemm('/fc/Gemm')!"),
    ("conv", "size", "The input_size [7] for input 'x' conflicts with its shape [1, 3, 8, 8] in the model!"),
])
def test_steps_after_a_failed_load_report_that_no_model_is_loaded(earlier, failing, refusal, log):
    conv, gemm = _save(_conv_model(), "conv.onnx"), _save(_per_channel_gemm_model(), "gemm.onnx")
    calls = {"conv": (conv, None, None, None), "gemm": (gemm, None, None, None), "size": (conv, ["x"], [[7]], None)}
    b = _base()
    if earlier is not None:
        b.load_onnx(*calls[earlier])
    log.records.clear()
    assert b.load_onnx(*calls[failing]) == -1
    assert refusal in log.text(logging.ERROR)
    # Neither the half-converted graph nor an earlier load's model is left.
    assert b.ir is None and b.inputs_meta == {} and b.qat_inf == {}
    log.records.clear()
    assert b.build(do_quantization=False) == -1
    errors = log.text(logging.ERROR)
    assert "The model has not been loaded, please load it first!" in errors and len(errors.splitlines()) == 1
    assert b.export_qelv("m.qelv") == -1 and not os.path.exists("m.qelv")
    assert "QELV model is None, please load & build model first!" in log.text(logging.ERROR)
    with pytest.raises(ValueError, match=r"The ir model is None, please load model first !"):
        b.export_qelv("f.qelv", inputs=["x"], outputs=["y"])
    # The next load starts clean: it leaves what it leaves on a fresh session.
    fresh = _base()
    assert b.load_onnx(conv, None, None, None) == 0 and fresh.load_onnx(conv, None, None, None) == 0
    assert b.ir.qat is False and b.qat_inf == {} and b.inputs_meta == fresh.inputs_meta
    assert b.ir_opset == fresh.ir_opset
    assert onnx.helper.printable_graph(b.ir.model.graph) == onnx.helper.printable_graph(fresh.ir.model.graph)


def test_opset_policy_per_load(log):
    b = _base()
    qat13 = _model(
        [h.make_node("DequantizeLinear", ["q", "s"], ["y"])],
        [h.make_tensor_value_info("q", T.UINT8, [2])], [h.make_tensor_value_info("y", T.FLOAT, [2])],
        [numpy_helper.from_array(np.array(0.5, np.float32), "s")], opset=13,
    )
    b.load_onnx(_save(qat13, "qat.onnx"), None, None, None)
    text = log.text()
    assert "Unsupport onnx opset" not in text
    assert "It is recommended onnx opset 15, but your onnx model opset is 13!" in text
    # A QAT model does not change how later plain models are judged.
    assert qelv_base.IR_OPSET == 12 and b.ir_opset == 15
    log.records.clear()
    assert b.load_onnx(_save(_conv_model(opset=13), "plain13.onnx"), None, None, None) == -1
    assert "Unsupport onnx opset 13, need <= 12!" in log.text(logging.ERROR)
    log.records.clear()
    assert b.load_onnx(_save(_conv_model(opset=12), "plain12.onnx"), None, None, None) == 0
    assert log.text(logging.WARNING).count("recommended onnx opset") == 0 and b.ir_opset == 12


def test_opset_of_the_default_domain_wherever_its_entry_stands(log):
    b = _base()
    for opset, ret in ((13, -1), (12, 0)):
        m = _conv_model(opset=opset)
        m.opset_import.insert(0, h.make_opsetid("ai.onnx.ml", 3))
        log.records.clear()
        assert b.load_onnx(_save(m), None, None, None) == ret
        assert ("Unsupport onnx opset 13, need <= 12!" in log.text(logging.ERROR)) == (opset == 13)
        assert "recommended onnx opset" not in log.text(logging.WARNING)
    # The graph IR keeps the other domain's import beside the default one.
    assert [(o.domain, o.version) for o in b.ir.model.opset_import] == [("ai.onnx.ml", 3), ("", 12)]
    ml_only = _conv_model()
    ml_only.opset_import[0].domain = "ai.onnx.ml"
    log.records.clear()
    assert b.load_onnx(_save(ml_only), None, None, None) == -1
    assert "The model imports no opset of the default ONNX domain ('' or 'ai.onnx')" in log.text(logging.ERROR)


def test_failed_debug_copy_of_the_cut_returns_minus_one(log):
    b = _base(verbose="debug")
    os.mkdir("check0_onnx_surgery.onnx")  # cannot be replaced by a file
    assert b.load_onnx(_save(_conv_model()), ["c"], [[1, 4, 8, 8]], ["r"]) == -1
    assert "Catch exception when loading onnx model" in log.text(logging.ERROR)
    assert b.input_feed is None and os.path.isdir("check0_onnx_surgery.onnx")


def test_producer_hints(log):
    b = _base()
    for producer, hint in [("tf2onnx", "load_tensorflow / load_tflite"), ("tflite2onnx", "use load_tflite to")]:
        log.records.clear()
        assert b.load_onnx(_save(_conv_model(producer=producer)), None, None, None) == 0
        assert hint in log.text(logging.WARNING)
    log.records.clear()
    assert b.load_onnx(_save(_conv_model(opset=11, producer="pytorch")), None, None, None) == 0
    w = [m for lv, m in log.records if lv == logging.WARNING]
    assert any(m.endswith("should be set 12 in torch.onnx.export for successful convert!\n" + " " * 13
                          + "More details can be found in examples/pytorch/resnet18_export_onnx\x1b[0m") for m in w)


@pytest.mark.parametrize("shape, inputs, sizes, outputs, cut", [
    # The model's own input named to fix its dynamic batch, outputs kept.
    (("N", 3, 8, 8), ["x"], [[2, 3, 8, 8]], None, False),
    (("N", 3, 8, 8), ["x"], [[2, 3, 8, 8]], ["y"], False),
    ((1, 3, 8, 8), None, None, ["y"], False),
    ((1, 3, 8, 8), ["x"], [[1, 3, 8, 8]], ["r"], True),
    ((1, 3, 8, 8), ["c"], [[1, 4, 8, 8]], None, True),
])
def test_only_a_cut_of_the_model_is_warned_of(shape, inputs, sizes, outputs, cut, log):
    b = _base()
    assert b.load_onnx(_save(_conv_model(shape=shape)), inputs, sizes, outputs) == 0
    assert ("If you don't need to crop the model" in log.text(logging.WARNING)) == cut


@pytest.mark.parametrize("check", [False, True])
def test_cropping(check, log):
    b = _base(verbose="debug" if check else False)
    path = _save(_conv_model())
    assert b.load_onnx(path, ["c"], [[1, 4, 8, 8], [9]], ["r"]) == 0
    assert "If you don't need to crop the model" in log.text(logging.WARNING)
    assert b.ir.inputs == ["c"] and b.ir.outputs == ["r"]
    assert [n.op_type for n in b.ir.model.graph.node] == ["Relu"]
    assert b.inputs_meta["attrs"]["c"]["shape"] == [1, 4, 8, 8]
    assert b.inputs_meta["attrs"]["r"]["shape"] == [1, 4, 8, 8]
    assert os.path.exists(os.path.join(b.temp_dir.name, "tmp.onnx"))
    assert os.path.exists("check0_onnx_surgery.onnx") == check
    if check:
        np.testing.assert_array_equal(b.ori_outputs[0], np.maximum(b.input_feed["c"], 0))
        assert onnx.load("check0_onnx_surgery.onnx").graph.node[0].op_type == "Relu"
    else:
        assert b.input_feed is None and not os.path.exists("check_onnx_inputs.pkl")
    # Only outputs: the model's own inputs stay.
    assert b.load_onnx(path, None, None, ["c"]) == 0
    assert b.ir.inputs == ["x"] and b.ir.outputs == ["c"]


def test_reference_check_failure_raises():
    b = _base(verbose="debug")
    f16 = _model([h.make_node("Relu", ["x"], ["y"])], [h.make_tensor_value_info("x", T.FLOAT16, [2])],
                 [h.make_tensor_value_info("y", T.FLOAT16, [2])])
    with pytest.raises(ValueError, match="Not support input data type 'float16'!"):
        b.load_onnx(_save(f16), None, None, None)
    assert b.ir is not None and b.input_feed is None


def _topk_beyond_its_axis():
    k = numpy_helper.from_array(np.array([5], np.int64), "k")
    return _model([h.make_node("TopK", ["x", "k"], ["v", "i"], name="top")],
                  [h.make_tensor_value_info("x", T.FLOAT, [1, 3])],
                  [h.make_tensor_value_info("v", T.FLOAT, None), h.make_tensor_value_info("i", T.INT64, None)], [k])


def _one_hot_of_negative_depth():
    inits = [numpy_helper.from_array(np.array([-1], np.int64), "d"),
             numpy_helper.from_array(np.array([0, 1], np.float32), "v")]
    return _model([h.make_node("OneHot", ["x", "d", "v"], ["y"])], [h.make_tensor_value_info("x", T.INT64, [3])],
                  [h.make_tensor_value_info("y", T.FLOAT, None)], inits)


# Models that the checker and the runtime's session pass but that ONNX Runtime
# refuses to run on their (valid) inputs.
RUNTIME_REFUSED_RUNS = [
    ("run failure (FAIL)", _topk_beyond_its_axis,
     "ONNX Runtime cannot run node 'top' (TopK): k argument [5] should not be greater than specified axis dim "
     "value [3]"),
    ("invalid argument, unnamed node", _one_hot_of_negative_depth,
     "ONNX Runtime cannot run a OneHot node: Depth is negative."),
]


@pytest.mark.parametrize("name, model, reason", RUNTIME_REFUSED_RUNS, ids=[c[0] for c in RUNTIME_REFUSED_RUNS])
def test_a_reference_run_that_onnx_runtime_refuses_names_the_model_and_its_reason(log, name, model, reason):
    from qelv.api.frontend import QELV

    path = os.path.abspath(_save(model()))
    expected = "The reference run of the model '{}' failed: {}".format(path, reason)
    b = _base(verbose="debug")
    # A session that loaded another model before: its reference data is not
    # left beside the new graph IR.
    assert b.load_onnx(_save(_conv_model(), "earlier.onnx"), None, None, None) == 0 and b.input_feed
    with pytest.raises(ValueError) as err:
        b.load_onnx(path, None, None, None)
    assert str(err.value) == expected
    assert b.ir is not None and b.ir.model.graph.node[0].op_type in ("TopK", "OneHot")
    assert b.input_feed is None and b.ori_outputs is None and b.ori_inputs is None
    # The front end gives -1 with the same reason in the log.
    log.records.clear()
    q = QELV(verbose="debug")
    assert q.config(target_platform="zq1530") == 0 and q.load_onnx(path) == -1
    assert expected in log.text(logging.ERROR)


def test_a_reference_run_feeds_every_input_in_its_declared_shape():
    """A scalar input and inputs of rank 1 and 3 with a mean and std: the fed
    arrays have the declared shapes, and the outputs kept are ONNX Runtime's
    for them."""
    nodes = [h.make_node("Relu", ["s"], ["ys"]), h.make_node("Neg", ["v"], ["yv"]),
             h.make_node("Sigmoid", ["t"], ["yt"])]
    model = _model(nodes, [h.make_tensor_value_info("s", T.FLOAT, []), h.make_tensor_value_info("v", T.FLOAT, [5]),
                           h.make_tensor_value_info("t", T.FLOAT, [1, 3, 4])],
                   [h.make_tensor_value_info(n, T.FLOAT, None) for n in ("ys", "yv", "yt")])
    b = _base(verbose="debug", mean_values=[[0], [2], [1, 2, 3]], std_values=[[1], [4], [2, 3, 4]])
    assert b.load_onnx(_save(model), None, None, None) == 0
    assert {k: v.shape for k, v in b.input_feed.items()} == {"s": (), "v": (5,), "t": (1, 3, 4)}
    for got, want in zip(b.ori_outputs, _ort_session(model).run(None, b.input_feed)):
        np.testing.assert_array_equal(got, want)
    t = b.ori_inputs["t"].astype(np.float64)
    expect = (t - np.array([1, 2, 3]).reshape(3, 1)) / np.array([2, 3, 4]).reshape(3, 1)
    np.testing.assert_allclose(b.input_feed["t"], expect.astype(np.float32))


# --------------------------------------------------------------------------
# Graph IR and input metadata creation


def _two_input_model():
    nodes = [h.make_node("Add", ["a", "b"], ["s"], name="add"), h.make_node("Relu", ["s"], ["y"], name="relu")]
    return _model(nodes, [h.make_tensor_value_info("a", T.FLOAT, [1, 3, 8, 8]),
                          h.make_tensor_value_info("b", T.FLOAT, [1, 3, 8, 8])],
                  [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 8, 8])])


def test_create_before_config():
    b = QELVBase(None, False)
    with pytest.raises(ValueError, match="Please call qelv.config first!"):
        b._create_ir_and_inputs_meta(_conv_model())
    assert b.ir is None and b.inputs_meta == {}


def test_metadata_records(log):
    b = _base(mean_values=[[1, 2, 3], [4, 5, 6]], std_values=[[7, 8, 9], [10, 11, 12]], quant_img_RGB2BGR=[True, False])
    log.records.clear()
    b._create_ir_and_inputs_meta(_two_input_model(), ["b", "a"])
    attrs = b.inputs_meta["attrs"]
    assert list(attrs) == ["a", "b", "y"]
    assert list(attrs["a"]) == ["idx", "shape", "layout", "is_output", "range", "dtype", "mean", "std", "rgb2bgr"]
    assert attrs["a"]["idx"] == 1 and attrs["a"]["mean"] == [4, 5, 6] and attrs["a"]["rgb2bgr"] is False
    assert attrs["b"]["idx"] == 0 and attrs["b"]["std"] == [7, 8, 9] and attrs["b"]["rgb2bgr"] is True
    assert attrs["y"] == {"is_output": True, "idx": 0, "shape": [1, 3, 8, 8], "dtype": "float32", "layout": "nchw"}
    assert log.text(logging.WARNING) == ""
    b._create_ir_and_inputs_meta(_two_input_model(), None, None, True)
    assert {r["layout"] for r in b.inputs_meta["attrs"].values()} == {"nhwc"}
    with pytest.raises(ValueError, match="The model input 'b' is missing"):
        b._create_ir_and_inputs_meta(_two_input_model(), ["a"])


def _typed_input_model(elem, shape):
    out = [h.make_node("Cast", ["x"], ["y"], to=T.FLOAT, name="cast")]
    return _model(out, [h.make_tensor_value_info("x", elem, shape)], [h.make_tensor_value_info("y", T.FLOAT, shape)])


@pytest.mark.parametrize(
    "elem,shape,cfg,expect,warn,error",
    [
        (T.FLOAT, [1, 3, 4, 4], {}, ([0, 0, 0], [1, 1, 1]),
         ["The config.mean_values is None, zeros will be set for input 0!",
          "The config.std_values is None, ones will be set for input 0!"], None),
        (T.UINT8, [1, 3, 4, 4], {}, ([0, 0, 0], [1, 1, 1]), [], None),
        (T.FLOAT, [1, 3, 4, 4], {"mean_values": [[]], "std_values": [[]]}, ([0, 0, 0], [1, 1, 1]),
         ["The mean_values for input 0 is empty, zeros will be set!", "std_values for input 0"], None),
        (T.UINT8, [1, 3, 4, 4], {"mean_values": [[0, 0, 0]], "std_values": [[1.0, 1, 1]]},
         ([0, 0, 0], [1.0, 1, 1]), [], None),
        (T.UINT8, [1, 3, 4, 4], {"mean_values": [[123.7, 116.3, 103.5]], "std_values": [[2, 2, 2]]},
         ([0, 0, 0], [1, 1, 1]),
         ["Input dtype is 'uint8', the mean_values for input 0 are ignored!",
          "Input dtype is 'uint8', the std_values for input 0 are ignored!"], None),
        (T.UINT8, [1, 3, 4, 4], {"mean_values": [[1, 2]], "std_values": [[1, 2]]}, None, [],
         "The len of mean_values ([1, 2]) for input 0 is wrong, expect 3!"),
        (T.FLOAT, [1, 3, 4, 4], {"mean_values": [[1, 2, 3]], "std_values": [[1, 2, 3, 4]]}, None, [],
         "The len of std_values ([1, 2, 3, 4]) for input 0 is wrong, expect 3!"),
        (T.FLOAT, [5], {"mean_values": [[1]], "std_values": [[2]]}, ([1], [2]), [], None),
        (T.FLOAT, [], {"mean_values": [[1]], "std_values": [[2]]}, ([1], [2]), [], None),
        (T.FLOAT, [1, 3, 0, 4], {}, None, [], "Invalid input_shape = [1, 3, None, 4] for input 0: the compiled model "
         "takes fixed dimensions; export the model with fixed input dimensions, or give them in the load with "
         "inputs=['x'] and input_size_list=[one shape per input]!"),
    ],
)
def test_mean_std_rules(elem, shape, cfg, expect, warn, error, log):
    b = _base()
    b.args.mean_values = cfg.get("mean_values")  # set after config: the rules of the loader alone
    b.args.std_values = cfg.get("std_values")
    model = _typed_input_model(elem, shape)
    if error:
        with pytest.raises(ValueError) as e:
            b._create_ir_and_inputs_meta(model)
        assert str(e.value) == error
        assert b.inputs_meta == {"attrs": {}}
        return
    b._create_ir_and_inputs_meta(model)
    rec = b.inputs_meta["attrs"]["x"]
    assert (rec["mean"], rec["std"]) == expect
    warnings = log.text(logging.WARNING)
    for w in warn:
        assert w in warnings
    if not warn:
        assert warnings == ""


def test_input_size_list_conflict():
    b = _base()
    with pytest.raises(ValueError) as e:
        b._create_ir_and_inputs_meta(_conv_model(), None, [[1, 3, 8, 9]])
    assert str(e.value) == "Invalid input_shape = [1, 3, 8, 8] for input 0, it's conflict with input_size_list = [1, 3, 8, 9]!"
    b._create_ir_and_inputs_meta(_conv_model(), None, [[1, 3, 8, 8]])
    with pytest.raises(ValueError, match="has no entry for input 1"):
        b._create_ir_and_inputs_meta(_two_input_model(), None, [[1, 3, 8, 8]])


@pytest.mark.parametrize(
    "fmts,shapes,error",
    [
        (["nv12"], [[1, 3, 8, 8], [1, 3, 8, 8]], "Model has 2 inputs, but ['nv12'] lenght is 1, NOT EQUAL"),
        (["nv16", None], [[1, 3, 8, 8], [1, 3, 8, 8]], 'Inputs_yuv_fmt only available in ["nv12","nv21"], but got nv16'),
        (["nv21", False], [[1, 3, 480, 640], [1, 10]], "Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got [1, 10]"),
        (["nv12", None], [[1, 4, 480, 640], [1, 3, 8, 8]], "Inputs_yuv_fmt require inputs channel as 3,but got [1, 4, 480, 640]"),
        (["nv12", None], [[1, 3, 482, 640], [1, 3, 8, 8]],
         "To using yuv preprocess,HW must be divisible by 4. But we got [1, 3, 482, 640] for a"),
        (["nv12", "nv21"], [[1, 3, 480, 640], [1, 3, 8, 12]], None),
    ],
)
def test_yuv_rules(fmts, shapes, error):
    b = _base()
    b.args.inputs_yuv_fmt = fmts
    nodes = [h.make_node("Relu", ["a"], ["ya"], name="r1"), h.make_node("Relu", ["b"], ["yb"], name="r2")]
    model = _model(nodes, [h.make_tensor_value_info(n, T.FLOAT, s) for n, s in zip("ab", shapes)],
                   [h.make_tensor_value_info("ya", T.FLOAT, None), h.make_tensor_value_info("yb", T.FLOAT, None)])
    if error is None:
        b._create_ir_and_inputs_meta(model)
        assert list(b.inputs_meta["attrs"]) == ["a", "b", "ya", "yb"]
        return
    with pytest.raises(ValueError) as e:
        b._create_ir_and_inputs_meta(model)
    assert str(e.value) == error


def test_io_tensor_and_const_only_models():
    b = _base()
    ident = _model([h.make_node("Relu", ["x"], ["y"], name="r")], [h.make_tensor_value_info("x", T.FLOAT, [1, 2])],
                   [h.make_tensor_value_info("x", T.FLOAT, [1, 2]), h.make_tensor_value_info("y", T.FLOAT, [1, 2])])
    b._create_ir_and_inputs_meta(ident)
    attrs = b.inputs_meta["attrs"]
    assert list(attrs) == ["x", "y"] and attrs["x"]["is_output"] is True and attrs["x"]["idx"] == 0
    const = _model([h.make_node("Neg", ["c"], ["y"], name="n")], [h.make_tensor_value_info("c", T.FLOAT, [1])],
                   [h.make_tensor_value_info("y", T.FLOAT, [1])], [numpy_helper.from_array(np.ones(1, np.float32), "c")])
    b._create_ir_and_inputs_meta(const)
    assert list(b.inputs_meta["attrs"]) == ["y"]


def test_qat_model_without_folding_stage_is_refused(log, monkeypatch):
    b = _base()
    qat = _model(
        [h.make_node("DequantizeLinear", ["q", "s"], ["y"])],
        [h.make_tensor_value_info("q", T.UINT8, [2])], [h.make_tensor_value_info("y", T.FLOAT, [2])],
        [numpy_helper.from_array(np.array(0.5, np.float32), "s")], opset=12,
    )
    # An installation without the folding stage (this one has it).
    import qelv.api.graph_edit_tools as get

    monkeypatch.delattr(get, "fold_dequant")
    with pytest.raises(ValueError, match="quantisation-aware-trained"):
        b._create_ir_and_inputs_meta(qat)


# --------------------------------------------------------------------------
# Conversion debug shortcut


def _record(b, model):
    """A recording run: load with the check on, then the file that build's
    first optimiser stage writes."""
    assert b.load_onnx(_save(model, "rec.onnx"), None, None, None) == 0
    onnx.save(b.ir.model, "check0_base_optimize.onnx")


def test_debug_shortcut_off_by_default():
    b = _base(verbose="debug")
    _record(b, _conv_model())
    fresh = _base()
    assert fresh.debug_convert_skip is False
    assert fresh._debug_convert_skip("rec.onnx") is False and fresh.check is False


def test_debug_shortcut_records_then_replays(tmp_path, monkeypatch):
    b = _base()
    b.debug_convert_skip = True
    assert b._debug_convert_skip("rec.onnx") is False and b.check is True  # nothing recorded yet
    _record(b, _conv_model())
    assert not os.path.exists("check_qat_inf.pkl")

    replay = _base()
    replay.debug_convert_skip = True
    replay.ori_inputs = "kept"
    # Another model file: the recorded state wins; the model file is not read.
    with open("other.onnx", "wb") as f:
        f.write(b"not a model")
    assert replay.load_onnx("other.onnx", None, None, None) == 0
    assert replay.ori_model_path == os.path.abspath("other.onnx")
    assert replay.ir.inputs == ["x"] and replay.check is False
    np.testing.assert_array_equal(replay.input_feed["x"], b.input_feed["x"])
    np.testing.assert_array_equal(replay.ori_outputs[0], b.ori_outputs[0])
    assert set(replay.ori_inputs) == {"x"}  # check_ori_inputs.pkl was recorded

    # Channel-last sizes are turned channel-first; the caller's list stays.
    with pytest.raises(ValueError, match="input_size_list = \\[8, 8, 3, 1\\]"):
        replay._debug_convert_skip("rec.onnx", [[8, 3, 1, 8]])
    sizes = [[1, 8, 8, 3]]
    assert replay._debug_convert_skip("rec.onnx", sizes) is True
    assert sizes == [[1, 8, 8, 3]]
    with open("check_qat_inf.pkl", "wb") as f:
        pickle.dump({"t": {"scale": [1.0]}}, f)
    assert replay._debug_convert_skip("rec.onnx") is True and replay.qat_inf == {"t": {"scale": [1.0]}}

    # The files are read from the session's own directory, not from where the
    # process happens to be now.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert replay._debug_convert_skip("rec.onnx") is True
    late = _base()
    late.debug_convert_skip = True
    assert late._debug_convert_skip("rec.onnx") is False and late.check is True


def test_debug_shortcut_missing_required_file():
    b = _base(verbose="debug")
    _record(b, _conv_model())
    os.remove("check_ori_outputs.pkl")
    replay = _base()
    replay.debug_convert_skip = True
    assert replay._debug_convert_skip("rec.onnx") is False
    assert replay.check is True and replay.ir is None and replay.ori_model_path is None


def _sparse_model(indices, dims=(16, 8), opset=11):
    """x [1, 16] @ w (a sparse initializer of two values at ``indices``) +
    b (a sparse bias of one value); ONNX Runtime reads both."""
    values = numpy_helper.from_array(np.array([2.5, -1.25], np.float32), "w")
    w = h.make_sparse_tensor(values, numpy_helper.from_array(np.array(indices, np.int64), "w_idx"), list(dims))
    b = h.make_sparse_tensor(numpy_helper.from_array(np.array([0.5], np.float32), "b"),
                             numpy_helper.from_array(np.array([3], np.int64), "b_idx"), [dims[1]])
    graph = h.make_graph([h.make_node("MatMul", ["x", "w"], ["t"]), h.make_node("Add", ["t", "b"], ["y"])], "g",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, dims[0]])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, dims[1]])], sparse_initializer=[w, b])
    m = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 7
    return m


@pytest.mark.parametrize("indices", [[9, 77], [[1, 1], [9, 5]]], ids=["linear", "coordinates"])
def test_sparse_initializers_are_built_as_their_dense_values(tmp_path, monkeypatch, indices):
    """A weight given as a sparse initializer (linear indices or coordinates)
    is taken as its dense values: the build used to stop in its first stage
    with "Input w is undefined"."""
    from test_lite_models import float_host_run

    monkeypatch.chdir(tmp_path)
    path = _save(_sparse_model(indices), "sparse.onnx")
    x = np.random.default_rng(0).standard_normal((1, 16)).astype(np.float32)
    ref = ort_session(path).run(None, {"x": x})[0]
    _, outs = float_host_run(path, [1, 16], [x], platform="zq1530")
    np.testing.assert_allclose(outs[0][0].reshape(ref.shape), ref, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("indices", [[9, 128], [[1, 1], [16, 0]], [9]], ids=["linear", "coordinates", "count"])
def test_a_sparse_initializer_that_does_not_fit_is_refused(indices, log):
    """Indices outside the dimensions, or not one per value, are refused at
    the load, naming the sparse tensor."""
    b = _base()
    model = _sparse_model([9, 77])
    model.graph.sparse_initializer[0].indices.CopyFrom(
        numpy_helper.from_array(np.array(indices, np.int64), "w_idx"))
    path = _save(model, "bad_sparse.onnx")
    assert b.load_onnx(path, None, None, None) == -1
    errors = log.text(logging.ERROR)
    assert "(w_idx)" in errors or "sparse initializer 'w'" in errors, errors


def test_input_sizes_of_another_rank_than_the_layers_take_are_named_as_such(log):
    """A model whose input declares no shape takes the rank of input_size_list
    (one that declares a rank refuses another at the cut): ONNX Runtime's
    refusal of the layer it reaches names input_size_list."""
    m = _conv_model()
    m.graph.input[0].type.tensor_type.ClearField("shape")
    b = _base()
    assert b.load_onnx(_save(m), ["x"], [[1, 3, 8]], ["y"]) == -1
    errors = log.text(logging.ERROR)
    assert "ONNX Runtime refuses it" in errors
    assert ("the shapes of the inputs come from input_size_list: 'x' [1, 3, 8] (rank 3); each entry is one "
            "input's whole shape, batch first, e.g. [1, 3, 224, 224] for an image") in errors, errors
    # A rank the layers take loads.
    assert _base().load_onnx(_save(m), ["x"], [[1, 3, 8, 8]], ["y"]) == 0
