//===- Lower.h - Lowering one ONNX node to a compute operator -------------===//
//
// Every ONNX node kind that the compiler accepts has one lowering class: it
// tells how well it matches a node (matchScore: 10 for its own kind, else 0)
// and builds the compute operator of a node it was chosen for (lowerNode).
// Tensor selection (onnc::TensorSel) asks every registered lowering for its
// score and calls lowerNode of the best one.
//
// Every lowerNode follows one frame, whose steps are the helpers below:
//
//     if (!lowering::countsFit(n, 2, 3, 1, 1) || !lowering::valuesNamed(n))
//       return nullptr;                           // refused: nothing created
//     lowering::checkAttributeKinds(n, kinds);    // a wrong kind is fatal
//     lowering::ValueBinding values;
//     if (!values.bind(graph, n))                 // finds or makes the tensors
//       return nullptr;                           // (and undoes that on failure)
//     Conv* op = graph.addOperator<Conv>();
//     Lower::initOperator(n, *op);                // defaults, instance name
//     lowering::readAttribute(n, kGroup, op->group);
//     values.connect(*op);                        // inputs, then outputs
//
// A node is refused (null, graph and module unchanged) for a count outside
// the class's range, a value without a unique name, a missing required
// attribute, or a value whose tensor cannot be made. An attribute of another
// kind than the one the class reads, or a spatial list that does not fit the
// input's rank, is a fatal error naming the node (onnc::FatalError), raised
// before anything is created.
//
// An input of the empty name (an optional input the node leaves out) is the
// module's one value named "" of element kind 0; an output of the empty name
// gets a value of kind 0 of its own, named "<instance name>/omitted:<j>".
// Both keep the positions of the node's other values; isOmittedValue() tells
// them from real tensors.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_TENSORSEL_LOWER_H
#define ONNC_TRANSFORMS_TENSORSEL_LOWER_H

#include <onnc/IR/Compute/Attributes.h>
#include <onnc/IR/ComputeGraph.h>
#include <onnc/IR/Module.h>

#include <onnx/common/ir.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace onnc {

class Lower {
public:
  typedef int (*MatchFn)(const ::onnx::Node& pNode);

  Lower() : m_Match(nullptr) {}
  Lower(const Lower&) = delete;
  Lower& operator=(const Lower&) = delete;
  virtual ~Lower() = 0;

  /// How well this lowering handles the node; 0: not at all. The base asks
  /// the stored match function (0 without one); every lowering class of the
  /// system overrides it.
  virtual int matchScore(const ::onnx::Node& pNode) const;

  /// The new operator, already in pGraph and connected, or null when the
  /// node is refused (then nothing was created).
  virtual ComputeOperator* lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const = 0;

  /// Fills the attributes whose defaults depend on the node's shapes (Conv,
  /// AveragePool, MaxPool, Transpose; Conv may record the kernel_shape it
  /// derived on the node) and sets the instance name: the type name, ":" and
  /// the node's name, or the type name alone for an unnamed node.
  static void initOperator(::onnx::Node& pNode, ComputeOperator& pOp);

protected:
  std::string m_Name;
  MatchFn m_Match;
};

/// The lowering objects of every lowering class of the system, one each, in
/// the registration order of the backend (the custom-operator lowering last).
std::vector<std::unique_ptr<Lower>> createStandardLowers();

/// The node's type, then `(name="`, its name (empty when it has none) and
/// `")`; names a node in messages, e.g. Conv(name="conv1").
std::string formatUnsupportedNode(const ::onnx::Node& pNode);

/// True for the values that stand for an omitted optional input or output.
bool isOmittedValue(const Value* pValue);

/// The attribute lists that checkSpatialAttributes compares with the rank of
/// the node's first input.
enum class SpatialForm { Conv, ConvTranspose, Pool, Transpose };

namespace lowering {

/// No upper bound in countsFit.
static const unsigned kAny = UINT_MAX;

/// The module's one stand-in of every omitted optional input (the value of
/// the empty name), made on first use; null when it cannot be added.
Value* omittedInput(ComputeGraph& pGraph);

/// 10 when the node's kind is pKind, else 0.
int matchKind(const ::onnx::Node& pNode, ::onnx::Symbol pKind);

/// Whether the numbers of inputs and outputs lie in [min, max].
bool countsFit(const ::onnx::Node& pNode, unsigned pMinIn, unsigned pMaxIn, unsigned pMinOut,
               unsigned pMaxOut);

/// Every input value, then every output value, has a unique name.
bool valuesNamed(const ::onnx::Node& pNode);
/// Every output value has a unique name.
bool outputsNamed(const ::onnx::Node& pNode);

/// One attribute a lowering reads, with the ONNX kind it reads it as.
struct AttributeSpec {
  const char* name;
  ::onnx::AttributeKind kind;
};

/// An attribute of one of these names carried with another kind is a fatal
/// error (diagnostic 71) naming the attribute, its kind and the node.
void checkAttributeKinds(const ::onnx::Node& pNode, const AttributeSpec* pSpecs, size_t pCount);
template <size_t N>
void checkAttributeKinds(const ::onnx::Node& pNode, const AttributeSpec (&pSpecs)[N]) {
  checkAttributeKinds(pNode, pSpecs, N);
}

/// Spatial list attributes (kernel_shape, strides, dilations, pads,
/// output_padding; perm for Transpose) shorter than the rank of the node's
/// first input needs, and a Conv node that gives no kernel_shape and whose
/// weight has no shape of two or more dimensions, are fatal errors (71)
/// naming the node. Attributes are assumed to have their ONNX kinds.
void checkSpatialAttributes(const ::onnx::Node& pNode, SpatialForm pForm);

/// The ONNX kind's name in messages ("a list of integers").
const char* describeAttributeKind(::onnx::AttributeKind pKind);

/// Copies the node's attribute into the member when the node carries it
/// (kind and value; a list is replaced whole). The kind is checked before.
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, BoolAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, FloatAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, IntAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, StringAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, FloatsAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, IntsAttr& pMember);
void readAttribute(const ::onnx::Node& pNode, ::onnx::Symbol pName, StringsAttr& pMember);

/// The compute values of a node's inputs and outputs, found by name in the
/// module's value table or made with createComputeTensor. bind() runs before
/// the operator is created: when a value cannot be made it removes the ones
/// it made and answers false, so a refused node leaves nothing behind.
/// connect() then attaches them to the operator in the node's order (a use
/// per input slot; the operator becomes each output's definer).
class ValueBinding {
public:
  ValueBinding() {}
  ValueBinding(const ValueBinding&) = delete;
  ValueBinding& operator=(const ValueBinding&) = delete;

  /// pInputs false: only the outputs are bound (and connected).
  bool bind(ComputeGraph& pGraph, const ::onnx::Node& pNode, bool pInputs = true);
  void connect(ComputeOperator& pOp);

  const std::vector<Value*>& inputs() const { return m_Inputs; }
  const std::vector<Value*>& outputs() const { return m_Outputs; }

private:
  Value* find(const std::string& pName) const;
  Value* make(const ::onnx::Value& pValue);
  void undo();

  ComputeGraph* m_Graph = nullptr;
  std::vector<Value*> m_Inputs;
  std::vector<Value*> m_Outputs;
  /// Output positions of the empty name, named at connect().
  std::vector<size_t> m_OmittedOutputs;
  std::vector<Value*> m_Created;
};

} // namespace lowering
} // namespace onnc

#endif
