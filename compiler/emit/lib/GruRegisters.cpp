//===- GruRegisters.cpp - The register programme of a GRU step's blend ----===//
#include <qelv/emit/GruRegisters.h>

#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace recurrent {

// Fills the registers of two tasks that work on slots of one zone, slot k starting k * pZoneBytes
// bytes in. Slot 16, the first task's register 4020 address, is the second's register 5038
// address, so that slot number must change in both together. The second task also reads pPrevious,
// a tensor outside the zone's slots, at the byte offset its caller gives.
void writeGruScaleRegisters(QELVRegisterTask& t, const std::string& pZone, uint32_t pZoneBytes) {
  const uint32_t z = pZoneBytes;
  t.setReg5018TensorAddress(pZone, 12 * z, 0, 0, 0);
  t.setReg502CTensorAddress(pZone, 14 * z, 0, 0, 0);
  t.setReg4020TensorAddress(pZone, 16 * z, 0, 0, 0);
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits1_1_lite(0);
  t.setReg4040Bits2_2(2);
  t.setReg4040Bits8_1(0);
  t.setReg4044Bits0_32_lite(0xBF800000u);
  t.setReg4040Bits4_1_lite(0);
  t.setReg4048Bits0_1_lite(0);
  t.setReg4048Bits16_16_lite(0xBC00u);
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4068Bits0_1(1);
  t.setReg5028Bits1_3(4);
}

void writeGruBlendRegisters(QELVRegisterTask& t, const std::string& pZone, uint32_t pZoneBytes,
                            const std::string& pPrevious, uint32_t pPreviousOffset) {
  const uint32_t z = pZoneBytes;
  t.setReg5018TensorAddress(pZone, 12 * z, 0, 0, 0);
  t.setReg5020TensorAddress(pPrevious, pPreviousOffset, 0, 0, 0);
  t.setReg5038TensorAddress(pZone, 16 * z, 0, 0, 0);
  // With 64-byte slots this is byte 1088, just after slot 16 at 1024.
  t.setReg4020TensorAddress(pZone, 17 * z, 0, 0, 0);
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits4_1_lite(0);
  t.setReg4048Bits0_1_lite(1);
  t.setReg4070Bits0_1(0);
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(0);
  t.setReg4070Bits3_2(2);
  t.setReg4070Bits6_1(1);
  t.setReg4070Bits8_1(0);
  t.setReg4070Bits28_2(1);
  t.setReg501CBits1_3(4);
  t.setReg5034Bits0_1(0);
  t.setReg5034Bits30_2(1);
  // Copies a field t already holds, so register 4024 must have its final value before this line
  // runs.
  t.setReg5040Bits3_29(t.getReg4024Bits3_29());
}

} // namespace recurrent
} // namespace qelv
