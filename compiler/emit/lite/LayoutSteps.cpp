//===- LayoutSteps.cpp - Lite layout steps of transpose plans ---------------===//
//
// The layout moves a transpose plan may chain besides the plain copy and the
// unpack into pixels (ModelEnds.cpp):
// - "C1HWC2_T_WHC": the channel groups of every pixel regrouped in one task
//   per batch item of 32-bit lanes (eight lines a group);
// - "HWC_T_C1HWC2": pixel-major data packed into channel groups, at most
//   eight channel atoms a task;
// - "TP_Pad" / "TP_Unpad": the tensor copied into (out of) a larger plane,
//   tile by tile, as the pad copy does.
// The tasks are data moves of the post-processing stage whose line-grouping
// fields (0x4050) and regroup flag (0x400C bit 30) move several lines at
// once; a step's stride overrides replace the strides the set-up wrote.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace lite {

namespace {

/// N, C, H, W a step reads: its input shape when it has a mode, else the
/// tensor's own.
std::array<int64_t, 4> stepShape(const onnc::Tensor& pTensor, const TransposeStep& pStep) {
  return pStep.mode != 0 ? pStep.inShape : dims4(pTensor);
}

int32_t int32Of(int64_t pValue) { return static_cast<int32_t>(pValue); }

/// What a regrouping step reads: N, C, H, W, the element precision and the
/// plane of one channel group (the width rounded up to the tensor's width
/// alignment, times the height, rounded up to its plane alignment).
struct StepGeometry {
  int64_t n, c, h, w, plane;
  QELVPrecisionInfo precision;
};

StepGeometry stepGeometry(const QELVTargetContext& pContext, const onnc::Tensor& pSource,
                          const TransposeStep& pStep) {
  const std::array<int64_t, 4> d = stepShape(pSource, pStep);
  StepGeometry g;
  g.n = d[0], g.c = d[1], g.h = d[2], g.w = d[3];
  g.precision = pContext.getPrecisionInfo(pSource.kind());
  g.plane = alignUp(alignUp(g.w, std::max(1, pSource.layoutCountB)) * g.h,
                    std::max(1, pSource.layoutCountA));
  return g;
}

/// The regrouping move of a layout step: the reader's cube (width 0, pRows
/// rows, pLanes lanes) with its surface and line jumps, the same cube for
/// the writer, pGroup - 1 lines grouped, the writer's position, line and
/// row strides, and both addresses.
void setupRegroupMove(QELVRegisterTask& pTask, int32_t pRows, int32_t pLanes, int32_t pSurfaceJump,
                      int32_t pLineJump, int32_t pGroup, int32_t pPosition, int32_t pLine,
                      int32_t pRowGap, const std::string& pSource, const std::string& pDestination,
                      int32_t pSourceOffset, int32_t pDestinationOffset) {
  pTask.setReg5010Bits0_13(static_cast<uint32_t>(pRows - 1));
  pTask.setReg500CBits0_13(0);
  pTask.setReg5014Bits0_13(static_cast<uint32_t>(pLanes - 1));
  pTask.setReg504CBits3_29(static_cast<uint32_t>(pSurfaceJump));
  pTask.setReg5048Bits19_13(static_cast<uint32_t>(pLineJump));
  pTask.setReg4034Bits0_13(pTask.getReg5010Bits0_13());
  pTask.setReg4030Bits0_13(pTask.getReg500CBits0_13());
  pTask.setReg403CBits0_13(pTask.getReg5014Bits0_13());
  pTask.setReg403CBits16_13(pTask.getReg5014Bits0_13());
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(pPosition));
  pTask.setReg4050Bits2_3(static_cast<uint32_t>(pGroup - 1));
  pTask.setReg4050Bits5_3(static_cast<uint32_t>(pGroup - 1));
  pTask.setReg4050Bits8_3(static_cast<uint32_t>(pGroup - 1));
  pTask.setReg40C0Bits3_29(static_cast<uint32_t>(pLine));
  pTask.setReg4038Bits0_13(static_cast<uint32_t>(pRowGap));
  pTask.setReg4038Bits16_13(static_cast<uint32_t>(pRowGap));
  pTask.setReg5018TensorAddress(pSource, static_cast<uint32_t>(pSourceOffset));
  pTask.setReg4020TensorAddress(pDestination, static_cast<uint32_t>(pDestinationOffset));
}

} // namespace

void applyStrideOverrides(QELVRegisterTask& pTask, const std::array<int32_t, 5>& pOverrides) {
  auto set = [](int32_t pValue) { return pValue != INT32_MIN; };
  if (set(pOverrides[1]))
    pTask.setReg5048Bits19_13(static_cast<uint32_t>(pOverrides[1]));
  if (set(pOverrides[0]))
    pTask.setReg504CBits3_29(static_cast<uint32_t>(pOverrides[0]));
  if (set(pOverrides[3]))
    pTask.setReg4024Bits3_29(static_cast<uint32_t>(pOverrides[3]));
  if (set(pOverrides[2])) {
    pTask.setReg4038Bits0_13(static_cast<uint32_t>(pOverrides[2]));
    pTask.setReg4038Bits16_13(static_cast<uint32_t>(pOverrides[2]));
  }
  if (set(pOverrides[4]))
    pTask.setReg40C0Bits3_29(static_cast<uint32_t>(pOverrides[4]));
}

void setupTransposeStepTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                            const std::string& pSource, const std::string& pDestination,
                            const TransposeStep& pStep, int32_t pA, int32_t pB, int32_t pC,
                            int32_t pSourceOffset, int32_t pDestinationOffset) {
  // 32-bit lanes grouped by the atom (Lite counts 4-byte elements by 16 bits).
  const int32_t g = pContext.target_type == 0 ? pContext.atom_bits / 16 : pContext.atom_bits / 8 / 4;
  const int32_t q = pC / g;
  const int32_t plane = alignedPlane(pContext, pA, pB);
  setDataMoveDefaults(pContext, pTask);
  pTask.setReg400CBits30_1(1);
  setupRegroupMove(pTask, pA * q, g * pB, plane + (1 - plane) * pB - pA * pB, pB - 1, 8, q, 8 * q,
                   7 * q, pSource, pDestination, pSourceOffset, pDestinationOffset);
  if (pStep.flag)
    applyStrideOverrides(pTask, pStep.params);
}

void setupLineMoveTaskVariant(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                              const std::string& pSource, const std::string& pDestination,
                              int32_t pA, const std::array<int32_t, 4>& pLines) {
  const int32_t g = pContext.atom_bits / 8 / 2; // int16 lanes of one atom
  const int32_t atoms = pA / g;
  const int32_t c = pLines[0], d = pLines[1];
  setDataMoveDefaults(pContext, pTask);
  setupRegroupMove(pTask, c, g * atoms, (1 - c) * atoms, atoms - 1, 1, d, d, 0, pSource, pDestination,
                   pLines[2], pLines[3]);
}

bool emitUnpackTransposedRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                                  const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                                  const TransposeStep& pStep) {
  const StepGeometry s = stepGeometry(pContext, pSource, pStep);
  const int64_t n = s.n, c = s.c, h = s.h, w = s.w;
  const QELVPrecisionInfo& p = s.precision;
  // One pixel's channels in 32-bit lanes, grouped by the atom.
  const int64_t lanes = p.bytes * c / 4;
  if ((h * w) % 8 != 0)
    fatal(1, "Unpack_T: not support width*height %% 8 !=0");
  const int32_t group = pContext.target_type == 0 ? pContext.atom_bits / 16 : pContext.atom_bits / 8 / 4;
  if (lanes == 0 || (p.bytes * c) % 4 != 0 || lanes % group != 0) {
    // The lanes of a pixel would not cover its channels.
    QELV_LOG_W("C1HWC2_T_WHC: %lld channels of %d bytes are no whole lane group",
               static_cast<long long>(c), p.bytes);
    return false;
  }
  const int64_t stride = s.plane * lanes * 4;
  for (int64_t i = 0; i < n; ++i) {
    TaskPtr task = pContext.createRegisterTask();
    const TransposeStep step = pStep;
    setupTransposeStepTask(pContext, *task, pSource.getName(), pDestination.getName(), step,
                           int32Of(h), int32Of(w), int32Of(lanes), int32Of(i * stride),
                           int32Of(i * stride));
    pRecord->regTasks.push_back(task);
  }
  return true;
}

bool emitPackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                      const TransposeStep& pStep) {
  const StepGeometry s = stepGeometry(pContext, pSource, pStep);
  const int64_t n = s.n, c = s.c, h = s.h, w = s.w;
  const QELVPrecisionInfo& p = s.precision;
  const int32_t laneAtom = pContext.atom_bits / 16; // 16-bit lanes of one atom
  // The plane of one channel group in 16-bit lanes.
  const int64_t lanes = laneAtom * s.plane;
  if (lanes > pContext.tileChannels())
    fatal(1, "emitUnpackRegtasks: equiv_channels(%d) > limitations(%d)", int32Of(lanes),
          pContext.tileChannels());
  if (n <= 0)
    return true;
  const int32_t c2 = addressGroup(pContext, p);
  // The channel atoms of one pixel.
  const int64_t atoms = (p.bytes * alignUp(c, c2) / 2) / laneAtom;
  const int64_t stride = atoms * lanes * 2;
  // A task groups at most eight lines (the 3-bit grouping fields).
  const int64_t most = std::min<int64_t>(8, pContext.tileWidth());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t base = i * stride;
    for (int64_t t = 0; t < atoms;) {
      const int64_t u = std::min(most, atoms - t);
      TaskPtr task = pContext.createRegisterTask();
      setupLineMoveTask(pContext, *task, pSource.getName(), pDestination.getName(), int32Of(u),
                        int32Of(lanes), int32Of(atoms), int32Of(lanes),
                        int32Of(base + t * c2 * p.bytes), int32Of(base + lanes * t * 2));
      pRecord->regTasks.push_back(task);
      t += u;
    }
  }
  return true;
}

void setupUnpadTile(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pSource,
                    const onnc::Tensor& pDestination, int32_t pBatch, int32_t pRow, int32_t pColumn,
                    int32_t pChannel, const std::array<int64_t, 8>& pUnpads) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.kind());
  const int32_t c2 = addressGroup(pContext, p);
  const int32_t lanes = pContext.atom_bits / 8 / ((p.bits + 7) / 8);
  const std::array<int64_t, 4> D = dims4(pDestination);
  const int64_t cal = alignUp(D[1], lanes);
  const int64_t H = D[2], W = D[3];
  const std::array<int64_t, 8>& u = pUnpads;
  if (u[0] != 0 || u[4] != 0 || u[1] % c2 != 0)
    fatal(1, "unsupported unpads!");
  const int64_t w = std::min<int64_t>(pContext.tileWidth(), W - pColumn);
  const int64_t h = std::min<int64_t>(pContext.tileHeight(), H - pRow);
  const int64_t c = std::min<int64_t>(pContext.tileChannels(), cal - pChannel);
  // The source is the destination less the amounts (negative amounts crop).
  const int64_t ws = W - u[3] - u[7];
  const int64_t ss = alignedPlane(pContext, H - u[2] - u[6], ws);
  const int64_t cs = cal - u[1] - u[5];
  const int64_t sd = alignedPlane(pContext, H, W);
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(w - 1));
  pTask.setReg4034Bits0_13(static_cast<uint32_t>(h - 1));
  pTask.setReg403CBits0_13(static_cast<uint32_t>(alignUp(c, lanes) - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(c - 1));
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
  pTask.setReg504CBits3_29(static_cast<uint32_t>(ss - (h - 1) * ws - w));
  pTask.setReg5048Bits19_13(static_cast<uint32_t>(W - w - u[3] - u[7]));
  pTask.setReg4038Bits0_13(static_cast<uint32_t>(W - w));
  pTask.setReg4038Bits16_13(static_cast<uint32_t>(W - w));
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(sd));
  pTask.setReg40C0Bits3_29((pTask.getReg4050Bits2_3() + 1) * pTask.getReg4024Bits3_29());
  const int64_t b = p.bytes;
  const int64_t src = b * (c2 * ((pRow - u[2]) * ws + (pColumn - u[3])) + (pChannel - u[1]) * ss) +
                      pBatch * cs * ss * b;
  const int64_t dst = b * (c2 * (pColumn + pRow * W) + pChannel * sd) + pBatch * cal * sd * b;
  pTask.setReg5018TensorAddress(pSource.getName(), static_cast<uint32_t>(src));
  pTask.setReg4020TensorAddress(pDestination.getName(), static_cast<uint32_t>(dst));
}

bool emitUnpadCopy(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pInput, const onnc::Tensor& pOutput,
                   const std::array<int64_t, 8>& pUnpads) {
  const size_t before = pRecord->regTasks.size();
  const std::array<int64_t, 4> out = dims4(pOutput);
  const int64_t n = dims4(pInput)[0];
  for (int64_t i = 0; i < n; ++i)
    for (int64_t h0 = 0; h0 < out[2]; h0 += pContext.tileHeight())
      for (int64_t w0 = 0; w0 < out[3]; w0 += pContext.tileWidth())
        for (int64_t c0 = 0; c0 < out[1]; c0 += pContext.tileChannels()) {
          TaskPtr task = beginCopyTask(pContext, pInput, pOutput, 0, 0, 0);
          if (!task) {
            pRecord->regTasks.resize(before);
            return false;
          }
          setupUnpadTile(pContext, *task, pInput, pOutput, int32Of(i), int32Of(h0), int32Of(w0),
                         int32Of(c0), pUnpads);
          finishCopyTask(pRecord, task);
        }
  return true;
}

} // namespace lite
} // namespace qelv
