"""The compiler's compute-graph IR against the onnx package and ONNX Runtime.

Every model of the onnx package's node test cases is loaded into a module
(from memory and from a file) through libqelvc's test entry; its model
information must equal what onnx.load reports, its initializer tensors must
hold numpy_helper.to_array's bytes, and the module exported back to ONNX must
pass the checker and give the stored outputs under ONNX Runtime.
"""
import glob
import importlib
import os
import sys
import warnings

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from conftest import onnx_test_cases, ort_session

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _import_libqelvc():
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(ROOT, "qelv", "api", "lib", "*", tag, "libqelvc*.so"))
    if not found:
        pytest.skip("libqelvc is not built (run ./setup.sh)")
    sys.path.insert(0, os.path.dirname(found[0]))
    try:
        return importlib.import_module("libqelvc")
    finally:
        sys.path.pop(0)


@pytest.fixture(scope="module")
def ir():
    mod = _import_libqelvc()
    if not hasattr(mod, "_testing"):
        pytest.skip("libqelvc was built without the IR test entry")
    return mod._testing


def _python_info(model):
    """The model information as the module must hold it."""
    opsets = {}
    for op in model.opset_import:
        if op.HasField("version"):
            opsets.setdefault(op.domain, op.version)
    props = {}
    for e in model.metadata_props:
        if e.HasField("key"):
            props.setdefault(e.key, e.value)
    quant = {}
    for a in model.graph.quantization_annotation:
        rec = quant.setdefault(a.tensor_name, {})
        for e in a.quant_parameter_tensor_names:
            if e.HasField("key"):
                rec.setdefault(e.key, e.value)
    return {
        "ir_version": model.ir_version,
        "producer_name": model.producer_name,
        "producer_version": model.producer_version,
        "domain": model.domain,
        "model_version": model.model_version,
        "doc_string": model.graph.doc_string,
        "opset_import": opsets,
        "metadata_props": props,
        "quantization": quant,
    }


def _module_info(info):
    keys = ("ir_version", "producer_name", "producer_version", "domain", "model_version",
            "doc_string", "opset_import", "metadata_props", "quantization")
    return {k: info[k] for k in keys}


def test_every_node_case_loads_with_its_model_information(ir, node_cases, tmp_path):
    failures = []
    path = str(tmp_path / "model.onnx")
    for case in node_cases:
        data = case.model.SerializeToString()
        with open(path, "wb") as f:
            f.write(data)
        model = onnx.load(path)
        want = _python_info(model)
        try:
            from_memory = ir.load_model(data)
            from_file = ir.load_model_file(path)
        except Exception as e:  # a load failure is a finding, not a crash
            failures.append((case.name, repr(e)))
            continue
        if _module_info(from_memory) != want or _module_info(from_file) != want:
            failures.append((case.name, _module_info(from_memory), want))
        elif not from_memory["has_graph"]:
            failures.append((case.name, "no ONNX graph"))
        if model.graph.initializer:
            _check_initializers(ir, model, data, failures, case.name)
    assert not failures, failures[:5]


def _check_initializers(ir, model, data, failures, name):
    got = ir.initializer_tensors(data)
    checked = 0
    for t in model.graph.initializer:
        if t.name not in got or got[t.name] is None:
            continue  # not read by the graph, or a type the IR does not hold
        want = numpy_helper.to_array(t)
        if want.dtype == np.float64:
            want = want.astype(np.float32)
        kind, dims, raw = got[t.name]
        if raw != want.tobytes() or dims != (list(want.shape) or [1]):
            failures.append((name, t.name, "initializer differs"))
        checked += 1
    return checked


def _typed_cases():
    """Initializers of every element type the IR stores, raw and typed."""
    rng = np.random.default_rng(7)
    arrays = {
        "f32": rng.standard_normal((2, 3)).astype(np.float32),
        "u8": np.array([0, 1, 127, 255], dtype=np.uint8),
        "i8": np.array([-128, -1, 0, 127], dtype=np.int8),
        "u16": np.array([0, 65535, 300], dtype=np.uint16),
        "i16": np.array([-32768, 32767, -2], dtype=np.int16),
        "i32": np.array([[-(2 ** 31), 2 ** 31 - 1]], dtype=np.int32),
        "i64": np.array([-(2 ** 62), 5], dtype=np.int64),
        "b": np.array([True, False, True], dtype=np.bool_),
        "f16": np.array([1.0, -0.0, 65504.0, 6e-8, np.inf, 0.333], dtype=np.float16),
        "u32": np.array([0, 2 ** 32 - 1], dtype=np.uint32),
        "u64": np.array([0, 2 ** 64 - 1], dtype=np.uint64),
        "scalar": np.array(3.5, dtype=np.float32),
        "empty": np.zeros((0, 2), dtype=np.float32),
    }
    return arrays


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
def test_initializer_tensors_hold_numpy_helper_bytes(ir, raw):
    arrays = _typed_cases()
    inits, nodes, outputs = [], [], []
    for name, a in arrays.items():
        t = numpy_helper.from_array(a, name)
        if not raw:
            t = helper.make_tensor(name, t.data_type, a.shape, a.flatten().tolist()
                                   if a.dtype != np.float16 else a.flatten(), raw=False)
        inits.append(t)
        nodes.append(helper.make_node("Identity", [name], [name + "_out"]))
        outputs.append(helper.make_tensor_value_info(name + "_out", t.data_type, a.shape))
    model = helper.make_model(helper.make_graph(nodes, "inits", [], outputs, inits))
    got = ir.initializer_tensors(model.SerializeToString())
    for t in model.graph.initializer:
        want = numpy_helper.to_array(t)
        kind, dims, data = got[t.name]
        assert kind == t.data_type, t.name
        assert dims == (list(want.shape) or [1]), t.name
        assert data == want.tobytes(), t.name


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
def test_double_initializer_becomes_float(ir, raw):
    a = np.array([1.5, -2.25, 1e300, 1e-300], dtype=np.float64)
    t = numpy_helper.from_array(a, "d")
    if not raw:
        t = helper.make_tensor("d", TensorProto.DOUBLE, a.shape, a.tolist(), raw=False)
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["d"], ["y"])], "g", [],
        [helper.make_tensor_value_info("y", TensorProto.DOUBLE, a.shape)], [t]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = a.astype(np.float32)
    kind, dims, data = ir.initializer_tensors(model.SerializeToString())["d"]
    assert (kind, dims, data) == (TensorProto.FLOAT, [4], want.tobytes())


@pytest.mark.parametrize("raw", [True, False], ids=["raw", "typed"])
def test_float16_value_with_float_data_is_converted_like_numpy(ir, raw):
    """A weight declared float16 whose initializer still holds float data:
    each element becomes the half that NumPy's astype(float16) gives."""
    a = np.array([1.0, 65504.0, 70000.0, 65519.99, 65520.0, -65520.0, 6e-8, 2.98e-8,
                  2.9802322e-08, 5.96e-08, 1e-9, -0.0, np.inf, -np.inf, np.nan, -np.nan, 0.1,
                  2049.0, 6.1e-05], dtype=np.float32)
    t = numpy_helper.from_array(a, "w")
    if not raw:
        t = helper.make_tensor("w", TensorProto.FLOAT, a.shape, a.tolist(), raw=False)
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["w"], ["y"])], "g",
        [helper.make_tensor_value_info("w", TensorProto.FLOAT16, a.shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT16, a.shape)], [t]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = a.astype(np.float16)
    kind, dims, data = ir.initializer_tensors(model.SerializeToString())["w"]
    assert (kind, dims) == (TensorProto.FLOAT16, [len(a)])
    assert np.frombuffer(data, np.uint16).tolist() == want.view(np.uint16).tolist()


def test_value_and_data_of_other_element_types_is_an_error(ir):
    t = numpy_helper.from_array(np.arange(3, dtype=np.int32), "w")
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["w"], ["y"])], "g",
        [helper.make_tensor_value_info("w", TensorProto.FLOAT, [3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3])], [t]))
    with pytest.raises(RuntimeError, match="initializer `w`: its value is of element type 1 "
                                           "but its data of element type 6"):
        ir.initializer_tensors(model.SerializeToString())


def test_module_dump_of_an_onnx_graph(ir):
    w = numpy_helper.from_array(np.ones(3, dtype=np.float32), "w")
    foo = helper.make_node("Foo", ["s"], ["y"], domain="x.y", f=0.5, fs=[1.0, 2.0], i=3,
                           is_=[4, 5], s="ab", ss=["c", "d"])
    # helper.make_node sorts its keyword attributes; "is" is a Python keyword.
    for a in foo.attribute:
        if a.name == "is_":
            a.name = "is"
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "w"], ["s"], name="add0"), foo], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3]),
         helper.make_tensor_value_info("w", TensorProto.FLOAT, [3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13),
                                                    helper.make_opsetid("x.y", 1)])
    assert ir.dump_module(model.SerializeToString()) == (
        "graph g{\n"
        "  initializers: {\n"
        "    tensor <3 > %w\n"
        "  },\n"
        "  inputs : {\n"
        "    FLOAT tensor <N, 3> %x,\n"
        "    FLOAT tensor <3> %w\n"
        "  }\n"
        "}\n"
        "[add0] UNDEFINED tensor <> %s = Add(FLOAT tensor <N, 3> %x, FLOAT tensor <3> %w)\n"
        "FLOAT tensor <N, 3> %y = Foo <f:FLOAT 0.5, fs:FLOATS [1, ,2, ], i:INT 3, is:INTS [4,5], "
        "s:STRING ab, ss:STRINGS [c,,d,]> (UNDEFINED tensor <> %s)\n"
        "  return FLOAT tensor <N, 3> %y\n")


@pytest.mark.parametrize("dtype,values", [
    (TensorProto.UINT8, [255, 256]),
    (TensorProto.UINT8, [-1]),
    (TensorProto.INT8, [128]),
    (TensorProto.INT16, [-32769]),
    (TensorProto.UINT16, [65536]),
    (TensorProto.FLOAT16, [70000]),
])
def test_narrowing_out_of_range_is_an_error(ir, dtype, values):
    t = helper.make_tensor("w", dtype, [len(values)], [0] * len(values))
    del t.int32_data[:]
    t.int32_data.extend(values)
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["w"], ["y"])], "g", [],
        [helper.make_tensor_value_info("y", dtype, [len(values)])], [t]))
    with pytest.raises(RuntimeError, match="initializer `w`.*outside the range"):
        ir.initializer_tensors(model.SerializeToString())


def test_truncated_raw_data_is_an_error(ir):
    t = numpy_helper.from_array(np.arange(4, dtype=np.float32), "w")
    t.raw_data = t.raw_data[:-2]
    model = helper.make_model(helper.make_graph(
        [helper.make_node("Identity", ["w"], ["y"])], "g", [],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])], [t]))
    with pytest.raises(RuntimeError, match="raw data holds 14 bytes, its shape needs 16"):
        ir.initializer_tensors(model.SerializeToString())


def test_model_information_edge_cases(ir):
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])],
                          doc_string="graph doc")
    m = helper.make_model(g, producer_name="prod", opset_imports=[
        helper.make_opsetid("", 13), helper.make_opsetid("", 11), helper.make_opsetid("x.y", 2)])
    m.doc_string = "model doc"
    m.domain = "dom"
    m.model_version = 7
    helper.set_model_props(m, {"b": "2", "a": "1", "empty": ""})
    ann = m.graph.quantization_annotation.add()
    ann.tensor_name = "x"
    for k, v in (("rtype", "int8"), ("scale", "x_scale"), ("rtype", "float")):
        e = ann.quant_parameter_tensor_names.add()
        e.key, e.value = k, v
    info = ir.load_model(m.SerializeToString())
    assert info["doc_string"] == "graph doc"  # the graph's, not the model's
    assert info["opset_import"] == {"": 13, "x.y": 2}  # first entry of a domain wins
    assert info["metadata_props"] == {"a": "1", "b": "2", "empty": ""}
    assert info["quantization"] == {"x": {"rtype": "int8", "scale": "x_scale"}}
    assert (info["producer_name"], info["domain"], info["model_version"]) == ("prod", "dom", 7)

    exported = onnx.load_from_string(ir.export_model(m.SerializeToString()))
    assert [(p.key, p.value) for p in exported.metadata_props] == [("a", "1"), ("b", "2"),
                                                                   ("empty", "")]
    assert exported.doc_string == "graph doc"
    [a] = exported.graph.quantization_annotation
    assert [(e.key, e.value) for e in a.quant_parameter_tensor_names] == [
        ("rtype", "int8"), ("scale", "x_scale")]
    # Export then re-import keeps the model information.
    again = ir.load_model(ir.reload_model(m.SerializeToString()))
    assert _module_info(again) == _module_info(info)


@pytest.mark.parametrize("ir_version", [None, 1])
def test_a_model_without_importable_ir_version_is_refused(ir, ir_version):
    m = onnx.ModelProto()
    if ir_version is not None:
        m.ir_version = ir_version
    with pytest.raises(RuntimeError, match="ir_version"):
        ir.load_model(m.SerializeToString())


def test_float16_conversion_equals_numpy(ir):
    edge = [0.0, -0.0, 1.0, -1.0, 65504.0, 65519.99, 65520.0, -65520.0, 1e10, np.inf, -np.inf,
            6.1035156e-05, 6.0e-05, 5.96e-08, 2.98e-08, 2.9802322e-08, 2.9802326e-08, 1e-9,
            -3e-6, 0.1, 0.333333, 2049.0, 2051.0, 4095.0, np.float32(1 + 2 ** -11),
            np.float32(1 + 3 * 2 ** -11)]
    rng = np.random.default_rng(3)
    sample = np.concatenate([
        np.array(edge, dtype=np.float32),
        rng.standard_normal(2000).astype(np.float32) * 1000,
        (rng.standard_normal(2000) * 1e-5).astype(np.float32),
        rng.integers(0, 2 ** 32, 4000, dtype=np.uint64).astype(np.uint32).view(np.float32),
    ])
    got = np.array(ir.float_to_half(sample.tolist()), dtype=np.uint16)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = sample.astype(np.float16).view(np.uint16)
    nan = np.isnan(sample)
    assert np.array_equal(got[~nan], want[~nan])
    # NaN becomes the quiet NaN with its sign.
    assert set((got[nan] & 0x7FFF).tolist()) == {0x7E00}
    # Every half converts back exactly.
    bits = np.arange(2 ** 16, dtype=np.uint16)
    back = np.array(ir.half_to_float(bits.tolist()), dtype=np.float32)
    ref = bits.view(np.float16).astype(np.float32)
    assert np.array_equal(back[~np.isnan(ref)], ref[~np.isnan(ref)])
    assert np.isnan(back[np.isnan(ref)]).all()


def _run(sess_model, inputs):
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.log_severity_level = 4
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    sess = ort_session(sess_model.SerializeToString(), opts,
                       providers=["CPUExecutionProvider"])
    feeds = {i.name: v for i, v in zip(sess.get_inputs(), inputs)}
    return sess.run(None, feeds)


def _close(outputs, refs):
    if len(outputs) != len(refs):
        return False
    for o, r in zip(outputs, refs):
        o, r = np.asarray(o), np.asarray(r)
        if o.shape != r.shape:
            return False
        if o.dtype.kind in "fc":
            if not np.allclose(o, r, rtol=1e-3, atol=1e-7, equal_nan=True):
                return False
        elif not np.array_equal(o, r):
            return False
    return True


def _graphs(graph):
    yield graph
    for node in graph.node:
        for a in node.attribute:
            if a.type == onnx.AttributeProto.GRAPH:
                yield from _graphs(a.g)
            elif a.type == onnx.AttributeProto.GRAPHS:
                for g in a.graphs:
                    yield from _graphs(g)


def _has_non_tensor_values(model):
    """Sequence, optional and map values: the onnx C++ IR that the compiler
    is built on holds tensor values only (element type and shape)."""
    for g in _graphs(model.graph):
        for v in list(g.input) + list(g.output) + list(g.value_info):
            if v.HasField("type") and not v.type.HasField("tensor_type"):
                return True
    return False


def test_exported_node_cases_pass_checker_and_run_like_the_originals(ir, node_cases):
    """ONNX Runtime on the export gives the stored outputs wherever it gives
    them on the original model."""
    checked = compared = non_tensor = 0
    failures = []
    for case in node_cases:
        model = case.model
        if _has_non_tensor_values(model):
            non_tensor += 1
            continue
        exported = onnx.load_from_string(ir.export_model(model.SerializeToString()))
        try:
            onnx.checker.check_model(model)
        except Exception:
            continue  # the original does not pass either
        try:
            onnx.checker.check_model(exported)
            checked += 1
        except Exception as e:
            failures.append((case.name, "checker", str(e).splitlines()[0]))
            continue
        if not case.data_sets:
            continue
        ins, outs = case.data_sets[0]
        try:
            if not _close(_run(model, ins), outs):
                continue
        except Exception:
            continue  # ONNX Runtime cannot run the original
        compared += 1
        try:
            got = _run(exported, ins)
        except Exception as e:
            failures.append((case.name, "runtime", str(e).splitlines()[0][:200]))
            continue
        if not _close(got, outs):
            failures.append((case.name, "outputs differ"))
    assert not failures, failures[:10]
    assert checked > 1000 and compared > 800, (checked, compared)
    assert non_tensor < 60, non_tensor


def _stored_data_sets(model_dir):
    sets = []
    for d in sorted(glob.glob(os.path.join(model_dir, "test_data_set_*"))):
        ins = [numpy_helper.to_array(onnx.load_tensor(f))
               for f in sorted(glob.glob(os.path.join(d, "input_*.pb")))]
        outs = [numpy_helper.to_array(onnx.load_tensor(f))
                for f in sorted(glob.glob(os.path.join(d, "output_*.pb")))]
        sets.append((ins, outs))
    return sets


def test_converted_models_keep_weights_and_results(ir, tmp_path):
    """The onnx package's converted and simple models carry real weights:
    their initializer tensors hold numpy_helper's bytes, and their export runs
    like the original under ONNX Runtime."""
    cases = [c for kind in ("simple", "pytorch-converted", "pytorch-operator")
             for c in onnx_test_cases(kind)]
    failures = []
    weights = compared = 0
    for case in cases:
        path = os.path.join(case.model_dir, "model.onnx")
        model = onnx.load(path)
        data = model.SerializeToString()
        if _module_info(ir.load_model_file(path)) != _python_info(model):
            failures.append((case.name, "model information differs"))
        weights += _check_initializers(ir, model, data, failures, case.name)
        sets = _stored_data_sets(case.model_dir)
        if not sets or _has_non_tensor_values(model):
            continue
        ins, outs = sets[0]
        try:
            if not _close(_run(model, ins), outs):
                continue
        except Exception:
            continue
        exported = onnx.load_from_string(ir.export_model(data))
        try:
            same = _close(_run(exported, ins), outs)
        except Exception as e:
            failures.append((case.name, "runtime", str(e).splitlines()[0][:200]))
            continue
        compared += 1
        if not same:
            failures.append((case.name, "outputs differ"))
    assert not failures, failures[:10]
    assert weights > 50 and compared > 50, (weights, compared)


GENERATOR = os.path.join(ROOT, "compiler", "tools", "gen_operators.py")
TABLE = os.path.join(ROOT, "compiler", "ir", "operators.table")


def _generate(table_text, tmp_path):
    import subprocess

    table = tmp_path / "operators.table"
    table.write_text(table_text)
    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, GENERATOR, str(table), str(out)],
                          capture_output=True, text=True)
    return proc, out


def test_adding_an_operator_is_one_row(tmp_path):
    text = open(TABLE).read()
    # The first reserved slot after Add becomes a new operator kind.
    row = 'Abs | default all | flavour:string="plain" steps:longs\n'
    import re

    text, n = re.subn(r"(?m)^(Add\s*\|[^\n]*\n)reserved 1\n", lambda m: m.group(1) + row, text,
                      count=1)
    assert n == 1
    proc, out = _generate(text, tmp_path)
    assert proc.returncode == 0, proc.stderr
    kinds = (out / "include/onnc/IR/OperatorKinds.inc").read_text().split("\n")
    assert kinds.index("ONNC_OPERATOR_KIND(Abs)") == kinds.index("ONNC_OPERATOR_KIND(Add)") + 1
    header = (out / "include/onnc/IR/Compute/Operators.h").read_text()
    assert "class Abs : public ComputeOperator" in header
    assert "Abs(const StringAttr& p_flavour, const IntsAttr& p_steps);" in header
    source = (out / "lib/Operators.cpp").read_text()
    assert 'pOS << "flavour: ";' in source and 'pOS << ", steps: ";' in source
    assert (out / "include/onnc/IR/Compute/Abs.h").exists()


@pytest.mark.parametrize("row,message", [
    ("Abs | default | x:float=1", "unknown attribute kind 'float'"),
    ("Abs | defualt |", "unknown option 'defualt'"),
    ("Abs | default | n:long", "scalar n needs a default"),
    ("Abs | default | n:long=!", "given members and a default constructor"),
    ("Add | default |", "Add listed twice"),
    ("Abs | default print=zz | a:long=1", "has no member 'zz'"),
])
def test_generator_rejects_bad_rows(tmp_path, row, message):
    text = open(TABLE).read().replace("reserved 3\n", "reserved 2\n" + row + "\n", 1)
    proc, _ = _generate(text, tmp_path)
    assert proc.returncode == 1
    assert message in proc.stderr


def test_generator_checks_the_visitor_slot_count(tmp_path):
    text = open(TABLE).read().replace("reserved 3\n", "reserved 4\n", 1)
    proc, _ = _generate(text, tmp_path)
    assert proc.returncode == 1 and "190 visitor kinds, expected 189" in proc.stderr
