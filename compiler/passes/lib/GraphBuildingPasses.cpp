//===- GraphBuildingPasses.cpp - The skeleton of a compute graph ----------===//
#include <onnc/Transforms/GraphBuildingPasses.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>
#include <string>

namespace onnc {

// ---------------------------------------------------------------- BookONNXGraphs
namespace {

/// The key under which the module booked its own graph.
std::string rootKey(const Module& pModule, const ::onnx::Graph* pRoot) {
  for (const auto& booking : pModule.getOnnxGraphs())
    if (booking.second == pRoot)
      return booking.first;
  return pRoot->has_name() && !pRoot->name().empty() ? pRoot->name() : std::string("top-level");
}

} // namespace

Pass::ReturnType BookONNXGraphs::runOnModule(Module& pModule) {
  ::onnx::Graph* root = pModule.getRootTensorGraph().get();
  if (!root)
    return kModuleNoChanged;
  // Depth first from the module's graph, last in first out, into the graph
  // of every node attribute named "Subgraph". Every graph reached is booked
  // once and gets the compute graph of its booking's name, which the
  // graph-building passes look up: the module's graph keeps the key it was
  // booked under; a nested graph is booked under its own name, or, when it
  // has none or another graph holds that name, under "onnc-graph-" and the
  // 1-based count of graphs given a compute graph so far.
  const ::onnx::Symbol subgraph("Subgraph");
  std::unordered_set<const ::onnx::Graph*> seen;
  std::vector<::onnx::Graph*> work{root};
  unsigned count = 0;
  while (!work.empty()) {
    ::onnx::Graph* g = work.back();
    work.pop_back();
    if (!seen.insert(g).second)
      continue;
    std::string key;
    if (g == root) {
      key = rootKey(pModule, root);
      pModule.bookOnnxGraph(key, g);
    } else {
      key = g->has_name() ? g->name() : std::string();
      auto takes = [&](const std::string& pKey) {
        return pModule.bookOnnxGraph(pKey, g) || pModule.getBookedOnnxGraph(pKey) == g;
      };
      for (unsigned n = count + 1; key.empty() || !takes(key); ++n)
        key = "onnc-graph-" + std::to_string(n);
    }
    if (!pModule.getComputeGraph(key))
      pModule.createComputeGraph(key);
    ++count;
    for (::onnx::Node* node : g->nodes()) {
      if (!node->hasAttribute(subgraph))
        continue;
      if (node->kindOf(subgraph) == ::onnx::AttributeKind::g) {
        work.push_back(node->g(subgraph).get());
      } else if (node->kindOf(subgraph) == ::onnx::AttributeKind::gs) {
        for (const std::shared_ptr<::onnx::Graph>& sub : node->gs(subgraph))
          work.push_back(sub.get());
      }
    }
  }
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- BuildInitializers
namespace {

template <typename T>
void releaseVector(std::vector<T>& pValues) {
  std::vector<T>().swap(pValues);
}

/// Drops the data of an initializer of the graph (which hands them out
/// read-only; the tensors themselves are the graph's own).
void releaseData(const ::onnx::Tensor& pHeld) {
  ::onnx::Tensor& t = const_cast<::onnx::Tensor&>(pHeld);
  if (t.is_raw_data()) {
    // An empty string moved in is copied into the old buffer, which stays
    // allocated; one too long for a string's own short buffer (16 bytes)
    // takes the buffer over, and the argument frees the old one. The data
    // end empty all the same.
    t.set_raw_data(std::string(16, '\0'));
    t.set_raw_data(std::string());
  }
  releaseVector(t.floats());
  releaseVector(t.doubles());
  releaseVector(t.int32s());
  releaseVector(t.int64s());
  releaseVector(t.uint64s());
  releaseVector(t.strings());
}

/// An Initializer of pValue with the data pData; nothing when the tensor
/// cannot be made (createTensor says why). Returns whether it was made.
/// The copy of data taken as it stands goes to pCopies.
bool addInitializer(ComputeGraph& pCG, const ::onnx::Value& pValue, const ::onnx::Tensor& pData,
                    std::vector<TensorDataCopy>& pCopies) {
  const std::string name = pValue.uniqueName();
  Initializer* op = pCG.addOperator<Initializer>(StringAttr(name));
  Tensor* t = createTensor(pCG, pValue, pData, &pCopies);
  if (t)
    op->setTensor(*t);
  else
    pCG.erase(*op);
  return t != nullptr;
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

  // Once its Initializer holds the data, a build's ONNX initializer need not
  // keep them (later passes read the compute tensor; one that got no tensor
  // keeps its data for them): the weights are not held twice until the pass
  // that releases the rest.
  // The Initializers are made in order; the data they take as they stand
  // are copied afterwards, the largest first, each ONNX initializer's let go
  // of as soon as its copy is made: a tensor's new block then mostly fits in
  // the memory freed before it.
  std::vector<TensorDataCopy> copies;
  std::vector<std::pair<const ::onnx::Tensor*, size_t>> copied; // data, copies made of it
  auto add = [&](const ::onnx::Value& pValue, const ::onnx::Tensor& pData) {
    const size_t before = copies.size();
    if (!addInitializer(pCG, pValue, pData, copies)) {
      copies.resize(before);
      return;
    }
    if (copies.size() > before)
      copied.emplace_back(&pData, before);
    else if (m_ReleaseData)
      releaseData(pData);
  };
  std::set<std::string> done;
  for (const ::onnx::Value* v : pGraph.inputs()) {
    const std::string name = v->uniqueName();
    auto it = initializers.find(name);
    if (it == initializers.end() || !done.insert(name).second)
      continue;
    add(*v, *it->second);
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
    add(*pValue, *it->second);
  };
  for (const ::onnx::Node* node : pGraph.nodes())
    for (const ::onnx::Value* in : node->inputs())
      visit(in);
  for (const ::onnx::Value* out : pGraph.outputs())
    visit(out);

  std::vector<size_t> order(copied.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return copies[copied[a].second].size > copies[copied[b].second].size;
  });
  for (size_t at : order) {
    copyTensorData(copies[copied[at].second]);
    if (m_ReleaseData)
      releaseData(*copied[at].first);
  }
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

// ---------------------------------------------------------------- ReleaseInitializerData
Pass::ReturnType ReleaseInitializerData::runOnGraph(::onnx::Graph& pGraph, ComputeGraph&) {
  for (const ::onnx::Tensor& held : pGraph.initializers())
    releaseData(held);
  return 0;
}

// ---------------------------------------------------------------- creation, registration
ModulePass* createBookONNXGraphsPass() { return new BookONNXGraphs(); }
ModulePass* createBuildInitializersPass(bool pReleaseData) { return new BuildInitializers(pReleaseData); }
ModulePass* createBuildInputOperatorsPass() { return new BuildInputOperators(); }
ModulePass* createBuildOutputOperatorsPass() { return new BuildOutputOperators(); }
ModulePass* createReleaseInitializerDataPass() { return new ReleaseInitializerData(); }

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
