"""The peak memory of the build's check of itself beside the build's peak
before it, and the memory of 8 set-ups of each host run.

    QELV_THREADS=2 taskset -c 13,14 python bench/bench_check_memory.py [networks ...] [platform=zq1530] [setups=8]

Each network is built in default int8 (min/max, weights per channel) from a
dataset list of 20 samples (the last 4 held out for the check). The
process's peak resident memory (VmHWM) is read when the check starts (the
build's peak before it), then reset (/proc/self/clear_refs) and read again
when it ends (the check's own peak). Then ``init_runtime()`` and one
inference run ``setups`` times for each host run (the quantisation
simulator, the compiled model), the resident memory (VmRSS) after each, with
Python's cyclic collector left as it is.

Networks: resnet50 (microsoft/resnet-50 at 224 x 224, on random pixels),
distilbert-squad (distilbert/distilbert-base-cased-distilled-squad, its
start and end logits on 32 tokens of its ids), wav2vec2 (facebook/
wav2vec2-base-960h on 1 s of 16 kHz noise).
"""

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_support import thread_report  # noqa: E402
from self_check_held_out import default_int8_build, listed_dataset  # noqa: E402

NETWORKS = ("resnet50", "distilbert-squad", "wav2vec2")
LISTED = 20


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no {} in /proc/self/status".format(field))


def _reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def _export(name, path):
    """(the model's input arrays of LISTED + 1 samples, the image channels
    for an identity mean and std or None)."""
    import torch
    import transformers

    rng = np.random.default_rng(0)
    if name == "resnet50":
        net = transformers.ResNetForImageClassification.from_pretrained("microsoft/resnet-50").eval()
        forward = (lambda m, x: m(pixel_values=x).logits)
        samples = [[rng.normal(0, 1, (1, 3, 224, 224)).astype(np.float32)] for _ in range(LISTED + 1)]
        names, outs, channels = ["x"], ["logits"], 3
    elif name == "distilbert-squad":
        hub = "distilbert/distilbert-base-cased-distilled-squad"
        net = transformers.AutoModelForQuestionAnswering.from_pretrained(hub, attn_implementation="eager").eval()
        forward = (lambda m, ids: tuple(m(input_ids=ids)[:2]))
        samples = [[rng.integers(1000, 20000, (1, 32)).astype(np.int64)] for _ in range(LISTED + 1)]
        names, outs, channels = ["ids"], ["start", "end"], None
    elif name == "wav2vec2":
        net = transformers.Wav2Vec2ForCTC.from_pretrained("facebook/wav2vec2-base-960h",
                                                          attn_implementation="eager").eval()
        forward = (lambda m, x: m(input_values=x).logits)
        samples = [[rng.normal(0, 0.1, (1, 16000)).astype(np.float32)] for _ in range(LISTED + 1)]
        names, outs, channels = ["audio"], ["logits"], None
    else:
        raise ValueError("unknown network {}".format(name))

    class Wrapped(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, *args):
            return forward(self.net, *args)

    with torch.no_grad():
        torch.onnx.export(Wrapped(), tuple(torch.from_numpy(a) for a in samples[0]), path, opset_version=12,
                          dynamo=False, input_names=names, output_names=outs)
    del net
    return samples, channels


def measure(name, platform, setups):
    from qelv import QELV
    from qelv.api.build_measure import BuildMeasure

    import subprocess

    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, name + ".onnx")
        # Exported in a process of its own: the build's peak is not PyTorch's.
        subprocess.run([sys.executable, os.path.abspath(__file__), "export=" + name, "folder=" + work], check=True,
                       stdout=subprocess.DEVNULL)
        count = len([f for f in os.listdir(work) if f.startswith("x") and f.endswith(".npz")])
        samples = []
        for k in range(count):
            with np.load(os.path.join(work, "x%d.npz" % k)) as held:
                samples.append([held["a%d" % j] for j in range(len(held.files))])
        channels = 3 if name == "resnet50" else None
        dataset = listed_dataset(samples[:LISTED], channels, work)
        fed = samples[LISTED]
        del samples
        peaks = {}
        original = BuildMeasure._measure_build

        def measured(self, *args, **kwargs):
            peaks["build"] = _status("VmHWM")
            _reset_peak()
            start = time.perf_counter()
            try:
                return original(self, *args, **kwargs)
            finally:
                peaks["check"] = _status("VmHWM")
                peaks["seconds"] = time.perf_counter() - start

        BuildMeasure._measure_build = measured
        q = QELV(verbose=False)
        try:
            default_int8_build(q, platform, path, dataset, channels)
            figure = q.qelv_base.build_fidelity
            print("{:18} {}  build's peak before the check {:.0f} MiB, the check's peak {:.0f} MiB ({:+.1f}%, "
                  "{:.1f} s; figure {:.4f} on {} samples)".format(
                      name, platform, peaks["build"], peaks["check"], 100.0 * (peaks["check"] / peaks["build"] - 1),
                      peaks["seconds"], figure[0], figure[2]), flush=True)
            layout = ["nchw"] if fed[0].ndim == 4 else None
            for target in (None, "compiler"):
                rss = []
                for _ in range(setups):
                    assert q.init_runtime(target=target) == 0
                    q.inference(list(fed), layout)
                    rss.append(_status("VmRSS"))
                print("{:18} {}  {} set-ups of the {}: resident MiB {}".format(
                    name, platform, setups, "simulator" if target is None else "compiled model",
                    ", ".join("{:.0f}".format(r) for r in rss)), flush=True)
        finally:
            BuildMeasure._measure_build = original
            q.release()


def _export_only(name, work):
    samples, _ = _export(name, os.path.join(work, name + ".onnx"))
    for k, sample in enumerate(samples):
        np.savez(os.path.join(work, "x%d.npz" % k), **{"a%d" % j: a for j, a in enumerate(sample)})


def main(args):
    exported = [a.split("=", 1)[1] for a in args if a.startswith("export=")]
    if exported:
        _export_only(exported[0], [a.split("=", 1)[1] for a in args if a.startswith("folder=")][0])
        return
    platform = ([a.split("=", 1)[1] for a in args if a.startswith("platform=")] or ["zq1530"])[0]
    setups = int(([a.split("=", 1)[1] for a in args if a.startswith("setups=")] or ["8"])[0])
    names = [a for a in args if "=" not in a] or list(NETWORKS)
    for line in thread_report():
        print(line, flush=True)
    for name in names:
        try:
            measure(name, platform, setups)
        except Exception as e:  # one network's failure is its row
            print("{:18} failed: {}".format(name, " ".join(str(e).split())[:300]), flush=True)


if __name__ == "__main__":
    from bench_support import command_words

    from qelv.api.qelv_platform import support_soc_npu_target
    from qelv.api.script_args import whole

    # (export= and folder= are the export's child process's.)
    main(command_words(__doc__, word=NETWORKS, keys={"platform": list(support_soc_npu_target) + ["zq1530s"],
                                                     "setups": whole, "export": NETWORKS, "folder": str}))
