"""load_caffe and the Caffe load check: argument checks, the conversion with
its reference run in OpenCV's Caffe importer or in the maker's Caffe build (a
stand-in module here), failures, and a converted model built float and int8
for zq1530."""

import os
import sys
import textwrap

import numpy as np
import onnx
import pytest

import qelv.api.import_verifier as iv
from caffe_support import L, run_ort, write_model
from doubles import make_args, qlog  # noqa: F401 - fixture
from qelv.api.qelv_base import QELVBase

X = {"data": [1, 3, 16, 16]}
NET = (L("conv1", "Convolution", ["data"], None, "convolution_param { num_output: 8 kernel_size: 3 pad: 1 }")
       + L("bn1", "BatchNorm", ["conv1"], ["conv1"]) + L("sc1", "Scale", ["conv1"], ["conv1"],
                                                          "scale_param { bias_term: true }")
       + L("relu1", "ReLU", ["conv1"], ["conv1"])
       + L("pool1", "Pooling", ["conv1"], None, "pooling_param { pool: MAX kernel_size: 3 stride: 2 }")
       + L("pool2", "Pooling", ["pool1"], None, "pooling_param { pool: AVE kernel_size: 3 stride: 2 pad: 1 }")
       + L("fc", "InnerProduct", ["pool2"], None, "inner_product_param { num_output: 10 }")
       + L("prob", "Softmax", ["fc"]))
BLOBS = {"conv1": [[8, 3, 3, 3], [8]], "bn1": [[8], np.linspace(1, 2, 8).astype(np.float32), np.ones(1, np.float32)],
         "sc1": [[8], [8]], "fc": [[10, 8 * 5 * 5], [10]]}


def base(check=True, **cfg):
    b = QELVBase(None, False)
    assert b.config(make_args(**cfg)) == 0
    b.check = check
    return b


@pytest.fixture
def model_files(tmp_path):
    return write_model(tmp_path, X, NET, BLOBS)


def test_load_checks_against_opencv(model_files, qlog):
    prototxt, caffemodel, _ = model_files
    b = base()
    try:
        assert b.load_caffe(prototxt, caffemodel) == 0
        converted = onnx.load(os.path.join(b.temp_dir.name, "tmp.onnx"))
        assert [o.name for o in converted.graph.output] == ["prob"]
        names, got = run_ort(converted, b.input_feed)
        # The reference outputs are OpenCV's, and the converted model agrees.
        np.testing.assert_allclose(got[0], b.ori_outputs[0], rtol=1e-4, atol=1e-5)
        assert b.ori_outputs[0] is not got[0]
        assert any('"prob": cosine = 1.0' in m or '"prob": cosine = 0.99999' in m for _, m in qlog.records)
        assert b.ori_model_path == os.path.abspath(prototxt)
        assert list(b.inputs_meta["attrs"]["data"]["shape"]) == X["data"]
    finally:
        b.release()


def test_without_weights_the_check_keeps_the_converted_outputs(model_files, qlog):
    prototxt, _, _ = model_files
    b = base()
    try:
        assert b.load_caffe(prototxt) == 0
        assert ("INFO", "Blobs file None not exists! Generate random blobs!") in qlog.records
        assert not any("caffe check results" in m for _, m in qlog.records)
        names, got = run_ort(b.ir.model, b.input_feed)
        np.testing.assert_array_equal(got[0], b.ori_outputs[0])
    finally:
        b.release()


def test_argument_errors(tmp_path, model_files):
    b = base()
    try:
        with pytest.raises(ValueError, match="Model file .*missing.prototxt not exists!"):
            b.load_caffe(str(tmp_path / "missing.prototxt"))
        (tmp_path / "net.txt").write_text("")
        with pytest.raises(ValueError, match=r"The extension of 'net.txt' is not '.prototxt'"):
            b.load_caffe(str(tmp_path / "net.txt"))
    finally:
        b.release()


@pytest.mark.parametrize("text, blobs, words", [
    (L("x", "Threshold", ["data"]), {}, 'Caffe layer "x" (Threshold): no builder for this layer type'),
    (L("c", "Convolution", ["data"], None, "convolution_param { num_output: 2 kernel_size: 3 }"),
     {"c": [[2, 3, 5, 5], [2]]}, 'Caffe layer "c" (Convolution): weights blob 0 has the shape [2, 3, 5, 5]'),
])
def test_a_failed_conversion_returns_minus_one_and_names_the_layer(tmp_path, qlog, text, blobs, words):
    prototxt, caffemodel, _ = write_model(tmp_path, X, text, blobs)
    b = base()
    try:
        assert b.load_caffe(prototxt, caffemodel) == -1
        assert any("Catch exception when loading caffe model: {}!".format(os.path.abspath(prototxt)) in m
                   for lv, m in qlog.records if lv == "ERROR")
        assert any(words in m for _, m in qlog.records)
        assert b.ir is None
    finally:
        b.release()


def test_a_syntax_error_names_the_layer(tmp_path, qlog):
    (tmp_path / "bad.prototxt").write_text('layer {\n  name: "data"\n  type: "Input"\n  top: "data"\n}\n'
                                          'layer {\n  name: "conv1"\n  type: "Convolution"\n  bottom "data"\n}\n')
    b = base()
    try:
        assert b.load_caffe(str(tmp_path / "bad.prototxt")) == -1
        assert any('does not parse at line 9 in layer "conv1"' in m for _, m in qlog.records)
    finally:
        b.release()


STAND_IN = textwrap.dedent('''
    """Stand-in for the maker's Caffe build: runs the model on OpenCV and keeps
    every blob by name."""
    import numpy as np
    from cv2.dnn import readNetFromCaffe as _read
    from google.protobuf import text_format
    from qelv.base.convertor.caffe.proto import caffe_pb2

    TEST = 1
    mode = []
    nets = []


    def set_mode_cpu():
        mode.append("cpu")


    class _Blob:
        def __init__(self, shape):
            self.data = np.zeros(shape, np.float32)


    class Net:
        def __init__(self, prototxt, caffemodel, phase):
            assert phase == TEST
            self._net = _read(prototxt, caffemodel)
            desc = text_format.Parse(open(prototxt).read(), caffe_pb2.NetParameter())
            self._inputs = {}
            self._tops = []
            for layer in desc.layer:
                if layer.type == "Input":
                    for top, shape in zip(layer.top, layer.input_param.shape):
                        self._inputs[top] = list(shape.dim)
                else:
                    self._tops.append((layer.name, layer.top[0]))
            self.blobs = {n: _Blob(s) for n, s in self._inputs.items()}
            nets.append(self)

        def forward(self):
            for name in self._inputs:
                self._net.setInput(self.blobs[name].data, name)
            outs = self._net.forward([n for n, _ in self._tops])
            for (_, top), out in zip(self._tops, outs):
                self.blobs[top] = _Blob(out.shape)
                self.blobs[top].data[...] = out
''')


@pytest.fixture
def zq_caffe(tmp_path, monkeypatch):
    root = tmp_path / "convertor"
    (root / "python").mkdir(parents=True)
    (root / "python" / "caffe.py").write_text(STAND_IN)
    monkeypatch.setattr(iv, "caffe_root", str(root) + "/")
    monkeypatch.setattr(iv, "USE_ZQ_CAFFE", True)
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, "caffe", raising=False)
    yield str(root) + "/python"
    sys.modules.pop("caffe", None)


def test_use_zq_caffe_runs_the_makers_build_not_opencv(model_files, zq_caffe, monkeypatch):
    prototxt, caffemodel, _ = model_files
    import cv2

    sys.path.insert(0, zq_caffe)
    import caffe  # noqa: F401 - the stand-in holds its own OpenCV reader

    def no_opencv(*a, **k):
        raise AssertionError("OpenCV's importer must not run")

    monkeypatch.setattr(cv2.dnn, "readNetFromCaffe", no_opencv)
    b = base()
    try:
        assert b.load_caffe(prototxt, caffemodel) == 0
        caffe = sys.modules["caffe"]
        assert caffe.mode == ["cpu"] and sys.path[0] == zq_caffe
        net = caffe.nets[-1]
        # The reference is the blob "prob" of the engine, the very array.
        assert b.ori_outputs[0] is net.blobs["prob"].data
        np.testing.assert_array_equal(net.blobs["data"].data, b.input_feed["data"])
        names, got = run_ort(b.ir.model, b.input_feed)
        np.testing.assert_allclose(got[0], b.ori_outputs[0], rtol=1e-4, atol=1e-5)
    finally:
        b.release()


@pytest.mark.parametrize("use_zq, flags, warning", [
    (True, (False, True), "Some Ops not supported by suite-caffe, disable caffe check!"),
    (False, (True, False), "Some Ops not supported by opencv-caffe, disable caffe check!"),
])
def test_a_disabled_engine_warns_and_keeps_the_converted_outputs(model_files, monkeypatch, qlog, use_zq, flags,
                                                                 warning):
    prototxt, caffemodel, _ = model_files
    monkeypatch.setattr(iv, "USE_ZQ_CAFFE", use_zq)
    b = base(check=False)
    try:
        assert b.load_caffe(prototxt, caffemodel) == 0
        sys_path = list(sys.path)
        feed, outs = iv.caffe_check(prototxt, caffemodel, b.ir, b.inputs_meta, *flags)
        assert sys.path == sys_path and "caffe" not in sys.modules
        assert [m.split(": ", 1)[-1] for lv, m in qlog.records if lv == "WARNING" and "disable caffe check" in m] == [
            warning]
        names, got = run_ort(b.ir.model, feed)
        np.testing.assert_array_equal(got[0], outs[0])
        assert os.path.exists("check_onnx_inputs.pkl") and os.path.exists("check_ori_outputs.pkl")
        assert not os.path.exists("check_ori_inputs.pkl")
    finally:
        b.release()


def _dataset(tmp_path, shape, n=3):
    rng = np.random.RandomState(0)
    lines = []
    for i in range(n):
        path = tmp_path / ("s%d.npy" % i)
        np.save(path, rng.standard_normal(shape[:1] + shape[2:] + shape[1:2]).astype(np.float32))
        lines.append(str(path))
    (tmp_path / "dataset.txt").write_text("\n".join(lines) + "\n")
    return str(tmp_path / "dataset.txt")


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_a_caffe_model_builds_for_zq1530(tmp_path, model_files, quantise):
    from conftest import load_libqelvc

    if load_libqelvc() is None:
        pytest.skip("the compiler library is not built")
    prototxt, caffemodel, _ = model_files
    b = base(check=False, mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
    try:
        assert b.load_caffe(prototxt, caffemodel) == 0
        assert b.build(do_quantization=quantise, dataset=_dataset(tmp_path, X["data"]) if quantise else None) == 0
        out = str(tmp_path / "m.qelv")
        assert b.export_qelv(out) == 0
        with open(out, "rb") as f:
            assert f.read(4) == b"QELV"
    finally:
        b.release()
