"""What the benchmarks share: the compiler library of this tree and the
onnx package's light architecture models."""

import contextlib
import glob
import importlib.util
import os
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# (Found without importing onnx: a benchmark's --help answers at once.)
LIGHT_DIR = os.path.join(os.path.dirname(importlib.util.find_spec("onnx").origin), "backend", "test", "data",
                         "light")


def command_words(doc, argv=None, words=None, **rule):
    """The words of a benchmark's command line (``sys.argv[1:]``, or
    ``argv``), checked by the scripts' one argument rule
    (``qelv.api.script_args.script_arguments``: -h or --help prints the lines
    of its docstring ``doc`` that run it as the usage, then the rest of it,
    and ends the process with status 0; an option, or a word that ``rule``
    does not take, ends it with status 2). Either way nothing has run."""
    from qelv.api.script_args import script_arguments

    return script_arguments(doc, argv, words=words, **rule)


def load_libqelvc():
    """The libqelvc module built into this tree (stops the benchmark with a
    message when ./setup.sh has not built it)."""
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(ROOT, "qelv", "api", "lib", "*", tag, "libqelvc*.so"))
    if not found:
        raise SystemExit("libqelvc is not built (run ./setup.sh)")
    lib_dir = os.path.dirname(found[0])
    if lib_dir not in sys.path:
        sys.path.insert(0, lib_dir)
    import libqelvc

    return libqelvc


def light_models():
    """Paths of the light architecture models, sorted."""
    return sorted(glob.glob(os.path.join(LIGHT_DIR, "light_*.onnx")))


def light_model_names():
    """The names of the light models (file names without "light_" and
    ".onnx")."""
    return [os.path.basename(p)[len("light_"):-len(".onnx")] for p in light_models()]


def light_model(name):
    """The light model (file name) with its Constant and ConstantOfShape
    outputs folded into initializers, its shapes inferred."""
    import onnx
    from onnx import helper, numpy_helper
    from onnx.reference import ReferenceEvaluator

    path = os.path.join(LIGHT_DIR, name)
    m = onnx.load(path)
    consts = [n for n in m.graph.node if n.op_type in ("ConstantOfShape", "Constant")]
    outs = [o for n in consts for o in n.output]
    sub = helper.make_model(helper.make_graph(consts, "c", [], [helper.make_tensor_value_info(o, 0, None)
                                                              for o in outs], list(m.graph.initializer)),
                            opset_imports=m.opset_import)
    values = ReferenceEvaluator(sub).run(None, {})
    keep = [n for n in m.graph.node if n not in consts]
    del m.graph.node[:]
    m.graph.node.extend(keep)
    m.graph.initializer.extend(numpy_helper.from_array(v, o) for o, v in zip(outs, values))
    m.ir_version = max(m.ir_version, 7)
    constants = {i.name for i in m.graph.initializer}
    inputs = [i for i in m.graph.input if i.name not in constants]
    del m.graph.input[:]
    m.graph.input.extend(inputs)
    return onnx.shape_inference.infer_shapes(m)


def cpu_threads():
    """The number of CPUs this process may run on (its affinity mask, not the
    machine's core count), or QELV_THREADS where it is set: the threads that
    our joined layer runs take (``runtime_threads``, which refuses a value
    the settings table does not take), given to the peer as well (on a
    machine that moves processes off their taskset mask, QELV_THREADS=2
    still gives both sides two threads)."""
    from qelv.api.thread_counts import runtime_threads

    return runtime_threads()


def ort_options(threads=None):
    """Session options of ONNX Runtime with explicit thread counts: `threads`
    intra-op threads (default: the CPUs of the process's mask) and one
    inter-op thread (the sessions run their nodes in sequence). Left at 0,
    ONNX Runtime sizes its pool by the machine's cores and ignores the mask,
    which gives the peer more CPUs than the process measured beside it."""
    import onnxruntime as ort

    from qelv.api.session import set_runtime_threads

    options = set_runtime_threads(ort.SessionOptions(), threads or cpu_threads())
    options.log_severity_level = 3
    return options


def ort_session(model, options=None):
    """An ONNX Runtime session of the CPU provider over `model` (bytes or a
    path) with the thread counts of ort_options() unless `options` is given."""
    import onnxruntime as ort

    return ort.InferenceSession(model, options or ort_options(), providers=["CPUExecutionProvider"])


def exact_session(model, threads=None):
    """The exact run of a quantised (QDQ or QOperator) model, as the tests'
    reference runs it (tests/exact_reference.py: ONNX Runtime with its graph
    optimisations off, or onnx.reference), with ``threads`` intra-op threads
    (default: the CPUs of the process's mask). ONNX Runtime's default
    session of such a model takes its own int8 kernels, which may saturate
    on a CPU without VNNI: its figures hold for that CPU only."""
    tests = os.path.join(ROOT, "tests")
    if tests not in sys.path:
        sys.path.append(tests)
    from exact_reference import exact_session as exact

    return exact(model, threads or cpu_threads())


def ort_one_thread(model_bytes):
    """An ONNX Runtime session of the CPU provider with one intra- and one
    inter-op thread (the peer the benchmarks measure beside ours)."""
    return ort_session(model_bytes, ort_options(1))


@contextlib.contextmanager
def ort_peer_threads(threads=None):
    """Within the block, every SessionOptions that onnxruntime's own tools
    create (the calibrators of onnxruntime.quantization build their session
    from a fresh SessionOptions and offer no thread setting) carries the
    thread counts and the log level of ort_options()."""
    import onnxruntime as ort

    from qelv.api.session import set_runtime_threads

    made = ort.SessionOptions

    def explicit():
        options = made()
        set_runtime_threads(options, threads or cpu_threads())
        options.log_severity_level = 3
        return options

    ort.SessionOptions = explicit
    try:
        yield
    finally:
        ort.SessionOptions = made


class PeakMemory:
    """The largest resident set size of this process while the block runs,
    above its size when the block started (sampled every 5 ms)."""

    def __enter__(self):
        self.start = self.peak = self._rss()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        self.peak = max(self.peak, self._rss())

    @property
    def added_mb(self):
        return (self.peak - self.start) / 2 ** 20

    @staticmethod
    def _rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def _watch(self):
        while not self.done.wait(0.005):
            self.peak = max(self.peak, self._rss())


# The processor flags the native forms depend on, as /proc/cpuinfo names them.
SIMD_FLAGS = ("avx512f", "avx512bw", "avx512vl", "avx512_vnni", "avx_vnni", "avx2", "fma", "f16c")


def cpu_model():
    """The processor's model name and the SIMD_FLAGS it reports (from
    /proc/cpuinfo; the platform's name and no flags where it is missing)."""
    import platform

    name, flags = platform.processor() or platform.machine(), set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name" and name in (platform.processor(), platform.machine()):
                    name = value.strip()
                elif key == "flags":
                    flags = set(value.split())
                    break
    except OSError:
        pass
    return name, [f for f in SIMD_FLAGS if f in flags]


def simd_forms():
    """{library: SIMD form in use} for libqelvc's interpreter and libvecmath
    ("not built", or "no simd_form" for a library that does not name its
    form; an unknown QELV_SIMD gives its message)."""
    forms = {}
    for name in ("libqelvc", "libvecmath"):
        try:
            if name == "libqelvc":
                lib = load_libqelvc()
            else:
                import qelv  # noqa: F401 - puts the native module directory on the search path
                import libvecmath as lib
        except (ImportError, SystemExit) as e:
            # (libvecmath refuses to import on an unknown QELV_SIMD, naming it.)
            forms[name] = str(e) if "QELV_SIMD" in str(e) else "not built"
            continue
        if not hasattr(lib, "simd_form"):
            forms[name] = "no simd_form"
            continue
        try:
            forms[name] = lib.simd_form()
        except ValueError as e:
            forms[name] = str(e)
    return forms


def simd_report():
    """Lines naming the CPU model, the SIMD flags it has and lacks, the
    QELV_SIMD setting and the form each native library runs."""
    name, flags = cpu_model()
    lacks = [f for f in SIMD_FLAGS if f not in flags]
    forms = simd_forms()
    return ["CPU: {}; flags: {}{}".format(name, " ".join(flags) or "none of " + " ".join(SIMD_FLAGS),
                                          "; lacks: " + " ".join(lacks) if lacks else ""),
            "SIMD forms: {} (QELV_SIMD={})".format(
                ", ".join("{} {}".format(k, v) for k, v in forms.items()), os.environ.get("QELV_SIMD", "unset"))]


def thread_report(peer_threads=1):
    """Lines naming the CPU affinity of this process, the intra-op thread
    counts of the toolkit's ONNX Runtime sessions and of the peer's
    (``peer_threads``), the CPU and the SIMD forms (simd_report), and the
    OpenBLAS and OpenMP pools loaded
    (threadpoolctl), or their settings where threadpoolctl is missing."""
    from qelv.api.session import runtime_threads

    lines = ["CPU affinity: {} ({} CPUs); the toolkit's ONNX Runtime sessions take {} intra-op thread(s) "
             "(session.runtime_threads; QELV_THREADS={}); the peer {}".format(
                 sorted(os.sched_getaffinity(0)), len(os.sched_getaffinity(0)), runtime_threads(),
                 os.environ.get("QELV_THREADS", "unset"), peer_threads)] + simd_report()
    try:
        from threadpoolctl import threadpool_info

        lines.append("thread pools: " + ", ".join("{} {}".format(p.get("internal_api"), p.get("num_threads"))
                                                   for p in threadpool_info()))
    except ImportError:
        lines.append("thread pools: OMP_NUM_THREADS={}, OPENBLAS_NUM_THREADS={} (threadpoolctl not installed)".format(
            os.environ.get("OMP_NUM_THREADS", "unset"), os.environ.get("OPENBLAS_NUM_THREADS", "unset")))
    return lines


def reset_peak_rss():
    """Starts this process's peak RSS (VmHWM) anew from its present RSS;
    False where the system does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_mb():
    """This process's peak RSS (VmHWM: its own memory's, where getrusage's
    maxrss keeps the parent's from before the exec)."""
    import resource

    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    # kB on Linux, bytes on macOS.
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1024 << 10 if sys.platform == "darwin" else 1024)
