//===- OptimizerPasses.h - The system's own passes of the onnx optimizer ---===//
//
// Fourteen predicate-based passes of the onnx optimizer's framework, run by
// onnc::ONNXOptPass under the names of its pass-name table. Their transforms
// ask for up to three nodes to be destroyed (the matched node, then the one
// or two nodes before it in list order), which OwnPredicatePass carries out;
// the library's own base knows one.
//
// The tensor operations rearrange or scale constant weights in place
// (FLOAT, FLOAT16 and DOUBLE, raw or typed); their errors are the onnx
// library's exceptions, which ONNXOptPass reports.
//
// A transform that would change what the graph computes (a node of another
// pattern destroyed, an attribute it cannot fold, a broadcast it cannot
// keep) declines the match and leaves the graph as it was.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_LIB_OPTIMIZERPASSES_H
#define ONNC_TRANSFORMS_LIB_OPTIMIZERPASSES_H

#include <onnxoptimizer/pass.h>

#include <memory>
#include <string>
#include <vector>

namespace onnx {
namespace optimization {

/// What a transform asks the walk to destroy after it ran.
enum OwnDestroyRequest : int {
  kDestroyNone = 0,  ///< nothing
  kDestroyNode = 1,  ///< the matched node
  kDestroyTwo = 2,   ///< the matched node and the node before it
  kDestroyThree = 3, ///< the matched node and the two nodes before it
};

/// The framework of the own passes: a name, a predicate over one node and a
/// transform that may set a destroy request.
class OwnPredicatePass : public PredicateBasedPass {
public:
  OwnPredicatePass(int pType, int pEfficiency, int pOptimization, const char* pName)
      : PredicateBasedPass(PassType(pType), PassEfficiency(pEfficiency),
                           PassOptimizationType(pOptimization)),
        m_Name(pName) {}

  std::string getPassName() const override { return m_Name; }

  /// Subgraphs of each node first, then the predicate and the transform on
  /// each node in list order, then the destroy request. Nodes a transform
  /// inserts before the matched node are not visited in this run.
  std::shared_ptr<PostPassAnalysis> runPass(Graph& pGraph) override;

  /// The transform with the destroy request it sets (0 to 3).
  virtual bool transform(Node* pNode, Graph& pGraph, int& pDestroy) = 0;

  /// The library's interface: requests above 1 cannot be expressed there.
  bool runTransform(Node* pNode, Graph& pGraph, NodeDestroyType& pDestroy) final;

private:
  unsigned walk(Graph& pGraph);
  std::string m_Name;
};

/// One own pass: its class, registered name and constructor arguments, then
/// any further member declarations.
#define QELV_OWN_OPTIMIZER_PASS(CLASS, NAME, TYPE, EFF, OPT, ...)                             \
  class CLASS : public OwnPredicatePass {                                                     \
  public:                                                                                     \
    CLASS() : OwnPredicatePass(TYPE, EFF, OPT, NAME) {}                                       \
    bool patternMatchPredicate(Node* pNode) override;                                         \
    bool transform(Node* pNode, Graph& pGraph, int& pDestroy) override;                       \
    __VA_ARGS__                                                                               \
  }

// Fusions.
QELV_OWN_OPTIMIZER_PASS(FuseTwoReshape, "fuse_two_reshape", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(SwapReluReshape, "swap_relu_reshape", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(FuseTransposeIntoMatmul, "fuse_transpose_into_matmul", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(DeleteTransposeSqueeze, "delete_transpose_squeeze", 0, 1, 1, );
/// modify_gemm: B of the Gemm times the first element of the Mul's constant.
QELV_OWN_OPTIMIZER_PASS(FuseMulIntoGemm, "fuse_mul_into_gemm", 0, 1, 1,
                        static bool modify_gemm(Node* pGemm, Node* pMul, Graph& pGraph););
/// modify_conv: the Conv's weight slices and bias times the per-channel constant.
QELV_OWN_OPTIMIZER_PASS(FuseMulIntoConv, "fuse_mul_into_conv", 0, 1, 1,
                        static bool modify_conv(Node* pConv, Node* pMul, Graph& pGraph););
/// modify_conv: the Conv's bias plus the per-channel constant.
QELV_OWN_OPTIMIZER_PASS(FuseAddIntoConv, "fuse_add_into_conv", 0, 1, 1,
                        static bool modify_conv(Node* pConv, Node* pAdd, Graph& pGraph););

// Replacements.
QELV_OWN_OPTIMIZER_PASS(ReplaceGemmByConv, "replace_gemm_by_conv", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(ReplaceGroupByConv, "replace_group_by_conv", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(ReplacePadByConv, "replace_pad_by_conv", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(ReplaceMatmulByConv, "replace_matmul_by_conv", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(ReplaceMatmulByMul, "replace_matmul_by_mul", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(Turn3dTo4d, "turn_3d_to_4d", 0, 1, 1, );
QELV_OWN_OPTIMIZER_PASS(MinusRedundantPads, "minus_redundant_pads", 4, 1, 3, );

#undef QELV_OWN_OPTIMIZER_PASS

// ---------------------------------------------------------------- tensor operations
/// Rows of an [R, C] matrix reordered so that the product with a Transpose
/// (by pPerm, of a tensor of shape pShape) flattened into R values equals
/// the product with the untransposed tensor. sizes stay.
void transpose(Tensor& pTensor, const std::vector<int64_t>& pShape,
               const std::vector<int64_t>& pPerm);
/// A [K, M] matrix as the Conv weight [M, K/(H*W), H, W]; H and W are
/// pShape[2] and pShape[3].
void reshape(Tensor& pTensor, const std::vector<int64_t>& pShape);
/// Every element times the first element of pOther (same element type).
void mMultiply(Tensor& pTensor, const Tensor& pOther);

// ---------------------------------------------------------------- graph helpers
namespace own {

bool isGraphOutput(const Value* pValue);
/// The graph's input node or its initializer node produces it.
bool isGraphInput(const Value* pValue);
/// pOld's readers may read pNew instead without a graph input or output
/// losing its name.
bool canBypass(const Value* pOld, const Value* pNew);
/// Makes pOld's readers read pNew; pNew keeps its own recorded shape (the
/// library's replaceAllUsesWith hands pOld's shape on).
void bypass(Value* pOld, Value* pNew);
/// The initializer named like the value, or null.
const Tensor* initializerOf(const Graph& pGraph, const Value* pValue);
/// Drops the value's initializer and graph input when nothing reads it.
void removeIfUnused(Graph& pGraph, Value* pValue);
/// Input pIdx of pNode becomes a new initializer holding pTensor; the old
/// one goes when nothing else reads it.
void replaceWeight(Graph& pGraph, Node* pNode, size_t pIdx, const Tensor& pTensor);
/// Recorded dimensions (-1 for a symbolic one); empty without a shape.
std::vector<int64_t> dimsOf(const Value* pValue);
/// A recorded shape of exactly pRank known, non-negative dimensions.
bool knownDims(const Value* pValue, size_t pRank);
/// pUser is the only reader and the value is no graph output.
bool onlyUser(const Value* pValue, const Node* pUser);
/// None of the node's outputs is read or a graph output.
bool allUnused(const Node* pNode);
/// An integer-list attribute, or pDefault.
std::vector<int64_t> intsOr(Node* pNode, const char* pName, std::vector<int64_t> pDefault);
/// An INT64 tensor's values (raw little-endian bytes or the list).
std::vector<int64_t> int64Values(const Tensor& pTensor);
/// FLOAT or DOUBLE values as doubles; false for other element types.
bool readReals(const Tensor& pTensor, std::vector<double>& pOut);
/// A tensor of that element type (FLOAT or DOUBLE) and dims holding pValues.
Tensor realTensor(int32_t pType, const std::vector<int64_t>& pDims,
                  const std::vector<double>& pValues);
/// The destroy request that removes pNode and, before it, pDead (in list
/// order, nearest first) when they stand right before it; otherwise the
/// dead nodes are destroyed at once and the request is 1.
int destroyWithPredecessors(Node* pNode, const std::vector<Node*>& pDead);

} // namespace own

} // namespace optimization
} // namespace onnx

#endif
