// Element moves and lookups that stand in for NumPy's: a batched transpose
// (NumPy copies a transposed view element by element, which for a 32 x 3,072
// matrix took 3 ns an element), and the ways an element-wise function of a
// tensor of few distinct values is computed once per value.

#include "VecMath.h"

namespace qelv {
namespace vecmath {

namespace {

constexpr py::ssize_t kTile = 32;
constexpr int kShortBits = 13;
constexpr std::uint32_t kShortMask = (1u << kShortBits) - 1u;

FloatArray floatInput(const py::array& x, const char* routine) {
  if (!py::isinstance<py::array_t<float>>(x))
    throw py::type_error(std::string("libvecmath.") + routine + ": a float32 array");
  return FloatArray::ensure(x);
}

}  // namespace

py::array transposeBatched(const py::array& x, py::ssize_t n, py::ssize_t r, py::ssize_t c) {
  auto xs = floatInput(x, "transpose_batched");
  if (n < 0 || r < 0 || c < 0 || n * r * c != xs.size())
    throw py::value_error("libvecmath.transpose_batched: n x r x c must be the array's size");
  py::array_t<float> out(std::vector<py::ssize_t>{n, c, r});
  const float* src = xs.data();
  float* dst = out.mutable_data();
  py::gil_scoped_release release;
  for (py::ssize_t b = 0; b < n; ++b) {
    const float* s = src + b * r * c;
    float* d = dst + b * r * c;
    for (py::ssize_t i0 = 0; i0 < r; i0 += kTile) {
      const py::ssize_t i1 = std::min(r, i0 + kTile);
      for (py::ssize_t j0 = 0; j0 < c; j0 += kTile) {
        const py::ssize_t j1 = std::min(c, j0 + kTile);
        for (py::ssize_t i = i0; i < i1; ++i)
          for (py::ssize_t j = j0; j < j1; ++j)
            d[j * r + i] = s[i * c + j];
      }
    }
  }
  return std::move(out);
}

py::object shortLookup(const py::array& x, const py::array& table) {
  auto xs = floatInput(x, "short_lookup");
  auto ts = floatInput(table, "short_lookup");
  if (ts.size() != (py::ssize_t(1) << (32 - kShortBits)))
    throw py::value_error("libvecmath.short_lookup: the table holds 2^19 values");
  py::array_t<float> out(shapeOf(x));
  const std::uint32_t* p = reinterpret_cast<const std::uint32_t*>(xs.data());
  const float* t = ts.data();
  float* o = out.mutable_data();
  const py::ssize_t size = xs.size();
  bool all = true;
  {
    py::gil_scoped_release release;
    for (py::ssize_t i = 0; i < size; ++i) {
      const std::uint32_t u = p[i];
      if (u & kShortMask) {
        all = false;
        break;
      }
      o[i] = t[u >> kShortBits];
    }
  }
  if (!all)
    return py::none();
  return std::move(out);
}

py::object distinctCodes(const py::array& x, py::ssize_t limit) {
  auto xs = floatInput(x, "distinct_codes");
  if (limit < 1 || limit > 65536)
    throw py::value_error("libvecmath.distinct_codes: limit must be 1 to 65,536");
  const py::ssize_t size = xs.size();
  const std::uint32_t* p = reinterpret_cast<const std::uint32_t*>(xs.data());
  // Open addressing over the values' bits, at most half full.
  // (The slot is taken from the high bits of a Fibonacci hash: values of a
  // few fraction bits leave the low bits of their own all zero.)
  int bits = 1;
  while ((std::size_t(1) << bits) < static_cast<std::size_t>(limit) * 2)
    ++bits;
  const std::size_t slots = std::size_t(1) << bits;
  std::vector<std::uint32_t> keys(slots);
  std::vector<std::int32_t> index(slots, -1);
  std::vector<std::uint32_t> found;
  found.reserve(static_cast<std::size_t>(limit));
  py::array_t<std::uint16_t> codes(shapeOf(x));
  std::uint16_t* c = codes.mutable_data();
  bool fits = true;
  {
    py::gil_scoped_release release;
    const std::size_t mask = slots - 1;
    for (py::ssize_t i = 0; i < size; ++i) {
      const std::uint32_t u = p[i];
      std::size_t h = static_cast<std::uint32_t>(u * 0x9E3779B1u) >> (32 - bits);
      while (index[h] >= 0 && keys[h] != u)
        h = (h + 1) & mask;
      if (index[h] < 0) {
        if (static_cast<py::ssize_t>(found.size()) == limit) {
          fits = false;
          break;
        }
        keys[h] = u;
        index[h] = static_cast<std::int32_t>(found.size());
        found.push_back(u);
      }
      c[i] = static_cast<std::uint16_t>(index[h]);
    }
  }
  if (!fits)
    return py::none();
  py::array_t<float> values(static_cast<py::ssize_t>(found.size()));
  if (!found.empty())
    std::memcpy(values.mutable_data(), found.data(), found.size() * sizeof(float));
  return py::make_tuple(std::move(values), std::move(codes));
}

}  // namespace vecmath
}  // namespace qelv
