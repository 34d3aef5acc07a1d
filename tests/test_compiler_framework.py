"""Cross-checks of the compiler framework (libqelvc._framework) against
Python's json, base64 and os.path, and the fatal-error status of the module."""
import base64
import ctypes
import json
import os
import random
import sys

import pytest

from qelv.api import __file__ as _api_file

LIB_DIR = os.path.join(os.path.dirname(_api_file), "lib", "linux-x86_64", "cp311")


@pytest.fixture(scope="module")
def fw():
    if not os.path.exists(os.path.join(LIB_DIR, "libqelvc.so")):
        pytest.skip("libqelvc is not built")
    sys.path.insert(0, LIB_DIR)
    try:
        import libqelvc
    finally:
        sys.path.remove(LIB_DIR)
    return libqelvc._framework


def _random_doc(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 5)
    if kind == 0:
        return rng.randint(-2**31, 2**31 - 1)
    if kind == 1:
        return rng.choice([0.5, -1.25, 3.0e10, 1e-3, 123.456])
    if kind == 2:
        return rng.choice([True, False])
    if kind == 3:
        return "".join(rng.choice('ab"\\\n\t/é€ x') for _ in range(rng.randrange(6)))
    if kind == 4:
        return None
    if kind == 5:
        return [_random_doc(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{rng.randrange(50)}": _random_doc(rng, depth + 1) for _ in range(rng.randrange(4))}


def test_json_reader_matches_python_json(fw):
    rng = random.Random(5)
    for _ in range(300):
        doc = _random_doc(rng)
        for text in (json.dumps(doc), json.dumps(doc, ensure_ascii=False, indent=2)):
            ok, value, printed = fw.parse_json(text)
            assert ok, text
            assert value == doc, text
            if isinstance(doc, (dict, list)):
                # The printed form (strings escaped) is JSON again, with the same texts.
                assert _strings(json.loads(printed)) == _strings(doc)


@pytest.mark.parametrize("text", [
    '{"a": [1, -0, 2.5e3, 1E-2, true, false, null], "b": {}, "c": []}',
    '"\\ud83d\\ude00 \\/ \\b\\f\\r\\t \\u00e9\\u20ac"',   # escapes json.dumps never writes
    ' \t[ ]\n',
    '{"x" :\r\n "y", "nested": {"deep": [[], [{}], [[1]]]}}',
    '-2147483648',
    '[1e308, -1.5e-7, 0.000125]',
    '{"": "", "k": "\\\\"}',
])
def test_json_reader_matches_python_json_on_written_documents(fw, text):
    ok, value, printed = fw.parse_json(text)
    assert ok
    assert value == json.loads(text)
    assert json.loads(printed) == json.loads(text)     # the printed form is the same JSON


def _strings(doc):
    if isinstance(doc, str):
        return [doc]
    if isinstance(doc, dict):
        return sorted(s for k, v in doc.items() for s in [k] + _strings(v))
    if isinstance(doc, list):
        return [s for v in doc for s in _strings(v)]
    return []


@pytest.mark.parametrize("text", ["[1, 2,]", '{"a": 1,}', "4294967297", "[1 2]"])
def test_json_reader_rejects(fw, capfd, text):
    fw.shutdown_managed_statics()
    ok, _, _ = fw.parse_json(text)
    assert not ok
    assert "Error parsing JSON file: given string" in capfd.readouterr().out


def test_base64_matches_python(fw):
    rng = random.Random(3)
    for n in list(range(10)) + [rng.randrange(1000) for _ in range(50)]:
        data = bytes(rng.randrange(256) for _ in range(n))
        text = fw.base64_encode(data)
        assert text == base64.b64encode(data).decode()
        assert fw.base64_decode(text) == data
    for bad in ["YWJjZ", "YW J", "Y=Jj"]:
        assert fw.base64_decode(bad) is None


@pytest.mark.parametrize("path", ["a/b/c", "dir/name.ext", "/x/y.tar.gz", "a.b/c.d", "rel",
                                  "/a//b/./c/../d", "x/../../y", "/a/b/"])
def test_paths_match_os_path(fw, path):
    parts = fw.path_parts(path)
    assert parts["filename"] == os.path.basename(path)
    assert parts["is_absolute"] == os.path.isabs(path)
    if "/" in path and not path.startswith("/") or path.count("/") > 1:
        assert parts["parent"] == os.path.dirname(path)
    name = os.path.basename(path)
    if "." in name.lstrip("."):
        root, ext = os.path.splitext(name)
        assert parts["extension"] == ext[1:]
        assert parts["stem"] == root
    expect = os.path.normpath(os.path.join(os.getcwd(), path))
    assert (parts["canonical"].rstrip("/") or "/") == expect
    for right in ["b", "b/c"]:
        assert fw.join_paths(path, right) == os.path.join(path, right)


@pytest.mark.parametrize("text,radix", [("0x1F", 0), ("017", 0), ("0b101", 0), ("12345", 10),
                                        ("ff", 16), ("18446744073709551615", 0)])
def test_integer_parsing_matches_python(fw, text, radix):
    if radix == 0 and text.startswith("0") and text[1:2].isdigit():
        expect = int(text, 8)                          # a leading 0 means octal
    else:
        expect = int(text, radix)
    assert fw.parse_unsigned(text, radix) == expect
    assert fw.parse_unsigned("18446744073709551616") is None
    assert fw.parse_signed("-9223372036854775808") == -2**63


def test_fatal_report_is_a_status_and_the_reset_gives_fresh_counts(fw, capfd):
    fw.shutdown_managed_statics()
    assert fw.report(66, 1, ["Foo"]) == 1
    assert "Fatal: Meet unsupported operator: Foo." in capfd.readouterr().out
    fw.shutdown_managed_statics()                      # a fatal report counts as an error too
    for _ in range(20):
        assert fw.report(62, 2, ["m.onnx"]) == 0
    assert fw.report(62, 2, ["m.onnx"]) == 1          # the 21st error
    assert "too many error messages (>20)..." in capfd.readouterr().out
    fw.shutdown_managed_statics()                      # the next compilation
    assert fw.report(62, 2, ["m.onnx"]) == 0


def test_c_entry_points_fail_cleanly(fw, capfd):
    lib = ctypes.CDLL(os.path.join(LIB_DIR, "libqelvc.so"))
    args = [b""] * 9
    assert lib.QELVCompiler_build(*args, 0) == 1
    assert lib.QELVCompiler_simulator(*args, 0) == 1
    assert capfd.readouterr().err.count("the ONNX model file '' does not exist") == 2
