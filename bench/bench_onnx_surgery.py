"""Time of a model cut against model size.

Builds chains of N Add nodes, each with its own initializer and a quantisation
companion, and cuts each in the middle with onnx_surgery. The cut should grow
about linearly with N (the name-indexed lookups keep the tracing, pruning and
carry-over away from quadratic list scans).

    python bench/bench_onnx_surgery.py [N ...]
"""

import os
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto as T
from onnx import helper as h
from onnx import numpy_helper

from qelv.base.convertor.onnx_surgery.onnx_surgery import onnx_surgery


def chain(n):
    nodes, inits = [], []
    for i in range(n):
        nodes.append(h.make_node("Add", ["t%d" % i, "w%d" % i], ["t%d" % (i + 1)], name="add%d" % i))
        inits.append(numpy_helper.from_array(np.full(16, i, np.float32), "w%d" % i))
        inits.append(numpy_helper.from_array(np.array([0.1], np.float32), "t%d_quant_scale" % (i + 1)))
    g = h.make_graph(nodes, "chain", [h.make_tensor_value_info("t0", T.FLOAT, [16])],
                     [h.make_tensor_value_info("t%d" % n, T.FLOAT, [16])], inits)
    return h.make_model(g, opset_imports=[h.make_opsetid("", 12)])


def main(sizes):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cut.onnx")
        print("%8s %10s %12s" % ("nodes", "cut (s)", "us / node"))
        for n in sizes:
            model = chain(n)
            start = time.perf_counter()
            onnx_surgery(model, out, ["t%d" % (n // 2)], {"t%d" % (n // 2): [16]}, [], {}, False)
            took = time.perf_counter() - start
            print("%8d %10.3f %12.1f" % (n, took, took / n * 1e6))



if __name__ == "__main__":
    from qelv.api.script_args import script_arguments, whole

    main([int(a) for a in script_arguments(__doc__, words=None, word=whole)] or [1000, 4000, 16000])
