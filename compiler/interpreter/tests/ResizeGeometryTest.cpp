//===- ResizeGeometryTest.cpp - Ratios, edge pads, tiles and phase kernels --===//
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/interpreter/ResizeGeometry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace qelv;

namespace {

// Checks the arithmetic that splits a resize into phases, each a small strided kernel that writes
// a regular subset of the outputs. Data runs through three calls in a fixed order:
// computeResizeRatio gives the reduced ratio, computeResizeEdgePads turns its denominators into
// pads, flags and a phase count, and computeResizePhaseParams fills one kernel and one set of
// geometry per phase. The arrays can only be sized once the phase count is known. Geometry arrays
// hold a pair per phase, height at 2 * p and width at 2 * p + 1. The tests free the kernel buffers
// themselves.
struct Ratio {
  int in, out;
  const char* mode;
  // Expected input step per output as num/den: 10 -> 4 moves 5/2 inputs for each output.
  int num, den;
};

TEST(ResizeGeometry, RatiosAreReducedOrFallBackBeyondTheLargestStride) {
  // align_corners compares the spans between end points, so 5 -> 9 gives 4/8 = 1/2. Where that
  // form is unusable the plain sizes come back unreduced: 1 -> 5 has a span of 0 and gives 1/5,
  // and 9 -> 2 would be 8/1, so it gives 9/2.
  const Ratio cases[] = {
      {4, 8, "half_pixel", 1, 2},     {10, 4, "half_pixel", 5, 2},
      {3, 7, "half_pixel", 3, 7},     {16, 2, "half_pixel", 16, 2}, // 8/1: above 7
      {5, 9, "align_corners", 1, 2},  {1, 5, "align_corners", 1, 5},
      {9, 2, "align_corners", 9, 2},  {6, 1, "asymmetric", 6, 1},
  };
  for (const Ratio& c : cases) {
    // Only the width varies; the height stays 4 -> 4, so its ratio must come out as 1/1 in both
    // modes of reckoning.
    int numW = 1, numH = 1, denW = 1, denH = 1;
    EXPECT_EQ(0, computeResizeRatio(c.in, 4, c.out, 4, c.mode, numW, numH, denW, denH));
    EXPECT_EQ(c.num, numW) << c.in << " -> " << c.out << " " << c.mode;
    EXPECT_EQ(c.den, denW) << c.in << " -> " << c.out << " " << c.mode;
    EXPECT_EQ(1, numH);
    EXPECT_EQ(1, denH);
  }
}

struct Pads {
  const char* coordinate;
  const char* mode;
  const char* nearest;
  // Whole upscaling factor of the width. It is passed as the width's denominator, and with a
  // height denominator of 1 it is also the expected phase count.
  int factor;
  int left, right;
};

TEST(ResizeGeometry, EdgePadsFollowTheModes) {
  // The pads follow from where the first and last outputs land. For 4 -> 8 with half_pixel they
  // fall at -0.25 and 3.25: floor reads inputs -1 and 3 (left pad), ceil reads 0 and 4 (right
  // pad), rounding reads 0 and 3 (none). With asymmetric the last output falls at 3.5, so linear
  // reads inputs 3 and 4 and needs a right pad. With align_corners the ends coincide with the
  // input's.
  const Pads cases[] = {
      {"half_pixel", "linear", "", 2, 1, 1},
      {"half_pixel", "linear", "", 3, 1, 1}, // 1.5 rounds down
      {"half_pixel", "linear", "", 4, 2, 2},
      {"half_pixel", "nearest", "floor", 2, 1, 0},
      {"half_pixel", "nearest", "ceil", 2, 0, 1},
      {"half_pixel", "nearest", "round_prefer_floor", 2, 0, 0},
      {"asymmetric", "nearest", "round_prefer_ceil", 2, 0, 1},
      {"asymmetric", "nearest", "floor", 2, 0, 0},
      {"asymmetric", "linear", "", 2, 0, 1},
      {"align_corners", "linear", "", 2, 0, 0},
  };
  for (const Pads& c : cases) {
    int left, right, top, bottom, phases = 0;
    // Filled with 7, a value no flag should have, so that a flag the call leaves unwritten shows
    // up in the comparison.
    std::vector<int64_t> flags(4, 7);
    computeResizeEdgePads(4, 4, 4 * c.factor, 4, c.coordinate, c.mode, c.nearest, c.factor, 1,
                          left, right, top, bottom, phases, flags);
    EXPECT_EQ(c.left, left) << c.coordinate << " " << c.mode << " " << c.nearest << " x" << c.factor;
    EXPECT_EQ(c.right, right) << c.coordinate << " " << c.mode << " " << c.nearest;
    // The height keeps its size: no pad there.
    EXPECT_EQ(0, top);
    EXPECT_EQ(0, bottom);
    EXPECT_EQ(c.factor, phases);
    // The flags run top, left, bottom, right and say only whether a pad exists: a left pad of 2
    // still gives 1.
    EXPECT_EQ((std::vector<int64_t>{0, left > 0, 0, right > 0}), flags);
  }
}

TEST(ResizeGeometry, PhaseTileRebasesAPhaseOntoItsTile) {
  // The extents are passed in empty and indexed afterwards, so the call has to size them; the tile
  // arrays already have their two entries.
  std::vector<int64_t> start{0, 0}, offset{1, 1}, strides{2, 2}, outStrides{3, 3}, kernel{2, 2},
      counts{9, 9}, tileStart(2), tileOffset(2), tileCounts(2), inExtents, outExtents;
  int r0, c0, r1, c1;
  computeResizePhaseTile(0, 0, 10, 10, 0, 0, 0, 0, start, offset, strides, outStrides, kernel,
                         tileStart, tileOffset, counts, tileCounts, inExtents, outExtents, r0, c0,
                         r1, c1);
  EXPECT_EQ(1, r0);
  EXPECT_EQ(17, r1);
  // Windows of 2 at stride 2 start at 0, 2, 4, 6 and 8 within the 11 input rows, so the tile holds
  // 5 of the phase's 9.
  EXPECT_EQ(5, tileCounts[0]);
  EXPECT_EQ(11, inExtents[0]);
  EXPECT_EQ(16, outExtents[0]);
  EXPECT_EQ(0, tileStart[0]);
}

TEST(ResizeGeometry, LinearHalfPixelPhasesOfATwofoldWidth) {
  onnc::Tensor x(onnc::Value::kFloat);
  const int n = 2;
  std::vector<onnc::Tensor> kernels(n);
  std::vector<int64_t> start(2 * n), offset(2 * n), strides(2 * n), outStrides(2 * n),
      counts(2 * n), inExtents(2 * n), outExtents(2 * n), unused1(4 * n), unused2(9);
  ASSERT_EQ(0, computeResizePhaseParams<float>(x, 3, 1, 4, 4, 8, 4, "half_pixel", "linear",
                                               "round_prefer_floor", 2, 1, 1, 1, 1, 1, 0, 0,
                                               kernels, start, offset, strides, outStrides,
                                               counts, inExtents, outExtents, unused1, unused2,
                                               {0, 1, 0, 1}));
  // Output 0 falls at 0.5 / 2 - 0.5 = -0.25, between inputs -1 and 0, which weighs them 0.25 and
  // 0.75. Output 1 falls at 0.25, between inputs 0 and 1, which mirrors the weights.
  const float expected[2][2] = {{0.25f, 0.75f}, {0.75f, 0.25f}};
  for (int p = 0; p < n; ++p) {
    // One row of two taps for each of the 3 channels, so taps[4] is the first tap of the last
    // channel.
    EXPECT_EQ((std::vector<int64_t>{3, 1, 1, 2}), kernels[p].dims);
    const float* taps = reinterpret_cast<const float*>(kernels[p].data->bytes());
    EXPECT_FLOAT_EQ(expected[p][0], taps[0]);
    EXPECT_FLOAT_EQ(expected[p][1], taps[1]);
    EXPECT_FLOAT_EQ(expected[p][0], taps[4]); // channel 2
    // Starts count from the padded edge: phase 0 begins at input -1, which is column 0 after the
    // left pad, and phase 1 at input 0, which is column 1.
    EXPECT_EQ(p, start[2 * p + 1]);
    EXPECT_EQ(p, offset[2 * p + 1]);
    // The two phases interleave: phase 0 writes columns 0, 2, 4, 6 and phase 1 writes 1, 3, 5, 7,
    // while both step one input at a time.
    EXPECT_EQ(2, outStrides[2 * p + 1]);
    EXPECT_EQ(1, strides[2 * p + 1]);
    EXPECT_EQ(4, counts[2 * p + 1]);
    std::free(kernels[p].data->data);
  }
}

TEST(ResizeGeometry, Int8TapsSumToTheReciprocalOfTheirScale) {
  // The width ratios reduce to 3/8, 1/4 and 3/20 beside a height ratio of 3/5, so the kernels
  // interpolate along both axes with differing sets of weights.
  for (int width : {8, 12, 20}) {
    onnc::Tensor x(onnc::Value::kInt8);
    int numW = 1, numH = 1, denW = 1, denH = 1;
    computeResizeRatio(3, 3, width, 5, "half_pixel", numW, numH, denW, denH);
    int left, right, top, bottom, n = 0;
    std::vector<int64_t> flags(4);
    computeResizeEdgePads(3, 3, width, 5, "half_pixel", "linear", "", denW, denH, left, right,
                          top, bottom, n, flags);
    std::vector<onnc::Tensor> kernels(n);
    std::vector<int64_t> v[9];
    for (auto& e : v)
      e.assign(2 * n, 0);
    ASSERT_EQ(0, computeResizePhaseParams<int8_t>(x, 2, 1, 3, 3, width, 5, "half_pixel", "linear",
                                                  "", denW, denH, numW, numH, left, right, top,
                                                  bottom, kernels, v[0], v[1], v[2], v[3], v[4],
                                                  v[5], v[6], v[7], v[8], flags));
    for (onnc::Tensor& k : kernels) {
      // Taps of one channel; the loop below sums the first channel only.
      const int taps = static_cast<int>(k.dims[2] * k.dims[3]);
      const int8_t* q = reinterpret_cast<const int8_t*>(k.data->bytes());
      int sum = 0;
      for (int t = 0; t < taps; ++t)
        sum += q[t] - k.zeroPoint[0];
      // Interpolation weights must add up to 1, so the scale has to undo the integer sum that
      // rounding left: taps summing to 100 need a scale of 1/100. Otherwise a constant input would
      // change its value.
      EXPECT_FLOAT_EQ(1.0f / sum, k.scale[0]);
      std::free(k.data->data);
    }
  }
}

// Every output of a Resize is written by the window of one phase, and every
// window lies in the edge-padded input: sizes up and down by whole and
// broken ratios, each coordinate and nearest mode. align_corners put the
// last output's coordinate a rounding beyond the last input on some sizes
// (16 -> 8, 30 -> 15): its two-tap window reached past the input, the phase
// counted no window there and the output's last column was left unwritten.
TEST(ResizeGeometry, EveryOutputHasAWindowInsideThePaddedInput) {
  struct Mode {
    const char* mode;
    const char* nearest;
  };
  const Mode modes[] = {{"linear", ""},         {"nearest", "round_prefer_floor"},
                        {"nearest", "round_prefer_ceil"}, {"nearest", "floor"},
                        {"nearest", "ceil"}};
  const char* coordinates[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"};
  // Shared by all the loops: after five failures the size loops stop at once for the remaining
  // modes too, which keeps the log short.
  int failures = 0;
  for (const Mode& m : modes)
    for (const char* coordinate : coordinates)
      for (int in = 1; in <= 34 && failures < 5; ++in)
        for (int out = 1; out <= 34 && failures < 5; ++out) {
          // The height keeps its size (one phase row) beside the width's.
          const int W = in, oW = out, H = 3, oH = 3;
          int numW = 1, numH = 1, denW = 1, denH = 1;
          computeResizeRatio(W, H, oW, oH, coordinate, numW, numH, denW, denH);
          int left, right, top, bottom, n = 0;
          std::vector<int64_t> flags(4);
          computeResizeEdgePads(W, H, oW, oH, coordinate, m.mode, m.nearest, denW, denH, left,
                                right, top, bottom, n, flags);
          onnc::Tensor x(onnc::Value::kFloat);
          std::vector<onnc::Tensor> kernels(n);
          std::vector<int64_t> v[9];
          for (auto& e : v)
            e.assign(2 * n, 0);
          const int status = computeResizePhaseParams<float>(
              x, 1, 1, W, H, oW, oH, coordinate, m.mode, m.nearest, denW, denH, numW, numH, left,
              right, top, bottom, kernels, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
              flags);
          int64_t written = 0;
          bool inside = true;
          for (int p = 0; p < n; ++p) {
            // v[4] holds the window counts, rows times columns per phase. Since a window writes
            // one output position, the total must equal oW * oH.
            written += v[4][2 * p] * v[4][2 * p + 1];
            // v[5] holds the input extents a phase reads. The limit is the input size plus one row
            // or column for each flag set on that axis.
            inside = inside && v[5][2 * p] <= H + flags[0] + flags[2] &&
                     v[5][2 * p + 1] <= W + flags[1] + flags[3];
            // A call that returns an error may leave some kernels without a buffer, so both
            // pointers are checked first.
            if (kernels[p].data && kernels[p].data->data)
              std::free(kernels[p].data->data);
          }
          if (status != 0 || written != static_cast<int64_t>(oW) * oH || !inside) {
            ADD_FAILURE() << m.mode << " " << m.nearest << " " << coordinate << " " << in
                          << " -> " << out << ": status " << status << ", " << written << " of "
                          << oW * oH << " outputs written"
                          << (inside ? "" : ", a window outside the input");
            ++failures;
          }
        }
}

} // namespace

// A phase whose windows reach fewer of its class's outputs than there are,
// along either axis alone, is refused (an output no window reaches would
// keep what its memory held); the same phases with the edge pad they need
// are taken.
TEST(ResizeGeometry, PhasesThatReachTooFewOutputsOfEitherAxisAreRefused) {
  struct Case {
    bool wide;   // twofold along the width, else the height
    bool padded; // the end pad the last phase reads
    int result;
  };
  // Without the end pad the padded axis has 4 + 1 = 5 positions. The second phase starts at 1 with
  // two taps, so only starts 1, 2 and 3 fit: three windows for four outputs, and output 7, which
  // reads inputs 3 and 4, has none. The first phase still fits with starts 0 to 3.
  const Case cases[] = {{true, true, 0}, {true, false, -1}, {false, true, 0}, {false, false, -1}};
  for (const Case& c : cases) {
    onnc::Tensor x(onnc::Value::kFloat);
    const int n = 2;
    std::vector<onnc::Tensor> kernels(n);
    std::vector<int64_t> start(2 * n), offset(2 * n), strides(2 * n), outStrides(2 * n),
        counts(2 * n), inExtents(2 * n), outExtents(2 * n), unused1(4 * n), unused2(9);
    // Goes in both as the pad size and as its flag, which have to agree.
    const int end = c.padded ? 1 : 0;
    const int got =
        c.wide ? computeResizePhaseParams<float>(
                     x, 3, 1, 4, 4, 8, 4, "half_pixel", "linear", "round_prefer_floor", 2, 1, 1, 1,
                     1, end, 0, 0, kernels, start, offset, strides, outStrides, counts, inExtents,
                     outExtents, unused1, unused2, {0, 1, 0, end})
               : computeResizePhaseParams<float>(
                     x, 3, 1, 4, 4, 4, 8, "half_pixel", "linear", "round_prefer_floor", 1, 2, 1, 1,
                     0, 0, 1, end, kernels, start, offset, strides, outStrides, counts, inExtents,
                     outExtents, unused1, unused2, {1, 0, end, 0});
    EXPECT_EQ(c.result, got) << (c.wide ? "width" : "height") << (c.padded ? ", padded" : "");
    // Runs for refused cases as well, since kernels may have been allocated before the refusal.
    for (onnc::Tensor& k : kernels)
      if (k.data && k.data->data)
        std::free(k.data->data);
  }
}
