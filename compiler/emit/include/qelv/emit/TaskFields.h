//===- TaskFields.h - Field groups every generation's tasks share --------===//
//
// Groups of register-task fields that the emitters of several generations
// write in the same way (each generation's task class places the fields).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_TASKFIELDS_H
#define QELV_EMIT_TASKFIELDS_H

#include <cstdint>
#include <string>

class QELVTargetContext;

namespace qelv {

class QELVRegisterTask;

/// Writes bits [pLsb, pLsb + pWidth) of register pReg of the task (the
/// other bits kept); a value wider than the field (of a two's-complement
/// field, as the register table gives it: one whose sign it does not keep)
/// is refused where the task's commands are made.
void setField(QELVRegisterTask& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth,
              uint32_t pValue);
uint32_t getField(QELVRegisterTask& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth);
/// The address patch of register pReg: the tensor's name and a byte offset.
void setAddress(QELVRegisterTask& pTask, uint16_t pReg, const std::string& pTensor,
                uint32_t pOffset);

/// The input conversion of a convolution that leaves the data as it is:
/// the four channel shifts and offsets 0, the four multipliers 1.
void setIdentityInputConversion(QELVRegisterTask& pTask);

/// The post-processing stage writes the constant pBits (a float's or an
/// integer's bit pattern) instead of its input.
void setConstantFill(QELVRegisterTask& pTask, uint32_t pBits);

/// The bias stage of a convolution task: on with a bias, bypassed without.
void setConvBiasStage(QELVRegisterTask& pTask, bool pHasBias);

/// The three clamps of the output stages over the whole 32-bit range.
void setFullRangeClamps(QELVRegisterTask& pTask);

/// The blocks of a move through the post-processing stage turned on (T3
/// and T4): stage, its three operation blocks and output, reader and its
/// operand streams, the data-move stage code, both sides' full masks.
void setMoveStageEnables(const QELVTargetContext& pContext, QELVRegisterTask& pTask);

/// The defaults of a copy through the post-processing stage in elements of
/// pKind (T3 and T4): the stage and reader on, the data-move stage code,
/// both sides in pKind's precision codes, its line count and class.
void setMoveDefaults(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int pKind);

/// The post-processing stage's line-buffer fields (T3 and T4): pLines lines
/// of the buffer in both line fields, precision class pClass, the fixed
/// group widths and the stage's reader on.
void setLineBufferFields(QELVRegisterTask& pTask, uint32_t pLines, uint32_t pClass);

} // namespace qelv

#endif
