//===- LayoutEmitters.cpp - T4 re-layout steps, pad and unpad pieces ------===//
//
// The emitters of the re-layout steps: each cuts a tensor into the blocks
// one layout-conversion task takes (per image, per channel group, per run
// of pixels), creates a task per block, programs it and appends it. A step
// the NPU cannot take answers false with the reason logged; the caller then
// leaves the operator to the CPU. The pad and unpad emitters cut a tensor
// into the copy pieces of the pad set-ups.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/GroupTranspose.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qelv {
namespace t4 {

namespace {

/// Words of one atom and pixels of one word-chunk task (8188 rounded down
/// to whole runs of 8).
int32_t wordRun(const QELVTargetContext& pContext) { return pContext.tileWidth() / 8 * 8; }

TaskPtr appendTask(QELVOperator& pRecord, const QELVTargetContext& pContext) {
  TaskPtr task = pContext.createRegisterTask();
  pRecord.regTasks.push_back(task);
  return task;
}

/// A step's cut, on the shape the step gives (a bare step: the tensor's own).
LayoutGeometry stepGeometry(const QELVTargetContext& pContext, const QELVTensor& pTensor,
                            const TransposeStep& pStep, bool pInputSide) {
  return layoutGeometry(pContext, pTensor,
                        pStep.mode ? (pInputSide ? pStep.inShape : pStep.outShape)
                                   : std::vector<int64_t>());
}

/// False, with the reason logged, when pValue exceeds the step's limit.
bool withinLimit(const char* pWho, const char* pWhat, int32_t pValue, const char* pLimitName,
                 int32_t pLimit) {
  if (pValue <= pLimit)
    return true;
  QELV_LOG_E("%s: %s(%d) > %s(%d)", pWho, pWhat, pValue, pLimitName, pLimit);
  return false;
}

} // namespace

LayoutGeometry layoutGeometry(const QELVTargetContext& pContext, const QELVTensor& pTensor,
                              const std::vector<int64_t>& pShape) {
  LayoutGeometry g;
  if (pShape.size() == 4) {
    g.n = static_cast<int32_t>(pShape[0]);
    g.c = static_cast<int32_t>(pShape[1]);
    g.h = static_cast<int32_t>(pShape[2]);
    g.w = static_cast<int32_t>(pShape[3]);
  } else {
    auto dim = [&](size_t i) { return i < pTensor.dims.size() ? pTensor.dims[i] : 1; };
    g.n = dim(0);
    g.h = dim(2);
    g.w = dim(3);
    g.c = pTensor.preLayoutDims.size() == 5 ? pTensor.preLayoutDims[2]
                                            : (pTensor.preLayoutDims.size() > 1
                                                   ? pTensor.preLayoutDims[1]
                                                   : dim(1));
  }
  g.bytes = std::max<int32_t>(1, getDtypeBytes(pTensor.elemType));
  g.c2 = pContext.atom_bits / 8 / g.bytes;
  g.ca = alignUp(g.c, g.c2);
  g.groups = g.ca / g.c2;
  g.plane = g.h * g.w;
  g.surface = surfaceOf(pContext, g.plane);
  return g;
}

//===----------------------------------------------------------------------===//
// C1HWC2 <-> HWC, WHC
//===----------------------------------------------------------------------===//

bool emitUnpackRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                        const QELVTensor& pInput, const QELVTensor& pOutput,
                        const TransposeStep& pStep) {
  const LayoutGeometry g = stepGeometry(pContext, pInput, pStep, true);
  const int32_t words = g.bytes * g.ca / 4; // "equiv_channels"
  if (!withinLimit("emitUnpackRegtasks", "equiv_channels", words, "limitations",
                   pContext.tileChannels()) ||
      !withinLimit("emitUnpackRegtasks", "align_surf", g.surface, "notch_limit",
                   pContext.rowGapLimit()))
    return false;
  const int32_t run = wordRun(pContext);
  for (int32_t n = 0; n < g.n; ++n) {
    const int64_t src = static_cast<int64_t>(n) * g.ca * g.surface * g.bytes;
    const int64_t dst = static_cast<int64_t>(n) * g.plane * words * 4;
    for (int32_t p = 0; p < g.plane;) {
      int32_t count = std::min(g.plane - p, run);
      if (count >= 8)
        count = count / 8 * 8;
      setupUnpackChunkTask(pContext, appendTask(pRecord, pContext), pInput, pOutput, pStep, count,
                           words, g.surface, static_cast<uint32_t>(src + 16 * p),
                           static_cast<uint32_t>(dst + 4 * static_cast<int64_t>(words) * p));
      p += count;
    }
  }
  return true;
}

bool emitUnpackTransposedRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                                  const QELVTensor& pInput, const QELVTensor& pOutput,
                                  const TransposeStep& pStep) {
  const LayoutGeometry g = stepGeometry(pContext, pInput, pStep, true);
  if (g.plane % 8 != 0) {
    QELV_LOG_E("Unpack_T: not support width*height %% 8 !=0");
    return false;
  }
  const int32_t words = g.bytes * g.ca / 4;
  if (!withinLimit("Unpack_T", "equiv_channels", words, "limitations", pContext.tileChannels()))
    return false;
  // The plane is a whole number of runs of 8, so both layouts hold an image
  // in the same bytes.
  for (int32_t n = 0; n < g.n; ++n) {
    const uint32_t base = static_cast<uint32_t>(static_cast<int64_t>(n) * g.ca * g.surface * g.bytes);
    setupUnpackTransposedTask(pContext, appendTask(pRecord, pContext), pInput, pOutput, pStep, g.h,
                              g.w, words, base, base);
  }
  return true;
}

bool emitPackRegtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                      const QELVTensor& pInput, const QELVTensor& pOutput,
                      const TransposeStep& pStep) {
  // The geometry is the packed destination's.
  const LayoutGeometry g = stepGeometry(pContext, pOutput, pStep, false);
  const int32_t words = g.bytes * g.ca / 4;
  if (!withinLimit("emitPackRegtasks", "equiv_channels", words, "notch_limit",
                   pContext.rowGapLimit()) ||
      !withinLimit("emitPackRegtasks", "align_surf", g.surface, "notch_limit",
                   pContext.rowGapLimit()))
    return false;
  const int32_t run = pContext.tileWidth();
  for (int32_t n = 0; n < g.n; ++n) {
    const int64_t src = static_cast<int64_t>(n) * g.plane * words * 4;
    const int64_t dst = static_cast<int64_t>(n) * g.ca * g.surface * g.bytes;
    for (int32_t p = 0; p < g.plane; p += run)
      setupPackChunkTask(pContext, appendTask(pRecord, pContext), pInput, pOutput, words, p,
                         std::min(run, g.plane - p), g.surface,
                         static_cast<uint32_t>(src + 4 * static_cast<int64_t>(words) * p),
                         static_cast<uint32_t>(dst + 16 * static_cast<int64_t>(p)));
  }
  return true;
}

//===----------------------------------------------------------------------===//
// C1HWC2 <-> CHW
//===----------------------------------------------------------------------===//

namespace {

/// The lane tasks move 8-bit (lane 1) or 16-bit elements.
bool laneFits(const LayoutGeometry& pGeometry, uint8_t pLane, const char* pWho) {
  if (pGeometry.bytes != (pLane ? 1 : 2)) {
    QELV_LOG_I("%s: %d-byte elements have no lane form", pWho, pGeometry.bytes);
    return false;
  }
  return true;
}

} // namespace

bool emitC1HWC2_CHW_regtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                             const QELVTensor& pInput, const QELVTensor& pOutput,
                             const TransposeStep& pStep, uint8_t pLane) {
  const LayoutGeometry g = stepGeometry(pContext, pInput, pStep, true);
  if (!laneFits(g, pLane, "emitC1HWC2_CHW_regtasks"))
    return false;
  // A task a channel group: its positions must be one task's.
  const std::string why = groupTransposeRefusal(int64_t(g.w) * g.h, pLane != 0, 16);
  if (!why.empty() && g.n > 0 && g.groups > 0) {
    QELV_LOG_E("emitC1HWC2_CHW_regtasks: %s", why.c_str());
    return false;
  }
  const int64_t group = static_cast<int64_t>(g.surface) * 16;
  for (int32_t n = 0; n < g.n; ++n)
    for (int32_t j = 0; j < g.groups; ++j) {
      const uint32_t offset = static_cast<uint32_t>(n * g.groups * group + j * group);
      TaskPtr task = appendTask(pRecord, pContext);
      setDataMoveDefaults(pContext, task);
      setupC1hwc2ToChwTask(pContext, task, pInput, pOutput, g.w, g.h, offset, offset, pLane);
    }
  return true;
}

bool emitCHW_C1HWC2_regtasks(QELVOperator& pRecord, const QELVTargetContext& pContext,
                             const QELVTensor& pInput, const QELVTensor& pOutput,
                             const TransposeStep& pStep, uint8_t pLane) {
  // The geometry is the packed destination's; the CHW source holds its
  // channel planes at the same surface stride.
  const LayoutGeometry g = stepGeometry(pContext, pOutput, pStep, false);
  if (!laneFits(g, pLane, "emitCHW_C1HWC2_regtasks"))
    return false;
  const int32_t lanes = g.c2;
  if (g.surface % lanes != 0) {
    QELV_LOG_E("emitCHW_C1HWC2_regtasks: not aligned");
    return false;
  }
  if (g.surface > 65535) {
    QELV_LOG_E("emitCHW_C1HWC2_regtasks: surf_len overflow!");
    return false;
  }
  const int32_t strips = g.surface / lanes;
  const int32_t channelBlock = pContext.tileChannels();
  const int32_t run = pContext.tileChannels() / lanes * lanes;
  for (int32_t n = 0; n < g.n; ++n) {
    const int64_t base = static_cast<int64_t>(n) * g.ca * g.surface * g.bytes;
    if (g.groups >= strips) {
      // One task per strip of C2 pixels through all channels.
      for (int32_t k = 0; k < strips; ++k)
        for (int32_t c = 0; c < g.ca; c += channelBlock) {
          const int64_t block = static_cast<int64_t>(c) * g.surface * g.bytes;
          TaskPtr task = appendTask(pRecord, pContext);
          setInt8DataMoveDefaults(pContext, task);
          setupChwToC1hwc2StripTask(
              pContext, task, pInput, pOutput, g.surface, std::min(channelBlock, g.ca - c),
              static_cast<uint32_t>(base + block + static_cast<int64_t>(k) * lanes * g.bytes),
              static_cast<uint32_t>(base + block + static_cast<int64_t>(k) * lanes * 16), pLane);
        }
      continue;
    }
    // One task per channel group and run of pixels.
    for (int32_t j = 0; j < g.groups; ++j) {
      const int64_t group = base + static_cast<int64_t>(j) * g.surface * 16;
      for (int32_t p = 0; p < g.surface; p += run) {
        TaskPtr task = appendTask(pRecord, pContext);
        setInt8DataMoveDefaults(pContext, task);
        setupChwToC1hwc2ChunkTask(pContext, task, pInput, pOutput, g.surface,
                                  std::min(run, g.surface - p),
                                  static_cast<uint32_t>(group + static_cast<int64_t>(p) * g.bytes),
                                  static_cast<uint32_t>(group + static_cast<int64_t>(p) * 16),
                                  pLane);
      }
    }
  }
  return true;
}

//===----------------------------------------------------------------------===//
// Pad and unpad pieces
//===----------------------------------------------------------------------===//

namespace {

/// The piece origins of a tensor: every image, rows, columns and channels
/// in steps of the task limits.
template <typename Body>
bool forEachPiece(const QELVTargetContext& pContext, const onnc::Tensor& pTensor, int32_t pC2,
                  Body pBody) {
  const std::array<int32_t, 4> d = dims4(pTensor);
  const int32_t ca = alignUp(d[1], pC2);
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t h = 0; h < d[2]; h += pContext.tileHeight())
      for (int32_t w = 0; w < d[3]; w += pContext.tileWidth())
        for (int32_t c = 0; c < ca; c += pContext.tileChannels())
          if (!pBody(n, h, w, c))
            return false;
  return true;
}

} // namespace

void relayoutConstTensor(QELVOperator& pRecord, const QELVTargetContext& pContext,
                         const onnc::Tensor& pSrc, const onnc::Tensor& pDst,
                         const std::vector<int64_t>& pPads) {
  const int32_t c2 = channelAtom(pContext, onnc::getElementSize(pSrc.kind()));
  forEachPiece(pContext, pSrc, c2, [&](int32_t n, int32_t h, int32_t w, int32_t c) {
    TaskPtr task = pContext.createRegisterTask();
    setMoveStageDefaults(pContext, task, static_cast<int>(pSrc.kind()));
    setupPadCopyPiece(pContext, task, pSrc, pDst, n, h, w, c, pPads);
    pRecord.regTasks.push_back(task);
    return true;
  });
}

bool emitUnpadPieces(QELVOperator& pRecord, const QELVTargetContext& pContext,
                     const onnc::Tensor& pSrc, const onnc::Tensor& pDst,
                     const std::vector<int64_t>& pUnpads) {
  const int32_t c2 = channelAtom(pContext, onnc::getElementSize(pSrc.kind()));
  const size_t first = pRecord.regTasks.size();
  const bool ok = forEachPiece(pContext, pDst, c2, [&](int32_t n, int32_t h, int32_t w, int32_t c) {
    TaskPtr task = pContext.createRegisterTask();
    setMoveStageDefaults(pContext, task, static_cast<int>(pSrc.kind()));
    if (!setupUnpadCopyPiece(pContext, task, pSrc, pDst, n, h, w, c, pUnpads))
      return false;
    pRecord.regTasks.push_back(task);
    return true;
  });
  if (!ok)
    pRecord.regTasks.resize(first);
  return ok;
}

//===----------------------------------------------------------------------===//
// After-processing unpack
//===----------------------------------------------------------------------===//

bool emitAfterProcUnpack(QELVOperator& pRecord, const QELVTargetContext& pContext,
                         const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  // The result leaves the NPU in HWC: one unpack of the C1HWC2 input into
  // the output's buffer (the unpack moves words, whatever the elements).
  std::shared_ptr<QELVTensor> in = toQelvTensor(pInput);
  std::shared_ptr<QELVTensor> out = toQelvTensor(pOutput);
  return emitUnpackRegtasks(pRecord, pContext, *in, *out, TransposeStep());
}

} // namespace t4
} // namespace qelv
