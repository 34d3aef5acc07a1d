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

Beside them the light architecture models of the onnx package (random
weights of He scale, random inputs) and public models from the hub: timm's
resnet18 (crops of two photographs), DistilBERT fine-tuned on SST-2 and
all-MiniLM-L6-v2 (40 sentences as token ids, 32 tokens, no mask input) and
the encoder of whisper-tiny (log-mel features of synthetic voiced sounds,
1,500 tokens). Each is exported to ONNX (opset 12) and quantised to int8 with
the same calibration samples:

- ours: the quantised build for zq1530 with each calibration algorithm
  (min/max "normal", "kl_divergence", "mmse"; for the larger models min/max
  and KL) and weights per channel and per layer; each build's one table runs
  on three back-ends: the compiled int8 model on the compiler's host
  simulation, our quantisation simulator, and the table as standard
  QuantizeLinear/DequantizeLinear pairs (``qdq_of_table``) run exactly
  (ONNX Runtime with every graph optimisation off, the tests' reference run,
  ``tests/exact_reference.py``); for a model with recurrent layers also
  our min/max build in two hybrid steps with those layers' inputs and
  outputs in int16 (the peer's quantize_static leaves an LSTM in float and
  quantises only around it);
- the peer: ``onnxruntime.quantization.quantize_static`` (QDQ, int8
  activations and weights) with MinMax and Entropy (and, on the digit
  networks, Percentile) calibration, per tensor and per channel; each of its
  models both as ONNX Runtime runs it on this CPU ("as run": its default
  optimisations fuse the pairs into its int8 kernels, which may saturate on
  a CPU without VNNI) and exactly ("exact").

On held-out samples it prints, for every int8 model: the mean and lowest
cosine similarity of its outputs to the float model's, the mean squared error,
the task agreement (the share of samples whose arg-max is the float model's),
the wall time (ours up to the quantisation table, and with the compile; the
peer's quantize_static) and the peak resident memory that the quantisation
added. Then the checks: the compiled model against the simulator (cosine at
least 0.999 mean and 0.995 worst), MMSE's error at most min/max's per
method, KL's time at most twice min/max's, our best compiled cosine against
the peer's best, exact and as run (at most 0.002 below), and whether the table as QDQ runs in
ONNX Runtime.

    python bench/bench_int8_fidelity.py [calibration samples] [evaluation samples] [model ...]
        (default: 32 300, all models: cnn resnet mobilenet outlier attention lstm light-squeezenet
        light-shufflenet light-inception_v1 light-resnet50 resnet18 distilbert minilm
        whisper-tiny-encoder; the light and public models are evaluated on 32 samples, whisper's on 8)
    python bench/bench_int8_fidelity.py mobilenetv2 efficientnet-b0 efficientnet-lite0 [platforms=zq1530,...]

The mobile networks (bench/hub_mobile.py: timm's mobilenetv2_100.ra_in1k,
efficientnet_b0.ra_in1k and efficientnet_lite0.ra_in1k, their safetensors
weights in networks of PyTorch's own modules, opset 12, 1 x 3 x 224 x 224)
calibrate on 24 drawn scenes and are checked on 8 other images (4 of
examples/tiny_cnn, 4 drawn scenes), on every chip (platforms=... for
fewer): our min/max, KL and MMSE builds with weights per channel (the
compiled model on the host) and the README's advisor recipe (hybrid step 1
with the proposal on 4 samples, step 2; its last column is the number of
layers the proposal keeps in float16), beside quantize_static per channel
(MinMax, Entropy, Percentile), with the top-1 agreement ("agree") and the
build's time.
"""

import os
import sys
import tempfile
import time

# The names the command line takes, known before PyTorch loads: the digit
# networks (NETWORKS below), the mobile networks, the light models and the
# public ones (PUBLIC below).
DIGIT_NAMES = ("cnn", "resnet", "mobilenet", "outlier", "attention", "lstm")
MOBILE = ("mobilenetv2", "efficientnet-b0", "efficientnet-lite0", "mobilenetv3-small", "regnety-200mf")
LIGHT = ("squeezenet", "shufflenet", "inception_v1", "resnet50")
PUBLIC_NAMES = ("resnet18", "distilbert", "minilm", "whisper-tiny-encoder")

if __name__ == "__main__":
    # The command line first: --help and a word it does not take answer
    # before PyTorch, ONNX and ONNX Runtime load.
    from bench_support import command_words

    _KNOWN = set(DIGIT_NAMES) | set(MOBILE) | set(PUBLIC_NAMES) | {"light-" + n for n in LIGHT}
    WORDS = command_words(__doc__, word=lambda w: w.isdigit() or w in _KNOWN, keys={"platforms": str})

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import onnx.version_converter  # noqa: E402
import torch  # noqa: E402
from torch import nn  # noqa: E402

from bench_support import PeakMemory, exact_session, ort_options, ort_peer_threads, ort_session  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402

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


NETWORKS = dict(zip(DIGIT_NAMES, (CNN, ResNet, MobileNet, OutlierCNN, Attention, LSTMNet)))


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
    """The calibration samples as .npy files (images NHWC) and their list
    file; returns the list's path."""
    lines = []
    for i, x in enumerate(calib):
        p = os.path.join(workdir, "c%d.npy" % i)
        np.save(p, x.transpose(0, 2, 3, 1) if x.ndim == 4 else x)
        lines.append(p)
    path = os.path.join(workdir, "dataset.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def feed_format(x):
    return ["nchw"] if np.ndim(x) == 4 else None


def ours(path, calib, workdir, algorithm="normal", method="channel", channels=None, platform="zq1530"):
    """Our quantised build for ``platform``: (outputs functions by back-end, seconds
    up to the table, seconds of the whole build, peak MB added). The back-ends
    run one quantisation table: "compiled", the compiled int8 model on the
    compiler's host simulation; "simulated", our quantisation simulator;
    "qdq", the table as standard QuantizeLinear/DequantizeLinear pairs
    (``qdq_of_table``) run exactly (``exact_session``; a string where it
    cannot be written or loaded). ``channels``: the input's
    channels for an identity mean and std (none for integer inputs)."""
    dataset = write_dataset(workdir, calib)

    q = QELV(verbose=False)
    config = dict(target_platform=platform, quantized_algorithm=algorithm, quantized_method=method)
    if channels:
        config.update(mean_values=[[0] * channels], std_values=[[1] * channels])
    q.config(**config)
    assert q.load_onnx(path) == 0
    base = q.qelv_base
    with PeakMemory() as memory:
        start = time.perf_counter()
        assert q.build(do_quantization=True, dataset=dataset) == 0, "our quantised build failed"
        whole = time.perf_counter() - start
    table = sum(s for stage, s in base.build_stages if stage != "compile")
    results = {}
    assert q.init_runtime() == 0
    results["simulated"] = [np.asarray(q.inference([x], feed_format(x))[0], np.float32) for x in EVALS]
    try:
        model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
        results["qdq"] = qdq_outputs(model, base.ir.inputs[0])(EVALS)
    except Exception as err:  # reported as the row's figure
        results["qdq"] = "failed: {}".format(" ".join(str(err).split())[:80])
    assert q.init_runtime(target="compiler") == 0
    results["compiled"] = [np.asarray(q.inference([x], feed_format(x))[0], np.float32) for x in EVALS]
    q.release()
    return results, table, whole, memory.added_mb


# The evaluation samples of the model being measured (set by one_model).
EVALS = []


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


def ours_advisor(path, calib, workdir, channels, platform="zq1530", proposal_samples=4):
    """The README's advisor recipe: hybrid_quantization_step1 with the
    advisor's proposal (on ``proposal_samples`` samples), step 2 in a fresh
    session, the compiled model on the host. (outputs of the evaluation
    samples, seconds of both steps, layers the proposal keeps in float16)."""
    dataset = write_dataset(workdir, calib)
    out = os.path.join(workdir, "advisor")
    os.makedirs(out, exist_ok=True)
    stem = os.path.join(out, os.path.splitext(os.path.basename(path))[0])
    q = QELV(verbose=False)
    q.config(target_platform=platform, mean_values=[[0] * channels], std_values=[[1] * channels])
    assert q.load_onnx(path) == 0
    start = time.perf_counter()
    assert q.hybrid_quantization_step1(dataset, output_path=out, proposal=True,
                                       proposal_dataset_size=proposal_samples) == 0, "hybrid step 1 failed"
    q.release()
    q = QELV(verbose=False)
    assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0, \
        "hybrid step 2 failed"
    seconds = time.perf_counter() - start
    with open(stem + ".quantization.cfg") as f:
        head = f.read().split("quantize_parameters")[0]
    kept = sum(1 for line in head.splitlines()[1:] if ":" in line)
    assert q.init_runtime(target="compiler") == 0
    outputs = [np.asarray(q.inference([x], feed_format(x))[0], np.float32) for x in EVALS]
    q.release()
    return outputs, seconds, kept


def qdq_outputs(model, input_name="x", exact=True):
    """The outputs function of a QDQ model, run exactly (``exact_session``),
    or with ``exact`` false as ONNX Runtime runs it on this CPU with its
    default graph optimisations (its int8 kernels)."""
    sess = exact_session(model) if exact else _session(model.SerializeToString())

    def outputs(evals):
        return [sess.run(None, {input_name: x})[0] for x in evals]
    return outputs


# The peer's KL search over a histogram of this many bins for 128 int8 levels.
# quantize_static passes no bin counts to its calibrator, and the Entropy
# calibrator's defaults (128 bins for 128 levels) leave it one threshold to
# try, the whole range: its ranges were min/max's on every model.
ENTROPY_BINS = 2048
# The seconds that each cache took to make, counted again where it is reused.
_ENTROPY_SECONDS = {}


def entropy_ranges(model_path, reader, workdir):
    """A calibration cache of the peer's Entropy ranges over ENTROPY_BINS
    bins, which quantize_static reads in place of calibrating; made once per
    model (per tensor and per channel differ only in the weights)."""
    from onnxruntime.quantization import CalibrationMethod, create_calibrator
    from onnxruntime.quantization.calibrate import save_tensors_data

    cache = os.path.join(workdir, "entropy_ranges.json")
    if cache in _ENTROPY_SECONDS and os.path.exists(cache):
        return cache, _ENTROPY_SECONDS[cache]
    start = time.perf_counter()
    calibrator = create_calibrator(model_path, augmented_model_path=os.path.join(workdir, "augmented.onnx"),
                                   calibrate_method=CalibrationMethod.Entropy,
                                   extra_options={"num_bins": ENTROPY_BINS, "num_quantized_bins": 128})
    calibrator.collect_data(reader)
    save_tensors_data(calibrator.compute_data(), cache)
    _ENTROPY_SECONDS[cache] = time.perf_counter() - start
    return cache, 0.0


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
            cache, reused = entropy_ranges(upgraded, Reader(), workdir) if method == "Entropy" else (None, 0.0)
            quantize_static(upgraded, out, None if cache else Reader(), quant_format=QuantFormat.QDQ,
                            per_channel=per_channel, activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                            calibrate_method=getattr(CalibrationMethod, method), calibration_cache_path=cache)
        seconds = time.perf_counter() - start + reused
    return onnx.load(out), seconds, memory.added_mb


def _session(model):
    return ort_session(model, ort_options())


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


def agreement_cosine(simulated, compiled):
    """Cosine of the compiled outputs to the simulated ones; outputs equal
    element for element agree fully, also where both are all zero (one
    DistilBERT sentence under KL: the two logits fall below half a step and
    both back-ends give the zero point), where the cosine is undefined."""
    if np.array_equal(np.asarray(simulated), np.asarray(compiled)):
        return 1.0
    return fidelity([simulated], [compiled])[0]


ALGORITHMS = ("normal", "kl_divergence", "mmse")
OURS = [(algorithm, method) for algorithm in ALGORITHMS for method in ("channel", "layer")]


def measure_mobile(name, path, calib, evals, platforms, peers=None):
    """The rows of a mobile network: on every chip of ``platforms`` our
    builds with weights per channel (min/max, KL, MMSE: the compiled model
    on the host) and the README's advisor recipe, beside the peer's
    quantize_static per channel (MinMax, Entropy, Percentile; exact and as
    run) on the same samples."""
    global EVALS
    EVALS = evals
    rows = {}
    workdir = os.path.dirname(path)
    reference = _session(path).run
    reference = [reference(None, {"x": e})[0] for e in evals]
    for platform in platforms:
        for algorithm in ALGORITHMS:
            key = ("ours", platform, algorithm, "channel")
            try:
                results, table_s, whole_s, mb = ours(path, calib, workdir, algorithm, "channel", 3, platform)
                rows[key] = fidelity(reference, results["compiled"]) + (table_s, whole_s, mb)
            except Exception as err:  # a failed build is a row of its own
                rows[key] = "failed: {}".format(" ".join(str(err).split())[:80])
            report_row(name, key, rows[key])
        key = ("ours", platform, "advisor-recipe", "channel")
        try:
            outputs, seconds, kept = ours_advisor(path, calib, workdir, 3, platform)
            rows[key] = fidelity(reference, outputs) + (seconds, seconds, float(kept))
        except Exception as err:
            rows[key] = "failed: {}".format(" ".join(str(err).split())[:80])
        report_row(name, key, rows[key])
    for method in peers or ("MinMax", "Entropy", "Percentile"):
        try:
            m, seconds, mb = peer(path, calib, method, True, workdir)
            for way, exact in (("as run", False), ("exact", True)):
                key = ("ort", method, "channel", way)
                rows[key] = fidelity(reference, qdq_outputs(m, "x", exact)(evals)) + (seconds, seconds, mb)
                report_row(name, key, rows[key])
        except Exception as err:
            rows[("ort", method, "channel")] = "failed: {}".format(" ".join(str(err).split())[:80])
            report_row(name, ("ort", method, "channel"), rows[("ort", method, "channel")])
    return rows


def report_row(name, key, row):
    label = " ".join(key)
    if isinstance(row, str):
        print("{:10} {:38} {}".format(name[:10], label, row))
    else:
        print("{:10} {:38} {:>9.6f} {:>9.6f} {:>10.3g} {:>7.3f} {:>8.2f} {:>8.2f} {:>8.1f}".format(
            name[:10], label, *row))
    sys.stdout.flush()


def report_mobile(name, note, rows):
    """The checks of a mobile network: per chip, our best road against the
    peer's best per-channel figure (exact and as run)."""
    print("{} ({})".format(name, note))
    done = {k: r for k, r in rows.items() if not isinstance(r, str)}
    peer_best = max((r[0] for k, r in done.items() if k[0] == "ort"), default=float("nan"))
    for platform in dict.fromkeys(k[1] for k in done if k[0] == "ours"):
        for algorithm in ALGORITHMS + ("advisor-recipe",):
            row = done.get(("ours", platform, algorithm, "channel"))
            if row:
                print("{:10} check: {} {}: mean cosine - peer's best per channel {:+.4f} ({}), top-1 {:.3f},"
                      " {:.1f} s".format("", platform, algorithm, row[0] - peer_best,
                                         "met" if row[0] >= peer_best - 0.002 else "NOT MET: -0.002", row[3], row[5]))
    sys.stdout.flush()


def mobile_model(name, work):
    """A mobile network of the hub (bench/hub_mobile.py) at opset 12 on 24
    drawn scenes (calibration) and 8 others (4 images of examples/tiny_cnn,
    4 drawn scenes)."""
    import hub_mobile

    path = hub_mobile.export(name, os.path.join(work, name + ".onnx"))
    calib, evals = hub_mobile.images(N_MOBILE_CALIB)
    return path, calib, evals, "{} drawn scenes calibrate; 4 images of examples/tiny_cnn and 4 drawn scenes" \
        " check".format(len(calib))


PLATFORMS = ("zq1410", "zq1420", "zq1530", "zv0710", "zv0720")
N_MOBILE_CALIB = 24


def measure(name, path, calib, evals, channels, algorithms, peers, input_name="x"):
    """Every row of one model: ours (each algorithm and method, each back-end)
    and the peer's (each calibration method, per tensor and per channel), all
    on the same calibration and evaluation samples."""
    global EVALS
    EVALS = evals
    rows, agreement = {}, {}
    workdir = os.path.dirname(path)
    reference = _session(path).run
    reference = [reference(None, {input_name: e})[0] for e in evals]
    for algorithm, method in algorithms:
        try:
            results, table_s, whole_s, mb = ours(path, calib, workdir, algorithm, method, channels)
        except Exception as err:  # a failed build is a row of its own
            rows[("ours", algorithm, method)] = "failed: {}".format(" ".join(str(err).split())[:80])
            continue
        for backend in ("compiled", "simulated", "qdq"):
            key = ("ours", algorithm, method, backend)
            got = results[backend]
            rows[key] = got if isinstance(got, str) else fidelity(reference, got) + (table_s, whole_s, mb)
        cos = [agreement_cosine(s, c) for s, c in zip(results["simulated"], results["compiled"])]
        agreement[(algorithm, method)] = (float(np.mean(cos)), float(np.min(cos)))
    try:
        hybrid = None
        if any(n.op_type in ("LSTM", "GRU") for n in onnx.load(path).graph.node):
            hybrid = ours_hybrid(path, calib, workdir)
        if hybrid is not None:
            outputs, table_s, whole_s, mb, session = hybrid
            rows[("ours", "int16-recurrent", "channel", "simulated")] = fidelity(reference, outputs(evals)) + (
                table_s, whole_s, mb)
            session.release()
    except Exception as err:
        rows[("ours", "int16-recurrent", "channel")] = "failed: {}".format(" ".join(str(err).split())[:80])
    for method, per_channel in peers:
        try:
            m, seconds, mb = peer(path, calib, method, per_channel, workdir, input_name)
            # The peer's model both ways: as ONNX Runtime runs it on this
            # CPU, and exactly.
            for way, exact in (("as run", False), ("exact", True)):
                rows[("ort", method, "channel" if per_channel else "tensor", way)] = (
                    fidelity(reference, qdq_outputs(m, input_name, exact)(evals)) + (seconds, seconds, mb))
        except Exception as err:
            rows[("ort", method, "channel" if per_channel else "tensor")] = "failed: {}".format(
                " ".join(str(err).split())[:80])
    return rows, agreement


def digit_model(name, work):
    """A network trained on the digits; (path, calibration, evaluation,
    float accuracy)."""
    x, y = DIGITS
    n_train = len(x) - N_CALIB - N_EVAL
    calib = [x[n_train + i:n_train + i + 1] for i in range(N_CALIB)]
    evals = [x[n_train + N_CALIB + i:n_train + N_CALIB + i + 1] for i in range(N_EVAL)]
    net = train(name, x[:n_train], y[:n_train])
    path = os.path.join(work, name + ".onnx")
    torch.onnx.export(net, (torch.tensor(calib[0]),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    held = x[n_train + N_CALIB:]
    accuracy = float((net(torch.tensor(held)).argmax(1).numpy() == y[n_train + N_CALIB:]).mean())
    return path, calib, evals, "float accuracy {:.3f}".format(accuracy)


def light_model(name, work):
    """A light architecture model of the onnx package with random weights of
    He scale (positive vectors, so that a batch normalisation's variance stays
    positive); inputs are random images."""
    from onnx import helper, numpy_helper
    from onnx.reference import ReferenceEvaluator

    from bench_support import LIGHT_DIR

    m = onnx.load(os.path.join(LIGHT_DIR, "light_{}.onnx".format(name)))
    consts = [n for n in m.graph.node if n.op_type in ("ConstantOfShape", "Constant")]
    outs = [o for n in consts for o in n.output]
    sub = helper.make_model(helper.make_graph(consts, "c", [], [helper.make_tensor_value_info(o, 0, None)
                                                              for o in outs], list(m.graph.initializer)),
                            opset_imports=m.opset_import)
    values = dict(zip(outs, ReferenceEvaluator(sub).run(None, {})))
    keep = [n for n in m.graph.node if n not in consts]
    del m.graph.node[:]
    m.graph.node.extend(keep)
    shapes = {n.input[1] for n in m.graph.node if n.op_type == "Reshape"}
    rng = np.random.default_rng(0)
    for t in list(m.graph.initializer):
        values.setdefault(t.name, numpy_helper.to_array(t))
    del m.graph.initializer[:]
    for k, a in values.items():
        if k in shapes:
            a = a.astype(np.int64)
        elif a.dtype == np.float32 and a.ndim == 4:
            a = (rng.standard_normal(a.shape) * np.sqrt(2.0 / np.prod(a.shape[1:]))).astype(np.float32)
        elif a.dtype == np.float32:
            a = rng.uniform(0.05, 0.5, a.shape).astype(np.float32)
        m.graph.initializer.append(numpy_helper.from_array(a, k))
    m.ir_version = max(m.ir_version, 7)
    consts = {i.name for i in m.graph.initializer}
    inputs = [i for i in m.graph.input if i.name not in consts]
    del m.graph.input[:]
    m.graph.input.extend(inputs)
    path = os.path.join(work, name + ".onnx")
    onnx.save(m, path)
    dims = [d.dim_value for d in inputs[0].type.tensor_type.shape.dim]
    samples = [rng.standard_normal(dims).astype(np.float32) for _ in range(N_CALIB + N_EVAL)]
    return path, samples[:N_CALIB], samples[N_CALIB:], "random weights and inputs", inputs[0].name


SENTENCES = [
    "the movie was a delight from start to finish", "i did not enjoy the food at all",
    "an utterly boring and predictable plot", "the service was quick and friendly", "what a waste of two hours",
    "brilliant acting and a moving story", "the hotel room was dirty and noisy", "i would happily watch it again",
    "the weather ruined our whole trip", "a charming little film with heart", "the battery dies far too quickly",
    "customer support solved my problem in minutes", "this is the worst phone i have owned",
    "the soundtrack is simply wonderful", "it was fine but nothing special", "i loved every minute of the concert",
    "the instructions were confusing and incomplete", "great value for the price",
    "the sequel is even better than the original", "the package arrived broken",
    "a thoughtful and beautifully shot documentary", "the jokes fell flat every time",
    "our guide was knowledgeable and funny", "the app crashes whenever i open it", "a masterpiece of modern cinema",
    "the pasta was cold and bland", "i am impressed by the build quality", "slow, dull and far too long",
    "the kids had a fantastic time", "the ending made no sense", "fresh ingredients and generous portions",
    "i regret buying this laptop", "the cast has wonderful chemistry", "the train was late again",
    "a gripping thriller that keeps you guessing", "terrible sound and blurry picture",
    "the staff went out of their way to help", "the book drags in the middle", "an inspiring story told with care",
    "never again, not even for free"]


def text_model(hub_name, work, tokens=32):
    """A hub text model exported at opset 12 with token ids as its one input
    (no mask: every sentence padded to ``tokens``): the classifier's logits
    or the encoder's last hidden state."""
    from transformers import AutoModel, AutoModelForSequenceClassification, AutoTokenizer

    classifier = "sst-2" in hub_name
    cls = AutoModelForSequenceClassification if classifier else AutoModel
    net = cls.from_pretrained(hub_name, attn_implementation="eager").eval()
    ids = AutoTokenizer.from_pretrained(hub_name)(SENTENCES, padding="max_length", max_length=tokens,
                                                  truncation=True, return_tensors="pt")["input_ids"]

    class Wrap(nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, x):
            out = self.net(input_ids=x)
            return out.logits if classifier else out.last_hidden_state

    path = os.path.join(work, hub_name.split("/")[-1] + ".onnx")
    torch.onnx.export(Wrap(), (ids[:1],), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y"])
    samples = [ids[i:i + 1].numpy() for i in range(len(ids))]
    n_calib = len(samples) - 32
    return path, samples[:n_calib], samples[n_calib:], "{} sentences of {} tokens".format(len(samples), tokens)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout)
        self.conv2, self.bn2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False), nn.BatchNorm2d(cout)
        self.downsample = None
        if stride != 1 or cin != cout:
            self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        y = self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x)))))
        return torch.relu(y + (x if self.downsample is None else self.downsample(x)))


class ResNet18(nn.Module):
    """ResNet-18 with the parameter names of timm's (timm itself is not a
    dependency: its weights file loads into this)."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64)
        widths = (64, 128, 256, 512)
        for i, w in enumerate(widths):
            cin = widths[i - 1] if i else 64
            setattr(self, "layer%d" % (i + 1), nn.Sequential(BasicBlock(cin, w, 1 if i == 0 else 2),
                                                             BasicBlock(w, w, 1)))
        self.fc = nn.Linear(512, 1000)

    def forward(self, x):
        x = nn.functional.max_pool2d(torch.relu(self.bn1(self.conv1(x))), 3, 2, 1)
        for i in range(4):
            x = getattr(self, "layer%d" % (i + 1))(x)
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


def resnet18(work):
    """timm's resnet18.a1_in1k on 224 x 224 crops of scikit-learn's two sample
    photographs at several places and scales, normalised as it was trained."""
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file
    from sklearn.datasets import load_sample_images

    net = ResNet18()
    net.load_state_dict(load_file(hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors")))
    net.eval()
    rng = np.random.default_rng(0)
    photos = [torch.tensor(p, dtype=torch.float32).permute(2, 0, 1)[None] / 255.0
              for p in load_sample_images().images]
    mean = torch.tensor([0.485, 0.456, 0.406]).reshape(1, 3, 1, 1)
    std = torch.tensor([0.229, 0.224, 0.225]).reshape(1, 3, 1, 1)
    samples = []
    for _ in range(N_CALIB + 32):
        p = photos[rng.integers(len(photos))]
        side = int(rng.integers(200, 420))
        y0, x0 = int(rng.integers(0, p.shape[2] - side)), int(rng.integers(0, p.shape[3] - side))
        crop = nn.functional.interpolate(p[:, :, y0:y0 + side, x0:x0 + side], size=(224, 224), mode="bilinear",
                                         align_corners=False)
        samples.append(((crop - mean) / std).numpy().astype(np.float32))
    path = os.path.join(work, "resnet18.onnx")
    torch.onnx.export(net, (torch.tensor(samples[0]),), path, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["y"])
    return path, samples[:N_CALIB], samples[N_CALIB:], "crops of two photographs"


def whisper_encoder(work):
    """The encoder of openai/whisper-tiny (30 s of audio, 1,500 tokens) on
    log-mel features of synthetic voiced sounds: harmonics of a gliding pitch
    under moving formants, syllable envelopes and noise."""
    from transformers import WhisperFeatureExtractor, WhisperModel

    encoder = WhisperModel.from_pretrained("openai/whisper-tiny", attn_implementation="eager").encoder.eval()
    extractor = WhisperFeatureExtractor.from_pretrained("openai/whisper-tiny")
    rng = np.random.default_rng(0)
    rate, seconds = 16000, 30
    t = np.arange(rate * seconds) / rate
    samples = []
    for _ in range(N_CALIB + 8):
        pitch = 110 + 60 * rng.random() + 20 * np.sin(2 * np.pi * 0.3 * t + rng.random() * 6)
        phase = 2 * np.pi * np.cumsum(pitch) / rate
        formant = 500 + 400 * np.sin(2 * np.pi * 2.5 * t + rng.random() * 6)
        voice = sum(np.sin(k * phase) * np.exp(-((k * pitch - formant) / 300.0) ** 2) for k in range(1, 30))
        syllables = np.clip(np.sin(2 * np.pi * 3.5 * t + rng.random() * 6), 0, None)
        audio = voice * syllables + 0.02 * rng.standard_normal(t.size)
        audio = (0.3 * audio / np.abs(audio).max()).astype(np.float32)
        samples.append(extractor(audio, sampling_rate=rate, return_tensors="np").input_features.astype(np.float32))

    class Wrap(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = encoder

        def forward(self, x):
            return self.encoder(x).last_hidden_state

    path = os.path.join(work, "whisper_tiny_encoder.onnx")
    torch.onnx.export(Wrap(), (torch.tensor(samples[0]),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    return path, samples[:N_CALIB], samples[N_CALIB:], "log-mel features of synthetic voiced sounds"


ALL_OURS = [(algorithm, method) for algorithm in ALGORITHMS for method in ("channel", "layer")]
FAST_OURS = [("normal", "channel"), ("kl_divergence", "channel")]
ALL_PEERS = [(m, pc) for m in ("MinMax", "Entropy", "Percentile") for pc in (False, True)]
PEERS = [(m, pc) for m in ("MinMax", "Entropy") for pc in (False, True)]

# name: (maker, input channels for an identity mean and std, our settings,
# the peer's settings)
PUBLIC = dict(zip(PUBLIC_NAMES, (
    (resnet18, 3, FAST_OURS, PEERS),
    (lambda w: text_model("distilbert/distilbert-base-uncased-finetuned-sst-2-english", w), None, FAST_OURS, PEERS),
    (lambda w: text_model("sentence-transformers/all-MiniLM-L6-v2", w), None, FAST_OURS, PEERS),
    (whisper_encoder, 80, [("normal", "channel")], PEERS),
)))


def report(name, note, rows, agreement):
    print("{} ({})".format(name, note))
    for key, row in rows.items():
        label = " ".join(key)
        if isinstance(row, str):
            print("{:10} {:38} {}".format("", label, row))
            continue
        print("{:10} {:38} {:>9.6f} {:>9.6f} {:>10.3g} {:>7.3f} {:>8.2f} {:>8.2f} {:>8.1f}".format("", label, *row))
    done = {k: r for k, r in rows.items() if not isinstance(r, str)}
    checks = []
    for (algorithm, method), (mean, low) in agreement.items():
        checks.append("compiled against simulated, {} {}: mean {:.6f}, worst {:.6f} ({})".format(
            algorithm, method, mean, low, "met" if mean >= 0.999 and low >= 0.995 else "NOT MET: 0.999 / 0.995"))
    for method in ("channel", "layer"):
        mm = done.get(("ours", "mmse", method, "compiled"))
        mn = done.get(("ours", "normal", method, "compiled"))
        if mm and mn:
            checks.append("mmse {} MSE {} min/max's ({:.3g} against {:.3g})".format(
                method, "<=" if mm[2] <= mn[2] else "ABOVE", mm[2], mn[2]))
        kl = done.get(("ours", "kl_divergence", method, "compiled"))
        if kl and mn:
            checks.append("kl {} table time {:.2f}x min/max's".format(method, kl[4] / mn[4]))
    ours_best = max((r[0] for k, r in done.items() if k[0] == "ours" and k[-1] == "compiled"), default=float("nan"))
    hybrid = done.get(("ours", "int16-recurrent", "channel", "simulated"))
    for way in ("exact", "as run"):
        peer_best = max((r[0] for k, r in done.items() if k[0] == "ort" and k[-1] == way), default=float("nan"))
        gap = ours_best - peer_best
        checks.append("our best compiled int8 mean cosine - peer's best ({}): {:+.6f} ({})".format(
            way, gap, "met" if gap >= -0.002 else "NOT MET: -0.002"))
        if hybrid:
            checks.append("recurrent layers in int16 (the peer keeps them float): mean cosine - peer's best ({}): "
                          "{:+.6f}".format(way, hybrid[0] - peer_best))
    qdq = [k for k, r in rows.items() if k[0] == "ours" and k[-1] == "qdq"]
    checks.append("our table as QDQ loads and runs in ONNX Runtime: {}".format(
        "yes" if qdq and all(not isinstance(rows[k], str) for k in qdq) else "NO"))
    for c in checks:
        print("{:10} check: {}".format("", c))
    sys.stdout.flush()


N_CALIB, N_EVAL = 32, 300
DIGITS = None


def main(n_calib=32, n_eval=300, names=None, platforms=None):
    global N_CALIB, N_EVAL, DIGITS
    import threadpoolctl

    N_CALIB, N_EVAL = n_calib, n_eval
    names = names or list(NETWORKS) + ["light-" + n for n in LIGHT] + list(PUBLIC)
    print("CPU affinity: {} cores ({}); ONNX Runtime intra-op threads {}; {}".format(
        len(os.sched_getaffinity(0)), sorted(os.sched_getaffinity(0)), ort_options().intra_op_num_threads,
        ", ".join("{} {}".format(p["internal_api"], p["num_threads"]) for p in threadpoolctl.threadpool_info())
        or "no BLAS or OpenMP pools"))
    print("{:10} {:38} {:>9} {:>9} {:>10} {:>7} {:>8} {:>8} {:>8}".format(
        "model", "int8 model", "mean cos", "min cos", "MSE", "agree", "table s", "build s", "peak MB"))
    print("(ours: algorithm, method, back-end - compiled: the compiled int8 model on the host; simulated: our"
          " quantisation simulator; qdq: our table as QDQ, run exactly. ort: the peer's quantize_static QDQ model,"
          " as run: by ONNX Runtime on this CPU with its default optimisations (its int8 kernels, which may"
          " saturate without VNNI), exact: with every graph optimisation off. table s: ours up to the"
          " quantisation table, the peer's quantize_static; build s: ours with the compile; peak MB: resident"
          " memory the quantisation added)")
    for name in names:
        with tempfile.TemporaryDirectory() as work:
            input_name = "x"
            if name in MOBILE:
                path, calib, evals, note = mobile_model(name, work)
                report_mobile(name, note, measure_mobile(name, path, calib, evals, platforms or PLATFORMS))
                continue
            if name in NETWORKS:
                if DIGITS is None:
                    DIGITS = digits()
                path, calib, evals, note = digit_model(name, work)
                channels, algorithms, peers = 1, ALL_OURS, ALL_PEERS
            elif name.startswith("light-"):
                path, calib, evals, note, input_name = light_model(name[len("light-"):], work)
                evals = evals[:32]
                channels, algorithms, peers = calib[0].shape[1], FAST_OURS, PEERS
            else:
                make, channels, algorithms, peers = PUBLIC[name]
                path, calib, evals, note = make(work)
                calib = calib[:N_CALIB]
            rows, agreement = measure(name, path, calib, evals, channels, algorithms, peers, input_name)
            report(name, note, rows, agreement)


if __name__ == "__main__":
    args = WORDS
    numbers = [int(a) for a in args if a.isdigit()]
    chips = [a.split("=", 1)[1].split(",") for a in args if a.startswith("platforms=")]
    main(*numbers[:2], names=[a for a in args if not a.isdigit() and "=" not in a] or None,
         platforms=chips[0] if chips else None)
