"""The board evaluations of the session and their reports, over a scripted
stand-in runtime: the performance record and report, the memory record and
report, the version report, the device listing and each guarded board step."""

import re
from collections import OrderedDict

import pytest

from doubles import qlog  # noqa: F401 - fixture
from qelv.api import qelv_platform as qp
from qelv.api.qelv_base import QELVBase


class Runtime:
    """Answers the session's calls; ``fail`` names a method that raises,
    ``values`` what the queries return."""

    def __init__(self, perf_debug=False, eval_memory=False, built=True, fail=None, **values):
        self.perf_debug, self.eval_memory, self.graph_is_built = perf_debug, eval_memory, built
        self.fail = fail
        self.values = dict(detail_len=None, detail="", run_time=25000, run=0)
        self.values.update(values)
        self.calls = []

    def _call(self, name, value=None):
        self.calls.append(name)
        if self.fail == name:
            raise RuntimeError(name + " broke")
        return value

    def get_graph_is_built(self):
        return self.graph_is_built

    def get_perf_debug(self):
        return self.perf_debug

    def get_eval_memory(self):
        return self.eval_memory

    def build_graph(self, model, load_model_in_npu=False):
        self._call("build_graph")
        self.graph_is_built = True
        return 0

    def set_inputs(self, inputs, data_format, inputs_pass_through=None, eval_perf=False):
        assert inputs is None and data_format is None and eval_perf
        return self._call("set_inputs", 0)

    def run(self, get_frame_id=False):
        return self._call("run", self.values["run"])

    def get_outputs(self, get_frame_id=False):
        return self._call("get_outputs", [])

    def get_run_perf_detail_len(self):
        detail = self.values["detail"]
        n = self.values["detail_len"]
        return self._call("get_run_perf_detail_len", len(detail) if n is None else n)

    def get_run_perf_detail(self, n):
        return self._call("get_run_perf_detail", self.values["detail"])

    def get_run_time_on_hardware(self):
        return self._call("get_run_time_on_hardware", self.values["run_time"])

    def get_sdk_version(self):
        return self._call("get_sdk_version", ("REPORT", "api", "drv"))


@pytest.fixture
def base(tmp_path):
    b = QELVBase(str(tmp_path), False)
    b.qelv_model = b"x" * 1536
    yield b
    b.qelv_runtime = None
    b.release()


RULE = "=" * 115 + "\n"
TITLE = " " * 31 + "Performance" + " " * 30 + "\n"
NOTICE = (" " * 8 + "#### The performance result is just for debugging, ####\n" +
          " " * 8 + "#### may worse than actual performance!            ####\n")


@pytest.mark.parametrize("detail, expected_string, warned", [
    ("conv 1\nrelu 2\n", "conv 1\nrelu 2\n", False),
    ("", "", False),
    ("head\n[QELV_PERF] conv 12\r\n[QELV_PERF] relu 3\ntail", "conv 12\nrelu 3\n", True),
    ("[QELV_PERF]", "\n", True),
    ("xx[QELV_PERF] conv 5", "] conv 5\n", True),
])
def test_hardware_perf_collector(qlog, detail, expected_string, warned):
    perfs = QELVBase._collect_hardware_perf_detail(detail)
    assert list(perfs.items()) == [("string", expected_string), ("layers", OrderedDict()), ("total_time", 0)]
    assert qlog.has("libqelvrt.so in board is old, please update!", "WARNING") is warned


@pytest.mark.parametrize("perf_debug, detail, text", [
    (False, {"total_time": 25000}, RULE + TITLE + RULE + "Total Time(us): 25000\nFPS: 40.00\n" + RULE),
    (False, {"total_time": 3}, RULE + TITLE + RULE + "Total Time(us): 3\nFPS: 333333.33\n" + RULE),
    (True, {"string": "a 1\nb 2\n", "layers": {}, "total_time": 0}, RULE + TITLE + NOTICE + RULE + "a 1\nb 2\n\n" + RULE),
    (False, {"string": "", "total_time": 0}, RULE + TITLE + RULE + "\n" + RULE),
    (True, {"total_time": 0}, RULE + TITLE + NOTICE + RULE + RULE),
])
def test_performance_report(base, perf_debug, detail, text):
    base.qelv_runtime = Runtime(perf_debug=perf_debug)
    assert base.format_perf_detail(detail=detail) == text
    assert len(TITLE) == 73 and all(len(line) == 64 for line in NOTICE.splitlines(True))


@pytest.mark.parametrize("call, detail, missing, line", [
    ("format_perf_detail", {"total_time": 25000}, "qelv_runtime",
     "The runtime has not been initialized, please call init_runtime first!"),
    ("format_memory_detail", {"total_weight_allocation": 1, "total_internal_allocation": 1,
                              "total_model_allocation": 2}, "qelv_model",
     "QELV model is None, please load model first!"),
])
def test_a_report_of_a_session_without_its_runtime_or_model_is_refused(base, call, detail, missing, line):
    """Where an AttributeError or TypeError on None escaped."""
    setattr(base, missing, None)
    with pytest.raises(ValueError, match="^" + re.escape(line) + "$"):
        getattr(base, call)(detail)


def test_eval_perf_runs_once_and_prints_when_asked(base, capsys, qlog):
    base.qelv_runtime = rt = Runtime(built=False)
    report = base.eval_perf(is_print=False)
    assert capsys.readouterr().out == ""
    assert "Total Time(us): 25000\nFPS: 40.00\n" in report
    assert rt.calls == ["build_graph", "set_inputs", "run", "get_outputs", "get_run_time_on_hardware"]
    assert qlog.count("You can set perf_debug to True in init_runtime") == 1
    assert base.eval_perf(is_print=True) == report
    assert capsys.readouterr().out == report + "\n"
    assert rt.calls.count("build_graph") == 1
    base.qelv_runtime = Runtime(perf_debug=True, detail="layer text\n")
    assert "layer text\n\n" in base.eval_perf(is_print=False)
    assert "get_run_time_on_hardware" not in base.qelv_runtime.calls


@pytest.mark.parametrize("runtime, message", [
    (Runtime(built=False, fail="build_graph"), "Catch exception when init model!"),
    (Runtime(fail="set_inputs"), "Catch exception when setting inputs"),
    (Runtime(fail="run"), "Catch exception when running QELV model!"),
    (Runtime(run=-2), "QELV run failed. error code: QELV_ERR_TIMEOUT"),
    (Runtime(perf_debug=True, fail="get_run_perf_detail_len"), "Catch exception when getting perf detail length!"),
    (Runtime(perf_debug=True, detail=""), "Get model perf detail success, but detail is empty!"),
    (Runtime(perf_debug=True, detail="x", fail="get_run_perf_detail"),
     "Catch exception when getting performance detail."),
    (Runtime(fail="get_run_time_on_hardware"), "Catch exception when getting run time."),
])
def test_guarded_perf_steps(base, qlog, runtime, message):
    base.qelv_runtime = runtime
    assert base._get_run_perf_on_hardware() is None
    assert qlog.has(message, "ERROR")
    assert not qlog.has("You can set perf_debug")
    with pytest.raises(ValueError, match="Performance information is empty, some mistakes may happened."):
        base.eval_perf(is_print=True)


def test_unguarded_output_fetch_and_state_checks(base, qlog):
    base.qelv_runtime = Runtime(fail="get_outputs")
    with pytest.raises(RuntimeError, match="get_outputs broke"):
        base._get_run_perf_on_hardware()
    base.qelv_model = None
    assert base._get_run_perf_on_hardware() is None and qlog.has("QELV model is None", "ERROR")
    base.qelv_runtime = None
    for call in (lambda: base.eval_perf(True), lambda: base.eval_memory(True), base.get_sdk_version):
        with pytest.raises(ValueError, match="The runtime has not been initialized, please call init_runtime first!"):
            call()
    base.use_simulator = "compiler"
    for call in (lambda: base.eval_perf(True), lambda: base.eval_memory(True), base.get_sdk_version):
        with pytest.raises(ValueError, match="Not support in simulator environment"):
            call()


@pytest.mark.parametrize("text, record", [
    ("Total Weight Memory: 1000\nTotal Internal Memory: 24\nTotal Memory: 1024\n",
     [("total_weight_allocation", 1000), ("total_internal_allocation", 24), ("total_model_allocation", 1024)]),
    ("Total Weight Memory: 1000\r\nTotal Internal Memory: 24\r\n",
     [("total_weight_allocation", 1000), ("total_internal_allocation", 24), ("total_model_allocation", 1024)]),
    ("Total Memory: 9\nTotal Weight Memory: 5\n", [("total_model_allocation", 9), ("total_weight_allocation", 5)]),
    ("Total Memory:   77  \n", [("total_model_allocation", 77)]),
    ("Total Memory: 12: more\ntotal memory: 3\nTotal Memory: 13\n", [("total_model_allocation", 13)]),
])
def test_memory_profile_parse(text, record):
    assert list(QELVBase._collect_memory_detail(text).items()) == record


@pytest.mark.parametrize("text", ["Total Memory: 1.5\n", "Total Memory: 77 B\n", "Total Memory\n", "nothing\n",
                                  "Total Weight Memory: 5\n"])
def test_memory_profile_parse_failures(base, qlog, text):
    base.qelv_runtime = Runtime(eval_memory=True, detail=text)
    assert base.eval_memory(is_print=False) is None
    assert qlog.has("Catch exception when collecting performance detail.", "ERROR")


def test_eval_memory_steps(base, capsys, qlog):
    base.qelv_runtime = Runtime(eval_memory=False)
    assert base.eval_memory(is_print=True) is None
    assert qlog.has("parameter <eval_mem> should be set to True", "ERROR") and base.qelv_runtime.calls == []
    text = "Total Weight Memory: 1536\nTotal Internal Memory: 512\nTotal Memory: 1048576\n"
    base.qelv_runtime = Runtime(eval_memory=True, detail=text)
    detail = base.eval_memory(is_print=False)
    assert dict(detail) == {"total_weight_allocation": 1536, "total_internal_allocation": 512,
                            "total_model_allocation": 1048576}
    assert capsys.readouterr().out == ""
    base.eval_memory(is_print=True)
    rule = "=" * 54 + "\n"
    assert capsys.readouterr().out == (
        rule + " " * 12 + "Memory Profile Info Dump" + " " * 18 + "\n" + rule + "NPU model memory detail(bytes):\n"
        "    Total Weight Memory: 1.50 KiB\n    Total Internal Tensor Memory: 512 Byte\n"
        "    Total Memory: 1.00 MiB\n\nINFO: When evaluating memory usage, we need consider  \n"
        "the size of model, current model size is: 1.50 KiB       \n" + rule + "\n")
    base.qelv_runtime = Runtime(eval_memory=True, detail=text, detail_len=len(text) + 1)
    assert base.eval_memory(is_print=False) is None
    assert qlog.has("len of memory_detail_str {} vs {}".format(len(text), len(text) + 1), "ERROR")
    base.qelv_runtime = Runtime(eval_memory=True, detail="")
    assert base.eval_memory(is_print=False) is None
    assert qlog.has("Get memory detail success, but detail is empty!", "ERROR")
    assert "get_run_perf_detail" not in base.qelv_runtime.calls
    # A record without a key prints nothing and fails the report.
    base.qelv_runtime = Runtime(eval_memory=True, detail="Total Memory: 9\nTotal Weight Memory: 5\n")
    assert base.eval_memory(is_print=False) is not None
    with pytest.raises(KeyError):
        base.eval_memory(is_print=True)


@pytest.mark.parametrize("size, shown", [(0, "0 Byte"), (1023, "1023 Byte"), (1024, "1.00 KiB"),
                                         (1048575, "1024.00 KiB"), (1048576, "1.00 MiB"),
                                         (5 << 30, "5120.00 MiB")])
def test_memory_report_units(base, size, shown):
    base.qelv_model = b"m"
    detail = {"total_weight_allocation": size, "total_internal_allocation": 1, "total_model_allocation": 2}
    report = base.format_memory_detail(detail)
    assert "    Total Weight Memory: {}\n".format(shown) in report
    assert len(report.splitlines()) == 11


def test_sdk_version_builds_first_and_reports_init_failures(base, qlog):
    base.qelv_runtime = rt = Runtime(built=False)
    assert base.get_sdk_version() == "REPORT"
    assert rt.calls == ["build_graph", "get_sdk_version"]
    assert base.get_sdk_version() == "REPORT" and rt.calls.count("build_graph") == 1
    base.qelv_runtime = rt = Runtime(built=False, fail="build_graph")
    assert base.get_sdk_version() is None
    assert qlog.has("Catch exception when init model!", "ERROR") and "get_sdk_version" not in rt.calls


@pytest.mark.parametrize("adb_list, ntb_list, expected", [
    ([], [], ([], [])),
    (["A", "P", "P", "B"], ["P", "Q"], (["A", "B"], ["P", "Q"])),
    (["a"], ["A"], (["a"], ["A"])),
])
def test_device_listing(base, monkeypatch, adb_list, ntb_list, expected):
    order = []
    monkeypatch.setattr(qp, "get_adb_devices", lambda: order.append("adb") or list(adb_list))
    monkeypatch.setattr(qp, "get_ntb_devices", lambda: order.append("ntb") or list(ntb_list))
    assert base.list_devices() == expected
    assert order == ["adb", "ntb"]
