"""Time of the compiler's import of an ONNX model and of the graph IR's node
sort against graph size, for a chain and a fan-in.

Models of N nodes:
  chain   a Relu chain x -> t1 -> ... -> tN, each tensor declared;
  fan-in  N-1 Relu nodes reading x, all read by one Sum (N-1 inputs).

Columns, each for one model:
  import  ``libqelvc._lowering.lower_bytes``: the reader (onnx conversion to
          the onnx IR and the module), the graph-building passes and the
          lowering of every node;
  ort     the peer: creating an ONNX Runtime session on the same bytes
          (graph optimisations off);
  sort    ``IRGraph._sort_nodes`` on the node list reversed;
  topo    the peer: ``graphlib.TopologicalSorter`` over the same
          dependencies;
  frees   ``IRGraph._create_can_frees`` (the tensors each node's run
          releases) on the sorted list.

Each of ours should grow about linearly with N, as the peers do.

    python bench/bench_import_and_sort.py [N ...]
"""

import graphlib
import os
import sys
import time

from onnx import TensorProto as T
from onnx import helper as h

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def chain(n):
    nodes = [h.make_node("Relu", ["t%d" % i], ["t%d" % (i + 1)], name="r%d" % i) for i in range(n)]
    g = h.make_graph(nodes, "chain", [h.make_tensor_value_info("t0", T.FLOAT, [1, 4])],
                     [h.make_tensor_value_info("t%d" % n, T.FLOAT, [1, 4])],
                     value_info=[h.make_tensor_value_info("t%d" % i, T.FLOAT, [1, 4]) for i in range(1, n)])
    return h.make_model(g, opset_imports=[h.make_opsetid("", 12)])


def fan_in(n):
    k = n - 1
    nodes = [h.make_node("Relu", ["x"], ["r%d" % i], name="r%d" % i) for i in range(k)]
    nodes.append(h.make_node("Sum", ["r%d" % i for i in range(k)], ["y"], name="sum"))
    g = h.make_graph(nodes, "fan_in", [h.make_tensor_value_info("x", T.FLOAT, [1, 4])],
                     [h.make_tensor_value_info("y", T.FLOAT, [1, 4])],
                     value_info=[h.make_tensor_value_info("r%d" % i, T.FLOAT, [1, 4]) for i in range(k)])
    return h.make_model(g, opset_imports=[h.make_opsetid("", 12)])


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def time_import(lowering, data):
    seconds, r = timed(lambda: lowering.lower_bytes(data))
    assert r["status"] == 0, r["error"]
    return seconds


def time_ort(data):
    import onnxruntime as ort

    from bench_support import ort_options, ort_session

    opts = ort_options()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return timed(lambda: ort_session(data, opts))[0]


def time_sort(model):
    from qelv.api.net_graph import IRGraph

    # The sort reads only the node list and the constant and input names:
    # no construction (shape inference, checker) is timed.
    ir = IRGraph.__new__(IRGraph)
    ir.model = model
    ir.consts = []
    ir.inputs = [i.name for i in model.graph.input]
    nodes = list(model.graph.node)[::-1]
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    seconds, _ = timed(ir._sort_nodes)
    first = model.graph.node[0]
    assert first.input[0] in ir.inputs, "the sort left the list reversed"
    return seconds


def time_frees(model):
    import types

    from qelv.api.net_graph import IRGraph

    ir = IRGraph.__new__(IRGraph)
    ir.model = model
    ir.consts = []
    ir.outputs = [o.name for o in model.graph.output]
    ir.can_frees = []
    names = {name for node in model.graph.node for name in list(node.input) + list(node.output)}
    ir.operands = {name: types.SimpleNamespace(used_cnt=0) for name in names}
    seconds, _ = timed(ir._create_can_frees)
    assert sum(len(f) for f in ir.can_frees) == len(names) - 1, "a tensor was not released once"
    return seconds


def time_topo(model):
    producer = {}
    for node in model.graph.node:
        for out in node.output:
            producer[out] = node.name

    def run():
        ts = graphlib.TopologicalSorter()
        for node in model.graph.node:
            ts.add(node.name, *[producer[i] for i in node.input if i in producer])
        return list(ts.static_order())

    return timed(run)[0]


def main(sizes):
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from conftest import load_libqelvc

    lib = load_libqelvc()
    if lib is None:
        sys.exit("libqelvc is not built (run ./setup.sh)")
    _lowering = lib._lowering

    print("%8s %7s %11s %9s %10s %9s %10s %10s" % ("nodes", "model", "import (s)", "ort (s)", "us / node",
                                                  "sort (s)", "topo (s)", "frees (s)"))
    for n in sizes:
        for kind, make in (("chain", chain), ("fan-in", fan_in)):
            model = make(n)
            data = model.SerializeToString()
            imp = time_import(_lowering, data)
            peer = time_ort(data)
            sort = time_sort(model)
            topo = time_topo(model)
            frees = time_frees(model)
            print("%8d %7s %11.3f %9.3f %10.1f %9.3f %10.3f %10.3f" % (n, kind, imp, peer, imp / n * 1e6, sort, topo,
                                                                       frees))
            sys.stdout.flush()



if __name__ == "__main__":
    from qelv.api.script_args import script_arguments, whole

    main([int(a) for a in script_arguments(__doc__, words=None, word=whole)] or [5000, 20000, 80000])
