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
- ``elimate_quant_node`` turns the graph of a quantisation-aware-trained
  model into a float graph: its integer constants are dequantised, the
  parameters of its QuantizeLinear/DequantizeLinear nodes move into the QAT
  information (carried across pass-through operators), the redundant nodes
  go and the others become ``cxDataConvert`` nodes; tensors without QAT
  parameters stay float16.
- ``insert_yuv_preprocess`` lets chosen image inputs take NV12/NV21 frames:
  a block of convolutions in front of the network folds pixel tiles into
  channels, converts YUV to RGB and applies the input's mean and std.
- ``_remove_reshape`` removes a Reshape right behind a model input or right
  in front of a model output; the interface takes the other shape.
- ``conv_op_type`` names the kind of a convolution for the operator-pair
  tables of the rewrite rules and of the requantisation modes.

The quantisation arithmetic is imported by the functions that need it, so
loading this module needs none of the quantiser's modules.
"""

import copy
import os.path

import numpy as np
import onnx

from qelv.api.qelv_log import qelvLog
from .quant_kinds import conv_op_type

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

_DTYPE_CHANGED = " " * 22 + "Please take care of this change when deploy qelv model with Runtime API!"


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


def _remove_dataconvert(ir, quant_tab={}, keep_float32=False):  # noqa: B006 - never written while empty
    """Removes the ``cxDataConvert`` nodes that sit directly on a model input
    (unless they read int8 or int16) or on a model output (unless they write
    int8 or int16): the model takes the converted dtype, or gives the
    unconverted one, there. With ``keep_float32`` (float model inputs are
    made float16 afterwards) a conversion to float32 behind an input and one
    from float32 in front of an output stay: the compiled model takes and
    gives float16 there, and the operator kept in float32 (a float build's
    GELU) would read or write float16, its float16 table on the NPU.
    The table entry of the removed tensor moves to the boundary name; each
    change is a warning. Queries answer from the tables as they stood at the
    start; the graph IR is rebuilt once at the end."""
    removed = False
    for inp in ir.inputs:
        nod = _lone_conversion(ir, ir.next_nodes(inp), "i_dtype")
        if nod is None or (keep_float32 and ir.get_attr(nod, "o_dtype") == "float32"):
            continue
        converted = nod.output[0]
        if converted in ir.outputs:
            continue
        if quant_tab:
            _move_entry(quant_tab, converted, inp)
        _rewire_inputs(ir.next_nodes(nod), converted, inp)
        ir.node.remove(nod)
        removed = True
        qelvLog.w(("The default input dtype of '{}' is changed from '{}' to '{}' in qelv model for performance!"
                   .format(inp, ir.get_attr(nod, "i_dtype"), ir.get_attr(nod, "o_dtype")), _DTYPE_CHANGED))

    for output in ir.outputs:
        nod = _lone_conversion(ir, ir.pre_nodes(output), "o_dtype")
        if nod is None or nod.input[0] in ir.inputs or (keep_float32 and ir.get_attr(nod, "i_dtype") == "float32"):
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
        qelvLog.w(("The default output dtype of '{}' is changed from '{}' to '{}' in qelv model for performance!"
                   .format(output, ir.get_attr(nod, "o_dtype"), ir.get_attr(nod, "i_dtype")), _DTYPE_CHANGED))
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


# The typed field of a quantisation parameter of these element types.
_PLAIN_FIELDS = {np.dtype(np.float32): "float_data", np.dtype(np.int32): "int32_data"}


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
    field = _PLAIN_FIELDS.get(arr.dtype)
    if field is None:
        value = onnx.helper.make_tensor(name=t_name, data_type=elem_type, dims=arr.shape, vals=arr.flatten())
    else:
        # The tensor make_tensor gives, without its conversion of one NumPy
        # scalar at a time.
        value = onnx.TensorProto(name=t_name, data_type=elem_type, dims=arr.shape)
        getattr(value, field).extend(arr.ravel().tolist())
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
        _remove_dataconvert(ir, quant_tab, keep_float32=adjust_float)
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
    ``qat_inf``. A per-channel parameter is folded only for a single reader:
    along axis 0 for a ``Conv``, along axis 1 for the 2-D second input of a
    ``MatMul`` quantised per output column. The folded nodes are removed
    after the walk."""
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
        if len(scale) != len(zp) or len(scale) == 0:
            # NumPy would broadcast the two into a constant of another shape.
            qelvLog.e("The DequantizeLinear '{}' of the constant '{}' has {} scales but {} zero points!".format(
                node.name, node.input[0], len(scale), len(zp)))
        shape = [-1]
        if len(scale) != 1:
            readers = ir.next_nodes(out)
            if len(readers) != 1:
                qelvLog.e("Current not support DeQuantize {}!".format(node.name))
            reader = readers[0]
            axis = next((a.i for a in node.attribute if a.name == "axis"), 1)
            axis = axis + q.ndim if axis < 0 else axis
            if reader.op_type == "Conv":
                shape = [-1] + [1] * (q.ndim - 1)
            elif reader.op_type == "MatMul" and q.ndim == 2 and axis == 1 and list(reader.input).index(out) == 1:
                # A per-channel Dense weight (K x N, a scale per output
                # column): its channels run along its second axis.
                shape = [1, -1]
            else:
                qelvLog.e("Current not support per-channel scale/zp in {}('{}')!".format(
                    reader.op_type, reader.name))
            channels = q.shape[shape.index(-1)] if q.ndim > shape.index(-1) else 0
            if channels != len(scale):
                qelvLog.e("The DequantizeLinear '{}' of the constant '{}' has {} scales and zero points, but its "
                          "reader {}('{}') takes {} channels along axis {}!".format(
                              node.name, node.input[0], len(scale), reader.op_type, reader.name, channels,
                              shape.index(-1)))
        diff = q.astype(np.int32) - zp.astype(np.int32).reshape(shape)
        y = (diff * scale.astype(np.float64).reshape(shape)).astype(np.float32)
        ir.set_const(out, y)
        consts.add(out)
        qat_inf[out] = {"dtype": zp.dtype.name, "scale": [float(s) for s in scale],
                        "zero_point": [int(z) for z in zp]}
    for node in to_remove:
        ir.node.remove(node)


# ----------------------------------------------------------------------------
# QAT node removal
# ----------------------------------------------------------------------------

# Pass-through operators across which QAT parameters are shared, by the walk
# that starts at a quantise node (up), a dequantise node (down) and a Gather
# (down); the last element of a pair is added at optimisation level 3.
_QAT_WALKS = {
    "QuantizeLinear": (["AveragePool", "GlobalAveragePool", "Concat", "Relu", "Clip"], "Split"),
    "DequantizeLinear": (["AveragePool", "GlobalAveragePool", "Split", "Relu", "Clip"], "Concat"),
    "Gather": (["AveragePool", "GlobalAveragePool", "Split", "Concat", "Relu", "Clip"], None),
}
_QDQ = ("QuantizeLinear", "DequantizeLinear")


def _qat_walk(ir, op_type):
    types, at_level3 = _QAT_WALKS[op_type]
    types = list(types)
    if at_level3 is not None and ir.opt_level == 3:
        types.append(at_level3)
    return types


class _QatParams:
    """The parameter entries of one ``elimate_quant_node`` call: read from a
    quantise/dequantise node, stored under its quantised tensor, merged."""

    def __init__(self, ir, get_min_max_from_scale_zp):
        self.ir = ir
        self.get_min_max_from_scale_zp = get_min_max_from_scale_zp

    def _const(self, nod, i, what):
        name = nod.input[i] if i < len(nod.input) else ""
        arr = self.ir.get_const(name) if name else None
        if arr is None:
            qelvLog.e("The {} '{}' has no constant {} input!".format(nod.op_type, nod.name, what))
        return arr.reshape([1]) if arr.shape == () else arr

    def get_q_par(self, nod, name):
        """A new int8 entry for ``name`` from the scale and zero point of
        ``nod`` (uint8 zero points moved into the int8 range)."""
        par = {"name": name, "dtype": "int8"}
        scale = self._const(nod, 1, "scale")
        par["scale"] = scale.tolist()
        zp = self._const(nod, 2, "zero point")
        if zp.dtype == np.uint8:
            zp = (zp.astype(np.int32) - 128).astype(np.int8)
        par["zero_point"] = [int(z) for z in zp.reshape(-1)] if zp.ndim <= 1 else zp.tolist()
        par["min"], par["max"] = self.get_min_max_from_scale_zp(par["scale"], par["zero_point"], "i8")
        return par

    def create_q_par(self, nod, quant_tab):
        """Gives the quantised side of a quantise (its output) or dequantise
        node (its input) an entry unless it has one."""
        if nod.op_type == "QuantizeLinear":
            name = nod.output[0]
        elif nod.op_type == "DequantizeLinear":
            name = nod.input[0]
        else:
            return
        if name not in quant_tab:
            quant_tab[name] = self.get_q_par(nod, name)

    @staticmethod
    def update_par(par, par_new):
        """Merges ``par_new`` into ``par``: a float16 placeholder takes it over;
        another entry takes its dtype and widens its range to cover it (its
        scale and zero point are then cleared)."""
        if par["dtype"] == "float16":
            for key in ("dtype", "scale", "zero_point", "min", "max"):
                par[key] = par_new[key]
            return
        par["dtype"] = par_new["dtype"]
        adjusted = False
        if par_new["min"] < par["min"]:
            par["min"] = par_new["min"]
            adjusted = True
        if par_new["max"] > par["max"]:
            par["max"] = par_new["max"]
            adjusted = True
        if adjusted:
            par["scale"] = []
            par["zero_point"] = []


def elimate_quant_node(ir, qat_inf):
    """Turns the graph of a quantisation-aware-trained model into a float graph
    whose quantisation lives in ``qat_inf``: integer constants with QAT
    parameters are dequantised; the parameters of removable
    QuantizeLinear/DequantizeLinear nodes are merged into the tensors joined to
    them through pass-through operators and the nodes removed; the remaining
    ones become ``cxDataConvert`` nodes (float16 <-> int8); int8/uint8 graph
    inputs and outputs become float32; tensors without QAT parameters are kept
    in float16 through the hybrid configuration. Returns 0."""
    from qelv.api.qparam_balancer import get_connected_operands
    from qelv.api.qparam_tools import get_min_max_from_scale_zp

    params = _QatParams(ir, get_min_max_from_scale_zp)
    _dequantize_qat_consts(ir, qat_inf)
    _normalize_qat_entries(qat_inf, get_min_max_from_scale_zp)
    _mark_float16(ir, qat_inf)
    nodes_rm = _propagate_qat_params(ir, qat_inf, params, get_connected_operands)
    _rewire_removed(ir, qat_inf, nodes_rm)
    for nod in nodes_rm:
        ir.node.remove(nod)
    _convert_remaining(ir, qat_inf, params)
    _qat_hybrid_cfg(ir, qat_inf)
    if ir.check:
        ir2 = ir.deepcopy()
        add_quant_to_ir(ir2, dict(qat_inf), False, False, False)
        from qelv.api.qelv_utils import save_onnx

        save_onnx(ir2.model, "check2.5_elimate_quant.onnx")
    return 0


def _dequantize_qat_consts(ir, qat_inf):
    """Integer constants with int8/uint8 QAT parameters become float32
    (parameters along the last axis)."""
    for c_name in list(ir.consts):
        par = qat_inf.get(c_name)
        if par is None:
            continue
        data_np = ir.get_const(c_name)
        if data_np.dtype == np.float32 or par["dtype"] not in ("int8", "uint8"):
            continue
        fake = (data_np.astype(np.int32) - np.array(par["zero_point"])) * np.array(par["scale"])
        ir.set_const(c_name, fake.astype(np.float32))


def _normalize_qat_entries(qat_inf, get_min_max_from_scale_zp):
    """uint8 entries become int8 (every zero point lowered by 128); entries
    without a float range get the one of their parameters."""
    for v in qat_inf.values():
        if v["dtype"] == "uint8":
            v["dtype"] = "int8"
            zp = v["zero_point"]
            for j in range(len(zp)):
                zp[j] -= 128
        if "min" not in v or "max" not in v:
            v["min"], v["max"] = get_min_max_from_scale_zp(v["scale"], v["zero_point"], v["dtype"])


def _mark_float16(ir, qat_inf):
    """Quantisable constant inputs without QAT parameters (biases aside) and
    every other float32 tensor without them get float16 placeholder entries;
    a constant's entry names its first quantisable consumer."""
    from qelv.api.quant_kinds import skip_no_quant

    consts = set(ir.consts)
    for nod in ir.node:
        for i, inp in enumerate(nod.input):
            if inp not in consts or skip_no_quant(ir, nod, i) or inp in qat_inf:
                continue
            if nod.op_type in ("Conv", "ConvTranspose", "Gemm") and i == 2:
                continue
            qat_inf[inp] = {"name": inp, "dtype": "float16", "node": nod}
    for k, v in ir.operands.items():
        if v.dtype == np.float32 and k not in qat_inf:
            qat_inf[k] = {"name": k, "dtype": "float16"}


def _propagate_qat_params(ir, qat_inf, params, get_connected_operands):
    """Picks the quantise/dequantise nodes whose parameters can move onto the
    neighbouring tensors, merges them there and gives the constant tables of
    Gather nodes the parameters found below them. Returns the picked nodes."""
    nodes_rm = []
    inputs = set(ir.inputs_with_const)
    outputs = set(ir.outputs)
    for nod in ir.node:
        if nod.op_type == "QuantizeLinear":
            pre_types = [n.op_type for n in ir.pre_nodes(nod.input[0])]
            # A tensor that is also a model output keeps its name: such a node stays.
            if not pre_types or "DequantizeLinear" in pre_types or nod.input[0] in outputs:
                continue
            own, dir, boundary = nod.output[0], "up", inputs
        elif nod.op_type == "DequantizeLinear":
            next_types = [n.op_type for n in ir.next_nodes(nod.output[0])]
            if not next_types or "QuantizeLinear" in next_types or nod.output[0] in outputs:
                continue
            own, dir, boundary = nod.input[0], "down", outputs
        else:
            continue
        params.create_q_par(nod, qat_inf)
        opers = get_connected_operands(ir, nod, qat_inf, op_type=_qat_walk(ir, nod.op_type), dir=dir)
        opers_name = [k for k in opers if k in qat_inf]
        if any(k in boundary for k in opers_name):
            continue
        for name in opers_name:
            params.update_par(qat_inf[name], qat_inf[own])
        nodes_rm.append(nod)

    for nod in ir.node:
        if nod.op_type != "Gather":
            continue
        inp = nod.input[0]
        if inp not in ir.consts or inp in qat_inf:
            continue
        opers = get_connected_operands(ir, nod, qat_inf, op_type=_qat_walk(ir, "Gather"), dir="down")
        # Placeholders carry no parameters to compare or to take.
        opers_name = [k for k in opers if k in qat_inf and "scale" in qat_inf[k] and "zero_point" in qat_inf[k]]
        if not opers_name:
            continue
        par0 = qat_inf[opers_name[0]]
        for name in opers_name[1:]:
            par = qat_inf[name]
            if par["scale"] != par0["scale"] or par["zero_point"] != par0["zero_point"]:
                qelvLog.e("The q-par is different between {} and {}!".format(opers_name[0], name))
        data_np = ir.get_const(inp)
        shape = [-1] + [1] * (data_np.ndim - 1)
        zp = np.array(par0["zero_point"], dtype=np.int32).reshape(shape)
        scale = np.array(par0["scale"]).reshape(shape)
        fake = (data_np.astype(np.int32) - zp).astype(np.float32) * scale
        ir.set_const(inp, fake.astype(np.float32))
        entry = dict(par0)
        entry["name"] = inp
        qat_inf[inp] = entry
    return nodes_rm


def _rewire_removed(ir, qat_inf, nodes_rm):
    """Reconnects the neighbours of the picked nodes so that they carry
    nothing: a quantise node's producer writes its output name, a dequantise
    node's consumers read its input name. The operand table still describes
    the graph before these edits."""
    picked = {id(n) for n in nodes_rm}
    skipped = set()
    for nod in nodes_rm:
        if id(nod) in skipped:
            continue
        if nod.op_type == "QuantizeLinear":
            pre_nods = ir.pre_nodes(nod.input[0])
            if not pre_nods:
                continue
            pre_nod = pre_nods[0]
            keep = nod.output[0]
            for i, outp in enumerate(list(pre_nod.output)):
                if outp != nod.input[0]:
                    continue
                for nod_p in ir.next_nodes(outp):
                    if nod_p is nod:
                        qat_inf.pop(outp, None)
                        pre_nod.output[i] = keep
                    elif id(nod_p) in picked:
                        # A second quantise node of the same tensor collapses onto this one.
                        for nod2 in ir.next_nodes(nod_p.output[0]):
                            _rewire_inputs([nod2], nod_p.output[0], keep)
                        skipped.add(id(nod_p))
                    else:
                        _rewire_inputs([nod_p], outp, keep)
        else:
            keep = nod.input[0]
            for next_nod in ir.next_nodes(nod.output[0]):
                if nod.output[0] in next_nod.input:
                    qat_inf.pop(nod.output[0], None)
                    _rewire_inputs([next_nod], nod.output[0], keep)


def _convert_remaining(ir, qat_inf, params):
    """The quantise/dequantise nodes left become ``cxDataConvert`` nodes in
    their places (their float side float16, their quantised side int8); int8
    and uint8 graph inputs and outputs become float32; the IR is rebuilt."""
    replaced = []
    for i, nod in enumerate(ir.node):
        if nod.op_type not in _QDQ:
            continue
        io_dtype = ["float16", "int8"] if nod.op_type == "QuantizeLinear" else ["int8", "float16"]
        cvt = onnx.helper.make_node("cxDataConvert", [nod.input[0]], list(nod.output), name=nod.name,
                                    i_dtype=io_dtype[0], o_dtype=io_dtype[1])
        replaced.append((i, cvt))
        params.create_q_par(nod, qat_inf)
        for name, dtype in zip((nod.input[0], nod.output[0]), io_dtype):
            if name not in qat_inf:
                qelvLog.e("The {} '{}' converts '{}', which has no QAT parameters!".format(nod.op_type, nod.name, name))
            qat_inf[name]["dtype"] = dtype
    for idx, cvt in replaced:
        ir.remove_node(ir.node[idx])
        ir.insert_node(idx, cvt)
    dtype_changed = False
    for value in list(ir.graph.input) + list(ir.graph.output):
        tensor_type = value.type.tensor_type
        if tensor_type.elem_type in (onnx.TensorProto.INT8, onnx.TensorProto.UINT8):
            tensor_type.elem_type = onnx.TensorProto.FLOAT
            dtype_changed = True
    ir.rebuild(deep_clean=dtype_changed)


def _qat_hybrid_cfg(ir, qat_inf):
    """Keeps the tensors marked float16 in float16 through a hybrid
    configuration, then drops what served only the QAT removal: the consumer
    records and the placeholders that gained no parameters."""
    from qelv.api.qparam_tools import apply_hybrid_cfg

    layers = {}
    inputs_with_const = set(ir.inputs_with_const)
    for k, v in list(qat_inf.items()):
        if v["dtype"] != "float16":
            continue
        if k not in inputs_with_const:
            layers.setdefault(k, "float16")
        elif "node" in v:
            layers.setdefault(v["node"].output[0], "float16")
        for nod in ir.next_nodes(k):
            for o in nod.output:
                if o in qat_inf:
                    layers.setdefault(o, "float16")
    apply_hybrid_cfg(ir, qat_inf, {"custom_quantize_layers": layers})
    for k in list(qat_inf):
        v = qat_inf[k]
        v.pop("node", None)
        if v["dtype"] == "float16" and "scale" not in v and "min" not in v:
            del qat_inf[k]


# ----------------------------------------------------------------------------
# YUV pre-processing
# ----------------------------------------------------------------------------

_TILING_HW = 4
# BT.601 limited range, rows red, green, blue; columns Y, U, V (float32 values).
_BT601_L_WEIGHT = [[1.1640000343322754, 0.0, 1.5959999561309814],
                   [1.1640000343322754, -0.3919999897480011, -0.8130000233650208],
                   [1.1640000343322754, 2.0169999599456787, 0.0]]
_BT601_L_BIAS = [-222.9119873046875, 135.61599731445312, -276.79998779296875]
_CONVERT_MATRIC_NAME = "BT601_l"
_YUV_QPARAM = {"name": None, "dtype": "int8", "qmethod": "layer", "qtype": "asymmetric_quantized", "min": [0.0],
               "max": [255.0], "scale": [1.0], "zero_point": [-128], "ori_min": [0.0], "ori_max": [255.0]}


def _up_to_til(channel_in):
    """``channel_in`` rounded up to a multiple of 16."""
    q, r = divmod(channel_in, 16)
    return int((q + (1 if r != 0 else 0)) * 16)


def _yuv_out_channels(ir, i_shape, next_layers, rgb_in_name):
    """The channel count of the colour conversion: 48, or a larger multiple of
    16 whose buffer the first layers of the model can reuse."""
    n, c, hh, ww = i_shape
    t = _TILING_HW
    basic_cout = 3 * t * t
    real_cout = basic_cout
    if len(next_layers) == 1 and next_layers[0].op_type == "cxDataConvert":
        next_layers = ir.next_nodes(next_layers[0])
    mem_size_collect = 0
    for node in next_layers:
        for name in node.output:
            shape = ir.get_shape(name)
            if len(shape) == 4:
                mem_size_collect += shape[0] * _up_to_til(shape[1]) * shape[2] * shape[3]
    total_peak = 0
    total_peak += n * c * hh * ww / 2
    total_peak += n * _up_to_til(t * t) * hh / t * ww / t
    total_peak += n * _up_to_til(t * t / 2) * hh / t * ww / t
    yuv_use = n * _up_to_til(t * t * 1.5) * hh / t * ww / t
    available_for_reuse = total_peak
    total_peak = total_peak + yuv_use
    available_ward = total_peak
    before_c16_rgb_use = n * _up_to_til(basic_cout) * hh / t * ww / t
    if before_c16_rgb_use > available_for_reuse:
        available_for_reuse = total_peak
        total_peak = total_peak + before_c16_rgb_use
    elif available_for_reuse + yuv_use < mem_size_collect:
        real_cout = _up_to_til((mem_size_collect - available_for_reuse - yuv_use) / (hh / t) / (ww / t))
        while n * real_cout * (hh / t) * (ww / t) < available_for_reuse:
            real_cout = _up_to_til(real_cout + 1)
        before_c16_rgb_use = n * real_cout * (hh / t) * (ww / t)
        available_for_reuse = total_peak
        total_peak = total_peak + before_c16_rgb_use
    c16_rgb_use = n * _up_to_til(3) * hh * ww
    if c16_rgb_use > available_for_reuse:
        available_for_reuse = total_peak
        total_peak = total_peak + c16_rgb_use
        optimize_mem_use = False
    else:
        available_for_reuse = total_peak - c16_rgb_use
        optimize_mem_use = True
    if available_for_reuse < mem_size_collect:
        full_rgb_use = mem_size_collect - available_ward
        real_cout = _up_to_til(full_rgb_use / (hh / t) / (ww / t))
        if real_cout <= basic_cout:
            return basic_cout
        want = total_peak + mem_size_collect
        if optimize_mem_use:
            want -= available_for_reuse
        if 2 * mem_size_collect <= want:
            qelvLog.d("For optimize memory reuse, {} use channel {} instead of {}".format(
                rgb_in_name + "yuv2rgb", real_cout, basic_cout))
        else:
            real_cout = basic_cout
    return real_cout


def _conv(inputs, output, kernel, strides):
    return onnx.helper.make_node("Conv", inputs=inputs, outputs=[output], name=output, kernel_shape=kernel,
                                 strides=strides, dilations=(1, 1), pads=(0, 0, 0, 0), group=1)


def insert_yuv_preprocess(ir, quant_tab, inputs_meta, args):
    """Lets the inputs that ``args.inputs_yuv_fmt`` names ("nv12", "nv21")
    take YUV 4:2:0 frames: each is replaced by a luma and a chroma input, and a
    block of convolutions in front of the network folds 4 x 4 tiles into
    channels, converts BT.601 limited-range YUV to RGB, restores the pixel
    layout and applies the input's mean, std and channel order, writing the
    replaced input's tensor. The new tensors get quantisation entries, the
    input metadata follows, and the changed inputs are reported."""
    from qelv.api.qparam_tools import cal_bias, cal_scale_zp, get_const_min_max

    fmts = args.inputs_yuv_fmt
    if not fmts:
        return None
    origin_inputs = list(ir.inputs)
    origin_shape = [ir.get_shape(name) for name in origin_inputs]
    for in_index, fmt in enumerate(fmts):
        if not fmt:
            continue
        if fmt == "uv420":
            qelvLog.e("{} is not implement now".format(fmt))
        if fmt not in ("nv12", "nv21"):
            qelvLog.e("The '{}' in inputs_yuv_fmt is invalid! expect in ['nv12', 'nv21']!".format(fmt))
        rgb_in_name = origin_inputs[in_index]
        i_shape = ir.get_shape(rgb_in_name)
        if i_shape is None or len(i_shape) != 4:
            qelvLog.e("Inputs_yuv_fmt require inputs shape has 4 dim(nchw), but got {}".format(i_shape))
        next_layers = ir.next_nodes(rgb_in_name)
        ops, tensors, consts, inputs = _yuv_split(ir, rgb_in_name, i_shape, fmt)
        real_cout = _yuv_out_channels(ir, i_shape, next_layers, rgb_in_name)
        _yuv_to_rgb(ir, args, in_index, rgb_in_name, real_cout, ops, tensors, consts)
        temp_quant_tab = _yuv_insert(ir, inputs_meta, rgb_in_name, inputs, ops, tensors, consts,
                                     (get_const_min_max, cal_scale_zp, cal_bias))
        _yuv_data_converts(ir, quant_tab, rgb_in_name, temp_quant_tab)
        quant_tab.update(temp_quant_tab)
    strlen = 20

    def fpad(a):
        if strlen - 3 < len(a):
            return a[:strlen - 3] + "..."
        return a + " " * (strlen - len(a))

    def translate(a, b, c, d):
        return " ".join([""] + [fpad(str(v)) for v in (a, b, c, d)])

    qelvLog.w("After insert yuv2rgb block. Model input info has changed.")
    qelvLog.w(translate("Origin Input", "Shape", "New Input", "Shape"))
    for i, new in enumerate(ir.inputs):
        if i >= len(origin_inputs):
            ori, ori_shape = "", ""
        else:
            ori, ori_shape = origin_inputs[i], origin_shape[i]
        qelvLog.w(translate(ori, ori_shape, new, ir.get_shape(new)))
    return None


def _yuv_split(ir, rgb_in_name, i_shape, fmt):
    """The two new inputs of ``rgb_in_name``, their tile convolutions and the
    Concat of both (24 channels: 16 luma, then U and V for each chroma sample of
    the tile). Returns (nodes, tensors, constant inputs, input records)."""
    t = _TILING_HW
    hh, ww = i_shape[2], i_shape[3]
    elem = onnx.helper.np_dtype_to_tensor_dtype(np.dtype(ir.get_dtype(rgb_in_name)))
    y_name, uv_name = rgb_in_name + "_y_channel", rgb_in_name + "_uv_channel"
    y_tensor = onnx.helper.make_tensor_value_info(y_name, elem, [1, 1, hh, ww])
    uv_tensor = onnx.helper.make_tensor_value_info(uv_name, elem, [1, 1, int(hh / 2), ww])
    y_conv, uv_conv = y_name + "_tiling", uv_name + "_tiling"
    ir.set_const(y_conv + "_w", np.eye(t * t, dtype=np.float32).reshape(t * t, 1, t, t))
    conv_0 = _conv([y_name, y_conv + "_w"], y_conv, (4, 4), (4, 4))
    weight = np.eye(t * t // 2, dtype=np.float32).reshape(t * t // 2, 1, t // 2, t)
    if fmt == "nv21":
        weight = weight.reshape(-1, 2)[:, ::-1].reshape(t * t // 2, 1, t // 2, t).copy()
    ir.set_const(uv_conv + "_w", weight)
    conv_1 = _conv([uv_name, uv_conv + "_w"], uv_conv, (2, 4), (2, 4))
    concat_name = rgb_in_name + "_yuv_concat"
    concat = onnx.helper.make_node("Concat", inputs=[y_conv, uv_conv], outputs=[concat_name], name=concat_name,
                                   axis=1)
    tensors = [y_name, uv_name, y_conv, uv_conv, concat_name]
    return [conv_0, conv_1, concat], tensors, [[conv_0, 1], [conv_1, 1]], (y_tensor, uv_tensor)


def _yuv_to_rgb(ir, args, in_index, rgb_in_name, real_cout, ops, tensors, consts):
    """The 1 x 1 colour conversion to tiled RGB (``real_cout`` channels, the
    ones past 48 zero) and the transposed convolution that restores the pixels
    and applies (x - mean) / std in the input's channel order."""
    t = _TILING_HW
    basic_cout = 3 * t * t
    concat_name = tensors[-1]
    yuv2rgb_conv = rgb_in_name + "yuv2rgb"
    weight = np.zeros((real_cout, 24, 1, 1), np.float32)
    bias = np.zeros(real_cout, np.float32)
    for i in range(3):
        for j in range(t):
            for k in range(t):
                o = 16 * i + 4 * j + k
                u = 16 + 4 * (j // 2) + 2 * (k // 2)
                weight[o, 4 * j + k, 0, 0] = _BT601_L_WEIGHT[i][0]
                weight[o, u, 0, 0] = _BT601_L_WEIGHT[i][1]
                weight[o, u + 1, 0, 0] = _BT601_L_WEIGHT[i][2]
                bias[o] = _BT601_L_BIAS[i]
    w_name = yuv2rgb_conv + "_w" + _CONVERT_MATRIC_NAME
    b_name = yuv2rgb_conv + "_b" + _CONVERT_MATRIC_NAME
    ir.set_const(w_name, weight)
    ir.set_const(b_name, bias)
    conv_2 = _conv([concat_name, w_name, b_name], yuv2rgb_conv, (1, 1), (1, 1))
    consts += [[conv_2, 1], [conv_2, 2]]
    tensors.append(yuv2rgb_conv)
    ops.append(conv_2)

    weight = np.zeros((real_cout, 3, t, t), np.float32)
    weight[:basic_cout] = np.eye(basic_cout, dtype=np.float32).reshape(basic_cout, 3, t, t)
    if args.quant_img_RGB2BGR and args.quant_img_RGB2BGR[in_index] is True:
        weight = weight[:, ::-1].copy()
    bias = np.zeros(3, np.float32)
    for i in range(3):
        if args.std_values:
            std = args.std_values[in_index][i]
            weight[:, i, :, :] /= std
            if args.mean_values:
                bias[i] = -args.mean_values[in_index][i] / std
        elif args.mean_values:
            bias[i] = -args.mean_values[in_index][i]
    w_name, b_name = rgb_in_name + "_std", rgb_in_name + "_mean_div_by_std"
    ir.set_const(w_name, weight)
    ir.set_const(b_name, bias)
    deconv = onnx.helper.make_node("ConvTranspose", inputs=[yuv2rgb_conv, w_name, b_name], outputs=[rgb_in_name],
                                   name=yuv2rgb_conv + "_inverse_tile", kernel_shape=(t, t), strides=(t, t),
                                   dilations=(1, 1), pads=(0, 0, 0, 0), group=1)
    consts += [[deconv, 1], [deconv, 2]]
    ops.append(deconv)


def _yuv_insert(ir, inputs_meta, rgb_in_name, inputs, ops, tensors, consts, qparam):
    """Puts the new inputs and nodes into the model, renumbers the input
    metadata and returns the quantisation entries of the new tensors: pixel
    scale for the activations, computed ones for the constants."""
    get_const_min_max, cal_scale_zp, cal_bias = qparam
    y_tensor, uv_tensor = inputs
    graph_inputs = ir.model.graph.input
    for i, rec in enumerate(graph_inputs):
        if rec.name == rgb_in_name:
            graph_inputs.remove(rec)
            graph_inputs.insert(i, y_tensor)
            graph_inputs.insert(i + 1, uv_tensor)
            break
    ir.insert_nodes(ops)
    ir.rebuild()

    attrs = inputs_meta["attrs"]
    rgb_idx = attrs[rgb_in_name]["idx"]
    for rec in attrs.values():
        if rec["is_output"] is True:
            continue
        if rec["idx"] > rgb_idx:
            rec["idx"] += 1
    for offset, tensor in enumerate((y_tensor, uv_tensor)):
        shape = [d.dim_value for d in tensor.type.tensor_type.shape.dim]
        attrs[tensor.name] = {"idx": rgb_idx + offset, "shape": shape, "layout": "nchw", "is_output": False,
                              "range": [0, 1], "dtype": "float32", "mean": [0.0], "std": [1.0], "rgb2bgr": False}
    del attrs[rgb_in_name]

    temp_quant_tab = {}
    for name in tensors:
        entry = copy.deepcopy(_YUV_QPARAM)
        entry["name"] = name
        temp_quant_tab[name] = entry
    for node, const_index in consts:
        const_name = node.input[const_index]
        min_v, max_v, _ = get_const_min_max(ir, node, const_name, "layer")
        temp_quant_tab[const_name] = {
            "name": const_name, "dtype": "int8" if const_index <= 1 else "int32", "qmethod": "layer",
            "qtype": "asymmetric_quantized", "min": min_v, "max": max_v, "scale": [], "zero_point": [],
            "ori_min": min_v, "ori_max": max_v}
        cal_scale_zp(ir, temp_quant_tab[const_name])
        if const_index > 1:
            cal_bias(ir, node, temp_quant_tab)
    return temp_quant_tab


def _yuv_data_converts(ir, quant_tab, rgb_in_name, temp_quant_tab):
    """Behind the new block: a data convert that fed the readers of the
    replaced input is bypassed (its entry goes to the input's tensor); a reader
    whose output is not int8 reads through a new int8-to-float16 convert."""
    remove_ops = []
    exdc = None
    for nl in ir.next_nodes(rgb_in_name):
        if nl.op_type == "cxDataConvert":
            nl_outname = nl.output[0]
            for exdc_nl in ir.next_nodes(nl):
                r_index = list(exdc_nl.input).index(nl_outname)
                exdc_nl.input[r_index] = rgb_in_name
                quant_tab[rgb_in_name].update(quant_tab[nl_outname])
                quant_tab[rgb_in_name]["name"] = rgb_in_name
                if not any(n is nl for n in remove_ops):
                    remove_ops.append(nl)
            continue
        if quant_tab[nl.output[0]]["dtype"] == "int8":
            continue
        exdc_name = rgb_in_name + "_fp"
        if exdc is None:
            # One convert serves every reader that needs float16.
            exdc = onnx.helper.make_node("cxDataConvert", inputs=[rgb_in_name], outputs=[exdc_name], name=exdc_name,
                                         i_dtype="int8", o_dtype="float16")
            ir.insert_nodes([exdc])
        r_index = list(nl.input).index(rgb_in_name)
        nl.input[r_index] = exdc_name
        temp_quant_tab[exdc_name] = {"name": exdc_name, "dtype": "float16", "qmethod": "", "min": [], "max": [],
                                     "scale": [], "zero_point": [], "ori_min": [], "ori_max": []}
    ir.remove_nodes(remove_ops)
    ir.rebuild()


# ----------------------------------------------------------------------------
# Reshape removal at the model boundary
# ----------------------------------------------------------------------------

_SHAPE_CHANGED = ("The {} shape of '{}' is changed from {} to {} in qelv model for performance!",
                  "                  Please take care of this change when deploy qelv model with Runtime API!")


def _remove_reshape(ir, quant_tab={}):  # noqa: B006 - never written while empty
    """Removes a Reshape standing right behind a model input or right in front
    of a model output: the input or output takes the Reshape's other shape
    (a Reshape keeps the order of the elements) and the inner tensor name
    goes, with its quantisation entry when both names have one. Each changed
    interface shape is announced. Candidates whose tensors an earlier removal
    of this call touched are left for a later call, and an output Reshape
    whose input no node makes, or is itself a model output, stays."""
    removed = False
    touched = set()
    outputs = set(ir.outputs)
    inputs = set(ir.inputs)
    for inp in list(ir.inputs):
        nodes = ir.next_nodes(inp)
        if len(nodes) != 1 or nodes[0].op_type != "Reshape":
            continue
        nod = nodes[0]
        r_out = nod.output[0]
        if r_out in outputs or nod.input[0] != inp or r_out in touched:
            continue
        i_shape, o_shape = ir.get_shape(nod.input[0]), ir.get_shape(r_out)
        if inp in quant_tab and r_out in quant_tab:
            _move_entry(quant_tab, r_out, inp)
        for n in ir.next_nodes(nod):
            _rewire_inputs([n], r_out, inp)
        ir.node.remove(nod)
        ir.set_shape(inp, o_shape)
        qelvLog.w((_SHAPE_CHANGED[0].format("input", inp, i_shape, o_shape), _SHAPE_CHANGED[1]))
        touched.update((inp, r_out))
        removed = True
    for out in list(ir.outputs):
        pre = ir.pre_nodes(out)
        if len(pre) != 1 or pre[0].op_type != "Reshape":
            continue
        nod = pre[0]
        old_name = nod.input[0]
        if old_name in inputs or ir.next_nodes(out) or old_name in outputs:
            continue
        producers = ir.pre_nodes(old_name)
        if not producers or touched & {old_name, out}:
            continue
        i_shape, o_shape = ir.get_shape(old_name), ir.get_shape(out)
        producer = producers[0]
        idx = list(producer.output).index(old_name)
        for nod2 in list(ir.operands[old_name].outputs):
            _rewire_inputs([nod2], old_name, out)
        producer.output[idx] = out
        if out in quant_tab and old_name in quant_tab:
            _move_entry(quant_tab, old_name, out)
        ir.node.remove(nod)
        ir.set_shape(out, i_shape)
        qelvLog.w((_SHAPE_CHANGED[0].format("output", out, o_shape, i_shape), _SHAPE_CHANGED[1]))
        touched.update((old_name, out))
        removed = True
    if removed:
        ir.rebuild()


