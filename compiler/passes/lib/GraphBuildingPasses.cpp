//===- GraphBuildingPasses.cpp - The skeleton of a compute graph ----------===//
#include <onnc/Transforms/GraphBuildingPasses.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>

#include <map>
#include <set>
#include <string>

namespace onnc {

// ---------------------------------------------------------------- BookONNXGraphs
Pass::ReturnType BookONNXGraphs::runOnModule(Module& pModule) {
  if (!pModule.getRootTensorGraph())
    return kModuleNoChanged;
  // The module booked its graph when it took it; every booking gets the
  // compute graph of its name, which the graph-building passes look up.
  for (const auto& booking : pModule.getOnnxGraphs())
    if (!pModule.getComputeGraph(booking.first))
      pModule.createComputeGraph(booking.first);
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- BuildInitializers
namespace {

/// An Initializer of pValue with the data pData; nothing when the tensor
/// cannot be made (createTensor says why).
void addInitializer(ComputeGraph& pCG, const ::onnx::Value& pValue, const ::onnx::Tensor& pData) {
  const std::string name = pValue.uniqueName();
  Initializer* op = pCG.addOperator<Initializer>(StringAttr(name));
  Tensor* t = createTensor(pCG, pValue, pData);
  if (t)
    op->setTensor(*t);
  else
    pCG.erase(*op);
}

} // namespace

Pass::ReturnType BuildInitializers::runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) {
  std::map<std::string, const ::onnx::Tensor*> initializers;
  const std::vector<::onnx::Tensor>& tensors = pGraph.initializers();
  const std::vector<std::string>& names = pGraph.initializer_names();
  for (size_t i = 0; i < tensors.size() && i < names.size(); ++i)
    initializers[names[i]] = &tensors[i];
  if (initializers.empty())
    return kModuleChanged;

  std::set<std::string> done;
  for (const ::onnx::Value* v : pGraph.inputs()) {
    const std::string name = v->uniqueName();
    auto it = initializers.find(name);
    if (it == initializers.end() || !done.insert(name).second)
      continue;
    addInitializer(pCG, *v, *it->second);
  }

  // Since ir_version 4 an initializer need not be a graph input; the ONNX IR
  // then holds it as a value of its own. Every one the graph reads gets its
  // Initializer too, in the order of first use.
  auto visit = [&](const ::onnx::Value* pValue) {
    if (!pGraph.is_constant_initializer(pValue))
      return;
    const std::string name = pValue->uniqueName();
    auto it = initializers.find(name);
    if (it == initializers.end() || !done.insert(name).second)
      return;
    addInitializer(pCG, *pValue, *it->second);
  };
  for (const ::onnx::Node* node : pGraph.nodes())
    for (const ::onnx::Value* in : node->inputs())
      visit(in);
  for (const ::onnx::Value* out : pGraph.outputs())
    visit(out);
  return kModuleChanged;
}

// ---------------------------------------------------------------- BuildInputOperators
Pass::ReturnType BuildInputOperators::runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) {
  const std::vector<std::string>& initNames = pGraph.initializer_names();
  const std::set<std::string> initializers(initNames.begin(), initNames.end());
  for (const ::onnx::Value* v : pGraph.inputs()) {
    const std::string name = v->uniqueName();
    if (initializers.count(name))
      continue;
    InputOperator* op = pCG.addOperator<InputOperator>(StringAttr(name));
    Tensor* t = createComputeTensor(*pCG.getModule(), pCG, *v);
    if (!t) {
      // An element type without tensor, or a second input of the same name.
      pCG.erase(*op);
      continue;
    }
    op->setTensor(*t);
    op->setInstanceName(op->getTypeName().str() + ":" + name);
  }
  return kModuleChanged;
}

// ---------------------------------------------------------------- BuildOutputOperators
Pass::ReturnType BuildOutputOperators::runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) {
  for (const ::onnx::Value* v : pGraph.outputs()) {
    const std::string name = v->uniqueName();
    Value* value = pCG.getModule()->getValue(name);
    if (!value)
      value = createComputeTensor(*pCG.getModule(), pCG, *v);
    if (!value)
      continue;
    OutputOperator* op = pCG.addOperator<OutputOperator>(StringAttr(name));
    op->addInput(*value);
    op->setInstanceName(op->getTypeName().str() + ":" + name);
  }
  return kModuleChanged;
}

// ---------------------------------------------------------------- creation, registration
ModulePass* createBookONNXGraphsPass() { return new BookONNXGraphs(); }
ModulePass* createBuildInitializersPass() { return new BuildInitializers(); }
ModulePass* createBuildInputOperatorsPass() { return new BuildInputOperators(); }
ModulePass* createBuildOutputOperatorsPass() { return new BuildOutputOperators(); }

namespace {
template <typename P>
Pass* make() {
  return new P();
}
} // namespace

void registerBookONNXGraphsPass(PassRegistry& pRegistry) {
  pRegistry.registerPass(
      new PassRegistry::Entry("BookONNXGraphs", BookONNXGraphs::id(), &make<BookONNXGraphs>));
}

void registerBuildInitializersPass(PassRegistry& pRegistry) {
  pRegistry.registerPass(new PassRegistry::Entry("BuildInitializers", BuildInitializers::id(),
                                                 &make<BuildInitializers>));
}

void registerBuildInputOperatorsPass(PassRegistry& pRegistry) {
  pRegistry.registerPass(new PassRegistry::Entry(
      "BuildInputOperators", BuildInputOperators::id(), &make<BuildInputOperators>));
}

void registerBuildOutputOperatorsPass(PassRegistry& pRegistry) {
  pRegistry.registerPass(new PassRegistry::Entry(
      "BuildOutputOperators", BuildOutputOperators::id(), &make<BuildOutputOperators>));
}

} // namespace onnc
