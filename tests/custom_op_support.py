"""A graph IR for calling the custom operator functions directly: the graph
IR's attribute query with its table of defaults, no constants, a model of
operator set 12."""

from onnx import helper

from qelv.api.net_graph import IRGraph


class AttrIR:
    def_attr = IRGraph.def_attr
    get_attr = IRGraph.get_attr
    consts = []
    model = helper.make_model(helper.make_graph([], "g", [], []), opset_imports=[helper.make_opsetid("", 12)])
