//===- EltwiseConfigurator.h - The post-processing pipe of a Lite task ----===//
//
// Every Lite task that produces a tensor ends in the post-processing pipe:
// a data cube is read (through 0x5018, or from block 1 of the same task when
// the task also convolves), passes three arithmetic stages, is requantised
// and written to the output address 0x4020.
//
//     out = requantise(stage3(stage2(stage1(in))))
//
// Stage 1 holds an ALU, a multiplier and a third unit, stage 2 a multiplier,
// an ALU and a third unit, stage 3 one operation unit (ALU or multiplier)
// between two pass units. A second operand is placed on the first free
// candidate unit; a unit is free only while neither it nor any unit later in
// the pipe is taken (the task's unit-use mask), so operands go front to back.
//
//     lite::EltwiseConfigurator cfg(context, task, batch);
//     if (cfg.setAdd(a, b, y) != 0) ...           // or setMul, setSub, setDiv ...
//     cfg.setupEltwise(a, b, y, true, region, 1, 1, 1);
//     record->regTasks.push_back(task);
//     // destruction closes the operand read channels that were opened
//
// Refusals return -1 and leave the fields written so far in place.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_ELTWISECONFIGURATOR_H
#define QELV_EMIT_LITE_ELTWISECONFIGURATOR_H

#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/EmitUtils.h>

#include <cstdint>
#include <memory>

struct QELVTargetContext;

namespace onnc {
class Tensor;
}

namespace qelv {
class QELVRegisterTask;

namespace lite {

typedef std::shared_ptr<QELVRegisterTask> TaskPtr;

// Operation codes (qelv::kOpAdd ... kOpSub) and the operand forms of the
// pipe, by their Lite names (qelv::getBroadcastMode gives them).
using ::qelv::EltwiseOp;
using ::qelv::kOpAdd;
using ::qelv::kOpDiv;
using ::qelv::kOpMax;
using ::qelv::kOpMin;
using ::qelv::kOpMul;
using ::qelv::kOpSub;
const uint8_t PerLayer = kBroadcastLayer;
const uint8_t PerChannel = kBroadcastChannel;
const uint8_t ElementWise = kBroadcastFull;
const uint8_t ChannelByPixel = kBroadcastPixel; ///< float16 first operands only
const uint8_t Unsupported = kBroadcastNone;

/// The Lite hardware ALU code of an operation code; -1 for one without
/// (multiply).
int aluCode(uint8_t pOp);

/// Rewrites 0x504C bits 3-31 and 0x5048 bits 19-31 with their own values,
/// so that both registers are present in the task.
void keepOperandStrides(const TaskPtr& pTask);

class EltwiseConfigurator {
public:
  EltwiseConfigurator(QELVTargetContext& pContext, const TaskPtr& pTask, int32_t pBatchIndex = 0)
      : context(&pContext), task(pTask), batchIndex(pBatchIndex) {}
  /// Opens the read engine (0x5008 bit 0, 0x5004 bits 1-3) when any
  /// operand read channel was opened; otherwise writes nothing.
  ~EltwiseConfigurator();
  EltwiseConfigurator(const EltwiseConfigurator&) = delete;
  EltwiseConfigurator& operator=(const EltwiseConfigurator&) = delete;

  // ------------------------------------------------------------ cube and region
  /// The data cube, surface, precision and input read fields of pTensor
  /// (pChannels: its channel count when non-zero).
  void setCubeSize(const onnc::Tensor* pTensor, int32_t pChannels);
  /// setCubeSize unless block 1 of the task feeds the pipe; then the read
  /// precision copies, and 0x5004 bits 1-3 when block 5 is on.
  void initCube(const onnc::Tensor* pTensor, int32_t pChannels);
  /// Narrows the cube to pRegion of the output and this task's batch and
  /// points input, output and the open operand channels at its bytes.
  void setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                    bool pKeepChannels, const Region& pRegion, int32_t pStream1, int32_t pStream2,
                    int32_t pStream3);

  // ------------------------------------------------------------ operands
  /// Line size of read channel 1 in 8-byte units minus one.
  int32_t getOperandLineSize() const;
  uint8_t getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                           int32_t pHint) const;
  /// Places pB on the first free of the candidate units (stage 1: 4 ALU,
  /// 5 multiplier, 6 none; stage 2: 8 multiplier, 9 ALU, 10 none; stage 3:
  /// 13 operation unit, 12 and 14 none; 0 = no candidate).
  int32_t addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                     int pKind1, int pKind2, int pKind3, uint8_t pOp, int32_t pHint);
  int32_t configureStage1Mul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                             uint8_t pOp, uint8_t pMode);
  int32_t configureStage2Mul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                             uint8_t pOp, uint8_t pMode);
  int32_t configureStage2Alu(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                             uint8_t pOp, uint8_t pMode);
  int32_t configureStage3(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                          uint8_t pOp, uint8_t pMode);
  int32_t configureStage3Alu(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                             uint8_t pOp, uint8_t pMode);

  // ------------------------------------------------------------ scales
  /// The working scale of the pipe into pScale (a float32 tensor of the
  /// larger scale count); pCode 0 add, 2 max/min, 3 multiply, 9 subtract.
  int32_t prepareStageScale(const onnc::Tensor* pA, const onnc::Tensor* pB, onnc::Tensor* pScale,
                            uint8_t pCode);
  /// The streamed operand's zero point and scale into the working scale.
  int32_t setMulScale(const onnc::Tensor* pB, const onnc::Tensor* pScale, uint8_t pCode);
  /// Working scale to the output's scale (0x4080, 0x4084, 0x4088); -1 for a
  /// per-channel working scale or an empty output scale.
  int32_t setOutputRequantize(const onnc::Tensor* pOut, const onnc::Tensor* pScale, uint8_t pCode);
  /// The first operand's zero point (subtracted in the first free adding
  /// unit) and, unless pCode is 3, its ratio to the working scale (first
  /// free multiplying unit; negated for code 9). -1 for a per-channel first
  /// operand, a streamed int32 second operand or an empty working scale.
  int32_t normalizeFirstInput(const onnc::Tensor* pA, const onnc::Tensor* pB,
                              const onnc::Tensor* pScale, uint8_t pCode);
  /// normalizeFirstInput for a product: the zero point only.
  int32_t offsetFirstInput(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pScale);
  /// A copy of pInput into pOutput's quantisation (0 when the task's units
  /// beyond block 1 are free, else -1 with nothing written).
  int32_t setRequantize(const onnc::Tensor* pInput, const onnc::Tensor* pOutput, int32_t pChannels);

  // ------------------------------------------------------------ operations
  int32_t setAdd(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setSub(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut, bool pSwap);
  int32_t setMax(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setMin(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setMul(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);
  int32_t setDiv(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut);

  QELVTargetContext* context;
  TaskPtr task;
  int32_t batchIndex = 0;
  int32_t widthOverride = 0;   ///< 0: the tensor's own width
  int32_t heightOverride = 0;  ///< 0: the tensor's own height
  int32_t channelOverride = 0; ///< 0: the tensor's own channel count
  uint32_t inputOffset = 0;    ///< bytes added to the input read address (0x5018)
  uint32_t operandOffset = 0;  ///< bytes added to every operand address; set by setupEltwise
  uint32_t outputOffset = 0;   ///< bytes added to the output address (0x4020)

private:
  bool unitFree(int pKind) const;
  bool fedByBlock1() const;
  int32_t compareFlow(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                      uint8_t pOp);
};

} // namespace lite
} // namespace qelv

#endif
