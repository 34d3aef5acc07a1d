"""The mixed-precision advisor: which layers to keep in a higher precision.

``HybridProposal`` runs the model layer by layer over a few calibration
samples, first in float, then with fake quantisation (quantise and dequantise
in float arithmetic), and

1. takes the float outputs as the reference ("HybridProposal Step 1/4");
2. measures each layer's sensitivity: the cosine distance of the outputs
   from the reference when every other tensor runs in the higher precision
   and only that layer's outputs at the model's dtype ("Step 2/4");
3. builds the fake-quantised layer sessions at the model's own table
   ("Step 3/4");
4. raises the layers one at a time, most sensitive first, until the outputs
   come within ``SIMILARITY_GOAL`` of the reference ("Step 4/4").

``proposal`` returns the ``custom_quantize_layers`` mapping of the hybrid
configuration file: tensor name to the higher dtype, each raised layer's
last entry commented with the output similarity reached with it. The
quantiser's ``save_hybrid_cfg(path, proposal=True)`` writes it.

    advisor = HybridProposal(ir, param, quant_tab, hybrid_cfg)
    layers = advisor.proposal(dataset_size=4)

The advisor works on its own copy of the graph IR and on copies of the
table; it shares the parameter record, the table and the configuration with
its caller and, while it searches, rewrites only the configuration's
``custom_quantize_layers`` entry.
"""

import contextlib
import copy
import logging
import re
import threading
from concurrent.futures import Future, ThreadPoolExecutor

import numpy as np

from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import get_input_img, get_input_paths, preprocess_input
from qelv.api.qparam_balancer import QuantOptimizer
from qelv.api.qparam_tools import compute_param, fake_tensor, fake_tensor_fn
from qelv.api.session import Session, sess_info
from qelv.base.from_compiler.TargetDescription import capability

# A candidate whose outputs come closer to the float outputs than this ends
# the search.
SIMILARITY_GOAL = 0.999765

# The candidates of the search that run at once at most, on threads of
# their own. On four CPUs, BERT-base's sensitivity step took 68 s one at a
# time, 51 s two at a time, 44 to 50 s three or four at a time.
CANDIDATES_AT_ONCE = 3
# Those of the sensitivity step, whose convolutions and matrix products then
# compute on a share of the CPUs each (``stacked_threads``): a pool of all
# of them for each of several candidates at once left about a quarter of the
# CPUs idle. BERT-base's step on four CPUs, four candidates at once on one
# thread each against three on four: 47.3 s and 44.6 s against 54.2 s and
# 53.8 s, run in turns (the search's candidates wait on each other's stores,
# and there it gained nothing).
SENSITIVITY_AT_ONCE = 4

_ACCEPTED_DTYPES = ("int4", "int8", "int16", "float16", "bfloat16", "tfloat32")

# Our operators computed in NumPy element by element: a run gives the same
# values on any thread.
_NUMPY_OPS = frozenset(("cxGelu", "cxSwish", "cxHardSwish", "cxMish"))
# Our operators that PyTorch computes with sums whose order may follow its
# thread count (matrix products, transforms): while a layer holds one, the
# proposal leaves PyTorch's threads as they are.
_TORCH_SUMS = frozenset(("cxLSTM", "cxGRU", "cxRfftn", "cxIRfftn"))
# Operators of much arithmetic for their data, whose samples run at once on
# threads (each releases the interpreter lock for most of its run).
_MUCH_ARITHMETIC = frozenset(("Conv", "ConvTranspose", "MatMul", "Gemm"))
# Our operators that run once on several samples stacked along a new first
# axis, giving each sample's own values: PyTorch's layer normalisation over
# the trailing axes normalises each row apart, its affine step is element by
# element (a few microseconds of work a sample: the threads' meeting would
# cost more). Our NumPy activations compute element by element as well, but
# their milliseconds a sample run on the sample threads.
_STACKED_OPS = frozenset(("cxLayerNorm",))


def _get_fake_par(par, name):
    """The entry ``par`` as the node ``name`` reads it through a recorded fake
    conversion (a copy named "<name>__<dtype>" with the conversion's dtype,
    scale and zero point), or None without such a conversion."""
    if not par:
        return None
    if "fake_convert" not in par or name not in par["fake_convert"]:
        return None
    record = par["fake_convert"][name]
    derived = copy.deepcopy(par)
    derived["name"] = par["name"] + "__{}".format(record["dtype"])
    derived["dtype"] = record["dtype"]
    derived["scale"] = record["scale"]
    derived["zero_point"] = record["zero_point"]
    return derived


def _add_fake_convert(ir, quant_tab, hybrid_cfg):
    """Rewrites ``quant_tab`` in place as the configuration's
    ``custom_quantize_layers`` would make the model: every tensor of a listed
    layer takes the listed dtype, a tensor read by a node of another dtype
    gets a conversion record under that node's name, and ranges and
    parameters are reset for a new parameter computation. Returns the table."""
    dtype_changed = []
    layers = hybrid_cfg["custom_quantize_layers"]
    consts = set(ir.consts)
    inputs = set(ir.inputs)
    if layers:
        params = hybrid_cfg["quantize_parameters"] if "quantize_parameters" in hybrid_cfg else None
        for name, dtype in layers.items():
            if (params is not None and name not in params) or name in ir.inputs_with_const:
                qelvLog.e("Invalid operands name '{}' in custom_quantize_layers!".format(name))
            if dtype not in _ACCEPTED_DTYPES or (
                    dtype == "tfloat32" and capability(ir.npu_target, "tfloat32_layers") is False):
                qelvLog.e("'{}' not supported in custom_quantize_layers!".format(dtype))
            producers = ir.pre_nodes(name)
            if not producers:
                continue
            node = producers[0]
            for t in node.input:
                if t not in quant_tab:
                    continue
                par = quant_tab[t]
                if t in consts:
                    if par["dtype"] != dtype:
                        par["dtype"] = dtype
                        dtype_changed.append(t)
                elif t in inputs:
                    if par["dtype"] != dtype:
                        par.setdefault("dtype_new", []).append(dtype)
                        dtype_changed.append(t)
            for t in node.output:
                if t in quant_tab and quant_tab[t]["dtype"] != dtype:
                    quant_tab[t]["dtype"] = dtype
                    dtype_changed.append(t)
    for t in ir.inputs:
        par = quant_tab.get(t)
        if par is None or "dtype_new" not in par:
            continue
        requests = par["dtype_new"]
        if len(set(requests)) == 1 and len(requests) == len(ir.next_nodes(t)):
            par["dtype"] = requests[0]
        del par["dtype_new"]

    def record(entry, node_name, dtype):
        entry.setdefault("fake_convert", {})[node_name] = {"dtype": dtype, "scale": [], "zero_point": []}

    def drop(entry, node_name):
        if "fake_convert" in entry and node_name in entry["fake_convert"]:
            del entry["fake_convert"][node_name]

    for k in dict.fromkeys(dtype_changed):
        par = quant_tab[k]
        d = par["dtype"]
        producers = ir.pre_nodes(k)
        if producers:
            node = producers[0]
            d = quant_tab[node.output[0]]["dtype"]
            for t in node.input:
                if t not in quant_tab:
                    continue
                if quant_tab[t]["dtype"] != d:
                    record(quant_tab[t], node.name, d)
                else:
                    drop(quant_tab[t], node.name)
        for consumer in ir.next_nodes(k):
            if not consumer.output or consumer.output[0] not in quant_tab:
                continue
            o = quant_tab[consumer.output[0]]["dtype"]
            if d != o:
                record(par, consumer.name, o)
            else:
                drop(par, consumer.name)
    for par in quant_tab.values():
        if "custom" in par:
            par["scale"], par["zero_point"] = [], []
        elif par.get("ori_min") and par.get("ori_max"):
            par["min"], par["max"] = list(par["ori_min"]), list(par["ori_max"])
            par["scale"], par["zero_point"] = [], []
    return quant_tab


class _HeldLines(logging.Filter):
    """Keeps the log lines back while it is installed, recording their text."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def filter(self, record):
        self.lines.append(re.sub(r"\x1b\[[0-9;]*m", "", record.getMessage()))
        return False

    def first(self):
        return " ".join(self.lines[0].split())[:200] if self.lines else ""


class _BaseRun:
    """The layer run of one table, taken forward on demand, with the tensor
    store kept at every 16th layer and at the last 16 layers reached. A
    store holds the same arrays as the run, which replaces and never
    changes them, so a kept store is a shallow copy."""

    EVERY = 16

    def __init__(self, advisor, sess_list, quant_tab):
        self.advisor, self.sess_list, self.quant_tab = advisor, sess_list, quant_tab
        self.pos, self.store, self.outputs = 0, {}, []
        self.kept = {0: ({}, 0)}

    def upto(self, first, current):
        """The layer to start a candidate from, at or before ``first``, and
        copies of the tensor store and output list there; keeps no store
        older than 16 layers before ``current`` but the every-16th ones."""
        first = min(first, len(self.sess_list))
        if self.pos < first:
            self.kept.update(self.advisor._run_span(self.sess_list.__getitem__, self.pos, first, self.store,
                                                    self.outputs, self.quant_tab, range(self.pos + 1, first + 1)))
            self.pos = first
        for k in [k for k in self.kept if k % self.EVERY and k < current - self.EVERY]:
            del self.kept[k]
        start = max(k for k in self.kept if k <= first)
        store, n_out = self.kept[start]
        return start, dict(store), self.outputs[:n_out]


class _MovingLayer:
    """A layer of one Reshape (to a constant shape) or Transpose that NumPy
    runs instead of its runtime session, whose descriptors it gives: the
    layer only moves its input's elements, so its output holds the same
    values, and a runtime call of a transformer's small tensors cost ten
    times the move (the advisor runs such a layer hundreds of times a
    sample)."""

    def __init__(self, session, node, shape=None, perm=None):
        self.session, self.node, self.sess = session, node, None
        self.data, self.shape, self.perm = node.input[0], shape, perm

    @classmethod
    def of(cls, m, session):
        """``session`` of the layer model ``m``, run by NumPy where ``m`` is
        such a layer."""
        from onnx import helper, numpy_helper

        if len(m.graph.node) != 1 or getattr(session, "sess", None) is None:
            return session
        node = m.graph.node[0]
        inputs = [d.name for d in session.get_inputs()]
        if node.domain not in ("", "ai.onnx") or inputs != [node.input[0]] or len(node.output) != 1:
            return session
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        if node.op_type == "Transpose":
            return cls(session, node, perm=attrs.get("perm"))
        if node.op_type != "Reshape" or len(node.input) != 2 or attrs.get("allowzero", 0):
            return session
        shape = [t for t in m.graph.initializer if t.name == node.input[1]]
        if not shape:
            return session
        return cls(session, node, shape=[int(d) for d in numpy_helper.to_array(shape[0]).ravel()])

    def get_inputs(self):
        return self.session.get_inputs()

    def get_outputs(self):
        return self.session.get_outputs()

    def get_node0_name(self):
        return self.session.get_node0_name()

    def run_stacked(self, feed):
        """The output for the input of several samples stacked along a new
        first axis: each sample's elements moved as ``run`` moves them."""
        return [self._moved(np.asarray(feed[self.data]), 1)]

    def run(self, feed):
        return [self._moved(np.asarray(feed[self.data]), 0)]

    def _moved(self, x, lead):
        """``x`` with the elements behind its first ``lead`` axes (kept as
        they are) moved as the layer moves its input's."""
        if self.shape is None:
            perm = self.perm if self.perm is not None else list(range(x.ndim - lead))[::-1]
            perm = list(range(lead)) + [p + lead for p in perm]
            nrc = _as_transposes(x.shape, perm) if x.dtype == np.float32 and x.size >= _NATIVE_MOVE_FROM else None
            if nrc is not None:
                import libvecmath

                return libvecmath.transpose_batched(np.ascontiguousarray(x), *nrc).reshape(
                    [x.shape[p] for p in perm])
            return np.ascontiguousarray(np.transpose(x, perm))
        # A 0 keeps the input's dimension; one -1 takes what is left.
        shape = [x.shape[i + lead] if d == 0 else d for i, d in enumerate(self.shape)]
        return np.ascontiguousarray(x.reshape(list(x.shape[:lead]) + shape))


# From this many elements on, a transpose that moves whole matrices is done
# natively, in tiles: NumPy copies the transposed view element by element
# (3 ns an element for the 32 x 3,072 activations of a BERT-base layer,
# against 0.8).
_NATIVE_MOVE_FROM = 16384


def _as_transposes(shape, perm):
    """(n, r, c) where moving the axes of an array of ``shape`` as ``perm``
    says is transposing n matrices of r x c each (row-major, one after the
    other), else None: axes of one element are left out, and axes that stay
    next to each other taken as one."""
    axes = [a for a in perm if shape[a] != 1]
    rank = {a: i for i, a in enumerate(sorted(axes))}
    groups = []
    for a in axes:
        if groups and rank[a] == rank[groups[-1][-1]] + 1:
            groups[-1].append(a)
        else:
            groups.append([a])
    sizes = [int(np.prod([shape[a] for a in g])) for g in groups]
    # The groups in the order in which the input holds them.
    held = sorted(range(len(groups)), key=lambda k: groups[k][0])
    if held == [1, 0]:
        return 1, sizes[1], sizes[0]
    if held == [0, 2, 1]:
        return sizes[0], sizes[2], sizes[1]
    return None


class _StackedLayer:
    """A layer of one convolution or matrix product (a Relu or Clip fused
    behind it) over tensors of a leading axis of 1, whose runtime session
    takes the samples stacked along that axis in one run: the session is
    built over the layer model with that axis left open. Each sample's
    values are those of its own run: the runtime computes each image of a
    convolution's batch and each matrix of a product's batch apart, with the
    kernel that the matrix's own dimensions choose, and its threads share
    out rows and columns, not the sums behind an element. Only the forms for
    which this holds are taken (``takes``): no product whose rows the runtime
    folds across the samples, none of one column (measured on AVX2: one
    column or one folded row differed in the last bits, a column split
    among the runtime's threads too; the tests check the forms taken bit for
    bit). One run of four samples stacked, on the runtime's threads,
    against a run of each on the sample threads: 0.95 ms against 2.6 ms for
    a 384-wide linear layer over 32 tokens, 2.6 ms against 3.2 ms from 384
    to 1,536 features, about the same at 768; BERT-base's attention
    products 0.49 ms against 1.65 ms. Its descriptors are the layer's
    own."""

    AXIS = "samples"

    def __init__(self, m, ir, threads=None):
        """``threads``: the intra-op threads of its session (default:
        ``runtime_threads()``)."""
        consts = {t.name for t in m.graph.initializer}
        self.node = m.graph.node[0]
        shapes = {vi.name: [d.dim_value for d in vi.type.tensor_type.shape.dim]
                  for vi in list(m.graph.input) + list(m.graph.output)}
        for vi in list(m.graph.input) + list(m.graph.output):
            if vi.name not in consts:
                vi.type.tensor_type.shape.dim[0].dim_param = self.AXIS
        # (The fused pair's inner tensor is inferred anew.)
        del m.graph.value_info[:]
        self.session = Session(m, ir, threads=threads, spinning=False)
        self.inputs = [sess_info(d.name, d.type, shapes[d.name]) for d in self.session.get_inputs()]
        self.outputs = [sess_info(d.name, d.type, shapes[d.name]) for d in self.session.get_outputs()]

    @classmethod
    def takes(cls, m):
        """Whether the layer model ``m`` is such a layer."""
        nodes = m.graph.node
        if not nodes or nodes[0].op_type not in ("Conv", "MatMul") \
                or any(n.op_type not in ("Relu", "Clip") for n in nodes[1:]) \
                or any(n.domain not in ("", "ai.onnx") for n in nodes):
            return False
        consts = {t.name for t in m.graph.initializer}

        def dims(vi):
            t = vi.type.tensor_type if vi.type.HasField("tensor_type") else None
            if t is None or not t.HasField("shape"):
                return None
            d = [x.dim_value if x.HasField("dim_value") else 0 for x in t.shape.dim]
            return d if all(v > 0 for v in d) else None

        outs = [dims(vi) for vi in m.graph.output]
        if len(outs) != 1 or outs[0] is None or len(outs[0]) < 3 or outs[0][0] != 1:
            return False
        rank = len(outs[0])
        data = [vi for vi in m.graph.input if vi.name not in consts]
        for vi in data:
            d = dims(vi)
            # Every data tensor stacks along the output's leading axis.
            if d is None or len(d) != rank or d[0] != 1:
                return False
        if not data or [vi.name for vi in data] != [n for n in nodes[0].input if n and n not in consts]:
            return False
        if nodes[0].op_type == "Conv":
            # Only the image stacks: a weight or bias that is no constant
            # would stack as more filters, each sample's taking all of them.
            return [vi.name for vi in data] == [nodes[0].input[0]] and int(np.prod(outs[0][2:])) > 1
        # A constant operand broadcasts over the stacked samples as a matrix
        # for each of them. One whose leading axes are all 1 (a 2-D weight
        # among them) has the runtime fold the samples' rows into one matrix:
        # its row count then is no longer a sample's, and the kernel is
        # chosen by it (a sample of one row goes through the matrix-vector
        # kernel alone, and stacked through the matrix one: other sums).
        for t in m.graph.initializer:
            if t.name in nodes[0].input and (len(t.dims) >= rank and t.dims[0] != 1
                                             or all(d == 1 for d in t.dims[:-2])):
                return False
        # A product of one column per sample (a convolution over one
        # position, checked above) is computed as matrix-vector products
        # whose sums depend on how the runtime splits the rows among its
        # threads, which differs between one sample and several stacked.
        return outs[0][-1] > 1

    def get_inputs(self):
        return self.inputs

    def get_outputs(self):
        return self.outputs

    def get_node0_name(self):
        return self.node.name

    def run(self, feed):
        return self.session.run(feed)

    def run_stacked(self, feed):
        """The outputs, stacked along a new first axis, for the inputs of
        several samples stacked so: one run on them all."""
        n = None
        joined = {}
        for name, x in feed.items():
            x = np.asarray(x)
            n = x.shape[0]
            joined[name] = x.reshape((n,) + x.shape[2:])
        return [o.reshape((n, 1) + o.shape[1:]) for o in self.session.run(joined)]


def _similarity(reference, outputs):
    """The cosine similarity of the candidate's joined ``outputs`` to the
    float ``reference``, in float64; -1 (the worst) where the outputs hold
    inf or NaN or are all zeros, which no cosine ranks."""
    a = np.asarray(reference, np.float64).ravel()
    b = np.asarray(outputs, np.float64).ravel()
    if not np.isfinite(b).all():
        return -1.0
    na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
    if not na or not nb or not np.isfinite(na) or not np.isfinite(nb):
        return -1.0
    return float(np.clip(a @ b / (na * nb), -1.0, 1.0))


def float16_refusal(npu_target):
    """The refusal of a proposal for an int8 model on ``npu_target`` (whose
    layers the advisor raises to float16), or None where its matrix layers
    take float16; a refusal is preceded by the warning of what to do
    instead."""
    if capability(npu_target, "hybrid_float16") is not False:
        return None
    from qelv.api.qelv_platform import get_soc_from_npu_target

    qelvLog.w("The matrix layers of this generation take int16, not float16: run "
              "hybrid_quantization_step1 without proposal and name the tensors to keep in int16 "
              "under custom_quantize_layers (accuracy_analysis lists the tensors that lose most)")
    return "Hybrid proposal not support at {}!".format(get_soc_from_npu_target(npu_target, True))


class HybridProposal:
    def __init__(self, ir, param, quant_tab, hybrid_cfg):
        """``ir``: the quantiser's graph IR (copied); ``param``, ``quant_tab``
        and ``hybrid_cfg``: its parameter record, table and the configuration
        being written (shared)."""
        self.ir = ir.deepcopy()
        self.ir.npu_target = ir.npu_target
        self.param = param
        self.quant_tab = quant_tab
        self.hybrid_cfg = hybrid_cfg
        self.input_imgs = {}
        self.input_pars = {}
        # The candidates of the sensitivity step that run at once share the
        # cached samples.
        self.samples_lock = threading.Lock()
        # Set while the candidates that run at once stop, after a failure or
        # once the search has ended.
        self.halt = threading.Event()
        self.input_paths = []
        self.n_lines = 0
        # Whether the layers run on each sample in turn (a graph that cannot
        # be expanded to a batch) rather than once on the whole batch.
        self.one_by_one = False
        self.ir_layers = []
        self.can_frees = []
        # The threads that run the samples of a layer at once (False: none),
        # made on the first such run.
        self.workers = None
        # The threads of the sessions of stacked layers made now (None: one
        # a sample, as many as the process may use).
        self.stacked_threads = None
        # The scales and zero points computed for the candidates' tables, by
        # what they were computed from: the candidates share most entries.
        self.scale_memo = {}

    # ------------------------------------------------------------ sessions

    def _gen_sess(self, m, quant_tab):
        """A session of the layer model ``m`` whose constants listed in
        ``quant_tab`` are fake-quantised first (in place, in ``m``)."""
        self._fake_consts(m, quant_tab)
        if self.one_by_one and self.n_lines > 1 and _StackedLayer.takes(m):
            # A thread a sample at most, as the sample threads: the runtime
            # shares out a batch's images and matrices among them, and every
            # such session keeps a pool of its own (on 64 CPUs, 36 sessions
            # of all-MiniLM-L6-v2's size held 2,272 threads).
            from qelv.api.session import runtime_threads

            return _StackedLayer(m, self.ir, self.stacked_threads or min(self.n_lines, runtime_threads()))
        return _MovingLayer.of(m, self._layer_session(m))

    def _layer_session(self, m):
        """The session of the layer model ``m`` as it stands. The layers run
        by turns, so the threads of a session's pool sleep once its run is
        done: left spinning, the pool of a large layer (a transformer's
        feed-forward products, each on ``runtime_threads()`` threads) took
        the cores from the layers after it, the sample threads' among them;
        on four cores, six such sessions run in turn took 52 ms a layer of
        four samples against 6.7 ms. Neither way changes a value."""
        return Session(m, self.ir, spinning=False)

    def _fake_consts(self, m, quant_tab):
        """Fake-quantises the constants of the layer model ``m`` that
        ``quant_tab`` lists, in place, in the context of its first node."""
        node = m.graph.node[0]
        for const in m.graph.initializer:
            if const.name not in quant_tab:
                continue
            arr = self.ir.get_array(const)
            arr_fake = fake_tensor(arr, quant_tab[const.name], node, self.ir)
            self.ir.set_array(const, arr_fake)

    def _infer_by_sess(self, sess, inputs_data, outputs_data, can_free, quant_tab={}):
        """Runs one layer session over the calibration batch: inputs from the
        tensor store (model inputs from the cached samples), fake-quantised as
        ``quant_tab`` says; outputs into the store, model outputs appended
        flattened to ``outputs_data``; the ``can_free`` tensors dropped."""
        input_feed = {}
        node0 = sess.get_node0_name()
        for inp in sess.get_inputs():
            name = inp.name
            par = quant_tab[name] if name in quant_tab else None
            if name in self.ir.inputs:
                samples = self._cache_samples(name, par)
                if self.one_by_one:
                    inputs_data[name] = [fake_tensor(x, par) if quant_tab else x for x in samples]
                else:
                    batch = np.concatenate(samples, axis=0)
                    inputs_data[name] = fake_tensor(batch, par) if quant_tab else batch
            input_feed[name] = inputs_data[name]
            par2 = _get_fake_par(par, node0)
            if par2 is not None:
                input_feed[name] = self._each(input_feed[name], lambda x: fake_tensor(x, par2))
        if self.one_by_one:
            # The store holds one array per sample; the layer runs once on each.
            runs = self._run_each(sess, [{k: v[si] for k, v in input_feed.items()} for si in range(self.n_lines)])
            out = [list(per_output) for per_output in zip(*runs)]
        else:
            out = sess.run(input_feed)
        outputs = sess.get_outputs()
        for i, o in enumerate(out):
            name = outputs[i].name
            if name in quant_tab:
                par = quant_tab[name]
                inputs_data[name] = self._each(o, lambda x: fake_tensor(x, par, ir=self.ir))
            else:
                inputs_data[name] = o
            if name in self.ir.outputs:
                value = inputs_data[name]
                outputs_data.append(np.concatenate([np.ravel(x) for x in value]) if self.one_by_one
                                    else np.ravel(value))
        for name in can_free:
            inputs_data.pop(name, None)

    def _run_span(self, session_of, start, stop, inputs_data, outputs_data, quant_tab, keep=(), reached=None):
        """Runs the layers ``start`` to ``stop`` (excluded), layer j through
        ``session_of(j)``, on the tensor store and output list of a pass, as
        ``_infer_by_sess`` runs them one after the other. Returns {p: (copy
        of the store, length of the output list)} for each position p of
        ``keep``, as they stand before layer p runs (p = ``stop``: after the
        last). ``reached``, where given, is called with p, that pair and the
        output list as each is kept.

        Where the samples run one at a time and the process may use several
        CPUs, the store holds each tensor of the samples stacked (sample 0
        first) and a layer's work is done once for all samples wherever that
        gives each sample's own values: the fake quantisation of a tensor at
        one scale (element by element), the moves of the Reshape and
        Transpose layers, the type changes of the conversion layers and the
        convolutions and matrix products over a leading axis of 1, which the
        runtime runs once on the samples stacked (``_StackedLayer``). The
        other layers that compute run on each sample apart: those of much
        arithmetic at once on the sample threads (``_threaded``), the others
        in turn. Each sample's values are those of the runs in turn."""
        keep = set(keep)
        kept = {}

        def keep_at(j, store):
            kept[j] = (dict(store), len(outputs_data))
            if reached is not None:
                reached(j, kept[j], outputs_data)

        if not self.one_by_one or self.n_lines < 2 or stop - start < 2 or not self._sample_threads():
            for j in range(start, stop):
                if self.halt.is_set():
                    raise _Halted()
                if j in keep:
                    keep_at(j, inputs_data)
                self._infer_by_sess(session_of(j), inputs_data, outputs_data, self.can_frees[j], quant_tab)
            if stop in keep:
                keep_at(stop, inputs_data)
            return kept
        store = {name: _stacked(v) for name, v in inputs_data.items()}
        for j in range(start, stop):
            if self.halt.is_set():
                # Another candidate's run failed, or the search ended before
                # this candidate: its run is not needed.
                raise _Halted()
            if j in keep:
                keep_at(j, store)
            sess, inputs, outputs, can_free, threaded = plan = self._layer_plan(session_of(j), j, quant_tab)
            feed = {}
            for name, samples, fake_input, fake_read in inputs:
                if samples is not None:
                    x = np.stack(samples)
                    store[name] = x if fake_input is None else _fake_stacked(fake_input, x)
                feed[name] = store[name] if fake_read is None else _fake_stacked(fake_read, store[name])
            for (name, fake_output, is_output), o in zip(outputs, self._run_stacked(plan, feed)):
                store[name] = o if fake_output is None else _fake_stacked(fake_output, o)
                if is_output:
                    outputs_data.append(np.ravel(store[name]))
            for name in can_free:
                store.pop(name, None)
        if stop in keep:
            keep_at(stop, store)
        inputs_data.clear()
        inputs_data.update(store)
        return kept

    def _run_stacked(self, plan, feed):
        """The outputs, stacked, of the layer ``plan`` for the stacked
        ``feed``: moved, passed on or computed at once for all samples by a
        moving, conversion or stacked layer, else each sample run apart (on
        the sample threads for a layer of ``_threaded``). A failure on a
        sample's thread is raised once no sample runs any more."""
        sess, threaded = plan[0], plan[4]
        if isinstance(sess, (_MovingLayer, _StackedLayer)):
            return sess.run_stacked(feed)
        if getattr(sess, "sess", None) is None:
            if sess.node.op_type in _STACKED_OPS:
                return sess.run(feed)
            if sess.node.op_type == "cxDataConvert" and all(name in feed for name in sess.node.input):
                # It converts nothing on the host: its outputs are its inputs.
                return [feed[name] for name in sess.node.input]
        feeds = [{name: v[si] for name, v in feed.items()} for si in range(self.n_lines)]
        if not threaded:
            runs = [self._infer_one(plan, f) for f in feeds]
        else:
            runs = self._on_sample_threads(lambda f: self._infer_one(plan, f), feeds)
        return [np.stack(per_sample) for per_sample in zip(*runs)]

    def _on_sample_threads(self, fn, items):
        """``fn`` of each item, at once on the sample threads. A failure is
        raised once none of them runs any more: nothing computes on behind
        the caller."""
        def one(item):
            try:
                return fn(item), None
            except BaseException as err:  # raised below, once every sample has stopped
                return None, err

        done = list(self.workers.map(one, items))
        for _, err in done:
            if err is not None:
                raise err
        return [result for result, _ in done]

    def _sample_threads(self):
        """The threads that run the samples (made on the first call), or
        False where the process may use one CPU."""
        if self.workers is None:
            from qelv.api.session import runtime_threads

            n = min(self.n_lines, runtime_threads())
            self.workers = ThreadPoolExecutor(n) if n > 1 else False
        return self.workers

    def _layer_plan(self, sess, j, quant_tab):
        """What ``_infer_one`` needs of layer j, worked out once for its
        samples: its session, its inputs (name, whether a model input, the
        fake quantisation of a model input at its entry, that of a recorded
        conversion for the layer or None), its outputs (name, the fake
        quantisation at its entry or None, whether a model output), the
        tensors it frees and whether it runs in turn. The fake quantisations
        are those of ``fake_tensor`` with the entries' parameters prepared
        here, once for all samples. The cached samples of its model inputs
        are made for the table here, as ``_infer_by_sess`` makes them."""
        node0 = sess.get_node0_name()
        inputs = []
        for inp in sess.get_inputs():
            name = inp.name
            par = quant_tab[name] if name in quant_tab else None
            samples = self._cache_samples(name, par) if name in self.ir.inputs else None
            par2 = _get_fake_par(par, node0)
            inputs.append((name, samples, fake_tensor_fn(par) if samples is not None and quant_tab else None,
                           None if par2 is None else fake_tensor_fn(par2)))
        outputs = [(o.name, fake_tensor_fn(quant_tab[o.name], ir=self.ir) if o.name in quant_tab else None,
                    o.name in self.ir.outputs) for o in sess.get_outputs()]
        return sess, inputs, outputs, self.can_frees[j], self._threaded(sess)

    def _threaded(self, sess):
        """Whether the samples of the layer session ``sess`` run at once on
        the sample threads: a layer of much arithmetic (a convolution or
        matrix product) whose runtime session runs on one thread, for which
        a run gives the same values on any thread, alone or beside others,
        and the layers we compute ourselves in NumPy element by element that
        do not run on the stacked samples at once (``_STACKED_OPS``). The
        other layers take less than the threads' meeting costs, or compute
        on threads of their own."""
        if isinstance(sess, (_MovingLayer, _StackedLayer)):
            return False
        runtime = getattr(sess, "sess", None)
        if runtime is None:
            return sess.node.op_type in _NUMPY_OPS and sess.node.op_type not in _STACKED_OPS
        return sess.node.op_type in _MUCH_ARITHMETIC and runtime.get_session_options().intra_op_num_threads == 1

    def _infer_one(self, plan, feed):
        """The outputs of the layer ``plan`` for one sample's ``feed``."""
        return plan[0].run(feed)

    def _cache_samples(self, name, par):
        """The preprocessed samples of the model input ``name`` for its entry
        ``par`` in ``input_imgs``, made again where they were made for
        another entry."""
        with self.samples_lock:
            if name in self.input_pars and _same_entry(self.input_pars[name], par):
                return self.input_imgs[name]
            attr = self.param["inputs_meta"]["attrs"][name]
            samples = []
            for si in range(self.n_lines):
                img = get_input_img(self.input_paths[si][attr["idx"]], "nhwc", attr["shape"], attr["layout"],
                                    attr["rgb2bgr"])
                samples.append(preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par))
            self.input_imgs[name] = samples
            self.input_pars[name] = copy.deepcopy(par)
            return samples

    def _run_each(self, sess, feeds):
        """The layer's outputs for each sample's feed: at once on the sample
        threads for a layer that runs there in a span (``_threaded``), else
        in turn."""
        if not self._sample_threads() or len(feeds) < 2 or not self._threaded(sess):
            return [sess.run(feed) for feed in feeds]
        return self._on_sample_threads(sess.run, feeds)

    @contextlib.contextmanager
    def _torch_alone(self):
        """Within the block, where the samples run one at a time on threads
        and a layer normalisation of ours is among the layers, PyTorch
        computes on one thread of its own: on its own pool (of the process's
        CPUs) beside the sample threads, a layer normalisation of a few
        thousand values took milliseconds instead of tens of microseconds.
        Its values are those of any thread count (each row is normalised on
        its own). Left as it is where a layer holds one of
        ``_TORCH_SUMS``."""
        from qelv.api.session import runtime_threads

        ops = {node.op_type for m in self.ir_layers for node in m.graph.node}
        if not self.one_by_one or self.n_lines < 2 or runtime_threads() < 2 or "cxLayerNorm" not in ops \
                or ops & _TORCH_SUMS:
            yield
            return
        import torch

        threads = torch.get_num_threads()
        torch.set_num_threads(1)
        # A thread takes PyTorch's count on its first computation of it: the
        # sample threads are made anew.
        if self.workers:
            self.workers.shutdown()
            self.workers = None
        try:
            yield
        finally:
            torch.set_num_threads(threads)

    def _each(self, value, fn):
        """``fn`` of a store value: of each sample's array when the samples run
        one at a time, else of the batch."""
        return [fn(x) for x in value] if self.one_by_one else fn(value)

    # --------------------------------------------------------- sensitivity

    def _first_refs(self):
        """Tensor name to the first layer id that reads or writes it."""
        first_ref = {}
        for j, m in enumerate(self.ir_layers):
            for node in m.graph.node:
                for name in list(node.input) + list(node.output):
                    first_ref.setdefault(name, j)
        return first_ref

    def _get_custom_layers(self, m, dtype):
        """The ``custom_quantize_layers`` mapping that sets the outputs of the
        layer ``m`` (the first quantised output of each node) to ``dtype``,
        but for float16 a tensor whose calibrated range passes float16's
        (``beyond_float16``): float16 would hold it as infinity, so it stays
        at the model's dtype."""
        custom_layers = {}
        for node in m.graph.node:
            for name in node.output:
                if name in self.quant_tab:
                    if dtype != "float16" or not self.beyond_float16(name):
                        custom_layers[name] = dtype
                    break
        return custom_layers

    def beyond_float16(self, name):
        """Whether the calibrated range of ``name`` (on the calibration
        samples) reaches 65520 in magnitude, which float16 holds as
        infinity. A mask's minimum is none: where only a soft-max or a Max
        takes the tensor (an attention's scores plus its mask), float16's
        -inf is as good as the mask's value, and float16 keeps the scores
        that int8's step beside the mask takes to 0."""
        from qelv.api.float16_limits import FLOAT16_INFINITE, only_mask_takers

        par = self.quant_tab.get(name) or {}
        lows = [float(v) for key in ("ori_min", "min") for v in (par.get(key) or [])]
        highs = [float(v) for key in ("ori_max", "max") for v in (par.get(key) or [])]
        if any(not abs(b) < FLOAT16_INFINITE for b in highs):
            return True
        if not any(not abs(b) < FLOAT16_INFINITE for b in lows):
            return False
        ir = getattr(self, "ir", None)
        return not (ir is not None and all(b < 0 for b in lows) and only_mask_takers(ir, name))

    def _candidate_table(self, derived, against=None):
        """The candidate table of the configuration's ``custom_quantize_layers``
        (``derived``: a ``_DerivedTables`` of the base) and the names of its
        entries that differ from ``against``'s (default: the base's)."""
        return derived.table(against)

    def _calc_sensitivity(self, higher_bit, outputs_data_f):
        """Per layer id, the cosine distance of the outputs from the float ones
        with every tensor in ``higher_bit`` but that layer's outputs."""
        from tqdm import tqdm

        ir_layers = self.ir_layers
        quant_tab = _copy_table(self.quant_tab)
        custom = self.hybrid_cfg["custom_quantize_layers"]
        for k in self.hybrid_cfg["quantize_parameters"]:
            if k in self.ir.inputs_with_const:
                continue
            custom[k] = higher_bit
        _add_fake_convert(self.ir, quant_tab, self.hybrid_cfg)
        compute_param(self.ir, quant_tab, self.param, self.scale_memo)
        # The candidates are independent of each other: where the samples
        # run on the sample threads, the next candidates' tables and starts
        # are made, and their layers run, while those before them still run
        # (each on a thread of its own). Each run's values are those of the
        # runs in turn. Their stacked layers then compute on a share of the
        # CPUs each (the values do not follow the thread count).
        from qelv.api.session import runtime_threads

        runner = self._candidate_runner(SENSITIVITY_AT_ONCE)
        if runner.count > 1:
            self.stacked_threads = max(1, runtime_threads() // runner.count)
        try:
            # The sessions hold the fake-quantised constants: the layer copies
            # they were built from are not kept (a transformer's weights once
            # more), and a lowered layer is made again as its baseline session
            # has it.
            sess_list = [self._gen_sess(copy.deepcopy(m), quant_tab) for m in ir_layers]
            # The layers before the first one that a candidate's table changes
            # run as they do with every tensor raised: the candidate takes up
            # that run's tensor store there instead of running them again.
            base = _BaseRun(self, sess_list, quant_tab)
            derived = _DerivedTables(self, quant_tab)
            first_ref = self._first_refs()
            sensitivity = {}
            pending = []

            def finish(entry):
                i, run, outputs_data = entry
                run.result()
                sensitivity[i] = 1.0 - _similarity(outputs_data_f, np.concatenate(outputs_data))

            for i, m in enumerate(tqdm(ir_layers, desc="HybridProposal Step 2/4", ncols=100)):
                self.hybrid_cfg["custom_quantize_layers"] = self._get_custom_layers(m, self.param["dtype"])
                quant_tab2, moved = self._candidate_table(derived)
                has_const = any(c.name in self.quant_tab for c in m.graph.initializer)
                first = i if has_const else len(ir_layers)
                for name in moved:
                    first = min(first, first_ref.get(name, 0))
                start, inputs_data, outputs_data = base.upto(first, i)
                session_of = sess_list.__getitem__
                if has_const and start <= i:
                    lowered = copy.deepcopy(m)
                    self._fake_consts(lowered, quant_tab)
                    sess_lower = self._gen_sess(lowered, quant_tab2)
                    session_of = (lambda j, i=i, sess_lower=sess_lower: sess_lower if j == i else sess_list[j])
                pending.append((i, runner.submit(self._run_span, session_of, start, len(sess_list), inputs_data,
                                                 outputs_data, quant_tab2), outputs_data))
                while len(pending) >= runner.count:
                    finish(pending.pop(0))
            while pending:
                finish(pending.pop(0))
        except BaseException:
            self._close(runner, halt=True)
            raise
        finally:
            self.stacked_threads = None
        self._close(runner)
        return sensitivity

    def _candidate_runner(self, most=CANDIDATES_AT_ONCE):
        """What runs the candidates' layers: where their samples run on the
        sample threads and the process may use several CPUs, threads of its
        own, as many as the CPUs up to ``most`` (their layers'
        arithmetic runs on the sample threads and the runtime's; a
        candidate's thread mostly prepares its layers' runs, under the
        interpreter lock); else the caller's thread, each candidate in
        turn."""
        from qelv.api.session import runtime_threads

        if not self.one_by_one or self.n_lines < 2 or runtime_threads() < 2 or not self._sample_threads():
            return _Candidates(1)
        count = min(most, runtime_threads())
        # Each candidate that runs holds its own tensors: a store while it
        # runs, and in the search the stores it keeps for the ones after it
        # (every 16th layer), each up to the largest store of the float run.
        # The run of one candidate at a time keeps as many, and in the
        # sensitivity step those of the last 16 layers too. Beside that, the
        # candidates after the first take at most half the memory left.
        # (whisper-base's encoder over four samples: a largest store of
        # 0.31 GB, 234 layers; one at a time, the machine's used memory
        # stayed under 11 GB, three at once the step peaked at 17.7 GB.)
        largest = getattr(self, "largest_store", 0)
        if largest:
            import psutil

            kept = len(self.ir_layers) // _BaseRun.EVERY
            spare = psutil.virtual_memory().available - largest * (kept + _BaseRun.EVERY)
            count = max(1, min(count, 1 + max(0, spare) // 2 // (largest * (kept + 2))))
        if count > 1:
            qelvLog.i("The mixed-precision proposal runs {} candidates at once.".format(count))
        return _Candidates(count)

    # -------------------------------------------------------------- search

    def _gen_solution(self, sorted_lids):
        """The candidate layer sets: every prefix of ``sorted_lids``, shortest
        first, each with the layer it adds."""
        return [{"layer_ids": list(sorted_lids[:i]), "lid_new_add": sorted_lids[i - 1] if i > 0 else None}
                for i in range(len(sorted_lids) + 1)]

    def _calc_solution(self, sensitivity, higher_bit, outputs_data_f):
        """Evaluates the candidates in order, writing each one's output
        similarity, until one exceeds the goal or enough have been tried."""
        from tqdm import tqdm

        sorted_lid = [lid for lid, _ in sorted(sensitivity.items(), key=lambda kv: kv[1], reverse=True)]
        solution = self._gen_solution(sorted_lid)
        # Each session is built from a fresh copy of its layer, which it does
        # not need afterwards (nor is it kept).
        sess_list, map_const_i = [], {}
        for i, m in enumerate(tqdm(self.ir_layers, desc="HybridProposal Step 3/4", ncols=100)):
            sess_list.append(self._gen_sess(copy.deepcopy(m), self.quant_tab))
            for const in m.graph.initializer:
                if const.name in self.quant_tab:
                    map_const_i[const.name] = i
        # A candidate runs as the one before it up to the first layer that
        # their tables part at: it takes up that run's tensor store, kept at
        # every 16th layer, from the last such layer before it. The sessions
        # of the layers whose constants' entries changed are made again.
        first_ref = self._first_refs()
        # Where the candidates run on threads of their own, several run at
        # once: a candidate's table and sessions follow from the table before
        # alone, and its run waits for the store it starts from until the run
        # that keeps it has got there. Each candidate keeps its own list of
        # sessions. The candidates after the one that ends the search stop
        # where they are, and their similarities are not written.
        derived = _DerivedTables(self, self.quant_tab, optimise=True)
        n = len(solution)
        every = _BaseRun.EVERY

        def last(il):
            # Enough candidates tried (or none left).
            return il + 1 >= n or (il > 10 and il > n / 3)

        def prepare(il, before):
            """Candidate ``il``'s configuration, table, sessions and the
            first layer it changes; ``before``: the one before, or None."""
            custom = {}
            for lid in solution[il]["layer_ids"]:
                custom.update(self._get_custom_layers(self.ir_layers[lid], higher_bit))
            self.hybrid_cfg["custom_quantize_layers"] = custom
            # The first candidate's table against the one the sessions were
            # made with (the model's own), the others against the one before.
            tab, moved = self._candidate_table(derived, None if before is None else before[1])
            sessions = list(sess_list if before is None else before[2])
            rebuild = []
            first = 0 if before is None else len(sessions)
            for name in moved:
                first = min(first, first_ref.get(name, 0))
                if name in map_const_i and map_const_i[name] not in rebuild:
                    rebuild.append(map_const_i[name])
            for i in rebuild:
                sessions[i] = self._gen_sess(copy.deepcopy(self.ir_layers[i]), tab)
                first = min(first, i)
            return custom, tab, sessions, first

        def run(tab, sessions, start, source, own):
            """The candidate's model outputs, run from the layer ``start`` on
            the store and outputs that ``source`` gives, the stores of ``own``
            (positions to futures) given as the run reaches them."""
            def reached(j, kept, outputs_data):
                own[j].set_result((kept[0], outputs_data[:kept[1]]))

            try:
                store, outputs = source.result()
                inputs_data, outputs_data = dict(store), list(outputs)
                self._run_span(sessions.__getitem__, start, len(sessions), inputs_data, outputs_data, tab, own,
                               reached)
                return outputs_data
            finally:
                for waited in own.values():
                    if not waited.done():
                        waited.set_exception(_Halted())

        # The stores are kept at the first layer and every 16th; the first
        # candidate starts at the first and keeps all the others.
        positions = [0] + list(range(every, len(sess_list), every))
        done = Future()
        done.set_result(({}, []))
        stores = {0: done}
        runner = self._candidate_runner()
        bar = tqdm(total=n, desc="HybridProposal Step 4/4", ncols=100)
        running, stopped = [], False
        try:
            prepared = prepare(0, None)
            # Each candidate holds its own list: the sessions that the
            # candidates replace are not kept here.
            del sess_list[:]
            il = 0
            while True:
                while prepared is not None and len(running) < runner.count:
                    custom, tab, sessions, first = prepared
                    start = max(p for p in positions if p <= first)
                    own = {p: Future() for p in positions if p > start}
                    source = stores[start]
                    stores.update(own)
                    running.append((il, custom, runner.submit(run, tab, sessions, start, source, own)))
                    prepared = None if last(il) else prepare(il + 1, prepared)
                    il += 1
                if not running:
                    break
                k, custom, outputs = running.pop(0)
                cand = solution[k]
                cand["similarity"] = _similarity(outputs_data_f, np.concatenate(outputs.result()))
                bar.update(1)
                cand["custom"] = custom
                if cand["similarity"] > SIMILARITY_GOAL or last(k):
                    self.hybrid_cfg["custom_quantize_layers"] = custom
                    stopped = bool(running)
                    break
            bar.close()
        except BaseException:
            self._close(runner, halt=True)
            raise
        self._close(runner, halt=stopped)
        return solution

    def _close(self, runner, halt=False):
        """Closes ``runner`` once no candidate runs any more; with ``halt``
        (after a failure, or the search's end) the candidates that still run
        stop at their next layer."""
        if halt:
            self.halt.set()
        try:
            runner.close()
        finally:
            self.halt.clear()

    # ------------------------------------------------------------ proposal

    def _expand(self):
        """Expands the graph copy to a batch of ``n_lines`` samples. Returns a
        fresh copy of the graph from before, for ``_one_by_one``; where the
        expansion is refused or fails, takes that fallback at once and
        returns None."""
        source = self.ir.deepcopy()
        source.npu_target = self.ir.npu_target
        # A refusal is no failure of the proposal, which goes on one sample
        # at a time: its lines are held back and the first one given as the
        # reason.
        held = _HeldLines()
        qelvLog.logger.addFilter(held)
        try:
            if self.ir.expand_batch(self.n_lines):
                self.ir.rebuild()
                return source
            reason = held.first()
        except Exception as err:
            reason = held.first() or " ".join(str(err).split())[:200] or type(err).__name__
        finally:
            qelvLog.logger.removeFilter(held)
        self._one_by_one(source, reason)
        return None

    def _one_by_one(self, source, reason):
        """The proposal on ``source`` (the graph before the expansion) at its
        batch of 1, each layer run on the samples in turn: for a graph that
        cannot take a batch (a reduction, or shapes that no longer follow, as
        in a transformer encoder whose rewritten linear layers take the
        tokens for their batch). The outputs are joined as a batch's would
        be, so the measures are those of the batch."""
        qelvLog.i("The mixed-precision proposal runs its {} samples one at a time: the graph cannot be expanded to a "
                  "batch of them{}.".format(self.n_lines, " ({})".format(reason) if reason else ""))
        self.ir = source
        self.one_by_one = True
        self.input_imgs, self.input_pars = {}, {}
        self.ir.expand_batch(1)
        self.ir_layers, self.can_frees = self.ir.create_ir_layers(fuse_relu=True, log=False)

    def _float_outputs(self):
        """The flattened model outputs of the float layers over the samples."""
        from tqdm import tqdm

        inputs_data, outputs_data = {}, []
        self.largest_store = 0
        for j, m in enumerate(tqdm(self.ir_layers, desc="HybridProposal Step 1/4", ncols=100)):
            self._infer_by_sess(self._layer_session(m), inputs_data, outputs_data, self.can_frees[j])
            self.largest_store = max(self.largest_store, _store_bytes(inputs_data))
        return np.concatenate(outputs_data)

    def proposal(self, dataset_size=1):
        """The proposal: a commented mapping from tensor name to the higher
        dtype for the layers that the search raised, over the first
        ``dataset_size`` calibration samples (those that the build's check
        runs on stay out, as they do of the table)."""
        from qelv.api.qelv_utils import calibration_samples

        self.input_paths = calibration_samples(get_input_paths(self.param["inputs_meta"]["dataset"]))
        self.n_lines = dataset_size if dataset_size < len(self.input_paths) else len(self.input_paths)
        source = None
        if self.n_lines > 1:
            source = self._expand()
        else:
            self.ir.expand_batch(self.n_lines)
        if not self.one_by_one:
            self.ir_layers, self.can_frees = self.ir.create_ir_layers(fuse_relu=True, log=False)
        dtype = self.param["dtype"]
        if dtype == "int4":
            higher_bit = "int8"
        elif dtype == "int8":
            refusal = float16_refusal(self.ir.npu_target)
            if refusal is not None:
                qelvLog.e(refusal)
            higher_bit = "float16"
        else:
            qelvLog.e("Hybrid proposal not support dtype = {}!".format(dtype))
        try:
            try:
                outputs_data_f = self._float_outputs()
            except Exception as err:
                # Expanded, the graph may still not run on the batch.
                if source is None:
                    raise
                qelvLog.d("The expanded graph's run: {}: {}".format(type(err).__name__,
                                                                    " ".join(str(err).split())[:400]))
                self._one_by_one(source, _batch_refusal(err, self.n_lines))
                outputs_data_f = self._float_outputs()
            with self._torch_alone():
                sensitivity = self._calc_sensitivity(higher_bit, outputs_data_f)
                solution = self._calc_solution(sensitivity, higher_bit, outputs_data_f)
        finally:
            if self.workers:
                self.workers.shutdown()
            self.workers = None
        return self._proposal_of(solution, higher_bit, dtype)

    def _proposal_of(self, solution, higher_bit, dtype):
        """The proposal of the searched ``solution`` (its candidates, those
        tried with their similarity): a commented mapping from tensor name
        to ``higher_bit``, set as the configuration's
        ``custom_quantize_layers`` too."""
        from ruamel.yaml.comments import CommentedMap

        # The candidate kept: the first that met the goal, else the one of
        # the highest similarity that the search tried, the default build's
        # own (no layer raised) among them.
        tried = [c for c in solution if "similarity" in c]
        met = [c for c in tried if c["similarity"] > SIMILARITY_GOAL]
        best = met[0] if met else max(tried, key=lambda c: c["similarity"]) if tried else None
        default = solution[0].get("similarity")
        kept = solution.index(best) if best is not None else 0
        skipped = sorted({name for c in tried[1:kept + 1] for name in self._get_custom_layers(
            self.ir_layers[c["lid_new_add"]], "int8") if self.beyond_float16(name)})
        if skipped:
            qelvLog.w("The mixed-precision proposal leaves {} tensor(s) at {} whose calibrated range passes float16's "
                      "largest value 65504, which float16 holds as infinity (first '{}'): name them under "
                      "custom_quantize_layers as int16 to raise them.".format(len(skipped), dtype, skipped[0]))
        if best is not None and kept == 0:
            qelvLog.w("The mixed-precision proposal found no layers to keep in {} that bring the outputs closer to "
                      "the float model's than the default {} build ({:.6f} on its samples; the best of the {} "
                      "candidates tried gave {:.6f}): it proposes none, and step 2 builds the default.".format(
                          higher_bit, dtype, default if default is not None else float("nan"), len(tried) - 1,
                          max([c["similarity"] for c in tried[1:]] or [float("nan")])))
        elif best is not None and not met:
            qelvLog.w("The mixed-precision proposal reaches {:.6f} on its samples, short of its goal {}: it proposes "
                      "the best of the {} candidates tried ({} layer(s) in {}; the default {} build gives "
                      "{:.6f}).".format(best["similarity"], SIMILARITY_GOAL, len(tried) - 1, len(best["layer_ids"]),
                                        higher_bit, dtype, default if default is not None else float("nan")))
        self.hybrid_cfg["custom_quantize_layers"] = best.get("custom", {}) if best is not None and kept else {}
        result = CommentedMap()
        for cand in solution[:kept + 1]:
            if cand["lid_new_add"] is None:
                if "similarity" in cand:
                    result.yaml_add_eol_comment("{}".format(cand["similarity"]), column=100)
                continue
            if "similarity" not in cand:
                continue
            layer = self.ir_layers[cand["lid_new_add"]]
            n = len(layer.graph.node)
            for i, node in enumerate(layer.graph.node):
                for name in node.output:
                    if name in self.quant_tab and name not in result:
                        if higher_bit == "float16" and self.beyond_float16(name):
                            break  # left at the model's dtype
                        result[name] = higher_bit
                        if i >= n - 1:
                            result.yaml_add_eol_comment("{}".format(cand["similarity"]), key=name, column=100)
                        break
        return result


def _batch_refusal(err, n):
    """What stopped the graph expanded to a batch of ``n`` samples, in the
    advisor's words: the node of the runtime's failure, where its text names
    one (a Reshape whose target shape the rewrites fixed for one sample)."""
    text = " ".join(str(err).split())
    found = re.search(r"running (\w+) node\. Name:'([^']*)'", text)
    if found:
        return "its {} '{}' does not take the shapes of a batch of {}".format(found.group(1), found.group(2), n)
    return "it does not run on a batch of {} ({})".format(n, type(err).__name__)


class _Halted(Exception):
    """A candidate's run stopped because another one failed."""


class _Candidates:
    """Runs the candidates' layer runs: on ``count`` threads of its own, or,
    with a count of 1, on the caller's thread as they are given. A run's
    failure is raised by its ``result``; ``close`` returns once none runs
    any more."""

    def __init__(self, count):
        self.count = count
        self.pool = ThreadPoolExecutor(count, thread_name_prefix="qelv-candidate") if count > 1 else None

    def submit(self, fn, *args):
        if self.pool is not None:
            return self.pool.submit(fn, *args)
        done = Future()
        try:
            done.set_result(fn(*args))
        except BaseException as err:  # raised by its result, as a thread's
            done.set_exception(err)
        return done

    def close(self):
        if self.pool is not None:
            self.pool.shutdown(wait=True, cancel_futures=True)


def _store_bytes(store):
    """The bytes of the arrays of a tensor store (each sample's arrays, where
    they are held apart)."""
    total = 0
    for value in store.values():
        for x in (value if isinstance(value, list) else [value]):
            total += getattr(x, "nbytes", 0)
    return total


def _stacked(value):
    """A store value of samples run one at a time (a list of their arrays, or
    their arrays stacked) as one array of them stacked along a new first
    axis, sample 0 first."""
    return value if isinstance(value, np.ndarray) else np.stack(value)


def _fake_stacked(fake, stacked):
    """``fake`` (a ``fake_tensor_fn``) of each sample of ``stacked``, stacked:
    in one call where it fake-quantises element by element, else sample by
    sample."""
    if getattr(fake, "elementwise", False):
        return fake(stacked)
    return np.stack([fake(x) for x in stacked])


# Values that a table entry holds and that need no copy.
_ATOMS = frozenset((int, float, str, bool, type(None), np.float32, np.float64, np.int32, np.int64))


def _copy_value(v):
    """A deep copy of a table entry or value: dictionaries and lists copied
    level by level, lists of plain numbers (a per-channel range of
    thousands) at once, arrays copied; other objects through ``deepcopy``.
    The table of a transformer holds hundreds of thousands of such numbers,
    which ``copy.deepcopy`` visits one by one for every candidate."""
    t = type(v)
    if t in _ATOMS:
        return v
    if t is dict:
        return {k: _copy_value(x) for k, x in v.items()}
    if t is list:
        if set(map(type, v)) <= _ATOMS:
            return v[:]
        return [_copy_value(x) for x in v]
    if t is np.ndarray:
        return v.copy()
    return copy.deepcopy(v)


def _copy_table(tab):
    out = copy.copy(tab)
    for k, entry in tab.items():
        out[k] = _copy_value(entry)
    return out


class _TableCopies:
    """Deep copies of one table, as ``_copy_table`` makes them, for a table
    that stays as it is while they are made (the base of a search): which
    values of each entry are plain numbers and texts, and which are lists of
    them, is found once, not in every copy.

    ``for_candidate`` makes the table that ``_add_fake_convert`` rewrites
    next, sharing the lists that neither it nor the parameter computation
    after it change in place (the recorded ranges ``ori_min``, ``ori_max``
    and ``ori_scale``), and the ranges and parameters that it replaces
    before anything reads them (``min``, ``max``, ``scale`` and
    ``zero_point`` of an entry with a recorded range and no edit of its
    own): copying them was the most of a copy (the per-channel ranges of a
    transformer's weights)."""

    _ATOM, _LIST, _OTHER, _SHARED = range(4)
    _RECORDED = ("ori_min", "ori_max", "ori_scale")
    _REPLACED = ("min", "max", "scale", "zero_point")

    def __init__(self, tab):
        self.tab = tab
        self.plans = {name: [(k, self._kind(v)) for k, v in entry.items()] if type(entry) is dict else None
                      for name, entry in tab.items()}
        self.candidate_plans = {}
        for name, entry in tab.items():
            plan = self.plans[name]
            if plan is None:
                continue
            reset = "custom" not in entry and all(type(entry.get(k)) is list and entry[k]
                                                  for k in ("ori_min", "ori_max"))
            self.candidate_plans[name] = [
                (k, self._SHARED if kind == self._LIST and (k in self._RECORDED or (reset and k in self._REPLACED))
                 else kind) for k, kind in plan]

    @classmethod
    def _kind(cls, v):
        if type(v) in _ATOMS:
            return cls._ATOM
        if type(v) is list and set(map(type, v)) <= _ATOMS:
            return cls._LIST
        return cls._OTHER

    def copy(self):
        return self._made(self.plans)

    def for_candidate(self, names=None):
        """The table that ``_add_fake_convert`` rewrites next; with ``names``,
        a table of those entries alone (in the base's order)."""
        return self._made(self.candidate_plans, names)

    def _made(self, plans, names=None):
        out = copy.copy(self.tab)
        if names is not None:
            out.clear()
        atom, plain_list, shared = self._ATOM, self._LIST, self._SHARED
        for name, entry in self.tab.items() if names is None else ((n, self.tab[n]) for n in names):
            plan = plans.get(name)
            if plan is None:
                out[name] = _copy_value(entry)
                continue
            out[name] = {k: entry[k] if kind == atom or kind == shared else entry[k][:] if kind == plain_list
                         else _copy_value(entry[k]) for k, kind in plan}
        return out


# Set by a check: every derived candidate table is computed in full too and
# compared with it, value for value and type for type (AssertionError).
_CHECK_DERIVED = False

# Operators whose parameters the table's computation takes from nodes and
# tensors beyond their own inputs and outputs (the hidden and cell states of
# recurrent layers): a graph that holds one computes every candidate table in
# full.
_WIDE_OPS = frozenset(("LSTM", "cxLSTM", "GRU", "cxGRU", "RNN"))


class _NodesOf:
    """The graph ``ir`` with the nodes ``node`` (a part of its node list, in
    its order) in place of its own, for a computation of the entries of part
    of a table; everything else is ``ir``'s."""

    def __init__(self, ir, nodes):
        self._ir, self.node = ir, nodes

    def __getattr__(self, name):
        return getattr(self._ir, name)


class _DerivedTables:
    """The candidate tables of one base table, each as ``_add_fake_convert``
    (for the configuration's ``custom_quantize_layers``), with ``optimise``
    the range balancing (``QuantOptimizer``), and ``compute_param`` make it
    from a copy of the base, but computed for the entries that the
    candidate's layers can change alone; the others are those of the table
    of no listed layer, computed once.

    The entries a candidate can change: those of the nodes that make its
    listed tensors (their inputs and outputs), of the nodes that make or
    read those (the conversion records the fake conversions write), and
    then, node by node, what the parameter computation derives from a
    changed entry: the constants of every node that reads or writes one
    (their dtypes follow the node's output; bias scales follow the input and
    weight scales), and so on. Those entries are computed from copies of
    their base entries by the same functions, over the nodes that read or
    write them, with every entry those nodes read: each takes the values
    that the whole table's computation gives it. The range balancing moves
    ranges along chains of nodes, but by the ranges alone (it reads a dtype
    only to fill an empty one): its ranges are those of the table of no
    listed layer, where no entry is without a dtype; where one is, or the
    graph holds a recurrent layer, every candidate table is computed in
    full."""

    # Whether candidate tables are derived (False: each one computed in full).
    derive = True

    def __init__(self, advisor, base, optimise=False):
        ir = self.ir = advisor.ir
        self.param, self.memo, self.cfg = advisor.param, advisor.scale_memo, advisor.hybrid_cfg
        self.base, self.optimise = base, optimise
        self.copies = _TableCopies(base)
        self.ranges, self.null, self.null_moved, self.last = None, None, [], None
        self.exact = self.derive and not any(n.op_type in _WIDE_OPS for n in ir.node)
        if self.exact:
            self._index()

    def _index(self):
        """Who reads, makes and writes each entry; the table of no listed
        layer."""
        ir, base = self.ir, self.base
        self.order = {name: i for i, name in enumerate(base)}
        nodes = self.nodes = list(ir.node)
        consts = set(ir.consts)
        self.readers, self.producer = {}, {}
        self.touch, self.outs, self.writes = [], [], []
        for i, node in enumerate(nodes):
            for t in node.input:
                if t in base:
                    users = self.readers.setdefault(t, [])
                    if not users or users[-1] != i:
                        users.append(i)
            for t in node.output:
                if t:
                    self.producer.setdefault(t, i)
            ins = [t for t in node.input if t in base]
            outs = [t for t in node.output if t in base]
            self.touch.append(list(dict.fromkeys(ins + outs)))
            self.outs.append(outs)
            # What the node's parameters write: its constants (dtypes after
            # its output, scales of an added constant) and the weight and
            # bias of a convolution or matrix product.
            written = [t for t in node.input if t in consts and t in base]
            if node.op_type in ("Conv", "ConvTranspose"):
                written += [t for t in node.input[1:3] if t in base]
            elif node.op_type == "Gemm":
                written += [t for t in node.input[2:3] if t in base]
            self.writes.append(set(written))
        self.null = self._full({}, keep_ranges=self.optimise)
        # The entries of the table of no listed layer that differ from the
        # base's.
        if self.exact:
            self.null_moved = [n for n in base if not _same_entry(self.null.get(n), base.get(n))]

    def _full(self, layers, keep_ranges=False):
        """The table of ``layers`` computed in full; ``keep_ranges``: keeps
        its balanced ranges in ``ranges`` (of the table of no listed layer),
        or leaves every table to be computed in full where an entry has no
        dtype."""
        keep = self.cfg["custom_quantize_layers"]
        self.cfg["custom_quantize_layers"] = layers
        try:
            tab = self.copies.for_candidate()
            _add_fake_convert(self.ir, tab, self.cfg)
            if self.optimise:
                if keep_ranges and any(type(e) is not dict or e.get("dtype") == "" for e in tab.values()):
                    self.exact = keep_ranges = False
                tab = QuantOptimizer(self.ir).run(tab, enable_log=False)
                if keep_ranges:
                    self.ranges = {n: (list(e["min"]), list(e["max"])) for n, e in tab.items()}
            compute_param(self.ir, tab, self.param, self.memo)
        finally:
            self.cfg["custom_quantize_layers"] = keep
        return tab

    def _part(self, layers):
        """(the entries the candidate of ``layers`` can change, the nodes
        whose parameters are computed for them, the nodes that read them)."""
        touch, producer, readers = self.touch, self.producer, self.readers
        seed = set()
        for name in layers:
            p = producer.get(name)
            if p is None:
                continue
            seed.update(touch[p])
            for t in touch[p]:
                q = producer.get(t)
                if q is not None:
                    seed.update(touch[q])
                for r in readers.get(t, ()):
                    seed.update(self.outs[r])
        # Nodes that touch an entry that may change are computed, and what
        # they write may change in turn.
        changed, part, run = set(seed), set(seed), set()
        work = list(seed)
        while work:
            t = work.pop()
            users = list(readers.get(t, ()))
            if t in producer:
                users.append(producer[t])
            for i in users:
                if i in run:
                    continue
                run.add(i)
                part.update(touch[i])
                for w in self.writes[i]:
                    if w not in changed:
                        changed.add(w)
                        work.append(w)
        # Every node that writes an entry of the part is computed with it,
        # with what it reads.
        work = list(part)
        while work:
            t = work.pop()
            for i in readers.get(t, ()):
                if i not in run and t in self.writes[i]:
                    run.add(i)
                    for e in touch[i]:
                        if e not in part:
                            part.add(e)
                            work.append(e)
        qmode = set(run)
        for t in part:
            qmode.update(readers.get(t, ()))
        return sorted(part, key=self.order.__getitem__), sorted(run), sorted(qmode)

    def table(self, against=None):
        """The table of the configuration's ``custom_quantize_layers`` and the
        names of its entries that differ from those of ``against``: the
        base (default) or the table this gave last."""
        layers = self.cfg["custom_quantize_layers"]
        if against is None:
            against = self.base
        if not self.exact:
            tab = self._full(layers)
            names = [n for n in dict.fromkeys(list(tab) + list(against))
                     if not _same_entry(tab.get(n), against.get(n))]
            self.last = (tab, None)
            self._bound_memo()
            return tab, names
        part, run, qmode = self._part(layers)
        sub = self.copies.for_candidate(part)
        _add_fake_convert(self.ir, sub, self.cfg)
        if self.optimise:
            for name, entry in sub.items():
                lo, hi = self.ranges[name]
                entry["min"], entry["max"] = list(lo), list(hi)
        nodes = self.nodes
        compute_param(_NodesOf(self.ir, [nodes[i] for i in run]), sub, self.param, self.memo,
                      _NodesOf(self.ir, [nodes[i] for i in qmode]))
        tab = copy.copy(self.null)
        tab.update(sub)
        if _CHECK_DERIVED:
            _check_same_table(self._full(layers), tab)
        if against is self.base:
            names = set(part) | set(self.null_moved)
        elif self.last is not None and against is self.last[0] and self.last[1] is not None:
            names = set(part) | set(self.last[1])
        else:
            names = dict.fromkeys(list(tab) + list(against))
        names = [n for n in names if tab.get(n) is not against.get(n) and not _same_entry(tab.get(n), against.get(n))]
        self.last = (tab, part)
        self._bound_memo()
        return tab, names

    def _bound_memo(self):
        """Empties the scale memo past four keys an entry: it holds a key of
        every range seen, all of which a long search would keep (the
        balanced ranges of each table computed in full among them)."""
        if len(self.memo) > 4 * len(self.base) + 1024:
            self.memo.clear()


def _check_same_table(want, got):
    """Raises AssertionError where ``got`` differs from ``want`` in a key, its
    order, a value or a value's type."""
    if list(want) != list(got):
        raise AssertionError("the derived table's names differ from the computed table's")
    for name in want:
        if not _identical(want[name], got[name]):
            raise AssertionError("the derived entry '{}' differs from the computed one: {} != {}".format(
                name, got[name], want[name]))


def _identical(a, b):
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(_identical(a[k], b[k]) for k in a)
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(_identical(x, y) for x, y in zip(a, b))
    if type(a) is np.ndarray:
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, (float, np.floating)):
        return np.asarray(a).tobytes() == np.asarray(b).tobytes()
    return a == b


def _same_entry(a, b):
    """Whether two table entries (or None) hold the same keys and values,
    sequences and arrays compared element by element."""
    if a is None or b is None:
        return a is b
    if type(a) is dict and type(b) is dict:
        # Python's own comparison is this one for entries of numbers, texts
        # and lists of them (it refuses arrays of several values).
        try:
            if a == b and not any(type(v) is np.ndarray for v in a.values()):
                return True
        except (ValueError, TypeError):
            pass
    return _same_value(a, b)


def _same_value(a, b):
    if a is None or b is None:
        return a is b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same_value(a[k], b[k]) for k in a)
    if type(a) is list and type(b) is list and set(map(type, a)) <= _ATOMS and set(map(type, b)) <= _ATOMS:
        return a == b
    if isinstance(a, (list, tuple, np.ndarray)) or isinstance(b, (list, tuple, np.ndarray)):
        try:
            return bool(np.array_equal(np.asarray(a, dtype=object), np.asarray(b, dtype=object)))
        except (ValueError, TypeError):
            return False
    return a == b
