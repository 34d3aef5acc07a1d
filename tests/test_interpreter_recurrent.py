"""The host interpreter's recurrent kernels: the float LSTM (the ONNX
operator in single precision), the float16 LSTM, cxLSTM and GRU (the NPU's
float16 arithmetic, its sigmoid and tanh tables), and the forms they refuse.

References: the onnx package's operator test cases (their stored outputs),
ONNX Runtime for models of our own; the float16 kernels stay within a bound
of the float result that the tables' error and float16 rounding explain.
"""
import os
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as S  # noqa: E402
from test_interpreter import _float_cases, ort_run, vi  # noqa: E402

pytestmark = pytest.mark.skipif(S.INTERP is None, reason="libqelvc is not built")

RNG = np.random.default_rng(11)
F16, F32, I64 = TensorProto.FLOAT16, TensorProto.FLOAT, TensorProto.INT64

# The float16 kernels against float results: the sigmoid and tanh tables
# and a float16 rounding per step stay within these.
HALF_RTOL, HALF_ATOL = 2e-2, 3e-2


# What the recurrent kernels refuse in the operator cases: peepholes, batch
# first and the float GRU (no kernel).
RECURRENT_REFUSED = ("is not supported", "has no kernel for GRU")


@pytest.mark.parametrize("setting,rtol,atol", [(1, 1e-5, 1e-5), (10, HALF_RTOL, HALF_ATOL)],
                         ids=["float", "float16"])
def test_onnx_operator_cases_of_lstm_and_gru(node_cases, setting, rtol, atol):
    ran = set()
    for case, ins, outs in _float_cases(node_cases, {"LSTM", "GRU"}):
        m = case.model
        names = [i.name for i in m.graph.input]
        feeds = dict(zip(names, ins))
        status, error, got = S.run(m, half(feeds) if setting == 10 else feeds,
                                   setting=setting, log_level=0)
        if status != 0:
            assert any(r in (error or "") for r in RECURRENT_REFUSED), (case.name, error)
            continue
        for o, ref in zip(m.graph.output, outs):
            np.testing.assert_allclose(got[o.name].astype(np.float64).reshape(ref.shape),
                                       ref.astype(np.float64), rtol=rtol, atol=atol,
                                       err_msg=case.name)
        ran.add(case.name)
    want = {"test_lstm_defaults", "test_lstm_with_initial_bias", "test_lstm_reverse",
            "test_lstm_bidirectional"}
    if setting == 10:
        # The three of batch 3 run the NPU's cell once per batch entry.
        want |= {"test_gru_reverse", "test_gru_bidirectional", "test_gru_defaults",
                 "test_gru_seq_length", "test_gru_with_initial_bias"}
    assert want <= ran, want - ran


def weights(d, gates, hidden, size, scale=0.5):
    return (RNG.standard_normal((d, gates * hidden, size)) * scale).astype(np.float32)


def recurrent_model(op, x, inputs, outputs, **attrs):
    """op reading X and the given (name, array) inputs ('' for an omitted
    one), all graph inputs; outputs (name, dims). (model, feeds)."""
    names = ["x"] + [n for n, _ in inputs]
    feeds = {"x": x}
    feeds.update({n: a for n, a in inputs if n})
    node = helper.make_node(op, names, [n for n, _ in outputs], **attrs)
    elem = F16 if x.dtype == np.float16 else F32
    g = helper.make_graph([node], "g", [vi(n, S.code_of(a), list(a.shape)) for n, a in feeds.items()],
                          [vi(n, elem, d) for n, d in outputs if n])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m, feeds


def half(feeds):
    return {n: a.astype(np.float16) if a.dtype == np.float32 else a for n, a in feeds.items()}


def run_float16(model, feeds, infer=True):
    status, error, got = S.run(model, half(feeds), setting=10, infer=infer, log_level=0)
    assert status == 0, error
    return got


# (direction, linear_before_reset, with B and initial_h)
GRU_FORMS = [("forward", 0, True), ("forward", 1, True), ("reverse", 0, False),
             ("bidirectional", 1, True), ("bidirectional", 0, False)]


@pytest.mark.parametrize("direction,lbr,full", GRU_FORMS)
def test_float16_gru_follows_onnx_runtime(direction, lbr, full):
    d = 2 if direction == "bidirectional" else 1
    steps, size, hidden = 5, 6, 4
    x = RNG.standard_normal((steps, 1, size)).astype(np.float32)
    inputs = [("w", weights(d, 3, hidden, size)), ("r", weights(d, 3, hidden, hidden))]
    if full:
        inputs += [("b", (RNG.standard_normal((d, 6 * hidden)) * 0.3).astype(np.float32)),
                   ("", None), ("h0", RNG.standard_normal((d, 1, hidden)).astype(np.float32))]
    outputs = [("y", [steps, d, 1, hidden]), ("yh", [d, 1, hidden])]
    m, feeds = recurrent_model("GRU", x, inputs, outputs, hidden_size=hidden,
                               direction=direction, linear_before_reset=lbr)
    want = ort_run(m, feeds)
    got = run_float16(m, feeds)
    for name, ref in zip(("y", "yh"), want):
        np.testing.assert_allclose(got[name].astype(np.float32), ref, rtol=HALF_RTOL,
                                   atol=HALF_ATOL, err_msg=name)
    # Y_h is the last state of each direction: row S - 1 forward, row 0 backward.
    y = got["y"]
    last = y[-1, 0] if direction != "reverse" else y[0, 0]
    np.testing.assert_array_equal(got["yh"][0], last)
    if d == 2:
        np.testing.assert_array_equal(got["yh"][1], y[0, 1])


def test_float16_gru_with_a_zero_recurrent_candidate_ignores_linear_before_reset():
    steps, size, hidden = 3, 4, 5
    x = RNG.standard_normal((steps, 1, size)).astype(np.float32)
    w = weights(1, 3, hidden, size)
    r = weights(1, 3, hidden, hidden)
    r[:, 2 * hidden:] = 0.0
    b = (RNG.standard_normal((1, 6 * hidden)) * 0.3).astype(np.float32)
    b[:, 5 * hidden:] = 0.0
    got = [run_float16(*recurrent_model("GRU", x, [("w", w), ("r", r), ("b", b)],
                                        [("y", [steps, 1, 1, hidden])], hidden_size=hidden,
                                        linear_before_reset=lbr))["y"] for lbr in (0, 1)]
    np.testing.assert_array_equal(got[0], got[1])


# (direction, batch, with B and the initial states)
LSTM_FORMS = [("forward", 1, True), ("forward", 3, False), ("reverse", 2, True),
              ("bidirectional", 2, True)]


@pytest.mark.parametrize("direction,batch,full", LSTM_FORMS)
@pytest.mark.parametrize("setting", [1, 10], ids=["float", "float16"])
def test_lstm_follows_onnx_runtime(direction, batch, full, setting):
    d = 2 if direction == "bidirectional" else 1
    steps, size, hidden = 4, 5, 3
    x = RNG.standard_normal((steps, batch, size)).astype(np.float32)
    inputs = [("w", weights(d, 4, hidden, size)), ("r", weights(d, 4, hidden, hidden))]
    if full:
        inputs += [("b", (RNG.standard_normal((d, 8 * hidden)) * 0.3).astype(np.float32)),
                   ("", None), ("h0", RNG.standard_normal((d, batch, hidden)).astype(np.float32)),
                   ("c0", RNG.standard_normal((d, batch, hidden)).astype(np.float32))]
    outputs = [("y", [steps, d, batch, hidden]), ("yh", [d, batch, hidden]),
               ("yc", [d, batch, hidden])]
    m, feeds = recurrent_model("LSTM", x, inputs, outputs, hidden_size=hidden,
                               direction=direction)
    want = ort_run(m, feeds)
    if setting == 1:
        status, error, got = S.run(m, feeds, log_level=0)
        assert status == 0, error
        tol = dict(rtol=1e-5, atol=1e-5)
    else:
        got = run_float16(m, feeds)
        tol = dict(rtol=HALF_RTOL, atol=HALF_ATOL)
    for name, ref in zip(("y", "yh", "yc"), want):
        np.testing.assert_allclose(got[name].astype(np.float32), ref, err_msg=name, **tol)


def test_float_lstm_of_float16_input_and_float_weights():
    steps, batch, size, hidden = 3, 2, 4, 3
    x = RNG.standard_normal((steps, batch, size)).astype(np.float16)
    w, r = weights(1, 4, hidden, size), weights(1, 4, hidden, hidden)
    m, feeds = recurrent_model("LSTM", x, [("w", w), ("r", r)],
                               [("y", [steps, 1, batch, hidden])], hidden_size=hidden)
    status, error, got = S.run(m, feeds, log_level=0)
    assert status == 0, error
    m32, feeds32 = recurrent_model("LSTM", x.astype(np.float32), [("w", w), ("r", r)],
                                   [("y", [steps, 1, batch, hidden])], hidden_size=hidden)
    ref = ort_run(m32, feeds32)[0]
    np.testing.assert_allclose(got["y"].astype(np.float32), ref, rtol=2e-3, atol=2e-3)


# (operator, direction, linear_before_reset, batch, initial_h: none, float or
# float16). A float16 build leaves the GRU the NPU does not take (several
# batch items, no bias, ...) on the CPU with float16 values and its float
# constants; a computed initial state is float16.
MIXED_GRU_FORMS = [("GRU", "forward", 0, 3, np.float32), ("GRU", "reverse", 1, 2, None),
                   ("GRU", "bidirectional", 0, 2, np.float16), ("GRU", "bidirectional", 1, 1, np.float32),
                   ("cxGRU", "bidirectional", 1, 2, np.float32)]


@pytest.mark.parametrize("op,direction,lbr,batch,state", MIXED_GRU_FORMS,
                         ids=[f"{c[0]}-{c[1]}-lbr{c[2]}-N{c[3]}-{c[4] and c[4].__name__}"
                              for c in MIXED_GRU_FORMS])
def test_gru_of_float16_values_and_float_weights_follows_onnx_runtime(op, direction, lbr, batch,
                                                                      state):
    d = 2 if direction == "bidirectional" else 1
    steps, size, hidden = 4, 5, 3
    x = RNG.standard_normal((steps, batch, size)).astype(np.float16)
    inputs = [("w", weights(d, 3, hidden, size)), ("r", weights(d, 3, hidden, hidden)),
              ("b", (RNG.standard_normal((d, 6 * hidden)) * 0.3).astype(np.float32))]
    if state:
        h0 = RNG.standard_normal((d, batch, hidden)).astype(state)
        inputs += [("", None), ("h0", h0)]
    attrs = dict(hidden_size=hidden, direction=direction, linear_before_reset=lbr)
    onnx_outputs = [("y", [steps, d, batch, hidden]), ("yh", [d, batch, hidden])]
    want = ort_run(*recurrent_model("GRU", x.astype(np.float32),
                                    [(n, a.astype(np.float32) if n else a) for n, a in inputs],
                                    onnx_outputs, **attrs))
    if op == "cxGRU":
        # Y in the layout [S, N, D x H].
        want[0] = want[0].transpose(0, 2, 1, 3).reshape(steps, batch, d * hidden)
        attrs.update(input_layout="snc", output_layout="snc")
        outputs = [("y", [steps, batch, d * hidden]), ("yh", [d, batch, hidden])]
    else:
        outputs = onnx_outputs
    m, feeds = recurrent_model(op, x, inputs, outputs, **attrs)
    status, error, got = S.run(m, feeds, infer=op == "GRU", log_level=0)
    assert status == 0, error
    for (name, _), ref in zip(outputs, want):
        assert got[name].dtype == np.float16
        np.testing.assert_allclose(got[name].astype(np.float32).reshape(ref.shape), ref,
                                   rtol=2e-3, atol=2e-3, err_msg=name)


def cx_lstm_model(x, w, r, b, outputs, **attrs):
    node = helper.make_node("cxLSTM", ["x", "w", "r", "b"], [n for n, _ in outputs], **attrs)
    feeds = {"x": x, "w": w, "r": r, "b": b}
    g = helper.make_graph([node], "g", [vi(n, F32, list(a.shape)) for n, a in feeds.items()],
                          [vi(n, F32, d) for n, d in outputs])
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), feeds


@pytest.mark.parametrize("layout,direction", [("sbnc", "forward"), ("sbnc", "bidirectional"),
                                              ("(sn)c", "bidirectional"), ("snc", "bidirectional")])
def test_cx_lstm_lays_the_lstm_result_out(layout, direction):
    """"sbnc" is ONNX Runtime's Y [S, D, N, P] itself; "snc" and "(sn)c" put
    each batch entry's directions side by side."""
    d = 2 if direction == "bidirectional" else 1
    steps, batch, size, hidden = 3, 2, 4, 5
    x = RNG.standard_normal((steps, batch, size)).astype(np.float32)
    w, r = weights(d, 4, hidden, size), weights(d, 4, hidden, hidden)
    b = (RNG.standard_normal((d, 8 * hidden)) * 0.3).astype(np.float32)
    onnx_y = ort_run(*recurrent_model("LSTM", x, [("w", w), ("r", r), ("b", b)],
                                      [("y", [steps, d, batch, hidden])], hidden_size=hidden,
                                      direction=direction))[0]
    want = onnx_y if layout == "sbnc" else onnx_y.transpose(0, 2, 1, 3)
    dims = {"sbnc": [steps, d, batch, hidden], "(sn)c": [steps * batch, d * hidden, 1, 1],
            "snc": [steps, batch, d * hidden]}[layout]
    m, feeds = cx_lstm_model(x, w, r, b, [("y", dims)], hidden_size=hidden,
                             direction=direction, output_layout=layout)
    for setting, tol in ((1, 1e-5), (10, HALF_ATOL)):
        status, error, got = S.run(m, half(feeds) if setting == 10 else feeds, setting=setting,
                                   infer=False, log_level=0)
        assert status == 0, error
        assert list(got["y"].shape) == dims
        np.testing.assert_allclose(got["y"].astype(np.float32).ravel(), want.ravel(), rtol=tol,
                                   atol=tol)


@pytest.mark.parametrize("op,gates,activations", [("GRU", 3, ["Sigmoid", "Tanh"]), ("LSTM", 4, ["Sigmoid", "Tanh", "Tanh"]),
                                                   # The names in any case, as ONNX Runtime takes them.
                                                   ("GRU", 3, ["sigmoid", "TANH"]),
                                                   ("LSTM", 4, ["sigmoid", "tanh", "Tanh"])])
def test_a_bidirectional_layer_given_the_default_activations_of_both_directions_runs(op, gates, activations):
    steps, batch, size, hidden, d = 3, 1, 4, 5, 2
    x = RNG.standard_normal((steps, batch, size)).astype(np.float32)
    inputs = [("w", weights(d, gates, hidden, size)), ("r", weights(d, gates, hidden, hidden))]
    outputs = [("y", [steps, d, batch, hidden])]
    attrs = dict(hidden_size=hidden, direction="bidirectional", activations=activations * 2)
    want = ort_run(*recurrent_model(op, x, inputs, outputs, **attrs))[0]
    m, feeds = recurrent_model(op, x, inputs, outputs, **attrs)
    status, error, got = S.run(m, half(feeds), setting=10, infer=False, log_level=0)
    assert status == 0, error
    np.testing.assert_allclose(got["y"].astype(np.float32).ravel(), want.ravel(), rtol=HALF_ATOL, atol=HALF_ATOL)


# (operator, attributes, inputs, message): forms the recurrent kernels refuse.
def _refusal_cases():
    x1 = np.zeros((2, 1, 3), np.float32)
    w3, r3 = np.zeros((1, 6, 3), np.float32), np.zeros((1, 6, 2), np.float32)
    w4, r4 = np.zeros((1, 8, 3), np.float32), np.zeros((1, 8, 2), np.float32)
    gru = [("w", w3), ("r", r3)]
    lstm = [("w", w4), ("r", r4)]
    return [
        ("GRU", x1, {"clip": 0.5}, gru,
         "GRU: a clip of 0.5 is not supported; the gates are computed without one"),
        # A clip of either sign: the gates take none.
        ("GRU", x1, {"clip": -0.5}, gru,
         "GRU: a clip of -0.5 is not supported; the gates are computed without one"),
        ("GRU", x1, {"activations": ["Relu", "Relu"]}, gru,
         "GRU: activations [Relu, Relu] are not supported; the gates are computed with "
         "[Sigmoid, Tanh]"),
        ("GRU", x1, {}, gru + [("", None), ("l", np.array([1], np.int32))],
         "Lstm: Invalid sequence_lens of 1. Must equals 2"),
        ("GRU", x1, {"direction": "Forward"}, gru,
         "Lstm: Invalid direction of Forward. Must be a string in ['forward', 'reverse', "
         "'bidirectional']"),
        ("LSTM", x1, {}, lstm + [("", None)] * 4 + [("p", np.ones((1, 6), np.float32))],
         "Lstm: peepholes is not supported."),
        ("LSTM", x1, {"input_forget": 1}, lstm, "not supported input_forget=1 for now"),
    ]


@pytest.mark.parametrize("op,x,attrs,inputs,message", _refusal_cases(),
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(_refusal_cases())])
def test_forms_the_recurrent_kernels_refuse(op, x, attrs, inputs, message):
    hidden = 2
    d = 2 if attrs.get("direction") == "bidirectional" else 1
    m, feeds = recurrent_model(op, x, inputs, [("y", [x.shape[0], d, x.shape[1], hidden])],
                               hidden_size=hidden, **attrs)
    status, error, _ = S.run(m, half(feeds), setting=10, infer=False, log_level=0)
    assert (status, error) == (1, message)


def _float16_build_errors(model, target, channels):
    lib = S._LIB
    config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type = target, "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0] * channels], [[1] * channels], \
        [list(range(channels))]
    out.onnx_model = model.SerializeToString()
    return lib.build(config, norm, out), list(lib.last_errors())


def _dropout_gru():
    h, i = 16, 8
    inits = [numpy_helper.from_array(np.full((1, 3 * h, i), 0.1, np.float32), "w"),
             numpy_helper.from_array(np.full((1, 3 * h, h), 0.1, np.float32), "r")]
    node = helper.make_node("cxGRU", ["x", "w", "r"], ["y", "h"], hidden_size=h, input_layout="snc",
                            output_layout="snc", has_dropout=1)
    g = helper.make_graph([node], "g", [vi("x", TensorProto.FLOAT, [5, 1, i])], [vi("y", TensorProto.FLOAT, [5, 1, h]), vi("h", TensorProto.FLOAT, [1, 1, h])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), i


def _clipped_gru():
    h, i = 3, 4
    inits = [numpy_helper.from_array(np.full((1, 3 * h, i), 0.1, np.float32), "w"),
             numpy_helper.from_array(np.full((1, 3 * h, h), 0.1, np.float32), "r")]
    node = helper.make_node("GRU", ["x", "w", "r"], ["y"], hidden_size=h, clip=0.5)
    g = helper.make_graph([node], "g", [vi("x", TensorProto.FLOAT, [5, 1, i])], [vi("y", TensorProto.FLOAT, [5, 1, 1, h])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), i


def _coupled_lstm():
    h, i = 3, 4
    inits = [numpy_helper.from_array(np.full((1, 4 * h, i), 0.1, np.float32), "w"),
             numpy_helper.from_array(np.full((1, 4 * h, h), 0.1, np.float32), "r")]
    node = helper.make_node("LSTM", ["x", "w", "r"], ["y"], hidden_size=h, input_forget=1)
    g = helper.make_graph([node], "g", [vi("x", TensorProto.FLOAT, [5, 1, i])], [vi("y", TensorProto.FLOAT, [5, 1, 1, h])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), i


@pytest.mark.parametrize("make, target, why", [
    *((_dropout_gru, t, 'cxGRU "cxGRU": dropout is not supported') for t in ("CORVU Lite", "CORVU v2", "CORVU T3",
                                                                                "CORVU T4")),
    (_coupled_lstm, "CORVU T4", "not supported input_forget=1 for now"),
    *((_clipped_gru, t, "GRU: a clip of 0.5 is not supported; the gates are computed without one")
      for t in ("CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4")),
])
def test_a_build_refuses_a_recurrent_form_its_host_run_would_stop_at(make, target, why):
    # The layer left to the CPU is refused by the build in the run's words,
    # not by a host run stopping at it.
    model, channels = make()
    status, errors = _float16_build_errors(model, target, channels)
    assert status != 0 and errors, errors
    assert errors[0] == ("{}, which the {} model leaves to the CPU: its kernel does not take the layer (output "
                         "'y') as it stands, so the compiled model could not run".format(why, target)), errors


def test_an_lstm_of_peepholes_without_values_runs_as_one_without():
    # P of no elements stands for no peepholes.
    steps, batch, size, hidden = 3, 1, 4, 2
    x = RNG.standard_normal((steps, batch, size)).astype(np.float32)
    lstm = [("w", weights(1, 4, hidden, size)), ("r", weights(1, 4, hidden, hidden))]
    outputs = [("y", [steps, 1, batch, hidden])]
    want = run_float16(*recurrent_model("LSTM", x, lstm, outputs, hidden_size=hidden), infer=False)["y"]
    m, feeds = recurrent_model("LSTM", x, lstm + [("", None)] * 4 + [("p", np.zeros((0,), np.float32))], outputs,
                               hidden_size=hidden)
    np.testing.assert_array_equal(run_float16(m, feeds, infer=False)["y"], want)

