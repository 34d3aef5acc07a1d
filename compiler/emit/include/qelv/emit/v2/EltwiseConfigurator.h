//===- EltwiseConfigurator.h - The element-wise stage of a V2 task --------===//
//
// The post-processing stage of a V2 register task: block 4 (0x4000-0x40FF),
// three operand stages and an output converter, fed by block 5
// (0x5000-0x50FF), the reader of the main input and of the operands.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_ELTWISECONFIGURATOR_H
#define QELV_EMIT_V2_ELTWISECONFIGURATOR_H

#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/v2/V2Emitters.h>

#include <cstdint>

namespace qelv {
namespace v2 {

/// Programs the post-processing stage of one V2 task: block 4
/// (0x4000-0x40FF), three operand stages and an output converter, fed by
/// block 5 (0x5000-0x50FF), the reader of the main input and the operands.
///
///     out = convert(stage3(stage2(stage1(in))))
///
/// Stage 1 applies an ALU operation then a multiplier, stage 2 a multiplier
/// then an ALU operation, stage 3 one full-size, per-channel or scalar
/// operand. Units are taken in pipeline order: a unit is free only while no
/// unit at its position or after it is in use (the task's unit-in-use word).
///
///     EltwiseConfigurator cfg(context, task, batch);
///     if (cfg.setAdd(a, b, y) != 0) ...        // or setMul ... setRequantize
///     cfg.setupEltwise(a, b, y, true, region, 1, 1, 1);
///     record->regTasks.push_back(task);
///     // the destructor enables block 5 and finishes the stage
///
/// Refusals return -1 (0xFF for the broadcast mode) and leave the registers
/// written so far in place.
class EltwiseConfigurator {
public:
  EltwiseConfigurator(QELVTargetContext& pContext, const TaskPtr& pTask, int32_t pBatchIndex)
      : context(&pContext), task(pTask), batchIndex(pBatchIndex) {}
  /// Enables block 5 (0x5008 bit 0) and writes 0x5004 bits 1-3.
  ~EltwiseConfigurator();
  EltwiseConfigurator(const EltwiseConfigurator&) = delete;
  EltwiseConfigurator& operator=(const EltwiseConfigurator&) = delete;

  // ------------------------------------------------------------ cube
  /// The data cube, surface and precision fields of the input (channel
  /// count pChannels, 0 for the tensor's own).
  void setCubeSize(const onnc::Tensor* pInput, int32_t pChannels);
  /// setCubeSize unless the task already holds a convolution; then 0x5004
  /// bits 1-3 when block 5 is on.
  void initCube(const onnc::Tensor* pInput, int32_t pChannels);

  // ------------------------------------------------------------ operands
  uint8_t getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                           int32_t pRequest) const;
  /// Places B at the first free of the three units asked for (stage-1 kind
  /// 0, 4, 5 or 6; stage-2 kind 0, 8, 9 or 10; stage-3 kind 0, 12, 13 or 14).
  int32_t addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                     int pStage1, int pStage2, int pStage3, uint8_t pOp, int32_t pRequest = -1);
  int32_t setStage1Mul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                       uint8_t pOp, uint8_t pMode);
  int32_t setStage2Mul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                       uint8_t pOp, uint8_t pMode);
  int32_t setStage3Operand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                           uint8_t pOp, uint8_t pMode);
  int32_t setStage3Alu(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                       uint8_t pOp, uint8_t pMode);

  /// The region's cube and addresses (pAvailable: the output's channels are
  /// not padded to the atom); pF1..pF3 let the per-channel operand
  /// addresses of stages 1, 2 and 3 follow the region.
  void setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                    bool pAvailable, const Region& pRegion, int32_t pF1, int32_t pF2, int32_t pF3);

  // ------------------------------------------------------------ arithmetic
  int32_t computeCommonScale(const onnc::Tensor* pA, const onnc::Tensor* pB, onnc::Tensor* pCommon,
                             uint8_t pOp);
  int32_t setInputScale(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pCommon,
                        uint8_t pOp);
  int32_t setMulScale(const onnc::Tensor* pX, const onnc::Tensor* pCommon, uint8_t pOp);
  int32_t setOutputScale(const onnc::Tensor* pY, const onnc::Tensor* pCommon, uint8_t pOp);
  /// A copy of pInput into pOutput's quantisation (stage enable, output
  /// address, zero-point operand and multiplier when the two differ, cube).
  int32_t setRequantize(const onnc::Tensor* pX, const onnc::Tensor* pY, int32_t pChannels);

  int32_t setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY);
  int32_t setMul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY);
  int32_t setSub(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                 bool pReversed);
  int32_t setMax(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY);
  int32_t setMin(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY);
  int32_t setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY);

  QELVTargetContext* context;
  TaskPtr task;
  int32_t batchIndex = 0;
  int32_t widthOverride = 0;  ///< 0: the tensor's own extent
  int32_t heightOverride = 0;
  int32_t channelOverride = 0;
  int32_t inputOffset = 0;    ///< bytes added to the main input's address (0x5018)
  int32_t operandOffset = 0;  ///< bytes added to every operand address
  int32_t outputOffset = 0;   ///< bytes added to the output address (0x4020)

private:
  bool unitFree(int pKind) const;
  bool hasConv() const;
  int32_t setStageMul(int pStage, const onnc::Tensor* pA, const onnc::Tensor* pB, uint8_t pMode);
  int32_t setStage3(bool pMultiply, const onnc::Tensor* pB, uint8_t pOp, uint8_t pMode);
  int32_t placeZeroPoints(const onnc::Tensor* pX);
  int32_t variant(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pY,
                  uint8_t pScaleOp, uint8_t pPlaceOp, bool pSkipMulScale);
};

} // namespace v2
} // namespace qelv

#endif
