//===- OperandConstants.h - Constant operands of the element-wise stage ---===//
//
// A constant operand of an element-wise task is first brought into the form
// the stage reads: quantised to int8 (spread over the pixels) or int32 (one
// value per channel or per layer) for an int8 feature, packed into the
// channel-group layout, or kept float32 for a float16 feature; and
// registered with the target context under its name. The working copy that
// the stage reads receives the constant's quantisation (and, for one value,
// a buffer holding it).
//
//     qelv::prepareAddConstant(ctx, constant, copy, onnc::Value::kInt8, false, featureScale);
//
// The generations share these forms; each emitter adds what is its own.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_OPERANDCONSTANTS_H
#define QELV_EMIT_OPERANDCONSTANTS_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

/// Input pIndex and output pIndex of an operator as tensors.
onnc::Tensor& inputTensor(const onnc::ComputeOperator& pOp, unsigned pIndex);
onnc::Tensor& outputTensor(const onnc::ComputeOperator& pOp, unsigned pIndex = 0);

/// A float32 tensor that is a constant.
bool isFloatConstant(const onnc::Tensor& pTensor);
/// The product of the dims (1 for none).
int64_t productOf(const std::vector<int64_t>& pDims);
/// The magnitude a constant's quantisation covers: its one value, or the
/// larger end of its range (1 for a zero constant, so the scale stays finite).
float rangeOf(const onnc::Tensor& pTensor, int64_t pCount);
/// The step of an int8 feature's Sub constant held as int32: its magnitude
/// pMagnitude over 2^20 (1 + 2^-20), so that its values span +-(2^20 - 1),
/// and no finer than the feature's step pFeatureScale over 2^15, so that
/// one stage multiplier brings the feature to the constant's grid (a
/// finer grid needs a factor beyond the stage's multipliers).
float subConstantStep(float pMagnitude, float pFeatureScale);
/// The copy pCopy of an operand that is no longer a float constant (a
/// feature, or a constant an earlier task of the operator, or an earlier
/// operator, converted, or the model carried so) takes its quantisation
/// and, for one constant value, that value.
void finishOperandCopy(const onnc::Tensor& pOperand, onnc::Tensor& pCopy);
/// Per-layer quantisation fields: the dtype name, "layer", one scale and
/// zero point, the quantised flag.
void setLayerQuantisation(onnc::Tensor& pTensor, const char* pDtype, float pScale, int32_t pZeroPoint);
/// Registers the tensor's own buffer under its name.
void registerOwnBuffer(QELVTargetContext& pContext, const onnc::Tensor& pTensor);
/// The constant packed into the channel-group layout of a feature of kind
/// pKind (int8 or float16), registered and given to the copy.
void packConstant(QELVTargetContext& pContext, onnc::Tensor& pTensor, onnc::Tensor& pCopy, int pKind);
void copyQuantisation(const onnc::Tensor& pFrom, onnc::Tensor& pTo);
/// The copy gets a buffer of its own holding the constant's first word.
void copyFirstWord(const onnc::Tensor& pFrom, onnc::Tensor& pTo);
/// Per-layer int8 over the range (scale r / 127, zero point 127 - max / s).
void quantisePackedInt8(onnc::Tensor& pT, float pRange);
/// Packed, per channel of a folded batch, or its own buffer; then the
/// copy's quantisation.
void placeConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind, bool pPacked,
                   bool pFold);
/// A constant of four dims with more than one value per channel.
bool spreadsOverPixels(const onnc::Tensor& pT);
/// The common form of the Add and Max constants; false unless a float32
/// constant was prepared.
bool prepareOperandConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind,
                            bool pFold, float pScale, bool pPack);
/// Each batch item's channels padded to whole atoms of pPerAtom elements,
/// one after the other, registered under the tensor's name.
void convertTensorData(QELVTargetContext& pContext, onnc::Tensor& pTensor, int32_t pPerAtom);
bool prepareAddConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind, bool pFold,
                        float pScale);
/// A float32 divisor of a float16 feature stays float32 (registered when it
/// has more than one element).
bool prepareDivConstant(QELVTargetContext& pContext, onnc::Tensor& pT, int pKind);

/// The Max (and Min) constant: packed when it spreads over the pixels of
/// an unfolded batch, else int32 per layer or channel for an int8 feature.
bool prepareMaxConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind, bool pFold,
                        float pScale);
bool prepareMinConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind, bool pFold,
                        float pScale);
/// The Mul constant: one value is a plain float (no quantisation) or an
/// int16 requantisation multiplier; more values are converted to float16
/// for a float16 feature, or quantised to int8 (packed, over the pixels) or
/// int16 (per layer or channel) for an int8 one. The multiplier is marked
/// by the requantisation mode, or by the quantisation coefficient when
/// pMarkedByCoefficient is set (as the Lite stage reads it).
bool prepareMulConstant(QELVTargetContext& pContext, onnc::Tensor& pT, onnc::Tensor& pCopy, int pKind, bool pFold,
                        bool pMarkedByCoefficient = false);

/// A record of its own holding a copy of pSource's bytes and description,
/// for registering a constant: the model build and the runtime place a
/// registered record in device memory (they re-point it), while the graph's
/// tensor keeps its host data for the host interpreter and later readers.
std::shared_ptr<QELVTensor> copyOfRecord(const QELVTensor& pSource);

/// The quantisation type ("float16", "int8") a constant input of a Concat
/// is packed in: the input's own, or, in a float build that names none, the
/// type of the Concat's output; empty when neither names one.
std::string concatConstantType(const onnc::Tensor& pInput, const onnc::ComputeOperator& pConcat);

} // namespace qelv

#endif
