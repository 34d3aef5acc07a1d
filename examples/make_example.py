"""Regenerates the bundled example: a small image classifier (ONNX, opset 12)
and a calibration set of eight 32x32 images with its dataset list.

    python examples/make_example.py

The weights and images come from a fixed seed, so the files are reproducible.
"""

import os

if __name__ == "__main__":
    from qelv.api.script_args import script_arguments

    script_arguments(__doc__)

import cv2
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tiny_cnn")


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def make_model(rng):
    w1 = rng.standard_normal((8, 3, 3, 3)) * 0.3
    b1 = rng.standard_normal(8) * 0.1
    w2 = rng.standard_normal((16, 8, 3, 3)) * 0.15
    b2 = rng.standard_normal(16) * 0.1
    w3 = rng.standard_normal((10, 16)) * 0.4
    b3 = rng.standard_normal(10) * 0.1
    nodes = [
        helper.make_node("Conv", ["input", "conv1.w", "conv1.b"], ["conv1"], name="conv1",
                         kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv1"], ["relu1"], name="relu1"),
        helper.make_node("MaxPool", ["relu1"], ["pool1"], name="pool1", kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["pool1", "conv2.w", "conv2.b"], ["conv2"], name="conv2",
                         kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv2"], ["relu2"], name="relu2"),
        helper.make_node("GlobalAveragePool", ["relu2"], ["gap"], name="gap"),
        helper.make_node("Flatten", ["gap"], ["flat"], name="flatten", axis=1),
        helper.make_node("Gemm", ["flat", "fc.w", "fc.b"], ["logits"], name="fc", transB=1),
        helper.make_node("Softmax", ["logits"], ["prob"], name="softmax", axis=1),
    ]
    graph = helper.make_graph(
        nodes, "tiny_cnn",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 32, 32])],
        [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 10])],
        [_const("conv1.w", w1), _const("conv1.b", b1), _const("conv2.w", w2), _const("conv2.b", b2),
         _const("fc.w", w3), _const("fc.b", b3)],
    )
    model = helper.make_model(graph, producer_name="qelv-example", opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def make_images(rng, n=8):
    names = []
    yy, xx = np.mgrid[0:32, 0:32]
    for i in range(n):
        img = np.zeros((32, 32, 3), np.float64)
        for c in range(3):
            fx, fy, ph = rng.uniform(0.05, 0.4, 2).tolist() + [rng.uniform(0, 6.28)]
            img[..., c] = 127.5 + 120 * np.sin(fx * xx + fy * yy + ph)
        name = "sample_{}.png".format(i)
        cv2.imwrite(os.path.join(HERE, name), np.clip(img, 0, 255).astype(np.uint8))
        names.append(name)
    with open(os.path.join(HERE, "dataset.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))


def main():
    os.makedirs(HERE, exist_ok=True)
    rng = np.random.default_rng(20261218)
    onnx.save(make_model(rng), os.path.join(HERE, "tiny_cnn.onnx"))
    make_images(rng)


if __name__ == "__main__":
    main()
