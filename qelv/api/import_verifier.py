"""Model load checks: reference runs of a freshly loaded model.

Right after a model has been loaded (and, for other frameworks, converted to
ONNX), the loading method of ``QELVBase`` calls the check of its framework
while its ``check`` flag is on. The check feeds generated inputs
(``create_random_data``, deterministic: NumPy's global generator is reseeded
with 0 on every call) to the model on the reference ``Session``, and keeps the
inputs and outputs as reference data. ``_save_inputs_and_outputs`` stores them
as check files in the working directory ("check_onnx_inputs.pkl",
"check_ori_outputs.pkl", "check_ori_inputs.pkl", "check_qat_inf.pkl"), where
the conversion debug shortcut (``GEN_MODEL=1``) finds them again.

The frameworks that the checks run are imported inside the function that
needs them, so importing this module needs only NumPy and the package.
"""

import os
import pickle

import numpy as np

from qelv.api.qelv_log import QELVError, qelvLog
from qelv.api.session import Session
from qelv.api.qelv_utils import print_check_results, write_dump, write_file
from .check_data import create_random_data

__all__ = ["create_random_data", "_save_inputs_and_outputs", "_infer_by_pb", "pb_check", "torch_check",
           "caffe_check", "onnx_check", "mxnet_check", "tflite_check", "darknet_check"]

# The Caffe convertor directory of the package.
caffe_root = os.path.dirname(os.path.dirname(os.path.realpath(__file__))) + "/base/convertor/caffe/"

# "1" selects the maker's Caffe build for the Caffe load check (read once).
USE_ZQ_CAFFE = False
if os.getenv("USE_ZQ_CAFFE") == "1":
    USE_ZQ_CAFFE = True

# When true, every check also exports its raw inputs as a one-sample dataset
# ("<input>.npy" files and "dataset_d.txt") in the working directory.
GEN_DATASET = False


# Input slots whose integer values must be at least 1 (divisors, the depth
# of a OneHot, repeats and sizes): the check data of an integer input read
# there draws from [1, 4) (its record's "check_range") instead of the zeros
# of the default range [0, 1).
_POSITIVE_SLOTS = frozenset((("Div", 1), ("Mod", 1), ("OneHot", 1), ("Tile", 1), ("Expand", 1),
                             ("ConstantOfShape", 0), ("Range", 2)))


def sample_range(graph, name, default=(0, 1)):
    """The range [low, high) of the check data of integer input ``name``:
    [1, 4) where a node of ``graph`` reads it in a slot that takes no 0
    (``_POSITIVE_SLOTS``), else ``default``. The zeros of the default range
    are valid indices of any size, and a valid first index of any Gather."""
    for node in graph.node:
        for slot, read in enumerate(node.input):
            if read == name and (node.op_type, slot) in _POSITIVE_SLOTS:
                return [1, 4]
    return list(default)


def write_replacing(path, write):
    """Writes the file ``path`` in the working directory through ``write(f)``
    on a new binary file and puts it in place by renaming (``write_file``):
    a symbolic link at ``path`` is replaced by the new file, never followed;
    a failed write leaves the earlier file as it was."""
    write_file(path, write)


def _dump_pickle(path, obj):
    write_replacing(path, lambda f: pickle.dump(obj, f, protocol=4))


def _file_stem(name):
    for ch in ("/", ".", ":", ";"):
        name = name.replace(ch, "_")
    return name


def _save_inputs_and_outputs(onnx_inputs, ori_outputs, ori_inputs=None, qat_inf={}):  # noqa: B006 - only read
    """Saves a check's inputs and outputs as pickles in the working directory
    (see the module text); with ``GEN_DATASET`` on, also the raw inputs as
    ``.npy`` files and the one-line dataset list "dataset_d.txt". Neither the
    arguments nor the shared empty default of ``qat_inf`` are changed."""
    if GEN_DATASET:
        line = ""
        for name, arr in (ori_inputs or {}).items():
            if len(arr.shape) == 4:
                arr = np.ascontiguousarray(arr.transpose(0, 2, 3, 1))
            stem = _file_stem(name)
            write_replacing("{}.npy".format(stem), lambda f, a=arr: np.save(f, a))
            line += "{}.npy  ".format(stem)
        write_replacing("dataset_d.txt", lambda f: f.write((line + "\n").encode("utf-8")))
    _dump_pickle("check_onnx_inputs.pkl", onnx_inputs)
    _dump_pickle("check_ori_outputs.pkl", ori_outputs)
    if ori_inputs:
        _dump_pickle("check_ori_inputs.pkl", ori_inputs)
    if qat_inf:
        _dump_pickle("check_qat_inf.pkl", qat_inf)


def _infer_by_pb(pb_file, outputs_name, feed_dict):
    """Runs the frozen TensorFlow graph ``pb_file`` once in a graph of its own
    (the caller's default graph is left alone) and returns the values of
    ``outputs_name`` (a tensor name or a list of them) for ``feed_dict``."""
    import tensorflow as tf

    with tf.Graph().as_default():
        graph_def = tf.compat.v1.GraphDef()
        with tf.io.gfile.GFile(pb_file, "rb") as f:
            graph_def.ParseFromString(f.read())
            tf.import_graph_def(graph_def, name="")
            with tf.compat.v1.Session() as sess:
                sess.run(tf.compat.v1.global_variables_initializer())
                result = sess.run(outputs_name, feed_dict=feed_dict)
    return result


def check_inputs(inputs_meta):
    """Generated inputs of a check: (onnx_inputs, ori_inputs) in the order of
    the input entries of ``inputs_meta["attrs"]``."""
    onnx_inputs = {}
    ori_inputs = {}
    for name, attr in inputs_meta["attrs"].items():
        if attr["is_output"]:
            continue
        try:
            data, raw = create_random_data(
                attr["shape"], attr["layout"], attr["mean"], attr["std"], attr.get("check_range", attr["range"]),
                attr["dtype"], name=name
            )
        except QELVError:
            qelvLog.e("The load check has no data for the model input '{}' of type {} and shape {}!".format(
                name, attr["dtype"], attr["shape"]), False)
            raise
        onnx_inputs[name] = data
        ori_inputs[name] = raw
    return onnx_inputs, ori_inputs


def _to_nhwc(inputs_meta, onnx_inputs):
    """The arrays of ``onnx_inputs`` as a channel-last framework takes them:
    four-dimensional "nchw" inputs transposed to NHWC, the others as they are."""
    out = {}
    for name, data in onnx_inputs.items():
        attr = inputs_meta["attrs"][name]
        if attr["layout"] == "nchw" and len(attr["shape"]) == 4:
            data = np.transpose(data, (0, 2, 3, 1))
        out[name] = data
    return out


def _output_names(sess, count):
    outputs = sess.get_outputs()
    return [outputs[j].name for j in range(count)]


def pb_check(pb_file, onnx_model, inputs_meta, outputs_name, qat_inf):
    """Load check of a frozen TensorFlow graph: the graph in TensorFlow and the
    converted model on the reference session, fed the same inputs (NHWC for
    TensorFlow), compared under "pb". Returns (onnx_inputs, tf_outputs,
    ori_inputs)."""
    qelvLog.i("pb check ...")
    onnx_inputs, ori_inputs = check_inputs(inputs_meta)
    tf_inputs = _to_nhwc(inputs_meta, onnx_inputs)
    tf_outputs = _infer_by_pb(pb_file, outputs_name, tf_inputs)
    onnx_sess = Session(onnx_model, ir=None)
    onnx_outputs = onnx_sess.run(onnx_inputs)
    names = _output_names(onnx_sess, len(onnx_outputs))
    print_check_results("pb", names, tf_outputs, onnx_outputs)
    qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, tf_outputs, ori_inputs, qat_inf)
    return onnx_inputs, tf_outputs, ori_inputs


def tflite_check(tflite_file, onnx_model, inputs_meta, qat_inf):
    """Load check of a TFLite model: the converted model on the reference
    session, then the TFLite interpreter on the same inputs (NHWC), the
    outputs matched by name and compared under "tflite"; with ``DUMP_Q=1``
    every TFLite tensor is written under "dump_q/tflite". Returns
    (onnx_inputs, tflite_outputs, ori_inputs)."""
    qelvLog.i("tflite check ...")
    onnx_inputs, ori_inputs = check_inputs(inputs_meta)
    tflite_inputs = _to_nhwc(inputs_meta, onnx_inputs)
    onnx_sess = Session(onnx_model, ir=None)
    onnx_outputs = onnx_sess.run(onnx_inputs)
    # TensorFlow Lite runs the file in a child process: it trusts the file's
    # offsets, and a damaged file can end the process that reads it.
    from qelv.api.framework_loaders import run_tflite

    dump = os.getenv("DUMP_Q") == "1"
    outputs, kept = run_tflite(tflite_file, tflite_inputs, keep_all=dump)
    names = _output_names(onnx_sess, len(onnx_outputs))
    tflite_outputs = []
    for i, name in enumerate(names):
        for output_name, data in outputs:
            if output_name == name:
                tflite_outputs.append(data)
                break
        if len(tflite_outputs) <= i:
            tflite_outputs.append(None)
    if dump:
        _dump_tflite_tensors(kept)
    print_check_results("tflite", names, tflite_outputs, onnx_outputs)
    qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, tflite_outputs, ori_inputs, qat_inf)
    return onnx_inputs, tflite_outputs, ori_inputs


def _dump_tflite_tensors(tensors):
    """Every tensor that the interpreter kept (name to array) as
    "dump_q/tflite/<name>.npy" and ".txt" (one value per line); uint8
    tensors shifted to -128..127."""
    for name, data in tensors.items():
        if data.dtype == np.uint8:
            data = data.astype(np.int32) - 128
        stem = name.replace("/", "_")
        write_dump(("tflite",), stem + ".npy", lambda f, a=data: np.save(f, a))
        write_dump(("tflite",), stem + ".txt", lambda f, a=data: np.savetxt(f, a.reshape(-1, 1), fmt="%f"))


def torch_check(torch_model, ir, inputs_meta, qat_inf):
    """Load check of a TorchScript module: the module in evaluation mode,
    without gradients, on copies of the generated inputs (a module that writes
    into its inputs does not change what the converted model is fed), then
    the converted model on the reference session; compared under "torch".
    Returns (onnx_inputs, torch_outputs_np, ori_inputs, check_flag)."""
    qelvLog.i("torch check ...")
    import torch

    from qelv.api.qelv_utils import list_flatten

    onnx_inputs, ori_inputs = check_inputs(inputs_meta)
    torch_inputs = [torch.from_numpy(np.array(data, copy=True)) for data in onnx_inputs.values()]
    torch_model.eval()
    with torch.no_grad():
        torch_outputs = torch_model.forward(*torch_inputs)

    def get_np_out(output):
        if output.dtype == torch.complex64:
            arr = output.detach().numpy()
            return np.concatenate((np.expand_dims(arr.real, 0), np.expand_dims(arr.imag, 0)), axis=0)
        if output.dtype == torch.quint8:
            return torch.int_repr(output).numpy()
        return output.detach().numpy()

    flat = list_flatten(torch_outputs)
    torch_outputs_np = [get_np_out(out) for out in flat]
    onnx_sess = Session(ir.model, ir=ir)
    onnx_outputs = onnx_sess.run(onnx_inputs)
    names = _output_names(onnx_sess, len(torch_outputs_np))
    # The quantised reference tensors by output position, in step with the
    # flattened outputs (also for a single tensor or a nested result).
    check_flag = print_check_results("torch", names, torch_outputs_np, onnx_outputs, flat)
    qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, torch_outputs_np, ori_inputs, qat_inf)
    return onnx_inputs, torch_outputs_np, ori_inputs, check_flag


def onnx_check(onnx_model, inputs_meta):
    """Reference run of a loaded ONNX model: generated inputs for every input
    entry of ``inputs_meta["attrs"]``, one run on the reference session, the
    check files saved. Returns (onnx_inputs, onnx_outputs, ori_inputs)."""
    onnx_inputs, ori_inputs = check_inputs(inputs_meta)
    sess = Session(onnx_model, ir=None)
    onnx_outputs = sess.run(onnx_inputs)
    _save_inputs_and_outputs(onnx_inputs, onnx_outputs, ori_inputs)
    return onnx_inputs, onnx_outputs, ori_inputs


def caffe_check(prototxt, caffeModel, ir, inputs_meta, infer_by_zqcaffe, infer_by_opencv):
    """Reference run of a converted Caffe model: generated inputs run the
    converted graph on the reference session and, with both model files given,
    the Caffe model in the engine that ``USE_ZQ_CAFFE`` selects (the maker's
    Caffe build, or OpenCV's Caffe importer) when the converter found it able
    to run every layer. The two are compared, the check files saved. Returns
    (onnx_inputs, reference outputs): the engine's outputs, or the converted
    graph's own where no engine ran."""
    qelvLog.i("caffe check ...")
    onnx_inputs, _ = check_inputs(inputs_meta)
    sess = Session(ir.model, ir=None)
    onnx_outputs = sess.run(onnx_inputs)
    names = [sess.get_outputs()[j].name for j in range(len(onnx_outputs))]
    caffe_outputs = onnx_outputs
    if prototxt and caffeModel:
        caffe_inputs = dict(onnx_inputs)
        ran = False
        if USE_ZQ_CAFFE:
            if infer_by_zqcaffe:
                import sys

                sys.path.insert(0, caffe_root + "python")
                import caffe

                net = caffe.Net(prototxt, caffeModel, caffe.TEST)
                caffe.set_mode_cpu()
                for name, arr in caffe_inputs.items():
                    net.blobs[name].data[...] = arr
                net.forward()
                blob_names = [name.split("#", 1)[0] for name in names]
                caffe_outputs = [net.blobs[name].data for name in blob_names]
                ran = True
            else:
                qelvLog.w("Some Ops not supported by suite-caffe, disable caffe check!")
        else:
            if infer_by_opencv:
                import cv2

                net = cv2.dnn.readNetFromCaffe(prototxt, caffeModel)
                for name, arr in caffe_inputs.items():
                    net.setInput(arr, name)
                layer_names = [ir.pre_nodes(name)[0].name for name in names]
                caffe_outputs = net.forward(layer_names)
                ran = True
            else:
                qelvLog.w("Some Ops not supported by opencv-caffe, disable caffe check!")
        if ran:
            print_check_results("caffe", names, caffe_outputs, onnx_outputs)
            qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, caffe_outputs)
    return onnx_inputs, caffe_outputs


def mxnet_check(onnx_model, symbol, params, inputs_meta):
    """Load check of a single-input MXNet model: the converted model on the
    reference session, then the model as a Gluon ``SymbolBlock`` with its
    input "data" on the same array, compared under "mxnet". MXNet runs in
    this process when it can be imported here, else in its side environment
    (``qelv.base.convertor.mxnet2onnx``); without either the check says that
    MXNet cannot be imported. Returns (onnx_inputs, mx_outputs), the latter
    one array."""
    qelvLog.i("mxnet check ...")
    onnx_inputs, _ = check_inputs(inputs_meta)
    if len(onnx_inputs) > 1:
        qelvLog.e("MXNet model currently only support single input model! ")
    input_name = next(iter(onnx_inputs), None)
    onnx_sess = Session(onnx_model, ir=None)
    onnx_outputs = onnx_sess.run(onnx_inputs)
    mx_outputs = _mxnet_forward(symbol, params, onnx_inputs[input_name])
    names = _output_names(onnx_sess, len(onnx_outputs))
    print_check_results("mxnet", names, mx_outputs, onnx_outputs)
    qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, mx_outputs)
    return onnx_inputs, mx_outputs


def _mxnet_forward(symbol, params, data):
    """The MXNet model's output for ``data`` (input "data")."""
    try:
        import mxnet as mx
        from mxnet import gluon
    except Exception:  # noqa: BLE001 - MXNet 1.9 beside NumPy 2 fails its import with AttributeError
        from qelv.base.convertor import mxnet2onnx

        try:
            return mxnet2onnx.run_model(symbol, params, ["data"], data)
        except mxnet2onnx.MXNetError as err:
            qelvLog.e(str(err))
    block = gluon.nn.SymbolBlock.imports(symbol, ["data"], param_file=params)
    return block(mx.nd.array(data)).asnumpy()


def darknet_check(onnx_model, darknet_model, darknet_weight, inputs_meta):
    """Load check of a Darknet network: the converted model on the reference
    session, then the network in OpenCV's Darknet reader on the same inputs;
    a "Region" output layer (a [yolo] or [region] head) is compared through
    the layer two places before it, the head's raw input. Returns
    (onnx_inputs, darknet_outputs)."""
    qelvLog.i("darknet check ...")
    onnx_inputs, _ = check_inputs(inputs_meta)
    onnx_sess = Session(onnx_model, ir=None)
    onnx_outputs = onnx_sess.run(onnx_inputs)
    import cv2

    net = cv2.dnn.readNetFromDarknet(cfgFile=darknet_model, darknetModel=darknet_weight)
    darknet_inputs = {}
    for name, data in onnx_inputs.items():
        darknet_inputs[name.split("_")[0]] = data
    output_names = net.getUnconnectedOutLayersNames()
    new_output_names = []
    for name in output_names:
        layer_id = net.getLayerId(name)
        layer = net.getLayer(layer_id)
        if layer.type == "Region":
            new_output_names.append(net.getLayer(layer_id - 2).name)
        else:
            new_output_names.append(layer.name)
    for data in darknet_inputs.values():
        net.setInput(data)
    darknet_outputs = net.forward(new_output_names)
    names = _output_names(onnx_sess, len(onnx_outputs))
    print_check_results("darknet", names, darknet_outputs, onnx_outputs)
    qelvLog.i("")
    _save_inputs_and_outputs(onnx_inputs, darknet_outputs)
    return onnx_inputs, darknet_outputs
