"""Float and int8 builds for zq1530, model by model: which models convert,
how long each build and its compile take, and the peak memory of the process.

The models are the nine architecture models that the onnx package ships as
files (``onnx/backend/test/data/light``: opset 9, every weight made by a
ConstantOfShape node) and the PyTorch exports of the road tests
(``tests/test_road.py``: a CNN, a residual network, an LSTM and a
transformer block). Each build runs in a fresh process (the user's script:
config, load_onnx, build, export_qelv) with four random calibration samples;
the written file must be accepted by the container reader. A build that fails
shows the first reason its log gives.

    python bench/bench_compile.py [-j JOBS] [model ...]     (default: every model, one at a time)

Model names: the light models' file names without "light_" and ".onnx"
(resnet50, densenet121, ...) and torch_cnn, torch_resnet, torch_lstm,
torch_transformer.
"""

import argparse
import json
import logging
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
LIGHT_MODELS = ["resnet50", "densenet121", "inception_v1", "inception_v2", "shufflenet", "squeezenet", "vgg19",
                "bvlc_alexnet", "zfnet512"]
TORCH_MODELS = ["torch_cnn", "torch_resnet", "torch_lstm", "torch_transformer"]


def model_file(name, workdir):
    if name.startswith("torch_"):
        sys.path.insert(0, os.path.join(HERE, "..", "tests"))
        from test_road import export

        path = os.path.join(workdir, name + ".onnx")
        export(name[len("torch_"):], path)
        return path
    return os.path.join(LIGHT, "light_%s.onnx" % name)


def one_build(name, quantise, workdir):
    """Runs in the child: one build of one model; prints its record as JSON."""
    # qelv puts the directory of its compiler library on the path on import.
    from qelv import QELV
    from qelv.api.qelv_log import QELVLog
    from libqelvc import _model

    errors = []

    class Keep(logging.Handler):
        def emit(self, record):
            errors.append(re.sub(r"\x1b\[[0-9;]*m", "", record.getMessage()))

    path = model_file(name, workdir)
    m = onnx.load(path, load_external_data=False)
    inits = {t.name for t in m.graph.initializer}
    x = [i for i in m.graph.input if i.name not in inits][0]
    shape = [d.dim_value or 1 for d in x.type.tensor_type.shape.dim]
    sample = [shape[0]] + shape[2:] + [shape[1]] if len(shape) == 4 else shape
    rng = np.random.default_rng(0)
    lines = []
    for i in range(4):
        np.save(os.path.join(workdir, "s%d.npy" % i), rng.standard_normal(sample).astype(np.float32))
        lines.append("s%d.npy" % i)
    dataset = os.path.join(workdir, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("\n".join(lines) + "\n")

    record = {"model": name, "kind": "int8" if quantise else "float"}
    q = QELV(verbose=False)
    handler = Keep(logging.ERROR)
    QELVLog.logger.addHandler(handler)
    try:
        c = shape[1] if len(shape) >= 2 else 1
        q.config(target_platform="zq1530", mean_values=[[0] * c], std_values=[[1] * c])
        start = time.perf_counter()
        status = q.load_onnx(path)
        record["load_s"] = time.perf_counter() - start
        if status == 0:
            start = time.perf_counter()
            status = q.build(do_quantization=quantise, dataset=dataset if quantise else None)
            record["build_s"] = time.perf_counter() - start
            record["stages"] = q.qelv_base.build_stages
        if status == 0:
            out = os.path.join(workdir, "%s_%s.qelv" % (name, record["kind"]))
            status = q.export_qelv(out)
            data = open(out, "rb").read()
            record["bytes"] = len(data)
            record["reader_ok"] = bool(_model.load(data, check_platform=False)["ok"])
            record["cpu_ops"] = len(q.qelv_base.cpu_operators or [])
        record["status"] = status
    finally:
        QELVLog.logger.removeHandler(handler)
        q.release()
    reasons = [e.split("qelvc: ", 1)[1] for e in errors if "qelvc: " in e] or errors
    record["reason"] = reasons[0] if status != 0 and reasons else ""
    record["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("RECORD " + json.dumps(record), flush=True)


def run_child(name, quantise):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, PYTHONPATH=os.path.join(HERE, "..") + os.pathsep + os.environ.get("PYTHONPATH", ""))
        start = time.perf_counter()
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name, str(int(quantise)), work],
                              cwd=work, env=env, capture_output=True, text=True)
        wall = time.perf_counter() - start
    for line in proc.stdout.splitlines():
        if line.startswith("RECORD "):
            record = json.loads(line[len("RECORD "):])
            record["wall_s"] = wall
            return record
    tail = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
    return {"model": name, "kind": "int8" if quantise else "float", "status": proc.returncode, "wall_s": wall,
            "reason": "the process ended: " + tail}


def report(records):
    print("{:18} {:6} {:>8} {:>9} {:>10} {:>9} {:>12} {:>5}  {}".format(
        "model", "build", "load (s)", "build (s)", "compile (s)", "peak (MB)", "file (bytes)", "cpu", "result"))
    for r in records:
        compile_s = dict(r.get("stages") or []).get("compile")
        ok = r.get("status") == 0 and r.get("reader_ok")
        print("{:18} {:6} {:>8} {:>9} {:>10} {:>9} {:>12} {:>5}  {}".format(
            r["model"], r["kind"], "%.1f" % r["load_s"] if "load_s" in r else "-",
            "%.1f" % r["build_s"] if "build_s" in r else "-", "%.1f" % compile_s if compile_s is not None else "-",
            "%.0f" % r["peak_mb"] if "peak_mb" in r else "-", r.get("bytes", "-"), r.get("cpu_ops", "-"),
            "converts" if ok else "fails: " + r.get("reason", "")[:160]))


def report_stages(records):
    """The build time of each record split by stage, one column per stage."""
    stages = list(dict.fromkeys(s for r in records for s, _ in r.get("stages") or []))
    print("{:18} {:6} {:>9}".format("model", "build", "build (s)") + "".join(" {:>14}".format(s) for s in stages))
    for r in records:
        times = dict(r.get("stages") or [])
        print("{:18} {:6} {:>9}".format(r["model"], r["kind"], "%.1f" % r["build_s"] if "build_s" in r else "-")
              + "".join(" {:>14}".format("%.1f" % times[s] if s in times else "-") for s in stages))


def builds(names, kinds=(False, True), jobs=1):
    """One record per model and kind (float, int8), each built in a fresh
    process."""
    with ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda job: run_child(*job), [(n, q) for n in names for q in kinds]))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", type=int, default=1, help="builds at a time")
    parser.add_argument("models", nargs="*")
    args = parser.parse_args(argv)
    names = args.models or LIGHT_MODELS + TORCH_MODELS
    print("zq1530 builds on {} cores ({} at a time)".format(len(os.sched_getaffinity(0)), args.j))
    records = builds(names, jobs=args.j)
    report(records)
    print()
    report_stages(records)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        one_build(sys.argv[2], sys.argv[3] == "1", sys.argv[4])
    else:
        main(sys.argv[1:])
