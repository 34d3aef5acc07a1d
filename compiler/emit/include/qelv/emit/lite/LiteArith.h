//===- LiteArith.h - Element-wise arithmetic on the Lite NPU --------------===//
//
// Add, Mul, Sub, Div, Max and Min as passes of the post-processing pipe,
// one task per region of the output (at most the cube limits of rows,
// columns and channels). The first operand is streamed; the second is a
// second stream or a constant brought beforehand into the form the pipe
// reads (quantised, negated, or packed into the channel-group layout, and
// registered under its name).
//
// The region emitters are entry points of their own, for the emitters that
// build sub-operators (the recurrent layers, layer normalisation):
//
//     lite::emitAddWhole(ctx, record, add);            // every batch item, whole tensors
//     lite::emitMulWhole(ctx, record, mul, 0);         // channel chunks over 1x1 planes
//     lite::emitAdd(ctx, record, add, nullptr, 0, false, region, false);
//
// Every emitter returns false when the pipe cannot take an operand (a
// refusal is logged); the caller then drops the record and the operator
// runs on the CPU. Tasks already appended stay in the record.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_LITEARITH_H
#define QELV_EMIT_LITE_LITEARITH_H

#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <cstdint>
#include <memory>

namespace onnc {
class BatchNormalization;
class ComputeOperator;
class Div;
class Sub;
class Tensor;
} // namespace onnc

namespace qelv {
namespace lite {

/// Whether the pipe can read the operator's operands as they are shaped:
/// the stage kinds (int8, int16, float16 streams), at most four dims, and
/// a second operand per layer, per channel or of the output's extent
/// (pPixel: a float16 channel-by-pixel product is accepted too).
bool isStageArith(const onnc::ComputeOperator& pOp, bool pPixel);
/// A float16 first input with a second operand of one value per pixel.
bool isFp16ChannelByPixelMul(const onnc::ComputeOperator& pMul);
bool isFp16ChannelByPixelSub(const onnc::ComputeOperator& pSub);
/// The element kinds the pipe streams: int8, int16, float16.
bool isStreamKind(int pKind);
/// A prepared BatchNormalization the pipe can take: stream kinds, at most
/// four dims, scale and bias of one value per channel (or one for all).
bool isStageBatchNorm(const onnc::BatchNormalization& pOp);
/// The float32 constant inputs of a MatMul left to the CPU in the
/// precision of the build (float16, or int8 by their own quantisation),
/// registered under their names.
void prepareMatMulConstInputs(QELVTargetContext& pContext, const onnc::ComputeOperator& pMatMul);
/// One element-wise task per tile (scale and bias per channel).
void emitBatchNormalization(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                            const onnc::BatchNormalization& pOp);

// ---------------------------------------------------------------- Add, Mul
/// Every region of the output, one task each (pAct: a fused activation or
/// null; pPixel: the channel-by-pixel product in chunks of 8 pixels).
bool emitAddTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct);
bool emitMulTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::ComputeOperator& pOp, const onnc::ComputeOperator* pAct, bool pPixel);
/// One task over pRegion of batch item pBatch (an all-zero region: the
/// whole first input); pFold: the batch is folded into the channels.
bool emitAdd(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             const onnc::ComputeOperator* pAct, int32_t pBatch, bool pFold, Region pRegion, bool pInputsReady);
bool emitMul(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             const onnc::ComputeOperator* pAct, int32_t pBatch, bool pFold, Region pRegion, bool pInputsReady);
/// emitAdd over the whole tensors of every batch item of input 0.
bool emitAddWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp);
/// emitMul of batch item 0 in chunks of pChannelChunk channels (0 or less:
/// the cube limit) over 1x1 planes: the first pixel of every channel.
bool emitMulWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  int32_t pChannelChunk);
/// One task for pCount pixels from pStart of a channel-by-pixel product.
bool emitMulPixelChunk(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ComputeOperator& pOp, int32_t pStart, int32_t pCount, int32_t pPlaneSize,
                       int32_t pBatch);
/// The cube and addresses of a channel-by-pixel task over pCount pixels
/// from pStart of batch item pBatch: pFull (the output's shape) streamed
/// and written into pOutput, the per-pixel pPixels read as a plane of its
/// own for every batch item or one plane shared by all.
void setPixelChunkFields(QELVTargetContext& pContext, QELVRegisterTask& pTask, const onnc::Tensor& pFull,
                         const onnc::Tensor& pPixels, const onnc::Tensor& pOutput, int32_t pStart, int32_t pCount,
                         int32_t pPlaneSize, int32_t pBatch);
/// The constant second operand pSrc (and its working copy pDst) prepared
/// for a main operand of kind pMainType; false when pSrc is a float
/// constant the pipe cannot take for that kind.
bool prepareAddOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale);
bool prepareMulOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold);

// ---------------------------------------------------------------- Max, Min
/// Every region of the output (pMin: the minimum).
bool emitMaxTiled(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pMin);
/// One task over pRegion of batch item pBatch.
bool emitMax(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, bool pFold, bool pInputsReady, Region pRegion);
bool emitMin(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, bool pFold, bool pInputsReady, Region pRegion);
/// The constant operand: packed when it spreads over the pixels of an
/// unfolded batch, else per layer or channel (int32 for an int8 feature).
bool prepareMaxOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale);
bool prepareMinOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, onnc::Tensor& pDst, int pMainType,
                       bool pFold, float pMainScale);

// ---------------------------------------------------------------- Sub, Div
/// The operand order of a Sub (pSwap set: input 1 is streamed and input 0
/// is the minuend); -1 with a W line for the forms the pipe cannot take.
int32_t checkSubOperands(bool& pSwap, const onnc::Tensor& pA, const onnc::Tensor& pB, const onnc::Tensor& pY);
/// Every tile of a four-dim output (false for other ranks). A float16
/// difference of a feature and a per-pixel operand (channel by pixel): the
/// pixels' values spread over the output's channels chunk by chunk
/// (emitSubPixelChunk), then the output is the feature minus that spread,
/// region by region, for every batch item.
bool emitSubWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pInputsReady);
/// One task for pCount pixels from pStart of batch item pBatch of a
/// channel-by-pixel difference x - p: the pipe has a per-pixel operand only
/// in its multiplier, so the task writes (x * 0 + 1) * p, the pixels'
/// values in every channel of the output, which the element-wise
/// difference then subtracts from x.
bool emitSubPixelChunk(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                       int32_t pStart, int32_t pCount, int32_t pPlaneSize, int32_t pBatch);
/// The task of one region and, for a float16 difference of two streams in
/// their own order, the task that negates it.
bool emitSub(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             bool pSwap, int32_t pBatch, Region pRegion, bool pInputsReady);
/// The operand the pipe reads for the subtrahend pSrc of a main operand of
/// kind pMainType (pKeepSign: it is the minuend of a swapped Sub): an int8
/// feature's float constant becomes int32 per layer (in place, on
/// subConstantStep of the feature's scale pFeatureScale), a float16
/// feature's is read negated from a registered copy. Null for a kind the
/// pipe cannot take.
std::shared_ptr<onnc::Tensor> prepareSubOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, int pMainType,
                                                bool pKeepSign, float pFeatureScale);
bool emitDivWhole(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
                  bool pInputsReady);
/// One region of a streamed float16 dividend (a constant dividend: false).
bool emitDiv(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::ComputeOperator& pOp,
             int32_t pBatch, Region pRegion, bool pInputsReady);
bool prepareDivOperand(QELVTargetContext& pContext, onnc::Tensor& pSrc, int pMainType);

} // namespace lite
} // namespace qelv

#endif
