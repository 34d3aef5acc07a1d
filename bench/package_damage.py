"""Damaged and joined packages: the int8 build of examples/tiny_cnn on each
chip, written as a ``.qelvir``, then loaded in a session that holds the
next chip's package after each of these changes:

  joined   every entry of another build (the first of these whose entry
           differs: the same chip's build of a batch of 2, its build of other
           means and stds, the next chip's build);
  edited   every entry edited and each digest removed (the table ``EDITS``
           of tests/test_package_settings.py);
  records  the record of the model's input, in the package's records and in
           the quantiser parameters' copy, of every wrong type (``RECORDS``);
  older    the package as an older format writes it (no ``package_format``,
           ``toolkit_version`` or ``digests``).

Outcomes: ``refused`` (-1, one error line, the session as it was),
``changed`` (refused, but the session no longer holds what it held),
``lines`` (refused with no error line or several), ``loaded`` (0, and both
host runs compute the build's outputs bit for bit), ``differs`` (0, and a
host run computes otherwise or fails). A row of ``joined`` whose entry the
two builds share, or an edit that the package has no entry for, is ``n/a``.
Prints the CPU, its SIMD forms and one row per chip and kind.

    taskset -c 2-5 python bench/package_damage.py [--chips zq1410,...]
"""

import argparse
import collections
import copy
import logging
import os
import pickle
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
DEMO = os.path.join(ROOT, "examples", "tiny_cnn")
CHIPS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]
KINDS = ["joined", "edited", "records", "older"]
OUTCOMES = ["refused", "changed", "lines", "loaded", "differs", "n/a"]


class _Errors(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def _build(chip, d, batch=-1, norm=127.5):
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=chip, mean_values=[[norm] * 3], std_values=[[norm] * 3]) == 0
        assert q.load_onnx(os.path.join(DEMO, "tiny_cnn.onnx")) == 0
        assert q.build(do_quantization=True, dataset=os.path.join(DEMO, "dataset.txt"), expand_batch_size=batch) == 0
        path = os.path.join(d, "{}-{}-{}.qelvir".format(chip, batch, norm))
        assert q.export_qelv(path) == 0
        return path, _runs(q)
    finally:
        q.release()


def _runs(q):
    x = np.random.default_rng(4).integers(0, 256, (1, 32, 32, 3)).astype(np.float32)
    outputs = []
    for target in (None, "compiler"):
        try:
            got = q.inference([x], data_format="nhwc") if q.init_runtime(target=target) == 0 else None
        except Exception:
            # A record that the load took and a host run cannot use.
            got = None
        if got is None:
            return None
        outputs.extend(np.asarray(o) for o in got)
    return outputs


def _read(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def _cases(package, others):
    """(kind, name, the changed package or None) of every case."""
    from test_package_settings import _ENTRIES, EDITS, RECORDS

    for entry in _ENTRIES:
        source = next((p for p in others if entry in p and pickle.dumps(p[entry]) != pickle.dumps(
            package.get(entry))), None)
        changed = None
        if source is not None:
            changed = dict(package)
            changed[entry] = source[entry]
        yield "joined", entry, changed
    for name, edit, _ in EDITS:
        changed = copy.deepcopy(package)
        try:
            edit(changed)
        except (KeyError, TypeError):
            changed = None
        yield "edited", name, changed
    for where in ("inputs_meta", "quantizer.param"):
        for record, value, _ in RECORDS:
            changed = copy.deepcopy(package)
            changed["quantizer.param"]["inputs_meta"] = copy.deepcopy(changed["inputs_meta"])
            meta = changed["inputs_meta"] if where == "inputs_meta" else changed["quantizer.param"]["inputs_meta"]
            attrs = meta["attrs"]
            name = next(n for n, a in attrs.items() if not a["is_output"])
            if record == "name":
                attrs[value] = attrs.pop(name)
            else:
                attrs[name][record] = value
            yield "records", "{} {}={!r}".format(where, record, value), changed
    changed = dict(package)
    for name in ("package_format", "toolkit_version", "digests"):
        changed.pop(name, None)
    yield "older", "older", changed


def _outcome(held_path, path, want, errors):
    from qelv import QELV
    from test_package_settings import _held_state

    q = QELV(verbose=False)
    try:
        assert q.load_qelv(held_path) == 0
        before = _held_state(q.qelv_base)
        errors.lines.clear()
        try:
            status = q.load_qelv(path)
        except Exception:
            status = None
        if status == 0:
            got = _runs(q)
            same = got is not None and len(got) == len(want) and all(np.array_equal(a, b) for a, b in zip(got, want))
            return "loaded" if same else "differs", errors.lines[:1]
        if len(errors.lines) != 1 or status is None:
            return "lines", errors.lines[:2]
        return ("refused" if _held_state(q.qelv_base) == before else "changed"), errors.lines
    finally:
        q.release()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--chips", default=",".join(CHIPS))
    parser.add_argument("--show", action="store_true", help="print each case's outcome and line")
    args = parser.parse_args()
    from bench_support import simd_report

    print("CPU affinity: {} CPUs; {}".format(len(os.sched_getaffinity(0)), "; ".join(simd_report())))
    chips = args.chips.split(",")
    errors = _Errors()
    logging.getLogger("qelvLogger").addHandler(errors)
    counts = collections.OrderedDict()
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as d:
        built = {chip: _build(chip, d) for chip in chips}
        for k, chip in enumerate(chips):
            held = chips[(k + 1) % len(chips)]
            path, want = built[chip]
            others = [_read(_build(chip, d, 2)[0]), _read(_build(chip, d, norm=64.0)[0]), _read(built[held][0])]
            for kind, name, changed in _cases(_read(path), others):
                if changed is None:
                    outcome, lines = "n/a", []
                else:
                    case = os.path.join(d, "case.qelvir")
                    with open(case, "wb") as f:
                        pickle.dump(changed, f)
                    outcome, lines = _outcome(built[held][0], case, want, errors)
                counts.setdefault((chip, kind), collections.Counter())[outcome] += 1
                if args.show:
                    print("  {} {} {}: {} {}".format(chip, kind, name, outcome, lines[:1]))
    print("{:8} {:8} ".format("chip", "kind") + " ".join("{:>8}".format(o) for o in OUTCOMES))
    total = collections.Counter()
    for (chip, kind), counter in counts.items():
        total.update(counter)
        print("{:8} {:8} ".format(chip, kind) + " ".join("{:8d}".format(counter[o]) for o in OUTCOMES))
    print("{:17} ".format("all") + " ".join("{:8d}".format(total[o]) for o in OUTCOMES))
    print("{:.0f} s".format(time.perf_counter() - start))


if __name__ == "__main__":
    main()
