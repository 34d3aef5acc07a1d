//===- IROptimizationPasses.h - Optional rewrites of the compute graphs ---===//
//
// The passes that the backend adds by option code, after tensor selection:
//   0 DivideGlobalAPIntoAPs        GlobalAveragePool as AveragePools of
//                                  kernels within a limit (8)
//   1 EliminateIdentity            readers of an Identity read its input
//   2 PropagateConstWithDiffShape  a constant takes the shape of the
//                                  Flatten/Reshape/Squeeze/Unsqueeze it feeds
//   3 ExpandBatchNormalization     an inference BatchNormalization with
//                                  constant parameters as Add then Mul
//   4 ReplaceGemmByConv            a Gemm with constant weight and bias as a
//                                  Conv over the whole extent and a Reshape
//
// Names the rewrites generate are a fixed prefix and a process-wide counter;
// a name the model already holds is skipped. An operator that a rewrite
// cannot express exactly stays as it is.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_IROPTIMIZATIONPASSES_H
#define ONNC_TRANSFORMS_IROPTIMIZATIONPASSES_H

#include <onnc/Core/Pass.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace onnc {

class ComputeOperator;
class Tensor;
class BatchNormalization;

class DivideGlobalAPIntoAPs : public CustomPass<DivideGlobalAPIntoAPs> {
public:
  explicit DivideGlobalAPIntoAPs(int64_t pMaxKernelSize = 8) : maxKernelSize(pMaxKernelSize) {}

  /// 1 when a GlobalAveragePool was replaced.
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;

  /// Kernel factors of pExtent, each at most pLimit, largest first, in the
  /// least number of stages; empty when there is none.
  static std::vector<int64_t> factorize(int64_t pExtent, int64_t pLimit);
  /// The least k >= 1 with pLimit^k >= pExtent.
  static int64_t countStages(int64_t pExtent, int64_t pLimit);
  /// factorize of pExtent, pExtent + 1, ... : the first that has factors.
  static std::vector<int64_t> findFactors(int64_t pExtent, int64_t pLimit);

  /// The largest kernel extent of a replacing pool.
  int64_t maxKernelSize;

private:
  /// The pools (and the correcting Mul) for the factors; first and last
  /// operator, or nulls for an element kind without a chain.
  std::pair<ComputeOperator*, ComputeOperator*>
  createPoolChain(ComputeGraph& pCG, Tensor& pInput, const std::vector<int64_t>& pFactors);
};

class EliminateIdentity : public CustomPass<EliminateIdentity> {
public:
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;
};

class PropagateConstWithDiffShape : public CustomPass<PropagateConstWithDiffShape> {
public:
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;
};

class ExpandBatchNormalization : public CustomPass<ExpandBatchNormalization> {
public:
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;

  /// Inputs 1 to 4 are each an Initializer's output.
  static bool hasConstantParameters(const BatchNormalization& pBN);

private:
  /// Builds the Add and the Mul; false (nothing changed) when the
  /// parameters cannot be expanded exactly.
  bool expand(ComputeGraph& pCG, BatchNormalization& pBN);
};

class ReplaceGemmByConv : public CustomPass<ReplaceGemmByConv> {
public:
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;

  /// A new 4-D tensor S4 = Reshape(S) that pUser now reads in place of S.
  static Tensor* reshapeTo4D(ComputeGraph& pCG, Tensor& pS, ComputeOperator& pUser);
  /// Conv(X, B, C) and the closing Reshape to [N, M], which has its inputs
  /// but no output yet.
  static ComputeOperator* createConv(ComputeGraph& pCG, Tensor& pX, Tensor& pB, Tensor& pC);
};

/// A new pass of that class name ("ExpandBatchNormalization", ...), or null.
/// pParameter is DivideGlobalAPIntoAPs's kernel limit (8 when 0).
ModulePass* createIROptimizationPass(const std::string& pName, int pParameter = 0);

// Element operations of the rewrites, in place, by element kind (bool and
// string tensors stay as they are). A tensor's elements are those its buffer
// holds, at most its dims' count.

/// Element-wise with pOther (same kind, read at the same index): 0 add,
/// 1 subtract, 2 multiply, 3 divide (an integer division by 0 gives 0).
void applyElementwise(Tensor& pTensor, const Tensor& pOther, int pOperation);
/// Every element plus pValue (truncated toward zero for integer kinds).
void addScalar(Tensor& pTensor, double pValue);
/// 0: the square root of every element.
void applyUnary(Tensor& pTensor, int pOperation);
/// The first two dims [R, K] transposed to [K, R].
void transposeTensor2D(Tensor& pTensor);
/// Every element times pFactor.
void scaleTensor(Tensor& pTensor, double pFactor);
/// dims [pLength]; when the last dim differs from pLength, pLength copies of
/// element 0 (the buffer grows to hold them).
void broadcastToLength(Tensor& pTensor, int64_t pLength);

} // namespace onnc

#endif
