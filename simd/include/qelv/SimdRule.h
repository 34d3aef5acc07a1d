//===- SimdRule.h - The one rule of the kernels' vector forms -------------===//
//
// The native libraries of the package (libvecmath, and the interpreter in
// libqelvc) each hold hand-written kernels in up to three forms that give the
// same bits: AVX-512, AVX2 (with FMA and F16C) and the plain loops. Both
// take their form from this rule, so that one process runs one form:
//
//     QELV_SIMD=avx512 | avx2 | scalar     (as written; unset: the highest
//                                           the processor has)
//
// A form the processor lacks is never taken: QELV_SIMD=avx512 on a processor
// with AVX2 alone runs the AVX2 forms. The older QELV_VECMATH_NO_AVX512 and
// QELV_INTERPRETER_NO_AVX512 (any value) cap the form at AVX2, whatever
// QELV_SIMD says, in both libraries alike. Any other value of QELV_SIMD (an
// empty one, another case, blanks around it) is refused with
// unknownSettingText, the line of the package's settings table
// (qelv/api/settings_table.py); each library reports it in its own way
// (libvecmath fails its import, the interpreter ends the run with a fatal
// error), with that one text.
//
// The AVX-512 form needs avx512f, avx512bw and avx512vl (the interpreter's
// kernels use the byte and word lanes and the 256-bit masked forms; a
// processor with AVX-512F alone runs the AVX2 form in both libraries). A
// kernel that needs more than its form's base features (VNNI, VBMI) asks the
// processor for them as well.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMDRULE_H
#define QELV_SIMDRULE_H

#include <cstdlib>
#include <string>

namespace qelv {
namespace simd {

enum Form : int { kScalar = 0, kAvx2 = 1, kAvx512 = 2 };

/// The forms by name, highest first.
struct FormName {
  Form form;
  const char* name;
};
inline constexpr FormName kForms[] = {{kAvx512, "avx512"}, {kAvx2, "avx2"}, {kScalar, "scalar"}};

/// The older switches, each of which caps the form at AVX2.
inline constexpr const char* kOlderAvx2Switches[] = {"QELV_VECMATH_NO_AVX512", "QELV_INTERPRETER_NO_AVX512"};

/// "avx512", "avx2" or "scalar".
inline const char* formName(Form pForm) {
  for (const FormName& f : kForms)
    if (f.form == pForm)
      return f.name;
  return "scalar";
}

/// The highest form this processor has: AVX2 needs avx2, fma and f16c;
/// AVX-512 needs avx512f, avx512bw and avx512vl beside them (the processor
/// reports none of them where the system keeps no AVX-512 state).
inline Form processorForm() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (!avx2)
    return kScalar;
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl");
  return avx512 ? kAvx512 : kAvx2;
}

/// What the environment allows: the highest form allowed, or known false
/// with the value of QELV_SIMD as it was given.
struct Setting {
  Form allowed = kAvx512;
  bool known = true;
  std::string value;
};

/// Reads QELV_SIMD and the older switches.
inline Setting readSetting() {
  Setting s;
  const char* text = std::getenv("QELV_SIMD");
  if (text != nullptr) {
    const std::string value = text;
    s.known = false;
    for (const FormName& f : kForms)
      if (value == f.name) {
        s.allowed = f.form;
        s.known = true;
      }
    if (!s.known) {
      s.value = value;
      return s;
    }
  }
  for (const char* name : kOlderAvx2Switches)
    if (std::getenv(name) != nullptr && s.allowed > kAvx2)
      s.allowed = kAvx2;
  return s;
}

/// The form of a known setting on a processor whose highest form is pProcessor.
inline Form chosenForm(const Setting& pSetting, Form pProcessor) {
  return pSetting.allowed < pProcessor ? pSetting.allowed : pProcessor;
}

/// A setting's value as a refusal shows it: its first forty bytes in quotes,
/// each outside printable ASCII (a control, a byte of a UTF-8 character or
/// of no encoding) as '?', so that the text is ASCII whatever was given (a
/// cut never splits a character that Python then fails to decode), and the
/// length of a longer one counted.
inline std::string shownSetting(const std::string& pValue) {
  std::string shown = "\"";
  for (size_t i = 0; i < pValue.size() && i < 40; ++i) {
    const unsigned char c = static_cast<unsigned char>(pValue[i]);
    shown += (c < 32 || c >= 127) ? '?' : static_cast<char>(c);
  }
  shown += "\"";
  if (pValue.size() > 40)
    shown += "... (" + std::to_string(pValue.size()) + " characters)";
  return shown;
}

/// The refusal of a value of QELV_SIMD that names no form.
inline std::string unknownSettingText(const std::string& pValue) {
  return "QELV_SIMD=" + shownSetting(pValue) + " is refused: QELV_SIMD takes a text: avx512, avx2 or scalar, as "
         "written here, or is unset";
}

} // namespace simd
} // namespace qelv

#endif
