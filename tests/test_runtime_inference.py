"""Running a built model through the public session: init_runtime chooses the
quantisation simulator, the compiler's host simulation or a board, and
inference checks the inputs and runs them there.

The board back-end is driven through a stand-in device runtime that records
what it is asked; the host back-ends run for real on a small CNN."""
import os
import sys
import threading

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from doubles import install_module, qlog  # noqa: E402,F401 - fixture
from qelv import QELV  # noqa: E402
from qelv.api import qelv_base as qb  # noqa: E402
from qelv.api.qelv_log import qelvLog  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def cnn_model(path, out_name="y", size=(8, 8)):
    """Conv(3->4, 3x3) + Relu + global average + Gemm(4->5)."""
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32) * 0.3, "w")
    b = numpy_helper.from_array(rng.standard_normal(4).astype(np.float32) * 0.1, "b")
    g = numpy_helper.from_array(rng.standard_normal((5, 4)).astype(np.float32), "g")
    gb = numpy_helper.from_array(rng.standard_normal(5).astype(np.float32) * 0.1, "gb")
    nodes = [
        helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1], name="conv"),
        helper.make_node("Relu", ["c"], ["r"], name="relu"),
        helper.make_node("GlobalAveragePool", ["r"], ["p"], name="pool"),
        helper.make_node("Flatten", ["p"], ["f"], name="flat"),
        helper.make_node("Gemm", ["f", "g", "gb"], [out_name], transB=1, name="fc"),
    ]
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, *size])],
                              [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, 5])], [w, b, g, gb])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)
    return path


def dataset(tmp_path, n=4, shape=(1, 8, 8, 3)):
    rng = np.random.default_rng(1)
    lines = []
    for i in range(n):
        name = "s{}.npy".format(i)
        np.save(tmp_path / name, rng.uniform(0, 255, shape).astype(np.float32))
        lines.append(name)
    (tmp_path / "data.txt").write_text("\n".join(lines) + "\n")
    return str(tmp_path / "data.txt")


def built(tmp_path, quantise=False, out_name="y", mean=(0, 0, 0), std=(1, 1, 1), size=(8, 8)):
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[list(mean)], std_values=[list(std)]) == 0
    assert q.load_onnx(cnn_model(str(tmp_path / "m.onnx"), out_name, size)) == 0
    ds = dataset(tmp_path, shape=(1, *size, 3)) if quantise else None
    assert q.build(do_quantization=quantise, dataset=ds) == 0
    return q


@pytest.fixture
def float_session(tmp_path):
    q = built(tmp_path)
    yield q
    q.release()


@pytest.fixture
def errors(monkeypatch):
    """The error and warning lines logged during the test."""
    lines = []
    for level in ("e", "w"):
        original = getattr(qelvLog, level)

        def record(msg, *args, _original=original, _level=level, **kwargs):
            lines.append((_level, str(msg)))
            return _original(msg, *args, **kwargs)
        monkeypatch.setattr(qelvLog, level, record)
    return lines


def logged(lines, text, level="e"):
    return any(lvl == level and text in msg for lvl, msg in lines)


def x_nchw(seed=2):
    return np.random.default_rng(seed).uniform(0, 255, (1, 3, 8, 8)).astype(np.float32)


def ort_reference(tmp_path, x):
    return ort_session(str(tmp_path / "m.onnx")).run(None, {"x": x})[0]


# --------------------------------------------------------------------------
# Choosing the back-end
# --------------------------------------------------------------------------

def test_nothing_runs_before_a_build_or_after_release(tmp_path, errors):
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530") == 0
    assert q.init_runtime() == -1 and logged(errors, "QELV model is None, please load & build model first!")
    assert q.inference([x_nchw()]) is None
    assert logged(errors, "The runtime has not been initialized, please call init_runtime first!")
    q.release()

    q = built(tmp_path)
    assert q.init_runtime() == 0
    q.release()
    errors.clear()
    assert q.inference([x_nchw()], "nchw") is None
    assert logged(errors, "The runtime has not been initialized, please call init_runtime first!")
    assert q.init_runtime(target="compiler") == -1


def test_host_targets_are_recorded(float_session, errors, qlog):
    """The host run the user asked for is said at the info level: it is no
    warning."""
    base = float_session.qelv_base
    assert float_session.init_runtime() == 0
    assert base.use_simulator == "onnx" and base.simulator is not None
    assert float_session.init_runtime(target="compiler") == 0
    assert base.use_simulator == "compiler" and base.simulator is not None
    assert qlog.has("Target is None, use simulator!", "INFO")
    assert qlog.has("Target is compiler, use compiler simulator!", "INFO")
    assert errors == []


@pytest.mark.parametrize("target, mask, message", [
    (None, 1, "The 'core_mask' not support in simulator!"),
    ("zq1410", 1, "The 'core_mask' not support in zq1410!"),
    ("compiler", 2, "The 'core_mask' not support in compiler!"),
    ("zq1530", 5, "The core_mask = 5 is invalid! valid values are in [0, 1, 2, 4, 3, 7]!"),
    ("Compiler", 0, "Invalid target 'Compiler'! It is None (the quantisation simulator on the host), 'compiler' (the "
     "compiled model on the compiler's CPU interpreter on the host) or the board of config.target_platform, "
     "'zq1530'."),
    ("compilr", 0, "Invalid target 'compilr'! It is None (the quantisation simulator on the host), 'compiler' (the "
     "compiled model on the compiler's CPU interpreter on the host) or the board of config.target_platform, "
     "'zq1530'."),
    ("zq1410", 0, "The 'target' is zq1410, but your config.target_platform is 'zq1530'!"),
])
def test_refused_targets(float_session, errors, qlog, target, mask, message):
    """A refusal is its one line; the step's own failure line goes to the
    debug log."""
    assert float_session.init_runtime(target=target, core_mask=mask) == -1
    assert [msg for lvl, msg in errors if lvl == "e"] == [message]
    assert qlog.has("Catch exception when init runtime!", "DEBUG")
    assert float_session.qelv_base.qelv_runtime is None


def test_board_target_without_a_device_runtime_is_refused(float_session, errors, monkeypatch):
    from qelv.api import qelv_runtime

    install_module(monkeypatch, "qelv.api.qelv_runtime", qelv_input_data_type=qelv_runtime.qelv_input_data_type,
                   qelv_input_data_format=qelv_runtime.qelv_input_data_format)
    assert float_session.init_runtime(target="ZQ1530s") == -1
    assert logged(errors, "The board target 'zq1530' is not available in this installation")
    assert float_session.qelv_base.use_simulator is None


# --------------------------------------------------------------------------
# The board back-end, through a stand-in device runtime
# --------------------------------------------------------------------------

class BoardRuntime:
    """Records the calls of the session; outputs come back as float32 arrays
    of a flat shape, as a device gives them."""
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.built = False
        self.target_soc = kwargs["target"].upper()
        BoardRuntime.made.append(self)

    def build_graph(self, qelv_model, load_model_in_npu=False):
        self.calls.append(("build_graph", qelv_model, load_model_in_npu))
        self.built = True
        return 0

    def get_graph_is_built(self):
        return self.built

    def set_inputs(self, inputs, data_format=None, inputs_pass_through=None, eval_perf=False):
        self.calls.append(("set_inputs", [a.shape for a in inputs], list(data_format), inputs_pass_through))

    def run(self, get_frame_id=False):
        self.calls.append(("run", get_frame_id))
        return (0, 7) if get_frame_id else 0

    def get_outputs(self, get_frame_id=False):
        out = [np.linspace(-1, 1, 5, dtype=np.float32)]
        return out + [6] if get_frame_id else out

    def release(self):
        self.calls.append(("release",))


@pytest.fixture
def board(monkeypatch):
    from qelv.api import qelv_runtime

    BoardRuntime.made.clear()
    monkeypatch.setattr(qelv_runtime, "QELVRuntime", BoardRuntime, raising=False)
    return BoardRuntime.made


def test_board_runtime_is_made_and_built(float_session, board, errors):
    base = float_session.qelv_base
    assert float_session.init_runtime(target="zq1530", device_id="0123", perf_debug=True, core_mask=3) == 0
    rt, = board
    assert rt.kwargs == {"root_dir": base.root_dir, "target": "zq1530", "target_sub_class": None,
                         "device_id": "0123", "perf_debug": True, "eval_memory": False, "async_mode": False,
                         "core_mask": 3, "dump": False, "dump_type": "int8"}
    assert rt.calls == [("build_graph", base.qelv_model, False)]
    assert logged(errors, "Flag perf_debug has been set", "w") and base.use_simulator is None
    # A second board choice releases the first runtime before making one.
    assert float_session.init_runtime(target="zq1530") == 0
    assert board[0].calls[-1] == ("release",) and base.qelv_runtime is board[1]
    float_session.release()
    assert board[1].calls[-1] == ("release",)


def test_board_inference_sends_nhwc_and_converts_outputs(float_session, board, errors):
    base = float_session.qelv_base
    assert float_session.init_runtime(target="zq1530") == 0
    rt = board[0]
    rt.built = False  # the build of init_runtime is redone by the first inference
    fmt = ["nchw"]
    outs = float_session.inference([x_nchw()], fmt, get_frame_id=True)
    assert logged(errors, "We need do some initial work", "w")
    assert rt.calls[1:] == [("build_graph", base.qelv_model, False), ("set_inputs", [(1, 8, 8, 3)], ["nhwc"], [0]),
                            ("run", True)]
    assert fmt == ["nhwc"]
    # The output is in the table: the recorded shape and element type.
    assert outs[0].shape == (1, 5) and outs[0].dtype == np.float32 and outs[1:] == [6, 7]


# --------------------------------------------------------------------------
# Input checks (every back-end)
# --------------------------------------------------------------------------

@pytest.mark.parametrize("inputs, data_format, pass_through, message", [
    (None, None, None, "Inputs are invalid!"),
    ({"x": 1}, None, None, "Invalid type of inputs: {'x': 1} is a dict, where inference's inputs takes a list, a "
                           "NumPy array or None!"),
    # NumPy's print form of an array in a dict is joined into the one line.
    ({"x": np.zeros((2, 2), np.float32)}, None, None,
     "Invalid type of inputs: {'x': array([[0., 0.], [0., 0.]], dtype=float32)} is a dict, where inference's inputs "
     "takes a list, a NumPy array or None!"),
    ([], None, None, "Inputs are invalid!"),
    ([np.zeros((1, 3, 8, 8))], "nchw", None, "Unsupport inputs[0].dtype: float64 (inference takes arrays of "
                                             "float32, float16, int8, uint8, int16, uint16, int32, uint32, int64, "
                                             "bool); give inputs[0].astype(np.float32)."),
    ((np.zeros((1, 3, 8, 8)),), "nchw", None, "Unsupport inputs[0].dtype: float64 (inference takes arrays of "),
    ([np.zeros((0, 3), np.float32)], "nchw", None, "Size of inputs[0] is invalid!"),
    ([[1.0, 2.0]], "nchw", None, "Type of inputs[0] is not np.ndarray! It is a list: give np.asarray(inputs[0], "
                                 "np.float32)."),
    ([None], "nchw", None, "Size of inputs[0] is invalid!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "NHWC", None, "Unsupport data format: NHWC"),
    ([np.zeros((1, 3, 8, 8), np.float32)], ["nchw", "nchw"], None,
     "The lengths of data_format and inputs are not equal."),
    ([np.zeros((1, 3, 8, 8), np.float32)], [], None, "The lengths of data_format and inputs are not equal."),
    ([np.zeros((1, 3, 8, 8), np.float32)], ["nc"], None, "Unsupport data format: nc"),
    ([np.zeros((1, 3, 8, 8), np.float32)], 3, None,
     "Invalid type of data_format: 3 is an integer (int), where inference's data_format takes a text, a list or "
     "None!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], [["nchw"]], None,
     "Invalid type of data_format[0]: ['nchw'] is a list (list), where an entry of inference's data_format takes a "
     "text!"),
    # A long value is shown cut, with its size.
    ([np.zeros((1, 3, 8, 8), np.float32)], "n" * 10 ** 6, None,
     "Unsupport data format: " + "n" * 300 + "... (a text of 1000000 characters) (expected 'nchw'"),
    ([np.zeros((1, 3, 8, 8), np.float32)], [["nchw"] * 10 ** 6], None,
     "Invalid type of data_format[0]: [" + "'nchw', " * 37 + "'nc... (a list of 1000000 items) is a list (list)"),
    ([np.zeros((2, 3, 8, 8), np.float32)], "nchw", None,
     "The shape of inputs[0] is [2, 3, 8, 8], but the model input 'x' takes [1, 3, 8, 8] (nchw)!"),
    ([np.zeros((1, 1, 3, 8, 8), np.float32)], "nchw", None,
     "The shape of inputs[0] is [1, 1, 3, 8, 8], but the model input 'x' takes [1, 3, 8, 8] (nchw)!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", [0, 0],
     "The lengths of inputs_pass_through and inputs are not equal."),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", [],
     "The lengths of inputs_pass_through and inputs are not equal."),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", "1",
     "Invalid type of inputs_pass_through: '1' is a text (str), where inference's inputs_pass_through takes a list, "
     "a NumPy array or None!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", 1,
     "Invalid type of inputs_pass_through: 1 is an integer (int), where inference's inputs_pass_through takes"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", [2],
     "Invalid inputs_pass_through[0] 2! An entry of inference's inputs_pass_through takes 0 or 1."),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", [0.5],
     "Invalid type of inputs_pass_through[0]: 0.5 is a number (float), where an entry of inference's "
     "inputs_pass_through takes True or False or an integer!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", ["1"],
     "Invalid type of inputs_pass_through[0]: '1' is a text (str), where an entry of inference's inputs_pass_through "
     "takes True or False or an integer!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nchw", np.zeros((1, 1), np.int64),
     "The inputs_pass_through array([[0]]) must be a list of flags 0 or 1, one per input!"),
    ([np.zeros((1, 3, 8, 8), np.float32)] * 2, "nchw", None, "The model has 1 input(s) ('x'), but 2 were given!"),
    ([np.zeros((1, 3, 8, 8), np.float32)], "nhwc", None,
     "The shape of inputs[0] is [1, 3, 8, 8], but the model input 'x' takes [1, 8, 8, 3] (nhwc)!"),
    ([np.zeros((1, 3, 4, 4), np.float32)], "nchw", None,
     "The shape of inputs[0] is [1, 3, 4, 4], but the model input 'x' takes [1, 3, 8, 8] (nchw)!"),
])
@pytest.mark.parametrize("target", [None, "compiler"])
def test_bad_inputs_are_refused(float_session, errors, target, inputs, data_format, pass_through, message):
    assert float_session.init_runtime(target=target) == 0
    assert float_session.inference(inputs, data_format, pass_through) is None
    assert logged(errors, message)


@pytest.mark.parametrize("target", [None, "compiler"])
def test_the_frame_id_flag_is_a_flag_and_layouts_may_be_a_tuple(float_session, errors, target):
    x = np.zeros((1, 3, 8, 8), np.float32)
    assert float_session.init_runtime(target=target) == 0
    assert float_session.inference([x], "nchw", get_frame_id="False") is None
    assert logged(errors, "Invalid type of get_frame_id: 'False' is a text (str), where inference's get_frame_id "
                          "takes True or False!")
    assert len(float_session.inference([x], ("nchw",), get_frame_id=np.bool_(False))) == 1


@pytest.mark.parametrize("target", [None, "compiler"])
def test_the_shape_check_keeps_height_and_width_apart(tmp_path, errors, target):
    """A model input of 6 x 10: NHWC arrays are [1, 6, 10, 3] (run, as ONNX
    Runtime runs the NCHW array), never [1, 10, 6, 3]; NCHW ones [1, 3, 6, 10]."""
    q = built(tmp_path, size=(6, 10))
    try:
        assert q.init_runtime(target=target) == 0
        x = np.random.default_rng(4).uniform(0, 255, (1, 3, 6, 10)).astype(np.float32)
        out = q.inference([np.ascontiguousarray(x.transpose(0, 2, 3, 1))], "nhwc")
        assert out is not None, errors
        np.testing.assert_allclose(out[0], ort_reference(tmp_path, x), rtol=2e-2, atol=2e-2)
        assert q.inference([np.zeros((1, 10, 6, 3), np.float32)], "nhwc") is None
        assert logged(errors, "The shape of inputs[0] is [1, 10, 6, 3], but the model input 'x' takes "
                              "[1, 6, 10, 3] (nhwc)!")
        assert q.inference([np.zeros((1, 3, 10, 6), np.float32)], "nchw") is None
        assert logged(errors, "The shape of inputs[0] is [1, 3, 10, 6], but the model input 'x' takes "
                              "[1, 3, 6, 10] (nchw)!")
    finally:
        q.release()


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("shape", [[2, 6], [1, 4, 6], [1, 2, 3, 4, 5]], ids=["2-D", "3-D", "5-D"])
def test_an_input_of_other_than_four_axes_is_taken_as_it_is_in_either_layout(tmp_path, errors, target, shape):
    """Only a 4-D input has an NHWC form: a Relu of a 2-, 3- or 5-D input runs
    the array as given in the default layout and in "nchw" (the float16
    Relu of NumPy's float16 rounding), and an array of two axes swapped is
    refused naming the model's shape."""
    g = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "r",
                          [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, str(tmp_path / "m.onnx"))
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]]) == 0
    assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
    assert q.build(do_quantization=False) == 0
    try:
        assert q.init_runtime(target=target) == 0
        x = np.random.default_rng(6).standard_normal(shape).astype(np.float32)
        want = np.maximum(x.astype(np.float16).astype(np.float32), 0)
        for layout in (None, "nhwc", "nchw"):
            out = q.inference([x], layout)
            assert out is not None, (layout, errors)
            np.testing.assert_array_equal(out[0].reshape(shape), want)
        swapped = np.ascontiguousarray(np.swapaxes(x, -1, -2))
        assert q.inference([swapped]) is None
        # No layout after the shape: only an input of four axes has one.
        assert logged(errors, "The shape of inputs[0] is {}, but the model input 'x' takes {}!".format(
            list(swapped.shape), shape))
    finally:
        q.release()


@pytest.mark.parametrize("target", [None, "compiler"])
def test_an_expanded_batch_takes_one_sample_or_the_whole_batch_of_its_shape(tmp_path, errors, target):
    """A model built for a batch of 2 takes [2, 3, 8, 8] and one sample
    [1, 3, 8, 8] (repeated: every row of the output is ONNX Runtime's of the
    sample), in either layout; one sample or a batch whose channels, rows or
    columns differ, and a batch of another size, are refused by their shape."""
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    assert q.load_onnx(cnn_model(str(tmp_path / "m.onnx"))) == 0
    assert q.build(do_quantization=False, expand_batch_size=2) == 0
    try:
        assert q.init_runtime(target=target) == 0
        x = x_nchw()
        for given, fmt in ((x, "nchw"), (np.ascontiguousarray(x.transpose(0, 2, 3, 1)), "nhwc")):
            out = q.inference([given], fmt)
            assert out is not None, errors
            np.testing.assert_allclose(out[0], np.repeat(ort_reference(tmp_path, x), 2, axis=0), rtol=2e-2, atol=2e-2)
        assert q.inference([np.concatenate([x, x])], "nchw") is not None, errors
        for shape, fmt in (((1, 4, 8, 8), "nchw"), ((1, 3, 8, 9), "nchw"), ((1, 3, 9, 8), "nchw"),
                           ((2, 4, 8, 8), "nchw"), ((3, 3, 8, 8), "nchw"), ((1, 8, 8, 4), "nhwc")):
            assert q.inference([np.zeros(shape, np.float32)], fmt) is None, shape
            want = [2, 3, 8, 8] if fmt == "nchw" else [2, 8, 8, 3]
            assert logged(errors, "The shape of inputs[0] is {}, but the model input 'x' takes {} ({})!".format(
                list(shape), want, fmt)), shape
    finally:
        q.release()


@pytest.mark.parametrize("target", [None, "compiler"])
def test_the_input_count_is_checked_both_ways(tmp_path, errors, target):
    """A model of two inputs a, b (y = a + 2 b) refuses one array and three
    arrays by their count, naming its inputs, and runs two as ONNX Runtime
    does."""
    nodes = [helper.make_node("Mul", ["b", "two"], ["t"]), helper.make_node("Add", ["a", "t"], ["y"])]
    graph = helper.make_graph(
        nodes, "two", [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, 8, 8]) for n in "ab"],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 8, 8])],
        [numpy_helper.from_array(np.array(2.0, np.float32), "two")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(tmp_path / "two.onnx"))
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]] * 2, std_values=[[1, 1, 1]] * 2) == 0
    assert q.load_onnx(str(tmp_path / "two.onnx")) == 0
    assert q.build(do_quantization=False) == 0
    try:
        assert q.init_runtime(target=target) == 0
        a, b = x_nchw(5), x_nchw(6)
        for given in ([a], [a, b, b]):
            errors.clear()
            assert q.inference(given, "nchw") is None
            assert logged(errors, "The model has 2 input(s) ('a', 'b'), but {} were given!".format(len(given))), errors
        out = q.inference([a, b], "nchw")
        assert out is not None, errors
        want = ort_session(str(tmp_path / "two.onnx")).run(None, {"a": a, "b": b})[0]
        np.testing.assert_allclose(out[0].reshape(want.shape), want, rtol=2e-2, atol=2e-2)
    finally:
        q.release()


def test_pass_through_flags_in_any_integer_or_truth_form(float_session, errors):
    """A tuple or a NumPy array of flags, and flags that are NumPy integers
    or truth values, are the list of ints the board runtime takes too."""
    assert float_session.init_runtime() == 0
    x = x_nchw()
    for flag in (0, 1):
        want = float_session.inference([x], "nchw", [flag])
        assert want is not None
        for flags in ((flag,), np.array([flag]), [np.int64(flag)], [bool(flag)], [np.bool_(flag)],
                      np.array([flag], bool)):
            got = float_session.inference([x], "nchw", flags)
            assert got is not None, (flags, errors)
            np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("target, where", [(None, "quantisation simulator"),
                                           ("compiler", "compiler's host simulation")])
def test_a_back_end_raising_is_a_failed_call(float_session, errors, monkeypatch, target, where):
    """The simulator's reference session raises on a pass-through NHWC array
    (handed on as given to its NCHW layer), the compiler binding raises here:
    either call fails with the reason logged instead of raising."""
    assert float_session.init_runtime(target=target) == 0
    x = np.ascontiguousarray(x_nchw().transpose(0, 2, 3, 1))
    if target == "compiler":
        def refuse():
            raise RuntimeError("refused")
        monkeypatch.setattr(float_session.qelv_base, "_import_compiler", refuse)
    assert float_session.inference([x], "nhwc", [1]) is None
    # The step's own line is an error after a failure no check foresaw (the
    # binding's); after the simulator's refusal, that one line says it.
    assert logged(errors, "Catch exception when running inference on the {}!".format(where)) == (target == "compiler")
    if target is None:
        # The simulator names the input the array cannot be.
        assert logged(errors, "The inputs[0] is passed through with the shape [1, 8, 8, 3], but the quantisation "
                              "simulator hands it as it is to the model input 'x', which takes [1, 3, 8, 8]!")


@pytest.mark.parametrize("target", [None, "compiler"])
def test_a_single_array_is_taken_as_a_list(float_session, errors, tmp_path, target):
    assert float_session.init_runtime(target=target) == 0
    x = x_nchw()
    out = float_session.inference(x[0], "nchw")  # one sample without its batch axis
    assert logged(errors, "Inputs should be placed in a list", "w")
    np.testing.assert_allclose(out[0], ort_reference(tmp_path, x), rtol=2e-2, atol=2e-2)
    # A tuple of arrays is a list of them: taken without a word.
    errors.clear()
    out = float_session.inference((x,), "nchw")
    assert out is not None and not logged(errors, "Inputs should be placed in a list", "w"), errors
    np.testing.assert_allclose(out[0], ort_reference(tmp_path, x), rtol=2e-2, atol=2e-2)


# --------------------------------------------------------------------------
# The host back-ends on the float build
# --------------------------------------------------------------------------

@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
def test_float_build_gives_onnx_runtime_outputs(float_session, tmp_path, target, layout):
    assert float_session.init_runtime(target=target) == 0
    x = x_nchw()
    given = x if layout == "nchw" else np.ascontiguousarray(x.transpose(0, 2, 3, 1))
    out = float_session.inference([given], layout)
    ref = ort_reference(tmp_path, x)
    assert len(out) == 1 and out[0].shape == ref.shape and out[0].dtype == np.float32
    # Float16 activations and weights.
    np.testing.assert_allclose(out[0], ref, rtol=1e-2, atol=2e-2 * np.abs(ref).max())


@pytest.mark.parametrize("target", [None, "compiler"])
@pytest.mark.parametrize("layout", ["nchw", "nhwc"])
def test_a_three_dimensional_input_is_taken_as_it_is_in_either_layout(tmp_path, target, layout):
    """A (1, 5, 8) input has no NHWC form: both layouts hand it over unchanged
    (the compiler target once asked for [5, 8, 1] under "nchw")."""
    rng = np.random.default_rng(3)
    w = numpy_helper.from_array(rng.standard_normal((8, 6)).astype(np.float32), "w")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Relu", ["m"], ["y"])], "mm",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 5, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 5, 6])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "mm.onnx")
    onnx.save(model, path)
    q = QELV(verbose=False)
    assert q.config(target_platform="zq1530") == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=False) == 0
    try:
        assert q.init_runtime(target=target) == 0
        x = rng.standard_normal((1, 5, 8)).astype(np.float32)
        out = q.inference([x], layout)
        ref = ort_session(path).run(None, {"x": x})[0]
        assert out is not None and out[0].shape == ref.shape
        np.testing.assert_allclose(out[0], ref, rtol=1e-2, atol=1e-2 * np.abs(ref).max())
    finally:
        q.release()


def test_compiler_outputs_whatever_the_log_level_and_never_stale(float_session, tmp_path, monkeypatch):
    base = float_session.qelv_base
    assert float_session.init_runtime(target="compiler") == 0
    for level in ("ERROR", "0", "INFO"):
        monkeypatch.setenv("QELV_LOG_LEVEL", level)
        x = x_nchw(seed=len(level))
        out = float_session.inference([x], "nchw")
        np.testing.assert_allclose(out[0], ort_reference(tmp_path, x), rtol=1e-2, atol=0.5)
    # Each call's dumps went to a directory of its own, removed after reading.
    assert [d for d in os.listdir(base.temp_dir.name) if d.startswith("simulator_")] == []


def test_compiler_dumps_copied_with_dump_q(float_session, tmp_path, monkeypatch):
    monkeypatch.setenv("DUMP_Q", "1")
    assert float_session.init_runtime(target="compiler") == 0
    x = x_nchw()
    view = x.transpose(0, 1, 3, 2)  # not contiguous: replaced in the caller's list
    inputs = [view]
    out = float_session.inference(inputs, "nchw")
    assert inputs[0] is not view and inputs[0].flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(np.load("dump_q/input.npy"), view)
    dumps = os.listdir("dump_q/compiler_simulator")
    assert any(f.startswith(tuple("0123456789")) and "_OutputOperator_y_shape" in f for f in dumps), dumps
    assert out[0].shape == (1, 5)


def test_output_names_the_dump_files_spell_differently(tmp_path):
    """'/', '.', ':' and ';' of an output name are spelled '_' in the dump
    files; the reader asks the compiler library how."""
    q = built(tmp_path, out_name="head/fc.out:0;b")
    try:
        assert LIB.dump_name("head/fc.out:0;b") == "head_fc_out_0_b"
        assert q.init_runtime(target="compiler") == 0
        x = x_nchw()
        out = q.inference([x], "nchw")
        np.testing.assert_allclose(out[0], ort_reference(tmp_path, x), rtol=1e-2, atol=0.5)
    finally:
        q.release()


def _simulation_of(status):
    """A stand-in for libqelvc.Simulation whose runs return ``status`` and
    leave no dump."""
    return type("Simulation", (), {"run": lambda self, *a, **kw: status, "dumps": lambda self: [],
                                   "float16_overflow": lambda self: None})


def test_compiler_target_compiles_once(tmp_path):
    """Later calls run the compiled module of the first (the same outputs as
    a fresh compile of each input); another compile in between, or a change
    of the saved model, compiles again."""
    q = built(tmp_path)
    try:
        base = q.qelv_base
        assert q.init_runtime(target="compiler") == 0
        xs = [x_nchw(seed) for seed in range(3)]
        first = q.inference([xs[0]], "nchw")
        simulation = base._simulation[1]
        assert simulation.compiled
        later = [q.inference([x], "nchw")[0] for x in xs]
        assert base._simulation[1] is simulation and simulation.compiled
        np.testing.assert_array_equal(later[0], first[0])
        for x, out in zip(xs, later):
            fresh = QELV(verbose=False)
            # A session of its own compiles the model afresh (and lets go of
            # the compiled module of q, which compiles again on its next call).
            assert fresh.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
            assert fresh.load_onnx(str(tmp_path / "m.onnx")) == 0 and fresh.build(do_quantization=False) == 0
            assert fresh.init_runtime(target="compiler") == 0
            np.testing.assert_array_equal(fresh.inference([x], "nchw")[0], out)
            fresh.release()
            assert not simulation.compiled
            np.testing.assert_array_equal(q.inference([x], "nchw")[0], out)
            assert base._simulation[1] is simulation and simulation.compiled
        # The saved model changed: a new compile of it.
        saved = onnx.load(base.ir_model_path)
        for t in saved.graph.initializer:
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t) * 2, t.name))
        onnx.save(saved, base.ir_model_path)
        changed = q.inference([xs[0]], "nchw")[0]
        assert base._simulation[1] is not simulation and not np.array_equal(changed, later[0])
    finally:
        q.release()


def test_later_calls_of_an_int8_session_give_the_first_calls_bits(tmp_path):
    """From its second call on, a kept int8 module runs on the 16-bit blocks
    and the sums it kept of each weight, whose own buffer it let go: every
    later call gives the bits of the first call on the same input."""
    q = built(tmp_path, quantise=True)
    try:
        assert q.init_runtime(target="compiler") == 0
        xs = [x_nchw(seed) for seed in range(2)]
        first = [q.inference([x], "nchw")[0] for x in xs]
        for _ in range(3):
            for x, want in zip(xs, first):
                np.testing.assert_array_equal(q.inference([x], "nchw")[0], want)
        assert q.qelv_base._simulation[1].compiled
    finally:
        q.release()


def test_the_int8_kernel_stays_while_a_session_holds_weights_as_its_blocks(tmp_path):
    """A kept int8 module's weights live only in the blocks of the kernel that
    made them: another kernel (or the element loop, which reads the weights)
    is refused while the session lives, and its calls keep their bits."""
    import interpreter_support as S
    if S.INTERP is None:
        pytest.skip("libqelvc is not built")
    q = built(tmp_path, quantise=True)
    try:
        assert q.init_runtime(target="compiler") == 0
        x = x_nchw(0)
        first = q.inference([x], "nchw")[0]
        for _ in range(2):
            np.testing.assert_array_equal(q.inference([x], "nchw")[0], first)
        S.INTERP.set_int8_conv_kernel("tiled")
        for kernel in ("element_loop", "tiled_avx2", "tiled_plain"):
            with pytest.raises(RuntimeError, match="cannot change while a kept module"):
                S.INTERP.set_int8_conv_kernel(kernel)
            np.testing.assert_array_equal(q.inference([x], "nchw")[0], first)
    finally:
        q.release()
    import gc
    gc.collect()
    try:
        S.INTERP.set_int8_conv_kernel("element_loop")
    finally:
        S.INTERP.set_int8_conv_kernel("tiled")


def _rewrite_in_the_same_tick(base):
    """The saved model rewritten in place with other weights of the same size,
    its modification time put back (as a rewrite within one tick of the
    file system's clock leaves it)."""
    st = os.stat(base.ir_model_path)
    with open(base.ir_model_path, "rb") as f:
        data = f.read()
    weights = [numpy_helper.to_array(t) for t in onnx.load_from_string(data).graph.initializer]
    weights = [w for w in weights if w.dtype.kind == "f" and w.size > 8]
    assert weights and all(w.tobytes() in data for w in weights)
    for w in weights:
        data = data.replace(w.tobytes(), (w * 2).tobytes(), 1)
    with open(base.ir_model_path, "wb") as f:
        f.write(data)
    assert os.stat(base.ir_model_path).st_size == st.st_size
    os.utime(base.ir_model_path, ns=(st.st_atime_ns, st.st_mtime_ns))


def _other_means(base):
    for attr in base.inputs_meta["attrs"].values():
        if not attr["is_output"]:
            attr["mean"] = [0.5] * len(attr["mean"])


def _other_options(base):
    base.args.compress_weight = not base.args.compress_weight


def _failed_build_of_another_session(base, tmp_path):
    other = QELV(verbose=False)
    assert other.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
    broken = onnx.load(str(tmp_path / "m.onnx"))
    broken.graph.node[0].op_type = "NoSuchOperator"
    onnx.save(broken, str(tmp_path / "broken.onnx"))
    if other.load_onnx(str(tmp_path / "broken.onnx")) == 0:
        assert other.build(do_quantization=False) != 0
    other.release()


@pytest.mark.parametrize("change, compiles", [
    (lambda q, tmp: _rewrite_in_the_same_tick(q.qelv_base), True),
    (lambda q, tmp: _other_means(q.qelv_base), True),
    (lambda q, tmp: _other_options(q.qelv_base), True),
    # Refused before any compiler is made: the kept module stays good.
    (lambda q, tmp: _failed_build_of_another_session(q.qelv_base, tmp), False),
], ids=["model rewritten in the same tick", "normalisation", "options",
                           "failed build of another session"])
def test_compiler_target_compiles_again_after_a_change(tmp_path, change, compiles):
    """What changes the model, its settings or the compiler's process-wide
    state between two calls makes the second compile again: its outputs are
    those of a compile from scratch, never the kept module's."""
    q = built(tmp_path)
    try:
        base = q.qelv_base
        assert q.init_runtime(target="compiler") == 0
        x = x_nchw(1)
        q.inference([x], "nchw")
        kept = base._simulation[1]
        assert kept.compiled
        change(q, tmp_path)
        again = q.inference([x], "nchw")[0]
        if compiles:
            assert base._simulation[1] is not kept
        base._simulation = None
        np.testing.assert_array_equal(again, q.inference([x], "nchw")[0])
    finally:
        q.release()


def test_compiler_failure_is_reported(float_session, errors, monkeypatch):
    assert float_session.init_runtime(target="compiler") == 0
    monkeypatch.setattr(float_session.qelv_base, "_import_compiler",
                        lambda: type("Lib", (), {"Simulation": _simulation_of(1),
                                                 "last_errors": staticmethod(lambda: ["no kernel for X"]),
                                                 "Config": LIB.Config, "Normalize": LIB.Normalize})())
    assert float_session.inference([x_nchw()], "nchw") is None
    assert logged(errors, "qelvc.simulator fail!") and logged(errors, "qelvc: no kernel for X")


def test_a_missing_output_dump_is_a_failure(float_session, errors, monkeypatch):
    """An output the simulation left no file for fails the call instead of
    giving a shorter list."""
    assert float_session.init_runtime(target="compiler") == 0
    monkeypatch.setattr(float_session.qelv_base, "_import_compiler",
                        lambda: type("Lib", (), {"Simulation": _simulation_of(0),
                                                 "dump_name": staticmethod(LIB.dump_name),
                                                 "last_errors": staticmethod(lambda: []),
                                                 "Config": LIB.Config, "Normalize": LIB.Normalize})())
    assert float_session.inference([x_nchw()], "nchw") is None
    assert logged(errors, "The compiler's host simulation gave no result for the model output(s) 'y'!")


def test_inference_from_two_threads(float_session, tmp_path):
    for target in (None, "compiler"):
        assert float_session.init_runtime(target=target) == 0
        xs = [x_nchw(seed) for seed in range(4)]
        results = [None] * 4

        def run(i):
            results[i] = float_session.inference([xs[i]], "nchw")[0]

        threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(4):
            np.testing.assert_array_equal(results[i], float_session.inference([xs[i]], "nchw")[0])
        if target is None:
            assert len(float_session.qelv_base.simulator.sess_list) == len(float_session.qelv_base.ir.node)
            # One set of runs, covering every layer once, in order.
            units = float_session.qelv_base.simulator.units
            assert [u[0] for u in units] == [0] + [u[1] for u in units[:-1]]
            assert units[-1][1] == len(float_session.qelv_base.ir.node)


def test_debug_switches_of_the_compiler_target(float_session, monkeypatch, tmp_path):
    base = float_session.qelv_base
    assert float_session.init_runtime(target="compiler") == 0
    monkeypatch.setenv("FULL_MODEL_TEST", "1")
    monkeypatch.setattr(base, "check", True)
    monkeypatch.setattr(qb, "DEBUG_DISABLE_QELVC", True)
    x = x_nchw()
    # GEN_MODEL=1 at import: the inputs are saved, nothing is simulated.
    assert float_session.inference([x], "nchw") is None
    nhwc = x.transpose(0, 2, 3, 1)
    np.testing.assert_array_equal(np.load("qelvc_input_0.npy"), nhwc)
    np.testing.assert_array_equal(np.load("qelvc_input.npy"), nhwc)


def test_debug_cover_target(float_session, monkeypatch, errors):
    monkeypatch.setenv("DEBUG_COVER_TARGET", "compiler")
    assert float_session.init_runtime() == 0 and float_session.qelv_base.use_simulator == "compiler"
    monkeypatch.setenv("DEBUG_COVER_TARGET", "zq1410")
    assert float_session.init_runtime(target="compiler") == -1
    assert logged(errors, "The 'target' is zq1410, but your config.target_platform is 'zq1530'!")


# --------------------------------------------------------------------------
# An int8 build whose float16 Softmax input would overflow
# --------------------------------------------------------------------------

@pytest.mark.parametrize("gain, refused", [(1e3, False), (1e4, True)])
def test_int8_softmax_input_beyond_float16_is_refused_not_nan(tmp_path, errors, gain, refused):
    """The Softmax of an int8 build reads its input in float16: logits of up
    to about 7e3 give finite probabilities on both host back-ends, the most
    likely class ONNX Runtime's; logits beyond 65504 would become infinity
    there and every probability NaN, so the build refuses, naming the
    tensor."""
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array((rng.standard_normal((10, 48)) * gain).astype(np.float32), "w")
    nodes = [helper.make_node("Flatten", ["x"], ["f"], name="flat"),
             helper.make_node("Gemm", ["f", "w"], ["logits"], transB=1, name="fc"),
             helper.make_node("Softmax", ["logits"], ["y"], axis=1, name="soft")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(tmp_path / "m.onnx"))
    samples = []
    for i in range(2):
        samples.append(rng.standard_normal((1, 4, 4, 3)).astype(np.float32))
        np.save(tmp_path / "s{}.npy".format(i), samples[-1])
    (tmp_path / "data.txt").write_text("s0.npy\ns1.npy\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
        status = q.build(do_quantization=True, dataset=str(tmp_path / "data.txt"))
        if refused:
            assert status != 0
            # the tensor of the Gemm, as the rewrites into a convolution name it
            assert logged(errors, "The Softmax 'soft' reads 'fc") and \
                logged(errors, "above float16's largest value 65504")
            return
        assert status == 0
        x = np.transpose(samples[0], (0, 3, 1, 2))
        reference = ort_session(str(tmp_path / "m.onnx")).run(None, {"x": x})[0]
        for target in ("compiler", None):
            assert q.init_runtime(target=target) == 0
            (y,) = q.inference([x.copy()], "nchw")
            assert np.isfinite(y).all() and np.argmax(y) == np.argmax(reference)
    finally:
        q.release()


def test_a_simulator_that_a_new_set_up_replaces_is_freed_at_once(tmp_path):
    """The steps that a simulator keeps for its layers hold no reference to
    it: the one that a new ``init_runtime()`` replaces (and the last one, at
    ``release``) is freed there, with the cyclic collector off, while one
    that a caller (another thread, say) still holds runs on as it did."""
    import gc
    import weakref

    q = built(tmp_path, quantise=True)
    enabled = gc.isenabled()
    gc.disable()
    try:
        made = []
        for _ in range(3):
            assert q.init_runtime(target=None) == 0
            first = q.inference([x_nchw()], "nchw")
            made.append(weakref.ref(q.qelv_base.simulator))
        assert [m() is None for m in made] == [True, True, False]
        held = q.qelv_base.simulator
        assert q.init_runtime(target=None) == 0
        again = held.inference([x_nchw()], ["nchw"], [0])
        np.testing.assert_array_equal(again[0], first[0])
        del held
        q.release()
        assert made[-1]() is None
    finally:
        q.release()
        if enabled:
            gc.enable()


def test_the_settings_table_takes_the_layouts_the_runtime_codes():
    from qelv.api.qelv_runtime import qelv_input_data_format
    from qelv.api.settings_table import setting

    entry = setting("inference", "data_format")
    assert entry.values == entry.entries[1] == tuple(qelv_input_data_format)
