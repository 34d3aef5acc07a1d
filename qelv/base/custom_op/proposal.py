"""cxProposal: the region-proposal layer of two-stage object detectors.

Input 0 holds the objectness scores (1, 2A, H, W) (background for channels 0
to A - 1, foreground from A on), input 1 the box deltas (1, 4A, H, W) (dx, dy,
dw, dh per anchor), input 2 the A base anchors (A, 4) of map position (0, 0).
The anchors are laid over every position of the map, ordered by foreground
score and cut to ``pre_nms_topn``, decoded with their deltas, clipped to the
image, filtered by size and centre, thinned out by non-maximum suppression
and cut or filled (the last kept box repeated) to ``post_nms_topn`` rows.

Output 0 holds one row per proposal: batch index (0) and the corners x1, y1,
x2, y2 in image pixels, float32; output 1 the proposals' scores. Boxes have
inclusive corners: x2 - x1 + 1 pixels wide.
"""

import numpy as np

__all__ = ["ProposalLayer", "proposal_infer", "proposal_shape_infer"]


class ProposalLayer:
    """The settings of one evaluation of a cxProposal node and the methods
    that compute it."""

    def __init__(self, param, anchors):
        self._feat_stride = param["feat_stride"]
        self._anchors = anchors
        self._num_anchors = self._anchors.shape[0]
        self.pre_nms_topN = param["pre_nms_topn"]
        self.post_nms_topN = param["post_nms_topn"]
        self.nms_thresh = param["nms_thresh"]
        self.min_size = param["min_size"]
        self.img_size = param["img_size"]

    def forward(self, inputs):
        """[boxes (R, 5) float32, scores (R, 1)] for one image."""
        A = self._num_anchors
        scores = inputs[0][:, A:, :, :]
        bbox_deltas = inputs[1]
        if scores.shape[0] != 1 or bbox_deltas.shape[0] != 1:
            raise ValueError("cxProposal computes one image at a time; got a batch of {}".format(scores.shape[0]))
        im_info = [self.img_size[0], self.img_size[1]]
        height, width = scores.shape[-2:]
        s = self._feat_stride

        shift_x = np.arange(0, width) * s
        shift_y = np.arange(0, height) * s
        shift_x, shift_y = np.meshgrid(shift_x, shift_y)
        shifts = np.vstack((shift_x.ravel(), shift_y.ravel(), shift_x.ravel(), shift_y.ravel())).transpose()
        K = shifts.shape[0]
        anchors = self._anchors.reshape((1, A, 4)) + shifts.reshape((1, K, 4)).transpose((1, 0, 2))
        anchors = anchors.reshape((K * A, 4))

        bbox_deltas = bbox_deltas.transpose((0, 2, 3, 1)).reshape((-1, 4))
        scores = scores.transpose((0, 2, 3, 1)).reshape((-1, 1))

        n = scores.shape[0]
        t = self.pre_nms_topN
        flat = scores.ravel()
        if t <= 0 or t >= n:
            order = np.argsort(-flat)
        else:
            inds = np.argpartition(-flat, t)[:t]
            order = inds[np.argsort(-flat[inds])]
        bbox_deltas = bbox_deltas[order, :]
        anchors = anchors[order, :]
        scores = scores[order]

        proposals = self.bbox_transform_inv(anchors, bbox_deltas)
        proposals = self.clip_boxes(proposals, im_info)
        keep = self._filter_boxes(proposals, self.min_size, im_info)
        proposals = proposals[keep, :]
        scores = scores[keep]

        keep = self.nms(np.hstack((proposals, scores)), self.nms_thresh)
        p = self.post_nms_topN
        if p > 0:
            keep = list(keep[:p])
            if keep:
                keep += [keep[-1]] * (p - len(keep))
        if not keep:
            # Nothing survived the filter: no proposal, in the declared shape
            # (post_nms_topN rows of zeros, each with the score 0).
            rows = max(p, 0)
            return [np.zeros((rows, 5), dtype=np.float32), np.zeros((rows, 1), dtype=scores.dtype)]
        keep = np.asarray(keep, dtype=np.int64)
        proposals = proposals[keep, :]
        scores = scores[keep]
        batch_inds = np.zeros((proposals.shape[0], 1), dtype=np.float32)
        blob = np.hstack((batch_inds, proposals.astype(np.float32, copy=False)))
        return [blob, scores]

    def nms(self, dets, thresh):
        """Greedy non-maximum suppression, highest score first: the indices of
        the rows of ``dets`` (x1, y1, x2, y2, score) kept, in that order. A box
        whose overlap (intersection over union) with a kept one exceeds
        ``thresh`` is dropped."""
        x1 = dets[:, 0]
        y1 = dets[:, 1]
        x2 = dets[:, 2]
        y2 = dets[:, 3]
        scores = dets[:, 4]
        areas = (x2 - x1 + 1) * (y2 - y1 + 1)
        order = scores.argsort()[::-1]
        keep = []
        with np.errstate(invalid="ignore", divide="ignore"):
            while order.size > 0:
                i = order[0]
                keep.append(i)
                rest = order[1:]
                xx1 = np.maximum(x1[i], x1[rest])
                yy1 = np.maximum(y1[i], y1[rest])
                xx2 = np.minimum(x2[i], x2[rest])
                yy2 = np.minimum(y2[i], y2[rest])
                w = np.maximum(0.0, xx2 - xx1 + 1)
                h = np.maximum(0.0, yy2 - yy1 + 1)
                inter = w * h
                ovr = inter / (areas[i] + areas[rest] - inter)
                inds = np.where(ovr <= thresh)[0]
                order = order[inds + 1]
        return keep

    def bbox_transform_inv(self, boxes, deltas):
        """Boxes decoded from ``deltas`` (dx, dy, dw, dh per group of four
        columns) against ``boxes`` (x1, y1, x2, y2), in the deltas' type."""
        if boxes.shape[0] == 0:
            return np.zeros((0, deltas.shape[1]), dtype=deltas.dtype)
        boxes = boxes.astype(deltas.dtype, copy=False)
        widths = boxes[:, 2] - boxes[:, 0] + 1.0
        heights = boxes[:, 3] - boxes[:, 1] + 1.0
        ctr_x = boxes[:, 0] + 0.5 * widths
        ctr_y = boxes[:, 1] + 0.5 * heights
        dx = deltas[:, 0::4]
        dy = deltas[:, 1::4]
        dw = deltas[:, 2::4]
        dh = deltas[:, 3::4]
        pred_ctr_x = dx * widths[:, np.newaxis] + ctr_x[:, np.newaxis]
        pred_ctr_y = dy * heights[:, np.newaxis] + ctr_y[:, np.newaxis]
        with np.errstate(over="ignore"):
            pred_w = np.exp(dw) * widths[:, np.newaxis]
            pred_h = np.exp(dh) * heights[:, np.newaxis]
        pred_boxes = np.zeros(deltas.shape, dtype=deltas.dtype)
        pred_boxes[:, 0::4] = pred_ctr_x - 0.5 * pred_w
        pred_boxes[:, 1::4] = pred_ctr_y - 0.5 * pred_h
        pred_boxes[:, 2::4] = pred_ctr_x + 0.5 * pred_w
        pred_boxes[:, 3::4] = pred_ctr_y + 0.5 * pred_h
        return pred_boxes

    def clip_boxes(self, boxes, im_shape):
        """Clip boxes to image boundaries."""
        boxes[:, 0::4] = np.maximum(np.minimum(boxes[:, 0::4], im_shape[1] - 1), 0)
        boxes[:, 1::4] = np.maximum(np.minimum(boxes[:, 1::4], im_shape[0] - 1), 0)
        boxes[:, 2::4] = np.maximum(np.minimum(boxes[:, 2::4], im_shape[1] - 1), 0)
        boxes[:, 3::4] = np.maximum(np.minimum(boxes[:, 3::4], im_shape[0] - 1), 0)
        return boxes

    def _filter_boxes(self, boxes, min_size, im_info):
        """Indices, ascending, of the boxes at least ``min_size`` wide and high
        whose centre lies left of the image width and above its height."""
        ws = boxes[:, 2] - boxes[:, 0] + 1
        hs = boxes[:, 3] - boxes[:, 1] + 1
        x_ctr = boxes[:, 0] + ws / 2.0
        y_ctr = boxes[:, 1] + hs / 2.0
        keep = np.where((ws >= min_size) & (hs >= min_size) & (x_ctr < im_info[1]) & (y_ctr < im_info[0]))[0]
        return keep


def proposal_infer(ir, node, inputs):
    param = {}
    for key in ("base_size", "feat_stride"):
        param[key] = ir.get_attr(node, key)
    min_size = ir.get_attr(node, "min_size")
    nms_thresh = ir.get_attr(node, "nms_thresh")
    image_size = ir.get_attr(node, "image_size")
    post_nms_topn = ir.get_attr(node, "post_nms_topn")
    pre_nms_topn = ir.get_attr(node, "pre_nms_topn")
    ratio = ir.get_attr(node, "ratio")
    scale = ir.get_attr(node, "scale")
    param.update(img_size=[image_size[2], image_size[3]], min_size=min_size, nms_thresh=nms_thresh,
                 post_nms_topn=post_nms_topn, pre_nms_topn=pre_nms_topn, ratio=ratio, scale=scale)
    anchors = inputs[2]
    proposal = ProposalLayer(param, anchors)
    x = [v[0] if isinstance(v, list) else v for v in inputs]
    rois, scores = proposal.forward(x)
    # The node declares its scores [n] (as the compiler lays them out), the
    # layer keeps them as a column: the node's output takes the declared
    # rank, or a standard operator that reads it is refused for its rank.
    return [rois, scores.reshape(-1)]


def proposal_shape_infer(ir, node, in_shapes):
    image_size = ir.get_attr(node, "image_size")
    post_nms_topn = ir.get_attr(node, "post_nms_topn")
    n = image_size[0] * post_nms_topn
    return [[n, 5], [n]]
