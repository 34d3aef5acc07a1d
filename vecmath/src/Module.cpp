// The importable module libvecmath.
#include "VecMath.h"
#include "SimdForm.h"

#include <pybind11/stl.h>
#include <sched.h>

namespace qelv {
namespace vecmath {

// Follows NumPy's promotion against float32: int8, int16, bool and float16 stay in float32, while
// int32, int64 and float64 widen to double. The metrics ask this for each operand on its own, so a
// float32 array may be compared with a float64 one without converting the first.
bool computesInDouble(const py::array& a) {
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'f')
    return size > 4;
  // Integers of up to 16 bits fit exactly in float32's 24-bit significand; from four bytes on they
  // may not, for example 16777217.
  if (kind == 'i' || kind == 'u')
    return size >= 4;
  if (kind == 'b')
    return false;
  // Complex, string and object arrays end here. This and dtypeName work on Python objects, so they
  // must run while the GIL is held.
  throw py::type_error("libvecmath: unsupported element type " + dtypeName(a));
}

std::string dtypeName(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Lists and scalars become arrays here, while an existing array is not copied. The element type is
// left as found, so callers choose the precision afterwards with computesInDouble.
py::array asArray(const py::object& obj) {
  py::array a = py::array::ensure(obj);
  if (!a)
    throw py::error_already_set();
  return a;
}

// Counts the cores in the calling thread's affinity mask, not those of the machine: a process
// pinned to cores 0-3 of 64 gets 4. Where the mask cannot be read the answer is 1, so the result
// can be used as a divisor or a thread count.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace vecmath
}  // namespace qelv

namespace qelv {
namespace vecmath {
// Both functions add their routines to the module object passed in, so they have to be called
// while the module is being initialised.
void defineAttention(py::module_& m);
void defineSteps(py::module_& m);
}  // namespace vecmath
}  // namespace qelv

namespace vm = qelv::vecmath;
namespace py = pybind11;

// The name given here must equal the extension file's base name, because Python looks up the init
// function by it. An exception leaving this body makes the import fail.
PYBIND11_MODULE(libvecmath, m) {
  m.doc() = "Native numeric routines of the QELV quantisation tools.";
  // A value of QELV_SIMD that is not known fails the import here, before
  // any kernel runs.
  vm::simdForm();

  // Reports the form in use, which may be below the processor's: with QELV_SIMD=avx2 on an AVX-512
  // machine this gives 'avx2' and cpu_simd_form 'avx512'.
  m.def("simd_form", []() { return std::string(vm::simdFormName(vm::simdForm())); },
        "The vector form the kernels run: 'avx512', 'avx2' (with FMA and F16C) or 'scalar'; the highest\n"
        "the processor has, capped by QELV_SIMD (avx512, avx2 or scalar), as the interpreter's. Every\n"
        "form gives the same bits.");
  m.def("cpu_simd_form", []() { return std::string(vm::simdFormName(vm::processorForm())); },
        "The highest vector form this processor has ('avx512', 'avx2' or 'scalar'): QELV_SIMD may choose\n"
        "it or any lower one.");
  vm::defineAttention(m);
  vm::defineSteps(m);

  // With scale 0.5, zp 10 and range 0 to 255, 1.3 becomes rint(2.6) + 10 = 13 and reads back as
  // 1.5; 200 would reach 410, is clipped to 255 and reads back as 122.5.
  m.def("fake", &vm::fake, py::arg("tensor"), py::arg("scale"), py::arg("zp"), py::arg("d_min"),
        py::arg("d_max"), py::arg("out") = py::none(),
        "Fake quantisation (clip(rint(tensor / scale) + zp, d_min, d_max) - zp) * scale, scale and zp\n"
        "broadcast against the tensor; float32 array of the tensor's shape (out, where given: a\n"
        "C-contiguous float32 array of that shape, written and returned; it must not overlap the tensor\n"
        "unless it is the tensor itself).");
  m.def("fake_fp16", &vm::fakeFp16, py::arg("x"),
        "x rounded to float16 precision (nearest, ties to even), as float32.");
  m.def("fake_bf16", &vm::fakeBf16, py::arg("x"),
        "x rounded to bfloat16 precision (nearest, ties to even), as float32.");
  // Ten fraction bits leave the low 13 bits of a finite result zero, which is the form
  // short_lookup accepts.
  m.def("fake_tfp32", &vm::fakeTfp32, py::arg("x"),
        "x rounded to TF32 precision (float32 exponent, 10 fraction bits), as float32.");
  // For x = 4, step 0.5, factor 3, k 0.3, zero point 2 and scale 0.5: h is 8, then 24, then
  // rint(9.2) = 9, giving 3.5. A None result is not an exception, so callers have to test for it.
  m.def("requantise", &vm::requantise, py::arg("values"), py::arg("step"), py::arg("factor"), py::arg("k"),
        py::arg("zero_point"), py::arg("lo"), py::arg("hi"), py::arg("scale"), py::arg("relu") = false,
        "An integer convolution's results (float32, with per-channel steps) or sums (float64, step None)\n"
        "requantised along axis 1: rint(x / step), rint(h factor), rint(h k + zero_point), clipped to\n"
        "[lo, hi], (h - zero_point) x scale in float32; None where a NaN reaches the k step. relu: the\n"
        "float32 results taken as relu(x) first.");
  m.def("input_conversion", &vm::inputConversion, py::arg("x"), py::arg("stds"), py::arg("means"),
        py::arg("powers"), py::arg("a"), py::arg("b"), py::arg("zero_point"), py::arg("lo"), py::arg("hi"),
        py::arg("scale"),
        "A float32 N x C x H x W model input converted to its integer codes and read back, per channel:\n"
        "r = float32(x std + mean), q = rint(float32(r a + b) / power) (powers given) or rint((r - a) / b),\n"
        "clipped to [lo, hi], (q - zero_point) x scale; None where a value is not finite.");
  m.def("int8_codes", &vm::int8Codes, py::arg("x"), py::arg("sx"), py::arg("zx"),
        "(codes, sums): clip(rint(x / sx) + zx, -128, 127) of a float32 N x C x L array in float32 and\n"
        "their float64 sums over axis 1 (N x 1 x L); None where a code is NaN.");
  // The sum of x (w - zw) is the sum of x w less zw times the sum of x; adding zw_add times Q puts
  // that second part back.
  m.def("int8_pointwise_requantise", &vm::int8PointwiseRequantise, py::arg("p"), py::arg("q"), py::arg("zw"),
        py::arg("constant"), py::arg("shift"), py::arg("factor"), py::arg("k"), py::arg("zero_point"),
        py::arg("lo"), py::arg("hi"), py::arg("scale"), py::arg("zw_add") = py::none(),
        "A pointwise convolution's code sums P (float32, N x C x L) and input code sums Q (N x 1 x L)\n"
        "requantised: h = rint(P shift) - rint(f32(Q) shift) zw + constant, then as requantise. zw_add\n"
        "(float32 per channel): P holds the sums of x (w - zw); P + zw_add f32(Q) is taken for it.");
  // Float addition is not associative, so the block bounds and the order of taps are part of the
  // result. Leaving out zero weights is harmless only for finite inputs, since zero times infinity
  // is NaN; hence the check. Block b of a quad runs from ends[b] to ends[b + 1].
  m.def("gemm_order_pointwise", &vm::gemmOrderPointwise, py::arg("x"), py::arg("taps"), py::arg("ends"),
        py::arg("m"), py::arg("bias"), py::arg("check") = true, py::arg("half") = false,
        "A float32 pointwise convolution (N x C x H x W into m channels) summed as a blocked matrix\n"
        "product: fused multiply-adds over each block of inputs from +0, the blocks added in turn, the\n"
        "bias last. taps: T x 5 (input channel, four channels' weights) of each four channels' inputs\n"
        "where a weight is not zero; ends: quads x (blocks + 1), where each quad's taps start and each\n"
        "block ends. None where an input is not finite (with check). half: the outputs rounded to float16\n"
        "precision (the values of fake_fp16) as they are formed; None where one is a NaN.");
  // For m = 10 there are two groups, the second with six lanes of zeros.
  m.def("gemm_order_dense", &vm::gemmOrderDense, py::arg("x"), py::arg("packed"), py::arg("m"),
        py::arg("block"), py::arg("bias"), py::arg("check") = true,
        "gemm_order_pointwise's product over every input of a dense layer (N x C x H x W into m\n"
        "channels): packed holds the weights eight channels a group (groups x C x 8, zero past m),\n"
        "block the inputs of each block. None where an input is not finite (with check).");
  m.def("gemm_order_conv", &vm::gemmOrderConv, py::arg("x"), py::arg("packed"), py::arg("m"),
        py::arg("block"), py::arg("bias"), py::arg("kernel"), py::arg("strides"), py::arg("pads"),
        py::arg("dilations"), py::arg("check") = true,
        "gemm_order_dense's product of a convolution of one group (N x C x H x W into m channels) over\n"
        "its inputs expanded as the runtime expands them: channel, kernel row, kernel column, zero\n"
        "outside the image. kernel, strides, dilations: rows and columns; pads: top, left, bottom,\n"
        "right; packed: groups x (C x kernel) x 8. None where an input is not finite (with check).");
  // The sum is ((taps 0-3) + (taps 4-7)) + tap 8 + bias, and regrouping it can change the last
  // bit.
  m.def("depthwise3x3", &vm::depthwise3x3, py::arg("x"), py::arg("w"), py::arg("bias"), py::arg("stride"),
        py::arg("requantisation") = py::none(), py::arg("half") = false,
        "A float32 depthwise convolution (N x C x H x W, C x 1 x 3 x 3 weights, pads of 1, the given\n"
        "stride) summed as the runtime sums it: products rounded, taps 0-3 and 4-7 (row-major) each in\n"
        "turn, the two sums added, then tap 8, then the bias. None where a value is not finite or a\n"
        "result is zero. requantisation: (step, factor, k, zero_point, lo, hi, scale) of requantise, the\n"
        "results requantised so (results of zero then stand: either sign gives the same code). half\n"
        "(without requantisation): the results rounded to float16 precision (the values of fake_fp16) as\n"
        "they are formed, after the checks.");
  m.def("transpose_batched", &vm::transposeBatched, py::arg("x"), py::arg("n"), py::arg("r"), py::arg("c"),
        "x (n x r x c float32 values, row-major) as n transposed r x c matrices: shape (n, c, r).");
  // The 19 bits kept are sign, exponent and ten fraction bits, so the table must hold 2^19 values;
  // 1.0 reads entry 130048. The first value with a lower bit set ends the loop and the partly
  // filled output is dropped.
  m.def("short_lookup", &vm::shortLookup, py::arg("x"), py::arg("table"),
        "table[bits >> 13] of each float32 value of x, or None where a value has more than 10 fraction bits.");
  // Values are told apart by their bits, so +0 and -0 get separate codes. [2, 5, 2, 7] gives
  // values [2, 5, 7] and codes [0, 1, 0, 2]; with limit 2 it gives None. The limit may not pass
  // 65,536, the number of indices uint16 can hold.
  m.def("distinct_codes", &vm::distinctCodes, py::arg("x"), py::arg("limit"),
        "(distinct values of x in order of first occurrence, uint16 index of each element), or None where\n"
        "there are more than limit.");
  m.def("relu", &vm::relu, py::arg("x"), "x < 0 ? 0 : x of a float32 array; -0 and NaN stay as they are.");
  // With C = 6 and 2 groups, channel 4 is i = 1, j = 1 and moves to channel 3.
  m.def("relu_shuffle", &vm::reluShuffle, py::arg("x"), py::arg("groups"),
        "(y, nan): relu of a float32 N x C x H x W array with its channels shuffled, channel i C/groups + j\n"
        "to j groups + i (a Reshape to N x groups x C/groups x H x W, a Transpose of axes 1 and 2 and a\n"
        "Reshape back); nan: whether a value is a NaN.");
  m.def("sum_relu", &vm::sumRelu, py::arg("a"), py::arg("b"),
        "(y, nan): relu(fake_fp16(a + b)) of two float32 arrays of one shape; nan: whether a value is a NaN.");
  // Only the element counts are compared, so a 2 x 3 array matches one of 6; the per-channel form
  // below requires equal shapes. Empty arrays raise ValueError.
  m.def("mean_squared_error", &vm::meanSquaredError, py::arg("u"), py::arg("v"),
        "Mean of (u - v)**2 over all elements.");
  // For 2 x 3 x 4 x 4 arrays, three sums are each divided by 2 x 16 = 32. All axes before the
  // channel are averaged over.
  m.def("mean_squared_error_channel", &vm::meanSquaredErrorChannel, py::arg("u"), py::arg("v"),
        "Mean squared error per channel, the channel being the index on the third axis from the\n"
        "end (axis 1 of N x C x H x W); float64 array of one error per channel.");
  // An all-zero array makes the quotient 0/0, and the resulting NaN passes both bound checks
  // unchanged.
  m.def("cosine", &vm::cosine, py::arg("u"), py::arg("v"),
        "Cosine similarity u.v / (|u| |v|) of the flattened arrays.");
  m.def("magnitude_histogram", &vm::magnitudeHistogram, py::arg("x"), py::arg("top"), py::arg("edges"),
        "Counts (int64) of |x| over the equal bins of [0, top] with the given float32 edges: those of\n"
        "np.histogram(np.abs(x), bins=len(edges) - 1, range=(0, top)) for float32 x.");
  m.def("extremes", &vm::extremes, py::arg("x"),
        "(x.min(), x.max()) of a C-contiguous float32 array in one pass; None for an empty array, any\n"
        "other array, one holding a NaN, or an extreme of zero among zeros of both signs.");
  // Two overloads share this name and pybind11 picks by argument type: an integer descriptor
  // matches here, a path falls through to the next one.
  m.def("savetxt", &vm::savetxtTo, py::arg("fd"), py::arg("array"),
        "Writes the elements of the array in row-major order, one number a line, through the open\n"
        "descriptor fd (at its offset; the descriptor stays open).");
  m.def("savetxt", &vm::savetxt, py::arg("path"), py::arg("array"),
        "Writes the elements of the array in row-major order, one number a line.");
  m.def("loadtxt", &vm::loadtxt, py::arg("path"),
        "Reads the numbers of a text file (separated by white space) as a float64 array.");
  // The sizes come as W, H, C, N, the reverse of the tensor's axes. Size 5 starts two before the
  // element; size 4 starts one before and ends two after. The divisor size^2 stays the same where
  // the border cuts the window.
  m.def("cxLRN", &vm::cxLRN, py::arg("x"), py::arg("W"), py::arg("H"), py::arg("C"), py::arg("N"),
        py::arg("alpha"), py::arg("beta"), py::arg("bias"), py::arg("size"),
        "Within-channel local response normalisation of an N x C x H x W float32 tensor:\n"
        "x / (bias + alpha / size**2 * sum of x**2 over the size x size window)**beta,\n"
        "the window centred on each element and cut at the borders.");
}
