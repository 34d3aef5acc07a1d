//===- QELVTargetType.cpp - The NPU generations ---------------------------===//
#include <qelv/QELVTargetType.h>

#include <qelv/Logging.h>
#include <qelv/QELVDevice.h>
#include <qelv/Support/StringUtils.h>

#include <algorithm>
#include <mutex>

namespace qelv {

uint32_t getTargetType(const std::string& pTarget) {
  static const struct {
    const char* text;
    uint32_t type;
  } s_Names[] = {{"lite", kTargetLite}, {"v2", kTargetV2}, {"t3", kTargetT3}, {"t4", kTargetT4}};
  const std::string lower = toLower(pTarget);
  for (const auto& n : s_Names)
    if (lower.find(n.text) != std::string::npos)
      return n.type;
  QELV_LOG_E("Meet unknown corvu target string: %s", pTarget.c_str());
  return kTargetUnknown;
}

std::string getTargetPlatformName(uint32_t pType) {
  switch (pType) {
  case kTargetLite: return "ZQ1410/ZQ1420";
  case kTargetV2: return "ZQ1530";
  case kTargetT3:
  case kTargetT3Device: return "ZV0710/ZV0720";
  case kTargetT4: return "CORVU T4";
  default: break;
  }
  QELV_LOG_E("Meet unknown corvu target type: %#x", pType);
  return "UNKNOWN";
}

bool checkHardwareVersion(const std::string& pModelTarget) {
  // QELVDevice::getInstance creates and opens the device on first use and
  // logs "failed to open qelv device!" when it cannot.
  QELVDevice* device = QELVDevice::getInstance().get();
  if (!device)
    return false;
  return checkHardwareVersion(pModelTarget, static_cast<uint32_t>(device->hardwareVersion()));
}

bool checkHardwareVersion(const std::string& pModelTarget, uint32_t pHardwareVersion) {
  const uint32_t version = pHardwareVersion;
  if (version == getTargetType(pModelTarget))
    return true;
  if (version == kTargetT3Device && toLower(pModelTarget).find("t3") != std::string::npos)
    return true;
  QELV_LOG_E("failed to check corvu hardware version: %#x", version);
  return false;
}

} // namespace qelv

// ---------------------------------------------------------------- profiler
void QELVProfiler::judgeDDR() {
  switch (targetType) {
  case qelv::kTargetLite:
  case qelv::kTargetT4: ddrFactor = 4; break;
  case qelv::kTargetT3: ddrFactor = 2; break;
  case qelv::kTargetV2: ddrFactor = 8; break;
  default:
    QELV_LOG_W("QELVProfiler::judgeDDR: undefined target!");
    ddrFactor = 8;
    break;
  }
}

void QELVProfiler::initNPU() {
  // Atom bytes, atomic_c_8, atomic_k_8, atomic_c_16, atomic_k_16, CBUF
  // banks, entries per bank, bytes per entry, cores. The estimate reads none
  // of them.
  static const int32_t s_Lite[9] = {8, 32, 16, 16, 8, 8, 1024, 32, 1};
  static const int32_t s_V2[9] = {16, 32, 32, 32, 16, 12, 512, 64, 3};
  static const int32_t s_T3[9] = {16, 32, 16, 16, 16, 8, 1024, 32, 1};
  const int32_t* set = s_Lite;
  switch (targetType) {
  case qelv::kTargetLite:
  case qelv::kTargetT4: set = s_Lite; break;
  case qelv::kTargetV2: set = s_V2; break;
  case qelv::kTargetT3: set = s_T3; break;
  default: QELV_LOG_W("QELVProfiler::initNPU: undefined target!"); break;
  }
  std::copy(set, set + 9, npuFields);
}

std::pair<int32_t, int32_t> QELVProfiler::combineCycles(int32_t pDdrCycles, int32_t pNpuCycles,
                                                        int32_t pOverhead) const {
  return {pOverhead + std::max(pDdrCycles, pNpuCycles), pNpuCycles};
}
