"""The hand-over of a build to the compiler holds the large weights once: the
annotated copy leaves their values out and its serialised form takes them
from the session's model, byte for byte what a deep copy gives; the compiler
library lets go of the bytes it was given once it has parsed them."""

import copy
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qelv.api import model_wire
from qelv.api.onnx_guard import VALUE_FIELDS
from qelv.api.qelv_base import QELVBase
from qelv.api.net_graph import IRGraph

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
BIG = 1 << 20


def _with_weights(name):
    """A light model with large initializers added: raw data, typed values,
    and a small one."""
    m = onnx.load(os.path.join(LIGHT, "light_%s.onnx" % name))
    rng = np.random.default_rng(0)
    m.graph.initializer.append(numpy_helper.from_array(rng.standard_normal((600, 600)).astype(np.float32), "raw"))
    m.graph.initializer.append(helper.make_tensor("typed", TensorProto.FLOAT, [512, 600],
                                                  rng.standard_normal(512 * 600).astype(np.float32)))
    m.graph.initializer.append(helper.make_tensor("wide", TensorProto.DOUBLE, [300, 600],
                                                  rng.standard_normal(300 * 600)))
    m.graph.initializer.append(helper.make_tensor("ints", TensorProto.INT64, [160, 1000],
                                                  rng.integers(-5, 5, 160 * 1000)))
    m.graph.initializer.append(numpy_helper.from_array(np.arange(5, dtype=np.int64), "small"))
    return m


def _annotate(m):
    m.graph.doc_string = "annotated"
    m.metadata_props.add(key="k", value="v")
    m.graph.initializer.append(numpy_helper.from_array(np.ones(3, np.float32), "added"))


@pytest.mark.parametrize("name", ["squeezenet", "resnet50"])
def test_the_copy_without_values_serialises_as_a_deep_copy(name):
    m = _with_weights(name)
    copy_, names = model_wire.copy_without_data(m, BIG)
    assert names == {"raw", "typed", "wide", "ints"}
    assert copy_.ByteSize() < BIG
    deep = copy.deepcopy(m)
    for x in (copy_, deep):
        _annotate(x)
    assert model_wire.serialize_with_data(copy_, m, names) == deep.SerializeToString()


def test_set_fields_are_those_listfields_lists():
    # Found without reading the values, the set fields are ListFields' own,
    # in its order, and a copy without some of them is the message cleared
    # of those.
    from qelv.api import onnx_guard

    raw = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "r")
    raw.doc_string = "d"
    external = onnx.TensorProto(name="e", data_type=TensorProto.FLOAT, dims=[4],
                                data_location=TensorProto.EXTERNAL)
    external.external_data.add(key="location", value="w.bin")
    empty = helper.make_tensor("z", TensorProto.FLOAT, [0], [])
    model = onnx.load(os.path.join(LIGHT, "light_squeezenet.onnx"))
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="c", kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    for message in (raw, external, empty, node, model, model.graph, helper.make_tensor("t", 1, [2], [1.0, 2.0])):
        assert onnx_guard.set_fields(message) == [f for f, _ in message.ListFields()]
        for skip in (set(), {"doc_string", "raw_data", "external_data", "graph", "initializer", "attribute"}):
            got = type(message)()
            onnx_guard.copy_fields(message, got, skip)
            want = type(message)()
            want.CopyFrom(message)
            for name in skip:
                if name in message.DESCRIPTOR.fields_by_name:
                    want.ClearField(name)
            assert got == want


@pytest.mark.parametrize("form", ["raw", "raw_int8", "raw_double", "typed", "double", "with_doc", "ints", "unknown"])
def test_record_pieces_are_the_record(form):
    # The pieces of a record are protobuf's own serialisation of it, for raw
    # data and packed floats and doubles; with ``typed`` a raw float or
    # double tensor's record is the one set_const would have written (its
    # bytes as the typed field). Other tensors have no pieces.
    rng = np.random.default_rng(0)
    values = rng.standard_normal((3, 5)).astype(np.float64 if "double" in form else np.float32)
    if form.startswith("raw"):
        t = numpy_helper.from_array(values.astype(np.int8) if form == "raw_int8" else values, "w")
    elif form == "ints":
        t = helper.make_tensor("w", TensorProto.INT64, [3, 5], np.arange(15))
    else:
        t = helper.make_tensor("w", helper.np_dtype_to_tensor_dtype(values.dtype), [3, 5], values.reshape(-1))
    if form == "with_doc":
        t.doc_string = "kept"
        t.data_location = TensorProto.DEFAULT
    if form == "unknown":
        t.MergeFromString(b"\xf8\x07\x01")  # field 127, unknown to onnx
    for typed in (False, True):
        pieces = model_wire.record_pieces(t, typed)
        if form in ("ints", "unknown"):
            assert pieces is None
            continue
        joined = b"".join(bytes(p) for p in pieces)
        if typed and form in ("raw", "raw_double"):
            expected = helper.make_tensor("w", t.data_type, [3, 5], values.reshape(-1))
            assert joined == expected.SerializeToString()
        else:
            assert joined == t.SerializeToString()


def test_records_changed_in_the_copy():
    m = _with_weights("squeezenet")
    # Values set again in the copy are the copy's own.
    copy_, names = model_wire.copy_without_data(m, BIG)
    deep = copy.deepcopy(m)
    for x in (copy_, deep):
        x.graph.initializer[-4].CopyFrom(helper.make_tensor("typed", TensorProto.FLOAT, [2], [1.0, 2.0]))
    assert model_wire.serialize_with_data(copy_, m, names) == deep.SerializeToString()
    # A record changed in more than its values is refused.
    copy_, names = model_wire.copy_without_data(m, BIG)
    copy_.graph.initializer[-5].doc_string = "changed"
    with pytest.raises(model_wire.WireMismatch, match="'raw'"):
        model_wire.serialize_with_data(copy_, m, names)
    # Raw data that is not the size its dims give is refused, not written
    # under a wrong record size.
    m.graph.initializer[-5].raw_data += b"\0" * 4
    copy_, names = model_wire.copy_without_data(m, BIG)
    with pytest.raises(model_wire.WireMismatch, match="'raw'"):
        model_wire.serialize_with_data(copy_, m, names)


def test_full_copies_where_nothing_can_be_left_out():
    small = onnx.load(os.path.join(LIGHT, "light_squeezenet.onnx"))
    full, names = model_wire.copy_without_data(small, BIG)
    assert names is None and full.SerializeToString() == small.SerializeToString()
    # Fields this protobuf does not know stay only in a full copy.
    m = _with_weights("squeezenet")
    m.graph.ParseFromString(m.graph.SerializeToString() + b"\xf8\x07\x01")  # field 127, varint 1
    full, names = model_wire.copy_without_data(m, BIG)
    assert names is None and full.SerializeToString() == m.SerializeToString()
    # Two large initializers of one name: the splice could not tell them apart.
    m = _with_weights("squeezenet")
    m.graph.initializer.append(m.graph.initializer[-5])
    assert model_wire.copy_without_data(m, BIG)[1] is None


def _build(path, quantise, dataset, handed):
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(path) == 0
        original = QELVBase._build_qelv

        def spy(self, ir, quant_tab, data=None):
            if isinstance(data, str):
                # The saved copy that the compiler reads itself.
                with open(data, "rb") as f:
                    handed.append(f.read())
            else:
                handed.append(bytes(data[0]) if isinstance(data, list) else data)
            return original(self, ir, quant_tab, data)

        QELVBase._build_qelv = spy
        try:
            assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
        finally:
            QELVBase._build_qelv = original
        with open(q.qelv_base.ir_model_path, "rb") as f:
            handed.append(f.read())
        return q.qelv_base.qelv_model
    finally:
        q.release()


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_builds_hand_the_compiler_the_bytes_of_a_deep_copy(tmp_path, monkeypatch, quantise):
    # Without its closing Softmax: the light model's random biases alone put
    # its logits near 3e9, which an int8 build refuses to read in float16.
    model = onnx.load(os.path.join(LIGHT, "light_squeezenet.onnx"))
    last = model.graph.node[-1]
    assert last.op_type == "Softmax"
    model.graph.node.remove(last)
    model.graph.output[0].name = last.input[0]
    path = str(tmp_path / "squeezenet_logits.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(0)
    for i in range(2):
        np.save(tmp_path / ("s%d.npy" % i), rng.standard_normal((1, 224, 224, 3)).astype(np.float32))
    dataset = tmp_path / "dataset.txt"
    dataset.write_text("s0.npy\ns1.npy\n")
    monkeypatch.chdir(tmp_path)
    left_out = []
    annotation_copy = IRGraph.annotation_copy

    def counted(ir):
        out = annotation_copy(ir)
        left_out.append({t.name: t.ByteSize() for t in ir.model.graph.initializer if t.name in (out[1] or ())})
        return out

    monkeypatch.setattr(IRGraph, "annotation_copy", counted)
    handed = []
    compiled = _build(path, quantise, str(dataset), handed)
    assert left_out and left_out[0], "the large weights are left out of the copy"
    # Those below 1 MiB too (squeezenet's 1x1 convolutions of 64 KiB to 1 MiB).
    assert any(size < BIG for size in left_out[0].values()), left_out[0]
    monkeypatch.setattr(IRGraph, "annotation_copy", lambda ir: (ir.deepcopy(), None))
    deep = []
    assert _build(path, quantise, str(dataset), deep) == compiled
    assert handed == deep
    assert handed[0] == handed[1]


def test_the_compiler_lets_go_of_the_bytes_once_parsed_when_asked(tmp_path):
    from conftest import load_libqelvc

    lib = load_libqelvc()
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])
    w = numpy_helper.from_array(np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], "g", [x], [y], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    results = []
    for release in (False, True):
        config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
        config.target, config.request_type = "CORVU v2", "float16"
        norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
        data = model.SerializeToString()
        alone = sys.getrefcount(data)
        out.onnx_model = data
        out.release_onnx_model = release
        assert lib.build(config, norm, out) == 0
        # Released: the model object holds the bytes no more.
        assert sys.getrefcount(data) == (alone if release else alone + 1)
        assert out.onnx_model == (b"" if release else data)
        results.append(bytes(out.qelv_model))
    # The compiler reads a saved model itself when it is given no bytes.
    saved = tmp_path / "saved.onnx"
    saved.write_bytes(model.SerializeToString())
    out = lib.Model()
    out.onnx_path = str(saved)
    assert lib.build(config, norm, out) == 0
    results.append(bytes(out.qelv_model))
    assert results[0] == results[1] == results[2] and results[0]
    out = lib.Model()
    out.onnx_path = str(tmp_path / "missing.onnx")
    assert lib.build(config, norm, out) != 0 and not out.qelv_model
    # A build that fails before its model is parsed keeps the bytes.
    out = lib.Model()
    out.onnx_model, out.release_onnx_model = b"not a model", True
    assert lib.build(config, norm, out) != 0
    assert out.onnx_model == b"not a model"


@pytest.mark.parametrize("case", ["built", "compile fails", "saved model cut", "saved model changed",
                                  "saved model gone", "saved model changed, large", "saved model gone, large"])
def test_the_session_ir_lends_its_weights_to_the_saved_copy_while_the_compiler_runs(tmp_path, monkeypatch, log, case):
    from qelv import QELV
    from qelv.api import net_graph

    monkeypatch.chdir(tmp_path)
    if case.endswith(", large"):
        # Taken as large: the free pages are handed back before the compile
        # and before the weights are read back.
        monkeypatch.setattr(net_graph, "LARGE_MODEL_BYTES", 0)
    before, during, written = [], [], []
    generate, build, write = QELVBase._generate_qelv, QELVBase._build_qelv, model_wire.write_with_data

    def spy_write(*args):
        written.extend(write(*args))
        return written

    def spy_generate(self, *args):
        before.append((self.ir.model.SerializeToString(), list(self.ir.consts), sorted(self.ir.operands)))
        return generate(self, *args)

    def spy_build(self, ir, quant_tab, data=None):
        during.append([t.name for t in self.ir.model.graph.initializer
                       if not any(f.name in VALUE_FIELDS for f, _ in t.ListFields())])
        if case.startswith("saved model gone"):
            # Its name removed before the compile (its size cannot be read
            # by name either): the compiler and the read-back of the weights
            # read the saved copy through the descriptor it was written by.
            os.remove(self.ir_model_path)
        if case == "saved model cut":
            os.truncate(self.ir_model_path, 1000)
        if case.startswith("saved model changed"):
            # Another value in place: the record still parses, under its name.
            _, offset, length, _ = max(written, key=lambda r: r[2])
            with open(self.ir_model_path, "r+b") as f:
                f.seek(offset + length // 2)
                byte = f.read(1)[0]
                f.seek(offset + length // 2)
                f.write(bytes([byte ^ 0xFF]))
        return None if case == "compile fails" else build(self, ir, quant_tab, data)

    monkeypatch.setattr(QELVBase, "_generate_qelv", spy_generate)
    monkeypatch.setattr(QELVBase, "_build_qelv", spy_build)
    monkeypatch.setattr(model_wire, "write_with_data", spy_write)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(os.path.join(LIGHT, "light_squeezenet.onnx")) == 0
        built = case == "built" or case.startswith("saved model gone")
        assert q.build(do_quantization=False) == (0 if built else -1)
        # While the compiler ran, the large weights were only in the saved copy.
        assert during and during[0]
        if case.startswith("saved model") and not built:
            assert "could not be read back from the saved model" in log.text()
            # The session does not go on with an IR that lacks weights.
            assert q.build(do_quantization=False) == -1
            assert "please load it first" in log.text()
            return
        # Afterwards the session's model and tables are those it had.
        ir = q.qelv_base.ir
        assert (ir.model.SerializeToString(), ir.consts, sorted(ir.operands)) == before[0]
        if case == "built":
            assert q.export_qelv(str(tmp_path / "m.qelv")) == 0
    finally:
        q.release()



def test_a_large_model_is_compiled_and_read_back_after_the_free_pages_are_handed_back(tmp_path, monkeypatch):
    from qelv import QELV
    from qelv.api import net_graph

    monkeypatch.chdir(tmp_path)
    events = []
    trim, build = net_graph.return_free_memory, QELVBase._build_qelv
    monkeypatch.setattr(net_graph, "return_free_memory", lambda: (events.append("trim"), trim())[1])
    monkeypatch.setattr(QELVBase, "_build_qelv", lambda self, *a: (events.append("compile"), build(self, *a))[1])
    restore = QELVBase._restore_session_values
    monkeypatch.setattr(QELVBase, "_restore_session_values",
                        lambda self, *a: (events.append("restore"), restore(self, *a))[1])
    runs = {}
    # SqueezeNet's saved copy (5 MB) taken as large, and as small.
    for threshold in (0, 1 << 62):
        monkeypatch.setattr(net_graph, "LARGE_MODEL_BYTES", threshold)
        del events[:]
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
            assert q.load_onnx(os.path.join(LIGHT, "light_squeezenet.onnx")) == 0
            assert q.build(do_quantization=False) == 0
            runs[threshold] = (list(events), q.qelv_base.qelv_model)
        finally:
            q.release()
    (large, large_model), (small, small_model) = runs[0], runs[1 << 62]
    # Before the compile and before the weights are read back.
    assert large[-4:] == ["trim", "compile", "trim", "restore"]
    assert large[:-4] + ["compile", "restore"] == small
    assert large_model == small_model


def test_an_interrupt_while_the_pages_are_handed_back_after_the_compile_still_reads_the_weights_back(tmp_path,
                                                                                                   monkeypatch):
    from qelv import QELV
    from qelv.api import net_graph

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(net_graph, "LARGE_MODEL_BYTES", 0)
    compiled = []
    build = QELVBase._build_qelv
    monkeypatch.setattr(QELVBase, "_build_qelv", lambda self, *a: (compiled.append(1), build(self, *a))[1])
    trim = net_graph.return_free_memory

    def interrupted():
        trim()
        if compiled:
            raise KeyboardInterrupt

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(os.path.join(LIGHT, "light_squeezenet.onnx")) == 0
        monkeypatch.setattr(net_graph, "return_free_memory", interrupted)
        with pytest.raises(KeyboardInterrupt):
            q.build(do_quantization=False)
        assert compiled
        # The session's graph IR holds every weight again, and builds again.
        ir = q.qelv_base.ir
        assert ir is not None
        assert all(any(f.name in VALUE_FIELDS for f, _ in t.ListFields()) for t in ir.model.graph.initializer)
        monkeypatch.setattr(net_graph, "return_free_memory", trim)
        assert q.build(do_quantization=False) == 0
    finally:
        q.release()


def _constants_in_many_roles():
    """A model whose constants of 64 KiB to 1 MiB are read as int64 Gather
    indices, by two nodes, as two of the same bytes, as a layer norm's scale
    and bias and as a MatMul weight."""
    rng = np.random.default_rng(1)
    ones = rng.standard_normal((1, 4, 4096)).astype(np.float32)
    inits = [numpy_helper.from_array(rng.integers(0, 16384, 8192), "indices"),
             numpy_helper.from_array(np.array([16384], np.int64), "flat"),
             numpy_helper.from_array(rng.standard_normal((1, 4, 4096)).astype(np.float32), "shared"),
             numpy_helper.from_array(ones, "same_a"), numpy_helper.from_array(ones.copy(), "same_b"),
             numpy_helper.from_array(rng.standard_normal((4, 4096)).astype(np.float32), "gamma"),
             numpy_helper.from_array(rng.standard_normal((4, 4096)).astype(np.float32), "beta"),
             numpy_helper.from_array(np.float32(2), "two"), numpy_helper.from_array(np.float32(1e-5), "eps"),
             numpy_helper.from_array((0.02 * rng.standard_normal((4096, 16))).astype(np.float32), "weight")]
    node = helper.make_node
    nodes = [node("Reshape", ["x", "flat"], ["flat_x"]), node("Gather", ["flat_x", "indices"], ["gathered"]),
             node("Add", ["x", "shared"], ["a"]), node("Mul", ["x", "shared"], ["m"]),
             node("Add", ["a", "same_a"], ["a2"]), node("Add", ["m", "same_b"], ["m2"]),
             node("Add", ["a2", "m2"], ["s"]),
             node("ReduceMean", ["s"], ["mu"], axes=[-1]), node("Sub", ["s", "mu"], ["d"]),
             node("Pow", ["d", "two"], ["d2"]), node("ReduceMean", ["d2"], ["var"], axes=[-1]),
             node("Add", ["var", "eps"], ["ve"]), node("Sqrt", ["ve"], ["sd"]), node("Div", ["d", "sd"], ["n"]),
             node("Mul", ["n", "gamma"], ["ng"]), node("Add", ["ng", "beta"], ["normed"]),
             node("MatMul", ["normed", "weight"], ["y"])]
    graph = helper.make_graph(nodes, "roles", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4096])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
                               helper.make_tensor_value_info("gathered", TensorProto.FLOAT, None)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return model


@pytest.mark.parametrize("target", ["zq1530", "zv0710"])
def test_constants_of_every_role_are_spliced_into_the_saved_copy(tmp_path, monkeypatch, target):
    # Each of them is left out of the annotated copy and written from the
    # session's record (not a full copy after a mismatch), and the compiler
    # gets what a deep copy gives.
    from qelv import QELV

    path = str(tmp_path / "roles.onnx")
    onnx.save(_constants_in_many_roles(), path)
    rng = np.random.default_rng(0)
    for i in range(2):
        np.save(tmp_path / ("s%d.npy" % i), rng.standard_normal((1, 4, 4096)).astype(np.float32))
    (tmp_path / "dataset.txt").write_text("s0.npy\ns1.npy\n")
    monkeypatch.chdir(tmp_path)
    write = model_wire.write_with_data
    spliced = []

    def spy(out, copy_, source, names):
        written = write(out, copy_, source, names)
        spliced.append(({source.graph.initializer[p].name for p, _, _, _ in written}, set(names)))
        return written

    monkeypatch.setattr(model_wire, "write_with_data", spy)
    results = []
    for deep in (False, True):
        if deep:
            monkeypatch.setattr(IRGraph, "annotation_copy", lambda ir: (ir.deepcopy(), None))
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=target) == 0
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=True, dataset="dataset.txt") == 0
            with open(q.qelv_base.ir_model_path, "rb") as f:
                results.append((bytes(q.qelv_base.qelv_model), f.read()))
        finally:
            q.release()
    assert len(spliced) == 1
    written, names = spliced[0]
    assert written == names
    # The optimiser may rename a constant or split it for its readers.
    for role in ("indices", "shared", "same_a", "same_b", "gamma", "beta", "weight"):
        assert any(name.startswith(role) for name in names), (role, names)
    assert results[0] == results[1]
