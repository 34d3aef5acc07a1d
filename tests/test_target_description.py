"""The target description (compiler/common/targets.table): the package's copy
agrees with the chips and generations the toolkit accepts and with the
compiler's own figures, the generator refuses broken tables with the line and
reason, and the layering check of compiler/ finds an include that points up."""

import os
import subprocess
import sys

import pytest

from qelv.base.from_compiler import TargetDescription as td

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "compiler", "tools")


def test_chips_generations_and_capabilities():
    assert td.CHIPS == {"zq1410": "lite", "zq1420": "lite", "zq1530": "v2", "zv0710": "t3", "zv0720": "t3"}
    assert [(t, g["code"]) for t, g in td.GENERATIONS.items()] == [
        ("lite", 0), ("v2", 0x46495245), ("t3", 0x54524548), ("t4", 0x54524549)]
    assert td.GENERATIONS["t3"]["device_codes"] == (0x54524545,)
    assert [g["model_type"] for g in td.GENERATIONS.values()] == ["full", "full", "mini", "full"]
    # The runtime configuration differs from the compile-time block where
    # the description says so, and lacks the fields it does not carry.
    t3 = td.GENERATIONS["t3"]
    assert (t3["name"], t3["runtime_name"]) == ("CORVU T3", "CORVU t3")
    assert (t3["params"]["conv_tile_limit"], t3["runtime"]["conv_tile_limit"]) == (4095, 4096)
    assert t3["runtime"]["width_code"] is None and t3["params"]["width_code"] == [0, 0, 1, 1, 2, 2, 3, 3, 3]
    assert "atomic_c_4" in t3["params"] and "atomic_c_4" not in t3["runtime"]
    assert td.capability("v2", "conv_filter_limit") == (22528, 16)
    assert td.capability("lite", "depth_to_space_blocks") == (2, 4, 8)
    assert td.capability("t3", "depth_to_space_blocks") is None
    assert td.capability("zq9999", "channel_align") is None
    with pytest.raises(KeyError):
        td.capability("v2", "no_such_capability")


def test_the_package_accepts_the_chips_of_the_description():
    from qelv.api import qelv_platform

    assert qelv_platform.support_soc_npu_target == td.CHIPS


@pytest.mark.parametrize("generation", ["CORVU Lite", "CORVU v2", "CORVU T3", "CORVU T4"])
def test_the_compilers_blocks_are_the_descriptions(generation):
    libqelvc = pytest.importorskip("libqelvc")
    if not hasattr(libqelvc, "_backend") or not hasattr(libqelvc._backend, "target_params"):
        pytest.skip("libqelvc has no target_params entry")
    tag = generation.split()[1].lower()
    expected = td.GENERATIONS[tag]
    for runtime, figures in ((False, expected["params"]), (True, expected["runtime"])):
        got = libqelvc._backend.target_params(generation, runtime)
        assert got["target_type"] == expected["code"]
        assert got["name"] == (expected["runtime_name"] if runtime else expected["name"])
        for field, value in figures.items():
            if value is None:
                value = [-1] * 9 if field.endswith("_code") else 0
            assert got[field] == value, (generation, runtime, field)
        assert set(got) == set(figures) | {"target_type", "name"}


GOOD = """chip zq1530 v2
generation v2 V2 0x46495245 "CORVU v2" "CORVU v2" "ZQ1530"
columns v2
field atom_bits 128 | = | width of one atom
"""


@pytest.mark.parametrize("table, reason", [
    (GOOD.replace("chip zq1530 v2", "chip zq1530 v9"), "unknown generation v9"),
    (GOOD.replace("field atom_bits 128", "field atom_bits 128 64"), "has 2 values for 1 generations"),
    (GOOD + "field prec_code 1,2,3 | = | codes\n", "a code table has 3 entries, not 9"),
    (GOOD + "field atom_bits 64 | = | again\n", "atom_bits is named twice"),
    (GOOD + "field cbuf_banks 12 | t4=3 | banks\n", "runtime value 't4=3' names no generation"),
    (GOOD + "field cbuf_banks twelve | = | banks\n", "'twelve' is not a number"),
    (GOOD + "register x\n", "unknown row kind 'register'"),
])
def test_the_generator_refuses_broken_tables(tmp_path, table, reason):
    path = tmp_path / "targets.table"
    path.write_text(table)
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "gen_targets.py"), str(path), str(tmp_path / "out")],
                       capture_output=True, text=True)
    assert r.returncode == 1
    assert reason in r.stderr and str(path) in r.stderr
    assert not (tmp_path / "out").exists()


def test_the_generator_writes_both_languages(tmp_path):
    path = tmp_path / "targets.table"
    path.write_text(GOOD)
    out = tmp_path / "out"
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "gen_targets.py"), str(path), str(out),
                        str(tmp_path / "desc.py")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert 'QELV_TARGET_GENERATION(V2, "v2", 0x46495245' in (out / "include/qelv/TargetGenerations.inc").read_text()
    assert "p.atom_bits = 128;" in (out / "lib/TargetTables.cpp").read_text()
    namespace = {}
    exec((tmp_path / "desc.py").read_text(), namespace)
    assert namespace["GENERATIONS"]["v2"]["params"] == {"atom_bits": 128}


def _layering(compiler):
    layers = ["common", "ir", "lib/IRReader", "lowering", "passes", "regtask", "backend", "emit", "model",
              "npuprep", "interpreter", "simruntime"]
    return subprocess.run([sys.executable, os.path.join(TOOLS, "check_layers.py"), str(compiler),
                           str(compiler / "build")] + layers, capture_output=True, text=True)


def test_the_layering_check_finds_an_include_that_points_up(tmp_path):
    compiler = tmp_path / "compiler"
    for layer, header in (("common", "qelv/Low.h"), ("backend", "qelv/High.h")):
        d = compiler / layer / "include" / os.path.dirname(header)
        d.mkdir(parents=True)
        (d / os.path.basename(header)).write_text("#pragma once\n")
    (compiler / "backend" / "lib").mkdir()
    (compiler / "backend" / "lib" / "Ok.cpp").write_text('#include <qelv/Low.h>\n#include "qelv/High.h"\n')
    (compiler / "framework").mkdir()
    assert _layering(compiler).returncode == 0
    (compiler / "common" / "lib").mkdir()
    (compiler / "common" / "lib" / "Bad.cpp").write_text("#include <qelv/Low.h>\n\n#include <qelv/High.h>\n")
    r = _layering(compiler)
    assert r.returncode == 1
    assert "common/lib/Bad.cpp:3: the common layer includes qelv/High.h of the backend layer above it" in r.stdout
    # A link of a layer above is refused as well.
    (compiler / "common" / "lib" / "Bad.cpp").write_text("#include <qelv/Low.h>\n")
    (compiler / "common" / "CMakeLists.txt").write_text("qelvc_add_layer(qelvc_common x.cpp)\n"
                                                        "target_link_libraries(qelvc_common PUBLIC qelvc_backend)\n")
    (compiler / "backend" / "CMakeLists.txt").write_text("qelvc_add_layer(qelvc_backend y.cpp)\n")
    r = _layering(compiler)
    assert r.returncode == 1 and "qelvc_common links qelvc_backend of the backend layer above it" in r.stdout


def test_the_layering_check_lets_only_tests_include_the_shared_test_support(tmp_path):
    compiler = tmp_path / "compiler"
    support = compiler / "testing" / "qelv" / "testing"
    support.mkdir(parents=True)
    (support / "Captured.h").write_text("#pragma once\n")
    (compiler / "framework").mkdir()
    include = "#include <qelv/testing/Captured.h>\n"
    for rel in ("emit/tests/ATest.cpp", "emit/t3/tests/BTest.cpp"):
        (compiler / rel).parent.mkdir(parents=True, exist_ok=True)
        (compiler / rel).write_text(include)
    r = _layering(compiler)
    assert r.returncode == 0, r.stdout
    (compiler / "emit" / "t3" / "Visitor.cpp").write_text(include)
    r = _layering(compiler)
    assert r.returncode == 1
    assert "emit/t3/Visitor.cpp:1: the emit layer includes qelv/testing/Captured.h of the testing layer" in r.stdout


def test_the_layering_check_finds_a_folder_that_is_no_layer(tmp_path):
    compiler = tmp_path / "compiler"
    for rel in ("framework", "common", "lib/IRReader/include", "testing/lib", "tools"):
        (compiler / rel).mkdir(parents=True)
    (compiler / "CMakeLists.txt").write_text("")
    assert _layering(compiler).returncode == 0
    # A folder outside the layer list, at the top or beside a nested layer.
    for bad in ("scratch", "lib/Other"):
        (compiler / bad).mkdir()
        r = _layering(compiler)
        assert r.returncode == 1
        assert "%s/: a folder of compiler/ that is neither a layer" % bad.split("/")[0] in r.stdout
        (compiler / bad).rmdir()
