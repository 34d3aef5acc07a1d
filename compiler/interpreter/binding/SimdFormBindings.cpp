//===- SimdFormBindings.cpp - libqelvc.simd_form --------------------------===//
//
//     import libqelvc
//     libqelvc.simd_form()       # "avx512", "avx2" or "scalar": the form in use
//     libqelvc.cpu_simd_form()   # the highest form this processor has
//
// simd_form raises ValueError when QELV_SIMD names no form.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>
#include <qelv/interpreter/SimdForm.h>

#include <onnc/Support/FatalError.h>

namespace py = pybind11;

namespace {

void defineSimdForm(py::module_& m) {
  m.def(
      "simd_form",
      [] {
        try {
          return std::string(qelv::interp::simdFormName(qelv::interp::simdForm()));
        } catch (const onnc::FatalError& e) {
          throw py::value_error(e.what());
        }
      },
      "the SIMD form the interpreter's kernels use: avx512, avx2 or scalar (QELV_SIMD caps it)");
  m.def(
      "cpu_simd_form", [] { return std::string(qelv::interp::simdFormName(qelv::interp::cpuSimdForm())); },
      "the highest SIMD form this processor has: avx512, avx2 or scalar");
}

} // namespace

QELV_PYBIND_REGISTER(simd_form, defineSimdForm);
