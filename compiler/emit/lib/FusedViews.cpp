//===- FusedViews.cpp - Temporary operators over a fused operator's values ===//
#include <qelv/emit/FusedOperators.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/EmitUtils.h>

namespace qelv {

// Builds temporary operators that present a fused operator's values as those of a plain one. Both
// functions attach the existing values, not copies, and pair every addInput with a removeLastUses
// of one use. fusedActivationView covers the activation half, reading and writing the fused output
// in place.
void wireFusedView(onnc::ComputeOperator& pView, const onnc::ComputeOperator& pFused) {
  for (onnc::Value* v : pFused.getInputs())
    if (v) {
      pView.addInput(*v);
      removeLastUses(*v, 1);
    }
  if (pFused.getNumOfOutputs() > 0) {
    // addOutput takes a tensor, so a local one opens slot 0; it must be replaced before it goes
    // out of scope.
    onnc::Tensor placeholder;
    pView.addOutput(placeholder);
    pView.replaceOutput(0, *const_cast<onnc::Value*>(pFused.getOutput(0)));
  }
  pView.setInstanceName(pFused.getInstanceName());
}

std::unique_ptr<onnc::ComputeOperator> fusedActivationView(const onnc::ComputeOperator& pFused,
                                                           unsigned pOwnInputs,
                                                           const onnc::ComputeOperator& pAct) {
  std::unique_ptr<onnc::ComputeOperator> view;
  if (onnc::Relu::isKind(&pAct))
    view.reset(new onnc::Relu());
  else if (onnc::PRelu::isKind(&pAct))
    view.reset(new onnc::PRelu());
  else if (onnc::Clip::isKind(&pAct))
    view.reset(new onnc::Clip());
  else if (onnc::LeakyRelu::isKind(&pAct))
    view.reset(new onnc::LeakyRelu(static_cast<const onnc::LeakyRelu&>(pAct).alpha));
  // Other kinds give null, before any use list is touched.
  if (!view || pFused.getNumOfOutputs() < 1)
    return nullptr;
  auto* y = const_cast<onnc::Value*>(pFused.getOutput(0));
  view->addInput(*y);
  removeLastUses(*y, 1);
  // The activation's first input is the pair's inner result, so only the rest are fetched. With
  // pOwnInputs 3 and a two-input PRelu, that is input 3.
  const unsigned own = pAct.getNumOfInputs() > 0 ? pAct.getNumOfInputs() - 1 : 0;
  for (unsigned i = pOwnInputs; i < pFused.getNumOfInputs() && i - pOwnInputs < own; ++i) {
    auto* v = const_cast<onnc::Value*>(pFused.getInput(i));
    view->addInput(*v);
    removeLastUses(*v, 1);
  }
  onnc::Tensor placeholder;
  view->addOutput(placeholder);
  view->replaceOutput(0, *y);
  view->setInstanceName(pFused.getInstanceName());
  return view;
}

} // namespace qelv
