// The choice of the kernels' vector form (see SimdForm.h).
#include "SimdForm.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace qelv {
namespace vecmath {

namespace {

struct Choice {
  SimdForm form = SimdForm::Scalar;
  bool known = true;
  std::string asked;
};

Choice choose() {
  Choice c;
  c.form = processorForm();
  const char* env = std::getenv("QELV_SIMD");
  std::string asked = env ? env : "";
  asked.erase(0, asked.find_first_not_of(" \t"));
  asked.erase(asked.find_last_not_of(" \t") + 1);
  std::string lower = asked;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == "avx512")
    c.form = std::min(c.form, SimdForm::Avx512);
  else if (lower == "avx2")
    c.form = std::min(c.form, SimdForm::Avx2);
  else if (lower == "scalar")
    c.form = SimdForm::Scalar;
  else if (!lower.empty()) {
    c.known = false;
    c.asked = asked;
  }
  if (std::getenv("QELV_VECMATH_NO_AVX512") != nullptr)
    c.form = std::min(c.form, SimdForm::Avx2);
  return c;
}

}  // namespace

SimdForm processorForm() {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (!avx2)
    return SimdForm::Scalar;
  return __builtin_cpu_supports("avx512f") ? SimdForm::Avx512 : SimdForm::Avx2;
}

SimdForm simdForm() {
  static const Choice chosen = choose();
  if (!chosen.known)
    throw pybind11::value_error("libvecmath: QELV_SIMD is '" + chosen.asked +
                                "'; it takes avx512, avx2 or scalar (the highest vector form allowed), or is "
                                "left unset for the highest the processor has");
  return chosen.form;
}

const char* simdFormName(SimdForm form) {
  switch (form) {
    case SimdForm::Avx512:
      return "avx512";
    case SimdForm::Avx2:
      return "avx2";
    case SimdForm::Scalar:
      break;
  }
  return "scalar";
}

}  // namespace vecmath
}  // namespace qelv
