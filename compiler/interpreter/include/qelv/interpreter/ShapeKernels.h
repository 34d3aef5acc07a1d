//===- ShapeKernels.h - Shape, data-movement and recurrent kernels --------===//
//
// The kernels of the shape and data-movement operators, of Concat and Split
// and of the recurrent operators, with the element types their dispatch
// tables (lib/dispatch/Shape.cpp, lib/dispatch/Recurrent.cpp) call.
// Conventions as in Kernels.h; an absent optional operand is a null pointer.
//
// Written in lib/kernels/ (ShapeCopy.cpp, Rearrange.cpp, Gru.cpp, Lstm.cpp,
// QuantLstm.cpp) for the types listed here.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_SHAPEKERNELS_H
#define QELV_INTERPRETER_SHAPEKERNELS_H

#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/PendingKernels.h>

#include <cstdint>
#include <string>
#include <vector>

namespace onnc {
class GRU;
class LSTM;
class cxLSTM;
class cxGRU;
} // namespace onnc

namespace qelv {

// ------------------------------------------------------------ shape
/// Y takes X's elements (equal counts; int8 and int16 elements are
/// requantised when the two tensors' parameters differ). T: float,
/// float16, int8_t, int16_t, bool, int32_t and int64_t (token ids and
/// indices, copied).
template <typename T> void computeReshape(const Tensor& pX, Tensor& pY);
/// T: float, float16, int8_t, int16_t (the reshape copy of the same type).
template <typename T> void computeSqueeze(const Tensor& pX, Tensor& pY);
/// T: float, float16, int8_t (which also serves bool), int16_t (requantised
/// when Y's scale differs), int32_t, int64_t; starts, ends, axes
/// and steps are int64 tensors.
template <typename T>
void computeSlice(const Tensor& pX, Tensor& pY, const Tensor& pStarts,
                              const Tensor& pEnds, const Tensor* pAxes, const Tensor* pSteps);
/// Why computePad refuses pMode (empty: it takes it); a build asks it.
std::string padModeRefusal(const std::string& pMode);
/// Why computeDepthToSpace or computeSpaceToDepth (pOp) refuses pMode.
std::string blockModeRefusal(const char* pOp, const std::string& pMode);
/// T: float, float16, int8_t; pads int64; the constant value may be absent.
template <typename T>
void computePad(const Tensor& pX, const Tensor& pPads, std::string pMode,
                            const Tensor* pConstant, Tensor& pY);
/// T: float, float16, int8_t.
template <typename T>
void computeDepthToSpace(const Tensor& pX, int32_t pBlocksize, std::string pMode,
                                     Tensor& pY);
/// pMode "DCR" or "CRD" (the inverse arrangements of DepthToSpace's).
template <typename T>
void computeSpaceToDepth(const Tensor& pX, int32_t pBlocksize, std::string pMode,
                                     Tensor& pY);
/// T: float, float16, int8_t; repeats int64.
template <typename T>
void computeTile(const Tensor& pX, const Tensor& pRepeats, Tensor& pY);
/// T: float, float16, int8_t, int64_t (run-time shapes); indices int64.
template <typename T>
void computeGather(const Tensor& pX, const Tensor& pIndices, Tensor& pY,
                               int64_t pAxis);
/// X of another element type than Y (a float table of a float16 build):
/// each element is brought to Y's type and quantisation.
void computeGatherMixed(const Tensor& pX, const Tensor& pIndices, Tensor& pY, int64_t pAxis);
/// The axes' refusal of computeReverseSequence ("Invalid batch_axis of
/// ..."), empty when it takes them; the executor's attribute check.
std::string reverseSequenceRefusal(int64_t pBatchAxis, int64_t pTimeAxis);
/// T: float, float16, int8_t; lengths int64.
template <typename T>
void computeReverseSequence(const Tensor& pX, const Tensor& pLengths, Tensor& pY,
                                        int64_t pBatchAxis, int64_t pTimeAxis);
/// T: float, float16, int8_t; indices int64.
template <typename T>
void computeMaxUnpool(const Tensor& pX, const Tensor& pIndices, Tensor& pY,
                                  Ints pKernelShape, Ints pStrides, Ints pPads);
/// T: float, float16, int8_t.
template <typename T>
void computeCxReorg(const Tensor& pX, Tensor& pY, int32_t pStride, bool pReverse,
                                std::string pFrom);
/// T: float, float16, int8_t.
template <typename T>
void computeCxConvTransposePad(const Tensor& pX, Tensor& pY, const Ints& pStrides,
                                           const Ints& pKernelShape, const Ints& pOutputPadding,
                                           const Ints& pPads, int64_t pGroup, int64_t pDilation,
                                           std::string pAutoPad, uint32_t pTarget);

/// Orders the proposal records (five floats each: x1, y1, x2, y2, score) of
/// [pLeft, pRight] by descending score, far enough that the first pTopN
/// positions hold the best records in order (the rest in no fixed order).
void sortProposalsByScore(float* pRecords, int32_t pLeft, int32_t pRight, int32_t pTopN);

// ------------------------------------------------------------ Concat, Split
/// The inputs in operand order, all of Y's element type. T: float,
/// float16, int8_t, int16_t (each run requantised where its input's
/// parameters differ from Y's, as int8), int64_t (run-time shapes).
template <typename T>
void computeConcat(const std::vector<const Tensor*>& pInputs, Tensor& pY,
                               int64_t pAxis);
/// Some input of another element type than Y: each is brought to Y's type
/// and quantisation (Y's zero point, scale 1 when absent) first.
void computeConcatMixed(const std::vector<const Tensor*>& pInputs, Tensor& pY,
                                    int64_t pAxis);
/// The outputs in operand order; a negative axis counts from the end.
/// T: float, float16, int8_t, int16_t (int16 requantised as int8 is).
template <typename T>
void computeSplit(const Tensor& pX, const std::vector<Tensor*>& pOutputs,
                              int64_t pAxis, const Ints& pSplit);

// ------------------------------------------------------------ recurrent
/// The operands, attributes and sizes of a GRU, LSTM or cxLSTM as its
/// visit gathers them (operands by their ONNX position; absent: null).
struct RecurrentArgs {
  uint32_t target = 0; ///< the target generation code
  const Tensor* X = nullptr;
  const Tensor* W = nullptr;
  const Tensor* R = nullptr;
  const Tensor* B = nullptr;
  const Tensor* sequenceLens = nullptr;
  const Tensor* initialH = nullptr;
  const Tensor* initialC = nullptr; ///< LSTM, cxLSTM
  const Tensor* P = nullptr;        ///< peepholes (LSTM, cxLSTM)
  const Tensor* extra = nullptr;    ///< cxLSTM: its tenth input
  Tensor* Y = nullptr;
  Tensor* Yh = nullptr;
  Tensor* Yc = nullptr; ///< LSTM, cxLSTM
  double clip = 0.0;
  const std::vector<double>* activationAlpha = nullptr;
  const std::vector<double>* activationBeta = nullptr;
  const std::vector<std::string>* activations = nullptr;
  std::string direction;
  int64_t hiddenSize = 0;
  /// The size of the output state: proj_size for a cxLSTM with
  /// projections, else hidden_size.
  int64_t stateSize = 0;
  int64_t inputForget = 0;
  int64_t linearBeforeReset = 0; ///< GRU
  int64_t batch = 0;
  int64_t seqLength = 0;
  int64_t inputSize = 0; ///< W's dims[2]
  std::string inputLayout;  ///< cxLSTM ("snc", "(sn)c")
  std::string outputLayout; ///< cxLSTM ("sbnc", ...)
  bool hasProjections = false;
};

/// What the visits pass: the operands present, the attributes, and the
/// sizes: seq_length and batch from X's dims 0 and 1 (a cxLSTM of input
/// layout "(sn)c" takes its sequence_size and batch_size), input_size from
/// W's dims 2.
RecurrentArgs gruArgs(onnc::GRU& pOp, uint32_t pTarget);
RecurrentArgs lstmArgs(onnc::LSTM& pOp, uint32_t pTarget);
RecurrentArgs cxLstmArgs(onnc::cxLSTM& pOp, uint32_t pTarget);
RecurrentArgs cxGruArgs(onnc::cxGRU& pOp, uint32_t pTarget);

namespace interp {
/// The refusals of the recurrent kernels that the attributes decide, as the
/// run words them (empty: the kernels take them): a direction other than
/// "forward", "reverse" and "bidirectional", a clip, activations other than
/// pDefaults (once per direction; case aside). The kernels call it, and so
/// do the executors' attribute checks, which a build asks.
std::string gateRefusal(const char* pOp, const std::string& pDirection, double pClip,
                        const std::vector<std::string>* pActivations,
                        const std::vector<std::string>& pDefaults);
/// The LSTM forms no kernel computes: peepholes with values (pP present with
/// elements) and input_forget.
std::string lstmFormRefusal(const Tensor* pP, int64_t pInputForget);
} // namespace interp

/// The float16 GRU (X, W, R float16).
void computeGRU(const RecurrentArgs& pArgs);
/// The int8 GRU (X, W, R int8; B int32), computed in float between its codes.
void computeQuantGRU(const RecurrentArgs& pArgs);
/// The float16 cxGRU: the GRU with Y laid out by its output_layout.
void computeCxGRU(const RecurrentArgs& pArgs);
/// The GRU and cxGRU of float weights (X float16 or float), in single
/// precision and of any number of batch entries.
void computeFloatGRU(const RecurrentArgs& pArgs);
void computeFloatCxGRU(const RecurrentArgs& pArgs);
/// <X, weights>: <float>, <float16, float>, <float16>, <int8_t>.
template <typename... T> void computeLSTM(const RecurrentArgs& pArgs);
/// <float>, <float16, float>, <float16>, <int8_t>, <int16_t>.
template <typename... T> void computeCxLSTM(const RecurrentArgs& pArgs);

} // namespace qelv

#endif
