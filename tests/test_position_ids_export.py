"""A RoBERTa exported from its token ids computes its position ids in the
graph (Not, CumSum, GatherElements): the build refuses it and its hint names
the position ids; exported as the README shows (fixed position ids and mask
inside the module) it builds and gives ONNX Runtime's outputs."""
import os
import sys

import numpy as np
import pytest
import torch

sys.path.insert(0, os.path.dirname(__file__))
from conftest import load_libqelvc, ort_session  # noqa: E402
from test_runtime_inference import errors, logged  # noqa: E402,F401
from qelv import QELV  # noqa: E402

LIB = load_libqelvc()
pytestmark = pytest.mark.skipif(LIB is None, reason="libqelvc is not built")
TOKENS = 16


def _roberta():
    from transformers import RobertaConfig, RobertaModel

    config = RobertaConfig(vocab_size=100, hidden_size=32, num_hidden_layers=1, num_attention_heads=2,
                           intermediate_size=64, max_position_embeddings=40)
    config._attn_implementation = "eager"
    torch.manual_seed(0)
    return RobertaModel(config, add_pooling_layer=False).eval()


class _FromIds(torch.nn.Module):
    def __init__(self, m):
        super().__init__()
        self.m = m

    def forward(self, input_ids):
        return self.m(input_ids=input_ids).last_hidden_state


class _Fixed(torch.nn.Module):
    """The README's recipe."""

    def __init__(self, m, tokens):
        super().__init__()
        self.m = m
        first = m.config.pad_token_id + 1
        self.register_buffer("position_ids", torch.arange(first, first + tokens).unsqueeze(0))
        self.register_buffer("mask", torch.ones(1, tokens, dtype=torch.int64))

    def forward(self, input_ids):
        return self.m(input_ids=input_ids, position_ids=self.position_ids, attention_mask=self.mask).last_hidden_state


@pytest.mark.parametrize("fixed", [False, True], ids=["from-ids", "fixed-buffers"])
def test_roberta_position_ids(fixed, tmp_path, errors):
    m = _roberta()
    module = (_Fixed(m, TOKENS) if fixed else _FromIds(m)).eval()
    ids = torch.randint(3, 100, (1, TOKENS), generator=torch.Generator().manual_seed(1))
    path = str(tmp_path / "roberta.onnx")
    torch.onnx.export(module, (ids,), path, opset_version=12, dynamo=False, input_names=["input_ids"],
                      output_names=["hidden"])
    q = QELV(verbose=False)
    try:
        assert q.config(target_platform="zq1530") == 0
        assert q.load_onnx(path) == 0
        status = q.build(do_quantization=False)
        if not fixed:
            assert status == -1
            # Two sentences: what the nodes do, then what to do about them.
            assert logged(errors, ". These nodes compute the position ids of the embedding look-up "
                                  "Gather(name=\"/m/embeddings/position_embeddings/Gather\") from the token ids "
                                  "'input_ids'. Remove them from the model or export the model with a fixed "
                                  "position-id buffer and a fixed mask")
            return
        assert status == 0
        assert q.init_runtime(target="compiler") == 0
        got = q.inference([ids.numpy()])
    finally:
        q.release()
    want = ort_session(path).run(None, {"input_ids": ids.numpy()})[0]
    # With the module's own outputs too: the fixed buffers are the ids that
    # the model computes for tokens that are not padding.
    np.testing.assert_allclose(want, _FromIds(m).eval()(ids).detach().numpy(), atol=1e-4)
    np.testing.assert_allclose(got[0], want, atol=2e-2)
