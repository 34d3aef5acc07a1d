//===- Module.cpp - The unit of compilation -------------------------------===//
#include <onnc/IR/Module.h>

#include <onnc/Core/ModuleHooks.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/JSON/Value.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>

#include <onnx/common/ir.h>
#include <onnx/onnx_pb.h>

#include <iostream>
#include <sstream>
#include <unordered_set>
#include <vector>

namespace onnc {

// ---------------------------------------------------------------- OperandList
void OperandList::push_back(ComputeOperand* pOperand) {
  // Push an operand only once. A second push would point its index entry at the new list node, and
  // deleteAll() would then meet the same pointer twice.
  m_List.push_back(pOperand);
  m_Index[pOperand] = std::prev(m_List.end());
}

// Unlinks the operand through the iterator kept in m_Index, without searching the list. The
// operand itself is not deleted, so the caller becomes responsible for it. An unknown operand
// changes nothing and gives false.
bool OperandList::erase(ComputeOperand* pOperand) {
  auto it = m_Index.find(pOperand);
  if (it == m_Index.end())
    return false;
  // The list goes first, because the iterator it needs lives in the index entry erased next.
  m_List.erase(it->second);
  m_Index.erase(it);
  return true;
}

bool OperandList::contains(const ComputeOperand* pOperand) const {
  return m_Index.count(pOperand) != 0;
}

// Unlike erase(), this frees the operands too. Both containers are then emptied together so that
// neither keeps a dangling pointer.
void OperandList::deleteAll() {
  for (ComputeOperand* arc : m_List)
    delete arc;
  m_List.clear();
  m_Index.clear();
}

// ---------------------------------------------------------------- Module
namespace {

/// pGraph and every graph held, at any depth, by its nodes' attributes.
void collectGraphs(onnx::Graph& pGraph, std::unordered_set<const onnx::Graph*>& pOut) {
  // For a node holding two branch graphs as attributes, the set ends up with three pointers: the
  // outer graph and both branches, plus whatever those branches nest.
  pOut.insert(&pGraph);
  for (onnx::Node* node : pGraph.nodes()) {
    for (onnx::Symbol attr : node->attributeNames()) {
      if (node->kindOf(attr) == onnx::AttributeKind::g)
        collectGraphs(*node->g(attr), pOut);
      else if (node->kindOf(attr) == onnx::AttributeKind::gs)
        for (const std::shared_ptr<onnx::Graph>& g : node->gs(attr))
          collectGraphs(*g, pOut);
    }
  }
}

} // namespace

Module::Module() : Module(0) {}

Module::Module(int pSetting) : m_Setting(pSetting), m_RootComputeGraph(nullptr) {}

// Takes the graph over but does not book it by name. Only setOnnxGraph() and bookOnnxGraph() fill
// m_OnnxGraphs.
Module::Module(std::unique_ptr<onnx::Graph> pGraph) : Module(0) {
  m_OnnxGraph = std::shared_ptr<onnx::Graph>(std::move(pGraph));
}

Module::~Module() {
  // A count above 1 means that someone else still shares the graph. That is reported, and teardown
  // goes on: the reset below drops only the module's share.
  if (m_OnnxGraph.use_count() > 1) {
    try {
      onnc::error(63);
    } catch (const FatalError&) {
      // Past the error limit: a destructor must not throw; the report has
      // been printed.
    }
  }
  m_OnnxGraph.reset();
  // Compute graphs are deleted before values and operands because each was handed this module and
  // m_Operands when it was created. Operands go last.
  for (auto& entry : m_ComputeGraphs)
    delete entry.second;
  m_ComputeGraphs.clear();
  m_RootComputeGraph = nullptr;
  for (auto& entry : m_Values)
    delete entry.second;
  m_Values.clear();
  m_Operands.deleteAll();
}

// The raw overload becomes the owner, so the unique_ptr has to let go first; otherwise two owners
// would delete the same graph.
void Module::setOnnxGraph(std::unique_ptr<onnx::Graph> pGraph) { setOnnxGraph(pGraph.release()); }

// Takes ownership of pGraph. A pointer the module already holds is not wrapped again, since a
// second shared_ptr made from the same raw pointer would count separately and delete the graph
// twice. Null drops the current graph and books nothing.
void Module::setOnnxGraph(onnx::Graph* pGraph) {
  // The graph the module already holds keeps its owners; only rebook it.
  if (pGraph != m_OnnxGraph.get()) {
    // A former graph that only the module held is freed now: its bookings
    // (under a name the new graph does not take over) must not outlive it.
    // The graphs nested in its nodes' attributes go with it.
    if (m_OnnxGraph && m_OnnxGraph.use_count() == 1) {
      // The set must be gathered while the old graph is still alive, before the assignment below
      // releases it. If others share the graph, it survives and its bookings stay.
      std::unordered_set<const onnx::Graph*> freed;
      collectGraphs(*m_OnnxGraph, freed);
      // Entries are matched by graph pointer, not by key, so a graph booked under several names
      // loses all of them.
      for (auto it = m_OnnxGraphs.begin(); it != m_OnnxGraphs.end();)
        it = freed.count(it->second) ? m_OnnxGraphs.erase(it) : std::next(it);
    }
    m_OnnxGraph = std::shared_ptr<onnx::Graph>(pGraph);
  }
  if (!pGraph)
    return;
  const std::string key =
      pGraph->has_name() && !pGraph->name().empty() ? pGraph->name() : std::string("top-level");
  // Assignment replaces an earlier booking of the same name, whereas bookOnnxGraph() keeps the
  // earlier one.
  m_OnnxGraphs[key] = pGraph;
}

// Books a bare pointer without taking ownership: the destructor does not delete booked graphs. The
// first booking of a key wins, and a later one returns false and changes nothing.
bool Module::bookOnnxGraph(onnx::Graph* pGraph) {
  const std::string key = pGraph->has_name() ? pGraph->name() : std::string();
  return m_OnnxGraphs.emplace(key, pGraph).second;
}

bool Module::bookOnnxGraph(const std::string& pKey, onnx::Graph* pGraph) {
  return m_OnnxGraphs.emplace(pKey, pGraph).second;
}

onnx::Graph* Module::getBookedOnnxGraph(const std::string& pName) const {
  auto it = m_OnnxGraphs.find(pName);
  return it == m_OnnxGraphs.end() ? nullptr : it->second;
}

// The module owns the new graph and deletes it in its destructor. The first graph created becomes
// the root: after "a" and then "b", the root is "a", and asking for "a" again returns null and
// leaves the existing graph alone.
ComputeGraph* Module::createComputeGraph(const std::string& pName) {
  if (m_ComputeGraphs.count(pName))
    return nullptr;
  // All compute graphs of a module are given the same operand list, which is why the module frees
  // the operands and not a single graph.
  ComputeGraph* g = new ComputeGraph(pName, *this, m_Operands);
  m_ComputeGraphs.emplace(pName, g);
  if (!m_RootComputeGraph)
    m_RootComputeGraph = g;
  return g;
}

ComputeGraph* Module::getComputeGraph(const std::string& pName) {
  auto it = m_ComputeGraphs.find(pName);
  return it == m_ComputeGraphs.end() ? nullptr : it->second;
}

const ComputeGraph* Module::getComputeGraph(const std::string& pName) const {
  auto it = m_ComputeGraphs.find(pName);
  return it == m_ComputeGraphs.end() ? nullptr : it->second;
}

// On true the module owns the value and will delete it. On false, for null or a name already
// taken, ownership stays with the caller. The key is the name at this moment, and erase() looks
// the value up by its current name.
bool Module::addValue(Value* pValue) {
  if (!pValue)
    return false;
  return m_Values.emplace(pValue->getName(), pValue).second;
}

Value* Module::getValue(const std::string& pName) const {
  auto it = m_Values.find(pName);
  return it == m_Values.end() ? nullptr : it->second;
}

// Deletes the value even if it was not registered, so it must be heap-allocated and the reference
// is dead afterwards.
void Module::erase(Value& pValue) {
  auto it = m_Values.find(pValue.getName());
  // The pointer check protects a different value registered under the same name; that entry must
  // stay.
  if (it != m_Values.end() && it->second == &pValue)
    m_Values.erase(it);
  delete &pValue;
}

void Module::eraseUnusedValues() {
  for (auto it = m_Values.begin(); it != m_Values.end();) {
    Value* v = it->second;
    // A value goes only if no operator defines it and nothing uses it. A defined value without
    // uses is kept.
    if (!v->getDefine() && v->getUses().empty()) {
      // erase() yields the next iterator, so the loop does not advance again. The pointer was
      // saved in v because the entry is gone by the time it is deleted.
      it = m_Values.erase(it);
      delete v;
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------- printing
namespace {
// Fixed sizes print as numbers and symbolic ones by their name, so 1, N, 224 can appear in one
// shape.
void printDims(std::ostream& pOS, const std::vector<onnx::Dimension>& pDims) {
  for (size_t i = 0; i < pDims.size(); ++i) {
    if (i)
      pOS << ", ";
    if (pDims[i].is_int)
      pOS << pDims[i].dim;
    else
      pOS << pDims[i].param;
  }
}

template <typename List, typename F>
void joinNames(std::ostream& pOS, const List& pList, F pName) {
  // "[a,b,]" style of the string lists: each item followed by ",", with a ","
  // before every item but the first.
  bool first = true;
  // The items a and b therefore come out as "a,,b,", with two commas between them and one at the
  // end.
  for (const auto& item : pList) {
    if (!first)
      pOS << ",";
    first = false;
    pOS << pName(item) << ",";
  }
}
} // namespace

// A named value prints like "FLOAT tensor <1, 3> %x". One without a name shows its numeric id
// after the percent sign.
void printOnnxValue(std::ostream& pOS, const onnx::Value& pValue) {
  pOS << onnx::TensorProto_DataType_Name(
             static_cast<onnx::TensorProto_DataType>(pValue.elemType()))
      << " tensor <";
  printDims(pOS, pValue.sizes());
  pOS << "> %";
  if (pValue.has_unique_name())
    pOS << pValue.uniqueName();
  else
    pOS << pValue.unique();
}

void printOnnxNode(std::ostream& pOS, const onnx::Node& pNode) {
  onnx::Node& node = const_cast<onnx::Node&>(pNode);
  if (node.has_name())
    pOS << "[" << node.name() << "] ";
  bool first = true;
  for (const onnx::Value* v : node.outputs()) {
    if (!first)
      pOS << ", ";
    first = false;
    printOnnxValue(pOS, *v);
  }
  pOS << " = " << node.kind().toString();
  std::vector<onnx::Symbol> names = node.attributeNames();
  if (!names.empty()) {
    pOS << " <";
    for (size_t a = 0; a < names.size(); ++a) {
      const onnx::Symbol name = names[a];
      if (a)
        pOS << ", ";
      pOS << name.toString() << ":";
      // Each attribute is formatted in a stream of its own so that the precision does not stick to
      // the caller's stream. With 7 digits, a float 0.1 widened to double still prints as 0.1.
      std::ostringstream v;
      v.precision(7); // single precision
      switch (node.kindOf(name)) {
      case onnx::AttributeKind::f:
        v << "FLOAT " << node.f(name);
        break;
      case onnx::AttributeKind::fs: {
        v << "FLOATS [";
        bool f1 = true;
        // Here each number also brings its own ", ", so 0.5 and 1 print as "[0.5, ,1, ]", while
        // the integer list below gives plain "[1,2]".
        for (double x : node.fs(name)) {
          if (!f1)
            v << ",";
          f1 = false;
          v << x << ", ";
        }
        v << "]";
        break;
      }
      case onnx::AttributeKind::i:
        v << "INT " << node.i(name);
        break;
      case onnx::AttributeKind::is: {
        v << "INTS [";
        bool f1 = true;
        for (int64_t x : node.is(name)) {
          if (!f1)
            v << ",";
          f1 = false;
          v << x;
        }
        v << "]";
        break;
      }
      case onnx::AttributeKind::s:
        v << "STRING " << node.s(name);
        break;
      case onnx::AttributeKind::ss:
        v << "STRINGS [";
        joinNames(v, node.ss(name), [](const std::string& s) { return s; });
        v << "]";
        break;
      case onnx::AttributeKind::t:
        // Tensors and graphs are shown by name only. Their contents, including the nodes of a
        // nested graph, do not appear in the output.
        v << "TENSOR " << node.t(name).name();
        break;
      case onnx::AttributeKind::ts:
        v << "TENSORS [";
        joinNames(v, node.ts(name), [](const onnx::Tensor& t) { return t.name(); });
        v << "]";
        break;
      case onnx::AttributeKind::g:
        v << "GRAPH " << node.g(name)->name();
        break;
      case onnx::AttributeKind::gs:
        v << "GRAPHS [";
        joinNames(v, node.gs(name), [](const std::shared_ptr<onnx::Graph>& g) { return g->name(); });
        v << "]";
        break;
      default:
        v << "UNKNOWN";
        break;
      }
      pOS << v.str();
    }
    pOS << "> ";
  }
  pOS << "(";
  // The flag was used up by the outputs; without this reset the input list would start with a
  // comma.
  first = true;
  for (const onnx::Value* v : node.inputs()) {
    if (!first)
      pOS << ", ";
    first = false;
    printOnnxValue(pOS, *v);
  }
  pOS << ")\n";
  pOS.flush();
}

void Module::print(std::ostream& pOS) const {
  if (!m_OnnxGraph) {
    pOS << "empty";
  } else {
    onnx::Graph& g = *m_OnnxGraph;
    pOS << "graph " << (g.has_name() ? g.name() : std::string()) << "{\n";
    pOS << "  initializers: {\n";
    const std::vector<onnx::Tensor>& inits = g.initializers();
    for (size_t i = 0; i < inits.size(); ++i) {
      pOS << "    tensor <";
      // Each size is followed by a space, so a 1 by 3 initializer prints as "tensor <1 3 >",
      // unlike the comma style of printDims().
      for (int64_t d : inits[i].sizes())
        pOS << d << " ";
      pOS << "> %" << inits[i].name() << (i + 1 < inits.size() ? ",\n" : "\n");
    }
    pOS << "  },\n";
    pOS << "  inputs : {\n";
    auto inputs = g.inputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      pOS << "    ";
      printOnnxValue(pOS, *inputs[i]);
      pOS << (i + 1 < inputs.size() ? ",\n" : "\n");
    }
    pOS << "  }\n}\n";
    // In the ONNX IR, undefined nodes stand for omitted optional inputs and compute nothing, so
    // they get no line.
    for (const onnx::Node* n : g.nodes())
      if (n->kind() != onnx::kUndefined)
        printOnnxNode(pOS, *n);
    pOS << "  return ";
    auto outputs = g.outputs();
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i)
        pOS << ", ";
      printOnnxValue(pOS, *outputs[i]);
    }
  }
  pOS << "\n";
  pOS.flush();
}

void Module::dump() const { print(stderrStream()); }

void Module::print(json::Object& pObject) const {
  if (m_ComputeGraphs.empty()) {
    stderrStream() << "[from JSON] m_ComputeGraphs is empty" << "\n";
    return;
  }
  json::Value scratch;
  for (const auto& entry : m_ComputeGraphs)
    entry.second->print(scratch);
  {
    // Width and character are set on the buffer class, not on this stream, so they are shared
    // state. The inner block ends the stream's life before resetIndent() runs.
    BasicIndentOStreamBuf::setIndentWidth(4);
    BasicIndentOStreamBuf::setIndentChar(' ');
    BasicIndentOStream os(stderrStream());
    pObject.print(os);
    os.flush();
  }
  BasicIndentOStreamBuf::resetIndent();
}

void Module::printMetaData(std::ostream& pOS) const {
  pOS << "ir_version:" << m_MetaData.irVersion << "\n"
      << "producer_name:" << m_MetaData.producerName << "\n"
      << "producer_version:" << m_MetaData.producerVersion << "\n"
      << "domain:" << m_MetaData.domain << "\n"
      << "model_version:" << m_MetaData.modelVersion << "\n"
      << "doc_string:" << m_MetaData.docString << "\n";
}

void Module::printMetaData() const { printMetaData(stderrStream()); }

void Module::printOpsetImport(std::ostream& pOS) const {
  for (const auto& e : m_OpsetImport)
    pOS << "opset_import.domain:" << e.first << "\n"
        << "opset_import.version:" << e.second << "\n";
}

void Module::printMetaDataProps(std::ostream& pOS) const {
  for (const auto& e : m_MetaDataProps)
    pOS << "metadata_props.key:" << e.first << "\n"
        << "metadata_props.value:" << e.second << "\n";
}

void Module::printMetaDataProps() const { printMetaDataProps(stderrStream()); }

void Module::printQuantizationRecord(const QuantizationRecord& pRecord, std::ostream& pOS) {
  pOS << pRecord.tensorName << " tensor quantize information:" << "\n";
  pOS.flush();
  for (const auto& e : pRecord.params)
    pOS << "  " << e.first << ": " << e.second << "\n";
}

// ---------------------------------------------------------------- pass machinery
// What the framework's pass interface and pass manager reach of a module.
namespace modulehooks {

uint32_t getChangeStamp(const Module& pModule) { return pModule.changeStamp(); }

void setChangeStamp(Module& pModule, uint32_t pStamp) { pModule.setChangeStamp(pStamp); }

void eraseUnusedValues(Module& pModule) { pModule.eraseUnusedValues(); }

// The visitor returns false to stop the walk early. Nothing is returned here, so a caller that
// needs to know must record it in the visitor.
void forEachComputeGraph(Module& pModule, const std::function<bool(ComputeGraph&)>& pVisit) {
  for (const auto& entry : pModule.getComputeGraphs())
    if (!pVisit(*entry.second))
      return;
}

ComputeGraph* getComputeGraph(Module& pModule, StringRef pName) {
  return pModule.getComputeGraph(pName.str());
}

bool hasLiveONNXGraph(const Module& pModule) {
  return static_cast<bool>(pModule.getRootTensorGraph());
}

void forEachBookedONNXGraph(Module& pModule,
                            const std::function<bool(StringRef, ::onnx::Graph&)>& pVisit) {
  // A null booking, which bookOnnxGraph() accepts, is skipped and does not end the walk; only a
  // visitor returning false does.
  for (const auto& entry : pModule.getOnnxGraphs())
    if (entry.second && !pVisit(StringRef(entry.first), *entry.second))
      return;
}

// Visits every operator of the root graph, with no early stop, and does nothing without a root.
// For an input, a convolution and an output, the flag is true, false, true; initializers count as
// boundary too.
void forEachRootOperator(Module& pModule,
                         const std::function<void(StringRef pType, bool pIsBoundary)>& pVisit) {
  ComputeGraph* root = pModule.getRootComputeGraph();
  if (!root)
    return;
  for (ComputeOperator& op : *root)
    pVisit(op.getTypeName(), InputOperator::isKind(&op) || Initializer::isKind(&op) ||
                                 OutputOperator::isKind(&op));
}

} // namespace modulehooks

} // namespace onnc
