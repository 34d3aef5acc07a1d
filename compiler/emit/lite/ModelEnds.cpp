//===- ModelEnds.cpp - Lite data conversion and model outputs ---------------===//
//
// - cxDataConvert: a tiled requantising copy between tensors of one element
//   type, otherwise a precision conversion per batch item and channel
//   chunk (lite::PrecisionConverter).
// - A result in the NPU layout (NC1HWC2) leaves the NPU unpacked into the
//   pixel-major layout HWC, eight pixels a task ("_AfterProcUnpack"), and
//   converted to float32 ("_AfterProcCast"): by the output operator (into
//   its host-layout second input) or by an after-processing operator (into
//   its own output, the float32 values behind the unpacked ones). The
//   conversion borrows the tasks of a data conversion over chunks of the
//   unpacked values and retargets them (qelv/emit/OutputCast.h).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/OutputCast.h>
#include <qelv/emit/lite/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pValue));
}

/// Lite casts a rest of at most half a tile width in one row, a longer one
/// in rows of 2048 values.
CastChunking castChunking(const QELVTargetContext& pContext) {
  CastChunking c;
  c.narrowLimit = pContext.tileWidth() / 2;
  c.wideWidth = 2048;
  return c;
}

/// The channel count of a tensor (dimension 2 in the recurrent layout).
int64_t channelsOf(const onnc::Tensor& pTensor) {
  const size_t axis = usesRnnLayout(pTensor) ? 2 : 1;
  return axis < pTensor.dims.size() ? pTensor.dims[axis] : 1;
}

/// The channel group of a tensor's element type.
int32_t groupOf(const QELVTargetContext& pContext, const onnc::Tensor& pTensor) {
  return addressGroup(pContext, pContext.getPrecisionInfo(pTensor.kind()));
}

} // namespace

bool isConvertible(onnc::Value::Type pKind) {
  return pKind == onnc::Value::kInt8 || pKind == onnc::Value::kInt16 ||
         pKind == onnc::Value::kFloat16 || pKind == onnc::Value::kFloat;
}

//===----------------------------------------------------------------------===//
// Data movement tasks of the layout steps
//===----------------------------------------------------------------------===//

void setDataMoveDefaults(QELVTargetContext& pContext, QELVRegisterTask& pTask) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(onnc::Value::kInt16);
  pTask.setReg4008Bits0_1(1);
  pTask.setReg5008Bits0_1(1);
  pTask.setReg400CBits0_1(1);
  pTask.setReg5044Bits0_1(1);
  pTask.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  pTask.setReg4010Bits26_3(static_cast<uint32_t>(p.prec_code));
  pTask.setReg4010Bits0_2(static_cast<uint32_t>(p.stage_code));
  pTask.setReg4010Bits29_3(static_cast<uint32_t>(p.prec_code));
  pTask.setReg5044Bits15_3(static_cast<uint32_t>(p.prec_code));
  pTask.setReg5044Bits5_2(static_cast<uint32_t>(p.stage_code));
}

void setupLineMoveTask(QELVTargetContext& pContext, QELVRegisterTask& pTask,
                       const std::string& pSource, const std::string& pDestination, int32_t pA,
                       int32_t pB, int32_t pC, int32_t pD, int32_t pSourceOffset,
                       int32_t pDestinationOffset) {
  const int32_t g = pContext.atom_bits / 8 / 2; // int16 lanes of one atom
  setDataMoveDefaults(pContext, pTask);
  pTask.setReg400CBits30_1(1);
  pTask.setReg5010Bits0_13(0);
  pTask.setReg500CBits0_13(static_cast<uint32_t>(pA - 1));
  pTask.setReg5014Bits0_13(static_cast<uint32_t>(pB - 1));
  pTask.setReg504CBits3_29(static_cast<uint32_t>(pC - pA));
  pTask.setReg4034Bits0_13(0);
  pTask.setReg4030Bits0_13(static_cast<uint32_t>(pA - 1));
  pTask.setReg403CBits0_13(static_cast<uint32_t>(pB - 1));
  pTask.setReg403CBits16_13(static_cast<uint32_t>(pB - 1));
  pTask.setReg4024Bits3_29(static_cast<uint32_t>(pD / g));
  pTask.setReg4050Bits2_3(static_cast<uint32_t>(pA - 1));
  pTask.setReg4050Bits5_3(static_cast<uint32_t>(pA - 1));
  pTask.setReg4050Bits8_3(static_cast<uint32_t>(pA - 1));
  pTask.setReg40C0Bits3_29(static_cast<uint32_t>(pA) * pTask.getReg4024Bits3_29());
  pTask.setReg5018TensorAddress(pSource, static_cast<uint32_t>(pSourceOffset));
  pTask.setReg4020TensorAddress(pDestination, static_cast<uint32_t>(pDestinationOffset));
}

void emitUnpackRegtasks(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                        const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                        const TransposeStep& pStep) {
  std::vector<int64_t> dims = pSource.dims;
  if (dims.size() < 2)
    fatal(1, "Meet invalid src tensor shape for unpack: src tensor origin dimention size = %d!",
          static_cast<int>(dims.size()));
  const size_t rank = dims.size();
  int64_t c = channelsOf(pSource);
  if (pStep.mode != 0) {
    dims.assign(pStep.inShape.begin(), pStep.inShape.end());
    c = dims[1];
  }
  const int64_t n = dims[0];
  const int64_t h = rank > 2 ? dims[2] : 1;
  const int64_t w = rank > 3 ? dims[3] : 1;
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.kind());
  const int32_t c2 = addressGroup(pContext, p);
  const int64_t pixels = h * w;
  const int32_t plane = alignedPlane(pContext, h, w);
  // One pixel's channels in 16-bit lanes.
  const int32_t lanes = static_cast<int32_t>(p.bytes * alignUp(c, c2) / 2);
  if (lanes > pContext.tileChannels())
    fatal(1, "emitUnpackRegtasks: equiv_channels(%d) > limitations(%d)", lanes,
          pContext.tileChannels());
  for (int64_t i = 0; i < n; ++i) {
    // The source items are planes of aligned size; the unpacked items
    // follow each other without a gap (the destination holds N x H x W
    // pixels).
    const int64_t source = i * lanes * plane * 2, destination = i * lanes * pixels * 2;
    for (int64_t e = 0; e < pixels; e += 8) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(8, pixels - e));
      TaskPtr task = pContext.createRegisterTask();
      setupLineMoveTask(pContext, *task, pSource.getName(), pDestination.getName(), k, lanes,
                        plane, lanes, static_cast<int32_t>(source + e * c2 * p.bytes),
                        static_cast<int32_t>(destination + e * lanes * 2));
      pRecord->regTasks.push_back(task);
    }
  }
}

void emitOutputUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                      const onnc::OutputOperator& pOp) {
  const size_t first = pRecord->regTasks.size();
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& s = tensorOf(pOp.getInput(1));
  // The rows of a recurrent chain's result are read as items of one pixel.
  if (const RecurrentRows rows = chainRows(pContext, x); rows.rows)
    emitUnpackRegtasks(pRecord, pContext, x, s,
                       TransposeStep(1, {rows.rows, rows.width, 1, 1}, {rows.rows, rows.width, 1, 1}));
  else
    emitUnpackRegtasks(pRecord, pContext, x, s);
  const_cast<onnc::OutputOperator&>(pOp).word0 = nameUnpackTasks(pRecord, first, x, s);
}

void emitAfterProcUnpack(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                         const onnc::cxAfterProc& pOp, const std::vector<int32_t>& pSizes) {
  const size_t first = pRecord->regTasks.size();
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  emitUnpackRegtasks(pRecord, pContext, x, y);
  auto& op = const_cast<onnc::cxAfterProc&>(pOp);
  op.params[kAfterProcUnpackCount] = nameUnpackTasks(pRecord, first, x, y);
  op.params[kAfterProcUnpackOffset] = 0;
  op.params[kAfterProcUnpackBytes] = pSizes.empty() ? 0 : pSizes[0];
}

//===----------------------------------------------------------------------===//
// Data conversion
//===----------------------------------------------------------------------===//

void emitDataConvert(const OperatorRecord& pRecord, QELVTargetContext& pContext,
                     const onnc::ComputeOperator& pOp) {
  onnc::Tensor& x = tensorOf(pOp.getInput(0));
  onnc::Tensor& y = tensorOf(pOp.getOutput(0));
  if (x.kind() == y.kind()) {
    // A requantising copy; its tasks cannot be refused (the pipe is free).
    emitTiledCopy(pContext, pRecord, x, y);
    return;
  }
  emitPrecisionChange(pContext, pRecord, x, tensorOf(pOp.getInput(pOp.getNumOfInputs() - 1)), y);
}

void emitPrecisionChange(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                         onnc::Tensor& pSource, onnc::Tensor& pNamed, onnc::Tensor& pDestination) {
  onnc::Tensor& x = pSource;
  onnc::Tensor& y = pDestination;
  const PrecisionConverter converter(pContext, pRecord, x.kind(), y.kind(), &pNamed, &y, true);
  int64_t plane, channels, rounds;
  if (x.dims.size() == 5) { // the recurrent layout
    plane = alignedPlane(pContext, x.dims[3], x.dims[4]);
    channels = x.dims[2];
    rounds = x.dims[0] * x.dims[1];
  } else {
    const std::array<int64_t, 4> d = dims4(x);
    plane = alignedPlane(pContext, d[2], d[3]);
    channels = d[1];
    rounds = d[0];
  }
  const int64_t limit = pContext.tileChannels();
  const int64_t chunks = ceilDiv(channels, limit);
  const int32_t inBytes = pContext.getPrecisionInfo(x.kind()).bytes;
  const int32_t outBytes = pContext.getPrecisionInfo(y.kind()).bytes;
  for (int64_t g = 0; g < rounds; ++g)
    for (int64_t k = 0; k < chunks; ++k) {
      TaskPtr transform = pContext.createRegisterTask();
      TaskPtr dequant = pContext.createRegisterTask();
      converter.emit(pRecord, transform, dequant, &x, &y, true, static_cast<int32_t>(g),
                     static_cast<int32_t>(inBytes * k * plane * limit),
                     static_cast<int32_t>(outBytes * k * plane * limit),
                     static_cast<int32_t>(std::min(limit, channels - k * limit)));
    }
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxDataConvert& pOp) {
  if (m_Query || !isConvertible(tensorOf(pOp.getInput(0)).kind()) ||
      !isConvertible(tensorOf(pOp.getOutput(0)).kind()))
    return;
  OperatorRecord r = newRecord();
  emitDataConvert(r, *m_Context, pOp);
  recordIfEmitted(pOp, r);
}

//===----------------------------------------------------------------------===//
// After-processing and the model's outputs
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorLite::visit(const onnc::cxAfterProc& pOp) {
  if (m_Query)
    return;
  if (pOp.getNumOfInputs() != 1)
    fatal(1, "OutputOperator[%s]: has illegal num of inputs(%d).",
          pOp.getTypeName().str().c_str(), static_cast<int>(pOp.getNumOfInputs()));
  const int32_t group = groupOf(*m_Context, tensorOf(pOp.getInput(0)));
  // The output's NPU size is reserved whether or not the NPU converts it.
  const std::vector<int32_t> sizes = afterProcSizes(*m_Context, pOp, group);
  if (!isOutputEmittable(*m_Context, pOp))
    return;
  OperatorRecord r = newRecord();
  emitAfterProcUnpack(r, *m_Context, pOp, sizes);
  castAfterProc(*m_Context, r, pOp, sizes, group, castChunking(*m_Context), emitDataConvert);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::OutputOperator& pOp) {
  // Only an output given its host-layout tensor (second input) is unpacked
  // on the NPU; the CPU delivers the others.
  if (m_Query || pOp.getNumOfInputs() == 1 || !isOutputEmittable(*m_Context, pOp))
    return;
  const int32_t group = groupOf(*m_Context, tensorOf(pOp.getInput(1)));
  layOutHostTensor(*m_Context, pOp, group);
  OperatorRecord r = newRecord();
  emitOutputUnpack(r, *m_Context, pOp);
  castOutput(*m_Context, r, pOp, group, castChunking(*m_Context), emitDataConvert);
  recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
