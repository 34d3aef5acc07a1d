"""Int8 fidelity beside ONNX Runtime's static quantisation.

Three small networks are trained here on scikit-learn's handwritten digits
(8x8 images scaled to 16x16): a plain CNN, a residual network and a
MobileNet-like network of depthwise-separable blocks. Each is exported to ONNX
(opset 12) and quantised to int8 with the same calibration images in two ways:

- ours: the quantised build for zq1530 (graph optimisation, calibration,
  quantisation table, compile), with min/max or KL calibration and weights
  per channel or per layer; the table is applied to the optimised model as
  QuantizeLinear/DequantizeLinear pairs (activations per tensor, constants
  dequantised from their integer codes) and run by ONNX Runtime;
- the peer: ``onnxruntime.quantization.quantize_static`` (QDQ, int8
  activations and weights) with MinMax, Entropy and Percentile calibration,
  per tensor and per channel.

On held-out images it prints the mean and lowest cosine similarity between the
float model's outputs and each int8 model's (the pairs run as written, without
ONNX Runtime's fusion into integer kernels), and the wall time of our
quantised build (up to the table, and with the compile) beside each
``quantize_static`` run.

    python bench/bench_int8_fidelity.py [calibration samples] [evaluation samples]   (default: 32 300)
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

from bench_support import ort_options, ort_peer_threads, ort_session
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


NETWORKS = {"cnn": CNN, "resnet": ResNet, "mobilenet": MobileNet}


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
    return net.eval()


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
    """(QDQ model, seconds up to the table, seconds of the whole build)."""
    dataset = write_dataset(workdir, calib)

    q = QELV(verbose=False)
    q.config(target_platform="zq1530", mean_values=[[0]], std_values=[[1]], quantized_algorithm=algorithm,
             quantized_method=method)
    assert q.load_onnx(path) == 0
    base = q.qelv_base
    start = time.perf_counter()
    assert q.build(do_quantization=True, dataset=dataset) == 0, "our quantised build failed"
    whole = time.perf_counter() - start
    table = sum(s for stage, s in base.build_stages if stage != "compile")
    model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
    q.release()
    return model, table, whole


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
    start = time.perf_counter()
    with ort_peer_threads():
        quantize_static(upgraded, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=per_channel,
                        activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                        calibrate_method=getattr(CalibrationMethod, method))
    return onnx.load(out), time.perf_counter() - start


def _session(model, fuse=True):
    options = ort_options()
    if not fuse:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort_session(model, options)


def fidelity(float_path, model, evals):
    ref = _session(float_path)
    # Every pair runs as written (fake quantisation): the runtime's fusion of
    # pairs into integer kernels assumes bias scales of its own choosing.
    got = _session(model.SerializeToString(), fuse=False)
    cos = []
    for x in evals:
        a = ref.run(None, {"x": x})[0].ravel().astype(np.float64)
        b = got.run(None, {"x": x})[0].ravel().astype(np.float64)
        cos.append(float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30)))
    return float(np.mean(cos)), float(np.min(cos))


def main(n_calib=32, n_eval=300):
    x, y = digits()
    n_train = len(x) - n_calib - n_eval
    train_x, train_y = x[:n_train], y[:n_train]
    calib = [x[n_train + i:n_train + i + 1] for i in range(n_calib)]
    evals = [x[n_train + n_calib + i:n_train + n_calib + i + 1] for i in range(n_eval)]
    print("digits: {} training, {} calibration and {} evaluation images of 1x{}x{}; {} cores".format(
        n_train, n_calib, n_eval, SIZE, SIZE, len(os.sched_getaffinity(0))))
    print("{:10} {:28} {:>10} {:>10} {:>10} {:>10}".format("model", "int8 model", "mean cos", "min cos",
                                                          "table (s)", "build (s)"))
    print("(table: ours up to the quantisation table, the peer's quantize_static; build: ours with the compile)")
    for name in NETWORKS:
        net = train(name, train_x, train_y)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, name + ".onnx")
            torch.onnx.export(net, (torch.tensor(calib[0]),), path, opset_version=12, dynamo=False,
                              input_names=["x"], output_names=["y"])
            accuracy = float((net(torch.tensor(x[n_train + n_calib:])).argmax(1).numpy()
                              == y[n_train + n_calib:]).mean())
            rows = []
            for algorithm, method in (("normal", "channel"), ("normal", "layer"), ("kl_divergence", "channel")):
                model, table_s, whole_s = ours(path, calib, work, algorithm, method)
                rows.append(("ours %s %s" % (algorithm, method),) + fidelity(path, model, evals) + (table_s, whole_s))
            n_ours = len(rows)
            for method in ("MinMax", "Entropy", "Percentile"):
                for per_channel in (False, True):
                    m, seconds = peer(path, calib, method, per_channel, work)
                    rows.append(("ort %s %s" % (method, "channel" if per_channel else "tensor"),)
                                + fidelity(path, m, evals) + (seconds, seconds))
        best = max(r[1] for r in rows[n_ours:])
        print("{} (float accuracy {:.3f})".format(name, accuracy))
        for label, mean, low, table_s, whole_s in rows:
            print("{:10} {:28} {:>10.6f} {:>10.6f} {:>10.2f} {:>10.2f}".format("", label, mean, low, table_s, whole_s))
        print("{:10} ours (default: normal channel) - best peer, mean cosine: {:+.6f}; our best - best peer: "
              "{:+.6f}".format("", rows[0][1] - best, max(r[1] for r in rows[:n_ours]) - best))


if __name__ == "__main__":
    main(*[int(a) for a in sys.argv[1:3]])
