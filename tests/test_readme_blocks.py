"""Every Python block of the README runs as written: a remedy or a recipe
that no longer works turns the suite red.

Each recipe below runs README blocks in order, in a fresh folder, in one
namespace, with the files that they read made beside them as small
stand-ins: a small CNN for "model.onnx" with its images, token-id samples
for the transformer recipe. The hub models that the export blocks name are
replaced, by their name in the block's text and nothing else, with tiny
random models of the same architecture saved in the folder
(``QELV_LONG_TESTS=1`` keeps the hub names, and so downloads and exports
the real models); "bert.onnx" is the MiniLM export under that name. Each
call of the block of loaders runs on its own, on a small model of its
framework under the names that the call gives.
Every call of a session must succeed: a step that returns -1 (or None)
stops the recipe, naming the README line and the errors logged. And each
block, run as a script of its own in a folder without its inputs, must end
with a non-zero status, naming the call that failed: a copied block does not
report success when nothing was built."""

import ast
import logging
import os
import re
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from conftest import load_libqelvc, ort_session

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
LONG = bool(os.environ.get("QELV_LONG_TESTS"))
_ANSI = re.compile(r"\x1b\[[0-9;]*m")


def readme_blocks():
    """The Python blocks of the README: a list of (first line, code)."""
    blocks, code, start = [], None, 0
    with open(README, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if code is None and line.strip() == "```python":
                code, start = [], number + 1
            elif code is not None and line.strip() == "```":
                blocks.append((start, "".join(code)))
                code = None
            elif code is not None:
                code.append(line)
    return blocks


def _block(marker):
    found = [b for b in readme_blocks() if marker in b[1]]
    assert len(found) == 1, "{} README blocks hold {!r}".format(len(found), marker)
    return found[0]


# ----------------------------------------------------------------- stand-ins

def _image_model(folder):
    """model.onnx: a small classifier of 224 x 224 RGB images, its dataset
    list of four images, dog.jpg and sample.npy."""
    import cv2

    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32) * 0.3, "w")
    b = numpy_helper.from_array(np.zeros(4, np.float32), "b")
    fc = numpy_helper.from_array(rng.standard_normal((4, 5)).astype(np.float32), "fc")
    g = h.make_graph([h.make_node("Conv", ["x", "w", "b"], ["c"], name="conv", strides=[4, 4], pads=[1, 1, 1, 1],
                                  kernel_shape=[3, 3]),
                      h.make_node("Relu", ["c"], ["r"], name="relu"),
                      h.make_node("GlobalAveragePool", ["r"], ["p"], name="pool"),
                      h.make_node("Flatten", ["p"], ["f"], name="flatten"),
                      h.make_node("MatMul", ["f", "fc"], ["prob"], name="fc")], "cnn",
                     [h.make_tensor_value_info("x", T.FLOAT, [1, 3, 224, 224])],
                     [h.make_tensor_value_info("prob", T.FLOAT, [1, 5])], [w, b, fc])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    m.ir_version = 7
    onnx.save(m, str(folder / "model.onnx"))
    for i in range(4):
        cv2.imwrite(str(folder / "img{}.jpg".format(i)), rng.integers(0, 256, (224, 224, 3), dtype=np.uint8))
    (folder / "dataset.txt").write_text("".join("img{}.jpg\n".format(i) for i in range(4)))
    cv2.imwrite(str(folder / "dog.jpg"), rng.integers(0, 256, (260, 300, 3), dtype=np.uint8))
    np.save(str(folder / "sample.npy"), rng.integers(0, 256, (1, 224, 224, 3)).astype(np.float32))


def _tiny_encoders(folder):
    """Tiny random BERT and RoBERTa encoders (the architectures of
    all-MiniLM-L6-v2 and roberta-base), saved as a hub model is; the hub
    names of the blocks become their folders. Token-id samples of 128
    tokens, eight of them in dataset.txt."""
    import torch
    from transformers import BertConfig, BertModel, RobertaConfig, RobertaModel

    names = {}
    if not LONG:
        torch.manual_seed(0)
        small = dict(vocab_size=120, hidden_size=32, num_hidden_layers=2, num_attention_heads=2,
                     intermediate_size=64, max_position_embeddings=160)
        bert = BertModel(BertConfig(**small))
        # One channel of each layer norm's output as large as the outlier
        # features of trained encoders: int8 loses the others' detail there,
        # and the analysis finds tensors that stray, as on the hub's models.
        with torch.no_grad():
            for norm in [bert.embeddings.LayerNorm] + [layer.output.LayerNorm for layer in bert.encoder.layer]:
                norm.weight[0] = 20.0
        bert.save_pretrained(str(folder / "tiny-bert"))
        _tiny_tokenizer(folder / "tiny-bert")
        RobertaModel(RobertaConfig(**small), add_pooling_layer=False).save_pretrained(str(folder / "tiny-roberta"))
        names = {"sentence-transformers/all-MiniLM-L6-v2": str(folder / "tiny-bert"),
                 "bert-base-uncased": str(folder / "tiny-bert"),
                 "FacebookAI/roberta-base": str(folder / "tiny-roberta")}
    rng = np.random.default_rng(1)
    for i in range(8):
        ids = rng.integers(3, 120, (1, 128)).astype(np.int64)
        ids[0, 0], ids[0, 1 + 12 * i:] = 1, 2       # sentences of different lengths
        np.save(str(folder / "s{}.npy".format(i)), ids)
    (folder / "dataset.txt").write_text("".join("s{}.npy\n".format(i) for i in range(8)))
    return names


def _tiny_tokenizer(folder):
    """A word-piece tokenizer of the tiny encoder's vocabulary (the words of
    the README's sentences, under its 120 ids) saved into ``folder``."""
    from transformers import BertTokenizerFast

    words = sorted({w for line in _block('"bert.onnx", opset_version=12')[1].split("sentences = [", 1)[1]
                    .split("]", 1)[0].split('"')[1::2] for w in line.split()})
    vocab = folder / "vocab.txt"
    vocab.write_text("".join(t + "\n" for t in ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + words))
    BertTokenizerFast(vocab_file=str(vocab), do_lower_case=True).save_pretrained(str(folder))


def _advisor_figure(folder, namespace):
    """The advisor's recipe ends with its figure beside the float model."""
    cosine = namespace["cosine"]
    assert np.isfinite(cosine) and cosine > 0.9, cosine


def _strays_kept_in_float16(folder, namespace):
    """What the hand-named recipe is for: it names tensors that stray, and
    the second step keeps each of them in float16 (a conversion into float16
    that it names leaves the table with the conversion, its producer being
    float16 now)."""
    listed = namespace["listed"]
    assert listed, "the analysis found no tensor under the bound: the recipe names nothing"
    table = namespace["q2"].qelv_base.quantizer.quant_tab
    kept = {n: table[n].get("dtype") for n in listed if n in table}
    assert kept and set(kept.values()) == {"float16"}, kept


def _roberta_builds_and_runs(folder, namespace):
    """What the export is for: its position-id nodes fold, the float build
    takes it and its host run gives ONNX Runtime's outputs."""
    from qelv.api.frontend import QELV

    ids = np.load(str(folder / "s0.npy"))
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx("roberta.onnx") == 0
        assert q.build(do_quantization=False) == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([ids])[0].reshape(-1)
    finally:
        q.release()
    want = ort_session(str(folder / "roberta.onnx")).run(
        None, {"input_ids": ids})[0].reshape(-1)
    assert float(got @ want / np.linalg.norm(got) / np.linalg.norm(want)) > 0.999


# The recipes: (case, stand-ins, [steps], files the recipe leaves). A step is
# a marker that one README block holds (the block then runs), or a function
# of the folder and the blocks' namespace (stand-ins made between blocks,
# checks of what the blocks made).
RECIPES = [
    ("using it", _image_model, ['"load_onnx")   # optionally cut'], ["model.qelv"]),
    ("when the int8 model strays", _image_model, ['q2.export_qelv("model_hybrid.qelv")'],
     ["analysis/error_analysis.txt", "hybrid/model.quantization.cfg", "model_hybrid.qelv"]),
    ("quantising a transformer", _tiny_encoders,
     ['"minilm.onnx", opset_version=12', 'q2.export_qelv("minilm.qelv")', _advisor_figure, '"bert.onnx", opset_version=12',
      'q2.hybrid_quantization_step2("hybrid/bert.model"', _strays_kept_in_float16],
     ["minilm.onnx", "minilm.qelv", "hybrid/minilm.quantization.cfg", "hybrid/bert.quantization.cfg"]),
    ("position ids as buffers", _tiny_encoders, ['"roberta.onnx", opset_version=12', _roberta_builds_and_runs],
     ["roberta.onnx"]),
]

# The block of loader calls: one call a framework, each run on its own in a
# folder that holds a small model of that framework under the names the
# call gives.
LOADERS = 'q.load_tensorflow("frozen.pb"'


def _frozen_pb(folder):
    """frozen.pb: a TensorFlow graph of input "x" [1, 224, 224, 3] and
    output "prob"."""
    tf = pytest.importorskip("tensorflow")
    g = tf.Graph()
    with g.as_default():
        rng = np.random.default_rng(2)
        x = tf.compat.v1.placeholder(tf.float32, (1, 224, 224, 3), name="x")
        c = tf.nn.relu(tf.nn.conv2d(x, tf.constant(rng.standard_normal((3, 3, 3, 4)).astype(np.float32)), 4, "SAME"))
        logits = tf.matmul(tf.reduce_mean(c, axis=[1, 2]), tf.constant(rng.standard_normal((4, 5)).astype(np.float32)))
        tf.nn.softmax(logits, name="prob")
    (folder / "frozen.pb").write_bytes(g.as_graph_def().SerializeToString())


def _tflite(folder):
    tf = pytest.importorskip("tensorflow")
    rng = np.random.default_rng(3)
    w = tf.constant(rng.standard_normal((3, 3, 3, 4)).astype(np.float32))
    fn = tf.function(lambda x: tf.reduce_mean(tf.nn.relu(tf.nn.conv2d(x, w, 2, "SAME")), axis=[1, 2]))
    spec = fn.get_concrete_function(tf.TensorSpec((1, 32, 32, 3), tf.float32, name="x"))
    (folder / "model.tflite").write_bytes(tf.lite.TFLiteConverter.from_concrete_functions([spec], fn).convert())


def _torchscript(folder):
    import torch

    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, stride=4, padding=1), torch.nn.ReLU(),
                              torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(4, 5)).eval()
    torch.jit.trace(net, torch.zeros(1, 3, 224, 224)).save(str(folder / "model.pt"))


def _caffe(folder):
    from caffe_support import L, write_model

    prototxt, caffemodel, _ = write_model(folder, {"data": (1, 3, 32, 32)}, L(
        "conv", "Convolution", ["data"], None, "convolution_param { num_output: 4 kernel_size: 3 pad: 1 }")
        + L("relu", "ReLU", ["conv"]), {"conv": [[4, 3, 3, 3], [4]]})
    os.replace(prototxt, str(folder / "model.prototxt"))
    os.replace(caffemodel, str(folder / "model.caffemodel"))


def _darknet(folder):
    from test_framework_loaders import _darknet_files

    cfg, weights = _darknet_files(folder)
    os.replace(cfg, str(folder / "yolo.cfg"))
    os.replace(weights, str(folder / "yolo.weights"))


def _mxnet(folder):
    import subprocess

    from test_framework_loaders import _GLUON_CNN, _mxnet_python

    py = _mxnet_python()
    if py is None:
        pytest.skip("the MXNet side environment is not set up")
    (folder / "make.py").write_text(_GLUON_CNN)
    subprocess.run([py, "-I", "make.py", "model"], check=True, capture_output=True, cwd=str(folder), timeout=300)


LOADER_CASES = [("load_tensorflow", _frozen_pb), ("load_tflite", _tflite), ("load_pytorch", _torchscript),
                ("load_caffe", _caffe), ("load_darknet", _darknet), ("load_mxnet", _mxnet)]


class _Refused(AssertionError):
    pass


def _checked_session(real, where, log):
    """The session class that a block gets for ``QELV``: every call that
    returns -1 or None (a failed step) raises, naming the README line."""

    class Checked:
        def __init__(self, *args, **kwargs):
            self._q = real(*args, **kwargs)

        def __getattr__(self, name):
            attr = getattr(self._q, name)
            if not callable(attr) or name == "release":
                return attr

            def call(*args, **kwargs):
                result = attr(*args, **kwargs)
                if result is None or (isinstance(result, int) and not isinstance(result, bool) and result != 0):
                    errors = [_ANSI.sub("", m) for lv, m in log.records if lv >= logging.ERROR]
                    raise _Refused("README block of line {}: {}() returned {}; errors logged: {}".format(
                        where[0], name, result, errors[-8:]))
                return result
            return call

    return Checked


def _run_block(start, code, names, namespace):
    for hub, local in names.items():
        code = code.replace('"{}"'.format(hub), repr(local))
    namespace["__where"][0] = start
    exec(compile(code, "{}:{}".format(README, start), "exec"), namespace)


@pytest.mark.parametrize("make, steps, products", [r[1:] for r in RECIPES], ids=[r[0] for r in RECIPES])
def test_readme_recipe_runs_as_written(tmp_path, monkeypatch, log, make, steps, products):
    import qelv.api.frontend as frontend

    monkeypatch.chdir(tmp_path)
    names = make(tmp_path) or {}
    where = [0]
    monkeypatch.setattr(frontend, "QELV", _checked_session(frontend.QELV, where, log))
    namespace = {"__name__": "__readme__", "__where": where}
    for step in steps:
        if callable(step):
            step(tmp_path, namespace)
        else:
            _run_block(*_block(step), names, namespace)
    for product in products:
        assert (tmp_path / product).is_file(), product


def test_every_readme_block_is_run_or_accounted_for():
    """A new block joins a recipe above."""
    markers = [s for r in RECIPES for s in r[2] if isinstance(s, str)] + [LOADERS]
    for start, code in readme_blocks():
        held = [m for m in markers if m in code]
        assert held, "README block of line {} is run by no recipe".format(start)
    # The block of loaders runs a statement at a time: each is one of the
    # calls that a loader case runs, checked.
    start, code = _block(LOADERS)
    calls = tuple("check(q.{}(".format(loader) for loader, _ in LOADER_CASES)
    for number, statement in _statements(start, code):
        assert statement.startswith(calls), "README line {} is run by no loader case".format(number)


@pytest.mark.parametrize("loader, make", LOADER_CASES, ids=[c[0] for c in LOADER_CASES])
def test_readme_loader_call_runs_as_written(tmp_path, monkeypatch, log, loader, make):
    import qelv.api.frontend as frontend

    monkeypatch.chdir(tmp_path)
    make(tmp_path)
    start, code = _block(LOADERS)
    lines = [(n, c) for n, c in _statements(start, code) if c.startswith("check(q.{}(".format(loader))]
    assert len(lines) == 1, lines
    where = [start]
    monkeypatch.setattr(frontend, "QELV", _checked_session(frontend.QELV, where, log))
    namespace = {"__name__": "__readme__", "__where": where}
    _run_block(start, _loader_session(), {}, namespace)
    _run_block(lines[0][0], lines[0][1] + "\n", {}, namespace)
    assert namespace["q"].qelv_base.ir is not None


def _statements(start, code):
    """(README line, source) of each statement of the block ``code`` that
    begins on README line ``start``."""
    lines = code.splitlines()
    return [(start + node.lineno - 1, "\n".join(lines[node.lineno - 1:node.end_lineno]))
            for node in ast.parse(code).body]


def _loader_session():
    """The session that the block of loaders goes on with: the one of
    "Using it", configured, with its ``check``."""
    start, code = _block('"load_onnx")   # optionally cut')
    check = next(c for _, c in _statements(start, code) if c.startswith("def check("))
    return 'from qelv import QELV\n' + check + '\nq = QELV()\ncheck(q.config(target_platform="zq1530"), "config")\n'


def _scripts_without_inputs():
    """(name, script, the call that must fail) of every README block, and of
    every call of the block of loaders, as a user copies them; the hub names
    become folders that do not exist, and the call is None for a block that
    calls no step of the toolkit (its own library raises)."""
    cases = []
    for start, code in readme_blocks():
        if LOADERS in code:
            for number, statement in _statements(start, code):
                call = re.match(r"check\(q\.(\w+)\(", statement).group(1)
                cases.append(("line {} ({})".format(number, call), _loader_session() + statement + "\n", call))
            continue
        code = re.sub(r'from_pretrained\("[^"]+"', 'from_pretrained("no-such-model"', code)
        cases.append(("line {}".format(start), code, "load_onnx" if "check(q.load_onnx(" in code else None))
    return cases


@pytest.mark.parametrize("script, call", [c[1:] for c in _scripts_without_inputs()],
                         ids=[c[0] for c in _scripts_without_inputs()])
def test_a_readme_block_without_its_inputs_fails_naming_the_call(tmp_path, script, call):
    (tmp_path / "block.py").write_text(script)
    env = dict(os.environ, HF_HUB_OFFLINE="1", TRANSFORMERS_OFFLINE="1")
    res = subprocess.run([sys.executable, "block.py"], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                         timeout=600)
    assert res.returncode != 0, res.stdout + res.stderr
    if call is not None:
        assert res.stderr.splitlines()[-1] == "{} failed (the log above says why)".format(call), res.stderr


def test_the_logging_call_of_the_readme_runs_after_import_qelv(tmp_path):
    with open(README, encoding="utf-8") as f:
        call = re.search(r"`(qelv\.api\.qelv_log\.set_log_level_and_file_path)\(verbose, log_file\)`", f.read())
    assert call, "the README names no logging call"
    code = ("import qelv\n{}(True, 'run.log')\n"
            "from qelv.api.qelv_log import qelvLog\nqelvLog.i('said')\n").format(call.group(1))
    res = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    assert "said" in (tmp_path / "run.log").read_text()


@pytest.mark.parametrize("result, fails", [(None, True), (-1, True), (-2, True), (0, False), (1, False),
                                           ([0.9], False), ("made", False)])
def test_every_check_of_the_readme_ends_the_script_on_a_failed_step_alone(result, fails):
    # Each recipe's own check: a step that returns None or a negative
    # status ends the script naming the call; any other result is handed on.
    checks = {c for start, code in readme_blocks() for _, c in _statements(start, code) if c.startswith("def check(")}
    assert checks
    for source in checks:
        namespace = {}
        exec(source, namespace)
        if fails:
            with pytest.raises(SystemExit) as ended:
                namespace["check"](result, "build")
            assert str(ended.value) == "build failed (the log above says why)"
        else:
            assert namespace["check"](result, "build") is result
