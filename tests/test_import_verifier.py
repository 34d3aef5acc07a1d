"""Load checks: random check inputs, saved check files and the ONNX load check."""

import os
import pickle

import cv2
import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h

from qelv.api import import_verifier
from qelv.api.import_verifier import _save_inputs_and_outputs, create_random_data, onnx_check
from qelv.api.qelv_platform import get_res_path
from conftest import ort_session


def test_sample_image_is_packaged():
    img = cv2.imread(os.path.join(get_res_path(), "road_300x300.jpg"))
    assert img is not None and img.ndim == 3 and img.shape[2] == 3 and img.dtype == np.uint8


def _image(h_, w_):
    img = cv2.imread(os.path.join(get_res_path(), "road_300x300.jpg"))
    return cv2.resize(cv2.cvtColor(img, cv2.COLOR_BGR2RGB), (w_, h_))


# --------------------------------------------------------------------------
# create_random_data


def test_deterministic_whatever_was_drawn_before():
    a = create_random_data([2, 5], "nchw", [0], [1], [0, 1], "float32")
    np.random.rand(100)
    b = create_random_data([2, 5], "nchw", [0], [1], [0, 1], "float32")
    np.testing.assert_array_equal(a[0], b[0])
    # The reference stream: seed 0, one draw of the shape.
    np.random.seed(0)
    np.testing.assert_array_equal(a[0], (2 * np.random.random([2, 5]) - 1).astype(np.float32))


@pytest.mark.parametrize(
    "dtype,rng,low,high",
    [("int32", [0, 1], 0, 0), ("int64", [-5, 5], -5, 4), ("uint8", [0, 1], 0, 255), ("int8", [0, 1], -128, 126)],
)
def test_integer_inputs(dtype, rng, low, high):
    data, raw = create_random_data([64, 64], "nchw", [1, 2], [3], rng, dtype)
    assert data.dtype == np.dtype(dtype) and raw.dtype == np.dtype(dtype) and data is not raw
    np.testing.assert_array_equal(data, raw)
    assert data.min() == low and data.max() == high


def test_bool_inputs_share_one_array():
    data, raw = create_random_data([100, 100], "nchw", [0], [1], [0, 1], "bool")
    assert data is raw and data.dtype == np.bool_
    assert 0.65 < data.mean() < 0.75


@pytest.mark.parametrize("dtype", ["float16", "float64", "string"])
def test_unsupported_dtype(dtype):
    with pytest.raises(ValueError, match="Not support input data type '{}'!".format(dtype)):
        create_random_data([1], "nchw", [0], [1], [0, 1], dtype)


def test_identity_normalisation_gives_noise():
    data, raw = create_random_data([1, 3, 224, 224], "nchw", [0, 0.0, 0], [1, 1, 1], [0, 1])
    assert data.dtype == raw.dtype == np.float32 and data is not raw
    np.testing.assert_array_equal(data, raw)
    assert -1 <= data.min() and data.max() < 1


@pytest.mark.parametrize(
    "shape,layout",
    [([1, 3, 224, 224], "nchw"), ([0, 3, 32, 48], "nchw"), ([4, 24, 16, 3], "nhwc")],
)
def test_image_shaped_inputs_get_the_sample_image(shape, layout):
    data, raw = create_random_data(shape, layout, [0, 0, 0], [255, 255, 255], [0, 1])
    if layout == "nhwc":
        img = _image(shape[1], shape[2])
    else:
        img = _image(shape[2], shape[3]).transpose(2, 0, 1)
    n = max(shape[0], 1)
    assert raw.dtype == np.uint8 and data.dtype == np.float32
    assert raw.shape == (n,) + img.shape
    for i in range(n):
        np.testing.assert_array_equal(raw[i], img)
    np.testing.assert_allclose(data, raw.astype(np.float64) / 255, rtol=1e-6)


def test_normalisation_broadcast():
    mean, std = [123.675, 116.28, 103.53], [58.4, 57.1, 57.4]
    data, raw = create_random_data([1, 24, 16, 3], "nhwc", mean, std, [0, 1])
    np.testing.assert_allclose(data, ((raw - np.array(mean)) / np.array(std)).astype(np.float32))
    # One channel: random integers, no image.
    data, raw = create_random_data([1, 1, 28, 28], "nchw", [0.5], [2], [0, 1])
    np.random.seed(0)
    expect = np.random.randint(0, 256, [1, 1, 28, 28])
    np.testing.assert_array_equal(raw, expect.astype(np.uint8))
    np.testing.assert_allclose(data, ((expect - 0.5) / 2).astype(np.float32))
    # Inputs of other ranks keep their shape: channels on axis 1, one
    # channel below rank 2, an array (not a NumPy scalar) for rank 0.
    for shape, mean, std in [([1, 10], [0.5] * 10, [2] * 10), ([2, 3, 5], [1, 2, 3], [2, 3, 4]),
                             ([7], [0.5], [2]), ([], [0.5], [2])]:
        data, raw = create_random_data(shape, "nchw", mean, std, [0, 1])
        assert isinstance(data, np.ndarray) and data.shape == raw.shape == tuple(shape)
        per_channel = [-1] + [1] * (len(shape) - 2) if len(shape) >= 2 else []
        expect = (raw.astype(np.float64) - np.reshape(mean, per_channel)) / np.reshape(std, per_channel)
        np.testing.assert_allclose(data, expect.astype(np.float32))
    data, raw = create_random_data([], "nchw", [0], [1], [0, 1])
    assert isinstance(data, np.ndarray) and data.shape == () and data.dtype == np.float32
    # Rank 3 with three channels is never the image.
    _, raw3 = create_random_data([3, 20, 20], "nchw", [1] * 20, [2] * 20, [0, 1])
    np.random.seed(0)
    np.testing.assert_array_equal(raw3, np.random.randint(0, 256, [3, 20, 20]).astype(np.uint8))


def test_missing_sample_image_is_reported(monkeypatch, tmp_path):
    import qelv.api.qelv_platform as plat

    monkeypatch.setattr(plat, "get_res_path", lambda: str(tmp_path))
    with pytest.raises(ValueError, match="sample image"):
        create_random_data([1, 3, 8, 8], "nchw", [1, 1, 1], [2, 2, 2], [0, 1])


# --------------------------------------------------------------------------
# _save_inputs_and_outputs


def _load(name):
    with open(name, "rb") as f:
        return pickle.load(f)


def test_saved_files_round_trip():
    inputs = {"a": np.arange(24, dtype=np.float32).reshape(1, 2, 3, 4), "b": np.ones(3, np.int64)}
    outputs = [np.zeros((2, 2), np.float16), np.array([True])]
    _save_inputs_and_outputs(inputs, outputs)
    assert sorted(os.listdir(".")) == ["check_onnx_inputs.pkl", "check_ori_outputs.pkl"]
    got_in, got_out = _load("check_onnx_inputs.pkl"), _load("check_ori_outputs.pkl")
    assert list(got_in) == ["a", "b"]
    for k in inputs:
        assert got_in[k].dtype == inputs[k].dtype
        np.testing.assert_array_equal(got_in[k], inputs[k])
    assert [o.dtype for o in got_out] == [np.float16, np.bool_]
    with open("check_onnx_inputs.pkl", "rb") as f:
        assert f.read(2) == b"\x80\x04"  # pickle protocol 4

    _save_inputs_and_outputs(inputs, outputs, {"a": np.zeros(1)}, {"t": {"scale": [0.5]}})
    assert _load("check_qat_inf.pkl") == {"t": {"scale": [0.5]}}
    # Empty optional contents leave earlier files alone.
    _save_inputs_and_outputs({}, [], {}, {})
    assert _load("check_qat_inf.pkl") == {"t": {"scale": [0.5]}}
    assert list(_load("check_ori_inputs.pkl")) == ["a"]
    assert _load("check_onnx_inputs.pkl") == {}


def test_saved_files_never_follow_symlinks(tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("precious")
    os.symlink(str(target), "check_onnx_inputs.pkl")
    os.symlink(str(tmp_path / "dangling"), "check_ori_outputs.pkl")
    _save_inputs_and_outputs({"x": np.ones(2)}, [1])
    assert target.read_text() == "precious" and not (tmp_path / "dangling").exists()
    assert not os.path.islink("check_onnx_inputs.pkl") and not os.path.islink("check_ori_outputs.pkl")
    assert list(_load("check_onnx_inputs.pkl")) == ["x"] and _load("check_ori_outputs.pkl") == [1]
    assert not [f for f in os.listdir(".") if f.endswith(".tmp")]


def test_failed_write_keeps_the_earlier_file():
    _save_inputs_and_outputs({"x": 1}, [1])
    with pytest.raises(Exception):
        _save_inputs_and_outputs({"x": lambda: 0}, [2])  # cannot be pickled
    assert _load("check_onnx_inputs.pkl") == {"x": 1}
    assert not [f for f in os.listdir(".") if f.endswith(".tmp")]


def test_dataset_export(monkeypatch):
    monkeypatch.setattr(import_verifier, "GEN_DATASET", True)
    raw = {"input:0": np.arange(24).reshape(1, 2, 3, 4), "x.1/y": np.ones((1, 10))}
    _save_inputs_and_outputs({}, [], raw)
    assert np.load("input_0.npy", allow_pickle=False).shape == (1, 3, 4, 2)
    np.testing.assert_array_equal(np.load("input_0.npy", allow_pickle=False), raw["input:0"].transpose(0, 2, 3, 1))
    assert np.load("x_1_y.npy", allow_pickle=False).shape == (1, 10)
    with open("dataset_d.txt") as f:
        assert f.read() == "input_0.npy  x_1_y.npy  \n"
    # The pickled raw inputs keep their layout.
    assert _load("check_ori_inputs.pkl")["input:0"].shape == (1, 2, 3, 4)
    _save_inputs_and_outputs({}, [])
    with open("dataset_d.txt") as f:
        assert f.read() == "\n"


# --------------------------------------------------------------------------
# onnx_check


def _meta(**inputs):
    attrs = {}
    for name, (shape, dtype) in inputs.items():
        c = shape[1] if len(shape) >= 2 else 1
        attrs[name] = {
            "idx": len(attrs), "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
            "dtype": dtype, "mean": [0] * c, "std": [1] * c, "rgb2bgr": False,
        }
    return attrs


def test_onnx_check_equals_a_direct_runtime_run():
    nodes = [
        h.make_node("Cast", ["ids"], ["idf"], to=T.FLOAT),
        h.make_node("Add", ["x", "idf"], ["y"]),
        h.make_node("Relu", ["y"], ["z"]),
    ]
    g = h.make_graph(
        nodes, "g",
        [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 4, 4]), h.make_tensor_value_info("ids", T.INT64, [1, 3, 4, 4])],
        [h.make_tensor_value_info("z", T.FLOAT, [1, 3, 4, 4]), h.make_tensor_value_info("y", T.FLOAT, [1, 3, 4, 4])],
    )
    model = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    attrs = _meta(x=([1, 3, 4, 4], "float32"))
    attrs["z"] = {"is_output": True, "idx": 0, "shape": [1, 3, 4, 4], "dtype": "float32", "layout": "nchw"}
    attrs.update(_meta(ids=([1, 3, 4, 4], "int64")))
    attrs["ids"]["range"] = [0, 10]
    meta = {"attrs": attrs}

    feed, outs, raw = onnx_check(model, meta)
    assert list(feed) == ["x", "ids"] and list(raw) == ["x", "ids"]
    assert feed["ids"].dtype == np.int64 and feed["ids"].max() > 0
    ref = ort_session(model.SerializeToString()).run(None, feed)
    assert len(outs) == 2
    for a, b in zip(outs, ref):
        np.testing.assert_array_equal(a, b)
    again = onnx_check(model, meta)
    np.testing.assert_array_equal(again[0]["x"], feed["x"])
    assert sorted(f for f in os.listdir(".") if f.endswith(".pkl")) == [
        "check_onnx_inputs.pkl", "check_ori_inputs.pkl", "check_ori_outputs.pkl",
    ]
    np.testing.assert_array_equal(_load("check_ori_outputs.pkl")[0], ref[0])


def test_onnx_check_without_inputs():
    c = onnx.numpy_helper.from_array(np.array([1.5], np.float32), "c")
    g = h.make_graph([h.make_node("Neg", ["c"], ["y"])], "g", [], [h.make_tensor_value_info("y", T.FLOAT, [1])], [c])
    model = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    feed, outs, raw = onnx_check(model, {"attrs": {"y": {"is_output": True}}})
    assert feed == {} and raw == {} and outs[0].tolist() == [-1.5]
    assert not os.path.exists("check_ori_inputs.pkl")


def test_module_switches(monkeypatch):
    import importlib

    assert import_verifier.GEN_DATASET is False
    assert import_verifier.caffe_root.endswith("/base/convertor/caffe/")
    assert os.path.isdir(import_verifier.caffe_root[: -len("base/convertor/caffe/")] + "api")
    try:
        for value, expect in [("1", True), ("0", False), (" 1", False), ("true", False), (None, False)]:
            if value is None:
                monkeypatch.delenv("USE_ZQ_CAFFE", raising=False)
            else:
                monkeypatch.setenv("USE_ZQ_CAFFE", value)
            assert importlib.reload(import_verifier).USE_ZQ_CAFFE is expect
    finally:
        monkeypatch.undo()
        importlib.reload(import_verifier)
