"""PyTorch exports through every rule of the rule tables: fully connected
layers, convolutions with batch normalisation, depthwise and transposed
convolutions, pixel shuffles, 3-D convolutions and pools take the NPU forms,
and ONNX Runtime gives the same outputs before and after."""

import numpy as np
import onnx
import pytest

from rewrite_support import check, ops_of, rewrite

torch = pytest.importorskip("torch")
nn = torch.nn


class Linear(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(12, 16), nn.Linear(16, 4)

    def forward(self, x):
        return self.fc2(torch.relu(self.fc1(x)))


class Tokens(nn.Module):
    """Linear over a batch of tokens: a MatMul and an Add."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 6)

    def forward(self, x):
        return self.fc(x)


class ConvBn(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.dw, self.bn2 = nn.Conv2d(8, 8, 3, padding=1, groups=8, bias=False), nn.BatchNorm2d(8)
        self.pool = nn.MaxPool2d(2)
        self.fc = nn.Linear(8 * 4 * 4, 5)

    def forward(self, x):
        x = torch.relu(self.bn(self.conv(x)))
        x = self.pool(torch.relu(self.bn2(self.dw(x))))
        return self.fc(torch.flatten(x, 1))


class Up(nn.Module):
    def __init__(self):
        super().__init__()
        self.up, self.bn = nn.ConvTranspose2d(4, 8, 2, stride=2), nn.BatchNorm2d(8)
        self.shuffle = nn.PixelShuffle(2)

    def forward(self, x):
        return self.shuffle(self.bn(self.up(x)))


class Pools(nn.Module):
    def forward(self, x):
        a = nn.functional.adaptive_avg_pool2d(x, 1)
        b = nn.functional.adaptive_max_pool2d(x, 1)
        c = x.mean(dim=(2, 3), keepdim=True)
        return a + b + c


class Conv3d(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv3d(2, 3, (2, 3, 3), padding=(0, 1, 1))

    def forward(self, x):
        return self.conv(x)


def export(net, shape, opset=13):
    net = net.eval()
    with torch.no_grad():
        for mod in net.modules():
            if isinstance(mod, nn.BatchNorm2d):
                mod.running_mean.uniform_(-1, 1)
                mod.running_var.uniform_(0.5, 2)
                mod.weight.uniform_(0.5, 1.5)
    torch.onnx.export(net, torch.randn(*shape), "net.onnx", opset_version=opset, dynamo=False,
                      input_names=["x"], output_names=["y"])
    return onnx.shape_inference.infer_shapes(onnx.load("net.onnx"))


NETS = [
    # (case, net, input shape, operator types that must be gone, that must be there)
    ("linear", Linear, (2, 12), {"Gemm", "MatMul"}, {"Conv"}),
    ("tokens", Tokens, (2, 5, 8), {"MatMul", "Add", "Gemm"}, {"Conv"}),
    ("conv, bn, depthwise, pool, flatten, linear", ConvBn, (1, 3, 8, 8),
     {"BatchNormalization", "Gemm", "Flatten"}, {"Conv", "MaxPool"}),
    ("conv transpose, bn, pixel shuffle", Up, (1, 4, 3, 3), {"BatchNormalization", "DepthToSpace"},
     {"ConvTranspose"}),
    ("pools", Pools, (1, 4, 9, 9), {"GlobalAveragePool", "GlobalMaxPool", "ReduceMean"}, {"Conv", "MaxPool"}),
    ("3-d conv", Conv3d, (1, 2, 4, 6, 6), set(), {"Reshape"}),
]


@pytest.mark.parametrize("case,net,shape,gone,there", NETS, ids=[c[0] for c in NETS])
def test_pytorch_exports_take_the_npu_forms(case, net, shape, gone, there):
    m = export(net(), shape)
    ir = check(m, None, sorted(ops_of(rewrite(m, None).model)), rtol=1e-4, atol=1e-4)
    ops = set(ops_of(ir.model))
    assert not ops & gone and there <= ops, ops
    if case == "3-d conv":
        assert all(len(ir.get_shape(x.input[1]) or []) == 4 for x in ir.model.graph.node if x.op_type == "Conv")
