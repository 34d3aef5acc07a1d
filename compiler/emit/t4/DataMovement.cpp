//===- DataMovement.cpp - T4 Concat and Slice tiles, reshape and upsample --===//
//
// One register task per copy: the post-processing stage reads a cube from
// the source tensor and writes it into the destination. Here: one tile of a
// Concat input into its place in the output, one tile of a Slice, the
// factorisation of a reshape into lanes, the kernel and stride of a nearest
// up-sampling, and the alias of an after-processing output.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/T4Emitters.h>

#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace t4 {

namespace {

// Axes beyond the tensor's rank count as 1, so the layout arithmetic can treat every shape as
// four-dimensional.
int32_t dimAt(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? static_cast<int32_t>(pTensor.dims[pIndex]) : 1;
}

/// The operand cube copies the destination cube just written.
void copyCubeToOperand(QELVRegisterTask& pTask) {
  // The values are read back from the destination fields, so all three must be written before this
  // runs; an earlier call would copy whatever the task held.
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
}

} // namespace

// Programs one tile that starts at (pN, pC0, pH0, pW0). The channel start counts within this
// input, while pN is an output image; pBase is the byte offset that moves the tile to the input's
// place in the output.
void emitConcatLayout(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                      const onnc::Tensor& pOut, int32_t pN, int32_t pH0, int32_t pW0, int32_t pC0,
                      int32_t pBase, const TaskPtr& pTask) {
  QELVRegisterTask& t = *pTask;
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(static_cast<int>(pIn.kind()));
  const int32_t b = p.bytes;
  // Lanes per atom: with 128-bit atoms and 2-byte elements this gives 128 / 8 / 2 = 8.
  const int32_t c2 = pContext.atom_bits / 8 / b;
  const size_t rx = pIn.dims.size(), ry = pOut.dims.size();
  const int32_t nx = dimAt(pIn, 0), cx = rx < 2 ? 1 : dimAt(pIn, 1), hx = dimAt(pIn, 2),
                wx = dimAt(pIn, 3);
  const int32_t ny = dimAt(pOut, 0), cy = dimAt(pOut, 1);
  const int32_t hy = ry < 3 ? 1 : dimAt(pOut, 2), wy = ry < 4 ? 1 : dimAt(pOut, 3);
  const int32_t tw = std::min(pContext.tileWidth(), wx - pW0);
  int32_t rows = 0, skipped = 0;
  // A tile spans several rows only if the destination gap between rows fits the limit. Otherwise
  // rows stays 0, which encodes a single row, and a caller stepping through tiles has to advance
  // by the same rule.
  if (pContext.rowGapLimit() >= wy - tw) {
    rows = std::min(pContext.tileHeight(), hx - pH0) - 1;
    skipped = wx * rows;
  }
  const int32_t tc = std::min(cx - pC0, pContext.tileChannels());
  const int32_t sx = surfaceOf(pContext, static_cast<int64_t>(hx) * wx);
  const int32_t sy = surfaceOf(pContext, static_cast<int64_t>(hy) * wy);
  t.setReg4030Bits0_13(static_cast<uint32_t>(tw - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(rows));
  // Size fields hold the count minus one. The low field takes the channels padded to whole atoms,
  // the high field the real count: 20 channels with 8 lanes give 23 and 19.
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(tc, c2) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(tc - 1));
  copyCubeToOperand(t);
  t.setReg4024Bits3_29(static_cast<uint32_t>(sy));
  // Needs the 4024 field written just above, and a 4050 field that this function doesn't set, so
  // that one must be settled before the call.
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  t.setReg4038Bits0_13(static_cast<uint32_t>(wy - tw));
  t.setReg4038Bits16_13(static_cast<uint32_t>(wy - tw));
  // Distance from the end of the tile's last row to its start on the next source surface. With sx
  // = 40, wx = 10, tw = 6 and four rows, skipped is 30 and the gap is 40 - 30 - 6 = 4.
  t.setReg504CBits3_29(static_cast<uint32_t>(sx - skipped - tw));
  t.setReg5048Bits19_13(static_cast<uint32_t>(wx - tw));
  const int64_t batchTerm =
      static_cast<int64_t>(b) * alignUp(cy, c2) * static_cast<int64_t>(t.getReg4024Bits3_29()) * pN;
  const int32_t nxEff = rx == ry ? nx : 1;
  // Maps the output image to an input image when the batch sizes differ. With ny = 4 and nx = 2
  // the ratio is 2, so images 0 and 1 read input 0, and 2 and 3 read input 1. An input of lower
  // rank counts as one image; a zero ratio falls back to pN.
  const int32_t ni = nxEff > 0 && ny / nxEff > 0 ? pN / (ny / nxEff) : pN;
  // A surface holds sx atoms of c2 lanes, so skipping pC0 channels costs sx * pC0 elements. That
  // lands on a surface start only if pC0 is a multiple of c2.
  const int64_t src = static_cast<int64_t>(b) *
                      ((pW0 + static_cast<int64_t>(pH0) * wx) * c2 +
                       static_cast<int64_t>(sx) * (pC0 + static_cast<int64_t>(ni) * alignUp(cx, c2)));
  const int64_t dst = pBase +
                      static_cast<int64_t>(b) * (static_cast<int64_t>(sy) * pC0 +
                                                 (pW0 + static_cast<int64_t>(pH0) * wy) * c2) +
                      batchTerm;
  t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(src), 0, 0, 0);
  t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(dst), 0, 0, 0);
}

// Tile starts are source coordinates and the sizes are used unclamped. Each size must be at least
// 1, because the fields store size minus one as unsigned.
void setupSliceCopyTask(const QELVTargetContext& pContext, const onnc::Tensor& pIn,
                        const onnc::Tensor& pOut, const TaskPtr& pTask, const SliceParams& pSlice,
                        int32_t pN, int32_t pC0, int32_t pH0, int32_t pW0, int32_t pTc, int32_t pTh,
                        int32_t pTw) {
  QELVRegisterTask& t = *pTask;
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(static_cast<int>(pOut.kind()));
  const int32_t b = p.bytes;
  const int32_t c2 = 16 / b;
  const std::array<int32_t, 4> x = dims4(pIn), y = dims4(pOut);
  const int32_t sx = surfaceOf(pContext, static_cast<int64_t>(x[2]) * x[3]);
  const int32_t sy = surfaceOf(pContext, static_cast<int64_t>(y[2]) * y[3]);
  t.setReg4030Bits0_13(static_cast<uint32_t>(pTw - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pTh - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(pTc - 1));
  t.setReg405CBits0_13(static_cast<uint32_t>(pTw - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(pTh - 1));
  t.setReg4058Bits0_13(static_cast<uint32_t>(pTc - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pTc - 1));
  copyCubeToOperand(t);
  t.setReg4024Bits3_29(static_cast<uint32_t>(sy));
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  t.setReg4038Bits0_13(static_cast<uint32_t>(y[3] - pTw));
  t.setReg4038Bits16_13(static_cast<uint32_t>(y[3] - pTw));
  t.setReg504CBits3_29(static_cast<uint32_t>(sx - pTw - x[3] * (pTh - 1)));
  t.setReg5048Bits19_13(static_cast<uint32_t>(x[3] - pTw));
  const int64_t src =
      static_cast<int64_t>(b) * (static_cast<int64_t>(sx) * (pC0 + static_cast<int64_t>(pN) * alignUp(x[1], c2)) +
                                 static_cast<int64_t>(c2) * (pW0 + static_cast<int64_t>(pH0) * x[3]));
  // The destination element is the source's moved back by the slice start,
  // the batch start included (a batch slice writes image n - start).
  const int64_t s0 = pSlice.starts[0], s1 = pSlice.starts[1], s2 = pSlice.starts[2];
  const int64_t s3 = pSlice.starts[3];
  // With a width start of 4, source column 4 lands in destination column 0. Channel offsets need
  // pC0 - s1 to be a multiple of c2 to reach a surface start.
  const int64_t dst =
      static_cast<int64_t>(b) *
      (static_cast<int64_t>(sy) * (pC0 + (pN - s0) * alignUp(y[1], c2) - s1) +
       static_cast<int64_t>(c2) * (pW0 + static_cast<int64_t>(y[3]) * (pH0 - s2) - s3));
  t.setReg5018TensorAddress(pIn.getName(), static_cast<uint32_t>(src), 0, 0, 0);
  t.setReg4020TensorAddress(pOut.getName(), static_cast<uint32_t>(static_cast<int32_t>(dst)), 0, 0,
                            0);
}

// Looks for a channel count and plane size that both shapes can be regrouped into. Only the last
// three axes count, and both shapes are assumed to hold the same number of elements, since the
// total comes from pIn alone. On failure pResult is left untouched.
bool findReshapeFactorization(const std::vector<int64_t>& pIn, const std::vector<int64_t>& pOut,
                              std::pair<int64_t, int64_t>& pResult, bool pInt8) {
  if (pIn.size() < 3 || pOut.size() < 3)
    return false;
  const int64_t lane = pInt8 ? 16 : 8;
  const size_t ri = pIn.size(), ro = pOut.size();
  const int64_t ci = pIn[ri - 3], hi = pIn[ri - 2], wi = pIn[ri - 1];
  const int64_t co = pOut[ro - 3], ho = pOut[ro - 2], wo = pOut[ro - 1];
  const int32_t planeIn = static_cast<int32_t>(hi * wi), planeOut = static_cast<int32_t>(ho * wo);
  if (static_cast<int32_t>(ci) % lane || static_cast<int32_t>(co) % lane || planeIn % lane ||
      planeOut % lane)
    return false;
  const int64_t total = ci * hi * wi;
  // True when one value divides the other, so a group either splits or merges whole; the zero test
  // guards the modulo.
  auto related = [](int64_t a, int64_t b) { return b != 0 && (a % b == 0 || b % a == 0); };
  // Ascending order makes the smallest fitting channel count win. For 16x8x8 to 32x4x8 with lane
  // 8, total is 1024; a = 8 gives m = 128, which is a multiple of both planes, 64 and 32, so the
  // result is {8, 128}. A zero total never enters the loop.
  for (int64_t a = lane; a <= total; a += lane) {
    if (!related(a, ci) || !related(a, co))
      continue;
    const int64_t m = total / a;
    if (m == 0 || !related(m, planeIn) || !related(m, planeOut) || m % lane)
      continue;
    pResult = {a, m};
    return true;
  }
  return false;
}

namespace {

/// Kernel and stride of one direction (0, 0 when nothing fits).
void upsampleAxis(int32_t pIn, int32_t pOut, int32_t pKernelLimit, int32_t pStrideLimit,
                  int32_t& pKernel, int32_t& pStride) {
  // Nothing is written when no pair fits, so the caller's initial values stand. The scan continues
  // after a match, so a larger kernel that also fits replaces a smaller one.
  for (int32_t k = 1; k <= pKernelLimit; ++k) {
    if (pOut == pIn - 1 + k) {
      pKernel = k;
      pStride = 1;
      continue;
    }
    // Output size is (in - 1) * stride + kernel: 4 to 8 fits kernel 2, stride 2, as 3 * 2 + 2 = 8.
    // Keeping the stride within the kernel leaves no output position uncovered.
    for (int32_t s = 2; s <= std::min(k, pStrideLimit); ++s)
      if (pOut == (pIn - 1) * s + k) {
        pKernel = k;
        pStride = s;
        break;
      }
  }
}

int32_t at4(const std::vector<int32_t>& pShape, size_t pIndex) {
  return pIndex < pShape.size() ? pShape[pIndex] : 1;
}

} // namespace

// Solves height and width independently from the two shapes; channel sizes are only recorded, and
// the batch axis is ignored.
std::vector<UpsampleStep> makeUpsampleStepBySize(const QELVTargetContext& pContext,
                                                 const std::vector<int32_t>& pIn,
                                                 const std::vector<int32_t>& pOut) {
  UpsampleStep s;
  s.inW = at4(pIn, 3), s.inH = at4(pIn, 2), s.inC = at4(pIn, 1);
  s.outW = at4(pOut, 3), s.outH = at4(pOut, 2), s.outC = at4(pOut, 1);
  upsampleAxis(s.inH, s.outH, pContext.maxUpsampleTail(), pContext.maxUpsampleFactor(), s.kernelH,
               s.strideH);
  upsampleAxis(s.inW, s.outW, pContext.maxUpsampleTail(), pContext.maxUpsampleFactor(), s.kernelW,
               s.strideW);
  return {s};
}

std::vector<UpsampleStep> makeUpsampleStepByFactor(const QELVTargetContext& pContext,
                                                   const std::vector<int32_t>& pIn,
                                                   const std::vector<int32_t>& pFactors) {
  (void)pContext;
  UpsampleStep s;
  const int32_t fc = at4(pFactors, 1), fh = at4(pFactors, 2), fw = at4(pFactors, 3);
  s.inW = at4(pIn, 3), s.inH = at4(pIn, 2), s.inC = at4(pIn, 1);
  s.outW = s.inW * fw, s.outH = s.inH * fh, s.outC = s.inC * fc;
  // Kernel equal to stride makes the copies abut: (in - 1) * f + f = in * f, matching the output
  // size above.
  s.kernelW = fw, s.kernelH = fh, s.strideW = fw, s.strideH = fh;
  return {s};
}

// Returns a heap object that nothing here keeps hold of, so the caller must take ownership. The
// name is set last and therefore stands whatever aliasTensor wrote; two aliases of one source get
// the same name.
onnc::Tensor* makeAfterProcAlias(const onnc::Tensor& pSource, onnc::Value::Type pKind) {
  auto* alias = new onnc::Tensor(pKind);
  aliasTensor(pSource, *alias);
  alias->setName(pSource.getName() + "_afterproc");
  return alias;
}

} // namespace t4
} // namespace qelv
