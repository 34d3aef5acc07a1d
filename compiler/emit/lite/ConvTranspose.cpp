//===- ConvTranspose.cpp - Lite transposed convolutions, tile by tile -----===//
//
// The Lite core runs a transposed convolution as a unit-stride convolution
// over its input with stride - 1 zeros inserted between the pixels, padded
// by the true pads (kernel - 1 - pad, plus the output padding at the end).
// The planner keeps only the input rows and columns the output reads, cuts
// them into column tiles that fit the banks and the tile width (neighbours
// share the (KW - 1) / sW columns a window straddles), row tiles and kernel
// groups, and lets the core programme one task per piece.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/ConvGeometry.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace qelv {
namespace lite {

namespace {

/// Why a transposed convolution stays on the CPU.
struct DeconvRefusal {
  // Completes the warning that emitConvTranspose logs when it catches the refusal, so it is worded
  // to follow a colon.
  std::string what;
};

// A dimension the tensor lacks counts as 1, so a two-dimensional shape {8, 16} is read as {8, 16,
// 1, 1}.
int32_t dimOr1(const std::vector<int64_t>& pDims, size_t pIndex) {
  return pIndex < pDims.size() ? static_cast<int32_t>(pDims[pIndex]) : 1;
}

// Attribute lists may be shorter than the axes they describe; an index past the end takes
// pDefault, which lets an absent list stand for unit strides or zero pads.
int32_t attrOr(const onnc::IntsAttr& pList, size_t pIndex, int32_t pDefault) {
  return pIndex < pList.size() ? static_cast<int32_t>(pList.at(pIndex)) : pDefault;
}

// A single pixel keeps its size and only larger planes are rounded up: with a surface_align of 4,
// 1 stays 1 while 5 becomes 8.
int32_t plane4(const QELVTargetContext& pContext, int64_t pN) {
  return pN > 1 ? alignUp(pN, pContext.surface_align) : static_cast<int32_t>(pN);
}

/// The input rows (or columns) the output reads and the pads that remain:
/// pEnd is one past the last input line read, pSkip the leading lines no
/// output reads; pBegin and pFinish are updated to the zero-inserted view
/// of lines pSkip to pEnd - 1.
void neededLines(int32_t pOut, int32_t pKernel, int32_t pStride, int32_t pLines, int32_t& pBegin,
                 int32_t& pFinish, int32_t& pSkip, int32_t& pEnd) {
  pEnd = pLines;
  // True when the last window ends before the last input line, whose zero-inserted position is
  // (pLines - 1) * pStride. With 4 output lines, kernel 3, stride 2, 5 input lines and a leading
  // pad of 1, the last position read is 4, so pEnd becomes 3 and pFinish 0. Otherwise pFinish
  // stays as the caller gave it.
  if (int64_t(pOut) + pKernel - 1 - pBegin <= int64_t(pLines - 1) * pStride) {
    const int32_t last = pOut + pKernel - 2 - pBegin; // the last zero-inserted position read
    pFinish = last % pStride;
    pEnd = last / pStride + 1;
  }
  pSkip = 0;
  if (pBegin < 0) {
    // Whole input lines before the first window are skipped; what is left of
    // the crop is a smaller leading pad.
    pSkip = (pStride - pBegin - 1) / pStride;
    // The skip is the crop divided by the stride, rounded up, so the pad cannot stay negative. A
    // pad of -3 at stride 2 skips 2 lines (positions 0 and 2) and leaves a pad of 1 before the
    // line at position 4.
    pBegin += pSkip * pStride;
  }
}

// Plans a single operator. run() fills the fields stage by stage, each stage reading what earlier
// ones stored; columnSearch() settles the tile width and the kernel group, emitColumnTile() cuts
// rows and emitGroups() appends the tasks. Any case that cannot be planned leaves by throwing
// DeconvRefusal, possibly after some tasks were appended, so the caller has to roll the record
// back.
class DeconvPlanner {
public:
  DeconvPlanner(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct)
      : m_Context(pContext), m_Record(pRecord), m_Conv(pConv), m_Act(pAct) {}

  // Must finish the shapes, pads and bank figures before columnSearch(), and the whole tile list
  // before the first task.
  void run();

private:
  // Data-in entries of one input row of pWidth columns over all aligned channels; valid only once
  // run() has set m_AlignedC and m_In.
  int32_t entries(int32_t pWidth) const {
    return m_Context.getDatainEntries(pWidth, m_AlignedC, m_In.bits);
  }
  void columnSearch();
  void emitColumnTile(int32_t pImage, int32_t pColumn, int32_t pOutCol0);
  // Advances the output, weight and bias offsets in pBase from group to group, so each row tile
  // has to hand in freshly built parameters.
  void emitGroups(ConvParams& pBase, int32_t pImage, int32_t pOutRow0, int32_t pOutCol0);

  QELVTargetContext& m_Context;
  const OperatorRecord& m_Record;
  const onnc::ConvTranspose& m_Conv;
  // Null when no activation is fused.
  const onnc::ComputeOperator* m_Act;
  QELVPrecisionInfo m_In;
  // m_Split is raised by columnSearch() when the kernels are halved to free banks;
  // emitColumnTile() reads it for every tile.
  bool m_Argb = false, m_FromInput = false, m_Depthwise = false, m_Split = false, m_HasBias = false;
  int32_t N = 1, C = 1, H = 1, W = 1, Cin = 1, KH = 1, KW = 1, ON = 1, OK = 1, OH = 1, OW = 1;
  int32_t m_dH = 1, m_dW = 1, m_sH = 1, m_sW = 1;
  // Pads of the zero-inserted view. neededLines() rewrites them in place, so after that call they
  // belong to the kept rows and columns, not to the whole input.
  int32_t m_Top = 0, m_Left = 0, m_Bottom = 0, m_Right = 0;
  // The kept input runs from the skip up to, but not including, the end; both are counted from the
  // start of the full input, which is why offsets can use them directly.
  int32_t m_LineWidth = 1, m_RowSkip = 0, m_RowsEnd = 1, m_ColSkip = 0, m_ColsEnd = 1;
  int32_t m_A = 8, m_AlignedC = 8, m_PaddedC = 1, m_FeatFull = 0;
  int32_t m_WeightUsage = 0, m_WeightCount = 0, m_ConvBanks = 0, m_Overlap = 0;
  // Input columns per tile and kernels per task, both final once columnSearch() returns.
  int32_t m_Cols = 1, m_Kpg = 1;
};

void DeconvPlanner::run() {
  const auto& x = *static_cast<const onnc::Tensor*>(m_Conv.getInput(0));
  const auto& w = *static_cast<const onnc::Tensor*>(m_Conv.getInput(1));
  const auto& y = *static_cast<const onnc::Tensor*>(m_Conv.getOutput(0));
  if (m_Conv.dilations.size() > 2)
    throw DeconvRefusal{"more than two dilations"};

  // 1. Shapes and attributes.
  std::vector<int64_t> xd = x.dims;
  // Five dimensions fold the first two into the batch: {2, 3, 8, 16, 16} becomes {6, 8, 16, 16}.
  if (xd.size() == 5)
    xd = {xd[0] * xd[1], xd[2], xd[3], xd[4]};
  std::vector<int32_t> in{dimOr1(xd, 0), dimOr1(xd, 1), dimOr1(xd, 2), dimOr1(xd, 3)};
  std::vector<int32_t> wd{dimOr1(w.dims, 0), dimOr1(w.dims, 1), dimOr1(w.dims, 2), dimOr1(w.dims, 3)};
  // The kernel shape with its first two dimensions exchanged; only the height and width swap below
  // takes it.
  std::vector<int32_t> eq{wd[1], wd[0], wd[2], wd[3]};
  std::vector<int32_t> out{dimOr1(y.dims, 0), dimOr1(y.dims, 1), dimOr1(y.dims, 2), dimOr1(y.dims, 3)};
  std::vector<int32_t> dil{attrOr(m_Conv.dilations, 0, 1), attrOr(m_Conv.dilations, 1, 1)};
  std::vector<int32_t> pads{attrOr(m_Conv.pads, 0, 0), attrOr(m_Conv.pads, 1, 0),
                            attrOr(m_Conv.pads, 2, 0), attrOr(m_Conv.pads, 3, 0)};
  std::vector<int32_t> strides{attrOr(m_Conv.strides, 0, 1), attrOr(m_Conv.strides, 1, 1)};
  std::vector<int32_t> outPad;
  for (int64_t v : m_Conv.output_padding.value())
    outPad.push_back(static_cast<int32_t>(v));
  std::vector<int32_t> kernel{wd[2], wd[3]};
  if (dil[0] != 1 || dil[1] != 1)
    throw DeconvRefusal{"dilated transposed convolution"};
  m_HasBias = m_Conv.getNumOfInputs() > 2;
  m_In = convPrecisionOf(m_Context, x);
  if (m_In.bits != 8 && m_In.bits != 16)
    throw DeconvRefusal{"Unsupport tyep bits " + std::to_string(m_In.bits)};
  // The core writes the input's precision: the output must be of the same width.
  if (convPrecisionOf(m_Context, y).bits != m_In.bits)
    throw DeconvRefusal{"its output is of another precision than its input"};

  // 2. Image (argb) input and the one-column layer turned on its side.
  m_FromInput = onnc::InputOperator::isKind(getDefiningOperator(x));
  // Channels that exactly fill an atom are not treated as an image: 4 channels of 16 bits would
  // fill a 64-bit atom.
  m_Argb = m_FromInput && in[1] * m_In.bits != m_Context.atom_bits &&
           (in[1] == 1 || in[1] == 3 || in[1] == 4);
  // Turns every list together and in place, so it has to run before any of them is copied into the
  // fields and before the pads are worked out. An image input keeps its orientation.
  if (!m_Argb)
    swapConvTransposeHW(in, wd, eq, out, dil, pads, outPad, strides, kernel);
  N = in[0], C = in[1], H = in[2], W = in[3];
  Cin = wd[0], KH = wd[2], KW = wd[3];
  ON = out[0], OK = out[1], OH = out[2], OW = out[3];
  m_dH = dil[0], m_dW = dil[1], m_sH = strides[0], m_sW = strides[1];
  m_Depthwise = isDepthwiseConvTranspose(m_Conv);

  // 3. The true pads of the zero-inserted view.
  auto wide = [](const std::vector<int32_t>& v) { return std::vector<int64_t>(v.begin(), v.end()); };
  const std::vector<int64_t> P =
      computeAutoPad(wide(in), wide(out), wide(kernel), wide(strides), m_dH, wide(pads), wide(outPad),
                     m_Conv.auto_pad.value());
  // With a kernel of 4, a pad of 1 and a zero from computeAutoPad this gives 4 - 1 - 1 = 2. A pad
  // larger than kernel - 1 gives a negative value, which means a crop.
  m_Top = static_cast<int32_t>(P[0]) + kernel[0] - 1 - pads[0];
  m_Left = static_cast<int32_t>(P[1]) + kernel[1] - 1 - pads[1];
  m_Bottom = static_cast<int32_t>(P[2]) + kernel[0] - 1 - pads[2];
  m_Right = static_cast<int32_t>(P[3]) + kernel[1] - 1 - pads[3];
  // Tested before neededLines(), which would turn a negative leading pad into skipped lines and so
  // hide the crop.
  if (m_Argb && (m_Top < 0 || m_Left < 0 || m_Bottom < 0 || m_Right < 0))
    throw DeconvRefusal{"Unsupport true_pad < 0 while argb mode"};
  // An image row is stored with its width rounded up to the tensor's alignment; the maximum with 1
  // keeps an unset count from reaching alignUp as zero.
  m_LineWidth = m_Argb ? alignUp(W, std::max(1, x.layoutCountB)) : W;

  // 4. The input rows and columns the output reads.
  neededLines(OH, KH, m_sH, H, m_Top, m_Bottom, m_RowSkip, m_RowsEnd);
  // Columns are counted over the stored line, so an image's alignment columns may be kept as well;
  // run() later checks the resulting output width against OW.
  neededLines(OW, KW, m_sW, m_LineWidth, m_Left, m_Right, m_ColSkip, m_ColsEnd);
  // Refuses an empty range, a pad that is still negative, and a leading pad above 15.
  if (m_RowsEnd <= m_RowSkip || m_ColsEnd <= m_ColSkip || m_Top < 0 || m_Left < 0 ||
      m_Bottom < 0 || m_Right < 0 || m_Top > 15 || m_Left > 15)
    throw DeconvRefusal{"its pads crop more than its input"};

  // A quantised bias needs a non-negative requantisation shift.
  const bool quantised = m_In.prec_code == m_Context.getPrecisionInfo(onnc::Value::kInt8).prec_code ||
                         m_In.prec_code == m_Context.getPrecisionInfo(onnc::Value::kInt16).prec_code;
  if (quantised && m_HasBias && w.qcoeff != 2) {
    const auto& b = *static_cast<const onnc::Tensor*>(m_Conv.getInput(2));
    // Only the first scale of each tensor enters the test, and a missing scale counts as 1.
    const float ws = w.scale.empty() ? 1.0f : w.scale[0], xs = x.scale.empty() ? 1.0f : x.scale[0];
    const float bs = b.scale.empty() ? 1.0f : b.scale[0];
    if (biasShift(bs, ws, xs) < 0)
      throw DeconvRefusal{kNegativeBiasShift};
  }

  // 5. Banks and column tiles.
  m_A = m_In.bits == 8 ? 8 : 4;
  m_AlignedC = alignUp(C, m_A);
  m_PaddedC = C + m_Context.getLinePadding(m_Depthwise, C, m_In.bytes);
  const int32_t rowsNeeded = m_RowsEnd - m_RowSkip;
  // Banks for all kept rows at the full kept width. It is not recomputed for narrower column
  // tiles, so emitColumnTile() judges them by this larger figure.
  m_FeatFull = ceilDiv(int64_t(rowsNeeded) * entries(m_ColsEnd - m_ColSkip), m_Context.cbuf_bank_entries);
  m_WeightUsage =
      m_Context.getWeightBankUsage(m_Depthwise, KW, KH, OK, m_PaddedC, m_In.bytes, false).first;
  m_WeightCount = m_Context.getWeightBankCount(m_Depthwise, KW, KH, m_PaddedC, m_In.bytes, false);
  m_ConvBanks = m_Context.getConvWeightBanks(m_Depthwise, KW, KH, m_PaddedC, OK, m_In.bytes, false);
  // Input columns that two neighbouring tiles both read: kernel width 4 at stride 2 gives 3 / 2 =
  // 1.
  m_Overlap = (KW - 1) / m_sW;
  // One task's kernel fields hold at most the convolution's kernel limit.
  m_Kpg = m_Depthwise ? OK : std::min(OK, m_Context.conv_max_kernels);
  columnSearch();

  // 6.-7. Images and column tiles. The tiles are planned before any task is
  // programmed: an image input's aligned columns give a tile wider than the
  // output's row, which the writer's row gap cannot take.
  std::vector<std::pair<int32_t, int32_t>> tiles; // first input column, first output column
  int32_t c = m_ColSkip, outCol0 = 0;
  for (;;) {
    const int32_t tileCols = std::min(m_Cols, m_ColsEnd - c);
    // An inner tile starts with the zeros left over from the shared columns, and an inner tile
    // ends with the stride - 1 zeros before the next input column. Only the outer edges carry the
    // real pads.
    const int32_t padL = c == m_ColSkip ? m_Left : (KW - 1) % m_sW;
    const int32_t padR = c + m_Cols >= m_ColsEnd ? m_Right : m_sW - 1;
    // Unit-stride convolution size over the zero-inserted columns. With kernel 4, stride 2, left
    // and right pads of 2 and 9 input columns cut into tiles of 5, the first tile gives 2 + 8 + 1
    // - 4 + 2 = 9 and the second, from column 4, 1 + 8 + 2 - 4 + 2 = 9: together the 18 output
    // columns.
    const int32_t outCols = padL + (tileCols - 1) * m_sW + padR - KW + 2;
    if (outCols < 1)
      throw DeconvRefusal{"buffer overflow!"};
    tiles.emplace_back(c, outCol0);
    outCol0 += outCols;
    // The overlap is dropped once a tile reaches the end of the input row; otherwise the shared
    // columns would be planned again as a tile of their own.
    const int32_t next = c + m_Cols >= W ? c + m_Cols : c + m_Cols - m_Overlap;
    if (next >= m_ColsEnd)
      break;
    // A tile no wider than the overlap makes no progress and would keep this loop running forever.
    if (next <= c)
      throw DeconvRefusal{"buffer overflow!"};
    c = next;
  }
  // The tile widths must add up to exactly OW: more would write past the row, fewer would leave
  // columns unwritten. The two cases differ only in the message.
  if (outCol0 > OW)
    throw DeconvRefusal{"a transposed convolution whose tile is wider than its output row"};
  if (outCol0 != OW)
    throw DeconvRefusal{"its column tiles do not cover the output"};
  for (int32_t b = 0; b < N; ++b)
    for (const auto& [column, outColumn] : tiles)
      emitColumnTile(b, column, outColumn);
}

// Raises the tile count f until the kernel's rows fit beside the weights, a row stays within the
// data-in entry limit and the output width fits the tile limit. Leaves the result in m_Cols, and
// may lower m_Kpg and m_ConvBanks on the way.
void DeconvPlanner::columnSearch() {
  const int32_t colsNeeded = m_ColsEnd - m_ColSkip;
  const int32_t banks = m_Context.cbuf_banks, bankEntries = m_Context.cbuf_bank_entries;
  const int32_t limit = m_Context.datain_entries_limit, tileLimit = m_Context.conv_tile_limit;
  m_Cols = colsNeeded;
  // An image input keeps the full kept width; whether enough rows then fit is left to
  // emitColumnTile().
  if (m_Argb)
    return; // one column tile
  const int32_t maxTp = std::max(m_Left, m_Right), ekw = (KW - 1) * m_dW + 1;
  const int32_t atomicK = m_Context.getAtomicK(m_In.bits);
  // Upper estimate of the output columns of a tile when the row is cut into several: 5 columns at
  // stride 2 with kernel 4 and a larger pad of 2 give 12 - 4 + 2 = 10, against the 9 really
  // written.
  auto widthFits = [&](int32_t pCols) { return (pCols + 1) * m_sW - ekw + maxTp <= tileLimit; };
  int32_t f = 1, e = entries(m_Cols);
  // The least that must be in the banks at once: the weights' working set and KH input rows.
  int32_t need = m_ConvBanks + ceilDiv(int64_t(KH) * e, bankEntries);
  for (;;) {
    const int32_t before = f;
    // Tries one more tile when banks or output width are short, but doubles the count while a row
    // exceeds the entry limit. Doubling is capped at one column per tile, so an unchanged f means
    // the search is exhausted.
    if (need > banks)
      f = e <= limit ? f + 1 : std::min(2 * f, colsNeeded);
    else if (e > limit)
      f = std::min(2 * f, colsNeeded);
    else if (widthFits(m_Cols))
      return;
    else
      f += 1;
    // No narrower tile is left to try.
    if (f > colsNeeded || f == before)
      throw DeconvRefusal{"buffer overflow!"};
    // Smallest width whose f tiles, less their f - 1 overlaps, cover the kept columns. For 9
    // columns, an overlap of 1 and f = 2 it is (2 + 9) / 2 = 5, and 5 + 5 - 1 = 9.
    m_Cols = ((f - 1) * (1 + m_Overlap) + colsNeeded) / f;
    // A tile narrower than the kernel means the banks are the obstacle, so the weights are cut
    // instead, to half an atomic kernel group per task. This is tried once; meeting the case
    // again, or having too few kernels to halve, ends the search.
    if (widthFits(m_Cols) && m_Cols < KW) {
      if (m_Split || OK < atomicK / 2)
        throw DeconvRefusal{"buffer overflow!"};
      m_Split = true;
      m_Kpg = std::min(m_Kpg, atomicK / 2);
      // Fewer kernels per task need fewer weight banks, and the new figure feeds the next value of
      // need.
      m_ConvBanks = m_Context.getConvWeightBanks(m_Depthwise, KW, KH, m_PaddedC, m_Kpg, m_In.bytes, false);
      // Marks the output tensor itself, through a const operator, so the change outlives this
      // planner.
      const_cast<onnc::Tensor*>(static_cast<const onnc::Tensor*>(m_Conv.getOutput(0)))->layoutFlag = true;
    }
    e = entries(m_Cols);
    need = m_ConvBanks + ceilDiv(int64_t(KH) * e, bankEntries);
  }
}

// Repeats the tile width and pad formulas of run(); the two have to stay identical, or the output
// offsets planned there no longer match what the tasks write.
void DeconvPlanner::emitColumnTile(int32_t pImage, int32_t pColumn, int32_t pOutCol0) {
  const int32_t banks = m_Context.cbuf_banks, bankEntries = m_Context.cbuf_bank_entries;
  const int32_t tileCols = std::min(m_Cols, m_ColsEnd - pColumn);
  const int32_t e = std::max(1, entries(tileCols));
  const int32_t padL = pColumn == m_ColSkip ? m_Left : (KW - 1) % m_sW;
  const int32_t padR = pColumn + m_Cols >= m_ColsEnd ? m_Right : m_sW - 1;
  const int32_t outCols = padL + (tileCols - 1) * m_sW + padR - KW + 2;

  // 7.3 Banks of the weights and the feature.
  int32_t F = m_WeightUsage;
  bool resident = true;
  // When the weights and the whole feature do not fit together, any one of the smaller pairings is
  // enough to go on; the refusal needs all of them to fail. Depthwise layers skip this and rely on
  // the row check below.
  if (!m_Depthwise && m_WeightUsage + m_FeatFull > banks) {
    const int32_t featMin = ceilDiv(int64_t(KH) * e, bankEntries);
    if (m_WeightCount + m_FeatFull > banks && m_WeightUsage + featMin > banks &&
        m_WeightCount + featMin > banks && m_ConvBanks + m_FeatFull > banks &&
        m_ConvBanks + featMin > banks)
      throw DeconvRefusal{"Feature is too large"};
    F = m_ConvBanks;
    resident = m_ConvBanks == m_WeightUsage;
  }
  // With several kernel groups, each task brings other weights, so none can be kept from one task
  // to the next.
  if (m_Split || m_Kpg < OK)
    resident = false;
  // The input-tile height field holds fewer rows than the banks may.
  const int32_t maxRows = std::min((banks - F) * bankEntries / e, m_Context.conv_tile_limit - 1);
  // A tile must hold at least one whole kernel height, or it could not produce a single output
  // row.
  if (maxRows < KH || maxRows <= (KH - 1) / m_sH)
    throw DeconvRefusal{"Feature is too large"};

  // 8. Row tiles.
  const int32_t inElem = (m_In.bits + 7) / 8;
  // Elements stored side by side per pixel: an image keeps its C channels together, other data
  // comes in 8-byte atoms, which is 8 elements of 8 bits or 4 of 16.
  const int32_t atomE8 = 8 / inElem, atomE = m_Argb ? C : atomE8;
  const int32_t inPlane = plane4(m_Context, int64_t(H) * W), outPlane = plane4(m_Context, int64_t(OH) * OW);
  int32_t r = m_RowSkip, outRow0 = 0;
  bool first = true;
  // The last row tile is recognised by its remaining rows fitting, so a single tile is both first
  // and last.
  bool fits = m_RowsEnd - m_RowSkip <= maxRows;
  for (;;) {
    const int32_t top = first ? m_Top : (KH - 1) % m_sH;
    const int32_t rows = fits ? m_RowsEnd - r : maxRows;
    const int32_t bottom = fits ? m_Bottom : m_sH - 1;
    // The last tile takes whatever output is left; the others use the column formula along the
    // height. With kernel 4, stride 2, top pad 2 and 6 rows that is 2 + 10 + 1 - 4 + 2 = 11.
    const int32_t outRows = fits ? OH - outRow0 : top + (rows - 1) * m_sH + (m_sH - 1) - KH + 2;
    if (outRows < 1 || rows < 1)
      throw DeconvRefusal{"buffer overflow!"};
    ConvParams p;
    p.transposed = true;
    p.depthwise = m_Depthwise;
    p.fromModelInput = m_FromInput;
    p.firstRowTile = first;
    p.lastRowTile = fits;
    p.hasBias = m_HasBias;
    p.kernelsSplit = m_Split || m_Kpg < OK;
    p.weightsResident = resident;
    p.weightBanks = F;
    p.inputShape = {N, C, H, W};
    p.lineWidth = m_LineWidth;
    p.inputTile = {pImage, C, rows, tileCols};
    p.outputShape = {ON, OK, OH, OW};
    // The channel count is a placeholder that emitGroups() sets for each kernel group.
    p.outputTile = {ON, 0, outRows, outCols};
    p.dilations = {m_dH, m_dW};
    p.strides = {m_sH, m_sW};
    p.tilePads = {top, padL, bottom, padR};
    // Whole images first, then the pixel inside the plane. With 8-bit data, a line width of 10,
    // row 5 and column 4, the second part is 8 * (50 + 4) = 432 bytes.
    p.inputOffset = m_In.bytes * (inPlane * alignUp(C, atomE) * pImage + atomE * (m_LineWidth * r + pColumn));
    p.outputOffset = outPlane * alignUp(OK, atomE8) * pImage * m_In.bytes +
                     atomE8 * m_In.bytes * (pOutCol0 + outRow0 * OW);
    p.inputColumn = pColumn;
    p.inputRow = r;
    p.channelStart = 0;
    p.inputPrecision = m_In;
    emitGroups(p, pImage, outRow0, pOutCol0);
    if (fits)
      break;
    outRow0 += outRows;
    // First input row that the next output row reads, rounded up to a real line. After 11 output
    // rows at stride 2 with a top pad of 2 it is (1 + 11 - 2) / 2 = 5, so row 5, the last of a
    // 6-row tile, is read again.
    const int32_t next = (m_sH - 1 + outRow0 - m_Top) / m_sH + m_RowSkip;
    if (next <= r)
      throw DeconvRefusal{"buffer overflow!"};
    r = next;
    first = false;
    fits = m_RowsEnd - r <= maxRows;
  }
}

void DeconvPlanner::emitGroups(ConvParams& pBase, int32_t pImage, int32_t pOutRow0,
                               int32_t pOutCol0) {
  const int32_t perKernel = Cin + m_Context.getLinePadding(m_Depthwise, C, m_In.bytes);
  const int32_t outPlane = plane4(m_Context, int64_t(OH) * OW);
  bool last = false;
  // The step must be positive; the last group may be smaller than m_Kpg.
  for (int32_t k0 = 0; k0 < OK; k0 += m_Kpg) {
    const int32_t g = std::min(m_Kpg, OK - k0);
    if (OK - k0 <= m_Kpg)
      last = true;
    // The task gets its own copy, so the group's flags and shapes do not leak into pBase, where
    // only the offsets move on.
    ConvParams p = pBase;
    p.firstKernelGroup = k0 == 0;
    p.lastKernelGroup = last;
    p.weightTile = {g, Cin, KH, KW};
    p.outputTile[1] = g;
    TaskPtr task = m_Context.createRegisterTask();
    emitConvTransposeCore(m_Context, m_Conv, p, task);
    if (m_Act) {
      // The part of the output this task writes (per-channel slopes start
      // at the group's first kernel).
      ActivationRegion region;
      region.batch = pImage;
      region.rows = p.outputTile[2];
      region.columns = p.outputTile[3];
      region.channels = g;
      region.rowStart = pOutRow0;
      region.columnStart = pOutCol0;
      region.channelStart = k0;
      // The activation is added to the task the convolution core has just programmed, so this has
      // to follow that call. A refusal leaves the task out of the record.
      if (emitFusedActivation(m_Context, m_Act, task, region) != 0)
        throw DeconvRefusal{std::string("cannot fuse ") + m_Act->getTypeName().str()};
    }
    m_Record->regTasks.push_back(task);
    // Channels are stored plane by plane in groups of m_A, so the next group starts whole planes
    // further on: 16 channels of 8 bits over a plane of 324 pixels move it by 5184 bytes.
    pBase.outputOffset += outPlane * (g / m_A) * m_A * m_In.bytes;
    // The step includes the line padding of each kernel, not just its Cin channels; the bias step
    // below is 4 bytes per kernel.
    pBase.weightOffset += g * perKernel * KH * KW * m_In.bytes;
    pBase.biasOffset += 4 * g;
  }
}

/// The first stride that is not 2, 4 or 8 (0: none).
int32_t invalidStride(const onnc::ConvTranspose& pConv) {
  for (size_t i = 0; i < pConv.strides.size(); ++i) {
    const int64_t s = pConv.strides.at(i);
    // Every listed axis is tested, so strides {2, 1} report 1.
    if (s != 2 && s != 4 && s != 8)
      return static_cast<int32_t>(s);
  }
  return 0;
}

} // namespace

// Either the record gains the full set of tasks or it is left as it was. Only DeconvRefusal is
// caught; any other exception passes through.
bool emitConvTranspose(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ConvTranspose& pConv, const onnc::ComputeOperator* pAct) {
  const size_t before = pRecord->regTasks.size();
  try {
    DeconvPlanner(pContext, pRecord, pConv, pAct).run();
  } catch (const DeconvRefusal& r) {
    // Drops the tasks this call appended before it was refused and keeps those that were there
    // already.
    pRecord->regTasks.resize(before);
    QELV_LOG_W("ConvTranspose %s runs on the CPU: %s", qelv::quoted(pConv.getInstanceName()).c_str(),
               r.what.c_str());
    return false;
  }
  // A plan that ends without a task, as for a batch of 0, is reported as not emitted.
  return pRecord->regTasks.size() > before;
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorLite::visit(const onnc::ConvTranspose& pOp) {
  if (m_Query)
    return;
  // Checked before a record is made, so a refused stride leaves nothing behind.
  if (const int32_t s = invalidStride(pOp)) {
    QELV_LOG_W("Deconv: Invalid stride of %d. Must be 2, 4 or 8, fallback to CPU.", s);
    return;
  }
  OperatorRecord r = newRecord();
  if (emitConvTranspose(*m_Context, r, pOp, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const ConvTransposeActivation& pOp) {
  if (m_Query)
    return;
  const onnc::ConvTranspose& c = pOp.convTranspose;
  if (const int32_t s = invalidStride(c)) {
    QELV_LOG_W("Deconv: Invalid stride of %d. Must be 2, 4 or 8, fallback to CPU.", s);
    return;
  }
  // The planner expects a plain transposed convolution, so one is built from the fused operator's
  // attributes.
  onnc::ConvTranspose view(c.auto_pad, c.dilations, c.group, c.kernel_shape, c.output_padding,
                           c.output_shape, c.pads, c.strides);
  // Has to come before planning, which reads the inputs and the output through the view.
  wireFusedView(view, pOp);
  OperatorRecord r = newRecord();
  // The tasks are planned on the view but recorded under the fused operator, since the view ends
  // with this function.
  if (emitConvTranspose(*m_Context, r, view, pOp.activation))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
