//===- ComputeVisitor.h - Double dispatch over compute operators ----------===//
//
// One visit(const K&) and one visit(K&) per operator kind K, in the kind order
// of compiler/ir/operators.table. The read-only visits do nothing by default;
// the non-const ones forward to the read-only visit of the same kind, so a
// visitor that overrides only visit(const Conv&) also handles Conv::accept on
// a non-const operator.
//
//     class Counter : public onnc::CustomVisitor<Counter> {
//     public:
//       using onnc::ComputeVisitor::visit;
//       void visit(const onnc::Conv&) override { ++convs; }
//       int convs = 0;
//     };
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTEVISITOR_H
#define ONNC_IR_COMPUTEVISITOR_H

namespace onnc {

#define ONNC_OPERATOR_KIND(K) class K;
#include <onnc/IR/OperatorKinds.inc>
#undef ONNC_OPERATOR_KIND

class ComputeVisitor {
public:
  /// The visitor family's name; every visitor of the system returns the same
  /// (empty) string, compared by address.
  virtual const char* getName() const;

#define ONNC_OPERATOR_KIND(K) \
  virtual void visit(const K& pOp) { (void)pOp; }
#include <onnc/IR/OperatorKinds.inc>
#undef ONNC_OPERATOR_KIND

#define ONNC_OPERATOR_KIND(K) \
  virtual void visit(K& pOp) { visit(static_cast<const K&>(pOp)); }
#include <onnc/IR/OperatorKinds.inc>
#undef ONNC_OPERATOR_KIND

  virtual ~ComputeVisitor() {}

  /// The one name string that every visitor's getName() returns.
  static const char* familyName();
};

/// Base of every concrete visitor: CustomVisitor<MyVisitor, BaseVisitor>.
template <typename Derived, typename Base = ComputeVisitor, typename Extra = void>
class CustomVisitor : public Base {
public:
  using Base::Base;
  const char* getName() const override { return ComputeVisitor::familyName(); }
};

} // namespace onnc

#endif
