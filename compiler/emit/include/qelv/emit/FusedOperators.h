//===- FusedOperators.h - Pairs of operators the NPU runs as one ----------===//
//
// The fusion pass replaces such a pair in the graph by one of these
// operators; each keeps copies of the operators it was made from, so that
// the emitters read kernel, pads, group or activation parameters as if they
// visited the originals:
//
//     std::string name;                    // empty: the type name is "ConvRelu"
//     auto* fused = graph.addOperator<qelv::ConvActivation>(conv, relu, name);
//     fused->setActivation(clip);          // "ConvReluClip"
//
// The copies belong to no graph (their input and output lists are those of
// the originals at the time of the copy); the fused operator's own inputs
// and outputs are connected by the pass that creates it. A component of a
// kind the class does not accept ends the compilation with exit status 1.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_FUSEDOPERATORS_H
#define QELV_EMIT_FUSEDOPERATORS_H

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeOperator.h>

#include <memory>
#include <ostream>
#include <string>

namespace qelv {

/// A Conv and the activation (Relu, Clip, PRelu, LeakyRelu, Elu, Add, Mul)
/// after it, optionally a second one (setActivation; not Elu).
class ConvActivation : public onnc::ComputeOperator {
public:
  static char ID;

  ConvActivation(const onnc::Conv& pConv, const onnc::ComputeOperator& pActivation,
                 std::string& pName);
  ~ConvActivation() override;
  ConvActivation(const ConvActivation&) = delete;
  ConvActivation& operator=(const ConvActivation&) = delete;

  /// Appends the operator's type name to the fused one and replaces the
  /// second activation by a copy of it.
  void setActivation(const onnc::ComputeOperator& pActivation);

  void printAttributes(std::ostream& pOS) const override;
  void accept(onnc::ComputeVisitor& pVisitor) override;
  void accept(onnc::ComputeVisitor& pVisitor) const override;
  static bool isKind(const onnc::ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  std::string typeName;
  onnc::Conv conv;
  onnc::ComputeOperator* activation;              ///< owned
  onnc::ComputeOperator* secondActivation = nullptr; ///< owned, may be null
};

/// A ConvTranspose and its activation (Relu, Clip, PRelu, LeakyRelu).
class ConvTransposeActivation : public onnc::ComputeOperator {
public:
  static char ID;

  ConvTransposeActivation(const onnc::ConvTranspose& pConvTranspose,
                          const onnc::ComputeOperator& pActivation, std::string& pName);
  ~ConvTransposeActivation() override;
  ConvTransposeActivation(const ConvTransposeActivation&) = delete;
  ConvTransposeActivation& operator=(const ConvTransposeActivation&) = delete;

  void printAttributes(std::ostream& pOS) const override;
  void accept(onnc::ComputeVisitor& pVisitor) override;
  void accept(onnc::ComputeVisitor& pVisitor) const override;
  static bool isKind(const onnc::ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  std::string typeName;
  onnc::ConvTranspose convTranspose;
  onnc::ComputeOperator* activation; ///< owned
};

/// A Transpose followed by a Reshape.
class TransposeReshape : public onnc::ComputeOperator {
public:
  static char ID;

  TransposeReshape(const onnc::Transpose& pTranspose, const onnc::ComputeOperator& pReshape,
                   std::string& pName);
  ~TransposeReshape() override;
  TransposeReshape(const TransposeReshape&) = delete;
  TransposeReshape& operator=(const TransposeReshape&) = delete;

  void printAttributes(std::ostream& pOS) const override;
  void accept(onnc::ComputeVisitor& pVisitor) override;
  void accept(onnc::ComputeVisitor& pVisitor) const override;
  static bool isKind(const onnc::ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  std::string typeName;
  onnc::Transpose transpose;
  onnc::Reshape* reshape; ///< owned
};

/// A Reshape followed by a Transpose.
class ReshapeTranspose : public onnc::ComputeOperator {
public:
  static char ID;

  ReshapeTranspose(const onnc::Reshape& pReshape, const onnc::ComputeOperator& pTranspose,
                   std::string& pName);
  ~ReshapeTranspose() override;
  ReshapeTranspose(const ReshapeTranspose&) = delete;
  ReshapeTranspose& operator=(const ReshapeTranspose&) = delete;

  void printAttributes(std::ostream& pOS) const override;
  void accept(onnc::ComputeVisitor& pVisitor) override;
  void accept(onnc::ComputeVisitor& pVisitor) const override;
  static bool isKind(const onnc::ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  std::string typeName;
  onnc::Reshape reshape;
  onnc::Transpose* transpose; ///< owned
};

/// An Add or a Mul followed by a Relu.
class ArithActivation : public onnc::ComputeOperator {
public:
  static char ID;

  ArithActivation(const onnc::ComputeOperator& pArith, const onnc::ComputeOperator& pActivation,
                  std::string& pName);
  ~ArithActivation() override;
  ArithActivation(const ArithActivation&) = delete;
  ArithActivation& operator=(const ArithActivation&) = delete;

  void printAttributes(std::ostream& pOS) const override;
  void accept(onnc::ComputeVisitor& pVisitor) override;
  void accept(onnc::ComputeVisitor& pVisitor) const override;
  static bool isKind(const onnc::ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  std::string typeName;
  onnc::ComputeOperator* arith;      ///< owned Add or Mul
  onnc::ComputeOperator* activation; ///< owned Relu
};

/// New heap copies (used by the fused operators' constructors).
std::unique_ptr<onnc::Add> cloneAddOperator(const onnc::Add& pAdd);
std::unique_ptr<onnc::Mul> cloneMulOperator(const onnc::Mul& pMul);

/// Wires a temporary operator to the fused operator's own values (its
/// components' lists may name values the fusion removed); the graph's use
/// lists and definers are left as they were.
void wireFusedView(onnc::ComputeOperator& pView, const onnc::ComputeOperator& pFused);
/// The fused activation reading the fused operator's output (the result of
/// its first part, which the fusion removed from the graph) and its own
/// further inputs (a PRelu slope, Clip bounds), which follow the first
/// part's pOwnInputs inputs among the fused operator's. Null for a kind the
/// fusion does not make: the activation is then used as it is.
std::unique_ptr<onnc::ComputeOperator> fusedActivationView(const onnc::ComputeOperator& pFused,
                                                           unsigned pOwnInputs,
                                                           const onnc::ComputeOperator& pAct);

} // namespace qelv

#endif
