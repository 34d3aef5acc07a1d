"""Int8 fidelity beside ONNX Runtime's static quantisation.

Networks trained here on scikit-learn's handwritten digits (8x8 images scaled
to 16x16), each for a few epochs with PyTorch:

- "cnn", "resnet", "mobilenet": a plain CNN, a residual network and a
  MobileNet-like network of depthwise-separable blocks;
- models that stress calibration: "outlier" (a CNN whose first layer has a
  few channels scaled up 30 times and the next layer's weights for them
  scaled down, the same function with outlier channels), "attention" (patch
  embedding, one single-head self-attention block with a residual, mean
  pooling, linear head) and "lstm" (the image rows as a sequence of 16 steps
  through an LSTM, its last state through a linear head).

Each is exported to ONNX (opset 12) and quantised to int8 with the same
calibration images:

- ours: the quantised build for zq1530 with each calibration algorithm
  (min/max "normal", "kl_divergence", "mmse") and weights per channel and per
  layer; the table is applied to the optimised model as
  QuantizeLinear/DequantizeLinear pairs and run by ONNX Runtime on float
  kernels (ORT_DISABLE_ALL); a model whose optimised form holds operators of
  our own (the LSTM's cxLSTM) runs on our quantisation simulator instead;
  for a model with recurrent layers also our min/max build in two hybrid
  steps with those layers' inputs and outputs in int16 (the peer's
  quantize_static leaves an LSTM in float and quantises only around it);
- the peer: ``onnxruntime.quantization.quantize_static`` (QDQ, int8
  activations and weights) with MinMax, Entropy and Percentile calibration,
  per tensor and per channel.

On held-out images it prints, for every int8 model: the mean and lowest
cosine similarity of its outputs to the float model's, the mean squared error,
the task agreement (the share of images whose predicted class is the float
model's), the wall time (ours up to the quantisation table, and with the
compile; the peer's quantize_static) and the peak resident memory that the
quantisation added. Then the checks: MMSE's error at most min/max's per
method, KL's time at most twice min/max's, our best cosine against the
peer's best.

    python bench/bench_int8_fidelity.py [calibration samples] [evaluation samples] [model ...]
        (default: 32 300, all models)
"""

import os
import sys
import tempfile
import time

import numpy as np
import onnx
import onnx.version_converter
import onnxruntime as ort
import torch
from torch import nn

from bench_support import PeakMemory, ort_options, ort_peer_threads, ort_session
from qelv import QELV
from qelv.api.qdq_model import qdq_of_table

SIZE = 16


# ---------------------------------------------------------------- networks

def conv_bn(cin, cout, stride=1, groups=1, k=3):
    return [nn.Conv2d(cin, cout, k, stride, k // 2, groups=groups, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]


class CNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(*conv_bn(1, 16), *conv_bn(16, 32, 2), *conv_bn(32, 64, 2))
        self.fc = nn.Linear(64 * 4 * 4, 10)

    def forward(self, x):
        return self.fc(torch.flatten(self.f(x), 1))


class Residual(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.a = nn.Sequential(*conv_bn(c, c), nn.Conv2d(c, c, 3, 1, 1, bias=False), nn.BatchNorm2d(c))

    def forward(self, x):
        return torch.relu(self.a(x) + x)


class ResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(*conv_bn(1, 16), Residual(16), *conv_bn(16, 32, 2), Residual(32), Residual(32))
        self.fc = nn.Linear(32, 10)

    def forward(self, x):
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(self.f(x), 1), 1))


class MobileNet(nn.Module):
    def __init__(self):
        super().__init__()
        layers = conv_bn(1, 16)
        for cin, cout, stride in ((16, 32, 1), (32, 64, 2), (64, 64, 1), (64, 128, 2)):
            layers += conv_bn(cin, cin, stride, groups=cin) + conv_bn(cin, cout, k=1)
        self.f = nn.Sequential(*layers)
        self.fc = nn.Linear(128, 10)

    def forward(self, x):
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(self.f(x), 1), 1))


class OutlierCNN(CNN):
    """The CNN; after training, ``make_outliers`` gives its first layer a few
    channels 30 times larger (the next layer reads them 30 times smaller)."""

    def make_outliers(self, channels=(2, 9), factor=30.0):
        with torch.no_grad():
            bn, conv2 = self.f[1], self.f[3]
            for c in channels:
                # Scaling the batch normalisation's output by k scales the
                # ReLU's output by k: the next convolution divides it out.
                bn.weight[c] *= factor
                bn.bias[c] *= factor
                conv2.weight[:, c] /= factor
        return self


class Attention(nn.Module):
    def __init__(self, d=32):
        super().__init__()
        self.embed = nn.Conv2d(1, d, 4, 4)  # 16 patches of 4x4
        self.q, self.k, self.v, self.o = (nn.Linear(d, d) for _ in range(4))
        self.norm = nn.LayerNorm(d)
        self.fc = nn.Linear(d, 10)
        self.d = d

    def forward(self, x):
        t = torch.flatten(self.embed(x), 2).transpose(1, 2)  # [N, 16, d]
        a = torch.softmax(self.q(t) @ self.k(t).transpose(1, 2) / self.d ** 0.5, dim=-1)
        t = self.norm(t + self.o(a @ self.v(t)))
        return self.fc(t.mean(1))


class LSTMNet(nn.Module):
    def __init__(self, hidden=32):
        super().__init__()
        self.lstm = nn.LSTM(SIZE, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, 10)

    def forward(self, x):
        y, _ = self.lstm(x[:, 0])  # [N, 16 rows, 16 columns]
        return self.fc(y[:, -1])


NETWORKS = {"cnn": CNN, "resnet": ResNet, "mobilenet": MobileNet, "outlier": OutlierCNN, "attention": Attention,
            "lstm": LSTMNet}


def digits():
    from sklearn.datasets import load_digits

    d = load_digits()
    x = torch.tensor(d.images, dtype=torch.float32).unsqueeze(1) / 16.0
    x = nn.functional.interpolate(x, size=(SIZE, SIZE), mode="bilinear", align_corners=False)
    x = (x - 0.5) / 0.5
    perm = np.random.default_rng(0).permutation(len(x))
    return x[perm].numpy(), d.target[perm]


def train(name, x, y, epochs=8):
    torch.manual_seed(0)
    torch.set_num_threads(min(4, torch.get_num_threads()))
    net = NETWORKS[name]()
    opt = torch.optim.Adam(net.parameters(), 3e-3)
    xs, ys = torch.tensor(x), torch.tensor(y)
    for _ in range(epochs):
        for i in range(0, len(xs), 64):
            opt.zero_grad()
            nn.functional.cross_entropy(net(xs[i:i + 64]), ys[i:i + 64]).backward()
            opt.step()
    net.eval()
    return net.make_outliers() if isinstance(net, OutlierCNN) else net


def write_dataset(workdir, calib):
    """The calibration samples as NHWC .npy files and their list file; returns
    the list's path."""
    lines = []
    for i, x in enumerate(calib):
        p = os.path.join(workdir, "c%d.npy" % i)
        np.save(p, x.transpose(0, 2, 3, 1))
        lines.append(p)
    path = os.path.join(workdir, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def ours(path, calib, workdir, algorithm="normal", method="channel"):
    """(outputs function over the evaluation images, seconds up to the table,
    seconds of the whole build, peak MB added)."""
    dataset = write_dataset(workdir, calib)

    q = QELV(verbose=False)
    q.config(target_platform="zq1530", mean_values=[[0] * calib[0].shape[1]], std_values=[[1] * calib[0].shape[1]],
             quantized_algorithm=algorithm, quantized_method=method)
    assert q.load_onnx(path) == 0
    base = q.qelv_base
    with PeakMemory() as memory:
        start = time.perf_counter()
        assert q.build(do_quantization=True, dataset=dataset) == 0, "our quantised build failed"
        whole = time.perf_counter() - start
    table = sum(s for stage, s in base.build_stages if stage != "compile")
    if any(n.op_type.startswith("cx") for n in base.ir.model.graph.node):
        # Operators of our own: our quantisation simulator runs the table.
        assert q.init_runtime() == 0

        def outputs(evals):
            return [np.asarray(q.inference([x], ["nchw"])[0]) for x in evals]
        return outputs, table, whole, memory.added_mb, q
    model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
    q.release()
    return qdq_outputs(model), table, whole, memory.added_mb, None


RECURRENT = ("cxLSTM", "cxGRU")


def ours_hybrid(path, calib, workdir, method="channel"):
    """Our min/max build in two hybrid-quantisation steps, with the inputs and
    outputs of every recurrent layer in int16 and the rest in int8 (the peer
    leaves such layers in float); None when the model has no recurrent layer.
    The same tuple as ``ours``."""
    dataset = write_dataset(workdir, calib)
    q = QELV(verbose=False)
    q.config(target_platform="zq1530", mean_values=[[0] * calib[0].shape[1]], std_values=[[1] * calib[0].shape[1]],
             quantized_method=method)
    assert q.load_onnx(path) == 0
    name = os.path.splitext(os.path.basename(path))[0]
    files = os.path.join(workdir, name)
    with PeakMemory() as memory:
        start = time.perf_counter()
        assert q.hybrid_quantization_step1(dataset=dataset, output_path=workdir) == 0, "hybrid step 1 failed"
        table = q.qelv_base.quantizer.quant_tab
        wide = [t for n in q.qelv_base.ir.model.graph.node if n.op_type in RECURRENT
                for t in (n.input[0], n.output[0]) if t in table]
        q.release()
        if not wide:
            return None
        with open(files + ".quantization.cfg") as f:
            cfg = f.read()
        head = "custom_quantize_layers: {}\n"
        assert cfg.startswith(head)
        with open(files + ".quantization.cfg", "w") as f:
            f.write("custom_quantize_layers:\n" + "".join("    {}: int16\n".format(t) for t in dict.fromkeys(wide))
                    + cfg[len(head):])
        q = QELV(verbose=False)
        assert q.hybrid_quantization_step2(files + ".model", files + ".data", files + ".quantization.cfg") == 0, \
            "hybrid step 2 failed"
        whole = time.perf_counter() - start
    assert q.init_runtime() == 0

    def outputs(evals):
        return [np.asarray(q.inference([x], ["nchw"])[0]) for x in evals]
    return outputs, whole, whole, memory.added_mb, q


def qdq_outputs(model):
    """The outputs function of a QDQ model: every pair runs as written (fake
    quantisation; the runtime's fusion of pairs into integer kernels assumes
    bias scales of its own choosing and computes per-channel weights with
    zero points wrongly)."""
    sess = _session(model.SerializeToString(), fuse=False)

    def outputs(evals):
        return [sess.run(None, {"x": x})[0] for x in evals]
    return outputs


def peer(path, calib, method, per_channel, workdir, input_name="x"):
    from onnxruntime.quantization import (CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType,
                                          quantize_static)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{input_name: x} for x in calib])

        def get_next(self):
            return next(self.it, None)

    # Its per-channel pairs need opset 13; the float model is the same at 13.
    upgraded = os.path.join(workdir, "float13.onnx")
    onnx.save(onnx.version_converter.convert_version(onnx.load(path), 13), upgraded)
    out = os.path.join(workdir, "peer.onnx")
    with PeakMemory() as memory:
        start = time.perf_counter()
        with ort_peer_threads():
            quantize_static(upgraded, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=per_channel,
                            activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                            calibrate_method=getattr(CalibrationMethod, method))
        seconds = time.perf_counter() - start
    return onnx.load(out), seconds, memory.added_mb


def _session(model, fuse=True):
    options = ort_options()
    if not fuse:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort_session(model, options)


def fidelity(reference, outputs):
    """(mean cosine, lowest cosine, mean squared error, task agreement) of the
    int8 outputs against the float ones."""
    cos, mse, agree = [], [], []
    for a, b in zip(reference, outputs):
        a = np.ravel(a).astype(np.float64)
        b = np.ravel(b).astype(np.float64)
        cos.append(float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30)))
        mse.append(float(np.mean((a - b) ** 2)))
        agree.append(int(np.argmax(a) == np.argmax(b)))
    return float(np.mean(cos)), float(np.min(cos)), float(np.mean(mse)), float(np.mean(agree))


ALGORITHMS = ("normal", "kl_divergence", "mmse")
OURS = [(algorithm, method) for algorithm in ALGORITHMS for method in ("channel", "layer")]


def one_model(name, x, y, n_train, calib, evals):
    net = train(name, x[:n_train], y[:n_train])
    rows = {}
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, name + ".onnx")
        torch.onnx.export(net, (torch.tensor(calib[0]),), path, opset_version=12, dynamo=False,
                          input_names=["x"], output_names=["y"])
        held = x[n_train + len(calib):]
        accuracy = float((net(torch.tensor(held)).argmax(1).numpy() == y[n_train + len(calib):]).mean())
        ref_sess = _session(path)
        reference = [ref_sess.run(None, {"x": e})[0] for e in evals]
        for algorithm, method in OURS:
            try:
                outputs, table_s, whole_s, mb, session = ours(path, calib, work, algorithm, method)
                rows[("ours", algorithm, method)] = fidelity(reference, outputs(evals)) + (table_s, whole_s, mb)
                if session is not None:
                    session.release()
            except Exception as err:  # a failed build is a row of its own
                rows[("ours", algorithm, method)] = "failed: {}".format(" ".join(str(err).split())[:80])
        try:
            hybrid = None
            if any(n.op_type in ("LSTM", "GRU") for n in onnx.load(path).graph.node):
                hybrid = ours_hybrid(path, calib, work)
            if hybrid is not None:
                outputs, table_s, whole_s, mb, session = hybrid
                rows[("ours", "int16-recurrent", "channel")] = fidelity(reference, outputs(evals)) + (
                    table_s, whole_s, mb)
                session.release()
        except Exception as err:
            rows[("ours", "int16-recurrent", "channel")] = "failed: {}".format(" ".join(str(err).split())[:80])
        for method in ("MinMax", "Entropy", "Percentile"):
            for per_channel in (False, True):
                m, seconds, mb = peer(path, calib, method, per_channel, work)
                rows[("ort", method, "channel" if per_channel else "tensor")] = (
                    fidelity(reference, qdq_outputs(m)(evals)) + (seconds, seconds, mb))
    return accuracy, rows


def report(name, accuracy, rows):
    print("{} (float accuracy {:.3f})".format(name, accuracy))
    for key, row in rows.items():
        label = " ".join(key)
        if isinstance(row, str):
            print("{:10} {:30} {}".format("", label, row))
            continue
        print("{:10} {:30} {:>9.6f} {:>9.6f} {:>10.3g} {:>7.3f} {:>8.2f} {:>8.2f} {:>8.1f}".format("", label, *row))
    done = {k: r for k, r in rows.items() if not isinstance(r, str)}
    checks = []
    for method in ("channel", "layer"):
        mm, mn = done.get(("ours", "mmse", method)), done.get(("ours", "normal", method))
        if mm and mn:
            checks.append("mmse {} MSE {} min/max's ({:.3g} against {:.3g})".format(
                method, "<=" if mm[2] <= mn[2] else "ABOVE", mm[2], mn[2]))
        kl = done.get(("ours", "kl_divergence", method))
        if kl and mn:
            checks.append("kl {} table time {:.2f}x min/max's".format(method, kl[4] / mn[4]))
    ours_best = max((r[0] for k, r in done.items() if k[0] == "ours" and k[1] in ALGORITHMS), default=float("nan"))
    peer_best = max(r[0] for k, r in done.items() if k[0] == "ort")
    checks.append("our best int8 mean cosine - peer's best: {:+.6f}".format(ours_best - peer_best))
    hybrid = done.get(("ours", "int16-recurrent", "channel"))
    if hybrid:
        checks.append("recurrent layers in int16 (the peer keeps them float): mean cosine - peer's best: {:+.6f}"
                      .format(hybrid[0] - peer_best))
    for c in checks:
        print("{:10} check: {}".format("", c))


def main(n_calib=32, n_eval=300, names=None):
    x, y = digits()
    n_train = len(x) - n_calib - n_eval
    calib = [x[n_train + i:n_train + i + 1] for i in range(n_calib)]
    evals = [x[n_train + n_calib + i:n_train + n_calib + i + 1] for i in range(n_eval)]
    print("digits: {} training, {} calibration and {} evaluation images of 1x{}x{}; {} cores".format(
        n_train, n_calib, n_eval, SIZE, SIZE, len(os.sched_getaffinity(0))))
    print("{:10} {:30} {:>9} {:>9} {:>10} {:>7} {:>8} {:>8} {:>8}".format(
        "model", "int8 model", "mean cos", "min cos", "MSE", "agree", "table s", "build s", "peak MB"))
    print("(table s: ours up to the quantisation table, the peer's quantize_static; build s: ours with the compile;"
          " peak MB: resident memory the quantisation added)")
    for name in names or NETWORKS:
        report(name, *one_model(name, x, y, n_train, calib, evals))


if __name__ == "__main__":
    args = sys.argv[1:]
    numbers = [int(a) for a in args if a.isdigit()]
    main(*numbers[:2], names=[a for a in args if not a.isdigit()] or None)
