//===- TaskFields.cpp - Field groups every generation's tasks share ------===//
#include <qelv/emit/TaskFields.h>

#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

void setIdentityInputConversion(QELVRegisterTask& pTask) {
  pTask.setReg104CBits4_6(0);
  pTask.setReg104CBits10_6(0);
  pTask.setReg104CBits16_6(0);
  pTask.setReg104CBits22_6(0);
  pTask.setReg1050Bits0_16(0);
  pTask.setReg1054Bits0_16(0);
  pTask.setReg1058Bits0_16(0);
  pTask.setReg105CBits0_16(0);
  pTask.setReg1050Bits16_16(1);
  pTask.setReg1054Bits16_16(1);
  pTask.setReg1058Bits16_16(1);
  pTask.setReg105CBits16_16(1);
}

void setConstantFill(QELVRegisterTask& pTask, uint32_t pBits) {
  pTask.setReg4040Bits0_1(0);
  pTask.setReg4040Bits4_1_lite(0);
  pTask.setReg4048Bits0_1_lite(0);
  pTask.setReg4048Bits16_16_lite(0);
  pTask.setReg4060Bits0_1(0);
  pTask.setReg4060Bits1_1(0);
  pTask.setReg4060Bits2_2(2);
  pTask.setReg4060Bits8_1(0);
  pTask.setReg4064Bits0_32(pBits);
}

void setConvBiasStage(QELVRegisterTask& pTask, bool pHasBias) {
  if (pHasBias) {
    pTask.setReg4040Bits0_1(0);
    pTask.setReg4040Bits6_1(0);
    pTask.setReg4040Bits19_3(2);
    pTask.setReg4040Bits7_1(1);
  } else {
    pTask.setReg4040Bits0_1(1);
  }
}

void setFullRangeClamps(QELVRegisterTask& pTask) {
  const uint32_t hi = 0x7fffffffu, lo = 0x80000000u;
  pTask.setReg401CBits0_32(hi);
  pTask.setReg40DCBits0_32(hi);
  pTask.setReg404CBits0_32(lo);
  pTask.setReg40D8Bits0_32(lo);
  pTask.setReg4028Bits0_32(hi);
  pTask.setReg40E4Bits0_32(hi);
  pTask.setReg406CBits0_32_t3(lo);
  pTask.setReg40E0Bits0_32(lo);
  pTask.setReg402CBits0_32(hi);
  pTask.setReg40ECBits0_32(hi);
  pTask.setReg407CBits0_32_t3(lo);
  pTask.setReg40E8Bits0_32(lo);
}

} // namespace qelv
