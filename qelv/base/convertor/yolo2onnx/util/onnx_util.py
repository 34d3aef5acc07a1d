"""Darknet networks to ONNX: a reader of Darknet's network description
(".cfg") and weights files and an ONNX graph builder.

``DarkNetParser.parse_cfg_file`` reads the description into an ordered list
of layer records; ``GraphBuilderONNX.build_onnx_graph`` walks them, reads the
weights in Darknet's order and returns an ONNX model (opset 12) with one
input "000_net" (N, C, H, W from the [net] section) and one output per
network output: the input of each [yolo] or [region] layer, or the last
layer when the network has none.

The layers read: net, convolutional (with batch normalisation, groups and
the activations linear, leaky, relu, relu6, logistic, tanh, mish, swish),
maxpool, avgpool, route (with groups/group_id), shortcut, upsample, dropout,
yolo and region. Any other section, or a setting that changes what these
layers compute and is not read, is refused with an error naming the layer.
"""

import io

import numpy as np

from qelv.api.qelv_utils import open_regular

_OPSET = 12

# Settings of each layer kind that the builder reads or that do not change
# the inference result; any other setting is refused.
_KNOWN_KEYS = {
    "net": None,  # training settings are many and irrelevant for inference
    "convolutional": {"batch_normalize", "filters", "size", "stride", "pad", "padding", "activation", "groups",
                      "stride_x", "stride_y"},
    "maxpool": {"size", "stride", "padding", "stride_x", "stride_y"},
    "avgpool": set(),
    "route": {"layers", "groups", "group_id"},
    "shortcut": {"from", "activation"},
    "upsample": {"stride"},
    "dropout": {"probability"},
    "yolo": None,
    "region": None,
}

_ACTIVATIONS = ("linear", "leaky", "relu", "relu6", "logistic", "tanh", "mish", "swish")


class DarknetError(ValueError):
    """A Darknet description or weights file that cannot be converted."""


class DarkNetParser:
    """Reader of a Darknet network description."""

    def parse_cfg_file(self, cfg_file_path):
        """The layers of the description as a list of (kind, settings) in file
        order; the first is the [net] section."""
        with io.TextIOWrapper(open_regular(cfg_file_path, read_as="source model"), encoding="utf-8",
                              errors="replace") as f:
            lines = f.readlines()
        layers = []
        for lineno, raw in enumerate(lines, 1):
            line = raw.split("#", 1)[0].split(";", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                if not line.endswith("]") or len(line) < 3:
                    raise DarknetError("{}:{}: malformed section header '{}'".format(cfg_file_path, lineno, line))
                kind = line[1:-1].strip().lower()
                if kind == "network":
                    kind = "net"
                layers.append((kind, {}, lineno))
                continue
            if "=" not in line:
                raise DarknetError("{}:{}: expected 'key=value', got '{}'".format(cfg_file_path, lineno, line))
            if not layers:
                raise DarknetError("{}:{}: setting before the first section".format(cfg_file_path, lineno))
            key, value = line.split("=", 1)
            layers[-1][1][key.strip()] = value.strip()
        if not layers or layers[0][0] != "net":
            raise DarknetError("{}: the description must begin with a [net] section".format(cfg_file_path))
        for kind, settings, lineno in layers:
            if kind not in _KNOWN_KEYS:
                raise DarknetError("{}:{}: the Darknet layer [{}] is not supported".format(cfg_file_path, lineno, kind))
            known = _KNOWN_KEYS[kind]
            if known is not None:
                unknown = sorted(set(settings) - known)
                if unknown:
                    raise DarknetError("{}:{}: the setting(s) {} of the layer [{}] are not supported".format(
                        cfg_file_path, lineno, ", ".join(unknown), kind))
        return [(kind, settings) for kind, settings, _ in layers]


def _int(settings, key, default=None, layer=""):
    value = settings.get(key)
    if value is None:
        if default is None:
            raise DarknetError("layer {}: missing setting '{}'".format(layer, key))
        return default
    try:
        return int(value)
    except ValueError:
        raise DarknetError("layer {}: setting '{}={}' is not an integer".format(layer, key, value)) from None


class _Weights:
    """Sequential reader of a Darknet weights file."""

    def __init__(self, path):
        with open_regular(path, read_as="weights file") as f:
            data = f.read()
        if len(data) < 12:
            raise DarknetError("The weights file {} is too short for its header".format(path))
        major, minor, _ = np.frombuffer(data[:12], "<i4")
        offset = 12 + (8 if major * 10 + minor >= 2 else 4)
        if len(data) < offset:
            raise DarknetError("The weights file {} is too short for its header".format(path))
        self.path = path
        self.data = np.frombuffer(data[offset:], "<f4", count=(len(data) - offset) // 4)
        self.pos = 0

    def take(self, count, what):
        if self.pos + count > self.data.size:
            raise DarknetError("The weights file {} ends inside the {} (needs {} more values, has {})".format(
                self.path, what, count, self.data.size - self.pos))
        out = self.data[self.pos:self.pos + count].astype(np.float32)
        self.pos += count
        return out

    def left(self):
        return self.data.size - self.pos


class GraphBuilderONNX:
    """Builds the ONNX graph of a parsed Darknet network."""

    def __init__(self):
        self.has_custom_node = False
        self._nodes = []
        self._inits = []

    # -- small helpers -------------------------------------------------
    def _const(self, name, array):
        from onnx import numpy_helper

        self._inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def _node(self, op, inputs, output, **attrs):
        from onnx import helper

        self._nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def _activation(self, kind, x, name):
        if kind == "linear":
            return x
        if kind == "leaky":
            return self._node("LeakyRelu", [x], name, alpha=0.1)
        if kind == "relu":
            return self._node("Relu", [x], name)
        if kind == "relu6":
            return self._node("Clip", [x, self._const(name + "_lo", np.float32(0)),
                                       self._const(name + "_hi", np.float32(6))], name)
        if kind == "logistic":
            return self._node("Sigmoid", [x], name)
        if kind == "tanh":
            return self._node("Tanh", [x], name)
        if kind == "mish":
            sp = self._node("Softplus", [x], name + "_softplus")
            th = self._node("Tanh", [sp], name + "_tanh")
            return self._node("Mul", [x, th], name)
        if kind == "swish":
            sg = self._node("Sigmoid", [x], name + "_sigmoid")
            return self._node("Mul", [x, sg], name)
        raise DarknetError("layer {}: the activation '{}' is not supported".format(name, kind))

    # -- the network ---------------------------------------------------
    def build_onnx_graph(self, layer_configs, weights_file_path, verbose=False):
        """The ONNX model of ``layer_configs`` (from ``DarkNetParser``) with the
        weights of ``weights_file_path``."""
        from onnx import TensorProto, helper

        net = layer_configs[0][1]
        c = _int(net, "channels", 3, "net")
        h = _int(net, "height", None, "net")
        w = _int(net, "width", None, "net")
        if min(c, h, w) <= 0:
            raise DarknetError("[net]: channels, height and width must be positive, got {}x{}x{}".format(c, h, w))
        net_chw = (c, h, w)
        weights = _Weights(weights_file_path)
        inp = "000_net"
        # Per layer index: (tensor name, (C, H, W)).
        outs = []
        cur = (inp, (c, h, w))
        heads = []
        for idx, (kind, s) in enumerate(layer_configs[1:]):
            name = "{:03d}_{}".format(idx + 1, kind)
            x, (c, h, w) = cur
            if kind == "convolutional":
                cur = self._conv(name, s, x, c, h, w, weights)
            elif kind == "maxpool":
                cur = self._maxpool(name, s, x, c, h, w)
            elif kind == "avgpool":
                cur = (self._node("GlobalAveragePool", [x], name), (c, 1, 1))
            elif kind == "route":
                cur = self._route(name, s, idx, outs)
            elif kind == "shortcut":
                frm = _int(s, "from", None, name)
                j = idx + frm if frm < 0 else frm
                if not 0 <= j < len(outs):
                    raise DarknetError("layer {}: shortcut from layer {} that does not precede it".format(name, frm))
                src = outs[j]
                if src[1] != (c, h, w):
                    raise DarknetError("layer {}: shortcut from a tensor of shape {} onto {}".format(
                        name, src[1], (c, h, w)))
                y = self._node("Add", [x, src[0]], name + ("_add" if s.get("activation", "linear") != "linear" else ""))
                cur = (self._activation(s.get("activation", "linear"), y, name), (c, h, w))
            elif kind == "upsample":
                stride = _int(s, "stride", 2, name)
                if stride <= 0:
                    # Darknet takes a negative stride for a downsampling, which is not read.
                    raise DarknetError("layer {}: the upsampling stride must be positive, got {}".format(name, stride))
                scales = self._const(name + "_scales", np.array([1, 1, stride, stride], np.float32))
                roi = self._const(name + "_roi", np.array([], np.float32))
                cur = (self._node("Resize", [x, roi, scales], name, mode="nearest",
                                  coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
                       (c, h * stride, w * stride))
            elif kind == "dropout":
                cur = (x, (c, h, w))
            elif kind in ("yolo", "region"):
                heads.append(cur)
            outs.append(cur)
        if weights.left() != 0:
            raise DarknetError("The weights file {} holds {} values more than the network uses: it does not belong "
                               "to this description".format(weights_file_path, weights.left()))
        if not heads:
            heads = [cur]
        graph_outputs = []
        for name, (c, h, w) in heads:
            graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, c, h, w]))
        graph = helper.make_graph(
            self._nodes, "darknet", [helper.make_tensor_value_info(inp, TensorProto.FLOAT, [1] + list(net_chw))],
            graph_outputs, self._inits)
        model = helper.make_model(graph, producer_name="qelv.yolo2onnx",
                                  opset_imports=[helper.make_opsetid("", _OPSET)])
        model.ir_version = 7
        return model

    def _conv(self, name, s, x, c, h, w, weights):
        filters = _int(s, "filters", None, name)
        size = _int(s, "size", 1, name)
        stride = _int(s, "stride", 1, name)
        sy = _int(s, "stride_y", stride, name)
        sx = _int(s, "stride_x", stride, name)
        groups = _int(s, "groups", 1, name)
        pad = _int(s, "padding", 0, name)
        if _int(s, "pad", 0, name):
            pad = size // 2
        bn = _int(s, "batch_normalize", 0, name)
        act = s.get("activation", "logistic")
        if act not in _ACTIVATIONS:
            raise DarknetError("layer {}: the activation '{}' is not supported".format(name, act))
        if filters <= 0 or size <= 0 or sx <= 0 or sy <= 0 or groups <= 0 or c % groups or filters % groups:
            raise DarknetError("layer {}: invalid convolution (filters={}, size={}, stride={}, groups={}, "
                               "input channels={})".format(name, filters, size, stride, groups, c))
        bias = weights.take(filters, "biases of " + name)
        if bn:
            scale = weights.take(filters, "scales of " + name)
            mean = weights.take(filters, "rolling means of " + name)
            var = weights.take(filters, "rolling variances of " + name)
        kernel = weights.take(filters * (c // groups) * size * size, "weights of " + name)
        kernel = kernel.reshape(filters, c // groups, size, size)
        if bn:
            # Darknet normalises with eps 1e-6 added to the standard deviation
            # square root's argument: x_hat = (x - mean) / sqrt(var + .000001).
            k = scale / np.sqrt(var + 1e-6)
            kernel = kernel * k[:, None, None, None]
            bias = bias - mean * k
        wname = self._const(name + "_weights", kernel.astype(np.float32))
        bname = self._const(name + "_bias", bias.astype(np.float32))
        y = self._node("Conv", [x, wname, bname], name if act == "linear" else name + "_conv",
                       kernel_shape=[size, size], strides=[sy, sx], pads=[pad, pad, pad, pad], group=groups)
        oh = (h + 2 * pad - size) // sy + 1
        ow = (w + 2 * pad - size) // sx + 1
        if oh <= 0 or ow <= 0:
            raise DarknetError("layer {}: the convolution leaves no output for an input of {}x{}".format(name, h, w))
        return self._activation(act, y, name), (filters, oh, ow)

    def _maxpool(self, name, s, x, c, h, w):
        size = _int(s, "size", 2, name)
        stride = _int(s, "stride", size, name)
        sy = _int(s, "stride_y", stride, name)
        sx = _int(s, "stride_x", stride, name)
        padding = _int(s, "padding", size - 1, name)
        if size <= 0 or sx <= 0 or sy <= 0 or padding < 0:
            raise DarknetError("layer {}: invalid max pooling (size={}, stride={})".format(name, size, stride))
        # Darknet: output = (in + padding - size) / stride + 1 with the window
        # starting padding / 2 before the input.
        begin = padding // 2
        oh = (h + padding - size) // sy + 1
        ow = (w + padding - size) // sx + 1
        if oh <= 0 or ow <= 0:
            raise DarknetError("layer {}: the max pooling leaves no output for an input of {}x{}".format(name, h, w))
        end_h = (oh - 1) * sy + size - h - begin
        end_w = (ow - 1) * sx + size - w - begin
        y = self._node("MaxPool", [x], name, kernel_shape=[size, size], strides=[sy, sx],
                       pads=[begin, begin, max(0, end_h), max(0, end_w)])
        return y, (c, oh, ow)

    def _route(self, name, s, idx, outs):
        try:
            refs = [int(v) for v in s.get("layers", "").split(",") if v.strip()]
        except ValueError:
            raise DarknetError("layer {}: 'layers={}' is not a list of integers".format(name, s.get("layers"))) from None
        if not refs:
            raise DarknetError("layer {}: route without layers".format(name))
        srcs = []
        for r in refs:
            j = idx + r if r < 0 else r
            if not 0 <= j < len(outs):
                raise DarknetError("layer {}: route to layer {} that does not precede it".format(name, r))
            srcs.append(outs[j])
        hw = {src[1][1:] for src in srcs}
        if len(hw) != 1:
            raise DarknetError("layer {}: routed layers differ in height and width: {}".format(
                name, [src[1] for src in srcs]))
        c = sum(src[1][0] for src in srcs)
        h, w = srcs[0][1][1:]
        if len(srcs) == 1:
            y = self._node("Identity", [srcs[0][0]], name)
        else:
            y = self._node("Concat", [src[0] for src in srcs], name, axis=1)
        groups = _int(s, "groups", 1, name)
        gid = _int(s, "group_id", 0, name)
        if groups != 1:
            if groups <= 0 or c % groups or not 0 <= gid < groups:
                raise DarknetError("layer {}: invalid groups={} group_id={} for {} channels".format(name, groups, gid, c))
            part = c // groups
            starts = self._const(name + "_starts", np.array([gid * part], np.int64))
            ends = self._const(name + "_ends", np.array([(gid + 1) * part], np.int64))
            axes = self._const(name + "_axes", np.array([1], np.int64))
            y = self._node("Slice", [y, starts, ends, axes], name + "_group")
            c = part
        return y, (c, h, w)
