"""The board runs of ``QELVBase`` (``BoardRuns``, one of its bases): guarded
steps of the device runtime, the measuring runs and their performance and
memory reports, the SDK version and the device list, the dump folders on a
device, and an inference on the board."""

import sys
import traceback
from collections import OrderedDict

import numpy as np

from qelv.api.compiled_model import shown_value as _shown_value
from qelv.api.qelv_log import QELVError, qelvLog
from qelv.api.settings_table import refusal as argument_refusal


class BoardRuns:
    """The board runs of ``QELVBase``."""

    # What the board runs read of the session, which QELVBase sets (the
    # names it gives them there); they never assign them.
    qelv_model: "bytes"  # the compiled model of the last build (None before one)
    inputs_meta: "dict"  # the loaded model's inputs: name -> shape, layout, mean and std
    quantizer: "object"  # the build's Quantizer (None for a float build)
    use_simulator: "bool"  # whether the last host run took the quantisation simulator
    _print_traceback: "staticmethod"  # the session's logging of a failure's trace

    # The NPU cores that a core mask may name, by board target.
    _CORE_MASKS = {"zq1530": [0, 1, 2, 4, 3, 7]}

    def _release_qelv_runtime(self):
        if self.qelv_runtime is None:
            return
        self.qelv_runtime.release()
        self.qelv_runtime = None

    _NO_VALUE = object()

    @staticmethod
    def _report_failure(message):
        """Reports the failure being handled: ``message`` (in the debug log
        alone after a refusal of the toolkit's own, whose line said what is
        wrong), then, for an error
        that no check of the toolkit foresaw (a tool that is not installed, a
        board that does not answer), its kind and text on one line; the
        traceback goes to the debug log only."""
        err = sys.exc_info()[1]
        frame = sys._getframe(1)
        while frame.f_back is not None and frame.f_code.co_name in ("_board_step", "_board_step_failed"):
            frame = frame.f_back
        prefix = frame.f_code.co_name + ": "
        # A refusal that was said already (logged where it was found) gets
        # no second line.
        if isinstance(err, QELVError):
            qelvLog.d(prefix + message)
        else:
            qelvLog.e(prefix + message, False, show_func=False)
        if err is not None and not isinstance(err, QELVError) and str(err) and not getattr(err, "refusal", None):
            reason = " ".join(str(err).split())[:400]
            if isinstance(err, OSError) and err.filename:
                reason = "{} ({})".format(err.strerror or reason, err.filename)
            qelvLog.e("{}{}: {}".format(prefix, type(err).__name__, reason), False, show_func=False)
        for line in traceback.format_exc().split("\n"):
            if line:
                qelvLog.d(line)

    @staticmethod
    def _board_step(message, call, *args, **kwargs):
        """Runs one guarded board step: its value, or ``_NO_VALUE`` after any
        error, which is logged as ``message`` and its reason."""
        try:
            return call(*args, **kwargs)
        except Exception:
            BoardRuns._report_failure(message)
            return BoardRuns._NO_VALUE

    @staticmethod
    def _run_on_board(rt, get_frame_id=False):
        """One run on the board; a failed run is an error (the outputs fetched
        after it would be those of an earlier run)."""
        ret = rt.run(get_frame_id)
        status = ret[0] if get_frame_id else ret
        if status < 0:
            from qelv.api.qelv_runtime import qelv_runtime_api_ret_code

            raise Exception("QELV run failed. error code: {}".format(qelv_runtime_api_ret_code.get(str(status), status)))
        return ret

    def _measuring_run(self, rt):
        """The graph built when it is not, inputs that the board makes from its
        own input attributes, one run and its outputs fetched (and dropped).
        False after a guarded step failed (logged); an error of the output
        fetch reaches the caller."""
        if not rt.get_graph_is_built():
            if self._board_step("Catch exception when init model!", rt.build_graph, self.qelv_model) \
                    is BoardRuns._NO_VALUE:
                return False
        if self._board_step("Catch exception when setting inputs", rt.set_inputs, inputs=None, data_format=None,
                            eval_perf=True) is BoardRuns._NO_VALUE:
            return False
        if self._board_step("Catch exception when running QELV model!", BoardRuns._run_on_board, rt) \
                is BoardRuns._NO_VALUE:
            return False
        rt.get_outputs()
        return True

    def _check_board_runtime(self):
        if self.use_simulator:
            qelvLog.e("Not support in simulator environment, please set target in init_runtime!")
        if self.qelv_runtime is None:
            qelvLog.e("The runtime has not been initialized, please call init_runtime first!")

    @staticmethod
    def _collect_hardware_perf_detail(detail):
        """The per-layer performance text of the board as a performance detail
        record (``string``, ``layers``, ``total_time`` 0). An old board runtime
        marks its lines with "[QELV_PERF]"; only those lines are kept, without
        the marker."""
        perfs = OrderedDict()
        perfs["string"] = detail
        perfs["layers"] = OrderedDict()
        perfs["total_time"] = 0
        if "[QELV_PERF]" in detail:
            qelvLog.w("libqelvrt.so in board is old, please update!")
            detail_lines = detail.strip().splitlines()
            detail2 = ""
            for line in detail_lines:
                if "[QELV_PERF]" in line:
                    detail2 += line[12:] + "\n"
            perfs["string"] = detail2
        return perfs

    def _detail_text(self, rt, length_failed, text_failed):
        """The board's detail text of the last measuring run and its length,
        read in two guarded steps (their failures worded as the caller's
        ``length_failed`` and ``text_failed``): (None, None) after a logged
        failure, (None, 0) for an empty detail, which the caller tells."""
        detail_len = self._board_step(length_failed, rt.get_run_perf_detail_len)
        if detail_len is BoardRuns._NO_VALUE:
            return None, None
        if detail_len == 0:
            return None, 0
        text = self._board_step(text_failed, rt.get_run_perf_detail, detail_len)
        if text is BoardRuns._NO_VALUE:
            return None, None
        return text, detail_len

    def _get_run_perf_on_hardware(self):
        """One measuring run on the board: the performance detail record, or
        None after a logged failure."""
        if self.qelv_model is None:
            qelvLog.e("QELV model is None", False)
            return None
        rt = self.qelv_runtime
        if not self._measuring_run(rt):
            return None
        if rt.get_perf_debug():
            text, detail_len = self._detail_text(rt, "Catch exception when getting perf detail length!",
                                                 "Catch exception when getting performance detail.")
            if text is None:
                if detail_len == 0:
                    qelvLog.e("Get model perf detail success, but detail is empty!", False)
                return None
            perfs = self._board_step("Catch exception when collecting performance detail.",
                                     BoardRuns._collect_hardware_perf_detail, text)
            return None if perfs is BoardRuns._NO_VALUE else perfs
        perfs = OrderedDict()

        def run_time():
            perfs["total_time"] = rt.get_run_time_on_hardware()
            qelvLog.i("You can set perf_debug to True in init_runtime to get more detail performance information!")

        if self._board_step("Catch exception when getting run time.", run_time) is BoardRuns._NO_VALUE:
            return None
        return perfs

    def format_perf_detail(self, detail):
        """The performance report: a frame, the debug notice (per-layer
        collection), the board's text and the total time with the frame rate."""
        if self.qelv_runtime is None:
            qelvLog.e("The runtime has not been initialized, please call init_runtime first!")
        perf_debug = self.qelv_runtime.perf_debug
        rule = "=" * 115 + "\n"
        text = rule + " " * 31 + "Performance" + " " * 30 + "\n"
        if perf_debug:
            text += " " * 8 + "#### The performance result is just for debugging, ####\n"
            text += " " * 8 + "#### may worse than actual performance!            ####\n"
        text += rule
        if "string" in detail:
            text += detail["string"] + "\n"
        if detail["total_time"] > 0:
            text += "Total Time(us): {}\n".format(detail["total_time"])
            text += "FPS: %.2f\n" % (1000000.0 / detail["total_time"])
        text += rule
        return text

    def eval_perf(self, is_print):
        """Runs the model once on the board and returns the performance report
        (printed when ``is_print``)."""
        refusal = argument_refusal("eval_perf", is_print=is_print)
        if refusal:
            qelvLog.e(refusal)
        self._check_board_runtime()
        perfs = self._get_run_perf_on_hardware()
        if perfs is None:
            qelvLog.e("Performance information is empty, some mistakes may happened.")
        format_detail_str = self.format_perf_detail(detail=perfs)
        if is_print:
            qelvLog.p(format_detail_str)
        return format_detail_str

    @staticmethod
    def _collect_memory_detail(memory_detail_str):
        """The three totals of the board's memory profile text."""
        def value(line):
            return int(line.split(":")[1].strip(), 10)

        detail = OrderedDict()
        for line in memory_detail_str.splitlines():
            if "Total Weight Memory" in line:
                detail["total_weight_allocation"] = value(line)
            if "Total Internal Memory" in line:
                detail["total_internal_allocation"] = value(line)
            if "Total Memory" in line:
                detail["total_model_allocation"] = value(line)
        if "total_model_allocation" not in detail:
            detail["total_model_allocation"] = detail["total_weight_allocation"] + detail["total_internal_allocation"]
        return detail

    def _get_memory_detail_on_hardware(self):
        rt = self.qelv_runtime
        if not rt.get_eval_memory():
            qelvLog.e("When init runtime, parameter <eval_mem> should be set to True, or we can not eval memory!",
                      False)
            return None
        if self.qelv_model is None:
            qelvLog.e("QELV model is None, please load model first!", False)
            return None
        if not self._measuring_run(rt):
            return None
        text, detail_len = self._detail_text(rt, "Catch exception when getting memory detail length.",
                                             "Catch exception when getting memory detail.")
        if detail_len == 0:
            qelvLog.e("Get memory detail success, but detail is empty!", False)
        if text is None:
            return None
        if len(text) != detail_len:
            qelvLog.e("Catch exception when getting memory detail, len of memory_detail_str {} vs {}".format(
                len(text), detail_len), False)
            return None
        detail = self._board_step("Catch exception when collecting performance detail.",
                                  BoardRuns._collect_memory_detail, text)
        return None if detail is BoardRuns._NO_VALUE else detail

    def format_memory_detail(self, detail):
        """The memory report of the board's memory detail record."""
        if self.qelv_model is None:
            qelvLog.e("QELV model is None, please load model first!")
        def get_readable_value(value):
            if value < 1024:
                return "Byte", str(value)
            if value < 1048576:
                return "KiB", "%.2f" % (value / 1024.0)
            return "MiB", "%.2f" % (value / 1048576.0)

        rule = "=" * 54 + "\n"
        text = rule + " " * 12 + "Memory Profile Info Dump" + " " * 18 + "\n" + rule
        text += "NPU model memory detail(bytes):\n"
        unit, value = get_readable_value(detail["total_weight_allocation"])
        text += "    Total Weight Memory: {} {}\n".format(value, unit)
        unit, value = get_readable_value(detail["total_internal_allocation"])
        text += "    Total Internal Tensor Memory: {} {}\n".format(value, unit)
        unit, value = get_readable_value(detail["total_model_allocation"])
        text += "    Total Memory: {} {}\n".format(value, unit)
        text += "\n"
        text += "INFO: When evaluating memory usage, we need consider  \n"
        unit, value = get_readable_value(len(self.qelv_model))
        text += "the size of model, current model size is: {} {}       \n".format(value, unit)
        text += rule
        return text

    def eval_memory(self, is_print):
        """Runs the model once on a board runtime made with ``eval_mem`` and
        returns the memory detail record (the report is printed when
        ``is_print``), or None after a logged failure."""
        refusal = argument_refusal("eval_memory", is_print=is_print)
        if refusal:
            qelvLog.e(refusal)
        self._check_board_runtime()
        detail = self._get_memory_detail_on_hardware()
        if is_print and detail is not None:
            qelvLog.p(self.format_memory_detail(detail=detail))
        return detail

    def get_sdk_version(self):
        """The version report of the board's runtime (API and driver), or None
        when the model could not be initialised on the board."""
        self._check_board_runtime()
        rt = self.qelv_runtime
        if not rt.get_graph_is_built():
            if self._board_step("Catch exception when init model!", rt.build_graph, self.qelv_model) \
                    is BoardRuns._NO_VALUE:
                return None
        sdk_version, _, _ = rt.get_sdk_version()
        return sdk_version

    def list_devices(self):
        """(boards adb lists, boards the transfer proxy lists); a board both
        list is a transfer proxy board."""
        from qelv.api import qelv_platform

        try:
            adb_devices = qelv_platform.get_adb_devices()
            ntb_devices = qelv_platform.get_ntb_devices()
        except QELVError:
            return -1
        except (RuntimeError, OSError) as err:
            # A tool that is missing or does not answer: its reason, once.
            if str(err):
                qelvLog.e(" ".join(str(err).split()), False)
            return -1
        adb_devices = [d for d in adb_devices if d not in ntb_devices]
        return adb_devices, ntb_devices

    def _get_dump_path_on_devices(self):
        """Where on the board the runtime wrote the dumps of the last
        inference, or None (logged)."""
        if self.qelv_model is None:
            qelvLog.e("QELV model is None", False)
            return None
        rt = self.qelv_runtime
        if not rt.get_graph_is_built():
            try:
                rt.build_graph(self.qelv_model)
            except Exception:
                qelvLog.e("Catch exception when init model!", False)
                self._print_traceback(traceback.format_exc())
                return None
        try:
            length = rt.get_dump_path_len()
        except Exception:
            qelvLog.e("Catch exception when getting dump path length.", False)
            self._print_traceback(traceback.format_exc())
            return None
        if length == 0:
            qelvLog.e("Get dump path success, but detail is empty!", False)
            return None
        try:
            path = rt.get_dump_path(length)
        except Exception:
            qelvLog.e("Catch exception when getting dump path.", False)
            self._print_traceback(traceback.format_exc())
            return None
        if len(path) != length:
            qelvLog.e("Catch exception when getting dump path, len of dump_path {} vs {}".format(len(path), length),
                      False)
            return None
        return path

    def _check_core_mask(self, target, core_mask):
        if target is None:
            qelvLog.e("The 'core_mask' not support in simulator!")
        masks = self._CORE_MASKS.get(target.lower())
        if masks is None:
            qelvLog.e("The 'core_mask' not support in {}!".format(_shown_value(target)))
        if core_mask not in masks:
            qelvLog.e("The core_mask = {} is invalid! valid values are in {}!".format(core_mask, masks))

    def _inference_on_board(self, inputs, data_format, inputs_pass_through, get_frame_id):
        """The board back-end of ``inference``: the graph built if it is not,
        NCHW inputs turned NHWC, one run, and every output that the
        quantisation table knows brought to the shape and element type that
        the input metadata records for it. None after a failure (logged)."""
        if self.qelv_model is None:
            qelvLog.e("QELV model is None, please load model first!", False)
            return None
        runtime = self.qelv_runtime
        if not runtime.get_graph_is_built():
            qelvLog.w("We need do some initial work, it will increase call time of inference for the first time.")
            try:
                runtime.build_graph(self.qelv_model)
            except Exception:
                return self._board_step_failed("Catch exception when init model!")
        try:
            if data_format:
                converted = []
                for i, arr in enumerate(inputs):
                    if data_format[i] == "nchw" and arr.ndim == 4:
                        arr = arr.transpose(0, 2, 3, 1)
                        data_format[i] = "nhwc"
                    converted.append(arr)
                inputs = converted
            runtime.set_inputs(inputs, data_format, inputs_pass_through=inputs_pass_through)
        except Exception:
            return self._board_step_failed("Catch exception when setting inputs.")
        try:
            ret = BoardRuns._run_on_board(runtime, get_frame_id)
        except Exception:
            return self._board_step_failed("Catch exception when running QELV model.")
        try:
            outputs = runtime.get_outputs(get_frame_id)
            attrs = self.inputs_meta.get("attrs") if isinstance(self.inputs_meta, dict) else None
            if attrs:
                from qelv.api.qparam_tools import quant_tensor

                quant_tab = self.quantizer.quant_tab if self.quantizer is not None else {}
                for i, out in enumerate(outputs):
                    for name, attr in attrs.items():
                        if attr["is_output"] and attr["idx"] == i and name in quant_tab:
                            if list(attr["shape"]) != list(np.shape(out)):
                                out = np.reshape(out, attr["shape"])
                            outputs[i] = quant_tensor(out, quant_tab[name], attr["dtype"], attr["layout"])
        except Exception:
            return self._board_step_failed("Catch exception when getting outputs.")
        if get_frame_id:
            outputs.append(ret[1])
        return outputs

    @staticmethod
    def _board_step_failed(message):
        BoardRuns._report_failure(message)
        return None
