//===- PendingKernels.h - Kernels the tables call before they are written -===//
//
// The dispatch tables of the normalisation, pooling, reduction, soft-max,
// region, resize, shape, data-movement and recurrent operators are complete
// (lib/dispatch/); their kernels are declared in NormPoolKernels.h and
// ShapeKernels.h and written in lib/kernels/ one family at a time. Those
// declarations are weak (QELV_KERNEL): a kernel that no source file defines
// yet is a null function, and the row that calls it through QELV_CALL fails
// the run naming the kernel ("qelv::computeLRN<float> is not part of this
// library yet") instead of leaving the output as it was.
//
// Writing a kernel needs no edit here or in the tables: define the template
// in a file of lib/kernels/ and instantiate it for the element types its
// declaration lists, e.g.
//
//     template <typename T>
//     void computeLRN(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha,
//                     float pBeta, float pBias) { ... }
//     template void computeLRN<float>(const Tensor&, Tensor&, int64_t, float, float, float);
//
// The linker does not pull an archive member in for a weak reference: a
// kernel is found because the interpreter layer is linked whole (libqelvc,
// the interpreter's tests). Once every kernel of a header is written its
// declarations can lose QELV_KERNEL. The interpreter's own kernels
// (Kernels.h) are ordinary declarations.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_PENDINGKERNELS_H
#define QELV_INTERPRETER_PENDINGKERNELS_H

#include <cstdint>
#include <string>

#define QELV_KERNEL __attribute__((weak))

namespace qelv {

struct float16;

namespace interp {

/// Fails the run: the kernel pName is declared but not defined.
[[noreturn]] void unwrittenKernel(const std::string& pName);

template <typename T> struct KernelType;
#define QELV_KERNEL_TYPE(T)                                                                    \
  template <> struct KernelType<T> {                                                           \
    static const char* name() { return #T; }                                                   \
  };
QELV_KERNEL_TYPE(float)
QELV_KERNEL_TYPE(float16)
QELV_KERNEL_TYPE(bool)
QELV_KERNEL_TYPE(int8_t)
QELV_KERNEL_TYPE(int16_t)
QELV_KERNEL_TYPE(int32_t)
QELV_KERNEL_TYPE(int64_t)
QELV_KERNEL_TYPE(uint8_t)
#undef QELV_KERNEL_TYPE

/// "qelv::computeLRN<float>".
template <typename... T>
std::string kernelName(const char* pBase) {
  const char* names[] = {pBase, KernelType<T>::name()...};
  std::string name = pBase;
  for (size_t i = 1; i < sizeof(names) / sizeof(names[0]); ++i)
    name += (i == 1 ? "<" : ", ") + std::string(names[i]);
  return sizeof...(T) ? name + ">" : name;
}

template <typename... T, typename Fn>
inline Fn* written(Fn* pKernel, const char* pBase) {
  // GCC takes the address of a weak function template's instance for
  // non-null; the empty asm makes it test the address the loader resolved.
  asm("" : "+r"(pKernel));
  if (!pKernel)
    unwrittenKernel(kernelName<T...>(pBase));
  return pKernel;
}

} // namespace interp
} // namespace qelv

/// The call of a weak kernel template instance:
/// QELV_CALL(computeLRN, T)(x, y, ...); of a weak function: QELV_CALL(computeGRU).
#define QELV_CALL(NAME, ...)                                                                   \
  (*::qelv::interp::written<__VA_ARGS__>(&::qelv::NAME<__VA_ARGS__>, "qelv::" #NAME))
#define QELV_CALL_FN(NAME) (*::qelv::interp::written<>(&::qelv::NAME, "qelv::" #NAME))

#endif
