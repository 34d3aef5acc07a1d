//===- QELVHwConfig.cpp - The generation description after compilation ---===//
#include <qelv/QELVHwConfig.h>

#include <onnc/Support/FatalError.h>
#include <qelv/BackendServices.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetType.h>


namespace {

// Translates tensor element types and hardware precision codes into the widths and codes of one
// NPU generation. The constructors fill the configuration for a generation, and the lookups then
// go from an element type or a code to a slot that indexes both stage_code and prec_code. Each row
// here pairs an element type with its slot.
const int s_SlotOfType[][2] = {
    {1, kSlotFloat32}, {3, kSlotInt8}, {5, kSlotInt16},
    {6, kSlotInt32},   {10, kSlotFloat16}, {16, kSlotBfloat16},
};

QELVHwPrecisionInfo precisionOf(const QELVHwConfig& c, int pType, int pSlot) {
  QELVHwPrecisionInfo info;
  // Types 5, 10 and 16 fall through to 16 bits, hence 2 bytes; type 3 gives 1 byte, types 1 and 6
  // give 4.
  info.bits = (pType == 3) ? 8 : (pType == 1 || pType == 6) ? 32 : 16;
  info.bytes = info.bits / 8;
  info.stage_code = c.stage_code[pSlot];
  info.prec_code = c.prec_code[pSlot];
  return info;
}

} // namespace

QELVHwConfig::QELVHwConfig(const std::string& pTarget)
    : QELVHwConfig(qelv::parseTargetGeneration(pTarget)) {}

QELVHwConfig::QELVHwConfig(qelv::TargetGeneration pGeneration) {
  // Unknown keeps the empty configuration (the parse logged the text).
  qelv::makeHwConfig(*this, pGeneration);
}

bool QELVHwConfig::isIntPrecision(int32_t pCode) const {
  // The comparison is with stage_code, whereas getPrecisionInfoByCode searches prec_code, so a
  // caller must know which of the two it holds.
  return pCode == stage_code[kSlotInt4] || pCode == stage_code[kSlotInt8] ||
         pCode == stage_code[kSlotInt8b] || pCode == stage_code[kSlotInt16] ||
         pCode == stage_code[kSlotInt32];
}

QELVHwPrecisionInfo QELVHwConfig::getPrecisionInfo(uint8_t pElemType) const {
  for (const auto& entry : s_SlotOfType)
    if (entry[0] == pElemType)
      return precisionOf(*this, entry[0], entry[1]);
  QELV_LOG_E("Meet unsupported dtype: %d", pElemType);
  return QELVHwPrecisionInfo();
}

QELVHwPrecisionInfo QELVHwConfig::getPrecisionInfoByCode(int32_t pCode) const {
  if (pCode < 0) {
    QELV_LOG_E("Not support prec type: %d", pCode);
    throw onnc::FatalError("Not support prec type: " + std::to_string(pCode), 1,
                           onnc::FatalError::Printed);
  }
  // The first slot whose code matches wins, so the order decides the answer if a generation gives
  // two slots the same code.
  static const int s_Order[][2] = {{3, kSlotInt8},     {5, kSlotInt16},
                                   {6, kSlotInt32},    {10, kSlotFloat16},
                                   {16, kSlotBfloat16}, {1, kSlotFloat32}};
  for (const auto& entry : s_Order)
    if (prec_code[entry[1]] == pCode)
      return precisionOf(*this, entry[0], entry[1]);
  QELV_LOG_E("Meet unsupported dtype: %d", 0);
  return QELVHwPrecisionInfo();
}

std::shared_ptr<qelv::QELVRegisterTask> QELVHwConfig::createRegisterTask() const {
  const qelv::TargetGeneration generation = qelv::generationOfType(target_type);
  if (generation == qelv::TargetGeneration::Unknown) {
    QELV_LOG_E("Meet unsupported target");
    return nullptr;
  }
  auto factory = qelv::backendServices().createRegisterTask;
  // An unregistered factory is fatal, while an unknown target returns null for the caller to test.
  if (!factory)
    onnc::fatalError("the register tasks are not part of this library");
  return factory(generation, true);
}
