//===- SimdForm.cpp - Which vector instructions the kernels use -----------===//
#include <qelv/interpreter/SimdForm.h>

#include <qelv/Fatal.h>
#include <qelv/interpreter/WeightPacks.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

namespace qelv {
namespace interp {

std::atomic<int> g_SimdForm{kSimdAvx512 + 1};

namespace {

/// The setting, or -1 (with pValue kept) when it names no form.
int readSetting(std::string& pValue) {
  const char* text = std::getenv("QELV_SIMD");
  if (text != nullptr && *text != '\0') {
    pValue = text;
    std::string lower;
    for (const char c : pValue)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "avx512")
      return kSimdAvx512;
    if (lower == "avx2")
      return kSimdAvx2;
    if (lower == "scalar")
      return kSimdScalar;
    return -1;
  }
  if (std::getenv("QELV_INTERPRETER_NO_AVX512") != nullptr)
    return kSimdAvx2;
  return kSimdAvx512;
}

} // namespace

const char* simdFormName(SimdForm pForm) {
  switch (pForm) {
  case kSimdAvx512:
    return "avx512";
  case kSimdAvx2:
    return "avx2";
  default:
    return "scalar";
  }
}

SimdForm cpuSimdForm() {
  static const SimdForm s_Cpu = [] {
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("f16c");
    if (!avx2)
      return kSimdScalar;
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
    return avx512 ? kSimdAvx512 : kSimdAvx2;
  }();
  return s_Cpu;
}

SimdForm readSimdForm() {
  std::string value;
  const int allowed = readSetting(value);
  if (allowed < 0) {
    g_SimdForm.store(-1, std::memory_order_relaxed);
    qelv::fatal(1, "QELV_SIMD=\"%s\" is not a SIMD form: use avx512, avx2 or scalar "
                   "(or leave it unset for the highest form the CPU has)",
                value.c_str());
  }
  const int form = allowed < cpuSimdForm() ? allowed : cpuSimdForm();
  g_SimdForm.store(form, std::memory_order_relaxed);
  return static_cast<SimdForm>(form);
}

SimdForm setSimdForm(SimdForm pForm) {
  const SimdForm cpu = cpuSimdForm();
  SimdForm before = cpu;
  try {
    before = simdForm();
  } catch (const onnc::FatalError&) {
    // An unknown setting is replaced by the form asked for.
  }
  const SimdForm form = pForm < cpu ? pForm : cpu;
  // Kept blocks are laid out for the form they were made under.
  if (form != before && WeightPacks::anyLive())
    fatal(1, "The SIMD form cannot change while an interpreter keeps packed weights; "
             "release the session first");
  g_SimdForm.store(form, std::memory_order_relaxed);
  return before;
}

} // namespace interp
} // namespace qelv
