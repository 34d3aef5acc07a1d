//===- Recurrent.h - What the GRU and LSTM kernels share ------------------===//
//
// The recurrent kernels slice weights, biases, states and time steps with
// views over the operands' buffers instead of copies, keep the sequence in
// batch-major working copies (permuteElements) and compute each step with
// the interpreter's own convolution, element-wise and look-up-table kernels,
// so that a step rounds where the NPU rounds.
//
//     View w(W, byteOffset, byteSize, {H, I, 1, 1}, onnc::Value::kFloat16);
//     Scratch h(onnc::Value::kFloat16, {1, H, 1, 1});
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELS_RECURRENT_H
#define QELV_INTERPRETER_KERNELS_RECURRENT_H

#include "Movement.h"

#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/ShapeKernels.h>

#include <memory>
#include <string>
#include <vector>

namespace qelv {
namespace interp {

/// A tensor of pKind whose elements are bytes [pOffset, pOffset + pBytes) of
/// pSource's buffer; it owns nothing, and writing it writes pSource.
class View : public onnc::Tensor {
public:
  View(const onnc::Tensor& pSource, uint64_t pOffset, uint64_t pBytes, const Dims& pDims,
       onnc::Value::Type pKind);
};

/// A tensor with a host buffer of its own for its dims' elements (zeros).
class Scratch : public onnc::Tensor {
public:
  Scratch(onnc::Value::Type pKind, const Dims& pDims);
};

/// out = x M^T + b: the float16 1 x 1 convolution of x [1, C, 1, 1] with M
/// [H, C, 1, 1] and the bias b [H] into out [1, H, 1, 1].
void fullyConnected16(const onnc::Tensor& pX, const onnc::Tensor& pM, const onnc::Tensor* pB,
                      onnc::Tensor& pOut);

/// Element bytes of a tensor's kind.
inline int widthOf(const onnc::Tensor& pTensor) { return onnc::getElementSize(pTensor.kind()); }
inline uint64_t bytesOf(const onnc::Tensor& pTensor) {
  return static_cast<uint64_t>(countOf(pTensor)) * static_cast<uint64_t>(widthOf(pTensor));
}

/// The scales, zero points and quantisation strings of pSource.
void copyQuant(onnc::Tensor& pDestination, const onnc::Tensor& pSource);

/// pDestination (already sized) takes pSource transposed: destination axis k
/// is source axis pPerm[k].
void permuteElements(const onnc::Tensor& pSource, onnc::Tensor& pDestination, const Ints& pPerm);

/// Element-wise requantisation into the output's first scale and zero point
/// (floatToFixed16Shift), saturated to the output type.
void requantizeInt16ToInt8(const onnc::Tensor& pIn, onnc::Tensor& pOut);
void requantizeInt16ToInt16(const onnc::Tensor& pIn, onnc::Tensor& pOut);
void requantizeInt32ToInt16(const onnc::Tensor& pIn, onnc::Tensor& pOut);

/// The sizes of a recurrent operator, its operands' dims checked against
/// them (a tensor of other dims ends the run naming it).
struct RecurrentShape {
  int64_t directions = 1; ///< D
  int64_t steps = 0;      ///< S
  int64_t batch = 0;      ///< N
  int64_t input = 0;      ///< I
  int64_t hidden = 0;     ///< H
  int64_t state = 0;      ///< P (the output state; H unless projected)
  bool backward(int64_t pDirection, const std::string& pName) const {
    return pName == "reverse" || (pName == "bidirectional" && pDirection == 1);
  }
};

/// pGates gate blocks (3 for GRU, 4 for LSTM). Checks the direction ("Lstm:
/// Invalid direction of ..."), the dims of every operand present and
/// refuses activations other than the defaults pDefaults and a clip.
RecurrentShape recurrentShape(const char* pOp, const RecurrentArgs& pArgs, int pGates,
                              const std::vector<std::string>& pDefaults);

/// The views of one direction d's gate blocks: pGates blocks of W ([H, I,
/// 1, 1]) and of R ([H, P, 1, 1]), 2 x pGates bias blocks of pBias ([H]) and,
/// with projections, the direction's projection weights ([P, H, 1, 1]).
/// pQuantised views take their blocks' scales and zero points ("channel":
/// the block's entries; "layer": the whole lists, the bias blocks of the
/// recurrence the second pair).
struct GateViews {
  GateViews(const RecurrentArgs& pArgs, const RecurrentShape& pShape, int pGates,
            int64_t pDirection, const onnc::Tensor& pBias, bool pQuantised);
  std::vector<std::unique_ptr<View>> w, r, b;
  std::unique_ptr<View> projection;
};

/// pArgs without the outputs Y, Y_h and Y_c that no operator reads and that
/// hold other than pKind elements. The quantisation gives its element type
/// only to a tensor something reads: an output whose readers the build
/// dropped (the final states of an LSTM left unread once dead nodes go) keeps
/// the float type of the ONNX model. Nothing needs its values, the compiled
/// model leaves it out, and the NPU's chains copy no state nothing reads.
RecurrentArgs withoutUnreadOutputs(const RecurrentArgs& pArgs, onnc::Value::Type pKind);

/// Ends the run unless pTensor (when present) holds pKind elements.
void requireKind(const char* pOp, const onnc::Tensor* pTensor, const char* pWhat,
                 onnc::Value::Type pKind);

/// An initial state as the float16 cells read it: a float16 one as it
/// stands, a float one rounded to float16 into pHeld (the zeroed states a
/// Lite build gives a float16 layer without them, which its emitter writes
/// into the model in float16), an absent one pZeros. Another element type
/// ends the run naming the state.
const onnc::Tensor& halfState(const char* pOp, const onnc::Tensor* pState, const char* pWhat,
                              const onnc::Tensor& pZeros, std::unique_ptr<Scratch>& pHeld);

/// Ends the run unless pBias (when present) holds float16 or float
/// elements: the float16 cells add their bias in single precision, and a
/// float16 build keeps a recurrent layer's bias as the NPU holds it, in
/// float32 (its recurrent half folded into the input half).
void requireHalfKernelBias(const char* pOp, const onnc::Tensor* pBias);

/// The LSTM refusals shared by every element type: peepholes with values
/// and input_forget.
void refuseLstmForms(const RecurrentArgs& pArgs);

/// Every sequence length must be the sequence's own ("Lstm: Invalid
/// sequence_lens of ..."): the kernels run all steps of every batch entry.
void requireFullSequences(const RecurrentArgs& pArgs, const RecurrentShape& pShape);

/// The values of a float or float16 tensor as floats (pCount zeros when it
/// is absent).
std::vector<float> floatsOf(const onnc::Tensor* pTensor, int64_t pCount);

/// Writes pValues into a float or float16 output (nothing when absent).
void storeFloats(const std::vector<float>& pValues, onnc::Tensor* pTensor);

/// y[r] = sum over c of m[r][c] x[c], in order, for m [pRows, pColumns].
void matrixVector(const float* pM, const float* pX, int64_t pRows, int64_t pColumns, float* pY);

/// The checks every LSTM and cxLSTM kernel makes before it computes.
RecurrentShape lstmShape(const RecurrentArgs& pArgs);

/// Y (of pArgs) laid out by the cxLSTM's output_layout from pOnnx, the
/// result in the ONNX layout [S, D, N, P].
void layOutCxLstm(const RecurrentArgs& pArgs, const RecurrentShape& pShape,
                  const onnc::Tensor& pOnnx);

/// Runs pRun with Y in the ONNX layout [S, D, N, P] and lays the result out.
template <typename Run>
void runCxLstm(const RecurrentArgs& pArgs, const RecurrentShape& s, Run pRun) {
  RecurrentArgs a = pArgs;
  std::unique_ptr<Scratch> onnx;
  if (pArgs.Y) {
    onnx.reset(new Scratch(pArgs.Y->kind(), {s.steps, s.directions, s.batch, s.state}));
    copyQuant(*onnx, *pArgs.Y);
    a.Y = onnx.get();
  }
  pRun(a);
  if (onnx)
    layOutCxLstm(pArgs, s, *onnx);
}

} // namespace interp
} // namespace qelv

#endif
