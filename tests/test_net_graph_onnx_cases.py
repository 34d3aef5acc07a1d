"""The graph IR over the operator and model test cases that the onnx package
ships: every model builds an IRGraph whose operand table is exact (or is
refused with the graph IR's message), and cleaning, sorting, node insertion and
removal leave ONNX Runtime's results equal to the stored outputs."""

import copy
import hashlib
import random
import warnings

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from qelv.api.net_graph import IRGraph
from qelv.api._compat import TENSOR_TYPE_TO_NP_TYPE

from conftest import onnx_test_cases, ort_session

ort = pytest.importorskip("onnxruntime")
ort.set_default_logger_severity(4)

# The only refusals a valid model may meet: value records of optional types,
# and SequenceConstruct nodes.
REFUSALS = ("Unknow elem_type for ", "The Op of 'SequenceConstruct' is not supported")


# node_cases: the session fixture of conftest (one load per test run).


# --------------------------------------------------------------- helpers


def _value(x):
    if isinstance(x, onnx.TensorProto):
        return numpy_helper.to_array(x)
    if isinstance(x, list):
        return [_value(v) for v in x]
    if x is None:
        return None
    return np.asarray(x)


def _digest(model):
    return hashlib.sha1(model.SerializeToString()).digest()


def _session(model):
    so = ort.SessionOptions()
    so.log_severity_level = 4
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    so.intra_op_num_threads = 1
    so.inter_op_num_threads = 1
    return ort_session(model.SerializeToString(), so,
                       providers=["CPUExecutionProvider"])


def _run(model, feeds):
    sess = _session(model)
    names = {i.name for i in sess.get_inputs()}
    return sess.run(None, {k: v for k, v in feeds.items() if k in names})


def _assert_close(got, want, rtol, atol):
    if isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want)
        for g, w in zip(got, want):
            _assert_close(g, w, rtol, atol)
        return
    got = np.asarray(got)
    want = np.asarray(want)
    assert got.shape == want.shape
    if want.dtype.kind in "OSU" or got.dtype.kind in "OSU":
        assert got.tolist() == want.tolist()
    elif want.dtype.kind in "fc" and want.dtype.itemsize >= 2 and want.dtype.kind != "V":
        np.testing.assert_allclose(got.astype(want.dtype), want, rtol=rtol, atol=atol)
    else:
        np.testing.assert_array_equal(got.astype(np.float64), want.astype(np.float64))


class _Checked:
    """Runs a model on the case's inputs and compares with the expected
    outputs. A model byte-identical to one that already passed is not run
    again: the same bytes on the same inputs give the same results."""

    def check(self, model):
        key = _digest(model)
        if key in self._passed:
            return
        got = _run(model, self.feeds)
        assert len(got) == len(self.outs)
        for g, w in zip(got, self.outs):
            _assert_close(g, w, self.rtol, self.atol)
        self._passed.add(key)


class _Case(_Checked):
    """A node test case whose stored outputs ONNX Runtime reproduces on the
    original model."""

    def __init__(self, case):
        self.name = case.name
        self.model = case.model
        self.rtol, self.atol = case.rtol, case.atol
        inits = {t.name for t in case.model.graph.initializer}
        names = [i.name for i in case.model.graph.input if i.name not in inits]
        ins, outs = case.data_sets[0]
        self.feeds = {n: _value(v) for n, v in zip(names, ins)}
        self.outs = [_value(v) for v in outs]
        self._passed = set()


@pytest.fixture(scope="module")
def built(node_cases):
    """The graph IR of every node case (or the error that refused it), built
    once for the whole module; tests that edit a graph work on a copy."""
    irs = {}
    for case in node_cases:
        try:
            irs[case.name] = IRGraph(copy.deepcopy(case.model))
        except Exception as err:  # judged by the test of every case
            irs[case.name] = err
    return irs


@pytest.fixture(scope="module")
def runnable(node_cases, built):
    """The cases ORT runs and reproduces (random operators and types ORT lacks
    drop out here), each with its graph IR."""
    found = []
    for case in node_cases:
        if not case.data_sets or isinstance(built[case.name], Exception):
            continue
        try:
            c = _Case(case)
            c.check(c.model)
        except Exception:
            continue
        c.ir = built[case.name]
        found.append(c)
    assert len(found) > 1000
    return found


def _body_reads(node):
    """Every name that a node's bodies (If, Loop, Scan) read, nested bodies
    included, in order; names defined inside the bodies are filtered out by the
    caller, which keeps only names of the outer graph."""
    names = []
    for attr in node.attribute:
        graphs = [attr.g] if attr.type == onnx.AttributeProto.GRAPH else list(attr.graphs)
        for g in graphs:
            for n in g.node:
                for x in list(n.input) + _body_reads(n):
                    if x and x not in names:
                        names.append(x)
            for o in g.output:
                if o.name not in names:
                    names.append(o.name)
    return names


def check_invariants(ir):
    """The operand table and name lists, recomputed from the model alone."""
    g = ir.model.graph
    consts = [t.name for t in g.initializer]
    cset = set(consts)
    assert ir.consts == consts
    assert ir.inputs_with_const == [i.name for i in g.input]
    assert ir.inputs == [i.name for i in g.input if i.name not in cset]
    assert ir.outputs == [o.name for o in g.output]
    # Every initializer has a graph input with its dimensions.
    by_name = {i.name: i for i in g.input}
    for t in g.initializer:
        assert t.name in by_name, t.name
        assert [d.dim_value for d in by_name[t.name].type.tensor_type.shape.dim] == list(t.dims)
    assert ir.graph is g and ir.node is g.node

    records = [i for i in g.input if i.name not in cset] + list(g.output) + list(g.value_info)
    first = {}
    for rec in records:
        if rec.name not in cset:
            first.setdefault(rec.name, rec)
    # Node-input names that are empty or constant never get a record;
    # node-output names always do.
    expect_keys = []
    seen = set()
    for n in list(first):
        expect_keys.append(n)
        seen.add(n)
    for node in g.node:
        for n in node.input:
            if n == "" or n in cset or n in seen:
                continue
            seen.add(n)
            expect_keys.append(n)
        for n in node.output:
            if n not in seen:
                seen.add(n)
                expect_keys.append(n)
    assert list(ir.operands) == expect_keys

    nodes = list(g.node)
    producer = {}
    readers_of = {}
    for n in nodes:
        for i in n.input:
            if i != "" and i not in cset:
                readers_of.setdefault(i, []).append(n)
        for o in n.output:
            producer[o] = n
    for name, op in ir.operands.items():
        assert op.input is producer.get(name)
        readers = readers_of.get(name, [])
        assert len(op.outputs) == len(readers)
        assert all(a is b for a, b in zip(op.outputs, readers))
        rec = first.get(name)
        if rec is not None and rec.type.tensor_type.ByteSize() > 0:
            assert op.shape == [d.dim_value or None for d in rec.type.tensor_type.shape.dim]
            assert op.dtype == TENSOR_TYPE_TO_NP_TYPE[rec.type.tensor_type.elem_type]
        elif rec is not None:
            assert op.shape == []
            assert op.dtype == TENSOR_TYPE_TO_NP_TYPE[
                rec.type.sequence_type.elem_type.tensor_type.elem_type]
        else:
            assert op.shape == [] and op.dtype is None
        if name != "" and name not in cset:
            assert op.used_cnt == len(op.outputs)

    # can_frees: each name at its last reader (a control-flow node reads what
    # its bodies read of this graph), never a graph output.
    assert len(ir.can_frees) == len(nodes)
    last = {}
    reads = []
    for i, n in enumerate(nodes):
        names = list(n.input) + [x for x in _body_reads(n) if x in ir.operands]
        reads.append(names)
        for name in names:
            if name in ir.operands:
                last[name] = i
    outs = set(ir.outputs)
    for i, n in enumerate(nodes):
        want = []
        for name in reads[i]:
            if last.get(name) == i and name not in outs and name not in cset \
                    and name != "" and name not in want:
                want.append(name)
        assert ir.can_frees[i] == want, (i, n.op_type)


def _collect_failures(items, fn):
    failures = []
    for item in items:
        try:
            fn(item)
        except Exception as err:  # collected and reported together below
            failures.append("{}: {}: {}".format(item.name, type(err).__name__,
                                                str(err)[:200]))
    return failures


# ----------------------------------------------------------------- tests


def test_every_node_case_builds_an_exact_graph_or_is_refused(node_cases, built):
    refused = []

    def build(case):
        ir = built[case.name]
        if isinstance(ir, Exception):
            err = ir
            assert isinstance(err, ValueError), repr(err)
            assert str(err).startswith(REFUSALS), str(err)
            # Refused for an optional-typed value record, which the graph IR
            # cannot give an element type.
            inferred = onnx.shape_inference.infer_shapes(case.model)
            g = inferred.graph
            assert any(r.type.HasField("optional_type")
                       for r in list(g.input) + list(g.output) + list(g.value_info))
            refused.append(case.name)
            return
        check_invariants(ir)

    failures = _collect_failures(node_cases, build)
    assert not failures, "\n".join(failures[:30])
    assert len(refused) < 20, refused


def test_cleaned_model_gives_the_stored_outputs(runnable):
    failures = _collect_failures(runnable, lambda c: c.check(c.ir.model))
    assert not failures, "\n".join(failures[:30])


def test_sorting_a_shuffled_node_list_gives_the_stored_outputs(runnable):
    multi = [c for c in runnable if len(c.ir.model.graph.node) > 1]
    assert len(multi) > 100
    rng = random.Random(7)

    def shuffle_and_sort(c):
        ir = IRGraph(copy.deepcopy(c.ir.model))
        nodes = list(ir.model.graph.node)
        order = list(range(len(nodes)))
        while order == sorted(order):
            rng.shuffle(order)
        shuffled = [copy.deepcopy(nodes[i]) for i in order]
        del ir.model.graph.node[:]
        ir.model.graph.node.extend(shuffled)
        ir.rebuild(sort_nodes=True)
        # Topological order again: the checker insists on it.
        onnx.checker.check_model(ir.model)
        check_invariants(ir)
        c.check(ir.model)

    failures = _collect_failures(multi, shuffle_and_sort)
    assert not failures, "\n".join(failures[:30])


def _insert_identity(ir, name, rewire_first):
    """Puts an Identity behind tensor ``name`` and makes its node readers read
    the copy; returns the Identity node."""
    new = name + "__copy"
    ident = onnx.helper.make_node("Identity", [name], [new], name=new)
    readers = list(ir.operands[name].outputs)

    def rewire():
        for r in readers:
            for k, n in enumerate(r.input):
                if n == name:
                    r.input[k] = new

    if rewire_first:
        rewire()
        ir.insert_nodes([ident])
    else:
        ir.insert_nodes([ident])
        rewire()
        for r in readers:
            ir.operands[new].outputs.append(r)
            ir.operands[name].outputs.remove(r)
    return ident, readers


def test_insertion_and_removal_keep_the_results(runnable):
    done = []

    def insert_remove(c):
        if not any(o.domain in ("", "ai.onnx") for o in c.model.opset_import):
            return
        ir = IRGraph(copy.deepcopy(c.ir.model))
        nodes = list(ir.model.graph.node)
        g = ir.model.graph
        tensors = {v.name for v in list(g.input) + list(g.value_info)
                   if v.type.HasField("tensor_type")}
        # A tensor that a node reads: a node output if there is one, else a
        # graph input.
        name = next((n for node in nodes for n in node.input
                     if n in tensors and ir.operands[n].input is not None
                     and n not in ir.outputs), None)
        if name is None:
            name = next((n for node in nodes for n in node.input
                         if n in ir.inputs and n in tensors), None)
        if name is None:
            return
        rewire_first = len(done) % 2 == 0
        ident, readers = _insert_identity(ir, name, rewire_first)
        stored = ir.model.graph.node[ir.index(ident)]
        assert ir.operands[name + "__copy"].input is stored
        assert stored in ir.operands[name].outputs
        onnx.checker.check_model(ir.model)
        c.check(ir.model)

        # Back again: readers read the original tensor, the Identity goes.
        for r in ir.operands[name + "__copy"].outputs:
            for k, n in enumerate(r.input):
                if n == name + "__copy":
                    r.input[k] = name
        ir.remove_node(stored)
        assert len(ir.model.graph.node) == len(nodes)
        # The links of the original tensor are those a rebuild finds (the
        # graph IR built at the start, when the model came back unchanged).
        if _digest(ir.model) == _digest(c.ir.model):
            fresh = c.ir
        else:
            fresh = IRGraph(copy.deepcopy(ir.model))
        # (Incremental edits list a reader once, however many slots read it.)
        got = set(n.SerializeToString() for n in ir.operands[name].outputs)
        want = set(n.SerializeToString() for n in fresh.operands[name].outputs)
        assert got == want
        onnx.checker.check_model(ir.model)
        c.check(ir.model)
        done.append(c.name)

    failures = _collect_failures(runnable, insert_remove)
    assert not failures, "\n".join(failures[:30])
    assert len(done) > 900


# ------------------------------------------- shipped models and exports

MODEL_KINDS = ("simple", "pytorch-converted", "pytorch-operator")


class _ModelCase(_Checked):
    """A model with inputs and the outputs to expect of it; ``runs`` tells
    whether ONNX Runtime reproduces them on the model itself."""

    def __init__(self, name, model, feeds, outs=None, rtol=1e-3, atol=1e-5):
        """Without ``outs`` the expected outputs are ONNX Runtime's on the
        model itself."""
        self.name, self.model, self.feeds = name, model, feeds
        self.rtol, self.atol = rtol, atol
        self._passed = set()
        self._ir = None
        if outs is None:
            self.outs = _run(model, feeds)
            self._passed.add(_digest(model))
            self.runs = True
            return
        self.outs = outs
        try:
            self.check(model)
            self.runs = True
        except Exception:
            self.runs = False  # ONNX Runtime lacks the operator or its old version

    def ir(self):
        """The graph IR of the model, built once (raises what refused it);
        callers that edit a graph work on a copy."""
        if self._ir is None:
            try:
                self._ir = IRGraph(copy.deepcopy(self.model))
            except Exception as err:
                self._ir = err
        if isinstance(self._ir, Exception):
            raise self._ir
        return self._ir


def _data_set(model, directory):
    import glob
    import os

    ds = sorted(glob.glob(os.path.join(directory, "test_data_set_*")))[0]

    def load(prefix):
        files = sorted(glob.glob(os.path.join(ds, prefix + "_*.pb")),
                       key=lambda p: int(p.rsplit("_", 1)[1].split(".")[0]))
        return [numpy_helper.to_array(onnx.load_tensor(f)) for f in files]

    inits = {t.name for t in model.graph.initializer}
    names = [i.name for i in model.graph.input if i.name not in inits]
    return dict(zip(names, load("input"))), load("output")


@pytest.fixture(scope="module")
def shipped_models():
    """The model test cases of the onnx package that ship their data, and the
    light versions of the classic CNNs (run on a random input, with ONNX
    Runtime on the original model as reference)."""
    import glob
    import os

    found = []
    for kind in MODEL_KINDS:
        for case in onnx_test_cases(kind):
            model = onnx.load(os.path.join(case.model_dir, "model.onnx"))
            feeds, outs = _data_set(model, case.model_dir)
            found.append(_ModelCase(case.name, model, feeds, outs))
    light = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
    rng = np.random.default_rng(0)
    for path in sorted(glob.glob(os.path.join(light, "light_*.onnx"))):
        model = onnx.load(path)
        inits = {t.name for t in model.graph.initializer}
        feeds = {}
        for i in model.graph.input:
            if i.name not in inits:
                shape = [d.dim_value for d in i.type.tensor_type.shape.dim]
                feeds[i.name] = rng.standard_normal(shape).astype(np.float32)
        name = os.path.basename(path)[:-5]
        found.append(_ModelCase(name, model, feeds, None, 1e-3, 1e-4))
    assert sum(c.runs for c in found) > 100
    return found


def test_shipped_models_build_exact_graphs_and_keep_their_results(shipped_models):
    # Every shipped model builds an exact graph; those ONNX Runtime runs give
    # the same results after cleaning.
    def build(c):
        try:
            ir = c.ir()
        except ValueError as err:
            assert str(err).startswith(REFUSALS)
            return
        check_invariants(ir)
        if c.runs:
            c.check(ir.model)

    failures = _collect_failures(shipped_models, build)
    assert not failures, "\n".join(failures)


def test_light_cnns_sort_from_a_shuffled_node_list(shipped_models):
    """Real network structures whose weights come from ConstantOfShape nodes:
    nodes that read no graph input start walks of their own."""
    light = [c for c in shipped_models if c.name.startswith("light_") and c.runs]
    assert len(light) >= 8
    rng = random.Random(3)

    def shuffle_and_sort(c):
        ir = IRGraph(copy.deepcopy(c.model))
        nodes = [copy.deepcopy(n) for n in ir.model.graph.node]
        rng.shuffle(nodes)
        del ir.model.graph.node[:]
        ir.model.graph.node.extend(nodes)
        ir.rebuild(sort_nodes=True)
        onnx.checker.check_model(ir.model)
        check_invariants(ir)
        c.check(ir.model)

    failures = _collect_failures(light, shuffle_and_sort)
    assert not failures, "\n".join(failures)


def _run_layer_by_layer(ir, feeds, fuse_relu, sessions):
    """Runs the per-layer sub-models one after another, keeping live tensors
    in a table and releasing after each the tensors that its can-free entry
    names; returns the graph outputs. ``sessions`` keeps the sessions by
    sub-model bytes, so that a sub-model that both cuts share is prepared
    once."""
    layers, frees = ir.create_ir_layers(fuse_relu=fuse_relu, log=False)
    assert len(layers) == len(frees)
    live = {k: v for k, v in feeds.items() if k in ir.inputs}
    for layer, free in zip(layers, frees):
        key = _digest(layer)
        sess = sessions.get(key)
        if sess is None:
            sess = sessions[key] = _session(layer)
        names = [i.name for i in sess.get_inputs()]
        missing = [n for n in names if n not in live]
        assert not missing, "released before its last reader: {}".format(missing)
        outs = sess.run(None, {n: live[n] for n in names})
        for o, v in zip(sess.get_outputs(), outs):
            live[o.name] = v
        for name in free:
            live.pop(name, None)
    # Everything that some node reads was released, graph outputs excepted.
    kept = [n for n in live if n not in ir.outputs and n not in ir.inputs
            and not ir.is_invalid(n)]
    assert not kept, kept
    return [live[name] for name in ir.outputs]


def test_layer_by_layer_runs_give_the_whole_models_outputs(shipped_models):
    # Both cuts of each model, one layer per node and with activations fused,
    # share the sessions of the sub-models they have in common.
    multi = [c for c in shipped_models if c.runs and len(c.model.graph.node) > 1]
    assert len(multi) >= 15

    def layered(c):
        try:
            ir = c.ir()
        except ValueError:
            return
        sessions = {}
        for fuse_relu in (False, True):
            try:
                outs = _run_layer_by_layer(ir, c.feeds, fuse_relu, sessions)
                for g, w in zip(outs, c.outs):
                    _assert_close(g, w, c.rtol, c.atol)
            except Exception as err:
                raise AssertionError("fuse_relu={}: {!r}".format(fuse_relu, err))

    failures = _collect_failures(multi, layered)
    assert not failures, "\n".join(failures)


def test_layer_models_are_what_the_checker_and_inference_leave(node_cases, built):
    # A layer model of fixed sizes is cut without a check and an inference
    # of its own: onnx's checker must pass it and its inference must give
    # it back byte for byte. Unnamed recurrent nodes whose first output is
    # left out (no Y) are cut as well. The expanded cases (functions
    # written out in the operators above) are left to the other tests.
    unnamed = {"test_lstm_defaults", "test_gru_defaults", "test_simple_rnn_defaults"}
    cut, n_layers, failures = set(), 0, []
    for case in node_cases:
        ir = built[case.name]
        if isinstance(ir, Exception) or "_expanded" in case.name:
            continue
        try:
            layers, _ = ir.create_ir_layers(log=False)
        except ValueError as err:
            failures.append("{}: {}".format(case.name, err)) if case.name in unnamed else None
            continue
        cut.add(case.name)
        for layer in layers:
            n_layers += 1
            try:
                onnx.checker.check_model(layer)
                same = onnx.shape_inference.infer_shapes(layer).SerializeToString() == layer.SerializeToString()
            except Exception as err:
                failures.append("{} {}: {!r}".format(case.name, layer.graph.name, err))
                continue
            if not same:
                failures.append("{} {}: inference changes the layer model".format(case.name, layer.graph.name))
    assert unnamed <= cut
    assert n_layers > 1000 and not failures, "\n".join(failures[:20])


def _constants_to_initializers(model):
    import onnxoptimizer

    return onnxoptimizer.optimize(model, ["extract_constant_to_initializer"])


def _torch_exports(tmp_path):
    import torch
    import torch.nn.functional as F

    class Cnn(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
            self.bn = torch.nn.BatchNorm2d(4)
            self.fc = torch.nn.Linear(4 * 8 * 8, 5)

        def forward(self, x):
            y = F.relu(self.bn(self.conv(x)))
            z = F.interpolate(y, size=(16, 16), mode="nearest")
            w = F.max_pool2d(z, 2)
            u = w.permute(0, 2, 3, 1).reshape(1, -1)[0:1]
            return self.fc(u), torch.sigmoid(w[:, 1:3])

    class Upsample(torch.nn.Module):
        def forward(self, x):
            y = F.interpolate(x, scale_factor=2.0, mode="bilinear", align_corners=False)
            return torch.flatten(torch.tanh(y), 1)

    torch.manual_seed(0)
    models = []
    for name, net, shape, opset in (("cnn", Cnn(), (1, 3, 8, 8), 12),
                                    ("upsample", Upsample(), (1, 2, 5, 5), 15)):
        net.eval()
        path = tmp_path / (name + ".onnx")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(net, (torch.randn(*shape),), str(path),
                              opset_version=opset, dynamo=False)
        models.append((name, onnx.load(str(path)), shape))
    return models


def _expanded_matches_items(name, model, n, rng):
    ir = IRGraph(_constants_to_initializers(copy.deepcopy(model)))
    inputs = ir.inputs
    items = []
    for _ in range(n):
        feeds = {}
        for i in ir.model.graph.input:
            if i.name in inputs:
                shape = [d.dim_value for d in i.type.tensor_type.shape.dim]
                dt = TENSOR_TYPE_TO_NP_TYPE[i.type.tensor_type.elem_type]
                if dt.kind == "f":
                    feeds[i.name] = rng.standard_normal(shape).astype(dt)
                else:
                    feeds[i.name] = rng.integers(0, 2, shape).astype(dt)
        items.append(feeds)
    refs = [_run(ir.model, f) for f in items]
    assert ir.expand_batch(n) is True, name
    assert ir.expand_batch_size == n
    batch = {k: np.concatenate([f[k] for f in items]) for k in items[0]}
    got = _run(ir.model, batch)
    for o, g in enumerate(got):
        want = np.concatenate([r[o] for r in refs])
        np.testing.assert_allclose(g, want, rtol=1e-4, atol=1e-5, err_msg=name)


def test_batch_expansion_of_pytorch_models_matches_every_item(shipped_models, tmp_path):
    rng = np.random.default_rng(1)
    # Shipped PyTorch exports whose inputs are one sample, whose operators
    # work per sample and which ONNX Runtime still runs.
    shipped = [c for c in shipped_models if c.runs
               and c.name in ("test_PixelShuffle", "test_ConvTranspose2d",
                             "test_ConvTranspose2d_no_bias", "test_MaxPool2d",
                             "test_Conv1d_pad1size1", "test_Embedding",
                             "test_operator_view", "test_operator_flatten",
                             "test_operator_pad", "test_operator_permute2",
                             "test_operator_selu", "test_operator_symbolic_override_nested")]
    assert len(shipped) == 12
    cases = [(c.name, c.model) for c in shipped]
    cases += [(name, model) for name, model, _ in _torch_exports(tmp_path)]
    failures = []
    for name, model in cases:
        try:
            _expanded_matches_items(name, model, 3, rng)
        except Exception as err:
            failures.append("{}: {!r}".format(name, err)[:300])
    assert not failures, "\n".join(failures)
