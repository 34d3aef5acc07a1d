"""Every reader of an ONNX model file outside the load itself (the
command-line helpers, the converters' outputs read back) takes the file
through the one door of model files: a regular file opened once without
blocking, its external data from its own folder as the load reads it."""

import os
import threading

import pytest

from test_external_data import B, W, _in_one_file, _link_out, _link_within, _model, _save


def _upgrader():
    from qelv.base.convertor.opset_convertor.opset_upgrader_legacy import _main

    return lambda path: _main([path])  # opset 12 already: writes nothing


def _caffe_io():
    from qelv.base.convertor.caffe.src.caffe_model_io import loadonnxmodel

    return loadonnxmodel


def _converters_output():
    from qelv.api.framework_loaders import _read_model

    return _read_model


# The reader, imported before it runs on its own thread.
READERS = {"opset_upgrader": _upgrader, "caffe_model_io": _caffe_io, "converters_output": _converters_output}


def _fifo_model(folder):
    path = os.path.join(folder, "model.onnx")
    os.mkfifo(path)
    return path


# What stands at the model's path or its data file -> the words of the
# refusal (None: the model loads with its weights).
CASES = {
    "a_fifo_for_the_model": (_fifo_model, "is a FIFO, not a regular file"),
    "external_data_linked_out_of_the_folder": (
        lambda folder: (_link_out(folder), _save(folder, _model(_in_one_file("w.bin"))))[1],
        "The external data file 'w.bin' of tensor 'w' leads out of the model's folder"),
    "external_data_linked_within_the_folder": (
        lambda folder: (_link_within(folder), _save(folder, _model(_in_one_file("w.bin"))))[1], None),
}


def _run_unblocked(read, path):
    """``read(path)``'s result or exception; a reader that blocks on the
    path is unblocked (the FIFO opened for writing) and reported."""
    got = {}

    def run():
        try:
            got["value"] = read(path)
        except Exception as err:  # the refusal under test
            got["error"] = err

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)
        t.join(60)
        pytest.fail("the reader blocked on {}".format(path))
    return got


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_model_file_is_read_through_the_one_door(reader, case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make, words = CASES[case]
    folder = str(tmp_path / "model")
    os.makedirs(folder)
    got = _run_unblocked(READERS[reader](), make(folder))
    if words is not None:
        assert "error" in got and words in str(got["error"]), got
        return
    assert "error" not in got, got["error"]
    if reader != "opset_upgrader":
        assert [(t.name, t.raw_data) for t in got["value"].graph.initializer] == [
            ("w", W.tobytes()), ("b", B.tobytes())]
