"""Compile time of a float model for zq1530 (CORVU v2) through libqelvc.build,
beside ONNX Runtime's session creation (graph optimisation and kernel
set-up) of the same model, and the compiled model's memory plan: the bytes
of its internal region (the end of the highest input, output or
intermediate tensor) over the peak of simultaneously live bytes, beside the
offline greedy-by-size placement of the same tensors.

Live ranges are read from the compiled model itself: a tensor lives from
the operator that writes it (the first operator for a model input) to the
last operator that reads it (the last operator for a model output), in the
compiled execution order, with the byte size the compiler gave it.

The default model is the onnx package's light ResNet-50
(onnx/backend/test/data/light/), its ConstantOfShape weights folded into
initializers first.

    python bench/bench_model_build.py [light model name ...] [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

import onnx
from onnx import helper

from bench_support import ROOT, light_model, light_models, load_libqelvc, ort_options, ort_session
from qelv.api.script_args import unknown_words
SCHEMA = os.path.join(ROOT, "compiler", "model", "schema", "qelv_model.fbs")


def load_lib():
    return load_libqelvc()


def compile_model(lib, model):
    config, norm, out = lib.Config(), lib.Normalize(), lib.Model()
    config.target, config.request_type = "CORVU v2", "float16"
    norm.channel_means, norm.channel_stds, norm.channel_orders = [[0, 0, 0]], [[1, 1, 1]], [[0, 1, 2]]
    out.onnx_model = model.SerializeToString()
    if lib.build(config, norm, out) != 0:
        raise RuntimeError("the compilation failed")
    return out.qelv_model


def table_json(data):
    import struct

    _, version, size = struct.unpack_from("<8sQQ", data, 0)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.bin")
        with open(path, "wb") as f:
            f.write(data[64:64 + size])
        subprocess.run(["flatc", "--json", "--strict-json", "--raw-binary", "-o", d, SCHEMA, "--", path],
                       check=True, capture_output=True)
        with open(os.path.join(d, "model.json")) as f:
            return json.load(f)


def memory_plan(doc):
    """(allocated, peak live, greedy) bytes of the internal tensors."""
    g = doc["Subgraphs"][0]
    tensors, ops = g["Tensors"], g["Operators"]
    last = len(ops) - 1
    ranges = {}
    for i, t in enumerate(tensors):
        if t.get("Category", 0) in (1, 2, 3) and t.get("Size", 0) > 0:
            ranges[i] = [0 if t["Category"] == 1 else None, last if t["Category"] == 2 else None]
    for k, op in enumerate(ops):
        for i in op.get("Outputs", []):
            if i in ranges and ranges[i][0] is None:
                ranges[i][0] = k
        for i in op.get("Inputs", []):
            if i in ranges:
                ranges[i][1] = max(ranges[i][1] or 0, k)
    for r in ranges.values():
        r[0] = 0 if r[0] is None else r[0]
        r[1] = r[0] if r[1] is None else max(r[1], r[0])
    size = {i: tensors[i]["Size"] for i in ranges}
    allocated = max((tensors[i].get("Offset", 0) + size[i] for i in ranges), default=0)
    live = [0] * len(ops)
    for i, (a, b) in ranges.items():
        for k in range(a, b + 1):
            live[k] += size[i]
    placed = []
    greedy = 0
    for i in sorted(ranges, key=lambda i: -size[i]):
        a, b = ranges[i]
        busy = sorted((o, o + size[j]) for j, o in placed if not (ranges[j][1] < a or b < ranges[j][0]))
        offset = 0
        for lo, hi in busy:
            if offset + size[i] <= lo:
                break
            offset = max(offset, (hi + 63) // 64 * 64)
        placed.append((i, offset))
        greedy = max(greedy, offset + size[i])
    return allocated, max(live, default=0), greedy


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("models", nargs="*", default=["light_resnet50.onnx"])
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    unknown_words(ap, args.models, [os.path.basename(p) for p in light_models()])
    lib = load_lib()
    options = ort_options()
    print("%-26s %12s %12s %14s %12s %10s %10s" % ("model", "compile s", "ort s", "allocated", "peak live",
                                                   "ours/peak", "greedy/peak"))
    for name in args.models:
        model = light_model(name)
        times, peers = [], []
        for _ in range(args.runs):
            t = time.perf_counter()
            compile_model(lib, model)
            times.append(time.perf_counter() - t)
            t = time.perf_counter()
            ort_session(model.SerializeToString(), options)
            peers.append(time.perf_counter() - t)
        slim = onnx.ModelProto()
        slim.CopyFrom(model)
        helper.set_model_props(slim, {"remove_weight": "true"})
        allocated, peak, greedy = memory_plan(table_json(compile_model(lib, slim)))
        print("%-26s %12.3f %12.3f %14d %12d %10.3f %10.3f" % (
            name, statistics.median(times), statistics.median(peers), allocated, peak,
            allocated / peak if peak else 0, greedy / peak if peak else 0))


if __name__ == "__main__":
    main()
