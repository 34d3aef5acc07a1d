"""Small models and graph optimisers over them for the optimiser's tests."""

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph
from conftest import ort_session

INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min


def vi(name, shape, elem=T.FLOAT):
    return helper.make_tensor_value_info(name, elem, shape)


def model_of(nodes, inputs, outputs, consts=None, opset=12):
    """A model of ``nodes``; ``inputs`` maps graph input names to shapes (float)
    or to (shape, element type); ``outputs`` are value records or names (then
    declared as inference finds them); ``consts`` maps names to arrays."""
    ins = []
    for name, spec in inputs.items():
        shape, elem = spec if isinstance(spec, tuple) else (spec, T.FLOAT)
        ins.append(vi(name, shape, elem))
    outs = []
    for o in outputs:
        if not isinstance(o, onnx.ValueInfoProto):
            name, o = o, onnx.ValueInfoProto()
            o.name = name
        outs.append(o)
    inits = [numpy_helper.from_array(np.asarray(v), k) for k, v in (consts or {}).items()]
    graph = helper.make_graph(nodes, "g", ins, outs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    # Undeclared outputs take the types and shapes that inference gives.
    return onnx.shape_inference.infer_shapes(model)


def inputs_meta_of(ir):
    """Input metadata as loading makes it: identity normalisation, values of
    integer inputs drawn from [0, 1]."""
    attrs = {}
    for k, name in enumerate(ir.inputs):
        shape = ir.get_shape(name)
        channels = shape[1] if len(shape) >= 2 else 1
        attrs[name] = {"idx": k, "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
                       "dtype": str(ir.get_dtype(name)), "mean": [0] * channels, "std": [1] * channels,
                       "rgb2bgr": False}
    for k, name in enumerate(ir.outputs):
        attrs[name] = {"idx": k, "shape": ir.get_shape(name), "layout": "nchw", "is_output": True,
                       "dtype": str(ir.get_dtype(name))}
    return {"attrs": attrs}


def refiner_of(model, check=False, qat=False, opt_level=3, inputs_feed=None, outputs_truth=None):
    ir = IRGraph(model, opt_level, check, qat)
    return GraphRefiner(ir, inputs_meta_of(ir), inputs_feed, outputs_truth)


def ort_run(model, feeds):
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = 3
    sess = ort_session(model.SerializeToString(), sess_options=options)
    names = set(i.name for i in sess.get_inputs())
    return sess.run(None, {k: v for k, v in feeds.items() if k in names})


def random_feeds(model, seed=0):
    """Random values for the graph inputs that have no initializer."""
    rng = np.random.default_rng(seed)
    inits = set(t.name for t in model.graph.initializer)
    feeds = {}
    for inp in model.graph.input:
        if inp.name in inits:
            continue
        tt = inp.type.tensor_type
        shape = [d.dim_value for d in tt.shape.dim]
        dtype = helper.tensor_dtype_to_np_dtype(tt.elem_type)
        if np.issubdtype(dtype, np.floating):
            feeds[inp.name] = rng.standard_normal(shape).astype(dtype)
        elif dtype == np.bool_:
            feeds[inp.name] = rng.random(shape) < 0.5
        else:
            feeds[inp.name] = rng.integers(0, 2, shape).astype(dtype)
    return feeds


def signed_variants(feeds):
    """``feeds`` and two copies of them: the same float values all below 0
    and all above 0 (other inputs as they are). A rewrite must hold on each:
    one sound only where values are known to be 0 or more shows on the
    second."""
    def signed(sign):
        return {k: (sign * (np.abs(v) + 0.5)).astype(v.dtype) if np.asarray(v).dtype.kind == "f" else v
                for k, v in feeds.items()}

    return [feeds, signed(-1), signed(1)]


def node_named(ir, name):
    return next(n for n in ir.node if n.name == name)
