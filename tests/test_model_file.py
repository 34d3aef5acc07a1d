"""The compiled model's file (libqelvc._model and the package's generated
reader qelv.base.from_compiler): the FlatBuffers table decodes with flatc
against the schema, the package's reader reads it, and the configuration
text is the compact, key-sorted JSON of the same content.

The models come from the compiler's own serialiser (a small sample model
here; compiled ONNX models in test_model_build.py).
"""
import json
import os
import struct
import subprocess

import pytest

from conftest import load_libqelvc

_LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(_LIB is None or not hasattr(_LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
M = getattr(_LIB, "_model", None)

SCHEMA = os.path.join(os.path.dirname(__file__), "..", "compiler", "model", "schema",
                      "qelv_model.fbs")


def split_container(data):
    """(version, model table, configuration text) of a container."""
    magic, version, size = struct.unpack_from("<8sQQ", data, 0)
    assert magic == b"QELV\0\0\0\0"
    offset = 24 if version <= 1 else 64
    table = data[offset:offset + size]
    (csize,) = struct.unpack_from("<Q", data, offset + size)
    config = data[offset + size + 8:]
    assert len(config) == csize
    return version, table, config


def flatc_json(table, tmp_path):
    binary = tmp_path / "model.bin"
    binary.write_bytes(table)
    done = subprocess.run(["flatc", "--json", "--strict-json", "--raw-binary", "-o", str(tmp_path),
                           SCHEMA, "--", str(binary)], capture_output=True, text=True)
    # A failure says how flatc ended and what it wrote.
    assert done.returncode == 0, "flatc ended with status {} on a table of {} bytes: {}{}".format(
        done.returncode, len(table), done.stderr[-2000:], done.stdout[-500:])
    return json.loads((tmp_path / "model.json").read_text())


def check_config(config):
    doc = json.loads(config)
    assert config == json.dumps(doc, sort_keys=True, separators=(",", ":")).encode()
    return doc


def test_table_decodes_with_flatc_and_the_package_reader(tmp_path):
    from qelv.base.from_compiler.Model import Model

    data = M.sample_model("CORVU v2")
    version, table, config = split_container(data)
    assert version == 2
    doc = flatc_json(table, tmp_path)
    assert doc["Version"] == 1 and doc["CompilerVersion"] == 10400
    assert doc["Target"] == "CORVU v2" and doc["Opcodes"] == []
    graph = doc["Subgraphs"][0]
    names = [t.get("Name") for t in graph["Tensors"]]
    assert names[:5] == ["", "input", "output", "conv.weight", "conv.bias"]
    conv = graph["Operators"][1]
    assert conv["Params_type"] == "ConvParams"
    assert conv["Params"]["Pads"] == [1, 1, 1, 1] and "Group" not in conv["Params"]
    weight = graph["Tensors"][3]
    assert doc["Buffers"][weight["Buffer"]]["Data"] == [(7 + i) % 256 for i in range(100)]

    root = Model.GetRootAs(data, 64)
    assert Model.ModelBufferHasIdentifier(data, 64)
    assert root.Description() == b"a sample network"
    assert root.TargetPlatform() == b"zq1530"
    assert root.SubgraphsLength() == 1 and not root.OpcodesIsNone() and root.OpcodesLength() == 0
    assert root.BatchSize() == b"1" and root.FrameworkLayout() == 0

    cfg = check_config(config)
    assert cfg["norm_tensor"][0]["url"] == "input" and cfg["input_num"] == 1


def test_loaded_model_writes_the_same_configuration():
    data = M.sample_model("CORVU lite")
    back = M.load(data)
    assert back["ok"]
    written, loaded = json.loads(split_container(data)[2]), check_config(back["config"])
    # The file's toolkit version carries the compiler version.
    assert loaded.pop("version").startswith(written.pop("version") + "(compiler version: 1.4.0")
    assert loaded == written
    names = [t[0] for t in back["tensors"]]
    assert names[:3] == [b"", b"input", b"output"]
    assert back["tensors"][3][3] == bytes((7 + i) % 256 for i in range(100))


def test_reader_refuses_every_truncation_and_survives_mutations():
    import random

    data = M.sample_model("CORVU lite")
    assert M.load(data)["ok"]
    for n in range(0, len(data), 13):
        assert not M.load(data[:n])["ok"], n
    rng = random.Random(1530)
    refused = 0
    for _ in range(400):
        mutated = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            mutated[rng.randrange(len(mutated))] ^= rng.randint(1, 255)
        # Every mutated file is read or refused: nothing raises, with or
        # without the platform check.
        refused += not M.load(bytes(mutated))["ok"]
        M.load(bytes(mutated), check_platform=False)
    assert refused > 40


def test_a_target_of_no_known_generation_is_refused():
    # A damaged target text used to end in the register-task factory's fatal
    # error, raised out of the reader.
    data = M.sample_model("CORVU v2")
    assert data.count(b"CORVU v2") == 1
    for target in (b"CORVU zz", b"\x01\x02\x03\x04\x05\x06\x07\x08"):
        assert not M.load(data.replace(b"CORVU v2", target), check_platform=False)["ok"], target


@pytest.mark.parametrize("damage", [
    lambda d: d.replace(b'"1.4.0"', b'"1.4\xff0"'),        # configuration not UTF-8
    lambda d: d.replace(b'"1.4.0"', b'"1.4\x000"'),        # a NUL inside the configuration
    lambda d: d.replace(struct.pack("<I4i", 4, 1, 3, 8, 8), struct.pack("<I4i", 4, 1, -3, 8, 8), 1),
    lambda d: d.replace(struct.pack("<I4i", 4, 1, 3, 8, 8), struct.pack("<I4i", 4, 1, 3, -(1 << 31), 8)),
], ids=["config not utf-8", "config with nul", "negative dim", "negative original dim"])
def test_invalid_text_and_negative_dims_are_refused(damage):
    data = M.sample_model("CORVU lite")
    damaged = damage(data)
    assert damaged != data and len(damaged) == len(data)
    assert not M.load(damaged)["ok"]
    assert not M.load(damaged, check_platform=False)["ok"]


def test_every_generated_table_module_imports():
    """The model table's Python modules flatc writes all import (a field
    called From gave a builder parameter named after a Python keyword)."""
    import importlib
    import pkgutil

    import qelv.base.from_compiler as package

    names = [m.name for m in pkgutil.iter_modules(package.__path__)]
    assert "cxReorgParams" in names and "cxProposalParams" in names
    for name in names:
        importlib.import_module("qelv.base.from_compiler." + name)
