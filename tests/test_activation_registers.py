"""What the stage registers of the piecewise-linear activations compute.
Where an activation is placed on the NPU decides nothing about the host
run, which computes the ONNX operator whatever the registers hold: the
registers are read back and checked here."""
import os
import sys

import numpy as np
import onnx.helper as oh
import pytest
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(__file__))
import interpreter_support as isup  # noqa: E402
from v2_tasks import model  # noqa: E402

pytestmark = pytest.mark.skipif(isup._LIB is None or not hasattr(isup._LIB, "_emit"),
                                reason="libqelvc with its emission entry is not built")
I8, I16, F16 = 3, 5, 10
SHAPE = [1, 16, 4, 4]
TARGETS = {"lite": "CORVU Lite", "v2": "CORVU v2", "t3": "CORVU T3", "t4": "CORVU T4"}
QUANT = {I8: ((0.05, 3), (0.03, -2)), I16: ((0.0004, -19833), (0.0003, 120))}


def emitted(nodes, elem, inits=(), quant=None, gen="lite", values=()):
    """The emitter's result for a model of the nodes from x to y, the
    integer tensors quantised as quant gives ((scale, zero point) of x and
    y, and of every inner value as y)."""
    tensors = {}
    if elem in (I8, I16):
        (sx, zx), (sy, zy) = quant or QUANT[elem]
        tensors = {"x": {"kind": elem, "scale": [sx], "zero_point": [zx], "dims": SHAPE}}
        for name in ["y"] + list(values):
            tensors[name] = {"kind": elem, "scale": [sy], "zero_point": [zy], "dims": SHAPE}
    m = model(nodes, [("x", elem, SHAPE)], [("y", elem, SHAPE)], list(inits),
              values=[(v, elem, SHAPE) for v in values])
    r = isup._LIB._emit.emit_model(m, tensors=tensors, options={"target": TARGETS[gen]})
    assert r["status"] == 0, r["error"]
    return r


def placed(result, op_type):
    """Whether the operator of that type got NPU tasks."""
    ops = [o for o in result["operators"] if o["type"] == op_type]
    return bool(ops) and all(o["recorded"] and o["tasks"] for o in ops)


@pytest.mark.parametrize("elem", [I8, I16, F16], ids=["int8", "int16", "float16"])
@pytest.mark.parametrize("gen", sorted(TARGETS))
def test_thresholded_relu_stays_on_the_cpu(gen, elem):
    # The stage's upper bound computes Clip(0, alpha): at alpha 1, x = 0.5
    # would give 0.5 and x = 3 would give 1, where ThresholdedRelu gives 0
    # and 3. Neither on a task of its own nor behind another layer's.
    alone = emitted([oh.make_node("ThresholdedRelu", ["x"], ["y"], alpha=1.0)], elem, gen=gen)
    assert not placed(alone, "ThresholdedRelu")
    behind = emitted([oh.make_node("Relu", ["x"], ["r"]), oh.make_node("ThresholdedRelu", ["r"], ["y"], alpha=1.0)],
                     elem, gen=gen, values=["r"])
    assert not placed(behind, "ThresholdedRelu")


# The stand-alone int16 task of Lite and V2 reads and writes the codes as
# they are: it computes the operator only where both tensors' codes are on
# one grid through 0 and there is no bound.
INT16_FORMS = [
    ("LeakyRelu", {"alpha": 0.1}, [], QUANT[I16], False),
    ("Relu", {}, [], QUANT[I16], False),
    ("PRelu", {}, [numpy_helper.from_array(np.float32([0.25]), "s")], QUANT[I16], False),
    ("Clip", {}, [numpy_helper.from_array(np.float32(0.0), "lo"), numpy_helper.from_array(np.float32(6.0), "hi")],
     ((0.0004, 0), (0.0004, 0)), False),
    ("LeakyRelu", {"alpha": 0.1}, [], ((0.0004, 0), (0.0004, 0)), True),
    ("Relu", {}, [], ((0.0004, 0), (0.0004, 0)), True),
]


@pytest.mark.parametrize("gen", ["lite", "v2"])
@pytest.mark.parametrize("op_type, attrs, inits, quant, npu", INT16_FORMS,
                         ids=["%s %s" % (f[0], "one grid" if f[4] else "zero point or scale") for f in INT16_FORMS])
def test_int16_standalone_activation_runs_where_its_codes_compute_it(gen, op_type, attrs, inits, quant, npu):
    node = oh.make_node(op_type, ["x"] + [i.name for i in inits], ["y"], **attrs)
    assert placed(emitted([node], I16, inits, quant, gen), op_type) == npu
