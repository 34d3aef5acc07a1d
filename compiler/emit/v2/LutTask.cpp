//===- LutTask.cpp - Look-up-table passes and table uploads of V2 ---------===//
#include <qelv/emit/v2/LutTask.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qelv {
namespace v2 {

namespace {

uint32_t floatBits(float pValue) {
  uint32_t bits;
  std::memcpy(&bits, &pValue, sizeof(bits));
  return bits;
}

float firstScale(const onnc::Tensor& pTensor) {
  return pTensor.scale.empty() ? 1.0f : pTensor.scale[0];
}

int32_t firstZeroPoint(const onnc::Tensor& pTensor) {
  return pTensor.zeroPoint.empty() ? 0 : pTensor.zeroPoint[0];
}

/// The table's density (entries per index unit) as the shift of index
/// units per entry.
uint32_t densityShift(float pDensity) {
  return static_cast<uint32_t>(static_cast<int32_t>(-std::log2(pDensity))) & 0xFF;
}

/// The fixed-point pair of a slope beyond the range, in table units per
/// index unit (single precision).
void slopePair(const QELVLut& pTable, float pSlope, int16_t& pMantissa, int32_t& pShift) {
  const float product = pSlope * pTable.outputScale * (pTable.rangeMax - pTable.rangeMin);
  floatToFixed16(pMantissa, pShift, product);
}

void writeIntegerMapping(QELVLut& pTable, QELVRegisterTask& pTask, const onnc::Tensor& pInput,
                         const onnc::Tensor& pOutput) {
  const int64_t offset = pTable.computeFixedScale(firstZeroPoint(pInput), firstScale(pInput));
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
                         static_cast<double>(firstScale(pOutput));
  int16_t mantissa = 0;
  int32_t outShift = 0;
  floatToFixed16(mantissa, outShift, static_cast<float>(1.0 / product));
  pTask.setReg4080Bits0_32(static_cast<uint32_t>(firstZeroPoint(pOutput)));
  pTask.setReg4084Bits0_16(static_cast<uint16_t>(mantissa));
  pTask.setReg4088Bits0_12(static_cast<uint32_t>(outShift) & 0xFFF);
  pTask.setReg4088Bits31_1(0);
}

void writeFloat16Mapping(const QELVLut& pTable, QELVRegisterTask& pTask) {
  const float16 w(pTable.inputScale);
  const float v = static_cast<float>(w);
  pTask.setReg4068Bits16_16(w.bits);
  pTask.setReg4068Bits8_6(0);
  pTask.setReg4010Bits10_6(0);
  pTask.setReg4060Bits2_2(2);
  pTask.setReg4064Bits0_32(floatBits(-pTable.midpoint * v));
  // The value rescaling of this path is the output stage of its own task.
  pTask.setReg4080Bits0_32(0);
  pTask.setReg4084Bits0_16(1);
  pTask.setReg4088Bits0_12(0);
}

void appendEntry(std::vector<RegEntry>& pList, uint16_t pReg, uint32_t pValue) {
  RegEntry e;
  e.target = 0;
  e.reg = pReg;
  e.value = pValue;
  pList.push_back(e);
}

/// Gives the buffer pSize bytes (a new allocation only when it has fewer).
void sizeBuffer(QELVTensor& pBuffer, uint64_t pSize) {
  if (pBuffer.capacity < pSize)
    pBuffer.resize(pSize);
  else
    pBuffer.size = pSize;
}

} // namespace

void setupLutTask(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                  int32_t pWidth, int32_t pHeight, int32_t pChannels, int32_t pSurfaceStride,
                  QELVPrecisionInfo pPrecision) {
  QELVRegisterTask& t = *pTask;
  const int32_t perAtom = (pContext.atom_bits / 8) / ((pPrecision.bits + 7) / 8);
  const int32_t aligned = ((pChannels + perAtom - 1) / perAtom) * perAtom;
  const uint32_t regCode = static_cast<uint32_t>(pPrecision.prec_code);
  const uint32_t precCode = static_cast<uint32_t>(pPrecision.stage_code);

  t.setReg4008Bits0_1(1);
  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  t.setReg5008Bits0_1(1);
  t.setReg5044Bits4_1(0);
  t.setReg5004Bits1_1(1);
  t.setReg5004Bits2_1(1);
  t.setReg5004Bits3_1(1);
  t.setReg400CBits0_1(1);
  t.setReg5044Bits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.dataMoveStageCode()));
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg4010Bits26_3(regCode);
  t.setReg4010Bits0_2(precCode);
  t.setReg4010Bits29_3(regCode);
  t.setReg5044Bits15_3(regCode);
  t.setReg5044Bits5_2(precCode);
  if (!pContext.isIntPrecision(pPrecision.stage_code)) {
    t.setReg5044Bits3_1(1);
    t.setReg4084Bits16_1(1);
  }
  t.setReg403CBits0_13(static_cast<uint32_t>(aligned - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pChannels - 1));
  t.setReg4030Bits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pHeight - 1));
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg4058Bits0_13(t.getReg403CBits0_13());
  t.setReg5014Bits0_13(static_cast<uint32_t>(aligned - 1));
  t.setReg500CBits0_13(static_cast<uint32_t>(pWidth - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(pHeight - 1));
  t.setReg5048Bits19_13(0);
  t.setReg504CBits3_29(static_cast<uint32_t>(pSurfaceStride - pWidth * pHeight));
  t.setReg4024Bits3_29(static_cast<uint32_t>(pSurfaceStride));
  t.setReg4038Bits0_13(0);
  t.setReg4038Bits16_13(0);
  t.setReg4050Bits2_3(0);
  t.setReg4050Bits5_3(0);
  t.setReg4050Bits8_3(0);
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
}

void setupLutOutputOf(QELVLut& pTable, const std::shared_ptr<QELVRegisterTask>& pTask,
                      const onnc::Tensor& pInput, const onnc::Tensor& pOutput) {
  QELVRegisterTask& t = *pTask;
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4060Bits1_1(0);

  switch (pInput.kind()) {
  case onnc::Value::kInt8:
  case onnc::Value::kInt16:
    writeIntegerMapping(pTable, t, pInput, pOutput);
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
  t.setReg4124Bits0_5(static_cast<uint32_t>(lowerShift) & 0x1F);
  t.setReg4128Bits0_16(0);
  t.setReg4128Bits16_16(static_cast<uint16_t>(upperMantissa));
  t.setReg412CBits0_5(0);
  t.setReg412CBits5_5(static_cast<uint32_t>(upperShift) & 0x1F);
}

void setupLutOutputStage(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                         const onnc::Tensor& pTensor, uint16_t pFirstMultiplier,
                         uint16_t pSecondMultiplier) {
  QELVRegisterTask& t = *pTask;
  PrecisionConverter converter(pContext, onnc::Value::kFloat, onnc::Value::kFloat16);
  const uint32_t regCode = static_cast<uint32_t>(converter.inputInfo.prec_code);
  const uint32_t precCode = static_cast<uint32_t>(converter.inputInfo.stage_code);
  t.setReg4010Bits26_3(regCode);
  t.setReg4010Bits0_2(precCode);
  t.setReg5044Bits15_3(regCode);
  t.setReg5044Bits5_2(precCode);
  converter.applyNarrowing(pTask, &pTensor);
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits4_1_lite(0);
  t.setReg4048Bits0_1_lite(0);
  t.setReg4048Bits16_16_lite(pFirstMultiplier);
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4068Bits0_1(0);
  t.setReg4068Bits16_16(pSecondMultiplier);
}

std::shared_ptr<QELVRegisterTask> createLutRegisterTask(QELVTargetContext& pContext,
                                                        const std::string& pName) {
  std::shared_ptr<QELVRegisterTask> task = pContext.createRegisterTask();
  {
    EltwiseConfigurator config(pContext, task, 0);
    onnc::Tensor placeholder(pName, onnc::Value::kInt8);
    sizeBuffer(*placeholder.data, 16);
    placeholder.dims = {1, 16, 1, 1};
    config.setRequantize(&placeholder, &placeholder, 0);
  }
  return task;
}

std::shared_ptr<QELVTensor> createHardSwishLutRegisterTask(QELVTargetContext& pContext,
                                                           const QELVLut& pTable) {
  std::shared_ptr<QELVRegisterTask> task = createLutRegisterTask(pContext, pTable.name);
  std::vector<RegEntry> list;
  task->emitRegCommands(list);

  const uint16_t access = task->getReg4100Address();
  const uint16_t data = task->getReg4104Address();
  // Entry 512 closes the lower half-table and opens the upper one.
  appendEntry(list, access, 0x20000);
  for (size_t i = 0; i <= 512 && i < pTable.table.size(); ++i)
    appendEntry(list, data, static_cast<uint32_t>(pTable.table[i]));
  appendEntry(list, access, 0x30000);
  for (size_t i = 512; i <= 1024 && i < pTable.table.size(); ++i)
    appendEntry(list, data, static_cast<uint32_t>(pTable.table[i]));

  auto upload = std::make_shared<QELVTensor>();
  upload->elemType = 13;
  upload->category = 7;
  upload->name = pTable.name;
  sizeBuffer(*upload, list.size() * sizeof(RegEntry));
  if (upload->bytes())
    std::memcpy(upload->bytes(), list.data(), list.size() * sizeof(RegEntry));
  return upload;
}

std::shared_ptr<QELVTensor> registerLutTable(QELVTargetContext& pContext, const QELVLut& pTable) {
  auto found = pContext.lutTensorMap.find(pTable.name);
  if (found != pContext.lutTensorMap.end())
    return found->second;
  std::shared_ptr<QELVTensor> upload = createHardSwishLutRegisterTask(pContext, pTable);
  auto stored = std::make_shared<QELVTensor>();
  stored->elemType = 13;
  stored->category = 6;
  stored->name = pTable.name;
  sizeBuffer(*stored, upload->size);
  if (stored->bytes() && upload->bytes())
    std::memcpy(stored->bytes(), upload->bytes(), upload->size);
  pContext.addLutTensor(pTable.name, stored);
  return stored;
}

} // namespace v2
} // namespace qelv
