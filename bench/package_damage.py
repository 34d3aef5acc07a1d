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
           ``toolkit_version`` or ``digests``);

and hybrid step 2 of the chip's hybrid step 1 files, run in such a session:

  h-joined every entry of the .data file, and the .model, of another step 1
           (as above: batch of 2, other means and stds, the next chip; then
           the chip's step 1 of tiny_cnn with its first weight + 1.0);
  h-edited every entry of the .data file edited and each digest removed
           (the table ``DATA_EDITS`` of tests/test_hybrid_steps.py);
  h-records the input's record of every wrong type, as above;
  h-older  the .data file as an older format writes it (no ``model_digest``,
           ``package_format``, ``toolkit_version`` or ``digests``).

Outcomes: ``refused`` (-1, one error line, the session as it was),
``changed`` (refused, but the session no longer holds what it held),
``lines`` (refused with no error line or several), ``loaded`` (0, and both
host runs compute the build's outputs bit for bit), ``differs`` (0, and a
host run computes otherwise or fails; for hybrid step 2: its outputs are
those of step 2 of the intact files). A row of ``joined`` whose entry the
two builds share, or an edit that the package has no entry for, is ``n/a``.
Prints the CPU, its SIMD forms and one row per chip and kind.

    taskset -c 2-5 python bench/package_damage.py [--chips zq1410,...]
"""

import argparse
import collections
import copy
import functools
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
KINDS = ["joined", "edited", "records", "older", "h-joined", "h-edited", "h-records", "h-older"]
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


@functools.lru_cache(maxsize=None)
def _step1(chip, d, batch=-1, norm=127.5, model=None):
    """Hybrid step 1 of examples/tiny_cnn (or of ``model``, a model of its
    inputs) into a folder of its own: the stem of its three files."""
    from qelv import QELV

    folder = os.path.join(d, "h-{}-{}-{}{}".format(chip, batch, norm, "" if model is None else "-other"))
    os.mkdir(folder)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=chip, mean_values=[[norm] * 3], std_values=[[norm] * 3]) == 0
        assert q.load_onnx(model or os.path.join(DEMO, "tiny_cnn.onnx")) == 0
        assert q.hybrid_quantization_step1(os.path.join(DEMO, "dataset.txt"), expand_batch_size=batch,
                                           output_path=folder) == 0
    finally:
        q.release()
    return os.path.join(folder, os.path.splitext(os.path.basename(model or "tiny_cnn"))[0])


def _weight_plus_one(d):
    """examples/tiny_cnn with its first weight + 1.0, written in ``d``: another
    model of the same inputs, whose refined model step 1 writes otherwise."""
    import onnx
    from onnx import numpy_helper

    model = onnx.load(os.path.join(DEMO, "tiny_cnn.onnx"))
    weight = model.graph.initializer[0]
    values = numpy_helper.to_array(weight)
    weight.CopyFrom(numpy_helper.from_array((values + 1).astype(values.dtype), weight.name))
    path = os.path.join(d, "tiny_cnn_plus.onnx")
    onnx.save(model, path)
    return path


def _step2(stem, model=None, data=None):
    """Step 2 of the files of ``stem`` (``model`` and ``data`` in place of
    its own), as a call on a session."""
    return lambda q: q.hybrid_quantization_step2(model or stem + ".model", data or stem + ".data",
                                                 stem + ".quantization.cfg")


def _step2_runs(stem):
    from qelv import QELV

    q = QELV(verbose=False)
    try:
        assert _step2(stem)(q) == 0
        return _runs(q)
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
    from test_package_settings import _ENTRIES, EDITS

    for entry in _ENTRIES:
        yield "joined", entry, _joined(package, entry, others)
    for name, edit, _ in EDITS:
        yield "edited", name, _edited(package, edit)
    for case in _record_cases(package, "records"):
        yield case
    changed = dict(package)
    for name in ("package_format", "toolkit_version", "digests"):
        changed.pop(name, None)
    yield "older", "older", changed


def _joined(state, entry, others):
    """``state`` with its ``entry`` of the first of ``others`` whose entry
    differs, or None where they all hold it the same."""
    source = next((p for p in others if entry in p and pickle.dumps(p[entry]) != pickle.dumps(state.get(entry))),
                  None)
    if source is None:
        return None
    changed = dict(state)
    changed[entry] = source[entry]
    return changed


def _edited(state, edit):
    """A copy of ``state`` that ``edit`` changed, or None where it has no
    entry for the edit."""
    changed = copy.deepcopy(state)
    try:
        edit(changed)
    except (KeyError, TypeError):
        return None
    return changed


def _record_cases(state, kind):
    """(kind, name, ``state`` changed) for the input's record of every wrong
    type, in the records and in the quantiser parameters' copy."""
    from test_package_settings import RECORDS

    for where in ("inputs_meta", "quantizer.param"):
        for record, value, _ in RECORDS:
            changed = copy.deepcopy(state)
            changed["quantizer.param"]["inputs_meta"] = copy.deepcopy(changed["inputs_meta"])
            meta = changed["inputs_meta"] if where == "inputs_meta" else changed["quantizer.param"]["inputs_meta"]
            attrs = meta["attrs"]
            name = next(n for n, a in attrs.items() if not a["is_output"])
            if record == "name":
                attrs[value] = attrs.pop(name)
            else:
                attrs[name][record] = value
            yield kind, "{} {}={!r}".format(where, record, value), changed


def _data_cases(stem, others):
    """(kind, name, the changed .data or None, the .model) of every case of
    step 1's files at ``stem``; ``others``: the stems of other step 1s."""
    from test_hybrid_steps import DATA_EDITS

    data, model = _read(stem + ".data"), stem + ".model"
    for entry in list(data) + [".model"]:
        if entry == ".model":
            with open(model, "rb") as f:
                own = f.read()
            source = next((o + ".model" for o in others if open(o + ".model", "rb").read() != own), None)
            yield "h-joined", entry, (None if source is None else data), source
            continue
        yield "h-joined", entry, _joined(data, entry, [_read(o + ".data") for o in others]), model
    for name, edit, message in DATA_EDITS:
        yield ("h-older" if message is None else "h-edited"), name, _edited(data, edit), model
    for kind, name, changed in _record_cases(data, "h-records"):
        yield kind, name, changed, model


def _outcome(held_path, act, want, errors):
    """The outcome of ``act`` (a call on a session, its status) in a session
    that holds the package at ``held_path``."""
    from qelv import QELV
    from test_package_settings import _held_state

    q = QELV(verbose=False)
    try:
        assert q.load_qelv(held_path) == 0
        before = _held_state(q.qelv_base)
        errors.lines.clear()
        try:
            status = act(q)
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


def _case_outcome(changed, case, held_path, act, want, errors):
    """The outcome and error lines of the ``changed`` state written at
    ``case`` and taken by ``act(case)`` (see ``_outcome``); n/a for None."""
    if changed is None:
        return "n/a", []
    with open(case, "wb") as f:
        pickle.dump(changed, f)
    return _outcome(held_path, act(case), want, errors)


def _count(counts, chip, kind, name, outcome, lines, show):
    counts.setdefault((chip, kind), collections.Counter())[outcome] += 1
    if show:
        print("  {} {} {}: {} {}".format(chip, kind, name, outcome, lines[:1]))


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
                outcome, lines = _case_outcome(changed, os.path.join(d, "case.qelvir"), built[held][0],
                                               lambda case: lambda q: q.load_qelv(case), want, errors)
                _count(counts, chip, kind, name, outcome, lines, args.show)
            stem = _step1(chip, d)
            want = _step2_runs(stem)
            others = [_step1(chip, d, 2), _step1(chip, d, norm=64.0), _step1(held, d),
                      _step1(chip, d, model=_weight_plus_one(d))]
            for kind, name, changed, model in _data_cases(stem, others):
                outcome, lines = _case_outcome(changed, os.path.join(d, "case.data"), built[held][0],
                                               lambda case: _step2(stem, model, case), want, errors)
                _count(counts, chip, kind, name, outcome, lines, args.show)
    print("{:8} {:8} ".format("chip", "kind") + " ".join("{:>8}".format(o) for o in OUTCOMES))
    total = collections.Counter()
    for (chip, kind), counter in counts.items():
        total.update(counter)
        print("{:8} {:8} ".format(chip, kind) + " ".join("{:8d}".format(counter[o]) for o in OUTCOMES))
    print("{:17} ".format("all") + " ".join("{:8d}".format(total[o]) for o in OUTCOMES))
    print("{:.0f} s".format(time.perf_counter() - start))


if __name__ == "__main__":
    main()
