//===- SimdForm.cpp - Which vector instructions the kernels use -----------===//
//
// The package's one rule of QELV_SIMD (qelv/SimdRule.h), kept in g_SimdForm.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/SimdForm.h>

#include <qelv/Fatal.h>
#include <qelv/SimdRule.h>
#include <qelv/interpreter/WeightPacks.h>

#include <atomic>

namespace qelv {
namespace interp {

std::atomic<int> g_SimdForm{kSimdAvx512 + 1};

const char* simdFormName(SimdForm pForm) { return simd::formName(static_cast<simd::Form>(pForm)); }

SimdForm cpuSimdForm() {
  static const SimdForm s_Cpu = static_cast<SimdForm>(simd::processorForm());
  return s_Cpu;
}

SimdForm readSimdForm() {
  const simd::Setting setting = simd::readSetting();
  if (!setting.known) {
    g_SimdForm.store(-1, std::memory_order_relaxed);
    qelv::fatal(1, "%s", simd::unknownSettingText(setting.value).c_str());
  }
  const int form = simd::chosenForm(setting, static_cast<simd::Form>(cpuSimdForm()));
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
