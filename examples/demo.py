"""The bundled example: a small image classifier taken down the toolkit's road.

    ./scripts/demo

It configures a session for the zq1530 chip, loads examples/tiny_cnn (ONNX,
opset 12), checks the reference run against ONNX Runtime, and builds the model
twice: once as a float model and once quantised to int8 by calibration over
the bundled images. Each build is exported to a `.qelv` file in the working
directory; the demo prints the time of every stage, the operators that the
compiled model leaves to the CPU and the files it wrote (the models and the
check files that the check mode, verbose=True, writes beside them). After each build it
runs the bundled images on the host, on the compiler's simulation of the
compiled model (init_runtime(target="compiler")) and, for the int8 build, on
the quantisation simulator too (init_runtime()), and prints how closely the
outputs agree with the float model's (ONNX Runtime).
"""

import os
import sys

if __name__ == "__main__":
    # The command line is checked before the toolkit is imported: --help
    # answers at once.
    from qelv.api.script_args import script_arguments

    script_arguments(__doc__, usage=["./scripts/demo", "python examples/demo.py"])

import numpy as np
import onnxruntime as ort

from qelv import QELV
from qelv.api import qelv_utils
from qelv.api.session import Session, set_runtime_threads

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tiny_cnn")
MODEL = os.path.join(HERE, "tiny_cnn.onnx")
DATASET = os.path.join(HERE, "dataset.txt")
MEAN, STD = [127.5, 127.5, 127.5], [127.5, 127.5, 127.5]


def reference_runtime():
    """ONNX Runtime's session of the model on the CPUs this process may use:
    with default options it starts a thread on every core of the machine,
    pinned there, whatever the taskset mask."""
    return ort.InferenceSession(MODEL, set_runtime_threads(ort.SessionOptions()), providers=["CPUExecutionProvider"])


def step(text):
    print("\n== " + text, flush=True)


def cosine(a, b):
    a, b = np.ravel(a).astype(np.float64), np.ravel(b).astype(np.float64)
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)))


def session():
    q = QELV(verbose=True)
    ret = q.config(target_platform="zq1530", mean_values=[MEAN], std_values=[STD])
    print("config ->", ret, "| NPU target:", q.qelv_base.npu_target)
    ret = q.load_onnx(MODEL)
    print("load_onnx ->", ret)
    return q if ret == 0 else None


def reference_check(q):
    """The graph IR's reference session against ONNX Runtime on the
    calibration images, pre-processed the way the quantiser reads them."""
    base = q.qelv_base
    ir = base.ir
    print("graph: {} nodes ({}), inputs {}, outputs {}".format(
        len(ir.model.graph.node), ", ".join(n.op_type for n in ir.model.graph.node), ir.inputs, ir.outputs))
    shape = base.inputs_meta["attrs"]["input"]["shape"]
    sess = Session(ir.model, ir)
    runtime = reference_runtime()
    worst = 1.0
    samples = qelv_utils.get_input_paths(DATASET)
    for paths in samples:
        img = qelv_utils.get_input_img(paths[0], "nhwc", shape, "nchw", False)
        x = qelv_utils.preprocess_input(img, "nchw", MEAN, STD, np.float32)
        worst = min(worst, cosine(sess.run({"input": x})[0], runtime.run(None, {"input": x})[0]))
    print("{} samples; lowest cosine similarity to ONNX Runtime over the set: {:.6f}".format(len(samples), worst))


def float_outputs(shape):
    """The float model's outputs (ONNX Runtime) on the bundled images, with
    the images as NCHW arrays of pixel values."""
    runtime = reference_runtime()
    images, outputs = [], []
    for paths in qelv_utils.get_input_paths(DATASET):
        img = qelv_utils.get_input_img(paths[0], "nhwc", shape, "nchw", False).astype(np.float32)
        x = qelv_utils.preprocess_input(img, "nchw", MEAN, STD, np.float32)
        images.append(img)
        outputs.append(runtime.run(None, {"input": x})[0])
    return images, outputs


def agreement(q, kind, target):
    """Runs the bundled images on the host back-end ``target`` and prints the
    lowest cosine similarity to the float model's outputs, the largest
    difference and how often the best class agrees; returns that line."""
    where = "the compiler's simulation of the compiled model" if target else "the quantisation simulator"
    if q.init_runtime(target=target) != 0:
        text = "{} model on {}: cannot run (the log above says why)".format(kind, where)
        print(text)
        return text
    images, refs = float_outputs(q.qelv_base.inputs_meta["attrs"]["input"]["shape"])
    worst, diff, same = 1.0, 0.0, 0
    for img, ref in zip(images, refs):
        out = q.inference([img], "nchw")
        if out is None:
            text = "{} model on {}: the run failed (the log above says why)".format(kind, where)
            print(text)
            return text
        worst = min(worst, cosine(out[0], ref))
        diff = max(diff, float(np.max(np.abs(out[0] - ref))))
        same += int(np.argmax(out[0]) == np.argmax(ref))
    text = ("{} model on {}: lowest cosine to the float model {:.6f}, largest difference {:.4f}, same best "
            "class on {}/{} images".format(kind, where, worst, diff, same, len(images)))
    print(text)
    return text


def build(kind, quantise):
    """One build and its export; the row of the closing summary, or None."""
    step("{} build: optimise, {}, compile".format(kind, "calibrate and quantise" if quantise else "keep float"))
    q = session()
    if q is None:
        return None
    if quantise:
        reference_check(q)
    base = q.qelv_base
    try:
        ret = q.build(do_quantization=quantise, dataset=DATASET if quantise else None)
        print("build ->", ret)
        if ret != 0:
            print("the log above says what stopped the build")
            return None
        path = os.path.abspath("tiny_cnn_{}.qelv".format(kind))
        if q.export_qelv(path) != 0:
            return None
        step("{} model on the host, beside the float model".format(kind))
        runs = [agreement(q, kind, "compiler")]
        if quantise:
            runs.append(agreement(q, kind, None))
        return {"kind": kind, "stages": list(base.build_stages), "cpu": base.cpu_operators, "path": path,
                "size": os.path.getsize(path), "runs": runs}
    finally:
        q.release()


def summary(rows):
    step("summary")
    stages = []
    for row in rows:
        # A stage only one build has goes behind the stage before it.
        at = 0
        for name, _ in row["stages"]:
            if name in stages:
                at = stages.index(name) + 1
            else:
                stages.insert(at, name)
                at += 1
    print("{:16}".format("stage (s)") + "".join("{:>12}".format(row["kind"]) for row in rows))
    for name in stages:
        cells = [dict(row["stages"]).get(name) for row in rows]
        print("{:16}".format(name) + "".join("{:>12}".format("-" if c is None else "%.2f" % c) for c in cells))
    print("{:16}".format("total") + "".join("{:>12.2f}".format(sum(s for _, s in row["stages"])) for row in rows))
    for row in rows:
        print("\n{} model: {} ({:,} bytes)".format(row["kind"], row["path"], row["size"]))
        if row["cpu"] is None:
            print("  (this installation cannot read the compiled operators)")
        elif row["cpu"]:
            print("  operators left to the CPU: " + ", ".join("{} '{}'".format(k, n) for k, n in row["cpu"]))
        else:
            print("  every operator runs on the NPU")
        for text in row["runs"]:
            print("  " + text)


def check_files(before):
    """The files that the sessions' check mode (verbose=True) wrote into the
    working directory beside the models: what is there now and was not
    before, but for the exported models."""
    return sorted(name for name in os.listdir(".") if name not in before and os.path.isfile(name) and
                  not name.endswith(".qelv"))


def main():
    before = set(os.listdir("."))
    rows = [build("float", False), build("int8", True)]
    if None in rows:
        print("\nQELV demo finished: a build failed")
        return 1
    summary(rows)
    written = check_files(before)
    if written:
        print("\ncheck files of verbose=True in {}: {}".format(os.path.abspath("."), ", ".join(written)))
    print("\nQELV demo finished")
    return 0


if __name__ == "__main__":
    sys.exit(main())
