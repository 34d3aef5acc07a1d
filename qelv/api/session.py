"""Reference inference on the host: class ``Session``.

A session evaluates an ONNX model (a whole model or a one-node layer model)
in one of three ways, fixed when it is built:

- runtime-backed: the model holds no custom operator (no ``cx*`` type of the
  custom operator registry); one ONNX Runtime session runs it whole.
- layered: the model holds custom operators and is the graph IR's own model;
  it runs node by node, one sub-session per layer of
  ``IRGraph.create_ir_layers``, dropping each intermediate tensor after its
  last reader (``IRGraph.can_frees``).
- custom-operator: a one-node layer model whose node is a custom operator;
  the registry computes it (``custom_op.extend_infer``).

``get_inputs``/``get_outputs`` give descriptors with ``name``, ``type`` and
``shape`` for every kind, so callers read ONNX Runtime's descriptors and the
session's own ones alike. The IR is shared by reference with every
sub-session and read again at each run.
"""

import copy
import re

import numpy as np

from qelv.api.qelv_log import qelvLog
from qelv.api.thread_counts import SMALL_WORK, runtime_threads, set_runtime_threads
from qelv.base.custom_op.custom_op import custom_ops, extend_infer

__all__ = ["dtype_dic", "sess_info", "Session", "runtime_session", "session_feed", "lent_shell", "is_lent", "lender",
           "runtime_threads", "set_runtime_threads", "quantised_model"]

# Array dtype name (as the graph IR reports it) -> ONNX Runtime type string.
dtype_dic = {
    "uint8": "tensor(uint8)",
    "float32": "tensor(float)",
    "float64": "tensor(float)",
    "int": "tensor(int)",
    "int32": "tensor(int32)",
    "int64": "tensor(int64)",
    "bool": "tensor(bool)",
}


class sess_info:
    """Descriptor of one session input or output, shaped like ONNX Runtime's
    own (``name``, ``type``, ``shape``)."""

    def __init__(self, inname, intype, inshape):
        self.name = inname
        self.type = intype
        self.shape = inshape

    def __repr__(self):
        return "sess_info(name={!r}, type={!r}, shape={!r})".format(self.name, self.type, self.shape)


def _runtime_type(ir, name):
    """ONNX Runtime type string of tensor ``name`` from the IR's dtype."""
    dtype = ir.get_dtype(name)
    if dtype is None:
        raise KeyError("Session: the graph IR knows no element type for tensor '{}'".format(name))
    key = str(dtype)
    if key not in dtype_dic:
        raise KeyError(
            "Session: element type '{}' of tensor '{}' is not supported by the layer-wise session".format(key, name)
        )
    return dtype_dic[key]


def _elements(value_info):
    n = 1
    for d in value_info.type.tensor_type.shape.dim:
        if d.dim_value <= 0:
            return None
        n *= d.dim_value
    return n


def small_work(model):
    """Whether one run of ``model`` is small work (``model_work``); unknown
    work is not small."""
    work = model_work(model, SMALL_WORK)
    return work is not None and work < SMALL_WORK


def model_work(model, bound=None):
    """The multiply-adds of one run of ``model``, estimated from its declared
    shapes: each node's output elements, times the depth of the sums behind
    each for convolutions and matrix products with a constant weight. None
    when a node's output size is not declared; the count stops once past
    ``bound``."""
    graph = model.graph
    sizes = {}
    for vi in list(graph.input) + list(graph.value_info) + list(graph.output):
        sizes.setdefault(vi.name, _elements(vi))
    weights = {t.name: list(t.dims) for t in graph.initializer}
    work = 0
    for node in graph.node:
        out = sizes.get(node.output[0]) if node.output else None
        if out is None:
            return None
        w = weights.get(node.input[1]) if len(node.input) > 1 else None
        depth = 1
        if w and node.op_type in ("Conv", "ConvTranspose"):
            for d in w[1:]:
                depth *= d
        elif w and node.op_type in ("Gemm", "MatMul"):
            trans_b = any(a.name == "transB" and a.i for a in node.attribute)
            depth = w[-1] if trans_b else w[0]
        work += out * depth
        if bound is not None and work >= bound:
            break
    return work


# Constants of at least this many bytes reach ONNX Runtime as arrays
# (in-memory external initializers) instead of inside the model it parses.
_IN_MEMORY_BYTES = 1 << 20

# Element types whose array (numpy_helper.to_array) holds the bytes that ONNX
# Runtime reads for them.
_ARRAY_TYPES = {"FLOAT", "DOUBLE", "FLOAT16", "INT8", "INT16", "INT32", "INT64", "UINT8", "UINT16", "UINT32",
                "UINT64", "BOOL"}


def _in_memory_shell(t):
    import onnx

    shell = onnx.TensorProto(name=t.name, data_type=t.data_type, data_location=onnx.TensorProto.EXTERNAL)
    shell.dims.extend(t.dims)
    entry = shell.external_data.add()
    entry.key, entry.value = "location", "in-memory"
    return shell


def array_types():
    import onnx

    return {getattr(onnx.TensorProto, name) for name in _ARRAY_TYPES}


def lent_shell(t):
    """What a layer model holds of the graph IR's constant ``t`` when the IR
    lends it its constants (``IRGraph.create_ir_layers`` with ``lent``): an
    in-memory shell (name, type and dimensions) where ``runtime_session``
    would hand the values to the runtime as an array anyway, else ``t``
    itself (the layer model takes a copy)."""
    return _in_memory_shell(t) if heavy_tensor(t, array_types()) else t


def is_lent(t):
    """Whether the initializer ``t`` of a layer model is a shell of
    ``lent_shell``, whose values the graph IR holds."""
    import onnx

    return t.data_location == onnx.TensorProto.EXTERNAL and any(
        e.key == "location" and e.value == "in-memory" for e in t.external_data)


def lender(ir, t):
    """The graph IR's own tensor for the lent shell ``t`` (``t`` itself for
    any other tensor)."""
    if not is_lent(t):
        return t
    own = ir.get_const(t.name, to_array=False) if ir is not None else None
    if own is None:
        raise ValueError("The layer model's constant '{}' holds no values, and its graph IR has no constant of that "
                         "name to lend them!".format(t.name))
    return own


def _borrowed(model, ir):
    """``model`` without its lent constants and the graph IR's own tensors
    for them (``runtime_session``'s ``constants``); ``model`` itself and
    none when it holds no lent constant."""
    import onnx

    from qelv.api import onnx_guard

    inits = model.graph.initializer
    if not any(is_lent(t) for t in inits):
        return model, ()
    light = onnx.ModelProto()
    onnx_guard.copy_fields(model, light, ("graph",))
    onnx_guard.copy_fields(model.graph, light.graph, ("initializer",))
    light.graph.initializer.extend(t for t in inits if not is_lent(t))
    return light, [lender(ir, t) for t in inits if is_lent(t)]


def heavy_tensor(t, types):
    from qelv.api import onnx_guard

    if t.data_type not in types or not onnx_guard.data_fits(t):
        return False
    n = 1
    for d in t.dims:
        n *= d
    return n * onnx_guard.element_size(t.data_type) >= _IN_MEMORY_BYTES


# Operators of a quantised model (QuantizeLinear/DequantizeLinear pairs
# around float operators, or integer operators of its own).
_QUANTISED_OPS = frozenset(("QuantizeLinear", "DequantizeLinear", "DynamicQuantizeLinear", "ConvInteger",
                            "MatMulInteger"))


def quantised_model(model):
    """Whether ``model`` holds a quantised operator (``_QUANTISED_OPS`` or a
    QLinear one), in its graph or in its functions."""
    nodes = list(model.graph.node)
    for f in model.functions:
        nodes.extend(f.node)
    return any(n.op_type in _QUANTISED_OPS or n.op_type.startswith("QLinear") for n in nodes)


def _runtime_options(model, threads=None, arena=True, spinning=True, layout=True):
    import onnxruntime

    options = onnxruntime.SessionOptions()
    # Only the runtime's fatal lines reach standard error: a failed run
    # comes back as its exception, which the caller words (the advisor's
    # batch that an expanded graph does not take, say), and its own error
    # line would stand beside that, raw, in the user's log.
    options.log_severity_level = 4
    if quantised_model(model):
        # ONNX Runtime's optimisations fuse the pairs of a quantised model
        # into its own int8 kernels, which sum u8 x s8 products in saturating
        # 16-bit pairs where the CPU has no VNNI: the outputs would depend on
        # the CPU, by many quantisation steps. Unoptimised, each pair rounds,
        # saturates and dequantises as the model says, on every CPU.
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    elif not layout:
        options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_EXTENDED
    if not arena:
        options.enable_cpu_mem_arena = False
        # Nor a block planned for every intermediate tensor of a run at once
        # (the memory pattern), which the session keeps once it has run:
        # each tensor has a buffer of its own, freed once its last reader
        # has run (ResNet-50's check: 20 MiB less at its peak).
        options.enable_mem_pattern = False
    if not spinning:
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    if threads is None and small_work(model):
        # A pool of its own per session costs tens of milliseconds to start,
        # more than such a run takes; the calibration and the folding make
        # one session per layer.
        threads = 1
    return set_runtime_threads(options, threads)


def _array_of(t):
    from onnx import numpy_helper

    from qelv.api.net_graph import typed_float_values

    arr = typed_float_values(t)
    return numpy_helper.to_array(t) if arr is None else arr


def runtime_session(model, constants=(), threads=None, arena=True, spinning=True, layout=True, folding=True,
                    fed=False, fed_arrays=None):
    """An ONNX Runtime session of ``model``. The large
    constants of plainly well-formed data go to the runtime as arrays of
    their own: the model it parses holds only their names, types and
    dimensions, so the weights are not serialised (the runtime still copies
    each such array into a buffer of its own while it prepares the session).
    The session keeps the arrays.

    ``constants``: initializers of the model that it does not hold yet (the
    graph IR's own tensors, not copied); they are added to ``model``, the
    large ones as such shells. ``model`` is otherwise left as it is.
    ``fed`` true: the large ones of ``constants`` become inputs of the model
    instead, and ``session_feed(session, feed)`` gives the run their arrays,
    which the runtime reads where they stand: no copy of them at all, but
    they are not constants to the runtime (it neither folds the nodes that
    read them nor packs or reorders them as weights).
    ``fed_arrays``: more constants, name to array, made inputs of the model as
    ``fed`` makes them (the caller's own arrays, kept by the session and not
    copied: a model's codes held once where they were made as arrays and
    their tensors let go before the session is prepared).
    ``arena`` false: the session gives its buffers back after every run
    instead of keeping them for the next (for many sessions kept at once),
    and plans no block of a run's tensors together (the memory pattern):
    each tensor's buffer goes back once its last reader has run.
    ``spinning`` false: the threads of its pool sleep as soon as a run's work
    is done instead of waiting busily for more (for sessions run by turns:
    the busy threads of the last session otherwise take the cores from the
    next one's). Neither changes a value.
    ``layout`` false: the runtime's layout transformations are left out
    (its other optimisations stay); they reorder a convolution's weight into
    a copy of its own, and take several more while the session is prepared,
    and they may change the last bits of what it computes.
    ``folding`` false: the runtime computes the nodes of constant inputs
    when the session runs, not while it prepares it; a value it folded would
    be held twice, as its own constant and as the output handed back. Left
    to the caller: whether the values are the same either way (they are for
    nodes that only generate or move data)."""
    import onnx
    import onnxruntime

    from qelv.api import onnx_guard

    types = array_types()
    heavy = [t for t in model.graph.initializer if heavy_tensor(t, types)]
    if heavy:
        model = onnx_guard.with_shells(
            model, {i: _in_memory_shell for i, t in enumerate(model.graph.initializer) if heavy_tensor(t, types)})
    inputs = []
    for t in constants:
        if not heavy_tensor(t, types):
            model.graph.initializer.add().CopyFrom(t)
        elif fed:
            inputs.append(t)
            if not any(i.name == t.name for i in model.graph.input):
                # (A layer's model may declare its constants as inputs too.)
                model.graph.input.add().CopyFrom(onnx.helper.make_tensor_value_info(t.name, t.data_type, t.dims))
        else:
            heavy.append(t)
            model.graph.initializer.add().CopyFrom(_in_memory_shell(t))
    fed_arrays = dict(fed_arrays or {})
    for name, a in fed_arrays.items():
        if not any(i.name == name for i in model.graph.input):
            model.graph.input.add().CopyFrom(onnx.helper.make_tensor_value_info(
                name, onnx.helper.np_dtype_to_tensor_dtype(a.dtype), a.shape))
    options = _runtime_options(model, threads, arena, spinning, layout)
    kwargs = {} if folding else {"disabled_optimizers": ["ConstantFolding"]}
    arrays = [_array_of(t) for t in heavy]
    values = [onnxruntime.OrtValue.ortvalue_from_numpy(a) for a in arrays]
    if heavy:
        options.add_external_initializers([t.name for t in heavy], values)
    session = onnxruntime.InferenceSession(model.SerializeToString(), sess_options=options, **kwargs)
    if heavy:
        session._qelv_constants = (arrays, values, options)
    session._qelv_feed = dict({t.name: _array_of(t) for t in inputs}, **fed_arrays)
    return session


def session_feed(session, feed):
    """``feed`` with the arrays of the constants that ``runtime_session``
    made inputs of ``session`` (``fed``). A NumPy scalar, which arithmetic on
    a 0-d array gives, is fed as the 0-d array it stands for: the runtime
    takes arrays only."""
    if any(isinstance(v, np.generic) for v in feed.values()):
        feed = {k: np.asarray(v) if isinstance(v, np.generic) else v for k, v in feed.items()}
    extra = getattr(session, "_qelv_feed", None)
    return dict(feed, **extra) if extra else feed


# Operators whose outputs are elements of their inputs, moved or repeated:
# computed from a fed constant or from the runtime's own copy, they are the
# same bits.
_MOVING_OPS = frozenset(("Identity", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "Concat", "Split",
                         "Slice", "Gather", "Expand", "Tile"))


def _same_model(a, b):
    return a is b or a == b


class Session:
    def __init__(self, model, ir, arena=True, threads=None, spinning=True):
        # ``threads``: the intra-op threads of its runtime session (default:
        # one for small work, else ``runtime_threads()``). ``spinning``
        # false: its pool's threads sleep once a run is done (for sessions
        # run by turns, see ``runtime_session``).
        self.threads = threads
        self.spinning = spinning
        self.ir = ir
        self.node = copy.deepcopy(model.graph.node[0])
        self._inputs_meta = []
        self._outpus_meta = []
        self._consts = {}
        self.sess_list = []
        self.arena = arena
        self.sess = self.sess_build(model)

    def sess_build(self, model):
        n_custom = sum(1 for node in model.graph.node if node.op_type in custom_ops)
        if n_custom == 0:
            # A layer that only moves data (a Gather from an embedding
            # table) gets its large constants fed, read where they stand:
            # the runtime's copy of them as weights would be one more copy of
            # the table for no other gain (MiniLM's 47 MB word embedding: its
            # calibration layer's session took 89 MiB, 45 with the table
            # fed). Moving data gives the same bits either way.
            fed = all(node.op_type in _MOVING_OPS for node in model.graph.node)
            return runtime_session(*_borrowed(model, self.ir), threads=self.threads, arena=self.arena, fed=fed,
                                   spinning=self.spinning)

        whole = self.ir is None
        if whole:
            from qelv.api.net_graph import IRGraph

            self.ir = IRGraph(model)
        ir = self.ir
        # An IR built here is the whole model's, even where building it
        # rewrote the model object it holds.
        if whole or _same_model(ir.model, model):
            layers = ir.create_ir_layers(log=False)[0]
            # The sessions of all layers are kept at once: each one's arena
            # would keep its outputs' buffers after the run (whisper-tiny's
            # encoder, a check run of its fused graph: 1.43 GB, the sum of
            # its activations).
            for layer_model in layers:
                self.sess_list.append(Session(layer_model, ir, arena=False, spinning=self.spinning))
        else:
            if n_custom > 1:
                qelvLog.e("Only support one extend op in Session!")
            if n_custom != len(model.graph.node):
                qelvLog.e("Not support both extend op and normal op in Session!")

        for inp in model.graph.input:
            name = inp.name
            if name in ir.consts:
                if name not in self._consts and not self.sess_list:
                    for init in model.graph.initializer:
                        if init.name == name:
                            self._consts[name] = ir.get_array(lender(ir, init))
            else:
                self._inputs_meta.append(sess_info(name, _runtime_type(ir, name), ir.get_shape(name)))
        for out in model.graph.output:
            name = out.name
            self._outpus_meta.append(sess_info(name, _runtime_type(ir, name), ir.get_shape(name)))
        return None

    def run(self, input):
        """Outputs (list of arrays) of the model for the feed ``input`` (tensor
        name -> array), in the model's output order. The feed is not changed."""
        if self.sess is not None:
            return self.sess.run(None, session_feed(self.sess, input))
        if self.sess_list:
            return self._run_layers(input)
        inputs = []
        for name in self.node.input:
            if name in input:
                inputs.append(input[name])
            elif name in self._consts:
                inputs.append(self._consts[name])
            else:
                inputs.append(None)
        return extend_infer(self.ir, self.node, inputs)

    def _run_layers(self, input):
        ir = self.ir
        feature_map = dict(input)
        results_dict = {}
        for i, sub in enumerate(self.sess_list):
            input_feed = {}
            for desc in sub.get_inputs():
                input_feed[desc.name] = feature_map[desc.name]
            outs = sub.run(input_feed)
            descs = sub.get_outputs()
            for j, arr in enumerate(outs):
                name = descs[j].name
                if name not in feature_map:
                    feature_map[name] = arr
            for name in ir.outputs:
                if name in feature_map:
                    results_dict[name] = feature_map[name]
            for name in ir.can_frees[i]:
                feature_map.pop(name, None)

        out_list = []
        for name in ir.outputs:
            if name in results_dict:
                out_list.append(results_dict[name])
            elif name in ir.consts:
                out_list.append(ir.get_const(name))
            else:
                qelvLog.e("Invalid output '{}' node!".format(name))
        return out_list

    def get_inputs(self):
        if self.sess is not None:
            fed = getattr(self.sess, "_qelv_feed", None)
            return [d for d in self.sess.get_inputs() if d.name not in fed] if fed else self.sess.get_inputs()
        return self._inputs_meta

    def get_outputs(self):
        if self.sess is not None:
            return self.sess.get_outputs()
        return self._outpus_meta

    def get_node0_name(self):
        return self.node.name


# ONNX Runtime's report of a node that failed while running, and the source
# position it puts in front of the node's own message.
ORT_RUN_FAILURE = re.compile(r"running (\S+) node\. Name:'([^']*)' Status Message: (.*)")


_ORT_SOURCE = re.compile(r"^\S*onnxruntime\S*:\d+ ")


ORT_NODE_REFUSED = re.compile(r"Node \(([^)]*)\) Op \(([^)]*)\) (\[\w+\] .*)")


def ort_message(text):
    """ONNX Runtime's message without the source file, function and failed
    condition in front of it."""
    if _ORT_SOURCE.match(text) and " was false. " in text:
        return text.split(" was false. ", 1)[1].strip()
    return _ORT_SOURCE.sub("", text).strip()


def reference_failure(path, err):
    """The toolkit's message for a reference run of the model at ``path``
    that failed with an error not of the toolkit: the node ONNX Runtime could
    not run, or the runtime's reason without its status prefix, or the
    error's kind and text; one shortened line."""
    text = " ".join(str(err).split())
    ran = ORT_RUN_FAILURE.search(text)
    if ran:
        node = "node '{}' ({})".format(ran.group(2), ran.group(1)) if ran.group(2) else "a {} node".format(ran.group(1))
        reason = "ONNX Runtime cannot run {}: {}".format(node, ort_message(ran.group(3)))
    elif type(err).__module__.startswith("onnxruntime") or text.startswith("[ONNXRuntimeError]"):
        reason = "ONNX Runtime refuses it: {}".format(text.split(" : ", 3)[-1] if text.startswith("[") else text)
    else:
        reason = "{}: {}".format(type(err).__name__, text or "(no message)")
    return "The reference run of the model '{}' failed: {}".format(path, reason[:300])
