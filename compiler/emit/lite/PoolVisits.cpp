//===- PoolVisits.cpp - Lite pooling ----------------------------------------===//
//
// MaxPool, AveragePool, GlobalMaxPool and GlobalAveragePool on the pooling
// unit (0x6000) and its reader (0x7000). One template task per batch item
// holds the window, strides, pads, precision and addresses; an output wider
// than one task may produce is cut into width segments, and a global window
// beyond the largest pooling window is pooled block by block into a scratch
// plane behind the output that a last task pools into the output (the
// tasks shared with V2, qelv/emit/PoolTasks.h). The pad values the unit
// reads for windows that reach into the pads are Lite's own.
//
// What the unit cannot compute as ONNX defines it stays on the CPU: a window
// above the largest one that is not a whole-plane pool without pads, an
// average whose windows reach into pads it must not count, a window that
// the padded input cannot hold, and 3-D pools. An output of another element
// type than the input's is pooled in the input's type behind the output's
// bytes and converted into the output.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

onnc::Tensor& in0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(0)));
}
onnc::Tensor& out0(const onnc::ComputeOperator& pOp) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
}

// Field limits of the pooling task: 3-bit pads, 4-bit strides.
const int32_t kMaxPad = 7;
const int32_t kMaxStride = 16;

/// A window larger than the padded input along one side (pad + extent <
/// kernel): the window shrinks to the pad and the extent and the stride
/// grows by the difference, which keeps every maximum but not an average
/// (its divisor changes), nor a maximum whose far pad differs. False: the
/// pool stays on the CPU.
bool fitWindow(int32_t& pKernel, int32_t& pStride, int32_t pNearPad, int32_t pFarPad,
               int32_t pExtent, int32_t pMode, const char* pMessage) {
  if (pNearPad + pExtent >= pKernel)
    return true;
  if (pMode == 0) {
    QELV_LOG_W("AveragePool window %d beyond its padded input of %d, fallback to cpu", pKernel,
               pNearPad + pExtent);
    return false;
  }
  if (pNearPad != pFarPad) {
    QELV_LOG_W("%s", pMessage);
    return false;
  }
  pStride += pKernel - pNearPad - pExtent;
  pKernel = pNearPad + pExtent;
  return true;
}

/// The pad values of the reader (0x6044-0x6050): the element a window reads
/// where it reaches into a pad. False when the element type has none.
bool setPadValues(QELVRegisterTask& pTask, const onnc::Tensor& pX, int32_t pMode, bool pPadded) {
  const bool half = pX.kind() == onnc::Value::kFloat16;
  const bool int8 = pX.kind() == onnc::Value::kInt8;
  if (pMode == 1) {
    // The lowest value of the type; other types have none in these fields.
    if (!half && !int8 && pPadded)
      return false;
    const uint32_t v = half ? 0xFBFF : static_cast<uint32_t>(-128);
    pTask.setReg6044Bits0_19(v);
    pTask.setReg6048Bits0_19(v);
    pTask.setReg604CBits0_19(v);
    pTask.setReg6050Bits0_19(v);
  } else if (half) {
    pTask.setReg6044Bits0_19(0);
    pTask.setReg6048Bits0_19(0);
    pTask.setReg604CBits0_19(0);
    pTask.setReg6050Bits0_19(0);
  } else if (int8) {
    // A real zero is the zero point; the reader sums up to four of them.
    const int32_t z = pX.zeroPoint.empty() ? 0 : pX.zeroPoint[0];
    pTask.setReg6044Bits0_19(static_cast<uint32_t>(z));
    pTask.setReg6048Bits0_19(static_cast<uint32_t>(2 * z));
    pTask.setReg604CBits0_19(static_cast<uint32_t>(3 * z));
    pTask.setReg6050Bits0_19(static_cast<uint32_t>(4 * z));
  }
  return true;
}

/// 3-D pools (more than two kernel or stride values, more than four pads)
/// have no programme here.
bool isPlanarPool(const onnc::ComputeOperator& pOp, const onnc::IntsAttr& pKernel,
                  const onnc::IntsAttr& pStrides, const onnc::IntsAttr& pPads) {
  if (pKernel.size() <= 2 && pStrides.size() <= 2 && pPads.size() <= 4)
    return true;
  QELV_LOG_W("%s %s pools over more than two axes, fallback to cpu",
             pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getInstanceName()).c_str());
  return false;
}

} // namespace

bool emitPool(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pX,
              onnc::Tensor& pY, std::array<int32_t, 2> pKernel, std::array<int32_t, 4> pPads,
              std::array<int32_t, 2> pStrides, int32_t pMode, bool pSeveralOutputs) {
  const std::array<int64_t, 4> x = dims4(pX);
  const int32_t n = static_cast<int32_t>(x[0]), h = static_cast<int32_t>(x[2]),
                w = static_cast<int32_t>(x[3]);
  if (pKernel[0] < 0)
    pKernel[0] = h;
  if (pKernel[1] < 0)
    pKernel[1] = w;
  if (!fitWindow(pKernel[0], pStrides[0], pPads[0], pPads[2], h, pMode,
                 "Unspport asymmetric pad, when top pad + height < height kernelsize") ||
      !fitWindow(pKernel[1], pStrides[1], pPads[1], pPads[3], w, pMode,
                 "Unspport asymmetric pad, when left pad + width < width kernelsize"))
    return false;
  const bool converts = pX.kind() != pY.kind();
  if (converts && !isConvertible(pY.kind())) {
    QELV_LOG_W("pooling from %d to %d elements runs on the CPU", static_cast<int>(pX.kind()),
               static_cast<int>(pY.kind()));
    return false;
  }
  // The element types the pooling unit reads (bfloat16 has no divisor
  // form, and nothing reads the maximum of one): its reader's 2-bit code
  // (0x7030) names no float32.
  const onnc::Value::Type kind = pX.kind();
  if (kind == onnc::Value::kFloat) {
    QELV_LOG_W("pooling of float32 elements into %s runs on the CPU: the pooling unit reads int8, int16 and "
               "float16", qelv::quoted(pY.getName()).c_str());
    return false;
  }
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16)
    return false;

  PoolGeometry g = makePoolGeometry(pX, pY, pKernel, pPads, pStrides);
  const int32_t kh = g.kernel[0], kw = g.kernel[1];
  const int32_t limit = pContext.poolKernelLimit();
  const bool oversized = kh > limit || kw > limit;
  const bool noPads = g.pads[0] == 0 && g.pads[1] == 0 && g.pads[2] == 0 && g.pads[3] == 0;
  const bool global = oversized && kh == h && kw == w && noPads;
  if (oversized && !global)
    return false;
  if (global && (ceilDiv(h, limit) > limit || ceilDiv(w, limit) > limit)) {
    // The last task would need a window above the largest one.
    QELV_LOG_W("global pooling over %d x %d runs on the CPU", h, w);
    return false;
  }
  for (int32_t p : g.pads)
    if (p > kMaxPad)
      return false;
  if (g.strides[0] > kMaxStride || g.strides[1] > kMaxStride)
    return false;

  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pX.kind());
  const int32_t e = addressGroup(pContext, p);
  g.bytes = p.bytes;
  g.pixelBytes = e * p.bytes;
  g.averageCode = p.prec_code;
  PoolSettings s;
  s.mode = pMode;
  s.averageCode = p.prec_code;
  s.stageCode = p.stage_code;
  s.readerCode = p.prec_code;
  s.bfloat16 = false;
  s.readerEnable = true;
  s.channelGroup = e;
  s.surfaceAlign = pContext.surface_align;
  s.severalOutputs = pSeveralOutputs;

  const int32_t ho = g.y[2], wo = g.y[3];
  const int32_t ca = alignUp(g.x[1], e), coa = alignUp(g.y[1], e);
  const bool segments = poolWidthLimit(kh, g.strides[0]) < wo;
  // Behind the output's own bytes: the pooled values in the input's element
  // type when the output has another one (a conversion turns them into the
  // output), then the partial results of a global pool in blocks.
  const bool partials = global && !segments;
  const int32_t own = converts || partials ? pContext.reserveTensorMemory(pY, 0) : 0;
  const int32_t pooledOffset = converts ? own : 0;
  int32_t extra = converts ? g.y[0] * coa * alignedPlane(pContext, ho, wo) * p.bytes : 0;
  if (partials) {
    const int32_t partialPlane =
        alignedPlane(pContext, ceilDiv(h, limit), ceilDiv(w, limit));
    g.scratchOffset = own + extra;
    extra += ca * partialPlane * p.bytes;
  }
  if (extra > 0)
    pY.data->npuByteSize = pContext.reserveTensorMemory(pY, extra);
  const bool padded = !noPads || g.bottomPad > 0 || g.rightPad > 0;
  for (int32_t i = 0; i < n; ++i) {
    TaskPtr task = pContext.createRegisterTask();
    g.xOffset = i * p.bytes * ca * alignedPlane(pContext, h, w);
    g.yOffset = pooledOffset + i * p.bytes * coa * alignedPlane(pContext, ho, wo);
    programPoolTask(*task, g, s, pX.getName(), pY.getName());
    if (!setPadValues(*task, pX, pMode, padded)) {
      pRecord->regTasks.clear();
      return false;
    }
    if (segments)
      emitPoolWidthSegments(pX, pY, pRecord, task, pContext, g);
    else if (global)
      emitGlobalPoolBlocks(pX, pY, pRecord, task, pContext, g);
    else
      pRecord->regTasks.push_back(task);
  }
  if (converts) {
    // The conversion reads the pooled values by a name of their own, which
    // then becomes the output's at their offset.
    onnc::Tensor pooled(pY.getName() + "_pool", kind);
    pooled.dims = pY.dims;
    copyQuantInfo(pX, pooled);
    const size_t first = pRecord->regTasks.size();
    emitPrecisionChange(pContext, pRecord, pooled, pooled, pY);
    readdressPatches(pRecord->regTasks, first, pooled.getName(), pY.getName(), pooledOffset);
  }
  return true;
}

//===----------------------------------------------------------------------===//
// Visits
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorLite::visit(const onnc::GlobalAveragePool& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  if (emitPool(*m_Context, r, in0(pOp), out0(pOp), {{-1, -1}}, {{0, 0, 0, 0}}, {{1, 1}}, 0,
               pOp.getNumOfOutputs() > 1))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::GlobalMaxPool& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  if (emitPool(*m_Context, r, in0(pOp), out0(pOp), {{-1, -1}}, {{0, 0, 0, 0}}, {{1, 1}}, 1,
               pOp.getNumOfOutputs() > 1))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::AveragePool& pOp) {
  if (m_Query || !isPlanarPool(pOp, pOp.kernel_shape, pOp.strides, pOp.pads))
    return;
  const std::array<int32_t, 2> kernel = poolPair(pOp.kernel_shape, 1);
  const std::array<int32_t, 2> strides = poolPair(pOp.strides, 1);
  const std::array<int32_t, 4> pads = poolQuad(pOp.pads);
  // The pooling unit divides every window by the whole kernel.
  if (pOp.count_include_pad.value() == 0 &&
      averagePoolReachesPads(qelv::dims4(in0(pOp)), qelv::dims4(out0(pOp)), kernel, strides,
                             pads)) {
    QELV_LOG_W("AveragePool count_include_pad=%d, fallback to cpu\n",
               static_cast<int>(pOp.count_include_pad.value()));
    return;
  }
  OperatorRecord r = newRecord();
  if (emitPool(*m_Context, r, in0(pOp), out0(pOp), kernel, pads, strides, 0,
               pOp.getNumOfOutputs() > 1))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::MaxPool& pOp) {
  if (m_Query)
    return;
  checkPoolDilations(pOp.dilations, pOp.getInstanceName());
  // The indices output is the CPU's.
  if (pOp.getNumOfOutputs() > 1 && pOp.getOutput(1))
    return;
  if (!isPlanarPool(pOp, pOp.kernel_shape, pOp.strides, pOp.pads))
    return;
  OperatorRecord r = newRecord();
  if (emitPool(*m_Context, r, in0(pOp), out0(pOp), poolPair(pOp.kernel_shape, 1),
               poolQuad(pOp.pads), poolPair(pOp.strides, 1), 1, pOp.getNumOfOutputs() > 1))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
