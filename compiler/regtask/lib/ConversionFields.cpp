//===- ConversionFields.cpp - Field groups of the conversion pipe's tasks -===//
#include <qelv/regtask/ConversionFields.h>

#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {

void enableConversionBlocks(QELVRegisterTask& pTask) {
  pTask.setReg4004Bits1_1(1);
  pTask.setReg4004Bits2_1(1);
  pTask.setReg4004Bits3_1(1);
  pTask.setReg5004Bits1_1(1);
  pTask.setReg5004Bits2_1(1);
  pTask.setReg5004Bits3_1(1);
}

void setSurfaceFactor(QELVRegisterTask& pTask, uint32_t pFactor) {
  pTask.setReg4050Bits2_3(pFactor);
  pTask.setReg4050Bits5_3(pFactor);
  pTask.setReg4050Bits8_3(pFactor);
  pTask.setReg40C0Bits3_29(pTask.getReg4024Bits3_29() * (pFactor + 1));
}

void doubleSurfaceStrides(QELVRegisterTask& pTask) {
  pTask.setReg4024Bits3_29(2 * pTask.getReg4024Bits3_29());
  pTask.setReg4038Bits0_13(2 * pTask.getReg4038Bits0_13());
  pTask.setReg4038Bits16_13(2 * pTask.getReg4038Bits16_13());
}

void writeCubeAsRead(QELVRegisterTask& pTask) {
  pTask.setReg500CBits0_13(pTask.getReg4030Bits0_13());
  pTask.setReg5010Bits0_13(pTask.getReg4034Bits0_13());
  pTask.setReg5014Bits0_13(pTask.getReg403CBits0_13());
}

void writePrecisionAsComputed(QELVRegisterTask& pTask) {
  pTask.setReg5044Bits0_1(1);
  pTask.setReg5044Bits15_3(pTask.getReg4010Bits26_3());
  pTask.setReg5044Bits5_2(pTask.getReg4010Bits0_2());
}

} // namespace qelv
