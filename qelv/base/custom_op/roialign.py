"""cxRoiAlign: pools a fixed grid of values out of a feature map for every
region of interest (ROI align, without the half-pixel alignment).

Input 0 is the (N, C, H, W) feature map, input 1 the (K, 5) regions, each row
the batch index of its image and then the corners x1, y1, x2, y2 in the
coordinates that ``spatial_scale`` maps onto the feature map. Each output cell
is the average of bilinearly interpolated samples within its bin; the number
of samples per bin follows from the region's size relative to the output size
(an adaptive sampling ratio), whatever ``sampling_ratio`` the node carries.
The output is (K, C, output_height, output_width) in the feature map's type.
"""

import math

import numpy as np

__all__ = ["roialign_infer", "roialign_shape_infer", "roi_align"]


def _bilinear_weights(pos, size):
    """For sample positions ``pos`` along an axis of length ``size``: the low
    and high neighbour indices, their weights, and the mask of samples inside
    the map (a sample more than one cell outside counts zero)."""
    inside = (pos >= -1.0) & (pos <= size)
    pos = np.maximum(pos, 0.0)
    low = np.floor(pos).astype(np.int64)
    top = low >= size - 1
    low = np.where(top, size - 1, low)
    high = np.where(top, size - 1, low + 1)
    pos = np.where(top, low.astype(pos.dtype), pos)
    frac = pos - low
    return low, high, 1.0 - frac, frac, inside


def _pool_one(plane, x1, y1, x2, y2, pool_h, pool_w, scale):
    """(C, pool_h, pool_w) pooled out of ``plane`` (C, H, W) for one region."""
    C, H, W = plane.shape
    start_w, start_h = x1 * scale, y1 * scale
    roi_w = max(x2 * scale - start_w, 1.0)
    roi_h = max(y2 * scale - start_h, 1.0)
    bin_h, bin_w = roi_h / pool_h, roi_w / pool_w
    grid_h = max(int(math.ceil(roi_h / pool_h)), 1)
    grid_w = max(int(math.ceil(roi_w / pool_w)), 1)
    ys = start_h + (np.arange(pool_h)[:, None] * bin_h + (np.arange(grid_h)[None, :] + 0.5) * bin_h / grid_h)
    xs = start_w + (np.arange(pool_w)[:, None] * bin_w + (np.arange(grid_w)[None, :] + 0.5) * bin_w / grid_w)
    yl, yh, wy_l, wy_h, y_in = _bilinear_weights(ys.reshape(-1), H)
    xl, xh, wx_l, wx_h, x_in = _bilinear_weights(xs.reshape(-1), W)
    wy_l, wy_h = wy_l * y_in, wy_h * y_in
    wx_l, wx_h = wx_l * x_in, wx_h * x_in
    # rows[y sample] x cols[x sample] over the four neighbours
    val = (plane[:, yl][:, :, xl] * (wy_l[:, None] * wx_l[None, :])
           + plane[:, yl][:, :, xh] * (wy_l[:, None] * wx_h[None, :])
           + plane[:, yh][:, :, xl] * (wy_h[:, None] * wx_l[None, :])
           + plane[:, yh][:, :, xh] * (wy_h[:, None] * wx_h[None, :]))
    val = val.reshape(C, pool_h, grid_h, pool_w, grid_w)
    return val.sum(axis=(2, 4)) / (grid_h * grid_w)


def roi_align(features, rois, pool_h, pool_w, spatial_scale):
    """ROI align of ``features`` (N, C, H, W) over ``rois`` (K, 5) with an
    adaptive sampling ratio and no half-pixel offset."""
    features = np.asarray(features)
    rois = np.asarray(rois)
    if rois.ndim != 2 or rois.shape[1] != 5:
        raise ValueError("cxRoiAlign: the regions must be a (K, 5) array of batch index, x1, y1, x2, y2; "
                         "got shape {}".format(list(rois.shape)))
    K, C = rois.shape[0], features.shape[1]
    out = np.zeros((K, C, pool_h, pool_w), dtype=features.dtype)
    work = np.float64 if features.dtype == np.float64 else np.float32
    for k in range(K):
        b = int(rois[k, 0])
        if not 0 <= b < features.shape[0]:
            raise IndexError("cxRoiAlign: region {} names image {} of a batch of {}".format(
                k, b, features.shape[0]))
        x1, y1, x2, y2 = (float(v) for v in rois[k, 1:5])
        out[k] = _pool_one(features[b].astype(work, copy=False), x1, y1, x2, y2, pool_h, pool_w,
                           float(spatial_scale))
    return out


def _first(value):
    return value[0] if isinstance(value, list) else value


def roialign_infer(ir, node, inputs):
    pool_h = ir.get_attr(node, "output_height")
    pool_w = ir.get_attr(node, "output_width")
    spatial_scale = ir.get_attr(node, "spatial_scale")
    x = [np.asarray(_first(v)) for v in inputs]
    return [roi_align(x[0], x[1], pool_h, pool_w, spatial_scale)]


def roialign_shape_infer(ir, node, in_shapes):
    pool_h = ir.get_attr(node, "output_height")
    pool_w = ir.get_attr(node, "output_width")
    return [[in_shapes[1][0], in_shapes[0][1], pool_h, pool_w]]
