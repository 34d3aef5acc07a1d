"""Shared support of the quantiser's tests: a small CNN, a calibration
dataset of ``.npy`` files, the input metadata and quantizer parameters of a
build, and a stand-in for the data-convert custom operator while its module is
not part of the package, and the QDQ form of a model under a quantisation
table."""

import copy

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from qelv.api.net_graph import IRGraph


def small_cnn(seed=0, size=8, opset=12):
    """x [1,3,size,size] -> Conv(+bias) -> Relu -> MaxPool -> Conv 1x1 -> Add(skip) -> y."""
    rng = np.random.default_rng(seed)
    w1 = nh.from_array((rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w1")
    b1 = nh.from_array((rng.standard_normal(4) * 0.1).astype(np.float32), "b1")
    w2 = nh.from_array((rng.standard_normal((4, 4, 1, 1)) * 0.4).astype(np.float32), "w2")
    nodes = [
        h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        h.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2], name="pool1"),
        h.make_node("Conv", ["p1", "w2"], ["c2"], name="conv2"),
        h.make_node("Add", ["c2", "p1"], ["y"], name="add1"),
    ]
    half = size // 2
    graph = h.make_graph(nodes, "cnn", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, size, size])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, half, half])], [w1, b1, w2])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", opset)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def graph_ir(model, npu_target="v2", check=False, qat=False):
    return IRGraph(onnx.load_from_string(model.SerializeToString()), 3, check, qat, npu_target)


def write_dataset(tmp_path, shape_nhwc, n, seed=1, scale=1.0, name="dataset.txt"):
    """``n`` samples of one input as NHWC ``.npy`` files and their list;
    returns (list path, samples as NCHW arrays)."""
    rng = np.random.default_rng(seed)
    lines, samples = [], []
    for i in range(n):
        arr = (rng.standard_normal(shape_nhwc) * scale).astype(np.float32)
        path = tmp_path / "s{}.npy".format(i)
        np.save(path, arr)
        lines.append(path.name)
        samples.append(np.transpose(arr, (0, 3, 1, 2)) if arr.ndim == 4 else arr)
    (tmp_path / name).write_text("\n".join(lines) + "\n")
    return str(tmp_path / name), samples


def inputs_meta(model, dataset=None):
    """The input metadata of a model with float32 inputs, identity
    normalisation, NCHW layout."""
    attrs = {}
    for i, vi in enumerate(model.graph.input):
        shape = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        c = shape[1] if len(shape) > 1 else 1
        attrs[vi.name] = {"idx": i, "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
                          "dtype": "float32", "mean": [0] * c, "std": [1] * c, "rgb2bgr": False}
    for i, vi in enumerate(model.graph.output):
        attrs[vi.name] = {"idx": i, "shape": [d.dim_value for d in vi.type.tensor_type.shape.dim],
                          "layout": "nchw", "is_output": True, "dtype": "float32"}
    return {"dataset": dataset, "attrs": attrs}


def quant_param(meta, qalgorithm="normal", qmethod="channel", dtype="int8", qnbins=1024):
    return {"qtype": "asymmetric_quantized", "dtype": dtype, "qmethod": qmethod, "qalgorithm": qalgorithm,
            "qnbins": qnbins, "inputs_meta": meta}


def qdq_session(qdq):
    """A session running a QDQ model exactly (see `exact_session`)."""
    from exact_reference import exact_session

    return exact_session(qdq)


def qdq_model(model, tab):
    """``model`` with every quantised activation passed through a
    QuantizeLinear/DequantizeLinear pair and every constant input dequantised
    from its integer codes, all from the table's scales and zero points."""
    model = copy.deepcopy(model)
    g = model.graph
    consts = {t.name: nh.to_array(t) for t in g.initializer}
    int_types = {"int8": np.int8, "int32": np.int32}
    new_inits, done = [], set()

    def params(name, entry, axis_len=None):
        dt = int_types[entry["dtype"]]
        scale = np.array(entry["scale"], np.float32)
        zp = np.array(entry["zero_point"], dt)
        if axis_len is None:
            scale, zp = scale.reshape(()), zp.reshape(())
        new_inits.extend([nh.from_array(scale, name + "_s"), nh.from_array(zp, name + "_z")])
        return dt, scale, zp

    nodes = []
    for node in g.node:
        new_nodes = []
        for j, name in enumerate(node.input):
            entry = tab.get(name)
            if entry is None or entry["dtype"] not in int_types or name == "":
                continue
            node.input[j] = name + "_dq"
            if name in done:
                continue
            done.add(name)
            if name in consts:
                w = consts[name]
                dt, scale, zp = params(name, entry, axis_len=len(entry["scale"]))
                shape = [-1] + [1] * (w.ndim - 1)
                info = np.iinfo(dt)
                codes = np.clip(np.rint(w / scale.reshape(shape)) + zp.reshape(shape), info.min, info.max).astype(dt)
                new_inits.append(nh.from_array(codes, name + "_q"))
                new_nodes.append(h.make_node("DequantizeLinear", [name + "_q", name + "_s", name + "_z"],
                                             [name + "_dq"], axis=0))
            else:
                params(name, entry)
                new_nodes.append(h.make_node("QuantizeLinear", [name, name + "_s", name + "_z"], [name + "_qq"]))
                new_nodes.append(h.make_node("DequantizeLinear", [name + "_qq", name + "_s", name + "_z"],
                                             [name + "_dq"]))
        nodes.extend(new_nodes + [node])
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(new_inits)
    model.opset_import[0].version = 13
    return model
