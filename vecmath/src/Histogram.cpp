// Magnitude histograms of the KL calibration, in one pass over the values.
#include "VecMath.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {
namespace vecmath {

py::array_t<int64_t> magnitudeHistogram(const py::object& xo, float top, const py::object& edgeso) {
  const FloatArray x(asArray(xo));
  const FloatArray edges(asArray(edgeso));
  const py::ssize_t nbins = edges.size() - 1;
  if (nbins < 1)
    throw py::value_error("libvecmath.magnitude_histogram: the edges must hold at least two values, got " +
                          std::to_string(edges.size()));
  if (!(top > 0.0f) || !std::isfinite(top))
    throw py::value_error("libvecmath.magnitude_histogram: the largest magnitude must be positive and finite, "
                          "got " + std::to_string(top));
  py::array_t<int64_t> counts(nbins);
  int64_t* out = counts.mutable_data();
  const float* e = edges.data();
  const float* v = x.data();
  const py::ssize_t n = x.size();
  const float bins = static_cast<float>(nbins);
  {
    py::gil_scoped_release nogil;
    // Four interleaved sets of counts, so that runs of one bin do not wait
    // on each other's increments; zeros (half of a ReLU's output) are
    // counted apart.
    std::vector<int64_t> part(4 * static_cast<size_t>(nbins), 0);
    int64_t zeros = 0;
    // The index arithmetic of NumPy's histogram over equal bins of
    // [0, top] in single precision: (|x| / top) * nbins truncated, the right
    // edge counted in the last bin, then moved by one where it lands on the
    // wrong side of its edges; magnitudes outside [0, top] are not counted.
    for (py::ssize_t i = 0; i < n; ++i) {
      const float a = std::fabs(v[i]);
      if (a == 0.0f) {
        ++zeros;
        continue;
      }
      if (!(a <= top))
        continue;
      auto k = static_cast<py::ssize_t>((a / top) * bins);
      if (k == nbins)
        --k;
      if (a < e[k])
        --k;
      if (k != nbins - 1 && a >= e[k + 1])
        ++k;
      ++part[static_cast<size_t>(k) * 4 + static_cast<size_t>(i & 3)];
    }
    for (py::ssize_t b = 0; b < nbins; ++b) {
      const int64_t* p = &part[static_cast<size_t>(b) * 4];
      out[b] = p[0] + p[1] + p[2] + p[3];
    }
    out[0] += zeros;
  }
  return counts;
}

}  // namespace vecmath
}  // namespace qelv
