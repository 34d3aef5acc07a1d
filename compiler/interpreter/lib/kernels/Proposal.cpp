//===- Proposal.cpp - cxProposal, the region-proposal layer ----------------===//
//
// Every anchor at every position of the feature map is decoded by its box
// deltas into a proposal, clipped to the image; proposals smaller than
// min_size keep their row with score 0. The pre_nms_topn best are suppressed
// greedily (IoU above nms_thresh, corners inclusive) and at most
// post_nms_topn rows [0, x1, y1, x2, y2] are written with their scores. Only
// the first batch item is read.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/ShapeKernels.h>

#include "NormPoolSupport.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

// The five floats lie next to each other with no padding, so a table of rows can also be handed on
// as one flat float array, as the sorting call does.
typedef float Row[5]; // x1, y1, x2, y2, score

// Corners are pixel indices that belong to the box, so a side is x2 - x1 + 1. For [0, 0, 9, 9] and
// [5, 0, 14, 9] the overlap is 5 by 10 = 50, the areas are 100 each, and the result is 50 / 150,
// about 0.33.
float iou(const Row& pA, const Row& pB) {
  // The comparisons are strict because boxes whose edges share a coordinate still overlap by one
  // pixel.
  if (pA[0] > pB[2] || pA[1] > pB[3] || pB[0] > pA[2] || pB[1] > pA[3])
    return 0.0f;
  float iw = std::min(pB[2], pA[2]) - std::max(pA[0], pB[0]);
  iw = iw > -1.0f ? iw + 1.0f : 0.0f;
  const float ih = std::min(pB[3], pA[3]) - std::max(pB[1], pA[1]);
  const float inter = ih > -1.0f ? iw * (ih + 1.0f) : 0.0f;
  const float areaA = ((pA[2] + 1.0f) - pA[0]) * ((pA[3] + 1.0f) - pA[1]);
  const float areaB = ((pB[2] + 1.0f) - pB[0]) * ((pB[3] + 1.0f) - pB[1]);
  return inter / ((areaA + areaB) - inter);
}

/// Greedy suppression in table order: the kept row numbers.
std::vector<int32_t> nonMaxSuppression(const Row* pRows, int32_t pCount, int32_t pMaxKept,
                                       float pThreshold) {
  std::vector<int32_t> keep;
  // A negative count is taken as zero before the cast, which would otherwise turn it into a huge
  // size.
  std::vector<char> alive(static_cast<size_t>(pCount > 0 ? pCount : 0), 1);
  for (int32_t i = 0; i < pCount && pMaxKept > 0; ++i) {
    if (!alive[i])
      continue;
    keep.push_back(i);
    // The limit is tested before the sweep, so the last kept row does not pay for comparisons
    // nobody will use.
    if (static_cast<int32_t>(keep.size()) >= pMaxKept || i == pCount - 1)
      break;
    // Only later rows are tested, so the table must already be in descending score order for the
    // better box to win. An overlap exactly equal to the threshold survives.
    for (int32_t j = i + 1; j < pCount; ++j)
      if (alive[j] && iou(pRows[i], pRows[j]) > pThreshold)
        alive[j] = 0;
  }
  return keep;
}

// Checks the shapes, decodes every anchor into one table, sorts it, suppresses overlaps and copies
// the survivors out. Output rows past the last survivor are not written here.
void generateProposals(const Tensor& pScores, const Tensor& pDeltas, const Tensor& pAnchors,
                       Tensor& pRois, Tensor* pRoiScores, int64_t pFeatStride,
                       const Ints& pImageSize, int64_t pMinSize, int64_t pPostNmsTopN,
                       int64_t pPreNmsTopN, const Reals& pRatio, const Reals& pScale,
                       double pNmsThresh) {
  // One anchor per pair of ratio and scale: 3 ratios and 3 scales give A = 9, hence at least 18
  // score channels and 36 delta channels.
  const int32_t A = static_cast<int32_t>(pRatio.size()) * static_cast<int32_t>(pScale.size());
  if (pScores.dims.size() != 4 || pDeltas.dims.size() != 4)
    fatal(1, "cxProposal: scores and deltas are NCHW, not %s and %s",
          dimsText(pScores.dims).c_str(), dimsText(pDeltas.dims).c_str());
  if (pImageSize.size() < 4)
    fatal(1, "cxProposal: image_size %s has no height and width",
          dimsText(pImageSize).c_str());
  const int32_t H = static_cast<int32_t>(pScores.dims[2]), W = static_cast<int32_t>(pScores.dims[3]);
  // These bounds keep the raw pointer reads in the decoding loop inside the three tensors; larger
  // channel counts are accepted and the extra channels ignored.
  if (pScores.dims[1] < 2 * A || pDeltas.dims[1] < 4 * A || pDeltas.dims[2] != H ||
      pDeltas.dims[3] != W || countOf(pAnchors) < 4 * static_cast<int64_t>(A))
    fatal(1, "cxProposal: %d anchors need scores of 2A channels, deltas of 4A and A anchor rows",
          A);
  const int32_t postN = static_cast<int32_t>(pPostNmsTopN);
  const int32_t preN = static_cast<int32_t>(pPreNmsTopN);
  if (postN < 1 || preN < 1)
    fatal(1, "cxProposal: post_nms_topn %d and pre_nms_topn %d must be positive", postN, preN);
  // Room for postN rows is demanded up front, as suppression may keep that many.
  if (countOf(pRois) < 5 * static_cast<int64_t>(postN))
    fatal(1, "cxProposal: an output of dims %s holds fewer than %d rows",
          dimsText(pRois.dims).c_str(), postN);
  const int32_t stride = static_cast<int32_t>(static_cast<float>(pFeatStride));
  const float threshold = static_cast<float>(pNmsThresh);
  const float minSize = static_cast<float>(pMinSize);
  // The largest valid coordinate is the last pixel, so a width of 640 clips x at 639.
  const float xmax = static_cast<float>(pImageSize[3]) - 1.0f;
  const float ymax = static_cast<float>(pImageSize[2]) - 1.0f;
  const int32_t D = A * H * W;
  std::vector<Row> table(static_cast<size_t>(D > 0 ? D : 0));
  const float* score = elements<float>(pScores);
  const float* delta = elements<float>(pDeltas);
  const float* anchor = elements<float>(pAnchors);
  const int64_t plane = static_cast<int64_t>(H) * W;
  // A NaN fails the first comparison and therefore becomes the bound, so no NaN coordinate reaches
  // the table.
  const auto clip = [](float v, float bound) {
    v = v < bound ? v : bound;
    return v > 0.0f ? v : 0.0f;
  };
  for (int32_t h = 0; h < H; ++h) {
    const float sy = static_cast<float>(h * stride);
    for (int32_t w = 0; w < W; ++w) {
      const float sx = static_cast<float>(w * stride);
      // Offset of this position within one channel plane; channel c is then found at c * plane +
      // at.
      const int64_t at = static_cast<int64_t>(h) * W + w;
      for (int32_t k = 0; k < A; ++k) {
        const float* a = anchor + 4 * k;
        const float x1 = a[0] + sx, y1 = a[1] + sy, x2 = a[2] + sx;
        const float width = (x2 + 1.0f) - x1, height = ((sy + 1.0f) + a[3]) - y1;
        const float dx = delta[(4 * k + 0) * plane + at], dy = delta[(4 * k + 1) * plane + at];
        const float dw = delta[(4 * k + 2) * plane + at], dh = delta[(4 * k + 3) * plane + at];
        // The centre moves in units of the anchor's size, and the size scales by the exponential
        // of its delta. An anchor from 0 to 15 shifted by 32 has width 16; with zero deltas cx is
        // 40 and hw is 8, giving 32 to 48 before clipping.
        const float cx = (dx + 0.5f) * width + x1, cy = (dy + 0.5f) * height + y1;
        const float hw = width * (std::exp(dw) * 0.5f), hh = (std::exp(dh) * 0.5f) * height;
        Row& r = table[static_cast<size_t>(at * A + k)];
        r[0] = clip(cx - hw, xmax);
        r[1] = clip(cy - hh, ymax);
        r[2] = clip(cx + hw, xmax);
        r[3] = clip(cy + hh, ymax);
        // Size is measured after clipping, so a large box lying mostly outside the image can still
        // fail.
        const bool large = r[2] + (1.0f - r[0]) >= minSize && r[3] + (1.0f - r[1]) >= minSize;
        // Scores are read from the second group of A channels. Zeroing the score instead of
        // dropping the row keeps the table at exactly D rows; such a row can still be kept if
        // suppression reaches it.
        r[4] = score[(A + k) * plane + at] * (large ? 1.0f : 0.0f);
      }
    }
  }
  // The last index is inclusive, and an empty table has no first element to point at, hence the
  // guard.
  if (D > 0)
    sortProposalsByScore(&table[0][0], 0, D - 1, preN);
  const int32_t npre = std::min(D, preN);
  const std::vector<int32_t> keep = nonMaxSuppression(table.data(), npre, postN, threshold);
  float* rois = elements<float>(pRois);
  // The score output is optional: a null tensor or one without a buffer is skipped.
  float* scores = pRoiScores && pRoiScores->data->bytes() ? elements<float>(*pRoiScores) : nullptr;
  for (size_t i = 0; i < keep.size(); ++i) {
    const Row& r = table[keep[i]];
    rois[5 * i] = 0.0f;
    for (int k = 0; k < 4; ++k)
      rois[5 * i + 1 + k] = r[k];
    if (scores)
      scores[i] = r[4];
  }
}

} // namespace

// T is the element type of the scores and S that of the deltas. Whatever they are, the proposals
// are computed in float, from staged copies where needed.
template <typename T, typename S>
void computeCxProposal(const Tensor& pScores, const Tensor& pDeltas, const Tensor& pInfo,
                       Tensor& pRois, Tensor& pRoiScores, int64_t, int64_t pFeatStride,
                       const Ints& pImageSize, int64_t pMinSize, int64_t pPostNmsTopN,
                       int64_t pPreNmsTopN, const Reals& pRatio, const Reals& pScale,
                       double pNmsThresh) {
  if (pInfo.kind() != onnc::Value::kFloat)
    fatal(1, "cxProposal: the anchors are float, not of kind %d", static_cast<int>(pInfo.kind()));
  // Declared at function scope because s and d may point at them until run has finished.
  onnc::Tensor scores(onnc::Value::kFloat), deltas(onnc::Value::kFloat);
  const Tensor* s = &pScores;
  const Tensor* d = &pDeltas;
  if constexpr (!std::is_same<T, float>::value) {
    stageFloat(scores, pScores);
    s = &scores;
  }
  if constexpr (!std::is_same<S, float>::value) {
    if constexpr (std::is_same<S, int8_t>::value)
      requireQuant(pDeltas, "cxProposal");
    stageAny(deltas, pDeltas);
    d = &deltas;
  }
  const auto run = [&](Tensor& rois, Tensor* roiScores) {
    generateProposals(*s, *d, pInfo, rois, roiScores, pFeatStride, pImageSize, pMinSize,
                      pPostNmsTopN, pPreNmsTopN, pRatio, pScale, pNmsThresh);
  };
  // The choice follows the kind of the output tensor, not T or S.
  if (pRois.kind() == onnc::Value::kFloat16) {
    // float16 outputs through zero-filled float copies.
    onnc::Tensor rois(onnc::Value::kFloat), roiScores(onnc::Value::kFloat);
    rois.resizeAs(pRois);
    roiScores.resizeAs(pRoiScores);
    // Only kept rows get written, so with 300 rows and 120 survivors this fill is what makes the
    // other 180 zero after conversion.
    std::fill(elements<float>(rois), elements<float>(rois) + countOf(rois), 0.0f);
    if (roiScores.data->bytes())
      std::fill(elements<float>(roiScores), elements<float>(roiScores) + countOf(roiScores), 0.0f);
    run(rois, &roiScores);
    storeHalf(rois, pRois);
    if (pRoiScores.data->bytes())
      storeHalf(roiScores, pRoiScores);
  } else {
    run(pRois, &pRoiScores);
  }
}

// The template body lives in this source file, so other units can link only against the type pairs
// instantiated here; a new pair needs its own line.
template void computeCxProposal<float, float>(const Tensor&, const Tensor&, const Tensor&,
                                              Tensor&, Tensor&, int64_t, int64_t, const Ints&,
                                              int64_t, int64_t, int64_t, const Reals&,
                                              const Reals&, double);
template void computeCxProposal<float, int8_t>(const Tensor&, const Tensor&, const Tensor&,
                                               Tensor&, Tensor&, int64_t, int64_t, const Ints&,
                                               int64_t, int64_t, int64_t, const Reals&,
                                               const Reals&, double);
template void computeCxProposal<float16, float16>(const Tensor&, const Tensor&, const Tensor&,
                                                  Tensor&, Tensor&, int64_t, int64_t,
                                                  const Ints&, int64_t, int64_t, int64_t,
                                                  const Reals&, const Reals&, double);
template void computeCxProposal<float16, int8_t>(const Tensor&, const Tensor&, const Tensor&,
                                                 Tensor&, Tensor&, int64_t, int64_t,
                                                 const Ints&, int64_t, int64_t, int64_t,
                                                 const Reals&, const Reals&, double);

} // namespace qelv
