// Local response normalisation within each channel (Caffe's WITHIN_CHANNEL
// region): every element is divided by
//     (bias + alpha / size^2 * sum of x^2 over the size x size window)^beta,
// the window starting (size - 1) / 2 rows and columns before the element and
// cut at the plane's borders (as zero padding would).
#include "VecMath.h"

#include <cmath>
#include <vector>

namespace qelv {
namespace vecmath {

py::array cxLRN(const py::object& xo, long W, long H, long C, long N, double alpha, double beta, double bias,
                long size) {
  if (W < 0 || H < 0 || C < 0 || N < 0)
    throw py::value_error("libvecmath.cxLRN: negative dimension");
  if (size < 1)
    throw py::value_error("libvecmath.cxLRN: the window size must be at least 1, got " +
                          std::to_string(size));
  const py::array x = asArray(xo);
  FloatArray in(x);
  const py::ssize_t planes = static_cast<py::ssize_t>(N) * C;
  const py::ssize_t area = static_cast<py::ssize_t>(H) * W;
  if (in.size() != planes * area)
    throw py::value_error("libvecmath.cxLRN: the tensor holds " + std::to_string(in.size()) +
                          " elements, not N*C*H*W = " + std::to_string(planes * area));
  py::array_t<float> out(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const float* src = in.data();
  float* dst = out.mutable_data();
  const long pre = (size - 1) / 2;
  const double factor = alpha / (static_cast<double>(size) * static_cast<double>(size));
  {
    py::gil_scoped_release nogil;
    // Summed-area table of the squares of one plane, (H + 1) x (W + 1).
    std::vector<double> sat(static_cast<size_t>((H + 1) * (W + 1)), 0.0);
    for (py::ssize_t p = 0; p < planes; ++p) {
      const float* a = src + p * area;
      float* o = dst + p * area;
      for (long h = 0; h < H; ++h) {
        double row = 0.0;
        for (long w = 0; w < W; ++w) {
          const double v = a[h * W + w];
          row += v * v;
          sat[(h + 1) * (W + 1) + (w + 1)] = sat[h * (W + 1) + (w + 1)] + row;
        }
      }
      for (long h = 0; h < H; ++h) {
        const long h0 = std::max(0L, h - pre), h1 = std::min(H, h - pre + size);
        for (long w = 0; w < W; ++w) {
          const long w0 = std::max(0L, w - pre), w1 = std::min(W, w - pre + size);
          double sum = sat[h1 * (W + 1) + w1] - sat[h0 * (W + 1) + w1] - sat[h1 * (W + 1) + w0] +
                       sat[h0 * (W + 1) + w0];
          if (sum < 0.0)  // cancellation in the table
            sum = 0.0;
          const double scale = bias + factor * sum;
          o[h * W + w] = static_cast<float>(a[h * W + w] * std::pow(scale, -beta));
        }
      }
    }
  }
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv
