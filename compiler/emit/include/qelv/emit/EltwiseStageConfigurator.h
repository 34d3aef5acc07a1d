//===- EltwiseStageConfigurator.h - The element-wise stage of T3 and T4 --===//
//
// Every T3 and T4 task that reads a feature map and writes a result passes its data
// through the element-wise stage: block 0x4000 (data cube, three operation
// blocks, output conversion, destination) fed by block 0x5000 (the reader of
// the input, the operand addresses and the operand surfaces).
//
//     out = convert(block3(block2(block1(in))))
//
// Block 1 applies an ALU operand then a multiplier (sub-stages 4 and 5),
// block 2 a multiplier then an ALU operand (8 and 9), block 3 one operand
// read from a register or from memory (13). A sub-stage s is free while no
// bit at or above s is set in the task's stage-use word (opEnableMask): the
// blocks are taken in pipeline order.
//
//     qelv::t3::EltwiseConfigurator cfg(context, task);   // or t4::
//     cfg.batchIndex = n;
//     cfg.setAdd(a, b, y);                            // operands and scales
//     cfg.setupEltwise(a, b, y, false, 0, {n, c, h, w}, {1, C, H, W}, 0, {true, true}, true);
//     record->regTasks.push_back(task);
//     // the destructor turns the reader on and closes the stage
//
// Refusals return -1 (255 for a broadcast mode) and leave what was written.
//
// The two generations program the stage through the same field operations
// (each task class places the fields); they differ in the scale the stage
// computes in, computeScaleTensor, which a generation may override.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_ELTWISESTAGECONFIGURATOR_H
#define QELV_EMIT_ELTWISESTAGECONFIGURATOR_H

#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace onnc {
class Tensor;
}

namespace qelv {

class EltwiseStageConfigurator {
public:
  typedef std::shared_ptr<QELVRegisterTask> Task;

  EltwiseStageConfigurator(QELVTargetContext& pContext, const Task& pTask)
      : ctx(&pContext), task(pTask) {}
  /// Turns the reader on (0x5008 bit 0) and sets 0x5004 bits 1-3.
  virtual ~EltwiseStageConfigurator();
  EltwiseStageConfigurator(const EltwiseStageConfigurator&) = delete;
  EltwiseStageConfigurator& operator=(const EltwiseStageConfigurator&) = delete;

  // --------------------------------------------------------------- cube
  void setCubeSize(const onnc::Tensor* pT, int32_t pChannels);
  /// setCubeSize unless an earlier block defines the cube, then the
  /// reader's fixed fields.
  void initCube(const onnc::Tensor* pT, int32_t pChannels);
  /// A copy of pIn into pOut's quantisation; -1 when a stage is in use.
  int32_t setRequantize(const onnc::Tensor* pIn, const onnc::Tensor* pOut, int32_t pChannels);
  /// The requantisation of setRequantize alone: where pIn and pOut are
  /// quantised otherwise, -z_in as block 1's ALU operand and s_in / s_out
  /// with z_out in the output conversion. 1 when it programmed them, 0 when
  /// the values pass as they are, -1 when block 1 took no operand.
  int32_t setRequantizeStage(const onnc::Tensor* pIn, const onnc::Tensor* pOut);

  // --------------------------------------------------------------- operands
  uint8_t getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                           int32_t pHint) const;
  int32_t addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                     int pBlock1, int pBlock2, int pBlock3, uint8_t pOp, int32_t pHint);
  int32_t setBlock1MulOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                              uint8_t pOp, uint8_t pMode);
  int32_t setBlock2MulOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                              uint8_t pOp, uint8_t pMode);
  int32_t setBlock2AluOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                              uint8_t pOp, uint8_t pMode);
  int32_t setBlock3Operand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                           uint8_t pOp, uint8_t pMode);
  int32_t setBlock3AluOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                              uint8_t pOp, uint8_t pMode);
  int32_t setBlock3DivOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                              uint8_t pOp, uint8_t pMode);
  /// Bytes of one line of block 1's per-channel stream, in 8-byte units,
  /// minus 1.
  int32_t getOperandLineSize() const;

  /// The cube, strides and addresses of one region (offsets and sizes
  /// {n, c, h, w}) of batch batchIndex: out = a (op) b.
  void setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                    bool pRawChannels, int32_t pInSurfaceStride, const std::array<int32_t, 4>& pOffsets,
                    const std::array<int32_t, 4>& pSizes, int32_t pOutSurfaceStride,
                    std::pair<bool, bool> pAdjust12, bool pAdjust3);
  int32_t setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  /// Fills pScale with the float32 scale that the result of (a op b) carries
  /// (the working scale of the stage; nothing for unquantised operands).
  virtual int32_t computeScaleTensor(const onnc::Tensor* pA, const onnc::Tensor* pB, onnc::Tensor* pScale,
                             uint8_t pOp);

  // --------------------------------------------------------------- operations
  int32_t setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setSub(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                 bool pReversed);
  int32_t setMul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setMax(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setMin(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setInputScaleBias(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pScale,
                            uint8_t pOp);
  int32_t setMulScale(const onnc::Tensor* pB, const onnc::Tensor* pScale, uint8_t pOp);
  int32_t setOutputRequantize(const onnc::Tensor* pOut, const onnc::Tensor* pScale);

  QELVTargetContext* ctx;
  Task task;
  int32_t batchIndex = 0;
  uint32_t cubeWidth = 0;     ///< 0: the tensor's own width (surface strides)
  uint32_t cubeHeight = 0;    ///< 0: the tensor's own height
  uint32_t cubeChannels = 0;  ///< 0: the real channel count of setCubeSize
  uint32_t inputOffset = 0;   ///< bytes added to the input address (0x5018)
  uint32_t operandOffset = 0; ///< bytes added to every operand address
  uint32_t outputOffset = 0;  ///< bytes added to the destination (0x4020)

private:
  /// Sub-stage pStage is free: no stage-use bit at or above it.
  bool stageFree(int pStage) const;
  /// An earlier block (a convolution) defines the data cube.
  bool cubeDefined() const;
  /// The operand surface stride of a block-3 operand.
  uint32_t operandSurface(const onnc::Tensor* pA, const onnc::Tensor* pB) const;
  /// The block-3 ALU and divide set-ups (pDivide selects the divide bits).
  int32_t setBlock3Arith(const onnc::Tensor* pA, const onnc::Tensor* pB, uint8_t pOp, uint8_t pMode,
                         bool pDivide);
  int32_t setBlockMul(bool pFirst, const onnc::Tensor* pA, const onnc::Tensor* pB, uint8_t pMode);
  /// The shared body of setAdd, setMul, setMax and setMin.
  int32_t arith(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                uint8_t pScaleOp, uint8_t pPlaceOp);
};

} // namespace qelv

#endif
