"""The older whole-model upgrader: class ``Opset_Convertor``.

``Opset_Convertor(model).convert()`` rebuilds an ONNX model node by node as an
operator-set-12 model: the Clip, Pad and Slice nodes of an operator-set-9
model and the Upsample and Resize nodes of an operator-set-9 or -10 model take
their operator-set-11/10 forms (attributes become constant inputs, Upsample
becomes Resize); every other node is copied with the graph inputs and
initializers it reads. The new model is checked with the ONNX checker, shape
inferred, and (with ``check``) compared with the source by a run of both on
random inputs. It works on ONNX messages alone and uses no graph IR.

Started as a program it upgrades one model file and writes it to the file
that ``--output`` names, by default "./tmp.onnx" (never over a file that
stands there):

    python -m qelv.base.convertor.opset_convertor.opset_upgrader_legacy model.onnx [--output new.onnx]
"""

import copy
import os

import numpy as np
import onnx
from onnx import OperatorSetIdProto, TensorProto, helper, shape_inference
from scipy.spatial import distance

from qelv.api.qelv_log import QELVLog as qelvLog


def _contains(messages, msg):
    """``msg in messages`` by content, comparing names first."""
    return any(m.name == msg.name and m == msg for m in messages)


def _prefix(node, index):
    """Stem of the names made for a node: its name, or its position."""
    return node.name if node.name != "" else str(index)


class Opset_Convertor:
    def __init__(self, onnx_model=None, onnx_name=None, has_custom_op=False, check=True):
        self.model = copy.deepcopy(onnx_model)
        self.ori_NodeList = onnx_model.graph.node
        self.ori_initializer = onnx_model.graph.initializer
        self.ori_input = onnx_model.graph.input
        self.ori_output = onnx_model.graph.output
        self.ori_opset = self.model.opset_import[0].version
        self.model_name = onnx_name
        self.NodeList = []
        self.in_tvi = []
        self.init_t = []
        self.has_custom_op = has_custom_op
        self.check = check

    def convert(self):
        """The upgraded model; see the module docstring."""
        procs = {"Upsample": self.upsample_proc, "Resize": self.upsample_proc, "Slice": self.slice_proc,
                 "Pad": self.pad_proc, "Clip": self.clip_proc}
        for index, node in enumerate(self.ori_NodeList):
            proc = procs.get(node.op_type)
            if proc is not None and proc(node, index):
                # The graph inputs and initializers the replaced node read
                # (its data input, the scales of an Upsample) come along too.
                self._carry(node)
                continue
            self.NodeList.append(copy.deepcopy(node))
            self._carry(node)
        return self.createOnnxModel()

    def _carry(self, node):
        """Appends copies of the source graph inputs and initializers that
        ``node`` reads and that the new lists do not hold yet, in the order of
        the source lists."""
        names = set(node.input)
        new_inputs = [copy.deepcopy(vi) for vi in self.ori_input
                      if vi.name in names and not _contains(self.in_tvi, vi)]
        new_inits = [copy.deepcopy(t) for t in self.ori_initializer
                     if t.name in names and not _contains(self.init_t, t)]
        self.in_tvi.extend(new_inputs)
        self.init_t.extend(new_inits)

    def upsample_proc(self, node, index):
        """Upsample and the Resize of operator sets 9 and 10 (inputs X, scales)
        become the Resize of operator set 11 (X, roi, scales). The older forms
        divide output coordinates by the scale and pick the nearest input with
        floor, so the new node is "asymmetric" and, in nearest mode, "floor"."""
        if self.ori_opset not in (9, 10):
            return False
        in_name = list(node.input)
        roi_pname = _prefix(node, index) + "_resize_roi"
        in_name.insert(1, roi_pname)
        self.in_tvi.append(helper.make_tensor_value_info(roi_pname, TensorProto.FLOAT, [0]))
        self.init_t.append(helper.make_tensor(roi_pname, TensorProto.FLOAT, [0], []))
        mode = b""
        for attr in node.attribute:
            if attr.name == "mode":
                mode = attr.s
        if not mode:
            mode = "nearest"
        if isinstance(mode, bytes):
            mode = mode.decode("utf-8")
        if mode in ("bilinear", "trilinear"):
            mode = "linear"
        dic = {"mode": mode, "coordinate_transformation_mode": "asymmetric"}
        if mode == "nearest":
            dic["nearest_mode"] = "floor"
        self.NodeList.append(helper.make_node("Resize", in_name, list(node.output), node.name, **dic))
        return True

    def slice_proc(self, node, index):
        """Slice of operator set 9: starts, ends and axes become inputs."""
        if self.ori_opset != 9:
            return False
        dic = {"starts": None, "ends": None, "axes": None, "steps": None}
        prefix = _prefix(node, index)

        def add_info(name, type, pdata):
            n = len(pdata)
            self.in_tvi.append(helper.make_tensor_value_info(name, type, [n]))
            self.init_t.append(helper.make_tensor(name, type, [n], pdata))

        for attr in node.attribute:
            dic[attr.name] = prefix + "_" + attr.name
            add_info(dic[attr.name], attr.type, list(attr.ints))
        if dic["axes"] is None:
            del dic["axes"]
        if dic["steps"] is None:
            del dic["steps"]
        self._make_node(node, dic)
        return True

    def pad_proc(self, node, index):
        """Pad of operator set 9: pads and the fill value become inputs, the
        mode stays an attribute."""
        if self.ori_opset != 9:
            return False
        dic = {"pads": None, "value": None}
        pdic = {"mode": None}
        prefix = _prefix(node, index)

        def add_info(name, type, pdata):
            try:
                n = len(pdata)
                tvi = helper.make_tensor_value_info(name, type, [n])
                t = helper.make_tensor(name, type, [n], pdata)
            except Exception:
                tvi = helper.make_tensor_value_info(name, type, [1])
                t = helper.make_tensor(name, type, [1], [pdata])
            self.in_tvi.append(tvi)
            self.init_t.append(t)

        for attr in node.attribute:
            if attr.name == "pads":
                dic["pads"] = prefix + "_" + attr.name
                add_info(dic["pads"], attr.type, list(attr.ints))
            elif attr.name == "value":
                dic["value"] = prefix + "_" + attr.name
                add_info(dic["value"], attr.type, attr.f)
            elif attr.name in pdic:
                pdic[attr.name] = attr.s.decode("utf-8")
        self._make_node(node, dic, pdic)
        return True

    def clip_proc(self, node, index):
        """Clip of operator set 9: the limits become inputs 1 and 2."""
        if self.ori_opset != 9:
            return False
        dic = {"min": None, "max": None}
        prefix = _prefix(node, index)

        def add_info(name, type, pdata):
            self.in_tvi.append(helper.make_tensor_value_info(name, type, []))
            self.init_t.append(helper.make_tensor(name, type, [], [pdata]))

        for attr in node.attribute:
            dic[attr.name] = prefix + "_" + attr.name
            add_info(dic[attr.name], attr.type, attr.f)
        self._make_node(node, dic)
        return True

    def _make_node(self, node, in_dic, attr_dic=None):
        """Appends to ``NodeList`` a node of the same type, name and outputs
        whose inputs are the node's followed by one per entry of ``in_dic``
        (an empty name for an entry without value), with the attributes of
        ``attr_dic`` that have a value. The source node is left as it was."""
        in_name = list(node.input)
        for value in in_dic.values():
            in_name.append(value if value else "")
        attrs = {k: v for k, v in (attr_dic or {}).items() if v is not None}
        self.NodeList.append(helper.make_node(node.op_type, in_name, list(node.output), node.name, **attrs))

    def createOnnxModel(self):
        """The new model from the lists: operator set 12, checked (without
        custom operators) and shape inferred; compared with the source when
        ``check`` is true."""
        graph_def = helper.make_graph(self.NodeList, self.model_name if self.model_name else self.model.graph.name,
                                      self.in_tvi, self.ori_output, self.init_t)
        opsets = OperatorSetIdProto()
        opsets.version = 12
        model_def = helper.make_model(graph_def, producer_name="ZQ", opset_imports=[opsets])
        if not self.has_custom_op:
            onnx.checker.check_model(model_def, full_check=True)
        new_model = shape_inference.infer_shapes(model_def)
        if self.check == True:  # noqa: E712 - 1 counts, other truthy values do not
            self.check_result(new_model)
        return new_model

    def check_result(self, new_model):
        """Runs the source and the new model on the same random input and logs
        the cosine similarity of every output. The sessions are the
        package's own: a quantised model runs unoptimised, as it says, so
        the cosine does not depend on the CPU's int8 kernels."""
        from qelv.api.session import runtime_session

        onnx_sess_ori = runtime_session(self.model)
        input_feed = {}
        for inp in onnx_sess_ori.get_inputs():
            input_feed[inp.name] = np.random.randint(0, 255, inp.shape).astype(np.float32)
        ori_out = onnx_sess_ori.run(None, input_feed)
        onnx_sess_new = runtime_session(new_model)
        new_out = onnx_sess_new.run(None, input_feed)
        qelvLog.i("_opset_convert check results:")
        outputs = onnx_sess_ori.get_outputs()
        for j in range(len(new_out)):
            dist = distance.cosine(ori_out[j].reshape(-1), new_out[j].reshape(-1))
            qelvLog.i('    "{}": cosine = {}'.format(outputs[j].name, 1 - dist))
        qelvLog.i("")


DEFAULT_OUTPUT = "tmp.onnx"


def _main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description="Upgrades an ONNX model to operator set 12.")
    parser.add_argument("onnx_path", help="the model file to upgrade")
    parser.add_argument("--output", help="the file to write the upgraded model to (default: ./{} in the working "
                                         "folder, which is never replaced)".format(DEFAULT_OUTPUT))
    args = parser.parse_args(argv)
    from qelv.api import onnx_guard
    from qelv.api.qelv_utils import quoted, save_onnx

    onnxmodel = onnx_guard.load_model(args.onnx_path)
    if onnxmodel.opset_import[0].version == 12:
        print("Onnx model is Already Version 12! ")
        return 0
    output, takes = args.output, None
    if output is None:
        # A name of the working folder that nobody gave: a file there is the
        # user's, never replaced.
        output = os.path.join(".", DEFAULT_OUTPUT)
        takes = lambda dfd, name: False  # noqa: E731
        if os.path.lexists(output):
            raise ValueError("The output file {} exists already and is never replaced: name the output with "
                             "--output, or move the file away!".format(quoted(output)))
    model_convert = Opset_Convertor(onnx_model=onnxmodel, onnx_name="tmp")
    new_model = model_convert.convert()
    save_onnx(new_model, output, takes=takes)
    print("The upgraded model is written to {}.".format(quoted(output)))
    return 0


def main(argv=None):
    """The command line's exit code: 0, or 1 for a refusal (said in one line)."""
    from qelv.api.qelv_utils import run_command

    return run_command("opset_upgrader_legacy", _main, argv)


if __name__ == "__main__":
    raise SystemExit(main())
