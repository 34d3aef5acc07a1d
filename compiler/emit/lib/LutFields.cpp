//===- LutFields.cpp - The look-up-table stage of a task ------------------===//
#include <qelv/emit/LutFields.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <climits>
#include <cmath>

namespace qelv {

namespace {

/// The table's density (entries per index unit) as the shift of index
/// units per entry.
uint32_t densityShift(float pDensity) {
  return static_cast<uint32_t>(static_cast<int32_t>(-std::log2(pDensity)));
}

/// The fixed-point pair of a slope beyond the range, in table units per
/// index unit (single precision).
void slopePair(const QELVLut& pTable, float pSlope, int16_t& pMantissa, int32_t& pShift) {
  const float product = pSlope * pTable.outputScale * (pTable.rangeMax - pTable.rangeMin);
  floatToFixed16(pMantissa, pShift, product);
}

void writeIntegerMapping(QELVLut& pTable, QELVRegisterTask& pTask, const onnc::Tensor& pInput,
                         const onnc::Tensor& pOutput, bool pFused) {
  // A table fused behind a stage that already converts its output takes
  // that conversion into its input scale (zero point 0).
  float scale = scaleOf(&pInput);
  int32_t zeroPoint = zeroPointOf(&pInput);
  if (pFused) {
    const int32_t m = static_cast<int16_t>(pTask.getReg4084Bits0_16());
    const int k = static_cast<int>(pTask.getReg4088Bits0_12());
    scale = static_cast<float>(static_cast<double>(scaleOf(&pOutput)) * m * std::ldexp(1.0, -k));
    zeroPoint = 0;
  }
  // A table whose first stage is off takes its input as it is: no stage
  // before it takes a part of the shift, so a mapping whose offset needs
  // more than 32 bits is narrowed to one that fits.
  const int64_t offset = pTask.getReg4040Bits0_1() == 1 ? pTable.fitFixedScale(zeroPoint, scale)
                                                         : pTable.computeFixedScale(zeroPoint, scale);
  const int32_t shift = pTable.inputShift;
  int32_t stageShift = shift;
  int64_t operand = -offset;
  if (operand < INT32_MIN || operand > INT32_MAX) {
    // The offset needs more than 32 bits: the stage shifts by 16 and the
    // rest of the shift moves to the later shift fields.
    const int32_t excess = shift - 16;
    stageShift = 16;
    operand = static_cast<int64_t>(std::nearbyint(static_cast<double>(-offset) / std::ldexp(1.0, excess)));
    pTask.setReg4048Bits8_6_lite(pTask.getReg4048Bits8_6_lite() + excess);
    pTask.setReg4010Bits4_6(pTask.getReg4010Bits4_6() + excess);
  }
  pTask.setReg4068Bits16_16(static_cast<uint16_t>(pTable.inputMultiplier));
  pTask.setReg4068Bits8_6(static_cast<uint32_t>(stageShift));
  pTask.setReg4010Bits10_6(static_cast<uint32_t>(stageShift));
  pTask.setReg4060Bits2_2(2);
  pTask.setReg4064Bits0_32(static_cast<uint32_t>(static_cast<int32_t>(operand)));

  // Table values are f(x) x 32767 x value scale: divide that back out and
  // requantise into the output.
  const double product = 32767.0 * static_cast<double>(pTable.outputScale) *
                         static_cast<double>(scaleOf(&pOutput));
  int16_t mantissa = 0;
  int32_t outShift = 0;
  floatToFixed16(mantissa, outShift, static_cast<float>(1.0 / product));
  pTask.setReg4080Bits0_32(static_cast<uint32_t>(zeroPointOf(&pOutput)));
  pTask.setReg4084Bits0_16(static_cast<uint16_t>(mantissa));
  pTask.setReg4088Bits0_12(static_cast<uint32_t>(outShift));
  pTask.setReg4088Bits31_1(0);
}

void writeFloat16Mapping(const QELVLut& pTable, QELVRegisterTask& pTask) {
  const float16 w(pTable.inputScale);
  const float v = static_cast<float>(w);
  pTask.setReg4068Bits16_16(w.bits);
  pTask.setReg4068Bits8_6(0);
  pTask.setReg4010Bits10_6(0);
  pTask.setReg4060Bits2_2(2);
  pTask.setReg4064Bits0_32(floatBits(pTable.float16Offset(v)));
  // The value rescaling of this path is the output stage of its own task.
  pTask.setReg4080Bits0_32(0);
  pTask.setReg4084Bits0_16(1);
  pTask.setReg4088Bits0_12(0);
}

} // namespace

void setupLutOutputFields(QELVLut& pTable, QELVRegisterTask& t, const onnc::Tensor& pInput,
                          const onnc::Tensor& pOutput, bool pFused) {
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4060Bits1_1(0);

  switch (pInput.kind()) {
  case onnc::Value::kInt8:
  case onnc::Value::kInt16:
    writeIntegerMapping(pTable, t, pInput, pOutput, pFused);
    break;
  case onnc::Value::kFloat16:
    writeFloat16Mapping(pTable, t);
    break;
  default:
    break; // refused by the emitters
  }

  int16_t lowerMantissa = 0, upperMantissa = 0;
  int32_t lowerShift = 0, upperShift = 0;
  slopePair(pTable, pTable.leftSlope, lowerMantissa, lowerShift);
  slopePair(pTable, pTable.rightSlope, upperMantissa, upperShift);

  t.setReg4070Bits0_1(0);
  t.setReg4070Bits7_1(0);
  t.setReg4108Bits6_1(1);
  t.setReg4108Bits4_1(0);
  t.setReg4108Bits5_1(1);
  t.setReg4108Bits2_2(2);
  t.setReg410CBits8_8(densityShift(pTable.lowerDensity));
  t.setReg410CBits16_8(densityShift(pTable.upperDensity));
  t.setReg4110Bits0_32(static_cast<uint32_t>(pTable.minIndex));
  t.setReg4114Bits0_32(static_cast<uint32_t>(pTable.lowerEndIndex));
  t.setReg4118Bits0_32(static_cast<uint32_t>(pTable.upperStartIndex));
  t.setReg411CBits0_32(static_cast<uint32_t>(pTable.maxIndex));
  t.setReg4120Bits16_16(0);
  t.setReg4120Bits0_16(static_cast<uint16_t>(lowerMantissa));
  t.setReg4124Bits5_5(0);
  t.setReg4124Bits0_5(static_cast<uint32_t>(lowerShift));
  t.setReg4128Bits0_16(0);
  t.setReg4128Bits16_16(static_cast<uint16_t>(upperMantissa));
  t.setReg412CBits0_5(0);
  t.setReg412CBits5_5(static_cast<uint32_t>(upperShift));
}

void appendRegEntry(std::vector<RegEntry>& pList, uint16_t pReg, uint32_t pValue) {
  RegEntry e;
  e.target = 0;
  e.reg = pReg;
  e.value = pValue;
  pList.push_back(e);
}

void sizeTensorBuffer(QELVTensor& pBuffer, uint64_t pSize) {
  if (pBuffer.capacity < pSize)
    pBuffer.resize(pSize);
  else
    pBuffer.size = pSize;
}

} // namespace qelv
