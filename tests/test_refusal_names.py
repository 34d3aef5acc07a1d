"""A build's refusal names the node, tensor or value it is about in its
first error line, also where the node has no name (the onnx package's
operator cases name none of theirs)."""
import copy
import logging

import onnx
import pytest

from conftest import onnx_test_cases
from qelv import QELV
from qelv.api.qelv_log import qelvLog


@pytest.mark.parametrize("name, named", [
    # An input that must be a constant: the tensor it reads.
    ("test_reshape_zero_dim", "'shape'"),
    ("test_top_k", "'x'"),
    # A node that ONNX's checker refuses at this opset: its output.
    ("test_layer_normalization_2d_axis0", "'Y'"),
    # An input type the check data cannot be drawn of: the input.
    ("test_add_uint32", "The model input 'x' is of that type"),
    # An element type the compiler refuses: the tensors of that type.
    ("test_maxpool_2d_uint8", "'y' (uint8 of MaxPool"),
])
def test_the_first_error_line_names_what_is_refused(name, named, tmp_path):
    case = {c.name: c for c in onnx_test_cases("node")}[name]
    model = copy.deepcopy(case.model)
    for o in model.opset_import:
        if o.domain in ("", "ai.onnx"):
            o.version = min(o.version, 12)
    path = str(tmp_path / "case.onnx")
    onnx.save(model, path)
    lines = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = lambda record: lines.append(record.getMessage())
    qelvLog.logger.addHandler(handler)
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) != 0 or q.build(do_quantization=False) != 0
    finally:
        qelvLog.logger.removeHandler(handler)
        q.release()
    assert lines and named in lines[0], lines[:2]
