"""Models whose weights lie in external data files (the ONNX standard's
``location``, ``offset`` and ``length``): the files are read once, at the
load, from the model's own folder, and the build uses what that read gave;
what cannot be read so is refused naming the tensor."""

import os
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import node_cases_road as road  # noqa: E402
from conftest import ort_options  # noqa: E402

RNG = np.random.default_rng(7)
X = RNG.standard_normal((1, 3, 8, 8)).astype(np.float32)
W = RNG.standard_normal((4, 3, 3, 3)).astype(np.float32)
B = RNG.standard_normal(4).astype(np.float32)


def _model(places):
    """A Conv of X by W and B, each kept outside the model as ``places``
    gives it: name -> [(key, value), ...] of its external data entries."""
    inits = []
    for name, values in (("w", W), ("b", B)):
        t = numpy_helper.from_array(values, name)
        t.ClearField("raw_data")
        t.data_location = TensorProto.EXTERNAL
        for k, v in places[name]:
            t.external_data.add(key=k, value=str(v))
        inits.append(t)
    g = helper.make_graph([helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1], name="conv")], "g",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, X.shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m


DATA = W.tobytes() + B.tobytes()


def _in_one_file(location):
    return {"w": [("location", location), ("offset", 0), ("length", W.nbytes)],
            "b": [("location", location), ("offset", W.nbytes), ("length", B.nbytes)]}


def _write(path, data=DATA):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def _save(folder, model):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "model.onnx")
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
    return path


def _onnx_runtime(model):
    options = ort_options()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    inline = onnx.ModelProto()
    inline.CopyFrom(model)
    for t in inline.graph.initializer:
        t.raw_data = {"w": W, "b": B}[t.name].tobytes()
        del t.external_data[:]
        t.data_location = TensorProto.DEFAULT
    return ort.InferenceSession(inline.SerializeToString(), options,
                                providers=["CPUExecutionProvider"]).run(None, {"x": X})[0]


def _build_and_run(path, int8, before_build=None):
    """(compiled output, simulated output) of the model file ``path`` built
    for zq1530, or the first error line of a load or build that failed."""
    from qelv import QELV

    with road._Captured() as captured:
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform="zq1530") == 0
            if q.load_onnx(path) != 0:
                return captured.why_of("load", None)
            if before_build:
                before_build()
            status = (q.build(do_quantization=True, dataset=road._calibration([X], os.path.dirname(path)))
                      if int8 else q.build(do_quantization=False))
            if status != 0:
                return captured.why_of("build", None)
            runs = road._host_runs(q, [X], captured)
        finally:
            q.release()
    return runs["compiler"], runs["simulator"]


def _expect_onnx_runtime(runs, want, int8):
    assert not isinstance(runs, str), runs
    bound = 0.03 * float(want.max() - want.min()) if int8 else 2e-3 * float(np.abs(want).max())
    for which, got in zip(("compiled", "simulated"), runs):
        assert not isinstance(got, str), (which, got)
        err = float(np.abs(np.asarray(got[0]).reshape(want.shape) - want).max())
        assert err <= bound, (which, err, bound)


def _fifo(folder):
    os.mkfifo(os.path.join(folder, "w.bin"))


def _folder(folder):
    os.makedirs(os.path.join(folder, "w.bin"))


def _link_out(folder):
    _write(os.path.join(folder, "..", "elsewhere", "w.bin"))
    os.symlink(os.path.join("..", "elsewhere", "w.bin"), os.path.join(folder, "w.bin"))


def _short(folder):
    _write(os.path.join(folder, "w.bin"), DATA[:-4])


def _outside(folder):
    _write(os.path.join(folder, "..", "w.bin"))


# What stands at (or is named by) the location -> the words of the refusal,
# which name the tensor. Each row trips one condition alone.
REFUSED = {
    "fifo": (_fifo, "w.bin", "The external data file 'w.bin' of tensor 'w' is a FIFO, not a regular file!"),
    "folder": (_folder, "w.bin", "The external data file 'w.bin' of tensor 'w' is a directory, not a regular file!"),
    "missing": (lambda folder: None, "w.bin", "The external data file 'w.bin' of tensor 'w' does not exist!"),
    "link_out_of_the_folder": (_link_out, "w.bin",
                               "The external data file 'w.bin' of tensor 'w' leads out of the model's folder"),
    "shorter_than_offset_and_length": (_short, "w.bin",
                                       "The external data of tensor 'b' is bytes 432 to 448 of 'w.bin', which holds "
                                       "444 bytes!"),
    "dot_dot": (_outside, "../w.bin", "The external data of tensor 'w' is named '../w.bin', which leaves the "
                                      "model's folder"),
    "absolute": (_outside, None, "The external data of tensor 'w' is named '/"),
    "no_location": (lambda folder: None, "", "The tensor 'w' keeps its data in an external file but names none!"),
    # A location of the model's that would print as a line of its own.
    "newline_in_location": (lambda folder: None, "w.bin\nE forged",
                            "The external data file 'w.bin\\nE forged' of tensor 'w' does not exist!"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_external_data_that_cannot_be_read_from_the_models_folder_is_refused_naming_the_tensor(case, tmp_path):
    make, location, words = REFUSED[case]
    folder = str(tmp_path / "model")
    os.makedirs(folder)
    make(folder)
    if location is None:
        location = os.path.abspath(os.path.join(folder, "..", "w.bin"))
    got = _build_and_run(_save(folder, _model(_in_one_file(location))), False)
    assert isinstance(got, str) and words in got, got


def _link_within(folder):
    _write(os.path.join(folder, "data", "weights.bin"))
    os.symlink(os.path.join("data", "weights.bin"), os.path.join(folder, "w.bin"))


# The sound neighbours: one file for both tensors, a file a tensor in a
# sub-folder, a link to a file of the folder, no offset or length given.
SOUND = {
    "one_file": (lambda folder: _write(os.path.join(folder, "w.bin")), _in_one_file("w.bin")),
    "a_file_each_in_a_sub_folder": (
        lambda folder: (_write(os.path.join(folder, "data", "w"), W.tobytes()),
                        _write(os.path.join(folder, "data", "b"), B.tobytes())),
        {"w": [("location", "data/w")], "b": [("location", "data/b"), ("offset", 0)]}),
    "a_link_within_the_folder": (_link_within, _in_one_file("w.bin")),
    "offsets_not_aligned": (
        lambda folder: _write(os.path.join(folder, "w.bin"), b"abc" + DATA),
        {"w": [("location", "w.bin"), ("offset", 3), ("length", W.nbytes)],
         "b": [("location", "w.bin"), ("offset", 3 + W.nbytes), ("length", B.nbytes)]}),
}


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("case", sorted(SOUND))
def test_external_data_of_the_models_folder_builds_and_computes_as_onnx_runtime(case, int8, tmp_path):
    make, places = SOUND[case]
    folder = str(tmp_path / "model")
    os.makedirs(folder)
    make(folder)
    model = _model(places)
    _expect_onnx_runtime(_build_and_run(_save(folder, model), int8), _onnx_runtime(model), int8)


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
def test_a_model_that_onnx_saved_with_external_data_builds_and_computes_as_onnx_runtime(int8, tmp_path):
    # The onnx package's own writer places the data (its locations, offsets
    # and alignment).
    model = _model(_in_one_file("unused"))
    for t in model.graph.initializer:
        t.raw_data = {"w": W, "b": B}[t.name].tobytes()
        del t.external_data[:]
        t.data_location = TensorProto.DEFAULT
    folder = tmp_path / "model"
    folder.mkdir()
    path = str(folder / "model.onnx")
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="weights.data",
                    size_threshold=0)
    saved = onnx.load(path, load_external_data=False)
    assert all(t.data_location == TensorProto.EXTERNAL for t in saved.graph.initializer)
    _expect_onnx_runtime(_build_and_run(path, int8), _onnx_runtime(model), int8)


@pytest.mark.parametrize("int8", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("replace", ["renamed_over", "written_in_place"])
def test_a_model_builds_from_the_external_data_read_at_its_load(replace, int8, tmp_path):
    # The data file is replaced by the negated weights after the load: the
    # build and both host runs compute the model as it was loaded.
    folder = str(tmp_path / "model")
    model = _model(_in_one_file("w.bin"))
    path = _save(folder, model)
    data_file = os.path.join(folder, "w.bin")
    _write(data_file)

    def swap():
        negated = (-np.frombuffer(DATA, np.float32)).tobytes()
        if replace == "renamed_over":
            _write(data_file + ".new", negated)
            os.replace(data_file + ".new", data_file)
        else:
            with open(data_file, "r+b") as f:
                f.write(negated)

    _expect_onnx_runtime(_build_and_run(path, int8, swap), _onnx_runtime(model), int8)


@pytest.mark.parametrize("case", ["one_file", "link_out_of_the_folder"])
def test_the_hybrid_steps_model_reads_its_external_data_through_the_same_door(case, tmp_path):
    # The model that the second hybrid step is given (its model_input).
    from qelv.api.qelv_base import _read_onnx

    folder = str(tmp_path / "model")
    os.makedirs(folder)
    (_link_out if case == "link_out_of_the_folder" else SOUND["one_file"][0])(folder)
    path = _save(folder, _model(_in_one_file("w.bin")))
    if case == "one_file":
        model = _read_onnx(path, "model_input file")
        assert [(t.name, t.raw_data, len(t.external_data)) for t in model.graph.initializer] == [
            ("w", W.tobytes(), 0), ("b", B.tobytes(), 0)]
    else:
        with pytest.raises(Exception, match="The model_input file '.*': The external data file 'w.bin' of tensor "
                                            "'w' leads out of the model's folder"):
            _read_onnx(path, "model_input file")
