//===- ONNXCleanupPasses.cpp - Clean-ups of the module's ONNX graph -------===//
#include <onnc/Transforms/ONNXCleanupPasses.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/Compute/OutputOperator.h>
#include <onnc/IR/Module.h>
#include <qelv/Float16.h>

#include <onnx/common/interned_strings.h>
#include <onnx/common/ir.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace onnc {

// ---------------------------------------------------------------- RemoveTrainingNodes
namespace {

// Graph inputs are the outputs of the graph's Param node. An initializer that was also added as an
// input counts as one here.
bool isGraphInputOrOutput(::onnx::Graph& pGraph, const ::onnx::Value* pValue) {
  return pValue->node()->kind() == ::onnx::kParam || onnxutil::isGraphOutput(pGraph, pValue);
}

/// Bypasses one Dropout. Its inputs after the first (ratio, training mode)
/// only lose a use. When its output is a graph output that its data input
/// cannot stand in for (that input is itself a graph input or output, whose
/// name must stay), an Identity takes the Dropout's place instead.
void removeDropout(::onnx::Graph& pGraph, ::onnx::Node* pNode) {
  const std::string name = pNode->has_name() ? pNode->name() : std::string();
  if (pNode->inputs().empty())
    throw std::runtime_error("Dropout '" + name + "' has no input");
  // Outputs after the first carry the mask, which has no counterpart once the node is gone. An
  // unread mask simply disappears with the node.
  for (size_t i = 1; i < pNode->outputs().size(); ++i)
    if (!pNode->outputs()[i]->uses().empty())
      throw std::runtime_error("the mask output of Dropout '" + name +
                               "' is read; only inference graphs can be compiled");
  ::onnx::Value* x = pNode->inputs()[0];
  ::onnx::Value* y = pNode->outputs()[0];
  if (onnxutil::isGraphOutput(pGraph, y) && isGraphInputOrOutput(pGraph, x)) {
    ::onnx::Node* id = pGraph.create(::onnx::kIdentity, 1);
    id->addInput(x);
    // Inserting in front keeps the definition ahead of its readers, and the caller's forward loop
    // does not come across the new node.
    id->insertBefore(pNode);
    // A newly created value has no type or shape of its own, so both are copied from the output it
    // replaces.
    id->output()->setElemType(y->elemType());
    if (y->has_sizes())
      id->output()->setSizes(y->sizes());
    if (pNode->has_name())
      id->setName(pNode->name());
    // The Dropout must have no readers left when the caller destroys it.
    y->replaceAllUsesWith(id->output());
    return;
  }
  // The library gives x the name of y when y is a graph output.
  y->replaceAllUsesWith(x);
}

} // namespace

Pass::ReturnType RemoveTrainingNodes::runOnModule(Module& pModule) {
  ::onnx::Graph* graph = pModule.getRootTensorGraph().get();
  if (!graph)
    return kModuleNoChanged;
  return onnxutil::guarded(getPassName(), [&] {
    bool changed = false;
    // Node kinds are interned symbols; making this one before the loop avoids a name lookup for
    // each node.
    const ::onnx::Symbol dropout("Dropout");
    for (auto it = graph->begin(); it != graph->end(); ++it) {
      if (it->kind() != dropout)
        continue;
      removeDropout(*graph, *it);
      // destroyCurrent() steps the iterator back to the previous node, so the ++it of the loop
      // goes on with the node after the deleted one. Calling destroy() on the node directly would
      // leave the iterator dangling.
      it.destroyCurrent();
      changed = true;
    }
    return changed ? kModuleChanged : kModuleNoChanged;
  });
}

// ---------------------------------------------------------------- ExtractConstToInitializer
Pass::ReturnType ExtractConstToInitializer::runOnModule(Module& pModule) {
  ::onnx::Graph* graph = pModule.getRootTensorGraph().get();
  if (!graph)
    return kModuleNoChanged;
  return onnxutil::guarded(getPassName(), [&] {
    bool changed = false;
    for (auto it = graph->begin(); it != graph->end(); ++it) {
      if (it->kind() != ::onnx::kConstant)
        continue;
      ::onnx::Value* y = it->output();
      // The initializer takes over the name of the Constant's output, so the value is still found
      // under its old name.
      const std::string name = y->uniqueName();
      ::onnx::Value* v = graph->addInitializerAndInput(it->t(::onnx::kvalue), name);
      // Readers move to the new value before the node is destroyed, because a node whose outputs
      // are still read must not be deleted.
      y->replaceAllUsesWith(v);
      it.destroyCurrent();
      changed = true;
    }
    return changed ? kModuleChanged : kModuleNoChanged;
  });
}

// ---------------------------------------------------------------- EliminateCast
namespace {

/// One element on its way through a cast: integers keep all their bits.
struct Scalar {
  // Says which of the three fields below holds the number; the other two are 0. A double alone
  // would not do for integers: 9007199254740993 (2^53 + 1) would come back as 9007199254740992.
  enum Kind { Signed, Unsigned, Real } kind;
  int64_t i;
  uint64_t u;
  double f;
};

template <typename T>
T readRaw(const std::string& pRaw, size_t pIdx) {
  // The bytes of a string need not be aligned for T, so they are copied instead of read through a
  // cast pointer. The caller keeps pIdx within the data.
  T v;
  std::memcpy(&v, pRaw.data() + pIdx * sizeof(T), sizeof(T));
  return v;
}

/// The elements of an initializer, read from the field its element type
/// keeps them in (raw bytes at the type's own width). False for an element
/// type that has no numbers (string, complex, ...).
bool readScalars(const ::onnx::Tensor& pTensor, std::vector<Scalar>& pOut) {
  const bool raw = pTensor.is_raw_data();
  const std::string& bytes = pTensor.raw();
  auto signedOf = [](int64_t v) { return Scalar{Scalar::Signed, v, 0, 0.0}; };
  auto unsignedOf = [](uint64_t v) { return Scalar{Scalar::Unsigned, 0, v, 0.0}; };
  auto realOf = [](double v) { return Scalar{Scalar::Real, 0, 0, v}; };
  // Reads n elements either from the raw bytes as R or from the list.
  auto fill = [&](size_t pWidth, auto pFromRaw, const auto& pList, auto pFromList) {
    if (raw) {
      // The number of elements comes from the byte count, not from the shape; bytes that do not
      // fill a whole element are ignored, so 10 bytes at width 4 give 2 elements.
      for (size_t i = 0; i < bytes.size() / pWidth; ++i)
        pOut.push_back(pFromRaw(i));
    } else {
      for (const auto& v : pList)
        pOut.push_back(pFromList(v));
    }
  };
  switch (pTensor.elem_type()) {
  case ::onnx::TensorProto_DataType_FLOAT:
    fill(4, [&](size_t i) { return realOf(readRaw<float>(bytes, i)); }, pTensor.floats(),
         [&](float v) { return realOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_DOUBLE:
    fill(8, [&](size_t i) { return realOf(readRaw<double>(bytes, i)); }, pTensor.doubles(),
         [&](double v) { return realOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_FLOAT16:
    // In the int32 list a half is kept as its bit pattern, not as its value: the entry 15360
    // (0x3C00) means 1.0.
    fill(2, [&](size_t i) { return realOf(qelv::halfBitsToFloat(readRaw<uint16_t>(bytes, i))); },
         pTensor.int32s(),
         [&](int32_t v) { return realOf(qelv::halfBitsToFloat(static_cast<uint16_t>(v))); });
    return true;
  case ::onnx::TensorProto_DataType_BOOL:
  case ::onnx::TensorProto_DataType_UINT8:
    // Reading through uint8_t keeps large bytes positive: 0xC8 becomes 200. The Signed kind can
    // hold this because its field has 64 bits.
    fill(1, [&](size_t i) { return signedOf(readRaw<uint8_t>(bytes, i)); }, pTensor.int32s(),
         [&](int32_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_INT8:
    fill(1, [&](size_t i) { return signedOf(readRaw<int8_t>(bytes, i)); }, pTensor.int32s(),
         [&](int32_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_UINT16:
    fill(2, [&](size_t i) { return signedOf(readRaw<uint16_t>(bytes, i)); }, pTensor.int32s(),
         [&](int32_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_INT16:
    fill(2, [&](size_t i) { return signedOf(readRaw<int16_t>(bytes, i)); }, pTensor.int32s(),
         [&](int32_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_INT32:
    fill(4, [&](size_t i) { return signedOf(readRaw<int32_t>(bytes, i)); }, pTensor.int32s(),
         [&](int32_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_INT64:
    fill(8, [&](size_t i) { return signedOf(readRaw<int64_t>(bytes, i)); }, pTensor.int64s(),
         [&](int64_t v) { return signedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_UINT32:
    // Raw data has 4 bytes per element, while the typed list for this element type is the uint64
    // one. The two widths therefore differ.
    fill(4, [&](size_t i) { return unsignedOf(readRaw<uint32_t>(bytes, i)); }, pTensor.uint64s(),
         [&](uint64_t v) { return unsignedOf(v); });
    return true;
  case ::onnx::TensorProto_DataType_UINT64:
    fill(8, [&](size_t i) { return unsignedOf(readRaw<uint64_t>(bytes, i)); }, pTensor.uint64s(),
         [&](uint64_t v) { return unsignedOf(v); });
    return true;
  default:
    return false;
  }
}

/// The element as the 64 bits of an integer, as NumPy's astype gives them:
/// a real number is truncated toward zero; narrower types keep the low bits.
uint64_t integerBits(const Scalar& pValue) {
  switch (pValue.kind) {
  case Scalar::Signed: return static_cast<uint64_t>(pValue.i);
  case Scalar::Unsigned: return pValue.u;
  case Scalar::Real: break;
  }
  const double f = pValue.f;
  // Values from 2^63 up to 2^64 fit only the unsigned type; converting 1e19 to int64_t would be
  // undefined behaviour in C++.
  if (f >= 9223372036854775808.0 && f < 18446744073709551616.0)
    return static_cast<uint64_t>(f);
  // Negative numbers go through int64_t, as converting them directly to an unsigned type is
  // undefined. -1.5 becomes -1, then 64 one bits, and a uint8 target keeps 255. NaN fails this
  // comparison and the one above.
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0)
    return static_cast<uint64_t>(static_cast<int64_t>(f));
  // NaN, infinities and magnitudes beyond 64 bits: the x86 conversion's value.
  return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
}

double realValue(const Scalar& pValue) {
  switch (pValue.kind) {
  // Integers beyond 2^53 are rounded to the nearest double here.
  case Scalar::Signed: return static_cast<double>(pValue.i);
  case Scalar::Unsigned: return static_cast<double>(pValue.u);
  case Scalar::Real: break;
  }
  return pValue.f;
}

// Tests the number in its own kind. Going through integerBits() would truncate 0.5 to 0 and turn a
// true value into false.
bool isNonZero(const Scalar& pValue) {
  switch (pValue.kind) {
  case Scalar::Signed: return pValue.i != 0;
  case Scalar::Unsigned: return pValue.u != 0;
  case Scalar::Real: break;
  }
  return pValue.f != 0.0; // NaN is true, as in NumPy
}

/// Writes the elements converted to pTo into the field that ONNX keeps that
/// element type in. False for a target without numbers.
bool writeScalars(const std::vector<Scalar>& pIn, int32_t pTo, ::onnx::Tensor& pOut) {
  for (const Scalar& s : pIn) {
    const uint64_t bits = integerBits(s);
    switch (pTo) {
    case ::onnx::TensorProto_DataType_FLOAT:
      pOut.floats().push_back(static_cast<float>(realValue(s)));
      break;
    case ::onnx::TensorProto_DataType_DOUBLE:
      pOut.doubles().push_back(realValue(s));
      break;
    case ::onnx::TensorProto_DataType_FLOAT16:
      // The list receives the bits of the half as an integer, which is the form readScalars()
      // expects when a later cast reads this tensor.
      pOut.int32s().push_back(qelv::floatToHalfBits(static_cast<float>(realValue(s))));
      break;
    case ::onnx::TensorProto_DataType_BOOL:
      pOut.int32s().push_back(isNonZero(s) ? 1 : 0);
      break;
    case ::onnx::TensorProto_DataType_UINT8:
      // Keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
      pOut.int32s().push_back(static_cast<uint8_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_INT8:
      // The low 8 bits are read as signed: 200 becomes -56.
      pOut.int32s().push_back(static_cast<int8_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_UINT16:
      pOut.int32s().push_back(static_cast<uint16_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_INT16:
      pOut.int32s().push_back(static_cast<int16_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_INT32:
      pOut.int32s().push_back(static_cast<int32_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_INT64:
      pOut.int64s().push_back(static_cast<int64_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_UINT32:
      // Cut to 32 bits first, then stored in the wider list: -1 becomes 4294967295.
      pOut.uint64s().push_back(static_cast<uint32_t>(bits));
      break;
    case ::onnx::TensorProto_DataType_UINT64:
      pOut.uint64s().push_back(bits);
      break;
    default:
      return false;
    }
  }
  return true;
}

// The pointer refers to an element of the graph's own initializer list, so it is good only until
// that list changes.
const ::onnx::Tensor* findInitializer(const ::onnx::Graph& pGraph, const std::string& pName) {
  for (const ::onnx::Tensor& t : pGraph.initializers())
    if (t.name() == pName)
      return &t;
  return nullptr;
}

} // namespace

Pass::ReturnType EliminateCast::runOnModule(Module& pModule) {
  ::onnx::Graph* graph = pModule.getRootTensorGraph().get();
  if (!graph)
    return kModuleNoChanged;
  return onnxutil::guarded(getPassName(), [&] {
    bool changed = false;
    const ::onnx::Symbol cast("Cast");
    for (auto it = graph->begin(); it != graph->end(); ++it) {
      if (it->kind() != cast)
        continue;
      ::onnx::Value* x = it->input();
      // Only casts of initializers can be folded. A Constant node is not found here, so
      // ExtractConstToInitializer has to run first for its casts to go. src must not be used after
      // addInitializerAndInput() below, which may move the list.
      const ::onnx::Tensor* src = findInitializer(*graph, x->uniqueName());
      if (!src)
        continue;
      const int32_t to = static_cast<int32_t>(it->i(::onnx::Symbol("to")));
      std::vector<Scalar> values;
      ::onnx::Tensor dst;
      // The tensor gets its target type and the source's shape; the elements follow in the typed
      // fields, not as raw bytes.
      dst.elem_type() = to;
      dst.sizes() = src->sizes();
      // A cast between types without numbers stays a Cast.
      if (!readScalars(*src, values) || !writeScalars(values, to, dst))
        continue;
      ::onnx::Value* v = graph->addInitializerAndInput(dst);
      // The readers now see an initializer. In a chain of two casts the second one finds its input
      // among the initializers when the loop reaches it, so both fold in one run. The source
      // initializer stays in the graph.
      it->output()->replaceAllUsesWith(v);
      it.destroyCurrent();
      changed = true;
    }
    return changed ? kModuleChanged : kModuleNoChanged;
  });
}

// ---------------------------------------------------------------- DeadNodeElimination
namespace {

std::string freePlaceholderName(const ::onnx::Graph& pGraph) {
  // Tries the numbers from 0 upward against the graph's inputs and initializers. With 0 and 1
  // taken the result is empty_placeholder_2.
  for (int n = 0;; ++n) {
    const std::string name = "empty_placeholder_" + std::to_string(n);
    bool taken = false;
    for (const ::onnx::Value* in : pGraph.inputs())
      taken = taken || in->uniqueName() == name;
    for (const std::string& init : pGraph.initializer_names())
      taken = taken || init == name;
    if (!taken)
      return name;
  }
}

} // namespace

Pass::ReturnType DeadNodeElimination::runOnModule(Module& pModule) {
  ::onnx::Graph* graph = pModule.getRootTensorGraph().get();
  if (graph) {
    ReturnType r = onnxutil::guarded(getPassName(), [&] {
      for (auto it = graph->begin(); it != graph->end(); ++it) {
        // An Undefined node stands for an optional input that the model left out. Its readers
        // still need some value in that position, or their later inputs would shift.
        if (it->kind() != ::onnx::kUndefined)
          continue;
        bool used = false;
        for (const ::onnx::Value* out : it->outputs())
          used = used || !out->uses().empty();
        if (used) {
          for (::onnx::Value* y : it->outputs()) {
            ::onnx::Tensor placeholder;
            placeholder.elem_type() = ::onnx::TensorProto_DataType_FLOAT;
            ::onnx::Value* v = graph->addInitializerAndInput(placeholder, freePlaceholderName(*graph));
            y->replaceAllUsesWith(v);
          }
        }
        it.destroyCurrent();
      }
      return kModuleNoChanged;
    });
    // When the ONNX graph could not be handled, the compute graphs are left untouched.
    if (IsFailed(r))
      return r;
  }
  for (const auto& entry : pModule.getComputeGraphs())
    if (entry.second)
      runOnComputeGraph(*entry.second);
  return kModuleNoChanged;
}

Pass::ReturnType DeadNodeElimination::runOnComputeGraph(ComputeGraph& pCG) {
  std::vector<ComputeOperator*> dead;
  for (ComputeOperator& op : pCG) {
    // Output operators are the ends of the graph. They are kept whether or not something reads
    // from them.
    if (OutputOperator::isKind(&op))
      continue;
    bool used = false;
    for (unsigned i = 0; i < op.getNumOfOutputs(); ++i)
      used = used || (op.getOutput(i) && !op.getOutput(i)->getUses().empty());
    // Collected first and erased afterwards, so that the loop over the graph does not walk over
    // removed operators. An operator without outputs counts as unread. Uses are judged before
    // anything is removed, so an operator read only by a dead one stays in this run.
    if (!used)
      dead.push_back(&op);
  }
  for (ComputeOperator* op : dead) {
    // Dropping the inputs takes the operator out of the use lists of its values; otherwise they
    // would still point at it after the erase.
    op->removeAllInputs();
    op->removeAllOutputs();
    pCG.erase(*op);
  }
  return kModuleNoChanged;
}

// ---------------------------------------------------------------- creation, registration
ModulePass* createRemoveTrainingNodesPass() { return new RemoveTrainingNodes(); }
ModulePass* createExtractConstToInitializerPass() { return new ExtractConstToInitializer(); }
ModulePass* createEliminateCastPass() { return new EliminateCast(); }
ModulePass* createDeadNodeEliminationPass() { return new DeadNodeElimination(); }

void registerRemoveTrainingNodesPass(PassRegistry& pRegistry) {
  registerPlainPass<RemoveTrainingNodes>(pRegistry, "RemoveTrainingNodes");
}
void registerExtractConstToInitializerPass(PassRegistry& pRegistry) {
  registerPlainPass<ExtractConstToInitializer>(pRegistry, "ExtractConstToInitializer");
}
void registerEliminateCastPass(PassRegistry& pRegistry) {
  registerPlainPass<EliminateCast>(pRegistry, "EliminateCast");
}
// Unlike the other registration functions here, this one hands the registry entry back to the
// caller.
PassRegistry::Entry* registerDeadNodeEliminationPass(PassRegistry& pRegistry) {
  return registerPlainPass<DeadNodeElimination>(pRegistry, "DeadNodeElimination");
}

} // namespace onnc
