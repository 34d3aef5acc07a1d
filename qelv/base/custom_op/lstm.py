"""cxLSTM and cxGRU: the recurrent custom operators on the host.

``lstm_shape_infer`` gives the output shapes of a node, ``lstm_infer`` its
outputs. The registry holds both functions under both types; a node is an
LSTM exactly when its type is "cxLSTM", any other type is computed as a GRU
(no cell state, one output less).

Layouts name the axes outermost first: ``s`` time step, ``n`` batch, ``c``
channels, ``b`` direction; parentheses merge axes into one.

- "snc": X [S, N, input width]; Y [S, N, D x P], the directions side by side
  on the channel axis, forward first.
- "(sn)c": X [S x N, input width] (S from ``sequence_size``, N from
  ``batch_size``); Y [S x N, D x P, 1, 1], row s N + n holding batch entry n of
  step s with the directions side by side, forward first.
- "sbnc" (Y only): [S, D, N, P], the standard ONNX layout; a node without an
  output layout gets it too.
- "snhw" (X only): [S, N, h, w], one h x w plane of features per step and
  batch entry (input width h x w).

D is 2 for "bidirectional", else 1; P is ``proj_size`` when positive, else
``hidden_size``. The final states are Y_h [D, N, P] and Y_c [D, N, H].

``lstm_infer`` brings X to [S, N, C], computes the node in one of three
branches and brings Y to the node's output layout:

- the host simulation (``caffe_lstm_forward`` per direction) for a cxLSTM
  node with a true ``has_dropout``, or for every node while ``Use_Debug_Simu``
  is on and the quantiser's table has entries (then with fake quantisation of
  each step's hidden output, the projection weights and the projected output);
- a PyTorch ``nn.LSTM`` loaded with the node's weights for a node with a
  projection;
- otherwise the standard ONNX LSTM or GRU in a one-node model on ONNX Runtime.

ONNX Runtime and PyTorch are loaded only when their branch runs.
"""

import collections
import threading

import numpy as np
import onnx
from onnx import helper, numpy_helper
from qelv.api import fake_quant
# The logistic function and the hyperbolic tangent formed through it, shared
# with the element-wise activations.
from qelv.base.custom_op.gelu import sigmoid, tanh

__all__ = [
    "lstm_infer", "lstm_shape_infer", "gen_onnx", "iofc2ifco", "iofc2ifoc", "sigmoid", "tanh",
    "makeQuantTable", "caffe_lstm_forward", "Use_Debug_Simu", "Is_Qnt",
]

# With this switch on, every node of a graph whose quantisation table has
# entries is computed by the host simulation with fake quantisation.
Use_Debug_Simu = False
# Whether the host simulation fake-quantises when it is asked to.
Is_Qnt = True

# Attributes that only the custom operators carry; the standard LSTM and GRU
# of operator set 12 do not define them.
_CUSTOM_ONLY = ("input_layout", "output_layout", "has_dropout", "batch_size", "sequence_size",
                "proj_size", "has_projections")

_INPUT_LAYOUTS = ("snc", "(sn)c", "snhw")
_OUTPUT_LAYOUTS = ("snc", "(sn)c", "sbnc")


def makeQuantTable(dtype="int8", qmethod="layer", min=None, max=None, scale=None, zero_point=None,
                   ori_min=None, ori_max=None):
    """One quantisation-table entry for fake quantisation; the defaults are an
    int8 per-layer grid of step 0.007874 around zero."""
    return {
        "dtype": dtype,
        "qmethod": qmethod,
        "min": [0.0] if min is None else min,
        "max": [0.0] if max is None else max,
        "scale": [0.007874] if scale is None else scale,
        "zero_point": [0] if zero_point is None else zero_point,
        "ori_min": [0.0] if ori_min is None else ori_min,
        "ori_max": [0.0] if ori_max is None else ori_max,
    }


# ------------------------------------------------------------------ contract


def _directions(direction):
    return 2 if direction == "bidirectional" else 1


def _layout_error(node, which, layout, known):
    return ValueError("{} node '{}': {} {!r} is not one of {}".format(
        node.op_type, node.name, which, layout, ", ".join('"%s"' % k for k in known)))


def lstm_shape_infer(ir, node, in_shapes):
    """[Y, Y_h, Y_c] for cxLSTM, [Y, Y_h] for any other type."""
    direction = ir.get_attr(node, "direction")
    hidden_size = ir.get_attr(node, "hidden_size")
    proj_size = ir.get_attr(node, "proj_size")
    D = _directions(direction)
    P = hidden_size if not proj_size or proj_size <= 0 else proj_size
    if P is None:
        raise ValueError("{} node '{}' carries no hidden_size".format(node.op_type, node.name))
    i_layout = ir.get_attr(node, "input_layout")
    o_layout = ir.get_attr(node, "output_layout")
    x_shape = in_shapes[0]
    if i_layout in ("snc", "snhw"):
        S, N = x_shape[0], x_shape[1]
    elif i_layout == "(sn)c":
        S = ir.get_attr(node, "sequence_size")
        if not S:
            raise ValueError("{} node '{}': the input layout \"(sn)c\" needs a positive sequence_size".format(
                node.op_type, node.name))
        N = int(x_shape[0] / S) if x_shape[0] is not None else None
    else:
        raise _layout_error(node, "input_layout", i_layout, _INPUT_LAYOUTS)
    C = D * P
    if o_layout == "snc":
        Y = [S, N, C]
    elif o_layout == "(sn)c":
        Y = [S * N if S is not None and N is not None else None, C, 1, 1]
    elif o_layout in ("sbnc", None):
        Y = [S, D, N, P]
    else:
        raise _layout_error(node, "output_layout", o_layout, _OUTPUT_LAYOUTS)
    Y_h = [D, N, P]
    Y_c = [D, N, hidden_size]
    if node.op_type == "cxLSTM":
        return [Y, Y_h, Y_c]
    return [Y, Y_h]


# ------------------------------------------------------------------ gate order


def _reorder(iofc, blocks):
    out = []
    for data in iofc:
        shape = data.shape
        if len(shape) == 2:
            h = int(shape[0] / 4)
            parts = data.reshape(4, h, shape[1])
            out.append(np.vstack([parts[b] for b in blocks]))
        elif len(shape) == 1:
            h = int(shape[0] / 4)
            parts = data.reshape(4, h)
            out.append(np.vstack([parts[b] for b in blocks]).reshape(-1))
    return out


def iofc2ifco(iofc):
    """Gate blocks from the ONNX order i, o, f, c to PyTorch's i, f, c, o, for
    each 2-D weight or 1-D bias of ``iofc`` (other ranks are skipped)."""
    return _reorder(iofc, (0, 2, 3, 1))


def iofc2ifoc(iofc):
    """Gate blocks from i, o, f, c to the host simulation's i, f, o, c."""
    return _reorder(iofc, (0, 2, 1, 3))


# ------------------------------------------------------------------ one-node model


def _tensor_type(array):
    return helper.np_dtype_to_tensor_dtype(np.asarray(array).dtype)


def gen_onnx(node, inputs, inputs_is_const, outputs, name):
    """A checked, shape-inferred model of operator set 12 holding ``node``
    alone: every given and named input a graph input (the constant ones also
    initializers), every named output a graph output shaped like its
    template."""
    graph = onnx.GraphProto()
    graph.name = name
    graph.node.append(node)
    for i, array in enumerate(inputs):
        if array is None:
            continue
        in_name = node.input[i]
        if in_name == "":
            continue
        array = np.asarray(array)
        elem = _tensor_type(array)
        graph.input.append(helper.make_tensor_value_info(name=in_name, elem_type=elem, shape=array.shape))
        if inputs_is_const[i]:
            graph.initializer.append(numpy_helper.from_array(array, in_name))
    for i, array in enumerate(outputs):
        out_name = node.output[i]
        if out_name == "":
            continue
        graph.output.append(helper.make_tensor_value_info(name=out_name, elem_type=_tensor_type(array),
                                                          shape=array.shape))
    opset = onnx.OperatorSetIdProto()
    opset.version = 12
    model = helper.make_model(graph, producer_name="zq", opset_imports=[opset])
    # An IR version that operator set 12 and every supported runtime accept.
    model.ir_version = 7
    model = onnx.shape_inference.infer_shapes(model)
    onnx.checker.check_model(model)
    return model


def _session_key(onnx_node, X, X_is_const, threads):
    """What a runtime-branch session is built from, its constants' values
    apart: the node, each input's shape, type and constness, the threads."""
    inputs = tuple(None if a is None else (np.shape(a), np.asarray(a).dtype.str, bool(c))
                   for a, c in zip(X, X_is_const))
    return onnx_node.SerializeToString(), inputs, threads


def _const_bytes(X, X_is_const):
    return [np.ascontiguousarray(a).reshape(-1).view(np.uint8) if c and a is not None else None
            for a, c in zip(X, X_is_const)]


class _Sessions:
    """The runtime-branch sessions of a graph IR's recurrent nodes, the
    latest ``LIMIT`` kept. The calibration and the MMSE search run a layer
    again and again with the same node, shapes and constants (only its
    inputs' values change): its session is built once instead of once per
    run (the model's serialisation, shape inference, check and the
    session's start took ten times the run of a CAPTCHA model's LSTM). A
    session is taken again only for constants equal byte for byte to those
    it was built with, so it computes what a new one would."""

    LIMIT = 4

    def __init__(self, keeps=True):
        self.keeps = keeps
        self.entries = collections.OrderedDict()
        self.lock = threading.Lock()

    def find(self, key, X, X_is_const):
        with self.lock:
            entry = self.entries.get(key)
            if entry is None:
                return None
            consts, sess = entry
            for kept, now in zip(consts, _const_bytes(X, X_is_const)):
                if kept is not None and not np.array_equal(kept, now):
                    return None
            self.entries.move_to_end(key)
            return sess

    def keep(self, key, X, X_is_const, sess):
        if not self.keeps:
            return
        consts = [None if a is None else a.copy() for a in _const_bytes(X, X_is_const)]
        with self.lock:
            self.entries[key] = (consts, sess)
            self.entries.move_to_end(key)
            while len(self.entries) > self.LIMIT:
                self.entries.popitem(last=False)


def _sessions_of(ir):
    """The kept sessions of ``ir`` (they end with it); none kept without an
    IR object to hold them."""
    sessions = getattr(ir, "_recurrent_sessions", None) if ir is not None else None
    if sessions is None:
        sessions = _Sessions(keeps=ir is not None)
        if ir is not None:
            try:
                ir._recurrent_sessions = sessions
            except AttributeError:
                sessions.keeps = False
    return sessions


def _runtime_branch(ir, node, is_lstm, direction, seq, bs, hidden_size, X, X_is_const, inputs_feed):
    import onnxruntime as rt

    onnx_node = helper.make_node("LSTM" if is_lstm else "GRU", inputs=list(node.input), outputs=list(node.output))
    for attr in node.attribute:
        if attr.name not in _CUSTOM_ONLY:
            onnx_node.attribute.append(attr)
    D = _directions(direction)
    out_shape = [seq, D, bs, hidden_size]
    outputs = [np.zeros(out_shape).astype(np.float32)]
    for _ in node.output[1:]:
        outputs.append(np.zeros(out_shape[1:]).astype(np.float32))
    from qelv.api.thread_counts import SMALL_WORK, runtime_threads

    input_size = int(np.prod(np.shape(X[0])[2:]))
    gates = 4 if is_lstm else 3
    # A session of its own pool takes longer to start and to stop than a
    # small layer's run; the calibration and the MMSE search run such a
    # layer once per sample and candidate.
    small = seq * bs * D * gates * hidden_size * (input_size + hidden_size) < SMALL_WORK
    threads = 1 if small else runtime_threads()
    key = _session_key(onnx_node, X, X_is_const, threads)
    sessions = _sessions_of(ir)
    sess = sessions.find(key, X, X_is_const)
    if sess is None:
        model = gen_onnx(onnx_node, inputs=X, inputs_is_const=X_is_const, outputs=outputs, name="infer")
        sess_opts = rt.SessionOptions()
        sess_opts.log_severity_level = 3
        from qelv.api.thread_counts import set_runtime_threads

        set_runtime_threads(sess_opts, threads)
        if sessions.keeps:
            # A kept session's pool waits asleep between its runs, not busily
            # beside the other layers' sessions.
            sess_opts.add_session_config_entry("session.intra_op.allow_spinning", "0")
        sess = rt.InferenceSession(model.SerializeToString(), sess_options=sess_opts)
        sessions.keep(key, X, X_is_const, sess)
    # The model gives the named outputs only: back to their positions.
    outs = [None] * len(node.output)
    named = [i for i, name in enumerate(node.output) if name]
    for i, array in zip(named, sess.run(None, inputs_feed)):
        outs[i] = array
    return outs


# ------------------------------------------------------------------ PyTorch branch


def _torch_branch(node, X, input_size, hidden_size, proj_size, direction):
    import torch

    if node.op_type != "cxLSTM":
        raise ValueError("{} node '{}': a projection of the hidden state (proj_size {}) exists only for an "
                         "LSTM".format(node.op_type, node.name, proj_size))
    has_bias = len(X) > 3 and X[3] is not None
    bidirectional = direction == "bidirectional"
    D = _directions(direction)
    lstm = torch.nn.LSTM(input_size, hidden_size, proj_size=proj_size, bias=has_bias, bidirectional=bidirectional)
    H4 = 4 * hidden_size

    def tensor(array):
        return torch.from_numpy(np.ascontiguousarray(array))

    for d in range(D):
        W, R = X[1][d], X[2][d]
        if has_bias:
            Wb, Rb = X[3][d][:H4], X[3][d][H4:]
            params = iofc2ifco([W, R, Wb, Rb]) + [X[8][d]]
        else:
            params = iofc2ifco([W, R]) + [X[8][d]]
        for k, array in enumerate(params):
            lstm.all_weights[d][k].data = tensor(array)
    x = X[0][::-1] if direction == "reverse" else X[0]
    with torch.no_grad():
        if len(X) > 6 and X[5] is not None and X[6] is not None:
            Y, (Y_h, Y_c) = lstm(tensor(x), (tensor(X[5]), tensor(X[6])))
        else:
            Y, (Y_h, Y_c) = lstm(tensor(x))
    Y = Y.detach().numpy()
    if direction == "reverse":
        Y = Y[::-1]
    S, N = Y.shape[0], Y.shape[1]
    Y = np.ascontiguousarray(Y.reshape(S, N, D, -1).transpose(0, 2, 1, 3))
    outs = [Y]
    if len(node.output) > 1:
        outs.append(Y_h.detach().numpy())
    if len(node.output) > 2:
        outs.append(Y_c.detach().numpy())
    return outs


# ------------------------------------------------------------------ host simulation


def _quant_tab(ir):
    """The quantisation table that the quantiser fills for ``ir`` (empty when
    no quantiser works on it)."""
    table = getattr(ir, "quant_tab", None)
    return table if table is not None else {}


def caffe_lstm_forward(ir, node, inputs, X, W, R, Wb, Rb, indicator, Proj, hidden_size, has_proj=False,
                       judge_simu_accuracy=False, h_0=None, c_0=None):
    """One direction of an LSTM over the whole sequence, step by step.

    ``X`` is [T, N, I]; ``W`` [4H, I], ``R`` [4H, P], ``Wb`` and ``Rb`` 4H
    values, all with the gate blocks in the order i, f, o, c; ``Proj`` [P, H]
    when ``has_proj``. ``h_0`` [N, P] and ``c_0`` [N, H] are the initial
    states (zeros when not given). With ``judge_simu_accuracy`` (and
    ``Is_Qnt``) each step's hidden output and projected output are
    fake-quantised by the default entry of ``makeQuantTable`` and the
    projection weights by the quantiser's entry for the node's input 8; the
    gates and the cell state stay in floating point. ``inputs`` and
    ``indicator`` are not read.

    Returns (every step's output [T, N, P], the last one [N, P], the last
    cell state [N, H]), all float32.
    """
    quantise = Is_Qnt and judge_simu_accuracy
    quant_tab = _quant_tab(ir) if quantise else None
    H = hidden_size
    P = Proj.shape[0] if has_proj else H
    T, N = X.shape[0], X.shape[1]
    if T == 0:
        raise ValueError("{} node '{}': the input sequence has no time step".format(node.op_type, node.name))
    cell_data = np.zeros((T, N, H), dtype=np.float32)
    top_h = np.zeros((T, N, P), dtype=np.float32)
    h_prev = np.zeros((N, P), dtype=np.float32) if h_0 is None else np.asarray(h_0, dtype=np.float32)
    c_prev = np.zeros((N, H), dtype=np.float32) if c_0 is None else np.asarray(c_0, dtype=np.float32)
    pre_gate_data = np.matmul(X, W.T) + np.asarray(Wb).reshape(1, -1)
    for t in range(T):
        pre_gate = pre_gate_data[t] + (np.matmul(h_prev, R.T) + Rb)
        gates = pre_gate.reshape(N, 4, H)
        i_gate = sigmoid(gates[:, 0])
        f_gate = sigmoid(gates[:, 1])
        o_gate = sigmoid(gates[:, 2])
        c_gate = tanh(gates[:, 3])
        cell_data[t] = f_gate * c_prev + i_gate * c_gate
        temp_h = o_gate * tanh(cell_data[t])
        if quantise:
            temp_h = fake_quant.fake_tensor(temp_h, makeQuantTable())
            if has_proj:
                Proj = fake_quant.fake_tensor(Proj, quant_tab[node.input[8]])
        if has_proj:
            proj = np.matmul(temp_h, Proj.T)
            if quantise:
                proj = fake_quant.fake_tensor(proj, makeQuantTable())
            top_h[t] = proj
        else:
            top_h[t] = temp_h
        h_prev, c_prev = top_h[t], cell_data[t]
    return top_h, top_h[T - 1], cell_data[T - 1]


def _simulation_run(ir, node, X, d, reverse, hidden_size, has_proj, judge_simu_accuracy):
    """One run of the host simulation over direction slot ``d``; the output
    sequence comes back in input order."""
    X_ = X[0][::-1] if reverse else X[0]
    H4 = 4 * hidden_size
    W_, R_ = X[1][d], X[2][d]
    if len(X) > 3 and X[3] is not None:
        Wb_, Rb_ = X[3][d][:H4], X[3][d][H4:]
    else:
        Wb_ = Rb_ = np.zeros(H4, dtype=np.float32)
    Proj = X[8][d] if has_proj else None
    h_0 = c_0 = None
    if len(X) > 6 and X[5] is not None and X[6] is not None:
        h_0, c_0 = X[5][d], X[6][d]
    W, R, Wb, Rb = iofc2ifoc([W_, R_, Wb_, Rb_])
    out_seq, Y_h, Y_c = caffe_lstm_forward(ir, node, X, X_, W, R, Wb, Rb, X[1], Proj, hidden_size, has_proj,
                                           judge_simu_accuracy, h_0, c_0)
    if reverse:
        out_seq = out_seq[::-1]
    return out_seq, Y_h, Y_c


def _simulation_branch(ir, node, X, hidden_size, direction, has_proj, judge_simu_accuracy, seq, bs):
    if node.op_type != "cxLSTM":
        raise ValueError("{} node '{}': the host simulation computes LSTM nodes only".format(
            node.op_type, node.name))
    if direction in ("forward", "reverse"):
        runs = [_simulation_run(ir, node, X, 0, direction == "reverse", hidden_size, has_proj,
                                judge_simu_accuracy)]
    elif direction == "bidirectional":
        runs = [_simulation_run(ir, node, X, d, d == 1, hidden_size, has_proj, judge_simu_accuracy)
                for d in (0, 1)]
    else:
        raise ValueError("{} node '{}': direction {!r} is not one of \"forward\", \"reverse\", "
                         "\"bidirectional\"".format(node.op_type, node.name, direction))
    out_seq = np.concatenate([r[0].reshape(seq, 1, bs, -1) for r in runs], axis=1)
    outs = [out_seq]
    if len(node.output) > 1:
        outs.append(np.stack([r[1] for r in runs]))
    if len(node.output) > 2:
        outs.append(np.stack([r[2] for r in runs]))
    return outs


# ------------------------------------------------------------------ entry


def to_output_layout(Y, o_layout, num_directions, bs):
    """The branch's [S, D, N, C] sequence in the node's output layout (as it
    stands without one)."""
    S = Y.shape[0]
    if o_layout == "snc":
        return Y.transpose(0, 2, 1, 3).reshape(S, bs, -1)
    if o_layout == "(sn)c":
        # Batch entry n of step s takes row s N + n with its directions side
        # by side: the direction axis goes behind the batch before merging.
        return Y.transpose(0, 2, 1, 3).reshape(S * bs, -1, 1, 1)
    if o_layout == "sbnc":
        return Y.reshape(S, num_directions, bs, -1)
    return Y


def lstm_infer(ir, node, inputs):
    """The outputs of a cxLSTM or cxGRU node, in the order of ``node.output``:
    Y in the node's output layout, then Y_h and (for cxLSTM) Y_c; an output
    with an empty name gets no entry."""
    is_lstm = node.op_type == "cxLSTM"
    hidden_size = ir.get_attr(node, "hidden_size")
    direction = ir.get_attr(node, "direction")
    i_layout = ir.get_attr(node, "input_layout")
    o_layout = ir.get_attr(node, "output_layout")
    has_dropout = ir.get_attr(node, "has_dropout") if is_lstm else False
    num_directions = _directions(direction)
    x_shape = np.shape(inputs[0])
    seq = x_shape[0]
    if i_layout == "snc":
        seq, bs, input_size = x_shape[0], x_shape[1], x_shape[2]
    elif i_layout == "(sn)c":
        seq = ir.get_attr(node, "sequence_size")
        bs = ir.get_attr(node, "batch_size")
        input_size = x_shape[1]
    elif i_layout == "snhw":
        bs, input_size = x_shape[1], int(np.prod(x_shape[2:]))
    else:
        raise _layout_error(node, "input_layout", i_layout, _INPUT_LAYOUTS)
    if o_layout is not None and o_layout not in _OUTPUT_LAYOUTS:
        raise _layout_error(node, "output_layout", o_layout, _OUTPUT_LAYOUTS)
    proj_size = ir.get_attr(node, "proj_size")
    has_proj = proj_size is not None and proj_size > 0

    X, X_is_const, inputs_feed = [], [], {}
    for i, v in enumerate(inputs):
        if i == 0:
            v = np.asarray(v).reshape([seq, bs, -1])
        X.append(v)
        k = node.input[i]
        if k in ir.consts:
            X_is_const.append(True)
        else:
            X_is_const.append(False)
            if v is not None:
                inputs_feed[k] = v

    judge_simu_accuracy = bool(Use_Debug_Simu and len(_quant_tab(ir)) > 0)
    if has_dropout or (Use_Debug_Simu and judge_simu_accuracy):
        outs = _simulation_branch(ir, node, X, hidden_size, direction, has_proj, judge_simu_accuracy, seq, bs)
    elif has_proj:
        outs = _torch_branch(node, X, input_size, hidden_size, proj_size, direction)
    else:
        outs = _runtime_branch(ir, node, is_lstm, direction, seq, bs, hidden_size, X, X_is_const, inputs_feed)
    if outs[0] is not None:
        outs[0] = to_output_layout(outs[0], o_layout, num_directions, bs)
    # One array per named output, in output order: an omitted optional output
    # (an empty name) has no tensor.
    return [array for array, name in zip(outs, node.output) if name]
