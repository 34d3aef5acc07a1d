//===- TruncatedResults.h - The integer results the CPU stores truncated --===//
//
// The CPU's int8 and int16 kernels built around a float computation store
// their result truncated toward zero, where every other integer result is
// rounded to the nearest step. This table is the one place that says which
// kernels do so, in which integer types, how each scales the float result
// to the grid and where a NaN goes: the kernels requantise through their
// entry (truncatedResultCode), and the quantisation simulator reads the
// table through libqelvc (truncated_results).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_TRUNCATED_RESULTS_H
#define QELV_INTERPRETER_TRUNCATED_RESULTS_H

#include <qelv/emit/IntegerRules.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace qelv {
namespace interp {

/// How a kernel stores its float result y as integer codes: v = y / s + z
/// (pQuotient) or y x (1 / s) + z in single precision, truncated toward
/// zero, the largest code above it, the least at and below it; a NaN at the
/// largest code (nanTop) or the least. cpuOnly: some NPUs compute the
/// operator themselves and round there; only the CPU's kernel truncates.
struct TruncatedResult {
  const char* op;
  bool int8;
  bool int16;
  bool quotient;
  bool nanTop;
  bool cpuOnly;
};

/// The kernels that store their results truncated. A MatMul with a
/// constant operand that the NPU runs as a convolution rounds there; kept
/// on the CPU (a constant first operand, or a constant of a batch axis) it
/// truncates, as between two activations. No NPU runs a RoiAlign or a
/// cxRoiAlign: the CPU's kernel truncates on every chip.
inline constexpr TruncatedResult kTruncatedResults[] = {
    // op                    int8   int16  quotient nanTop cpuOnly
    {"Softmax",               true,  true,  false,   true,  false},
    {"LogSoftmax",            true,  false, false,   true,  false},
    {"cxSoftmax13",           true,  false, false,   true,  false},
    {"MatMul",                true,  true,  false,   false, false},
    {"InstanceNormalization", true,  false, false,   true,  false},
    {"Div",                   true,  false, true,    false, true},
    {"Pow",                   true,  false, false,   false, true},
    {"Exp",                   true,  false, false,   false, true},
    {"Sqrt",                  true,  false, false,   false, true},
    {"LRN",                   true,  false, true,    true,  true},
    {"LpNormalization",       true,  false, true,    false, true},
    {"ReduceMean",            true,  false, true,    false, true},
    {"ReduceSum",             true,  false, true,    false, true},
    {"RoiAlign",              true,  false, false,   false, false},
    {"cxRoiAlign",            true,  false, false,   false, false},
};

/// The entry of pOp (a kernel's own, at compile time: an operator not in
/// the table does not compile).
constexpr const TruncatedResult& truncatedResult(std::string_view pOp) {
  for (const TruncatedResult& e : kTruncatedResults)
    if (pOp == e.op)
      return e;
  throw std::out_of_range("no truncated result of that operator");
}

/// The code of type Q (int8_t or int16_t) of the float result pValue on the
/// grid of scale pScale and zero point pZeroPoint, stored as pForm says.
template <typename Q>
inline Q truncatedResultCode(const TruncatedResult& pForm, float pValue, float pScale, int32_t pZeroPoint) {
  return static_cast<Q>(truncatedCode(onGrid(pValue, pScale, pZeroPoint, pForm.quotient),
                                      std::numeric_limits<Q>::min(), std::numeric_limits<Q>::max(),
                                      pForm.nanTop));
}

} // namespace interp
} // namespace qelv

#endif
