"""A build is reproducible: the same model built twice in one process, float
and int8, for every platform, gives the same `.qelv` bytes. The constants a
recurrent layer registers over the graph's own data (its bias, initial states
and compute zone) reach the file as the model gives them, even when the
allocator fills freed memory: the compile lets go of the graph's data before
it serialises the model."""
import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB, write_dataset  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api import qelv_base  # noqa: E402
from qelv.base.from_compiler.TargetDescription import capability, generation_of_chip  # noqa: E402
from test_model_file import flatc_json, split_container  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None or not hasattr(LIB, "_model"),
                                reason="libqelvc with its model entry is not built")
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "tiny_cnn")
PLATFORMS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]


def builds():
    """(quantise, platform) pairs: int8 on every platform, float where the
    platform has a float build (the package refuses it on the others)."""
    return [(True, p) for p in PLATFORMS] + [(False, p) for p in PLATFORMS
                                             if capability(generation_of_chip(p), "float_build") is not False]


def weight(name, shape, seed):
    rng = np.random.default_rng(seed)
    return numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)


def recurrent(kind):
    """A one-layer GRU or LSTM over 5 steps of 8 inputs, hidden size 16."""
    h, gates = 16, 3 if kind == "GRU" else 4
    inits = [weight("W", (1, gates * h, 8), 0), weight("R", (1, gates * h, h), 1), weight("B", (1, 2 * gates * h), 2)]
    node = helper.make_node(kind, ["x", "W", "R", "B"], ["y"], hidden_size=h)
    g = helper.make_graph([node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 1, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [5, 1, 1, h])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])


def conv_net():
    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
             helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], kernel_shape=[1, 1]),
             helper.make_node("Add", ["c2", "k"], ["y"])]
    inits = [weight("w1", [8, 3, 3, 3], 3), weight("b1", [8], 4), weight("w2", [4, 8, 1, 1], 5),
             weight("b2", [4], 6), weight("k", [1, 4, 1, 1], 7)]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 4, 4])], inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)])


def saved(name, tmp_path):
    """(model path, dataset list, means, stds) of one model of the table."""
    if name == "example":
        return (os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                [[127.5] * 3], [[127.5] * 3])
    path = str(tmp_path / (name.replace(" ", "_") + ".onnx"))
    if name == "road LSTM":
        # PyTorch's LSTM and a Linear over its Y (the road's model): the
        # classifier's reshape takes a shape named by the optimiser.
        from test_road import export

        export("lstm", path)
        m = onnx.load(path)
    else:
        m = {"LSTM": lambda: recurrent("LSTM"), "GRU": lambda: recurrent("GRU"), "conv": conv_net}[name]()
        onnx.save(onnx.shape_inference.infer_shapes(m), path)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(8)
    dataset = write_dataset(tmp_path, [rng.standard_normal(shape).astype(np.float32) for _ in range(2)])
    means = [[0.0] * shape[1]] if len(shape) == 4 else [[0.0]]
    return path, dataset, means, [[1.0] * len(means[0])]


def built(path, dataset, means, stds, platform, quantise, out):
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=platform, mean_values=means, std_values=stds) == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=quantise, dataset=dataset if quantise else None) == 0
        assert q.export_qelv(str(out)) == 0
    finally:
        q.release()
    return out.read_bytes()


@pytest.mark.parametrize("quantise, platform", builds(), ids=lambda v: v if isinstance(v, str) else
                         "int8" if v else "float")
@pytest.mark.parametrize("name", ["LSTM", "GRU", "conv", "example", "road LSTM"])
def test_two_builds_of_one_model_give_the_same_bytes(tmp_path, monkeypatch, name, quantise, platform):
    monkeypatch.chdir(tmp_path)
    path, dataset, means, stds = saved(name, tmp_path)
    first = built(path, dataset, means, stds, platform, quantise, tmp_path / "a.qelv")
    second = built(path, dataset, means, stds, platform, quantise, tmp_path / "b.qelv")
    qelv_base._compiled_model_description(first)  # raises for bytes its reader refuses
    if first != second:
        at = [i for i in range(min(len(first), len(second))) if first[i] != second[i]]
        pytest.fail("%d and %d bytes; %d bytes differ, from offset %s" % (len(first), len(second), len(at),
                                                                         at[:1] or min(len(first), len(second))))


# glibc fills every freed block with the byte 0xa5 under MALLOC_PERTURB_=165:
# a constant serialised from freed memory shows it, whatever the allocator
# does with the block afterwards.
_PERTURBED_BUILD = """
import sys
from qelv import QELV
q = QELV(verbose=False)
assert q.config(target_platform=sys.argv[2], mean_values=[[0.0]], std_values=[[1.0]]) == 0
assert q.load_onnx(sys.argv[1]) == 0
assert q.build(do_quantization=False) == 0
assert q.export_qelv(sys.argv[3]) == 0
q.release()
"""


@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
def test_recurrent_constants_reach_the_file_as_the_model_gives_them(tmp_path, platform):
    path, _, _, _ = saved("LSTM", tmp_path)
    out = tmp_path / "m.qelv"
    env = dict(os.environ, MALLOC_PERTURB_="165")
    done = subprocess.run([sys.executable, "-c", _PERTURBED_BUILD, path, platform, str(out)], cwd=str(tmp_path),
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    doc = flatc_json(split_container(out.read_bytes())[1], tmp_path)
    buffers = doc["Buffers"]
    data = {t["Name"]: bytes(buffers[t["Buffer"]].get("Data", [])) for t in doc["Subgraphs"][0]["Tensors"]
            if t.get("Buffer")}
    zones = [n for n in data if n.endswith("_compute_zone")]
    assert zones, sorted(data)
    for n in zones:
        assert data[n] and not any(data[n]), n
    # The bias stays in float32, as the model gives it or (Lite) with its
    # input and recurrent halves summed, as the chain adds them; the initial
    # states of a layer without them are zeros.
    bias = numpy_helper.to_array([t for t in onnx.load(path).graph.initializer if t.name == "B"][0]).ravel()
    got, half = np.frombuffer(data["B"], np.float32), bias.size // 2
    assert np.array_equal(got, bias) or np.array_equal(got[:half], bias[:half] + bias[half:]), got[:4]
    states = [n for n in data if n.endswith(("_initial_h", "_initial_c"))]
    for n in states:
        assert not any(data[n]), n


def read_gru(batch, reader):
    """A GRU over 5 steps of 8 inputs (hidden 16, batch items as asked)
    whose Y only feeds a later node: a Relu, or a Transpose, Reshape and
    MatMul into 10 logits a row. Its Y_h is a graph output."""
    rng = np.random.default_rng(9)
    inits = [numpy_helper.from_array((rng.standard_normal(s) * 0.3).astype(np.float32), n)
             for n, s in [("W", (1, 48, 8)), ("R", (1, 48, 16)), ("B", (1, 96))]]
    nodes = [helper.make_node("GRU", ["x", "W", "R", "B"], ["y", "yh"], hidden_size=16, name="gru")]
    if reader == "relu":
        nodes.append(helper.make_node("Relu", ["y"], ["z"]))
    else:
        inits += [numpy_helper.from_array(np.array([5 * batch, 16], np.int64), "rows"),
                  numpy_helper.from_array((rng.standard_normal((16, 10)) * 0.3).astype(np.float32), "G")]
        nodes += [helper.make_node("Transpose", ["y"], ["yt"], perm=[0, 2, 1, 3]),
                  helper.make_node("Reshape", ["yt", "rows"], ["flat"]),
                  helper.make_node("MatMul", ["flat", "G"], ["z"])]
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, batch, 8])],
                          [helper.make_tensor_value_info("z", TensorProto.FLOAT, None),
                           helper.make_tensor_value_info("yh", TensorProto.FLOAT, None)], inits)
    return onnx.shape_inference.infer_shapes(helper.make_model(g, opset_imports=[helper.make_opsetid("", 12)]))


_PERTURBED_INT8_BUILD = """
import sys
from qelv import QELV
q = QELV(verbose=False)
channels = int(sys.argv[4])
assert q.config(target_platform=sys.argv[2], mean_values=[[0.0] * channels], std_values=[[1.0] * channels]) == 0
assert q.load_onnx(sys.argv[1]) == 0
assert q.build(do_quantization=True, dataset=sys.argv[5]) == 0
assert q.export_qelv(sys.argv[3]) == 0
q.release()
"""


# The float16 layer's Y is narrowed into int8 for the node that reads it,
# through a zeroed buffer of its own ("y_cast", or the Transpose's on Lite)
# that the model sizes for the output's channel groups: growing it to that
# size gave it a fresh block, whatever the allocator had left there, so two
# builds of one model differed in its bytes. (Nothing reads that buffer, so
# the file now keeps its record without data; where a build keeps data, it
# is zeroed and of the record's size.)
@pytest.mark.parametrize("platform", ["zq1410", "zq1530"])
@pytest.mark.parametrize("batch, reader", [(2, "relu"), (1, "classifier")])
def test_int8_gru_whose_y_is_read_gives_the_same_bytes_under_any_allocator_fill(tmp_path, platform, batch, reader):
    path = str(tmp_path / "gru.onnx")
    onnx.save(read_gru(batch, reader), path)
    rng = np.random.default_rng(8)
    dataset = write_dataset(tmp_path, [rng.standard_normal((5, batch, 8)).astype(np.float32) for _ in range(2)])
    files = []
    for fill in ("165", "90"):
        out = tmp_path / ("m%s.qelv" % fill)
        done = subprocess.run([sys.executable, "-c", _PERTURBED_INT8_BUILD, path, platform, str(out), str(batch),
                               dataset], cwd=str(tmp_path), env=dict(os.environ, MALLOC_PERTURB_=fill),
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
        files.append(out.read_bytes())
    doc = flatc_json(split_container(files[0])[1], tmp_path)
    casts = [t for t in doc["Subgraphs"][0]["Tensors"] if t.get("Name", "").endswith("_cast") and t.get("Buffer")]
    for t in casts:
        data = doc["Buffers"][t["Buffer"]].get("Data", [])
        assert len(data) == t["Size"] and not any(data), (t["Name"], len(data), t["Size"])
    assert files[0] == files[1]
