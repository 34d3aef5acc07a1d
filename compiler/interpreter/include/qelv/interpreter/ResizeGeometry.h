//===- ResizeGeometry.h - Resize as one depthwise convolution per phase ----===//
//
// The NPU resizes an NCHW tensor by edge-padding it and running one small
// depthwise convolution per output phase. Along each axis the size ratio
// in/out is reduced to num/den; output positions o, o + den, o + 2 den, ...
// read the input at positions num apart with the same fractional offset, so
// one kernel (1 or 2 taps per axis) with stride num serves them all. Phase
// (i, j) is column class i < den(W) and row class j < den(H), index
// p = i x den(H) + j. The interpreter's Resize and the V2 emitter's
// Resize-by-convolution share these helpers.
//
//     int numW, numH, denW, denH;
//     qelv::computeResizeRatio(4, 4, 8, 8, "half_pixel", numW, numH, denW, denH); // 1/2
//
// Per-phase vectors hold [row, column] pairs at 2p and 2p + 1.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_RESIZEGEOMETRY_H
#define QELV_INTERPRETER_RESIZEGEOMETRY_H

#include <onnc/IR/Compute/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// Reduces in/out of each axis (align_corners: (in - 1)/(out - 1)); an axis
/// whose numerator would exceed 7 (the largest stride) keeps in/out
/// unreduced. Returns 0.
int computeResizeRatio(int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                       const std::string& pCoordinateMode, int& pNumW, int& pNumH, int& pDenW,
                       int& pDenH);

/// The edge-pad amounts the modes ask for, the flags [top, left, bottom,
/// right] (1 where the amount is positive; pFlags holds four elements) and
/// the phase count den(W) x den(H). Returns 0.
int computeResizeEdgePads(int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                          const std::string& pCoordinateMode, const std::string& pMode,
                          const std::string& pNearestMode, int pDenW, int pDenH, int& pLeft,
                          int& pRight, int& pTop, int& pBottom, int& pPhases,
                          std::vector<int64_t>& pFlags);

/// The source coordinates of one axis of pIn values resized to pOut, as
/// exact rationals: output o stands at pNumerator[o] / pDenominator of the
/// input (before any clamping and before the edge pad's shift).
void exactCoordinates(int pIn, int pOut, const std::string& pCoordinateMode,
                      std::vector<int64_t>& pNumerator, int64_t& pDenominator);

/// The source index that pNearestMode picks for the coordinate pNumerator /
/// pDenominator (pDenominator > 0, pNumerator of either sign), computed in
/// integers: an exact half rounds as the mode says. False, with pIndex
/// untouched, for an unknown mode.
bool exactNearestIndex(int64_t pNumerator, int64_t pDenominator, const std::string& pNearestMode,
                       int64_t& pIndex);

/// One phase convolution rebased onto the tile of rows [pRow0, pRow1) and
/// columns [pCol0, pCol1) of its input: the tile's start offsets, output
/// offsets (0), output counts and extents, and the output rows and columns
/// it covers ([first, end)).
void computeResizePhaseTile(int pRow0, int pCol0, int pRow1, int pCol1, int, int, int, int,
                            const std::vector<int64_t>& pStart,
                            const std::vector<int64_t>& pOutputOffset,
                            const std::vector<int64_t>& pStrides,
                            const std::vector<int64_t>& pOutputStrides,
                            const std::vector<int64_t>& pKernel,
                            std::vector<int64_t>& pTileStart,
                            std::vector<int64_t>& pTileOutputOffset,
                            const std::vector<int64_t>& pCounts,
                            std::vector<int64_t>& pTileCounts,
                            std::vector<int64_t>& pTileInputExtents,
                            std::vector<int64_t>& pTileOutputExtents, int& pFirstRow,
                            int& pFirstColumn, int& pRowEnd, int& pColumnEnd);

/// Builds every phase of a nearest or linear Resize: kernel tensor p (dims
/// [C, k, kh, kw], taps in the tensors' element type T, quantised for int8
/// and int16 inputs, a malloc'ed block attached without ownership that the
/// caller frees) and its [row, column] start offsets, output offsets,
/// strides, output strides, output counts, input extents and output
/// extents. Every vector holds 2 x phase count elements. Returns 0, or -1
/// (with a line on standard output) for a mode it cannot build.
/// T: float, float16, int8_t, int16_t.
template <typename T>
int computeResizePhaseParams(const onnc::Tensor& pX, int pChannels, int pPerKernel,
                             int pInWidth, int pInHeight, int pOutWidth, int pOutHeight,
                             const std::string& pCoordinateMode, const std::string& pMode,
                             const std::string& pNearestMode, int pDenW, int pDenH, int pNumW,
                             int pNumH, int pLeft, int pRight, int pTop, int pBottom,
                             std::vector<onnc::Tensor>& pKernels, std::vector<int64_t>& pStart,
                             std::vector<int64_t>& pOutputOffset, std::vector<int64_t>& pStrides,
                             std::vector<int64_t>& pOutputStrides, std::vector<int64_t>& pCounts,
                             std::vector<int64_t>& pInputExtents,
                             std::vector<int64_t>& pOutputExtents, std::vector<int64_t>&,
                             std::vector<int64_t>&, std::vector<int64_t> pFlags);

/// The integer form of a kernel's interpolation weights, and the search for
/// a sum of integer taps that represents them better.
struct ResizeWeightQuant {
  int32_t taps = 0;
  int32_t groups = 0;
  float weights[4] = {0, 0, 0, 0};
  float scale = 1.0f;
  int32_t zeroPoint = 0;
  int8_t quantised[4] = {0, 0, 0, 0};
};
void refineResizeWeightQuant(ResizeWeightQuant& pQuant, int pRange, int pSum);

} // namespace qelv

#endif
