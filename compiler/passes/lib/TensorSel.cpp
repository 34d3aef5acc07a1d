//===- TensorSel.cpp - Lowering every ONNX node of a graph ----------------===//
#include <onnc/Transforms/TensorSel.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/IOStream.h>

#include <onnx/common/interned_strings.h>

#include <map>
#include <utility>
#include <vector>
#include <string>

namespace onnc {

// ---------------------------------------------------------------- registry
void LowerRegistry::clear() {
  for (Lower* l : m_Lowers)
    delete l;
  m_Lowers.clear();
}

const Lower* LowerRegistry::lookup(const ::onnx::Node& pNode) const {
  const Lower* best = nullptr;
  int bestScore = 0;
  for (const Lower* l : m_Lowers) {
    const int score = l->matchScore(pNode);
    if (score > bestScore) {
      best = l;
      bestScore = score;
    }
  }
  return best;
}

Lower* LowerRegistry::lookup(const ::onnx::Node& pNode) {
  return const_cast<Lower*>(static_cast<const LowerRegistry*>(this)->lookup(pNode));
}

void addStandardLowers(LowerRegistry& pRegistry) {
  for (std::unique_ptr<Lower>& l : createStandardLowers())
    pRegistry.add(l.release());
}

// ---------------------------------------------------------------- the pass
namespace {

BackendLowerRegistration g_BackendLowerRegistration = nullptr;

/// Nodes of the ONNX IR that stand for no operator of the model: the source
/// of omitted optional inputs and captured outer values.
bool isPlaceholderNode(const ::onnx::Node& pNode) {
  return pNode.kind() == ::onnx::kUndefined || pNode.kind() == ::onnx::kCaptured;
}

void writeRefusal(const ::onnx::Node& pNode) {
  BasicOStream& os = stderrStream();
  os << "Failed to lowering: ";
  if (pNode.has_name())
    os << pNode.name() << ", ";
  os << "node type = ";
  if (const char* kind = pNode.kind().toString())
    os << kind;
  os << "\n";
  os.flush();
}

/// The first value that \p pNode reads or writes and that has no element
/// type (no record of the model gives one), or null. Such a value has no
/// tensor, so the node cannot be lowered.
const ::onnx::Value* untypedValue(const ::onnx::Node& pNode) {
  for (const ::onnx::Value* v : const_cast<::onnx::Node&>(pNode).inputs())
    if (!v->uniqueName().empty() && v->elemType() == 0)
      return v;
  for (const ::onnx::Value* v : const_cast<::onnx::Node&>(pNode).outputs())
    if (!v->uniqueName().empty() && v->elemType() == 0)
      return v;
  return nullptr;
}

/// Why the build needs a value that a refused node was to produce.
struct Need {
  enum Kind { GraphOutput, Operator, RefusedNode } kind;
  std::string reader; ///< the operator's instance name, or the refused node
};

/// Ends the compilation when something that stays needs an output of a node
/// that got no operator: a graph output, a lowered operator, or (through its
/// inputs) another refused node that is needed itself. The first such node in
/// node order is named, as it is the one the others wait for.
void checkRefusedNodes(const ::onnx::Graph& pGraph, ComputeGraph& pCG,
                       const std::vector<const ::onnx::Node*>& pRefused) {
  if (pRefused.empty())
    return;
  std::map<std::string, Need> needs;
  for (const ::onnx::Value* v : const_cast<::onnx::Graph&>(pGraph).outputs())
    needs.emplace(v->uniqueName(), Need{Need::GraphOutput, std::string()});
  for (const ::onnx::Node* node : pRefused) {
    for (const ::onnx::Value* out : node->outputs()) {
      const Value* v = pCG.getModule()->getValue(out->uniqueName());
      if (out->uniqueName().empty() || !v || v->getDefine())
        continue;
      for (const Use& use : v->getUses())
        if (use.getUser())
          needs.emplace(out->uniqueName(), Need{Need::Operator, use.getUser()->getInstanceName()});
    }
  }

  // A needed refused node needs its own inputs: the needs spread from the
  // values needed so far to the refused nodes producing them, each value
  // and node visited once (a long chain of refused nodes stays linear).
  std::map<std::string, size_t> producer;
  for (size_t i = 0; i < pRefused.size(); ++i)
    for (const ::onnx::Value* out : pRefused[i]->outputs())
      if (!out->uniqueName().empty())
        producer.emplace(out->uniqueName(), i);
  std::vector<std::string> pending;
  for (const auto& entry : needs)
    pending.push_back(entry.first);
  std::vector<bool> needed(pRefused.size(), false);
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    auto found = producer.find(name);
    if (found == producer.end() || needed[found->second])
      continue;
    const size_t i = found->second;
    needed[i] = true;
    for (const ::onnx::Value* in : pRefused[i]->inputs())
      if (!in->uniqueName().empty() &&
          needs.emplace(in->uniqueName(), Need{Need::RefusedNode, formatUnsupportedNode(*pRefused[i])})
              .second)
        pending.push_back(in->uniqueName());
  }
  // Each needed node is reported by its first needed output.
  std::vector<const ::onnx::Value*> neededOutput(pRefused.size(), nullptr);
  for (size_t i = 0; i < pRefused.size(); ++i) {
    if (!needed[i])
      continue;
    for (const ::onnx::Value* out : pRefused[i]->outputs()) {
      if (!out->uniqueName().empty() && needs.count(out->uniqueName())) {
        neededOutput[i] = out;
        break;
      }
    }
  }

  for (size_t i = 0; i < pRefused.size(); ++i) {
    if (!neededOutput[i])
      continue;
    if (const ::onnx::Value* untyped = untypedValue(*pRefused[i])) {
      // The cause is the model's, not the node's: say what it lacks.
      diagnostic::getReporter()->report(
          "Node %0 could not be lowered: its tensor `%1` has no element type (the model has no value record "
          "for it); run onnx shape inference on the model (onnx.shape_inference.infer_shapes) first.",
          diagnostic::Fatal)
          << formatUnsupportedNode(*pRefused[i]) << untyped->uniqueName();
      return;
    }
    const std::string name = neededOutput[i]->uniqueName();
    const Need& need = needs.at(name);
    switch (need.kind) {
    case Need::GraphOutput:
      diagnostic::getReporter()->report(
          "Node %0 could not be lowered, but its output `%1` is an output of the graph.",
          diagnostic::Fatal)
          << formatUnsupportedNode(*pRefused[i]) << name;
      break;
    case Need::Operator:
      diagnostic::getReporter()->report(
          "Node %0 could not be lowered, but operator %1 reads its output `%2`.",
          diagnostic::Fatal)
          << formatUnsupportedNode(*pRefused[i]) << need.reader << name;
      break;
    case Need::RefusedNode:
      diagnostic::getReporter()->report(
          "Node %0 could not be lowered, but node %1, which the graph needs and which could not "
          "be lowered either, reads its output `%2`.",
          diagnostic::Fatal)
          << formatUnsupportedNode(*pRefused[i]) << need.reader << name;
      break;
    }
    return;
  }
}

} // namespace

void setBackendLowerRegistration(BackendLowerRegistration pFunction) {
  g_BackendLowerRegistration = pFunction;
}

TensorSel::TensorSel(TargetBackend* pBackend) : m_Backend(pBackend) {
  if (m_Backend && g_BackendLowerRegistration)
    g_BackendLowerRegistration(*m_Backend, m_LowerRegistry);
}

TensorSel::~TensorSel() { m_LowerRegistry.clear(); }

Pass::ReturnType TensorSel::runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) {
  std::vector<const ::onnx::Node*> refused;
  for (::onnx::Node* node : pGraph.nodes()) {
    if (isPlaceholderNode(*node))
      continue;
    const Lower* lower = m_LowerRegistry.lookup(*node);
    if (!lower) {
      onnc::fatal(66) << formatUnsupportedNode(*node);
      return kPassFailure;
    }
    if (!lower->lowerNode(pCG, *node)) {
      writeRefusal(*node);
      refused.push_back(node);
    }
  }
  checkRefusedNodes(pGraph, pCG, refused);
  return kModuleChanged;
}

ModulePass* createTensorSelPass(TargetBackend* pBackend) { return new TensorSel(pBackend); }

namespace {
Pass* makeTensorSel() { return new TensorSel(); }
Pass* makeTargetTensorSel(TargetBackend* pBackend) { return new TensorSel(pBackend); }
} // namespace

void registerTensorSelPass(PassRegistry& pRegistry) {
  pRegistry.registerPass(new PassRegistry::Entry("TensorSel", TensorSel::id(), &makeTensorSel,
                                                 &makeTargetTensorSel));
}

} // namespace onnc
