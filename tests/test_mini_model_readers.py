"""The readers of a T3 build's mini model (container version 4099), which
holds no model table: the build summary's operator list (`cpu_operators`),
the compiler's model loader (`libqelvc._model.load`) and the compiled-file
import (`load_qelv`). Each mini build is checked against the full model
(QELV_MODEL_TYPE=full) of the same model and target, whose table lists the
same operators where they run; truncated and damaged mini models are
refused by all three."""
import base64
import hashlib
import json
import os
import struct
import sys

import onnx
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from doubles import qlog  # noqa: E402,F401 - fixture
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402
from qelv.api.qelv_base import QELVBase, _compiled_operators  # noqa: E402
from test_lite_models import recurrent_model, samples  # noqa: E402
from test_model_file import split_container  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")
NPU = 2
# The operator kinds each model leaves to the CPU on T3: a GRU needs float16
# recurrent layers, which T3 lacks, so its int8 layer stays on the CPU.
CPU_KINDS = {"cnn": [], "lstm": [], "gru": ["GRU"]}

_BUILDS = {}


def build(name, platform, model_type, folder, monkeypatch):
    """The int8 build of model ``name`` (T3 builds no float model), made
    once per module."""
    key = (name, platform, model_type)
    if key not in _BUILDS:
        monkeypatch.setenv("QELV_MODEL_TYPE", model_type)
        monkeypatch.chdir(folder)
        if name == "cnn":
            _BUILDS[key] = Int8Build(os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                                     [[127.5] * 3], [[127.5] * 3], platform=platform)
        else:
            path = str(folder / (name + ".onnx"))
            onnx.save(recurrent_model(name.upper(), "forward", True, 0, 16), path)
            _BUILDS[key] = Int8Build(path, write_dataset(folder, samples([5, 1, 8], 4, seed=2)), [[0.0]], [[1.0]],
                                     method="layer", platform=platform)
    return _BUILDS[key]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("builds")


def mini_parts(data):
    """(payload header fields, description object, configuration text) of a
    mini model file."""
    version, size = struct.unpack_from("<QQ", data, 8)
    assert version == 4099
    fields = struct.unpack_from("<6I", data, 64)
    facts = json.loads(base64.b64decode(data[128:128 + fields[0]], validate=True))
    (csize,) = struct.unpack_from("<Q", data, 64 + size)
    return fields, facts, data[72 + size:72 + size + csize]


def rewritten(data, facts):
    """The mini model with another description (an object, or the bytes of
    its JSON text); every size that counts it follows."""
    fields, _, config = mini_parts(data)
    text = base64.b64encode(facts if isinstance(facts, bytes) else json.dumps(facts).encode())
    blocks = data[128 + fields[0]:64 + struct.unpack_from("<Q", data, 16)[0]]
    payload = struct.pack("<6I", len(text), *fields[1:]).ljust(64, b"\0") + text + blocks
    head = b"QELV\0\0\0\0" + struct.pack("<QQ", 4099, len(payload))
    return head.ljust(64, b"\0") + payload + struct.pack("<Q", len(config)) + config


@pytest.mark.parametrize("platform", ["zv0710", "zv0720"])
@pytest.mark.parametrize("name", ["cnn", "lstm", "gru"])
def test_mini_builds_list_their_operators_as_the_full_model_does(name, platform, folder, monkeypatch):
    mini = build(name, platform, "mini", folder, monkeypatch)
    full = build(name, platform, "full", folder, monkeypatch)
    assert struct.unpack_from("<Q", mini.qelv, 8)[0] == 4099
    # The container's header words after the data size are zero, and the
    # file ends with its configuration text.
    assert mini.qelv[24:64] == bytes(40)
    assert len(mini.qelv) == 72 + struct.unpack_from("<Q", mini.qelv, 16)[0] + len(mini_parts(mini.qelv)[2])
    # The summary names the operators left to the CPU, as the full table does.
    listed = _compiled_operators(mini.qelv)
    assert listed and listed == _compiled_operators(full.qelv)
    assert mini.cpu_operators == [(kind, op) for kind, op, on_npu in listed if not on_npu]
    assert [kind for kind, _ in mini.cpu_operators] == CPU_KINDS[name]
    # The GRU alone makes the whole recurrent model.
    assert any(on_npu for _, _, on_npu in listed) == (name != "gru")

    loaded, table = (LIB._model.load(b.qelv, check_platform=False) for b in (mini, full))
    assert loaded["ok"] and table["ok"]
    assert loaded["target"] == table["target"] == b"CORVU t3"
    assert loaded["description"] == table["description"]
    # The mini model runs its input and output operators on the NPU.
    assert loaded["operators"] == [(kind, op, NPU if kind in (b"InputOperator", b"OutputOperator") else where)
                                   for kind, op, where in table["operators"]]
    assert [t[:3] for t in loaded["tensors"]] == [t[:3] for t in table["tensors"]]
    # The stored configuration text; the full model's reads the same but for
    # the digest of the model data each describes.
    assert loaded["config"] == mini_parts(mini.qelv)[2]
    texts = [json.loads(text) for text in (mini_parts(mini.qelv)[2], split_container(full.qelv)[2])]
    for text, data in zip(texts, (mini.qelv, full.qelv)):
        size = struct.unpack_from("<Q", data, 16)[0]
        assert text.pop("model_digest") == hashlib.sha256(data[64:64 + size]).hexdigest()
    assert texts[0] == texts[1]
    # The same data in a mini model of format 1 (4097: its data from byte 24).
    older = b"QELV\0\0\0\0" + struct.pack("<QQ", 4097, struct.unpack_from("<Q", mini.qelv, 16)[0]) + mini.qelv[64:]
    assert _compiled_operators(older) == listed
    assert LIB._model.load(older, check_platform=False)["operators"] == loaded["operators"]

    session = QELVBase(".", False)
    try:
        path = folder / "{}-{}.qelv".format(name, platform)
        path.write_bytes(mini.qelv)
        assert session.load_qelv(str(path)) == 0 and session.args.target_platform == platform
    finally:
        session.release()


def truncated_in(part):
    def cut(data):
        fields, _, config = mini_parts(data)
        ends = {"payload header": 64 + 40, "description": 128 + fields[0] // 2,
                "blocks": len(data) - len(config) - 8 - 1, "configuration": len(data) - 1}
        return data[:ends[part]]
    return cut


def header_field(index, change):
    def edit(data):
        out = bytearray(data)
        (value,) = struct.unpack_from("<I", out, 64 + 4 * index)
        struct.pack_into("<I", out, 64 + 4 * index, value + change)
        return bytes(out)
    return edit


def description_byte(data):
    out = bytearray(data)
    out[128 + 10] = ord("!")
    return bytes(out)


def description_of(edit):
    def apply(data):
        facts = mini_parts(data)[1]
        edit(facts)
        return rewritten(data, facts)
    return apply


# message: what the import says (None: it reads only the description and
# the platform, which stay sound); listed: the operator list refuses it too.
@pytest.mark.parametrize("damage, message, listed", [
    (truncated_in("payload header"), "(truncated: its model data needs", True),
    (truncated_in("description"), "(truncated: its model data needs", True),
    (truncated_in("blocks"), "(truncated: its model data needs", True),
    (truncated_in("configuration"), "(truncated: its configuration text runs past the end of the file)", False),
    (header_field(0, 4), "(damaged: the mini model's header gives", True),
    (header_field(5, -64), "(damaged: the mini model's header gives", True),
    (description_byte, "is not base64 JSON", True),
    (lambda data: rewritten(data, b"[" * 100000 + b"]" * 100000), "is not base64 JSON", True),
    (description_of(lambda facts: facts["operators"][1].pop("target")), None, True),
    (description_of(lambda facts: facts["operators"][1].update(inputs=[999])), None, False),
    (description_of(lambda facts: facts.update(operator_num=7)), None, False),
    (description_of(lambda facts: facts["subgraph_tensors"][1].update(dtype="INT3")), None, False),
])
def test_damaged_mini_models_are_refused_by_every_reader(damage, message, listed, folder, monkeypatch, qlog):
    good = build("gru", "zv0710", "mini", folder, monkeypatch).qelv
    # The rewriting helper itself keeps a sound model readable.
    assert LIB._model.load(rewritten(good, mini_parts(good)[1]), check_platform=False)["ok"]
    bad = damage(good)
    assert not LIB._model.load(bad, check_platform=False)["ok"]
    if listed:
        assert _compiled_operators(bad) is None
    if message is None:
        return
    path = folder / "damaged.qelv"
    path.write_bytes(bad)
    session = QELVBase(".", False)
    try:
        assert session.load_qelv(str(path)) == -1
        assert qlog.has("The '{}' is invalid {}".format(path, message) if message.startswith("(") else message,
                        "ERROR")
    finally:
        session.release()


def test_mutated_mini_models_never_crash_a_reader(folder, monkeypatch):
    """Random byte changes in the file and in the description's JSON text
    (re-encoded, so that they reach the JSON reader), and changes of the
    description's values, are read or refused; neither reader ends the
    process or raises."""
    import random

    good = build("cnn", "zv0710", "mini", folder, monkeypatch).qelv
    facts = mini_parts(good)[1]
    text = json.dumps(facts).encode()
    rng = random.Random(20261220)
    for _ in range(200):
        data, doc = bytearray(good), bytearray(text)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
            doc[rng.randrange(len(doc))] = rng.choice(b'{}[]",:0-9.e\\u nul')
        for bad in (bytes(data), rewritten(good, bytes(doc))):
            LIB._model.load(bad, check_platform=False)
            _compiled_operators(bad)
