// libvecmath: vectorised numeric routines of the quantisation tools.
//
// Every routine reproduces, value for value, the NumPy computation that the
// package would otherwise run (element-wise IEEE arithmetic in the precision
// NumPy would pick), so callers may use either.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qelv {
namespace vecmath {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// True when NumPy computes an array of this element type against a float32
// operand in double precision (float64, 32- and 64-bit integers); false when in
// single precision (float16, float32, bool and the 8- and 16-bit integers).
// Complex, object and other element types raise TypeError.
bool computesInDouble(const py::array& a);

// Description of an element type for messages ("float32", "int8", ...).
std::string dtypeName(const py::array& a);

// Any array-like (an array, a NumPy scalar, a nested list) as an array of
// its own element type.
py::array asArray(const py::object& obj);

// The cores this process may run on (its CPU mask), at least 1.
int usableCores();

// Calls f(begin, end) on consecutive parts of [0, n) that cover it, each at
// least `grain` long, on up to 8 of the usable cores at once (the calling
// thread takes the first part, and the parts of threads that could not be
// started). Where n < 2 x grain, or one core is usable, f(0, n) runs alone. Callers only split work whose results do not depend on
// where the parts begin (element-wise results, or sums of fixed blocks).
template <class F>
void forParts(py::ssize_t n, py::ssize_t grain, F f) {
  const py::ssize_t most = n / std::max<py::ssize_t>(grain, 1);
  const py::ssize_t parts = std::min<py::ssize_t>(std::min(most, py::ssize_t(8)), usableCores());
  if (parts < 2) {
    f(py::ssize_t(0), n);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(parts - 1));
  py::ssize_t started = 1;
  for (; started < parts; ++started) {
    try {
      workers.emplace_back([&f, n, parts, k = started]() { f(n * k / parts, n * (k + 1) / parts); });
    } catch (const std::system_error&) {
      // No thread to be had (address space, process limits): the calling
      // thread takes the parts left. A thread left unjoined would end the
      // process.
      break;
    }
  }
  std::exception_ptr failed;
  try {
    f(py::ssize_t(0), n / parts);
    for (py::ssize_t k = started; k < parts; ++k)
      f(n * k / parts, n * (k + 1) / parts);
  } catch (...) {
    failed = std::current_exception();
  }
  for (auto& w : workers)
    w.join();
  if (failed)
    std::rethrow_exception(failed);
}

// Rounding to the nearest integer, ties to even (numpy.rint), written so that
// loops over it vectorise: below 2^23 (2^52) adding and removing the power of
// two rounds in the current (nearest-even) mode; larger values, infinities
// and NaN are returned as they are. The sign of zero is kept.
template <class T>
inline T roundEven(T x) {
  const T big = T(1) / std::numeric_limits<T>::epsilon();  // 2^23, 2^52
  T a = x < T(0) ? -x : x;
  T r = (a + big) - big;
  r = a < big ? r : a;
  return std::copysign(r, x);
}

inline std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float floatOf(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The dimensions of an array, as the shape of a new one.
inline std::vector<py::ssize_t> shapeOf(const py::array& a) {
  return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

// Fake quantisation: (clip(rint(x / scale) + zp, d_min, d_max) - zp) * scale,
// with scale and zp broadcast against the tensor; float32 result of the
// tensor's shape. `out`, where it is not None, is a C-contiguous writable
// float32 array of the tensor's shape that receives the result (and is
// returned): a caller that fakes many tensors of one shape reuses its memory.
py::array fake(const py::object& tensor, const py::object& scale, const py::object& zp, double d_min,
               double d_max, const py::object& out = py::none());

// A float32 model input (N x C x H x W) converted to its integer codes as the
// compiled model's input normalisation converts it, and read back: per
// channel r = float(x std + mean) (double), then q = rint(float(r a + b) /
// power) (single, then double) where `powers` is given, else q = rint((r -
// a) / b) (single); clipped to [lo, hi], (q - zero_point) x scale in single
// precision. None where a value is not finite.
py::object inputConversion(const py::array& x, const py::array& stds, const py::array& means,
                           const py::object& powers, const py::array& a, const py::array& b, int zero_point,
                           double lo, double hi, float scale);

// The values rounded (to nearest, ties to even) to float16, bfloat16 or TF32
// precision, as float32 arrays of the input's shape.
py::array fakeFp16(const py::object& x);
// The n float32 values at p rounded to float16 precision in place (the
// values of fakeFp16).
void roundToHalfInPlace(float* p, py::ssize_t n);
py::array fakeBf16(const py::object& x);
py::array fakeTfp32(const py::object& x);

// An integer convolution's results requantised to its output's codes and read
// back, channel by channel along axis 1 (step, factor: one double each, or
// None): h = rint(x / step) (x: float32 results; float64 sums as they are
// without a step), h = rint(h factor), h = rint(h k + zero_point) (k None:
// the zero point), clipped to [lo, hi], then (float(h) - zero_point) x
// scale in single precision. None where a NaN reaches the fixed-point step.
// With `relu` (float32 results), each result is first x < 0 ? +0 : x (the
// values of relu below).
py::object requantise(const py::array& values, const py::object& step, const py::object& factor,
                      const py::object& k, int zero_point, double lo, double hi, float scale, bool relu);

// requantise's steps over `n` float32 results of one channel (step: its
// value; factor: its value or null; fixed: k given), `out` may be `x`;
// false where a NaN reaches the fixed-point step.
bool requantiseChannel(const float* x, float* out, py::ssize_t n, const double* step, const double* factor,
                       bool fixed, double k, int zero_point, double lo, double hi, float scale);

// The int8 codes clip(rint(x / sx) + zx, -128, 127) of a float32 N x C x L
// array (float32) with their sums over the channels (float64, N x 1 x L);
// None where a code is NaN.
py::object int8Codes(const py::array& x, float sx, int zx);

// A pointwise convolution's sums P (float32, N x C x L) with the input codes'
// sums Q (float64, N x 1 x L) requantised: P and Q in single precision,
// rint(v shift) each where shift is not 1, h = P - Q zw + constant (per
// channel, double), then requantise's steps from rint(h factor) on.
// `zw_add` (per channel, float32, or None): P holds the sums of x (w - zw),
// and P + zw_add f32(Q) (single precision) is taken for it.
py::array int8PointwiseRequantise(const py::array& p, const py::array& q, const py::array& zw,
                                  const py::array& constant, float shift, const py::object& factor,
                                  const py::object& k, int zero_point, double lo, double hi, float scale,
                                  const py::object& zw_add);

// A float32 pointwise convolution of `m` output channels (stride 1) as a
// blocked matrix product forms it: each output the sum over the input
// channels' blocks of each block's fused multiply-adds in turn from +0, the
// blocks added in turn, then the bias. `taps` (T x 5: input channel, then
// the weights of four output channels) holds, four channels at a time, the
// inputs where any of their weights is not zero; `ends` (quads x (blocks +
// 1)) where each quad's taps start and each of its blocks ends. With
// `check`, None where an input is not finite. With `half`, every output is
// then rounded to float16 precision (roundToHalfInPlace) while it is at hand,
// and None is returned where one is a NaN.
py::object gemmOrderPointwise(const py::array& x, const py::array& taps, const py::array& ends, py::ssize_t m,
                              const py::object& bias, bool check, bool half);

// The same product over every input of a dense layer (N x C x H x W into
// `m` channels): `packed` holds the weights eight channels a group, groups
// x C x 8 (the channels past m zero), `block` the inputs of each block.
// With `check`, None where an input is not finite.
py::object gemmOrderDense(const py::array& x, const py::array& packed, py::ssize_t m, py::ssize_t block,
                          const py::object& bias, bool check);

// The same product of a convolution of one group over N x C x H x W
// values: its inputs laid out as the runtime's expansion lays them
// (channel, then kernel row, then kernel column, zero outside the image),
// `kernel` rows x columns, `strides` and `dilations` by rows and columns,
// `pads` top, left, bottom, right; `packed` groups x (C x kernel) x 8.
py::object gemmOrderConv(const py::array& x, const py::array& packed, py::ssize_t m, py::ssize_t block,
                         const py::object& bias, const std::vector<py::ssize_t>& kernel,
                         const std::vector<py::ssize_t>& strides, const std::vector<py::ssize_t>& pads,
                         const std::vector<py::ssize_t>& dilations, bool check);

// Whether none of the n values is an infinity or a NaN.
bool allFinite(const float* v, py::ssize_t n);

// A float32 depthwise convolution of 3 x 3 taps, one channel a group, pads
// of 1 on every side, stride `stride` both ways, dilation 1 (x: N x C x H x
// W, w: C x 1 x 3 x 3, bias: C or None), summed as the runtime's depthwise
// kernel sums it: each product rounded, taps 0-3 (row-major) in turn and
// taps 4-7 in turn, the two sums added, then tap 8, then the bias. None
// where a weight or a result is not finite or a result is zero (whose sign
// the padding's products decide). `requantisation` (None, or the tuple
// (step, factor, k, zero_point, lo, hi, scale) of requantise, step and
// factor per channel): the results requantised so, each plane as it is
// summed; a result of zero then stands, its sign giving the same code.
// With `half` (and no requantisation), every result is rounded to float16
// precision (roundToHalfInPlace) after the checks.
py::object depthwise3x3(const py::array& x, const py::array& w, const py::object& bias, int stride,
                        const py::object& requantisation, bool half);

// x < 0 ? +0 : x of a float32 array (-0 and NaN as they stand).
py::array relu(const py::array& x);

// The float32 array x, holding n x r x c values in row-major order, as n
// matrices of r x c each transposed: an array of shape (n, c, r).
py::array transposeBatched(const py::array& x, py::ssize_t n, py::ssize_t r, py::ssize_t c);

// table[bits >> 13] of each value of the float32 array x (a value of at most
// 10 fraction bits, by its 19 leading bits), or None where a value has more.
py::object shortLookup(const py::array& x, const py::array& table);

// The distinct values of the float32 array x (by their bits, in the order in
// which they first occur) and each element's index among them, as uint16 in
// x's shape; None where x holds more than `limit` (at most 65,536).
py::object distinctCodes(const py::array& x, py::ssize_t limit);

// (relu(x) with its channels shuffled, whether a value is a NaN): x (N x C
// x H x W float32) read as N x groups x C/groups planes and written as N x
// C/groups x groups, each value as relu gives it.
py::tuple reluShuffle(const py::array& x, py::ssize_t groups);

// (relu(r(a + b)), whether a value is a NaN) of two float32 arrays of one
// shape, r() the rounding to float16 precision of fakeFp16.
py::tuple sumRelu(const py::array& a, const py::array& b);

// Counts of |x| over the equal bins of [0, top] whose edges (float32, as
// NumPy's histogram makes them for that range) are given: the counts of
// np.histogram(np.abs(x), bins=len(edges) - 1, range=(0, top)) for float32 x.
py::array_t<int64_t> magnitudeHistogram(const py::object& x, float top, const py::object& edges);

// (minimum, maximum) of a C-contiguous float32 array in one pass, as Python
// floats: the values of NumPy's x.min() and x.max(). None where NumPy's own
// reductions must decide: an empty array, any other array, a NaN anywhere,
// or an extreme of zero where the array holds zeros of both signs (which of
// them NumPy gives follows its reduction order).
py::object extremes(const py::object& x);

// Mean squared error over all elements; per channel (the third axis from the
// end); cosine similarity u.v / (|u| |v|).
double meanSquaredError(const py::object& u, const py::object& v);
py::array meanSquaredErrorChannel(const py::object& u, const py::object& v);
double cosine(const py::object& u, const py::object& v);

// Tensor text files: every element on a line of its own, in row-major order,
// each written so that it reads back to the same value.
void savetxt(const std::string& path, const py::object& a);
void savetxtTo(int fd, const py::object& a);
py::array loadtxt(const std::string& path);

// Local response normalisation within each channel of an N x C x H x W tensor.
py::array cxLRN(const py::object& x, long W, long H, long C, long N, double alpha, double beta,
                double bias, long size);

}  // namespace vecmath
}  // namespace qelv
