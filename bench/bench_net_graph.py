"""Time of the graph IR's whole-graph operations against graph size.

Builds chains of N Add nodes, each with its own initializer, and times the
construction (cleaning, shape inference, tables), a rebuild that sorts the
reversed node list, and the per-layer cut. Each should grow about linearly
with N: the tables are filled through name-indexed lookups and the sorter
walks with an explicit stack, not by recursion.

    python bench/bench_net_graph.py [N ...]
"""

import copy
import sys
import time

import numpy as np
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.api.net_graph import IRGraph


def chain(n):
    nodes, inits = [], []
    for i in range(n):
        nodes.append(h.make_node("Add", ["t%d" % i, "w%d" % i], ["t%d" % (i + 1)], name="add%d" % i))
        inits.append(numpy_helper.from_array(np.full(16, i, np.float32), "w%d" % i))
    g = h.make_graph(nodes, "chain", [h.make_tensor_value_info("t0", T.FLOAT, [16])],
                     [h.make_tensor_value_info("t%d" % n, T.FLOAT, [16])], inits)
    return h.make_model(g, opset_imports=[h.make_opsetid("", 13)])


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(sizes):
    print("%8s %12s %12s %12s %12s" % ("nodes", "build (s)", "sort (s)", "layers (s)", "us / node"))
    for n in sizes:
        model = chain(n)
        box = {}
        build = timed(lambda: box.setdefault("ir", IRGraph(model)))
        ir = box["ir"]
        reversed_nodes = [copy.deepcopy(x) for x in ir.node][::-1]
        del ir.model.graph.node[:]
        ir.model.graph.node.extend(reversed_nodes)
        sort = timed(lambda: ir.rebuild(sort_nodes=True))
        assert ir.node[0].name == "add0"
        layers = timed(lambda: ir.create_ir_layers(log=False)) if n <= 4000 else float("nan")
        print("%8d %12.3f %12.3f %12.3f %12.1f" % (n, build, sort, layers, (build + sort) / n * 1e6))



if __name__ == "__main__":
    from qelv.api.script_args import script_arguments, whole

    main([int(a) for a in script_arguments(__doc__, words=None, word=whole)] or [1000, 4000, 16000, 64000])
