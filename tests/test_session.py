"""Reference session: whole-model runs against ONNX Runtime, layer-by-layer
runs against whole-model runs, custom operators through the registry."""

import os
import re

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api.net_graph import IRGraph
from qelv.api.session import Session, dtype_dic, sess_info
from qelv.base.custom_op import custom_op
from conftest import ort_session


def _mish(x):
    return x * np.tanh(np.log1p(np.exp(x)))


@pytest.fixture
def custom(monkeypatch):
    """A NumPy reference for cxMish and a two-input test operator cxScale
    (x * c), registered for the test only."""
    monkeypatch.setitem(
        custom_op.custom_ops["cxMish"], "infer", lambda ir, node, inputs: [_mish(inputs[0]).astype(np.float32)]
    )
    monkeypatch.setitem(custom_op.custom_ops["cxMish"], "shape_infer", lambda ir, node, shapes: [shapes[0]])
    calls = []

    def scale(ir, node, inputs):
        calls.append([None if i is None else i.copy() for i in inputs])
        return [inputs[0] * (inputs[1] if inputs[1] is not None else 1)]

    monkeypatch.setitem(custom_op.custom_ops, "cxScale", {"infer": scale, "shape_infer": lambda ir, n, s: [s[0]]})
    return calls


def _model(nodes, inputs, outputs, inits=(), opset=12):
    m = h.make_model(h.make_graph(nodes, "g", inputs, outputs, list(inits)), opset_imports=[h.make_opsetid("", opset)])
    m.ir_version = 7
    return m


def _ort(model, feed):
    so = ort.SessionOptions()
    so.log_severity_level = 3
    return ort_session(model.SerializeToString(), so).run(None, feed)


def _vi(name, shape, elem=T.FLOAT):
    return h.make_tensor_value_info(name, elem, shape)


def _mish_graph(custom_node=True):
    """x -> Conv(W) -> c -> [Mish] -> m -> Add(m, x2) -> y ; c -> Relu -> r.
    With ``custom_node`` false Mish is spelled with standard operators."""
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((2, 2, 1, 1)).astype(np.float32), "W")
    nodes = [h.make_node("Conv", ["x", "W"], ["c"], name="conv")]
    if custom_node:
        nodes.append(h.make_node("cxMish", ["c"], ["m"], name="mish"))
    else:
        nodes += [
            h.make_node("Softplus", ["c"], ["sp"], name="sp"),
            h.make_node("Tanh", ["sp"], ["th"], name="th"),
            h.make_node("Mul", ["c", "th"], ["m"], name="mul"),
        ]
    nodes += [h.make_node("Add", ["m", "x2"], ["y"], name="add"), h.make_node("Relu", ["c"], ["r"], name="relu")]
    return _model(
        nodes, [_vi("x", [1, 2, 3, 3]), _vi("x2", [1, 2, 3, 3])], [_vi("y", [1, 2, 3, 3]), _vi("r", [1, 2, 3, 3])], [w]
    )


def _feed():
    rng = np.random.default_rng(1)
    return {"x": rng.standard_normal((1, 2, 3, 3)).astype(np.float32),
            "x2": rng.standard_normal((1, 2, 3, 3)).astype(np.float32)}


def test_dtype_table():
    assert dtype_dic == {
        "uint8": "tensor(uint8)", "float32": "tensor(float)", "float64": "tensor(float)", "int": "tensor(int)",
        "int32": "tensor(int32)", "int64": "tensor(int64)", "bool": "tensor(bool)",
    }
    d = sess_info("a", "tensor(float)", [1])
    assert (d.name, d.type, d.shape) == ("a", "tensor(float)", [1])


def test_runtime_backed_session_is_onnx_runtime():
    model = _mish_graph(custom_node=False)
    feed = _feed()
    s = Session(model, None)
    assert s.ir is None and s.sess is not None
    assert s.sess_list == [] and s._inputs_meta == [] and s._outpus_meta == [] and s._consts == {}
    assert s.node == model.graph.node[0] and s.node is not model.graph.node[0]
    assert s.get_node0_name() == "conv"
    assert [i.name for i in s.get_inputs()] == ["x", "x2"] and [o.name for o in s.get_outputs()] == ["y", "r"]
    for got, want in zip(s.run(feed), _ort(model, feed)):
        np.testing.assert_array_equal(got, want)
    # Element types outside the session's own table are ONNX Runtime's business.
    f16 = _model([h.make_node("Relu", ["a"], ["b"])], [_vi("a", [2], T.FLOAT16)], [_vi("b", [2], T.FLOAT16)])
    assert Session(f16, None).run({"a": np.array([-1, 2], np.float16)})[0].tolist() == [0, 2]


def _conv_model(c, hw, dims=None):
    w = numpy_helper.from_array(np.full((c, c, 3, 3), 0.01, np.float32), "w")
    shape = dims if dims is not None else [1, c, hw, hw]
    return _model([h.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
                  [_vi("x", shape)], [_vi("y", shape)], [w])


@pytest.mark.parametrize("model, threads", [
    (_conv_model(4, 8), 1),               # 4*8*8 outputs of depth 36: small work, one thread
    (_conv_model(64, 112), 0),            # 802,816 outputs of depth 576: the process's CPUs
    (_conv_model(4, 8, dims=["n", 4, 8, 8]), 0),   # size not declared: not known to be small
    (_model([h.make_node("Gemm", ["a", "b"], ["c"], transB=1)], [_vi("a", [1, 4096])], [_vi("c", [1, 8])],
            [numpy_helper.from_array(np.zeros((8, 4096), np.float32), "b")]), 1),
    (_model([h.make_node("Gemm", ["a", "b"], ["c"], transB=1)], [_vi("a", [64, 1024])], [_vi("c", [64, 1024])],
            [numpy_helper.from_array(np.zeros((1024, 1024), np.float32), "b")]), 0),
])
def test_small_sessions_run_on_one_thread(model, threads, monkeypatch):
    """Small work runs on one thread; other work on as many intra-op threads
    as the process may use CPUs (QELV_THREADS where set), never on a pool
    sized by the machine's cores; always one inter-op thread."""
    for chosen, cores in ((None, len(os.sched_getaffinity(0))), ("3", 3), ("10", 10), ("020", 20)):
        if chosen is None:
            monkeypatch.delenv("QELV_THREADS", raising=False)
        else:
            monkeypatch.setenv("QELV_THREADS", chosen)
        options = Session(model, None).sess.get_session_options()
        assert (options.intra_op_num_threads, options.inter_op_num_threads) == (threads or cores, 1)


@pytest.mark.parametrize("chosen", [None, "3", " 2 ", "5000", "0", "two"])
def test_the_benchmarks_peer_takes_the_threads_of_our_runs(chosen, monkeypatch):
    """The benchmarks give the peer the threads our runs take, and refuse
    what our runs refuse, where they took " 2 " and 5000 threads for it."""
    monkeypatch.syspath_prepend(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
    from bench_support import cpu_threads
    from qelv.api.thread_counts import runtime_threads

    if chosen is None:
        monkeypatch.delenv("QELV_THREADS", raising=False)
    else:
        monkeypatch.setenv("QELV_THREADS", chosen)
    try:
        ours = runtime_threads()
    except ValueError as err:
        with pytest.raises(ValueError, match="^" + re.escape(str(err)) + "$"):
            cpu_threads()
        return
    assert cpu_threads() == ours


def _weights(n, salt):
    return np.random.default_rng(salt).standard_normal(n).astype(np.float32)


def test_large_constants_reach_the_runtime_without_being_parsed(monkeypatch):
    # Weights in raw bytes and in float_data, a small shape and bias; then a
    # raw weight whose data is short.
    conv_w = numpy_helper.from_array(_weights(256 * 128 * 9, 0).reshape(256, 128, 3, 3), "cw")
    gemm_w = h.make_tensor("gw", T.FLOAT, [300, 4096], _weights(300 * 4096, 1).tolist())
    shape = numpy_helper.from_array(np.array([1, -1], np.int64), "shape")
    bias = numpy_helper.from_array(_weights(300, 2), "gb")
    nodes = [h.make_node("Conv", ["x", "cw"], ["c"], pads=[1, 1, 1, 1]),
             h.make_node("AveragePool", ["c"], ["p"], kernel_shape=[4, 4], strides=[4, 4]),
             h.make_node("Reshape", ["p", "shape"], ["f"]),
             h.make_node("Gemm", ["f", "gw", "gb"], ["y"], transB=1)]
    model = _model(nodes, [_vi("x", [1, 128, 16, 16])], [_vi("y", [1, 300])], [conv_w, gemm_w, shape, bias])
    feed = {"x": _weights(128 * 256, 3).reshape(1, 128, 16, 16)}
    before = model.SerializeToString()
    parsed = []
    real = ort.InferenceSession
    monkeypatch.setattr(ort, "InferenceSession", lambda data, *a, **k: (parsed.append(len(data)), real(data, *a, **k))[1])
    got = Session(model, None).run(feed)
    assert model.SerializeToString() == before
    assert parsed[0] < 10_000 < len(before)
    np.testing.assert_array_equal(got[0].view(np.uint32), _ort(model, feed)[0].view(np.uint32))
    # The same run from constants handed over apart from the model.
    from qelv.api.session import runtime_session
    bare = _model(nodes, [_vi("x", [1, 128, 16, 16])], [_vi("y", [1, 300])])
    again = runtime_session(bare, [conv_w, gemm_w, shape, bias]).run(None, feed)
    np.testing.assert_array_equal(again[0].view(np.uint32), got[0].view(np.uint32))
    # And fed the weights as the caller's own arrays (a read-only view of
    # raw bytes among them), which the session keeps as they are.
    from qelv.api.net_graph import tensor_view
    from qelv.api.session import session_feed
    arrays = {"cw": tensor_view(conv_w), "gw": numpy_helper.to_array(gemm_w)}
    fed = runtime_session(_model(nodes, [_vi("x", [1, 128, 16, 16])], [_vi("y", [1, 300])]), [shape, bias],
                          fed=True, fed_arrays=arrays)
    assert all(session_feed(fed, {})[k] is a for k, a in arrays.items())
    # (Fed, they are no constants the runtime packs: the tensors fed give
    # the same bits.)
    tensors = runtime_session(_model(nodes, [_vi("x", [1, 128, 16, 16])], [_vi("y", [1, 300])]),
                              [conv_w, gemm_w, shape, bias], fed=True)
    np.testing.assert_array_equal(fed.run(None, session_feed(fed, feed))[0].view(np.uint32),
                                  tensors.run(None, session_feed(tensors, feed))[0].view(np.uint32))
    np.testing.assert_allclose(fed.run(None, session_feed(fed, feed))[0], got[0], rtol=1e-4, atol=1e-3)
    # A constant whose data does not fit its dimensions goes to the runtime as
    # it stands, which refuses it in its own words.
    short = onnx.TensorProto()
    short.CopyFrom(conv_w)
    short.raw_data = conv_w.raw_data[:-4]
    broken = _model(nodes, [_vi("x", [1, 128, 16, 16])], [_vi("y", [1, 300])], [short, gemm_w, shape, bias])
    with pytest.raises(Exception, match="cw"):
        Session(broken, None)


def test_layered_session_equals_whole_model(custom):
    model = _mish_graph()
    feed = _feed()
    snapshot = dict(feed)
    s = Session(model, None)
    assert s.sess is None and len(s.sess_list) == len(model.graph.node)
    assert [sub.get_node0_name() for sub in s.sess_list] == [n.name for n in s.ir.model.graph.node]
    assert [sub.sess is None for sub in s.sess_list] == [n.op_type == "cxMish" for n in s.ir.model.graph.node]
    assert [d.name for d in s.get_inputs()] == ["x", "x2"] and s._consts == {}
    assert [(d.name, d.type, d.shape) for d in s.get_outputs()] == [
        ("y", "tensor(float)", [1, 2, 3, 3]), ("r", "tensor(float)", [1, 2, 3, 3])
    ]
    assert s.get_inputs() is s.get_inputs()

    want = _ort(_mish_graph(custom_node=False), feed)
    got = s.run(feed)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-6, atol=1e-6)
    assert feed.keys() == snapshot.keys() and all(feed[k] is snapshot[k] for k in feed)
    again = s.run(feed)
    for a, b in zip(got, again):
        np.testing.assert_array_equal(a, b)

    # The IR's own model, or an equal model that is another object: layered.
    ir = IRGraph(onnx.ModelProto.FromString(model.SerializeToString()))
    for m in (ir.model, onnx.ModelProto.FromString(ir.model.SerializeToString())):
        s2 = Session(m, ir)
        assert s2.ir is ir and len(s2.sess_list) == len(model.graph.node)
        for g, w in zip(s2.run(feed), want):
            np.testing.assert_allclose(g, w, rtol=1e-6, atol=1e-6)


def test_layered_run_of_a_pytorch_network(custom):
    """A real network with a custom operator at its end: the layered run
    equals one ONNX Runtime run of the same network with Mish spelled out."""
    torch = pytest.importorskip("torch")
    import io

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(8, 4, 3, stride=2), torch.nn.Flatten(), torch.nn.Linear(16, 5), torch.nn.Softmax(dim=1),
    ).eval()
    buf = io.BytesIO()
    torch.onnx.export(net, torch.rand(1, 3, 12, 12), buf, opset_version=12, dynamo=False, input_names=["x"])
    base = onnx.load_from_string(buf.getvalue())
    out = base.graph.output[0].name

    def with_mish(custom_node):
        m = onnx.ModelProto.FromString(base.SerializeToString())
        m.graph.output[0].name = "mish_out"
        if custom_node:
            m.graph.node.append(h.make_node("cxMish", [out], ["mish_out"], name="mish"))
        else:
            m.graph.node.extend([
                h.make_node("Softplus", [out], ["sp"]), h.make_node("Tanh", ["sp"], ["th"]),
                h.make_node("Mul", [out, "th"], ["mish_out"]),
            ])
        return m

    feed = {"x": np.random.default_rng(2).random((1, 3, 12, 12)).astype(np.float32)}
    got = Session(with_mish(True), None).run(feed)
    want = _ort(with_mish(False), feed)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-5, atol=1e-6)


def test_layered_run_where_inference_leaves_shapes_open(custom):
    """cxMish beside Shape -> Reshape -> Relu: the layers take the reshaped
    size from a run of the model."""
    nodes = [h.make_node("cxMish", ["x"], ["m"], name="mish"), h.make_node("Shape", ["x"], ["s"], name="shape"),
             h.make_node("Reshape", ["x", "s"], ["r"], name="rs"), h.make_node("Relu", ["r"], ["y"], name="relu")]
    model = _model(nodes, [_vi("x", [2, 3])], [_vi("m", [2, 3]), _vi("y", [2, 3])])
    s = Session(model, None)
    assert len(s.sess_list) == 4
    x = np.random.default_rng(2).standard_normal((2, 3)).astype(np.float32)
    m, y = s.run({"x": x})
    np.testing.assert_allclose(m, _mish(x), rtol=1e-6)
    np.testing.assert_array_equal(y, np.maximum(x, 0))


def test_layered_run_outputs(custom):
    c = numpy_helper.from_array(np.array([2.0, 3.0], np.float32), "c")
    nodes = [h.make_node("cxMish", ["a"], ["b"], name="mish"), h.make_node("Neg", ["b"], ["d"], name="neg")]
    model = _model(nodes, [_vi("a", [2]), _vi("x", [2])], [_vi("d", [2]), _vi("x", [2]), _vi("c", [2])], [c])
    s = Session(model, None)
    a = np.array([0.5, -1.0], np.float32)
    x = np.array([7.0, 8.0], np.float32)
    d, x_out, c_out = s.run({"a": a, "x": x})
    np.testing.assert_allclose(d, -_mish(a), rtol=1e-6)
    assert x_out is x  # a model input that is an output comes back as given
    np.testing.assert_array_equal(c_out, [2.0, 3.0])  # an initializer output
    # A given intermediate tensor wins over the computed one.
    b_given = np.array([10.0, 20.0], np.float32)
    assert s.run({"a": a, "x": x, "b": b_given})[0].tolist() == [-10.0, -20.0]
    with pytest.raises(ValueError, match="Invalid output 'x' node!"):
        s.run({"a": a})


def test_custom_operator_session(custom):
    k = numpy_helper.from_array(np.array([3.0], np.float32), "k")
    whole = _model(
        [h.make_node("Relu", ["a"], ["r"], name="relu"), h.make_node("cxScale", ["r", "k"], ["y"], name="scale")],
        [_vi("a", [2]), _vi("k", [1])], [_vi("y", [2])], [k],
    )
    ir = IRGraph(whole)
    layer = _model([h.make_node("cxScale", ["r", "k"], ["y"], name="scale")], [_vi("r", [2]), _vi("k", [1])],
                   [_vi("y", [2])], [k])
    s = Session(layer, ir)
    assert s.sess is None and s.sess_list == []
    assert list(s._consts) == ["k"] and s._consts["k"].tolist() == [3.0]
    assert [(d.name, d.type, d.shape) for d in s.get_inputs()] == [("r", "tensor(float)", [2])]
    assert [d.name for d in s.get_outputs()] == ["y"]
    r = np.array([1.0, 2.0], np.float32)
    assert s.run({"r": r})[0].tolist() == [3.0, 6.0]
    assert s.run({"r": r, "k": np.array([5.0], np.float32)})[0].tolist() == [5.0, 10.0]  # the feed wins
    # A constant input without its initializer in the layer model is absent.
    bare = _model([h.make_node("cxScale", ["r", "k"], ["y"], name="scale")], [_vi("r", [2]), _vi("k", [1])],
                  [_vi("y", [2])])
    s = Session(bare, ir)
    assert s._consts == {} and s.run({"r": r})[0].tolist() == [1.0, 2.0]
    assert custom[-1][1] is None
    # The whole model runs layer by layer and equals relu then scale.
    assert Session(ir.model, ir).run({"a": np.array([-1.0, 2.0], np.float32)})[0].tolist() == [0.0, 6.0]


def test_construction_errors(custom):
    whole = _model(
        [h.make_node("cxMish", ["a"], ["b"], name="m1"), h.make_node("cxMish", ["b"], ["c"], name="m2"),
         h.make_node("Relu", ["c"], ["d"], name="r")],
        [_vi("a", [2])], [_vi("d", [2])],
    )
    ir = IRGraph(whole)
    two = _model([h.make_node("cxMish", ["a"], ["b"]), h.make_node("cxMish", ["b"], ["c"]),
                  h.make_node("Relu", ["c"], ["d"])], [_vi("a", [2])], [_vi("d", [2])])
    two.graph.node[2].name = "other"
    with pytest.raises(ValueError, match="Only support one extend op in Session!"):
        Session(two, ir)
    mixed = _model([h.make_node("cxMish", ["a"], ["b"]), h.make_node("Relu", ["b"], ["c"])], [_vi("a", [2])],
                   [_vi("c", [2])])
    with pytest.raises(ValueError, match="Not support both extend op and normal op in Session!"):
        Session(mixed, ir)
    with pytest.raises(IndexError):
        Session(_model([], [_vi("a", [2])], [_vi("a", [2])]), None)
    f16 = _model([h.make_node("cxMish", ["a"], ["b"], name="m")], [_vi("a", [2], T.FLOAT16)],
                 [_vi("b", [2], T.FLOAT16)])
    with pytest.raises(KeyError, match="float16"):
        Session(f16, None)


def _first_data_set(model_dir, model):
    import glob
    import os

    sets = sorted(glob.glob(os.path.join(model_dir, "test_data_set_*")))
    if not sets:
        return None
    arrays = []
    for path in sorted(glob.glob(os.path.join(sets[0], "input_*.pb"))):
        t = onnx.TensorProto()
        with open(path, "rb") as f:
            t.ParseFromString(f.read())
        arrays.append(numpy_helper.to_array(t))
    consts = {i.name for i in model.graph.initializer}
    return dict(zip([i.name for i in model.graph.input if i.name not in consts], arrays))


@pytest.mark.parametrize("kind", ["pytorch-converted", "pytorch-operator"])
def test_layered_runs_of_shipped_networks_equal_whole_runs(custom, kind):
    """The onnx package's PyTorch models with a custom operator appended to
    their first output: the layered run gives ONNX Runtime's outputs of the
    plain model, and the custom node computes on the right tensor."""
    import os

    from conftest import onnx_test_cases

    compared = 0
    for case in onnx_test_cases(kind):
        if not case.model_dir:
            continue
        model = onnx.load(os.path.join(case.model_dir, "model.onnx"))
        feed = _first_data_set(case.model_dir, model)
        if feed is None:
            continue
        try:
            want = _ort(model, feed)
        except Exception:
            continue  # operator sets ONNX Runtime no longer runs
        if want[0].dtype != np.float32:
            continue
        tail = onnx.ModelProto()
        tail.CopyFrom(model)
        first = tail.graph.output[0]
        tail.graph.node.append(h.make_node("cxMish", [first.name], ["mish_tail"], name="mish_tail"))
        extra = tail.graph.output.add()
        extra.CopyFrom(first)
        extra.name = "mish_tail"
        s = Session(tail, None)
        assert s.sess is None and len(s.sess_list) == len(tail.graph.node), case.name
        got = s.run(feed)
        assert len(got) == len(want) + 1, case.name
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-6, equal_nan=True, err_msg=case.name)
        np.testing.assert_allclose(got[-1], _mish(want[0]), rtol=1e-5, atol=1e-6, equal_nan=True, err_msg=case.name)
        compared += 1
    assert compared > 20


def _saturating_qdq_conv():
    """A QDQ convolution of u8 activations 255 by s8 weights 127: the int8
    kernels that ONNX Runtime's optimisations fuse such pairs into sum the
    products in 16-bit pairs where the CPU has no VNNI, which saturate (92.5
    in place of 127.5 at the centre)."""
    c, k = 16, 8
    inits = [numpy_helper.from_array(np.full((k, c, 3, 3), 127, np.int8), "wq")]
    for name, value, dtype in (("ws", 0.01, np.float32), ("wz", 0, np.int8), ("xs", 1 / 255, np.float32),
                               ("xz", 0, np.uint8), ("ys", 0.5, np.float32), ("yz", 0, np.uint8)):
        inits.append(numpy_helper.from_array(np.array(value, dtype), name))
    nodes = [h.make_node("QuantizeLinear", ["x", "xs", "xz"], ["xq"]),
             h.make_node("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
             h.make_node("DequantizeLinear", ["wq", "ws", "wz"], ["wd"]),
             h.make_node("Conv", ["xd", "wd"], ["y"], pads=[1, 1, 1, 1]),
             h.make_node("QuantizeLinear", ["y", "ys", "yz"], ["yq"]),
             h.make_node("DequantizeLinear", ["yq", "ys", "yz"], ["z"])]
    return _model(nodes, [_vi("x", [1, c, 6, 6])], [_vi("z", [1, k, 6, 6])], inits, opset=13)


@pytest.mark.parametrize("kind", ["session", "load check"])
def test_a_quantised_model_runs_as_written_on_every_cpu(kind, tmp_path, monkeypatch):
    from exact_reference import exact_run
    from qelv.api.import_verifier import onnx_check

    model = _saturating_qdq_conv()
    if kind == "session":
        feed = {"x": np.ones((1, 16, 6, 6), np.float32)}
        s = Session(model, None)
        assert s.sess.get_session_options().graph_optimization_level == ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        got = s.run(feed)[0]
    else:
        # The load check's reference outputs of a quantisation-aware-trained
        # model: its drawn inputs (0..255, less a mean of -1) all quantise
        # to 255.
        monkeypatch.chdir(tmp_path)
        attrs = {"x": {"idx": 0, "shape": [1, 16, 6, 6], "layout": "nchw", "is_output": False, "range": [0, 1],
                       "dtype": "float32", "mean": [-1] * 16, "std": [1] * 16, "rgb2bgr": False},
                 "z": {"idx": 0, "shape": [1, 8, 6, 6], "layout": "nchw", "is_output": True, "dtype": "float32"}}
        feed, outs, _ = onnx_check(model, {"attrs": attrs})
        assert feed["x"].min() >= 1
        got = outs[0]
    want = exact_run(model, feed)[0]
    assert want[0, 0, 2, 2] == 127.5
    np.testing.assert_array_equal(got, want)
    # A float model keeps the runtime's optimisations.
    float_model = _conv_model(4, 6)
    assert Session(float_model, None).sess.get_session_options().graph_optimization_level == \
        ort.GraphOptimizationLevel.ORT_ENABLE_ALL
