//===- GraphEditing.h - Editing steps of the NPU preparation passes -------===//
//
// The steps the tiling and preparation passes share when they replace an
// operator by several: new tensors and constants, inputs and outputs with
// their operand arcs, conversions, names that are still free.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_NPUPREP_GRAPHEDITING_H
#define QELV_NPUPREP_GRAPHEDITING_H

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeGraph.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qelv {
namespace npu {

/// Operand-arc kinds the passes give the arcs they add.
enum ArcKind : int32_t { kArcInput = 1, kArcOutput = 2, kArcInternal = 3, kArcConstant = 4 };

/// printf-style formatting into a string.
std::string formatString(const char* pFormat, ...) __attribute__((format(printf, 1, 2)));

/// The part of a name after its last '_' (the whole name without one).
std::string splitAtLastUnderscore(const std::string& pName);

/// pFormat filled with pBase and 0, 1, 2, ... until no value of the module
/// has that name.
std::string firstFreeName(const onnc::ComputeGraph& pGraph, const char* pFormat,
                          const std::string& pBase);

/// The operator's instance name after its first ':' (the whole name
/// without one).
std::string nameAfterColon(const onnc::ComputeOperator& pOp);

/// A new Initializer named pName, appended to the graph.
onnc::Initializer* createValue(onnc::ComputeGraph& pGraph, const std::string& pName);

/// A new tensor of kind pKind registered under pName; a taken name is a
/// fatal error (the passes name only what they make).
onnc::Tensor* addTensorOfKind(onnc::ComputeGraph& pGraph, onnc::Value::Type pKind,
                              const std::string& pName);

/// A new float constant pName with its Initializer, of dims pDims, holding
/// pValues.
onnc::Tensor* addFloatConstant(onnc::ComputeGraph& pGraph, const std::string& pName,
                               const onnc::Tensor::Dimensions& pDims, const float* pValues);

/// pValue as the next input of pOp, with an operand arc of kind pKind (0:
/// none).
void addInput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, onnc::Value& pValue,
              int32_t pKind);

/// pValue as the next output of pOp.
void addOutput(onnc::ComputeOperator& pOp, onnc::Value& pValue);

/// The quantisation fields of pFrom into pTo.
void copyQuantization(const onnc::Tensor& pFrom, onnc::Tensor& pTo);

/// A new cxDataConvert between the element types of pFrom and pTo, appended.
onnc::ComputeOperator* addDataConvert(onnc::ComputeGraph& pGraph, onnc::Tensor& pFrom,
                                      onnc::Tensor& pTo, int32_t pInputKind);

/// The element-type name a cxDataConvert uses ("int8", "float16", ...).
std::string dtypeNameOf(onnc::Value::Type pKind);

/// Removes a constant no operator reads any more: its Initializer and the
/// tensor. A constant some other operator still reads is kept.
void eraseConstantIfUnused(onnc::ComputeGraph& pGraph, onnc::Tensor& pConstant);

/// The output of one piece of an operator split into pieces along the
/// channels: a new tensor pName of pWhole's kind, dims and quantisation with
/// pChannels channels, written by pPiece and read next by pConcat.
onnc::Tensor* addPieceOutput(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pPiece,
                             onnc::ComputeOperator& pConcat, const onnc::Tensor& pWhole,
                             const std::string& pName, int64_t pChannels);

/// Ends the replacement of pOp by other operators: pOp is erased, and its
/// weight pW and bias pB (may be null) with it unless another operator
/// still reads them.
void eraseReplaced(onnc::ComputeGraph& pGraph, onnc::ComputeOperator& pOp, onnc::Tensor& pW,
                   onnc::Tensor* pB);

/// The float32 values of a constant; empty when it holds none.
const float* floatData(const onnc::Tensor& pTensor);

/// Dims as int32.
std::vector<int32_t> dims32(const onnc::Tensor& pTensor);

/// pName, or the first free "<pName>_<i>" (i = 0, 1, ...) when the module
/// has a value of that name already.
std::string freeName(const onnc::ComputeGraph& pGraph, const std::string& pName);

/// freeName of "<constant>_branch<index>".
std::string branchConstantName(onnc::ComputeGraph& pGraph, const onnc::Tensor& pFrom, int pIndex);

/// Rows [pRow, pRow + pRows) along dim 0 of constant pFrom as a new float
/// constant pName, with the matching per-channel quantisation entries (a
/// second-level scale behind the rows is kept).
onnc::Tensor* sliceRows(onnc::ComputeGraph& pGraph, const onnc::Tensor& pFrom, int64_t pRow,
                        int64_t pRows, const std::string& pName);

/// Gives every operator of the graph, in order, to pRewrite, which returns
/// the last operator it added in place of it (null: nothing changed). The
/// operators added in place of the last one are walked too. The graph is
/// sorted again when anything changed; whether anything did.
bool rewriteOperators(onnc::ComputeGraph& pGraph,
                      const std::function<onnc::ComputeOperator*(onnc::ComputeOperator&)>& pRewrite);

} // namespace npu
} // namespace qelv

#endif
