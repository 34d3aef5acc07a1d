"""The README's figures and lists that the code can tell, checked against
the code: the spans of the float16 look-up tables, the package's layers,
the folders of the tree, the defaults of accuracy_analysis and what a float
build keeps of a Gather's table."""
import inspect
import os
import re
import subprocess

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from conftest import load_libqelvc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as _f:
    README = _f.read()
# Words as the README wraps them: one blank between any two.
FLAT = re.sub(r"\s+", " ", README)


def _section(title):
    start = README.index("\n## {}\n".format(title))
    end = README.find("\n## ", start + 1)
    return README[start:end if end >= 0 else None]


@pytest.mark.parametrize("kind, name", [("gelu", "GELU"), ("swish", "Swish"), ("mish", "Mish"),
                                        ("softplus", "Softplus")])
def test_the_spans_of_the_look_up_tables_are_the_tables(kind, name):
    lib = load_libqelvc()
    if lib is None:
        pytest.skip("libqelvc is not built")
    table = lib._emit.lut(kind)
    said = re.findall(r"\b{}'s spans (-?[0-9.]+) to (-?[0-9.]+)".format(name), FLAT)
    assert said, "the README gives no span of {}'s table".format(name)
    assert [(float(a), float(b)) for a, b in said] == [(round(table["rangeMin"], 2), round(table["rangeMax"], 2))]


def test_the_layers_of_the_package_are_those_of_its_table():
    from qelv import layers

    text = re.sub(r"\s+", " ", _section("Layout"))
    items = re.findall(r" ([0-9]+)\. ([A-Za-z ]+?): (.*?)(?= [0-9]+\. [A-Za-z ]+?:|- `compiler/`)", text)
    assert [(int(n), title) for n, title, _ in items][:len(layers.LAYERS)] == [
        (i + 1, title) for i, (title, _) in enumerate(layers.LAYERS)]
    missing = [(title, module) for (title, modules), (_, _, words) in zip(layers.LAYERS, items)
               for module in modules if module.startswith("qelv.api.")
               and "`{}`".format(module.rsplit(".", 1)[1]) not in words]
    assert not missing, missing


def test_the_layout_names_every_folder_of_the_tree():
    try:
        tracked = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("not a git checkout")
    folders = sorted({p.split("/", 1)[0] for p in tracked.splitlines() if "/" in p and not p.startswith(".")})
    layout = _section("Layout")
    assert [f for f in folders if "`{}/".format(f) not in layout] == []


def test_the_defaults_of_accuracy_analysis_are_as_the_readme_says():
    from qelv.api.qelv_base import QELVBase

    params = inspect.signature(QELVBase.accuracy_analysis).parameters
    empty = inspect.Parameter.empty
    assert "`output_dir` and `target` have no default" in FLAT
    assert (params["output_dir"].default, params["target"].default) == (empty, empty)
    assert "`device_id` (the board's serial) is needed only with a board target; it defaults to None" in FLAT
    assert params["device_id"].default is None


def test_a_float_build_keeps_the_table_of_a_gather_in_float32(tmp_path, monkeypatch):
    """A Gather of a 1 MB float32 table (a token embedding), built as a
    float model: the file holds the table as the README says."""
    if load_libqelvc() is None:
        pytest.skip("libqelvc is not built")
    from qelv import QELV

    monkeypatch.chdir(tmp_path)
    said = re.search(r"keeps in (float16|float32) as the model gives it \(a 1 MB table makes a file of a little "
                     r"over 1 MB\)", FLAT)
    assert said, "the README says nothing of a Gather's table in a float build"
    table = np.random.default_rng(0).standard_normal((4000, 64)).astype(np.float32)
    graph = h.make_graph([h.make_node("Gather", ["table", "ids"], ["e"], axis=0), h.make_node("Relu", ["e"], ["y"])],
                         "embedding", [h.make_tensor_value_info("ids", T.INT64, [1, 8])],
                         [h.make_tensor_value_info("y", T.FLOAT, [1, 8, 64])], [numpy_helper.from_array(table, "table")])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.save(model, "embedding.onnx")
    q = QELV()
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx("embedding.onnx") == 0
        assert q.build(do_quantization=False) == 0
        assert q.export_qelv("embedding.qelv") == 0
    finally:
        q.release()
    size = os.path.getsize("embedding.qelv")
    kept = np.float32 if said.group(1) == "float32" else np.float16
    assert table.size * np.dtype(kept).itemsize <= size < table.size * np.dtype(kept).itemsize * 1.1, size
