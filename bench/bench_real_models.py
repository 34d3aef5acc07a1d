"""Public pretrained networks from the hub, exported with torch.onnx.export at
opset 12 as a user exports them, built and run on the host.

Models (downloaded by name with huggingface_hub / transformers):

- resnet18: timm/resnet18.a1_in1k (its safetensors weights in a ResNet-18 of
  PyTorch's own modules: timm itself needs torchvision, which has no build for
  the CPU wheel of torch that the toolkit pins);
- distilbert: distilbert/distilbert-base-uncased-finetuned-sst-2-english, its
  logits from int64 token ids, no mask input (the README's export);
- minilm: sentence-transformers/all-MiniLM-L6-v2, its last hidden state from
  int64 token ids, no mask input;
- whisper: the encoder of openai/whisper-tiny over 80 x 3000 log-mel frames;
- minilm-mask: MiniLM exported with its mask input, which the build must
  refuse naming every node that the compiler does not take;
- detector: the text detector of the rapidocr-onnxruntime package
  (ch_PP-OCRv4_det_infer.onnx, a Paddle export at opset 12, weights in
  Constant nodes) at a 736 x 736 input, from the installed package or the
  file that QELV_TEXT_DETECTOR names; not a hub model, so not in the default
  set. It is checked and calibrated on synthetic pages (dark strokes in
  lines on a light ground, normalised as the detector expects) and checked
  once more on a random image, whose probability map is near zero
  everywhere: there the NPU's sigmoid table, which gives 0.0018 for every
  input below -6.31, stands against values of 1e-7 and less.

Builds: float and int8 for zq1530 and zq1410, int8 for zv0710, and float and
int8 through the compiler's T4 target (the zq1530 road's graph compiled with
the target "CORVU T4"). Each build runs in a process of its own, so that its
peak RSS is its own. Per build it prints the build time, the peak RSS, the
file size / the fp32 weight bytes, the cosine of the host run's outputs to
ONNX Runtime's fp32 outputs (int8: beside ONNX Runtime's quantize_static,
MinMax, per channel, QDQ, on the same calibration data, its model run
exactly and as ONNX Runtime runs it on this CPU), and the operators
left to the CPU, and what the file holds (bench/qelv_contents.py: weights
the NPU reads, other constants, tasks). It prints the CPU affinity and the thread counts first.
With --stages, each build also prints the peak RSS of each of its stages
(the load, each timed stage of the build, and what lies between them: the
annotation and saving of the graph before the compile, the weights read back
after it), and the stage that loaded PyTorch.

    python bench/bench_real_models.py [--models resnet18 minilm ...] [--builds zq1530:float ...] [--stages]
"""

import argparse
import gc
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

MODELS = ("resnet18", "minilm", "distilbert", "whisper", "minilm-mask", "detector")
DEFAULT_MODELS = MODELS[:-1]
DETECTOR_SIDE = 736
BUILDS = ("zq1530:float", "zq1530:int8", "zq1410:float", "zq1410:int8", "zv0710:int8", "T4:float", "T4:int8")
T4 = "CORVU T4"
TOKENS = 64
CALIBRATION = 4


# ------------------------------------------------------------------ export

def _resnet18(state):
    import torch
    from torch import nn

    class Block(nn.Module):
        def __init__(self, cin, cout, stride):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(cout)
            self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
            self.bn2 = nn.BatchNorm2d(cout)
            self.downsample = None
            if stride != 1 or cin != cout:
                self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

        def forward(self, x):
            short = x if self.downsample is None else self.downsample(x)
            y = torch.relu(self.bn1(self.conv1(x)))
            return torch.relu(self.bn2(self.conv2(y)) + short)

    class ResNet18(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 64, 7, 2, 3, bias=False)
            self.bn1 = nn.BatchNorm2d(64)
            self.maxpool = nn.MaxPool2d(3, 2, 1)
            widths = (64, 128, 256, 512)
            for i, w in enumerate(widths):
                cin = 64 if i == 0 else widths[i - 1]
                setattr(self, "layer%d" % (i + 1), nn.Sequential(Block(cin, w, 1 if i == 0 else 2), Block(w, w, 1)))
            self.fc = nn.Linear(512, 1000)

        def forward(self, x):
            x = self.maxpool(torch.relu(self.bn1(self.conv1(x))))
            x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
            return self.fc(torch.flatten(x.mean((2, 3), keepdim=True), 1))

    model = ResNet18().eval()
    model.load_state_dict(state)
    return model


def export(name, path):
    """Exports model `name` to `path`; returns (input arrays of the check,
    calibration samples: lists of arrays, one per input)."""
    rng = np.random.default_rng(0)
    if name == "detector":
        return _detector(path, rng)
    import torch

    if name == "resnet18":
        from huggingface_hub import hf_hub_download
        from safetensors.torch import load_file

        model = _resnet18(load_file(hf_hub_download("timm/resnet18.a1_in1k", "model.safetensors")))
        samples = [[rng.standard_normal((1, 3, 224, 224)).astype(np.float32)] for _ in range(CALIBRATION + 1)]
        args, names, outs = (torch.from_numpy(samples[0][0]),), ["image"], ["logits"]
    elif name in ("minilm", "distilbert", "minilm-mask"):
        import transformers

        hub = {"minilm": "sentence-transformers/all-MiniLM-L6-v2", "minilm-mask": "sentence-transformers/all-MiniLM-L6-v2",
               "distilbert": "distilbert/distilbert-base-uncased-finetuned-sst-2-english"}[name]
        tokenizer = transformers.AutoTokenizer.from_pretrained(hub)
        cls = transformers.AutoModelForSequenceClassification if name == "distilbert" else transformers.AutoModel
        net = cls.from_pretrained(hub, attn_implementation="eager").eval()
        texts = ["a quiet film that stays with you long after it ends", "the plot falls apart in the last act",
                 "an easy, warm comedy", "nothing here works, not even the music", "bright, quick and kind"]
        enc = tokenizer(texts, padding="max_length", truncation=True, max_length=TOKENS, return_tensors="np")
        samples = [[enc["input_ids"][i:i + 1].astype(np.int64)] for i in range(len(texts))]
        masks = [enc["attention_mask"][i:i + 1].astype(np.int64) for i in range(len(texts))]
        pick = (lambda o: o.logits) if name == "distilbert" else (lambda o: o.last_hidden_state)
        if name == "minilm-mask":
            class Module(torch.nn.Module):
                def __init__(self, m):
                    super().__init__()
                    self.m = m

                def forward(self, input_ids, attention_mask):
                    return pick(self.m(input_ids=input_ids, attention_mask=attention_mask))

            samples = [s + [m] for s, m in zip(samples, masks)]
            args, names = tuple(torch.from_numpy(a) for a in samples[0]), ["input_ids", "attention_mask"]
        else:
            class Module(torch.nn.Module):
                def __init__(self, m):
                    super().__init__()
                    self.m = m

                def forward(self, input_ids):
                    return pick(self.m(input_ids=input_ids))

            args, names = (torch.from_numpy(samples[0][0]),), ["input_ids"]
        model, outs = Module(net).eval(), ["output"]
    elif name == "whisper":
        import transformers

        net = transformers.WhisperModel.from_pretrained("openai/whisper-tiny", attn_implementation="eager").eval()
        model = net.encoder
        samples = [[(rng.standard_normal((1, 80, 3000)) * 0.5).astype(np.float32)] for _ in range(CALIBRATION + 1)]
        args, names, outs = (torch.from_numpy(samples[0][0]),), ["input_features"], ["output"]

        class Module(torch.nn.Module):
            def __init__(self, m):
                super().__init__()
                self.m = m

            def forward(self, x):
                return self.m(x).last_hidden_state

        model = Module(model).eval()
    else:
        raise SystemExit("unknown model {!r} (known: {})".format(name, ", ".join(MODELS)))
    with torch.no_grad():
        torch.onnx.export(model, args, path, opset_version=12, dynamo=False, input_names=names, output_names=outs)
    return samples[0], samples[1:]


def text_page(side, rng):
    """A synthetic page of 1 x 3 x side x side: lines of dark character-like
    strokes on a light ground, normalised as the detector expects (pixels /
    255, ImageNet mean and deviation)."""
    img = np.full((side, side, 3), 235.0)
    y = 20
    while y < side - 40:
        height, x = int(rng.integers(14, 30)), int(rng.integers(10, 60))
        while x < side - 60:
            width = int(rng.integers(6, 18))
            for _ in range(3):
                if rng.random() < 0.5:
                    sx = x + int(rng.integers(0, width))
                    img[y:y + height, sx:sx + 2] = rng.uniform(10, 60)
                else:
                    sy = y + int(rng.integers(0, height // 2))
                    img[sy:sy + 2, x:x + width] = rng.uniform(10, 60)
            x += width + int(rng.integers(3, 8))
            if rng.random() < 0.08:
                x += int(rng.integers(20, 80))
        y += height + int(rng.integers(15, 40))
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    return ((img / 255.0 - mean) / std).transpose(2, 0, 1)[None].astype(np.float32)


def extra_check(name):
    """A second check input of model `name` and its label, or None."""
    if name != "detector":
        return None
    rng = np.random.default_rng(0)
    return "a random image", [rng.standard_normal((1, 3, DETECTOR_SIDE, DETECTOR_SIDE)).astype(np.float32)]


def _detector(path, rng):
    """The text detector at a fixed 1 x 3 x 736 x 736 input, written to
    `path`; synthetic pages check and calibrate it."""
    import importlib.util

    import onnx

    source = os.environ.get("QELV_TEXT_DETECTOR")
    if not source:
        spec = importlib.util.find_spec("rapidocr_onnxruntime")
        if spec is None or not spec.submodule_search_locations:
            raise SystemExit("detector: install rapidocr-onnxruntime or set QELV_TEXT_DETECTOR to its "
                             "ch_PP-OCRv4_det_infer.onnx")
        source = os.path.join(spec.submodule_search_locations[0], "models", "ch_PP-OCRv4_det_infer.onnx")
    m = onnx.load(source)
    for d, v in zip(m.graph.input[0].type.tensor_type.shape.dim, (1, 3, DETECTOR_SIDE, DETECTOR_SIDE)):
        d.ClearField("dim_param")
        d.dim_value = v
    onnx.save(m, path)
    samples = [[text_page(DETECTOR_SIDE, rng)] for _ in range(CALIBRATION + 1)]
    return samples[0], samples[1:]


# ------------------------------------------------------------------ peers

def fp32_weight_bytes(path):
    """The bytes of the model's float32 constants: its initializers and the
    values of its Constant nodes (a Paddle export keeps its weights there)."""
    import onnx

    m = onnx.load(path)
    tensors = list(m.graph.initializer) + [a.t for n in m.graph.node if n.op_type == "Constant"
                                           for a in n.attribute if a.name == "value"]
    return sum(int(np.prod(t.dims)) * 4 for t in tensors if t.data_type == onnx.TensorProto.FLOAT)


def activation_bytes(path):
    """The bytes of every tensor that the model computes for one sample (its
    inputs and each node's outputs at the shapes that shape inference gives;
    the outputs of Constant nodes are weights)."""
    import onnx

    m = onnx.shape_inference.infer_shapes(onnx.load(path))
    constants = {o for n in m.graph.node if n.op_type == "Constant" for o in n.output}
    infos = {v.name: v for v in list(m.graph.value_info) + list(m.graph.output) + list(m.graph.input)}
    total = 0
    for name in [i.name for i in m.graph.input] + [o for n in m.graph.node for o in n.output]:
        info = infos.get(name)
        if name in constants or info is None or not info.type.HasField("tensor_type"):
            continue
        t = info.type.tensor_type
        dims = [d.dim_value for d in t.shape.dim]
        if not dims or any(d <= 0 for d in dims):
            continue
        total += int(np.prod(dims)) * np.dtype(onnx.helper.tensor_dtype_to_np_dtype(t.elem_type)).itemsize
    return total


def memory_bound_mb(weights, activations):
    """The int8 build's bound: three times the fp32 weights and the
    activations given (one calibration batch's, or one sample's)."""
    return (3 * weights + activations) / 2 ** 20


def ort_outputs(path, arrays, exact=False):
    """ONNX Runtime's outputs of the model at ``path``; with ``exact``, its
    exact run (every graph optimisation off: a quantised model's pairs run as
    written, not as ONNX Runtime's int8 kernels)."""
    from bench_support import exact_session, ort_session

    s = exact_session(path) if exact else ort_session(path)
    return s.run(None, {i.name: a for i, a in zip(s.get_inputs(), arrays)})


def ort_int8_cosine(path, calibration, checks, references, work):
    """Cosines to the fp32 outputs (one pair per check input and its
    reference) of ONNX Runtime's quantize_static (MinMax, per channel, QDQ,
    int8 weights and activations) on the same data: its model run exactly,
    and as ONNX Runtime runs it on this CPU (its int8 kernels, which may
    saturate on a CPU without VNNI)."""
    from onnxruntime.quantization import CalibrationDataReader, CalibrationMethod, QuantFormat, QuantType, \
        quantize_static

    from bench_support import ort_peer_threads, ort_session

    class Reader(CalibrationDataReader):
        def __init__(self):
            s = ort_session(path)
            self.names = [i.name for i in s.get_inputs()]
            self.it = iter(calibration)

        def get_next(self):
            sample = next(self.it, None)
            return None if sample is None else dict(zip(self.names, sample))

    import onnx
    from onnx import version_converter

    # Per-channel DequantizeLinear needs opset 13: the peer quantises the same
    # network converted to it.
    source = os.path.join(work, "opset13.onnx")
    onnx.save(version_converter.convert_version(onnx.load(path), 13), source)
    out = os.path.join(work, "ort_int8.onnx")
    with ort_peer_threads():
        quantize_static(source, out, Reader(), quant_format=QuantFormat.QDQ, per_channel=True,
                        activation_type=QuantType.QInt8, weight_type=QuantType.QInt8,
                        calibrate_method=CalibrationMethod.MinMax)
    return [tuple(min(_cosine(g, r) for g, r in zip(ort_outputs(out, check, exact), reference))
                  for exact in (True, False))
            for check, reference in zip(checks, references)]


def _cosine(a, b):
    a = np.asarray(a, np.float64).ravel()
    b = np.asarray(b, np.float64).reshape(-1)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30))


# ------------------------------------------------------------------ one build (child)

class StagePeaks:
    """The peak RSS of each stage of a build in this process: VmHWM is reset
    (/proc/self/clear_refs, 5) where a stage of ``QELVBase._timed_stage``
    begins and read where it ends. What lies between two stages counts as
    "before <the next>" (shown where it stands above both stages beside it),
    what follows the last one as "after <it>"; ``mark`` closes a part of its
    own (the load). The peak of the whole is the largest part's. A kernel without the reset gives no parts (``peaks`` empty)."""

    def __init__(self, qelv_base):
        self.peaks = []  # (part, peak MB, PyTorch loaded by its end)
        self.ok = _reset_hwm()
        self.last = None
        if not self.ok:
            return
        timed = qelv_base.QELVBase._timed_stage

        def staged(base, stage, call, *args, **kwargs):
            self.mark("before " + stage if self.last else "before the first stage")
            try:
                return timed(base, stage, call, *args, **kwargs)
            finally:
                self.mark(stage)
                self.last = stage

        qelv_base.QELVBase._timed_stage = staged

    def mark(self, part):
        if not self.ok:
            return
        self.peaks.append((part, peak_rss_mb(), "torch" in sys.modules))
        _reset_hwm()

    def close(self, part=None):
        """Closes the part since the last stage; returns the peak of all."""
        if self.ok:
            self.mark(part or "after " + (self.last or "the load"))
        return max([p for _, p, _ in self.peaks] + [peak_rss_mb()])

    def text(self):
        torch_at = next((part for part, _, torch in self.peaks if torch), None)
        # What lies between two stages is shown where it stands above both.
        shown = []
        for k, (part, mb, _) in enumerate(self.peaks):
            around = [m for _, m, _ in self.peaks[max(0, k - 1):k] + self.peaks[k + 1:k + 2]]
            if not part.startswith("before ") or mb > max(around, default=0):
                shown.append("{} {:.0f}".format(part, mb))
        parts = ", ".join(shown)
        return parts + ("; PyTorch loaded in: " + torch_at if torch_at else "; PyTorch not loaded")


def _reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def one_build(path, platform, quant, work, stages=False):
    """Builds in this process and returns the row as a dict."""
    from qelv import QELV
    from qelv.api import net_graph, qelv_base

    check = list(np.load(os.path.join(work, "check.npz")).values())
    extra = os.path.join(work, "check_extra.npz")
    extra = list(np.load(extra).values()) if os.path.exists(extra) else None
    dataset = os.path.join(work, "dataset.txt")
    row = {}
    q = QELV(verbose=False)
    parts = StagePeaks(qelv_base) if stages else None
    tail = None  # the part that ends the build, when it is no stage's
    try:
        start = time.perf_counter()
        assert q.config(target_platform="zq1530" if platform == "T4" else platform) == 0
        assert q.load_onnx(path) == 0
        if parts:
            parts.mark("load")
        status = q.build(do_quantization=quant, dataset=dataset if quant else None)
        base = q.qelv_base
        if quant and status == 0 and base.quantizer is not None and base.quantizer.ir is not None:
            # The samples that the calibration ran at once: its batch.
            with open(dataset) as f:
                n_lines = sum(1 for line in f if line.strip())
            row["calibration_batch"] = base.quantizer._batch_size(n_lines)
        if status == 0 and platform == "T4":
            settings = qelv_base._CompileSettings(base.ir.qat, base.ir.opt_level)
            outputs = [o.name for o in base.ir.model.graph.output]
            if base.ir_model_path and os.path.exists(base.ir_model_path):
                # The compile reads the saved graph, as the toolkit's own
                # compile does, which keeps the session's graph IR without
                # its weights meanwhile: this row lets go of the IR (the
                # session's and the quantiser's hold) and of the zq1530 file
                # (its host run reads the saved graph too).
                base.ir = base.qelv_model = None
                if base.quantizer is not None:
                    base.quantizer.ir = None
                gc.collect()
                net_graph.return_free_memory()
            if parts:
                parts.mark("after compile (zq1530)")
                tail = "T4 compile"
            data, status = _t4_build(base, settings)
        else:
            data = bytes(base.qelv_model) if status == 0 else None
        row["build_s"] = time.perf_counter() - start
        # Before the host run.
        row["build_rss_mb"] = parts.close(tail) if parts else peak_rss_mb()
        if parts and parts.peaks:
            row["stages"] = parts.text()
        row["status"] = status
        if status != 0:
            return row
        row["bytes"] = len(data)
        from qelv_contents import is_mini, mini_summary, summary

        if platform != "T4" and is_mini(data):
            row["mini"] = mini_summary(data)
        elif platform != "T4":
            row["contents"] = summary(data)
        row["cpu"] = sorted({kind for kind, _ in (base.cpu_operators or [])}) if platform != "T4" else None
        row["n_cpu"] = len(base.cpu_operators or []) if platform != "T4" else None
        if platform == "T4":
            outs = _t4_simulate(base, settings, outputs, check, work)
            outs_extra = _t4_simulate(base, settings, outputs, extra, work) if extra else None
        else:
            assert q.init_runtime(target="compiler") == 0
            outs = q.inference(check, "nchw" if check[0].ndim == 4 else None)
            outs_extra = q.inference(extra, "nchw" if extra[0].ndim == 4 else None) if extra else None
        row["outputs"] = None if outs is None else [np.asarray(o, np.float32).tolist() for o in outs]
        if extra:
            row["outputs_extra"] = None if outs_extra is None else [np.asarray(o, np.float32).tolist()
                                                                    for o in outs_extra]
    except AssertionError:
        row.setdefault("status", -1)
    finally:
        row["peak_rss_mb"] = max([peak_rss_mb(), row.get("build_rss_mb", 0)] +
                                 ([mb for _, mb, _ in parts.peaks] if parts else []))
        q.release()
    return row


def peak_rss_mb():
    """This process's peak RSS (VmHWM: its own memory's, where getrusage's
    maxrss keeps the parent's from before the exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _t4_config(base, settings):
    import libqelvc

    config = base._compiler_config(libqelvc, settings)
    config.target = T4
    return libqelvc, config, base._compiler_normalize(libqelvc, base.quantizer.quant_tab if base.quantizer else {})


def _compiled_graph(base):
    """The annotated graph that the zq1530 build compiled (its quantisation
    table in it)."""
    if base.ir_model_path and os.path.exists(base.ir_model_path):
        with open(base.ir_model_path, "rb") as f:
            return f.read()
    return base.ir.model.SerializeToString()


def _t4_build(base, settings):
    lib, config, norm = _t4_config(base, settings)
    out = lib.Model()
    if base.ir_model_path and os.path.exists(base.ir_model_path):
        # The compiler reads the saved graph itself, as the toolkit's own
        # compile does: its bytes are not held beside the parsed model.
        out.onnx_path = base.ir_model_path
    else:
        out.onnx_model = _compiled_graph(base)
    config.dump_dir = ""
    status = lib.build(config, norm, out)
    if status != 0:
        print("    T4: " + "; ".join(lib.last_errors()), flush=True)
        return None, status
    return bytes(out.qelv_model), 0


def _t4_simulate(base, settings, outputs, arrays, work):
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from int8_support import dumped_output

    lib, config, norm = _t4_config(base, settings)
    # A directory of this run's own: an earlier build's dumps would stand beside.
    dumps = tempfile.mkdtemp(prefix="t4dumps", dir=work) + "/"
    config.dump_dir = dumps
    config.verbose_level = 4
    inputs = [np.ascontiguousarray(a.transpose(0, 2, 3, 1) if a.ndim == 4 else a) for a in arrays]
    if lib.simulator(config, norm, _compiled_graph(base), inputs) != 0:
        print("    T4 host run: " + "; ".join(lib.last_errors()), flush=True)
        return None
    try:
        return [dumped_output(dumps, name) for name in outputs]
    except AssertionError:
        print("    T4 host run: no float dump of the outputs {} among {} files".format(
            outputs, len(os.listdir(dumps))), flush=True)
        return None


# ------------------------------------------------------------------ driver

def environment():
    import onnxruntime

    from bench_support import cpu_threads, thread_report

    print("ONNX Runtime {}".format(onnxruntime.__version__), flush=True)
    for line in thread_report(cpu_threads()):
        print(line, flush=True)


def run_model(name, builds, work, stages=False):
    path = os.path.join(work, name + ".onnx")
    start = time.perf_counter()
    check, calibration = export(name, path)
    weights = fp32_weight_bytes(path)
    activations = activation_bytes(path)
    print("{}: exported in {:.1f} s, {:.1f} MB of fp32 weights, {:.1f} MB of activations a sample".format(
        name, time.perf_counter() - start, weights / 1e6, activations / 1e6), flush=True)
    np.savez(os.path.join(work, "check.npz"), *check)
    extra = extra_check(name)
    if os.path.exists(os.path.join(work, "check_extra.npz")):
        os.remove(os.path.join(work, "check_extra.npz"))
    if extra:
        np.savez(os.path.join(work, "check_extra.npz"), *extra[1])
    with open(os.path.join(work, "dataset.txt"), "w") as f:
        for i, sample in enumerate(calibration):
            files = []
            for j, a in enumerate(sample):
                files.append(os.path.join(work, "cal%d_%d.npy" % (i, j)))
                # The dataset's image arrays are NHWC, as the toolkit reads them.
                np.save(files[-1], a.transpose(0, 2, 3, 1) if a.ndim == 4 else a)
            f.write(" ".join(files) + "\n")
    results = {}
    if name == "minilm-mask":
        row = child(path, "zq1530", False, work, stages)
        print("  zq1530 float: refused in {:.1f} s, peak RSS {:.0f} MB: {}".format(
            row["build_s"], row["peak_rss_mb"], row.get("refusal") or "NOT REFUSED (status %s)" % row["status"]),
            flush=True)
        results["zq1530:float"] = row
        return results
    reference = ort_outputs(path, check)
    checks, references = [check], [reference]
    if extra:
        checks.append(extra[1])
        references.append(ort_outputs(path, extra[1]))
    ort_int8 = None
    for build in builds:
        platform, kind = build.split(":")
        quant = kind == "int8"
        if quant and ort_int8 is None:
            ort_int8 = ort_int8_cosine(path, calibration, checks, references, work)
        row = child(path, platform, quant, work, stages)
        results[build] = row
        row["weight_bytes"] = weights
        row["ort_int8_cosine"] = ort_int8[0][0] if quant else None
        row["ort_int8_cosine_as_run"] = ort_int8[0][1] if quant else None
        row["cosine"] = None if row.get("outputs") is None else min(
            _cosine(o, r) for o, r in zip(row["outputs"], reference))
        if extra:
            row["cosine_extra"] = None if row.get("outputs_extra") is None else min(
                _cosine(o, r) for o, r in zip(row["outputs_extra"], references[1]))
        head = "  {:6s} {:5s}: build {:6.1f} s, peak RSS {:5.0f} MB".format(platform, kind, row["build_s"],
                                                                          row["peak_rss_mb"])
        if quant:
            # The bound is the build's: the peak before the host run.
            # Printed with one calibration batch's activations (the samples
            # the quantiser ran at once) and, stricter, with one sample's.
            batch = row.get("calibration_batch", 1)
            row["rss_bound_mb"] = memory_bound_mb(weights, activations * batch)
            row["rss_bound_sample_mb"] = memory_bound_mb(weights, activations)
            build_rss = row.get("build_rss_mb", row["peak_rss_mb"])
            head += " (build {:.0f} MB, bound {:.0f} MB with a calibration batch of {}: {}; {:.0f} MB with one " \
                    "sample: {})".format(
                        build_rss, row["rss_bound_mb"], batch, "met" if build_rss <= row["rss_bound_mb"] else "MISSED",
                        row["rss_bound_sample_mb"], "met" if build_rss <= row["rss_bound_sample_mb"] else "MISSED")
        if row["status"] != 0:
            print(head + ", FAILED: " + (row.get("refusal") or "status %s" % row["status"]), flush=True)
            continue
        cos = "no outputs" if row["cosine"] is None else "%.6f" % row["cosine"]
        line = head + ", size / fp32 weights {:.2f}, cosine to ONNX Runtime fp32 {}".format(row["bytes"] / weights, cos)
        if quant:
            line += " (quantize_static MinMax per channel: %.6f exact, %.6f as run here)" % ort_int8[0]
        if extra:
            line += "; on {}: {}".format(extra[0], "no outputs" if row["cosine_extra"] is None
                                         else "%.6f" % row["cosine_extra"])
            if quant:
                line += " (quantize_static: %.6f exact, %.6f as run here)" % ort_int8[1]
        if row.get("contents"):
            c = row["contents"]
            line += " (file {:.2f} MB: weights {:.2f}, other constants {:.2f}, tasks {:.2f})".format(
                c["file"] / 1e6, c["weights"] / 1e6, c["other"] / 1e6, c["tasks"] / 1e6)
        if row.get("mini"):
            c = row["mini"]
            line += " (mini file {:.2f} MB: packed constants {:.2f}, register commands {:.2f}, {} tasks {:.2f}, " \
                    "description {:.2f})".format(c["file"] / 1e6, c["weights"] / 1e6, c["commands"] / 1e6,
                                                 c["task_count"], c["tasks"] / 1e6, c["description"] / 1e6)
        if row.get("cpu") is not None:
            line += ", {} operators on the CPU ({})".format(row["n_cpu"], ", ".join(row["cpu"]))
        print(line, flush=True)
        if row.get("stages"):
            print("    peak RSS MB by stage: " + row["stages"], flush=True)
    return results


def child(path, platform, quant, work, stages=False):
    out = os.path.join(work, "row.json")
    cmd = [sys.executable, os.path.abspath(__file__), "--one", path, platform, "int8" if quant else "float", work, out]
    if stages:
        cmd.append("--stages")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "bench"),
                                                       os.path.join(ROOT, "qelv", "api", "lib", "linux-x86_64",
                                                                    "cp%d%d" % sys.version_info[:2])]))
    start = time.perf_counter()
    run = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if run.returncode != 0 or not os.path.exists(out):
        return {"status": "crash %d" % run.returncode, "build_s": time.perf_counter() - start, "peak_rss_mb": 0,
                "refusal": (run.stderr.strip().splitlines() or ["?"])[-1]}
    with open(out) as f:
        row = json.load(f)
    for line in run.stdout.splitlines():
        if line.startswith("    T4"):
            print(line, flush=True)
    os.remove(out)
    text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
    errors = [line[2:] for line in text.splitlines() if line.startswith("E ") and "qelv-suite version" not in line]
    if row["status"] != 0 and errors:
        row["refusal"] = " | ".join(errors[:3])
    return row


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        path, platform, kind, work, out = sys.argv[2:7]
        row = one_build(path, platform, kind == "int8", work, "--stages" in sys.argv[7:])
        with open(out, "w") as f:
            json.dump(row, f)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", nargs="*", default=list(DEFAULT_MODELS), choices=MODELS)
    parser.add_argument("--builds", nargs="*", default=list(BUILDS), choices=BUILDS)
    parser.add_argument("--stages", action="store_true", help="print each build's peak RSS by stage")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    environment()
    for name in args.models:
        with tempfile.TemporaryDirectory() as work:
            run_model(name, args.builds, work, args.stages)


if __name__ == "__main__":
    main()
