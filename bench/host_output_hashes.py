"""Hashes of the host outputs of the models of bench_host_inference.py (the
small networks, the light set, the bundled example and, when the hub can be
reached, timm/resnet18.a1_in1k, MiniLM and the whisper-tiny encoder), float and int8 builds for zq1530, on the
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

The native kernels come in SIMD forms (AVX-512, AVX2, scalar) that give the
same bits. --forms runs every output once under each form named, each in a
child process with QELV_SIMD set to it, and says whether the hashes agree
(status 1 where they do not); a form this CPU lacks is reported as not run:

    taskset -c 5 python bench/host_output_hashes.py --forms avx512,avx2,scalar [model ...]

With --save or --compare as well, the highest form run is saved or compared.

Each model also runs on two copies of its input that hold the values whose
bits the forms could take apart: "/nan-inputs" with NaNs of many payloads
and both signs, infinities, signed zeros and denormals among its values
(NaNs reach most outputs), and "/tiny-inputs" with denormals and signed
zeros alone (the outputs stay finite).
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_host_inference import builds, cases, layout_of  # noqa: E402
from bench_support import load_libqelvc, simd_forms, simd_report  # noqa: E402

# The SIMD forms, highest first.
FORMS = ("avx512", "avx2", "scalar")


def digest(out):
    h = hashlib.sha256()
    for a in out:
        a = np.ascontiguousarray(a)
        h.update(str(a.dtype).encode())
        h.update(str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:16]


def special_inputs(x):
    """{suffix: a copy of the float input x} holding NaNs of many payloads
    (quiet and signalling, both signs), infinities, signed zeros and
    denormals ("nan-inputs"), or denormals and signed zeros alone
    ("tiny-inputs"), spread over the whole tensor."""
    flat = np.ascontiguousarray(x, np.float32).ravel()
    at = np.arange(flat.size)
    rng = np.random.default_rng(flat.size)
    sign = np.where(at % 2 == 1, np.uint32(0x80000000), np.uint32(0))
    denormal = (rng.integers(1, 1 << 23, flat.size).astype(np.uint32) >> (at % 3 * 7).astype(np.uint32)) | sign
    zero = sign
    tiny = flat.view(np.uint32).copy()
    tiny[at % 5 == 1] = np.maximum(denormal[at % 5 == 1] & 0x807FFFFF, 1)
    tiny[at % 17 == 4] = zero[at % 17 == 4]
    nan = tiny.copy()
    payload = rng.integers(1, 1 << 22, flat.size).astype(np.uint32)
    quiet = np.where(at % 3 == 0, np.uint32(0x400000), np.uint32(0))
    picked = at % 29 == 17
    nan[picked] = (sign | np.uint32(0x7F800000) | quiet | payload)[picked]
    nan[at % 97 == 50] = (sign | np.uint32(0x7F800000))[at % 97 == 50]  # infinities
    return {"nan-inputs": nan.view(np.float32).reshape(x.shape).astype(x.dtype),
            "tiny-inputs": tiny.view(np.float32).reshape(x.shape).astype(x.dtype)}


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
                q.init_runtime(target=target)
                for suffix, fed in [("", x)] + ([("/" + k, v) for k, v in special_inputs(x).items()]
                                                if np.issubdtype(x.dtype, np.floating) else []):
                    key = "{}/{}/{}{}".format(name, kind, target or "simulator", suffix)
                    # the first call and the later ones give the same bits (the
                    # third runs on the weight blocks that the second kept)
                    outs = [q.inference([fed], layout_of(fed)) for _ in range(3)]
                    if any(o is None for o in outs):
                        found[key] = "no result"
                    else:
                        first, *later = (digest(o) for o in outs)
                        found[key] = first if all(d == first for d in later) else "calls differ: {} {}".format(
                            first, " ".join(later))
                    print("{:<44} {}".format(key, found[key]), flush=True)
    return found


def parse_forms(text):
    """The forms of a --forms list, in the order given (an unknown name is
    refused with the accepted ones)."""
    forms = [f.strip().lower() for f in text.split(",") if f.strip()]
    unknown = [f for f in forms if f not in FORMS]
    if unknown or not forms:
        raise argparse.ArgumentTypeError("unknown SIMD form(s) {}: use a comma-separated list of {}".format(
            ", ".join(unknown) or "(none given)", ", ".join(FORMS)))
    return list(dict.fromkeys(forms))


def cpu_forms():
    """The forms this CPU can run, highest first (libqelvc.cpu_simd_form)."""
    return list(FORMS[FORMS.index(load_libqelvc().cpu_simd_form()):])


def hashes_in_form(form, names):
    """(hashes, forms the libraries ran) of a child process run with
    QELV_SIMD=form; hashes is None, with the child's last output, when it
    failed."""
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "hashes.json")
        env = dict(os.environ, QELV_SIMD=form)
        env.pop("QELV_INTERPRETER_NO_AVX512", None)
        env.pop("QELV_VECMATH_NO_AVX512", None)
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child-out", out] + list(names),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write("".join("  [{}] {}\n".format(form, line) for line in done.stdout.splitlines()))
        if done.returncode != 0 or not os.path.exists(out):
            return None, done.stdout[-2000:]
        with open(out) as f:
            got = json.load(f)
        return got["hashes"], got["forms"]


def compare_forms(forms, names):
    """Runs every output under each of ``forms`` that this CPU has; prints
    one row per output and whether the forms agree. Returns (hashes of the
    highest form run or None, whether they all agree)."""
    have = cpu_forms()
    runs, ran = {}, {}
    for form in forms:
        if form not in have:
            print("form {}: not run (this CPU has no {} form; it has {})".format(form, form, ", ".join(have)))
            continue
        print("form {}: running in a child process with QELV_SIMD={}".format(form, form), flush=True)
        got, libraries = hashes_in_form(form, names)
        if got is None:
            print("form {}: the child failed:\n{}".format(form, libraries))
            return None, False
        runs[form], ran[form] = got, libraries
    if not runs:
        print("no form of {} was run on this CPU".format(", ".join(forms)))
        return None, False
    order = [f for f in forms if f in runs]
    for form in order:
        print("form {}: {}".format(form, ", ".join("{} ran {}".format(k, v) for k, v in ran[form].items())))
    keys = sorted(set().union(*(set(r) for r in runs.values())))
    print("{:<44} {}  agree".format("output", "  ".join("{:<16}".format(f) for f in order)))
    differ = []
    for key in keys:
        row = [runs[f].get(key, "missing") for f in order]
        same = all(v == row[0] for v in row)
        if not same:
            differ.append(key)
        print("{:<44} {}  {}".format(key, "  ".join("{:<16}".format(v) for v in row), "yes" if same else "NO"))
    print("{} of {} outputs give the same hashes under {}".format(len(keys) - len(differ), len(keys),
                                                                 ", ".join(order)))
    return runs[order[0]], not differ


def main():
    parser = argparse.ArgumentParser()
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--save")
    group.add_argument("--compare")
    group.add_argument("--child-out", help=argparse.SUPPRESS)
    parser.add_argument("--forms", type=parse_forms,
                        help="comma-separated SIMD forms ({}), each run in a child process".format(",".join(FORMS)))
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    if not (args.save or args.compare or args.child_out or args.forms):
        parser.error("give --save, --compare or --forms")
    load_libqelvc()
    if args.child_out:
        found = hashes(args.names)
        with open(args.child_out, "w") as f:
            json.dump({"hashes": found, "forms": simd_forms()}, f)
        return 0
    for line in simd_report():
        print(line)
    if args.forms:
        found, agree = compare_forms(args.forms, args.names)
        if found is None:
            return 1
        if not (args.save or args.compare):
            return 0 if agree else 1
    else:
        agree = True
        found = hashes(args.names)
    if args.save:
        with open(args.save, "w") as f:
            json.dump(found, f, indent=1, sort_keys=True)
        print("{} outputs saved to {}".format(len(found), args.save))
        return 0 if agree else 1
    with open(args.compare) as f:
        saved = json.load(f)
    differ = sorted(k for k in saved if found.get(k) != saved[k])
    for k in differ:
        print("DIFFERS {}: saved {}, now {}".format(k, saved[k], found.get(k, "missing")))
    extra = sorted(set(found) - set(saved))
    for k in extra:
        print("new (not in the saved file) {}: {}".format(k, found[k]))
    print("{} of {} outputs identical".format(len(saved) - len(differ), len(saved)))
    return 1 if differ or not agree else 0


if __name__ == "__main__":
    sys.exit(main())
