//===- TaskFields.cpp - Field groups every generation's tasks share ------===//
#include <qelv/emit/TaskFields.h>

#include <qelv/QELVTargetContext.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

namespace {

// Writes groups of register fields into a task, so that emitters can share the same settings. Each
// setter stores its values directly in the task passed in, so a caller that wants something
// different has to write it afterwards. setMoveDefaults looks up the precision of a tensor kind
// and hands the values derived from it to setLineBufferFields, while setField, getField and
// setAddress work on any register. The mask treats widths of 32 and more separately, since
// shifting a 32-bit value by 32 is undefined.
uint32_t fieldMask(unsigned pWidth) { return pWidth >= 32 ? 0xFFFFFFFFu : (1u << pWidth) - 1u; }

} // namespace

void setField(QELVRegisterTask& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth,
              uint32_t pValue) {
  pTask.writeFieldOfRegister(pReg, pLsb, pWidth, pValue);
}

// Shifts before masking: a register of 0x5A0 read at bit 4 with width 3 gives 0x5A & 7 = 2. pLsb
// must be below 32.
uint32_t getField(QELVRegisterTask& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth) {
  return (pTask.getRegister(pReg) >> pLsb) & fieldMask(pWidth);
}

// The offset goes into both the register and the patch, because readdressPatches later computes
// the new register value from the patch alone.
void setAddress(QELVRegisterTask& pTask, uint16_t pReg, const std::string& pTensor,
                uint32_t pOffset) {
  pTask.setRegister(pReg, pOffset);
  pTask.addAddressPatch(pTensor, pReg, 0, static_cast<int32_t>(pOffset), 0, 0, 0);
}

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

// pBits is stored as a raw pattern without conversion, so a float has to be passed through
// floatBits first; 1.0f is 0x3F800000.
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

// Without a bias just one field is written, and the other three keep whatever the task held
// before.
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
  // The largest and smallest signed 32-bit integers, so a clamp between them cuts off no integer
  // value.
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

void setMoveStageEnables(const QELVTargetContext& pContext, QELVRegisterTask& t) {
  t.setReg4008Bits0_1(1);
  t.setReg4040Bits0_1(1);
  t.setReg4060Bits0_1(1);
  t.setReg4070Bits0_1(1);
  t.setReg400CBits0_1(1);
  // The stage code is the one value here that depends on the target; it must fit in three bits.
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  t.setReg5008Bits0_1(1);
  t.setReg501CBits0_1(1);
  t.setReg5028Bits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
}

void setMoveDefaults(const QELVTargetContext& pContext, QELVRegisterTask& t, int pKind) {
  // Line count, class and codes all derive from this one lookup, which keeps them consistent with
  // each other.
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pKind);
  const uint32_t lines = static_cast<uint32_t>(pContext.getCbufLineCount(false, -1, p));
  const uint32_t cls = static_cast<uint32_t>(pContext.getPrecisionClass(p));
  t.setReg4008Bits0_1(1);
  t.setReg5008Bits0_1(1);
  t.setReg5044Bits4_1(0);
  t.setReg400CBits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg4010Bits26_3(p.prec_code);
  t.setReg4010Bits0_2(p.stage_code);
  // Bits 26 and 29 get the same code, so getTaskConvertMode sees equal widths and returns 0 until
  // one of them is changed.
  t.setReg4010Bits29_3(p.prec_code);
  t.setReg5044Bits15_3(p.prec_code);
  t.setReg5044Bits5_2(p.stage_code);
  setLineBufferFields(t, lines, cls);
  t.setReg4030Bits16_16(16);
}

// pLines goes into a three-bit and a four-bit field; a count of up to 7 fits both.
void setLineBufferFields(QELVRegisterTask& t, uint32_t pLines, uint32_t pClass) {
  t.setReg4050Bits29_3(pLines);
  t.setReg4058Bits0_4(pLines);
  t.setReg4010Bits22_3(pClass);
  t.setReg5034Bits1_1(0);
  t.setReg5044Bits18_3(4);
  t.setReg5044Bits21_3(4);
  t.setReg4084Bits16_1(1);
  t.setReg5044Bits3_1(1);
}

} // namespace qelv
