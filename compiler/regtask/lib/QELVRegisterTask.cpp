//===- QELVRegisterTask.cpp - Record, field helpers and address patches ---===//
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/regtask/RegCommand.h>

#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>

#include <cstdio>

namespace qelv {

namespace {

uint32_t maskOf(unsigned pWidth) { return pWidth >= 32 ? 0xFFFFFFFFu : ((1u << pWidth) - 1u); }

/// The slot of a cut field written by writeFieldOfRegister (no operation's).
constexpr unsigned kRegisterFieldSlot = 0xFFFFu;

[[noreturn]] void reportCutField(const CutField& pField, const std::string& pLayer) {
  char bits[32], text[256];
  if (pField.width == 1)
    std::snprintf(bits, sizeof(bits), "bit %u", unsigned(pField.lsb));
  else
    std::snprintf(bits, sizeof(bits), "bits %u-%u", unsigned(pField.lsb),
                  unsigned(pField.lsb) + pField.width - 1);
  std::snprintf(text, sizeof(text), "%s: the value %#x does not fit the %u-bit field (%s of register 0x%04X)",
                pField.slot == kRegisterFieldSlot ? "setField" : operationName(pField.slot), pField.value, unsigned(pField.width), bits, unsigned(pField.reg));
  const std::string message = pLayer.empty() ? std::string(text) : pLayer + ": " + text;
  QELV_LOG_E("%s", message.c_str());
  throw onnc::FatalError(message, 1, onnc::FatalError::Printed);
}

bool overlaps(const CutField& pField, uint16_t pReg, unsigned pLsb, unsigned pWidth) {
  return pField.reg == pReg && pField.lsb < pLsb + pWidth && pLsb < unsigned(pField.lsb) + pField.width;
}

} // namespace

bool fieldValueFits(uint32_t pValue, unsigned pWidth, bool pSigned) {
  if (pWidth >= 32 || (pValue >> pWidth) == 0)
    return true;
  // A negative value fits a two's-complement field when every bit from the
  // field's sign bit up is set.
  return pSigned && (pValue >> (pWidth - 1)) == (0xFFFFFFFFu >> (pWidth - 1));
}

RegisterMap buildDefaultRegisterMap(const DefaultRegisterRecord* pRecords, std::size_t pCount) {
  RegisterMap map;
  for (std::size_t i = 0; i < pCount; ++i)
    map.emplace(pRecords[i].key, RegEntry{pRecords[i].target, pRecords[i].reg, pRecords[i].value});
  return map;
}

void QELVRegisterTask::writeField(uint16_t pReg, unsigned pLsb, unsigned pWidth, uint32_t pValue,
                                  unsigned pCheck) {
  const uint32_t mask = maskOf(pWidth);
  // A write of the whole of a field replaces whatever was cut there before.
  for (std::size_t i = cutFields.size(); i-- > 0;) {
    const CutField& f = cutFields[i];
    if (f.reg == pReg && f.lsb >= pLsb && unsigned(f.lsb) + f.width <= pLsb + pWidth)
      cutFields.erase(cutFields.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!fieldValueFits(pValue, pWidth, pCheck & 1u))
    cutFields.push_back(CutField{pReg, static_cast<uint8_t>(pLsb), static_cast<uint8_t>(pWidth), pValue,
                                 pCheck >> 1});
  RegisterMap::iterator it = registers.find(pReg);
  if (it != registers.end())
    it->second.value = (it->second.value & ~(mask << pLsb)) | ((pValue & mask) << pLsb);
  else
    registers.emplace(pReg, RegEntry{0, pReg, (pValue & mask) << pLsb});
}

uint32_t QELVRegisterTask::readField(uint16_t pReg, unsigned pLsb, unsigned pWidth) const {
  for (const CutField& f : cutFields)
    if (overlaps(f, pReg, pLsb, pWidth))
      reportCutField(f, std::string());
  RegisterMap::const_iterator it = registers.find(pReg);
  return it == registers.end() ? 0u : (it->second.value >> pLsb) & maskOf(pWidth);
}

void QELVRegisterTask::checkFieldsFit(const std::string& pLayer) const {
  if (!cutFields.empty())
    reportCutField(cutFields.front(), pLayer);
}

void QELVRegisterTask::writeFieldOfRegister(uint16_t pReg, unsigned pLsb, unsigned pWidth, uint32_t pValue) {
  // A write of the whole register forgets its cuts: those of its other
  // fields stay.
  std::vector<CutField> kept;
  for (const CutField& f : cutFields)
    if (f.reg == pReg && !(f.lsb >= pLsb && unsigned(f.lsb) + f.width <= pLsb + pWidth))
      kept.push_back(f);
  // The register's value as it stands (getRegister would refuse a cut field
  // of it, which this write may replace).
  const RegisterMap::const_iterator it = registers.find(pReg);
  const uint32_t old = it == registers.end() ? 0u : it->second.value;
  const uint32_t mask = maskOf(pWidth) << pLsb;
  setRegister(pReg, (old & ~mask) | ((pValue << pLsb) & mask));
  forgetCutFields(pReg);
  cutFields.insert(cutFields.end(), kept.begin(), kept.end());
  if (!fieldValueFits(pValue, pWidth, twosComplementField(generation, pReg, pLsb, pWidth)))
    cutFields.push_back(
        CutField{pReg, static_cast<uint8_t>(pLsb), static_cast<uint8_t>(pWidth), pValue, kRegisterFieldSlot});
}

void QELVRegisterTask::forgetCutFields(uint16_t pReg) {
  for (std::size_t i = cutFields.size(); i-- > 0;)
    if (cutFields[i].reg == pReg)
      cutFields.erase(cutFields.begin() + static_cast<std::ptrdiff_t>(i));
}

void QELVRegisterTask::writeRaw(uint16_t pReg, uint32_t pValue, uint16_t pTarget) {
  forgetCutFields(pReg);
  RegEntry& e = registers.emplace(pReg, RegEntry{pTarget, pReg, pValue}).first->second;
  e.value = pValue;
  e.target = pTarget;
}

void QELVRegisterTask::storeRegister(uint16_t pReg, uint32_t pValue) {
  forgetCutFields(pReg);
  registers.emplace(pReg, RegEntry{0, pReg, pValue}).first->second.value = pValue;
}

void QELVRegisterTask::writeTensorAddress(uint16_t pReg, unsigned pLsb, unsigned pWidth,
                                          const std::string& pTensorName, uint32_t pValue, int32_t pA,
                                          int32_t pB, int32_t pC, unsigned pCheck) {
  writeField(pReg, pLsb, pWidth, pValue, pCheck);
  addAddressPatch(pTensorName, pReg, 0, static_cast<int32_t>(pValue), pA, pB, pC);
}

std::string QELVRegisterTask::patchKey(uint16_t pReg) {
  char key[8];
  std::snprintf(key, sizeof(key), "0x%x", static_cast<unsigned>(pReg));
  return key;
}

void QELVRegisterTask::addAddressPatch(const std::string& pTensorName, uint16_t pReg,
                                       int32_t pTensorIndex, int32_t pValue, int32_t pA, int32_t pB,
                                       int32_t pC) {
  PatchRecord& p = patches[patchKey(pReg)];
  p.tensorName = pTensorName;
  p.reg = pReg;
  p.tensorIndex = pTensorIndex;
  p.value = pValue;
  p.a = pA;
  p.b = pB;
  p.c = pC;
}

void setRegisters(QELVRegisterTask& pTask, const RegEntry* pEntries, std::size_t pCount) {
  for (std::size_t i = 0; i < pCount; ++i)
    pTask.setRegister(pEntries[i].reg, pEntries[i].value);
}

} // namespace qelv
