"""The hybrid-quantisation file: its written form, exact read-back of every
value, safe replacement of an earlier file, and the loading of an edited file
into the table."""

import copy
import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from ruamel.yaml import YAML

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import quantizer as qz
from qelv.api.quantizer import Quantizer
from quant_support import graph_ir, inputs_meta, quant_param, small_cnn, write_dataset  # noqa: F401

EXAMPLE = """\
custom_quantize_layers: {}
quantize_parameters:
    input:
        qtype: asymmetric_quantized
        qmethod: layer
        dtype: int8
        min:
        -   -2.5
        max:
        -   3.5
        scale:
        -   0.0234375
        zero_point:
        -   -21
        ori_min:
        -   -2.5
        ori_max:
        -   3.5
"""


def _entry(qmethod="layer", **kw):
    e = {"name": "t", "dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": qmethod, "min": [-2.5],
         "max": [3.5], "scale": [0.0234375], "zero_point": [-21], "ori_min": [-2.5], "ori_max": [3.5],
         "narrow_range": False, "qmode": "x"}
    e.update(kw)
    return e


def test_written_form(tmp_path):
    q = Quantizer(None, {})
    q.quant_tab = {"input": _entry(), "w": _entry("channel")}
    cfg = q.save_hybrid_cfg(str(tmp_path / "m.quantization.cfg"))
    assert (tmp_path / "m.quantization.cfg").read_text(encoding="utf8") == EXAMPLE
    assert list(cfg["quantize_parameters"]["input"]) == list(qz._HYBRID_KEYS)
    q.quant_tab = {"w": _entry("channel"), "f": _entry("")}
    q.save_hybrid_cfg(str(tmp_path / "e.cfg"))
    assert (tmp_path / "e.cfg").read_text() == "custom_quantize_layers: {}\nquantize_parameters: {}\n"


def test_every_value_reads_back_exactly(tmp_path):
    q = Quantizer(None, {})
    odd = {"123": "1e3", "": "", "yes": "null", "a: b": " lead", "é": "x\ny"}
    q.quant_tab = {"vals": _entry(min=[6 / 255, 1e-05], max=[0.1, 1e+16], scale=[np.float32(2.0)],
                                 zero_point=[np.int64(-3)], ori_min=[-0.0], ori_max=[float("inf")]),
                   "n": _entry(qtype=None, dtype=np.str_("int16"))}
    for k, v in odd.items():
        q.quant_tab[k] = _entry(dtype=v)
    path = str(tmp_path / "v.cfg")
    q.save_hybrid_cfg(path)
    text = open(path, encoding="utf8").read()
    assert "-   1e-05\n" in text and "-   0.1\n" in text and "-   2.0\n" in text and "-   1e+16\n" in text
    assert "'123':" in text and "-   -3\n" in text
    back = YAML(typ="safe").load(text)["quantize_parameters"]
    assert list(back) == list(q.quant_tab)
    def plain(v):
        return [plain(x) for x in v] if isinstance(v, list) else (v.item() if isinstance(v, np.generic) else v)

    def kinds(v):
        return [type(x) for x in v] if isinstance(v, list) else type(v)

    for name, entry in q.quant_tab.items():
        for key in qz._HYBRID_KEYS:
            want = plain(entry[key])
            assert back[name][key] == want and kinds(back[name][key]) == kinds(want), (name, key)
    assert back["vals"]["min"][0].hex() == (6 / 255).hex() and back["n"]["qtype"] is None


def test_an_earlier_file_is_replaced_only_by_a_complete_one(tmp_path, qlog):
    path = tmp_path / "m.quantization.cfg"
    path.write_text("old\n")
    q = Quantizer(None, {})
    q.quant_tab = {"a": _entry(min=[object()])}
    with pytest.raises(Exception):
        q.save_hybrid_cfg(str(path))
    assert path.read_text() == "old\n" and os.listdir(tmp_path) == ["m.quantization.cfg"]
    assert qlog.has("The {} exists, rewrite it!".format(path), "WARNING")
    q.quant_tab = {"a": _entry()}
    q.save_hybrid_cfg(str(path))
    assert path.read_text().startswith("custom_quantize_layers: {}")


def test_a_proposal_needs_the_advisor(tmp_path, monkeypatch):
    q = Quantizer(None, {})
    q.quant_tab = {"a": _entry()}
    # An installation without the advisor (this one has it).
    monkeypatch.setitem(sys.modules, "qelv.api.mixed_precision_advisor", None)
    with pytest.raises(ValueError, match="needs 'mixed_precision_advisor.HybridProposal'"):
        q.save_hybrid_cfg(str(tmp_path / "p.cfg"), True, 3)
    assert not (tmp_path / "p.cfg").exists()


# --------------------------------------------------------------------------
# Loading an edited file
# --------------------------------------------------------------------------

@pytest.fixture
def calibrated(tmp_path):
    model = small_cnn()
    dataset, _ = write_dataset(tmp_path, (1, 8, 8, 3), 4)
    meta = inputs_meta(model, dataset)

    def make(alg="normal"):
        q = Quantizer(graph_ir(model), quant_param(meta, alg, qnbins=256))
        q.run(meta)
        return q
    return make


def _edit(path, edit):
    yaml = qz._yaml()
    with open(path, encoding="utf8") as f:
        doc = yaml.load(f)
    edit(doc)
    with open(path, "w", encoding="utf8") as f:
        yaml.dump(doc, f)


def test_an_edited_range_changes_the_table(tmp_path, calibrated, qlog):
    # The MaxPool output: the balancer copies its range up to the Relu output.
    q = calibrated()
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    before = dict(q.quant_tab["p1"])
    q.load_hybrid_cfg(path)
    assert "custom" not in q.quant_tab["p1"] and q.quant_tab["p1"]["scale"] == before["scale"]
    _edit(path, lambda doc: doc["quantize_parameters"]["p1"]["max"].__setitem__(0, 2.0))
    q.load_hybrid_cfg(path)
    entry = q.quant_tab["p1"]
    assert entry["max"] == [2.0] and entry["ori_max"] == before["ori_max"]
    assert q.quant_tab["r1"]["max"] == [2.0]
    assert entry["scale"][0] == pytest.approx(2.0 / 255) and entry["zero_point"] == [-128]
    assert entry["custom"] == {"min_from": [0.0], "max_from": before["max"], "min_to": [0.0], "max_to": [2.0]}
    assert qlog.has("The (min, max) of quantize_parameters['p1'] were changed:", "WARNING")
    assert qlog.has("quantized_algorithm is normal, skip re-quantization!", "INFO")


# Values that ruamel.yaml's round trip writes back with their last digit
# cut off (3.615950481616892e-05 as 3.615950481616891e-05).
LONG_EXPONENTS = {"min": [-1.259065538761206e-05], "scale": [3.615950481616892e-05],
                  "ori_min": [-1.049001184583176e-05], "ori_max": [7.839754289307166e-06]}


@pytest.mark.parametrize("edit, refusal", [
    (None, None),
    (lambda p: p["p1"]["max"].__setitem__(0, 2.0), None),
    (lambda p: p["c1"]["ori_min"].__setitem__(0, -1.0491e-05),
     "The quantize_parameters['c1']['ori_min'] is not allowed to be modified!"),
    (lambda p: p["c1"]["scale"].__setitem__(0, 3.6159e-05),
     "The quantize_parameters['c1']['scale'] is not allowed to be modified!"),
], ids=["unedited", "range edited", "ori_min edited", "scale edited"])
def test_a_file_that_a_yaml_tool_wrote_again_reads_as_written(tmp_path, calibrated, qlog, edit, refusal):
    """The user's YAML tool loads the file and dumps it again (ruamel.yaml's
    round trip, its defaults): the numbers it writes one digit short stand
    for the table's own; a real edit of one that may not change is refused."""
    q = calibrated()
    for name in ("c1", "p1"):
        q.quant_tab[name].update(copy.deepcopy(LONG_EXPONENTS))
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    yaml = YAML()
    with open(path, encoding="utf8") as f:
        doc = yaml.load(f)
    if edit is not None:
        edit(doc["quantize_parameters"])
    with open(path, "w", encoding="utf8") as f:
        yaml.dump(doc, f)
    text = open(path, encoding="utf8").read()
    assert "3.615950481616891e-05" in text or edit is not None
    before = copy.deepcopy(q.quant_tab)
    if refusal is not None:
        with pytest.raises(ValueError) as err:
            q.load_hybrid_cfg(path)
        assert str(err.value).startswith(refusal)
        return
    q.load_hybrid_cfg(path)
    edited = [name for name, entry in q.quant_tab.items() if "custom" in entry]
    assert edited == ([] if edit is None else ["p1"])
    for name in ("c1", "p1"):
        assert q.quant_tab[name]["ori_min"] == before[name]["ori_min"]
    assert not qlog.has("BUT IT IS INVALID!", "WARNING")


@pytest.mark.parametrize("lo, hi", [(0.5, 0.5), (-1.25, -1.25), (0.0, 0.0), (1.0, 1.0 + 2 ** -20)])
def test_a_range_of_one_value_is_no_range_with_its_min_above_its_max(tmp_path, calibrated, lo, hi):
    """The form check refuses min above max only: a range whose ends are
    equal (or one step apart) is applied as edited."""
    q = calibrated()
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)

    def edit(doc):
        entry = doc["quantize_parameters"]["p1"]
        entry["min"][0], entry["max"][0] = lo, hi
    _edit(path, edit)
    q.load_hybrid_cfg(path)
    custom = q.quant_tab["p1"]["custom"]
    assert (custom["min_to"], custom["max_to"]) == ([lo], [hi])


@pytest.mark.parametrize("edit, message", [
    (lambda p: p["r1"]["min"].__setitem__(0, -1.0), "Not support modify quantize_parameters when "
                                                    "config.quantized_algorithm = kl_divergence"),
    (lambda p: p["r1"].__setitem__("scale", [1.0]), "The quantize_parameters['r1']['scale'] is not allowed to be "
                                                    "modified!"),
    (lambda p: p["r1"].__setitem__("bias", 1), "The quantize_parameters['r1']['bias'] is invalid!"),
    (lambda p: p["r1"].__setitem__("dtype", "int16"), "The quantize_parameters['r1']['dtype'] is not allowed to be "
                                                      "modified! It is 'int8'; set a layer's dtype in "
                                                      "custom_quantize_layers"),
    (lambda p: p.__setitem__("nothing", {"min": [0.0], "max": [1.0]}), "The quantize_parameters['nothing'] is "
                                                                        "invalid!"),
])
def test_refused_edits(tmp_path, calibrated, edit, message):
    q = calibrated("kl_divergence")
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    q.load_hybrid_cfg(path)
    _edit(path, lambda doc: edit(doc["quantize_parameters"]))
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(path)
    # A refusal that the file's lines place names the line after the message.
    assert str(err.value) == message or str(err.value).startswith(message + " ")


def test_loading_with_other_algorithms(tmp_path, calibrated, qlog):
    q = calibrated()
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    (tmp_path / "dup.cfg").write_text(open(path).read().replace("quantize_parameters:",
                                                                "custom_quantize_layers: {}\nquantize_parameters:"))
    with pytest.raises(Exception, match="duplicate key"):
        q.load_hybrid_cfg(str(tmp_path / "dup.cfg"))
    q.param["qalgorithm"] = "percentile"
    with pytest.raises(ValueError, match="Unsupport quantized_algorithm percentile"):
        q.load_hybrid_cfg(path)
    if importlib.util.find_spec("qelv.api.error_tuner") is None:
        q.param["qalgorithm"] = "mmse"
        with pytest.raises(ValueError, match="MMSE search .* not available"):
            q.load_hybrid_cfg(path)
        assert qlog.has("quantized_algorithm is mmse, start re-quantization ...", "INFO")


@pytest.mark.parametrize("target, dtype, message", [
    ("lite", "tfloat32", "'tfloat32' not supported in custom_quantize_layers (supported: int8, int16, float16, "
                         "bfloat16), did you mean 'float16'? (line 2 of "),
    ("lite", "bfloat16", None),
    ("v2", "tfloat32", None),
    ("v2", "float32", "'float32' not supported in custom_quantize_layers (supported: int8, int16, float16, "
                      "bfloat16, tfloat32), did you mean 'tfloat32'? (line 2 of "),
])
def test_a_layer_dtype_is_one_its_target_takes(tmp_path, calibrated, target, dtype, message):
    q = calibrated()
    q.ir.npu_target = target
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    _edit(path, lambda d: d["custom_quantize_layers"].__setitem__("r1", dtype))
    if message is None:
        q.load_hybrid_cfg(path)
        assert q.quant_tab["r1"]["dtype"] == dtype
        return
    before = copy.deepcopy(q.quant_tab)
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(path)
    assert str(err.value).startswith(message), str(err.value)
    assert q.quant_tab == before


@pytest.mark.parametrize("edit, message", [
    (lambda d: d["quantize_parameters"]["r1"].__setitem__("max", 2.0),
     r"The quantize_parameters\['r1'\]\['max'\] must be a list of numbers, such as \[2.5\], got 2.0!"),
    (lambda d: d["quantize_parameters"]["r1"].__setitem__("min", []),
     r"\['r1'\]\['min'\] must be a list of numbers, such as \[-1.5\], got \[\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["max"].__setitem__(0, "abc"), r"got \['abc'\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["max"].__setitem__(0, True), r"got \[True\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["max"].__setitem__(0, -1.0),
     r"The quantize_parameters\['r1'\] range \(0.0, -1.0\) has its min above its max!"),
    (lambda d: d["quantize_parameters"].__setitem__("r1", [0.0, 1.0]), r"\['r1'\] must be a mapping"),
    (lambda d: d.pop("quantize_parameters"), "must map 'custom_quantize_layers' and 'quantize_parameters'"),
    (lambda d: d.__setitem__("custom_quantize_layers", ["r1"]), "custom_quantize_layers must map tensor names"),
    ("", "must map 'custom_quantize_layers' and 'quantize_parameters'"),
    ("quantize_parameters: [\n", "is not valid YAML"),
    (None, "can not be read"),
    # An edited range emptied, or made infinite or NaN: no number to take.
    (lambda d: d["quantize_parameters"]["r1"].__setitem__("max", None),
     r"The quantize_parameters\['r1'\]\['max'\] must be a list of finite numbers, such as \[2.5\], got None!"),
    (lambda d: d["quantize_parameters"]["r1"]["max"].__setitem__(0, float("inf")),
     r"\['r1'\]\['max'\] must be a list of finite numbers, such as \[2.5\], got \[inf\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["min"].__setitem__(0, float("nan")),
     r"\['r1'\]\['min'\] must be a list of finite numbers, such as \[-1.5\], got \[nan\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["max"].__setitem__(0, 10 ** 400),
     r"\['r1'\]\['max'\] must be a list of finite numbers, such as \[2.5\], got \[<an integer of 1329 bits>\]!"),
    (lambda d: d["quantize_parameters"]["r1"]["min"].__setitem__(0, -10 ** 400),
     r"\['r1'\]\['min'\] must be a list of finite numbers, such as \[-1.5\], got \[<an integer of 1329 bits>\]!"),
    # A layer named by a model input or a constant, beside a range edit.
    (lambda d: (d["quantize_parameters"]["r1"]["max"].__setitem__(0, 9.0),
                d["custom_quantize_layers"].__setitem__("x", "float16")),
     r"Invalid operands name 'x' in custom_quantize_layers! It is a model input or constant, not the output of a "
     r"layer \(line 2 of "),
    (b"custom_quantize_layers: {}\nquantize_parameters:\n    r\xe9: {}\n",
     r"is not UTF-8 text: its byte 53 \(0xe9\) is invalid continuation byte!"),
])
def test_a_malformed_file_is_refused_before_anything_changes(tmp_path, calibrated, edit, message):
    q = calibrated()
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    if edit is None:
        path = str(tmp_path / "missing.quantization.cfg")
    elif isinstance(edit, str):
        (tmp_path / "m.quantization.cfg").write_text(edit)
    elif isinstance(edit, bytes):
        (tmp_path / "m.quantization.cfg").write_bytes(edit)
    else:
        _edit(path, edit)
    before = copy.deepcopy(q.quant_tab)
    with pytest.raises(ValueError, match=message):
        q.load_hybrid_cfg(path)
    assert q.quant_tab == before


# --------------------------------------------------------------------------
# Bounds: the file's size, anchors and aliases, the values a message shows
# --------------------------------------------------------------------------

def _refusal_of(tmp_path, text):
    """(the file's path, the refusal) of ``text`` as the hybrid-quantisation
    file of a table of the one entry of ``EXAMPLE``."""
    q = Quantizer(None, {"qalgorithm": "normal"})
    q.quant_tab = {"input": _entry()}
    path = tmp_path / "m.quantization.cfg"
    path.write_text(text)
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(str(path))
    return path, str(err.value)


@pytest.mark.parametrize("extra, refused", [(0, False), (1, True)], ids=["at the bound", "one byte over"])
def test_the_file_is_bounded_by_the_table_before_it_is_parsed(tmp_path, calibrated, extra, refused):
    q = calibrated()
    path = tmp_path / "m.quantization.cfg"
    q.save_hybrid_cfg(str(path))
    text = path.read_bytes()
    entries = len(q.quant_tab)
    bound = qz.HYBRID_CFG_BYTES[0] + entries * qz.HYBRID_CFG_BYTES[1]
    # A comment that the user added makes the file just as large.
    pad = bound + extra - len(text) - 2
    path.write_bytes(text + b"#" + b" " * pad + b"\n")
    assert path.stat().st_size == bound + extra
    before = copy.deepcopy(q.quant_tab)
    if not refused:
        q.load_hybrid_cfg(str(path))
        return
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(str(path))
    assert str(err.value) == (
        "The hybrid-quantisation file '{}' holds more than {} bytes, the most taken for a table of {} entries "
        "(256 KiB and 2 KiB for each entry; quantizer.HYBRID_CFG_BYTES sets the bound)!".format(path, bound, entries))
    assert q.quant_tab == before


@pytest.mark.parametrize("old, new, message", [
    # An anchor on the range and its alias further down.
    ("max:\n        -   3.5\n", "max: &top\n        -   3.5\n", "holds the YAML anchor '&top' at line 9"),
    ("ori_max:\n        -   3.5\n", "ori_max: *top\n", "holds the YAML alias '*top' at line 17"),
    # A merge key takes its mapping through an alias.
    ("    input:\n", "    base: &b {qtype: asymmetric_quantized}\n    input:\n        <<: *b\n",
     "holds the YAML anchor '&b' at line 3"),
    ("quantize_parameters:\n", "quantize_parameters: &all\n", "holds the YAML anchor '&all' at line 2"),
], ids=["anchor", "alias without its anchor", "merge key", "anchor on a section"])
def test_anchors_and_aliases_are_refused_naming_the_line(tmp_path, old, new, message):
    path, refusal = _refusal_of(tmp_path, EXAMPLE.replace(old, new, 1))
    assert refusal == "The hybrid-quantisation file '{}' {}: anchors and aliases are not taken (the first " \
                             "hybrid-quantisation step writes none); write each value out in full!".format(
                                 path, message)


@pytest.mark.parametrize("block, depth, message", [
    # The entry's keys stand 3 levels deep: its range's brackets add to them.
    (False, qz.MAX_HYBRID_CFG_NESTING - 3, r"\['input'\]\['min'\] must be a list of numbers, such as \[-1.5\], "
                                           r"got \[\[\["),
    (False, qz.MAX_HYBRID_CFG_NESTING - 2, r"nests its mappings and lists more than 32 levels deep at line 7 \(the "
                                           r"first hybrid-quantisation step writes 3\)!$"),
    (False, 100000, r"nests its mappings and lists more than 32 levels deep at line 7"),
    # Lists nested by indentation ("- - - -2.5") count alike: 2,000 of them
    # exhausted the reader's recursion.
    (True, qz.MAX_HYBRID_CFG_NESTING - 2, r"\['input'\]\['min'\] must be a list of numbers, such as \[-1.5\], "
                                          r"got \[\[\["),
    (True, qz.MAX_HYBRID_CFG_NESTING - 1, r"nests its mappings and lists more than 32 levels deep at line 8 \(the "
                                          r"first hybrid-quantisation step writes 3\)!$"),
    (True, 2000, r"nests its mappings and lists more than 32 levels deep at line 8"),
], ids=["flow, taken", "flow, one over", "flow, 100000", "block, taken", "block, one over", "block, 2000"])
def test_deep_nests_are_refused_before_they_are_built(tmp_path, block, depth, message):
    nest = "min:\n        {}-2.5\n".format("- " * depth) if block else \
        "min: {}-2.5{}\n".format("[" * depth, "]" * depth)
    assert re.search(message, _refusal_of(tmp_path, EXAMPLE.replace("min:\n        -   -2.5\n", nest, 1))[1])


def test_lists_that_entries_share_are_written_out_in_full(tmp_path, calibrated):
    """The reader refuses anchors and aliases, so the writer writes none,
    even for a table whose entries share their lists."""
    q = calibrated()
    tab = q.quant_tab
    tab["p1"]["ori_min"] = tab["p1"]["min"]
    tab["r1"]["max"] = tab["p1"]["max"]
    path = tmp_path / "m.quantization.cfg"
    q.save_hybrid_cfg(str(path))
    text = path.read_text()
    assert "&" not in text and "*" not in text
    q.load_hybrid_cfg(str(path))


@pytest.mark.parametrize("old, new, message", [
    ("max:\n        -   3.5\n", "max: [{}]\n".format(", ".join(["text"] * 5000)),
     r"^The quantize_parameters\['input'\]\['max'\] must be a list of numbers, such as \[2.5\], got \['text', "
     r"'text', .{200,300}\.\.\. \(a list of 5000 items\)!$"),
    ("custom_quantize_layers: {}\n", "custom_quantize_layers: [{}]\n".format(", ".join(["x"] * 5000)),
     r"^The custom_quantize_layers must map tensor names to dtypes, got \['x', .{250,300}\.\.\. \(a list of 5000 "
     r"items\)!$"),
    # Keys past YAML's 1024 characters of a plain key, written as explicit keys.
    ("    input:\n", "    ? {}\n    : [1]\n    input:\n".format("n" * 100000),
     r"^The quantize_parameters\['n{300}\.\.\. \(a text of 100000 characters\)'\] must be a mapping of its "
     r"parameters, got \[1\]!$"),
    ("    input:\n", "    ? {}\n    : {{min: [1.0], max: [2.0]}}\n    input:\n".format("n" * 100000),
     r"^The quantize_parameters\['n{300}\.\.\. \(a text of 100000 characters\)'\] is invalid! It is no quantised "
     r"tensor of this model \(line 3 of "),
], ids=["range of texts", "layers as a list", "long name of a list", "long name of no tensor"])
def test_a_message_shows_a_large_value_cut(tmp_path, old, new, message):
    assert re.search(message, _refusal_of(tmp_path, EXAMPLE.replace(old, new, 1))[1])


@pytest.mark.parametrize("old, new, shown_as", [
    ("    input:\n", '    "\\e[2J\\e[31minput": {min: [1.0], max: [2.0]}\n    input:\n', r"'\x1b[2J\x1b[31minput'"),
    ("    input:\n", '    "in\\nE forged": [1]\n    input:\n', r"'in\nE forged'"),
    ("custom_quantize_layers: {}\n", 'custom_quantize_layers: {"in\\u2028put": int16}\n', r"'in\u2028put'"),
    ("custom_quantize_layers: {}\n", 'custom_quantize_layers: {input: "\\e[8mint16"}\n', r"'\x1b[8mint16'"),
], ids=["terminal escapes in a tensor name", "newline in a tensor name", "line separator in a layer name",
        "terminal escape in a dtype"])
def test_a_message_shows_a_name_of_the_file_escaped(tmp_path, old, new, shown_as):
    refusal = _refusal_of(tmp_path, EXAMPLE.replace(old, new, 1))[1]
    assert shown_as in refusal and refusal.isprintable(), refusal


# Reads the hybrid-quantisation file argv[2] of a table of one entry (or,
# for "shown", shows a list that holds 10^10 leaves through shared lists)
# with its address space bounded to 512 MiB beyond what its imports took.
_BOUNDED = """
import resource, sys
from qelv.api.quantizer import Quantizer
size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20),) * 2)
if sys.argv[1] == "shown":
    from qelv.api.qelv_log import shown
    value = [1.0]
    for _ in range(10):
        value = [value] * 10
    print("shown", shown(value))
    sys.exit(0)
q = Quantizer(None, {"qalgorithm": "normal"})
q.quant_tab = {"input": dict(qtype="asymmetric_quantized", qmethod="layer", dtype="int8", min=[-2.5], max=[3.5],
                             scale=[0.0234375], zero_point=[-21], ori_min=[-2.5], ori_max=[3.5])}
try:
    q.load_hybrid_cfg(sys.argv[2])
except ValueError as err:
    print("refused", err)
"""


def _alias_bomb(levels=9, width=10):
    """A ``min`` whose last item holds width^levels leaves in a few KB."""
    items = ["&a0 [{}]".format(", ".join(["-2.5"] * width))]
    items += ["&a{} [{}]".format(k, ", ".join(["*a{}".format(k - 1)] * width)) for k in range(1, levels + 1)]
    return "min: [{}]\n".format(", ".join(items))


@pytest.mark.parametrize("text, out", [
    (EXAMPLE.replace("min:\n        -   -2.5\n", _alias_bomb(), 1),
     "refused The hybrid-quantisation file '{path}' holds the YAML anchor '&a0' at line 7"),
    (EXAMPLE.replace("-   -2.5\n", "".join("        -   {}\n".format(-2.5 - k * 1e-6) for k in range(10 ** 6))[8:], 1),
     "refused The hybrid-quantisation file '{path}' holds more than 264192 bytes"),
    (None, "shown [[[[[[[[[[[1.0], [1.0], [1.0]"),
], ids=["alias bomb", "a million numbers", "shared lists shown"])
def test_hostile_files_are_refused_within_bounded_time_and_memory(tmp_path, text, out):
    path = tmp_path / "bomb.quantization.cfg"
    if text is not None:
        path.write_text(text)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = subprocess.run([sys.executable, "-c", _BOUNDED, "shown" if text is None else "cfg", str(path)],
                         capture_output=True, text=True, timeout=120, cwd=str(tmp_path),
                         env=dict(os.environ, PYTHONPATH=root))
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith(out.format(path=path)), run.stdout[:2000]
    assert len(run.stdout) < 1000



@pytest.mark.parametrize("name, edit, why", [
    ("p1", lambda e: e["max"].__setitem__(0, 2.0), None),
    ("c1", lambda e: e["max"].__setitem__(0, 2.0),
     r"the balancing of the parameters gives it back the range \(0\.0, 4\.06\d*\), which it shares with "
     r"'r1', 'p1' through the operators between them"),
    ("r1", lambda e: e["min"].__setitem__(0, -1.0),
     r"the balancing of the parameters gives it back the range \(0\.0, 4\.06\d*\), which it shares with "
     r"'c1', 'p1' through the operators between them"),
    ("p1", lambda e: e["max"].append(9.0),
     r"only the first value of its min and of its max is taken, and the file changes neither \(it changes other "
     r"values of the lists, or their length\)"),
], ids=["kept", "dropped by the balancer", "dropped min", "only a second value"])
def test_a_range_edit_the_model_would_not_have_is_refused(tmp_path, calibrated, qlog, name, edit, why):
    """A range edit that the balancing gives back (a tensor that shares its
    range with its neighbours) or that changes nothing that is taken is
    refused naming the tensor, its line in the file and why, not reported
    as done with the range it had; an edit that the model keeps passes."""
    q = calibrated()
    path = str(tmp_path / "m.quantization.cfg")
    q.save_hybrid_cfg(path)
    _edit(path, lambda doc: edit(doc["quantize_parameters"][name]))
    line = next(i for i, text in enumerate(open(path, encoding="utf8"), 1) if text.strip() == name + ":")
    if why is None:
        q.load_hybrid_cfg(path)
        assert q.quant_tab[name]["max"] == [2.0] and not qlog.has("BUT IT IS INVALID!", "WARNING")
        return
    with pytest.raises(ValueError) as err:
        q.load_hybrid_cfg(path)
    assert re.search(r"^The hybrid-quantisation file '{}' asks for ranges that the model would not have: the range "
                     r"edit of quantize_parameters\['{}'\] \(line {} of {}\) is not kept: {}; edit the range of "
                     r"the tensors it shares too, or leave it as it was!$".format(
                         re.escape(path), name, line, re.escape(path), why), str(err.value)), str(err.value)
