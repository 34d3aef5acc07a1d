"""An int8 build of a Pow whose exponent is an integer constant (Pow-12
takes int32 and int64 exponents) is refused, naming the layer and that the
quantised Pow takes a float exponent: the advice to give the exponent as a
constant sent the user to what the model already did."""
import logging
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from int8_support import LIB
from qelv import QELV

pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_int8_pow_of_an_integer_constant_exponent_is_refused_naming_a_float_exponent(tmp_path, log, dtype):
    graph = helper.make_graph(
        [helper.make_node("Pow", ["x", "e"], ["y"])], "pow",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 8])],
        [numpy_helper.from_array(np.array([2], dtype), "e")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    path = str(tmp_path / "pow.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(0)
    files = []
    for k in range(4):
        files.append(str(tmp_path / "c{}.npy".format(k)))
        np.save(files[-1], (np.abs(rng.standard_normal((2, 8))) + 0.1).astype(np.float32))
    dataset = str(tmp_path / "dataset.txt")
    with open(dataset, "w") as f:
        f.write("\n".join(files) + "\n")
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        assert q.build(do_quantization=True, dataset=dataset) == -1
    finally:
        q.release()
    errors = [re.sub(r"\x1b\[[0-9;]*m", "", e) for e in log.text(logging.ERROR).splitlines()]
    first = next(e for e in errors if "qelvc:" in e)
    assert "Pow 'Pow:Pow_y'" in first and "to the power of 'e'" in first, first
    assert "give the exponent as a float constant" in first, first
