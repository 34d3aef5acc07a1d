//===- Pooling.cpp - V2 pooling -------------------------------------------===//
//
// MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool run on the
// pooling blocks (0x6000-0x7FFF). One template task per batch holds the
// kernel, strides, pads, precision and addresses; an output wider than one
// task may produce is cut into width segments, and a global kernel beyond
// the task's kernel limit is pooled block by block into partial results
// that a last task pools into the output.
//
//===----------------------------------------------------------------------===//
#include "EmitCoreV2.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace v2 {

namespace {

/// The averaging factor pFactor (1/n of a window) in the form of the
/// precision code.
int32_t averageFactor(int32_t pPrecisionCode, double pFactor) {
  if (pPrecisionCode == 2) // float16: the half of pFactor, exponent raised by 16
    return floatToHalfBits(static_cast<float>(pFactor)) + 0x4000;
  if (pPrecisionCode == 3) // bfloat16 has no form here
    return 0;
  if (pFactor >= 1.0)
    return 0xFFFF;
  return static_cast<int32_t>(static_cast<float>(65536.0 * pFactor));
}

/// Appends a copy of the template as a new task.
void appendCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const TaskPtr& pTemplate) {
  TaskPtr task = pContext.createRegisterTask();
  *task = *pTemplate;
  pRecord->regTasks.push_back(task);
}

int32_t surfaceOf(const QELVTargetContext& pContext, int64_t pPlane) {
  return alignedSurface(pContext, pPlane);
}

} // namespace

int32_t poolAverageCoefficient(int32_t pPrecisionCode, int32_t pCount) {
  if (pPrecisionCode == 2)
    return averageFactor(pPrecisionCode, 1.0 / pCount);
  if (pPrecisionCode == 3)
    return 0;
  return pCount == 1 ? 0xFFFF : static_cast<int32_t>(65536.0f / static_cast<float>(pCount));
}

int32_t poolWidthLimit(int32_t pKernelHeight, int32_t pStrideHeight) {
  static const int32_t kTable[4] = {128, 64, 32, 32};
  switch (pStrideHeight) {
  case 1:
    return pKernelHeight >= 1 && pKernelHeight <= 4 ? kTable[pKernelHeight - 1] : 16;
  case 2: {
    const int32_t k = (pKernelHeight + 1) / 2;
    return k >= 1 && k <= 4 ? kTable[k - 1] : 16;
  }
  case 3:
    return pKernelHeight <= 6 ? 64 : 32;
  default:
    return 64;
  }
}

void emitPoolWidthSegments(onnc::Tensor& pX, onnc::Tensor& pY, const OperatorRecord& pRecord,
                           const TaskPtr& pTemplate, QELVTargetContext& pContext,
                           const PoolGeometry& g) {
  const int32_t kh = g.kernel[0], kw = g.kernel[1], sh = g.strides[0], sw = g.strides[1];
  const int32_t left = g.pads[1], right = g.pads[3];
  const int32_t c2 = pContext.atom_bits / 8 / g.bytes;
  const int32_t wmax = poolWidthLimit(kh, sh);
  const int32_t xw = g.x[3];
  const int32_t segments = ceilDiv(xw, kw + sw * (wmax - 1) - left - right);
  const std::vector<int32_t> widths =
      splitEvenly(xw + left + right + (kw - sw) * (segments - 1), segments);
  int32_t xs = 0, ys = 0, carry = 0;
  for (int32_t i = 0; i < segments; ++i) {
    const int32_t before = carry + widths[i];
    int32_t w = kw + sw * ((before - kw) / sw);
    carry = (before - kw) % sw;
    const bool first = i == 0, last = i == segments - 1;
    int32_t p = 0;
    if (first) {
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
    pTemplate->setReg6024Bits16_13(g.y[3] - m);
    pTemplate->setReg6040Bits0_3(first ? left : 0);
    pTemplate->setReg6040Bits8_3(last ? right : 0);
    pTemplate->setReg701CTensorAddress(pX.getName(), g.xOffset + xs * c2 * g.bytes);
    pTemplate->setReg6070TensorAddress(pY.getName(), g.yOffset + ys * c2 * g.bytes);
    appendCopy(pContext, pRecord, pTemplate);
    xs += w - (kw - sw);
    ys += m;
  }
}

void emitGlobalPoolBlocks(onnc::Tensor& pX, onnc::Tensor& pY, const OperatorRecord& pRecord,
                          const TaskPtr& pTemplate, QELVTargetContext& pContext,
                          const PoolGeometry& g) {
  const int32_t limit = pContext.poolKernelLimit();
  const int32_t h = g.x[2], w = g.x[3];
  const int32_t rowBlocks = ceilDiv(h, limit), colBlocks = ceilDiv(w, limit);
  const std::vector<int32_t> rows = splitEvenly(h, rowBlocks);
  const std::vector<int32_t> cols = splitEvenly(w, colBlocks);
  const int32_t c2 = pContext.atom_bits / 8 / g.bytes;
  const bool average = pTemplate->getReg6024Bits0_2() == 0;
  const int32_t code = static_cast<int32_t>(pTemplate->getReg6084Bits0_2());

  // The partial results (one pixel per block and channel group) go to a
  // scratch plane behind the output's own bytes, never over X, which other
  // operators may still read.
  const int32_t partialPlane = surfaceOf(pContext, int64_t(rowBlocks) * colBlocks);
  const int32_t base = g.scratchOffset;

  // Every block is weighted by its size: the factor H / rowBlocks (W /
  // colBlocks) of a block of equal blocks, so that averaging the partials
  // gives the mean of all pixels even when the blocks differ.
  const double rowFactor = static_cast<double>(rowBlocks) / h;
  const double colFactor = static_cast<double>(colBlocks) / w;
  int32_t r0 = 0;
  for (int32_t j = 0; j < rowBlocks; ++j) {
    int32_t col0 = 0;
    for (int32_t i = 0; i < colBlocks; ++i) {
      pTemplate->setReg6034Bits8_4(rows[j] - 1);
      pTemplate->setReg6034Bits0_4(cols[i] - 1);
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
      pTemplate->setReg6024Bits16_13(static_cast<uint32_t>(colBlocks - 1));
      if (average) {
        pTemplate->setReg603CBits0_17(static_cast<uint32_t>(averageFactor(code, rowFactor)));
        pTemplate->setReg6038Bits0_17(static_cast<uint32_t>(averageFactor(code, colFactor)));
      }
      pTemplate->setReg701CTensorAddress(pX.getName(), g.xOffset + c2 * (col0 + r0 * w) * g.bytes);
      pTemplate->setReg6070TensorAddress(pY.getName(), base + c2 * (j * colBlocks + i) * g.bytes);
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
  pTemplate->setReg7024Bits3_29(static_cast<uint32_t>(colBlocks));
  pTemplate->setReg7028Bits3_29(static_cast<uint32_t>(partialPlane));
  if (average) {
    pTemplate->setReg603CBits0_17(static_cast<uint32_t>(poolAverageCoefficient(code, rowBlocks)));
    pTemplate->setReg6038Bits0_17(static_cast<uint32_t>(poolAverageCoefficient(code, colBlocks)));
  }
  pTemplate->setReg701CTensorAddress(pY.getName(), static_cast<uint32_t>(base));
  pTemplate->setReg6070TensorAddress(pY.getName(), static_cast<uint32_t>(g.yOffset));
  appendCopy(pContext, pRecord, pTemplate);
}

} // namespace v2
} // namespace qelv

namespace qelv {
namespace v2 {

void emitPool(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor& pY,
              std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
              std::array<int32_t, 2> pStrides, const onnc::ComputeOperator& pNode, int32_t pMode,
              bool pTwoOutputs) {
  PoolGeometry g;
  g.x = dims4(pX);
  g.y = dims4(pY);
  const int32_t n = g.x[0], c = g.x[1], h = g.x[2], w = g.x[3];
  const int32_t co = g.y[1], ho = g.y[2], wo = g.y[3];
  int32_t& kh = pKernel[0];
  int32_t& kw = pKernel[1];
  if (kh < 0)
    kh = h;
  if (kw < 0)
    kw = w;
  const int32_t sh = pStrides[0], sw = pStrides[1];
  const int32_t top = pPads[0], left = pPads[1];
  int32_t exH = h + top - kh - (ho - 1) * sh;
  int32_t exW = w + left - kw - (wo - 1) * sw;
  int32_t pb = 0, pr = 0;
  if (exH < 1) {
    pb = -exH;
    pPads[2] = pb;
    exH = 0;
  }
  if (exW < 1) {
    pr = -exW;
    pPads[3] = pr;
    exW = 0;
  }
  g.kernel = pKernel;
  g.strides = pStrides;
  g.pads = pPads;

  OperatorRecord record = QELVRegisterEmitVisitorV2::newRecord();
  if (n < 1) {
    pContext.recordOperator(&pNode, record);
    return;
  }
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  g.bytes = p.bytes;
  const int32_t c2 = pContext.atom_bits / 8 / p.bytes;
  const int32_t ca = alignUp(c, c2), coa = alignUp(co, c2);
  const int32_t limit = pContext.poolKernelLimit();
  const bool oversized = kh > limit || kw > limit;
  const bool global = oversized && kh == h && kw == w;
  if (oversized && !global)
    return;
  const int32_t t = global ? kh : h;
  if (top >= t || pPads[2] >= t) {
    QELV_LOG_D("pad_top %d > input_height %d, fallback to CPU pool", pb, t);
    return;
  }
  const int32_t wmax = poolWidthLimit(kh, sh);
  const bool segments = wmax < wo;
  if (global && !segments) {
    // Room for the partial results behind the output's bytes.
    const int32_t partialPlane = alignedSurface(pContext, int64_t(ceilDiv(h, limit)) * ceilDiv(w, limit));
    g.scratchOffset = pContext.reserveTensorMemory(pY, 0);
    pY.data->npuByteSize = pContext.reserveTensorMemory(pY, ca * partialPlane * p.bytes);
  }

  for (int32_t i = 0; i < n; ++i) {
    TaskPtr tpl = pContext.createRegisterTask();
    g.xOffset = i * p.bytes * ca * alignedSurface(pContext, int64_t(t) * w);
    g.yOffset = i * p.bytes * coa * alignedSurface(pContext, int64_t(ho) * wo);
    int32_t groups = 1, b30 = 0, b5 = 0;
    if (pTwoOutputs) {
      groups = coa / c2;
      b30 = 1;
      b5 = (kh == sh || kh > 5) ? 1 : (kh % sh ? kh / sh : kh / sh - 1);
    }
    tpl->setReg6004Bits1_1(1);
    tpl->setReg6004Bits2_1(1);
    tpl->setReg6004Bits3_1(1);
    tpl->setReg6008Bits0_1(1);
    tpl->setReg6024Bits4_1(1);
    tpl->setReg6024Bits0_2(static_cast<uint32_t>(pMode));
    if (pMode == 0) {
      tpl->setReg603CBits0_17(static_cast<uint32_t>(poolAverageCoefficient(p.prec_code, kh)));
      tpl->setReg6038Bits0_17(static_cast<uint32_t>(poolAverageCoefficient(p.prec_code, kw)));
    }
    tpl->setReg6024Bits5_3(static_cast<uint32_t>(b5));
    tpl->setReg6024Bits30_1(static_cast<uint32_t>(b30));
    tpl->setReg6084Bits0_2(static_cast<uint32_t>(p.stage_code));
    tpl->setReg6084Bits2_1(0);
    tpl->setReg60DCBits0_4(3);
    tpl->setReg7004Bits1_1(1);
    tpl->setReg7004Bits2_1(1);
    tpl->setReg7004Bits3_1(1);
    tpl->setReg7008Bits0_1(1);
    tpl->setReg7030Bits0_2(static_cast<uint32_t>(p.width_code));
    const QELVPrecisionInfo bf16 = pContext.getPrecisionInfo(16);
    tpl->setReg6024Bits31_1(p.prec_code == bf16.prec_code ? 1 : 0);
    tpl->setReg6014Bits0_13(ca - 1);
    tpl->setReg6020Bits0_13(coa - 1);
    tpl->setReg7014Bits0_13(ca - 1);
    tpl->setReg6034Bits0_4(kw - 1);
    tpl->setReg6034Bits8_4(kh - 1);
    tpl->setReg6034Bits16_4(sw - 1);
    tpl->setReg6034Bits20_4(sh - 1);
    tpl->setReg6010Bits0_13(h - exH - 1);
    tpl->setReg601CBits0_13(ho - 1);
    tpl->setReg7010Bits0_13(h - exH - 1);
    tpl->setReg6040Bits4_3(top);
    tpl->setReg6040Bits12_3(pb);
    tpl->setReg607CBits3_29(alignedSurface(pContext, int64_t(ho) * wo));
    tpl->setReg600CBits0_13(w - exW - 1);
    tpl->setReg6018Bits0_13(wo - 1);
    tpl->setReg6024Bits16_13(0);
    tpl->setReg6040Bits0_3(left);
    tpl->setReg6040Bits8_3(pr);
    tpl->setReg6070TensorAddress(pY.getName(), static_cast<uint32_t>(g.yOffset));
    tpl->setReg6084Bits3_29(tpl->getReg607CBits3_29() * groups);
    tpl->setReg700CBits0_13(w - exW - 1);
    tpl->setReg701CTensorAddress(pX.getName(), static_cast<uint32_t>(g.xOffset));
    tpl->setReg7024Bits3_29(w);
    tpl->setReg7028Bits3_29(alignedSurface(pContext, int64_t(h) * w));
    if (pMode == 0) {
      const bool int8 = pX.kind() == onnc::Value::kInt8;
      const int32_t zp = int8 && !pX.zeroPoint.empty() ? pX.zeroPoint[0] : 0;
      tpl->setReg6044Bits0_32(static_cast<uint32_t>(zp));
      tpl->setReg6048Bits0_3(zp < 0 ? 7 : 0);
    }
    if (segments)
      emitPoolWidthSegments(pX, pY, record, tpl, pContext, g);
    else if (global)
      emitGlobalPoolBlocks(pX, pY, record, tpl, pContext, g);
    else
      record->regTasks.push_back(tpl);
  }
  pContext.recordOperator(&pNode, record);
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

namespace {

std::array<int32_t, 2> pair(const onnc::IntsAttr& pList, int32_t pDefault) {
  std::array<int32_t, 2> v{{pDefault, pDefault}};
  for (size_t i = 0; i < pList.size() && i < 2; ++i)
    v[i] = static_cast<int32_t>(pList.at(i));
  return v;
}

std::array<int32_t, 4> quad(const onnc::IntsAttr& pList) {
  std::array<int32_t, 4> v{{0, 0, 0, 0}};
  for (size_t i = 0; i < pList.size() && i < 4; ++i)
    v[i] = static_cast<int32_t>(pList.at(i));
  return v;
}

onnc::Tensor& in0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(0)));
}
onnc::Tensor& out0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
}

/// The kinds of input and output must agree until the precision converter
/// joins the pooling tasks.
bool sameKinds(const onnc::ComputeOperator& pOp) {
  return in0(pOp).kind() == out0(pOp).kind();
}

} // namespace

void QELVRegisterEmitVisitorV2::visit(const onnc::GlobalAveragePool& pOp) {
  if (m_Query || !sameKinds(pOp))
    return;
  emitPool(*m_Context, in0(pOp), out0(pOp), {{-1, -1}}, {{0, 0, 0, 0}}, {{1, 1}}, pOp, 0,
           pOp.getNumOfOutputs() > 1);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::GlobalMaxPool& pOp) {
  if (m_Query || !sameKinds(pOp))
    return;
  emitPool(*m_Context, in0(pOp), out0(pOp), {{-1, -1}}, {{0, 0, 0, 0}}, {{1, 1}}, pOp, 1,
           pOp.getNumOfOutputs() > 1);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::AveragePool& pOp) {
  if (m_Query || !sameKinds(pOp))
    return;
  std::array<int32_t, 2> kernel = pair(pOp.kernel_shape, 1);
  const std::array<int32_t, 2> strides = pair(pOp.strides, 1);
  const std::array<int32_t, 4> x = dims4(in0(pOp)), y = dims4(out0(pOp));
  const std::array<int32_t, 4> pads = quad(pOp.pads);
  // The pooling unit divides every window by the whole kernel. Without
  // count_include_pad that is the average only when no window reaches into
  // the pad area: none past the end of the plane, and none before its start
  // (any leading pad puts the first window there).
  const bool reachesPads = x[2] < kernel[0] + strides[0] * (y[2] - 1) ||
                           x[3] < kernel[1] + strides[1] * (y[3] - 1) || pads[0] > 0 ||
                           pads[1] > 0;
  if (reachesPads && pOp.count_include_pad.value() == 0) {
    QELV_LOG_W("AveragePool count_include_pad=%d, fallback to cpu\n", 0);
    return;
  }
  emitPool(*m_Context, in0(pOp), out0(pOp), kernel, pads, strides, pOp, 0,
           pOp.getNumOfOutputs() > 1);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::MaxPool& pOp) {
  if (m_Query)
    return;
  // Dilations of 1 are no dilation; other ones the pooling unit cannot do.
  for (int64_t d : pOp.dilations.value())
    if (d != 1)
      fatal(1, "Meet unsupported MaxPool attribute 'dilations'!");
  if (pOp.getNumOfOutputs() > 1 || !sameKinds(pOp))
    return;
  emitPool(*m_Context, in0(pOp), out0(pOp), pair(pOp.kernel_shape, 1), quad(pOp.pads),
           pair(pOp.strides, 1), pOp, 1, false);
}

} // namespace v2
} // namespace qelv
