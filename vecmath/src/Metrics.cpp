// Error and similarity measures between two tensors, accumulated in double
// precision.
#include "VecMath.h"

#include <cmath>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

// Calls f(const U*, const V*, n) with both arrays as contiguous float32 or
// float64 data (float64 for an operand that NumPy would widen).
template <class F>
auto withData(const py::array& u, const py::array& v, F f) {
  const bool du = computesInDouble(u), dv = computesInDouble(v);
  if (!du && !dv) {
    FloatArray a(u), b(v);
    py::gil_scoped_release nogil;
    return f(a.data(), b.data());
  }
  if (du && dv) {
    DoubleArray a(u), b(v);
    py::gil_scoped_release nogil;
    return f(a.data(), b.data());
  }
  if (du) {
    DoubleArray a(u);
    FloatArray b(v);
    py::gil_scoped_release nogil;
    return f(a.data(), b.data());
  }
  FloatArray a(u);
  DoubleArray b(v);
  py::gil_scoped_release nogil;
  return f(a.data(), b.data());
}

void checkSizes(const char* fn, const py::array& u, const py::array& v) {
  if (u.size() != v.size())
    throw py::value_error(std::string("libvecmath.") + fn + ": the two arrays hold " +
                          std::to_string(u.size()) + " and " + std::to_string(v.size()) +
                          " elements");
  if (u.size() == 0)
    throw py::value_error(std::string("libvecmath.") + fn + ": the arrays are empty");
}

// The sum of (a[i] - b[i])^2 in double precision, in eight running sums
// (element i into sum i mod 8) joined pairwise at the end: the loop then
// does not wait on one sum from element to element. The order is fixed by
// n alone, so equal arrays always give equal sums.
template <class A, class B>
double sumSquares(const A* a, const B* b, py::ssize_t n) {
  constexpr py::ssize_t L = 8;
  double acc[L] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  py::ssize_t i = 0;
  for (; i + L <= n; i += L)
    for (py::ssize_t l = 0; l < L; ++l) {
      const double d = static_cast<double>(a[i + l]) - static_cast<double>(b[i + l]);
      acc[l] += d * d;
    }
  for (py::ssize_t l = 0; i < n; ++i, ++l) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    acc[l] += d * d;
  }
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

double meanSquaredError(const py::object& uo, const py::object& vo) {
  const py::array u = asArray(uo), v = asArray(vo);
  checkSizes("mean_squared_error", u, v);
  const py::ssize_t n = u.size();
  return withData(u, v, [n](const auto* a, const auto* b) {
    // Blocks of a fixed length, summed on their own (on several cores for
    // large arrays) and then in order: the sum depends on n alone.
    constexpr py::ssize_t block = 1 << 16;
    const py::ssize_t blocks = (n + block - 1) / block;
    std::vector<double> sums(static_cast<size_t>(blocks));
    forParts(blocks, 4, [&](py::ssize_t b0, py::ssize_t b1) {
      for (py::ssize_t j = b0; j < b1; ++j) {
        const py::ssize_t first = j * block;
        sums[static_cast<size_t>(j)] = sumSquares(a + first, b + first, std::min(block, n - first));
      }
    });
    double sum = 0.0;
    for (const double part : sums)
      sum += part;
    return sum / static_cast<double>(n);
  });
}

py::array meanSquaredErrorChannel(const py::object& uo, const py::object& vo) {
  const py::array u = asArray(uo), v = asArray(vo);
  if (u.ndim() < 3 || u.ndim() != v.ndim())
    throw py::value_error("libvecmath.mean_squared_error_channel: two arrays of one shape with at "
                          "least 3 axes are needed");
  for (py::ssize_t i = 0; i < u.ndim(); ++i)
    if (u.shape(i) != v.shape(i))
      throw py::value_error("libvecmath.mean_squared_error_channel: the arrays differ in shape");
  checkSizes("mean_squared_error_channel", u, v);
  const py::ssize_t nd = u.ndim();
  const py::ssize_t channels = u.shape(nd - 3);
  const py::ssize_t inner = u.shape(nd - 2) * u.shape(nd - 1);
  const py::ssize_t outer = u.size() / (channels * inner);
  std::vector<double> sums(channels, 0.0);
  withData(u, v, [&](const auto* a, const auto* b) {
    // Each channel's sum runs over its samples in order, whichever core
    // takes the channel.
    const py::ssize_t grain = std::max<py::ssize_t>(1, (py::ssize_t(1) << 17) / std::max<py::ssize_t>(outer * inner, 1));
    forParts(channels, grain, [&](py::ssize_t c0, py::ssize_t c1) {
      for (py::ssize_t o = 0; o < outer; ++o)
        for (py::ssize_t c = c0; c < c1; ++c) {
          const py::ssize_t base = (o * channels + c) * inner;
          sums[static_cast<size_t>(c)] += sumSquares(a + base, b + base, inner);
        }
    });
    return 0;
  });
  py::array_t<double> out(channels);
  double* o = out.mutable_data();
  for (py::ssize_t c = 0; c < channels; ++c)
    o[c] = sums[c] / static_cast<double>(outer * inner);
  return std::move(out);
}

double cosine(const py::object& uo, const py::object& vo) {
  const py::array u = asArray(uo), v = asArray(vo);
  checkSizes("cosine", u, v);
  const py::ssize_t n = u.size();
  return withData(u, v, [n](const auto* a, const auto* b) {
    double uv = 0.0, uu = 0.0, vv = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
      const double x = a[i], y = b[i];
      uv += x * y;
      uu += x * x;
      vv += y * y;
    }
    double c = uv / std::sqrt(uu * vv);
    // Rounding may carry the quotient just past the bounds.
    if (c > 1.0)
      c = 1.0;
    else if (c < -1.0)
      c = -1.0;
    return c;
  });
}

}  // namespace vecmath
}  // namespace qelv
