//===- OperationTable.h - The register-task operations by name ------------===//
//
// Every virtual operation of QELVRegisterTask by name or slot, with a member
// pointer of its signature, for tools and tests that drive a task by the
// operation's name:
//
//     qelv::OperationInfo op;
//     if (qelv::findOperation("setReg100CBits4_4", op) && op.kind == op.kFieldWrite)
//       (task.*op.fieldWrite)(3);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_REGTASK_OPERATIONTABLE_H
#define QELV_REGTASK_OPERATIONTABLE_H

#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>
#include <string>

namespace qelv {

struct OperationInfo {
  enum Kind {
    kFieldWrite,    ///< (uint32 value)
    kTensorAddress, ///< (tensor name, uint32 value, int32 a, b, c)
    kFieldRead,     ///< () -> uint32
    kBlockQuery,    ///< () -> uint32
    kMirrorRead,    ///< () -> uint32
    kRawWrite,      ///< (uint32 value, uint16 target)
    kRawRead,       ///< () -> uint32
    kAddress,       ///< () -> uint16
    kSetRegister,   ///< (uint16 register, uint32 value)
    kGetRegister,   ///< (uint16 register) -> uint32
  };
  typedef void (QELVRegisterTask::*FieldWriteFn)(uint32_t);
  typedef void (QELVRegisterTask::*TensorAddressFn)(const std::string&, uint32_t, int32_t, int32_t,
                                                    int32_t);
  typedef uint32_t (QELVRegisterTask::*FieldReadFn)() const;
  typedef FieldReadFn BlockQueryFn;
  typedef FieldReadFn MirrorReadFn;
  typedef void (QELVRegisterTask::*RawWriteFn)(uint32_t, uint16_t);
  typedef FieldReadFn RawReadFn;
  typedef uint16_t (QELVRegisterTask::*AddressFn)() const;
  typedef void (QELVRegisterTask::*SetRegisterFn)(uint16_t, uint32_t);
  typedef uint32_t (QELVRegisterTask::*GetRegisterFn)(uint16_t) const;

  const char* name = nullptr;
  unsigned slot = 0; ///< position in the operation table
  Kind kind = kFieldWrite;
  // The member of the operation's kind is set, the others are null.
  FieldWriteFn fieldWrite = nullptr;
  TensorAddressFn tensorAddress = nullptr;
  FieldReadFn fieldRead = nullptr;
  BlockQueryFn blockQuery = nullptr;
  MirrorReadFn mirrorRead = nullptr;
  RawWriteFn rawWrite = nullptr;
  RawReadFn rawRead = nullptr;
  AddressFn address = nullptr;
  SetRegisterFn setRegister = nullptr;
  GetRegisterFn getRegister = nullptr;

  /// The read of a field read, block query, mirror read or whole-register
  /// read (one signature); null for the other kinds.
  FieldReadFn reader() const {
    return fieldRead ? fieldRead : blockQuery ? blockQuery : mirrorRead ? mirrorRead : rawRead;
  }
};

/// 2,345.
unsigned operationCount();

/// The operation of slot pSlot (slot 0 for a slot outside the table).
OperationInfo operationAt(unsigned pSlot);

/// The operation of that name; false when there is none.
bool findOperation(const std::string& pName, OperationInfo& pInfo);

} // namespace qelv

#endif
