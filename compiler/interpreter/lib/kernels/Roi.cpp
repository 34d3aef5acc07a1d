//===- Roi.cpp - MaxRoiPool, RoiAlign and cxRoiAlign -----------------------===//
//
// Regions of interest of an NCHW feature map, divided into a grid of bins:
// MaxRoiPool takes the maximum over integer-aligned bins, RoiAlign and
// cxRoiAlign average bilinear samples over fractional ones ("avg" mode). A
// roi reads the batch item it names (any index when the map has one item).
// Everything is computed in float; int8 maps are dequantised (MaxRoiPool
// keeps the raw codes, in X's quantisation).
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/TruncatedResults.h>

#include "NormPoolSupport.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

// The four dimensions of the feature map, narrowed to int32 for the index arithmetic of the
// kernels.
struct Map {
  int32_t N, C, H, W;
};

// Checks the rank of both tensors, because the kernels read pY.dims[2] and pY.dims[3] right after
// this call.
Map mapOf(const Tensor& pX, const Tensor& pY, const char* pOperator) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "%s: the interpreter takes NCHW maps, not an input of dims %s", pOperator,
          dimsText(pX.dims).c_str());
  return Map{static_cast<int32_t>(pX.dims[0]), static_cast<int32_t>(pX.dims[1]),
             static_cast<int32_t>(pX.dims[2]), static_cast<int32_t>(pX.dims[3])};
}

/// The batch item of a roi: its index, or 0 for a map of one item.
int32_t itemOf(float pIndex, const Map& pMap, const char* pOperator) {
  // With one item the index is not looked at, so any value in the roi is accepted.
  if (pMap.N <= 1)
    return 0;
  // Any fraction is dropped: 1.7 names item 1.
  const int32_t n = static_cast<int32_t>(pIndex);
  if (!(pIndex >= 0.0f) || n >= pMap.N)
    fatal(1, "%s: a roi names batch item %g of a map of %d", pOperator, pIndex, pMap.N);
  return n;
}

/// The rois as floats: float16 widened, int8 dequantised.
void stageRois(onnc::Tensor& pFloat, const Tensor& pRois, const char* pOperator) {
  // Int8 rois can be turned into coordinates only with their quantisation, so it is demanded
  // before staging.
  if (pRois.kind() == onnc::Value::kInt8)
    requireQuant(pRois, pOperator);
  stageAny(pFloat, pRois);
}

/// MaxRoiPool over raw elements of X (float or int8), rois [R, 5].
template <typename T>
void maxRoiPoolKernel(const Tensor& pX, const float* pRois, int64_t pRoiCount, Tensor& pY,
                      float pSpatialScale, T pEmpty) {
  const Map m = mapOf(pX, pY, "MaxRoiPool");
  const int32_t PH = static_cast<int32_t>(pY.dims[2]), PW = static_cast<int32_t>(pY.dims[3]);
  // An empty result or roi list returns without writing to Y.
  if (pRoiCount <= 0 || m.C <= 0 || PH <= 0 || PW <= 0)
    return;
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  const float rh = 1.0f / static_cast<float>(PH), rw = 1.0f / static_cast<float>(PW);
  // Bounded by both the roi count and Y's first dimension, so that a smaller Y is not overrun.
  for (int64_t r = 0; r < pRoiCount && r < pY.dims[0]; ++r) {
    const float* roi = pRois + r * 5;
    const int32_t n = itemOf(roi[0], m, "MaxRoiPool");
    // A record holds the batch item, then x1, y1, x2, y2, so widths come from elements 1 and 3 and
    // heights from 2 and 4. The scaled corners are rounded to whole cells, halves away from zero.
    const int32_t sw = static_cast<int32_t>(std::round(roi[1] * pSpatialScale));
    const int32_t sh = static_cast<int32_t>(std::round(roi[2] * pSpatialScale));
    const int32_t ew = static_cast<int32_t>(std::round(roi[3] * pSpatialScale));
    const int32_t eh = static_cast<int32_t>(std::round(roi[4] * pSpatialScale));
    // The end corner is inclusive, hence the + 1. An inverted roi is treated as one cell wide, so
    // the bin size stays positive.
    const float binW = static_cast<float>(std::max(ew - sw + 1, 1)) * rw;
    const float binH = static_cast<float>(std::max(eh - sh + 1, 1)) * rh;
    for (int32_t c = 0; c < m.C; ++c) {
      const T* plane = x + (static_cast<int64_t>(n) * m.C + c) * m.H * m.W;
      for (int32_t ph = 0; ph < PH; ++ph) {
        // Starts are floored and ends are ceiled, so neighbouring bins may share cells and none is
        // skipped. A roi 5 wide split into 2 bins has binW = 2.5 and covers [0, 3) and [2, 5). The
        // clamp to the map can leave a bin empty.
        const int32_t h0 = std::min(std::max(static_cast<int32_t>(std::floor(ph * binH)) + sh, 0), m.H);
        const int32_t h1 =
            std::min(std::max(static_cast<int32_t>(std::ceil((ph + 1) * binH)) + sh, 0), m.H);
        for (int32_t pw = 0; pw < PW; ++pw) {
          const int32_t w0 =
              std::min(std::max(static_cast<int32_t>(std::floor(pw * binW)) + sw, 0), m.W);
          const int32_t w1 =
              std::min(std::max(static_cast<int32_t>(std::ceil((pw + 1) * binW)) + sw, 0), m.W);
          // The value kept by a bin that lies wholly off the map.
          T best = pEmpty;
          if (h1 > h0 && w1 > w0) {
            // Starts from the bin's first element, not from pEmpty, so a bin of only negative
            // values gives its true maximum.
            best = plane[static_cast<int64_t>(h0) * m.W + w0];
            for (int32_t h = h0; h < h1; ++h)
              for (int32_t w = w0; w < w1; ++w) {
                const T v = plane[static_cast<int64_t>(h) * m.W + w];
                best = best > v ? best : v;
              }
          }
          // Y is laid out as [roi, channel, row, column]. The 64-bit r widens the whole index
          // computation.
          y[((r * m.C + c) * PH + ph) * PW + pw] = best;
        }
      }
    }
  }
}

/// RoiAlign ("avg") of float X; roi r's corners x1, y1, x2, y2 start at
/// element pCorner of its record of pStride floats, its batch item at
/// pItem (-1: none given).
void roiAlignFloat(const Tensor& pX, const float* pRois, int64_t pRoiCount, int pStride,
                   int pCorner, const int64_t* pItems, Tensor& pY, const std::string& pMode,
                   int32_t pSamplingRatio, float pSpatialScale, const char* pOperator) {
  // Any mode but the average stops here, before anything is written.
  if (pMode != "avg")
    fatal(1, "%s: the interpreter does not support mode %s", pOperator, pMode.c_str());
  const Map m = mapOf(pX, pY, pOperator);
  const int32_t OH = static_cast<int32_t>(pY.dims[2]), OW = static_cast<int32_t>(pY.dims[3]);
  if (pRoiCount <= 0 || m.C <= 0 || OH <= 0 || OW <= 0)
    return;
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const float fH = static_cast<float>(m.H), fW = static_cast<float>(m.W);
  for (int64_t r = 0; r < pRoiCount && r < pY.dims[0]; ++r) {
    const float* roi = pRois + r * pStride + pCorner;
    // Without pItems the batch item is the first float of the record, so the caller must then pass
    // a pCorner that skips it.
    const int32_t n = pItems ? itemOf(static_cast<float>(pItems[r]), m, pOperator)
                             : itemOf(pRois[r * pStride], m, pOperator);
    // The corners stay fractional, unlike in maxRoiPoolKernel, and no half-cell shift is applied.
    const float startW = roi[0] * pSpatialScale, startH = roi[1] * pSpatialScale;
    // The extent is held to at least one cell, so a degenerate or inverted roi still has bins of
    // positive size.
    const float roiW = std::fmax(roi[2] * pSpatialScale - startW, 1.0f);
    const float roiH = std::fmax(roi[3] * pSpatialScale - startH, 1.0f);
    const float binW = roiW * (1.0f / static_cast<float>(OW));
    const float binH = roiH * (1.0f / static_cast<float>(OH));
    for (int32_t c = 0; c < m.C; ++c) {
      const float* plane = x + (static_cast<int64_t>(n) * m.C + c) * m.H * m.W;
      const auto at = [&](int32_t h, int32_t w) {
        // A sample past the last row or column reads the border.
        return plane[static_cast<int64_t>(std::min(h, m.H - 1)) * m.W + std::min(w, m.W - 1)];
      };
      for (int32_t ph = 0; ph < OH; ++ph)
        for (int32_t pw = 0; pw < OW; ++pw) {
          // The bin is clipped to the map. One that lies wholly outside has equal ends, fails the
          // test below and yields 0.
          const float h0 = std::min(std::max(static_cast<float>(ph) * binH + startH, 0.0f), fH);
          const float h1 =
              std::min(std::max(static_cast<float>(ph + 1) * binH + startH, 0.0f), fH);
          const float w0 = std::min(std::max(static_cast<float>(pw) * binW + startW, 0.0f), fW);
          const float w1 =
              std::min(std::max(static_cast<float>(pw + 1) * binW + startW, 0.0f), fW);
          float value = 0.0f;
          if (h0 < h1 && w0 < w1) {
            // A ratio of zero or less picks the count from the clipped bin, about one sample per
            // cell: a bin 2.5 high takes 3. The count is at least 1 because h0 < h1.
            const int32_t gh = pSamplingRatio > 0 ? pSamplingRatio
                                                  : static_cast<int32_t>(std::ceil(h1 - h0));
            const int32_t gw = pSamplingRatio > 0 ? pSamplingRatio
                                                  : static_cast<int32_t>(std::ceil(w1 - w0));
            // The step divides the full bin, not the clipped one. For a bin of 2.5 with 3 samples
            // it is about 0.833, and the samples lie about 0.417, 1.25 and 2.083 past h0.
            const float stepH = (1.0f / static_cast<float>(gh)) * binH;
            const float stepW = (1.0f / static_cast<float>(gw)) * binW;
            float sum = 0.0f;
            // A sample past the map reads the border, as one at its last
            // row or column does: held at H and W, so that a bin of a huge
            // roi (a spatial scale of 1e30) never casts beyond int32.
            for (int32_t iy = 0; iy < gh; ++iy) {
              const float sy = std::fmin((static_cast<float>(iy) + 0.5f) * stepH + h0, fH);
              const int32_t yl = static_cast<int32_t>(sy);
              for (int32_t ix = 0; ix < gw; ++ix) {
                const float sx = std::fmin((static_cast<float>(ix) + 0.5f) * stepW + w0, fW);
                const int32_t xl = static_cast<int32_t>(sx);
                int32_t xh;
                float lx, hx;
                // lx weighs the right neighbour and hx the left, and they sum to one: sx = 2.25
                // gives xl = 2, lx = 0.25 and hx = 0.75.
                if (xl + 1 < m.W) {
                  xh = xl + 1;
                  lx = sx - static_cast<float>(xl);
                  hx = static_cast<float>(xl + 1) - sx;
                } else {
                  // At the last column or beyond, the whole weight goes to the left sample, which
                  // the clamp in at() turns into the border column.
                  xh = m.W - 1;
                  lx = 0.0f;
                  hx = 1.0f;
                }
                if (yl + 1 < m.H) {
                  const float ly = sy - static_cast<float>(yl);
                  const float hy = static_cast<float>(yl + 1) - sy;
                  sum += hy * (lx * at(yl, xh) + hx * at(yl, xl)) +
                         ly * (lx * at(yl + 1, xh) + hx * at(yl + 1, xl));
                } else {
                  // At the last row there is no row below to blend with, so row yl, clamped by
                  // at(), takes the full weight.
                  sum += lx * at(yl, xh) + hx * at(yl, xl);
                }
              }
            }
            // The plain mean over all samples, including those that were held at the border.
            value = sum / static_cast<float>(gh * gw);
          }
          y[((r * m.C + c) * OH + ph) * OW + pw] = value;
        }
    }
  }
}

/// The int8 result of a RoiAlign (both forms): times the reciprocal of Y's
/// scale, truncated, a NaN going to -128.
int8_t requantiseRoi(float pValue, const Quant& pQuant) {
  return truncatedResultCode<int8_t>(truncatedResult("RoiAlign"), pValue, pQuant.scale, pQuant.zeroPoint);
}
// requantiseRoi looks its rule up under "RoiAlign" for both operators. This check fails the build
// if the two entries ever differ in these flags.
static_assert(!truncatedResult("RoiAlign").quotient && !truncatedResult("RoiAlign").nanTop &&
                  !truncatedResult("cxRoiAlign").quotient && !truncatedResult("cxRoiAlign").nanTop,
              "both RoiAlign forms store their results alike");

} // namespace

// R only selects the instantiation. stageRois goes by the tensor's own kind, so one body serves
// every roi type.
template <typename X, typename R>
void computeMaxRoiPool(const Tensor& pX, const Tensor& pRois, Tensor& pY, float pSpatialScale) {
  onnc::Tensor rois(onnc::Value::kFloat);
  stageRois(rois, pRois, "MaxRoiPool");
  // The kernel steps through the rois five floats at a time, and a shorter row would make it read
  // beyond the data.
  if (pRois.dims.size() != 2 || pRois.dims[1] < 5)
    fatal(1, "MaxRoiPool: rois of dims %s are not rows of five", dimsText(pRois.dims).c_str());
  const float* r = elements<float>(rois);
  const int64_t n = pRois.dims[0];
  // The maximum is taken on the codes directly, since a positive scale preserves their order. An
  // empty bin gets the zero point, which is the code of 0.0.
  if constexpr (std::is_same<X, int8_t>::value) {
    requireQuant(pX, "MaxRoiPool");
    maxRoiPoolKernel<int8_t>(pX, r, n, pY, pSpatialScale,
                             static_cast<int8_t>(pX.zeroPoint[0]));
  } else {
    // The remaining element type goes through float tensors, where an empty bin is simply 0.
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) {
      maxRoiPoolKernel<float>(x, r, n, y, pSpatialScale, 0.0f);
    });
  }
}

// With float data on both sides nothing needs staging, so the map and rois are read in place.
template <>
void computeMaxRoiPool<float, float>(const Tensor& pX, const Tensor& pRois, Tensor& pY,
                                     float pSpatialScale) {
  if (pRois.dims.size() != 2 || pRois.dims[1] < 5)
    fatal(1, "MaxRoiPool: rois of dims %s are not rows of five", dimsText(pRois.dims).c_str());
  maxRoiPoolKernel<float>(pX, elements<float>(pRois), pRois.dims[0], pY, pSpatialScale, 0.0f);
}

// The float, float pair is absent from this list because the specialisation above already defines
// it.
template void computeMaxRoiPool<float16, float16>(const Tensor&, const Tensor&, Tensor&, float);
template void computeMaxRoiPool<float16, float>(const Tensor&, const Tensor&, Tensor&, float);
template void computeMaxRoiPool<float16, int8_t>(const Tensor&, const Tensor&, Tensor&, float);
template void computeMaxRoiPool<int8_t, int8_t>(const Tensor&, const Tensor&, Tensor&, float);
template void computeMaxRoiPool<int8_t, float16>(const Tensor&, const Tensor&, Tensor&, float);
template void computeMaxRoiPool<int8_t, float>(const Tensor&, const Tensor&, Tensor&, float);

// The form with separate batch indices: a row starts with its corners, so the corner offset is 0.
// Rows wider than four are stepped over by their full width.
template <typename T>
void computeRoiAlign(const Tensor& pX, const Tensor& pRois, const Tensor& pBatchIndices,
                     Tensor& pY, std::string pMode, int64_t pSamplingRatio, float pSpatialScale) {
  if (pRois.dims.size() != 2 || pRois.dims[1] < 4)
    fatal(1, "RoiAlign: rois of dims %s are not rows of four", dimsText(pRois.dims).c_str());
  // The kernel reads one index per roi, so a shorter list would be read past its end.
  if (countOf(pBatchIndices) < pRois.dims[0])
    fatal(1, "RoiAlign: %ld batch indices for %ld rois", static_cast<long>(countOf(pBatchIndices)),
          static_cast<long>(pRois.dims[0]));
  const float* r = elements<float>(pRois);
  const int64_t* items = elements<int64_t>(pBatchIndices);
  const int stride = static_cast<int>(pRois.dims[1]);
  runAsFloat<T>(
      pX, pY, "RoiAlign",
      [&](const Tensor& x, Tensor& y) {
        // A sampling ratio of zero or less is passed on as it is, and makes the kernel choose the
        // count per bin.
        roiAlignFloat(x, r, pRois.dims[0], stride, 0, items, y, pMode,
                      static_cast<int32_t>(pSamplingRatio), pSpatialScale, "RoiAlign");
      },
      requantiseRoi);
}

template void computeRoiAlign<float>(const Tensor&, const Tensor&, const Tensor&, Tensor&,
                                     std::string, int64_t, float);
template void computeRoiAlign<float16>(const Tensor&, const Tensor&, const Tensor&, Tensor&,
                                       std::string, int64_t, float);
template void computeRoiAlign<int8_t>(const Tensor&, const Tensor&, const Tensor&, Tensor&,
                                      std::string, int64_t, float);

// The form whose rows carry the batch item in front: the corners start at element 1, and the null
// items pointer makes roiAlignFloat read the item from element 0.
template <typename X, typename R, typename Y>
void computeRoiAlign(const Tensor& pX, const Tensor& pRois, Tensor& pY, std::string pMode,
                     int64_t pSamplingRatio, float pSpatialScale) {
  if (pRois.dims.size() != 2 || pRois.dims[1] < 5)
    fatal(1, "cxRoiAlign: rois of dims %s are not rows of five", dimsText(pRois.dims).c_str());
  // Declared outside the branch because r may point into it and is used until the kernel has run.
  onnc::Tensor staged(onnc::Value::kFloat);
  const float* r;
  if constexpr (std::is_same<R, float>::value)
    r = elements<float>(pRois);
  else {
    stageRois(staged, pRois, "cxRoiAlign");
    r = elements<float>(staged);
  }
  const int stride = static_cast<int>(pRois.dims[1]);
  runAsFloat<X>(
      pX, pY, "cxRoiAlign",
      [&](const Tensor& x, Tensor& y) {
        roiAlignFloat(x, r, pRois.dims[0], stride, 1, nullptr, y, pMode,
                      static_cast<int32_t>(pSamplingRatio), pSpatialScale, "cxRoiAlign");
      },
      requantiseRoi);
}

// The result type is tied to the map's type by passing X twice; only the roi type varies freely.
#define QELV_CX_ROI_ALIGN(X, R)                                                                \
  template void computeRoiAlign<X, R, X>(const Tensor&, const Tensor&, Tensor&, std::string,   \
                                         int64_t, float);
QELV_CX_ROI_ALIGN(float, float)
QELV_CX_ROI_ALIGN(float16, float16)
QELV_CX_ROI_ALIGN(float16, float)
QELV_CX_ROI_ALIGN(int8_t, int8_t)
QELV_CX_ROI_ALIGN(int8_t, float16)
QELV_CX_ROI_ALIGN(int8_t, float)
#undef QELV_CX_ROI_ALIGN

} // namespace qelv
