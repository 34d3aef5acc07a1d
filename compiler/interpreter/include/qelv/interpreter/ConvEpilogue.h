//===- ConvEpilogue.h - Element-wise steps written with a convolution -----===//
//
// A float convolution whose value goes straight on to a BatchNormalization,
// a Mul or Add by one value per channel, the Add or Sum of a residual tensor
// of its own shape, a Relu or a Clip (one after the other, nothing else
// reading the values between) writes the last of them at once: each step is
// applied to the convolution's value as it is written, with the same float
// operations, in the same operand order, as the operator's own kernel, so
// the bits are those of the operators run one by one. The operators between
// are not run.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_CONVEPILOGUE_H
#define QELV_INTERPRETER_CONVEPILOGUE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace onnc {
class ComputeOperator;
class Module;
} // namespace onnc

namespace qelv {
namespace interp {

struct Context;
class WeightPacks;

/// The factor and the offset of channel c of a float BatchNormalization:
/// y = x * f + a.
inline void batchNormFactors(float pScale, float pB, float pMean, float pVar, double pEpsilon,
                             float& pF, float& pA) {
  const float v = pEpsilon == 0.0 ? pVar : static_cast<float>(pVar + pEpsilon);
  pF = pScale / std::sqrt(v);
  pA = pB - pMean * pF;
}

struct EpilogueStep {
  enum Kind : uint8_t {
    kScaleShift, ///< v * f[c] + a[c] (BatchNormalization)
    kScale,      ///< v * f[c], or f[c] * v when the value is the second operand
    kShift,      ///< v + a[c], or a[c] + v
    kResidual,   ///< v + r[i], or r[i] + v: a tensor of the output's shape
    kRelu,       ///< 0 > v ? 0 : v
    kClip,       ///< v > lo ? v : lo, then that < hi ? it : hi
  };
  Kind kind = kRelu;
  bool valueFirst = true;       ///< the convolution's value is the left operand
  std::vector<float> f, a;      ///< one per channel (one value: every channel)
  const float* residual = nullptr;
  float lo = 0.0f, hi = 0.0f;
};

/// The steps of one fused convolution, and where the last one writes.
struct Epilogue {
  std::vector<EpilogueStep> steps;
  float* out = nullptr;
};

/// Applies pEpilogue's steps, in order, to pCount values of channel pChannel
/// in place; element 0 is element pIndex of the output (for residuals).
void applyEpilogue(const Epilogue& pEpilogue, float* pValues, int64_t pCount, int64_t pChannel,
                   int64_t pIndex);

/// The same, with the first step reading pCount values from pFrom (which
/// pValues does not overlap) and writing them to pValues.
void applyEpilogueFrom(const Epilogue& pEpilogue, const float* pFrom, float* pValues,
                       int64_t pCount, int64_t pChannel, int64_t pIndex);

/// The operators of one run that are run together: the convolutions whose
/// following element-wise operators are written with them, chains of such
/// operators with no convolution before them (one pass from the first
/// one's input to the last one's output), a float16 BatchNormalization and
/// the Relu after it (one pass over the halves), and the
/// Reshape, Transpose (and Reshape) of a channel shuffle, moved in one pass
/// from the first input to the last output. Planned once the run's tensors
/// have their memory; the walk then asks, operator by operator, whether to
/// run it itself.
class OperatorFusion {
public:
  /// pOps: the operators in the order they run. A chain is taken only when
  /// the values it writes early cannot overwrite what is still read.
  /// pPacks: the run's kept weight blocks (a weight they stand in for has
  /// no buffer of its own).
  void plan(const std::vector<onnc::ComputeOperator*>& pOps, const WeightPacks* pPacks = nullptr);

  /// True when operator pIndex was run by a fused convolution (skip it).
  bool absorbed(size_t pIndex) const { return pIndex < m_Absorbed.size() && m_Absorbed[pIndex]; }

  /// True when operator pIndex is a fused convolution: it was run with its
  /// steps.
  bool runFused(size_t pIndex, const Context& pContext) const;

  /// The float16 value that the fused run at pIndex computes (a
  /// BatchNormalization run with its Relu: the Relu's output), or null: the
  /// other fused runs compute in float32 or only move elements.
  onnc::Tensor* float16Result(size_t pIndex) const;

  size_t fusedCount() const { return m_Plans.size() - m_Chains - m_NormRelus; }
  size_t chainCount() const { return m_Chains; }
  size_t normReluCount() const { return m_NormRelus; }
  size_t shuffleCount() const { return m_Shuffles.size(); }

private:
  struct Shuffle {
    const void* from;
    void* to;
    std::vector<int64_t> dims, perm;
    int elementSize;
  };
  std::vector<Shuffle> m_Shuffles;
  std::vector<int> m_ShuffleOf; // -1 or the index into m_Shuffles
  void planShuffles(const std::vector<onnc::ComputeOperator*>& pOps);

  /// Chains of element-wise operators with no convolution before them,
  /// run as one pass over their source.
  void planChains(const std::vector<onnc::ComputeOperator*>& pOps,
                  const std::map<const onnc::ComputeOperator*, size_t>& pAt);
  size_t m_Chains = 0;

  /// Float16 BatchNormalizations whose one reader is the Relu run right
  /// after them, each run with it in one pass over the halves.
  void planNormRelus(const std::vector<onnc::ComputeOperator*>& pOps);
  size_t m_NormRelus = 0;

  struct Plan {
    size_t at;
    onnc::ComputeOperator* conv = nullptr; ///< null: a chain read from source
    onnc::ComputeOperator* norm = nullptr; ///< a BatchNormalization run with its Relu
    onnc::Tensor* reluOut = nullptr;       ///< where the Relu after it writes
    const float* source = nullptr;
    std::vector<int64_t> dims;
    Epilogue epilogue;
    float* copyTo = nullptr; ///< where the values go once the convolution is done
    size_t copyCount = 0;
  };
  std::vector<Plan> m_Plans;   // in walk order
  std::vector<char> m_Absorbed;
  std::vector<int> m_PlanOf;   // -1 or the index into m_Plans
};

/// Runs float convolution pConv (attributes as its executor reads them)
/// with pEpilogue's steps written to pEpilogue.out.
void runConvWithEpilogue(onnc::ComputeOperator& pConv, const Epilogue& pEpilogue,
                         const Context& pContext);

/// The int8 codes pX of one channel scaled into pY: saturate(npuMultiplyAdd(
/// pBias + pWeight x, pZeroPoint, pFactor)) for each code x (the int8
/// BatchNormalization, whose scale is int16), by the integer convolution's
/// row requantisation.
void scaleInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, int16_t pWeight,
                    int32_t pBias, int32_t pZeroPoint, float pFactor);

} // namespace interp
} // namespace qelv

#endif
