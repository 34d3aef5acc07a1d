//===- ConvCommon.h - Geometry and limits of the convolution kernels ------===//
#ifndef QELV_INTERPRETER_KERNELS_CONVCOMMON_H
#define QELV_INTERPRETER_KERNELS_CONVCOMMON_H

#include <qelv/QELVTargetType.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/emit/IntegerRules.h>

#include <cstdint>
#include <vector>

namespace qelv {
namespace interp {

/// The sizes of one two-dimensional convolution (NCHW X and Y, OIHW W).
struct ConvShape {
  int64_t N = 0, Cin = 0, Hin = 0, Win = 0, Cout = 0, Hout = 0, Wout = 0;
  int64_t kH = 0, kW = 0, sH = 1, sW = 1, dilation = 1;
  int64_t padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  int64_t group = 1, CinG = 0, CoutG = 0;
  bool depthwise = false;

  /// Elements of the weights of one output channel.
  int64_t weightsPerChannel() const { return CinG * kH * kW; }
};

/// Reads the sizes (X and Y must have four dims, the lists two and four
/// values, the group must divide both channel counts; otherwise the run
/// ends naming pOp) and checks the NPU's limits in their order.
ConvShape convShape(const char* pOp, const onnc::Tensor& pX, const onnc::Tensor& pY,
                    const Ints& pStrides, const Ints& pKernelShape, const Ints& pPads,
                    int pGroup, int pDilation, uint32_t pTarget = kTargetUnknown);

/// The NPU's convolution limits of the generation of pTarget (ConvLimits;
/// kTargetUnknown: those every generation keeps), "Conv: Invalid ..." /
/// "Depthwise: Invalid ...", tested in order; the first violation ends the
/// run.
void checkConvLimits(const ConvShape& pShape, uint32_t pTarget = kTargetUnknown);

/// Ends the run unless W holds the weights and B (when given) one value per
/// output channel.
void checkConvOperands(const char* pOp, const ConvShape& pShape, const onnc::Tensor& pW,
                       const onnc::Tensor* pB);

/// Y[m][n] = the sum over k of A[m][k] times B'[n][k], plus pBias[n] when
/// given, for the float A [M, K], Y [M, N] and B' = B [N, K] (pTransB) or
/// the transpose of B [K, N]: each sum is taken one product after the other
/// in the order of k, the bias added last, the very bits of the float
/// convolution of one input position.
void gemmFloatRows(const float* pA, const float* pB, bool pTransB, const float* pBias, float* pY,
                   int64_t pM, int64_t pK, int64_t pN);

/// gemmFloatRows with B' kept as blocks of half-precision values
/// (packHalfColumns): the same products in the same order, each weight
/// widened exactly, so the same bits as gemmFloatRows on B' rounded to half
/// precision. Only where halfColumnBlocks().
bool halfColumnBlocks();
void packHalfColumns(const float* pB, bool pTransB, int64_t pK, int64_t pN,
                     std::vector<int16_t>& pOut);
void gemmHalfColumns(const float* pA, const int16_t* pBlocks, const float* pBias, float* pY,
                     int64_t pM, int64_t pK, int64_t pN);

/// Floor and ceiling of integer quotients (any signs, positive divisor).
inline int64_t floorDiv(int64_t pA, int64_t pB) {
  const int64_t q = pA / pB;
  return (pA % pB != 0 && (pA < 0)) ? q - 1 : q;
}
inline int64_t ceilDiv(int64_t pA, int64_t pB) { return -floorDiv(-pA, pB); }

/// The output columns [lo, hi) whose input column ow x stride + pOffset lies
/// in [0, pWidth).
inline void validColumns(int64_t pOffset, int64_t pStride, int64_t pWidth, int64_t pOut,
                         int64_t& pLo, int64_t& pHi) {
  pLo = ceilDiv(-pOffset, pStride);
  if (pLo < 0)
    pLo = 0;
  pHi = floorDiv(pWidth - 1 - pOffset, pStride) + 1;
  if (pHi > pOut)
    pHi = pOut;
  if (pHi < pLo)
    pHi = pLo;
}

/// The quantisation of a convolution's weight: per channel when its method
/// is "channel".
struct WeightQuant {
  bool perChannel = false;
  const std::vector<float>* scales = nullptr;
  const std::vector<int32_t>* zeroPoints = nullptr;
  float largestScale = 1.0f;

  float scale(int64_t pChannel) const;
  int32_t zeroPoint(int64_t pChannel) const;
};
/// Ends the run when the lists are too short for pChannels channels.
WeightQuant weightQuant(const char* pOp, const onnc::Tensor& pW, int64_t pChannels);

} // namespace interp
} // namespace qelv

#endif
