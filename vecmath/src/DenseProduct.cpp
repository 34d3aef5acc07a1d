// The runtime-order product of a dense pointwise convolution: every output
// the sum over its inputs in blocks, each block's fused multiply-adds in
// turn from +0, the blocks' sums added in turn, the bias last, as
// gemm_order_pointwise forms it, but over every input (zero weights too, as
// the runtime's product takes them) and by register tiles of eight output
// channels by several runs of sixteen positions.
#include "VecMath.h"
#include "Lanes.h"
#include "SimdForm.h"

#include <cstdlib>
#include <immintrin.h>

namespace qelv {
namespace vecmath {

namespace {

// Output channels a tile holds: the packed weights hold them side by side
// for each input.
constexpr int kLanes = 8;

bool denseAvx512() { return avx512Form(); }

bool denseAvx2() { return avx2Form(); }

// What a tile computes: inputs k0..k1 of one block (rows of x `xs` apart,
// the tile's first position at x), the weights of its eight channels
// (`w`: eight a row, the row of input 0), the output rows `os` apart
// (the first at out), the channels to store, and whether the block is the
// first (its sums stored as they are) and the last (the bias added; None
// for none).
struct Tile {
  const float* w;
  const float* x;
  py::ssize_t xs;
  py::ssize_t k0, k1;
  float* out;
  py::ssize_t os;
  int lanes;
  bool first;
  const float* bias;
};

// A tile of eight channels by V x 16 positions, `count` of them stored
// (all, where Full).
template <int V, bool Full>
__attribute__((target("avx512f,fma"))) void tileAvx512(const Tile& t, py::ssize_t count) {
  __mmask16 m[V];
  for (int v = 0; v < V; ++v) {
    const py::ssize_t n = std::max<py::ssize_t>(0, std::min<py::ssize_t>(16, count - 16 * v));
    m[v] = static_cast<__mmask16>(n >= 16 ? 0xFFFF : ((1u << n) - 1));
  }
  __m512 acc[kLanes][V];
  for (int r = 0; r < kLanes; ++r)
    for (int v = 0; v < V; ++v)
      acc[r][v] = _mm512_setzero_ps();
  const py::ssize_t xs = t.xs, n = t.k1 - t.k0;
  const float* xr = t.x + t.k0 * xs;
  const float* wk = t.w + t.k0 * kLanes;
  for (py::ssize_t k = 0; k < n; ++k, xr += xs, wk += kLanes) {
    __m512 xv[V];
    for (int v = 0; v < V; ++v)
      xv[v] = Full ? _mm512_loadu_ps(xr + 16 * v) : _mm512_maskz_loadu_ps(m[v], xr + 16 * v);
#pragma GCC unroll 8
    for (int r = 0; r < kLanes; ++r) {
      const __m512 wv = _mm512_set1_ps(wk[r]);
      for (int v = 0; v < V; ++v)
        acc[r][v] = _mm512_fmadd_ps(wv, xv[v], acc[r][v]);
    }
  }
  // Channels past the layer's go to a scratch row: every index stays a
  // constant, and the sums stay in registers.
  alignas(64) float spare[16 * V];
  const float zero[kLanes] = {};
  const float* bias = t.bias ? t.bias : zero;
#pragma GCC unroll 8
  for (int r = 0; r < kLanes; ++r) {
    float* o = r < t.lanes ? t.out + r * t.os : spare;
    const __m512 b = _mm512_set1_ps(r < t.lanes ? bias[r] : 0.0f);
    for (int v = 0; v < V; ++v) {
      __m512 s = t.first ? acc[r][v] : addFirst16(_mm512_maskz_loadu_ps(m[v], o + 16 * v), acc[r][v]);
      if (t.bias)
        s = addFirst16(s, b);
      _mm512_mask_storeu_ps(o + 16 * v, m[v], s);
    }
  }
}

// Four channels (the packed rows' lanes `half` x 4 on) by V x 8 positions,
// `count` of them stored (all, where Full: no masks held in registers).
template <int V, bool Full>
__attribute__((target("avx2,fma"))) void tileAvx2(const Tile& t, int half, py::ssize_t count) {
  __m256i m[V];
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int v = 0; v < V; ++v) {
    const int n = static_cast<int>(std::max<py::ssize_t>(0, std::min<py::ssize_t>(8, count - 8 * v)));
    m[v] = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane);
  }
  __m256 acc[4][V];
  for (int r = 0; r < 4; ++r)
    for (int v = 0; v < V; ++v)
      acc[r][v] = _mm256_setzero_ps();
  const py::ssize_t xs = t.xs, n = t.k1 - t.k0;
  const float* xr = t.x + t.k0 * xs;
  const float* wk = t.w + t.k0 * kLanes + 4 * half;
  for (py::ssize_t k = 0; k < n; ++k, xr += xs, wk += kLanes) {
    __m256 xv[V];
    for (int v = 0; v < V; ++v)
      xv[v] = Full ? _mm256_loadu_ps(xr + 8 * v) : _mm256_maskload_ps(xr + 8 * v, m[v]);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const __m256 wv = _mm256_broadcast_ss(wk + r);
      for (int v = 0; v < V; ++v)
        acc[r][v] = _mm256_fmadd_ps(wv, xv[v], acc[r][v]);
    }
  }
  const int lanes = std::min(4, t.lanes - 4 * half);
  alignas(32) float spare[8 * V];
  const float zero[4] = {};
  const float* bias = t.bias ? t.bias + 4 * half : zero;
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    float* o = r < lanes ? t.out + (4 * half + r) * t.os : spare;
    const __m256 b = _mm256_set1_ps(r < lanes ? bias[r] : 0.0f);
    for (int v = 0; v < V; ++v) {
      __m256 s = acc[r][v];
      if (!t.first)
        s = addFirst8(Full ? _mm256_loadu_ps(o + 8 * v) : _mm256_maskload_ps(o + 8 * v, m[v]), s);
      if (t.bias)
        s = addFirst8(s, b);
      if (Full)
        _mm256_storeu_ps(o + 8 * v, s);
      else
        storeFirst(o + 8 * v, s, count - 8 * v);
    }
  }
}

void tilePlain(const Tile& t, py::ssize_t count) {
  for (int r = 0; r < t.lanes; ++r) {
    float* o = t.out + r * t.os;
    for (py::ssize_t q = 0; q < count; ++q) {
      float acc = 0.0f;
      for (py::ssize_t k = t.k0; k < t.k1; ++k)
        acc = std::fma(t.w[k * kLanes + r], t.x[k * t.xs + q], acc);
      float s = t.first ? acc : addFirst(o[q], acc);
      o[q] = t.bias ? addFirst(s, t.bias[r]) : s;
    }
  }
}

// The positions of one tile on each set of loops.
constexpr py::ssize_t kWideAvx512 = 48, kWideAvx2 = 24, kWidePlain = 16;

py::ssize_t tileWidth() { return denseAvx512() ? kWideAvx512 : denseAvx2() ? kWideAvx2 : kWidePlain; }

// One tile of `count` positions (at most the width of a tile) on the
// loops chosen, of as many vectors as the positions fill.
void runTile(const Tile& t, py::ssize_t count, bool avx512, bool avx2) {
  if (avx512) {
    if (count == 48)
      tileAvx512<3, true>(t, count);
    else if (count > 32)
      tileAvx512<3, false>(t, count);
    else if (count > 16)
      tileAvx512<2, false>(t, count);
    else
      tileAvx512<1, false>(t, count);
  } else if (avx2) {
    for (int half = 0; half < 2 && 4 * half < t.lanes; ++half) {
      if (count == 24)
        tileAvx2<3, true>(t, half, count);
      else if (count > 16)
        tileAvx2<3, false>(t, half, count);
      else if (count > 8)
        tileAvx2<2, false>(t, half, count);
      else
        tileAvx2<1, false>(t, half, count);
    }
  } else {
    tilePlain(t, count);
  }
}

// The inputs of a tile's run of positions [r0, r1) (the positions of one
// image): `rows(r0, r1, xs)` gives where input 0 of position r0 lies, xs
// the distance from one input to the next.
//
// The product of one image: the channels' tiles over runs of positions
// whose inputs stay in the second-level cache (`run` of them at most),
// each tile's blocks in turn.
template <class Rows>
void imageProduct(const float* packed, py::ssize_t depth, py::ssize_t m, py::ssize_t block, py::ssize_t plane,
                  py::ssize_t run, Rows rows, const float* bias, float* out) {
  const bool avx512 = denseAvx512(), avx2 = !avx512 && denseAvx2();
  const py::ssize_t wide = tileWidth();
  const py::ssize_t groups = (m + kLanes - 1) / kLanes;
  for (py::ssize_t r0 = 0; r0 < plane; r0 += run) {
    const py::ssize_t r1 = std::min(plane, r0 + run);
    py::ssize_t xs = 0;
    const float* x = rows(r0, r1, xs);
    for (py::ssize_t g = 0; g < groups; ++g) {
      Tile t;
      t.w = packed + g * depth * kLanes;
      t.xs = xs;
      t.os = plane;
      t.lanes = static_cast<int>(std::min<py::ssize_t>(kLanes, m - g * kLanes));
      for (py::ssize_t p = r0; p < r1; p += wide) {
        const py::ssize_t count = std::min(wide, r1 - p);
        t.x = x + (p - r0);
        t.out = out + g * kLanes * plane + p;
        for (py::ssize_t k0 = 0; k0 < depth; k0 += block) {
          t.k0 = k0;
          t.k1 = std::min(depth, k0 + block);
          t.first = k0 == 0;
          t.bias = t.k1 == depth && bias ? bias + g * kLanes : nullptr;
          runTile(t, count, avx512, avx2);
        }
      }
    }
  }
}

// Positions of `depth` inputs that take about 512 KiB, whole tiles of them.
py::ssize_t cachedRun(py::ssize_t depth) {
  const py::ssize_t wide = tileWidth();
  return std::max<py::ssize_t>(1, (py::ssize_t(1) << 17) / std::max<py::ssize_t>(depth, 1) / wide) * wide;
}

// A convolution's window over one image of c x h x w values: kh x kw taps
// `dh`, `dw` apart, strides sh, sw, `top`, `left`, `bottom` and `right`
// rows and columns of zeros around the image, ho x wo outputs.
struct Window {
  py::ssize_t c, h, w, kh, kw, sh, sw, top, left, bottom, right, dh, dw, ho, wo;
  py::ssize_t paddedH() const { return h + top + bottom; }
  py::ssize_t paddedW() const { return w + left + right; }
};

// The image `x` into the interior of its padded planes (`padded`, whose
// borders are zero and stay so).
void pad(const float* x, const Window& v, float* padded) {
  const py::ssize_t hp = v.paddedH(), wp = v.paddedW();
  for (py::ssize_t ci = 0; ci < v.c; ++ci)
    for (py::ssize_t r = 0; r < v.h; ++r)
      std::memcpy(padded + (ci * hp + v.top + r) * wp + v.left, x + (ci * v.h + r) * v.w,
                  static_cast<size_t>(v.w) * sizeof(float));
}

// A run of positions' part on one output row: where it starts among the
// run's positions, where its first tap lies from the tap's first (padded
// row and column), and how many positions it holds.
struct Segment {
  py::ssize_t at, from, count;
};

// The segments of positions [r0, r1).
std::vector<Segment> segments(const Window& v, py::ssize_t r0, py::ssize_t r1) {
  std::vector<Segment> out;
  for (py::ssize_t p = r0; p < r1;) {
    const py::ssize_t oh = p / v.wo, ow0 = p % v.wo, count = std::min(v.wo - ow0, r1 - p);
    out.push_back({p - r0, oh * v.sh * v.paddedW() + ow0 * v.sw, count});
    p += count;
  }
  return out;
}

// Copies of a run of inputs one apart, with AVX-512, with AVX2 and plain.
struct CopyAvx512 {
  __attribute__((target("avx512f"))) void operator()(float* d, const float* src, py::ssize_t count) const {
    for (py::ssize_t t = 0; t < count; t += 16) {
      const py::ssize_t k = std::min<py::ssize_t>(16, count - t);
      const __mmask16 m = static_cast<__mmask16>(k >= 16 ? 0xFFFF : ((1u << k) - 1));
      _mm512_mask_storeu_ps(d + t, m, _mm512_maskz_loadu_ps(m, src + t));
    }
  }
};

struct CopyAvx2 {
  __attribute__((target("avx2"))) void operator()(float* d, const float* src, py::ssize_t count) const {
    py::ssize_t t = 0;
    for (; t + 8 <= count; t += 8)
      _mm256_storeu_ps(d + t, _mm256_loadu_ps(src + t));
    for (; t < count; ++t)
      d[t] = src[t];
  }
};

struct CopyPlain {
  void operator()(float* d, const float* src, py::ssize_t count) const {
    for (py::ssize_t t = 0; t < count; ++t)
      d[t] = src[t];
  }
};

// The inputs of a run's positions (`len` of them, in `parts`) as the
// runtime's expansion lays them out, from the padded image: rows of len,
// input (channel, tap row, tap column) in that order, the padding's zeros
// where the tap falls outside the image.
template <class Copy>
__attribute__((always_inline)) inline void expandWith(const float* padded, const Window& v,
                                                      const std::vector<Segment>& parts, py::ssize_t len,
                                                      float* rows, Copy copy) {
  const py::ssize_t hp = v.paddedH(), wp = v.paddedW();
  float* dst = rows;
  for (py::ssize_t ci = 0; ci < v.c; ++ci)
    for (py::ssize_t i = 0; i < v.kh; ++i)
      for (py::ssize_t j = 0; j < v.kw; ++j, dst += len) {
        const float* tap = padded + (ci * hp + i * v.dh) * wp + j * v.dw;
        for (const Segment& g : parts) {
          const float* src = tap + g.from;
          float* d = dst + g.at;
          if (v.sw == 1) {
            copy(d, src, g.count);
          } else {
            for (py::ssize_t t = 0; t < g.count; ++t)
              d[t] = src[t * v.sw];
          }
        }
      }
}

__attribute__((target("avx512f"))) void expandAvx512(const float* padded, const Window& v,
                                                     const std::vector<Segment>& parts, py::ssize_t len,
                                                     float* rows) {
  expandWith(padded, v, parts, len, rows, CopyAvx512());
}

__attribute__((target("avx2"))) void expandAvx2(const float* padded, const Window& v,
                                                 const std::vector<Segment>& parts, py::ssize_t len, float* rows) {
  expandWith(padded, v, parts, len, rows, CopyAvx2());
}

void expandPlain(const float* padded, const Window& v, const std::vector<Segment>& parts, py::ssize_t len,
                 float* rows) {
  expandWith(padded, v, parts, len, rows, CopyPlain());
}

// A product's operands as its routine takes them (`name` for messages):
// float32 N x C x H x W values, the packed weights of `depth` inputs for m
// channels, a positive block, the bias (m values) or None.
struct Operands {
  FloatArray x, packed, bias;
  const float* biasData = nullptr;
};

void checkTypes(const char* name, const py::array& x, const py::array& packed) {
  if (x.ndim() != 4 || !py::isinstance<py::array_t<float>>(x) || packed.ndim() != 3 ||
      !py::isinstance<py::array_t<float>>(packed))
    throw py::type_error(std::string("libvecmath.") + name +
                         ": float32 N x C x H x W values and float32 packed weights");
}

Operands operands(const char* name, const py::array& x, const py::array& packed, py::ssize_t depth, py::ssize_t m,
                  py::ssize_t block, const py::object& bias) {
  const std::string where = std::string("libvecmath.") + name + ": ";
  if (m < 1 || packed.shape(0) != (m + kLanes - 1) / kLanes || packed.shape(1) != depth ||
      packed.shape(2) != kLanes)
    throw py::value_error(where + "the packed weights do not fit the channels");
  if (block < 1)
    throw py::value_error(where + "the block must be positive");
  Operands o;
  o.x = FloatArray::ensure(x);
  o.packed = FloatArray::ensure(packed);
  if (!bias.is_none()) {
    o.bias = FloatArray::ensure(bias);
    if (o.bias.size() != m)
      throw py::value_error(where + "the bias does not fit the weights");
    o.biasData = o.bias.data();
  }
  return o;
}

}  // namespace

py::object gemmOrderDense(const py::array& x, const py::array& packed, py::ssize_t m, py::ssize_t block,
                          const py::object& bias, bool check) {
  checkTypes("gemm_order_dense", x, packed);
  const py::ssize_t n = x.shape(0), c = x.shape(1), plane = x.shape(2) * x.shape(3);
  const Operands o = operands("gemm_order_dense", x, packed, c, m, block, bias);
  if (check && !allFinite(o.x.data(), o.x.size()))
    return py::none();
  py::array_t<float> out({n, m, x.shape(2), x.shape(3)});
  const float* xp = o.x.data();
  const float* wp = o.packed.data();
  const float* bp = o.biasData;
  float* op = out.mutable_data();
  {
    py::gil_scoped_release release;
    for (py::ssize_t b = 0; b < n; ++b) {
      const float* xb = xp + b * c * plane;
      imageProduct(wp, c, m, block, plane, cachedRun(c),
                   [xb, plane](py::ssize_t r0, py::ssize_t, py::ssize_t& xs) {
                     xs = plane;
                     return xb + r0;
                   },
                   bp, op + b * m * plane);
    }
  }
  return std::move(out);
}

py::object gemmOrderConv(const py::array& x, const py::array& packed, py::ssize_t m, py::ssize_t block,
                         const py::object& bias, const std::vector<py::ssize_t>& kernel,
                         const std::vector<py::ssize_t>& strides, const std::vector<py::ssize_t>& pads,
                         const std::vector<py::ssize_t>& dilations, bool check) {
  checkTypes("gemm_order_conv", x, packed);
  if (kernel.size() != 2 || strides.size() != 2 || pads.size() != 4 || dilations.size() != 2)
    throw py::value_error("libvecmath.gemm_order_conv: two kernel sizes, strides and dilations and four pads");
  for (py::ssize_t v : {kernel[0], kernel[1], strides[0], strides[1], dilations[0], dilations[1]})
    if (v < 1)
      throw py::value_error("libvecmath.gemm_order_conv: kernel sizes, strides and dilations must be positive");
  for (py::ssize_t v : pads)
    if (v < 0)
      throw py::value_error("libvecmath.gemm_order_conv: pads must not be negative");
  Window v;
  v.c = x.shape(1);
  v.h = x.shape(2);
  v.w = x.shape(3);
  v.kh = kernel[0];
  v.kw = kernel[1];
  v.sh = strides[0];
  v.sw = strides[1];
  v.top = pads[0];
  v.left = pads[1];
  v.bottom = pads[2];
  v.right = pads[3];
  v.dh = dilations[0];
  v.dw = dilations[1];
  const py::ssize_t spanH = v.h + pads[0] + pads[2] - v.dh * (v.kh - 1), spanW = v.w + pads[1] + pads[3] -
                                                                                v.dw * (v.kw - 1);
  if (spanH < 1 || spanW < 1)
    throw py::value_error("libvecmath.gemm_order_conv: the window is larger than the padded image");
  v.ho = (spanH - 1) / v.sh + 1;
  v.wo = (spanW - 1) / v.sw + 1;
  const py::ssize_t n = x.shape(0), depth = v.c * v.kh * v.kw, plane = v.ho * v.wo;
  const Operands o = operands("gemm_order_conv", x, packed, depth, m, block, bias);
  if (check && !allFinite(o.x.data(), o.x.size()))
    return py::none();
  py::array_t<float> out({n, m, v.ho, v.wo});
  const float* xp = o.x.data();
  const float* wp = o.packed.data();
  const float* bp = o.biasData;
  float* op = out.mutable_data();
  {
    py::gil_scoped_release release;
    const py::ssize_t run = cachedRun(depth);
    std::vector<float> rows(static_cast<size_t>(depth * std::min(run, plane)));
    std::vector<float> padded(static_cast<size_t>(v.c * v.paddedH() * v.paddedW()), 0.0f);
    for (py::ssize_t b = 0; b < n; ++b) {
      pad(xp + b * v.c * v.h * v.w, v, padded.data());
      imageProduct(wp, depth, m, block, plane, run,
                   [&](py::ssize_t r0, py::ssize_t r1, py::ssize_t& stride) {
                     const std::vector<Segment> parts = segments(v, r0, r1);
                     if (denseAvx512())
                       expandAvx512(padded.data(), v, parts, r1 - r0, rows.data());
                     else if (denseAvx2())
                       expandAvx2(padded.data(), v, parts, r1 - r0, rows.data());
                     else
                       expandPlain(padded.data(), v, parts, r1 - r0, rows.data());
                     stride = r1 - r0;
                     return static_cast<const float*>(rows.data());
                   },
                   bp, op + b * m * plane);
    }
  }
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv
