//===- RegCommand.h - Register command words ------------------------------===//
//
// The NPU is programmed with 64-bit register commands: bits 0-15 the register
// address, bits 16-47 the value, bits 48-63 the target mask of the register's
// block (address >> 12):
//
//     block 0-7   (1 << (block + 8)) | 1      address as it is
//     block 8     0x0401 (as block 2)         address as it is
//     block 9-14  0x0001                      address as it is
//     block 15    0x0081                      0x0008 (0xF008 is sent as 0x0008)
//
// A task's command list (QELVRegisterTask::emitRegCommands) holds register
// entries; the simulation runtime encodes each with encodeRegEntry and chains
// the tasks of a job with the commands of 0x0010, 0x0014 and 0xF008.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_REGTASK_REGCOMMAND_H
#define QELV_REGTASK_REGCOMMAND_H

#include <qelv/regtask/QELVRegisterTask.h>

#include <cstdint>

namespace qelv {

/// Whether the entry stays out of pTask's command list: a target with bit 0
/// set, block 0, block 8 (but 0x8028-0x802F on T3 and T4), a register at
/// offset 8 or less in its block, a register of a disabled block (block 6
/// keeps 0x6060-0x606F on T3 and T4 while 0x6060 bit 16 is set), and the
/// generation's registers 0x1090, 0x2010 and 0x300C.
bool isRegEntrySkipped(const QELVRegisterTask& pTask, const RegEntry& pEntry);

/// pA's register field is smaller than pB's.
bool compareRegEntryByRegister(const RegEntry& pA, const RegEntry& pB);

uint64_t encodeRegCommand(uint32_t pValue, uint16_t pReg);
inline uint64_t encodeRegEntry(const RegEntry& pEntry) {
  return encodeRegCommand(pEntry.value, pEntry.reg);
}

/// The fixed command 0x0041000000000000 (sent before the 0xF008 command).
inline uint64_t makeFixedRegCommand() { return 0x0041000000000000ull; }

/// pWord with bits 16-47 replaced by pValue.
inline uint64_t setRegCommandValue(uint64_t pWord, uint32_t pValue) {
  return (pWord & 0xFFFF00000000FFFFull) | (static_cast<uint64_t>(pValue) << 16);
}

/// ((count + d + 3) / d) - 1 with d = line size / 64, in signed 32 bits.
int32_t computeRegAmount(int32_t pCount, int32_t pLineSize);

/// count + 4.
inline int32_t chainedCommandCount(int32_t pCount) { return pCount + 4; }

/// count + 4 rounded up to a multiple of 8.
inline int32_t alignedChainedCommandCount(int32_t pCount) { return (pCount + 11) & ~7; }

} // namespace qelv

#endif
