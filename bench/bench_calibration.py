"""Time of calibration beside ONNX Runtime's calibrators.

1. Min/max ranges of every float tensor of an architecture model that the onnx
   package ships (``onnx/backend/test/data/light``, its weights folded into
   constants first, those of its convolutions and Gemm then drawn at random)
   over a random dataset: the quantiser's layer-by-layer run against
   ``onnxruntime.quantization``'s MinMax calibrator, which runs the whole
   model once per sample with every tensor as an output, three times each by
   turns (best and first time). The ranges are checked to agree
   (after both are widened to include zero).
2. The KL threshold search of one tensor against ONNX Runtime's entropy
   calibrator on the same values (1024 bins, 128 quantised levels).
3. Whole int8 builds for zq1530 (weights per channel) from the folded model
   on the same dataset, min/max and KL, each timed from the model file to
   the written model: our load_onnx, build and export_qelv (with the time of
   each build stage), against ``quantize_static`` (QDQ, int8, per channel,
   reading the file and writing the QDQ model) with MinMax and with Entropy
   calibration, each side with its own defaults (the peer's Entropy at its
   own bin count). The min/max build
   and quantize_static MinMax run three times each by turns ("repeats=N"
   for another count): the best and the first time of each side, the peak
   memory of the first ("nokl" leaves out the KL builds). With "mmse" also our MMSE build
   (the peer has no such search): its time against our KL build's and
   quantize_static's Entropy, and the peak memory each build added.

The model is a light model's name (squeezenet, resnet50, ...) or "torchcnn":
a ResNet-18-like CNN of our own (basic residual blocks of 64-512 channels,
224 x 224 input), built in PyTorch with a fixed seed, its batch-norm
statistics taken from a few fixed random batches, exported with torch.onnx
and folded like the light models. "all" runs squeezenet, resnet50 and
torchcnn one after the other; names joined by commas run those.

Both sides run their sessions on the same number of threads: the CPUs of
the process's mask, or QELV_THREADS (see bench_support.cpu_threads).

    QELV_THREADS=2 python bench/bench_calibration.py [model|all] [samples] [build samples] [mmse] [nokl] [repeats=N]
    (default: squeezenet 8 32)
"""

import os
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import numpy_helper

from bench_support import PeakMemory, cpu_threads, ort_peer_threads
from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph
from qelv.api.quantizer import Quantizer

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")


def inputs_meta_of(ir, dataset):
    attrs = {}
    for k, name in enumerate(ir.inputs):
        shape = ir.get_shape(name)
        c = shape[1] if len(shape) >= 2 else 1
        attrs[name] = {"idx": k, "shape": shape, "layout": "nchw", "is_output": False, "range": [0, 1],
                       "dtype": "float32", "mean": [0] * c, "std": [1] * c, "rgb2bgr": False}
    for k, name in enumerate(ir.outputs):
        attrs[name] = {"idx": k, "shape": ir.get_shape(name), "layout": "nchw", "is_output": True,
                       "dtype": "float32"}
    return {"dataset": dataset, "attrs": attrs}


# Bins of the KL histograms of our build (the quantiser's "qnbins").
KL_BINS = 1024


def torch_cnn():
    """The ResNet-18-like CNN of "torchcnn" as an ONNX model: fixed-seed
    weights, batch-norm statistics of three fixed random batches in training
    mode, then exported in evaluation mode (opset 12, the newest the loader takes; batch 1)."""
    import io

    import torch
    from torch import nn

    def conv_bn(cin, cout, k, stride):
        return [nn.Conv2d(cin, cout, k, stride, k // 2, bias=False), nn.BatchNorm2d(cout)]

    class Block(nn.Module):
        def __init__(self, cin, cout, stride):
            super().__init__()
            self.body = nn.Sequential(*conv_bn(cin, cout, 3, stride), nn.ReLU(), *conv_bn(cout, cout, 3, 1))
            self.short = nn.Sequential(*conv_bn(cin, cout, 1, stride)) if stride != 1 or cin != cout \
                else nn.Identity()

        def forward(self, x):
            return torch.relu(self.body(x) + self.short(x))

    torch.manual_seed(0)
    layers = [*conv_bn(3, 64, 7, 2), nn.ReLU(), nn.MaxPool2d(3, 2, 1)]
    cin = 64
    for cout, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        layers += [Block(cin, cout, stride), Block(cout, cout, 1)]
        cin = cout
    net = nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(512, 1000))
    generator = torch.Generator().manual_seed(1)
    net.train()
    with torch.no_grad():
        for _ in range(3):
            net(torch.rand(8, 3, 224, 224, generator=generator) * 2 - 1)
    net.eval()
    buf = io.BytesIO()
    torch.onnx.export(net, torch.zeros(1, 3, 224, 224), buf, opset_version=12, dynamo=False, input_names=["input"],
                      output_names=["logits"])
    return onnx.load_from_string(buf.getvalue())


def folded_model(name):
    model = torch_cnn() if name == "torchcnn" else onnx.load(os.path.join(LIGHT, "light_{}.onnx".format(name)))
    ir = IRGraph(model)
    refiner = GraphRefiner(ir, inputs_meta_of(ir, None), None, None)
    refiner.fold_constant({})
    if name == "torchcnn":
        return ir
    # The files fill every weight with one value (0.02), which takes
    # SqueezeNet's logits to 5e9, past what its float16 Softmax may read, and
    # the build refuses it: the folded weights and biases of the convolutions
    # and the Gemm become random.
    rng = np.random.default_rng(0)
    weights = {i for n in ir.model.graph.node if n.op_type in ("Conv", "Gemm") for i in n.input[1:]}
    for t in ir.model.graph.initializer:
        if t.name in weights:
            shape = numpy_helper.to_array(t).shape
            t.CopyFrom(numpy_helper.from_array((rng.standard_normal(shape) * 0.05).astype(np.float32), t.name))
    return IRGraph(ir.model)


def random_dataset(ir, work, n_samples, tag, draw):
    """``n_samples`` random NHWC samples of the model input, ``draw(rng,
    shape)``, saved as .npy files with their list file: (the samples in
    NCHW, the list's path)."""
    shape = ir.get_shape(ir.inputs[0])
    rng = np.random.default_rng(0)
    samples, lines = [], []
    for i in range(n_samples):
        nhwc = draw(rng, [shape[0], shape[2], shape[3], shape[1]]).astype(np.float32)
        path = os.path.join(work, "{}{}.npy".format(tag, i))
        np.save(path, nhwc)
        lines.append(path)
        samples.append(np.transpose(nhwc, (0, 3, 1, 2)))
    dataset = os.path.join(work, "{}.txt".format(tag))
    with open(dataset, "w") as f:
        f.write("\n".join(lines) + "\n")
    return samples, dataset


def minmax(name, n_samples, work, repeats=3):
    """Min/max calibration of ``name`` over ``n_samples`` samples, ours and
    ONNX Runtime's MinMax calibrator by turns, ``repeats`` times each: the
    best and the first time of each side (the first also pays for what a
    process does once, the allocator's first growth and the like)."""
    from onnxruntime.quantization.calibrate import CalibrationDataReader, CalibrationMethod, create_calibrator

    ir = folded_model(name)
    samples, dataset = random_dataset(ir, work, n_samples, "s", lambda rng, shape: rng.standard_normal(shape))
    meta = inputs_meta_of(ir, dataset)
    model_path = os.path.join(work, "m.onnx")
    onnx.save(ir.model, model_path)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{ir.inputs[0]: s} for s in samples])

        def get_next(self):
            return next(self.it, None)

    ours, peer = [], []
    for _ in range(repeats):
        q = Quantizer(ir, {"qtype": "asymmetric_quantized", "dtype": "int8", "qmethod": "layer",
                           "qalgorithm": "normal", "qnbins": KL_BINS, "inputs_meta": meta})
        start = time.perf_counter()
        q._get_layer_range()
        ours.append(time.perf_counter() - start)

        start = time.perf_counter()
        with ort_peer_threads():
            cal = create_calibrator(model_path, augmented_model_path=os.path.join(work, "aug.onnx"),
                                    calibrate_method=CalibrationMethod.MinMax)
            cal.collect_data(Reader())
        data = cal.compute_data().data
        peer.append(time.perf_counter() - start)
    worst = 0.0
    for tensor, entry in q.quant_tab.items():
        lo, hi = (float(np.asarray(v).reshape(-1)[0]) for v in data[tensor].range_value)
        for a, b in ((min(entry["min"][0], 0), min(lo, 0)), (max(entry["max"][0], 0), max(hi, 0))):
            worst = max(worst, abs(a - b) / max(abs(b), 1e-12))
    print("min/max calibration of {} ({} tensors, {} samples), best of {} (first): {:.2f} s ({:.2f}); onnxruntime "
          "MinMax {:.2f} s ({:.2f}); ratio {:.2f} ({:.2f}); largest relative range difference {:.1e}".format(
              name, len(q.quant_tab), n_samples, repeats, min(ours), ours[0], min(peer), peer[0],
              min(ours) / min(peer), ours[0] / peer[0], worst))


def kl():
    from onnxruntime.quantization.calibrate import HistogramCollector

    values = np.random.default_rng(1).standard_normal(1_000_000).astype(np.float32)
    q = Quantizer(None, None)
    q._threshold_distribution(values[:1000], 1024, 8)  # loads SciPy
    start = time.perf_counter()
    ours = q._threshold_distribution(values, 1024, 8)[0]
    ours_t = time.perf_counter() - start
    start = time.perf_counter()
    collector = HistogramCollector("entropy", True, 1024, 128, 99.99, "same")
    collector.collect({"t": [values]})
    peer = float(collector.compute_collection_result()["t"][1])
    peer_t = time.perf_counter() - start
    print("KL threshold of 1e6 values: {:.3f} s (threshold {:.4f}); onnxruntime entropy {:.3f} s (threshold "
          "{:.4f})".format(ours_t, ours, peer_t, peer))


def builds(name, n_samples, work, mmse=False, repeats=3, with_kl=True):
    from onnxruntime.quantization import CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType, \
        quantize_static

    from qelv import QELV

    ir = folded_model(name)
    path = os.path.join(work, "folded.onnx")
    onnx.save(ir.model, path)
    input_name = ir.inputs[0]
    shape = ir.get_shape(input_name)
    samples, dataset = random_dataset(ir, work, n_samples, "b", lambda rng, shape: rng.uniform(-1, 1, shape))

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{input_name: s} for s in samples])

        def get_next(self):
            return next(self.it, None)

    def build(algorithm):
        with PeakMemory() as memory:
            start = time.perf_counter()
            q = QELV(verbose=False)
            q.config(target_platform="zq1530", mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]],
                     quantized_algorithm=algorithm, quantized_method="channel")
            assert q.load_onnx(path) == 0
            assert q.build(do_quantization=True, dataset=dataset) == 0
            assert q.export_qelv(os.path.join(work, "ours.qelv")) == 0
            seconds = time.perf_counter() - start
        stages = ", ".join("{} {:.2f}".format(stage, s) for stage, s in q.qelv_base.build_stages)
        q.release()
        return seconds, stages, memory.added_mb

    def peer_build(peer_method):
        with PeakMemory() as memory:
            start = time.perf_counter()
            with ort_peer_threads():
                quantize_static(path, os.path.join(work, "peer.onnx"), Reader(), quant_format=QuantFormat.QDQ,
                                per_channel=True, activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                                calibrate_method=getattr(CalibrationMethod, peer_method))
            seconds = time.perf_counter() - start
        return seconds, memory.added_mb

    times = {}
    for algorithm, peer_method in (("normal", "MinMax"), ("kl_divergence", "Entropy"))[:2 if with_kl else 1]:
        # The min/max builds by turns, as the min/max calibration above; the
        # KL builds (the peer's takes tens of seconds) once each.
        turns = repeats if peer_method == "MinMax" else 1
        ours, peer = [], []
        for _ in range(turns):
            ours.append(build(algorithm))
            peer.append(peer_build(peer_method))
        best = min(range(turns), key=lambda k: ours[k][0])
        seconds, stages, mb = ours[best]
        peer_best = min(p[0] for p in peer)
        times[algorithm] = seconds
        times[peer_method] = peer_best
        what = "{} (its defaults)".format(peer_method) if peer_method == "Entropy" else peer_method
        if turns == 1:
            print("int8 build of {} ({}, per channel, {} samples): {:.2f} s ({}), +{:.0f} MB; quantize_static {} "
                  "{:.2f} s, +{:.0f} MB; ratio {:.2f}".format(name, algorithm, n_samples, seconds, stages, mb, what,
                                                            peer_best, peer[0][1], seconds / peer_best))
        else:
            print("int8 build of {} ({}, per channel, {} samples), best of {} (first): {:.2f} s ({:.2f}; best: {}), "
                  "+{:.0f} MB; quantize_static {} {:.2f} s ({:.2f}), +{:.0f} MB; ratio {:.2f} ({:.2f})".format(
                      name, algorithm, n_samples, turns, seconds, ours[0][0], stages, ours[0][2], what, peer_best,
                      peer[0][0], peer[0][1], seconds / peer_best, ours[0][0] / peer[0][0]))
    if mmse and with_kl:
        ours, stages, mb = build("mmse")
        print("int8 build of {} (mmse, per channel, {} samples): {:.2f} s ({}), +{:.0f} MB; {:.1f}x our KL build, "
              "{:.1f}x quantize_static Entropy".format(name, n_samples, ours, stages, mb, ours / times["kl_divergence"],
                                                      ours / times["Entropy"]))


def load_average():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def main(name, n_samples, n_build, mmse=False, repeats=3, with_kl=True):
    print("{} threads a side (CPU mask {}), {}".format(cpu_threads(), len(os.sched_getaffinity(0)), load_average()))
    kl()
    for model in ("squeezenet", "resnet50", "torchcnn") if name == "all" else name.split(","):
        with tempfile.TemporaryDirectory() as work:
            minmax(model, n_samples, work)
        with tempfile.TemporaryDirectory() as work:
            builds(model, n_build, work, mmse, repeats, with_kl)
        print("({} after {})".format(load_average(), model))


def repeats_of(args):
    """The count of "repeats=N" among the trailing arguments (3 without it)."""
    counts = [a.split("=", 1)[1] for a in args if a.startswith("repeats=")]
    if not counts:
        return 3
    if not counts[-1].isdigit() or int(counts[-1]) < 1:
        raise SystemExit("repeats must be a whole number of at least 1, got '{}'".format(counts[-1]))
    return int(counts[-1])


if __name__ == "__main__":
    from bench_support import command_words, light_model_names
    from qelv.api.script_args import whole

    names = set(light_model_names()) | {"torchcnn", "all"}
    command_words(__doc__, words=5, positions=(lambda w: all(n in names for n in w.split(",")), whole, whole),
                  word=("mmse", "nokl"), keys={"repeats": whole})
    main(sys.argv[1] if len(sys.argv) > 1 else "squeezenet", int(sys.argv[2]) if len(sys.argv) > 2 else 8,
         int(sys.argv[3]) if len(sys.argv) > 3 else 32, "mmse" in sys.argv[4:], repeats_of(sys.argv[4:]),
         "nokl" not in sys.argv[4:])
