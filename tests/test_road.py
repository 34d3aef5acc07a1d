"""The main road for zq1530 with the real stages: a user's script configures,
loads a PyTorch export, builds it (float and int8) and exports the `.qelv`,
which the compiled model's container reader accepts; or the build fails and
its log says what stopped it. Also: a compiler failure leaves the process
working, builds in one process give the files that separate processes give,
and TEST_MODE=1 compiles in a child with the same result."""

import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
import torch
from torch import nn

from doubles import qlog  # noqa: F401 - fixture
from qelv import QELV

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _missing_compiler_steps():
    """The pipeline steps that this compiler library still lacks for CORVU v2
    (empty when the road is complete)."""
    try:
        import libqelvc
    except ImportError:
        return "libqelvc is not built"
    config, norm, model = libqelvc.Config(), libqelvc.Normalize(), libqelvc.Model()
    config.target, config.request_type = "CORVU v2", "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0]], [[1]], [[0]]
    x = onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 1, 2, 2])
    y = onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 1, 2, 2])
    m = onnx.helper.make_model(onnx.helper.make_graph([onnx.helper.make_node("Relu", ["x"], ["y"])], "g", [x], [y]),
                               opset_imports=[onnx.helper.make_opsetid("", 12)])
    model.onnx_model = m.SerializeToString()
    if libqelvc.build(config, norm, model) == 0:
        return ""
    missing = [e for e in libqelvc.last_errors() if "this library has no" in e]
    return missing[0] if missing else ""


def _road_status():
    from qelv.api.qelv_platform import get_qelv_lib_path

    lib_dir = os.path.dirname(get_qelv_lib_path("libqelvc", None))
    if lib_dir not in sys.path:
        sys.path.append(lib_dir)
    return _missing_compiler_steps()


_MISSING = _road_status()
pytestmark = pytest.mark.skipif(bool(_MISSING), reason="the compiler is not complete yet: " + _MISSING)


class CNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.MaxPool2d(2),
                                      nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                                      nn.MaxPool2d(2))
        self.fc = nn.Linear(16 * 4 * 4, 10)

    def forward(self, x):
        return torch.softmax(self.fc(torch.flatten(self.features(x), 1)), 1)


class Block(nn.Module):
    def __init__(self, c, stride):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(c // stride, c, 3, stride, 1, bias=False), nn.BatchNorm2d(c), nn.ReLU(),
                                  nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c))
        self.skip = nn.Sequential() if stride == 1 else nn.Sequential(
            nn.Conv2d(c // stride, c, 1, stride, bias=False), nn.BatchNorm2d(c))

    def forward(self, x):
        return torch.relu(self.body(x) + self.skip(x))


class ResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, 8, 3, 1, 1, bias=False), nn.BatchNorm2d(8), nn.ReLU())
        self.blocks = nn.Sequential(Block(8, 1), Block(16, 2), Block(16, 1))
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = self.blocks(self.stem(x))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


class LSTMNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(8, 16)
        self.fc = nn.Linear(16, 4)

    def forward(self, x):
        return self.fc(self.lstm(x)[0])


class TransformerBlock(nn.Module):
    """Pre-norm self-attention and MLP, written out (opset 12 has no fused
    attention export)."""

    def __init__(self, d=16, heads=2):
        super().__init__()
        self.heads = heads
        self.n1, self.n2 = nn.LayerNorm(d), nn.LayerNorm(d)
        self.qkv, self.proj = nn.Linear(d, 3 * d), nn.Linear(d, d)
        self.mlp = nn.Sequential(nn.Linear(d, 2 * d), nn.GELU(), nn.Linear(2 * d, d))

    def forward(self, x):
        b, n, d = x.shape
        q, k, v = self.qkv(self.n1(x)).reshape(b, n, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
        a = torch.softmax(q @ k.transpose(-1, -2) / (d // self.heads) ** 0.5, -1)
        x = x + self.proj((a @ v).transpose(1, 2).reshape(b, n, d))
        return x + self.mlp(self.n2(x))


class ConvErf(nn.Module):
    """A convolution followed by an operator that the compiler has no
    operator class for."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x):
        return torch.erf(self.conv(x))


MODELS = {"cnn": (CNN, (1, 3, 16, 16)), "resnet": (ResNet, (1, 3, 16, 16)), "lstm": (LSTMNet, (6, 1, 8)),
          "transformer": (TransformerBlock, (1, 8, 16)), "conv_erf": (ConvErf, (1, 3, 8, 8))}


def export(name, path):
    cls, shape = MODELS[name]
    torch.manual_seed(0)
    net = cls().eval()
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-1, 1)
            m.running_var.uniform_(0.5, 2)
    torch.onnx.export(net, (torch.randn(*shape),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    """name -> (model path, dataset list) for every model above."""
    out = {}
    base = tmp_path_factory.mktemp("exports")
    rng = np.random.default_rng(0)
    for name, (cls, shape) in MODELS.items():
        d = base / name
        d.mkdir()
        path = str(d / (name + ".onnx"))
        export(name, path)
        # Samples in the layout the toolkit reads: channels last for images.
        sample_shape = (shape[0],) + shape[2:] + (shape[1],) if len(shape) == 4 else shape
        lines = []
        for i in range(3):
            np.save(d / ("s%d.npy" % i), rng.standard_normal(sample_shape).astype(np.float32))
            lines.append("s%d.npy" % i)
        (d / "dataset.txt").write_text("\n".join(lines) + "\n")
        out[name] = (path, str(d / "dataset.txt"))
    return out


def build_one(model, dataset, quantise, out_path):
    """The user's script: the build status and the bytes written (or None)."""
    m = onnx.load(model)
    shape = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    c = shape[1] if len(shape) >= 2 else 1
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c]) == 0
        assert q.load_onnx(model) == 0
        status = q.build(do_quantization=quantise, dataset=dataset if quantise else None)
        if status != 0:
            return status, None
        assert q.export_qelv(out_path) == 0
    finally:
        q.release()
    with open(out_path, "rb") as f:
        return status, f.read()


def reader_accepts(data):
    from libqelvc import _model

    result = _model.load(data, check_platform=False)
    return result["ok"] and result["target"] == b"CORVU v2"


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("name", ["cnn", "resnet", "lstm", "transformer"])
def test_pytorch_exports_convert_or_say_why(exports, qlog, tmp_path, name, quantise):
    model, dataset = exports[name]
    status, data = build_one(model, dataset, quantise, str(tmp_path / (name + ".qelv")))
    if name in ("lstm", "transformer"):
        # Their custom operators (cxLSTM; cxGelu, cxLayerNorm) are computed on
        # the host for the calibration and the folding: both builds succeed.
        assert status == 0, qlog.lines("ERROR")
    if status == 0:
        assert data[:4] == b"QELV" and reader_accepts(data)
    else:
        # What stopped the build is in the log: the compiler's own message,
        # or the stage that refused the model.
        errors = qlog.lines("ERROR")
        assert errors, qlog.lines()
        assert any("qelvc: " in line for line in errors) or any("not available" in x for x in errors)


def test_a_compiler_failure_names_the_operator_and_the_process_goes_on(exports, qlog, tmp_path):
    model, dataset = exports["conv_erf"]
    assert build_one(model, dataset, False, str(tmp_path / "erf.qelv")) == (-1, None)
    assert any("qelvc: " in line and "Erf" in line for line in qlog.lines("ERROR"))
    # The same process compiles the next model.
    status, data = build_one(*exports["cnn"], False, str(tmp_path / "cnn.qelv"))
    assert status == 0 and reader_accepts(data)


def _build_in_fresh_process(name, model, dataset, quantise, out_path, env=None):
    code = ("import sys; sys.path.insert(0, {tests!r}); from test_road import build_one; "
            "status, _ = build_one({model!r}, {dataset!r}, {quantise!r}, {out!r}); sys.exit(0 if status == 0 else 3)"
            ).format(tests=os.path.join(ROOT, "tests"), model=model, dataset=dataset, quantise=quantise, out=out_path)
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ, **(env or {})),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    with open(out_path, "rb") as f:
        return f.read()


def test_builds_in_one_process_give_the_files_of_separate_processes(exports, tmp_path):
    together = [build_one(*exports[name], quantise, str(tmp_path / ("one_%s_%d.qelv" % (name, quantise))))[1]
                for name, quantise in (("cnn", True), ("resnet", False))]
    apart = [_build_in_fresh_process(name, *exports[name], quantise, str(tmp_path / ("sep_%s_%d.qelv" % (name, quantise))))
             for name, quantise in (("cnn", True), ("resnet", False))]
    assert together[0] is not None and together[1] is not None
    assert together == apart


def test_test_mode_compiles_in_a_child_with_the_same_result(exports, qlog, tmp_path, monkeypatch):
    in_process = build_one(*exports["cnn"], True, str(tmp_path / "a.qelv"))[1]
    monkeypatch.setenv("TEST_MODE", "1")
    pid = os.getpid()
    assert build_one(*exports["cnn"], True, str(tmp_path / "b.qelv"))[1] == in_process
    assert os.getpid() == pid
    # A failure in the child still reaches the log with the compiler's words.
    assert build_one(*exports["conv_erf"], False, str(tmp_path / "c.qelv")) == (-1, None)
    assert any("qelvc: " in line and "Erf" in line for line in qlog.lines("ERROR"))


@pytest.mark.parametrize("quantise", [False, True], ids=["float", "int8"])
def test_the_file_holds_no_constant_data_that_nothing_reads(exports, tmp_path, quantise):
    # The int8 transformer kept the zeroed scaling buffer of a conversion that
    # runs on the CPU (/Softmax_output_0_cast, 2 KB; 72 MB a layer in
    # whisper-tiny's encoder).
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))
    from qelv_contents import tensor_records

    model, dataset = exports["transformer"]
    status, data = build_one(model, dataset, quantise, str(tmp_path / "t.qelv"))
    assert status == 0
    unread = [r["name"] for r in tensor_records(data) if not r["readers"] and r["category"] in (4, 5)]
    assert unread == []
