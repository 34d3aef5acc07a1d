// The choice of the kernels' vector form (see SimdForm.h): the package's one
// rule of QELV_SIMD (qelv/SimdRule.h), reported in this module's terms.
#include "SimdForm.h"

#include <pybind11/pybind11.h>

#include <qelv/SimdRule.h>

namespace qelv {
namespace vecmath {

SimdForm processorForm() {
  static const SimdForm form = static_cast<SimdForm>(simd::processorForm());
  return form;
}

SimdForm simdForm() {
  static const simd::Setting setting = simd::readSetting();
  if (!setting.known)
    throw pybind11::value_error(simd::unknownSettingText(setting.value));
  static const SimdForm form =
      static_cast<SimdForm>(simd::chosenForm(setting, static_cast<simd::Form>(processorForm())));
  return form;
}

const char* simdFormName(SimdForm form) { return simd::formName(static_cast<simd::Form>(form)); }

}  // namespace vecmath
}  // namespace qelv
