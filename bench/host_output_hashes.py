"""Hashes of the host outputs of the models of bench_host_inference.py (the
small networks, the light set, the bundled example and, when the hub can be
reached, timm/resnet18.a1_in1k), float and int8 builds for zq1530, on the
compiler's host simulation and on the quantisation simulator, with the same
inputs and calibration data as that benchmark.

A kernel or simulator change keeps every output bit for bit. Record the
hashes on the tree before the change and compare after it:

    taskset -c 5 python bench/host_output_hashes.py --save before.json [model ...]
    taskset -c 5 python bench/host_output_hashes.py --compare before.json [model ...]

Give the same model names to both runs: the random weights and inputs are
drawn in turn from one generator, so a subset draws other values. It exits
with status 1 when an output differs from the saved one, or one is
missing, and prints which.
"""

import argparse
import hashlib
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_host_inference import builds, cases  # noqa: E402
from bench_support import load_libqelvc  # noqa: E402


def digest(out):
    h = hashlib.sha256()
    for a in out:
        a = np.ascontiguousarray(a)
        h.update(str(a.dtype).encode())
        h.update(str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def hashes(names):
    rng = np.random.default_rng(0)
    found = {}
    for name, m, feeds, mean, std, dataset in cases(names, rng):
        if m is None:
            print("{}: left out: {}".format(name, feeds))
            continue
        (x,) = feeds.values()
        for kind, q in builds(m, x, mean, std, dataset):
            if q is None:
                found["{}/{}".format(name, kind)] = "build failed"
                continue
            for target in ("compiler", None):
                key = "{}/{}/{}".format(name, kind, target or "simulator")
                q.init_runtime(target=target)
                # the first call and the later ones give the same bits (the
                # third runs on the weight blocks that the second kept)
                outs = [q.inference([x], "nchw") for _ in range(3)]
                if any(o is None for o in outs):
                    found[key] = "no result"
                else:
                    first, *later = (digest(o) for o in outs)
                    found[key] = first if all(d == first for d in later) else "calls differ: {} {}".format(
                        first, " ".join(later))
                print("{:<32} {}".format(key, found[key]), flush=True)
    return found


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--save")
    group.add_argument("--compare")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    load_libqelvc()
    found = hashes(args.names)
    if args.save:
        with open(args.save, "w") as f:
            json.dump(found, f, indent=1, sort_keys=True)
        print("{} outputs saved to {}".format(len(found), args.save))
        return 0
    with open(args.compare) as f:
        saved = json.load(f)
    differ = sorted(k for k in saved if found.get(k) != saved[k])
    for k in differ:
        print("DIFFERS {}: saved {}, now {}".format(k, saved[k], found.get(k, "missing")))
    extra = sorted(set(found) - set(saved))
    for k in extra:
        print("new (not in the saved file) {}: {}".format(k, found[k]))
    print("{} of {} outputs identical".format(len(saved) - len(differ), len(saved)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
