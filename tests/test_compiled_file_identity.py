"""A compiled model file is one build's: its configuration text names the
SHA-256 digest of the model data it describes, and a T3 mini model's
description that of its task, command and weight blocks. A file put
together of two builds' parts is refused naming the parts; a file of one
build loads, and one written before the digests loads as it did."""

import hashlib
import json
import os
import struct
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB  # noqa: E402
from doubles import qlog  # noqa: E402,F401 - fixture
from qelv import QELV  # noqa: E402
from qelv.api import compiled_model  # noqa: E402
from qelv.api.qelv_base import QELVBase  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


def _conv_relu(path, seed):
    """Conv 3x3 (4 channels) and Relu on x [1, 3, 8, 8]; the weights drawn
    from ``seed``."""
    w = numpy_helper.from_array(np.random.RandomState(seed).randn(4, 3, 3, 3).astype(np.float32), "w")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
                               helper.make_node("Relu", ["c"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 8, 8])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The compiled files of int8 builds: {(chip, seed): bytes} for two
    models of the same form (weights of seeds 0 and 1) on zq1530 and zv0710,
    and the second on zv0720 (whose blocks of the first are zv0710's)."""
    d = str(tmp_path_factory.mktemp("identity"))
    rng = np.random.default_rng(3)
    with open(os.path.join(d, "dataset.txt"), "w") as f:
        for k in range(2):
            np.save(os.path.join(d, "s{}.npy".format(k)), rng.random((1, 8, 8, 3), dtype=np.float32))
            f.write(os.path.join(d, "s{}.npy".format(k)) + "\n")
    built = {}
    for chip, seed in (("zq1530", 0), ("zq1530", 1), ("zv0710", 0), ("zv0710", 1), ("zv0720", 1)):
        model = os.path.join(d, "net{}.onnx".format(seed))
        _conv_relu(model, seed)
        q = QELV(verbose=False)
        try:
            assert q.config(target_platform=chip, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
            assert q.load_onnx(model) == 0
            assert q.build(do_quantization=True, dataset=os.path.join(d, "dataset.txt")) == 0
            path = os.path.join(d, "{}_{}.qelv".format(chip, seed))
            assert q.export_qelv(path) == 0
        finally:
            q.release()
        with open(path, "rb") as f:
            built[(chip, seed)] = f.read()
    return built


def _parts(data):
    """(container header, model data, configuration text) of a file."""
    size = struct.unpack_from("<Q", data, 16)[0]
    return data[:64], data[64:64 + size], data[72 + size:]


def _file(head, model_data, config):
    return head[:16] + struct.pack("<Q", len(model_data)) + head[24:64] + model_data + \
        struct.pack("<Q", len(config)) + config


def _mini_blocks(model_data):
    """(payload header, description block, task, command and weight
    blocks) of a mini model's data."""
    text = struct.unpack_from("<I", model_data, 0)[0]
    return model_data[:64], model_data[64:64 + text], model_data[64 + text:]


def _with_blocks_of(files, mine, theirs):
    """``mine``'s file whose mini model holds the task, command and weight
    blocks (and their sizes in the payload header) of ``theirs``."""
    head, data, config = _parts(files[mine])
    own_header, description, _ = _mini_blocks(data)
    their_header, _, blocks = _mini_blocks(_parts(files[theirs])[1])
    header = own_header[:4] + their_header[4:]
    return _file(head, header + description + blocks, config)


def _with_config_of(files, mine, theirs):
    """``mine``'s file with the configuration text of ``theirs``."""
    head, data, _ = _parts(files[mine])
    return _file(head, data, _parts(files[theirs])[2])


_BLOCKS = "its mini model's description and its task, command and weight blocks are not one build's"
_CONFIG = "its configuration text and its model data are not one build's"


@pytest.mark.parametrize("make, message", [
    (lambda f: _with_blocks_of(f, ("zv0710", 0), ("zv0710", 1)), _BLOCKS),
    (lambda f: _with_blocks_of(f, ("zv0710", 0), ("zv0720", 1)), _BLOCKS),
    (lambda f: _with_config_of(f, ("zq1530", 0), ("zq1530", 1)), _CONFIG),
    (lambda f: _with_config_of(f, ("zv0710", 0), ("zv0710", 1)), _CONFIG),
], ids=["mini blocks of another build", "mini blocks of another chip", "configuration of another build",
        "mini configuration of another build"])
def test_a_file_of_two_builds_parts_is_refused_naming_them(files, tmp_path, qlog, make, message):
    path = str(tmp_path / "mixed.qelv")
    with open(path, "wb") as f:
        f.write(make(files))
    b = QELVBase(".", False)
    try:
        b.qelv_model = b"held"
        assert b.load_qelv(path) == -1
        assert qlog.has("The '{}' is invalid ({}".format(path, message), "ERROR"), qlog.lines("ERROR")
        assert b.qelv_model == b"held"
    finally:
        b.release()


@pytest.mark.parametrize("key", [("zq1530", 0), ("zv0710", 0), ("zv0720", 1)])
def test_the_digests_a_file_keeps_are_those_of_its_parts(files, key):
    """What the compiler writes is SHA-256 as hashlib computes it."""
    _, data, config = _parts(files[key])
    assert json.loads(config)["model_digest"] == hashlib.sha256(data).hexdigest()
    if key[0] != "zq1530":
        _, description, blocks = _mini_blocks(data)
        import base64

        assert json.loads(base64.b64decode(description))["blocks_digest"] == hashlib.sha256(blocks).hexdigest()


def _without_digests(data):
    """The file as it was written before its parts kept digests."""
    import base64

    head, model_data, config = _parts(data)
    text = json.loads(config)
    text.pop("model_digest")
    if compiled_model.is_mini(data):
        header, description, blocks = _mini_blocks(model_data)
        facts = json.loads(base64.b64decode(description))
        facts.pop("blocks_digest")
        description = base64.b64encode(json.dumps(facts, separators=(",", ":"), sort_keys=True).encode())
        model_data = struct.pack("<I", len(description)) + header[4:] + description + blocks
    return _file(head, model_data, json.dumps(text, separators=(",", ":"), sort_keys=True).encode())


@pytest.mark.parametrize("key", [("zq1530", 0), ("zv0710", 0)])
def test_a_file_written_before_the_digests_loads(files, tmp_path, key):
    path = str(tmp_path / "old.qelv")
    with open(path, "wb") as f:
        f.write(_without_digests(files[key]))
    b = QELVBase(".", False)
    try:
        assert b.load_qelv(path) == 0
        assert b.args.target_platform == key[0]
    finally:
        b.release()
