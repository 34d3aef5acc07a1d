"""Whether the two host runs of one build hold the same codes: the
compiler's CPU interpreter (``init_runtime(target="compiler")``) and the
quantisation simulator (``init_runtime()``), run on the same inputs.

Every tensor that both runs hold is compared code by code in the graph's
order: the compiled run's dump of its stored form (int8 and int16 codes,
float16 values) against the simulator's value of that tensor in the same
form (its codes by the tensor's table entry), from the conversion of each
graph input (which the compiled model's input operator holds) on. The first
tensor whose codes differ is where the runs part; what follows it inherits
the difference.

    python bench/host_agreement.py [--platform zv0710] [--samples N] NETWORK [NETWORK ...]
    python bench/host_agreement.py --onnx model.onnx --dataset list.txt [--platform P] [--input x.npy ...]

NETWORK: a network of bench_real_models (distilbert, minilm, vit, bert-base,
...), of hub_mobile (mobilenetv2, ..., and with QELV_TIMM_PYTHON
"mobilenetv3-small" and "regnety-200mf"), "distilbert-sst2" and "bert-ner"
(64 tokens of bench_int8_fidelity's sentences, 32 of them calibrating), or a
light model ("light-squeezenet", ..., "light-small_cnn"). Each is built int8 for each platform named
(comma-separated) and checked on its first held-out sample (``--samples``:
more of them). The run prints one line per network and chip: "same codes",
or the first differing tensor (its name, the operator that writes it, how
many codes differ of how many, by how many steps at most) and how many of
the compared tensors differ. It exits with 1 where a network's runs part.

``compare_host_runs`` is the check itself, for a built session.
"""

import argparse
import contextlib
import os
import re
import shutil
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

_DUMP = re.compile(r"^(\d+)_([A-Za-z0-9;]+)_(.*)_shape((?:_\d+)*)_([a-z0-9]+)\.npy$")
_CODES = ("int8", "int16", "uint8", "uint16")
_STORED = _CODES + ("float16",)


def _compiled_dumps(base, inputs, data_format, work):
    """({dump name: (operator type, stored array)}, {graph input's dump name:
    (operator type, its converted codes)}, the run's outputs) of one
    compiled run with every operator's output dumped in its stored form
    (the last dump of a name wins: a tensor handed on unchanged keeps its
    codes). The input operator dumps a graph input as it converted it, under
    the input's own name."""
    from qelv.api.qelv_utils import environment_set

    base._compiler_dump_to = work
    try:
        with environment_set("QELV_DUMP_QUANT", "1"):
            if base.init_runtime(target="compiler", target_sub_class=None, device_id=None, perf_debug=False,
                                 eval_mem=False, async_mode=False, core_mask=0) != 0:
                raise RuntimeError("the compiler's host run cannot be set up")
            if base.inference(inputs=[np.array(x) for x in inputs], data_format=data_format) is None:
                raise RuntimeError("the compiler's host run failed")
    finally:
        base._compiler_dump_to = None
    # A dumping run hands back an integer output's codes: the outputs as a
    # user has them come of a run without the dumps.
    outputs = base.inference(inputs=[np.array(x) for x in inputs], data_format=data_format)
    if outputs is None:
        raise RuntimeError("the compiler's host run failed")
    found, converted = {}, {}
    for f in sorted(os.listdir(work)):
        m = _DUMP.match(f)
        if m is None or m.group(2) == "OutputOperator" or m.group(5) not in _STORED:
            continue
        into = converted if m.group(2) == "InputOperator" else found
        into[m.group(3)] = (m.group(2), np.load(os.path.join(work, f), allow_pickle=False))
    return found, converted, outputs


def _simulated_tensors(base, inputs, data_format):
    """({tensor: value}, the run's outputs) of one simulator run: every
    layer's output, each run layer by layer (as a watched call runs it)
    and none dropped when its readers are done."""
    if base.init_runtime(target=None, target_sub_class=None, device_id=None, perf_debug=False, eval_mem=False,
                         async_mode=False, core_mask=0) != 0:
        raise RuntimeError("the simulator cannot be set up")
    sim = base.simulator
    held = {}
    frees, road, infer = sim.ir.can_frees, sim._general_road, sim.inference

    def general_road(start, stop, merged, sess, feature_map, *args, **kwargs):
        held["map"] = feature_map
        return road(start, stop, merged, sess, feature_map, *args, **kwargs)

    def layered(inputs, data_format, inputs_pass_through, overflow=None):
        return infer(inputs, data_format, inputs_pass_through, overflow=[] if overflow is None else overflow)

    sim.ir.can_frees = [[] for _ in frees]
    sim._general_road, sim.inference = general_road, layered
    try:
        outputs = base.inference(inputs=[np.array(x) for x in inputs], data_format=data_format)
        if outputs is None:
            raise RuntimeError("the simulator's run failed")
    finally:
        sim.ir.can_frees = frees
        del sim._general_road, sim.inference
    return held.get("map", {}), outputs


def _stored_form(value, par):
    """The simulator's ``value`` in the form its table entry ``par`` stores:
    codes (int64) of an integer entry, float16 values; None for another."""
    from qelv.api.qparam_tools import quant_tensor

    dtype = par.get("dtype")
    if dtype in ("int8", "int16"):
        if np.size(par["scale"]) != 1:
            return None
        return np.asarray(quant_tensor(np.asarray(value, np.float32), par, dtype)).astype(np.int64)
    if dtype == "float16":
        return np.asarray(value).astype(np.float16)
    return None


def _compare(sim, compiled):
    """(codes that differ, largest difference in steps) of two stored forms
    of one tensor (int64 codes, or float16 values: a difference in units of
    the float16 grid at the larger magnitude; NaNs alike are equal)."""
    if sim.dtype == np.float16:
        a, b = sim.astype(np.float64).ravel(), compiled.astype(np.float64).ravel()
        same = (a == b) | (np.isnan(a) & np.isnan(b))
        if same.all():
            return 0, 0.0
        spacing = np.spacing(np.maximum(np.abs(a), np.abs(b)).astype(np.float16)).astype(np.float64)
        with np.errstate(invalid="ignore"):
            steps = np.where(same, 0.0, np.abs(a - b) / spacing)
        return int((~same).sum()), float(np.nanmax(np.where(np.isfinite(steps), steps, np.inf)))
    diff = np.abs(sim.ravel() - compiled.astype(np.int64).ravel())
    return int((diff != 0).sum()), float(diff.max()) if diff.size else 0.0


def compare_host_runs(q, inputs, data_format=None):
    """Runs the built session ``q`` (a QELV or its base) on both host runs
    with ``inputs`` (one array per model input; ``data_format`` as
    ``inference`` takes it) and compares every tensor that both hold, in the
    graph's order. Returns a list of dicts, one per compared tensor: "name",
    "operator" (the graph's operator type and the compiled run's),
    "dtype", "size", "differ" (codes that differ) and "steps" (the largest
    difference, in codes or float16 steps)."""
    base = getattr(q, "qelv_base", q)
    inputs = list(inputs)
    if data_format is None:
        data_format = ["nchw" if np.ndim(x) == 4 else "nhwc" for x in inputs]
    import libqelvc

    quant_tab = base.quantizer.quant_tab if base.quantizer is not None else {}
    work = tempfile.mkdtemp(prefix="host_agreement_", dir=base.temp_dir.name)
    try:
        compiled, converted, compiled_outputs = _compiled_dumps(base, inputs, list(data_format), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    simulated, simulated_outputs = _simulated_tensors(base, inputs, list(data_format))
    rows, seen = [], set()
    for node in base.ir.node:
        for name in node.output:
            if name in seen or name not in simulated or name not in quant_tab:
                continue
            seen.add(name)
            # A graph input's conversion is held by the input operator.
            dumped = converted.get(libqelvc.dump_name(node.input[0])) \
                if node.op_type == "cxDataConvert" and node.input and node.input[0] in base.ir.inputs else \
                compiled.get(libqelvc.dump_name(name))
            if dumped is None:
                continue
            sim = _stored_form(simulated[name], quant_tab[name])
            op, stored = dumped
            if sim is None or sim.size != stored.size:
                continue
            if (sim.dtype == np.float16) != (stored.dtype == np.float16):
                rows.append({"name": name, "operator": (node.op_type, op), "dtype": "{} / {}".format(
                    quant_tab[name]["dtype"], stored.dtype), "size": int(sim.size), "differ": int(sim.size),
                    "steps": float("inf")})
                continue
            differ, steps = _compare(sim, stored)
            rows.append({"name": name, "operator": (node.op_type, op), "dtype": quant_tab[name]["dtype"],
                         "size": int(sim.size), "differ": differ, "steps": steps})
    for name, sim, got in zip(base.ir.outputs, simulated_outputs, compiled_outputs):
        # What each run hands back, bit for bit (a difference in units of
        # the last place where the signs agree).
        got = np.asarray(got)
        dtype = str(got.dtype)
        if got.dtype == np.float16:
            sim = np.asarray(sim).astype(np.float16)
        else:
            sim, got = [np.ascontiguousarray(v, np.float32).view(np.int32).astype(np.int64) for v in (sim, got)]
        differ, steps = _compare(sim, got) if sim.size == got.size else (got.size, float("inf"))
        rows.append({"name": name, "operator": ("output", "output"), "dtype": dtype,
                     "size": int(got.size), "differ": differ, "steps": steps})
    return rows


def first_parting(rows):
    """The first row whose codes differ, or None."""
    return next((r for r in rows if r["differ"]), None)


def describe(rows):
    """One line: "same codes (N tensors)" or the first differing tensor."""
    first = first_parting(rows)
    if first is None:
        return "same codes ({} tensors)".format(len(rows))
    parted = sum(1 for r in rows if r["differ"])
    return "first parting at '{}' ({} / compiled {}, {}): {} of {} codes, up to {:g} step(s); {} of {} tensors " \
           "differ".format(first["name"], first["operator"][0], first["operator"][1], first["dtype"],
                           first["differ"], first["size"], first["steps"], parted, len(rows))


# ----------------------------------------------------------------- networks

def _light(name, work):
    """A light architecture model of ONNX's test data ("light-squeezenet")
    or one of bench_interpreter's two small networks ("light-small_cnn",
    "light-pool_cnn"), random weights as bench_interpreter draws them, at
    opset 12; two random calibration samples and one held out."""
    from bench_interpreter import feeds_of, models
    from qelv.api.qelv_utils import write_file

    rng = np.random.default_rng(0)
    wanted = name[len("light-"):]
    for found, m in models([wanted], rng):
        if found != wanted:
            continue
        for o in m.opset_import:
            if o.domain in ("", "ai.onnx") and o.version > 12:
                o.version = 12
        path = os.path.join(work, found + ".onnx")
        write_file(path, lambda f: f.write(m.SerializeToString()))
        samples = [[x] for x in feeds_of(m, rng).values()]
        samples += [[x] for x in (list(feeds_of(m, rng).values()) + list(feeds_of(m, rng).values()))]
        return path, samples[1:], samples[:1], None
    raise ValueError("no light model named {!r}".format(name))


# Text networks of the hub exported with their token ids as the one input
# (bench_int8_fidelity.text_model): the classifier's logits, or the
# encoder's last hidden state.
TEXT_MODELS = {"distilbert-sst2": "distilbert/distilbert-base-uncased-finetuned-sst-2-english",
               "bert-ner": "dslim/bert-base-NER"}


def known_networks():
    """The names ``network`` takes."""
    import bench_real_models
    import hub_mobile
    from bench_support import light_model_names

    light = ["small_cnn", "pool_cnn"] + light_model_names()
    names = list(TEXT_MODELS) + list(bench_real_models.TRANSFORMERS) + list(bench_real_models.MODELS)
    names += list(hub_mobile.NETWORKS) + list(getattr(hub_mobile, "TIMM_EXPORTED", {}))
    return list(dict.fromkeys(names + ["light-" + n for n in light]))


def network(name, work):
    """(ONNX path, calibration samples, held-out samples, per-channel mean
    and std or None) of the network ``name``; each sample a list of arrays,
    one per input."""
    if name.startswith("light-"):
        return _light(name, work)
    if name in TEXT_MODELS:
        # bench_int8_fidelity's sentences padded to 64 tokens: the first 32
        # calibrate, the 8 others are held out.
        from bench_int8_fidelity import text_model

        path, calib, evals, _ = text_model(TEXT_MODELS[name], work, tokens=64)
        samples = [[x] for x in calib + evals]
        return path, samples[:32], samples[32:], None
    path = os.path.join(work, name + ".onnx")
    import bench_real_models

    if name in bench_real_models.TRANSFORMERS:
        case = bench_real_models.export_case(name, path, bench_real_models.CALIBRATION, 2,
                                             bench_real_models.TOKENS)
        return path, case["calibration"], case["evaluation"], None
    if name in bench_real_models.MODELS:
        check, calibration = bench_real_models.export(name, path)
        return path, calibration, [check], None
    import hub_mobile

    if name in hub_mobile.NETWORKS or name in getattr(hub_mobile, "TIMM_EXPORTED", {}):
        hub_mobile.export(name, path)
        calib, evals = hub_mobile.images()
        return path, [[x] for x in calib], [[x] for x in evals], None
    raise ValueError("unknown network {!r}".format(name))


def build(path, calibration, platform, work, mean_std=None):
    """The int8 build of the model at ``path`` for ``platform``, calibrated
    on ``calibration`` (lists of arrays, one per input; images NCHW)."""
    from qelv import QELV
    from qelv.api.qelv_utils import write_file

    lines = []
    for i, sample in enumerate(calibration):
        files = []
        for k, x in enumerate(sample):
            name = os.path.join(work, "cal{}_{}.npy".format(i, k))
            write_file(name, lambda f, x=x: np.save(f, x.transpose(0, 2, 3, 1) if x.ndim == 4 else x))
            files.append(name)
        lines.append(" ".join(files))
    dataset = os.path.join(work, "dataset.txt")
    write_file(dataset, lambda f: f.write(("\n".join(lines) + "\n").encode()))
    q = QELV(verbose=False)
    config = dict(target_platform=platform)
    channels = [x.shape[1] for x in calibration[0] if x.ndim == 4 and x.dtype.kind == "f"]
    if len(channels) == len(calibration[0]):
        config.update(mean_values=[[0] * c for c in channels], std_values=[[1] * c for c in channels])
    q.config(**config)
    if q.load_onnx(path) != 0:
        raise RuntimeError("the model does not load")
    if q.build(do_quantization=True, dataset=dataset) != 0:
        raise RuntimeError("the int8 build fails")
    return q


@contextlib.contextmanager
def _scratch():
    work = tempfile.mkdtemp(prefix="qelv-host-agreement-")
    try:
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("networks", nargs="*", help="networks to build and check")
    parser.add_argument("--platform", default="zv0710", help="platforms, comma-separated (default zv0710)")
    parser.add_argument("--samples", type=int, default=1, help="held-out samples checked (default 1)")
    parser.add_argument("--onnx", help="check this model instead (with --dataset)")
    parser.add_argument("--dataset", help="the calibration list of --onnx")
    parser.add_argument("--input", action="append", default=[], help="a held-out input of --onnx (.npy)")
    parser.add_argument("--all", action="store_true", help="print every compared tensor, not the first parting")
    args = parser.parse_args(argv)
    if not args.networks and not args.onnx:
        parser.error("name a network or give --onnx")
    if args.onnx and not args.dataset:
        parser.error("--onnx needs --dataset")
    from qelv.api.qelv_platform import support_soc_npu_target
    from qelv.api.script_args import unknown_words

    unknown_words(parser, args.platform.split(","), list(support_soc_npu_target) + ["zq1530s"], what="platform")
    if args.networks:
        unknown_words(parser, args.networks, known_networks(), what="network")
    parted = False
    for platform in args.platform.split(","):
        jobs = [(n, None) for n in args.networks] + ([(args.onnx, "onnx")] if args.onnx else [])
        for name, kind in jobs:
            with _scratch() as work:
                try:
                    if kind == "onnx":
                        from qelv import QELV
                        q = QELV(verbose=False)
                        q.config(target_platform=platform)
                        if q.load_onnx(name) != 0 or q.build(do_quantization=True, dataset=args.dataset) != 0:
                            raise RuntimeError("the int8 build fails")
                        evals = [[np.load(f) for f in args.input]] if args.input else []
                        if not evals:
                            raise RuntimeError("--onnx needs --input")
                    else:
                        path, calibration, evals, _ = network(name, work)
                        q = build(path, calibration, platform, work)
                    cwd = os.getcwd()
                    os.chdir(work)
                    try:
                        for k, sample in enumerate(evals[:args.samples]):
                            rows = compare_host_runs(q, sample)
                            parted = parted or first_parting(rows) is not None
                            print("{} {} sample {}: {}".format(name, platform, k, describe(rows)), flush=True)
                            if args.all:
                                for r in rows:
                                    print("    {name} {operator} {dtype} {differ}/{size} {steps:g}".format(**r))
                    finally:
                        os.chdir(cwd)
                    q.release()
                except Exception as err:  # noqa: BLE001 - the line says why
                    print("{} {}: not checked: {}".format(name, platform, " ".join(str(err).split())[:160]),
                          flush=True)
    return 1 if parted else 0


if __name__ == "__main__":
    sys.exit(main())
