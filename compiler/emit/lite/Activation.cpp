//===- Activation.cpp - Clamping activations of Lite tasks ----------------===//
#include <qelv/emit/lite/Activation.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

namespace {

/// The cube of the tile, its precision, the read engine and the input and
/// output addresses of a stand-alone tile. The tile starts at batch n,
/// channel c0, row r0 and column w0 of the NC1HWC2 layout; input and output
/// share the offset.
void liteDataPath(QELVTargetContext& pContext, QELVRegisterTask& t, const onnc::Tensor* pInput,
                  const onnc::Tensor* pOutput, const ActivationTile& pTile, int64_t pWidth, int64_t pHeight,
                  int64_t pChannels) {
  const int64_t width = dimOr1(pInput, 3);
  const int64_t plane = alignedSurface(pContext, dimOr1(pInput, 2) * width);
  const QELVPrecisionInfo info = precisionOf(pContext, pInput);
  const int64_t groupOffset = channelAtom(pContext, info.bytes);
  const int64_t groupAlign = (pContext.atom_bits / 8) / ((info.bits + 7) / 8);

  t.setReg4030Bits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pHeight - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(pChannels, groupAlign) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(plane));
  setSurfaceFactor(t, 0);
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.post_mode_default));
  t.setReg4010Bits26_3(static_cast<uint32_t>(info.prec_code));
  t.setReg4010Bits0_2(static_cast<uint32_t>(info.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(info.prec_code));
  t.setReg5008Bits0_1(1);
  writeCubeAsRead(t);
  // Batch n starts after n aligned channel blocks; channel c0 after c0
  // channel planes of the element size.
  const int64_t offset = info.bytes * pTile.n * plane * (t.getReg403CBits0_13() + 1) +
                         info.bytes * pTile.cStart * plane +
                         (pTile.hStart * width + pTile.wStart) * groupOffset * info.bytes;
  t.setReg5018TensorAddress(pInput->getName(), static_cast<uint32_t>(offset), 0, 0, 0);
  writePrecisionAsComputed(t);
  enableConversionBlocks(t);
  t.setReg4020TensorAddress(pOutput->getName(), static_cast<uint32_t>(offset), 0, 0, 0);
}

const ActivationGeneration s_Lite{&liteDataPath, true};

} // namespace

const ActivationGeneration& liteActivationGeneration() { return s_Lite; }

template <typename Op>
int emitActivation(QELVTargetContext& pContext, const Op& pOp, onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationRegion& pRegion,
                   float pUpper, float pLower, float pSlopeValue) {
  // The region's extents are the cube limits: each tile is cut to them.
  ActivationTile tile;
  tile.n = pRegion.batch;
  tile.hStart = pRegion.rowStart;
  tile.hExtent = pRegion.tileRows;
  tile.wStart = pRegion.columnStart;
  tile.cStart = pRegion.channelStart;
  return programActivation(pContext, pOp, pSlope, pTask, tile, pUpper, pLower, pSlopeValue, s_Lite);
}

#define QELV_LITE_ACTIVATION(OP)                                                                   \
  template int emitActivation<OP>(QELVTargetContext&, const OP&, onnc::Tensor*,                    \
                                  const std::shared_ptr<QELVRegisterTask>&, const ActivationRegion&, \
                                  float, float, float);
QELV_LITE_ACTIVATION(onnc::Relu)
QELV_LITE_ACTIVATION(onnc::ThresholdedRelu)
QELV_LITE_ACTIVATION(onnc::LeakyRelu)
QELV_LITE_ACTIVATION(onnc::PRelu)
QELV_LITE_ACTIVATION(onnc::Clip)
#undef QELV_LITE_ACTIVATION

} // namespace lite
} // namespace qelv
