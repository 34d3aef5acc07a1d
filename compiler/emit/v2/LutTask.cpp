//===- LutTask.cpp - Look-up-table passes and table uploads of V2 ---------===//
#include <qelv/emit/v2/LutTask.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/LutFields.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace qelv {
namespace v2 {

void setupLutTask(QELVTargetContext& pContext, const std::shared_ptr<QELVRegisterTask>& pTask,
                  int32_t pWidth, int32_t pHeight, int32_t pChannels, int32_t pSurfaceStride,
                  QELVPrecisionInfo pPrecision) {
  QELVRegisterTask& t = *pTask;
  const int32_t perAtom = (pContext.atom_bits / 8) / ((pPrecision.bits + 7) / 8);
  const int32_t aligned = ((pChannels + perAtom - 1) / perAtom) * perAtom;
  const uint32_t regCode = static_cast<uint32_t>(pPrecision.prec_code);
  const uint32_t precCode = static_cast<uint32_t>(pPrecision.stage_code);

  t.setReg4008Bits0_1(1);
  enableConversionBlocks(t);
  t.setReg5008Bits0_1(1);
  t.setReg5044Bits4_1(0);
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
  setupLutOutputFields(pTable, *pTask, pInput, pOutput, false);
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
    sizeTensorBuffer(*placeholder.data, 16);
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
  appendRegEntry(list, access, 0x20000);
  for (size_t i = 0; i <= 512 && i < pTable.table.size(); ++i)
    appendRegEntry(list, data, static_cast<uint32_t>(pTable.table[i]));
  appendRegEntry(list, access, 0x30000);
  for (size_t i = 512; i <= 1024 && i < pTable.table.size(); ++i)
    appendRegEntry(list, data, static_cast<uint32_t>(pTable.table[i]));

  auto upload = std::make_shared<QELVTensor>();
  upload->elemType = 13;
  upload->category = 7;
  upload->name = pTable.name;
  sizeTensorBuffer(*upload, list.size() * sizeof(RegEntry));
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
  sizeTensorBuffer(*stored, upload->size);
  if (stored->bytes() && upload->bytes())
    std::memcpy(stored->bytes(), upload->bytes(), upload->size);
  pContext.addLutTensor(pTable.name, stored);
  return stored;
}

} // namespace v2
} // namespace qelv
