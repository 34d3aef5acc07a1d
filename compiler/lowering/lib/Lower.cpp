//===- Lower.cpp - The lowering frame -------------------------------------===//
#include <onnc/Transforms/TensorSel/Lower.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/IRBuilder.h>

#include <set>

namespace onnc {

Lower::~Lower() {}

int Lower::matchScore(const ::onnx::Node& pNode) const {
  // A lower without a match function scores 0, the same as a node of the wrong kind.
  return m_Match ? m_Match(pNode) : 0;
}

// A Conv node named c1 gives `Conv(name="c1")`. A node without a name and one with an empty name
// both give `Conv(name="")`.
std::string formatUnsupportedNode(const ::onnx::Node& pNode) {
  std::string text = pNode.kind().toString();
  text += "(name=\"";
  if (pNode.has_name())
    text += pNode.name();
  text += "\")";
  return text;
}

namespace {
// connect() puts this tag into the names it makes and isOmittedValue() searches for it, so the two
// depend on the same text.
const char kOmittedOutputTag[] = "/omitted:";
} // namespace

// Recognises both placeholders: the one for omitted inputs by its empty name, those for omitted
// outputs by the tag. The kind must be undefined too, so a typed tensor whose name happens to
// contain the tag is not taken for one. Null gives false.
bool isOmittedValue(const Value* pValue) {
  if (!pValue || pValue->kind() != Value::kUndefined)
    return false;
  const std::string& name = pValue->getName();
  return name.empty() || name.find(kOmittedOutputTag) != std::string::npos;
}

namespace lowering {

// Kinds are compared exactly, so `tanh` does not match `Tanh`. The node's domain plays no part.
int matchKind(const ::onnx::Node& pNode, ::onnx::Symbol pKind) {
  return pNode.kind() == pKind ? 10 : 0;
}

// Both bounds are inclusive. Positions are counted, so an omitted operand with an empty name still
// counts.
bool countsFit(const ::onnx::Node& pNode, unsigned pMinIn, unsigned pMaxIn, unsigned pMinOut,
               unsigned pMaxOut) {
  const size_t in = pNode.inputs().size();
  const size_t out = pNode.outputs().size();
  return in >= pMinIn && in <= pMaxIn && out >= pMinOut && out <= pMaxOut;
}

// The binding finds values by name, and a value that was never named would only offer a generated
// one.
bool valuesNamed(const ::onnx::Node& pNode) {
  for (const ::onnx::Value* v : pNode.inputs())
    if (!v->has_unique_name())
      return false;
  return outputsNamed(pNode);
}

bool outputsNamed(const ::onnx::Node& pNode) {
  for (const ::onnx::Value* v : pNode.outputs())
    if (!v->has_unique_name())
      return false;
  return true;
}

const char* describeAttributeKind(::onnx::AttributeKind pKind) {
  switch (pKind) {
  case ::onnx::AttributeKind::f: return "a float";
  case ::onnx::AttributeKind::fs: return "a list of floats";
  case ::onnx::AttributeKind::i: return "an integer";
  case ::onnx::AttributeKind::is: return "a list of integers";
  case ::onnx::AttributeKind::s: return "a string";
  case ::onnx::AttributeKind::ss: return "a list of strings";
  case ::onnx::AttributeKind::t: return "a tensor";
  case ::onnx::AttributeKind::ts: return "a list of tensors";
  case ::onnx::AttributeKind::g: return "a graph";
  case ::onnx::AttributeKind::gs: return "a list of graphs";
  case ::onnx::AttributeKind::tp: return "a type";
  case ::onnx::AttributeKind::tps: return "a list of types";
  }
  // Reached for a kind outside the cases above. With no default label, a compiler can still warn
  // when the enumeration gains a kind.
  return "an attribute of an unknown kind";
}

// Absent attributes pass, since this checks kinds and not presence. For a float where an integer
// belongs, the middle part of the message reads `(a float, where an integer is expected)`.
void checkAttributeKinds(const ::onnx::Node& pNode, const AttributeSpec* pSpecs, size_t pCount) {
  for (size_t i = 0; i < pCount; ++i) {
    const ::onnx::Symbol name(pSpecs[i].name);
    if (!pNode.hasAttribute(name))
      continue;
    const ::onnx::AttributeKind kind = pNode.kindOf(name);
    if (kind == pSpecs[i].kind)
      continue;
    onnc::fatal(71) << pSpecs[i].name
                    << std::string("(") + describeAttributeKind(kind) + ", where " +
                           describeAttributeKind(pSpecs[i].kind) + " is expected)"
                    << formatUnsupportedNode(pNode);
  }
}

// The readAttribute overloads do not test the kind, so checkAttributeKinds() has to run first. An
// absent attribute keeps the member's default. For a flag, each nonzero integer is true, so 2
// reads as true.
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, BoolAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = BoolAttr(pNode.i(pName) != 0);
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, FloatAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = FloatAttr(pNode.f(pName));
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, IntAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = IntAttr(pNode.i(pName));
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, StringAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = StringAttr(pNode.s(pName));
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, FloatsAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = FloatsAttr(pNode.fs(pName));
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, IntsAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = IntsAttr(pNode.is(pName));
}

void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, StringsAttr& pMember) {
  if (pNode.hasAttribute(pName))
    pMember = StringsAttr(pNode.ss(pName));
}

// ---------------------------------------------------------------- values
Value* omittedInput(ComputeGraph& pGraph) {
  // Omitted inputs share one placeholder per module, registered under the empty name, so a second
  // request finds the first one's tensor.
  if (Value* v = pGraph.getModule()->getValue(std::string()))
    return v;
  Tensor* t = new Tensor(std::string(), Value::kUndefined);
  if (pGraph.addValue(t))
    return t;
  // The graph did not take the tensor, so it is still owned here.
  delete t;
  return nullptr;
}

Value* ValueBinding::find(const std::string& pName) const {
  return m_Graph->getModule()->getValue(pName);
}

Value* ValueBinding::make(const ::onnx::Value& pValue) {
  Value* v = nullptr;
  if (pValue.uniqueName().empty()) {
    v = omittedInput(*m_Graph);
  } else {
    v = createComputeTensor(*m_Graph->getModule(), *m_Graph, pValue);
  }
  // bind() calls make() only after find() has failed, so the values recorded here are new ones
  // that undo() may erase.
  if (v)
    m_Created.push_back(v);
  return v;
}

// Erases the new values, latest first, and leaves values that existed before the node. The other
// lists are cleared as well because they may point to erased values.
void ValueBinding::undo() {
  for (auto it = m_Created.rbegin(); it != m_Created.rend(); ++it)
    m_Graph->erase(**it);
  m_Created.clear();
  m_Inputs.clear();
  m_Outputs.clear();
  m_OmittedOutputs.clear();
}

// Resolves the node's values before an operator exists. False means a value could not be made and
// the new ones were taken back. The output conflicts are checked before anything is created.
bool ValueBinding::bind(ComputeGraph& pGraph, const ::onnx::Node& pNode, bool pInputs) {
  m_Graph = &pGraph;

  // An output this operator cannot define: a value some operator defines
  // already, or one name listed twice among the outputs.
  std::set<std::string> seen;
  for (const ::onnx::Value* out : pNode.outputs()) {
    const std::string name = out->uniqueName();
    // Omitted outputs all have the empty name, so they must not count as duplicates of each other.
    if (name.empty())
      continue;
    if (!seen.insert(name).second) {
      diagnostic::getReporter()->report("Node %0 lists the output `%1` twice.",
                                        diagnostic::Fatal)
          << formatUnsupportedNode(pNode) << name;
    }
    Value* v = find(name);
    // A value without a definer is fine: an operator that reads it was lowered earlier.
    if (v && v->getDefine()) {
      diagnostic::getReporter()->report(
          "Node %0 cannot produce `%1`: operator %2 produces it already.", diagnostic::Fatal)
          << formatUnsupportedNode(pNode) << name << v->getDefine()->getName().str();
    }
  }

  if (pInputs) {
    for (const ::onnx::Value* in : pNode.inputs()) {
      // An input listed twice is made once; the second lookup finds it, and both positions hold
      // the same value.
      Value* v = find(in->uniqueName());
      if (!v)
        v = make(*in);
      if (!v) {
        undo();
        return false;
      }
      m_Inputs.push_back(v);
    }
  }
  for (const ::onnx::Value* out : pNode.outputs()) {
    const std::string name = out->uniqueName();
    if (name.empty()) {
      // The null keeps the position until connect() fills it. Outputs `a`, empty, `b` give
      // m_Outputs {a, null, b} and m_OmittedOutputs {1}.
      m_OmittedOutputs.push_back(m_Outputs.size());
      m_Outputs.push_back(nullptr);
      continue;
    }
    Value* v = find(name);
    if (!v)
      v = make(*out);
    if (!v) {
      undo();
      return false;
    }
    m_Outputs.push_back(v);
  }
  return true;
}

// Must follow a successful bind() and Lower::initOperator, because the placeholder names are built
// from the operator's instance name.
void ValueBinding::connect(ComputeOperator& pOp) {
  for (size_t pos : m_OmittedOutputs) {
    const std::string base = pOp.getInstanceName() + kOmittedOutputTag + std::to_string(pos);
    std::string name = base;
    // For instance name `MaxPool:p` and position 1 the name is `MaxPool:p/omitted:1`. If that is
    // taken, `MaxPool:p/omitted:1.1` is tried next, and so on until one is free.
    for (unsigned n = 1; find(name); ++n)
      name = base + "." + std::to_string(n);
    Tensor* t = new Tensor(name, Value::kUndefined);
    m_Graph->addValue(t);
    m_Outputs[pos] = t;
  }
  for (Value* v : m_Inputs)
    pOp.addInput(*v);
  for (Value* v : m_Outputs)
    pOp.addOutput(*v);
  // The operator now uses these values, so a later undo() must not erase them.
  m_Created.clear();
}

} // namespace lowering
} // namespace onnc
