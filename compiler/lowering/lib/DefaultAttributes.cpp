//===- DefaultAttributes.cpp - Shape-dependent attribute defaults ---------===//
//
// ONNX lets a Conv, AveragePool, MaxPool or Transpose node leave out lists
// whose defaults depend on its inputs' shapes; Lower::initOperator fills them
// from the shapes recorded on the node's inputs before the lowering copies
// the attributes the node carries. The spatial rank s is the rank of the
// first input less two; where that input has no recorded shape of two or
// more dimensions, the length of the kernel stands in for s.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lower.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeVisitor.h>

#include <sstream>

namespace onnc {

namespace {

const ::onnx::Symbol& symDilations() {
  static const ::onnx::Symbol s("dilations");
  return s;
}
const ::onnx::Symbol& symKernelShape() {
  static const ::onnx::Symbol s("kernel_shape");
  return s;
}
const ::onnx::Symbol& symPads() {
  static const ::onnx::Symbol s("pads");
  return s;
}
const ::onnx::Symbol& symStrides() {
  static const ::onnx::Symbol s("strides");
  return s;
}
const ::onnx::Symbol& symPerm() {
  static const ::onnx::Symbol s("perm");
  return s;
}
const ::onnx::Symbol& symOutputPadding() {
  static const ::onnx::Symbol s("output_padding");
  return s;
}

/// The number of dimensions recorded on input pIdx; 0 without one.
size_t inputRank(const ::onnx::Node& pNode, size_t pIdx) {
  if (pIdx >= pNode.inputs().size())
    return 0;
  return pNode.inputs()[pIdx]->sizes().size();
}

/// The spatial rank of a node whose kernel has pKernel entries.
size_t spatialRank(const ::onnx::Node& pNode, size_t pKernel) {
  const size_t r = inputRank(pNode, 0);
  return r >= 2 ? r - 2 : pKernel;
}

/// The kernel a Conv node gives or implies: its kernel_shape, else the
/// weight's dimensions from the third on (empty when neither is known).
std::vector<int64_t> convKernel(const ::onnx::Node& pNode) {
  if (pNode.hasAttribute(symKernelShape()))
    return pNode.is(symKernelShape());
  std::vector<int64_t> kernel;
  if (pNode.inputs().size() >= 2) {
    const auto& dims = pNode.inputs()[1]->sizes();
    for (size_t i = 2; i < dims.size(); ++i)
      kernel.push_back(dims[i].dim);
  }
  return kernel;
}

class DefaultAttributes : public CustomVisitor<DefaultAttributes> {
public:
  explicit DefaultAttributes(::onnx::Node& pNode) : m_Node(pNode) {}

  using ComputeVisitor::visit;

  void visit(AveragePool& pOp) override { fillPool(pOp.pads, pOp.strides); }
  void visit(MaxPool& pOp) override { fillPool(pOp.pads, pOp.strides); }

  void visit(Conv& pOp) override {
    const std::vector<int64_t> kernel = convKernel(m_Node);
    const size_t s = spatialRank(m_Node, kernel.size());
    pOp.dilations = listOr(symDilations(), std::vector<int64_t>(s, 1));
    if (!m_Node.hasAttribute(symKernelShape()))
      m_Node.is_(symKernelShape(), std::vector<int64_t>(kernel));
    pOp.kernel_shape = IntsAttr(kernel);
    pOp.pads = listOr(symPads(), std::vector<int64_t>(2 * kernel.size(), 0));
    pOp.strides = listOr(symStrides(), std::vector<int64_t>(s, 1));
  }

  void visit(Transpose& pOp) override {
    std::vector<int64_t> reversed;
    for (size_t r = inputRank(m_Node, 0); r > 0; --r)
      reversed.push_back(static_cast<int64_t>(r - 1));
    pOp.perm = listOr(symPerm(), reversed);
  }

private:
  IntsAttr listOr(const ::onnx::Symbol& pName, const std::vector<int64_t>& pDefault) const {
    return IntsAttr(m_Node.hasAttribute(pName) ? m_Node.is(pName) : pDefault);
  }

  void fillPool(IntsAttr& pPads, IntsAttr& pStrides) {
    // The pooling lowerings refuse a node without kernel_shape.
    const size_t k = m_Node.hasAttribute(symKernelShape()) ? m_Node.is(symKernelShape()).size() : 0;
    pPads = listOr(symPads(), std::vector<int64_t>(2 * k, 0));
    pStrides = listOr(symStrides(), std::vector<int64_t>(spatialRank(m_Node, k), 1));
  }

  ::onnx::Node& m_Node;
};

std::string formatList(const std::vector<int64_t>& pList) {
  std::ostringstream os;
  os << '[';
  for (size_t i = 0; i < pList.size(); ++i)
    os << (i ? ", " : "") << pList[i];
  os << ']';
  return os.str();
}

/// Fatal (71) when the list attribute is present and shorter than pNeed. An
/// attribute of another kind is one the lowering does not read (the kinds of
/// those it reads are checked before): it is not looked into.
void checkLength(const ::onnx::Node& pNode, const ::onnx::Symbol& pName, size_t pNeed,
                 const char* pWhy) {
  if (!pNode.hasAttribute(pName) || pNode.kindOf(pName) != ::onnx::AttributeKind::is)
    return;
  const std::vector<int64_t>& list = pNode.is(pName);
  if (list.size() >= pNeed)
    return;
  std::ostringstream what;
  what << formatList(list) << " (" << list.size() << (list.size() == 1 ? " entry" : " entries")
       << ", where " << pWhy << " needs " << pNeed << ")";
  onnc::fatal(71) << pName.toString() << what.str() << formatUnsupportedNode(pNode);
}

} // namespace

void Lower::initOperator(::onnx::Node& pNode, ComputeOperator& pOp) {
  DefaultAttributes visitor(pNode);
  pOp.accept(visitor);
  std::string name = pOp.getTypeName().str();
  if (pNode.has_name())
    name += ":" + pNode.name();
  pOp.setInstanceName(name);
}

void lowering::checkSpatialAttributes(const ::onnx::Node& pNode, SpatialForm pForm) {
  const size_t r = inputRank(pNode, 0);
  std::string why;
  if (r >= 2)
    why = "an input of rank " + std::to_string(r);
  else
    why = "a kernel of that many entries";

  switch (pForm) {
  case SpatialForm::Conv: {
    if (!pNode.hasAttribute(symKernelShape()) && inputRank(pNode, 1) < 2) {
      diagnostic::getReporter()->report(
          "Node %0 gives no kernel_shape, and its weight has no recorded shape of two or more "
          "dimensions to take it from.",
          diagnostic::Fatal)
          << formatUnsupportedNode(pNode);
    }
    const std::vector<int64_t> kernel = convKernel(pNode);
    const size_t s = spatialRank(pNode, kernel.size());
    if (r >= 2)
      checkLength(pNode, symKernelShape(), s, why.c_str());
    checkLength(pNode, symStrides(), s, why.c_str());
    checkLength(pNode, symDilations(), s, why.c_str());
    checkLength(pNode, symPads(), 2 * s, why.c_str());
    if (r >= 2 && !pNode.hasAttribute(symKernelShape()) && kernel.size() < s) {
      // The kernel the weight's shape gives is as short as a short attribute.
      std::ostringstream what;
      what << formatList(kernel) << " (from the weight's shape, " << kernel.size()
           << (kernel.size() == 1 ? " entry" : " entries") << ", where " << why << " needs " << s
           << ")";
      onnc::fatal(71) << symKernelShape().toString() << what.str() << formatUnsupportedNode(pNode);
    }
    break;
  }
  case SpatialForm::Pool: {
    const size_t k =
        pNode.hasAttribute(symKernelShape()) ? pNode.is(symKernelShape()).size() : 0;
    const size_t s = spatialRank(pNode, k);
    if (r >= 2)
      checkLength(pNode, symKernelShape(), s, why.c_str());
    checkLength(pNode, symStrides(), s, why.c_str());
    checkLength(pNode, symDilations(), s, why.c_str());
    checkLength(pNode, symPads(), 2 * s, why.c_str());
    break;
  }
  case SpatialForm::ConvTranspose: {
    size_t s = 0;
    if (r >= 2)
      s = r - 2;
    else if (pNode.hasAttribute(symKernelShape()))
      s = pNode.is(symKernelShape()).size();
    else
      break;
    if (r >= 2)
      checkLength(pNode, symKernelShape(), s, why.c_str());
    checkLength(pNode, symStrides(), s, why.c_str());
    checkLength(pNode, symDilations(), s, why.c_str());
    checkLength(pNode, symOutputPadding(), s, why.c_str());
    checkLength(pNode, symPads(), 2 * s, why.c_str());
    break;
  }
  case SpatialForm::Transpose:
    if (r >= 1)
      checkLength(pNode, symPerm(), r, ("an input of rank " + std::to_string(r)).c_str());
    break;
  }
}

} // namespace onnc
