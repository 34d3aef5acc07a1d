"""Mobile networks of the hub (timm's EfficientNet family: MobileNetV2,
EfficientNet-B0 with its squeeze-and-excitation and SiLU, EfficientNet-Lite0) in PyTorch's own modules, and their images.

timm itself needs torchvision, which has no build for the CPU wheel of torch
that the toolkit pins; a network here takes the parameter names of timm's
and loads its ``model.safetensors`` as it stands. Channel counts come from
the weights; what the weights do not hold (strides, kernels' skips, the
activation) is each architecture's definition.

The images: 224 x 224 RGB, ImageNet's normalisation. Calibration and the
drawn part of the evaluation are outdoor scenes drawn with PIL from a seeded
generator (``bench_real_models._natural_image``); the evaluation adds the
first images of ``examples/tiny_cnn`` scaled to 224 x 224.
"""

import os

import numpy as np
import torch
from torch import nn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Per stage: (block kind, repeats, stride of the first block, residual
# allowed). "ds": depthwise-separable block, "ir": inverted residual.
_MOBILENETV2 = [("ds", 1, 1, True), ("ir", 2, 2, True), ("ir", 3, 2, True), ("ir", 4, 2, True),
                ("ir", 3, 1, True), ("ir", 3, 2, True), ("ir", 1, 1, True)]
_EFFICIENTNET = [("ds", 1, 1, True), ("ir", 2, 2, True), ("ir", 2, 2, True), ("ir", 3, 2, True),
                    ("ir", 3, 1, True), ("ir", 4, 2, True), ("ir", 1, 1, True)]

# name: (hub repository, stages, activation)
NETWORKS = {
    "mobilenetv2": ("timm/mobilenetv2_100.ra_in1k", _MOBILENETV2, nn.ReLU6),
    "efficientnet-b0": ("timm/efficientnet_b0.ra_in1k", _EFFICIENTNET, nn.SiLU),
    "efficientnet-lite0": ("timm/efficientnet_lite0.ra_in1k", _EFFICIENTNET, nn.ReLU6),
}


def _conv(state, prefix, stride=1, groups=1):
    w = state[prefix + ".weight"]
    k = w.shape[-1]
    # timm's symmetric padding of a static "same"-like convolution.
    return nn.Conv2d(w.shape[1] * groups, w.shape[0], k, stride, ((stride - 1) + (k - 1)) // 2, groups=groups,
                     bias=prefix + ".bias" in state)


def _bn(state, prefix):
    return nn.BatchNorm2d(state[prefix + ".weight"].shape[0])


class _SqueezeExcite(nn.Module):
    def __init__(self, state, prefix, act):
        super().__init__()
        self.conv_reduce = _conv(state, prefix + ".conv_reduce")
        self.act1 = act()
        self.conv_expand = _conv(state, prefix + ".conv_expand")

    def forward(self, x):
        s = self.conv_expand(self.act1(self.conv_reduce(x.mean((2, 3), keepdim=True))))
        return x * torch.sigmoid(s)


class _Block(nn.Module):
    """timm's DepthwiseSeparableConv ("ds") or InvertedResidual ("ir")."""

    def __init__(self, state, prefix, kind, stride, skip_allowed, act):
        super().__init__()
        self.kind = kind
        self.act = act()
        dw = state[prefix + ".conv_dw.weight"]
        if kind == "ir":
            self.conv_pw, self.bn1 = _conv(state, prefix + ".conv_pw"), _bn(state, prefix + ".bn1")
            self.conv_dw = _conv(state, prefix + ".conv_dw", stride, dw.shape[0])
            self.bn2 = _bn(state, prefix + ".bn2")
            self.conv_pwl, self.bn3 = _conv(state, prefix + ".conv_pwl"), _bn(state, prefix + ".bn3")
            cin, cout = state[prefix + ".conv_pw.weight"].shape[1], state[prefix + ".conv_pwl.weight"].shape[0]
        else:
            self.conv_dw = _conv(state, prefix + ".conv_dw", stride, dw.shape[0])
            self.bn1 = _bn(state, prefix + ".bn1")
            self.conv_pw, self.bn2 = _conv(state, prefix + ".conv_pw"), _bn(state, prefix + ".bn2")
            cin, cout = dw.shape[0], state[prefix + ".conv_pw.weight"].shape[0]
        self.se = _SqueezeExcite(state, prefix + ".se", act) if prefix + ".se.conv_reduce.weight" in state else None
        self.skip = skip_allowed and stride == 1 and cin == cout

    def forward(self, x):
        y = x
        if self.kind == "ir":
            y = self.act(self.bn1(self.conv_pw(y)))
            y = self.act(self.bn2(self.conv_dw(y)))
            if self.se is not None:
                y = self.se(y)
            y = self.bn3(self.conv_pwl(y))
        else:
            y = self.act(self.bn1(self.conv_dw(y)))
            if self.se is not None:
                y = self.se(y)
            y = self.bn2(self.conv_pw(y))
        return y + x if self.skip else y


class EfficientNetFamily(nn.Module):
    """timm's EfficientNet class for one architecture's stages: stem, the
    stages' blocks, head convolution, global pool, classifier."""

    def __init__(self, state, stages, act):
        super().__init__()
        self.act = act()
        self.conv_stem, self.bn1 = _conv(state, "conv_stem", 2), _bn(state, "bn1")
        blocks = []
        for i, (kind, repeats, stride, skip) in enumerate(stages):
            blocks.append(nn.Sequential(*[_Block(state, "blocks.%d.%d" % (i, j), kind, stride if j == 0 else 1, skip,
                                                 act) for j in range(repeats)]))
        self.blocks = nn.Sequential(*blocks)
        self.conv_head, self.bn2 = _conv(state, "conv_head"), _bn(state, "bn2")
        w = state["classifier.weight"]
        self.classifier = nn.Linear(w.shape[1], w.shape[0])

    def forward(self, x):
        x = self.act(self.bn1(self.conv_stem(x)))
        x = self.blocks(x)
        x = self.act(self.bn2(self.conv_head(x)))
        return self.classifier(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


def network(name):
    """The float network ``name`` of NETWORKS with the hub's weights, in
    evaluation mode."""
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file

    repo, stages, act = NETWORKS[name]
    state = load_file(hf_hub_download(repo, "model.safetensors"))
    net = EfficientNetFamily(state, stages, act)
    net.load_state_dict(state)
    return net.eval()


def images(n_calib=24, n_drawn_eval=4, n_example_eval=4, seed=0):
    """(calibration, evaluation): lists of 1 x 3 x 224 x 224 float32 arrays
    in ImageNet's normalisation. Calibration: ``n_calib`` drawn scenes;
    evaluation: the first ``n_example_eval`` images of examples/tiny_cnn,
    then ``n_drawn_eval`` further drawn scenes."""
    from PIL import Image

    from bench_real_models import _imagenet_pixels, _natural_image

    rng = np.random.default_rng(seed)
    drawn = [_imagenet_pixels(_natural_image(rng)) for _ in range(n_calib + n_drawn_eval)]
    examples = []
    for k in range(n_example_eval):
        with Image.open(os.path.join(ROOT, "examples", "tiny_cnn", "sample_%d.png" % k)) as img:
            examples.append(_imagenet_pixels(img.convert("RGB").resize((224, 224), Image.BILINEAR)))
    return drawn[:n_calib], examples + drawn[n_calib:]


# Networks exported by timm itself (hard-swish and squeeze-and-excitation
# gates, grouped convolutions), in a Python that has timm and torchvision:
# the one that QELV_TIMM_PYTHON names. name: timm's model on the hub.
TIMM_EXPORTED = {
    "mobilenetv3-small": "timm/mobilenetv3_small_100.lamb_in1k",
    "regnety-200mf": "timm/regnety_002.pycls_in1k",
}

_TIMM_EXPORT = """
import sys, timm, torch
net = timm.create_model("hf-hub:" + sys.argv[1], pretrained=True).eval()
torch.onnx.export(net, (torch.zeros(1, 3, 224, 224),), sys.argv[2], opset_version=12, dynamo=False,
                  input_names=["x"], output_names=["y"])
"""


def export(name, path):
    """``name`` exported at opset 12 (1 x 3 x 224 x 224, input "x", output
    "y") to ``path``."""
    if name in TIMM_EXPORTED:
        import subprocess

        python = os.environ.get("QELV_TIMM_PYTHON")
        if not python:
            raise RuntimeError("{} is exported by timm: set QELV_TIMM_PYTHON to a Python with timm and torchvision "
                               "(pip install torch==2.14.1 torchvision==0.29.1 timm onnx)".format(name))
        subprocess.run([python, "-c", _TIMM_EXPORT, TIMM_EXPORTED[name], path], check=True)
        return path
    net = network(name)
    torch.onnx.export(net, (torch.zeros(1, 3, 224, 224),), path, opset_version=12, dynamo=False,
                      input_names=["x"], output_names=["y"])
    return path
