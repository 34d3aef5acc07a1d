//===- SoftmaxRowsTest.cpp - The soft-max's forms give the plain bits ------===//
//
// softmaxExp and softmaxFloatRows under each form the processor has against
// the scalar form, bit for bit, and the plain form against its definition
// (std::exp in single precision). The exponential is checked on every float
// of [-128, 0] by the disabled test below (about a minute):
//
//     qelvc_interpreter_tests --gtest_also_run_disabled_tests \
//         --gtest_filter='SoftmaxRows.DISABLED_*'
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/SoftmaxRows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace qelv;

namespace {

/// Restores the form in force when it goes.
struct FormScope {
  // Read as the scope is constructed, so a test declares its FormScope ahead of its first
  // setSimdForm. The destructor then also covers the early returns that ASSERT_TRUE and GTEST_SKIP
  // make.
  interp::SimdForm before = interp::simdForm();
  ~FormScope() { interp::setSimdForm(before); }
};

// Compared as integers, a NaN equals itself when its payload agrees, and 0.0 differs from -0.0;
// comparing the floats would give the opposite on both counts.
std::vector<uint32_t> bitsOf(const std::vector<float>& pV) {
  std::vector<uint32_t> b(pV.size());
  std::memcpy(b.data(), pV.data(), pV.size() * 4);
  return b;
}

// Hand-picked edges first, then 200,000 random values. The edges sit either side of where a float
// exponential changes kind: exp(-87.33) is still normal and exp(-87.34) is denormal, while
// exp(-103.9) rounds to the least denormal and exp(-103.98) to zero.
std::vector<float> exponentInputs() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x = {0.0f,    -0.0f,    -1e-45f,  -1e-38f, -1e-7f,    -0.5f,
                          -1.0f,   -87.0f,   -87.33f,  -87.34f, -100.0f,   -103.9f,
                          -103.98f, -104.0f, -109.99f, -110.0f, -110.01f, -200.0f,
                          -inf,    inf,      std::numeric_limits<float>::quiet_NaN(),
                          1.0f,    88.0f,    89.0f};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> spread(-110.0f, 0.0f);
  std::normal_distribution<float> near(0.0f, 12.0f);
  // Odd steps spread evenly over the range down to -110; even steps crowd towards zero, as the
  // negated magnitude of a normal value. Neither gives a positive input, so those come from the
  // list above.
  for (int i = 0; i < 200000; ++i)
    x.push_back(i % 2 ? spread(rng) : -std::fabs(near(rng)));
  return x;
}

/// Rows of 1 to 37 values and one of 1,500 with infinities, NaNs, signed
/// zeros and values far below the maximum among them.
std::vector<std::vector<float>> rowsCases() {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 6.0f);
  std::vector<std::vector<float>> rows;
  for (int64_t n : {1, 3, 8, 9, 17, 37, 1500}) {
    // Six rows of n values lie end to end, so the tests get n back as size / 6 and row j starts at
    // j * n. Row 5 keeps its random values.
    std::vector<float> r(static_cast<size_t>(n * 6));
    for (float& v : r)
      v = normal(rng);
    r[0] = -std::numeric_limits<float>::infinity();
    // Rows of one value have no second element: with n = 1, r[n + 1] would land in row 2. Such a
    // case gets just the infinity above.
    if (n > 2) {
      r[n + 1] = std::numeric_limits<float>::quiet_NaN();          // row 1
      r[2 * n] = std::numeric_limits<float>::infinity();           // row 2
      for (int64_t k = 0; k < n; ++k)
        r[3 * n + k] = k % 2 ? -0.0f : 0.0f;                       // row 3
      // Odd places alternate between 95 and 105 below the row's first value, which the loop leaves
      // alone by starting at 1. Against that value, exp(-95) is denormal and exp(-105) rounds to
      // zero, so both outcomes meet in one row.
      for (int64_t k = 1; k < n; k += 2)
        r[4 * n + k] = r[4 * n] - (k % 4 == 1 ? 95.0f : 105.0f);   // row 4
    }
    rows.push_back(r);
  }
  return rows;
}

} // namespace

// Works in two steps: the scalar exponential is held to std::exp, then its results and the scalar
// rows become the reference for each vector form.
TEST(SoftmaxRows, EachFormGivesTheScalarBits) {
  FormScope scope;
  const std::vector<float> x = exponentInputs();
  std::vector<float> plain(x.size()), e(x.size());
  interp::setSimdForm(interp::kSimdScalar);
  interp::softmaxExp(x.data(), 0.0f, plain.data(), static_cast<int64_t>(x.size()));
  for (size_t i = 0; i < x.size(); ++i) {
    const float want = std::exp(x[i] - 0.0f);
    // An ASSERT, since a wrong reference would make the comparisons below meaningless.
    ASSERT_TRUE(std::memcmp(&want, &plain[i], 4) == 0) << x[i];
  }
  const auto rows = rowsCases();
  std::vector<std::vector<float>> plainRows;
  for (const auto& r : rows) {
    const int64_t n = static_cast<int64_t>(r.size() / 6);
    std::vector<float> y(r.size());
    // The scalar form is still in force here; these rows must be computed before the loop below
    // changes it.
    interp::softmaxFloatRows(r.data(), y.data(), 6, n);
    plainRows.push_back(y);
  }
  for (interp::SimdForm form : {interp::kSimdAvx2, interp::kSimdAvx512}) {
    if (interp::cpuSimdForm() < form)
      continue;
    interp::setSimdForm(form);
    interp::softmaxExp(x.data(), 0.0f, e.data(), static_cast<int64_t>(x.size()));
    EXPECT_EQ(bitsOf(e), bitsOf(plain)) << interp::simdFormName(form);
    for (size_t j = 0; j < rows.size(); ++j) {
      const int64_t n = static_cast<int64_t>(rows[j].size() / 6);
      std::vector<float> y(rows[j].size());
      interp::softmaxFloatRows(rows[j].data(), y.data(), 6, n);
      EXPECT_EQ(bitsOf(y), bitsOf(plainRows[j])) << interp::simdFormName(form) << " rows of " << n;
      // in place, as a planned buffer may be
      std::vector<float> z = rows[j];
      // Input and output are the same buffer, so a form that reads a value again after storing
      // over it would differ from the reference, which was computed into a separate one.
      interp::softmaxFloatRows(z.data(), z.data(), 6, n);
      EXPECT_EQ(bitsOf(z), bitsOf(plainRows[j])) << "in place, rows of " << n;
    }
  }
}

TEST(SoftmaxRows, DISABLED_EveryInputOfTheExponential) {
  FormScope scope;
  if (interp::cpuSimdForm() < interp::kSimdAvx2)
    GTEST_SKIP() << "no vector form";
  // The AVX2 form is the one checked, even on a processor that has AVX-512.
  interp::setSimdForm(interp::kSimdAvx2);
  const uint32_t step = 1u << 22;
  std::vector<float> x(step), e(step);
  int64_t differ = 0;
  // Walks bit patterns rather than values: 0x80000000 is -0.0 and 0xC3000000 is -128.0, the latter
  // being the exclusive end. The span is exactly 268 blocks of 2^22 patterns, so the last block
  // does not run past it.
  for (uint64_t start = 0x80000000u; start < 0xC3000000u; start += step) {
    for (uint32_t i = 0; i < step; ++i) {
      const uint32_t u = static_cast<uint32_t>(start + i);
      std::memcpy(&x[i], &u, 4);
    }
    interp::softmaxExp(x.data(), 0.0f, e.data(), step);
    for (uint32_t i = 0; i < step; ++i) {
      const float want = std::exp(x[i]);
      // The count rises on each mismatch, but just the first nine are printed; the total is
      // checked after the loop.
      if (std::memcmp(&want, &e[i], 4) != 0 && ++differ < 10)
        ADD_FAILURE() << x[i] << ": " << e[i] << " where std::exp gives " << want;
    }
  }
  EXPECT_EQ(differ, 0);
}

TEST(SoftmaxRows, ShiftedAndDegenerateRowsGiveTheScalarBits) {
  FormScope scope;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> x = exponentInputs();
  // A maximum that is not the row's: x - m above 0 and across the edges
  // of the vector form's range.
  const float maxima[] = {-60.0f, 30.0f, 1e-40f, -1e30f, 1e30f};
  // Rows of one repeated value, at lengths on and just past multiples of 8 as well as 1. The
  // infinite rows matter because infinity less itself is NaN.
  std::vector<std::vector<float>> rows = {
      std::vector<float>(9, -inf), std::vector<float>(8, inf), {std::nanf("")}, {-0.0f},
      std::vector<float>(17, 3.0f), std::vector<float>(16, -1e-45f)};
  // Holds the five results for the maxima, then the six for the rows. The loops over the vector
  // forms must keep this order, as j steps through it: plain[5] is the first row's.
  std::vector<std::vector<uint32_t>> plain;
  interp::setSimdForm(interp::kSimdScalar);
  // With m = -1e30 a finite input becomes about 1e30, whose exponential overflows to infinity;
  // with m = 1e30 it becomes about -1e30, which gives zero.
  for (float m : maxima) {
    std::vector<float> e(x.size());
    interp::softmaxExp(x.data(), m, e.data(), static_cast<int64_t>(x.size()));
    plain.push_back(bitsOf(e));
  }
  for (const auto& r : rows) {
    std::vector<float> y(r.size());
    interp::softmaxFloatRows(r.data(), y.data(), 1, static_cast<int64_t>(r.size()));
    plain.push_back(bitsOf(y));
  }
  for (interp::SimdForm form : {interp::kSimdAvx2, interp::kSimdAvx512}) {
    if (interp::cpuSimdForm() < form)
      continue;
    interp::setSimdForm(form);
    // Starts again for each form, since every form is compared with the same scalar results.
    size_t j = 0;
    for (float m : maxima) {
      std::vector<float> e(x.size());
      interp::softmaxExp(x.data(), m, e.data(), static_cast<int64_t>(x.size()));
      EXPECT_EQ(bitsOf(e), plain[j++]) << interp::simdFormName(form) << " less " << m;
    }
    for (const auto& r : rows) {
      std::vector<float> y(r.size());
      interp::softmaxFloatRows(r.data(), y.data(), 1, static_cast<int64_t>(r.size()));
      EXPECT_EQ(bitsOf(y), plain[j++]) << interp::simdFormName(form) << " row of " << r.size();
    }
    // no rows, and rows of no values, write nothing
    std::vector<float> none(4, 7.0f);
    interp::softmaxFloatRows(none.data(), none.data(), 0, 4);
    interp::softmaxFloatRows(none.data(), none.data(), 3, 0);
    interp::softmaxExp(none.data(), 0.0f, none.data(), 0);
    // The 7.0 is a marker: a soft-max over four equal values would have left 0.25 in each place.
    EXPECT_EQ(none, std::vector<float>(4, 7.0f));
  }
}

// Rows whose dims a count cannot hold, or of a negative dim, are refused
// before an element is read (the tensors have no memory): 32-bit products
// had wrapped them to no rows, or to a few.
TEST(SoftmaxRows, DimsPastACountOrBelowZeroAreRefused) {
  using Kernel = std::function<void(const onnc::Tensor&, onnc::Tensor&, int64_t)>;
  // The instantiations share one signature, which lets a single table drive them all.
  const Kernel softmax = computeSoftmax<float, float>, halves = computeSoftmax<float16, float16>,
               log = computeLogSoftmax<float, float>, single = computeCxSoftmax13<float, float>;
  // The large products in the table are 2^80, 2^64, 2^64 and 2^70. Each is past the int64_t range
  // and would wrap to exactly 0 in 64 bits, so a plain multiplication would look like an empty
  // tensor.
  const int64_t big = int64_t(1) << 40;
  struct Case {
    const char* kernel;
    Kernel run;
    onnc::Value::Type kind;
    onnc::Tensor::Dimensions dims;
    int64_t axis;
    // A part of the expected message, found by substring, so the rest of the wording may change.
    const char* refusal;
  } cases[] = {
      {"Softmax", softmax, onnc::Value::kFloat, {big, big}, 1, "Softmax: the input's dims hold more elements"},
      {"Softmax", softmax, onnc::Value::kFloat, {int64_t(1) << 32, int64_t(1) << 32}, 2,
       "Softmax: the input's dims hold more elements"},
      {"Softmax", softmax, onnc::Value::kFloat, {4, -1}, 1, "Softmax: dim 1 of the input is -1, below 0"},
      {"float16 Softmax", halves, onnc::Value::kFloat16, {-2, 3}, 1, "Softmax: dim 0 of the input is -2"},
      {"LogSoftmax", log, onnc::Value::kFloat, {int64_t(1) << 33, int64_t(1) << 31}, 1,
       "LogSoftmax: the input's dims hold more elements"},
      {"cxSoftmax13", single, onnc::Value::kFloat, {big, int64_t(1) << 30}, 0,
       "cxSoftmax13: the input's dims hold more elements"},
      {"cxSoftmax13", single, onnc::Value::kFloat, {3, -4, 2}, 2, "cxSoftmax13: dim 1 of the input is -4"},
  };
  for (const Case& c : cases) {
    onnc::Tensor x(c.kind), y(c.kind);
    // Sets the dims alone and allocates nothing, so the refusal has to come from the dims.
    x.dims = y.dims = c.dims;
    std::string refusal;
    try {
      c.run(x, y, c.axis);
    } catch (const onnc::FatalError& e) {
      refusal = e.message();
    }
    // If nothing was thrown, refusal is still empty, the search fails and the message reads
    // "taken".
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.kernel << " of " << c.dims[0] << " x " << c.dims[1]
                                                          << ": " << (refusal.empty() ? "taken" : refusal);
  }
}
