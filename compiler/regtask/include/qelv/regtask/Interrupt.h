//===- Interrupt.h - NPU interrupt mask and status ------------------------===//
//
// The NPU reports its state in a 14-bit interrupt word, two bits per group:
// CNA feature (0x3), CNA weight (0xC), CNA csc (0x30), ACCU (0xC0), DPU
// (0x300), PPU (0xC00), then the DMA read (bit 12) and write (bit 13) errors.
// A task's mask of the groups it raises is computed from its enabled blocks
// when its command list is built.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_REGTASK_INTERRUPT_H
#define QELV_REGTASK_INTERRUPT_H

#include <cstdint>

namespace qelv {

class QELVRegisterTask;

/// The groups the task raises: the CNA groups while block 1 is enabled
/// (feature and weight left out when 0x1040 bits 12 and 13 say so), ACCU
/// with block 3, DPU with block 4, PPU with block 6.
uint32_t computeInterruptMask(const QELVRegisterTask& pTask);

/// The mask of the highest group when pMask's highest set bits are exactly
/// one whole group; otherwise 0.
uint32_t lastInterruptGroup(uint32_t pMask);

/// Both bits of every group that has either bit in pStatus; bits 12-31 dropped.
uint32_t expandInterruptGroups(uint32_t pStatus);

/// Fifteen debug log lines: the status, then each bit by name.
void logInterruptStatus(uint32_t pStatus);

} // namespace qelv

#endif
