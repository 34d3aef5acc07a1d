"""Integer inputs (token ids) reach the model as they are: a Gather from an
embedding table fed int32 or int64 ids, or int32 ids that the model casts to
int64 (an export's ``input_ids.long()``), also where int64 arithmetic reads
the cast ids (the host run casts them), builds, float and int8, and its host
run gives the table's rows of those ids, as ONNX Runtime does."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv import QELV
from conftest import ort_session

TABLE = np.random.default_rng(3).standard_normal((64, 16)).astype(np.float32)
IDS = np.array([[1, 63, 0, 7, 30, 2, 2, 41]])


# (element type of the ids, cast to int64, shift: ids - 1 in int64 before the
# Gather, so that the Cast stays and the row of id 0 is the last)
IDS_CASES = [(np.int32, False, False), (np.int64, False, False), (np.int32, True, False), (np.int32, True, True)]


@pytest.mark.parametrize("dtype, cast, shift", IDS_CASES,
                         ids=["int32", "int64", "int32 cast to int64", "int32 cast to int64 and shifted"])
@pytest.mark.parametrize("quantise", [False, True])
def test_token_ids_reach_the_embedding_as_they_are(tmp_path, dtype, cast, shift, quantise):
    code = {np.int32: T.INT32, np.int64: T.INT64}[dtype]
    nodes = [h.make_node("Gather", ["table", "ids64" if cast else "ids"], ["e"], name="embed"),
             h.make_node("Relu", ["e"], ["y"], name="relu")]
    if cast:
        nodes.insert(0, h.make_node("Cast", ["ids"], ["long" if shift else "ids64"], name="long", to=T.INT64))
    if shift:
        nodes.insert(1, h.make_node("Sub", ["long", "one"], ["ids64"], name="shift"))
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info("ids", code, [1, 8])],
                                      [h.make_tensor_value_info("y", T.FLOAT, [1, 8, 16])],
                                      [numpy_helper.from_array(TABLE, "table"),
                                       numpy_helper.from_array(np.array([1], np.int64), "one")]),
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
    want = np.maximum(TABLE[IDS - shift], 0)

    np.testing.assert_array_equal(ort_session(path).run(None, {"ids": ids})[0], want)
    tolerance = np.abs(want).max() / 64 if quantise else 2e-3
    np.testing.assert_allclose(out[0].reshape(want.shape), want, atol=tolerance)


# Integer values at the ends of what float32 and float64 hold exactly, and of
# their own type: a copy keeps every one, a way through float changes some.
EXACT_ENDS = {
    np.int64: [2 ** 24 - 1, 2 ** 24 + 1, -2 ** 24 - 1, 2 ** 53 + 1, -2 ** 53 - 1, 2 ** 63 - 1, -2 ** 63, 2 ** 63 - 2],
    np.int32: [2 ** 24 - 1, 2 ** 24 + 1, -2 ** 24 - 1, 2 ** 31 - 1, -2 ** 31, 2 ** 31 - 2, -1, 0]}


@pytest.mark.parametrize("dtype", [np.int64, np.int32], ids=["int64", "int32 cast to int64"])
@pytest.mark.parametrize("target", ["compiler", None], ids=["compiler", "simulator"])
def test_integer_inputs_beyond_float_precision_reach_the_model_as_they_are(tmp_path, dtype, target):
    """A second integer input of the embedding model goes to an int64 output
    as it is (int32 through a Cast to int64): the host run hands back the
    very values, as NumPy's cast gives them."""
    code = {np.int32: T.INT32, np.int64: T.INT64}[dtype]
    nodes = [h.make_node("Gather", ["table", "ids"], ["e"], name="embed"),
             h.make_node("Relu", ["e"], ["y"], name="relu"),
             h.make_node("Identity", ["big"], ["back"], name="back") if dtype == np.int64 else
             h.make_node("Cast", ["big"], ["back"], name="back", to=T.INT64)]
    model = h.make_model(h.make_graph(nodes, "g", [h.make_tensor_value_info("ids", T.INT64, [1, 8]),
                                                   h.make_tensor_value_info("big", code, [1, 8])],
                                      [h.make_tensor_value_info("y", T.FLOAT, [1, 8, 16]),
                                       h.make_tensor_value_info("back", T.INT64, [1, 8])],
                                      [numpy_helper.from_array(TABLE, "table")]),
                         opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "ends.onnx")
    onnx.save(model, path)
    big = np.array([EXACT_ENDS[dtype]], dtype)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target=target) == 0
        out = q.inference([IDS.astype(np.int64), big])
    finally:
        q.release()
    assert out is not None and out[1].dtype == np.int64
    np.testing.assert_array_equal(out[1].reshape(big.shape), big.astype(np.int64))


def test_a_four_dim_int32_input_reaches_the_model_on_the_host_run(tmp_path):
    """An int32 NCHW model input goes through the input stage's blocked
    layout as it is (it had no conversion there and the run failed)."""
    nodes = [h.make_node("Cast", ["x"], ["c"], to=T.FLOAT), h.make_node("Relu", ["c"], ["y"])]
    graph = h.make_graph(nodes, "g", [h.make_tensor_value_info("x", T.INT32, [1, 3, 4, 4])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, str(tmp_path / "m.onnx"))
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(str(tmp_path / "m.onnx")) == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        x = (np.arange(48, dtype=np.int32).reshape(1, 3, 4, 4) - 20) * 7
        out = q.inference([x], "nchw")
        assert out is not None
        np.testing.assert_array_equal(np.asarray(out[0], np.float32), np.maximum(x, 0).astype(np.float32))
    finally:
        q.release()
