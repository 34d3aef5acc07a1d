"""Build and run speed in one run: the float (and, with --int8, the int8)
build of each model for zq1530 with the time of every stage, then the
compiler's host interpreter beside ONNX Runtime on one thread on the same
models. Calibration figures come from bench_calibration.py.

The builds run one at a time, each in a fresh process (bench_compile); the
interpreter runs in this one (bench_interpreter). Run it pinned to the cores
it may use (taskset -c 2-3 for two), and with nothing else heavy beside it:
the machine's load shows in every figure.

    python bench/bench_speed.py [--int8] [--repeat N] [model ...]

Default models: the light architecture models but the three largest
(VGG-19, AlexNet, ZFNet-512, whose builds take minutes and gigabytes; name
them to include them).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_compile  # noqa: E402
import bench_interpreter  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402

DEFAULT = [m for m in bench_compile.LIGHT_MODELS if m not in ("vgg19", "bvlc_alexnet", "zfnet512")]


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--int8", action="store_true", help="int8 builds as well")
    parser.add_argument("--repeat", type=int, default=5, help="interpreter and ONNX Runtime runs (best taken)")
    parser.add_argument("models", nargs="*")
    args = parser.parse_args(argv)
    unknown_words(parser, args.models, bench_compile.LIGHT_MODELS + bench_compile.TORCH_MODELS)
    names = args.models or DEFAULT
    print("Builds for zq1530 on {} cores".format(len(os.sched_getaffinity(0))))
    records = bench_compile.builds(names, (False, True) if args.int8 else (False,))
    bench_compile.report_stages(records)
    print()
    print("Interpreter against ONNX Runtime (one thread)")
    bench_interpreter.report(bench_interpreter.compare([n for n in names if not n.startswith("torch_")],
                                                       args.repeat))


if __name__ == "__main__":
    main(sys.argv[1:])
