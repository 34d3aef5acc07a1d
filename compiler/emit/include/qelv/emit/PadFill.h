//===- PadFill.h - The value a constant Pad writes into its borders -------===//
//
// The emitters fill the borders of a constant Pad with its value input in
// the output's form: an int8 value (steps of the data's scale) plus the
// data's zero point, requantised into an output of another quantisation and
// saturated, a float16 value as it is, a float32 value where the output's
// form holds it (exactly in float16), a float value of an integer output as
// its code in the output's quantisation; without the value input the
// quantised zero (0 for float16).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_PADFILL_H
#define QELV_EMIT_PADFILL_H

#include <cstdint>

namespace onnc {
class Pad;
}

namespace qelv {

/// The value the constant borders take; held is false when the NPU's form
/// of the output cannot hold the Pad's fill value.
struct FillValue {
  bool isFloat = false;
  bool held = true;
  int32_t intValue = 0;
  float floatValue = 0.0f;
};

/// The fill of the Pad's borders.
FillValue fillValueOf(const onnc::Pad& pPad);

} // namespace qelv

#endif
