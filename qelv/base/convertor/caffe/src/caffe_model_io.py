"""Caffe model reader: the network description (``.prototxt``, protobuf text)
and the trained weights (``.caffemodel``, protobuf binary) into two
``NetParameter`` messages, and the clean-up of the description for the
converter.

``loadcaffemodel`` reads both files and runs ``_prototxt_optimize``, which
applies the clean-up rules in a fixed order: unread tops of the first layer,
Split layers, PriorBox and ContinuationIndicator layers, then the retyping of
Upsample (two bottoms), BN and within-channel LRN layers. Every rule reaches
the layer list through ``_get_layers`` and shrinks it only through
``_remove_layers``.
"""

import io

import onnx
from google.protobuf import text_format

from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import open_regular, read_fault, read_regular, save_onnx
from qelv.base.convertor.caffe.proto import caffe_pb2

__all__ = ["loadcaffemodel", "loadonnxmodel", "saveonnxmodel"]


def _layer_at_line(text, lineno):
    """The name of the layer whose block holds line ``lineno`` (1-based) of a
    description, or None: the last ``name:`` at the first nesting level of a
    ``layer``/``layers`` block at or before that line."""
    name = None
    depth = 0
    in_layer = False
    for i, line in enumerate(text.splitlines()[:lineno], start=1):
        stripped = line.split("#", 1)[0].strip()
        if depth == 0 and (stripped.startswith("layer") and "{" in stripped):
            in_layer = True
            name = None
        if in_layer and depth == 1 and stripped.startswith("name"):
            value = stripped.split(":", 1)[-1].strip().strip('"').strip("'")
            name = value
        depth += stripped.count("{") - stripped.count("}")
        if depth <= 0 and in_layer and i < lineno:
            depth = 0
            in_layer = False
            name = None
    return name if in_layer else None


def loadcaffemodel(net_path, model_path, tmp_path=None):
    """Reads a Caffe model: returns (cleaned description, weights or None,
    path of the description copy "tmp.prototxt" or None).

    A description that cannot be read or parsed raises an error (naming the
    line and, where the line lies in a layer, that layer). Weights that are
    missing, unreadable or do not parse give None: the converter then makes
    random weights."""
    net = caffe_pb2.NetParameter()
    with io.TextIOWrapper(open_regular(net_path, read_as="source model")) as f:
        text = f.read()
    try:
        text_format.Merge(text, net)
    except text_format.ParseError as err:
        where = ""
        line = getattr(err, "GetLine", lambda: None)()
        if line:
            layer = _layer_at_line(text, line)
            where = " at line {}".format(line) + (' in layer "{}"'.format(layer) if layer else "")
        raise ValueError("The Caffe description {} does not parse{}: {}".format(net_path, where, err)) from err

    model = None
    data = None
    if model_path:
        try:
            data = read_regular(model_path, read_as="weights file")
        except FileNotFoundError:
            data = None
        except (OSError, ValueError) as err:
            # Looked up as a regular file by the caller, something else
            # once opened: refused, not taken for missing weights.
            raise ValueError("The blobs file '{}' {}!".format(model_path, read_fault(err))) from None
    if data is not None:
        try:
            weights = caffe_pb2.NetParameter()
            weights.ParseFromString(data)
            model = weights
        except Exception:
            model = None

    net, prototxt_path = _prototxt_optimize(net, tmp_path)
    return net, model, prototxt_path


def loadonnxmodel(onnx_path):
    """The ONNX model stored at ``onnx_path``, read once through one
    descriptor of a regular file, with its external data from its folder
    (``onnx_guard.ModelError`` where it cannot be read so)."""
    from qelv.api import onnx_guard

    return onnx_guard.load_model(onnx_path)


def saveonnxmodel(onnxmodel, onnx_save_path, has_custom_op=False):
    """Writes ``onnxmodel`` to ``onnx_save_path``; a model without custom
    operators passes the full ONNX check (with strict shape inference)
    first, and nothing is written when it fails."""
    if not has_custom_op:
        onnx.checker.check_model(onnxmodel, full_check=True)
    save_onnx(onnxmodel, onnx_save_path)


def _prototxt_optimize(net, tmp_path=None):
    """Applies the clean-up rules in their fixed order; returns (net, path of
    the description copy or None)."""
    qelvLog.d("Caffe Prototxt Optimize")
    net, prototxt_path = _remove_invalid_top(net, tmp_path)
    net = _remove_invalid_split(net)
    net = _remove_invalid_priorbox(net)
    net = _remove_invalid_indicator(net)
    net = _upsample2maxunpool(net)
    net = _adjust_type_BN(net)
    net = _lrn2cxlrn(net)
    if prototxt_path:
        return net, prototxt_path
    return net, None


def _get_layers(net):
    """The net's own layer list: ``layer``, or the legacy ``layers`` when
    ``layer`` is empty."""
    if len(net.layer) != 0:
        return net.layer
    return net.layers


def _remove_layers(node_rm, layers):
    """Removes from ``layers`` the first entry equal to each of ``node_rm``,
    in order; returns ``layers``."""
    for layer in node_rm:
        layers.remove(layer)
    return layers


def _remove_invalid_top(net, tmp_path):
    """Removes the tops of the first layer that no layer reads, when its count
    of input shapes differs from its count of tops; then writes the
    description as "tmp.prototxt" into ``tmp_path`` and returns its path."""
    layers = _get_layers(net)
    if len(layers) == 0:
        raise ValueError("The Caffe description holds no layer!")
    layer = layers[0]
    # A legacy layer message has no input parameter: no input shapes.
    input_num = len(layer.input_param.shape) if "input_param" in layer.DESCRIPTOR.fields_by_name else 0
    top_rm = []
    tmp_prototxt = None
    if input_num != len(layer.top):
        if tmp_path is None or tmp_path == "":
            # Checked before anything changes: the copy cannot be written
            # without a working directory.
            raise ValueError(
                'The first layer "{}" has {} input shapes and {} tops: a working directory is needed to write '
                "the description copy tmp.prototxt, and none was given!".format(layer.name, input_num, len(layer.top))
            )
        for outp in layer.top:
            top_rm.append(outp)
            for other in layers:
                if outp in other.bottom:
                    top_rm.remove(outp)
                    break
        for outp in top_rm:
            layer.top.remove(outp)
        tmp_prototxt = str(tmp_path) + "/" + "tmp.prototxt"
        with open(tmp_prototxt, "w") as f:
            f.write(text_format.MessageToString(net))
    if top_rm:
        qelvLog.d("     remove invalid top in first layer!")
    return net, tmp_prototxt


def _remove_invalid_split(net):
    """Removes the Split layers that have readers; the readers after a Split
    read its input instead."""

    def Isfinalout(layer, layers):
        for outp in layer.top:
            for other in layers:
                if outp in other.bottom:
                    return False
        return True

    layers = _get_layers(net)
    input = None
    output = None
    node_rm = []
    for layer in layers:
        if layer.type == "Split" and not Isfinalout(layer, layers):
            input = layer.bottom[0]
            output = layer.top
            node_rm.append(layer)
            continue
        if output:
            for pos in range(len(layer.bottom)):
                name = layer.bottom[pos]
                if name in output:
                    layer.bottom[pos] = input
                    output.remove(name)
    if node_rm:
        qelvLog.d("     remove invalid OP Split!")
    _remove_layers(node_rm, layers)
    return net


def _remove_type_and_readers(net, type_name, on_reader, message):
    """Removes the layers of ``type_name``; every later layer that reads the
    first top of one of them goes to ``on_reader(layer, name, node_rm)``.
    Nothing is removed before the pass is over."""
    layers = _get_layers(net)
    outps = []
    node_rm = []
    for layer in layers:
        if layer.type == type_name:
            node_rm.append(layer)
            outps.append(layer.top)
            continue
        for outp in outps:
            if outp[0] in layer.bottom:
                on_reader(layer, outp[0], node_rm)
    if node_rm:
        qelvLog.d(message)
    _remove_layers(node_rm, layers)
    return net


def _remove_invalid_priorbox(net):
    """Removes the PriorBox layers and every layer that reads the first top
    of a PriorBox placed before it."""

    def remove_reader(layer, name, node_rm):
        if not any(layer is rm for rm in node_rm):
            node_rm.append(layer)

    return _remove_type_and_readers(net, "PriorBox", remove_reader, "     remove invalid OP Priorbox Split!")


def _remove_invalid_indicator(net):
    """Removes the ContinuationIndicator layers; later layers lose the
    indicator's first top from their bottoms."""

    def drop_bottom(layer, name, node_rm):
        layer.bottom.remove(name)

    return _remove_type_and_readers(net, "ContinuationIndicator", drop_bottom,
                                    "     remove invalid OP ContinuationIndicator Split!")


def _upsample2maxunpool(net):
    """An Upsample layer with two bottoms (data and pooling indices) becomes
    "MaxUnpool"."""
    flag = False
    for layer in _get_layers(net):
        if layer.type == "Upsample" and len(layer.bottom) == 2:
            layer.type = "MaxUnpool"
            flag = True
    if flag:
        qelvLog.d("     Adjust OP upsample!")
    return net


def _adjust_type_BN(net):
    """A "BN" layer followed by a "Scale" layer becomes "BatchNorm"; BatchNorm
    layers of the TRAIN phase leave."""
    layers = _get_layers(net)
    layer_rm = []
    for i, layer in enumerate(layers):
        if layer.type == "BN" and i + 1 < len(layers) and layers[i + 1].type == "Scale":
            layers[i].type = "BatchNorm"
        if layer.type == "BatchNorm" and len(layer.include) != 0 and layer.include[0].phase == 0:
            layer_rm.append(layer)
    if layer_rm:
        qelvLog.d("     Adjust OP BN!")
    _remove_layers(layer_rm, layers)
    return net


def _lrn2cxlrn(net):
    """A within-channel LRN layer becomes "cxLRN"."""
    flag = False
    for layer in _get_layers(net):
        if layer.type == "LRN" and layer.lrn_param.norm_region == 1:
            layer.type = "cxLRN"
            flag = True
    if flag:
        qelvLog.d("     Adjust OP LRN!")
    return net
