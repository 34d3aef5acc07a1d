//===- ConvVisits.cpp - Lite convolution planning and its visits ----------===//
//
// emitConv cuts one convolution into tiles that fit the CBUF banks and the
// data-in entry limit: over the input channels (depthwise only), the input
// width, the input rows and the output kernels, one register task per tile,
// kernel group and batch task. A convolution the banks cannot take, and a
// fused activation the emitter cannot add, leave the operator to the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>
#include <qelv/emit/ImageNormalisation.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/ConvGeometry.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qelv {
namespace lite {

namespace {

/// Why a convolution cannot be planned for the banks.
struct PlanRefusal {
  // Logged by emitConv after the operator's name, once the tasks already appended have been
  // dropped.
  std::string what;
};

int32_t roundUp(int64_t pX, int64_t pA) { return alignUp(pX, pA); }

/// Plane of n pixels as the NPU stores it.
int32_t plane4(const QELVTargetContext& pContext, int64_t pN) {
  // One pixel is kept as it is; with an alignment of 4, 5 pixels take the room of 8.
  return pN > 1 ? alignUp(pN, pContext.surface_align) : static_cast<int32_t>(pN);
}

// Plans one convolution: run() adjusts the shape and picks the batch mode, emitChannelTile() cuts
// columns and rows, and emitGroups() appends the tasks per kernel group. Failures leave as
// PlanRefusal from any depth, so emitConv has to undo what was appended.
class ConvPlanner {
public:
  ConvPlanner(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pStandalone)
      : m_Context(pContext), m_Record(pRecord), m_Conv(pConv), m_Act1(pAct1), m_Act2(pAct2),
        m_Standalone(pStandalone), s(readConvShape(pContext, pConv)) {}

  void run();

private:
  int32_t entries(int32_t pWidth, int32_t pChannels) const {
    return m_Context.getDatainEntries(pWidth, pChannels, s.in.bits);
  }
  // Rounds up to a whole number of horizontal strides: 7 at stride 2 becomes 8.
  int32_t ceilS(int32_t pX) const { return s.sW * ((pX + s.sW - 1) / s.sW); }
  // Returns the input column boundaries of the tiles, starting with 0. Two entries mean one tile,
  // and a lone 0 means that no plan exists.
  std::vector<int32_t> widthPlan(int32_t pAlignedTc, int32_t pConvBanks) const;
  void emitChannelTile(int32_t pImage, int32_t pC0, int32_t pTc);
  void emitGroups(int32_t pImage, ConvParams& pBase, int32_t pC0, int32_t pTc, int32_t pOutRow0,
                  int32_t pOutCol0);

  QELVTargetContext& m_Context;
  const OperatorRecord& m_Record;
  const onnc::Conv& m_Conv;
  const onnc::ComputeOperator* m_Act1;
  const onnc::ComputeOperator* m_Act2;
  bool m_Standalone;
  // A private copy of the shape that run() alters (turned axes, batch of 1), so later stages must
  // read it and not the operator.
  ConvShape s;
  bool m_Argb = false, m_Batched = false;
  // m_Kpg starts at all kernels in run() and afterwards only shrinks; a limit met in one tile also
  // binds the tiles, channel pieces and images that follow.
  int32_t m_LineWidth = 0, m_A = 4, m_ColAdj = 0, m_UsedH = 0, m_Kpg = 0;
  // Bank figures for the current channel tile, recomputed at the start of each one.
  int32_t m_WeightUsage = 0, m_WeightCount = 0, m_ConvBanks = 0;
};

// Finds how many columns fit beside the weights, then grows the tile height as long as that does
// not cost an extra column tile. Works in output columns and converts to input boundaries at the
// end.
std::vector<int32_t> ConvPlanner::widthPlan(int32_t pAlignedTc, int32_t pConvBanks) const {
  std::vector<int32_t> splits{0};
  // The least a tile must hold is one dilated kernel, or the whole input where that is smaller.
  const int32_t m = std::min(s.dkH, s.H);
  const int32_t minW = std::min(s.dkW, s.W);
  const int32_t freeBanks = m_Context.cbuf_banks - pConvBanks;
  const int32_t maxW = std::min(m_Context.fitWidthToDatainEntries(s.W, pAlignedTc, s.in.bits),
                                m_Context.conv_tile_limit);
  // Widest tile for a given height: the free entries divided by those of a strip pRows long, never
  // above the data-in and tile limits. The maximum with 1 avoids a division by zero.
  auto fit = [&](int32_t pRows) {
    const int32_t e = std::max(entries(pRows, pAlignedTc), 1);
    return std::min(freeBanks * m_Context.cbuf_bank_entries / e, maxW);
  };
  // Not even one kernel window fits, so the lone 0 reports failure to the caller.
  if (minW > fit(m))
    return splits;
  if (s.W <= fit(m) && entries(s.W, pAlignedTc) <= m_Context.datain_entries_limit) {
    splits.push_back(s.W);
    return splits;
  }
  // Output columns of the first, a middle and the last tile for rows R.
  struct Cols {
    int32_t first, mid, last, count;
  };
  auto columns = [&](int32_t pRows) {
    const int32_t T = fit(pRows);
    // Width rounded down to whole strides; the Fq - T terms below give back the columns this cuts
    // off. For T = 11, stride 2 and a kernel of 3, the middle tile still gets (10 - 2) / 2 + 1 = 5
    // output columns.
    const int32_t Fq = s.sW * (T / s.sW);
    Cols c;
    // Edge tiles gain from their pad. With T = 10, stride 1, a kernel of 3 and pads of 1, the
    // first and last tiles yield 9 output columns and a middle one 8.
    c.first = (Fq - ceilS(minW - s.padLeft + Fq - T)) / s.sW + 1;
    c.mid = (Fq - ceilS(minW + Fq - T)) / s.sW + 1;
    c.last = (Fq - ceilS(minW - s.padRight + Fq - T)) / s.sW + 1;
    const int32_t rest = std::max(0, s.oW - c.first - c.last);
    // Middle tiles needed for the rest, rounded up, plus the two edge tiles: 40 output columns
    // with edges of 9 and a middle of 8 leave 22, which is 3 + 2 = 5 tiles. A middle tile without
    // output gives 0.
    c.count = c.mid > 0 ? (c.mid + rest - 1) / c.mid + 2 : 0;
    return c;
  };
  Cols c = columns(m);
  if (c.mid <= 0)
    return splits;
  // The tile count at the smallest height is the budget that taller tiles must not exceed.
  const int32_t firstCount = c.count;
  int32_t R = m;
  for (;;) {
    const Cols here = columns(R);
    // One step too tall, so go back to the previous height. The first pass uses the height that
    // set the budget and cannot end here.
    if (here.mid <= 0 || here.count > firstCount) {
      R -= s.sH;
      break;
    }
    if (R >= s.H) {
      R = s.H;
      break;
    }
    R += s.sH;
  }
  // Recomputed for the height finally chosen; the loop's last figures may belong to one that was
  // rejected.
  c = columns(std::max(R, m));
  if (c.mid <= 0)
    return splits;
  // The count of the final height: every output column is covered.
  const int32_t n = std::max(2, c.count);
  int32_t acc = c.first;
  // Converts a count of output columns to the input column where the next window starts: 9 columns
  // at stride 1 with a left pad of 1 give boundary 8.
  splits.push_back(s.sW * acc - s.padLeft);
  for (int32_t i = 1; i < n; ++i) {
    // Middle tiles advance by c.mid and the last by c.last. The final boundary may lie beyond the
    // input; emitChannelTile() cuts it at the input width.
    acc += i + 1 < n ? c.mid : c.last;
    splits.push_back(s.sW * acc - s.padLeft);
  }
  return splits;
}

void ConvPlanner::run() {
  // The Lite figures (channel, kernel and depthwise atomics) exist for 8-
  // and 16-bit data only: a convolution of other data is the CPU's.
  if (s.in.bits != 8 && s.in.bits != 16)
    throw PlanRefusal{"Unsupport tyep bits " + std::to_string(s.in.bits)};
  // 2. Image (argb) mode and the column convolution turned along the width.
  m_Argb = s.argbInput && s.argbCapable && s.C * s.in.bits != m_Context.atom_bits;
  const int32_t int8Code = m_Context.getPrecisionInfo(onnc::Value::kInt8).prec_code;
  const int32_t int16Code = m_Context.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  if (s.argbInput && s.argbCapable && s.C * s.in.bits != m_Context.atom_bits &&
      (s.in.prec_code == int8Code || s.in.prec_code == int16Code)) {
    // Only 8- and 16-bit integer images are checked for their normalisation; other image types go
    // on without this test.
    const std::string why = imageNormalisationRefusal(
        m_Context, *static_cast<const onnc::Tensor*>(m_Conv.getInput(0)), s.C);
    if (!why.empty())
      throw PlanRefusal{why};
  }
  // Image input is never turned, and neither is a convolution planned for another operator, whose
  // caller relies on the original axes.
  if (m_Standalone && !m_Argb) {
    std::array<int64_t, 4> in{s.N, s.C, s.H, s.W}, wt{s.K, s.Cg, s.kH, s.kW}, wc = wt,
        out{s.oN, s.oK, s.oH, s.oW};
    std::array<int32_t, 2> dil{s.dH, s.dW}, str{s.sH, s.sW};
    std::array<int32_t, 4> pads{s.padTop, s.padLeft, s.padBottom, s.padRight};
    transposeColumnConv(in, wt, wc, out, dil, pads, str);
    // Every value that depends on height or width is copied back. Batch, channel and kernel counts
    // keep their values.
    s.H = static_cast<int32_t>(in[2]), s.W = static_cast<int32_t>(in[3]);
    s.kH = static_cast<int32_t>(wt[2]), s.kW = static_cast<int32_t>(wt[3]);
    s.oH = static_cast<int32_t>(out[2]), s.oW = static_cast<int32_t>(out[3]);
    s.dH = dil[0], s.dW = dil[1], s.sH = str[0], s.sW = str[1];
    s.padTop = pads[0], s.padLeft = pads[1], s.padBottom = pads[2], s.padRight = pads[3];
    // The dilated kernel sizes depend on the turned axes and must be derived again: a kernel of 3
    // with dilation 2 spans 5.
    s.dkH = s.dH * (s.kH - 1) + 1;
    s.dkW = s.dW * (s.kW - 1) + 1;
  }
  // 3. Batch mode.
  int32_t images = 1;
  // When not planned on its own, the convolution covers a single image. Otherwise a batch of
  // one-pixel inputs with a one-pixel kernel gets one task per image inside each kernel group, and
  // any other batch repeats the whole plan for each image.
  if (!m_Standalone)
    s.N = 1;
  else if (s.N > 1 && s.H == 1 && s.W == 1 && s.kH == 1 && s.kW == 1)
    m_Batched = true;
  else
    images = s.N;
  // 4. Constants of the plan.
  m_A = s.in.bits == 8 ? 8 : 4;
  // Difference between a tile's start boundary spacing and what its windows read. With kernel 3
  // and stride 1 it is -2, so a tile reads 2 columns past its end boundary; with kernel 1 and
  // stride 2 it is 1, and the last column of the stride is not read.
  m_ColAdj = (s.dkW >= s.sW || !s.argbInput) ? s.sW - s.dkW : 0;
  // Leaves out the rows below the last window. For 8 rows, no top pad, 4 output rows at stride 2
  // and a kernel of 1, one row is unused and 7 remain.
  m_UsedH = s.H - std::max(0, s.H + s.padTop - (s.oH - 1) * s.sH - s.dkH);
  m_Kpg = s.K;
  const onnc::Tensor& x = *static_cast<const onnc::Tensor*>(m_Conv.getInput(0));
  m_LineWidth = m_Argb ? roundUp(s.W, std::max(1, x.layoutCountB)) : s.W;

  int32_t tileC = s.C;
  if (s.depthwise) {
    QELVTargetContext::Shape feature{s.N, s.C, s.H, s.W}, weight{s.K, s.Cg, s.kH, s.kW};
    // At least one channel per piece, since the loop below steps by this value and would never end
    // with 0.
    tileC = std::max(1, m_Context.fitTileToBanks(feature, weight, s.in.bits, false, 0));
  }
  for (int32_t b = 0; b < images; ++b)
    for (int32_t c0 = 0; c0 < s.C; c0 += tileC)
      emitChannelTile(b, c0, std::min(s.C, c0 + tileC) - c0);
}

// Emits all tasks for channels pC0 to pC0 + pTc - 1 of one image. Only a depthwise layer has more
// than one such piece, so pC0 is 0 for every other convolution.
void ConvPlanner::emitChannelTile(int32_t pImage, int32_t pC0, int32_t pTc) {
  const int32_t inBytes = s.in.bytes, banks = m_Context.cbuf_banks;
  const int32_t bankEntries = m_Context.cbuf_bank_entries;
  const int32_t alignedTc = roundUp(pTc, m_A);
  const int32_t paddedC = pTc + m_Context.getLinePadding(s.depthwise, pTc, inBytes);
  m_WeightUsage =
      m_Context.getWeightBankUsage(s.depthwise, s.kW, s.kH, s.K, paddedC, inBytes, false).first;
  m_WeightCount = m_Context.getWeightBankCount(s.depthwise, s.kW, s.kH, paddedC, inBytes, false);
  m_ConvBanks = m_Context.getConvWeightBanks(s.depthwise, s.kW, s.kH, paddedC, s.oK, inBytes, false);
  if (!s.depthwise) {
    m_Kpg = std::min(m_Kpg, m_Context.conv_max_kernels);
    QELVTargetContext::Shape weight{s.K, s.Cg, s.kH, s.kW}, dilations{s.dH, s.dW};
    // If the feature leaves too little room, the kernels are cut into smaller groups, and the
    // weight banks are worked out again because widthPlan() takes its free space from them.
    if (m_Context.isFeatureTooLarge(weight, dilations, inBytes, false, false, false, 0)) {
      m_Kpg = std::min(m_Kpg, std::max(m_Context.getAtomicK(s.in.bits) / 2,
                                       m_Context.atom_bits / s.in.bits));
      m_ConvBanks = m_Context.getConvWeightBanks(false, s.kW, s.kH, paddedC, m_Kpg, inBytes, false);
    }
  }
  const std::vector<int32_t> splits = widthPlan(alignedTc, m_ConvBanks);
  if (splits.size() < 2)
    throw PlanRefusal{"buffer overflow!!!"};
  // An image input has to stay whole in width, so more than one column tile is refused.
  if (m_Argb && splits.size() != 2)
    throw PlanRefusal{"failed to tile argb mode layer!"};

  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(m_Conv.getOutput(0)));
  int32_t outCol0 = 0;
  for (size_t i = 0; i + 1 < splits.size(); ++i) {
    const int32_t t = splits[i];
    int32_t u = splits[i + 1];
    // Rounds the last tile up to whole strides so that subtracting m_ColAdj does not lose an
    // output column. With width 7, kernel 1 and stride 2, u becomes 8 and x1 is 7, giving 4 output
    // columns; without this x1 would be 6 and give 3.
    if (u >= s.W)
      u = t + ceilS(u - t);
    // With boundary 8 and an adjustment of -2 the first tile reads columns 0 to 9, while the next
    // starts at 8: the two share the columns a window straddles.
    const int32_t x1 = std::min(u - m_ColAdj, s.W);
    const int32_t tw = x1 - t;
    // Only the tiles at the edges of the input carry pads.
    const int32_t padL = t == 0 ? s.padLeft : 0;
    const int32_t padR = x1 == s.W ? s.padRight : 0;
    const int32_t outCols = (padL + tw + padR - s.dkW) / s.sW + 1;
    if (tw < 1 || outCols < 1)
      throw PlanRefusal{"buffer overflow!!!"};

    // The stored line of an image may be wider than its pixels, and then the full line counts
    // towards the banks.
    const int32_t e = std::max(1, entries(m_Argb && m_LineWidth > s.W ? m_LineWidth : tw, alignedTc));
    const int32_t featFull = ceilDiv(int64_t(s.H) * e, bankEntries);
    const int32_t featMin = ceilDiv(int64_t(s.dkH) * e, bankEntries);
    int32_t F;
    bool resident = false;
    if (m_WeightUsage + featFull <= banks) {
      F = m_WeightUsage;
    } else {
      // The refusal needs every pairing to fail: total or minimum weights against the whole
      // feature or just one kernel height of it.
      if (m_WeightCount + featFull > banks && m_WeightUsage + featMin > banks &&
          m_WeightCount + featMin > banks && m_ConvBanks + featFull > banks &&
          m_ConvBanks + featMin > banks)
        throw PlanRefusal{"Feature is too large"};
      F = m_ConvBanks;
      resident = m_ConvBanks == m_WeightUsage;
    }
    // The weights also get the banks a complete feature would leave unused: of 8 banks, a feature
    // of 3 leaves 5 for weights even if 2 would do. A feature larger than the banks makes the
    // difference negative, and F decides.
    const int32_t weightBanks = std::max(banks - featFull, F);
    if ((s.kH == 1 && s.kW == 1 && !(s.H == 1 && s.W == 1)) || m_Batched) {
      const int32_t atomicC = m_Context.getAtomicC(s.in.bits);
      const int32_t fit = m_Context.getTileChannels(weightBanks, roundUp(s.Cg, atomicC) * inBytes, inBytes);
      // A limit of 0 kernels would make the group loop in emitGroups() step by nothing.
      if (fit < 1)
        throw PlanRefusal{"aligned_kernels inefficient"};
      m_Kpg = std::min(m_Kpg, fit);
    }
    bool kernelsSplit = false;
    if (m_Batched) {
      resident = true;
    } else {
      kernelsSplit = m_Kpg < s.K;
      if (kernelsSplit)
        resident = false;
    }
    // Set on the output tensor for each column tile. Since m_Kpg never grows, a flag once raised
    // by this plan stays raised.
    y.layoutFlag = s.K > m_Kpg;
    // Whichever is lower, the field limit or the rows that fit in the banks left after the
    // weights.
    const int32_t maxRows =
        std::min(m_Context.conv_tile_limit - 1, (banks - weightBanks) * bankEntries / e);

    // Row tiles.
    int32_t outRow0 = 0, inRow = -s.padTop;
    bool first = true;
    for (;;) {
      // The window of the first tile starts in the top pad, at a negative row; reading starts at
      // row 0.
      const int32_t r0 = std::max(inRow, 0);
      const int32_t left = m_UsedH - r0;
      const bool fits = left <= maxRows;
      int32_t outRows, inRows, padT = 0, padB = 0;
      if (first && fits) {
        outRows = s.oH, inRows = s.H, padT = s.padTop, padB = s.padBottom;
      } else if (first) {
        // M is the number of strides after the first window. With 10 rows, a top pad of 1, a
        // kernel of 3 and stride 2 it is 4, giving 5 output rows from 8 + 3 - 1 = 10 input rows.
        const int32_t M = (maxRows + s.padTop - s.dkH) / s.sH;
        outRows = M + 1, inRows = s.sH * M + s.dkH - s.padTop, padT = s.padTop;
      } else if (!fits) {
        // The same count without a pad: under the same figures a middle tile yields 4 output rows
        // from 9 input rows.
        const int32_t M = (maxRows - s.dkH) / s.sH;
        outRows = M + 1, inRows = s.sH * M + s.dkH;
      } else {
        // The last tile takes all remaining output and the bottom pad.
        outRows = s.oH - outRow0, inRows = left, padB = s.padBottom;
      }
      if (outRows < 1 || inRows < 1)
        throw PlanRefusal{"buffer overflow!!!"};
      const int32_t inElem = (s.in.bits + 7) / 8, outElem = (s.out.bits + 7) / 8;
      const int32_t atomE = m_Argb ? s.C : 8 / inElem;
      const int32_t outAtom = 8 / outElem;
      ConvParams p;
      p.depthwise = s.depthwise;
      p.fromModelInput = s.argbInput;
      p.firstRowTile = first;
      p.lastRowTile = fits;
      p.hasBias = s.hasBias;
      p.kernelsSplit = kernelsSplit;
      p.weightsResident = resident;
      p.batchedPointwise = m_Batched;
      p.weightBanks = weightBanks;
      p.inputShape = {s.N, s.C, s.H, s.W};
      p.lineWidth = m_LineWidth;
      p.inputTile = {pImage, pTc, inRows, tw};
      p.outputShape = {s.oN, s.oK, s.oH, s.oW};
      p.outputTile = {s.oN, 0, outRows, outCols};
      p.dilations = {s.dH, s.dW};
      p.strides = {s.sH, s.sW};
      p.tilePads = {padT, padL, padB, padR};
      // The first tile leaves out the row term, because inRow holds minus the top pad there and
      // would move the address ahead of the data.
      p.inputOffset = first ? atomE * inBytes * t
                            : atomE * (inBytes * t + inRow * inBytes * m_LineWidth);
      p.outputOffset = first ? outAtom * s.out.bytes * outCol0
                             : outAtom * (s.out.bytes * outCol0 + outRow0 * s.out.bytes * s.oW);
      const int32_t chanOff = pC0 * inBytes;
      if (s.depthwise) {
        // A depthwise piece starts pC0 planes into both the input and the output.
        p.inputOffset += plane4(m_Context, int64_t(s.H) * s.W) * chanOff;
        p.outputOffset += plane4(m_Context, int64_t(s.oH) * s.oW) * chanOff;
      }
      p.inputColumn = std::max(t, 0);
      p.inputRow = r0;
      p.channelStart = std::max(pC0, 0);
      // Zero for any layer that is not depthwise, as pC0 is 0 there; the groups then advance from
      // this base in emitGroups().
      p.weightOffset = s.depthwise ? pC0 * s.kH * s.kW * inBytes : s.K * pC0 * s.kH * s.kW * inBytes;
      p.biasOffset = 4 * pC0;
      p.inputPrecision = s.in;
      p.outputPrecision = s.out;
      emitGroups(pImage, p, pC0, pTc, outRow0, outCol0);

      outRow0 += outRows;
      // The next tile starts where the window of the next output row does. After 5 rows at stride
      // 2 with a top pad of 1 that is row 9, which the previous 10-row tile has already read.
      inRow = s.sH * outRow0 - s.padTop;
      first = false;
      if (fits)
        break;
    }
    outCol0 += outCols;
  }
}

// Writes one task per kernel group, or one per image and group in batch mode. Moves the offsets in
// pBase forward, so the caller must build new parameters for each row tile.
void ConvPlanner::emitGroups(int32_t pImage, ConvParams& pBase, int32_t pC0, int32_t pTc,
                             int32_t pOutRow0, int32_t pOutCol0) {
  const int32_t inBytes = s.in.bytes;
  const int32_t perKernel = s.Cg + m_Context.getLinePadding(s.depthwise, s.Cg, inBytes);
  const int32_t outPlane = plane4(m_Context, int64_t(s.oH) * s.oW);
  const bool quantised = s.in.prec_code == m_Context.getPrecisionInfo(onnc::Value::kInt8).prec_code ||
                         s.in.prec_code == m_Context.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  bool last = false;
  for (int32_t k0 = 0; k0 < s.K; k0 += m_Kpg) {
    // A depthwise task works on the channels of its piece, whatever the group size.
    const int32_t g = s.depthwise ? pTc : std::min(m_Kpg, s.K - k0);
    if (s.K - k0 <= m_Kpg)
      last = true;
    const int32_t tasks = m_Batched ? s.N : 1;
    for (int32_t j = 0; j < tasks; ++j) {
      ConvParams p = pBase;
      p.firstKernelGroup = k0 == 0;
      p.lastKernelGroup = last;
      // In batch mode the tasks of a group share all offsets, and this index alone tells their
      // images apart.
      p.inputTile[0] = m_Batched ? j : pImage;
      p.weightTile = {g, s.Cg, s.kH, s.kW};
      p.outputTile[1] = g;
      ActivationRegion region;
      region.batch = pImage;
      region.rows = p.outputTile[2];
      region.columns = p.outputTile[3];
      region.channels = g;
      region.rowStart = std::max(pOutRow0, 0);
      region.columnStart = std::max(pOutCol0, 0);
      // Per-channel activation data is looked up from here: the piece's first channel for
      // depthwise, otherwise the group's first kernel.
      region.channelStart = s.depthwise ? pC0 : k0;
      TaskPtr task = m_Context.createRegisterTask();
      emitConvCore(m_Context, m_Conv, p, task);
      // The visit appends the table pass of a first activation's table.
      if (m_Act1 && emitFusedActivation(m_Context, m_Act1, task, region, true) != 0)
        throw PlanRefusal{std::string("cannot fuse ") + m_Act1->getTypeName().str()};
      if (m_Act2) {
        if (quantised && (onnc::PRelu::isKind(m_Act1) || onnc::LeakyRelu::isKind(m_Act1))) {
          const int32_t U = static_cast<int32_t>(task->getReg4088Bits0_12());
          // Moves up to 16 - bits of the shift into two other fields while the total stays the
          // same. For 8-bit data a shift of 10 splits into 8 and 2; for 16-bit data nothing moves.
          // It sits between the two activations, so the second one is added to the adjusted
          // registers.
          const int32_t sh = std::min(U, 16 - s.in.bits);
          task->setReg4088Bits0_12(static_cast<uint32_t>(U - sh));
          task->setReg4068Bits8_6(static_cast<uint32_t>(sh));
          task->setReg4010Bits10_6(static_cast<uint32_t>(sh));
        }
        if (emitFusedActivation(m_Context, m_Act2, task, region) != 0)
          throw PlanRefusal{std::string("cannot fuse ") + m_Act2->getTypeName().str()};
      }
      // Appended only when the core and both activations are in place.
      m_Record->regTasks.push_back(task);
    }
    // Steps over whole planes of m_A channels: 16 channels of 8 bits over a plane of 64 pixels
    // move the output by 1024 bytes.
    pBase.outputOffset += (outPlane * (g / m_A) * m_A + g % m_A) * s.out.bytes;
    // Uses the padded kernel length, so weight groups follow each other with their line padding
    // included.
    pBase.weightOffset += g * perKernel * s.kH * s.kW * inBytes;
    pBase.biasOffset += 4 * g;
  }
}

} // namespace

// Returns true once the plan is complete. On a refusal the record is restored to its earlier
// length and false is returned, so the caller can skip it.
bool emitConv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Conv& pConv,
              const onnc::ComputeOperator* pAct1, const onnc::ComputeOperator* pAct2,
              bool pStandalone) {
  const size_t before = pRecord->regTasks.size();
  try {
    ConvPlanner(pContext, pRecord, pConv, pAct1, pAct2, pStandalone).run();
  } catch (const PlanRefusal& r) {
    // Tasks of earlier tiles may already be in the record; a partial convolution must not stay
    // there.
    pRecord->regTasks.resize(before);
    QELV_LOG_W("Conv %s runs on the CPU: %s", qelv::quoted(pConv.getInstanceName()).c_str(), r.what.c_str());
    return false;
  }
  return true;
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorLite::visit(const onnc::Conv& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  // Planned on its own, which allows turned axes and the batch modes.
  if (emitConv(*m_Context, r, pOp, nullptr, nullptr, true))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const ConvActivation& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  // A refusal has already been logged, and leaving here discards the local record, so the operator
  // is not recorded.
  if (!emitConv(*m_Context, r, pOp.conv, pOp.activation, pOp.secondActivation, true))
    return;
  // Without its table pass the fused Elu's results stay float32: CPU.
  if (onnc::Elu::isKind(pOp.activation) && emitPostConvLutActivation(*m_Context, r, *pOp.activation) != 0)
    return;
  // Reached only when the convolution and any table pass were both emitted; the record holds them
  // in that order.
  recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
