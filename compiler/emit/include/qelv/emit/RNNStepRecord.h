//===- RNNStepRecord.h - Offsets and sizes of one recurrent time step -----===//
//
// A recurrent layer (LSTM, GRU and their custom forms) is emitted time step
// by time step; every step's register tasks read and write fixed places of
// the layer's tensors and of its compute zone (the scratch tensor the
// recurrent set-up adds as an extra input). One RNNStepRecord per time step
// and direction holds those byte offsets and sizes; the recurrent-layer
// set-up fills them, the step emitters of every generation read them.
//
// Compute-zone slots are zoneBytes x batch bytes each:
//
//     LSTM  0, 2, 4, 6     gate pre-activations (input, output, forget, cell)
//           8, 10, 12, 14  gate sums (input + recurrent product), float32
//           16..19         activated gates
//           20..23         int8 hidden result, cell state, hidden state,
//                          projection input; 24 on: input projections
//     GRU   0, 2, 4        pre-activations of z, r, h
//           6, 8, 10       recurrent products and gate sums, float32
//           12, 13, 14     z, r, h~;  15 r (.) h_prev;  16 (1 - z) (.) h~
//           17             new hidden state;  18 on: input projections
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_RNNSTEPRECORD_H
#define QELV_EMIT_RNNSTEPRECORD_H

#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <string>

namespace qelv {

struct RNNStepRecord {
  int32_t timeIndex = 0;                   ///< time row read (counts down backwards)
  int32_t inputOffset = 0;                 ///< bytes of that row in the input
  int32_t weightOffset = 0;                ///< this direction's block of W
  int32_t recurrentWeightOffset = 0;       ///< this direction's block of R
  int32_t biasOffset = 0;                  ///< this direction's bias block
  int32_t recurrentBiasDistance = 0;       ///< input bias to recurrent bias
  int32_t peepholeOffset = 0;
  int32_t outputOffset = 0;                ///< this step's slice of Y
  int32_t prevCellOffset = 0;              ///< first state (initial cell, then slot 21)
  int32_t prevHiddenOffset = 0;            ///< second state (initial hidden, then slot 22 / 17)
  int32_t stepIndex = 0;                   ///< position in processing order
  int32_t seqLength = 0;
  int32_t batch = 1;
  int32_t batchCount = 1;
  int32_t hiddenSize = 0;
  int32_t hiddenBytes = 0;                 ///< hidden size x 2
  int32_t zoneBytes = 0;                   ///< bytes of one slot row
  int32_t alignedInputSize = 0;            ///< input size rounded up to the atom
  int32_t weightBytesPerGate = 0;
  int32_t recurrentWeightBytesPerGate = 0;
  int32_t directionIndex = 0;              ///< 1 for the backward pass of a bidirectional layer
  int32_t computeZoneInput = 0;            ///< input index of the compute zone
  bool hasDropout = false;
  int32_t dropoutOffset = 0;
  bool hasProjection = false;
  int32_t projectionSize = 0;              ///< the recurrent input width (R dims[2])
  int32_t projectionWeightOffset = 0;
  int32_t projectionBiasOffset = 0;
  bool quantized = false;
  std::string quantMethod = "layer";
  QELVPrecisionInfo precision;
  float fixedUnit = 1.0f / 32768.0f;       ///< 2^-15
  int32_t stateZeroPoint = 0;
  /// Quantised layers: the quotient is the gate sums' requantisation.
  float requantScales[2] = {1.0f, 1.0f};
};

/// The LSTM slot of a gate (0-3): the activated value (16 + gate), the
/// recurrent sum (8 + 2 gate) or the pre-activation (2 gate); 0 for another
/// gate.
inline int32_t getRnnZoneIndex(int32_t pGate, bool pRecurrent, bool pActivated) {
  if (pGate < 0 || pGate > 3)
    return 0;
  return pActivated ? 16 + pGate : pRecurrent ? 8 + 2 * pGate : 2 * pGate;
}

/// The GRU slot of a gate (0-2): activated 12 + gate, recurrent 6 + 2 gate,
/// else 2 gate; 0 for another gate.
inline int32_t getRnnZoneIndex2(int32_t pGate, bool pRecurrent, bool pActivated) {
  if (pGate < 0 || pGate > 2)
    return 0;
  return pActivated ? 12 + pGate : pRecurrent ? 6 + 2 * pGate : 2 * pGate;
}

} // namespace qelv

#endif
