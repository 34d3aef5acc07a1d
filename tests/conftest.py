import contextlib
import functools
import importlib.util
import logging
import os
import sys
import warnings

import pytest


class LogRecords(logging.Handler):
    """The messages the package logged while a test ran."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelno, record.getMessage()))

    def text(self, level=None):
        """The messages, one a line; only those of ``level`` when given."""
        return "\n".join(m for lv, m in self.records if level is None or lv == level)


# The parallel run (scripts/test: processes that each take whole test files)
# ends when its last file does. The files that take minutes start first, the
# slowest first (figures of a 2-core run, in seconds), so that none of them
# is left to run alone at the end; files not named here follow in their
# usual order.
SLOW_FILES = {
    "test_emit_lite_models.py": 410,
    "test_emit_lite_large_models.py": 330,
    "test_int8_simulation.py": 180,
    "test_bad_input.py": 110,
    "test_framework_loaders.py": 105,
    "test_host_agreement.py": 105,
    "test_readme_blocks.py": 103,
    "test_emit_t4_models.py": 105,
    "test_load_onnx.py": 90,
    "test_simulator.py": 70,
    "test_opset_upgrader.py": 55,
    "test_board_road.py": 42,
    "test_fold_constant.py": 41,
    "test_error_tuner.py": 40,
    "test_host_inference_models.py": 37,
    "test_weightless_inference.py": 36,
    "test_emit_t3_models.py": 33,
}
# Tests whose rows take up to two minutes each (the light models): their rows
# go to the processes one by one instead of all with their file.
ROWS_APART = (
    "test_emit_lite_models.py::test_light_model",
    "test_emit_lite_large_models.py::test_large_light_model_builds_for_zq1410_and_follows_its_reference",
    "test_int8_simulation.py::test_light_model_int8_on_the_host_follows_its_qdq_model",
    "test_emit_t4_models.py::test_light_models_compile_for_t4",
)


def _file_of(nodeid):
    return nodeid.split("::", 1)[0].rsplit("/", 1)[-1]


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return
    weight = {f: -seconds for f, seconds in SLOW_FILES.items()}
    items.sort(key=lambda item: weight.get(_file_of(item.nodeid), 0))


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getoption("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadFileScheduling

    # The files go out in the order of the collection (SLOW_FILES first),
    # not sorted by their number of tests.
    config.option.loadscopereorder = False

    class SlowRowsApart(LoadFileScheduling):
        def _split_scope(self, nodeid):
            test = nodeid.split("[", 1)[0]
            if any(test.endswith(name) for name in ROWS_APART):
                return nodeid
            return super()._split_scope(nodeid)

    return SlowRowsApart(config, log)


@pytest.fixture
def log():
    from qelv.api.qelv_log import qelvLog

    rec = LogRecords()
    qelvLog.logger.addHandler(rec)
    yield rec
    qelvLog.logger.removeHandler(rec)


@pytest.fixture
def emit_logs(capfd):
    """The compiler's log lines down to the informational ones, for one test:
    calling it returns what was written since the last call."""
    lib = load_libqelvc()
    level = lib._backend.set_log_level(2)
    capfd.readouterr()
    yield lambda: capfd.readouterr()
    lib._backend.set_log_level(level)


@pytest.fixture(autouse=True, scope="session")
def _sessions_within_the_mask():
    """Every ONNX Runtime session that a test makes, in the test's own code,
    the toolkit's or onnxruntime's tools, keeps its threads within the
    process's CPU mask (under taskset, the cores that the run was given):
    a session whose threads may run outside it fails the test that made it,
    naming them."""
    try:
        import onnxruntime
    except ImportError:
        yield
        return
    _runtime_threads_setter()
    made = onnxruntime.InferenceSession

    class MaskedSession(made):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            outside = threads_outside_mask()
            if outside:
                raise AssertionError("threads allowed outside the CPU mask {} after an ONNX Runtime session was made "
                                     "(give it ort_options()): {}".format(sorted(os.sched_getaffinity(0)), outside))

    onnxruntime.InferenceSession = MaskedSession
    try:
        yield
    finally:
        onnxruntime.InferenceSession = made


# Settings of the caller's environment that change what the toolkit and its
# runtimes compute or say: the thread counts of ONNX Runtime's sessions
# (QELV_THREADS), of OpenMP and the BLAS libraries a dependency loads, and
# the log level of the package and the compiler. A user's or a runner's
# setting of them must not read as a fault: each test runs without them and
# sets the ones it depends on itself (monkeypatch.setenv, or the environment
# of its child). QELV_SIMD stays: it chooses the vector form that the whole
# run takes (the libraries read it once, when they load), and the tests of a
# form name theirs.
CALLER_SETTINGS = ("QELV_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QELV_LOG_LEVEL")


@pytest.fixture(autouse=True)
def _without_the_callers_settings():
    """Every test runs without ``CALLER_SETTINGS``, through a patch of its
    own: a test's ``monkeypatch.undo()`` gives back the cleared state, not
    the caller's values."""
    with pytest.MonkeyPatch.context() as patch:
        for name in CALLER_SETTINGS:
            patch.delenv(name, raising=False)
        yield


@pytest.fixture(autouse=True)
def _run_in_tmp_dir(tmp_path, monkeypatch):
    """Every test runs in its own scratch directory: the toolkit writes check
    files into the working directory. Each starts as a new session, with no
    file noted as read (the files of a test before may be gone, their
    inodes another file's)."""
    from qelv.api import qelv_utils

    qelv_utils.forget_reads()
    monkeypatch.chdir(tmp_path)
    yield


@functools.lru_cache(maxsize=None)
def onnx_test_cases(kind="node"):
    """The test cases that the onnx package ships (models with their input and
    output data sets), loaded once per test run and shared by all test files."""
    from onnx.backend.test.loader import load_model_tests

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tuple(load_model_tests(kind=kind))


@pytest.fixture(scope="session")
def node_cases():
    """The onnx package's operator test cases."""
    cases = list(onnx_test_cases("node"))
    assert len(cases) > 1000
    return cases


def libqelvc_path():
    """Where the compiler library is: QELV_LIBQELVC names another build of it
    (a developer's own build directory); by default the packaged one."""
    from qelv.api import qelv_platform as qp

    return os.environ.get("QELV_LIBQELVC") or qp.get_qelv_lib_path("libqelvc")


def load_libqelvc():
    """The compiler library as a Python module, or None when it is not built.
    One copy per process: two copies would register the ONNX protobuf
    messages twice."""
    if "libqelvc" in sys.modules:
        return sys.modules["libqelvc"]
    path = libqelvc_path()
    if not os.path.exists(path):
        return None
    from qelv.api.qelv_platform import native_import_flags

    spec = importlib.util.spec_from_file_location("libqelvc", path)
    lib = importlib.util.module_from_spec(spec)
    with native_import_flags():
        spec.loader.exec_module(lib)
    sys.modules["libqelvc"] = lib
    return lib


_SET_RUNTIME_THREADS = []


def _runtime_threads_setter():
    """The toolkit's ``set_runtime_threads``, taken once: some tests put
    stand-ins of ``qelv.api.session`` in its place for a while."""
    if not _SET_RUNTIME_THREADS:
        from qelv.api.session import set_runtime_threads

        _SET_RUNTIME_THREADS.append(set_runtime_threads)
    return _SET_RUNTIME_THREADS[0]


def ort_options(options=None):
    """``options`` (by default new ONNX Runtime SessionOptions) with the thread
    counts of the toolkit's own sessions (``set_runtime_threads``): the
    usable CPUs of the process's mask. Left at 0, ONNX Runtime starts one
    thread per core of the machine, each pinned to its core, whatever the
    mask. A thread count that the caller chose stays."""
    import onnxruntime

    if options is None:
        options = onnxruntime.SessionOptions()
    return _runtime_threads_setter()(options, options.intra_op_num_threads or None)


def ort_session(model, sess_options=None, providers=None, **kwargs):
    """An ONNX Runtime session of ``model`` (serialised bytes or a path) on
    the CPU provider whose threads stay within the process's CPU mask
    (``ort_options``)."""
    import onnxruntime

    return onnxruntime.InferenceSession(model, ort_options(sess_options),
                                        providers=providers or ["CPUExecutionProvider"], **kwargs)


@contextlib.contextmanager
def ort_tools_in_mask():
    """Within the block, the SessionOptions that onnxruntime's own tools make
    (the calibrators of onnxruntime.quantization, which take no options of
    ours) carry the thread counts of ``ort_options``."""
    import onnxruntime

    made = onnxruntime.SessionOptions
    onnxruntime.SessionOptions = lambda: ort_options(made())
    try:
        yield
    finally:
        onnxruntime.SessionOptions = made


def threads_outside_mask():
    """The threads of this process (name: CPUs allowed) that may run on a CPU
    outside the process's mask."""
    mask = os.sched_getaffinity(0)
    outside = {}
    for task in os.listdir("/proc/self/task"):
        try:
            allowed = os.sched_getaffinity(int(task))
            if allowed - mask:
                with open("/proc/self/task/{}/comm".format(task)) as f:
                    outside["{} {}".format(task, f.read().strip())] = sorted(allowed)
        except OSError:
            continue  # the thread ended meanwhile
    return outside
