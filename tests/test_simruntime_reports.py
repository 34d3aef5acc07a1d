"""The compiler's text reports: the per-operator performance table and the
memory allocation tables and totals, against the column rules and the worked
values of the estimates."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from simruntime_support import R  # noqa: E402

pytestmark = pytest.mark.skipif(R is None, reason="libqelvc is not built")


def t(dims, code=1, origin=None, **extra):
    return dict({"data": None, "type": code, "dims": dims, "origin": origin or dims}, **extra)


CONV = {"tensors": [t([1, 1, 4, 4]), t([2, 1, 3, 3]), t([2]), t([1, 2, 2, 2])],
        "operators": [{"type": "Conv", "name": "Conv:c", "inputs": [0, 1, 2], "outputs": [3], "target": 2},
                      {"type": "InputOperator", "name": "InputOperator:x", "inputs": [0], "outputs": [0], "target": 0},
                      {"type": "Gemm", "name": "g", "inputs": [0], "outputs": [-1], "target": 0}]}
WIDTHS = [4, 16, 8, 6, 44, 22, 14, 14, 14, 14, 14, 14, 16]


def fields(line):
    """The fields of a line cut by the column widths."""
    out, at = [], 0
    for w in WIDTHS:
        out.append(line[at:at + w].strip())
        at += w + 1
    return out


def test_header_and_rows():
    header = R.perf_row(None)
    names = ["ID", "OpType", "DataType", "Target", "InputShape", "OutputShape", "DDR Cycles", "NPU Cycles",
             "Total Cycles", "Time(us)", "MacUsage(%)", "RW(KB)", "FullName"]
    assert header == " ".join(n.ljust(w) for n, w in zip(names, WIDTHS)) + "\n"
    assert "WorkLoad(0/1/2)-ImproveTherical".ljust(38) in R.perf_row(None, work_load=1)
    row = fields(R.perf_row(CONV, 0, "CORVU v2", 3))
    assert row == ["3", "Conv", "FLOAT", "NPU", "(1,1,4,4),(2,1,3,3),(2)", "(1,2,2,2)", "0", "0", "0", "0", "\\",
                   "0.17", "Conv:c"]
    row = fields(R.perf_row(CONV, 0, "CORVU v2", 3, time=1, rate=8, npu_clock=100, ddr_clock=10))
    assert row[6:11] == ["158", "9", "158", "1", "9.00"]  # 72 MACs, bandwidth 112
    row = fields(R.perf_row(CONV, 1, "CORVU v2", 0))
    assert row[3:6] == ["CPU", "\\", "(1,1,4,4)"] and row[11] == "0.06"
    assert fields(R.perf_row(CONV, 2, "CORVU v2", 0))[5] == "\\"
    assert fields(R.perf_row(CONV, 0, "CORVU v2", 0, time=1, rate=1, npu_clock=1))[10] == "99.00"


def test_sram_region_line():
    assert R.sram_allocation(0, 0, "Internal") == ""
    assert R.sram_allocation(262144, 0, "Weight") == "Total allocated Weight SRAM Size: 262144, Addr: [0x0, 0x40000)\n"


def test_memory_tables_and_totals():
    x = t([1, 4, 28, 28, 16], 10, origin=[1, 64, 28, 28], name="x", category=3, offset=0x1000, npu_size=50176,
          sram=16)
    y = t([1, 8], 10, name="y", category=2, offset=0, npu_size=0x1000, sram=99)
    w1 = t([100], 3, name="w1", category=4, npu_size=100)
    w2 = t([100], 3, name="w2", category=5, npu_size=100)
    graph = {"tensors": [x, y, w1, w2],
             "operators": [{"type": "InputOperator", "inputs": [], "outputs": [0]},
                           {"type": "Conv", "inputs": [0, 2], "outputs": [1]},
                           {"type": "Add", "inputs": [0, 3, 1], "outputs": [1]}]}
    tables, totals = R.memory_statistics([graph])
    end = 0x1000 + 50176
    assert totals.splitlines() == ["Total Weight Memory Size: 256", "Total Internal Memory Size: %d" % end,
                                   "Predict Internal Memory RW Amount: %d" % (2 * 50176 + 3 * 0x1000),
                                   "Predict Weight Memory RW Amount: 200",
                                   "Predict SRAM Hit RW Amount: 32"]
    lines = tables.splitlines()
    rows = [line for line in lines if line.startswith(("1 ", "2 "))]
    assert len(rows) == 5  # x twice, y once (internal); w1, w2 (weights)
    assert "(1,4,28,28,16)" in rows[0] and "0x00001000*0x%08x 0x%08x | 0x00000010" % (end, 50176) in rows[0]
    assert rows[2].startswith("2   Add ") and rows[2].endswith(" | \\       ")
    assert rows[3].startswith("1   Conv w1") and rows[3].endswith("| 0x00000000 0x00000064 0x00000064")
    assert lines[0].count("+") == 2 and lines[0].startswith("-" * (4 + 8 + 12 + 14 + 17) + "+")
    empty_tables, empty_totals = R.memory_statistics([])
    assert empty_tables.splitlines()[0] == "-" * 53 + "+" + "-" * 33 and len(empty_tables.splitlines()) == 4
    assert "Predict SRAM" not in empty_totals
