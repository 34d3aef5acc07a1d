// The vector form the kernels of libvecmath run: AVX-512, AVX2 (with FMA
// and F16C) or the scalar loops. Every form gives the same bits; the
// choice only changes the speed, and lets tests run each form on one
// processor.
//
// The form follows the package's one rule of QELV_SIMD (qelv/SimdRule.h,
// which the interpreter of libqelvc follows too): the highest form that
// QELV_SIMD allows and the processor has. A value of QELV_SIMD that names no
// form is refused: the module does not import (ValueError with the rule's
// text), rather than measure or test a form that was not asked for.
#pragma once

namespace qelv {
namespace vecmath {

enum class SimdForm { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The form in use, decided on the first call (the environment is read
// once); throws pybind11's value_error on a value of QELV_SIMD that names no
// form.
SimdForm simdForm();

// The name of a form: "avx512", "avx2", "scalar".
const char* simdFormName(SimdForm form);

// The highest form this processor has (the rule's: AVX2 needs AVX2, FMA
// and F16C; AVX-512 needs AVX-512F, BW and VL beside them).
SimdForm processorForm();

// Whether the kernels run their AVX-512 loops, and whether their AVX2 loops
// (the form AVX2 or higher: an AVX-512 kernel that has no loop of its own
// for a step takes the AVX2 one).
inline bool avx512Form() { return simdForm() == SimdForm::Avx512; }
inline bool avx2Form() { return simdForm() >= SimdForm::Avx2; }

}  // namespace vecmath
}  // namespace qelv
