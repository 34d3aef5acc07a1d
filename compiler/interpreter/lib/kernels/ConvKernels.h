//===- ConvKernels.h - The convolution kernels' entries between files ---===//
//
// What the convolution files take of each other: the kernels of float and
// float16 tensors (ConvFloat.cpp) and of integer tensors (ConvInteger.cpp),
// which the entries of Conv.cpp call; the tiling rule that the integer
// kernels share; the windows of one output phase.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELS_CONVKERNELS_H
#define QELV_INTERPRETER_KERNELS_CONVKERNELS_H

#include "ConvCommon.h"

#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/WeightPacks.h>

#include <cstdint>
#include <cstdio>

namespace qelv {
namespace conv {

using interp::ConvShape;
using interp::Epilogue;
using interp::WeightPacks;
using onnc::Tensor;

/// Whether the convolution takes its products by tiles of positions (with
/// packed weights); the others read their weights where they stand.
bool tiled(const ConvShape& s);

/// The bias as float values (a float16 bias is widened into pStage).
const float* floatBias(const Tensor* pB, onnc::Tensor& pStage);

/// The float convolution of float tensors; a tiled one takes its weight
/// blocks from pPacks when given (packed there on its first run).
void floatConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY, const ConvShape& s,
               const Epilogue* pEpilogue, WeightPacks* pPacks);

/// The float16 convolution: the float one over the halves widened (or read
/// as halves where the kernel does), its values rounded back to halves.
void halfConv(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY, const ConvShape& s,
              WeightPacks* pPacks);

/// The integer convolution (ConvInteger.cpp) of X elements into Y elements:
/// int8 or int16 codes into codes of the output's type, or into the raw
/// int32 sums.
template <typename X, typename Y>
void convInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY, const ConvShape& s,
                 float pWeightScale, uint32_t pTarget, WeightPacks* pPacks = nullptr);

/// The windows of a phase and where their results go.
struct Phase {
  int64_t rows = 0, cols = 0;      ///< windows in the range
  int64_t top = 0, left = 0;       ///< input position of window (0, 0)
  int64_t outRow0 = 0, outCol0 = 0, outRowStep = 1, outColStep = 1;
  int64_t inPitch = 0, inPlane = 0, outPitch = 0, outPlane = 0;
};

/// Calls pBody(n, oc, position in Y, taps(fn)) for every window whose
/// output position lies inside Y; taps(fn) calls fn(i, w index, input
/// position or -1 outside the input).
template <typename Body>
inline void forEachWindow(const ConvShape& s, const Phase& p, int64_t pInCount, int64_t pOutCount,
                   Body pBody) {
  const int64_t perChannel = s.weightsPerChannel();
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int64_t g = oc / s.CoutG;
      for (int64_t r = 0; r < p.rows; ++r)
        for (int64_t c = 0; c < p.cols; ++c) {
          const int64_t outPos = (n * s.Cout + oc) * p.outPlane +
                                 (p.outRow0 + r * p.outRowStep) * p.outPitch + p.outCol0 +
                                 c * p.outColStep;
          if (outPos < 0 || outPos >= pOutCount) {
            std::printf("out overflow %d %d %d %d\n", static_cast<int>(p.inPitch),
                        static_cast<int>(p.inPlane / (p.inPitch ? p.inPitch : 1)),
                        static_cast<int>(p.outPitch),
                        static_cast<int>(p.outPlane / (p.outPitch ? p.outPitch : 1)));
            continue;
          }
          auto taps = [&](auto pFn) {
            for (int64_t ky = 0; ky < s.kH; ++ky) {
              const int64_t ih = p.top + r * s.sH + ky * s.dilation;
              for (int64_t kx = 0; kx < s.kW; ++kx) {
                const int64_t iw = p.left + c * s.sW + kx * s.dilation;
                const bool inside = ih >= 0 && ih < s.Hin && iw >= 0 && iw < s.Win;
                for (int64_t i = 0; i < s.CinG; ++i) {
                  int64_t inPos = -1;
                  if (inside) {
                    inPos = (n * s.Cin + g * s.CinG + i) * p.inPlane + ih * p.inPitch + iw;
                    if (inPos < 0 || inPos >= pInCount) {
                      std::printf("in overflow input_position %d %d %d %d\n",
                                  static_cast<int>(p.inPitch),
                                  static_cast<int>(p.inPlane / (p.inPitch ? p.inPitch : 1)),
                                  static_cast<int>(p.outPitch),
                                  static_cast<int>(p.outPlane / (p.outPitch ? p.outPitch : 1)));
                      inPos = -2;
                    }
                  }
                  pFn(i, oc * perChannel + (i * s.kH + ky) * s.kW + kx, inPos);
                }
              }
            }
          };
          pBody(n, oc, outPos, taps);
        }
    }
}

/// The integer convolution of one output phase (ConvInteger.cpp).
template <typename X, typename W, typename Y>
void windowedInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY, const ConvShape& s,
                     const Phase& p);

} // namespace conv

using conv::convInteger;
using conv::floatBias;
using conv::floatConv;
using conv::halfConv;
using conv::tiled;
using conv::windowedInteger;
using conv::Phase;
using conv::forEachWindow;

} // namespace qelv

#endif
