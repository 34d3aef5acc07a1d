//===- QELVTargetParams.h - The hardware description of a generation ------===//
//
// QELVTargetParams holds the figures of one NPU generation that compilation
// needs: the convolution buffer (CBUF), the channel atomics of the MAC array
// per data width, the limits of one hardware task and the precision codes of
// the register fields. Its members and every generation's values come from
// the target description (compiler/common/targets.table, which says what
// each field means); selectTargetParams() fills it for the generation the
// compiler's entry parsed; the backend copies it into the head of the target
// context, where the emitters and the calculations read the fields by these
// names.
//
// Fields that a generation has no figure for (the 4- and 32-bit atomics of
// Lite, ...) are 0; calculations that read them answer 0 for such widths.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTARGETPARAMS_H
#define QELV_QELVTARGETPARAMS_H

#include <qelv/QELVTargetType.h>

#include <cstdint>
#include <string>

/// Positions of the element kinds in prec_code, stage_code and width_code.
enum QELVPrecisionSlot {
  kSlotInt4 = 0,
  kSlotInt8 = 1,
  kSlotInt8b = 2, ///< a second 8-bit integer kind
  kSlotInt16 = 3,
  kSlotFloat16 = 4,
  kSlotBfloat16 = 5,
  kSlotInt32 = 6,
  kSlotFloat32 = 7,
  kSlotLast = 8,
  kNumPrecisionSlots = 9,
};

struct QELVTargetParams {
#include <qelv/TargetParamsFields.inc>
};

namespace qelv {

/// The block of pGeneration (generated from the target description); false
/// (and the empty block) for Unknown.
bool makeTargetParams(QELVTargetParams& pParams, TargetGeneration pGeneration);

/// The block of pGeneration. Unknown ends the compilation with an error
/// naming pTargetText (onnc::FatalError): its empty block would have no
/// sizes to compile with.
void selectTargetParams(QELVTargetParams& pParams, TargetGeneration pGeneration,
                        const std::string& pTargetText);
/// The block of the generation pTarget names (parsed here: for callers that
/// are handed a text, such as tests and test entries).
void selectTargetParams(QELVTargetParams& pParams, const std::string& pTarget);

} // namespace qelv

#endif
