"""The accuracy analysis of a built session: per-tensor figures that equal
ONNX Runtime's on the float model and on the QDQ model of the same table,
the outlier layer ranked worst, the reports and pictures in ``output_dir``
and nowhere else, for each target (none, the compiler, a board)."""

import errno
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper as nh

from conftest import load_libqelvc, ort_session
from doubles import qlog  # noqa: F401 - fixture
from qelv import QELV
from qelv.api import accuracy_analysis as aa
from quant_support import qdq_model, qdq_session, write_dataset

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def outlier_cnn(path):
    """x -> conv1 (+bias) -> relu -> pool -> conv2 -> add(skip) -> y. The
    fourth channel of conv1 is always negative (so zero after the Relu), and
    conv2 reads it with one outlier weight: per channel, the step of conv2's
    first output channel is so coarse that its other weights are lost."""
    rng = np.random.default_rng(0)
    w1 = (rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32)
    b1 = np.array([0.1, -0.1, 0.05, -100.0], np.float32)
    w2 = (rng.standard_normal((4, 4, 1, 1)) * 0.4).astype(np.float32)
    w2[0, 3, 0, 0] = 400.0
    nodes = [
        h.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        h.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        h.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2], name="pool1"),
        h.make_node("Conv", ["p1", "w2"], ["c2"], name="conv2"),
        h.make_node("Add", ["c2", "p1"], ["y"], name="add1"),
    ]
    graph = h.make_graph(nodes, "cnn", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 4, 4])],
                         [nh.from_array(w1, "w1"), nh.from_array(b1, "b1"), nh.from_array(w2, "w2")])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def build_outlier(d):
    """A quantised build of the outlier network; (session, dataset, sample)."""
    d.mkdir(exist_ok=True)
    ds, _ = write_dataset(d, (1, 8, 8, 3), 4)
    q = QELV()
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(outlier_cnn(str(d / "net.onnx"))) == 0
    return q, ds, str(d / "s0.npy")


def _module_build(tmp_path_factory, quantise):
    d = tmp_path_factory.mktemp("analysis")
    cwd = os.getcwd()
    os.chdir(d)
    try:
        q, ds, sample = build_outlier(d / "in")
        assert q.build(do_quantization=quantise, dataset=ds if quantise else None) == 0
    finally:
        os.chdir(cwd)
    return q, sample


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    q, sample = _module_build(tmp_path_factory, True)
    yield q, sample
    q.release()


def _exposed(model, names):
    m = onnx.load_from_string(model.SerializeToString())
    have = {o.name for o in m.graph.output}
    for n in names:
        if n not in have:
            m.graph.output.append(h.make_empty_tensor_value_info(n))
    return m


def _fake(values, entry):
    if not entry.get("scale"):
        return values
    scale = float(entry["scale"][0])
    zp = int(entry["zero_point"][0])
    info = np.iinfo(np.int8)
    return ((np.clip(np.rint(values / scale) + zp, info.min, info.max) - zp) * scale).astype(np.float32)


def _cos(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def _files_below(d):
    return sorted(os.path.relpath(os.path.join(r, f), d) for r, _, fs in os.walk(d) for f in fs)


def _compiled_tensors(q, sample, out):
    """The float tensors that the compiled host simulation dumps for
    ``sample``, by tensor name."""
    assert q.accuracy_analysis([sample], str(out), "compiler", None) == 0
    found = {}
    for f in os.listdir(out / "compiler"):
        match = re.match(r"^\d+_[A-Za-z0-9]+_(.+)_shape_[\d_]+_float\.npy$", f)
        if match:
            found[match.group(1)] = np.load(out / "compiler" / f)
    return found


def test_figures_equal_onnx_runtime_and_the_outlier_ranks_worst(built, tmp_path, monkeypatch, capsys):
    q, sample = built
    base = q.qelv_base
    monkeypatch.chdir(tmp_path)
    out = tmp_path / "out"
    assert q.accuracy_analysis(inputs=[sample], output_dir=str(out), target=None, device_id=None) == 0
    assert sorted(os.listdir(tmp_path)) == ["out"]
    text = (out / "error_analysis.txt").read_text()
    rows = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in text.splitlines()[7:]}

    # The independent computation: ONNX Runtime on the float model and on its
    # QDQ model under the build's table (the model's ends are its 8-bit
    # conversions), every tensor exposed;
    # each tensor of the QDQ model then goes through its own quantisation.
    # The simulator models the compiled model, which converts the input and
    # requantises a convolution in fixed point where QDQ rounds once: the
    # tensors that the compiled host simulation dumps are taken from it
    # (all but c1, whose Relu runs inside its convolution).
    model, tab = onnx.load(base.ori_model_path), dict(base.quantizer.quant_tab)
    for name in ("x", "y"):
        # The build's 8-bit conversions at the model's ends.
        if name + "_int8" in tab:
            tab[name] = tab[name + "_int8"]
    names = [o for n in model.graph.node for o in n.output]
    x = np.transpose(np.load(sample), (0, 3, 1, 2)).astype(np.float32)
    float_sess = ort_session(_exposed(model, names).SerializeToString())
    f_vals = dict(zip([o.name for o in float_sess.get_outputs()], float_sess.run(None, {"x": x})))
    qdq = qdq_session(_exposed(qdq_model(model, tab), names))
    q_vals = dict(zip([o.name for o in qdq.get_outputs()], qdq.run(None, {"x": x})))
    consumers = {n.input[0]: n for n in model.graph.node if n.input}
    compiled = _compiled_tensors(q, sample, tmp_path / "compiled")
    expected = {}
    for name in names:
        expected[name] = _cos(f_vals[name], compiled[name] if name in compiled else _fake(q_vals[name], tab[name]))
    assert {"r1", "c2", "y"} <= set(compiled)
    for name, node in consumers.items():
        # A Relu that shares its input's range runs inside the layer before
        # it on the NPU: the pair reports the Relu's figures.
        if node.op_type == "Relu" and tab[name]["min"] == tab[node.output[0]]["min"] \
                and tab[name]["max"] == tab[node.output[0]]["max"]:
            expected[name] = expected[node.output[0]]
    assert set(expected) <= set(rows)
    for name, cos in expected.items():
        assert rows[name][0] == pytest.approx(cos, abs=2e-6), name
    ranked = [r[0] for r in aa.worst_tensors({k: {"entire_error": {"cosine": v[0]}} for k, v in rows.items()})]
    assert ranked[0] == "c2" and rows["c2"][0] < 0.99 < min(v[0] for k, v in rows.items() if k not in ("c2", "y", "y_int8"))
    shown = capsys.readouterr().out
    assert text in shown and "farthest from the float model" in shown
    summary = shown[shown.index("farthest"):].splitlines()
    assert summary[2].split()[0] == "c2"
    for png in ("error_analysis.png", "worst_tensors.png"):
        assert (out / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    mapping = (out / "map_name_to_file.txt").read_text().splitlines()
    assert all((out / "golden" / line.split()[1]).exists() for line in mapping[2:])


def _conv_activation(path, act, gain, shared):
    """x -> conv1 -> act -> conv2 -> y on an input higher than wide; ``gain``
    scales conv1's weights (its output then reaches past -3 and 3 or not);
    ``shared``: y adds conv1's output too."""
    rng = np.random.default_rng(1)
    w1 = (rng.standard_normal((4, 3, 3, 3)) * gain).astype(np.float32)
    w2 = (rng.standard_normal((4, 4, 1, 1)) * 0.4).astype(np.float32)
    extra = ["lo", "hi"] if act == "Clip" else []
    nodes = [h.make_node("Conv", ["x", "w1"], ["c1"], pads=[1, 1, 1, 1], name="conv1")]
    if act == "x * Clip(x + 3, 0, 6) / 6":
        # The hard swish as PyTorch code spells it out.
        nodes += [h.make_node("Add", ["c1", "three"], ["t1"]), h.make_node("Clip", ["t1", "lo", "hi"], ["t2"]),
                  h.make_node("Mul", ["c1", "t2"], ["t3"]), h.make_node("Div", ["t3", "six"], ["a1"])]
    else:
        nodes.append(h.make_node(act, ["c1"] + extra, ["a1"], name="act1"))
    nodes += [h.make_node("Conv", ["a1", "w2"], ["c2" if shared else "y"], name="conv2")]
    if shared:
        nodes.append(h.make_node("Add", ["c2", "c1"], ["y"], name="add1"))
    inits = [nh.from_array(w1, "w1"), nh.from_array(w2, "w2"), nh.from_array(np.array(0, np.float32), "lo"),
             nh.from_array(np.array(6, np.float32), "hi"), nh.from_array(np.array(3, np.float32), "three"),
             nh.from_array(np.array(6, np.float32), "six")]
    graph = h.make_graph(nodes, "act", [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 8, 6])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 4, 8, 6])], inits)
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("act, gain, shared, fused", [
    # The balancer starts a hard swish's input range at -3 where its input
    # reaches below: the NPU runs it inside the convolution.
    ("cxHardSwish", 2.0, False, True),
    # An input range inside (-3, 3) is kept: the two stay apart.
    ("cxHardSwish", 0.05, False, False),
    ("x * Clip(x + 3, 0, 6) / 6", 2.0, False, True),
    ("Relu", 1.0, False, True),
    ("Clip", 1.0, False, True),
    # The convolution's output read elsewhere too keeps its own range.
    ("cxHardSwish", 2.0, True, False),
    ("Relu", 1.0, True, False),
])
def test_an_activation_run_inside_its_convolution_reports_the_pair(tmp_path, monkeypatch, act, gain, shared, fused):
    monkeypatch.chdir(tmp_path)
    ds, _ = write_dataset(tmp_path, (1, 8, 6, 3), 4)
    q = QELV()
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    path = _conv_activation(str(tmp_path / "net.onnx"), act, gain, shared)
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=ds) == 0
    tab = q.qelv_base.quantizer.quant_tab
    c_par, a_par = tab["c1"], tab["a1"]
    same_max = c_par["max"] == a_par["max"]
    assert (same_max and c_par["min"] == ([-3.0] if "3" in act or act == "cxHardSwish" else a_par["min"])) is fused
    try:
        assert q.accuracy_analysis([str(tmp_path / "s0.npy")], str(tmp_path / "out"), None, None) == 0
    finally:
        q.release()
    lines = (tmp_path / "out" / "error_analysis.txt").read_text().splitlines()
    rows = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in lines[7:] if line.split()}
    # The pair reports the activation's figures on the convolution's output.
    assert (rows["c1"][:2] == rows["a1"][:2]) is fused


@pytest.fixture(scope="module")
def built_float(tmp_path_factory):
    """A float build of the outlier network."""
    q, sample = _module_build(tmp_path_factory, False)
    yield q, sample
    q.release()


def test_the_compiler_target_takes_no_device_id(built_float, tmp_path, monkeypatch):
    """device_id is for a board: the host targets run without it."""
    q, sample = built_float
    monkeypatch.chdir(tmp_path)
    assert q.accuracy_analysis(inputs=[sample], output_dir="out", target="compiler") == 0
    assert any(f.endswith("_float.npy") for f in os.listdir(tmp_path / "out" / "compiler"))


@pytest.mark.parametrize("build", ["built_float", "built"])
def test_compiler_target_writes_only_into_output_dir(build, request, tmp_path, monkeypatch):
    q, sample = request.getfixturevalue(build)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dump_q").mkdir()
    (tmp_path / "dump_q" / "keep.txt").write_text("mine")
    out = tmp_path / "out"
    (out / "dump_q").mkdir(parents=True)
    (out / "compiler").mkdir()
    (out / "compiler" / "stale_float.npy").write_text("old run")
    monkeypatch.setenv("QELV_DUMP_QUANT", "1")
    assert q.accuracy_analysis([sample], str(out), "Compiler", None) == 0
    assert os.environ["QELV_DUMP_QUANT"] == "1"
    assert sorted(os.listdir(tmp_path)) == ["dump_q", "out"]
    assert (tmp_path / "dump_q" / "keep.txt").read_text() == "mine" and (out / "dump_q").is_dir()
    dumps = os.listdir(out / "compiler")
    assert "stale_float.npy" not in dumps and any(f.endswith("_float.npy") for f in dumps)
    assert not os.listdir(q.qelv_base.temp_dir.name + "/") or all(
        not f.startswith("analysis_") for f in os.listdir(q.qelv_base.temp_dir.name))
    lines = (out / "error_analysis.txt").read_text().splitlines()
    assert lines[3] == "# compiler_error: calculate the compiler errors."
    rows = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in lines[10:]}
    # The compiler computes the model that the simulator models.
    with_compiler = {k: v for k, v in rows.items() if len(v) == 4}
    assert "y" in with_compiler and "p1" in with_compiler
    for name, (entire, _, simu, golden) in with_compiler.items():
        assert simu > 0.999 and golden == pytest.approx(entire, abs=1e-3), name


def test_a_link_named_compiler_in_output_dir_gives_way_and_is_not_followed(built, tmp_path, monkeypatch):
    """The compiler's dumps of the last run are replaced: a symbolic link
    in their place is removed itself, and what it points to stays."""
    q, sample = built
    monkeypatch.chdir(tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "y_float.npy").write_text("keep me")
    out = tmp_path / "out"
    out.mkdir()
    (out / "compiler").symlink_to(elsewhere, target_is_directory=True)
    assert q.accuracy_analysis([sample], str(out), "compiler", None) == 0
    assert os.listdir(elsewhere) == ["y_float.npy"] and (elsewhere / "y_float.npy").read_text() == "keep me"
    assert not os.path.islink(out / "compiler")
    assert any(f.endswith("_float.npy") for f in os.listdir(out / "compiler"))


def _renamed_analysis(tmp_path, monkeypatch, rename):
    """The compiler target's analysis (into "out") of the outlier network
    with its tensors renamed by ``rename``: the rows of its error table,
    by tensor name."""
    monkeypatch.chdir(tmp_path)
    d = tmp_path / "in"
    d.mkdir()
    ds, _ = write_dataset(d, (1, 8, 8, 3), 4)
    model = onnx.load(outlier_cnn(str(d / "net.onnx")))
    for node in model.graph.node:
        for field in (node.input, node.output):
            names = [rename.get(n, n) for n in field]
            del field[:]
            field.extend(names)
    onnx.save(model, str(d / "net.onnx"))
    q = QELV()
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(str(d / "net.onnx")) == 0
        assert q.build(do_quantization=True, dataset=ds) == 0
        assert q.accuracy_analysis([str(d / "s0.npy")], "out", "compiler", None) == 0
    finally:
        q.release()
    lines = (tmp_path / "out" / "error_analysis.txt").read_text().splitlines()
    return {line.split()[0]: [float(v) for v in line.split()[1:]] for line in lines[10:]}


def test_tensors_whose_names_hold_shape_keep_their_compiler_figures(tmp_path, monkeypatch):
    # A dump file names its tensor up to the last "_shape" (its dimensions
    # follow): tensors named "p1_shape_4" and "c2_shape" get their compiler
    # cosines as p1 and c2 do.
    rows = _renamed_analysis(tmp_path, monkeypatch, {"p1": "p1_shape_4", "c2": "c2_shape"})
    with_compiler = {k: v for k, v in rows.items() if len(v) == 4}
    assert {"p1_shape_4", "c2_shape", "y"} <= set(with_compiler)
    for name in ("p1_shape_4", "c2_shape"):
        assert with_compiler[name][2] > 0.999, name


def test_tensors_that_the_dumps_spell_alike_keep_files_of_their_own(tmp_path, monkeypatch):
    """"r1.1" and "r1_1" (the Relu's output and the pool's) are both "r1_1"
    in the dumps' spelling: each has a snapshot of its own, and each its own
    compiler figures (one file held the later tensor, and the other's
    comparison failed on its size)."""
    rename = {"r1": "r1.1", "p1": "r1_1"}
    rows = _renamed_analysis(tmp_path, monkeypatch, rename)
    sizes = {n: aa._load_text(str(tmp_path / "out" / "simulator" / aa.text_name(n))).size for n in rename.values()}
    assert sizes == {"r1.1": 4 * 8 * 8, "r1_1": 4 * 4 * 4}
    for name in rename.values():
        assert len(rows[name]) == 4 and rows[name][2] > 0.99, name


def test_a_snapshot_past_the_file_size_limit_is_named_by_its_path(built, tmp_path, monkeypatch, qlog):
    """Under a file size limit (ulimit -f) the text writer's fault names the
    snapshot file, not the descriptor it was handed."""
    import resource

    q, sample = built
    monkeypatch.chdir(tmp_path)
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2000, limit[1]))
    try:
        assert q.accuracy_analysis([sample], "out", None) == -1
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert qlog.has("File too large: 'out/", "ERROR") and not qlog.has("<descriptor", "ERROR")


def test_the_default_snapshot_folder_is_held_by_one_analysis(built, tmp_path, monkeypatch, qlog):
    """Without an output_dir the reports go to ./snapshot, which an analysis
    holds as it holds an output_dir: one that another holds is refused
    before anything is written."""
    from qelv.api.qelv_utils import OutputFolder

    q, sample = built
    monkeypatch.chdir(tmp_path)
    with OutputFolder("snapshot") as other:
        assert other.hold()
        assert q.accuracy_analysis([sample], None, None) == -1
        assert qlog.has("The output_dir './snapshot' is being written by another accuracy analysis", "ERROR")
        assert os.listdir("snapshot") == []
    assert q.accuracy_analysis([sample], None, None) == 0
    assert "error_analysis.txt" in os.listdir("snapshot")


@pytest.mark.parametrize("stem, dump, matches", [
    ("p1_shape_4", "002_MaxPool_p1_shape_4_shape_1_4_4_4_float.npy", True),
    ("p1", "002_MaxPool_p1_shape_4_shape_1_4_4_4_float.npy", False),
    ("c1", "001_Conv;Relu_c1_shape_1_4_8_8_float.npy", True),
    ("in_shape", "000_InputOperator_uint8_in_shape_shape_1_3_8_8_float.npy", True),
    ("in", "000_InputOperator_uint8_in_shape_shape_1_3_8_8_float.npy", False),
])
def test_a_dump_names_its_tensor_up_to_the_last_shape(stem, dump, matches):
    # The board's dumps (the 8-bit input operator's too) and the compiler's
    # name their tensor between the operator type and the last "_shape".
    assert aa.runtime_match(stem, dump) is matches
    if "InputOperator_uint8" not in dump:
        assert aa.compiler_match(stem, dump) is matches


def test_an_analysis_given_too_few_inputs_names_the_input_it_lacks():
    from types import SimpleNamespace

    attrs = {name: {"idx": i, "shape": [1, 3, 4, 4], "layout": "nchw", "rgb2bgr": False, "is_output": False}
             for i, name in enumerate(("a", "b"))}
    base = SimpleNamespace(inputs_meta={"attrs": attrs}, ir=SimpleNamespace(inputs=["a", "b"], expand_batch_size=1))
    sample = np.zeros((1, 4, 4, 3), np.float32)
    with pytest.raises(ValueError, match=re.escape("The accuracy analysis got 1 inputs, but the model input 'b' is "
                                                   "input 1!")):
        aa._model_inputs(base, [sample])
    arrays, layouts = aa._model_inputs(base, [sample, sample])
    assert [a.shape for a in arrays] == [(1, 3, 4, 4)] * 2 and layouts == ["nchw", "nchw"]


@pytest.mark.parametrize("given", [1, 3])
def test_an_analysis_given_another_count_of_files_is_refused_before_it_starts(tmp_path, monkeypatch, qlog, given):
    """A model of two inputs given one file started the analysis, failed with
    "Catch exception when accuracy_analysis: IndexError(...)" and left its
    golden/ and simulator/ folders behind."""
    monkeypatch.chdir(tmp_path)
    m = h.make_model(h.make_graph(
        [h.make_node("Add", ["a", "b"], ["s"]), h.make_node("Relu", ["s"], ["y"])], "two",
        [h.make_tensor_value_info(n, T.FLOAT, [1, 8]) for n in ("a", "b")],
        [h.make_tensor_value_info("y", T.FLOAT, [1, 8])]), opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, "two.onnx")
    rng = np.random.default_rng(0)
    files = []
    for k in range(3):
        files.append(str(tmp_path / "x{}.npy".format(k)))
        np.save(files[-1], rng.uniform(-1, 1, (1, 8)).astype(np.float32))
    with open("ds.txt", "w") as f:
        f.write("{} {}\n{} {}\n".format(files[0], files[1], files[1], files[2]))
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx("two.onnx") == 0
        assert q.build(do_quantization=True, dataset="ds.txt") == 0
        before = sorted(os.listdir(tmp_path))
        for target in (None, "compiler"):
            assert q.accuracy_analysis(files[:given], "out", target, None) == -1
            assert qlog.lines("ERROR")[-1] == ("accuracy_analysis: The model has 2 input(s) ('a', 'b'), but "
                                               "accuracy_analysis was given {} input file(s)!".format(given))
        assert sorted(os.listdir(tmp_path)) == before
        assert q.accuracy_analysis(files[:2], "out", "compiler", None) == 0
        assert os.path.isfile("out/error_analysis.txt")
    finally:
        q.release()


def test_a_tuple_of_inputs_is_taken_as_the_list_of_them(built, tmp_path, monkeypatch):
    q, sample = built
    monkeypatch.chdir(tmp_path)
    assert q.accuracy_analysis((sample,), "o", None, None) == 0
    assert os.path.isfile("o/error_analysis.txt")


def test_refusals_and_a_failing_stage(built, tmp_path, monkeypatch, qlog):
    q, sample = built
    monkeypatch.chdir(tmp_path)
    for inputs in (sample, None):
        assert q.accuracy_analysis(inputs, "o", None, None) == -1
        assert qlog.has("Invalid type of inputs: {} is {}, where accuracy_analysis's inputs takes a list!".format(
            repr(inputs), "a text (str)" if inputs else "None"), "ERROR")
    assert q.accuracy_analysis([], "o", None, None) == -1
    assert qlog.count("Please set inputs!  e.g. inputs=['xxx.jpg'] or inputs=['xxx.npy']", "ERROR") == 1
    assert q.accuracy_analysis([sample], "", "compiler", None) == -1
    assert qlog.has("Please set output_dir!", "ERROR")
    # A target it does not take is refused before the simulator's analysis
    # runs: nothing is written.
    # (zq1530s is config's name of zq1530, not a board's.)
    for target in ("abc", "compilr", "zq1530s"):
        assert q.accuracy_analysis([sample], "o", target, None) == -1
        assert qlog.has("Invalid target '{}'! accuracy_analysis's target takes None, 'zq1410', 'zq1420', 'zq1530', "
                        "'zv0710', 'zv0720' or 'compiler'.".format(target), "ERROR")
    assert not os.path.exists("o")
    assert q.accuracy_analysis([str(tmp_path / "missing.npy")], "p", None, None) == -1
    assert qlog.has("Catch exception when accuracy_analysis:", "DEBUG")
    # An output folder that cannot be made: the refusal names the path that failed.
    open("plain", "w").close()
    for output_dir, failed in [("plain/out", "plain/out"), ("/proc/no-such/out", "/proc/no-such")]:
        assert q.accuracy_analysis([sample], output_dir, None, None) == -1
        assert qlog.lines("ERROR")[-1] == "accuracy_analysis: The output_dir '{}' cannot be made or opened: {}: " \
            "'{}'".format(output_dir, os.strerror(errno.ENOTDIR if "plain" in failed else errno.ENOENT), failed)
    # A quantisation-aware-trained model is analysed on a target only.
    monkeypatch.delenv("FULL_MODEL_TEST", raising=False)
    monkeypatch.setattr(q.qelv_base.ir, "qat", True)
    assert q.accuracy_analysis([sample], "q", None, None) == -1
    assert qlog.has("The QAT model need set 'target'!", "ERROR") and not os.path.exists("q")


def test_report_layout_and_whole_writes(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    aa.save_analysis_results({}, None)
    assert (tmp_path / "snapshot" / "error_analysis.txt").read_text() == "\nlayer_name\n\n" + "-" * 30 + "\n"
    assert (tmp_path / "snapshot" / "map_name_to_file.txt").read_text() == "layer_name" + "file_name\n" + "-" * 10 + "\n"
    err = {"conv1/Relu:0": {"runtime": {"simu_err": {"cosine": 0.9999}}}, "b": {"runtime": {"simu_err": {"cosine": -0.5}}}}
    aa.save_analysis_results(err, str(tmp_path / "qat"))
    lines = (tmp_path / "qat" / "error_analysis.txt").read_text().splitlines()
    assert lines[:3] == ["# runtime_error: calculate the runtime errors.",
                         "#              simu_err: errors between 'simulator' and 'runtime'.", ""]
    assert lines[5] == "-" * (17 + 45)
    assert lines[6] == "conv1/Relu:0" + " " * 5 + "0.999900  " and lines[7] == "b".ljust(17) + "-0.500000 "
    # A failing write leaves the earlier report whole and no stray file.
    before = (tmp_path / "qat" / "error_analysis.txt").read_bytes()
    with pytest.raises(KeyError):
        aa.save_analysis_results({"a": {"entire_error": {"cosine": 1.0}}}, str(tmp_path / "qat"))
    assert (tmp_path / "qat" / "error_analysis.txt").read_bytes() == before
    assert not [f for f in os.listdir(tmp_path / "qat") if f.endswith(".tmp")]


# --------------------------------------------------------------------------
# A board through the emulated device
# --------------------------------------------------------------------------

from doubles.board import EMULATED_DEVICE, adb, dbr, emulated_device, own_processes  # noqa: E402,F401


def _int8_dump_only(d):
    np.save(os.path.join(d, "003_Conv_c2_shape_1_4_4_4_int8.npy"), np.zeros(64, np.int8))


C2_DUMP = "003_Conv_c2_shape_1_4_4_4_float.npy"


def _c2_dump(values=None, header=None, keep=None):
    """A float dump of c2 (64 values): ``values`` in place of them, a header
    declaring the dimensions ``header``, or only its first ``keep`` bytes."""
    def write(d):
        path = os.path.join(d, C2_DUMP)
        np.save(path, np.zeros(64, np.float32) if values is None else values, allow_pickle=True)
        data = open(path, "rb").read()
        if header is not None:
            data = data.replace(b"(64,)", header.encode())
            data = data[:data.index(b"\n") - len(header) + 5] + data[data.index(b"\n"):]
        open(path, "wb").write(data[:keep])
    return write


@pytest.mark.parametrize("target, dumps, message", [
    # The compiler's host simulation failed before any dump, or dumped no
    # float tensor: the analysis fails naming the empty directory.
    ("compiler", None, "The compiler's host simulation left no tensor dumps in '{out}/compiler'"),
    ("compiler", _int8_dump_only, "The compiler's host simulation left no tensor dumps in '{out}/compiler'"),
    # The board gave no dump path, or its dumps hold no float tensor.
    ("ZQ1530", "no path", "Can not get runtime dump data: the board gave no dump path!"),
    ("ZQ1530", _int8_dump_only, "Can not get runtime dump data!"),
    ("ZQ1530", lambda d: None, "Can not get runtime dump data!"),
    ("ZQ1530", "no adb", "Can not get runtime dump data!"),
    # Damaged dumps are refused naming them, before any array is made of a
    # header's dimensions.
    ("ZQ1530", _c2_dump(keep=168), "The board dump '{out}/runtime/npy/" + C2_DUMP + "' cannot be read: its .npy "
                                   "header declares 64 elements of 4 bytes, but the file holds 40 bytes of data!"),
    ("ZQ1530", _c2_dump(header="(4000000000,)"), "cannot be read: its .npy header declares 4000000000 elements of 4 "
                                                 "bytes, but the file holds 256 bytes of data!"),
    ("ZQ1530", _c2_dump(np.array([None, 1.0], dtype=object)), "' cannot be read: its array holds elements of type "
                                                               "object, not real numbers"),
    ("ZQ1530", _c2_dump(np.zeros(10, np.float32)), "The dump '{out}/runtime/npy/" + C2_DUMP + "' holds 10 values, "
                                                   "but the tensor's snapshot '{out}/simulator/c2.txt' holds 64!"),
    ("compiler", _c2_dump(keep=140), "The compiler dump '{out}/compiler/" + C2_DUMP + "' cannot be read: its .npy "
                                     "header declares 64 elements of 4 bytes, but the file holds 12 bytes of data!"),
])
def test_a_target_that_leaves_no_float_dumps_fails_the_analysis(built, tmp_path, monkeypatch, adb, qlog, target,
                                                                dumps, message):
    q, sample = built
    base = q.qelv_base
    monkeypatch.chdir(tmp_path)
    if target == "compiler":
        def inference(**kwargs):
            if dumps is not None:
                dumps(base._compiler_dump_to)
        monkeypatch.setattr(base, "inference", inference)
    else:
        monkeypatch.setattr(base, "init_runtime", lambda **kwargs: 0)
        monkeypatch.setattr(base, "qelv_runtime", object())
        monkeypatch.setattr(base, "_release_qelv_runtime", lambda: None)
        monkeypatch.setattr(base, "inference", lambda **kwargs: None)
        monkeypatch.setattr(base, "_get_dump_path_on_devices",
                            lambda: None if dumps == "no path" else "/userdata/qelv_dump/npy")
        board_dir = tmp_path / "board"
        board_dir.mkdir()
        if callable(dumps):
            dumps(board_dir)
        adb.set(devices=["B1"], pull_from=str(board_dir))
        if dumps == "no adb":
            from qelv.api import qelv_platform
            monkeypatch.setattr(qelv_platform, "get_adb_path", lambda: None)
    out = tmp_path / "out"
    assert q.accuracy_analysis([sample], str(out), target, "B1") == -1
    assert qlog.has(message.format(out=out), "ERROR")
    assert not (out / "error_analysis.txt").exists()


def _board_dumps(d, sample):
    """What the board writes for the run: the float model's c2 (row-major)
    and p1 (stored column-major), the input as the 8-bit input operator
    gives it, and a dump that fits no naming rule."""
    model = onnx.load(str(os.path.join(os.path.dirname(sample), "net.onnx")))
    x = np.transpose(np.load(sample), (0, 3, 1, 2)).astype(np.float32)
    sess = ort_session(_exposed(model, ["c2", "p1"]).SerializeToString())
    vals = dict(zip([o.name for o in sess.get_outputs()], sess.run(None, {"x": x})))
    d.mkdir()
    np.save(d / "003_Conv_c2_shape_1_4_4_4_float.npy", vals["c2"])
    np.save(d / "002_MaxPool_p1_shape_1_4_4_4_float.npy", np.asfortranarray(vals["p1"]))
    np.save(d / "000_InputOperator_uint8_x_shape_1_3_8_8_float.npy", x)
    np.save(d / "009_Odd-Op_zz_shape_1_float.npy", np.zeros(1, np.float32))
    np.save(d / "003_Conv_c2_shape_1_4_4_4_int8.npy", np.zeros(64, np.int8))
    return vals


@pytest.mark.skipif(not os.path.exists(EMULATED_DEVICE), reason="the emulated device is not built")
@pytest.mark.parametrize("root, end", [("never", ""), ("argument", ""), ("environment", ""),
                                       # A dump path given with a closing "/" names the same directory.
                                       ("never", "/")])
def test_board_target_writes_only_into_output_dir(built, tmp_path, monkeypatch, emulated_device, adb, dbr, root,
                                                  end):
    q, sample = built
    reported = q.qelv_base._get_dump_path_on_devices
    monkeypatch.setattr(q.qelv_base, "_get_dump_path_on_devices", lambda: reported() + end)
    monkeypatch.delenv("QELV_EMULATED_FAIL", raising=False)
    monkeypatch.delenv("QELV_ADB_ROOT", raising=False)
    board_dir = tmp_path / "board"
    vals = _board_dumps(board_dir, sample)
    adb.set(devices=["B1"], pull_from=str(board_dir))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    out = tmp_path / "out"
    (out / "runtime" / "old").mkdir(parents=True)
    if root == "environment":
        monkeypatch.setenv("QELV_ADB_ROOT", "1")
    assert q.accuracy_analysis([sample], str(out), "ZQ1530", "B1", adb_root=root == "argument") == 0
    assert os.listdir(work) == [] and q.qelv_base.qelv_runtime is None
    calls = [c for c in adb.calls if c[:1] == ["-s"] and c[2:3] in (["root"], ["pull"])]
    pulls = [c for c in calls if c[2] == "pull"]
    assert len(pulls) == 1 and pulls[0][3].startswith("/userdata/qelv_dump/") and pulls[0][4] == str(out / "runtime")
    assert (["-s", "B1", "root"] in calls) == (root != "never")
    runtime = sorted(os.listdir(out / "runtime"))
    assert runtime == ["009_Odd-Op_zz_shape_1_float.txt", "c2.txt", "npy", "p1.txt", "x.txt"]
    np.testing.assert_allclose(np.genfromtxt(out / "runtime" / "p1.txt"), vals["p1"].ravel(), rtol=1e-6)
    lines = (out / "error_analysis.txt").read_text().splitlines()
    assert lines[3] == "# runtime_error: calculate the runtime errors."
    rows = {line.split()[0]: [float(v) for v in line.split()[1:]] for line in lines[10:]}
    for name in ("c2", "p1", "x"):
        entire, _, simu, golden = rows[name]
        # The board gave the float model's values: the same cosine as the
        # simulator's against them, none lost against the float model.
        assert golden == pytest.approx(1.0, abs=1e-6) and simu == pytest.approx(entire, abs=1e-5), name
    assert all(len(v) == 2 for k, v in rows.items() if k not in ("c2", "p1", "x"))



@pytest.mark.skipif(not os.path.exists(EMULATED_DEVICE), reason="the emulated device is not built")
def test_board_target_hung_adb_pull_is_stopped(built, tmp_path, monkeypatch, emulated_device, adb, dbr, qlog):
    from qelv.api import qelv_platform as qp

    q, sample = built
    monkeypatch.delenv("QELV_EMULATED_FAIL", raising=False)
    _board_dumps(tmp_path / "board", sample)
    adb.set(devices=["B1"], pull_from=str(tmp_path / "board"), hang="pull")
    monkeypatch.setattr(qp, "ADB_TRANSFER_TIMEOUT", 1)
    assert q.accuracy_analysis([sample], str(tmp_path / "out"), "ZQ1530", "B1") == -1
    assert qlog.has("adb did not answer within 1 s and was stopped: ")


class _Runtime:
    def __init__(self, built=True, fail=None, length=10, path="/d/0123456"):
        self.built, self.fail, self.length, self.path, self.asked = built, fail, length, path, []

    def get_graph_is_built(self):
        return self.built

    def build_graph(self, model):
        self.asked.append("build")
        if self.fail == "build":
            raise RuntimeError("no model")

    def get_dump_path_len(self):
        self.asked.append("len")
        if self.fail == "len":
            raise RuntimeError("Get dump path length failed. Error code: -1")
        return self.length

    def get_dump_path(self, n):
        self.asked.append("path")
        if self.fail == "path":
            raise RuntimeError("Get dump path failed. Error code: -2")
        return self.path


@pytest.mark.parametrize("rt, model, result, message, asked", [
    (_Runtime(path="/d/dumps/1"), b"m", "/d/dumps/1", None, ["len", "path"]),
    (_Runtime(), None, None, "QELV model is None", []),
    (_Runtime(built=False, fail="build"), b"", None, "Catch exception when init model!", ["build"]),
    (_Runtime(fail="len"), b"m", None, "Catch exception when getting dump path length.", ["len"]),
    (_Runtime(length=0), b"m", None, "Get dump path success, but detail is empty!", ["len"]),
    (_Runtime(fail="path"), b"m", None, "Catch exception when getting dump path.", ["len", "path"]),
    (_Runtime(path="/d/012345"), b"m", None, "Catch exception when getting dump path, len of dump_path 9 vs 10",
     ["len", "path"]),
])
def test_dump_path_query(qlog, rt, model, result, message, asked):
    from qelv.api.qelv_base import QELVBase

    base = QELVBase(None, False)
    base.qelv_model, base.qelv_runtime = model, rt
    assert base._get_dump_path_on_devices() == result
    assert rt.asked == asked
    assert (message is None and not qlog.lines("ERROR")) or qlog.has(message, "ERROR")


@pytest.mark.parametrize("count, n", [(3, aa.SUMMARY_ROWS), (aa.SUMMARY_ROWS, aa.SUMMARY_ROWS),
                                      (aa.SUMMARY_ROWS + 4, aa.SUMMARY_ROWS), (6, 4), (6, 1)])
def test_the_summary_ranks_the_n_lowest_cosines(count, n):
    # The ranking is NumPy's stable sort of the cosines, cut at n; an entry
    # without a cosine (NaN) is left out.
    rng = np.random.default_rng(count * 10 + n)
    cosines = rng.uniform(0.5, 1.0, count)
    errors = {"t{}".format(i): {"entire_error": {"cosine": float(c), "eculidean": float(i)}}
              for i, c in enumerate(cosines)}
    errors["nan"] = {"entire_error": {"cosine": float("nan")}}
    want = ["t{}".format(i) for i in np.argsort(cosines, kind="stable")[:n]]
    assert [r[0] for r in aa.worst_tensors(errors, n)] == want
    text = aa.summary_text(errors, n).splitlines()
    assert text[0].startswith("The {} tensors".format(len(want)))
    assert [line.split()[0] for line in text[2:]] == want


@pytest.mark.parametrize("entries, order", [
    # Without the simulator's figures a target's cosine against the float
    # model ranks a tensor, else its cosine against the simulator.
    ({"a": {"compiler": {"simu_err": {"cosine": 0.5}, "golden_err": {"cosine": 0.9}}},
      "b": {"compiler": {"simu_err": {"cosine": 0.9}, "golden_err": {"cosine": 0.7}}}}, ["b", "a"]),
    ({"a": {"runtime": {"simu_err": {"cosine": 0.8}}}, "b": {"runtime": {"simu_err": {"cosine": 0.6}}}}, ["b", "a"]),
    ({"a": {"entire_error": {"cosine": 0.95}, "compiler": {"golden_err": {"cosine": 0.1}}},
      "b": {"entire_error": {"cosine": 0.9}, "compiler": {"golden_err": {"cosine": 0.99}}}}, ["b", "a"]),
])
def test_the_ranking_takes_the_float_models_cosine_first(entries, order):
    assert [r[0] for r in aa.worst_tensors(entries)] == order


@pytest.mark.parametrize("target, label", [("compiler", "compiler"), ("runtime", "board")])
def test_a_comparison_that_some_tensors_lack_is_drawn_for_the_others(tmp_path, monkeypatch, target, label):
    # The cosine picture: one line per comparison over the tensors in the
    # report's order, NaN where a tensor lacks the comparison.
    from PIL import Image

    figures = []
    png = aa._png
    monkeypatch.setattr(aa, "_png", lambda fig: figures.append(fig) or png(fig))
    nan = float("nan")
    errors = {"a": {"entire_error": {"cosine": 0.9}, "per_layer_error": {"cosine": 0.95},
                    target: {"simu_err": {"cosine": 0.8}, "golden_err": {"cosine": 0.7}}},
              "b": {"entire_error": {"cosine": 0.5}, "per_layer_error": {"cosine": 0.6}},
              "c": {"entire_error": {"cosine": 0.99}, "per_layer_error": {"cosine": 0.98},
                    target: {"simu_err": {"cosine": 0.97}}}}
    want = {"entire": [0.9, 0.5, 0.99], "per_layer": [0.95, 0.6, 0.98], label + " vs simulator": [0.8, nan, 0.97],
            label + " vs golden": [0.7, nan, nan]}
    comps = dict(aa._comparisons(errors))
    assert list(comps) == list(want)
    aa.pictures(errors, str(tmp_path))
    (ax,) = figures[0].get_axes()
    assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "b", "c"]
    lines = {line.get_label(): line for line in ax.get_lines()}
    assert list(lines) == list(want)
    for name, values in want.items():
        np.testing.assert_array_equal(comps[name], values)
        np.testing.assert_array_equal(lines[name].get_xdata(), [0, 1, 2])
        np.testing.assert_array_equal(lines[name].get_ydata(), values)
    with Image.open(tmp_path / "error_analysis.png") as im:
        assert im.size == (600, 500)


@pytest.mark.parametrize("tensors, panels", [(1, 1), (4, 4), (6, 4)])
def test_the_worst_tensor_picture_shows_the_four_worst(tmp_path, monkeypatch, tensors, panels):
    from PIL import Image

    figures = []
    png = aa._png
    monkeypatch.setattr(aa, "_png", lambda fig: figures.append(fig) or png(fig))
    rng = np.random.default_rng(tensors)
    for d in ("golden", "simulator"):
        (tmp_path / d).mkdir()
    errors, golden = {}, {}
    for i in range(tensors):
        name = "t{}".format(i)
        g = golden[name] = rng.standard_normal(50).astype(np.float32)
        aa._save_text(str(tmp_path / "golden" / aa.text_name(name)), g)
        aa._save_text(str(tmp_path / "simulator" / aa.text_name(name)), 2 * g + 1)
        errors[name] = {"entire_error": {"cosine": 0.9 - 0.01 * i}}
    aa.pictures(errors, str(tmp_path))
    with Image.open(tmp_path / "worst_tensors.png") as im:
        # One panel of 4.5 inches at 100 dots an inch each.
        assert im.size == (450 * panels, 450)
    # Each panel, worst first, scatters the float values along its axis
    # labelled float and the simulated ones (2 x + 1 here) along the other.
    axes = figures[-1].get_axes()
    assert [ax.get_title().split("\n")[0] for ax in axes] == ["t{}".format(i) for i in range(tensors)][::-1][:panels]
    # The panels stand in one row, worst on the left, each as high as the
    # picture leaves room for (most of its height).
    boxes = [ax.get_position() for ax in axes]
    for box in boxes:
        assert (box.y0, box.height) == pytest.approx((boxes[0].y0, boxes[0].height))
        assert box.height > 0.6 and box.width < 1.0 / panels
    assert all(left.x1 < right.x0 for left, right in zip(boxes, boxes[1:]))
    for ax in axes:
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("float", "simulated")
        x, y = np.asarray(ax.collections[0].get_offsets(), dtype=np.float64).T
        np.testing.assert_allclose(x, golden[ax.get_title().split("\n")[0]], rtol=1e-6)
        np.testing.assert_allclose(y, 2 * x + 1, rtol=1e-6, atol=1e-6)


def test_the_worst_tensor_picture_of_a_large_tensor(tmp_path, monkeypatch):
    """A tensor of more than 20,000 values is sampled for its picture."""
    from PIL import Image
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(2)
    w = (rng.standard_normal((8, 3, 3, 3)) * 0.3).astype(np.float32)
    graph = h.make_graph([h.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1], name="conv")], "big",
                         [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 64, 64])],
                         [h.make_tensor_value_info("c", T.FLOAT, [1, 8, 64, 64])], [nh.from_array(w, "w")])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, "big.onnx")
    ds, _ = write_dataset(tmp_path, (1, 64, 64, 3), 2)
    q = QELV()
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx("big.onnx") == 0
        assert q.build(do_quantization=True, dataset=ds) == 0
        assert q.accuracy_analysis([str(tmp_path / "s0.npy")], "out", None, None) == 0
    finally:
        q.release()
    with Image.open(tmp_path / "out" / "worst_tensors.png") as im:
        pixels = np.asarray(im.convert("L"))
    # the scatter of the tensor's values draws on the white canvas
    assert pixels.min() < 128 < pixels.max()


def test_a_refused_input_gives_its_reason_without_a_traceback_at_error(built, tmp_path, monkeypatch, qlog):
    q, sample = built
    monkeypatch.chdir(tmp_path)
    bad = tmp_path / "bad.npy"
    bad.write_bytes(b"\x93NUMPY\x01\x00\x10\x00{'descr': 'xx'   \n")
    for inputs in ([str(bad)], [str(tmp_path / "missing.npy")]):
        assert q.accuracy_analysis(inputs, "o", None, None) == -1
    errors = qlog.lines("ERROR")
    assert qlog.count("Catch exception when accuracy_analysis:", "DEBUG") == 2
    assert not [t for t in errors if "Traceback" in t or t.lstrip().startswith("File \"")], errors
    # The traceback is in the debug log.
    assert any("Traceback (most recent call last)" in t for t in qlog.lines("DEBUG"))


_F32_MIN = np.finfo(np.float32).min
# (case, float values, simulated values, what the table's entire column says)
SAY_CASES = [
    ("a tensor the int8 steps wiped", [1.0, -2.0, 3.0, 0.5], [0.0, 0.0, 0.0, 0.0], "zeroed"),
    ("zeros on both sides", [0.0] * 4, [0.0] * 4, "zeros"),
    ("a causal mask's Add, float32's minimum beside float16's -inf",
     [_F32_MIN, _F32_MIN, _F32_MIN, _F32_MIN], [-np.inf, -np.inf, -65504.0, -np.inf], "mask"),
    ("a mask beside scores: the scores' cosine", [0.5, 1.0, _F32_MIN, _F32_MIN], [0.5, 1.0, -np.inf, -65504.0],
     "1.000000"),
    ("an overflow where the float model is finite", [1.0, 2.0, 3.0, 4.0], [1.0, np.inf, 3.0, np.nan], "inf/NaN"),
]


@pytest.mark.parametrize("golden, simulated, said", [c[1:] for c in SAY_CASES], ids=[c[0] for c in SAY_CASES])
def test_the_error_table_gives_a_number_or_a_word_that_says_what_the_tensor_is(golden, simulated, said):
    from qelv.api.simulator import _calc_err

    err = {}
    f = {"t": np.array(golden, np.float32)}
    q = {"t": np.array(simulated, np.float32)}
    _calc_err("t", f, q, q, err)
    table, _ = aa.report_texts(err)
    [row] = [line for line in table.splitlines() if line.startswith("t ")]
    assert row.split()[1:] == [said, said], table
    assert "nan" not in table


@pytest.mark.parametrize("reference, other", [
    # A mask's value on one side only is no mask: it counts, as NumPy's
    # cosine of the two counts it.
    ([-3.4e38, 1.0, 2.0], [5.0, 1.0, 2.0]),
    ([5.0, 1.0, 2.0], [-65504.0, 1.0, 2.0]),
    ([-1e31, 1.0, -2.0, 4.0], [3.0, 1.0, -2.0, -65000.0]),
])
def test_a_mask_value_on_one_side_only_counts_in_the_cosine(reference, other):
    u = np.asarray(reference, np.float64)
    v = np.asarray(other, np.float64)
    u, v = u / np.abs(u).max(), v / np.abs(v).max()
    want = float(u @ v / (np.linalg.norm(u) * np.linalg.norm(v)))
    got = aa.similarity(np.asarray(reference, np.float32), np.asarray(other, np.float32))
    assert got["cosine"] == pytest.approx(want, abs=1e-6), got


def test_dumps_moved_in_across_file_systems_are_the_regular_files_alone(tmp_path, monkeypatch):
    # Where the rename crosses file systems (EXDEV), the session's dumps are
    # copied in through descriptors: its regular files, never what a link
    # among them points to; the last run's folder is replaced.
    import errno

    from qelv.api.qelv_utils import OutputFolder

    source = tmp_path / "session"
    source.mkdir()
    (source / "a_float.npy").write_bytes(b"dump")
    (tmp_path / "secret").write_bytes(b"not a dump")
    os.symlink(tmp_path / "secret", source / "b_float.npy")
    out_dir = tmp_path / "out"
    (out_dir / "compiler").mkdir(parents=True)
    (out_dir / "compiler" / "old_float.npy").write_bytes(b"last run")
    renamed = []

    def rename(src, dst, **kw):
        renamed.append(src)
        raise OSError(errno.EXDEV, os.strerror(errno.EXDEV))

    monkeypatch.setattr(aa.os, "rename", rename)
    aa._move_in(OutputFolder.given(str(out_dir)), str(source), "compiler")
    monkeypatch.undo()
    assert renamed == [str(source)]
    assert sorted(os.listdir(out_dir / "compiler")) == ["a_float.npy"]
    assert (out_dir / "compiler" / "a_float.npy").read_bytes() == b"dump"
    assert not source.exists() and (tmp_path / "secret").read_bytes() == b"not a dump"
