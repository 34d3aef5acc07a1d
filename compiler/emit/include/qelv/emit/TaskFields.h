//===- TaskFields.h - Field groups every generation's tasks share --------===//
//
// Groups of register-task fields that the emitters of several generations
// write in the same way (each generation's task class places the fields).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_TASKFIELDS_H
#define QELV_EMIT_TASKFIELDS_H

#include <cstdint>

class QELVTargetContext;

namespace qelv {

class QELVRegisterTask;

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
