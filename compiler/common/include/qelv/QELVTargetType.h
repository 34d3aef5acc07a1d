//===- QELVTargetType.h - The NPU generations -----------------------------===//
//
// The generations, their codes and names come from the target description
// (compiler/common/targets.table). The compiler's entry parses the user's
// target text once into a TargetGeneration; everything after it passes the
// enum (or the 32-bit code, the target type, of the generation):
//
//     qelv::parseTargetGeneration("CORVU v2") == qelv::TargetGeneration::V2
//     qelv::getTargetType("CORVU v2")         == qelv::kTargetV2   // 0x46495245
//     qelv::getTargetType("zq1530")           == qelv::kTargetUnknown // logged
//     qelv::generationName(qelv::TargetGeneration::T3)               // "CORVU T3"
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

/// The generations of the target description, in table order.
enum class TargetGeneration : uint8_t {
#define QELV_TARGET_GENERATION(Enum, ...) Enum,
#include <qelv/TargetGenerations.inc>
  Unknown
};

/// Number of generations (TargetGeneration::Unknown excluded).
constexpr unsigned kNumTargetGenerations = static_cast<unsigned>(TargetGeneration::Unknown);

enum TargetType : uint32_t {
#define QELV_TARGET_GENERATION(Enum, tag, code, ...) kTarget##Enum = code,
#define QELV_TARGET_DEVICE_CODE(Enum, code) kTarget##Enum##Device = code, ///< reported by devices
#include <qelv/TargetGenerations.inc>
  kTargetUnknown = 0xFFFFFFFF,
};

/// The generation named in pTarget: the first generation tag ("lite", "v2",
/// "t3", "t4") found anywhere in its lower-cased text. No hit logs "Meet
/// unknown corvu target string: <text>" and gives TargetGeneration::Unknown.
TargetGeneration parseTargetGeneration(const std::string& pTarget);

/// The generation of a target type; with pDeviceCodes also of the further
/// codes devices report. Unknown for any other code.
TargetGeneration generationOfType(uint32_t pType, bool pDeviceCodes = false);

/// The target type of a generation (kTargetUnknown for Unknown).
uint32_t targetTypeOf(TargetGeneration pGeneration);
/// The generation's name in the compile-time block ("CORVU v2"), which the
/// register-task factory also accepts; "" for Unknown.
const char* generationName(TargetGeneration pGeneration);
/// The generation's tag ("v2"); "" for Unknown.
const char* generationTag(TargetGeneration pGeneration);
/// Slot of the generation's register-emit visitor in BackendServices (its
/// position in the target description); -1 for Unknown.
int emitterSlot(TargetGeneration pGeneration);
/// The model type a compilation for the generation builds when
/// QELV_MODEL_TYPE names none ("full" or "mini"); "full" for Unknown.
const char* defaultModelType(TargetGeneration pGeneration);

/// targetTypeOf(parseTargetGeneration(pTarget)): for texts that arrive from
/// outside the compilation (a model file's target).
uint32_t getTargetType(const std::string& pTarget);

/// The platform name of the target description ("ZQ1530"; both T3 codes give
/// "ZV0710/ZV0720"); any other code logs "Meet unknown corvu target type:
/// <code>" and gives "UNKNOWN".
std::string getTargetPlatformName(uint32_t pType);

/// Whether the attached NPU runs models compiled for pModelTarget: its
/// hardware version equals the model's generation (a device reporting the
/// second T3 code matches a target text containing "t3"). A mismatch logs
/// "failed to check corvu hardware version: <code>". Without a device the
/// check fails ("failed to open qelv device!").
bool checkHardwareVersion(const std::string& pModelTarget);
/// The same comparison with a given hardware version.
bool checkHardwareVersion(const std::string& pModelTarget, uint32_t pHardwareVersion);
/// The comparison alone, without the log line.
bool hardwareMatches(const std::string& pModelTarget, uint32_t pHardwareVersion);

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
