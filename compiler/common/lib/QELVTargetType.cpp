//===- QELVTargetType.cpp - The NPU generations ---------------------------===//
#include <qelv/QELVTargetType.h>

#include <qelv/Logging.h>
#include <qelv/QELVDevice.h>
#include <qelv/Support/StringUtils.h>

#include <algorithm>
#include <mutex>

namespace qelv {

namespace {

// Translates between target text, generation, numeric type code and display names, and checks a
// model's target against the hardware version of the device. Both lookup tables are expanded from
// TargetGenerations.inc; text and codes are first resolved to a generation, which then selects a
// row here. The profiler methods at the end choose their constants by the same type codes, with a
// fallback for unknown ones.
struct GenerationRow {
  TargetGeneration generation;
  const char* tag;
  uint32_t code;
  const char* name;
  const char* platform;
  const char* modelType;
};

// Rows must stand in enum order, because rowOf uses the enum value as the index. The order also
// settles which tag wins in parseTargetGeneration.
const GenerationRow s_Generations[] = {
#define QELV_TARGET_GENERATION(Enum, tag, code, name, runtimeName, platform, modelType) \
  {TargetGeneration::Enum, tag, code, name, platform, modelType},
#include <qelv/TargetGenerations.inc>
};

// The closing Unknown row keeps the array from being empty when no further device codes are
// listed; generationOfType skips it.
const struct {
  TargetGeneration generation;
  uint32_t code;
} s_DeviceCodes[] = {
#define QELV_TARGET_GENERATION(...)
#define QELV_TARGET_DEVICE_CODE(Enum, code) {TargetGeneration::Enum, code},
#include <qelv/TargetGenerations.inc>
    {TargetGeneration::Unknown, kTargetUnknown},
};

const GenerationRow* rowOf(TargetGeneration pGeneration) {
  const unsigned i = static_cast<unsigned>(pGeneration);
  // Unknown or out-of-range values give null, which each caller turns into its own fallback.
  return i < kNumTargetGenerations ? &s_Generations[i] : nullptr;
}

} // namespace

TargetGeneration parseTargetGeneration(const std::string& pTarget) {
  const std::string lower = toLower(pTarget);
  // Tags are searched as substrings of the lowered text, so they must be lower case themselves.
  // "CORVU-T3" matches "t3"; a text holding two tags takes the earlier row.
  for (const GenerationRow& row : s_Generations)
    if (lower.find(row.tag) != std::string::npos)
      return row.generation;
  QELV_LOG_E("Meet unknown corvu target string: %s", pTarget.c_str());
  return TargetGeneration::Unknown;
}

TargetGeneration generationOfType(uint32_t pType, bool pDeviceCodes) {
  for (const GenerationRow& row : s_Generations)
    if (row.code == pType)
      return row.generation;
  // Further device codes are consulted only on request and only after the main codes, so a main
  // code keeps its meaning.
  if (pDeviceCodes)
    for (const auto& d : s_DeviceCodes)
      if (d.code == pType && d.generation != TargetGeneration::Unknown)
        return d.generation;
  return TargetGeneration::Unknown;
}

uint32_t targetTypeOf(TargetGeneration pGeneration) {
  const GenerationRow* row = rowOf(pGeneration);
  return row ? row->code : kTargetUnknown;
}

const char* generationName(TargetGeneration pGeneration) {
  const GenerationRow* row = rowOf(pGeneration);
  return row ? row->name : "";
}

const char* generationTag(TargetGeneration pGeneration) {
  const GenerationRow* row = rowOf(pGeneration);
  return row ? row->tag : "";
}

int emitterSlot(TargetGeneration pGeneration) {
  return rowOf(pGeneration) ? static_cast<int>(pGeneration) : -1;
}

const char* defaultModelType(TargetGeneration pGeneration) {
  const GenerationRow* row = rowOf(pGeneration);
  return row ? row->modelType : "full";
}

uint32_t getTargetType(const std::string& pTarget) {
  return targetTypeOf(parseTargetGeneration(pTarget));
}

std::string getTargetPlatformName(uint32_t pType) {
  // Further device codes are accepted here, so such a device reports the platform of its
  // generation.
  if (const GenerationRow* row = rowOf(generationOfType(pType, true)))
    return row->platform;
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

bool hardwareMatches(const std::string& pModelTarget, uint32_t pHardwareVersion) {
  if (pHardwareVersion == getTargetType(pModelTarget))
    return true;
  // A further device code matches a target text that names its generation
  // anywhere.
  if (generationOfType(pHardwareVersion) != TargetGeneration::Unknown)
    return false;
  const TargetGeneration device = generationOfType(pHardwareVersion, true);
  return device != TargetGeneration::Unknown &&
         toLower(pModelTarget).find(generationTag(device)) != std::string::npos;
}

bool checkHardwareVersion(const std::string& pModelTarget, uint32_t pHardwareVersion) {
  if (hardwareMatches(pModelTarget, pHardwareVersion))
    return true;
  QELV_LOG_E("failed to check corvu hardware version: %#x", pHardwareVersion);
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
  // Starting from the lite set means an undefined target still copies nine defined values after
  // the warning.
  const int32_t* set = s_Lite;
  switch (targetType) {
  case qelv::kTargetLite:
  case qelv::kTargetT4: set = s_Lite; break;
  case qelv::kTargetV2: set = s_V2; break;
  case qelv::kTargetT3: set = s_T3; break;
  default: QELV_LOG_W("QELVProfiler::initNPU: undefined target!"); break;
  }
  // npuFields must have room for nine entries, in the order given above the tables.
  std::copy(set, set + 9, npuFields);
}

std::pair<int32_t, int32_t> QELVProfiler::combineCycles(int32_t pDdrCycles, int32_t pNpuCycles,
                                                        int32_t pOverhead) const {
  // Memory and compute are taken to overlap, so only the slower one counts: 100 DDR cycles, 80 NPU
  // cycles and 10 overhead give {110, 80}.
  return {pOverhead + std::max(pDdrCycles, pNpuCycles), pNpuCycles};
}
