//===- SimdForm.h - Which vector instructions the kernels use -------------===//
//
// Every hand-written fast path of the interpreter comes in up to three forms
// that give the same bits: AVX-512, AVX2 (with FMA and F16C) and the plain
// loop. The form is the package's one rule of QELV_SIMD (qelv/SimdRule.h,
// which libvecmath follows too): the highest form that QELV_SIMD allows and
// the processor has. A value that names no form ends the run with a fatal
// error in the rule's text.
//
//     if (qelv::interp::simdAllows(qelv::interp::kSimdAvx512) && extra)
//       wideForm(...);
//     else if (qelv::interp::simdAllows(qelv::interp::kSimdAvx2))
//       avx2Form(...);
//     else
//       plainLoop(...);
//
// A kernel that needs more than its form's base features (VNNI, VBMI) asks
// the processor for them as well.
//
// A plain loop that the compiler vectorises for each form is written once,
// as an always-inline function, and run through runInForm, which calls the
// copy compiled for the form in use (never one the processor picks by
// itself, as target_clones would):
//
//     QELV_FORM_BODY void sumsBody(const float* pX, float* pY, int64_t pN) {...}
//     void sums(const float* pX, float* pY, int64_t pN) {
//       qelv::interp::runInForm<sumsBody>(pX, pY, pN);
//     }
//
// The interpreter is built with -ffp-contract=off, so each copy rounds every
// product and sum as the plain loop does.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_SIMDFORM_H
#define QELV_INTERPRETER_SIMDFORM_H

#include <atomic>

namespace qelv {
namespace interp {

enum SimdForm : int { kSimdScalar = 0, kSimdAvx2 = 1, kSimdAvx512 = 2 };

/// "avx512", "avx2" or "scalar".
const char* simdFormName(SimdForm pForm);

/// The highest form this processor has (the rule's processorForm).
SimdForm cpuSimdForm();

/// The form once it is read (kSimdAvx512 + 1 before, -1 for an unknown
/// setting), and the reading.
extern std::atomic<int> g_SimdForm;
SimdForm readSimdForm();

/// The form in use: the highest that QELV_SIMD allows and the processor has
/// (read once). An unknown QELV_SIMD throws onnc::FatalError (qelv::fatal),
/// on this call and every later one.
inline SimdForm simdForm() {
  const int form = g_SimdForm.load(std::memory_order_relaxed);
  return form >= kSimdScalar && form <= kSimdAvx512 ? static_cast<SimdForm>(form) : readSimdForm();
}

/// Whether the form in use is pForm or higher.
inline bool simdAllows(SimdForm pForm) { return simdForm() >= pForm; }

/// The instruction sets the forms above the scalar one compile for (the
/// rule's features of each form, nothing more).
#define QELV_AVX2_FORM_TARGET "avx2,fma,f16c"
#define QELV_AVX512_FORM_TARGET "avx512f,avx512bw,avx512vl,avx2,fma,f16c"

/// A body that runInForm compiles once per form.
#define QELV_FORM_BODY __attribute__((always_inline)) inline

template <auto Body, typename... Args>
__attribute__((target(QELV_AVX512_FORM_TARGET))) auto runAvx512Form(Args&&... pArgs) {
  return Body(static_cast<Args&&>(pArgs)...);
}

template <auto Body, typename... Args>
__attribute__((target(QELV_AVX2_FORM_TARGET))) auto runAvx2Form(Args&&... pArgs) {
  return Body(static_cast<Args&&>(pArgs)...);
}

template <auto Body, typename... Args>
auto runScalarForm(Args&&... pArgs) {
  return Body(static_cast<Args&&>(pArgs)...);
}

/// Body(pArgs...) as compiled for the form in use.
template <auto Body, typename... Args>
inline auto runInForm(Args&&... pArgs) {
  switch (simdForm()) {
  case kSimdAvx512:
    return runAvx512Form<Body>(static_cast<Args&&>(pArgs)...);
  case kSimdAvx2:
    return runAvx2Form<Body>(static_cast<Args&&>(pArgs)...);
  default:
    return runScalarForm<Body>(static_cast<Args&&>(pArgs)...);
  }
}

/// Makes pForm (bounded by the processor's) the form of later calls and
/// returns the one before; for tests that compare the forms in one process.
/// Refused (fatal) while an interpreter keeps packed weights.
SimdForm setSimdForm(SimdForm pForm);

} // namespace interp
} // namespace qelv

#endif
