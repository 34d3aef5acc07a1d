"""Model import (QELVBase.load_qelv) of compiled model files, sealed models and
intermediate packages, and the sealing call (get_encrypted_qelv_model) through
the real modelseal program: round trips, refusals that change nothing, and
mutated files that never crash or hang the readers."""

import base64
import json
import os
import random
import re
import signal
import stat
import struct
import subprocess

import flatbuffers
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from doubles import make_args, qlog  # noqa: F401 - fixture
from qelv.api import compiled_model, qelv_base
from qelv.api import qelv_platform as qp
from qelv.api.model_verifier import model_schema
from qelv.api.qelv_base import QELVBase
from qelv.api.quantizer import Quantizer
from conftest import ort_session

MODELSEAL = qp.get_modelseal_path()
# The kinds of operator parameters that the model schema names.
PARAMS_KINDS = len(model_schema().unions["OperatorParams"])
needs_modelseal = pytest.mark.skipif(not (MODELSEAL and os.access(MODELSEAL, os.X_OK)),
                                     reason="modelseal is not built")
KEY = "7f" * 32
DESCRIPTION = {"attrs": {"y": {"idx": 0, "shape": [1, 4], "layout": "nchw", "is_output": True, "dtype": "float32"}},
               "quant_tab": {"y": {"dtype": "int8", "qtype": "asymmetric_quantized", "min": [-1.0], "max": [1.0],
                                   "scale": [0.0078], "zero_point": [0]}}}


# --------------------------------------------------------------------------
# Files
# --------------------------------------------------------------------------

def _int_vector(b, values, kind="Int32"):
    b.StartVector(4, len(values), 4)
    for v in reversed(values):
        getattr(b, "Prepend" + kind)(v)
    return b.EndVector()


def _table(b, size, fields):
    """A table of ``size`` slots; ``fields`` maps a slot to (kind, value):
    "int" and "uint" scalars, or "ref" an offset made before."""
    b.StartObject(size)
    for slot, (kind, value) in fields.items():
        if kind == "ref":
            b.PrependUOffsetTRelativeSlot(slot, value, 0)
        elif kind == "uint":
            b.PrependUint32Slot(slot, value, 0)
        elif kind == "byte":
            b.PrependUint8Slot(slot, value, 0)
        else:
            b.PrependInt32Slot(slot, value, 0)
    return b.EndObject()


def _tables(b, offsets):
    b.StartVector(4, len(offsets), 4)
    for t in reversed(offsets):
        b.PrependUOffsetTRelative(t)
    return b.EndVector()


def model_table(description=None, platform=None, identifier=b"QELV", tensor=None, graph_inputs=None,
                op_inputs=None, task=None, params_type=None, buffers=0, channel_orders=None, version=1):
    """A FlatBuffers ``Model`` table with the given Description and
    TargetPlatform (None: the field is absent), and one subgraph of one
    tensor (the least that a loader takes). ``tensor`` gives that tensor's
    QuantMethod, QuantType, MinValues, MaxValues, ZeroPoints, Dims,
    OriginalDims, Size, Offset and Buffer, ``graph_inputs``
    the subgraph's Inputs; ``op_inputs`` (with ``task``: its CommandTensor,
    LutTensor, PartIndex, CoreConsumption and the TensorIndex of each of its
    Patches; ``params_type``:
    the type of its Params, given without a value) adds an operator,
    ``buffers`` empty weight buffers, ``channel_orders`` an input
    normalisation of those ChannelOrders, ``version`` the table's Version.
    A field not given is absent."""
    tensor = tensor or {}
    b = flatbuffers.Builder(0)
    d = b.CreateString(description) if description is not None else None
    p = b.CreateString(platform) if platform is not None else None
    fields = {}
    for slot, key in ((6, "QuantMethod"), (7, "QuantType")):
        if key in tensor:
            fields[slot] = ("ref", b.CreateString(tensor[key]))
    for slot, key in ((8, "MinValues"), (9, "MaxValues")):
        if key in tensor:
            fields[slot] = ("ref", _int_vector(b, tensor[key], "Float32"))
    for slot, key in ((3, "Dims"), (4, "OriginalDims"), (11, "ZeroPoints")):
        if key in tensor:
            fields[slot] = ("ref", _int_vector(b, tensor[key]))
    for slot, key, kind in ((12, "Size", "int"), (13, "Offset", "int"), (18, "Buffer", "uint")):
        if key in tensor:
            fields[slot] = (kind, tensor[key])
    tensors = _tables(b, [_table(b, 22, fields)])
    operators = None
    if op_inputs is not None:
        op = {4: ("ref", _int_vector(b, op_inputs))}
        if task is not None:
            t = {0: ("int", task.get("CommandTensor", 0)), 1: ("int", task.get("LutTensor", 0))}
            for slot, key in ((6, "PartIndex"), (8, "CoreConsumption")):
                if key in task:
                    t[slot] = ("int", task[key])
            if "Patches" in task:
                b.StartVector(24, len(task["Patches"]), 4)
                for index in reversed(task["Patches"]):
                    b.Prep(4, 24)
                    for v in (0, 0, 0, 0, index, 0):  # Extra3 .. Register, last field first
                        b.PrependInt32(v)
                t[5] = ("ref", b.EndVector())
            op[6] = ("ref", _tables(b, [_table(b, 10, t)]))
        if params_type is not None:
            op[7] = ("byte", params_type)
        operators = _tables(b, [_table(b, 10, op)])
    graph = {0: ("ref", tensors)}
    if channel_orders is not None:
        graph[4] = ("ref", _tables(b, [_table(b, 3, {2: ("ref", _int_vector(b, channel_orders))})]))
    if operators is not None:
        graph[1] = ("ref", operators)
    if graph_inputs is not None:
        graph[2] = ("ref", _int_vector(b, graph_inputs))
    graphs = _tables(b, [_table(b, 6, graph)])
    model = {0: ("uint", version), 2: ("ref", graphs)}
    if buffers:
        data = []
        for _ in range(buffers):
            b.StartVector(1, 0, 1)
            data.append(_table(b, 1, {0: ("ref", b.EndVector())}))
        model[4] = ("ref", _tables(b, data))
    if d is not None:
        model[3] = ("ref", d)
    if p is not None:
        model[8] = ("ref", p)
    b.Finish(_table(b, 15, model), identifier)
    return bytes(b.Output())


def container(table, version=2, config=b"{}"):
    offset = 24 if version <= 1 else 64
    head = b"QELV\0\0\0\0" + struct.pack("<QQ", version, len(table))
    return head.ljust(offset, b"\0") + table + struct.pack("<Q", len(config)) + config


def full_model(description=repr(DESCRIPTION), platform="zq1530", version=2, identifier=b"QELV"):
    return container(model_table(description, platform, identifier), version)


def with_configuration(text, why):
    """A compiled model file whose configuration text is ``text``, and the
    refusal naming the byte where that text begins."""
    data = container(model_table(repr(DESCRIPTION), "zq1530"), config=text)
    return data, "the configuration text is damaged at byte {}: {}".format(len(data) - len(text), why)


def damaged_string(unterminated=False, text="a description"):
    """A compiled model file whose model table's description string ``text``
    records a length that puts its terminating zero byte one past the
    table's last byte (or, ``unterminated``, whose zero byte is a "!"), and
    the refusal that names it."""
    table = model_table(text, "zq1530")
    at = table.index(text.encode())
    if unterminated:
        end = at + len(text)
        return container(table[:end] + b"!" + table[end + 1:]), "the model table is damaged at byte {} (field " \
            "Model.Description): a string without its terminating zero byte".format(64 + end)
    length = len(table) - at
    table = table[:at - 4] + struct.pack("<I", length) + table[at:]
    return container(table), "the model table is damaged at byte {} (field Model.Description): a string of {} " \
                             "bytes runs past the end of the model table".format(64 + at - 4, length)


def vector_past_the_end(value=1234567):
    """A compiled model file whose subgraph's Inputs vector (of one entry,
    ``value``) records one entry more than the table holds after it, and the
    refusal that names it."""
    table = model_table("x", "zq1530", graph_inputs=[value])
    at = table.index(struct.pack("<Ii", 1, value))
    count = (len(table) - at - 4) // 4 + 1
    table = table[:at] + struct.pack("<I", count) + table[at + 4:]
    return container(table), "the model table is damaged at byte {} (field Model.Subgraphs[0].Inputs): a vector " \
                             "of {} entries of 4 bytes runs past the end of the model table".format(64 + at, count)


def mini_model(facts, version=4099, block=None):
    text = base64.b64encode(json.dumps(facts).encode()) if block is None else block
    # No task or command block, 32 bytes of weights.
    data = struct.pack("<6I", len(text), 0, 0, 0, 0, 32).ljust(64, b"\0") + text + b"\0" * 32
    offset = 24 if version - 4096 <= 1 else 64
    head = (b"QELV\0\0\0\0" + struct.pack("<QQ", version, len(data))).ljust(offset, b"\0")
    return head + data + struct.pack("<Q", 2) + b"{}"


def mini_container(data, version=4099):
    """A mini model file of container version 3 around the model data ``data``."""
    head = b"QELV\0\0\0\0" + struct.pack("<QQ", version, len(data))
    return head.ljust(64, b"\0") + data + struct.pack("<Q", 2) + b"{}"


def write(tmp_path, data, name="m.qelv"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


@pytest.fixture
def session():
    b = QELVBase(".", False)
    yield b
    b.release()


def configured(platform="zq1530"):
    b = QELVBase(".", False)
    b.config(make_args(target_platform=platform))
    return b


# --------------------------------------------------------------------------
# The real road: build, export, load in a new session
# --------------------------------------------------------------------------

def _compiler_builds():
    try:
        lib = __import__("conftest").load_libqelvc()
    except Exception:
        return False
    return lib is not None


def save_conv_relu(path):
    """Saves Conv 3x3 (4 channels) and Relu on x [1, 3, 8, 8], output y."""
    w = numpy_helper.from_array(np.random.RandomState(0).randn(4, 3, 3, 3).astype(np.float32), "w")
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                               helper.make_node("Relu", ["c"], ["y"])], "g", [x], [y], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(path))


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    if not _compiler_builds():
        pytest.skip("libqelvc is not built")
    d = tmp_path_factory.mktemp("road")
    save_conv_relu(d / "net.onnx")
    cwd = os.getcwd()
    os.chdir(d)
    try:
        b = QELVBase(".", False)
        b.config(make_args(target_platform="zq1530"))
        assert b.load_onnx(str(d / "net.onnx"), None, None, None) == 0
        assert b.build(do_quantization=False) == 0
        assert b.export_qelv(str(d / "net.qelv")) == 0
        assert b.export_qelv(str(d / "net.qelvir")) == 0
        facts = (b.qelv_model, {k: v for k, v in b.quantizer.quant_tab.items() if k == "y"},
                 b.inputs_meta["attrs"]["y"])
        b.release()
    finally:
        os.chdir(cwd)
    return d, facts


def test_a_built_model_loads_in_a_new_session_with_its_description(exported, session, qlog):
    d, (compiled, out_tab, out_attrs) = exported
    assert session.load_qelv(str(d / "net.qelv")) == 0
    assert [line for line in qlog.lines("WARNING") if "net.qelv" in line] == []
    assert session.qelv_model == compiled
    assert session.args.target_platform == "zq1530" and session.ir is None
    assert session.quantizer.quant_tab == out_tab and session.inputs_meta == {"attrs": {"y": out_attrs}}
    # Exported again, the file is the same byte for byte.
    assert session.export_qelv("again.qelv") == 0 and open("again.qelv", "rb").read() == compiled


@pytest.mark.parametrize("platform", ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"])
def test_an_int8_build_of_every_chip_loads_with_its_description_and_no_warning(tmp_path, qlog, platform):
    """A sound file of each chip (T3's a mini model) gives the new session
    its outputs' entries and metadata, with no word of what it lacks."""
    if not _compiler_builds():
        pytest.skip("libqelvc is not built")
    from qelv.api.frontend import QELV

    save_conv_relu(tmp_path / "net.onnx")
    rng = np.random.default_rng(3)
    with open(tmp_path / "dataset.txt", "w") as f:
        for k in range(2):
            np.save(tmp_path / "s{}.npy".format(k), rng.random((1, 8, 8, 3), dtype=np.float32))
            f.write("s{}.npy\n".format(k))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(str(tmp_path / "net.onnx")) == 0
        assert q.build(do_quantization=True, dataset=str(tmp_path / "dataset.txt")) == 0
        path = str(tmp_path / "net.qelv")
        assert q.export_qelv(path) == 0
        out_tab, out_attrs = dict(q.qelv_base.quantizer.quant_tab["y"]), q.qelv_base.inputs_meta["attrs"]["y"]
    finally:
        q.release()
    b = configured(platform)
    try:
        assert b.load_qelv(path) == 0
        assert [line for line in qlog.lines("WARNING") if path in line] == []
        assert b.quantizer.quant_tab["y"] == out_tab and b.inputs_meta["attrs"]["y"] == out_attrs
    finally:
        b.release()


def test_a_package_restores_the_build_state(exported, qlog):
    d, (compiled, out_tab, _) = exported
    source = (d / "net.onnx").read_bytes()
    b = QELVBase(".", False)
    assert b.load_qelv(str(d / "net.qelvir")) == 0
    # The graph the host run compiles is the session's own: the model beside
    # the package keeps its bytes.
    assert (d / "net.onnx").read_bytes() == source
    assert b.qelv_model == compiled and b.npu_target == "v2" and b.args.target_platform == "zq1530"
    assert b.ir.model.graph.output[0].name == "y" and b.quantizer.quant_tab["y"] == out_tab["y"]
    assert b.ir.expand_batch_size == b.expand_batch_size == -1
    # The package runs on the host (it gave None): ONNX Runtime's outputs of
    # the float model within float16's precision.

    assert b.init_runtime(target="compiler") == 0
    x = np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32)
    got = b.inference([x], "nchw")
    want = ort_session(str(d / "net.onnx")).run(None, {"x": x})[0]
    assert got is not None
    np.testing.assert_allclose(got[0].reshape(want.shape), want, atol=2e-3 * np.abs(want).max())
    # A session configured otherwise refuses the package and keeps what it had.
    other = configured("zq1410")
    other.qelv_model = b"held"
    with pytest.raises(ValueError, match="The config of export_qelvir is inconsistent with load_qelvir \\(the "
                                         "target_platform of '.*net.qelvir' is 'zq1530', your "
                                         "config.target_platform is 'zq1410'\\), it is better"):
        other.load_qelv(str(d / "net.qelvir"))
    assert other.qelv_model == b"held" and other.ir is None and other.npu_target == "lite"
    b.release()
    other.release()


def test_a_package_named_with_its_directory_runs(exported):
    # A relative path with a directory part: the annotated graph went to that
    # directory below the session's temporary one, which does not exist.
    d, _ = exported
    b = QELVBase(".", False)
    try:
        assert b.load_qelv(os.path.relpath(str(d / "net.qelvir"))) == 0
        assert b.init_runtime(target="compiler") == 0
        assert b.inference([np.zeros((1, 3, 8, 8), np.float32)], "nchw") is not None
    finally:
        b.release()


def test_a_package_without_compiled_bytes_restores_the_state_alone(exported, tmp_path, qlog):
    d, _ = exported
    b = QELVBase(".", False)
    assert b.load_qelv(str(d / "net.qelvir")) == 0
    b.qelv_model = None
    assert b.export_qelv(str(tmp_path / "empty.qelvir")) == 0
    c = QELVBase(".", False)
    c.qelv_model = b"an older model"
    assert c.load_qelv(str(tmp_path / "empty.qelvir")) == 0
    assert c.qelv_model is None and c.ir is not None and c.quantizer is not None
    assert qlog.has("holds the build state but no compiled model", "INFO")
    b.release()
    c.release()


# --------------------------------------------------------------------------
# Compiled model files
# --------------------------------------------------------------------------

@pytest.mark.parametrize("version", [1, 2, 3, 70, 4096])
def test_container_versions_place_the_model_data(tmp_path, session, version):
    data = full_model(version=version)
    assert session.load_qelv(write(tmp_path, data)) == 0
    assert session.qelv_model == data and session.quantizer.quant_tab == DESCRIPTION["quant_tab"]
    assert session.inputs_meta == {"attrs": DESCRIPTION["attrs"]} and session.args.target_platform == "zq1530"


def test_a_container_version_the_writers_do_not_make_is_read_as_the_compiler_reads_it(tmp_path, session):
    """The version only chooses where the model data begins: the compiler
    library's reader takes every version but 0, and so does load_qelv."""
    data = full_model(version=3)
    assert not qelv_base._compiler_library()._model.check(data)
    assert session.load_qelv(write(tmp_path, data)) == 0 and session.qelv_model == data


def _reserved(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


@pytest.mark.parametrize("data, message", [
    (_reserved(full_model(), 24, 1), "its reserved header bytes 24 to 63 are not zero (byte 24 holds 1)"),
    (_reserved(full_model(), 63, 0x80), "its reserved header bytes 24 to 63 are not zero (byte 63 holds 128)"),
    (_reserved(mini_model({"target_platform": "zq1530"}), 40, 7),
     "its reserved header bytes 24 to 63 are not zero (byte 40 holds 7)"),
    (full_model() + b"\0", "its configuration text ends at byte {}, and 1 more bytes follow it".format(
        len(full_model()))),
    (full_model() + b"{}" * 8, "and 16 more bytes follow it"),
    (mini_model({"target_platform": "zq1530"}) + b"x", "and 1 more bytes follow it"),
])
def test_reserved_and_trailing_bytes_are_refused(tmp_path, qlog, data, message):
    b = configured()
    path = write(tmp_path, data)
    assert b.load_qelv(path) == -1
    assert qlog.has("The '{}' is invalid (damaged: ".format(path), "ERROR") and qlog.has(message, "ERROR")
    b.release()


def test_a_table_that_the_compiler_reader_refuses_is_refused(exported, tmp_path, qlog, monkeypatch):
    """Bytes of the exported model's table made 0 in turn: where the compiler
    library's own reader (its FlatBuffers verifier, with alignment enforced)
    refuses the file and the package's own checks do not see it, load_qelv
    refuses it too, naming the reader's reason."""
    lib = qelv_base._compiler_library()
    d, _ = exported
    sound = open(str(d / "net.qelv"), "rb").read()
    own_checks = qelv_base._compiled_model_description
    refused = 0
    for at in range(64, len(sound)):
        if not sound[at]:
            continue
        data = sound[:at] + b"\0" + sound[at + 1:]
        reason = lib._model.check(data)
        if not reason:
            continue
        with monkeypatch.context() as m:
            m.setattr(compiled_model, "_library_check", lambda data: None)
            # The parts' digests, compared after the reader, see every
            # changed byte.
            m.setattr(compiled_model, "_identity_check", lambda *parts: None)
            try:
                own_checks(data)
            except qelv_base._RefusedModel:
                continue
        refused += 1
        b = configured()
        path = write(tmp_path, data, "d.qelv")
        assert b.load_qelv(path) == -1, at
        assert qlog.has("The '{}' is invalid (the compiler's model reader refuses it: {}".format(path, reason),
                        "ERROR"), at
        b.release()
        if refused == 5:
            break
    assert refused == 5


@pytest.mark.parametrize("version", [4097, 4099])
def test_mini_models_carry_their_description_in_base64_json(tmp_path, session, version):
    data = mini_model({"description": repr(DESCRIPTION), "target_platform": "zv0710"}, version)
    assert session.load_qelv(write(tmp_path, data)) == 0
    assert session.args.target_platform == "zv0710" and session.quantizer.quant_tab == DESCRIPTION["quant_tab"]


@pytest.mark.parametrize("data, result, args_platform, has_quantizer", [
    (full_model(description=None), 0, None, False),             # no description: nothing compared
    (full_model(description="['a', 1]"), 0, "zq1530", False),  # a list: the platform alone
    (full_model(description="__import__('os')"), 0, None, False),  # not a literal: not run, not read
    (full_model(description="{'attrs': {}}"), 0, None, True),  # a key missing ends the reading
    (mini_model({"target_platform": "zq1530"}), 0, None, False),
])
def test_descriptions_that_give_less(tmp_path, session, data, result, args_platform, has_quantizer):
    assert session.load_qelv(write(tmp_path, data)) == result
    assert getattr(session.args, "target_platform", None) == args_platform
    assert (session.quantizer is not None) == has_quantizer


@pytest.mark.parametrize("zero_point, fault", [
    ([0], None),
    ([-128.0, 127.0], None),
    ([float("inf")], "gives the zero point inf, which is no integer"),
    ([0.0, float("-inf")], "gives the zero point -inf, which is no integer"),
    ([float("nan")], "gives the zero point nan, which is no integer"),
    ([0.5], "gives the zero point 0.5, which is no integer"),
    ([1e300], "gives the zero point 1e+300, outside the int8 range [-128, 127]"),
    ([128], "gives the zero point 128, outside the int8 range [-128, 127]"),
    (["0"], "gives scales [0.0078] and zero points ['0'] that are no numbers"),
    # Shown cut: 300 characters of each.
    ([None] * 1000, "gives scales [" + "0.0078, " * 37 + "0.0... (a list of 1000 items) and zero points [" +
     "None, " * 49 + "None,... (a list of 1000 items) that are no numbers"),
])
def test_zero_points_read_from_a_file_are_judged_not_raised(zero_point, fault):
    """Packages, annotations and descriptions give their zero points as
    read: a refusal is a text, whatever the number."""
    entry = {"dtype": "int8", "scale": [0.0078] * len(zero_point), "zero_point": zero_point}
    assert qelv_base._scale_zero_point_fault(entry) == fault


_LACKS = "the session holds no quantisation entries or metadata of the model's outputs, so a board run returns " \
    "the outputs as the NPU gives them, neither reshaped nor dequantised"
_LACKS_ATTRS = "the session holds the quantisation entries of the model's outputs but no metadata of them, so a " \
    "board run returns the outputs as the NPU gives them, neither reshaped nor dequantised"
_UNCOMPARED = "; the model's target platform is not compared with the configured one!"
_FIELD = "(field Model.Description)"
_ONE = DESCRIPTION["quant_tab"]


@pytest.mark.parametrize("data, warning, quant_tab, attrs", [
    (full_model(), None, _ONE, DESCRIPTION["attrs"]),
    (full_model(description=None), "carries no description " + _FIELD + ": " + _LACKS + _UNCOMPARED, None, None),
    (full_model(description=" "), "carries no description " + _FIELD + ": " + _LACKS + _UNCOMPARED, None, None),
    # An in-place edit that leaves no literal: a bracket or a quote changed.
    (full_model(description="{'attrs': {), 'quant_tab': {}}"),
     "has a description " + _FIELD + " that is no literal: \"{'attrs': {), 'quant_tab': {}}\": " + _LACKS +
     _UNCOMPARED, None, None),
    # Of a long one a part is shown.
    (full_model(description=repr(DESCRIPTION).replace("[1, 4]", "[1, 4)")),
     "has a description " + _FIELD + " that is no literal: \"{'attrs': {'y': {'idx': 0, 'shape': [1, 4), "
     "'layout': 'nchw', 'is_output': True... (a text of 241 characters): " + _LACKS + _UNCOMPARED, None, None),
    (full_model(description="__import__('os')"),
     "has a description " + _FIELD + " that is no literal: \"__import__('os')\": " + _LACKS + _UNCOMPARED, None, None),
    (full_model(description="['a', 1]"), "has a description " + _FIELD + " of type list, not a dictionary of "
     "'quant_tab' and 'attrs': " + _LACKS + "!", None, None),
    # A key renamed in place.
    (full_model(description=repr(DESCRIPTION).replace("'attrs'", "'attrz'")),
     "has a description " + _FIELD + " without 'attrs': " + _LACKS_ATTRS + _UNCOMPARED, _ONE, None),
    (full_model(description=repr(DESCRIPTION).replace("'quant_tab'", "'quant_tap'")),
     "has a description " + _FIELD + " without 'quant_tab': " + _LACKS + _UNCOMPARED, {}, None),
    # Values of other kinds.
    (full_model(description=repr({"attrs": DESCRIPTION["attrs"], "quant_tab": [1]})),
     "has a description " + _FIELD + " whose 'quant_tab' is of type list, not a dictionary of the outputs' "
     "quantisation entries: " + _LACKS + "!", {}, None),
    (full_model(description=repr({"attrs": DESCRIPTION["attrs"], "quant_tab": {"y": 7}})),
     "has a description " + _FIELD + " whose 'quant_tab' gives 7 for 'y', not a dictionary: " + _LACKS + "!", {},
     None),
    (full_model(description=repr({"attrs": 0, "quant_tab": _ONE})),
     "has a description " + _FIELD + " whose 'attrs' is of type int, not a dictionary of the outputs' records: " +
     _LACKS_ATTRS + "!", _ONE, None),
    (full_model(description=repr({"attrs": {"y": {"idx": 0}}, "quant_tab": _ONE})),
     "has a description " + _FIELD + " whose 'attrs' record of 'y' lacks ['shape', 'is_output']: " + _LACKS_ATTRS +
     "!", _ONE, None),
    # Edits that leave a literal are judged as the literal they give.
    (full_model(description="None"), "has a description " + _FIELD + " of type NoneType, not a dictionary of "
     "'quant_tab' and 'attrs': " + _LACKS + "!", None, None),
    (full_model(description="\n    " + repr(DESCRIPTION) + "\n"), None, _ONE, DESCRIPTION["attrs"]),
    (full_model(description=repr(DESCRIPTION).replace("'idx': 0", "'idx': ()")),
     "has a description " + _FIELD + " whose 'attrs' record of 'y' holds () under 'idx', not a position (an integer "
     "from 0): " + _LACKS_ATTRS + "!", _ONE, None),
    (full_model(description=repr(DESCRIPTION).replace("'idx': 0", "'idx': -1")),
     "has a description " + _FIELD + " whose 'attrs' record of 'y' holds -1 under 'idx', not a position (an integer "
     "from 0): " + _LACKS_ATTRS + "!", _ONE, None),
    (full_model(description=repr(DESCRIPTION).replace("[1, 4]", "'1, 4'")),
     "has a description " + _FIELD + " whose 'attrs' record of 'y' holds '1, 4' under 'shape', not a list of "
     "integers: " + _LACKS_ATTRS + "!", _ONE, None),
    (mini_model({"target_platform": "zq1530"}), "carries no description (the entry \"description\" of the mini "
     "model's configuration block): " + _LACKS + _UNCOMPARED, None, None),
    (mini_model({"description": 5, "target_platform": "zq1530"}), "has a description (the entry \"description\" of "
     "the mini model's configuration block) of type int, not a text: " + _LACKS + _UNCOMPARED, None, None),
], ids=["sound", "absent", "blank", "no literal", "no literal, long", "a call", "a list", "attrs renamed",
        "quant_tab renamed",
        "table a list", "entry a number", "attrs a number", "record short", "None", "indented", "idx a tuple",
        "idx negative",
        "shape a text", "mini without", "mini of a number"])
def test_a_description_that_gives_less_is_warned_naming_the_field(tmp_path, qlog, data, warning, quant_tab, attrs):
    """The load goes on as the file allows; the warning names the field and
    what the session lacks, and the session takes nothing it cannot use."""
    b = configured()
    path = write(tmp_path, data)
    assert b.load_qelv(path) == 0
    warnings = [line for line in qlog.lines("WARNING") if path in line]
    assert warnings == ([] if warning is None else ["The '{}' {}".format(path, warning)])
    assert (b.quantizer.quant_tab if b.quantizer is not None else None) == quant_tab
    assert b.inputs_meta.get("attrs") == attrs
    b.release()


@pytest.mark.parametrize("data, message", [
    (b"ONNX" + b"\0" * 60, "(wrong magic)"),
    (b"QELV\0\0\0\0", "(wrong version)"),
    (full_model()[:-1], "(truncated: its configuration text runs past the end of the file)"),
    (full_model()[:100], "(truncated: its model data needs"),
    (full_model(identifier=b"XXXX"), "does not carry the identifier \"QELV\""),
    (full_model(description=b"{'attrs': '\xff'}"), "is not UTF-8 text"),
    (container(struct.pack("<I", 4000) + model_table("x", "zq1530")[4:]), "the model table is damaged"),
    damaged_string(),
    damaged_string(unterminated=True),
    vector_past_the_end(),
    (mini_model({}, block=b"!!not base64!!"), "is not base64 JSON"),
    (mini_model({}, block=base64.b64encode(b"[1, 2]")), "is not a JSON object"),
    (mini_model({})[:90], "truncated"),
    # An output's entry whose parameters dequantise to nothing of use.
    *((full_model(description=repr(DESCRIPTION).replace(was, now)), "(damaged: the description's entry of 'y' "
       "gives " + why + ")") for was, now, why in (
        ("0.0078", "-0.0078", "the scale -0.0078, which is no positive finite number"),
        ("0.0078", "1e999", "the scale inf, which is no positive finite number"),
        ("'zero_point': [0]", "'zero_point': [300]", "the zero point 300, outside the int8 range [-128, 127]"),
        ("'zero_point': [0]", "'zero_point': [0.5]", "the zero point 0.5, which is no integer"),
        ("'zero_point': [0]", "'zero_point': [1e999]", "the zero point inf, which is no integer"),
        ("'zero_point': [0]", "'zero_point': [-1e999]", "the zero point -inf, which is no integer"),
        ("'zero_point': [0]", "'zero_point': [1e300]", "the zero point 1e+300, outside the int8 range [-128, 127]"),
        ("'zero_point': [0]", "'zero_point': ['0']", "scales [0.0078] and zero points ['0'] that are no numbers"))),
    # A configuration text that is JSON of no object, or no UTF-8 JSON at all.
    *(with_configuration(text, "it is not a JSON object") for text in (b"[1, 2]", b'"x"', b"null", b"1", b"[]")),
    *(with_configuration(text, "it is not UTF-8 JSON") for text in (b"", b"{", b"\xff", b"{} {}")),
    # The model data ending with the file: the configuration's size is missing.
    (full_model()[:-10], "(truncated: its configuration text runs past the end of the file)"),
    (mini_container(b"\0" * 63), "(truncated: the mini model's header needs 64 bytes)"),
    (mini_container(struct.pack("<I", 5).ljust(64, b"\0") + b"e30="),
     "(truncated: the mini model's description block runs past its model data)"),
    (mini_container(struct.pack("<6I", 4, 0, 0, 1, 0, 0).ljust(64, b"\0") + b"e30="),
     "(damaged: the mini model's header gives 69 bytes of blocks, its model data holds 68)"),
    (mini_container(struct.pack("<6I", 4, 0, 0, 0, 0, 0).ljust(64, b"\0") + b"e30=" + b"\0"),
     "(damaged: the mini model's header gives 68 bytes of blocks, its model data holds 69)"),
])
def test_broken_files_are_refused_and_change_nothing(tmp_path, qlog, data, message):
    b = configured()
    held = full_model(description=repr({"attrs": {}, "quant_tab": {"z": {}}}))
    assert b.load_qelv(write(tmp_path, held, "held.qelv")) == 0
    quantizer = b.quantizer
    path = write(tmp_path, data)
    assert b.load_qelv(path) == -1
    assert qlog.has("The '{}' is invalid {}".format(path, message) if message.startswith("(")
                    else message, "ERROR")
    assert b.qelv_model == held and b.quantizer is quantizer and b.load_model_in_npu is False
    b.release()


@pytest.mark.parametrize("fields, message", [
    # Tensor references: a subgraph's from 0, an operator's from -1 (an
    # omitted optional input), each below the count of tensors (here 1).
    (dict(graph_inputs=[0]), None),
    (dict(graph_inputs=[1]), "(field Model.Subgraphs[0].Inputs[0]): the tensor 1 of 1 tensors"),
    (dict(graph_inputs=[-1]), "(field Model.Subgraphs[0].Inputs[0]): the tensor -1 of 1 tensors"),
    (dict(op_inputs=[-1, 0]), None),
    (dict(op_inputs=[0, 1]), "(field Model.Subgraphs[0].Operators[0].Inputs[1]): the tensor 1 of 1 tensors"),
    (dict(op_inputs=[-2]), "(field Model.Subgraphs[0].Operators[0].Inputs[0]): the tensor -2 of 1 tensors"),
    # Zero points of 8- and 16-bit types within the type's range, at both ends.
    (dict(tensor={"QuantType": "int16", "ZeroPoints": [-32768, 32767]}), None),
    (dict(tensor={"QuantType": "int16", "ZeroPoints": [0, 32768]}), "the zero point 32768 lies outside int16"),
    (dict(tensor={"QuantType": "int16", "ZeroPoints": [-32769]}), "the zero point -32769 lies outside int16"),
    (dict(tensor={"QuantType": "uint16", "ZeroPoints": [65535]}), None),
    (dict(tensor={"QuantType": "uint16", "ZeroPoints": [65536]}), "the zero point 65536 lies outside uint16"),
    (dict(tensor={"QuantType": "int8", "ZeroPoints": [-128, 127]}), None),
    (dict(tensor={"QuantType": "int8", "ZeroPoints": [128]}), "the zero point 128 lies outside int8"),
    (dict(tensor={"QuantType": "uint8", "ZeroPoints": [-1]}), "the zero point -1 lies outside uint8"),
    (dict(tensor={"QuantType": "int32", "ZeroPoints": [1 << 20]}), None),
    # At most 8 dimensions, none negative; size and offset not negative and
    # ending within 2 GiB; a buffer that the model holds (0: none).
    (dict(tensor={"Dims": [1] * 8}), None),
    (dict(tensor={"Dims": [1] * 9}), "(field Model.Subgraphs[0].Tensors[0].Dims): 9 dimensions (at most 8 are taken)"),
    (dict(tensor={"Dims": [1, -1]}), "(field Model.Subgraphs[0].Tensors[0].Dims): the negative dimension -1"),
    (dict(tensor={"OriginalDims": [1] * 8}), None),
    (dict(tensor={"OriginalDims": [1] * 9}), "(field Model.Subgraphs[0].Tensors[0].OriginalDims): 9 dimensions (at "
                                             "most 8 are taken)"),
    (dict(tensor={"OriginalDims": [3, -2]}), "(field Model.Subgraphs[0].Tensors[0].OriginalDims): the negative "
                                             "dimension -2"),
    (dict(tensor={"Size": 0x7FFFFFF0, "Offset": 0xF}), None),
    (dict(tensor={"Size": 0x7FFFFFF0, "Offset": 0x10}), "the tensor ends past 2 GiB (2147483632 bytes from byte 16)"),
    (dict(tensor={"Size": -1}), "(field Model.Subgraphs[0].Tensors[0].Size): the negative size -1"),
    (dict(tensor={"Offset": -1}), "(field Model.Subgraphs[0].Tensors[0].Offset): the negative offset -1"),
    (dict(tensor={"Buffer": 1}, buffers=2), None),
    (dict(tensor={"Buffer": 2}, buffers=2), "(field Model.Subgraphs[0].Tensors[0].Buffer): the buffer 2 that the "
                                            "model does not hold (2 buffers)"),
    # A task's command and table tensors from 0, its patches' from -1 (none).
    (dict(op_inputs=[0], task={"CommandTensor": 0, "LutTensor": 0, "Patches": [-1, 0]}), None),
    (dict(op_inputs=[0], task={"CommandTensor": 1}), "(field Model.Subgraphs[0].Operators[0].Tasks[0].CommandTensor): "
                                                      "the tensor 1 of 1 tensors"),
    (dict(op_inputs=[0], task={"LutTensor": -1}), "(field Model.Subgraphs[0].Operators[0].Tasks[0].LutTensor): the "
                                                  "tensor -1 of 1 tensors"),
    (dict(op_inputs=[0], task={"Patches": [0, 1]}), "(field Model.Subgraphs[0].Operators[0].Tasks[0].Patches[1]."
                                                    "TensorIndex): the tensor 1 of 1 tensors"),
    (dict(op_inputs=[0], task={"Patches": [-2]}), "Patches[0].TensorIndex): the tensor -2 of 1 tensors"),
    # A task's part of the cores it runs on: parts 0 to cores - 1 of 1 to 3
    # cores (0: the field absent, one core).
    (dict(op_inputs=[0], task={"CoreConsumption": 3, "PartIndex": 2}), None),
    (dict(op_inputs=[0], task={"CoreConsumption": 3, "PartIndex": 3}),
     "(field Model.Subgraphs[0].Operators[0].Tasks[0].CoreConsumption): part 3 of a task on 3 cores"),
    (dict(op_inputs=[0], task={"CoreConsumption": 1, "PartIndex": 1}), "part 1 of a task on 1 cores"),
    (dict(op_inputs=[0], task={"PartIndex": 1}), "part 1 of a task on 0 cores"),
    (dict(op_inputs=[0], task={"CoreConsumption": 2, "PartIndex": -1}), "part -1 of a task on 2 cores"),
    (dict(op_inputs=[0], task={"CoreConsumption": 4}), "part 0 of a task on 4 cores (the NPUs have 1 to 3)"),
    # The table's version 1 only; as many minima as maxima; the quantisation
    # methods and element types that the writer names.
    (dict(version=0), "(field Model.Version): version 0 (this toolkit reads version 1)"),
    (dict(version=2), "(field Model.Version): version 2 (this toolkit reads version 1)"),
    (dict(tensor={"MinValues": [-1.0, 0.0], "MaxValues": [1.0, 2.0]}), None),
    (dict(tensor={"MinValues": [-1.0, 0.0], "MaxValues": [1.0]}),
     "(field Model.Subgraphs[0].Tensors[0].MaxValues): 1 MaxValues against 2 MinValues"),
    (dict(tensor={"MaxValues": [1.0]}), "1 MaxValues against 0 MinValues"),
    (dict(tensor={"QuantMethod": "layer"}), None),
    (dict(tensor={"QuantMethod": "channel"}), None),
    (dict(tensor={"QuantMethod": "tensor"}),
     "(field Model.Subgraphs[0].Tensors[0].QuantMethod): b'tensor' is no quantisation method"),
    (dict(tensor={"QuantType": "float16"}), None),
    (dict(tensor={"QuantType": "bool"}), "(field Model.Subgraphs[0].Tensors[0].QuantType): b'bool' is no element type"),
    (dict(tensor={"QuantType": "int4"}), "b'int4' is no element type"),
    # An input normalisation's channel order: a permutation of 0 to n - 1.
    (dict(channel_orders=[2, 1, 0]), None),
    (dict(channel_orders=[0]), None),
    (dict(channel_orders=[1, 2, 3]), "(field Model.Subgraphs[0].Normalizations[0].ChannelOrders): [1, 2, 3] is no "
                                     "order of the channels"),
    (dict(channel_orders=[0, 0, 1]), "[0, 0, 1] is no order of the channels"),
    (dict(channel_orders=[-1, 0, 1]), "[-1, 0, 1] is no order of the channels"),
    # The operator's parameter kinds: 1 to as many as the schema names.
    (dict(op_inputs=[0], params_type=PARAMS_KINDS), None),
    (dict(op_inputs=[0], params_type=PARAMS_KINDS + 1), "(field Model.Subgraphs[0].Operators[0].Params_type): the "
                                                        "union type {} is none of the {} that the schema "
                                                        "names".format(PARAMS_KINDS + 1, PARAMS_KINDS)),
])
def test_model_table_records_at_their_bounds(tmp_path, qlog, fields, message):
    b = configured()
    data = container(model_table(repr(DESCRIPTION), "zq1530", **fields))
    path = write(tmp_path, data)
    assert b.load_qelv(path) == (0 if message is None else -1), qlog.lines()
    if message is not None:
        assert qlog.has(message, "ERROR"), qlog.lines()
    assert (b.qelv_model == data) == (message is None)
    b.release()


def test_a_platform_mismatch_is_refused_and_keeps_the_held_model(tmp_path, qlog):
    b = configured("zq1410")
    b.qelv_model = b"held"
    path = write(tmp_path, full_model(platform="zq1530"))
    assert b.load_qelv(path, load_model_in_npu=True) == -1
    assert qlog.has("The target_platform of '{}' is 'zq1530', but your config.target_platform is "
                    "'zq1410'!".format(path), "ERROR")
    assert b.qelv_model == b"held" and b.quantizer is None and b.load_model_in_npu is False
    # A mini model without a platform differs from any configured one.
    assert b.load_qelv(write(tmp_path, mini_model({"description": repr(DESCRIPTION)}))) == -1
    b.release()


def test_a_load_replaces_the_held_model_whole(tmp_path, session):
    class Runtime:
        released = 0

        def release(self):
            Runtime.released += 1
    session.config(make_args(target_platform="zq1530"))
    session.ir = object()
    session.qelv_model = b"old"
    session.qelv_runtime = Runtime()
    session.inputs_meta = {"attrs": {"old": {}}, "dataset": "old.txt"}
    session.qat_inf = {"old": {}}
    session.expand_batch_size = 8
    session.quantizer = Quantizer(None, None)
    session.quantizer.quant_tab = {"old": {}}
    path = write(tmp_path, full_model())
    assert session.load_qelv(path, load_model_in_npu=True) == 0
    assert session.ir is None and session.qelv_runtime is None and Runtime.released == 1
    assert session.inputs_meta == {"attrs": DESCRIPTION["attrs"]} and session.qat_inf == {}
    assert session.quantizer.quant_tab == DESCRIPTION["quant_tab"] and session.expand_batch_size == -1
    assert session.qelv_model == open(path, "rb").read() and session.load_model_in_npu is True
    # A model without a description leaves no quantizer of the one before.
    assert session.load_qelv(write(tmp_path, full_model(description=None), "bare.qelv")) == 0
    assert session.quantizer is None and session.inputs_meta == {} and session.load_model_in_npu is False


def test_a_platform_taken_from_one_model_does_not_bind_the_next(tmp_path, session):
    assert session.load_qelv(write(tmp_path, full_model(platform="zq1530"), "a.qelv")) == 0
    assert session.load_qelv(write(tmp_path, full_model(platform="zv0720"), "b.qelv")) == 0
    assert session.args.target_platform == "zv0720"


@pytest.mark.parametrize("make_path, npu, message", [
    (lambda tmp: "", False, "Invalid QELV model path: None"),
    (lambda tmp: str(tmp / "missing.qelv"), False, "The QELV model file '{tmp}/missing.qelv' does not exist!"),
    (lambda tmp: str(tmp / "missing.qelv"), True, "Catch exception when loading QELV model [{tmp}/missing.qelv]!"),
    (lambda tmp: str(tmp), False, "The QELV model file '{tmp}' is a directory, not a regular file!"),
    (lambda tmp: str(tmp / "missing.qelvir"), False, "The QELV model file '{tmp}/missing.qelvir' does not exist!"),
    # A text is no flag: "False" would skip the look on the host.
    (lambda tmp: str(tmp / "missing.qelv"), "False", "Invalid type of load_model_in_npu: 'False' is a text (str), "
                                                    "where load_qelv's load_model_in_npu takes True or False!"),
])
def test_paths_that_hold_no_model(tmp_path, session, qlog, make_path, npu, message):
    session.qelv_model = b"held"
    assert session.load_qelv(make_path(tmp_path), load_model_in_npu=npu) == -1
    assert qlog.has(message.format(tmp=tmp_path), "ERROR") and session.qelv_model == b"held"


def test_only_a_lower_case_qelvir_ending_reads_a_package(tmp_path, session, qlog):
    path = write(tmp_path, b"\x80\x04N.", "net.QELVIR")
    assert session.load_qelv(path) == -1 and qlog.has("(wrong magic)", "ERROR")
    with pytest.raises(ValueError, match="not a .qelvir package"):
        session.load_qelv(write(tmp_path, b"\x80\x04N.", "netqelvir"))


def sealed_like(version=b"\x01\0\0\0", body=b"model bytes", length=None):
    """A file shaped like a sealed model (header, body, tag), without a key;
    ``length`` is the model size its header records (the body's by default)."""
    length = len(body) if length is None else length
    return b"CYPTQELV" + version + b"\0" * 4 + struct.pack("<IIQ", 1, 1, length) + b"\0" * 16 + body + b"\0" * 16


@pytest.mark.parametrize("data, result, message", [
    (sealed_like(), 0, "is an encrypted model, please make sure the model matches the target platform!"),
    (sealed_like(version=b"\x02\0\0\0"), -1, "(wrong magic)"),
    (sealed_like()[:-1], -1, "(a sealed model whose header records 11 model bytes, but the file holds 74 bytes"),
    (sealed_like() + b"\0", -1, "it is truncated or changed)!"),
    # The recorded size is 64 bits wide: one beyond 4 GiB is not the file's.
    (sealed_like(length=11 + 2 ** 32), -1, "header records 4294967307 model bytes, but the file holds 75 bytes"),
    (b"CYPTQELV\x01\0\0\0", -1, "it is truncated or changed)!"),
])
def test_the_sealed_prefix_is_recognised(tmp_path, session, qlog, data, result, message):
    path = write(tmp_path, data)
    assert session.load_qelv(path, load_model_in_npu=True) == result
    assert qlog.has(message, "WARNING" if result == 0 else "ERROR")
    assert (session.qelv_model is not None) == (result == 0) and session.load_model_in_npu == (result == 0)
    if result == 0:
        # A sealed model loaded is written again as it stands.
        assert session.export_qelv(str(tmp_path / "again.qelv")) == 0
        assert (tmp_path / "again.qelv").read_bytes() == data


# --------------------------------------------------------------------------
# modelseal
# --------------------------------------------------------------------------

def run_modelseal(*args, key=KEY):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    if key is not None:
        env["QELV_SEAL_KEY"] = key
    return subprocess.run([MODELSEAL, *args], env=env, capture_output=True, text=True)


@needs_modelseal
@pytest.mark.parametrize("args, status, said", [
    (["--help"], 0, None), (["-h"], 0, None), (["m.qelv", "--help"], 0, None),
    # A command line it does not take: status 2, as every command answers.
    ([], 2, "missing the input model, the output model and the level"),
    (["nosuchword"], 2, "missing the output model and the level"),
    (["--no-such-option"], 2, "unknown option '--no-such-option' (a path that begins with \"-\" is given as "
                               "'./--no-such-option')"),
    (["m.qelv", "-o", "1"], 2, "unknown option '-o' (a path that begins with \"-\" is given as './-o')"),
    (["m.qelv", "s.qelv", "1", "extra"], 2, "unknown word 'extra': it takes an input model, an output model and a "
                                            "level"),
    (["--open", "s.qelv"], 2, "missing the output model"),
    (["--open", "s.qelv", "o.qelv", "1"], 2, "unknown word '1': it takes a sealed model and an output model"),
    # A level it does not take keeps its own status (a sign is a level's).
    (["m.qelv", "s.qelv", "7"], 251, "E QELV Crypt: Unsupport encrypt level!"),
    (["m.qelv", "s.qelv", "-1"], 251, "E QELV Crypt: Unsupport encrypt level!"),
])
def test_modelseal_answers_help_and_names_both_uses(args, status, said, tmp_path):
    write(tmp_path, full_model(), "m.qelv")
    done = subprocess.run([MODELSEAL, *args], cwd=tmp_path, capture_output=True, text=True, timeout=20)
    assert done.returncode == status and os.listdir(tmp_path) == ["m.qelv"]
    usage = ("Usage: modelseal <input model> <output model> <encrypt level: 1, 2 or 3>\n"
             "       modelseal --open <sealed model> <output model>\n"
             "       modelseal --help\n"
             "Options: --open opens a sealed model; -h, --help prints this usage.\n")
    if said is None:
        assert done.stdout.startswith(usage) and done.stderr == ""
    elif status == 251:
        assert done.stderr == said + "\n"
    else:
        assert done.stderr.startswith("modelseal error: " + said + "\n" + usage) and done.stdout == ""


@pytest.fixture
def sealing_key(monkeypatch):
    monkeypatch.delenv("QELV_SEAL_KEY_FILE", raising=False)
    monkeypatch.setenv("QELV_SEAL_KEY", KEY)


@needs_modelseal
@pytest.mark.parametrize("level", [1, "2", 3])
def test_seal_load_and_open_round_trip(tmp_path, session, qlog, sealing_key, level):
    plain = full_model()
    src = write(tmp_path, plain, "plain model.qelv")
    out = str(tmp_path / "sealed 'model'; x.qelv")
    assert session.get_encrypted_qelv_model(src, out, level) == 0
    sealed = open(out, "rb").read()
    assert sealed[:12] == b"CYPTQELV\x01\0\0\0" and plain[64:200] not in sealed
    assert struct.unpack_from("<I", sealed, 16)[0] == int(level)
    assert session.load_qelv(out) == 0 and session.qelv_model == sealed
    # The session writes the sealed model it holds as it stands.
    assert session.export_qelv(str(tmp_path / "again.qelv")) == 0
    assert (tmp_path / "again.qelv").read_bytes() == sealed
    done = run_modelseal("--open", out, str(tmp_path / "opened.qelv"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "opened.qelv").read_bytes() == plain


@needs_modelseal
def test_a_key_file_and_a_path_beginning_with_a_dash(tmp_path, session, monkeypatch):
    key = tmp_path / "model.key"
    key.write_bytes(os.urandom(32))
    monkeypatch.delenv("QELV_SEAL_KEY", raising=False)
    monkeypatch.setenv("QELV_SEAL_KEY_FILE", str(key))
    write(tmp_path, full_model(), "-in.qelv")
    assert session.get_encrypted_qelv_model("-in.qelv", "--open", 1) == 0
    assert open("--open", "rb").read()[:8] == b"CYPTQELV"
    # A model named as modelseal's own option is sealed too, not opened.
    write(tmp_path, full_model(), "--open")
    assert session.get_encrypted_qelv_model("--open", "-out.qelv", 2) == 0
    assert open("-out.qelv", "rb").read()[:8] == b"CYPTQELV"


# A key whose two nibbles differ in every byte (FIPS-197's AES-256 key), and
# a model sealed with it outside this toolkit (AES-256-GCM of Python's
# cryptography package, the 48-byte header as the authenticated data).
ASYMMETRIC_KEY = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"
SEALED_ELSEWHERE = bytes.fromhex(
    "4359505451454c56010000000000000002000000010000003000000000000000cafebabefacedbaddecaf88800000000"
    "f662a426ef46d17b969f7878d3fdc9c70fe32ac5194134182025b758797ad7ca2d70891292971b19631a5b7214e108bb"
    "d8e8bcc86845e2a0f71aa23dd77f82c2")
PLAIN_ELSEWHERE = b"QELV\0\0\0\0" + bytes(range(40))


def key_forms(tmp_path):
    """The environment of each form of ASYMMETRIC_KEY: the text, a raw key
    file and a key file of hexadecimal digits."""
    raw, text = tmp_path / "raw.key", tmp_path / "hex.key"
    raw.write_bytes(bytes.fromhex(ASYMMETRIC_KEY))
    text.write_text(ASYMMETRIC_KEY.upper() + "\n")
    return {"text": {"QELV_SEAL_KEY": ASYMMETRIC_KEY}, "raw file": {"QELV_SEAL_KEY_FILE": str(raw)},
            "hex file": {"QELV_SEAL_KEY_FILE": str(text)}}


def run_with(env_key, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    env.update(env_key)
    return subprocess.run([MODELSEAL, *args], env=env, capture_output=True, text=True)


@needs_modelseal
def test_every_form_of_a_key_opens_a_model_sealed_elsewhere(tmp_path):
    """Known answers: the file sealed by another AES-256-GCM implementation
    opens to its model with the key as text, raw bytes or hex file; a model
    sealed with one form opens with every other."""
    write(tmp_path, SEALED_ELSEWHERE, "elsewhere.qelv")
    write(tmp_path, full_model(), "m.qelv")
    forms = key_forms(tmp_path)
    for name, env in forms.items():
        done = run_with(env, "--open", "elsewhere.qelv", "o.qelv")
        assert done.returncode == 0, (name, done.stderr)
        assert (tmp_path / "o.qelv").read_bytes() == PLAIN_ELSEWHERE, name
        assert run_with(env, "m.qelv", "s-%s.qelv" % name.replace(" ", "-"), "1").returncode == 0
    for sealer in forms:
        for opener, env in forms.items():
            done = run_with(env, "--open", "s-%s.qelv" % sealer.replace(" ", "-"), "o.qelv")
            assert done.returncode == 0, (sealer, opener, done.stderr)
            assert (tmp_path / "o.qelv").read_bytes() == full_model()


_LEVELS = "get_encrypted_qelv_model's crypt_level takes 1, 2 or 3."
_LEVEL_KINDS = "where get_encrypted_qelv_model's crypt_level takes an integer or a text!"


@pytest.mark.parametrize("level, src, dst, status, message", [
    (0, "m.qelv", "s.qelv", -5, "Invalid crypt_level 0! " + _LEVELS),
    (4, "m.qelv", "s.qelv", -5, "Invalid crypt_level 4! " + _LEVELS),
    ("two", "m.qelv", "s.qelv", -5, "Invalid crypt_level 'two'! " + _LEVELS),
    ("-1", "m.qelv", "s.qelv", -5, "Invalid crypt_level '-1'! " + _LEVELS),
    ("1.0", "m.qelv", "s.qelv", -5, "Invalid crypt_level '1.0'! " + _LEVELS),
    (" 2", "m.qelv", "s.qelv", -5, "Invalid crypt_level ' 2'! " + _LEVELS),
    ("1\0", "m.qelv", "s.qelv", -5, "Invalid crypt_level '1\\x00'! " + _LEVELS),
    ("9" * 5000, "m.qelv", "s.qelv", -5, "Invalid crypt_level '" + "9" * 40),
    (True, "m.qelv", "s.qelv", -5, "Invalid type of crypt_level: True is True or False (bool), " + _LEVEL_KINDS),
    (2.0, "m.qelv", "s.qelv", -5, "Invalid type of crypt_level: 2.0 is a number (float), " + _LEVEL_KINDS),
    (None, "m.qelv", "s.qelv", -5, "Invalid type of crypt_level: None is None, " + _LEVEL_KINDS),
    # A level of the table's and a path of another kind: the path's status.
    (np.int64(2), 3, "s.qelv", -6, "Invalid type of input_model: 3 is an integer (int), where "
                                   "get_encrypted_qelv_model's input_model takes a path!"),
    (1, "m.qelv", None, -8, "Invalid type of output_model: None is None, where get_encrypted_qelv_model's "
                            "output_model takes a path!"),
])
def test_the_sealing_arguments_are_checked_before_the_program_is_looked_for(tmp_path, session, monkeypatch, qlog,
                                                                             level, src, dst, status, message):
    """Each argument against the settings table, first: a refusal is one line
    with the program's status for its field, and nothing is run or written
    (the level was handed to the program, whatever its kind)."""
    from qelv.api import qelv_base

    monkeypatch.chdir(tmp_path)
    write(tmp_path, full_model(), "m.qelv")
    looked = []
    monkeypatch.setattr(qelv_base, "get_modelseal_path", lambda: looked.append(1))
    assert session.get_encrypted_qelv_model(src, dst, level) == status
    assert qlog.lines("ERROR")[0].startswith("get_encrypted_qelv_model: " + message), qlog.lines("ERROR")
    assert len(qlog.lines("ERROR")) == 1 and looked == [] and sorted(os.listdir(tmp_path)) == ["m.qelv"]


@needs_modelseal
@pytest.mark.parametrize("level, key, src, dst, status, message", [
    (1, KEY, "missing.qelv", "s.qelv", -6, "cannot be opened: No such file or directory"),
    (1, KEY, "empty.qelv", "s.qelv", -6, "is empty"),
    (1, None, "m.qelv", "s.qelv", -7, "no sealing key: set QELV_SEAL_KEY_FILE"),
    (1, "12", "m.qelv", "s.qelv", -7, "must hold exactly 64 hexadecimal digits"),
    # One digit too many or too few: not a key cut or filled to size.
    (1, KEY + "7", "m.qelv", "s.qelv", -7, "must hold exactly 64 hexadecimal digits"),
    (1, KEY[:-1], "m.qelv", "s.qelv", -7, "must hold exactly 64 hexadecimal digits"),
    (1, KEY, "m.qelv", "no/such/dir/s.qelv", -8, "cannot be written: No such file or directory"),
])
def test_sealing_refusals(tmp_path, session, monkeypatch, capfd, level, key, src, dst, status, message):
    write(tmp_path, full_model(), "m.qelv")
    write(tmp_path, b"", "empty.qelv")
    monkeypatch.delenv("QELV_SEAL_KEY_FILE", raising=False)
    if key is None:
        monkeypatch.delenv("QELV_SEAL_KEY", raising=False)
    else:
        monkeypatch.setenv("QELV_SEAL_KEY", key)
    assert session.get_encrypted_qelv_model(src, dst, level) == status
    assert message in capfd.readouterr().err
    assert not os.path.exists(dst) and not [f for f in os.listdir(tmp_path) if f.startswith("s.qelv")]


@needs_modelseal
@pytest.mark.parametrize("level, recorded", [("01", 1), ("+1", 1), ("003", 3), ("+2", 2), (2, 2),
                                             ("0" * 12 + "3", 3)])
def test_the_level_is_read_as_a_decimal_number(tmp_path, session, monkeypatch, level, recorded):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, full_model(), "m.qelv")
    monkeypatch.delenv("QELV_SEAL_KEY_FILE", raising=False)
    monkeypatch.setenv("QELV_SEAL_KEY", KEY)
    assert session.get_encrypted_qelv_model("m.qelv", "s.qelv", level) == 0
    assert int.from_bytes(open("s.qelv", "rb").read()[16:20], "little") == recorded


@needs_modelseal
@pytest.mark.parametrize("where, status, message", [
    ("input", -6, "is not a regular file"),
    ("open", -6, "is not a regular file"),
    ("key", -7, "the key file"),
])
def test_a_fifo_is_refused_before_it_is_opened(tmp_path, monkeypatch, where, status, message):
    """A FIFO holds an open() until a writer comes: it is refused at once,
    as the model, the sealed model or the key file."""
    monkeypatch.chdir(tmp_path)
    write(tmp_path, full_model(), "m.qelv")
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    args = {"input": (fifo, "s.qelv", "1"), "open": ("--open", fifo, "o.qelv"), "key": ("m.qelv", "s.qelv", "1")}
    env = {"QELV_SEAL_KEY_FILE": fifo} if where == "key" else {"QELV_SEAL_KEY": KEY}
    environment = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    environment.update(env)
    done = subprocess.run([MODELSEAL, *args[where]], env=environment, capture_output=True, text=True, timeout=20)
    assert done.returncode == 256 + status and message in done.stderr, done.stderr
    if where == "key":
        assert "is not a regular file" in done.stderr


def _place(tmp_path, path, kind):
    """Puts a file of ``kind`` at ``path``: a FIFO, device nodes like the
    system's null, full and zero devices (made here, never the system's
    own), a socket, a directory, a regular file, symbolic links into and out
    of the folder, to nowhere, to a FIFO or in a loop, or nothing."""
    import socket

    outside = tmp_path / "outside"
    outside.mkdir(exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind in ("null device", "full device"):
        if os.geteuid() != 0:
            pytest.skip("device nodes can be made by root only")
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3 if kind == "null device" else 7))
    elif kind == "socket":
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(path))
    elif kind == "directory":
        path.mkdir()
    elif kind == "regular file":
        path.write_bytes(b"an older file of ours")
    elif kind == "link out of the folder":
        (outside / "target.qelv").write_bytes(b"not ours")
        path.symlink_to(outside / "target.qelv")
    elif kind == "link in the folder":
        (tmp_path / "beside.qelv").write_bytes(b"not ours either")
        path.symlink_to("beside.qelv")
    elif kind == "dangling link":
        path.symlink_to(outside / "new.qelv")
    elif kind == "zero device":
        if os.geteuid() != 0:
            pytest.skip("device nodes can be made by root only")
        os.mknod(path, stat.S_IFCHR | 0o444, os.makedev(1, 5))
    elif kind == "link to a fifo":
        os.mkfifo(path.with_name("fifo"))
        path.symlink_to("fifo")
    elif kind == "link loop":
        path.symlink_to("loop")
        path.with_name("loop").symlink_to(path.name)


def _tree(root):
    """Every path under ``root`` with its kind, device number and bytes (of
    regular files), links not followed."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            seen[os.path.relpath(path, root)] = (stat.S_IFMT(st.st_mode), st.st_rdev, data, target)
    return seen


@needs_modelseal
@pytest.mark.parametrize("road", ["seal", "open"])
@pytest.mark.parametrize("kind, shown", [
    ("missing", None),
    ("regular file", None),
    ("fifo", "a FIFO"),
    ("null device", "a character device"),
    # Written to, the full device says "disk full": it is refused before.
    ("full device", "a character device"),
    ("socket", "a socket"),
    ("directory", None),
    ("link out of the folder", "a symbolic link"),
    ("link in the folder", "a symbolic link"),
    ("dangling link", "a symbolic link"),
])
def test_only_a_missing_path_or_a_regular_file_takes_the_output(tmp_path, session, monkeypatch, capfd, road, kind,
                                                                shown):
    """The output replaces nothing but a regular file: a device, FIFO,
    socket or directory at its path is refused (-8, naming the path) and
    stays as it is, a symbolic link is neither followed out of its folder nor
    replaced, and nothing else in the folder (nor beside it) changes."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QELV_SEAL_KEY_FILE", raising=False)
    monkeypatch.setenv("QELV_SEAL_KEY", KEY)
    plain = full_model()
    write(tmp_path, plain, "m.qelv")
    assert run_modelseal("m.qelv", "sealed.qelv", "1").returncode == 0
    dst = tmp_path / "out.qelv"
    _place(tmp_path, dst, kind)
    before = _tree(tmp_path)
    capfd.readouterr()
    if road == "seal":
        status = session.get_encrypted_qelv_model("m.qelv", str(dst), 1)
        err = capfd.readouterr().err
    else:
        done = run_modelseal("--open", "sealed.qelv", str(dst))
        status, err = done.returncode - 256 if done.returncode else 0, done.stderr
    after = _tree(tmp_path)
    taken = kind in ("missing", "regular file")
    if taken:
        assert status == 0, err
        written = dst.read_bytes()
        assert (written[:8] == b"CYPTQELV") if road == "seal" else (written == plain)
        assert stat.S_ISREG(os.lstat(dst).st_mode)
        before.pop("out.qelv", None)
        after.pop("out.qelv")
    else:
        assert status == -8
        why = "Is a directory" if shown is None else "it is {}, not a regular file, and is left as it is".format(shown)
        assert "'{}' cannot be written: {}".format(dst, why) in err, err
    assert after == before


@needs_modelseal
@pytest.mark.parametrize("road", ["seal", "open"])
@pytest.mark.parametrize("older", [False, True])
def test_a_write_the_system_cuts_short_leaves_no_file_behind(tmp_path, monkeypatch, road, older):
    """A write that fails part way (here at the file size limit, as on a
    full disk) gives -8 with the system's reason: no temporary file is left
    beside the output, and an older output stays as it was."""
    import resource
    import signal

    monkeypatch.chdir(tmp_path)
    plain = full_model()
    write(tmp_path, plain, "m.qelv")
    assert run_modelseal("m.qelv", "sealed.qelv", "1").returncode == 0
    if older:
        (tmp_path / "out.qelv").write_bytes(b"an older file of ours")
    before = _tree(tmp_path)
    limit = len(plain) // 2  # the sealed and the opened model are both longer

    def file_size_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    env["QELV_SEAL_KEY"] = KEY
    args = ("m.qelv", "out.qelv", "1") if road == "seal" else ("--open", "sealed.qelv", "out.qelv")
    done = subprocess.run([MODELSEAL, *args], env=env, capture_output=True, text=True, timeout=20,
                          preexec_fn=file_size_limit)
    assert done.returncode == 256 - 8, done.stderr
    # The reason names the path once: the writer's own text is not wrapped again.
    assert "'out.qelv' cannot be written: File too large" in done.stderr, done.stderr
    assert done.stderr.count("out.qelv") == 1, done.stderr
    assert _tree(tmp_path) == before


@needs_modelseal
@pytest.mark.parametrize("where", ["input", "open", "key"])
@pytest.mark.parametrize("kind, reason", [
    ("socket", "is not a regular file (it is a socket)"),
    ("directory", "is not a regular file (it is a directory)"),
    ("zero device", "is not a regular file (it is a character device)"),
    ("link to a fifo", "is not a regular file (it is a FIFO)"),
    ("link loop", "cannot be opened: Too many levels of symbolic links"),
    # A link is followed where a file is read: one to a regular file is read.
    ("link to a regular file", None),
])
def test_an_input_or_key_that_is_no_regular_file_is_refused_by_name(tmp_path, monkeypatch, where, kind, reason):
    """The model, the sealed model and the key file are read only when they
    are regular files; any other kind is refused at once, naming the path,
    and a symbolic link to a regular file is read as that file."""
    monkeypatch.chdir(tmp_path)
    write(tmp_path, full_model(), "m.qelv")
    path = tmp_path / "odd"
    if reason is None:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
        env["QELV_SEAL_KEY"] = KEY
        assert subprocess.run([MODELSEAL, "m.qelv", "sealed.qelv", "1"], env=env, timeout=20).returncode == 0
        (tmp_path / "key.txt").write_text(KEY)
        path.symlink_to({"input": "m.qelv", "open": "sealed.qelv", "key": "key.txt"}[where])
    else:
        _place(tmp_path, path, kind)
    args = {"input": (str(path), "s.qelv", "1"), "open": ("--open", str(path), "s.qelv"),
            "key": ("m.qelv", "s.qelv", "1")}[where]
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    env.update({"QELV_SEAL_KEY_FILE": str(path)} if where == "key" else {"QELV_SEAL_KEY": KEY})
    done = subprocess.run([MODELSEAL, *args], env=env, capture_output=True, text=True, timeout=20)
    if reason is None:
        assert done.returncode == 0, done.stderr
        written = (tmp_path / "s.qelv").read_bytes()
        assert (written == full_model()) if where == "open" else (written[:8] == b"CYPTQELV")
        return
    shown = ("the key file {} " if where == "key" else "'{}' ").format(path)
    assert done.returncode == 256 + (-7 if where == "key" else -6), done.stderr
    assert shown + reason in done.stderr, done.stderr
    assert not os.path.lexists(tmp_path / "s.qelv")


@needs_modelseal
@pytest.mark.parametrize("level, src, dst, status, message", [
    (1, "m\0.qelv", "s.qelv", -6, "holds a NUL character"),
    (1, "m.qelv", "s\0.qelv", -8, "holds a NUL character"),
])
def test_a_nul_in_an_argument_gives_the_documented_status(tmp_path, session, monkeypatch, qlog, level, src, dst,
                                                          status, message):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, full_model(), "m.qelv")
    monkeypatch.setenv("QELV_SEAL_KEY", KEY)
    assert session.get_encrypted_qelv_model(src, dst, level) == status
    assert qlog.has(message, "ERROR")
    assert not [f for f in os.listdir(tmp_path) if f.startswith("s")]


@needs_modelseal
@pytest.mark.parametrize("data, warned", [
    (full_model(), False),
    (b"QELV\0\0\0\0", False),
    # Anything else is sealed too, with a warning: the header's second half
    # not zero at each of its bytes, its name changed, a file shorter.
    (b"QELV\1\0\0\0" + full_model()[8:], True),
    (b"QELV\0\0\0\1" + full_model()[8:], True),
    (b"QELW\0\0\0\0" + full_model()[8:], True),
    (b"qELV\0\0\0\0" + full_model()[8:], True),
    (b"QELV\0\0\0", True),
    (b"QELV", True),
    (b"x", True),
])
def test_a_file_without_the_model_header_is_sealed_with_a_warning(tmp_path, data, warned):
    write(tmp_path, data, "m.qelv")
    done = run_modelseal(str(tmp_path / "m.qelv"), str(tmp_path / "s.qelv"), "1")
    assert done.returncode == 0, done.stderr
    warning = "does not begin with the header of a compiled model file; it is sealed all the same"
    assert (warning in done.stderr) is warned, done.stderr
    opened = run_modelseal("--open", str(tmp_path / "s.qelv"), str(tmp_path / "o.qelv"))
    assert opened.returncode == 0 and (tmp_path / "o.qelv").read_bytes() == data


@needs_modelseal
def test_modelseal_writes_a_path_by_the_quoting_rule(tmp_path):
    """A path holding a line break and an escape sequence is written in
    modelseal's lines as the package's quoting writes it."""
    from qelv.api.quoting import quoted

    name = "m\nE QELV Crypt: forged\x1b[31m.qelv"
    write(tmp_path, b"x", name)
    done = run_modelseal(str(tmp_path / name), str(tmp_path / "s.qelv"), "1")
    assert done.returncode == 0, done.stderr
    assert "W QELV Crypt: {} does not begin with".format(quoted(str(tmp_path / name))) in done.stderr
    lines = (done.stderr + done.stdout).splitlines()
    assert all(line.isprintable() and not line.startswith("E ") for line in lines), lines


@needs_modelseal
def test_opening_refuses_a_wrong_key_and_changed_or_cut_files(tmp_path):
    write(tmp_path, full_model(), "m.qelv")
    assert run_modelseal("m.qelv", "s.qelv", "2").returncode == 0
    sealed = open("s.qelv", "rb").read()
    wrong = run_modelseal("--open", "s.qelv", "o.qelv", key="80" * 32)
    assert wrong.returncode == 256 - 11 and "the key is wrong or the file was changed" in wrong.stderr
    # A file that is no sealed model is named as such before a key is asked
    # for (and without one).
    for name, data, status, key in [("cut", sealed[:-1], 256 - 10, KEY),
                                    ("changed", sealed[:60] + bytes([sealed[60] ^ 1]) + sealed[61:], 256 - 11, KEY),
                                    ("plain", full_model(), 256 - 10, KEY),
                                    ("cut", sealed[:-1], 256 - 10, None),
                                    ("plain", full_model(), 256 - 10, None)]:
        write(tmp_path, data, name)
        done = run_modelseal("--open", name, "o.qelv", key=key)
        assert done.returncode == status, (name, key, done.stderr)
    assert not os.path.exists("o.qelv")


def test_a_missing_or_unusable_program(tmp_path, session, monkeypatch, qlog):
    monkeypatch.setattr(qelv_base, "get_modelseal_path", lambda: None)
    assert session.get_encrypted_qelv_model("a", "b", 1) == -1
    assert qlog.has("Can not find modelseal. Please check the installation is complete!", "ERROR")
    monkeypatch.setattr(qelv_base, "get_modelseal_path", lambda: str(tmp_path / "nothing"))
    assert session.get_encrypted_qelv_model("a", "b", 1) == 127
    assert qlog.has("Can not find modelseal at '{}'".format(tmp_path / "nothing"), "ERROR")
    tool = tmp_path / "not-executable"
    tool.write_text("#!/bin/sh\n")
    monkeypatch.setattr(qelv_base, "get_modelseal_path", lambda: str(tool))
    assert session.get_encrypted_qelv_model("a", "b", 1) == 126
    assert qlog.has("The modelseal at '{}' cannot be run (no permission to execute it)!".format(tool), "ERROR")
    # Executable, but no program for this host.
    tool.write_bytes(b"\x7fELF not a program")
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    assert session.get_encrypted_qelv_model("a", "b", 1) == 126
    assert qlog.has("The modelseal at '{}' cannot be run (Exec format error)!".format(tool), "ERROR")


@needs_modelseal
def test_a_seal_past_the_file_size_limit_leaves_the_earlier_model(tmp_path, session, sealing_key, qlog):
    """Under a file size limit (ulimit -f) modelseal is ended by SIGXFSZ
    while it writes: the sealed model of an earlier run stays at the name,
    whole, and the line says so (it called that model "not a sealed
    model")."""
    import resource

    write(tmp_path, full_model() + b"\0" * 65536, "m.qelv")
    assert session.get_encrypted_qelv_model("m.qelv", "s.qelv", 2) == 0
    earlier = open("s.qelv", "rb").read()
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, limit[1]))
    try:
        status = session.get_encrypted_qelv_model("m.qelv", "s.qelv", 2)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
    assert status == 128 + signal.SIGXFSZ - 256
    assert qlog.has("modelseal was ended by signal {} (SIGXFSZ, the file size limit) before it finished: it wrote "
                    "no sealed model to 's.qelv', and what stood at that name is left as it was!".format(
                        int(signal.SIGXFSZ)), "ERROR")
    assert not qlog.has("not a sealed model", "ERROR")
    assert open("s.qelv", "rb").read() == earlier


@pytest.mark.parametrize("body, status", [("kill -9 $$", -119), ("kill -11 $$", -117), ("exit 0", 0),
                                          ("exit 250", -6),
                                          # A command line the program refuses: the arguments' status.
                                          ("exit 2", -5)])
def test_a_program_ended_by_a_signal_is_a_failure(tmp_path, session, monkeypatch, qlog, body, status):
    tool = tmp_path / "modelseal"
    tool.write_text("#!/bin/sh\n{}\n".format(body))
    tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    monkeypatch.setattr(qelv_base, "get_modelseal_path", lambda: str(tool))
    assert session.get_encrypted_qelv_model("a", "b", 1) == status
    assert qlog.has("modelseal was ended by signal", "ERROR") == (status < -100)


# --------------------------------------------------------------------------
# Mutated files
# --------------------------------------------------------------------------

def mutations(data, rounds, seed):
    rng = random.Random(seed)
    for _ in range(rounds):
        m = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            kind = rng.randrange(3)
            if kind == 0 and m:
                m[rng.randrange(len(m))] ^= rng.randint(1, 255)
            elif kind == 1:
                del m[rng.randrange(len(m) + 1):]
            else:
                at = rng.randrange(len(m) + 1)
                m[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        yield bytes(m)


def test_mutated_model_files_load_or_are_refused(tmp_path, session):
    seeds = [full_model(), full_model(version=1), mini_model({"description": repr(DESCRIPTION),
                                                               "target_platform": "zq1530"})]
    path = str(tmp_path / "m.qelv")
    results = {0: 0, -1: 0}
    for n, seed in enumerate(seeds):
        for data in mutations(seed, 150, n):
            with open(path, "wb") as f:
                f.write(data)
            results[session.load_qelv(path)] += 1
    assert results[-1] > 100 and results[0] > 10


def _unique_vector(data, values):
    """The file byte of the first entry of the int32 vector ``values``, when
    its length and entries appear once in ``data``; else None."""
    pattern = struct.pack("<I{}i".format(len(values)), len(values), *values)
    return data.index(pattern) + 4 if data.count(pattern) == 1 else None


def test_damage_inside_a_built_models_table_is_refused_naming_byte_and_field(exported, session, qlog, tmp_path):
    from qelv.api.model_verifier import verify_model_table

    d, _ = exported
    sound = open(d / "net.qelv", "rb").read()
    mini, view, config_at = qelv_base._container_model_data(sound)
    graph = verify_model_table(bytearray(view), config_at - len(view))["Subgraphs"][0]
    op, at = next((i, _unique_vector(sound, o["Inputs"])) for i, o in enumerate(graph["Operators"])
                  if len(o.get("Inputs") or []) > 1 and _unique_vector(sound, o["Inputs"]) is not None)
    count = len(graph["Tensors"])
    model_at = config_at - len(view)
    cases = [
        # An operator reading a tensor that the model does not hold.
        (at, struct.pack("<i", count + 7), "at byte {} (field Model.Subgraphs[0].Operators[{}].Inputs[0]): the "
                                           "tensor {} of {} tensors".format(at, op, count + 7, count)),
        # The root table's offset pointing past the table.
        (model_at, struct.pack("<I", len(view) + 64), "at byte {} (field root)".format(model_at)),
        # The configuration text that is no longer JSON.
        (config_at + 8, b"}", "the configuration text is damaged at byte {}".format(config_at + 8)),
    ]
    path = str(tmp_path / "damaged.qelv")
    for where, patch, message in cases:
        damaged = bytearray(sound)
        damaged[where:where + len(patch)] = patch
        with open(path, "wb") as f:
            f.write(bytes(damaged))
        assert session.load_qelv(path) == -1, message
        assert any(message in line for line in qlog.lines("ERROR")), qlog.lines()
        assert session.qelv_model is None
    with open(path, "wb") as f:
        f.write(sound)
    assert session.load_qelv(path) == 0


@needs_modelseal
def test_mutated_sealed_files_never_open(tmp_path):
    write(tmp_path, full_model(), "m.qelv")
    assert run_modelseal("m.qelv", "s.qelv", "3").returncode == 0
    sealed = open("s.qelv", "rb").read()
    for i, data in enumerate(mutations(sealed, 25, 7)):
        if data == sealed:
            continue
        write(tmp_path, data, "x")
        done = run_modelseal("--open", "x", "o.qelv")
        assert done.returncode in (256 - 6, 256 - 10, 256 - 11), (i, done.returncode, done.stderr)
    assert not os.path.exists("o.qelv")


@needs_modelseal
def test_the_readme_s_modelseal_command_opens_what_the_session_sealed(tmp_path, session, sealing_key):
    """The command the README gives for opening a sealed model, as it stands,
    from the checkout after the set-up."""
    import shlex

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(root, "README.md")) as f:
        text = f.read()
    [command] = re.findall(r"`([^`]*modelseal --open sealed\.qelv model\.qelv)`", text)
    argv = shlex.split(command)
    assert not os.path.isabs(argv[0]) and os.path.isfile(os.path.join(root, argv[0])), command
    plain = full_model()
    src = write(tmp_path, plain, "plain.qelv")
    assert session.get_encrypted_qelv_model(src, str(tmp_path / "sealed.qelv"), 1) == 0
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    env["QELV_SEAL_KEY"] = KEY
    done = subprocess.run([os.path.join(root, argv[0])] + argv[1:], cwd=tmp_path, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "model.qelv").read_bytes() == plain
