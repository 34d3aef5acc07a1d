//===- ReplaceGemmByConv.cpp - A fully connected Gemm as a Conv -----------===//
//
// Y = alpha * A * B' + beta * C with constant B and C becomes
// Reshape(Conv(X, B, C), {N, M}), the Conv's kernel covering the whole extent
// of X, the 4-D tensor that the chain of shape-only operators in front of
// A flattened. alpha, beta and transB are folded into B and C; a Reshape
// in front of a Relu on the chain moves behind it, so that the Relu reads
// the 4-D tensor.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/IROptimizationPasses.h>

#include "IRPassSupport.h"

#include <onnc/IR/Compute/Operators.h>

#include <unordered_set>

namespace onnc {

using namespace irpass;

namespace {

uint32_t s_ConvCounter = 0;
uint32_t s_ReshapeCounter = 0;
uint32_t s_ShapeCounter = 0;

const std::unordered_set<const void*>& reshapeLikeKinds() {
  static const std::unordered_set<const void*> s_Kinds = {&Squeeze::ID, &Unsqueeze::ID,
                                                          &Reshape::ID, &Flatten::ID};
  return s_Kinds;
}

/// [N, K] -> [N, K, 1, 1]; [N, C, L] -> [N, C, L, 1]; [N, C, D, H, W] ->
/// [N, C, D, H * W].
Tensor::Dimensions fourDims(const Tensor::Dimensions& pDims) {
  Tensor::Dimensions d(4, 1);
  for (size_t i = 0; i < pDims.size(); ++i) {
    if (i < 4)
      d[i] = pDims[i];
    else
      d[3] *= pDims[i];
  }
  return d;
}

bool isNumeric(Value::Type pKind) {
  return withElementType(pKind, [](auto) {});
}

} // namespace

Tensor* ReplaceGemmByConv::reshapeTo4D(ComputeGraph& pCG, Tensor& pS, ComputeOperator& pUser) {
  Module& module = *pCG.getModule();
  const Tensor::Dimensions dims = fourDims(pS.getDimensions());
  Tensor* shape =
      addInt64Constant(pCG, freshName(module, "replace_gemm_by_conv_shape_", s_ShapeCounter), dims);
  Tensor* s4 = pS.create();
  s4->setName(freshName(module, "replace_gemm_by_conv_reshape_", s_ReshapeCounter));
  s4->setDimensions(dims);
  pCG.addValue(s4);
  for (unsigned i = 0; i < pUser.getNumOfInputs(); ++i)
    if (pUser.getInput(i) == &pS)
      pUser.replaceInput(i, *s4);
  auto* reshape = pCG.addOperator<Reshape>();
  reshape->addInput(pS);
  reshape->addInput(*shape);
  reshape->addOutput(*s4);
  nameAfterOutput(*reshape);
  return s4;
}

ComputeOperator* ReplaceGemmByConv::createConv(ComputeGraph& pCG, Tensor& pX, Tensor& pB,
                                               Tensor& pC) {
  Module& module = *pCG.getModule();
  const int64_t N = pX.dimension(0), M = pB.dimension(0);
  pB.setDimensions({M, pX.dimension(1), pX.dimension(2), pX.dimension(3)});
  broadcastToLength(pC, M);
  auto* conv = pCG.addOperator<Conv>(StringAttr("NOTSET"), IntsAttr({1, 1}), IntAttr(1),
                                     IntsAttr({pX.dimension(2), pX.dimension(3)}),
                                     IntsAttr({0, 0, 0, 0}), IntsAttr({1, 1}));
  conv->addInput(pX);
  conv->addInput(pB);
  conv->addInput(pC);
  // X's kind and quantisation parameters, none of its bytes.
  Tensor* out = pX.clone();
  out->data = std::make_shared<qelv::QELVTensor>();
  out->setName(freshName(module, "replace_gemm_by_conv_", s_ConvCounter));
  out->setDimensions({N, M, 1, 1});
  pCG.addValue(out);
  conv->addOutput(*out);
  nameAfterOutput(*conv);
  Tensor* shape =
      addInt64Constant(pCG, freshName(module, "replace_gemm_by_conv_shape_", s_ShapeCounter), {N, M});
  auto* reshape = pCG.addOperator<Reshape>();
  reshape->addInput(*out);
  reshape->addInput(*shape);
  return reshape;
}

Pass::ReturnType ReplaceGemmByConv::runOnComputeGraph(ComputeGraph& pCG) {
  std::vector<ComputeOperator*> removal;
  for (ComputeOperator& op : pCG) {
    if (!Gemm::isKind(&op) || op.getNumOfInputs() != 3 || op.getNumOfOutputs() != 1)
      continue;
    auto& g = static_cast<Gemm&>(op);
    Tensor& A = *g.getInputTensor(0);
    Tensor& B = *g.getInputTensor(1);
    Tensor& C = *g.getInputTensor(2);
    Tensor& Y = *g.getOutputTensor(0);
    if (A.getUses().size() != 1 || B.getUses().size() != 1 || C.getUses().size() != 1 ||
        g.transA.value() != 0 || !Initializer::isKind(definer(&B)) ||
        !Initializer::isKind(definer(&C)))
      continue;

    // The chain of shape-only operators in front of A, nearest A first.
    std::vector<ComputeOperator*> chain;
    Tensor* S = &A;
    for (ComputeOperator* d = definer(S); S->getUses().size() == 1 && d &&
                                          reshapeLikeKinds().count(d->getKindId()) &&
                                          d->getNumOfInputs() >= 1;
         d = definer(S)) {
      chain.push_back(d);
      S = d->getInputTensor(0);
    }
    ComputeOperator* user = chain.empty() ? static_cast<ComputeOperator*>(&g) : chain.back();
    // A Reshape in front of a Relu that only the chain reads moves behind it.
    ComputeOperator* relu = definer(S);
    ComputeOperator* P = Relu::isKind(relu) ? definer(relu->getInput(0)) : nullptr;
    const bool bypass = Reshape::isKind(P) && P->getNumOfInputs() >= 1 &&
                        relu->getInput(0)->getUses().size() == 1 && S->getUses().size() == 1;
    const Tensor::Dimensions xDims =
        fourDims(bypass ? P->getInputTensor(0)->getDimensions() : S->getDimensions());

    // What the Conv needs: A is [N, K] with N and K those of X, and B is the
    // [K, M] (or, with transB, [M, K]) matrix of the bytes it holds.
    if (B.getNumOfDimensions() != 2 || A.getNumOfDimensions() != 2 || !isNumeric(B.kind()) ||
        !isNumeric(C.kind()))
      continue;
    const int64_t K = g.transB.value() ? B.dimension(1) : B.dimension(0);
    const int64_t M = g.transB.value() ? B.dimension(0) : B.dimension(1);
    if (A.dimension(0) != xDims[0] || A.dimension(1) != K || xDims[1] * xDims[2] * xDims[3] != K ||
        Y.getNumOfDimensions() != 2 || Y.dimension(0) != xDims[0] || Y.dimension(1) != M ||
        storedElements(B, elementWidth(B.kind())) < static_cast<uint64_t>(K * M))
      continue;

    // Fold the attributes into the constants; the Gemm is replaced from here on.
    if (g.transB.value() == 0)
      transposeTensor2D(B);
    scaleTensor(B, g.alpha.value());
    scaleTensor(C, g.beta.value());

    if (bypass) {
      Value* shape = P->getNumOfInputs() > 1 ? P->getInput(1) : nullptr;
      ComputeOperator* shapeInit = definer(shape);
      if (Initializer::isKind(shapeInit) && shape->getUses().size() == 1) {
        shapeInit->removeAllOutputs();
        pCG.erase(*shapeInit);
      }
      S->setDimensions(P->getInputTensor(0)->getDimensions());
      relu->getInput(0)->replaceAllUsesWith(*P->getInput(0));
      detach(*P);
      pCG.erase(*P);
    }
    Tensor* X = S->getNumOfDimensions() == 4 ? S : reshapeTo4D(pCG, *S, *user);
    for (ComputeOperator* c : chain) {
      for (unsigned i = 1; i < c->getNumOfInputs(); ++i) {
        Value* in = c->getInput(i);
        ComputeOperator* d = definer(in);
        if (d && in->getUses().size() == 1) {
          detach(*d);
          pCG.erase(*d);
        }
      }
      detach(*c);
      pCG.erase(*c);
    }
    ComputeOperator* closing = createConv(pCG, *X, B, C);
    g.removeAllOutputs();
    closing->addOutput(Y);
    nameAfterOutput(*closing);
    g.removeAllInputs();
    removal.push_back(&g);
  }
  return eraseAndSort(pCG, removal);
}

} // namespace onnc
