//===- Conv.cpp - T3 convolutions, tile by tile ----------------------------===//
//
// A convolution that does not fit the CBUF is cut into channel tiles
// (depthwise only), column tiles, row tiles and kernel groups; each piece is
// one task, programmed by the convolution core, then given the fused
// activations. Forms no task can take (a feature too large for the banks
// beside the weights, an image input that would need column tiles, a float
// feature) are refused: the convolution runs on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace qelv {
namespace t3 {

namespace {

// Limits of one task: kernels in a group and input columns in a tile. 8176 is a multiple of 16, so
// a full group ends on a whole output unit for 8-bit and 16-bit outputs.
const int32_t kMaxKernels = 8176;
const int32_t kMaxColumns = 4094;
/// The widest output row one task writes (0x1028 bits 0-10).
const int32_t kMaxOutputColumns = 2047;

// Gives the default for an entry the list lacks, and refuses a list longer than pMax instead of
// ignoring its tail.
int32_t attr(const onnc::IntsAttr& pList, size_t pIndex, int32_t pDefault, size_t pMax) {
  if (pList.size() > pMax)
    throw Refusal("an attribute of " + std::to_string(pList.size()) + " values (at most " +
                  std::to_string(pMax) + ")");
  return pIndex < pList.size() ? static_cast<int32_t>(pList.at(pIndex)) : pDefault;
}

// A missing trailing dimension counts as 1, so tensors of lower rank pass through the same
// arithmetic.
int32_t dimAt(const std::vector<int64_t>& pDims, size_t pIdx) {
  return pIdx < pDims.size() ? static_cast<int32_t>(pDims[pIdx]) : 1;
}

// Rounds the quotient up, for a pX that is not negative: 17 over 16 gives 2.
int32_t ceilOf(int64_t pX, int64_t pA) { return static_cast<int32_t>((pX + pA - 1) / pA); }
int32_t roundUpTo(int64_t pX, int64_t pA) { return ceilOf(pX, pA) * static_cast<int32_t>(pA); }
// Rounds up to a multiple of 4 but keeps 0 and 1: 1 stays 1, 2 becomes 4, 5 becomes 8. Plane sizes
// in the offsets below go through it, so a single-element plane is not padded.
int32_t align4(int64_t pX) { return static_cast<int32_t>(pX < 2 ? pX : (pX + 3) / 4 * 4); }

// The small addend keeps an exact power of two from falling to the exponent below when the
// logarithm comes out slightly short.
int32_t log2Floor(double pX) { return static_cast<int32_t>(std::floor(std::log2(pX) + 0.0001)); }

/// The kernel channels of one weight line as stored (the line padding).
int32_t storedKernelChannels(const QELVTargetContext& pContext, bool pDepthwise, int32_t pKc,
                             int32_t pBytes) {
  // First rounds to 16 bytes. The part beyond the last full atomic block is then stored as a
  // quarter, a half or the whole of 32 bytes, whichever holds it.
  int32_t kp = roundUpTo(pKc, 16 / pBytes);
  const int32_t a = pDepthwise ? pContext.getDepthwiseAtomic(8 * pBytes)
                               : pContext.getAtomicC(8 * pBytes);
  const int32_t z = a > 0 ? kp % a : 0;
  if (z != 0) {
    const int32_t y = 32 / pBytes;
    const int32_t q = std::max(y / 4, z);
    // For one-byte weights and a tail of 16 channels, y is 32 and q is 16, so the tail takes 32 /
    // 2 = 16 channels.
    kp = kp - z + y / (1 << log2Floor(static_cast<double>(y) / q));
  }
  return kp;
}

// The sizes of one convolution, gathered once so that the column planner and the tile walk agree.
// The last row is derived: Hk and Wk are the dilated kernel extents, KH and KW the same clipped to
// the input, and usedH the input rows the output really reads.
struct Shapes {
  int32_t N, C, H, W;
  int32_t K, Kc, kh, kw;
  int32_t No, Ko, OH, OW;
  int32_t dh, dw, pt, pl, pb, pr, sh, sw;
  int32_t Hk, Wk, KH, KW, usedH;
};

Shapes shapesOf(const onnc::Conv& pConv) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pConv.getInput(0));
  const onnc::Tensor& w = *static_cast<const onnc::Tensor*>(pConv.getInput(1));
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pConv.getOutput(0));
  Shapes s;
  // With five or more dimensions the first two are multiplied into one batch count.
  if (x.dims.size() >= 5) {
    s.N = dimAt(x.dims, 0) * dimAt(x.dims, 1);
    s.C = dimAt(x.dims, 2);
    s.H = dimAt(x.dims, 3);
    s.W = dimAt(x.dims, 4);
  } else {
    s.N = dimAt(x.dims, 0), s.C = dimAt(x.dims, 1), s.H = dimAt(x.dims, 2), s.W = dimAt(x.dims, 3);
  }
  // The kernel size is taken from the weight tensor. The kernel_shape attribute is read further
  // down just for attr()'s length check, and its value is dropped.
  s.K = dimAt(w.dims, 0), s.Kc = dimAt(w.dims, 1), s.kh = dimAt(w.dims, 2), s.kw = dimAt(w.dims, 3);
  s.No = dimAt(y.dims, 0), s.Ko = dimAt(y.dims, 1), s.OH = dimAt(y.dims, 2), s.OW = dimAt(y.dims, 3);
  s.dh = attr(pConv.dilations, 0, 1, 2), s.dw = attr(pConv.dilations, 1, 1, 2);
  // Pads are ordered top, left, bottom, right: the begins of both axes, then the ends.
  s.pt = attr(pConv.pads, 0, 0, 4), s.pl = attr(pConv.pads, 1, 0, 4);
  s.pb = attr(pConv.pads, 2, 0, 4), s.pr = attr(pConv.pads, 3, 0, 4);
  s.sh = attr(pConv.strides, 0, 1, 2), s.sw = attr(pConv.strides, 1, 1, 2);
  (void)attr(pConv.kernel_shape, 0, 0, 3);
  // Rows spanned by the dilated kernel: 3 rows at dilation 2 span 5.
  s.Hk = (s.kh - 1) * s.dh + 1;
  s.Wk = (s.kw - 1) * s.dw + 1;
  s.KH = std::min(s.H, s.Hk);
  s.KW = std::min(s.W, s.Wk);
  // Drops bottom rows that no window reaches. For 8 rows, a span of 3, stride 2, no padding and 3
  // output rows, the last window ends at row 7, so 1 row is dropped. With bottom padding in use
  // the difference is not positive and H stays.
  s.usedH = s.H - std::max(0, s.H + s.pt - (s.OH - 1) * s.sh - s.Hk);
  return s;
}

/// The column boundaries of the input (at least {0, W} when it fits).
std::vector<int32_t> columnBoundaries(const QELVTargetContext& pContext, const Shapes& s,
                                      int32_t pFreeBanks, int32_t pLineChannels, int32_t pBits) {
  auto entries = [&](int32_t pWidth) {
    return pContext.getDatainEntries(pWidth, pLineChannels, pBits);
  };
  // CBUF entries available to the feature, once the weights have their banks.
  const int64_t capacity = static_cast<int64_t>(pContext.cbuf_bank_entries) * pFreeBanks;
  // The widest row of which one kernel window's worth of rows still fits.
  int32_t j = s.W;
  while (j > 0 && capacity < static_cast<int64_t>(entries(j)) * s.KH)
    --j;
  j = std::min(j, kMaxColumns);
  const int32_t fitW = pContext.fitWidthToDatainEntries(s.W, pLineChannels, pBits);
  std::vector<int32_t> bounds{0};
  // Not even one kernel window fits across. The lone 0 that comes back describes no tile, and
  // emitConv refuses on it.
  if (s.KW > j)
    return bounds;
  // One tile does when the row fits the buffer, the entry limit and the output width a task can
  // write; all three have to hold.
  if (j >= s.W && entries(s.W) <= pContext.datain_entries_limit && s.OW <= kMaxOutputColumns) {
    bounds.push_back(s.W);
    return bounds;
  }
  // The output columns of a tile of at most pWidth input columns, for a
  // left overlap pA.
  auto outOf = [&](int32_t pA, int32_t pWidth) {
    // Counts the window positions in pWidth columns when the first one needs pA of them. For 100
    // columns, stride 2 and pA = 3, a is 100, two strides are taken off, and (99 - 3) / 2 + 1 = 49
    // columns come out.
    const int32_t a = (pWidth / s.sw) * s.sw;
    return ((pA + a - ((pA + a - pWidth + s.sw - 1) / s.sw) * s.sw) - pA) / s.sw + 1;
  };
  // A row wider than one task writes narrows every tile to at most that
  // many output columns, the first, the middle and the last alike.
  auto writable = [&](int32_t pWidth) {
    // The first and last tiles need fewer real columns for a window, because padding supplies the
    // rest. They can therefore yield more output than a middle tile of the same width and have to
    // be tested too.
    return std::max({outOf(s.KW, pWidth), outOf(s.KW - s.pl, pWidth), outOf(s.KW - s.pr, pWidth)}) <=
           kMaxOutputColumns;
  };
  // The widest tile of which pRows rows fit the feature banks, before the output limit narrows it.
  auto widest = [&](int32_t pRows) {
    int32_t tw = s.W;
    while (tw > 0 && static_cast<int64_t>(entries(tw)) * pRows > capacity)
      --tw;
    tw = std::min(tw, fitW);
    if (s.OW > kMaxOutputColumns) {
      // Starts the search just above the answer: this width yields more than 2047 output columns,
      // so no usable width is skipped, and the loop below needs few steps.
      tw = static_cast<int32_t>(std::min<int64_t>(
          tw, static_cast<int64_t>(kMaxOutputColumns + 1) * s.sw + s.KW + std::max(s.pl, s.pr)));
      while (tw > 0 && !writable(tw))
        --tw;
    }
    return tw;
  };
  int32_t tw = 0;
  // Reads tw by reference, so tw has to be set before each use.
  auto out = [&](int32_t pA) { return outOf(pA, tw); };
  int32_t rows = s.KH, count = 0, finalRows = 0;
  int32_t om = 0, of = 0, ol = 0;
  // Looks for the tallest row tile that does not cost extra column tiles. The count for the
  // smallest height, KH, is the reference; rows grow by one stride a turn until the count rises, a
  // middle tile yields nothing, or the whole height fits. In the first two cases the previous
  // height is taken.
  for (;;) {
    tw = widest(rows);
    om = out(s.KW), of = out(s.KW - s.pl), ol = out(s.KW - s.pr);
    const int32_t rest = std::max(0, s.OW - of - ol);
    if (om < 1) {
      finalRows = rows - s.sh;
      break;
    }
    // Middle tiles, rounded up, plus the first and the last: 100 output columns with 41 at either
    // end and 40 in the middle leave 18, hence 1 + 2 = 3 tiles.
    const int32_t t = ceilOf(rest, om) + 2;
    if (count == 0) {
      count = t;
    } else if (t > count) {
      finalRows = rows - s.sh;
      break;
    }
    if (rows >= s.H) {
      finalRows = s.H;
      break;
    }
    rows += s.sh;
  }
  // tw still belongs to the last height tried, so the widths are worked out again for the chosen
  // one. The bound of 1 covers a search that failed on its first turn, where finalRows can be zero
  // or negative.
  tw = widest(std::max(finalRows, 1));
  om = out(s.KW), of = out(s.KW - s.pl), ol = out(s.KW - s.pr);
  if (om < 1 || of < 1 || ol < 1 || count < 2)
    return bounds;
  int32_t acc = 0;
  for (int32_t t = 0; t < count; ++t) {
    acc += t == 0 ? of : (t == count - 1 ? ol : om);
    // The input column where the next tile's first window starts. With stride 2, left pad 1 and 50
    // output columns so far it is 99. The last boundary may lie beyond the input; emitConv cuts it
    // at W.
    bounds.push_back(s.sw * acc - s.pl);
  }
  return bounds;
}

} // namespace

// Walks batches, channel tiles, column tiles, row tiles and kernel groups, in that nesting, and
// appends the tasks to pRecord in the same order. Whatever cannot be planned leaves through a
// thrown Refusal, by which time tasks of earlier tiles may already have been appended.
void emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pBatchAware, bool pChannelSum) {
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(pConv.getInput(0));
  const onnc::Tensor& wt = *static_cast<const onnc::Tensor*>(pConv.getInput(1));
  // The output is written to: layoutFlag records that it is made in channel tiles or kernel
  // groups.
  onnc::Tensor& y = *const_cast<onnc::Tensor*>(static_cast<const onnc::Tensor*>(pConv.getOutput(0)));

  // 1. The NPU convolves integer features only (the channel sum of the
  // softmax takes float16).
  if (!pChannelSum && x.kind() != onnc::Value::kInt8 && x.kind() != onnc::Value::kInt16) {
    char text[256];
    std::snprintf(text, sizeof(text), "Meet unsupported conv, input tensor name: %s input type: %d",
                  x.getName().c_str(), static_cast<int>(x.kind()));
    throw Refusal(text);
  }

  // 2. Shapes, attributes and precisions.
  const Shapes s = shapesOf(pConv);
  // Strides and extents are divisors further down, so zero or negative values have to stop here.
  if (s.N < 1 || s.C < 1 || s.H < 1 || s.W < 1 || s.K < 1 || s.OH < 1 || s.OW < 1 || s.sh < 1 ||
      s.sw < 1 || s.dh < 1 || s.dw < 1)
    throw Refusal("a convolution of empty shape");
  const QELVPrecisionInfo inPrec = featurePrecisionOf(pContext, x);
  const QELVPrecisionInfo outPrec = pContext.getPrecisionInfo(y.kind());
  const QELVPrecisionInfo wPrec = weightPrecisionOf(pContext, wt);
  if (wPrec.bits != 8 && wPrec.bits != 16)
    throw Refusal("Unsupport tyep bits " + std::to_string(wPrec.bits));
  const int32_t inBits = inPrec.bits, wBits = wPrec.bits, wBytes = wPrec.bytes;
  const int32_t inBytes = inPrec.bytes, outBytes = outPrec.bytes;
  const bool depthwise = isDepthwiseConv(pConv);
  if (depthwise && s.K > kMaxKernels)
    throw Refusal("a depthwise convolution of more than 8176 kernels");
  const bool perChannel = (y.kind() == onnc::Value::kInt8 || y.kind() == onnc::Value::kInt16) &&
                          wt.qmethod == "channel" && depthwise;
  // Per-channel handling is limited to depthwise convolutions with integer output, and needs zero
  // points that unheldChannelZeroPoints has no objection to.
  if (perChannel) {
    const std::string unheld = unheldChannelZeroPoints(wt.zeroPoint);
    if (!unheld.empty())
      throw Refusal(unheld);
  }
  const onnc::ComputeOperator* producer = x.getDefine() ? static_cast<const onnc::ComputeOperator*>(x.getDefine()) : nullptr;
  const bool graphInput = producer && onnc::InputOperator::isKind(producer);
  // Image mode needs a feature that comes straight from a model input and has 1, 3 or 4 channels.
  // It is left off when one pixel already fills atom_bits exactly.
  const bool imageMode = graphInput && inBits * s.C != pContext.atom_bits &&
                         (s.C == 1 || s.C == 3 || s.C == 4);
  const bool hasBias = pConv.getNumOfInputs() >= 3;
  const int32_t banks = pContext.cbuf_banks;
  const int32_t perBank = pContext.cbuf_bank_entries;

  // 3. Batch mode.
  const bool fcBatch = s.N > 1 && pBatchAware && s.H == 1 && s.W == 1 && s.kh == 1 && s.kw == 1;
  const int32_t outerBatches = s.N > 1 && pBatchAware && !fcBatch ? s.N : 1;
  const int32_t tasksPerGroup = fcBatch ? s.N : 1;

  const int32_t outAtom = outPrec.bits == 8 ? 16 : 8;
  for (int32_t b = 0; b < outerBatches; ++b) {
    // 4. Channel tiles.
    int32_t tileC = s.C;
    if (depthwise) {
      // Other convolutions keep tileC at the full channel count, so the channel loop runs once for
      // them with c0 = 0.
      tileC = pContext.fitTileToBanks({s.N, s.C, s.H, s.W}, {s.K, s.Kc, s.kh, s.kw}, wBits, perChannel,
                                      inBits);
      y.layoutFlag = tileC < s.C;
    }
    // A step below 1 would keep the channel loop from advancing.
    if (tileC < 1)
      throw Refusal("no channel tile fits the CBUF");
    for (int32_t c0 = 0; c0 < s.C; c0 += tileC) {
      const int32_t cT = std::min(c0 + tileC, s.C) - c0;
      // 5. Weight banks.
      const int32_t lc = imageMode ? 4 : roundUpTo(cT, inBits == 8 ? 16 : 8);
      const int32_t kcT = imageMode ? 4 : cT + pContext.getLinePadding(depthwise, s.C, wBytes);
      int32_t kT = s.K;
      if (imageMode) {
        const int32_t v = 128 / wBits;
        const int64_t e = static_cast<int64_t>(onnc::getElementCount(wt));
        // Expresses the weights as kernels of 4 channels, to match kcT. 16 int8 kernels of 3x3x3
        // hold 432 values, already a multiple of 16, so they count as 432 / 4 / 3 / 3 = 12.
        kT = static_cast<int32_t>(v * ceilOf(e, v) / 4 / s.kh / s.kw);
      }
      const int32_t U =
          pContext.getWeightBankUsage(depthwise, s.kh, s.kw, kT, kcT, wBytes, perChannel).first;
      const int32_t B = pContext.getWeightBankCount(depthwise, s.kh, s.kw, kcT, wBytes, perChannel);
      const int32_t V = pContext.getConvWeightBanks(depthwise, s.kh, s.kw, kcT, s.Ko, wBytes, perChannel);
      // U is the bank usage reported for all kT kernels, so a larger share is pointless. Wb equal
      // to U later means that the weights can stay resident.
      int32_t Wb = std::min(V, U);
      const int32_t C1 = std::max(B, Wb);
      int32_t G = std::min(s.K, kMaxKernels);
      if (!depthwise && pContext.isFeatureTooLarge({s.K, s.Kc, s.kh, s.kw}, {s.dh, s.dw}, wBytes,
                                                   depthwise, false, perChannel, inBytes)) {
        // A feature too large beside the full weights gets small kernel groups, and Wb is sized
        // again for one such group. For 8-bit input a group holds at least 16 kernels.
        G = std::max(128 / inBits, pContext.getAtomicK(wBits) / 2);
        Wb = pContext.getConvWeightBanks(depthwise, s.kh, s.kw, kcT, G, wBytes, false);
      }

      // 6. Column tiles.
      auto entries = [&](int32_t pWidth) {
        return pContext.getDatainEntries(pWidth, lc, inBits);
      };
      // Column tiles are planned with the banks left beside Wb, so this has to follow the
      // adjustment of Wb above.
      const std::vector<int32_t> bounds = columnBoundaries(pContext, s, banks - Wb, lc, inBits);
      if (bounds.size() < 2)
        throw Refusal("buffer overflow!!!");
      // 7. The line width of an image input.
      int32_t lineWidth = s.W;
      if (imageMode) {
        if (bounds.size() != 2)
          throw Refusal("failed to tile argb mode layer!");
        // The line is padded to a multiple of layoutCountB; a count of 0 is taken as 1, which
        // leaves the width as it is.
        lineWidth = roundUpTo(s.W, std::max(x.layoutCountB, 1));
      }

      int32_t oc = 0;
      for (size_t ti = 0; ti + 1 < bounds.size(); ++ti) {
        // 8. One column tile.
        const int32_t F = bounds[ti];
        int32_t next = bounds[ti + 1];
        // Past the right edge, the distance from F is rounded up to whole strides.
        if (next >= s.W)
          next = F + s.sw * ceilOf(next - F, s.sw);
        // Neighbouring tiles overlap by the kernel span less one stride. With next = 99, stride 2
        // and span 3, adj is -1 and the tile reads up to column 100, where its last window ends. A
        // stride beyond the span trims the unread gap instead, except on a model input.
        const int32_t adj = graphInput && s.sw > s.Wk ? 0 : s.sw - s.Wk;
        const int32_t end = std::min(s.W, next - adj);
        // Side padding belongs to the outer edges; an inner tile reads its neighbour's real
        // columns instead.
        const int32_t left = F <= 0 ? s.pl : 0;
        const int32_t right = end == s.W ? s.pr : 0;
        const int32_t cols = end - std::max(F, 0);
        // The usual output size formula on this tile: 1 padded and 100 real columns, span 3 and
        // stride 2 give 98 / 2 + 1 = 50.
        const int32_t outCols = (left + cols + right - s.Wk) / s.sw + 1;
        if (cols < 1 || outCols < 1)
          throw Refusal("a column tile without output columns");
        // A padded image line takes up buffer space for its full width.
        const int32_t e = s.W < lineWidth ? entries(lineWidth) : entries(cols);
        if (e < 1)
          throw Refusal("a row of no CBUF entries");
        int32_t fB = ceilOf(static_cast<int64_t>(s.H) * e, perBank);
        int32_t M = 0;
        // The channel sum takes extra room of twice the feature, both for all rows (fB) and for a
        // single kernel window (M).
        if (pChannelSum) {
          fB += ceilOf(2LL * s.H * e, perBank);
          M = ceilOf(2LL * s.Hk * e, perBank);
        }
        int32_t weightBanks = 0;
        bool weightResident = false, kernelTiled = false;
        // Weights and feature fit together, so no compromise is needed. Otherwise M, the banks for
        // one kernel window of rows, becomes the least the feature can live with, and the tile is
        // refused when none of the five pairings of weight and feature sizes fits.
        if (U + fB <= banks) {
          weightBanks = U;
        } else {
          M += ceilOf(static_cast<int64_t>(s.Hk) * e, perBank);
          if (fB + C1 > banks && U + M > banks && C1 + M > banks && fB + Wb > banks && M + Wb > banks)
            throw Refusal("Feature is too large");
          weightBanks = Wb;
          weightResident = Wb == U;
        }
        // The weights also take the banks that the whole feature leaves over: of 12 banks, a
        // feature of 5 leaves them 7.
        weightBanks = std::max(weightBanks, banks - fB);
        if (fcBatch) {
          const int32_t a = pContext.getAtomicC(wBits);
          const int32_t P = pContext.getTileChannels(weightBanks, roundUpTo(s.Kc, a) * wBytes, wBytes);
          if (P < 1)
            throw Refusal("aligned_kernels inefficient");
          // Narrows the group to the kernels the weight banks hold. G is shared by the column
          // tiles of this channel tile, so it can only shrink from one to the next.
          G = std::min(G, P);
          kernelTiled = false;
          weightResident = true;
        } else if (G < s.K) {
          // Has to come after the bank choice, as it overrides the residency set there: groups
          // replace each other in the buffer.
          kernelTiled = true;
          weightResident = false;
          y.layoutFlag = true;
        }
        // Rows that fit in the banks left to the feature; this is the row budget of a tile.
        const int32_t rf = (banks - weightBanks) * perBank / e;

        // 9. Row tiles.
        int32_t od = 0;
        bool firstRow = true;
        // The input row of the next window, counted with padding, so it starts at -pt.
        int32_t r = -s.pt;
        for (;;) {
          const int32_t start = std::max(r, 0);
          // Measured to usedH, not H, so rows no window reads do not cause an extra tile.
          const int32_t remaining = s.usedH - start;
          const bool last = rf >= remaining;
          int32_t rowsRead = 0, outRows = 0, top = 0, bottom = 0;
          if (firstRow && last) {
            rowsRead = s.H, outRows = s.OH, top = s.pt, bottom = s.pb;
          } else if (firstRow) {
            // Counts whole strides after the first window. With top pad 1, a budget of 20 rows,
            // span 3 and stride 1, q is 18: the tile reads 20 rows and writes 19. The next starts
            // at row 18 and reads two rows again for the overlap.
            const int32_t q = (s.pt + rf - s.Hk) / s.sh;
            rowsRead = q * s.sh + s.Hk - s.pt, outRows = q + 1, top = s.pt;
          } else if (!last) {
            // Without padding the same budget gives q = 17, hence 20 rows read and 18 written.
            const int32_t q = (rf - s.Hk) / s.sh;
            rowsRead = q * s.sh + s.Hk, outRows = q + 1;
          } else {
            // Takes the rows still owed rather than a computed count, so the tiles add up to
            // exactly OH.
            rowsRead = remaining, outRows = s.OH - od, bottom = s.pb;
          }
          // A row budget below one kernel window, or rows past the output,
          // would never end the walk.
          if (rowsRead < 1 || outRows < 1 || od + outRows > s.OH)
            throw Refusal("Feature is too large");
          // Elements stored per column position: an image keeps its C channels together, other
          // features keep one 16-byte unit.
          const int32_t u = imageMode ? s.C : 16 / inBytes;
          const int32_t uo = 16 / outBytes;
          // The first tile omits the row term because r is then -pt, and padding rows have no
          // place in memory.
          int32_t inputOffset = firstRow ? u * inBytes * std::max(F, 0)
                                         : u * inBytes * (std::max(F, 0) + r * lineWidth);
          int32_t outputOffset = firstRow ? uo * outBytes * oc : uo * outBytes * (oc + od * s.OW);
          if (depthwise) {
            // Skips the planes of the channels already done, on both sides.
            inputOffset += align4(static_cast<int64_t>(s.H) * s.W) * c0 * inBytes;
            outputOffset += align4(static_cast<int64_t>(s.OH) * s.OW) * c0 * outBytes;
          }
          const int32_t sn = x.surfaceCount, osn = y.surfaceCount;
          auto valid = [](int32_t v) { return v == 1 || v == 2 || v == 4; };
          if (valid(sn) && valid(osn)) {
            // A tensor with several surfaces has other spacing between columns, so the offset is
            // worked out anew and replaces the plain one. Surface counts other than 1, 2 and 4
            // leave both offsets alone.
            if (sn > 1) {
              int32_t off = (imageMode ? s.C : u * sn) * inBytes *
                            (std::max(F, 0) + (firstRow ? 0 : r * s.W));
              if (depthwise)
                off += align4(static_cast<int64_t>(lineWidth) * s.H) * c0 * inBytes;
              if (off != inputOffset)
                QELV_LOG_D("multi_surf: input_address changed\n            %#8x -> %#8x\n",
                           inputOffset, off);
              inputOffset = off;
            }
            if (osn > 1) {
              int32_t off = osn * uo * outBytes * (oc + (firstRow ? 0 : od * s.OW));
              if (depthwise)
                off += align4(static_cast<int64_t>(s.OH) * s.OW) * c0 * outBytes;
              if (off != outputOffset)
                QELV_LOG_D("multi_surf: output_address changed\n            %#8x -> %#8x\n",
                           outputOffset, off);
              outputOffset = off;
            }
          }
          // Set again for each row tile, since all of them run through the same kernels from the
          // start.
          int32_t weightOffset = (depthwise ? 1 : s.K) * c0 * s.kh * s.kw * wBytes;
          int32_t biasOffset = 4 * c0;

          // 10. Kernel groups.
          for (int32_t k0 = 0; k0 < s.K; k0 += G) {
            // A depthwise group is the channel tile itself, which is why the tile bounds it and
            // not G.
            const int32_t g = depthwise ? cT : std::min(G, s.K - k0);
            const bool lastGroup = s.K - k0 <= G;
            for (int32_t bt = 0; bt < tasksPerGroup; ++bt) {
              ConvParams p;
              p.isDepthwise = depthwise;
              p.channelSum = pChannelSum;
              p.fromModelInput = graphInput;
              p.firstRowTile = firstRow;
              p.lastRowTile = last;
              p.firstKernelTile = k0 == 0;
              p.lastKernelTile = lastGroup;
              p.hasBias = hasBias;
              p.kernelTiled = kernelTiled;
              p.weightResident = weightResident;
              p.batchAsTasks = fcBatch;
              p.weightBanks = weightBanks;
              p.inputShape = {s.N, s.C, s.H, s.W};
              p.lineWidth = lineWidth;
              // The batch index comes from the task loop in the one-task-per-batch case and from
              // the outer loop otherwise.
              p.inputTile = {fcBatch ? bt : b, cT, rowsRead, cols};
              p.kernelTile = {g, s.Kc, s.kh, s.kw};
              p.outputShape = {s.No, s.Ko, s.OH, s.OW};
              p.outputTile = {s.No, g, outRows, outCols};
              p.dilations = {s.dh, s.dw};
              p.strides = {s.sh, s.sw};
              p.tilePads = {top, left, bottom, right};
              p.inputOffset = inputOffset;
              // Clipped at 0, since F and r can lie in the padding.
              p.inputOrigin = {std::max(F, 0), std::max(r, 0), std::max(c0, 0)};
              p.outputOffset = outputOffset;
              p.weightOffset = weightOffset;
              p.biasOffset = biasOffset;
              p.weightPrec = wPrec;
              p.inputPrec = inPrec;
              p.outputPrec = outPrec;
              Task task = newTask(pContext);
              // The core has to run before the fused activations, which add to the same task; the
              // shift adjustment below also reads a register back from it.
              emitConvCore(pContext, pConv, p, task);
              // Tells the activation which part of the output this task makes. The first channel
              // follows the channel tile for depthwise and the kernel group otherwise.
              OutputWindow window;
              window.batch = b;
              window.rows = outRows;
              window.columns = outCols;
              window.channels = g;
              window.firstRow = std::max(od, 0);
              window.firstColumn = std::max(oc, 0);
              window.firstChannel = std::max(depthwise ? c0 : k0, 0);
              if (pAct1 && emitFusedActivation(pContext, *pAct1, task, window) != 0)
                throw Refusal("the fused " + pAct1->getTypeName().str() + " has no T3 form");
              if (pAct2) {
                const bool intWeights = wPrec.stage_code == pContext.getPrecisionInfo(onnc::Value::kInt8).stage_code ||
                                        wPrec.stage_code == pContext.getPrecisionInfo(onnc::Value::kInt16).stage_code;
                if (intWeights && pAct1 &&
                    (onnc::PRelu::isKind(pAct1) || onnc::LeakyRelu::isKind(pAct1))) {
                  const uint32_t shift = task->getReg4088Bits0_12();
                  // After a PRelu or LeakyRelu, part of the shift in register 4088 moves to 4068
                  // and 4010, at most 16 less the output bits. For 8-bit output, a shift of 12
                  // moves 8 and keeps 4, while a shift of 5 moves entirely. For 16-bit output
                  // nothing moves. This has to sit between the two activations.
                  const uint32_t m = std::min<uint32_t>(shift, static_cast<uint32_t>(16 - outPrec.bits));
                  task->setReg4088Bits0_12(shift - m);
                  task->setReg4068Bits8_6(m);
                  task->setReg4010Bits10_6(m);
                }
                if (emitFusedActivation(pContext, *pAct2, task, window) != 0)
                  throw Refusal("the fused " + pAct2->getTypeName().str() + " has no T3 form");
              }
              if (x.surfaceCount > 1)
                task->setReg100CBits12_4(3);
              pRecord->regTasks.push_back(task);
            }
            // Moves on by the planes of the finished group: 32 kernels of 8-bit output on a 10x10
            // plane advance it by 3200 bytes.
            outputOffset += (align4(static_cast<int64_t>(s.OH) * s.OW) * (g / outAtom) * outAtom +
                             g % outAtom) *
                            outBytes;
            // Uses the stored channel count, padding included, because the kernels lie in memory
            // that way.
            weightOffset += g * storedKernelChannels(pContext, depthwise, s.Kc, wBytes) * s.kh * s.kw * wBytes;
            biasOffset += 4 * g;
          }
          od += outRows;
          firstRow = false;
          // Derived from the output rows written, so the next tile starts at the very next window:
          // 19 rows at stride 1 and top pad 1 lead to row 18.
          r = s.sh * od - s.pt;
          if (last)
            break;
        }
        oc += outCols;
      }
    }
  }
}

/// Whether the fused operation has a T3 form: the fused-activation emitter
/// takes it on a scratch task.
bool fusedOperationTaken(QELVTargetContext& pContext, const onnc::ComputeOperator* pOp) {
  // A missing activation counts as taken, so the visitor can test both slots without looking
  // first.
  if (!pOp)
    return true;
  // The task is local and is not added to a record, so probing leaves no trace in the output.
  Task scratch = newTask(pContext);
  return emitFusedActivation(pContext, *pOp, scratch, OutputWindow()) == 0;
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Conv& pOp) {
  // The query says yes to any plain convolution: whether it fits is known only once emitConv plans
  // the tiles, and it then throws Refusal.
  visitWith(pOp, [] { return true; }, [&](const OperatorRecord& pRecord) {
    emitConv(*m_Context, pRecord, pOp, nullptr, nullptr, true, false);
  });
}

void QELVRegisterEmitVisitorT3::visit(const ConvActivation& pOp) {
  visitWith(pOp,
            [&] {
              // Both activations are probed up front, so a form that is not taken is reported by
              // the query and not halfway through the tiles.
              return fusedOperationTaken(*m_Context, pOp.activation) &&
                     fusedOperationTaken(*m_Context, pOp.secondActivation);
            },
            [&](const OperatorRecord& pRecord) {
              emitConv(*m_Context, pRecord, pOp.conv, pOp.activation, pOp.secondActivation, true,
                       false);
            });
}

} // namespace t3
} // namespace qelv
