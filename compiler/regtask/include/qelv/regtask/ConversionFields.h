//===- ConversionFields.h - Field groups of the conversion pipe's tasks ---===//
//
// Register-field groups of a task that runs the element-wise conversion
// pipe (the 0x4xxx read and convert blocks and the 0x5xxx write block):
// the emitters' conversion, relayout and activation tasks and the
// simulation runtime's output casts and unpacking all write them alike, so
// they are written here once. Each generation's task class places the
// fields; a field a generation does not have is not written.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_REGTASK_CONVERSIONFIELDS_H
#define QELV_REGTASK_CONVERSIONFIELDS_H

#include <cstdint>

namespace qelv {

class QELVRegisterTask;

/// Bits 1-3 of 0x4004 and of 0x5004: the read, convert and write blocks on.
void enableConversionBlocks(QELVRegisterTask& pTask);

/// The three 3-bit surface factor fields of 0x4050 set to pFactor, and the
/// widened stride 0x40C0 = 0x4024 x (pFactor + 1). Call it after 0x4024.
void setSurfaceFactor(QELVRegisterTask& pTask, uint32_t pFactor);

/// Doubles 0x4024 bits 3-31 and both 13-bit fields of 0x4038.
void doubleSurfaceStrides(QELVRegisterTask& pTask);

/// The write block's cube (0x500C, 0x5010, 0x5014) is the read cube
/// (0x4030, 0x4034, 0x403C bits 0-12). Call it after those.
void writeCubeAsRead(QELVRegisterTask& pTask);

/// The write block converts (0x5044 bit 0) to the precision and stage the
/// pipe computes in (0x4010 bits 26-28 and 0-1). Call it after 0x4010.
void writePrecisionAsComputed(QELVRegisterTask& pTask);

} // namespace qelv

#endif
