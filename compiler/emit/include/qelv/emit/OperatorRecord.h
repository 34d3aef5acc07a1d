//===- OperatorRecord.h - The record a visit hands its emitters -----------===//
//
// An emitting visit of every generation takes a new record, has the
// emitters fill it with the tasks that compute the operator's outputs, and
// files it with QELVRegisterEmitVisitor::recordIfEmitted:
//
//     OperatorRecord r = newRecord();
//     emitPad(*m_Context, r, pOp);
//     recordIfEmitted(pOp, r);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_OPERATORRECORD_H
#define QELV_EMIT_OPERATORRECORD_H

#include <memory>

namespace qelv {

class QELVOperator;

typedef std::shared_ptr<QELVOperator> OperatorRecord;

/// A new, empty compiled-operator record.
OperatorRecord newRecord();

} // namespace qelv

#endif
