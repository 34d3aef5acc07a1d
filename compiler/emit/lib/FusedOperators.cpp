//===- FusedOperators.cpp - Pairs of operators the NPU runs as one --------===//
#include <qelv/emit/FusedOperators.h>

#include <qelv/BackendServices.h>
#include <qelv/Fatal.h>
#include <qelv/emit/QELVComputeVisitor.h>

namespace qelv {

// Joins two operators into one that carries copies of both, so that later stages can treat the
// pair as a unit. The constructors build a type name from the pair, copy the parts, stop with a
// fatal error on an activation or arithmetic kind they do not support, and then take the caller's
// name if there is one. accept passes the whole fused operator to a QELVComputeVisitor, and
// printAttributes prints the parts in order. Accessors installed in backendServices() during
// static initialisation let the backend reach the inner operators through function pointers. The
// address of each ID is handed to the base class to mark the kind.
char ConvActivation::ID = 0;
char ConvTransposeActivation::ID = 0;
char TransposeReshape::ID = 0;
char ReshapeTranspose::ID = 0;
char ArithActivation::ID = 0;

namespace {

std::string typeNameOf(const onnc::ComputeOperator& pOp) {
  onnc::StringRef n = pOp.getTypeName();
  return std::string(n.data(), n.size());
}

// The kind test comes first, which is what makes the static_cast valid. The copy is a raw pointer
// that the caller must own.
template <typename Op>
onnc::ComputeOperator* copyIf(const onnc::ComputeOperator& pOp) {
  return Op::isKind(&pOp) ? new Op(static_cast<const Op&>(pOp)) : nullptr;
}

/// A copy of an activation of one of the kinds, tested in their order; null
/// for any other kind.
template <typename... Kinds>
onnc::ComputeOperator* copyActivation(const onnc::ComputeOperator& pOp) {
  // Every kind in the list that matches makes a copy, but only the first is returned, so the kinds
  // of one list must exclude each other.
  onnc::ComputeOperator* copies[] = {copyIf<Kinds>(pOp)...};
  for (onnc::ComputeOperator* c : copies)
    if (c)
      return c;
  return nullptr;
}

/// A fused operator takes the name it is given (which leaves the caller's
/// string empty); without one it keeps its pair's type names.
void takeGivenName(std::string& pTypeName, std::string& pName) {
  if (pName.empty())
    return;
  // After the swap pName holds the old pair name, so it still has to be cleared to leave the
  // caller's string empty.
  pTypeName.swap(pName);
  pName.clear();
}

// Callers rely on this not returning: the code after a refusal uses the copied operator without
// another null test.
[[noreturn]] void refuse(const char* pMessage, const onnc::ComputeOperator& pOp) {
  fatal(1, "%s%s", pMessage, typeNameOf(pOp).c_str());
}

/// Visits pOp through slot pVisit of visitors of the family only.
template <typename Fused>
void acceptFused(Fused& pOp, onnc::ComputeVisitor& pVisitor) {
  // Visitors with another name are ignored without an error, and so is one that fails the cast in
  // asQELVVisitor. Fused is deduced as const from the const accept methods, so one template serves
  // both forms and visit receives the operator with its constness kept.
  if (pVisitor.getName() != onnc::ComputeVisitor::familyName())
    return;
  if (QELVComputeVisitor* v = asQELVVisitor(pVisitor))
    v->visit(pOp);
}

} // namespace

QELVComputeVisitor* asQELVVisitor(onnc::ComputeVisitor& pVisitor) {
  return dynamic_cast<QELVComputeVisitor*>(&pVisitor);
}

std::unique_ptr<onnc::Add> cloneAddOperator(const onnc::Add& pAdd) {
  return std::unique_ptr<onnc::Add>(new onnc::Add(pAdd));
}

std::unique_ptr<onnc::Mul> cloneMulOperator(const onnc::Mul& pMul) {
  return std::unique_ptr<onnc::Mul>(new onnc::Mul(pMul));
}

//===----------------------------------------------------------------------===//
// ConvActivation
//===----------------------------------------------------------------------===//

ConvActivation::ConvActivation(const onnc::Conv& pConv, const onnc::ComputeOperator& pActivation,
                               std::string& pName)
    : onnc::ComputeOperator("ConvActivation", &ID),
      typeName(typeNameOf(pConv) + typeNameOf(pActivation)), conv(pConv),
      activation(copyActivation<onnc::Relu, onnc::Clip, onnc::PRelu, onnc::LeakyRelu, onnc::Elu,
                                onnc::Add, onnc::Mul>(pActivation)) {
  // A null copy means that no listed kind matched. This list also takes Elu, Add and Mul, which
  // ConvTransposeActivation refuses.
  if (!activation)
    refuse("Meet unsupported activation:", pActivation);
  takeGivenName(typeName, pName);
  // m_Name refers to the text of typeName, so it is set only once the name is final. A Conv and a
  // Relu without a given name yield "ConvRelu".
  m_Name = onnc::StringRef(typeName);
}

ConvActivation::~ConvActivation() {
  delete secondActivation;
  delete activation;
}

// Adds a further activation behind the first, so a Conv, Add and Relu can form one operator. Elu
// is accepted as the first activation but not here. The type name grows by the new kind even when
// the constructor was given a name.
void ConvActivation::setActivation(const onnc::ComputeOperator& pActivation) {
  typeName += typeNameOf(pActivation);
  onnc::ComputeOperator* copy =
      copyActivation<onnc::Relu, onnc::Clip, onnc::PRelu, onnc::LeakyRelu, onnc::Add, onnc::Mul>(
          pActivation);
  // Appending may move the string's characters, so m_Name has to be taken again after typeName
  // changes.
  m_Name = onnc::StringRef(typeName);
  if (!copy)
    refuse("Meet unsupported activation:", pActivation);
  // The earlier second activation is released only after the new copy is known to exist; on a
  // first call this deletes null, which does nothing.
  delete secondActivation;
  secondActivation = copy;
}

void ConvActivation::printAttributes(std::ostream& pOS) const {
  conv.printAttributes(pOS);
  activation->printAttributes(pOS);
  if (secondActivation)
    secondActivation->printAttributes(pOS);
}

void ConvActivation::accept(onnc::ComputeVisitor& pVisitor) { acceptFused(*this, pVisitor); }
void ConvActivation::accept(onnc::ComputeVisitor& pVisitor) const { acceptFused(*this, pVisitor); }

//===----------------------------------------------------------------------===//
// ConvTransposeActivation
//===----------------------------------------------------------------------===//

ConvTransposeActivation::ConvTransposeActivation(const onnc::ConvTranspose& pConvTranspose,
                                                 const onnc::ComputeOperator& pActivation,
                                                 std::string& pName)
    : onnc::ComputeOperator("ConvTransposeActivation", &ID),
      typeName(typeNameOf(pConvTranspose) + typeNameOf(pActivation)),
      convTranspose(pConvTranspose),
      activation(copyActivation<onnc::Relu, onnc::Clip, onnc::PRelu, onnc::LeakyRelu>(pActivation)) {
  // Only Relu, Clip, PRelu and LeakyRelu are copied; any other kind leaves activation null and
  // ends here.
  if (!activation)
    refuse("Meet unsupported activation:", pActivation);
  takeGivenName(typeName, pName);
  m_Name = onnc::StringRef(typeName);
}

ConvTransposeActivation::~ConvTransposeActivation() { delete activation; }

void ConvTransposeActivation::printAttributes(std::ostream& pOS) const {
  convTranspose.printAttributes(pOS);
  activation->printAttributes(pOS);
}

void ConvTransposeActivation::accept(onnc::ComputeVisitor& pVisitor) {
  acceptFused(*this, pVisitor);
}
void ConvTransposeActivation::accept(onnc::ComputeVisitor& pVisitor) const {
  acceptFused(*this, pVisitor);
}

//===----------------------------------------------------------------------===//
// TransposeReshape and ReshapeTranspose
//===----------------------------------------------------------------------===//

TransposeReshape::TransposeReshape(const onnc::Transpose& pTranspose,
                                   const onnc::ComputeOperator& pReshape, std::string& pName)
    : onnc::ComputeOperator("TransposeReshape", &ID),
      typeName(typeNameOf(pTranspose) + typeNameOf(pReshape)), transpose(pTranspose),
      reshape(new onnc::Reshape(static_cast<const onnc::Reshape&>(pReshape))) {
  // The second operator must be an onnc::Reshape: the initializer casts it without a kind test,
  // unlike the activation constructors. The transpose is held by value, while the reshape copy is
  // owned through a pointer and deleted in the destructor.
  takeGivenName(typeName, pName);
  m_Name = onnc::StringRef(typeName);
}

TransposeReshape::~TransposeReshape() { delete reshape; }

void TransposeReshape::printAttributes(std::ostream& pOS) const {
  transpose.printAttributes(pOS);
  reshape->printAttributes(pOS);
}

void TransposeReshape::accept(onnc::ComputeVisitor& pVisitor) { acceptFused(*this, pVisitor); }
void TransposeReshape::accept(onnc::ComputeVisitor& pVisitor) const {
  acceptFused(*this, pVisitor);
}

ReshapeTranspose::ReshapeTranspose(const onnc::Reshape& pReshape,
                                   const onnc::ComputeOperator& pTranspose, std::string& pName)
    : onnc::ComputeOperator("ReshapeTranspose", &ID),
      typeName(typeNameOf(pReshape) + typeNameOf(pTranspose)), reshape(pReshape),
      transpose(new onnc::Transpose(static_cast<const onnc::Transpose&>(pTranspose))) {
  // Mirror of TransposeReshape: here the reshape is the member held by value, and pTranspose must
  // be an onnc::Transpose.
  takeGivenName(typeName, pName);
  m_Name = onnc::StringRef(typeName);
}

ReshapeTranspose::~ReshapeTranspose() { delete transpose; }

void ReshapeTranspose::printAttributes(std::ostream& pOS) const {
  reshape.printAttributes(pOS);
  transpose->printAttributes(pOS);
}

void ReshapeTranspose::accept(onnc::ComputeVisitor& pVisitor) { acceptFused(*this, pVisitor); }
void ReshapeTranspose::accept(onnc::ComputeVisitor& pVisitor) const {
  acceptFused(*this, pVisitor);
}

//===----------------------------------------------------------------------===//
// ArithActivation
//===----------------------------------------------------------------------===//

ArithActivation::ArithActivation(const onnc::ComputeOperator& pArith,
                                 const onnc::ComputeOperator& pActivation, std::string& pName)
    : onnc::ComputeOperator("ArithActivation", &ID),
      typeName(typeNameOf(pArith) + typeNameOf(pActivation)), arith(nullptr),
      activation(nullptr) {
  // The kind picks the matching clone, and release() hands its ownership to arith, which the
  // destructor deletes.
  if (onnc::Add::isKind(&pArith))
    arith = cloneAddOperator(static_cast<const onnc::Add&>(pArith)).release();
  else if (onnc::Mul::isKind(&pArith))
    arith = cloneMulOperator(static_cast<const onnc::Mul&>(pArith)).release();
  else
    refuse("ArithActivation fuse meet unsupported elemetwise:", pArith);
  activation = copyIf<onnc::Relu>(pActivation);
  if (!activation) {
    // The destructor does not run for an object whose constructor never finishes, so arith is
    // freed by hand before refusing.
    delete arith;
    arith = nullptr;
    refuse("ArithActivation fuse meet unsupported activation:", pActivation);
  }
  takeGivenName(typeName, pName);
  m_Name = onnc::StringRef(typeName);
}

ArithActivation::~ArithActivation() {
  delete activation;
  delete arith;
}

void ArithActivation::printAttributes(std::ostream& pOS) const {
  arith->printAttributes(pOS);
  activation->printAttributes(pOS);
}

void ArithActivation::accept(onnc::ComputeVisitor& pVisitor) { acceptFused(*this, pVisitor); }
void ArithActivation::accept(onnc::ComputeVisitor& pVisitor) const { acceptFused(*this, pVisitor); }

//===----------------------------------------------------------------------===//
// What the backend's calculations see of a fused operator
//===----------------------------------------------------------------------===//

namespace {

// Returns a pointer into the fused operator, valid only as long as pOp lives; null means pOp is
// not a ConvActivation.
const onnc::Conv* fusedConvOf(const onnc::ComputeOperator& pOp) {
  return ConvActivation::isKind(&pOp) ? &static_cast<const ConvActivation&>(pOp).conv : nullptr;
}

const onnc::ConvTranspose* fusedConvTransposeOf(const onnc::ComputeOperator& pOp) {
  return ConvTransposeActivation::isKind(&pOp)
             ? &static_cast<const ConvTransposeActivation&>(pOp).convTranspose
             : nullptr;
}

// Gives the first activation only: a second one set on a ConvActivation is not reported. The fused
// operator keeps ownership, and the transpose and reshape pairs give null.
const onnc::ComputeOperator* fusedActivationOf(const onnc::ComputeOperator& pOp) {
  if (ConvActivation::isKind(&pOp))
    return static_cast<const ConvActivation&>(pOp).activation;
  if (ConvTransposeActivation::isKind(&pOp))
    return static_cast<const ConvTransposeActivation&>(pOp).activation;
  if (ArithActivation::isKind(&pOp))
    return static_cast<const ArithActivation&>(pOp).activation;
  return nullptr;
}

// The bool exists for its initializer, which runs during static initialisation and fills the three
// hooks. They are set only if this object file is linked into the program, and code running in
// other static initializers cannot count on them yet.
const bool s_Installed = [] {
  BackendServices& s = backendServices();
  s.fusedConv = &fusedConvOf;
  s.fusedConvTranspose = &fusedConvTransposeOf;
  s.fusedActivation = &fusedActivationOf;
  return true;
}();

} // namespace

} // namespace qelv
