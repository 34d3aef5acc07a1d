"""Damaged files for the readers of the quantisation side: the hybrid-
quantisation file, the two pickled build states and the quantisation
parameters a model carries.

  hybrid_cfg  ``Quantizer.load_hybrid_cfg`` on the file of a calibrated small
              CNN with values of wrong kinds (null, texts, booleans, huge,
              infinite and NaN numbers, lists and mappings where numbers
              stand), keys dropped, added or renamed, ranges edited, layers
              named that are none, and the text cut at a byte or a line,
              bits flipped, lines dropped, doubled or dedented, tags and an
              alias nest put in;
  package     ``load_qelv`` of a ``.qelvir`` package and
              ``hybrid_quantization_step2`` on a data file of the same CNN,
              each cut at a byte or an opcode, with bits flipped, lengths
              made huge or bytes put in, and (unpickled and written again)
              with entries dropped or of other kinds;
  annotation  ``optimize_onnx`` of the annotated model of the CNN's int8
              build whose parameter tensors hold zero, negative, infinite,
              NaN or tiny scales, zero points outside their type, other
              lengths or element types, or whose annotations name tensors
              that are not there;
  qdq         an int8 build of a QDQ model that ONNX Runtime quantised
              (per tensor and per channel) whose quantise and dequantise
              nodes have such scales and zero points, other axes, scale
              ranks or element types.

Outcomes: ``ok`` (accepted, and the quantisation table holds only finite
ranges and positive finite scales), ``refused`` (an error in the toolkit's
words), ``invalid`` (accepted with a table that does not hold so),
``internal`` (an exception of another kind, a failure that no check foresaw:
"failed unexpectedly", or a refusal without a line). Each worker process
keeps its address space below ``MEMORY_BOUND`` bytes, so that a reader that
asks for a huge allocation fails there instead of taking the machine's
memory. Prints one row per door and the first cases of each kind of fault;
exits 1 when there is one.

    python bench/fuzz_files.py [--cases N] [--seed S] [--doors a,b]
"""

import argparse
import collections
import copy
import io
import logging
import os
import pickle
import pickletools
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOORS = ("hybrid_cfg", "package", "annotation", "qdq")
MEMORY_BOUND = 6 << 30
_ANSI = re.compile(r"\x1b\[[0-9;]*m")

# Values of wrong kinds, and numbers no range or scale can be.
WEIRD = [None, "", "abc", 0, -1, 2 ** 70, 1e308, float("inf"), float("-inf"), float("nan"), True, [], {}, [None],
         ["1.0"], [[1.0]], [float("nan")], [float("inf")], [1e300], [0.0, 1.0], {"a": 1}, "int8", "float16",
         "bfloat16", "tfloat32", "x" * 5000]
BAD_NUMBERS = [0.0, -0.5, float("nan"), float("inf"), float("-inf"), 1e-45, 1e38]


class _Lines(logging.Handler):
    """The toolkit's error lines."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.lines = []

    def emit(self, record):
        self.lines.append(_ANSI.sub("", record.getMessage()))


def _verdict(ret, lines):
    if ret == 0:
        return "ok", ""
    if not lines:
        return "internal", "refused without a line"
    unforeseen = [t for t in lines if "failed unexpectedly" in t]
    return ("internal", unforeseen[0]) if unforeseen else ("refused", lines[0])


def _table_fault(tab):
    """A range or scale of the quantisation table that no use can be made of."""
    import numpy as np

    for name, entry in (tab or {}).items():
        for key in ("min", "max", "scale"):
            value = entry.get(key) if isinstance(entry, dict) else None
            if value is None or isinstance(value, str) or (isinstance(value, (list, tuple)) and not value):
                continue
            a = np.asarray(value, dtype=np.float64)
            if not np.isfinite(a).all() or (key == "scale" and (a <= 0).any()):
                return "{}['{}'] = {}".format(name, key, list(a.ravel()[:4]))
    return None


# The types of a table entry, which an annotation's "dtype" names.
_TABLE_DTYPES = ("int4", "int8", "uint8", "int16", "int32", "float16", "bfloat16", "tfloat32", "float32")
# Integer types of an annotation's "dtype" and their bounds.
_INT_BOUNDS = {"int8": (-128, 127), "uint8": (0, 255), "int16": (-32768, 32767), "uint16": (0, 65535),
               "int32": (-2 ** 31, 2 ** 31 - 1)}


def _unusable_annotation(data):
    """An annotation of the model ``data`` whose dtype names no type of a
    table (empty, say), whose scales are no positive finite numbers or whose
    zero points lie outside its integer type: the table's range is derived
    from them."""
    import numpy as np
    import onnx
    from onnx import numpy_helper

    model = onnx.ModelProto.FromString(data)
    inits = {t.name: t for t in model.graph.initializer}
    for ann in model.graph.quantization_annotation:
        pairs = {kv.key: kv.value for kv in ann.quant_parameter_tensor_names}
        if "dtype" in pairs and pairs["dtype"] not in _TABLE_DTYPES:
            return "the dtype {!r} of '{}'".format(pairs["dtype"][:20], ann.tensor_name)
        if pairs.get("scale") not in inits or pairs.get("zero_point") not in inits:
            continue
        scale = numpy_helper.to_array(inits[pairs["scale"]]).astype(np.float64).ravel()
        zp = numpy_helper.to_array(inits[pairs["zero_point"]]).astype(np.float64).ravel()
        if not (np.isfinite(scale) & (scale > 0)).all():
            return "the scales {} of '{}'".format(scale.tolist()[:4], ann.tensor_name)
        lo, hi = _INT_BOUNDS.get(pairs.get("dtype"), (-np.inf, np.inf))
        if ((zp < lo) | (zp > hi)).any():
            return "the zero points {} of the {} '{}'".format(zp.tolist()[:4], pairs.get("dtype"), ann.tensor_name)
    return None


# ---------------------------------------------------------------- seeds

class _Seeds:
    """The sound files of the doors, made in ``workdir`` on first use."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.cache = {}

    def get(self, name):
        if name not in self.cache:
            self.cache[name] = getattr(self, "_" + name)()
        return self.cache[name]

    def _cnn(self):
        import onnx

        from quant_support import small_cnn, write_dataset

        path = os.path.join(self.workdir, "net.onnx")
        onnx.save(small_cnn(), path)
        dataset, _ = write_dataset(Path(self.workdir), (1, 8, 8, 3), 2)
        return path, dataset

    def _session(self):
        from qelv.api.frontend import QELV

        q = QELV()
        assert q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]]) == 0
        assert q.load_onnx(self.get("cnn")[0]) == 0
        return q

    def _hybrid_cfg(self):
        """A calibrated quantizer of the CNN for each algorithm that takes
        edits or not, and its sound file's text."""
        from qelv.api.quantizer import Quantizer
        from quant_support import graph_ir, inputs_meta, quant_param, small_cnn

        model = small_cnn()
        meta = inputs_meta(model, self.get("cnn")[1])
        quantizers = {}
        for alg in ("normal", "kl_divergence"):
            q = Quantizer(graph_ir(model), quant_param(meta, alg, qnbins=256))
            q.run(meta)
            quantizers[alg] = q
        path = os.path.join(self.workdir, "sound.quantization.cfg")
        quantizers["normal"].save_hybrid_cfg(path)
        with open(path, encoding="utf8") as f:
            return quantizers, f.read()

    def _package(self):
        q = self._session()
        assert q.build(do_quantization=True, dataset=self.get("cnn")[1]) == 0
        package = os.path.join(self.workdir, "net.qelvir")
        assert q.export_qelv(package) == 0
        annotated = os.path.join(self.workdir, "annotated.onnx")
        with open(q.qelv_base.ir_model_path, "rb") as f, open(annotated, "wb") as out:
            out.write(f.read())
        q.release()
        q = self._session()
        files = os.path.join(self.workdir, "files")
        os.mkdir(files)
        assert q.hybrid_quantization_step1(self.get("cnn")[1], output_path=files) == 0
        q.release()
        with open(package, "rb") as f, open(os.path.join(files, "net.data"), "rb") as g:
            return {"qelvir": f.read(), "data": g.read(), "files": files, "annotated": annotated}

    def _qdq(self):
        """Two QDQ models of a small CNN from ONNX Runtime's static
        quantisation: per tensor and per channel."""
        import numpy as np
        import onnx
        import torch
        from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

        class Net(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.c1 = torch.nn.Conv2d(3, 4, 3, padding=1)
                self.c2 = torch.nn.Conv2d(4, 4, 1)

            def forward(self, x):
                y = torch.relu(self.c1(x))
                return self.c2(y) + y

        class Reader(CalibrationDataReader):
            def __init__(self, data):
                self.it = iter(data)

            def get_next(self):
                d = next(self.it, None)
                return None if d is None else {"x": d}

        torch.manual_seed(0)
        source = os.path.join(self.workdir, "qdq_float.onnx")
        torch.onnx.export(Net().eval(), (torch.randn(1, 3, 8, 8),), source, opset_version=13, dynamo=False,
                          input_names=["x"], output_names=["y"])
        rng = np.random.default_rng(0)
        data = [rng.standard_normal((1, 3, 8, 8)).astype(np.float32) for _ in range(4)]
        models = []
        for per_channel in (False, True):
            out = os.path.join(self.workdir, "qdq_{}.onnx".format(int(per_channel)))
            quantize_static(source, out, Reader(list(data)), quant_format=QuantFormat.QDQ, per_channel=per_channel,
                            activation_type=QuantType.QInt8, weight_type=QuantType.QInt8)
            models.append(onnx.load(out))
        return models


# ---------------------------------------------------------------- cases

def _cfg_doc_mutation(rng, doc):
    params = doc.get("quantize_parameters")
    names = list(params) if isinstance(params, dict) else []
    entries = [n for n in names if isinstance(params[n], dict)]
    k = rng.randrange(11)
    if k == 0 and entries:
        n = rng.choice(entries)
        key = rng.choice(list(params[n]) + ["min", "max"])
        params[n][key] = copy.deepcopy(rng.choice(WEIRD))
        return "value_" + key
    if k == 1 and entries:
        n, key = rng.choice(entries), rng.choice(["min", "max"])
        if isinstance(params[n].get(key), list) and params[n][key]:
            params[n][key][0] = copy.deepcopy(rng.choice(WEIRD))
        return "item_" + key
    if k == 2 and entries:
        n = rng.choice(entries)
        del params[n][rng.choice(list(params[n]))]
        return "drop_key"
    if k == 3 and names:
        params[rng.choice(names)] = copy.deepcopy(rng.choice(WEIRD))
        return "entry"
    if k == 4:
        doc[rng.choice(["quantize_parameters", "custom_quantize_layers"])] = copy.deepcopy(rng.choice(WEIRD))
        return "section"
    if k == 5:
        if not isinstance(doc.get("custom_quantize_layers"), dict):
            doc["custom_quantize_layers"] = {}
        doc["custom_quantize_layers"][rng.choice(names + ["x", "w1", 7, "nope"])] = copy.deepcopy(rng.choice(WEIRD))
        return "layer"
    if k == 6 and entries:
        n, key = rng.choice(entries), rng.choice(["min", "max"])
        if isinstance(params[n].get(key), list) and params[n][key] and isinstance(params[n][key][0], float):
            params[n][key][0] *= rng.choice([0.5, 2.0, -1.0, 1e-30, 1e30])
        return "range_edit"
    if k == 7 and names:
        n = rng.choice(names)
        params[rng.choice([n + "x", 12, None, True, 1.5])] = params.pop(n)
        return "rename"
    if k == 8 and entries:
        params[rng.choice(entries)]["extra"] = 1
        return "extra_key"
    if k == 9 and entries:
        n = rng.choice(entries)
        params[n]["min"], params[n]["max"] = [1.0], [1.0]
        return "zero_width"
    doc["extra_root"] = rng.choice(WEIRD)
    return "root_key"


def _cfg_text_mutation(rng, text):
    lines = text.splitlines(True)
    k = rng.randrange(7)
    if k == 0:
        return "cut_byte", text[:rng.randrange(len(text))].encode("utf8")
    if k == 1:
        return "cut_line", "".join(lines[:rng.randrange(len(lines))]).encode("utf8")
    if k == 2:
        data = bytearray(text.encode("utf8"))
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        return "flip", bytes(data)
    i = rng.randrange(len(lines))
    if k == 3:
        del lines[i]
        return "drop_line", "".join(lines).encode("utf8")
    if k == 4:
        lines.insert(i, lines[i])
        return "double_line", "".join(lines).encode("utf8")
    if k == 5:
        lines[i] = lines[i].lstrip()
        return "dedent", "".join(lines).encode("utf8")
    if ":" in lines[i] and not lines[i].rstrip().endswith(":"):
        lines[i] = lines[i].split(":")[0] + ": " + rng.choice(
            ["!!python/object/apply:os.system ['true']", "!!binary AAAA", "!!set {a, b}", "&x [*x]"]) + "\n"
    nest = "".join("    {0}: &{0} [{1}]\n".format(chr(98 + j), ", ".join(["*" + chr(97 + j)] * 10)) for j in range(8))
    return "tag_or_aliases", ("".join(lines).replace("quantize_parameters:", "nest:\n    a: &a [1, 2]\n" + nest +
                                                      "quantize_parameters:", 1)).encode("utf8")


def _pickle_mutation(rng, data):
    k = rng.randrange(8)
    ops = [pos for _, _, pos in pickletools.genops(data)]
    if k == 0:
        return "cut", data[:rng.randrange(len(data))]
    if k == 1:
        return "cut_at_opcode", data[:rng.choice(ops)]
    if k == 2:
        b = bytearray(data)
        for _ in range(rng.choice([1, 2, 8])):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        return "flip", bytes(b)
    if k == 3:
        b = bytearray(data)
        at = rng.choice(ops) + 1
        b[at:at + 4] = rng.choice([b"\xff\xff\xff\x7f", b"\xff\xff\xff\xff", b"\x00\x00\x00\x80"])
        return "huge_argument", bytes(b)
    if k == 4:
        b = bytearray(data)
        at = rng.randrange(len(b))
        b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        return "insert", bytes(b)
    import numpy as np

    state = pickle.loads(data)
    key = rng.choice(list(state))
    weird = [None, 0, -2, 2 ** 40, 1.5, "x", b"x", [], {}, [1, 2], {"a": 1}, np.zeros(3), True]
    if k == 5:
        del state[key]
        kind = "drop_entry"
    elif k == 6 or not isinstance(state[key], dict) or not state[key]:
        state[key] = rng.choice(weird)
        kind = "entry_kind"
    else:
        inner = rng.choice(list(state[key]))
        state[key][inner] = rng.choice(weird)
        kind = "inner_kind"
    return kind, pickle.dumps(state, protocol=4)


def _tensor_mutation(rng, tensor, kinds):
    """``tensor`` (an initializer) given one of ``kinds`` of damage, in place."""
    import numpy as np
    from onnx import numpy_helper

    a = numpy_helper.to_array(tensor).copy()
    kind = rng.choice(kinds)
    if kind == "value" and a.size:
        a.flat[rng.randrange(a.size)] = rng.choice(BAD_NUMBERS) if a.dtype.kind == "f" else \
            rng.choice([-300, 300, 2 ** 31 - 1]) if a.dtype.itemsize >= 4 else rng.choice([-128, 127, 0])
    elif kind == "length":
        a = np.resize(a.ravel(), rng.choice([0, 2, 3, 7])).astype(a.dtype)
    elif kind == "rank":
        a = a.reshape((1,) * 2 + a.shape)
    elif kind == "element_type":
        a = a.astype(rng.choice([np.float64, np.int64, np.uint8, np.float16, np.int16]))
    tensor.CopyFrom(numpy_helper.from_array(a, tensor.name))
    return kind


def door_case(door, seed, index, seeds):
    """(kind, case data) of one case of ``door``."""
    import onnx

    rng = random.Random("{}:{}:{}".format(door, seed, index))
    if door == "hybrid_cfg":
        from qelv.api.quantizer import _yaml

        text = seeds.get("hybrid_cfg")[1]
        alg = rng.choice(["normal", "normal", "kl_divergence"])
        if rng.random() < 0.4:
            kind, data = _cfg_text_mutation(rng, text)
            return kind, (alg, data)
        doc = _yaml().load(text)
        kinds = [_cfg_doc_mutation(rng, doc)]
        if rng.random() < 0.3:
            try:
                kinds.append(_cfg_doc_mutation(rng, doc))
            except (TypeError, AttributeError, KeyError):
                pass
        out = io.StringIO()
        try:
            _yaml().dump(doc, out)
        except Exception:  # a value the writer does not write: the sound file
            return "undumpable", (alg, text.encode("utf8"))
        return "+".join(kinds), (alg, out.getvalue().encode("utf8"))
    if door == "package":
        which = rng.choice(["qelvir", "data"])
        kind, data = _pickle_mutation(rng, seeds.get("package")[which])
        return "{}_{}".format(which, kind), (which, data)
    if door == "annotation":
        model = onnx.load(seeds.get("package")["annotated"])
        anns = list(model.graph.quantization_annotation)
        ann = rng.choice(anns)
        pair = rng.choice(list(ann.quant_parameter_tensor_names))
        inits = {t.name: t for t in model.graph.initializer}
        if pair.value in inits and rng.random() < 0.8:
            kind = _tensor_mutation(rng, inits[pair.value], ["value", "value", "length", "element_type"])
            kind = "{}_{}".format(pair.key, kind)
        elif rng.random() < 0.5:
            pair.value = rng.choice(["", "nothing", "x", "int4", "float64", "1" * 300])
            kind = pair.key + "_text"
        else:
            ann.tensor_name = rng.choice(["", "nothing", "w1", "x"])
            kind = "tensor_name"
        return kind, model.SerializeToString()
    if door == "qdq":
        model = onnx.ModelProto.FromString(rng.choice(seeds.get("qdq")).SerializeToString())
        inits = {t.name: t for t in model.graph.initializer}
        node = rng.choice([n for n in model.graph.node if n.op_type in ("QuantizeLinear", "DequantizeLinear")])
        if rng.random() < 0.15:
            del node.attribute[:]
            node.attribute.extend([onnx.helper.make_attribute("axis", rng.choice([-5, 3, 7, 1, 0]))])
            return "axis", model.SerializeToString()
        which = 1 if len(node.input) < 3 or rng.random() < 0.6 else 2
        kind = _tensor_mutation(rng, inits[node.input[which]], ["value", "value", "length", "rank", "element_type"])
        return "{}_{}_{}".format(node.op_type, "scale" if which == 1 else "zero_point", kind), \
            model.SerializeToString()
    raise ValueError(door)


# ---------------------------------------------------------------- runs

class Runner:
    def __init__(self, workdir):
        from qelv.api.qelv_log import qelvLog

        self.workdir = workdir
        self.seeds = _Seeds(workdir)
        self.lines = _Lines()
        for handler in list(qelvLog.logger.handlers):
            qelvLog.logger.removeHandler(handler)
        qelvLog.logger.addHandler(self.lines)

    def run(self, door, data):
        self.lines.lines = []
        try:
            return getattr(self, "_" + door)(data)
        except MemoryError:
            return "internal", "the reader ran out of its memory bound"
        except Exception as err:
            return "internal", "{}: {}".format(type(err).__name__, traceback.format_exc()[-600:])

    def _write(self, name, data):
        path = os.path.join(self.workdir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def _hybrid_cfg(self, case):
        from qelv.api.qelv_log import QELVError

        alg, data = case
        q = copy.deepcopy(self.seeds.get("hybrid_cfg")[0][alg])
        try:
            q.load_hybrid_cfg(self._write("case.quantization.cfg", data))
        except QELVError as err:
            return "refused", str(err)[:200]
        fault = _table_fault(q.quant_tab)
        return ("invalid", "accepted with " + fault) if fault else ("ok", "")

    def _session(self):
        from qelv.api.frontend import QELV

        q = QELV()
        q.config(target_platform="zq1530", mean_values=[[0, 0, 0]], std_values=[[1, 1, 1]])
        return q

    def _package(self, case):
        from qelv.api.qelv_log import QELVError

        which, data = case
        files = self.seeds.get("package")["files"]
        q = self._session()
        try:
            if which == "qelvir":
                try:
                    ret = q.load_qelv(self._write("case.qelvir", data))
                except QELVError as err:
                    return "refused", str(err)[:200]
            else:
                ret = q.hybrid_quantization_step2(os.path.join(files, "net.model"), self._write("case.data", data),
                                                  os.path.join(files, "net.quantization.cfg"))
            return self._judged(q, ret)
        finally:
            q.release()

    def _judged(self, q, ret, more=None):
        """The outcome of the step of session ``q`` that returned ``ret``: one
        that accepted the damage is invalid where the table it left (or
        ``more``, called) shows a fault."""
        outcome = _verdict(ret, self.lines.lines)
        if outcome[0] == "ok":
            fault = _table_fault(q.qelv_base.quantizer.quant_tab) or (more() if more else None)
            if fault:
                return "invalid", "accepted with " + fault
        return outcome

    def _annotation(self, data):
        q = self._session()
        try:
            ret = q.optimize_onnx(self._write("case.onnx", data), os.path.join(self.workdir, "case_opt.onnx"))
            return self._judged(q, ret, lambda: _unusable_annotation(data))
        finally:
            q.release()

    def _qdq(self, data):
        q = self._session()
        try:
            ret = q.load_onnx(self._write("case.onnx", data))
            if ret == 0:
                ret = q.build(do_quantization=False)
            return self._judged(q, ret)
        finally:
            q.release()


def worker(door, seed, start, stop):
    """Runs the cases [start, stop) of ``door``; one result line each."""
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))
    sys.path[:0] = [ROOT, os.path.join(ROOT, "tests")]
    with tempfile.TemporaryDirectory(prefix="fuzz_files_") as d:
        os.chdir(d)
        runner = Runner(d)
        for index in range(start, stop):
            kind, data = door_case(door, seed, index, runner.seeds)
            outcome, detail = runner.run(door, data)
            print("{}\t{}\t{}\t{}".format(index, outcome, kind, " ".join(str(detail).split())[:300]), flush=True)


def run_door(door, seed, cases, jobs):
    """{outcome: count} and the faults [(index, outcome, kind, detail)] of
    ``cases`` cases of ``door`` over ``jobs`` worker processes."""
    bounds = [cases * j // jobs for j in range(jobs + 1)]
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", door, str(seed), str(a),
                               str(b)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
             for a, b in zip(bounds, bounds[1:]) if b > a]
    counts, faults, seen = collections.Counter(), [], 0
    for p in procs:
        out, _ = p.communicate()
        for line in out.splitlines():
            index, outcome, kind, detail = (line.split("\t") + ["", "", ""])[:4]
            if not index.isdigit():
                continue
            seen += 1
            counts[outcome] += 1
            if outcome not in ("ok", "refused"):
                faults.append((int(index), outcome, kind, detail))
        if p.returncode != 0:
            counts["crash"] += 1
            faults.append((-1, "crash", "worker", "a worker ended with status {}".format(p.returncode)))
    return counts, faults


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=300, help="cases per door")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--doors", default=",".join(DOORS))
    parser.add_argument("--jobs", type=int, default=3, help="worker processes per door")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        door, seed, start, stop = args.worker
        worker(door, int(seed), int(start), int(stop))
        return 0
    from bench_support import cpu_model

    print("CPU: {}; affinity {} cores; {} worker processes per door".format(
        cpu_model()[0], len(os.sched_getaffinity(0)), args.jobs))
    print("{:<12}{:>8}{:>8}{:>9}{:>9}{:>10}{:>7}".format("door", "cases", "ok", "refused", "invalid", "internal",
                                                        "crash"))
    all_faults = []
    for door in [d for d in args.doors.split(",") if d]:
        t = time.perf_counter()
        counts, faults = run_door(door, args.seed, args.cases, args.jobs)
        print("{:<12}{:>8}{:>8}{:>9}{:>9}{:>10}{:>7}   {:.0f} s".format(
            door, sum(v for k, v in counts.items() if k != "crash"), counts["ok"], counts["refused"],
            counts["invalid"], counts["internal"], counts["crash"], time.perf_counter() - t), flush=True)
        all_faults += [(door,) + f for f in faults]
    shown = set()
    for door, index, outcome, kind, detail in all_faults:
        if (door, outcome, kind) in shown:
            continue
        shown.add((door, outcome, kind))
        print("  {} case {} ({}, {}): {}".format(door, index, outcome, kind, detail))
    return 1 if all_faults else 0


if __name__ == "__main__":
    sys.exit(main())
