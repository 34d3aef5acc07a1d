"""How long the compiler's reader takes to refuse a chain of Relu nodes whose
tensors have no value records (a model that skipped shape inference), by the
chain's length. The refusal names the first untyped tensor; its time must
grow with the chain's length, not with its square. Beside it, the peer: onnx's
own shape inference over the same chain.

    python bench/bench_untyped_chain.py [N ...]     (default: 1000 4000 40000)
"""

import os
import sys
import time

from onnx import TensorProto
from onnx import helper as h
from onnx import shape_inference

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import load_libqelvc  # noqa: E402


def chain(n):
    nodes = [h.make_node("Relu", ["x" if i == 0 else "t%d" % (i - 1)], ["t%d" % i]) for i in range(n)]
    graph = h.make_graph(nodes, "chain", [h.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("t%d" % (n - 1), TensorProto.FLOAT, [1, 4])])
    model = h.make_model(graph, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 7
    return model


def quiet(call):
    """``call()`` with this process's standard output and error sent to the
    null device (the reader writes a line per refused node)."""
    saved = [os.dup(1), os.dup(2)]
    null = os.open(os.devnull, os.O_WRONLY)
    sys.stdout.flush()
    sys.stderr.flush()
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.close(null)
    try:
        return call()
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        os.close(saved[0])
        os.close(saved[1])


def main(argv):
    sizes = [int(a) for a in argv] or [1000, 4000, 40000]
    lowering = load_libqelvc()._lowering
    print("%8s %12s %12s  %s" % ("nodes", "reader s", "onnx infer s", "refusal"))
    for n in sizes:
        model = chain(n)
        data = model.SerializeToString()
        t0 = time.perf_counter()
        result = quiet(lambda: lowering.lower_bytes(data))
        ours = time.perf_counter() - t0
        t0 = time.perf_counter()
        shape_inference.infer_shapes(model)
        peer = time.perf_counter() - t0
        if result["status"] == 0:
            raise SystemExit("the reader accepted an untyped chain of {} nodes".format(n))
        print("%8d %12.3f %12.3f  %s" % (n, ours, peer, result["error"][:60]))
    return 0


if __name__ == "__main__":
    from qelv.api.script_args import script_arguments, whole

    sys.exit(main(script_arguments(__doc__, words=None, word=whole)))
