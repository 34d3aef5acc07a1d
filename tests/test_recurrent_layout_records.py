"""The compiled model's record of a five-dimensional tensor in the recurrent
layout (one beside a precision conversion): the board reads such a tensor
where it crosses to the CPU by its record, so the record holds every entry's
plane, [N x T, C / C2, H, W, C2], and as many bytes as the tensor."""
import os
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, Int8Build, write_dataset  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

SHAPE = [1, 2, 16, 3, 3]


def split_softmax(path):
    """conv -> [1, 2, 16, 3, 3] -> Softmax over the 16 (float16 on every
    generation, so the int8 tensor before it is converted) -> conv's shape."""
    rng = np.random.default_rng(0)
    c, h, w = SHAPE[1] * SHAPE[2], SHAPE[3], SHAPE[4]
    inits = [numpy_helper.from_array((rng.standard_normal((c, 16, 1, 1)) * 0.2).astype(np.float32), "w"),
             numpy_helper.from_array(np.array(SHAPE, np.int64), "s5"),
             numpy_helper.from_array(np.array([1, c, h, w], np.int64), "s4")]
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Reshape", ["r", "s5"], ["f"]), helper.make_node("Softmax", ["f"], ["g"], axis=2),
             helper.make_node("Reshape", ["g", "s4"], ["y"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16, h, w])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, c, h, w])], inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 8
    onnx.save(m, path)


@pytest.mark.parametrize("platform", ["zq1410", "zq1530", "zv0710"])
def test_a_five_dimensional_tensor_beside_a_conversion_is_recorded_with_its_planes(platform, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "m.onnx")
    split_softmax(path)
    dataset = write_dataset(tmp_path, [np.random.default_rng(i).standard_normal((1, 16, 3, 3)).astype(np.float32)
                                       for i in range(2)])
    b = Int8Build(path, dataset, [[0] * 16], [[1] * 16], platform=platform)
    tensors = LIB._model.load(b.qelv, check_platform=False)["tensors"]
    # The int8 tensor the Softmax's conversion reads, and what it converts.
    records = {t[0].decode(): t[2] for t in tensors if t[0].decode().startswith("f")}
    assert records, [t[0] for t in tensors]
    entries, channels, plane = SHAPE[0] * SHAPE[1], SHAPE[2], SHAPE[3:]
    for name, dims in records.items():
        if dims == SHAPE:    # a tensor the CPU alone reads and writes keeps its own dims
            continue
        assert len(dims) == 5 and dims[0] == entries and dims[2:4] == plane, (name, dims)
        assert dims[1] * dims[4] >= channels and (dims[1] - 1) * dims[4] < channels, (name, dims)
