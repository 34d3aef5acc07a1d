"""Time of the MMSE calibration beside the default's and beside ONNX
Runtime's quantize_static.

Per model, on the same calibration samples: our int8 build for zq1530 with
weights per channel, the default algorithm ("normal", min/max) and "mmse",
each timed as the whole build and as its calibration stage (the layer
ranges, and for "mmse" the search); ONNX Runtime's quantize_static (QDQ,
QInt8, per channel, MinMax) from the model file to its written model; and
the cosine of each int8 model's outputs to ONNX Runtime's float outputs on
the evaluation samples (ours: the compiled model on the host).

Models: "mobilenetv2" (timm's mobilenetv2_100.ra_in1k, bench/hub_mobile.py:
24 drawn scenes calibrate, 4 images of examples/tiny_cnn and 4 drawn scenes
check), "resnet50" (the onnx package's light ResNet-50, random weights of He
scale, random 224 x 224 inputs: the time is the figure) and "minilm"
(sentence-transformers/all-MiniLM-L6-v2 over 32 tokens, bench_int8_fidelity).
``calib=N`` takes the first N calibration samples of each model (ResNet-50
and MiniLM have 8 by default: the search over them is already long).

It prints the CPU, its SIMD forms, the affinity mask and the threads first.
Run on one core and on four, pinned (the one worker thread of the search
and the runtime's intra-op threads share the mask):

    taskset -c 5 python bench/bench_mmse_time.py [mobilenetv2 resnet50 minilm] [calib=N]
    taskset -c 5-8 python bench/bench_mmse_time.py mobilenetv2
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if __name__ == "__main__":
    # The command line first: --help answers before PyTorch loads.
    from bench_support import command_words

    ARGS = command_words(__doc__, word=("mobilenetv2", "resnet50", "minilm"), keys={"calib": int})

import numpy as np  # noqa: E402

import bench_int8_fidelity as fidelity  # noqa: E402
from bench_support import cpu_threads, thread_report  # noqa: E402


def _cosines(reference, outputs):
    return fidelity.fidelity(reference, outputs)[:2]


def model_of(name, work, n_calib):
    """(path, calibration, evaluation, input channels or None, note, input
    name)."""
    if name == "mobilenetv2":
        path, calib, evals, note = fidelity.mobile_model("mobilenetv2", work)
        return path, calib[:n_calib or len(calib)], evals, 3, note, "x"
    if name == "resnet50":
        fidelity.N_CALIB, fidelity.N_EVAL = n_calib or 8, 4
        path, calib, evals, note, input_name = fidelity.light_model("resnet50", work)
        return path, calib, evals, 3, note, input_name
    if name == "minilm":
        path, calib, evals, note = fidelity.text_model("sentence-transformers/all-MiniLM-L6-v2", work)
        return path, calib[:n_calib or 8], evals[:8], None, note, "x"
    raise SystemExit("unknown model {!r}: mobilenetv2, resnet50 or minilm".format(name))


def ours(path, calib, evals, work, algorithm, channels, input_name):
    """(build seconds, calibration seconds, CPU seconds of the build (all its
    threads), outputs of the compiled model)."""
    from qelv import QELV

    dataset = fidelity.write_dataset(work, calib)
    q = QELV(verbose=False)
    config = dict(target_platform="zq1530", quantized_algorithm=algorithm, quantized_method="channel")
    if channels:
        config.update(mean_values=[[0] * channels], std_values=[[1] * channels])
    q.config(**config)
    assert q.load_onnx(path) == 0
    start, cpu = time.perf_counter(), time.process_time()
    assert q.build(do_quantization=True, dataset=dataset) == 0, "our build failed"
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    stages = dict(q.qelv_base.build_stages)
    assert q.init_runtime(target="compiler") == 0
    outputs = [np.asarray(q.inference([x], fidelity.feed_format(x))[0], np.float32) for x in evals]
    q.release()
    return seconds, stages.get("calibration", float("nan")), cpu, outputs


def main(names, n_calib):
    for line in thread_report(peer_threads=cpu_threads()):
        print(line)
    print("load average: {:.1f} {:.1f} {:.1f} (a shared machine: the times follow it)".format(*os.getloadavg()))
    print("{:12} {:34} {:>9} {:>13} {:>9} {:>9} {:>9}".format("model", "build", "build s", "calibration s",
                                                                "CPU s", "mean cos", "min cos"))
    print("(CPU s: the CPU time of the build's threads, which a loaded machine stretches less than the wall"
          " time; the peer's: of the whole quantize_static)")
    for name in names:
        with tempfile.TemporaryDirectory() as work:
            path, calib, evals, channels, note, input_name = model_of(name, work, n_calib)
            reference = fidelity._session(path)
            reference = [reference.run(None, {input_name: e})[0] for e in evals]
            print("{} ({}; {} calibration samples, {} evaluation samples)".format(name, note, len(calib), len(evals)))
            times = {}
            for algorithm in ("normal", "mmse"):
                seconds, calibration, cpu, outputs = ours(path, calib, evals, work, algorithm, channels,
                                                          input_name)
                times[algorithm] = calibration
                print("{:12} {:34} {:>9.1f} {:>13.1f} {:>9.1f} {:>9.4f} {:>9.4f}".format(
                    "", "ours " + algorithm + " channel", seconds, calibration, cpu, *_cosines(reference, outputs)))
                sys.stdout.flush()
            cpu = time.process_time()
            model, seconds, _ = fidelity.peer(path, calib, "MinMax", True, work, input_name)
            cpu = time.process_time() - cpu
            outputs = fidelity.qdq_outputs(model, input_name, True)(evals)
            print("{:12} {:34} {:>9.1f} {:>13.1f} {:>9.1f} {:>9.4f} {:>9.4f}".format(
                "", "ort quantize_static MinMax channel", seconds, seconds, cpu, *_cosines(reference, outputs)))
            print("{:12} load average now: {:.1f}".format("", os.getloadavg()[0]))
            print("{:12} mmse calibration {:.1f} s = {:.1f}x the default's, {:.1f}x quantize_static's".format(
                "", times["mmse"], times["mmse"] / times["normal"], times["mmse"] / seconds))
            sys.stdout.flush()


if __name__ == "__main__":
    args = ARGS
    calib = [int(a.split("=", 1)[1]) for a in args if a.startswith("calib=")]
    main([a for a in args if "=" not in a] or ["mobilenetv2", "resnet50", "minilm"], calib[0] if calib else None)
