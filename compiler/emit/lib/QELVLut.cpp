//===- QELVLut.cpp - Activation look-up tables ----------------------------===//
#include <qelv/emit/QELVLut.h>

#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/emit/FixedPoint.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qelv {

namespace {

float fromBits(uint32_t pBits) {
  float f;
  std::memcpy(&f, &pBits, sizeof(f));
  return f;
}

/// Rounds to nearest, ties to even, then to int32.
int32_t rint32(float pValue) { return static_cast<int32_t>(std::nearbyintf(pValue)); }

const float kOneSixth = 0.16666667f;

/// A table entry: rounded as rint32, saturated to 32 bits (an entry beyond
/// the data word keeps the table off the NPU either way; an Elu of a huge
/// alpha would not convert to int32 at all).
int64_t entryOf(float pValue) {
  if (std::isnan(pValue))
    return 0;
  if (pValue >= 2147483647.0f)
    return INT32_MAX;
  if (pValue <= -2147483648.0f)
    return INT32_MIN;
  return rint32(pValue);
}

} // namespace

std::string lutKey(const std::string& pName, const std::vector<float>& pParams) {
  std::string key = pName;
  for (float p : pParams) {
    uint32_t bits;
    std::memcpy(&bits, &p, sizeof(bits));
    char text[16];
    std::snprintf(text, sizeof(text), "%c%08X", key.size() == pName.size() ? '[' : ',', bits);
    key += text;
  }
  if (!pParams.empty())
    key += "]";
  return key;
}

QELVLut::QELVLut(const std::string& pName, bool pSaturating) : saturating(pSaturating), name(pName) {}

float QELVLut::evaluate(float) const { return 0.0f; }
float QELVLut::evaluateWithParams(std::vector<float>, float) const { return 0.0f; }
float QELVLut::slopeAbove(float) const { return 0.0f; }
float QELVLut::slopeBelow(float) const { return 0.0f; }

template <typename F>
void QELVLut::fill(F pFunction) {
  inputScale = static_cast<float>(inputSpan) / (rangeMax - rangeMin);
  midpoint = (rangeMax + rangeMin) * 0.5f;
  upperStep = (rangeMax - upperStart) / static_cast<float>(halfTableSize - 1);
  lowerStep = (lowerEnd - rangeMin) / static_cast<float>(halfTableSize - 1);
  upperStartIndex = rint32((upperStart - midpoint) * inputScale);
  maxIndex = rint32((rangeMax - midpoint) * inputScale);
  minIndex = rint32((rangeMin - midpoint) * inputScale);
  lowerEndIndex = rint32((lowerEnd - midpoint) * inputScale);
  upperOrigin = upperStartIndex;
  lowerOrigin = minIndex;
  upperDensity = 512.0f / static_cast<float>(maxIndex - upperStartIndex);
  lowerDensity = 512.0f / static_cast<float>(lowerEndIndex - minIndex);
  rightSlopeFixed = (rightSlope * outputScale) * (rangeMax - rangeMin);
  leftSlopeFixed = (rangeMax - rangeMin) * (outputScale * leftSlope);

  // Entries are not clamped: an Elu of alpha above 1 goes below -32767 at
  // the lower end (alpha (e^-10 - 1) x 32767), and clamping them would cut
  // its negative side off at -1.
  const float gain = static_cast<float>(outputFullScale) * outputScale;
  for (int i = 0; i < halfTableSize; ++i) {
    const float x = static_cast<float>(i) * lowerStep + rangeMin;
    const int64_t v = entryOf(pFunction(x) * gain);
    lowerTable.push_back(v);
    table.push_back(v);
    if (i > 0) {
      lowerDeltas.push_back(lowerTable[i] - lowerTable[i - 1]);
      tableDeltas.push_back(table[i] - table[i - 1]);
    }
  }
  for (int j = 0; j < halfTableSize; ++j) {
    const float x = static_cast<float>(j) * upperStep + upperStart;
    const int64_t v = entryOf(pFunction(x) * gain);
    upperTable.push_back(v);
    if (j > 0) {
      table.push_back(v);
      upperDeltas.push_back(upperTable[j] - upperTable[j - 1]);
      tableDeltas.push_back(table[table.size() - 1] - table[table.size() - 2]);
    }
  }
}

void QELVLut::computeTableParams() {
  fill([this](float x) { return evaluate(x); });
}

void QELVLut::generateTable(const std::vector<float>& pParams) {
  fill([this, &pParams](float x) { return evaluateWithParams(pParams, x); });
}

int64_t QELVLut::computeFixedScale(int32_t pZeroPoint, float pScale) {
  floatToFixed16(inputMultiplier, inputShift, pScale * inputScale);
  const float q = midpoint / pScale;
  inputOffset = static_cast<int64_t>(std::nearbyint(
      static_cast<double>(inputMultiplier) * (static_cast<double>(q) + static_cast<double>(pZeroPoint))));
  return inputOffset;
}

int64_t QELVLut::fitFixedScale(int32_t pZeroPoint, float pScale) {
  computeFixedScale(pZeroPoint, pScale);
  const double value = static_cast<double>(pScale * inputScale);
  const double q = static_cast<double>(midpoint / pScale) + static_cast<double>(pZeroPoint);
  const int32_t shift = inputShift;
  for (int32_t k = 1; (inputOffset > INT32_MAX || -inputOffset > INT32_MAX) && shift - k >= 0; ++k) {
    inputShift = shift - k;
    inputMultiplier = static_cast<int16_t>(std::nearbyint(std::ldexp(value, inputShift)));
    inputOffset = static_cast<int64_t>(std::nearbyint(static_cast<double>(inputMultiplier) * q));
  }
  return inputOffset;
}

float QELVLut::float16Offset(float pHalfScale) const {
  if (std::isnan(anchor))
    return -midpoint * pHalfScale;
  return static_cast<float>(rint32((anchor - midpoint) * inputScale)) - anchor * pHalfScale;
}

void QELVLut::setUp(float pMin, float pMax, float pSplit, float pOutputScale) {
  rangeMin = pMin;
  rangeMax = pMax;
  lowerEnd = pSplit;
  upperStart = pSplit;
  outputScale = pOutputScale;
  if (!saturating) {
    rightSlope = slopeAbove(rangeMax);
    leftSlope = slopeBelow(rangeMin);
  }
  computeTableParams();
}

//===----------------------------------------------------------------------===//
// The functions
//===----------------------------------------------------------------------===//

// A saturating table gives its end values to every input beyond its range,
// so its ends lie within half an entry (1/65534) of the function's
// asymptote: sigmoid(-R) < 1/65534 needs R > 11.09. The range is 16384 /
// 1472 = 11.130435 (table[0] 0, table[1024] 32767), whose input scale 1472
// float16 holds exactly, so that a float16 input's mapping is exact.
SigmoidLut::SigmoidLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  setUp(fromBits(0xc1321643u), fromBits(0x41321643u), 0.0f, 1.0f);
}
float SigmoidLut::evaluate(float x) const {
  const float e = std::exp(-x);
  return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}
float SigmoidLut::slopeAbove(float) const { return 0.0f; }
float SigmoidLut::slopeBelow(float) const { return 0.0f; }

// A float16 input's mapping is exact at 0, where every softmax row has its
// largest exponential (at the midpoint -5, float16's index scale 3276 of
// 3276.8 put e^0 four index units low, 0.9988).
ExpNegLut::ExpNegLut() : QELVLut("expNeg", true) {
  anchor = 0.0f;
  setUp(-10.0f, 0.0f, -5.0f, 1.0f);
}
float ExpNegLut::evaluate(float x) const { return std::exp(x); }

// 1 - tanh(R) < 1/65534 needs R > 5.90: 16384 / 2752 = 5.9534883 (input
// scale 2752, a float16 number; table[0] -32767, table[1024] 32767).
TanhLut::TanhLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  setUp(fromBits(0xc0be82fau), fromBits(0x40be82fau), 0.0f, 1.0f);
}
float TanhLut::evaluate(float x) const { return std::tanh(x); }
float TanhLut::slopeAbove(float) const { return 0.0f; }
float TanhLut::slopeBelow(float) const { return 0.0f; }

// The tables that go on beyond their range by their slopes end where the
// function is within half an entry of its asymptote (0 below; x, slope 1,
// above), an entry being f(rangeMax) / 32767, and their input scales are
// float16 numbers, so that a float16 input's index and the slopes' run
// beyond the range are exact.
//
// ln(1 + e^-R) < R / 65534 needs R > 8.9: 16384 / 1808 = 9.061947.
SoftplusLut::SoftplusLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  setUp(fromBits(0xc110fdbcu), fromBits(0x4110fdbcu), 0.0f, 1.0f / evaluate(fromBits(0x4110fdbcu)));
}
float SoftplusLut::evaluate(float x) const { return std::log(std::exp(x) + 1.0f); }
float SoftplusLut::slopeAbove(float x) const {
  const float e = std::exp(x);
  return e / (1.0f + e);
}
float SoftplusLut::slopeBelow(float) const { return 0.0f; }

HardSwishLut::HardSwishLut(const std::string& pName, bool pSaturating)
    : QELVLut(pName, pSaturating) {
  // Exact beyond -3 and 3 at any range: -4 .. 4, input scale 4096.
  setUp(-4.0f, 4.0f, 0.0f, 1.0f / evaluate(4.0f));
}
float HardSwishLut::evaluate(float x) const {
  if (x >= 3.0f)
    return x * kOneSixth * 6.0f;
  if (x > -3.0f)
    return x * kOneSixth * (x + 3.0f);
  return 0.0f;
}
float HardSwishLut::slopeAbove(float) const { return 1.0f; }
float HardSwishLut::slopeBelow(float) const { return 0.0f; }

MishLut::MishLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  // Below, R e^-R; above, 2R e^-2R: -14.24 .. 6.24 about -4 (input scale 1600).
  setUp(fromBits(0xc163d70au), fromBits(0x40c7ae14u), -4.0f, 1.0f / evaluate(fromBits(0x40c7ae14u)));
}
float MishLut::evaluate(float x) const { return x * std::tanh(std::log(std::exp(x) + 1.0f)); }
float MishLut::slopeAbove(float) const { return 1.0f; }
float MishLut::slopeBelow(float) const { return 0.0f; }

SwishLut::SwishLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  // R e^-R < R / 65534 as sigmoid's: -11.130435 .. 11.130435 (input scale 1472).
  setUp(fromBits(0xc1321643u), fromBits(0x41321643u), 0.0f, 1.0f / evaluate(fromBits(0x41321643u)));
}
float SwishLut::evaluate(float x) const {
  const float e = std::exp(-x);
  return static_cast<float>(static_cast<double>(x) / (1.0 + static_cast<double>(e)));
}
float SwishLut::slopeAbove(float) const { return 1.0f; }
float SwishLut::slopeBelow(float) const { return 0.0f; }

GeluLut::GeluLut(const std::string& pName, bool pSaturating) : QELVLut(pName, pSaturating) {
  // GELU keeps its table of -3 .. 3 (-0.004, not 0, below it). A table to
  // +-4.21, whose end lies within half an entry of 0, changes the int8 codes
  // of a language model's feed-forward layers: distilgpt2's int8 logits came
  // closer to float32 (centred cosine 0.5529 -> 0.5575) while its next token
  // agreed with float32 in 0 of 6 windows, where this table gives 1.
  setUp(-3.0f, 3.0f, 0.0f, 1.0f / evaluate(3.0f));
}
float GeluLut::evaluate(float x) const {
  const double d = x;
  return static_cast<float>(0.5 * d * (1.0 + std::erf(d * 0.7071067811865475)));
}
float GeluLut::slopeAbove(float) const { return 1.0f; }
float GeluLut::slopeBelow(float) const { return 0.0f; }

bool QELVLut::fitsHalfScale() const {
  return std::isfinite(halfBitsToFloat(floatToHalfBits(inputScale)));
}

bool QELVLut::fitsDataWord() const {
  for (int64_t v : table)
    if (v < -32768 || v > 32767)
      return false;
  return true;
}

EluLut::EluLut(const std::vector<float>& pParams, const std::string& pName, bool pSaturating)
    : QELVLut(pName, pSaturating) {
  (void)pParams.at(0);
  // alpha e^-R within an entry of alpha below: -32 / 3 .. 0 (input scale
  // 3072, a float16 number, so that the slope above 0 runs exactly).
  rangeMin = fromBits(0xc12aaaabu);
  rangeMax = 0.0f;
  lowerEnd = upperStart = rangeMin * 0.5f;
  anchor = 0.0f;
  outputScale = 1.0f;
  if (!saturating) {
    rightSlope = 1.0f;
    leftSlope = 0.0f;
  }
  generateTable(pParams);
}
float EluLut::evaluateWithParams(std::vector<float> pParams, float x) const {
  // x, and alpha (e^x - 1) below 0: of either sign, as ONNX's Elu.
  const float alpha = pParams.at(0);
  return x >= 0.0f ? x : alpha * (std::exp(x) - 1.0f);
}
float EluLut::slopeAbove(float) const { return 1.0f; }
float EluLut::slopeBelow(float) const { return 0.0f; }

void checkHardSigmoidLayer(const std::vector<float>& pParams, const std::string& pLayer) {
  const float alpha = pParams.at(0);
  const float beta = pParams.at(1);
  const float high = (1.0f - beta) / alpha;
  const float low = -beta / alpha;
  if (!(high > low) || !std::isfinite(high) || !std::isfinite(low))
    fatal(1, "HardSigmoid layer '%s': alpha %g gives no input range for a look-up table", pLayer.c_str(),
          static_cast<double>(alpha));
}

HardSigmoidLut::HardSigmoidLut(const std::vector<float>& pParams, const std::string& pName,
                               bool pSaturating)
    : QELVLut(pName, pSaturating) {
  const float alpha = pParams.at(0);
  const float beta = pParams.at(1);
  outputScale = 1.0f;
  rangeMax = (1.0f - beta) / alpha;
  rangeMin = -beta / alpha;
  // alpha 0 (a constant) or below 0 gives no increasing input range.
  if (!(rangeMax > rangeMin) || !std::isfinite(rangeMax) || !std::isfinite(rangeMin))
    fatal(1, "HardSigmoid %s: alpha %g gives no input range for a look-up table", pName.c_str(),
          static_cast<double>(alpha));
  lowerEnd = upperStart = (rangeMax + rangeMin) * 0.5f;
  generateTable(pParams);
}
float HardSigmoidLut::evaluateWithParams(std::vector<float> pParams, float x) const {
  return std::fmin(std::fmax(pParams.at(0) * x + pParams.at(1), 0.0f), 1.0f);
}
float HardSigmoidLut::slopeAbove(float) const { return 0.0f; }
float HardSigmoidLut::slopeBelow(float) const { return 0.0f; }

} // namespace qelv
