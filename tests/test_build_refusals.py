"""Builds of models that the compiled form cannot serve are refused, naming
what stops them, instead of returning 0 for a model that then gives nothing
back or fails at its first run."""

import logging
import re

import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h

from qelv import QELV

_ANSI = re.compile(r"\x1b\[[0-9;]*m")
X = h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4])


def save(tmp_path, nodes, outputs, inputs=(X,), name="m.onnx"):
    model = h.make_model(h.make_graph(nodes, "g", list(inputs), outputs), opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / name)
    onnx.save(model, path)
    return model, path


def session_run(path, log, build=True, verbose=False, platform="zq1530"):
    """(load status, build status or None, the error lines, the build's
    stages, the graph outputs left) of a float zq1530 (or ``platform``)
    session over ``path``."""
    q = QELV(verbose=verbose)
    try:
        assert q.config(target_platform=platform) == 0
        loaded = q.load_onnx(path)
        status = q.build(do_quantization=False) if build and loaded == 0 else None
        base = q.qelv_base
        stages = [s for s, _ in base.build_stages]
        left = [o.name for o in base.ir.model.graph.output] if base.ir is not None else []
    finally:
        q.release()
    errors = [_ANSI.sub("", line) for line in log.text(logging.ERROR).splitlines()]
    return loaded, status, errors, stages, left


def _const(name):
    return h.make_node("Constant", [], [name], value=h.make_tensor("v", T.FLOAT, [2], [1, 2]))


OUTPUT_CASES = [
    ("a constant alone", [_const("c")], [h.make_tensor_value_info("c", T.FLOAT, [2])], "'c'"),
    ("a Shape of fixed dimensions", [h.make_node("Shape", ["x"], ["s"])], [h.make_tensor_value_info("s", T.INT64, [4])],
     "'s'"),
    ("two constants", [_const("c"), h.make_node("Shape", ["x"], ["s"])],
     [h.make_tensor_value_info("c", T.FLOAT, [2]), h.make_tensor_value_info("s", T.INT64, [4])], "'c', 's'"),
]


@pytest.mark.parametrize("nodes,outputs,named", [c[1:] for c in OUTPUT_CASES], ids=[c[0] for c in OUTPUT_CASES])
def test_a_build_left_with_no_output_is_refused_naming_them(tmp_path, log, nodes, outputs, named):
    _, status, errors, _, left = session_run(save(tmp_path, nodes, outputs)[1], log)
    assert status == -1 and left == []
    refusal = next(line for line in errors if "No graph output is left" in line)
    assert named + " are" in refusal or named + " is" in refusal, refusal


def test_a_computed_output_beside_a_constant_one_builds_and_runs(tmp_path, log):
    # The constant output goes with its warning; the computed one stays.
    nodes = [h.make_node("Relu", ["x"], ["y"]), _const("c")]
    outputs = [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4]), h.make_tensor_value_info("c", T.FLOAT, [2])]
    _, status, _, _, left = session_run(save(tmp_path, nodes, outputs)[1], log)
    assert status == 0 and left == ["y"]


def _int(name, shape=(4,)):
    return h.make_tensor_value_info(name, T.INT64, list(shape))


SAMPLE_CASES = [
    ("Div", [h.make_node("Div", ["a", "b"], ["y"])], [_int("a"), _int("b")], [_int("y")]),
    ("Mod", [h.make_node("Mod", ["a", "b"], ["y"])], [_int("a"), _int("b")], [_int("y")]),
    ("OneHot", [h.make_node("OneHot", ["a", "d", "v"], ["y"])], [_int("a"), _int("d", [1]), _int("v", [2])],
     [h.make_tensor_value_info("y", T.INT64, None)]),
    ("Tile", [h.make_node("Tile", ["a", "r"], ["y"])], [_int("a"), _int("r", [1])], [_int("y", [None])]),
]


@pytest.mark.parametrize("nodes,inputs,outputs", [c[1:] for c in SAMPLE_CASES], ids=[c[0] for c in SAMPLE_CASES])
def test_the_load_check_feeds_integer_inputs_values_their_slots_take(tmp_path, log, nodes, inputs, outputs):
    # Zeros as divisors, depths or repeats were the check data's fault, not the model's.
    from qelv.api.import_verifier import sample_range

    model, path = save(tmp_path, nodes, outputs, inputs)
    q = QELV(verbose=True)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0, log.text(logging.ERROR)
        feed = q.qelv_base.input_feed
    finally:
        q.release()
    positive = inputs[1].name
    assert sample_range(model.graph, positive) == [1, 4] and sample_range(model.graph, "a") == [0, 1]
    assert (feed[positive] >= 1).all() and (feed["a"] == 0).all()


def test_a_compiler_refusal_of_an_element_type_gets_the_tensors_of_that_type_named():
    from qelv.api.operator_support import typed_tensors

    nodes = [h.make_node("ArgMax", ["x"], ["i"], name="am", axis=1),
             h.make_node("Cast", ["i"], ["c"], name="to_u8", to=T.UINT8)]
    model = h.make_model(h.make_graph(nodes, "g", [X], [h.make_tensor_value_info("c", T.UINT8, None)],
                                      value_info=[h.make_tensor_value_info("i", T.INT64, None)]))
    lines = typed_tensors(model, ["Unsupport tyep bits 64", "Not Support Dtype: 2. please check precision!",
                                  "Unsupport tyep bits 4 for depthwise", "something else"])
    assert lines == [
        "The compiler refused the element type of 'Unsupport tyep bits 64': the model computes 1 such tensor: "
        "'i' (int64 of ArgMax 'am')",
        "The compiler refused the element type of 'Not Support Dtype: 2. please check precision!': the model "
        "computes 1 such tensor: 'c' (uint8 of Cast 'to_u8')"]


def test_an_input_type_the_load_check_cannot_feed_is_named_with_the_input(tmp_path, log):
    _, path = save(tmp_path, [h.make_node("Cast", ["x"], ["y"], to=T.FLOAT)],
                   [h.make_tensor_value_info("y", T.FLOAT, [1, 4])], [h.make_tensor_value_info("x", T.UINT32, [1, 4])])
    loaded, _, errors, _, _ = session_run(path, log, build=False, verbose=True)
    assert loaded == -1
    assert any("Not support input data type 'uint32'!" in line for line in errors)
    assert any("the model input 'x' of type uint32 and shape [1, 4]" in line for line in errors), errors


@pytest.mark.parametrize("case, named, platform", [
    # The host run stopped at them after a build that returned 0.
    ("test_lstm_with_peepholes", ["'LSTM:LSTM_Y_h'", "peephole weights 'P'"], "zq1530"),
    ("test_convtranspose_3d", ["'ConvTranspose:ConvTranspose_Y'", "'X' [1, 1, 3, 4, 5]", "two spatial dims"],
     "zq1530"),
    # Lite leaves a uint8 pool to the CPU, where the host run has no kernel
    # for it.
    ("test_maxpool_2d_uint8", ["'MaxPool:MaxPool_y'", "'x' (uint8)", "CORVU Lite NPU"], "zq1410"),
    # Named: the refusal named no layer.
    ("test_maxpool_2d_dilations", ["'MaxPool:MaxPool_y'", "dilations [2, 2]"], "zq1530"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_operator_cases_the_compiled_form_cannot_run_are_refused_at_build(tmp_path, log, case, named, platform):
    from conftest import onnx_test_cases

    model = {c.name: c for c in onnx_test_cases("node")}[case].model
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    path = str(tmp_path / "case.onnx")
    onnx.save(model, path)
    loaded, status, errors, _, _ = session_run(path, log, platform=platform)
    assert loaded == 0 and status == -1
    first = next(e for e in errors if "qelvc:" in e)
    assert all(n in first for n in named), first


@pytest.mark.parametrize("case, named", [
    # A depth, a shape or a trip count given as a model input: random check
    # data made the depth negative, the unknown extents looked empty.
    ("test_onehot_with_axis", "The input 1 'depth' of the OneHot node of output 'y' is an input of the model"),
    ("test_constantofshape_float_ones", "The input 0 'x' of the ConstantOfShape node of output 'y' is an input"),
    ("test_loop11", "The input 0 'trip_count' of the Loop node of output 'res_y' is an input of the model"),
    # A sequence input (the checker called the valid model invalid).
    ("test_sequence_insert_at_back", "The model's input 'sequence' is a sequence, not a tensor"),
    # A Scan of the model's inputs (its fold failed "unexpectedly").
    ("test_scan_sum", "The compiler takes no operator of the kind Scan"),
], ids=lambda v: v if isinstance(v, str) and v.startswith("test_") else "")
def test_forms_only_a_run_gives_are_refused_with_their_reason(tmp_path, log, case, named):
    from conftest import onnx_test_cases

    model = {c.name: c for c in onnx_test_cases("node")}[case].model
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    path = str(tmp_path / "case.onnx")
    onnx.save(model, path)
    loaded, status, errors, stages, _ = session_run(path, log)
    assert loaded == 0 and status == -1 and stages == []
    assert named in errors[0], errors


_PADS = h.make_tensor_value_info("pf", T.FLOAT, [8])
_Y = h.make_tensor_value_info("y", T.FLOAT, None)
_DROPOUT_READ = [h.make_node("Relu", ["x"], ["r"]), h.make_node("Dropout", ["r"], ["d", "m"], name="drop"),
                 h.make_node("Cast", ["m"], ["mf"], to=T.FLOAT), h.make_node("Mul", ["d", "mf"], ["y"])]
_ROW = h.make_tensor_value_info("x", T.FLOAT, [1, 4])


def _scalar(name, value):
    return h.make_node("Constant", [], [name], value=h.make_tensor("v", T.FLOAT, [], [value]))


# (case, nodes, inputs, the texts that the refusal holds, texts it must not hold)
MESSAGE_CASES = [
    ("a Dropout whose mask is read", _DROPOUT_READ, (X,),
     ["The model reads the mask 'm' of Dropout(name=\"drop\"), and the optimiser removes only a Dropout whose mask "
      "nothing reads. Remove it from the model or export the model in inference mode (model.eval() before "
      "torch.onnx.export)"], ["mask input or a fixed mask"]),
    ("an unnamed Range of a computed limit",
     [h.make_node("ReduceMax", ["x"], ["top"], keepdims=0), _scalar("s", 0.0), _scalar("d", 1.0),
      h.make_node("Range", ["s", "top", "d"], ["rg"]), h.make_node("Relu", ["rg"], ["y"])], (_ROW,),
     ["The input 1 of Range('Range_rg') need to be constant! It will cause the graph to be a dynamic graph! That "
      "input is 'top'", "The node has no name in the model: it is named after its output 'rg'."], ["('')"]),
    ("a named Range keeps its name",
     [h.make_node("ReduceMax", ["x"], ["top"], keepdims=0), _scalar("s", 0.0), _scalar("d", 1.0),
      h.make_node("Range", ["s", "top", "d"], ["rg"], name="steps"), h.make_node("Relu", ["rg"], ["y"])], (_ROW,),
     ["The input 1 of Range('steps') need to be constant!"], ["has no name"]),
    ("an unnamed Pad of pads that the model computes",
     [h.make_node("Cast", ["pf"], ["p"], to=T.INT64), h.make_node("Pad", ["x", "p"], ["y"])], (X, _PADS),
     ["The input 1 of Pad('Pad_y') need to be constant!", "named after its output 'y'"], ["('')"]),
    ("an unnamed TopK of a computed k is named after its first output",
     [h.make_node("Constant", [], ["c"], value=h.make_tensor("v", T.FLOAT, [1, 4], [3.0, 1.0, 4.0, 2.0])),
      h.make_node("Cast", ["kf"], ["k"], to=T.INT64), h.make_node("TopK", ["c", "k"], ["v", "i"]),
      h.make_node("Cast", ["i"], ["iv"], to=T.FLOAT), h.make_node("Add", ["v", "iv"], ["y"])],
     (h.make_tensor_value_info("kf", T.FLOAT, [1]),),
     ["The input 1 of TopK('TopK_v') need to be constant!", "named after its output 'v'"], ["('')", "TopK_i"]),
]


@pytest.mark.parametrize("nodes, inputs, held, absent", [c[1:] for c in MESSAGE_CASES],
                         ids=[c[0] for c in MESSAGE_CASES])
def test_a_refusal_names_its_node_and_gives_the_hint_that_fits(tmp_path, log, nodes, inputs, held, absent):
    _, path = save(tmp_path, nodes, [_Y], inputs=inputs)
    loaded, status, errors, _, _ = session_run(path, log)
    assert (loaded, status) == (0, -1), errors
    text = "\n".join(errors)
    for part in held:
        assert part in text, errors
    for part in absent:
        assert part not in text, errors


_VECTOR = h.make_tensor_value_info("v", T.FLOAT, [8])


def _i64(name, values):
    return h.make_node("Constant", [], [name], value=h.make_tensor("t", T.INT64, [len(values)], values))


# Nodes over the model's input that no stage removes and the compiler does
# not take, as a text-to-speech voice holds them (a NonZero that makes the
# graph dynamic among them), beside a CumSum and a Ceil over the same input.
_OVER_THE_INPUT = [
    h.make_node("Ceil", ["v"], ["up"], name="ceil"),
    h.make_node("CumSum", ["up", "axis"], ["sums"], name="cumsum"),
    h.make_node("Greater", ["v", "zero"], ["pos"]),
    h.make_node("NonZero", ["pos"], ["where"], name="nonzero"),
    h.make_node("Cast", ["where"], ["wf"], to=T.FLOAT),
    h.make_node("ReduceSum", ["wf"], ["count"], keepdims=0),
    h.make_node("Add", ["sums", "count"], ["y"]),
]


def test_every_node_over_the_inputs_that_no_stage_removes_is_named_before_any_stage(tmp_path, log):
    nodes = [_i64("axis", [0]), h.make_node("Constant", [], ["zero"], value=h.make_tensor("z", T.FLOAT, [], [0.0]))]
    _, path = save(tmp_path, nodes + _OVER_THE_INPUT, [_Y], inputs=(_VECTOR,))
    loaded, status, errors, stages, _ = session_run(path, log)
    assert (loaded, status) == (0, -1), errors
    text = "\n".join(errors)
    # The node check's reason for the NonZero first, then the list of all.
    assert "The input 0 of NonZero('nonzero') need to be constant!" in text, errors
    refusal = next(e for e in errors if "The compiler takes no operator of the kinds" in e)
    for named in ('Ceil(name="ceil")', 'CumSum(name="cumsum")', 'NonZero(name="nonzero")'):
        assert named in refusal, errors
    assert "these 3 nodes" in refusal, errors
    # No stage ran.
    assert stages == [], stages


@pytest.mark.parametrize("case, nodes, inputs", [
    # Computed from constants alone: folded.
    ("a Range of constants", [h.make_node("Constant", [], [n], value=h.make_tensor("t", T.FLOAT, [], [v]))
                              for n, v in (("s", 0.0), ("l", 48.0), ("d", 1.0))] +
     [h.make_node("Range", ["s", "l", "d"], ["r"]), _i64("shape", [1, 3, 4, 4]),
      h.make_node("Reshape", ["r", "shape"], ["rr"]), h.make_node("Add", ["x", "rr"], ["y"])], (X,)),
    # A Shape of the input is fixed, so what it feeds folds.
    ("a ConstantOfShape of the input's shape", [h.make_node("Shape", ["x"], ["sh"]),
                                                h.make_node("ConstantOfShape", ["sh"], ["ones"],
                                                            value=h.make_tensor("o", T.FLOAT, [1], [1.0])),
                                                h.make_node("Add", ["x", "ones"], ["y"])], (X,)),
    # Read by nothing on the way to an output: removed.
    ("a dead Ceil of the input", [h.make_node("Ceil", ["x"], ["dead"]), h.make_node("Relu", ["x"], ["y"])], (X,)),
])
def test_nodes_a_stage_removes_are_not_refused_before_it(tmp_path, log, case, nodes, inputs):
    _, path = save(tmp_path, nodes, [_Y], inputs=inputs)
    loaded, status, errors, _, _ = session_run(path, log)
    assert (loaded, status) == (0, 0), errors


_REFUSED_BUILD = r'''
import sys
from qelv import QELV
q = QELV()
assert q.config(target_platform=sys.argv[1]) == 0
assert q.load_onnx("m.onnx") == 0
print("build returned", q.build(do_quantization=False))
'''


@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
@pytest.mark.parametrize("test_mode", ["0", "1"])
def test_each_compiler_error_of_a_failed_build_is_said_once(tmp_path, platform, test_mode):
    """The compiler's refusal reaches the log once, through the toolkit's
    log line, never also as the library's own line on standard error."""
    import os
    import subprocess
    import sys

    nodes = [h.make_node("Erf", ["x"], ["e"], name="erf"), h.make_node("Relu", ["e"], ["r"], name="relu"),
             h.make_node("Erf", ["r"], ["y"], name="erf_2")]
    save(tmp_path, nodes, [h.make_tensor_value_info("y", T.FLOAT, [1, 8])], [h.make_tensor_value_info("x", T.FLOAT, [1, 8])])
    (tmp_path / "run.py").write_text(_REFUSED_BUILD)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=root, TEST_MODE=test_mode)
    done = subprocess.run([sys.executable, "run.py", platform], cwd=str(tmp_path), env=env, capture_output=True,
                          text=True, timeout=300)
    text = _ANSI.sub("", done.stdout + done.stderr)
    assert "build returned -1" in text, text
    said = [line for line in text.splitlines() if 'Meet unsupported operator: Erf(name="erf")' in line]
    assert said == ['E _build_qelv: qelvc: Meet unsupported operator: Erf(name="erf").'], text
    # The failure itself is said by the toolkit's log too: no line of the
    # library's own beside it.
    raw = [line for line in text.splitlines() if line and not re.match(r"[DINWE] \w+: ", line)]
    assert raw == ["build returned -1"], text


@pytest.mark.parametrize("field", ["node", "tensor"])
@pytest.mark.parametrize("platform", ["zq1530", "zq1410"])
def test_names_of_the_model_in_a_refusal_keep_it_one_line(tmp_path, log, field, platform):
    """A node or tensor name that holds a line break or a terminal escape
    sequence is shown escaped: each error line of the refused build stays
    one line, and the model cannot forge a line of the log."""
    forged = "a\nE _build_qelv: forged\x1b[2K"
    node, tensor = (forged, "e") if field == "node" else ("erf", forged)
    nodes = [h.make_node("Erf", ["x"], [tensor], name=node), h.make_node("Relu", [tensor], ["y"], name="relu")]
    _, path = save(tmp_path, nodes, [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4])])
    loaded, status, _, _, _ = session_run(path, log, platform=platform)
    assert (loaded, status) == (0, -1)
    said = [_ANSI.sub("", m) for level, m in log.records if level >= logging.ERROR]
    shown = [m for m in said if "a\\nE _build_qelv: forged\\x1b[2K" in m]
    assert shown, said
    assert all("\n" not in m and "\x1b" not in m for m in said), said
