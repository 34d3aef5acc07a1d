"""Mutated compiled model files and sealed models against their readers.

Seeds: the compiler's sample model from its serialiser (libqelvc must be
built) in containers of versions 2 and 1, a mini model written here (each
of which load_qelv takes as it stands), and a model sealed by modelseal
(when it is built). Each case flips, cuts or
inserts a few bytes of one seed and hands the result to

  load_qelv   ``QELVBase.load_qelv`` on the file (which reads the container,
              the model table through ``qelv.base.from_compiler.Model`` and
              the description);
  open        ``modelseal --open`` on a mutated sealed model (key from the
              run's own random key).

Outcomes: loaded / refused (load_qelv's 0 / -1; every other exception is an
"internal" failure), and for open the exit status (a sealed model that opens
after a change is a failure). The load_qelv cases run in worker processes of
``--batch`` cases each, so a crash or a hang (no answer within
``--timeout`` seconds) is seen and reported with the batch's seed.

It also times the model table reader beside the reader that flatc generates
from the same schema (the peer), reading Description and TargetPlatform of
the compiler's sample model.

    python bench/fuzz_model_readers.py [--cases N] [--seed S] [--open-cases M]

Exits with status 1 when any case crashed, hung, failed internally or opened
a changed sealed model.
"""

import argparse
import base64
import importlib.util
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))


def _container(table, version):
    offset = 24 if version <= 1 else 64
    head = (b"QELV\0\0\0\0" + struct.pack("<QQ", version, len(table))).ljust(offset, b"\0")
    return head + table + struct.pack("<Q", 2) + b"{}"


def _sample_model():
    from conftest import load_libqelvc

    lib = load_libqelvc()
    if lib is None or not hasattr(lib, "_model"):
        raise RuntimeError("the compiler library is not built (./setup.sh): its sample model is the seed")
    return lib._model.sample_model("CORVU v2")


def seeds():
    """Sound files, each of which load_qelv takes: the compiler's sample model
    (container version 2), its model table in a container of version 1, and
    a mini model of the blocks format."""
    sample = _sample_model()
    size, = struct.unpack_from("<Q", sample, 16)
    found = [sample, _container(sample[64:64 + size], 1)]
    desc = repr({"attrs": {"y": {"idx": 0, "shape": [1, 4], "is_output": True, "dtype": "float32"}},
                 "quant_tab": {"y": {"min": [-1.0], "max": [1.0], "scale": [0.01], "zero_point": [0]}}})
    text = base64.b64encode(json.dumps({"description": desc, "target_platform": "zv0710"}).encode())
    mini = struct.pack("<I", len(text)).ljust(64, b"\0") + text
    found.append((b"QELV\0\0\0\0" + struct.pack("<QQ", 4099, len(mini))).ljust(64, b"\0") + mini
                 + struct.pack("<Q", 2) + b"{}")
    return found


def mutate(data, rng):
    m = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        kind = rng.randrange(4)
        if kind == 0 and m:
            m[rng.randrange(len(m))] ^= rng.randint(1, 255)
        elif kind == 1:
            del m[rng.randrange(len(m) + 1):]
        elif kind == 2:
            at = rng.randrange(len(m) + 1)
            m[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
        elif len(m) >= 24:
            # A header field set to an edge value.
            at = rng.choice([8, 16, 64, 68])
            if at + 8 <= len(m):
                m[at:at + 8] = struct.pack("<Q", rng.choice([0, 1, 2, 4096, 4097, 4099, 2 ** 63, 2 ** 64 - 1]))
    return bytes(m)


def worker(seed, count):
    """Runs ``count`` load_qelv cases from ``seed``; prints the counts."""
    import logging

    from qelv.api.qelv_base import QELVBase
    from qelv.api.qelv_log import QELVLog

    QELVLog.logger.setLevel(logging.CRITICAL)
    rng = random.Random(seed)
    pool = seeds()
    counts = {"loaded": 0, "refused": 0, "internal": 0}
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        session = QELVBase(".", False)
        for i, data in enumerate(pool):
            # A seed that is refused as it stands would make every case a refusal.
            with open("m.qelv", "wb") as f:
                f.write(data)
            if session.load_qelv("m.qelv") != 0:
                raise RuntimeError("seed {} is refused as it stands".format(i))
        for _ in range(count):
            data = mutate(rng.choice(pool), rng)
            with open("m.qelv", "wb") as f:
                f.write(data)
            try:
                result = session.load_qelv("m.qelv")
                counts["loaded" if result == 0 else "refused"] += 1
            except Exception:
                counts["internal"] += 1
        session.release()
    print(json.dumps(counts))


def run_load_cases(cases, seed, batch, timeout):
    totals = {"loaded": 0, "refused": 0, "internal": 0, "crash": 0, "hang": 0}
    failures = []
    for b in range(0, cases, batch):
        n = min(batch, cases - b)
        batch_seed = seed * 1000003 + b
        try:
            done = subprocess.run([sys.executable, __file__, "--worker", str(batch_seed), str(n)],
                                  capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            totals["hang"] += n
            failures.append(("hang", batch_seed))
            continue
        if done.returncode != 0:
            totals["crash"] += n
            failures.append(("crash {}".format(done.returncode), batch_seed))
            continue
        counts = json.loads(done.stdout.strip().splitlines()[-1])
        for k, v in counts.items():
            totals[k] += v
        if counts["internal"]:
            failures.append(("internal {}".format(counts["internal"]), batch_seed))
    return totals, failures


def run_open_cases(cases, seed, timeout):
    from qelv.api.qelv_platform import get_modelseal_path

    tool = get_modelseal_path()
    if not tool or not os.access(tool, os.X_OK):
        return None, []
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELV_SEAL_")}
    env["QELV_SEAL_KEY"] = os.urandom(32).hex()
    statuses, failures = {}, []
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory() as d:
        plain, sealed, mutated, out = (os.path.join(d, n) for n in ("m.qelv", "s.qelv", "x", "o.qelv"))
        with open(plain, "wb") as f:
            f.write(seeds()[0])
        subprocess.run([tool, plain, sealed, "2"], env=env, capture_output=True, check=True)
        with open(sealed, "rb") as f:
            box = f.read()
        for case in range(cases):
            data = mutate(box, rng)
            if data == box:
                continue
            with open(mutated, "wb") as f:
                f.write(data)
            try:
                done = subprocess.run([tool, "--open", mutated, out], env=env, capture_output=True,
                                      timeout=timeout)
                status = done.returncode
            except subprocess.TimeoutExpired:
                status = "hang"
            statuses[status] = statuses.get(status, 0) + 1
            if status == 0 or status == "hang" or (isinstance(status, int) and status < 0):
                failures.append((status, case))
    return statuses, failures


def time_readers(rounds):
    """(ours, peer) seconds for ``rounds`` reads of Description and
    TargetPlatform; peer None without the generated reader."""
    from qelv.base.from_compiler.Model import Model

    data = _sample_model()
    buf = bytearray(data)
    generated = os.path.join(ROOT, "build", "compiler", "model", "generated", "python", "qelv", "base",
                             "from_compiler", "Model.py")
    readers = [Model]
    if os.path.exists(generated):
        spec = importlib.util.spec_from_file_location("generated_model_reader", generated)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        readers.append(module.Model)
    times = []
    for reader in readers:
        start = time.perf_counter()
        for _ in range(rounds):
            m = reader.GetRootAs(buf, 64)
            m.Description(), m.TargetPlatform(), m.SubgraphsLength()
        times.append(time.perf_counter() - start)
    return times[0], (times[1] if len(times) > 1 else None)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=20000)
    parser.add_argument("--open-cases", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1530)
    parser.add_argument("--batch", type=int, default=2000)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--read-rounds", type=int, default=20000)
    parser.add_argument("--worker", nargs=2, type=int, help=argparse.SUPPRESS)
    a = parser.parse_args(argv)
    if a.worker:
        worker(*a.worker)
        return 0
    start = time.perf_counter()
    totals, failures = run_load_cases(a.cases, a.seed, a.batch, a.timeout)
    load_seconds = time.perf_counter() - start
    print("load_qelv: {} cases in {:.1f} s ({:.0f}/s): {}".format(
        a.cases, load_seconds, a.cases / load_seconds, ", ".join("{} {}".format(k, v) for k, v in totals.items())))
    start = time.perf_counter()
    statuses, open_failures = run_open_cases(a.open_cases, a.seed, 10.0)
    if statuses is None:
        print("modelseal --open: not built, skipped")
    else:
        print("modelseal --open: {} cases in {:.1f} s: exit statuses {}".format(
            sum(statuses.values()), time.perf_counter() - start, dict(sorted(statuses.items(), key=str))))
    ours, peer = time_readers(a.read_rounds)
    line = "model table reader: {:.2f} us per root and three fields".format(1e6 * ours / a.read_rounds)
    if peer is not None:
        line += " (flatc's generated reader, unchecked: {:.2f} us)".format(1e6 * peer / a.read_rounds)
    print(line)
    for kind, where in failures + open_failures:
        print("FAILED: {} at {}".format(kind, where))
    return 1 if failures or open_failures else 0


if __name__ == "__main__":
    sys.exit(main())
