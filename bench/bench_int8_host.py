"""The compiled int8 model on the host beside its QDQ model and ONNX Runtime's
static quantisation.

The three digit networks of bench_int8_fidelity (a plain CNN, a residual
network, a MobileNet-like network; trained here on scikit-learn's digits) and
the bundled example (examples/tiny_cnn, on its own images) are quantised to
int8 with the same calibration images. Per model, against the float model on
held-out images, it prints the mean and lowest cosine similarity of

- (a) our quantisation table as a QDQ model (qelv.api.qdq_model) run
  exactly: ONNX Runtime with every graph optimisation off, the pairs run as
  written (the tests' reference run, tests/exact_reference.py);
- (b) the compiled int8 model run by the compiler's host simulation
  (init_runtime(target="compiler"), inference): the NPU's integer arithmetic;
- (c) onnxruntime.quantization.quantize_static with the best of MinMax,
  Entropy and Percentile calibration, per tensor and per channel, both run
  exactly and as ONNX Runtime runs it on this CPU with its default
  optimisations (its int8 kernels, which may saturate on a CPU without
  VNNI);

with the greatest difference of (b) from (a) in quantisation steps of the
output, and the wall time of our build and of one host run.

    python bench/bench_int8_host.py [calibration samples] [evaluation samples]   (default: 32 100)
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if __name__ == "__main__":
    # The command line first: --help answers before PyTorch loads.
    from bench_support import command_words

    from qelv.api.script_args import whole

    WORDS = command_words(__doc__, words=2, word=whole)

import numpy as np  # noqa: E402
import torch  # noqa: E402

from bench_support import simd_report  # noqa: E402
from bench_int8_fidelity import NETWORKS, _session, digits, peer, train, write_dataset  # noqa: E402
from bench_support import exact_session  # noqa: E402

from qelv import QELV  # noqa: E402
from qelv.api.qdq_model import qdq_of_table  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "tiny_cnn")


def cosine(a, b):
    a = np.asarray(a, np.float64).ravel()
    b = np.asarray(b, np.float64).ravel()
    return float(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-30))


def ours(path, dataset, evals, raw, mean, std):
    """(QDQ model, host outputs, build seconds, seconds per host run, output
    step): the quantised build, then every evaluation input run on the host.
    `raw` are the inputs before normalisation (what inference takes)."""
    channels = evals[0].shape[1]
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530", mean_values=[[mean] * channels], std_values=[[std] * channels]) == 0
        assert q.load_onnx(path) == 0
        start = time.perf_counter()
        assert q.build(do_quantization=True, dataset=dataset) == 0, "our quantised build failed"
        build_s = time.perf_counter() - start
        base = q.qelv_base
        model = qdq_of_table(base.ir.model, base.quantizer.quant_tab)
        assert q.init_runtime(target="compiler") == 0
        start = time.perf_counter()
        host = [q.inference(inputs=[r], data_format="nchw")[0] for r in raw]
        run_s = (time.perf_counter() - start) / len(raw)
        tab = base.quantizer.quant_tab
        out = base.ir.outputs[0]
        entry = tab.get(out, {})
        step = float(entry["scale"][0]) if entry.get("dtype") == "int8" and entry.get("scale") else None
    finally:
        q.release()
    return model, host, build_s, run_s, step


def report(name, float_path, calib, evals, raw, mean, std, workdir):
    ref = _session(float_path)
    inp = ref.get_inputs()[0].name
    want = [ref.run(None, {inp: x})[0] for x in evals]
    dataset = write_dataset(workdir, [c * std + mean for c in calib])
    model, host, build_s, run_s, step = ours(float_path, dataset, evals, raw, mean, std)
    try:
        qdq = exact_session(model)
        table = [qdq.run(None, {inp: x})[0] for x in evals]
    except Exception as err:  # noqa: BLE001 - reported as the row's figure (a graph of custom operators)
        table = "failed: {}".format(" ".join(str(err).split())[:80])
    rows = [("(a) our table as QDQ", table), ("(b) compiled, on the host", host)]
    # The peer's best configuration both ways: exactly, and as ONNX Runtime
    # runs it on this CPU (its int8 kernels).
    best = {"exact": None, "as run": None}
    for method in ("MinMax", "Entropy", "Percentile"):
        for per_channel in (False, True):
            m, _, _ = peer(float_path, calib, method, per_channel, workdir, inp)
            for way, s in (("exact", exact_session(m)), ("as run", _session(m.SerializeToString()))):
                got = [s.run(None, {inp: x})[0] for x in evals]
                mean_cos = float(np.mean([cosine(g, w) for g, w in zip(got, want)]))
                if best[way] is None or mean_cos > best[way][0]:
                    best[way] = (mean_cos, "(c) quantize_static %s %s, %s" % (
                        method, "channel" if per_channel else "tensor", way), got)
    rows.extend((best[way][1], best[way][2]) for way in ("exact", "as run"))
    if isinstance(table, str):
        between = "-"
    else:
        diff = max(float(np.abs(np.asarray(h).reshape(t.shape) - t).max()) for h, t in zip(host, table))
        between = "{:.2f} steps".format(diff / step) if step else "{:.3g} (float output)".format(diff)
    print("{} ({} evaluation inputs; our build {:.2f} s, one host run {:.3f} s; (b) - (a): {}):".format(
        name, len(evals), build_s, run_s, between))
    for label, got in rows:
        if isinstance(got, str):
            print("    {:40} {}".format(label, got))
            continue
        cos = [cosine(g, w) for g, w in zip(got, want)]
        print("    {:40} mean cos {:.6f}  min cos {:.6f}".format(label, float(np.mean(cos)), float(np.min(cos))))


def main(n_calib=32, n_eval=100):
    torch.set_num_threads(min(4, torch.get_num_threads()))
    print("int8 cosine against the float model; {} cores".format(len(os.sched_getaffinity(0))))
    for line in simd_report():
        print(line)
    x, y = digits()
    n_train = len(x) - n_calib - n_eval
    calib = [x[n_train + i:n_train + i + 1] for i in range(n_calib)]
    evals = [x[n_train + n_calib + i:n_train + n_calib + i + 1] for i in range(n_eval)]
    for name in NETWORKS:
        net = train(name, x[:n_train], y[:n_train])
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, name + ".onnx")
            torch.onnx.export(net, (torch.tensor(calib[0]),), path, opset_version=12, dynamo=False,
                              input_names=["x"], output_names=["y"])
            # The digits are normalised to [-1, 1]; the toolkit takes pixels
            # and the configured mean and std.
            report(name, path, calib, evals, [e * 127.5 + 127.5 for e in evals], 127.5, 127.5, work)

    import cv2

    with open(os.path.join(EXAMPLE, "dataset.txt")) as f:
        names = [line.strip() for line in f if line.strip()]
    pixels = [cv2.imread(os.path.join(EXAMPLE, n))[:, :, ::-1].transpose(2, 0, 1)[None].astype(np.float32)
              for n in names]
    normalised = [(p - 127.5) / 127.5 for p in pixels]
    with tempfile.TemporaryDirectory() as work:
        report("tiny_cnn (its own images)", os.path.join(EXAMPLE, "tiny_cnn.onnx"), normalised, normalised, pixels,
               127.5, 127.5, work)


if __name__ == "__main__":
    main(*[int(a) for a in WORDS])
