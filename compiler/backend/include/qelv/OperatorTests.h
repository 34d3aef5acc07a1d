//===- OperatorTests.h - Questions the NPU code asks of IR operators ------===//
//
// Shared by the target calculations, the emitters and the passes. Fused
// operators are seen through the functions their layer installs in
// qelv::backendServices(); without that layer no fused operator exists.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_OPERATORTESTS_H
#define QELV_OPERATORTESTS_H

#include <onnc/IR/Compute/Value.h>

namespace onnc {
class ComputeOperator;
class Conv;
class ConvTranspose;
class Tensor;
} // namespace onnc

namespace qelv {

/// Group is not 1 and equals both the input's channel count and the
/// weight's first dimension.
bool isDepthwiseConv(const onnc::Conv& pConv);
/// The output's channel count and the weight's first dimension equal the
/// group (group 1 included).
bool isDepthwiseConvTranspose(const onnc::ConvTranspose& pConv);

/// The Conv or ConvTranspose of a fused convolution; null for anything else.
const onnc::Conv* getFusedConv(const onnc::ComputeOperator* pOp);
const onnc::ConvTranspose* getFusedConvTranspose(const onnc::ComputeOperator* pOp);
/// The activation of a fused convolution, or null.
const onnc::ComputeOperator* getFusedActivation(const onnc::ComputeOperator* pOp);

/// The operator itself when it is a Conv, else the Conv a fused convolution
/// holds (null when neither); the same for ConvTranspose.
const onnc::Conv* asConv(const onnc::ComputeOperator* pOp);
const onnc::ConvTranspose* asConvTranspose(const onnc::ComputeOperator* pOp);

/// MatMul, Gemm, Conv, ConvTranspose, their fused forms or Resize.
bool isConvEngineOperator(const onnc::ComputeOperator* pOp);
bool isCxDataConvert(const onnc::ComputeOperator* pOp);
/// LSTM, cxLSTM, GRU or cxGRU.
bool isRnnOperator(const onnc::ComputeOperator* pOp);
/// Sigmoid, Tanh, HardSwish, HardSigmoid, Softplus, Elu, cxHardSwish,
/// cxSwish, cxMish or cxGelu.
bool isLutActivation(const onnc::ComputeOperator* pOp);
/// Operators whose output tensors take the size their NPU data already has:
/// Transpose, Reshape, cxAfterProc, and cxLayerNorm, MatMul, Softmax and
/// cxSoftmax13 that an emitter compiled (emitted == 1).
bool testOperatorForMemSize(const onnc::ComputeOperator* pOp);
/// A tensor of 3 or 5 dims stored in the recurrent-layer layout: output 0
/// or input 0 of a recurrent operator, or (5 dims) data a cxDataConvert
/// produces or reads. These tensors have the NC1HWC2 shape.
bool usesRnnLayout(const onnc::Tensor& pTensor);
/// The four-dimensional Y [S, D, N, H] of an LSTM or cxLSTM (output 0),
/// which the NPU chain writes as S x D x N rows of H rounded up to the atom.
bool holdsRecurrentRows(const onnc::Tensor& pTensor);
/// The rows in which the NPU chain writes a result of a recurrent layer:
/// {rows, values a row}, each row rounded up to whole atoms of pAtom
/// values; {0, 0} for any other tensor. Y [S, D, N, H] of an LSTM or cxLSTM
/// (holdsRecurrentRows) is S x D x N rows of H. A final state Y_h or Y_c
/// [D, N, H] (output 1 or 2 of an LSTM, cxLSTM, GRU or cxGRU) the chain
/// writes as its D x N x H values one after the other (each direction's
/// items at D x N x H of the element size): D x N rows of H where H is
/// whole atoms, else D rows of N x H where those are, else one row (the
/// model file keeps its plain dimensions, which those values are).
struct RecurrentRows {
  int64_t rows = 0;
  int64_t width = 0;
};
RecurrentRows recurrentRows(const onnc::Tensor& pTensor, int64_t pAtom);
/// The element kind the tensor's quantised type name gives ("int8" 3, ...),
/// else its own kind.
onnc::Value::Type dtypeFromName(const onnc::Tensor& pTensor);

} // namespace qelv

#endif
