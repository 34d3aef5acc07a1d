//===- RegCommand.cpp - A task's command list and the command words -------===//
#include <qelv/regtask/Interrupt.h>
#include <qelv/regtask/RegCommand.h>

#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>

#include <algorithm>

namespace qelv {

namespace {

bool isT3OrT4(uint32_t pType) { return pType == kTargetT3 || pType == kTargetT4; }

/// The entry filter; pType is the target type of the task's generation.
bool skipped(const QELVRegisterTask& pTask, const RegEntry& pEntry, uint32_t pType) {
  const uint16_t reg = pEntry.reg;
  if (pEntry.target & 1u)
    return true;
  if (reg < 0x1000)
    return true;
  if (reg >= 0x8000 && reg <= 0x8FFF)
    return !(reg >= 0x8028 && reg <= 0x802F && isT3OrT4(pType));
  if ((reg & 0xFFF) <= 8)
    return true;
  if (reg >= 0x1000 && reg <= 0x3FFF && !pTask.queryBlock1Enabled())
    return true;
  if (reg >= 0x4000 && reg <= 0x4FFF && !pTask.queryBlock4Enabled())
    return true;
  if (reg >= 0x5000 && reg <= 0x5FFF && !pTask.queryBlock5Enabled())
    return true;
  if (reg >= 0x6000 && reg <= 0x6FFF && !pTask.queryBlock6Enabled())
    return !(isT3OrT4(pType) && pTask.getReg6060Bits16_1() != 0 && reg >= 0x6060 && reg <= 0x606F);
  if (reg >= 0x7000 && reg <= 0x7FFF && !pTask.queryBlock7Enabled())
    return true;
  // Registers the generation never sends (an answer of 0 names none).
  for (uint16_t never : {pTask.getReg1090Address(), pTask.getReg2010Address(),
                         pTask.getReg300CAddress_v2()})
    if (never != 0 && reg == never)
      return true;
  return false;
}

} // namespace

bool isRegEntrySkipped(const QELVRegisterTask& pTask, const RegEntry& pEntry) {
  return skipped(pTask, pEntry, targetTypeOf(pTask.targetGeneration));
}

bool compareRegEntryByRegister(const RegEntry& pA, const RegEntry& pB) { return pA.reg < pB.reg; }

int QELVRegisterTask::emitRegCommands(std::vector<RegEntry>& pList) {
  pList.clear();
  checkFieldsFit();
  const uint32_t head = getReg4070Bits7_1() != 0 ? 14u : 48u;
  const uint32_t type = targetTypeOf(targetGeneration);
  if (queryBlock1Enabled()) {
    pList.push_back(RegEntry{0, getReg1004Address(), head});
    if (type == kTargetLite) {
      pList.push_back(RegEntry{0, getReg2004Address(), head});
      pList.push_back(RegEntry{0, getReg3004Address(), head});
    } else if (type == kTargetV2 || isT3OrT4(type)) {
      pList.push_back(RegEntry{0, getReg3004Address_v2(), head});
    } else {
      QELV_LOG_E("Unknown platform");
    }
  }
  if (queryBlock4Enabled())
    pList.push_back(RegEntry{0, getReg4004Address(), head});
  if (queryBlock5Enabled())
    pList.push_back(RegEntry{0, getReg5004Address(), head});
  if (queryBlock6Enabled())
    pList.push_back(RegEntry{0, getReg6004Address(), head});
  if (queryBlock7Enabled())
    pList.push_back(RegEntry{0, getReg7004Address(), head});

  std::vector<RegEntry> kept;
  for (const RegisterMap::value_type& r : registers) {
    const RegEntry& e = r.second;
    if (!skipped(*this, e, type))
      kept.push_back(e);
    else if (e.target & 1u)
      QELV_LOG_D("%d:%d.skip!!", static_cast<int32_t>(e.value), e.reg);
  }
  std::sort(kept.begin(), kept.end(), compareRegEntryByRegister);
  pList.insert(pList.end(), kept.begin(), kept.end());
  emitMask = computeInterruptMask(*this);
  return 0;
}

uint64_t encodeRegCommand(uint32_t pValue, uint16_t pReg) {
  const unsigned block = pReg >> 12;
  uint64_t mask;
  uint64_t address = pReg;
  if (block <= 7)
    mask = (1u << (block + 8)) | 1u;
  else if (block == 8)
    mask = 0x0401;
  else if (block <= 14)
    mask = 0x0001;
  else {
    mask = 0x0081;
    address = 0x0008;
  }
  return (mask << 48) | (static_cast<uint64_t>(pValue) << 16) | address;
}

int32_t computeRegAmount(int32_t pCount, int32_t pLineSize) {
  const int32_t d = pLineSize / 64;
  return (pCount + d + 3) / d - 1;
}

} // namespace qelv
