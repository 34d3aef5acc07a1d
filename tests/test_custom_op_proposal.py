"""The region-proposal layer cxProposal on the host: the suppression beside a
plain greedy reference (torchvision cannot be had beside the CPU build of
PyTorch), the anchor grid, the ordering and cuts, box decoding and clipping,
and the declared output shapes, also when no box survives."""

import numpy as np
import pytest
from onnx import helper as h

from qelv.base.custom_op.custom_op import extend_infer, extend_shape_infer
from qelv.base.custom_op.proposal import ProposalLayer

from custom_op_support import AttrIR


IR = AttrIR()
PARAM = dict(feat_stride=16, img_size=[600, 800], min_size=1, nms_thresh=0.7, post_nms_topn=0, pre_nms_topn=0)
LAYER = ProposalLayer(PARAM, np.zeros((1, 4)))


def greedy_nms(dets, thresh):
    """Suppression written box by box: the highest remaining score is kept
    and every box overlapping it by more than ``thresh`` (inclusive-corner
    intersection over union) goes."""
    remaining = sorted(range(len(dets)), key=lambda i: -dets[i][4])
    keep = []
    while remaining:
        i = remaining.pop(0)
        keep.append(i)
        survivors = []
        for j in remaining:
            iw = min(dets[i][2], dets[j][2]) - max(dets[i][0], dets[j][0]) + 1
            ih = min(dets[i][3], dets[j][3]) - max(dets[i][1], dets[j][1]) + 1
            inter = max(iw, 0.0) * max(ih, 0.0)
            area = lambda b: (b[2] - b[0] + 1) * (b[3] - b[1] + 1)  # noqa: E731
            if inter / (area(dets[i]) + area(dets[j]) - inter) <= thresh:
                survivors.append(j)
        remaining = survivors
    return keep


@pytest.mark.parametrize("thresh", [0.3, 0.5, 0.7, 0.9])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_suppression_equals_the_greedy_reference(seed, thresh):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 100, (60, 2))
    wh = rng.uniform(5, 40, (60, 2))
    dets = np.hstack([xy, xy + wh, rng.permutation(60)[:, None] / 60.0]).astype(np.float32)
    assert [int(i) for i in LAYER.nms(dets, thresh)] == greedy_nms(dets.tolist(), thresh)


def test_suppression_cases():
    boxes = np.array([[0, 0, 9, 9, 0.9], [1, 1, 10, 10, 0.8], [20, 20, 29, 29, 0.7]], np.float32)
    assert LAYER.nms(boxes, 0.7) == [0, 1, 2] and LAYER.nms(boxes, 0.5) == [0, 2]
    same = np.array([[0, 0, 9, 9, 0.9], [0, 0, 9, 9, 0.8]], np.float32)
    assert LAYER.nms(same, 0.7) == [0] and LAYER.nms(same, 1.0) == [0, 1]  # an equal overlap survives
    apart = np.array([[0, 0, 1, 1, 0.1], [10, 10, 11, 11, 0.9], [20, 20, 21, 21, 0.5]], np.float32)
    assert LAYER.nms(apart, 0.5) == [1, 2, 0]
    assert LAYER.nms(np.zeros((0, 5), np.float32), 0.5) == []


def test_size_filter_decoding_and_clipping():
    boxes = np.array([[795, 0, 805, 9], [0, 590, 9, 610], [790, 0, 799, 9], [0, 0, 0, 0]], np.float32)
    assert LAYER._filter_boxes(boxes, 1, (600, 800)).tolist() == [2, 3]
    assert LAYER._filter_boxes(boxes, 2, (600, 800)).tolist() == [2]
    anchor = np.array([[0, 0, 15, 15]], np.int64)
    for delta, want in [((0, 0, 0, 0), (0, 0, 16, 16)), ((0.5, 0, 0, 0), (8, 0, 24, 16)),
                        ((0, 0, np.log(2), 0), (-8, 0, 24, 16))]:
        out = LAYER.bbox_transform_inv(anchor, np.array([delta], np.float32))
        assert out.dtype == np.float32
        np.testing.assert_allclose(out[0], want, atol=1e-5)
    assert LAYER.bbox_transform_inv(np.zeros((0, 4)), np.zeros((3, 8), np.float32)).shape == (0, 8)
    # Each coordinate between the two limits of an image 600 high and 800
    # wide: x clipped to its width, y to its height.
    wild = np.array([[-5, -3, 900, 700], [850, 0, 900, 9], [10, 650, 700, 660], [650, 10, 660, 620],
                     [700, 700, 750, 750]], np.float32)
    assert LAYER.clip_boxes(wild, (600, 800)).tolist() == [
        [0, 0, 799, 599], [799, 0, 799, 9], [10, 599, 700, 599], [650, 10, 660, 599], [700, 599, 750, 599]]


def _node(**over):
    attrs = dict(base_size=16, feat_stride=16, min_size=1, nms_thresh=0.7, image_size=[1, 3, 64, 96],
                 post_nms_topn=5, pre_nms_topn=0, ratio=[1.0], scale=[1.0])
    attrs.update(over)
    return h.make_node("cxProposal", ["s", "d", "a"], ["rois", "scores"], name="prop", **attrs)


def _inputs(A=2, Hm=2, Wm=3, seed=0):
    rng = np.random.default_rng(seed)
    scores = rng.uniform(0, 1, (1, 2 * A, Hm, Wm)).astype(np.float32)
    deltas = rng.normal(0, 0.2, (1, 4 * A, Hm, Wm)).astype(np.float32)
    anchors = np.array([[-8, -8, 23, 23], [0, 0, 15, 15]][:A], np.float32)
    return [scores, deltas, anchors]


def _reference(inputs, pre, post, min_size, thresh, img):
    """The layer written out candidate by candidate."""
    scores, deltas, anchors = inputs
    A, Hm, Wm = anchors.shape[0], scores.shape[2], scores.shape[3]
    cands = []
    for y in range(Hm):
        for x in range(Wm):
            for a in range(A):
                x1, y1, x2, y2 = anchors[a] + [16 * x, 16 * y, 16 * x, 16 * y]
                dx, dy, dw, dh = deltas[0, 4 * a:4 * a + 4, y, x]
                w, hgt = x2 - x1 + 1, y2 - y1 + 1
                cx, cy = x1 + 0.5 * w + dx * w, y1 + 0.5 * hgt + dy * hgt
                pw, ph = np.exp(dw) * w, np.exp(dh) * hgt
                box = [cx - 0.5 * pw, cy - 0.5 * ph, cx + 0.5 * pw, cy + 0.5 * ph]
                box = [min(max(v, 0), lim - 1) for v, lim in zip(box, (img[1], img[0], img[1], img[0]))]
                cands.append((float(scores[0, A + a, y, x]), box))
    cands.sort(key=lambda c: -c[0])
    if 0 < pre < len(cands):
        cands = cands[:pre]
    cands = [c for c in cands if c[1][2] - c[1][0] + 1 >= min_size and c[1][3] - c[1][1] + 1 >= min_size]
    keep = greedy_nms([c[1] + [c[0]] for c in cands], thresh)
    if post > 0:
        keep = keep[:post] + [keep[-1]] * (post - len(keep[:post]))
    return np.array([[0.0] + cands[k][1] for k in keep], np.float32), np.array([[cands[k][0]] for k in keep])


@pytest.mark.parametrize("pre,post,min_size,thresh", [(0, 0, 1, 0.7), (5, 8, 1, 0.5), (12, 3, 10, 0.3),
                                                      (0, 20, 16, 0.9)])
def test_proposals_equal_the_written_out_layer(pre, post, min_size, thresh):
    inputs = _inputs()
    node = _node(pre_nms_topn=pre, post_nms_topn=post, min_size=min_size, nms_thresh=thresh)
    rois, scores = extend_infer(IR, node, inputs)
    want_rois, want_scores = _reference(inputs, pre, post, min_size, thresh, (64, 96))
    assert rois.dtype == np.float32 and scores.dtype == np.float32
    np.testing.assert_allclose(rois, want_rois, rtol=1e-5, atol=1e-4)
    assert scores.shape == (len(want_scores),)  # the declared rank, not the layer's column
    np.testing.assert_allclose(scores, want_scores[:, 0], rtol=1e-6)
    if post > 0:
        assert rois.shape == (post, 5)
    # the background half of the scores never counts
    changed = [inputs[0].copy(), inputs[1], inputs[2]]
    changed[0][:, :2] = 0.5
    np.testing.assert_array_equal(extend_infer(IR, node, changed)[0], rois)


def test_anchor_grid_order():
    layer = ProposalLayer(dict(PARAM, min_size=0, nms_thresh=1.0, img_size=[10000, 10000]),
                          np.array([[-8, -8, 23, 23]] + [[0, 0, 1, 1]] * 8, np.float32))
    scores = np.zeros((1, 18, 2, 3), np.float32)
    scores[0, 9, 1, 2] = 1.0  # anchor 0 at map row 1, column 2: candidate row 45
    blob, best = layer.forward([scores, np.zeros((1, 36, 2, 3), np.float32)])
    assert best[0, 0] == 1.0 and blob[0].tolist() == [0, 24, 8, 56, 40]  # (24, 8, 55, 39) decoded +1


def test_no_surviving_box_gives_the_declared_shape():
    node = _node(min_size=1000, post_nms_topn=6)
    rois, scores = extend_infer(IR, node, _inputs())
    assert rois.shape == (6, 5) and scores.shape == (6,) and not rois.any() and not scores.any()
    rois, scores = extend_infer(IR, _node(min_size=1000, post_nms_topn=0), _inputs())
    assert rois.shape == (0, 5) and scores.shape == (0,)
    layer_rois, layer_scores = ProposalLayer(dict(PARAM, min_size=1000, img_size=[64, 96]),
                                             _inputs()[2]).forward(_inputs())
    assert layer_rois.shape == (0, 5) and layer_scores.shape == (0, 1)
    assert extend_shape_infer(IR, _node(post_nms_topn=300, image_size=[2, 3, 600, 800]), None) == [[600, 5], [600]]
    with pytest.raises(KeyError, match="cxProposal"):
        extend_infer(IR, h.make_node("cxProposal", ["s", "d", "a"], ["r", "p"]), _inputs())


def test_a_standard_operator_reads_the_scores_in_the_session():
    """The reference session computes the node with the shapes it declares:
    a Relu behind the scores runs on ONNX Runtime with them."""
    from onnx import TensorProto as T
    from onnx import numpy_helper

    from qelv.api.session import Session

    scores, deltas, anchors = _inputs()
    node = _node(post_nms_topn=5)
    g = h.make_graph([node, h.make_node("Relu", ["scores"], ["relu"])], "g",
                     [h.make_tensor_value_info("s", T.FLOAT, scores.shape),
                      h.make_tensor_value_info("d", T.FLOAT, deltas.shape)],
                     [h.make_tensor_value_info("rois", T.FLOAT, None), h.make_tensor_value_info("relu", T.FLOAT, None)],
                     [numpy_helper.from_array(anchors, "a")])
    model = h.make_model(g, opset_imports=[h.make_opsetid("", 12)])
    model.ir_version = 8
    rois, relu = Session(model, None).run({"s": scores, "d": deltas})
    want_rois, want_scores = _reference([scores, deltas, anchors], 0, 5, 1, 0.7, (64, 96))
    np.testing.assert_allclose(rois, want_rois, rtol=1e-5, atol=1e-4)
    np.testing.assert_allclose(relu, want_scores[:, 0], rtol=1e-6)
