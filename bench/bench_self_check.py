"""What the int8 build's check of itself costs beside the build.

    QELV_TIMM_PYTHON=... QELV_THREADS=2 taskset -c 13,14 python bench/bench_self_check.py \
        [tiny_cnn mobilenetv2 minilm resnet50] [repeats=3] [hybrid=zq1530,zv0710]

Each network is built for zq1530 in default int8 (min/max, weights per
channel) ``repeats`` times; a row gives the build's wall time, the stages'
total, the check's own time ("self-check": the table's QDQ model on ONNX
Runtime, or the simulator where an operator of ours has no standard form, over
the dataset's last 4 samples, which a list of 16 or more keeps out of the
calibration, else its first 4) and its share of the build, and the figure the build says.
With ``hybrid``, a row for each chip it names gives hybrid step 2's time
and its check's (on step 1's configuration as written): that check runs
the quantisation simulator of the chip.
tiny_cnn: examples/tiny_cnn, its 8 images twice (16 lines: what the kept
samples cost, not a held-out figure);
MobileNetV2: timm's hub weights (bench/hub_mobile.py), 24 drawn scenes;
ResNet-50: timm's ``resnet50.a1_in1k`` exported by timm (QELV_TIMM_PYTHON, a
Python with timm and torchvision), the same scenes; MiniLM:
all-MiniLM-L6-v2 exported by bench_real_models, 8 sentences of 32 tokens.
"""

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_support import thread_report  # noqa: E402

NETWORKS = ("tiny_cnn", "mobilenetv2", "minilm", "resnet50")


def _image_case(name, work):
    import hub_mobile

    path = os.path.join(work, name + ".onnx")
    if name == "resnet50":
        hub_mobile.TIMM_EXPORTED.setdefault("resnet50", "timm/resnet50.a1_in1k")
    hub_mobile.export(name, path)
    calib, _ = hub_mobile.images(24)
    lines = []
    for i, x in enumerate(calib):
        p = os.path.join(work, "c%d.npy" % i)
        np.save(p, x.transpose(0, 2, 3, 1))
        lines.append(p)
    return path, lines, {"mean_values": [[0] * 3], "std_values": [[1] * 3]}


def _tiny_case(work):
    tiny = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")
    lines = [os.path.join(tiny, "sample_{}.png".format(i % 8)) for i in range(16)]
    return os.path.join(tiny, "tiny_cnn.onnx"), lines, {"mean_values": [[127.5] * 3], "std_values": [[127.5] * 3]}


def _text_case(work):
    import bench_real_models

    path = os.path.join(work, "minilm.onnx")
    case = bench_real_models.export_case("minilm", path, 8, 0, 32)
    lines = []
    for i, sample in enumerate(case["calibration"]):
        files = []
        for j, x in enumerate(sample):
            p = os.path.join(work, "c%d_%d.npy" % (i, j))
            np.save(p, x)
            files.append(p)
        lines.append(" ".join(files))
    return path, lines, {}


def measure(name, repeats, hybrid=()):
    from qelv import QELV
    from qelv.api.qelv_utils import held_out_count

    with tempfile.TemporaryDirectory() as work:
        cases = {"minilm": _text_case, "tiny_cnn": _tiny_case}
        path, lines, norm = cases[name](work) if name in cases else _image_case(name, work)
        dataset = os.path.join(work, "dataset.txt")
        with open(dataset, "w") as f:
            f.write("\n".join(lines) + "\n")
        for run in range(repeats):
            q = QELV(verbose=False)
            assert q.config(target_platform="zq1530", quantized_method="channel", **norm) == 0
            assert q.load_onnx(path) == 0
            start = time.perf_counter()
            assert q.build(do_quantization=True, dataset=dataset) == 0
            wall = time.perf_counter() - start
            base = q.qelv_base
            stages = dict(base.build_stages)
            check = stages.get("self-check", float("nan"))
            total = sum(stages.values())
            figure = base.build_fidelity
            figures = base.build_figures or {}
            print("{:12} run {}  build {:7.2f} s  stages {:7.2f} s  self-check {:5.2f} s = {:5.1f}% of the build"
                  "  ({} lines, {} calibrate; figure {})".format(
                      name, run + 1, wall, total, check, 100.0 * check / wall, len(lines),
                      len(lines) - held_out_count(len(lines)),
                      "cosine {:.4f}, centred {}, on {} sample(s), top-1 {}".format(
                          figure[0], "{:.4f}".format(figures["centred"]) if "centred" in figures else "-",
                          figure[2], figure[1]) if figure else "none"), flush=True)
            q.release()
        for platform in hybrid:
            files = os.path.join(work, "hybrid_" + platform)
            os.makedirs(files)
            q = QELV(verbose=False)
            try:
                assert q.config(target_platform=platform, quantized_method="channel", **norm) == 0
                assert q.load_onnx(path) == 0
                assert q.hybrid_quantization_step1(dataset, output_path=files) == 0
            finally:
                q.release()
            stem = os.path.join(files, os.path.splitext(os.path.basename(path))[0])
            q = QELV(verbose=False)
            try:
                start = time.perf_counter()
                assert q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg") == 0
                wall = time.perf_counter() - start
                check = dict(q.qelv_base.build_stages).get("self-check", float("nan"))
                figure = q.qelv_base.build_fidelity
            finally:
                q.release()
            print("{:12} hybrid step 2 on {}  {:7.2f} s  self-check {:5.2f} s = {:5.1f}% of the step"
                  "  (figure {})".format(name, platform, wall, check, 100.0 * check / wall,
                "cosine {:.4f} on {} sample(s)".format(figure[0], figure[2]) if figure else "none"), flush=True)


def main(args):
    repeats = [int(a.split("=", 1)[1]) for a in args if a.startswith("repeats=")]
    hybrid = [a.split("=", 1)[1].split(",") for a in args if a.startswith("hybrid=")]
    names = [a for a in args if "=" not in a] or list(NETWORKS)
    for line in thread_report():
        print(line, flush=True)
    for name in names:
        measure(name, repeats[0] if repeats else 3, hybrid[0] if hybrid else [])


if __name__ == "__main__":
    from bench_support import command_words

    main(command_words(__doc__, word=NETWORKS, keys={"repeats": int, "hybrid": str}))
