"""The bundled example: a small image classifier taken down the toolkit's road.

    ./scripts/demo

It configures a session for the zq1530 chip, loads examples/tiny_cnn (ONNX,
opset 12), checks the reference run against ONNX Runtime, pre-processes the
calibration images the way the quantiser will, runs them through the reference
session, cuts the model to a sub-graph, and then asks for a build. The stages
that are not part of this version yet say so and the build ends with -1.
"""

import os
import sys

import numpy as np
import onnxruntime as ort

from qelv import QELV
from qelv.api import qelv_utils
from qelv.api.session import Session
from qelv.base.convertor.onnx_surgery.onnx_surgery import onnx_surgery

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tiny_cnn")
MODEL = os.path.join(HERE, "tiny_cnn.onnx")
DATASET = os.path.join(HERE, "dataset.txt")
MEAN, STD = [127.5, 127.5, 127.5], [127.5, 127.5, 127.5]


def step(text):
    print("\n== " + text, flush=True)


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


def main():
    q = QELV(verbose=True)

    step("config: target zq1530, mean {} std {}".format(MEAN, STD))
    ret = q.config(target_platform="zq1530", mean_values=[MEAN], std_values=[STD])
    print("config ->", ret, "| NPU target:", q.qelv_base.npu_target)

    step("load_onnx: " + os.path.relpath(MODEL))
    ret = q.load_onnx(MODEL)
    print("load_onnx ->", ret)
    if ret != 0:
        return 1
    base = q.qelv_base
    ir = base.ir
    print("graph: {} nodes ({}), inputs {}, outputs {}".format(
        len(ir.model.graph.node), ", ".join(n.op_type for n in ir.model.graph.node), ir.inputs, ir.outputs))
    for name, meta in base.inputs_meta["attrs"].items():
        kind = "output" if meta["is_output"] else "input"
        print("  {:6} {:6} shape {} layout {} dtype {}".format(
            kind, name, meta["shape"], meta["layout"], meta["dtype"]))

    step("pre-processing the calibration set the way the quantiser reads it")
    samples = qelv_utils.get_input_paths(DATASET)
    shape = base.inputs_meta["attrs"]["input"]["shape"]
    batch = []
    for paths in samples:
        img = qelv_utils.get_input_img(paths[0], "nhwc", shape, "nchw", False)
        batch.append(qelv_utils.preprocess_input(img, "nchw", MEAN, STD, np.float32))
    print("{} samples -> arrays of shape {}, range [{:.3f}, {:.3f}]".format(
        len(batch), batch[0].shape, min(b.min() for b in batch), max(b.max() for b in batch)))

    step("reference session over the graph IR against ONNX Runtime")
    sess = Session(ir.model, ir)
    runtime = ort.InferenceSession(MODEL, providers=["CPUExecutionProvider"])
    worst = 1.0
    for i, x in enumerate(batch):
        ours = sess.run({"input": x})[0]
        ref = runtime.run(None, {"input": x})[0]
        worst = min(worst, cosine(ours, ref))
        print("  {}: top-1 class {} (p={:.3f})".format(os.path.basename(samples[i][0]), int(np.argmax(ours)),
                                                        float(np.max(ours))))
    print("lowest cosine similarity to ONNX Runtime over the set: {:.6f}".format(worst))

    step("cutting the model to its feature extractor (input -> relu2)")
    cut_path = os.path.abspath("tiny_cnn_features.onnx")
    onnx_surgery(MODEL, cut_path, ["input"], {}, ["relu2"], {}, True)
    feats = ort.InferenceSession(cut_path, providers=["CPUExecutionProvider"]).run(None, {"input": batch[0]})[0]
    print("cut model written to {}: output relu2 of shape {}".format(cut_path, list(feats.shape)))

    step("build (optimise, quantise, compile)")
    ret = q.build(do_quantization=True, dataset=DATASET)
    print("build ->", ret, "(the log names the stage that is not part of this version yet)"
          if ret != 0 else "")

    q.release()
    print("\nQELV demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
