"""Float ONNX models compiled end to end for zq1530 through libqelvc.build:
a small CNN exported from PyTorch and the onnx package's light ResNet-50.
The compiled .qelv reads back, its FlatBuffers table passes the verifier and
decodes with flatc against the schema, and its configuration JSON equals
Python's compact, key-sorted json.dumps of the same content; the mini model
decodes through base64 and json and equals "temp.json"; mutated and
truncated compiled files are errors for the reader, never crashes."""
import base64
import io
import json
import os
import random
import struct
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from conftest import load_libqelvc
from test_model_file import check_config, flatc_json, split_container

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
from bench_support import light_model  # noqa: E402  (the light model with its constants folded)

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
lib = _LIB


@pytest.fixture(autouse=True)
def _quiet(monkeypatch):
    monkeypatch.delenv("QELV_LOG_LEVEL", raising=False)
    monkeypatch.delenv("QELV_MODEL_TYPE", raising=False)


def small_cnn():
    torch = pytest.importorskip("torch")
    nn = torch.nn

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.c1 = nn.Conv2d(3, 16, 3, padding=1)
            self.b1 = nn.BatchNorm2d(16)
            self.c2 = nn.Conv2d(16, 32, 3, stride=2, padding=1)
            self.pool = nn.AdaptiveAvgPool2d(1)
            self.fc = nn.Linear(32, 10)

        def forward(self, x):
            x = torch.relu(self.b1(self.c1(x)))
            x = torch.relu(self.c2(x))
            return self.fc(self.pool(x).flatten(1))

    torch.manual_seed(0)
    f = io.BytesIO()
    torch.onnx.export(Net().eval(), torch.randn(1, 3, 32, 32), f, opset_version=12,
                      input_names=["x"], output_names=["y"], dynamo=False)
    return onnx.shape_inference.infer_shapes(onnx.load_from_string(f.getvalue()))


def compile_model(model, capfd=None):
    config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type = "CORVU v2", "float16"
    n = len(model.graph.input)
    norm.channel_means = [[0, 0, 0]] * n
    norm.channel_stds = [[1, 1, 1]] * n
    norm.channel_orders = [[0, 1, 2]] * n
    out.onnx_model = model.SerializeToString()
    assert lib.build(config, norm, out) == 0
    return out.qelv_model


def check_full_model(data, model, tmp_path, table_of=None):
    """The container reads back and verifies; the table of pTableOf (a
    compilation of the same model, by default this one) decodes with flatc."""
    version, table, config = split_container(data)
    assert version == 2
    back = lib._model.load(data, check_platform=False)
    assert back["ok"]
    assert back["target"] == b"CORVU v2"
    assert back["tensors"][0][0] == b"" and back["tensors"][0][1] == 0, "the placeholder first"
    doc = flatc_json(split_container(table_of)[1] if table_of else table, tmp_path)
    graph = doc["Subgraphs"][0]
    assert doc["Version"] == 1 and doc["CompilerVersion"] == 10400
    types = [o.get("Type") for o in graph["Operators"]]
    assert types[0] == "InputOperator" and types[-1] == "OutputOperator"
    names = [t.get("Name", "") for t in graph["Tensors"]]
    inputs = [i.name for i in model.graph.input]
    assert [names[i] for i in graph["Inputs"]] == inputs
    assert [names[i] for i in graph["Outputs"]] == [o.name for o in model.graph.output]
    cfg = check_config(config)
    assert [t["url"] for t in cfg["norm_tensor"]] == inputs + [o.name for o in model.graph.output]
    return doc


def test_small_cnn_compiles_for_zq1530(tmp_path, monkeypatch):
    model = small_cnn()
    data = compile_model(model)
    doc = check_full_model(data, model, tmp_path)
    graph = doc["Subgraphs"][0]
    # Operators compiled for the NPU read and write the NPU layout.
    for op in graph["Operators"]:
        if op.get("ExecTarget") == 2 and op["Type"] not in ("InputOperator", "OutputOperator"):
            assert op["Tasks"], op["Name"]
            for i in op["Inputs"][:1] + op["Outputs"]:
                assert graph["Tensors"][i].get("Layout") == 64, (op["Name"], i)
            for task in op["Tasks"]:
                cmds = graph["Tensors"][task["CommandTensor"]]
                assert cmds["Category"] == 7 and cmds["DataType"] == 13

    monkeypatch.setenv("QELV_MODEL_TYPE", "mini")
    mini = compile_model(model)
    magic, version, size = struct.unpack_from("<8sQQ", mini, 0)
    assert magic == b"QELV\0\0\0\0" and version == 4099
    D, A, tasks, B, internal, W = struct.unpack_from("<6I", mini, 64)
    assert size == 64 + D + A + B + W and A % 64 == 0 and B % 64 == 0
    description = base64.b64decode(mini[128:128 + D], validate=True)
    assert description == (tmp_path / "temp.json").read_bytes()
    desc = json.loads(description)
    assert desc["model_version"] == 4099 and desc["target"] == "CORVU v2"
    assert desc["input_num"] == 1 and desc["output_num"] == 3
    assert tasks == sum(o["taskinfo"]["task_number"] for o in desc["operators"])
    (csize,) = struct.unpack_from("<Q", mini, 64 + size)
    check_config(mini[72 + size:72 + size + csize])


def test_light_resnet50_compiles_for_zq1530(tmp_path):
    model = light_model("light_resnet50.onnx")
    data = compile_model(model)
    # flatc writes every weight byte as a JSON number: it decodes the same
    # model compiled without its weights ("remove_weight"), same tables.
    helper.set_model_props(model, {"remove_weight": "true"})
    light = compile_model(model)
    assert len(light) < len(data) // 10
    doc = check_full_model(data, model, tmp_path, table_of=light)
    assert len(doc["Subgraphs"][0]["Operators"]) > 100


def test_reader_refuses_truncated_compiled_files_and_survives_mutations():
    data = compile_model(small_cnn())
    assert lib._model.load(data, check_platform=False)["ok"]
    for n in list(range(0, 200, 7)) + list(range(200, len(data), 1531)):
        assert not lib._model.load(data[:n], check_platform=False)["ok"], n
    rng = random.Random(20261219)
    for _ in range(300):
        mutated = bytearray(data)
        for _ in range(rng.randint(1, 6)):
            mutated[rng.randrange(len(mutated))] = rng.randrange(256)
        lib._model.load(bytes(mutated), check_platform=False)


def test_complete_dual_and_triple_core_variants_are_kept(tmp_path):
    """A convolution the tiling pass plans for one, two and three cores keeps
    the tasks of every variant whose parts are complete: each core count's
    tasks are there, and the parts of a variant hold as many tasks as its
    part 0."""
    w = numpy_helper.from_array(np.zeros((64, 64, 3, 3), np.float32), "w")
    node = helper.make_node("Conv", ["x", "w"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    graph = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", 1, [1, 64, 96, 96])],
                              [helper.make_tensor_value_info("y", 1, [1, 64, 96, 96])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    doc = flatc_json(split_container(compile_model(model))[1], tmp_path)
    conv = next(o for o in doc["Subgraphs"][0]["Operators"] if o["Type"] == "Conv")
    parts = {}
    for t in conv["Tasks"]:
        key = (t.get("CoreConsumption", 1), t.get("PartIndex", 0))
        parts[key] = parts.get(key, 0) + 1
    assert {c for c, _ in parts} == {1, 2, 3}
    for cores in (2, 3):
        assert [parts.get((cores, p), 0) for p in range(cores)] == [parts[(cores, 0)]] * cores


@pytest.mark.parametrize("stands", ["own file", "link to a file", "dangling link"])
def test_t3_build_leaves_what_stands_at_the_working_file_name(stands, tmp_path):
    """The T3 build writes its working file temp.json (the description) only
    where it is its own: a user's file, a link to a file and a dangling link
    of that name stay as they were, nothing is written through a link."""
    model = small_cnn()
    work = tmp_path / "work"
    work.mkdir()
    os.chdir(work)
    mine = tmp_path / "mine.json"
    mine.write_bytes(b"the user's own notes\n")
    name = work / "temp.json"
    if stands == "own file":
        name.write_bytes(mine.read_bytes())
    elif stands == "link to a file":
        name.symlink_to(mine)
    else:
        name.symlink_to(tmp_path / "nowhere.json")
    config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type = "CORVU T3", "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    out.onnx_model = model.SerializeToString()
    assert lib.build(config, norm, out) == 0
    mini = out.qelv_model
    assert struct.unpack_from("<Q", mini, 8)[0] == 4099
    assert mine.read_bytes() == b"the user's own notes\n"
    assert not (tmp_path / "nowhere.json").exists()
    if stands == "own file":
        assert name.read_bytes() == mine.read_bytes() and not name.is_symlink()
    else:
        assert name.is_symlink()
    assert not [p.name for p in work.iterdir() if p.name.startswith("temp.json.")], "no temporary file is left"


@pytest.mark.parametrize("graph", ["\u56fe" * 90, "g" * 300])
def test_a_t3_build_of_a_long_graph_name_writes_its_model_file(graph, tmp_path):
    """The mini model file is named after the graph: a name past the file
    systems' limit (90 CJK characters are 270 bytes) is cut to it and made
    unique, and the build goes on."""
    model = small_cnn()
    model.graph.name = graph
    dumps = tmp_path / "dumps"
    config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type, config.dump_dir = "CORVU T3", "float16", str(dumps)
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    out.onnx_model = model.SerializeToString()
    assert lib.build(config, norm, out) == 0
    (written,) = [n for n in os.listdir(dumps) if n.endswith(".mini.qelv")]
    assert len(os.fsencode(written)) <= 255 and written.startswith(graph[:20])
    assert (dumps / written).read_bytes() == out.qelv_model


def test_working_file_goes_to_the_dump_folder_and_replaces_its_own(tmp_path):
    """With a dump folder the working file is written there, not into the
    working folder, and a later build replaces it by its own description."""
    torch = pytest.importorskip("torch")
    dumps = tmp_path / "dumps"
    texts = []
    for size in (32, 16):
        f = io.BytesIO()
        torch.manual_seed(0)
        torch.onnx.export(torch.nn.Conv2d(3, 8, 3).eval(), torch.randn(1, 3, size, size), f, opset_version=12,
                          input_names=["x"], output_names=["y"], dynamo=False)
        config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
        config.target, config.request_type, config.dump_dir = "CORVU T3", "float16", str(dumps)
        norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
        out.onnx_model = f.getvalue()
        assert lib.build(config, norm, out) == 0
        mini = out.qelv_model
        (D,) = struct.unpack_from("<I", mini, 64)
        texts.append(base64.b64decode(mini[128:128 + D], validate=True))
        assert (dumps / "temp.json").read_bytes() == texts[-1]
        assert not (tmp_path / "temp.json").exists()
    assert texts[0] != texts[1]
