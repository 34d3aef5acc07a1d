//===- LutEmulation.h - Activations on the host, exact and as the NPU -----===//
//
// The interpreter computes an activation exactly for float tensors and, for
// float16, int8 and int16 tensors, with the table arithmetic of the NPU's
// look-up table: the same qelv::QELVLut the LUT emitters upload, the same
// fixed-point input mapping, integer interpolation between neighbours and
// the table's slopes outside its range.
//
//     qelv::computeSigmoidFloat(x, y);           // float32 -> float32
//     qelv::applySigmoidLut(x16, y16);           // float16 through the table
//     qelv::applySigmoidLutToValue(x8, y8);      // int8 (first scale, zero point)
//     qelv::applySigmoidLutQuant(x16, y16);      // int16 (first scale, zero point)
//
// Every kernel walks the input's elements in order and writes the same
// element of the output; the output holds at least as many elements.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LUTEMULATION_H
#define QELV_EMIT_LUTEMULATION_H

#include <functional>

namespace onnc {
class ComputeOperator;
class Tensor;
}

namespace qelv {

class QELVLut;
struct float16;

/// The emulation cores (the integer cores set the table's input mapping).
void applyLutFloat16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, const QELVLut& pTable);
/// The int8 core computes pFunction on the codes instead where the table does
/// not tell the input's codes apart (lutResolvesCodes).
void applyLutInt8(const onnc::Tensor& pInput, onnc::Tensor& pOutput, QELVLut& pTable,
                  const std::function<float(float)>& pFunction);
void applyLutInt16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, QELVLut& pTable);
/// Whether the table tells the codes of an int8 input pInput (its scale and
/// zero point) apart for an int8 output: each code has a table index of its
/// own. Where the codes' indices round together (an input of scale 2.4e-5,
/// the outputs of a softmax over 210 values, into an Elu: steps of 13 codes)
/// it does not, and the layer stays on the CPU. True for other kinds.
bool lutResolvesCodes(const onnc::Tensor& pInput, const onnc::Tensor& pOutput, const QELVLut& pTable);
/// lutResolvesCodes of the operator's input and output: an input of
/// a scale so fine that its codes' table indices round together (a
/// softmax's outputs into an Elu) keeps the layer on the CPU.
bool lutResolvesInput(const onnc::ComputeOperator& pOp, const QELVLut& pTable);

void computeSigmoidFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySigmoidLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySigmoidLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySigmoidLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

void computeTanhFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyTanhLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyTanhLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyTanhLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

void computeSoftplusFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySoftplusLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySoftplusLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySoftplusLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

void computeEluFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha);
void applyEluLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha);
void applyEluLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha);
void applyEluLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha);

/// float, float16, int8_t and int16_t (the last three through the table).
template <typename T>
void computeHardSigmoid(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                        float pBeta);

/// alpha and beta are received (1/6 and 0.5); the fixed hard swish is computed.
void computeHardSwishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                           float pBeta);
void applyHardSwishLutFloat16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                              float pBeta);
void applyHardSwishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                       float pBeta);
/// int16 codes through the table, as T3 runs an int16 hard swish.
void applyHardSwishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                            float pBeta);

void computeMishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyMishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyMishLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyMishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

void computeSwishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySwishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySwishLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applySwishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

void computeGeluFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyGeluLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyGeluLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput);
void applyGeluLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput);

} // namespace qelv

#endif
