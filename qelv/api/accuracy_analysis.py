"""The accuracy analysis of a built session: where the int8 model strays from
the float one, tensor by tensor.

``QELVBase.accuracy_analysis`` runs the quantisation simulator's analysis
(float against simulated, per tensor) and, for a named target, runs the
model once more there with every tensor dumped and compares each dump with
the simulator's and the float model's tensor:

- "compiler": the compiler's host simulation (``compiler_accuracy``);
- a board platform: the board, its dumps fetched over adb
  (``runtime_accuracy``).

Everything the analysis writes lies below its ``output_dir``: "golden" and
"simulator" (the simulator's text snapshots), "compiler" or "runtime" (the
target's dumps), the report files "error_analysis.txt" and
"map_name_to_file.txt", and the pictures "error_analysis.png" (the cosine of
every tensor per comparison) and "worst_tensors.png" (float against
simulated values of the worst tensors). The compiler's dumps are made in a
directory of the session's own and moved in; nothing outside ``output_dir``
and that directory is created or removed. ``output_dir`` is opened once, and
every file and folder below it is made, written and renamed relative to that
descriptor (an ``OutputFolder``): a folder below it swapped for a link
meanwhile takes nothing. Every report file is written whole or not at all
(a new file written through its own descriptor, then put in place).

adb runs as root ("adb root") before the board's dumps are fetched only
when the caller asks for it: ``adb_root=True`` or the environment variable
``QELV_ADB_ROOT=1``.
"""

import errno
import os
import re
import shutil
import stat
import tempfile

import numpy as np

from qelv.api.qelv_log import qelvLog
from qelv.api.qelv_utils import (OutputFolder, environment_set, get_input_img, safe_dump_name, snapshot_name,
                                 write_file)

# The worst tensors listed at the end of a report.
SUMMARY_ROWS = 10

_DUMP_RE = re.compile(r"^\d+_[A-Za-z0-9;]+_(.*)_shape")
_INPUT_U8_RE = re.compile(r"^\d+_InputOperator_uint8_(.*)_shape")


# ------------------------------------------------------------------ files

def write_whole(path, data):
    """Writes ``data`` (bytes) as the file ``path``: a new file beside it,
    renamed over ``path`` once complete, so a reader sees the old file or the
    new one and never a part. A failure removes the new file and raises."""
    write_file(path, lambda f: f.write(data))


def text_name(name):
    """The snapshot file name of tensor ``name``: the name as the dump files
    spell it ("/", ".", ":" and ";" made "_"), made unique where that
    changed it (``snapshot_name``), then ".txt"."""
    return snapshot_name(name, ".txt")


def _as_folder(out):
    """``out`` as an opened output folder: a path is opened (made when
    missing; a link there followed, as the caller's own folder)."""
    return OutputFolder.given(out)


def _load_text(path, folder=None):
    """The values of the snapshot text ``path``. The file is opened once
    (``open_regular``; with ``folder``, an ``OutputFolder``, its base name
    is opened in that opened folder) and the parser reads that opened file
    through its descriptor's name, never ``path`` again. A parse error names
    ``path``."""
    import libvecmath

    from qelv.api.qelv_utils import open_regular, pinned_name

    with (folder.open_regular(os.path.basename(path)) if folder is not None else open_regular(path)) as f:
        pinned = pinned_name(f, path)
        try:
            values = libvecmath.loadtxt(pinned)
        except ValueError as err:
            raise ValueError(str(err).replace(pinned, os.fsdecode(path))) from None
    return np.asarray(values, dtype=np.float32).ravel()


def _save_text(path, array, folder=None):
    """Writes ``array`` as the text file ``path`` (with ``folder``, an
    opened ``OutputFolder``, its base name there); the text writer gets the
    new file's descriptor."""
    import libvecmath

    array = np.ascontiguousarray(array)
    if folder is None:
        write_file(path, lambda f: libvecmath.savetxt(f.fileno(), array))
    else:
        folder.write(os.path.basename(path), lambda f: libvecmath.savetxt(f.fileno(), array))


def _cosine(u, v):
    from scipy.spatial import distance

    u = np.ravel(u).astype(np.float64)
    v = np.ravel(v).astype(np.float64)
    if u.size != v.size:
        raise ValueError("the tensors differ in size ({} and {} values)".format(u.size, v.size))
    with np.errstate(invalid="ignore", divide="ignore"):
        return float(1.0 - distance.cosine(u, v))


# What a tensor is where no cosine says how close it comes (the words of
# the error table in place of a number).
ZEROED = "zeroed"        # all zeros, where the reference is not
BOTH_ZERO = "zeros"      # all zeros on both sides: they agree
REFERENCE_ZERO = "ref-zero"  # the reference is all zeros, the other not
NON_FINITE = "inf/NaN"   # inf or NaN where the reference is finite
REFERENCE_NON_FINITE = "ref-inf"  # the reference itself holds inf or NaN
MASK = "mask"            # nothing but a mask's extreme values on both sides
# A value this far below zero is a mask's (float32's minimum, -inf; float16's
# lowest where the other side computes in float16).
_MASK_REFERENCE = -1e30
_MASK_OTHER = -6e4


def similarity(reference, other):
    """{"cosine": c} of two tensors of the same size, computed in float64
    over the places where they are not both a mask's extreme values (an
    attention mask of float32's minimum beside its float16 or int8 form);
    where no cosine says it, {"cosine": nan, "what": word}: ``ZEROED``,
    ``BOTH_ZERO``, ``REFERENCE_ZERO``, ``NON_FINITE``,
    ``REFERENCE_NON_FINITE`` or ``MASK``."""
    u = np.ravel(reference).astype(np.float64)
    v = np.ravel(other).astype(np.float64)
    if u.size != v.size:
        raise ValueError("the tensors differ in size ({} and {} values)".format(u.size, v.size))
    with np.errstate(invalid="ignore", over="ignore"):
        masked = (u <= _MASK_REFERENCE) & (v <= _MASK_OTHER)
        if masked.any():
            if masked.all():
                return {"cosine": float("nan"), "what": MASK}
            u, v = u[~masked], v[~masked]
        if not np.isfinite(u).all():
            return {"cosine": float("nan"), "what": REFERENCE_NON_FINITE}
        if not np.isfinite(v).all():
            return {"cosine": float("nan"), "what": NON_FINITE}
    mu = float(np.abs(u).max()) if u.size else 0.0
    mv = float(np.abs(v).max()) if v.size else 0.0
    if mu == 0 and mv == 0:
        return {"cosine": float("nan"), "what": BOTH_ZERO}
    if mv == 0:
        return {"cosine": float("nan"), "what": ZEROED}
    if mu == 0:
        return {"cosine": float("nan"), "what": REFERENCE_ZERO}
    # Each scaled by its largest magnitude first: no square overflows.
    u = u / mu
    v = v / mv
    return {"cosine": float(np.clip(u @ v / (np.linalg.norm(u) * np.linalg.norm(v)), -1.0, 1.0))}


def _read_dump(path, whose, folder=None):
    """The array of the tensor dump ``path`` (``whose``: "board" or
    "compiler"; in the opened ``folder`` when given). A dump whose header
    is damaged, declares more data than the file holds (checked before any
    array is made of it) or holds no real numbers is refused naming it."""
    from qelv.api.qelv_utils import npy_file_fault, open_regular, read_fault

    # The header is checked and the array read through one descriptor.
    try:
        f = folder.open_regular(os.path.basename(path)) if folder is not None else open_regular(path)
    except (OSError, ValueError) as err:
        fault = "it {}".format(read_fault(err))
    else:
        with f:
            fault = npy_file_fault(f)[0]
            if fault is None:
                try:
                    f.seek(0)
                    return np.load(f, allow_pickle=False)
                except (OSError, ValueError) as err:
                    fault = " ".join(str(err).split())[:200] or type(err).__name__
    qelvLog.e("The {} dump '{}' cannot be read: {}!".format(whose, path, fault))


def _dump_cosine(text_path, dump, dump_path, folder=None):
    """The cosine of the snapshot ``text_path`` (in the opened ``folder``
    when given) and the dump ``dump`` (read from ``dump_path``); a dump of
    another size than the snapshot is refused naming both."""
    snapshot = _load_text(text_path, folder)
    if snapshot.size != np.size(dump):
        qelvLog.e("The dump '{}' holds {} values, but the tensor's snapshot '{}' holds {}!".format(
            dump_path, np.size(dump), text_path, snapshot.size))
    return similarity(snapshot, dump)


def _model_inputs(base, inputs):
    """The analysis sample of every model input, as the targets take it: an
    array read by ``get_input_img`` from NHWC data (``inputs`` indexed by the
    input's ``idx``), and its layout."""
    arrays, layouts = [], []
    attrs = base.inputs_meta["attrs"]
    for name in base.ir.inputs:
        attr = attrs[name]
        if attr["idx"] >= len(inputs):
            qelvLog.e("The accuracy analysis got {} inputs, but the model input '{}' is input {}!".format(
                len(inputs), name, attr["idx"]))
        arrays.append(get_input_img(inputs[attr["idx"]], "nhwc", attr["shape"], attr["layout"], attr["rgb2bgr"],
                                    base.ir.expand_batch_size))
        layouts.append(attr["layout"])
    return arrays, layouts


# --------------------------------------------------------------- compiler

def compiler_match(stem, dump):
    """Whether the compiler dump file ``dump`` holds the tensor whose file stem
    is ``stem`` (the text between the operator type and the last "_shape")."""
    m = _DUMP_RE.search(dump)
    return bool(m) and m.group(1) == stem


def _move_in(out, source, name):
    """Moves the folder ``source`` (the session's own) to ``name`` in the
    opened folder ``out``, replacing what the last run left there (a link
    there is removed itself, never followed). Across file systems its files
    are copied in through descriptors and ``source`` removed."""
    out.remove(name)
    try:
        os.rename(source, name, dst_dir_fd=out.fd)
        return
    except OSError as err:
        if err.errno != errno.EXDEV:
            raise
    from qelv.api.qelv_utils import read_regular

    target = out.folder(name)
    for entry in sorted(os.listdir(source)):
        src = os.path.join(source, entry)
        if os.path.isfile(src) and not os.path.islink(src):
            data = read_regular(src)
            target.write(entry, lambda f, d=data: f.write(d))
    shutil.rmtree(source, ignore_errors=True)


def compiler_accuracy(base, inputs, output_dir, err_dict):
    """Runs the built model on the compiler's host simulation with every
    tensor dumped (stored type and float) and adds to each entry of
    ``err_dict`` that a float dump matches its "compiler" cosines against the
    simulator ("simu_err") and the float model ("golden_err"). The dumps end
    in ``output_dir``/compiler (an earlier one there is replaced);
    ``output_dir`` is an ``OutputFolder`` or a path (opened here)."""
    from tqdm import tqdm

    out = _as_folder(output_dir)
    arrays, layouts = _model_inputs(base, inputs)
    dump_dir = tempfile.mkdtemp(prefix="analysis_", dir=base.temp_dir.name)
    base._compiler_dump_to = dump_dir
    try:
        with environment_set("QELV_DUMP_QUANT", "2"):
            base.init_runtime(target="compiler", target_sub_class=None, device_id=None, perf_debug=False,
                              eval_mem=False, async_mode=False, core_mask=0)
            base.inference(inputs=arrays, data_format=layouts)
    finally:
        base._compiler_dump_to = None
    _move_in(out, dump_dir, "compiler")
    dumps = out.folder("compiler", make=False)
    target_dir = dumps.path
    candidates = [f for f in sorted(dumps.listdir()) if f.endswith("float.npy")]
    if not candidates:
        qelvLog.e("The compiler's host simulation left no tensor dumps in '{}': see the errors above!".format(
            target_dir))
    for key, entry in tqdm(list(err_dict.items()), desc="Compare with the compiler", ncols=100):
        stem = safe_dump_name(key)
        txt = text_name(key)
        matches = [c for c in candidates if compiler_match(stem, c) and ("output" in c) == ("output" in stem)]
        if len(matches) > 1:
            # Names that the dumps spell alike ("a.1", "a_1"): the dump of
            # the snapshot's size.
            size = _load_text(os.path.join(out.path, "simulator", txt), out.folder("simulator")).size
            matches = [c for c in matches if _read_dump(os.path.join(target_dir, c), "compiler", dumps).size == size]
        if not matches:
            continue
        taken = matches[0]
        dump_path = os.path.join(target_dir, taken)
        dump = _read_dump(dump_path, "compiler", dumps).ravel()
        entry["compiler"] = {
            "simu_err": _dump_cosine(os.path.join(out.path, "simulator", txt), dump, dump_path,
                                     out.folder("simulator")),
            "golden_err": _dump_cosine(os.path.join(out.path, "golden", txt), dump, dump_path, out.folder("golden"))}
        candidates.remove(taken)


# ------------------------------------------------------------------ board

def runtime_match(simulator_f, runtime_f):
    """Whether the board dump file ``runtime_f`` holds the tensor whose file
    stem is ``simulator_f`` (up to its first ".npy")."""
    s = simulator_f.split(".npy")[0]
    pattern = _INPUT_U8_RE if "InputOperator_uint8" in runtime_f else _DUMP_RE
    m = pattern.search(runtime_f)
    return bool(m) and m.group(1) == s


def adb_root_requested(adb_root):
    return bool(adb_root) or os.environ.get("QELV_ADB_ROOT") == "1"


def _run_adb(adb, device_id, cmd, timeout=None):
    """One adb command with a time limit (a hung adb is an error naming it);
    a failure is reported as a warning with adb's text."""
    from qelv.api.qelv_platform import ADB_COMMAND_TIMEOUT, exec_adb_command

    ret, text = exec_adb_command(adb, device_id, cmd, timeout=timeout or ADB_COMMAND_TIMEOUT)
    if ret != 0:
        qelvLog.w("adb {} failed ({}): {}".format(" ".join(cmd), ret, text.strip()))


def runtime_accuracy(base, inputs, output_dir, target, devices_id, err_dict, adb_root=False):
    """Runs the built model once on the board with feature dumps on, fetches
    the dumps over adb into ``output_dir``/runtime/npy, writes each as text
    beside them and adds to each entry of ``err_dict`` that a float dump
    matches its "runtime" cosines against the simulator and (not for a
    quantisation-aware-trained model) the float model."""
    from tqdm import tqdm

    from qelv.api.qelv_platform import ADB_TRANSFER_TIMEOUT, get_adb_path

    out = _as_folder(output_dir)
    arrays, layouts = _model_inputs(base, inputs)
    base.init_runtime(target=target, target_sub_class=None, device_id=devices_id, perf_debug=False, eval_mem=False,
                      async_mode=False, core_mask=0, dump=True, dump_type="int8")
    base.inference(inputs=arrays, data_format=layouts)
    dump_path = base._get_dump_path_on_devices() if base.qelv_runtime is not None else None
    base._release_qelv_runtime()
    adb = get_adb_path()
    serial = devices_id or None
    if adb is not None and adb_root_requested(adb_root):
        _run_adb(adb, serial, ["root"])
    # The last run's fetched dumps go; the folder itself is kept (a link or
    # another file there is refused).
    runtime = out.folder("runtime")
    for entry in runtime.listdir():
        runtime.remove(entry)
    runtime_dir = runtime.path
    if not dump_path:
        qelvLog.e("Can not get runtime dump data: the board gave no dump path!")
    if adb is not None:
        # adb, a program of the board's platform, takes the folder by its
        # name; what it fetched is read below through the opened folder.
        _run_adb(adb, serial, ["pull", dump_path, runtime_dir], ADB_TRANSFER_TIMEOUT)
    dump_name = dump_path.rstrip("/").split("/")[-1]
    if dump_name != "npy":
        try:
            fetched = runtime.lstat(dump_name).st_mode
        except OSError:
            fetched = None
        if fetched is not None and stat.S_ISDIR(fetched):
            os.rename(dump_name, "npy", src_dir_fd=runtime.fd, dst_dir_fd=runtime.fd)
    try:
        npy = runtime.folder("npy", make=False)
    except (OSError, ValueError):
        npy = None
    if npy is None:
        qelvLog.e("Can not get runtime dump data!")
    npy_dir = npy.path
    candidates = [f for f in sorted(npy.listdir()) if f.endswith("_float.npy")]
    if not candidates:
        qelvLog.e("Can not get runtime dump data!")
    for cand in tqdm(candidates, desc="Save Tensors to txt", ncols=100):
        arr = _read_dump(os.path.join(npy_dir, cand), "board", npy)
        txt = cand.replace(".npy", ".txt")
        pattern = _INPUT_U8_RE if "InputOperator_uint8" in cand else _DUMP_RE
        m = re.match(pattern.pattern + r".*_float.npy$", cand)
        if m:
            txt = m.group(1) + ".txt"
        _save_text(os.path.join(runtime_dir, os.path.basename(txt)), arr, runtime)
    for key, entry in tqdm(list(err_dict.items()), desc="Calculate Distance", ncols=100):
        stem = safe_dump_name(key)
        txt = text_name(key)
        taken = next((c for c in candidates if runtime_match(stem, c)), None)
        if taken is None:
            continue
        dump_path = os.path.join(npy_dir, taken)
        board = _read_dump(dump_path, "board", npy).ravel()
        entry["runtime"] = {"simu_err": _dump_cosine(os.path.join(out.path, "simulator", txt), board, dump_path,
                                                     out.folder("simulator"))}
        if not base.ir.qat:
            entry["runtime"]["golden_err"] = _dump_cosine(os.path.join(out.path, "golden", txt), board, dump_path,
                                                          out.folder("golden"))
        candidates.remove(taken)


# ---------------------------------------------------------------- reports

def _num(value):
    return "%f" % value


def _cell(error):
    """The table's text of a comparison: its cosine, or the word that says
    what the tensor is where no cosine says it (``similarity``)."""
    cosine = error.get("cosine", float("nan")) if isinstance(error, dict) else float("nan")
    if cosine != cosine and isinstance(error, dict) and error.get("what"):
        return error["what"]
    return _num(cosine)


def report_texts(err_dict):
    """The two report files of ``err_dict``: (error table, name-to-file map)."""
    name_len = 0
    for k in err_dict:
        if len(k) > name_len:
            name_len = len(k)
    name_len += 5
    has_golden, other_error = False, None
    for entry in err_dict.values():
        if "entire_error" in entry:
            has_golden = True
        if "runtime" in entry:
            other_error = "runtime"
            break
        if "compiler" in entry:
            other_error = "compiler"
            break
    c, r = has_golden, bool(other_error)
    lines = []
    if c:
        lines.append("# quant_error: calculate the quantize errors.\n")
        lines.append("#              entire: errors between 'golden' and 'simulator'.\n")
        lines.append("#              per_layer: compare to 'entire', the input of each layer is come from 'golden'\n")
    if r:
        lines.append("# {}_error: calculate the {} errors.\n".format(other_error, other_error))
        lines.append("#              simu_err: errors between 'simulator' and '{}'.\n".format(other_error))
        if c:
            lines.append("#              golden_err: errors between 'golden' and '{}'.\n".format(other_error))
    lines.append("\n")
    head = "layer_name".ljust(name_len)
    if c:
        head += "    quant_error".ljust(25)
    if r:
        head += "    {}_error".format(other_error).ljust(20)
    lines.append(head + "\n")
    second = ""
    if c:
        second += "".ljust(name_len) + "entire".ljust(10) + "per_layer".ljust(15)
    if r:
        if not c:
            second += "".ljust(name_len)
        second += "simu_err".ljust(10)
        if c:
            second += "golden_err".ljust(15)
    lines.append(second + "\n")
    lines.append("-" * (name_len + 25 + (20 if r else 0)) + "\n")
    for name, entry in err_dict.items():
        row = name.ljust(name_len)
        if c:
            row += _cell(entry["entire_error"]).ljust(10)
            row += _cell(entry["per_layer_error"]).ljust(15)
        target = entry["runtime"] if "runtime" in entry else entry.get("compiler")
        if target is not None:
            row += _cell(target["simu_err"]).ljust(10)
            if c:
                row += _cell(target["golden_err"]).ljust(15)
        lines.append(row + "\n")
    table = "".join(lines)
    mapping = ["layer_name".ljust(name_len) + "file_name".ljust(name_len) + "\n", "-" * (2 * name_len) + "\n"]
    for name in err_dict:
        mapping.append(name.ljust(name_len) + text_name(name).ljust(name_len) + "\n")
    return table, "".join(mapping)


def _comparisons(err_dict):
    """(label, cosine list) per comparison that the entries hold, NaN where an
    entry lacks it."""
    keys = [("entire", ("entire_error",)), ("per_layer", ("per_layer_error",)),
            ("compiler vs simulator", ("compiler", "simu_err")), ("compiler vs golden", ("compiler", "golden_err")),
            ("board vs simulator", ("runtime", "simu_err")), ("board vs golden", ("runtime", "golden_err"))]
    out = []
    for label, path in keys:
        values = []
        for entry in err_dict.values():
            v = entry
            for p in path:
                v = v.get(p) if isinstance(v, dict) else None
            values.append(float(v["cosine"]) if isinstance(v, dict) and "cosine" in v else float("nan"))
        if any(v == v for v in values):
            out.append((label, values))
    return out


def worst_tensors(err_dict, n=SUMMARY_ROWS):
    """The ``n`` tensors of lowest float-against-simulated cosine (the target's
    cosine against the float model where the simulator's is absent), worst
    first: (name, cosine, Euclidean distance or None)."""
    rows = []
    for name, entry in err_dict.items():
        e = entry.get("entire_error")
        if e is None:
            target = entry.get("runtime") or entry.get("compiler") or {}
            e = target.get("golden_err") or target.get("simu_err")
        if not e or "cosine" not in e or e["cosine"] != e["cosine"]:
            continue
        rows.append((name, float(e["cosine"]), e.get("eculidean")))
    rows.sort(key=lambda r: r[1])
    return rows[:n]


def summary_text(err_dict, n=SUMMARY_ROWS):
    rows = worst_tensors(err_dict, n)
    if not rows:
        return "No tensor of the analysis has a cosine to rank.\n"
    width = max(len(r[0]) for r in rows) + 2
    lines = ["The {} tensors farthest from the float model (lowest cosine first):\n".format(len(rows)),
             "  " + "tensor".ljust(width) + "cosine".ljust(12) + "error\n"]
    for name, cos, eu in rows:
        err = "{:.6g}".format(float(eu)) if eu is not None else "-"
        lines.append("  " + name.ljust(width) + _num(cos).ljust(12) + err + "\n")
    return "".join(lines)


def _png(fig):
    import io

    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(fig)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return buf.getvalue()


def pictures(err_dict, output_dir):
    """The PNG pictures of the report: the cosine of every tensor by
    comparison, and the float against the simulated values of the worst
    tensors (from the snapshots, when they are there), written into
    ``output_dir`` (an ``OutputFolder`` or a path)."""
    from matplotlib.figure import Figure

    out = _as_folder(output_dir)
    comps = _comparisons(err_dict)
    if comps:
        names = list(err_dict)
        fig = Figure(figsize=(max(6.0, 0.25 * len(names) + 2), 5))
        ax = fig.subplots()
        xs = np.arange(len(names))
        for label, values in comps:
            ax.plot(xs, values, marker="o", label=label)
        ax.set_xticks(xs)
        ax.set_xticklabels(names, rotation=90, fontsize=6)
        ax.set_ylabel("cosine similarity")
        ax.set_title("Cosine similarity per tensor")
        ax.legend(fontsize="small", loc="lower left")
        fig.tight_layout()
        data = _png(fig)
        out.write("error_analysis.png", lambda f: f.write(data))
    snapshots = {}
    for folder in ("golden", "simulator"):
        try:
            snapshots[folder] = out.folder(folder, make=False)
        except (OSError, ValueError):
            snapshots[folder] = None

    def snapshot(folder, name):
        """The snapshot of tensor ``name`` in ``folder``, or None."""
        if snapshots[folder] is None:
            return None
        try:
            return _load_text(os.path.join(out.path, folder, text_name(name)), snapshots[folder])
        except FileNotFoundError:
            return None

    rows = []
    for r in worst_tensors(err_dict, 4):
        g, s = snapshot("golden", r[0]), snapshot("simulator", r[0])
        if g is not None and s is not None:
            rows.append((r, g, s))
    if rows:
        fig = Figure(figsize=(4.5 * len(rows), 4.5))
        axes = np.atleast_1d(fig.subplots(1, len(rows)))
        for ax, ((name, cos, _), g, s) in zip(axes, rows):
            if g.size > 20000:
                pick = np.linspace(0, g.size - 1, 20000).astype(np.int64)
                g, s = g[pick], s[pick]
            ax.scatter(g, s, s=2)
            lo, hi = float(min(g.min(), s.min())), float(max(g.max(), s.max()))
            ax.plot([lo, hi], [lo, hi], color="gray", linewidth=0.8)
            ax.set_xlabel("float")
            ax.set_ylabel("simulated")
            ax.set_title("{}\ncosine {:.6f}".format(name, cos), fontsize=8)
        fig.tight_layout()
        data = _png(fig)
        out.write("worst_tensors.png", lambda f: f.write(data))


def save_analysis_results(err_dict, output_dir):
    """Writes "error_analysis.txt" and "map_name_to_file.txt" (and the
    pictures) into ``output_dir`` (an ``OutputFolder`` or a path; None:
    "./snapshot", created when missing), shows the table and the worst
    tensors and logs the two paths."""
    out = _as_folder("./snapshot" if output_dir is None else output_dir)
    table, mapping = report_texts(err_dict)
    error_analysis_path = out.path + "/error_analysis.txt"
    name_map_path = out.path + "/map_name_to_file.txt"
    out.write("error_analysis.txt", lambda f: f.write(table.encode()))
    print("")
    print(table)
    out.write("map_name_to_file.txt", lambda f: f.write(mapping.encode()))
    try:
        pictures(err_dict, out)
    except ImportError as e:
        qelvLog.w("The pictures of the analysis need matplotlib: {}".format(e))
    print(summary_text(err_dict))
    qelvLog.w("The error analysis results save to: {}".format(error_analysis_path))
    qelvLog.w("The mapping of layer_name & file_name save to: {}".format(name_map_path))
