//===- QELVTargetType.h - The NPU generations -----------------------------===//
//
// Every generation-dependent table and factory of the compiler switches on
// one 32-bit code, the target type, that getTargetType() derives from the
// user's target text:
//
//     qelv::getTargetType("CORVU v2")  == qelv::kTargetV2      // 0x46495245
//     qelv::getTargetType("zq1530")    == qelv::kTargetUnknown // logged
//
// The T codes are four ASCII letters read as a little-endian number. A device
// may report 0x54524545 for T3 as well; only the device-facing checks accept
// that second code.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETTYPE_H
#define QELV_QELVTARGETTYPE_H

#include <cstdint>
#include <string>
#include <utility>

namespace qelv {

enum TargetType : uint32_t {
  kTargetLite = 0,
  kTargetV2 = 0x46495245,
  kTargetT3 = 0x54524548,
  kTargetT3Device = 0x54524545, ///< second T3 code, reported by devices
  kTargetT4 = 0x54524549,
  kTargetUnknown = 0xFFFFFFFF,
};

/// The generation named in pTarget: the first of "lite", "v2", "t3", "t4"
/// found anywhere in its lower-cased text. No hit logs "Meet unknown corvu
/// target string: <text>" and gives kTargetUnknown.
uint32_t getTargetType(const std::string& pTarget);

/// "ZQ1410/ZQ1420", "ZQ1530", "ZV0710/ZV0720" (both T3 codes) or "CORVU T4";
/// any other code logs "Meet unknown corvu target type: <code>" and gives
/// "UNKNOWN".
std::string getTargetPlatformName(uint32_t pType);

/// Whether the attached NPU runs models compiled for pModelTarget: its
/// hardware version equals the model's generation (a device reporting the
/// second T3 code matches a target text containing "t3"). A mismatch logs
/// "failed to check corvu hardware version: <code>". Without a device the
/// check fails ("failed to open qelv device!").
bool checkHardwareVersion(const std::string& pModelTarget);
/// The same comparison with a given hardware version.
bool checkHardwareVersion(const std::string& pModelTarget, uint32_t pHardwareVersion);

} // namespace qelv

/// The generation-dependent set-up of the per-operator performance estimate.
struct QELVProfiler {
  uint32_t targetType = qelv::kTargetUnknown;
  int32_t npuFields[9] = {0}; ///< NPU description (filled by initNPU, read by nobody)
  uint8_t valid = 0;
  int32_t ddrFactor = 0;

  /// Lite and T4 4, T3 2, V2 8; another code warns
  /// "QELVProfiler::judgeDDR: undefined target!" and takes 8.
  void judgeDDR();
  /// One description per generation (Lite and T4 share one); another code
  /// warns "QELVProfiler::initNPU: undefined target!" and takes Lite's.
  void initNPU();
  /// {overhead + max(DDR cycles, NPU cycles), NPU cycles}.
  std::pair<int32_t, int32_t> combineCycles(int32_t pDdrCycles, int32_t pNpuCycles,
                                            int32_t pOverhead) const;
};

#endif
