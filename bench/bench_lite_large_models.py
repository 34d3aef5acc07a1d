"""The light architecture models whose zq1410 builds take too long for the
test suite (VGG-19 and ZFNet-512 by default; any light model can be named),
built as tests/test_emit_lite_large_models.py builds them (He-scaled random
weights, the logits as a second output, two calibration images of random
pixels, mean 127.5 and std 64), beside ONNX Runtime on the same models.

For each model:

- float: our build time and host-simulation run time, beside ONNX Runtime's
  session creation and run of the float model; the largest difference of our
  outputs from ONNX Runtime's over its largest value;
- int8: our quantised build time (calibration, quantisation and compile) and
  host run time (every operator's output dumped), beside ONNX Runtime's
  session creation and run of the QDQ model of our table; the largest
  difference of each output from the QDQ model given the device's input
  conversion and LRN rounding, in output steps, with the cosine; the largest
  difference of any one layer fed with the host run's own inputs, in steps;
  and the movement of the QDQ model's own logits when 0.06 % of its input
  codes move one step (how far the network amplifies a single code).

Run one at a time: a VGG-19 build holds about 5 GB.

    flock /tmp/qelv-bigmodel.lock python bench/bench_lite_large_models.py [light model name ...]
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import light_models  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402

PLATFORM = "zq1410"
MEAN, STD = [127.5] * 3, [64.0] * 3


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    value = fn(*args, **kwargs)
    return value, time.perf_counter() - start


def float_row(path, x, normalised):
    import onnxruntime as ort
    from qelv import QELV

    from bench_support import ort_options

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=PLATFORM, mean_values=[MEAN], std_values=[STD]) == 0
        assert q.load_onnx(path) == 0
        status, build = timed(q.build, do_quantization=False)
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        out, run = timed(q.inference, [x], "nchw")
        assert out is not None
    finally:
        q.release()
    session, peer_build = timed(ort.InferenceSession, path, ort_options(), providers=["CPUExecutionProvider"])
    ref, peer_run = timed(session.run, None, {session.get_inputs()[0].name: normalised})
    err = max(float(np.abs(o.reshape(r.shape) - r).max() / np.abs(r).max()) for o, r in zip(out, ref))
    print("  float: build %.1f s, host run %.1f s | ONNX Runtime session %.1f s, run %.2f s | max err / max|ref| %.2e"
          % (build, run, peer_build, peer_run, err), flush=True)


def int8_row(path, images, work):
    from onnx import numpy_helper

    from int8_support import Int8Build, _quantiser_of, _session, cosine, device_input, write_dataset
    from test_int8_simulation import output_step

    x = images[0]
    build, seconds = timed(Int8Build, path, write_dataset(work, images), [MEAN], [STD], platform=PLATFORM)
    got, run = timed(build.simulate, [x], work, every_layer=True)
    shares = {}
    steps = build.layer_steps(work, x, MEAN, STD, shares)
    session, peer_build = timed(_session, build.qdq)
    _, peer_run = timed(build.reference, {build.inputs[0]: device_input(build.qdq, build.inputs[0], x, MEAN, STD)},
                        session)
    want = build.device_reference(x, MEAN, STD)
    print("  int8: build %.1f s, host run %.1f s | exact QDQ session (optimisations off) %.1f s, run %.2f s"
          % (seconds, run, peer_build, peer_run), flush=True)
    for out in build.outputs:
        step = output_step(build, out)
        diff = float(np.abs(got[out].reshape(want[out].shape) - want[out]).max())
        print("    %s: %.2f steps from the QDQ model (cosine %.6f)" % (out, diff / step, cosine(got[out], want[out])))
    worst = max(steps, key=steps.get)
    print("    layers: %d compared, the largest difference %.0f step(s) (%s)" % (len(steps), steps[worst], worst))
    most = max(shares, key=shares.get)
    print("    the largest share of a layer's codes a step off: %.4f %% (%s)" % (100 * shares[most], most))
    rng = np.random.default_rng(0)
    feed = device_input(build.qdq, build.inputs[0], x, MEAN, STD)
    base = build.reference({build.inputs[0]: feed}, build._device)
    logits = build.outputs[-1]
    step = output_step(build, logits)
    scale = _quantiser_of(build.qdq, build.inputs[0]).input[1]
    codes = [float(numpy_helper.to_array(t).ravel()[0]) for t in build.qdq.graph.initializer if t.name == scale][0]
    moved = []
    for _ in range(3):
        shift = (rng.random(feed.shape) < 6e-4) * rng.choice([-codes, codes], feed.shape)
        out = build.reference({build.inputs[0]: (feed + shift).astype(np.float32)}, build._device)
        moved.append(float(np.abs(out[logits] - base[logits]).max()) / step)
    print("    the QDQ model's own %s move %s steps when 0.06 %% of its input codes move one step"
          % (logits, " / ".join("%.2f" % m for m in moved)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*", default=["light_vgg19.onnx", "light_zfnet512.onnx"])
    parser.add_argument("--int8-only", action="store_true", help="skip the float builds")
    args = parser.parse_args()
    unknown_words(parser, args.models, [os.path.basename(p) for p in light_models()])
    from test_emit_lite_large_models import light

    for name in args.models:
        with tempfile.TemporaryDirectory() as work:
            cwd = os.getcwd()
            os.chdir(work)
            try:
                import pathlib

                path, shape = light(name, pathlib.Path(work))
                rng = np.random.default_rng(5)
                images = [rng.uniform(0, 255, shape).astype(np.float32) for _ in range(2)]
                x = images[0]
                normalised = ((x - np.float32(MEAN).reshape(1, -1, 1, 1))
                              / np.float32(STD).reshape(1, -1, 1, 1)).astype(np.float32)
                print("%s (%s, %d CPUs)" % (name, PLATFORM, len(os.sched_getaffinity(0))), flush=True)
                if not args.int8_only:
                    float_row(path, x, normalised)
                int8_row(path, images, work)
            finally:
                os.chdir(cwd)


if __name__ == "__main__":
    main()
