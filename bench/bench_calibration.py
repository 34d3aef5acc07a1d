"""Time of calibration beside ONNX Runtime's calibrators.

1. Min/max ranges of every float tensor of an architecture model that the onnx
   package ships (``onnx/backend/test/data/light``, its weights folded into
   constants first) over a random dataset: the quantiser's layer-by-layer run
   against ``onnxruntime.quantization``'s MinMax calibrator, which runs the
   whole model once per sample with every tensor as an output. The ranges are
   checked to agree (after both are widened to include zero).
2. The KL threshold search of one tensor against ONNX Runtime's entropy
   calibrator on the same values (1024 bins, 128 quantised levels).
3. Whole int8 builds for zq1530 (weights per channel) from the folded model
   on the same dataset, min/max and KL, with the time of each build stage,
   against ``quantize_static`` (QDQ, int8, per channel) with MinMax and with
   Entropy calibration (its own 128 bins: quantize_static takes no bin
   count; ours keeps the build's 1,024). With "mmse" also our MMSE build
   (the peer has no such search): its time against our KL build's and
   quantize_static's Entropy, and the peak memory each build added.

    python bench/bench_calibration.py [model] [samples] [build samples] [mmse]     (default: squeezenet 8 32)
"""

import os
import sys
import tempfile
import time

import numpy as np
import onnx

from bench_support import PeakMemory, ort_peer_threads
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


def folded_model(name):
    ir = IRGraph(onnx.load(os.path.join(LIGHT, "light_{}.onnx".format(name))))
    refiner = GraphRefiner(ir, inputs_meta_of(ir, None), None, None)
    refiner.fold_constant({})
    return ir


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


def minmax(name, n_samples, work):
    from onnxruntime.quantization.calibrate import CalibrationDataReader, CalibrationMethod, create_calibrator

    ir = folded_model(name)
    samples, dataset = random_dataset(ir, work, n_samples, "s", lambda rng, shape: rng.standard_normal(shape))
    meta = inputs_meta_of(ir, dataset)
    q = Quantizer(ir, {"qtype": "asymmetric_quantized", "dtype": "int8", "qmethod": "layer",
                       "qalgorithm": "normal", "qnbins": 1024, "inputs_meta": meta})
    start = time.perf_counter()
    q._get_layer_range()
    ours = time.perf_counter() - start

    model_path = os.path.join(work, "m.onnx")
    onnx.save(ir.model, model_path)

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.it = iter([{ir.inputs[0]: s} for s in samples])

        def get_next(self):
            return next(self.it, None)

    start = time.perf_counter()
    with ort_peer_threads():
        cal = create_calibrator(model_path, augmented_model_path=os.path.join(work, "aug.onnx"),
                                calibrate_method=CalibrationMethod.MinMax)
        cal.collect_data(Reader())
    data = cal.compute_data().data
    peer = time.perf_counter() - start
    worst = 0.0
    for tensor, entry in q.quant_tab.items():
        lo, hi = (float(np.asarray(v).reshape(-1)[0]) for v in data[tensor].range_value)
        for a, b in ((min(entry["min"][0], 0), min(lo, 0)), (max(entry["max"][0], 0), max(hi, 0))):
            worst = max(worst, abs(a - b) / max(abs(b), 1e-12))
    print("min/max calibration of {} ({} tensors, {} samples): {:.2f} s; onnxruntime MinMax {:.2f} s; "
          "largest relative range difference {:.1e}".format(name, len(q.quant_tab), n_samples, ours, peer, worst))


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


def builds(name, n_samples, work, mmse=False):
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
        q = QELV(verbose=False)
        q.config(target_platform="zq1530", mean_values=[[0] * shape[1]], std_values=[[1] * shape[1]],
                 quantized_algorithm=algorithm, quantized_method="channel")
        assert q.load_onnx(path) == 0
        with PeakMemory() as memory:
            start = time.perf_counter()
            assert q.build(do_quantization=True, dataset=dataset) == 0
            seconds = time.perf_counter() - start
        stages = ", ".join("{} {:.2f}".format(stage, s) for stage, s in q.qelv_base.build_stages)
        q.release()
        return seconds, stages, memory.added_mb

    times = {}
    for algorithm, peer_method in (("normal", "MinMax"), ("kl_divergence", "Entropy")):
        ours, stages, mb = build(algorithm)
        times[algorithm] = ours
        with PeakMemory() as memory:
            start = time.perf_counter()
            with ort_peer_threads():
                quantize_static(path, os.path.join(work, "peer.onnx"), Reader(), quant_format=QuantFormat.QDQ,
                                per_channel=True, activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                                calibrate_method=getattr(CalibrationMethod, peer_method))
            peer = time.perf_counter() - start
        times[peer_method] = peer
        print("int8 build of {} ({}, per channel, {} samples): {:.2f} s ({}), +{:.0f} MB; quantize_static {} "
              "{:.2f} s, +{:.0f} MB; ratio {:.2f}".format(name, algorithm, n_samples, ours, stages, mb, peer_method,
                                                        peer, memory.added_mb, ours / peer))
    if mmse:
        ours, stages, mb = build("mmse")
        print("int8 build of {} (mmse, per channel, {} samples): {:.2f} s ({}), +{:.0f} MB; {:.1f}x our KL build, "
              "{:.1f}x quantize_static Entropy".format(name, n_samples, ours, stages, mb, ours / times["kl_divergence"],
                                                      ours / times["Entropy"]))


def main(name, n_samples, n_build, mmse=False):
    with tempfile.TemporaryDirectory() as work:
        minmax(name, n_samples, work)
    kl()
    with tempfile.TemporaryDirectory() as work:
        builds(name, n_build, work, mmse)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "squeezenet", int(sys.argv[2]) if len(sys.argv) > 2 else 8,
         int(sys.argv[3]) if len(sys.argv) > 3 else 32, "mmse" in sys.argv[4:])
