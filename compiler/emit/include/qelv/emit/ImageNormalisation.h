//===- ImageNormalisation.h - The conversion of an image input's pixels ---===//
//
// The first layer that reads an image input (1, 3 or 4 channels of raw
// pixels) converts each channel through its front end's multiply, shift and
// offset: the conversion both host runs take (inputConversion). Lite writes
// it in the layer's tasks; on V2 the job writes it when the input is given
// as pixels. Both hold it in a 16-bit mantissa, a shift of 0 to 62 and a
// 16-bit offset.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_IMAGE_NORMALISATION_H
#define QELV_EMIT_IMAGE_NORMALISATION_H

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>

#include <cstdint>
#include <string>

namespace qelv {

/// The normalisation record of an image input: the input's own, else the
/// map's first; null when the map is empty.
const QELVNormalize* normalisationOf(const QELVTargetContext& pContext, const onnc::Tensor& pInput);

/// The per-channel offsets, mantissas and shifts that turn an image input's
/// quantised values into the normalised feature the weights expect.
struct ImageNormalisation {
  int32_t mantissa[4] = {1, 1, 1, 1}, shift[4] = {0, 0, 0, 0};
  int64_t offset[4] = {0, 0, 0, 0};
  /// Why a channel's factor cannot be written (unheldInputFactor).
  std::string unheld[4];
};

ImageNormalisation imageNormalisationOf(const QELVNormalize& pNorm, const onnc::Tensor& pInput, int32_t pC);

/// Why the NPU cannot normalise the image input pInput of pC channels in a
/// 16-bit offset field: an offset that does not fit it (an int16 input
/// whose calibrated range leaves out the normalised value of a zero pixel),
/// or a factor that the 16-bit fixed-point form does not hold (2^15 and
/// above: an input step below 2^-15 of its std); empty when it can.
std::string imageNormalisationRefusal(const QELVTargetContext& pContext, const onnc::Tensor& pInput,
                                      int32_t pC);

} // namespace qelv

#endif
