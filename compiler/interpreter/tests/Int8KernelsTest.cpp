//===- Int8KernelsTest.cpp - Int8 tables, folds, average pools, batch norms -===//
//
// The int8 kernels' one-pass forms against the arithmetic they replace: a
// table lookup of every code, the element-wise Sum, Max and Min through
// float copies, the average pool's double-precision reciprocals, and the
// batch norm's per-code requantisation; the int16 kernels of the layers that
// the NPU runs in int16, at the extremes of their type.
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/StagePool.h>
#include <qelv/interpreter/IntegerAverage.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace qelv;

namespace {

/// Tensors with host buffers of their element kind, kept alive for a test.
struct Tensors {
  std::vector<std::unique_ptr<onnc::Tensor>> all;

  onnc::Tensor& make(onnc::Value::Type pKind, const onnc::Tensor::Dimensions& pDims,
                     float pScale = 1.0f, int32_t pZeroPoint = 0) {
    all.emplace_back(new onnc::Tensor(pKind));
    onnc::Tensor& t = *all.back();
    t.setDimensions(pDims);
    const uint64_t width = pKind == onnc::Value::kInt8 ? 1 : pKind == onnc::Value::kInt16 ? 2 : 4;
    const uint64_t bytes = onnc::getElementCount(t) * width;
    t.data->allocate(bytes, kCpuMemory, 0);
    std::memset(t.data->bytes(), 0, bytes);
    t.scale = {pScale};
    t.zeroPoint = {pZeroPoint};
    return t;
  }

  /// An int8 tensor of random codes, the extremes among them.
  onnc::Tensor& codes(const onnc::Tensor::Dimensions& pDims, float pScale, int32_t pZeroPoint,
                      std::mt19937& pRng) {
    onnc::Tensor& t = make(onnc::Value::kInt8, pDims, pScale, pZeroPoint);
    int8_t* p = interp::elements<int8_t>(t);
    const int64_t n = interp::countOf(t);
    std::uniform_int_distribution<int> code(-128, 127);
    for (int64_t i = 0; i < n; ++i)
      p[i] = static_cast<int8_t>(i % 11 == 0 ? (i % 2 ? 127 : -128) : code(pRng));
    return t;
  }
};

std::vector<int8_t> codesOf(const onnc::Tensor& pTensor) {
  const int8_t* p = interp::elements<int8_t>(pTensor);
  return std::vector<int8_t>(p, p + interp::countOf(pTensor));
}

} // namespace

TEST(Int8Kernels, TableLookupsGiveEachCodesEntry) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(-128, 127);
  int8_t table[256];
  for (int8_t& v : table)
    v = static_cast<int8_t>(code(rng));
  // Counts around the 64-code blocks, and a lookup in place.
  for (int64_t n : {0, 1, 63, 64, 65, 127, 200, 257, 1001}) {
    std::vector<int8_t> x(static_cast<size_t>(n)), y(static_cast<size_t>(n) + 1, 55);
    for (int64_t i = 0; i < n; ++i)
      x[i] = static_cast<int8_t>(i < 256 ? i - 128 : code(rng));
    interp::lookupInt8Codes(x.data(), y.data(), n, table);
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(y[i], table[x[i] + 128]) << "count " << n << " element " << i;
    EXPECT_EQ(y[n], 55) << "written past the end, count " << n;
    std::vector<int8_t> inPlace = x;
    interp::lookupInt8Codes(inPlace.data(), inPlace.data(), n, table);
    EXPECT_EQ(inPlace, std::vector<int8_t>(y.begin(), y.begin() + n));
  }
}

namespace {

/// Sum (pKind 0), Max (1) or Min (2) of pIn into pY.
template <typename T>
void foldOf(int pKind, const std::vector<const onnc::Tensor*>& pIn, onnc::Tensor& pY) {
  if (pKind == 0)
    computeSum<T>(pIn, pY);
  else if (pKind == 1)
    computeMax<T>(pIn, pY);
  else
    computeMin<T>(pIn, pY);
}

} // namespace

TEST(Int8Kernels, SumMaxAndMinOfInt8InputsAreTheFloatFoldConverted) {
  struct Case {
    int kind; // 0 Sum, 1 Max, 2 Min
    int inputs;
    int64_t count; // odd counts leave a tail after the blocks of 16
    float outScale;
    int32_t outZero;
    bool broadcast = false; // the last input of one element, repeated
  };
  // Count 65536: every pair of codes, at scales whose sums land on halves
  // of the output's steps (a reciprocal in place of the division moves
  // thousands of them).
  const Case cases[] = {{0, 2, 67, 0.05f, 3},    {0, 3, 16, 0.11f, -7},  {0, 2, 1, 0.02f, 0},
                        {0, 2, 250, 1e-3f, 0},   {1, 2, 67, 0.05f, -2},  {2, 3, 35, 0.07f, 9},
                        {0, 1, 40, 0.5f, 1},     {0, 2, 33, 0.0f, 0},    {0, 2, 65536, 0.06f, 0},
                        {0, 2, 37, 0.05f, 3, true}, {1, 3, 40, 0.05f, -2, true},
                        {2, 2, 17, 0.07f, 9, true}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    Tensors t;
    std::vector<const onnc::Tensor*> in;
    if (c.count == 65536) {
      onnc::Tensor& a = t.make(onnc::Value::kInt8, {1, c.count}, 0.01f, 0);
      onnc::Tensor& b = t.make(onnc::Value::kInt8, {1, c.count}, 0.03f, 0);
      for (int64_t i = 0; i < c.count; ++i) {
        interp::elements<int8_t>(a)[i] = static_cast<int8_t>(i % 256 - 128);
        interp::elements<int8_t>(b)[i] = static_cast<int8_t>(i / 256 - 128);
      }
      in = {&a, &b};
    } else {
      for (int k = 0; k < c.inputs; ++k) {
        const bool one = c.broadcast && k == c.inputs - 1;
        in.push_back(&t.codes({1, one ? 1 : c.count}, 0.03f + 0.02f * k, k * 5 - 4, rng));
      }
    }
    onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, c.count}, c.outScale, c.outZero);
    foldOf<int8_t>(c.kind, in, y);
    // The float kernel on dequantised copies, then zero point + r / scale
    // to nearest even, saturated, NaN to 0.
    std::vector<std::unique_ptr<onnc::Tensor>> staged;
    std::vector<const onnc::Tensor*> floats;
    for (const onnc::Tensor* x : in) {
      staged.emplace_back(new onnc::Tensor(onnc::Value::kFloat));
      interp::stageDequantised(*staged.back(), *x);
      floats.push_back(staged.back().get());
    }
    onnc::Tensor fy(onnc::Value::kFloat);
    fy.resizeAs(y);
    foldOf<float>(c.kind, floats, fy);
    const std::vector<int8_t> got = codesOf(y);
    for (int64_t i = 0; i < c.count; ++i) {
      float v = static_cast<float>(c.outZero) + interp::elements<float>(fy)[i] / c.outScale;
      if (std::fabs(v) < 8388608.0f)
        v = std::nearbyint(v);
      const int8_t want = std::isnan(v) ? 0 : static_cast<int8_t>(std::min(127.0f, std::max(-128.0f, v)));
      ASSERT_EQ(got[i], want) << "kind " << c.kind << " count " << c.count << " element " << i;
    }
  }
}

namespace {

const uint32_t kV2 = 0x46495245u, kT3 = 0x54524548u, kT4 = 0x54524549u;

/// The averaging coefficient a pooling task holds for a count m: 65536 / m
/// in single precision truncated toward zero, for m = 1 the 16-bit 0xFFFF
/// of Lite and V2 or the 65536 of the 17-bit fields of T3 and T4.
double registerCoefficient(int32_t m, uint32_t pTarget) {
  if (m == 1)
    return pTarget == kT3 || pTarget == kT4 ? 65536.0 : 65535.0;
  return std::trunc(65536.0f / static_cast<float>(m));
}

/// A window's sum averaged with the registers' coefficients in doubles
/// (Lite for target 0: each product rounded at 2^-16 in turn; later
/// generations: both products rounded once at 2^-32).
int64_t doubleAverage(int64_t sum, bool include, int kh, int kw, int rh, int rw, uint32_t pTarget) {
  auto rne = [](double v) { return static_cast<int64_t>(std::nearbyint(v)); };
  auto recip = [pTarget](int32_t m) { return registerCoefficient(m, pTarget); };
  if (pTarget == 0 && include) {
    const int64_t t1 = static_cast<int64_t>(sum * recip(kw));
    const int64_t t2 = static_cast<int64_t>(rne(t1 / 65536.0) * recip(kh));
    return rne(t2 / 65536.0);
  }
  if (pTarget == 0)
    return rne(static_cast<int64_t>(sum * recip(rh * rw)) / 65536.0);
  const int64_t t1 = static_cast<int64_t>(sum * recip(include ? kw : rw));
  const int64_t t2 = static_cast<int64_t>(t1 * recip(include ? kh : rh));
  return rne(t2 / 4294967296.0);
}

/// The integer average pool as a window loop, each window's sum averaged by
/// doubleAverage.
std::vector<int8_t> referenceAverage(const onnc::Tensor& pX, int64_t OH, int64_t OW, int kh,
                                     int kw, int sh, int sw, int top, int left, bool pInclude,
                                     uint32_t pTarget) {
  const int64_t C = pX.dims[1], H = pX.dims[2], W = pX.dims[3];
  const int32_t zp = pX.zeroPoint[0];
  const int8_t* x = interp::elements<int8_t>(pX);
  std::vector<int8_t> y;
  for (int64_t c = 0; c < C; ++c)
    for (int64_t oy = 0; oy < OH; ++oy)
      for (int64_t ox = 0; ox < OW; ++ox) {
        const int64_t wy = oy * sh - top, wx = ox * sw - left;
        const int64_t y0 = std::max<int64_t>(wy, 0), y1 = std::min<int64_t>(wy + kh, H);
        const int64_t x0 = std::max<int64_t>(wx, 0), x1 = std::min<int64_t>(wx + kw, W);
        const int32_t rh = static_cast<int32_t>(y1 - y0), rw = static_cast<int32_t>(x1 - x0);
        if (rh <= 0 || rw <= 0) {
          y.push_back(static_cast<int8_t>(zp));
          continue;
        }
        const bool include = pInclude || (top == 0 && left == 0 && rh == kh && rw == kw);
        int64_t sum = 0;
        for (int64_t r = y0; r < y1; ++r)
          for (int64_t s = x0; s < x1; ++s)
            sum += x[(c * H + r) * W + s];
        if (include)
          sum += static_cast<int64_t>(kh * kw - rh * rw) * zp;
        y.push_back(static_cast<int8_t>(doubleAverage(sum, include, kh, kw, rh, rw, pTarget)));
      }
  return y;
}

/// The integer max pool as a window loop (a window of padding only: the
/// zero point).
std::vector<int8_t> referenceMax(const onnc::Tensor& pX, int64_t OH, int64_t OW, int kh, int kw,
                                 int sh, int sw, int top, int left) {
  const int64_t C = pX.dims[1], H = pX.dims[2], W = pX.dims[3];
  const int8_t* x = interp::elements<int8_t>(pX);
  std::vector<int8_t> y;
  for (int64_t c = 0; c < C; ++c)
    for (int64_t oy = 0; oy < OH; ++oy)
      for (int64_t ox = 0; ox < OW; ++ox) {
        const int64_t wy = oy * sh - top, wx = ox * sw - left;
        int best = pX.zeroPoint[0];
        bool any = false;
        for (int64_t r = std::max<int64_t>(wy, 0); r < std::min<int64_t>(wy + kh, H); ++r)
          for (int64_t s = std::max<int64_t>(wx, 0); s < std::min<int64_t>(wx + kw, W); ++s) {
            const int v = x[(c * H + r) * W + s];
            best = any ? std::max(best, v) : v;
            any = true;
          }
        y.push_back(static_cast<int8_t>(best));
      }
  return y;
}

} // namespace

TEST(Int8Kernels, AveragePoolsRoundAsTheReciprocalsInDoublesAndMaxPoolsTakeEachWindowsLargest) {
  struct Case {
    int H, W, kh, kw, sh, sw, top, left, bottom, right;
    bool include;
  };
  // 2 x 2 and 1 x 2 windows land on exact halves; unequal heights and
  // widths, odd widths, strides, leading and asymmetric pads, windows of
  // padding only, and a whole plane.
  const Case cases[] = {
      {7, 9, 2, 2, 1, 1, 0, 0, 0, 0, false}, {7, 9, 2, 2, 2, 2, 0, 0, 0, 0, true},
      {6, 11, 1, 2, 1, 2, 0, 0, 0, 0, false}, {9, 7, 3, 3, 1, 1, 1, 1, 1, 1, false},
      {9, 7, 3, 3, 1, 1, 1, 1, 1, 1, true},  {8, 13, 3, 5, 2, 1, 1, 2, 1, 2, false},
      {8, 13, 5, 3, 1, 2, 2, 0, 2, 1, true}, {5, 5, 4, 4, 1, 1, 3, 3, 3, 3, false},
      {14, 15, 3, 3, 2, 2, 1, 1, 1, 1, false}, {7, 7, 7, 7, 1, 1, 0, 0, 0, 0, false},
      {4, 33, 2, 1, 2, 1, 0, 0, 0, 0, false}, {5, 5, 2, 2, 1, 1, 2, 2, 2, 2, true},
      {8, 70, 3, 3, 1, 3, 1, 1, 1, 1, false}, {6, 67, 3, 3, 2, 2, 0, 0, 1, 1, false}};
  std::mt19937 rng(5);
  for (const Case& c : cases)
    for (uint32_t target : {0u, kV2, kT3})
      for (int32_t zp : {0, -5, 17}) {
        Tensors t;
        onnc::Tensor& x = t.codes({1, 3, c.H, c.W}, 0.1f, zp, rng);
        const int64_t OH = (c.H + c.top + c.bottom - c.kh) / c.sh + 1;
        const int64_t OW = (c.W + c.left + c.right - c.kw) / c.sw + 1;
        onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, 3, OH, OW}, 0.1f, zp);
        computePool<int8_t>(x, y, nullptr, {c.sh, c.sw}, {c.kh, c.kw},
                            {c.top, c.left, c.bottom, c.right}, 0, 1, c.include ? 1 : 0, target);
        EXPECT_EQ(codesOf(y), referenceAverage(x, OH, OW, c.kh, c.kw, c.sh, c.sw, c.top, c.left,
                                               c.include, target))
            << c.H << "x" << c.W << " kernel " << c.kh << "x" << c.kw << " strides " << c.sh
            << "," << c.sw << " pads " << c.top << "," << c.left << " include " << c.include
            << " target " << target << " zero point " << zp;
        if (target != 0)
          continue;
        computePool<int8_t>(x, y, nullptr, {c.sh, c.sw}, {c.kh, c.kw},
                            {c.top, c.left, c.bottom, c.right}, 0, 0, 0, target);
        EXPECT_EQ(codesOf(y), referenceMax(x, OH, OW, c.kh, c.kw, c.sh, c.sw, c.top, c.left))
            << "max pool " << c.H << "x" << c.W << " kernel " << c.kh << "x" << c.kw
            << " strides " << c.sh << "," << c.sw << " zero point " << zp;
      }
}

TEST(Int8Kernels, IntegerAveragesEqualTheReciprocalsInDoublesForEverySumBelowTheBound) {
  // Every sum of (-2^21, 2^21), negative ones and exact halves among them,
  // for whole and clipped windows, with and without the pads counted,
  // unequal heights and widths, counts of 1 (the largest factors) and
  // windows as large as the bound's sums need.
  struct Window {
    int kh, kw, rh, rw;
    bool include;
  };
  const Window windows[] = {{1, 1, 1, 1, true},   {2, 2, 2, 2, true},     {2, 2, 1, 2, false},
                            {1, 2, 1, 2, false},  {2, 1, 1, 1, true},     {3, 3, 2, 3, false},
                            {3, 5, 3, 5, true},   {5, 3, 2, 3, true},     {7, 7, 7, 7, true},
                            {7, 7, 5, 6, false},  {129, 129, 129, 129, true},
                            {129, 129, 100, 129, false}};
  for (uint32_t target : {0u, kV2, kT3})
    for (const Window& w : windows) {
      const interp::Reciprocals r(target == 0 ? w.kh * w.kw : std::max(w.kh, w.kw), target);
      for (int64_t sum = 1 - interp::kExactSum; sum < interp::kExactSum; ++sum) {
        const int64_t got = interp::exactAverage(sum, w.include, w.kh, w.kw, w.rh, w.rw, target, r);
        const int64_t want = doubleAverage(sum, w.include, w.kh, w.kw, w.rh, w.rw, target);
        if (got != want)
          FAIL() << "sum " << sum << " window " << w.kh << "x" << w.kw << " of " << w.rh << "x"
                 << w.rw << " include " << w.include << " target " << target << ": " << got
                 << " for " << want;
      }
    }
  // Pools whose window sums lie on both sides of the bound (129 x 129
  // windows of 126 and 127, clipped to 128 rows or columns by the pads):
  // the sums beyond it take the doubles.
  for (uint32_t target : {0u, 0x54524548u})
    for (bool include : {false, true}) {
      Tensors t;
      onnc::Tensor& x = t.make(onnc::Value::kInt8, {1, 4, 131, 131}, 0.1f, include ? 17 : 0);
      const int8_t fill[4] = {126, 127, -127, -128};
      for (int c = 0; c < 4; ++c)
        std::fill(interp::elements<int8_t>(x) + c * 131 * 131,
                  interp::elements<int8_t>(x) + (c + 1) * 131 * 131, fill[c]);
      onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, 4, 5, 5}, 0.1f, include ? 17 : 0);
      computePool<int8_t>(x, y, nullptr, {1, 1}, {129, 129}, {1, 1, 1, 1}, 0, 1, include, target);
      EXPECT_EQ(codesOf(y), referenceAverage(x, 5, 5, 129, 129, 1, 1, 1, 1, include, target))
          << "include " << include << " target " << target;
    }
}

TEST(Int8Kernels, IntegerAveragesTakeTheCoefficientsTheEmittersWrite) {
  // The board multiplies by what the pooling task holds: the interpreter's
  // coefficient of every count is its generation's emitter's, for both
  // integer precision codes, and the truncated 65536 / n.
  struct Target {
    const char* name;
    uint32_t type;
    bool stageBlock; ///< the pooling block of T3 and T4
  };
  const Target targets[] = {{"lite", 0u, false}, {"v2", kV2, false}, {"t3", kT3, true},
                            {"t3 device", 0x54524545u, true}, {"t4", kT4, true}};
  for (const Target& g : targets) {
    const interp::Reciprocals r(256, g.type);
    for (int32_t n = 1; n <= 256; ++n) {
      const int64_t emitted = g.stageBlock ? static_cast<int64_t>(stagePoolCoefficient(n))
                                           : poolAverageCoefficient(0, n);
      if (!g.stageBlock) {
        ASSERT_EQ(emitted, poolAverageCoefficient(1, n)) << g.name << " count " << n;
      }
      ASSERT_EQ(r.of[n], emitted) << g.name << " count " << n;
      ASSERT_EQ(static_cast<double>(r.of[n]), registerCoefficient(n, g.type == 0x54524545u ? kT3 : g.type))
          << g.name << " count " << n;
    }
    EXPECT_EQ(r.of[1], g.stageBlock ? 65536 : 0xFFFF) << g.name;
    EXPECT_EQ(r.of[6], 10922) << g.name;
  }
}

TEST(Int8Kernels, AnAverageOfSixRoundsByTheTruncatedCoefficient) {
  // Windows of six whose exact means are halves (1/2, 3/2 of both signs):
  // sum x 10922 (65536 / 6 truncated) lies below the half on every
  // generation, so each rounds toward zero; the rounded 10923 would round
  // them away from it.
  const int8_t rows[4][6] = {{1, 1, 1, 0, 0, 0}, {-1, -1, -1, 0, 0, 0}, {2, 2, 2, 2, 1, 0},
                             {-2, -2, -2, -2, -1, 0}};
  const std::vector<int8_t> want = {0, 0, 1, -1};
  for (uint32_t target : {0u, kV2, kT3, kT4}) {
    Tensors t;
    onnc::Tensor& x = t.make(onnc::Value::kInt8, {1, 4, 1, 6}, 0.1f, 0);
    std::memcpy(interp::elements<int8_t>(x), rows, sizeof(rows));
    onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, 4, 1, 1}, 0.1f, 0);
    computePool<int8_t>(x, y, nullptr, {1, 1}, {1, 6}, {0, 0, 0, 0}, 0, 1, 0, target);
    EXPECT_EQ(codesOf(y), want) << "target " << target;
    // The integer form of the average of the same sums.
    for (int row = 0; row < 4; ++row) {
      int64_t sum = 0;
      for (int8_t v : rows[row])
        sum += v;
      EXPECT_EQ(interp::exactAverage(sum, true, 1, 6, 1, 6, target, interp::Reciprocals(6, target)),
                want[static_cast<size_t>(row)])
          << "target " << target << " row " << row;
    }
  }
}

TEST(Int8Kernels, IntegerAddsAlignEachInputAndRequantiseTheSum) {
  // Every pair of int8 codes, repeated inputs, and int16 codes, at scale
  // ratios near 1 and far from it, zero points at the ends of the range
  // and an output scale small enough to saturate; against each element
  // computed by the three float-factor requantisations.
  struct Case {
    onnc::Value::Type kind;
    onnc::Tensor::Dimensions a, b, y;
    float sa, sb, so;
    int32_t za, zb, zo;
  };
  const Case cases[] = {
      {onnc::Value::kInt8, {1, 65536}, {1, 65536}, {1, 65536}, 0.02f, 0.03f, 0.05f, 0, 0, 0},
      {onnc::Value::kInt8, {1, 65536}, {1, 65536}, {1, 65536}, 0.5f, 1e-3f, 0.011f, -5, 17, 3},
      {onnc::Value::kInt8, {1, 65536}, {1, 65536}, {1, 65536}, 0.1f, 0.1f, 0.1f, 127, -128, -100},
      {onnc::Value::kInt8, {1, 65536}, {1, 65536}, {1, 65536}, 1e-4f, 0.7f, 1e-3f, 9, 0, -7},
      {onnc::Value::kInt8, {2, 3, 4, 5}, {3, 1, 1}, {2, 3, 4, 5}, 0.04f, 0.09f, 0.06f, 1, -2, 4},
      {onnc::Value::kInt8, {1}, {2, 7}, {2, 7}, 0.3f, 0.01f, 0.02f, 0, 5, 0},
      {onnc::Value::kInt16, {3, 1000}, {3, 1000}, {3, 1000}, 1e-3f, 3e-4f, 2e-3f, 0, 0, 0},
      {onnc::Value::kInt16, {3, 1000}, {1000}, {3, 1000}, 0.25f, 1e-5f, 0.2f, 0, 0, 0}};
  std::mt19937 rng(13);
  for (const Case& c : cases) {
    Tensors t;
    onnc::Tensor& a = t.make(c.kind, c.a, c.sa, c.za);
    onnc::Tensor& b = t.make(c.kind, c.b, c.sb, c.zb);
    onnc::Tensor& y = t.make(c.kind, c.y, c.so, c.zo);
    const int64_t na = interp::countOf(a), nb = interp::countOf(b), ny = interp::countOf(y);
    const bool pairs = na == 65536 && c.kind == onnc::Value::kInt8;
    std::uniform_int_distribution<int> code(c.kind == onnc::Value::kInt8 ? -128 : -32768,
                                            c.kind == onnc::Value::kInt8 ? 127 : 32767);
    auto fill = [&](onnc::Tensor& x, int64_t n, bool high) {
      for (int64_t i = 0; i < n; ++i) {
        const int v = pairs ? (high ? i / 256 : i % 256) - 128 : code(rng);
        if (c.kind == onnc::Value::kInt8)
          interp::elements<int8_t>(x)[i] = static_cast<int8_t>(v);
        else
          interp::elements<int16_t>(x)[i] = static_cast<int16_t>(v);
      }
    };
    fill(a, na, false);
    fill(b, nb, true);
    auto at = [&](const onnc::Tensor& x, int64_t i) -> int64_t {
      return c.kind == onnc::Value::kInt8 ? interp::elements<int8_t>(x)[i]
                                          : interp::elements<int16_t>(x)[i];
    };
    if (c.kind == onnc::Value::kInt8)
      runAdd<int8_t>(a, b, y);
    else
      runAdd<int16_t>(a, b, y);
    const float m = std::max(c.sa, c.sb);
    const float ka = static_cast<float>(double(c.sa) * (16384.0 / double(m)));
    const float kb = static_cast<float>(double(c.sb) * (16384.0 / double(m)));
    const float ko = static_cast<float>((std::ldexp(1.0, -14) * double(m)) / double(c.so));
    // Output index i of dims y reads a and b at their broadcast positions.
    auto source = [&](const onnc::Tensor::Dimensions& d, int64_t i) {
      int64_t index = 0, stride = 1;
      for (size_t k = 0; k < c.y.size(); ++k) {
        const size_t ky = c.y.size() - 1 - k;
        const int64_t pos = (i / [&] {
          int64_t s = 1;
          for (size_t j = ky + 1; j < c.y.size(); ++j)
            s *= c.y[j];
          return s;
        }()) % c.y[ky];
        if (k < d.size()) {
          const int64_t extent = d[d.size() - 1 - k];
          index += (extent == 1 ? 0 : pos) * stride;
          stride *= extent;
        }
      }
      return index;
    };
    for (int64_t i = 0; i < ny; ++i) {
      const int32_t va = npuMultiplyAdd(at(a, source(c.a, i)) - c.za, 0, ka);
      const int32_t vb = npuMultiplyAdd(at(b, source(c.b, i)) - c.zb, 0, kb);
      const int32_t sum = npuMultiplyAdd(static_cast<int64_t>(va) + vb, c.zo, ko);
      const int64_t want = c.kind == onnc::Value::kInt8 ? interp::saturate<int8_t>(sum)
                                                        : interp::saturate<int16_t>(sum);
      ASSERT_EQ(at(y, i), want) << "case of scales " << c.sa << ", " << c.sb << ", " << c.so
                                << " element " << i;
    }
  }
}

TEST(Int8Kernels, BatchNormPlanesMapEachCodeAsItsOwnRequantisation) {
  // Planes of more than 256 elements go through a table of the 256 codes;
  // 256 and fewer are requantised as rows.
  std::mt19937 rng(3);
  for (int64_t S : {257, 300, 1000, 256, 49})
    for (float factorScale : {1e-4f, 3e-3f, 0.4f}) {
      Tensors t;
      const int64_t C = 4;
      onnc::Tensor& x = t.codes({1, C, S}, 0.05f, 0, rng);
      onnc::Tensor& w = t.make(onnc::Value::kInt16, {C}, factorScale, 0);
      onnc::Tensor& b = t.make(onnc::Value::kInt32, {C}, 1.0f, 0);
      onnc::Tensor& unused = t.make(onnc::Value::kFloat, {C});
      onnc::Tensor& y = t.make(onnc::Value::kInt8, {1, C, S}, 0.07f, -3);
      const int16_t weights[C] = {-32768, 1, 12345, -517};
      const int32_t biases[C] = {0, -70000, 4242, 1 << 20};
      std::memcpy(interp::elements<int16_t>(w), weights, sizeof weights);
      std::memcpy(interp::elements<int32_t>(b), biases, sizeof biases);
      computeBatchNormalization<int8_t>(x, w, b, unused, unused, y, 1e-5);
      const float factor = (x.scale[0] * w.scale[0]) / y.scale[0];
      const NpuFactor m(factor);
      const std::vector<int8_t> got = codesOf(y), codes = codesOf(x);
      for (int64_t c = 0; c < C; ++c)
        for (int64_t s = 0; s < S; ++s) {
          const int32_t acc = biases[c] + static_cast<int32_t>(weights[c]) * codes[c * S + s];
          ASSERT_EQ(got[c * S + s], interp::saturate<int8_t>(npuMultiplyAdd(acc, -3, m)))
              << "plane " << S << " factor " << factor << " channel " << c << " element " << s;
        }
    }
}

namespace {

/// An int16 operand: its codes, scale and zero point.
struct Int16Operand {
  std::vector<int16_t> codes;
  float scale;
  int32_t zeroPoint;
};

/// A case of an int16 kernel that the NPU runs in an int16 layer, with
/// scales whose quotients are powers of two, so that every code expected is
/// exact: the extremes of the type and the saturation of the result.
struct Int16Case {
  const char* what;
  const char* kernel; // "Sub", "Max", "Min", "LeakyRelu", "ThresholdedRelu"
  Int16Operand a, b;  // b: the second operand of Sub, Max and Min
  float alpha;
  float outScale;
  int32_t outZeroPoint;
  std::vector<int16_t> want;
};

onnc::Tensor& int16Tensor(Tensors& pT, const Int16Operand& pOperand) {
  onnc::Tensor& t = pT.make(onnc::Value::kInt16, {1, static_cast<int64_t>(pOperand.codes.size())},
                            pOperand.scale, pOperand.zeroPoint);
  std::memcpy(interp::elements<int16_t>(t), pOperand.codes.data(), pOperand.codes.size() * 2);
  return t;
}

} // namespace

TEST(Int16Kernels, ResultsAtTheExtremesOfTheTypeAreSaturatedToIt) {
  const std::vector<Int16Case> cases = {
      {"a difference past the top", "Sub", {{32767, -32768, 1000, 0}, 1.0f, 0}, {{-32768, 32767, 1, 0}, 1.0f, 0},
       0.0f, 1.0f, 0, {32767, -32768, 999, 0}},
      {"the output's zero point", "Sub", {{0, 32767, -32768}, 1.0f, 0}, {{0, 0, 0}, 1.0f, 0}, 0.0f, 1.0f, 100,
       {100, 32767, -32668}},
      {"operands of two scales", "Sub", {{16000, 20000, -16384, -32768}, 2.0f, 0}, {{0, 0, 0, 32767}, 1.0f, 0},
       0.0f, 1.0f, 0, {32000, 32767, -32768, -32768}},
      {"operands of zero points at the extremes", "Sub", {{32767, -32768}, 1.0f, -32768},
       {{-32768, 32767}, 1.0f, 32767}, 0.0f, 2.0f, 0, {32767, 0}},
      {"the larger of two scales", "Max", {{32767, 100, -32768, -5}, 1.0f, 0}, {{16000, 20000, -32768, -3}, 2.0f, 0},
       0.0f, 2.0f, 0, {16384, 20000, -16384, -2}},
      {"past the top", "Max", {{100, 32767}, 1.0f, 0}, {{20000, 32767}, 2.0f, 0}, 0.0f, 1.0f, 0, {32767, 32767}},
      {"the output's zero point", "Max", {{-32768, 0}, 1.0f, 0}, {{-32768, -1}, 1.0f, 0}, 0.0f, 1.0f, -10,
       {-32768, -10}},
      {"past the bottom", "Min", {{-32768, 5}, 1.0f, 0}, {{-1, -32768}, 2.0f, 0}, 0.0f, 1.0f, 0, {-32768, -32768}},
      {"the smaller of two scales", "Min", {{-32768, 32767, 7}, 1.0f, 0}, {{-32768, 32767, 4}, 2.0f, 0}, 0.0f,
       2.0f, 0, {-32768, 16384, 4}},
      {"the output's zero point", "Min", {{32767, 0}, 1.0f, 0}, {{32767, 1}, 1.0f, 0}, 0.0f, 1.0f, 10, {32767, 10}},
      {"a slope of a quarter", "LeakyRelu", {{-32768, 32767, -4, 0, 4}, 1.0f, 0}, {}, 0.25f, 1.0f, 0,
       {-8192, 32767, -1, 0, 4}},
      {"an output of half the scale", "LeakyRelu", {{-32768, 32767, -2, 3}, 1.0f, 0}, {}, 0.25f, 0.5f, 0,
       {-16384, 32767, -1, 6}},
      {"zero points at the extremes", "LeakyRelu", {{32767, -32768, 0}, 1.0f, -32768}, {}, 0.5f, 2.0f, -32768,
       {0, -32768, -16384}},
      {"a slope the int16 stage takes in half precision (0.300048828125)", "LeakyRelu", {{-32768, 32767}, 1.0f, 0},
       {}, 0.3f, 1.0f, 0, {-9832, 32767}},
      {"a slope past one", "LeakyRelu", {{-20000, -16384, 100}, 1.0f, 0}, {}, 2.0f, 1.0f, 0, {-32768, -32768, 100}},
      {"values above the threshold", "ThresholdedRelu", {{-32768, 0, 129, 32767}, 1.0f / 256, 0}, {}, 0.5f,
       1.0f / 256, 0, {0, 0, 129, 32767}},
      {"an output of half the scale", "ThresholdedRelu", {{-32768, 200, 32767}, 1.0f / 256, 0}, {}, 0.5f,
       1.0f / 512, 7, {7, 407, 32767}},
      {"an input's zero point", "ThresholdedRelu", {{-32768, 32767, -32000}, 1.0f, -32768}, {}, 1000.0f, 1.0f,
       -32768, {-32768, 32767, -32768}},
      // Only values above alpha pass: a code exactly at it gives the zero.
      {"a code exactly at the threshold", "ThresholdedRelu", {{127, 128, 129}, 1.0f / 256, 0}, {}, 0.5f,
       1.0f / 256, 0, {0, 0, 129}},
      {"a code exactly at the threshold past a zero point", "ThresholdedRelu", {{227, 228, 229}, 1.0f / 256, 100},
       {}, 0.5f, 1.0f / 256, 100, {100, 100, 229}},
  };
  for (const Int16Case& c : cases) {
    Tensors t;
    onnc::Tensor& a = int16Tensor(t, c.a);
    onnc::Tensor& y = t.make(onnc::Value::kInt16, a.dims, c.outScale, c.outZeroPoint);
    const std::string kernel = c.kernel;
    if (kernel == "LeakyRelu") {
      computeLeakyRelu<int16_t>(a, y, c.alpha);
    } else if (kernel == "ThresholdedRelu") {
      computeThresholdedRelu<int16_t>(a, y, c.alpha);
    } else {
      onnc::Tensor& b = int16Tensor(t, c.b);
      if (kernel == "Sub")
        computeSub<int16_t>(a, b, y);
      else if (kernel == "Max")
        computeMax<int16_t>({&a, &b}, y);
      else
        computeMin<int16_t>({&a, &b}, y);
    }
    const int16_t* got = interp::elements<int16_t>(y);
    EXPECT_EQ(c.want, std::vector<int16_t>(got, got + c.want.size())) << c.kernel << ": " << c.what;
  }
}

// ThresholdedRelu gives x where x > alpha, else 0: an int8 code whose value
// is exactly alpha gives the output's zero, the next code above passes.
TEST(Int8Kernels, ThresholdedReluPassesOnlyValuesAboveAlpha) {
  struct Row {
    const char* what;
    float scale;
    int32_t zeroPoint;
    float alpha;
    std::vector<int8_t> codes, want;
  };
  const Row rows[] = {
      {"codes about alpha", 0.25f, 0, 2.0f, {7, 8, 9, -128, 127}, {0, 0, 9, 0, 127}},
      {"past a zero point", 0.25f, -3, 2.0f, {4, 5, 6, 127}, {-3, -3, 6, 127}},
      {"a negative alpha", 0.25f, 0, -0.5f, {-3, -2, -1, 0}, {0, 0, -1, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tensors t;
    onnc::Tensor& x = t.make(onnc::Value::kInt8, {1, static_cast<int64_t>(r.codes.size())}, r.scale, r.zeroPoint);
    std::memcpy(interp::elements<int8_t>(x), r.codes.data(), r.codes.size());
    onnc::Tensor& y = t.make(onnc::Value::kInt8, x.dims, r.scale, r.zeroPoint);
    computeThresholdedRelu<int8_t>(x, y, r.alpha);
    EXPECT_EQ(r.want, codesOf(y));
  }
}

TEST(Int8Kernels, APReluLeftToTheCpuTakesItsFloatSlopeOverThePositions) {
  // x at 0.1 (zero point 2), y at 0.05 (zero point -1); the slope of row 0
  // is 0.5, of row 1 0.25: each negative value times its row's slope,
  // rounded to y's grid (ties to even).
  Tensors t;
  onnc::Tensor& x = t.make(onnc::Value::kInt8, {1, 1, 2, 3}, 0.1f, 2);
  const int8_t codes[] = {0, 2, 12, -128, 5, 1};
  std::memcpy(interp::elements<int8_t>(x), codes, sizeof(codes));
  onnc::Tensor& slope = t.make(onnc::Value::kFloat, {1, 1, 2, 1});
  interp::elements<float>(slope)[0] = 0.5f;
  interp::elements<float>(slope)[1] = 0.25f;
  onnc::Tensor& y = t.make(onnc::Value::kInt8, x.dims, 0.05f, -1);
  computePRelu<int8_t>(x, slope, y);
  // -0.2 * 0.5, 0, 1.0; -13 * 0.25, 0.3, -0.1 * 0.25 (half a step: to 0).
  EXPECT_EQ((std::vector<int8_t>{-3, -1, 19, -66, 5, -1}), codesOf(y));

  onnc::Tensor& wide = t.make(onnc::Value::kInt32, {1, 1, 2, 1});
  qelv::testing::expectFatal([&] { computePRelu<int8_t>(x, wide, y); },
                             "an int8 input takes an int16 or float slope, not int32");
}
