"""Graph editing tools over the graph IR.

The model handed to the compiler library is prepared here:

- ``add_quant_to_ir`` writes the quantisation table into the model as ONNX
  quantisation annotations: one ``TensorAnnotation`` per tensor with its
  ``dtype``, ``qmethod`` (and ``qcoeff``) as text and its ranges, scales and
  zero points as parameter tensors named "<tensor>_quant_<key>" among the
  graph's inputs and initializers; node doc strings get a readable summary.
  It first removes data conversions at the model boundary
  (``_remove_dataconvert``), which changes the dtype the compiled model
  takes or gives there.
- ``add_fw_inf_to_ir`` writes the framework and platform facts (framework and
  layout, toolkit version, target platform, input and output descriptors,
  batch size, custom string) as metadata properties.
- ``fold_dequant`` marks a quantisation-aware-trained graph and turns its
  dequantised constants into float constants, recording their parameters as
  QAT information.
- ``conv_op_type`` names the kind of a convolution for the operator-pair
  tables of the rewrite rules and of the requantisation modes.

The quantisation arithmetic is imported by the functions that need it, so
loading this module needs none of the quantiser's modules.
"""

import os.path

import numpy as np
import onnx

from qelv.api.qelv_log import qelvLog

# Frameworks by the extension of the model file the user loaded.
_FRAMEWORKS = {
    ".prototxt": ("Caffe", "NCHW"),
    ".cfg": ("DarkNet", "NCHW"),
    ".json": ("MXNet", "NCHW"),
    ".onnx": ("ONNX", "NCHW"),
    ".pt": ("PyTorch", "NCHW"),
    ".torchscript": ("PyTorch", "NCHW"),
    ".pb": ("TensorFlow", "NHWC"),
    ".tflite": ("TFLite", "NHWC"),
}

_DTYPE_CHANGED = "\n" + " " * 22 + "Please take care of this change when deploy qelv model with Runtime API!"


def _rewire_inputs(nodes, old, new):
    """Every input slot of ``nodes`` that reads ``old`` reads ``new``."""
    for nod in nodes:
        for j in [j for j, name in enumerate(nod.input) if name == old]:
            nod.input[j] = new


def _move_entry(quant_tab, old, new):
    """The entry of ``old`` moves to ``new`` (a shallow copy named ``new``)."""
    entry = dict(quant_tab[old])
    entry["name"] = new
    quant_tab[new] = entry
    del quant_tab[old]


def _lone_conversion(ir, nodes, attr):
    """The only node of ``nodes`` when it is a ``cxDataConvert`` whose ``attr``
    ("i_dtype" or "o_dtype") is neither int8 nor int16, else None."""
    if len(nodes) != 1:
        return None
    nod = nodes[0]
    if nod.op_type != "cxDataConvert" or ir.get_attr(nod, attr) in ("int8", "int16"):
        return None
    return nod


def _remove_dataconvert(ir, quant_tab={}):  # noqa: B006 - never written while empty
    """Removes the ``cxDataConvert`` nodes that sit directly on a model input
    (unless they read int8 or int16) or on a model output (unless they write
    int8 or int16): the model takes the converted dtype, or gives the
    unconverted one, there. The table entry of the removed tensor moves to the
    boundary name; each change is a warning. Queries answer from the tables as
    they stood at the start; the graph IR is rebuilt once at the end."""
    removed = False
    for inp in ir.inputs:
        nod = _lone_conversion(ir, ir.next_nodes(inp), "i_dtype")
        if nod is None:
            continue
        converted = nod.output[0]
        if converted in ir.outputs:
            continue
        if quant_tab:
            _move_entry(quant_tab, converted, inp)
        _rewire_inputs(ir.next_nodes(nod), converted, inp)
        ir.node.remove(nod)
        removed = True
        qelvLog.w("The default input dtype of '{}' is changed from '{}' to '{}' in qelv model for performance!"
                  .format(inp, ir.get_attr(nod, "i_dtype"), ir.get_attr(nod, "o_dtype")) + _DTYPE_CHANGED)

    for output in ir.outputs:
        nod = _lone_conversion(ir, ir.pre_nodes(output), "o_dtype")
        if nod is None or nod.input[0] in ir.inputs:
            continue
        if ir.next_nodes(nod.output[0]):
            continue
        producer = ir.pre_nodes(nod.input[0])
        if not producer:
            # A conversion of a constant: nothing writes the output directly.
            continue
        producer = producer[0]
        idx = list(producer.output).index(nod.input[0])
        old_name = producer.output[idx]
        _rewire_inputs(ir.operands[old_name].outputs, old_name, output)
        producer.output[idx] = output
        if quant_tab:
            _move_entry(quant_tab, old_name, output)
        ir.node.remove(nod)
        qelvLog.w("The default output dtype of '{}' is changed from '{}' to '{}' in qelv model for performance!"
                  .format(output, ir.get_attr(nod, "o_dtype"), ir.get_attr(nod, "i_dtype")) + _DTYPE_CHANGED)
        removed = True

    if removed:
        ir.rebuild()


def _annotation_to_string(annotation, tquant_map, quant_tab):
    """The readable form of one annotation: its tensor name and one
    "--> key: value" line per entry, parameter tensors shown by their first
    and last value."""
    text = annotation.tensor_name + " {\n"
    for entry in annotation.quant_parameter_tensor_names:
        value = entry.value
        if value in tquant_map:
            t = tquant_map[value]
            n = t.size
            if n == 0:
                value = ""
            else:
                sep = "..., " if n > 2 else ""
                first, last = t.flatten()[0], t.flatten()[-1]
                if t.dtype == np.float32:
                    value = "[{:.7f}, {}{:.7f}]".format(first, sep, last) if n > 1 else "{:.7f}".format(first)
                else:
                    value = "[{}, {}{}]".format(first, sep, last) if n > 1 else "{}".format(first)
        text += "--> {}: {}\n".format(entry.key, value)
    return text + "}\n"


def _make_ssentry(key, value):
    entry = onnx.StringStringEntryProto()
    entry.key = key
    entry.value = value
    return entry


def _make_quant_ssentry(name, key, tensor, iinfos, ivalues, tquant_map):
    """The entry naming the parameter tensor "<name>_quant_<key>" that holds
    ``tensor`` (float64 stored as float32, int64 as int32); the tensor's graph
    input, initializer and array go to ``iinfos``, ``ivalues`` and
    ``tquant_map``."""
    t_name = "{}_quant_{}".format(name, key)
    arr = np.array(tensor)
    if arr.dtype.kind not in "biuf":
        qelvLog.e("The quantisation parameter '{}' of '{}' is not numeric: {}!".format(key, name, tensor))
    if arr.dtype == np.float64:
        arr = arr.astype(np.float32)
    elif arr.dtype == np.int64:
        arr = arr.astype(np.int32)
    elem_type = onnx.helper.np_dtype_to_tensor_dtype(arr.dtype)
    info = onnx.helper.make_tensor_value_info(name=t_name, elem_type=elem_type, shape=arr.shape)
    value = onnx.helper.make_tensor(name=t_name, data_type=elem_type, dims=arr.shape, vals=arr.flatten())
    iinfos.append(info)
    ivalues.append(value)
    tquant_map[t_name] = arr
    return _make_ssentry(key, t_name)


def _present(entry, key):
    return key in entry and entry[key] is not None and len(entry[key]) > 0


def add_quant_to_ir(ir, quant_tab, rm_dataconvert=True, adjust_float=True, is_qcoeff=False):
    """Writes ``quant_tab`` into the model of ``ir`` as quantisation
    annotations (entries that have a ``scale``) with their parameter tensors,
    and their text forms into the doc strings of the nodes that read or write
    the tensors. First, as asked: boundary conversions removed; float model
    inputs made float16 and float per-channel constants per layer; constant
    weights stored quantised (``qcoeff`` "1"). ``ir`` and ``quant_tab`` change
    in place."""
    if rm_dataconvert:
        _remove_dataconvert(ir, quant_tab)
    if adjust_float:
        inputs = set(ir.inputs)
        consts = set(ir.consts)
        for k, v in quant_tab.items():
            if k in inputs and v["dtype"] == "float32":
                v["dtype"] = "float16"
            if k in consts and v["dtype"] in ("float16", "bfloat16", "tfloat32", "float32") \
                    and v["qmethod"] == "channel":
                v["qmethod"] = "layer"
                if len(v["min"]) > 0:
                    v["min"] = [min(v["min"])]
                    v["max"] = [max(v["max"])]
                if _present(v, "ori_min"):
                    v["ori_min"] = [min(v["ori_min"])]
                    v["ori_max"] = [max(v["ori_max"])]
    if is_qcoeff:
        from qelv.api.qparam_tools import qcoeff_weight

        ir = qcoeff_weight(ir, quant_tab)

    iinfos, ivalues, tquant_map, tannotation_map = [], [], {}, {}
    for k, v in quant_tab.items():
        dtype = v["dtype"]
        if "scale" not in v:
            continue
        scale, zero_point = v["scale"], v["zero_point"]
        entries = [_make_ssentry("dtype", dtype)]
        if "qmethod" not in v:
            v["qmethod"] = "layer" if len(scale) < 2 else "channel"
        entries.append(_make_ssentry("qmethod", v["qmethod"]))
        if "qcoeff" in v:
            entries.append(_make_ssentry("qcoeff", v["qcoeff"]))
        made = {}
        for key, values in (("scale", scale), ("zero_point", zero_point), ("min", v["min"]), ("max", v["max"])):
            made[key] = _make_quant_ssentry(k, key, values, iinfos, ivalues, tquant_map)
        with_ori = _present(v, "ori_min") and _present(v, "ori_max")
        if with_ori:
            for key in ("ori_min", "ori_max"):
                made[key] = _make_quant_ssentry(k, key, v[key], iinfos, ivalues, tquant_map)
        entries.extend(made[key] for key in ("min", "max", "scale", "zero_point"))
        if with_ori:
            entries.extend(made[key] for key in ("ori_min", "ori_max"))
        annotation = onnx.TensorAnnotation()
        annotation.tensor_name = k
        annotation.quant_parameter_tensor_names.extend(entries)
        tannotation_map[k] = annotation

    ir.graph.input.extend(iinfos)
    ir.graph.initializer.extend(ivalues)
    ir.graph.quantization_annotation.extend(tannotation_map.values())

    def note(name):
        return _annotation_to_string(tannotation_map[name], tquant_map, quant_tab)

    for node in ir.node:
        for i, n in enumerate(node.input):
            if n in quant_tab and n in tannotation_map:
                label = "X: "
                if node.op_type in ("Conv", "ConvTranspose", "Gemm", "MatMul"):
                    label = {1: "W: ", 2: "B: "}.get(i, "X: ")
                node.doc_string += label + note(n)
        for n in node.output:
            if n in quant_tab and n in tannotation_map:
                node.doc_string += "Y: " + note(n)


def _plain(value):
    """``value`` with NumPy scalars and arrays turned into Python numbers and
    lists, so that its printed form is a plain literal."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_plain(v) for v in value)
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def add_fw_inf_to_ir(base, ir, quant_tab):
    """Replaces the metadata properties of the model of ``ir`` by the facts of
    the session ``base``: framework name and layout (from the extension of the
    loaded file, in any letter case), toolkit version, target platform,
    ``remove_weight`` (when set), input and output descriptors (JSON),
    batch size and custom string (when set); the graph's doc string gets the
    output metadata and table entries of the session."""
    import json

    props = ir.model.metadata_props
    while len(props) > 0:
        props.pop()
    ext = os.path.splitext(os.path.basename(base.ori_model_path))[1].lower()
    if ext not in _FRAMEWORKS:
        qelvLog.e("The framework of the model '{}' is unknown: the extension '{}' is none of {}!".format(
            base.ori_model_path, ext, list(_FRAMEWORKS)))
    framework_name, framework_layout = _FRAMEWORKS[ext]
    meta = {"framework_name": framework_name, "framework_layout": framework_layout,
            "toolkit_version": base.toolkit_version, "target_platform": base.args.target_platform}
    if base.args.remove_weight:
        meta["remove_weight"] = str(base.args.remove_weight).lower()

    def dtype_of(name):
        if name in quant_tab:
            return str(quant_tab[name]["dtype"])
        return str(ir.get_dtype(name))

    input_info = {}
    for name in base.ir.inputs:
        layout = "UNDEFINED" if len(ir.get_shape(name)) in (2, 3) else "NHWC"
        input_info[name] = {"dtype": dtype_of(name), "layout": layout}
    output_info = {}
    for name in base.ir.outputs:
        output_info[name] = {"dtype": dtype_of(name), "layout": framework_layout}
    meta["input_info"] = json.dumps(input_info)
    meta["output_info"] = json.dumps(output_info)
    meta["batch_size"] = str(base.expand_batch_size) if base.expand_batch_size > 0 else "0"
    if base.args.custom_string:
        meta["custom_string"] = base.args.custom_string

    doc = {"attrs": {}, "quant_tab": {}}
    own_tab = base.quantizer.quant_tab
    attrs = base.inputs_meta["attrs"]
    for name in base.ir.outputs:
        if name in own_tab:
            doc["quant_tab"][name] = own_tab[name]
        if name in attrs:
            doc["attrs"][name] = attrs[name]
    ir.model.graph.doc_string = str(_plain(doc))
    props.extend(_make_ssentry(k, v) for k, v in meta.items())


def fold_dequant(ir, qat_inf):
    """Marks ``ir`` as a QAT graph when it holds quantise or dequantise nodes,
    and replaces every ``DequantizeLinear`` of a constant by a float32 constant
    of the same tensor name, recording its dtype, scales and zero points in
    ``qat_inf``. A per-channel parameter is folded along axis 0 and only for a
    single ``Conv`` reader. The folded nodes are removed after the walk."""
    to_remove = []
    consts = set(ir.consts)
    for node in ir.node:
        if node.op_type in ("QuantizeLinear", "DequantizeLinear"):
            ir.qat = True
        if node.op_type != "DequantizeLinear" or node.input[0] not in consts:
            continue
        if len(node.input) < 3 or node.input[1] not in consts or node.input[2] not in consts:
            qelvLog.e("Current not support DeQuantize {} without a constant scale and zero point!".format(
                node.name))
        to_remove.append(node)
        out = node.output[0]
        q = ir.get_const(node.input[0])
        scale = ir.get_const(node.input[1])
        zp = ir.get_const(node.input[2])
        if scale.shape == ():
            scale = scale.reshape([1])
        if zp.shape == ():
            zp = zp.reshape([1])
        if scale.ndim != 1 or zp.ndim != 1:
            qelvLog.e("Current not support DeQuantize scale shape {} or zp shape {}!".format(
                list(scale.shape), list(zp.shape)))
        if zp.dtype.name not in ("int8", "uint8", "int32"):
            qelvLog.e("Current not support DeQuantize dtype {}!".format(zp.dtype.name))
        shape = [-1]
        if len(scale) != 1:
            readers = ir.next_nodes(out)
            if len(readers) != 1:
                qelvLog.e("Current not support DeQuantize {}!".format(node.name))
            if readers[0].op_type != "Conv":
                qelvLog.e("Current not support per-channel scale/zp in {}('{}')!".format(
                    readers[0].op_type, readers[0].name))
            shape = [-1] + [1] * (q.ndim - 1)
        diff = q.astype(np.int32) - zp.astype(np.int32).reshape(shape)
        y = (diff * scale.astype(np.float64).reshape(shape)).astype(np.float32)
        ir.set_const(out, y)
        consts.add(out)
        qat_inf[out] = {"dtype": zp.dtype.name, "scale": [float(s) for s in scale],
                        "zero_point": [int(z) for z in zp]}
    for node in to_remove:
        ir.node.remove(node)


def conv_op_type(ir, node):
    """"Conv" for an ordinary convolution (``group`` 1), "DwConv" for a
    depthwise one (input channels, output channels and filters all equal to
    ``group``), "GroupConv" for any other grouped convolution; a node that is
    no "Conv" gives its own op type."""
    if node.op_type != "Conv":
        return node.op_type
    i_shape = ir.get_shape(node.input[0])
    w_shape = ir.get_shape(node.input[1])
    o_shape = ir.get_shape(node.output[0])
    group = ir.get_attr(node, "group")
    if group == 1:
        return "Conv"
    if i_shape[1] == group and o_shape[1] == group and w_shape[0] == group:
        return "DwConv"
    return "GroupConv"
