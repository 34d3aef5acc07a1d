//===- AddMul.cpp - Add, Mul, Max and Min on the Lite pipe -----------------===//
//
// One task per region of the output. The operand that has the output's
// extent is streamed first (for Add, Max and Min: the larger one); a
// constant is the second operand, prepared for the streamed operand's
// element kind and scale. A channel-by-pixel product (float16 only) runs in chunks of up to
// 8 pixels of every channel.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteArith.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace lite {

// Turns two-input arithmetic into register tasks and appends them to the operator's record. The
// region emitters and the tiled walkers meet in one routine that chooses the streamed operand,
// prepares the other one, programs the operation and its region, and then joins a fused
// activation. The channel-by-pixel product takes a separate path that writes its own cube and
// address fields. A task enters the record only once it is fully programmed, but a false result
// from a walker can leave the tasks of earlier tiles there, so the record must then not be used.
bool isStreamKind(int pKind) {
  return pKind == onnc::Value::kInt8 || pKind == onnc::Value::kInt16 || pKind == onnc::Value::kFloat16;
}

namespace {

// Looks at the first scale only; a tensor without scales yields 0.
float firstScale(const onnc::Tensor& pT) { return pT.scale.empty() ? 0.0f : pT.scale[0]; }

// A Region keeps its channel, row and column starts at 1 to 3 and the matching extents at 5 to 7.
// A negative start is taken as 0, while the extents are passed on as they are.
ActivationRegion activationRegion(int32_t pBatch, const Region& pRegion) {
  ActivationRegion r;
  r.batch = pBatch;
  r.rows = pRegion[6];
  r.columns = pRegion[7];
  r.channels = pRegion[5];
  r.rowStart = std::max(pRegion[2], 0);
  r.columnStart = std::max(pRegion[3], 0);
  r.channelStart = std::max(pRegion[1], 0);
  return r;
}

// Selects both the operand preparation and the configurator call in emitArith; kMax and kMin share
// one preparation.
enum class Arith { kAdd, kMul, kMax, kMin };

/// One task of an Add or a Mul over one region.
bool emitArith(Arith pKind, QELVTargetContext& pContext, const OperatorRecord& pRecord,
               const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct, int32_t pBatch,
               bool pFold, Region pRegion, bool pInputsReady) {
  onnc::Tensor& a = inputTensor(pOp, 0);
  onnc::Tensor& b = inputTensor(pOp, 1);
  onnc::Tensor& y = outputTensor(pOp);
  const bool mul = pKind == Arith::kMul;
  TaskPtr task = pContext.createRegisterTask();
  // The configurator gets raw pointers into these copies, so c has to live until the task is
  // finished.
  StageCopies c(pContext, a, b, y, pFold, pRegion);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  // The main type and scale describe the streamed operand. A product ignores the scale, and the
  // default case serves both Max and Min.
  auto prepare = [&](onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMain, bool pF, float pScale) {
    switch (pKind) {
    case Arith::kAdd: return prepareAddOperand(pContext, pSrc, pDst, pMain, pF, pScale);
    case Arith::kMul: return prepareMulOperand(pContext, pSrc, pDst, pMain, pF);
    default: return prepareMaxOperand(pContext, pSrc, pDst, pMain, pF, pScale);
    }
  };
  const onnc::Tensor *first, *second, *out;
  bool ok;
  // The streamed first operand spans the output; a commutative operation
  // streams the larger operand first.
  const bool aLeads = !isConstTensor(a) && (mul ? elementCount(a) == elementCount(y)
                                                : elementCount(a) >= elementCount(b));
  // For a of 16 elements against b and y of 1024, a does not lead in any of the four operations,
  // and b is streamed if it is not a constant. With equal counts a leads.
  if (aLeads) {
    ok = prepare(b, *c.b, a.kind(), pFold, firstScale(a));
    first = c.a.get(), second = c.b.get(), out = c.y.get();
  } else if (!isConstTensor(b)) {
    ok = prepare(a, *c.a, b.kind(), pFold, firstScale(b));
    first = c.b.get(), second = c.a.get(), out = c.y.get();
  } else {
    // Reached when b is a constant and a is either a constant too or too small to lead. Both
    // operands are prepared for a's kind, without folding and with a scale of 0. The second
    // preparation runs even if the first one failed; the results are combined afterwards.
    const bool okA = prepare(a, *c.a, a.kind(), false, 0.0f);
    ok = prepare(b, *c.b, a.kind(), false, 0.0f) && okA;
    first = &a, second = &b, out = &y;
  }
  // Leaving here drops the task before the record has seen it.
  if (!ok)
    return false;
  int32_t status = 0;
  switch (pKind) {
  case Arith::kAdd: status = cfg.setAdd(first, second, out); break;
  case Arith::kMul: status = cfg.setMul(first, second, out); break;
  case Arith::kMax: status = cfg.setMax(first, second, out); break;
  case Arith::kMin: status = cfg.setMin(first, second, out); break;
  }
  if (status != 0)
    return false;
  // The region is applied after the operation has been accepted, and the activation then extends
  // the same task, so it needs the task in this state.
  cfg.setupEltwise(first, second, out, pInputsReady, pRegion, 1, 1, 1);
  // A fused activation the task cannot take would be lost: the whole
  // operator goes to the CPU instead.
  if (pAct && emitFusedActivation(pContext, pAct, task, activationRegion(pBatch, pRegion)) != 0) {
    QELV_LOG_W("%s: the fused %s cannot join the element-wise task; the operator runs on the CPU",
               qelv::quoted(pOp.getInstanceName()).c_str(), pAct->getTypeName().str().c_str());
    return false;
  }
  // Last step on purpose: a region refused at any point above adds nothing to the record.
  pRecord->regTasks.push_back(task);
  return true;
}

bool emitArithTiled(Arith pKind, QELVTargetContext& pContext, const OperatorRecord& pRecord,
                    const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct) {
  // Batches, folding and input availability are worked out once, so that all tiles of the operator
  // agree on them.
  const OperandPlan p(pContext, pOp);
  bool ok = true;
  // The callback cannot stop the walk, so after the first failure ok stays false and the remaining
  // tiles are passed over without emitting.
  forEachTile(pContext, p.batches, p.d, p.channels(), [&](int32_t pN, const Region& pRegion) {
    if (ok)
      ok = emitArith(pKind, pContext, pRecord, pOp, pAct, pN, p.fold, pRegion, p.available);
  });
  return ok;
}

} // namespace

//===----------------------------------------------------------------------===//
// Checks
//===----------------------------------------------------------------------===//

bool isStageArith(const onnc::ComputeOperator& pOp, bool pPixel) {
  // The counts are tested first because both inputs and the output are fetched right below.
  if (pOp.getNumOfInputs() != 2 || pOp.getNumOfOutputs() < 1 || !withinStage(pOp))
    return false;
  const onnc::Tensor& a = inputTensor(pOp, 0);
  const onnc::Tensor& b = inputTensor(pOp, 1);
  const onnc::Tensor& y = outputTensor(pOp);
  // The Lite pipe computes int8, int16 and float16 streams; constants of
  // any stage kind are prepared for them.
  if (!isStreamKind(y.kind()) || (!isConstTensor(a) && !isStreamKind(a.kind())) ||
      (!isConstTensor(b) && !isStreamKind(b.kind())))
    return false;
  // The broadcast shape decides last. A channel-by-pixel pair passes only if the caller can run it
  // in chunks (pPixel) and the first input is float16; a mode outside the four named here is
  // refused.
  const uint8_t mode = getBroadcastMode(&a, &b, &y, -1, false);
  if (mode == ChannelByPixel)
    return pPixel && a.kind() == onnc::Value::kFloat16;
  return mode == PerLayer || mode == PerChannel || mode == ElementWise;
}

namespace {

// Tests the kind of input 0 only, and asks for the broadcast mode just when that kind is float16.
bool isFp16ChannelByPixel(const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() != 2 || pOp.getNumOfOutputs() < 1)
    return false;
  const onnc::Tensor& a = inputTensor(pOp, 0);
  return a.kind() == onnc::Value::kFloat16 &&
         getBroadcastMode(&a, &inputTensor(pOp, 1), &outputTensor(pOp), -1, false) == ChannelByPixel;
}

} // namespace

// The operator's type is not checked here or in the Sub variant: both rest on the same shape and
// kind test, so the caller must pass the right operator.
bool isFp16ChannelByPixelMul(const onnc::ComputeOperator& pMul) { return isFp16ChannelByPixel(pMul); }

bool isFp16ChannelByPixelSub(const onnc::ComputeOperator& pSub) { return isFp16ChannelByPixel(pSub); }

//===----------------------------------------------------------------------===//
// Constant operands
//===----------------------------------------------------------------------===//

bool prepareAddOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale) {
  // Only a float constant needs conversion and can fail. A streamed operand or a constant of
  // another kind is just carried over to pDst, which always succeeds.
  if (isFloatConstant(pSrc))
    return prepareAddConstant(pContext, pSrc, pDst, pMainType, pFold, pMainScale);
  finishOperandCopy(pSrc, pDst);
  return true;
}

// Takes no main scale: in a product the scales of the two operands multiply, so the constant need
// not share the streamed operand's scale.
bool prepareMulOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold) {
  if (isFloatConstant(pSrc))
    return prepareMulConstant(pContext, pSrc, pDst, pMainType, pFold, true);
  finishOperandCopy(pSrc, pDst);
  return true;
}

// The main scale matters because stored integers compare correctly only on one scale: 10 at scale
// 0.1 is 1.0, but 10 at scale 0.2 is 2.0.
bool prepareMaxOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale) {
  if (isFloatConstant(pSrc))
    return prepareMaxConstant(pContext, pSrc, pDst, pMainType, pFold, pMainScale);
  finishOperandCopy(pSrc, pDst);
  return true;
}

bool prepareMinOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale) {
  // Min compares the same values as Max, so the constant takes the same form; only the
  // configurator call differs.
  return prepareMaxOperand(pContext, pSrc, pDst, pMainType, pFold, pMainScale);
}

//===----------------------------------------------------------------------===//
// Region emitters
//===----------------------------------------------------------------------===//

bool emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             const onnc::ComputeOperator* pAct, int32_t pBatch, bool pFold, Region pRegion, bool pInputsReady) {
  return emitArith(Arith::kAdd, pContext, pRecord, pOp, pAct, pBatch, pFold, pRegion, pInputsReady);
}

bool emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             const onnc::ComputeOperator* pAct, int32_t pBatch, bool pFold, Region pRegion, bool pInputsReady) {
  return emitArith(Arith::kMul, pContext, pRecord, pOp, pAct, pBatch, pFold, pRegion, pInputsReady);
}

// Here and in emitMin, pInputsReady comes before pRegion, the reverse of emitAdd and emitMul.
// Neither takes a fused activation.
bool emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, bool pFold, bool pInputsReady, Region pRegion) {
  return emitArith(Arith::kMax, pContext, pRecord, pOp, nullptr, pBatch, pFold, pRegion, pInputsReady);
}

bool emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, bool pFold, bool pInputsReady, Region pRegion) {
  return emitArith(Arith::kMin, pContext, pRecord, pOp, nullptr, pBatch, pFold, pRegion, pInputsReady);
}

bool emitMaxTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pMin) {
  return emitArithTiled(pMin ? Arith::kMin : Arith::kMax, pContext, pRecord, pOp, nullptr);
}

bool emitAddTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct) {
  return emitArithTiled(Arith::kAdd, pContext, pRecord, pOp, pAct);
}

bool emitMulTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct, bool pPixel) {
  if (!pPixel)
    return emitArithTiled(Arith::kMul, pContext, pRecord, pOp, pAct);
  // Chunks of up to 8 pixels, every batch item, the last chunk short (no
  // pixel beyond the plane is read or written).
  const std::array<int32_t, 4> d = ::qelv::dims4(outputTensor(pOp));
  // A plane of 20 pixels gives chunks starting at 0, 8 and 16 with 8, 8 and 4 pixels, repeated for
  // each batch item.
  const int32_t plane = d[2] * d[3];
  for (int32_t n = 0; n < d[0]; ++n)
    for (int32_t s = 0; s < plane; s += 8)
      if (!emitMulPixelChunk(pContext, pRecord, pOp, s, std::min(8, plane - s), plane, n))
        return false;
  return true;
}

bool emitAddWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp) {
  const onnc::Tensor& a = inputTensor(pOp, 0);
  // The batch count comes from input 0; a tensor without dimensions counts as one batch. Each
  // batch gets one task with a default Region and no folding.
  const int64_t batches = a.dims.empty() ? 1 : a.dims[0];
  for (int64_t n = 0; n < batches; ++n)
    if (!emitAdd(pContext, pRecord, pOp, nullptr, static_cast<int32_t>(n), false, Region{}, false))
      return false;
  return true;
}

bool emitMulWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  int32_t pChannelChunk) {
  // A positive pChannelChunk overrides the context's tile limit. With 100 channels and a chunk of
  // 32 the starts are 0, 32, 64 and 96, the last taking 4 channels. The regions cover batch 0 and
  // a single row and column, so this suits operands of that shape.
  const int32_t chunk = pChannelChunk > 0 ? pChannelChunk : pContext.tileChannels();
  const int32_t channels = ::qelv::dims4(inputTensor(pOp, 0))[1];
  for (int32_t c = 0; c < channels; c += chunk) {
    Region r;
    makeRegion4d(r, 0, c, 0, 0, 1, std::min(chunk, channels - c), 1, 1);
    if (!emitMul(pContext, pRecord, pOp, nullptr, 0, false, r, false))
      return false;
  }
  return true;
}

bool emitMulPixelChunk(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ComputeOperator& pOp, int32_t pStart, int32_t pCount, int32_t pPlaneSize,
                       int32_t pBatch) {
  onnc::Tensor& a = inputTensor(pOp, 0);
  onnc::Tensor& b = inputTensor(pOp, 1);
  onnc::Tensor& y = outputTensor(pOp);
  TaskPtr task = pContext.createRegisterTask();
  // The fields set below use the clones' names, so the clones are held until the end of the
  // function.
  std::shared_ptr<onnc::Tensor> ca = cloneTensorShared(a), cb = cloneTensorShared(b), cy = cloneTensorShared(y);
  EltwiseConfigurator cfg(pContext, task, pBatch);
  const onnc::Tensor *first, *second;
  bool ok;
  // Stricter than emitArith: the streamed operand, whichever it is, must be non-constant and match
  // the output's element count, otherwise no task is made.
  if (!isConstTensor(a) && elementCount(a) == elementCount(y)) {
    ok = prepareMulOperand(pContext, b, *cb, a.kind(), false);
    first = ca.get(), second = cb.get();
  } else if (!isConstTensor(b) && elementCount(b) == elementCount(y)) {
    ok = prepareMulOperand(pContext, a, *ca, b.kind(), false);
    first = cb.get(), second = ca.get();
  } else {
    return false;
  }
  if (!ok || cfg.setMul(first, second, cy.get()) != 0)
    return false;
  // Takes the place of setupEltwise on this path: the cube sizes, gaps and addresses of the chunk
  // come from here.
  setPixelChunkFields(pContext, *task, *first, *second, y, pStart, pCount, pPlaneSize, pBatch);
  pRecord->regTasks.push_back(task);
  return true;
}

void setPixelChunkFields(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pFull,
                         const onnc::Tensor& pPixels, const onnc::Tensor& pOutput, int32_t pStart, int32_t pCount,
                         int32_t pPlaneSize, int32_t pBatch) {
  // e is the element size in bytes and c2 the number of channels stored together per pixel, both
  // taken from the output and applied to the two operands as well.
  const int32_t e = precisionOf(pContext, &pOutput).bytes;
  const int32_t c2 = channelAtom(pContext, e);
  const int32_t plane = pPlaneSize >= 2 ? alignUp(pPlaneSize, pContext.surface_align) : pPlaneSize;
  // Batch item n of the full operand starts n channel groups x plane
  // further on; the per-pixel operand has a plane per batch item or one
  // plane for all.
  const int32_t groups = ceilDiv(::qelv::dims4(pOutput)[1], c2);
  // With a start of 8, batch 1, 2 groups, a plane of 30 aligned to 32, e = 2 and c2 = 8, the
  // offset is (8 + 64) * 16 = 1152 bytes.
  const uint32_t offset1 = static_cast<uint32_t>((pStart + pBatch * groups * plane) * e * c2);
  const bool ownPlanes = pPixels.dims.size() == 4 && pPixels.dims[0] > 1;
  // The per-pixel operand holds one element per pixel and its planes are not padded, so neither c2
  // nor the aligned plane enters: the same chunk starts at (8 + 30) * 2 = 76 bytes, or at 16 if
  // one plane serves all batches.
  const uint32_t offset2 = static_cast<uint32_t>((pStart + (ownPlanes ? pBatch * pPlaneSize : 0)) * e);
  QELVRegisterTask& t = pTask;
  // The chunk is laid out as a single row of pCount pixels, wherever it falls in the real rows.
  // Sizes are stored less one, so pCount must be at least 1 and a height of 0 means one row.
  t.setReg500CBits0_13(static_cast<uint32_t>(pCount - 1));
  t.setReg5010Bits0_13(0);
  t.setReg4030Bits0_13(static_cast<uint32_t>(pCount - 1));
  t.setReg4034Bits0_13(0);
  t.setReg4034Bits25_7(static_cast<uint32_t>(pCount - 1));
  // After the chunk's last pixel, the same chunk in the next channel group lies this many pixels
  // further on: 32 - 8 = 24 in the example above.
  t.setReg5048Bits19_13(static_cast<uint32_t>(plane - pCount));
  t.setReg504CBits3_29(static_cast<uint32_t>(plane - pCount));
  t.setReg5018TensorAddress(pFull.getName(), offset1, 0, 0, 0);
  t.setReg5038TensorAddress(pPixels.getName(), offset2, 0, 0, 0);
  // The output has the full operand's layout and therefore shares its offset.
  t.setReg4020TensorAddress(pOutput.getName(), offset1, 0, 0, 0);
}

} // namespace lite
} // namespace qelv
