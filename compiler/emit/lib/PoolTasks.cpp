//===- PoolTasks.cpp - Pooling tasks shared by the generations -------------===//
#include <qelv/emit/PoolTasks.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/StagePool.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

namespace {

/// The averaging factor pFactor (1/n of a window) in the form of the
/// precision code.
int32_t averageFactor(int32_t pPrecisionCode, double pFactor) {
  // Adding 0x4000 puts 16 on the exponent, which starts at bit 10, so the value is 65536 times the
  // factor, the weight the integer form has too. For 1/2, 0x3800 becomes 0x7800, which is 32768.
  if (pPrecisionCode == 2) // float16: the half of pFactor, exponent raised by 16
    return floatToHalfBits(static_cast<float>(pFactor)) + 0x4000;
  if (pPrecisionCode == 3) // bfloat16 has no form here
    return 0;
  if (pFactor >= 1.0)
    return 0xFFFF;
  // Truncates: 7/20 gives 22937 from 22937.6. A factor of 1 is caught above because 65536 would
  // need a seventeenth bit.
  return static_cast<int32_t>(static_cast<float>(65536.0 * pFactor));
}

/// Appends a copy of the template as a new task.
void appendCopy(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                const std::shared_ptr<QELVRegisterTask>& pTemplate) {
  // The emitters go on rewriting the one template after each append, so every queued task has to
  // be an object of its own; queuing the template itself would leave all tasks with the last
  // values.
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  *task = *pTemplate;
  pRecord->regTasks.push_back(task);
}

int32_t pixelBytesOf(const QELVTargetContext& pContext, const PoolGeometry& pGeometry) {
  // A pixelBytes of 0 means that a pixel takes one whole atom.
  return pGeometry.pixelBytes ? pGeometry.pixelBytes : pContext.atom_bits / 8;
}

} // namespace

// Pads are ordered top, left, bottom, right. The trailing pads passed in give way to what the
// output size implies whenever the windows end at or beyond the input's edge. A negative kernel
// entry stands for the whole input extent, as for global pooling.
PoolGeometry makePoolGeometry(const onnc::Tensor& pX, const onnc::Tensor& pY,
                              std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
                              std::array<int32_t, 2> pStrides) {
  PoolGeometry g;
  g.x = dims4(pX);
  g.y = dims4(pY);
  const int32_t h = g.x[2], w = g.x[3], ho = g.y[2], wo = g.y[3];
  if (pKernel[0] < 0)
    pKernel[0] = h;
  if (pKernel[1] < 0)
    pKernel[1] = w;
  // Rows left over below the last window. With h 5, kernel 2, stride 2 and no pad, 2 output rows
  // leave 5 - 2 - 2 = 1 row unread, while 3 output rows give -1.
  g.extraRows = h + pPads[0] - pKernel[0] - (ho - 1) * pStrides[0];
  g.extraColumns = w + pPads[1] - pKernel[1] - (wo - 1) * pStrides[1];
  // Zero or a negative count means no row is left over, and its magnitude is the bottom pad the
  // last window needs: -1 becomes a pad of 1. The extra count then returns to 0, since
  // programPoolTask subtracts it from the input height.
  if (g.extraRows < 1) {
    g.bottomPad = -g.extraRows;
    pPads[2] = g.bottomPad;
    g.extraRows = 0;
  }
  if (g.extraColumns < 1) {
    g.rightPad = -g.extraColumns;
    pPads[3] = g.rightPad;
    g.extraColumns = 0;
  }
  g.kernel = pKernel;
  g.strides = pStrides;
  g.pads = pPads;
  return g;
}

// Entries the list lacks keep the default, and those past the second are ignored.
std::array<int32_t, 2> poolPair(const onnc::IntsAttr& pList, int32_t pDefault) {
  std::array<int32_t, 2> v{{pDefault, pDefault}};
  for (size_t i = 0; i < pList.size() && i < 2; ++i)
    v[i] = static_cast<int32_t>(pList.at(i));
  return v;
}

std::array<int32_t, 4> poolQuad(const onnc::IntsAttr& pList) {
  std::array<int32_t, 4> v{{0, 0, 0, 0}};
  for (size_t i = 0; i < pList.size() && i < 4; ++i)
    v[i] = static_cast<int32_t>(pList.at(i));
  return v;
}

void checkPoolDilations(const onnc::IntsAttr& pDilations, const std::string& pName) {
  // An empty list passes. The first entry other than 1 ends in the fatal error, whose text shows
  // the whole list.
  for (size_t i = 0; i < pDilations.size(); ++i)
    if (pDilations.at(i) != 1) {
      std::string list;
      for (size_t k = 0; k < pDilations.size(); ++k)
        list += (k ? ", " : "") + std::to_string(pDilations.at(k));
      fatal(1, "Meet unsupported MaxPool attribute 'dilations'! MaxPool '%s' has dilations [%s]; the "
               "pooling unit pools without them", pName.c_str(), list.c_str());
    }
}

// Weighs one axis by 1 / pCount; height and width each get their own, so a 3 x 3 window uses 21845
// twice. A count of 1 gives 0xFFFF, as in averageFactor.
int32_t poolAverageCoefficient(int32_t pPrecisionCode, int32_t pCount) {
  if (pPrecisionCode == 2)
    return averageFactor(pPrecisionCode, 1.0 / pCount);
  if (pPrecisionCode == 3)
    return 0;
  return pCount == 1 ? 0xFFFF : static_cast<int32_t>(65536.0f / static_cast<float>(pCount));
}

// Supplies the weights of a pooling done in two steps: first the blocks, then their partial
// results. For 20 rows in 3 blocks the largest block has 7 rows, so a block is weighed by 1/7
// (9362) and the last task by 7/20 (22937), which together make 1/20.
PoolBlockCoefficients poolBlockCoefficients(int32_t pPrecisionCode, int32_t pRowBlocks, int32_t pH,
                                            int32_t pColumnBlocks, int32_t pW, bool pStage) {
  auto coefficient = [&](int32_t n) {
    return pStage && pPrecisionCode != 2 ? static_cast<int32_t>(stagePoolCoefficient(n))
                                         : poolAverageCoefficient(pPrecisionCode, n);
  };
  const int32_t rows = ceilDiv(pH, std::max(pRowBlocks, 1));
  const int32_t columns = ceilDiv(pW, std::max(pColumnBlocks, 1));
  PoolBlockCoefficients c;
  c.rowBlock = coefficient(rows);
  c.columnBlock = coefficient(columns);
  c.rowLast = rows >= pH ? coefficient(1) : averageFactor(pPrecisionCode, static_cast<double>(rows) / pH);
  c.columnLast =
      columns >= pW ? coefficient(1) : averageFactor(pPrecisionCode, static_cast<double>(columns) / pW);
  // Float16 coefficients are bit patterns and bfloat16 ones are 0, so the integer products
  // searched below would mean nothing for them.
  if (pPrecisionCode == 2 || pPrecisionCode == 3)
    return c;
  // The last coefficients' product that weighs each pixel 1 / (H W) with
  // the block coefficients. The largest block over the extent serves where
  // its product lies within 2^-18 of it (as for blocks of 2^k); else each
  // coefficient alone is far coarser (a quotient near 9,000 is 1 part in
  // 18,000 away, 2 int16 steps at the range's end) and a pair near the
  // product is taken, the columns' as large as the product allows, for Lite
  // rounds after the columns' product too; else the nearest pair.
  const int64_t top = coefficient(1);
  // Each of the four coefficients counts 1/65536, hence 2^64. For 20 x 20 pixels in 3 x 3 blocks
  // the product wanted is about 526,165,600; 22937 squared is 526,105,969, some 59,600 off where
  // about 2,007 is allowed, so the search runs.
  const double product = std::ldexp(1.0, 64) / (static_cast<double>(pH) * pW * c.rowBlock * c.columnBlock);
  const double close = std::ldexp(product, -18);
  double nearest = std::fabs(static_cast<double>(c.rowLast) * c.columnLast - product);
  // A smaller column would need a row coefficient above the top. In the 20 x 20 example the bound
  // is 8029.
  const int64_t least = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(product / top)));
  // Going down from the top makes the first pair within the tolerance the one with the largest
  // column. If none is that close, the loop runs to its end and the best pair seen remains.
  for (int64_t column = top; column >= least && nearest > close; --column) {
    const int64_t row = std::min<int64_t>(top, std::llround(product / column));
    const double off = std::fabs(static_cast<double>(row * column) - product);
    if (off < nearest) {
      nearest = off;
      c.rowLast = static_cast<int32_t>(row);
      c.columnLast = static_cast<int32_t>(column);
    }
  }
  return c;
}

// Gives the most output pixels per row for one task, which emitPoolWidthSegments turns into an
// input width. At stride 1, kernel heights 1 to 4 give 128, 64, 32 and 32, and taller ones 16.
int32_t poolWidthLimit(int32_t pKernelHeight, int32_t pStrideHeight) {
  static const int32_t kTable[4] = {128, 64, 32, 32};
  switch (pStrideHeight) {
  case 1:
    return pKernelHeight >= 1 && pKernelHeight <= 4 ? kTable[pKernelHeight - 1] : 16;
  case 2: {
    // At stride 2 the table is entered with half the kernel height, rounded up: height 3 counts as
    // 2 and gives 64.
    const int32_t k = (pKernelHeight + 1) / 2;
    return k >= 1 && k <= 4 ? kTable[k - 1] : 16;
  }
  case 3:
    return pKernelHeight <= 6 ? 64 : 32;
  default:
    return 64;
  }
}

// Compares the input with the extent the windows span. With h 5, kernel 2, stride 2 and 3 output
// rows the span is 6, so the last window reaches a pad.
bool averagePoolReachesPads(const std::array<int32_t, 4>& pX, const std::array<int32_t, 4>& pY,
                            const std::array<int32_t, 2>& pKernel,
                            const std::array<int32_t, 2>& pStrides,
                            const std::array<int32_t, 4>& pPads) {
  // Any leading pad puts the first window there.
  return pX[2] < pKernel[0] + pStrides[0] * (pY[2] - 1) ||
         pX[3] < pKernel[1] + pStrides[1] * (pY[3] - 1) || pPads[0] > 0 || pPads[1] > 0;
}

void programPoolTask(QELVRegisterTask& pTask, const PoolGeometry& g, const PoolSettings& s,
                     const std::string& pInput, const std::string& pOutput) {
  const int32_t c = g.x[1], h = g.x[2], w = g.x[3];
  const int32_t co = g.y[1], ho = g.y[2], wo = g.y[3];
  const int32_t kh = g.kernel[0], kw = g.kernel[1], sh = g.strides[0], sw = g.strides[1];
  const int32_t ca = alignUp(c, s.channelGroup), coa = alignUp(co, s.channelGroup);
  // Planes of 0 or 1 pixel stay unaligned.
  auto plane = [&](int64_t pN) {
    return pN < 2 ? static_cast<int32_t>(pN) : alignUp(pN, s.surfaceAlign);
  };
  int32_t groups = 1, b30 = 0, b5 = 0;
  if (s.severalOutputs) {
    groups = coa / s.channelGroup;
    b30 = 1;
    // Apart from the two cases set to 1, this is kh / sh rounded up, less 1: kernel 3 at stride 2
    // gives 1, kernel 3 at stride 1 gives 2. Kernels above 5 are excluded, so the result is at
    // most 4 and fits the 3-bit field.
    b5 = (kh == sh || kh > 5) ? 1 : (kh % sh ? kh / sh : kh / sh - 1);
  }
  pTask.setReg6004Bits1_1(1);
  pTask.setReg6004Bits2_1(1);
  pTask.setReg6004Bits3_1(1);
  pTask.setReg6008Bits0_1(1);
  pTask.setReg6024Bits4_1(1);
  pTask.setReg6024Bits0_2(static_cast<uint32_t>(s.mode));
  // Mode 0 is averaging; emitGlobalPoolBlocks reads this field back to decide whether to write
  // coefficients.
  if (s.mode == 0) {
    pTask.setReg603CBits0_17(static_cast<uint32_t>(poolAverageCoefficient(s.averageCode, kh)));
    pTask.setReg6038Bits0_17(static_cast<uint32_t>(poolAverageCoefficient(s.averageCode, kw)));
  }
  pTask.setReg6024Bits5_3(static_cast<uint32_t>(b5));
  pTask.setReg6024Bits30_1(static_cast<uint32_t>(b30));
  pTask.setReg6084Bits0_2(static_cast<uint32_t>(s.stageCode));
  pTask.setReg6084Bits2_1(0);
  pTask.setReg60DCBits0_4(3);
  pTask.setReg7004Bits1_1(1);
  pTask.setReg7004Bits2_1(1);
  pTask.setReg7004Bits3_1(1);
  pTask.setReg7008Bits0_1(1);
  if (s.readerEnable)
    pTask.setReg7018Bits0_1(1);
  pTask.setReg7030Bits0_2(static_cast<uint32_t>(s.readerCode));
  pTask.setReg6024Bits31_1(s.bfloat16 ? 1 : 0);
  pTask.setReg6014Bits0_13(ca - 1);
  pTask.setReg6020Bits0_13(coa - 1);
  pTask.setReg7014Bits0_13(ca - 1);
  pTask.setReg6034Bits0_4(kw - 1);
  pTask.setReg6034Bits8_4(kh - 1);
  pTask.setReg6034Bits16_4(sw - 1);
  pTask.setReg6034Bits20_4(sh - 1);
  // The height leaves out rows that no window reaches; the width below does the same for columns.
  pTask.setReg6010Bits0_13(h - g.extraRows - 1);
  pTask.setReg601CBits0_13(ho - 1);
  pTask.setReg7010Bits0_13(h - g.extraRows - 1);
  pTask.setReg6040Bits4_3(g.pads[0]);
  pTask.setReg6040Bits12_3(g.bottomPad);
  pTask.setReg607CBits3_29(plane(int64_t(ho) * wo));
  pTask.setReg600CBits0_13(w - g.extraColumns - 1);
  pTask.setReg6018Bits0_13(wo - 1);
  pTask.setReg6024Bits16_13(0);
  pTask.setReg6040Bits0_3(g.pads[1]);
  pTask.setReg6040Bits8_3(g.rightPad);
  pTask.setReg6070TensorAddress(pOutput, static_cast<uint32_t>(g.yOffset));
  // Reads back the output plane size, so that register must be written first.
  pTask.setReg6084Bits3_29(pTask.getReg607CBits3_29() * groups);
  pTask.setReg700CBits0_13(w - g.extraColumns - 1);
  pTask.setReg701CTensorAddress(pInput, static_cast<uint32_t>(g.xOffset));
  // The strides use the full width and height, because the columns and rows left out of the sizes
  // above still take up memory.
  pTask.setReg7024Bits3_29(w);
  pTask.setReg7028Bits3_29(plane(int64_t(h) * w));
}

// Cuts a pooling too wide for one task into side-by-side segments of whole windows. The template
// must already hold the settings common to all segments, as only widths, side pads, the output gap
// and addresses change here.
void emitPoolWidthSegments(onnc::Tensor& pX, onnc::Tensor& pY,
                           const std::shared_ptr<QELVOperator>& pRecord,
                           const std::shared_ptr<QELVRegisterTask>& pTemplate,
                           QELVTargetContext& pContext, const PoolGeometry& g) {
  const int32_t kh = g.kernel[0], kw = g.kernel[1], sh = g.strides[0], sw = g.strides[1];
  const int32_t left = g.pads[1], right = g.pads[3];
  const int32_t pixel = pixelBytesOf(pContext, g);
  const int32_t wmax = poolWidthLimit(kh, sh);
  const int32_t xw = g.x[3];
  const int32_t segments = ceilDiv(xw, kw + sw * (wmax - 1) - left - right);
  // Neighbouring segments share kw - sw columns, so these are counted once more per seam. For
  // width 201, kernel 3, stride 2 and no pads, two segments split 202 into 101 and 101.
  const std::vector<int32_t> widths =
      splitEvenly(xw + left + right + (kw - sw) * (segments - 1), segments);
  int32_t xs = 0, ys = 0, carry = 0;
  for (int32_t i = 0; i < segments; ++i) {
    const int32_t before = carry + widths[i];
    // Rounds the share down to whole windows and hands the rest to the next segment: with kernel 3
    // and stride 2, a share of 102 gives 101 columns and carries 1.
    int32_t w = kw + sw * ((before - kw) / sw);
    carry = (before - kw) % sw;
    const bool first = i == 0, last = i == segments - 1;
    int32_t p = 0;
    if (first) {
      // Pads count in the share but have no columns in memory, so they come off the width to read.
      p = left;
      w -= left;
    }
    if (last) {
      p += right;
      w -= right;
    }
    const int32_t m = (p + w - kw) / sw + 1;
    pTemplate->setReg600CBits0_13(w - 1);
    pTemplate->setReg6018Bits0_13(m - 1);
    pTemplate->setReg700CBits0_13(w - 1);
    // Skips the rest of the output row, where the other segments write.
    pTemplate->setReg6024Bits16_13(g.y[3] - m);
    pTemplate->setReg6040Bits0_3(first ? left : 0);
    pTemplate->setReg6040Bits8_3(last ? right : 0);
    pTemplate->setReg701CTensorAddress(pX.getName(), g.xOffset + xs * pixel);
    pTemplate->setReg6070TensorAddress(pY.getName(), g.yOffset + ys * pixel);
    appendCopy(pContext, pRecord, pTemplate);
    // Moves to the next window's first column: 101 columns with kernel 3 and stride 2 advance by
    // 100, and the 50 pixels written advance the output.
    xs += w - (kw - sw);
    ys += m;
  }
}

// Pools an extent beyond the kernel limit in two steps. With a limit of 8, a 20 x 20 input takes 9
// block tasks and one task over their 3 x 3 results. The partial results need room at
// scratchOffset in pY's memory.
void emitGlobalPoolBlocks(onnc::Tensor& pX, onnc::Tensor& pY,
                          const std::shared_ptr<QELVOperator>& pRecord,
                          const std::shared_ptr<QELVRegisterTask>& pTemplate,
                          QELVTargetContext& pContext, const PoolGeometry& g) {
  const int32_t limit = pContext.poolKernelLimit();
  const int32_t h = g.x[2], w = g.x[3];
  const int32_t rowBlocks = ceilDiv(h, limit), colBlocks = ceilDiv(w, limit);
  const std::vector<int32_t> rows = splitEvenly(h, rowBlocks);
  const std::vector<int32_t> cols = splitEvenly(w, colBlocks);
  const int32_t pixel = pixelBytesOf(pContext, g);
  const bool average = pTemplate->getReg6024Bits0_2() == 0;
  const int32_t code = g.averageCode >= 0 ? g.averageCode
                                          : static_cast<int32_t>(pTemplate->getReg6084Bits0_2());

  // The partial results (one pixel per block and channel group) go to a
  // scratch plane behind the output's own bytes, never over X, which other
  // operators may still read.
  const int32_t partialPlane = alignedSurface(pContext, int64_t(rowBlocks) * colBlocks);
  const int32_t base = g.scratchOffset;

  // Every block is averaged over the largest block and the last task
  // weighs the sum of the partials by the largest block over the extent:
  // the mean of all pixels however the blocks differ, and no partial passes
  // the element type's range.
  const PoolBlockCoefficients k = poolBlockCoefficients(code, rowBlocks, h, colBlocks, w, false);
  int32_t r0 = 0;
  for (int32_t j = 0; j < rowBlocks; ++j) {
    int32_t col0 = 0;
    for (int32_t i = 0; i < colBlocks; ++i) {
      pTemplate->setReg6034Bits8_4(rows[j] - 1);
      pTemplate->setReg6034Bits0_4(cols[i] - 1);
      // The stride equals the kernel, and each block yields a single pixel.
      pTemplate->setReg6034Bits20_4(rows[j] - 1);
      pTemplate->setReg6034Bits16_4(cols[i] - 1);
      pTemplate->setReg6010Bits0_13(rows[j] - 1);
      pTemplate->setReg600CBits0_13(cols[i] - 1);
      pTemplate->setReg7010Bits0_13(rows[j] - 1);
      pTemplate->setReg700CBits0_13(cols[i] - 1);
      pTemplate->setReg601CBits0_13(0);
      pTemplate->setReg6018Bits0_13(0);
      pTemplate->setReg607CBits3_29(static_cast<uint32_t>(partialPlane));
      pTemplate->setReg6084Bits3_29(pTemplate->getReg607CBits3_29());
      // Each block writes one pixel of a partial row, so the gap is the other blocks' pixels.
      pTemplate->setReg6024Bits16_13(static_cast<uint32_t>(colBlocks - 1));
      if (average) {
        pTemplate->setReg603CBits0_17(static_cast<uint32_t>(k.rowBlock));
        pTemplate->setReg6038Bits0_17(static_cast<uint32_t>(k.columnBlock));
      }
      // Rows are stepped by the full input width, matching the source strides the template still
      // holds during this loop.
      pTemplate->setReg701CTensorAddress(pX.getName(), g.xOffset + pixel * (col0 + r0 * w));
      pTemplate->setReg6070TensorAddress(pY.getName(), base + pixel * (j * colBlocks + i));
      appendCopy(pContext, pRecord, pTemplate);
      col0 += cols[i];
    }
    r0 += rows[j];
  }

  // The last task pools the partial plane into the output.
  pTemplate->setReg6034Bits8_4(rowBlocks - 1);
  pTemplate->setReg6034Bits20_4(rowBlocks - 1);
  pTemplate->setReg6010Bits0_13(rowBlocks - 1);
  pTemplate->setReg7010Bits0_13(rowBlocks - 1);
  pTemplate->setReg6034Bits0_4(colBlocks - 1);
  pTemplate->setReg6034Bits16_4(colBlocks - 1);
  pTemplate->setReg600CBits0_13(colBlocks - 1);
  pTemplate->setReg700CBits0_13(colBlocks - 1);
  pTemplate->setReg607CBits3_29(1);
  pTemplate->setReg6084Bits3_29(pTemplate->getReg607CBits3_29());
  pTemplate->setReg6024Bits16_13(0);
  // The source is now the partial plane, so the strides of X must be replaced, which can happen
  // only after the last block is queued.
  pTemplate->setReg7024Bits3_29(static_cast<uint32_t>(colBlocks));
  pTemplate->setReg7028Bits3_29(static_cast<uint32_t>(partialPlane));
  if (average) {
    pTemplate->setReg603CBits0_17(static_cast<uint32_t>(k.rowLast));
    pTemplate->setReg6038Bits0_17(static_cast<uint32_t>(k.columnLast));
  }
  pTemplate->setReg701CTensorAddress(pY.getName(), static_cast<uint32_t>(base));
  pTemplate->setReg6070TensorAddress(pY.getName(), static_cast<uint32_t>(g.yOffset));
  appendCopy(pContext, pRecord, pTemplate);
}

} // namespace qelv
