"""Minimum-mean-square-error (MMSE) refinement of a quantisation table.

``MmseQaunt`` takes a completed table (calibrated ranges, scales and zero
points) and refines it layer by layer over the whole calibration dataset: in
six passes, alternately over weights and over activation inputs, it tries
``N_ITER`` factors for the scale of the layer's weight or inputs, scores each
by the mean squared error of the layer's outputs against the float result and
writes the best factor into the table's ranges and scales. At the end the
table's scales and zero points are emptied; the quantizer derives them again
from the refined ranges.

The search runs on one worker thread that the caller joins at once. A failure
of the search restores the table as it was and is raised in the caller; an
interrupt of the caller (Ctrl-C) stops the search at its next candidate, and
once its thread has ended the table is restored and the interrupt raised.
"""

import copy
import os
import pickle
import tempfile
import threading

import numpy as np
from tqdm import tqdm

from qelv.api.net_graph import return_free_memory
from qelv.api.qelv_log import qelvLog, warnings_once

__all__ = ["MmseQaunt", "use_vecmath", "N_ITER", "DEBUG_MMSE_SKIP"]

# Module switches, fixed at load.
use_vecmath = True
N_ITER = 100
DEBUG_MMSE_SKIP = False
# The search's runs write into arrays it reuses (see _Stacked); false: the
# runtime's own arrays, fresh for every candidate (the same figures).
FAST = True

# The batches that the two pass stores hold in memory at once, in bytes
# (the budget of a joined run); beyond it the batches that the next layer
# does not read wait in files.
HELD_BYTES = 0x20000000

_FLOAT_DTYPES = ("float16", "bfloat16", "tfloat32", "float32")
_WEIGHT_OPS = ("Conv", "ConvTranspose", "Gemm")
_CACHE = "check_mmse_tab.pkl"


def _vecmath():
    import libvecmath

    return libvecmath


def _contiguous(a):
    return a if a.flags["C_CONTIGUOUS"] else np.ascontiguousarray(a)


def _plain(values):
    """A table value as plain numbers (a list stays a list)."""
    return np.asarray(values).tolist()


def _scaled_range(par, factor, get_dtype_min_max):
    """Writes ``min``, ``max`` and ``scale`` of ``par`` for its scale times
    ``factor`` (the zero point kept; the range spans the whole integer grid).
    A factor of 1.0 or 0 changes nothing."""
    if factor == 1.0 or factor == 0:
        return
    d_min, d_max = get_dtype_min_max(par["dtype"])
    scale = np.asarray(par["scale"], np.float32) * np.float32(factor)
    zp = np.asarray(par["zero_point"], np.int32)
    scale64 = scale.astype(np.float64)
    par["min"] = _plain((d_min - zp) * scale64)
    par["max"] = _plain((d_max - zp) * scale64)
    par["scale"] = _plain(scale)


def _as_list(value):
    return value if isinstance(value, list) else [value]


class _Spill:
    """Moves batches of the pass stores into files of a private temporary
    directory when the stores hold more than ``HELD_BYTES``: those that the
    next layer does not read, the largest first, are written once and read
    back as read-only maps of their files (the same values; the system keeps
    in memory only what is read)."""

    def __init__(self):
        self.dir = None
        self.count = 0

    def __call__(self, stores, keep):
        held = [(a.nbytes, name, store) for store in stores for name, a in store.items()
                if type(a) is np.ndarray]
        total = sum(n for n, _, _ in held)
        if total <= HELD_BYTES:
            return
        for nbytes, name, store in sorted(held, key=lambda e: -e[0]):
            if total <= HELD_BYTES:
                break
            if name in keep or nbytes == 0:
                continue
            if self.dir is None:
                self.dir = tempfile.TemporaryDirectory(prefix="qelv-mmse-")
            path = os.path.join(self.dir.name, "{}.npy".format(self.count))
            self.count += 1
            array = store[name]
            out = np.lib.format.open_memmap(path, mode="w+", dtype=array.dtype, shape=array.shape)
            out[...] = array
            out.flush()
            del out
            store[name] = np.load(path, mmap_mode="r")
            total -= nbytes

    def close(self):
        if self.dir is not None:
            self.dir.cleanup()
            self.dir = None


class _Stacked:
    """A layer that takes and gives the arrays of all samples stacked along
    axis 0 (``BatchedLayer.run_stacked``): joined runs where the layer
    allows them, else one sample at a time.

    ``bound``: where the layer runs all samples in one joined run of the
    runtime, a session of the same joined model whose weight and bias are
    inputs, not constants (so that the runtime binds them where they stand)
    and ``run`` writes the outputs into arrays that the caller gives (ONNX
    Runtime's I/O binding): the candidates of a layer reuse their memory
    instead of faulting in fresh pages for every run. The runtime treats a
    weight that a feed may replace as an input already, so both sessions
    compute the same. A bound session of its own (not the layer's) keeps an
    arena over a layer's candidates; a run marked ``last`` empties it."""

    def __init__(self, layer, n_samples, bound=None, defaults=None):
        self.layer = layer
        self.n = n_samples
        self.bound = bound
        self.defaults = defaults or {}
        self.out_shapes = None
        self.binding = None
        self.shrink = None
        if bound is not None and bound is not layer.runtime:
            import onnxruntime

            self.shrink = onnxruntime.RunOptions()
            self.shrink.add_run_config_entry("memory.enable_memory_arena_shrinkage", "cpu:0")
        if bound is not None:
            self.out_shapes = [[n_samples * d.shape[0]] + list(d.shape[1:]) for d in layer.get_outputs()]
            self.out_types = [np.dtype(t) for t in layer._out_types]
            self.binding = bound.io_binding()
            self.in_names = {i.name for i in bound.get_inputs()}

    def get_inputs(self):
        return self.layer.get_inputs()

    def get_outputs(self):
        return self.layer.get_outputs()

    def new_outputs(self):
        """Arrays for the outputs of one bound run (None without a bound
        session)."""
        if self.bound is None:
            return None
        return [np.empty(shape, dtype) for shape, dtype in zip(self.out_shapes, self.out_types)]

    def run(self, feed, outs=None, last=False):
        """The outputs of the stacked ``feed``; with a bound session they are
        written into ``outs`` (fresh arrays where none are given), which are
        returned. ``last``: the layer's last run of a pass, after which its
        session's arena gives its memory back."""
        if self.bound is None:
            return self.layer.run_stacked(feed, self.n)
        if outs is None:
            outs = self.new_outputs()
        binding = self.binding
        binding.clear_binding_inputs()
        for name, value in self.defaults.items():
            if name not in feed:
                binding.bind_cpu_input(name, value)
        for name, value in feed.items():
            if name in self.in_names:
                binding.bind_cpu_input(name, _contiguous(np.asarray(value)))
        binding.clear_binding_outputs()
        for desc, out in zip(self.layer.get_outputs(), outs):
            binding.bind_output(desc.name, "cpu", 0, out.dtype, list(out.shape), out.ctypes.data)
        self.bound.run_with_iobinding(binding, self.shrink if last else None)
        for value, out in zip(binding.get_outputs(), outs):
            if value.data_ptr() != out.ctypes.data:
                out[...] = value.numpy()
        return outs


class _Outputs:
    """The arrays that a layer's candidate runs write into (``current``;
    None without a bound session: each run then returns fresh arrays). An
    output that the search keeps is taken over with ``take``; the next run
    writes into the array of the record it replaced, or a new one."""

    def __init__(self, sess):
        self.current = sess.new_outputs() if sess is not None else None

    def take(self, k, o, replaced=None):
        """Output ``k`` of the last run, ``o``, handed to the caller."""
        if self.current is None or self.current[k] is not o:
            return o
        if isinstance(replaced, np.ndarray) and replaced is not o and replaced.shape == o.shape \
                and replaced.dtype == o.dtype and replaced.flags["C_CONTIGUOUS"] and replaced.flags["WRITEABLE"]:
            self.current[k] = replaced
        else:
            self.current[k] = np.empty_like(o)
        return o


def _bound_session(layer, model, ir, n_samples, fed):
    """The session that ``_Stacked`` binds for the ``BatchedLayer`` ``layer``
    of ``model``: the layer's own joined session where nothing is ``fed``,
    else one of its joined model with the constants of ``fed`` (weight,
    bias) as inputs; None where its samples do not run in one joined run of
    the runtime into outputs of declared shapes (or its session is shared)."""
    from qelv.api.layer_batch import BATCH_BYTES, joined_model, exact_layer
    from qelv.api.session import SMALL_WORK, lender, model_work, runtime_session, runtime_threads

    if layer.runtime is None or layer.session is not None or layer._names is not None or layer.tiles \
            or any(a != 0 for a in layer.axes.values()) or layer._bound_outputs(n_samples) is None:
        return None
    largest = 1
    for desc in list(layer.get_inputs()) + list(layer.get_outputs()):
        if not isinstance(desc.shape, list) or not all(isinstance(d, int) and d > 0 for d in desc.shape):
            return None
        largest = max(largest, int(np.prod(desc.shape)) * 4)
    if BATCH_BYTES // largest < n_samples:
        return None  # runs of parts of the samples
    if not fed:
        return layer.runtime
    batched, constants = joined_model(model, layer.axes)
    if any(name not in {i.name for i in batched.graph.input} for name in fed):
        return None
    constants = [lender(ir, t) for t in constants if t.name not in fed]
    work = model_work(model)
    # The threads of the layer's own joined session: a convolution's sums
    # may follow them.
    threads = 1 if work is not None and work * n_samples < SMALL_WORK else runtime_threads()
    # The outputs are the caller's arrays: what the arena keeps between runs
    # is the runtime's own scratch of one run, which a session without it
    # allocates and faults in afresh for every candidate (half the search's
    # time went to the kernel). A layer's last run gives it back (``run``).
    return runtime_session(batched, constants, threads=threads, arena=True, spinning=False,
                           layout=not exact_layer(batched))


class MmseQaunt:
    """One MMSE search over ``quant_tab`` for the graph ``ir`` (a private copy
    is searched; the caller's graph is left alone)."""

    def __init__(self, ir, param, quant_tab):
        from qelv.api.lstm_cells import cell_outputs

        self.ir = ir.deepcopy()
        self.param = param
        self.quant_tab = quant_tab
        # The Y_c of an LSTM sets the scale its integer cell is held at over
        # every step: calibration ranged it over the cells of all steps, with
        # headroom. The search sees only the last cell, and a reader's
        # error, so it leaves these ranges as they are.
        self.cells = set(cell_outputs(self.ir.model.graph.node))
        # Set when the caller is interrupted: the search stops at its next
        # candidate.
        self._stop = threading.Event()

    def _go_on(self):
        """Raises ``KeyboardInterrupt`` on the search's thread once the
        caller has been interrupted."""
        if self._stop.is_set():
            raise KeyboardInterrupt

    # ------------------------------------------------------------ helpers

    def _fast_cosine(self, u, v):
        """Cosine similarity of the two arrays."""
        if use_vecmath:
            return _vecmath().cosine(u, v)
        from scipy.spatial import distance

        return 1.0 - distance.cosine(np.ravel(u), np.ravel(v))

    def _calc_mse(self, u, v):
        """Mean squared error over all elements."""
        if use_vecmath:
            return _vecmath().mean_squared_error(_contiguous(u), _contiguous(v))
        d = np.ravel(u).astype(np.float64) - np.ravel(v).astype(np.float64)
        return float(np.mean(d * d))

    def _update_max_min(self, par, tensor):
        """``min`` and ``max`` of ``par`` become the range of ``tensor``."""
        par["min"] = [float(np.min(tensor))]
        par["max"] = [float(np.max(tensor))]

    def _copy_node_tab(self, node):
        """Shallow copies of the table entries of the inputs of ``node``."""
        quant_tab = {}
        for inp in node.input:
            if inp in self.quant_tab:
                quant_tab[inp] = dict(self.quant_tab[inp])
        return quant_tab

    def _get_s(self, loop, it):
        """Candidate factor ``it`` of pass ``loop``: a grid from about 0.01 to
        2.01 in the first two passes, from 0.5 to 2.0 afterwards."""
        n_iter = N_ITER - 1
        if loop < 2:
            return float((1.0 / n_iter) + (2.0 / n_iter) * it)
        return float(0.5 + (1.5 / n_iter) * it)

    # ------------------------------------------------------------ one layer

    def _iter_loop(self, m, adjust_w, st, n_size, w, w_np, w_name, b, b_np, b_name, sess, input_paths,
                   inputs_data_f, inputs_data, loop):
        """Searches one layer in one pass: weight factors (``adjust_w``) or
        activation-input factors, each scored by the error of the layer's
        outputs against the float reference; writes the best into the table
        and leaves the layer's quantised outputs in ``inputs_data``."""
        from qelv.api.qparam_tools import cal_scale_zp, fake_tensor

        node = m.graph.node[0]
        bests = self._new_bests(node, adjust_w, w, w_np, sess)
        input_feed, is_quant = self._prepare_inputs(sess, st, n_size, input_paths, inputs_data_f, inputs_data)
        out = sess.run(input_feed)
        for k, o in enumerate(out):
            inputs_data_f[sess.get_outputs()[k].name] = o
        input_feed = {}
        for inp in sess.get_inputs():
            data = inputs_data[inp.name]
            if inp.name in self.quant_tab:
                par = self.quant_tab[inp.name]
                if inp.name not in self.ir.inputs and inp.name not in self.cells:
                    self._update_max_min(par, data)
                cal_scale_zp(self.ir, par)
                input_feed[inp.name] = fake_tensor(data, par)
            else:
                input_feed[inp.name] = data
        if not is_quant:
            self._store_outputs(sess, sess.run(input_feed, last=True), inputs_data)
            return None
        if node.op_type in ("Concat", "Split") and not adjust_w:
            self._concat_split_search(sess, input_feed, inputs_data_f, inputs_data, loop)
            return None
        update_act, update_act_name = self._candidates(node, adjust_w, w, w_np, w_name, b, b_np, b_name, sess,
                                                       input_feed, bests, inputs_data_f, inputs_data, loop)
        self._write_back(node, bests, adjust_w, w, w_np, w_name, b, b_np, b_name, sess, inputs_data,
                         update_act, update_act_name)
        return None

    def _new_bests(self, node, adjust_w, w, w_np, sess):
        """One best record per output with a table entry; per channel in a
        weight pass with per-channel weights."""
        bests = {}
        for out in sess.get_outputs():
            if out.name not in self.quant_tab:
                continue
            best = {"cos": float("inf"), "s": 1.0, "output": None}
            if adjust_w and w is not None and self.param["qmethod"] == "channel":
                if node.op_type == "ConvTranspose":
                    ch = w_np.shape[1] * self.ir.get_attr(node, "group")
                else:
                    ch = w_np.shape[0]
                best["s"] = [1.0] * ch
                shape = out.shape
                if shape[-1] * shape[-2] >= 196:
                    best["cos"] = [float("inf")] * ch
            bests[out.name] = best
        return bests

    def _prepare_inputs(self, sess, st, n_size, input_paths, inputs_data_f, inputs_data):
        """Loads the dataset for the graph inputs of the layer (float and
        quantised preparation) and returns the float feed and whether the
        layer is quantised (no input in a float type)."""
        from qelv.api.qelv_utils import get_input_img, preprocess_input

        is_quant = True
        input_feed = {}
        for inp in sess.get_inputs():
            par = self.quant_tab.get(inp.name)
            if inp.name in self.ir.inputs:
                attr = self.param["inputs_meta"]["attrs"][inp.name]
                for si in range(n_size):
                    path = input_paths[st + si][attr["idx"]]
                    img = get_input_img(path, "nhwc", attr["shape"], attr["layout"], attr["rgb2bgr"])
                    img_f = preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"])
                    img_q = preprocess_input(img, attr["layout"], attr["mean"], attr["std"], attr["dtype"], par)
                    # Each sample whole, one after the other: a sequence's
                    # axis 0 holds its steps, not one batch item.
                    k = img_f.shape[0]
                    if si == 0:
                        inputs_data_f[inp.name] = np.empty((n_size * k,) + img_f.shape[1:], dtype=img_f.dtype)
                        inputs_data[inp.name] = np.empty((n_size * k,) + img_q.shape[1:], dtype=img_q.dtype)
                    inputs_data_f[inp.name][si * k:(si + 1) * k] = img_f
                    inputs_data[inp.name][si * k:(si + 1) * k] = img_q
            input_feed[inp.name] = inputs_data_f[inp.name]
            if par and par["dtype"] in _FLOAT_DTYPES:
                is_quant = False
        return input_feed, is_quant

    @staticmethod
    def _store_outputs(sess, out, store):
        for k, o in enumerate(out):
            store[sess.get_outputs()[k].name] = o

    def _concat_split_search(self, sess, input_feed, inputs_data_f, inputs_data, loop):
        """A Concat or Split in an activation pass: one factor per input that
        is not a graph input, scored on the input itself; the layer then runs
        once on the best inputs."""
        from qelv.api.qparam_tools import fake_tensor, get_dtype_min_max

        best_name, best_cos, best_s = [], [], []
        for it_a in range(N_ITER):
            self._go_on()
            idx = 0
            for inp in sess.get_inputs():
                # Graph inputs keep their range; an input without an entry
                # (the shape tensor of a computed Concat) is not quantised.
                if inp.name in self.ir.inputs or inp.name not in self.quant_tab or inp.name in self.cells:
                    continue
                sa = self._get_s(loop, it_a)
                par = self.quant_tab[inp.name]
                candidate = fake_tensor(inputs_data[inp.name], par, a=sa)
                cos_avg = self._calc_mse(inputs_data_f[inp.name], candidate)
                if idx >= len(best_cos):
                    best_name.append(inp.name)
                    best_cos.append(float("inf"))
                    best_s.append(1.0)
                if cos_avg < best_cos[idx]:
                    best_cos[idx] = cos_avg
                    best_s[idx] = sa
                    input_feed[inp.name] = candidate
                idx += 1
        self._store_outputs(sess, sess.run(input_feed, last=True), inputs_data)
        for i, name in enumerate(best_name):
            _scaled_range(self.quant_tab[name], best_s[i], get_dtype_min_max)

    def _candidates(self, node, adjust_w, w, w_np, w_name, b, b_np, b_name, sess, input_feed, bests,
                    inputs_data_f, inputs_data, loop):
        """The weight-factor loop with the activation-factor loop inside it;
        every candidate run is scored into ``bests``. Returns the last
        activation iteration's (update_act, update_act_name)."""
        from qelv.api.qparam_balancer import no_change_node
        from qelv.api.qparam_tools import cal_bias, cal_scale_zp, fake_tensor

        update_act, update_act_name = False, []
        passthrough = no_change_node + ["AveragePool", "Concat"]
        outs = _Outputs(sess)
        # Each stretched input is faked into one array for all candidates.
        faked = {}
        n_w = N_ITER if adjust_w and w is not None else 1
        if w is not None:
            # The weight's entry does not change over the candidates (each
            # scales a copy of it): its parameters are computed once.
            cal_scale_zp(self.ir, self.quant_tab[w_name])
        for it_w in range(n_w):
            add_feeds = {}
            sw = None
            if w is not None:
                sw = self._get_s(loop, it_w) if adjust_w else 1.0
                par = self.quant_tab[w_name]
                add_feeds[w_name] = fake_tensor(w_np, par, node, self.ir, a=sw)
                if b is not None:
                    q_tab = self._copy_node_tab(node)
                    q_tab[w_name]["scale"] = _plain(np.asarray(q_tab[w_name]["scale"]) * sw)
                    cal_bias(self.ir, node, q_tab, quiet=True)
                    add_feeds[b_name] = fake_tensor(b_np, q_tab[b_name], node, self.ir)
            n_a = 1 if adjust_w else N_ITER
            for it_a in range(n_a):
                self._go_on()
                update_act_name = []
                update_act = False
                sa = None
                for inp in sess.get_inputs():
                    if inp.name in self.ir.inputs or adjust_w or inp.name not in self.quant_tab \
                            or inp.name in self.cells:
                        continue
                    if node.op_type in passthrough or len(node.output) > 1:
                        continue
                    if inp.name not in update_act_name:
                        update_act_name.append(inp.name)
                    sa = self._get_s(loop, it_a)
                    par = self.quant_tab[inp.name]
                    data = inputs_data[inp.name]
                    if FAST and inp.name not in faked:
                        faked[inp.name] = np.empty(np.shape(data), np.float32)
                    input_feed[inp.name] = fake_tensor(data, par, a=sa, out=faked.get(inp.name))
                    if b is not None:
                        q_tab = self._copy_node_tab(node)
                        q_tab[inp.name]["scale"] = _plain(np.asarray(q_tab[inp.name]["scale"]) * sa)
                        cal_bias(self.ir, node, q_tab, quiet=True)
                        add_feeds[b_name] = fake_tensor(b_np, q_tab[b_name], node, self.ir)
                    update_act = True
                feed = dict(input_feed)
                feed.update(add_feeds)
                out = sess.run(feed, outs.current, last=it_w == n_w - 1 and (it_a == n_a - 1 or not update_act))
                self._score(sess, out, bests, adjust_w, w, sw, sa, update_act, inputs_data_f, inputs_data, outs)
                if not update_act:
                    break
        return update_act, update_act_name

    def _score(self, sess, out, bests, adjust_w, w, sw, sa, update_act, inputs_data_f, inputs_data, outs=None):
        """Keeps, per output with a record, the candidate of the smallest error
        against the float reference (per output channel for a per-channel
        record of a rank-4 output); other outputs go on unchanged. ``outs``
        (``_Outputs``) hands a kept output's array over from the runs."""
        if outs is None:
            outs = _Outputs(None)
        for k, o in enumerate(out):
            name = sess.get_outputs()[k].name
            best = bests.get(name)
            if best is None:
                inputs_data[name] = o
                continue
            ref = inputs_data_f[name]
            if not adjust_w:
                if update_act:
                    cos_avg = self._calc_mse(ref, o)
                    if cos_avg < best["cos"]:
                        best["cos"], best["s"], best["output"] = cos_avg, sa, outs.take(k, o, best["output"])
                else:
                    inputs_data[name] = o
                continue
            if w is None:
                inputs_data[name] = o
                continue
            if not isinstance(best["cos"], list) or ref.ndim == 3:
                # Per tensor (a rank-3 output has no channel axis of the
                # weight's third from the end): one error for all channels.
                cos_avg = self._calc_mse(ref, o)
                first = best["cos"][0] if isinstance(best["cos"], list) else best["cos"]
                if cos_avg < first:
                    if isinstance(best["cos"], list):
                        best["cos"] = [cos_avg] * len(best["cos"])
                    else:
                        best["cos"] = cos_avg
                    best["s"] = [sw] * len(best["s"]) if isinstance(best["s"], list) else sw
                    best["output"] = outs.take(k, o, best["output"])
                continue
            if not isinstance(best["output"], np.ndarray):
                # The first candidate is better in every channel: its output
                # becomes the record's whole.
                best["output"] = outs.take(k, o) if outs.current is not None else o.copy()
            n_ch = len(best["cos"])
            if use_vecmath:
                # All channels' errors in one call (a rank-2 output's channels
                # sum their samples in the same order as channel by channel).
                pair = (ref, o) if ref.ndim > 2 else (ref.reshape(ref.shape + (1, 1)), o.reshape(o.shape + (1, 1)))
                errors = _vecmath().mean_squared_error_channel(*(_contiguous(a) for a in pair))[:n_ch]
            elif ref.ndim > 2:
                errors = [self._calc_mse(ref[..., ch, :, :], o[..., ch, :, :]) for ch in range(n_ch)]
            else:
                errors = [self._calc_mse(ref[..., ch], o[..., ch]) for ch in range(n_ch)]
            self._keep_channels(best, np.asarray(errors, dtype=np.float64), sw, o, ref.ndim > 2)

    @staticmethod
    def _keep_channels(best, errors, sw, o, spatial):
        """The channels of ``o`` whose error lies below the best so far become
        the best (error, factor ``sw`` and output slice)."""
        cos = np.asarray(best["cos"], dtype=np.float64)
        better = errors < cos
        if not better.any():
            return
        idx = np.flatnonzero(better)
        best["cos"] = np.where(better, errors, cos).tolist()
        s = best["s"]
        for ch in idx.tolist():
            s[ch] = sw
        kept = best["output"]
        if kept is o:
            return
        # The channels by runs of neighbours, copied slice by slice.
        breaks = np.flatnonzero(np.diff(idx) != 1) + 1
        for first, last in zip(np.concatenate(([0], breaks)).tolist(), np.concatenate((breaks, [idx.size])).tolist()):
            a, b = int(idx[first]), int(idx[last - 1]) + 1
            if spatial:
                kept[..., a:b, :, :] = o[..., a:b, :, :]
            else:
                kept[..., a:b] = o[..., a:b]

    def _write_back(self, node, bests, adjust_w, w, w_np, w_name, b, b_np, b_name, sess, inputs_data,
                    update_act, update_act_name):
        """Applies the best factors to the table (the weight's entry, or the
        entries of the stretched inputs) and hands the best outputs on; a layer
        whose outputs were never kept is re-run with the current table."""
        from qelv.api.qparam_tools import cal_bias, cal_scale_zp, fake_tensor, get_dtype_min_max

        for name, best in bests.items():
            if best["output"] is None and name not in inputs_data:
                input_feed = {}
                for inp in sess.get_inputs():
                    d = inputs_data[inp.name]
                    if inp.name in self.quant_tab:
                        par = self.quant_tab[inp.name]
                        if inp.name not in self.cells:
                            self._update_max_min(par, d)
                        cal_scale_zp(self.ir, par)
                        input_feed[inp.name] = fake_tensor(d, par)
                    else:
                        input_feed[inp.name] = d
                if w is not None:
                    par = self.quant_tab[w_name]
                    cal_scale_zp(self.ir, par)
                    input_feed[w_name] = fake_tensor(w_np, par, node, self.ir)
                    if b is not None:
                        cal_bias(self.ir, node, self.quant_tab)
                        input_feed[b_name] = fake_tensor(b_np, self.quant_tab[b_name], node, self.ir)
                self._store_outputs(sess, sess.run(input_feed, last=True), inputs_data)
                return
            if adjust_w and w is not None:
                inputs_data[name] = best["output"]
                par = self.quant_tab[w_name]
                if isinstance(best["s"], list):
                    d_min, d_max = get_dtype_min_max(par["dtype"])
                    scale, zp = par["scale"], par["zero_point"]
                    v_min, v_max = list(par["min"]), list(par["max"])
                    for i, s in enumerate(best["s"]):
                        if s != 1.0 and s != 0 and v_min[i] != v_max[i]:
                            scale[i] = scale[i] * s
                            v_min[i] = (d_min - zp[i]) * scale[i]
                            v_max[i] = (d_max - zp[i]) * scale[i]
                    par["min"], par["max"], par["scale"] = v_min, v_max, scale
                else:
                    _scaled_range(par, best["s"], get_dtype_min_max)
            elif not adjust_w and update_act:
                inputs_data[name] = best["output"]
                for in_name in update_act_name:
                    _scaled_range(self.quant_tab[in_name], best["s"], get_dtype_min_max)

    # ------------------------------------------------------------ driver

    def _run(self):
        """The search: one batch of the whole dataset, six passes over the
        layers (weights, then activations, three times), then the table's
        scales and zero points emptied. Returns 0."""
        from qelv.api.qelv_utils import calibration_samples, get_input_paths

        if DEBUG_MMSE_SKIP and os.path.exists(_CACHE):
            # Unpickling runs code: the cache is a debug file of this machine.
            with open(_CACHE, "rb") as f:
                self.quant_tab.update(pickle.load(f))
            return 0
        input_paths = calibration_samples(get_input_paths(self.param["inputs_meta"]["dataset"]))
        n_lines = len(input_paths)
        # The layer models are those of the calibration (batch 1, as the model
        # is), and the results are held stacked along axis 0: a layer whose
        # operator keeps its samples apart runs them joined (in runs of at
        # most 512 MiB for its largest tensor), any other one sample at a
        # time, so the model's graph is never rewritten for a larger batch.
        # Each layer's session is built once for all passes.
        ir_layers, can_frees = self.ir.create_ir_layers(fuse_relu=True, quant_tab=self.quant_tab, log=False)
        qelvLog.w(("The MMSE will consume a lot of memory!", "        If an error is reported due to insufficient "
                   "memory, please increase the memory or reduce the number of datasets!"))
        layers = [self._layer(model, n_lines) for model in ir_layers]
        n_loop = 2 * 3
        with warnings_once():
            # The candidates of a layer re-derive its bias again and again:
            # a warning about it is logged once in the search.
            self._passes(layers, can_frees, input_paths, n_lines, n_loop)
        for par in self.quant_tab.values():
            if par["scale"] or par["zero_point"]:
                par["scale"] = []
                par["zero_point"] = []
        qelvLog.i("")
        if DEBUG_MMSE_SKIP:
            with open(_CACHE, "wb") as f:
                pickle.dump(self.quant_tab, f)
        return 0

    def _passes(self, layers, can_frees, input_paths, n_lines, n_loop):
        """The passes over all layers; each starts from the dataset, and a
        tensor is dropped from the pass stores after its last reader."""
        spill = _Spill()
        try:
            for loop in range(n_loop):
                adjust_w = loop % 2 != 0
                inputs_data = {}
                inputs_data_f = {}
                for il, layer in enumerate(tqdm(layers, desc="MmseQuant Step {}/{}".format(loop + 1, n_loop),
                                                ncols=100)):
                    m, w, w_np, w_name, b, b_np, b_name, sess = layer
                    self._go_on()
                    self._iter_loop(m, not adjust_w, 0, n_lines, w, w_np, w_name, b, b_np, b_name, sess,
                                    input_paths, inputs_data_f, inputs_data, loop)
                    for free in can_frees[il]:
                        if free in inputs_data:
                            del inputs_data[free]
                            del inputs_data_f[free]
                    # A layer's candidates allocate and free batches of every
                    # size again and again: the heap kept what they had freed,
                    # and the search's resident memory grew past twice what it
                    # held (the PP-OCRv4 recogniser on 8 samples: 990 MB
                    # against 500 MB).
                    return_free_memory()
                    if il + 1 < len(layers):
                        # After the last layer the stores are emptied: nothing
                        # is worth writing out.
                        spill((inputs_data, inputs_data_f), {d.name for d in layers[il + 1][7].get_inputs()})
                inputs_data.clear()
                inputs_data_f.clear()
                spill.close()
        finally:
            spill.close()

    def _layer(self, model, n_samples):
        """One layer model with its weight and bias constants (the weight
        operators' own, as float32 arrays) and its session of stacked
        samples. The search compares errors of candidates, so a recurrent
        layer runs joined too (its last bits differ from a run per sample)."""
        from onnx import numpy_helper

        from qelv.api.layer_batch import BatchedLayer

        w = w_np = w_name = b = b_np = b_name = None
        node0 = model.graph.node[0]
        if node0.op_type in _WEIGHT_OPS:
            for const in model.graph.initializer:
                if const.name == node0.input[1] or const.name == node0.input[0]:
                    w, w_np, w_name = const, numpy_helper.to_array(const).astype(np.float32), const.name
                if len(node0.input) > 2 and const.name == node0.input[2]:
                    b, b_np, b_name = const, numpy_helper.to_array(const).astype(np.float32), const.name
        # The sessions of all layers live through the six passes: each gives
        # its buffers back after a run rather than holding the largest batch
        # it has seen.
        layer = BatchedLayer(model, self.ir, n_samples, exact=False, arena=False)
        fed = {name: value for name, value in ((w_name, w_np), (b_name, b_np)) if name is not None}
        bound = _bound_session(layer, model, self.ir, n_samples, fed) if FAST else None
        sess = _Stacked(layer, n_samples, bound, fed)
        return model, w, w_np, w_name, b, b_np, b_name, sess

    def run(self):
        """Runs the search on a worker thread and waits for it. A failure of
        the search leaves the table as it was and is raised here."""
        snapshot = copy.deepcopy(self.quant_tab)
        failure = []

        def work():
            try:
                self._run()
            except BaseException as e:  # noqa: B036 - handed to the caller
                failure.append(e)

        worker = threading.Thread(target=work, name="MmseQuant")
        interrupted = None
        try:
            worker.start()
        except KeyboardInterrupt as e:
            interrupted = e
        while worker.is_alive():
            try:
                worker.join()
            except KeyboardInterrupt as e:
                # Ctrl-C: the search stops at its next candidate, and the
                # interrupt goes on once its thread has ended.
                interrupted = interrupted or e
                self._stop.set()
        if interrupted is not None:
            failure[:0] = [interrupted]
        if failure:
            tab = self.quant_tab
            for name in [k for k in tab if k not in snapshot]:
                del tab[name]
            for name, entry in snapshot.items():
                if name in tab:
                    tab[name].clear()
                    tab[name].update(entry)
                else:
                    tab[name] = entry
            raise failure[0]
        return None
