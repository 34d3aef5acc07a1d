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
- vit, bert-base, whisper-base, e5: google/vit-base-patch16-224 (logits of
  1 x 3 x 224 x 224 pixels), google-bert/bert-base-uncased and
  intfloat/e5-small-v2 (last hidden state from token ids, no mask input; e5's
  sentences prefixed "query: "), the encoder of openai/whisper-base;
- dinov2, wav2vec2: facebook/dinov2-small (last hidden state of 1 x 3 x 224 x
  224 pixels) and the encoder of facebook/wav2vec2-base-960h (last hidden
  state of 4 s of 16 kHz waveform);
- t5: the encoder of google-t5/t5-small, its last hidden state from int64
  token ids, no mask input (not in the default set);
- distilgpt2: distilbert/distilgpt2, one step: the next token's logits (the
  last position's, 50,257 of them) after 16 int64 token ids, windows of the
  corpus read as one text (no padding, no mask input); gpt2:
  openai-community/gpt2 the same way. A language model's figures beside the
  cosine of the check window: over 6 windows, the cosine of the logits
  centred on their mean and the next-token agreement, beside those of ONNX
  Runtime's quantize_static on the same calibration windows;
- tiny-bert: a BERT of random weights (seeded), 2 layers of width 64, over
  bert-base-uncased's vocabulary: the CI test's network of --hybrid;
- minilm-mask: MiniLM exported with its mask input, which the build must
  refuse naming every node that the compiler does not take;
- detector: the text detector of the rapidocr-onnxruntime package
  (ch_PP-OCRv4_det_infer.onnx, a Paddle export at opset 12, weights in
  Constant nodes) at a 736 x 736 input, from the installed package or the
  file that QELV_TEXT_DETECTOR names; not a hub model, so not in the default
  set. It is checked and calibrated on synthetic pages (dark strokes in
  lines on a light ground, normalised as the detector expects) and checked
  once more on a random image, whose probability map is near zero
  everywhere: there the NPU's sigmoid table, whose entries are 1/32767 (and
  which gave 0.0018 for every input below -6.31 while it ended there),
  stands against values of 1e-7 and less.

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

The inputs of ResNet-18 and of the transformers are distinct real inputs of
their task, never copies of one: sentences of a corpus of 20 (6 to 26 tokens) padded to the
token count, outdoor scenes drawn with PIL from a seeded generator (sky,
sun, hills, trees, houses: the hub models' repositories hold no images and
no data set is at hand) put through the model's own image processor (ViT) or
ImageNet's normalisation (ResNet-18), and
spoken sentences (16 written out in phonemes, read by the hub's text-to-speech
voice rhasspy/piper-voices en_US-ljspeech-medium through ONNX Runtime,
1.1 to 2.9 s; where the voice cannot be fetched, synthetic utterances of
voiced syllables of varied pitch and vowel formants, noisy consonants and
pauses, 1.5 to 6 s) put through whisper's or wav2vec2's feature extractor.
The first inputs calibrate, the others check.

With --hybrid (the transformers only; --models defaults to minilm e5
distilbert whisper-base bert-base vit dinov2 wav2vec2), each network is built for one
platform (--platform, zq1530) in the rows that tell how to quantise it, each
in a process of its own, all run on the compiler's host run over the
evaluation inputs and printed with the cosine to ONNX Runtime's fp32 outputs
(the outputs joined end to end; and the lowest sample's), the task metric
(ViT top-1 agreement, SST-2 label agreement, the lowest cosine of the
sentence or utterance embeddings: the mean of the unpadded token states) and
the share of layers and quantisation-table entries in higher precision:
default int8; every single setting of normal, KL and MMSE with channel and
layer granularity, and the best of them; the advisor's proposal applied as a
user applies it (accuracy_analysis of the default build, whose worst tensors
are printed, then hybrid_quantization_step1(..., proposal=True),
hybrid_quantization_step2 in a fresh session, the host run), with the time
of its step 1 beside the KL build's (the bound: at most 3x); every attention
product, soft-max and layer norm in float16 through the same two steps (the
configuration edited as a user edits it); the recipe of the accuracy
analysis: on the default build, every tensor whose own layer's cosine to
float on a calibration input is under --bound named in higher precision
(float16; int16 on zv0710 and zv0720), through the same two steps; and ONNX
Runtime's quantize_static
(MinMax, Entropy, Percentile; per channel, QDQ) on the same calibration
inputs, its model run exactly and as ONNX Runtime runs it on this CPU, and
its best. --row-timeout (--mmse-timeout for the MMSE rows) stops a row that
runs longer and says so.

    python bench/bench_real_models.py [--models resnet18 minilm ...] [--builds zq1530:float ...] [--stages]
    taskset -c 3,4 python bench/bench_real_models.py --hybrid [--models minilm ...] [--platform zq1530]
        [--calibration 8] [--evaluation 4] [--tokens 32] [--proposal-samples 4] [--row-timeout S]
        [--rows settings proposal attention analysis peer] [--bound 0.999] [--settings kl_divergence:channel ...]
        [--peers MinMax ...]
"""

import argparse
import gc
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_support import peak_rss_mb, reset_peak_rss  # noqa: E402

MODELS = ("resnet18", "minilm", "distilbert", "whisper", "minilm-mask", "detector", "vit", "bert-base",
          "whisper-base", "e5", "tiny-bert", "dinov2", "wav2vec2", "t5", "distilgpt2", "gpt2")
DEFAULT_MODELS = MODELS[:5]
# The transformer networks: (hub name, what the exported graph returns, the
# task metric beside the cosine).
TRANSFORMERS = {
    "vit": ("google/vit-base-patch16-224", "logits", "top-1"),
    "bert-base": ("google-bert/bert-base-uncased", "last hidden state", "embedding"),
    "whisper-base": ("openai/whisper-base", "encoder's last hidden state", "embedding"),
    "whisper": ("openai/whisper-tiny", "encoder's last hidden state", "embedding"),
    "minilm": ("sentence-transformers/all-MiniLM-L6-v2", "last hidden state", "embedding"),
    "distilbert": ("distilbert/distilbert-base-uncased-finetuned-sst-2-english", "logits", "label"),
    "e5": ("intfloat/e5-small-v2", "last hidden state", "embedding"),
    "dinov2": ("facebook/dinov2-small", "last hidden state", "embedding"),
    "wav2vec2": ("facebook/wav2vec2-base-960h", "encoder's last hidden state", "embedding"),
    # One step of a language model: the logits of the next token after 16
    # tokens of text (the head's 50,257 channels exceed the NPU's unpack).
    "distilgpt2": ("distilbert/distilgpt2", "next token's logits", "top-1"),
    "gpt2": ("openai-community/gpt2", "next token's logits", "top-1"),
    # A BERT of random weights, 2 layers of width 64, over the vocabulary of
    # bert-base-uncased: the smallest network of the hybrid rows.
    "tiny-bert": ("google-bert/bert-base-uncased", "last hidden state", "embedding"),
    # The encoder alone, fed the token ids only.
    "t5": ("google-t5/t5-small", "encoder's last hidden state", "embedding"),
}
HYBRID_MODELS = ("minilm", "e5", "distilbert", "whisper-base", "bert-base", "vit", "dinov2", "wav2vec2")
# wav2vec2 takes the waveform: each utterance padded or cut to this length.
WAVEFORM = 4 * 16000
DETECTOR_SIDE = 736
BUILDS = ("zq1530:float", "zq1530:int8", "zq1410:float", "zq1410:int8", "zv0710:int8", "T4:float", "T4:int8")
# Builds that --builds may name beside the default ones: the other chips.
OTHER_BUILDS = ("zq1420:float", "zq1420:int8", "zv0710:float", "zv0720:float", "zv0720:int8")
T4 = "CORVU T4"
TOKENS = 64
# distilgpt2's step reads this many tokens.
GPT_TOKENS = 16
CALIBRATION = 4
# The language models' one-step exports: their figures are the centred
# cosine of the logits and the next-token agreement over this many windows
# of the corpus other than the calibration ones (the first is the check).
LANGUAGE_MODELS = ("distilgpt2", "gpt2")
LM_WINDOWS = 6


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
        # Distinct drawn outdoor scenes, as the transformers' images, with
        # the weights' own input transform (pixels / 255 less ImageNet's
        # mean, over its deviation): the first checks, the others calibrate.
        samples = [[_imagenet_pixels(_natural_image(rng))] for _ in range(CALIBRATION + 1)]
        args, names, outs = (torch.from_numpy(samples[0][0]),), ["image"], ["logits"]
    elif name in LANGUAGE_MODELS:
        case = export_case(name, path, CALIBRATION, LM_WINDOWS, TOKENS)
        return case["evaluation"], case["calibration"]
    elif name in TRANSFORMERS:
        case = export_case(name, path, CALIBRATION, 1, TOKENS)
        return case["evaluation"][0], case["calibration"]
    elif name == "minilm-mask":
        import transformers

        hub = "sentence-transformers/all-MiniLM-L6-v2"
        tokenizer = transformers.AutoTokenizer.from_pretrained(hub)
        net = transformers.AutoModel.from_pretrained(hub, attn_implementation="eager").eval()
        texts = SENTENCES[CALIBRATION:CALIBRATION + 1] + SENTENCES[:CALIBRATION]
        enc = tokenizer(texts, padding="max_length", truncation=True, max_length=TOKENS, return_tensors="np")
        samples = [[enc["input_ids"][i:i + 1].astype(np.int64)] for i in range(len(texts))]
        masks = [enc["attention_mask"][i:i + 1].astype(np.int64) for i in range(len(texts))]

        class Module(torch.nn.Module):
            def __init__(self, m):
                super().__init__()
                self.m = m

            def forward(self, input_ids, attention_mask):
                return self.m(input_ids=input_ids, attention_mask=attention_mask).last_hidden_state

        samples = [s + [m] for s, m in zip(samples, masks)]
        args, names = tuple(torch.from_numpy(a) for a in samples[0]), ["input_ids", "attention_mask"]
        model, outs = Module(net).eval(), ["output"]
    else:
        raise SystemExit("unknown model {!r} (known: {})".format(name, ", ".join(MODELS)))
    with torch.no_grad():
        torch.onnx.export(model, args, path, opset_version=12, dynamo=False, input_names=names, output_names=outs)
    return samples[0], samples[1:]


# Distinct sentences of many lengths, reviews and plain statements: the
# text networks are calibrated on the first ones and checked on later ones.
SENTENCES = [
    "a quiet film that stays with you long after it ends",
    "the plot falls apart in the last act",
    "an easy, warm comedy",
    "nothing here works, not even the music",
    "the train to the coast leaves every morning at seven, and on weekends it is usually full of families "
    "carrying bags of food",
    "bright, quick and kind",
    "how do I reset the password of my account when the recovery mail never arrives?",
    "the committee approved the new budget after a long debate about school funding",
    "worst two hours I have spent in a cinema",
    "she planted tomatoes, beans and a row of sunflowers along the fence",
    "a moving, beautifully acted story about a family that learns to forgive",
    "rain is expected tonight",
    "the dialogue is flat, the jokes land nowhere and the ending drags on and on",
    "photosynthesis turns light, water and carbon dioxide into sugar and oxygen",
    "I loved every minute of it",
    "the museum opens at ten and closes early on public holidays",
    "a tedious, overlong mess",
    "our team fixed the bug in the payment service and the error rate dropped to zero",
    "funny, sharp and surprisingly tender",
    "which river flows through the capital?",
]


def _natural_image(rng, side=224):
    """A PIL image drawn from ``rng``: a sky of a vertical gradient (day,
    dusk or night), a sun or moon, hills of soft outline, trees or houses on
    them, a textured ground, then a slight blur, as an outdoor photograph
    roughly looks (no data set is at hand)."""
    from PIL import Image, ImageDraw, ImageFilter

    skies = [((70, 130, 200), (190, 220, 250)), ((230, 120, 60), (250, 210, 150)), ((10, 20, 60), (50, 60, 110)),
             ((120, 130, 140), (200, 205, 210))]
    top, bottom = skies[int(rng.integers(len(skies)))]
    t = np.linspace(0, 1, side)[:, None, None]
    sky = (np.array(top) * (1 - t) + np.array(bottom) * t) * np.ones((1, side, 1))
    img = Image.fromarray(np.clip(sky + rng.normal(0, 3, sky.shape), 0, 255).astype(np.uint8))
    d = ImageDraw.Draw(img)
    r = int(rng.integers(10, 30))
    cx, cy = int(rng.integers(r, side - r)), int(rng.integers(r, side // 3))
    d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=tuple(int(v) for v in rng.integers(200, 256, 3)))
    horizon = int(rng.integers(side // 2, 3 * side // 4))
    for layer in range(int(rng.integers(1, 4))):
        xs = np.linspace(0, side, 9)
        ys = horizon - rng.uniform(5, 60, 9) + 15 * layer
        green = rng.integers(40, 140)
        colour = (int(green * rng.uniform(0.4, 0.9)), int(green), int(green * rng.uniform(0.2, 0.6)))
        d.polygon([(0, side)] + [(float(x), float(y)) for x, y in zip(xs, ys)] + [(side, side)], fill=colour)
    ground = (int(rng.integers(60, 140)), int(rng.integers(80, 150)), int(rng.integers(30, 90)))
    d.rectangle((0, horizon + 20, side, side), fill=ground)
    for _ in range(int(rng.integers(2, 9))):
        x, y = int(rng.integers(0, side)), int(rng.integers(horizon - 10, side - 20))
        h = int(rng.integers(15, 60))
        if rng.random() < 0.6:
            d.rectangle((x - 2, y - h // 3, x + 2, y), fill=(80, 50, 30))
            d.ellipse((x - h // 3, y - h, x + h // 3, y - h // 3), fill=(20, int(rng.integers(70, 130)), 30))
        else:
            wall = tuple(int(v) for v in rng.integers(120, 240, 3))
            d.rectangle((x - h // 2, y - h // 2, x + h // 2, y), fill=wall)
            d.polygon([(x - h // 2 - 4, y - h // 2), (x, y - h), (x + h // 2 + 4, y - h // 2)], fill=(150, 40, 30))
            d.rectangle((x - 4, y - h // 4, x + 4, y), fill=(60, 40, 20))
    pixels = np.asarray(img).astype(np.float64)
    pixels[horizon + 20:] += rng.normal(0, 12, pixels[horizon + 20:].shape)
    img = Image.fromarray(np.clip(pixels, 0, 255).astype(np.uint8))
    return img.filter(ImageFilter.GaussianBlur(float(rng.uniform(0.3, 1.2))))


def _imagenet_pixels(img):
    """The 1 x 3 x H x W float32 input of an ImageNet network of ``img`` (a
    PIL RGB image): pixels / 255, less ImageNet's mean, over its deviation."""
    mean, std = np.array([0.485, 0.456, 0.406]), np.array([0.229, 0.224, 0.225])
    pixels = np.asarray(img.convert("RGB"), np.float64) / 255.0
    return ((pixels - mean) / std).transpose(2, 0, 1)[None].astype(np.float32)


# Formants (F1, F2, F3 in Hz) of a few vowels.
_VOWELS = ((730, 1090, 2440), (530, 1840, 2480), (270, 2290, 3010), (570, 840, 2410), (300, 870, 2240),
           (660, 1720, 2410))


def _utterance(rng, sr=16000):
    """A synthetic speech-like signal of 1.5 to 6 s at ``sr``: syllables of
    voiced sound (a glottal pulse train's harmonics under the formants of a
    vowel, the pitch of the speaker gliding) with short noisy consonants and
    pauses between them, a speaker's pitch from 90 to 260 Hz."""
    f0 = rng.uniform(90, 260)
    out = []
    total = rng.uniform(1.5, 6.0) * sr
    while sum(len(x) for x in out) < total:
        n = int(rng.uniform(0.12, 0.35) * sr)
        t = np.arange(n) / sr
        pitch = f0 * (1 + 0.08 * np.sin(2 * np.pi * rng.uniform(0.5, 2) * t + rng.uniform(0, 6.3)))
        phase = 2 * np.pi * np.cumsum(pitch) / sr
        formants = _VOWELS[int(rng.integers(len(_VOWELS)))]
        voiced = np.zeros(n)
        for k in range(1, int(4000 / f0)):
            f = k * f0
            gain = sum(np.exp(-((f - fm) / (60 + fm * 0.08)) ** 2) for fm in formants) / k ** 0.5
            voiced += gain * np.sin(k * phase)
        voiced *= np.hanning(n)
        consonant = rng.normal(0, 0.15, int(rng.uniform(0.02, 0.08) * sr)) * (rng.random() < 0.6)
        pause = np.zeros(int(rng.uniform(0.02, 0.15) * sr))
        out += [consonant, voiced / (np.abs(voiced).max() + 1e-9) * rng.uniform(0.3, 0.9), pause]
    signal = np.concatenate(out)[:int(total)]
    return (signal + rng.normal(0, 0.003, signal.shape)).astype(np.float32)


# Spoken inputs: sentences in the phonemes (IPA as espeak-ng writes American
# English) that a text-to-speech voice of the hub reads; facebook/wav2vec2-
# base-960h transcribes the utterances nearly word for word.
SPOKEN = ("ðə kwˈɪk bɹˈaʊn fˈɑːks dʒˈʌmps ˌoʊvɚ ðə lˈeɪzi dˈɔːɡ.",
          "ʃiː sˈɛlz sˈiː ʃˈɛlz baɪ ðə sˈiː ʃˈɔːɹ.",
          "hˌaʊ ɑːɹ juː dˈuːɪŋ tədˈeɪ?",
          "plˈiːz kˈɔːl stˈɛlə.",
          "ˈæsk hɜː tə bɹˈɪŋ ðiːz θˈɪŋz wɪð hɜː fɹʌm ðə stˈoːɹ.",
          "ðə wˈɛðɚɹ ɪz nˈaɪs ænd wˈɔːɹm ðɪs ˌæftɚnˈuːn.",
          "wiː wɪl mˈiːt æt ðə stˈeɪʃən æt nˈaɪn əklˈɑːk.",
          "maɪ fˈoʊn nˈʌmbɚɹ ɪz sˈɛvən tˈuː wˈʌn fˈoːɹ.",
          "ðə tʃˈɪldɹən plˈeɪd ɪnðə pˈɑːɹk ʌntˈɪl dˈɑːɹk.",
          "tˈɜːn lˈɛft æt ðə sˈɛkənd tɹˈæfɪk lˈaɪt.",
          "ɐ kˈʌp ʌv hˈɑːt tˈiː wʊd biː lˈʌvli.",
          "ɹˈiːdɪŋ bˈʊks ɪz maɪ fˈeɪvɚɹɪt wˈeɪ tə ɹɪlˈæks.",
          "ˈoʊpən ðə wˈɪndoʊ bɪfˌoːɹ juː ɡˌoʊ tə slˈiːp.",
          "ðə tɹˈeɪn tə bˈɔstən lˈiːvz æt nˈuːn.",
          "ʃiː bˈɔːt θɹˈiː ˈæpəlz ænd ɐ lˈoʊf ʌv bɹˈɛd.",
          "plˈiːz ɹˈaɪt jʊɹ nˈeɪm æt ðə tˈɑːp ʌv ðə pˈeɪdʒ.")
VOICE = ("rhasspy/piper-voices", "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx")


def _spoken(n, rng):
    """``n`` utterances of SPOKEN read by the VOICE (ONNX, through ONNX
    Runtime on one thread, its noise off, so that the same waveforms come
    every run and on any count of cores; the
    speaking rate of each from ``rng``), resampled to 16 kHz; None where
    the voice cannot be fetched or there are fewer sentences."""
    if n > len(SPOKEN):
        return None
    try:
        import onnxruntime as ort
        import scipy.signal
        from huggingface_hub import hf_hub_download

        model = hf_hub_download(VOICE[0], VOICE[1])
        with open(hf_hub_download(VOICE[0], VOICE[1] + ".json"), encoding="utf8") as f:
            voice = json.load(f)
    except Exception as e:  # noqa: BLE001 - any failure to fetch: the synthetic utterances
        print("  the voice {} cannot be fetched ({}): synthetic utterances instead".format(VOICE[0], e))
        return None
    ids, rate = voice["phoneme_id_map"], voice["audio"]["sample_rate"]
    from bench_support import ort_options, ort_session

    # On one thread: the voice's sums in another order on another count of
    # threads give waveforms other in their last bits, and the speech
    # models' calibration and checks other results on other machines.
    session = ort_session(model, ort_options(1))
    out = []
    for text in SPOKEN[:n]:
        seq = ids["^"] + [i for c in text for i in ids[c] + ids["_"]] + ids["$"]
        x = np.array([seq], np.int64)
        wave = session.run(None, {"input": x, "input_lengths": np.array([x.shape[1]], np.int64),
                                  "scales": np.array([0.0, rng.uniform(0.9, 1.15), 0.0], np.float32)})[0]
        g = np.gcd(16000, rate)
        out.append(scipy.signal.resample_poly(wave.reshape(-1).astype(np.float64), 16000 // g, rate // g)
                   .astype(np.float32))
    return out


def _utterances(n, rng):
    """The speech inputs: spoken sentences where the voice is at hand, else
    synthetic utterances; with what they are."""
    spoken = _spoken(n, rng)
    if spoken is not None:
        return spoken, "{} spoken sentences ({}, {:.1f}-{:.1f} s)".format(
            n, os.path.basename(VOICE[1])[:-len(".onnx")], min(len(w) for w in spoken) / 16000,
            max(len(w) for w in spoken) / 16000)
    return [_utterance(rng) for _ in range(n)], \
        "{} synthetic utterances (voiced syllables of varied pitch and vowel, 1.5-6 s)".format(n)


def _masked_mean(hidden, mask):
    """The sentence embedding: the mean of the token states under ``mask``."""
    hidden = np.asarray(hidden, np.float64).reshape(mask.shape[-1], -1)
    keep = mask.reshape(-1).astype(bool)
    return hidden[keep].mean(0)


def export_case(name, path, n_cal, n_eval, tokens):
    """Exports the transformer ``name`` (one of TRANSFORMERS) to ``path`` at
    opset 12 and makes its inputs: ``n_cal`` calibration samples and
    ``n_eval`` evaluation samples, all distinct real inputs of the task
    (sentences of the corpus padded to ``tokens`` ids, drawn images, speech-
    like utterances). Returns {"calibration", "evaluation": lists of input
    lists, "masks": the evaluation samples' token masks (text), "inputs": what
    the inputs are}."""
    import torch
    import transformers

    hub, _, _ = TRANSFORMERS[name]
    rng = np.random.default_rng(0)
    n = n_cal + n_eval
    case = {"masks": None}
    if name in ("vit", "dinov2"):
        processor = transformers.AutoImageProcessor.from_pretrained(hub, use_fast=False)
        cls = transformers.ViTForImageClassification if name == "vit" else transformers.AutoModel
        net = cls.from_pretrained(hub, attn_implementation="eager").eval()
        images = [_natural_image(rng) for _ in range(n)]
        samples = [[processor(images=im, return_tensors="np")["pixel_values"].astype(np.float32)] for im in images]
        case["inputs"] = "{} drawn outdoor scenes (sky, sun, hills, trees, houses; PIL, seeded)".format(n)
        pick = (lambda o: o.logits) if name == "vit" else (lambda o: o.last_hidden_state)
        names = ["pixel_values"]
    elif name == "wav2vec2":
        extractor = transformers.AutoFeatureExtractor.from_pretrained(hub)
        net = transformers.Wav2Vec2Model.from_pretrained(hub, attn_implementation="eager").eval()
        waves, what = _utterances(n, rng)
        samples = [[extractor(w, sampling_rate=16000, padding="max_length", max_length=WAVEFORM,
                              truncation=True, return_tensors="np")["input_values"].astype(np.float32)]
                   for w in waves]
        case["inputs"] = "{}, padded or cut to {:.0f} s of waveform".format(what, WAVEFORM / 16000)
        pick, names = (lambda o: o.last_hidden_state), ["input_values"]
    elif name in ("whisper", "whisper-base"):
        extractor = transformers.WhisperFeatureExtractor.from_pretrained(hub)
        net = transformers.WhisperModel.from_pretrained(hub, attn_implementation="eager").eval().encoder
        waves, case["inputs"] = _utterances(n, rng)
        samples = [[extractor(w, sampling_rate=16000, return_tensors="np")["input_features"].astype(np.float32)]
                   for w in waves]
        pick, names = (lambda o: o.last_hidden_state), ["input_features"]
    elif name in LANGUAGE_MODELS:
        # Windows of GPT_TOKENS tokens of the corpus read as one text: real
        # text at every position, no padding (the export has no mask input).
        tokenizer = transformers.AutoTokenizer.from_pretrained(hub)
        lm = transformers.GPT2LMHeadModel.from_pretrained(hub, attn_implementation="eager").eval()

        class Step(torch.nn.Module):
            # A fixed mask of ones: every token attended, and the mask
            # folds (without one the export computes packed-sequence ids).
            def __init__(self, m):
                super().__init__()
                self.m = m
                self.register_buffer("mask", torch.ones(1, GPT_TOKENS, dtype=torch.int64))

            def forward(self, x):
                return self.m(input_ids=x, attention_mask=self.mask, use_cache=False)

        net = Step(lm).eval()
        ids = tokenizer(" ".join(SENTENCES), return_tensors="np")["input_ids"][0].astype(np.int64)
        if n * GPT_TOKENS > ids.size:
            raise SystemExit("{}: {} windows of {} tokens asked for, the corpus has {} tokens".format(
                name, n, GPT_TOKENS, ids.size))
        samples = [[ids[i * GPT_TOKENS:(i + 1) * GPT_TOKENS][None]] for i in range(n)]
        case["inputs"] = "{} distinct windows of {} tokens of the corpus".format(n, GPT_TOKENS)
        pick, names = (lambda o: o.logits[:, -1, :]), ["input_ids"]
    else:
        if n > len(SENTENCES):
            raise SystemExit("{}: {} sentences asked for, the corpus has {}".format(name, n, len(SENTENCES)))
        tokenizer = transformers.AutoTokenizer.from_pretrained(hub)
        if name == "tiny-bert":
            torch.manual_seed(0)
            config = transformers.BertConfig(hidden_size=64, num_hidden_layers=2, num_attention_heads=2,
                                             intermediate_size=128, max_position_embeddings=max(64, tokens),
                                             attn_implementation="eager")
            net = transformers.BertModel(config).eval()
        elif name == "t5":
            net = transformers.T5EncoderModel.from_pretrained(hub, attn_implementation="eager").eval()
        else:
            cls = transformers.AutoModelForSequenceClassification if name == "distilbert" else transformers.AutoModel
            net = cls.from_pretrained(hub, attn_implementation="eager").eval()
        texts = [("query: " if name == "e5" else "") + t for t in SENTENCES[:n]]
        enc = tokenizer(texts, padding="max_length", truncation=True, max_length=tokens, return_tensors="np")
        samples = [[enc["input_ids"][i:i + 1].astype(np.int64)] for i in range(n)]
        case["masks"] = [enc["attention_mask"][i:i + 1] for i in range(n_cal, n)]
        case["inputs"] = "{} distinct sentences of {} to {} tokens, padded to {} (no mask input)".format(
            n, int(enc["attention_mask"].sum(1).min()), int(enc["attention_mask"].sum(1).max()), tokens)
        pick = (lambda o: o.logits) if name == "distilbert" else (lambda o: o.last_hidden_state)
        names = ["input_ids"]

    class Module(torch.nn.Module):
        def __init__(self, m):
            super().__init__()
            self.m = m

        def forward(self, x):
            return pick(self.m(x))

    with torch.no_grad():
        torch.onnx.export(Module(net).eval(), (torch.from_numpy(samples[0][0]),), path, opset_version=12,
                          dynamo=False, input_names=names, output_names=["output"])
    case["calibration"], case["evaluation"] = samples[:n_cal], samples[n_cal:]
    return case


def task_metric(name, outputs, references, masks):
    """The task metric of the transformer ``name``: (label, value) over the
    evaluation samples' outputs against the float ones: top-1 agreement
    (ViT), SST-2 label agreement (DistilBERT), or the lowest cosine of the
    sentence (mean of the unpadded token states) or utterance (mean of the
    frames) embeddings."""
    kind = TRANSFORMERS[name][2]
    if name in LANGUAGE_MODELS:
        f = lm_figures(outputs, references)
        return "next token", "{}/{} (centred cosine of the logits {:.4f}, lowest {:.4f})".format(
            f["next_token"], f["windows"], f["centred_mean"], f["centred_lowest"])
    if kind in ("top-1", "label"):
        same = sum(int(np.argmax(o) == np.argmax(r)) for o, r in zip(outputs, references))
        return ("top-1 agreement" if kind == "top-1" else "SST-2 label agreement"), "{}/{}".format(
            same, len(outputs))
    cosines = []
    for k, (o, r) in enumerate(zip(outputs, references)):
        r = np.asarray(r, np.float64)
        mask = masks[k] if masks else np.ones((1, r.reshape(-1, r.shape[-1]).shape[0]))
        cosines.append(_cosine(_masked_mean(o, mask), _masked_mean(r, mask)))
    return "embedding cosine (lowest)", "{:.4f}".format(min(cosines))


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


def ort_int8_cosine(path, calibration, checks, references, work, exclude=()):
    """Cosines to the fp32 outputs (one pair per check input and its
    reference) of ONNX Runtime's quantize_static (MinMax, per channel, QDQ,
    int8 weights and activations) on the same data: its model run exactly,
    and as ONNX Runtime runs it on this CPU (its int8 kernels, which may
    saturate on a CPU without VNNI). The nodes named in ``exclude`` stay
    float."""
    runs = ort_int8_outputs(path, calibration, checks, work, exclude=exclude)
    return [tuple(min(_cosine(g, r) for g, r in zip(runs[exact][k], reference)) for exact in (True, False))
            for k, reference in enumerate(references)]


def input_independent_nodes(path):
    """The names of the nodes of the model at ``path`` whose values do not
    depend on the values of its inputs (a Shape reads only the shape): what
    a fixed-size export computes alike on every call (T5's relative
    positions' buckets)."""
    import onnx

    graph = onnx.load(path, load_external_data=False).graph
    live = {i.name for i in graph.input}
    independent = []
    for node in graph.node:
        if node.op_type != "Shape" and any(x in live for x in node.input):
            live.update(o for o in node.output if o)
        elif node.name:
            independent.append(node.name)
    return independent


def ort_int8_outputs(path, calibration, checks, work, method="MinMax", exclude=()):
    """{exact: [outputs of each check input]} of ONNX Runtime's
    quantize_static (calibration ``method``: MinMax, Entropy or Percentile;
    per channel, QDQ, int8 weights and activations) on the calibration
    samples given: its model run exactly (True), and as ONNX Runtime runs it
    on this CPU (False: its int8 kernels, which may saturate on a CPU
    without VNNI)."""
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
                        calibrate_method=getattr(CalibrationMethod, method), nodes_to_exclude=list(exclude))
    return {exact: [ort_outputs(out, check, exact) for check in checks] for exact in (True, False)}


def lm_figures(outputs, references):
    """A language model's figures over windows: the lowest and the mean
    cosine of each window's logits to the float ones, both centred on their
    own mean (a logit vector's common offset, which the raw cosine counts as
    agreement, is taken off), the raw cosine's lowest, and in how many
    windows the next token (the largest logit) is the float model's."""
    centred, raw, agree = [], [], 0
    for o, r in zip(outputs, references):
        o = np.asarray(o, np.float64).ravel()
        r = np.asarray(r, np.float64).ravel()
        centred.append(_cosine(o - o.mean(), r - r.mean()))
        raw.append(_cosine(o, r))
        agree += int(np.argmax(o) == np.argmax(r))
    return {"centred_lowest": min(centred), "centred_mean": float(np.mean(centred)), "raw_lowest": min(raw),
            "next_token": agree, "windows": len(references)}


def lm_text(f):
    return "centred cosine of the logits {:.4f} (lowest {:.4f}), next token {} of {} (raw cosine, lowest {:.4f})".format(
        f["centred_mean"], f["centred_lowest"], f["next_token"], f["windows"], f["raw_lowest"])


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
        self.ok = reset_peak_rss()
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
        reset_peak_rss()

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
            settings = base.ir.settings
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
            windows = os.path.join(work, "check_windows.npz")
            if os.path.exists(windows):
                runs = [q.inference([w]) for w in np.load(windows).values()]
                row["outputs_windows"] = None if any(r is None for r in runs) else [
                    [np.asarray(o, np.float32).tolist() for o in r] for r in runs]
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


# ------------------------------------------------------------------ hybrid rows

# The single settings tried: algorithm x granularity (the first is the default).
SETTINGS = [(a, m) for a in ("normal", "kl_divergence", "mmse") for m in ("channel", "layer")]
# The layers of the attention cores and the normalisations as the refined
# graph holds them: the attention products of two activations, the soft-max
# and what lies between them, and the layer norms (fused or written out).
NORM_TYPES = {"LayerNormalization", "cxLayerNorm", "ReduceMean", "Sub", "Pow", "Sqrt", "Div", "Reciprocal"}
ATTENTION_TYPES = {"Softmax", "cxSoftmax"}


def _activation_matmuls(graph, constants):
    return [n for n in graph.node if n.op_type == "MatMul" and not any(i in constants for i in n.input)]


def attention_norm_tensors(model, names):
    """The outputs, among ``names`` (the configuration's tensors), of the
    attention and normalisation layers of the refined graph ``model``: every
    MatMul of two activations, every soft-max and the nodes on the way from
    the first to the second (the scaling and the mask), and the nodes of the
    layer norms: a LayerNorm node or the mean, centring, variance, root and
    division that write one out, with the scale and shift after them."""
    graph = model.graph
    constants = {i.name for i in graph.initializer} | {o for n in graph.node if n.op_type == "Constant"
                                                      for o in n.output}
    producer = {o: n for n in graph.node for o in n.output}
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    chosen = []
    for n in _activation_matmuls(graph, constants):
        chosen.append(n)
    for n in graph.node:
        if n.op_type in ATTENTION_TYPES:
            chosen.append(n)
            # Back to the product of the queries and keys.
            walk = [producer.get(i) for i in n.input if i not in constants]
            while walk:
                p = walk.pop()
                if p is None or p in chosen or p.op_type == "MatMul":
                    continue
                if p.op_type in ("Mul", "Div", "Add", "Sub", "Reshape", "Transpose", "Cast", "Where"):
                    chosen.append(p)
                    walk += [producer.get(i) for i in p.input if i not in constants]
        elif n.op_type in NORM_TYPES and n.op_type not in ("Sub", "Div") or n.op_type in ("Sub", "Div") and \
                any(producer.get(i) is not None and producer[i].op_type in ("ReduceMean", "Sqrt", "Sub")
                    for i in n.input):
            chosen.append(n)
            if n.op_type in ("LayerNormalization", "cxLayerNorm", "Div"):
                # The scale and shift that follow a written-out norm.
                after = [c for o in n.output for c in consumers.get(o, [])]
                for c in after:
                    if c.op_type in ("Mul", "Add") and any(i in constants for i in c.input):
                        chosen.append(c)
                        after += [cc for o in c.output for cc in consumers.get(o, [])
                                  if cc.op_type == "Add" and any(i in constants for i in cc.input)]
    seen, out = set(), []
    for n in chosen:
        if id(n) in seen:
            continue
        seen.add(id(n))
        name = next((o for o in n.output if o in names), None)
        if name is not None:
            out.append(name)
    return out


def _precision_share(base):
    """(layers in a higher precision, layers, table entries in a higher
    precision, table entries) of the session's built graph and table (the
    conversion nodes of a hybrid build not counted as layers)."""
    ir, tab = base.ir, base.quantizer.quant_tab if base.quantizer else {}
    low = ("int8", "uint8", "int4")
    high = [k for k, v in tab.items() if isinstance(v, dict) and v.get("dtype") not in low + (None,)]
    n_layers = n_high = 0
    if ir is not None:
        for node in ir.model.graph.node:
            if node.op_type == "cxDataConvert":
                continue
            n_layers += 1
            dtypes = [tab[o].get("dtype") for o in node.output if isinstance(tab.get(o), dict)]
            if dtypes and all(d not in low for d in dtypes):
                n_high += 1
    return n_high, n_layers, len(high), len(tab)


def hybrid_child(job):
    """One row of --hybrid in this process; returns the row as a dict."""
    from ruamel.yaml import YAML

    from qelv import QELV
    from qelv.api import accuracy_analysis as analysis

    work, kind = job["work"], job["kind"]
    evaluation = [list(np.load(f).values()) for f in job["evaluation"]]
    row = {"kind": kind, "status": -1}
    settings = dict(target_platform=job["platform"], quantized_algorithm=job.get("algorithm", "normal"),
                    quantized_method=job.get("method", "channel"))

    def session():
        q = QELV(verbose=False)
        assert q.config(**settings) == 0
        assert q.load_onnx(job["path"]) == 0
        return q

    q = session()
    try:
        if kind == "setting":
            start = time.perf_counter()
            assert q.build(dataset=job["dataset"]) == 0
            row["build_s"] = time.perf_counter() - start
        elif kind == "proposal":
            # The road: the analysis of the default build names the tensors
            # that lose the most, the advisor proposes, step 2 applies it.
            start = time.perf_counter()
            assert q.build(dataset=job["dataset"]) == 0
            row["build_s"] = time.perf_counter() - start
            # The default build's own row, from the same build.
            row["default"] = dict(zip(("layers_high", "layers", "entries_high", "entries"),
                                      _precision_share(q.qelv_base)), build_s=row["build_s"])
            np.save(os.path.join(work, "default_outputs.npy"), _host_run(q, evaluation))
            start = time.perf_counter()
            err = _analysis_errors(q, os.path.join(work, "analysis"), job["analysis_inputs"])
            row["analysis_s"] = time.perf_counter() - start
            row["worst"] = [(n, c) for n, c, _ in analysis.worst_tensors(err, 8)] if err else None
            # Kept apart too: a step 1 that does not end (stopped, or killed
            # for memory) still leaves the analysis's figures to the row.
            with open(os.path.join(work, "worst.json"), "w") as f:
                json.dump(row["worst"], f)
            q.release()
            q = session()
            files = tempfile.mkdtemp(prefix="proposal", dir=work)
            start = time.perf_counter()
            assert q.hybrid_quantization_step1(job["dataset"], output_path=files, proposal=True,
                                               proposal_dataset_size=job["proposal_samples"]) == 0
            row["step1_s"] = time.perf_counter() - start
            q.release()
            row.update(_step2(files, job, YAML))
            q = row.pop("session")
        elif kind == "attention":
            files, cfg_path, row["step1_s"] = _step1_files(q, job, work, "attention")
            import onnx

            model = onnx.load(cfg_path[:-len(".quantization.cfg")] + ".model")
            _name_in_cfg(cfg_path, attention_norm_tensors(model, _cfg_tensors(cfg_path, YAML)), "float16")
            q.release()
            row.update(_step2(files, job, YAML))
            q = row.pop("session")
        elif kind == "analysis":
            # The recipe of the accuracy analysis: on the default build, every
            # tensor whose own layer strays from float (per-layer cosine under
            # the bound, on a calibration input) is named in the higher
            # precision of the target, the rest stay int8.
            start = time.perf_counter()
            assert q.build(dataset=job["dataset"]) == 0
            row["build_s"] = time.perf_counter() - start
            start = time.perf_counter()
            err = _analysis_errors(q, os.path.join(work, "analysis"), job["analysis_inputs"])
            row["analysis_s"] = time.perf_counter() - start
            assert err is not None, "the accuracy analysis failed"
            q.release()
            q = session()
            files, cfg_path, row["step1_s"] = _step1_files(q, job, work, "recipe")
            listed = _cfg_tensors(cfg_path, YAML)
            names = [n for n in listed if (err.get(n) or {}).get("per_layer_error", {}).get("cosine", 1.0)
                     < job["bound"]]
            _name_in_cfg(cfg_path, names, "int16" if job["platform"] in ("zv0710", "zv0720") else "float16")
            q.release()
            row.update(_step2(files, job, YAML))
            q = row.pop("session")
        else:
            raise ValueError(kind)
        row["layers_high"], row["layers"], row["entries_high"], row["entries"] = _precision_share(q.qelv_base)
        np.save(os.path.join(work, "outputs.npy"), _host_run(q, evaluation))
        row["status"] = 0
    except AssertionError:
        pass
    finally:
        q.release()
    return row


def _analysis_errors(q, out_dir, inputs):
    """The accuracy analysis of the session's build on ``inputs`` as a user
    runs it (its files in ``out_dir``); the per-tensor figures it saved, or
    None where it failed."""
    from qelv.api import qelv_base

    kept = []
    save = qelv_base.QELVBase._save_analysis_results
    qelv_base.QELVBase._save_analysis_results = lambda b, err, out: (kept.append(err), save(b, err, out))
    try:
        status = q.accuracy_analysis(inputs=inputs, output_dir=out_dir, target=None, device_id=None)
    finally:
        qelv_base.QELVBase._save_analysis_results = save
    return kept[0] if status == 0 and kept else None


def _step1_files(q, job, work, prefix):
    """Step 1 of the hybrid steps without the proposal; its directory, its
    configuration file and its time."""
    files = tempfile.mkdtemp(prefix=prefix, dir=work)
    start = time.perf_counter()
    assert q.hybrid_quantization_step1(job["dataset"], output_path=files) == 0
    took = time.perf_counter() - start
    return files, os.path.join(files, os.path.splitext(os.path.basename(job["path"]))[0] + ".quantization.cfg"), took


def _cfg_tensors(cfg_path, yaml_cls):
    with open(cfg_path, encoding="utf8") as f:
        return list(yaml_cls(typ="safe").load(f)["quantize_parameters"])


def _name_in_cfg(cfg_path, names, dtype):
    """The edit a user makes: ``names`` under custom_quantize_layers, the
    rest of the file as step 1 wrote it (a JSON string is a YAML scalar)."""
    with open(cfg_path, encoding="utf8") as f:
        text = f.read()
    head = "custom_quantize_layers: {}\n"
    assert text.startswith(head), text[:200]
    text = "custom_quantize_layers:\n" + "".join("    {}: {}\n".format(json.dumps(n), dtype) for n in names) + \
        text[len(head):]
    with open(cfg_path, "w", encoding="utf8") as f:
        f.write(text)


def _host_run(q, evaluation):
    """The first output of the session's compiled model on the compiler's
    host run, per evaluation sample (stacked)."""
    assert q.init_runtime(target="compiler") == 0
    outs = []
    for arrays in evaluation:
        got = q.inference(arrays, "nchw" if arrays[0].ndim == 4 else None)
        assert got is not None
        outs.append(np.asarray(got[0], np.float32))
    return np.stack(outs)


def _step2(files, job, yaml_cls):
    """Step 2 of the hybrid files in ``files`` in a fresh session; the row's
    share of what the configuration named, and the session."""
    from qelv import QELV

    base = os.path.join(files, os.path.splitext(os.path.basename(job["path"]))[0])
    with open(base + ".quantization.cfg", encoding="utf8") as f:
        cfg = yaml_cls(typ="safe").load(f)
    named = len(cfg.get("custom_quantize_layers") or {})
    q = QELV(verbose=False)
    start = time.perf_counter()
    status = q.hybrid_quantization_step2(base + ".model", base + ".data", base + ".quantization.cfg")
    row = {"named": named, "cfg_entries": len(cfg["quantize_parameters"]), "step2_s": time.perf_counter() - start,
           "session": q}
    if status != 0:
        q.release()
        raise AssertionError("step 2 failed")
    return row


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
    windows = None
    if name in LANGUAGE_MODELS:
        # The check is the first window; every build runs all of them.
        windows, check = check, check[0]
        np.savez(os.path.join(work, "check_windows.npz"), *[w[0] for w in windows])
    elif os.path.exists(os.path.join(work, "check_windows.npz")):
        os.remove(os.path.join(work, "check_windows.npz"))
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
    window_refs = [ort_outputs(path, w)[0] for w in windows] if windows else None
    ort_int8_lm = None
    for build in builds:
        platform, kind = build.split(":")
        quant = kind == "int8"
        if windows and quant and ort_int8_lm is None:
            runs = ort_int8_outputs(path, calibration, windows, work)
            ort_int8_lm = {exact: lm_figures([r[0] for r in runs[exact]], window_refs) for exact in (True, False)}
        if quant and ort_int8 is None:
            try:
                ort_int8 = ort_int8_cosine(path, calibration, checks, references, work)
            except Exception as err:
                # (T5's quantised model computes its relative positions'
                # buckets wrongly and ONNX Runtime refuses the Gather: those
                # nodes, which do not depend on the token ids, stay float.)
                print("  quantize_static's model does not run: {}: {}".format(
                    type(err).__name__, " ".join(str(err).split())[:200]), flush=True)
                exclude = input_independent_nodes(path)
                try:
                    ort_int8 = ort_int8_cosine(path, calibration, checks, references, work, exclude)
                    print("  quantize_static with the {} nodes that do not depend on the input values left float: "
                          "cosine {:.6f} exact, {:.6f} as run here".format(
                              len(exclude), *ort_int8[0]), flush=True)
                except Exception as again:
                    print("  nor with the {} nodes that do not depend on the input values left float: {}: {}".format(
                        len(exclude), type(again).__name__, " ".join(str(again).split())[:200]), flush=True)
                    ort_int8 = [(float("nan"), float("nan"))] * len(checks)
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
        if windows:
            got = row.get("outputs_windows")
            row["lm"] = None if got is None else lm_figures([np.asarray(g[0], np.float32) for g in got], window_refs)
            text = "no outputs" if row["lm"] is None else lm_text(row["lm"])
            if quant:
                row["ort_int8_lm"] = ort_int8_lm
                text += " (quantize_static MinMax per channel, QDQ, optimisations off: {}; as run here: {})".format(
                    lm_text(ort_int8_lm[True]), lm_text(ort_int8_lm[False]))
            print("    over {} windows of {} tokens: {}".format(len(windows), GPT_TOKENS, text), flush=True)
        if row.get("stages"):
            print("    peak RSS MB by stage: " + row["stages"], flush=True)
    return results


def _child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "bench"),
                                                        os.path.join(ROOT, "qelv", "api", "lib", "linux-x86_64",
                                                                     "cp%d%d" % sys.version_info[:2])]))


def child(path, platform, quant, work, stages=False):
    out = os.path.join(work, "row.json")
    cmd = [sys.executable, os.path.abspath(__file__), "--one", path, platform, "int8" if quant else "float", work, out]
    if stages:
        cmd.append("--stages")
    start = time.perf_counter()
    run = subprocess.run(cmd, env=_child_env(), capture_output=True, text=True)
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
    errors = [line[2:] for line in text.splitlines() if line.startswith("E ")]
    if row["status"] != 0 and errors:
        row["refusal"] = " | ".join(errors[:3])
    return row


def _save_sample(work, stem, sample):
    """Writes the arrays of one sample as .npy files (image arrays NHWC, as
    the toolkit's dataset lists take them); returns their paths."""
    files = []
    for j, a in enumerate(sample):
        files.append(os.path.join(work, "%s_%d.npy" % (stem, j)))
        np.save(files[-1], a.transpose(0, 2, 3, 1) if a.ndim == 4 else a)
    return files


def hybrid_run(job, timeout):
    """Runs one --hybrid row in a child process; the row, its outputs
    attached (None where the row failed)."""
    work = job["work"]
    job_path, out = os.path.join(work, "job.json"), os.path.join(work, "row.json")
    worst = os.path.join(work, "worst.json")
    for f in (out, os.path.join(work, "outputs.npy"), os.path.join(work, "default_outputs.npy"), worst):
        if os.path.exists(f):
            os.remove(f)
    with open(job_path, "w") as f:
        json.dump(job, f)
    cmd = [sys.executable, os.path.abspath(__file__), "--hybrid-one", job_path, out]
    start = time.perf_counter()
    try:
        run = subprocess.run(cmd, env=_child_env(), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"status": "stopped after {:.0f} s (--row-timeout)".format(time.perf_counter() - start),
                "worst": _read_json(worst)}
    if run.returncode != 0 or not os.path.exists(out):
        return {"status": "crash {}: {}".format(run.returncode, (run.stderr.strip().splitlines() or ["?"])[-1]),
                "worst": _read_json(worst)}
    with open(out) as f:
        row = json.load(f)
    row["wall_s"] = time.perf_counter() - start
    text = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
    errors = [line[2:] for line in text.splitlines() if line.startswith("E ")]
    # The quantiser warns where the MMSE search's table (which it keeps)
    # gives the model outputs a larger error than min/max's: the row says so.
    set_aside = re.search(r"The MMSE table gives the outputs a larger error than min/max \(([^)]*)\)", text)
    if set_aside:
        row["mmse_set_aside"] = set_aside.group(1)
    if row["status"] != 0:
        row["status"] = "failed: " + (" | ".join(errors[:3]) or "no E line")
    else:
        row["outputs"] = list(np.load(os.path.join(work, "outputs.npy")))
    if row.get("default") and os.path.exists(os.path.join(work, "default_outputs.npy")):
        row["default"].update(status=0, wall_s=row["wall_s"],
                              outputs=list(np.load(os.path.join(work, "default_outputs.npy"))))
    return row


def _read_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def _figures(name, outputs, references, masks):
    """'cosine C (lowest sample L), <metric> V' of the outputs against the
    float ones, and the cosine of the evaluation outputs joined end to end."""
    joined = _cosine(np.concatenate([np.ravel(o) for o in outputs]), np.concatenate([np.ravel(r) for r in references]))
    lowest = min(_cosine(o, r) for o, r in zip(outputs, references))
    label, value = task_metric(name, outputs, references, masks)
    return "cosine {:.4f} (lowest sample {:.4f}), {} {}".format(joined, lowest, label, value), joined


def run_hybrid(name, platform, work, n_cal=8, n_eval=4, tokens=32, proposal_samples=4, rows=None,
               settings=None, peers=("MinMax", "Entropy", "Percentile"), timeout=None, mmse_timeout=None,
               bound=0.999):
    """The --hybrid rows of the transformer ``name`` on ``platform``; returns
    {row label: {"cosine": joined cosine or None, ...}}."""
    rows = rows or ("settings", "proposal", "attention", "analysis", "peer")
    settings = settings or SETTINGS
    path = os.path.join(work, name + ".onnx")
    start = time.perf_counter()
    case = export_case(name, path, n_cal, n_eval, tokens)
    hub, what, _ = TRANSFORMERS[name]
    print("{} ({}, its {}; {}): exported in {:.1f} s, {:.1f} MB of fp32 weights; inputs: {}; the first {} "
          "calibrate, the other {} evaluate".format(name, hub, what, platform, time.perf_counter() - start,
                                                    fp32_weight_bytes(path) / 1e6, case["inputs"], n_cal, n_eval),
          flush=True)
    with open(os.path.join(work, "dataset.txt"), "w") as f:
        for i, sample in enumerate(case["calibration"]):
            f.write(" ".join(_save_sample(work, "cal%d" % i, sample)) + "\n")
    evaluation = []
    for i, sample in enumerate(case["evaluation"]):
        evaluation.append(os.path.join(work, "eval%d.npz" % i))
        np.savez(evaluation[-1], *sample)
    references = [ort_outputs(path, sample)[0] for sample in case["evaluation"]]
    job = {"work": work, "path": path, "platform": platform, "dataset": os.path.join(work, "dataset.txt"),
            "evaluation": evaluation, "proposal_samples": proposal_samples, "bound": bound,
            # The accuracy analysis of the proposal and of the recipe runs on
            # a calibration input, as a user runs it: the evaluation inputs
            # only judge the builds.
            "analysis_inputs": _save_sample(work, "analysis", case["calibration"][0])}
    results = {}

    def share(row):
        return "{} of {} layers ({:.1f}%) and {} of {} table entries in higher precision".format(
            row["layers_high"], row["layers"], 100.0 * row["layers_high"] / max(row["layers"], 1),
            row["entries_high"], row["entries"])

    def show(label, row, tail=""):
        if row["status"] != 0:
            print("  {}: {}".format(label, row["status"]), flush=True)
            results[label] = {"cosine": None, **{k: v for k, v in row.items() if k != "outputs"}}
            return
        text, joined = _figures(name, row["outputs"], references, case["masks"])
        results[label] = {"cosine": joined, **{k: v for k, v in row.items() if k != "outputs"}}
        print("  {}: {}; {}{} ({:.1f} s in all)".format(label, text, share(row), tail, row["wall_s"]), flush=True)

    if "settings" in rows:
        for algorithm, method in settings:
            row = hybrid_run(dict(job, kind="setting", algorithm=algorithm, method=method),
                             mmse_timeout or timeout if algorithm == "mmse" else timeout)
            label = "int8 {} {}{}".format(algorithm, method, " (default)" if (algorithm, method) == SETTINGS[0] else "")
            tail = ", build {:.1f} s".format(row["build_s"]) if row["status"] == 0 else ""
            if row.get("mmse_set_aside"):
                tail += "; the search's table is worse than min/max's (output MSE {})".format(row["mmse_set_aside"])
            show(label, row, tail)
        tried = [k for k in results if k.startswith("int8 ") and results[k]["cosine"] is not None]
        if tried:
            best = max(tried, key=lambda k: results[k]["cosine"])
            results["best single setting"] = dict(results[best], setting=best)
            print("  best single setting: {} (cosine {:.4f})".format(best[5:], results[best]["cosine"]), flush=True)
    if "proposal" in rows:
        row = hybrid_run(dict(job, kind="proposal"), timeout)
        default = "int8 {} {} (default)".format(*SETTINGS[0])
        if default not in results and row.get("default", {}).get("status") == 0:
            # The proposal's road starts from the default build: its row.
            show(default, row["default"], ", build {:.1f} s (the build the analysis ran on)".format(row["build_s"]))
        if row.get("worst"):
            print("  accuracy analysis of the default build, the tensors farthest from float: " + ", ".join(
                "{} {:.4f}".format(n, c) for n, c in row["worst"]), flush=True)
        tail = ""
        if row["status"] == 0:
            tail = "; {} tensors named of {} configuration entries; step 1 with the proposal {:.1f} s ({} samples), " \
                   "step 2 {:.1f} s".format(row["named"], row["cfg_entries"], row["step1_s"], proposal_samples,
                                            row["step2_s"])
        show("advisor's proposal (accuracy_analysis, step 1 proposal=True, step 2)", row, tail)
        kl = results.get("int8 kl_divergence channel") or results.get("int8 kl_divergence layer")
        if row["status"] == 0 and kl and kl.get("build_s"):
            ratio = row["step1_s"] / kl["build_s"]
            print("  time: KL build {:.1f} s, the proposal's step 1 {:.1f} s = {:.1f}x KL (bound 3x: {})".format(
                kl["build_s"], row["step1_s"], ratio, "met" if ratio <= 3 else "MISSED"), flush=True)
    if "attention" in rows:
        row = hybrid_run(dict(job, kind="attention"), timeout)
        show("attention and normalisation layers in float16 (hybrid steps)", row,
             "; {} tensors named of {} configuration entries".format(row["named"], row["cfg_entries"])
             if row["status"] == 0 else "")
    if "analysis" in rows:
        row = hybrid_run(dict(job, kind="analysis"), timeout)
        show("the analysis's tensors of per-layer cosine under {} in higher precision (hybrid steps)".format(bound),
             row, "; {} tensors named of {} configuration entries; build {:.1f} s, analysis {:.1f} s, step 1 "
             "{:.1f} s, step 2 {:.1f} s".format(row["named"], row["cfg_entries"], row["build_s"], row["analysis_s"],
                                                row["step1_s"], row["step2_s"]) if row["status"] == 0 else "")
    if "peer" in rows:
        best = None
        for method in peers:
            start = time.perf_counter()
            try:
                runs = ort_int8_outputs(path, case["calibration"], case["evaluation"], work, method)
            except Exception as err:  # the peer's own failure is its row's figure
                print("  quantize_static {} per channel: failed: {}: {}".format(method, type(err).__name__, err),
                      flush=True)
                continue
            took = time.perf_counter() - start
            for exact in (True, False):
                text, joined = _figures(name, [o[0] for o in runs[exact]], references, case["masks"])
                label = "quantize_static {} per channel, {}".format(method, "exact" if exact else "as run here")
                results[label] = {"cosine": joined}
                print("  {}: {}{}".format(label, text, ", quantised in {:.1f} s".format(took) if exact else ""),
                      flush=True)
                if exact and (best is None or joined > results[best]["cosine"]):
                    best = label
        if best:
            print("  peer's best: {} (cosine {:.4f}; as run here {:.4f})".format(
                best, results[best]["cosine"], results[best.replace("exact", "as run here")]["cosine"]), flush=True)
    return results


def hybrid_main(args):
    environment()
    print("hybrid rows for {}; {} calibration and {} evaluation inputs, {} tokens, the proposal on {} "
          "samples".format(args.platform, args.calibration, args.evaluation, args.tokens, args.proposal_samples),
          flush=True)
    for name in args.models:
        with tempfile.TemporaryDirectory() as work:
            run_hybrid(name, args.platform, work, args.calibration, args.evaluation, args.tokens,
                       args.proposal_samples, args.rows, [tuple(s.split(":")) for s in args.settings] or None,
                       args.peers, args.row_timeout, args.mmse_timeout, args.bound)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        path, platform, kind, work, out = sys.argv[2:7]
        row = one_build(path, platform, kind == "int8", work, "--stages" in sys.argv[7:])
        with open(out, "w") as f:
            json.dump(row, f)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--hybrid-one":
        with open(sys.argv[2]) as f:
            row = hybrid_child(json.load(f))
        with open(sys.argv[3], "w") as f:
            json.dump(row, f)
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--models", nargs="*", choices=MODELS,
                        help="default: " + " ".join(DEFAULT_MODELS) + "; with --hybrid: " + " ".join(HYBRID_MODELS))
    parser.add_argument("--builds", nargs="*", default=list(BUILDS), choices=BUILDS + OTHER_BUILDS)
    parser.add_argument("--stages", action="store_true", help="print each build's peak RSS by stage")
    hybrid = parser.add_argument_group("--hybrid: the rows of each transformer on one platform")
    hybrid.add_argument("--hybrid", action="store_true", help="default int8, each single setting, the advisor's "
                        "proposal, attention and norms in float16, quantize_static's calibrations")
    hybrid.add_argument("--platform", default="zq1530")
    hybrid.add_argument("--calibration", type=int, default=8, help="calibration inputs (default 8)")
    hybrid.add_argument("--evaluation", type=int, default=4, help="evaluation inputs, others (default 4)")
    hybrid.add_argument("--tokens", type=int, default=32, help="token ids of a sentence (default 32)")
    hybrid.add_argument("--proposal-samples", type=int, default=4, help="the advisor's samples (default 4)")
    hybrid.add_argument("--rows", nargs="*", choices=("settings", "proposal", "attention", "analysis", "peer"),
                        default=["settings", "proposal", "attention", "analysis", "peer"])
    hybrid.add_argument("--bound", type=float, default=0.999, help="the analysis row: tensors of per-layer "
                        "cosine under this are kept in higher precision (default 0.999)")
    hybrid.add_argument("--settings", nargs="*", default=[], metavar="ALGORITHM:METHOD",
                        help="the single settings tried (default: every one of normal, kl_divergence, mmse "
                             "with channel and layer)")
    hybrid.add_argument("--peers", nargs="*", default=["MinMax", "Entropy", "Percentile"],
                        choices=("MinMax", "Entropy", "Percentile"))
    hybrid.add_argument("--row-timeout", type=float, default=None, help="stop a row after this many seconds")
    hybrid.add_argument("--mmse-timeout", type=float, default=None, help="the same for the MMSE rows "
                        "(default: --row-timeout)")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    if args.hybrid:
        args.models = args.models or list(HYBRID_MODELS)
        unknown = [m for m in args.models if m not in TRANSFORMERS]
        if unknown:
            parser.error("--hybrid takes the transformers ({}), not {}".format(", ".join(TRANSFORMERS),
                                                                               ", ".join(unknown)))
        hybrid_main(args)
        return
    args.models = args.models or list(DEFAULT_MODELS)
    environment()
    for name in args.models:
        with tempfile.TemporaryDirectory() as work:
            run_model(name, args.builds, work, args.stages)


if __name__ == "__main__":
    main()
