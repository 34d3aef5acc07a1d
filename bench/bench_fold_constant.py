"""Time of constant folding: consecutive nodes evaluated together against one
reference session per node.

Runs ``GraphRefiner.fold_constant`` on an architecture model that the onnx
package ships (``onnx/backend/test/data/light``: opset 9, every weight made by
a ConstantOfShape node), once evaluating consecutive nodes in one session
(the default) and once with a session per node, and checks that both leave
the same model and the same recorded run-time shapes.

    python bench/bench_fold_constant.py [model ...]     (default: resnet50)

Model names are those of the files, without "light_" and ".onnx", for
example resnet50, densenet121, inception_v1, squeezenet.
"""

import os
import sys
import time

import onnx

from qelv.api.graph_refiner import GraphRefiner
from qelv.api.net_graph import IRGraph

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from refiner_models import inputs_meta_of  # noqa: E402 - the tests' input metadata

LIGHT = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")


def fold(path, in_runs):
    ir = IRGraph(onnx.load(path))
    refiner = GraphRefiner(ir, inputs_meta_of(ir), None, None)
    refiner.fold_in_runs = in_runs
    n_nodes = len(ir.node)
    start = time.perf_counter()
    refiner.fold_constant({})
    seconds = time.perf_counter() - start
    return seconds, n_nodes, len(ir.node), ir.model.SerializeToString(), refiner.shapes_rt


def main(names):
    print("%-14s %7s %7s %14s %14s %8s %6s" % ("model", "nodes", "left", "runs (s)", "per node (s)", "speed-up",
                                             "same"))
    for name in names:
        path = os.path.join(LIGHT, "light_{}.onnx".format(name))
        runs = fold(path, True)
        nodes = fold(path, False)
        same = runs[3] == nodes[3] and runs[4] == nodes[4]
        print("%-14s %7d %7d %14.2f %14.2f %7.1fx %6s" % (name, runs[1], runs[2], runs[0], nodes[0],
                                                         nodes[0] / runs[0], same))


if __name__ == "__main__":
    from bench_support import command_words, light_model_names

    main(command_words(__doc__, word=light_model_names()) or ["resnet50"])
