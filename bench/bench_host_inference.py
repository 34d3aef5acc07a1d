"""Time of inference on the host through the public session (init_runtime and
inference) beside ONNX Runtime on one thread running the float model whole,
on the same inputs, in the same run.

Models: the two small networks of bench_interpreter.py, the light
architecture models of onnx/backend/test/data/light/ (random weights), the
bundled example (examples/tiny_cnn), timm/resnet18.a1_in1k from the model
hub (its weights in bench_real_models' ResNet-18, exported with torch.onnx; the
HF_HUB_* variables of the environment are used; left out with the reason
when the hub cannot be reached), and two transformers from the hub as
bench_real_models exports them (torch.onnx.export, opset 12):
sentence-transformers/all-MiniLM-L6-v2 ("minilm", int64 token ids padded to
64 tokens, its last hidden state) and the encoder of openai/whisper-tiny
("whisper", 80 x 3000 log-mel frames, 1,500 positions). Names on the
command line choose some.

For each model, a float build and an int8 build for zq1530 (calibrated on two
random samples; the transformers on four inputs of their own kind, each
distinct: four sentences, four random feature maps; builds not timed), then, for the compiler's host simulation
(init_runtime(target="compiler")) and for the quantisation simulator
(init_runtime()): the first inference (the compiler's compiles the model; the
simulator's makes its layer sessions) and the best of --repeat later ones
(the steady call), each divided by ONNX Runtime's best run; and the peak
resident set size of the process by then. The steady calls are timed by
turns with ONNX Runtime's (one of ours, one of the peer's, --repeat times),
so that a busy machine slows both sides of a ratio alike: each ratio divides
our best by the peer's best of the same turns, and the ORT column gives the
peer's best of the model's turns up to that row.

The run prints its CPU affinity, the thread counts that the toolkit's ONNX
Runtime sessions take (session.runtime_threads), OpenBLAS's and OpenMP's,
and at the end the process's threads with those that may run outside its
CPU mask (there should be none). Run it pinned to one core for the
one-thread comparison:

    taskset -c 5 python bench/bench_host_inference.py [--repeat N] [--targets compiler,simulator] [model name ...]
"""

import argparse
import os
import resource
import sys
import tempfile
import time

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_interpreter import feeds_of, models  # noqa: E402
from bench_support import light_model_names, load_libqelvc, ort_one_thread, thread_report  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "tiny_cnn")
HUB_MODEL = "timm/resnet18.a1_in1k"
# The transformers of the hub, as bench_real_models exports them.
TRANSFORMERS = ("minilm", "whisper")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best(fn, repeat):
    return min(timed(fn)[0] for _ in range(repeat))


def by_turns(ours, theirs, repeat):
    """The best of `repeat` calls of each, taken in turns: ours, theirs."""
    a, b = [], []
    for _ in range(repeat):
        a.append(timed(ours)[0])
        b.append(timed(theirs)[0])
    return min(a), min(b)


def session(path, work, quantise, shape, mean=None, std=None, dataset=None):
    from qelv import QELV

    q = QELV(verbose=False)
    if quantise and dataset is None:
        rng = np.random.default_rng(1)
        lines = []
        for i in range(2):
            name = os.path.join(work, "cal{}.npy".format(i))
            np.save(name, rng.standard_normal([shape[0], shape[2], shape[3], shape[1]]).astype(np.float32))
            lines.append(name)
        dataset = os.path.join(work, "cal.txt")
        with open(dataset, "w") as f:
            f.write("\n".join(lines) + "\n")
    # Only an image input is normalised (the token ids and the log-mel
    # frames are read as they stand).
    norm = {"mean_values": [mean or [0] * shape[1]], "std_values": [std or [1] * shape[1]]} if len(shape) == 4 else {}
    if q.config(target_platform="zq1530", **norm) != 0 \
            or q.load_onnx(path) != 0 or q.build(do_quantization=quantise, dataset=dataset if quantise else None) != 0:
        q.release()
        return None
    return q


def builds(m, x, mean=None, std=None, dataset=None):
    """(kind, session or None) for the float and the int8 build of ``m`` for
    an input like ``x``; each session is released when the caller moves on."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "m.onnx")
        onnx.save(m, path)
        for kind, quantise in (("float", False), ("int8", True)):
            q = session(path, work, quantise, list(x.shape), mean, std, dataset)
            try:
                yield kind, q
            finally:
                if q is not None:
                    q.release()


def hub_resnet18():
    """ResNet-18 with the weights of timm/resnet18.a1_in1k (bench_real_models'
    ResNet-18 of timm's names), exported with torch.onnx at opset 12."""
    import io

    import torch
    from bench_real_models import _resnet18
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file

    net = _resnet18(load_file(hf_hub_download(HUB_MODEL, "model.safetensors")))
    buf = io.BytesIO()
    torch.onnx.export(net, torch.zeros(1, 3, 224, 224), buf, opset_version=12, dynamo=False, input_names=["x"],
                      output_names=["logits"])
    return onnx.load_from_string(buf.getvalue())


def cases(names, rng):
    """(name, model, feeds, mean, std, dataset) of the models asked for, or
    (name, None, reason, ...) for one that cannot be had."""
    light = [n for n in names if n not in ("example", "resnet18") + TRANSFORMERS] if names else []
    if light or not names:
        for name, m in models(light, rng):
            if names and name not in names:
                continue
            feeds = feeds_of(m, rng)
            if len(feeds) != 1:
                continue
            for o in m.opset_import:
                if o.domain in ("", "ai.onnx") and o.version > 12:
                    o.version = 12
            yield name, m, feeds, None, None, None
    if not names or "example" in names:
        from qelv.api import qelv_utils

        paths = qelv_utils.get_input_paths(os.path.join(EXAMPLE, "dataset.txt"))
        x = qelv_utils.get_input_img(paths[0][0], "nhwc", [1, 3, 32, 32], "nchw", False).astype(np.float32)
        yield "example", onnx.load(os.path.join(EXAMPLE, "tiny_cnn.onnx")), {"input": x}, [127.5] * 3, \
            [127.5] * 3, os.path.join(EXAMPLE, "dataset.txt")
    if not names or "resnet18" in names:
        try:
            m = hub_resnet18()
        except Exception as e:  # noqa: BLE001 - no hub here: the row says why
            yield "resnet18", None, "{} not available: {}".format(HUB_MODEL, str(e).splitlines()[0][:80]), None, \
                None, None
        else:
            yield "resnet18", m, {"x": rng.standard_normal((1, 3, 224, 224)).astype(np.float32)}, None, None, None
    for name in TRANSFORMERS:
        if not names or name in names:
            yield transformer(name)


def transformer(name):
    """(name, model, feeds, None, None, dataset) of a transformer of the hub
    exported as bench_real_models exports it: the check input of that
    benchmark, and its four calibration inputs (distinct sentences, distinct
    random frames) in a dataset file of a folder that lives as long as the
    process; (name, None, reason, ...) where the hub cannot be reached."""
    import atexit
    import shutil

    from bench_real_models import export

    work = tempfile.mkdtemp(prefix="qelv-bench-" + name + "-")
    atexit.register(shutil.rmtree, work, True)
    path = os.path.join(work, name + ".onnx")
    try:
        check, calibration = export(name, path)
    except Exception as e:  # noqa: BLE001 - no hub here: the row says why
        return name, None, "{} not available: {}".format(name, str(e).splitlines()[0][:80]), None, None, None
    dataset = os.path.join(work, "dataset.txt")
    with open(dataset, "w") as f:
        for i, (a,) in enumerate(calibration):
            np.save(os.path.join(work, "cal{}.npy".format(i)), a)
            f.write(os.path.join(work, "cal{}.npy".format(i)) + "\n")
    m = onnx.load(path)
    return name, m, {m.graph.input[0].name: check[0]}, None, None, dataset


def layout_of(x):
    """The data format that inference() is given for input x."""
    return "nchw" if x.ndim == 4 else None


def threads_outside_mask():
    """(threads of this process, those whose CPU list is not within the
    process's mask)."""
    mask = os.sched_getaffinity(0)
    tasks = os.listdir("/proc/self/task")
    outside = [t for t in tasks if not os.sched_getaffinity(int(t)) <= mask]
    return len(tasks), outside


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--targets", default="compiler,simulator",
                        help="host targets timed, comma-separated (default compiler,simulator)")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    unknown_words(parser, args.names, ["small_cnn", "pool_cnn", "example", "resnet18"] + list(TRANSFORMERS)
                  + light_model_names())
    targets = [t.strip() for t in args.targets.split(",") if t.strip()]
    if not targets or any(t not in ("compiler", "simulator") for t in targets):
        parser.error("--targets takes compiler and/or simulator, not {!r}".format(args.targets))
    load_libqelvc()
    for line in thread_report():
        print(line)
    rng = np.random.default_rng(0)
    rows = []
    for name, m, feeds, mean, std, dataset in cases(args.names, rng):
        if m is None:
            rows.append((name, "-", None, None, None, None, None, None, None, feeds))
            continue
        (x,) = feeds.values()
        peer = ort_one_thread(m.SerializeToString())
        peer.run(None, feeds)
        theirs = best(lambda: peer.run(None, feeds), args.repeat)

        def run_peer():
            return peer.run(None, feeds)
        for kind, q in builds(m, x, mean, std, dataset):
            if q is None:
                rows.append((name, kind, None, None, None, None, None, None, theirs, "the build failed"))
                continue
            figures, notes = [], []
            for target in ("compiler", None):
                if (target or "simulator") not in targets:
                    figures += [None, None, None]
                    continue
                q.init_runtime(target=target)
                first, out = timed(lambda: q.inference([x], layout_of(x)))
                if out is None:
                    figures += [None, None, None]
                    notes.append("{} gave no result".format(target or "simulator"))
                    continue
                steady, peer_best = by_turns(lambda: q.inference([x], layout_of(x)), run_peer, args.repeat)
                theirs = min(theirs, peer_best)
                figures += [first, steady, steady / peer_best]
            rows.append((name, kind, *figures, theirs, "; ".join(notes) + " peak {:.0f} MB".format(peak_mb())))
    print(f"{'model':<13}{'build':>6}{'compiler first':>16}{'steady':>9}{'xORT':>7}{'simulator first':>17}"
          f"{'steady':>9}{'xORT':>7}{'ORT 1 thread':>14}  note")

    def ms(v):
        return "-" if v is None else "{:.1f}".format(v * 1e3)

    def ratio(r):
        return "-" if r is None else "{:.1f}".format(r)

    for name, kind, c1, c2, cr, s1, s2, sr, theirs, note in rows:
        print(f"{name:<13}{kind:>6}{ms(c1):>16}{ms(c2):>9}{ratio(cr):>7}{ms(s1):>17}{ms(s2):>9}"
              f"{ratio(sr):>7}{ms(theirs):>14}  {note}")
    count, outside = threads_outside_mask()
    print("threads of the process at the end: {}; outside its CPU mask: {}".format(
        count, len(outside) if not outside else ", ".join(outside)))


if __name__ == "__main__":
    main()
