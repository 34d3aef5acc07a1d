//===- Interrupt.cpp - NPU interrupt mask and status ----------------------===//
#include <qelv/regtask/Interrupt.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <qelv/Logging.h>

namespace qelv {

uint32_t computeInterruptMask(const QELVRegisterTask& pTask) {
  uint32_t m = 0x3F;
  if (pTask.getReg1040Bits12_1() != 0)
    m &= ~0x3u;
  if (pTask.getReg1040Bits13_1() != 0)
    m &= ~0xCu;
  if (pTask.isBlock1Enabled() == 0)
    m = 0;
  if (pTask.isBlock3Enabled() == 1 || pTask.isBlock3Enabled_v2() == 1)
    m |= 0xC0;
  if (pTask.isBlock4Enabled() == 1)
    m |= 0x300;
  if (pTask.isBlock6Enabled() == 1)
    m |= 0xC00;
  return m;
}

uint32_t lastInterruptGroup(uint32_t pMask) {
  if (pMask == 0)
    return 0;
  unsigned s = 0;
  while (pMask != 3) {
    pMask >>= 2;
    s += 2;
    if (pMask == 0)
      return 0;
  }
  return 3u << s;
}

uint32_t expandInterruptGroups(uint32_t pStatus) {
  uint32_t out = 0;
  for (unsigned g = 0; g < 6; ++g)
    if (pStatus & (3u << (2 * g)))
      out |= 3u << (2 * g);
  return out;
}

void logInterruptStatus(uint32_t pStatus) {
  static const char* const kLines[14] = {
      "  CNA feature group0: %d", "  CNA feature group1: %d", "  CNA weight  group0: %d",
      "  CNA weight  group1: %d", "  CNA csc     group0: %d", "  CNA csc     group1: %d",
      "  ACCU        group0: %d", "  ACCU        group1: %d", "  DPU         group0: %d",
      "  DPU         group1: %d", "  PPU         group0: %d", "  PPU         group1: %d",
      "  DMA read     error: %d", "  DMA write    error: %d"};
  QELV_LOG_D("Interrupt Status: %#x", pStatus);
  for (unsigned bit = 0; bit < 14; ++bit)
    QELV_LOG_D(kLines[bit], static_cast<int>((pStatus >> bit) & 1u));
}

} // namespace qelv
