"""Float and int8 builds for zq1530 (or the ``--target`` platform), model by model: which models convert,
how long each build and its compile take, and the peak memory of the process.

The models are the nine architecture models that the onnx package ships as
files (``onnx/backend/test/data/light``: opset 9, every weight made by a
ConstantOfShape node) and the PyTorch exports of the road tests
(``tests/test_road.py``: a CNN, a residual network, an LSTM and a
transformer block). Each build runs in a fresh process (the user's script:
config, load_onnx, build, export_qelv) with four random calibration samples;
the written file must be accepted by the container reader. A build that fails
shows the first reason its log gives. The peak is the build process's own
highest resident size (VmHWM) from the start of the user's script (what the
benchmark held to make the model file and count its weights let go of first)
to its end, before the file is read back for the reader's check. Beside it stand the model's weight
bytes (its initializers and the tensors its ConstantOfShape nodes make of
constant shapes), the peak in multiples of them, the base (the highest
resident size of a fresh process that imports every module the build
imported, in the same order, and loads no model) and the peak above that
base in multiples of the weights.

    python bench/bench_compile.py [-j JOBS] [--kinds float,int8] [--beside TREE] [--target PLATFORM] [model ...]
        (default: every model, float and int8, one at a time)

``--beside TREE`` builds every model also with the toolkit of another
checkout (its own ``qelv`` package, library included; the build script is
this one), one build after the other in the same run, and reports both
trees' figures and the SHA-256 of the written files side by side, and
whether the two handed the compiler the same model (the saved ``.onnx``,
what the Python stages made): the way to set a change beside the tree it
started from.

Model names: the light models' file names without "light_" and ".onnx"
(resnet50, densenet121, ...), torch_cnn, torch_resnet, torch_lstm,
torch_transformer, example (the bundled example, examples/tiny_cnn), and
trained_<light model> (resnet50 ...: the light model with random
initializers in place of its ConstantOfShape weights, as a trained file
holds its weights).
"""

import argparse
import gc
import hashlib
import json
import logging
import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_support import peak_rss_mb, reset_peak_rss  # noqa: E402
from qelv.api.script_args import unknown_words  # noqa: E402

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")
LIGHT_MODELS = ["resnet50", "densenet121", "inception_v1", "inception_v2", "shufflenet", "squeezenet", "vgg19",
                "bvlc_alexnet", "zfnet512"]
TORCH_MODELS = ["torch_cnn", "torch_resnet", "torch_lstm", "torch_transformer"]


def model_file(name, workdir):
    if name == "example":
        return os.path.join(HERE, "..", "examples", "tiny_cnn", "tiny_cnn.onnx")
    if name.startswith("torch_"):
        sys.path.insert(0, os.path.join(HERE, "..", "tests"))
        from test_road import export

        path = os.path.join(workdir, name + ".onnx")
        export(name[len("torch_"):], path)
        return path
    if name.startswith("trained_"):
        # A light model as a trained file holds it: its ConstantOfShape
        # weights are random initializers (bench_interpreter's form). The
        # parent makes the file (run_child), so the build's process never
        # held the arrays.
        path = os.path.join(workdir, name + ".onnx")
        if os.path.exists(path):
            return path

        sys.path.insert(0, HERE)
        from bench_interpreter import with_random_weights

        m = onnx.load(os.path.join(LIGHT, "light_%s.onnx" % name[len("trained_"):]))
        m = with_random_weights(m, np.random.default_rng(0))
        onnx.save(m, path)
        return path
    return os.path.join(LIGHT, "light_%s.onnx" % name)


def one_build(name, quantise, workdir, target="zq1530"):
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
    weights = _weight_bytes(m)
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
    # What the benchmark itself held to make the model file and count its
    # weights is not the build's: drop it and start the peak from here. The
    # input's record is a part of the model: held, it would keep the whole
    # message (every weight) alive through the build.
    del m, x
    gc.collect()
    reset_peak_rss()

    import qelv

    record = {"model": name, "kind": "int8" if quantise else "float", "weight_bytes": weights,
              "toolkit": os.path.dirname(os.path.dirname(os.path.abspath(qelv.__file__)))}
    q = QELV(verbose=False)
    handler = Keep(logging.ERROR)
    QELVLog.logger.addHandler(handler)
    try:
        c = shape[1] if len(shape) >= 2 else 1
        q.config(target_platform=target, mean_values=[[0] * c], std_values=[[1] * c])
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
            # The user's script ends here. The check below reads the file back
            # beside the session's graph IR, which no user step does: it is
            # left out of the build's peak.
            record["peak_mb"] = peak_rss_mb()
            data = open(out, "rb").read()
            record["bytes"] = len(data)
            record["reader_ok"] = bool(_model.load(data, check_platform=False)["ok"])
            record["cpu_ops"] = len(q.qelv_base.cpu_operators or [])
            # The model handed to the compiler: what the Python stages made.
            record["onnx_sha256"] = _file_sha256(q.qelv_base.ir_model_path)
        record["status"] = status
    finally:
        QELVLog.logger.removeHandler(handler)
        q.release()
    reasons = [e.split("qelvc: ", 1)[1] for e in errors if "qelvc: " in e] or errors
    record["reason"] = reasons[0] if status != 0 and reasons else ""
    record.setdefault("peak_mb", peak_rss_mb())
    record["modules"] = [k for k, v in list(sys.modules.items()) if k != "__main__" and v is not None]
    print("RECORD " + json.dumps(record), flush=True)


def _weight_bytes(model):
    """The bytes of the model's initializers and of the tensors its
    ConstantOfShape nodes make of constant shapes (the light models' way of
    holding their weights)."""
    from onnx import helper, numpy_helper

    inits = {t.name: t for t in model.graph.initializer}
    total = sum(int(np.prod(t.dims)) * helper.tensor_dtype_to_np_dtype(t.data_type).itemsize
                for t in inits.values() if t.data_type != onnx.TensorProto.STRING)
    for node in model.graph.node:
        if node.op_type == "ConstantOfShape" and node.input and node.input[0] in inits:
            value = [a.t for a in node.attribute if a.name == "value"]
            code = value[0].data_type if value else onnx.TensorProto.FLOAT
            n = int(np.prod(numpy_helper.to_array(inits[node.input[0]])))
            total += n * helper.tensor_dtype_to_np_dtype(code).itemsize
    return total


def import_base(modules):
    """Runs in a child: imports ``modules`` in their order and prints the
    highest resident size in MiB."""
    import importlib

    for name in modules:
        try:
            importlib.import_module(name)
        except Exception:
            pass  # a module that only imports in its parent's context
    print("BASE %.1f" % peak_rss_mb(), flush=True)


def _base_mb(modules, env, work):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--base"], input="\n".join(modules),
                          cwd=work, env=env, capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        if line.startswith("BASE "):
            return float(line.split()[1])
    return None


def _file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(16 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def run_child(name, quantise, tree=None, target="zq1530"):
    """One build in a fresh process, with this checkout's toolkit or with
    that of the checkout ``tree`` (the build script is this one either way);
    its record, with the SHA-256 of the written file and the tree's label."""
    root = os.path.abspath(tree) if tree else os.path.normpath(os.path.join(HERE, ".."))
    script = os.path.abspath(__file__)
    kind = "int8" if quantise else "float"
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
        if name.startswith("trained_"):
            model_file(name, work)
        start = time.perf_counter()
        proc = subprocess.run([sys.executable, script, "--child", name, str(int(quantise)), work, target],
                              cwd=work, env=env, capture_output=True, text=True)
        wall = time.perf_counter() - start
        out = os.path.join(work, "%s_%s.qelv" % (name, kind))
        sha = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
        label = "beside" if tree else "this"
        record = None
        for line in proc.stdout.splitlines():
            if line.startswith("RECORD "):
                record = json.loads(line[len("RECORD "):])
                record["base_mb"] = _base_mb(record.pop("modules", []), env, work)
    if record is not None:
        record.update(wall_s=wall, tree=label, sha256=sha)
        if os.path.realpath(record.get("toolkit", root)) != os.path.realpath(root):
            # Another checkout came first on the path: not a figure of this tree.
            record.update(status=-1, reason="the build ran the toolkit in " + record["toolkit"])
        return record
    tail = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
    return {"model": name, "kind": kind, "status": proc.returncode, "wall_s": wall, "tree": label,
            "reason": "the process ended: " + tail}


def _tree(r):
    return r.get("tree", "this")


def _times_weights(mib, r):
    weights = r.get("weight_bytes")
    return "%.2fx" % (mib * (1 << 20) / weights) if mib is not None and weights else "-"


def report(records):
    """One line per build; the memory columns are MiB (VmHWM / 1024) and
    multiples of the model's weight bytes: the peak, the base of a process
    that imported what the build imported, and the peak above that base."""
    head = "{:18} {:6} {:6} {:>8} {:>9} {:>10} {:>9} {:>9} {:>9} {:>9} {:>9} {:>12} {:>5} {:>16}  {}"
    print(head.format("model", "build", "tree", "load (s)", "build (s)", "compile (s)", "weights", "peak (MB)",
                      "x weights", "base (MB)", "above x", "file (bytes)", "cpu", "file sha256", "result"))
    for r in records:
        compile_s = dict(r.get("stages") or []).get("compile")
        ok = r.get("status") == 0 and r.get("reader_ok")
        peak, base = r.get("peak_mb"), r.get("base_mb")
        print(head.format(
            r["model"], r["kind"], _tree(r), "%.1f" % r["load_s"] if "load_s" in r else "-",
            "%.1f" % r["build_s"] if "build_s" in r else "-", "%.1f" % compile_s if compile_s is not None else "-",
            "%.1f" % (r["weight_bytes"] / (1 << 20)) if r.get("weight_bytes") else "-",
            "%.0f" % peak if peak is not None else "-", _times_weights(peak, r),
            "%.0f" % base if base is not None else "-",
            _times_weights(peak - base if peak is not None and base is not None else None, r),
            r.get("bytes", "-"), r.get("cpu_ops", "-"),
            (r.get("sha256") or "-")[:16], "converts" if ok else "fails: " + r.get("reason", "")[:160]))
    pairs = {}
    for r in records:
        pairs.setdefault((r["model"], r["kind"]), {})[_tree(r)] = (r.get("sha256"), r.get("onnx_sha256"))
    for (model, kind), shas in pairs.items():
        if len(shas) != 2:
            continue
        files, models = zip(*shas.values())
        if None not in files:
            print("{} {}: the two trees wrote {} files".format(
                model, kind, "identical" if len(set(files)) == 1 else "DIFFERENT"))
        if None not in models:
            print("{} {}: the two trees handed the compiler {} models".format(
                model, kind, "identical" if len(set(models)) == 1 else "DIFFERENT"))


def report_stages(records):
    """The build time of each record split by stage, one column per stage."""
    stages = list(dict.fromkeys(s for r in records for s, _ in r.get("stages") or []))
    print("{:18} {:6} {:6} {:>9}".format("model", "build", "tree", "build (s)")
          + "".join(" {:>14}".format(s) for s in stages))
    for r in records:
        times = dict(r.get("stages") or [])
        print("{:18} {:6} {:6} {:>9}".format(r["model"], r["kind"], _tree(r),
                                             "%.1f" % r["build_s"] if "build_s" in r else "-")
              + "".join(" {:>14}".format("%.1f" % times[s] if s in times else "-") for s in stages))


def builds(names, kinds=(False, True), jobs=1, beside=None, target="zq1530"):
    """One record per model and kind (float, int8), each built in a fresh
    process; with ``beside`` (another checkout) a second record per build
    from that tree, right after this tree's."""
    trees = [None] + ([beside] if beside else [])
    with ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda job: run_child(*job, target=target),
                             [(n, q, t) for n in names for q in kinds for t in trees]))


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", type=int, default=1, help="builds at a time")
    parser.add_argument("--kinds", default="float,int8", help="builds to run: float, int8 or both")
    parser.add_argument("--beside", help="another checkout whose builds are set beside this tree's")
    parser.add_argument("--target", default="zq1530", help="the target platform of every build")
    parser.add_argument("models", nargs="*")
    args = parser.parse_args(argv)
    unknown_words(parser, args.models, LIGHT_MODELS + TORCH_MODELS)
    names = args.models or LIGHT_MODELS + TORCH_MODELS
    kinds = []
    for k in args.kinds.split(","):
        if k not in ("float", "int8"):
            parser.error("--kinds takes float and int8, not {!r}".format(k))
        kinds.append(k == "int8")
    if args.beside and not os.path.isfile(os.path.join(args.beside, "qelv", "__init__.py")):
        parser.error("--beside {} is not a checkout of the toolkit".format(args.beside))
    print("{} builds on {} cores ({} at a time)".format(args.target, len(os.sched_getaffinity(0)), args.j))
    records = builds(names, kinds=tuple(kinds), jobs=args.j, beside=args.beside, target=args.target)
    report(records)
    print()
    report_stages(records)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        one_build(sys.argv[2], sys.argv[3] == "1", sys.argv[4], *sys.argv[5:6])
    elif len(sys.argv) > 1 and sys.argv[1] == "--base":
        import_base(sys.stdin.read().split())
    else:
        main(sys.argv[1:])
