"""A constant Pad shares its input's quantisation range (a pass-through)
only where that range holds the value it writes. Where the input is read by
another node too or is a model output, its range is spread down to the Pad's
output; a pad value outside it was cut to the range's end (Pad of value 0.5
after a GlobalAveragePool of range 0.09 gave 0.088 on both host runs). The
int8 build's both host runs against ONNX Runtime, values of both signs."""

import os
import sys

import numpy as np
import pytest
from onnx import helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import graph_differential as differential  # noqa: E402


def _model(value, shift, shared, mode="constant"):
    """x (a standard normal times 0.1 plus ``shift``) -> 1x1 Conv -> g;
    Pad(g) of ``value`` (None: omitted); g is also an output when
    ``shared``."""
    rng = np.random.default_rng(3)
    x = (rng.standard_normal((1, 3, 4, 4)) * 0.1 + shift).astype(np.float32)
    inits = [numpy_helper.from_array(np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), "p"),
             numpy_helper.from_array(np.eye(3, dtype=np.float32).reshape(3, 3, 1, 1), "w")]
    pad_inputs = ["g", "p"]
    if value is not None:
        inits.append(numpy_helper.from_array(np.array(value, np.float32), "v"))
        pad_inputs.append("v")
    nodes = [helper.make_node("Conv", ["x", "w"], ["g"], kernel_shape=[1, 1]),
             helper.make_node("Pad", pad_inputs, ["y"], mode=mode)]
    outs = ["g", "y"] if shared else ["y"]
    graph = helper.make_graph(nodes, "pad", [helper.make_tensor_value_info("x", 1, x.shape)],
                              [helper.make_tensor_value_info(o, 1, None) for o in outs], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    m.ir_version = 7
    return m, [x]


CASES = [
    # (pad value, input shift, input also an output, mode)
    (0.5, 0.0, True, "constant"),    # above the input's range
    (-1.0, 0.0, True, "constant"),   # below it
    (None, 2.0, True, "constant"),   # the default 0, below an input of 1.7 to 2.3
    (0.0, -2.0, True, "constant"),   # 0 above an input of -2.3 to -1.7
    (0.05, 0.0, True, "constant"),   # inside: the range stays
    (0.5, 0.0, False, "constant"),   # the Pad its input's only reader: its range is copied up
    (None, 2.0, True, "edge"),       # edge writes the input's own values
]


@pytest.mark.parametrize("platform", ["zq1530", "zv0710"])
@pytest.mark.parametrize("value,shift,shared,mode", CASES)
def test_a_constant_pad_keeps_its_value_on_both_host_runs(platform, value, shift, shared, mode, tmp_path,
                                                          monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, inputs = _model(value, shift, shared, mode)
    assert differential.int8_faults(model, inputs, platform, str(tmp_path)) == []
