"""The advisor's proposal against the KL build, in the same run.

    taskset -c 5-8 python bench/bench_hybrid_proposal.py [--models minilm bert-base vit ...]
        [--calibration 8] [--tokens 32] [--proposal-samples 4] [--platform zq1530] [--profile N] [--before]
        [--progress DIR]

For each network (the hub transformers of bench_real_models.py, exported the
same way: sentences of the corpus padded to --tokens ids, drawn images), the
int8 build with the KL calibration (``quantized_algorithm="kl_divergence"``,
per channel) is timed beside step 1 of the hybrid steps with the advisor's
proposal (``hybrid_quantization_step1(..., proposal=True,
proposal_dataset_size=4)``), each in a process of its own, one after the
other on the same CPUs. Printed per network: the KL build's time, the
proposal's time, their ratio (the bound: at most 3x), the similarity that
the advisor reached (its last comment in the configuration file) and the
number of tensors it named, and the time of each of the advisor's steps (its
progress bars). Beside them, ONNX Runtime's run of the float model over the
proposal's samples, and the advisor's candidates' work at that pace: each
runs the layers from the first one it changes to the end, so its steps 2
(a candidate a layer) and 4 run about half their candidates' count of whole
models. With ``--profile N`` the proposal's process also prints the
N functions of most own time (cProfile). With ``--before`` the proposal runs
a second time as the advisor ran its layers before their sessions slept
their runtime pools' threads between runs and before the convolutions and
matrix products took their samples stacked, and before the candidates ran
on threads of their own (each sample apart, pools left spinning, one
candidate at a time), on the same CPUs, and the two configuration files are
compared.
With ``--progress DIR`` each child's standard error, the advisor's progress
bars among it, is written to DIR/<network>-<kind>.err as it runs (for the
long runs).
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_real_models as brm  # noqa: E402


def _child(job):
    """One timed build in this process; returns its row."""
    from qelv import QELV

    if job.get("before"):
        from qelv.api import mixed_precision_advisor as mpa
        from qelv.api.session import Session

        mpa._StackedLayer.takes = staticmethod(lambda m: False)
        mpa.HybridProposal._layer_session = lambda self, m: Session(m, self.ir)
        mpa.HybridProposal._candidate_runner = lambda self, *most: mpa._Candidates(1)
    q = QELV(verbose=False)
    row = {"status": -1}
    try:
        algorithm = "kl_divergence" if job["kind"] == "kl" else "normal"
        assert q.config(target_platform=job["platform"], quantized_algorithm=algorithm,
                        quantized_method="channel") == 0
        assert q.load_onnx(job["path"]) == 0
        profiler = None
        if job.get("profile") and job["kind"] == "proposal":
            import cProfile

            profiler = cProfile.Profile()
        start = time.perf_counter()
        if profiler:
            profiler.enable()
        if job["kind"] == "kl":
            status = q.build(dataset=job["dataset"])
        else:
            status = q.hybrid_quantization_step1(job["dataset"], output_path=job["out"], proposal=True,
                                                 proposal_dataset_size=job["samples"])
        if profiler:
            profiler.disable()
        row["seconds"] = time.perf_counter() - start
        row["status"] = status
        if profiler:
            import io
            import pstats

            text = io.StringIO()
            pstats.Stats(profiler, stream=text).sort_stats("tottime").print_stats(job["profile"])
            row["profile"] = text.getvalue()
    finally:
        q.release()
    return row


def _proposal_figures(out):
    """(similarity reached, tensors named) from the configuration file that
    step 1 wrote into ``out``."""
    from ruamel.yaml import YAML

    cfgs = [f for f in os.listdir(out) if f.endswith(".quantization.cfg")]
    if not cfgs:
        return None, None
    path = os.path.join(out, cfgs[0])
    with open(path, encoding="utf-8") as f:
        text = f.read()
    cfg = YAML().load(text)
    named = len(cfg.get("custom_quantize_layers") or {})
    block = text.split("custom_quantize_layers", 1)[1].split("quantize_parameters", 1)[0]
    comments = re.findall(r"#\s*([-0-9.e]+)", block)
    return (float(comments[-1]) if comments else None), named


def _run(job, work, progress=None):
    """Runs ``job`` in a child process; its standard error (the advisor's
    progress bars among it) goes to the file ``progress`` as it is written,
    where one is given."""
    path, out_path = os.path.join(work, "job.json"), os.path.join(work, "row.json")
    with open(path, "w") as f:
        json.dump(job, f)
    if os.path.exists(out_path):
        os.remove(out_path)
    start = time.perf_counter()
    cmd = [sys.executable, os.path.abspath(__file__), "--one", path, out_path]
    if progress is None:
        run = subprocess.run(cmd, env=brm._child_env(), capture_output=True, text=True)
        stderr = run.stderr
    else:
        with open(progress, "w") as err:
            run = subprocess.run(cmd, env=brm._child_env(), stdout=subprocess.DEVNULL, stderr=err, text=True)
        with open(progress, encoding="utf-8", errors="replace") as f:
            stderr = f.read()
    wall = time.perf_counter() - start
    if run.returncode != 0 or not os.path.exists(out_path):
        return {"status": "crash {}: {}".format(run.returncode, (stderr.strip().splitlines() or ["?"])[-1]),
                "wall": wall}
    with open(out_path) as f:
        row = json.load(f)
    row["wall"] = wall
    # The advisor's progress bars: the time each step took, as tqdm ended it.
    steps, done = {}, {}
    for m in re.finditer(r"HybridProposal Step (\d)/4[^\r\n]*?(\d+)/\d+ \[(\d+:)?(\d+):(\d+)<", stderr):
        h = int(m.group(3)[:-1]) if m.group(3) else 0
        steps[m.group(1)] = h * 3600 + int(m.group(4)) * 60 + int(m.group(5))
        done[m.group(1)] = int(m.group(2))
    row["steps"], row["done"] = steps, done
    return row


def _float_run_seconds(path, samples, repeat=3):
    """ONNX Runtime's run of the float model over ``samples`` (each in turn,
    as many intra-op threads as the process has CPUs): the best of
    ``repeat`` rounds, after one to warm up."""
    from bench_support import ort_session

    session = ort_session(path)
    names = [i.name for i in session.get_inputs()]
    feeds = [dict(zip(names, sample)) for sample in samples]
    session.run(None, feeds[0])
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for feed in feeds:
            session.run(None, feed)
        best = min(best, time.perf_counter() - start)
    return best


def _floor_row(prop, kl, whole):
    """An estimate of the work of the advisor's two runs of candidates: each
    candidate runs the model's layers from the first one its table changes to
    the end, on average about half of them, so each step runs about half its
    candidates' count of whole models over the proposal's samples: at
    ONNX Runtime's pace for the whole float model (each sample in turn, as
    the exports take one), that many times its run."""
    done = prop.get("done", {})
    if not done.get("2"):
        return
    runs = (done["2"] + done.get("4", 0)) / 2
    floor = runs * whole
    print("  ONNX Runtime's float run of the whole model over the proposal's samples: {:.3f} s; the advisor ran {} "
          "candidates in its step 2 and {} in its step 4, each from its first changed layer to the end: about {:.0f} "
          "whole runs, {:.1f} s at ONNX Runtime's pace = {:.2f}x the KL build (steps 2 and 4 took {} s)".format(
              whole, done["2"], done.get("4", 0), runs, floor, floor / kl["seconds"],
              prop["steps"].get("2", 0) + prop["steps"].get("4", 0)), flush=True)


def _proposal_row(label, prop, kl, out):
    similarity, named = _proposal_figures(out)
    ratio = prop["seconds"] / kl["seconds"]
    print("  {}: {:.1f} s = {:.2f}x KL (bound 3x: {}); the advisor's similarity {}, {} tensors named; its steps "
          "1-4: {} s".format(label, prop["seconds"], ratio, "met" if ratio <= 3 else "MISSED", similarity, named,
                             " / ".join(str(prop["steps"].get(str(k), "?")) for k in range(1, 5))), flush=True)
    if prop.get("profile"):
        print(prop["profile"], flush=True)


def _cfg_bytes(out):
    return [open(os.path.join(out, f), "rb").read() for f in sorted(os.listdir(out)) if f.endswith(".quantization.cfg")]


def bench(name, platform, work, n_cal, tokens, samples, profile, before=False, progress=None):
    path = os.path.join(work, name + ".onnx")
    start = time.perf_counter()
    case = brm.export_case(name, path, n_cal, 0, tokens)
    hub = brm.TRANSFORMERS[name][0]
    print("{} ({}): exported in {:.1f} s, {:.1f} MB of fp32 weights; {}; {} calibrate, the proposal on {}".format(
        name, hub, time.perf_counter() - start, brm.fp32_weight_bytes(path) / 1e6, case["inputs"], n_cal, samples),
        flush=True)
    dataset = os.path.join(work, "dataset.txt")
    with open(dataset, "w") as f:
        for i, sample in enumerate(case["calibration"]):
            f.write(" ".join(brm._save_sample(work, "cal%d" % i, sample)) + "\n")
    job = {"path": path, "dataset": dataset, "platform": platform, "samples": samples, "profile": profile}
    def log(kind):
        return None if progress is None else os.path.join(progress, "{}-{}.err".format(name, kind))

    kl = _run(dict(job, kind="kl"), work, log("kl"))
    if kl["status"] != 0:
        print("  KL build: {}".format(kl["status"]), flush=True)
        return
    print("  KL build (kl_divergence, channel): {:.1f} s".format(kl["seconds"]), flush=True)
    out = tempfile.mkdtemp(prefix="proposal", dir=work)
    prop = _run(dict(job, kind="proposal", out=out), work, log("proposal"))
    if prop["status"] != 0:
        print("  proposal: {}".format(prop["status"]), flush=True)
        return
    _proposal_row("step 1 with the proposal", prop, kl, out)
    _floor_row(prop, kl, _float_run_seconds(path, case["calibration"][:samples]))
    if not before:
        return
    out_before = tempfile.mkdtemp(prefix="proposal_before", dir=work)
    prev = _run(dict(job, kind="proposal", out=out_before, before=True), work, log("proposal-before"))
    if prev["status"] != 0:
        print("  proposal as before: {}".format(prev["status"]), flush=True)
        return
    _proposal_row("the same, the layers run as before", prev, kl, out_before)
    print("  the two configuration files are {}".format(
        "the same" if _cfg_bytes(out) == _cfg_bytes(out_before) else "DIFFERENT"), flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        with open(sys.argv[2]) as f:
            job = json.load(f)
        row = _child(job)
        with open(sys.argv[3], "w") as f:
            json.dump(row, f)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", nargs="*", default=["minilm", "bert-base", "vit"],
                        choices=sorted(brm.TRANSFORMERS))
    parser.add_argument("--platform", default="zq1530")
    parser.add_argument("--calibration", type=int, default=8)
    parser.add_argument("--tokens", type=int, default=32)
    parser.add_argument("--proposal-samples", type=int, default=4)
    parser.add_argument("--profile", type=int, default=0, help="print the N functions of most own time")
    parser.add_argument("--before", action="store_true",
                        help="also run the proposal with the layers run as before (pools spinning, samples apart)")
    parser.add_argument("--progress", metavar="DIR",
                        help="write each child's standard error (the advisor's progress bars) into DIR as it runs")
    args = parser.parse_args()
    brm.environment()
    for name in args.models:
        with tempfile.TemporaryDirectory(prefix="bench_proposal_") as work:
            bench(name, args.platform, work, args.calibration, args.tokens, args.proposal_samples, args.profile,
                  args.before, args.progress)


if __name__ == "__main__":
    main()
