"""Integer inputs (token ids) reach the model as they are: a Gather from an
embedding table fed int32 or int64 ids, or int32 ids that the model casts to
int64 (an export's ``input_ids.long()``), builds, float and int8, and its host
run gives the table's rows of those ids, as ONNX Runtime does."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv import QELV

TABLE = np.random.default_rng(3).standard_normal((64, 16)).astype(np.float32)
IDS = np.array([[1, 63, 0, 7, 30, 2, 2, 41]])


@pytest.mark.parametrize("dtype, cast", [(np.int32, False), (np.int64, False), (np.int32, True)],
                         ids=["int32", "int64", "int32 cast to int64"])
@pytest.mark.parametrize("quantise", [False, True])
def test_token_ids_reach_the_embedding_as_they_are(tmp_path, dtype, cast, quantise):
    code = {np.int32: T.INT32, np.int64: T.INT64}[dtype]
    nodes = [h.make_node("Gather", ["table", "ids64" if cast else "ids"], ["e"], name="embed"),
             h.make_node("Relu", ["e"], ["y"], name="relu")]
    if cast:
        nodes.insert(0, h.make_node("Cast", ["ids"], ["ids64"], name="long", to=T.INT64))
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info("ids", code, [1, 8])],
                                      [h.make_tensor_value_info("y", T.FLOAT, [1, 8, 16])],
                                      [numpy_helper.from_array(TABLE, "table")]),
                         opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "embed.onnx")
    onnx.save(model, path)
    ids = IDS.astype(dtype)
    dataset = None
    if quantise:
        np.save(str(tmp_path / "ids.npy"), ids)
        dataset = str(tmp_path / "dataset.txt")
        with open(dataset, "w") as f:
            f.write(str(tmp_path / "ids.npy") + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset) == 0
        assert q.init_runtime(target="compiler") == 0
        out = q.inference([ids])
    finally:
        q.release()
    assert out is not None
    want = np.maximum(TABLE[IDS], 0)
    import onnxruntime as ort

    np.testing.assert_array_equal(ort.InferenceSession(path).run(None, {"ids": ids})[0], want)
    tolerance = np.abs(want).max() / 64 if quantise else 2e-3
    np.testing.assert_allclose(out[0].reshape(want.shape), want, atol=tolerance)
