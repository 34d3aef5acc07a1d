"""cxLSTM and cxGRU on the host beside PyTorch's nn.LSTM and nn.GRU: the
ONNX Runtime branch, the PyTorch branch (projections) and the host simulation
(``has_dropout``), one and two directions, with and without initial states,
every output layout; the shape rule and the fake-quantised simulation."""

import numpy as np
import pytest
import torch
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api.session import Session
from qelv.base.custom_op import lstm
from qelv.base.custom_op.custom_op import extend_infer, extend_shape_infer

from custom_op_support import AttrIR

S, N, I, H = 5, 3, 6, 8


def _to_onnx_gates(w, axis=0):
    """PyTorch's gate blocks i, f, g, o in the ONNX order i, o, f, c."""
    i, f, g, o = np.split(w, 4, axis=axis)
    return np.concatenate([i, o, f, g], axis=axis)


def torch_lstm(bidirectional, proj=0, seed=0):
    torch.manual_seed(seed)
    net = torch.nn.LSTM(I, H, bidirectional=bidirectional, proj_size=proj).eval()
    for p in net.parameters():
        p.data.uniform_(-0.6, 0.6)
    return net


def onnx_weights(net):
    """W [D, 4H, I], R [D, 4H, P], B [D, 8H] and the projection [D, P, H] (or
    None) of ``net`` in the ONNX layout and gate order."""
    sfx = [""] + (["_reverse"] if net.bidirectional else [])
    get = lambda n: [getattr(net, n + "_l0" + s).detach().numpy() for s in sfx]  # noqa: E731
    W = np.stack([_to_onnx_gates(w) for w in get("weight_ih")])
    R = np.stack([_to_onnx_gates(w) for w in get("weight_hh")])
    B = np.stack([np.concatenate([_to_onnx_gates(a), _to_onnx_gates(b)]) for a, b in zip(get("bias_ih"), get("bias_hh"))])
    P = np.stack(get("weight_hr")) if net.proj_size else None
    return W, R, B, P


def run_node(op_type, x, weights, states=None, n_out=3, outs=None, **attrs):
    """The node's outputs through the reference session; weights are
    initializers, the sequence and the states are fed. ``outs`` names the
    node's outputs (an empty name omits one)."""
    W, R, B, P = (list(weights) + [None])[:4]
    names = ["x", "W", "R", "B", "", "h0" if states else "", "c0" if states else "", "", "P" if P is not None else ""]
    while names[-1] == "":
        names.pop()
    feeds = {"x": x}
    if states:
        feeds["h0"], feeds["c0"] = states
    inits = {"W": W, "R": R, "B": B}
    if P is not None:
        inits["P"] = P
    outs = outs or ["Y", "Y_h", "Y_c"][:n_out]
    node = h.make_node(op_type, names, outs, name="rnn", **attrs)
    g = h.make_graph([node], "g",
                     [h.make_tensor_value_info(k, T.FLOAT, v.shape) for k, v in feeds.items()],
                     [h.make_tensor_value_info(o, T.FLOAT, None) for o in outs if o],
                     [numpy_helper.from_array(v, k) for k, v in inits.items()])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    return Session(m, None).run(feeds)


def torch_reference(net, x, states):
    with torch.no_grad():
        if states:
            y, (yh, yc) = net(torch.from_numpy(x), tuple(torch.from_numpy(s) for s in states))
        else:
            y, (yh, yc) = net(torch.from_numpy(x))
    return y.numpy(), yh.numpy(), yc.numpy()


def _states(D, P, n=N, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, (D, n, P)).astype(np.float32), rng.uniform(-1, 1, (D, n, H)).astype(np.float32))


def _in_layout(y_snc, layout, D):
    """PyTorch's [S, N, D*P] in a node output layout."""
    s, n = y_snc.shape[:2]
    if layout == "snc":
        return y_snc
    if layout == "(sn)c":
        return y_snc.reshape(s * n, -1, 1, 1)
    return y_snc.reshape(s, n, D, -1).transpose(0, 2, 1, 3)


@pytest.mark.parametrize("layout", ["sbnc", "snc", "(sn)c"])
@pytest.mark.parametrize("with_states", [False, True], ids=["zero_states", "given_states"])
@pytest.mark.parametrize("bidirectional", [False, True], ids=["forward", "bidirectional"])
@pytest.mark.parametrize("branch", ["runtime", "simulation", "projection"])
def test_lstm_equals_pytorch(branch, bidirectional, with_states, layout):
    proj = 4 if branch == "projection" else 0
    net = torch_lstm(bidirectional, proj)
    D, P = (2 if bidirectional else 1), (proj or H)
    x = np.random.default_rng(3).standard_normal((S, N, I)).astype(np.float32)
    states = _states(D, P) if with_states else None
    attrs = dict(hidden_size=H, direction="bidirectional" if bidirectional else "forward", output_layout=layout,
                 input_layout="snc", has_dropout=1 if branch == "simulation" else 0, batch_size=N, sequence_size=S)
    if proj:
        attrs["proj_size"] = proj
    y, yh, yc = run_node("cxLSTM", x, onnx_weights(net), states, **attrs)
    ty, tyh, tyc = torch_reference(net, x, states)
    np.testing.assert_allclose(y, _in_layout(ty, layout, D), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(yh, tyh, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(yc, tyc, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("branch", ["runtime", "simulation"])
def test_reverse_lstm_and_merged_input_layout(branch):
    """A reverse node equals PyTorch over the reversed sequence; an "(sn)c"
    input takes step r div N, batch entry r mod N from row r."""
    net = torch_lstm(False)
    x = np.random.default_rng(4).standard_normal((S, N, I)).astype(np.float32)
    attrs = dict(hidden_size=H, direction="reverse", has_dropout=1 if branch == "simulation" else 0,
                 input_layout="(sn)c", output_layout="snc", sequence_size=S, batch_size=N)
    y, yh, yc = run_node("cxLSTM", x.reshape(S * N, I), onnx_weights(net), **attrs)
    ty, tyh, tyc = torch_reference(net, np.ascontiguousarray(x[::-1]), None)
    np.testing.assert_allclose(y, ty[::-1], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(yh, tyh, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(yh[0], y[0], rtol=0, atol=0)  # the reverse pass ends at input step 0


@pytest.mark.parametrize("outs", [["", "Y_h", "Y_c"], ["Y", "", "Y_c"], ["Y", "Y_h"], ["Y"]])
@pytest.mark.parametrize("branch", ["runtime", "simulation", "projection"])
def test_omitted_outputs(branch, outs):
    """Each named output gets its own array, whichever others are omitted."""
    proj = 4 if branch == "projection" else 0
    net = torch_lstm(True, proj)
    x = np.random.default_rng(8).standard_normal((S, N, I)).astype(np.float32)
    attrs = dict(hidden_size=H, direction="bidirectional", output_layout="snc",
                 has_dropout=1 if branch == "simulation" else 0, **({"proj_size": proj} if proj else {}))
    got = run_node("cxLSTM", x, onnx_weights(net), outs=outs, **attrs)
    want = dict(zip(["Y", "Y_h", "Y_c"], torch_reference(net, x, None)))
    assert len(got) == len([o for o in outs if o])
    for array, name in zip(got, [o for o in outs if o]):
        np.testing.assert_allclose(array, want[name], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("bidirectional", [False, True])
def test_gru_equals_pytorch(bidirectional):
    torch.manual_seed(2)
    net = torch.nn.GRU(I, H, bidirectional=bidirectional).eval()
    sfx = [""] + (["_reverse"] if bidirectional else [])

    def zrh(w):  # PyTorch r, z, n -> ONNX z, r, h
        r, z, n = np.split(w, 3)
        return np.concatenate([z, r, n])

    get = lambda n: [zrh(getattr(net, n + "_l0" + s).detach().numpy()) for s in sfx]  # noqa: E731
    W, R = np.stack(get("weight_ih")), np.stack(get("weight_hh"))
    B = np.stack([np.concatenate(p) for p in zip(get("bias_ih"), get("bias_hh"))])
    x = np.random.default_rng(5).standard_normal((S, N, I)).astype(np.float32)
    direction = "bidirectional" if bidirectional else "forward"
    y, yh = run_node("cxGRU", x, (W, R, B), n_out=2, hidden_size=H, direction=direction, linear_before_reset=1,
                     input_layout="snc", output_layout="snc")
    with torch.no_grad():
        ty, tyh = net(torch.from_numpy(x))
    np.testing.assert_allclose(y, ty.numpy(), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(yh, tyh.numpy(), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("attrs,x_shape,want", [
    (dict(direction="bidirectional"), [5, 2, 8], [[5, 2, 2, 16], [2, 2, 16], [2, 2, 16]]),
    (dict(direction="bidirectional", proj_size=4), [5, 2, 8], [[5, 2, 2, 4], [2, 2, 4], [2, 2, 16]]),
    (dict(direction="bidirectional", proj_size=4, output_layout="snc"), [5, 2, 8], [[5, 2, 8], [2, 2, 4], [2, 2, 16]]),
    (dict(direction="bidirectional", proj_size=4, output_layout="(sn)c"), [5, 2, 8],
     [[10, 8, 1, 1], [2, 2, 4], [2, 2, 16]]),
    (dict(direction="reverse"), [5, 2, 8], [[5, 1, 2, 16], [1, 2, 16], [1, 2, 16]]),
    (dict(input_layout="(sn)c", sequence_size=4), [12, 8], [[4, 1, 3, 16], [1, 3, 16], [1, 3, 16]]),
    (dict(input_layout="(sn)c", sequence_size=4), [10, 8], [[4, 1, 2, 16], [1, 2, 16], [1, 2, 16]]),
    (dict(input_layout="snhw"), [5, 2, 3, 4], [[5, 1, 2, 16], [1, 2, 16], [1, 2, 16]]),
])
def test_lstm_shapes(attrs, x_shape, want):
    node = h.make_node("cxLSTM", ["x"], ["y", "h", "c"], hidden_size=16, **attrs)
    assert extend_shape_infer(AttrIR(), node, [x_shape]) == want
    gru = h.make_node("cxGRU", ["x"], ["y", "h"], hidden_size=16, proj_size=0, input_layout="snc",
                      output_layout="sbnc", **{k: v for k, v in attrs.items() if k == "direction"})
    assert len(extend_shape_infer(AttrIR(), gru, [[5, 2, 8]])) == 2


@pytest.mark.parametrize("attrs,match", [(dict(input_layout="nsc"), "input_layout 'nsc'"),
                                         (dict(output_layout="sncc"), "output_layout 'sncc'")])
def test_unknown_layouts_are_named(attrs, match):
    node = h.make_node("cxLSTM", ["x"], ["y"], name="l", hidden_size=4, **attrs)
    with pytest.raises(ValueError, match=match):
        extend_shape_infer(AttrIR(), node, [[2, 1, 3]])
    with pytest.raises(ValueError, match=match):
        extend_infer(AttrIR(), node, [np.zeros((2, 1, 3), np.float32)] + [np.zeros((1, 16, k), np.float32)
                                                                        for k in (3, 4)])


def test_gate_order_conversion():
    v = np.arange(8)
    assert lstm.iofc2ifco([v])[0].tolist() == [0, 1, 4, 5, 6, 7, 2, 3]
    assert lstm.iofc2ifoc([v])[0].tolist() == [0, 1, 4, 5, 2, 3, 6, 7]
    m = np.arange(16, dtype=np.int32).reshape(8, 2)
    out = lstm.iofc2ifoc([m, np.zeros((2, 8, 2))])  # a 3-D array is skipped
    assert len(out) == 1 and out[0].dtype == np.int32 and out[0][2:4].tolist() == m[4:6].tolist()


def test_logistic_and_tangent_of_the_simulation():
    from scipy.special import expit

    from qelv.base.custom_op import cxSwish, gelu

    # One logistic function and one tangent serve the activations and the LSTM.
    assert lstm.sigmoid is gelu.sigmoid is cxSwish.sigmoid
    assert lstm.tanh is gelu.tanh
    x = np.linspace(-30, 30, 601)
    np.testing.assert_array_equal(lstm.sigmoid(x), expit(x))
    np.testing.assert_allclose(lstm.tanh(x), np.tanh(x), rtol=0, atol=1e-15)
    assert lstm.tanh(0.0) == 0 and lstm.sigmoid(0.0) == 0.5 and lstm.sigmoid(-1000.0) == 0
    assert lstm.tanh(1000.0) == 1 and lstm.tanh(-1000.0) == -1


def test_fake_quantised_simulation(monkeypatch):
    """With the debug switch on and a quantisation table, every stored step
    output lies on the int8 grid of 0.007874 and feeds the next step."""
    net = torch_lstm(False)
    x = np.random.default_rng(6).standard_normal((S, 1, I)).astype(np.float32)
    node = h.make_node("cxLSTM", ["x", "W", "R", "B"], ["Y", "Y_h", "Y_c"], hidden_size=H, output_layout="sbnc")
    W, R, B, _ = onnx_weights(net)

    class IR(AttrIR):
        quant_tab = {"x": {"dtype": "int8"}}

    monkeypatch.setattr(lstm, "Use_Debug_Simu", True)
    y, yh, yc = extend_infer(IR(), node, [x, W, R, B])
    steps = y / 0.007874
    np.testing.assert_allclose(steps, np.rint(steps), atol=1e-3)
    monkeypatch.setattr(lstm, "Use_Debug_Simu", False)
    plain = extend_infer(IR(), node, [x, W, R, B])[0]
    assert 0 < np.abs(plain - y).max() < 0.05
