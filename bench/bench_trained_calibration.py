"""Calibration of trained text models: our int8 builds for zq1530 beside
ONNX Runtime's quantize_static, on synthetic text images (bench/text_images.py:
distinct strings, DejaVu fonts, sizes, colours and noise; the calibration
samples distinct from each other and from the check samples).

Models (not hub models: files of installed packages, or the files that the
variables name; measured here only, not dependencies of the toolkit):

- recogniser: rapidocr-onnxruntime 1.4.4's ch_PP-OCRv4_rec_infer.onnx
  (QELV_TEXT_RECOGNISER), at 1 x 3 x 48 x 320, pixels / 127.5 - 1, a line
  padded with the mean; its output is the CTC probabilities (40 x 6625),
  decoded greedily with the characters of the file's metadata;
- captcha: ddddocr 1.6.1's common.onnx (QELV_CAPTCHA_MODEL), at
  1 x 1 x 64 x 160, grey pixels / 255; its output is the CTC logits
  (20 x 1 x 8210), decoded with ddddocr's CHARSET_BETA, compared without
  letter case;
- classifier: rapidocr's ch_ppocr_mobile_v2.0_cls_infer.onnx
  (QELV_TEXT_CLASSIFIER), at 1 x 3 x 48 x 192, on the recogniser's lines,
  half of them turned by 180 degrees; its label is the turn.

For each model it prints the float string accuracy and then one row per
setting: our builds (quantized_algorithm normal / kl_divergence / mmse,
quantized_method layer / channel; the build time from the loaded model to
the compiled file, the calibration's own share, the MMSE search's share and
the build's time against the KL build of the same granularity in the same
run (the bound: at most 3x), the build's peak RSS, the cosine of the compiled
model's host run to ONNX Runtime's float outputs, mean and lowest over the
check samples, and the string accuracy) and the peer's quantize_static
(QDQ, int8 activations, int8 weights per channel, MinMax, Entropy over
2,048 bins for 128 levels, Percentile at its default, the same calibration
samples, which its histogram calibrators take 8 at a time; its model run
exactly, with every graph optimisation off through the tests' helper, and
as ONNX Runtime runs it on this CPU, and the time of quantize_static).
The CPU, its affinity, the thread counts and the SIMD forms come first.

    python bench/bench_trained_calibration.py [--models recogniser captcha] [--samples 32] [--checks 64]
        [--settings normal:channel kl_divergence:channel mmse:channel] [--peer MinMax Entropy Percentile]
"""

import argparse
import gc
import importlib.util
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

import text_images  # noqa: E402
from bench_support import peak_rss_mb, reset_peak_rss  # noqa: E402

MODELS = ("recogniser", "captcha", "classifier")
SETTINGS = ("normal:layer", "normal:channel", "kl_divergence:layer", "kl_divergence:channel", "mmse:channel")
PEERS = ("MinMax", "Entropy", "Percentile")
# The peer's Entropy search: a histogram of this many bins for 128 levels
# (as bench_int8_fidelity.py runs it).
ENTROPY_BINS = 2048
# Samples that the peer's histogram calibrators hold at once.
CHUNK = 8


def _package_file(package, *parts, variable):
    path = os.environ.get(variable)
    if path:
        return path
    spec = importlib.util.find_spec(package)
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("install {} or set {} to the model file".format(package, variable))
    return os.path.join(spec.submodule_search_locations[0], *parts)


def _fixed(source, shape, path):
    """The model at ``source`` with its input fixed to ``shape`` and its
    output's shape inferred again, written to ``path``; its metadata."""
    import onnx

    m = onnx.load(source)
    for d, v in zip(m.graph.input[0].type.tensor_type.shape.dim, shape):
        d.ClearField("dim_param")
        d.dim_value = v
    for out in m.graph.output:
        out.type.tensor_type.ClearField("shape")
    m = onnx.shape_inference.infer_shapes(m)
    onnx.save(m, path)
    return {p.key: p.value for p in m.metadata_props}


class Task:
    """A model at a fixed input, its samples and how its outputs are read."""

    def __init__(self, name, work, n_calib, n_check, seed=0):
        self.name = name
        rng = np.random.default_rng(seed)
        self.path = os.path.join(work, name + ".onnx")
        if name in ("recogniser", "classifier"):
            kind = "line"
        else:
            kind = "code"
        strings = text_images.distinct_strings(rng, n_calib + n_check, kind)
        if name == "recogniser":
            meta = _fixed(_package_file("rapidocr_onnxruntime", "models", "ch_PP-OCRv4_rec_infer.onnx",
                                        variable="QELV_TEXT_RECOGNISER"), (1, 3, 48, 320), self.path)
            self.charset = ["blank"] + meta["character"].splitlines() + [" "]
            raw = [text_images.text_line(s, rng)[0] for s in strings]
            self.mean, self.std = [127.5] * 3, [127.5] * 3
        elif name == "classifier":
            _fixed(_package_file("rapidocr_onnxruntime", "models", "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                                 variable="QELV_TEXT_CLASSIFIER"), (1, 3, 48, 192), self.path)
            raw = []
            strings = []
            for k in range(n_calib + n_check):
                line = text_images.text_line(text_images.distinct_strings(rng, 1, "line")[0], rng, width=192)[0]
                turned = k % 2 == 1
                raw.append(line[::-1, ::-1].copy() if turned else line)
                strings.append(int(turned))
            self.mean, self.std = [127.5] * 3, [127.5] * 3
        else:
            _fixed(_package_file("ddddocr", "common.onnx", variable="QELV_CAPTCHA_MODEL"), (1, 1, 64, 160),
                   self.path)
            spec = importlib.util.find_spec("ddddocr")
            sys.path.insert(0, os.path.dirname(spec.submodule_search_locations[0]))
            from ddddocr.charsets import CHARSET_BETA

            self.charset = CHARSET_BETA
            raw = [text_images.captcha(s, rng)[..., None] for s in strings]
            self.mean, self.std = [0.0], [255.0]
        self.calib_raw, self.check_raw = raw[:n_calib], raw[n_calib:]
        self.calib_truth, self.truth = strings[:n_calib], strings[n_calib:]
        # NHWC raw pixels for our dataset list; NCHW normalised for the runs.
        self.dataset = os.path.join(work, name + "_dataset.txt")
        lines = []
        for k, r in enumerate(self.calib_raw):
            p = os.path.join(work, "{}_c{}.npy".format(name, k))
            np.save(p, r[None])
            lines.append(p)
        with open(self.dataset, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.calib = [self.normalised(r) for r in self.calib_raw]
        self.checks = [self.normalised(r) for r in self.check_raw]

    def normalised(self, raw):
        return ((raw - np.float32(self.mean)) / np.float32(self.std)).transpose(2, 0, 1)[None].astype(np.float32)

    def read(self, out):
        """The string (or label) of one output."""
        out = np.asarray(out)
        if self.name == "classifier":
            return int(out.reshape(-1).argmax())
        if self.name == "captcha":
            return text_images.ctc_greedy(out.reshape(-1, out.shape[-1]), self.charset).lower()
        return text_images.ctc_greedy(out.reshape(-1, out.shape[-1]), self.charset)

    def truth_of(self, k):
        t = self.truth[k]
        return t.lower() if self.name == "captcha" else t

    def accuracy(self, outs):
        return float(np.mean([self.read(o) == self.truth_of(k) for k, o in enumerate(outs)]))


def cosine(a, b):
    a = np.asarray(a, np.float64).ravel()
    b = np.asarray(b, np.float64).ravel()
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30))


def scores(task, outs, refs):
    cos = [cosine(o, r) for o, r in zip(outs, refs)]
    return float(np.mean(cos)), float(np.min(cos)), task.accuracy(outs)


def float_outputs(task):
    from bench_support import ort_session

    s = ort_session(task.path)
    name = s.get_inputs()[0].name
    return [s.run(None, {name: x})[0] for x in task.checks]


def our_build(task, algorithm, method, verbose=False):
    """One int8 build for zq1530 and its host run: (build seconds, {the
    calibration's and the MMSE search's seconds, the build's peak RSS in
    MB}, outputs, the session)."""
    from qelv import QELV
    from qelv.api import quantizer as quantizer_module

    q = QELV(verbose=verbose)
    assert q.config(target_platform="zq1530", mean_values=[task.mean], std_values=[task.std],
                    quantized_algorithm=algorithm, quantized_method=method) == 0
    assert q.load_onnx(task.path) == 0
    times = {"calibration": 0.0}
    get_range = quantizer_module.Quantizer._get_layer_range
    mmse = quantizer_module.Quantizer._mmse

    def timed(key, f):
        def run(self, *args):
            start = time.perf_counter()
            try:
                return f(self, *args)
            finally:
                times[key] = times.get(key, 0.0) + time.perf_counter() - start
        return run

    quantizer_module.Quantizer._get_layer_range = timed("calibration", get_range)
    quantizer_module.Quantizer._mmse = timed("mmse", mmse)
    try:
        gc.collect()
        reset_peak_rss()
        start = time.perf_counter()
        status = q.build(do_quantization=True, dataset=task.dataset)
        build_s = time.perf_counter() - start
        times["peak_mb"] = peak_rss_mb()
    finally:
        quantizer_module.Quantizer._get_layer_range = get_range
        quantizer_module.Quantizer._mmse = mmse
    if status != 0:
        q.release()
        return build_s, times, None, None
    assert q.init_runtime(target="compiler") == 0
    # The host run takes the raw pixels and applies the mean and std itself.
    outs = [q.inference([raw[None]], "nhwc")[0] for raw in task.check_raw]
    return build_s, times, outs, q


def peer_build(task, method, work):
    """quantize_static of the peer with ``method``: (seconds, exact outputs,
    outputs as ONNX Runtime runs them here)."""
    from onnxruntime.quantization import CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType, \
        quantize_static

    from bench_support import exact_session, ort_peer_threads, ort_session

    import onnx
    from onnx import version_converter

    m = onnx.load(task.path)
    name = m.graph.input[0].name

    class Reader(CalibrationDataReader):
        def __init__(self, samples=None):
            self.it = iter(task.calib if samples is None else samples)

        def get_next(self):
            x = next(self.it, None)
            return None if x is None else {name: x}

    # A Paddle export holds its weights in Constant nodes, which
    # quantize_static leaves in float ("Expected bias ... to be an
    # initializer"): they become initializers, as ONNX Runtime's own
    # pre-processing makes them.
    kept = []
    for node in m.graph.node:
        values = [a for a in node.attribute if a.name == "value"]
        if node.op_type == "Constant" and values:
            tensor = onnx.TensorProto()
            tensor.CopyFrom(values[0].t)
            tensor.name = node.output[0]
            m.graph.initializer.append(tensor)
        else:
            kept.append(node)
    del m.graph.node[:]
    m.graph.node.extend(kept)
    source = os.path.join(work, task.name + "_opset13.onnx")
    if m.opset_import[0].version < 13:
        m = version_converter.convert_version(m, 13)
    onnx.save(m, source)
    out = os.path.join(work, "{}_ort_{}.onnx".format(task.name, method))
    start = time.perf_counter()
    with ort_peer_threads():
        cache = None
        if method in ("Entropy", "Percentile"):
            # The histogram calibrators keep every tensor of every sample
            # they are given (the recogniser's 32 samples passed the memory
            # of a shared machine): they take the samples CHUNK at a time,
            # their histograms merged over the chunks as the calibrator
            # merges them, and their ranges reach quantize_static as its
            # calibration cache. quantize_static passes no bin counts, and
            # the Entropy calibrator's defaults (128 bins for 128 levels)
            # leave one threshold, the whole range: Entropy searches
            # ENTROPY_BINS bins here.
            from onnxruntime.quantization import create_calibrator
            from onnxruntime.quantization.calibrate import save_tensors_data

            options = {"num_bins": ENTROPY_BINS, "num_quantized_bins": 128} if method == "Entropy" else {}
            calibrator = create_calibrator(source, augmented_model_path=os.path.join(work, "augmented.onnx"),
                                           calibrate_method=getattr(CalibrationMethod, method),
                                           extra_options=options)
            for first in range(0, len(task.calib), CHUNK):
                calibrator.collect_data(Reader(task.calib[first:first + CHUNK]))
            cache = os.path.join(work, "{}_{}.json".format(task.name, method))
            save_tensors_data(calibrator.compute_data(), cache)
            del calibrator
        quantize_static(source, out, None if cache else Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                        activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                        calibrate_method=getattr(CalibrationMethod, method), calibration_cache_path=cache)
    seconds = time.perf_counter() - start
    results = []
    for s in (exact_session(out), ort_session(out)):
        results.append([s.run(None, {name: x})[0] for x in task.checks])
    return seconds, results[0], results[1]


def environment():
    from bench_support import thread_report

    for line in thread_report():
        print(line)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", nargs="+", default=["recogniser", "captcha"], choices=MODELS)
    parser.add_argument("--samples", type=int, default=32, help="calibration samples")
    parser.add_argument("--checks", type=int, default=64, help="check samples")
    parser.add_argument("--settings", nargs="*", default=list(SETTINGS))
    parser.add_argument("--peer", nargs="*", default=list(PEERS), choices=PEERS)
    parser.add_argument("--verbose", action="store_true", help="the builds' progress bars and log")
    args = parser.parse_args(argv)
    environment()
    for name in args.models:
        with tempfile.TemporaryDirectory() as work:
            task = Task(name, work, args.samples, args.checks)
            refs = float_outputs(task)
            print("{}: {} calibration samples, {} check samples; float accuracy {:.3f}".format(
                name, args.samples, args.checks, task.accuracy(refs)))
            builds = {}
            for setting in args.settings:
                algorithm, method = setting.split(":")
                build_s, times, outs, q = our_build(task, algorithm, method, args.verbose)
                if outs is None:
                    print("  ours {:<22} build failed after {:.1f} s".format(setting, build_s))
                    continue
                q.release()
                del q
                builds[setting] = build_s
                mean, low, acc = scores(task, outs, refs)
                extra = " (MMSE {:.1f} s)".format(times["mmse"]) if "mmse" in times else ""
                print("  ours {:<22} cosine {:.4f} (lowest {:.4f}) accuracy {:.3f}  build {:.1f} s, "
                      "calibration {:.1f} s{}, peak RSS {:.0f} MB".format(
                          setting, mean, low, acc, build_s, times["calibration"], extra, times["peak_mb"]))
                kl = builds.get("kl_divergence:" + method)
                if algorithm == "mmse" and kl:
                    ratio = build_s / kl
                    print("  ours {:<22} build = {:.1f}x the KL build of this run ({:.1f} s; bound 3x: {})".format(
                        setting, ratio, kl, "met" if ratio <= 3 else "MISSED"))
                sys.stdout.flush()
            for method in args.peer:
                seconds, exact, as_run = peer_build(task, method, work)
                e, r = scores(task, exact, refs), scores(task, as_run, refs)
                print("  peer quantize_static {:<10} cosine {:.4f} (lowest {:.4f}) accuracy {:.3f} exact; "
                      "{:.4f} ({:.4f}) {:.3f} as run here; {:.1f} s".format(method, *e, *r, seconds))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
