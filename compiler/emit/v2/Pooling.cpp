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

// Chooses one of three task shapes for each batch item: a single task, width segments, or blocks
// for a global kernel above the limit. An early return after a refused kernel or pad records
// nothing for pNode, so callers can't tell from the void result whether tasks were emitted.
void emitPool(QELVTargetContext& pContext, onnc::Tensor& pX, onnc::Tensor& pY,
              std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
              std::array<int32_t, 2> pStrides, const onnc::ComputeOperator& pNode, int32_t pMode,
              bool pTwoOutputs) {
  // The global visits pass {-1, -1} as the kernel, so kh and kw are read back from the geometry
  // and not from pKernel.
  PoolGeometry g = makePoolGeometry(pX, pY, pKernel, pPads, pStrides);
  const int32_t n = g.x[0], c = g.x[1], h = g.x[2], w = g.x[3];
  const int32_t co = g.y[1], ho = g.y[2], wo = g.y[3];
  const int32_t kh = g.kernel[0], kw = g.kernel[1], sh = g.strides[0];

  OperatorRecord record = newRecord();
  // An empty batch still records the node, with a record that holds no tasks, unlike the refusals
  // below.
  if (n < 1) {
    pContext.recordOperator(&pNode, record);
    return;
  }
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  // makePoolGeometry gets no context, so the fields that depend on the atom size are filled in
  // here, before programPoolTask reads them. With 32-byte atoms, float16 gives c2 = 16 and int8
  // gives c2 = 32; 20 channels then round up to 32 in both cases.
  g.bytes = p.bytes;
  const int32_t c2 = pContext.atom_bits / 8 / p.bytes;
  g.pixelBytes = c2 * p.bytes;
  const int32_t ca = alignUp(c, c2), coa = alignUp(co, c2);
  const int32_t limit = pContext.poolKernelLimit();
  // A kernel over the limit in either direction can be split only when it covers the whole input;
  // any other oversized kernel is refused.
  const bool oversized = kh > limit || kw > limit;
  const bool global = oversized && kh == h && kw == w;
  if (oversized && !global)
    return;
  const int32_t t = global ? kh : h;
  if (g.pads[0] >= t || g.pads[2] >= t) {
    QELV_LOG_D("pad_top %d > input_height %d, fallback to CPU pool", g.bottomPad, t);
    return;
  }
  const int32_t wmax = poolWidthLimit(kh, sh);
  const bool segments = wmax < wo;
  // The condition mirrors the branch in the loop below: segments take precedence, and only the
  // block path needs scratch. For a limit of 8 and a 20x20 input there are 3x3 = 9 partial results
  // per channel, rounded up to the surface alignment.
  if (global && !segments) {
    // Room for the partial results behind the output's bytes.
    const int32_t partialPlane = alignedSurface(pContext, int64_t(ceilDiv(h, limit)) * ceilDiv(w, limit));
    // The zero-byte reservation comes first because its result is the offset where the partial
    // results start; the second call then makes the room. That size has no factor n, as the same
    // scratchOffset serves each batch item.
    g.scratchOffset = pContext.reserveTensorMemory(pY, 0);
    pY.data->npuByteSize = pContext.reserveTensorMemory(pY, ca * partialPlane * p.bytes);
  }

  PoolSettings s;
  s.mode = pMode;
  s.averageCode = p.prec_code;
  s.stageCode = p.stage_code;
  s.readerCode = p.width_code;
  s.bfloat16 = p.prec_code == pContext.getPrecisionInfo(16).prec_code;
  s.channelGroup = c2;
  s.surfaceAlign = pContext.surface_align;
  s.severalOutputs = pTwoOutputs;
  for (int32_t i = 0; i < n; ++i) {
    TaskPtr tpl = pContext.createRegisterTask();
    // Batch items lie one after another in the channel-group layout, so the step uses the aligned
    // channels and surface. Float16 with ca = 32 and an aligned surface of 16 puts item 1 at 2 *
    // 32 * 16 = 1024 bytes.
    g.xOffset = i * p.bytes * ca * alignedSurface(pContext, int64_t(t) * w);
    g.yOffset = i * p.bytes * coa * alignedSurface(pContext, int64_t(ho) * wo);
    programPoolTask(*tpl, g, s, pX.getName(), pY.getName());
    if (pMode == 0) {
      const bool int8 = pX.kind() == onnc::Value::kInt8;
      const int32_t zp = int8 && !pX.zeroPoint.empty() ? pX.zeroPoint[0] : 0;
      tpl->setReg6044Bits0_32(static_cast<uint32_t>(zp));
      // These three bits continue the sign of the 32-bit zero point: -5 is written as 0xFFFFFFFB
      // with 7 above it, while 5 gets 0.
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

onnc::Tensor& in0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(0)));
}
onnc::Tensor& out0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
}

/// The kinds of input and output must agree until the precision converter
/// joins the pooling tasks.
bool sameKinds(const onnc::ComputeOperator& pOp) {
  // Callers return without emitting or recording anything when this is false.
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
  std::array<int32_t, 2> kernel = poolPair(pOp.kernel_shape, 1);
  const std::array<int32_t, 2> strides = poolPair(pOp.strides, 1);
  const std::array<int32_t, 4> x = dims4(in0(pOp)), y = dims4(out0(pOp));
  const std::array<int32_t, 4> pads = poolQuad(pOp.pads);
  // The pooling unit divides every window by the whole kernel.
  const bool reachesPads = averagePoolReachesPads(x, y, kernel, strides, pads);
  // Dividing by the whole kernel is right only if padding counts. A 3x3 window at a corner with
  // one pixel of padding covers 4 input pixels but is divided by 9, so count_include_pad = 0 is
  // refused once a window reaches the pads.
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
  // Dilations are checked before the refusals below, so the check also runs for nodes that emit no
  // task.
  checkPoolDilations(pOp.dilations, pOp.getInstanceName());
  // The second output of MaxPool holds the indices of the maxima, which emitPool has no parameter
  // to produce.
  if (pOp.getNumOfOutputs() > 1 || !sameKinds(pOp))
    return;
  emitPool(*m_Context, in0(pOp), out0(pOp), poolPair(pOp.kernel_shape, 1), poolQuad(pOp.pads),
           poolPair(pOp.strides, 1), pOp, 1, false);
}

} // namespace v2
} // namespace qelv
