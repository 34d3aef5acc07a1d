"""The build road of QELVBase: argument refusals, the order of the pipeline
stages (stand-ins under their module names), the quantisation step, the
annotation and compile hand-off and the batch-size expansion check (ONNX
Runtime as reference)."""

import copy
import os
import re
import sys
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from doubles import fake_libqelvc, install_module, make_args, qlog  # noqa: F401 - fixture
from qelv.api import qelv_platform as qp
from qelv.api.qelv_base import QELVBase
from conftest import ort_session

LIB_FILE = os.path.join(os.path.dirname(qp.get_qelv_lib_path("libqelvc")), "libqelvc.so")
COMPILED = b"QELV\x00\x00\x00\x00-compiled"  # a model file's magic, no model


# --------------------------------------------------------------------------
# A small real model and a stand-in graph IR over it
# --------------------------------------------------------------------------

def small_model():
    """x [1,3,4,4] -> Conv -> Relu -> y [1,2,4,4];  s int64 [1,2] -> Cast -> *k -> z [1,2]."""
    rng = np.random.default_rng(0)
    w = numpy_helper.from_array(rng.standard_normal((2, 3, 3, 3)).astype(np.float32), "w")
    k = numpy_helper.from_array(np.array([[0.5, -2.0]], np.float32), "k")
    nodes = [
        helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c"], ["y"]),
        helper.make_node("Cast", ["s"], ["sf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["sf", "k"], ["z"]),
    ]
    graph = helper.make_graph(
        nodes, "small",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4]),
         helper.make_tensor_value_info("s", TensorProto.INT64, [1, 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2, 4, 4]),
         helper.make_tensor_value_info("z", TensorProto.FLOAT, [1, 2])],
        initializer=[w, k])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    return onnx.shape_inference.infer_shapes(model)


def _dims(vi):
    return [d.dim_value for d in vi.type.tensor_type.shape.dim]


class FakeIR:
    """The graph IR as the build road uses it."""

    def __init__(self, model, qat=False, opt_level=3, check=False, expandable=True):
        self.model = model
        self.qat = qat
        self.opt_level = opt_level
        self.check = check
        self.expandable = expandable
        self.outputs = [o.name for o in model.graph.output]
        self.expand_batch_size = 1
        self.expand_calls = []
        self.rebuilds = 0
        self.do_quantization = None
        self.quantize_dtype = None

    @property
    def settings(self):
        """The build record, as the compile reads it."""
        from qelv.api.build_settings import BuildSettings

        return BuildSettings(opt_level=self.opt_level, qat=self.qat)

    def deepcopy(self):
        return FakeIR(copy.deepcopy(self.model), self.qat, self.opt_level, self.check)

    def annotation_copy(self):
        return self.deepcopy(), None  # a full copy, as for a model without large weights

    def rebuild(self, deep_clean=False, sort_nodes=False):
        self.rebuilds += 1

    def compact(self):
        pass  # the fake's model holds no memory of replaced tensors

    def get_shape(self, name):
        g = self.model.graph
        for vi in list(g.input) + list(g.output) + list(g.value_info):
            if vi.name == name:
                return _dims(vi)
        return None

    def expand_batch(self, n):
        self.expand_calls.append(n)
        if not self.expandable:
            return False
        consts = {t.name for t in self.model.graph.initializer}
        for vi in self.model.graph.input:
            if vi.name not in consts:
                vi.type.tensor_type.shape.dim[0].dim_value = n
        for vi in self.model.graph.output:
            vi.type.tensor_type.shape.dim[0].dim_value *= n
        del self.model.graph.value_info[:]
        self.model = onnx.shape_inference.infer_shapes(self.model)
        self.expand_batch_size = n
        return True

    def calc_params_tflops(self):
        return 1.5, 0.25


def reference_run(model, feed):
    sess = ort_session(model.SerializeToString())
    return sess.run(None, feed)


class OrtSession:
    """The reference inference session, straight over ONNX Runtime."""

    instances = []

    def __init__(self, model, ir=None):
        assert ir is None
        self.sess = ort_session(model.SerializeToString())
        OrtSession.instances.append(self)

    def get_inputs(self):
        return self.sess.get_inputs()

    def get_outputs(self):
        return self.sess.get_outputs()

    def run(self, feed):
        return self.sess.run(None, feed)


# --------------------------------------------------------------------------
# Stand-in stages
# --------------------------------------------------------------------------

class Stages:
    def __init__(self, monkeypatch):
        # The build's node check reads the optimiser's rule tables once: read
        # here, before the stand-ins below take the place of modules that the
        # tables' own module imports from.
        from qelv.api import operator_support

        operator_support.rule_kinds()
        self.events = []
        self.fail_at = None
        self.sim_calls = []
        self.check_calls = []
        ev = self

        class GraphRefiner:
            def __init__(self, ir, inputs_meta, inputs_feed, outputs_truth):
                ev.event("GraphRefiner", ir, inputs_meta, inputs_feed, outputs_truth)

            def base_optimize(self, ir_opset=12):
                ev.event("base_optimize", ir_opset)

            def fold_constant(self, qat_inf=None, no_check=False):
                ev.event("fold_constant", qat_inf)

            def correct_ops(self, qat_inf, result_print=False, check_disable=False):
                ev.event("correct_ops", qat_inf)

            def fuse_ops(self, quant_tab=None, **kw):
                ev.event("fuse_ops", quant_tab)

            def weight_sparsity(self):
                ev.event("weight_sparsity")

        class Quantizer:
            def __init__(self, ir, param):
                ev.event("Quantizer", ir, param)
                self.ir, self.param, self.quant_tab = ir, param, {}

            def run(self, input_meta):
                ev.event("run", input_meta)
                self.quant_tab = {"x": {"scale": [0.5], "zero_point": [0], "min": [-1.0], "max": [1.0]}}
                return 0

            def load_qat_inf(self, qat_inf, input_meta):
                ev.event("load_qat_inf", qat_inf, input_meta)
                qat_inf["seen"] = True
                self.quant_tab = {"x": {"scale": [0.25], "zero_point": [0]}}
                return 0

        class Simulator:
            def __init__(self, qelv_base, init_ori_sess=False, out_dir=None, log=True, infer_once=False):
                ev.sim_calls.append(("init", qelv_base, log, infer_once))

            def inference(self, inputs, data_format, inputs_pass_through):
                ev.sim_calls.append(("inference", inputs, data_format, inputs_pass_through))
                return ["sim-out"]

        def add_quant_to_ir(ir, quant_tab, rm_dataconvert=True, adjust_float=True, is_qcoeff=False):
            ev.event("add_quant_to_ir", ir, quant_tab)
            for entry in quant_tab.values():
                entry["annotated"] = True
            ann = ir.model.graph.quantization_annotation.add()
            ann.tensor_name = "x"

        def add_fw_inf_to_ir(base, ir, quant_tab):
            ev.event("add_fw_inf_to_ir", base, ir, quant_tab)
            del ir.model.metadata_props[:]
            onnx.helper.set_model_props(ir.model, {"batch_size": str(max(base.expand_batch_size, 0))})

        # The build's refusals before the stages read the refiner's table of
        # the inputs that must be constants.
        from qelv.api.graph_refiner import tab_need_const

        install_module(monkeypatch, "qelv.api.graph_refiner", GraphRefiner=GraphRefiner, tab_need_const=tab_need_const)
        install_module(monkeypatch, "qelv.api.quantizer", Quantizer=Quantizer)
        install_module(monkeypatch, "qelv.api.simulator", Simulator=Simulator)
        install_module(monkeypatch, "qelv.api.session", Session=OrtSession)
        install_module(
            monkeypatch, "qelv.api.qparam_tools",
            get_dtype=lambda d: {"8": "int8", "16": "int16"}.get(d, d),
            compute_param=lambda ir, quant_tab, param: ev.event("compute_param", ir, quant_tab, param))
        install_module(
            monkeypatch, "qelv.api.graph_edit_tools",
            elimate_quant_node=lambda ir, qat_inf: ev.event("elimate_quant_node", ir, qat_inf),
            insert_yuv_preprocess=lambda ir, qt, meta, args: ev.event("insert_yuv_preprocess", ir, qt, meta, args),
            add_quant_to_ir=add_quant_to_ir, add_fw_inf_to_ir=add_fw_inf_to_ir)
        install_module(
            monkeypatch, "qelv.api.qelv_utils",
            print_check_results=lambda *a, **k: ev.check_calls.append((a, k)))

        self.compiled = []

        def build(config, norm, model):
            ev.event("libqelvc.build")
            self.compiled.append(onnx.load_from_string(model.handed()))
            model.qelv_model = COMPILED
            return 0

        self.lib = fake_libqelvc(monkeypatch, build, LIB_FILE)

    def event(self, name, *args):
        self.events.append((name,) + args)
        if name == self.fail_at:
            raise RuntimeError("stage {} broke".format(name))

    def names(self):
        return [e[0] for e in self.events]


@pytest.fixture
def stages(monkeypatch):
    monkeypatch.delenv("TEST_MODE", raising=False)
    monkeypatch.delenv("FULL_MODEL_TEST", raising=False)
    OrtSession.instances.clear()
    return Stages(monkeypatch)


def _attrs(model):
    attrs = {}
    for i, vi in enumerate(model.graph.input):
        if vi.name == "x":
            attrs["x"] = {"idx": i, "shape": _dims(vi), "layout": "nchw", "is_output": False, "dtype": "float32",
                          "mean": [0, 0, 0], "std": [1, 1, 1], "rgb2bgr": False}
        else:
            attrs[vi.name] = {"idx": i, "shape": _dims(vi), "layout": "nchw", "is_output": False, "dtype": "int64",
                              "mean": [0], "std": [1], "rgb2bgr": False}
    for i, vi in enumerate(model.graph.output):
        attrs[vi.name] = {"idx": i, "shape": _dims(vi), "layout": "nchw", "is_output": True, "dtype": "float32"}
    return attrs


def make_session(tmp_path, platform="zq1530", qat=False, check=False, **args):
    b = QELVBase(".", False)
    b.config(make_args(target_platform=platform, **args))
    b.check = check
    model = small_model()
    b.ir = FakeIR(model, qat=qat, check=check)
    b.inputs_meta = {"attrs": _attrs(model)}
    x = np.random.default_rng(1).standard_normal((1, 3, 4, 4)).astype(np.float32)
    s = np.array([[3, -4]], np.int64)
    b.input_feed = {"x": x, "s": s}
    b.ori_inputs = [x, s]
    b.ori_outputs = reference_run(model, b.input_feed)
    b.ori_model_path = str(tmp_path / "models" / "small.float.onnx")
    return b


@pytest.fixture
def dataset(tmp_path):
    # One sample of each input of the small model (4-D arrays in NHWC).
    np.save(tmp_path / "x.npy", np.zeros((1, 4, 4, 3), np.float32))
    np.save(tmp_path / "s.npy", np.zeros((1, 2), np.int64))
    path = tmp_path / "dataset.txt"
    path.write_text("x.npy s.npy\n")
    return str(path)


@pytest.fixture
def loaded(tmp_path, stages):
    b = make_session(tmp_path)
    yield b
    b.release()


# --------------------------------------------------------------------------
# Refusals
# --------------------------------------------------------------------------

@pytest.mark.parametrize("setup, kwargs, message", [
    ("unloaded", dict(), "The model has not been loaded, please load it first!"),
    ("plain", dict(do_quantization=True), "If set do_quantization=True, dataset file need be provided. "
                                          "But it`s value is None!"),
    ("plain", dict(do_quantization=True, dataset="missing.txt"), "Dataset file missing.txt not found!"),
    ("t3", dict(do_quantization=False), "Current target_platform(zv0720) not support do_quantization=False!"),
    ("qat", dict(do_quantization=True, dataset="DATASET"),
     "If a quantized model has been import, please set do_quantization=False."),
    ("plain", dict(do_quantization=False, expand_batch_size=129),
     "The expand_batch_size 129 must be an integer in [1 ~ 128], or -1 or 0 (the model's own batch)!"),
    ("plain", dict(do_quantization=False, expand_batch_size=-2),
     "The expand_batch_size -2 must be an integer in [1 ~ 128], or -1 or 0 (the model's own batch)!"),
    ("built", dict(do_quantization=False),
     "Repeat call the 'qelv.build' or 'qelv.hybrid_quantization_step1' is not allow! Load the model again "
            "(load_onnx, ...) to build it anew, or build it in another session."),
])
def test_build_refusals_change_nothing(tmp_path, qlog, stages, dataset, setup, kwargs, message):
    b = make_session(tmp_path, platform="zv0720" if setup == "t3" else "zq1530", qat=setup == "qat")
    if setup == "unloaded":
        b.ir = None
    if setup == "built":
        b.qelv_model = b"QELV-earlier"
    if kwargs.get("dataset") == "DATASET":
        kwargs["dataset"] = dataset
    meta = copy.deepcopy(b.inputs_meta)
    assert b.build(**kwargs) == -1
    assert qlog.has(message, "ERROR")
    assert stages.events == []
    assert b.inputs_meta == meta and b.expand_batch_size == -1 and b.quantizer is None
    assert b.qelv_model == (b"QELV-earlier" if setup == "built" else None)
    b.release()


@pytest.mark.parametrize("args, message", [
    ((True, ["not", "a", "path"]), "Invalid type of dataset: ['not', 'a', 'path'] is a list (list), where build's "
                                   "dataset takes a path or None!"),
    ((False, None, "4"), "Invalid type of expand_batch_size: '4' is a text (str), where build's expand_batch_size "
                         "takes an integer!"),
    # A flag given as a text is no flag, whatever it says.
    (("False", "DATASET"), "Invalid type of do_quantization: 'False' is a text (str), where build's "
                           "do_quantization takes True or False!"),
    (("no", "DATASET"), "Invalid type of do_quantization: 'no' is a text (str), where build's do_quantization "
                        "takes True or False!"),
])
def test_faulty_arguments_fail_without_raising(loaded, stages, qlog, tmp_path, args, message):
    if args[1:2] == ("DATASET",):
        (tmp_path / "dataset.txt").write_text("")
        args = (args[0], str(tmp_path / "dataset.txt")) + args[2:]
    assert loaded.build(*args) == -1
    assert qlog.has(message, "ERROR")
    assert not qlog.has("Traceback", "ERROR")
    assert stages.events == [] and loaded.qelv_model is None and "dataset" not in loaded.inputs_meta


def test_unconfigured_session_fails_without_raising(tmp_path, qlog, stages):
    b = make_session(tmp_path)
    b.args = None
    assert b.build(do_quantization=False) == -1
    # The stage's line says it, alone at the error level; the step's own
    # failure line goes to the debug log.
    errors = qlog.lines("ERROR")
    assert len(errors) == 1 and "failed unexpectedly" in errors[0], errors
    assert qlog.has("Catch exception when building QELV model!", "DEBUG")
    b.release()


def test_float_build_for_t3_goes_on_for_a_qat_model(tmp_path, stages):
    b = make_session(tmp_path, platform="zv0720", qat=True)
    assert b.build(do_quantization=False) == 0
    assert b.qelv_model == COMPILED
    b.release()


@pytest.mark.parametrize("size, warned", [(-1, False), (0, False), (1, False), (31, False), (32, True),
                                          (128, True)])
def test_batch_size_bounds(loaded, qlog, size, warned):
    assert loaded.build(do_quantization=False, expand_batch_size=size) == 0
    assert loaded.expand_batch_size == size
    assert qlog.has("Too large expand_batch_size will greatly increase the memory", "WARNING") == warned


@pytest.mark.parametrize("size", [-2, -1, 0, 1, 128, 129])
def test_the_batch_size_refusal_names_the_values_it_takes(size):
    """Each value is refused, or named as taken by the refusal's own words."""
    from qelv.api.qelv_base import batch_size_refusal
    said = batch_size_refusal(130)
    low, high = (int(v) for v in re.search(r"\[(\d+) ~ (\d+)\]", said).groups())
    also = [int(v) for v in re.findall(r"(?:or |, )(-?\d+)\b", said.split("]", 1)[1])]
    named = low <= size <= high or size in also
    assert (batch_size_refusal(size) is None) == named, (size, said)


# --------------------------------------------------------------------------
# Pipeline
# --------------------------------------------------------------------------

def test_quantised_build_of_an_ordinary_model(loaded, stages, dataset):
    assert loaded.build(True, dataset) == 0
    assert loaded.qelv_model == COMPILED
    assert stages.names() == [
        "GraphRefiner", "base_optimize", "fold_constant", "correct_ops", "fuse_ops", "weight_sparsity",
        "Quantizer", "run", "add_quant_to_ir", "add_fw_inf_to_ir", "libqelvc.build"]
    ev = dict((e[0], e[1:]) for e in stages.events)
    assert ev["GraphRefiner"] == (loaded.ir, loaded.inputs_meta, loaded.input_feed, loaded.ori_outputs)
    assert ev["base_optimize"] == (12,)
    assert ev["fold_constant"][0] is loaded.qat_inf and ev["correct_ops"][0] is loaded.qat_inf
    assert ev["fuse_ops"] == (None,)
    assert loaded.inputs_meta["dataset"] == dataset
    assert loaded.ir.do_quantization is True and loaded.ir.quantize_dtype == "int8"
    assert loaded.quantizer.param["qalgorithm"] == "normal"
    assert [name for name, _ in loaded.build_stages] == [
        "base_optimize", "fold_constant", "correct_ops", "fuse_ops", "weight_sparsity", "calibration", "compile",
        "self-check"]
    assert all(seconds >= 0 for _, seconds in loaded.build_stages)


def test_the_build_says_what_its_stages_took_and_what_it_compiled(loaded, stages, qlog):
    assert loaded.build(False) == 0
    summary, = [x for x in qlog.lines("INFO") if x.startswith("build stages: ")]
    assert "float table" in summary and summary.endswith(" s)")
    # The stand-in's bytes are no compiled model to read operators from.
    assert qlog.has("compiled model: {} bytes".format(len(COMPILED)), "INFO") and loaded.cpu_operators is None
    assert loaded.export_qelv("m.qelv") == 0
    assert qlog.has("QELV model written to {} ({} bytes)".format(os.path.abspath("m.qelv"), len(COMPILED)))


def test_second_build_after_success_is_refused(loaded, qlog):
    assert loaded.build(do_quantization=False) == 0
    assert loaded.build(do_quantization=False) == -1
    assert qlog.has("Repeat call the 'qelv.build'", "ERROR")


def test_float_build_without_a_dataset(loaded, stages):
    assert loaded.build(False, None) == 0
    assert loaded.inputs_meta["dataset"] is None
    assert loaded.ir.do_quantization is False and loaded.ir.quantize_dtype == "fp16"
    assert loaded.quantizer.param["dtype"] == "float16"
    (config, _, _), = stages.lib.calls
    assert config.request_type == "float16"


@pytest.mark.parametrize("check", [False, True])
def test_build_of_a_qat_model(tmp_path, stages, check):
    b = make_session(tmp_path, qat=True, check=check)
    assert b.build(do_quantization=False) == 0
    assert stages.names() == [
        "GraphRefiner", "base_optimize", "fold_constant", "correct_ops", "elimate_quant_node", "Quantizer",
        "load_qat_inf", "fuse_ops", "compute_param", "add_quant_to_ir", "add_fw_inf_to_ir", "libqelvc.build"]
    assert [name for name, _ in b.build_stages] == [
        "base_optimize", "fold_constant", "correct_ops", "elimate_quant_node", "qat table", "fuse_ops",
        "compute_param", "compile"]
    ev = dict((e[0], e[1:]) for e in stages.events)
    assert ev["fuse_ops"] == (b.quantizer.quant_tab,)
    assert ev["compute_param"] == (b.ir, b.quantizer.quant_tab, {"inputs_meta": b.inputs_meta})
    assert ev["elimate_quant_node"][1] is b.qat_inf and ev["load_qat_inf"][0] is b.qat_inf
    assert b.quantizer.param == {"dtype": "int8", "qtype": "asymmetric_quantized", "qmethod": "layer",
                                 "inputs_meta": b.inputs_meta}
    assert os.path.exists("check5_cx_retype.onnx") == check
    # The quantisation step and the pipeline each check once in debug mode.
    prefixes = [a[0] for a, _ in stages.check_calls]
    assert prefixes == (["qat_inf_loader", "fuse_ops"] if check else [])
    b.release()


def test_the_opset_bound_of_the_load_reaches_the_optimiser(tmp_path, stages):
    # A quantisation-aware model may be loaded at a higher opset than plain
    # models; the optimiser must be told the bound of this load.
    b = make_session(tmp_path, qat=True)
    b.ir_opset = 15
    assert b.build(do_quantization=False) == 0
    ev = dict((e[0], e[1:]) for e in stages.events)
    assert ev["base_optimize"] == (15,)
    b.release()


def test_check_mode_writes_the_retyped_model_for_an_ordinary_model(tmp_path, stages):
    b = make_session(tmp_path, check=True)
    assert b.build(do_quantization=False) == 0
    assert os.path.exists("check5_cx_retype.onnx")
    assert stages.check_calls == []
    b.release()


def test_stage_failure_is_reported_and_a_new_build_allowed(loaded, stages, qlog):
    stages.fail_at = "fuse_ops"
    assert loaded.build(do_quantization=False) == -1
    assert qlog.has("The build stage 'fuse_ops' failed unexpectedly: RuntimeError: stage fuse_ops broke", "ERROR")
    assert qlog.has("Catch exception when building QELV model!", "DEBUG")
    # The traceback is for the debug log only.
    assert not qlog.has("Traceback (most recent call last):", "ERROR")
    assert qlog.has("Traceback (most recent call last):", "DEBUG")
    assert loaded.qelv_model is None
    stages.fail_at = None
    assert loaded.build(do_quantization=False) == 0


def test_compile_failure_fails_the_build_and_allows_another(loaded, stages, qlog):
    stages.lib.build = lambda config, norm, model: 1
    assert loaded.build(do_quantization=False) == -1
    assert qlog.has("qelvc.build fail (1)!", "WARNING")
    assert loaded.qelv_model is None


@pytest.mark.parametrize("module, name", [("graph_refiner", "GraphRefiner"), ("quantizer", "Quantizer"),
                                          ("graph_edit_tools", "add_quant_to_ir")])
def test_missing_stage_fails_with_a_clear_message(monkeypatch, loaded, qlog, module, name):
    monkeypatch.setitem(sys.modules, "qelv.api." + module, None)
    assert loaded.build(do_quantization=False) == -1
    assert qlog.has("The pipeline stage '{}.{}' is not available in this installation!".format(module, name),
                    "ERROR")


def test_float_build_with_yuv_fails_after_the_stages_ran(tmp_path, stages, qlog):
    b = make_session(tmp_path, inputs_yuv_fmt=["nv12", None])
    assert b.build(do_quantization=False) == -1
    assert qlog.has("    inputs_yuv_fmt only available when do quantization is True. Ignore yuv module plus in",
                    "ERROR")
    assert qlog.has("Catch exception when building QELV model!", "DEBUG")
    assert stages.names()[-2:] == ["Quantizer", "run"]
    b.release()


def test_quantised_build_with_yuv_inserts_the_block(tmp_path, stages, dataset):
    b = make_session(tmp_path, inputs_yuv_fmt=["nv21", None])
    assert b.build(True, dataset) == 0
    (ir, quant_tab, meta, args), = [e[1:] for e in stages.events if e[0] == "insert_yuv_preprocess"]
    assert ir is b.ir and quant_tab is b.quantizer.quant_tab and meta is b.inputs_meta and args is b.args
    assert stages.names().index("insert_yuv_preprocess") == stages.names().index("run") + 1
    b.release()


@pytest.mark.parametrize("value, written", [("1", True), ("0", False), (None, False)])
def test_full_model_test_report(monkeypatch, loaded, value, written):
    if value is not None:
        monkeypatch.setenv("FULL_MODEL_TEST", value)
    assert loaded.build(do_quantization=False) == 0
    if written:
        with open("optimized_onnx_infor.txt") as f:
            assert f.read() == "PARAMS=1.5MB, TFLOPS=0.25T\n"
    else:
        assert not os.path.exists("optimized_onnx_infor.txt")


# --------------------------------------------------------------------------
# Quantisation step
# --------------------------------------------------------------------------

@pytest.mark.parametrize("quant_alg, configured, want", [
    (None, "kl_divergence", "kl_divergence"),
    ("normal", "mmse", "normal"),
    ("", "mmse", "mmse"),
])
def test_calibration_parameters(tmp_path, stages, quant_alg, configured, want):
    b = make_session(tmp_path, quantized_method="channel", quantized_algorithm=configured)
    assert b._quantize(True, None, quant_alg) == 0
    param = b.quantizer.param
    assert list(param) == ["qtype", "dtype", "qmethod", "qalgorithm", "qnbins", "inputs_meta"]
    assert param["qtype"] == "asymmetric_quantized" and param["dtype"] == "int8"
    assert param["qmethod"] == "channel" and param["qalgorithm"] == want and param["qnbins"] == 1024
    assert param["inputs_meta"] is b.inputs_meta
    runs = [e for e in stages.events if e[0] == "run"]
    assert len(runs) == 1 and runs[0][1] is b.inputs_meta
    b.release()


def test_float_parameters_log_nothing(loaded, stages, qlog):
    loaded._quantize(False)
    assert loaded.quantizer.param == {"dtype": "float16", "qtype": "", "qmethod": "", "inputs_meta": loaded.inputs_meta}
    assert "run" in stages.names() and qlog.lines() == []


def test_qat_import_check_run(tmp_path, stages, qlog):
    b = make_session(tmp_path, qat=True, check=True)
    qat_inf = {"x": {"scale": 0.1, "zero_point": 0}}
    b._quantize(False, qat_inf)
    assert [e[0] for e in stages.events] == ["Quantizer", "load_qat_inf"]
    assert stages.events[1][1] is qat_inf
    assert stages.sim_calls == [("init", b, False, True),
                                ("inference", b.ori_inputs, ["nchw", "nchw"], [0, 0])]
    (args, kwargs), = stages.check_calls
    assert args == ("qat_inf_loader", b.ir.outputs, b.ori_outputs, ["sim-out"])
    assert kwargs["cos_threshold"] == 0.99
    info = qlog.lines("INFO")
    assert info[0] == "qat_inf_loader check ..." and info[-1] == ""
    b.release()


@pytest.mark.parametrize("check, ori_inputs", [(False, True), (True, False)])
def test_qat_import_without_check_run(tmp_path, stages, qlog, check, ori_inputs):
    b = make_session(tmp_path, qat=True, check=check)
    if not ori_inputs:
        b.ori_inputs = None
    b._quantize(False)
    assert stages.sim_calls == [] and qlog.lines() == []
    b.release()


def test_qat_graph_with_do_quant_is_calibrated(tmp_path, stages):
    b = make_session(tmp_path, qat=True)
    b._quantize(True, {"ignored": 1})
    assert "load_qat_inf" not in stages.names() and "qalgorithm" in b.quantizer.param
    b.release()


def test_default_qat_information_is_fresh_per_call(tmp_path, stages):
    b = make_session(tmp_path, qat=True)
    b._quantize(False)
    first = b.quantizer
    b._quantize(False)
    seen = [e[1] for e in stages.events if e[0] == "load_qat_inf"]
    assert seen[0] is not seen[1] and seen[1] == {"seen": True}
    assert b.quantizer is not first
    b.release()


def test_bad_quantized_dtype_keeps_the_quantizer(loaded):
    loaded._quantize(False)
    earlier = loaded.quantizer
    loaded.args.quantized_dtype = "asymmetric_quantized"
    with pytest.raises(ValueError):
        loaded._quantize(True)
    assert loaded.quantizer is earlier


# --------------------------------------------------------------------------
# Annotation and compile hand-off
# --------------------------------------------------------------------------

@pytest.mark.parametrize("size", [-1, 0, 1])
def test_hand_off_without_expansion(loaded, stages, size):
    loaded._quantize(False)
    before = loaded.ir.model.SerializeToString()
    meta = copy.deepcopy(loaded.inputs_meta)
    tab = copy.deepcopy(loaded.quantizer.quant_tab)
    assert loaded._generate_qelv(size) == COMPILED
    assert loaded.ir.expand_calls == [] and loaded.ir.model.SerializeToString() == before
    assert loaded.inputs_meta == meta
    # Only the compiled copy carries the annotations and properties.
    assert loaded.quantizer.quant_tab == tab
    compiled, = stages.compiled
    assert len(compiled.graph.quantization_annotation) == 1 and compiled.metadata_props
    assert len(loaded.ir.model.graph.quantization_annotation) == 0 and not loaded.ir.model.metadata_props


def test_hand_off_with_expansion_compiles_the_unexpanded_copy(loaded, stages):
    loaded._quantize(False)
    loaded.expand_batch_size = 4
    assert loaded._generate_qelv(4) == COMPILED
    assert loaded.ir.expand_calls == [4] and loaded.ir.rebuilds == 1
    shapes = {k: v["shape"] for k, v in loaded.inputs_meta["attrs"].items()}
    assert shapes == {"x": [4, 3, 4, 4], "s": [4, 2], "y": [4, 2, 4, 4], "z": [4, 2]}
    compiled, = stages.compiled
    saved = onnx.load(loaded.ir_model_path)
    for m in (compiled, saved):
        assert _dims(m.graph.input[0]) == [1, 3, 4, 4]
        assert {p.key: p.value for p in m.metadata_props}["batch_size"] == "4"


def test_check_mode_saves_the_compiled_model_twice(tmp_path, stages):
    b = make_session(tmp_path, check=True)
    b._quantize(False)
    b._generate_qelv()
    with open("check.onnx", "rb") as f1, open(b.ir_model_path, "rb") as f2:
        assert f1.read() == f2.read()
    b.release()


@pytest.mark.parametrize("source, saved", [
    ("/tmp/in/resnet50.float.onnx", "resnet50.float.onnx"),
    ("yolo.cfg", "yolo.onnx"),
    ("models/net", "net.onnx"),
    ("/x/.hidden", ".hidden.onnx"),
])
def test_saved_model_name(loaded, stages, source, saved):
    loaded._quantize(False)
    loaded.ori_model_path = source
    loaded._generate_qelv()
    assert loaded.ir_model_path == loaded.temp_dir.name + "/" + saved
    assert os.path.isfile(loaded.ir_model_path)
    assert not os.path.exists("check.onnx")


def test_failed_compile_keeps_the_saved_model(loaded, stages):
    loaded._quantize(False)
    stages.lib.build = lambda config, norm, model: 1
    assert loaded._generate_qelv() is None
    assert os.path.isfile(loaded.ir_model_path)


# --------------------------------------------------------------------------
# Batch-size expansion check
# --------------------------------------------------------------------------

def test_expansion_without_check_touches_nothing(loaded, stages, qlog):
    feed = {k: v.copy() for k, v in loaded.input_feed.items()}
    assert loaded._expand_batch_size(2) is True
    assert loaded.ir.expand_calls == [2] and OrtSession.instances == [] and qlog.lines() == []
    assert not os.path.exists("check5_expand_batch_size.onnx")
    assert all(np.array_equal(feed[k], loaded.input_feed[k]) for k in feed)


def test_refused_expansion_skips_the_check(tmp_path, stages, qlog):
    b = make_session(tmp_path, check=True)
    b.ir.expandable = False
    assert b._expand_batch_size(2) is True
    assert OrtSession.instances == [] and not os.path.exists("check5_expand_batch_size.onnx")
    b.release()


def test_expansion_check_against_onnx_runtime(tmp_path, stages, qlog):
    b = make_session(tmp_path, check=True)
    # Reference arrays of other element types than the model takes.
    b.input_feed = {"x": b.input_feed["x"].astype(np.float64), "s": b.input_feed["s"].astype(np.int32)}
    assert b._expand_batch_size(3) is True
    saved = onnx.load("check5_expand_batch_size.onnx")
    assert _dims(saved.graph.input[0]) == [3, 3, 4, 4]
    assert b.input_feed["x"].dtype == np.float32 and b.input_feed["x"].shape == (3, 3, 4, 4)
    assert b.input_feed["s"].dtype == np.int64 and b.input_feed["s"].shape == (3, 2)
    info = qlog.lines("INFO")
    assert info[0] == "" and info[1] == "_expand_batch_size check results:" and info[-1] == ""
    lines = info[2:-1]
    assert len(lines) == 2
    for line, name in zip(lines, ("y", "z")):
        m = re.fullmatch(r'    "{}": cosine = (\S+)'.format(name), line)
        assert m and abs(float(m.group(1)) - 1.0) < 1e-6
    b.release()


class CraftedSession:
    """A reference session that returns fixed outputs."""

    outputs = None

    def __init__(self, model, ir=None):
        pass

    def get_inputs(self):
        return [SimpleNamespace(name="x", type="tensor(float)"), SimpleNamespace(name="s", type="tensor(int64)")]

    def get_outputs(self):
        return [SimpleNamespace(name="y"), SimpleNamespace(name="z")]

    def run(self, feed):
        return CraftedSession.outputs


def test_expansion_check_min_max_and_undefined_similarity(monkeypatch, tmp_path, stages, qlog):
    install_module(monkeypatch, "qelv.api.session", Session=CraftedSession)
    b = make_session(tmp_path, check=True)
    ref_y = np.ones((1, 2, 4, 4), np.float32)
    b.ori_outputs = [ref_y, np.array([[1.0, 0.0]], np.float32)]
    y = np.stack([ref_y[0], -ref_y[0]])          # cosines 1 and -1
    z = np.zeros((2, 2), np.float32)             # undefined similarities
    CraftedSession.outputs = [y, z]
    with np.errstate(all="ignore"):
        b._expand_batch_size(2)
    lines = qlog.lines("INFO")[2:-1]
    assert lines == ['    "y": cosine_min = -1.0  cosine_max = 1.0',
                     '    "z": cosine_min = 100000  cosine_max = -100000']
    b.release()


def test_hand_off_with_the_graph_ir_and_onnx_runtime(tmp_path, stages, qlog):
    net_graph = pytest.importorskip("qelv.api.net_graph")
    b = make_session(tmp_path, check=True)
    b.ir = net_graph.IRGraph(small_model(), opt_level=3, check=True)
    b._quantize(False)
    b.expand_batch_size = 3
    assert b._generate_qelv(3) == COMPILED
    shapes = {k: v["shape"] for k, v in b.inputs_meta["attrs"].items()}
    assert shapes == {"x": [3, 3, 4, 4], "s": [3, 2], "y": [3, 2, 4, 4], "z": [3, 2]}
    compiled, = stages.compiled
    assert _dims(compiled.graph.input[0]) == [1, 3, 4, 4]
    # The expanded session model still computes the reference per batch item.
    outs = reference_run(b.ir.model, b.input_feed)
    for out, ref in zip(outs, b.ori_outputs):
        assert out.shape[0] == 3 and np.allclose(out, np.concatenate([ref] * 3), atol=1e-6)
    lines = qlog.lines("INFO")
    start = lines.index("_expand_batch_size check results:")
    for line, name in zip(lines[start + 1:start + 3], ("y", "z")):
        m = re.fullmatch(r'    "{}": cosine = (\S+)'.format(name), line)
        assert m and abs(float(m.group(1)) - 1.0) < 1e-6
    b.release()


def test_expansion_check_with_the_package_session(tmp_path, qlog):
    # The graph IR and the reference session of the package, no stand-ins.
    net_graph = pytest.importorskip("qelv.api.net_graph")
    pytest.importorskip("qelv.api.session")
    b = QELVBase(".", False)
    b.check = True
    model = small_model()
    b.ir = net_graph.IRGraph(model, opt_level=3, check=True)
    x = np.random.default_rng(2).standard_normal((1, 3, 4, 4)).astype(np.float32)
    b.input_feed = {"x": x.astype(np.float64), "s": np.array([[5, 7]], np.int32)}
    b.ori_outputs = reference_run(model, {"x": x, "s": np.array([[5, 7]], np.int64)})
    assert b._expand_batch_size(2) is True
    assert b.input_feed["x"].dtype == np.float32 and b.input_feed["x"].shape == (2, 3, 4, 4)
    assert b.input_feed["s"].dtype == np.int64 and b.input_feed["s"].shape == (2, 2)
    outs = reference_run(b.ir.model, b.input_feed)
    for out, ref in zip(outs, b.ori_outputs):
        assert np.allclose(out, np.concatenate([ref] * 2), atol=1e-6)
    lines = qlog.lines("INFO")
    start = lines.index("_expand_batch_size check results:")
    for line, name in zip(lines[start + 1:start + 3], ("y", "z")):
        m = re.fullmatch(r'    "{}": cosine = (\S+)'.format(name), line)
        assert m and abs(float(m.group(1)) - 1.0) < 1e-6
    b.release()
