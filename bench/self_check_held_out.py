"""The build's own figure beside the figure of inputs it has not seen.

    QELV_TIMM_PYTHON=... QELV_THREADS=2 taskset -c 13,14 python bench/self_check_held_out.py \
        [networks ...] [platforms=zq1530,zv0710] [rotations=7] [peer]

Each network is built in default int8 (min/max, weights per channel) for
each chip from a dataset list of 20 samples (distilgpt2 19): the build keeps the last 4 out
of its calibration and checks itself on them. Then the compiled model runs
on the host over further inputs that the list does not hold (8; distilgpt2
the corpus' last 6 windows, a window every half window, after the list's 19), beside ONNX Runtime's float model.
A row gives the build's own line (its figure, warned or not) and the
figures of those further inputs, computed here with NumPy: the mean and
lowest cosine; for an output of at most 4 values a sample the relative
error across the samples and their cosine; for class scores and token
logits the centred cosine (each row less its mean) and the top-1 agreement.
"agrees" where the build warned exactly where the further inputs' least
figure lies below the bound. rotations=N (up to 7 where the list and the
further inputs hold 28 lines) builds each network N times: the first 5
lists hold out their k-th 4 lines from the end; the 6th and 7th hold out
the further inputs' first and second 4 lines, the list's last 4 taking
their place among the further inputs. peer: ONNX Runtime's
quantize_static (MinMax, per channel, QDQ, run exactly), calibrated on the
lines the build calibrates on, over the same further inputs.

Networks: tiny_cnn (examples/tiny_cnn: its 8 images; no further images,
so the row's further inputs are its own images), resnet18 (timm's
resnet18.a1_in1k, crops of two photographs), the hub mobile networks of
hub_mobile (mobilenetv2, efficientnet-b0, efficientnet-lite0; and with
QELV_TIMM_PYTHON mobilenetv3-small, regnety-200mf, resnet50: timm's
resnet50.a1_in1k) on drawn scenes, minilm and distilbert (SST-2)
(bench_int8_fidelity's exports), distilgpt2 (bench_real_models'), the MS
MARCO cross-encoder (cross-encoder/ms-marco-MiniLM-L6-v2: one score of
a query and a passage, its token ids and segments); and detr
(facebook/detr-resnet-50 at 512 x 512, exported in QELV_TIMM_PYTHON with
transformers added), whose row gives the wiped-values warnings too; dinov2
(facebook/dinov2-small's pooled embedding of 384 values at 224 x 224, on
drawn scenes); the
networks of bench_int8_fidelity: its six digit networks (cnn resnet
mobilenet outlier attention lstm), light-squeezenet and
whisper-tiny-encoder.
"""

import logging
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_support import thread_report  # noqa: E402

LISTED = 20
FURTHER = 8
NETWORKS = ("tiny_cnn", "resnet18", "mobilenetv2", "mobilenetv3-small", "efficientnet-b0", "efficientnet-lite0",
            "regnety-200mf", "minilm", "distilbert", "cross-encoder", "distilgpt2", "cnn", "resnet", "mobilenet",
            "outlier", "attention", "lstm", "light-squeezenet", "whisper-tiny-encoder", "detr", "dinov2")
PLATFORMS = ("zq1530", "zv0710")
BOUND = 0.98
# Networks whose output is an embedding, not class scores.
EMBEDDINGS = ("dinov2",)
DIGITS = ("cnn", "resnet", "mobilenet", "outlier", "attention", "lstm")
TEXT = {"minilm": "sentence-transformers/all-MiniLM-L6-v2",
        "distilbert": "distilbert/distilbert-base-uncased-finetuned-sst-2-english"}
QUERIES = [
    ("how long does a passport take", "a passport is usually issued within six weeks of the application"),
    ("how long does a passport take", "the passport office is closed on public holidays"),
    ("what is the boiling point of water", "water boils at 100 degrees celsius at sea level"),
    ("what is the boiling point of water", "many people drink eight glasses of water a day"),
    ("who wrote hamlet", "hamlet is a tragedy written by william shakespeare"),
    ("who wrote hamlet", "the play was performed in london last winter"),
    ("symptoms of the flu", "fever, cough, sore throat and aches are common flu symptoms"),
    ("symptoms of the flu", "the flu season peaks in the winter months"),
    ("capital of australia", "canberra is the capital city of australia"),
    ("capital of australia", "sydney is the largest city in australia"),
    ("how to boil an egg", "place the egg in boiling water for nine minutes, then cool it"),
    ("how to boil an egg", "eggs are a good source of protein"),
    ("speed of light", "light travels at about 300,000 kilometres a second"),
    ("speed of light", "a light year is a unit of distance"),
    ("best time to visit japan", "spring and autumn bring mild weather and blossoms to japan"),
    ("best time to visit japan", "japan has four main islands"),
    ("why is the sky blue", "sunlight is scattered by the air, blue light the most"),
    ("why is the sky blue", "the sky was cloudy all day yesterday"),
    ("how many legs does a spider have", "spiders have eight legs and two body parts"),
    ("how many legs does a spider have", "some people are afraid of spiders"),
    ("what is photosynthesis", "plants turn light, water and carbon dioxide into sugar and oxygen"),
    ("what is photosynthesis", "the greenhouse was full of tomato plants"),
    ("height of mount everest", "mount everest rises 8,849 metres above sea level"),
    ("height of mount everest", "climbers need a permit to go up the mountain"),
    ("who painted the mona lisa", "leonardo da vinci painted the mona lisa in the early 1500s"),
    ("who painted the mona lisa", "the louvre is the most visited museum in the world"),
    ("how to reset a router", "hold the reset button for ten seconds until the lights blink"),
    ("how to reset a router", "a router connects your devices to the internet"),
]


def _images(name, work):
    import hub_mobile

    if name == "resnet50":
        hub_mobile.TIMM_EXPORTED.setdefault("resnet50", "timm/resnet50.a1_in1k")
    path = hub_mobile.export(name, os.path.join(work, name + ".onnx"))
    calib, evals = hub_mobile.images(LISTED, n_drawn_eval=FURTHER // 2, n_example_eval=FURTHER // 2)
    return path, [[x] for x in calib], [[x] for x in evals], 3


def _resnet18(work):
    import bench_int8_fidelity

    bench_int8_fidelity.N_CALIB = LISTED
    path, calib, evals, _ = bench_int8_fidelity.resnet18(work)
    return path, [[x] for x in calib], [[x] for x in evals[:FURTHER]], 3


def _tiny(work):
    import cv2

    tiny = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tiny_cnn")
    images = []
    for k in range(8):
        x = cv2.cvtColor(cv2.imread(os.path.join(tiny, "sample_%d.png" % k)), cv2.COLOR_BGR2RGB)
        images.append(((x[None].astype(np.float32) - 127.5) / 127.5).transpose(0, 3, 1, 2).copy())
    listed = [[images[k % 8]] for k in range(LISTED)]
    return os.path.join(tiny, "tiny_cnn.onnx"), listed, [[x] for x in images], 3


def _transformer(name, work):
    """bench_int8_fidelity's export of the text model (token ids of its 40
    sentences, padded to 32)."""
    import bench_int8_fidelity

    path, calib, evals, _ = bench_int8_fidelity.text_model(TEXT[name], work)
    samples = [[x] for x in calib + evals]
    return path, samples[:LISTED], samples[LISTED:LISTED + FURTHER], None


def _distilgpt2(work):
    """One step of distilgpt2 (bench_real_models' export) on windows of its
    corpus read as one text, a window every half window: the corpus holds
    too few whole windows for the list and the further ones."""
    import transformers

    import bench_real_models

    path = os.path.join(work, "distilgpt2.onnx")
    bench_real_models.export_case("distilgpt2", path, 1, 0, 32)
    size = bench_real_models.GPT_TOKENS
    tokenizer = transformers.AutoTokenizer.from_pretrained(bench_real_models.TRANSFORMERS["distilgpt2"][0])
    ids = tokenizer(" ".join(bench_real_models.SENTENCES), return_tensors="np")["input_ids"][0].astype(np.int64)
    windows = [[ids[k:k + size][None]] for k in range(0, ids.size - size + 1, size // 2)]
    return path, windows[:len(windows) - 6], windows[len(windows) - 6:], None


def _cross_encoder(work):
    import torch
    import transformers

    hub = "cross-encoder/ms-marco-MiniLM-L6-v2"
    tokenizer = transformers.AutoTokenizer.from_pretrained(hub)
    net = transformers.AutoModelForSequenceClassification.from_pretrained(hub, attn_implementation="eager").eval()
    enc = tokenizer([q for q, _ in QUERIES], [p for _, p in QUERIES], padding="max_length", max_length=32,
                    truncation=True, return_tensors="np")

    class Score(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, ids, segments):
            return self.net(input_ids=ids, token_type_ids=segments).logits

    samples = [[enc["input_ids"][i:i + 1].astype(np.int64), enc["token_type_ids"][i:i + 1].astype(np.int64)]
               for i in range(len(QUERIES))]
    path = os.path.join(work, "cross_encoder.onnx")
    with torch.no_grad():
        torch.onnx.export(Score(), tuple(torch.from_numpy(a) for a in samples[0]), path, opset_version=12,
                          dynamo=False, input_names=["ids", "segments"], output_names=["score"])
    return path, samples[:LISTED], samples[LISTED:], None


_DETR_EXPORT = """
import sys, torch, transformers
net = transformers.DetrForObjectDetection.from_pretrained("facebook/detr-resnet-50", attn_implementation="eager").eval()
class Detect(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.net = net
    def forward(self, x):
        out = self.net(pixel_values=x)
        return out.logits, out.pred_boxes
with torch.no_grad():
    torch.onnx.export(Detect(), (torch.zeros(1, 3, 512, 512),), sys.argv[1], opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["logits", "boxes"])
"""


def _detr(work):
    """facebook/detr-resnet-50 at 512 x 512 (its backbone is timm's: exported
    in QELV_TIMM_PYTHON with transformers added) on drawn scenes."""
    import subprocess

    from bench_real_models import _imagenet_pixels, _natural_image

    python = os.environ.get("QELV_TIMM_PYTHON")
    if not python:
        raise RuntimeError("detr is exported with timm: set QELV_TIMM_PYTHON to a Python with timm, torchvision "
                           "and transformers")
    path = os.path.join(work, "detr.onnx")
    subprocess.run([python, "-c", _DETR_EXPORT, path], check=True)
    rng = np.random.default_rng(0)
    samples = [[_imagenet_pixels(_natural_image(rng, side=512))] for _ in range(LISTED + FURTHER)]
    return path, samples[:LISTED], samples[LISTED:], 3


def _dinov2(work):
    """facebook/dinov2-small's pooled embedding (384 values: its layer
    norm's first token) at 224 x 224 on drawn scenes."""
    import torch
    import transformers

    from bench_real_models import _imagenet_pixels, _natural_image

    net = transformers.Dinov2Model.from_pretrained("facebook/dinov2-small", attn_implementation="eager").eval()

    class Pooled(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.net = net

        def forward(self, x):
            return self.net(pixel_values=x).pooler_output

    path = os.path.join(work, "dinov2.onnx")
    with torch.no_grad():
        torch.onnx.export(Pooled(), (torch.zeros(1, 3, 224, 224),), path, opset_version=12, dynamo=False,
                          input_names=["x"], output_names=["embedding"])
    rng = np.random.default_rng(0)
    samples = [[_imagenet_pixels(_natural_image(rng))] for _ in range(LISTED + FURTHER)]
    return path, samples[:LISTED], samples[LISTED:], 3


def _fidelity_case(name, work):
    """The digit networks, the light SqueezeNet and whisper-tiny's encoder
    as bench_int8_fidelity makes them, on 20 + 8 of their samples."""
    import bench_int8_fidelity as fidelity

    fidelity.N_CALIB, fidelity.N_EVAL = LISTED, FURTHER
    if name.startswith("light-"):
        path, calib, evals, _, _ = fidelity.light_model(name[len("light-"):], work)
        channels = 3
    elif name == "whisper-tiny-encoder":
        path, calib, evals, _ = fidelity.whisper_encoder(work)
        channels = 80
    else:
        fidelity.DIGITS = fidelity.DIGITS or fidelity.digits()
        path, calib, evals, _ = fidelity.digit_model(name, work)
        channels = 1
    return path, [[x] for x in calib], [[x] for x in evals[:FURTHER]], channels


def make(name, work):
    """(model path, the list's samples, the further samples: lists of the
    model's input arrays as ONNX Runtime takes them, the image channels for
    an identity mean and std or None)."""
    makers = {"tiny_cnn": _tiny, "resnet18": _resnet18, "cross-encoder": _cross_encoder, "distilgpt2": _distilgpt2,
              "detr": _detr, "dinov2": _dinov2, "minilm": lambda w: _transformer(name, w),
              "distilbert": lambda w: _transformer(name, w),
              "light-squeezenet": lambda w: _fidelity_case(name, w),
              "whisper-tiny-encoder": lambda w: _fidelity_case(name, w)}
    makers.update((digits, lambda w: _fidelity_case(name, w)) for digits in DIGITS)
    return makers[name](work) if name in makers else _images(name, work)


def _cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    na, nb = np.linalg.norm(a), np.linalg.norm(b)
    return 1.0 if na == nb == 0 else float(a @ b / (na * nb)) if na and nb else 0.0


def further_figures(got, want, scores=True):
    """The figures of the further inputs (one array a sample each) and the
    least of them, which the bound reads; ``scores`` false: an embedding,
    given no centred cosine nor top-1."""
    got = [np.asarray(g, np.float64) for g in got]
    want = [np.asarray(w, np.float64) for w in want]
    each = [_cosine(g, w) for g, w in zip(got, want)]
    text = "mean {:.4f} / lowest {:.4f}".format(np.mean(each), np.min(each))
    least = float(np.mean(each))
    if want[0].size <= 4:
        g, w = np.concatenate([x.ravel() for x in got]), np.concatenate([x.ravel() for x in want])
        relative = float(np.linalg.norm(g - w) / np.linalg.norm(w))
        across = _cosine(g, w)
        text = "across {:.4f}, relative error {:.4f} (largest {:.3f}; float {} / int8 {})".format(
            across, relative, float(np.abs(g - w).max()), np.round(w[:3], 3).tolist(), np.round(g[:3], 3).tolist())
        least = min(across, 1.0 - relative ** 2 / 2.0)
    rows = [x.reshape(-1, x.shape[-1]) for x in want]
    if scores and rows[0].shape[-1] >= 2 and rows[0].shape[0] == 1 and want[0].size > 4:
        q = np.concatenate([x.reshape(-1, x.shape[-1]) for x in got])
        r = np.concatenate(rows)
        centred = np.mean([_cosine(a - a.mean(), b - b.mean()) for a, b in zip(q, r)])
        top1 = int(np.count_nonzero(q.argmax(1) == r.argmax(1)))
        text += ", centred {:.4f}, top-1 {} of {}".format(centred, top1, len(r))
        least = min(least, float(centred))
    return text, least


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        message = record.getMessage()
        if any(said in message for said in ("model comes", "check against the float", "calibration set holds",
                                            "calibration values (those looked at) to 0")):
            self.lines.append(message)


def rotation(listed, further, k):
    """The k-th rotation's (list, further samples, first and last line held
    out, counted from 1 over the list and the further samples): k below 5
    holds out the list's k-th 4 lines from its end (moved to its end), the
    further samples as they are; k of 5 or more holds out the further
    samples' (k - 4)-th 4 lines from their start, the list's last 4 taking
    their place among the further samples."""
    lines = len(listed) + len(further)
    groups = lines // 4
    if not 0 <= k < groups:
        raise ValueError("rotations: at most {} for {} lines".format(groups, lines))
    start = len(listed) - 4 * (k + 1) if k < 5 else len(listed) + 4 * (k - 5)
    every = listed + further
    held = every[start:start + 4]
    rest = every[:start] + every[start + 4:]
    calibrated, further = rest[:len(listed) - 4], rest[len(listed) - 4:]
    return calibrated + held, further, start + 1, start + 4


def measure(name, platforms, rotations=1, peer=False):
    """The rows of ``name`` on each chip; ``rotations`` more than 1: as many
    lists (see ``rotation``); ``peer``: ONNX Runtime's int8 beside them."""
    with tempfile.TemporaryDirectory() as work:
        path, listed, further, channels = make(name, work)
        for k in range(rotations):
            rotated, others, first, last = rotation(listed, further, k)
            tag = name if rotations == 1 else "{} (lines {}-{} held out)".format(name, first, last)
            _rows(tag, path, rotated, others, channels, platforms, work, peer)


def listed_dataset(listed, channels, work):
    """The dataset list in ``work`` of the samples ``listed`` (lists of the
    model's input arrays; images in NHWC where ``channels``)."""
    lines = []
    for i, sample in enumerate(listed):
        files = []
        for j, x in enumerate(sample):
            p = os.path.join(work, "s%d_%d.npy" % (i, j))
            np.save(p, x.transpose(0, 2, 3, 1) if channels and x.ndim == 4 else x)
            files.append(p)
        lines.append(" ".join(files))
    dataset = os.path.join(work, "dataset.txt")
    with open(dataset, "w") as f:
        f.write("\n".join(lines) + "\n")
    return dataset


def default_int8_build(q, platform, path, dataset, channels):
    """The default int8 build (min/max, weights per channel) of the model at
    ``path`` in the session ``q`` (an identity mean and std for images of
    ``channels``)."""
    config = dict(target_platform=platform, quantized_method="channel")
    if channels:
        config.update(mean_values=[[0] * channels], std_values=[[1] * channels])
    assert q.config(**config) == 0
    assert q.load_onnx(path) == 0
    assert q.build(do_quantization=True, dataset=dataset) == 0


def _peer_row(name, path, listed, further, want, work):
    """ONNX Runtime's quantize_static (MinMax, per channel, QDQ, run exactly)
    calibrated on the lines the build calibrates on, over the same further
    inputs."""
    from bench_real_models import ort_int8_outputs

    got = ort_int8_outputs(path, listed[:len(listed) - 4], further, work)[True]
    text, least = _outputs_figures(name, got, want)
    print("{:18} ort int8  further {} inputs: {}; least {:.4f}".format(name, len(further), text, least), flush=True)


def _outputs_figures(name, got, want):
    """The figures of each float output (a detector's classes and boxes)
    and the least of them, which the bound reads."""
    found = [further_figures([g[k] for g in got], [w[k] for w in want], name.split()[0] not in EMBEDDINGS)
             for k in range(len(want[0])) if np.asarray(want[0][k]).dtype.kind == "f"]
    text = "; ".join(("output {}: ".format(k) if len(found) > 1 else "") + t for k, (t, _) in enumerate(found))
    return text, min(f for _, f in found)


def _rows(name, path, listed, further, channels, platforms, work, peer=False):
    from bench_real_models import ort_outputs
    from qelv import QELV
    from qelv.api.build_measure import near_bound
    from qelv.api.qelv_log import qelvLog

    dataset = listed_dataset(listed, channels, work)
    want = [ort_outputs(path, x) for x in further]
    if peer:
        _peer_row(name, path, listed, further, want, work)
    for platform in platforms:
        handler = _Lines()
        qelvLog.logger.addHandler(handler)
        q = QELV(verbose=False)
        try:
            default_int8_build(q, platform, path, dataset, channels)
            figures = q.qelv_base.build_figures or {}
            near = bool(figures) and near_bound(figures)
            warned = bool(figures) and figures["held"] < BOUND or near
            assert q.init_runtime(target="compiler") == 0
            got = [q.inference(list(x), ["nchw"] if x[0].ndim == 4 else None) for x in further]
        finally:
            q.release()
            qelvLog.logger.removeHandler(handler)
        text, least = _outputs_figures(name, got, want)
        print("{:18} {}  build: {}".format(name, platform, " | ".join(handler.lines)), flush=True)
        print("{:18} {}  further {} inputs: {}; least {:.4f}: {}; the build {} ({})".format(
            name, platform, len(further), text, least, "below" if least < BOUND else "at or above",
            "warned" + (" (the bound within its spread)" if near else "") if warned else "did not warn",
            "agrees" if warned == (least < BOUND) else "DISAGREES"), flush=True)


def main(args):
    platforms = [a.split("=", 1)[1].split(",") for a in args if a.startswith("platforms=")]
    rotations = int(([a.split("=", 1)[1] for a in args if a.startswith("rotations=")] or ["1"])[0])
    peer = "peer" in args
    names = [a for a in args if "=" not in a and a != "peer"] or list(NETWORKS)
    for line in thread_report():
        print(line, flush=True)
    for name in names:
        try:
            measure(name, platforms[0] if platforms else PLATFORMS, rotations, peer)
        except Exception as e:  # one network's failure is its row
            print("{:18} failed: {}".format(name, " ".join(str(e).split())[:300]), flush=True)


def arguments(argv=None):
    """The command line's words (``sys.argv[1:]``, or ``argv``), checked."""
    from bench_support import command_words

    return command_words(__doc__, argv, word=NETWORKS + ("peer",), keys={"platforms": str, "rotations": int})


if __name__ == "__main__":
    main(arguments())
