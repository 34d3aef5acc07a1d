//===- QELVLut.h - Activation look-up tables ------------------------------===//
//
// The NPU computes a non-linear activation through a look-up table: the
// function sampled over an input range into two half tables of 513 signed
// 16-bit values (1025 combined entries, the split point once), with the
// neighbour differences for linear interpolation, the slopes used outside
// the range and the fixed-point mapping of a quantised input to a table
// index. One subclass per function:
//
//     qelv::SigmoidLut lut("Sigmoid", true);   // range -11.13 .. 11.13, generated
//     lut.table[512];                          // 16384: sigmoid(0) x 32767
//     lut.computeFixedScale(zp, scale);        // input mapping of an int8 input
//
// The same tables serve every generation's LUT emitter and the host
// emulation of the table arithmetic (LutEmulation.h).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_QELVLUT_H
#define QELV_EMIT_QELVLUT_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// The cache key (and upload name) of a table: its name, followed for a
/// parameterised table by the bit patterns of its parameters, so that two
/// layers of one kind with other parameters get tables of their own.
std::string lutKey(const std::string& pName, const std::vector<float>& pParams);

class QELVLut {
public:
  QELVLut(const std::string& pName, bool pSaturating);
  QELVLut(const QELVLut&) = default;
  QELVLut& operator=(const QELVLut&) = default;
  virtual ~QELVLut() {}

  /// The table function.
  virtual float evaluate(float pX) const;
  /// The table function of a parameterised class (params by value).
  virtual float evaluateWithParams(std::vector<float> pParams, float pX) const;
  /// Slopes of the function beyond the range's ends.
  virtual float slopeAbove(float pX) const;
  virtual float slopeBelow(float pX) const;
  const std::string& getName() const { return name; }

  /// Derives the mapping and fills the tables from evaluate().
  void computeTableParams();
  /// The same from evaluateWithParams(pParams).
  void generateTable(const std::vector<float>& pParams);
  /// The input mapping of values quantised with (pZeroPoint, pScale): a
  /// value q lies at index (q x inputMultiplier - inputOffset) / 2^inputShift.
  /// Returns inputOffset.
  int64_t computeFixedScale(int32_t pZeroPoint, float pScale);
  /// Whether every entry fits the 16-bit field of the table unit's data
  /// register that the upload writes it to (an Elu of alpha above 1 does not).
  bool fitsDataWord() const;
  /// Whether the input scale is a float16 number: a float16 input reaches
  /// the table through it (a HardSigmoid of alpha 2 or more does not).
  bool fitsHalfScale() const;
  /// The same mapping narrowed until the operand -inputOffset fits 32 bits,
  /// for a table stage that takes its int8 or int16 input as it is (no
  /// stage before it to take a shift): the multiplier loses a bit for every
  /// bit the shift gives up, and the offset is formed from that multiplier.
  /// Returns inputOffset.
  int64_t fitFixedScale(int32_t pZeroPoint, float pScale);
  /// The offset c of a float16 input's mapping h = x w + c, w the input
  /// scale as float16 (pHalfScale). float16 holds few scales exactly
  /// (3276.8 becomes 3276), so the mapping is exact at one input only: the
  /// midpoint, or the anchor where the function bends (an Elu's 0, where
  /// the table meets its slope above).
  float float16Offset(float pHalfScale) const;

  bool saturating;
  int32_t inputSpan = 32768;
  int32_t outputFullScale = 32767;
  float rightSlopeFixed = 0.0f;
  float leftSlopeFixed = 0.0f;
  float rightSlope = 0.0f;
  float leftSlope = 0.0f;
  int32_t tableSize = 1025;
  int32_t halfTableSize = 513;
  int32_t fractionScale = 65536;
  int16_t inputMultiplier = 1;
  int32_t inputShift = 0;
  int64_t inputOffset = 0;
  float rangeMax = 0.0f;
  float rangeMin = 0.0f;
  float lowerEnd = 0.0f;
  float upperStart = 0.0f;
  float midpoint = 0.0f;
  /// The input at which a float16 input's mapping is exact; NaN for the
  /// midpoint.
  float anchor = NAN;
  float outputScale = 1.0f;
  float inputScale = 0.0f;
  float upperStep = 0.0f;
  float lowerStep = 0.0f;
  int32_t upperStartIndex = 0;
  int32_t maxIndex = 0;
  int32_t minIndex = 0;
  int32_t lowerEndIndex = 0;
  float upperDensity = 0.0f;
  float lowerDensity = 0.0f;
  int32_t upperOrigin = 0;
  int32_t lowerOrigin = 0;
  std::vector<int64_t> table;
  std::vector<int64_t> tableDeltas;
  std::vector<int64_t> lowerTable;
  std::vector<int64_t> lowerDeltas;
  std::vector<int64_t> upperTable;
  std::vector<int64_t> upperDeltas;
  std::string name;

protected:
  /// Sets the range, split and output scale, the slopes of a table that is
  /// not saturating, and generates the table (classes without parameters).
  void setUp(float pMin, float pMax, float pSplit, float pOutputScale);

private:
  template <typename F>
  void fill(F pFunction);
};

/// 1 / (1 + e^-x) over -11.130435 .. 11.130435 (input scale 1472).
class SigmoidLut : public QELVLut {
public:
  SigmoidLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// e^x over -10 .. 0, split at -5 (the exponentials of a softmax, whose
/// inputs have their maximum subtracted), a float16 input's mapping exact
/// at 0; named "expNeg".
class ExpNegLut : public QELVLut {
public:
  ExpNegLut();
  float evaluate(float pX) const override;
};

/// tanh x over -5.9534883 .. 5.9534883 (input scale 2752).
class TanhLut : public QELVLut {
public:
  TanhLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// ln(e^x + 1) over -9.061947 .. 9.061947 (input scale 1808).
class SoftplusLut : public QELVLut {
public:
  SoftplusLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// x min(max(x + 3, 0), 6) / 6 over -4 .. 4.
class HardSwishLut : public QELVLut {
public:
  HardSwishLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// x tanh(ln(e^x + 1)) over -14.24 .. 6.24, split at -4 (input scale 1600).
class MishLut : public QELVLut {
public:
  MishLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// x / (1 + e^-x) over -11.130435 .. 11.130435 (input scale 1472).
class SwishLut : public QELVLut {
public:
  SwishLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// 0.5 x (1 + erf(x / sqrt 2)) over -3 .. 3 (its value at -3, -0.004, below).
class GeluLut : public QELVLut {
public:
  GeluLut(const std::string& pName, bool pSaturating);
  float evaluate(float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// x for x >= 0, else alpha (e^x - 1) (alpha of either sign), over -32/3 .. 0, split at -16/3;
/// params {alpha}. With alpha above 1 the lowest entries lie below -32767.
class EluLut : public QELVLut {
public:
  EluLut(const std::vector<float>& pParams, const std::string& pName, bool pSaturating);
  float evaluateWithParams(std::vector<float> pParams, float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// min(max(alpha x + beta, 0), 1) over -beta/alpha .. (1 - beta)/alpha;
/// params {alpha, beta}. An alpha of 0 (no input range) is refused.
class HardSigmoidLut : public QELVLut {
public:
  HardSigmoidLut(const std::vector<float>& pParams, const std::string& pName, bool pSaturating);
  float evaluateWithParams(std::vector<float> pParams, float pX) const override;
  float slopeAbove(float pX) const override;
  float slopeBelow(float pX) const override;
};

/// Refuses (the library's fatal error), naming the layer \p pLayer,
/// HardSigmoid parameters {alpha, beta} that give no input range for a
/// look-up table; the table's own refusal names only the table.
void checkHardSigmoidLayer(const std::vector<float>& pParams, const std::string& pLayer);

/// How a refusal names the layer of \p pOp: by its first output tensor,
/// as the model names its layers' results (the operator's own name is
/// its kind); the operator's name when it has no output.
template <typename Op> std::string layerName(const Op& pOp) {
  if (pOp.getNumOfOutputs() > 0 && pOp.getOutput(0) != nullptr)
    return pOp.getOutput(0)->getName();
  return pOp.getName().str();
}

} // namespace qelv

#endif
