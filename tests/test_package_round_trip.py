"""A saved package computes what its build computed: each build of the table
(a chip, a road, a model) runs both host targets on fixed inputs and writes
its ``.qelvir``; a fresh process loads the package and runs them again. The
outputs are the same bit for bit and the build record comes back equal.

The models: the bundled tiny_cnn, and a 1x1 Conv of weight 1 and bias -10000
read on inputs near 10001, whose result float16 rounding shows (a float
build's simulator that read the inputs as float32 gives 1 where the compiled
model gives 0)."""

import os
import pickle
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
from int8_support import LIB  # noqa: E402
from qelv import QELV  # noqa: E402
from qelv.base.from_compiler.TargetDescription import capability, generation_of_chip  # noqa: E402

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "tiny_cnn")
CHIPS = ["zq1410", "zq1420", "zq1530", "zv0710", "zv0720"]
ROADS = ["float", "int8", "hybrid float16", "hybrid int16", "kl", "mmse", "batch float", "batch int8", "qdq"]
BATCH = 4


def _cases():
    """Every chip, road and model; a road that the chip's generation does not
    take (a float build, a layer kept in float16) is left out."""
    cases = []
    for chip in CHIPS:
        gen = generation_of_chip(chip)
        for road in ROADS:
            if road in ("float", "batch float") and capability(gen, "float_build") is False:
                continue
            if road == "hybrid float16" and capability(gen, "hybrid_float16") is False:
                continue
            for model in ("tiny_cnn", "bias"):
                cases.append((chip, road, model))
    return cases


def _bias_model(path):
    """y = Conv1x1(x, w=1, b=-10000) on x [1, 1, 4, 4]."""
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")
    b = numpy_helper.from_array(np.array([-10000.0], np.float32), "b")
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w", "b"], ["y"], name="conv")], "bias",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 4, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 4, 4])], [w, b])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, path)


def _model(name, d):
    """(model path, dataset list, config keywords, fixed inputs of the host
    runs (NHWC; ``BATCH`` samples for a batch road are cut from them))."""
    rng = np.random.default_rng(7)
    if name == "tiny_cnn":
        inputs = rng.integers(0, 256, (BATCH, 32, 32, 3)).astype(np.float32)
        return (os.path.join(EXAMPLE, "tiny_cnn.onnx"), os.path.join(EXAMPLE, "dataset.txt"),
                {"mean_values": [[127.5] * 3], "std_values": [[127.5] * 3]}, inputs)
    path = os.path.join(d, "bias.onnx")
    _bias_model(path)
    lines = []
    for k in range(4):
        np.save(os.path.join(d, "s{}.npy".format(k)), (10001 + rng.random((1, 4, 4, 1)) * 4).astype(np.float32))
        lines.append(os.path.join(d, "s{}.npy".format(k)))
    with open(os.path.join(d, "bias_dataset.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    inputs = np.full((BATCH, 4, 4, 1), 10001.0, np.float32)
    inputs[1:] += rng.random((BATCH - 1, 4, 4, 1)).astype(np.float32) * 4
    return path, os.path.join(d, "bias_dataset.txt"), {"mean_values": [[0]], "std_values": [[1]]}, inputs


def seen(base):
    """What the session and its graph IR say of the build."""
    ir = base.ir
    return {"ir": (ir.npu_target, ir.opt_level, ir.qat, ir.do_quantization, ir.quantize_dtype, ir.expand_batch_size),
            "session": (base.npu_target, base.expand_batch_size, base._float16_build_overflows, base._int8_wiped)}


def host_runs(q, inputs):
    """The outputs of the quantisation simulator and of the compiler's host
    run of the session's model on ``inputs`` (NHWC)."""
    outputs = {}
    for target in (None, "compiler"):
        assert q.init_runtime(target=target) == 0
        got = q.inference([inputs], data_format="nhwc")
        assert got is not None, target
        outputs[str(target)] = [np.asarray(o) for o in got]
    return outputs


def _hybrid(q, d, model, dataset, dtype):
    """Hybrid steps 1 and 2, the first convolution kept in ``dtype``."""
    os.mkdir(os.path.join(d, "hybrid"))
    assert q.hybrid_quantization_step1(dataset, output_path=os.path.join(d, "hybrid")) == 0
    stem = os.path.join(d, "hybrid", os.path.splitext(os.path.basename(model))[0])
    layer = "conv1" if "tiny_cnn" in model else "y"
    with open(stem + ".quantization.cfg") as f:
        cfg = f.read()
    head = "custom_quantize_layers: {}\n"
    assert cfg.startswith(head)
    with open(stem + ".quantization.cfg", "w") as f:
        f.write("custom_quantize_layers:\n    {}: {}\n".format(layer, dtype) + cfg[len(head):])
    return q.hybrid_quantization_step2(stem + ".model", stem + ".data", stem + ".quantization.cfg")


def _qdq_model(chip, model, dataset, config, d):
    """The QDQ form of ``model`` under its int8 build's table, as a trained
    quantisation-aware model brings it."""
    from qelv.api.qdq_model import qdq_of_table

    q = QELV(verbose=False)
    try:
        assert q.config(target_platform=chip, **config) == 0
        assert q.load_onnx(model) == 0
        assert q.build(do_quantization=True, dataset=dataset) == 0
        qdq = qdq_of_table(q.qelv_base.ir.model, q.qelv_base.quantizer.quant_tab)
    finally:
        q.release()
    path = os.path.join(d, "qdq.onnx")
    onnx.save(qdq, path)
    return path


def build(chip, road, name, d):
    """Builds one case in this process; returns (session, fixed inputs)."""
    model, dataset, config, inputs = _model(name, d)
    config = dict(config)
    if road == "kl":
        config["quantized_algorithm"] = "kl_divergence"
    elif road == "mmse":
        config["quantized_algorithm"] = "mmse"
    elif road == "qdq":
        model = _qdq_model(chip, model, dataset, config, d)
        config["optimization_level"] = 2
    batch = BATCH if road.startswith("batch") else -1
    q = QELV(verbose=False)
    assert q.config(target_platform=chip, **config) == 0
    assert q.load_onnx(model) == 0
    if road.startswith("hybrid"):
        assert _hybrid(q, d, model, dataset, road.split()[1]) == 0
    elif road in ("float", "batch float", "qdq"):
        assert q.build(do_quantization=False, dataset=None if road == "qdq" else dataset,
                       expand_batch_size=batch) == 0
    else:
        assert q.build(do_quantization=True, dataset=dataset, expand_batch_size=batch) == 0
    return q, inputs if batch > 1 else inputs[:1]


_CHILD = """
import pickle, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from qelv import QELV
from test_package_round_trip import host_runs, seen
q = QELV(verbose=False)
assert q.load_qelv(sys.argv[2]) == 0
base = q.qelv_base
view = seen(base)
outputs = host_runs(q, np.load(sys.argv[3]))
with open(sys.argv[4], "wb") as f:
    pickle.dump({"outputs": outputs, "seen": view, "settings": base.settings.as_plain(),
                 "shared": base.ir.settings is base.settings}, f)
q.release()
"""


@pytest.mark.parametrize("chip, road, name", _cases())
def test_a_loaded_package_runs_as_its_build(tmp_path, chip, road, name):
    d = str(tmp_path)
    q, inputs = build(chip, road, name, d)
    try:
        base = q.qelv_base
        assert base.ir.settings is base.settings
        settings, view = base.settings.as_plain(), seen(base)
        want = host_runs(q, inputs)
        package = os.path.join(d, "m.qelvir")
        assert q.export_qelv(package) == 0
    finally:
        q.release()
    np.save(os.path.join(d, "inputs.npy"), inputs)
    done = subprocess.run([sys.executable, "-c", _CHILD, HERE, package, os.path.join(d, "inputs.npy"),
                           os.path.join(d, "loaded.pkl")], cwd=d, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    with open(os.path.join(d, "loaded.pkl"), "rb") as f:
        loaded = pickle.load(f)
    assert loaded["seen"] == view
    assert loaded["settings"] == settings and loaded["shared"]
    for target, outputs in want.items():
        got = loaded["outputs"][target]
        assert [o.shape for o in got] == [o.shape for o in outputs], target
        for a, b in zip(got, outputs):
            np.testing.assert_array_equal(a, b, err_msg="{} after the load".format(target))
